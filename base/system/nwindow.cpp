// The previous generation's window object and its shared window procedure.
#include "base/system/nwindow.h"

#include "base/nsl_scoped_lock.h"
#include "base/nsl_win32.h"
#include "base/system/ninput_filter.h"

#include <type_traits>

// Ties C++ objects to Win32 windows through the window's user data and one common procedure.
// SharedWindowProc turns a handle into an object, whose WindowProc runs the filter and interface
// steps and ends in DefaultProc. Several objects can sit on one window as a chain: each saves the
// procedure and user data it replaced, DefaultProc walks towards the older ones, and the
// destructor relinks the chain around the object that leaves. A window object and its interface
// point at each other, so the destructor of either clears both pointers. The methods at the end
// pass m_hWnd on to Win32.
NSL_IMPLEMENT_RUNTIME_CLASS(NWindowInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NWindow, NSLObject)

static_assert(std::is_same_v<WPARAM, unsigned int>, "WPARAM as declared in the header");
static_assert(std::is_same_v<LPARAM, long>, "LPARAM as declared in the header");
static_assert(std::is_same_v<LRESULT, long>, "LRESULT as declared in the header");
// The lock lives in raw bytes that are cast to CRITICAL_SECTION, so a size mismatch would let
// Win32 write past m_Lock. The size 24 holds only for 32-bit builds, which the casts between
// pointers and LONG below depend on as well.
static_assert(sizeof(CRITICAL_SECTION) == 24, "the opaque lock matches CRITICAL_SECTION");

const char NWindow::kCreateFailedText[] = "ウィンドウの作成に失敗しました。";
const char NWindow::kDestroyFailedText[] = "ウィンドウの破棄に失敗しました。";

namespace {

CRITICAL_SECTION *SectionOf(unsigned char *pStorage)
{
    return reinterpret_cast<CRITICAL_SECTION *>(pStorage);
}

// Doubles as the marker for "nothing was replaced": the destructor and DefaultProc compare
// m_pfnPreviousProc with it.
void *DefaultWindowProc()
{
    return reinterpret_cast<void *>(&::DefWindowProcA);
}

} // namespace

// ---- NWindowInterface ----------------------------------------------------

NWindowInterface::NWindowInterface() : m_pWindow(nullptr) {}

NWindowInterface::~NWindowInterface()
{
    // The local copy is needed because DetachWindow clears m_pWindow, while the lock must still be
    // released on the same window.
    NWindow *pWindow = m_pWindow;
    if (pWindow == nullptr)
        return;
    // Waits until a dispatch on another thread has left its locked part, where the filter and
    // PreTranslateMessage run.
    pWindow->Lock();
    if (pWindow->m_pInterface != nullptr)
        pWindow->m_pInterface->DetachWindow(pWindow);
    pWindow->m_pInterface = nullptr;
    pWindow->Unlock();
    m_pWindow = nullptr;
}

// Sets only this side of the link; the NWindow methods that call it set their own m_pInterface.
// One window is remembered, so a second attach replaces the first.
void NWindowInterface::AttachWindow(NWindow *pWindow)
{
    m_pWindow = pWindow;
}

void NWindowInterface::DetachWindow(NWindow *)
{
    m_pWindow = nullptr;
}

NWindow *NWindowInterface::GetWindow()
{
    return m_pWindow;
}

long NWindowInterface::WindowProc(NWindow *pWindow, unsigned int nMessage, unsigned int wParam, long lParam)
{
    // Goes to DefaultProc and not to the window's WindowProc, which would call this method again
    // without end.
    return pWindow->DefaultProc(nMessage, wParam, lParam);
}

int NWindowInterface::PreTranslateMessage(tagMSG *)
{
    return 0;
}

// ---- NWindow ---------------------------------------------------------------

NWindow::NWindow(NWindowInterface *pInterface)
{
    Initialize(pInterface);
}

