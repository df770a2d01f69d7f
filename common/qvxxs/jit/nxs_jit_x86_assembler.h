// The generic 32-bit x86 assembler of the JIT.
//
// Host registers in compiled code: EBX holds the processor context the
// whole time (VM register r at EBX + 8r, low word first); ESI, EDI and ECX
// hold the host pointers of the three pointer records; EAX and EDX are
// scratch, a 64-bit value being EAX (low) and EDX (high).  VM register
// values are never kept in host registers here: every form reads and writes
// the register file, so all flushes are empty.
//
// Memory access goes through pointer records: a record caches the host
// address that corresponds to base + index << scale, translated once
// through the JIT's 4-entry descriptor cache (the context's write cache,
// which the interpreter's stores share; a descriptor is always true for its
// segment) and guarded by one boundary check whose two immediates grow as
// later accesses through the record widen its range.  The check also
// refuses every address whose displacement would carry into the segment
// word, so a passing check means the interpreter would make the very same
// access.  A failing check, and any fault, leads to a cold stub that redoes
// the instruction through the interpreter's own path; so compiled code may
// be stricter than the interpreter but never differs from it.
//
// Boundary checks are always emitted: the no-bounds flag is kept but
// changes nothing, and translation bindings (prefetch hints) are only
// recorded.  Frame forms check each access against the stack record as the
// interpreter does.
#pragma once

#include "common/qvxxs/jit/nxs_jit_assembler.h"
#include "common/qvxxs/jit/nxs_jit_x86_encoder.h"

namespace NXSKovara2JIT {

class NSL_EXPORT X86GenericAssembler : public Kovara2Assembler
{
public:
    enum : int
    {
        PointerRecordCount = 3,
        // Widest offset range one check guards; a wider one takes a new
        // translation.
        MaxGuardedRange = 0x10000,
    };

    struct PointerRecord
    {
        bool bValid;
        bool bMark;
        int32_t nKey;
        int nRegister;
        uint32_t bLocked;
        uint32_t nAge;
        // The check's patchable fields: the lowest offset, the range
        // length, and the two fields of the carry test.
        uint8_t *pPatchMinimum;
        uint8_t *pPatchLength;
        uint8_t *pPatchLow;
        uint8_t *pPatchSpan;
        int32_t nMinimum;
        int32_t nEnd;
        bool bBound;
        int nPendingRegister;
    };

    X86GenericAssembler();
    virtual ~X86GenericAssembler();

    // The routine-call convention (the driver sets the fastcall one).
    void SetCallConvention(bool bCalleeRemoves, int nArgument0, int nArgument1, int nArgument2, int nArgument3,
                           int nRegisterArguments);

    // Primitives.
    void CallRoutineSingle(const void *pfnRoutine, int r) override;
    void CallRoutine(const void *pfnRoutine, int a, int b) override;
    void CallRoutineF(const void *pfnRoutine, int a, int b) override;
    void CallRoutine3(const void *pfnRoutine, int a, int b, int c) override;
    void CallRoutineImm(const void *pfnRoutine, int a, int b, uint32_t nImmediate) override;
    void CallRoutineContext(const void *pfnRoutine, int a, int b, uint32_t nImmediate) override;
    void AfterCall() override;
    void EmitEntry() override;
    void RebindTranslations() override;
    void EmitExit(int32_t nIP) override;
    void FlushRegisters() override;
    void SyncRegisters() override;
    void SpillRegister(int r) override;
    void RestoreRegisters() override;
    void ResetRegisters() override;
    void InvalidateRegister(int r) override;
    void ForgetRegisters() override;
    int GetPointerRecordCount() override;
    void RegisterWritten(int r) override;
    Fixup LoadPointer(int nRecord, int r, uint8_t *pColdTarget) override;
    void WidenRange(int nRecord, int32_t nMinimum, int32_t nMaximum) override;
    int AcquirePointer(int nBase, int nIndex, int nScale, int32_t nMinimum, int32_t nMaximum, Fixup *pFixup) override;
    void RaiseInterrupt(uint32_t nBits) override;
    Fixup CheckStack(int nOutRegister, int32_t nDelta, uint8_t *pColdTarget) override;
    Fixup CheckStackOffset(uint8_t *pColdTarget) override;
    Fixup CheckDivisor(int r, uint8_t *pColdTarget) override;
    Fixup CheckDivisor32(int r, uint8_t *pColdTarget) override;
    void LoadFromPointer(int d, int nRecord, int32_t nOffset, int nType, bool bPair) override;
    void StoreToPointer(int v, int nRecord, int32_t nOffset, int nType, bool bPair) override;
    Fixup JumpTo(uint8_t *pTarget) override;
    Fixup BranchOnBit0(int r, bool bWhenSet, uint8_t *pColdTarget) override;
    Fixup PollInterrupts(uint8_t *pColdTarget) override;
    void PatchJump(Fixup fixup, uint8_t *pTarget) override;

