// Images and GDI: the DIB-section copy of an image, drawing through it,
// and images made from bitmap, icon and cursor handles.
#include "common/kovaragl/kgl_image_object.h"
#include "win32/kovaragl/kgl_icon_image_buffer.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

#include "base/nsl_win32.h"
#include "tests/kovaragl/image_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace KovaraGL;
using kgl_test::PixelOf;

namespace {

// A 32-bit top-down description.
BITMAPINFO TopDown32(int width, int height)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height tells GDI that the first row in memory is the top one.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

// The 32-bit pixels of a bitmap, top row first.
std::vector<uint32_t> BitmapPixels(HDC hDC, HBITMAP hBitmap, int width, int height)
{
    // Rows of 32-bit pixels need no padding to the DIB's 4-byte alignment, so width * height
    // elements hold the bitmap exactly.
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    BITMAPINFO info = TopDown32(width, height);
    // GetDIBits returns the number of rows copied, so anything but the full height is a failure.
    EXPECT_EQ(::GetDIBits(hDC, hBitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS), height);
    return pixels;
}

// A 32-bit top-down DIB section holding the pixels.
HBITMAP MakeBitmap(int width, int height, const uint32_t *pPixels)
{
    BITMAPINFO info = TopDown32(width, height);
    void *pBits = nullptr;
    // The section's memory belongs to the bitmap and goes away with DeleteObject, which is left to
    // the caller. Without pPixels nothing is written to it here.
    HBITMAP h = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    if (h != nullptr && pPixels != nullptr)
        std::memcpy(pBits, pPixels, static_cast<size_t>(width) * height * 4);
    return h;
}

// A monochrome bitmap from rows of 16 bits (leftmost pixel the top bit).
HBITMAP MakeMask(int width, int height, const std::vector<uint16_t> &rows)
{
    // CreateBitmap expects rows aligned to 16 bits, so each row takes two bytes, which limits this
    // helper to widths up to 16. The vector must hold at least height rows.
    std::vector<uint8_t> bits(static_cast<size_t>(height) * 2);
    for (int y = 0; y < height; ++y)
    {
        // The high byte goes first because the leftmost pixel is the top bit of a row's first
        // byte; storing the uint16_t as it lies in memory would swap the two halves.
        bits[2 * y] = static_cast<uint8_t>(rows[y] >> 8);
        bits[2 * y + 1] = static_cast<uint8_t>(rows[y]);
    }
    return ::CreateBitmap(width, height, 1, 1, bits.data());
}

} // namespace

TEST(ImageDIBSection, CommitsTheDirtyAreaOnly)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(40, 20, formatRGB, 32, 0, 1, 0), 0);
    const uint32_t blue = 0xFF0000FFu;
    ASSERT_EQ(image.FillImage(&blue, nullptr), 0);
    KGLImageWin32DIBitmap *pDIB = KGLImageWin32DIBitmap::GetFromImage(&image);
    ASSERT_NE(pDIB, nullptr);
    // A second look-up returns the same object, so the copy stays attached to the image instead of
    // being built anew.
    EXPECT_EQ(KGLImageWin32DIBitmap::GetFromImage(&image), pDIB);
    ASSERT_NE(pDIB->GetBits(), nullptr);
    // The first commit copied the whole image; the description reads the
    // bottom-up rows top row first.
    const KGLImageBuffer &pixels = pDIB->GetPixelBuffer();
    // 40 pixels of 4 bytes make 160; the negative sign steps upwards through memory from the top
    // row, which is stored last.
    EXPECT_EQ(pixels.pitchLine, -160);
    EXPECT_EQ(kgl_test::PixelAt(&pixels, 39, 19), blue);
    EXPECT_FALSE(pDIB->IsWholeDirty());
    EXPECT_FALSE(pDIB->IsAreaDirty());

    // Two changed rectangles join; a commit without changes copies nothing.
    KGLImageRect a(0, 0, 10, 10), b(20, 5, 10, 10);
    pDIB->InvalidateRect(nullptr, &a);
    pDIB->InvalidateRect(nullptr, &b);
    // The dirty area is one bounding rectangle, not a list: right edges 10 and 30 and bottom edges
    // 10 and 15 give 30 x 15 from (0, 0), including the gap between the two.
    const KGLImageRect &dirty = pDIB->GetDirtyRect();
    EXPECT_EQ(dirty.x, 0);
    EXPECT_EQ(dirty.y, 0);
    EXPECT_EQ(dirty.w, 30);
    EXPECT_EQ(dirty.h, 15);
    // This commit consumes the dirty area, so the marker has to be written after it.
    pDIB->UpdateFromBuffer(image.GetImageBuffer());
    // The marker goes into the DIB copy alone, while the image still holds blue there. It survives
    // the next UpdateFromBuffer only if that call copies nothing.
    kgl_test::SetPixel(const_cast<KGLImageBuffer *>(&pixels), 0, 0, 0x12345678u);
    pDIB->UpdateFromBuffer(image.GetImageBuffer());
    EXPECT_EQ(kgl_test::PixelAt(&pixels, 0, 0), 0x12345678u);

    // Writing through the image marks its change, and the next look-up
    // copies it.
    const uint32_t red = 0xFFFF0000u;
    ASSERT_EQ(image.SetPixel(5, 6, &red), 0);
    // The look-up itself commits the change, and the pixel description taken earlier still reads
    // the copy because the object is the same.
    ASSERT_EQ(KGLImageWin32DIBitmap::GetFromImage(&image), pDIB);
    EXPECT_EQ(kgl_test::PixelAt(&pixels, 5, 6), red);
    EXPECT_EQ(KGLImageWin32DIBitmap::GetFromImage(nullptr), nullptr);
}

