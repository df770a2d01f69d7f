// The generic window's life: opening on a UI thread of its own (a child on
// its parent's), the window class and icon, attaching to a foreign window,
// closing, the hand-over of procedures and calls to the UI thread and the
// entry of the window procedure.
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "win32/kovara/ksys_ansi_text.h"

#include <imm.h>

#include <cstdio>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLGenericWindow::UIThreadProcedure, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLGenericWindow::CallMethodOnUIThreadProcedure, NSLObject, KSystem::KProcedure)

namespace KovaraGL {

namespace {

const char kBaseClassName[] = "Nolvix4_KGLGenericWindow";

// How long CallMethodOnUIThread waits before it gives the window lock up.
const DWORD kCallTimeout = 100;

// A null name gives the handle of the executable, even when this code runs in a DLL. The window
// class is registered under that module and the icon resources are looked up there.
HINSTANCE ModuleInstance()
{
    return ::GetModuleHandleA(nullptr);
}

// Takes every level of the window lock off the calling thread for a wait
// and puts them back afterwards.
class LockReleaser
{
public:
    // The level count is what makes nesting work: a thread that entered the lock three times gets
    // three levels back. With a count of zero the destructor does nothing, so a caller that does
    // not hold the lock can use this class as well.
    explicit LockReleaser(KGLAbstractWindow *pWindow) : m_pWindow(pWindow), m_nLevels(pWindow->UnlockAll()) {}
    ~LockReleaser()
    {
        if (m_nLevels > 0)
            m_pWindow->Relock(m_nLevels);
    }
    // A copy would put the same levels back a second time.
    LockReleaser(const LockReleaser &) = delete;
    LockReleaser &operator=(const LockReleaser &) = delete;

private:
    KGLAbstractWindow *m_pWindow;
    int m_nLevels;
};

} // namespace

//
// Procedures
//

KGLGenericWindow::UIThreadProcedure::UIThreadProcedure(KGLGenericWindow *pWindow, bool bDisplay,
                                                       const wchar_t *pwszName)
    : m_pWindow(pWindow), m_bDisplay(bDisplay), m_strName(pwszName), m_nCooperationLevel(0), m_nWidth(0), m_nHeight(0),
      m_nBitsPerPixel(0), m_nRefreshRate(0), m_nFlags(0), m_pParent(nullptr)
{}

int KGLGenericWindow::UIThreadProcedure::Execute()
{
    KGLGenericWindow *pWindow = m_pWindow;
    const wchar_t *pwszName = m_strName.GetTerminatedText();
    const int nResult = m_bDisplay ? pWindow->OpenDisplayWindow(pwszName, m_nCooperationLevel, m_nWidth, m_nHeight,
                                                                m_nBitsPerPixel, m_nRefreshRate)
                                   : pWindow->OpenWindow(pwszName, m_nWidth, m_nHeight, m_nFlags, m_pParent);
    // Both outcomes are settled in locals before the signal below. Once a failed opening is
    // signalled, the opener may free the window and this procedure, so from there on members are
    // touched only when the loop runs, that is, after a success.
    const bool bLoop = nResult == 0 && m_pParent == nullptr;
    // Stored ahead of either signal, since BeginOpening reads it as soon as its wait ends.
    pWindow->m_nCreateResult = nResult;
    // On a UI thread of its own the window's loop follows, so the opener
    // hears now; a child's opener hears at the end (OnEnd).
    if (m_pParent == nullptr)
        pWindow->m_eventCreated.SetSignal();
    if (bLoop)
        pWindow->RunMessageLoop();
    return nResult;
}

void KGLGenericWindow::UIThreadProcedure::OnEnd()
{
    // The opener owns this procedure and may delete it, with the window, as
    // soon as it hears (a failed opening): nothing is touched after it.
    if (m_pParent != nullptr)
        m_pWindow->m_eventCreated.SetSignal();
}

// The result starts as 1, a failure, and stays so until Execute stores the method's own.
// m_bDeleteWhenDone is false because the procedure lives on the stack of CallMethodOnUIThread and
// must not be deleted by whoever runs it.
KGLGenericWindow::CallMethodOnUIThreadProcedure::CallMethodOnUIThreadProcedure(KGLGenericWindow *pWindow,
                                                                               UIMethod pfnMethod, void *pArgument)
    : m_bDeleteWhenDone(false), m_pWindow(pWindow), m_pfnMethod(pfnMethod), m_pArgument(pArgument), m_nResult(1),
      m_bStarted(false)
{
    m_eventDone.Create(false);
}

void KGLGenericWindow::CallMethodOnUIThreadProcedure::OnBegin()
{
    // The flag is shared with the waiting thread: when the window goes during a call,
    // CallMethodOnUIThread reads it under the same lock to decide whether the call is still
    // running and has to be waited for.
    KSystem::KCriticalSectionLock lock(&m_csResult);
    m_bStarted = true;
}

int KGLGenericWindow::CallMethodOnUIThreadProcedure::Execute()
{
    // The method runs outside m_csResult; otherwise a waiter that wants to read m_bStarted would
    // be blocked for as long as the method takes.
    const int nResult = m_pfnMethod(m_pWindow, m_pArgument);
    KSystem::KCriticalSectionLock lock(&m_csResult);
    m_nResult = nResult;
    return nResult;
}

void KGLGenericWindow::CallMethodOnUIThreadProcedure::OnEnd()
{
    // Signalling inside the lock holds the woken waiter back: it takes m_csResult to read the
    // result before its stack copy of this procedure goes out of scope, so it cannot get past that
    // point while this block is still using the members.
    KSystem::KCriticalSectionLock lock(&m_csResult);
    m_eventDone.SetSignal();
}

void KGLGenericWindow::RunProcedure(KSystem::KProcedure *pProcedure)
{
    // OnBegin and OnEnd are part of the contract, not decoration: a procedure's waiter depends on
    // the started flag and the done signal set there, so a procedure run in place needs all three
    // steps in this order.
    pProcedure->OnBegin();
    pProcedure->Execute();
    pProcedure->OnEnd();
}

//
// Opening
//

int KGLGenericWindow::CreateDisplay(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight,
                                    int nBitsPerPixel, int nRefreshRate)
{
    if (m_bOpen)
        return 1;
    UIThreadProcedure *pProcedure = new UIThreadProcedure(this, true, pwszName);
    if (pProcedure == nullptr)
        return 1;
    pProcedure->m_nCooperationLevel = nCooperationLevel;
    pProcedure->m_nWidth = nWidth;
    pProcedure->m_nHeight = nHeight;
    pProcedure->m_nBitsPerPixel = nBitsPerPixel;
    pProcedure->m_nRefreshRate = nRefreshRate;
    // BeginOpening stores the procedure in the window before any of its returns, so a failed
    // opening leaves nothing to free here.
    return BeginOpening(pProcedure, nullptr);
}

int KGLGenericWindow::CreateWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                                   KGLAbstractWindow *pParent)
{
    if (m_bOpen)
        return 1;
    UIThreadProcedure *pProcedure = new UIThreadProcedure(this, false, pwszName);
    if (pProcedure == nullptr)
        return 1;
    pProcedure->m_nWidth = nWidth;
    pProcedure->m_nHeight = nHeight;
    pProcedure->m_nFlags = nFlags;
    // The parent decides the thread: with none, BeginOpening starts a UI thread for this window;
    // with one, the opening is posted to the parent's thread and the child shares its message
    // loop.
    pProcedure->m_pParent = pParent;
    return BeginOpening(pProcedure, pParent);
}

