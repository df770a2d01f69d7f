// The SSE2 assembler: its edge cases against the interpreter (every row
// also runs through the generic assembler), what it emits for the shortcuts
// that read no register, the cache after a routine call, and a register
// cache stress over generated straight-line code in every cached form.
#include <gtest/gtest.h>

#include "jit/jit_harness.h"

#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_routines.h"
#include "common/qvxxs/jit/nxs_jit_sse2_assembler.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;
using qvxxs_test::ExpectSameAsInterpreter;
using qvxxs_test::JitCase;
using qvxxs_test::JitCompilation;
using qvxxs_test::JitValue;
using qvxxs_test::Machine;

namespace {

typedef uint64_t U64;

const U64 kAll = ~0ull;
const U64 kNegativeZero = 0x8000000000000000ull;
const U64 kSignallingNaN = 0x7FF0000000000001ull;
const U64 kQuietNaN = 0x7FF8000000000001ull;

U64 D(double d)
{
    U64 v;
    memcpy(&v, &d, 8);
    return v;
}

uint32_t F(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

// The row compiled by the SSE2 assembler and run; the machine after it.
std::unique_ptr<Machine> RunSSE2(const JitCase &row)
{
    std::unique_ptr<Machine> machine(new Machine);
    std::string error;
    EXPECT_TRUE(qvxxs_test::PrepareMachine(*machine, row, &error)) << error;
    JitCompilation compilation(true);
    EXPECT_TRUE(compilation.Compile(*machine, {}));
    machine->Run();
    return machine;
}

TEST(JitSSE2, EdgeCasesGiveTheInterpretersBits)
{
    const JitCase nanCompares("fcmp.gt r1,r2\nfcmp.ge r3,r4\nfcmp.gt r5,r6\nfcmp.ge r7,r7\nfcmp.ne r8,r8",
                              {{1, kQuietNaN},
                               {2, D(1.0)},
                               {3, D(1.0)},
                               {4, kQuietNaN},
                               {5, D(2.0)},
                               {6, D(1.0)},
                               {7, kQuietNaN},
                               {8, kQuietNaN}});
    // Equal operands: greater is false and greater-or-equal true, also for
    // +0.0 against -0.0 and for a register against itself.
    const JitCase equalCompares("fcmp.gt r1,r2\nfcmp.ge r3,r4\nfcmp.gt r5,r5\nfcmp.ge r6,r6\nfcmp.ge r7,r8\n"
                                "fcmp.gt r9,r10\ncmp.gt r11,r12\ncmp.ge r13,r14",
                                {{1, D(1.5)},
                                 {2, D(1.5)},
                                 {3, D(1.5)},
                                 {4, D(1.5)},
                                 {5, D(-2.0)},
                                 {6, D(-2.0)},
                                 {7, 0},
                                 {8, kNegativeZero},
                                 {9, kNegativeZero},
                                 {10, 0},
                                 {11, static_cast<U64>(-9)},
                                 {12, static_cast<U64>(-9)},
                                 {13, static_cast<U64>(-9)},
                                 {14, static_cast<U64>(-9)}});
    // An integer operation on d, then d + #zero: -0.0 becomes +0.0 and the
    // signalling NaN is quieted, as the interpreter's addition does.
    const JitCase zeroAdds("add r1,r1,0\nfadd r1,#zero\nxor r2,r3\nfadd r2,#zero\nfadd r4,#zero",
                           {{1, kNegativeZero}, {2, kSignallingNaN}, {3, 0}, {4, D(-3.5)}});
    const JitCase shifts("sra r1,r2,63\nsra r3,r4,63\nmove r6,63\nsra r4,r6\nsra r2,r6",
                         {{2, static_cast<U64>(-5)}, {4, 5}});
    const JitCase constants("add r1,#zero,5\ncmp.eq r2,r2\ncmp.lt r3,r3\ncmp.cz r4,r4", {{2, 7}, {3, 9}, {4, 1}});
    ExpectSameAsInterpreter({nanCompares, equalCompares, zeroAdds, shifts, constants});

    std::unique_ptr<Machine> m = RunSSE2(nanCompares);
    EXPECT_EQ(0u, m->Reg(1));
    EXPECT_EQ(0u, m->Reg(3));
    EXPECT_EQ(kAll, m->Reg(5));
    EXPECT_EQ(0u, m->Reg(7));
    EXPECT_EQ(kAll, m->Reg(8));
    m = RunSSE2(equalCompares);
    for (int r : {1, 5, 9, 11})
        EXPECT_EQ(0u, m->Reg(r)) << "r" << r;
    for (int r : {3, 6, 7, 13})
        EXPECT_EQ(kAll, m->Reg(r)) << "r" << r;
    m = RunSSE2(zeroAdds);
    EXPECT_EQ(0u, m->Reg(1));
    EXPECT_EQ(kQuietNaN, m->Reg(2));
    EXPECT_EQ(D(-3.5), m->Reg(4));
    m = RunSSE2(shifts);
    EXPECT_EQ(kAll, m->Reg(1));
    EXPECT_EQ(0u, m->Reg(3));
    EXPECT_EQ(0u, m->Reg(4));
    EXPECT_EQ(kAll, m->Reg(2));
    m = RunSSE2(constants);
    EXPECT_EQ(5u, m->Reg(1));
    EXPECT_EQ(kAll, m->Reg(2));
    EXPECT_EQ(0u, m->Reg(3));
    EXPECT_EQ(kAll, m->Reg(4));
}

// Loops keep their registers in XMM registers from one pass to the next:
// a register written only in the loop and read after it, a pair whose high
// half moves into a place of its own at the back edge, an exit by a forward
// jump with a plain jump back, a load that faults on a later pass (its
// path writes the changed registers back), and a loop the interpreter
// enters at its head.
TEST(JitSSE2, LoopsKeepRegistersAcrossTheBackEdge)
{
    const JitCase counted("  move r2,0\n  move r3,1\n  move acc,0\nloop:\n  add acc,r2\n  add r2,r3\n"
                          "  move r20,r2\n  xor r20,r1\n  move r4,r2\n  cmp.lt r4,r1\n  cjump r4,loop\n"
                          "  add r21,r20\n  add r21,acc",
                          {{1, 50}, {21, 7}});
    const JitCase pairs("loop:\n  add r24,r26\n  add r25,r27\n  add r2,r3\n  move r4,r2\n  cmp.lt r4,r1\n"
                        "  cjump r4,loop\n  move r5,r25",
                        {{1, 9}, {3, 1}, {24, 5}, {25, kAll}, {26, 3}, {27, 0x100000001ull}});
    const JitCase exits("loop:\n  fadd r30,r31\n  add r2,r3\n  move r4,r2\n  cmp.eq r4,r1\n  cjump r4,out\n"
                        "  add acc,r2\n  jump loop\nout:\n  move r5,r30\n  add r5,acc",
                        {{1, 12}, {3, 1}, {30, D(0.5)}, {31, D(1.25)}});
    // The pass that loads past the data faults with r3, r4 and r6 changed
    // in XMM registers only.
    const JitCase faults("  move r3,0\nloop:\n  load.64 r5,[r12+r3*1]\n  add r6,r5\n  add r3,r7\n  move r4,r3\n"
                         "  cmp.lt r4,r1\n  cjump r4,loop\n  move r8,r6",
                         {{1, 1000}, {6, 3}, {7, 24}, {12, 0, JitValue::data}});
    // The write of a constant register keeps the code from offset 0 with
    // the interpreter, which then enters the loop compiled on its own at
    // its head (offset 6).
    JitCase resumed("  move r245,r1\n  move r3,#zero\nloop:\n  add r6,r3\n  load.uint8 r5,[r12+r3*1]\n"
                    "  add r6,r5\n  add r3,r7\n  move r4,r3\n  cmp.lt r4,r1\n  cjump r4,loop\n  move r8,r6",
                    {{1, 40}, {6, 3}, {7, 5}, {12, 0, JitValue::data}});
    resumed.entries = {6};
    ExpectSameAsInterpreter({counted, pairs, exits, faults, resumed});

    std::unique_ptr<Machine> m = RunSSE2(counted);
    EXPECT_EQ(50u, m->Reg(2));
    EXPECT_EQ(50u ^ 50u, m->Reg(20));
    EXPECT_EQ(7u + 49u * 50u / 2u, m->Reg(21));
    m = RunSSE2(exits);
    EXPECT_EQ(D(0.5 + 12 * 1.25), m->Reg(30));
    // The loop ran compiled from its head: its entry took the opcode byte.
    Machine machine;
    std::string error;
    ASSERT_TRUE(qvxxs_test::PrepareMachine(machine, resumed, &error)) << error;
    JitCompilation compilation(true);
    ASSERT_TRUE(compilation.Compile(machine, resumed.entries));
    EXPECT_NE(opEnterNative, machine.Module().GetCodeImage().GetData()[0]);
    EXPECT_EQ(opEnterNative, machine.Module().GetCodeImage().GetData()[6]);
    machine.Run();
    EXPECT_EQ(40u, machine.Reg(3));
}

// The 32-bit divisions take one div or idiv only where it cannot trap, and
// the routine otherwise: quotients that do not fit in 32 bits, INT32_MIN
// by -1, a dividend beyond 32 signed bits.
TEST(JitSSE2, DivisionsOnBothPaths)
{
    std::vector<JitCase> rows;
    const std::vector<std::pair<U64, U64>> operands = {
        {100, 7},
        {0x123456789ABCDEF0ull, 3},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF},
        {0x00000000FFFFFFFFull, 0x80000000},
        {static_cast<U64>(-7), 2},
        {static_cast<U64>(-7), 0x00000005FFFFFFFEull},
        {0xFFFFFFFF80000000ull, 0xFFFFFFFF},
        {0x0000000080000000ull, 0xFFFFFFFF},
        {0xFFFFFFFF00000000ull, 0xFFFFFFFF},
        {0x8000000000000000ull, 0xFFFFFFFF},
        {0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFF},
        {5, 0x100000000ull},
    };
    for (const char *op : {"div.qd", "idiv.qd", "mod.qd", "imod.qd"})
    {
        for (const auto &pair : operands)
        {
            const std::string text = std::string(op) + " r1,r2\nadd r3,r1,1\n" + op + " r4,r4";
            rows.push_back(JitCase(text, {{1, pair.first}, {2, pair.second}, {4, pair.second}}));
        }
    }
    ExpectSameAsInterpreter(rows);
}

// Every division form over a table of dividends and divisors: 0, +-1,
// the 32-bit and 64-bit limits and their neighbours, multiples of the
// divisor and their neighbours, divisors with a zero low word (a zero
// divisor of the 32-bit forms) and 0.  Around each division a double and
// an integer stay changed in XMM registers only, three pointer records are
// live (ECX among them) and read again after it, and a second division
// takes the same register as dividend and divisor: the inline path and the
// routine's path must leave the same registers, data and interrupt bits as
// the interpreter, and so must the zero divisor's exit.
TEST(JitSSE2, DivisionsKeepTheCacheOnEveryPath)
{
    const U64 kMin32 = 0xFFFFFFFF80000000ull, kMin64 = 0x8000000000000000ull;
    const std::vector<U64> divisors = {1,
                                       kAll,
                                       2,
                                       3,
                                       static_cast<U64>(-3),
                                       7,
                                       0x7FFFFFFF,
                                       kMin32,
                                       0x80000000ull,
                                       0xFFFFFFFFull,
                                       0x100000000ull,
                                       0x100000003ull,
                                       0xFFFFFFFF00000003ull,
                                       kMin64,
                                       0};
    std::vector<U64> dividends = {0,
                                  1,
                                  kAll,
                                  0x7FFFFFFF,
                                  0x7FFFFFFE,
                                  0x80000000ull,
                                  kMin32,
                                  kMin32 - 1,
                                  0xFFFFFFFFull,
                                  0x100000000ull,
                                  kMin64,
                                  kMin64 + 1,
                                  0x7FFFFFFFFFFFFFFFull,
                                  0x123456789ABCDEF0ull};
    for (U64 k : {3ull, 7ull, 0x7FFFFFFFull})
    {
        for (int64_t m : {1, -1, 1000, -1000})
        {
            const U64 n = static_cast<U64>(m) * k;
            for (U64 v : {n - 1, n, n + 1})
                dividends.push_back(v);
        }
    }
    std::mt19937 random(241);
    for (int i = 0; i < 6; ++i)
        dividends.push_back(static_cast<U64>(random()) << 32 | random());
    std::vector<JitCase> rows;
    for (const char *op : {"div", "mod", "div.qd", "idiv.qd", "mod.qd", "imod.qd"})
    {
        const std::string o(op);
        const std::string text =
            "fadd r30,r31\nadd r7,r7,5\nload.64 r5,[r12+8]\nload.64 r6,[r13+8]\n"
            "load.64 r11,[r14+8]\n" +
            o + " r1,r2\nmove r8,r7\nadd r8,r1\nload.64 r9,[r14+16]\nadd r9,r11\nload.64 r10,[r12+16]\n" +
            "add r10,r6\n" + o + " r4,r4\nfadd r30,r31\nadd r8,r4";
        for (U64 b : divisors)
        {
            for (U64 a : dividends)
                rows.push_back(JitCase(text, {{1, a},
                                              {2, b},
                                              {4, b},
                                              {7, a},
                                              {12, 0, JitValue::data},
                                              {13, 8, JitValue::data},
                                              {14, 16, JitValue::data},
                                              {30, D(0.5)},
                                              {31, D(1.25)}}));
        }
    }
    ExpectSameAsInterpreter(rows);
}

// The loop of a mesh's index list: three divisions a pass with the loop's
// registers kept in XMM registers across the back edge, and a store through
// a pointer record.
TEST(JitSSE2, DivisionsInALoopKeepItsRegisters)
{
    const JitCase indices("  move r2,0\nloop:\n  move r3,r2\n  div r3,r20\n  move r4,r2\n  mod r4,r20\n"
                          "  add r3,r4\n  mod r3,r21\n  store.int32 [r12+r2*4],r3\n  add r2,r22\n"
                          "  move r5,r2\n  cmp.lt r5,r1\n  cjump r5,loop\n  move r6,r3",
                          {{1, 16}, {20, 3}, {21, 5}, {22, 1}, {12, 0, JitValue::data}});
    ExpectSameAsInterpreter(indices);
}

// The inline path of a division keeps the rest of the cache: a register
// changed before it is still cached, still changed, and the result is
// cached as well.
TEST(JitSSE2, ADivisionKeepsTheOtherCachedRegisters)
{
    typedef Fixup (X86SSE2Assembler::*Form)(uint8_t *, int, int);
    const Form forms[] = {&X86SSE2Assembler::Div,    &X86SSE2Assembler::Mod,   &X86SSE2Assembler::DivQD,
                          &X86SSE2Assembler::IDivQD, &X86SSE2Assembler::ModQD, &X86SSE2Assembler::IModQD};
    for (int k = 0; k < 6; ++k)
    {
        SCOPED_TRACE("form " + std::to_string(k));
        JitCompilation compilation(true);
        X86SSE2Assembler &a = static_cast<X86SSE2Assembler &>(compilation.Main());
        a.ResetRegisters();
        a.AddImm(20, 20, 5, false);
        a.AddImm(1, 1, 1, false);
        (a.*forms[k])(nullptr, 1, 2);
        const int x = a.FindCached(20);
        ASSERT_GE(x, 0);
        EXPECT_TRUE(a.GetXmmRecord(x).half[0].bDirty);
        const int y = a.FindCached(1);
        ASSERT_GE(y, 0);
        EXPECT_TRUE(a.GetXmmRecord(y).half[0].bDirty);
    }
}

// Frame loads of every type put the value into the cache: read next by
// inline forms (a single and a pair form), written to the frame again, and
// written back at the end, sign and zero extension at the type's limits;
// single rows and rows written as fusable pairs, and loads that fail the
// stack check with changed registers in the cache.
TEST(JitSSE2, FrameLoadsGiveTheInterpretersBits)
{
    const std::vector<JitValue> frame = {{9, 192, JitValue::stack},  {1, 0x8877665544332211ull},
                                         {2, 0x00000000FFFF80FFull}, {3, 3},
                                         {8, 0x7FFFFFFF80000000ull}, {20, 5},
                                         {21, 0x100000001ull}};
    std::vector<JitCase> rows;
    for (const char *type : {"int8", "uint8", "int16", "uint16", "int32", "uint32", "64", "float"})
    {
        const std::string t(type);
        const std::string text = "add r20,r21\nstore.64 [bp+8],r1\nstore.64 [bp+16],r2\nstore.64 [bp+24],r8\n"
                                 "load." +
                                 t + " r4,[bp+8]\nload." + t + " r5,[bp+16]\nadd r4,r5\nload." + t +
                                 " r6,[bp+r3*4]\nmove r7,r6\nadd r7,r4\nload." + t + " r10,[bp+24]\nload." + t +
                                 " r11,[bp+28]\nadd r10,r20\nstore.64 [bp+32],r10\nload." + t + " r12,[bp+60]\nload." +
                                 t + " r13,[bp+64]";
        rows.push_back(JitCase(text, frame, false));
        rows.push_back(JitCase(text, frame, true));
    }
    ExpectSameAsInterpreter(rows);
}

// A frame load leaves its value cached, as a changed register: the next
// form reads it without a load from the register file.
TEST(JitSSE2, AFrameLoadLeavesItsValueCached)
{
    for (int nType : {dataInt32, dataUInt32, dataInt64, dataInt16, dataFloat})
    {
        SCOPED_TRACE("type " + std::to_string(nType));
        JitCompilation compilation(true);
        X86SSE2Assembler &a = static_cast<X86SSE2Assembler &>(compilation.Main());
        a.ResetRegisters();
        a.LoadFrame(nullptr, false, nType, 4, -1, 0, 8, false);
        const int x = a.FindCached(4);
        ASSERT_GE(x, 0);
        EXPECT_TRUE(a.GetXmmRecord(x).half[0].bDirty);
    }
}

// The reciprocal forms are divisions (rcpss and rsqrtss only approximate):
// 1 / 3 and 1 / sqrt(3) exactly.
TEST(JitSSE2, ReciprocalsAreExact)
{
    const U64 three = static_cast<U64>(F(3.0f)) | static_cast<U64>(F(5.0f)) << 32;
    const JitCase row("frcp.32 r2,r1\nfrsqrt.32 r3,r1\nvrcp.32 r4,r8\nvrsqrt.32 r6,r8",
                      {{1, three}, {2, 0x1234567800000000ull}, {3, 0xABCDEF0100000000ull}, {8, three}, {9, three}});
    ExpectSameAsInterpreter(row);
    std::unique_ptr<Machine> m = RunSSE2(row);
    const float fRcp = 1.0f / 3.0f, fRsqrt = 1.0f / std::sqrt(3.0f);
    EXPECT_EQ(0x12345678ull << 32 | F(fRcp), m->Reg(2));
    EXPECT_EQ(0xABCDEF01ull << 32 | F(fRsqrt), m->Reg(3));
    EXPECT_EQ(static_cast<uint32_t>(m->Reg(4)), F(fRcp));
    EXPECT_EQ(static_cast<uint32_t>(m->Reg(6)), F(fRsqrt));
}

// Every group sub-operation on even registers, so that the pair forms
// (four lanes, two doubles) are compiled inline; the values hold lanes of
// every kind, NaN payloads and denormals among them.
TEST(JitSSE2, GroupsOnRegisterPairs)
{
    std::vector<JitValue> values;
    const U64 special[] = {0x7FC0123400000001ull,
                           0x0000000180000001ull,
                           0x8000000000000001ull,
                           0x3F8000004049999Aull,
                           0x7F7FFFFFFF800000ull,
                           0xFFFFFFFF7FFFFFFFull,
                           D(2.5),
                           D(-1e-310),
                           0x7FF4000000000123ull};
    for (int r = 1; r < 240; ++r)
        values.push_back(JitValue(
            r, r < 10 ? special[r - 1] : 0x9E3779B97F4A7C15ull * static_cast<U64>(r) ^ (static_cast<U64>(r) << 52)));
    std::vector<JitCase> rows;
    for (uint8_t group : {opDoubleGroup, opPackedGroup, opPackedImmediateGroup, opVectorGroup, opSelectGroup})
    {
        for (int s : {2, 4, 6, 8})
        {
            std::vector<uint8_t> code;
            int nCount = 0;
            for (int f = 0; f < 256; ++f)
            {
                if (GetSubOperationName(group, static_cast<uint8_t>(f)) == nullptr)
                    continue;
                const uint8_t d = static_cast<uint8_t>(16 + 2 * (nCount++ % 100));
                code.insert(code.end(), {group, static_cast<uint8_t>(f), d, static_cast<uint8_t>(s)});
                if (group == opPackedImmediateGroup || group == opSelectGroup)
                    code.push_back(group == opSelectGroup ? static_cast<uint8_t>(s * 29 + 10)
                                                          : static_cast<uint8_t>(f * 7 % 70 + s));
            }
            rows.push_back(JitCase::FromBytes(code, values));
        }
    }
    // Packed pairs (fused) with saturation, shifts by a count in the pair's
    // own registers, and the mixing forms.
    for (const char *text :
         {"padd.ub r16,r2\npadd.ub r17,r3", "psub.sw r16,r4\npsub.sw r17,r5", "psra.w r16,r16\npsra.w r17,r16",
          "psll.d r16,r17\npsll.d r17,r17", "pcvt.swb r16,r2\npcvt.swb r17,r3",
          "punpack.lbw r16,r6\npunpack.lbw r17,r7", "pcmp.le.sb r16,r2\npcmp.le.sb r17,r3",
          "pshuf.w r16,r2,27\npshuf.w r17,r3,27", "pmadd.wd r16,r8\npmadd.wd r17,r9"})
        rows.push_back(JitCase(text, values, true));
    ExpectSameAsInterpreter(rows);
}

// add d, #zero, imm is a constant load: the emitted code names no VM
// register; a compare of a register with itself is one instruction.
TEST(JitSSE2, ShortcutsReadNoRegister)
{
    JitCompilation compilation(true);
    X86GenericAssembler &a = compilation.Main();
    a.ResetRegisters();
    uint8_t *pStart = a.GetCurrentBuffer()->GetCurrentAddress();
    a.AddImm(20, registerZero, 5, false);
    uint8_t *pEnd = a.GetCurrentBuffer()->GetCurrentAddress();
    // movq xmm, [absolute]: F3 0F 7E, ModRM with mod 0 and r/m 5.
    ASSERT_EQ(8, pEnd - pStart);
    EXPECT_EQ(0xF3, pStart[0]);
    EXPECT_EQ(0x0F, pStart[1]);
    EXPECT_EQ(0x7E, pStart[2]);
    EXPECT_EQ(0x05, pStart[3] & 0xC7);
    uint32_t nAddress;
    memcpy(&nAddress, pStart + 4, 4);
    U64 nConstant;
    memcpy(&nConstant, reinterpret_cast<const void *>(static_cast<uintptr_t>(nAddress)), 8);
    EXPECT_EQ(5u, nConstant);

    pStart = pEnd;
    a.Compare(1, 30, 30, false);
    pEnd = a.GetCurrentBuffer()->GetCurrentAddress();
    ASSERT_EQ(4, pEnd - pStart);
    EXPECT_EQ(0x66, pStart[0]);
    EXPECT_EQ(0x0F, pStart[1]);
    EXPECT_EQ(0x76, pStart[2]); // pcmpeqd x, x
    EXPECT_EQ(0xC0, pStart[3] & 0xC0);
    EXPECT_EQ((pStart[3] >> 3) & 7, pStart[3] & 7);
}

int g_nRoutineCalls = 0;

void NXS_JIT_ROUTINE ChangeRegister(uint64_t *pA, const uint64_t *) noexcept
{
    ++g_nRoutineCalls;
    *pA = 77;
}

// A routine that changes a register behind the cache: the next instruction
// sees the new value, since no XMM register is trusted after a call.
TEST(JitSSE2, NoRegisterIsTrustedAfterARoutineCall)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("syscall 0"));
    machine.Reg(21) = 1000;
    JitCompilation compilation(true);
    X86GenericAssembler &a = compilation.Main();
    uint8_t *pEntry = a.GetCurrentBuffer()->GetCurrentAddress();
    a.EmitEntry();
    a.AddImm(20, registerZero, 5, false);
    a.Add(21, 20, false);
    a.CallRoutine(reinterpret_cast<const void *>(&ChangeRegister), 20, 20);
    a.Add(21, 20, false);
    a.FlushRegisters();
    a.EmitExit(-1);
    compilation.MainBuffer().Finalize();
    ASSERT_FALSE(compilation.MainBuffer().HasFailed());
    g_nRoutineCalls = 0;
    reinterpret_cast<CompiledEntry>(pEntry)(&machine.Context());
    EXPECT_EQ(1, g_nRoutineCalls);
    EXPECT_EQ(77u, machine.Reg(20));
    EXPECT_EQ(1000u + 5 + 77, machine.Reg(21));
}

