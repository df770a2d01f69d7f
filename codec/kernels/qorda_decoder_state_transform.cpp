// Lossy block transforms of the decoder state: dequantisation with the DC
// prediction of the DCT form, the fixed-point and floating-point inverse
// DCT, and the inverse lapped orthogonal transform with its overlap areas.
//
// The integer forms wrap as 32-bit two's complement wherever the LOT's
// products overflow (computed through unsigned words), keep the DCT sums in
// 64 bits so that the 16-bit saturation holds for every input, and shift
// negative values arithmetically.  The SSE2 forms reach the same results
// bit for bit: the DCT's 32-bit pair sums are split into a part above and
// a part below the shift before they are added, so no sum overflows.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"
#include "codec/kernels/qdi_sample_convert.h"
#include "codec/kernels/qdi_transform.h"

#include <cstring>
#include <emmintrin.h>

namespace {

bool UseSimd()
{
    return (nglGetProcessorType() & NSL_PROCESSOR_MMX) != 0;
}

inline int16_t Saturate16(int32_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}
inline int16_t Saturate16(int64_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// ---------------------------------------------------------------------------
// Inverse DCT table: T[r][k] = 16384 cos((2r+1) k pi / 16) rounded, with
// column 0 at 16385 and the positive 9102.46, 6269.89 and 3196.36 stored one
// larger (9103, 6271, 3197) while their negatives round normally.

// 16384 cos(m pi / 16) for m = 0 ... 8, positive and negative roundings.
constexpr int32_t kCosPositive[9] = {16384, 16069, 15137, 13623, 11585, 9103, 6271, 3197, 0};
constexpr int32_t kCosNegative[9] = {16384, 16069, 15137, 13623, 11585, 9102, 6270, 3196, 0};

constexpr int32_t TableEntry(int r, int k)
{
    if (k == 0)
        return 16385;
    const int a = ((2 * r + 1) * k) % 32; // angle in units of pi/16
    if (a <= 8)
        return kCosPositive[a];
    if (a <= 16)
        return -kCosNegative[16 - a];
    if (a <= 24)
        return -kCosNegative[a - 16];
    return kCosPositive[32 - a];
}

struct DctTable
{
    int32_t t[8][8];
    // Pairs (T[r][2p], T[r][2p+1]) as one word, low half first, repeated
    // in the four lanes of a vector, for the 16-bit multiply-add.
    alignas(16) int32_t pair[8][4][4];
    constexpr DctTable() : t(), pair()
    {
        for (int r = 0; r < 8; ++r)
            for (int k = 0; k < 8; ++k)
                t[r][k] = TableEntry(r, k);
        for (int r = 0; r < 8; ++r)
            for (int p = 0; p < 4; ++p)
                for (int lane = 0; lane < 4; ++lane)
                    pair[r][p][lane] = static_cast<int32_t>((static_cast<uint32_t>(t[r][2 * p]) & 0xFFFF) |
                                                            (static_cast<uint32_t>(t[r][2 * p + 1]) << 16));
    }
};
constexpr DctTable kDct;

// The fixed-point transform with the pass shifts s1 and s2: pass 1 turns
// every row j into t[r][j], pass 2 every column of t into the output.
// Reduced: only X[j][k] with j, k < 4 take part.
void IdctInteger(int16_t *block, int s1, int s2, bool reduced)
{
    const int n = reduced ? 4 : 8;
    int16_t t[8][8];
    for (int j = 0; j < n; ++j)
        for (int r = 0; r < 8; ++r) {
            int64_t sum = 0;
            for (int k = 0; k < n; ++k)
                sum += static_cast<int64_t>(block[j * 8 + k]) * kDct.t[r][k];
            t[r][j] = Saturate16(sum >> s1);
        }
    for (int rr = 0; rr < 8; ++rr)
        for (int r = 0; r < 8; ++r) {
            int64_t sum = 0;
            for (int j = 0; j < n; ++j)
                sum += static_cast<int64_t>(t[r][j]) * kDct.t[rr][j];
            block[rr * 8 + r] = Saturate16(sum >> s2);
        }
}

// The transform through the engine's floating-point DCT: rows, then
// columns, times the scale, rounded to nearest into 16 bits.
void IdctFloat(int16_t *block, float scale)
{
    float coefficients[64], rows[64], column[8], work[8];
    for (int i = 0; i < 64; ++i)
        coefficients[i] = block[i];
    for (int j = 0; j < 8; ++j)
        FastInverseDct(rows + j * 8, coefficients + j * 8, 1, work, 3);
    for (int c = 0; c < 8; ++c) {
        FastInverseDct(column, rows + c, 8, work, 3);
        for (int r = 0; r < 8; ++r)
            block[r * 8 + c] = Saturate16(nslRoundToInteger(column[r] * scale));
    }
}

// ---- SSE2 inverse DCT -------------------------------------------------------

// pairs[p] holds, per 32-bit lane (one output lane each), the two inputs
// 2p and 2p+1 that meet the table pair p.
inline void Transpose4(const __m128i *in, __m128i *out)
{
    const __m128i t0 = _mm_unpacklo_epi32(in[0], in[1]);
    const __m128i t1 = _mm_unpacklo_epi32(in[2], in[3]);
    const __m128i t2 = _mm_unpackhi_epi32(in[0], in[1]);
    const __m128i t3 = _mm_unpackhi_epi32(in[2], in[3]);
    out[0] = _mm_unpacklo_epi64(t0, t1);
    out[1] = _mm_unpackhi_epi64(t0, t1);
    out[2] = _mm_unpacklo_epi64(t2, t3);
    out[3] = _mm_unpackhi_epi64(t2, t3);
}

// One pass: out[r] lane l = sat16((sum_p pairs(l, p) . table pair (r, p)) >> S),
// lanes 0-3 from lo, 4-7 from hi (zero unless Upper).  Each 32-bit pair
// sum is exact; it is split at the shift so that the partial sums cannot
// overflow.
template <int S, int Pairs, bool Upper> void IdctPass(const __m128i *lo, const __m128i *hi, __m128i *out)
{
    const __m128i mask = _mm_set1_epi32((1 << S) - 1);
    for (int r = 0; r < 8; ++r) {
        __m128i highLo = _mm_setzero_si128(), lowLo = _mm_setzero_si128();
        __m128i highHi = _mm_setzero_si128(), lowHi = _mm_setzero_si128();
        for (int p = 0; p < Pairs; ++p) {
            const __m128i table = _mm_load_si128(reinterpret_cast<const __m128i *>(kDct.pair[r][p]));
            const __m128i a = _mm_madd_epi16(lo[p], table);
            highLo = _mm_add_epi32(highLo, _mm_srai_epi32(a, S));
            lowLo = _mm_add_epi32(lowLo, _mm_and_si128(a, mask));
            if (Upper) {
                const __m128i b = _mm_madd_epi16(hi[p], table);
                highHi = _mm_add_epi32(highHi, _mm_srai_epi32(b, S));
                lowHi = _mm_add_epi32(lowHi, _mm_and_si128(b, mask));
            }
        }
        const __m128i resultLo = _mm_add_epi32(highLo, _mm_srai_epi32(lowLo, S));
        const __m128i resultHi = Upper ? _mm_add_epi32(highHi, _mm_srai_epi32(lowHi, S)) : _mm_setzero_si128();
        out[r] = _mm_packs_epi32(resultLo, resultHi);
    }
}

// Pass 1 from the pairs of the block, pass 2 from the rows t[r] (lanes j)
// that pass 1 leaves, storing the block.  Reduced: two pairs, lanes 0-3.
template <int S1, int S2, bool Reduced> void IdctPasses(const __m128i *lo, const __m128i *hi, int16_t *block)
{
    constexpr int kPairs = Reduced ? 2 : 4;
    __m128i t[8], tLo[4], tHi[4], out[8];
    IdctPass<S1, kPairs, !Reduced>(lo, hi, t);
    Transpose4(t, tLo);
    Transpose4(t + 4, tHi);
    IdctPass<S2, kPairs, true>(tLo, tHi, out);
    for (int r = 0; r < 8; ++r)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + r * 8), out[r]);
}

