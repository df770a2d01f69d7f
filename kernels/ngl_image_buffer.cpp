/*
 * Creates, shares, copies and frees pixel buffers, and adds drawing to a device, pixel access and
 * small 2D maths. A buffer is one heap block with a hidden prefix, the header, a row table, a
 * palette and the pixels, unless a DIB section supplies the pixels. The prefix holds the block's
 * start and the count of extra references, so functions that use it first check for a full header;
 * a clipped view has no prefix. A negative bytesPerLine marks a flipped buffer, whose rows are
 * reached by adding the signed pitch.
 */
#include "kernels/ngl_image_buffer.h"
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "base/qvx_library.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <xmmintrin.h>

namespace {

constexpr uint32_t kHeaderArea = 80;

uint64_t RoundUp16(uint64_t n)
{
    return (n + 15) & ~uint64_t(15);
}

uint32_t MaskBelow(int32_t n)
{
    // The largest 2^k - 1 not above n, from the highest set bit of n + 1.
    uint32_t v = uint32_t(n) + 1;
    // For 640, v is 641 and its highest bit is 512, which gives 511; for 255 the result is 255.
    // Comparing with v >> 1 stops at that highest bit without shifting it out of 32 bits.
    uint32_t bit = 1;
    while ((v >> 1) >= bit)
        bit <<= 1;
    return bit - 1;
}

uint32_t *&RawSlot(NGL_IMAGE_INFO *image)
{
    // The prefix relies on 4-byte pointers: the block's start address fills bytes -16 to -13 and
    // the reference count follows at -12.
    return *reinterpret_cast<uint32_t **>(reinterpret_cast<uint8_t *>(image) - 16);
}

volatile LONG *RefSlot(NGL_IMAGE_INFO *image)
{
    return reinterpret_cast<volatile LONG *>(reinterpret_cast<uint8_t *>(image) - 12);
}

bool IsFullHeader(const NGL_IMAGE_INFO *image)
{
    // A view header fails the size test. It has no prefix in front of it, so letting one through
    // would make the callers change memory that belongs to something else.
    return image != nullptr && (reinterpret_cast<uintptr_t>(image) & 15) == 0 &&
           image->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE;
}

void BuildRowTable(NGL_IMAGE_INFO *image)
{
    // Works for negative pitches as well, since entry 0 is where pixels points and each row adds
    // the signed pitch. It has to run again whenever pixels or bytesPerLine changes.
    for (int32_t i = 0; i < image->height; ++i)
        image->rowTable[i] = image->pixels + int64_t(i) * image->bytesPerLine;
}

__attribute__((target("sse"))) void StreamRows(NGL_IMAGE_INFO *image, uint32_t value)
{
    float word;
    std::memcpy(&word, &value, 4);
    const __m128 v = _mm_set1_ps(word);
    for (int32_t y = 0; y < image->height; ++y)
    {
        float *row = reinterpret_cast<float *>(image->pixels + int64_t(y) * image->bytesPerLine);
        // Rows are placed by the signed pitch but filled over its absolute size. The streaming
        // store faults on addresses that are not 16-byte aligned, so the caller checks that first.
        const int32_t units = (image->bytesPerLine < 0 ? -image->bytesPerLine : image->bytesPerLine) / 16;
        for (int32_t i = 0; i < units; ++i)
            _mm_stream_ps(row + 4 * i, v);
    }
    _mm_sfence();
}

} // namespace