    // Machine forms (this file's control and stack; the inline integer
    // forms in nxs_jit_x86_inline).
    Fixup LoadFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int d, int nIndex, int nScale, int32_t nDisp,
                    bool bPair) override;
    Fixup StoreFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int v, int nIndex, int nScale, int32_t nDisp,
                     bool bPair) override;
    Fixup AdjustStack(uint32_t nOffset, int32_t nImmediate) override;
    void JumpIndirect(int r) override;
    void SysCall(uint32_t nNumber, uint32_t nNext) override;
    void SysCallIndirect(int r) override;
    Fixup Ret() override;
    Fixup PushReturn(uint32_t nReturnOffset) override;
    void EnterCompiled(uint32_t nOffset) override;
    Fixup Push(int r, int n) override;
    Fixup Pop(int r, int n) override;
    void Move(int d, int s, bool bPair) override;
    void MoveImm64(int d, uint32_t nLow, uint32_t nHigh) override;
    void AddImm(int d, int s, int32_t nImmediate, bool bPair) override;
    void ShiftLeftImm(int d, int s, int n, bool bPair) override;
    void ShiftRightLogicalImm(int d, int s, int n, bool bPair) override;
    void ShiftRightArithImm(int d, int s, int n, bool bPair) override;
    void Add(int d, int s, bool bPair) override;
    void Sub(int d, int s, bool bPair) override;
    void And(int d, int s, bool bPair) override;
    void Or(int d, int s, bool bPair) override;
    void Xor(int d, int s, bool bPair) override;
    void Compare(int nCompare, int d, int s, bool bPair) override;

    // Target operations.
    // Virtual: an assembler that keeps registers in host registers reads
    // and drops its copies here.
    virtual void LoadRegisterWords(int nLow, int nHigh, int r, bool bLowOnly);
    void LoadScaledIndex(int nLow, int nHigh, int nBase, int nIndex, int nScale);
    virtual void StoreRegisterWords(int r, int nLow, int nHigh, bool bLowOnly);
    // Translates EAX:EDX into the record's register through cache entry k;
    // returns the fixup of the check.
    Fixup TranslateAddress(int nRecord, int nPointer, int nLow, int nHigh, int k);
    // The check of [EAX + min, EAX + min + length) against entry k's size
    // (EAX the offset within the segment, destroyed).
    Fixup EmitBoundaryCheck(PointerRecord &record, int nTemporary, int k);
    void CopyWords(int nDestBase, int32_t nDestDisp, int nSourceBase, int32_t nSourceDisp, int nCount, int nVia);

    const PointerRecord &GetPointerRecord(int n) const { return m_records[n % PointerRecordCount]; }

protected:
    // Writes one instruction; returns its address (null once the buffer
    // failed).
    uint8_t *Emit(const X86::X86Code &code);
    // Writes a jump or call and returns its displacement field, pointed at
    // the target when there is one.
    Fixup EmitJump(const X86::X86Code &code, uint8_t *pTarget);
    // Moves emission out of line: to the second buffer when there is one,
    // else on past a jump (over) that the caller patches to where the main
    // code goes on.  Returns the buffer to go back to.
    CodeBuffer *EnterOutOfLine(Fixup &over);
    // One fixup for two jumps to the same target: a jmp out of line.
    Fixup JoinFixups(Fixup first, Fixup second);
    void CallWithArguments(const void *pfnRoutine, const int *pKinds, const uint32_t *pValues, int nCount);
    // The call alone: the register cache and the pointer records are left
    // as they stand (the caller keeps what the call destroys).
    void EmitCallSequence(const void *pfnRoutine, const int *pKinds, const uint32_t *pValues, int nCount);
    // routine(&a, &b) through that sequence.
    void EmitRegisterCall(const void *pfnRoutine, int a, int b);
    // Tests that the stack offset of sp minus nBelow is at least 0 and that
    // nAbove bytes from there lie in the stack; EAX = the offset.
    Fixup StackRangeCheck(uint32_t nBelow, uint32_t nAbove, uint8_t *pColdTarget);
    // The same check, then EAX = the host address of sp's slot.
    Fixup StackSlots(uint32_t nBelow, uint32_t nAbove);
    // sp += nDelta (a push's or pop's move, at most 2048 bytes) in the
    // register file.
    void MoveStackPointer(int32_t nDelta);
    // Frame access: the checked host address + nLength in ECX.
    Fixup FrameAddress(bool bIndexed, int nIndex, int nScale, int32_t nDisp, uint32_t nLength, bool bStore);
    void TypedLoad(int d, int nPointer, int32_t nOffset, int nType, bool bPair);
    void TypedStore(int v, int nPointer, int32_t nOffset, int nType, bool bPair);
    // The carry test's and the range check's immediates for the record's
    // range.
    void PatchCheck(PointerRecord &record);
    // d = d op s per half: the low words by nLow, the high words by nHigh
    // (X86::Operation values).
    void AluForm(int nLow, int nHigh, int d, int s, bool bPair);
    // Leaves the host frame and jumps to the entry stub whose address is in
    // EAX, with the context in ECX as the interpreter calls it.
    void JumpToEntryStub();
    // The inline shift by an immediate of one half.
    void ShiftHalf(int nKind, int d, int s, int n);
    static X86::Memory RegisterWord(int r, int nWord) { return X86::At(X86::EBX, 8 * r + 4 * nWord); }
    static X86::Memory ContextField(uint32_t nOffset) { return X86::At(X86::EBX, static_cast<int32_t>(nOffset)); }

    bool m_bCalleeRemoves;
    int m_nArgumentRegister[4];
    int m_nRegisterArguments;
    PointerRecord m_records[PointerRecordCount];
};

} // namespace NXSKovara2JIT
