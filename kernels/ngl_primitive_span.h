// The span routines of filled primitives (lines, rectangles, ellipses and
// polygons of the image drawing context): each fills one inclusive span of
// one target row in one fill mode for one target depth, and the tables the
// blend and invert modes read.
//
// A routine gets the address of the row's first pixel and the span's left
// and right x; it returns 0, or 1 when it cannot serve the depth it was
// chosen for, which ends the fill.
#pragma once

#include "kernels/ngl_image_draw_context.h"

#include <cstdint>

enum : uint32_t
{
    // Fill with drawColor.
    NGL_PRIMITIVE_PLAIN = 0,
    // Blend fillColor, the premultiplied colour, onto the target through
    // weightTable0 (24 and 32 bits).
    NGL_PRIMITIVE_BLEND = 1,
    // The same four pixels a step with packed integer code (32 bits only);
    // it also writes the fourth byte of targets without an alpha channel.
    NGL_PRIMITIVE_MMX_BLEND = 2,
    // Pass blue, green and red through weightTable0, 1 and 2 (24 and 32
    // bits).
    NGL_PRIMITIVE_INVERT = 3,
};

// The routine of a mode for a depth; processor is the flag word (0x08 makes
// 32-bit plain fills use streaming stores).  Depths a mode cannot serve get
// a routine that returns 1.  The routines read drawColor, fillColor, the
// weight tables and the alpha flag of targetView's format.
NGLSpanKernel nglPrimitiveSpanRoutine(uint32_t mode, uint32_t bitsPerPixel, uint32_t processor);

// After a fill: the store fence the streaming stores need and leaving the
// MMX state, as the flag word's forms require.
void nglFinishPrimitiveSpans(uint32_t processor);

// Blend tables: with a = 256 - transparency (0..256), premultiplied gets
// each byte of the colour times a, shifted right by 8, and weights entry i
// = (i * (256 - a')) >> 8 with a' the premultiplied alpha.
void nglMakePrimitiveBlend(uint32_t color, uint32_t transparency, uint32_t *premultiplied, uint8_t *weights);

// Inversion table of a colour byte c: strength s = c + (c >> 7), entry i =
// ((start << 8) - i * s) >> 8 with start = s / 2 + 127 (255 - i for c = 255,
// 127 throughout for c = 0).
void nglMakePrimitiveInvert(uint32_t channel, uint8_t *table);
