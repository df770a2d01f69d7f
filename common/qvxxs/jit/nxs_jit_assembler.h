// The JIT's abstract code emitter.  The native compiler decodes Kovara2
// instructions and calls one operation per instruction form; the assembler
// appends host code to its current code buffer.
//
// Three layers: the primitives every target provides (routine calls, entry
// and exit, interrupts, jumps and their patching, pointer records, guarded
// loads and stores; pure here), the operation forms (one per instruction
// form; the defaults here lower each to primitives, mostly to a call of a
// host routine that works on the VM registers in the context), and what a
// target adds of its own.  The defaults keep no value in a host register, so
// a default is correct next to any inline form of a target.
//
// Operations that emit a jump whose target is still open return a fixup:
// the host address of the jump's 32-bit displacement (null for none).
// PatchJump points it at its target.  Every fixup leads to a cold stub the
// compiler emits with EmitMemoryStub, EmitInterruptStub or
// EmitStackAdjustStub, which leave the context exactly as the interpreter
// leaves it after the faulting instruction.
#pragma once

#include "base/nsl_export.h"
#include "common/qvxxs/jit/nxs_jit_routines.h"

#include <cstdint>

namespace NXSKovara2JIT {

class CodeBuffer;

typedef uint8_t *Fixup;

// A register a loop keeps in a host register across its back edges, and
// whether the loop writes it (a register it only reads never needs writing
// back).
struct CarriedRegister
{
    int nRegister;
    bool bWritten;
};

class NSL_EXPORT Kovara2Assembler
{
public:
    Kovara2Assembler();
    virtual ~Kovara2Assembler();
    Kovara2Assembler(const Kovara2Assembler &) = delete;
    Kovara2Assembler &operator=(const Kovara2Assembler &) = delete;

