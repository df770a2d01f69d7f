// The generic window's display size, cooperation level and full screen, its
// styles from the optional flags, the layout beside or inside its parent,
// the stereo display mode, positions, caption, cursor and menu bar.
//
// Operations that touch the Win32 window from another thread run on the UI
// thread through CallMethodOnUIThread.
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "threed/math/k3d_vector.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/window/kgl_window_display_method.h"
#include "win32/kovaragl/window/kgl_window_display_method_producer.h"
#include "win32/kovaragl/window/kgl_window_menu.h"

#include <imm.h>

#include <cmath>
#include <cstring>

namespace KovaraGL {

namespace {

// Rounds a coordinate to the nearest integer through single precision.
int RoundCoordinate(double value)
{
    // The narrowing to float comes before the rounding and can change the result: 0.49999999
    // becomes 0.5f and so gives 1, where rounding the double would give 0. Halves go away from
    // zero, so 2.5 gives 3 and -2.5 gives -3.
    return static_cast<int>(std::lround(static_cast<float>(value)));
}

// The window's outer rectangle and its client area, both in screen
// coordinates; false when either cannot be read.
bool GetScreenRects(HWND hWnd, RECT &outer, RECT &client)
{
    if (!::GetWindowRect(hWnd, &outer) || !::GetClientRect(hWnd, &client))
        return false;
    // GetClientRect answers relative to the client's own corner, so both corners are mapped to the
    // screen before the two rectangles can be compared or subtracted.
    POINT corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
    ::MapWindowPoints(hWnd, nullptr, corners, 2);
    client = RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return true;
}

// Runs a small member operation on the UI thread with its arguments.
template <class Args>
int CallOnUIThread(KGLGenericWindow *pWindow, int (*pfnStep)(KGLGenericWindow *, Args &), Args &args)
{
    // The step and the address of its arguments travel through the one void pointer that UIMethod
    // has. Both this struct and the arguments live on the caller's stack, which holds because
    // CallMethodOnUIThread waits for the result. A call that could not run comes back as 1, so a
    // step that returns 0 for success can be told from it.
    struct Thunk
    {
        int (*pfnStep)(KGLGenericWindow *, Args &);
        Args *pArgs;
    } thunk = {pfnStep, &args};
    return pWindow->CallMethodOnUIThread(
        [](KGLGenericWindow *pTarget, void *pThunk) {
            Thunk *p = static_cast<Thunk *>(pThunk);
            return p->pfnStep(pTarget, *p->pArgs);
        },
        &thunk);
}

struct LevelArgs
{
    int nLevel;
};

struct SizeArgs
{
    int nWidth, nHeight, nBitsPerPixel, nRefreshRate;
};

struct StereoArgs
{
    // Only the pointer is carried over, so the caller's string has to stay alive until the UI
    // thread has answered.
    const wchar_t *pwszMode;
    int64_t nParameter;
};

struct FlagArgs
{
    uint64_t nFlags;
};

// A name's index here picks its number in the table below, so a new cursor must go to the same
// place in both. The assertion after them compares only the lengths and would not notice two
// swapped entries: IDC_HELP and IDC_HAND, for instance, stand in that order in both tables
// although their numbers do not ascend.
const char *const kStandardCursors[] = {"IDC_ARROW",   "IDC_IBEAM",    "IDC_WAIT",     "IDC_CROSS",  "IDC_UPARROW",
                                        "IDC_SIZE",    "IDC_SIZENWSE", "IDC_SIZENESW", "IDC_SIZEWE", "IDC_SIZENS",
                                        "IDC_SIZEALL", "IDC_NO",       "IDC_HELP",     "IDC_HAND"};
// The system cursors' resource numbers, in the order of the names.
const int kStandardCursorIds[] = {32512, 32513, 32514, 32515, 32516, 32640, 32642,
                                  32643, 32644, 32645, 32646, 32648, 32651, 32649};
static_assert(sizeof(kStandardCursors) / sizeof(kStandardCursors[0]) ==
                  sizeof(kStandardCursorIds) / sizeof(kStandardCursorIds[0]),
              "one system cursor per name");

} // namespace

//
// Styles and flags
//

uint32_t KGLGenericWindow::ComputeWindowStyle(uint64_t nOptionalFlags, uint32_t nStyle, bool bFullScreen)
{
    // Each optional flag sets or clears its own bits of the style passed in, and bits that no flag
    // governs are kept. That lets ApplyWindowFlags feed in the live style of the window and write
    // the result back.
    if ((nOptionalFlags & flagChildWindow) != 0)
        nStyle |= WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    else
        nStyle = (nStyle & ~WS_CHILD) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
    if ((nOptionalFlags & flagPopupWindow) != 0)
        nStyle = (nStyle & ~WS_CAPTION) | WS_POPUP;
    else
        nStyle = (nStyle & ~WS_POPUP) | WS_CAPTION;
    if ((nOptionalFlags & flagInvisibleWindow) != 0)
        nStyle &= ~WS_VISIBLE;
    else
        nStyle |= WS_VISIBLE;
    // The system menu carries the close, minimize and maximize commands, so one allowed command is
    // enough to keep it.
    if ((nOptionalFlags & (flagAllowClose | flagAllowMinimize | flagAllowMaximize)) != 0)
        nStyle |= WS_SYSMENU;
    else
        nStyle &= ~WS_SYSMENU;
    if ((nOptionalFlags & flagAllowMinimize) != 0)
        nStyle |= WS_MINIMIZEBOX | WS_SYSMENU;
    else
        nStyle &= ~WS_MINIMIZEBOX;
    // Both bits are taken off first and come back only for a resizable window outside full screen.
    // With flagAllowMaximize but not flagVariableWindowSize, the window therefore gets a system
    // menu and no maximize box.
    nStyle &= ~(WS_MAXIMIZEBOX | WS_THICKFRAME);
    if (!bFullScreen && (nOptionalFlags & flagVariableWindowSize) != 0)
    {
        nStyle |= WS_THICKFRAME;
        if ((nOptionalFlags & flagAllowMaximize) != 0)
            nStyle |= WS_MAXIMIZEBOX | WS_SYSMENU;
    }
    // The mask comes last, so that none of the flag branches above can put back a bit that full
    // screen takes away.
    if (bFullScreen)
        nStyle &= 0xFF3AFFFFu;
    return nStyle;
}

void KGLGenericWindow::ApplyWindowFlags(bool bFullScreen)
{
    // Without an open window this does nothing, so the flags stay stored in m_nOptionalFlags for a
    // later call. The parameter decides about full screen rather than m_bFullScreen, because
    // EnterFullScreen calls this before it sets that member.
    if (!m_bOpen || m_hWnd == nullptr)
        return;
    HWND hWnd = m_hWnd;
    if ((m_nOptionalFlags & flagEnableIME) != 0)
    {
        ::ImmAssociateContext(hWnd, m_hInputContext);
        if ((m_nOptionalFlags & flagOpenIME) != 0)
        {
            ::ImmSetOpenStatus(m_hInputContext, TRUE);
            // The request to open the input method works once; left in place, it would reopen the
            // input method at each later change of flags. While flagEnableIME is off this branch
            // is not reached, and the request stays pending.
            m_nOptionalFlags &= ~static_cast<uint64_t>(flagOpenIME);
        }
    }
    else
        ::ImmAssociateContext(hWnd, nullptr);
    // Class styles belong to the window class and not to one window, so what is written back here
    // holds for every window of that class.
    DWORD dwClassStyle = static_cast<DWORD>(::GetClassLongA(hWnd, GCL_STYLE)) & ~0x10208u;
    if ((m_nOptionalFlags & flagUseDblClick) != 0)
        dwClassStyle |= CS_DBLCLKS;
    if ((m_nOptionalFlags & flagAllowClose) == 0)
        dwClassStyle |= CS_NOCLOSE;
    ::SetClassLongA(hWnd, GCL_STYLE, static_cast<LONG>(dwClassStyle));
    // Starting from the current style keeps the state bits that Windows maintains itself, such as
    // minimized or maximized.
    const uint32_t nStyle =
        ComputeWindowStyle(m_nOptionalFlags, static_cast<uint32_t>(::GetWindowLongA(hWnd, GWL_STYLE)), bFullScreen);
    ::SetWindowLongA(hWnd, GWL_STYLE, static_cast<LONG>(nStyle));
    // Both bits are removed and at most one is put back. Full screen at level 7 or higher becomes
    // topmost and loses the layered bit even if m_bLayered is set; at levels 3 to 6 a layered
    // window stays layered and is not topmost.
    DWORD dwExStyle = static_cast<DWORD>(::GetWindowLongA(hWnd, GWL_EXSTYLE)) & ~(WS_EX_LAYERED | WS_EX_TOPMOST);
    if (bFullScreen && m_nCooperationLevel > 6)
        dwExStyle |= WS_EX_TOPMOST;
    else if (m_bLayered)
        dwExStyle |= WS_EX_LAYERED;
    ::SetWindowLongA(hWnd, GWL_EXSTYLE, static_cast<LONG>(dwExStyle));
    ::RedrawWindow(hWnd, nullptr, nullptr, RDW_FRAME | RDW_UPDATENOW | RDW_INVALIDATE);
    // The extended style's topmost bit only takes effect through the Z
    // order.
    HWND hInsertAfter = (dwExStyle & WS_EX_TOPMOST) != 0 ? HWND_TOPMOST : HWND_NOTOPMOST;
    // A child window keeps its place among its siblings. The call is still needed for it, since
    // SWP_FRAMECHANGED makes Windows recompute the frame from the new styles.
    const bool bOrder = (nStyle & WS_CHILD) == 0;
    ::SetWindowPos(hWnd, hInsertAfter, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | (bOrder ? 0 : SWP_NOZORDER));
    ::SetClassLongPtrA(
        hWnd, GCLP_HBRBACKGROUND,
        (m_nOptionalFlags & flagBlackBack) != 0 ? reinterpret_cast<LONG_PTR>(::GetStockObject(BLACK_BRUSH)) : 0);
    // The new frame has changed the client area. A resizable or full-screen window keeps its outer
    // size and the new client size is read back; a fixed window is resized instead, until its
    // client area holds the display size again.
    if (bFullScreen || (m_nOptionalFlags & flagVariableWindowSize) != 0)
        RefreshClientSize();
    else
        FitWindowToDisplay();
    if ((m_nOptionalFlags & flagDoMinimize) != 0)
        ::ShowWindow(hWnd, SW_MINIMIZE);
    else if ((m_nOptionalFlags & flagDoMaximize) != 0)
    {
        // A fixed-size or full-screen window ignores the request to maximize.
        if (!bFullScreen && (m_nOptionalFlags & flagVariableWindowSize) != 0)
            ::ShowWindow(hWnd, SW_SHOWMAXIMIZED);
    }
    else if ((m_nOptionalFlags & flagDoNormalize) != 0)
    {
        if (!bFullScreen)
            FitWindowToDisplay();
    }
    // These bits last for a single application. A caller that reads GetOptionalFlags afterwards no
    // longer finds them and must set them again to repeat their effect.
    m_nOptionalFlags &= ~static_cast<uint64_t>(0xE0000);
}

uint64_t KGLGenericWindow::GetOptionalFlags()
{
    return m_nOptionalFlags;
}

void KGLGenericWindow::SetOptionalFlags(uint64_t nFlags)
{
    // The value replaces the whole set of flags, so to change one flag a caller starts from
    // GetOptionalFlags. Before opening, the flags are only stored.
    if (!m_bOpen)
    {
        m_nOptionalFlags = nFlags;
        return;
    }
    FlagArgs args = {nFlags};
    CallOnUIThread<FlagArgs>(
        this,
        [](KGLGenericWindow *pWindow, FlagArgs &a) {
            // The member is written on the UI thread, directly before it is applied there, so that
            // the stored flags and the window's styles change in one step.
            pWindow->m_nOptionalFlags = a.nFlags;
            pWindow->ApplyWindowFlags(pWindow->m_bFullScreen);
            return 0;
        },
        args);
}

//
// Cooperation level and display size
//

int KGLGenericWindow::ChangeCooperationLevel(int nLevel)
{
    if (!m_bOpen)
        return 1;
    if (nLevel == m_nCooperationLevel)
        return 0;
    LevelArgs args = {nLevel};
    return CallOnUIThread<LevelArgs>(
        this,
        [](KGLGenericWindow *pWindow, LevelArgs &a) {
            // The level is stored first because ApplyWindowFlags reads it. Levels above 2 mean
            // full screen: from 1 to 3 the window enters it, while from 3 to 7 it simply stays
            // there and only the flags are applied again, which now makes it topmost.
            pWindow->m_nCooperationLevel = a.nLevel;
            if (a.nLevel > 2)
            {
                if (!pWindow->m_bFullScreen)
                    pWindow->EnterFullScreen();
            }
            else if (pWindow->m_bFullScreen)
                pWindow->LeaveFullScreen();
            pWindow->ApplyWindowFlags(a.nLevel > 2);
            return 0;
        },
        args);
}

int KGLGenericWindow::GetCooperationLevel()
{
    return m_nCooperationLevel;
}

int KGLGenericWindow::ChangeDisplaySize(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate)
{
    if (!m_bOpen)
        return 1;
    SizeArgs args = {nWidth, nHeight, nBitsPerPixel, nRefreshRate};
    return CallOnUIThread<SizeArgs>(
        this,
        [](KGLGenericWindow *pWindow, SizeArgs &a) {
            if (pWindow->m_sizeDisplay.w == a.nWidth && pWindow->m_sizeDisplay.h == a.nHeight &&
                pWindow->m_nBitsPerPixel == a.nBitsPerPixel && pWindow->m_nRefreshRate == a.nRefreshRate)
                return 0;
            // m_sizeLayout is what ApplyWindowLayout scales from, so it has to follow an explicit
            // change of size.
            pWindow->m_sizeDisplay = pWindow->m_sizeLayout = KGLSize(a.nWidth, a.nHeight);
            pWindow->m_nBitsPerPixel = a.nBitsPerPixel;
            pWindow->m_nRefreshRate = a.nRefreshRate;
            // The producer learns the new size before the window is fitted, because
            // FitWindowToDisplay asks the producer which client size it wants.
            if (KGLWindowViewProducer *pProducer = pWindow->GetViewProducer())
                pProducer->SetBufferSize(pWindow, a.nWidth, a.nHeight);
            // Full screen is left before the resize and entered again after it. EnterFullScreen
            // then saves the rectangle of the resized window, and looks for a display mode afresh.
            if (pWindow->m_bFullScreen)
                pWindow->LeaveFullScreen();
            if (!pWindow->m_bDisplayWindow)
                pWindow->ApplyWindowLayout();
            pWindow->FitWindowToDisplay();
            if (pWindow->m_nCooperationLevel > 2)
                pWindow->EnterFullScreen();
            return 0;
        },
        args);
}

int KGLGenericWindow::GetDisplaySize(KGLSize *pSize)
{
    if (!m_bOpen || pSize == nullptr)
        return 1;
    *pSize = m_sizeDisplay;
    return 0;
}

int KGLGenericWindow::EnableChangePhysicalMode(bool bEnable)
{
    const bool bChanged = m_bChangePhysicalMode != bEnable;
    // The setting is stored before the level changes below, since EnterFullScreen reads it. A
    // closed or windowed window just keeps it for the next time it enters full screen.
    m_bChangePhysicalMode = bEnable;
    if (m_bOpen && bChanged && m_nCooperationLevel > 2)
    {
        // Full screen is entered again with the new setting.
        const int nLevel = m_nCooperationLevel;
        // The detour through level 0 is needed because ChangeCooperationLevel returns at once when
        // asked for the current level.
        ChangeCooperationLevel(0);
        ChangeCooperationLevel(nLevel);
    }
    return 0;
}

int KGLGenericWindow::EnableZBuffer(bool bEnable)
{
    KGLWindowViewProducer *pProducer = GetViewProducer();
    return pProducer != nullptr ? pProducer->EnableZBuffer(this, bEnable) : 1;
}

//
// Full screen
//

void KGLGenericWindow::EnterFullScreen()
{
    // Leaving first puts the window back to its normal rectangle; otherwise the full-screen
    // rectangle would be saved as the one to return to.
    if (m_bFullScreen)
        LeaveFullScreen();
    HWND hWnd = m_hWnd;
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof(placement);
    RECT rect;
    // The normal position is the restored rectangle even while the window is minimized or
    // maximized. If neither call succeeds, an empty rectangle at the origin is saved.
    if (::GetWindowPlacement(hWnd, &placement))
        rect = placement.rcNormalPosition;
    else if (!::GetWindowRect(hWnd, &rect))
        rect = RECT{0, 0, 0, 0};
    m_rectSaved[0] = rect.left, m_rectSaved[1] = rect.top, m_rectSaved[2] = rect.right, m_rectSaved[3] = rect.bottom;
    KSystem::KString strDevice;
    HMONITOR hMonitor = nullptr;
    // The monitor is chosen by where the window lies. The added pixel gives even the empty
    // fallback rectangle an area of 1 by 1 to look up.
    const wchar_t *pwszDevice = m_DisplayMode.GetMonitorDeviceName(
        strDevice, KGLImageRect(rect.left, rect.top, rect.right - rect.left + 1, rect.bottom - rect.top + 1),
        &hMonitor);
    KGLWindowViewProducer *pProducer = GetViewProducer();
    // The producer is asked first. If it takes the screen over, the display mode, the styles and
    // the position are not touched here.
    m_bProducerExclusive = pProducer != nullptr && pProducer->EnterExclusiveMode(this, m_nBitsPerPixel, m_nRefreshRate,
                                                                                 m_bChangePhysicalMode, pwszDevice);
    if (!m_bProducerExclusive)
    {
        // All three conditions must hold, in this order: changes allowed, a matching mode found,
        // the change accepted. Otherwise the window covers the monitor in its present mode. The
        // flag is set only after a successful change, so that LeaveFullScreen restores nothing
        // that was not changed.
        if (m_bChangePhysicalMode &&
            m_DisplayMode.FindDisplayMode(m_sizeDisplay.w, m_sizeDisplay.h, m_nBitsPerPixel, m_nRefreshRate,
                                          pwszDevice) > 0 &&
            m_DisplayMode.ChangeDisplayMode(pwszDevice) == 0)
            m_bDisplayModeChanged = true;
        // After a mode change the monitor has its new size.
        KGLImageRect target(0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
        // The primary screen's size is the fallback for a monitor that has no name or whose
        // rectangle cannot be had.
        KGLImageRect monitor;
        if (pwszDevice != nullptr && m_DisplayMode.GetMonitorRectsByName(pwszDevice, &monitor, nullptr) == 0)
            target = monitor;
        ApplyWindowFlags(true);
        ::MoveWindow(hWnd, target.x, target.y, target.w, target.h, TRUE);
    }
    m_bFullScreen = true;
}

void KGLGenericWindow::LeaveFullScreen()
{
    // The mode is restored before the window moves, so that the saved rectangle is applied to the
    // desktop it was taken from. The flag stays set when restoring fails, and the next call tries
    // again.
    if (m_bDisplayModeChanged && m_DisplayMode.RestoreDisplayMode() == 0)
        m_bDisplayModeChanged = false;
    if (KGLWindowViewProducer *pProducer = GetViewProducer())
        pProducer->LeaveExclusiveMode(this);
    m_bProducerExclusive = false;
    // While the window is being destroyed only the state is reset; moving or restyling it would
    // send it more messages. Otherwise a saved rectangle of 100, 80, 900, 680 puts it back at 100,
    // 80 with an outer size of 800 by 600.
    if (m_bFullScreen && !m_bDestroying)
    {
        ::MoveWindow(m_hWnd, m_rectSaved[0], m_rectSaved[1], m_rectSaved[2] - m_rectSaved[0],
                     m_rectSaved[3] - m_rectSaved[1], TRUE);
        // Cleared first, so that the flags are applied for a window.
        m_bFullScreen = false;
        ApplyWindowFlags(false);
    }
    m_bFullScreen = false;
}

void KGLGenericWindow::RefreshClientSize()
{
    RECT rect;
    if (!m_bOpen || m_hWnd == nullptr || !::GetClientRect(m_hWnd, &rect))
        return;
    m_sizeClient = KGLSize(rect.right - rect.left, rect.bottom - rect.top);
    // A plain window's display size is whatever its client area measures. A display window keeps
    // the size it was asked for, and its producer is given two different sizes when the client
    // area does not match.
    if (!m_bDisplayWindow)
        m_sizeDisplay = m_sizeClient;
    if (KGLWindowViewProducer *pProducer = GetViewProducer())
    {
        pProducer->SetBufferSize(this, m_sizeDisplay.w, m_sizeDisplay.h);
        pProducer->SetClientSize(this, m_sizeClient.w, m_sizeClient.h);
    }
}

void KGLGenericWindow::FitWindowToDisplay()
{
    if (!m_bOpen || m_hWnd == nullptr)
        return;
    KGLSize wanted = m_sizeDisplay;
    if (KGLWindowViewProducer *pProducer = GetViewProducer())
        wanted = pProducer->GetBufferSize(wanted);
    RECT client, outer;
    if (!::GetClientRect(m_hWnd, &client) || !::GetWindowRect(m_hWnd, &outer))
        return;
    // The outer size grows by what the client area lacks, so the frame and menu need not be known.
    // With an outer size of 800 by 600, a client of 784 by 561 and 1024 by 768 wanted, the
    // differences are 240 and 207 and the new outer size is 1040 by 807.
    const int nDeltaW = wanted.w - (client.right - client.left);
    const int nDeltaH = wanted.h - (client.bottom - client.top);
    // A window that already fits is left alone, which spares it a needless move and the messages
    // that come with one.
    if (nDeltaW == 0 && nDeltaH == 0)
        return;
    KGLPoint position(outer.left, outer.top);
    KGLSize size(outer.right - outer.left + nDeltaW, outer.bottom - outer.top + nDeltaH);
    m_DisplayMode.FitToMonitor(position, size, true);
    // MoveWindow places a child in its parent's client coordinates, while the position so far
    // comes from GetWindowRect and is in screen coordinates.
    if (HWND hParent = ((::GetWindowLongA(m_hWnd, GWL_STYLE) & WS_CHILD) != 0) ? ::GetParent(m_hWnd) : nullptr)
    {
        POINT point = {position.x, position.y};
        ::ScreenToClient(hParent, &point);
        position = KGLPoint(point.x, point.y);
    }
    ::MoveWindow(m_hWnd, position.x, position.y, size.w, size.h, TRUE);
}

//
// Layout
//

void KGLGenericWindow::GetBorderSizes(int &nLeft, int &nTop, int &nRight, int &nBottom) const
{
    RECT outer, client;
    // An existing window is measured, which takes in its menu and any frame; the system metrics
    // further down are only an estimate.
    if (m_hWnd != nullptr && GetScreenRects(m_hWnd, outer, client))
    {
        nLeft = client.left - outer.left;
        nTop = client.top - outer.top;
        nRight = outer.right - client.right;
        nBottom = outer.bottom - client.bottom;
        return;
    }
    // Without a window: the frame the flags give it.
    if ((m_nOptionalFlags & flagVariableWindowSize) != 0)
        nLeft = ::GetSystemMetrics(SM_CXFRAME), nTop = ::GetSystemMetrics(SM_CYFRAME);
    else if ((m_nOptionalFlags & flagPopupWindow) != 0)
        nLeft = nTop = 0;
    else
        nLeft = ::GetSystemMetrics(SM_CXDLGFRAME), nTop = ::GetSystemMetrics(SM_CYDLGFRAME);
    // Right and bottom are copied while the top still holds the bare frame; the menu and caption
    // heights added next belong to the top alone.
    nRight = nLeft;
    nBottom = nTop;
    if (m_hMenu != nullptr)
        nTop += ::GetSystemMetrics(SM_CYMENU);
    if ((m_nOptionalFlags & flagPopupWindow) == 0)
        nTop += ::GetSystemMetrics(SM_CYCAPTION);
}

void KGLGenericWindow::ApplyWindowLayout()
{
    if (!m_bOpen || m_hWnd == nullptr)
        return;
    // The lock is held over the placement and the children's layouts, so the layout values that
    // SetWindowLayout writes under the same lock stay consistent.
    LockAt(__FILE__, __LINE__, -1);
    KGLAbstractWindow *pParent = m_Parent.Get();
    HWND hParent = pParent != nullptr ? pParent->GetWindowHandle() : nullptr;
    RECT parentOuter, parentClient;
    // With no parent window or no layout flags this window stays where it is, but its children are
    // still laid out below.
    if (hParent != nullptr && m_nLayoutFlags != 0 && GetScreenRects(hParent, parentOuter, parentClient))
    {
        // R is the rectangle to align with, the parent's outer or client one. P is always the
        // outer one, because docking attaches to the parent's outside edge.
        const RECT &R = (m_nLayoutFlags & layoutTypeWindow) != 0 ? parentOuter : parentClient;
        const RECT &P = parentOuter;
        const int nRWidth = R.right - R.left, nRHeight = R.bottom - R.top;
        int bl, bt, br, bb;
        GetBorderSizes(bl, bt, br, bb);
        const int lw = m_sizeLayout.w, lh = m_sizeLayout.h;
        // A layout size that is not positive (no display size yet, or 0 from
        // a script) cannot be scaled "according" to the parent.
        const bool bScalable = lw > 0 && lh > 0;
        // cw and ch are the client size to reach; the borders are added only when the outer size
        // is built at the end.
        int cw = lw, ch = lh;
        int x = 0, y = 0;
        const uint32_t nPlacement = m_nLayoutFlags & layoutDockingMask;
        const uint32_t nAlign = m_nLayoutFlags & layoutAlignMask;
        const bool bClient = (m_nLayoutFlags & layoutTypeWindow) == 0;
        if (nPlacement == layoutOffsetClient)
        {
            x = R.left + m_xLayout;
            y = R.top + m_yLayout;
            // An offset window keeps its present client size instead of the layout size.
            cw = m_sizeClient.w;
            ch = m_sizeClient.h;
        }
        else if (nPlacement == layoutDockingUpper || nPlacement == layoutDockingUnder)
        {
            if (nAlign == layoutAlignRight)
                x = R.left + m_xLayout + nRWidth - lw;
            else if (nAlign == layoutAlignAccording)
            {
                x = R.left + m_xLayout;
                if (bScalable)
                {
                    // The height follows the width in proportion: a layout size of 400 by 300
                    // under a reference width of 800 becomes 800 by 600. This has to precede the
                    // vertical position, which for under docking subtracts the scaled height.
                    ch = lh * nRWidth / lw;
                    cw = nRWidth;
                }
            }
            else if (nAlign == layoutAlignCenter)
                x = R.left + m_xLayout + (nRWidth - lw) / 2;
            else
                x = R.left + m_xLayout;
            // Moving left by the border lines up the two client areas instead of the frames. With
            // the parent's client starting at 108 and a border of 8, the window goes to 100 and
            // its own client starts at 108.
            if (bClient)
                x -= bl;
            // Upper docking puts the window below the parent, under docking
            // above it.
            y = nPlacement == layoutDockingUpper ? P.bottom : P.top - ch - bt - bb;
        }
        else if (nPlacement == layoutDockingLeft || nPlacement == layoutDockingRight)
        {
            if (nAlign == layoutAlignBottom)
                y = R.top + m_yLayout + nRHeight - lh;
            else if (nAlign == layoutAlignAccording)
            {
                y = R.top + m_yLayout;
                if (bScalable)
                {
                    // The same scaling with the axes exchanged: 400 by 300 beside a reference
                    // height of 900 becomes 1200 by 900.
                    cw = lw * nRHeight / lh;
                    ch = nRHeight;
                }
            }
            else if (nAlign == layoutAlignCenter)
                y = R.top + m_yLayout + (nRHeight - lh) / 2;
            else
                y = R.top + m_yLayout;
            if (bClient)
                y -= bt;
            // Left docking makes the window end where the parent begins: with the parent's left
            // edge at 500, a client width of 300 and borders of 8, x is 184 and the outer width of
            // 316 reaches exactly 500.
            x = nPlacement == layoutDockingLeft ? P.left - cw - bl - br : P.right;
        }
        else
        {
            x = m_xLayout;
            y = m_yLayout;
        }
        KGLPoint position(x, y);
        KGLSize size(cw + bl + br, ch + bt + bb);
        m_DisplayMode.FitToMonitor(position, size, false);
        // A child window is placed in its parent's client coordinates.
        if ((::GetWindowLongA(m_hWnd, GWL_STYLE) & WS_CHILD) != 0)
        {
            POINT point = {position.x, position.y};
            ::ScreenToClient(::GetParent(m_hWnd), &point);
            position = KGLPoint(point.x, point.y);
        }
        ::SetWindowPos(m_hWnd, nullptr, position.x, position.y, size.w, size.h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The children follow; the array is copied, since a child's layout may
    // run this window's procedure again.
    KSystem::KArray<KGLGenericWindow *> children;
    // The global critical section guards the child array. It is held just for the copy and
    // released before the layouts, which send window messages.
    KSystem::LockGlobalCriticalSection();
    for (uint32_t i = 0; i < m_Children.GetLength(); ++i)
        if (KGLGenericWindow *pChild = KSystem::TypedCast<KGLGenericWindow>(m_Children[i]->GetReference()))
            children.Add(pChild);
    KSystem::UnlockGlobalCriticalSection();
    // The children come after this window's own move, since each one measures its parent's window
    // as it now stands.
    for (uint32_t i = 0; i < children.GetLength(); ++i)
        children[i]->ApplyWindowLayout();
    CompactChildren();
    Unlock();
}

int KGLGenericWindow::SetWindowLayout(uint32_t nLayoutFlags, int x, int y)
{
    Lock(-1);
    m_nLayoutFlags = nLayoutFlags;
    m_xLayout = x;
    m_yLayout = y;
    // The size is captured here once. Later layouts scale from this value and not from the size an
    // earlier layout produced, so repeated scaling does not add up rounding errors.
    m_sizeLayout = m_sizeDisplay;
    // The lock is given back before the call, because ApplyWindowLayout takes it on the UI thread;
    // holding it while waiting for that thread would block both.
    Unlock();
    if (m_bOpen)
        CallMethodOnUIThread(
            [](KGLGenericWindow *pWindow, void *) {
                pWindow->ApplyWindowLayout();
                return 0;
            },
            nullptr);
    return 0;
}

//
// Stereo display mode
//

int KGLGenericWindow::SetStereoDisplayMode(const wchar_t *pwszMode, int64_t nParameter)
{
    StereoArgs args = {pwszMode, nParameter};
    return CallOnUIThread<StereoArgs>(
        this,
        [](KGLGenericWindow *pWindow, StereoArgs &a) {
            KGLWindowViewProducer *pProducer = pWindow->GetViewProducer();
            if (pProducer == nullptr)
                return 1;
            // When the current producer does not know the mode, a display method is looked for. If
            // there is one, it goes into a wrapper around the producer, made on first use and kept
            // for later methods. If there is none, an existing wrapper is removed and its inner
            // producer serves the window again.
            if (!pProducer->IsStereoDisplayMode(pWindow, a.pwszMode))
            {
                auto *pWrapper = static_cast<KGLWindowDisplayMethodProducer *>(
                    pProducer->DynamicCast(&KGLWindowDisplayMethodProducer::m_RuntimeClass));
                if (KGLWindowDisplayMethod *pMethod = CreateDisplayMethod(a.pwszMode))
                {
                    if (pWrapper == nullptr)
                    {
                        pWrapper = new KGLWindowDisplayMethodProducer(pWindow, pProducer);
                        if (pWrapper == nullptr)
                        {
                            delete pMethod;
                            return 1;
                        }
                        pWindow->m_ViewFramework.SetViewProducer(pWrapper);
                        pWindow->RefreshClientSize();
                    }
                    pWrapper->SetDisplayMethod(pMethod);
                }
                else if (pWrapper != nullptr)
                {
                    // The inner producer is taken out and installed before the wrapper is deleted,
                    // so the framework does not keep pointing at the deleted object.
                    pWindow->m_ViewFramework.SetViewProducer(pWrapper->TakeInnerProducer());
                    delete pWrapper;
                    pWindow->RefreshClientSize();
                }
                // Fetched again because either branch may have replaced the producer, and the old
                // pointer may be the wrapper just deleted.
                pProducer = pWindow->GetViewProducer();
            }
            // The 64-bit parameter carries two 32-bit values, the low half first: 8589934597,
            // which is 2 times 4294967296 plus 5, is passed on as 5 and 2.
            const uint64_t nValue = static_cast<uint64_t>(a.nParameter);
            const int nResult = pProducer->SetStereoDisplayMode(pWindow, a.pwszMode, static_cast<uint32_t>(nValue),
                                                                static_cast<uint32_t>(nValue >> 32));
            // An accepted mode may need other buffer sizes, so the producer is told the sizes
            // again.
            if (nResult == 0)
                pWindow->RefreshClientSize();
            return nResult;
        },
        args);
}

bool KGLGenericWindow::IsSupportedStereoDisplayMode(const wchar_t *pwszMode)
{
    KGLWindowViewProducer *pProducer = GetViewProducer();
    return pProducer != nullptr && pProducer->IsStereoDisplayMode(this, pwszMode);
}

//
// Positions
//

int KGLGenericWindow::InitWindowPosition(int x, int y, const KGLSize *pExteriorSize)
{
    // Nothing moves here; the values are only recorded, together with flags that tell a position
    // of 0, 0 from none given. A null size keeps the one from an earlier call.
    m_ptInitial = KGLPoint(x, y);
    m_bInitialPosition = true;
    if (pExteriorSize != nullptr)
    {
        m_sizeInitialExterior = *pExteriorSize;
        m_bInitialExteriorSize = true;
    }
    return 0;
}

int KGLGenericWindow::GetNormalWindowPosition(KGLPoint *pPosition, KGLSize *pSize)
{
    if (!m_bOpen)
        return 1;
    RECT rect;
    // In full screen the live rectangle is that of the screen, so the one saved by EnterFullScreen
    // is the answer.
    if (m_nCooperationLevel >= 3)
        rect = RECT{m_rectSaved[0], m_rectSaved[1], m_rectSaved[2], m_rectSaved[3]};
    else
    {
        WINDOWPLACEMENT placement = {};
        placement.length = sizeof(placement);
        if (!::GetWindowPlacement(m_hWnd, &placement))
            return 1;
        rect = placement.rcNormalPosition;
    }
    if (pPosition != nullptr)
        *pPosition = KGLPoint(rect.left, rect.top);
    if (pSize != nullptr)
        *pSize = KGLSize(rect.right - rect.left, rect.bottom - rect.top);
    return 0;
}

int KGLGenericWindow::GetInternalDisplayPosition(KGLImageRect *pRenderRect, KGLImageRect *pDisplayRect)
{
    KGLWindowViewProducer *pProducer = GetViewProducer();
    if (!m_bOpen || pProducer == nullptr || pRenderRect == nullptr || pDisplayRect == nullptr)
        return 1;
    // The view rectangle is written first and stays written even if the call then fails with 1.
    pProducer->GetViewRect(*pDisplayRect);
    if (pProducer->GetClientArea(*pRenderRect))
        return 0;
    RECT rect;
    // A minimized window has no usable client area, so the size of its restored outer rectangle is
    // taken instead.
    if (::IsIconic(m_hWnd))
    {
        WINDOWPLACEMENT placement = {};
        placement.length = sizeof(placement);
        if (!::GetWindowPlacement(m_hWnd, &placement))
            return 1;
        rect = placement.rcNormalPosition;
    }
    else if (!::GetClientRect(m_hWnd, &rect))
        return 1;
    *pRenderRect = KGLImageRect(0, 0, rect.right - rect.left, rect.bottom - rect.top);
    return 0;
}

int KGLGenericWindow::SetExteriorBackgroundFrame(uint32_t nFlags, uint32_t rgbColor, KGLImageObject *pTile,
                                                 KGLImageObject *pLeft, KGLImageObject *pRight, KGLImageObject *pUpper,
                                                 KGLImageObject *pUnder)
{
    // Painting holds the window lock as well, so a paint does not see a half-changed frame.
    Lock(-1);
    m_ViewFramework.SetExteriorBackgroundFrame(nFlags, rgbColor, pTile, pLeft, pRight, pUpper, pUnder);
    Unlock();
    if (m_bOpen)
        ::InvalidateRect(m_hWnd, nullptr, FALSE);
    // Script code reads this answer as it has always been.
    return 1;
}

K2DVector *KGLGenericWindow::ScreenPositionFromClient(K2DVector *pPoint)
{
    KGLWindowViewProducer *pProducer = GetViewProducer();
    if (pPoint == nullptr || pProducer == nullptr || !m_bOpen)
        return pPoint;
    // The point passes from view to client pixels through the producer, is rounded to whole pixels
    // for Win32, and then goes to the screen. Without a producer or an open window it comes back
    // unchanged, and the caller gets no other sign of that.
    double point[2] = {pPoint->x, pPoint->y};
    pProducer->ViewToClient(point);
    POINT screen = {RoundCoordinate(point[0]), RoundCoordinate(point[1])};
    ::ClientToScreen(m_hWnd, &screen);
    pPoint->x = screen.x;
    pPoint->y = screen.y;
    return pPoint;
}

K2DVector *KGLGenericWindow::ClientPositionFromScreen(K2DVector *pPoint)
{
    KGLWindowViewProducer *pProducer = GetViewProducer();
    if (pPoint == nullptr || pProducer == nullptr || !m_bOpen)
        return pPoint;
    // The inverse path rounds before the producer's mapping and not after it, so the resulting
    // view coordinates may be fractional.
    POINT client = {RoundCoordinate(pPoint->x), RoundCoordinate(pPoint->y)};
    ::ScreenToClient(m_hWnd, &client);
    double point[2] = {static_cast<double>(client.x), static_cast<double>(client.y)};
    pProducer->ClientToView(point);
    pPoint->x = point[0];
    pPoint->y = point[1];
    return pPoint;
}

//
// Caption and cursor
//

int KGLGenericWindow::SetWindowCaption(const wchar_t *pwszName)
{
    // A caption set on a closed window is refused and not remembered.
    if (!m_bOpen)
        return 1;
    KSystem::LockGlobalCriticalSection();
    m_strCaption.SetString(pwszName);
    KSystem::UnlockGlobalCriticalSection();
    // With the frame rate shown the caption carries it.
    KSystem::KString strText = BuildCaptionText();
    KSystem::KAnsiText text(strText.GetTerminatedText());
    // Outside the lock: the text is sent to the UI thread.
    ::SetWindowTextA(m_hWnd, text.Get() != nullptr ? text.Get() : "");
    return 0;
}

int KGLGenericWindow::ShowCursor(bool bShow)
{
    // No Win32 function is called here, so this call by itself does not change the pointer on the
    // screen.
    m_bShowCursor = bShow;
    return 0;
}

bool KGLGenericWindow::IsShowCursor()
{
    return m_bShowCursor;
}

HICON__ *KGLGenericWindow::LoadCursorByName(const wchar_t *pwszName)
{
    KSystem::KAnsiText name(pwszName);
    if (name.Get() == nullptr)
        return nullptr;
    // The program's own resources are tried first, so a cursor resource named like a system one
    // takes its place. The names in the table must match in case.
    if (HCURSOR hCursor = ::LoadCursorA(::GetModuleHandleA(nullptr), name.Get()))
        return hCursor;
    for (size_t i = 0; i < sizeof(kStandardCursors) / sizeof(kStandardCursors[0]); ++i)
        if (std::strcmp(name.Get(), kStandardCursors[i]) == 0)
            return ::LoadCursorA(nullptr, MAKEINTRESOURCEA(kStandardCursorIds[i]));
    return nullptr;
}

int KGLGenericWindow::SetCursor(const wchar_t *pwszCursor)
{
    if (pwszCursor == nullptr)
        pwszCursor = L"IDC_ARROW";
    if (m_strCursorName == pwszCursor)
        return 0;
    HCURSOR hCursor = LoadCursorByName(pwszCursor);
    m_hCursor = hCursor != nullptr ? hCursor : ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));
    // The name is stored even when the arrow had to stand in, so asking again for an unknown
    // cursor returns 0 without another search.
    m_strCursorName.SetString(pwszCursor);
    return 0;
}

int KGLGenericWindow::MoveCursorPosition(int x, int y, int)
{
    // For a closed window the coordinates are taken as screen coordinates; for an open one they
    // are view coordinates. The mouse number is ignored.
    if (!m_bOpen)
    {
        ::SetCursorPos(x, y);
        return 0;
    }
    K2DVector point(x, y);
    ScreenPositionFromClient(&point);
    ::SetCursorPos(RoundCoordinate(point.x), RoundCoordinate(point.y));
    return 0;
}

int KGLGenericWindow::GetCursorPosition(KGLPoint *pPosition, int)
{
    POINT cursor = {0, 0};
    ::GetCursorPos(&cursor);
    // Null is refused only after the cursor was read; if that reading fails, the point stays at 0,
    // 0.
    if (pPosition == nullptr)
        return 1;
    if (!m_bOpen)
    {
        *pPosition = KGLPoint(cursor.x, cursor.y);
        return 0;
    }
    K2DVector point(cursor.x, cursor.y);
    ClientPositionFromScreen(&point);
    *pPosition = KGLPoint(RoundCoordinate(point.x), RoundCoordinate(point.y));
    return 0;
}

int KGLGenericWindow::GetMonitorFrequency()
{
    RECT rect;
    // The answer is 0 for a closed window; otherwise it is the frequency of the monitor the window
    // lies on, so it can change when the window is moved.
    if (!m_bOpen || !::GetWindowRect(m_hWnd, &rect))
        return 0;
    KSystem::KString strDevice;
    const wchar_t *pwszDevice = m_DisplayMode.GetMonitorDeviceName(
        strDevice, KGLImageRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top));
    return KGLDisplayMode::GetCurrentFrequency(pwszDevice);
}

//
// Menu bar
//

int KGLGenericWindow::AttachMenu(KGLWindowMenu *pMenu)
{
    KSystem::LockGlobalCriticalSection();
    KGLWindowMenu *pPrevious = m_Menu.Get();
    // The old menu is detached before SetReference drops this window's hold on it, while the
    // pointer is still good. Attaching the same menu again skips this step.
    if (pPrevious != nullptr && pPrevious != pMenu)
        pPrevious->SetWindow(nullptr);
    m_Menu.SetReference(pMenu);
    m_hMenu = nullptr;
    if (pMenu != nullptr)
    {
        pMenu->SetWindow(this);
        m_hMenu = pMenu->GetMenuHandle();
    }
    // Released before the UI thread is called, so that thread cannot be left waiting for this lock
    // while the caller waits for it.
    KSystem::UnlockGlobalCriticalSection();
    // Before opening only the handle is kept. A null menu leaves m_hMenu null, and SetMenu then
    // removes the bar from an open window.
    if (m_bOpen && m_hWnd != nullptr)
        CallMethodOnUIThread(
            [](KGLGenericWindow *pWindow, void *) {
                ::SetMenu(pWindow->m_hWnd, pWindow->m_hMenu);
                ::DrawMenuBar(pWindow->m_hWnd);
                return 0;
            },
            nullptr);
    return 0;
}

} // namespace KovaraGL