NWindow::NWindow(HWND__ *hWnd, NWindowInterface *pInterface)
{
    // Passes null so that the interface is attached only after the window has been hooked.
    Initialize(nullptr);
    // With a handle that is not a window the object stays without one, yet the interface is still
    // attached below.
    if (::IsWindow(hWnd)) {
        m_hWnd = hWnd;
        // Both old values must be read before HookWindow overwrites them; they are what the
        // destructor gives back and what PreviousObject follows.
        m_pfnPreviousProc = reinterpret_cast<void *>(::GetWindowLongA(hWnd, GWL_WNDPROC));
        m_nPreviousUserData = ::GetWindowLongA(hWnd, GWL_USERDATA);
        HookWindow();
    }
    if (pInterface != nullptr) {
        m_pInterface = pInterface;
        pInterface->AttachWindow(this);
    }
}

void NWindow::Initialize(NWindowInterface *pInterface)
{
    m_hWnd = nullptr;
    m_pInputFilter = nullptr;
    m_pInterface = pInterface;
    m_pfnPreviousProc = DefaultWindowProc();
    m_nPreviousUserData = 0;
    ::InitializeCriticalSection(SectionOf(m_Lock));
    if (pInterface != nullptr)
        pInterface->AttachWindow(this);
}

NWindow::~NWindow()
{
    Lock();
    if (m_pInterface != nullptr)
        m_pInterface->DetachWindow(this);
    m_pInterface = nullptr;
    if (m_pInputFilter != nullptr)
        m_pInputFilter->DetachWindow(this);
    m_pInputFilter = nullptr;
    Unlock();

    // The window may already have been destroyed by other means, in which case there is nothing to
    // give back.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        // The window gets back what this object replaced only while its user
        // data still names this object.  An object that took the window over
        // later keeps its place and inherits what this one replaced instead.
        NWindow *pLater = nullptr;
        if (::GetWindowLongA(m_hWnd, GWL_USERDATA) == reinterpret_cast<LONG>(this))
            ::SetWindowLongA(m_hWnd, GWL_USERDATA, m_nPreviousUserData);
        else
            pLater = FindLaterObject();
        // Example: A takes over a window with procedure P, then B takes it over and saves the
        // shared procedure and A. When A goes first, B receives P and A's saved user data, so B's
        // DefaultProc calls P directly. For a window made by Create the shared procedure stays in
        // place, and with user data 0 it passes messages to DefWindowProcA.
        if (pLater != nullptr) {
            pLater->m_pfnPreviousProc = m_pfnPreviousProc;
            pLater->m_nPreviousUserData = m_nPreviousUserData;
        } else if (m_pfnPreviousProc != nullptr && m_pfnPreviousProc != DefaultWindowProc()) {
            ::SetWindowLongA(m_hWnd, GWL_WNDPROC, reinterpret_cast<LONG>(m_pfnPreviousProc));
        }
    }
    ::DeleteCriticalSection(SectionOf(m_Lock));
}

NWindow *NWindow::PreviousObject() const
{
    // The saved user data is an object pointer only if the shared procedure ran before; under a
    // foreign procedure it could be any number.
    if (m_pfnPreviousProc != reinterpret_cast<void *>(&NWindow::SharedWindowProc))
        return nullptr;
    NWindow *pPrevious = reinterpret_cast<NWindow *>(m_nPreviousUserData);
    // An object whose handle has become null or names another window no longer belongs to this
    // chain.
    return pPrevious != nullptr && pPrevious != this && pPrevious->m_hWnd == m_hWnd ? pPrevious : nullptr;
}

