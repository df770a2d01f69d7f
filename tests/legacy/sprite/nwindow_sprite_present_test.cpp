// Window picture presentation: the parallel stretch (every part count
// gives the bytes of one part), GDI presentation into a device context
// unscaled and stretched, the margins, a minimised window, the layered
// window's blend and regions cut out of pictures.
#include "base/nsl_win32.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

#include "sprite_test_support.h"
#include "window_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A 32-bit top-down DIB section in a memory device context.
class Canvas
{
public:
    Canvas(int32_t width, int32_t height) : m_width(width), m_height(height)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        m_bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, reinterpret_cast<void **>(&m_bits), nullptr, 0);
        m_dc = CreateCompatibleDC(nullptr);
        m_old = SelectObject(m_dc, m_bitmap);
        std::fill(m_bits, m_bits + width * height, 0x00ABCDEFu);
    }
    ~Canvas()
    {
        SelectObject(m_dc, m_old);
        DeleteDC(m_dc);
        DeleteObject(m_bitmap);
    }
    HDC Dc() const { return m_dc; }
    uint32_t At(int32_t x, int32_t y) const
    {
        GdiFlush();
        return m_bits[y * m_width + x] & 0xFFFFFF;
    }

private:
    int32_t m_width;
    int32_t m_height;
    HBITMAP m_bitmap;
    HDC m_dc;
    HGDIOBJ m_old;
    uint32_t *m_bits = nullptr;
};

using Bound = windowtest::BoundWindow;

uint32_t PixelAt(const NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    const uint8_t *row = image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine;
    uint32_t value;
    std::memcpy(&value, row + x * 4, 4);
    return value & 0xFFFFFF;
}

// Turns the picture bottom-up in memory (as the layer keeps pictures)
// and fills it with a pattern that tells every pixel apart.
void FillPattern(NGL_IMAGE_INFO *image)
{
    if (image->bytesPerLine > 0)
        nglFlipImageVertical(image);
    for (int32_t y = 0; y < image->height; ++y)
        for (int32_t x = 0; x < image->width; ++x)
        {
            const uint32_t value = 0xFF000000u | uint32_t(x * 7 & 0xFF) << 16 | uint32_t(y * 11 & 0xFF) << 8 |
                                   uint32_t((x ^ y) * 5 & 0xFF);
            std::memcpy(image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine + x * 4, &value, 4);
        }
}

TEST(NWindowSpritePresent, ParallelStretchGivesTheBytesOfOnePart)
{
    NWindowSpriteInterface iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 64, 48, 32, 0);
    FillPattern(picture);
    const NGL_POINT offset{0, 0};
    const int32_t view[2] = {150, 107};
    iface.SetScaledView(&offset, view);
    ASSERT_EQ(iface.StretchToView(picture, 1), 0);
    auto bytes = [&]() {
        const NGL_IMAGE_INFO *s = iface.GetStretchImage();
        std::vector<uint32_t> out;
        for (int32_t y = 0; y < s->height; ++y)
            for (int32_t x = 0; x < s->width; ++x)
                out.push_back(PixelAt(s, x, y));
        return out;
    };
    const std::vector<uint32_t> reference = bytes();
    // The corners land on the source's corners.
    const NGL_IMAGE_INFO *s = iface.GetStretchImage();
    EXPECT_EQ(PixelAt(s, 0, 0), PixelAt(picture, 0, 0));
    EXPECT_EQ(PixelAt(s, 149, 106), PixelAt(picture, 63, 47));
    EXPECT_EQ(PixelAt(s, 149, 0), PixelAt(picture, 63, 0));
    for (uint32_t parts : {2u, 8u, 32u})
    {
        std::memset(s->pixels + (s->bytesPerLine < 0 ? (s->height - 1) * s->bytesPerLine : 0), 0,
                    static_cast<size_t>(s->height) * static_cast<size_t>(std::abs(s->bytesPerLine)));
        ASSERT_EQ(iface.StretchToView(picture, parts), 0);
        EXPECT_EQ(bytes(), reference) << parts << " parts";
    }
}

