// The context shell: one processor context with the run loop around
// ExecuteCore, the actions behind the interrupt bits (system calls, stack
// extension, far jumps, the global lock, host breaks), VM exceptions
// delivered through the frame record at xp, and the interface by which host
// code runs VM functions: push arguments, call a function, call a virtual
// method.
//
// A function called from the host finds its return address (the sentinel
// 0xFFFFFFFF:0xFFFFFFFF) at [sp] and its arguments at [sp+8], [sp+16], ...;
// it returns with ret and leaves its result in acc.  Returning to the
// sentinel ends the call.
//
// The VM thread object derives from the shell and supplies stack growth; a
// plain shell cannot grow its stack (OnStackExtension raises 0x400).
#pragma once

#include "common/qvxxs/nxs_processor.h"

#include <cstdint>

namespace NXSKovara2Processor {

class NSL_EXPORT ContextShell : public NSLObject, public Context
{
    NSL_DECLARE_RUNTIME_CLASS(ContextShell)

public:
    enum : uint64_t
    {
        // The return address of a call from the host.
        ReturnSentinel = ~0ull,
    };
    enum : int
    {
        // CountWaitFrame: the context must keep waiting.
        waitContinue = 5,
    };

    ContextShell();
    virtual ~ContextShell();
    ContextShell(const ContextShell &) = delete;
    ContextShell &operator=(const ContextShell &) = delete;

    // On a 16-byte boundary, as the context needs.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    Context &GetContext() { return *this; }

    // Loads the code of ip's segment and the stack record; the interrupt
    // word becomes 0, or 2 when no object answers ip's segment, or 0x800 when
    // one does but ip cannot run there (a raised run-state bit stays).
    virtual void PrepareRun();
    // The bits that ended the run.
    virtual uint32_t Run();
    // Null, or the text of an exception no frame record took.
    virtual const wchar_t *RunHandled();
    // Null when the exception was delivered to the handler at xp, else the
    // text.
    virtual const wchar_t *RaiseException(const wchar_t *pwszText);
    virtual int WaitWhileSuspended();
    // waitContinue while the context must keep waiting for frames, else 0.
    virtual int CountWaitFrame();
    // Runs the function to completion or suspension: null, or the text of
    // the unhandled exception (reported to the VM).
    virtual const wchar_t *CallFunction(uint32_t nLow, uint32_t nHigh, const uint64_t *pArguments, int nCount);
    // Calls method number nIndex of the object at the address through its
    // method table; a failed look-up is traced and gives null.
    virtual const wchar_t *CallVirtual(uint32_t nLow, uint32_t nHigh, uint32_t nIndex, const uint64_t *pArguments,
                                       int nCount);
    // values[0] at the lowest address.
    virtual const wchar_t *PushArguments(const uint64_t *pValues, int nCount);
    // nLength bytes padded with zeros to whole slots; *pnSlots the slots.
    virtual const wchar_t *PushData(int *pnSlots, const void *pBytes, int nLength);
    // The text with its terminator (nLength < 0 measures it; null or empty
    // pushes one zero character).
    virtual const wchar_t *PushString(int *pnSlots, const wchar_t *pwszText, int nLength);
    // Lowers sp by nCount slots; *ppTop the host pointer of the new top.
    // On failure sp is left as it was and *ppTop is null.
    virtual const wchar_t *AllocateStack(uint64_t **ppTop, int nCount);
    virtual void ReleaseStack(int nCount);
    virtual uint32_t OnGlobalLock(uint32_t nBits);
    // Runs the native of the system call on the argument block at sp: the
    // bits with the interrupt word after it, or the exception bit with its
    // text; a native that throws a C++ exception gives the invalid-
    // instruction fault with ip past the call (nothing thrown leaves).
    virtual uint32_t OnSystemCall(uint32_t nBits);
    virtual uint32_t OnStackExtension(uint32_t nBits);
    virtual uint32_t OnFarJump(uint32_t nBits);
    virtual uint32_t OnHostBreak(uint32_t nBits);
    virtual const wchar_t *GetInterruptMessage(uint32_t nBits);
    // The run state changes of a run: to 1 as a run starts, to 0 when the
    // outermost call returns.  A thread object stops there for a state save.
    virtual void EnterRunning();
    virtual void FinishRunning();

    // The message of one interrupt bit of the table, or null.
    static const wchar_t *GetBitMessage(uint32_t nBit);

    // Reads the method address of a virtual call through the VM's
    // translation: 0 with *pnMethod set, or 1 (traced).  The entry offset is computed in 64 bits: an offset beyond
    // the segment is an invalid index, never a read in another object.
    static int LookupVirtual(NXSKovara2::StandardVM *pVM, uint32_t nLow, uint32_t nHigh, uint32_t nIndex,
                             uint64_t *pnMethod);

protected:
    // After a system call: true when the code and stack records of the last
    // PrepareRun on this context still hold (no change counted by
    // countPreparedStateChanges since, ip and sp in the segments it saw, ip
    // inside the code), with the first-level address records flushed and
    // the interrupt word cleared as PrepareRun leaves them; false when the
    // run must be prepared again.
    bool ResumePreparedRun();
    // The interrupt word as a prepared run starts: nBits, with the run-state
    // bit kept if it is raised (a stop by another thread is not lost).
    void ReplaceOwnInterrupts(uint32_t nBits);
    // MapAddress for stack slots, through the stack record while it holds.
    void *MapStack(uint32_t nLow, uint32_t nHigh, uint32_t nBytes);

private:
    // What the last PrepareRun saw: the count of changes, the segments of ip
    // and sp.
    uint32_t m_nPreparedChanges;
    uint32_t m_nPreparedIPHigh;
    uint32_t m_nPreparedSPHigh;
    // System calls of this context in progress.
    uint32_t m_nSystemCallDepth;
};

} // namespace NXSKovara2Processor
