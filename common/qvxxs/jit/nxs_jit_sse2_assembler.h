// The SSE2 assembler of the JIT: the generic x86 assembler with VM
// registers kept in the eight XMM registers across a straight-line stretch
// (and the registers a loop carries across its back edge), and the 64-bit
// integer, double, packed and single-precision forms compiled inline.  A
// fused register pair (registers 2k and 2k+1) is one XMM register and one
// 128-bit instruction.
//
// A loop head loads the registers its loop carries into XMM 0 to n-1,
// marked changed when the loop writes them; each jump back first moves them
// there (register moves, a cycle through the register file) and writes the
// rest back, so both ways into the head find the same cache.
//
// Cache records: each XMM register has two 64-bit halves.  A register in a
// single form (a 64-bit integer or a double) holds its VM register in the
// low half, the high half being of no meaning; a register in a pair form
// (two integers, two doubles, four single lanes) holds 2k in the low half
// and 2k+1 in the high half, both valid.  Forms change without code where
// only the reading of the bits changes; a pair is joined (punpcklqdq,
// movhpd) or split (pshufd) when a request needs another shape.
//
// The cache is written back before every label, exit and routine call, on
// the paths that leave for the interpreter (failed guards of memory forms,
// push and pop, the interrupt poll) and on the taken path of a conditional
// jump, and emptied after routine calls (the calling convention leaves no XMM
// register intact).  The register file is addressed with the unaligned
// moves, which cost nothing more on aligned data and do not depend on how
// the context was allocated.
//
// Every inline form gives the interpreter's bits; forms without an inline
// sequence (and pairs that do not fit one XMM register) keep the generic
// code, which reads and writes the register file through the hooks here.
#pragma once

#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"

#include <vector>

namespace NXSKovara2JIT {

class NSL_EXPORT X86SSE2Assembler : public X86GenericAssembler
{
public:
    enum : int
    {
        XmmCount = 8,
        // Registers a loop head keeps at most.
        CarriedCount = 6,
    };

    // Cached forms.
    enum Form : int
    {
        formInteger = 0,
        formDouble = 1,
        formIntegerPair = 2,
        formDoublePair = 3,
        formLanes = 4,
    };

    struct XmmHalf
    {
        bool bValid;
        bool bDirty;
        // The VM register cached, or -1 for a temporary.
        int nRegister;
    };

    struct XmmRecord
    {
        XmmHalf half[2];
        int nXmm;
        uint32_t nUse;
        uint32_t nAge;
        int nForm;
    };

    X86SSE2Assembler();
    ~X86SSE2Assembler() override;

    // Register-cache hooks.
    void FlushRegisters() override;
    void SyncRegisters() override;
    void SpillRegister(int r) override;
    void RestoreRegisters() override;
    void ResetRegisters() override;
    void InvalidateRegister(int r) override;
    void ForgetRegisters() override;
    void LoadRegisterWords(int nLow, int nHigh, int r, bool bLowOnly) override;
    void StoreRegisterWords(int r, int nLow, int nHigh, bool bLowOnly) override;
    Fixup LoadPointer(int nRecord, int r, uint8_t *pColdTarget) override;
    // Loop heads: the carried registers in XMM 0 to n-1 (at most six, the
    // rest stays for the temporaries of the forms).
    void LoadCarried(const CarriedRegister *pRegisters, int nCount) override;
    void ArrangeCarried(const CarriedRegister *pRegisters, int nCount) override;
    Fixup WriteBackOnPath(Fixup jump) override;
    // The bit test reads a cached register where it lies; a conditional
    // jump writes back only on its taken path.
    Fixup BranchOnBit0(int r, bool bWhenSet, uint8_t *pColdTarget) override;
    Fixup CnJump(int r) override;
    Fixup CJump(int r) override;

    // Memory forms keep the cache: only their guards' paths write it back.
    Fixup LoadVia(int d, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair) override;
    Fixup StoreVia(int v, int nBase, int nIndex, int nScale, int32_t nDisp, int nType, bool bPair) override;

    // Forms that change the register file behind the cache.
    Fixup LoadFrame(uint8_t *pColdTarget, bool bIndexed, int nType, int d, int nIndex, int nScale, int32_t nDisp,
                    bool bPair) override;
    Fixup AdjustStack(uint32_t nOffset, int32_t nImmediate) override;
    Fixup PushReturn(uint32_t nReturnOffset) override;
    Fixup Push(int r, int n) override;
    Fixup Pop(int r, int n) override;
    void LoadFromPointer(int d, int nRecord, int32_t nOffset, int nType, bool bPair) override;
    void StoreToPointer(int v, int nRecord, int32_t nOffset, int nType, bool bPair) override;