// Unscaled, the picture reaches the device context exactly; a scaled view
// with parallel stretching shows exactly the stretch buffer.
TEST(NWindowSpritePresent, GdiPresentationUnscaledAndStretched)
{
    NWindowSpriteInterface iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 100, 80, 32, 0);
    FillPattern(picture);
    Bound window(iface);
    {
        Canvas canvas(window.Width(), window.Height());
        iface.Present(window.Handle(), canvas.Dc(), &iface);
        for (int32_t y = 0; y < 80; y += 7)
            for (int32_t x = 0; x < 100; x += 3)
                ASSERT_EQ(canvas.At(x, y), PixelAt(picture, x, y)) << x << "," << y;
        EXPECT_EQ(canvas.At(100, 0), 0xABCDEFu);
    }
    iface.SetParallelStretch(true);
    const NGL_POINT offset{10, 6};
    const int32_t view[2] = {230, 170};
    iface.SetScaledView(&offset, view);
    Canvas canvas(window.Width(), window.Height());
    iface.Present(window.Handle(), canvas.Dc(), &iface);
    const NGL_IMAGE_INFO *stretch = iface.GetStretchImage();
    ASSERT_NE(stretch, nullptr);
    for (int32_t y = 0; y < 170; ++y)
        for (int32_t x = 0; x < 230; ++x)
            ASSERT_EQ(canvas.At(10 + x, 6 + y), PixelAt(stretch, x, y)) << x << "," << y;
    EXPECT_EQ(canvas.At(9, 6), 0xABCDEFu);
}

// Margins: tiles just outside the drawn area on each side, scaled with
// 0x02, and the rest of a side filled with the colour with 0x01.
TEST(NWindowSpritePresent, MarginsTileAndFill)
{
    NWindowSpriteInterface iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 100, 80, 32, 0);
    FillPattern(picture);
    Bound window(iface);
    const NGL_POINT offset{20, 30};
    const int32_t view[2] = {100, 80};
    iface.SetScaledView(&offset, view);

    // Only a fill: left of the view everything is the colour, from 0 to 20
    // across the whole client height.
    const NGL_IMAGE_INFO *none[5] = {};
    iface.SetMargins(NWindowSpriteInterface::marginFill, 0x123456, none);
    {
        Canvas canvas(window.Width(), window.Height());
        iface.Present(window.Handle(), canvas.Dc(), &iface);
        for (int32_t y = 0; y < window.Height(); y += 5)
        {
            EXPECT_EQ(canvas.At(0, y), 0x123456u);
            EXPECT_EQ(canvas.At(19, y), 0x123456u);
        }
        EXPECT_EQ(canvas.At(20, 30), PixelAt(picture, 0, 0));
        EXPECT_EQ(canvas.At(120, 40), 0x123456u); // right of the view
        EXPECT_EQ(canvas.At(50, 29), 0x123456u);  // above
        EXPECT_EQ(canvas.At(50, 110), 0x123456u); // below
    }

    // Tiles of one colour per side, 4 x 8 (left, right) and 8 x 4 (top,
    // bottom); the default picture covers no side here.
    auto solid = [](NGLImage &image, int32_t w, int32_t h, uint32_t colour) {
        NGL_IMAGE_INFO *info = image.CreateImage(1, w, h, 32, 0);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                std::memcpy(info->pixels + static_cast<intptr_t>(y) * info->bytesPerLine + x * 4, &colour, 4);
        return info;
    };
    NGLImage left;
    NGLImage right;
    NGLImage top;
    NGLImage bottom;
    const NGL_IMAGE_INFO *pictures[5] = {nullptr, solid(left, 4, 8, 0x110000), solid(right, 4, 8, 0x220000),
                                         solid(top, 8, 4, 0x330000), solid(bottom, 8, 4, 0x440000)};
    iface.SetMargins(NWindowSpriteInterface::marginFill, 0x123456, pictures);
    {
        Canvas canvas(window.Width(), window.Height());
        iface.Present(window.Handle(), canvas.Dc(), &iface);
        EXPECT_EQ(canvas.At(16, 30), 0x110000u);
        EXPECT_EQ(canvas.At(19, 109), 0x110000u); // stacked down the view's height
        EXPECT_EQ(canvas.At(15, 30), 0x123456u);  // filled up to the tiles
        EXPECT_EQ(canvas.At(120, 30), 0x220000u);
        EXPECT_EQ(canvas.At(124, 30), 0x123456u);
        EXPECT_EQ(canvas.At(20, 26), 0x330000u);
        EXPECT_EQ(canvas.At(119, 29), 0x330000u); // side by side along its width
        EXPECT_EQ(canvas.At(20, 25), 0x123456u);
        EXPECT_EQ(canvas.At(20, 110), 0x440000u);
        EXPECT_EQ(canvas.At(20, 114), 0x123456u);
    }
    // Scaled tiles: the left one becomes 40 x 80 (the drawn height).
    iface.SetMargins(NWindowSpriteInterface::marginScale, 0, pictures);
    {
        Canvas canvas(window.Width(), window.Height());
        iface.Present(window.Handle(), canvas.Dc(), &iface);
        EXPECT_EQ(canvas.At(0, 100), 0x110000u);
        EXPECT_EQ(canvas.At(19, 30), 0x110000u);
        EXPECT_EQ(canvas.At(0, 29), 0xABCDEFu); // no fill without 0x01
    }
}