template <int S1, int S2> void IdctPassesOf(const __m128i *lo, const __m128i *hi, int16_t *block, bool reduced)
{
    if (reduced)
        IdctPasses<S1, S2, true>(lo, hi, block);
    else
        IdctPasses<S1, S2, false>(lo, hi, block);
}

// From the block's rows.
template <int S1, int S2> void IdctSimdRows(int16_t *block, bool reduced)
{
    __m128i rows[8], lo[4], hi[4];
    for (int j = 0; j < 8; ++j)
        rows[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j * 8));
    Transpose4(rows, lo);
    Transpose4(rows + 4, hi);
    IdctPassesOf<S1, S2>(lo, hi, block, reduced);
}

// From the block's columns (column[k] lane j = X[j][k]).
template <int S1, int S2> void IdctSimdColumns(const __m128i *column, int16_t *block, bool reduced)
{
    __m128i lo[4], hi[4];
    for (int p = 0; p < 4; ++p) {
        lo[p] = _mm_unpacklo_epi16(column[2 * p], column[2 * p + 1]);
        hi[p] = _mm_unpackhi_epi16(column[2 * p], column[2 * p + 1]);
    }
    IdctPassesOf<S1, S2>(lo, hi, block, reduced);
}

// ---------------------------------------------------------------------------
// Inverse LOT, integer form.  Products and sums wrap as 32-bit words.

