/*
 * Translates instructions of a 256-register virtual machine into generated code that mostly calls
 * runtime routines, handing them register numbers rather than values. Each instruction method
 * picks a routine and passes it to a shared form, which flushes the register cache, emits the call
 * and reports the destination as written. Methods that can leave the compiled path return a Fixup,
 * the guard's jump, which is aimed at a cold stub or left for the caller to patch. The stubs raise
 * an interrupt or call a routine and then exit. The code buffers must be set before anything is
 * emitted.
 */
#include "common/qvxxs/jit/nxs_jit_assembler.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstring>

namespace NXSKovara2JIT {

using namespace NXSKovara2Processor;

// The routine tables of the groups are viewed as arrays of untyped pointers because the group
// methods here test their entries for null and do not call through them. The calls themselves go
// to one dispatching routine per group.
Kovara2Assembler::Kovara2Assembler()
    : m_bNoBounds(false), m_pCurrent(nullptr), m_pHome(nullptr), m_pSecond(nullptr),
      m_pArithmetic(&tableArithmeticRoutines),
      m_pDoubleRoutines(reinterpret_cast<const void *const *>(tableGroupDouble.pfn)),
      m_pPackedRoutines(reinterpret_cast<const void *const *>(tableGroupPacked.pfn)),
      m_pPackedImmediateRoutines(reinterpret_cast<const void *const *>(tableGroupPackedImmediate.pfn)),
      m_pVectorRoutines(reinterpret_cast<const void *const *>(tableGroupVector.pfn)),
      m_pSelectRoutines(reinterpret_cast<const void *const *>(tableGroupSelect.pfn)), m_nBound{-1, -1},
      m_nInstructionIP(0)
{
    // A binding byte of 0xFF means that the register has no slot. It matches the -1 in m_nBound,
    // the same relation seen from the slot's side.
    memset(m_binding, 0xFF, sizeof(m_binding));
}

Kovara2Assembler::~Kovara2Assembler() {}

// Emission starts in the home buffer. The assembler keeps plain pointers and its destructor
// releases nothing, so the buffers must outlive their use here.
void Kovara2Assembler::SetBuffers(CodeBuffer *pHome, CodeBuffer *pSecond)
{
    m_pCurrent = m_pHome = pHome;
    m_pSecond = pSecond;
}

// ---- Cold stubs ---------------------------------------------------------------

uint8_t *Kovara2Assembler::EmitMemoryStub(const MemoryAccess &access)
{
    // The record lives in the constant area of the block that holds the
    // stub, so it lasts as long as the code.
    uint8_t *pRecord = m_pCurrent->Reserve(sizeof(MemoryAccess), 16);
    // Taken after the record is reserved and before any code is emitted, so that it is the stub's
    // entry point. Both addresses are tested before the copy, and a null from either gives a null
    // stub.
    uint8_t *pStub = m_pCurrent->GetCurrentAddress();
    if (pRecord == nullptr || pStub == nullptr)
        return nullptr;
    memcpy(pRecord, &access, sizeof(access));
    // The stub is entered by a jump from elsewhere, so what the register cache knew at the place
    // of emission does not hold here.
    ResetRegisters();
    // The routine receives the record by its address as a 32-bit word. The block that holds the
    // record must therefore lie in the low 4 GB of the address space.
    CallRoutineContext(reinterpret_cast<const void *>(&RoutineMemoryAccess), 0, 0,
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pRecord)));
    EmitExit(-1);
    return pStub;
}

// The entry address is read before the first instruction is emitted; read later, it would skip the
// interrupt. Execution then leaves at nIP.
uint8_t *Kovara2Assembler::EmitInterruptStub(uint32_t nBits, int32_t nIP)
{
    uint8_t *pStub = m_pCurrent->GetCurrentAddress();
    RaiseInterrupt(nBits);
    EmitExit(nIP);
    return pStub;
}

uint8_t *Kovara2Assembler::EmitStackAdjustStub(int32_t nIP)
{
    uint8_t *pStub = m_pCurrent->GetCurrentAddress();
    ResetRegisters();
    CallRoutineContext(reinterpret_cast<const void *>(&RoutineStackAdjustBits), 0, 0, 0);
    EmitExit(nIP);
    return pStub;
}

