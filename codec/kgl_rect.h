// KovaraGL::KGLRect: an integer pixel rectangle whose right and bottom edges
// are inclusive, so its width is right - left + 1 and its height
// bottom - top + 1.  The empty rectangle is {0, 0, -1, -1}; the full area
// of a w x h image is {0, 0, w - 1, h - 1}.
//
// A plain record: no virtual operations, no class record, copied as its
// four fields.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

struct NSL_EXPORT KGLRect
{
    int32_t left;
    int32_t top;
    // The last column and row, inclusive.
    int32_t right;
    int32_t bottom;

    // Replaces the rectangle by its intersection with other and returns
    // true when the two overlap (sharing an edge column or row counts);
    // otherwise the rectangle becomes {0, 0, -1, -1} and the result is
    // false.  Only the four edge comparisons decide: an empty rectangle is
    // not singled out first.
    bool IntersectRect(const KGLRect &other);
};

} // namespace KovaraGL
