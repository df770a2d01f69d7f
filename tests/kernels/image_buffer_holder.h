// An owning handle for test image buffers: released when it goes.
#pragma once

#include "kernels/ngl_image_buffer.h"

#include <memory>

struct NglBufferRelease
{
    void operator()(NGL_IMAGE_INFO *image) const { nglReleaseImageBuffer(image); }
};
using Buffer = std::unique_ptr<NGL_IMAGE_INFO, NglBufferRelease>;

// A view header of any size (32-bit RGB); attaching a context never reads
// its pixels.
inline NGL_IMAGE_INFO ViewOfSize(int32_t width, int32_t height)
{
    NGL_IMAGE_INFO view = {};
    view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    view.format = NGL_FORMAT_RGB;
    view.width = width;
    view.height = height;
    view.bitsPerPixel = 32;
    view.bytesPerLine = width * 4;
    return view;
}
