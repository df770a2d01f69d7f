// Instruction semantics: hand-computed tables per family, each row an
// instruction with its operands and the expected bits, run by the
// interpreter on a small machine (one module, a stack and a data buffer).
#include <gtest/gtest.h>

#include "support/machine_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace NXSKovara2Processor;
using qvxxs_test::Case;
using qvxxs_test::Machine;
using qvxxs_test::RunCases;

namespace {

typedef uint64_t U64;

// One bit pattern serves as the lowest signed integer, as the sign bit of a double (kNaN | kMin is
// the negated NaN) and as the result of a conversion to integer that does not fit.
const U64 kMin = 0x8000000000000000ull;
const U64 kMax = 0x7FFFFFFFFFFFFFFFull;
const U64 kAll = ~0ull;
const U64 kNaN = 0x7FF8000000000001ull;  // a quiet NaN with a payload
const U64 kSNaN = 0x7FF0000000000001ull; // a signalling NaN
// What an invalid float operation yields when no operand was a NaN: the rows for inf - inf, 0 *
// inf and 0 / 0 expect it. Its sign bit is set and its payload is zero, so it cannot be mistaken
// for a NaN passed through from an operand.
const U64 kDefaultNaN = 0xFFF8000000000000ull;
const U64 kInf = 0x7FF0000000000000ull;
const U64 kNegInf = 0xFFF0000000000000ull;
const U64 kNegZero = 0x8000000000000000ull;
const U64 kDenormal = 0x0000000000000001ull; // the smallest positive double

// Registers hold doubles as raw bits, so the value is copied bit for bit and not converted: D(1.5)
// is 0x3FF8000000000000, where a cast would give 1. Comparing bits also tells -0.0 from 0.0 and
// one NaN payload from another, which comparing doubles cannot do.
U64 D(double d)
{
    U64 v;
    memcpy(&v, &d, 8);
    return v;
}

// Arithmetic wraps modulo 2^64, so 2^32 * 2^32 leaves 0 and negating kMin gives kMin back.
// Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 is -3
// with remainder -1, while 7 / -2 is -3 with remainder 1.
TEST(Interpreter, IntegerArithmetic)
{
    // The first list sets registers before the run and the second is compared after it. The
    // optional last two values are the interrupt bits and ip low at the stop; the 3 in the zero
    // divisor rows is the length of the instruction. Immediates are 32 bits, sign-extended, so
    // adding -2147483648 to 0 gives 0xFFFFFFFF80000000.
    RunCases({
        {"add r1,r2", {{1, kAll}, {2, 1}}, {{1, 0}, {2, 1}}},
        {"add r1,r2", {{1, kMax}, {2, 1}}, {{1, kMin}}},
        {"sub r1,r2", {{1, 0}, {2, 1}}, {{1, kAll}}},
        {"sub r1,r2", {{1, kMin}, {2, 1}}, {{1, kMax}}},
        {"mul r1,r2", {{1, 0x100000000ull}, {2, 0x100000000ull}}, {{1, 0}}},
        {"mul r1,r2", {{1, kMin}, {2, kAll}}, {{1, kMin}}},
        {"mul r1,r2", {{1, 0xFFFFFFFFull}, {2, 0xFFFFFFFFull}}, {{1, 0xFFFFFFFE00000001ull}}},
        {"div r1,r2", {{1, static_cast<U64>(-7)}, {2, 2}}, {{1, static_cast<U64>(-3)}}},
        {"div r1,r2", {{1, 7}, {2, static_cast<U64>(-2)}}, {{1, static_cast<U64>(-3)}}},
        {"mod r1,r2", {{1, static_cast<U64>(-7)}, {2, 2}}, {{1, static_cast<U64>(-1)}}},
        {"mod r1,r2", {{1, 7}, {2, static_cast<U64>(-2)}}, {{1, 1}}},
        {"div r1,r2", {{1, kMin}, {2, kAll}}, {{1, kMin}}},
        {"mod r1,r2", {{1, kMin}, {2, kAll}}, {{1, 0}}},
        {"div r1,r2", {{1, kMax}, {2, 1}}, {{1, kMax}}},
        // A zero divisor leaves d and advances ip.
        {"div r1,r2", {{1, 5}, {2, 0}}, {{1, 5}}, interruptZeroDivision, 3},
        {"mod r1,r2", {{1, 5}, {2, 0}}, {{1, 5}}, interruptZeroDivision, 3},
        {"and r1,r2", {{1, 0xF0F0F0F0F0F0F0F0ull}, {2, 0xFF00FF00FF00FF00ull}}, {{1, 0xF000F000F000F000ull}}},
        {"or r1,r2", {{1, 0xF0F0F0F0F0F0F0F0ull}, {2, 0x0F00000000000001ull}}, {{1, 0xFFF0F0F0F0F0F0F1ull}}},
        {"xor r1,r2", {{1, kAll}, {2, 0x0123456789ABCDEFull}}, {{1, 0xFEDCBA9876543210ull}}},
        {"add r1,r2,-1", {{2, 0}}, {{1, kAll}}},
        {"add r1,r2,2147483647", {{2, kMax}}, {{1, 0x800000007FFFFFFEull}}},
        {"add r1,r2,-2147483648", {{2, 0}}, {{1, 0xFFFFFFFF80000000ull}}},
        {"mul r1,r2,-2", {{2, 3}}, {{1, static_cast<U64>(-6)}}},
        {"mul r1,r2,-1", {{2, kMin}}, {{1, kMin}}},
        {"neg r1", {{1, kMin}}, {{1, kMin}}},
        {"neg r1", {{1, 1}}, {{1, kAll}}},
        {"neg r1", {{1, 0}}, {{1, 0}}},
        {"not r1", {{1, 0}}, {{1, kAll}}},
        {"not r1", {{1, kMax}}, {{1, kMin}}},
    });
}

// The dq forms multiply the low 32 bits of both registers into a full 64-bit product; the qd forms
// divide all 64 bits of d by the low 32 bits of s. The high halves of s are filled with junk to
// show that they are ignored.
TEST(Interpreter, MixedWidthForms)
{
    // The sign matters once the halves are widened: 0xFFFFFFFF squared is 0xFFFFFFFE00000001 for
    // mul.dq, but imul.dq sees -1 * -1 and gives 1. A divisor of 0x100000000 is not zero as a
    // register, yet its low half is, so it raises the zero division.
    RunCases({
        {"mul.dq r1,r2", {{1, kAll}, {2, 0x12345678FFFFFFFFull}}, {{1, 0xFFFFFFFE00000001ull}}},
        {"imul.dq r1,r2", {{1, kAll}, {2, 0x12345678FFFFFFFFull}}, {{1, 1}}},
        {"imul.dq r1,r2", {{1, 0x80000000ull}, {2, 0x80000000ull}}, {{1, 0x4000000000000000ull}}},
        {"imul.dq r1,r2", {{1, 0x7FFFFFFFull}, {2, 0x80000000ull}}, {{1, 0xC000000080000000ull}}},
        {"div.qd r1,r2", {{1, kAll}, {2, 0xABCD00000002ull}}, {{1, kMax}}},
        {"div.qd r1,r2", {{1, kAll}, {2, 0xFFFFFFFFull}}, {{1, 0x0000000100000001ull}}},
        {"mod.qd r1,r2", {{1, 7}, {2, 0x100000003ull}}, {{1, 1}}},
        {"mod.qd r1,r2", {{1, kAll}, {2, 0x10ull}}, {{1, 15}}},
        // Only the low 32 bits of s, sign-extended: this divides by -1.
        {"idiv.qd r1,r2", {{1, 10}, {2, 0x00000001FFFFFFFFull}}, {{1, static_cast<U64>(-10)}}},
        {"idiv.qd r1,r2", {{1, kMin}, {2, 0xFFFFFFFFull}}, {{1, kMin}}},
        {"imod.qd r1,r2", {{1, kMin}, {2, 0xFFFFFFFFull}}, {{1, 0}}},
        {"imod.qd r1,r2", {{1, static_cast<U64>(-7)}, {2, 0x2ull}}, {{1, static_cast<U64>(-1)}}},
        {"idiv.qd r1,r2", {{1, 100}, {2, 0x80000000ull}}, {{1, 0}}},
        {"div.qd r1,r2", {{1, 9}, {2, 0x100000000ull}}, {{1, 9}}, interruptZeroDivision, 3},
        {"idiv.qd r1,r2", {{1, 9}, {2, 0x500000000ull}}, {{1, 9}}, interruptZeroDivision, 3},
        {"mod.qd r1,r2", {{1, 9}, {2, 0}}, {{1, 9}}, interruptZeroDivision, 3},
        {"imod.qd r1,r2", {{1, 9}, {2, 0}}, {{1, 9}}, interruptZeroDivision, 3},
    });
}

TEST(Interpreter, MovesAndSignExtension)
{
    // maskmove takes the bits of r2 where r3 has ones and keeps r1 elsewhere, so mask bytes 00 FF
    // turn 11 11 into 11 22. The double 9.2233720368547758e18 is 2^63, one more than kMax, hence
    // out of range; -2^63 does fit and has the same bits as the out of range result, so kMin alone
    // does not tell a caller that a conversion failed.
    RunCases({
        {"move r1,r2", {{1, 5}, {2, kMin}}, {{1, kMin}, {2, kMin}}},
        {"move r1,-1", {}, {{1, kAll}}},
        {"move r1,0x0123456789ABCDEF", {}, {{1, 0x0123456789ABCDEFull}}},
        {"mov.sx.dq r1,r2", {{2, 0x123456780FFFFFFFull}}, {{1, 0x0FFFFFFFull}}},
        {"mov.sx.dq r1,r2", {{2, 0x0000000080000000ull}}, {{1, 0xFFFFFFFF80000000ull}}},
        {"mov.sx.wq r1,r2", {{2, 0x1234567800007FFFull}}, {{1, 0x7FFF}}},
        {"mov.sx.wq r1,r2", {{2, 0x0000000000008000ull}}, {{1, 0xFFFFFFFFFFFF8000ull}}},
        {"mov.sx.bq r1,r2", {{2, 0x7F}}, {{1, 0x7F}}},
        {"mov.sx.bq r1,r2", {{2, 0xFFFFFF80ull}}, {{1, 0xFFFFFFFFFFFFFF80ull}}},
        {"maskmove r1,r2,r3",
         {{1, 0x1111111111111111ull}, {2, 0x2222222222222222ull}, {3, 0x00FF00FF00FF00FFull}},
         {{1, 0x1122112211221122ull}}},
        // Conversions: nearest-even, out of range and NaN 0x8000000000000000.
        {"cvt.f2i r1,r2", {{2, D(2.5)}}, {{1, 2}}},
        {"cvt.f2i r1,r2", {{2, D(3.5)}}, {{1, 4}}},
        {"cvt.f2i r1,r2", {{2, D(-2.5)}}, {{1, static_cast<U64>(-2)}}},
        {"cvt.f2i r1,r2", {{2, D(-0.0)}}, {{1, 0}}},
        {"cvt.f2i r1,r2", {{2, D(9.2233720368547758e18)}}, {{1, kMin}}},
        {"cvt.f2i r1,r2", {{2, D(-9.2233720368547758e18)}}, {{1, kMin}}},
        {"cvt.f2i r1,r2", {{2, kNaN}}, {{1, kMin}}},
        {"cvt.f2i r1,r2", {{2, kInf}}, {{1, kMin}}},
        {"cvt.f2i r1,r2", {{2, kDenormal}}, {{1, 0}}},
        {"cvt.i2f r1,r2", {{2, kMin}}, {{1, D(-9.2233720368547758e18)}}},
        {"cvt.i2f r1,r2", {{2, kMax}}, {{1, D(9.2233720368547758e18)}}},
        {"cvt.i2f r1,r2", {{2, kAll}}, {{1, D(-1.0)}}},
        // 2^53 + 1 rounds to even.
        {"cvt.i2f r1,r2", {{2, 0x0020000000000001ull}}, {{1, D(9007199254740992.0)}}},
        {"cvt.i2f r1,r2", {{2, 0x0020000000000003ull}}, {{1, D(9007199254740996.0)}}},
    });
}

// Immediate and register counts follow different rules, and a change to one must not leak into the
// other. An immediate is an unsigned byte, and 64 or more shifts everything out, leaving 0 or the
// sign fill. A register count is reduced to 0..63 first, so a count of 64 leaves the value as it
// was.
TEST(Interpreter, Shifts)
{
    // The assembler takes the immediate as a signed byte: -56 is stored as 200 and -128 as 128.
    // For register counts, 65 & 63 is 1, which turns 0x100 into 0x80, and 0x13F has the low byte
    // 0x3F, a shift by 63.
    RunCases({
        {"srl r1,r2,0", {{2, kMin}}, {{1, kMin}}},
        {"srl r1,r2,63", {{2, kMin}}, {{1, 1}}},
        {"srl r1,r2,64", {{2, kAll}}, {{1, 0}}},
        {"srl r1,r2,-1", {{2, kAll}}, {{1, 0}}}, // count 255
        {"sra r1,r2,1", {{2, kMin}}, {{1, 0xC000000000000000ull}}},
        {"sra r1,r2,63", {{2, kMin}}, {{1, kAll}}},
        {"sra r1,r2,-56", {{2, kMin}}, {{1, kAll}}}, // count 200: the sign fill
        {"sra r1,r2,-56", {{2, kMax}}, {{1, 0}}},
        {"sra r1,r2,64", {{2, 0x8000000000000001ull}}, {{1, kAll}}},
        {"sll r1,r2,1", {{2, kMin | 1}}, {{1, 2}}},
        {"sll r1,r2,63", {{2, 1}}, {{1, kMin}}},
        {"sll r1,r2,64", {{2, 1}}, {{1, 0}}},
        {"sll r1,r2,-128", {{2, kAll}}, {{1, 0}}},
        // Register counts: the low byte of s and 63.
        {"srl r1,r2", {{1, 0x100}, {2, 65}}, {{1, 0x80}}},
        {"srl r1,r2", {{1, kAll}, {2, 64}}, {{1, kAll}}},
        {"sra r1,r2", {{1, kMin}, {2, 0x13F}}, {{1, kAll}}},
        {"sra r1,r2", {{1, 0x4000000000000000ull}, {2, 62}}, {{1, 1}}},
        {"sll r1,r2", {{1, 3}, {2, 0xFFFFFFFFFFFFFF01ull}}, {{1, 6}}},
        {"sll r1,r2", {{1, 3}, {2, 0x40}}, {{1, 3}}},
    });
}

// A compare overwrites its first operand with a mask, all ones for true and 0 for false, not with
// 1. Such a mask fits maskmove as it is, and its bit 0 is what cjump and cnjump test.
TEST(Interpreter, IntegerCompares)
{
    // lt, le, gt and ge are signed; c is unsigned below and cz unsigned below or equal. The pair
    // kMax, kMin separates them: kMax is the greater as signed, but the smaller as unsigned, so
    // both cmp.gt and cmp.c hold for it.
    RunCases({
        {"cmp.ne r1,r2", {{1, 1}, {2, 1}}, {{1, 0}}},
        {"cmp.ne r1,r2", {{1, 1}, {2, 2}}, {{1, kAll}}},
        {"cmp.eq r1,r2", {{1, kMin}, {2, kMin}}, {{1, kAll}}},
        {"cmp.eq r1,r2", {{1, 0}, {2, kMin}}, {{1, 0}}},
        // All ones: -1 signed, the largest value unsigned.
        {"cmp.lt r1,r2", {{1, kAll}, {2, 0}}, {{1, kAll}}},
        {"cmp.c r1,r2", {{1, kAll}, {2, 0}}, {{1, 0}}},
        {"cmp.c r1,r2", {{1, 0}, {2, kAll}}, {{1, kAll}}},
        {"cmp.lt r1,r2", {{1, kMin}, {2, kMax}}, {{1, kAll}}},
        {"cmp.lt r1,r2", {{1, 5}, {2, 5}}, {{1, 0}}},
        {"cmp.le r1,r2", {{1, 5}, {2, 5}}, {{1, kAll}}},
        {"cmp.le r1,r2", {{1, kMax}, {2, kMin}}, {{1, 0}}},
        {"cmp.gt r1,r2", {{1, kMax}, {2, kMin}}, {{1, kAll}}},
        {"cmp.gt r1,r2", {{1, kAll}, {2, 0}}, {{1, 0}}},
        {"cmp.ge r1,r2", {{1, 0}, {2, 0}}, {{1, kAll}}},
        {"cmp.ge r1,r2", {{1, kMin}, {2, 0}}, {{1, 0}}},
        {"cmp.cz r1,r2", {{1, kAll}, {2, kAll}}, {{1, kAll}}},
        {"cmp.cz r1,r2", {{1, kAll}, {2, 0}}, {{1, 0}}},
        {"cmp.c r1,r2", {{1, kMax}, {2, kMin}}, {{1, kAll}}},
    });
}

// With a NaN on either side the compares are false, except fcmp.ne, which is true; a compare
// therefore cannot be replaced by the negation of its opposite. The two zeros compare equal
// although their bits differ.
TEST(Interpreter, FloatComparesAndArithmetic)
{
    // Denormals must not be flushed to zero: the smallest one added to itself has to give the bits
    // 2. A signalling NaN comes back with its quiet bit set and its payload kept,
    // 0x7FF0000000000001 becoming 0x7FF8000000000001. fneg only flips the sign bit, so it also
    // works on zeros and NaNs, where 0 - x would not give the same bits.
    RunCases({
        {"fcmp.eq r1,r2", {{1, kNaN}, {2, kNaN}}, {{1, 0}}},
        {"fcmp.ne r1,r2", {{1, kNaN}, {2, kNaN}}, {{1, kAll}}},
        {"fcmp.lt r1,r2", {{1, kNaN}, {2, D(1)}}, {{1, 0}}},
        {"fcmp.le r1,r2", {{1, D(1)}, {2, kNaN}}, {{1, 0}}},
        {"fcmp.gt r1,r2", {{1, kNaN}, {2, kNegInf}}, {{1, 0}}},
        {"fcmp.ge r1,r2", {{1, kNaN}, {2, kNaN}}, {{1, 0}}},
        {"fcmp.eq r1,r2", {{1, kNegZero}, {2, 0}}, {{1, kAll}}},
        {"fcmp.ne r1,r2", {{1, kNegZero}, {2, 0}}, {{1, 0}}},
        {"fcmp.lt r1,r2", {{1, kNegInf}, {2, D(-1e308)}}, {{1, kAll}}},
        {"fcmp.le r1,r2", {{1, D(2)}, {2, D(2)}}, {{1, kAll}}},
        {"fcmp.gt r1,r2", {{1, kDenormal}, {2, 0}}, {{1, kAll}}},
        {"fcmp.ge r1,r2", {{1, D(-1)}, {2, D(1)}}, {{1, 0}}},
        {"fadd r1,r2", {{1, D(1.5)}, {2, D(2.25)}}, {{1, D(3.75)}}},
        {"fadd r1,r2", {{1, kInf}, {2, kNegInf}}, {{1, kDefaultNaN}}},
        {"fadd r1,r2", {{1, kNegZero}, {2, kNegZero}}, {{1, kNegZero}}},
        {"fadd r1,r2", {{1, kNegZero}, {2, 0}}, {{1, 0}}},
        {"fadd r1,r2", {{1, kDenormal}, {2, kDenormal}}, {{1, 2}}},
        // A NaN operand comes back (quiet); which of two NaNs wins is the
        // processor's choice, which compiled code shares.
        {"fadd r1,r2", {{1, kNaN}, {2, D(2)}}, {{1, kNaN}}},
        {"fadd r1,r2", {{1, D(1)}, {2, 0x7FF8000000000002ull}}, {{1, 0x7FF8000000000002ull}}},
        {"fmul r1,r2", {{1, kSNaN}, {2, D(1)}}, {{1, 0x7FF8000000000001ull}}},
        {"fsub r1,r2", {{1, D(1)}, {2, D(1)}}, {{1, 0}}},
        {"fsub r1,r2", {{1, kInf}, {2, kInf}}, {{1, kDefaultNaN}}},
        {"fmul r1,r2", {{1, D(1e300)}, {2, D(1e300)}}, {{1, kInf}}},
        {"fmul r1,r2", {{1, kNegZero}, {2, D(5)}}, {{1, kNegZero}}},
        {"fmul r1,r2", {{1, 0}, {2, kInf}}, {{1, kDefaultNaN}}},
        {"fdiv r1,r2", {{1, D(1)}, {2, 0}}, {{1, kInf}}},
        {"fdiv r1,r2", {{1, D(1)}, {2, kNegZero}}, {{1, kNegInf}}},
        {"fdiv r1,r2", {{1, 0}, {2, 0}}, {{1, kDefaultNaN}}},
        {"fdiv r1,r2", {{1, D(1)}, {2, D(3)}}, {{1, 0x3FD5555555555555ull}}},
        {"fdiv r1,r2", {{1, kDenormal}, {2, D(2)}}, {{1, 0}}}, // half the smallest: ties to even
        {"fneg r1", {{1, 0}}, {{1, kNegZero}}},
        {"fneg r1", {{1, kNegZero}}, {{1, 0}}},
        {"fneg r1", {{1, kNaN}}, {{1, kNaN | kMin}}},
        {"fneg r1", {{1, kInf}}, {{1, kNegInf}}},
    });
}

// The move to r1 sits in the path that a taken jump skips, so r1 tells which way control went.
// Only bit 0 of the condition counts: 0xFFFFFFFE is not zero, yet cjump falls through. In the call
// program, jump done keeps the caller from running into f a second time, where ret would find an
// empty stack.
TEST(Interpreter, ControlTransfer)
{
    // jump -5 loops on itself until the global mask stops it: checked by
    // the lock tests.  Here the targets and the conditions.
    RunCases({
        {"jump skip\nmove r1,1\nskip:", {{1, 0}}, {{1, 0}}},
        {"cnjump r2,skip\nmove r1,1\nskip:", {{1, 0}, {2, 2}}, {{1, 0}}}, // bit 0 clear: jumps
        {"cnjump r2,skip\nmove r1,1\nskip:", {{1, 0}, {2, 3}}, {{1, 1}}}, // set: falls through
        {"cjump r2,skip\nmove r1,1\nskip:", {{1, 0}, {2, 3}}, {{1, 0}}},
        {"cjump r2,skip\nmove r1,1\nskip:", {{1, 0}, {2, 0xFFFFFFFEull}}, {{1, 1}}},
        // call pushes the return address, ret pops it.
        {"call f\nmove r1,1\njump done\nf:\nmove r2,2\nret\ndone:", {}, {{1, 1}, {2, 2}}},
    });
}

TEST(Interpreter, CallToAbsoluteTarget)
{
    // call (0xD4) sets ip low to its target from any offset.
    for (uint32_t nAt : {0u, 0x37u, 0x120u})
    {
        // The buffer is nops except for the call and one host break at 0x100. A target wrongly
        // taken as relative would miss it: from 0x37 it would land at 0x37 + 5 + 0x100 = 0x13C.
        // The start at 0x120 makes the transfer go backwards.
        std::vector<uint8_t> code(0x200, opNop);
        code[nAt] = opCall;
        // The target is a 32-bit little-endian operand, 00 01 00 00 for 0x100.
        code[nAt + 1] = 0x00;
        code[nAt + 2] = 0x01;
        code[nAt + 3] = 0;
        code[nAt + 4] = 0;
        // The host break stops without advancing, so ip low still reads exactly the target of the
        // call.
        code[0x100] = opHostBreak;
        Machine machine;
        machine.LoadBytes(code);
        machine.Context().SetIPLow(nAt);
        EXPECT_EQ(interruptHostBreak, machine.Run());
        EXPECT_EQ(0x100u, machine.Context().GetIPLow());
        // The low word of sp is the offset in the stack, so one pushed slot of 8 bytes leaves it
        // at StackLength - 8.
        EXPECT_EQ(Machine::StackLength - 8, static_cast<uint32_t>(machine.Reg(registerSP)));
        uint64_t nReturn;
        memcpy(&nReturn, machine.Stack() + Machine::StackLength - 8, 8);
        // The return address carries the code segment in its high word and, in its low word, the
        // offset just past the 5-byte call.
        EXPECT_EQ((static_cast<uint64_t>(machine.CodeHandle()) << 32) | (nAt + 5), nReturn);
    }
}

TEST(Interpreter, RegisterJumpsAndFarTransfers)
{
    Machine machine;
    // jump r1 takes two bytes and each nop one, which puts the syscall at offset 4, the target
    // loaded below.
    ASSERT_TRUE(machine.Load("jump r1\nnop\nnop\nsyscall 7"));
    // Near: the segment stays.
    machine.Reg(1) = static_cast<uint64_t>(machine.CodeHandle()) << 32 | 4;
    EXPECT_EQ(interruptSysCall, machine.Run());
    EXPECT_EQ(7u, machine.Context().m_nSysCall);
    // Far: raised after the transfer.
    ASSERT_TRUE(machine.Load("jump r1"));
    // A high word other than the handle of the running code makes the transfer far.
    machine.Reg(1) = 0x0100000500000010ull;
    EXPECT_EQ(interruptFarJump, machine.Run());
    // ip already holds the whole target, segment included, when the interrupt is seen, so a
    // handler can select the new code from it.
    EXPECT_EQ(0x0100000500000010ull, machine.Context().m_ip);
    // call r pushes (ip low + 2, ip high) and transfers far.
    ASSERT_TRUE(machine.Load("call r1"));
    machine.Reg(1) = 0x0100000700000000ull;
    EXPECT_EQ(interruptFarJump, machine.Run());
    uint64_t nReturn;
    memcpy(&nReturn, machine.Stack() + Machine::StackLength - 8, 8);
    // The return address names the calling segment, not the target's, or a later ret could not
    // find its way back.
    EXPECT_EQ(static_cast<uint64_t>(machine.CodeHandle()) << 32 | 2, nReturn);
    // ret to another segment is far as well.
    ASSERT_TRUE(machine.Load("push r1\nret"));
    // The pushed value acts as a return address, so ret transfers to a segment that no call came
    // from.
    machine.Reg(1) = 0x0100000900000004ull;
    EXPECT_EQ(interruptFarJump, machine.Run());
    EXPECT_EQ(0x0100000900000004ull, machine.Context().m_ip);
    // The far ret has consumed its slot before it stops; sp is back at the top.
    EXPECT_EQ(Machine::StackLength, static_cast<uint32_t>(machine.Reg(registerSP)));
}

// The stack is 256 bytes, 32 slots, and grows down from its top. push and pop test for room first
// and change nothing on failure, but add.sp moves sp first and then raises, so its faults leave
// the new sp and an advanced ip.
TEST(Interpreter, StackForms)
{
    const U64 top = Machine::StackLength;
    // A range keeps its register order through push and pop: r20..r22 arrive in r30..r32
    // unreversed. For add.sp the limits are inclusive: -256 reaches the bottom exactly and -264 is
    // one slot too far. After -16, adding 4 leaves sp 12 below the top, inside but unaligned, so
    // only the alignment bit is raised; 4 from the top breaks both rules and sets both bits.
    RunCases({
        {"push r1\npop r2", {{1, kMin | 5}}, {{2, kMin | 5}}},
        {"push r1\npush r2\npop r3\npop r4", {{1, 1}, {2, 2}}, {{3, 2}, {4, 1}}},
        {"push r20,3\npop r30,3", {{20, 1}, {21, 2}, {22, 3}}, {{30, 1}, {31, 2}, {32, 3}}},
        // Pop with nothing on the stack: 0x100, nothing changes.
        {"pop r1", {{1, 9}}, {{1, 9}}, interruptMemoryRead, 0},
        {"pop r1,2", {{1, 9}}, {{1, 9}}, interruptMemoryRead, 0},
        {"ret", {}, {}, interruptMemoryRead, 0},
        // add.sp: -8 at the top stays inside, +8 raises 0x1, 4 raises 0x2000;
        // sp keeps its new value.
        {"add.sp -8", {}, {}, interruptSysCall},
        {"add.sp 8", {}, {}, interruptStackExtension, 5},
        {"add.sp -16\nadd.sp 4", {}, {}, interruptStackAlignment, 10},
        {"add.sp 4", {}, {}, interruptStackExtension | interruptStackAlignment, 5},
        {"add.sp -256", {}, {}, interruptSysCall},
        {"add.sp -264", {}, {}, interruptStackExtension, 5},
    });
    // The stack offsets after the add.sp rows keep sp's new value.
    Machine machine;
    ASSERT_TRUE(machine.Load("add.sp 8"));
    machine.Run();
    EXPECT_EQ(top + 8, static_cast<uint32_t>(machine.Reg(registerSP)));
    // A full stack: push, push range and call raise 0x1 and change nothing.
    for (const char *text : {"push r1", "push r1,2", "call 0"})
    {
        SCOPED_TRACE(text);
        ASSERT_TRUE(machine.Load(text));
        // Offset 0 is the bottom of the block, so there is no room for even one slot.
        machine.Reg(registerSP) = machine.StackAddress(0);
        EXPECT_EQ(interruptStackExtension, machine.Run());
        EXPECT_EQ(0u, machine.Context().GetIPLow());
        EXPECT_EQ(machine.StackAddress(0), machine.Reg(registerSP));
    }
    // A range that fits exactly.
    ASSERT_TRUE(machine.Load("push r1,32\nsyscall 0"));
    // The loop above left sp at the bottom, so this run depends on Load putting it back at the
    // top. 32 registers of 8 bytes then fill the 256 bytes and bring sp down to offset 0.
    EXPECT_EQ(interruptSysCall, machine.Run());
    EXPECT_EQ(0u, static_cast<uint32_t>(machine.Reg(registerSP)));
}

TEST(Interpreter, SystemCallsAndSpecialOpcodes)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("syscall 1234567"));
    EXPECT_EQ(interruptSysCall, machine.Run());
    EXPECT_EQ(1234567u, machine.Context().m_nSysCall);
    // One opcode byte and a 32-bit number; the syscall stops with ip already past it, ready to
    // resume. The register form below is 2 bytes long.
    EXPECT_EQ(5u, machine.Context().GetIPLow());
    ASSERT_TRUE(machine.Load("syscall r3"));
    machine.Reg(3) = 0xAAAAAAAA00000042ull;
    EXPECT_EQ(interruptSysCall, machine.Run());
    // Only the low 32 bits of the register form the call number.
    EXPECT_EQ(0x42u, machine.Context().m_nSysCall);
    EXPECT_EQ(2u, machine.Context().GetIPLow());
    // nop and the hint group advance; 0xFD stops without advancing.
    ASSERT_TRUE(machine.LoadBytes({opNop, opHintGroup, 0, 1, opHintGroup, 77, 2, opHostBreak}));
    EXPECT_EQ(interruptHostBreak, machine.Run());
    // The nop takes 1 byte and the two hints 3 each, 1 + 3 + 3 = 7, the offset of the host break.
    EXPECT_EQ(7u, machine.Context().GetIPLow());
    // 0x00 to 0x7F: object mode, undefined: invalid; ip stays.
    for (int op = 0; op < 256; ++op)
    {
        // Defined opcodes from 0x80 up would run their own semantics and are left out; below 0x80
        // every value is tried, defined or not.
        if (IsDefinedOpcode(static_cast<uint8_t>(op)) && op >= 0x80)
            continue;
        SCOPED_TRACE(op);
        // The nop puts the opcode at offset 1, so an ip that stayed differs from one reset to 0.
        // The nine zeros leave room for a 10-byte instruction, so that the trap comes from the
        // opcode and not from operands cut short by the end of the code.
        ASSERT_TRUE(machine.LoadBytes({opNop, static_cast<uint8_t>(op), 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(op < 0x80 ? interruptObjectMode : interruptInvalidInstruction, machine.Run());
        EXPECT_EQ(1u, machine.Context().GetIPLow());
    }
    // Undefined sub-operations of the groups 0xE1 to 0xE5: 0x800, ip stays.
    for (uint8_t g : {opDoubleGroup, opPackedGroup, opPackedImmediateGroup, opVectorGroup, opSelectGroup})
    {
        for (int f = 0; f < 256; ++f)
        {
            // The name table decides what is defined: a sub-operation without a name has to trap,
            // so a new one needs its name there as well as its implementation.
            if (GetSubOperationName(g, static_cast<uint8_t>(f)) != nullptr)
                continue;
            // The operand bytes 1, 2, 3 are low register numbers, so a range beyond r255 cannot be
            // the reason for the trap.
            ASSERT_TRUE(machine.LoadBytes({g, static_cast<uint8_t>(f), 1, 2, 3}));
            // The cast makes the group print as a number; a uint8_t would be streamed as a
            // character.
            EXPECT_EQ(interruptInvalidInstruction, machine.Run()) << int(g) << " " << f;
            EXPECT_EQ(0u, machine.Context().GetIPLow());
        }
    }
}

} // namespace
