// The small geometric records of the image code: a point, a size and a
// rectangle given by position and size, all of signed 32-bit words (the
// script language's Point, Size and Rect structures carry the same fields).
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

struct KGLPoint
{
    int32_t x;
    int32_t y;

    KGLPoint() : x(0), y(0) {}
    KGLPoint(int32_t xPos, int32_t yPos) : x(xPos), y(yPos) {}
};

struct KGLSize
{
    int32_t w;
    int32_t h;

    KGLSize() : w(0), h(0) {}
    KGLSize(int32_t width, int32_t height) : w(width), h(height) {}
};

struct KGLImageRect
{
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;

    KGLImageRect() : x(0), y(0), w(0), h(0) {}
    KGLImageRect(int32_t xPos, int32_t yPos, int32_t width, int32_t height)
        : x(xPos), y(yPos), w(width), h(height)
    {
    }
    bool IsEmpty() const { return w <= 0 || h <= 0; }
};

static_assert(sizeof(KGLPoint) == 8 && sizeof(KGLSize) == 8 && sizeof(KGLImageRect) == 16, "script structures share these layouts");

} // namespace KovaraGL
