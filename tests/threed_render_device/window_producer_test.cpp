// The software window producer: letterboxing, image recreation, the two
// scalers, the clear-z hand-over and the frames of a real window.
#include "threed/render/device/kgl_nolvix3_window_producer.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace {

// Copies the image into a vector without row padding, so pixel (x, y) is at y * width + x whatever
// the pitch of the buffer. It assumes 4 bytes per pixel and gives an empty vector when the lock
// yields no buffer.
std::vector<uint32_t> Pixels(KGLImage &image)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, 1, nullptr);
    std::vector<uint32_t> out;
    if (p != nullptr)
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x)
            {
                uint32_t v;
                std::memcpy(&v, p + size_t(y) * size_t(info.pitchLine) + 4 * size_t(x), 4);
                out.push_back(v);
            }
    image.UnlockBuffer(1);
    return out;
}

// One frame: a clear, two fills and a rectangle in the middle.
void RenderFrame(KGLNolvix3WindowProducer &producer)
{
    K3DRenderContextInterface *pContext = producer.GetRenderContext(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    // A failed ASSERT returns from this helper only, so the calling test carries on after it.
    ASSERT_NE(pContext, nullptr);
    pContext->SetPaintFlags(0);
    pContext->FillClearTarget(0xFF102030, 0);
    // The arguments are x, y, width and height: this covers columns 8 to 31 and rows 8 to 23. The
    // tests pick their red sample points from that area.
    pContext->FillRectangle(8, 8, 24, 16, 0xFFFF0000, 0, 0);
    // This one would reach row 49, past the bottom of a 48 row buffer, so the frame also exercises
    // clipping.
    pContext->FillRectangle(40, 20, 16, 30, 0xFF00FF00, 0, 0);
    producer.ReleaseRenderContext(nullptr, pContext, 0);
}

} // namespace

TEST(Nolvix3WindowProducer, ViewRectangleLetterboxes)
{
    struct Case
    {
        int dw, dh, ww, wh;
        // The smaller of the two size ratios sets the scale and the remainder is split evenly. For
        // 640 x 480 in 1280 x 720 the ratios are 2 and 1.5, so the view is 960 x 720 and x is
        // (1280 - 960) / 2 = 160. In 800 x 800 the scale is 1.25, which leaves 100 rows above the
        // picture. A zero size on either side gives an empty rectangle.
        KGLImageRect expected;
    } cases[] = {
        {640, 480, 1280, 720, {160, 0, 960, 720}}, {640, 480, 800, 800, {0, 100, 800, 600}},
        {640, 480, 640, 480, {0, 0, 640, 480}},    {0, 0, 800, 600, {0, 0, 0, 0}},
        {640, 480, 0, 600, {0, 0, 0, 0}},
    };
    for (const Case &c : cases)
    {
        KGLNolvix3WindowProducer producer;
        // The window's size first: a display size of 0 must not divide.
        producer.SetClientSize(nullptr, c.ww, c.wh);
        producer.SetBufferSize(nullptr, c.dw, c.dh);
        KGLImageRect rect;
        producer.GetViewRect(rect);
        EXPECT_EQ(rect.x, c.expected.x) << c.ww << " x " << c.wh;
        EXPECT_EQ(rect.y, c.expected.y);
        EXPECT_EQ(rect.w, c.expected.w);
        EXPECT_EQ(rect.h, c.expected.h);
    }
    KGLNolvix3WindowProducer producer;
    producer.SetBufferSize(nullptr, 640, 480);
    producer.SetClientSize(nullptr, 1280, 720);
    KGLAffine affine;
    producer.GetViewTransform(affine);
    // The transform takes buffer coordinates to window coordinates: x becomes 1.5 * x + 160, so
    // the right edge at 640 lands on 1120, the right edge of the view rectangle.
    EXPECT_EQ(affine.a11, 1.5f);
    EXPECT_EQ(affine.a22, 1.5f);
    EXPECT_EQ(affine.a13, 160.0f);
    KGLSize size;
    EXPECT_EQ(producer.GetBufferSize(size).w, 640);
    EXPECT_TRUE(producer.IsStereoDisplayMode(nullptr, L""));
    EXPECT_TRUE(producer.IsStereoDisplayMode(nullptr, nullptr));
    EXPECT_FALSE(producer.IsStereoDisplayMode(nullptr, L"anaglyph"));
    EXPECT_EQ(producer.GetUpdateFlags(), 1u);
    EXPECT_EQ(producer.GetRenderDevice(), nullptr);
    EXPECT_FALSE(producer.IsStereo());
}

