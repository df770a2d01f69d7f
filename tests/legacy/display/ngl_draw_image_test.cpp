// The drawing surface under Wine: DirectDraw set-up and device changes,
// the listeners, window-mode drawing through GDI and through an off-screen
// surface read back from the window, the vertical-blank wait over scripted
// scan lines, and (on the shared desktop) full screen and Direct3D 9.
#include "base/nsl_win32.h"
#include "base/system/ndisplay_mode.h"
#include "legacy/display/ngl_draw_image.h"
#include "legacy/display/ngl_draw_image_seams.h"
#include "tests/support/trace_capture.h"

#include <d3d9.h>
#include <ddraw.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Records the notifications it gets; optionally removes itself (and
// possibly another listener) while told of a release.
class Listener : public NGLDrawImage::INotify
{
public:
    Listener(std::vector<std::string> &log, const char *name) : m_log(log), m_name(name) {}
    void OnReleaseSurface(NGLDrawImage *pDrawImage) override
    {
        m_log.push_back(m_name + " release");
        if (m_bRemoveSelf)
            pDrawImage->RemoveNotify(this);
    }
    void OnCreateSurface(NGLDrawImage *) override { m_log.push_back(m_name + " create"); }

    bool m_bRemoveSelf = false;

private:
    std::vector<std::string> &m_log;
    std::string m_name;
};

// A scripted scan-line source: each poll takes the next entry (a line, or
// an error when the entry's high bit is set); past the end the last one
// stands still.
struct ScanScript
{
    std::vector<uint32_t> lines;
    size_t next = 0;
    uint32_t now = 0;

    static long Source(void *pContext, uint32_t *pLine)
    {
        auto *script = static_cast<ScanScript *>(pContext);
        uint32_t value = script->lines[script->next < script->lines.size() ? script->next : script->lines.size() - 1];
        ++script->next;
        if ((value & 0x80000000u) != 0)
            return static_cast<long>(value);
        *pLine = value;
        return 0;
    }
    static uint32_t Clock(void *pContext) { return static_cast<ScanScript *>(pContext)->now++; }
};

class ScanScope
{
public:
    explicit ScanScope(ScanScript &script)
    {
        NGLDrawImageSeams::SetScanLineSource(&ScanScript::Source, &script);
        NGLDrawImageSeams::SetClock(&ScanScript::Clock, &script);
    }
    ~ScanScope()
    {
        NGLDrawImageSeams::SetScanLineSource(nullptr, nullptr);
        NGLDrawImageSeams::SetClock(nullptr, nullptr);
    }
};

// A plain top-level window with a client area of the given size.
class TestWindow
{
public:
    TestWindow(int width, int height, bool show, bool popup = false)
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"NGLDrawImageTestWindow";
        RegisterClassW(&wc);
        DWORD style = popup ? WS_POPUP : WS_OVERLAPPEDWINDOW;
        RECT rect{0, 0, width, height};
        AdjustWindowRect(&rect, style, FALSE);
        m_hWnd = CreateWindowExW(popup ? WS_EX_TOPMOST : 0, wc.lpszClassName, L"surface", style, popup ? 0 : 40,
                                 popup ? 0 : 40, rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        if (show)
        {
            ShowWindow(m_hWnd, SW_SHOW);
            SetForegroundWindow(m_hWnd);
            UpdateWindow(m_hWnd);
            Pump();
        }
    }
    ~TestWindow() { DestroyWindow(m_hWnd); }
    HWND Handle() const { return m_hWnd; }
    static void Pump()
    {
        MSG msg;
        for (int i = 0; i < 50; ++i)
        {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            ::Sleep(2);
        }
    }

    // The client pixels (0x00RRGGBB) of a rectangle, read from the window's
    // device context.
    std::vector<uint32_t> Read(int x, int y, int width, int height) const
    {
        HDC dc = GetDC(m_hWnd);
        HDC memory = CreateCompatibleDC(dc);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void *bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, width, height, dc, x, y, SRCCOPY);
        GdiFlush();
        std::vector<uint32_t> pixels(static_cast<const uint32_t *>(bits),
                                     static_cast<const uint32_t *>(bits) + width * height);
        for (uint32_t &p : pixels)
            p &= 0x00FFFFFFu;
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(m_hWnd, dc);
        return pixels;
    }

