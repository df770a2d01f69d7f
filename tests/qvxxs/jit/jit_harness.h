// The JIT's differential harness: code compiled by the native compiler
// from chosen entry offsets (each a straight line to the end of the code),
// entered through opcode 0xFF, run against the same code in the
// interpreter; the two machines are compared: registers, ip, interrupt
// bits, stack and data bytes.
#pragma once

#include "support/machine_fixture.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"

#include <memory>
#include <string>
#include <vector>

namespace qvxxs_test {

// A register value: plain, or an offset into the data buffer, the stack or
// the code.
struct JitValue
{
    enum Kind
    {
        plain,
        data,
        stack,
        code,
    };
    JitValue(int nRegister, uint64_t nValue, Kind nKind = plain) : r(nRegister), v(nValue), kind(nKind) {}
    int r;
    uint64_t v;
    Kind kind;
};

struct JitCase
{
    JitCase(const std::string &strText, const std::vector<JitValue> &values = {}, bool bPair = false,
            const std::vector<uint32_t> &offsets = {})
        : text(strText), in(values), bPairs(bPair), entries(offsets)
    {}
    // Code bytes instead of text (undefined sub-operations have no name).
    static JitCase FromBytes(const std::vector<uint8_t> &code, const std::vector<JitValue> &values = {})
    {
        JitCase row("", values);
        row.bytes = code;
        return row;
    }
    std::string text;
    std::vector<uint8_t> bytes;
    std::vector<JitValue> in;
    // The row is written as fusable pairs (the compiler fuses wherever a
    // pair forms; the flag names the row in traces).
    bool bPairs;
    // Extra offsets that get entry stubs of their own (return targets).
    std::vector<uint32_t> entries;
};

// Compiled code of one machine's module: the buffers and assemblers live as
// long as the object.
class JitCompilation
{
public:
    // bSSE2: the SSE2 assemblers (which keep registers in XMM registers),
    // else the generic ones.
    explicit JitCompilation(bool bSSE2 = false);
    ~JitCompilation();

    // Compiles the code from offset 0 and each entry offset to its end,
    // installs those entries in the compiled-code table and patches them to
    // 0xFF.  False when a buffer failed or two entries lie closer than 4.
    bool Compile(Machine &machine, const std::vector<uint32_t> &entries);
    NXSKovara2JIT::X86GenericAssembler &Main() { return *m_pMain; }
    NXSKovara2JIT::X86GenericAssembler &Side() { return *m_pSide; }
    NXSKovara2JIT::X86CodeBuffer &MainBuffer() { return m_mainBuffer; }
    NXSKovara2JIT::X86CodeBuffer &SideBuffer() { return m_sideBuffer; }

private:
    NXSKovara2JIT::X86CodeBuffer m_mainBuffer;
    NXSKovara2JIT::X86CodeBuffer m_sideBuffer;
    std::unique_ptr<NXSKovara2JIT::X86GenericAssembler> m_pMain;
    std::unique_ptr<NXSKovara2JIT::X86GenericAssembler> m_pSide;
};

// Loads the row into a machine (text, registers, the data pattern).
bool PrepareMachine(Machine &machine, const JitCase &row, std::string *pError);

// Runs the row interpreted and compiled by each assembler (generic and
// SSE2) and expects identical machines.
void ExpectSameAsInterpreter(const JitCase &row, bool bGuarded = false);
void ExpectSameAsInterpreter(const std::vector<JitCase> &rows, bool bGuarded = false);

} // namespace qvxxs_test
