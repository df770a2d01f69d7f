// Primitive preparation of the image drawing context: lines, rectangles,
// ellipses and polygons become the context's span table, one inclusive span
// per target row, offset by the origin and clipped; the finishing step then
// picks the fill mode and stores the DrawPrimitive and DrawPrimitiveFrame
// routines.
//
// Every preparation stores drawColor, transparency (0 opaque to 255) and
// drawFlags and returns 0, also when nothing is left to draw (the execute
// slots then draw nothing).  Flags: NGL_PRIMITIVE_FLAG_BLEND blends the
// colour onto 24- and 32-bit targets (dropped for others),
// NGL_PRIMITIVE_FLAG_INVERT inverts the target under the shape, neither
// fills with the colour.
#pragma once

#include "kernels/ngl_image_draw_context.h"

enum : uint32_t
{
    NGL_PRIMITIVE_FLAG_BLEND = 0x01,
    NGL_PRIMITIVE_FLAG_INVERT = 0x100,
};

// Rows are the line's major axis: one span per row from y1 to y2.
NSL_API int32_t nglPrepareLine(NGL_IMAGE_DRAW_CONTEXT *context, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                               uint32_t color, uint32_t transparency, uint32_t flags);
// An inclusive rectangle; null draws nothing.
NSL_API int32_t nglPrepareFillRect(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_RECT *rectangle, uint32_t color,
                                   uint32_t transparency, uint32_t flags);
// Centre and radii; either null, or a vertical radius of 0, draws nothing.
NSL_API int32_t nglPrepareEllipse(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_POINT *centre, const NGL_POINT *radii,
                                  uint32_t color, uint32_t transparency, uint32_t flags);
// A convex polygon of integer points, through the span engine; its ends
// rounded to whole pixels (halves up).
NSL_API int32_t nglPreparePolygon(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_POINT *points, int32_t count,
                                  uint32_t color, uint32_t transparency, uint32_t flags);
