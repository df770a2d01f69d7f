/*
 * Turns the bytecode of one function into native code through two assemblers: the main one takes
 * the straight path, the side one the entry stubs and the failure exits. SetFunction names the
 * function, Analyze walks it and either refuses it or builds the sorted label list, and Compile
 * then emits it. The order matters, because Compile relies on the labels and overwrites opcodes
 * that Analyze has to read. Between instructions the main assembler caches registers, so each way
 * out has to write them back first. Jumps are recorded on their labels and patched once every
 * label has an address.
 */
#include "common/qvxxs/jit/nxs_jit_native_compiler.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <algorithm>

using namespace NXSKovara2Processor;

namespace NXSKovara2JIT {

namespace {

// Puts a little-endian 32-bit value together byte by byte, since operands sit at any alignment in
// the bytecode. The bytes 10 01 00 00 (hex) give 0x110. Callers cast the result to int32_t where
// the operand is signed.
uint32_t Word(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Registers 240 to 250, both ends included. Analyze refuses a function that writes one, and
// ChooseCarried never keeps one in a host register.
bool IsConstantRegister(int r)
{
    return r >= 240 && r <= 250;
}

// The operands of a memory instruction (0x80 to 0x8B).
struct MemoryOperands
{
    bool bFrame = false;
    bool bStore = false;
    // Bit 0 says a displacement is present, bit 1 an index. Frame forms always have a
    // displacement, so theirs is 1 or 3.
    int nMode = 0;
    int nType = 0;
    int nRegister = 0;
    int nBase = 0;
    // -1 means no index; DispatchMemory tests for it and turns it into 0xFF for the stub.
    int nIndex = -1;
    int nScale = 0;
    int32_t nDisp = 0;
};

// Reads either operand layout into one struct, so that the analysis, the pairing and the code
// generation agree on it. The opcode must already be known to be a memory opcode.
MemoryOperands DecodeMemoryOperands(const uint8_t *p)
{
    MemoryOperands form;
    const uint8_t op = p[0];
    if (op <= opStoreIndexDisp)
    {
        // The mode byte packs the type (bits 0 to 2), the base (bits 3 to 6, so registers 0 to 15
        // only) and the high bit of the scale (bit 7). 0x9A gives type 2 and base 3.
        const uint8_t m = p[1];
        form.bStore = op >= opStore;
        form.nMode = op & 3;
        form.nType = m & 7;
        form.nBase = (m >> 3) & 15;
        const bool bIndexed = (form.nMode & 2) != 0;
        if (bIndexed)
        {
            // The index byte lends its top bit to the scale, which leaves indexes 0 to 127. With a
            // mode byte of 0x9A, an index byte of 0x85 gives index 5 and scale 2 | 1 = 3.
            form.nIndex = p[2] & 0x7F;
            form.nScale = ((m >> 7) << 1) | (p[2] >> 7);
        }
        // An index byte pushes the register and the displacement one byte further on.
        form.nRegister = bIndexed ? p[3] : p[2];
        if (form.nMode & 1)
            form.nDisp = static_cast<int32_t>(Word(p + (bIndexed ? 4 : 3)));
        return form;
    }
    form.bFrame = true;
    form.bStore = op >= opStoreFrame;
    // Frame forms have no base, so the whole scale fits in the top three bits: 0x43 is type 3,
    // scale 2. The index has a full byte to itself.
    form.nType = p[1] & 7;
    form.nScale = p[1] >> 5;
    const bool bIndexed = (op & 1) != 0;
    form.nMode = bIndexed ? 3 : 1;
    form.nIndex = bIndexed ? p[2] : -1;
    form.nRegister = bIndexed ? p[3] : p[2];
    form.nDisp = static_cast<int32_t>(Word(p + (bIndexed ? 4 : 3)));
    return form;
}

bool IsMemoryOpcode(uint8_t op)
{
    return op >= opLoad && op <= opStoreFrameIndex;
}

// The registers an instruction writes (a pop range all it covers; the
// vector forms of 0xE4 and 0xE5 two).  r and n: the first and how many.
void WrittenRange(const uint8_t *p, int *pFirst, int *pCount)
{
    const uint8_t op = p[0];
    *pFirst = 0;
    *pCount = 0;
    // A store leaves the count at 0: its register operand is read, not written.
    if (IsMemoryOpcode(op))
    {
        const MemoryOperands form = DecodeMemoryOperands(p);
        if (!form.bStore)
        {
            *pFirst = form.nRegister;
            *pCount = 1;
        }
        return;
    }
    // opAdjustStack is left out because an immediate follows its opcode, and the first byte of
    // that would be taken for a register number.
    if ((op >= opMove && op <= opFloatNegate && op != opAdjustStack) ||
        (op >= opAdd && op <= opFloatCompareGreaterEqual) || op == opPop)
    {
        *pFirst = p[1];
        *pCount = 1;
    }
    else if (op == opPopRange)
    {
        *pFirst = p[1];
        *pCount = p[2];
    }
    else if (op >= opDoubleGroup && op <= opSelectGroup)
    {
        *pFirst = p[2];
        *pCount = op >= opVectorGroup ? 2 : 1;
    }
}

// Counts the register operands of the forms a loop keeps in registers
// (memory, register and immediate arithmetic, moves, compares and the
// conditional jump).  False for an instruction after which nothing stays
// cached: a call, return, system call or a routine form of its own.
bool CountRegisterUses(const uint8_t *p, uint32_t *pCounts)
{
    // Counts go up once per operand, so a register that is both source and destination of one
    // instruction counts twice.
    const uint8_t op = p[0];
    if (IsMemoryOpcode(op))
    {
        // Only the value: an address is computed from the register file.
        ++pCounts[DecodeMemoryOperands(p).nRegister & 0xFF];
        return true;
    }
    switch (op)
    {
    case opMoveImmediate:
    case opNegate:
    case opNot:
    case opFloatNegate:
    case opJumpIfClear:
    case opJumpIfSet:
        ++pCounts[p[1]];
        return true;
    case opMaskMove:
        ++pCounts[p[3]];
        ++pCounts[p[1]];
        ++pCounts[p[2]];
        return true;
    case opNop:
    case opJump:
        return true;
    default:
        break;
    }
    // Both operands count, the destination too, since the two-operand forms also read it.
    if ((op >= opMove && op <= opMultiplyImmediate) || (op >= opAdd && op <= opFloatCompareGreaterEqual))
    {
        ++pCounts[p[1]];
        ++pCounts[p[2]];
        return true;
    }
    return false;
}

} // namespace

// The assemblers are borrowed: the destructor releases neither, so the caller has to keep them
// alive while this object uses them.
NativeCompiler::NativeCompiler(Kovara2Assembler *pMain, Kovara2Assembler *pSide)
    : m_pMain(pMain), m_pSide(pSide), m_pCode(nullptr), m_pCompiled(nullptr), m_nBase(0), m_nLength(0),
      m_bFrameRange(0), m_nFrameMinimum(0), m_nFrameEnd(0), m_bRejected(0), m_nRejection(rejectNone)
{}

NativeCompiler::~NativeCompiler() {}

void NativeCompiler::SetAssemblers(Kovara2Assembler *pMain, Kovara2Assembler *pSide)
{
    m_pMain = pMain;
    m_pSide = pSide;
}

// pCode and pCompiled run in parallel, both indexed by the offset from the function's start; nBase
// turns such an offset into a module position. Compile writes through both pointers. Results of an
// earlier analysis stay in place here, so Analyze has to come next.
void NativeCompiler::SetFunction(uint8_t *pCode, uint8_t *pCompiled, uint32_t nBase, uint32_t nLength)
{
    m_pCode = pCode;
    m_pCompiled = pCompiled;
    m_nBase = nBase;
    m_nLength = nLength;
}

// Binary search, which needs m_labels sorted by offset. Returns null when no label is there. The
// pointer goes stale as soon as a label is inserted or the list is cleared.
NativeCompiler::Label *NativeCompiler::FindLabel(uint32_t nOffset)
{
    auto it = std::lower_bound(m_labels.begin(), m_labels.end(), nOffset,
                               [](const Label &label, uint32_t n) { return label.nOffset < n; });
    return it != m_labels.end() && it->nOffset == nOffset ? &*it : nullptr;
}

// Inserts at the sorted position and skips a duplicate, so several jumps to one target share a
// label and FindLabel's search keeps working.
void NativeCompiler::AddLabel(uint32_t nOffset)
{
    auto it = std::lower_bound(m_labels.begin(), m_labels.end(), nOffset,
                               [](const Label &label, uint32_t n) { return label.nOffset < n; });
    if (it == m_labels.end() || it->nOffset != nOffset)
    {
        Label label;
        label.nOffset = nOffset;
        m_labels.insert(it, label);
    }
}

// Returns false so that Analyze can leave with the reason in a single statement. Once m_bRejected
// is set, Compile does nothing until an analysis succeeds.
bool NativeCompiler::Reject(Rejection nWhy)
{
    m_bRejected = 1;
    m_nRejection = nWhy;
    m_labels.clear();
    return false;
}

// Works in two passes: the first decodes from start to end and collects labels and jumps, the
// second checks the jumps and counts them per label. The second has to wait, because a forward
// jump's target has not been decoded when the jump is met.
bool NativeCompiler::Analyze()
{
    m_labels.clear();
    m_entries.clear();
    m_bFrameRange = 0;
    m_nFrameMinimum = 0;
    m_nFrameEnd = 0;
    m_bRejected = 0;
    m_nRejection = rejectNone;
    // An empty function is accepted; Compile then emits only the final exit.
    if (m_nLength == 0)
        return true;
    // Instruction starts, to check that every jump lands on one: a label
    // anywhere else would stay unbound and its jump would go to address 0.
    std::vector<uint8_t> starts(m_nLength, 0);
    std::vector<uint32_t> targets;
    std::vector<uint32_t> sources;
    uint32_t p = 0;
    while (p < m_nLength)
    {
        const uint8_t *pI = m_pCode + p;
        InstructionInfo info;
        info.nFlags = 0;
        Decode(&info, pI);
        // A length of 0 or less would also keep this walk from advancing.
        if (info.nKind == kindUndefined || info.nLength <= 0)
            return Reject(rejectUndefined);
        const uint32_t nNext = p + static_cast<uint32_t>(info.nLength);
        if (nNext > m_nLength)
            return Reject(rejectTruncated);
        starts[p] = 1;
        const uint8_t op = pI[0];
        // Keeps register ranges within 0 to 255: first 200 with count 56 ends at 255 and passes,
        // count 57 is refused. Checked before the loop below, which walks the written registers.
        if ((op == opPushRange || op == opPopRange) && static_cast<uint32_t>(pI[1]) + pI[2] > 256)
            return Reject(rejectRegisterRange);
        int nFirst, nCount;
        WrittenRange(pI, &nFirst, &nCount);
        for (int r = nFirst; r < nFirst + nCount; ++r)
        {
            // The whole written range counts: a two-register vector form that starts at 239 also
            // writes 240 and is refused.
            if (IsConstantRegister(r))
                return Reject(rejectConstantWrite);
        }
        // Only accesses without an index have a range known at compile time. The range found here
        // is what each entry stub hands to LoadFramePointer.
        if (op == opLoadFrame || op == opStoreFrame)
        {
            const int32_t nDisp = static_cast<int32_t>(Word(pI + 3));
            const int32_t nEnd = nDisp + static_cast<int32_t>(GetDataTypeSize(pI[1] & 7));
            // The first access seeds both bounds. Starting from 0 would stretch the range: a lone
            // 8-byte access at 16 must give [16, 24), not [0, 24).
            if (!m_bFrameRange)
            {
                m_bFrameRange = 1;
                m_nFrameMinimum = nDisp;
                m_nFrameEnd = nEnd;
            }
            m_nFrameMinimum = std::min(m_nFrameMinimum, nDisp);
            m_nFrameEnd = std::max(m_nFrameEnd, nEnd);
        }
        if (op == opJump || op == opJumpIfClear || op == opJumpIfSet)
        {
            // Displacements count from the end of the jump: with nNext at 25, -25 leads to offset
            // 0. The sum is done in 64 bits so that it can't wrap around into the valid range.
            const int64_t nTarget =
                static_cast<int64_t>(nNext) + static_cast<int32_t>(Word(pI + (op == opJump ? 1 : 2)));
            if (nTarget < 0 || nTarget >= static_cast<int64_t>(m_nLength))
                return Reject(rejectJumpTarget);
            targets.push_back(static_cast<uint32_t>(nTarget));
            sources.push_back(p);
            AddLabel(static_cast<uint32_t>(nTarget));
        }
        // Execution does not simply run on past these, so the next instruction gets a label. That
        // makes Compile start it with an empty register cache and try to give it an entry.
        if (op == opJump || op == opJumpRegister || (op >= opCall && op <= opReturn))
        {
            if (nNext < m_nLength)
                AddLabel(nNext);
        }
        p = nNext;
    }
    for (size_t i = 0; i < targets.size(); ++i)
    {
        if (!starts[targets[i]])
            return Reject(rejectJumpTarget);
        Label *pLabel = FindLabel(targets[i]);
        // A jump to itself counts as backward. That matches the test for a negative displacement
        // in the code generation, as such a jump goes back by its own length.
        if (targets[i] > sources[i])
            ++pLabel->nForward;
        else
        {
            ++pLabel->nBackward;
            pLabel->nLastBack = std::max(pLabel->nLastBack, sources[i]);
        }
    }
    // Needs the finished counts and nLastBack of every label, so it comes last.
    ChooseCarried();
    return true;
}

void NativeCompiler::ChooseCarried()
{
    // A loop head is reached only by falling through and by its back edges;
    // a loop without other labels and without calls keeps the registers it
    // uses most in host registers from one pass to the next.
    for (size_t k = 0; k < m_labels.size(); ++k)
    {
        Label &head = m_labels[k];
        head.carried.clear();
        // A forward jump to the head would arrive without the carried registers loaded, and a
        // label with no back edge is no loop.
        if (head.nForward != 0 || head.nBackward == 0)
            continue;
        // Labels are sorted, so looking at the next one is enough. With the last back edge at 40,
        // a next label at 20 rules the loop out and one at 46 does not.
        if (k + 1 < m_labels.size() && m_labels[k + 1].nOffset <= head.nLastBack)
            continue;
        uint32_t counts[256] = {};
        uint8_t written[256] = {};
        bool bPlain = true;
        // Runs up to and including the last back edge, since a conditional jump reads a register
        // as well.
        for (uint32_t p = head.nOffset; p <= head.nLastBack && bPlain;)
        {
            const uint8_t *pI = m_pCode + p;
            bPlain = CountRegisterUses(pI, counts);
            int nFirst, nCount;
            WrittenRange(pI, &nFirst, &nCount);
            // A pair form writes the next register too.
            for (int r = nFirst; nCount > 0 && r <= nFirst + nCount && r < 256; ++r)
                written[r] = 1;
            p += static_cast<uint32_t>(GetInstructionLength(pI[0]));
        }
        if (!bPlain)
            continue;
        // sp and bp are left out along with the constant registers. The flag records whether the
        // loop may change the register or only reads it.
        for (int r = 0; r < 256; ++r)
        {
            if (counts[r] != 0 && !IsConstantRegister(r) && r != registerSP && r != registerBP)
                head.carried.push_back(CarriedRegister{r, written[r] != 0});
        }
        // Most used first; being stable, the sort leaves equal counts in ascending register order.
        std::stable_sort(head.carried.begin(), head.carried.end(),
                         [&counts](const CarriedRegister &a, const CarriedRegister &b) {
                             return counts[a.nRegister] > counts[b.nRegister];
                         });
    }
}

// Tells whether two neighbouring instructions can be emitted as one operation on two registers.
// The caller must make sure that the second one lies within the function and has no label, because
// a jump to it would need code of its own.
bool NativeCompiler::CanPair(const InstructionInfo &a, const uint8_t *pA)
{
    const uint8_t *pB = pA + a.nLength;
    const uint8_t opA = pA[0];
    const uint8_t opB = pB[0];
    // A pair is an even register and the one after it: 4 and 5 qualify, 5 and 6 do not.
    auto regs = [](int ra, int rb) { return (ra & 1) == 0 && rb == ra + 1; };
    if (IsMemoryOpcode(opA))
    {
        const MemoryOperands ma = DecodeMemoryOperands(pA);
        // A 32-bit load into an even register followed by zeroing the next one also counts as a
        // pair, although the two opcodes differ.
        if (!ma.bStore && ma.nType == dataUInt32 && opA != opStoreFrame && opA != opStoreFrameIndex && opA != opStore &&
            opB == opMove && (ma.nRegister & 1) == 0 && pB[1] == ma.nRegister + 1 && pB[2] == registerZero)
            return opA <= opLoadIndexDisp || opA == opLoadFrame || opA == opLoadFrameIndex;
        // Otherwise only 64-bit accesses pair. Equal mode bytes mean the same type and, for the
        // base forms, the same base register.
        if (!IsMemoryOpcode(opB) || ma.nType != dataInt64 || pA[1] != pB[1])
            return false;
        const MemoryOperands mb = DecodeMemoryOperands(pB);
        if (!regs(ma.nRegister, mb.nRegister))
            return false;
        const bool bSameIndex = ma.nIndex == mb.nIndex;
        if (opA == opB)
        {
            if (opA == opLoadDisp || opA == opStoreDisp || opA == opLoadFrame || opA == opStoreFrame)
                return mb.nDisp == ma.nDisp + 8;
            if (opA == opLoadIndexDisp || opA == opStoreIndexDisp || opA == opLoadFrameIndex ||
                opA == opStoreFrameIndex)
                return bSameIndex && mb.nScale == ma.nScale && mb.nDisp == ma.nDisp + 8;
            return false;
        }
        // A form without a displacement stands for 0, so its partner has to be at exactly 8.
        if ((opA == opLoad && opB == opLoadDisp) || (opA == opStore && opB == opStoreDisp))
            return mb.nDisp == 8;
        if ((opA == opLoadIndex && opB == opLoadIndexDisp) || (opA == opStoreIndex && opB == opStoreIndexDisp))
            return bSameIndex && mb.nScale == ma.nScale && mb.nDisp == 8;
        return false;
    }
    if (opA != opB)
        return false;
    const bool bTwo = regs(pA[1], pB[1]) && regs(pA[2], pB[2]);
    if (opA == opMove || (opA >= opAdd && opA <= opMultiply) || (opA >= opAnd && opA <= opXor) ||
        (opA >= opFloatAdd && opA <= opFloatDivide) || (opA >= opCompareNotEqual && opA <= opFloatCompareGreaterEqual))
        return bTwo;
    // Counts of 64 and more compile to a fill of their own, never as a pair.
    if (opA >= opShiftRightLogicalImmediate && opA <= opShiftLeftImmediate)
        return bTwo && pA[3] == pB[3] && pA[3] < 64;
    if (opA == opMaskMove)
        return bTwo && regs(pA[3], pB[3]);
    if (opA == opAddImmediate || opA == opMultiplyImmediate)
        return bTwo && Word(pA + 3) == Word(pB + 3);
    // Here both instructions must name the same count register, not two adjacent ones.
    if (opA >= opShiftRightLogical && opA <= opShiftLeft)
        return regs(pA[1], pB[1]) && pA[2] == pB[2];
    if (opA == opPackedGroup)
    {
        const uint8_t f = pA[1];
        if (f != pB[1] || f > 135 || (f >= 56 && f <= 63) || (f >= 112 && f <= 127))
            return false;
        // These functions need the same last operand in both instructions, where the others need
        // an adjacent pair.
        if (f >= 32 && f <= 55)
            return regs(pA[2], pB[2]) && pA[3] == pB[3];
        return regs(pA[2], pB[2]) && regs(pA[3], pB[3]);
    }
    if (opA == opPackedImmediateGroup)
        return pA[1] == pB[1] && regs(pA[2], pB[2]) && regs(pA[3], pB[3]) && pA[4] == pB[4];
    return false;
}

// Points a failure jump of the main code at a new side stub that raises nBits and leaves at nIP.
// Passing the instruction's own position makes the interpreter run it again; passing the next one
// skips it. A null fixup means there is no failure path.
void NativeCompiler::EmitStub(Fixup fixup, uint32_t nBits, uint32_t nIP)
{
    if (fixup == nullptr)
        return;
    m_pMain->PatchJump(fixup, m_pSide->GetCurrentBuffer()->GetCurrentAddress());
    m_pSide->RaiseInterrupt(nBits);
    m_pSide->EmitExit(static_cast<int32_t>(nIP));
}

// Emits the access inline and gives it a side stub for the case the inline code can't finish.
// Returns false when the assembler reports no such case.
bool NativeCompiler::DispatchMemory(const uint8_t *p, uint32_t ip, uint32_t nNext, uint32_t nPairNext, bool bPair)
{
    Kovara2Assembler &a = *m_pMain;
    const MemoryOperands m = DecodeMemoryOperands(p);
    Fixup fixup;
    if (m.bFrame)
        fixup = m.bStore
                    ? a.StoreFrame(nullptr, m.nIndex >= 0, m.nType, m.nRegister, m.nIndex, m.nScale, m.nDisp, bPair)
                    : a.LoadFrame(nullptr, m.nIndex >= 0, m.nType, m.nRegister, m.nIndex, m.nScale, m.nDisp, bPair);
    else
        fixup = m.bStore ? a.Store(nullptr, m.nMode, m.nType, m.nRegister, m.nBase, m.nIndex, m.nScale, m.nDisp, bPair)
                         : a.Load(nullptr, m.nMode, m.nType, m.nRegister, m.nBase, m.nIndex, m.nScale, m.nDisp, bPair);
    if (fixup == nullptr)
        return false;
    // The stub redoes the access through the interpreter's own path, so it
    // leaves the context as the interpreter does (a failed frame access
    // stays at the instruction, a failed base-form load stores 0).
    MemoryAccess access = {};
    access.nForm = m.bFrame ? MemoryAccess::formFrame : MemoryAccess::formBase;
    access.bStore = m.bStore;
    access.nType = static_cast<uint8_t>(m.nType);
    access.nRegister = static_cast<uint8_t>(m.nRegister);
    access.nBase = static_cast<uint8_t>(m.nBase);
    access.nIndex = m.nIndex < 0 ? 0xFF : static_cast<uint8_t>(m.nIndex);
    access.nScale = static_cast<uint8_t>(m.nScale);
    access.bPair = bPair;
    access.nDisp = m.nDisp;
    access.nIP = ip;
    access.nNextIP = nNext;
    // Same as nNextIP when there is no pair, because the caller then adds a second length of 0.
    access.nPairNextIP = nPairNext;
    a.PatchJump(fixup, m_pSide->EmitMemoryStub(access));
    return true;
}

// The target may not have an address yet, so the jump waits on its label until Compile's last
// loop. Analyze has labelled every jump target, so the lookup succeeds for those.
void NativeCompiler::AddPending(uint32_t nTarget, Fixup jump)
{
    if (Label *pTarget = FindLabel(nTarget))
        pTarget->target.pending.push_back(jump);
}

// Closes a loop that keeps registers in host registers. The jump lands behind the head's loads, so
// ArrangeCarried must first put every carried register where the head expects it. If the poll
// leaves, the values are written back on that path only, and the interpreter resumes at the jump
// itself.
void NativeCompiler::EmitBackEdge(Label &head, uint8_t op, int r, uint32_t ip)
{
    Kovara2Assembler &a = *m_pMain;
    a.ArrangeCarried(head.carried.data(), static_cast<int>(head.carried.size()));
    EmitStub(a.WriteBackOnPath(a.PollInterrupts(nullptr)), 0, ip);
    head.target.pending.push_back(op == opJump ? a.JumpTo(nullptr) : a.BranchOnBit0(r, op == opJumpIfSet, nullptr));
}

// Polling on backward jumps keeps a loop from running on without ever noticing an interrupt. The
// flush comes first so that the register file is up to date if the poll leaves at ip.
void NativeCompiler::PollBackward(int32_t nRel, uint32_t ip)
{
    if (nRel < 0)
    {
        m_pMain->FlushRegisters();
        EmitStub(m_pMain->PollInterrupts(nullptr), 0, ip);
    }
}

// Emits one instruction, or a pair when step.bPair is set, and reports back through the step: a
// failure jump for Compile to patch, whether the block ends here, and whether the opcode was
// handled.
void NativeCompiler::EmitInstruction(Step &step)
{
    Kovara2Assembler &a = *m_pMain;
    Kovara2Assembler &side = *m_pSide;
    const uint8_t *pI = step.pI;
    const uint8_t op = pI[0];
    const uint32_t p = step.p;
    const uint32_t n = step.nLength;
    const uint32_t ip = step.ip;
    const uint32_t next = step.next;
    const uint32_t nSecond = step.nSecond;
    const bool bPair = step.bPair;
    switch (op)
    {
    case opLoad:
    case opLoadDisp:
    case opLoadIndex:
    case opLoadIndexDisp:
    case opStore:
    case opStoreDisp:
    case opStoreIndex:
    case opStoreIndexDisp:
    case opLoadFrame:
    case opLoadFrameIndex:
    case opStoreFrame:
    case opStoreFrameIndex:
        DispatchMemory(pI, ip, next, next + nSecond, bPair);
        break;
    case opMove:
        a.Move(pI[1], pI[2], bPair);
        break;
    case opConvertF2I:
        a.ConvertF2I(pI[1], pI[2]);
        break;
    case opConvertI2F:
        a.ConvertI2F(pI[1], pI[2]);
        break;
    case opShiftRightLogicalImmediate:
    case opShiftLeftImmediate:
        // Counts of 64 and more leave 0, as the interpreter's shifts.
        if (pI[3] >= 64)
            a.Move(pI[1], registerZero, false);
        else if (op == opShiftRightLogicalImmediate)
            a.ShiftRightLogicalImm(pI[1], pI[2], pI[3], bPair);
        else
            a.ShiftLeftImm(pI[1], pI[2], pI[3], bPair);
        break;
    case opShiftRightArithImmediate:
        // 63 already gives the sign fill of every larger count.
        a.ShiftRightArithImm(pI[1], pI[2], pI[3] >= 64 ? 63 : pI[3], bPair);
        break;
    case opMaskMove:
        a.MaskMove(pI[1], pI[2], pI[3], bPair);
        break;
    case opAddImmediate:
        a.AddImm(pI[1], pI[2], static_cast<int32_t>(Word(pI + 3)), bPair);
        break;
    case opMultiplyImmediate:
        a.MulImm(pI[1], pI[2], static_cast<int32_t>(Word(pI + 3)), bPair);
        break;
    case opAdjustStack: {
        // The side stub completes a failed adjustment and goes on at the next instruction rather
        // than repeating this one.
        const Fixup adjust = a.AdjustStack(ip, static_cast<int32_t>(Word(pI + 1)));
        if (adjust != nullptr)
            a.PatchJump(adjust, side.EmitStackAdjustStub(static_cast<int32_t>(next)));
        break;
    }
    case opMoveImmediate:
        a.MoveImm64(pI[1], Word(pI + 2), Word(pI + 6));
        break;
    case opNegate:
        a.Neg(pI[1]);
        break;
    case opNot:
        a.Not(pI[1]);
        break;
    case opFloatNegate:
        a.FNeg(pI[1]);
        break;
    case opAdd:
        a.Add(pI[1], pI[2], bPair);
        break;
    case opSubtract:
        a.Sub(pI[1], pI[2], bPair);
        break;
    case opMultiply:
        a.Mul(pI[1], pI[2], bPair);
        break;
    case opDivide:
    case opModulo:
    case opDivideQD:
    case opSignedDivideQD:
    case opModuloQD:
    case opSignedModuloQD: {
        typedef Fixup (Kovara2Assembler::*Division)(uint8_t *, int, int);
        const Division forms[] = {&Kovara2Assembler::Div,    &Kovara2Assembler::Mod,   &Kovara2Assembler::DivQD,
                                  &Kovara2Assembler::IDivQD, &Kovara2Assembler::ModQD, &Kovara2Assembler::IModQD};
        // Maps the opcode to its place in forms: opDivide is 0 and opDivideQD is 2. This relies on
        // the opcodes being consecutive in the order of the cases above, so the table and the
        // enumeration have to change together.
        const int k = op <= opModulo ? op - opDivide : op - opDivideQD + 2;
        // A zero divisor leaves d as it was and ip after the
        // division, as the interpreter does.
        step.fixup = (a.*forms[k])(nullptr, pI[1], pI[2]);
        step.nBits = interruptZeroDivision;
        break;
    }
    case opAnd:
        a.And(pI[1], pI[2], bPair);
        break;
    case opOr:
        a.Or(pI[1], pI[2], bPair);
        break;
    case opXor:
        a.Xor(pI[1], pI[2], bPair);
        break;
    case opShiftRightLogical:
        a.ShiftRightLogical(pI[1], pI[2], bPair);
        break;
    case opShiftRightArith:
        a.ShiftRightArith(pI[1], pI[2], bPair);
        break;
    case opShiftLeft:
        a.ShiftLeft(pI[1], pI[2], bPair);
        break;
    case opSignExtend32:
        a.SignExtend32(pI[1], pI[2]);
        break;
    case opSignExtend16:
        a.SignExtend16(pI[1], pI[2]);
        break;
    case opSignExtend8:
        a.SignExtend8(pI[1], pI[2]);
        break;
    case opFloatAdd:
        a.FAdd(pI[1], pI[2], bPair);
        break;
    case opFloatSubtract:
        a.FSub(pI[1], pI[2], bPair);
        break;
    case opFloatMultiply:
        a.FMul(pI[1], pI[2], bPair);
        break;
    case opFloatDivide:
        a.FDiv(pI[1], pI[2], bPair);
        break;
    case opMultiplyDQ:
        a.MulDQ(pI[1], pI[2]);
        break;
    case opSignedMultiplyDQ:
        a.IMulDQ(pI[1], pI[2]);
        break;
    case opJump: {
        const int32_t nRel = static_cast<int32_t>(Word(pI + 1));
        // Only a backward jump can lead to a head with carried registers, as ChooseCarried skips
        // labels with forward jumps. For p 20, n 5 and nRel -15 the target is 10; the unsigned sum
        // wraps to the right value.
        Label *pHead = nRel < 0 ? FindLabel(p + n + nRel) : nullptr;
        if (pHead != nullptr && !pHead->carried.empty())
        {
            EmitBackEdge(*pHead, op, -1, ip);
            break;
        }
        // Code at a label starts with an empty cache, so everything has to be in the register file
        // before the jump.
        a.FlushRegisters();
        PollBackward(nRel, ip);
        AddPending(p + n + nRel, a.JumpForward());
        break;
    }
    case opJumpRegister:
        a.FlushRegisters();
        // The direction is unknown until run time, so this polls every time.
        EmitStub(a.PollInterrupts(nullptr), 0, ip);
        a.JumpIndirect(pI[1]);
        // Jumps whose target is known only at run time pass -1 here instead of a position.
        a.EmitExit(-1);
        a.ResetRegisters();
        step.bBlockEnd = true;
        break;
    case opJumpIfClear:
    case opJumpIfSet: {
        const int32_t nRel = static_cast<int32_t>(Word(pI + 2));
        Label *pHead = nRel < 0 ? FindLabel(p + n + nRel) : nullptr;
        if (pHead != nullptr && !pHead->carried.empty())
        {
            EmitBackEdge(*pHead, op, pI[1], ip);
            break;
        }
        // A forward jump writes the cache back on its taken path only.
        if (nRel < 0)
        {
            a.FlushRegisters();
            PollBackward(nRel, ip);
        }
        AddPending(p + n + nRel, op == opJumpIfClear ? a.CnJump(pI[1]) : a.CJump(pI[1]));
        break;
    }
    case opCall:
    case opCallRegister:
        a.FlushRegisters();
        // If the return position can't be pushed, execution leaves at the call itself, so the
        // interpreter carries out the whole call again.
        EmitStub(a.PushReturn(next), interruptStackExtension, ip);
        a.FlushRegisters();
        if (op == opCall)
        {
            a.EnterCompiled(Word(pI + 1));
            // Taken when EnterCompiled does not go on in native code: the interpreter continues at
            // the callee's start.
            a.EmitExit(static_cast<int32_t>(Word(pI + 1)));
        }
        else
        {
            a.JumpIndirect(pI[1]);
            a.FlushRegisters();
            a.EmitExit(-1);
        }
        a.ResetRegisters();
        step.bBlockEnd = true;
        break;
    case opSysCall:
        // The instruction after it is an entry as before: a call that goes
        // through the run loop comes back there.
        a.SysCall(Word(pI + 1), next);
        a.ResetRegisters();
        step.bBlockEnd = true;
        break;
    case opSysCallRegister:
        a.SysCallIndirect(pI[1]);
        a.FlushRegisters();
        a.EmitExit(static_cast<int32_t>(next));
        a.ResetRegisters();
        step.bBlockEnd = true;
        break;
    case opReturn:
        EmitStub(a.Ret(), interruptMemoryRead, ip);
        a.FlushRegisters();
        a.EmitExit(-1);
        a.ResetRegisters();
        step.bBlockEnd = true;
        break;
    case opPush:
    case opPushRange:
        // A single push is a range of one. On failure the exit is at this instruction, not after
        // it, so the interpreter repeats the push.
        EmitStub(a.Push(pI[1], op == opPush ? 1 : pI[2]), interruptStackExtension, ip);
        break;
    case opPop:
    case opPopRange:
        EmitStub(a.Pop(pI[1], op == opPop ? 1 : pI[2]), interruptMemoryRead, ip);
        break;
    case opHintGroup:
        // Hints other than 4, 5, 8 and 9 emit nothing. A failed prefetch leaves after the hint,
        // since Compile sets nExit to the next instruction.
        if (pI[1] == 4 || pI[1] == 5)
        {
            step.fixup = a.PrefetchTLB(pI[1] - 4, pI[2]);
            step.nBits = interruptMemoryRead;
        }
        else if (pI[1] == 8 || pI[1] == 9)
            a.UnfetchTLB(pI[1] - 8, pI[2]);
        break;
    case opDoubleGroup:
        a.DoubleFunction(pI[1], pI[2], pI[3]);
        break;
    case opPackedGroup:
        a.PackedOp(pI[1], pI[2], pI[3], bPair);
        break;
    case opPackedImmediateGroup:
        a.PackedImmOp(pI[1], pI[2], pI[3], pI[4], bPair);
        break;
    case opVectorGroup:
        a.Float32Op(pI[1], pI[2], pI[3]);
        break;
    case opSelectGroup:
        a.VectorSelect(pI[1], pI[2], pI[3], pI[4]);
        break;
    case opNop:
        break;
    case opCompareNotEqual:
    case opCompareEqual:
    case opCompareLess:
    case opCompareLessEqual:
    case opCompareGreater:
    case opCompareGreaterEqual:
    case opCompareCarry:
    case opCompareCarryZero:
    case opFloatCompareNotEqual:
    case opFloatCompareEqual:
    case opFloatCompareLess:
    case opFloatCompareLessEqual:
    case opFloatCompareGreater:
    case opFloatCompareGreaterEqual:
        // The comparison is passed as its distance from opCompareNotEqual, which is 0, so the
        // assembler's numbering has to follow the opcode order.
        a.Compare(op - opCompareNotEqual, pI[1], pI[2], bPair);
        break;
    default:
        // Only undefined opcodes come here, which the analysis refuses;
        // leave to the interpreter all the same.
        a.FlushRegisters();
        a.EmitExit(static_cast<int32_t>(ip));
        a.ResetRegisters();
        step.bBlockEnd = true;
        step.bHandled = false;
        break;
    }
}

// Has to run after the instruction is emitted, because its operands may still use what the cache
// knows about the old values.
void NativeCompiler::ForgetWrittenRegisters(const uint8_t *pI, bool bPair)
{
    // Every written register, a pop range's whole span included, drops
    // what was derived from it.  A write of bp needs nothing more: each
    // frame access computes its address from bp and the stack record.
    int nFirst, nCount;
    WrittenRange(pI, &nFirst, &nCount);
    // A pair writes the second instruction's register as well, which is always the next one.
    if (bPair && nCount == 1)
        nCount = 2;
    for (int r = nFirst; r < nFirst + nCount && r < 256; ++r)
        m_pMain->RegisterWritten(r);
}

// Makes offset p a place where the interpreter can enter native code. Returns false when there is
// no room for an entry; Compile then treats the next instruction as a block start, and so tries
// again until one fits.
bool NativeCompiler::EmitBlockEntry(uint32_t p, uint8_t *pEntry, int64_t *pLastEntry)
{
    Kovara2Assembler &a = *m_pMain;
    Kovara2Assembler &side = *m_pSide;
    // Each entry takes four bytes of the compiled table, starting at its own offset. After an
    // entry at 10, which fills 10 to 13, the next can be at 14 at the earliest, and none may run
    // past the function's end.
    if ((*pLastEntry >= 0 && p < *pLastEntry + 4) || p + 4 > m_nLength)
    {
        // The next instruction may become the entry instead, so it must not depend on values
        // cached by this one.
        a.FlushRegisters();
        a.ResetRegisters();
        return false;
    }
    // Overwrites the opcode in the code copy. This must wait until the instruction has been
    // decoded and emitted, since both read it from here.
    m_pCode[p] = opEnterNative;
    uint8_t *pStub = side.GetCurrentBuffer()->GetCurrentAddress();
    const uint32_t nStub = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pStub));
    // Stores the low 32 bits of the stub's address, low byte first, at the same offset as the
    // opcode.
    for (int i = 0; i < 4; ++i)
        m_pCompiled[p + i] = static_cast<uint8_t>(nStub >> (8 * i));
    *pLastEntry = p;
    m_entries.push_back(p);
    side.EmitEntry();
    // Every entry of a function with frame accesses takes the frame pointer
    // from bp as it stands when it is entered: the function may read its
    // caller's frame before it sets bp.
    if (m_bFrameRange)
    {
        // Checks the function's whole constant frame range once per entry. On failure the stub
        // raises the interrupt and leaves at this same instruction.
        const Fixup frame = side.LoadFramePointer(m_nFrameMinimum, m_nFrameEnd, nullptr);
        side.JumpTo(pEntry);
        if (frame != nullptr)
        {
            side.PatchJump(frame, side.GetCurrentBuffer()->GetCurrentAddress());
            side.RaiseInterrupt(interruptMemoryRead);
            side.EmitExit(static_cast<int32_t>(m_nBase + p));
        }
    }
    else
        side.JumpTo(pEntry);
    return true;
}

