// Previous-generation image buffers: creation and layout, references and
// detach routines, views, flips, pixels, fills, GDI transfers and the small
// matrix and compositing routines.
#include "kernels/ngl_image_buffer.h"
#include "base/nsl_win32.h"
#include "tests/support/kernels/processor_forms.h"

#include <cmath>
#include <cstring>
#include "tests/kernels/image_buffer_holder.h"

#include <gtest/gtest.h>
#include <vector>

namespace {


// Builds small image buffers, runs one routine on each and compares header fields, row pointers or
// pixels with values worked out by hand. Make hands the new buffer to an owning Buffer, so tests
// that count references call nglCreateImageBuffer directly instead. nglSetPixel and nglGetPixel
// are tested themselves and also serve as the tools of the flip, fill, device and duplicate tests,
// so a fault in them shows up in several places. Tests whose routine may run in several processor
// forms repeat their body through ForEachProcessorForm. The detach order list is shared at file
// level and has to be cleared before use.
Buffer Make(int32_t width, int32_t height, uint32_t bits, uint32_t flags = 0, uint32_t format = 1)
{
    return Buffer(nglCreateImageBuffer(format, width, height, bits, flags));
}

TEST(NglImageBuffer, CreationLayout)
{
    // A request for 0 by 0 still succeeds: both sizes are raised to 1, so one row of 32 bits
    // exists.
    Buffer tiny = Make(0, 0, 32);
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->headerSize, 76u);
    EXPECT_EQ(tiny->width, 1);
    EXPECT_EQ(tiny->height, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tiny.get()) & 15, 0u);
    EXPECT_EQ(tiny->bytesPerLine, 16); // 32 bits rounded up to 128

    Buffer four = Make(5, 3, 4);
    ASSERT_NE(four, nullptr);
    ASSERT_EQ(four->paletteCount, 16u);
    // The starting palette is a grey ramp that repeats the index in three bytes, so entry 10 is
    // 0x0A0A0A and the last entry is 0x0F0F0F, not white.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(four->palette[i], i * 0x010101u);

    // The side-by-side flag doubles the row: 100 pixels * 24 bits * 2 pictures gives 4800 bits,
    // padded to a multiple of 128.
    Buffer wide = Make(100, 7, 24, 0, 1 | NGL_FORMAT_FLAG_SIDE_BY_SIDE);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->bytesPerLine, 608); // 4800 bits -> 4864
    EXPECT_EQ(wide->imageSize, 608 * 7);
    EXPECT_EQ(wide->widthMask, 63u); // largest 2^k-1 not above 100
    // A height of 7 is already 2^3-1, so the mask equals the height.
    EXPECT_EQ(wide->heightMask, 7u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide->pixels) & 15, 0u);
    for (int32_t i = 0; i < 7; ++i)
        EXPECT_EQ(wide->rowTable[i], wide->pixels + i * 608);
}

TEST(NglImageBuffer, SizesOverflowingThirtyTwoBitsFail)
{
    // Each of these wraps around in 32-bit size arithmetic.
    EXPECT_EQ(nglCreateImageBuffer(1, 0x7FFFFFFF, 1, 32, 0), nullptr);
    // 65536 * 65536 is 2^32, which becomes 0 in 32 bits, so an unchecked size would look small
    // enough to allocate.
    EXPECT_EQ(nglCreateImageBuffer(1, 65536, 65536, 32, 0), nullptr);
    // A row of one byte still takes 16 after padding, and 16 * 0x7FFFFFF0 no longer fits in 32
    // bits.
    EXPECT_EQ(nglCreateImageBuffer(1, 1, 0x7FFFFFF0, 8, 0), nullptr);
    EXPECT_EQ(nglCreateImageBuffer(1, 65536, 65536, 32, NGL_BUFFER_DIB_SECTION), nullptr);
    // A 4 by 4 image is small, so the refusal here comes from the depth of 33 bits and not from
    // the size.
    EXPECT_EQ(nglCreateImageBuffer(1, 4, 4, 33, 0), nullptr);
}