NSL_API NGL_IMAGE_INFO *nglCreateImageBuffer(uint32_t format, int32_t width, int32_t height,
                                             uint32_t bitsPerPixel, uint32_t flags)
{
    if (width < 1)
        width = 1;
    if (height < 1)
        height = 1;
    if (bitsPerPixel == 0 || bitsPerPixel > 32)
        return nullptr;
    // Every size in 64 bits: rows, row table and the DIB's image size all
    // overflow 32 bits for large requests.
    const uint64_t rowBits = uint64_t(bitsPerPixel) * uint64_t(width) *
                             ((format & NGL_FORMAT_FLAG_SIDE_BY_SIDE) ? 2 : 1);
    // Rounds the row up to 16 bytes: 100 pixels of 24 bits are 2400 bits, rounded to 2432, which
    // is 304 bytes.
    const uint64_t bytesPerLine = ((rowBits + 127) & ~uint64_t(127)) / 8;
    const uint64_t pixelBytes = bytesPerLine * (uint64_t(height) + 1);
    const uint64_t rowTableBytes = RoundUp16(uint64_t(height) * 4);
    const uint32_t paletteCount = bitsPerPixel <= 8 ? (1u << bitsPerPixel) : 0;
    const uint64_t paletteBytes = RoundUp16(uint64_t(paletteCount) * 4);
    if (pixelBytes > kNglImageBlockLimit)
        return nullptr;

    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    uint8_t *dibBits = nullptr;
    if (flags & NGL_BUFFER_DIB_SECTION)
    {
        BITMAPINFOHEADER bih = {};
        bih.biSize = 40;
        // The DIB width comes from the pitch so that GDI arrives at the same row size: 304 bytes
        // at 24 bits are 101 pixels, whose 303 bytes GDI pads to 304.
        bih.biWidth = LONG(bytesPerLine * 8 / bitsPerPixel);
        bih.biHeight = height + 1;
        bih.biPlanes = 1;
        bih.biBitCount = WORD(bitsPerPixel);
        bih.biCompression = BI_RGB;
        bih.biSizeImage = DWORD(pixelBytes);
        // Room for a 256-entry colour table after the header.
        uint8_t info[sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)] = {};
        std::memcpy(info, &bih, sizeof bih);
        dc = CreateCompatibleDC(nullptr);
        void *bits = nullptr;
        if (dc != nullptr)
            bitmap = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO *>(info), DIB_RGB_COLORS, &bits,
                                      nullptr, 0);
        // A failed DIB section is not an error. Whatever was made is undone and the flag is
        // cleared, so the pixels come from the heap and nglReleaseImageBuffer does not look for
        // GDI objects.
        if (dc == nullptr || bitmap == nullptr || bits == nullptr)
        {
            if (bitmap != nullptr)
                DeleteObject(bitmap);
            if (dc != nullptr)
                DeleteDC(dc);
            dc = nullptr;
            bitmap = nullptr;
            flags &= ~NGL_BUFFER_DIB_SECTION;
        }
        else
        {
            SelectObject(dc, bitmap);
            dibBits = static_cast<uint8_t *>(bits);
        }
    }

    // The 24 extra bytes pay for the prefix and the alignment. The image starts 16 bytes into a
    // block aligned to 16 and 24 bytes into one aligned to just 8, so the heap must align to at
    // least 8.
    const uint64_t blockBytes =
        24 + kHeaderArea + rowTableBytes + paletteBytes + (dibBits != nullptr ? 0 : pixelBytes);
    uint8_t *raw = nullptr;
    if (blockBytes <= kNglImageBlockLimit)
        raw = static_cast<uint8_t *>(
            nslHeapAllocate(qvxGetImageGlobalHeap(), uint32_t(blockBytes), NSL_HEAP_ZERO_FILL));
    if (raw == nullptr)
    {
        if (bitmap != nullptr)
            DeleteObject(bitmap);
        if (dc != nullptr)
            DeleteDC(dc);
        return nullptr;
    }
    uint8_t *base = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(raw) + 16 + 15) & ~uintptr_t(15));
    auto *image = reinterpret_cast<NGL_IMAGE_INFO *>(base);
    RawSlot(image) = reinterpret_cast<uint32_t *>(raw);
    *RefSlot(image) = 0;

    uint8_t *cursor = base + kHeaderArea;
    image->headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
    image->format = format;
    image->width = width;
    image->height = height;
    image->bitsPerPixel = bitsPerPixel;
    image->bytesPerLine = int32_t(bytesPerLine);
    image->imageSize = int32_t(bytesPerLine * uint64_t(height));
    image->bufferFlags = flags;
    image->deviceContext = dc;
    image->bitmap = bitmap;
    image->rowTable = reinterpret_cast<uint8_t **>(cursor);
    cursor += rowTableBytes;
    if (paletteCount != 0)
    {
        image->palette = reinterpret_cast<uint32_t *>(cursor);
        image->paletteCount = paletteCount;
        for (uint32_t i = 0; i < paletteCount; ++i)
            image->palette[i] = i * 0x010101u;
        cursor += paletteBytes;
        if (dc != nullptr)
            SetDIBColorTable(dc, 0, paletteCount, reinterpret_cast<const RGBQUAD *>(image->palette));
    }
    // In a DIB section the spare row is memory row 0 of the bottom-up DIB.
    image->pixels = dibBits != nullptr ? dibBits + bytesPerLine : cursor;
    BuildRowTable(image);
    image->widthMask = MaskBelow(width);
    image->heightMask = MaskBelow(height);
    return image;
}

