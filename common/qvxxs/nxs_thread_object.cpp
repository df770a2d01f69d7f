#include "common/qvxxs/nxs_thread_object.h"

#include "base/nsl_heap.h"
#include "base/nsl_little_endian.h"
#include "base/qvx_library.h"
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::ThreadObject, NXSKovara2::BufferObject, NXSKovara2Processor::ContextShell)

namespace NXSKovara2 {

using namespace NXSKovara2Processor;

namespace {

// Registers, ip low and high, interrupt word, system-call number, saved
// word, run state, procedure low and high, mode, reserved, local count.
const uint32_t g_nFixedState = 256 * 8 + 11 * 4;
// The smallest thread-local entry: its length word and its value.
const uint32_t g_nLocalEntryMinimum = 12;

uint64_t GetU64(const uint8_t *p)
{
    return static_cast<uint64_t>(nsl::GetU32(p)) | static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32;
}

void PutU64(uint8_t *p, uint64_t v)
{
    nsl::PutU32(p, static_cast<uint32_t>(v));
    nsl::PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

} // namespace

ThreadObject::ThreadObject()
    : m_pHostThread(nullptr), m_nProcedure(0), m_nMode(modeIdle), m_nReleaseCount(0), m_bAbort(0),
      m_pSuspendEvent(Platform::NewSignal()), m_nSavedRunState(0), m_nUserWord(0), m_nWaitableHolds(0), m_nSaveHolds(0)
{
    Resize(0, StackTop);
}

ThreadObject::~ThreadObject()
{
    AbortThread();
    Platform::DeleteSignal(m_pSuspendEvent);
}

const wchar_t *ThreadObject::GetVMClassName()
{
    return L"KSystem::Thread";
}

int ThreadObject::InitializeThread(StandardVM *pVM)
{
    if (pVM == nullptr)
        return 1;
    if (GetHandle() == 0 && pVM->AddObject(this, 3).nHandle == 0)
        return 1;
    Context::Initialize(StackTop, GetHandle());
    m_pVM = pVM;
    m_pOwner = this;
    return pVM->OnThreadAttached(this);
}

void ThreadObject::AbortThread()
{
    if (m_pHostThread != nullptr)
    {
        if (Platform::IsCurrentHostThread(m_pHostThread))
        {
            // The thread cannot wait for its own end: it is asked to stop
            // and its record stays until another thread aborts it.
            m_bAbort = 1;
            SetRunState(runFinished);
            return;
        }
        KSystem::Trace("aborting thread #%08X...\n", GetHandle());
        // Every second again: a run that started just after the request
        // set the run state back to running.
        do
        {
            m_bAbort = 1;
            SetRunState(runFinished);
        } while (Platform::WaitOn(Platform::GetHostThreadWaitable(m_pHostThread), 1000) == 4);
        KSystem::Trace("aborted thread #%08X\n", GetHandle());
        DropHostThread(true);
        m_bAbort = 0;
    }
    if (m_pVM != nullptr)
    {
        m_pVM->OnThreadDetached(this);
        m_pVM = nullptr;
        m_pOwner = nullptr;
    }
}

const wchar_t *ThreadObject::CallFunction(uint32_t nLow, uint32_t nHigh, const uint64_t *pArguments, int nCount)
{
    const wchar_t *pwszText = ContextShell::CallFunction(nLow, nHigh, pArguments, nCount);
    if (pwszText != nullptr || m_nRunState == runFinished)
        return pwszText;
    for (;;)
    {
        pwszText = RunHandled();
        if (pwszText != nullptr)
        {
            if (m_pVM != nullptr)
                m_pVM->ReportUnhandledException(this, pwszText);
            return pwszText;
        }
        if (m_nRunState == runFinished)
        {
            ReleaseStack(nCount);
            return nullptr;
        }
    }
}

const wchar_t *ThreadObject::CallProcedureMethod(uint32_t nIndex)
{
    const uint64_t nArgument = m_nProcedure;
    return ContextShell::CallVirtual(static_cast<uint32_t>(nArgument), static_cast<uint32_t>(nArgument >> 32), nIndex,
                                     &nArgument, 1);
}

const wchar_t *ThreadObject::EndWithException(const wchar_t *pwszText)
{
    if (m_pVM != nullptr)
        m_pVM->ReportUnhandledException(this, pwszText);
    m_nProcedure = 0;
    return pwszText;
}

bool ThreadObject::IsOwnCaller(Context *pCaller)
{
    return pCaller == static_cast<Context *>(this) ||
           (m_pHostThread != nullptr && Platform::IsCurrentHostThread(m_pHostThread));
}

// ---- Frame threads -------------------------------------------------------------

const wchar_t *ThreadObject::FinishFrameThread()
{
    if (m_nReleaseCount != 0)
    {
        ReleaseStack(static_cast<int>(m_nReleaseCount));
        m_nReleaseCount = 0;
    }
    const wchar_t *pwszText = m_nProcedure != 0 ? CallProcedureMethod(2) : nullptr;
    m_nProcedure = 0;
    return pwszText;
}

const wchar_t *ThreadObject::RunThread()
{
    for (;;)
    {
        if (m_nRunState == runFinished)
            return FinishFrameThread();
        if (m_nRunState == runWaitingFrames)
            return nullptr;
        const wchar_t *pwszText = RunHandled();
        if (pwszText != nullptr)
            return EndWithException(pwszText);
    }
}

const wchar_t *ThreadObject::BeginFrameThread(Context *pCaller, uint64_t nProcedure, uint32_t nStackSize)
{
    // The stack lies below 0x1000000: a larger one cannot be laid out.
    if (nStackSize > StackTop)
        return L"invalid stack size at Thread::BeginFrameThread";
    if (IsOwnCaller(pCaller))
    {
        pCaller->m_registers[registerAcc] = 0;
        return nullptr;
    }
    AbortThread();
    LockGlobal();
    const uint32_t nLength = (nStackSize + 15) & ~15u;
    // A stack that cannot grow to the request stays as it is and grows on
    // demand later.
    if (GetLength() < nLength)
        Resize(nLength, StackTop - nLength);
    const int nInitialized = InitializeThread(pCaller->m_pVM);
    UnlockGlobal();
    if (nInitialized != 0)
    {
        pCaller->m_registers[registerAcc] = 0;
        return nullptr;
    }
    m_nProcedure = nProcedure;
    m_nMode = modeIdle;
    m_nReleaseCount = 0;
    pCaller->m_registers[registerAcc] = frameRunning;
    // The start method runs to its end; the mode stays 0 otherwise, so a
    // frame thread saved between frames is resumed by its controller, never
    // on a host thread.
    m_nMode = modeStart;
    const wchar_t *pwszText = CallProcedureMethod(1);
    m_nMode = modeIdle;
    if (pwszText != nullptr)
    {
        m_nProcedure = 0;
        return pwszText;
    }
    // The body as a call that returns when it finishes or waits for frames
    // (the shell's call reports an exception itself).
    uint64_t nMethod = 0;
    if (LookupVirtual(m_pVM, static_cast<uint32_t>(nProcedure), static_cast<uint32_t>(nProcedure >> 32), 0, &nMethod) ==
        0)
    {
        pwszText = ContextShell::CallFunction(static_cast<uint32_t>(nMethod), static_cast<uint32_t>(nMethod >> 32),
                                              &nProcedure, 1);
        if (pwszText != nullptr)
        {
            m_nProcedure = 0;
            return pwszText;
        }
    }
    m_nReleaseCount = m_nRunState != runFinished ? 1 : 0;
    if (m_nRunState == runWaitingFrames)
        return nullptr;
    pwszText = RunThread();
    if (pwszText != nullptr)
        return pwszText;
    pCaller->m_registers[registerAcc] = m_nRunState == runWaitingFrames ? frameRunning : 0;
    return nullptr;
}

const wchar_t *ThreadObject::ContinueFrameThread(Context *pCaller)
{
    if (m_nProcedure == 0)
        return nullptr;
    pCaller->m_registers[registerAcc] = frameRunning;
    const wchar_t *pwszText = RunHandled();
    if (pwszText != nullptr)
        return EndWithException(pwszText);
    if (m_nRunState != runWaitingFrames)
    {
        pwszText = RunThread();
        if (pwszText != nullptr)
            return pwszText;
        pCaller->m_registers[registerAcc] = m_nRunState == runWaitingFrames ? frameRunning : 0;
    }
    return nullptr;
}

// ---- Host threads ------------------------------------------------------------------

void ThreadObject::HostRoutine(void *pThread)
{
    static_cast<ThreadObject *>(pThread)->Execute();
}

int ThreadObject::StartHostThread()
{
    void *pHost = Platform::NewHostThread(&HostRoutine, this);
    if (pHost == nullptr)
        return 1;
    Platform::LockEngine();
    m_pHostThread = pHost;
    Platform::UnlockEngine();
    if (Platform::BeginHostThread(pHost) == 0)
        return 0;
    DropHostThread(false);
    return 1;
}

void ThreadObject::DropHostThread(bool bWaitForHolds)
{
    Platform::LockEngine();
    void *pHost = m_pHostThread;
    m_pHostThread = nullptr;
    Platform::UnlockEngine();
    if (pHost == nullptr)
        return;
    // No new hold can start now.  A waiter holding the record of a thread
    // that ended finds it signalled and gives it back at once.
    if (bWaitForHolds)
        while (__atomic_load_n(&m_nWaitableHolds, __ATOMIC_SEQ_CST) != 0)
            Platform::Sleep(1);
    else if (__atomic_load_n(&m_nWaitableHolds, __ATOMIC_SEQ_CST) != 0)
        return;
    Platform::DeleteHostThread(pHost);
}

const wchar_t *ThreadObject::BeginThread(Context *pCaller, uint64_t nProcedure)
{
    // A thread cannot restart itself: it would have to wait for its own end
    // and re-initialise the context it is running on.
    if (IsOwnCaller(pCaller))
    {
        pCaller->m_registers[registerAcc] = 1;
        return nullptr;
    }
    AbortThread();
    LockGlobal();
    const int nInitialized = InitializeThread(pCaller->m_pVM);
    UnlockGlobal();
    if (nInitialized != 0)
    {
        pCaller->m_registers[registerAcc] = 1;
        return nullptr;
    }
    m_nProcedure = nProcedure;
    m_nMode = modeIdle;
    pCaller->m_registers[registerAcc] = static_cast<uint64_t>(static_cast<int64_t>(StartHostThread()));
    return nullptr;
}

void ThreadObject::RunProcedureSteps()
{
    if (m_nMode != modeIdle)
    {
        // Resumed after a restore: the interrupted method runs to its end.
        const wchar_t *pwszText = nullptr;
        while (pwszText == nullptr && m_nRunState != runFinished && m_bAbort == 0)
            pwszText = RunHandled();
        if (pwszText != nullptr)
        {
            if (m_pVM != nullptr)
                m_pVM->ReportUnhandledException(this, pwszText);
            if (m_nMode == modeStart)
                return;
        }
        if (m_nRunState == runFinished)
            ReleaseStack(1);
        if (m_bAbort != 0)
            return;
    }
    switch (m_nMode)
    {
    case modeIdle:
        OnProcedureSwitch(modeStart);
        m_nMode = modeStart;
        if (CallProcedureMethod(1) != nullptr || m_bAbort != 0)
            break;
        [[fallthrough]];
    case modeStart:
        OnProcedureSwitch(modeBody);
        m_nMode = modeBody;
        CallProcedureMethod(0);
        if (m_bAbort != 0)
            break;
        [[fallthrough]];
    case modeBody:
        OnProcedureSwitch(modeEnd);
        m_nMode = modeEnd;
        CallProcedureMethod(2);
        break;
    default:
        break;
    }
}

int ThreadObject::Execute()
{
    // The engine's per-thread record and floating-point mode (rounding to
    // nearest, which VM code relies on).
    qvxInitializeTask();
    try
    {
        RunProcedureSteps();
    }
    catch (...)
    {
        KSystem::Trace("exception in Kovara2VM thread #%08X\n", GetHandle());
    }
    // The other side of the last switch: a save holding the thread sees it
    // idle (nothing below touches the context).
    Platform::LockEngine();
    m_nMode = modeIdle;
    if (m_nSaveHolds != 0)
        Platform::SetSignal(m_pSuspendEvent, true);
    Platform::UnlockEngine();
    qvxCloseTask();
    return 0;
}

bool ThreadObject::IsRunning()
{
    Platform::LockEngine();
    const bool bRunning = m_nMode != modeIdle && Platform::IsHostThreadRunning(m_pHostThread);
    Platform::UnlockEngine();
    return bRunning;
}

KSystem::KSynchronismInterface *ThreadObject::GetWaitable()
{
    return Platform::GetHostThreadWaitable(m_pHostThread);
}

KSystem::KSynchronismInterface *ThreadObject::HoldWaitable()
{
    Platform::LockEngine();
    KSystem::KSynchronismInterface *pWaitable = Platform::GetHostThreadWaitable(m_pHostThread);
    if (pWaitable != nullptr)
        __atomic_add_fetch(&m_nWaitableHolds, 1, __ATOMIC_SEQ_CST);
    Platform::UnlockEngine();
    return pWaitable;
}

void ThreadObject::ReleaseWaitable()
{
    __atomic_sub_fetch(&m_nWaitableHolds, 1, __ATOMIC_SEQ_CST);
}

int ThreadObject::Wait(long long nMilliseconds)
{
    const uint32_t nLimit =
        nMilliseconds < 0 || nMilliseconds >= 0x7FFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(nMilliseconds);
    KSystem::KSynchronismInterface *pWaitable = HoldWaitable();
    if (pWaitable == nullptr)
        return 1;
    const int nResult = Platform::WaitOn(pWaitable, nLimit);
    ReleaseWaitable();
    return nResult;
}

const wchar_t *ThreadObject::ThrowException(const wchar_t *pwszText)
{
    return RaiseException(pwszText);
}

// ---- Suspension, save and restore ----------------------------------------------

int ThreadObject::WaitWhileSuspended()
{
    // The event is set again on every step: a save that reset it before its
    // request still hears from a thread that was already waiting here.
    while (m_nRunState == runSuspendRequested || m_nSaveHolds != 0)
    {
        Platform::SetSignal(m_pSuspendEvent, true);
        Platform::Sleep(10);
    }
    Platform::SetSignal(m_pSuspendEvent, false);
    return 0;
}

void ThreadObject::EnterRunning()
{
    // A call about to start is one side of a switch between two methods: a
    // save that holds the thread there sees the call set up, not yet run.
    Platform::LockEngine();
    while (m_nRunState == runSuspendRequested || m_nSaveHolds != 0)
    {
        Platform::UnlockEngine();
        WaitWhileSuspended();
        Platform::LockEngine();
    }
    m_nRunState = runRunning;
    Platform::UnlockEngine();
}

void ThreadObject::FinishRunning()
{
    // A suspension asked for during the last instructions of a call stops
    // the thread with the call returned and its stack not yet released.
    Platform::LockEngine();
    while (m_nRunState == runSuspendRequested)
    {
        Platform::UnlockEngine();
        WaitWhileSuspended();
        Platform::LockEngine();
    }
    m_nRunState = runFinished;
    Platform::UnlockEngine();
}

void ThreadObject::OnProcedureSwitch(uint32_t) {}

int ThreadObject::SuspendForSave(bool *pbHeld)
{
    *pbHeld = false;
    Platform::LockEngine();
    const uint32_t nState = m_nRunState;
    if (m_nMode == modeIdle || (nState != runRunning && nState != runFinished) || m_pHostThread == nullptr ||
        Platform::IsCurrentHostThread(m_pHostThread))
    {
        m_nSavedRunState = nState;
        Platform::UnlockEngine();
        return 0;
    }
    // A thread that stopped for another save keeps its event set.
    if (m_nSaveHolds == 0)
        Platform::SetSignal(m_pSuspendEvent, false);
    uint32_t nOld = nState;
    if (nState == runRunning)
    {
        nOld = SetRunState(runSuspendRequested);
    }
    else
    {
        // Between two methods (the run state is 0 while the mode is not):
        // the thread is held where its next call starts, or ends.
        __atomic_add_fetch(&m_nSaveHolds, 1, __ATOMIC_SEQ_CST);
        *pbHeld = true;
    }
    Platform::UnlockEngine();
    if (Platform::WaitOn(m_pSuspendEvent, 10000) != 0)
        KSystem::Trace("failed to suspend Kovara2VM thread.\n");
    // Held at the start of a call, the thread is about to run it.
    m_nSavedRunState = *pbHeld && m_nMode != modeIdle ? static_cast<uint32_t>(runRunning) : nOld;
    return 1;
}

void ThreadObject::ResumeAfterSave(bool bHeld)
{
    if (!bHeld)
    {
        SetRunState(m_nSavedRunState);
        return;
    }
    Platform::LockEngine();
    __atomic_sub_fetch(&m_nSaveHolds, 1, __ATOMIC_SEQ_CST);
    Platform::UnlockEngine();
}

int ThreadObject::Suspend(VirtualMachine *, Context *)
{
    bool bHeld = false;
    return SuspendForSave(&bHeld);
}

int ThreadObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM, Context *pContext)
{
    // Only a thread that this save paused is let go again: raising the run
    // state of an idle thread would leave the interrupt bit 0x20000000 in
    // its context, and the next save would write other bytes.
    bool bHeld = false;
    const bool bPaused = SuspendForSave(&bHeld) != 0;
    int nResult = BufferObject::SaveState(pStream, pVM, pContext);
    if (nResult == 0)
    {
        uint8_t fixed[g_nFixedState];
        for (uint32_t i = 0; i < 256; ++i)
            PutU64(fixed + 8 * i, m_registers[i]);
        uint8_t *p = fixed + 2048;
        const uint32_t words[11] = {GetIPLow(),
                                    GetIPHigh(),
                                    m_nInterrupt,
                                    m_nSysCall,
                                    m_nSaved,
                                    m_nSavedRunState,
                                    static_cast<uint32_t>(m_nProcedure),
                                    static_cast<uint32_t>(m_nProcedure >> 32),
                                    m_nMode,
                                    0,
                                    m_mapLocals.GetLength()};
        for (uint32_t i = 0; i < 11; ++i)
            nsl::PutU32(p + 4 * i, words[i]);
        nResult = WriteExactly(pStream, fixed, sizeof(fixed)) ? 0 : 1;
        for (uint32_t i = 0; nResult == 0 && i < m_mapLocals.GetLength(); ++i)
        {
            const KSystem::KStrSortEntry<uint64_t> *pEntry = m_mapLocals[i];
            const uint32_t nUnits = pEntry->m_key.GetLength();
            uint8_t head[4], value[8];
            nsl::PutU32(head, nUnits);
            PutU64(value, pEntry->m_value);
            bool bWritten = WriteExactly(pStream, head, 4);
            for (uint32_t k = 0; bWritten && k < nUnits; ++k)
            {
                uint8_t unit[2] = {static_cast<uint8_t>(pEntry->m_key.GetBuffer()[k]),
                                   static_cast<uint8_t>(static_cast<uint16_t>(pEntry->m_key.GetBuffer()[k]) >> 8)};
                bWritten = WriteExactly(pStream, unit, 2);
            }
            if (!bWritten || !WriteExactly(pStream, value, 8))
                nResult = 1;
        }
    }
    // The thread goes on in both cases.
    if (bPaused)
        ResumeAfterSave(bHeld);
    return nResult;
}

int ThreadObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM, Context *pContext)
{
    AbortThread();
    Context::Initialize(StackTop, GetHandle());
    m_nProcedure = 0;
    m_nMode = modeIdle;
    m_nReleaseCount = 0;
    if (BufferObject::RestoreState(pStream, pVM, pContext) != 0)
    {
        Resize(0, StackTop);
        return 1;
    }
    // The stack must end at 0x1000000, or growth would move bytes that
    // translation places elsewhere.
    if (static_cast<uint64_t>(GetBase()) + GetLength() != StackTop)
    {
        Free();
        Resize(0, StackTop);
        return 1;
    }
    uint8_t fixed[g_nFixedState];
    if (!ReadExactly(pStream, fixed, sizeof(fixed)))
        return 1;
    uint64_t constants[11];
    memcpy(constants, &m_registers[240], sizeof(constants));
    for (uint32_t i = 0; i < 256; ++i)
        m_registers[i] = GetU64(fixed + 8 * i);
    // The constant registers are the processor's, never the stream's.
    memcpy(&m_registers[240], constants, sizeof(constants));
    const uint8_t *p = fixed + 2048;
    const uint32_t nMode = nsl::GetU32(p + 32);
    const uint32_t nRunState = nsl::GetU32(p + 20);
    const uint32_t nCount = nsl::GetU32(p + 40);
    if (nMode > modeEnd || nRunState > runWaitingFrames)
        return 1;
    const uint64_t nLeft = BytesLeft(pStream);
    if (static_cast<uint64_t>(nCount) * g_nLocalEntryMinimum > nLeft)
        return 1;
    SetIP(nsl::GetU32(p), nsl::GetU32(p + 4));
    m_nInterrupt = nsl::GetU32(p + 8) & ~static_cast<uint32_t>(interruptGlobalLock);
    m_nSysCall = nsl::GetU32(p + 12);
    m_nSaved = nsl::GetU32(p + 16);
    m_nRunState = nRunState;
    m_nSavedRunState = nRunState;
    m_nProcedure = GetU64(p + 24);
    m_nMode = nMode;
    // A frame thread saved between frames still has its body's argument on
    // the stack.
    m_nReleaseCount = m_nProcedure != 0 && nMode == modeIdle && nRunState != runFinished ? 1 : 0;
    m_mapLocals.RemoveAll();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        uint8_t head[4];
        if (!ReadExactly(pStream, head, 4))
            return 1;
        const uint32_t nUnits = nsl::GetU32(head);
        // The VM's rule for every name of a state (its length limit and the
        // bytes the stream still holds); the value's 8 bytes must follow.
        KSystem::KString strName;
        if (2ull * nUnits + 8 > BytesLeft(pStream) || StandardVM::ReadStateText(pStream, nUnits, strName) != 0)
            return 1;
        uint8_t value[8];
        if (!ReadExactly(pStream, value, 8))
            return 1;
        if (m_mapLocals.SetAs(strName.GetTerminatedText(), GetU64(value)) < 0)
            return 1;
    }
    return 0;
}

