// The script listeners of sprites: objects that are at once script objects
// of SpriteTimer, SpriteMouseListener or SpriteKeyListener (or of a script
// class extending one) and the engine listeners a sprite calls.  Each engine
// call becomes a call of the script method of the event's name in a context
// of its own, on the thread that delivers the event; the method's boolean
// answer goes back to the sprite, and no script exception leaves the call.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "velnor/vn_class.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovara/ksys_critical_section.h"

namespace Velnor {

// What the three listener objects share: the script part (a generic object,
// itself a script owner), the machine the event contexts run on (not
// counted) and the call of a script method.
class NSL_EXPORT VNSpriteListenerBase : public VNGenericObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteListenerBase)

public:
    VNSpriteListenerBase(VNClass *pClass, VNVirtualMachine *pMachine);
    virtual ~VNSpriteListenerBase();

    VNVirtualMachine *GetMachine() const { return m_pMachine; }

    static void *operator new(size_t nSize) noexcept { return VNObject::operator new(nSize); }
    static void operator delete(void *pBlock) noexcept { VNObject::operator delete(pBlock); }

protected:
    // One event's call: a new context over the machine, the method of the
    // name found in the class's member table, the arguments (taken over) in
    // order, then the call with this as this.
    class NSL_EXPORT EventCall
    {
    public:
        EventCall(VNSpriteListenerBase *pListener, const wchar_t *pwszMethod);
        ~EventCall();
        EventCall(const EventCall &) = delete;
        EventCall &operator=(const EventCall &) = delete;

        // False when the class has no function of the name: nothing is
        // called then.
        bool HasMethod() const { return m_pFunction != nullptr; }
        VNContext *GetContext() const { return m_pContext; }
        // The argument (its count taken over); the sprite as a wrapper that
        // does not own it.
        void Add(VNObject *pArgument);
        void AddSprite(KovaraGL::KGLSprite *pSprite);
        void AddInteger(int64_t nValue);
        void AddNumber(double rValue);
        VNObject *GetArgument(uint32_t nIndex) const { return nIndex < m_nArguments ? m_apArguments[nIndex] : nullptr; }
        // Calls the method: whether it returned a value, and its answer.
        bool Call(bool *pbReturned = nullptr);

    private:
        enum : uint32_t
        {
            maxArguments = 6,
        };
        VNSpriteListenerBase *m_pListener;
        VNContext *m_pContext;
        VNFunctionObject *m_pFunction;
        VNObject *m_apArguments[maxArguments];
        uint32_t m_nArguments;
    };

    // The event's method called with the arguments fill adds; its answer,
    // false without a method.  Nothing thrown leaves the call.
    template <class Fill> bool CallEvent(const wchar_t *pwszMethod, Fill fill)
    {
        try
        {
            EventCall call(this, pwszMethod);
            if (!call.HasMethod())
                return false;
            fill(call);
            return call.Call();
        }
        catch (...)
        {
            return false;
        }
    }

    // The clone of a template or instance: the same class and members, the
    // machine of the cloning context.
    VNObject *CloneListener(VNContext *pContext, VNSpriteListenerBase *pCopy, bool bDeep);

private:
    VNVirtualMachine *m_pMachine;
};

class NSL_EXPORT VNSpriteTimer : public VNSpriteListenerBase, public KovaraGL::KGLSpriteTimer
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteTimer)

public:
    VNSpriteTimer(VNClass *pClass, VNVirtualMachine *pMachine);
    virtual ~VNSpriteTimer();

    // onTimer(sprite, elapsed milliseconds unsigned); true ends the timer.
    bool OnTimer(KovaraGL::KGLSprite *pSprite, uint32_t nElapsed) override;

    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    using VNSpriteListenerBase::operator new;
    using VNSpriteListenerBase::operator delete;
};

class NSL_EXPORT VNSpriteMouseListener : public VNSpriteListenerBase, public KovaraGL::KGLSpriteMouseStateListener
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteMouseListener)