NSL_API NGL_IMAGE_INFO *nglDuplicateImageBuffer(const NGL_IMAGE_INFO *source, const NGL_RECT *rectangle,
                                                uint32_t flags)
{
    // Gives a shared view or a converted 32-bit copy. A 32-bit source, or bit 0x10 in flags,
    // yields a new header over the source's own pixels; the source's count is not raised, so the
    // source must outlive that view.
    if (source == nullptr)
        return nullptr;
    const NGL_RECT r = rectangle != nullptr ? *rectangle : NGL_RECT{0, 0, source->width - 1, source->height - 1};
    const int64_t width = int64_t(r.right) - r.left + 1;
    const int64_t height = int64_t(r.bottom) - r.top + 1;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
        return nullptr;
    const int32_t clip[4] = {r.left, r.top, int32_t(width), int32_t(height)};
    NGL_IMAGE_INFO view;
    if (nglClipImageView(&view, source, clip) != 0)
        return nullptr;
    if (source->bitsPerPixel == 32 || (flags & 0x10))
    {
        // A shared view: only a full header and a row table of its own.
        const uint64_t blockBytes = 24 + kHeaderArea + RoundUp16(uint64_t(view.height) * 4);
        if (blockBytes > kNglImageBlockLimit)
            return nullptr;
        auto *raw = static_cast<uint8_t *>(
            nslHeapAllocate(qvxGetImageGlobalHeap(), uint32_t(blockBytes), NSL_HEAP_ZERO_FILL));
        if (raw == nullptr)
            return nullptr;
        auto *image = reinterpret_cast<NGL_IMAGE_INFO *>((reinterpret_cast<uintptr_t>(raw) + 16 + 15) & ~uintptr_t(15));
        RawSlot(image) = reinterpret_cast<uint32_t *>(raw);
        *RefSlot(image) = 0;
        // Copies just the view part. The remaining fields keep the zeros of the allocation, so
        // releasing this image frees its header and not the source's DC or bitmap.
        std::memcpy(image, &view, NGL_IMAGE_VIEW_HEADER_SIZE);
        image->headerSize = NGL_IMAGE_FULL_HEADER_SIZE;
        image->rowTable = reinterpret_cast<uint8_t **>(reinterpret_cast<uint8_t *>(image) + kHeaderArea);
        BuildRowTable(image);
        image->widthMask = MaskBelow(image->width);
        image->heightMask = MaskBelow(image->height);
        return image;
    }
    const uint32_t format =
        (source->format & (NGL_FORMAT_FLAG_ALPHA | NGL_FORMAT_FLAG_CLIPPING)) ? (NGL_FORMAT_FLAG_ALPHA | 1) : 1;
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(format, view.width, view.height, 32, flags);
    if (image == nullptr)
        return nullptr;
    if (nglConvertImageFormat(image, &view) != 0)
    {
        nglReleaseImageBuffer(image);
        return nullptr;
    }
    return image;
}

NSL_API NGL_IMAGE_INFO *nglCopyImageBuffer(const NGL_IMAGE_INFO *source, uint32_t flags)
{
    if (source == nullptr)
        return nullptr;
    NGL_IMAGE_INFO *image =
        nglCreateImageBuffer(source->format, source->width, source->height, source->bitsPerPixel, flags);
    if (image == nullptr)
        return nullptr;
    // Done before drawing, so that the copy ends up with the same row order in memory as the
    // source.
    if (source->bytesPerLine < 0)
        nglFlipImageVertical(image);
    if ((source->format & NGL_FORMAT_FLAG_PALETTE) && source->palette != nullptr && image->palette != nullptr)
        std::memcpy(image->palette, source->palette,
                    std::min(source->paletteCount, image->paletteCount) * sizeof(uint32_t));
    NGL_IMAGE_DRAW_CONTEXT *context = nglCreateImageDrawContext();
    // Starts as failure and is replaced only when attaching and preparing have both succeeded; a
    // missing context or an early refusal thus ends in the release below.
    int32_t result = 1;
    if (context != nullptr)
    {
        NGL_DRAW_PARAM request{};
        request.source = source;
        if (context->AttachTarget(context, image, nullptr, nullptr) == 0 &&
            context->PrepareDrawImage(context, &request) == 0)
            result = context->DrawImage(context);
        context->Release(context);
    }
    if (result != 0)
    {
        nglReleaseImageBuffer(image);
        return nullptr;
    }
    return image;
}

