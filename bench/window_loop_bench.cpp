// The generic window's idle-driven frame loop at 60 and 120 frames per
// second, on a visible window whose ticks invalidate it: frames reached per
// second and processor milliseconds per frame of the UI thread
// (GetThreadTimes), against a loop driven by SetTimer (16 ms) and GetMessage
// on a thread of its own, measured in the same run.  The aim is at least
// 0.98 of the asked rate at 60 frames per second.
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "tests/kovaragl_window/fake_view_producer.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

constexpr DWORD kMeasureMilliseconds = 3000;

// Counts the frames the loop presents.
class CountingProducer : public KovaraGL::FakeViewProducer
{
public:
    void Present(KovaraGL::KGLAbstractWindow *, int, int) override { ++m_nFrames; }
    std::atomic<int> m_nFrames{0};
};

// The game's side of a frame: something changed, so the view is
// invalidated, as sprite trees do; a paint that once ran long is measured
// again at the next WM_PAINT and idle frames resume.
class InvalidatingTicker : public KovaraGL::KGLTimerInterface
{
public:
    void OnTimer(KovaraGL::KGLAbstractWindow *pWindow, int, int) override { pWindow->PostUpdate(nullptr); }
};

// User and kernel time of a thread, in milliseconds.
double ThreadMilliseconds(HANDLE hThread)
{
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(hThread, &created, &exited, &kernel, &user))
        return 0.0;
    auto Ms = [](const FILETIME &t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return Ms(kernel) + Ms(user);
}

struct Result
{
    double dFramesPerSecond;
    double dProcessorPerFrame;
};

// Frames and processor time of a thread over the measuring time, after a
// short settling time.
template <class Count> Result Measure(HANDLE hThread, Count count)
{
    ::Sleep(300);
    const int nStart = count();
    const double dStartCpu = ThreadMilliseconds(hThread);
    const DWORD dwStart = ::timeGetTime();
    ::Sleep(kMeasureMilliseconds);
    const int nFrames = count() - nStart;
    const double dCpu = ThreadMilliseconds(hThread) - dStartCpu;
    const double dSeconds = (::timeGetTime() - dwStart) / 1000.0;
    return {nFrames / dSeconds, nFrames > 0 ? dCpu / nFrames : 0.0};
}

Result MeasureWindowLoop(int nRate)
{
    CountingProducer *pProducer = new CountingProducer;
    KovaraGL::KGLGenericWindow window(pProducer);
    InvalidatingTicker ticker;
    window.SetTimerInterface(&ticker);
    window.SetFrameRate(nRate);
    if (window.CreateDisplay(L"loop bench", 0, 64, 64, 0, 0) != 0)
    {
        std::printf("the window did not open\n");
        return {0.0, 0.0};
    }
    HANDLE hThread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, window.GetUIThreadId());
    const Result result = Measure(hThread, [pProducer] { return pProducer->m_nFrames.load(); });
    ::CloseHandle(hThread);
    window.SetTimerInterface(nullptr);
    window.CloseDisplay();
    return result;
}

LRESULT CALLBACK TimerWindowProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(hWnd, nMessage, wParam, lParam);
}

// The reference: a window whose 16 ms timer issues the frames.
Result MeasureTimerLoop()
{
    std::atomic<int> nFrames{0};
    std::atomic<DWORD> dwThread{0};
    std::atomic<bool> bReady{false};
    std::thread loop([&] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &TimerWindowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"WindowLoopBenchTimer";
        ::RegisterClassW(&wc);
        HWND hWnd = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, wc.hInstance,
                                      nullptr);
        ::SetTimer(hWnd, 1, 16, nullptr);
        dwThread = ::GetCurrentThreadId();
        bReady = true;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0)
        {
            if (msg.message == WM_TIMER)
                ++nFrames;
            ::DispatchMessageW(&msg);
        }
        ::DestroyWindow(hWnd);
        ::UnregisterClassW(wc.lpszClassName, wc.hInstance);
    });
    while (!bReady)
        ::Sleep(1);
    HANDLE hThread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, dwThread);
    const Result result = Measure(hThread, [&] { return nFrames.load(); });
    ::CloseHandle(hThread);
    ::PostThreadMessageW(dwThread, WM_QUIT, 0, 0);
    loop.join();
    return result;
}

} // namespace

int main()
{
    KSystem::Initialize();
    ::timeBeginPeriod(1);
    const Result reference = MeasureTimerLoop();
    std::printf("SetTimer(16) + GetMessage: %.1f frames/s, %.3f ms processor per frame\n", reference.dFramesPerSecond,
                reference.dProcessorPerFrame);
    for (const int nRate : {60, 120})
    {
        const Result loop = MeasureWindowLoop(nRate);
        std::printf("window loop at %d fps: %.1f frames/s (%.3f of the asked rate, %.2f x the timer loop), "
                    "%.3f ms processor per frame (%.2f x the timer loop)\n",
                    nRate, loop.dFramesPerSecond, loop.dFramesPerSecond / nRate,
                    reference.dFramesPerSecond > 0 ? loop.dFramesPerSecond / reference.dFramesPerSecond : 0.0,
                    loop.dProcessorPerFrame,
                    reference.dProcessorPerFrame > 0 ? loop.dProcessorPerFrame / reference.dProcessorPerFrame : 0.0);
    }
    ::timeEndPeriod(1);
    return 0;
}
