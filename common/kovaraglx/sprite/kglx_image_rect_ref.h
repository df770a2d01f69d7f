// An image with an optional source rectangle, as an image reference of a
// skin names it ("name" or "name:RECT(x,y,w,h)").  The image is borrowed;
// whoever keeps the record keeps the image alive by other means.
//
// pRect points at the record's own rect when a rectangle was named, and is
// null when the whole image is meant; rect then holds 0, 0 and the image's
// size.  A copy points its pRect at its own rect, never at the source's.
#pragma once

#include "common/kovaragl/kgl_image_rect.h"

namespace KovaraGL {

class KGLImageObject;

struct KGLImageRectRef
{
    KGLImageObject *pImage;
    KGLImageRect *pRect;
    KGLImageRect rect;

    KGLImageRectRef() : pImage(nullptr), pRect(nullptr) {}
    KGLImageRectRef(const KGLImageRectRef &source) : pImage(source.pImage), pRect(nullptr), rect(source.rect)
    {
        if (source.pRect != nullptr)
            pRect = &rect;
    }
    KGLImageRectRef &operator=(const KGLImageRectRef &source)
    {
        pImage = source.pImage;
        rect = source.rect;
        pRect = source.pRect != nullptr ? &rect : nullptr;
        return *this;
    }

    // No image, no rectangle, a zero rectangle.
    void Clear()
    {
        pImage = nullptr;
        pRect = nullptr;
        rect = KGLImageRect();
    }
};

} // namespace KovaraGL