NSL_API int32_t nglGetSideBySideView(const NGL_IMAGE_INFO *image, NGL_IMAGE_INFO *view)
{
    if (image == nullptr || view == nullptr || (image->format & NGL_FORMAT_FLAG_SIDE_BY_SIDE) == 0)
        return 1;
    std::memcpy(view, image, NGL_IMAGE_VIEW_HEADER_SIZE);
    view->headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    // width counts one half, so the second half begins width pixels further along the row: 320
    // pixels at 32 bits move the pointer by 1280 bytes.
    view->pixels += image->width * int32_t(image->bitsPerPixel) / 8;
    return 0;
}

NSL_API int32_t nglAddRefImageBuffer(NGL_IMAGE_INFO *image)
{
    if (!IsFullHeader(image))
        return 1;
    __atomic_add_fetch(RefSlot(image), 1, __ATOMIC_SEQ_CST);
    return 0;
}

NSL_API int32_t nglReleaseImageBuffer(NGL_IMAGE_INFO *image)
{
    // A new buffer has count 0 and one owner. After one nglAddRefImageBuffer the first release
    // goes from 1 to 0 and keeps the buffer, and the second reaches -1 and frees it.
    if (!IsFullHeader(image))
        return 1;
    // The count holds extra references: a decrement that leaves it at -1
    // was the last owner's.
    if (__atomic_sub_fetch(RefSlot(image), 1, __ATOMIC_SEQ_CST) >= 0)
        return 0;
    NGL_IMAGE_BUFFER_INTERFACE *node = image->interfaces;
    while (node != nullptr)
    {
        // Read before the callback, because detach may free or relink the node.
        NGL_IMAGE_BUFFER_INTERFACE *next = node->next;
        if (node->detach != nullptr)
            node->detach(image, node);
        node = next;
    }
    // The DC goes first: GDI does not delete a bitmap while it is selected into a DC.
    if (image->bufferFlags & NGL_BUFFER_DIB_SECTION)
    {
        if (image->deviceContext != nullptr)
            DeleteDC(reinterpret_cast<HDC>(image->deviceContext));
        if (image->bitmap != nullptr)
            DeleteObject(reinterpret_cast<HBITMAP>(image->bitmap));
    }
    // The heap wants the address it handed out, which the prefix holds, and not the aligned image
    // pointer.
    nslHeapFree(qvxGetImageGlobalHeap(), RawSlot(image), 0);
    return 0;
}

NSL_API HDC__ *nglGetImageDC(const NGL_IMAGE_INFO *image)
{
    if (!IsFullHeader(image) || (image->bufferFlags & NGL_BUFFER_DIB_SECTION) == 0)
        return nullptr;
    return image->deviceContext;
}

