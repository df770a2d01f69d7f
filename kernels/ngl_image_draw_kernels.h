// The routines that move pixels when the image drawing context runs a
// prepared image draw: the drivers stored as DrawImage, the fetch kernels
// (sampleFn) that read source pixels into the line buffer as 32-bit pixels,
// the filter kernels (filterFn) that change them there in place, and the
// standard combiners (combineFn) that merge them into the target row and the
// z-buffer row.
//
// Line-buffer pixels are 32-bit words, bytes blue, green, red, alpha, and
// are treated as premultiplied: the colour bytes already carry the alpha, so
// a pixel with alpha 0 adds light and a pixel of all zeros changes nothing.
// "Over" below means, with s the line-buffer pixel of alpha A, d the target
// pixel and k = 256 - A: colour c = min(255, ((d.c*k) >> 8) + s.c), and for
// 32-bit targets alpha = 255 - (((255 - d.alpha)*k) >> 8).
//
// Most kernels come in an integer form and an MMX or SSE form, chosen by the
// preparation from the processor flag word; both compute the same pixels
// unless a comment says how they differ.  Depth tests draw a pixel when the
// drawing depth (drawParam32) is not greater than the stored depth.
#pragma once

#include "kernels/ngl_image_draw_context.h"

#include <cstdint>

// Running source coordinates (16.16) of a transformed fetch, kept in the
// context's kernel scratch: the span driver sets them at the start of every
// run, the fetch reads them and steps them by (dudx, dvdx) per pixel.
inline int32_t &nglRunningU(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return reinterpret_cast<int32_t &>(context->kernelScratch[0]);
}
inline int32_t &nglRunningV(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return reinterpret_cast<int32_t &>(context->kernelScratch[1]);
}

// The transparency filter that every filter applies after its own work (and
// that stands as filterFn when there is no filter): null unless the
// preparation installs one, which it does when a combine code and a
// transparency come together.
NSL_API void nglSetChainedFilter(NGL_IMAGE_DRAW_CONTEXT *context, NGLFilterKernel filter);
NSL_API NGLFilterKernel nglGetChainedFilter(const NGL_IMAGE_DRAW_CONTEXT *context);

// Drivers (DrawImage).  Rows: for every row of sourceView fetch, filter and
// combine into the target and z rows.  Alpha rows: combine each 32-bit source
// row itself, without fetch or filter.  Spans: for every row of the span
// table fetch, filter and combine the row's run.  Conversion: plain format
// conversion of sourceView into targetView, returning its result.
NSL_API int32_t nglDrawImageRows(NGL_IMAGE_DRAW_CONTEXT *context);
NSL_API int32_t nglDrawImageAlphaRows(NGL_IMAGE_DRAW_CONTEXT *context);
NSL_API int32_t nglDrawImageSpans(NGL_IMAGE_DRAW_CONTEXT *context);
NSL_API int32_t nglDrawImageConverted(NGL_IMAGE_DRAW_CONTEXT *context);

