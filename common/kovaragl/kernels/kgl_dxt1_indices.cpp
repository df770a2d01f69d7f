// DXT1 stages: the palette of the endpoints, the nearest entry of every
// pixel with the error carried, and the block's bytes.
#include "common/kovaragl/kernels/kgl_dxt1_block.h"

#include "common/kovaragl/kgl_dxt1_compressor.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

namespace KovaraGL {
namespace DXT1Stages {

void ChoosePalette(const BlockSearch &search, int low, int high, BlockPalette &palette)
{
    const uint16_t codeA = (uint16_t)search.codes[low], codeB = (uint16_t)search.codes[high];
    // In alpha mode an excluded pixel is transparent, which only the
    // three-colour mode can show.
    const bool threeColour = search.n < 12 || codeA == codeB || (search.alphaMode && search.n < 16);
    palette.threeColour = threeColour;
    if (threeColour)
    {
        palette.colour0 = codeA < codeB ? codeA : codeB;
        palette.colour1 = codeA < codeB ? codeB : codeA;
    }
    else
    {
        palette.colour0 = codeA > codeB ? codeA : codeB;
        palette.colour1 = codeA > codeB ? codeB : codeA;
    }
    uint32_t c0 = kglUnpackColor565(palette.colour0), c1 = kglUnpackColor565(palette.colour1);
    for (int ch = 0; ch < 3; ++ch)
    {
        int a = (int)((c0 >> (8 * ch)) & 0xFF), b = (int)((c1 >> (8 * ch)) & 0xFF);
        palette.entries[0][ch] = a;
        palette.entries[1][ch] = b;
        if (threeColour)
        {
            palette.entries[2][ch] = (a + b) / 2;
            palette.entries[3][ch] = 0;
        }
        else
        {
            palette.entries[2][ch] = (2 * a + b) / 3;
            palette.entries[3][ch] = (a + 2 * b) / 3;
        }
    }
    for (int e = 0; e < 4; ++e)
        palette.entries[e][3] = 255;
    if (threeColour)
        palette.entries[3][3] = 0;
}

void ChooseIndices(const BlockSearch &search, const BlockPalette &palette, int diffusion, uint8_t *indices)
{
    // The nearest entry of every pixel, the error carried: each entry as
    // four 16-bit lanes (blue, green, red, alpha; alpha 0 outside alpha
    // mode), two entries to a register, the pixel's target in both halves.
    // The squares are added in pairs, so each distance is the whole number
    // of the channel-by-channel sum.  The carried error stays within 16 x
    // 510 a channel, so differences fit 16 bits and distances 32.
    const bool alphaMode = search.alphaMode;
    alignas(16) int16_t entries[4][4];
    alignas(16) int16_t entryColours[4][8];
    for (int e = 0; e < 4; ++e)
    {
        for (int ch = 0; ch < 3; ++ch)
            entries[e][ch] = entryColours[e][ch] = entryColours[e][ch + 4] = (int16_t)palette.entries[e][ch];
        entries[e][3] = alphaMode ? (int16_t)palette.entries[e][3] : 0;
        entryColours[e][3] = entryColours[e][7] = 0;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i entries01 = _mm_load_si128(reinterpret_cast<const __m128i *>(entries[0]));
    const __m128i entries23 = _mm_load_si128(reinterpret_cast<const __m128i *>(entries[2]));
    const __m128i colourLanes = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i targetLanes = alphaMode ? _mm_set1_epi16(-1) : colourLanes;
    const __m128i farthest = _mm_set1_epi32(0xFFFFFF);
    __m128i error = zero;
    for (int j = 0; j < 16; ++j)
    {
        if (palette.threeColour && !search.included[j])
            indices[j] = 3;
        else
        {
            __m128i pixel = _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)search.pPixels[j]), zero);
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
}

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

} // namespace DXT1Stages
} // namespace KovaraGL
