// Calls onto a generic window's UI thread from a second thread: the
// round trip of CallMethodOnUIThread against SendMessageW to the same
// window, and the throughput of PostUIThread against PostMessageW, both
// references measured in the same run.
#include "win32/kovara/ksys_startup.h"
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "bench/bench_timing.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

constexpr int kCalls = 2000;
constexpr int kRounds = 5;

// A posted procedure that counts itself and signals after the last one.
class CountingProcedure : public KSystem::KProcedure
{
public:
    int Execute() override
    {
        if (++*m_pCount == kCalls)
            ::SetEvent(m_hDone);
        return 0;
    }
    std::atomic<int> *m_pCount = nullptr;
    HANDLE m_hDone = nullptr;
};

} // namespace

int main()
{
    KSystem::Initialize();
    KovaraGL::KGLGenericWindow window(nullptr);
    window.SetOptionalFlags(KovaraGL::KGLAbstractWindow::flagInvisibleWindow);
    if (window.CreateDisplay(L"bench", 0, 64, 64, 0, 0) != 0)
    {
        std::printf("the window did not open\n");
        return 1;
    }
    HWND hWnd = window.GetWindowHandle();

    const double send = BestOf(kRounds, [&] {
        for (int i = 0; i < kCalls; ++i)
            ::SendMessageW(hWnd, WM_NULL, 0, 0);
    });
    const double call = BestOf(kRounds, [&] {
        for (int i = 0; i < kCalls; ++i)
            window.CallMethodOnUIThread([](KovaraGL::KGLGenericWindow *, void *) { return 0; }, nullptr);
    });

    HANDLE hDone = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<CountingProcedure> procedures(kCalls);
    std::atomic<int> nCount{0};
    for (CountingProcedure &procedure : procedures)
        procedure.m_pCount = &nCount, procedure.m_hDone = hDone;
    const double postProcedure = BestOf(kRounds, [&] {
        nCount = 0;
        for (CountingProcedure &procedure : procedures)
            window.PostUIThread(&procedure);
        ::WaitForSingleObject(hDone, INFINITE);
    });
    // The reference: as many plain posts, then one procedure behind them
    // that tells when the queue has been worked off.
    CountingProcedure last;
    last.m_pCount = &nCount;
    last.m_hDone = hDone;
    const double postMessage = BestOf(kRounds, [&] {
        for (int i = 0; i < kCalls - 1; ++i)
            ::PostMessageW(hWnd, WM_NULL, 0, 0);
        nCount = kCalls - 1;
        window.PostUIThread(&last);
        ::WaitForSingleObject(hDone, INFINITE);
    });

    std::printf("Calls onto the UI thread, %d per round, best of %d rounds\n", kCalls, kRounds);
    std::printf("CallMethodOnUIThread %8.1f us per round trip  %.2f x SendMessageW (%.1f us; aim at most 2)\n",
                call / kCalls * 1e6, call / send, send / kCalls * 1e6);
    std::printf("PostUIThread         %8.0f per second        %.2f of PostMessageW (%.0f per second)\n",
                kCalls / postProcedure, postMessage / postProcedure, kCalls / postMessage);
    ::CloseHandle(hDone);
    window.CloseDisplay();
    KSystem::Finalize();
    return 0;
}