    // ---- Primitives ----
    // Calls routine(&r, &r).
    virtual void CallRoutineSingle(const void *pfnRoutine, int r) = 0;
    // Calls routine(&a, &b).
    virtual void CallRoutine(const void *pfnRoutine, int a, int b) = 0;
    // The same call for the single and vector float group.
    virtual void CallRoutineF(const void *pfnRoutine, int a, int b) = 0;
    // Calls routine(&a, &b, &c).
    virtual void CallRoutine3(const void *pfnRoutine, int a, int b, int c) = 0;
    // Calls routine(&a, &b, imm32).
    virtual void CallRoutineImm(const void *pfnRoutine, int a, int b, uint32_t nImmediate) = 0;
    // Calls routine(context, &a, &b, imm32).
    virtual void CallRoutineContext(const void *pfnRoutine, int a, int b, uint32_t nImmediate) = 0;
    // Forgets what a call destroyed.
    virtual void AfterCall() = 0;
    // The prologue of an entry stub.
    virtual void EmitEntry() = 0;
    // Materialises again the pointers of bound translation slots.
    virtual void RebindTranslations() = 0;
    // Stores ip low (unless -1) and returns to the interpreter.
    virtual void EmitExit(int32_t nIP) = 0;
    virtual void FlushRegisters() = 0;
    virtual void SyncRegisters() = 0;
    virtual void SpillRegister(int r) = 0;
    virtual void RestoreRegisters() = 0;
    virtual void ResetRegisters() = 0;
    // r is about to be written in memory by emitted code.
    virtual void InvalidateRegister(int r) = 0;
    virtual void ForgetRegisters() = 0;
    // The number of pointer records; the same number names the frame
    // pseudo record.
    virtual int GetPointerRecordCount() = 0;
    // r changed: pointer records derived from it are no longer valid.
    virtual void RegisterWritten(int r) = 0;
    // Materialises the host pointer of the VM address in r into the record
    // (the frame pseudo record: the frame pointer of bp).
    virtual Fixup LoadPointer(int nRecord, int r, uint8_t *pColdTarget) = 0;
    // Widens the offset range [min, max) the record's check guards.
    virtual void WidenRange(int nRecord, int32_t nMinimum, int32_t nMaximum) = 0;
    // A pointer record for (base, index, scale; index -1 for none) whose
    // check covers [min, max); the check's fixup (or null) in *pFixup.
    virtual int AcquirePointer(int nBase, int nIndex, int nScale, int32_t nMinimum, int32_t nMaximum,
                               Fixup *pFixup) = 0;
    // Atomically ORs the bits into the context's interrupt word (nothing
    // for 0).
    virtual void RaiseInterrupt(uint32_t nBits) = 0;
    // Jumps to the target unless the 8-byte slots from sp low + delta up to
    // sp lie in the stack (delta < 0: a push of -delta bytes), as the
    // interpreter tests them.
    virtual Fixup CheckStack(int nOutRegister, int32_t nDelta, uint8_t *pColdTarget) = 0;
    // Jumps to the target when the stack offset of sp exceeds the stack
    // length or is not a multiple of 8 (after add.sp).
    virtual Fixup CheckStackOffset(uint8_t *pColdTarget) = 0;
    // Jumps to the target when the 64-bit r (low32(r)) is 0.
    virtual Fixup CheckDivisor(int r, uint8_t *pColdTarget) = 0;
    virtual Fixup CheckDivisor32(int r, uint8_t *pColdTarget) = 0;
    // A value of the data type at record pointer + offset into d (pair: d+1
    // as well), and the inverse store.
    virtual void LoadFromPointer(int d, int nRecord, int32_t nOffset, int nType, bool bPair) = 0;
    virtual void StoreToPointer(int v, int nRecord, int32_t nOffset, int nType, bool bPair) = 0;
    virtual Fixup JumpTo(uint8_t *pTarget) = 0;
    // Jumps when bit 0 of r is set (bWhenSet) or clear.
    virtual Fixup BranchOnBit0(int r, bool bWhenSet, uint8_t *pColdTarget) = 0;
    // Jumps when the interrupt word or maskGlobalInterrupt is not 0.
    virtual Fixup PollInterrupts(uint8_t *pColdTarget) = 0;
    virtual void PatchJump(Fixup fixup, uint8_t *pTarget) = 0;

    // ---- Registers kept across a loop's back edge ----
    // At the head of a loop (a label reached only by falling through and by
    // jumps back from later in the function), with the cache written back
    // and emptied: loads the registers the loop carries into the places
    // ArrangeCarried gives them, as values the register file may not hold
    // yet.  The default keeps nothing.
    virtual void LoadCarried(const CarriedRegister *pRegisters, int nCount);
    // Before a jump back to that head: the carried registers into those
    // places, everything else the cache holds written back, so that both
    // ways into the head find the same state.  The default writes back all.
    virtual void ArrangeCarried(const CarriedRegister *pRegisters, int nCount);
    // A jump that leaves the cached values behind: the fixup to patch in
    // its place, of a path out of line that first writes back what the
    // cache holds changed (the jump itself when nothing needs it).
    virtual Fixup WriteBackOnPath(Fixup jump);

    // ---- Cold stubs (emitted where the current buffer stands) ----
    // Redoes the memory instruction through the interpreter's path and
    // exits where the interpreter stops.  Returns the stub's address.
    virtual uint8_t *EmitMemoryStub(const MemoryAccess &access);
    // Raises the bits and exits at ip.
    virtual uint8_t *EmitInterruptStub(uint32_t nBits, int32_t nIP);
    // Raises add.sp's bits for the moved sp and exits at ip.
    virtual uint8_t *EmitStackAdjustStub(int32_t nIP);

