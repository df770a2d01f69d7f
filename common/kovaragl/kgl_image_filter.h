// Whole-image filters on 32-bit image buffers: premultiplication by alpha,
// grey conversion and per-channel tone tables.  Results: 0 success, 1 when
// the buffer is not 32 bits per pixel or nothing is left to filter.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"

namespace KovaraGL {

enum : int
{
    toneBrightness = 0,
    toneMultiple = 1,
    toneAdditional = 2,
    toneOffsetMultiple = 3,
    toneGamma = 4,
};

// Colour bytes times (alpha + 1) >> 8; alpha stays.
NSL_EXPORT int kglMultiplyImageRGBAlpha(KGLImageBuffer *pBuffer);
NSL_EXPORT void kglMultiplyRGBAlphaRow(uint32_t count, uint32_t *pPixels);
// Grey (75 red + 149 green + 32 blue) >> 8 into the colour bytes.
NSL_EXPORT int kglMakeGrayImageFromRGB(KGLImageBuffer *pBuffer);
// Each byte through its table (null: unchanged), within the rectangle
// (null: the whole buffer).
NSL_EXPORT int kglApplyToneImageFilter(KGLImageBuffer *pBuffer, const KGLImageRect *pRect, const uint8_t *pRed,
                                       const uint8_t *pGreen, const uint8_t *pBlue, const uint8_t *pAlpha);
NSL_EXPORT void kglApplyToneRow(uint32_t count, uint32_t *pPixels, const uint8_t *pRed, const uint8_t *pGreen,
                                const uint8_t *pBlue, const uint8_t *pAlpha);
// Fills 256 bytes; unknown types make a brightness table.  A gamma of 0 or
// below gives the identity.
NSL_EXPORT void kglMakeToneTable(uint8_t *pTable, int value, int type);

} // namespace KovaraGL
