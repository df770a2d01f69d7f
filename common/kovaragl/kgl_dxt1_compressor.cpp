#include "common/kovaragl/kgl_dxt1_compressor.h"

#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace KovaraGL {

namespace {

// The bits of a float that is not negative: they order such floats as the
// floats themselves order.
inline int32_t OrderOf(float f)
{
    int32_t n;
    std::memcpy(&n, &f, sizeof n);
    return n;
}

// Among included pixels whose code differs from the anchor's and whose
// squared distance to it (the anchor's row of the distance table) is below
// no more than q (a whole distance is below q when it is below q's ceiling):
// the greatest distance x weight (the first on ties); the anchor itself when
// there is none.  The products are taken four at a time and, never being
// negative, compared by their bits.
int FarDensePixel(int anchor, const int32_t *distances, const int32_t *codes, const float *weights,
                  const bool *included, int32_t nCeilingOfQ)
{
    alignas(16) int32_t scores[16];
    for (int j = 0; j < 16; j += 4)
        _mm_store_ps(reinterpret_cast<float *>(&scores[j]),
                     _mm_mul_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(&distances[j]))),
                                _mm_load_ps(&weights[j])));
    int best = anchor;
    int32_t nBestScore = -1;
    for (int j = 0; j < 16; ++j)
    {
        if (!included[j] || codes[j] == codes[anchor] || distances[j] < nCeilingOfQ)
            continue;
        if (scores[j] > nBestScore)
        {
            nBestScore = scores[j];
            best = j;
        }
    }
    return best;
}

// Masks of every lane but one, by the lane left out.
alignas(16) const int32_t kOtherLanes[4][4] = {{0, -1, -1, -1}, {-1, 0, -1, -1}, {-1, -1, 0, -1}, {-1, -1, -1, 0}};

void WriteBlock(uint8_t *pBlock, uint16_t colour0, uint16_t colour1, const uint8_t *indices)
{
    pBlock[0] = (uint8_t)colour0;
    pBlock[1] = (uint8_t)(colour0 >> 8);
    pBlock[2] = (uint8_t)colour1;
    pBlock[3] = (uint8_t)(colour1 >> 8);
    for (int row = 0; row < 4; ++row)
        pBlock[4 + row] = (uint8_t)(indices[4 * row] | (indices[4 * row + 1] << 2) | (indices[4 * row + 2] << 4) |
                                    (indices[4 * row + 3] << 6));
}

} // namespace

void kglNormalizeVector3(float *v)
{
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length == 0.0f)
        return;
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
}

void kglAddVector3(float *pSum, const float *pA, const float *pB)
{
    for (int i = 0; i < 3; ++i)
        pSum[i] = pA[i] + pB[i];
}

