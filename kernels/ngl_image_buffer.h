// The previous generation's image buffers.
//
// Every picture of the previous generation's graphics calls is described by
// an NGL_IMAGE_INFO header.  A full header (76 bytes) is made only here: it
// sits 16-byte aligned in one zero-filled block of the shared image heap with
// its row table, palette and (unless held in a DIB section) pixels, and the
// 16 bytes in front of it hold the raw block address and the count of extra
// references.  A view header (48 bytes, the first twelve words) is filled by
// callers on their own storage to describe a rectangle of another buffer.
//
// Calls return 0 for success and 1 for failure; pointers are null on failure.
#pragma once

#include "base/nsl_export.h"

#include <cstddef>
#include <cstdint>

struct HDC__;
struct HBITMAP__;
struct NGL_IMAGE_INFO;

enum : uint32_t
{
    NGL_IMAGE_FULL_HEADER_SIZE = 76,
    NGL_IMAGE_VIEW_HEADER_SIZE = 48,

    NGL_FORMAT_RGB = 1,
    NGL_FORMAT_FLAG_PALETTE = 0x1000000,
    NGL_FORMAT_FLAG_CLIPPING = 0x2000000,
    NGL_FORMAT_FLAG_ALPHA = 0x4000000,
    NGL_FORMAT_FLAG_SIDE_BY_SIDE = 0x10000000,

    // Creation flag and bufferFlags bit 0: the pixels live in a DIB section.
    NGL_BUFFER_DIB_SECTION = 0x1,
};

// The node by which an object attaches itself to a full image buffer.  The
// buffer's final release reads only `next` and `detach`, taking `next`
// before it calls `detach`, which may free the node.
struct NGL_IMAGE_BUFFER_INTERFACE
{
    uint32_t reserved0;
    uint32_t reserved1;
    NGL_IMAGE_BUFFER_INTERFACE *next;
    void (*detach)(NGL_IMAGE_INFO *image, NGL_IMAGE_BUFFER_INTERFACE *node);
    int32_t (*operation1)(NGL_IMAGE_INFO *image, NGL_IMAGE_BUFFER_INTERFACE *node, uint32_t argument);
    int32_t (*operation2)(NGL_IMAGE_INFO *image, NGL_IMAGE_BUFFER_INTERFACE *node);
    int32_t (*operation3)(NGL_IMAGE_INFO *image, NGL_IMAGE_BUFFER_INTERFACE *node, uint32_t argument);
};

struct NGL_IMAGE_INFO
{
    uint32_t headerSize;
    uint32_t format;
    uint32_t reserved;
    uint8_t *pixels;
    uint32_t *palette;
    uint32_t paletteCount;
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;
    int32_t bytesPerLine;
    int32_t imageSize;
    uint32_t keyColor;
    // Full header only.
    NGL_IMAGE_BUFFER_INTERFACE *interfaces;
    uint32_t bufferFlags;
    HDC__ *deviceContext;
    HBITMAP__ *bitmap;
    uint8_t **rowTable;
    uint32_t widthMask;
    uint32_t heightMask;
};

// True for an image (not null) whose format carries the alpha flag.
inline bool nglHasAlpha(const NGL_IMAGE_INFO *image)
{
    return image != nullptr && (image->format & NGL_FORMAT_FLAG_ALPHA) != 0;
}

// Inclusive rectangle and point of the previous generation's graphics calls.
struct NGL_RECT
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct NGL_POINT
{
    int32_t x;
    int32_t y;
};

static_assert(sizeof(void *) != 4 || sizeof(NGL_IMAGE_INFO) == 76, "full image header is 76 bytes");
static_assert(offsetof(NGL_IMAGE_INFO, interfaces) == 48, "a view header is the first twelve words");
static_assert(sizeof(void *) != 4 || sizeof(NGL_IMAGE_BUFFER_INTERFACE) == 28, "seven words");

// Largest block an image buffer may take: imageSize and bytesPerLine are
// signed 32-bit words, so nothing at or above 2 GiB can be described.
constexpr uint64_t kNglImageBlockLimit = 0x7FFFF000u;

