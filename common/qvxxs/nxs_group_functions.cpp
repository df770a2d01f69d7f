// The sub-operation functions of the extended groups 0xE1 to 0xE5 and their
// tables.  Compiled code calls the same functions (fastcall, d then s), so
// both engines give the same bits by construction.
//
// Packed integers are computed lane by lane with explicit saturation;
// doubles and singles with the SSE2 operations, d as the first operand, so
// that NaN operands propagate as the instructions propagate them.  The
// reciprocal forms are exact (a division), not the approximations.
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_value_forms.h"

#include <cmath>
#include <cstring>
#include <emmintrin.h>

// The one parameter list lets these functions sit in a single GroupFunction table. d is both the
// first operand and the result, so a two-operand body must read *pD before writing it.
#define NXS_GROUP(name) void __attribute__((fastcall)) name(uint64_t *pD, const uint64_t *pS) noexcept
#define NXS_GROUP_IMMEDIATE(name)                                                                                      \
    void __attribute__((fastcall)) name(uint64_t *pD, const uint64_t *pS, uint32_t nImmediate) noexcept
// The context comes first here, not d. With fastcall on 32-bit x86 the first two arguments travel
// in ecx and edx, so pContext and pD take the registers while pS and nB go on the stack. A caller
// that emits the call itself must follow that order.
#define NXS_GROUP_SELECT(name)                                                                                         \
    void __attribute__((fastcall)) name(Context *pContext, uint64_t *pD, const uint64_t *pS, uint32_t nB) noexcept

namespace NXSKovara2Processor {

namespace {

typedef uint64_t U64;

// ---- 0xE1: doubles -------------------------------------------------------------

inline double D(const uint64_t *p)
{
    return AsDouble(*p);
}

// Only bit 63 is cleared, by integer masking, so -0.0 becomes +0.0 and a NaN keeps its payload.
NXS_GROUP(FAbs)
{
    *pD = *pS & 0x7FFFFFFFFFFFFFFFull;
}
NXS_GROUP(FLog)
{
    *pD = Bits(std::log(D(pS)));
}
// d is the base and s the exponent: d = 2.0 and s = 3.0 leave 8.0 in d.
NXS_GROUP(FPow)
{
    *pD = Bits(std::pow(D(pD), D(pS)));
}
NXS_GROUP(FSqrt)
{
    *pD = Bits(_mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(D(pS)))));
}
NXS_GROUP(FSin)
{
    *pD = Bits(std::sin(D(pS)));
}
NXS_GROUP(FCos)
{
    *pD = Bits(std::cos(D(pS)));
}
NXS_GROUP(FTan)
{
    *pD = Bits(std::tan(D(pS)));
}
NXS_GROUP(FAsin)
{
    *pD = Bits(std::asin(D(pS)));
}
NXS_GROUP(FAcos)
{
    *pD = Bits(std::acos(D(pS)));
}
NXS_GROUP(FAtan)
{
    *pD = Bits(std::atan2(D(pD), D(pS)));
}
// The register receives an integer, not the bits of a double, which is why there is a cast here in
// place of Bits.
NXS_GROUP(FRound)
{
    *pD = static_cast<U64>(RoundToInteger64(D(pS)));
}
// The floor is taken while the value is still a double, so -2.5 is already -3.0 when it reaches
// the integer conversion. The result is an integer, as in FRound.
NXS_GROUP(FFloor)
{
    *pD = static_cast<U64>(RoundToInteger64(std::floor(D(pS))));
}

// ---- 0xE2 and 0xE3: packed integers -----------------------------------------------

template <class L> L LaneOf(U64 v, int k)
{
    // The cast drops the higher lanes. Whether L is signed decides how the lane widens later: byte
    // 0x80 becomes -128 as int8_t but 128 as uint8_t. k must stay below 8 / sizeof(L), or the
    // shift count reaches 64, which is undefined.
    return static_cast<L>(v >> (k * 8 * sizeof(L)));
}

template <class L> U64 LaneBits(L x, int k)
{
    // The 8-byte case is separate because shifting 1 left by 64 is undefined. The mask is needed
    // for signed lanes: int8_t -1 widens to 64 one bits and would otherwise overwrite every lane
    // above its own.
    const U64 nMask = sizeof(L) == 8 ? ~0ull : ((1ull << (8 * sizeof(L))) - 1);
    return (static_cast<U64>(x) & nMask) << (k * 8 * sizeof(L));
}