inline int32_t Wrap(uint32_t v)
{
    return static_cast<int32_t>(v);
}
inline uint32_t U(int32_t v)
{
    return static_cast<uint32_t>(v);
}

// Steps 1 to 4 on the block, the horizontal entry (column-major: h[c*8+r])
// and the vertical entry (row-major: v[r*8+c]).
void LotStepsInteger(int16_t *x, int16_t *h, int16_t *v)
{
    // 1. Vertical rotations of every column.
    for (int c = 0; c < 8; ++c) {
        int32_t a = x[5 * 8 + c];
        const int32_t b = x[7 * 8 + c];
        const int32_t t = Wrap(7931u * U(a) + 31794u * U(b)) >> 11;
        x[7 * 8 + c] = static_cast<int16_t>(Wrap(7931u * U(b) - 31794u * U(a)) >> 13);
        a = Wrap(16u * U(x[3 * 8 + c]));
        const int32_t t2 = Wrap(15103u * U(a) + 29080u * U(t)) >> 15;
        x[5 * 8 + c] = static_cast<int16_t>(Wrap(15103u * U(t) - 29080u * U(a)) >> 17);
        a = Wrap(16u * U(x[1 * 8 + c]));
        x[1 * 8 + c] = static_cast<int16_t>(Wrap(22236u * U(a) + 24068u * U(t2)) >> 17);
        x[3 * 8 + c] = static_cast<int16_t>(Wrap(22236u * U(t2) - 24068u * U(a)) >> 17);
    }
    // 2. Vertical overlap of the row pairs with the block above.
    for (int r = 0; r < 8; r += 2)
        for (int c = 0; c < 8; ++c) {
            const int32_t s = 4 * x[r * 8 + c] + x[(r + 1) * 8 + c];
            const int32_t d = 4 * x[r * 8 + c] - x[(r + 1) * 8 + c];
            const int32_t p = v[r * 8 + c];
            v[r * 8 + c] = static_cast<int16_t>(s);
            v[(r + 1) * 8 + c] = static_cast<int16_t>(d);
            x[r * 8 + c] = static_cast<int16_t>(p + d);
            x[(r + 1) * 8 + c] = static_cast<int16_t>(p - d);
        }
    // 3. Horizontal rotations of the odd columns of every row.
    for (int r = 0; r < 8; ++r) {
        int16_t *row = x + r * 8;
        const int32_t a1 = row[1], a3 = row[3], a5 = row[5], a7 = row[7];
        const int32_t t = Wrap(7931u * U(a5) + 31794u * U(a7)) >> 15;
        row[7] = static_cast<int16_t>(Wrap(7931u * U(a7) - 31794u * U(a5)) >> 15);
        const int32_t t2 = Wrap(15103u * U(a3) + 29080u * U(t)) >> 15;
        row[5] = static_cast<int16_t>(Wrap(15103u * U(t) - 29080u * U(a3)) >> 15);
        row[1] = static_cast<int16_t>(Wrap(22236u * U(a1) + 24068u * U(t2)) >> 15);
        row[3] = static_cast<int16_t>(Wrap(22236u * U(t2) - 24068u * U(a1)) >> 15);
    }
    // 4. Horizontal overlap of the column pairs with the block to the left.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; c += 2) {
            const int32_t s = x[r * 8 + c] + x[r * 8 + c + 1];
            const int32_t d = x[r * 8 + c] - x[r * 8 + c + 1];
            const int32_t p = h[c * 8 + r];
            h[c * 8 + r] = static_cast<int16_t>(s);
            h[(c + 1) * 8 + r] = static_cast<int16_t>(d);
            x[r * 8 + c] = static_cast<int16_t>((p + d) >> 1);
            x[r * 8 + c + 1] = static_cast<int16_t>((p - d) >> 1);
        }
}

