#include "win32/kovara/ksys_message_box.h"

#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_critical_section.h"

namespace KSystem {

namespace {

// Process-lifetime state in static storage: the window layer's hook is used
// before start-up and after shut-down.
const KWindowLayerHook *s_pWindowLayerHook = nullptr;

uint32_t TypeOfKind(int nKind)
{
    switch (nKind)
    {
    case boxOK:
        return MB_OK | MB_ICONINFORMATION;
    case boxOKCancel:
        return MB_OKCANCEL | MB_ICONQUESTION;
    case boxYesNo:
        return MB_YESNO | MB_ICONQUESTION;
    case boxYesNoCancel:
        return MB_YESNOCANCEL | MB_ICONQUESTION;
    case boxRetryCancel:
        return MB_RETRYCANCEL | MB_ICONQUESTION;
    case boxAbortRetryIgnore:
        return MB_ABORTRETRYIGNORE | MB_ICONQUESTION;
    default:
        return MB_OK;
    }
}

int ResultOfButton(int nButton)
{
    switch (nButton)
    {
    case IDOK:
        return resultOK;
    case IDCANCEL:
        return resultCancel;
    case IDYES:
        return resultYes;
    case IDNO:
        return resultNo;
    case IDRETRY:
        return resultRetry;
    case IDABORT:
        return resultAbort;
    case IDIGNORE:
        return resultIgnore;
    case 0:
        // The box was not shown.  0 is the code of OK, so it must not pass
        // unchanged: a caller would take the failure for a confirmation.
        return resultNotShown;
    default:
        return nButton;
    }
}

const KWindowLayerHook *WindowLayerHook()
{
    return __atomic_load_n(&s_pWindowLayerHook, __ATOMIC_ACQUIRE);
}

// A window of the window list (the main or the first one, by the hook's
// entry), read under g_csmutexGlobal; null without a window layer.
typedef KovaraGL::KGLAbstractWindow *(*ListedWindowEntry)();

KovaraGL::KGLAbstractWindow *ListedWindow(ListedWindowEntry KWindowLayerHook::*pEntry)
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pHook == nullptr || pHook->*pEntry == nullptr)
        return nullptr;
    LockGlobalCriticalSection();
    KovaraGL::KGLAbstractWindow *pWindow = (pHook->*pEntry)();
    UnlockGlobalCriticalSection();
    return pWindow;
}

// That window's handle, asked for while the list is held, so that the
// window cannot leave it (and die) in between.
HWND__ *ListedWindowHandle(ListedWindowEntry KWindowLayerHook::*pEntry)
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pHook == nullptr || pHook->*pEntry == nullptr || pHook->m_pfnGetWindowHandle == nullptr)
        return nullptr;
    LockGlobalCriticalSection();
    KovaraGL::KGLAbstractWindow *pWindow = (pHook->*pEntry)();
    HWND__ *hwnd = pWindow != nullptr ? pHook->m_pfnGetWindowHandle(pWindow) : nullptr;
    UnlockGlobalCriticalSection();
    return hwnd;
}

} // namespace

int ShowSystemMessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind, HWND__ *hwndOwner)
{
    const KAnsiText text(pwszText), caption(pwszCaption);
    const char *pszText = text.Get();
    const char *pszCaption = caption.Get();
    if (!text.IsComplete() || !caption.IsComplete())
    {
        Trace("KSystem::ShowSystemMessageBox: no memory for the texts of the box\n");
        return resultNotShown;
    }
    const uint32_t nType = TypeOfKind(nKind);

    // The engine's one prompt seam: a hook answers in place of the user
    // (seeing the UTF-16 texts as given too), otherwise the system shows the
    // box with the converted texts.
    const int nButton = nslShowOwnedMessageBoxAW(hwndOwner, pszText, pszCaption, pwszText, pwszCaption, nType);
    if (nButton == 0)
        Trace("KSystem::ShowSystemMessageBox: the box could not be shown (error %lu)\n",
              static_cast<unsigned long>(::GetLastError()));
    return ResultOfButton(nButton);
}

int ShowMessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind,
                   KovaraGL::KGLAbstractWindow *pOwner)
{
    HWND hwndOwner = pOwner != nullptr ? GetWindowHandleOf(pOwner)
                                       : ListedWindowHandle(&KWindowLayerHook::m_pfnGetMainWindow);
    const KOwnerLockRelease release(pOwner);
    return ShowSystemMessageBox(pwszText, pwszCaption, nKind, hwndOwner);
}

const KWindowLayerHook *SetWindowLayerHook(const KWindowLayerHook *pHook)
{
    return __atomic_exchange_n(&s_pWindowLayerHook, pHook, __ATOMIC_ACQ_REL);
}

const KWindowLayerHook *GetWindowLayerHook()
{
    return __atomic_load_n(&s_pWindowLayerHook, __ATOMIC_ACQUIRE);
}

KovaraGL::KGLAbstractWindow *GetFirstWindow()
{
    return ListedWindow(&KWindowLayerHook::m_pfnGetFirstWindow);
}

HWND__ *GetWindowHandleOf(KovaraGL::KGLAbstractWindow *pWindow)
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pWindow == nullptr || pHook == nullptr || pHook->m_pfnGetWindowHandle == nullptr)
        return nullptr;
    return pHook->m_pfnGetWindowHandle(pWindow);
}

HWND__ *GetFirstWindowHandle()
{
    return ListedWindowHandle(&KWindowLayerHook::m_pfnGetFirstWindow);
}

int CallUIProcedure(KovaraGL::KGLAbstractWindow *pWindow, KProcedure *pProcedure)
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pWindow == nullptr || pProcedure == nullptr || pHook == nullptr || pHook->m_pfnCallUIProcedure == nullptr)
        return 1;
    return pHook->m_pfnCallUIProcedure(pWindow, pProcedure);
}

KovaraGL::KGLAbstractWindow *GetMainWindow()
{
    return ListedWindow(&KWindowLayerHook::m_pfnGetMainWindow);
}

KOwnerLockRelease::KOwnerLockRelease(KovaraGL::KGLAbstractWindow *pOwner) : m_pOwner(nullptr), m_nLevels(0)
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pOwner == nullptr || pHook == nullptr || pHook->m_pfnUnlockAll == nullptr || pHook->m_pfnRelock == nullptr ||
        pHook->m_pfnGetWindowHandle == nullptr)
        return;
    HWND hwnd = pHook->m_pfnGetWindowHandle(pOwner);
    if (hwnd == nullptr || ::GetWindowThreadProcessId(hwnd, nullptr) == ::GetCurrentThreadId())
        return;
    m_pOwner = pOwner;
    m_nLevels = pHook->m_pfnUnlockAll(pOwner);
}

KOwnerLockRelease::~KOwnerLockRelease()
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (m_nLevels > 0 && pHook != nullptr && pHook->m_pfnRelock != nullptr)
        pHook->m_pfnRelock(m_pOwner, m_nLevels);
}

} // namespace KSystem