void kglCompressDXT1Block(uint8_t *pBlock, const uint32_t *pPixels, bool alphaMode, int diffusion)
{
    // Per pixel, four at a time: its 565 code (as kglPackColor565 packs it),
    // its blue, green and red as whole numbers, and whether it takes part in
    // the search (alpha of 128 or more in alpha mode; else not near black:
    // blue or red of 8 or more, or green of 4 or more).
    alignas(16) int32_t codes[16];
    alignas(16) int32_t wholeChannels[3][16];
    __m128i includedLanes[4];
    bool included[16];
    int nIncludedBits = 0;
    {
        const __m128i byteMask = _mm_set1_epi32(0xFF);
        const __m128i nearBlack = _mm_set1_epi32(0x00F8FCF8);
        const __m128i zero = _mm_setzero_si128();
        for (int g = 0; g < 4; ++g)
        {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pPixels + 4 * g));
            const __m128i code = _mm_or_si128(
                _mm_or_si128(_mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 19), _mm_set1_epi32(0x1F)), 11),
                             _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 10), _mm_set1_epi32(0x3F)), 5)),
                _mm_and_si128(_mm_srli_epi32(p, 3), _mm_set1_epi32(0x1F)));
            _mm_store_si128(reinterpret_cast<__m128i *>(&codes[4 * g]), code);
            for (int ch = 0; ch < 3; ++ch)
                _mm_store_si128(reinterpret_cast<__m128i *>(&wholeChannels[ch][4 * g]),
                                _mm_and_si128(_mm_srli_epi32(p, 8 * ch), byteMask));
            includedLanes[g] =
                alphaMode ? _mm_srai_epi32(p, 31)
                          : _mm_xor_si128(_mm_cmpeq_epi32(_mm_and_si128(p, nearBlack), zero), _mm_set1_epi32(-1));
            nIncludedBits |= _mm_movemask_ps(_mm_castsi128_ps(includedLanes[g])) << (4 * g);
        }
    }
    for (int j = 0; j < 16; ++j)
        included[j] = ((nIncludedBits >> j) & 1) != 0;
    const int n = __builtin_popcount((unsigned)nIncludedBits);

    uint8_t indices[16];
    if (n == 0)
    {
        // Nothing to search: both endpoints black, three-colour mode, every
        // pixel the transparent (black) entry.
        for (int j = 0; j < 16; ++j)
            indices[j] = 3;
        WriteBlock(pBlock, 0, 0, indices);
        return;
    }

    // Squared distances between all pixels, a row of four at a time: the
    // channels widened to 16 bits, their differences squared and added in
    // pairs, then the pairs of each pixel added.  The channels are whole
    // numbers, so each distance is a whole number that single precision
    // holds exactly, the same from either side.
    alignas(16) int32_t distances[16][16];
    const __m128i zero = _mm_setzero_si128();
    const __m128i colourMask = _mm_set1_epi32(0x00FFFFFF);
    __m128i low16[4], high16[4];
    for (int g = 0; g < 4; ++g)
    {
        const __m128i p =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pPixels + 4 * g)), colourMask);
        low16[g] = _mm_unpacklo_epi8(p, zero);
        high16[g] = _mm_unpackhi_epi8(p, zero);
    }
    __m128i totals = zero;
    for (int j = 0; j < 16; ++j)
    {
        const __m128i pj = _mm_unpacklo_epi8(_mm_set1_epi32((int)(pPixels[j] & 0x00FFFFFF)), zero);
        const __m128i rowMask = included[j] ? _mm_set1_epi32(-1) : zero;
        for (int g = 0; g < 4; ++g)
        {
            const __m128i dl = _mm_sub_epi16(low16[g], pj), dh = _mm_sub_epi16(high16[g], pj);
            const __m128 ml = _mm_castsi128_ps(_mm_madd_epi16(dl, dl)), mh = _mm_castsi128_ps(_mm_madd_epi16(dh, dh));
            const __m128i d = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(ml, mh, _MM_SHUFFLE(2, 0, 2, 0))),
                                            _mm_castps_si128(_mm_shuffle_ps(ml, mh, _MM_SHUFFLE(3, 1, 3, 1))));
            _mm_store_si128(reinterpret_cast<__m128i *>(&distances[j][4 * g]), d);
            totals = _mm_add_epi32(totals, _mm_and_si128(d, _mm_and_si128(rowMask, includedLanes[g])));
        }
    }
    totals = _mm_add_epi32(totals, _mm_shuffle_epi32(totals, _MM_SHUFFLE(1, 0, 3, 2)));
    totals = _mm_add_epi32(totals, _mm_shuffle_epi32(totals, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t nTotal = (uint32_t)_mm_cvtsi128_si32(totals);
    // Density of every pixel: the shares 1024 / (d2 + 16) of the other
    // included pixels, summed in pixel order, four pixels side by side (each
    // lane its own sum in the same order; a share left out is a zero, which
    // leaves a sum, never negative, as it is).  The division is the scalar
    // one, correctly rounded, in every lane.
    alignas(16) float weights[16];
    {
        const __m128 c1024 = _mm_set1_ps(1024.0f), c16 = _mm_set1_ps(16.0f);
        for (int g = 0; g < 4; ++g)
        {
            __m128 sum = _mm_setzero_ps();
            for (int k = 0; k < 16; ++k)
            {
                if (!included[k])
                    continue;
                __m128i mask = includedLanes[g];
                if ((k >> 2) == g)
                    mask = _mm_and_si128(mask, _mm_load_si128(reinterpret_cast<const __m128i *>(kOtherLanes[k & 3])));
                const __m128 share = _mm_div_ps(
                    c1024,
                    _mm_add_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(&distances[k][4 * g]))),
                               c16));
                sum = _mm_add_ps(sum, _mm_and_ps(share, _mm_castsi128_ps(mask)));
            }
            _mm_store_ps(&weights[4 * g], sum);
        }
    }
    // The sum of all distances in single precision, added pixel by pixel:
    // exact, and so the integer total, while that total stays below 2^24.
    float sumD2 = 0.0f;
    if (nTotal < (1u << 24))
        sumD2 = (float)nTotal;
    else
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 16; ++k)
                if (included[j] && k != j && included[k])
                    sumD2 += (float)distances[j][k];
    // The densest pixel (the first on ties; weights are never negative).
    int t = -1;
    for (int j = 0; j < 16; ++j)
        if (included[j] && (t < 0 || OrderOf(weights[j]) > OrderOf(weights[t])))
            t = j;
    const float q = n >= 2 ? 0.5f * (sumD2 / (float)(n * (n - 1))) : 0.5f * sumD2;
    const int32_t nCeilingOfQ = (int32_t)std::ceil(q);
    int u = FarDensePixel(t, distances[t], codes, weights, included, nCeilingOfQ);
    t = FarDensePixel(u, distances[u], codes, weights, included, nCeilingOfQ);

    // Refine along the axis from t to u.
    alignas(16) float channels[3][16];
    for (int ch = 0; ch < 3; ++ch)
        for (int j = 0; j < 16; j += 4)
            _mm_store_ps(&channels[ch][j],
                         _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(&wholeChannels[ch][j]))));
    const float colourT[3] = {channels[0][t], channels[1][t], channels[2][t]};
    const float colourU[3] = {channels[0][u], channels[1][u], channels[2][u]};
    float axis[3] = {colourU[0] - colourT[0], colourU[1] - colourT[1], colourU[2] - colourT[2]};
    kglNormalizeVector3(axis);
    float centre[3];
    kglAddVector3(centre, colourT, colourU);
    for (float &c : centre)
        c *= 0.5f;
    // Every pixel's position along the axis, four at a time in the scalar
    // order of operations; the cosine to the axis only for a pixel that
    // passes an end (it changes nothing for the others).
    alignas(16) float positions[16];
    {
        const __m128 a0 = _mm_set1_ps(axis[0]), a1 = _mm_set1_ps(axis[1]), a2 = _mm_set1_ps(axis[2]);
        const __m128 m0 = _mm_set1_ps(centre[0]), m1 = _mm_set1_ps(centre[1]), m2 = _mm_set1_ps(centre[2]);
        for (int j = 0; j < 16; j += 4)
        {
            const __m128 r0 = _mm_sub_ps(_mm_load_ps(&channels[0][j]), m0);
            const __m128 r1 = _mm_sub_ps(_mm_load_ps(&channels[1][j]), m1);
            const __m128 r2 = _mm_sub_ps(_mm_load_ps(&channels[2][j]), m2);
            _mm_store_ps(&positions[j],
                         _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, a0), _mm_mul_ps(r1, a1)), _mm_mul_ps(r2, a2)));
        }
    }
    auto cosineOf = [&](int j, float proj) {
        float rel[3];
        for (int ch = 0; ch < 3; ++ch)
            rel[ch] = channels[ch][j] - centre[ch];
        float length = std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
        return length > 0.0f ? proj / length : 0.0f;
    };
    int low = t, high = u;
    float projLow = positions[low], projHigh = positions[high];
    for (int j = 0; j < 16; ++j)
    {
        if (!included[j])
            continue;
        const float proj = positions[j];
        const bool fBelow = proj<projLow, fAbove = proj> projHigh;
        if (!fBelow && !fAbove)
            continue;
        const float cosine = cosineOf(j, proj);
        if (fBelow && cosine < -0.966f)
        {
            low = j;
            projLow = proj;
        }
        else if (fAbove && cosine > 0.966f)
        {
            high = j;
            projHigh = proj;
        }
    }

    uint16_t codeA = (uint16_t)codes[low], codeB = (uint16_t)codes[high];
    // In alpha mode an excluded pixel is transparent, which only the
    // three-colour mode can show.
    const bool threeColour = n < 12 || codeA == codeB || (alphaMode && n < 16);
    uint16_t colour0, colour1;
    if (threeColour)
    {
        colour0 = codeA < codeB ? codeA : codeB;
        colour1 = codeA < codeB ? codeB : codeA;
    }
    else
    {
        colour0 = codeA > codeB ? codeA : codeB;
        colour1 = codeA > codeB ? codeB : codeA;
    }
    uint32_t c0 = kglUnpackColor565(colour0), c1 = kglUnpackColor565(colour1);
    int palette[4][4]; // blue, green, red, alpha
    for (int ch = 0; ch < 3; ++ch)
    {
        int a = (int)((c0 >> (8 * ch)) & 0xFF), b = (int)((c1 >> (8 * ch)) & 0xFF);
        palette[0][ch] = a;
        palette[1][ch] = b;
        if (threeColour)
        {
            palette[2][ch] = (a + b) / 2;
            palette[3][ch] = 0;
        }
        else
        {
            palette[2][ch] = (2 * a + b) / 3;
            palette[3][ch] = (a + 2 * b) / 3;
        }
    }
    for (int e = 0; e < 4; ++e)
        palette[e][3] = 255;
    if (threeColour)
        palette[3][3] = 0;

    // The nearest entry of every pixel, the error carried: each entry as
    // four 16-bit lanes (blue, green, red, alpha; alpha 0 outside alpha
    // mode), two entries to a register, the pixel's target in both halves.
    // The squares are added in pairs, so each distance is the whole number
    // of the channel-by-channel sum.  The carried error stays within 16 x
    // 510 a channel, so differences fit 16 bits and distances 32.
    alignas(16) int16_t entries[4][4];
    alignas(16) int16_t entryColours[4][8];
    for (int e = 0; e < 4; ++e)
    {
        for (int ch = 0; ch < 3; ++ch)
            entries[e][ch] = entryColours[e][ch] = entryColours[e][ch + 4] = (int16_t)palette[e][ch];
        entries[e][3] = alphaMode ? (int16_t)palette[e][3] : 0;
        entryColours[e][3] = entryColours[e][7] = 0;
    }
    const __m128i entries01 = _mm_load_si128(reinterpret_cast<const __m128i *>(entries[0]));
    const __m128i entries23 = _mm_load_si128(reinterpret_cast<const __m128i *>(entries[2]));
    const __m128i colourLanes = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i targetLanes = alphaMode ? _mm_set1_epi16(-1) : colourLanes;
    const __m128i farthest = _mm_set1_epi32(0xFFFFFF);
    __m128i error = zero;
    for (int j = 0; j < 16; ++j)
    {
        if (threeColour && !included[j])
            indices[j] = 3;
        else
        {
            __m128i pixel = _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)pPixels[j]), zero);
            pixel = _mm_unpacklo_epi64(pixel, pixel);
            const __m128i target = _mm_sub_epi16(_mm_and_si128(pixel, targetLanes), error);
            const __m128i d01 = _mm_sub_epi16(entries01, target), d23 = _mm_sub_epi16(entries23, target);
            const __m128 m01 = _mm_castsi128_ps(_mm_madd_epi16(d01, d01));
            const __m128 m23 = _mm_castsi128_ps(_mm_madd_epi16(d23, d23));
            __m128i d = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(m01, m23, _MM_SHUFFLE(2, 0, 2, 0))),
                                      _mm_castps_si128(_mm_shuffle_ps(m01, m23, _MM_SHUFFLE(3, 1, 3, 1))));
            const __m128i over = _mm_cmpgt_epi32(d, farthest);
            d = _mm_or_si128(_mm_and_si128(over, farthest), _mm_andnot_si128(over, d));
            alignas(16) int32_t distance[4];
            _mm_store_si128(reinterpret_cast<__m128i *>(distance), d);
            // The first of the nearest.
            int best = 0;
            for (int e = 1; e < 4; ++e)
                if (distance[e] < distance[best])
                    best = e;
            indices[j] = (uint8_t)best;
            if (diffusion != kglDiffusionNone)
                error = _mm_add_epi16(
                    error, _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(entryColours[best])),
                                         _mm_and_si128(pixel, colourLanes)));
        }
        if ((j & 3) == 3)
        {
            if (diffusion == kglDiffusionResetRow)
                error = zero;
            else if (diffusion == kglDiffusionHalveRow)
                // Halved toward zero, as a division by two.
                error = _mm_srai_epi16(_mm_add_epi16(error, _mm_srli_epi16(error, 15)), 1);
        }
    }
    WriteBlock(pBlock, colour0, colour1, indices);
}