TEST(Nolvix3WindowProducer, SizesRecreateImagesOnlyWhenTheyChange)
{
    KGLNolvix3WindowProducer producer;
    producer.SetBufferSize(nullptr, 64, 48);
    producer.SetClientSize(nullptr, 64, 48);
    EXPECT_EQ(producer.ImageCreations(), 4u);
    KGLImageObject *pDisplay = producer.DisplayImage().GetImageObject();
    producer.SetBufferSize(nullptr, 64, 48);
    producer.SetClientSize(nullptr, 64, 48);
    EXPECT_EQ(producer.ImageCreations(), 4u);
    // The same object pointer shows that the image was kept, not replaced by another of equal
    // size.
    EXPECT_EQ(producer.DisplayImage().GetImageObject(), pDisplay);
    EXPECT_EQ(producer.DisplayImage().GetImageSize().w, 64);
    producer.SetClientSize(nullptr, 128, 96);
    // A new client size alone adds two creations, 4 to 6.
    EXPECT_EQ(producer.ImageCreations(), 6u);
    EXPECT_EQ(producer.WindowImage().GetImageSize().h, 96);
}

TEST(Nolvix3WindowProducer, EqualSizesPresentNothing)
{
    KGLNolvix3WindowProducer producer;
    producer.SetBufferSize(nullptr, 64, 48);
    producer.SetClientSize(nullptr, 64, 48);
    // Taken before the frame, so any write to the window image during rendering or release shows
    // up in the comparison.
    const std::vector<uint32_t> before = Pixels(producer.WindowImage());
    RenderFrame(producer);
    EXPECT_EQ(Pixels(producer.WindowImage()), before);
    // With equal sizes the finished picture stays in the display image, and that is where it has
    // to be read. Pixel (10, 10) lies in the red fill, and the mask leaves the top byte out of the
    // comparison.
    EXPECT_EQ(Pixels(producer.DisplayImage())[10 * 64 + 10] & 0xFFFFFF, 0xFF0000u);
}

