// The row walkers of the 3D drawing context without SSE: for every row of
// a span table they set up the span fields (ends, pair-aligned ends,
// colours and their steps), run the shade, write and edge kernels, and step
// the rows and the screen-linear depth and texture quantities.
#pragma once

#include "kernels/ngl_draw_span_kernels.h"
#include "kernels/ngl_span_table.h"

#include <cstdint>

enum : uint32_t
{
    // Shade, write and, when set, edge kernel.
    NGL_ROW_WALK_DEFAULT = 1,
    // No z-buffer: shade and write only.
    NGL_ROW_WALK_NO_Z = 2,
    // Depth tested but not written: the kernels see a copy of the z row.
    NGL_ROW_WALK_KEEP_Z = 3,
};

struct NGL_ROW_WALK
{
    uint32_t walker; // NGL_ROW_WALK_*
    uint8_t *targetPixels;
    int32_t targetPitch;
    // The z view; a pitch of 0 makes every row use the same scratch line.
    uint8_t *zPixels;
    int32_t zPitch;
    // A line of floats as wide as the target for NGL_ROW_WALK_KEEP_Z.
    float *scratch;
    float oneOverWStepY;
    float uOverWStepY;
    float vOverWStepY;
    NGLDrawSpanKernel shade;
    NGLDrawSpanKernel write;
    NGLDrawSpanKernel edge; // or null
};

// Walks the rows of table; span holds the kernels' other fields, with
// oneOverW, uOverW and vOverW at column 0 of the table's first row.
void nglWalkSpanRows(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_TABLE *table, const NGL_ROW_WALK *walk);

// The span fields of one row: ends, fractions, pair-aligned ends, colours
// (channel << 7) and their steps.
void nglSetSpanRow(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row);
