// Shared pieces of the window sprite interface tests: a window of the base
// library bound to an interface, with its client size, and a bounded pump.
#pragma once

#include "base/nsl_win32.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

namespace windowtest {

class BoundWindow
{
public:
    explicit BoundWindow(NWindowSpriteInterface &iface, uint32_t style = WS_OVERLAPPEDWINDOW, int x = 60, int y = 40,
                         int width = 420, int height = 320)
        : m_window(&iface)
    {
        NWindow::RegisterClass("NWindowSpriteBoundTest", CS_DBLCLKS, GetModuleHandleW(nullptr), nullptr, nullptr,
                               nullptr);
        m_window.Create("NWindowSpriteBoundTest", "sprites", style, 0, x, y, width, height, nullptr, nullptr,
                        GetModuleHandleW(nullptr));
        GetClientRect(Handle(), &m_client);
    }
    ~BoundWindow() { m_window.Destroy(); }
    BoundWindow(const BoundWindow &) = delete;
    BoundWindow &operator=(const BoundWindow &) = delete;

    HWND Handle() const { return m_window.GetHandle(); }
    NWindow &Window() { return m_window; }
    void Destroy() { m_window.Destroy(); }
    // The client size when the window was made.
    int32_t Width() const { return m_client.right; }
    int32_t Height() const { return m_client.bottom; }
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return SendMessageW(Handle(), message, wParam, lParam);
    }
    // Posts the message and dispatches the window's queue.
    void Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        PostMessageW(Handle(), message, wParam, lParam);
        MSG msg;
        while (PeekMessageW(&msg, Handle(), 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }
    // Dispatches waiting messages until the condition holds, a minute at
    // most by the clock.
    template <class Condition> static bool PumpUntil(Condition condition)
    {
        const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
        while (!condition() && ::GetTickCount64() < nDeadline)
        {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            ::Sleep(2);
        }
        return condition();
    }

private:
    NWindow m_window;
    RECT m_client{};
};

} // namespace windowtest