// The node has to stay the first member: Detach is handed the node's address and casts it back to
// DetachLog, which works only while both share one address.
struct DetachLog
{
    NGL_IMAGE_BUFFER_INTERFACE node{};
    int calls = 0;
    bool freesItself = false;
};
// Holds 1 for a node that stays alive and 2 for one that deletes itself. It outlives the nodes, so
// the order can be checked after the second log is gone.
std::vector<int> g_detachOrder;

// The order is recorded before the delete because log can't be read afterwards. Since a node may
// free itself here, the release that walks the chain must fetch the next pointer before it calls
// the routine.
void Detach(NGL_IMAGE_INFO *, NGL_IMAGE_BUFFER_INTERFACE *node)
{
    auto *log = reinterpret_cast<DetachLog *>(node);
    ++log->calls;
    g_detachOrder.push_back(log->freesItself ? 2 : 1);
    if (log->freesItself)
        delete log;
}

TEST(NglImageBuffer, ReferencesAndDetachRoutines)
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(1, 8, 8, 32, 0);
    ASSERT_NE(image, nullptr);
    DetachLog first;
    // This log lives on the heap because its own routine deletes it; the first one is on the stack
    // and must leave freesItself false.
    auto *second = new DetachLog;
    second->freesItself = true;
    first.node.detach = Detach;
    first.node.next = &second->node;
    second->node.detach = Detach;
    image->interfaces = &first.node;
    g_detachOrder.clear();

    // Both calls return 0 for success, not the count. A new buffer holds one reference: after this
    // add, the first release leaves the routines uncalled and the second one runs them.
    EXPECT_EQ(nglAddRefImageBuffer(image), 0);
    EXPECT_EQ(nglReleaseImageBuffer(image), 0);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(nglReleaseImageBuffer(image), 0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(g_detachOrder, (std::vector<int>{1, 2}));

    // The refused headers fail for different reasons: view carries the 48-byte header size of a
    // view instead of 76, and the last pointer lies 4 bytes past a 16-byte boundary, although a
    // header with size 76 sits 12 bytes further on.
    NGL_IMAGE_INFO view = {};
    view.headerSize = 48;
    alignas(16) uint8_t misaligned[96] = {};
    reinterpret_cast<NGL_IMAGE_INFO *>(misaligned + 16)->headerSize = 76;
    EXPECT_EQ(nglReleaseImageBuffer(nullptr), 1);
    EXPECT_EQ(nglReleaseImageBuffer(&view), 1);
    EXPECT_EQ(nglAddRefImageBuffer(reinterpret_cast<NGL_IMAGE_INFO *>(misaligned + 4)), 1);
}

TEST(NglImageBuffer, FlipTwiceRestoresHeader)
{
    Buffer image = Make(6, 5, 32);
    ASSERT_NE(image, nullptr);
    // Marks the bottom row, row 4 of 5, so that the flip can be seen to bring it to row 0.
    nglSetPixel(image.get(), 0, 4, 0x11223344);
    NGL_IMAGE_INFO before;
    std::memcpy(&before, image.get(), sizeof before);
    std::vector<uint8_t *> rows(image->rowTable, image->rowTable + 5);
    ASSERT_EQ(nglFlipImageVertical(image.get()), 0);
    // The flip shows in the header: line step and size change sign, and the row table is reversed
    // so that row 0 starts where row 4 did. Code that walks rows has to accept a negative step.
    EXPECT_EQ(image->bytesPerLine, -before.bytesPerLine);
    EXPECT_EQ(image->imageSize, -before.imageSize);
    EXPECT_EQ(nglGetPixel(image.get(), 0, 0), 0x11223344u);
    EXPECT_EQ(image->rowTable[0], rows[4]);
    ASSERT_EQ(nglFlipImageVertical(image.get()), 0);
    EXPECT_EQ(std::memcmp(&before, image.get(), sizeof before), 0);
    EXPECT_EQ(std::vector<uint8_t *>(image->rowTable, image->rowTable + 5), rows);
}

