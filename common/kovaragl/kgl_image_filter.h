// Whole-image filters on image buffers: premultiplication by alpha, grey
// conversion, channel moves, masking by a separate alpha image and
// per-channel tone tables.  Results: 0 success, 1 when the buffer is not 32
// bits per pixel or nothing is left to filter, 3 for unsupported arguments.
//
// The two-image functions place the source rectangle (the whole source when
// null) with its top-left at (x, y) in the destination and clip both with
// kglClipImageBuffers (its 1 when nothing overlaps; 3 when a clipped view
// has no pixel memory).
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
// The destination channel byte of each destination pixel from the source
// channel byte of its source pixel; 3 when a channel is not below its
// buffer's pitchPixel.
NSL_EXPORT int kglPutImageChannelTo(KGLImageBuffer *pDst, uint32_t dstChannel, const KGLImageBuffer *pSrc,
                                    uint32_t srcChannel, int x, int y, const KGLImageRect *pSrcRect);
// The destination channel byte becomes (sum of (w_k + 1) x s_k) >> 8 over
// the four source bytes (255 from 0x10000 on); w_k is byte k of weights.  3
// when the channel is not below the destination's pitchPixel or the source
// has fewer than 32 bits per pixel.
NSL_EXPORT int kglPutWeightedChannel(KGLImageBuffer *pDst, uint32_t dstChannel, const KGLImageBuffer *pSrc,
                                     uint32_t weights, int x, int y, const KGLImageRect *pSrcRect);
// Per pixel with alpha byte a: d = intercept + min(coefficient, 65535) x a;
// d <= 0 clears the pixel, d >= 255 keeps it, else each byte is scaled by
// (d + 1) >> 8.  3 unless the destination has 4 bytes and the alpha image
// 1 byte per pixel.
NSL_EXPORT int kglBlendWithAlphaChannel(KGLImageBuffer *pDst, const KGLImageBuffer *pAlpha, int32_t fxCoefficient,
                                        int32_t fxIntercept, int x, int y, const KGLImageRect *pSrcRect);
NSL_EXPORT void kglBlendWithAlphaRow(uint32_t count, uint32_t *pPixels, const uint8_t *pAlpha, int32_t fxCoefficient,
                                     int32_t fxIntercept);

// Tone table generators: each fills 256 bytes, every entry clamped to a
// byte.  The real-number forms take 1.0 as 256 (rounded in the current
// rounding mode); a value that is not a number counts as 0.
NSL_EXPORT void kglMakeBrightnessToneTable(uint8_t *pTable, int value);
NSL_EXPORT void kglMakeMultipleToneTable(uint8_t *pTable, int value);
NSL_EXPORT void kglMakeAdditionalToneTable(uint8_t *pTable, int value);
NSL_EXPORT void kglMakeOffsetMultipleToneTable(uint8_t *pTable, int value);
// A gamma of 0 or below gives the identity.
NSL_EXPORT void kglMakeGammaToneTable(uint8_t *pTable, int value);
// Brightness takes clamp(round(f x 256) + 256, 0, 512) - 256, multiple
// round(f x 256) clamped to 0-65536, the others round(f x 256).
NSL_EXPORT void kglMakeBrightnessToneTable(uint8_t *pTable, float value);
NSL_EXPORT void kglMakeMultipleToneTable(uint8_t *pTable, float value);
NSL_EXPORT void kglMakeAdditionalToneTable(uint8_t *pTable, float value);
NSL_EXPORT void kglMakeOffsetMultipleToneTable(uint8_t *pTable, float value);
NSL_EXPORT void kglMakeGammaToneTable(uint8_t *pTable, float value);
// The generator of the type; unknown types make a brightness table.
NSL_EXPORT void kglMakeToneTable(uint8_t *pTable, int value, int type);
NSL_EXPORT void kglMakeToneTable(uint8_t *pTable, float value, int type);

} // namespace KovaraGL