int KGLGenericWindow::BeginOpening(UIThreadProcedure *pProcedure, KGLAbstractWindow *pParent)
{
    // A UI thread of an earlier opening that ended by itself still holds
    // its procedure.
    if (m_UIThread.GetProcedure() != nullptr && !m_UIThread.IsCurrentThread())
    {
        // The ending thread may still want the window lock, so a caller that holds it has to let
        // go before waiting. A thread cannot wait for its own end, hence the IsCurrentThread test.
        LockReleaser release(this);
        m_UIThread.Wait(-1);
        m_UIThread.Close();
    }
    delete m_pUIThreadProcedure;
    m_pUIThreadProcedure = pProcedure;
    if (m_eventCreated.Create(false) != 0 || m_eventClosed.Create(false) != 0)
        return 1;
    // Counts as failed until UIThreadProcedure::Execute stores the real result.
    m_nCreateResult = 1;
    // A parent destroyed before it dispatches the opening drops the posted
    // message with its window: the wait also ends when the parent's closed
    // event comes first.  The copy of its handle outlives the parent's
    // closing, which closes the event.
    HANDLE hParentGone = nullptr;
    if (pParent != nullptr)
    {
        KGLGenericWindow *pGenericParent = KSystem::TypedCast<KGLGenericWindow>(pParent);
        // A parent of another class, or one attached to a foreign window, yields no closed event.
        // hParentGone then stays null and the wait below depends on the creation event alone.
        if (pGenericParent != nullptr && pGenericParent->m_pfnPreviousProc == nullptr &&
            pGenericParent->m_eventClosed.GetHandle() != nullptr)
            ::DuplicateHandle(::GetCurrentProcess(), pGenericParent->m_eventClosed.GetHandle(), ::GetCurrentProcess(),
                              &hParentGone, 0, FALSE, DUPLICATE_SAME_ACCESS);
        // When the caller already is the parent's UI thread, the procedure runs inside this call,
        // so the creation event is signalled before the wait is reached and the thread does not
        // block on itself.
        if (pParent->PostUIThread(pProcedure) != 0)
        {
            if (hParentGone != nullptr)
                ::CloseHandle(hParentGone);
            return 1;
        }
    }
    else if (m_UIThread.Begin(pProcedure) != 0)
    {
        m_UIThread.Close();
        return 1;
    }
    // The UI thread takes the window lock while it creates the window (its
    // first move and size run the layout under it), so a caller holding the
    // lock gives it up for the wait.
    LockReleaser release(this);
    HANDLE handles[2] = {m_eventCreated.GetHandle(), hParentGone};
    ::WaitForMultipleObjects(hParentGone != nullptr ? 2 : 1, handles, FALSE, INFINITE);
    if (hParentGone != nullptr)
        ::CloseHandle(hParentGone);
    // The parent went first: the opening never ran.
    if (!m_eventCreated.IsSignaled())
        return 1;
    return m_nCreateResult;
}