TEST(Nolvix3WindowProducer, BothScalersGiveTheSamePicture)
{
    // The processor count is a global shared by the whole process, so it is put back before the
    // first ASSERT of this body, which could otherwise leave the test with the changed value.
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    std::vector<uint32_t> pictures[2];
    for (int i = 0; i < 2; ++i)
    {
        // The counts 2 and 4 lead to different scalers. The value is set before the producer is
        // constructed, so it holds for the producer's whole life.
        KSystem::g_cpuLogicalCount = i == 0 ? 2 : 4;
        KGLNolvix3WindowProducer producer;
        producer.SetBufferSize(nullptr, 64, 48);
        producer.SetClientSize(nullptr, 128, 128);
        RenderFrame(producer);
        pictures[i] = Pixels(producer.WindowImage());
    }
    KSystem::g_cpuLogicalCount = saved;
    // The fixed indices below are only valid for a full 128 x 128 picture, so a wrong size must
    // end the test here.
    ASSERT_EQ(pictures[0].size(), 128u * 128u);
    // Letterboxed: 128 x 96 at y 16; the red fill lands at (16..63, 32..63).
    EXPECT_EQ(pictures[0][40 * 128 + 30] & 0xFFFFFF, 0xFF0000u);
    // Interior pixels (whose neighbours are all alike) agree within 1 per
    // channel; at edges the surface's transformed draw may take a row
    // later than the paint buffer.
    int differing = 0, compared = 0;
    // The outermost pixels are left out so that the 3 x 3 neighbourhood never reaches outside the
    // picture. That leaves 126 * 126 = 15876 candidates.
    for (int y = 1; y < 127; ++y)
        for (int x = 1; x < 127; ++x)
        {
            // Only the second picture decides what counts as interior; the first is merely
            // compared at the same place.
            const uint32_t centre = pictures[1][y * 128 + x];
            bool interior = true;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    interior = interior && pictures[1][(y + dy) * 128 + x + dx] == centre;
            if (!interior)
                continue;
            ++compared;
            // Shifts 0, 8 and 16 cover the three colour channels and skip the top byte. Failures
            // are counted per channel, so one pixel can add up to three.
            for (int shift = 0; shift < 24; shift += 8)
            {
                const int a = int(pictures[0][y * 128 + x] >> shift & 0xFF), b = int(centre >> shift & 0xFF);
                differing += std::abs(a - b) > 1;
            }
        }
    // Guards against an empty success: if hardly any pixel counted as interior, zero differences
    // would prove nothing.
    EXPECT_GT(compared, 10000);
    EXPECT_EQ(differing, 0);
}