NWindow *NWindow::FindLaterObject() const
{
    // As in PreviousObject, the window's user data may be read as an object only while the shared
    // procedure is installed.
    if (::GetWindowLongA(m_hWnd, GWL_WNDPROC) != reinterpret_cast<LONG>(&NWindow::SharedWindowProc))
        return nullptr;
    NWindow *pLater = reinterpret_cast<NWindow *>(::GetWindowLongA(m_hWnd, GWL_USERDATA));
    if (pLater == nullptr || pLater->m_hWnd != m_hWnd)
        return nullptr;
    // Each object of the chain names the one it took the window from; the
    // bound only guards against a chain that loops.
    for (int n = 0; pLater != nullptr && n < 1024; ++n) {
        // With A, B and C hooked in that order and this being A, the walk starts at C, whose
        // previous object is B, then moves to B, whose previous object is A, and returns B.
        NWindow *pPrevious = pLater->PreviousObject();
        if (pPrevious == this)
            return pLater;
        pLater = pPrevious;
    }
    return nullptr;
}

// The user data goes in before the procedure, so that SharedWindowProc finds this object from its
// first message on.
void NWindow::HookWindow()
{
    ::SetWindowLongA(m_hWnd, GWL_USERDATA, reinterpret_cast<LONG>(this));
    ::SetWindowLongA(m_hWnd, GWL_WNDPROC, reinterpret_cast<LONG>(&NWindow::SharedWindowProc));
}

void NWindow::Lock()
{
    ::EnterCriticalSection(SectionOf(m_Lock));
}

void NWindow::Unlock()
{
    ::LeaveCriticalSection(SectionOf(m_Lock));
}

void NWindow::DetachInterface()
{
    NSLScopedLock<NWindow> lock(*this);
    if (m_pInterface != nullptr)
        m_pInterface->DetachWindow(this);
    m_pInterface = nullptr;
}

// The old filter is detached before the new one is attached, so passing the current filter again
// detaches and reattaches it.
void NWindow::SetInputFilter(NInputFilter *pFilter)
{
    NSLScopedLock<NWindow> lock(*this);
    if (m_pInputFilter != nullptr)
        m_pInputFilter->DetachWindow(this);
    m_pInputFilter = pFilter;
    if (pFilter != nullptr)
        pFilter->AttachWindow(this);
}

long NWindow::WindowProc(unsigned int nMessage, unsigned int wParam, long lParam)
{
    // The filter and PreTranslateMessage take a MSG, so one is rebuilt here; its time and pt stay
    // zero. Later steps read the fields back from it, so a change made to the message carries
    // through.
    MSG message = {};
    message.hwnd = m_hWnd;
    message.message = nMessage;
    message.wParam = wParam;
    message.lParam = lParam;

    Lock();
    // A filter that has a sprite interface is passed over here, and the message goes straight on
    // to the interface.
    if (m_pInputFilter != nullptr && m_pInputFilter->GetSpriteInterface() == nullptr &&
        m_pInputFilter->FilterMessage(&message)) {
        Unlock();
        return 0;
    }
    NWindowInterface *pInterface = m_pInterface;
    if (pInterface != nullptr) {
        // Runs with the lock still held, unlike the interface's WindowProc below.
        if (pInterface->PreTranslateMessage(&message) != 0) {
            Unlock();
            return 0;
        }
        Unlock();
        return pInterface->WindowProc(this, message.message, message.wParam, message.lParam);
    }
    Unlock();
    return DefaultProc(message.message, message.wParam, message.lParam);
}

long NWindow::DefaultProc(unsigned int nMessage, unsigned int wParam, long lParam)
{
    // Taken over from another object on this window: that object comes
    // next (calling the shared procedure would come back here).
    if (m_pfnPreviousProc == reinterpret_cast<void *>(&NWindow::SharedWindowProc)) {
        NWindow *pPrevious = PreviousObject();
        if (pPrevious != nullptr)
            return pPrevious->WindowProc(nMessage, wParam, lParam);
        // The older object has left the window, so the chain ends here.
        return ::DefWindowProcA(m_hWnd, nMessage, wParam, lParam);
    }
    if (m_pfnPreviousProc == nullptr || m_pfnPreviousProc == DefaultWindowProc())
        return ::DefWindowProcA(m_hWnd, nMessage, wParam, lParam);
    // GetWindowLongA may return a special handle instead of an address, for instance for a Unicode
    // procedure, so the saved value must go through CallWindowProcA.
    return ::CallWindowProcA(reinterpret_cast<WNDPROC>(m_pfnPreviousProc), m_hWnd, nMessage, wParam, lParam);
}