TEST(NWindowSpritePresent, MinimisedWindowIsNotPainted)
{
    NWindowSpriteInterface iface;
    FillPattern(iface.CreateImage(1, 50, 40, 32, 0));
    Bound window(iface, WS_OVERLAPPEDWINDOW | WS_MINIMIZE);
    ASSERT_TRUE(IsIconic(window.Handle()));
    Canvas canvas(60, 50);
    iface.Present(window.Handle(), canvas.Dc(), &iface);
    EXPECT_EQ(canvas.At(0, 0), 0xABCDEFu);
    EXPECT_EQ(canvas.At(49, 39), 0xABCDEFu);
}

TEST(NWindowSpritePresent, LayeredWindowBlend)
{
    NWindowSpriteInterface iface;
    Bound window(iface, WS_POPUP);
    EXPECT_EQ(iface.SetLayered(true), 1); // no picture yet
    iface.CreateImage(0x04000001, 64, 48, 32, NGL_BUFFER_DIB_SECTION);
    ASSERT_NE(iface.GetImageInfo()->deviceContext, nullptr);
    EXPECT_EQ(iface.SetLayered(true), 0);
    EXPECT_NE(GetWindowLongW(window.Handle(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
    EXPECT_TRUE(iface.IsPerPixelAlpha());
    EXPECT_EQ(iface.GetLayeredAlpha(), 255);
    EXPECT_EQ(iface.SetLayeredTransparency(128), 0);
    EXPECT_EQ(iface.GetLayeredAlpha(), 128);
    EXPECT_EQ(iface.SetLayeredTransparency(256), 0);
    EXPECT_EQ(iface.GetLayeredAlpha(), 0);
    EXPECT_EQ(iface.SetLayeredTransparency(0), 0);
    EXPECT_EQ(iface.GetLayeredAlpha(), 255);
    // A change of the tree posts one paint, which updates the window.
    NGL_RECT rect{0, 0, 10, 10};
    iface.Invalidate(&rect);
    iface.Invalidate(&rect);
    MSG msg;
    int paints = 0;
    while (PeekMessageW(&msg, window.Handle(), WM_PAINT, WM_PAINT, PM_REMOVE))
    {
        ++paints;
        DispatchMessageW(&msg);
        if (paints > 4)
            break;
    }
    EXPECT_EQ(paints, 1);
    EXPECT_EQ(iface.SetLayered(false), 0);
    EXPECT_EQ(GetWindowLongW(window.Handle(), GWL_EXSTYLE) & WS_EX_LAYERED, 0);
    EXPECT_FALSE(iface.IsLayered());
}

// Region membership of every pixel against the keep rule of the picture's
// kind, and runs of equal columns merged into one rectangle.
TEST(NWindowSpritePresent, RegionsFromPictures)
{
    struct Kind
    {
        uint32_t format;
        uint32_t bits;
    };
    const Kind kinds[] = {{0x04000001, 32}, {0x02000001, 32}, {2, 8}, {0x02000001, 24}, {0x02000001, 16}};
    const uint32_t threshold = 128;
    for (const Kind &kind : kinds)
    {
        NGLImage image;
        NGL_IMAGE_INFO *info = image.CreateImage(kind.format, 23, 17, kind.bits, 0);
        ASSERT_NE(info, nullptr);
        info->keyColor = 0x000077;
        const uint32_t bytes = kind.bits / 8;
        std::vector<std::vector<bool>> expect(17, std::vector<bool>(23));
        for (int32_t y = 0; y < 17; ++y)
            for (int32_t x = 0; x < 23; ++x)
            {
                uint8_t *p = info->pixels + static_cast<intptr_t>(y) * info->bytesPerLine + x * bytes;
                const bool keep = ((x * 3 + y * 5) % 7) < 4 || (x > 4 && x < 10);
                std::memset(p, 0x30, bytes);
                if (kind.format == 0x04000001)
                {
                    p[3] = keep ? (x % 2 ? 128 : 255) : 127;
                }
                else if (kind.format == 2)
                {
                    p[0] = keep ? 200 : 100;
                }
                else if (!keep)
                {
                    std::memset(p, 0, bytes);
                    p[0] = 0x77;
                }
                expect[y][x] = keep;
            }
        HRGN region = NWindowSpriteInterface::CreateRegionFromPicture(info, threshold);
        ASSERT_NE(region, nullptr);
        for (int32_t y = 0; y < 17; ++y)
            for (int32_t x = 0; x < 23; ++x)
                ASSERT_EQ(PtInRegion(region, x, y) != FALSE, expect[y][x])
                    << std::hex << kind.format << std::dec << " " << kind.bits << " at " << x << "," << y;
        DeleteObject(region);
    }
    // A plain picture is its rectangle; a solid block is one rectangle.
    NGLImage plain;
    plain.CreateImage(1, 30, 20, 32, 0);
    HRGN region = NWindowSpriteInterface::CreateRegionFromPicture(plain.GetImageInfo(), 0);
    RECT box;
    EXPECT_EQ(GetRgnBox(region, &box), SIMPLEREGION);
    EXPECT_EQ(box.right, 30);
    EXPECT_EQ(box.bottom, 20);
    DeleteObject(region);
    NGLImage grey;
    NGL_IMAGE_INFO *g = grey.CreateImage(2, 10, 6, 8, 0);
    for (int32_t y = 0; y < 6; ++y)
        std::memset(g->pixels + static_cast<intptr_t>(y) * g->bytesPerLine, y >= 1 && y <= 4 ? 255 : 0, 10);
    for (int32_t y = 1; y <= 4; ++y)
        g->pixels[static_cast<intptr_t>(y) * g->bytesPerLine] = 0;
    region = NWindowSpriteInterface::CreateRegionFromPicture(g, 1);
    EXPECT_EQ(GetRgnBox(region, &box), SIMPLEREGION);
    EXPECT_EQ(box.left, 1);
    EXPECT_EQ(box.top, 1);
    EXPECT_EQ(box.right, 10);
    EXPECT_EQ(box.bottom, 5);
    DeleteObject(region);
}

} // namespace

namespace {

// Through a window-mode drawing surface the picture goes by an off-screen
// surface of its size, made again when the size changes and let go when
// the surface releases its objects.
TEST(NWindowSpritePresent, DrawingSurfaceOffscreenFollowsTheSurface)
{
    NWindowSpriteInterface iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 48, 32, 32, 0);
    FillPattern(picture);
    Bound window(iface);
    NGLDrawImage surface;
    ASSERT_EQ(surface.Initialize(), 0);
    iface.SetDrawSurface(&surface);
    EXPECT_EQ(iface.PresentThroughSurface(window.Handle(), picture), 0);
    IDirectDrawSurface *first = iface.GetOffscreen();
    ASSERT_NE(first, nullptr);
    // A scaled view without parallel stretching keeps one of the picture's
    // size ready.
    iface.SetParallelStretch(false);
    const NGL_POINT offset{0, 0};
    const int32_t view[2] = {96, 64};
    iface.SetScaledView(&offset, view);
    EXPECT_EQ(iface.GetOffscreen(), first);
    surface.Release();
    EXPECT_EQ(iface.GetOffscreen(), nullptr);
    iface.SetDrawSurface(nullptr);
    EXPECT_EQ(iface.PresentThroughSurface(window.Handle(), picture), 1);
}

} // namespace

namespace {

class SurfaceLog : public NGLDrawImage::INotify
{
public:
    void OnReleaseSurface(NGLDrawImage *) override { m_log.push_back("release"); }
    void OnCreateSurface(NGLDrawImage *) override { m_log.push_back("create"); }
    std::vector<std::string> m_log;
};

// A full-screen Direct3D 9 device shows the picture, and a change of the
// window's size resets the device (its listeners hear it go and come back).
TEST(NWindowSpriteDesktop, Direct3DDevicePresentsAndResetsOnSize)
{
    if (!NGLDrawImage::IsDirect3D9Available())
        GTEST_SKIP() << "no d3d9.dll";
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    NWindowSpriteInterface iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 64, 48, 32, 0);
    FillPattern(picture);
    windowtest::BoundWindow window(iface, WS_POPUP | WS_VISIBLE, 0, 0, width, height);
    NGLDrawImage surface;
    ASSERT_EQ(surface.CreateDirect3DDevice(window.Handle(), width, height, 0), 0);
    iface.SetDrawSurface(&surface);
    EXPECT_EQ(iface.PresentThroughSurface(window.Handle(), picture), 0);
    SurfaceLog log;
    surface.AddNotify(&log);
    window.Send(WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
    EXPECT_EQ(log.m_log, (std::vector<std::string>{"release", "create"}));
    EXPECT_EQ(iface.PresentThroughSurface(window.Handle(), picture), 0);
    surface.RemoveNotify(&log);
    iface.SetDrawSurface(nullptr);
}

} // namespace