int KGLGenericWindow::OpenDisplayWindow(const wchar_t *pwszName, int nCooperationLevel, int nWidth, int nHeight,
                                        int nBitsPerPixel, int nRefreshRate)
{
    // Asked before CreateWindowHandle, which clears m_bInitialExteriorSize. Read after it, the
    // answer would be false each time and FitWindowToDisplay would override the exterior size that
    // was requested.
    const bool bKeepExterior = m_bInitialExteriorSize && (m_nOptionalFlags & flagVariableWindowSize) != 0;
    m_nCooperationLevel = nCooperationLevel;
    m_nBitsPerPixel = nBitsPerPixel;
    m_nRefreshRate = nRefreshRate;
    m_sizeDisplay = m_sizeClient = m_sizeLayout = KGLSize(nWidth, nHeight);
    m_bDisplayWindow = true;
    m_bFullScreen = m_bLayered = m_bMinimizedByDeactivation = false;
    m_nLayoutFlags = 0;
    const int nResult = CreateWindowHandle(pwszName, nWidth, nHeight, nullptr);
    if (nResult != 0)
        return nResult;
    m_bOpen = true;
    RegisterWindow();
    RefreshClientSize();
    ApplyWindowFlags(false);
    if (!bKeepExterior)
        FitWindowToDisplay();
    // Levels 0 to 2 stay windowed; 3 and above go to full screen, after the window has its flags
    // and size and before it is shown.
    if (nCooperationLevel > 2)
        EnterFullScreen();
    if ((m_nOptionalFlags & flagInvisibleWindow) == 0)
    {
        ::ShowWindow(m_hWnd, SW_SHOW);
        ::SetForegroundWindow(m_hWnd);
    }
    return 0;
}

int KGLGenericWindow::OpenWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                                 KGLAbstractWindow *pParent)
{
    m_sizeDisplay = m_sizeClient = m_sizeLayout = KGLSize(nWidth, nHeight);
    m_bDisplayWindow = m_bFullScreen = m_bLayered = false;
    m_nCooperationLevel = m_nBitsPerPixel = m_nRefreshRate = 0;
    m_nLayoutFlags = 0;
    const int nResult =
        CreateWindowHandle(pwszName, nWidth, nHeight, pParent != nullptr ? pParent->GetWindowHandle() : nullptr);
    if (nResult != 0)
        return nResult;
    m_bOpen = true;
    // The parent reference is set and released under the global critical section, which
    // CloseDisplay also takes around its release.
    KSystem::LockGlobalCriticalSection();
    m_Parent.SetReference(pParent);
    KSystem::UnlockGlobalCriticalSection();
    RegisterWindow();
    RefreshClientSize();
    if (KGLGenericWindow *pGenericParent = KSystem::TypedCast<KGLGenericWindow>(pParent))
    {
        KSystem::LockGlobalCriticalSection();
        // Entries of closed children are cleared out first, so the list does not grow with each
        // window opened and closed. The list holds a reference object and not the child itself; if
        // Add fails, that object is deleted and the child stays open but unlisted.
        pGenericParent->CompactChildren();
        KSystem::KSyncReference *pReference = new KSystem::KSyncReference(this);
        if (pReference != nullptr && pGenericParent->m_Children.Add(pReference) < 0)
            delete pReference;
        KSystem::UnlockGlobalCriticalSection();
    }
    ApplyWindowFlags(false);
    if ((nFlags & flagLayeredWindow) != 0)
    {
        // Source-over with constant alpha 255 and no per-pixel alpha.
        m_BlendFunction = 0x00FF0000;
        // Set before ApplyWindowFlags so that the flags are applied with the layered state in
        // place when the producer is asked. With no producer, or one that refuses, the state is
        // taken back and the flags are applied again, leaving an ordinary window.
        m_bLayered = true;
        ApplyWindowFlags(false);
        KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
        if (pProducer == nullptr || pProducer->EnableLayeredWindow(this, true) != 0)
        {
            m_bLayered = false;
            ApplyWindowFlags(false);
        }
        CreateLayeredBuffers();
    }
    if ((m_nOptionalFlags & flagInvisibleWindow) == 0)
    {
        ::ShowWindow(m_hWnd, SW_SHOW);
        ::SetForegroundWindow(m_hWnd);
    }
    return 0;
}

