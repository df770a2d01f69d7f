// The opcode list against the tables made from it by hand: every listed
// opcode has a handler of its own in the interpreter and a case of its own
// in the compile pass under both assemblers (0xFD and 0xFF are refused by
// the analysis instead); an opcode outside the list has neither.
#include <gtest/gtest.h>

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_native_compiler.h"
#include "common/qvxxs/jit/nxs_jit_sse2_assembler.h"
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_opcodes.h"
#include "common/qvxxs/nxs_processor.h"

#include <memory>
#include <vector>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;

namespace {

struct Listed
{
    uint8_t nCode;
    int nLength;
    const char *pszName;
};

const Listed s_listed[] = {
#define NXS_LISTED_ROW(name, code, length, mnemonic, form) {code, length, #name},
    NXS_OPCODE_LIST(NXS_LISTED_ROW)
#undef NXS_LISTED_ROW
};

bool IsListed(int nOpcode)
{
    for (const Listed &row : s_listed)
    {
        if (row.nCode == nOpcode)
            return true;
    }
    return false;
}

TEST(OpcodeCoverage, InterpreterHasAHandlerForEveryListedOpcode)
{
    const InstructionHandler undefined = tableHandlers.pfn[opUndefined];
    for (const Listed &row : s_listed)
    {
        EXPECT_NE(undefined, tableHandlers.pfn[row.nCode]) << row.pszName;
        InstructionInfo info;
        info.nFlags = 0;
        const uint8_t bytes[16] = {row.nCode};
        Decode(&info, bytes);
        EXPECT_EQ(row.nLength, GetInstructionLength(row.nCode)) << row.pszName;
        const bool bRefused = row.nCode == opHostBreak || row.nCode == opEnterNative;
        EXPECT_EQ(bRefused, info.nKind == kindUndefined) << row.pszName;
    }
    for (int nOpcode = 0x80; nOpcode < 256; ++nOpcode)
    {
        if (!IsListed(nOpcode))
        {
            EXPECT_EQ(undefined, tableHandlers.pfn[nOpcode]) << std::hex << nOpcode;
        }
    }
}

// One opcode with zero operand bytes (acc, offset 0, sub-operation 0),
// then ret, compiled alone.
TEST(OpcodeCoverage, BothAssemblersCompileEveryListedOpcode)
{
    for (const bool bSSE2 : {false, true})
    {
        for (const Listed &row : s_listed)
        {
            SCOPED_TRACE(row.pszName);
            std::unique_ptr<X86GenericAssembler> main(bSSE2 ? new X86SSE2Assembler : new X86GenericAssembler);
            std::unique_ptr<X86GenericAssembler> side(bSSE2 ? new X86SSE2Assembler : new X86GenericAssembler);
            X86CodeBuffer mainBuffer, sideBuffer;
            for (X86GenericAssembler *p : {main.get(), side.get()})
                p->SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
            main->SetBuffers(&mainBuffer, &sideBuffer);
            side->SetBuffers(&sideBuffer, nullptr);
            NativeCompiler compiler(main.get(), side.get());
            std::vector<uint8_t> code(static_cast<size_t>(row.nLength), 0);
            code[0] = row.nCode;
            code.push_back(opReturn);
            std::vector<uint8_t> table(code.size() + 4, 0);
            compiler.SetFunction(code.data(), table.data(), 0, static_cast<uint32_t>(code.size()));
            if (row.nCode == opHostBreak || row.nCode == opEnterNative)
            {
                EXPECT_FALSE(compiler.Analyze());
                EXPECT_EQ(NativeCompiler::rejectUndefined, compiler.GetRejection());
                continue;
            }
            ASSERT_TRUE(compiler.Analyze()) << compiler.GetRejection();
            compiler.Compile();
            EXPECT_TRUE(compiler.GetUnhandled().empty()) << (bSSE2 ? "sse2" : "generic");
        }
    }
}

} // namespace
