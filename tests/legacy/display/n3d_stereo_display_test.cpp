// The stereo displays, driven through their plug-in table only: the view
// record, the anaglyph combiners, the interleaved rows and their parity on
// the screen, the stereo-blit side-by-side surface with its signature row,
// the DirectDraw stereo chain without stereo hardware, and the OpenGL kind
// on a hidden window (read back before the swap).
#include "base/nsl_win32.h"
#include "kernels/ngl_image_buffer.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/display/n3d_stereo_display.h"
#include "legacy/display/ngl_draw_image.h"
#include "legacy/display/ngl_draw_image_seams.h"

#include <GL/gl.h>
#include <d3d9.h>
#include <ddraw.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using N3DSDisplayPlugin::I3DImageView;

namespace {

// A 32-bit picture with its view record; pixel (x, y) holds a value made
// from the seed so every pixel of every picture differs.
struct Picture
{
    Picture(int32_t w, int32_t h, uint32_t seed, bool bottomUp = false) : width(w), height(h), pixels(size_t(w * h))
    {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                At(x, y) = (seed * 0x9E3779B1u + uint32_t(y * 131 + x * 7) * 0x01000193u) & 0x00FFFFFFu;
        std::memset(&record, 0, sizeof(record));
        record.flags = N3DS_VIEW_IMAGE::kPixels;
        record.width = w;
        record.height = h;
        record.bitsPerPixel = 32;
        record.pitch = bottomUp ? -4 * w : 4 * w;
        record.pixels = bottomUp ? reinterpret_cast<uint8_t *>(&pixels[size_t((h - 1) * w)])
                                 : reinterpret_cast<uint8_t *>(pixels.data());
        this->bottomUp = bottomUp;
    }
    // Pixel (x, y) counted from the top line.
    uint32_t &At(int32_t x, int32_t y) { return pixels[size_t((bottomUp ? height - 1 - y : y) * width + x)]; }

    int32_t width;
    int32_t height;
    bool bottomUp = false;
    std::vector<uint32_t> pixels;
    N3DS_VIEW_IMAGE record;
};

uint32_t PixelOf(const NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    const uint8_t *p = image->pixels + int64_t(y) * image->bytesPerLine + 4 * x;
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v & 0x00FFFFFFu;
}

// A hidden top-level window at a screen position.
class HiddenWindow
{
public:
    HiddenWindow(int x, int y, int w, int h)
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"N3DStereoTestWindow";
        wc.style = CS_OWNDC;
        RegisterClassW(&wc);
        m_hWnd = CreateWindowExW(0, wc.lpszClassName, L"stereo", WS_POPUP, x, y, w, h, nullptr, nullptr, wc.hInstance,
                                 nullptr);
    }
    // Shown without taking the activation, so that it has an update region.
    void Show() { ShowWindow(m_hWnd, SW_SHOWNOACTIVATE); }
    ~HiddenWindow() { DestroyWindow(m_hWnd); }
    HWND Handle() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

bool LockForReading(IDirectDrawSurface7 *pSurface, DDSURFACEDESC2 &desc)
{
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    return pSurface != nullptr && pSurface->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_READONLY, nullptr) == DD_OK;
}

// The anaglyph combiner of one pixel, written from the rule.
uint32_t AnaglyphPixel(int type, uint32_t first, uint32_t second)
{
    auto b = [](uint32_t p) { return p & 0xFF; };
    auto g = [](uint32_t p) { return (p >> 8) & 0xFF; };
    auto r = [](uint32_t p) { return (p >> 16) & 0xFF; };
    uint32_t red = (r(second) + ((b(second) + g(second)) >> 1)) >> 1;
    uint32_t blue = b(first);
    uint32_t green = g(first);
    if (type == 1)
        blue = (b(first) + g(first)) >> 1;
    if (type == 2)
    {
        blue = green = (g(first) + ((b(first) + r(first)) >> 1)) >> 1;
        red = (g(second) + ((b(second) + r(second)) >> 1)) >> 1;
    }
    return (red << 16) | (green << 8) | blue;
}

} // namespace

