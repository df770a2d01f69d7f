// The native compiler: what its analysis refuses, where entry points fall,
// which instructions pair, and whole functions compiled by CompileNative
// ending in the same machine as the interpreter.
#include <gtest/gtest.h>

#include "support/k2_assembler.h"
#include "support/machine_fixture.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_native_compiler.h"
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"
#include "common/qvxxs/nxs_executable_module.h"
#include "common/qvxxs/nxs_instruction.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;

namespace {

std::vector<uint8_t> Code(const std::string &text)
{
    std::string error;
    std::vector<uint8_t> code = qvxxs_test::AssembleCode(text, &error);
    EXPECT_FALSE(code.empty()) << text << ": " << error;
    return code;
}

// A compiler over its own pair of assemblers and buffers.
struct CompilerBench
{
    CompilerBench() : compiler(&main, &side)
    {
        for (X86GenericAssembler *p : {&main, &side})
            p->SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
        main.SetBuffers(&mainBuffer, &sideBuffer);
        side.SetBuffers(&sideBuffer, nullptr);
    }
    // Analyses (and when accepted compiles) code; the table is as large.
    bool Run(std::vector<uint8_t> &code, std::vector<uint8_t> &table, bool bCompile = true)
    {
        table.assign(code.size() + 4, 0);
        compiler.SetFunction(code.data(), table.data(), 0, static_cast<uint32_t>(code.size()));
        const bool bAccepted = compiler.Analyze();
        if (bAccepted && bCompile)
            compiler.Compile();
        return bAccepted;
    }
    X86CodeBuffer mainBuffer, sideBuffer;
    X86GenericAssembler main, side;
    NativeCompiler compiler;
};

TEST(NativeCompiler, AnalysisRefusesWhatCannotBeCompiled)
{
    struct Row
    {
        std::vector<uint8_t> code;
        NativeCompiler::Rejection why;
    };
    const std::vector<Row> rows = {
        {{}, NativeCompiler::rejectNone},
        {Code("jump l\nnop\nl:\nnop"), NativeCompiler::rejectNone},
        {Code("push r200,56\npush r250,6"), NativeCompiler::rejectNone},
        {{0xFE, 0xFD}, NativeCompiler::rejectUndefined},
        {{0xFE, 0xFF, 0, 0, 0, 0}, NativeCompiler::rejectUndefined},
        // The jump's rel32 runs past the function's end.
        {{0xD0, 0, 0}, NativeCompiler::rejectTruncated},
        // Into its own middle, one past the function, before it.
        {{0xD0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFE}, NativeCompiler::rejectJumpTarget},
        {{0xD0, 0x01, 0, 0, 0, 0xFE}, NativeCompiler::rejectJumpTarget},
        {{0xD0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFE}, NativeCompiler::rejectJumpTarget},
        {{0xD3, 2, 0xFC, 0xFF, 0xFF, 0xFF, 0xFE}, NativeCompiler::rejectJumpTarget},
        {Code("push r200,57"), NativeCompiler::rejectRegisterRange},
        {Code("pop r250,7"), NativeCompiler::rejectRegisterRange},
        {Code("move r241,r1"), NativeCompiler::rejectConstantWrite},
        {Code("add #one,r2"), NativeCompiler::rejectConstantWrite},
        {Code("pop r16,230"), NativeCompiler::rejectConstantWrite},
        {Code("pop r250,1"), NativeCompiler::rejectConstantWrite},
        {Code("load.64 r240,[r2]"), NativeCompiler::rejectConstantWrite},
        {Code("move r239,r1"), NativeCompiler::rejectNone},
        {Code("pop r251,5"), NativeCompiler::rejectNone},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        CompilerBench bench;
        std::vector<uint8_t> code = rows[i].code, table;
        const std::vector<uint8_t> before = code;
        EXPECT_EQ(rows[i].why == NativeCompiler::rejectNone, bench.Run(code, table)) << "row " << i;
        EXPECT_EQ(rows[i].why, bench.compiler.GetRejection()) << "row " << i;
        if (rows[i].why != NativeCompiler::rejectNone)
        {
            EXPECT_EQ(before, code) << "row " << i << ": a refused function is never patched";
            EXPECT_EQ(std::vector<uint8_t>(table.size(), 0), table) << "row " << i;
        }
    }
}

TEST(NativeCompiler, FrameRangeOfPlainFrameAccesses)
{
    CompilerBench bench;
    std::vector<uint8_t> code = Code("load.64 r4,[bp+16]\nstore.int16 [bp-6],r4\nload.int8 r5,[bp+r3*1+100]"), table;
    ASSERT_TRUE(bench.Run(code, table, false));
    EXPECT_TRUE(bench.compiler.IsFrameRangeKnown());
    EXPECT_EQ(-6, bench.compiler.GetFrameMinimum());
    EXPECT_EQ(24, bench.compiler.GetFrameEnd());
}

// Block starts: the first instruction and those after control transfers;
// entries at least 4 bytes apart and 4 bytes before the end.
TEST(NativeCompiler, EntryPoints)
{
    struct Row
    {
        const char *text;
        std::vector<uint32_t> entries;
    };
    const std::vector<Row> rows = {
        {"ret\nret\nmove r1,r2\nmove r1,r2\nret", {0, 5}},
        {"move r1,r2\nret\nret", {0}},
        {"ret", {}},
        // The label at 8 is too close to the entry at 5; the next one too close
        // to the end.
        {"jump l\nmove r1,r2\nl:\nmove r2,r3\nmove r3,r4", {0, 5}},
        {"jump l\nmove r1,r2\nmove r1,r2\nl:\nmove r2,r3\nmove r3,r4", {0, 5, 11}},
        {"syscall 1\nmove r1,r2\nmove r1,r2", {0, 5}},
    };
    for (const Row &row : rows)
    {
        CompilerBench bench;
        std::vector<uint8_t> code = Code(row.text), table;
        const std::vector<uint8_t> before = code;
        ASSERT_TRUE(bench.Run(code, table)) << row.text;
        EXPECT_EQ(row.entries, bench.compiler.GetEntries()) << row.text;
        for (uint32_t p = 0; p < code.size(); ++p)
        {
            const bool bEntry = std::find(row.entries.begin(), row.entries.end(), p) != row.entries.end();
            EXPECT_EQ(bEntry ? 0xFF : before[p], code[p]) << row.text << " at " << p;
            uint32_t nStub;
            memcpy(&nStub, table.data() + p, 4);
            if (bEntry)
            {
                EXPECT_NE(0u, nStub) << row.text << " at " << p;
            }
        }
    }
    CompilerBench empty;
    std::vector<uint8_t> none, table;
    uint8_t *pBefore = empty.mainBuffer.GetCurrentAddress();
    uint8_t *pSideBefore = empty.sideBuffer.GetCurrentAddress();
    EXPECT_TRUE(empty.Run(none, table));
    EXPECT_TRUE(empty.compiler.GetEntries().empty());
    EXPECT_EQ(pSideBefore, empty.sideBuffer.GetCurrentAddress()) << "a length-0 function has no stub";
    (void)pBefore;
}

TEST(NativeCompiler, Pairs)
{
    struct Row
    {
        const char *text;
        bool bPair;
    };
    const std::vector<Row> rows = {
        {"load.uint32 r20,[r2+4]\nmove r21,#zero", true},
        {"load.uint32 r21,[r2+4]\nmove r22,#zero", false},
        {"load.64 r4,[r2+8]\nload.64 r5,[r2+16]", true},
        {"load.64 r4,[r2]\nload.64 r5,[r2+8]", true},
        {"load.64 r5,[r2+8]\nload.64 r6,[r2+16]", false},
        {"load.int32 r4,[r2+8]\nload.int32 r5,[r2+12]", false},
        {"add r2,r4\nadd r3,r5", true},
        {"add r2,r4\nadd r3,r6", false},
        {"srl r2,r4,3\nsrl r3,r5,3", true},
        {"srl r2,r4,64\nsrl r3,r5,64", false},
        {"srl r2,r4\nsrl r3,r4", true},
        {"add r2,r4,7\nadd r3,r5,8", false},
    };
    for (const Row &row : rows)
    {
        const std::vector<uint8_t> code = Code(row.text);
        InstructionInfo info;
        info.nFlags = 0;
        Decode(&info, code.data());
        CompilerBench bench;
        EXPECT_EQ(row.bPair, bench.compiler.CanPair(info, code.data())) << row.text;
    }
}

// The machine run interpreted and, on a twin, compiled by CompileNative
// with one function over the whole code: every register, ip, the bits, the
// data and the stack agree.
void ExpectCompiledLikeInterpreted(const std::vector<uint8_t> &code, const qvxxs_test::Registers &in,
                                   bool bEntered = true)
{
    SCOPED_TRACE(qvxxs_test::ListCode(code.data(), static_cast<uint32_t>(code.size())));
    qvxxs_test::Machine reference, compiled;
    for (qvxxs_test::Machine *pMachine : {&reference, &compiled})
    {
        ASSERT_TRUE(pMachine->LoadBytes(code));
        for (uint32_t i = 0; i < qvxxs_test::Machine::DataLength; ++i)
            pMachine->Data()[i] = static_cast<uint8_t>(0x11 * i + 0x80);
        for (uint32_t i = 0; i < qvxxs_test::Machine::StackLength; ++i)
            pMachine->Stack()[i] = static_cast<uint8_t>(0x37 * i + 1);
        for (const auto &r : in)
            pMachine->Reg(r.first) = r.second;
    }
    // r200 and up: the data buffer's and the stack's addresses for bases.
    NXSKovara2::FunctionInfo *pInfo = new NXSKovara2::FunctionInfo;
    pInfo->nAttributes = NXSKovara2::FunctionInfo::attributeCompile;
    pInfo->nStart = 0;
    pInfo->nSize = static_cast<int32_t>(compiled.CodeLength());
    compiled.Module().GetFunctions().Set(L"f", 1, pInfo);
    compiled.Module().CompileNative(0, 0, 0);
    ASSERT_EQ(0, compiled.Context().SelectCode());
    const NXSKovara2::DualBufferObject &image = compiled.Module().GetCodeImage();
    EXPECT_EQ(bEntered, image.GetData()[0] == 0xFF);
    if (!bEntered)
    {
        EXPECT_EQ(0, memcmp(image.GetData(), image.GetShadow(1), compiled.CodeLength()));
    }
    const uint32_t nExpected = reference.Run();
    EXPECT_EQ(nExpected, compiled.Run()) << "interrupt bits";
    EXPECT_EQ(reference.Context().m_ip, compiled.Context().m_ip) << "ip";
    for (int r = 0; r < 256; ++r)
        EXPECT_EQ(reference.Reg(r), compiled.Reg(r)) << "r" << r;
    EXPECT_EQ(0, memcmp(reference.Data(), compiled.Data(), qvxxs_test::Machine::DataLength)) << "data";
    EXPECT_EQ(0, memcmp(reference.Stack(), compiled.Stack(), qvxxs_test::Machine::StackLength)) << "stack";
}

void ExpectCompiledLikeInterpreted(const std::string &text, const qvxxs_test::Registers &in, bool bEntered = true)
{
    ExpectCompiledLikeInterpreted(Code(text + "\nsyscall 0"), in, bEntered);
}

TEST(NativeCompiler, CompiledFunctionsEndLikeTheInterpreter)
{
    const uint64_t kMin = 0x8000000000000000ull;
    // A counted loop with a backward conditional jump.
    ExpectCompiledLikeInterpreted("move r1,r0\ntop:\nadd r1,r1,3\nadd r2,r2,-1\nmove r3,r2\ncmp.ne r3,#zero\n"
                                  "cjump r3,top\nmove r4,r1",
                                  {{2, 10}});
    // Forward jumps, a call and its return inside the function.
    ExpectCompiledLikeInterpreted("call f\nmove r1,1\njump done\nf:\nmove r2,2\nret\ndone:\nmove r3,3", {});
    ExpectCompiledLikeInterpreted("cnjump r2,skip\nmove r1,1\nskip:\nmove r4,4", {{2, 2}});
    ExpectCompiledLikeInterpreted("cnjump r2,skip\nmove r1,1\nskip:\nmove r4,4", {{2, 3}});
    // Immediate shifts by 64 and more: 0, and the sign fill for sra.
    for (uint64_t v : {kMin | 0x1234, 0x7000000000000001ull})
    {
        // The listing takes counts up to 63: the larger ones are set in
        // the bytes.
        std::vector<uint8_t> code = Code("srl r1,r2,1\nsll r3,r2,1\nsra r4,r2,1\nsra r5,r2,1\nsrl r6,r2,63\n"
                                         "sll r10,r2,1\nsll r11,r12,1\nsra r13,r12,1\nsra r14,r2,40\nsyscall 0");
        const uint8_t counts[] = {64, 200, 255, 64, 63, 100, 100, 128, 40};
        for (size_t i = 0; i < sizeof(counts); ++i)
            code[4 * i + 3] = counts[i];
        ExpectCompiledLikeInterpreted(code, {{2, v}, {12, v}, {10, 5}, {11, 6}});
    }
    // Division by zero: d unchanged, ip after the division.
    ExpectCompiledLikeInterpreted("move r3,7\ndiv r1,r2\nmove r3,8", {{1, 5}, {2, 0}});
    ExpectCompiledLikeInterpreted("move r3,7\nmod.qd r1,r2\nmove r3,8", {{1, 5}, {2, 0x100000000ull}});
    // A frame access through a bp outside the stack: nothing changes, ip
    // stays at the access.
    ExpectCompiledLikeInterpreted("move r3,7\nload.64 r4,[bp+16]\nmove r3,8", {{9, 0x12345678}, {4, 3}});
    ExpectCompiledLikeInterpreted("move r3,7\nstore.64 [bp+16],r3\nmove r3,8", {{9, 0x12345678}});
    // A pop range through bp that moves the frame outside the stack: the
    // pop and the next instruction run, the fault is the next frame access's.
    ExpectCompiledLikeInterpreted("load.64 r4,[bp+8]\npush r20,2\npop r8,2\nmove r3,7\nload.64 r5,[bp+16]\nmove r3,8",
                                  {{20, 0x12345678}, {21, 0x12345678}, {9, 64}});
    // Push and pop ranges up to r255.
    ExpectCompiledLikeInterpreted("push r200,56\npop r100,56\npush r255,1\npop r20,1", {{255, 0xABCD}, {230, 9}});
    // Refused: a write to a constant register runs interpreted.
    ExpectCompiledLikeInterpreted("add #one,r2\nmove r3,#one", {{2, 9}}, false);
    ExpectCompiledLikeInterpreted("push r250,7", {}, false);
}

} // namespace
