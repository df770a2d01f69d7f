// The span write kernels of the 3D drawing context's SSE build: they merge
// the span buffer a shade kernel filled into the current target row and z
// row (opaque, alpha-tested, texture-alpha blended, blended with the
// primitive's transparency, or both; with or without depth), and the edge
// kernel that antialiases the two ends of an opaque row.  Depths compare
// as floats, smaller nearer; equal depths fail.
#pragma once

#include "kernels/ngl_draw_span_kernels.h"

#include <cstdint>

void WriteSpanDepth(NGL_DRAW_SPAN_STATE *span);
void WriteSpan(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaTestDepth(NGL_DRAW_SPAN_STATE *span);
void WriteSpanTransparentDepth(NGL_DRAW_SPAN_STATE *span);
void WriteSpanTransparent(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaTestTransparentDepth(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaDepth(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaDepthNoWrite(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlpha(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaTransparentDepth(NGL_DRAW_SPAN_STATE *span);

// After the write kernel of an opaque row: blends the pixels at the row's
// partly covered ends toward the span colour.  Writes no depth.
void AntialiasSpanEdges(NGL_DRAW_SPAN_STATE *span);

enum : uint32_t
{
    // Bits of a write-table index.
    NGL_WRITE_INDEX_ALPHA_TEST = 1,   // primitive flag 0x200
    NGL_WRITE_INDEX_ALPHA = 2,        // texture alpha (or a transmitting untextured primitive)
    NGL_WRITE_INDEX_TRANSPARENT = 4,  // transparency non-zero
    NGL_WRITE_INDEX_NO_Z = 8,         // primitive flag 0x20000
    NGL_WRITE_INDEX_KEEP_Z = 16,      // primitive flag 0x40000 with a z-buffer
};

struct NGL_SPAN_WRITE_ENTRY
{
    NGLDrawSpanKernel write;
    uint32_t walker; // NGL_SPAN_WALKER_* (ngl_span_walkers.h)
};

extern const NGL_SPAN_WRITE_ENTRY nglSpanWriteTable[24];

// The write-table index for the primitive's flags (with 0x20000 when there
// is no z-buffer), whether bit 1 is set (texture alpha; for untextured
// primitives every one but the opaque ones) and the transparency.
uint32_t nglSpanWriteIndex(uint32_t primFlags, bool alpha, int32_t transparency);