TEST(NglImageBuffer, ClipImageView)
{
    Buffer image = Make(1024, 768, 32);
    ASSERT_NE(image, nullptr);
    NGL_IMAGE_INFO view;
    // Rectangles here are x, y, width and height, unlike NGL_RECT, which holds inclusive edges.
    const int32_t whole[] = {0, 0, 1024, 768};
    ASSERT_EQ(nglClipImageView(&view, image.get(), whole), 0);
    EXPECT_EQ(view.headerSize, 48u);
    EXPECT_EQ(view.width, 1024);
    // Spans x from -50 up to -10, so nothing of it lies in the image and the call returns 1.
    const int32_t left[] = {-50, 0, 40, 10};
    EXPECT_EQ(nglClipImageView(&view, image.get(), left), 1);
    // Starts 10 pixels left of the image, so a width of 30 shrinks to 20. From row 5, the height
    // of 1000 is cut to 768 - 5 = 763. The view's pixels move down five rows but not sideways,
    // because x is cut to 0.
    const int32_t negative[] = {-10, 5, 30, 1000};
    ASSERT_EQ(nglClipImageView(&view, image.get(), negative), 0);
    EXPECT_EQ(view.width, 20);
    EXPECT_EQ(view.height, 763);
    EXPECT_EQ(view.pixels, image->pixels + 5 * image->bytesPerLine);
    EXPECT_EQ(view.imageSize, 763 * image->bytesPerLine);
    EXPECT_EQ(nglClipImageView(&view, nullptr, whole), 1);
}

TEST(NglImageBuffer, ClipDrawRect)
{
    // The clip edges are inclusive. The output is x, y, width and height of the visible part,
    // counted inside the source image and not on the target.
    const NGL_RECT clip = {10, 10, 99, 99};
    const int32_t size[] = {50, 40};
    int32_t out[4];
    const NGL_POINT inside = {20, 20};
    ASSERT_NE(nglClipDrawRect(out, &clip, nullptr, &inside, size), nullptr);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 0, 50, 40}));
    // The draw covers x 0 to 49 and y 80 to 119. The clip removes 10 columns on the left, leaving
    // 40 from source x 10, and keeps rows 80 to 99, which are 20.
    const NGL_POINT overhang = {0, 80};
    ASSERT_NE(nglClipDrawRect(out, &clip, nullptr, &overhang, size), nullptr);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{10, 0, 40, 20}));
    // The source rectangle is first held to the 50 by 40 image: x -5 to 59 becomes 0 to 49, and
    // rows 2 to 9 give a height of 8.
    const NGL_RECT source = {-5, 2, 59, 9};
    ASSERT_NE(nglClipDrawRect(out, &clip, &source, &inside, size), nullptr);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 2, 50, 8}));
    const NGL_POINT outside = {200, 20};
    EXPECT_EQ(nglClipDrawRect(out, &clip, nullptr, &outside, size), nullptr);
    EXPECT_EQ(nglClipDrawRect(out, &clip, nullptr, &inside, nullptr), nullptr);
}

TEST(NglImageBuffer, PixelsPerDepth)
{
    struct Case
    {
        uint32_t bits;
        uint32_t value;
        int32_t x;
        uint8_t byte0; // the byte holding the pixel after writing at x
    };
    // Below 8 bits the leftmost pixel takes the high bits: pixel 1 at 1 bit is 0x40, and pixel 0
    // at 4 bits fills the upper half of its byte. From 16 bits up the low byte comes first, so
    // 0xBEEF starts with 0xEF.
    const Case cases[] = {{1, 1, 1, 0x40}, {4, 0xA, 0, 0xA0}, {4, 0x5, 1, 0x05},
                          {8, 0x7F, 2, 0x7F}, {16, 0xBEEF, 1, 0xEF}, {24, 0x123456, 1, 0x56},
                          {32, 0x89ABCDEF, 1, 0xEF}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.bits);
        Buffer image = Make(9, 3, c.bits);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(nglSetPixel(image.get(), c.x, 1, c.value), 0);
        EXPECT_EQ(nglGetPixel(image.get(), c.x, 1), c.value);
        const uint8_t *row = image->pixels + image->bytesPerLine;
        // The division rounds down to the byte where the pixel starts: pixel 1 at 4 bits begins at
        // bit 4, in byte 0, while at 24 bits it begins in byte 3.
        EXPECT_EQ(row[c.x * int32_t(c.bits) / 8], c.byte0);
        EXPECT_EQ(nglGetPixel(image.get(), c.x + 1, 1), 0u); // neighbours untouched
        // Reads outside the image return 0, which a caller can't tell from a pixel of value 0;
        // writes outside report 1.
        EXPECT_EQ(nglGetPixel(image.get(), -1, 1), 0u);
        EXPECT_EQ(nglGetPixel(image.get(), 9, 1), 0u);
        EXPECT_EQ(nglSetPixel(image.get(), 0, 3, 1), 1);
    }
}