NSLResult NWindow::Create(const char *pszClassName, const char *pszWindowName, uint32_t nStyle,
                          uint32_t nExStyle, int x, int y, int nWidth, int nHeight, HWND__ *hParent,
                          HMENU__ *hMenu, HINSTANCE__ *hInstance)
{
    // Messages arrive before this call returns. SharedWindowProc picks up the object passed as the
    // last argument on WM_NCCREATE, so the creation messages after it already reach WindowProc.
    HWND hWnd = ::CreateWindowExA(nExStyle, pszClassName, pszWindowName, nStyle, x, y, nWidth, nHeight,
                                  hParent, hMenu, hInstance, this);
    if (hWnd == nullptr)
        return nslResultFromText(kCreateFailedText);
    // Repeats the binding for classes registered with another procedure, where WM_NCCREATE did not
    // set it up.
    m_hWnd = hWnd;
    HookWindow();
    return NSL_RESULT_SUCCESS;
}

NSLResult NWindow::Destroy()
{
    // DestroyWindow sends WM_DESTROY and WM_NCDESTROY while m_hWnd is still set, so the object
    // receives them. It fails on a thread other than the window's creator, and the handle is then
    // kept.
    if (m_hWnd == nullptr || !::DestroyWindow(m_hWnd))
        return nslResultFromText(kDestroyFailedText);
    m_hWnd = nullptr;
    return NSL_RESULT_SUCCESS;
}

uint16_t NWindow::RegisterClass(const tagWNDCLASSA *pClass)
{
    if (pClass == nullptr)
        return 0;
    WNDCLASSA copy = *pClass;
    copy.lpfnWndProc = &NWindow::SharedWindowProc;
    // Replaces the caller's value instead of adding to it.
    copy.cbWndExtra = 4;
    return ::RegisterClassA(&copy);
}

uint16_t NWindow::RegisterClass(const char *pszClassName, uint32_t nClassStyle, HINSTANCE__ *hInstance,
                                HICON__ *hIcon, HICON__ *hCursor, HBRUSH__ *hBackground)
{
    WNDCLASSA windowClass = {};
    windowClass.style = nClassStyle;
    windowClass.lpfnWndProc = &NWindow::SharedWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 4;
    windowClass.hInstance = hInstance;
    windowClass.hIcon = hIcon;
    windowClass.hCursor = hCursor;
    windowClass.hbrBackground = hBackground;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = pszClassName;
    return ::RegisterClassA(&windowClass);
}

int NWindow::UnregisterClass(const char *pszClassName, HINSTANCE__ *hInstance)
{
    return ::UnregisterClassA(pszClassName, hInstance);
}

