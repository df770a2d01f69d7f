// Rows of the 32-bit image blends four pixels at a time with SSE2.  Each
// gives the words of the scalar rule it stands for (kgl_image_operation.h)
// for whole groups of four and answers how many pixels it did; the caller
// runs the scalar rule over the rest.  The rows must not overlap unless
// they are the same row.
#pragma once

#include <cstdint>

namespace KovaraGL {

// Per channel min(255, d + s).
uint32_t kglAddSaturatedRowSse2(uint32_t *d, const uint32_t *s, uint32_t count);
// Per channel ((d + 1) * s) >> 8.
uint32_t kglMultiplyRowSse2(uint32_t *d, const uint32_t *s, uint32_t count);
// d = the words of a row filled with color and then multiplied by s as
// kglMultiplyRowSse2 does: per channel ((color + 1) * s) >> 8.
uint32_t kglMultiplyColorRowSse2(uint32_t *d, uint32_t color, const uint32_t *s, uint32_t count);
// d = kglBlendPremultipliedColor(d, s) for every pixel.
uint32_t kglBlendRowSse2(uint32_t *d, const uint32_t *s, uint32_t count);
// d = kglBlendPremultipliedColor(s, d) for every pixel.
uint32_t kglBlendBackRowSse2(uint32_t *d, const uint32_t *s, uint32_t count);
// d = per channel min(255, c + s[-1] + s[+1] + above + below): the growth
// step of a border, with s[-1] and s[count] readable; c may be d or s.
uint32_t kglAddNeighboursRowSse2(uint32_t *d, const uint32_t *c, const uint32_t *s, const uint32_t *pAbove,
                                 const uint32_t *pBelow, uint32_t count);
// d[0 .. count) = value, with 128-bit stores that stay in the cache.
void kglFillWordsSse2(uint32_t *d, uint32_t value, uint32_t count);
// d[0 .. count) = s[0 .. count), then d[count .. words) = 0, with stores that
// pass the cache; the caller ends the whole image with kglStreamRowsDone.
void kglStreamRowSse2(uint32_t *d, const uint32_t *s, uint32_t count, uint32_t words);
// Orders the passing stores before what follows.
void kglStreamRowsDone();

} // namespace KovaraGL
