/*
 * Puts each question either to the installed hook or to the Windows call that shows it. The box
 * functions test the hook pointer at each call and let AskHook pack their arguments into a
 * request; the save dialog fills its own, since it needs the file fields. The hook's result goes
 * back to the caller unchanged. Requests and converted texts are temporary, so a hook must copy
 * what it wants to keep after it returns.
 */
#include "base/nsl_prompt.h"

#include "base/nsl_win32.h"

#include <commdlg.h>
#include <cstring>
#include <new>

namespace {

// Hook and context form a pair that nslSetPromptHook replaces together; the context is only handed
// back to the hook.
NSLPromptHook g_pfnPromptHook = nullptr;
void *g_pPromptContext = nullptr;

// The common controls are loaded at run time: the dialog is the only user
// of them here, and the library is not among the program's link inputs.
void InitializeCommonControls()
{
    HMODULE hModule = ::LoadLibraryW(L"comctl32.dll");
    if (hModule == nullptr)
        return; // the dialog still works with the system's own controls
    typedef void(WINAPI * InitCommonControlsProc)();
    InitCommonControlsProc pfnInit =
        reinterpret_cast<InitCommonControlsProc>(::GetProcAddress(hModule, "InitCommonControls"));
    // A missing export is passed over just as a missing library is.
    if (pfnInit != nullptr)
        pfnInit();
}

// The system-code-page form of a UTF-16 text; null stays null, and a text
// that cannot be converted (or no memory for it) gives an empty text.
class NarrowText
{
public:
    explicit NarrowText(const wchar_t *pwszText) : m_psz(nullptr), m_pszAllocated(nullptr)
    {
        if (pwszText == nullptr)
            return;
        // Set before anything can fail, so that each early return below leaves a valid empty text.
        m_psz = m_szEmpty;
        // The length -1 makes the count include the terminating zero: L"OK" needs 3 bytes in a
        // single-byte code page. A successful count is thus at least 1, and element 0 exists for
        // the fallback below.
        const int n = ::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0)
            return;
        m_pszAllocated = new (std::nothrow) char[n];
        if (m_pszAllocated == nullptr)
            return;
        if (::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, m_pszAllocated, n, nullptr, nullptr) <= 0)
            m_pszAllocated[0] = 0;
        m_psz = m_pszAllocated;
    }
    ~NarrowText() { delete[] m_pszAllocated; }
    // A copy would delete the same buffer twice, or point at the empty text inside another object.
    NarrowText(const NarrowText &) = delete;
    NarrowText &operator=(const NarrowText &) = delete;

    // The pointer is good only as long as this object lives.
    const char *Get() const { return m_psz; }

private:
    const char *m_psz;
    char *m_pszAllocated;
    char m_szEmpty[1] = {0};
};

// The hook's answer to a box request.
int32_t AskHook(void *hOwner, const char *pszText, const char *pszCaption, const wchar_t *pwszText,
                const wchar_t *pwszCaption, uint32_t nType)
{
    // Zeroed first, so the save-dialog fields reach the hook as null and 0. Callers must have
    // checked that a hook is installed.
    NSLPromptRequest request = {};
    request.nKind = NSL_PROMPT_MESSAGE_BOX;
    request.pszText = pszText;
    request.pszCaption = pszCaption;
    request.nType = nType;
    request.hOwner = hOwner;
    request.pwszText = pwszText;
    request.pwszCaption = pwszCaption;
    return g_pfnPromptHook(&request, g_pPromptContext);
}

} // namespace

NSL_API NSLPromptHook nslSetPromptHook(NSLPromptHook pfnHook, void *pContext)
{
    // Only the previous function is returned, not its context; whoever wants to reinstall it must
    // know that context.
    NSLPromptHook pfnPrevious = g_pfnPromptHook;
    g_pfnPromptHook = pfnHook;
    g_pPromptContext = pContext;
    return pfnPrevious;
}

NSL_API int32_t nslShowMessageBox(const char *pszText, const char *pszCaption, uint32_t nType)
{
    return nslShowOwnedMessageBox(nullptr, pszText, pszCaption, nType);
}

NSL_API int32_t nslShowOwnedMessageBox(void *hOwner, const char *pszText, const char *pszCaption,
                                       uint32_t nType)
{
    if (g_pfnPromptHook != nullptr)
        return AskHook(hOwner, pszText, pszCaption, nullptr, nullptr, nType);
    return ::MessageBoxA(static_cast<HWND>(hOwner), pszText, pszCaption, nType);
}

NSL_API int32_t nslShowOwnedMessageBoxW(void *hOwner, const wchar_t *pwszText, const wchar_t *pwszCaption,
                                        uint32_t nType)
{
    if (g_pfnPromptHook != nullptr) {
        // Converted for the hook alone; both objects outlive the call, so the narrow texts are
        // valid while the hook runs.
        const NarrowText text(pwszText), caption(pwszCaption);
        return AskHook(hOwner, text.Get(), caption.Get(), pwszText, pwszCaption, nType);
    }
    return ::MessageBoxW(static_cast<HWND>(hOwner), pwszText, pwszCaption, nType);
}

NSL_API int32_t nslShowOwnedMessageBoxAW(void *hOwner, const char *pszText, const char *pszCaption,
                                         const wchar_t *pwszText, const wchar_t *pwszCaption, uint32_t nType)
{
    if (g_pfnPromptHook != nullptr)
        return AskHook(hOwner, pszText, pszCaption, pwszText, pwszCaption, nType);
    return ::MessageBoxA(static_cast<HWND>(hOwner), pszText, pszCaption, nType);
}

NSL_API int32_t nslShowSaveFileDialog(const char *pszTitle, const char *pszFilter,
                                      const char *pszDefaultExtension, char *pszFileName,
                                      uint32_t nFileNameSize, uint32_t nOptions)
{
    // Without room for a name the answer is the same 0 as for a cancelled dialog, and the hook is
    // not asked.
    if (pszFileName == nullptr || nFileNameSize == 0)
        return 0;
    if (g_pfnPromptHook != nullptr) {
        NSLPromptRequest request = {};
        request.nKind = NSL_PROMPT_SAVE_FILE;
        request.pszCaption = pszTitle;
        request.nType = nOptions;
        request.pszFilter = pszFilter;
        request.pszDefaultExtension = pszDefaultExtension;
        // The hook works directly in the caller's buffer.
        request.pszFileName = pszFileName;
        request.nFileNameSize = nFileNameSize;
        const int32_t nAnswer = g_pfnPromptHook(&request, g_pPromptContext);
        // Whatever the hook wrote, the name handed back is terminated.
        pszFileName[nFileNameSize - 1] = '\0';
        return nAnswer;
    }
    InitializeCommonControls();
    OPENFILENAMEA dialog;
    // Zeroing leaves the fields not set below, the owner window among them, at their defaults.
    std::memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = pszFilter;
    // Filters count from 1, so this selects the first pair.
    dialog.nFilterIndex = 1;
    // Read as the initial name before it receives the chosen one, so it must hold a terminated
    // text on entry.
    dialog.lpstrFile = pszFileName;
    dialog.nMaxFile = nFileNameSize;
    dialog.lpstrTitle = pszTitle;
    dialog.Flags = nOptions;
    dialog.lpstrDefExt = pszDefaultExtension;
    return ::GetSaveFileNameA(&dialog) ? 1 : 0;
}
