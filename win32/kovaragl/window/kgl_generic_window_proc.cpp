// The generic window's procedure: Win32 messages turned into listener calls
// under the window lock (mouse in client pixels for the direct listener and
// in view coordinates for the ordinary one, keys with their modifier flags,
// code-page characters as UTF-16), menu and system commands, and the
// window's life and size messages.
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "base/nsl_win32.h"
#include "codec/kgl_affine.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaragl/window/kgl_window_menu.h"

#include <imm.h>

#include <cmath>
#include <memory>
#include <new>

namespace KovaraGL {

namespace {

// The commands go to the listener as UTF-16 names.
const wchar_t kAppExit[] = L"ID_APP_EXIT";
const wchar_t kActive[] = L"ID_WINDOW_ACTIVE";
const wchar_t kInactive[] = L"ID_WINDOW_INACTIVE";
const wchar_t kPollJoyStick[] = L"ID_WINDOW_POLL_JOY_STICK";
// Of the names here this one alone carries parameters: OnSize sends the width and height with it,
// while the others go out with zeros.
const wchar_t kSizeChanged[] = L"ID_WINDOW_SIZE_CHANGED";

// Mouse messages synthesised by the system from touch or pen input carry
// this signature in their extra information.
const uint32_t kTouchSignature = 0xFF515700;

// The virtual-key code VK_F12 (0x7B).
const uint32_t kF12 = 123;

// An attached window paints a pending update region first when its last
// paint is older than this.
const double kAttachedPaintAge = 50.0;

// Signatures for system entries that are held as plain pointers and cast before use. The casts are
// unchecked, so argument types and calling convention must match the system's; each pointer is
// tested for null before it is called.
typedef LONG(WINAPI *ImmGetCompositionStringFunction)(HIMC, DWORD, LPVOID, DWORD);
typedef HRESULT(WINAPI *DwmIsCompositionEnabledFunction)(BOOL *);
typedef BOOL(WINAPI *GetTouchInputInfoFunction)(HTOUCHINPUT, UINT, TOUCHINPUT *, int);
typedef BOOL(WINAPI *CloseTouchInputHandleFunction)(HTOUCHINPUT);

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Narrowing to float first absorbs the
// small noise of a transform, so 2.4999999999 becomes 2.5 and also gives 3.
int RoundToInt(double value)
{
    return static_cast<int>(std::lround(static_cast<float>(value)));
}

// One character of the ANSI code page (one or two bytes) as its first
// UTF-16 unit; 0 when it does not convert.
wchar_t AnsiCharacter(const char *pBytes, int nBytes)
{
    // Room for two units, because the conversion fails outright when the buffer is too small for
    // its output; only the first unit is returned.
    wchar_t wsz[2] = {};
    if (::MultiByteToWideChar(CP_ACP, 0, pBytes, nBytes, wsz, 2) <= 0)
        return 0;
    return wsz[0];
}

// The system cursor id for a border hit code (HTLEFT to HTBOTTOMRIGHT):
// IDC_SIZEWE, IDC_SIZENS, IDC_SIZENWSE or IDC_SIZENESW.
WORD BorderCursor(int nHit)
{
    // OnSetCursor's border branch passes only the eight hit codes from HTLEFT to HTBOTTOMRIGHT, so
    // the default case stands for the two remaining corners, HTTOPRIGHT and HTBOTTOMLEFT.
    switch (nHit)
    {
    case HTLEFT:
    case HTRIGHT:
        return 32644;
    case HTTOP:
    case HTBOTTOM:
        return 32645;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
        return 32642;
    default:
        return 32643;
    }
}

// The system commands a window may refuse: a command passes its
// cooperation gate (none, below the exclusive level 3, or never) and needs
// every option flag of its row.
enum : uint8_t
{
    gateNone,
    gateBelowExclusive,
    gateNever,
};

struct SystemCommandGate
{
    // Compared after the low four bits of the message parameter are cleared, so a row's command
    // must have those bits zero to match.
    uint32_t command;
    uint8_t cooperationGate;
    // 0 asks for nothing: the test (options & 0) == 0 is true for any window.
    uint64_t requiredFlags;
};

// A command without a row is allowed. Each command has one row, since the search stops at the
// first match.
const SystemCommandGate s_systemCommandGates[] = {
    {SC_SIZE, gateBelowExclusive, 0},
    {SC_MOVE, gateBelowExclusive, 0},
    {SC_RESTORE, gateBelowExclusive, 0},
    {SC_TASKLIST, gateBelowExclusive, 0},
    {SC_MINIMIZE, gateNone, KGLGenericWindow::flagAllowMinimize},
    {SC_MAXIMIZE, gateBelowExclusive, KGLGenericWindow::flagVariableWindowSize | KGLGenericWindow::flagAllowMaximize},
    {SC_CLOSE, gateNone, KGLGenericWindow::flagAllowClose},
    {SC_MOUSEMENU, gateNever, 0},
    {SC_SCREENSAVE, gateNone, KGLGenericWindow::flagGrantScreenSave},
    {SC_MONITORPOWER, gateNone, KGLGenericWindow::flagGrantMonitorSave},
};

} // namespace

// GetKeyState answers for the moment the current message was taken from the queue, not for the
// moment of the call, so the flags belong to the key message being handled. The low bit tells a
// toggled key (Caps Lock), the high bit a key held down.
uint64_t KGLGenericWindow::GetModifierFlags()
{
    uint64_t nFlags = 0;
    if ((::GetKeyState(VK_CAPITAL) & 1) != 0)
        nFlags |= KGLKeyInterface::keyCapsLock;
    if ((::GetKeyState(VK_SHIFT) & 0x8000) != 0)
        nFlags |= KGLKeyInterface::keyShift;
    if ((::GetKeyState(VK_CONTROL) & 0x8000) != 0)
        nFlags |= KGLKeyInterface::keyControl;
    if ((::GetKeyState(VK_MENU) & 0x8000) != 0)
        nFlags |= KGLKeyInterface::keyAlt;
    return nFlags;
}

// Works in two passes: the first switch finishes moves and wheel turns and picks the button, the
// second picks press, release or double click. A null listener and messages it does not know, such
// as the extra buttons, give false, so the caller can try the next listener or the default
// processing. The coordinates must already be in the listener's own system.
bool KGLGenericWindow::DispatchMouseMessage(KGLMouseInterface *pListener, uint32_t nMessage, uintptr_t wParam, int x,
                                            int y)
{
    if (pListener == nullptr)
        return false;
    uint64_t nButton = KGLMouseInterface::buttonLeft;
    switch (nMessage)
    {
    case WM_MOUSEMOVE:
        return pListener->OnMouseMove(this, x, y, 0, 0);
    // The high word is read as signed so that a backward turn stays negative, and the product is
    // taken before the division: a delta of 30 gives 30 * 256 / 120 = 64, and -120 gives -256.
    case WM_MOUSEWHEEL:
        // One notch (120) is 256; finer wheels keep their fraction.
        return pListener->OnMouseWheel(this, static_cast<int16_t>(HIWORD(wParam)) * 256 / 120, x, y, 0, 0);
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
        nButton = KGLMouseInterface::buttonRight;
        break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        nButton = KGLMouseInterface::buttonMiddle;
        break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
        break;
    default:
        return false;
    }
    switch (nMessage)
    {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        return pListener->OnButtonDown(this, x, y, nButton, 0);
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
        return pListener->OnButtonUp(this, x, y, nButton, 0);
    // Only the three double clicks are left here; the first switch has returned for everything
    // else.
    default:
        return pListener->OnButtonDblClk(this, x, y, nButton, 0);
    }
}

// Both listeners hear of the leave. Unlike a move or a click, it cannot be consumed by the direct
// listener, so neither is left believing that the pointer is still inside.
void KGLGenericWindow::OnMouseLeave()
{
    LockAt(__FILE__, __LINE__, -1);
    if (m_pDirectMouseInterface != nullptr)
        m_pDirectMouseInterface->OnMouseLeave(this, 0, 0);
    if (m_pMouseInterface != nullptr)
        m_pMouseInterface->OnMouseLeave(this, 0, 0);
    Unlock();
}

// Plain F12 switches the frame rate report and counts as handled whatever the listener answers.
// Caps Lock is among the modifier flags, so the switch needs it off as well. The key still goes on
// to the listener.
bool KGLGenericWindow::OnKeyDown(uint64_t nVirtualKey, uint64_t nReserved, uint64_t nKeyFlags)
{
    bool bHandled = false;
    if (nVirtualKey == kF12 && nReserved == 0 && nKeyFlags == 0)
    {
        m_bReportFrameRate = !m_bReportFrameRate;
        bHandled = true;
    }
    LockAt(__FILE__, __LINE__, -1);
    if (m_pKeyInterface != nullptr && m_pKeyInterface->OnKeyDown(this, nVirtualKey, nReserved, nKeyFlags))
        bHandled = true;
    Unlock();
    return bHandled;
}

bool KGLGenericWindow::OnKeyUp(uint64_t nVirtualKey, uint64_t nReserved, uint64_t nKeyFlags)
{
    LockAt(__FILE__, __LINE__, -1);
    // The listener pointer is tested and used under one hold of the lock, so it cannot be
    // exchanged between the two by a thread that takes the same lock.
    const bool bHandled =
        m_pKeyInterface != nullptr && m_pKeyInterface->OnKeyUp(this, nVirtualKey, nReserved, nKeyFlags);
    Unlock();
    return bHandled;
}

void KGLGenericWindow::OnSetFocus()
{
    LockAt(__FILE__, __LINE__, -1);
    if (m_pKeyInterface != nullptr)
        m_pKeyInterface->OnSetFocus(this);
    Unlock();
}

void KGLGenericWindow::OnKillFocus()
{
    LockAt(__FILE__, __LINE__, -1);
    if (m_pKeyInterface != nullptr)
        m_pKeyInterface->OnKillFocus(this);
    Unlock();
}

// The common end of WM_CHAR and WM_IME_CHAR. A character that did not convert arrives as 0. With
// no listener the answer is false and the message goes on to the default processing.
bool KGLGenericWindow::OnChar(wchar_t wchCharacter)
{
    LockAt(__FILE__, __LINE__, -1);
    const bool bHandled = m_pCharInputInterface != nullptr && m_pCharInputInterface->OnChar(this, wchCharacter);
    Unlock();
    return bHandled;
}

// Setting a null cursor removes it from the screen, which is how a window hides it over its client
// area.
void KGLGenericWindow::OnSetCursor()
{
    ::SetCursor(m_bShowCursor ? m_hCursor : nullptr);
}

// Changes the proposed outer rectangle of a border drag so that the client area inside it keeps
// the proportions of the producer's buffer, or of the display size when there is no producer. On
// false the rectangle is untouched and the caller falls back to the default processing.
bool KGLGenericWindow::KeepSizingAspect(uint32_t nEdge, tagRECT &rect)
{
    KGLSize reference = m_sizeDisplay;
    if (KGLWindowViewProducer *pProducer = GetViewProducer())
        reference = pProducer->GetBufferSize(reference);
    // A display opened with size 0, or a producer not sized yet, has no
    // aspect to keep.
    RECT client, outer;
    if (reference.w <= 0 || reference.h <= 0 || !::GetClientRect(m_hWnd, &client) || !::GetWindowRect(m_hWnd, &outer))
        return false;
    // Both are divisors below, hence the test above for positive sizes. They are 64-bit so that
    // the products of two pixel sizes cannot overflow.
    const int64_t nRefW = reference.w, nRefH = reference.h;
    // The frame's share is taken off before the ratio is applied, because only the client area has
    // to keep it. An outer size of 816 x 639 around a client of 800 x 600 gives 16 and 39.
    const int nBorderW = (outer.right - outer.left) - (client.right - client.left);
    const int nBorderH = (outer.bottom - outer.top) - (client.bottom - client.top);
    const int64_t nProposedW = (rect.right - rect.left) - nBorderW;
    const int64_t nProposedH = (rect.bottom - rect.top) - nBorderH;
    int64_t cw = nProposedW, ch = nProposedH;
    switch (nEdge)
    {
    case WMSZ_LEFT:
    case WMSZ_RIGHT:
        // A side drag sets the width and the height follows: with a reference of 1280 x 720 and a
        // client width of 1000, the height is 1000 * 720 / 1280 = 562, the fraction dropped.
        ch = cw * nRefH / nRefW;
        break;
    case WMSZ_TOP:
    case WMSZ_BOTTOM:
        cw = ch * nRefW / nRefH;
        break;
    default:
        // For a corner the side that is too short grows, so the result is never smaller than the
        // proposal. With 1280 x 720 and a proposed 1000 x 600, 1000 * 720 is less than 1280 * 600,
        // so the width becomes 768000 / 720 = 1066 and the height stays 600.
        if (cw * nRefH < nRefW * ch)
            cw = nRefW * ch / nRefH;
        else
            ch = cw * nRefH / nRefW;
        break;
    }
    // The corrections apply to the outer rectangle unchanged, since the frame keeps its size.
    const int dw = static_cast<int>(cw - nProposedW), dh = static_cast<int>(ch - nProposedH);
    // The sides the user drags move; the others stay.
    const bool bLeft = nEdge == WMSZ_LEFT || nEdge == WMSZ_TOP || nEdge == WMSZ_TOPLEFT || nEdge == WMSZ_BOTTOMLEFT;
    // A drag of one edge also changes the other dimension, and that change needs a side to go to:
    // a left drag takes its height from the top and a top drag its width from the left, while
    // right and bottom drags grow to the right and downwards.
    const bool bTop = nEdge == WMSZ_LEFT || nEdge == WMSZ_TOP || nEdge == WMSZ_TOPLEFT || nEdge == WMSZ_TOPRIGHT;
    if (bLeft)
        rect.left -= dw;
    else
        rect.right += dw;
    if (bTop)
        rect.top -= dh;
    else
        rect.bottom += dh;
    KGLPoint position(rect.left, rect.top);
    KGLSize size(rect.right - rect.left, rect.bottom - rect.top);
    m_DisplayMode.FitToMonitor(position, size, true);
    rect = RECT{position.x, position.y, position.x + size.w, position.y + size.h};
    return true;
}

// The common way out for the exit, activation, size and menu commands. The listener's answer is
// not used, and without a listener the command is dropped.
void KGLGenericWindow::SendCommand(const wchar_t *pwszCommand, int64_t nParam1, int64_t nParam2)
{
    LockAt(__FILE__, __LINE__, -1);
    if (m_pCommandInterface != nullptr)
        m_pCommandInterface->OnCommand(this, pwszCommand, nParam1, nParam2, 0, 0);
    Unlock();
}

// Only tells the listener. WindowProc then answers WM_CLOSE with 0, which keeps the default
// processing from destroying the window; closing it is left to whoever receives the command.
void KGLGenericWindow::OnClose()
{
    SendCommand(kAppExit, 0, 0);
}

// Reports one touch as button, move and leave calls. OnTouch calls it with the window lock held,
// so it takes none itself. Adding 50 before the division rounds to the nearest pixel: 12345
// hundredths give 12395 / 100 = 123.
void KGLGenericWindow::OnTouchInput(const tagTOUCHINPUT *pInput)
{
    // Hundredths of a pixel on the screen.
    POINT client = {(pInput->x + 50) / 100, (pInput->y + 50) / 100};
    ::ScreenToClient(m_hWnd, &client);
    // Without a producer, view and client coordinates are the same.
    POINT view = client;
    if (KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer())
    {
        double point[2] = {static_cast<double>(client.x), static_cast<double>(client.y)};
        pProducer->ClientToView(point);
        view = POINT{RoundToInt(point[0]), RoundToInt(point[1])};
    }
    // The pointer index: where the id already is, else 0 for the primary
    // touch, 1 for the first other one and the next free place after that.
    uint32_t nIndex = 0;
    while (nIndex < m_TouchIds.GetLength() && m_TouchIds[nIndex] != pInput->dwID)
        ++nIndex;
    if (nIndex == m_TouchIds.GetLength())
    {
        if ((pInput->dwFlags & TOUCHEVENTF_PRIMARY) != 0)
            nIndex = 0;
        else if (m_TouchIds.GetLength() == 0)
            nIndex = 1;
        // Places are filled with 0 until the index exists. When a touch that is not the primary
        // comes to an empty table, this makes two places and leaves place 0 for the primary. If
        // the table cannot grow, the touch is dropped unreported.
        while (m_TouchIds.GetLength() <= nIndex)
            if (m_TouchIds.Add(0) < 0)
                return;
        m_TouchIds[nIndex] = pInput->dwID;
    }
    // Goes out in the place of a mouse button. The pointer index in its low part lets a listener
    // match the press, moves and release of one finger while several are down.
    const uint64_t nFlags = KGLMouseInterface::flagTouch + (nIndex & KGLMouseInterface::pointerMask);
    KGLMouseInterface *pDirect = m_pDirectMouseInterface;
    KGLMouseInterface *pMouse = m_pMouseInterface;
    // The three flags are tested separately and in this order, so an input that carries both a
    // move and a release reports the move first.
    if ((pInput->dwFlags & TOUCHEVENTF_DOWN) != 0)
    {
        // The ordinary listener is asked only when there is no direct one or the direct one
        // declines; each receives its own coordinates.
        if ((pDirect == nullptr || !pDirect->OnButtonDown(this, client.x, client.y, nFlags, 0)) && pMouse != nullptr)
            pMouse->OnButtonDown(this, view.x, view.y, nFlags, 0);
    }
    if ((pInput->dwFlags & TOUCHEVENTF_MOVE) != 0)
    {
        if ((pDirect == nullptr || !pDirect->OnMouseMove(this, client.x, client.y, nFlags, 0)) && pMouse != nullptr)
            pMouse->OnMouseMove(this, view.x, view.y, nFlags, 0);
    }
    if ((pInput->dwFlags & TOUCHEVENTF_UP) != 0)
    {
        if ((pDirect == nullptr || !pDirect->OnButtonUp(this, client.x, client.y, nFlags, 0)) && pMouse != nullptr)
            pMouse->OnButtonUp(this, view.x, view.y, nFlags, 0);
        // A lifted finger has no position left to hover at, so both listeners get a leave after
        // the release, whichever of them took it.
        if (pDirect != nullptr)
            pDirect->OnMouseLeave(this, nFlags, 0);
        if (pMouse != nullptr)
            pMouse->OnMouseLeave(this, nFlags, 0);
        // The lifted pointer's slot is free again once it equals the
        // primary's.
        if (nIndex < m_TouchIds.GetLength())
            m_TouchIds[nIndex] = m_TouchIds[0];
    }
}

// Asks the listener where its text is being entered and passes the place and font on to the input
// method. The result is false on every path, so the default processing still runs.
bool KGLGenericWindow::OnStartComposition(uintptr_t, long)
{
    LockAt(__FILE__, __LINE__, -1);
    // Zeroed first, so that a listener which fills in nothing asks for nothing.
    KGLCompositionRequest request = {};
    if (m_pCharInputInterface != nullptr && m_pCharInputInterface->OnStartComposition(this, &request))
    {
        KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
        // The reverse of the mouse path: the listener speaks in view coordinates and the input
        // method expects client pixels. Without a producer the point is only converted to
        // integers.
        auto ToClient = [pProducer](int x, int y) {
            double point[2] = {static_cast<double>(x), static_cast<double>(y)};
            if (pProducer != nullptr)
                pProducer->ViewToClient(point);
            return POINT{RoundToInt(point[0]), RoundToInt(point[1])};
        };
        HIMC hContext = ::ImmGetContext(m_hWnd);
        if ((request.flags & (KGLCompositionRequest::requestPoint | KGLCompositionRequest::requestArea)) != 0)
        {
            COMPOSITIONFORM form = {};
            if ((request.flags & KGLCompositionRequest::requestPoint) != 0)
            {
                form.dwStyle |= CFS_POINT;
                form.ptCurrentPos = ToClient(request.x, request.y);
            }
            if ((request.flags & KGLCompositionRequest::requestArea) != 0)
            {
                // Both corners are transformed, not the width and height, so the area scales with
                // the view. If the view is drawn at double size, an area at (10, 20) of 100 x 30
                // becomes the rectangle (20, 40) to (220, 100).
                const POINT topLeft = ToClient(request.areaX, request.areaY);
                const POINT bottomRight =
                    ToClient(request.areaX + request.areaWidth, request.areaY + request.areaHeight);
                form.dwStyle |= CFS_RECT;
                form.rcArea = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
            }
            ::ImmSetCompositionWindow(hContext, &form);
        }
        if ((request.flags & KGLCompositionRequest::requestFont) != 0)
        {
            // The font grows with the view: the vector (size, size) through
            // the view's linear part gives the height in client pixels.
            KGLFontStyle style = request.font;
            if (pProducer != nullptr)
            {
                KGLAffine affine;
                pProducer->GetViewTransform(affine);
                const double dSize = static_cast<double>(style.size);
                // With a21 = 0 and a22 = 1.5 a size of 12 becomes 18. The absolute value keeps the
                // size positive in a view that is flipped vertically.
                style.size = RoundToInt(std::fabs(affine.a21 * dSize + affine.a22 * dSize));
            }
            LOGFONTA font;
            style.GetLogFont(&font);
            ::ImmSetCompositionFontA(hContext, &font);
        }
        ::ImmReleaseContext(m_hWnd, hContext);
    }
    Unlock();
    return false;
}

bool KGLGenericWindow::OnEndComposition(uintptr_t, long)
{
    LockAt(__FILE__, __LINE__, -1);
    if (m_pCharInputInterface != nullptr)
        m_pCharInputInterface->OnEndComposition(this);
    Unlock();
    return false;
}

// Gives the listener either the finished text or the text still being composed. Only finished text
// that the listener handled answers true: the default processing would otherwise send it again as
// WM_IME_CHAR. For unfinished text the default processing always follows.
bool KGLGenericWindow::OnCompositionString(uintptr_t, long lParam)
{
    if (m_pCharInputInterface == nullptr)
        return false;
    LockAt(__FILE__, __LINE__, -1);
    const bool bResult = (lParam & GCS_RESULTSTR) != 0;
    // When one message carries both kinds of text, the finished one is read.
    const DWORD dwIndex = bResult ? GCS_RESULTSTR : GCS_COMPSTR;
    auto pfnRead = reinterpret_cast<ImmGetCompositionStringFunction>(m_System.pfnImmGetCompositionStringW);
    HIMC hContext = ::ImmGetContext(m_hWnd);
    // The answer is a byte count, or negative for an error: anything that
    // is not a whole number of UTF-16 units reads as an empty string.
    std::unique_ptr<wchar_t[]> text;
    int32_t nLength = 0;
    // A call without a buffer returns the needed size in bytes, without a terminator; a missing
    // entry counts as an error.
    const LONG nBytes = pfnRead != nullptr ? pfnRead(hContext, dwIndex, nullptr, 0) : -1;
    if (nBytes > 0 && (nBytes & 1) == 0)
    {
        // One unit more than the text for the terminator: 6 bytes are 3 units, so 4 are allocated.
        // If the allocation fails, the text is reported as empty.
        text.reset(new (std::nothrow) wchar_t[static_cast<uint32_t>(nBytes) / 2 + 1]);
        if (text != nullptr)
        {
            const LONG nRead = pfnRead(hContext, dwIndex, text.get(), static_cast<DWORD>(nBytes));
            // The second answer is checked anew against the allocated size, which keeps the
            // terminator written below inside the buffer.
            if (nRead > 0 && (nRead & 1) == 0 && nRead <= nBytes)
                nLength = nRead / 2;
        }
    }
    if (hContext != nullptr)
        ::ImmReleaseContext(m_hWnd, hContext);
    // Stands in when no buffer was made; the length is then still 0, so the terminator lands in
    // its single place.
    wchar_t wszEmpty[1] = {0};
    wchar_t *pwszText = text != nullptr ? text.get() : wszEmpty;
    pwszText[nLength] = 0;
    const KGLCompositionString composition = {bResult ? uint64_t(KGLCompositionString::resultString) : uint64_t(0),
                                              pwszText, nLength, 0};
    // The text lives in a buffer that is freed when this method returns, so a listener that wants
    // to keep it must copy it during the call.
    const bool bHandled = m_pCharInputInterface->OnCompositionString(this, &composition);
    Unlock();
    return bHandled && bResult;
}

// Makes the window one pixel larger each way and then puts it back, painting at once after each
// step. It does nothing when no compositor is loaded, when the query fails or when composition is
// off.
void KGLGenericWindow::NudgeFirstSize(HWND__ *hWnd)
{
    auto pfnEnabled = reinterpret_cast<DwmIsCompositionEnabledFunction>(m_System.pfnDwmIsCompositionEnabled);
    if (pfnEnabled == nullptr)
    {
        // Only a compositor the process already uses needs the nudge.
        HMODULE hDwm = ::GetModuleHandleA("dwmapi.dll");
        if (hDwm == nullptr)
            return;
        // The module handle from above adds no reference to the library, so there is nothing to
        // release afterwards.
        pfnEnabled = reinterpret_cast<DwmIsCompositionEnabledFunction>(
            reinterpret_cast<void *>(::GetProcAddress(hDwm, "DwmIsCompositionEnabled")));
    }
    BOOL bEnabled = FALSE;
    RECT rect;
    if (pfnEnabled == nullptr || FAILED(pfnEnabled(&bEnabled)) || !bEnabled || !::GetWindowRect(hWnd, &rect))
        return;
    // A child moves in its parent's client coordinates.
    if (HWND hParent = ::GetParent(hWnd); hParent != nullptr && (::GetWindowLongA(hWnd, GWL_STYLE) & WS_CHILD) != 0)
        ::MapWindowPoints(nullptr, hParent, reinterpret_cast<POINT *>(&rect), 2);
    // MoveWindow takes the outer size, as measured here, so the second move restores the starting
    // rectangle exactly: 800 x 600 goes to 801 x 601 and back.
    const int nWidth = rect.right - rect.left, nHeight = rect.bottom - rect.top;
    ::MoveWindow(hWnd, rect.left, rect.top, nWidth + 1, nHeight + 1, TRUE);
    ::UpdateWindow(hWnd);
    ::MoveWindow(hWnd, rect.left, rect.top, nWidth, nHeight, TRUE);
    ::UpdateWindow(hWnd);
}

// Offers the message to the direct listener first and to the ordinary one only if that declines;
// the default processing gets what neither handled.
long KGLGenericWindow::OnMouseMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam,
                                      KGLWindowViewProducer *pProducer)
{
    // These touches are reported through OnTouch, and passing the synthesised message on as well
    // would make one tap arrive twice. Only the bits of the signature are compared, so the low
    // byte may hold anything.
    if ((static_cast<uint32_t>(::GetMessageExtraInfo()) & kTouchSignature) == kTouchSignature)
        return 0;
    // The halves are signed: with the mouse captured, or on a monitor left of the primary one,
    // coordinates can be negative, and 0xFFFF must read as -1.
    POINT pt = {static_cast<int16_t>(LOWORD(lParam)), static_cast<int16_t>(HIWORD(lParam))};
    // Tracking reports a single leave and then ends, so it is requested on the first move after
    // the window is created or the mouse has left. The flag spares the request on every further
    // move.
    if (nMessage == WM_MOUSEMOVE && m_bTrackLeave)
    {
        if (m_User32.pfnTrackMouseEvent != nullptr)
        {
            TRACKMOUSEEVENT tme = {sizeof(TRACKMOUSEEVENT), TME_LEAVE, hWnd, 0};
            reinterpret_cast<BOOL(WINAPI *)(TRACKMOUSEEVENT *)>(m_User32.pfnTrackMouseEvent)(&tme);
        }
        m_bTrackLeave = false;
    }
    // The wheel reports its point on the screen.
    if (nMessage == WM_MOUSEWHEEL)
        ::ScreenToClient(hWnd, &pt);
    LockAt(__FILE__, __LINE__, -1);
    bool bHandled = DispatchMouseMessage(m_pDirectMouseInterface, nMessage, wParam, pt.x, pt.y);
    if (!bHandled)
    {
        double point[2] = {static_cast<double>(pt.x), static_cast<double>(pt.y)};
        if (pProducer != nullptr)
            pProducer->ClientToView(point);
        bHandled = DispatchMouseMessage(m_pMouseInterface, nMessage, wParam,
                                        static_cast<int>(std::lround(static_cast<float>(point[0]))),
                                        static_cast<int>(std::lround(static_cast<float>(point[1]))));
    }
    Unlock();
    // Runs after the lock is released and with the original parameters, so a wheel message goes on
    // with its point still in screen coordinates.
    return bHandled ? 0 : DefaultProcessing(hWnd, nMessage, wParam, lParam);
}