// ---- SSE2 inverse LOT ------------------------------------------------------

// Low 32 bits of every lane times k.
inline __m128i MulLo32(__m128i a, int32_t k)
{
    const __m128i kk = _mm_set1_epi32(k);
    const __m128i even = _mm_mul_epu32(a, kk);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), kk);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}

// Words (k0, k1) for the multiply-add of interleaved pairs (a, b): k0 a + k1 b.
inline __m128i PairConstant(int32_t k0, int32_t k1)
{
    return _mm_set1_epi32(static_cast<int32_t>((U(k0) & 0xFFFF) | (U(k1) << 16)));
}

// Sign-extends the eight words into two vectors of four 32-bit lanes.
inline void Widen(__m128i x, __m128i &lo, __m128i &hi)
{
    lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
    hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
}

// The low 16 bits of every 32-bit lane, packed back into eight words.
inline __m128i Narrow(__m128i lo, __m128i hi)
{
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    return _mm_packs_epi32(lo, hi);
}

// (k a) << scale for the eight words of a, as two vectors of 32-bit lanes:
// the product is exact, the shift wraps as the integer form's multiply by
// 2^scale does.
inline void MulWords(__m128i a, int32_t k, int scale, __m128i &lo, __m128i &hi)
{
    const __m128i kk = PairConstant(k, 0);
    lo = _mm_slli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, _mm_setzero_si128()), kk), scale);
    hi = _mm_slli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, _mm_setzero_si128()), kk), scale);
}

// One stage of the rotation cascade on the words x (scaled by 2^Scale) and
// the 32-bit values t: plus = (k0 x + k1 t) >> SPlus in 32-bit lanes,
// minus = (k0 t - k1 x) >> SMinus truncated to words.
template <int Scale, int SPlus, int SMinus>
inline void RotateStage(__m128i x, __m128i tLo, __m128i tHi, int32_t k0, int32_t k1, __m128i &plusLo,
                        __m128i &plusHi, __m128i &minus)
{
    __m128i k0Lo, k0Hi, k1Lo, k1Hi;
    MulWords(x, k0, Scale, k0Lo, k0Hi);
    MulWords(x, k1, Scale, k1Lo, k1Hi);
    plusLo = _mm_srai_epi32(_mm_add_epi32(k0Lo, MulLo32(tLo, k1)), SPlus);
    plusHi = _mm_srai_epi32(_mm_add_epi32(k0Hi, MulLo32(tHi, k1)), SPlus);
    minus = Narrow(_mm_srai_epi32(_mm_sub_epi32(MulLo32(tLo, k0), k1Lo), SMinus),
                   _mm_srai_epi32(_mm_sub_epi32(MulLo32(tHi, k0), k1Hi), SMinus));
}

