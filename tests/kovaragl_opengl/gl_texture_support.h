// Image buffers and live contexts for the texture and frame-buffer tests.
#pragma once

#include "tests/kovaragl_opengl/gl_test_context.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <memory>

namespace GLTest {

struct BufferDeleter
{
    void operator()(KovaraGL::KGLImageBuffer *p) const { KovaraGL::kglReleaseImageBuffer(p); }
};
using BufferPtr = std::unique_ptr<KovaraGL::KGLImageBuffer, BufferDeleter>;

// An image buffer of the format, its flags word ORed with the flags and its
// layer size the image's own.
inline BufferPtr MakeBuffer(uint32_t format, uint32_t depth, int32_t width, int32_t height, uint64_t flags = 0)
{
    KovaraGL::KGLImageInfo info;
    info.format = format;
    info.depth = depth;
    info.width = width;
    info.height = height;
    KovaraGL::KGLImageBuffer *p = KovaraGL::kglCreateImageBuffer(&info, (uint32_t)flags, (uint32_t)(flags >> 32));
    if (p != nullptr)
    {
        p->flagsBuffer |= flags;
        p->sizeFrame[0] = (uint32_t)width;
        p->sizeFrame[1] = (uint32_t)height;
    }
    return BufferPtr(p);
}

} // namespace GLTest

// Starts a live context or skips: Wine here may have no OpenGL driver (the
// executable's run then fails, see main.cpp).
#define GLTEST_START_OR_SKIP(context)                                                                                  \
    if (GLTest::ContextsWithheld() || (context).Start(nullptr) != 0)                                                   \
    GTEST_SKIP() << "no OpenGL context: "                                                                              \
                 << (GLTest::ContextsWithheld()          ? "withheld for this run"                                     \
                     : (context).GetFailure() != nullptr ? (context).GetFailure()                                      \
                                                         : "?")
