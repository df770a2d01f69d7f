// The extended groups 0xE1 to 0xE5: every sub-operation with hand-computed
// operands and bits (one register in r1 and r3 for the scalar and packed
// groups, the pairs r1:r2 and r3:r4 for the vector forms), run by the
// interpreter.
#include <gtest/gtest.h>

#include "support/machine_fixture.h"

#include <cmath>
#include <cstring>

using namespace NXSKovara2Processor;
using qvxxs_test::RunCases;

namespace {

typedef uint64_t U64;

// Serves in two roles: the smallest signed 64-bit integer, which the conversions give for NaN and
// out-of-range input, and the bit pattern of -0.0.
const U64 kMin = 0x8000000000000000ull;
// All bits set: -1 as an integer, and the mask of a comparison that holds in each lane.
const U64 kAll = ~0ull;

// Gives the bit pattern of a double, not its value converted to an integer: D(1) is
// 0x3FF0000000000000. Expected results are compared as bits, so -0.0 and NaN payloads count.
U64 D(double d)
{
    U64 v;
    memcpy(&v, &d, 8);
    return v;
}

// Each row names an instruction, the registers set before it and the registers expected after it.
// The double functions read r3 and write r1; fpow and fatan also take r1 as their first operand.
TEST(Groups, DoubleFunctions)
{
    // fabs clears just the sign bit, even on a NaN. fatan takes r1 as y and r3 as x, so (1, -1)
    // gives 3*pi/4 and (-0.0, -1) gives -pi. fround and ffloor leave an integer, not a double:
    // fround sends ties to even, 2.5 to 2 and -3.5 to -4, while ffloor takes -0.5 to -1. NaN and
    // 1e19 both end as kMin; -9.2233720368547758e18 is exactly -2^63, so there kMin is the true
    // result.
    RunCases({
        {"fabs r1,r3", {{3, 0x8000000000000000ull}}, {{1, 0}}},
        {"fabs r1,r3", {{3, 0xFFF8000000000001ull}}, {{1, 0x7FF8000000000001ull}}},
        {"fabs r1,r3", {{3, D(-INFINITY)}}, {{1, D(INFINITY)}}},
        {"flog r1,r3", {{3, D(1)}}, {{1, 0}}},
        {"flog r1,r3", {{3, 0}}, {{1, D(-INFINITY)}}},
        {"fpow r1,r3", {{1, D(2)}, {3, D(10)}}, {{1, D(1024)}}},
        {"fpow r1,r3", {{1, 0}, {3, 0}}, {{1, D(1)}}},
        {"fsqrt r1,r3", {{3, D(4)}}, {{1, D(2)}}},
        {"fsqrt r1,r3", {{3, D(-1)}}, {{1, 0xFFF8000000000000ull}}},
        {"fsqrt r1,r3", {{3, 0x8000000000000000ull}}, {{1, 0x8000000000000000ull}}},
        {"fsqrt r1,r3", {{3, D(INFINITY)}}, {{1, D(INFINITY)}}},
        {"fsin r1,r3", {{3, 0}}, {{1, 0}}},
        {"fcos r1,r3", {{3, 0}}, {{1, D(1)}}},
        {"ftan r1,r3", {{3, 0x8000000000000000ull}}, {{1, 0x8000000000000000ull}}},
        {"fasin r1,r3", {{3, D(1)}}, {{1, 0x3FF921FB54442D18ull}}},
        {"facos r1,r3", {{3, D(1)}}, {{1, 0}}},
        {"fatan r1,r3", {{1, D(1)}, {3, D(-1)}}, {{1, 0x4002D97C7F3321D2ull}}},
        {"fatan r1,r3", {{1, 0x8000000000000000ull}, {3, D(-1)}}, {{1, 0xC00921FB54442D18ull}}},
        {"fround r1,r3", {{3, D(2.5)}}, {{1, 2}}},
        {"fround r1,r3", {{3, D(-3.5)}}, {{1, static_cast<U64>(-4)}}},
        {"fround r1,r3", {{3, 0x7FF8000000000000ull}}, {{1, kMin}}},
        {"fround r1,r3", {{3, D(1e19)}}, {{1, kMin}}},
        {"fround r1,r3", {{3, 0x8000000000000000ull}}, {{1, 0}}},
        {"ffloor r1,r3", {{3, D(-0.5)}}, {{1, kAll}}},
        {"ffloor r1,r3", {{3, D(2.9)}}, {{1, 2}}},
        {"ffloor r1,r3", {{3, 0xFFF8000000000000ull}}, {{1, kMin}}},
        {"ffloor r1,r3", {{3, D(-1e19)}}, {{1, kMin}}},
        {"ffloor r1,r3", {{3, D(-9.2233720368547758e18)}}, {{1, kMin}}},
    });
}

// The operands are chosen so that the unsigned saturating, signed saturating and wrapping forms
// differ in at least one lane. The lane lists below run from the lowest byte or word upwards, the
// reverse of the hex constants.
TEST(Groups, PackedAddAndSubtract)
{
    // Bytes of d: FF 80 7F 01 00 FE 10 80; of s: 01 80 01 FF 00 01 20 7F.
    const U64 bd = 0x8010FE00017F80FFull, bs = 0x7F200100FF018001ull;
    // Words of d: 0001 FFFF 7FFF 8000; of s: FFFF 0001 0001 8000.
    const U64 wd = 0x80007FFFFFFF0001ull, ws = 0x800000010001FFFFull;
    // Byte 1 is 80 + 80: unsigned saturation gives FF, signed saturation 80 (-128), wrapping 00.
    // Byte 3 is 01 - FF: unsigned it stops at 00, signed it is 1 - (-1) = 02. The .d rows show
    // that no carry or borrow crosses the 32-bit lanes: FFFFFFFF + 1 leaves 0 below, and the upper
    // 7FFFFFFF + 1 is 80000000, not 80000001.
    RunCases({
        {"padd.ub r1,r3", {{1, bd}, {3, bs}}, {{1, 0xFF30FF00FF80FFFFull}}},
        {"padd.sb r1,r3", {{1, bd}, {3, bs}}, {{1, 0xFF30FF00007F8000ull}}},
        {"padd.b r1,r3", {{1, bd}, {3, bs}}, {{1, 0xFF30FF0000800000ull}}},
        {"psub.ub r1,r3", {{1, bd}, {3, bs}}, {{1, 0x0100FD00007E00FEull}}},
        {"psub.sb r1,r3", {{1, bd}, {3, bs}}, {{1, 0x80F0FD00027E00FEull}}},
        {"psub.b r1,r3", {{1, bd}, {3, bs}}, {{1, 0x01F0FD00027E00FEull}}},
        {"padd.uw r1,r3", {{1, wd}, {3, ws}}, {{1, 0xFFFF8000FFFFFFFFull}}},
        {"padd.sw r1,r3", {{1, wd}, {3, ws}}, {{1, 0x80007FFF00000000ull}}},
        {"padd.w r1,r3", {{1, wd}, {3, ws}}, {{1, 0x0000800000000000ull}}},
        {"psub.uw r1,r3", {{1, wd}, {3, ws}}, {{1, 0x00007FFEFFFE0000ull}}},
        {"psub.sw r1,r3", {{1, wd}, {3, ws}}, {{1, 0x00007FFEFFFE0002ull}}},
        {"psub.w r1,r3", {{1, wd}, {3, ws}}, {{1, 0x00007FFEFFFE0002ull}}},
        {"padd.d r1,r3", {{1, 0x7FFFFFFFFFFFFFFFull}, {3, 0x0000000100000001ull}}, {{1, 0x8000000000000000ull}}},
        {"psub.d r1,r3", {{1, 0x7FFFFFFFFFFFFFFFull}, {3, 0x0000000100000001ull}}, {{1, 0x7FFFFFFEFFFFFFFEull}}},
        {"psub.d r1,r3", {{1, 0}, {3, 0x0000000180000000ull}}, {{1, 0xFFFFFFFF80000000ull}}},
    });
}

// The shift count is reduced to the lane width, not clamped to it: modulo 16 for words and modulo
// 32 for doublewords. A count equal to the width therefore leaves the value as it was instead of
// clearing it.
TEST(Groups, PackedShifts)
{
    // The words of w, from the lowest, are 8001, 0001, FFFF and 8000, so a logical and an
    // arithmetic right shift part in three lanes out of four.
    const U64 w = 0x8000FFFF00018001ull, dw = 0x80000000FFFFFFFFull;
    // A count of 17 acts as 1, taking 8001 to 4000, and the immediate -1 acts as 15, which spreads
    // the sign over the whole word. pshuf.w reads two bits per result lane, lowest lane first: 27
    // is 00 01 10 11 in binary and reverses the words, 0 copies word 0 everywhere, and -28, the
    // byte E4, keeps the order.
    RunCases({
        {"psrl.w r1,r3", {{1, w}, {3, 17}}, {{1, 0x40007FFF00004000ull}}},
        {"psrl.w r1,r3", {{1, w}, {3, 16}}, {{1, w}}},
        {"psra.w r1,r3", {{1, w}, {3, 1}}, {{1, 0xC000FFFF0000C000ull}}},
        {"psll.w r1,r3", {{1, w}, {3, 15}}, {{1, 0x0000800080008000ull}}},
        {"psrl.d r1,r3", {{1, dw}, {3, 33}}, {{1, 0x400000007FFFFFFFull}}},
        {"psrl.d r1,r3", {{1, dw}, {3, 32}}, {{1, dw}}},
        {"psra.d r1,r3", {{1, dw}, {3, 31}}, {{1, kAll}}},
        {"psll.d r1,r3", {{1, dw}, {3, 4}}, {{1, 0x00000000FFFFFFF0ull}}},
        // The immediate forms shift s into d.
        {"psrl.w r1,r3,17", {{1, 5}, {3, w}}, {{1, 0x40007FFF00004000ull}}},
        {"psrl.d r1,r3,33", {{3, dw}}, {{1, 0x400000007FFFFFFFull}}},
        {"psra.w r1,r3,-1", {{3, w}}, {{1, 0xFFFFFFFF0000FFFFull}}},
        {"psra.d r1,r3,31", {{3, 0x800000007FFFFFFFull}}, {{1, 0xFFFFFFFF00000000ull}}},
        {"psll.w r1,r3,4", {{3, w}}, {{1, 0x0000FFF000100010ull}}},
        {"psll.d r1,r3,32", {{3, dw}}, {{1, dw}}},
        {"pshuf.w r1,r3,27", {{3, 0x0004000300020001ull}}, {{1, 0x0001000200030004ull}}},
        {"pshuf.w r1,r3,0", {{3, 0x0004000300020001ull}}, {{1, 0x0001000100010001ull}}},
        {"pshuf.w r1,r3,-28", {{3, 0x0004000300020001ull}}, {{1, 0x0004000300020001ull}}},
    });
}

// Each relation fills a lane with ones where it holds and zeros where it does not. The six rows of
// one width form complements, ne with eq, lt with ge and le with gt, so a changed operand means
// changing both results of a pair.
TEST(Groups, PackedCompares)
{
    // Bytes d: 80 FF 01 00 FF 7F 00 80, s: 7F FF 02 00 00 80 00 80.
    const U64 d = 0x80007FFF0001FF80ull;
    // The same bits are read at two widths with opposite answers. Byte 0 compares 80 with 7F, -128
    // < 127, but word 0 compares FF80 with FF7F, -128 > -129.
    const U64 sv = 0x800080000002FF7Full;
    // The low lanes are equal and the high lanes hold the largest and the smallest signed value.
    // An unsigned comparison would turn the high lane's answer round.
    const U64 dd = 0x7FFFFFFF80000000ull, ds = 0x8000000080000000ull;
    RunCases({
        {"pcmp.ne.sb r1,r3", {{1, d}, {3, sv}}, {{1, 0x0000FFFF00FF00FFull}}},
        {"pcmp.eq.sb r1,r3", {{1, d}, {3, sv}}, {{1, 0xFFFF0000FF00FF00ull}}},
        {"pcmp.lt.sb r1,r3", {{1, d}, {3, sv}}, {{1, 0x000000FF00FF00FFull}}},
        {"pcmp.le.sb r1,r3", {{1, d}, {3, sv}}, {{1, 0xFFFF00FFFFFFFFFFull}}},
        {"pcmp.gt.sb r1,r3", {{1, d}, {3, sv}}, {{1, 0x0000FF0000000000ull}}},
        {"pcmp.ge.sb r1,r3", {{1, d}, {3, sv}}, {{1, 0xFFFFFF00FF00FF00ull}}},
        {"pcmp.ne.sw r1,r3", {{1, d}, {3, sv}}, {{1, 0x0000FFFFFFFFFFFFull}}},
        {"pcmp.eq.sw r1,r3", {{1, d}, {3, sv}}, {{1, 0xFFFF000000000000ull}}},
        {"pcmp.lt.sw r1,r3", {{1, d}, {3, sv}}, {{1, 0x00000000FFFF0000ull}}},
        {"pcmp.le.sw r1,r3", {{1, d}, {3, sv}}, {{1, 0xFFFF0000FFFF0000ull}}},
        {"pcmp.gt.sw r1,r3", {{1, d}, {3, sv}}, {{1, 0x0000FFFF0000FFFFull}}},
        {"pcmp.ge.sw r1,r3", {{1, d}, {3, sv}}, {{1, 0xFFFFFFFF0000FFFFull}}},
        {"pcmp.ne.sd r1,r3", {{1, dd}, {3, ds}}, {{1, 0xFFFFFFFF00000000ull}}},
        {"pcmp.eq.sd r1,r3", {{1, dd}, {3, ds}}, {{1, 0x00000000FFFFFFFFull}}},
        {"pcmp.lt.sd r1,r3", {{1, dd}, {3, ds}}, {{1, 0}}},
        {"pcmp.le.sd r1,r3", {{1, dd}, {3, ds}}, {{1, 0x00000000FFFFFFFFull}}},
        {"pcmp.gt.sd r1,r3", {{1, dd}, {3, ds}}, {{1, 0xFFFFFFFF00000000ull}}},
        {"pcmp.ge.sd r1,r3", {{1, dd}, {3, ds}}, {{1, kAll}}},
    });
}

// The word pairs separate the signed from the unsigned high product. FFFF * FFFF is 1 when signed,
// with high word 0000, but FFFE0001 when unsigned, with high word FFFE.
TEST(Groups, PackedMultiplyUnpackAndPack)
{
    // Words d: 8000 7FFF FFFF 0003; s: 8000 7FFF FFFF 5556.
    const U64 d = 0x0003FFFF7FFF8000ull, s = 0x5556FFFF7FFF8000ull;
    // Each byte of bd holds its own position and each byte of bs its position plus 0x10, so an
    // unpack result shows directly where its bytes came from.
    const U64 bd = 0x0706050403020100ull, bs = 0x1716151413121110ull;
    // pmadd.wd adds neighbouring signed products: 40000000 + 3FFF0001 = 7FFF0001. With all words
    // 8000 the sum of 2^31 does not fit and stays as 80000000. The unpacks interleave the low
    // halves, d's element below s's. The pcvt forms narrow with signed input and put d in the low
    // half and s in the high: word 0080 becomes 7F under swb but stays 80 under uswb, where the
    // negative FF7F becomes 00.
    RunCases({
        {"pmul.lw r1,r3", {{1, d}, {3, s}}, {{1, 0x0002000100010000ull}}},
        {"pmul.hsw r1,r3", {{1, d}, {3, s}}, {{1, 0x000100003FFF4000ull}}},
        {"pmul.husw r1,r3", {{1, d}, {3, s}}, {{1, 0x0001FFFE3FFF4000ull}}},
        {"pmadd.wd r1,r3", {{1, d}, {3, s}}, {{1, 0x000100037FFF0001ull}}},
        {"pmadd.wd r1,r3", {{1, 0x8000800080008000ull}, {3, 0x8000800080008000ull}}, {{1, 0x8000000080000000ull}}},
        {"punpack.lbw r1,r3", {{1, bd}, {3, bs}}, {{1, 0x1303120211011000ull}}},
        {"punpack.lwd r1,r3", {{1, bd}, {3, bs}}, {{1, 0x1312030211100100ull}}},
        {"punpack.ldq r1,r3", {{1, bd}, {3, bs}}, {{1, 0x1312111003020100ull}}},
        // Words d: 7FFF 0080 FF7F 007F; s: 8000 FFFF 0000 FF80.
        {"pcvt.swb r1,r3", {{1, 0x007FFF7F00807FFFull}, {3, 0xFF800000FFFF8000ull}}, {{1, 0x8000FF807F807F7Full}}},
        {"pcvt.uswb r1,r3", {{1, 0x007FFF7F00807FFFull}, {3, 0xFF800000FFFF8000ull}}, {{1, 0x000000007F0080FFull}}},
        // Doublewords d: 7FFFFFFF FFFF8000; s: 80000000 00008000.
        {"pcvt.sdw r1,r3", {{1, 0xFFFF80007FFFFFFFull}, {3, 0x0000800080000000ull}}, {{1, 0x7FFF800080007FFFull}}},
    });
}

// A scalar single operation replaces the low 32 bits of r1 and keeps its high word. The high word
// set in s must not show up in a result.
TEST(Groups, SingleScalars)
{
    // d: 1.5f with a high word to keep; s: 0.25f.
    const U64 d = 0xDEADBEEF3FC00000ull, s = 0x123456783E800000ull;
    // The part of d expected to survive; each row ORs the new low word into it.
    const U64 high = 0xDEADBEEF00000000ull;
    // A NaN operand passes through fadd and fsub with its payload, and 7F800001 comes out quieted
    // as 7FC00001. Invalid operations, 0/0 and the root of -1, make the negative NaN FFC00000
    // instead. fmax of 0.0 and -0.0 gives -0.0, because 0.0 > -0.0 does not hold and s is taken.
    // The reciprocal of 3 is the correctly rounded 3EAAAAAB, so an estimate would not pass.
    RunCases({
        {"fadd.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x3FE00000}}},
        {"fsub.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x3FA00000}}},
        {"fmul.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x3EC00000}}},
        {"fdiv.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x40C00000}}},
        {"fsqrt.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x3F000000}}},
        {"frcp.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x40800000}}},
        {"frsqrt.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x40000000}}},
        {"frcp.32 r1,r3", {{1, d}, {3, 0x40400000}}, {{1, high | 0x3EAAAAAB}}},
        {"fabs.32 r1,r3", {{1, d}, {3, 0xBF800000}}, {{1, high | 0x3F800000}}},
        {"fmax.32 r1,r3", {{1, d}, {3, s}}, {{1, d}}},
        {"fmin.32 r1,r3", {{1, d}, {3, s}}, {{1, high | 0x3E800000}}},
        // fmax and fmin: d when the relation holds, else s (so a NaN in
        // either gives s).
        {"fmax.32 r1,r3", {{1, high | 0x7FC00001}, {3, s}}, {{1, high | 0x3E800000}}},
        {"fmax.32 r1,r3", {{1, d}, {3, 0x7FC00002}}, {{1, high | 0x7FC00002}}},
        {"fmin.32 r1,r3", {{1, high | 0x7FC00001}, {3, s}}, {{1, high | 0x3E800000}}},
        {"fmax.32 r1,r3", {{1, high}, {3, 0x80000000}}, {{1, high | 0x80000000}}},
        {"fsqrt.32 r1,r3", {{1, d}, {3, 0xBF800000}}, {{1, high | 0xFFC00000}}},
        {"fdiv.32 r1,r3", {{1, high | 0x3F800000}, {3, 0}}, {{1, high | 0x7F800000}}},
        {"fdiv.32 r1,r3", {{1, high}, {3, 0}}, {{1, high | 0xFFC00000}}},
        {"fadd.32 r1,r3", {{1, high | 0x7F7FFFFF}, {3, 0x7F7FFFFF}}, {{1, high | 0x7F800000}}},
        {"fadd.32 r1,r3", {{1, high | 0x7FC00001}, {3, 0x3F800000}}, {{1, high | 0x7FC00001}}},
        {"fsub.32 r1,r3", {{1, d}, {3, 0xFFC00002}}, {{1, high | 0xFFC00002}}},
        {"fadd.32 r1,r3", {{1, high | 0x7F800001}, {3, 0}}, {{1, high | 0x7FC00001}}},
        // Denormals: half of the smallest ties to 0, 1.5 of it to 2.
        {"fmul.32 r1,r3", {{1, high | 0x00000001}, {3, 0x3F000000}}, {{1, high}}},
        {"fmul.32 r1,r3", {{1, high | 0x00000003}, {3, 0x3F000000}}, {{1, high | 0x00000002}}},
        {"frcp.32 r1,r3", {{1, d}, {3, 0x80000000}}, {{1, high | 0xFF800000}}},
    });
}

// The four lanes run from the low half of r1 to the high half of r2, and from r3 to r4 for s. One
// input therefore covers ordinary numbers, a NaN and the two signed zeros in each operation.
TEST(Groups, VectorLanes)
{
    // d lanes: 1.0, -2.0, NaN (payload 1), 0.0; s lanes: 2.0, 0.5, 1.0, -0.0.
    const qvxxs_test::Registers in = {
        {1, 0xC00000003F800000ull}, {2, 0x000000007FC00001ull}, {3, 0x3F00000040000000ull}, {4, 0x800000003F800000ull}};
    // In vadd.32 the lanes of r1 are 1.0 + 2.0 = 3.0 and -2.0 + 0.5 = -1.5, with the first in the
    // low half. The NaN lane fails each comparison except ne, and the last lane counts 0.0 and
    // -0.0 as equal. vmax and vmin take s in both of those lanes, by the same rule as the scalar
    // forms. In the overlapping vmove, copying one register at a time from the low end would leave
    // 1 in r3 instead of 2.
    RunCases({
        {"vadd.32 r1,r3", in, {{1, 0xBFC0000040400000ull}, {2, 0x000000007FC00001ull}}},
        {"vsub.32 r1,r3", in, {{1, 0xC0200000BF800000ull}, {2, 0x000000007FC00001ull}}},
        {"vmul.32 r1,r3", in, {{1, 0xBF80000040000000ull}, {2, 0x800000007FC00001ull}}},
        {"vdiv.32 r1,r3", in, {{1, 0xC08000003F000000ull}, {2, 0xFFC000007FC00001ull}}},
        {"vsqrt.32 r1,r3", in, {{1, 0x3F3504F33FB504F3ull}, {2, 0x800000003F800000ull}}},
        {"vrcp.32 r1,r3", in, {{1, 0x400000003F000000ull}, {2, 0xFF8000003F800000ull}}},
        {"vabs.32 r1,r1", in, {{1, 0x400000003F800000ull}, {2, 0x000000007FC00001ull}}},
        {"vmax.32 r1,r3", in, {{1, 0x3F00000040000000ull}, {2, 0x800000003F800000ull}}},
        {"vmin.32 r1,r3", in, {{1, 0xC00000003F800000ull}, {2, 0x800000003F800000ull}}},
        {"vcmp.ne.32 r1,r3", in, {{1, kAll}, {2, 0x00000000FFFFFFFFull}}},
        {"vcmp.eq.32 r1,r3", in, {{1, 0}, {2, 0xFFFFFFFF00000000ull}}},
        {"vcmp.lt.32 r1,r3", in, {{1, kAll}, {2, 0}}},
        {"vcmp.le.32 r1,r3", in, {{1, kAll}, {2, 0xFFFFFFFF00000000ull}}},
        {"vcmp.gt.32 r1,r3", in, {{1, 0}, {2, 0}}},
        {"vcmp.ge.32 r1,r3", in, {{1, 0}, {2, 0xFFFFFFFF00000000ull}}},
        {"vmove r1,r3", in, {{1, 0x3F00000040000000ull}, {2, 0x800000003F800000ull}}},
        {"vand r1,r3", in, {{1, 0x0000000000000000ull}, {2, 0x000000003F800000ull}}},
        {"vor r1,r3", in, {{1, 0xFF0000007F800000ull}, {2, 0x800000007FC00001ull}}},
        {"vxor r1,r3", in, {{1, 0xFF0000007F800000ull}, {2, 0x8000000040400001ull}}},
        // 1 / sqrt over 4.0, 0.25, 1.0, -0.0.
        {"vrsqrt.32 r1,r3",
         {{3, 0x3E80000040800000ull}, {4, 0x800000003F800000ull}},
         {{1, 0x400000003F000000ull}, {2, 0xFF8000003F800000ull}}},
        // A pair overlapping itself reads before it writes.
        {"vmove r2,r1", {{1, 1}, {2, 2}, {3, 3}}, {{2, 1}, {3, 2}}},
    });
}

// The dcvt forms convert two lanes and the vcvt forms four. Where the result fills just r1, r2 is
// expected to be zero, and the 9 placed in it beforehand shows that it is really written.
TEST(Groups, VectorConversions)
{
    // Float to integer rounds ties to even, 2.5 to 2 and -1.5 to -2, and gives 80000000 for NaN,
    // infinity or a value out of range. 7FFFFFFF has no exact single and becomes 2^31. f2d keeps a
    // NaN's payload by moving it up 29 bits, so 1 turns into 20000000. In vcvt.f2w.32-bit terms
    // 40000.0 fits, but it is then cut to 7FFF, and -40000.0 to 8000.
    RunCases({
        {"dcvt.f2i r1,r3", {{2, 9}, {3, 0x3F00000040000000ull}}, {{1, 2}, {2, 0}}},
        {"dcvt.f2i r1,r3", {{3, 0xBFC0000040200000ull}}, {{1, 0xFFFFFFFE00000002ull}}},
        {"dcvt.f2i r1,r3", {{3, 0x4F3300007FC00000ull}}, {{1, 0x8000000080000000ull}}},
        {"dcvt.i2f r1,r3", {{2, 9}, {3, 0x800000007FFFFFFFull}}, {{1, 0xCF0000004F000000ull}, {2, 0}}},
        // 2^24 + 1 ties to even.
        {"dcvt.i2f r1,r3", {{3, 0x0000000101000001ull}}, {{1, 0x3F8000004B800000ull}}},
        {"dcvt.d2f r1,r3", {{2, 9}, {3, 0x3FD5555555555555ull}, {4, D(1e300)}}, {{1, 0x7F8000003EAAAAABull}, {2, 0}}},
        {"dcvt.f2d r1,r3", {{3, 0x7FC000013FC00000ull}}, {{1, D(1.5)}, {2, 0x7FF8000020000000ull}}},
        // Saturation to 16 bits after the 32-bit rounding: NaN gives -32768.
        {"vcvt.f2w r1,r3",
         {{2, 9}, {3, 0xC71C4000471C4000ull}, {4, 0x7FC000003FC00000ull}},
         {{1, 0x8000000280007FFFull}, {2, 0}}},
        {"vcvt.w2f r1,r3", {{3, 0x0001FFFF80007FFFull}}, {{1, 0xC700000046FFFE00ull}, {2, 0x3F800000BF800000ull}}},
        {"vcvt.f2i r1,r3",
         {{3, 0xBF00000040200000ull}, {4, 0xFF800000501502F9ull}},
         {{1, 0x0000000000000002ull}, {2, 0x8000000080000000ull}}},
        {"vcvt.i2f r1,r3",
         {{3, 0xFFFFFFFF00000001ull}, {4, 0x010000017FFFFFFFull}},
         {{1, 0xBF8000003F800000ull}, {2, 0x4B8000004F000000ull}}},
    });
}

// vmaskmove chooses bit by bit, not lane by lane: a set mask bit takes s and a clear one keeps d.
TEST(Groups, SelectGroup)
{
    // The mask in r6 takes the upper half of r3 and keeps the lower half of r1, while the one in
    // r7 alternates bytes, giving 2244 four times over. vshuf.32 uses the same two-bit selectors
    // as pshuf.w, but over the four lanes of the pair: 27 reverses A B C D, and 255 copies the top
    // lane into all four.
    RunCases({
        // The mask pair is b with bit 0 cleared and set: r7 names r6:r7.
        {"vmaskmove r1,r3,r7",
         {{1, 0x1111111111111111ull},
          {2, 0x2222222222222222ull},
          {3, 0x3333333333333333ull},
          {4, 0x4444444444444444ull},
          {6, 0xFFFFFFFF00000000ull},
          {7, 0x00FF00FF00FF00FFull}},
         {{1, 0x3333333311111111ull}, {2, 0x2244224422442244ull}}},
        {"vshuf.32 r1,r3,27",
         {{3, 0xBBBBBBBBAAAAAAAAull}, {4, 0xDDDDDDDDCCCCCCCCull}},
         {{1, 0xCCCCCCCCDDDDDDDDull}, {2, 0xAAAAAAAABBBBBBBBull}}},
        {"vshuf.32 r1,r3,255",
         {{3, 0xBBBBBBBBAAAAAAAAull}, {4, 0xDDDDDDDDCCCCCCCCull}},
         {{1, 0xDDDDDDDDDDDDDDDDull}, {2, 0xDDDDDDDDDDDDDDDDull}}},
    });
}

} // namespace