int KGLGenericWindow::CreateWindowHandle(const wchar_t *pwszName, int nWidth, int nHeight, HWND__ *hParent)
{
    // The requested size is that of the client area, so the frame is added on both sides, then the
    // menu and caption heights. If the frame metric is 3 and the caption metric 23, a client of
    // 800 by 600 without a menu gives a window of 806 by 629.
    int nBorderX, nBorderY;
    if ((m_nOptionalFlags & flagVariableWindowSize) != 0)
        nBorderX = ::GetSystemMetrics(SM_CXFRAME), nBorderY = ::GetSystemMetrics(SM_CYFRAME);
    else if ((m_nOptionalFlags & flagPopupWindow) != 0)
        nBorderX = nBorderY = 0;
    else
        nBorderX = ::GetSystemMetrics(SM_CXDLGFRAME), nBorderY = ::GetSystemMetrics(SM_CYDLGFRAME);
    KGLSize size(nWidth + 2 * nBorderX, nHeight + 2 * nBorderY);
    if (m_hMenu != nullptr)
        size.h += ::GetSystemMetrics(SM_CYMENU);
    if ((m_nOptionalFlags & flagPopupWindow) == 0)
        size.h += ::GetSystemMetrics(SM_CYCAPTION);
    // Without a given position the window is centred on the primary screen. On 1920 by 1080, a
    // window of 806 by 629 goes to x = (1920 - 806) / 2 = 557 and y = (1080 - 629) / 2 = 225,
    // rounded down.
    if (!m_bInitialPosition)
        m_ptInitial =
            KGLPoint((::GetSystemMetrics(SM_CXSCREEN) - size.w) / 2, (::GetSystemMetrics(SM_CYSCREEN) - size.h) / 2);
    if (m_bInitialExteriorSize && (m_nOptionalFlags & flagVariableWindowSize) != 0)
        size = m_sizeInitialExterior;
    // The exterior size serves one opening; the next one computes its size from the client again
    // unless a new one is set.
    m_bInitialExteriorSize = false;
    KGLPoint position = m_ptInitial;
    m_DisplayMode.FitToMonitor(position, size, true);

    // The window is created hidden whatever the flags say. OpenDisplayWindow and OpenWindow show
    // it as their last step, when size, flags and layering are settled, so the intermediate states
    // are not seen.
    const DWORD dwStyle = ComputeWindowStyle(m_nOptionalFlags, 0, false) & ~WS_VISIBLE;
    const DWORD dwExStyle = m_bLayered ? WS_EX_LAYERED : 0;
    if (RegisterWindowClass() == nullptr)
        return 1;
    KSystem::LockGlobalCriticalSection();
    m_strCaption.SetString(pwszName);
    // Converted while the section is held, so the caption cannot be replaced during the
    // conversion. The window is created from the converted copy after the section is left, because
    // CreateWindowExA runs the window procedure before it returns.
    KSystem::KAnsiText text(m_strCaption.GetTerminatedText());
    KSystem::UnlockGlobalCriticalSection();
    // Set before CreateWindowExA, since the first size messages can arrive inside that call.
    m_bFirstSize = true;
    // A child window's menu argument is its control id, so it gets none.
    HMENU hMenu = (dwStyle & WS_CHILD) != 0 ? nullptr : m_hMenu;
    HWND hWnd = ::CreateWindowExA(dwExStyle, m_szClassName, text.Get() != nullptr ? text.Get() : "", dwStyle,
                                  position.x, position.y, size.w, size.h, hParent, hMenu, ModuleInstance(), this);
    if (hWnd == nullptr || !::IsWindow(hWnd))
    {
        // StaticWindowProc may have stored the handle already, on WM_NCCREATE, so a failed
        // creation has to clear it again.
        m_hWnd = nullptr;
        UnregisterOwnClass();
        return 1;
    }
    m_hWnd = hWnd;
    ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StaticWindowProc));
    ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DWORD dwClassStyle = static_cast<DWORD>(::GetClassLongA(hWnd, GCL_STYLE)) & ~0x10208u;
    if ((m_nOptionalFlags & flagUseDblClick) != 0)
        dwClassStyle |= CS_DBLCLKS;
    if ((m_nOptionalFlags & flagAllowClose) == 0)
        dwClassStyle |= CS_NOCLOSE;
    ::SetClassLongA(hWnd, GCL_STYLE, static_cast<LONG>(dwClassStyle));
    // The IME stays off until the flags ask for it.
    m_hInputContext = ::ImmAssociateContext(hWnd, nullptr);
    m_hIcon = LoadWindowIcon();
    if (m_hIcon != nullptr)
    {
        ::SetClassLongPtrA(hWnd, GCLP_HICON, reinterpret_cast<LONG_PTR>(m_hIcon));
        ::SendMessageA(hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
        ::SendMessageA(hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
    }
    // Older Windows versions lack touch registration, so it is called through a pointer that may
    // be null.
    if (m_User32.pfnRegisterTouchWindow != nullptr)
        reinterpret_cast<BOOL(WINAPI *)(HWND, ULONG)>(m_User32.pfnRegisterTouchWindow)(hWnd, 0);
    if (KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer())
        pProducer->AttachWindow(this);
    RefreshClientSize();
    // CloseDisplay aborts this queue, so a window being reopened has to reset it before its thread
    // starts again.
    m_AsyncQueue.Reset();
    m_AsyncQueue.BeginThread();
    return 0;
}

const wchar_t *KGLGenericWindow::RegisterWindowClass()
{
    const HINSTANCE hInstance = ModuleInstance();
    char szName[sizeof(m_szClassName)];
    std::snprintf(szName, sizeof(szName), "%s", kBaseClassName);
    WNDCLASSA wc = {};
    bool bFound = false;
    if (::GetClassInfoA(hInstance, szName, &wc))
    {
        // A class under our name with our procedure was registered by an earlier window and is
        // reused. m_bClassRegistered is not set in that case, which leaves the unregistering to
        // the window that registered it.
        if (wc.lpfnWndProc == reinterpret_cast<WNDPROC>(&StaticWindowProc))
            bFound = true;
        else
        {
            // The name belongs to someone else: the first free numbered
            // name is ours.
            bool bFree = false;
            // Tries the base name with 0 appended, then 1, and so on up to 65535. A numbered name
            // counts as taken whoever registered it, so even a class with our procedure is passed
            // over here. When no name is free the opening fails.
            for (int i = 0; i <= 65535 && !bFree; ++i)
            {
                std::snprintf(szName, sizeof(szName), "%s%d", kBaseClassName, i);
                bFree = !::GetClassInfoA(hInstance, szName, &wc);
            }
            if (!bFree)
                return nullptr;
        }
    }
    if (!bFound)
    {
        // Cleared again because the lookup above may have filled it with the fields of somebody
        // else's class.
        wc = WNDCLASSA{};
        wc.lpfnWndProc = reinterpret_cast<WNDPROC>(&StaticWindowProc);
        wc.cbWndExtra = 4;
        wc.hInstance = hInstance;
        wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
        wc.lpszClassName = szName;
        if (::RegisterClassA(&wc) == 0)
            return nullptr;
        m_bClassRegistered = true;
    }
    // The narrow name is kept in the window because CreateWindowExA and UnregisterClassA both need
    // the very name that was chosen, which may be a numbered one.
    std::snprintf(m_szClassName, sizeof(m_szClassName), "%s", szName);
    m_strClassName = KSystem::KString(m_szClassName);
    return m_strClassName.GetTerminatedText();
}

bool KGLGenericWindow::UnregisterOwnClass()
{
    if (!m_bClassRegistered)
        return true;
    // The system refuses while another window of the class exists. The flag then stays set and the
    // caller gets false; having nothing to unregister counts as success.
    if (!::UnregisterClassA(m_szClassName, ModuleInstance()))
        return false;
    m_bClassRegistered = false;
    return true;
}

HICON__ *KGLGenericWindow::LoadWindowIcon()
{
    // The window's own environment goes before the default one. With neither, the window simply
    // gets no icon.
    KSystem::KEnvironmentInterface *pEnvironment =
        m_pEnvironment != nullptr ? m_pEnvironment : KSystem::KEnvironmentInterface::m_pDefault;
    if (pEnvironment == nullptr)
        return nullptr;
    // The first of the keys that is present and not empty.
    auto Read = [pEnvironment](KSystem::KString &strValue, const wchar_t *pwszFirst, const wchar_t *pwszSecond) {
        return (pEnvironment->GetEnvironmentString(strValue, pwszFirst) && strValue.GetLength() != 0) ||
               (pEnvironment->GetEnvironmentString(strValue, pwszSecond) && strValue.GetLength() != 0);
    };
    KSystem::KString strValue;
    HICON hIcon = nullptr;
    // A resource named by the id keys is preferred, first as a standard icon and then as a 16 by
    // 16 image. The file named by the src keys is tried when no id is set or when the named
    // resource does not load.
    if (Read(strValue, L"script\\icon\\id", L"dorvane\\icon\\id"))
    {
        KSystem::KAnsiText name(strValue.GetTerminatedText());
        hIcon = ::LoadIconA(ModuleInstance(), name.Get());
        if (hIcon == nullptr)
            hIcon = static_cast<HICON>(::LoadImageA(ModuleInstance(), name.Get(), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
    }
    if (hIcon == nullptr && Read(strValue, L"script\\icon\\src", L"dorvane\\icon\\src"))
    {
        KSystem::KAnsiText path(strValue.GetTerminatedText());
        // A size of 0 by 0 with LR_DEFAULTSIZE asks for the system's icon metrics instead of the
        // size stored in the file.
        hIcon =
            static_cast<HICON>(::LoadImageA(nullptr, path.Get(), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_LOADFROMFILE));
    }
    return hIcon;
}

//
// Attaching to a foreign window
//

int KGLGenericWindow::AttachWindow(HWND__ *hWnd, const KGLSize *pSize)
{
    RECT rect;
    // Refused for a window that is already open or attached, because m_nPreviousUserData and
    // m_pfnPreviousProc have room for one attachment. GetClientRect also fails for a handle that
    // is not a window.
    if (hWnd == nullptr || m_pfnPreviousProc != nullptr || m_bOpen || !::GetClientRect(hWnd, &rect))
        return 1;
    const KGLSize client(rect.right - rect.left, rect.bottom - rect.top);
    // A given size becomes the display and layout size while the client keeps its real one: 640 by
    // 480 on a client of 1280 by 960 leaves m_sizeDisplay at 640 by 480 and m_sizeClient at 1280
    // by 960. Without a size all three equal the client.
    m_sizeDisplay = pSize != nullptr ? *pSize : client;
    m_sizeClient = client;
    m_sizeLayout = m_sizeDisplay;
    m_bDisplayWindow = pSize != nullptr;
    m_bFullScreen = m_bLayered = m_bMinimizedByDeactivation = false;
    m_nCooperationLevel = m_nBitsPerPixel = m_nRefreshRate = 0;
    m_nLayoutFlags = 0;

    const DWORD dwClassStyle = static_cast<DWORD>(::GetClassLongA(hWnd, GCL_STYLE));
    const DWORD dwStyle = static_cast<DWORD>(::GetWindowLongA(hWnd, GWL_STYLE));
    // The flags are read back from the foreign window's styles, so that later code can ask
    // m_nOptionalFlags as it does for a window created here. A visible child whose class has
    // CS_DBLCLKS and lacks CS_NOCLOSE gets variable size, double click, close and child.
    uint64_t nFlags = flagVariableWindowSize;
    if ((dwClassStyle & CS_DBLCLKS) != 0)
        nFlags |= flagUseDblClick;
    if ((dwClassStyle & CS_NOCLOSE) == 0)
        nFlags |= flagAllowClose;
    if ((dwStyle & WS_CHILD) != 0)
        nFlags |= flagChildWindow;
    if ((dwStyle & WS_POPUP) != 0)
        nFlags |= flagPopupWindow;
    if ((dwStyle & WS_VISIBLE) == 0)
        nFlags |= flagInvisibleWindow;
    if ((dwStyle & WS_MINIMIZEBOX) != 0)
        nFlags |= flagAllowMinimize;
    if ((dwStyle & WS_MAXIMIZEBOX) != 0)
        nFlags |= flagAllowMaximize;
    m_nOptionalFlags = nFlags;

    // The handle and the user data go in before the procedure is replaced. From that moment
    // StaticWindowProc finds the window through the user data and compares m_hWnd, and on a
    // mismatch the message would go to DefWindowProcA.
    m_hWnd = hWnd;
    m_nPreviousUserData = ::GetWindowLongPtrA(hWnd, GWLP_USERDATA);
    ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_pfnPreviousProc = reinterpret_cast<void *>(
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StaticWindowProc)));
    ::SetTimer(hWnd, 1, 16, nullptr);
    m_bOpen = true;
    RegisterWindow();
    if (KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer())
        pProducer->AttachWindow(this);
    RefreshClientSize();
    m_AsyncQueue.Reset();
    m_AsyncQueue.BeginThread();
    return 0;
}

//
// Closing
//

int KGLGenericWindow::DestroyStep(KGLGenericWindow *pWindow, void *)
{
    // This runs through CallMethodOnUIThread because DestroyWindow works only on the thread that
    // created the window. The touch registration is undone while the handle is still valid.
    if (pWindow->m_User32.pfnUnregisterTouchWindow != nullptr)
        reinterpret_cast<BOOL(WINAPI *)(HWND)>(pWindow->m_User32.pfnUnregisterTouchWindow)(pWindow->m_hWnd);
    // The menu bar belongs to its menu object, which outlives the window
    // (destroying a window destroys its menu).
    if (pWindow->m_hMenu != nullptr)
        ::SetMenu(pWindow->m_hWnd, nullptr);
    // Marks the span in which WM_DESTROY and WM_NCDESTROY are delivered from inside DestroyWindow.
    pWindow->m_bDestroying = true;
    ::DestroyWindow(pWindow->m_hWnd);
    pWindow->m_bDestroying = false;
    // A post that raced the destruction left its procedure queued.
    pWindow->m_RenderQueue.AbandonAll();
    // While WM_NCDESTROY runs the window still counts as one of its class,
    // so the class may only go now.
    pWindow->UnregisterOwnClass();
    // Dropped even if the system refused because another window still uses the class. The class
    // then stays registered, and under the base name a later RegisterWindowClass finds it by its
    // procedure and reuses it.
    pWindow->m_bClassRegistered = false;
    pWindow->m_hWnd = nullptr;
    pWindow->m_bOpen = false;
    return 0;
}

int KGLGenericWindow::CloseDisplay()
{
    if (!m_bOpen)
        return 1;
    // Asked before the window goes: afterwards no thread is its UI thread.
    const bool bOnUIThread = IsOnUIThread();
    m_AsyncQueue.AbortAll(0);
    {
        // The workers are waited for without the window lock, since one that is blocked on it
        // could never finish.
        LockReleaser release(this);
        m_AsyncQueue.WaitForWorkers(-1);
    }
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    // An attached window belongs to someone else, so it is handed back instead of destroyed: the
    // producer lets go, the timer stops, and the procedure and user data saved by AttachWindow are
    // restored. There is no UI thread of ours to join, so this path returns early.
    if (m_pfnPreviousProc != nullptr)
    {
        if (pProducer != nullptr)
            pProducer->DetachWindow(this);
        m_bProducerExclusive = false;
        ::KillTimer(m_hWnd, 1);
        ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnPreviousProc));
        ::SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, m_nPreviousUserData);
        // Cleared after the procedure is restored, because DefaultProcessing needs it for as long
        // as messages still arrive here.
        m_pfnPreviousProc = nullptr;
        UnregisterWindow();
        m_hWnd = nullptr;
        m_bOpen = false;
        m_RenderQueue.AbandonAll();
        return 0;
    }
    const int nResult = CallMethodOnUIThread(&DestroyStep, nullptr);
    if (nResult != 0)
        return nResult;
    // The UI thread cannot wait for its own end, so its thread object and events are left as they
    // are. A later BeginOpening from another thread waits for the old thread and closes it.
    if (bOnUIThread)
        return 0;
    {
        // The UI thread may need the window lock on its way out.
        LockReleaser release(this);
        // A child lives on its parent's thread, which goes on running, so the closed event is what
        // tells that it is gone. A window without a parent has its own thread, and that is joined.
        if (m_Parent.Get() != nullptr)
            m_eventClosed.Wait(-1);
        else
        {
            m_UIThread.Wait(-1);
            m_UIThread.Close();
        }
    }
    // Closed once the waits are over. Openers of children and callers of CallMethodOnUIThread wait
    // on duplicated handles, so they are not left with a dead one.
    m_eventCreated.Close();
    m_eventClosed.Close();
    m_bOpen = false;
    KSystem::LockGlobalCriticalSection();
    m_Parent.ReleaseReference();
    KSystem::UnlockGlobalCriticalSection();
    return 0;
}