    // ---- Operation forms ----
    virtual Fixup LoadFramePointer(int32_t nMinimum, int32_t nMaximum, uint8_t *pColdTarget);
    virtual Fixup LoadVia(int d, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair);
    virtual Fixup StoreVia(int v, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair);
    // Modes 0 to 3 as opcodes 0x80 to 0x83 (index without/with, disp
    // without/with); index -1 and scale 0 when the mode has none.
    virtual Fixup Load(uint8_t *pColdTarget, int nMode, int nType, int d, int nBase, int nIndex, int nScale,
                       int32_t nDisp, bool bPair);
    virtual Fixup Store(uint8_t *pColdTarget, int nMode, int nType, int v, int nBase, int nIndex, int nScale,
                        int32_t nDisp, bool bPair);
    virtual Fixup LoadFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int d, int nIndex, int nScale,
                            int32_t nDisp, bool bPair);
    virtual Fixup StoreFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int v, int nIndex, int nScale,
                             int32_t nDisp, bool bPair);
    virtual void Move(int d, int s, bool bPair);
    virtual void MaskMove(int d, int s, int m, bool bPair);
    virtual void ConvertF2I(int d, int s);
    virtual void ConvertI2F(int d, int s);
    virtual void ShiftRightLogicalImm(int d, int s, int n, bool bPair);
    virtual void ShiftRightArithImm(int d, int s, int n, bool bPair);
    virtual void ShiftLeftImm(int d, int s, int n, bool bPair);
    virtual void AddImm(int d, int s, int32_t nImmediate, bool bPair);
    virtual void MulImm(int d, int s, int32_t nImmediate, bool bPair);
    virtual Fixup AdjustStack(uint32_t nOffset, int32_t nImmediate);
    virtual void MoveImm64(int d, uint32_t nLow, uint32_t nHigh) = 0;
    virtual void Neg(int r);
    virtual void Not(int r);
    virtual void FNeg(int r);
    virtual void Add(int d, int s, bool bPair);
    virtual void Sub(int d, int s, bool bPair);
    virtual void Mul(int d, int s, bool bPair);
    virtual Fixup Div(uint8_t *pColdTarget, int d, int s);
    virtual Fixup Mod(uint8_t *pColdTarget, int d, int s);
    virtual void And(int d, int s, bool bPair);
    virtual void Or(int d, int s, bool bPair);
    virtual void Xor(int d, int s, bool bPair);
    virtual void ShiftRightLogical(int d, int s, bool bPair);
    virtual void ShiftRightArith(int d, int s, bool bPair);
    virtual void ShiftLeft(int d, int s, bool bPair);
    virtual void SignExtend32(int d, int s);
    virtual void SignExtend16(int d, int s);
    virtual void SignExtend8(int d, int s);
    virtual void FAdd(int d, int s, bool bPair);
    virtual void FSub(int d, int s, bool bPair);
    virtual void FMul(int d, int s, bool bPair);
    virtual void FDiv(int d, int s, bool bPair);
    virtual void MulDQ(int d, int s);
    virtual void IMulDQ(int d, int s);
    virtual Fixup DivQD(uint8_t *pColdTarget, int d, int s);
    virtual Fixup IDivQD(uint8_t *pColdTarget, int d, int s);
    virtual Fixup ModQD(uint8_t *pColdTarget, int d, int s);
    virtual Fixup IModQD(uint8_t *pColdTarget, int d, int s);
    // Integer compares (routines 36 to 43, in opcode order 0xC0 to 0xC7)
    // and double compares (44 to 49, 0xC8 to 0xCD): nCompare 0 to 13.
    virtual void Compare(int nCompare, int d, int s, bool bPair);
    virtual Fixup JumpForward();
    virtual void JumpIndirect(int r) = 0;
    virtual Fixup CnJump(int r);
    virtual Fixup CJump(int r);
    // A native the VM runs in place (RoutineSystemCall) runs there and the
    // code goes on after the instruction; any other leaves for the run
    // loop with the call raised and ip at nNext.
    virtual void SysCall(uint32_t nNumber, uint32_t nNext) = 0;
    virtual void SysCallIndirect(int r) = 0;
    // The fixup leads to the stub raising 0x100 at the ret; the code that
    // follows (EmitExit(-1)) is the exit of every other path that does not
    // enter compiled code.
    virtual Fixup Ret() = 0;
    virtual Fixup PushReturn(uint32_t nReturnOffset) = 0;
    // After a call's PushReturn: goes straight into the callee's entry stub
    // when the callee at the offset is compiled and no interrupt is
    // pending, as the interpreter's loop would; otherwise falls through to
    // the code that follows (the exit to the callee).  The default emits
    // nothing.
    virtual void EnterCompiled(uint32_t nOffset);
    virtual Fixup Push(int r, int n) = 0;
    virtual Fixup Pop(int r, int n) = 0;
    virtual Fixup PrefetchTLB(int nSlot, int r);
    virtual void UnfetchTLB(int nSlot, int r);
    // The group forms; for an undefined sub-operation or a register pair
    // that does not fit they raise 0x800 and exit at the instruction (as
    // the interpreter stops there).  They return no fixup.
    virtual Fixup DoubleFunction(int f, int d, int s);
    virtual Fixup PackedOp(int f, int d, int s, bool bPair);
    virtual Fixup PackedImmOp(int f, int d, int s, int nImmediate, bool bPair);
    virtual Fixup Float32Op(int f, int d, int s);
    virtual Fixup VectorSelect(int f, int d, int s, int b);

    // ---- Set-up ----
    void SetNoBounds(bool bNoBounds) { m_bNoBounds = bNoBounds; }
    bool GetNoBounds() const { return m_bNoBounds; }
    // The home buffer (made current) and the buffer for out-of-line code.
    void SetBuffers(CodeBuffer *pHome, CodeBuffer *pSecond);
    CodeBuffer *GetCurrentBuffer() const { return m_pCurrent; }
    CodeBuffer *GetHomeBuffer() const { return m_pHome; }
    CodeBuffer *GetSecondBuffer() const { return m_pSecond; }
    // The instruction offset of the form being emitted: forms that find the
    // instruction invalid at compile time exit there.
    void SetInstructionIP(uint32_t nIP) { m_nInstructionIP = nIP; }
    uint32_t GetInstructionIP() const { return m_nInstructionIP; }
    uint8_t GetBinding(int r) const { return m_binding[r & 0xFF]; }
    int GetBoundRegister(int nSlot) const { return m_nBound[nSlot & 1]; }