NSL_API int32_t nglDrawImageToDevice(HDC__ *dc, const NGL_IMAGE_INFO *image, int32_t x, int32_t y,
                                     const int32_t *destinationSize, const NGL_RECT *source)
{
    // Draws through the buffer's own DC when it has one and otherwise hands the pixels to
    // StretchDIBits. Without destinationSize the drawing is unscaled, and an empty source
    // rectangle counts as success.
    if (image == nullptr || image->bitsPerPixel == 0)
        return 1;
    NGL_RECT r = source != nullptr ? *source : NGL_RECT{0, 0, image->width - 1, image->height - 1};
    const int32_t sw = r.right - r.left + 1;
    const int32_t sh = r.bottom - r.top + 1;
    if (sw <= 0 || sh <= 0)
        return 0;
    const int32_t dw = destinationSize != nullptr ? destinationSize[0] : sw;
    const int32_t dh = destinationSize != nullptr ? destinationSize[1] : sh;
    HDC target = reinterpret_cast<HDC>(dc);
    if (HDC own = reinterpret_cast<HDC>(nglGetImageDC(image)))
    {
        BOOL ok = (dw != sw || dh != sh) ? StretchBlt(target, x, y, dw, dh, own, r.left, r.top, sw, sh, SRCCOPY)
                                         : BitBlt(target, x, y, sw, sh, own, r.left, r.top, SRCCOPY);
        return ok ? 0 : 1;
    }
    const int32_t pitch = image->bytesPerLine < 0 ? -image->bytesPerLine : image->bytesPerLine;
    uint8_t info[sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD)] = {};
    BITMAPINFOHEADER bih = {};
    bih.biSize = 40;
    bih.biWidth = LONG(int64_t(pitch) * 8 / image->bitsPerPixel);
    bih.biHeight = image->height;
    bih.biPlanes = 1;
    bih.biBitCount = WORD(image->bitsPerPixel);
    bih.biCompression = BI_RGB;
    bih.biSizeImage = DWORD(uint64_t(pitch) * uint64_t(image->height));
    uint32_t entries = 0;
    if (image->palette != nullptr)
    {
        entries = image->paletteCount < 256 ? image->paletteCount : 256;
        bih.biClrUsed = entries;
        std::memcpy(info + sizeof bih, image->palette, entries * 4);
    }
    std::memcpy(info, &bih, sizeof bih);
    // A bottom-up DIB starts at the last row in memory; a flipped buffer
    // already has its rows in that order.
    const uint8_t *bits = image->bytesPerLine < 0
                              ? image->pixels + int64_t(image->bytesPerLine) * (image->height - 1)
                              : image->pixels;
    // The source y of a bottom-up DIB counts from the bottom: for rows 10 to 29 of 100 it is 100 -
    // 30 = 70.
    int rows = StretchDIBits(target, x, y, dw, dh, r.left, image->height - (r.top + sh), sw, sh, bits,
                             reinterpret_cast<const BITMAPINFO *>(info), DIB_RGB_COLORS, SRCCOPY);
    return rows == int(GDI_ERROR) ? 1 : 0;
}

NSL_API int32_t nglFillImageBuffer(NGL_IMAGE_INFO *image, uint32_t value)
{
    if (!IsFullHeader(image))
        return 1;
    // Repeats the value across 32 bits so that one word loop serves several depths: 0x12 becomes
    // 0x12121212 at 8 bits, and 0x1234 becomes 0x12341234 at 16. Three-byte pixels do not repeat
    // evenly in a word and get their own loop.
    switch (image->bitsPerPixel)
    {
    case 8:
        value = (value & 0xFF) * 0x01010101u;
        break;
    case 16:
        value = (value & 0xFFFF) * 0x00010001u;
        break;
    case 24:
        for (int32_t y = 0; y < image->height; ++y)
        {
            uint8_t *p = image->pixels + int64_t(y) * image->bytesPerLine;
            for (int32_t x = 0; x < image->width; ++x, p += 3)
            {
                p[0] = uint8_t(value);
                p[1] = uint8_t(value >> 8);
                p[2] = uint8_t(value >> 16);
            }
        }
        return 0;
    case 32:
        break;
    default:
        return 1;
    }
    if ((nglGetProcessorType() & NSL_PROCESSOR_SSE) && (reinterpret_cast<uintptr_t>(image->pixels) & 15) == 0 &&
        (image->bytesPerLine & 15) == 0)
    {
        StreamRows(image, value);
        return 0;
    }
    const uint64_t rowBytes = (uint64_t(image->width) * image->bitsPerPixel *
                                   ((image->format & NGL_FORMAT_FLAG_SIDE_BY_SIDE) ? 2 : 1) +
                               7) /
                              8;
    // Rounds up to whole words, so up to 3 bytes past the row's end are written; the 16-byte pitch
    // of nglCreateImageBuffer has room for them.
    const uint64_t words = (rowBytes + 3) / 4;
    for (int32_t y = 0; y < image->height; ++y)
    {
        uint32_t *row = reinterpret_cast<uint32_t *>(image->pixels + int64_t(y) * image->bytesPerLine);
        for (uint64_t i = 0; i < words; ++i)
            row[i] = value;
    }
    return 0;
}

