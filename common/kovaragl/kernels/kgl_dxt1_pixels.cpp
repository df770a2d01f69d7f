// DXT1 stages: the pixels classified, their squared distances and their
// densities.
#include "common/kovaragl/kernels/kgl_dxt1_block.h"

namespace KovaraGL {
namespace DXT1Stages {

namespace {

// Masks of every lane but one, by the lane left out.
alignas(16) const int32_t kOtherLanes[4][4] = {{0, -1, -1, -1}, {-1, 0, -1, -1}, {-1, -1, 0, -1}, {-1, -1, -1, 0}};

} // namespace

void ClassifyPixels(BlockSearch &search)
{
    // Per pixel, four at a time: its 565 code (as kglPackColor565 packs it),
    // its blue, green and red as whole numbers, and whether it takes part in
    // the search (alpha of 128 or more in alpha mode; else not near black:
    // blue or red of 8 or more, or green of 4 or more).
    const uint32_t *pPixels = search.pPixels;
    int nIncludedBits = 0;
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i nearBlack = _mm_set1_epi32(0x00F8FCF8);
    const __m128i zero = _mm_setzero_si128();
    for (int g = 0; g < 4; ++g)
    {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pPixels + 4 * g));
        const __m128i code =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 19), _mm_set1_epi32(0x1F)), 11),
                                      _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 10), _mm_set1_epi32(0x3F)), 5)),
                         _mm_and_si128(_mm_srli_epi32(p, 3), _mm_set1_epi32(0x1F)));
        _mm_store_si128(reinterpret_cast<__m128i *>(&search.codes[4 * g]), code);
        for (int ch = 0; ch < 3; ++ch)
            _mm_store_si128(reinterpret_cast<__m128i *>(&search.wholeChannels[ch][4 * g]),
                            _mm_and_si128(_mm_srli_epi32(p, 8 * ch), byteMask));
        search.includedLanes[g] =
            search.alphaMode ? _mm_srai_epi32(p, 31)
                             : _mm_xor_si128(_mm_cmpeq_epi32(_mm_and_si128(p, nearBlack), zero), _mm_set1_epi32(-1));
        nIncludedBits |= _mm_movemask_ps(_mm_castsi128_ps(search.includedLanes[g])) << (4 * g);
    }
    for (int j = 0; j < 16; ++j)
        search.included[j] = ((nIncludedBits >> j) & 1) != 0;
    search.n = __builtin_popcount((unsigned)nIncludedBits);
}

void MeasureDistances(BlockSearch &search)
{
    // Squared distances between all pixels, a row of four at a time: the
    // channels widened to 16 bits, their differences squared and added in
    // pairs, then the pairs of each pixel added.  The channels are whole
    // numbers, so each distance is a whole number that single precision
    // holds exactly, the same from either side.
    const uint32_t *pPixels = search.pPixels;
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
        const __m128i rowMask = search.included[j] ? _mm_set1_epi32(-1) : zero;
        for (int g = 0; g < 4; ++g)
        {
            const __m128i dl = _mm_sub_epi16(low16[g], pj), dh = _mm_sub_epi16(high16[g], pj);
            const __m128 ml = _mm_castsi128_ps(_mm_madd_epi16(dl, dl)), mh = _mm_castsi128_ps(_mm_madd_epi16(dh, dh));
            const __m128i d = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(ml, mh, _MM_SHUFFLE(2, 0, 2, 0))),
                                            _mm_castps_si128(_mm_shuffle_ps(ml, mh, _MM_SHUFFLE(3, 1, 3, 1))));
            _mm_store_si128(reinterpret_cast<__m128i *>(&search.distances[j][4 * g]), d);
            totals = _mm_add_epi32(totals, _mm_and_si128(d, _mm_and_si128(rowMask, search.includedLanes[g])));
        }
    }
    totals = _mm_add_epi32(totals, _mm_shuffle_epi32(totals, _MM_SHUFFLE(1, 0, 3, 2)));
    totals = _mm_add_epi32(totals, _mm_shuffle_epi32(totals, _MM_SHUFFLE(2, 3, 0, 1)));
    search.nTotal = (uint32_t)_mm_cvtsi128_si32(totals);
}

void WeighDensities(BlockSearch &search)
{
    // Density of every pixel: the shares 1024 / (d2 + 16) of the other
    // included pixels, summed in pixel order, four pixels side by side (each
    // lane its own sum in the same order; a share left out is a zero, which
    // leaves a sum, never negative, as it is).  The division is the scalar
    // one, correctly rounded, in every lane.
    const __m128 c1024 = _mm_set1_ps(1024.0f), c16 = _mm_set1_ps(16.0f);
    for (int g = 0; g < 4; ++g)
    {
        __m128 sum = _mm_setzero_ps();
        for (int k = 0; k < 16; ++k)
        {
            if (!search.included[k])
                continue;
            __m128i mask = search.includedLanes[g];
            if ((k >> 2) == g)
                mask = _mm_and_si128(mask, _mm_load_si128(reinterpret_cast<const __m128i *>(kOtherLanes[k & 3])));
            const __m128 share =
                _mm_div_ps(c1024, _mm_add_ps(_mm_cvtepi32_ps(_mm_load_si128(
                                                 reinterpret_cast<const __m128i *>(&search.distances[k][4 * g]))),
                                             c16));
            sum = _mm_add_ps(sum, _mm_and_ps(share, _mm_castsi128_ps(mask)));
        }
        _mm_store_ps(&search.weights[4 * g], sum);
    }
}

} // namespace DXT1Stages
} // namespace KovaraGL