// Width and height below 1 become 1; flag 1 asks for a DIB section (dropped
// when the section cannot be made); other flag bits are kept as given.
NSL_API NGL_IMAGE_INFO *nglCreateImageBuffer(uint32_t format, int32_t width, int32_t height,
                                             uint32_t bitsPerPixel, uint32_t flags);
// A buffer for an inclusive rectangle of the source (all of it when null):
// a 32-bit source, or flag 0x10, gives a header and row table over the
// source's own pixels (the source must outlive it); any other source is
// converted into a new 32-bit buffer.
NSL_API NGL_IMAGE_INFO *nglDuplicateImageBuffer(const NGL_IMAGE_INFO *source, const NGL_RECT *rectangle,
                                                uint32_t flags);
// A new buffer of the source's format, size and depth holding a copy of its
// pixels (drawn by a plain image draw) and of its palette; a source with a
// negative bytesPerLine gives a bottom-up copy.  Null on a null source or
// when the buffer or the drawing context cannot be made.
NSL_API NGL_IMAGE_INFO *nglCopyImageBuffer(const NGL_IMAGE_INFO *source, uint32_t flags);
// Fills a view of the right-hand image of a side-by-side buffer.
NSL_API int32_t nglGetSideBySideView(const NGL_IMAGE_INFO *image, NGL_IMAGE_INFO *view);
NSL_API int32_t nglAddRefImageBuffer(NGL_IMAGE_INFO *image);
NSL_API int32_t nglReleaseImageBuffer(NGL_IMAGE_INFO *image);
// The buffer's memory device context when it is a full header in a DIB
// section, else null.
NSL_API HDC__ *nglGetImageDC(const NGL_IMAGE_INFO *image);
// Transfers pixels to a device context; 0 also when the source rectangle is
// empty, 1 when GDI fails.
NSL_API int32_t nglDrawImageToDevice(HDC__ *dc, const NGL_IMAGE_INFO *image, int32_t x, int32_t y,
                                     const int32_t *destinationSize, const NGL_RECT *source);
NSL_API int32_t nglFillImageBuffer(NGL_IMAGE_INFO *image, uint32_t value);
// rectangle: x, y, width, height.
NSL_API int32_t nglClipImageView(NGL_IMAGE_INFO *view, const NGL_IMAGE_INFO *image,
                                 const int32_t *rectangle);
// result: the source rectangle x, y, width, height that a transfer may read;
// returns result, or null when nothing is left.
NSL_API int32_t *nglClipDrawRect(int32_t *result, const NGL_RECT *clip, const NGL_RECT *source,
                                 const NGL_POINT *destination, const int32_t *sourceSize);
NSL_API int32_t nglFlipImageVertical(NGL_IMAGE_INFO *image);
NSL_API uint32_t nglGetPixel(const NGL_IMAGE_INFO *image, int32_t x, int32_t y);
NSL_API int32_t nglSetPixel(NGL_IMAGE_INFO *image, int32_t x, int32_t y, uint32_t value);
// matrix: four floats; position: integer point, moved when a centre is given.
// Flag bit 0: the angles are in radians, else degrees.
NSL_API void nglMakeRotationMatrix(float *matrix, NGL_POINT *position, const NGL_POINT *centre,
                                   float scaleX, float scaleY, float angle, float axisAngle,
                                   uint32_t flags);
// out: cosine, then sine.
NSL_API void nglSinCos(float *out, float angle);
// Matrix (four floats) and offset (two) carrying three source points onto
// three destination points (float x, y pairs); 1 for a source determinant
// below 2^-16 in magnitude.
NSL_API int32_t nglAffineFromTriangles(float *matrix, float *offset, const float *destination,
                                       const float *source);
NSL_API void nglTransformPoints(const float *matrix, const float *offset, float *out,
                                const float *in, int32_t count);
// The premultiplied front pixel over the back pixel.
NSL_API uint32_t nglCompositePixel(uint32_t back, uint32_t front);