TEST(N3DStereoDisplay, ViewRecordDescribesBuffersAndViews)
{
    NGL_IMAGE_INFO *buffer = nglCreateImageBuffer(NGL_FORMAT_RGB, 8, 4, 32, NGL_BUFFER_DIB_SECTION);
    ASSERT_NE(nullptr, buffer);
    N3DS_VIEW_IMAGE view;
    view.SetImageBuffer(buffer);
    EXPECT_EQ(0x01u | 0x02u, view.flags & 0x03u);
    EXPECT_EQ(8, view.subWidth);
    EXPECT_EQ(4, view.subHeight);
    EXPECT_EQ(buffer->pixels, view.pixels);
    if ((buffer->bufferFlags & NGL_BUFFER_DIB_SECTION) != 0)
    {
        EXPECT_EQ(0x04u | 0x08u, view.flags & 0x0Cu);
        EXPECT_EQ(buffer->deviceContext, view.hDC);
    }
    // A sub-rectangle narrows the image view; a record without pixels has
    // none.
    view.subX = 2;
    view.subY = 1;
    view.subWidth = 3;
    view.subHeight = 2;
    NGL_IMAGE_VIEW image;
    ASSERT_TRUE(n3dsViewToImage(&view, &image));
    EXPECT_EQ(3, image.width);
    EXPECT_EQ(2, image.height);
    EXPECT_EQ(buffer->pixels + buffer->bytesPerLine + 8, image.pixels);
    view.flags &= ~N3DS_VIEW_IMAGE::kPixels;
    EXPECT_FALSE(n3dsViewToImage(&view, &image));
    nglReleaseImageBuffer(buffer);
}

TEST(N3DStereoDisplay, EveryKindAnswersThroughItsTable)
{
    NGLDrawImage drawImage;
    struct Kind
    {
        N3DStereoDisplayInterface *pDisplay;
        int32_t capabilities[3];
        bool bImageKind;
    };
    Kind kinds[] = {
        {new N3DStereoDisplayAnaglyphView(&drawImage, 0), {0, 1, 1}, true},
        {new N3DStereoDisplayInterleaved(0, true, false), {0, 1, 1}, true},
        {new N3DStereoDisplayDDStereoscopic(&drawImage), {1, 37, 32}, false},
        {new N3DStereoDisplayNVStereoBLT(&drawImage), {1, 1, 32}, false},
        {new N3DStereoDisplayOpenGL(), {0, 1, 1}, false},
    };
    Picture picture(4, 4, 1);
    const N3DS_VIEW_IMAGE *views[3] = {&picture.record, &picture.record, &picture.record};
    N3DS_VIEW_IMAGE empty = {};
    const N3DS_VIEW_IMAGE *bad[2] = {&empty, &empty};
    for (Kind &kind : kinds)
    {
        I3DImageView *table = kind.pDisplay->GetPlugin();
        // The object sits one pointer before its table.
        EXPECT_EQ(static_cast<void *>(kind.pDisplay), reinterpret_cast<char *>(table) - sizeof(void *));
        EXPECT_EQ(kind.capabilities[0], table->GetCapability1(table));
        EXPECT_EQ(kind.capabilities[1], table->GetCapability2(table));
        EXPECT_EQ(kind.capabilities[2], table->GetCapability3(table));
        EXPECT_EQ(0, table->Reserved6(table));
        EXPECT_EQ(0, table->Reserved7(table));
        EXPECT_EQ(2, table->DrawViews(table, 0, 0, 0, views, 0));
        EXPECT_EQ(2, table->DrawViews(table, 0, 0, 0, views, 3));
        // Nothing sized: what is needed is missing.
        EXPECT_EQ(5, table->DrawViews(table, 0, 0, 0, views, 2));
        EXPECT_EQ(0, table->SetDestination(table, 0, 0, 4, 4));
        if (kind.bImageKind)
        {
            // The image kinds, sized: views that cannot be converted.
            table->SetSize(table, 0, 0, 4, 4, 0);
            EXPECT_EQ(2, table->DrawViews(table, 0, 0, 0, bad, 2));
        }
        long result = 7;
        EXPECT_EQ(0, table->WindowProc(table, nullptr, WM_NULL, 0, 0, &result));
        EXPECT_EQ(0, table->ChangeDisplayMode(table, nullptr, 640, 480, 32, 0));
        EXPECT_EQ(0, table->RestoreDisplayMode(table));
        table->Delete(table);
    }
}