// Full green in 5-6-5 is 0x07E0, bits 5 to 10. A 5-5-5 reading takes bit 10 as the lowest bit of
// red, so a red value of exactly 0 shows that the DIB carries the right colour masks.
TEST(ImageDIBSection, SixteenBitImagesKeepTheirColours)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(2, 1, formatRGB, 16, 0, 1, 0), 0);
    ASSERT_EQ(image.SetPixelColor(0, 0, 0xFF00FF00u), 0);
    KGLImageWin32DIBitmap *pDIB = KGLImageWin32DIBitmap::GetFromImage(&image);
    ASSERT_NE(pDIB, nullptr);
    ASSERT_NE(pDIB->GetBits(), nullptr);
    // Read as 5-5-5 the word 0x07E0 would show red.
    const COLORREF c = ::GetPixel(pDIB->GetDC(), 0, 0);
    EXPECT_EQ(GetRValue(c), 0);
    // A lower bound is enough, since the exact 8-bit value depends on how the 6-bit green is
    // widened.
    EXPECT_GE(GetGValue(c), 0xF8);
    EXPECT_EQ(GetBValue(c), 0);
}

// An 8-bit DIB shows palette entries, not levels. The colour read back equals the stored byte only
// if entry 0x60 of the section's colour table is the grey (0x60, 0x60, 0x60).
TEST(ImageDIBSection, EightBitImagesShowTheirLevels)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(2, 1, formatGray, 8, 0, 1, 0), 0);
    const uint8_t level = 0x60;
    ASSERT_EQ(image.SetPixel(1, 0, &level), 0);
    KGLImageWin32DIBitmap *pDIB = KGLImageWin32DIBitmap::GetFromImage(&image);
    ASSERT_NE(pDIB, nullptr);
    ASSERT_NE(pDIB->GetBits(), nullptr);
    EXPECT_EQ(::GetPixel(pDIB->GetDC(), 1, 0) & 0xFFFFFF, RGB(0x60, 0x60, 0x60));
}