long __stdcall NWindow::SharedWindowProc(HWND__ *hWnd, unsigned int nMessage, unsigned int wParam, long lParam)
{
    try {
        NWindow *pWindow = nullptr;
        if (nMessage == WM_NCCREATE) {
            const CREATESTRUCTA *pCreate = reinterpret_cast<const CREATESTRUCTA *>(lParam);
            // A non-null creation parameter is taken to be an NWindow, so code that creates
            // windows of these classes directly must pass one or null.
            pWindow = pCreate != nullptr ? static_cast<NWindow *>(pCreate->lpCreateParams) : nullptr;
            if (pWindow == nullptr)
                return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
            ::SetWindowLongA(hWnd, GWL_USERDATA, reinterpret_cast<LONG>(pWindow));
            // Must be set before the dispatch below, since WindowProc and DefaultProc use m_hWnd
            // instead of the handle received here.
            pWindow->m_hWnd = hWnd;
        } else {
            pWindow = reinterpret_cast<NWindow *>(::GetWindowLongA(hWnd, GWL_USERDATA));
            // Covers messages sent before WM_NCCREATE, such as WM_GETMINMAXINFO, and windows whose
            // object has gone or has dropped the handle.
            if (pWindow == nullptr || pWindow->m_hWnd != hWnd)
                return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
        }
        return pWindow->WindowProc(nMessage, wParam, lParam);
    } catch (...) {
        // An exception must not unwind into the system's dispatcher; the
        // message counts as handled with result 0.
        nslTrace("NWindow: exception in the window procedure, message %u\n", nMessage);
        // For WM_NCCREATE a result of 0 cancels the creation, so Create then returns its failure
        // result.
        return 0;
    }
}

// ---- Wrappers ----------------------------------------------------------------

uint32_t NWindow::GetStyle() const
{
    return static_cast<uint32_t>(::GetWindowLongA(m_hWnd, GWL_STYLE));
}

// Returns the previous style. Win32 caches frame data, so a changed border or caption shows only
// after SetWindowPos with SWP_FRAMECHANGED.
uint32_t NWindow::SetStyle(uint32_t nStyle)
{
    return static_cast<uint32_t>(::SetWindowLongA(m_hWnd, GWL_STYLE, static_cast<LONG>(nStyle)));
}

uint32_t NWindow::GetExStyle() const
{
    return static_cast<uint32_t>(::GetWindowLongA(m_hWnd, GWL_EXSTYLE));
}

uint32_t NWindow::SetExStyle(uint32_t nExStyle)
{
    return static_cast<uint32_t>(::SetWindowLongA(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(nExStyle)));
}

// Reads the class icon, which can differ from one set on the window with WM_SETICON.
HICON__ *NWindow::GetIcon() const
{
    return reinterpret_cast<HICON>(::GetClassLongA(m_hWnd, GCL_HICON));
}

// The class icon is shared, so this also affects other windows of the same class that have no icon
// of their own.
long NWindow::SetIcon(HICON__ *hIcon)
{
    ::SetClassLongA(m_hWnd, GCL_HICON, reinterpret_cast<LONG>(hIcon));
    ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hIcon));
    return ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(hIcon));
}

HWND__ *NWindow::SetCapture()
{
    return ::SetCapture(m_hWnd);
}

int NWindow::GetWindowRgn(HRGN__ *hRgn) const
{
    return ::GetWindowRgn(m_hWnd, hRgn);
}

// After a successful call the system owns the region; the caller must not use or delete it any
// more.
int NWindow::SetWindowRgn(HRGN__ *hRgn, int bRedraw)
{
    return ::SetWindowRgn(m_hWnd, hRgn, bRedraw);
}

int NWindow::SetWindowPos(HWND__ *hInsertAfter, int x, int y, int cx, int cy, uint32_t nFlags)
{
    return ::SetWindowPos(m_hWnd, hInsertAfter, x, y, cx, cy, nFlags);
}

// The caller must set the structure's length field before the call.
int NWindow::GetWindowPlacement(tagWINDOWPLACEMENT *pPlacement) const
{
    return ::GetWindowPlacement(m_hWnd, pPlacement);
}

int NWindow::SetWindowPlacement(const tagWINDOWPLACEMENT *pPlacement)
{
    return ::SetWindowPlacement(m_hWnd, pPlacement);
}

int NWindow::GetWindowRect(tagRECT *pRect) const
{
    return ::GetWindowRect(m_hWnd, pRect);
}

int NWindow::GetClientRect(tagRECT *pRect) const
{
    return ::GetClientRect(m_hWnd, pRect);
}

HDC__ *NWindow::BeginPaint(tagPAINTSTRUCT *pPaint)
{
    return ::BeginPaint(m_hWnd, pPaint);
}

