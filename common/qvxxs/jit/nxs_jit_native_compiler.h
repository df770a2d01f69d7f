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
    };

    Label *FindLabel(uint32_t nOffset);
    void AddLabel(uint32_t nOffset);
    bool Reject(Rejection nWhy);
    // The stub after a guard: raises the bits and leaves at ip.
    void EmitStub(Fixup fixup, uint32_t nBits, uint32_t nIP);
    bool DispatchMemory(const uint8_t *p, uint32_t ip, uint32_t nNext, uint32_t nPairNext, bool bPair);
    static bool WritesRegister(const uint8_t *p, uint32_t nLength, int r, bool bPair);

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
};

} // namespace NXSKovara2JIT
