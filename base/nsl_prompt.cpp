#include "base/nsl_prompt.h"

#include "base/nsl_win32.h"

#include <commdlg.h>
#include <cstring>

namespace {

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
    if (pfnInit != nullptr)
        pfnInit();
}

} // namespace

NSL_API NSLPromptHook nslSetPromptHook(NSLPromptHook pfnHook, void *pContext)
{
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
    if (g_pfnPromptHook != nullptr) {
        NSLPromptRequest request = {};
        request.nKind = NSL_PROMPT_MESSAGE_BOX;
        request.pszText = pszText;
        request.pszCaption = pszCaption;
        request.nType = nType;
        request.hOwner = hOwner;
        return g_pfnPromptHook(&request, g_pPromptContext);
    }
    return ::MessageBoxA(static_cast<HWND>(hOwner), pszText, pszCaption, nType);
}

NSL_API int32_t nslShowSaveFileDialog(const char *pszTitle, const char *pszFilter,
                                      const char *pszDefaultExtension, char *pszFileName,
                                      uint32_t nFileNameSize, uint32_t nOptions)
{
    if (pszFileName == nullptr || nFileNameSize == 0)
        return 0;
    if (g_pfnPromptHook != nullptr) {
        NSLPromptRequest request = {};
        request.nKind = NSL_PROMPT_SAVE_FILE;
        request.pszCaption = pszTitle;
        request.nType = nOptions;
        request.pszFilter = pszFilter;
        request.pszDefaultExtension = pszDefaultExtension;
        request.pszFileName = pszFileName;
        request.nFileNameSize = nFileNameSize;
        const int32_t nAnswer = g_pfnPromptHook(&request, g_pPromptContext);
        // Whatever the hook wrote, the name handed back is terminated.
        pszFileName[nFileNameSize - 1] = '\0';
        return nAnswer;
    }
    InitializeCommonControls();
    OPENFILENAMEA dialog;
    std::memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = pszFilter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = pszFileName;
    dialog.nMaxFile = nFileNameSize;
    dialog.lpstrTitle = pszTitle;
    dialog.Flags = nOptions;
    dialog.lpstrDefExt = pszDefaultExtension;
    return ::GetSaveFileNameA(&dialog) ? 1 : 0;
}
