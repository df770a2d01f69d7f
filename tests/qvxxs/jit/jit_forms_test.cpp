// Compiled forms against the interpreter: every row runs once interpreted
// and once through the JIT's assemblers (entered by opcode 0xFF), and both
// machines must agree in registers, ip, bits, stack and data.
#include <gtest/gtest.h>

#include "jit/jit_harness.h"

#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cmath>
#include <cstring>
#include <string>

using namespace NXSKovara2Processor;
using qvxxs_test::ExpectSameAsInterpreter;
using qvxxs_test::JitCase;
using qvxxs_test::JitValue;

namespace {

typedef uint64_t U64;

const U64 kMin = 0x8000000000000000ull;
const U64 kMax = 0x7FFFFFFFFFFFFFFFull;
const U64 kAll = ~0ull;
const U64 kNaN = 0x7FF8000000000001ull;

U64 D(double d)
{
    U64 v;
    memcpy(&v, &d, 8);
    return v;
}

const JitValue::Kind kData = JitValue::data;
const JitValue::Kind kStack = JitValue::stack;
const JitValue::Kind kCode = JitValue::code;

// Every routine default of the assembler interface (the generic x86
// assembler keeps them for everything but moves, constants, constant
// additions and shifts, the two-register additions, subtractions and
// bitwise forms and the integer compares).
TEST(JitForms, RoutineDefaults)
{
    const std::vector<JitValue> mixed = {
        {1, 0xFEDCBA9876543210ull}, {2, 0x00000003FFFFFFF9ull}, {3, kMin | 5}, {4, 7}, {5, kAll},
        {6, 0xF0F0F0F00F0F0F0Full}};
    std::vector<JitCase> rows;
    for (const char *text :
         {"maskmove r1,r2,r6", "cvt.f2i r1,r2", "cvt.i2f r1,r2",   "mul r1,r2,-3",    "neg r1",          "not r1",
          "fneg r1",           "add r1,r2",     "sub r1,r2",       "mul r1,r2",       "div r1,r2",       "mod r1,r2",
          "div r1,r4",         "mod r3,r4",     "and r1,r2",       "or r1,r2",        "xor r1,r2",       "srl r1,r4",
          "sra r3,r4",         "sll r1,r4",     "mov.sx.dq r1,r2", "mov.sx.wq r1,r2", "mov.sx.bq r1,r2", "mul.dq r1,r2",
          "imul.dq r1,r2",     "div.qd r1,r2",  "idiv.qd r1,r2",   "mod.qd r1,r2",    "imod.qd r1,r2",   "cmp.ne r1,r2",
          "cmp.eq r1,r1",      "cmp.lt r3,r4",  "cmp.le r4,r4",    "cmp.gt r1,r2",    "cmp.ge r2,r1",    "cmp.c r5,r4",
          "cmp.cz r4,r5"})
        rows.push_back(JitCase(text, mixed));
    // Zero divisors raise 0x1000 at the next instruction and leave d; the
    // 32-bit forms look at the low word only.
    rows.push_back(JitCase("div r1,r2", {{1, 5}, {2, 0}}));
    rows.push_back(JitCase("mod r1,r2", {{1, 5}, {2, 0}}));
    rows.push_back(JitCase("div.qd r1,r2", {{1, 5}, {2, 0x100000000ull}}));
    rows.push_back(JitCase("imod.qd r1,r2", {{1, 5}, {2, 0xFFFFFFFF00000000ull}}));
    rows.push_back(JitCase("div r1,r2\nmove r7,r1", {{1, kMin}, {2, kAll}}));
    // Unsigned and signed compares of all ones against 1.
    rows.push_back(JitCase("cmp.c r1,r2\ncmp.lt r3,r4", {{1, kAll}, {2, 1}, {3, kAll}, {4, 1}}));
    // Doubles, NaN included: only cmpne is true with a NaN.
    const std::vector<JitValue> doubles = {{1, D(1.5)}, {2, D(-2.25)}, {3, kNaN}, {4, D(1.5)}};
    for (const char *text : {"fadd r1,r2", "fsub r1,r2", "fmul r1,r2", "fdiv r1,r2", "fadd r3,r1", "fdiv r1,r3",
                             "fcmp.ne r1,r3", "fcmp.eq r1,r3", "fcmp.lt r1,r3", "fcmp.le r3,r1", "fcmp.gt r1,r2",
                             "fcmp.ge r1,r3", "fcmp.eq r1,r4", "cvt.f2i r3,r3"})
        rows.push_back(JitCase(text, doubles));
    // The constant registers keep their values whatever writes them.
    rows.push_back(JitCase("add #one,r2\nmove r3,#one\nneg #fill\nmul.dq #zero,r2", {{2, 9}}));
    ExpectSameAsInterpreter(rows);
}

// Register pairs: the second half on d+1 and s+1 (the shifts by register
// with the same count register).
TEST(JitForms, RoutinePairs)
{
    const std::vector<JitValue> values = {{1, 0x1111111122222222ull}, {2, kMin | 3}, {3, 0x0123456789ABCDEFull}, {4, 4},
                                          {5, 0x00000000FFFFFFFFull}, {6, kAll}};
    std::vector<JitCase> rows;
    for (const char *text :
         {"add r1,r3\nadd r2,r4", "xor r1,r3\nxor r2,r4", "cmp.lt r1,r3\ncmp.lt r2,r4", "srl r1,r4\nsrl r2,r4",
          "sll r2,r4\nsll r3,r4", "maskmove r1,r3,r5\nmaskmove r2,r4,r6", "fmul r1,r3\nfmul r2,r4",
          "move r2,r1\nmove r3,r2", "add r1,r2,7\nadd r2,r3,7", "sra r1,r3,40\nsra r2,r4,40",
          "psrl.d r1,r5\npsrl.d r2,r5", "padd.w r1,r3\npadd.w r2,r4", "psrl.d r1,r3,33\npsrl.d r2,r4,33"})
    {
        rows.push_back(JitCase(text, values, true));
        rows.push_back(JitCase(text, values, false));
    }
    ExpectSameAsInterpreter(rows);
}

// The inline forms of the generic assembler.
TEST(JitForms, InlineForms)
{
    ExpectSameAsInterpreter({
        {"move r1,r2\nmove r3,r3", {{2, 0x8000000000000001ull}, {3, 77}}},
        {"move r1,0x123456789ABCDEF0\nmove r2,-1", {}},
        {"add r1,r2,-1", {{2, 0}}},
        {"add r1,r2,-2147483648\nadd r3,r4,2147483647", {{2, 0}, {4, kMax}}},
        {"add r1,r1,1", {{1, 0xFFFFFFFFull}}},
        {"sll r1,r2,0\nsrl r3,r2,0\nsra r4,r2,0", {{2, 0xDEADBEEF12345678ull}}},
        {"sra r1,r2,40\nsra r3,r2,32\nsrl r4,r2,40", {{2, kMin}}},
    });
    // Counts of 64 and more shift everything out.
    ExpectSameAsInterpreter(JitCase::FromBytes({0x94, 1, 2, 64, 0x96, 3, 2, 200, 0x95, 4, 2, 255}, {{2, kMin | 1}}));
}

// The generic assembler's inline two-register forms and integer compares
// over values that differ in one word only, across the sign and carry
// boundaries, each way round.
TEST(JitForms, InlineRegisterForms)
{
    const U64 values[] = {0, 1, kAll, kMin, kMax, 0x00000000FFFFFFFFull, 0x0000000100000000ull, 0x80000000FFFFFFFFull};
    std::vector<JitCase> rows;
    for (const char *pszForm : {"add", "sub", "and", "or", "xor", "cmp.ne", "cmp.eq", "cmp.lt", "cmp.le", "cmp.gt",
                                "cmp.ge", "cmp.c", "cmp.cz"})
    {
        for (const U64 a : values)
        {
            std::string text;
            std::vector<JitValue> in;
            int r = 16;
            for (const U64 b : values)
            {
                text += std::string(pszForm) + " r" + std::to_string(r) + ",r" + std::to_string(r + 1) + "\n";
                in.push_back({r, a});
                in.push_back({r + 1, b});
                r += 2;
            }
            rows.push_back(JitCase(text, in));
        }
    }
    ExpectSameAsInterpreter(rows);
}

// Constant shifts 0 to 70 of a table of values: the inline split at 32
// against the interpreter.
TEST(JitForms, ShiftTable)
{
    std::vector<JitCase> rows;
    for (U64 v : {kMin, kAll, 0x0123456789ABCDEFull, 0x80000000ull, 1ull, 0x7FFFFFFF80000000ull})
    {
        std::string text;
        for (int n = 0; n <= 70; ++n)
        {
            text += "sll r" + std::to_string(16 + n) + ",r2," + std::to_string(n) + "\n";
            text += "srl r" + std::to_string(87 + n) + ",r2," + std::to_string(n) + "\n";
            text += "sra r" + std::to_string(158 + n) + ",r2," + std::to_string(n) + "\n";
        }
        rows.push_back(JitCase(text, {{2, v}}));
    }
    ExpectSameAsInterpreter(rows);
}

// Every sub-operation of the five groups, undefined ones included (0x800
// with ip at the instruction), with pairs that do not fit on r255.
TEST(JitForms, Groups)
{
    std::vector<JitValue> values;
    for (int r = 1; r < 240; ++r)
        values.push_back(JitValue(r, 0x9E3779B97F4A7C15ull * static_cast<U64>(r) ^ (static_cast<U64>(r) << 52)));
    values.push_back(JitValue(3, D(2.5)));
    values.push_back(JitValue(4, 0x3F8000004049999Aull));
    std::vector<JitCase> rows;
    for (uint8_t group : {opDoubleGroup, opPackedGroup, opPackedImmediateGroup, opVectorGroup, opSelectGroup})
    {
        std::vector<uint8_t> code;
        int nCount = 0;
        for (int f = 0; f < 256; ++f)
        {
            if (GetSubOperationName(group, static_cast<uint8_t>(f)) == nullptr)
                continue;
            const uint8_t d = static_cast<uint8_t>(16 + 2 * (nCount++ % 100));
            code.insert(code.end(), {group, static_cast<uint8_t>(f), d, 3});
            if (group == opPackedImmediateGroup || group == opSelectGroup)
                code.push_back(group == opSelectGroup ? 5 : static_cast<uint8_t>(f * 7 % 70));
            if (nCount % 100 == 0)
            {
                rows.push_back(JitCase::FromBytes(code, values));
                code.clear();
            }
        }
        if (!code.empty())
            rows.push_back(JitCase::FromBytes(code, values));
        for (int f = 0; f < 256; ++f)
        {
            if (GetSubOperationName(group, static_cast<uint8_t>(f)) != nullptr)
                continue;
            std::vector<uint8_t> undefined = {opMove, 7, 3, group, static_cast<uint8_t>(f), 16, 3};
            if (group == opPackedImmediateGroup || group == opSelectGroup)
                undefined.push_back(5);
            rows.push_back(JitCase::FromBytes(undefined, values));
            break;
        }
    }
    // A vector form with a pair on r255.
    for (int f = 0; f < 256; ++f)
    {
        if ((tableVectorPairs.pfn[f] & pairD) != 0 && tableGroupVector.pfn[f] != nullptr)
        {
            rows.push_back(JitCase::FromBytes({opVectorGroup, static_cast<uint8_t>(f), 255, 3}, values));
            break;
        }
    }
    ExpectSameAsInterpreter(rows);
}

// Loads and stores of every type through pointer records, with and
// without pairs, in range, at the block's end, one past and below.
const std::vector<JitCase> &MemoryRows()
{
    static const std::vector<JitCase> rows = [] {
        std::vector<JitCase> result;
        const std::vector<JitValue> at = {
            {2, 0, kData}, {3, 3}, {1, 0x8877665544332211ull}, {6, D(-1.25)}, {7, 0, kData}};
        for (const char *type : {"64", "int32", "int16", "int8", "float", "uint32", "uint16", "uint8"})
        {
            const std::string t = type;
            for (const char *address : {"[r2]", "[r2+8]", "[r2+r3*2+1]", "[r2+r3*8+4]", "[r2+56]", "[r2+57]", "[r2+60]",
                                        "[r2+63]", "[r2+64]", "[r2-1]", "[r2-2147483648]"})
            {
                result.push_back(JitCase("load." + t + " r4," + address, at));
                result.push_back(JitCase("store." + t + " " + address + ",r" + (t == "float" ? "6" : "1"), at));
            }
        }
        // Pairs: the second half at the next slot; one past the block the
        // pair does its first half and faults on the second.
        for (const char *text :
             {"load.64 r4,[r2+8]\nload.64 r5,[r2+16]", "load.64 r4,[r2+48]\nload.64 r5,[r2+56]",
              "load.64 r4,[r2+56]\nload.64 r5,[r2+64]", "load.64 r4,[r2-8]\nload.64 r5,[r2]",
              "load.uint32 r4,[r2+4]\nmove r5,#zero", "load.uint32 r4,[r2+62]\nmove r5,#zero",
              "store.64 [r2+8],r1\nstore.64 [r2+16],r2", "store.64 [r2+56],r1\nstore.64 [r2+64],r2",
              "store.int32 [r2+4],r1\nstore.int32 [r2+8],r2", "store.int16 [r2+60],r1\nstore.int16 [r2+62],r2",
              "store.int8 [r2+63],r1\nstore.int8 [r2+64],r2", "load.int16 r4,[r2+r3*2+2]\nload.int16 r5,[r2+r3*2+4]"})
        {
            result.push_back(JitCase(text, at, true));
            result.push_back(JitCase(text, at, false));
        }
        // One translation for several accesses through the same base: the
        // check of the first guards the widened range (a later fault goes
        // out through the first access and the interpreter redoes the rest).
        result.push_back(JitCase("load.64 r4,[r2]\nload.64 r5,[r2+40]\nstore.int8 [r2+3],r5", at));
        result.push_back(JitCase("load.64 r4,[r2]\nload.64 r5,[r2+60]", at));
        result.push_back(JitCase("load.64 r4,[r2+16]\nstore.int32 [r2-4],r1", at));
        // A write of the base drops its record.
        result.push_back(JitCase("load.64 r4,[r2]\nadd r2,r2,8\nload.64 r5,[r2]", at));
        result.push_back(JitCase("load.64 r4,[r2]\nload.64 r5,[r7+8]\nload.64 r8,[r3+r2*1]\nload.64 r6,[r2+8]", at));
        // zp is a base like any other.
        result.push_back(JitCase("load.64 r4,[zp+r7*1+8]", {{7, 0, kData}, {15, 0}}));
        result.push_back(JitCase("load.64 r4,[zp+r7*1+8]", {{7, 0, kData}, {15, 16}}));
        result.push_back(JitCase("load.64 r4,[zp+r7*1+8]", {{7, 40, kData}, {15, 16}}));
        // A displacement that carries into the segment word reaches another
        // segment in the interpreter.
        result.push_back(JitCase("load.64 r4,[r2+16]", {{2, 0xFFFFFFF8ull}}));
        result.push_back(JitCase("load.uint8 r4,[r2+16]", {{2, 0x00000000FFFFFFF8ull, kData}}));
        result.push_back(JitCase("load.uint8 r4,[r2-16]", {{2, 0x0000000100000008ull, kData}}));
        // No segment, the code segment, a constant destination.
        result.push_back(JitCase("load.64 r4,[r2]\nstore.64 [r2],r4", {{2, 0x7700000000000000ull}}));
        result.push_back(JitCase("load.64 r4,[r2]", {{2, 0, kCode}}));
        result.push_back(JitCase("load.64 #one,[r2]\nload.float #pi,[r2]", at));
        // bp as the base of a base form translates by its own segment.
        result.push_back(JitCase::FromBytes({0x81, 0x48, 4, 8, 0, 0, 0}, {{9, 0, kData}}));
        result.push_back(JitCase::FromBytes({0x81, 0x48, 4, 60, 0, 0, 0}, {{9, 0, kData}}));
        // Frame forms: checked against the stack like the interpreter.
        const std::vector<JitValue> frame = {{9, 192, kStack}, {1, 0x8877665544332211ull}, {3, 2}, {6, D(0.5)}};
        for (const char *text :
             {"store.64 [bp+8],r1\nload.int16 r4,[bp+14]\nload.uint32 r5,[bp+r3*4]", "store.float [bp+r3*8-8],r6",
              "load.float r4,[bp+4]", "load.64 r6,[bp+56]", "load.64 r6,[bp+57]", "store.uint8 [bp-192],r1",
              "store.uint8 [bp-193],r1", "load.uint8 r6,[bp+r3*32]", "load.64 r4,[bp-200]", "load.int8 r4,[bp+63]",
              "load.64 r4,[bp+48]\nload.64 r5,[bp+56]", "load.64 r4,[bp+56]\nload.64 r5,[bp+64]",
              "store.int32 [bp+56],r1\nstore.int32 [bp+60],r3", "store.int32 [bp+60],r1\nstore.int32 [bp+64],r3",
              "load.uint32 r4,[bp+60]\nmove r5,#zero"})
        {
            result.push_back(JitCase(text, frame, true));
            result.push_back(JitCase(text, frame, false));
        }
        result.push_back(JitCase("load.64 r4,[bp+8]", {{9, 0xFFFFFFF0ull}}));
        return result;
    }();
    return rows;
}

TEST(JitMemory, AgreesWithTheInterpreter)
{
    ExpectSameAsInterpreter(MemoryRows());
}

// The same with the VM's buffers, the code image and the context against
// guard pages: a host access outside a segment would fault at once.
TEST(JitMemory, GuardPages)
{
    ExpectSameAsInterpreter(MemoryRows(), true);
}

const std::vector<JitCase> &ControlRows()
{
    static const std::vector<JitCase> rows = [] {
        std::vector<JitCase> result;
        const std::vector<JitValue> regs = {{1, 0x1111111111111111ull}, {2, 0x2222222222222222ull}, {3, 3}};
        for (const char *text : {"push r1",
                                 "push r1\npush r2\npop r4\npop r5",
                                 "push r1,3\npop r10,3",
                                 "push r1,16\npop r236,16",
                                 "pop r1",
                                 "pop r1,2",
                                 "push r1\npop sp",
                                 "push sp\npop r4",
                                 "push r1,0\npop r1,0",
                                 "push r250,7",
                                 "pop r255,2",
                                 "add.sp -8",
                                 "add.sp -256",
                                 "add.sp -264",
                                 "add.sp 8",
                                 "add.sp -4",
                                 "add.sp 0",
                                 "add.sp -2147483648",
                                 "syscall 77",
                                 "move r5,12\nsyscall r5",
                                 "jump r4",
                                 "jump r6",
                                 "jump r7"})
            result.push_back(JitCase(text, {{1, 0x1111111111111111ull},
                                            {2, 0x2222222222222222ull},
                                            {3, 3},
                                            {4, 2, kCode},
                                            {6, 0x1000, kCode},
                                            {7, 0x0200000000000000ull}}));
        (void)regs;
        // sp near the stack's base: a push that would go below raises 0x1
        // at the push; a pop of an empty stack 0x100 with nothing changed.
        result.push_back(JitCase("push r1", {{8, 4, kStack}, {1, 5}}));
        result.push_back(JitCase("push r1,2", {{8, 8, kStack}, {1, 5}}));
        result.push_back(JitCase("ret", {}));
        result.push_back(JitCase("pop r1", {{8, 252, kStack}}));
        result.push_back(JitCase("add.sp 8", {{8, 3, kStack}}));
        result.push_back(JitCase("push r1", {{8, 0xFFFFFFF8ull}, {1, 5}}));
        result.push_back(JitCase("push r1", {{8, 0x100000000ull, kStack}}));
        // Conditional and unconditional jumps leave through an exit at the
        // target.
        result.push_back(JitCase("cjump r1,t\nmove r2,1\nt:\nmove r3,2", {{1, 1}}));
        result.push_back(JitCase("cjump r1,t\nmove r2,1\nt:\nmove r3,2", {{1, 2}}));
        result.push_back(JitCase("cnjump r1,t\nmove r2,1\nt:\nmove r3,2", {{1, 2}}));
        result.push_back(JitCase("jump t\nmove r2,1\nt:\nmove r3,2", {}));
        return result;
    }();
    return rows;
}

TEST(JitControl, AgreesWithTheInterpreter)
{
    ExpectSameAsInterpreter(ControlRows());
    ExpectSameAsInterpreter(ControlRows(), true);
}

// Calls and returns between compiled entries: "call f" (5 bytes), "add
// r1,r1,1" (7), "syscall 0" (5), then f at 17: "move r2,r3" (3), "ret".
const char kCallProgram[] = "call f\nadd r1,r1,1\nsyscall 0\nf:\nmove r2,r3\nret";

TEST(JitControl, ReturnIntoACompiledEntry)
{
    ExpectSameAsInterpreter(JitCase(kCallProgram, {{3, 9}}, false, {5, 17}));
}

// The return offset is no entry: exit there with ip set.
TEST(JitControl, ReturnToAnInterpretedOffset)
{
    ExpectSameAsInterpreter(JitCase(kCallProgram, {{3, 9}}, false, {17}));
}

// "call r4" (2 bytes) at 4, after 4 bytes that keep the table words of the
// entries 0 and 6 apart: the return offset 6, f at 18.
TEST(JitControl, CallThroughARegister)
{
    ExpectSameAsInterpreter(JitCase("move r5,r5\nnop\ncall r4\nadd r1,r1,1\nsyscall 0\nf:\nmove r2,r3\nret",
                                    {{3, 9}, {4, 18, kCode}}, false, {6, 18}));
}

// Returns to forged addresses: another segment (0x2, ip high), past the
// code length (0x800, the image not read), a word whose table entry is
// missing, and an unaligned offset inside the code.
TEST(JitControl, ReturnToForgedAddresses)
{
    for (bool bGuarded : {false, true})
    {
        // "push r1" (2 bytes), two nops, the ret at 4 (an entry), the final
        // syscall at 5.
        const char *pszProgram = "push r1\nnop\nnop\nret";
        ExpectSameAsInterpreter(JitCase(pszProgram, {{1, 0x10, kData}}, false, {4}), bGuarded);
        for (U64 target : {0x10000ull, 0xFFFFFFFEull, 1ull, 5ull, 3ull, 4ull})
            ExpectSameAsInterpreter(JitCase(pszProgram, {{1, target, kCode}}, false, {4}), bGuarded);
    }
}

} // namespace