TEST(Nolvix3WindowProducer, TheClearZRequestClearsTheWindowZBufferOnce)
{
    KGLNolvix3WindowProducer producer;
    producer.SetBufferSize(nullptr, 32, 32);
    producer.SetClientSize(nullptr, 64, 64);
    producer.EnableZBuffer(nullptr, true);
    // Both lambdas fetch the z buffer from the producer on every call and hold no pointer between
    // frames.
    auto zWord = [&producer]() { return Pixels(producer.WindowZBuffer())[5 * 64 + 5]; };
    auto setZ = [&producer](uint32_t value) {
        KGLImageInfo info;
        uint8_t *p = producer.WindowZBuffer().LockBuffer(&info, 3, nullptr);
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width; ++x)
                std::memcpy(p + size_t(y) * size_t(info.pitchLine) + 4 * size_t(x), &value, 4);
        producer.WindowZBuffer().UnlockBuffer(3);
    };
    // A frame whose fill asks for the clear (flag bit 1).
    setZ(0);
    KGLPaintContextInterface *pPaint = producer.GetPaintContext(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    pPaint->FillRectangle(0, 0, 4, 4, 0xFFFFFFFF, 0, 2);
    producer.ReleasePaintContext(nullptr, pPaint, 0);
    // Releasing the frame does not clear yet. The request is only remembered, and the next
    // GetPaintContext carries it out.
    EXPECT_EQ(zWord(), 0u);
    producer.GetPaintContext(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(zWord(), 0x7F000000u);
    producer.ReleasePaintContext(nullptr, pPaint, 0);
    // The buffer is zeroed again so that a second clear would be noticed. It stays 0, which shows
    // that the request was used up by the frame before.
    setZ(0);
    producer.GetPaintContext(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(zWord(), 0u);
    producer.ReleasePaintContext(nullptr, pPaint, 0);
}

TEST(Nolvix3WindowProducer, SoftwareViewWindowsGetThisProducer)
{
    // The first call returns the factory function and the second pair of parentheses runs it. The
    // new producer belongs to the caller, hence the delete below.
    KGLWindowViewProducer *pProducer = KGLGenericWindowQVX3View::GetProducerFactory()();
    ASSERT_NE(pProducer, nullptr);
    EXPECT_TRUE(pProducer->IsKindOf(&KGLNolvix3WindowProducer::m_RuntimeClass));
    EXPECT_TRUE(pProducer->IsKindOf(&KGLWindowViewProducer::m_RuntimeClass));
    delete pProducer;
    KGLNolvix3WindowProducer::StandardRenderer renderer;
    EXPECT_STREQ(renderer.GetClassName(), "KovaraGL::KGLNolvix3WindowProducer::StandardRenderer");
}

namespace {

// Just enough of a window for the producer: its handle.
class HandleWindow : public KGLAbstractWindow
{
public:
    // The handle is only borrowed: the test that created the window also destroys it.
    explicit HandleWindow(HWND hWnd) : m_hWnd(hWnd) {}
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hWnd; }

private:
    HWND m_hWnd;
};

// The window's pixels as its device context shows them.
std::vector<uint32_t> ReadBack(HWND hWnd, int32_t width, int32_t height)
{
    BITMAPINFO bmi = {};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = width;
    // A negative height makes the bitmap top-down, so row 0 is the top row and indices match those
    // of Pixels.
    bmi.bmiHeader.biHeight = -height;
    bmi.bmiHeader.biPlanes = 1;
    // Rows of 32 bit pixels need no padding, which lets the bits be copied below as one run of
    // width * height values.
    bmi.bmiHeader.biBitCount = 32;
    void *pBits = nullptr;
    HDC hdcWindow = ::GetDC(hWnd);
    HDC hdcMemory = ::CreateCompatibleDC(hdcWindow);
    HBITMAP hBitmap = ::CreateDIBSection(hdcMemory, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    // The old object is kept because the bitmap must be deselected before it can be deleted.
    HGDIOBJ hOld = ::SelectObject(hdcMemory, hBitmap);
    ::BitBlt(hdcMemory, 0, 0, width, height, hdcWindow, 0, 0, SRCCOPY);
    ::GdiFlush();
    // The bits belong to the bitmap, so they are copied out before it is deleted. The flush before
    // this makes sure that GDI's batched drawing has reached them.
    std::vector<uint32_t> out(static_cast<uint32_t *>(pBits), static_cast<uint32_t *>(pBits) + width * height);
    ::SelectObject(hdcMemory, hOld);
    ::DeleteObject(hBitmap);
    ::DeleteDC(hdcMemory);
    ::ReleaseDC(hWnd, hdcWindow);
    return out;
}

} // namespace

TEST(Nolvix3WindowProducerLive, PaintWindowShowsTheFinishedImage)
{
    // A popup without a border has a client area equal to its full 96 x 64 size. It is topmost so
    // that other windows are less likely to cover the pixels read back.
    HWND hWnd = ::CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 96, 64, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(hWnd, nullptr);
    ::UpdateWindow(hWnd);
    {
        // The inner scope ends the producer and then this wrapper before the window itself is
        // destroyed.
        HandleWindow window(hWnd);
        KGLNolvix3WindowProducer producer;
        producer.AttachWindow(&window);
        EXPECT_EQ(producer.WindowHandle(), hWnd);
        producer.SetBufferSize(&window, 48, 32);
        producer.SetClientSize(&window, 96, 64);
        RenderFrame(producer);
        producer.Present(&window, 0, 0);
        const std::vector<uint32_t> shown = Pixels(producer.WindowImage());
        const std::vector<uint32_t> seen = ReadBack(hWnd, 96, 64);
        // Only colour is compared, since GDI does not maintain the top byte of a 32 bit pixel.
        int differing = 0;
        for (size_t k = 0; k < shown.size(); ++k)
            differing += (shown[k] & 0xFFFFFF) != (seen[k] & 0xFFFFFF);
        EXPECT_EQ(differing, 0);
        // The scale is exactly 2 with no bars, so (20, 20) shows buffer pixel (10, 10), inside the
        // red fill.
        EXPECT_EQ(seen[20 * 96 + 20] & 0xFFFFFF, 0xFF0000u);
        producer.DetachWindow(&window);
        EXPECT_EQ(producer.WindowHandle(), nullptr);
    }
    ::DestroyWindow(hWnd);
}
