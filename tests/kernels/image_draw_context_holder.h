// An owning handle for image drawing contexts in tests, and the small
// builders the draw tests share: a buffer of a size, depth and format, and a
// draw request of a source at a position.
#pragma once

#include "kernels/ngl_image_draw_prepare.h"
#include "tests/kernels/image_buffer_holder.h"

#include <memory>

struct NglContextRelease
{
    void operator()(NGL_IMAGE_DRAW_CONTEXT *context) const { context->Release(context); }
};
using Context = std::unique_ptr<NGL_IMAGE_DRAW_CONTEXT, NglContextRelease>;

inline Buffer Make(int32_t width, int32_t height, uint32_t bits = 32, uint32_t format = NGL_FORMAT_RGB)
{
    return Buffer(nglCreateImageBuffer(format, width, height, bits, 0));
}

inline NGL_DRAW_PARAM Request(const NGL_IMAGE_INFO *source, int32_t x = 0, int32_t y = 0)
{
    NGL_DRAW_PARAM r{};
    r.source = source;
    r.x = x;
    r.y = y;
    return r;
}