int KGLGenericWindow::CloseWindow()
{
    return CloseDisplay();
}

//
// Hand-over to the UI thread
//

int KGLGenericWindow::PostUIThread(KSystem::KProcedure *pProcedure)
{
    // Zero means that the procedure ran or was queued, not that it has finished. When it was
    // queued only the pointer travels, so the caller has to keep the procedure alive until it has
    // run.
    if (pProcedure == nullptr)
        return 1;
    if (m_bOpen && m_hWnd != nullptr)
    {
        // On the window's own thread the procedure runs at once. Posting it would hang a caller
        // that then waits, as the loop that should dispatch the message is the one being held up.
        if (::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId())
        {
            RunProcedure(pProcedure);
            return 0;
        }
        // A full queue or a window that just went refuses the post; the
        // caller must not wait for a procedure that will never run.
        return ::PostMessageA(m_hWnd, m_nUIProcedureMessage, 0, reinterpret_cast<LPARAM>(pProcedure)) ? 0 : 1;
    }
    // A window that is active but not open has no handle to post to, so the procedure runs on the
    // calling thread.
    if (!m_bOpen && m_bActive)
    {
        RunProcedure(pProcedure);
        return 0;
    }
    return 1;
}

bool KGLGenericWindow::IsOnUIThread()
{
    // Children share the thread of their topmost parent, so the question is put to that window:
    // for a dialog inside a window inside a main window, the main window's handle decides. The
    // depth limit ends the walk if the references ever form a ring.
    KGLGenericWindow *pRoot = this;
    for (int nDepth = 0; nDepth < 64; ++nDepth)
    {
        KGLGenericWindow *pParent = KSystem::TypedCast<KGLGenericWindow>(pRoot->m_Parent.Get());
        if (pParent == nullptr || pParent == pRoot)
            break;
        pRoot = pParent;
    }
    HWND hRoot = pRoot->m_hWnd;
    return pRoot->m_bOpen && hRoot != nullptr && ::GetWindowThreadProcessId(hRoot, nullptr) == ::GetCurrentThreadId();
}

