// An owning handle for test image buffers: released when it goes.
#pragma once

#include "kernels/ngl_image_buffer.h"

#include <memory>

struct NglBufferRelease
{
    void operator()(NGL_IMAGE_INFO *image) const { nglReleaseImageBuffer(image); }
};
using Buffer = std::unique_ptr<NGL_IMAGE_INFO, NglBufferRelease>;