// Lane by lane: each lane of d and s read as L, the result computed in
// 64-bit and stored as L.
template <class L, class Op> U64 Lanes(U64 a, U64 b, Op op)
{
    U64 r = 0;
    // a and b are copies and r is built apart from them, so the callers may pass the same register
    // as d and s. The cast to L keeps the low bits of the 64-bit result, which is what makes the
    // unclamped operations wrap.
    for (int k = 0; k < static_cast<int>(8 / sizeof(L)); ++k)
        r |= LaneBits<L>(
            static_cast<L>(op(static_cast<int64_t>(LaneOf<L>(a, k)), static_cast<int64_t>(LaneOf<L>(b, k)))), k);
    return r;
}

// Both bounds are inclusive, and nLow must not exceed nHigh.
inline int64_t Clamp(int64_t v, int64_t nLow, int64_t nHigh)
{
    return v < nLow ? nLow : (v > nHigh ? nHigh : v);
}

// -1 has every bit set, so after the cut to any lane width a true lane is all ones and can serve
// directly as a bit mask.
inline int64_t Truth(bool b)
{
    return b ? -1 : 0;
}

// Byte lanes 200 and 100 add up to 300 in 64 bits and are stored as 255. Clamping after the cut to
// 8 bits would be too late, as the carry would be gone.
NXS_GROUP(PAddUB)
{
    *pD = Lanes<uint8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x + y, 0, 255); });
}
// The lanes must be read as int8_t for these bounds to mean anything: 100 + 100 = 200 is stored as
// 127.
NXS_GROUP(PAddSB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x + y, -128, 127); });
}
// No clamp, so the sum wraps: 200 + 100 = 300 is stored as 44. The bits are the same for signed
// and unsigned lanes.
NXS_GROUP(PAddB)
{
    *pD = Lanes<uint8_t>(*pD, *pS, [](int64_t x, int64_t y) { return x + y; });
}
NXS_GROUP(PAddUW)
{
    *pD = Lanes<uint16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x + y, 0, 65535); });
}
NXS_GROUP(PAddSW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x + y, -32768, 32767); });
}
NXS_GROUP(PAddW)
{
    *pD = Lanes<uint16_t>(*pD, *pS, [](int64_t x, int64_t y) { return x + y; });
}
NXS_GROUP(PAddD)
{
    *pD = Lanes<uint32_t>(*pD, *pS, [](int64_t x, int64_t y) { return x + y; });
}
// The difference is formed in signed 64-bit, so 10 - 20 is really -10 and clamps to 0. In unsigned
// arithmetic it would be a huge value and clamp to 255.
NXS_GROUP(PSubUB)
{
    *pD = Lanes<uint8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x - y, 0, 255); });
}
NXS_GROUP(PSubSB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x - y, -128, 127); });
}
NXS_GROUP(PSubB)
{
    *pD = Lanes<uint8_t>(*pD, *pS, [](int64_t x, int64_t y) { return x - y; });
}
NXS_GROUP(PSubUW)
{
    *pD = Lanes<uint16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x - y, 0, 65535); });
}
NXS_GROUP(PSubSW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Clamp(x - y, -32768, 32767); });
}
NXS_GROUP(PSubW)
{
    *pD = Lanes<uint16_t>(*pD, *pS, [](int64_t x, int64_t y) { return x - y; });
}
NXS_GROUP(PSubD)
{
    *pD = Lanes<uint32_t>(*pD, *pS, [](int64_t x, int64_t y) { return x - y; });
}

// Shifts of every lane by one count.
template <class L> U64 ShiftRightLogical(U64 v, uint32_t n)
{
    // L must be unsigned. A signed lane would widen with copies of its sign, and those would move
    // down into the result. The second operand of Lanes is not used, hence the 0.
    return Lanes<L>(v, 0, [n](int64_t x, int64_t) { return static_cast<int64_t>(static_cast<uint64_t>(x) >> n); });
}

template <class L> U64 ShiftRightArithmetic(U64 v, uint32_t n)
{
    // L must be signed: widening has already copied the sign upwards, so the 64-bit shift brings
    // in the right bits. Word 0x8000 shifted by 4 gives 0xF800.
    return Lanes<L>(v, 0, [n](int64_t x, int64_t) { return x >> n; });
}

template <class L> U64 ShiftLeft(U64 v, uint32_t n)
{
    // Bits pushed past the top of a lane fall away in the cast to L and never reach the next lane.
    // The shift is done unsigned to stay clear of signed overflow.
    return Lanes<L>(v, 0, [n](int64_t x, int64_t) { return static_cast<int64_t>(static_cast<uint64_t>(x) << n); });
}

