// The patch program's application object.
#include "patch/patch_app.h"

#include "base/qvx_library.h"
#include "patch/patch_dlg.h"

// Runs one modal dialog within the lifetime of the engine library.
CPatchApp::CPatchApp()
{
}

BOOL CPatchApp::InitInstance()
{
    qvxInitializeLibrary();
    {
        // The block destroys the dialog, and the archive it holds, before the library closes.
        CPatchDlg dialog;
        m_pMainWnd = &dialog;
        dialog.DoModal();
        m_pMainWnd = nullptr;
    }
    qvxCloseLibrary();
    return FALSE;
}
