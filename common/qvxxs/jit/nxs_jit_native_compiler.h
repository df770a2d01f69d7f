// The native compiler: compiles one function of a module at a time.  An
// analysis pass walks the function (labels at jump targets and after
// control transfers, the range of its plain frame accesses, what cannot be
// compiled); a compile pass then calls the main assembler once per
// instruction, with the rare paths (entry stubs, guard exits) in the side
// buffer.  Block starts become entry points: their opcode byte is patched
// to 0xFF and the compiled-code table holds the stub's address.
#pragma once

#include "base/nsl_export.h"
#include "common/qvxxs/jit/nxs_jit_assembler.h"

#include <cstdint>
#include <vector>

namespace NXSKovara2Processor {
struct InstructionInfo;
}

namespace NXSKovara2JIT {

class NSL_EXPORT NativeCompiler
{
public:
    // Why the analysis refused a function (for tests and traces).
    enum Rejection : int
    {
        rejectNone = 0,
        rejectUndefined = 1,     // an undefined opcode, 0xFD or 0xFF
        rejectTruncated = 2,     // the last instruction runs past the length
        rejectJumpTarget = 3,    // a jump outside the function or into an instruction
        rejectRegisterRange = 4, // a push or pop range past r255
        rejectConstantWrite = 5, // a write to r240 to r250
    };

    NativeCompiler(Kovara2Assembler *pMain, Kovara2Assembler *pSide);
    virtual ~NativeCompiler();
    NativeCompiler(const NativeCompiler &) = delete;
    NativeCompiler &operator=(const NativeCompiler &) = delete;

    virtual void SetAssemblers(Kovara2Assembler *pMain, Kovara2Assembler *pSide);
    virtual void SetFunction(uint8_t *pCode, uint8_t *pCompiled, uint32_t nBase, uint32_t nLength);
    virtual bool Analyze();
    virtual void Compile();
    // Whether the instruction at pA and the one after it form one pair
    // operation.
    virtual bool CanPair(const NXSKovara2Processor::InstructionInfo &a, const uint8_t *pA);

    Rejection GetRejection() const { return m_nRejection; }
    bool IsFrameRangeKnown() const { return m_bFrameRange != 0; }
    int32_t GetFrameMinimum() const { return m_nFrameMinimum; }
    int32_t GetFrameEnd() const { return m_nFrameEnd; }
    // Offsets (relative to the function) that got an entry point.
    const std::vector<uint32_t> &GetEntries() const { return m_entries; }
    // Offsets of instructions whose opcode has no case of its own in the
    // compile pass (left to the interpreter; empty for every function the
    // analysis accepts).
    const std::vector<uint32_t> &GetUnhandled() const { return m_unhandled; }

private:
    struct Target
    {
        uint8_t *pAddress = nullptr;
        std::vector<Fixup> pending;
    };
    struct Label
    {
        uint32_t nOffset;
        Target target;
        // Jumps to the label from before it and from after it (or from
        // itself).
        uint32_t nForward = 0;
        uint32_t nBackward = 0;
        // The last back edge's offset.
        uint32_t nLastBack = 0;
        // A loop head keeps these registers across its back edges, most
        // used first.
        std::vector<CarriedRegister> carried;
    };

    // One instruction of the compile pass: its place and pair, and what its
    // operation left for the cold stub and the block structure.
    struct Step
    {
        uint8_t *pI = nullptr;
        uint32_t p = 0;
        uint32_t nLength = 0;
        uint32_t ip = 0;
        uint32_t next = 0;
        uint32_t nSecond = 0;
        bool bPair = false;
        Fixup fixup = nullptr;
        uint32_t nBits = 0;
        uint32_t nExit = 0;
        bool bBlockEnd = false;
        bool bHandled = true;
    };

    Label *FindLabel(uint32_t nOffset);
    void AddLabel(uint32_t nOffset);
    bool Reject(Rejection nWhy);
    // The stub after a guard: raises the bits and leaves at ip.
    void EmitStub(Fixup fixup, uint32_t nBits, uint32_t nIP);
    bool DispatchMemory(const uint8_t *p, uint32_t ip, uint32_t nNext, uint32_t nPairNext, bool bPair);
    static bool WritesRegister(const uint8_t *p, uint32_t nLength, int r, bool bPair);
    // The instruction's operation on the main assembler, by opcode.
    void EmitInstruction(Step &step);
    // Drops what the main assembler derived from the registers it wrote.
    void ForgetWrittenRegisters(const uint8_t *pI, bool bPair);
    // Makes the block start at p an entry point (its stub jumps to pEntry);
    // false when it is too close to the last one or to the end, which then
    // passes the block start on to the next instruction.
    bool EmitBlockEntry(uint32_t p, uint8_t *pEntry, int64_t *pLastEntry);
    void AddPending(uint32_t nTarget, Fixup jump);
    // The registers each loop head keeps: those the loop uses most.
    void ChooseCarried();
    // A conditional or plain jump (r -1) back to a loop head.
    void EmitBackEdge(Label &head, uint8_t op, int r, uint32_t ip);
    // A backward jump polls the interrupts before it.
    void PollBackward(int32_t nRel, uint32_t ip);

    Kovara2Assembler *m_pMain;
    Kovara2Assembler *m_pSide;
    uint8_t *m_pCode;
    uint8_t *m_pCompiled;
    uint32_t m_nBase;
    uint32_t m_nLength;
    std::vector<Label> m_labels;
    uint8_t m_bFrameRange;
    int32_t m_nFrameMinimum;
    int32_t m_nFrameEnd;
    uint8_t m_bRejected;
    Rejection m_nRejection;
    std::vector<uint32_t> m_entries;
    std::vector<uint32_t> m_unhandled;
};

} // namespace NXSKovara2JIT