int NWindow::EndPaint(const tagPAINTSTRUCT *pPaint)
{
    return ::EndPaint(m_hWnd, pPaint);
}

// Without a window the null handle yields the DC of the whole screen. Each DC needs a matching
// ReleaseDC on the same thread.
HDC__ *NWindow::GetDC()
{
    return ::GetDC(m_hWnd);
}

int NWindow::ReleaseDC(HDC__ *hDC)
{
    return ::ReleaseDC(m_hWnd, hDC);
}

int NWindow::InvalidateRect(const tagRECT *pRect, int bErase)
{
    return ::InvalidateRect(m_hWnd, pRect, bErase);
}

int NWindow::GetUpdateRect(tagRECT *pRect, int bErase)
{
    return ::GetUpdateRect(m_hWnd, pRect, bErase);
}

// Sends WM_PAINT straight to the window procedure, past the queue, and only if the update region
// is not empty.
int NWindow::UpdateWindow()
{
    return ::UpdateWindow(m_hWnd);
}

int NWindow::ShowWindow(int nCmdShow)
{
    return ::ShowWindow(m_hWnd, nCmdShow);
}

int NWindow::ClientToScreen(tagPOINT *pPoint) const
{
    return ::ClientToScreen(m_hWnd, pPoint);
}

int NWindow::ScreenToClient(tagPOINT *pPoint) const
{
    return ::ScreenToClient(m_hWnd, pPoint);
}

int NWindow::ScrollWindow(int dx, int dy, const tagRECT *pScroll, const tagRECT *pClip)
{
    return ::ScrollWindow(m_hWnd, dx, dy, pScroll, pClip);
}

int NWindow::ScrollWindowEx(int dx, int dy, const tagRECT *pScroll, const tagRECT *pClip, HRGN__ *hUpdate,
                            tagRECT *pUpdate, uint32_t nFlags)
{
    return ::ScrollWindowEx(m_hWnd, dx, dy, pScroll, pClip, hUpdate, pUpdate, nFlags);
}

int NWindow::KillTimer(uintptr_t nTimerId)
{
    return ::KillTimer(m_hWnd, nTimerId);
}

int NWindow::MessageBox(const char *pszText, const char *pszCaption, uint32_t nType)
{
    return ::MessageBoxA(m_hWnd, pszText, pszCaption, nType);
}

// With a null handle the message goes to the calling thread's queue and reaches no window
// procedure.
int NWindow::PostMessage(unsigned int nMessage, unsigned int wParam, long lParam)
{
    return ::PostMessageA(m_hWnd, nMessage, wParam, lParam);
}

long NWindow::SendMessage(unsigned int nMessage, unsigned int wParam, long lParam)
{
    return ::SendMessageA(m_hWnd, nMessage, wParam, lParam);
}

long NWindow::SendMessageTimeout(unsigned int nMessage, unsigned int wParam, long lParam, uint32_t nFlags,
                                 uint32_t nTimeout, uintptr_t *pResult)
{
    // Starts at 0 so that a send that fails or times out does not hand back an indeterminate
    // value. The return value tells whether the send succeeded; the message's own result goes to
    // pResult.
    DWORD_PTR nResult = 0;
    LRESULT result = ::SendMessageTimeoutA(m_hWnd, nMessage, wParam, lParam, nFlags, nTimeout, &nResult);
    if (pResult != nullptr)
        *pResult = nResult;
    return result;
}

int NWindow::MoveWindow(int x, int y, int nWidth, int nHeight)
{
    return ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, TRUE);
}

uintptr_t NWindow::SetTimer()
{
    // Without a timer procedure the ticks come as WM_TIMER through WindowProc, at most about 62 a
    // second (1000 / 16). Calling again restarts timer 1 instead of adding another; KillTimer(1)
    // stops it.
    return ::SetTimer(m_hWnd, 1, 16, nullptr);
}