// ---- Helpers ------------------------------------------------------------------

void Kovara2Assembler::BinaryForm(int nRoutine, int d, int s, bool bPair, bool bSameSource)
{
    // The routines work from register numbers, so changed values held in the cache must be in the
    // register file before the call.
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        // Register numbers wrap at 256: a pair with d = 255 works on 255 and then 0. The halves
        // run in order, so with d = 4 and s = 3 the second half reads register 4 as the first half
        // left it. With bSameSource both halves read s itself.
        const int dk = (d + k) & 0xFF, sk = bSameSource ? s : (s + k) & 0xFF;
        // A constant destination gets no call at all, and the other half of a pair is still
        // carried out.
        if (IsConstant(dk))
            continue;
        CallRoutine(ArithmeticRoutine(nRoutine), dk, sk);
        // Must follow each call, since what is remembered about the destination is out of date
        // once the routine has stored its result.
        RegisterWritten(dk);
    }
}

// As BinaryForm, but both halves get the same immediate while source and destination advance
// together: d = 2, s = 6 as a pair works from 6 into 2 and from 7 into 3.
void Kovara2Assembler::ImmediateForm(int nRoutine, int d, int s, uint32_t nImmediate, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        const int dk = (d + k) & 0xFF;
        if (IsConstant(dk))
            continue;
        CallRoutineImm(ArithmeticRoutine(nRoutine), dk, (s + k) & 0xFF, nImmediate);
        RegisterWritten(dk);
    }
}

// Common path of the group instructions. An undefined operation becomes an invalid-instruction
// exit instead of a call. The result is null in both cases, as no guard jump is made; the return
// type lets the group methods pass it straight on.
Fixup Kovara2Assembler::GroupForm(const void *pfnRoutine, bool bDefined, int d, int s, uint32_t nWord)
{
    FlushRegisters();
    if (!bDefined)
    {
        EmitInvalidInstruction();
        return nullptr;
    }
    CallRoutineContext(pfnRoutine, d, s, nWord);
    RegisterWritten(d);
    // The neighbour is marked as well because a group routine may write a register pair. Marking
    // it when it was not written costs no correctness, as the flush above has already saved its
    // value.
    RegisterWritten((d + 1) & 0xFF);
    return nullptr;
}

void Kovara2Assembler::EmitInvalidInstruction()
{
    FlushRegisters();
    RaiseInterrupt(interruptInvalidInstruction);
    // Leaves at the instruction being translated, so m_nInstructionIP must be up to date before
    // any form that can end up here.
    EmitExit(static_cast<int32_t>(m_nInstructionIP));
}

Fixup Kovara2Assembler::DivisionForm(int nRoutine, bool b32, uint8_t *pColdTarget, int d, int s)
{
    FlushRegisters();
    // The divisor is tested before the call and also when the destination is constant: the
    // quotient is then dropped, but a bad divisor still takes the cold path.
    const Fixup fixup = b32 ? CheckDivisor32(s, pColdTarget) : CheckDivisor(s, pColdTarget);
    if (!IsConstant(d))
    {
        CallRoutine(ArithmeticRoutine(nRoutine), d, s);
        RegisterWritten(d);
    }
    return fixup;
}

// ---- Memory forms -------------------------------------------------------------

Fixup Kovara2Assembler::LoadFramePointer(int32_t nMinimum, int32_t nMaximum, uint8_t *pColdTarget)
{
    // The count before the load is the index of the record about to be made, so it must be read
    // first. WidenRange then extends that record to the whole span nMinimum to nMaximum, letting
    // one check serve several frame accesses.
    const int nFrame = GetPointerRecordCount();
    const Fixup fixup = LoadPointer(nFrame, registerBP, pColdTarget);
    WidenRange(nFrame, nMinimum, nMaximum);
    return fixup;
}

namespace {

// Bytes a memory form touches: a 64-bit pair 16, another pair two of its
// size (a zero-extended word pair only its word).
int32_t AccessSize(int nType, bool bPair, bool bStore)
{
    const int32_t nSize = static_cast<int32_t>(GetDataTypeSize(nType & 7));
    // A dataUInt32 pair is the one asymmetric case: loading it touches a single word, 4 bytes,
    // while storing it writes two, 8 bytes.
    if (!bPair || (!bStore && (nType & 7) == dataUInt32))
        return nSize;
    return 2 * nSize;
}

} // namespace

