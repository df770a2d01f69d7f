/*
 * Computes cosine and lapped transforms, in float for power-of-two lengths and 8x8 blocks, and in
 * 16-bit integers for 8x8 blocks. The 2-D functions run the 1-D kernels over rows and columns in
 * place; the lapped ones also mix each block with state held in the caller's horizontal and
 * vertical buffers, so the order of blocks matters. Each inverse undoes the forward steps in
 * reverse. The float pairs leave a gain in the result, which the integer passes shift out.
 */
#include "common/kovaragl/kgl_transform_kernels.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <emmintrin.h>

namespace {

// ---- recursive fast DCT ----------------------------------------------------

void Dct4(float *destination, int interval, const float *x)
{
    const float *c = qordaGetCosineTable(2); // cos(pi/8), cos(3pi/8)
    const float f = x[1] + x[2];
    const float g = x[0] + x[3];
    const float m = (x[0] - x[3]) * c[0];
    const float t = (x[1] - x[2]) * c[1];
    const float u = m + t;
    // Output 0 is half the plain sum, while the others are full cosine sums; Dct relies on that
    // half when it doubles odd[0].
    destination[0] = 0.5f * (f + g);
    destination[2 * interval] = (g - f) * qordaCosQuarterPi();
    destination[interval] = u;
    // Reuses both products: cos(pi/8) * (sqrt 2 - 1) = cos(3 pi/8) and cos(3 pi/8) * (sqrt 2 + 1)
    // = cos(pi/8), so this equals (x0 - x3) cos(3 pi/8) - (x1 - x2) cos(pi/8).
    destination[3 * interval] = (m - t) * qordaTwoCosQuarterPi() - u;
}

// Writes n = 2^degree outputs, interval apart. Sums of mirrored inputs give the even outputs and
// weighted differences the odd ones, each through a half-size transform. Above degree 2 the source
// is overwritten, as the two arrays swap roles at each level; both need n values, and neither may
// overlap the destination.
void Dct(float *destination, int interval, float *source, float *work, int degree)
{
    if (degree == 2) {
        Dct4(destination, interval, source);
        return;
    }
    const int n = 1 << degree;
    const int h = n / 2;
    const float *c = qordaGetCosineTable(h);
    for (int i = 0; i < h; ++i) {
        const float a = source[i];
        const float b = source[n - 1 - i];
        work[i] = a + b;
        work[h + i] = (a - b) * c[i];
    }
    // Each half-size transform touches only h values of its source and of
    // its work space, so the differences in work[h..n) survive the first.
    Dct(destination, 2 * interval, work, source, degree - 1);
    float *odd = destination + interval;
    Dct(odd, 2 * interval, work + h, source, degree - 1);
    const int step = 2 * interval;
    // With Y[j] from the half transform, neighbouring odd outputs satisfy X[2j+1] + X[2j-1] = 2
    // Y[j]. For j = 0 both terms are X[1], so X[1] = Y[0], which arrives halved and is doubled
    // here. The rest follow in rising order, each needing the finished one before it.
    odd[0] *= 2.0f;
    for (int j = 1; j < h; ++j)
        odd[j * step] = odd[j * step] * 2.0f - odd[(j - 1) * step];
}

void Idct4(float *destination, const float *source, int interval)
{
    const float *c = qordaGetCosineTable(2);
    const float x0 = source[0], x1 = source[interval];
    const float x2 = source[2 * interval], x3 = source[3 * interval];
    const float l = x0 + x2 * qordaCosQuarterPi();
    const float d = x0 - x2 * qordaCosQuarterPi();
    const float hh = x1 * c[0];
    const float t = x3 * c[1];
    const float u = hh + t;
    const float w = (hh - t) * qordaTwoCosQuarterPi() - u;
    destination[0] = l + u;
    destination[3] = l - u;
    destination[1] = d + w;
    destination[2] = d - w;
}

// Reads n coefficients interval apart and writes n adjacent values. The destination is partly
// written while odd coefficients are still to be read, so it must not overlap the source. Feeding
// the output of Dct back gives n / 2 times the input: four ones become 2, 0, 0, 0 and return as
// four twos.
void Idct(float *destination, const float *source, int interval, float *work, int degree)
{
    if (degree == 2) {
        Idct4(destination, source, interval);
        return;
    }
    const int n = 1 << degree;
    const int h = n / 2;
    Idct(destination, source, 2 * interval, work, degree - 1);
    const float *c = qordaGetCosineTable(h);
    for (int i = 0; i < h; ++i)
        work[i] = source[(2 * i + 1) * interval] * c[i];
    // The odd half lands in work[h..n); the upper half of the destination
    // is free until the combination and serves as the forward's work space.
    float *odd = work + h;
    Dct(odd, 1, work, destination + h, degree - 1);
    odd[0] *= 2.0f;
    for (int i = 1; i < h; ++i)
        odd[i] = odd[i] * 2.0f - odd[i - 1];
    // An output and its mirror share the even part and differ in the sign of the odd part. The
    // mirror lies in the upper half, so no even value is lost before it is read.
    for (int i = 0; i < h; ++i) {
        const float e = destination[i];
        destination[i] = e + odd[i];
        destination[n - 1 - i] = e - odd[i];
    }
}

// ---- 8x8 LOT -----------------------------------------------------------------

struct Rotation
{
    float c, s;
    int32_t ic, is; // 14-bit forms
};
constexpr Rotation kLotRotations[3] = {
    {0.678598f, 0.73451f, 11118, 12034},
    {0.460917f, 0.887443f, 7552, 14540},
    {0.24203f, 0.970269f, 3965, 15897},
};

// Rotates the odd elements 1, 3, 5, 7 (at the given element interval).
void RotateOdd(float *x, int interval)
{
    // The rotations are chained: (1,3), (3,5), then (5,7), each taking an element the one before
    // has changed. UnrotateOdd therefore walks them backwards with the sine's sign turned; the
    // squares of each c and s add up to 1, so this restores the input up to rounding.
    for (int r = 0; r < 3; ++r) {
        float &a = x[(2 * r + 1) * interval];
        float &b = x[(2 * r + 3) * interval];
        const float na = a * kLotRotations[r].c - b * kLotRotations[r].s;
        const float nb = b * kLotRotations[r].c + a * kLotRotations[r].s;
        a = na;
        b = nb;
    }
}

void UnrotateOdd(float *x, int interval)
{
    for (int r = 2; r >= 0; --r) {
        float &a = x[(2 * r + 1) * interval];
        float &b = x[(2 * r + 3) * interval];
        const float na = a * kLotRotations[r].c + b * kLotRotations[r].s;
        const float nb = b * kLotRotations[r].c - a * kLotRotations[r].s;
        a = na;
        b = nb;
    }
}

// Forward lapping of the pairs (2i, 2i+1) of one line with its buffer line.
void Lap(float *x, float *buffer, int interval)
{
    for (int i = 0; i < 4; ++i) {
        float &a = x[2 * i * interval];
        float &b = x[(2 * i + 1) * interval];
        // The odd slot still holds the previous block's difference and must be read before it is
        // replaced. A stored 2, from the pair (5, 3), and a new pair (1, 1) give 0.5 * (2 + 2) = 2
        // and 0.5 * (2 - 2) = 0.
        const float m = buffer[(2 * i + 1) * interval];
        const float s = a + b;
        buffer[2 * i * interval] = s;
        buffer[(2 * i + 1) * interval] = a - b;
        a = 0.5f * (m + s);
        b = 0.5f * (s - m);
    }
}

void Unlap(float *x, float *buffer, int interval)
{
    for (int i = 0; i < 4; ++i) {
        float &a = x[2 * i * interval];
        float &b = x[(2 * i + 1) * interval];
        // Gives back the pair of the previous call, one block late: the even slot holds that
        // pair's half sum, and the incoming values supply its half difference. Continuing the
        // example of Lap, w = 4 and e = 1 return 5 and 3.
        const float w = buffer[2 * i * interval];
        const float e = 0.5f * (a - b);
        buffer[2 * i * interval] = 0.5f * (a + b);
        buffer[(2 * i + 1) * interval] = e;
        a = w + e;
        b = w - e;
    }
}

// ---- integer 8x8 inverse DCT ------------------------------------------------

// Row n gives output n; column k multiplies input X[k].
constexpr int16_t kIdct[8][8] = {
    {16385, 16069, 15137, 13623, 11585, 9103, 6271, 3197},
    {16385, 13623, 6271, -3196, -11585, -16069, -15137, -9102},
    {16385, 9103, -6270, -16069, -11585, 3197, 15137, 13623},
    {16385, 3197, -15137, -9102, 11585, 13623, -6270, -16069},
    {16385, -3196, -15137, 9103, 11585, -13623, -6270, 16069},
    {16385, -9102, -6270, 16069, -11585, -3196, 15137, -13623},
    {16385, -13623, 6271, 3197, -11585, 16069, -15137, 9103},
    {16385, -16069, 15137, -13623, 11585, -9102, 6271, -3196},
};

// The forward matrix: row 0 is 8192, row k holds round(2^14 cos((2i+1) k pi / 16)).
constexpr int16_t kFdct[8][8] = {
    {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192},
    {16069, 13623, 9102, 3196, -3196, -9102, -13623, -16069},
    {15137, 6270, -6270, -15137, -15137, -6270, 6270, 15137},
    {13623, -3196, -16069, -9102, 9102, 16069, 3196, -13623},
    {11585, -11585, -11585, 11585, 11585, -11585, -11585, 11585},
    {9102, -16069, 3196, 13623, -13623, -3196, 16069, -9102},
    {6270, -15137, 15137, -6270, -6270, 15137, -15137, 6270},
    {3196, -9102, 13623, -16069, 16069, -13623, 9102, -3196},
};

inline int16_t Saturate16(int32_t v)
{
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Sums wrap as 32-bit words, as the packed multiply-adds do.
inline int32_t Dot8(const int16_t *row, const int16_t *x, int interval)
{
    uint32_t sum = 0;
    for (int k = 0; k < 8; ++k)
        sum += static_cast<uint32_t>(static_cast<int32_t>(row[k]) * x[k * interval]);
    return static_cast<int32_t>(sum);
}

// The low half holds the even-numbered element, the order in which _mm_madd_epi16 pairs it with
// the data.
inline uint32_t PairWord(int16_t low, int16_t high)
{
    return (static_cast<uint32_t>(static_cast<uint16_t>(low))) |
           (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16);
}

// ---- integer LOT -------------------------------------------------------------

inline int16_t Wrap16(int32_t v)
{
    // Keeps the low 16 bits where Saturate16 would clamp: 32768 turns into -32768, not 32767.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
}

void UnrotateOddInteger(int16_t *x, int interval)
{
    for (int r = 2; r >= 0; --r) {
        int16_t &a = x[(2 * r + 1) * interval];
        int16_t &b = x[(2 * r + 3) * interval];
        const int32_t c = kLotRotations[r].ic, s = kLotRotations[r].is;
        // The sums fit 32 bits: at most 32768 * (11118 + 12034), about 7.6e8. The shift removes
        // the 14-bit scale, rounding towards minus infinity, and both results are formed before a
        // and b change.
        const int32_t na = (a * c + b * s) >> 14;
        const int32_t nb = (b * c - a * s) >> 14;
        a = Wrap16(na);
        b = Wrap16(nb);
    }
}

void UnlapInteger(int16_t *x, int16_t *buffer, int interval)
{
    for (int i = 0; i < 4; ++i) {
        int16_t &a = x[2 * i * interval];
        int16_t &b = x[(2 * i + 1) * interval];
        const int32_t w = buffer[2 * i * interval];
        const int32_t s = a + b;
        const int32_t d = a - b;
        // Unlike Unlap, the buffer keeps the full sum and difference, and halving waits until
        // output, which saves the low bit: w = 11 and d = 3 give 7 and 4. Float and integer
        // buffers thus differ in scale.
        buffer[2 * i * interval] = Wrap16(s);
        buffer[(2 * i + 1) * interval] = Wrap16(d);
        a = Wrap16((w + d) >> 1);
        b = Wrap16((w - d) >> 1);
    }
}

} // namespace

bool RecursiveFastDct(float *destination, int interval, float *source, float *work, int degree)
{
    // The recursion ends at degree 2, so a smaller one would never reach its base case; 12 allows
    // 4096 points. Nothing has been written when false is returned.
    if (degree < 2 || degree > 12 || !destination || !source || !work)
        return false;
    Dct(destination, interval, source, work, degree);
    return true;
}

bool RecursiveFastIdct(float *destination, const float *source, int interval, float *work, int degree)
{
    if (degree < 2 || degree > 12 || !destination || !source || !work)
        return false;
    Idct(destination, source, interval, work, degree);
    return true;
}

void FastDct8x8(float *block)
{
    float line[8], work[8];
    for (int r = 0; r < 8; ++r) {
        // Dct overwrites its source and must not write its output over it, so each line is copied
        // out first.
        for (int i = 0; i < 8; ++i)
            line[i] = block[r * 8 + i];
        Dct(block + r * 8, 1, line, work, 3);
    }
    for (int c = 0; c < 8; ++c) {
        for (int i = 0; i < 8; ++i)
            line[i] = block[i * 8 + c];
        Dct(block + c, 8, line, work, 3);
    }
}

void FastIdct8x8(float *block)
{
    float line[8], work[8];
    for (int c = 0; c < 8; ++c) {
        Idct(line, block + c, 8, work, 3);
        for (int i = 0; i < 8; ++i)
            block[i * 8 + c] = line[i];
    }
    for (int r = 0; r < 8; ++r) {
        Idct(line, block + r * 8, 1, work, 3);
        for (int i = 0; i < 8; ++i)
            block[r * 8 + i] = line[i];
    }
}

void FastLot8x8(float *block, float *horizontal, float *vertical)
{
    FastDct8x8(block);
    for (int r = 0; r < 8; ++r) {
        Lap(block + r * 8, horizontal + r * 8, 1);
        RotateOdd(block + r * 8, 1);
    }
    for (int c = 0; c < 8; ++c) {
        Lap(block + c, vertical + c, 8);
        RotateOdd(block + c, 8);
    }
}

// Undoes FastLot8x8 from the last step back: columns before rows, unrotating before unlapping, the
// cosine transform last. Both unlaps deliver earlier data, so the block that comes out lags the
// one put in by one step on each buffer.
void FastIlot8x8(float *block, float *horizontal, float *vertical)
{
    for (int c = 0; c < 8; ++c) {
        UnrotateOdd(block + c, 8);
        Unlap(block + c, vertical + c, 8);
    }
    for (int r = 0; r < 8; ++r) {
        UnrotateOdd(block + r * 8, 1);
        Unlap(block + r * 8, horizontal + r * 8, 1);
    }
    FastIdct8x8(block);
}

namespace {

// Both integer passes of one 8x8 matrix: rows shifted right by 14, then
// columns by 16, each result saturated.  The scalar and packed forms compute
// the same wrapped 32-bit sums.
void Integer8x8Scalar(int16_t *block, const int16_t (*matrix)[8])
{
    // The two matrix factors carry 2^28 and the shifts remove 2^30, which leaves a division by
    // four in each direction. Flat 16s go forward to 64 in element 0 and zeros elsewhere; the
    // inverse turns that 64 into 16385 * 64 >> 16 = 16 everywhere.
    int16_t t[64];
    for (int j = 0; j < 8; ++j)
        for (int n = 0; n < 8; ++n)
            t[j * 8 + n] = Saturate16(Dot8(matrix[n], block + j * 8, 1) >> 14);
    for (int m = 0; m < 8; ++m)
        for (int n = 0; n < 8; ++n)
            block[m * 8 + n] = Saturate16(Dot8(matrix[m], t + n, 8) >> 16);
}

// The attribute allows SSE2 in this function alone, whatever the build's target, so the processor
// must be checked before the call.
__attribute__((target("sse2"))) void Integer8x8Sse2(int16_t *block, const int16_t (*matrix)[8])
{
    // Row pass: each row's pair (X[2p], X[2p+1]) is spread over the lanes
    // and multiplied with the pairs of outputs 0-3 and 4-7.
    __m128i rowLow[4], rowHigh[4];
    for (int p = 0; p < 4; ++p) {
        rowLow[p] = _mm_setr_epi32(static_cast<int>(PairWord(matrix[0][2 * p], matrix[0][2 * p + 1])),
                                   static_cast<int>(PairWord(matrix[1][2 * p], matrix[1][2 * p + 1])),
                                   static_cast<int>(PairWord(matrix[2][2 * p], matrix[2][2 * p + 1])),
                                   static_cast<int>(PairWord(matrix[3][2 * p], matrix[3][2 * p + 1])));
        rowHigh[p] = _mm_setr_epi32(static_cast<int>(PairWord(matrix[4][2 * p], matrix[4][2 * p + 1])),
                                    static_cast<int>(PairWord(matrix[5][2 * p], matrix[5][2 * p + 1])),
                                    static_cast<int>(PairWord(matrix[6][2 * p], matrix[6][2 * p + 1])),
                                    static_cast<int>(PairWord(matrix[7][2 * p], matrix[7][2 * p + 1])));
    }
    __m128i t[8];
    for (int j = 0; j < 8; ++j) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + j * 8));
        // Each shuffle repeats one 32-bit pair over the four lanes, so one multiply-add serves
        // four outputs.
        const __m128i x0 = _mm_shuffle_epi32(x, 0x00), x1 = _mm_shuffle_epi32(x, 0x55);
        const __m128i x2 = _mm_shuffle_epi32(x, 0xAA), x3 = _mm_shuffle_epi32(x, 0xFF);
        __m128i low = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x0, rowLow[0]), _mm_madd_epi16(x1, rowLow[1])),
                                    _mm_add_epi32(_mm_madd_epi16(x2, rowLow[2]), _mm_madd_epi16(x3, rowLow[3])));
        __m128i high = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(x0, rowHigh[0]), _mm_madd_epi16(x1, rowHigh[1])),
                                     _mm_add_epi32(_mm_madd_epi16(x2, rowHigh[2]), _mm_madd_epi16(x3, rowHigh[3])));
        t[j] = _mm_packs_epi32(_mm_srai_epi32(low, 14), _mm_srai_epi32(high, 14));
    }
    // Column pass: rows 2p and 2p+1 interleaved meet output m's pair.
    __m128i pairLow[4], pairHigh[4];
    for (int p = 0; p < 4; ++p) {
        pairLow[p] = _mm_unpacklo_epi16(t[2 * p], t[2 * p + 1]);
        pairHigh[p] = _mm_unpackhi_epi16(t[2 * p], t[2 * p + 1]);
    }
    for (int m = 0; m < 8; ++m) {
        __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
        for (int p = 0; p < 4; ++p) {
            const __m128i k = _mm_set1_epi32(static_cast<int>(PairWord(matrix[m][2 * p], matrix[m][2 * p + 1])));
            low = _mm_add_epi32(low, _mm_madd_epi16(pairLow[p], k));
            high = _mm_add_epi32(high, _mm_madd_epi16(pairHigh[p], k));
        }
        // The block can be overwritten here because its eight rows already sit in pairLow and
        // pairHigh. The pack saturates, matching Saturate16.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(block + m * 8),
                         _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16)));
    }
}

} // namespace

