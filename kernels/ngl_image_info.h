// Image record of the previous generation's graphics library.
//
// A full header (76 bytes, headerSize 76) is made only by the image buffer
// functions; a view (48 bytes, headerSize 48, the first twelve words) is
// filled by callers on their own storage to describe a rectangle of another
// buffer.  Kernels that take an image read only the view's fields, so a
// full header may be passed wherever a view is expected.
#pragma once

#include <cstdint>

enum : uint32_t
{
    NGL_IMAGE_INFO_VIEW_SIZE = 48,
    NGL_IMAGE_INFO_FULL_SIZE = 76,

    NGL_FORMAT_RGB = 1,
    NGL_FORMAT_PALETTE = 0x1000000,
    NGL_FORMAT_COLOR_KEY = 0x2000000,
    NGL_FORMAT_ALPHA = 0x4000000,
    NGL_FORMAT_SIDE_BY_SIDE = 0x10000000,
};

struct NGL_IMAGE_INFO
{
    uint32_t headerSize;   // 76 full, 48 view
    uint32_t format;       // colour model in the low bits, NGL_FORMAT_* flags
    uint32_t reserved;
    void *pixels;          // address of row 0, or null: no pixels
    uint32_t *palette;     // 4-byte entries blue, green, red, reserved; or null
    uint32_t paletteCount;
    int32_t width;         // pixels per row (of one image when side by side)
    int32_t height;        // rows
    int32_t bitsPerPixel;  // 1, 4, 8, 16, 24 or 32
    int32_t bytesPerLine;  // signed step from one row to the next
    int32_t imageSize;     // bytes of pixel storage, the sign of bytesPerLine
    uint32_t keyColor;

    // Full header only.
    void *interfaces;
    uint32_t bufferFlags;
    void *deviceContext;
    void *bitmap;
    void **rowTable;
    uint32_t widthMask;
    uint32_t heightMask;
};

static_assert(sizeof(void *) != 4 || sizeof(NGL_IMAGE_INFO) == NGL_IMAGE_INFO_FULL_SIZE,
              "the full header is 76 bytes on the 32-bit target");