// Generated straight-line code over 40 registers in every cached form:
// integers, doubles, integer and double pairs, four lanes, singles on the
// halves of pairs and pairs over registers cached one by one, with forward
// branches (flushes at labels), routine calls, memory forms and exits.
// NOLVIX_K2_SSE2_STRESS_COUNT runs more programs.
std::string StressProgram(uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    auto reg = [&]() { return 16 + pick(40); };
    auto even = [&]() { return 16 + 2 * pick(20); };
    auto r = [](int n) { return "r" + std::to_string(n); };
    std::string text;
    int nLabels = 0;
    // One exit in the middle in two programs of three: a system call (the
    // run stops there) or a call (the interpreter goes on at its target).
    const int nExitAt = nSeed % 3 != 0 ? pick(90) : -1;
    for (int i = 0; i < 90; ++i)
    {
        if (i == nExitAt)
            text += nSeed % 3 == 1 ? "syscall 1\n" : "call LC\nadd r16,r16,1\nLC:\n";
        const int a = even(), b = even();
        switch (pick(16))
        {
        case 0:
            text += "add " + r(reg()) + "," + r(reg()) + "\n";
            break;
        case 1:
            text += "mul " + r(reg()) + "," + r(reg()) + "\n";
            break;
        case 2:
            text += "fadd " + r(reg()) + "," + r(reg()) + "\n";
            break;
        case 3:
            // An integer pair.
            text += "sub " + r(a) + "," + r(b) + "\nsub " + r(a + 1) + "," + r(b + 1) + "\n";
            break;
        case 4:
            // A double pair.
            text += "fmul " + r(a) + "," + r(b) + "\nfmul " + r(a + 1) + "," + r(b + 1) + "\n";
            break;
        case 5:
            text += "vadd.32 " + r(a) + "," + r(b) + "\n";
            break;
        case 6:
            // A single on the high half of a pair just made.
            text += "xor " + r(a) + "," + r(b) + "\nxor " + r(a + 1) + "," + r(b + 1) + "\nadd " + r(a + 1) + "," +
                    r(reg()) + "\n";
            break;
        case 7:
            // Two singles joined by a pair.
            text += "move " + r(a) + "," + r(reg()) + "\nadd " + r(a + 1) + "," + r(reg()) + ",3\nmove " + r(b) + "," +
                    r(a) + "\nmove " + r(b + 1) + "," + r(a + 1) + "\n";
            break;
        case 8:
            text += "cmp.lt " + r(reg()) + "," + r(reg()) + "\n";
            break;
        case 9:
            text += "sra " + r(reg()) + "," + r(reg()) + "," + std::to_string(pick(64)) + "\n";
            break;
        case 10:
            // A forward branch: a label flushes the cache.
            text += "cjump " + r(reg()) + ",L" + std::to_string(nLabels) + "\nadd " + r(reg()) + "," + r(reg()) +
                    ",1\nL" + std::to_string(nLabels) + ":\n";
            ++nLabels;
            break;
        case 11:
            // A routine call (fsin has no inline form).
            text += "fsin " + r(reg()) + "," + r(reg()) + "\n";
            break;
        case 12:
            text += "store.64 [r12+" + std::to_string(8 * pick(7)) + "]," + r(reg()) + "\nload.64 " + r(reg()) +
                    ",[r12+" + std::to_string(8 * pick(7)) + "]\n";
            break;
        case 13:
            text += "vcmp.lt.32 " + r(a) + "," + r(b) + "\n";
            break;
        case 14:
            text += "dcvt.f2d " + r(a) + "," + r(reg()) + "\n";
            break;
        default:
            text += "maskmove " + r(reg()) + "," + r(reg()) + "," + r(reg()) + "\n";
            break;
        }
    }
    return text;
}

TEST(JitSSE2, RegisterCacheStress)
{
    const char *psz = std::getenv("NOLVIX_K2_SSE2_STRESS_COUNT");
    const uint32_t nCount = psz != nullptr && *psz != '\0' ? static_cast<uint32_t>(std::strtoul(psz, nullptr, 0)) : 40;
    std::vector<JitValue> values = {JitValue(12, 0, JitValue::data)};
    for (int r = 16; r < 56; ++r)
        values.push_back(
            JitValue(r, 0x9E3779B97F4A7C15ull * static_cast<U64>(r * r + 1) ^ (static_cast<U64>(r) << 50)));
    for (uint32_t k = 0; k < nCount; ++k)
    {
        SCOPED_TRACE("stress seed " + std::to_string(k));
        ExpectSameAsInterpreter(JitCase(StressProgram(k), values));
        if (testing::Test::HasFailure())
            break;
    }
}

} // namespace