TEST(ImageGDI, DrawByBitBltAndStretchBlt)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(4, 4, formatRGB, 32, 0, 1, 0), 0);
    const uint32_t green = 0xFF00FF00u, red = 0xFFFF0000u;
    ASSERT_EQ(image.FillImage(&green, nullptr), 0);
    KGLImageRect corner(0, 0, 2, 2);
    ASSERT_EQ(image.FillImage(&red, &corner), 0);

    HDC hDC = ::CreateCompatibleDC(nullptr);
    ASSERT_NE(hDC, nullptr);
    HBITMAP hTarget = MakeBitmap(8, 8, nullptr);
    ASSERT_NE(hTarget, nullptr);
    // The old bitmap is kept so that it can be selected back before the target is read and
    // deleted.
    HGDIOBJ hOld = ::SelectObject(hDC, hTarget);
    ::PatBlt(hDC, 0, 0, 8, 8, BLACKNESS);

    // Without a size or source rectangle the whole image is drawn unscaled, covering (1, 1) to (4,
    // 4) of the black target.
    ASSERT_EQ(image.Draw(hDC, 1, 1, nullptr, nullptr, SRCCOPY), 0);
    // Doubled: the 2 x 2 red corner becomes 4 x 4 at (4, 4).
    const KGLSize twice(4, 4);
    ASSERT_EQ(image.Draw(hDC, 4, 4, &twice, &corner, SRCCOPY), 0);
    // The source rectangle lies wholly outside the 4 x 4 image, so there is nothing to draw and
    // the result is 1.
    KGLImageRect outside(10, 10, 2, 2);
    EXPECT_EQ(image.Draw(hDC, 0, 0, nullptr, &outside, SRCCOPY), 1);
    EXPECT_EQ(image.Draw(nullptr, 0, 0, nullptr, nullptr, SRCCOPY), 1);
    ::SelectObject(hDC, hOld);

    // GetDIBits requires that the bitmap is not selected into a device context, hence the
    // SelectObject just before. The top byte is masked off below because only the colours matter.
    const std::vector<uint32_t> got = BitmapPixels(hDC, hTarget, 8, 8);
    EXPECT_EQ(got[0] & 0xFFFFFF, 0u);
    EXPECT_EQ(got[1 * 8 + 1] & 0xFFFFFF, 0xFF0000u);
    // Target (3, 1) shows image pixel (2, 0), the first green one to the right of the red corner.
    EXPECT_EQ(got[1 * 8 + 3] & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(got[4 * 8 + 7] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(got[7 * 8 + 7] & 0xFFFFFF, 0xFF0000u);
    ::DeleteObject(hTarget);
    ::DeleteDC(hDC);

    // An image without pixels returns 1 even with a valid device context.
    KGLImage empty;
    HDC hScreen = ::CreateCompatibleDC(nullptr);
    EXPECT_EQ(empty.Draw(hScreen, 0, 0, nullptr, nullptr, SRCCOPY), 1);
    ::DeleteDC(hScreen);
}

TEST(ImageGDI, ImagesFromBitmapsAndIcons)
{
    const uint32_t colours[16] = {0xFF112233u, 0xFF445566u, 0xFF778899u, 0xFFAABBCCu,
                                  0xFF010203u, 0xFF040506u, 0xFF070809u, 0xFF0A0B0Cu,
                                  0xFF808080u, 0xFF808080u, 0xFF808080u, 0xFF808080u,
                                  0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    HBITMAP hColour = MakeBitmap(4, 4, colours);
    ASSERT_NE(hColour, nullptr);
    KGLImage fromBitmap;
    ASSERT_EQ(fromBitmap.CreateFromBitmap(hColour, 0), 0);
    EXPECT_EQ(fromBitmap.GetWidth(), 4);
    EXPECT_EQ(PixelOf(fromBitmap, 1, 0) & 0xFFFFFF, 0x445566u);
    // Column 3 of row 1 is colours[7]; a picture turned upside down would give 0x808080 here.
    EXPECT_EQ(PixelOf(fromBitmap, 3, 1) & 0xFFFFFF, 0x0A0B0Cu);
    EXPECT_EQ(fromBitmap.CreateFromBitmap(nullptr, 0), 1);

    // A colour icon: the AND mask's set pixels are transparent, the others
    // opaque with their colours; the hot spot is the origin.
    HBITMAP hMask = MakeMask(4, 4, {0x8000, 0x0000, 0x0000, 0xF000});
    ICONINFO info = {};
    // FALSE makes this a cursor. Windows ignores the given hot spot for icons and uses the centre,
    // which would be (2, 2) here instead of (1, 2).
    info.fIcon = FALSE;
    info.xHotspot = 1;
    info.yHotspot = 2;
    info.hbmMask = hMask;
    info.hbmColor = hColour;
    HICON hIcon = ::CreateIconIndirect(&info);
    ASSERT_NE(hIcon, nullptr);
    KGLImage fromIcon;
    ASSERT_EQ(fromIcon.CreateFromIcon(hIcon, 0), 0);
    EXPECT_EQ(fromIcon.GetWidth(), 4);
    EXPECT_EQ(fromIcon.GetHeight(), 4);
    // A transparent pixel loses its colour as well as its alpha: 0x112233 becomes 0.
    EXPECT_EQ(PixelOf(fromIcon, 0, 0), 0u);
    EXPECT_EQ(PixelOf(fromIcon, 1, 0), 0xFF445566u);
    EXPECT_EQ(PixelOf(fromIcon, 2, 3), 0u);
    KGLImageInfo got;
    ASSERT_EQ(fromIcon.GetImageInfo(&got), 0);
    EXPECT_EQ(got.ptOrigin.x, 1);
    EXPECT_EQ(got.ptOrigin.y, 2);
    ::DestroyIcon(hIcon);
    ::DeleteObject(hMask);
    ::DeleteObject(hColour);

    // A monochrome cursor: the mask is twice as tall (AND over XOR).
    // AND 0 XOR 0 black, AND 0 XOR 1 white, AND 1 XOR 0 transparent.
    HBITMAP hMono = MakeMask(16, 4, {0x00FF, 0x00FF, 0x0000, 0xFF00});
    ICONINFO mono = {};
    mono.xHotspot = 3;
    mono.hbmMask = hMono;
    HICON hCursor = ::CreateIconIndirect(&mono);
    ASSERT_NE(hCursor, nullptr);
    KGLImage fromCursor;
    ASSERT_EQ(fromCursor.CreateFromCursor(hCursor, 0), 0);
    EXPECT_EQ(fromCursor.GetHeight(), 2);
    // The same handle goes through the function that returns a bare buffer, which the caller has
    // to release.
    KGLImageBuffer *pBuffer = kglCreateImageBufferFromIcon(hCursor);
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_EQ(pBuffer->width, 16);
    EXPECT_EQ(pBuffer->height, 2);
    EXPECT_EQ(pBuffer->ptOrigin.x, 3);
    EXPECT_EQ(kgl_test::PixelAt(pBuffer, 0, 0), 0xFF000000u) << "AND 0, XOR 0";
    EXPECT_EQ(kgl_test::PixelAt(pBuffer, 0, 1), 0xFFFFFFFFu) << "AND 0, XOR 1";
    EXPECT_EQ(kgl_test::PixelAt(pBuffer, 8, 0), 0x00000000u) << "AND 1, XOR 0";
    kglReleaseImageBuffer(pBuffer);
    ::DestroyIcon(hCursor);
    ::DeleteObject(hMono);
    EXPECT_EQ(kglCreateImageBufferFromIcon(nullptr), nullptr);
}

TEST(ImageGDI, IconMaskOverTheCommonArea)
{
    uint32_t colour[3] = {0xFF204060u, 0xFF204060u, 0xFF204060u};
    // The mask is one pixel narrower than the colours, so only the first two colour pixels have a
    // mask value; the third must stay as it is.
    uint32_t mask[2] = {0x00000000u, 0x00FFFFFFu};
    KGLImageBuffer c, m;
    c.depth = m.depth = 32;
    c.pitchPixel = m.pitchPixel = 4;
    c.width = 3;
    c.height = 1;
    c.pitchLine = 12;
    c.ptrBuffer = reinterpret_cast<uint8_t *>(colour);
    m.width = 2;
    m.height = 1;
    m.pitchLine = 8;
    m.ptrBuffer = reinterpret_cast<uint8_t *>(mask);
    kglApplyIconMask(&c, &m);
    EXPECT_EQ(colour[0], 0xFF204060u) << "an AND mask of 0 keeps the colour opaque";
    EXPECT_EQ(colour[1], 0x00000000u);
    EXPECT_EQ(colour[2], 0xFF204060u) << "outside the mask";
    m.depth = 24;
    kglApplyIconMask(&c, &m);
    EXPECT_EQ(colour[0], 0xFF204060u);
}
