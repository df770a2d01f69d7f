// CalvoriaGL::CGLThread: one cooperative line of execution through scenario
// modules.
//
// The position is the current frame (a block record of a module, a child
// index in it and frame flags); entering a block pushes a copy of the frame
// on the control stack, leaving the block pops it.  Every frame with a block
// holds one count of the block's module: PushFrame takes one for the copy it
// pushes, SetPosition takes one for the new position and gives back that of
// the position it overwrites, Return gives back the leaving frame's, and the
// destructor those of every frame still held.  So modules a thread has left
// become idle in the module cache again.
//
// Besides its position a thread carries skip permissions by wait kind, a
// queue of generated code elements (microcodes) that run before the next
// scenario element, a queue of interrupt requests (the only part touched by
// other operating-system threads, under the thread's own lock), an element
// of local storage for waiting tags, an optional script instance (the
// `this` of its expressions) and its own millisecond clock.
//
// Saved form (SaveState): an element "thread" with "tick", "status",
// "thread_id", "name", "skippable" (hexadecimal) and "frame_timeout"; a
// "stack" child for the current frame, "microcodes" when any are queued,
// one "stack" per saved frame from the innermost down, "instance" when the
// thread has one and a script context to write it with, and
// "local_storage".  A "stack" has "ip", "ctrl" (flag names) and, with a
// block, "module" (the module's key) and "code_nest" (the nest path).
#pragma once

#include "common/calvoria/cgl_module.h"
#include "common/calvoria/cgl_object.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdint>
#include <vector>

namespace KSystem {
class KCriticalSection;
} // namespace KSystem

namespace Velnor {
class VNContext;
class VNObject;
} // namespace Velnor

namespace CalvoriaGL {

class CGLModuleManager;

class NSL_EXPORT CGLThread : public CGLObject
{
    NSL_DECLARE_RUNTIME_CLASS(CGLThread)

public:
    // Status.
    enum : int32_t
    {
        threadExecute = 0,
        threadSuspend = 1,
        threadHalt = 2,
    };

    // Frame flags.
    enum : uint32_t
    {
        // The bottom frame of a thread.
        flagThread = 1,
        // Entered by a call or a calling interrupt.
        flagCalled = 2,
        // A loop body.
        flagLoop = 4,
        // Interrupts wait until the frame is left or the flag cleared.
        flagNoInterrupt = 0x10,
    };

    struct Frame
    {
        CGLModule::CodeBlock *m_pBlock;
        uint32_t m_iCode;
        uint32_t m_nCtrlFlags;
    };

    struct InterruptRequest
    {
        KSystem::KString m_strFile;
        KSystem::KString m_strLabel;
        int32_t m_nCall;
    };

    static const KSystem::KXMLDocument::EnumEntry s_flagNames[];
    static const KSystem::KXMLDocument::EnumEntry s_statusNames[];

    // Takes one count of the instance (null: none).
    CGLThread(CGLModuleManager *pManager, Velnor::VNObject *pInstance);
    virtual ~CGLThread();

    CGLKernel *GetKernel() override;
    int SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel) override;
    int OnRestored(CGLKernel *pKernel) override;

    virtual int32_t GetStatus();
    virtual void Suspend();
    virtual void Resume();
    virtual int64_t GetTick();
    // The next microcode, else the element at the current index; null when
    // the thread does not execute, has no position or stands past its end.
    virtual CGLCode *GetCurrentCode();
    // Consumes the microcode handed out, else moves past the element just
    // run, returning from every block that ends.
    virtual void Advance();
    // Takes the oldest interrupt request when interrupts are allowed.
    virtual bool CheckInterrupt();
    virtual int JumpToLabel(const wchar_t *pwszLabel, uint32_t nFlags);
    virtual int PushFrame(uint32_t nAdvance);
    virtual int Return();
    virtual int ReturnTo(uint32_t nMask);
    virtual int SetPosition(CGLModule::CodeBlock *pBlock, uint32_t index, uint32_t nFlags);
    // A label of the current block (null or empty file), else the top block
    // of the file's module at the label (index 0 when the label is missing
    // there).  1 with the position unchanged when nothing can be reached.
    virtual int Jump(const wchar_t *pwszFile, const wchar_t *pwszLabel, uint32_t nFlags);
    virtual bool IsSkippable(int nKind);
    virtual void PermitSkipKind(int nKind);
    virtual void PermitSkip(uint32_t nMask);
    virtual void ProhibitSkipKind(int nKind);
    virtual void ProhibitSkip(uint32_t nMask);
    // Any thread may call it.  1 (nothing queued) while interrupts are
    // disabled in the current frame.
    virtual int RequestInterrupt(const wchar_t *pwszFile, const wchar_t *pwszLabel, int32_t nCall);
    virtual void SetInterruptDisabled(bool fDisabled);
    // Queues the owned element.
    virtual void PushMicrocode(CGLCode *pCode);
    virtual void ClearMicrocodes();