// Unpacks a touch message and hands its inputs to OnTouchInput. On false the touch handle is left
// open, because the default processing then takes the message and closes it; on true it has been
// closed here, also when reading the inputs failed.
bool KGLGenericWindow::OnTouch(uintptr_t wParam, long lParam)
{
    auto pfnGet = reinterpret_cast<GetTouchInputInfoFunction>(m_User32.pfnGetTouchInputInfo);
    auto pfnClose = reinterpret_cast<CloseTouchInputHandleFunction>(m_User32.pfnCloseTouchInputHandle);
    if (pfnGet == nullptr || pfnClose == nullptr)
        return false;
    const UINT nCount = LOWORD(wParam);
    HTOUCHINPUT hInput = reinterpret_cast<HTOUCHINPUT>(lParam);
    std::unique_ptr<TOUCHINPUT[]> inputs(new (std::nothrow) TOUCHINPUT[nCount > 0 ? nCount : 1]());
    LockAt(__FILE__, __LINE__, -1);
    if (inputs != nullptr && pfnGet(hInput, nCount, inputs.get(), sizeof(TOUCHINPUT)))
    {
        // The primary touch gets place 0 before any input is reported, since it need not come
        // first in the array. For the ids 9 and 7 with 7 primary, place 0 becomes 7 and then 9
        // takes place 1.
        for (UINT i = 0; i < nCount; ++i)
        {
            if ((inputs[i].dwFlags & TOUCHEVENTF_PRIMARY) == 0)
                continue;
            if (m_TouchIds.GetLength() != 0 || m_TouchIds.Add(0) == 0)
                m_TouchIds[0] = inputs[i].dwID;
            break;
        }
        for (UINT i = 0; i < nCount; ++i)
            OnTouchInput(&inputs[i]);
        // Every pointer lifted: all slots hold the primary's id.
        bool bAllEqual = true;
        // A table holding the primary alone passes this test too and is emptied while that finger
        // is still down. This is harmless to its index, as the loop above puts the primary back in
        // place 0 with its next input.
        for (uint32_t i = 1; i < m_TouchIds.GetLength(); ++i)
            bAllEqual = bAllEqual && m_TouchIds[i] == m_TouchIds[0];
        if (m_TouchIds.GetLength() != 0 && bAllEqual)
            m_TouchIds.RemoveAll();
    }
    else
        m_TouchIds.RemoveAll();
    pfnClose(hInput);
    Unlock();
    return true;
}

