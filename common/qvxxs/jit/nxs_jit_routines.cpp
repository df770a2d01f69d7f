#include "common/qvxxs/jit/nxs_jit_routines.h"

#include "common/qvxxs/nxs_arithmetic.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <cstring>

namespace NXSKovara2JIT {

using namespace NXSKovara2Processor;
using namespace NXSKovara2Processor::Arithmetic;

namespace {

template <U64 (*F)(U64, U64)> void NXS_JIT_ROUTINE Binary(U64 *pA, const U64 *pB) noexcept
{
    *pA = F(*pA, *pB);
}

template <U64 (*F)(U64)> void NXS_JIT_ROUTINE Unary(U64 *pA, const U64 *pB) noexcept
{
    *pA = F(*pB);
}

template <U64 (*F)(U64, uint32_t)> void NXS_JIT_ROUTINE Immediate(U64 *pA, const U64 *pB, uint32_t n) noexcept
{
    *pA = F(*pB, n);
}

template <int Form> void NXS_JIT_ROUTINE Division(U64 *pA, const U64 *pB) noexcept
{
    // The divisor check precedes the call; a zero still leaves a.
    if ((Form >= 2 ? static_cast<uint32_t>(*pB) : *pB) != 0)
        *pA = Arithmetic::Divide(Form, *pA, *pB);
}

void NXS_JIT_ROUTINE MaskMove(U64 *pA, const U64 *pB, const U64 *pM) noexcept
{
    *pA = (*pA & ~*pM) | (*pB & *pM);
}

U64 Identity(U64 v)
{
    return v;
}
U64 Negate(U64 v)
{
    return 0 - v;
}
U64 Complement(U64 v)
{
    return ~v;
}
U64 FNegate(U64 v)
{
    return v ^ 0x8000000000000000ull;
}
U64 AddImmediate(U64 v, uint32_t n)
{
    return v + static_cast<U64>(static_cast<S64>(static_cast<int32_t>(n)));
}
U64 MulImmediate(U64 v, uint32_t n)
{
    return v * static_cast<U64>(static_cast<S64>(static_cast<int32_t>(n)));
}

ArithmeticRoutines MakeRoutines()
{
    return {{
        reinterpret_cast<const void *>(&Unary<Identity>),
        reinterpret_cast<const void *>(&MaskMove),
        reinterpret_cast<const void *>(&Unary<ConvertF2I>),
        reinterpret_cast<const void *>(&Unary<ConvertI2F>),
        reinterpret_cast<const void *>(&Immediate<ShiftRightLogicalImm>),
        reinterpret_cast<const void *>(&Immediate<ShiftRightArithImm>),
        reinterpret_cast<const void *>(&Immediate<ShiftLeftImm>),
        reinterpret_cast<const void *>(&Immediate<AddImmediate>),
        reinterpret_cast<const void *>(&Immediate<MulImmediate>),
        reinterpret_cast<const void *>(&Unary<Negate>),
        reinterpret_cast<const void *>(&Unary<Complement>),
        reinterpret_cast<const void *>(&Unary<FNegate>),
        reinterpret_cast<const void *>(&Binary<Add>),
        reinterpret_cast<const void *>(&Binary<Sub>),
        reinterpret_cast<const void *>(&Binary<Mul>),
        reinterpret_cast<const void *>(&Division<0>),
        reinterpret_cast<const void *>(&Division<1>),
        reinterpret_cast<const void *>(&Binary<And>),
        reinterpret_cast<const void *>(&Binary<Or>),
        reinterpret_cast<const void *>(&Binary<Xor>),
        reinterpret_cast<const void *>(&Binary<Srl>),
        reinterpret_cast<const void *>(&Binary<Sra>),
        reinterpret_cast<const void *>(&Binary<Sll>),
        reinterpret_cast<const void *>(&Binary<SxD>),
        reinterpret_cast<const void *>(&Binary<SxW>),
        reinterpret_cast<const void *>(&Binary<SxB>),
        reinterpret_cast<const void *>(&Binary<FAdd>),
        reinterpret_cast<const void *>(&Binary<FSub>),
        reinterpret_cast<const void *>(&Binary<FMul>),
        reinterpret_cast<const void *>(&Binary<FDiv>),
        reinterpret_cast<const void *>(&Binary<MulDQ>),
        reinterpret_cast<const void *>(&Binary<IMulDQ>),
        reinterpret_cast<const void *>(&Division<2>),
        reinterpret_cast<const void *>(&Division<3>),
        reinterpret_cast<const void *>(&Division<4>),
        reinterpret_cast<const void *>(&Division<5>),
        reinterpret_cast<const void *>(&Binary<CmpNe>),
        reinterpret_cast<const void *>(&Binary<CmpEq>),
        reinterpret_cast<const void *>(&Binary<CmpLt>),
        reinterpret_cast<const void *>(&Binary<CmpLe>),
        reinterpret_cast<const void *>(&Binary<CmpGt>),
        reinterpret_cast<const void *>(&Binary<CmpGe>),
        reinterpret_cast<const void *>(&Binary<CmpC>),
        reinterpret_cast<const void *>(&Binary<CmpCz>),
        reinterpret_cast<const void *>(&Binary<FCmpNe>),
        reinterpret_cast<const void *>(&Binary<FCmpEq>),
        reinterpret_cast<const void *>(&Binary<FCmpLt>),
        reinterpret_cast<const void *>(&Binary<FCmpLe>),
        reinterpret_cast<const void *>(&Binary<FCmpGt>),
        reinterpret_cast<const void *>(&Binary<FCmpGe>),
    }};
}

uint32_t RegisterIndex(Context *pContext, const U64 *p)
{
    return static_cast<uint32_t>(p - pContext->m_registers);
}

void Group(uint32_t nGroup, Context *pContext, U64 *pA, const U64 *pB, uint32_t nWord) noexcept
{
    if (ExecuteGroupOperation(pContext, nGroup, nWord & 0xFF, RegisterIndex(pContext, pA), RegisterIndex(pContext, pB),
                              (nWord >> 8) & 0xFF) != 0)
        pContext->RaiseInterrupt(interruptInvalidInstruction);
}

void PutRegister(Context *pContext, uint32_t r, U64 v)
{
    if (!Context::IsConstantRegister(r))
        pContext->m_registers[r & 0xFF] = v;
}

// One half of a memory access; false when it faulted (bits raised).
bool AccessHalf(Context *pContext, const MemoryAccess &access, uint32_t nRegister, int32_t nExtra)
{
    const uint32_t T = access.nType & 7;
    if (access.nForm == MemoryAccess::formFrame)
    {
        uint32_t nOffset = static_cast<uint32_t>(pContext->m_registers[registerBP]) +
                           static_cast<uint32_t>(access.nDisp) + static_cast<uint32_t>(nExtra);
        if (access.nIndex != 0xFF)
            nOffset += static_cast<uint32_t>(pContext->m_registers[access.nIndex]) << access.nScale;
        const NXSKovara2::BlockRecord &stack = pContext->m_recordStack;
        if (!Context::InRecord(stack, nOffset, GetDataTypeSize(T)))
        {
            pContext->RaiseInterrupt(access.bStore ? interruptMemoryWrite : interruptMemoryRead);
            return false;
        }
        uint8_t *p = stack.pData + (nOffset - stack.nBase);
        if (access.bStore)
            WriteTyped(T, p, pContext->m_registers[nRegister]);
        else
            PutRegister(pContext, nRegister, ReadTyped(T, p));
        return true;
    }
    U64 nAddress = pContext->m_registers[access.nBase & 15];
    if (access.nIndex != 0xFF)
        nAddress += pContext->m_registers[access.nIndex] << access.nScale;
    nAddress += static_cast<U64>(static_cast<S64>(access.nDisp) + nExtra);
    const uint32_t nLow = static_cast<uint32_t>(nAddress), nHigh = static_cast<uint32_t>(nAddress >> 32);
    if (access.bStore)
    {
        pContext->m_store[T](pContext, nLow, nHigh, pContext->m_registers[nRegister]);
    }
    else
    {
        PutRegister(pContext, nRegister, pContext->m_load[T](pContext, nLow, nHigh));
    }
    // Compiled code runs only while no bit is raised, so the bit is this
    // access's own.
    return (pContext->m_nInterrupt & (access.bStore ? interruptMemoryWrite : interruptMemoryRead)) == 0;
}

} // namespace

const ArithmeticRoutines tableArithmeticRoutines = MakeRoutines();

void NXS_JIT_ROUTINE RoutineGroupDouble(Context *pContext, U64 *pA, const U64 *pB, uint32_t nWord) noexcept
{
    Group(opDoubleGroup, pContext, pA, pB, nWord);
}

void NXS_JIT_ROUTINE RoutineGroupPacked(Context *pContext, U64 *pA, const U64 *pB, uint32_t nWord) noexcept
{
    Group(opPackedGroup, pContext, pA, pB, nWord);
}

void NXS_JIT_ROUTINE RoutineGroupPackedImmediate(Context *pContext, U64 *pA, const U64 *pB, uint32_t nWord) noexcept
{
    Group(opPackedImmediateGroup, pContext, pA, pB, nWord);
}

void NXS_JIT_ROUTINE RoutineGroupVector(Context *pContext, U64 *pA, const U64 *pB, uint32_t nWord) noexcept
{
    Group(opVectorGroup, pContext, pA, pB, nWord);
}

void NXS_JIT_ROUTINE RoutineGroupSelect(Context *pContext, U64 *pA, const U64 *pB, uint32_t nWord) noexcept
{
    Group(opSelectGroup, pContext, pA, pB, nWord);
}

void NXS_JIT_ROUTINE RoutineMemoryAccess(Context *pContext, U64 *, const U64 *, uint32_t nWord) noexcept
{
    MemoryAccess access;
    memcpy(&access, reinterpret_cast<const void *>(static_cast<uintptr_t>(nWord)), sizeof(access));
    const bool bFrame = access.nForm == MemoryAccess::formFrame;
    const uint32_t nSize = GetDataTypeSize(access.nType & 7);
    // The interpreter stops at the first fault: a frame access before the
    // faulting instruction, any other after it.
    if (!AccessHalf(pContext, access, access.nRegister, 0))
    {
        pContext->SetIPLow(bFrame ? access.nIP : access.nNextIP);
        return;
    }
    if (!access.bPair)
    {
        pContext->SetIPLow(access.nNextIP);
        return;
    }
    const uint32_t nSecond = (access.nRegister + 1) & 0xFF;
    if ((access.nType & 7) == dataUInt32 && !access.bStore)
    {
        // A zero-extended word with the register above cleared.
        PutRegister(pContext, nSecond, 0);
    }
    else if (!AccessHalf(pContext, access, nSecond, static_cast<int32_t>(nSize)))
    {
        pContext->SetIPLow(bFrame ? access.nNextIP : access.nPairNextIP);
        return;
    }
    pContext->SetIPLow(access.nPairNextIP);
}

void NXS_JIT_ROUTINE RoutineStackAdjustBits(Context *pContext, U64 *, const U64 *, uint32_t) noexcept
{
    const uint32_t nOffset = static_cast<uint32_t>(pContext->m_registers[registerSP]) - pContext->m_recordStack.nBase;
    uint32_t nBits = 0;
    if (nOffset > pContext->m_recordStack.nLength)
        nBits |= interruptStackExtension;
    if ((nOffset & 7) != 0)
        nBits |= interruptStackAlignment;
    if (nBits != 0)
        pContext->RaiseInterrupt(nBits);
}

void NXS_JIT_ROUTINE RoutineAdjustStack(Context *pContext, U64 *, const U64 *, uint32_t nWord) noexcept
{
    U64 &sp = pContext->m_registers[registerSP];
    sp = (sp & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(static_cast<uint32_t>(sp) + nWord);
}

void NXS_JIT_ROUTINE RoutineRefillTranslation(Context *pContext, uint32_t nSegment, uint32_t nEntry,
                                              uint32_t nLow) noexcept
{
    NXSKovara2::BlockRecord &read = pContext->m_cacheRead[nSegment & 3];
    if (read.nHandle != nSegment)
    {
        try
        {
            pContext->m_pfnTranslateRead(pContext, &read, nLow, nSegment);
        }
        catch (...)
        {
            // No translation: the access fails its check.
            read.nHandle = nSegment;
            read.nLength = 0;
        }
    }
    pContext->m_cacheWrite[nEntry & 3] = read;
}

} // namespace NXSKovara2JIT

namespace NXSKovara2 {

// Defined beside its one caller, which compiled code reaches before every
// call it makes in place: the compiler folds it in there.
inline NXSKovara2Processor::NativeFunction StandardVM::FindDirectSystemCall(NXSKovara2Processor::Context *pContext,
                                                                            uint32_t nIndex, uint32_t *pnKind)
{
    const NXSKovara2Processor::Context::SystemCallEntry &entry =
        pContext->m_systemCalls[nIndex % NXSKovara2Processor::Context::SystemCallEntries];
    if (entry.pVM != this || entry.nIndex != nIndex || entry.nDirect == 0 || entry.nNative <= ResolvedNone ||
        entry.nChanges != __atomic_load_n(&NXSKovara2Processor::countPreparedStateChanges, __ATOMIC_SEQ_CST))
        return nullptr;
    *pnKind = entry.nDirect;
    return reinterpret_cast<NXSKovara2Processor::NativeFunction>(entry.nNative);
}

} // namespace NXSKovara2

namespace NXSKovara2JIT {

uint32_t NXS_JIT_ROUTINE RoutineSystemCall(Context *pContext, uint32_t nNumber, uint32_t nNext) noexcept
{
    pContext->SetIPLow(nNext);
    NXSKovara2::StandardVM *pVM = pContext->m_pVM;
    // The argument block is the stack top, inside the stack record (else
    // the run loop reports the fault).
    const NXSKovara2::BlockRecord &stack = pContext->m_recordStack;
    const uint32_t nOffset = static_cast<uint32_t>(pContext->m_registers[registerSP]) - stack.nBase;
    NativeFunction pfnNative = nullptr;
    uint32_t nKind = 0;
    if (pVM != nullptr && stack.pData != nullptr && static_cast<int32_t>(nOffset) >= 0 && nOffset <= stack.nLength &&
        (pContext->m_nInterrupt | __atomic_load_n(&maskGlobalInterrupt, __ATOMIC_SEQ_CST)) == 0)
        pfnNative = pVM->FindDirectSystemCall(pContext, nNumber, &nKind);
    if (pfnNative == nullptr)
    {
        pContext->m_nSysCall = nNumber;
        pContext->RaiseInterrupt(interruptSysCall);
        return 1;
    }
    const uint32_t nChanges = __atomic_load_n(&countPreparedStateChanges, __ATOMIC_SEQ_CST);
    // A native that takes locks runs out of the running count, as in the
    // run loop's call: a holder of one of them may be waiting in the global
    // lock for the running contexts.
    const bool bCounted = (nKind & NXSKovara2::StandardVM::directLockFree) != 0;
    // Data objects removed before the call are no concern of the caches
    // kept across it: the caller was counted as running until now, so each
    // such removal stopped it or was seen by an earlier call.
    const uint32_t nRemovals = __atomic_load_n(&countDataRemovals, __ATOMIC_SEQ_CST);
    const uint32_t nOwnRemovals = pContext->m_nOwnRemovals;
    if (!bCounted)
        __atomic_sub_fetch(&countRuningContext, 1, __ATOMIC_SEQ_CST);
    const wchar_t *pwszText = nullptr;
    bool bFault = false;
    try
    {
        pwszText = pfnNative(pContext, stack.pData + nOffset);
    }
    catch (...)
    {
        // Nothing unwinds through compiled code: the run stops as the core
        // stops on a fault of its own.
        bFault = true;
    }
    if (!bCounted)
        __atomic_add_fetch(&countRuningContext, 1, __ATOMIC_SEQ_CST);
    if (bFault)
    {
        pContext->RaiseInterrupt(interruptInvalidInstruction);
        return 1;
    }
    if (pwszText != nullptr)
    {
        pContext->SetExceptionMessage(pwszText);
        return 1;
    }
    // A change counted meanwhile (another thread held the global lock,
    // moved a buffer or changed the code tables), or a caller stopped
    // during the call: the run loop prepares the run again or ends it.
    if (__atomic_load_n(&countPreparedStateChanges, __ATOMIC_SEQ_CST) != nChanges ||
        pContext->m_nRunState != runRunning)
    {
        pContext->RaiseInterrupt(interruptRunState);
        return 1;
    }
    if ((pContext->m_nInterrupt | __atomic_load_n(&maskGlobalInterrupt, __ATOMIC_SEQ_CST)) != 0)
        return 1;
    // A native that keeps caches cleared its own removals from them; one
    // by another thread meanwhile (its caller not counted as running, or
    // the removal before its stop) may have left a record of a freed block.
    if ((nKind & NXSKovara2::StandardVM::directKeepsCaches) == 0 ||
        __atomic_load_n(&countDataRemovals, __ATOMIC_SEQ_CST) - nRemovals != pContext->m_nOwnRemovals - nOwnRemovals)
        pContext->FlushAddressCache();
    return 0;
}

} // namespace NXSKovara2JIT