// 1:1 fetches from a source row.  Palette: the key index (with the source's
// colour-key flag) gives 0, any other index its entry with alpha 255.
// Coverage: colorTable[value].  16 bits: each 5-bit field c becomes
// floor(255*c/31), alpha 255.  24 bits: alpha 255.  32 bits: alpha forced to
// 255 unless the source has the alpha flag.
NSL_API void nglFetchPaletteRow(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetchCoverageRow(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch16Row(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch24Row(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch32Row(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);

// Transformed fetches at the running coordinates (x = u >> 16, y = v >> 16,
// each clamped to the source view), the row argument unused.  The MMX
// nearest form addresses through the 16-bit wrap data (width and height up
// to 32768, pitch within -32768..32767); the bilinear forms interpolate the
// four neighbours with 15-bit fractions, the same arithmetic in both.
NSL_API void nglFetchPaletteAt(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetchCoverageAt(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch16At(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch24At(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch32NearestAt(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch32NearestMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch32BilinearMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
NSL_API void nglFetch32BilinearSse(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row);
// Whether a source view is within the 16-bit words of the MMX nearest form
// (the bilinear forms need only the size limit).
NSL_API bool nglFitsMmxNearest(const NGL_IMAGE_VIEW *source);
NSL_API bool nglFitsMmxBilinear(const NGL_IMAGE_VIEW *source);

// Filters.  The table has 16 entries by filter code; 0 (add the draw colour
// by alpha), 2 (multiply by the draw colour), 8 (premultiply a straight
// alpha source) and 9 (colour key by the draw colour) are filters, the
// others the no-op.  The MMX forms of 0 weight the colour by A*(k+1) instead
// of (A+1)*k; those of 2 and 8 apply the transparency themselves and chain
// nothing.
NSL_API void nglFilterNone(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count);
NSL_API NGLFilterKernel nglGetImageFilter(uint32_t code, bool mmx);
// Transparency filters: every byte b becomes (b*(256-t)) >> 8 (the integer
// form through weightTable0); the mode-2 variant pulls toward white instead,
// 255 - (((255-b)*(256-t)) >> 8).
NSL_API void nglFilterTransparency(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count);
NSL_API void nglFilterTransparencyMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count);
NSL_API void nglFilterTransparencyMode2(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count);
NSL_API void nglFilterTransparencyMode2Mmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count);

// Standard combiners (count, line-buffer pixels, target row, z row or null).
// Grey over (8 bits): d = min(255, (((255-A)*(d+1)) >> 8) + ((B+R+2G) >> 2)).
NSL_API void nglCombineGreyOver(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                uint32_t *zRow);
// Copies: 24 bits take blue, green, red; 32 bits the whole pixel (the SSE
// form streams aligned runs of 128 pixels or more).
NSL_API void nglCombineCopy24(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                              uint32_t *zRow);
NSL_API void nglCombineCopy32(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                              uint32_t *zRow);
NSL_API void nglCombineCopy32Sse(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                 uint32_t *zRow);
// Alpha blends: s = 0 nothing; A = 0 adds the colour (alpha kept); A = 255
// copies; otherwise over.
NSL_API void nglCombineAlphaBlend24(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                    uint32_t *zRow);
NSL_API void nglCombineAlphaBlend32(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                    uint32_t *zRow);
NSL_API void nglCombineAlphaBlend32Mmx(NGLIDC *context, int32_t count, const uint32_t *source,
                                       uint8_t *target, uint32_t *zRow);
NSL_API void nglCombineAlphaBlend32Sse(NGLIDC *context, int32_t count, const uint32_t *source,
                                       uint8_t *target, uint32_t *zRow);
// Transparency: s scaled by weightTable0 (the SSE form by (256-t)/256
// directly); A = 0 adds; otherwise over with the scaled alpha.
NSL_API void nglCombineTransparency24(NGLIDC *context, int32_t count, const uint32_t *source,
                                      uint8_t *target, uint32_t *zRow);
NSL_API void nglCombineTransparency32(NGLIDC *context, int32_t count, const uint32_t *source,
                                      uint8_t *target, uint32_t *zRow);
NSL_API void nglCombineTransparency32Sse(NGLIDC *context, int32_t count, const uint32_t *source,
                                         uint8_t *target, uint32_t *zRow);
// z-buffered: the depth test, then as the transparency combiner, writing the
// drawing depth where the scaled alpha is 255.  The SSE form without
// transparency compares depths as signed numbers (the others unsigned),
// copies and writes the depth where A is 255 and draws over otherwise; the
// SSE form with transparency never writes the z-buffer.
NSL_API void nglCombineZ24(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                           uint32_t *zRow);
NSL_API void nglCombineZ32(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                           uint32_t *zRow);
NSL_API void nglCombineZ32Sse(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                              uint32_t *zRow);
NSL_API void nglCombineZTransparency32Sse(NGLIDC *context, int32_t count, const uint32_t *source,
                                          uint8_t *target, uint32_t *zRow);

// The SSE row copy of 1:1 draws: 32 bytes per step with 16-byte loads and
// streaming stores when both addresses are 16-byte aligned (prefetching the
// next source row), else with 8-byte moves and streaming stores; then 4-byte
// words and single bytes.  nextRow may be null.
NSL_API void nglCopyRowSse(uint8_t *target, const uint8_t *source, uint32_t bytes, const uint8_t *nextRow);