// Emits the function in one pass over the bytecode, in step with the labels from Analyze. The main
// code is laid out in bytecode order, while stubs go to the side buffer as they come up.
void NativeCompiler::Compile()
{
    if (m_bRejected)
        return;
    Kovara2Assembler &a = *m_pMain;
    a.ResetRegisters();
    m_pSide->ResetRegisters();
    m_entries.clear();
    m_unhandled.clear();
    // -1 means no entry has been placed yet, so the spacing test doesn't apply to the first one.
    int64_t nLastEntry = -1;
    bool bBlockStart = true;
    uint32_t p = 0;
    while (p < m_nLength)
    {
        uint8_t *pEntry = nullptr;
        if (Label *pLabel = FindLabel(p))
        {
            // Falling into a label must leave the same state as jumping to it: everything in the
            // register file and nothing cached.
            a.FlushRegisters();
            a.ResetRegisters();
            // A loop head's entry stub comes in before the loads of the
            // registers it keeps; its jumps back come in after them.
            pEntry = a.GetCurrentBuffer()->GetCurrentAddress();
            if (!pLabel->carried.empty())
                a.LoadCarried(pLabel->carried.data(), static_cast<int>(pLabel->carried.size()));
            // Taken after the loads, so a back edge skips them; pEntry, taken before, makes an
            // entry from outside run them.
            pLabel->target.pAddress = a.GetCurrentBuffer()->GetCurrentAddress();
            bBlockStart = true;
        }
        else
            pEntry = a.GetCurrentBuffer()->GetCurrentAddress();
        Step step;
        step.pI = m_pCode + p;
        InstructionInfo info;
        info.nFlags = 0;
        Decode(&info, step.pI);
        step.p = p;
        step.nLength = static_cast<uint32_t>(info.nLength);
        step.ip = m_nBase + p;
        step.next = step.ip + step.nLength;
        // Bounds are tested first, so CanPair never looks at an instruction beyond the end, and a
        // label on the second instruction rules the pair out. The next opcode is still intact, as
        // entries are written only for instructions already emitted.
        step.bPair =
            p + 2 * step.nLength <= m_nLength && FindLabel(p + step.nLength) == nullptr && CanPair(info, step.pI);
        step.nSecond = step.bPair ? static_cast<uint32_t>(GetInstructionLength(step.pI[step.nLength])) : 0;
        step.nExit = step.next;
        a.SetInstructionIP(step.ip);
        EmitInstruction(step);
        if (!step.bHandled)
            m_unhandled.push_back(p);
        ForgetWrittenRegisters(step.pI, step.bPair);
        // Most instructions leave the fixup null or have already made their own stub, and then
        // this does nothing.
        EmitStub(step.fixup, step.nBits, step.nExit);
        bool bNextBlockStart = step.bBlockEnd;
        // The stub is made after the instruction's code but jumps to pEntry, the address saved
        // before it.
        if (bBlockStart && !EmitBlockEntry(p, pEntry, &nLastEntry))
            bNextBlockStart = true;
        bBlockStart = bNextBlockStart;
        // Steps over both instructions of a pair; nSecond is 0 otherwise.
        p += step.nLength + step.nSecond;
    }
    // Code that runs off the end of the function leaves for the interpreter
    // at the next byte.
    a.FlushRegisters();
    a.EmitExit(static_cast<int32_t>(m_nBase + m_nLength));
    // Every label has its address by now: each sits on an instruction start, and pairing never
    // swallows one.
    for (Label &label : m_labels)
    {
        for (Fixup fixup : label.target.pending)
            a.PatchJump(fixup, label.target.pAddress);
    }
}

} // namespace NXSKovara2JIT