int kglCompressImageBufferDXT1(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int diffusion)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    if (pSrc->depth != 32 || pSrc->pitchPixel != 4)
        return 1;
    if (pDst->ptrBuffer == nullptr || pSrc->ptrBuffer == nullptr)
        return 3;
    const int32_t bw = (pSrc->width < pDst->width ? pSrc->width : pDst->width) / 4;
    const int32_t bh = (pSrc->height < pDst->height ? pSrc->height : pDst->height) / 4;
    const bool alphaMode = (pDst->format & formatFlagAlpha) != 0;
    uint32_t pixels[16];
    for (int32_t i = 0; i < bh; ++i)
    {
        for (int32_t j = 0; j < bw; ++j)
        {
            for (int r = 0; r < 4; ++r)
            {
                const uint8_t *pRow = pSrc->ptrBuffer + (intptr_t)(4 * i + r) * pSrc->pitchLine + 16 * j;
                for (int c = 0; c < 4; ++c)
                    pixels[4 * r + c] = (uint32_t)pRow[4 * c] | ((uint32_t)pRow[4 * c + 1] << 8) |
                                        ((uint32_t)pRow[4 * c + 2] << 16) | ((uint32_t)pRow[4 * c + 3] << 24);
            }
            kglCompressDXT1Block(pDst->ptrBuffer + (intptr_t)4 * i * pDst->pitchLine + 8 * j, pixels, alphaMode,
                                 diffusion);
        }
    }
    return 0;
}

} // namespace KovaraGL