// Joins the bytes of a character across messages. A lead byte is kept and answered with false; the
// listener hears nothing until the trail byte arrives. In code page 932 the messages 0x82 and 0xA0
// give one call with U+3042.
bool KGLGenericWindow::OnCharMessage(uintptr_t wParam)
{
    // An ANSI window receives code-page bytes; a double-byte character
    // comes as its lead byte and then its trail byte.
    const char byte = static_cast<char>(wParam);
    wchar_t wch;
    // Must be tested before the lead-byte check, because a trail byte can lie in the lead-byte
    // range too, like the second byte of 0x88 0x9F in code page 932.
    if (m_nPendingLeadByte != 0)
    {
        const char pair[2] = {static_cast<char>(m_nPendingLeadByte), byte};
        // Cleared before the conversion, so a pair that does not convert cannot affect the next
        // character.
        m_nPendingLeadByte = 0;
        wch = AnsiCharacter(pair, 2);
    }
    else if (::IsDBCSLeadByte(static_cast<BYTE>(wParam)))
    {
        m_nPendingLeadByte = static_cast<uint8_t>(wParam);
        return false;
    }
    else if (wParam < 0x80)
        wch = static_cast<wchar_t>(wParam);
    else
        wch = AnsiCharacter(&byte, 1);
    return OnChar(wch);
}