private:
    HWND m_hWnd;
};

// A 32-bit picture whose every pixel differs from its neighbours.  Stored
// as the device-independent bitmaps of the layer are: its first memory
// line is the bottom line shown.
NGL_IMAGE_INFO *MakePicture(int width, int height)
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(1, width, height, 32, 0);
    for (int y = 0; y < height; ++y)
    {
        auto *row = reinterpret_cast<uint32_t *>(image->pixels + y * image->bytesPerLine);
        for (int x = 0; x < width; ++x)
            row[x] = 0xFF000000u | static_cast<uint32_t>((x * 9) << 16 | (y * 7) << 8 | ((x + y) * 5 & 0xFF));
    }
    return image;
}

uint32_t PicturePixel(const NGL_IMAGE_INFO *image, int x, int y)
{
    return reinterpret_cast<const uint32_t *>(image->pixels + y * image->bytesPerLine)[x] & 0x00FFFFFFu;
}

TEST(NGLDrawImage, ListenersRemovingThemselvesAreNeitherSkippedNorRepeated)
{
    NGLDrawImage surface;
    std::vector<std::string> log;
    Listener a(log, "a"), b(log, "b"), c(log, "c");
    surface.AddNotify(&a);
    surface.AddNotify(&b);
    surface.AddNotify(&b); // once only
    surface.AddNotify(&c);
    a.m_bRemoveSelf = true;
    b.m_bRemoveSelf = true;
    surface.Release();
    EXPECT_EQ(log, (std::vector<std::string>{"a release", "b release", "c release"}));
    log.clear();
    surface.Release();
    EXPECT_EQ(log, (std::vector<std::string>{"c release"}));
    surface.RemoveNotify(&c);
}

TEST(NGLDrawImage, SameDeviceKeepsTheObjectsAnotherRecreatesThem)
{
    NGLDrawImage surface;
    std::vector<std::string> log;
    Listener listener(log, "l");
    surface.AddNotify(&listener);
    ASSERT_EQ(surface.Initialize(), 0);
    EXPECT_TRUE(surface.HasDirectDraw());
    EXPECT_TRUE(surface.HasPrimarySurface());
    EXPECT_TRUE(surface.HasClipper());
    EXPECT_EQ(log, (std::vector<std::string>{"l create"}));

    log.clear();
    EXPECT_EQ(surface.CreateDirectDraw(nullptr), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(surface.HasPrimarySurface());

    GUID storage;
    _GUID *pGuid =
        NDisplayMode::FindDirectDrawDevice(&storage, MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), nullptr);
    if (pGuid == nullptr)
    {
        // One display: any other device name still counts as another
        // request.
        storage = GUID{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
        pGuid = &storage;
    }
    EXPECT_EQ(surface.CreateDirectDraw(pGuid), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"l release"}));
    EXPECT_TRUE(surface.HasDirectDraw());
    EXPECT_FALSE(surface.HasPrimarySurface());
    log.clear();
    EXPECT_EQ(surface.CreateDirectDraw(pGuid), 0); // the same GUID again
    EXPECT_TRUE(log.empty());
    surface.RemoveNotify(&listener);
}

TEST(NGLDrawImage, VerticalBlankWaitOverScriptedScanLines)
{
    NGLDrawImage surface;
    ASSERT_EQ(surface.CreateDirectDraw(nullptr), 0);
    struct Case
    {
        const char *name;
        std::vector<uint32_t> lines;
        bool reset;
        int32_t result;
        uint32_t scanMin;
        uint32_t scanMax;
    };
    const Case cases[] = {
        {"line 0", {10, 200, 0}, true, 0, 0xFFFFFFFFu, 200},
        {"blank in progress", {10, 300, 0x88760219u}, true, 0, 0xFFFFFFFFu, 300},
        {"other error", {10, 0x88760005u}, true, 1, 0xFFFFFFFFu, 10},
        // The line before the drop is the wrap point; 760 is above
        // 760 * 14 / 16 = 665: learned.
        {"first wrap", {100, 760, 5}, true, 1, 760, 760},
        // 600 is not above 665: not learned though lower.
        {"wrap below 14/16", {100, 600, 5}, false, 1, 760, 760},
        {"lower wrap above 14/16", {100, 700, 5}, false, 1, 700, 760},
        // A source that stands still ends the wait after 50 ms.
        {"standing source", {400}, true, 1, 0xFFFFFFFFu, 400},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.reset)
            surface.ResetScanLineStatistics();
        ScanScript script;
        script.lines = c.lines;
        ScanScope scope(script);
        EXPECT_EQ(surface.WaitForVerticalBlank(), c.result);
        EXPECT_EQ(surface.GetScanMax(), c.scanMax);
        EXPECT_EQ(surface.GetScanMin(), c.scanMin);
        // The standing source polls at most once per clock step.
        EXPECT_LE(script.next, 60u);
    }
}

