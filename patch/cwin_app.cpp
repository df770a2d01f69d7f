// The application object and the message boxes of the dialog layer.
#include "patch/cwin_app.h"

#include "base/nsl_prompt.h"
#include "patch/cdialog.h"

namespace {

CWinApp *g_pApp = nullptr;

} // namespace

CWinApp::CWinApp(const wchar_t *pszAppName) : m_pMainWnd(nullptr), m_hInstance(nullptr)
{
    if (pszAppName != nullptr)
        m_strAppName = pszAppName;
    g_pApp = this;
}

CWinApp::~CWinApp()
{
    if (g_pApp == this)
        g_pApp = nullptr;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

void CWinApp::OnHelp()
{
    // No help file ships with the program.
}

int CWinApp::Run(HINSTANCE hInstance)
{
    m_hInstance = hInstance;
    if (m_strAppName.empty())
        m_strAppName = AfxGetModuleTitle();
    // The program does all its work in InitInstance and never enters a
    // message loop of its own, whatever InitInstance answers.
    InitInstance();
    return 0;
}

CWinApp *AfxGetApp()
{
    return g_pApp;
}

HINSTANCE AfxGetResourceHandle()
{
    if (g_pApp != nullptr && g_pApp->m_hInstance != nullptr)
        return g_pApp->m_hInstance;
    return ::GetModuleHandleW(nullptr);
}

std::wstring AfxGetModuleTitle()
{
    wchar_t szPath[MAX_PATH + 1];
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    std::wstring path(szPath, n);
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.erase(dot);
    return name;
}

int AfxMessageBox(const wchar_t *pszText, UINT nType, UINT)
{
    std::wstring caption;
    HWND hOwner = nullptr;
    if (g_pApp != nullptr) {
        caption = g_pApp->m_strAppName;
        if (g_pApp->m_pMainWnd != nullptr)
            hOwner = g_pApp->m_pMainWnd->GetSafeHwnd();
    }
    if (caption.empty())
        caption = AfxGetModuleTitle();
    if (hOwner == nullptr)
        hOwner = ::GetActiveWindow();
    return nslShowOwnedMessageBoxW(hOwner, pszText, caption.c_str(), nType);
}
