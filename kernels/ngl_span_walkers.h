// The row walkers of the 3D drawing context's SSE build and its mesh
// drawing.  A walker runs through the span table of one polygon row by row,
// sets the current-span fields (ends, pair-aligned ends, colours and their
// steps, the row's u/w, v/w and 1/w) and calls the shade, write and edge
// kernels the draw set-up stored in the context.  MeshWalkerSse draws a
// mesh primitive polygon by polygon: culling, near clipping, projection,
// span table, interpolation set-up and the walker at kernelChoice.
#pragma once

#include "kernels/ngl_draw_context.h"

#include <cstdint>

enum : uint32_t
{
    NGL_SPAN_WALKER_NONE = 0,
    NGL_SPAN_WALKER_DEFAULT = 1,    // shade, write, edge kernel when set
    NGL_SPAN_WALKER_NO_EDGE = 2,    // shade, write
    NGL_SPAN_WALKER_KEEP_DEPTH = 3, // the kernels test and write a copy of the z row
    NGL_SPAN_WALKER_CLEAR_DEPTH = 4, // the z row is filled with the far value first
};

// Each draws the polygon whose span table the image context holds and
// answers 0.
int32_t WalkSpans(NGL_DRAW_CONTEXT *context);
int32_t WalkSpansNoEdge(NGL_DRAW_CONTEXT *context);
int32_t WalkSpansKeepDepth(NGL_DRAW_CONTEXT *context);
int32_t WalkSpansClearDepth(NGL_DRAW_CONTEXT *context);
// Textured planes: walker 1 without edge kernel, with the plane's fog
// (fogScale, fogColor) between the shade and the write kernel.
int32_t WalkPlaneSpans(NGL_DRAW_CONTEXT *context);
// Draws currentPrimitive (a mesh) with the walker at kernelChoice.
int32_t MeshWalkerSse(NGL_DRAW_CONTEXT *context);

using NGLSpanWalker = int32_t (*)(NGL_DRAW_CONTEXT *context);
// By walker number; entry 0 draws nothing.
extern const NGLSpanWalker nglSpanWalkerTable[5];

// The per-pixel colour factor of a row n pixels wide: floor(32768 / n)
// from a table below 256 (0 for n = 0), the nearest integer above.
int32_t nglSpanColorFactor(int32_t n);

// The span fields of one row for the SSE kernels: ends, fractions,
// pair-aligned ends (spanEnd with its + 2), row-end normals, and the biased
// colours with their steps, the start corrected for the left fraction.
void nglSetSpanRowSse(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row);

// The plane's form of the colour set-up: no sub-pixel correction, the
// whole difference as the step of a one-column row.
void nglSetPlaneSpanRowSse(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row);

// The interpolation set-up for the SSE walkers: copies span's u/w, v/w and
// 1/w (at column 0 of the first row) and the interpolation's per-row steps
// into span.sse's first-row and step fields, with double copies from the
// given double values (the double family's set-up), or from the floats
// when doubles is null.  doubles: first-row u/w, v/w, 1/w, their steps per
// column, per row, then depthScale.
void nglStoreSpanInterpolationSse(NGL_DRAW_CONTEXT *context, const double *doubles);
