// The blend-mode combiners of image draws: the kernels that merge the line
// buffer's premultiplied pixels into the target row when a draw carries a
// nonzero combine code, and the table the image draw preparation picks them
// from.
//
// The table has 16 rows, indexed by the low seven bits of the combine code,
// and three columns: 32-bit targets with MMX enabled, 32-bit targets without
// MMX, and 8-bit targets (which combine the blue byte of each line-buffer
// pixel with the grey level).  Per channel c of blue, green and red (d the
// target, s the line-buffer pixel, A its alpha, D the target's alpha, t the
// context's transparency):
//
//   0 addition       min(255, d + s), alpha kept            (8-bit as well)
//   1 subtraction    max(0, d - s), alpha kept              (8-bit as well)
//   2 multiplication ((s + 1) * d) >> 8, alpha kept         (8-bit as well)
//   3 colour dodge   min(255, (d * dodge[s]) >> 6), alpha kept (8-bit too)
//   4 lighten        max(d, s) on all four bytes            (8-bit as well)
//   5 darken         min(d, s) on all four bytes            (8-bit as well)
//   6 screen         255 - (((256 - s) * (255 - d)) >> 8), alpha kept
//   8 cross-fade     min(255, ((d * t) >> 8) + s) on all four bytes
//   9 alpha-weighted addition  min(255, ((d * (A + 1)) >> 8) + s); alpha
//                    (D * (A + 1)) >> 8
//  10 destination-masked over  s' = (s * (D + 1)) >> 8 on all four bytes,
//                    then min(255, s' + ((d * (256 - s'.alpha)) >> 8)),
//                    alpha kept
// Rows 7 and 11 to 15 are empty, and so is every 8-bit entry from 6 on.
//
// With a z row a pixel is drawn only where the context's drawParam32 is not
// greater than the stored depth (unsigned).  The MMX forms of addition and
// subtraction test groups of four pixels, and the MMX multiplication pairs,
// as signed numbers: a pixel passes there when (int32)(stored + 1) >
// (int32)drawParam32; their trailing pixels take the unsigned test.  Codes 8,
// 9 and 10 write drawParam32 into the z entry of every pixel drawn; the
// other codes never write the z row.  The MMX forms leave the MMX state
// clear.
#pragma once

#include "kernels/ngl_image_draw_context.h"

#include <cstdint>

enum : uint32_t
{
    NGL_BLEND_COLUMN_MMX32 = 0,     // 32-bit target, MMX enabled
    NGL_BLEND_COLUMN_INTEGER32 = 1, // 32-bit target without MMX
    NGL_BLEND_COLUMN_GREY8 = 2,     // 8-bit target
    NGL_BLEND_COLUMNS = 3,
    NGL_BLEND_CODES = 16,
};

// The combiner of a combine code (bits 24-31 of the draw flags; its low
// seven bits are the table index) in a column; null for an empty entry, an
// index of 16 or more, or a column outside the table.
NSL_API NGLCombineKernel nglGetBlendCombiner(uint32_t code, uint32_t column);
// The colour-dodge factors: entry s is floor(16384 / (255 - s)) for s below
// 255, and 16384 for 255.
NSL_API const uint32_t *nglGetColorDodgeTable();
