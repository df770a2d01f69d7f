// A frame for the polygon renderer's tests: a 32-bit target filled with the
// background colour and a z-buffer cleared to the far depth, and the
// target's pixels read back top line first.
#pragma once

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"

#include <vector>

constexpr uint32_t kRenderBackground = 0x00102030;
constexpr float kRenderZClear = 1.7014118e38f; // the bits 0x7F000000

struct RenderFrame
{
    Buffer target, zBuffer;

    RenderFrame(int32_t width, int32_t height)
        : target(nglCreateImageBuffer(1, width, height, 32, 0)), zBuffer(nglCreateImageBuffer(1, width, height, 32, 0))
    {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
            {
                Pixel(target.get(), x, y) = kRenderBackground;
                reinterpret_cast<float *>(zBuffer->rowTable[y])[x] = kRenderZClear;
            }
    }

    std::vector<uint32_t> Pixels() const
    {
        std::vector<uint32_t> out;
        for (int32_t y = 0; y < target->height; ++y)
            for (int32_t x = 0; x < target->width; ++x)
                out.push_back(Pixel(target.get(), x, y));
        return out;
    }
};
