// An owning handle for test 3D drawing contexts: released when it goes.
#pragma once

#include "kernels/ngl_draw_context.h"

#include <memory>

struct DrawContextRelease
{
    void operator()(NGL_DRAW_CONTEXT *context) const { context->Release(context); }
};
using DrawContext = std::unique_ptr<NGL_DRAW_CONTEXT, DrawContextRelease>;