// The rotation cascade on four vectors of eight words each (the odd
// frequencies 1, 3, 5, 7 across eight lanes).  The vertical form scales
// a1 and a3 by 16 and shifts by 11, 13, 15, 17, 17, 17; the horizontal form
// shifts everything by 15.
template <bool Vertical> void RotateSimd(__m128i &x1, __m128i &x3, __m128i &x5, __m128i &x7)
{
    constexpr int kT = Vertical ? 11 : 15;
    constexpr int k7 = Vertical ? 13 : 15;
    constexpr int kLast = Vertical ? 17 : 15;
    constexpr int kScale = Vertical ? 4 : 0;

    const __m128i pLo = _mm_unpacklo_epi16(x5, x7), pHi = _mm_unpackhi_epi16(x5, x7);
    const __m128i kPlus = PairConstant(7931, 31794), kMinus = PairConstant(-31794, 7931);
    const __m128i tLo = _mm_srai_epi32(_mm_madd_epi16(pLo, kPlus), kT);
    const __m128i tHi = _mm_srai_epi32(_mm_madd_epi16(pHi, kPlus), kT);
    x7 = Narrow(_mm_srai_epi32(_mm_madd_epi16(pLo, kMinus), k7), _mm_srai_epi32(_mm_madd_epi16(pHi, kMinus), k7));

    __m128i t2Lo, t2Hi, n1Lo, n1Hi;
    RotateStage<kScale, 15, kLast>(x3, tLo, tHi, 15103, 29080, t2Lo, t2Hi, x5);
    RotateStage<kScale, kLast, kLast>(x1, t2Lo, t2Hi, 22236, 24068, n1Lo, n1Hi, x3);
    x1 = Narrow(n1Lo, n1Hi);
}