// The count is the low four bits of s, used for all four lanes. A count of 16 therefore acts as 0
// and leaves d as it was, whereas the MMX instruction psrlw would clear the lanes.
NXS_GROUP(PSrlW)
{
    *pD = ShiftRightLogical<uint16_t>(*pD, *pS & 15);
}
NXS_GROUP(PSrlD)
{
    *pD = ShiftRightLogical<uint32_t>(*pD, *pS & 31);
}
NXS_GROUP(PSraW)
{
    *pD = ShiftRightArithmetic<int16_t>(*pD, *pS & 15);
}
// The count wraps at 32, so 32 leaves d unchanged, while the MMX instruction psrad would fill each
// lane with its sign.
NXS_GROUP(PSraD)
{
    *pD = ShiftRightArithmetic<int32_t>(*pD, *pS & 31);
}
NXS_GROUP(PSllW)
{
    *pD = ShiftLeft<uint16_t>(*pD, *pS & 15);
}
NXS_GROUP(PSllD)
{
    *pD = ShiftLeft<uint32_t>(*pD, *pS & 31);
}

// Each lane becomes all ones or all zeros on its own. For equality tests the sign of the lane type
// does not matter; for the ordered tests further down it does.
NXS_GROUP(PCmpNeB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x != y); });
}
NXS_GROUP(PCmpNeW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x != y); });
}
NXS_GROUP(PCmpNeD)
{
    *pD = Lanes<int32_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x != y); });
}
NXS_GROUP(PCmpEqB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x == y); });
}
NXS_GROUP(PCmpEqW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x == y); });
}
NXS_GROUP(PCmpEqD)
{
    *pD = Lanes<int32_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x == y); });
}
// The order is signed: byte 0x80 is -128 and so counts as less than 0x01.
NXS_GROUP(PCmpLtB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x < y); });
}
NXS_GROUP(PCmpLtW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x < y); });
}
NXS_GROUP(PCmpLtD)
{
    *pD = Lanes<int32_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x < y); });
}
NXS_GROUP(PCmpLeB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x <= y); });
}
NXS_GROUP(PCmpLeW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x <= y); });
}
NXS_GROUP(PCmpLeD)
{
    *pD = Lanes<int32_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x <= y); });
}
NXS_GROUP(PCmpGtB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x > y); });
}
NXS_GROUP(PCmpGtW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x > y); });
}
NXS_GROUP(PCmpGtD)
{
    *pD = Lanes<int32_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x > y); });
}
NXS_GROUP(PCmpGeB)
{
    *pD = Lanes<int8_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x >= y); });
}
NXS_GROUP(PCmpGeW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x >= y); });
}
NXS_GROUP(PCmpGeD)
{
    *pD = Lanes<int32_t>(*pD, *pS, [](int64_t x, int64_t y) { return Truth(x >= y); });
}

// Keeps the low 16 bits of each product, which are the same for signed and unsigned factors: 300 *
// 300 = 90000 is stored as 24464.
NXS_GROUP(PMulLW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return x * y; });
}
// The high half is rounded towards minus infinity by the arithmetic shift: -1 * 1 gives -1, stored
// as 0xFFFF, not 0.
NXS_GROUP(PMulHSW)
{
    *pD = Lanes<int16_t>(*pD, *pS, [](int64_t x, int64_t y) { return (x * y) >> 16; });
}
// Both factors are read as unsigned, so 0xFFFF * 1 gives a high half of 0 where PMulHSW gives
// 0xFFFF.
NXS_GROUP(PMulHUSW)
{
    *pD = Lanes<uint16_t>(*pD, *pS, [](int64_t x, int64_t y) { return (x * y) >> 16; });
}
NXS_GROUP(PMAddWD)
{
    const U64 a = *pD, b = *pS;
    U64 r = 0;
    for (int k = 0; k < 2; ++k)
    {
        // Neighbouring word products are summed in 64 bits. The one sum that does not fit a signed
        // 32-bit lane comes from four words of -32768: 2^30 + 2^30 = 2^31, stored as 0x80000000.
        const int64_t v = static_cast<int64_t>(LaneOf<int16_t>(a, 2 * k)) * LaneOf<int16_t>(b, 2 * k) +
                          static_cast<int64_t>(LaneOf<int16_t>(a, 2 * k + 1)) * LaneOf<int16_t>(b, 2 * k + 1);
        r |= LaneBits<uint32_t>(static_cast<uint32_t>(v), k);
    }
    *pD = r;
}

