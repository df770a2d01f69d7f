// The generic window's construction and destruction, its kind tests, the
// window lock and the operations that only pass through to the producer.
#include "win32/kovaragl/window/kgl_generic_window.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovaragl/window/kgl_window_menu.h"

#include <imm.h>

// Sets up and tears down a window object and hands rendering, class tests and locking on to its
// helpers. Construction makes no window: it fills in defaults, registers two messages and looks up
// user32 functions. While the window is open, GetRenderContext lends out the view producer's
// context and ReleaseRenderContext gives it back and presents the frame. Class tests ask the
// window first and its producer second. Destruction must first close the display and see the UI
// thread end, because later steps free what that thread may use.
const NSLRuntimeClass KovaraGL::KGLGenericWindow::m_RuntimeClass = {
    "KovaraGL::KGLGenericWindow", &KovaraGL::KGLAbstractWindow::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::KGLGenericWindow, KovaraGL::KGLAbstractWindow)

namespace KovaraGL {

// The view framework receives this pointer while the window is still being built, so it must not
// call back into members initialised after it.
KGLGenericWindow::KGLGenericWindow(KGLWindowViewProducer *pProducer)
    : m_pEnvironment(KSystem::KEnvironmentInterface::m_pDefault), m_ViewFramework(this, pProducer),
      m_bProducerExclusive(false), m_dwRenderingThread(0), m_nFrameRate(60), m_hWnd(nullptr), m_hInputContext(nullptr),
      m_pfnPreviousProc(nullptr), m_nPreviousUserData(0), m_bOpen(false), m_bDisplayWindow(false), m_bFullScreen(false),
      m_bLayered(false), m_bChangePhysicalMode(false), m_bMinimizedByDeactivation(false), m_nCooperationLevel(0),
      m_nOptionalFlags(0), m_sizeDisplay(0, 0), m_sizeClient(0, 0), m_nBitsPerPixel(0), m_nRefreshRate(0),
      m_nLayoutFlags(0), m_xLayout(0), m_yLayout(0), m_sizeLayout(0, 0), m_bInitialPosition(false),
      m_bInitialExteriorSize(false), m_ptInitial(0, 0), m_sizeInitialExterior(0, 0), m_rectSaved{0, 0, 0, 0},
      m_bShowCursor(false), m_hCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512))), m_strCursorName(L"IDC_ARROW"),
      m_hIcon(nullptr), m_hMenu(nullptr), m_bPainting(false), m_bDestroying(false), m_bQuitLoop(false),
      m_nCreateResult(1), m_nTimerNesting(0), m_pWindowLock(KSystem::CreateGlobalMutex()),
      m_pUIThreadProcedure(nullptr), m_nUIProcedureMessage(0), m_nRenderProcedureMessage(0),
      m_bDisplayModeChanged(false), m_szClassName{}, m_bClassRegistered(false), m_hUser32(nullptr), m_User32{},
      m_BlendFunction(0), m_bTrackLeave(false), m_bActive(false), m_nPendingLeadByte(0), m_bFirstSize(false),
      m_bReportFrameRate(false), m_bShowFrameRate(false), m_System{}, m_pFrameHook(nullptr),
      m_pStatisticsListener(nullptr), m_dTickInterval(0.0), m_nFramesCounted(0), m_nLastFrameRate(0), m_nTimerCalls(0),
      m_dTimerTotal(0.0), m_dTimerLongest(0.0), m_dwLastTickTime(0), m_pLayeredContext(nullptr)
{
    m_System.pfnImmGetCompositionStringW = reinterpret_cast<void *>(&::ImmGetCompositionStringW);
    // Windows gives the same number to whoever registers the same text, from a range kept apart
    // from WM_USER and WM_APP. The two texts must stay different, or the two kinds of procedure
    // message could not be told apart.
    m_nUIProcedureMessage = ::RegisterWindowMessageA("QVX4_WINDOW_CALL_UI_PROCEDURE");
    m_nRenderProcedureMessage = ::RegisterWindowMessageA("QVX4_WINDOW_CALL_RENDER_PROCEDURE");
    m_hUser32 = ::LoadLibraryExA("user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // An entry the running system does not export stays null, so test each pointer before calling
    // through it.
    if (m_hUser32 != nullptr)
    {
        m_User32.pfnTrackMouseEvent = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "TrackMouseEvent"));
        m_User32.pfnUpdateLayeredWindow = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "UpdateLayeredWindow"));
        m_User32.pfnGetTouchInputInfo = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "GetTouchInputInfo"));
        m_User32.pfnCloseTouchInputHandle =
            reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "CloseTouchInputHandle"));
        m_User32.pfnRegisterTouchWindow = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "RegisterTouchWindow"));
        m_User32.pfnUnregisterTouchWindow =
            reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "UnregisterTouchWindow"));
    }
}

// The order matters. The UI thread is waited for before its handle, the user32 module and the
// posted procedure go away. The wait is skipped when the destructor runs on the UI thread itself,
// since a thread waiting for its own end would never return.
KGLGenericWindow::~KGLGenericWindow()
{
    if (m_bOpen)
        CloseDisplay();
    // A UI thread that ended on its own (the window destroyed from outside)
    // still has its handle.
    if (m_UIThread.GetThreadId() != 0 && !m_UIThread.IsCurrentThread())
        m_UIThread.Wait(-1);
    m_UIThread.Close();
    if (m_hUser32 != nullptr)
        ::FreeLibrary(m_hUser32);
    delete m_pUIThreadProcedure;
    m_pUIThreadProcedure = nullptr;
    // The window owns its children and deletes them here. The global critical section is held
    // until the list is empty and the parent reference dropped, so code taking the same lock never
    // sees a half-deleted family.
    KSystem::LockGlobalCriticalSection();
    for (uint32_t i = 0; i < m_Children.GetLength(); ++i)
        delete m_Children[i];
    m_Children.RemoveAll();
    m_Parent.ReleaseReference();
    KSystem::UnlockGlobalCriticalSection();
    delete m_pLayeredContext;
    m_pLayeredContext = nullptr;
    // Others may hold references to the menu and keep it alive, so its pointer back to this window
    // is cleared before our reference is released.
    if (KGLWindowMenu *pMenu = m_Menu.Get())
        pMenu->SetWindow(nullptr);
    m_Menu.ReleaseReference();
    UnregisterWindow();
}

