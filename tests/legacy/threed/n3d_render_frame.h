// A frame for the polygon renderer's tests: a 32-bit target filled with the
// background colour and a z-buffer cleared to the far depth, and the
// target's pixels read back top line first.
#pragma once

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"

#include "kernels/n3d_surface_attribute.h"

#include <vector>

constexpr uint32_t kRenderBackground = 0x00102030;
constexpr float kRenderZClear = 1.7014118e38f; // the bits 0x7F000000

struct RenderFrame
{
    Buffer target, zBuffer;

    RenderFrame(int32_t width, int32_t height)
        : target(nglCreateImageBuffer(1, width, height, 32, 0)), zBuffer(nglCreateImageBuffer(1, width, height, 32, 0))
    {
        Clear();
    }

    void Clear()
    {
        for (int32_t y = 0; y < target->height; ++y)
            for (int32_t x = 0; x < target->width; ++x)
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

// A mesh record as the drawing context prepares it: flags, surface, vertex
// count, size, positions, normals, the per-vertex words, then the index
// block.
struct MeshRecord
{
    std::vector<float> positions;
    std::vector<uint32_t> words;

    MeshRecord(const N3D_SURFACE_ATTRIBUTE *pSurface, const std::vector<float> &xyz,
               const std::vector<uint32_t> &triangles)
    {
        const uint32_t n = uint32_t(xyz.size() / 3);
        for (uint32_t i = 0; i < n; ++i)
            positions.insert(positions.end(), {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 0.0f});
        const uint32_t m = uint32_t(triangles.size() / 3);
        words = {0x11, Word(pSurface), n, 0, Word(positions.data()), 0};
        words.resize(6 + 2 * size_t(n), 0);
        words.push_back(16 * m + 8);
        words.push_back(m);
        for (uint32_t t = 0; t < m; ++t)
            words.insert(words.end(), {3, triangles[3 * t], triangles[3 * t + 1], triangles[3 * t + 2]});
        words[3] = uint32_t(words.size() * 4 - 16);
    }
};

inline N3D_SURFACE_ATTRIBUTE FlatSurface(uint32_t color)
{
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.colorPair[1] = color;
    return surface;
}