TEST(NGLDrawImage, BltSurfaceNeedsASizeOrARectangle)
{
    NGLDrawImage surface;
    ASSERT_EQ(surface.Initialize(), 0);
    IDirectDrawSurface *a = surface.CreateOffscreenSurface(16, 8);
    IDirectDrawSurface *b = surface.CreateOffscreenSurface(16, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const int32_t size[2] = {16, 8};
    const NGL_RECT rect{0, 0, 15, 7};
    EXPECT_EQ(NGLDrawImage::BltSurface(a, b, 0, 0, nullptr, nullptr, true), 1);
    EXPECT_EQ(NGLDrawImage::BltSurface(a, b, 0, 0, size, nullptr, true), 0);
    EXPECT_EQ(NGLDrawImage::BltSurface(a, b, 0, 0, nullptr, &rect, false), 0);
    a->Release();
    b->Release();
}

// Window-mode drawing, read back from the shown window: through GDI when
// neither scaling nor synchronisation is asked, through the off-screen
// surface otherwise, and a bottom-up size putting the bottom line at y.
TEST(NGLDrawImageDesktop, WindowModePicturesReadBackExactly)
{
    TestWindow window(160, 120, true);
    NGLDrawImage surface;
    ASSERT_EQ(surface.Initialize(), 0);
    NGL_IMAGE_INFO *picture = MakePicture(48, 32);
    auto expectPicture = [&](int x, int y, const char *what) {
        SCOPED_TRACE(what);
        std::vector<uint32_t> pixels = window.Read(x, y, 48, 32);
        int wrong = 0;
        for (int row = 0; row < 32; ++row)
            for (int col = 0; col < 48; ++col)
                wrong += pixels[row * 48 + col] != PicturePixel(picture, col, 31 - row);
        EXPECT_EQ(wrong, 0);
    };

    EXPECT_EQ(surface.DrawImage(window.Handle(), picture, 4, 6, nullptr, 0, 0, nullptr), 0);
    expectPicture(4, 6, "GDI");

    IDirectDrawSurface *offscreen = surface.CreateOffscreenSurface(48, 32);
    ASSERT_NE(offscreen, nullptr);
    EXPECT_EQ(surface.DrawImage(window.Handle(), picture, 60, 6, nullptr, 0, 0x02, offscreen), 0);
    TestWindow::Pump();
    expectPicture(60, 6, "off-screen with 0x02");

    const int32_t bottomUp[2] = {48, -32};
    EXPECT_EQ(surface.DrawImage(window.Handle(), picture, 4, 80, bottomUp, 0, 0, nullptr), 0);
    // Drawn with its bottom line at y = 80 and mirrored.
    std::vector<uint32_t> pixels = window.Read(4, 49, 48, 32);
    int wrong = 0;
    for (int row = 0; row < 32; ++row)
        for (int col = 0; col < 48; ++col)
            wrong += pixels[row * 48 + col] != PicturePixel(picture, col, row);
    EXPECT_EQ(wrong, 0) << std::hex << pixels[0] << " " << pixels[48 * 31] << " " << PicturePixel(picture, 0, 0) << " "
                        << PicturePixel(picture, 0, 31);

    offscreen->Release();
    nglReleaseImageBuffer(picture);
}

// Full screen at the display's own size (the only one the test display
// takes): bits 0 means 32, and stereo asked
// for without stereo modes ends with a plain chain.
// Disabled: the full-screen mode change reaches the display every desktop
// test shares, and the scroll view's live drag test beside it failed.
TEST(NGLDrawImageDesktop, DISABLED_FullScreenStereoRequestedEndsPlain)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    TestWindow window(width, height, true, true);
    NGLDrawImage surface;
    ASSERT_EQ(surface.CreateDirectDraw(nullptr), 0);
    std::vector<std::string> log;
    Listener listener(log, "l");
    surface.AddNotify(&listener);
    ASSERT_FALSE(surface.IsStereoAvailable());
    ASSERT_EQ(surface.SetFullScreenMode(window.Handle(), width, height, 0, 0, true), 0);
    EXPECT_TRUE(surface.IsFullScreen());
    EXPECT_FALSE(surface.IsStereo());
    EXPECT_NE(surface.GetBackSurface(), nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"l create"}));
    EXPECT_EQ(surface.Flip(), 0);
    NGL_IMAGE_INFO *picture = MakePicture(32, 32);
    EXPECT_EQ(surface.DrawImage(window.Handle(), picture, 10, 10, nullptr, 0, 0x02, nullptr), 0);
    nglReleaseImageBuffer(picture);
    surface.ReleaseSurfaces();
    EXPECT_FALSE(surface.IsFullScreen());
    surface.RemoveNotify(&listener);
}

