// The patch dialog and the version box in this process: the system-menu
// item, the texts set at start-up, and the version box it opens.
#include <gtest/gtest.h>

#include "base/nsl_prompt.h"
#include "base/system/nregistry_key.h"
#include "patch/about_dlg.h"
#include "patch/cwin_app.h"
#include "patch/patch_dlg.h"
#include "patch/patch_settings.h"
#include "patch/resource.h"

#include <string>
#include <vector>

namespace {

// What the probe saw of the version box each time one was up.
struct AboutSeen
{
    std::wstring caption;
    std::wstring version;
    std::wstring rights;
};

std::vector<AboutSeen> g_aboutSeen;
HWND g_hPatchDialog = nullptr;

std::wstring ItemText(HWND hDialog, int nId)
{
    wchar_t szText[512] = {0};
    ::GetDlgItemTextW(hDialog, nId, szText, 512);
    return szText;
}

BOOL CALLBACK CloseAboutBox(HWND hWnd, LPARAM)
{
    wchar_t szClass[32] = {0};
    ::GetClassNameW(hWnd, szClass, 32);
    if (hWnd == g_hPatchDialog || std::wstring(szClass) != L"#32770" || !::IsWindowVisible(hWnd))
        return TRUE;
    wchar_t szCaption[256] = {0};
    ::GetWindowTextW(hWnd, szCaption, 256);
    g_aboutSeen.push_back({szCaption, ItemText(hWnd, IDC_ABOUT_VERSION), ItemText(hWnd, IDC_ABOUT_RIGHTS)});
    ::PostMessageW(hWnd, WM_COMMAND, IDOK, 0);
    return FALSE;
}

// Runs while a version box's own loop runs: reads it and closes it.
void CALLBACK AboutTimer(HWND, UINT, UINT_PTR, DWORD)
{
    ::EnumThreadWindows(::GetCurrentThreadId(), &CloseAboutBox, 0);
}

// The patch dialog, probed once it is up and then closed.
class ProbePatchDlg : public CPatchDlg
{
public:
    std::wstring m_caption;
    std::wstring m_group;
    std::wstring m_text;
    std::wstring m_lastMenuText;
    UINT m_nLastMenuId = 0;
    UINT m_nSeparatorType = 0;
    bool m_bIconSet = false;
    size_t m_nBoxesAfterOther = 0;

protected:
    BOOL OnInitDialog() override
    {
        const BOOL bResult = CPatchDlg::OnInitDialog();
        g_hPatchDialog = m_hWnd;
        ::SetTimer(m_hWnd, 1, 10, &ProbePatchDlg::StartProbe);
        return bResult;
    }

private:
    static void CALLBACK StartProbe(HWND hWnd, UINT, UINT_PTR nId, DWORD)
    {
        ::KillTimer(hWnd, nId);
        ProbePatchDlg *pThis = s_pProbe;
        pThis->Probe();
    }

    void Probe()
    {
        m_caption = GetWindowText();
        m_group = GetDlgItemText(IDC_PATCH_GROUP);
        m_text = GetDlgItemText(IDC_PATCH_TEXT);
        m_bIconSet = reinterpret_cast<HICON>(SendMessage(WM_GETICON, ICON_BIG)) == GetIcon() && GetIcon() != nullptr;

        HMENU hMenu = GetSystemMenu(FALSE);
        const int nCount = hMenu != nullptr ? ::GetMenuItemCount(hMenu) : 0;
        if (nCount >= 2) {
            m_nLastMenuId = ::GetMenuItemID(hMenu, nCount - 1);
            wchar_t szText[128] = {0};
            ::GetMenuStringW(hMenu, nCount - 1, szText, 128, MF_BYPOSITION);
            m_lastMenuText = szText;
            MENUITEMINFOW info = {};
            info.cbSize = sizeof(info);
            info.fMask = MIIM_FTYPE;
            ::GetMenuItemInfoW(hMenu, nCount - 2, TRUE, &info);
            m_nSeparatorType = info.fType;
        }

        // Every command 0x10 to 0x1F opens the version box; 0x20 does not.
        const UINT_PTR nTimer = ::SetTimer(nullptr, 0, 20, &AboutTimer);
        SendMessage(WM_SYSCOMMAND, 0x10, 0);
        SendMessage(WM_SYSCOMMAND, 0x1F, 0);
        const size_t nSeen = g_aboutSeen.size();
        SendMessage(WM_SYSCOMMAND, 0x20, 0);
        m_nBoxesAfterOther = g_aboutSeen.size() - nSeen;
        ::KillTimer(nullptr, nTimer);

        ::PostMessageW(m_hWnd, WM_COMMAND, IDCANCEL, 0);
    }

public:
    static ProbePatchDlg *s_pProbe;
};

ProbePatchDlg *ProbePatchDlg::s_pProbe = nullptr;

} // namespace