const NSLRuntimeClass *KGLGenericWindow::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KGLGenericWindow::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// True also when only the producer is of the class, so a positive answer does not allow a plain
// cast of this window. Use DynamicCast, which searches in the same order.
bool KGLGenericWindow::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (KGLGenericWindow::NSLClassKindOf(pClass))
        return true;
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    return pProducer != nullptr && pProducer->IsKindOf(pClass);
}

// The result may point to the producer and not to this window, and it is then valid only as long
// as the producer is.
void *KGLGenericWindow::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *pCast = KGLGenericWindow::NSLClassCast(this, pClass))
        return pCast;
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    return pProducer != nullptr ? pProducer->DynamicCast(pClass) : nullptr;
}

// Read from the window handle, not from m_UIThread, so the answer is 0 while there is no window.
uint32_t KGLGenericWindow::GetUIThreadId() const
{
    return m_hWnd != nullptr ? ::GetWindowThreadProcessId(m_hWnd, nullptr) : 0;
}

bool KGLGenericWindow::IsWindowActive()
{
    return m_bActive && m_bOpen;
}

int KGLGenericWindow::CaptureMouse()
{
    if (!m_bOpen)
        return 1;
    ::SetCapture(m_hWnd);
    return 0;
}

namespace {

// Releases the mouse on the UI thread and deletes itself when done.
class KGLGenericWindow_ReleaseMouseProc : public KSystem::KProcedure
{
public:
    int Execute() override
    {
        ::ReleaseCapture();
        return 0;
    }
    // Deleting itself here means the object must come from new and must not be touched once its
    // post was accepted.
    void OnEnd() override { delete this; }

    // Being noexcept, this operator may return null, and the new expression then skips the
    // constructor and yields null. The null test in ReleaseMouse depends on it.
    static void *operator new(unsigned int nSize) noexcept { return NSLObject::operator new(nSize); }
    static void operator delete(void *p) noexcept { NSLObject::operator delete(p); }
};

} // namespace

// Mouse capture belongs to a thread, so it has to be released on the one that owns the window. On
// that thread this happens at once; from another, a procedure is posted and 0 means only that the
// post was accepted.
int KGLGenericWindow::ReleaseMouse()
{
    if (!m_bOpen)
        return 1;
    if (::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId())
    {
        ::ReleaseCapture();
        return 0;
    }
    KGLGenericWindow_ReleaseMouseProc *pProcedure = new KGLGenericWindow_ReleaseMouseProc;
    if (pProcedure == nullptr)
        return 1;
    // A refused procedure is still ours to delete, while an accepted one may already have run and
    // deleted itself.
    if (PostUIThread(pProcedure) != 0)
    {
        delete pProcedure;
        return 1;
    }
    return 0;
}

// The calling thread is recorded as the rendering thread before the producer is asked. The integer
// argument is ignored.
K3DRenderContextInterface *KGLGenericWindow::GetRenderContext(int)
{
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    if (pProducer == nullptr || !m_bOpen)
        return nullptr;
    m_dwRenderingThread = ::GetCurrentThreadId();
    return pProducer->GetRenderContext(this, 1, 0, nullptr, nullptr, nullptr, nullptr);
}

// Unlike GetRenderContext this does not ask whether the window is open, so a context taken before
// closing can still be returned. The context is given back before the frame is presented.
void KGLGenericWindow::ReleaseRenderContext(K3DRenderContextInterface *pContext)
{
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    if (pProducer == nullptr)
        return;
    m_dwRenderingThread = ::GetCurrentThreadId();
    pProducer->ReleaseRenderContext(this, pContext, 1);
    pProducer->Present(this, 1, 1);
}

K3DRenderDevice *KGLGenericWindow::GetRenderDevice()
{
    KGLWindowViewProducer *pProducer = m_ViewFramework.GetViewProducer();
    return pProducer != nullptr ? pProducer->GetRenderDevice() : nullptr;
}

// The lock functions tolerate a missing m_pWindowLock. Lock, Unlock and Relock then report failure
// with 1, while UnlockAll and TestLocked return 0.
int KGLGenericWindow::Lock(int64_t nTimeout)
{
    return m_pWindowLock != nullptr ? m_pWindowLock->Wait(nTimeout) : 1;
}

int KGLGenericWindow::LockAt(const char *, int, int64_t nTimeout)
{
    return Lock(nTimeout);
}

int KGLGenericWindow::Unlock()
{
    return m_pWindowLock != nullptr ? m_pWindowLock->Release() : 1;
}

int KGLGenericWindow::UnlockAll()
{
    return m_pWindowLock != nullptr ? m_pWindowLock->ReleaseAll() : 0;
}

int KGLGenericWindow::Relock(int nCount)
{
    return m_pWindowLock != nullptr ? m_pWindowLock->Relock(nCount) : 1;
}

int KGLGenericWindow::TestLocked()
{
    return m_pWindowLock != nullptr ? m_pWindowLock->GetLockCount() : 0;
}

HWND__ *KGLGenericWindow::GetWindowHandle()
{
    return m_hWnd;
}

} // namespace KovaraGL