Fixup Kovara2Assembler::LoadVia(int d, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair)
{
    FlushRegisters();
    return AccessVia(false, d, nBase, nIndex, nScale, nDisp, nType, bPair);
}

Fixup Kovara2Assembler::StoreVia(int v, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair)
{
    // The flush also brings the value to be stored into the register file before the access is
    // emitted.
    FlushRegisters();
    return AccessVia(true, v, nBase, nIndex, nScale, nDisp, nType, bPair);
}

Fixup Kovara2Assembler::AccessVia(bool bStore, int r, int nBase, int nIndex, int nScale, int32_t nDisp, int nType,
                                  bool bPair)
{
    Fixup fixup = nullptr;
    // The range is relative to the base, with the end exclusive: a 64-bit pair at nDisp = 8 asks
    // for 8 to 24. The fixup stays null when no guard jump was needed.
    const int nRecord = AcquirePointer(nBase, nIndex, nScale, nDisp, nDisp + AccessSize(nType, bPair, bStore), &fixup);
    // The guard's path leaves for the interpreter: what the cache holds
    // changed goes to the register file on it.
    fixup = WriteBackOnPath(fixup);
    if (bStore)
        StoreToPointer(r, nRecord, nDisp, nType, bPair);
    else
        LoadFromPointer(r, nRecord, nDisp, nType, bPair);
    return fixup;
}

Fixup Kovara2Assembler::Load(uint8_t *pColdTarget, int nMode, int nType, int d, int nBase, int nIndex, int nScale,
                             int32_t nDisp, bool bPair)
{
    const bool bIndexed = (nMode & 2) != 0;
    // Bit 1 of nMode selects the index and bit 0 the displacement. Mode 0 is the base alone, 1
    // adds nDisp, 2 adds the scaled index and 3 adds both; an index of -1 means none.
    const Fixup fixup =
        LoadVia(d, nBase, bIndexed ? nIndex : -1, bIndexed ? nScale : 0, (nMode & 1) ? nDisp : 0, nType, bPair);
    // With a cold target the jump is aimed at once, yet it is still returned, so a caller must not
    // take a non-null result to mean that patching is left to do.
    if (fixup != nullptr && pColdTarget != nullptr)
        PatchJump(fixup, pColdTarget);
    return fixup;
}

Fixup Kovara2Assembler::Store(uint8_t *pColdTarget, int nMode, int nType, int v, int nBase, int nIndex, int nScale,
                              int32_t nDisp, bool bPair)
{
    const bool bIndexed = (nMode & 2) != 0;
    const Fixup fixup =
        StoreVia(v, nBase, bIndexed ? nIndex : -1, bIndexed ? nScale : 0, (nMode & 1) ? nDisp : 0, nType, bPair);
    if (fixup != nullptr && pColdTarget != nullptr)
        PatchJump(fixup, pColdTarget);
    return fixup;
}

// The base is fixed to registerBP and nDisp always counts, so there is no mode to decode, just the
// choice of an index.
Fixup Kovara2Assembler::LoadFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int d, int nIndex, int nScale,
                                  int32_t nDisp, bool bPair)
{
    const Fixup fixup = LoadVia(d, registerBP, bIndexed ? nIndex : -1, bIndexed ? nScale : 0, nDisp, nType, bPair);
    if (fixup != nullptr && pColdTarget != nullptr)
        PatchJump(fixup, pColdTarget);
    return fixup;
}

Fixup Kovara2Assembler::StoreFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int v, int nIndex, int nScale,
                                   int32_t nDisp, bool bPair)
{
    const Fixup fixup = StoreVia(v, registerBP, bIndexed ? nIndex : -1, bIndexed ? nScale : 0, nDisp, nType, bPair);
    if (fixup != nullptr && pColdTarget != nullptr)
        PatchJump(fixup, pColdTarget);
    return fixup;
}

// ---- Register forms -----------------------------------------------------------

void Kovara2Assembler::Move(int d, int s, bool bPair)
{
    BinaryForm(routineMove, d, s, bPair);
}