// Only the low four bytes of each operand are used, those of d landing in the even lanes. From the
// lowest byte up, d = 01 02 03 04 and s = 11 12 13 14 give 01 11 02 12 03 13 04 14.
NXS_GROUP(PUnpackLBW)
{
    U64 r = 0;
    for (int k = 0; k < 4; ++k)
        r |= LaneBits<uint8_t>(LaneOf<uint8_t>(*pD, k), 2 * k) | LaneBits<uint8_t>(LaneOf<uint8_t>(*pS, k), 2 * k + 1);
    *pD = r;
}

NXS_GROUP(PUnpackLWD)
{
    U64 r = 0;
    for (int k = 0; k < 2; ++k)
        r |= LaneBits<uint16_t>(LaneOf<uint16_t>(*pD, k), 2 * k) |
             LaneBits<uint16_t>(LaneOf<uint16_t>(*pS, k), 2 * k + 1);
    *pD = r;
}

// The low half of d stays in place and the low half of s goes above it; both high halves are
// dropped.
NXS_GROUP(PUnpackLDQ)
{
    *pD = (*pD & 0xFFFFFFFFull) | (*pS << 32);
}

// Packing: the lanes of d, then those of s, each saturated.
template <class From, class To> U64 Pack(U64 a, U64 b, int64_t nLow, int64_t nHigh)
{
    // n lanes come from each operand. To must be half as wide as From, so that the 2 * n results
    // exactly fill the register, d in lanes 0 to n - 1 and s in lanes n to 2 * n - 1.
    const int n = 8 / sizeof(From);
    U64 r = 0;
    for (int k = 0; k < n; ++k)
    {
        r |= LaneBits<To>(static_cast<To>(Clamp(LaneOf<From>(a, k), nLow, nHigh)), k);
        r |= LaneBits<To>(static_cast<To>(Clamp(LaneOf<From>(b, k), nLow, nHigh)), k + n);
    }
    return r;
}

NXS_GROUP(PCvtSWB)
{
    *pD = Pack<int16_t, int8_t>(*pD, *pS, -128, 127);
}
// The source words are signed although the result is not: 300 becomes 255, and 0xFFFF is read as
// -1 and becomes 0.
NXS_GROUP(PCvtUSWB)
{
    *pD = Pack<int16_t, uint8_t>(*pD, *pS, 0, 255);
}
NXS_GROUP(PCvtSDW)
{
    *pD = Pack<int32_t, int16_t>(*pD, *pS, -32768, 32767);
}

// Unlike the register forms, the value shifted is s, and d is only written. The count is masked in
// the same way, so an immediate of 16 copies s unchanged.
NXS_GROUP_IMMEDIATE(PSrlWI)
{
    *pD = ShiftRightLogical<uint16_t>(*pS, nImmediate & 15);
}
NXS_GROUP_IMMEDIATE(PSrlDI)
{
    *pD = ShiftRightLogical<uint32_t>(*pS, nImmediate & 31);
}
NXS_GROUP_IMMEDIATE(PSraWI)
{
    *pD = ShiftRightArithmetic<int16_t>(*pS, nImmediate & 15);
}
NXS_GROUP_IMMEDIATE(PSraDI)
{
    *pD = ShiftRightArithmetic<int32_t>(*pS, nImmediate & 31);
}
NXS_GROUP_IMMEDIATE(PSllWI)
{
    *pD = ShiftLeft<uint16_t>(*pS, nImmediate & 15);
}
NXS_GROUP_IMMEDIATE(PSllDI)
{
    *pD = ShiftLeft<uint32_t>(*pS, nImmediate & 31);
}
NXS_GROUP_IMMEDIATE(PShufW)
{
    U64 r = 0;
    // Two bits of the immediate for each result lane, lowest lane first, pick the source word.
    // 0x1B holds 3, 2, 1, 0 and reverses the words; 0 copies word 0 to all four. Building in r
    // keeps s intact when it is the same register as d.
    for (int k = 0; k < 4; ++k)
        r |= LaneBits<uint16_t>(LaneOf<uint16_t>(*pS, (nImmediate >> (2 * k)) & 3), k);
    *pD = r;
}

// ---- 0xE4: singles and four-lane vectors ----------------------------------------------

