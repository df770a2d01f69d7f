/*
 * Intersects and unites rectangles in place, with inclusive edges.
 */
#include "codec/kgl_rect.h"

namespace KovaraGL {

bool KGLRect::Intersect(const KGLRect &other)
{
    // Equal edges overlap: columns 0 to 9 and 9 to 12 leave 9 to 9, one column wide.
    if (left <= other.right && top <= other.bottom && right >= other.left && bottom >= other.top) {
        if (other.left > left)
            left = other.left;
        if (other.top > top)
            top = other.top;
        if (other.right < right)
            right = other.right;
        if (other.bottom < bottom)
            bottom = other.bottom;
        return true;
    }
    left = 0;
    top = 0;
    right = -1;
    bottom = -1;
    return false;
}

void KGLRect::UnionRect(const KGLRect &other)
{
    if (other.right < other.left || other.bottom < other.top)
        return;
    // Without this case the empty {0, 0, -1, -1} would pull the union's left and top to 0.
    if (right < left || bottom < top) {
        *this = other;
        return;
    }
    if (other.left < left)
        left = other.left;
    if (other.top < top)
        top = other.top;
    if (other.right > right)
        right = other.right;
    if (other.bottom > bottom)
        bottom = other.bottom;
}

} // namespace KovaraGL
