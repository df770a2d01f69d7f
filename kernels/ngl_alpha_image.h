// Alpha images of the previous generation's graphics library: joining a
// colour image and an 8-bit mask into a 32-bit image with alpha (the
// premultiplied form the image draws blend), premultiplying an alpha image
// in place, and taking an alpha image apart again.
//
// Images are NGL_IMAGE_INFO headers or views; rows are stepped by each
// image's bytesPerLine.  Colour images are 24- or 32-bit, of which only
// blue, green and red are read or written (a 32-bit colour image with the
// alpha flag also lends its alpha byte).  Results: 0 done, 1 an image of a
// depth, format or size the call cannot take.
//
// With SSE enabled and a 32-bit colour image the premultiplying modes work
// four pixels a step and round differently from the integer form, which
// finishes the last width % 4 pixels of each row:
//
//   mode          integer form                    SSE form
//   premultiply   a = m, c' = (c*a*257 + 32768) >> 16     c' = (c*(a+1)) >> 8
//   scaled mask   a = ((m*scale + 8) >> 4) + offset,      a = ((m*scale) >> 4) + offset,
//                 c' = (c*a + 128) >> 8                    c' = (c*a + 255) >> 8
//   alpha source  a as scaled, c' = (c*a + 128) >> 8,      all four bytes (c*a + 255) >> 8
//                 alpha a (24-bit colour) or
//                 ((q + (q >> 8)) + 128) >> 8 with q = colour alpha * a
//
// a is limited to 0..255; a = 0 makes the pixel 0, a = 255 gives the colour
// with alpha 255 (alpha source from a 32-bit colour: the colour pixel
// unchanged).  Copy mode stores (c..., m).
#pragma once

#include "kernels/ngl_image_buffer.h"

#include <cstdint>

enum : uint32_t
{
    NGL_ALPHA_PREMULTIPLY = 0x01, // nglMakeAlphaImage: premultiply the colour by the mask
    NGL_ALPHA_OFFSET = 0x02,      // the offset argument is given (else 0)
    NGL_ALPHA_SCALE = 0x04,       // the scale argument is given, in sixteenths (else 16)
    NGL_ALPHA_UNPREMULTIPLY = 0x01, // nglSplitAlphaImage: undo the premultiplication
    NGL_ALPHA_IMAGE_FORMAT = 0x4000001, // RGB with the alpha flag
};

// With colour and mask: fills target (32-bit) over the smallest width and
// height of the three and sets its format to NGL_ALPHA_IMAGE_FORMAT.  The
// mode is alpha source when the colour has the alpha flag, else scaled mask
// with NGL_ALPHA_OFFSET or NGL_ALPHA_SCALE, else premultiply with
// NGL_ALPHA_PREMULTIPLY, else copy.
// With colour or mask null: premultiplies the whole target, which must be
// 32-bit with format exactly NGL_ALPHA_IMAGE_FORMAT, by its own alpha
// (alpha kept).
NSL_API int32_t nglMakeAlphaImage(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *colour, const NGL_IMAGE_INFO *mask,
                                  uint32_t flags, int32_t offset, int32_t scale);
// Writes the 32-bit source's alpha into mask (8-bit) and its blue, green and
// red into colour (24- or 32-bit; the fourth byte is never written), each
// when given and of the source's size.  With NGL_ALPHA_UNPREMULTIPLY the
// colour of a pixel with 0 < alpha < 255 becomes min(255, (c * floor(2^24 /
// alpha)) >> 16); at alpha 255 a separate colour image receives the source
// colour and at alpha 0 zero, while a colour image sharing the source's
// pixels keeps those pixels.  A source of width or height 0 gives 0.
NSL_API int32_t nglSplitAlphaImage(NGL_IMAGE_INFO *colour, NGL_IMAGE_INFO *mask, const NGL_IMAGE_INFO *source,
                                   uint32_t flags);