// In a pair the mask register advances along with source and destination, unlike the count
// register of the shifts.
void Kovara2Assembler::MaskMove(int d, int s, int m, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        const int dk = (d + k) & 0xFF;
        if (IsConstant(dk))
            continue;
        CallRoutine3(ArithmeticRoutine(routineMaskMove), dk, (s + k) & 0xFF, (m + k) & 0xFF);
        RegisterWritten(dk);
    }
}

void Kovara2Assembler::ConvertF2I(int d, int s)
{
    BinaryForm(routineConvertF2I, d, s, false);
}

void Kovara2Assembler::ConvertI2F(int d, int s)
{
    BinaryForm(routineConvertI2F, d, s, false);
}

void Kovara2Assembler::ShiftRightLogicalImm(int d, int s, int n, bool bPair)
{
    ImmediateForm(routineShiftRightLogicalImm, d, s, static_cast<uint32_t>(n), bPair);
}

void Kovara2Assembler::ShiftRightArithImm(int d, int s, int n, bool bPair)
{
    ImmediateForm(routineShiftRightArithImm, d, s, static_cast<uint32_t>(n), bPair);
}

void Kovara2Assembler::ShiftLeftImm(int d, int s, int n, bool bPair)
{
    ImmediateForm(routineShiftLeftImm, d, s, static_cast<uint32_t>(n), bPair);
}

void Kovara2Assembler::AddImm(int d, int s, int32_t nImmediate, bool bPair)
{
    ImmediateForm(routineAddImm, d, s, static_cast<uint32_t>(nImmediate), bPair);
}

void Kovara2Assembler::MulImm(int d, int s, int32_t nImmediate, bool bPair)
{
    ImmediateForm(routineMulImm, d, s, static_cast<uint32_t>(nImmediate), bPair);
}

Fixup Kovara2Assembler::AdjustStack(uint32_t, int32_t nImmediate)
{
    // Only the low word of sp moves.  The interpreter tests the new offset
    // for every immediate, zero included.
    FlushRegisters();
    CallRoutineContext(reinterpret_cast<const void *>(&RoutineAdjustStack), registerSP, registerSP,
                       static_cast<uint32_t>(nImmediate));
    RegisterWritten(registerSP);
    // The check comes after the adjustment, so on its failing path sp already holds the new value.
    // No cold target is given; the caller has to aim the returned jump.
    return CheckStackOffset(nullptr);
}

void Kovara2Assembler::Neg(int r)
{
    BinaryForm(routineNeg, r, r, false);
}

void Kovara2Assembler::Not(int r)
{
    BinaryForm(routineNot, r, r, false);
}

void Kovara2Assembler::FNeg(int r)
{
    BinaryForm(routineFNeg, r, r, false);
}

void Kovara2Assembler::Add(int d, int s, bool bPair)
{
    BinaryForm(routineAdd, d, s, bPair);
}

// Subtraction and multiplication are reached by offsets from routineAdd, so their routine numbers
// must stay consecutive in this order. The same holds for the other families addressed as a first
// routine plus an offset.
void Kovara2Assembler::Sub(int d, int s, bool bPair)
{
    BinaryForm(routineAdd + 1, d, s, bPair);
}

void Kovara2Assembler::Mul(int d, int s, bool bPair)
{
    BinaryForm(routineAdd + 2, d, s, bPair);
}

Fixup Kovara2Assembler::Div(uint8_t *pColdTarget, int d, int s)
{
    return DivisionForm(routineDiv, false, pColdTarget, d, s);
}

Fixup Kovara2Assembler::Mod(uint8_t *pColdTarget, int d, int s)
{
    return DivisionForm(routineDiv + 1, false, pColdTarget, d, s);
}

void Kovara2Assembler::And(int d, int s, bool bPair)
{
    BinaryForm(routineAnd, d, s, bPair);
}

void Kovara2Assembler::Or(int d, int s, bool bPair)
{
    BinaryForm(routineAnd + 1, d, s, bPair);
}

void Kovara2Assembler::Xor(int d, int s, bool bPair)
{
    BinaryForm(routineAnd + 2, d, s, bPair);
}

// The pair's second half shifts d+1 by the same count register.
void Kovara2Assembler::ShiftRightLogical(int d, int s, bool bPair)
{
    // With d = 4 and s = 9 a pair shifts registers 4 and 5, both by register 9.
    BinaryForm(routineShiftRightLogical, d, s, bPair, true);
}

