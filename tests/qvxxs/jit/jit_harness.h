// The JIT's differential harness: a small straight-line compiler that drives
// the assemblers the way the native compiler does (an entry stub, one form
// per instruction, cold stubs in the side buffer for every fixup, an exit
// where control leaves), and a runner that executes the same code once in
// the interpreter and once through compiled code entered by opcode 0xFF,
// then compares the two machines: registers, ip, interrupt bits, stack and
// data bytes.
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
    // Fuse consecutive instructions on r and r+1 into pairs.
    bool bPairs;
    // Extra offsets that get entry stubs of their own (return targets).
    std::vector<uint32_t> entries;
};

// Compiled code of one machine's module: the buffers and assemblers live as
// long as the object.
class JitCompilation
{
public:
    JitCompilation();
    ~JitCompilation();

    // Compiles the code from each entry offset to its end, installs the
    // compiled-code table and patches the entries to 0xFF.  False when a
    // buffer failed.
    bool Compile(Machine &machine, const std::vector<uint32_t> &entries, bool bPairs);
    NXSKovara2JIT::X86GenericAssembler &Main() { return m_main; }
    NXSKovara2JIT::X86GenericAssembler &Side() { return m_side; }
    NXSKovara2JIT::X86CodeBuffer &MainBuffer() { return m_mainBuffer; }
    NXSKovara2JIT::X86CodeBuffer &SideBuffer() { return m_sideBuffer; }
    // Emits one straight line from offset; returns the entry address.
    uint8_t *CompileLine(const uint8_t *pCode, uint32_t nLength, uint32_t nStart, bool bPairs);

private:
    NXSKovara2JIT::X86CodeBuffer m_mainBuffer;
    NXSKovara2JIT::X86CodeBuffer m_sideBuffer;
    NXSKovara2JIT::X86GenericAssembler m_main;
    NXSKovara2JIT::X86GenericAssembler m_side;
};

// Loads the row into a machine (text, registers, the data pattern).
bool PrepareMachine(Machine &machine, const JitCase &row, std::string *pError);

// Runs the row in both engines and expects identical machines.
void ExpectSameAsInterpreter(const JitCase &row, bool bGuarded = false);
void ExpectSameAsInterpreter(const std::vector<JitCase> &rows, bool bGuarded = false);

} // namespace qvxxs_test