NSL_API int32_t nglClipImageView(NGL_IMAGE_INFO *view, const NGL_IMAGE_INFO *image,
                                 const int32_t *rectangle)
{
    if (view == nullptr || image == nullptr || rectangle == nullptr)
        return 1;
    // The rectangle is x, y, width, height. A negative origin is taken off the size, so x = -10
    // with width 50 becomes x = 0 with width 40.
    int64_t x = rectangle[0], y = rectangle[1], w = rectangle[2], h = rectangle[3];
    if (x < 0)
    {
        w += x;
        x = 0;
    }
    if (y < 0)
    {
        h += y;
        y = 0;
    }
    int64_t right = x + w < image->width ? x + w : image->width;
    int64_t bottom = y + h < image->height ? y + h : image->height;
    w = right - x;
    h = bottom - y;
    if (w <= 0 || h <= 0)
        return 1;
    // Built in a local and copied at the end, so view and image may be the same header, and view
    // stays untouched when nothing is left to show.
    NGL_IMAGE_INFO v = {};
    v.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    v.format = image->format;
    v.reserved = image->reserved;
    v.palette = image->palette;
    v.paletteCount = image->paletteCount;
    v.bitsPerPixel = image->bitsPerPixel;
    v.bytesPerLine = image->bytesPerLine;
    v.keyColor = image->keyColor;
    v.pixels = image->pixels + y * image->bytesPerLine + x * image->bitsPerPixel / 8;
    v.width = int32_t(w);
    v.height = int32_t(h);
    v.imageSize = int32_t(h * image->bytesPerLine);
    std::memcpy(view, &v, NGL_IMAGE_VIEW_HEADER_SIZE);
    return 0;
}

NSL_API int32_t *nglClipDrawRect(int32_t *result, const NGL_RECT *clip, const NGL_RECT *source,
                                 const NGL_POINT *destination, const int32_t *sourceSize)
{
    // Finds the part of the source that stays visible when it is placed at destination and cut to
    // clip. The result holds x, y, width and height within the source; the destination point is
    // not changed, so the caller must move it to the clip's left or top edge when the source was
    // cut there.
    if (result == nullptr || clip == nullptr)
        return nullptr;
    int64_t sx, sy, ex, ey;
    if (source != nullptr)
    {
        sx = source->left < 0 ? 0 : source->left;
        sy = source->top < 0 ? 0 : source->top;
        ex = int64_t(source->right) + 1;
        ey = int64_t(source->bottom) + 1;
    }
    else if (sourceSize != nullptr)
    {
        sx = sy = 0;
        ex = sourceSize[0];
        ey = sourceSize[1];
    }
    else
        return nullptr;
    if (sourceSize != nullptr)
    {
        if (ex > sourceSize[0])
            ex = sourceSize[0];
        if (ey > sourceSize[1])
            ey = sourceSize[1];
    }
    int64_t w = ex - sx, h = ey - sy;
    const int64_t dx = destination != nullptr ? destination->x : 0;
    const int64_t dy = destination != nullptr ? destination->y : 0;
    // Clip edges are inclusive: at dx = 90 with 20 columns and clip right 99 the width becomes 99
    // - 90 + 1 = 10.
    if (dx + w - 1 > clip->right)
        w = clip->right - dx + 1;
    if (dy + h - 1 > clip->bottom)
        h = clip->bottom - dy + 1;
    if (dx < clip->left)
    {
        sx += clip->left - dx;
        w -= clip->left - dx;
    }
    if (dy < clip->top)
    {
        sy += clip->top - dy;
        h -= clip->top - dy;
    }
    if (w <= 0 || h <= 0)
        return nullptr;
    result[0] = int32_t(sx);
    result[1] = int32_t(sy);
    result[2] = int32_t(w);
    result[3] = int32_t(h);
    return result;
}

NSL_API int32_t nglFlipImageVertical(NGL_IMAGE_INFO *image)
{
    if (image == nullptr)
        return 1;
    // No pixels move; the header is pointed at the last row and walks backwards. This line needs
    // the old pitch, so it precedes the negation. With 100 rows of 64 bytes pixels moves by 6336,
    // and a second call moves it back.
    image->pixels += int64_t(image->bytesPerLine) * (image->height - 1);
    image->bytesPerLine = -image->bytesPerLine;
    image->imageSize = -image->imageSize;
    if (image->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE && image->rowTable != nullptr)
        BuildRowTable(image);
    return 0;
}

NSL_API uint32_t nglGetPixel(const NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    // The unsigned casts turn negative coordinates into huge ones, so one comparison checks both
    // ends. A pixel outside reads as 0, which the caller cannot tell from a stored 0.
    if (image == nullptr || uint32_t(x) >= uint32_t(image->width) || uint32_t(y) >= uint32_t(image->height))
        return 0;
    const uint8_t *row = image->pixels + int64_t(y) * image->bytesPerLine;
    switch (image->bitsPerPixel)
    {
    case 1:
        return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
        return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    case 8:
        return row[x];
    case 16:
        return uint32_t(row[2 * x]) | uint32_t(row[2 * x + 1]) << 8;
    case 24:
        return uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16;
    case 32:
        return uint32_t(row[4 * x]) | uint32_t(row[4 * x + 1]) << 8 | uint32_t(row[4 * x + 2]) << 16 |
               uint32_t(row[4 * x + 3]) << 24;
    default:
        return 0;
    }
}

