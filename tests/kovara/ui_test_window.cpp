/*
 * Runs a window on a thread of its own and passes procedures to it from other threads. The
 * constructor starts the thread and waits on an event until the thread has tried to create the
 * window, so m_hwnd is settled before the caller goes on. A procedure posted from elsewhere
 * travels as a pointer in the message's lParam and is run by the window procedure inside the
 * message loop. On destruction WM_CLOSE leads to WM_DESTROY, whose quit message ends the loop, and
 * only then does the wait for the thread return.
 */
#include "ui_test_window.h"

namespace KovaraTest {

namespace {

// Carries a procedure to the window's thread (lParam).
constexpr UINT RunProcedureMessage = WM_APP + 0x51;

const std::wstring &ClassName()
{
    static const std::wstring name = L"NolvixUITestWindow_" + std::to_wstring(::GetCurrentProcessId());
    return name;
}

void RunProcedure(KSystem::KProcedure *pProcedure)
{
    pProcedure->OnBegin();
    pProcedure->Execute();
    pProcedure->OnEnd();
}

} // namespace

UITestWindow::UITestWindow() : m_procedure(&ThreadMain, this), m_hwnd(nullptr), m_bRefuse(false), m_nAccepted(0)
{
    m_eventReady.Create(false);
    if (m_threadWindow.Begin(&m_procedure) == 0)
        m_eventReady.Wait(-1);
}

UITestWindow::~UITestWindow()
{
    UnregisterWindow();
    if (m_hwnd != nullptr)
        ::PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
    m_threadWindow.Wait(-1);
    m_threadWindow.Close();
}

int UITestWindow::PostUIThread(KSystem::KProcedure *pProcedure)
{
    if (m_bRefuse || m_hwnd == nullptr || pProcedure == nullptr)
        return 1;
    // Counted before the post, because the window's thread may run the procedure before
    // PostMessageW returns; a failed post takes the count back.
    ++m_nAccepted;
    if (m_threadWindow.IsCurrentThread())
    {
        RunProcedure(pProcedure);
        return 0;
    }
    if (!::PostMessageW(m_hwnd, RunProcedureMessage, 0, reinterpret_cast<LPARAM>(pProcedure)))
    {
        --m_nAccepted;
        return 1;
    }
    return 0;
}

LRESULT CALLBACK UITestWindow::WindowProcedure(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    // A window procedure: nothing may leave it as an exception.
    try
    {
        switch (nMessage)
        {
        case RunProcedureMessage:
            RunProcedure(reinterpret_cast<KSystem::KProcedure *>(lParam));
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            break;
        }
    }
    catch (...)
    {
        return 0;
    }
    return ::DefWindowProcW(hWnd, nMessage, wParam, lParam);
}

void UITestWindow::ThreadMain(void *pWindow)
{
    static_cast<UITestWindow *>(pWindow)->RunThread();
}

void UITestWindow::RunThread()
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &WindowProcedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = ClassName().c_str();
    ::RegisterClassW(&wc); // fails harmlessly when an earlier window registered it
    const std::wstring caption = L"Nolvix UI test window " + std::to_wstring(::GetCurrentProcessId());
    m_hwnd = ::CreateWindowExW(0, wc.lpszClassName, caption.c_str(), WS_POPUP, 100, 100, 400, 300, nullptr, nullptr,
                               wc.hInstance, nullptr);
    // Signalled even when the window could not be made, or the constructor would wait forever.
    m_eventReady.SetSignal();
    if (m_hwnd == nullptr)
        return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0)
    {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    m_hwnd = nullptr;
}

} // namespace KovaraTest