public:
    VNSpriteMouseListener(VNClass *pClass, VNVirtualMachine *pMachine);
    virtual ~VNSpriteMouseListener();

    // The pointer list changes under the listener's lock before the script
    // method is called (never across the call).
    bool OnMouseMove(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(KovaraGL::KGLSprite *pSprite, uint64_t nFlags) override;
    bool OnMouseWheel(KovaraGL::KGLSprite *pSprite, int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDblClk(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnRButtonDblClk(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnMButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnMButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnMButtonDblClk(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterLButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterLButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterLButtonDblClk(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterRButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterRButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterRButtonDblClk(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterMButtonDown(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterMButtonUp(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool AfterMButtonDblClk(KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;

    // The pointer state as script threads read it: each a copy taken under
    // the listener's lock.
    uint32_t GetPointerCountLocked();
    int FindPointerIndexLocked(uint32_t id);
    bool GetPointerPositionLocked(uint32_t index, double *px, double *py);
    bool IsButtonDownAtLocked(uint32_t index, bool bRight);
    void EnumerateLDownPointsLocked(KSystem::KArray<Point> &arrayPoints);

    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    using VNSpriteListenerBase::operator new;
    using VNSpriteListenerBase::operator delete;

    // The shared form of the mouse events: the method called with the
    // sprite, x, y and flags; its answer.
    bool CallMouseMethod(const wchar_t *pwszMethod, KovaraGL::KGLSprite *pSprite, double x, double y, uint64_t nFlags);

private:
    void UpdateLocked(int nUpdate, double x, double y, uint64_t nFlags);

    // The pointer list may be read on script threads while the thread that
    // delivers the events changes it; several sprites (of several trees) can
    // share one listener, so no tree's lock covers it.
    KSystem::KCriticalSection m_lockPointers;
};

class NSL_EXPORT VNSpriteKeyListener : public VNSpriteListenerBase, public KovaraGL::KGLSpriteKeyListener
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteKeyListener)

public:
    VNSpriteKeyListener(VNClass *pClass, VNVirtualMachine *pMachine);
    virtual ~VNSpriteKeyListener();

    bool OnKeyDown(KovaraGL::KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags) override;
    bool OnKeyUp(KovaraGL::KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags) override;
    bool OnChar(KovaraGL::KGLSprite *pSprite, uint32_t nCode) override;
    // The script fills a new StartComposition object; after a call that
    // returned a value the record is read back from it.
    bool OnStartComposition(KovaraGL::KGLSprite *pSprite, KovaraGL::KGLCompositionRequest *pRequest) override;
    bool OnEndComposition(KovaraGL::KGLSprite *pSprite) override;
    bool OnCompositionString(KovaraGL::KGLSprite *pSprite, const KovaraGL::KGLCompositionString *pComposition) override;
    bool OnCommand(KovaraGL::KGLSprite *pSprite, const wchar_t *pwszCommand, int64_t nParam, int64_t nCode,
                   int32_t nPriority, int32_t bOverwritable) override;

    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    using VNSpriteListenerBase::operator new;
    using VNSpriteListenerBase::operator delete;

private:
    bool CallKeyMethod(const wchar_t *pwszMethod, KovaraGL::KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags);

    // The face name read back from onStartComposition; the record points
    // at it.
    KSystem::KString m_strFace;
};

// The script classes; their templates are listener objects.
class NSL_EXPORT VNSpriteTimerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteTimerClass)

public:
    explicit VNSpriteTimerClass(VNClass *pMetaclass);
    virtual ~VNSpriteTimerClass();
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNSpriteMouseListenerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteMouseListenerClass)

public:
    explicit VNSpriteMouseListenerClass(VNClass *pMetaclass);
    virtual ~VNSpriteMouseListenerClass();
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNSpriteKeyListenerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNSpriteKeyListenerClass)

public:
    explicit VNSpriteKeyListenerClass(VNClass *pMetaclass);
    virtual ~VNSpriteKeyListenerClass();
    // The nested classes StartComposition and CompositionString, the
    // template, then the methods.
    void DefineMembers(VNContext *pContext) override;
};

VNClass *MakeSpriteTimerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSpriteMouseListenerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeSpriteKeyListenerClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
