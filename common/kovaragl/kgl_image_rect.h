// The small geometric records of the image code: a point and a size (both in
// codec/kgl_point.h) and a rectangle given by position and size, all of
// signed 32-bit words (the script language's Point, Size and Rect
// structures carry the same fields).
#pragma once

#include "base/nsl_export.h"
#include "codec/kgl_point.h"

#include <cstdint>

namespace KovaraGL {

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
    KGLPoint GetPosition() const { return KGLPoint(x, y); }
    KGLSize GetSize() const { return KGLSize(w, h); }
    // The same size placed at {0, 0}.
    KGLImageRect AtOrigin() const { return KGLImageRect(0, 0, w, h); }
    // True when w <= 0 or h <= 0 (signed).
    bool IsEmpty() const { return w <= 0 || h <= 0; }
};

static_assert(sizeof(KGLImageRect) == 16, "script structures share these layouts");

} // namespace KovaraGL
