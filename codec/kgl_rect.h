// KovaraGL::KGLRect: an integer pixel rectangle whose right and bottom edges
// are inclusive, so its width is right - left + 1 and its height
// bottom - top + 1.  The empty rectangle is {0, 0, -1, -1}; the full area
// of a w x h image is {0, 0, w - 1, h - 1}.
//
// A plain record: no virtual operations, no class record, copied as its
// four fields; its arithmetic is plain 32-bit integer arithmetic.
#pragma once

#include "base/nsl_export.h"
#include "codec/kgl_point.h"

#include <cstdint>

namespace KovaraGL {

struct NSL_EXPORT KGLRect
{
    int32_t left;
    int32_t top;
    // The last column and row, inclusive.
    int32_t right;
    int32_t bottom;

    KGLRect() = default;
    KGLRect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}

    // Moves the rectangle by p: left and right by p.x, top and bottom by p.y.
    KGLRect &Offset(const KGLPoint &p)
    {
        left += p.x;
        right += p.x;
        top += p.y;
        bottom += p.y;
        return *this;
    }

    // Replaces the rectangle by its intersection with other and returns
    // true when the two overlap (sharing an edge column or row counts);
    // otherwise the rectangle becomes {0, 0, -1, -1} and the result is
    // false.  Only the four edge comparisons decide: an empty rectangle is
    // not singled out first.
    bool Intersect(const KGLRect &other);
    // The same operation under its other name.
    bool IntersectRect(const KGLRect &other) { return Intersect(other); }
    // Grows the rectangle to contain other.  An empty rectangle (right
    // below left or bottom below top) adds nothing, and an empty rectangle
    // grown by a non-empty one becomes that one.
    void UnionRect(const KGLRect &other);

    // Right and bottom from the size: left + width − 1, top + height − 1.
    KGLRect &SetSize(int32_t width, int32_t height)
    {
        right = left + width - 1;
        bottom = top + height - 1;
        return *this;
    }
    // Right and bottom from the point.
    KGLRect &SetBottomRight(const KGLPoint &p)
    {
        right = p.x;
        bottom = p.y;
        return *this;
    }
    // All four fields 0.
    void Clear() { left = top = right = bottom = 0; }
    bool operator!=(const KGLRect &other) const
    {
        return left != other.left || top != other.top || right != other.right || bottom != other.bottom;
    }
};

} // namespace KovaraGL
