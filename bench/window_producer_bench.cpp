// The software window producer's PaintWindow of a 1280 x 720 frame against
// a raw BitBlt of the same DIB section into the same window, in one run
// (ratio reference time / ours, aim at least 0.9).  The best of several
// rounds of 50 copies is reported.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "threed/render/device/kgl_nolvix3_window_producer.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

constexpr int W = 1280, H = 720, kCopies = 50, kRounds = 5;

// Adapter that lends the producer a bare HWND. It has no render context or device to offer, so
// both getters return null, and it does not own the handle: main creates and destroys the window.
class HandleWindow : public KGLAbstractWindow
{
public:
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

} // namespace

int main()
{
    // STATIC is a system window class, so nothing has to be registered first.
    HWND hWnd = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, W, H, nullptr, nullptr, nullptr,
                                  nullptr);
    if (hWnd == nullptr)
    {
        std::printf("window_producer_bench: no window (skipped)\n");
        // Zero keeps a session that cannot open a window from counting as a failed run.
        return 0;
    }
    HandleWindow window(hWnd);
    KGLNolvix3WindowProducer producer;
    producer.AttachWindow(&window);
    producer.SetBufferSize(&window, W, H);
    // Buffer and client area share one size, the same W x H that the reference blits.
    producer.SetClientSize(&window, W, H);
    K3DRenderContextInterface *pContext = producer.GetRenderContext(&window, 0, 0, nullptr, nullptr, nullptr, nullptr);
    pContext->FillClearTarget(0xFF336699, 0);
    // The context goes back before timing starts, so the rounds measure presenting and not
    // drawing.
    producer.ReleaseRenderContext(&window, pContext, 0);
    // GDI may batch calls per thread; the flush inside the timed round keeps queued copies from
    // escaping the clock. The reference flushes likewise.
    const double ours = BestOf(kRounds, [&] {
        for (int i = 0; i < kCopies; ++i)
            producer.Present(&window, 0, 0);
        ::GdiFlush();
    });
    KGLImageWin32DIBitmap *pBitmap = KGLImageWin32DIBitmap::GetFromImage(&producer.DisplayImage());
    const double reference = BestOf(kRounds, [&] {
        for (int i = 0; i < kCopies; ++i)
        {
            // Fetched and released for each copy, so the reference time includes that cost.
            HDC hdc = ::GetDC(hWnd);
            ::BitBlt(hdc, 0, 0, W, H, pBitmap != nullptr ? pBitmap->GetDC() : nullptr, 0, 0, SRCCOPY);
            ::ReleaseDC(hWnd, hdc);
        }
        ::GdiFlush();
    });
    // Detached while the window handle is still valid.
    producer.DetachWindow(&window);
    ::DestroyWindow(hWnd);
    std::printf("window_producer_bench: PaintWindow of %d x %d, %d copies a round\n", W, H, kCopies);
    // BestOf gives seconds for a whole round: 0.05 s over 50 copies prints as 1.000 ms.
    std::printf("  PaintWindow:  %.3f ms a copy\n", ours * 1000 / kCopies);
    std::printf("  raw BitBlt:   %.3f ms a copy\n", reference * 1000 / kCopies);
    // Higher is better for the producer: 0.045 s against our 0.050 s gives 0.900. A zero time
    // prints 0 instead of dividing.
    std::printf("  ratio (reference / ours): %.3f (aim at least 0.9)\n", ours > 0 ? reference / ours : 0.0);
    return 0;
}