void IntegerIdct8x8Scalar(int16_t *block)
{
    Integer8x8Scalar(block, kIdct);
}

void IntegerIdct8x8Sse2(int16_t *block)
{
    Integer8x8Sse2(block, kIdct);
}

void IntegerDct8x8Scalar(int16_t *block)
{
    Integer8x8Scalar(block, kFdct);
}

void IntegerDct8x8Sse2(int16_t *block)
{
    Integer8x8Sse2(block, kFdct);
}

void IntegerDct8x8(int16_t *block)
{
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE2)
        IntegerDct8x8Sse2(block);
    else
        IntegerDct8x8Scalar(block);
}

void IntegerIdct8x8(int16_t *block)
{
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE2)
        IntegerIdct8x8Sse2(block);
    else
        IntegerIdct8x8Scalar(block);
}

void IntegerIlot8x8(int16_t *block, int16_t *horizontal, int16_t *vertical)
{
    // Same order and same lag as FastIlot8x8. Values wrap in these steps; saturation comes only in
    // the closing inverse transform.
    for (int c = 0; c < 8; ++c) {
        UnrotateOddInteger(block + c, 8);
        UnlapInteger(block + c, vertical + c, 8);
    }
    for (int r = 0; r < 8; ++r) {
        UnrotateOddInteger(block + r * 8, 1);
        UnlapInteger(block + r * 8, horizontal + r * 8, 1);
    }
    IntegerIdct8x8(block);
}

float *CreateRevolveTable(int degree)
{
    constexpr int kLevelRoom = 8, kLevelPairs = 7;
    if (degree < 1 || degree > kQordaMaxRotationDegree)
        return nullptr;
    // The size does not depend on the degree: 8 * 7 * 2 = 112 floats. All are cleared before the
    // builder runs, so no slot keeps leftover heap contents.
    constexpr uint32_t bytes = kLevelRoom * kLevelPairs * 2 * sizeof(float);
    float *table = static_cast<float *>(nslHeapAllocate(nullptr, bytes, 0));
    if (table == nullptr)
        return nullptr;
    for (int i = 0; i < kLevelRoom * kLevelPairs * 2; ++i)
        table[i] = 0.0f;
    qordaBuildRotationTableWithPi(table, degree, 3.141592653589);
    return table;
}

void FreeRevolveTable(float *table)
{
    // Names the same null heap as CreateRevolveTable, so only tables made there belong here.
    if (table != nullptr)
        nslHeapFree(nullptr, table, 0);
}
