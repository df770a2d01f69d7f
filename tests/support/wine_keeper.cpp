// Keeps one Wine session alive for a whole test run.  Started first, with its
// output going to a log file, it makes Wine's system processes (services, the
// desktop) come up as its children, so they never hold a test's output pipe
// open; its hidden window keeps the desktop process from ending and starting
// again with every window program.  It writes the file named on its command
// line once its window exists, and runs until the Wine server ends it.
#include "base/nsl_win32.h"

namespace {

LRESULT CALLBACK KeeperProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

} // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR pszCmdLine, int)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &KeeperProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = L"NolvixWineKeeper";
    if (!::RegisterClassW(&wc))
        return 1;
    // On a crowded machine Wine's desktop process can take longer to come up
    // than Wine waits for it on the first window; it is asked again, for up
    // to half a minute, before the session is given up.
    HWND hWnd = nullptr;
    for (int nTry = 0; nTry < 30 && !hWnd; ++nTry) {
        if (nTry > 0)
            ::Sleep(1000);
        hWnd = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 hInstance, nullptr);
    }
    if (!hWnd)
        return 1;
    if (pszCmdLine && *pszCmdLine) {
        HANDLE h = ::CreateFileW(pszCmdLine, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            ::CloseHandle(h);
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0)
        ::DispatchMessageW(&msg);
    ::DestroyWindow(hWnd);
    return 0;
}