struct PresentFaults
{
    int presentFailures = 0;
    long presentError = 0;
    std::vector<std::string> *log = nullptr;

    static long Filter(void *pContext, const char *pszCall, long hr)
    {
        auto *faults = static_cast<PresentFaults *>(pContext);
        if (std::strcmp(pszCall, "Present") == 0 && faults->presentFailures > 0)
        {
            --faults->presentFailures;
            faults->log->push_back("present failed");
            return faults->presentError;
        }
        if (std::strcmp(pszCall, "Present") == 0)
            faults->log->push_back("present");
        return hr;
    }
};

// A full-screen Direct3D 9 device at the display's size; a device that
// needs a reset is reset (listeners told in order), presented once more and
// reported with 1 and the trace line.
TEST(NGLDrawImageDesktop, Direct3DPresentAndDeviceReset)
{
    if (!NGLDrawImage::IsDirect3D9Available())
        GTEST_SKIP() << "no d3d9.dll";
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    TestWindow window(width, height, true, true);
    NGLDrawImage surface;
    ASSERT_EQ(surface.CreateDirect3DDevice(window.Handle(), width, height, 0), 0);
    NGL_IMAGE_INFO *picture = MakePicture(64, 48);
    const int32_t size[2] = {128, -96};
    EXPECT_EQ(surface.PresentDirect3D(picture, 10, 100, nullptr), 0);
    EXPECT_EQ(surface.PresentDirect3D(picture, 10, 100, size), 0);
    EXPECT_EQ(surface.PresentDirect3D(picture, -40, height - 20, size), 0); // clamped
    EXPECT_EQ(surface.DrawImage(window.Handle(), picture, 0, 0, nullptr, 0, 0, nullptr), 0);

    std::vector<std::string> log;
    Listener listener(log, "l");
    surface.AddNotify(&listener);
    PresentFaults faults;
    faults.presentFailures = 1;
    faults.presentError = static_cast<long>(D3DERR_DEVICENOTRESET);
    faults.log = &log;
    NGLDrawImageSeams::SetResultFilter(&PresentFaults::Filter, &faults);
    nolvix_test::TraceCapture trace;
    EXPECT_EQ(surface.PresentDirect3D(picture, 0, 0, nullptr), 1);
    NGLDrawImageSeams::SetResultFilter(nullptr, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"present failed", "l release", "l create", "present"}));
    EXPECT_NE(trace.Text().find("(88760869:D3DERR_DEVICENOTRESET)\n"), std::string::npos) << trace.Text();
    // The next present works again.
    EXPECT_EQ(surface.PresentDirect3D(picture, 0, 0, nullptr), 0);
    surface.RemoveNotify(&listener);
    nglReleaseImageBuffer(picture);
}

} // namespace