// Sends one command for each real change of state. m_bActive filters out repeats, such as focus
// moving between the program's own windows.
void KGLGenericWindow::OnActivate(HWND__ *hWnd, uintptr_t wParam, long lParam)
{
    if (m_bDestroying)
        return;
    if (LOWORD(wParam) != WA_INACTIVE)
    {
        if (!m_bActive)
        {
            // Set before the window is restored, because restoring can bring another activation
            // message into this method; that one then finds the window active and sends no second
            // command.
            m_bActive = true;
            if (m_bMinimizedByDeactivation)
            {
                ::ShowWindow(hWnd, SW_RESTORE);
                EnterFullScreen();
                m_bMinimizedByDeactivation = false;
            }
            SendCommand(kActive, 0, 0);
        }
        return;
    }
    // Only another program taking the focus counts; the window's own
    // dialogs and children do not.
    HWND hOther = lParam != 0 ? reinterpret_cast<HWND>(lParam) : ::GetForegroundWindow();
    // A failed query leaves its variable at 0, so having no foreground window at all counts as
    // another program.
    DWORD dwOther = 0, dwOwn = 0;
    ::GetWindowThreadProcessId(hOther, &dwOther);
    ::GetWindowThreadProcessId(hWnd, &dwOwn);
    if (dwOther != dwOwn && m_bActive)
    {
        m_bActive = false;
        m_bMinimizedByDeactivation = false;
        if (m_bFullScreen)
        {
            // Remembers that the minimising was done here. Only then does the next activation
            // restore the window and enter full screen again; a window the user minimised is left
            // alone.
            m_bMinimizedByDeactivation = true;
            LeaveFullScreen();
            ::ShowWindow(hWnd, SW_SHOWMINIMIZED);
        }
        SendCommand(kInactive, 0, 0);
    }
}

