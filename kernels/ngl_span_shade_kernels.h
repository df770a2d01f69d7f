// The span shade kernels of the 3D drawing context's SSE build: for one row
// of a polygon they fill the span buffer (pixel-pair records) with the
// transmission, colour and depth of every pixel from spanLeftEven to the
// pair at spanEnd.  Untextured Gouraud spans, and textured perspective
// spans unlit or lit, nearest or bilinear, clamped or wrapped, with texture
// alpha or a second texture, each in a single-precision family (SSE
// approximate reciprocals) and a double-precision family (SSE2, exact
// division; the names ending in Double).
//
// The row walker sets the current-span fields of NGL_DRAW_SPAN_STATE
// first: spanColor1 and spanColor2 hold channel x 128 with the blue, green
// and red lanes 0x2000 below the true value (the fourth lane not offset),
// and the texture words come from nglSetSpanTexturesSse.
#pragma once

#include "kernels/ngl_draw_span_kernels.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

// The bias the SSE walkers take off the first three colour lanes.
constexpr int16_t NGL_SPAN_COLOR_BIAS = 0x2000;

// Single precision.
void ShadeGouraud(NGL_DRAW_SPAN_STATE *span);
void ShadeTexClamp(NGL_DRAW_SPAN_STATE *span);
void ShadeTexClampFiltered(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrap(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrapFiltered(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClamp(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampAlpha(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampFiltered(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampFilteredAlpha(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrap(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapAlpha(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapDual(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapFiltered(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapFilteredAlpha(NGL_DRAW_SPAN_STATE *span);

// Double precision (SSE2).
void ShadeGouraudDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeTexClampDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeTexClampFilteredDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrapDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrapFilteredDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampAlphaDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampFilteredDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexClampFilteredAlphaDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapAlphaDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapDualDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapFilteredDouble(NGL_DRAW_SPAN_STATE *span);
void ShadeLitTexWrapFilteredAlphaDouble(NGL_DRAW_SPAN_STATE *span);

enum : uint32_t
{
    // Bits of a shade-table index.
    NGL_SHADE_INDEX_ALPHA = 1,    // the texture has alpha
    NGL_SHADE_INDEX_FILTERED = 2, // primitive flag 0x400
    NGL_SHADE_INDEX_WRAPPED = 4,  // primitive flag 0x100
    NGL_SHADE_INDEX_SECOND = 8,   // a second texture is present
    NGL_SHADE_INDEX_DOUBLE = 16,  // render flag 0x100 with a z-buffer
};

// The shade kernels of textured primitives: the unlit table serves
// primitives whose flags have a low byte of 0, the lit table the others;
// entries 16 to 31 are the double-precision forms of entries 0 to 15.
extern const NGLDrawSpanKernel nglSpanShadeTableUnlit[32];
extern const NGLDrawSpanKernel nglSpanShadeTableLit[32];

// The index into those tables for the texture's format flags, the
// primitive's flags (with 0x20000 when there is no z-buffer), whether a
// second texture is present, and the render flags.
uint32_t nglSpanShadeIndex(uint32_t texFormatFlags, uint32_t primFlags, bool secondTexture, uint32_t renderFlags);

// The shade kernel of a primitive: the table entry for textured ones (flag
// 0x1000), ShadeGouraud or ShadeGouraudDouble for the others.
NGLDrawSpanKernel nglChooseSpanShadeKernel(uint32_t texFormatFlags, uint32_t primFlags, bool secondTexture,
                                           uint32_t renderFlags);

// Sets the texture words of the SSE kernels (texRows, texWidth, texHeight,
// texFormatFlags and span.sse's masks, clamp biases, address multipliers
// and bases) from texture and, when not null, texture2 (tex2Present,
// tex2Rows and the second set).  3 when a texture is not a full 32-bit
// image or its bytesPerLine does not fit a signed 16-bit word; 0 otherwise.
// A null texture clears the texture words and answers 0.
int32_t nglSetSpanTexturesSse(NGL_DRAW_SPAN_STATE *span, const NGL_IMAGE_INFO *texture,
                              const NGL_IMAGE_INFO *texture2);