inline __m128i Load(const int16_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void Store(int16_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Transposes eight vectors of eight words.
inline void Transpose8(__m128i *m)
{
    const __m128i a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
    const __m128i a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
    const __m128i a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
    const __m128i a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    m[0] = _mm_unpacklo_epi64(b0, b4);
    m[1] = _mm_unpackhi_epi64(b0, b4);
    m[2] = _mm_unpacklo_epi64(b1, b5);
    m[3] = _mm_unpackhi_epi64(b1, b5);
    m[4] = _mm_unpacklo_epi64(b2, b6);
    m[5] = _mm_unpackhi_epi64(b2, b6);
    m[6] = _mm_unpacklo_epi64(b3, b7);
    m[7] = _mm_unpackhi_epi64(b3, b7);
}

// (p + d) >> 1 and (p - d) >> 1 of words p and 32-bit d, truncated to words.
inline void HalfSumDifference(__m128i p, __m128i dLo, __m128i dHi, __m128i &sum, __m128i &difference)
{
    __m128i pLo, pHi;
    Widen(p, pLo, pHi);
    sum = Narrow(_mm_srai_epi32(_mm_add_epi32(pLo, dLo), 1), _mm_srai_epi32(_mm_add_epi32(pHi, dHi), 1));
    difference =
        Narrow(_mm_srai_epi32(_mm_sub_epi32(pLo, dLo), 1), _mm_srai_epi32(_mm_sub_epi32(pHi, dHi), 1));
}

void LotSimd(int16_t *block, int16_t *h, int16_t *v, bool reduced)
{
    __m128i x[8];
    for (int r = 0; r < 8; ++r)
        x[r] = Load(block + r * 8);

    // 1. and 2. on rows: every lane is a column.
    RotateSimd<true>(x[1], x[3], x[5], x[7]);
    for (int r = 0; r < 8; r += 2) {
        // Words wrap exactly as the 32-bit results truncated to 16 bits.
        const __m128i four = _mm_slli_epi16(x[r], 2);
        const __m128i s = _mm_add_epi16(four, x[r + 1]);
        const __m128i d = _mm_sub_epi16(four, x[r + 1]);
        const __m128i p = Load(v + r * 8);
        Store(v + r * 8, s);
        Store(v + (r + 1) * 8, d);
        x[r] = _mm_add_epi16(p, d);
        x[r + 1] = _mm_sub_epi16(p, d);
    }

    // 3. and 4. on columns: every lane is a row.
    Transpose8(x);
    RotateSimd<false>(x[1], x[3], x[5], x[7]);
    for (int c = 0; c < 8; c += 2) {
        __m128i aLo, aHi, bLo, bHi;
        Widen(x[c], aLo, aHi);
        Widen(x[c + 1], bLo, bHi);
        const __m128i dLo = _mm_sub_epi32(aLo, bLo), dHi = _mm_sub_epi32(aHi, bHi);
        const __m128i p = Load(h + c * 8);
        Store(h + c * 8, _mm_add_epi16(x[c], x[c + 1]));
        Store(h + (c + 1) * 8, _mm_sub_epi16(x[c], x[c + 1]));
        HalfSumDifference(p, dLo, dHi, x[c], x[c + 1]);
    }

    // 5. The inverse DCT at scale 1/32, starting from the columns.
    IdctSimdColumns<16, 17>(x, block, reduced);
}

} // namespace

// ---------------------------------------------------------------------------
// Dequantisation

namespace {

// The weight of the matrix byte Q (base = Q + 1) under a parameter with
// shift e = q/2 + 3 and odd bit: (Q + 1) 2^e, times 1.5 when odd, limited.
// A shift of 18 already puts every base past the limit, so larger ones are
// cut there; every step fits in 32 bits.
inline int32_t Weight(int32_t base, int32_t e, bool odd)
{
    constexpr int32_t kLimit = (1 << 18) - 1;
    int32_t w;
    if (e >= 0) {
        w = base << (e > 18 ? 18 : e);
        if (odd)
            w += w >> 1;
    } else {
        w = base + (odd ? base >> 1 : 0);
        w = -e >= 31 ? 0 : w >> -e;
    }
    return w > kLimit ? kLimit : w;
}

// The 64 weights of one matrix under one parameter.
void FillWeights(const uint8_t *matrix, int8_t parameter, int32_t *weights)
{
    const int32_t e = (parameter >> 1) + 3;
    const bool odd = (parameter & 1) != 0;
    for (int i = 0; i < 64; ++i)
        weights[i] = Weight(matrix[i] + 1, e, odd);
}

} // namespace

int32_t QordaDecoderState::DequantizationWeight(uint8_t nMatrixByte, int8_t nParameter)
{
    return Weight(nMatrixByte + 1, (nParameter >> 1) + 3, (nParameter & 1) != 0);
}

bool QordaDecoderState::IsChromaBlock(int32_t nBlock) const
{
    if (m_nChannels < 3)
        return false;
    if (m_nSampling == SAMPLING_444)
        return nBlock >= 4 && nBlock < 12;
    return nBlock == 4 || nBlock == 5;
}

void QordaDecoderState::DequantizeMacroblock(const int8_t *pCoefficients, const int8_t *pParameters)
{
    int32_t weights[2][64];
    FillWeights(m_bytQuantMatrix[0], pParameters[0], weights[0]);
    FillWeights(m_bytQuantMatrix[1], pParameters[1], weights[1]);

    // The DC bytes, predicted within each group of four blocks under the DCT.
    const int32_t nBlocks = m_nBlocksPerMacroblock;
    uint8_t dc[16] = {};
    for (int32_t b = 0; b < nBlocks; ++b)
        dc[b] = static_cast<uint8_t>(pCoefficients[b]);
    if (m_nTransformation == TRANSFORM_DCT) {
        int32_t groups[4], nGroups = 0;
        groups[nGroups++] = 0;
        if (m_nChannels >= 3 && m_nSampling == SAMPLING_444) {
            groups[nGroups++] = 4;
            groups[nGroups++] = 8;
        }
        if (m_nChannels == 4)
            groups[nGroups++] = m_nSampling == SAMPLING_444 ? 12 : 6;
        for (int32_t g = 0; g < nGroups; ++g)
            for (int32_t b = groups[g] + 1; b < groups[g] + 4; ++b)
                dc[b] = static_cast<uint8_t>(dc[b] + dc[groups[g]]);
    }

    if (UseSimd())
        DequantizeMacroblockSimd(pCoefficients, weights, dc);
    else
        DequantizeMacroblockPlain(pCoefficients, weights, dc);
}

void QordaDecoderState::DequantizeMacroblockPlain(const int8_t *pCoefficients,
                                                  const int32_t (*pWeights)[64], const uint8_t *pDc)
{
    const int32_t nBlocks = m_nBlocksPerMacroblock;
    for (int32_t b = 0; b < nBlocks; ++b) {
        const int32_t *w = pWeights[IsChromaBlock(b) ? 1 : 0];
        int16_t *block = m_sBlocks[b];
        for (int i = 0; i < 64; ++i) {
            const int32_t c = i == 0 ? static_cast<int8_t>(pDc[b]) : pCoefficients[i * nBlocks + b];
            block[m_bytZigzag[i] & 63] = Saturate16((c * w[i]) >> 3);
        }
    }
}

// Sixteen blocks per step, one coefficient at a time: with w = 8a + r,
// (c w) >> 3 = c a + ((c r) >> 3), where c a is an exact 16 x 16-bit
// product and c r fits in a word.
void QordaDecoderState::DequantizeMacroblockSimd(const int8_t *pCoefficients,
                                                 const int32_t (*pWeights)[64], const uint8_t *pDc)
{
    const int32_t nBlocks = m_nBlocksPerMacroblock;
    const int32_t nBytes = 64 * nBlocks;

    int16_t chroma[16];
    for (int32_t b = 0; b < 16; ++b)
        chroma[b] = IsChromaBlock(b) ? -1 : 0;
    const __m128i chromaLo = Load(chroma), chromaHi = Load(chroma + 8);
    const __m128i zero = _mm_setzero_si128();

    alignas(16) int16_t values[16];
    for (int i = 0; i < 64; ++i) {
        __m128i bytes;
        if (i == 0) {
            bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pDc));
        } else if (i * nBlocks + 16 <= nBytes) {
            bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pCoefficients + i * nBlocks));
        } else {
            int8_t tail[16] = {};
            std::memcpy(tail, pCoefficients + i * nBlocks, nBlocks);
            bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tail));
        }
        const __m128i cLo = _mm_srai_epi16(_mm_unpacklo_epi8(zero, bytes), 8);
        const __m128i cHi = _mm_srai_epi16(_mm_unpackhi_epi8(zero, bytes), 8);

        const int32_t w0 = pWeights[0][i], w1 = pWeights[1][i];
        const __m128i a0 = _mm_set1_epi16(static_cast<int16_t>(w0 >> 3));
        const __m128i a1 = _mm_set1_epi16(static_cast<int16_t>(w1 >> 3));
        const __m128i r0 = _mm_set1_epi16(static_cast<int16_t>(w0 & 7));
        const __m128i r1 = _mm_set1_epi16(static_cast<int16_t>(w1 & 7));

        __m128i out[2];
        const __m128i c[2] = {cLo, cHi};
        const __m128i mask[2] = {chromaLo, chromaHi};
        for (int half = 0; half < 2; ++half) {
            const __m128i a = _mm_or_si128(_mm_and_si128(mask[half], a1), _mm_andnot_si128(mask[half], a0));
            const __m128i r = _mm_or_si128(_mm_and_si128(mask[half], r1), _mm_andnot_si128(mask[half], r0));
            const __m128i low = _mm_mullo_epi16(c[half], a);
            const __m128i high = _mm_mulhi_epi16(c[half], a);
            const __m128i cr = _mm_srai_epi16(_mm_mullo_epi16(c[half], r), 3);
            const __m128i crSign = _mm_srai_epi16(cr, 15);
            const __m128i sumLo = _mm_add_epi32(_mm_unpacklo_epi16(low, high), _mm_unpacklo_epi16(cr, crSign));
            const __m128i sumHi = _mm_add_epi32(_mm_unpackhi_epi16(low, high), _mm_unpackhi_epi16(cr, crSign));
            out[half] = _mm_packs_epi32(sumLo, sumHi);
        }
        _mm_store_si128(reinterpret_cast<__m128i *>(values), out[0]);
        _mm_store_si128(reinterpret_cast<__m128i *>(values + 8), out[1]);
        const int position = m_bytZigzag[i] & 63;
        for (int32_t b = 0; b < nBlocks; ++b)
            m_sBlocks[b][position] = values[b];
    }
}

