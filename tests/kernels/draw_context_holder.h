// An owning handle for test 3D drawing contexts (released when it goes),
// and the small helpers the 3D drawing tests share: record words and pixels.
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
