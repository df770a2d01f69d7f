#include "win32/kovara/ksys_message_box.h"

#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_array.h"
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

// The text in the system ANSI code page; null stays null.  False when the
// memory for it cannot be had.
bool ToSystemCodePage(const wchar_t *pwszText, KArray<char> &arrayText, const char *&pszText)
{
    pszText = nullptr;
    if (pwszText == nullptr)
        return true;
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, nullptr, 0, nullptr, nullptr);
    if (arrayText.Resize(n > 0 ? static_cast<uint32_t>(n) : 1u) != 0)
        return false;
    char *pszBuffer = arrayText.GetBuffer();
    if (n <= 0 || ::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, pszBuffer, n, nullptr, nullptr) <= 0)
        pszBuffer[0] = 0;
    pszText = pszBuffer;
    return true;
}

const KWindowLayerHook *WindowLayerHook()
{
    return __atomic_load_n(&s_pWindowLayerHook, __ATOMIC_ACQUIRE);
}

} // namespace

int ShowSystemMessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind, HWND__ *hwndOwner)
{
    KArray<char> arrayText, arrayCaption;
    const char *pszText = nullptr;
    const char *pszCaption = nullptr;
    if (!ToSystemCodePage(pwszText, arrayText, pszText) ||
        !ToSystemCodePage(pwszCaption, arrayCaption, pszCaption))
    {
        Trace("KSystem::ShowSystemMessageBox: no memory for the texts of the box\n");
        return resultNotShown;
    }
    const uint32_t nType = TypeOfKind(nKind);

    // The engine's one prompt seam: a hook answers in place of the user,
    // otherwise the system shows the box.
    const int nButton = nslShowOwnedMessageBox(hwndOwner, pszText, pszCaption, nType);
    if (nButton == 0)
        Trace("KSystem::ShowSystemMessageBox: the box could not be shown (error %lu)\n",
              static_cast<unsigned long>(::GetLastError()));
    return ResultOfButton(nButton);
}

int ShowMessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind,
                   KovaraGL::KGLAbstractWindow *pOwner)
{
    HWND hwndOwner = nullptr;
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pHook != nullptr && pHook->m_pfnGetWindowHandle != nullptr)
    {
        if (pOwner != nullptr)
            hwndOwner = pHook->m_pfnGetWindowHandle(pOwner);
        else if (pHook->m_pfnGetMainWindow != nullptr)
        {
            LockGlobalCriticalSection();
            if (KovaraGL::KGLAbstractWindow *pMain = pHook->m_pfnGetMainWindow())
                hwndOwner = pHook->m_pfnGetWindowHandle(pMain);
            UnlockGlobalCriticalSection();
        }
    }
    return ShowSystemMessageBox(pwszText, pwszCaption, nKind, hwndOwner);
}

void SetWindowLayerHook(const KWindowLayerHook *pHook)
{
    __atomic_store_n(&s_pWindowLayerHook, pHook, __ATOMIC_RELEASE);
}

KovaraGL::KGLAbstractWindow *GetMainWindow()
{
    const KWindowLayerHook *pHook = WindowLayerHook();
    if (pHook == nullptr || pHook->m_pfnGetMainWindow == nullptr)
        return nullptr;
    LockGlobalCriticalSection();
    KovaraGL::KGLAbstractWindow *pMain = pHook->m_pfnGetMainWindow();
    UnlockGlobalCriticalSection();
    return pMain;
}

} // namespace KSystem
