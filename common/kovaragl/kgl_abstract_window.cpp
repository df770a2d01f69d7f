/*
 * Supplies the default behaviour of windows and their listeners: callbacks that handle nothing,
 * and window operations that give a fixed answer or forward to another method. Registered windows
 * form a singly linked list through m_pNextWindow, headed by g_pFirstWindow, and a window can be
 * found by handle only between RegisterWindow and UnregisterWindow. That list is changed and
 * searched under the global critical section, whereas listener pointers are exchanged under Lock,
 * which by default takes the global mutex. A table of plain functions lets the system library
 * reach the windows.
 */
#include "common/kovaragl/kgl_abstract_window.h"

#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KovaraGL {

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLPaintInterface)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLTimerInterface)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLMouseInterface)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLKeyInterface)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLCharInputInterface)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLCommandInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAbstractWindow, KSystem::KObject)

KGLAbstractWindow *g_pFirstWindow = nullptr;
// Set to g_pFirstWindow whenever the list changes, so the main window is the earliest registered
// one still in the list.
KGLAbstractWindow *g_pMainWindow = nullptr;

namespace {

// What the system library asks of the window layer: the main window and a
// window's handle.  Installed during static initialisation, so message boxes
// find their owner as soon as this library is part of the program.
KGLAbstractWindow *MainWindowForSystem()
{
    // Takes no lock, and is null until a window registers.
    return g_pMainWindow;
}

HWND__ *WindowHandleForSystem(KGLAbstractWindow *pWindow)
{
    // Null is let through, so the answer of MainWindowForSystem can be passed on even when there
    // is no window.
    return pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
}

KGLAbstractWindow *FirstWindowForSystem()
{
    return g_pFirstWindow;
}

// Unlike WindowHandleForSystem, this and the two lock functions below call straight through
// pWindow, which must not be null.
int CallUIProcedureForSystem(KGLAbstractWindow *pWindow, KSystem::KProcedure *pProcedure)
{
    return pWindow->PostUIThread(pProcedure);
}

int UnlockAllForSystem(KGLAbstractWindow *pWindow)
{
    return pWindow->UnlockAll();
}

int RelockForSystem(KGLAbstractWindow *pWindow, int nLevels)
{
    return pWindow->Relock(nLevels);
}

// The entries are matched by position. MainWindowForSystem and FirstWindowForSystem have the same
// signature, so exchanging them would still compile.
const KSystem::KWindowLayerHook s_hookWindowLayer = {&MainWindowForSystem,  &WindowHandleForSystem,
                                                     &FirstWindowForSystem, &CallUIProcedureForSystem,
                                                     &UnlockAllForSystem,   &RelockForSystem};

} // namespace

// The table has static storage, so the pointer stays valid as long as the program runs.
const KSystem::KWindowLayerHook *WindowLayerHook()
{
    return &s_hookWindowLayer;
}

//
// Listener interfaces: the base versions handle nothing.
//

void KGLPaintInterface::OnPaint(KGLAbstractWindow *, K3DRenderContextInterface *)
{
}

void KGLPaintInterface::OnPreparePaint(KGLAbstractWindow *)
{
}

void KGLTimerInterface::OnTimer(KGLAbstractWindow *, int, int)
{
}