void Kovara2Assembler::ShiftRightArith(int d, int s, bool bPair)
{
    BinaryForm(routineShiftRightLogical + 1, d, s, bPair, true);
}

void Kovara2Assembler::ShiftLeft(int d, int s, bool bPair)
{
    BinaryForm(routineShiftRightLogical + 2, d, s, bPair, true);
}

void Kovara2Assembler::SignExtend32(int d, int s)
{
    BinaryForm(routineSignExtend32, d, s, false);
}

void Kovara2Assembler::SignExtend16(int d, int s)
{
    BinaryForm(routineSignExtend32 + 1, d, s, false);
}

void Kovara2Assembler::SignExtend8(int d, int s)
{
    BinaryForm(routineSignExtend32 + 2, d, s, false);
}

void Kovara2Assembler::FAdd(int d, int s, bool bPair)
{
    BinaryForm(routineFAdd, d, s, bPair);
}

void Kovara2Assembler::FSub(int d, int s, bool bPair)
{
    BinaryForm(routineFAdd + 1, d, s, bPair);
}

void Kovara2Assembler::FMul(int d, int s, bool bPair)
{
    BinaryForm(routineFAdd + 2, d, s, bPair);
}

void Kovara2Assembler::FDiv(int d, int s, bool bPair)
{
    BinaryForm(routineFAdd + 3, d, s, bPair);
}

void Kovara2Assembler::MulDQ(int d, int s)
{
    BinaryForm(routineMulDQ, d, s, false);
}

void Kovara2Assembler::IMulDQ(int d, int s)
{
    BinaryForm(routineMulDQ + 1, d, s, false);
}

// The QD divisions use the 32-bit divisor check, where Div and Mod use the full one.
Fixup Kovara2Assembler::DivQD(uint8_t *pColdTarget, int d, int s)
{
    return DivisionForm(routineDivQD, true, pColdTarget, d, s);
}

Fixup Kovara2Assembler::IDivQD(uint8_t *pColdTarget, int d, int s)
{
    return DivisionForm(routineDivQD + 1, true, pColdTarget, d, s);
}

Fixup Kovara2Assembler::ModQD(uint8_t *pColdTarget, int d, int s)
{
    return DivisionForm(routineDivQD + 2, true, pColdTarget, d, s);
}

Fixup Kovara2Assembler::IModQD(uint8_t *pColdTarget, int d, int s)
{
    return DivisionForm(routineDivQD + 3, true, pColdTarget, d, s);
}

void Kovara2Assembler::Compare(int nCompare, int d, int s, bool bPair)
{
    // Fourteen comparisons follow routineCmpNE, and larger numbers wrap: 16 selects the third. A
    // negative number must not be passed, since the remainder would be negative too.
    BinaryForm(routineCmpNE + (nCompare % 14), d, s, bPair);
}

// ---- Control ------------------------------------------------------------------

void Kovara2Assembler::EnterCompiled(uint32_t) {}

void Kovara2Assembler::LoadCarried(const CarriedRegister *, int) {}

// Carried registers travel through the register file in this class: they are flushed here, and
// LoadCarried has nothing to fetch.
void Kovara2Assembler::ArrangeCarried(const CarriedRegister *, int)
{
    FlushRegisters();
}

Fixup Kovara2Assembler::WriteBackOnPath(Fixup jump)
{
    // Nothing is added on the path, as LoadVia and StoreVia flush before the guard is emitted.
    return jump;
}

Fixup Kovara2Assembler::JumpForward()
{
    FlushRegisters();
    return JumpTo(nullptr);
}

Fixup Kovara2Assembler::CnJump(int r)
{
    // Flushed before the branch, not after it, so that the taken and the fall-through path both
    // find the register file complete.
    FlushRegisters();
    return BranchOnBit0(r, false, nullptr);
}

Fixup Kovara2Assembler::CJump(int r)
{
    FlushRegisters();
    return BranchOnBit0(r, true, nullptr);
}

Fixup Kovara2Assembler::PrefetchTLB(int nSlot, int r)
{
    // There are two slots, and other numbers fold onto them by their lowest bit.
    nSlot &= 1;
    m_binding[r & 0xFF] = static_cast<uint8_t>(nSlot);
    m_nBound[nSlot] = r & 0xFF;
    return nullptr;
}

