// The VM thread object: a VM buffer object whose buffer is the thread's
// stack and at the same time a context shell that runs VM code.
//
// The stack occupies offsets 0x1000000 - L to 0x1000000 of the thread's
// segment (base 0x1000000 - L, length L), so an empty stack has sp low =
// 0x1000000; it grows downwards on demand, keeping the bytes near
// 0x1000000 where they are.
//
// A thread runs VM code in one of three ways: synchronously for a host
// caller (CallFunction, CallVirtual); on a host thread of its own
// (BeginThread: the start, body and end methods of a procedure object, whose
// method table holds the body at index 0, the start at 1 and the end at 2,
// each called with the procedure object as its one argument); or as a frame
// thread advanced one slice per frame on the caller's host thread
// (BeginFrameThread, ContinueFrameThread).
//
// The host thread is the system library's thread, reached through the
// platform half; the waitable face (Wait, GetWaitable) is that thread's, and
// the procedure it runs is Execute.  Other host threads act on a thread only
// through its run state, its interrupt word and the suspend event, so an
// abort takes effect wherever the thread's code stops next: natives that
// block wait through the VM's WaitContext, which returns once the run state
// is no longer 1.
//
// Saved state (after the stack in the Buffer form), little-endian: r0-r255,
// ip low, ip high, interrupt word, system-call number, saved word, run state
// at the suspension, procedure object low and high, mode, a reserved 0, the
// count of thread-local values and per value the name length in units, the
// UTF-16 name without terminator and the u64 value.
#pragma once

#include "common/kovara/ksys_str_sort_array.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_context_shell.h"

namespace KSystem {
class KSynchronismInterface;
} // namespace KSystem

namespace NXSKovara2 {

class StandardVM;

class NSL_EXPORT ThreadObject : public BufferObject, public NXSKovara2Processor::ContextShell
{
    NSL_DECLARE_RUNTIME_CLASS(ThreadObject)

public:
    enum : uint32_t
    {
        StackTop = 0x1000000,
        MinimumStack = 4096,
    };
    // The step the thread procedure has reached.
    enum : uint32_t
    {
        modeIdle = 0,
        modeStart = 1,
        modeBody = 2,
        modeEnd = 3,
    };
    // BeginFrameThread and ContinueFrameThread: the frame thread goes on.
    static constexpr uint64_t frameRunning = 5;

    ThreadObject();
    // Aborts the host thread, closes the suspend event; the map, the
    // context's message and the stack go with the object.
    virtual ~ThreadObject();

    static void *operator new(size_t nSize) noexcept { return ContextShell::operator new(nSize); }
    static void operator delete(void *pBlock) noexcept { ContextShell::operator delete(pBlock); }