TEST(N3DStereoDisplay, AnaglyphCombinesRedFromViewOne)
{
    // The documented pixel: view 1 (0, 0, 200), view 0 (10, 20, 30) in
    // blue, green, red order gives (10, 20, 100).
    const uint32_t view0 = (30u << 16) | (20u << 8) | 10u;
    const uint32_t view1 = 200u << 16;
    EXPECT_EQ((100u << 16) | (20u << 8) | 10u, AnaglyphPixel(0, view0, view1));

    NGLDrawImage drawImage;
    for (int type = 0; type < 3; ++type)
    {
        auto *display = new N3DStereoDisplayAnaglyphView(&drawImage, type);
        I3DImageView *table = display->GetPlugin();
        ASSERT_EQ(0, table->SetSize(table, 0, 0, 16, 8, 0));
        Picture right(16, 8, 10 + type);
        Picture left(16, 8, 20 + type, true);
        right.At(0, 0) = view0;
        left.At(0, 0) = view1;
        const N3DS_VIEW_IMAGE *views[2] = {&right.record, &left.record};
        // Straight combining of two views of one size.
        ASSERT_EQ(0, table->DrawViews(table, 0x01, 0, 0, views, 2));
        const NGL_IMAGE_INFO *target = display->GetTarget();
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 16; ++x)
                ASSERT_EQ(AnaglyphPixel(type, right.At(x, y), left.At(x, y)), PixelOf(target, x, y))
                    << "type " << type << " at " << x << "," << y;

        // Through the work images: two sub-rectangles drawn, then composed;
        // only the dirty union changes.
        ASSERT_EQ(0, table->DrawViews(table, 0x01, 0, 0, views, 2));
        Picture a(4, 3, 30 + type);
        Picture b(4, 3, 40 + type);
        const N3DS_VIEW_IMAGE *small[2] = {&a.record, &b.record};
        std::vector<uint32_t> before;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 16; ++x)
                before.push_back(PixelOf(target, x, y));
        ASSERT_EQ(0, table->DrawViews(table, 0, 2, 1, small, 2));
        ASSERT_EQ(0, table->DrawViews(table, 0, 9, 4, small, 2));
        // Nothing shows before the compose.
        EXPECT_EQ(before[size_t(1 * 16 + 2)], PixelOf(target, 2, 1));
        ASSERT_EQ(0, table->Compose(table));
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 16; ++x)
            {
                const bool inA = x >= 2 && x < 6 && y >= 1 && y < 4;
                const bool inB = x >= 9 && x < 13 && y >= 4 && y < 7;
                uint32_t expected = before[size_t(y * 16 + x)];
                if (inA)
                    expected = AnaglyphPixel(type, a.At(x - 2, y - 1), b.At(x - 2, y - 1));
                else if (inB)
                    expected = AnaglyphPixel(type, a.At(x - 9, y - 4), b.At(x - 9, y - 4));
                else if (x >= 2 && x <= 12 && y >= 1 && y <= 6)
                    // Inside the union, outside both: the work images' zero.
                    expected = AnaglyphPixel(type, 0, 0);
                ASSERT_EQ(expected, PixelOf(target, x, y)) << "type " << type << " at " << x << "," << y;
            }
        table->Delete(table);
    }
}

