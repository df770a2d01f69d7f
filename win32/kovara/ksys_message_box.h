// Message boxes of the system library, and its view of the engine's main
// window.
//
// A box has a kind (its buttons and icon) and answers with the engine's
// result code of the button pressed:
//
//   kind  buttons                   icon          result  button
//   0     OK                        information   0       OK
//   1     OK, Cancel                question      1       Cancel
//   2     Yes, No                   question      2       Yes
//   3     Yes, No, Cancel           question      3       No
//   4     Retry, Cancel             question      4       Retry
//   5     Abort, Retry, Ignore      question      5       Abort
//   other OK                        none          6       Ignore
//
// A box that cannot be shown answers resultNotShown (-1), never a button's
// code; any other answer of the system is passed on unchanged.
//
// Every box goes through one seam: a process-wide hook that, when set, is
// given the box's texts (converted to the system ANSI code page, as the box
// would show them), its Win32 type flags and its owner, and answers the
// Win32 button id instead of a real box.  Tests answer boxes through it.
//
// The window layer lives in a library built on this one, so it tells this
// library how to find the main window and a window's handle through a hook
// that it installs during static initialisation.  Without it there is no
// main window and no owner handle.
#pragma once

#include "base/nsl_export.h"

struct HWND__;

namespace KovaraGL {
class KGLAbstractWindow;
}

namespace KSystem {

class KProcedure;

enum MessageBoxKind
{
    boxOK = 0,
    boxOKCancel = 1,
    boxYesNo = 2,
    boxYesNoCancel = 3,
    boxRetryCancel = 4,
    boxAbortRetryIgnore = 5,
};

enum MessageBoxResult
{
    resultNotShown = -1,
    resultOK = 0,
    resultCancel = 1,
    resultYes = 2,
    resultNo = 3,
    resultRetry = 4,
    resultAbort = 5,
    resultIgnore = 6,
};

// Shows a box owned by the window's system handle; without a window, by the
// main window's handle taken under g_csmutexGlobal (none when there is no
// main window).  Texts are UTF-16; null texts are allowed.
NSL_EXPORT int ShowMessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind,
                              KovaraGL::KGLAbstractWindow *pOwner);
// Shows a box owned by a system window handle (may be null), with both texts
// converted to the system ANSI code page.
NSL_EXPORT int ShowSystemMessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind,
                                    HWND__ *hwndOwner);

// Boxes go through the base library's prompt seam (base/nsl_prompt.h): a
// prompt hook answers them in place of the user, with the owner window in
// the request.

// What the window layer tells this library.  GetMainWindow and
// GetFirstWindow (the head of the global window list) are called with
// g_csmutexGlobal held; GetWindowHandle asks a window for its handle;
// CallUIProcedure hands a procedure to the window's thread (0 accepted,
// 1 refused); UnlockAll gives up every level of the window's lock the
// calling thread holds (the number released) and Relock takes that many
// again.
struct KWindowLayerHook
{
    KovaraGL::KGLAbstractWindow *(*m_pfnGetMainWindow)();
    HWND__ *(*m_pfnGetWindowHandle)(KovaraGL::KGLAbstractWindow *pWindow);
    KovaraGL::KGLAbstractWindow *(*m_pfnGetFirstWindow)();
    int (*m_pfnCallUIProcedure)(KovaraGL::KGLAbstractWindow *pWindow, KProcedure *pProcedure);
    int (*m_pfnUnlockAll)(KovaraGL::KGLAbstractWindow *pWindow);
    int (*m_pfnRelock)(KovaraGL::KGLAbstractWindow *pWindow, int nLevels);
};
// Installs the window layer's hook (null removes it) and returns the one
// it replaces; the record must stay valid while it is installed.
NSL_EXPORT const KWindowLayerHook *SetWindowLayerHook(const KWindowLayerHook *pHook);
NSL_EXPORT const KWindowLayerHook *GetWindowLayerHook();

// The engine's main window, or null.
NSL_EXPORT KovaraGL::KGLAbstractWindow *GetMainWindow();
// The first window of the global window list, or null.  Only a window the
// caller keeps alive may be used after the list's lock is let go.
NSL_EXPORT KovaraGL::KGLAbstractWindow *GetFirstWindow();
// The first window's system handle, read while the list is held; null
// when there is no window.
NSL_EXPORT HWND__ *GetFirstWindowHandle();
// The window's system handle; null for no window or no window layer.
NSL_EXPORT HWND__ *GetWindowHandleOf(KovaraGL::KGLAbstractWindow *pWindow);
// Hands the procedure to the window's thread: 0 when the window accepted
// it (it then runs OnBegin, Execute and OnEnd there, at once on the
// window's own thread, later from any other), 1 when it refused or there is
// no window layer (the procedure is then not touched).
NSL_EXPORT int CallUIProcedure(KovaraGL::KGLAbstractWindow *pWindow, KProcedure *pProcedure);

// A box or dialog owned by a window of another thread disables that window,
// which waits for the window's thread; a frame of that thread waits for the
// window's lock.  So a caller holding the lock gives every level up for
// such a wait and takes them back afterwards (as the window's own opening
// does).  On the window's own thread, or without a window, nothing changes.
class NSL_EXPORT KOwnerLockRelease
{
public:
    explicit KOwnerLockRelease(KovaraGL::KGLAbstractWindow *pOwner);
    ~KOwnerLockRelease();
    KOwnerLockRelease(const KOwnerLockRelease &) = delete;
    KOwnerLockRelease &operator=(const KOwnerLockRelease &) = delete;

private:
    KovaraGL::KGLAbstractWindow *m_pOwner;
    int m_nLevels;
};

} // namespace KSystem