    // Microcode builders: an element of the tag with the attributes given.
    void PushMicrocode(const wchar_t *pwszTag);
    void PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, const wchar_t *pwszText);
    void PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, const wchar_t *pwszText,
                       const wchar_t *pwszName2, const wchar_t *pwszText2);
    void PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, int64_t nValue);
    void PushMicrocode(const wchar_t *pwszTag, const wchar_t *pwszName, int64_t nValue, const wchar_t *pwszName2,
                       int64_t nValue2);

    // Local storage: the first child element of the tag (created when
    // absent).
    KSystem::KXMLDocument *GetLocalStorage(const wchar_t *pwszName);
    void RemoveLocalStorage(const wchar_t *pwszName);
    void RemoveLocalStorage(KSystem::KXMLDocument *pElement);
    void ClearLocalStorage();

    CGLModuleManager *GetModuleManager() const { return m_pModuleManager; }
    CGLModule::CodeBlock *GetBlock() const { return m_pBlock; }
    CGLModule *GetModule() const { return m_pBlock != nullptr ? m_pBlock->m_pModule : nullptr; }
    const wchar_t *GetModuleName() const;
    const wchar_t *GetModuleTitle() const;
    Velnor::VNObject *GetInstance() const { return m_pInstance; }
    uint32_t GetThreadID() const { return m_nThreadID; }
    const KSystem::KString &GetName() const { return m_strName; }
    void SetName(const wchar_t *pwszName) { m_strName = pwszName != nullptr ? pwszName : L""; }
    int64_t GetFrameTimeout() const { return m_nFrameTimeout; }
    void SetFrameTimeout(int64_t ms) { m_nFrameTimeout = ms; }
    // Set when the thread joins a kernel.
    void SetKernel(CGLKernel *pKernel, uint32_t nThreadID)
    {
        m_pKernel = pKernel;
        m_nThreadID = nThreadID;
    }
    // The script context with which the instance is written and re-created
    // on save and restore (the kernel's); without one the instance is
    // neither saved nor restored.
    void SetScriptContext(Velnor::VNContext *pContext) { m_pScriptContext = pContext; }
    Velnor::VNContext *GetScriptContext() const { return m_pScriptContext; }

    uint32_t GetStackDepth() const { return (uint32_t)m_arrayStack.size(); }
    const Frame &GetStackFrame(uint32_t index) const { return m_arrayStack[index]; }
    uint32_t GetCodeIndex() const { return m_iCode; }
    uint32_t GetCtrlFlags() const { return m_nCtrlFlags; }
    uint32_t GetMicrocodeCount() const { return (uint32_t)m_arrayMicrocode.size(); }
    uint32_t GetSkippable() const { return m_nSkippable; }
    KSystem::KXMLDocument &GetLocalStorageElement() { return m_xmlLocal; }

    CGLModuleManager *m_pModuleManager;
    Velnor::VNObject *m_pInstance;
    CGLKernel *m_pKernel;
    uint32_t m_nThreadID;
    KSystem::KString m_strName;
    std::vector<Frame> m_arrayStack;
    CGLModule::CodeBlock *m_pBlock;
    uint32_t m_iCode;
    uint32_t m_nCtrlFlags;
    int32_t m_nStatus;
    KSystem::KPerformanceTimer m_timer;
    uint32_t m_nSkippable;
    int64_t m_nFrameTimeout;
    std::vector<CGLCode *> m_arrayMicrocode;
    int32_t m_nMicrocodeRunning;
    KSystem::KXMLDocument m_xmlLocal;
    std::vector<InterruptRequest> m_arrayInterrupt;
    KSystem::KCriticalSection *m_csLock;

protected:
    Velnor::VNContext *m_pScriptContext;

    // Gives back the count a frame holds.
    void ReleaseFrame(const Frame &frame);
    void SaveFrame(KSystem::KXMLDocument *pParent, const Frame &frame);
    // A frame read from a "stack" element; its block null unless its module
    // loads (the frame then holds the count LoadModule took).
    Frame RestoreFrame(KSystem::KXMLDocument *pElement);
};

} // namespace CalvoriaGL
