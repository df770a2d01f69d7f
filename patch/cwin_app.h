// The small dialog-application layer the patch program stands on: the one
// application object, its start from wWinMain, and message boxes titled
// with the program's own name.
//
// The platform's dialog framework is not available here, so this layer
// gives the program just what it uses of one.  It serves only this program.
#pragma once

#include "base/nsl_win32.h"

#include <string>

class CDialog;

class CWinApp
{
public:
    // The single application object registers itself; a null name titles
    // message boxes with the executable's file name without extension.
    explicit CWinApp(const wchar_t *pszAppName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp &) = delete;
    CWinApp &operator=(const CWinApp &) = delete;

    // The program's work.  Returning FALSE ends the program at once, with
    // no message loop.
    virtual BOOL InitInstance();
    // The default help command: the program ships no help file, so there is
    // nothing to show.
    virtual void OnHelp();

    // Runs InitInstance and gives the program's exit code.
    int Run(HINSTANCE hInstance);

    // The window that owns the application's message boxes (null when none).
    CDialog *m_pMainWnd;
    // The module whose resources the dialogs and icons come from.
    HINSTANCE m_hInstance;
    // The title of message boxes.
    std::wstring m_strAppName;
};

// The application object, or null before one is constructed.
CWinApp *AfxGetApp();
// The module that holds the program's resources (the running program when
// no application object has set one).
HINSTANCE AfxGetResourceHandle();
// The executable's file name without folder and extension.
std::wstring AfxGetModuleTitle();
// A message box over the main window (or the active window of the thread)
// titled with the application's name; returns the button's id.  It goes
// through the engine's prompt seam (base/nsl_prompt.h) with its UTF-16
// texts, so a prompt hook answers it in tests and unattended runs.
int AfxMessageBox(const wchar_t *pszText, UINT nType = MB_OK, UINT nHelpId = 0);