TEST(N3DStereoDisplay, AnaglyphRefusesMismatchedImages)
{
    NGL_IMAGE_INFO *a = nglCreateImageBuffer(NGL_FORMAT_RGB, 4, 4, 32, 0);
    NGL_IMAGE_INFO *b = nglCreateImageBuffer(NGL_FORMAT_RGB, 4, 3, 32, 0);
    NGL_IMAGE_INFO *c = nglCreateImageBuffer(NGL_FORMAT_RGB, 4, 4, 24, 0);
    EXPECT_EQ(5, N3DStereoDisplayAnaglyphView::Combine(0, a, nullptr, a));
    EXPECT_EQ(1, N3DStereoDisplayAnaglyphView::Combine(0, a, a, b));
    EXPECT_EQ(1, N3DStereoDisplayAnaglyphView::Combine(0, a, a, c));
    EXPECT_EQ(0, N3DStereoDisplayAnaglyphView::Combine(0, a, a, a));
    nglReleaseImageBuffer(a);
    nglReleaseImageBuffer(b);
    nglReleaseImageBuffer(c);
}

TEST(N3DStereoDisplay, InterleavedRowsFollowTheScreenRow)
{
    // The client origin on an odd screen row: with swap 0 that row belongs
    // to view 1, and a move by one pixel hands it to view 0.
    HiddenWindow window(20, 31, 16, 8);
    window.Show();
    auto *display = new N3DStereoDisplayInterleaved(0, true, false);
    I3DImageView *table = display->GetPlugin();
    ASSERT_EQ(0, table->AttachWindow(table, window.Handle()));
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 16, 8, 0));
    ASSERT_EQ(0, table->SetDestination(table, 0, 0, 16, 8));
    Picture right(16, 8, 1);
    Picture left(16, 8, 2);
    const N3DS_VIEW_IMAGE *views[2] = {&right.record, &left.record};
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, views, 2));
    const NGL_IMAGE_INFO *target = display->GetTarget();
    POINT origin = {0, 0};
    ClientToScreen(window.Handle(), &origin);
    ASSERT_EQ(1, origin.y & 1);
    for (int32_t y = 0; y < 8; ++y)
        EXPECT_EQ(((y & 1) == 0 ? left : right).At(3, y), PixelOf(target, 3, y)) << "row " << y;

    ValidateRect(window.Handle(), nullptr);
    SetWindowPos(window.Handle(), nullptr, 20, 32, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    long result = 0;
    EXPECT_EQ(0, table->WindowProc(table, window.Handle(), WM_MOVE, 0, MAKELPARAM(20, 32), &result));
    RECT update;
    EXPECT_TRUE(GetUpdateRect(window.Handle(), &update, FALSE));
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, views, 2));
    for (int32_t y = 0; y < 8; ++y)
        EXPECT_EQ(((y & 1) == 0 ? right : left).At(3, y), PixelOf(target, 3, y)) << "row " << y;
    // A move that keeps the parity does not invalidate.
    ValidateRect(window.Handle(), nullptr);
    SetWindowPos(window.Handle(), nullptr, 21, 34, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    table->WindowProc(table, window.Handle(), WM_MOVE, 0, 0, &result);
    EXPECT_FALSE(GetUpdateRect(window.Handle(), &update, FALSE));
    table->Delete(table);
}