int ThreadObject::AttachVM(VirtualMachine *pVM, Context *)
{
    StandardVM *pStandard =
        pVM != nullptr ? static_cast<StandardVM *>(pVM->DynamicCast(&StandardVM::m_RuntimeClass)) : nullptr;
    m_pVM = pStandard;
    m_pOwner = this;
    // Records a run prepared in the old VM name its objects.
    NotePreparedStateChange();
    if (m_nMode != modeIdle && m_pHostThread == nullptr)
        return StartHostThread();
    return 0;
}

// ---- Thread-local values -------------------------------------------------------

uint64_t ThreadObject::GetLocalValue(const wchar_t *pwszName)
{
    const uint64_t *pValue = m_mapLocals.Find(pwszName);
    return pValue != nullptr ? *pValue : 0;
}

uint64_t ThreadObject::SetLocalValue(const wchar_t *pwszName, uint64_t nValue)
{
    uint64_t *pValue = m_mapLocals.Find(pwszName);
    if (pValue != nullptr)
    {
        const uint64_t nOld = *pValue;
        *pValue = nValue;
        return nOld;
    }
    m_mapLocals.SetAs(pwszName, nValue);
    return 0;
}

// ---- Stack growth --------------------------------------------------------------

uint32_t ThreadObject::OnStackExtension(uint32_t nBits)
{
    ClearInterrupt(interruptStackExtension);
    nBits &= ~static_cast<uint32_t>(interruptStackExtension);
    const uint32_t nSP = static_cast<uint32_t>(m_registers[registerSP]);
    if (nSP > StackTop || m_pVM == nullptr)
    {
        RaiseInterrupt(interruptStackOverflow);
        return nBits | interruptStackOverflow;
    }
    const uint32_t nInitial = m_pVM->GetInitialStackSize();
    LockGlobal();
    m_pVM->LockVM();
    const uint32_t nOld = GetLength();
    uint64_t nNew = 2ull * nOld;
    if (nNew < nInitial)
        nNew = nInitial;
    // An empty stack with an initial size of 0 would never double.
    if (nNew < MinimumStack)
        nNew = MinimumStack;
    const uint32_t nNeeded = StackTop - (nSP & ~0xFFFu);
    while (nNew < nNeeded)
        nNew *= 2;
    if (nNew > StackTop)
        nNew = StackTop;
    // The capacity first: a failed growth leaves length and base as they
    // were, so no push runs beyond the block.
    bool bGrown = SetCapacity(static_cast<uint32_t>(nNew)) == 0 && GetCapacity() >= nNew;
    if (bGrown)
    {
        Resize(static_cast<uint32_t>(nNew), StackTop - static_cast<uint32_t>(nNew));
        if (nOld != 0)
            memmove(GetData() + (nNew - nOld), GetData(), nOld);
        memset(GetData(), 0, static_cast<size_t>(nNew - nOld));
    }
    m_pVM->UnlockVM();
    UnlockGlobal();
    if (!bGrown)
    {
        RaiseInterrupt(interruptStackOverflow);
        return nBits | interruptStackOverflow;
    }
    return nBits;
}

} // namespace NXSKovara2