// One register as the low 64 bits of an SSE register (lanes 0 and 1).
inline __m128 Single(const uint64_t *p)
{
    // Reads exactly 8 bytes and sets lanes 2 and 3 to zero, so the neighbouring register is not
    // touched.
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(p)));
}

inline void StoreSingle(uint64_t *p, __m128 v)
{
    _mm_store_sd(reinterpret_cast<double *>(p), _mm_castps_pd(v));
}

// A register pair as four lanes.
inline __m128 Pair(const uint64_t *p)
{
    // Reads p[0] and p[1], so p must point at the lower register of two adjacent ones. The
    // unaligned load is needed because uint64_t storage does not promise the 16-byte alignment
    // that the aligned form demands.
    return _mm_loadu_ps(reinterpret_cast<const float *>(p));
}

inline void StorePair(uint64_t *p, __m128 v)
{
    _mm_storeu_ps(reinterpret_cast<float *>(p), v);
}

inline __m128i PairInt(const uint64_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void StorePairInt(uint64_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

inline __m128 One()
{
    return _mm_set1_ps(1.0f);
}

inline __m128 AbsMask()
{
    return _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
}

// Scalar forms: lane 0 of d replaced, its high 32 bits kept.
NXS_GROUP(FAdd32)
{
    StoreSingle(pD, AddSS(Single(pD), Single(pS)));
}
NXS_GROUP(FSub32)
{
    StoreSingle(pD, SubSS(Single(pD), Single(pS)));
}
NXS_GROUP(FMul32)
{
    StoreSingle(pD, MulSS(Single(pD), Single(pS)));
}
NXS_GROUP(FDiv32)
{
    StoreSingle(pD, DivSS(Single(pD), Single(pS)));
}
NXS_GROUP(FSqrt32)
{
    // _mm_sqrt_ss passes the upper lanes of its operand through, which here would put lane 1 of s
    // into d. _mm_move_ss takes only lane 0 of the root and the rest from d.
    StoreSingle(pD, _mm_move_ss(Single(pD), _mm_sqrt_ss(Single(pS))));
}
NXS_GROUP(FRcp32)
{
    StoreSingle(pD, _mm_move_ss(Single(pD), DivSS(One(), Single(pS))));
}
NXS_GROUP(FRsqrt32)
{
    // The root is rounded to single before the division, so the result carries two roundings.
    // Fusing the steps could change the last bit.
    StoreSingle(pD, _mm_move_ss(Single(pD), DivSS(One(), _mm_sqrt_ss(Single(pS)))));
}
// Done with integer masks: the low half is s without its sign bit, the high half is that of d.
NXS_GROUP(FAbs32)
{
    *pD = (*pD & 0xFFFFFFFF00000000ull) | (*pS & 0x7FFFFFFFull);
}
NXS_GROUP(FMax32)
{
    StoreSingle(pD, MaxSS(Single(pD), Single(pS)));
}
NXS_GROUP(FMin32)
{
    StoreSingle(pD, MinSS(Single(pD), Single(pS)));
}

NXS_GROUP(VAdd32)
{
    StorePair(pD, AddPS(Pair(pD), Pair(pS)));
}
NXS_GROUP(VSub32)
{
    StorePair(pD, SubPS(Pair(pD), Pair(pS)));
}
NXS_GROUP(VMul32)
{
    StorePair(pD, MulPS(Pair(pD), Pair(pS)));
}
NXS_GROUP(VDiv32)
{
    StorePair(pD, DivPS(Pair(pD), Pair(pS)));
}
NXS_GROUP(VSqrt32)
{
    StorePair(pD, _mm_sqrt_ps(Pair(pS)));
}
NXS_GROUP(VRcp32)
{
    StorePair(pD, DivPS(One(), Pair(pS)));
}
NXS_GROUP(VRsqrt32)
{
    StorePair(pD, DivPS(One(), _mm_sqrt_ps(Pair(pS))));
}
NXS_GROUP(VAbs32)
{
    StorePair(pD, _mm_and_ps(Pair(pS), AbsMask()));
}
NXS_GROUP(VMax32)
{
    StorePair(pD, MaxPS(Pair(pD), Pair(pS)));
}
NXS_GROUP(VMin32)
{
    StorePair(pD, MinPS(Pair(pD), Pair(pS)));
}
NXS_GROUP(VCmpNe32)
{
    // Not-equal is the one comparison here that is true for NaN: a lane with a NaN on either side
    // gives all ones, while the other five give zeros.
    StorePair(pD, _mm_cmpneq_ps(Pair(pD), Pair(pS)));
}
NXS_GROUP(VCmpEq32)
{
    StorePair(pD, _mm_cmpeq_ps(Pair(pD), Pair(pS)));
}
NXS_GROUP(VCmpLt32)
{
    StorePair(pD, _mm_cmplt_ps(Pair(pD), Pair(pS)));
}
NXS_GROUP(VCmpLe32)
{
    StorePair(pD, _mm_cmple_ps(Pair(pD), Pair(pS)));
}
NXS_GROUP(VCmpGt32)
{
    StorePair(pD, _mm_cmpgt_ps(Pair(pD), Pair(pS)));
}
NXS_GROUP(VCmpGe32)
{
    StorePair(pD, _mm_cmpge_ps(Pair(pD), Pair(pS)));
}
NXS_GROUP(VMove)
{
    pD[0] = pS[0];
    pD[1] = pS[1];
}
NXS_GROUP(VAnd)
{
    // Works on raw bits over both registers, so comparison masks and integer lanes pass through
    // with no floating-point handling.
    pD[0] &= pS[0];
    pD[1] &= pS[1];
}
NXS_GROUP(VOr)
{
    pD[0] |= pS[0];
    pD[1] |= pS[1];
}
NXS_GROUP(VXor)
{
    pD[0] ^= pS[0];
    pD[1] ^= pS[1];
}

inline U64 Low64(__m128i v)
{
    U64 r;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(&r), v);
    return r;
}

inline U64 Low64(__m128 v)
{
    // The cast reinterprets the bits; it does not convert floats to integers.
    return Low64(_mm_castps_si128(v));
}

// The 32-bit conversions give 0x80000000 for NaN and values out of range.
NXS_GROUP(DCvtF2I)
{
    // Rounds by the current SSE rounding mode, by default to nearest even, so 2.5 becomes 2. Two
    // singles in one register give two integers in d; d+1 is cleared.
    pD[0] = Low64(_mm_cvtps_epi32(Single(pS)));
    pD[1] = 0;
}
NXS_GROUP(DCvtI2F)
{
    // Integers beyond 24 significant bits are rounded: 16777217 becomes 16777216.0.
    pD[0] = Low64(_mm_cvtepi32_ps(_mm_castps_si128(Single(pS))));
    pD[1] = 0;
}
NXS_GROUP(DCvtD2F)
{
    // The two doubles of s and s+1 shrink to two singles that both fit in d.
    pD[0] = Low64(_mm_cvtpd_ps(_mm_loadu_pd(reinterpret_cast<const double *>(pS))));
    pD[1] = 0;
}
NXS_GROUP(DCvtF2D)
{
    // One source register widens to two. s is loaded in full before the store, so d may overlap
    // it.
    _mm_storeu_pd(reinterpret_cast<double *>(pD), _mm_cvtps_pd(Single(pS)));
}
NXS_GROUP(VCvtF2W)
{
    const __m128i i = _mm_cvtps_epi32(Pair(pS));
    // The second narrowing saturates, so 70000.0 becomes 32767. A value beyond 32 bits has already
    // turned into 0x80000000, so 3e9 ends as -32768, not 32767. Packing i with itself only fills
    // the half that Low64 drops.
    pD[0] = Low64(_mm_packs_epi32(i, i));
    pD[1] = 0;
}
NXS_GROUP(VCvtW2F)
{
    const __m128i w = _mm_castps_si128(Single(pS));
    // SSE2 has no direct widening of signed words. Doubling each word into both halves of a 32-bit
    // lane and shifting right by 16 does it: 0xFFFE becomes 0xFFFEFFFE, then 0xFFFFFFFE, which
    // converts to -2.0.
    StorePair(pD, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16)));
}
NXS_GROUP(VCvtF2I)
{
    StorePairInt(pD, _mm_cvtps_epi32(Pair(pS)));
}
NXS_GROUP(VCvtI2F)
{
    StorePair(pD, _mm_cvtepi32_ps(PairInt(pS)));
}