TEST(NglImageBuffer, FillEveryForm)
{
    ForEachProcessorForm([](uint32_t) {
        Buffer bytes = Make(5, 4, 8);
        ASSERT_NE(bytes, nullptr);
        // The value is wider than the pixel, so only its low byte, 0xC7, may reach the buffer.
        ASSERT_EQ(nglFillImageBuffer(bytes.get(), 0x1C7), 0);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 5; ++x)
                EXPECT_EQ(nglGetPixel(bytes.get(), x, y), 0xC7u);
        // This byte lies just past the four rows; a fill running beyond the height would leave
        // 0xC7 in it.
        EXPECT_EQ(bytes->pixels[4 * bytes->bytesPerLine], 0); // the spare row
        for (uint32_t bits : {16u, 24u, 32u})
        {
            Buffer image = Make(7, 3, bits);
            ASSERT_EQ(nglFillImageBuffer(image.get(), 0xFF123456), 0);
            // 32 bits is handled apart because shifting a 32-bit 1 by 32 is undefined. For 16 bits
            // the mask is 0xFFFF, so 0x3456 is expected.
            const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
            for (int32_t x = 0; x < 7; ++x)
                EXPECT_EQ(nglGetPixel(image.get(), x, 2), 0xFF123456u & mask);
        }
    });
    Buffer four = Make(5, 4, 4);
    EXPECT_EQ(nglFillImageBuffer(four.get(), 1), 1);
    // The view is refused although its parent is a 32-bit buffer, a depth that can be filled.
    NGL_IMAGE_INFO view;
    const int32_t r[] = {0, 0, 2, 2};
    Buffer image = Make(4, 4, 32);
    ASSERT_EQ(nglClipImageView(&view, image.get(), r), 0);
    EXPECT_EQ(nglFillImageBuffer(&view, 1), 1);
}

TEST(NglImageBuffer, SideBySideView)
{
    Buffer image = Make(10, 2, 32, 0, 1 | NGL_FORMAT_FLAG_SIDE_BY_SIDE);
    NGL_IMAGE_INFO view;
    ASSERT_EQ(nglGetSideBySideView(image.get(), &view), 0);
    EXPECT_EQ(view.headerSize, 48u);
    // The second picture starts 10 pixels * 4 bytes into the same row, straight after the first
    // and before any padding.
    EXPECT_EQ(view.pixels, image->pixels + 40);
    EXPECT_EQ(view.width, 10);
    Buffer plain = Make(10, 2, 32);
    EXPECT_EQ(nglGetSideBySideView(plain.get(), &view), 1);
}

std::vector<uint32_t> ReadDcPixels(HDC dc, HBITMAP bitmap, int32_t width, int32_t height)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height asks GDI for the top row first, so pixels[0] is the top left pixel however
    // the bitmap stores its rows.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    std::vector<uint32_t> pixels(size_t(width) * height);
    GetDIBits(dc, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
    return pixels;
}