TEST(PatchDialog, StartUpTextsSystemMenuAndVersionBox)
{
    g_aboutSeen.clear();
    ProbePatchDlg dialog;
    ProbePatchDlg::s_pProbe = &dialog;
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ProbePatchDlg::s_pProbe = nullptr;

    EXPECT_TRUE(dialog.m_caption == L"Fennory");
    EXPECT_TRUE(dialog.m_group == L"Fennory - 修正プログラム 1.01");
    EXPECT_TRUE(dialog.m_text == L"開始ボタンを押すと「Fennory」修正プログラムを適用します。");
    EXPECT_TRUE(dialog.m_bIconSet);
    EXPECT_EQ(dialog.m_nLastMenuId, 0x10u);
    EXPECT_TRUE(dialog.m_lastMenuText == L"Fennoryパッチのバージョン");
    EXPECT_NE(dialog.m_nSeparatorType & MFT_SEPARATOR, 0u);

    ASSERT_EQ(g_aboutSeen.size(), 2u);
    EXPECT_EQ(dialog.m_nBoxesAfterOther, 0u);
    for (const AboutSeen &seen : g_aboutSeen) {
        EXPECT_TRUE(seen.caption == L"Fennoryパッチのバージョン");
        EXPECT_TRUE(seen.version == L"Fennory version 1.01");
        EXPECT_TRUE(seen.rights == PatchSettings::kAboutRightsText);
        EXPECT_NE(seen.rights.find(L"2024"), std::wstring::npos);
    }
}

TEST(PatchDialog, ReplaceChangesEveryOccurrence)
{
    std::wstring text = L"%APP% and %APP%%APP%";
    CDialog::Replace(text, L"%APP%", L"Fennory");
    EXPECT_TRUE(text == L"Fennory and FennoryFennory");
    CDialog::Replace(text, L"", L"x");
    EXPECT_TRUE(text == L"Fennory and FennoryFennory");
}

namespace {

// What the prompt seam received of the start button's box.
struct BoxSeen
{
    int nCalls = 0;
    std::wstring text;
    std::wstring caption;
    std::string narrowText;
    UINT nType = 0;
};

int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    BoxSeen &seen = *static_cast<BoxSeen *>(pContext);
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    ++seen.nCalls;
    seen.text = pRequest->pwszText != nullptr ? pRequest->pwszText : L"";
    seen.caption = pRequest->pwszCaption != nullptr ? pRequest->pwszCaption : L"";
    seen.narrowText = pRequest->pszText != nullptr ? pRequest->pszText : "";
    seen.nType = pRequest->nType;
    return IDOK;
}

// Presses the start button once the dialog is up, then closes the dialog.
class StartPressingDlg : public CPatchDlg
{
protected:
    BOOL OnInitDialog() override
    {
        const BOOL bResult = CPatchDlg::OnInitDialog();
        ::PostMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        ::PostMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return bResult;
    }
};

} // namespace

TEST(PatchDialog, BoxesReachThePromptSeamWithTheirJapaneseTexts)
{
    // The game is not installed: the start button's box says so, and the
    // dialog stays open for the cancel that follows.
    NRegistryKey::DeleteKey(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey);
    BoxSeen seen;
    NSLPromptHook pfnPrevious = nslSetPromptHook(&AnswerBox, &seen);
    StartPressingDlg dialog;
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    nslSetPromptHook(pfnPrevious, nullptr);

    ASSERT_EQ(seen.nCalls, 1);
    EXPECT_TRUE(seen.text == PatchSettings::kNotInstalledText);
    EXPECT_TRUE(seen.caption == AfxGetModuleTitle());
    EXPECT_EQ(seen.nType, static_cast<UINT>(MB_OK | MB_ICONERROR));
    // The 8-bit form is the same text in the system code page.
    EXPECT_EQ(seen.narrowText, "Fennoryはインストールされていません。");
}
