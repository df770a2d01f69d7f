// The polygon span engine: scan conversion of a convex polygon into a span
// table, one row of left and right ends in 16.16 fixed point for every pixel
// row the polygon covers inside a clip rectangle, with two colours and a
// normal interpolated along the edges to those ends.
//
// Row r samples the polygon one 16.16 unit above its top line.  Two forms
// share the interface and the output: the SSE form (processor flag 0x08)
// and the x87 form.  They differ in these points only: the x87 form leaves
// the normal fields untouched and the fourth byte of each colour
// meaningless, interpolates colours at clip intersections in 1/256 steps
// instead of 1/128, produces nothing for a polygon that lies inside one
// pixel row, and on a tie of the two ends takes the backward edge's end as
// the left one (the SSE form the forward edge's).
#pragma once

#include "base/nsl_export.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

struct NGL_SPAN_ROW
{
    int32_t leftX;
    uint32_t leftFraction; // 0..0xFFFF
    int32_t rightX;
    uint32_t rightFraction;
    // Colours 1 and 2 at each end, bytes blue, green, red, alpha.
    uint32_t leftColors[2];
    uint32_t rightColors[2];
    // Normals at each end, 16384 = 1.0 (written by the SSE form only).
    int16_t leftNormal[4];
    int16_t rightNormal[4];
};
static_assert(sizeof(NGL_SPAN_ROW) == 48, "a span row is 48 bytes");

// One row for every row from firstRow to lastRow inclusive.  The caller
// provides 8 bytes plus 48 for every row of the clip rectangle.
struct NGL_SPAN_TABLE
{
    int32_t firstRow;
    int32_t lastRow;
    NGL_SPAN_ROW rows[];
};
static_assert(sizeof(NGL_SPAN_TABLE) == 8, "span rows follow the two row words");

// firstRow of a table that holds no rows.
constexpr int32_t NGL_SPAN_TABLE_EMPTY = INT32_MIN;

// Bytes a span table needs for a clip rectangle of that many rows.
constexpr uint32_t nglSpanTableSize(uint32_t rows)
{
    return 8 + 48 * rows;
}

// positions: count float (x, y) pairs around a convex polygon, either way
// round; colors: null or two colour words per vertex; normals: null or four
// floats (x, y, z, w) per vertex.  Returns spanTable when at least one row
// was produced, else null (also for count < 3, a null table or clip
// rectangle, and positions that are not finite numbers).  Clip rectangles
// are cut to the rows and columns that 16.16 positions can hold.  Keeps no
// state; safe on several threads with distinct tables.
NSL_API NGL_SPAN_TABLE *nglBuildSpanTable(NGL_SPAN_TABLE *spanTable, const NGL_RECT *clip, uint32_t count,
                                          const float *positions, const uint32_t *colors, const float *normals);

// As nglBuildSpanTable, except that the polygon is not cut at the clip's
// rows: its edges are walked from its own vertices and only the rows inside
// the clip are stored, so a band of a target gets exactly the rows the whole
// target gets there.  No extra top row is made (the clip makes no top edge).
NSL_API NGL_SPAN_TABLE *nglBuildBandSpanTable(NGL_SPAN_TABLE *spanTable, const NGL_RECT *clip, uint32_t count,
                                              const float *positions, const uint32_t *colors, const float *normals);