bool KGLMouseInterface::OnMouseMove(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

void KGLMouseInterface::OnMouseLeave(KGLAbstractWindow *, uint64_t, uint64_t)
{
}

bool KGLMouseInterface::OnMouseWheel(KGLAbstractWindow *, int, int, int, uint64_t, uint64_t)
{
    return false;
}

// Only the bits under buttonMask choose the handler, and they must equal buttonLeft or buttonRight
// exactly; any other value is answered with false. The handler still receives nFlags whole.
bool KGLMouseInterface::OnButtonDown(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags,
                                     uint64_t nReserved)
{
    switch (nFlags & buttonMask)
    {
    case buttonLeft:
        return OnLButtonDown(pWindow, x, y, nFlags, nReserved);
    case buttonRight:
        return OnRButtonDown(pWindow, x, y, nFlags, nReserved);
    default:
        return false;
    }
}

// The release is routed by its own flags alone and no press is remembered, so a listener that
// follows a drag has to keep that state itself.
bool KGLMouseInterface::OnButtonUp(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags,
                                   uint64_t nReserved)
{
    switch (nFlags & buttonMask)
    {
    case buttonLeft:
        return OnLButtonUp(pWindow, x, y, nFlags, nReserved);
    case buttonRight:
        return OnRButtonUp(pWindow, x, y, nFlags, nReserved);
    default:
        return false;
    }
}

// A double click is not repeated as a button press: a listener that wants it treated as one must
// do so in its double-click handler.
bool KGLMouseInterface::OnButtonDblClk(KGLAbstractWindow *pWindow, int x, int y, uint64_t nFlags,
                                       uint64_t nReserved)
{
    switch (nFlags & buttonMask)
    {
    case buttonLeft:
        return OnLButtonDblClk(pWindow, x, y, nFlags, nReserved);
    case buttonRight:
        return OnRButtonDblClk(pWindow, x, y, nFlags, nReserved);
    default:
        return false;
    }
}

bool KGLMouseInterface::OnLButtonDown(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

bool KGLMouseInterface::OnLButtonUp(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

bool KGLMouseInterface::OnLButtonDblClk(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

bool KGLMouseInterface::OnRButtonDown(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

bool KGLMouseInterface::OnRButtonUp(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

bool KGLMouseInterface::OnRButtonDblClk(KGLAbstractWindow *, int, int, uint64_t, uint64_t)
{
    return false;
}

bool KGLKeyInterface::OnKeyDown(KGLAbstractWindow *, uint64_t, uint64_t, uint64_t)
{
    return false;
}

bool KGLKeyInterface::OnKeyUp(KGLAbstractWindow *, uint64_t, uint64_t, uint64_t)
{
    return false;
}

void KGLKeyInterface::OnSetFocus(KGLAbstractWindow *)
{
}

void KGLKeyInterface::OnKillFocus(KGLAbstractWindow *)
{
}

bool KGLCharInputInterface::OnChar(KGLAbstractWindow *, wchar_t)
{
    return false;
}

bool KGLCharInputInterface::OnStartComposition(KGLAbstractWindow *, KGLCompositionRequest *)
{
    return false;
}

bool KGLCharInputInterface::OnEndComposition(KGLAbstractWindow *)
{
    return false;
}

bool KGLCharInputInterface::OnCompositionString(KGLAbstractWindow *, const KGLCompositionString *)
{
    return false;
}

bool KGLCommandInterface::OnCommand(KGLAbstractWindow *, const wchar_t *, int64_t, int64_t, int64_t, int64_t)
{
    return false;
}

//
// KGLAbstractWindow
//

KGLAbstractWindow::KGLAbstractWindow()
    : m_pPaintInterface(nullptr), m_pDirectPaintInterface(nullptr), m_pTimerInterface(nullptr),
      m_pMouseInterface(nullptr), m_pDirectMouseInterface(nullptr), m_pKeyInterface(nullptr),
      m_pCharInputInterface(nullptr), m_pCommandInterface(nullptr), m_pNextWindow(nullptr)
{
}

// Without this the list would keep a pointer to a destroyed window. It does no harm for a window
// that never registered, since the walk then finds nothing to unlink. The listeners are not
// deleted; they remain their owners' concern.
KGLAbstractWindow::~KGLAbstractWindow()
{
    UnregisterWindow();
}

// Like many operations below, the base version ignores its arguments and answers 1, so a subclass
// that does not override it gets no display.
int KGLAbstractWindow::CreateDisplay(const wchar_t *, int, int, int, int, int)
{
    return 1;
}

int KGLAbstractWindow::CloseDisplay()
{
    return 1;
}

uint64_t KGLAbstractWindow::GetOptionalFlags()
{
    return 0;
}

void KGLAbstractWindow::SetOptionalFlags(uint64_t)
{
}

int KGLAbstractWindow::ChangeCooperationLevel(int)
{
    return 1;
}

int KGLAbstractWindow::GetCooperationLevel()
{
    return 0;
}

int KGLAbstractWindow::ChangeDisplaySize(int, int, int, int)
{
    return 1;
}

// The size record is left unwritten, so a caller must not read it after this answer. The same
// holds for the position queries below that answer 1.
int KGLAbstractWindow::GetDisplaySize(KGLSize *)
{
    return 1;
}

int KGLAbstractWindow::EnableChangePhysicalMode(bool)
{
    return 1;
}

int KGLAbstractWindow::EnableZBuffer(bool)
{
    return 1;
}

int KGLAbstractWindow::SetStereoDisplayMode(const wchar_t *, int64_t)
{
    return 1;
}

bool KGLAbstractWindow::IsSupportedStereoDisplayMode(const wchar_t *)
{
    return false;
}

int KGLAbstractWindow::InitWindowPosition(int, int, const KGLSize *)
{
    return 1;
}

int KGLAbstractWindow::GetNormalWindowPosition(KGLPoint *, KGLSize *)
{
    return 1;
}

int KGLAbstractWindow::GetInternalDisplayPosition(KGLImageRect *, KGLImageRect *)
{
    return 1;
}

int KGLAbstractWindow::SetExteriorBackgroundFrame(uint32_t, uint32_t, KGLImageObject *, KGLImageObject *,
                                                  KGLImageObject *, KGLImageObject *, KGLImageObject *)
{
    return 1;
}

int KGLAbstractWindow::CreateWindow(const wchar_t *, int, int, uint32_t, KGLAbstractWindow *)
{
    return 1;
}

int KGLAbstractWindow::CloseWindow()
{
    return 1;
}

int KGLAbstractWindow::SetWindowLayout(uint32_t, int, int)
{
    return 1;
}

// The last two arguments of ChangeDisplaySize are fixed at zero; its answer is returned unchanged.
int KGLAbstractWindow::ChangeWindowSize(int nWidth, int nHeight)
{
    return ChangeDisplaySize(nWidth, nHeight, 0, 0);
}

int KGLAbstractWindow::GetWindowClientRect(KGLImageRect *pRect)
{
    // The rectangle record is four signed 32-bit words (x, y, width,
    // height); the display rectangle only needs somewhere to go.
    alignas(8) int32_t scratch[4] = {};
    // With the base GetInternalDisplayPosition nothing is written, so pRect keeps its old contents
    // and the answer is 1.
    return GetInternalDisplayPosition(pRect, reinterpret_cast<KGLImageRect *>(scratch));
}

// The base treats screen and client coordinates as the same. The result is the caller's own
// pointer, not a new point.
K2DVector *KGLAbstractWindow::ScreenPositionFromClient(K2DVector *pPoint)
{
    return pPoint;
}

K2DVector *KGLAbstractWindow::ClientPositionFromScreen(K2DVector *pPoint)
{
    return pPoint;
}

int KGLAbstractWindow::PostUpdate(const KGLImageRect *)
{
    return 1;
}

int KGLAbstractWindow::UpdateWindow(UpdateParameter *)
{
    return 1;
}

int KGLAbstractWindow::ProcessUserInput(int64_t)
{
    return 1;
}

int KGLAbstractWindow::PostRenderingThread(KSystem::KProcedure *, int)
{
    return 1;
}

// The base neither runs nor keeps the procedure, so a window reached through
// CallUIProcedureForSystem needs an override for it to take effect.
int KGLAbstractWindow::PostUIThread(KSystem::KProcedure *)
{
    return 1;
}

bool KGLAbstractWindow::IsWindowActive()
{
    return false;
}

int KGLAbstractWindow::SetWindowCaption(const wchar_t *)
{
    return 1;
}

int KGLAbstractWindow::ShowCursor(bool)
{
    return 1;
}

bool KGLAbstractWindow::IsShowCursor()
{
    return false;
}

int KGLAbstractWindow::SetCursor(const wchar_t *)
{
    return 1;
}

int KGLAbstractWindow::MoveCursorPosition(int, int, int)
{
    return 1;
}

int KGLAbstractWindow::GetCursorPosition(KGLPoint *, int)
{
    return 1;
}

// A caller that derives a frame time from this must test for 0 before dividing.
int KGLAbstractWindow::GetMonitorFrequency()
{
    return 0;
}

int KGLAbstractWindow::AttachMenu(KGLWindowMenu *)
{
    return 1;
}

// Swaps a listener pointer and returns the former one, which the caller can restore later; null
// detaches the listener. Reading and storing under one lock keeps the chain whole: if two threads
// replace A by B and C, one gets A back and the other gets the first one's listener, whereas
// unguarded both could get A.
template <class Listener> Listener *KGLAbstractWindow::ExchangeListener(Listener *&pField, Listener *pListener)
{
    // Through the virtual lock, so that a subclass's own lock is honoured.
    // Should the lock fail, the listener is stored all the same: refusing it
    // would leave the caller's listener unknown to the window while the
    // caller believes it installed, which is worse than one unguarded store.
    const bool bLocked = Lock(-1) == 0;
    Listener *pPrevious = pField;
    pField = pListener;
    // Released only if it was taken, since an extra Unlock would give up a level that this call
    // never acquired.
    if (bLocked)
        Unlock();
    return pPrevious;
}

KGLPaintInterface *KGLAbstractWindow::SetPaintInterface(KGLPaintInterface *pListener)
{
    return ExchangeListener(m_pPaintInterface, pListener);
}

// The direct listener has a field of its own, so setting it leaves the ordinary paint listener in
// place. The two mouse listeners are kept apart in the same way.
KGLPaintInterface *KGLAbstractWindow::SetDirectPaintInterface(KGLPaintInterface *pListener)
{
    return ExchangeListener(m_pDirectPaintInterface, pListener);
}

KGLTimerInterface *KGLAbstractWindow::SetTimerInterface(KGLTimerInterface *pListener)
{
    return ExchangeListener(m_pTimerInterface, pListener);
}

KGLMouseInterface *KGLAbstractWindow::SetMouseInterface(KGLMouseInterface *pListener)
{
    return ExchangeListener(m_pMouseInterface, pListener);
}

KGLMouseInterface *KGLAbstractWindow::SetDirectMouseInterface(KGLMouseInterface *pListener)
{
    return ExchangeListener(m_pDirectMouseInterface, pListener);
}

KGLKeyInterface *KGLAbstractWindow::SetKeyInterface(KGLKeyInterface *pListener)
{
    return ExchangeListener(m_pKeyInterface, pListener);
}

KGLCharInputInterface *KGLAbstractWindow::SetCharInputInterface(KGLCharInputInterface *pListener)
{
    return ExchangeListener(m_pCharInputInterface, pListener);
}

KGLCommandInterface *KGLAbstractWindow::SetCommandInterface(KGLCommandInterface *pListener)
{
    return ExchangeListener(m_pCommandInterface, pListener);
}

// The mutex is global, so by default locking one window also holds off threads that lock any other
// window using this version.
int KGLAbstractWindow::Lock(int64_t nTimeout)
{
    return KSystem::LockGlobalMutex(nTimeout);
}

// The source position is dropped, and the call goes through Lock so that a subclass's lock serves
// here too.
int KGLAbstractWindow::LockAt(const char *, int, int64_t nTimeout)
{
    return Lock(nTimeout);
}

int KGLAbstractWindow::Unlock()
{
    return KSystem::UnlockGlobalMutex();
}

int KGLAbstractWindow::UnlockAll()
{
    return KSystem::UnlockGlobalMutexAll();
}

int KGLAbstractWindow::Relock(int nCount)
{
    return KSystem::RelockGlobalMutex(nCount);
}

// Answers with the count itself, not a yes or no. As the mutex is shared, levels taken through
// other windows count as well.
int KGLAbstractWindow::TestLocked()
{
    return KSystem::GetGlobalMutexLockCount();
}

//
// Registry
//

void KGLAbstractWindow::RegisterWindow()
{
    KSystem::LockGlobalCriticalSection();
    // A window with a successor is in the list; the last one is found by
    // the walk.
    if (m_pNextWindow == nullptr)
    {
        // ppLink points at the link, not at a window, so an empty list needs no special case. With
        // A and B listed and C new, it ends on B's m_pNextWindow, where C is stored.
        KGLAbstractWindow **ppLink = &g_pFirstWindow;
        // Stopping at this window matters when the last window registers again: walking on to the
        // null link would reach its own m_pNextWindow and link the window to itself, and later
        // walks would never end.
        while (*ppLink != nullptr && *ppLink != this)
            ppLink = &(*ppLink)->m_pNextWindow;
        if (*ppLink == nullptr)
            *ppLink = this;
        g_pMainWindow = g_pFirstWindow;
    }
    KSystem::UnlockGlobalCriticalSection();
}

void KGLAbstractWindow::UnregisterWindow()
{
    KSystem::LockGlobalCriticalSection();
    // The link that leads to this window is made to skip it, whether that link is the list head or
    // a field of the window before.
    for (KGLAbstractWindow **ppLink = &g_pFirstWindow; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNextWindow)
    {
        if (*ppLink == this)
        {
            *ppLink = m_pNextWindow;
            break;
        }
    }
    // RegisterWindow takes a non-null successor to mean the window is already listed, so a stale
    // one would keep this window from being added again.
    m_pNextWindow = nullptr;
    // With A and B listed, removing A makes B the main window; removing the last window leaves
    // null.
    g_pMainWindow = g_pFirstWindow;
    KSystem::UnlockGlobalCriticalSection();
}

KGLAbstractWindow *KGLAbstractWindow::FindWindowByHandle(HWND__ *hwnd)
{
    KGLAbstractWindow *pFound = nullptr;
    KSystem::LockGlobalCriticalSection();
    for (KGLAbstractWindow *pWindow = g_pFirstWindow; pWindow != nullptr; pWindow = pWindow->m_pNextWindow)
    {
        // A null hwnd gets no special treatment: it matches the first window whose own handle is
        // null.
        if (pWindow->GetWindowHandle() == hwnd)
        {
            pFound = pWindow;
            break;
        }
    }
    KSystem::UnlockGlobalCriticalSection();
    // The critical section has been left by now, so the caller must see to it that the window
    // outlives its use of the pointer.
    return pFound;
}

} // namespace KovaraGL
