#include "common/qvxxs/nxs_context_shell.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <climits>
#include <cstring>
#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2Processor::ContextShell, NSLObject)

namespace NXSKovara2Processor {

namespace {

const wchar_t g_wszStackOverflow[] = L"スタックオーバーフローが発生しました";
const wchar_t g_wszNoVM[] = L"仮想マシンが見つかりません";
const wchar_t g_wszBadIP[] = L"命令ポインタが不正です";

// Bits that stop the run loop for an action of the shell.
const uint32_t g_maskActions = 0xF000000Fu;

} // namespace

const wchar_t *ContextShell::GetBitMessage(uint32_t nBit)
{
    switch (nBit)
    {
    case interruptStackExtension:
        return L"処理されないスタック拡張例外が発生しました";
    case interruptFarJump:
        return L"処理されない far jump 例外が発生しました";
    case interruptObjectMode:
        return L"object mode 例外が発生しました";
    case interruptSysCall:
        return L"処理されないシステムコール例外が発生しました";
    case interruptMemoryRead:
        return L"メモリ読み込み例外が発生しました";
    case interruptMemoryWrite:
        return L"メモリ書き出し例外が発生しました";
    case interruptStackOverflow:
        return L"スタックオーバーフロー例外が発生しました";
    case interruptInvalidInstruction:
        return L"不正な命令が実行されました";
    case interruptZeroDivision:
        return L"ゼロ除算例外が発生しました";
    default:
        return nullptr;
    }
}

ContextShell::ContextShell() : m_nPreparedChanges(0), m_nPreparedIPHigh(0), m_nPreparedSPHigh(0), m_nSystemCallDepth(0)
{}

ContextShell::~ContextShell() {}

void *ContextShell::operator new(size_t nSize) noexcept
{
    return Context::operator new(nSize);
}

void ContextShell::operator delete(void *pBlock) noexcept
{
    Context::operator delete(pBlock);
}

void ContextShell::PrepareRun()
{
    // Read before the records are taken: a change meanwhile counts as one
    // after them.
    m_nPreparedChanges = __atomic_load_n(&countPreparedStateChanges, __ATOMIC_SEQ_CST);
    FlushAddressCache();
    m_pCodeImage = nullptr;
    m_pCompiledTable = nullptr;
    uint32_t nBits = interruptFarJump;
    if (m_pVM != nullptr)
    {
        if (SelectCode() == 0)
        {
            nBits = 0;
        }
        else
        {
            // An object that is not runnable code (or ip beyond its image)
            // is an invalid instruction; only a segment that names nothing
            // is left to OnFarJump, which would otherwise accept it and let
            // the loop prepare the same run for ever.
            m_pVM->LockVM();
            const bool bObject = m_pVM->LookupObject(GetIPHigh()) != nullptr;
            m_pVM->UnlockVM();
            nBits = bObject ? interruptInvalidInstruction : interruptFarJump;
        }
    }
    SelectStack();
    m_nPreparedIPHigh = GetIPHigh();
    m_nPreparedSPHigh = static_cast<uint32_t>(m_registers[registerSP] >> 32);
    ReplaceOwnInterrupts(nBits);
}

bool ContextShell::ResumePreparedRun()
{
    // The records are those of the last prepare on this context, the run's
    // own or that of a nested run the native made: they hold for ip and sp
    // in the segments that prepare saw, unless a change of the code tables
    // or of a buffer may have moved them since.
    if (m_pCodeImage == nullptr ||
        __atomic_load_n(&countPreparedStateChanges, __ATOMIC_SEQ_CST) != m_nPreparedChanges ||
        GetIPHigh() != m_nPreparedIPHigh || static_cast<uint32_t>(m_registers[registerSP] >> 32) != m_nPreparedSPHigh ||
        GetIPLow() >= m_nCodeLength)
        return false;
    // The first-level records may name objects the native changed in place;
    // what PrepareRun leaves besides the records is the same.
    FlushAddressCache();
    ReplaceOwnInterrupts(0);
    return true;
}

void ContextShell::ReplaceOwnInterrupts(uint32_t nBits)
{
    // Every bit but the run-state bit was left by this context's own runs
    // (their faults, requests and exceptions, handled or reported by now).
    // The run-state bit may come from another thread that stopped this one
    // after the loop last read the run state (it sets the state first and
    // raises the bit after): cleared here, the run would go on past the
    // stop until its next interrupt.  Another thread only ever adds bits,
    // so an atomic and-not and or keep one it raises meanwhile.
    __atomic_fetch_and(&m_nInterrupt, static_cast<uint32_t>(interruptRunState), __ATOMIC_SEQ_CST);
    if (nBits != 0)
        __atomic_fetch_or(&m_nInterrupt, nBits, __ATOMIC_SEQ_CST);
}

void *ContextShell::MapStack(uint32_t nLow, uint32_t nHigh, uint32_t nBytes)
{
    // The stack record of the last prepare is the translation of its segment
    // while no change has been counted since.
    if (m_recordStack.pData != nullptr && nHigh == m_nPreparedSPHigh &&
        __atomic_load_n(&countPreparedStateChanges, __ATOMIC_SEQ_CST) == m_nPreparedChanges &&
        InRecord(m_recordStack, nLow, nBytes))
        return m_recordStack.pData + (nLow - m_recordStack.nBase);
    return MapAddress(nLow, nHigh, nBytes);
}

uint32_t ContextShell::Run()
{
    if (m_nRunState == runWaitingFrames && CountWaitFrame() == waitContinue)
        return 0;
    EnterRunning();
    // After a system call (and the run-state bit of a nested run it made)
    // the run goes on with the records it has when nothing they depend on
    // changed; so does a run a native of this context starts (a script call
    // of compiled code), on the records its caller prepared.
    bool bAfterSystemCall = m_nSystemCallDepth != 0;
    for (;;)
    {
        uint32_t nBits;
        const uint32_t nMask = __atomic_load_n(&maskGlobalInterrupt, __ATOMIC_SEQ_CST);
        if ((nMask & interruptGlobalLock) != 0)
        {
            nBits = nMask;
        }
        else
        {
            if (!bAfterSystemCall || !ResumePreparedRun())
                PrepareRun();
            // The core checks the count again once it is counted as
            // running: another thread may have taken and released the
            // global lock since the records were taken.
            nBits = ExecuteCore(m_nPreparedChanges);
        }
        bAfterSystemCall = false;
        bool bSystemCallOnly = false;
        if ((nBits & g_maskActions) != 0)
        {
            if ((nBits & interruptGlobalLock) != 0)
            {
                nBits = OnGlobalLock(nBits);
                if (nBits == 0)
                    continue;
            }
            if ((nBits & interruptSysCall) != 0)
            {
                nBits = OnSystemCall(nBits);
                // Another thread that stops this one (an abort during a
                // native's wait) sets the run state first and raises its
                // bit after: the run ends here, not a few instructions on.
                if (nBits == 0 && m_nRunState == runRunning)
                {
                    bAfterSystemCall = true;
                    continue;
                }
                bSystemCallOnly = (nBits & ~static_cast<uint32_t>(interruptRunState)) == 0;
            }
            if ((nBits & interruptStackExtension) != 0)
                nBits = OnStackExtension(nBits);
            if ((nBits & interruptFarJump) != 0)
                nBits = OnFarJump(nBits);
            if ((nBits & interruptRunState) != 0)
            {
                ClearInterrupt(interruptRunState);
                nBits &= ~static_cast<uint32_t>(interruptRunState);
            }
            if ((nBits & interruptHostBreak) != 0)
            {
                const uint64_t nBreakIP = m_ip;
                nBits = OnHostBreak(nBits);
                // A break that was cleared while ip still names the same 0xFD
                // would be executed again for ever: it ends as an invalid
                // instruction instead.
                if ((nBits & interruptHostBreak) == 0 && m_ip == nBreakIP && m_pCodeImage != nullptr &&
                    GetIPLow() < m_nCodeLength && m_pCodeImage[GetIPLow()] == 0xFD)
                    nBits |= interruptInvalidInstruction;
            }
            if (m_nRunState != runRunning)
                return nBits;
        }
        if (nBits != 0)
            return nBits;
        bAfterSystemCall = bSystemCallOnly;
    }
}

const wchar_t *ContextShell::RunHandled()
{
    do
    {
        const uint32_t nBits = Run();
        const wchar_t *pwszText = GetInterruptMessage(nBits);
        // A host break nobody handled has no message of its own; run again it
        // would stop at the same place for ever.
        if (pwszText == nullptr && (nBits & interruptHostBreak) != 0)
            pwszText = GetBitMessage(interruptInvalidInstruction);
        if (pwszText != nullptr)
        {
            const wchar_t *pwszUndelivered = RaiseException(pwszText);
            if (pwszUndelivered != nullptr)
                return pwszUndelivered;
        }
        else
        {
            if ((nBits & g_maskActions) != 0)
                break;
            if (m_nRunState == runSuspendRequested && WaitWhileSuspended() == 2)
                break;
        }
    } while (m_nRunState == runRunning);
    return nullptr;
}

const wchar_t *ContextShell::RaiseException(const wchar_t *pwszText)
{
    const uint64_t xp = m_registers[registerXP];
    const uint8_t *pRecord =
        static_cast<const uint8_t *>(MapAddress(static_cast<uint32_t>(xp), static_cast<uint32_t>(xp >> 32), 16));
    if (pRecord == nullptr || m_pVM == nullptr)
        return pwszText;
    uint64_t nHandler;
    memcpy(&nHandler, pRecord, 8);
    const size_t nUnits = wcslen(pwszText) + 1;
    NXSKovara2::BufferObject *pText = new NXSKovara2::BufferObject;
    if (pText == nullptr || pText->Allocate(static_cast<uint32_t>(nUnits * 2), 0) != 0)
    {
        delete pText;
        return pwszText;
    }
    memcpy(pText->GetData(), pwszText, nUnits * 2);
    LockGlobal();
    const NXSKovara2::Address address = m_pVM->AddObject(pText, 1);
    UnlockGlobal();
    if (address.nHandle == 0)
    {
        delete pText;
        return pwszText;
    }
    m_registers[144] = 0xFFFFFFFF80000000ull;
    m_registers[145] = static_cast<uint64_t>(address.nHandle) << 32 | address.nOffset;
    m_registers[146] = 0;
    m_registers[147] = 0;
    const uint32_t nOldHigh = GetIPHigh();
    m_ip = nHandler;
    if (GetIPHigh() != nOldHigh)
        RaiseInterrupt(interruptFarJump);
    return nullptr;
}

void ContextShell::EnterRunning()
{
    Platform::LockEngine();
    m_nRunState = runRunning;
    Platform::UnlockEngine();
}

void ContextShell::FinishRunning()
{
    Platform::LockEngine();
    m_nRunState = runFinished;
    Platform::UnlockEngine();
}

int ContextShell::WaitWhileSuspended()
{
    while (m_nRunState == runSuspendRequested)
        Platform::Sleep(10);
    return 0;
}

int ContextShell::CountWaitFrame()
{
    if (m_nWaitFrames < 0)
        return waitContinue;
    if (m_nWaitFrames > 0)
    {
        --m_nWaitFrames;
        return m_nWaitFrames > 0 ? waitContinue : 0;
    }
    return 0;
}

const wchar_t *ContextShell::CallFunction(uint32_t nLow, uint32_t nHigh, const uint64_t *pArguments, int nCount)
{
    // The return sentinel at the new top and the arguments above it, in one
    // reservation: a failed one leaves sp as it was.  More slots than any
    // stack holds fail as the reservation would.
    const int nArguments = nCount > 0 ? nCount : 0;
    if (nArguments > INT_MAX - 1)
        return g_wszStackOverflow;
    uint64_t *pTop = nullptr;
    const wchar_t *pwszText = AllocateStack(&pTop, nArguments + 1);
    if (pwszText != nullptr)
        return pwszText;
    const uint64_t nSentinel = ReturnSentinel;
    memcpy(pTop, &nSentinel, 8);
    if (nArguments > 0)
        memcpy(pTop + 1, pArguments, static_cast<size_t>(nArguments) * 8);
    SetIP(nLow, nHigh);
    pwszText = RunHandled();
    if (pwszText != nullptr)
    {
        if (m_pVM != nullptr)
            m_pVM->ReportUnhandledException(this, pwszText);
        return pwszText;
    }
    if (m_nRunState == runFinished)
        ReleaseStack(nCount);
    return nullptr;
}

int ContextShell::LookupVirtual(NXSKovara2::StandardVM *pVM, uint32_t nLow, uint32_t nHigh, uint32_t nIndex,
                                uint64_t *pnMethod)
{
    const uint8_t *pObject =
        pVM != nullptr ? static_cast<const uint8_t *>(pVM->TranslateAddress(nLow, nHigh, 8)) : nullptr;
    if (pObject == nullptr)
    {
        KSystem::Trace("invalid object %08X:%08X to call virtual #%d\n", nHigh, nLow, static_cast<int>(nIndex));
        return 1;
    }
    uint64_t nTable;
    memcpy(&nTable, pObject, 8);
    const uint64_t nEntry = (nTable & 0xFFFFFFFFull) + 8ull * nIndex;
    const uint8_t *pEntry = nEntry <= 0xFFFFFFFFull
                                ? static_cast<const uint8_t *>(pVM->TranslateAddress(
                                      static_cast<uint32_t>(nEntry), static_cast<uint32_t>(nTable >> 32), 8))
                                : nullptr;
    if (pEntry == nullptr)
    {
        KSystem::Trace("invalid index %08X:%08X to call virtual #%d\n", nHigh, nLow, static_cast<int>(nIndex));
        return 1;
    }
    memcpy(pnMethod, pEntry, 8);
    return 0;
}

const wchar_t *ContextShell::CallVirtual(uint32_t nLow, uint32_t nHigh, uint32_t nIndex, const uint64_t *pArguments,
                                         int nCount)
{
    uint64_t nMethod = 0;
    if (LookupVirtual(m_pVM, nLow, nHigh, nIndex, &nMethod) != 0)
        return nullptr;
    return CallFunction(static_cast<uint32_t>(nMethod), static_cast<uint32_t>(nMethod >> 32), pArguments, nCount);
}

const wchar_t *ContextShell::PushArguments(const uint64_t *pValues, int nCount)
{
    if (nCount < 1)
        return nullptr;
    uint64_t *pTop = nullptr;
    const wchar_t *pwszText = AllocateStack(&pTop, nCount);
    if (pwszText != nullptr)
        return pwszText;
    memcpy(pTop, pValues, static_cast<size_t>(nCount) * 8);
    return nullptr;
}

const wchar_t *ContextShell::PushData(int *pnSlots, const void *pBytes, int nLength)
{
    const int nSlots = nLength > 0 ? static_cast<int>((static_cast<uint32_t>(nLength) + 7) / 8) : 0;
    if (pnSlots != nullptr)
        *pnSlots = 0;
    if (nSlots == 0)
        return nullptr;
    uint64_t *pTop = nullptr;
    const wchar_t *pwszText = AllocateStack(&pTop, nSlots);
    if (pwszText != nullptr)
        return pwszText;
    memset(pTop, 0, static_cast<size_t>(nSlots) * 8);
    memcpy(pTop, pBytes, static_cast<size_t>(nLength));
    if (pnSlots != nullptr)
        *pnSlots = nSlots;
    return nullptr;
}

const wchar_t *ContextShell::PushString(int *pnSlots, const wchar_t *pwszText, int nLength)
{
    if (pwszText == nullptr)
        nLength = 0;
    else if (nLength < 0)
        nLength = static_cast<int>(wcslen(pwszText));
    if (pnSlots != nullptr)
        *pnSlots = 0;
    // The units and the terminator, padded to whole slots.
    const uint64_t nBytes = (static_cast<uint64_t>(nLength) + 1) * 2;
    const int nSlots = static_cast<int>((nBytes + 7) / 8);
    uint64_t *pTop = nullptr;
    const wchar_t *pwszError = AllocateStack(&pTop, nSlots);
    if (pwszError != nullptr)
        return pwszError;
    memset(pTop, 0, static_cast<size_t>(nSlots) * 8);
    if (nLength > 0)
        memcpy(pTop, pwszText, static_cast<size_t>(nLength) * 2);
    if (pnSlots != nullptr)
        *pnSlots = nSlots;
    return nullptr;
}

const wchar_t *ContextShell::AllocateStack(uint64_t **ppTop, int nCount)
{
    if (ppTop != nullptr)
        *ppTop = nullptr;
    if (nCount < 1)
        return nullptr;
    const uint64_t nOldSP = m_registers[registerSP];
    const uint64_t nBytes = 8ull * static_cast<uint32_t>(nCount);
    const uint32_t nLow = static_cast<uint32_t>(nOldSP);
    const uint32_t nHigh = static_cast<uint32_t>(nOldSP >> 32);
    void *pTop = nullptr;
    if (nBytes <= nLow)
    {
        m_registers[registerSP] = (nOldSP & 0xFFFFFFFF00000000ull) | (nLow - static_cast<uint32_t>(nBytes));
        pTop = MapStack(nLow - static_cast<uint32_t>(nBytes), nHigh, static_cast<uint32_t>(nBytes));
        if (pTop == nullptr && (OnStackExtension(interruptStackExtension) & interruptStackOverflow) == 0)
            pTop = MapAddress(nLow - static_cast<uint32_t>(nBytes), nHigh, static_cast<uint32_t>(nBytes));
    }
    if (pTop == nullptr)
    {
        // A failed call leaves sp where it was, or every later push would
        // start below slots that were never written.
        m_registers[registerSP] = nOldSP;
        return g_wszStackOverflow;
    }
    if (ppTop != nullptr)
        *ppTop = static_cast<uint64_t *>(pTop);
    return nullptr;
}

void ContextShell::ReleaseStack(int nCount)
{
    if (nCount < 1)
        return;
    const uint64_t sp = m_registers[registerSP];
    m_registers[registerSP] = (sp & 0xFFFFFFFF00000000ull) |
                              static_cast<uint32_t>(static_cast<uint32_t>(sp) + 8u * static_cast<uint32_t>(nCount));
}

uint32_t ContextShell::OnGlobalLock(uint32_t nBits)
{
    Platform::SignalLeave();
    if (m_pVM != nullptr)
    {
        m_pVM->WaitContext(this, Platform::GetUnlockedSignal(), ~0ull);
    }
    else
    {
        while (m_nRunState == runRunning)
        {
            KSystem::KSynchronismInterface *pSignal = Platform::GetUnlockedSignal();
            if (pSignal == nullptr)
                Platform::Sleep(10);
            else if (Platform::WaitOn(pSignal, 10) == 0)
                break;
        }
    }
    return (nBits | m_nInterrupt) & ~static_cast<uint32_t>(interruptGlobalLock);
}

uint32_t ContextShell::OnSystemCall(uint32_t nBits)
{
    ClearInterrupt(interruptSysCall);
    nBits &= ~static_cast<uint32_t>(interruptSysCall);
    const wchar_t *pwszText = g_wszNoVM;
    if (m_pVM != nullptr)
    {
        // The argument block is the stack top; an sp outside its stack
        // record gives no block a native could read.
        const uint32_t nOffset = static_cast<uint32_t>(m_registers[registerSP]) - m_recordStack.nBase;
        if (m_recordStack.pData == nullptr || static_cast<int32_t>(nOffset) < 0 || nOffset > m_recordStack.nLength)
            return nBits | interruptMemoryRead;
        // The depth tells a run the native starts on this context that the
        // records were prepared (and stays right if the native throws).
        struct DepthGuard
        {
            uint32_t &nDepth;
            explicit DepthGuard(uint32_t &n) : nDepth(n) { ++nDepth; }
            ~DepthGuard() { --nDepth; }
            DepthGuard(const DepthGuard &) = delete;
            DepthGuard &operator=(const DepthGuard &) = delete;
        } depth(m_nSystemCallDepth);
        bool bThrown = false;
        try
        {
            pwszText = m_pVM->SystemCall(this, m_nSysCall, m_recordStack.pData + nOffset);
        }
        catch (...)
        {
            bThrown = true;
        }
        // Nothing thrown leaves the run: the native stops it past its call
        // as one run in place by compiled code does, with the fault the
        // core gives for an exception of its own, which the frame record at
        // xp or the caller's unwind then takes like any fault.
        if (bThrown)
        {
            KSystem::Trace("exception in ContextShell::OnSystemCall\n");
            return nBits | interruptInvalidInstruction;
        }
    }
    if (pwszText == nullptr)
        return nBits | m_nInterrupt;
    SetExceptionMessage(pwszText);
    return nBits | interruptException;
}

uint32_t ContextShell::OnStackExtension(uint32_t nBits)
{
    // A plain shell has no stack of its own to grow.
    ClearInterrupt(interruptStackExtension);
    RaiseInterrupt(interruptStackOverflow);
    return (nBits & ~static_cast<uint32_t>(interruptStackExtension)) | interruptStackOverflow;
}

uint32_t ContextShell::OnFarJump(uint32_t nBits)
{
    if (m_ip == ReturnSentinel)
    {
        FinishRunning();
    }
    else
    {
        bool bObject = false;
        if (m_pVM != nullptr)
        {
            m_pVM->LockVM();
            bObject = m_pVM->LookupObject(GetIPHigh()) != nullptr;
            m_pVM->UnlockVM();
        }
        if (!bObject)
        {
            SetExceptionMessage(g_wszBadIP);
            return (nBits | interruptException) & ~static_cast<uint32_t>(interruptFarJump);
        }
    }
    ClearInterrupt(interruptFarJump);
    return nBits & ~static_cast<uint32_t>(interruptFarJump);
}

uint32_t ContextShell::OnHostBreak(uint32_t nBits)
{
    if (m_pVM != nullptr)
        return m_pVM->ClearContextBreak(this, nBits);
    ClearInterrupt(interruptHostBreak);
    return nBits & ~static_cast<uint32_t>(interruptHostBreak);
}

const wchar_t *ContextShell::GetInterruptMessage(uint32_t nBits)
{
    if ((nBits & 0x0FFFFFF0u) != 0)
    {
        static const uint32_t s_faults[] = {interruptMemoryRead, interruptMemoryWrite, interruptStackOverflow,
                                            interruptInvalidInstruction, interruptZeroDivision};
        for (uint32_t nBit : s_faults)
            if ((nBits & nBit) != 0)
                return GetBitMessage(nBit);
        if ((nBits & interruptException) != 0)
            return m_pwszExceptionMessage;
        return nullptr;
    }
    static const uint32_t s_requests[] = {interruptStackExtension, interruptFarJump, interruptObjectMode,
                                          interruptSysCall};
    for (uint32_t nBit : s_requests)
        if ((nBits & nBit) != 0)
            return GetBitMessage(nBit);
    return nullptr;
}

} // namespace NXSKovara2Processor