NSL_API int32_t nglSetPixel(NGL_IMAGE_INFO *image, int32_t x, int32_t y, uint32_t value)
{
    if (image == nullptr || uint32_t(x) >= uint32_t(image->width) || uint32_t(y) >= uint32_t(image->height))
        return 1;
    uint8_t *row = image->pixels + int64_t(y) * image->bytesPerLine;
    switch (image->bitsPerPixel)
    {
    case 1: {
        const uint8_t bit = uint8_t(0x80 >> (x & 7));
        row[x >> 3] = uint8_t((row[x >> 3] & ~bit) | ((value & 1) ? bit : 0));
        return 0;
    }
    case 4: {
        const int shift = (x & 1) ? 0 : 4;
        row[x >> 1] = uint8_t((row[x >> 1] & ~(0xF << shift)) | ((value & 0xF) << shift));
        return 0;
    }
    // Each case stores its highest byte and falls through to the lower ones, so a 16-bit pixel
    // gets two writes. A 24-bit pixel at x = 2 fills bytes 6 to 8.
    case 32:
        row[4 * x + 3] = uint8_t(value >> 24);
        [[fallthrough]];
    case 24:
        row[image->bitsPerPixel / 8 * x + 2] = uint8_t(value >> 16);
        [[fallthrough]];
    case 16:
        row[image->bitsPerPixel / 8 * x + 1] = uint8_t(value >> 8);
        [[fallthrough]];
    case 8:
        row[image->bitsPerPixel / 8 * x] = uint8_t(value);
        return 0;
    default:
        return 1;
    }
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// The SSE form: whole turns off into -pi..pi, then odd and even
// polynomials in float.
void SinCosPolynomial(float *out, float angle)
{
    // Subtracting the nearest whole number of turns keeps the argument small: 7.0 is about 1.11
    // turns, so one turn goes and about 0.717 is left.
    const float turns = std::nearbyint(angle * float(1.0 / (2.0 * kPi)));
    const float a = angle - turns * float(2.0 * kPi);
    const float a2 = a * a;
    // Taylor terms up to a^17 and a^18: below 1e-7 over the whole range.
    float s = 0.0f, c = 0.0f;
    float sinTerm = 1.0f / 355687428096000.0f;  // 1/17!
    float cosTerm = 1.0f / 6402373705728000.0f; // 1/18!
    // Horner's scheme from the highest power down. Multiplying a term by two consecutive integers
    // steps its factorial down: 1/17! times 17 times 16 is 1/15!. Signs alternate, with plus for
    // a^17 and minus for a^18.
    for (int n = 17; n >= 1; n -= 2)
    {
        s = s * a2 + ((n / 2) % 2 ? -sinTerm : sinTerm);
        c = c * a2 + (((n + 1) / 2) % 2 ? -cosTerm : cosTerm);
        sinTerm *= float(n) * float(n - 1);
        cosTerm *= float(n + 1) * float(n);
    }
    c = c * a2 + 1.0f;
    s *= a;
    out[0] = c;
    out[1] = s;
}

} // namespace

NSL_API void nglSinCos(float *out, float angle)
{
    // The cosine goes into out[0] and the sine into out[1], in both branches.
    if (out == nullptr)
        return;
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE)
    {
        SinCosPolynomial(out, angle);
        return;
    }
    const long double a = angle;
    out[0] = float(std::cos(a));
    out[1] = float(std::sin(a));
}

