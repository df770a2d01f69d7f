// Image draw preparation of the image drawing context: the request record
// and the PrepareDrawImage slot, which decides between a 1:1 and a
// transformed draw, clips source and target, fills the context's views and
// tables and stores the routine that DrawImage then runs.
//
// Results: 0 prepared (possibly to draw nothing), 1 the request cannot be
// done (no source, unsupported depth or mode), 3 a polygon draw with fewer
// than three points or no point array.
//
// 1:1 draws use direct routines where they can (byte and colour-key copies,
// palette expansion and blending, row copies, coverage copies and blends)
// and otherwise the row drivers; transformed draws turn their outline into
// the context's span table and run the span driver.  Both take the fetch,
// filter and combine kernels chosen here; draws onto depths other than 8,
// 24 and 32 bits are plain format conversions.
#pragma once

#include "kernels/ngl_image_draw_context.h"

enum : uint32_t
{
    NGL_DRAW_ALPHA = 0x01,       // blend by the source's alpha channel
    NGL_DRAW_COVERAGE = 0x02,    // an 8-bit source is a coverage mask
    NGL_DRAW_Z = 0x04,           // z-buffered
    NGL_DRAW_TRANSFORMED = 0x08, // set by the preparation
    NGL_DRAW_FIXED_POINT = 0x40, // x and y are 16.16
    NGL_DRAW_POLYGON = 0x80,     // draw through the request's points
    NGL_DRAW_FILTER_MASK = 0x00FF0000,
    NGL_DRAW_COMBINE_MASK = 0xFF000000,
};

// The request, 32-bit fields in order.
struct NGL_DRAW_PARAM
{
    uint32_t flags;
    int32_t x; // target position of the source's top-left corner (16.16 with 0x40)
    int32_t y;
    const NGL_IMAGE_INFO *source;
    const NGL_RECT *sourceRect; // inclusive, or null for the whole source
    uint32_t color1;            // coverage colours for values 0 and 255
    uint32_t color2;
    uint32_t transparency; // 0 opaque to 255; 256 or more draws nothing
    uint32_t param32;      // handed to the kernels unchanged
    const float *matrix;   // m0..m3 or null
    uint32_t color;
    int32_t pointCount;
    const float *points; // x, y pairs in target pixels
};

static_assert(sizeof(void *) != 4 || sizeof(NGL_DRAW_PARAM) == 52, "thirteen 32-bit fields");

NSL_API int32_t nglPrepareDrawImage(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM *request);