// ---------------------------------------------------------------------------
// Inverse DCT

void QordaDecoderState::InverseDctBlock(int16_t *pBlock)
{
    if (UseSimd())
        IdctSimdRows<14, 16>(pBlock, (m_nDecodeFlags & DECODE_REDUCED) != 0);
    else
        IdctFloat(pBlock, 0.25f);
}

void QordaDecoderState::InverseDctMacroblock()
{
    for (int32_t b = 0; b < m_nBlocksPerMacroblock; ++b)
        InverseDctBlock(m_sBlocks[b]);
}

void QordaDecoderState::InverseDctBlockInteger(int16_t *pBlock) const
{
    IdctInteger(pBlock, 14, 16, (m_nDecodeFlags & DECODE_REDUCED) != 0);
}

void QordaDecoderState::InverseDctMacroblockInteger()
{
    for (int32_t b = 0; b < m_nBlocksPerMacroblock; ++b)
        InverseDctBlockInteger(m_sBlocks[b]);
}

// ---------------------------------------------------------------------------
// Inverse LOT

void QordaDecoderState::InverseLotBlock(int16_t *pBlock, int16_t *pHorizontal, int16_t *pVertical)
{
    if (UseSimd()) {
        LotSimd(pBlock, pHorizontal, pVertical, (m_nDecodeFlags & DECODE_REDUCED) != 0);
    } else {
        LotStepsInteger(pBlock, pHorizontal, pVertical);
        IdctFloat(pBlock, 0.03125f);
    }
}