TEST(N3DStereoDisplay, InterleavedComposeSamplesScaledWorkImages)
{
    // Work images of 8 x 6 shown at 16 x 12 (scale 2) in columns: the
    // target column c takes the view of its parity and source column c / 2.
    HiddenWindow window(40, 40, 16, 12);
    for (bool swap : {false, true})
    {
        auto *display = new N3DStereoDisplayInterleaved(0, false, swap);
        I3DImageView *table = display->GetPlugin();
        table->AttachWindow(table, window.Handle());
        ASSERT_EQ(0, table->SetSize(table, 0, 0, 8, 6, 0));
        ASSERT_EQ(0, table->SetDestination(table, 0, 0, 16, 12));
        Picture right(8, 6, 5);
        Picture left(8, 6, 6);
        const N3DS_VIEW_IMAGE *views[2] = {&right.record, &left.record};
        ASSERT_EQ(0, table->DrawViews(table, 0, 0, 0, views, 2));
        ASSERT_EQ(0, table->Compose(table));
        POINT origin = {0, 0};
        ClientToScreen(window.Handle(), &origin);
        const NGL_IMAGE_INFO *target = display->GetTarget();
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 16; ++x)
            {
                const bool evenScreen = ((origin.x + x) & 1) == 0;
                Picture &view = (evenScreen != swap) ? right : left;
                ASSERT_EQ(view.At(x / 2, y / 2), PixelOf(target, x, y)) << swap << " " << x << "," << y;
            }
        table->Delete(table);
    }
}

TEST(N3DStereoDisplay, StereoBlitSurfaceHoldsBothViewsAndTheSignature)
{
    HiddenWindow window(0, 0, 64, 64);
    NGLDrawImage drawImage;
    if (drawImage.Initialize() != 0 || !drawImage.HasDirectDraw7())
        GTEST_SKIP() << "no DirectDraw 7 here";
    auto *display = new N3DStereoDisplayNVStereoBLT(&drawImage);
    I3DImageView *table = display->GetPlugin();
    table->AttachWindow(table, window.Handle());
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 8, 4, 0));
    ASSERT_NE(nullptr, display->GetSurface7());
    Picture right(8, 4, 7);
    Picture left(8, 4, 8);
    auto check = [&](Picture &first, Picture &second, uint32_t flags) {
        DDSURFACEDESC2 desc;
        ASSERT_TRUE(LockForReading(display->GetSurface7(), desc));
        ASSERT_EQ(16u, desc.dwWidth);
        ASSERT_EQ(5u, desc.dwHeight);
        const uint32_t bits = desc.ddpfPixelFormat.dwRGBBitCount;
        const auto *base = static_cast<const uint8_t *>(desc.lpSurface);
        uint32_t signature[5];
        std::memcpy(signature, base + 4 * desc.lPitch, sizeof(signature));
        if (bits == 32)
        {
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 8; ++x)
                {
                    uint32_t l;
                    uint32_t r;
                    std::memcpy(&l, base + y * desc.lPitch + 4 * x, 4);
                    std::memcpy(&r, base + y * desc.lPitch + 4 * (x + 8), 4);
                    EXPECT_EQ(first.At(x, y), l & 0xFFFFFF) << x << "," << y;
                    EXPECT_EQ(second.At(x, y), r & 0xFFFFFF) << x << "," << y;
                }
        }
        display->GetSurface7()->Unlock(nullptr);
        EXPECT_EQ(0x4433564Eu, signature[0]);
        EXPECT_EQ(16u, signature[1]);
        EXPECT_EQ(4u, signature[2]);
        EXPECT_EQ(bits, signature[3]);
        EXPECT_EQ(flags, signature[4]);
    };
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    ASSERT_EQ(0, table->DrawViews(table, 0, 0, 0, pair, 2));
    check(right, left, 1);
    // One view serves both halves; a destination of another size asks the
    // driver to scale.
    table->SetDestination(table, 0, 0, 16, 8);
    const N3DS_VIEW_IMAGE *single[1] = {&left.record};
    ASSERT_EQ(0, table->DrawViews(table, 0, 0, 0, single, 1));
    check(left, left, 3);
    N3DS_VIEW_IMAGE empty = {};
    const N3DS_VIEW_IMAGE *bad[1] = {&empty};
    EXPECT_EQ(2, table->DrawViews(table, 0, 0, 0, bad, 1));
    table->Delete(table);
}