NSL_API void nglMakeRotationMatrix(float *matrix, NGL_POINT *position, const NGL_POINT *centre,
                                   float scaleX, float scaleY, float angle, float axisAngle,
                                   uint32_t flags)
{
    if (matrix == nullptr)
        return;
    // Bit 0 of flags says that the angles are already in radians; otherwise they are taken as
    // degrees.
    if ((flags & 1) == 0)
    {
        angle = float(angle * (kPi / 180.0));
        axisAngle = float(axisAngle * (kPi / 180.0));
    }
    float cs[2], cs2[2];
    nglSinCos(cs, angle);
    nglSinCos(cs2, angle + axisAngle);
    // The first pair is where the x axis goes, the second where the y axis goes, turned axisAngle
    // further. An axisAngle of 90 degrees gives a plain rotation, other angles a skew.
    matrix[0] = scaleX * cs[0];
    matrix[1] = scaleX * cs[1];
    matrix[2] = scaleY * cs2[0];
    matrix[3] = scaleY * cs2[1];
    if (centre != nullptr && position != nullptr)
    {
        // Moves position so that centre lands on the old position after the transform. With a
        // matrix of 2, 0, 0, 2, centre (10, 5) and position (100, 50) the result is (80, 40).
        const double px = position->x - centre->x * double(matrix[0]) - centre->y * double(matrix[2]);
        const double py = position->y - centre->x * double(matrix[1]) - centre->y * double(matrix[3]);
        position->x = int32_t(std::lrint(px));
        position->y = int32_t(std::lrint(py));
    }
}

NSL_API int32_t nglAffineFromTriangles(float *matrix, float *offset, const float *destination,
                                       const float *source)
{
    // Each triangle is three x, y pairs. The map is solved from the two edges that leave the first
    // corner, and the outputs are written only on success.
    if (matrix == nullptr || offset == nullptr || destination == nullptr || source == nullptr)
        return 1;
    const double ux = double(source[2]) - source[0], uy = double(source[3]) - source[1];
    const double vx = double(source[4]) - source[0], vy = double(source[5]) - source[1];
    const double det = ux * vy - uy * vx;
    // det is twice the signed area of the source triangle; near 0 the corners lie on a line and no
    // unique map exists.
    if (std::fabs(det) < 1.0 / 65536.0)
        return 1;
    const double px = double(destination[2]) - destination[0], py = double(destination[3]) - destination[1];
    const double qx = double(destination[4]) - destination[0], qy = double(destination[5]) - destination[1];
    // [m0 m2; m1 m3] [u v] = [p q]
    const double m0 = (px * vy - qx * uy) / det;
    const double m2 = (qx * ux - px * vx) / det;
    const double m1 = (py * vy - qy * uy) / det;
    const double m3 = (qy * ux - py * vx) / det;
    matrix[0] = float(m0);
    matrix[1] = float(m1);
    matrix[2] = float(m2);
    matrix[3] = float(m3);
    offset[0] = float(destination[0] - (source[0] * m0 + source[1] * m2));
    offset[1] = float(destination[1] - (source[0] * m1 + source[1] * m3));
    return 0;
}

NSL_API void nglTransformPoints(const float *matrix, const float *offset, float *out,
                                const float *in, int32_t count)
{
    if (matrix == nullptr || out == nullptr || in == nullptr)
        return;
    const float ox = offset != nullptr ? offset[0] : 0.0f;
    const float oy = offset != nullptr ? offset[1] : 0.0f;
    for (int32_t i = 0; i < count; ++i)
    {
        // Both coordinates are read before either is written, so out and in may be the same array.
        const float x = in[2 * i], y = in[2 * i + 1];
        out[2 * i] = x * matrix[0] + y * matrix[2] + ox;
        out[2 * i + 1] = x * matrix[1] + y * matrix[3] + oy;
    }
}

NSL_API uint32_t nglCompositePixel(uint32_t back, uint32_t front)
{
    // The share of the back pixel that shows through. The front colour is added unscaled below, so
    // front is expected with its colour already multiplied by its alpha.
    const uint32_t k = 255 - (front >> 24);
    // The two roundings can differ by one: a product of 128 gives 1 in the integer form and 0 in
    // the SSE form.
    const bool sse = (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;
    auto scale = [sse](uint32_t x) -> uint32_t {
        // Integer form: x/256 rounded by adding bit 7; SSE form: (x*257)>>16.
        return sse ? (x * 257) >> 16 : (x >> 8) + ((x >> 7) & 1);
    };
    uint32_t result = 0;
    for (int shift = 0; shift < 24; shift += 8)
    {
        uint32_t c = ((front >> shift) & 0xFF) + scale(((back >> shift) & 0xFF) * k);
        result |= (c > 255 ? 255 : c) << shift;
    }
    // Alpha combines what both layers let through: with an opaque back pixel the product is 0 and
    // the result stays 255.
    const uint32_t alpha = 255 - scale((255 - (back >> 24)) * k);
    return result | alpha << 24;
}