void Kovara2Assembler::UnfetchTLB(int nSlot, int r)
{
    nSlot &= 1;
    m_binding[r & 0xFF] = 0xFF;
    // The slot is freed just when r still holds it. After fetching register 5 and then 7 into slot
    // 0, unfetching 5 leaves the slot with 7.
    if (m_nBound[nSlot] == (r & 0xFF))
        m_nBound[nSlot] = -1;
}

// ---- Groups -------------------------------------------------------------------

namespace {

bool PairsFit(uint8_t nPairs, int d, int s)
{
    // Unlike the wrapping pairs of BinaryForm, a group operand that needs a pair may not start at
    // 255; the callers turn that into an invalid instruction.
    return !(((nPairs & pairD) != 0 && d == 255) || ((nPairs & pairS) != 0 && s == 255));
}

} // namespace

Fixup Kovara2Assembler::DoubleFunction(int f, int d, int s)
{
    return GroupForm(reinterpret_cast<const void *>(&RoutineGroupDouble), m_pDoubleRoutines[f & 0xFF] != nullptr, d, s,
                     static_cast<uint32_t>(f & 0xFF));
}

Fixup Kovara2Assembler::PackedOp(int f, int d, int s, bool bPair)
{
    const bool bDefined = m_pPackedRoutines[f & 0xFF] != nullptr;
    // The shift sub-operations take their count from the same s for both
    // halves.
    const int nF = f & 0xFF;
    const bool bSameCount = nF == 32 || nF == 33 || nF == 40 || nF == 41 || nF == 48 || nF == 49;
    Fixup fixup =
        GroupForm(reinterpret_cast<const void *>(&RoutineGroupPacked), bDefined, d, s, static_cast<uint32_t>(nF));
    // An undefined operation has already emitted its exit, so no second half follows it.
    if (bPair && bDefined)
        GroupForm(reinterpret_cast<const void *>(&RoutineGroupPacked), true, (d + 1) & 0xFF,
                  bSameCount ? s : (s + 1) & 0xFF, static_cast<uint32_t>(nF));
    return fixup;
}

Fixup Kovara2Assembler::PackedImmOp(int f, int d, int s, int nImmediate, bool bPair)
{
    const bool bDefined = m_pPackedImmediateRoutines[f & 0xFF] != nullptr;
    // The operation is in the low byte and the immediate in the next: f = 0x12 with immediate 0x34
    // gives 0x3412. Higher bits of the immediate are dropped, so 300 arrives as 44.
    const uint32_t nWord = static_cast<uint32_t>((f & 0xFF) | (nImmediate & 0xFF) << 8);
    Fixup fixup = GroupForm(reinterpret_cast<const void *>(&RoutineGroupPackedImmediate), bDefined, d, s, nWord);
    if (bPair && bDefined)
        GroupForm(reinterpret_cast<const void *>(&RoutineGroupPackedImmediate), true, (d + 1) & 0xFF, (s + 1) & 0xFF,
                  nWord);
    return fixup;
}

Fixup Kovara2Assembler::Float32Op(int f, int d, int s)
{
    const bool bDefined =
        m_pVectorRoutines[f & 0xFF] != nullptr && PairsFit(tableVectorPairs.pfn[f & 0xFF], d & 0xFF, s & 0xFF);
    return GroupForm(reinterpret_cast<const void *>(&RoutineGroupVector), bDefined, d, s,
                     static_cast<uint32_t>(f & 0xFF));
}

Fixup Kovara2Assembler::VectorSelect(int f, int d, int s, int b)
{
    // Both the table entry and the operand pairs are judged at translation time, so the emitted
    // call needs no path for an undefined operation.
    const bool bDefined =
        m_pSelectRoutines[f & 0xFF] != nullptr && PairsFit(tableSelectPairs.pfn[f & 0xFF], d & 0xFF, s & 0xFF);
    return GroupForm(reinterpret_cast<const void *>(&RoutineGroupSelect), bDefined, d, s,
                     static_cast<uint32_t>((f & 0xFF) | (b & 0xFF) << 8));
}

} // namespace NXSKovara2JIT