    // Inline forms.
    void Move(int d, int s, bool bPair) override;
    void MaskMove(int d, int s, int m, bool bPair) override;
    void ConvertF2I(int d, int s) override;
    void ConvertI2F(int d, int s) override;
    void ShiftRightLogicalImm(int d, int s, int n, bool bPair) override;
    void ShiftRightArithImm(int d, int s, int n, bool bPair) override;
    void ShiftLeftImm(int d, int s, int n, bool bPair) override;
    void AddImm(int d, int s, int32_t nImmediate, bool bPair) override;
    void MulImm(int d, int s, int32_t nImmediate, bool bPair) override;
    void MoveImm64(int d, uint32_t nLow, uint32_t nHigh) override;
    void Neg(int r) override;
    void Not(int r) override;
    void FNeg(int r) override;
    void Add(int d, int s, bool bPair) override;
    void Sub(int d, int s, bool bPair) override;
    void Mul(int d, int s, bool bPair) override;
    void And(int d, int s, bool bPair) override;
    void Or(int d, int s, bool bPair) override;
    void Xor(int d, int s, bool bPair) override;
    void ShiftRightLogical(int d, int s, bool bPair) override;
    void ShiftRightArith(int d, int s, bool bPair) override;
    void ShiftLeft(int d, int s, bool bPair) override;
    void SignExtend32(int d, int s) override;
    void SignExtend16(int d, int s) override;
    void SignExtend8(int d, int s) override;
    void FAdd(int d, int s, bool bPair) override;
    void FSub(int d, int s, bool bPair) override;
    void FMul(int d, int s, bool bPair) override;
    void FDiv(int d, int s, bool bPair) override;
    void MulDQ(int d, int s) override;
    void IMulDQ(int d, int s) override;
    Fixup Div(uint8_t *pColdTarget, int d, int s) override;
    Fixup Mod(uint8_t *pColdTarget, int d, int s) override;
    Fixup DivQD(uint8_t *pColdTarget, int d, int s) override;
    Fixup IDivQD(uint8_t *pColdTarget, int d, int s) override;
    Fixup ModQD(uint8_t *pColdTarget, int d, int s) override;
    Fixup IModQD(uint8_t *pColdTarget, int d, int s) override;
    void Compare(int nCompare, int d, int s, bool bPair) override;
    Fixup DoubleFunction(int f, int d, int s) override;
    Fixup PackedOp(int f, int d, int s, bool bPair) override;
    Fixup PackedImmOp(int f, int d, int s, int nImmediate, bool bPair) override;
    Fixup Float32Op(int f, int d, int s) override;
    Fixup VectorSelect(int f, int d, int s, int b) override;

    // Inspection (tests).
    const XmmRecord &GetXmmRecord(int x) const { return m_xmm[x & 7]; }
    // The XMM register holding r (in either half), or -1.
    int FindCached(int r) const;

private:
    // ---- Cache ----
    int Find(int r, int *pHalf) const;
    void Touch(int x);
    // A free XMM register, evicting the least recently used unpinned one
    // (a clean one first).
    int Allocate();
    void Free(int x);
    // Stores the dirty halves of x in its form; bClear clears dirty.
    void WriteBack(int x, bool bClear);
    // r leaves the cache without a store; the other half of its register
    // is written back when dirty (or kept, moved down, when pinned).
    void Drop(int r);
    // Writes r back when its copy is dirty (it stays cached, clean).
    void Clean(int r);
    // A register holding r in its low half in a single form (bDest: the
    // register will be written, so it holds nothing else); loaded when
    // bLoad.
    int AcquireSingle(int r, int nForm, bool bLoad, bool bDest);
    // A register holding r and r+1 (r even).
    int AcquirePair(int r, int nForm, bool bLoad);
    int Temporary();
    // The result of an operation: x holds r (and r+1 for a pair), dirty.
    void SetResult(int x, int r, int nForm, bool bPair);
    // Releases the operands: use counts to 0, temporaries freed.
    void EndOperation();
    void LoadForm(int x, int r, int nForm);
    void StoreHalf(int x, int nHalf, int r);

    // ---- Constants ----
    // A 16-byte constant of the compilation (absolute address).
    X86::Memory Constant(uint32_t n0, uint32_t n1, uint32_t n2, uint32_t n3);
    X86::Memory Constant64(uint64_t n)
    {
        return Constant(uint32_t(n), uint32_t(n >> 32), uint32_t(n), uint32_t(n >> 32));
    }

    // ---- Helpers of the forms ----
    void Sse(X86::SseOperation op, int nReg, int nRM, int nImmediate = -1);
    void SseMemory(X86::SseOperation op, int nReg, const X86::Memory &memory, int nImmediate = -1);
    // Whether d (and d+1 for a pair) may be worked in one XMM register.
    static bool Fits(int d, int s, bool bPair);
    // d = d op s on the whole register (single or pair).
    void Binary(X86::SseOperation op, int d, int s, bool bPair, int nSingleForm, int nPairForm);
    // d = s op imm count (shift by immediate).
    void ShiftImmediate(X86::SseShiftImmediate op, int d, int s, int n, bool bPair);
    // x = x shifted right arithmetically by the count in c (or n when c is
    // -1).
    void ArithmeticShift(int x, int c, int n);
    // The unsigned greater-than of a over b into a new temporary.
    int GreaterThanUnsigned(int a, int b);
    // The signed less-than of a against b into nResult (which may be a or
    // b), with one temporary fewer than the biased compare.
    void LessThanSigned(int a, int b, int nResult);
    // x = all ones when bOnes, else 0, as r's new value.
    void FillResult(int r, bool bPair, bool bOnes);
    // EAX:EDX into d's XMM register.
    void WordsToRegister(int d);
    // The six division forms (0 div, 1 mod, 2 div.qd, 3 idiv.qd, 4 mod.qd,
    // 5 imod.qd): one div or idiv where it cannot trap, the routine
    // otherwise, with the cache kept on the inline path.
    Fixup Division(int nForm, uint8_t *pColdTarget, int d, int s);
    // Push and Pop: one register straight between the cache and the stack.
    Fixup StackTransfer(bool bPush, int r, int n);
    void Multiply(int x, int y);

    XmmRecord m_xmm[XmmCount];
    uint8_t m_cachedForm[256];
    struct ConstantSlot
    {
        uint32_t n[4];
        uint8_t *pAddress;
    };
    std::vector<ConstantSlot> m_constants;
};

} // namespace NXSKovara2JIT
