// A test fixture of the 3D drawing context tests: a new context attached
// to a 48 x 40 32-bit target and a z-buffer of the same size.
#pragma once

#include "kernels/ngl_draw_context.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"

#include <bit>
#include <gtest/gtest.h>

constexpr int32_t kDrawTargetWidth = 48;
constexpr int32_t kDrawTargetHeight = 40;
constexpr uint32_t kDrawTargetBackground = 0x00102030;

inline uint32_t &Pixel(NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    return reinterpret_cast<uint32_t *>(image->rowTable[y])[x];
}

class DrawTargetTest : public testing::Test
{
protected:
    void SetUp() override
    {
        context.reset(nglCreateDrawContext());
        ASSERT_NE(context, nullptr);
        c = context.get();
        target.reset(nglCreateImageBuffer(1, kDrawTargetWidth, kDrawTargetHeight, 32, 0));
        zBuffer.reset(nglCreateImageBuffer(1, kDrawTargetWidth, kDrawTargetHeight, 32, 0));
        ASSERT_NE(target, nullptr);
        ASSERT_NE(zBuffer, nullptr);
        Clear();
        ASSERT_EQ(c->AttachTarget(c, target.get(), nullptr, zBuffer.get(), nullptr), 0);
    }

    // The background colour everywhere, every depth at depth.
    void Clear(float depth = std::bit_cast<float>(NGL_Z_CLEAR_BITS))
    {
        for (int32_t y = 0; y < kDrawTargetHeight; ++y)
            for (int32_t x = 0; x < kDrawTargetWidth; ++x)
            {
                Pixel(target.get(), x, y) = kDrawTargetBackground;
                reinterpret_cast<float *>(zBuffer->rowTable[y])[x] = depth;
            }
    }

    DrawContext context;
    NGL_DRAW_CONTEXT *c = nullptr;
    Buffer target, zBuffer;
};