void KGLGenericWindow::OnSize(HWND__ *hWnd)
{
    if (m_bFirstSize)
    {
        // Cleared before the nudge, whose moves send WM_SIZE and come back into OnSize; otherwise
        // each of them would start another nudge.
        m_bFirstSize = false;
        NudgeFirstSize(hWnd);
    }
    RefreshClientSize();
    // A window that may vary in size, or one at cooperation level 3 or above, accepts the new size
    // and is only repainted. Any other window is fitted to its display again.
    if ((m_nOptionalFlags & flagVariableWindowSize) != 0 || m_nCooperationLevel > 2)
        PostUpdate(nullptr);
    else
        FitWindowToDisplay();
    if (m_bLayered)
        CreateLayeredBuffers();
    ApplyWindowLayout();
    // While minimised the client has no size: the normal rectangle's.
    int nWidth, nHeight;
    if (::IsIconic(hWnd))
    {
        WINDOWPLACEMENT placement = {};
        // Must be set before the call; GetWindowPlacement fails without it. The rectangle it
        // returns is that of the whole window, frame included, while the other branch measures the
        // client area alone.
        placement.length = sizeof(placement);
        if (!::GetWindowPlacement(hWnd, &placement))
            return;
        nWidth = placement.rcNormalPosition.right - placement.rcNormalPosition.left;
        nHeight = placement.rcNormalPosition.bottom - placement.rcNormalPosition.top;
    }
    else
    {
        RECT client;
        if (!::GetClientRect(hWnd, &client))
            return;
        nWidth = client.right - client.left;
        nHeight = client.bottom - client.top;
    }
    SendCommand(kSizeChanged, nWidth, nHeight);
}

