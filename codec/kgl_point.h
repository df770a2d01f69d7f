// KovaraGL::KGLPoint and KGLSize: a position and a size of signed 32-bit
// words (the script language's Point and Size structures carry the same
// fields).  Plain records, copied as their two words; the arithmetic on them
// is plain 32-bit integer arithmetic without overflow checks.
#pragma once

#include <cstdint>

namespace KovaraGL {

struct KGLPoint
{
    int32_t x;
    int32_t y;

    KGLPoint() : x(0), y(0) {}
    KGLPoint(int32_t xPos, int32_t yPos) : x(xPos), y(yPos) {}

    // x += p.x, y += p.y.
    KGLPoint &Offset(const KGLPoint &p)
    {
        x += p.x;
        y += p.y;
        return *this;
    }
    KGLPoint &Assign(const KGLPoint &p)
    {
        x = p.x;
        y = p.y;
        return *this;
    }
};

struct KGLSize
{
    int32_t w;
    int32_t h;

    KGLSize() : w(0), h(0) {}
    KGLSize(int32_t width, int32_t height) : w(width), h(height) {}
};

static_assert(sizeof(KGLPoint) == 8 && sizeof(KGLSize) == 8, "script structures share these layouts");

} // namespace KovaraGL
