// The engine's questions to the user: message boxes and the save-file
// dialog.
//
// Both go through one seam.  While a prompt hook is installed it receives
// every request and its result is the answer, and no window appears; that
// is how tests (and programs running unattended) answer.  Without a hook the
// user sees the real box or dialog.  The hook is a process-wide value
// without a lock: install it while no prompt is up.
#pragma once

#include "base/nsl_export.h"

enum : int32_t
{
    NSL_PROMPT_MESSAGE_BOX = 1,
    NSL_PROMPT_SAVE_FILE = 2,
};

// One request.  Texts are 8-bit (system code page); a box asked for with
// UTF-16 texts also carries them as the caller gave them.
struct NSLPromptRequest
{
    int32_t nKind;
    // Message box: the text, the caption and the MB_ type word (buttons,
    // icon and options).  Save dialog: pszCaption is the dialog's title,
    // nType the OFN_ option word, pszText null.
    const char *pszText;
    const char *pszCaption;
    uint32_t nType;
    // Save dialog only: the filter (pairs of description and pattern, each
    // zero-terminated, ended by an empty text), the default extension, and
    // the name buffer of nFileNameSize bytes that holds the initial name and
    // receives the chosen one.
    const char *pszFilter;
    const char *pszDefaultExtension;
    char *pszFileName;
    uint32_t nFileNameSize;
    // Message box: the window that owns it (a system window handle), or null.
    void *hOwner;
    // Message box asked for in UTF-16: the texts as the caller gave them
    // (pszText and pszCaption then hold their system-code-page form); null
    // for a box asked for with 8-bit texts, and for a null text.
    const wchar_t *pwszText;
    const wchar_t *pwszCaption;
};

// Returns the answer: for a box the button's id (IDYES 6, IDNO 7, IDCANCEL
// 2, ...) or 0 when no box could be shown; for the dialog non-zero when a
// name was chosen (it is then in the request's buffer), 0 when cancelled.
typedef int32_t (*NSLPromptHook)(NSLPromptRequest *pRequest, void *pContext);

// Installs the hook (null removes it) and returns the previous one.
NSL_API NSLPromptHook nslSetPromptHook(NSLPromptHook pfnHook, void *pContext);

// A message box without owner window; returns the button's id, 0 when it
// could not be shown.
NSL_API int32_t nslShowMessageBox(const char *pszText, const char *pszCaption, uint32_t nType);

// The same, owned by a system window handle (null for none).
NSL_API int32_t nslShowOwnedMessageBox(void *hOwner, const char *pszText, const char *pszCaption,
                                       uint32_t nType);

// The UTF-16 form: the hook sees the texts as given and their system-code-
// page form; a box shown for real shows the UTF-16 texts.
NSL_API int32_t nslShowOwnedMessageBoxW(void *hOwner, const wchar_t *pwszText, const wchar_t *pwszCaption,
                                        uint32_t nType);

// For callers whose real box shows the 8-bit form of their texts: the hook
// sees both forms, a box shown for real shows the 8-bit texts.
NSL_API int32_t nslShowOwnedMessageBoxAW(void *hOwner, const char *pszText, const char *pszCaption,
                                         const wchar_t *pwszText, const wchar_t *pwszCaption, uint32_t nType);

// The save-file dialog without owner window (the common controls are
// initialised first); non-zero with the chosen name in the buffer, 0 when
// cancelled or when the dialog fails.
NSL_API int32_t nslShowSaveFileDialog(const char *pszTitle, const char *pszFilter,
                                      const char *pszDefaultExtension, char *pszFileName,
                                      uint32_t nFileNameSize, uint32_t nOptions);