    const wchar_t *GetVMClassName() override;
    // For a state save: asks a running host thread to stop at its next
    // instruction and waits (up to 10 s) until it does; the run state found
    // is kept for SaveState.  1 when a thread was stopped.
    int Suspend(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    // Suspend, the stack, the layout above, then the run state given back;
    // 1 on a short write.
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    // Aborts, re-initialises the context and reads the stack and the layout;
    // 1 on a short read, a stack that does not end at 0x1000000, or counts
    // and lengths beyond the stream.  The constant registers are reloaded.
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    // Sets VM and owner; a thread restored in mid-procedure gets a new host
    // thread that resumes at its recorded mode.  1 when that cannot start.
    int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // Gives the object a handle in heap 9 when it has none, and a fresh
    // context with sp = {0x1000000, handle}, the VM and itself as owner;
    // then the VM's OnThreadAttached.  1 when the heap has no slot.
    virtual int InitializeThread(StandardVM *pVM);
    // Stops the host thread (waiting until it has ended), then detaches from
    // the VM.  Called on the thread's own host thread it only asks it to stop.
    virtual void AbortThread();
    // The shell's call, then further runs while the code is suspended, until
    // it finishes or ends in an exception (reported).
    const wchar_t *CallFunction(uint32_t nLow, uint32_t nHigh, const uint64_t *pArguments, int nCount) override;
    // Runs the frame thread until it finishes or waits for frames; the end
    // method after it finished.  Null or the text that ended it.
    virtual const wchar_t *RunThread();
    virtual const wchar_t *FinishFrameThread();
    // The operations behind the natives; each leaves its result in the
    // caller's acc and returns null or an error text.
    virtual const wchar_t *BeginThread(NXSKovara2Processor::Context *pCaller, uint64_t nProcedure);
    virtual const wchar_t *BeginFrameThread(NXSKovara2Processor::Context *pCaller, uint64_t nProcedure,
                                            uint32_t nStackSize);
    virtual const wchar_t *ContinueFrameThread(NXSKovara2Processor::Context *pCaller);
    // Raises the text as a VM exception in this thread; the text back when
    // no frame record takes it.
    virtual const wchar_t *ThrowException(const wchar_t *pwszText);
    // A procedure is under way on a host thread that is running.
    virtual bool IsRunning();
    // Waits for the host thread to end: 0 ended, 4 time-out, 1 without a
    // host thread (-1 or more than 2^31 ms: no limit).
    virtual int Wait(long long nMilliseconds);
    // The host thread as a waitable, null without one.  A wait by another
    // thread holds it (HoldWaitable, then ReleaseWaitable): aborting this
    // thread deletes the host thread's record only after every hold is
    // given back, so that the waiter never waits on a deleted record.
    KSystem::KSynchronismInterface *GetWaitable();
    KSystem::KSynchronismInterface *HoldWaitable();
    void ReleaseWaitable();
    // The thread procedure the host thread runs.
    virtual int Execute();

    // The shell's waits: suspension (the suspend event tells Suspend that
    // the thread stopped).
    int WaitWhileSuspended() override;
    // The run state at the start and end of a call: the thread stops there
    // while a save asks for it or holds it.
    void EnterRunning() override;
    void FinishRunning() override;
    // Grows the stack to cover sp: doubling from max(twice the length, the
    // VM's initial stack size, 4096).  0x400 when sp lies above the stack's
    // top or the buffer cannot grow (the stack then stays as it was).
    uint32_t OnStackExtension(uint32_t nBits) override;

    // Thread-local values by name: the value, 0 when absent; Set gives the
    // previous value (0 for a new name).
    uint64_t GetLocalValue(const wchar_t *pwszName);
    uint64_t SetLocalValue(const wchar_t *pwszName, uint64_t nValue);
    uint32_t GetLocalValueCount() const { return m_mapLocals.GetLength(); }

    uint64_t GetProcedureObject() const { return m_nProcedure; }
    uint32_t GetMode() const { return m_nMode; }
    uint32_t GetSavedRunState() const { return m_nSavedRunState; }
    bool HasHostThread() const { return m_pHostThread != nullptr; }
    // Saves that hold the thread between two methods.
    uint32_t GetSaveHolds() const { return m_nSaveHolds; }
    // One host-side word the VM neither saves nor interprets.
    uintptr_t GetUserWord() const { return m_nUserWord; }
    void SetUserWord(uintptr_t nWord) { m_nUserWord = nWord; }

protected:
    // Method nIndex of the procedure object with the object as its argument,
    // through this object's CallFunction.
    const wchar_t *CallProcedureMethod(uint32_t nIndex);
    // The caller is this thread's own context or runs on its host thread.
    bool IsOwnCaller(NXSKovara2Processor::Context *pCaller);
    // Reports the text (when there is a VM) and forgets the procedure.
    const wchar_t *EndWithException(const wchar_t *pwszText);
    // The host thread's routine.
    static void HostRoutine(void *pThread);
    void RunProcedureSteps();
    // Called on the host thread between two methods of the procedure, before
    // the mode becomes nNextMode (nothing by default).
    virtual void OnProcedureSwitch(uint32_t nNextMode);
    // Stops a running host thread for a save (run state 2), or holds one
    // that is between two methods (*pbHeld); 1 when either was done.
    // ResumeAfterSave lets it go again.
    int SuspendForSave(bool *pbHeld);
    void ResumeAfterSave(bool bHeld);
    int StartHostThread();
    // Takes the host thread's record from the object and deletes it once no
    // waiter holds it; bWaitForHolds false (a thread that never started)
    // leaves a record still held instead.
    void DropHostThread(bool bWaitForHolds);

    // Null when the object has no host thread (a platform thread record).
    void *m_pHostThread;
    uint64_t m_nProcedure;
    volatile uint32_t m_nMode;
    uint32_t m_nReleaseCount;
    volatile uint8_t m_bAbort;
    KSystem::KSynchronismInterface *m_pSuspendEvent;
    uint32_t m_nSavedRunState;
    KSystem::KStrSortArray<uint64_t> m_mapLocals;
    uintptr_t m_nUserWord;
    // Holds of the host thread's waitable (under the engine lock).
    volatile uint32_t m_nWaitableHolds;
    // Saves holding the thread between two methods (under the engine lock).
    volatile uint32_t m_nSaveHolds;
};

} // namespace NXSKovara2

NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Thread(NXSKovara2Processor::Context *pContext, int nClassIndex);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_IsRunning(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_Wait(NXSKovara2Processor::Context *pContext, void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_BeginThread(NXSKovara2Processor::Context *pContext,
                                                                void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_BeginFrameThread(NXSKovara2Processor::Context *pContext,
                                                                     void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_ContinueFrameThread(NXSKovara2Processor::Context *pContext,
                                                                        void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_ThrowException(NXSKovara2Processor::Context *pContext,
                                                                   void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_GetCurrentThread(NXSKovara2Processor::Context *pContext,
                                                                     void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_GetCurrentThreadProc(NXSKovara2Processor::Context *pContext,
                                                                         void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_GetLocalStorageAs(NXSKovara2Processor::Context *pContext,
                                                                      void *pArguments);
NSL_API const wchar_t *nxs_nakedcall_KSystem_Thread_SetLocalStorageAs(NXSKovara2Processor::Context *pContext,
                                                                      void *pArguments);
