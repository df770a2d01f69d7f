// The listener hooks: objects that see a sprite's mouse and key events
// before the sprite and its children do (the On... operations) or after
// nobody consumed them (the After... operations).  Each operation gets the
// sprite first and answers true when it consumed the event.
//
// Mouse flag words: bits 0-15 the pointer index (0 the mouse), bits 16-23
// the button (0 left, 1 right, 2 middle).
#pragma once

#include "common/kovaragl/kgl_object.h"

#include <cstdint>

namespace KovaraGL {

class KGLSprite;
struct KGLCompositionRequest;
struct KGLCompositionString;

class NSL_EXPORT KGLSpriteMouseListener : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMouseListener)

public:
    enum : uint32_t
    {
        buttonLeft = 0,
        buttonRight = 1,
        buttonMiddle = 2,
    };

    KGLSpriteMouseListener() {}
    virtual ~KGLSpriteMouseListener();

    virtual bool OnMouseMove(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual void OnMouseLeave(KGLSprite *pSprite, uint64_t nFlags);
    virtual bool OnMouseWheel(KGLSprite *pSprite, int32_t nDelta, double x, double y, uint64_t nFlags);
    // Dispatch on the button field to the per-button operations; another
    // button answers false.
    virtual bool OnButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnLButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnRButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnMButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterLButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterLButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterLButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterRButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterRButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterRButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterMButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterMButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags);
    virtual bool AfterMButtonDblClk(KGLSprite *pSprite, double x, double y, uint64_t nFlags);

    static uint32_t GetMouseIndex(uint64_t nFlags) { return (uint32_t)(nFlags & 0xFFFF); }
    static uint32_t GetMouseButton(uint64_t nFlags) { return (uint32_t)((nFlags >> 16) & 0xFF); }

    static NSLObject *CreateObject();
};

// A mouse listener that keeps, per pointer, the last position and the held
// buttons, from the pointer's first move or button event to its leave.
class NSL_EXPORT KGLSpriteMouseStateListener : public KGLSpriteMouseListener
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMouseStateListener)

public:
    struct Pointer
    {
        double x;
        double y;
        uint32_t id;
        uint8_t bLeftDown;
        uint8_t bRightDown;
        uint8_t bMiddleDown;
    };

    struct Point
    {
        double x;
        double y;
    };

    KGLSpriteMouseStateListener() {}
    virtual ~KGLSpriteMouseStateListener();

    bool OnMouseMove(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(KGLSprite *pSprite, uint64_t nFlags) override;
    bool OnButtonDown(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(KGLSprite *pSprite, double x, double y, uint64_t nFlags) override;

    // The record of the pointer, appended when missing, at (x, y); null when
    // memory runs out.
    Pointer *UpdatePointer(double x, double y, uint32_t id);
    uint32_t GetPointerCount() const { return m_arrayPointers.GetLength(); }
    int FindPointerIndex(uint32_t id) const;
    bool GetPointerPosition(uint32_t index, double *px, double *py) const;
    bool IsLButtonDownAt(uint32_t index) const;
    bool IsRButtonDownAt(uint32_t index) const;
    uint32_t CountLButtonDown() const;
    // Appends the position of every pointer with the left button held, in
    // record order; the array's new length.
    uint32_t EnumerateLDownPoints(KSystem::KArray<Point> &arrayPoints) const;

    static NSLObject *CreateObject();

protected:
    enum : int
    {
        updateMove,
        updateLeave,
        updateButtonDown,
        updateButtonUp,
    };
    // The list's change for an event, apart from the dispatch: a move stores
    // the pointer's position, a press or release also sets or clears its
    // button, a leave removes the pointer's entry.  A derived listener that
    // reads the list on other threads wraps this step in its own lock.
    void UpdatePointerState(int nUpdate, double x, double y, uint64_t nFlags);

private:
    // Sets or clears the held flag of the button (another button changes
    // nothing).
    static void SetButtonHeld(Pointer *pPointer, uint32_t nButton, uint8_t bHeld);

    KSystem::KObjectArray<Pointer> m_arrayPointers;
};

class NSL_EXPORT KGLSpriteKeyListener : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteKeyListener)

public:
    KGLSpriteKeyListener() {}
    virtual ~KGLSpriteKeyListener();

    virtual bool OnKeyDown(KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags);
    virtual bool OnKeyUp(KGLSprite *pSprite, uint64_t nKey, uint64_t nFlags);
    virtual bool OnChar(KGLSprite *pSprite, uint32_t nCode);
    virtual bool OnStartComposition(KGLSprite *pSprite, KGLCompositionRequest *pRequest);
    virtual bool OnEndComposition(KGLSprite *pSprite);
    virtual bool OnCompositionString(KGLSprite *pSprite, const KGLCompositionString *pComposition);
    virtual bool OnCommand(KGLSprite *pSprite, const wchar_t *pwszCommand, int64_t nParam, int64_t nCode,
                           int32_t nPriority, int32_t bOverwritable);

    static NSLObject *CreateObject();
};

} // namespace KovaraGL