protected:
    // A routine form on d (and d+1 for a pair): nothing when d is a
    // constant register, which no instruction changes.
    void BinaryForm(int nRoutine, int d, int s, bool bPair, bool bSameSource = false);
    void ImmediateForm(int nRoutine, int d, int s, uint32_t nImmediate, bool bPair);
    Fixup GroupForm(const void *pfnRoutine, bool bDefined, int d, int s, uint32_t nWord);
    // Raises 0x800 and exits at the instruction.
    void EmitInvalidInstruction();
    Fixup DivisionForm(int nRoutine, bool b32, uint8_t *pColdTarget, int d, int s);
    // A load or store through a pointer record, with the cache as it stands
    // (LoadVia and StoreVia write it back first).
    Fixup AccessVia(bool bStore, int r, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair);
    const void *ArithmeticRoutine(int nRoutine) const { return m_pArithmetic->pfn[nRoutine]; }
    static bool IsConstant(int r) { return r >= 240 && r <= 250; }

    bool m_bNoBounds;
    CodeBuffer *m_pCurrent;
    CodeBuffer *m_pHome;
    CodeBuffer *m_pSecond;
    const ArithmeticRoutines *m_pArithmetic;
    const void *const *m_pDoubleRoutines;
    const void *const *m_pPackedRoutines;
    const void *const *m_pPackedImmediateRoutines;
    const void *const *m_pVectorRoutines;
    const void *const *m_pSelectRoutines;
    uint8_t m_binding[256];
    int32_t m_nBound[2];
    uint32_t m_nInstructionIP;
};

} // namespace NXSKovara2JIT