// ---- 0xE5 -------------------------------------------------------------------------------

NXS_GROUP_SELECT(VMaskMove)
{
    // nB names a register holding the mask; either one of an even-odd pair selects the pair, so 4
    // and 5 both mean registers 4 and 5. Both halves are read before d is written, so the mask may
    // be the same pair as d.
    const U64 m0 = pContext->m_registers[nB & 0xFE], m1 = pContext->m_registers[nB | 1];
    // The choice is made bit by bit: a set mask bit takes s, a clear one keeps d. The all-ones and
    // all-zeros lanes of the comparisons thus move or keep whole lanes.
    pD[0] = (pS[0] & m0) | (pD[0] & ~m0);
    pD[1] = (pS[1] & m1) | (pD[1] & ~m1);
}

NXS_GROUP_SELECT(VShuf32)
{
    (void)pContext;
    // Here nB is the selector itself, not a register number, with two bits per lane as in PShufW.
    // The source is copied out first, so d and s may be the same pair.
    uint32_t lanes[4], r[4];
    memcpy(lanes, pS, 16);
    for (int k = 0; k < 4; ++k)
        r[k] = lanes[(nB >> (2 * k)) & 3];
    memcpy(pD, r, 16);
}

// ---- Tables ---------------------------------------------------------------------------------