struct MemoryTarget
{
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap;
    HGDIOBJ old;
    MemoryTarget(int32_t w, int32_t h)
    {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        // A positive height makes this a bottom-up bitmap.
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void *bits = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        old = SelectObject(dc, bitmap);
    }
    ~MemoryTarget()
    {
        // The earlier bitmap goes back in first, because GDI does not delete a bitmap that is
        // still selected into a DC.
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
};

// Both paths show the buffer's rows bottom-up, as a bottom-up DIB does; a
// flipped buffer (as the displays use them) shows in row order.
void ExpectDeviceRows(uint32_t bufferFlags)
{
    for (bool flip : {false, true})
    {
        SCOPED_TRACE(flip);
        Buffer image = Make(3, 4, 32, bufferFlags);
        ASSERT_NE(image, nullptr);
        // Makes sure the buffer is of the requested kind before drawing, so one path can't pass in
        // place of the other.
        ASSERT_EQ(image->bufferFlags & 1, bufferFlags & 1);
        if (flip)
            nglFlipImageVertical(image.get());
        // Pixels are written after the flip, so y counts rows in the buffer's current order. Each
        // value names its own place: x 2, y 3 gives 0x402.
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 3; ++x)
                nglSetPixel(image.get(), x, y, 0x100u * (y + 1) + x);
        MemoryTarget target(3, 4);
        ASSERT_EQ(nglDrawImageToDevice(reinterpret_cast<HDC__ *>(target.dc), image.get(), 0, 0, nullptr, nullptr), 0);
        // GDI may hold drawing calls in a batch; flushing finishes them before the bitmap is read.
        GdiFlush();
        std::vector<uint32_t> got = ReadDcPixels(target.dc, target.bitmap, 3, 4);
        // Unflipped, device row 0 shows buffer row 3, so 0x400 is expected at x 0; flipped, it
        // shows row 0 and 0x100. The mask leaves out the top byte, which carries no colour.
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 3; ++x)
                EXPECT_EQ(got[y * 3 + x] & 0xFFFFFF, 0x100u * ((flip ? y : 3 - y) + 1) + x) << x << "," << y;
    }
}

TEST(NglImageBuffer, DibSectionBlitsIntoAnotherDc)
{
    Buffer image = Make(4, 3, 32, NGL_BUFFER_DIB_SECTION);
    ASSERT_NE(nglGetImageDC(image.get()), nullptr);
    Buffer plain = Make(4, 3, 32);
    EXPECT_EQ(nglGetImageDC(plain.get()), nullptr);
    ExpectDeviceRows(NGL_BUFFER_DIB_SECTION);
}

TEST(NglImageBuffer, FlippedBufferKeepsRowOrderOnDevice)
{
    ExpectDeviceRows(0);
    // The right edge lies left of the left edge, so there is nothing to draw. That counts as
    // success, even with a null DC.
    const NGL_RECT empty = {2, 2, 1, 5};
    Buffer image = Make(3, 4, 32);
    EXPECT_EQ(nglDrawImageToDevice(nullptr, image.get(), 0, 0, nullptr, &empty), 0);
}

TEST(NglImageBuffer, RotationMatrixWithCentre)
{
    ForEachProcessorForm([](uint32_t) {
        float m[4];
        NGL_POINT position = {100, 50};
        const NGL_POINT centre = {10, 20};
        // The angles are in degrees. At 90 the cosine terms vanish, leaving the first scale, 2, in
        // m[1] and the second, negated, in m[2]. The position is read and then overwritten with
        // the adjusted one.
        nglMakeRotationMatrix(m, &position, &centre, 2.0f, 1.0f, 90.0f, 90.0f, 0);
        EXPECT_NEAR(m[0], 0.0f, 1e-5);
        EXPECT_NEAR(m[1], 2.0f, 1e-5);
        EXPECT_NEAR(m[2], -1.0f, 1e-5);
        EXPECT_NEAR(m[3], 0.0f, 1e-5);
        // 100 - 10*0 - 20*(-1) = 120; 50 - 10*2 - 20*0 = 30.
        EXPECT_EQ(position.x, 120);
        EXPECT_EQ(position.y, 30);
        float cs[2];
        // This angle is in radians, with the cosine stored first. 7 is more than a full turn of
        // about 6.28, so angles beyond one turn are covered.
        nglSinCos(cs, 7.0f);
        EXPECT_NEAR(cs[0], std::cos(7.0), 1e-6);
        EXPECT_NEAR(cs[1], std::sin(7.0), 1e-6);
    });
}

