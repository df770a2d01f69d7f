/*
 * Cuts the area common to a 32-bit source and a DXT1 destination into 4 x 4 blocks, gathers each
 * block's pixels into a local array and has kglCompressDXT1Block write its 8 bytes.
 */
#include "common/kovaragl/kgl_dxt1_compressor.h"

#include <cmath>

namespace KovaraGL {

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

int kglCompressImageBufferDXT1(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int diffusion)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    if (pSrc->depth != 32 || pSrc->pitchPixel != 4)
        return 1;
    if (pDst->ptrBuffer == nullptr || pSrc->ptrBuffer == nullptr)
        return 3;
    // Whole blocks only: a common area of 10 x 7 pixels gives 2 x 1 blocks, and the pixels left
    // over at the right and bottom are not coded.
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
            // The pitch counts one pixel row, so the next row of blocks lies four pitches further
            // on.
            kglCompressDXT1Block(pDst->ptrBuffer + (intptr_t)4 * i * pDst->pitchLine + 8 * j, pixels, alphaMode,
                                 diffusion);
        }
    }
    return 0;
}

} // namespace KovaraGL