int KGLGenericWindow::CallMethodOnUIThread(UIMethod pfnMethod, void *pArgument)
{
    // Already there: the method is called directly, with no event, no posting and no lock
    // released.
    if (IsOnUIThread())
        return pfnMethod(this, pArgument);
    // The procedure lives on this stack, so the function must not return while the UI thread may
    // still be using it. That is why the later waits have no time limit.
    CallMethodOnUIThreadProcedure procedure(this, pfnMethod, pArgument);
    HANDLE hDone = procedure.m_eventDone.GetHandle();
    if (hDone == nullptr)
        return 1;
    // The window may go before the call is dispatched (a posted message
    // dies with its window), so the wait also ends when it is gone.  A copy
    // of the closed event's handle outlives the window's closing and
    // reopening, which close and recreate the event.  An attached window
    // has no closed event of its own.
    HANDLE hGone = nullptr;
    if (m_pfnPreviousProc == nullptr && m_eventClosed.GetHandle() != nullptr)
        ::DuplicateHandle(::GetCurrentProcess(), m_eventClosed.GetHandle(), ::GetCurrentProcess(), &hGone, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
    if (PostUIThread(&procedure) != 0)
    {
        if (hGone != nullptr)
            ::CloseHandle(hGone);
        return 1;
    }
    // The order matters: when both handles are signalled the wait reports the lowest index, so a
    // finished call counts as done (WAIT_OBJECT_0) even if the window has gone as well
    // (WAIT_OBJECT_0 + 1).
    HANDLE handles[2] = {hDone, hGone};
    const DWORD nHandles = hGone != nullptr ? 2 : 1;
    // The first wait keeps the window lock, so a quick call leaves the caller's locked state
    // undisturbed. If it runs out, the UI thread may be blocked on that very lock, and the second
    // wait gives it up.
    DWORD dwWait = ::WaitForMultipleObjects(nHandles, handles, FALSE, kCallTimeout);
    if (dwWait == WAIT_TIMEOUT)
    {
        KSystem::Trace("Timeout for KGLGenericWindow::CallMethodOnUIThread.\n");
        LockReleaser release(this);
        dwWait = ::WaitForMultipleObjects(nHandles, handles, FALSE, INFINITE);
    }
    // Stands for a call that never ran; it is replaced once the done event has been seen.
    int nResult = 1;
    if (dwWait != WAIT_OBJECT_0)
    {
        // Gone: a call the UI thread had already taken up finishes (it runs
        // on that thread now); one never taken up never runs.
        bool bStarted;
        {
            KSystem::KCriticalSectionLock lock(&procedure.m_csResult);
            bStarted = procedure.m_bStarted;
        }
        if (bStarted)
        {
            LockReleaser release(this);
            dwWait = ::WaitForSingleObject(hDone, INFINITE);
        }
    }
    if (dwWait == WAIT_OBJECT_0)
    {
        KSystem::KCriticalSectionLock lock(&procedure.m_csResult);
        nResult = procedure.m_nResult;
    }
    if (hGone != nullptr)
        ::CloseHandle(hGone);
    return nResult;
}

//
// Window procedure
//

bool KGLGenericWindow::FilterMessage(const tagMSG *)
{
    // Nothing is filtered here. A true result would make StaticWindowProc send the message to
    // DefaultProcessing and skip WindowProc.
    return false;
}

long __stdcall KGLGenericWindow::StaticWindowProc(HWND__ *hWnd, unsigned int nMessage, unsigned int wParam, long lParam)
{
    try
    {
        KGLGenericWindow *pWindow;
        if (nMessage == WM_NCCREATE)
        {
            // CreateWindowExA passed the window object as its last argument, and this message
            // brings it back. Storing it now lets the rest of the creation messages reach the
            // object before CreateWindowExA has returned.
            pWindow = static_cast<KGLGenericWindow *>(reinterpret_cast<CREATESTRUCTA *>(lParam)->lpCreateParams);
            ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pWindow));
            if (pWindow != nullptr)
                pWindow->m_hWnd = hWnd;
        }
        else
            pWindow = reinterpret_cast<KGLGenericWindow *>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
        // Some messages, such as WM_GETMINMAXINFO, can come before WM_NCCREATE and find no user
        // data yet; the system's default handles them. The same goes for a handle the object no
        // longer claims.
        if (pWindow == nullptr || pWindow->m_hWnd != hWnd)
            return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
        MSG msg;
        msg.hwnd = hWnd;
        msg.message = nMessage;
        msg.wParam = wParam;
        msg.lParam = lParam;
        msg.time = static_cast<DWORD>(::GetMessageTime());
        const DWORD dwPos = ::GetMessagePos();
        // The halves are sign-extended, as a monitor left of or above the primary one has negative
        // coordinates: 0xFFF6 becomes -10 and not 65526.
        msg.pt.x = static_cast<int16_t>(LOWORD(dwPos));
        msg.pt.y = static_cast<int16_t>(HIWORD(dwPos));
        if (pWindow->FilterMessage(&msg))
            return pWindow->DefaultProcessing(hWnd, nMessage, wParam, lParam);
        return pWindow->WindowProc(hWnd, nMessage, wParam, lParam);
    }
    catch (...)
    {
        // Exceptions cannot unwind through the system's frames.
        KSystem::KThread::TraceUncaughtException("KGLGenericWindow: exception in the window procedure: %s\n");
        return 0;
    }
}