void QordaDecoderState::InverseLotBlockInteger(int16_t *pBlock, int16_t *pHorizontal,
                                               int16_t *pVertical) const
{
    LotStepsInteger(pBlock, pHorizontal, pVertical);
    IdctInteger(pBlock, 16, 17, (m_nDecodeFlags & DECODE_REDUCED) != 0);
}

// Each group of four blocks (quarters in the order top-left, top-right,
// bottom-left, bottom-right) uses two horizontal entries, one per block row,
// and two vertical entries, one per block column; a half-resolution chroma
// block uses one of each.
template <class Block> void QordaDecoderState::LotMacroblock(int16_t *pVertical, Block block)
{
    int32_t nBlock = 0, nEntry = 0;
    auto group = [&]() {
        for (int32_t q = 0; q < 4; ++q)
            block(m_sBlocks[nBlock + q], m_sLotHorizontal[nEntry + (q >> 1)],
                  pVertical + (nEntry + (q & 1)) * LOT_ENTRY_SAMPLES);
        nBlock += 4;
        nEntry += 2;
    };
    group();
    if (m_nChannels >= 3) {
        if (m_nSampling == SAMPLING_444) {
            group();
            group();
        } else {
            for (int32_t k = 0; k < 2; ++k) {
                block(m_sBlocks[nBlock], m_sLotHorizontal[nEntry], pVertical + nEntry * LOT_ENTRY_SAMPLES);
                ++nBlock;
                ++nEntry;
            }
        }
    }
    if (m_nChannels == 4)
        group();
}

void QordaDecoderState::InverseLotMacroblock(int16_t *pVertical)
{
    LotMacroblock(pVertical, [this](int16_t *x, int16_t *h, int16_t *v) { InverseLotBlock(x, h, v); });
}

void QordaDecoderState::InverseLotMacroblockInteger(int16_t *pVertical)
{
    LotMacroblock(pVertical,
                  [this](int16_t *x, int16_t *h, int16_t *v) { InverseLotBlockInteger(x, h, v); });
}
