// Pixel-format conversion between image buffers.
//
// Rows go through 32-bit words: an unpacker widens source pixels to words, a
// converter changes the colour model (RGB, BGR, grey, YUV, HSB, premultiplied
// or straight alpha) and a packer narrows the words to the destination depth.
// The format is resolved once per call through the three tables; the
// routines themselves have no per-pixel branches on the format.
//
// Inside the conversion each pixel is one word with bytes b0-b3 in memory
// order: RGB blue, green, red, alpha; BGR red, green, blue, alpha; grey the
// level in b0 (repeated in b1, b2) and alpha; YUV Y, U, V, alpha; HSB
// brightness, saturation, hue, alpha.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"

namespace KovaraGL {

typedef void (*KGLPixelUnpacker)(uint32_t *pDst, const uint8_t *pSrc, uint32_t count);
typedef void (*KGLPixelPacker)(uint8_t *pDst, const uint32_t *pSrc, uint32_t count);
typedef void (*KGLPixelConverter)(uint32_t *pDst, const uint32_t *pSrc, uint32_t count);

// Null where no routine applies (32-bit sources need no unpacker, 32-bit
// destinations no packer, equal formats no converter).
NSL_EXPORT KGLPixelUnpacker kglGetPixelUnpacker(uint32_t format, uint32_t depth);
NSL_EXPORT KGLPixelPacker kglGetPixelPacker(uint32_t format, uint32_t depth);
NSL_EXPORT KGLPixelConverter kglGetPixelConverter(uint32_t formatDst, uint32_t formatSrc);

// Copies the source rectangle (whole when null) to (x, y) of the
// destination, converting the pixels.  0 success, 1 nothing overlaps, 3 no
// pixel memory or a pixel size no routine can read or write.
NSL_EXPORT int kglConvertImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                     const KGLImageRect *pSrcRect);
// Exchanges red and blue in place and turns RGB into BGR and back.
NSL_EXPORT int kglSwapRedBlue(KGLImageBuffer *pBuffer);

// 5-6-5 packing of a 24-bit colour 0xRRGGBB, and widening of a 5-6-5 value
// to the word 0xFFRRGGBB by bit replication.
NSL_EXPORT uint16_t kglPackColor565(uint32_t rgb);
NSL_EXPORT uint32_t kglUnpackColor565(uint16_t value);

} // namespace KovaraGL