TEST(N3DStereoDisplay, DirectDrawStereoFallsBackToViewZeroInAWindow)
{
    HiddenWindow window(0, 0, 32, 32);
    NGLDrawImage drawImage;
    if (drawImage.Initialize() != 0 || !drawImage.HasDirectDraw7())
        GTEST_SKIP() << "no DirectDraw 7 here";
    auto *display = new N3DStereoDisplayDDStereoscopic(&drawImage);
    I3DImageView *table = display->GetPlugin();
    table->AttachWindow(table, window.Handle());
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 8, 4, 0));
    ASSERT_NE(nullptr, display->GetSurface(0));
    ASSERT_NE(nullptr, display->GetSurface(1));
    // Bottom-up pictures, as the device drawing of pixels expects them.
    Picture right(8, 4, 11, true);
    Picture left(8, 4, 12, true);
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    // Not in full screen: the views go to the display's own surfaces.
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    DDSURFACEDESC2 desc;
    ASSERT_TRUE(LockForReading(display->GetSurface(1), desc));
    if (desc.ddpfPixelFormat.dwRGBBitCount == 32)
    {
        uint32_t p;
        std::memcpy(&p, static_cast<const uint8_t *>(desc.lpSurface) + desc.lPitch + 8, 4);
        EXPECT_EQ(left.At(2, 1), p & 0xFFFFFF);
    }
    display->GetSurface(1)->Unlock(nullptr);
    // The release notification drops the surfaces; a new primary brings
    // them back at the stored size.
    drawImage.CreatePrimarySurface();
    EXPECT_NE(nullptr, display->GetSurface(0));
    EXPECT_EQ(0, table->RestoreDisplayMode(table));
    table->Delete(table);
}

TEST(N3DStereoDisplay, OpenGLDrawsTheLeftEyeIntoTheMonoBackBuffer)
{
    HiddenWindow window(0, 0, 16, 8);
    auto *display = new N3DStereoDisplayOpenGL();
    I3DImageView *table = display->GetPlugin();
    if (table->AttachWindow(table, window.Handle()) != 0)
    {
        table->Delete(table);
        GTEST_SKIP() << "no OpenGL pixel format here";
    }
    EXPECT_FALSE(display->HasStereo());
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 16, 8, 0));
    Picture right(16, 8, 21, true);
    Picture left(16, 8, 22, true);
    for (uint32_t &p : left.pixels)
        p |= 0xFF000000u;
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    auto readBack = [&](std::vector<uint32_t> &out) {
        ASSERT_TRUE(wglMakeCurrent(display->GetDC(), display->GetContext()));
        glReadBuffer(GL_BACK_LEFT);
        out.assign(16 * 8, 0);
        glReadPixels(0, 0, 16, 8, GL_BGRA_EXT, GL_UNSIGNED_BYTE, out.data());
        EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
        wglMakeCurrent(nullptr, nullptr);
    };
    // The straight path (bottom-up views of the view size): view 1 in the
    // left (mono) back buffer and no error left behind.
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    std::vector<uint32_t> pixels;
    readBack(pixels);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 16; ++x)
            ASSERT_EQ(left.At(x, y) & 0xFFFFFF, pixels[size_t((7 - y) * 16 + x)] & 0xFFFFFF) << x << "," << y;

    // Scaled into a destination of 8 x 4: the textured quad with nearest
    // sampling lands on the destination and takes every second pixel.
    table->SetDestination(table, 4, 2, 8, 4);
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    readBack(pixels);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 16; ++x)
        {
            // A target pixel's centre falls on a texel edge: nearest
            // sampling takes either texel beside it, per axis.
            const bool inside = x >= 4 && x < 12 && y >= 2 && y < 6;
            const uint32_t got = pixels[size_t((7 - y) * 16 + x)] & 0xFFFFFF;
            bool match = !inside && got == 0;
            for (int32_t dy = 0; inside && dy < 2; ++dy)
                for (int32_t dx = 0; dx < 2; ++dx)
                    match = match || got == (left.At((x - 4) * 2 + dx, (y - 2) * 2 + dy) & 0xFFFFFF);
            ASSERT_TRUE(match) << x << "," << y << " got " << std::hex << got;
        }
    EXPECT_EQ(0, table->Present(table, 0));

    // A stereo answer on this mono context: the right-eye draw fails, which
    // the frame reports, and the error does not stay in the context.
    display->ForceStereo(true);
    EXPECT_EQ(1, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    ASSERT_TRUE(wglMakeCurrent(display->GetDC(), display->GetContext()));
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    wglMakeCurrent(nullptr, nullptr);
    table->Delete(table);
}

