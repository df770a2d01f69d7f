/*
 * Runs a test row twice, once interpreted and once through natively compiled entries, and expects
 * both machines to end alike. PrepareMachine gives two machines the same code, memory pattern and
 * registers; JitCompilation::Compile then patches one of them so that listed offsets enter native
 * code. Both run, and their interrupt bits, ip, registers, data and stack are compared. The order
 * matters: load, compile, then run, with the JitCompilation still alive during the run because it
 * owns the code buffers.
 */
#include "jit/jit_harness.h"

#include "support/guard_page_allocator.h"
#include "support/k2_assembler.h"

#include "common/qvxxs/jit/nxs_jit_native_compiler.h"
#include "common/qvxxs/jit/nxs_jit_sse2_assembler.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;

namespace qvxxs_test {

JitCompilation::JitCompilation(bool bSSE2)
    : m_pMain(bSSE2 ? new X86SSE2Assembler : new X86GenericAssembler),
      m_pSide(bSSE2 ? new X86SSE2Assembler : new X86GenericAssembler)
{
    for (X86GenericAssembler *pAssembler : {m_pMain.get(), m_pSide.get()})
        pAssembler->SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
    // The main assembler gets the side buffer as its second buffer; the side assembler has none.
    m_pMain->SetBuffers(&m_mainBuffer, &m_sideBuffer);
    m_pSide->SetBuffers(&m_sideBuffer, nullptr);
}

JitCompilation::~JitCompilation() {}

bool JitCompilation::Compile(Machine &machine, const std::vector<uint32_t> &entries)
{
    NXSKovara2::DualBufferObject &image = machine.Module().GetCodeImage();
    if (image.AllocateShadows() != 0)
        return false;
    // Taken before any patching, so every start is compiled from the original bytes.
    const std::vector<uint8_t> code(image.GetData(), image.GetData() + machine.CodeLength());
    std::vector<uint32_t> starts = {0};
    starts.insert(starts.end(), entries.begin(), entries.end());
    // Each entry's table word takes 4 bytes: entries closer than that would
    // overwrite each other's addresses.
    for (size_t i = 0; i < starts.size(); ++i)
    {
        for (size_t j = 0; j < i; ++j)
        {
            // The operands are unsigned, so the smaller is subtracted from the larger. Entries 5
            // and 8 differ by 3 and are refused, as is an explicit entry 0, which duplicates the
            // implicit first start.
            if ((starts[i] > starts[j] ? starts[i] - starts[j] : starts[j] - starts[i]) < 4)
                return false;
        }
    }
    // Each start is compiled by the native compiler as a function of its own
    // reaching to the end of the code, over a copy of the code and a table of
    // its own; only the start's own entry is installed, so every other
    // offset (a return point not listed, a jump target) stays with the
    // interpreter.  A start the analysis refuses stays interpreted too.
    NativeCompiler compiler(m_pMain.get(), m_pSide.get());
    std::vector<uint32_t> stubs(starts.size(), 0);
    for (size_t i = 0; i < starts.size(); ++i)
    {
        const uint32_t nStart = starts[i];
        if (nStart >= code.size())
            return false;
        // The 4 spare bytes keep a table word inside the vector even when the start is the last
        // code byte.
        std::vector<uint8_t> copy = code, table(code.size() + 4, 0);
        compiler.SetFunction(copy.data() + nStart, table.data() + nStart, nStart,
                             static_cast<uint32_t>(code.size()) - nStart);
        if (!compiler.Analyze())
            continue;
        compiler.Compile();
        // Stays 0 if the compiler made no entry at the start, for example too near the end; the
        // install loop then skips it.
        memcpy(&stubs[i], table.data() + nStart, 4);
    }
    m_mainBuffer.Finalize();
    m_sideBuffer.Finalize();
    if (m_mainBuffer.HasFailed() || m_sideBuffer.HasFailed())
        return false;
    // The machine's code is touched only now, once both buffers are finalised without failure.
    for (size_t i = 0; i < starts.size(); ++i)
    {
        if (stubs[i] == 0)
            continue;
        memcpy(image.GetShadow(0) + starts[i], &stubs[i], 4);
        image.GetData()[starts[i]] = opEnterNative;
    }
    return machine.Context().SelectCode() == 0;
}

bool PrepareMachine(Machine &machine, const JitCase &row, std::string *pError)
{
    if (row.bytes.empty())
    {
        if (!machine.Load(row.text + "\nsyscall 0", pError))
            return false;
    }
    else
    {
        std::vector<uint8_t> code = row.bytes;
        // Same ending as the text branch: the opcode and a 4-byte zero operand.
        code.insert(code.end(), {opSysCall, 0, 0, 0, 0});
        if (!machine.LoadBytes(code))
            return false;
    }
    // Byte values wrap modulo 256: offset 0 holds 0x80, offset 1 0x91, offset 8 0x08. Having the
    // top bit both set and clear lets sign and zero extension give different results.
    for (uint32_t i = 0; i < Machine::DataLength; ++i)
        machine.Data()[i] = static_cast<uint8_t>(0x11 * i + 0x80);
    for (uint32_t i = 0; i < Machine::StackLength; ++i)
        machine.Stack()[i] = static_cast<uint8_t>(0x37 * i + 1);
    for (const JitValue &value : row.in)
    {
        uint64_t v = value.v;
        if (value.kind == JitValue::data)
            v = machine.DataAddress(0) + value.v;
        else if (value.kind == JitValue::stack)
            v = machine.StackAddress(0) + value.v;
        else if (value.kind == JitValue::code)
            v = (static_cast<uint64_t>(machine.CodeHandle()) << 32) + value.v;
        machine.Reg(value.r) = v;
    }
    return true;
}

void ExpectSameAsInterpreter(const JitCase &row, bool bGuarded)
{
    SCOPED_TRACE((row.bytes.empty() ? row.text : ListCode(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()))) +
                 (row.bPairs ? " (pairs)" : ""));
    for (bool bSSE2 : {false, true})
    {
        SCOPED_TRACE(bSSE2 ? "SSE2 assembler" : "generic assembler");
        // Declared before the machines, so it is destroyed after them.
        std::unique_ptr<GuardPageScope> scope(bGuarded ? new GuardPageScope : nullptr);
        Machine reference(bGuarded), compiled(bGuarded);
        std::string error;
        ASSERT_TRUE(PrepareMachine(reference, row, &error)) << error;
        ASSERT_TRUE(PrepareMachine(compiled, row, &error)) << error;
        JitCompilation compilation(bSSE2);
        ASSERT_TRUE(compilation.Compile(compiled, row.entries));
        const uint32_t nExpected = reference.Run();
        const uint32_t nBits = compiled.Run();
        EXPECT_EQ(nExpected, nBits) << "interrupt bits";
        EXPECT_EQ(reference.Context().m_ip, compiled.Context().m_ip) << "ip";
        for (int r = 0; r < 256; ++r)
            EXPECT_EQ(reference.Reg(r), compiled.Reg(r)) << "r" << r;
        EXPECT_EQ(0, memcmp(reference.Data(), compiled.Data(), Machine::DataLength)) << "data";
        EXPECT_EQ(0, memcmp(reference.Stack(), compiled.Stack(), Machine::StackLength)) << "stack";
    }
}

void ExpectSameAsInterpreter(const std::vector<JitCase> &rows, bool bGuarded)
{
    // A failed ASSERT returns from the single-row overload only, so later rows still run.
    for (const JitCase &row : rows)
        ExpectSameAsInterpreter(row, bGuarded);
}

} // namespace qvxxs_test