constexpr ConstantTable<GroupFunction, 256> MakeDouble()
{
    ConstantTable<GroupFunction, 256> t{};
    const GroupFunction f[12] = {&FAbs, &FLog,  &FPow,  &FSqrt, &FSin,   &FCos,
                                 &FTan, &FAsin, &FAcos, &FAtan, &FRound, &FFloor};
    // The position in f is the sub-operation code, so reordering the list would renumber the
    // operations: FPow is 2 and FFloor 11.
    for (int i = 0; i < 12; ++i)
        t.pfn[i] = f[i];
    return t;
}

constexpr ConstantTable<GroupFunction, 256> MakePacked()
{
    ConstantTable<GroupFunction, 256> t{};
    const GroupFunction add[7] = {&PAddUB, &PAddSB, &PAddB, &PAddUW, &PAddSW, &PAddW, &PAddD};
    const GroupFunction sub[7] = {&PSubUB, &PSubSB, &PSubB, &PSubUW, &PSubSW, &PSubW, &PSubD};
    for (int i = 0; i < 7; ++i)
    {
        t.pfn[i] = add[i];
        t.pfn[16 + i] = sub[i];
    }
    t.pfn[32] = &PSrlW;
    t.pfn[33] = &PSrlD;
    t.pfn[40] = &PSraW;
    t.pfn[41] = &PSraD;
    t.pfn[48] = &PSllW;
    t.pfn[49] = &PSllD;
    const GroupFunction cmp[18] = {&PCmpNeB, &PCmpNeW, &PCmpNeD, &PCmpEqB, &PCmpEqW, &PCmpEqD,
                                   &PCmpLtB, &PCmpLtW, &PCmpLtD, &PCmpLeB, &PCmpLeW, &PCmpLeD,
                                   &PCmpGtB, &PCmpGtW, &PCmpGtD, &PCmpGeB, &PCmpGeW, &PCmpGeD};
    // The code is 64 + 8 * relation + width, with width 0 for bytes, 1 for words and 2 for
    // doublewords. PCmpGtW has relation 4 and width 1: code 97, taken from cmp[13].
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 3; ++k)
            t.pfn[64 + 8 * i + k] = cmp[3 * i + k];
    t.pfn[128] = &PMulLW;
    t.pfn[129] = &PMulHSW;
    t.pfn[130] = &PMulHUSW;
    t.pfn[131] = &PMAddWD;
    t.pfn[144] = &PUnpackLBW;
    t.pfn[145] = &PUnpackLWD;
    t.pfn[146] = &PUnpackLDQ;
    t.pfn[160] = &PCvtSWB;
    t.pfn[161] = &PCvtUSWB;
    t.pfn[162] = &PCvtSDW;
    return t;
}

constexpr ConstantTable<GroupImmediateFunction, 256> MakePackedImmediate()
{
    ConstantTable<GroupImmediateFunction, 256> t{};
    // The shift codes are those of the register forms less 32: PSraW is 40 there and PSraWI is 8
    // here.
    t.pfn[0] = &PSrlWI;
    t.pfn[1] = &PSrlDI;
    t.pfn[8] = &PSraWI;
    t.pfn[9] = &PSraDI;
    t.pfn[16] = &PSllWI;
    t.pfn[17] = &PSllDI;
    t.pfn[32] = &PShufW;
    return t;
}

