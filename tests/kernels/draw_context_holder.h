// An owning handle for test 3D drawing contexts (released when it goes),
// and the small helpers the 3D drawing tests share: record words, pixels and
// light entries.
#pragma once

#include "kernels/ngl_draw_context.h"

#include <cstring>
#include <memory>

struct DrawContextRelease
{
    void operator()(NGL_DRAW_CONTEXT *context) const { context->Release(context); }
};
using DrawContext = std::unique_ptr<NGL_DRAW_CONTEXT, DrawContextRelease>;

// A pointer or a float as the 32-bit word a primitive record holds.
inline uint32_t Word(const void *pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

inline uint32_t Word(float value)
{
    uint32_t word;
    std::memcpy(&word, &value, 4);
    return word;
}

// Pixel (x, y) of a 32-bit image.
inline uint32_t &Pixel(NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    return reinterpret_cast<uint32_t *>(image->rowTable[y])[x];
}

// The number of pixels of a 32-bit image that are not value.
inline int PixelsOtherThan(NGL_IMAGE_INFO *image, uint32_t value)
{
    int count = 0;
    for (int32_t y = 0; y < image->height; ++y)
        for (int32_t x = 0; x < image->width; ++x)
            count += Pixel(image, x, y) != value;
    return count;
}

// A light entry of type at (x, y, z) (direction or position) with a colour
// and its value word (intensity, fog distance or reach).
inline NGL_LIGHT_ENTRY LightEntry(uint32_t type, float x, float y, float z, uint8_t blue, uint8_t green,
                                  uint8_t red, float value)
{
    NGL_LIGHT_ENTRY entry = {};
    entry.type = type;
    entry.color[0] = blue;
    entry.color[1] = green;
    entry.color[2] = red;
    entry.value = value;
    entry.vector[0] = x;
    entry.vector[1] = y;
    entry.vector[2] = z;
    return entry;
}

// A directional light of intensity 1 travelling along (x, y, z).
inline NGL_LIGHT_ENTRY Directional(float x, float y, float z, uint8_t blue, uint8_t green, uint8_t red)
{
    return LightEntry(NGL_LIGHT_DIRECTIONAL, x, y, z, blue, green, red, 1.0f);
}