long KGLGenericWindow::DefaultProcessing(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, long lParam)
{
    // An attached window passes what is left over to the procedure it had before. CallWindowProcA
    // is needed since the saved value may be a handle that only the system can resolve, not a
    // plain function address.
    if (m_pfnPreviousProc != nullptr)
        return ::CallWindowProcA(reinterpret_cast<WNDPROC>(m_pfnPreviousProc), hWnd, nMessage, wParam, lParam);
    return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
}

void KGLGenericWindow::RunRenderQueue()
{
    if (m_RenderQueue.IsEmpty())
        return;
    // The procedures run under the window lock, so code they call on this thread finds it already
    // held.
    LockAt(__FILE__, __LINE__, -1);
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    // The whole queue is drawn within one producer update. If there is no producer, or BeginUpdate
    // fails, the procedures still run, and EndUpdate is left out because it would have no matching
    // begin.
    const bool bUpdate = pProducer != nullptr && pProducer->BeginUpdate(this) == 0;
    m_RenderQueue.ExecuteAll();
    if (bUpdate)
        pProducer->EndUpdate(this);
    Unlock();
}

//
// Child references
//

void KGLGenericWindow::CompactChildren()
{
    // OpenWindow calls this while already inside the section, so the section has to allow the same
    // thread to enter again.
    KSystem::LockGlobalCriticalSection();
    for (uint32_t i = 0; i < m_Children.GetLength(); ++i)
    {
        KGLGenericWindow *pChild = KSystem::TypedCast<KGLGenericWindow>(m_Children[i]->GetReference());
        if (pChild == nullptr || !pChild->m_bOpen)
        {
            delete m_Children[i];
            // Dead entries are emptied during the walk and removed together afterwards, which
            // keeps the indices steady: with the second of three children closed, the list goes
            // from A, B, C to A, null, C and then to A, C.
            m_Children[i] = nullptr;
        }
    }
    m_Children.Compact();
    KSystem::UnlockGlobalCriticalSection();
}

void KGLGenericWindow::RemoveChild(KGLGenericWindow *pChild)
{
    KSystem::LockGlobalCriticalSection();
    for (uint32_t i = 0; i < m_Children.GetLength(); ++i)
    {
        if (m_Children[i]->GetReference() == pChild)
        {
            // The reference object belongs to the list, so it is deleted before its slot is
            // removed. The search stops at the first match, since removing the slot shifts the
            // later ones down; a child that is not listed changes nothing.
            delete m_Children[i];
            m_Children.RemoveAt(i);
            break;
        }
    }
    KSystem::UnlockGlobalCriticalSection();
}

} // namespace KovaraGL