TEST(N3DStereoDisplay, OpenGLProjectionPlacesOneUnitPerPixel)
{
    HiddenWindow window(0, 0, 32, 16);
    auto *display = new N3DStereoDisplayOpenGL();
    I3DImageView *table = display->GetPlugin();
    if (table->AttachWindow(table, window.Handle()) != 0)
    {
        table->Delete(table);
        GTEST_SKIP() << "no OpenGL pixel format here";
    }
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 8, 4, 0));
    // Unscaled at a destination: a one-pixel marker at the view's top-left
    // lands on the destination's pixel, and nothing else is drawn.
    table->SetDestination(table, 5, 3, 8, 4);
    Picture marker(8, 4, 0, true);
    std::fill(marker.pixels.begin(), marker.pixels.end(), 0u);
    marker.At(0, 0) = 0x00FF00FFu;
    const N3DS_VIEW_IMAGE *pair[2] = {&marker.record, &marker.record};
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    ASSERT_TRUE(wglMakeCurrent(display->GetDC(), display->GetContext()));
    glReadBuffer(GL_BACK_LEFT);
    std::vector<uint32_t> pixels(32 * 16, 0);
    glReadPixels(0, 0, 32, 16, GL_BGRA_EXT, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    wglMakeCurrent(nullptr, nullptr);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 32; ++x)
            EXPECT_EQ(x == 5 && y == 3 ? 0xFF00FFu : 0u, pixels[size_t((15 - y) * 32 + x)] & 0xFFFFFF) << x << "," << y;
    table->Delete(table);
}

TEST(N3DStereoDisplay, OpenGLViewBuffersTakeOtherViews)
{
    HiddenWindow window(0, 0, 16, 8);
    auto *display = new N3DStereoDisplayOpenGL();
    I3DImageView *table = display->GetPlugin();
    if (table->AttachWindow(table, window.Handle()) != 0)
    {
        table->Delete(table);
        GTEST_SKIP() << "no OpenGL pixel format here";
    }
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 16, 8, 0));
    // Top-down views are not the straight path's: they go through the view
    // buffers, and Present draws and swaps without a GL error.
    Picture right(16, 8, 31);
    Picture left(16, 8, 32);
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    EXPECT_EQ(0, table->Present(table, 0));
    table->Delete(table);
}

namespace {

// Turns the first Present of the device into a lost device, and records
// the checked calls.
struct LostDevice
{
    int presents = 0;
    std::vector<std::string> calls;
    static long Filter(void *pContext, const char *pszCall, long hr)
    {
        auto *self = static_cast<LostDevice *>(pContext);
        self->calls.push_back(pszCall);
        if (std::strcmp(pszCall, "Present") == 0 && self->presents++ == 0)
            return static_cast<long>(D3DERR_DEVICENOTRESET);
        return hr;
    }
};

} // namespace

