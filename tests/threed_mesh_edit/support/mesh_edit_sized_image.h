// An image that only tells its size, for the texture the UV packing fits
// into.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_multi_image.h"

namespace mesh_edit_probe {

class SizedImage : public KovaraGL::KGLMultiImage
{
public:
    SizedImage(int32_t w, int32_t h) : width(w), height(h) {}
    int GetImageInfo(KovaraGL::KGLImageInfo *pInfo) override
    {
        *pInfo = KovaraGL::KGLImageInfo();
        pInfo->width = width;
        pInfo->height = height;
        return 0;
    }
    int32_t width, height;
};

} // namespace mesh_edit_probe