constexpr ConstantTable<GroupFunction, 256> MakeVector()
{
    ConstantTable<GroupFunction, 256> t{};
    const GroupFunction scalar[10] = {&FAdd32, &FSub32,   &FMul32, &FDiv32, &FSqrt32,
                                      &FRcp32, &FRsqrt32, &FAbs32, &FMax32, &FMin32};
    const GroupFunction vector[10] = {&VAdd32, &VSub32,   &VMul32, &VDiv32, &VSqrt32,
                                      &VRcp32, &VRsqrt32, &VAbs32, &VMax32, &VMin32};
    // A vector form sits 16 above its scalar form, so FMax32 is 8 and VMax32 is 24. Both lists
    // must keep the same order.
    for (int i = 0; i < 10; ++i)
    {
        t.pfn[i] = scalar[i];
        t.pfn[16 + i] = vector[i];
    }
    const GroupFunction cmp[6] = {&VCmpNe32, &VCmpEq32, &VCmpLt32, &VCmpLe32, &VCmpGt32, &VCmpGe32};
    for (int i = 0; i < 6; ++i)
        t.pfn[32 + i] = cmp[i];
    t.pfn[40] = &VMove;
    t.pfn[41] = &VAnd;
    t.pfn[42] = &VOr;
    t.pfn[43] = &VXor;
    const GroupFunction cvt[8] = {&DCvtF2I, &DCvtI2F, &DCvtD2F, &DCvtF2D, &VCvtF2W, &VCvtW2F, &VCvtF2I, &VCvtI2F};
    for (int i = 0; i < 8; ++i)
        t.pfn[48 + i] = cvt[i];
    return t;
}

constexpr ConstantTable<uint8_t, 256> MakeVectorPairs()
{
    // Indexed by the same codes as MakeVector, so a change there needs one here. The scalar forms,
    // codes 0 to 9, get no flags because they use a single register on each side.
    ConstantTable<uint8_t, 256> t{};
    for (int i = 16; i < 26; ++i)
        t.pfn[i] = pairD | pairS | writesD1;
    for (int i = 32; i < 38; ++i)
        t.pfn[i] = pairD | pairS | writesD1;
    for (int i = 40; i < 44; ++i)
        t.pfn[i] = pairD | pairS | writesD1;
    // All the conversions write pD[1], but pairS is set only for those that read pS[1]. Codes 48,
    // 49, 51 and 53 load their source through Single and go without it.
    t.pfn[48] = pairD | writesD1;         // dcvt.f2i: d+1 = 0
    t.pfn[49] = pairD | writesD1;         // dcvt.i2f
    t.pfn[50] = pairD | pairS | writesD1; // dcvt.d2f: s, s+1
    t.pfn[51] = pairD | writesD1;         // dcvt.f2d
    t.pfn[52] = pairD | pairS | writesD1; // vcvt.f2w
    t.pfn[53] = pairD | writesD1;         // vcvt.w2f
    t.pfn[54] = pairD | pairS | writesD1; // vcvt.f2i
    t.pfn[55] = pairD | pairS | writesD1; // vcvt.i2f
    return t;
}

constexpr ConstantTable<GroupSelectFunction, 256> MakeSelect()
{
    ConstantTable<GroupSelectFunction, 256> t{};
    t.pfn[0] = &VMaskMove;
    t.pfn[1] = &VShuf32;
    return t;
}

constexpr ConstantTable<uint8_t, 256> MakeSelectPairs()
{
    ConstantTable<uint8_t, 256> t{};
    // Both functions read two registers of s and write two of d. The mask pair of VMaskMove has no
    // flag here; that function forms the pair from nB itself.
    t.pfn[0] = pairD | pairS | writesD1;
    t.pfn[1] = pairD | pairS | writesD1;
    return t;
}

} // namespace

// The builders are constexpr, so the tables can be filled at compile time and do not depend on
// start-up order. A const object at namespace scope is local to its file unless an extern
// declaration comes before it, so other files can link to these only with such a declaration in
// view here.
const ConstantTable<GroupFunction, 256> tableGroupDouble = MakeDouble();
const ConstantTable<GroupFunction, 256> tableGroupPacked = MakePacked();
const ConstantTable<GroupImmediateFunction, 256> tableGroupPackedImmediate = MakePackedImmediate();
const ConstantTable<GroupFunction, 256> tableGroupVector = MakeVector();
const ConstantTable<uint8_t, 256> tableVectorPairs = MakeVectorPairs();
const ConstantTable<GroupSelectFunction, 256> tableGroupSelect = MakeSelect();
const ConstantTable<uint8_t, 256> tableSelectPairs = MakeSelectPairs();

} // namespace NXSKovara2Processor