TEST(NglImageBuffer, AffineFromTrianglesAndTransform)
{
    // Each array holds three x, y pairs. The source edge (10, 0) becomes (0, 20) and (0, 5)
    // becomes (-10, 0), which is a quarter turn with scale 2, and the first corner gives the
    // offset (3, 4).
    const float src[] = {0, 0, 10, 0, 0, 5};
    const float dst[] = {3, 4, 3, 24, -7, 4};
    float m[4], offset[2];
    ASSERT_EQ(nglAffineFromTriangles(m, offset, dst, src), 0);
    float out[6];
    nglTransformPoints(m, offset, out, src, 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(out[i], dst[i], 1e-4) << i;
    // The two source edges have a cross product of 1/131072 here, too close to a line to solve,
    // while 1/32768 below is accepted; the limit lies between them.
    const float thin[] = {0, 0, 1, 0, 0, 1.0f / 131072};
    EXPECT_EQ(nglAffineFromTriangles(m, offset, dst, thin), 1);
    const float enough[] = {0, 0, 1, 0, 0, 1.0f / 32768};
    EXPECT_EQ(nglAffineFromTriangles(m, offset, dst, enough), 0);
}

TEST(NglImageBuffer, CompositePixelForms)
{
    // Integer form: (x >> 8) + bit 7; SSE form: (x * 257) >> 16.
    struct Case
    {
        uint32_t back, front, integer, sse;
    };
    // In the second row, each colour of back is scaled by 255 - 128: 128 * 127 = 16256. The
    // integer form gives 63 + 1 and the SSE form 63; adding front's 64 makes 0x80 or 0x7F. In the
    // first row an all-zero front still lowers 0xFF to 0xFE, and in the last the sum is held at
    // 0xFF.
    const Case cases[] = {
        {0xFFFFFFFF, 0x00000000, 0xFFFEFEFE, 0xFFFEFEFE},
        {0x80808080, 0x80404040, 0xC0808080, 0xC07F7F7F},
        {0x00FF00FF, 0xFF112233, 0xFF112233, 0xFF112233},
        {0xFFC8C8C8, 0x40F0F0F0, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    ForEachProcessorForm([&](uint32_t form) {
        for (const Case &c : cases)
            EXPECT_EQ(nglCompositePixel(c.back, c.front), (form & 0x08) ? c.sse : c.integer)
                << std::hex << c.back << " " << c.front;
    });
}

} // namespace

namespace {

TEST(NglImageBuffer, Duplicate)
{
    Buffer source = Make(8, 6, 32);
    nglSetPixel(source.get(), 3, 2, 0x44332211);
    // The edges are inclusive, so 2 to 5 and 1 to 4 make a 4 by 4 image. It shares the source's
    // pixels, starting one row down and 2 * 4 bytes in, so source pixel (3, 2) appears at (1, 1)
    // and the source has to outlive it.
    const NGL_RECT rect = {2, 1, 5, 4};
    Buffer shared(nglDuplicateImageBuffer(source.get(), &rect, 0));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->headerSize, 76u);
    EXPECT_EQ(shared->width, 4);
    EXPECT_EQ(shared->height, 4);
    EXPECT_EQ(shared->pixels, source->pixels + source->bytesPerLine + 8);
    EXPECT_EQ(shared->rowTable[1], shared->pixels + source->bytesPerLine);
    EXPECT_EQ(nglGetPixel(shared.get(), 1, 1), 0x44332211u);
    shared.reset(); // frees only its own block
    EXPECT_EQ(nglGetPixel(source.get(), 3, 2), 0x44332211u);

    // A keyed palette image is converted instead of shared: the result has 32 bits, the key index
    // 9 becomes 0, and index 5 becomes its grey with alpha 255.
    Buffer keyed = Make(4, 4, 8, 0, 1 | NGL_FORMAT_FLAG_PALETTE | NGL_FORMAT_FLAG_CLIPPING);
    keyed->keyColor = 9;
    nglSetPixel(keyed.get(), 0, 0, 9);
    nglSetPixel(keyed.get(), 1, 0, 5);
    Buffer converted(nglDuplicateImageBuffer(keyed.get(), nullptr, 0));
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->bitsPerPixel, 32u);
    EXPECT_EQ(converted->format, 0x4000001u);
    EXPECT_EQ(nglGetPixel(converted.get(), 0, 0), 0u);
    EXPECT_EQ(nglGetPixel(converted.get(), 1, 0), 0xFF050505u);

    const NGL_RECT empty = {3, 3, 2, 5};
    EXPECT_EQ(nglDuplicateImageBuffer(source.get(), &empty, 0), nullptr);
    const NGL_RECT outside = {20, 20, 30, 30};
    EXPECT_EQ(nglDuplicateImageBuffer(source.get(), &outside, 0), nullptr);
}

} // namespace