bool KGLGenericWindow::IsSystemCommandAllowed(uintptr_t wParam) const
{
    // The low four bits are the system's own (caption drags send 0xF012,
    // border drags 0xF001 to 0xF008): the gates see the command alone.
    const uint32_t nCommand = static_cast<uint32_t>(wParam & 0xFFF0);
    for (const SystemCommandGate &gate : s_systemCommandGates)
    {
        if (gate.command != nCommand)
            continue;
        // The cooperation gate comes first, so at level 3 a maximise is refused even with both of
        // its flags set.
        if (gate.cooperationGate == gateNever ||
            (gate.cooperationGate == gateBelowExclusive && m_nCooperationLevel >= 3))
            return false;
        // Every required flag must be present: a window with flagAllowMaximize but without
        // flagVariableWindowSize still refuses SC_MAXIMIZE.
        return (m_nOptionalFlags & gate.requiredFlags) == gate.requiredFlags;
    }
    return true;
}

// The engine's own messages come first, then the paint rules of an attached window, then the mouse
// range, and the switch takes the rest. In the switch a return ends the message, while a break
// lets the default processing have it too.
long KGLGenericWindow::WindowProc(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam)
{
    if (nMessage == m_nUIProcedureMessage)
    {
        if (lParam != 0)
        {
            KSystem::KProcedure *pProcedure = reinterpret_cast<KSystem::KProcedure *>(lParam);
            LockAt(__FILE__, __LINE__, -1);
            pProcedure->OnBegin();
            pProcedure->Execute();
            // Released before OnEnd, since unlocking afterwards would touch a window that may
            // already be gone.
            Unlock();
            // The end tells a caller on another thread that its call is
            // over, and that caller may then close and destroy the window
            // at once: nothing of the window is touched after it.
            pProcedure->OnEnd();
        }
        return 0;
    }
    if (nMessage == m_nRenderProcedureMessage)
    {
        RunRenderQueue();
        return 0;
    }
    if (m_pfnPreviousProc != nullptr)
    {
        // The foreign window's own loop does not pace frames: its paints
        // come here, and a pending update is painted before other work once
        // the last paint is old.
        if (nMessage == WM_PAINT)
        {
            OnPaint();
            return 0;
        }
        RECT rect;
        // GetUpdateRect only asks here whether something is pending, without erasing. UpdateWindow
        // then sends WM_PAINT directly, which enters this procedure again and finishes the paint
        // before the current message goes on.
        if (__atomic_load_n(&m_nTimerNesting, __ATOMIC_SEQ_CST) == 0 &&
            m_timerPaint.GetTimeAsDouble() > kAttachedPaintAge && ::GetUpdateRect(hWnd, &rect, FALSE))
            ::UpdateWindow(hWnd);
    }
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    // The range also holds the extra buttons and the horizontal wheel, which the dispatch refuses,
    // so they end in the default processing.
    if (nMessage >= WM_MOUSEFIRST && nMessage <= WM_MOUSEHWHEEL)
        return OnMouseMessage(hWnd, nMessage, wParam, lParam, pProducer);
    switch (nMessage)
    {
    case WM_MOUSELEAVE:
        // The system's tracking has ended with this message, so the next move has to request it
        // again.
        m_bTrackLeave = true;
        OnMouseLeave();
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_TIMER:
        OnTimer();
        return 0;
    case WM_TOUCH:
        if (OnTouch(wParam, lParam))
            return 0;
        break;
    case WM_KEYDOWN:
    case WM_KEYUP: {
        const uint64_t nFlags = GetModifierFlags();
        const bool bHandled = nMessage == WM_KEYDOWN ? OnKeyDown(wParam, 0, nFlags) : OnKeyUp(wParam, 0, nFlags);
        if (bHandled)
            return 0;
        break;
    }
    case WM_CHAR:
        if (OnCharMessage(wParam))
            return 0;
        break;
    case WM_IME_CHAR: {
        wchar_t wch;
        // Anything from 0x80 up is in the code page. 0x82A0 converts as a pair, 0x00B1 as a single
        // byte, and 0x41 is taken as it is.
        if ((wParam & 0xFF80) != 0)
        {
            const char pair[2] = {static_cast<char>(wParam >> 8), static_cast<char>(wParam)};
            wch = (wParam & 0xFF00) != 0 ? AnsiCharacter(pair, 2) : AnsiCharacter(pair + 1, 1);
        }
        else
            wch = static_cast<wchar_t>(wParam);
        if (OnChar(wch))
            return 0;
        break;
    }
    case WM_IME_STARTCOMPOSITION:
        OnStartComposition(wParam, lParam);
        break;
    case WM_IME_ENDCOMPOSITION:
        OnEndComposition(wParam, lParam);
        break;
    case WM_IME_COMPOSITION:
        if (OnCompositionString(wParam, lParam))
            return 0;
        break;
    case WM_ACTIVATE:
        OnActivate(hWnd, wParam, lParam);
        break;
    case WM_SETFOCUS:
        OnSetFocus();
        break;
    case WM_KILLFOCUS:
        OnKillFocus();
        break;
    case WM_COMMAND: {
        // Menu commands are numbered from 4096; ids below that are not the
        // engine's.  The name is copied under the table's lock.
        KSystem::KString strCommand;
        {
            KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
            const wchar_t *pwszName = KGLWindowMenu::GetCommandName(LOWORD(wParam));
            if (pwszName != nullptr)
                strCommand = pwszName;
        }
        // Sent after the block above has ended, so the table's lock is not held while the window
        // lock is taken and the listener runs. An id without a name sends nothing.
        if (strCommand.GetLength() != 0)
            SendCommand(strCommand.GetTerminatedText(), 0, 0);
        return 0;
    }
    case WM_CLOSE:
        OnClose();
        return 0;
    case WM_SYSCOMMAND:
        if (!IsSystemCommandAllowed(wParam))
            return 0;
        break;
    case WM_POWERBROADCAST:
        if ((m_nOptionalFlags & flagGrantPowerSuspend) == 0)
            return BROADCAST_QUERY_DENY;
        break;
    case WM_GETMINMAXINFO:
        if (m_bDisplayWindow)
        {
            MINMAXINFO *pInfo = reinterpret_cast<MINMAXINFO *>(lParam);
            // Half the display size each way: a display of 1280 x 720 cannot be dragged below 640
            // x 360, measured with the frame.
            pInfo->ptMinTrackSize.x = m_sizeDisplay.w / 2;
            pInfo->ptMinTrackSize.y = m_sizeDisplay.h / 2;
            return 0;
        }
        break;
    case MM_JOY1MOVE:
    case MM_JOY2MOVE:
    case MM_JOY1BUTTONDOWN:
    case MM_JOY2BUTTONDOWN:
    case MM_JOY1BUTTONUP:
    case MM_JOY2BUTTONUP:
        // Polling comes often: the plain lock, without the call site.
        Lock(-1);
        if (m_pCommandInterface != nullptr)
            m_pCommandInterface->OnCommand(this, kPollJoyStick, 0, 0, 0, 0);
        Unlock();
        return 0;
    case WM_CREATE:
        // Clears what an earlier native window of this object may have left behind, such as half
        // of a double-byte character. The timer started here brings the WM_TIMER messages that
        // drive OnTimer, about every 16 ms.
        m_bTrackLeave = true;
        m_bActive = false;
        m_nPendingLeadByte = 0;
        ::SetTimer(hWnd, 1, 16, nullptr);
        break;
    case WM_DESTROY:
        LockAt(__FILE__, __LINE__, -1);
        // The parent's list is changed under this window's lock, which is released before full
        // screen is left and the producer detached.
        if (KGLGenericWindow *pParent = KSystem::TypedCast<KGLGenericWindow>(m_Parent.Get()))
            pParent->RemoveChild(this);
        Unlock();
        if (m_bFullScreen)
            LeaveFullScreen();
        if (pProducer != nullptr)
            pProducer->DetachWindow(this);
        m_bProducerExclusive = false;
        break;
    case WM_NCDESTROY: {
        // The class cannot go while this window still counts as one of its
        // windows; the destroy step tries again once it is gone.
        UnregisterOwnClass();
        UnregisterWindow();
        m_bOpen = false;
        // Rendering procedures can no longer run here: each is ended unrun.
        m_RenderQueue.AbandonAll();
        // The result is kept in a local because the signal must come last: a thread waiting for it
        // may destroy this object at once, so no member may be used afterwards.
        const long nResult = DefaultProcessing(hWnd, nMessage, wParam, lParam);
        m_eventClosed.SetSignal();
        return nResult;
    }
    case WM_MOVE:
        ApplyWindowLayout();
        if (pProducer != nullptr)
            pProducer->OnWindowMoved(this);
        break;
    case WM_SIZE:
        OnSize(hWnd);
        break;
    case WM_SIZING:
        // The system passes a pointer to the proposed outer rectangle, which is changed in place;
        // TRUE reports the change. A minimised window has no client area to measure the frame
        // from.
        if (m_bDisplayWindow && !::IsIconic(hWnd) &&
            KeepSizingAspect(static_cast<uint32_t>(wParam), *reinterpret_cast<RECT *>(lParam)))
            return TRUE;
        break;
    case WM_SETCURSOR: {
        // Read as signed, because some hit codes are negative, such as HTTRANSPARENT (-1).
        const int nHit = static_cast<int16_t>(LOWORD(lParam));
        if (nHit == HTCLIENT)
            OnSetCursor();
        else if ((m_nOptionalFlags & flagVariableWindowSize) != 0 && nHit >= HTLEFT && nHit <= HTBOTTOMRIGHT)
            ::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(BorderCursor(nHit))));
        else
            ::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512)));
        return 0;
    }
    default:
        break;
    }
    return DefaultProcessing(hWnd, nMessage, wParam, lParam);
}

} // namespace KovaraGL