TEST(N3DStereoDisplayDesktop, DirectDrawStereoChainWithoutStereo)
{
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    HiddenWindow window(0, 0, width, height);
    window.Show();
    SetForegroundWindow(window.Handle());
    NGLDrawImage drawImage;
    if (drawImage.Initialize() != 0 || !drawImage.HasDirectDraw7())
        GTEST_SKIP() << "no DirectDraw 7 here";
    auto *display = new N3DStereoDisplayDDStereoscopic(&drawImage);
    I3DImageView *table = display->GetPlugin();
    table->AttachWindow(table, window.Handle());
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 64, 32, 0));
    ASSERT_EQ(1, table->ChangeDisplayMode(table, nullptr, width, height, 32, 0));
    EXPECT_TRUE(drawImage.IsFullScreen());
    EXPECT_FALSE(drawImage.IsStereo());
    // The chain remade the surfaces through the notification.
    ASSERT_NE(nullptr, display->GetSurface(0));
    Picture right(64, 32, 41, true);
    Picture left(64, 32, 42, true);
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    // Not straight (flags 0): the own surfaces, then the mono chain shows
    // view 0.
    ASSERT_EQ(0, table->DrawViews(table, 0, 0, 0, pair, 2));
    EXPECT_EQ(0, table->Present(table, 0));
    // Straight into the chain: no left-eye buffer, so view 0 alone.
    ASSERT_EQ(0, table->DrawViews(table, 0x03, 0, 0, pair, 2));
    EXPECT_EQ(0, table->Present(table, 0));
    EXPECT_EQ(1, table->RestoreDisplayMode(table));
    EXPECT_FALSE(drawImage.IsFullScreen());
    table->Delete(table);
}

TEST(N3DStereoDisplayDesktop, StereoBlitDirect3DModeEmptyFrameAndLostDevice)
{
    if (!NGLDrawImage::IsDirect3D9Available())
        GTEST_SKIP() << "no d3d9.dll";
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    HiddenWindow window(0, 0, width, height);
    window.Show();
    SetForegroundWindow(window.Handle());
    NGLDrawImage drawImage;
    ASSERT_EQ(0, drawImage.Initialize());
    auto *display = new N3DStereoDisplayNVStereoBLT(&drawImage);
    I3DImageView *table = display->GetPlugin();
    table->AttachWindow(table, window.Handle());
    ASSERT_EQ(0, table->SetSize(table, 0, 0, 32, 16, 0));
    ASSERT_EQ(1, table->ChangeDisplayMode(table, nullptr, width, height, 32, 0));
    ASSERT_TRUE(display->HasDevice());
    IDirect3DSurface9 *pSurface = display->GetSurface9();
    ASSERT_NE(nullptr, pSurface);
    // The empty frame drawn on the change: only the signature row.
    D3DLOCKED_RECT locked;
    ASSERT_EQ(D3D_OK, pSurface->LockRect(&locked, nullptr, D3DLOCK_READONLY));
    uint32_t signature[5];
    std::memcpy(signature, static_cast<const uint8_t *>(locked.pBits) + 16 * locked.Pitch, sizeof(signature));
    pSurface->UnlockRect();
    EXPECT_EQ(0x4433564Eu, signature[0]);
    EXPECT_EQ(64u, signature[1]);
    EXPECT_EQ(16u, signature[2]);
    EXPECT_EQ(32u, signature[3]);
    EXPECT_EQ(1u, signature[4]);

    Picture right(32, 16, 51, true);
    Picture left(32, 16, 52, true);
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    ASSERT_EQ(0, table->DrawViews(table, 0, 0, 0, pair, 2));
    EXPECT_EQ(0, table->Present(table, 0));
    // A lost device: reset through the drawing surface, the surface made
    // again, the empty frame shown once more, and the present reported.
    LostDevice lost;
    NGLDrawImageSeams::SetResultFilter(&LostDevice::Filter, &lost);
    EXPECT_EQ(1, table->Present(table, 0));
    NGLDrawImageSeams::SetResultFilter(nullptr, nullptr);
    EXPECT_NE(std::find(lost.calls.begin(), lost.calls.end(), "Reset"), lost.calls.end());
    EXPECT_EQ(2, lost.presents);
    EXPECT_NE(nullptr, display->GetSurface9());
    EXPECT_EQ(0, table->DrawViews(table, 0, 0, 0, pair, 2));
    EXPECT_EQ(0, table->Present(table, 0));
    EXPECT_EQ(1, table->RestoreDisplayMode(table));
    EXPECT_FALSE(display->HasDevice());
    EXPECT_TRUE(drawImage.HasPrimarySurface());
    table->Delete(table);
}
