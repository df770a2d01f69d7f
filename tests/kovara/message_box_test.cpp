// Message boxes: kinds, results and owners through the test seam, the texts
// in the system code page, and real boxes of every kind pressed by a driver
// thread (buttons present, result codes).
#include "base/nsl_prompt.h"
#include "win32/kovara/ksys_message_box.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_critical_section.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace MessageBoxTest {

// What the seam received, and the button it answers.
struct Seam
{
    int m_nAnswer = IDOK;
    int m_nCalls = 0;
    bool m_bTextNull = false, m_bCaptionNull = false;
    std::string m_strText, m_strCaption;
    uint32_t m_nType = 0xFFFFFFFF;
    HWND m_hwndOwner = nullptr;
};

int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    Seam &seam = *static_cast<Seam *>(pContext);
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    ++seam.m_nCalls;
    seam.m_bTextNull = pRequest->pszText == nullptr;
    seam.m_bCaptionNull = pRequest->pszCaption == nullptr;
    seam.m_strText = pRequest->pszText != nullptr ? pRequest->pszText : "";
    seam.m_strCaption = pRequest->pszCaption != nullptr ? pRequest->pszCaption : "";
    seam.m_nType = pRequest->nType;
    seam.m_hwndOwner = static_cast<HWND__ *>(pRequest->hOwner);
    return seam.m_nAnswer;
}

// Installs the seam while it lives.
class SeamInstalled
{
public:
    explicit SeamInstalled(Seam &seam) { m_pfnPrevious = nslSetPromptHook(&AnswerBox, &seam); }
    ~SeamInstalled() { nslSetPromptHook(m_pfnPrevious, nullptr); }

private:
    NSLPromptHook m_pfnPrevious;
};

TEST(MessageBox, KindsGiveTheirButtonsAndIcons)
{
    const struct
    {
        int nKind;
        uint32_t nType;
    } cases[] = {
        {KSystem::boxOK, 0x40},           {KSystem::boxOKCancel, 0x21},        {KSystem::boxYesNo, 0x24},
        {KSystem::boxYesNoCancel, 0x23},  {KSystem::boxRetryCancel, 0x25},     {KSystem::boxAbortRetryIgnore, 0x22},
        {6, 0},                           {7, 0},                              {-1, 0},
    };
    Seam seam;
    SeamInstalled installed(seam);
    for (const auto &c : cases)
    {
        KSystem::ShowSystemMessageBox(L"text", L"caption", c.nKind, nullptr);
        EXPECT_EQ(c.nType, seam.m_nType) << "kind " << c.nKind;
    }
    EXPECT_EQ(9, seam.m_nCalls);
}

TEST(MessageBox, ButtonsGiveTheEngineResults)
{
    const struct
    {
        int nButton;
        int nResult;
    } cases[] = {
        {IDOK, KSystem::resultOK},       {IDCANCEL, KSystem::resultCancel}, {IDYES, KSystem::resultYes},
        {IDNO, KSystem::resultNo},       {IDRETRY, KSystem::resultRetry},   {IDABORT, KSystem::resultAbort},
        {IDIGNORE, KSystem::resultIgnore},
        // Other answers pass unchanged...
        {IDCLOSE, IDCLOSE},              {IDTRYAGAIN, IDTRYAGAIN},          {IDCONTINUE, IDCONTINUE},
        {32000, 32000},
        // ...except a box that was not shown, which must not read as OK.
        {0, KSystem::resultNotShown},
    };
    Seam seam;
    SeamInstalled installed(seam);
    for (const auto &c : cases)
    {
        seam.m_nAnswer = c.nButton;
        EXPECT_EQ(c.nResult, KSystem::ShowSystemMessageBox(L"text", L"caption", KSystem::boxOK, nullptr))
            << "button " << c.nButton;
        EXPECT_EQ(c.nResult, KSystem::ShowMessageBox(L"text", L"caption", KSystem::boxOK, nullptr))
            << "button " << c.nButton;
    }
}

TEST(MessageBox, TextsReachTheBoxInTheSystemCodePage)
{
    Seam seam;
    SeamInstalled installed(seam);
    KSystem::ShowSystemMessageBox(L"plain text", L"", KSystem::boxOK, nullptr);
    EXPECT_EQ("plain text", seam.m_strText);
    EXPECT_FALSE(seam.m_bCaptionNull);
    EXPECT_EQ("", seam.m_strCaption);

    KSystem::ShowSystemMessageBox(nullptr, nullptr, KSystem::boxOK, nullptr);
    EXPECT_TRUE(seam.m_bTextNull);
    EXPECT_TRUE(seam.m_bCaptionNull);

    if (::GetACP() != 932)
        GTEST_SKIP() << "the Japanese texts need the Shift-JIS system code page";
    // The narrow literals below are Shift-JIS, as the engine's sources are
    // compiled.
    KSystem::ShowSystemMessageBox(L"保存しますか？", L"確認", KSystem::boxYesNo, nullptr);
    EXPECT_EQ("保存しますか？", seam.m_strText);
    EXPECT_EQ("確認", seam.m_strCaption);
}

// A window layer for the owner look-up: one main window with a handle.
namespace FakeLayer {

KovaraGL::KGLAbstractWindow *const MainWindow = reinterpret_cast<KovaraGL::KGLAbstractWindow *>(0x1000);
KovaraGL::KGLAbstractWindow *const OtherWindow = reinterpret_cast<KovaraGL::KGLAbstractWindow *>(0x2000);
KovaraGL::KGLAbstractWindow *g_pMain = nullptr;
int g_nLockCountSeen = -1;

KovaraGL::KGLAbstractWindow *GetMain()
{
    g_nLockCountSeen = KSystem::g_csmutexGlobal != nullptr ? KSystem::g_csmutexGlobal->GetLockCount() : 0;
    return g_pMain;
}

HWND__ *GetHandle(KovaraGL::KGLAbstractWindow *pWindow)
{
    if (pWindow == MainWindow)
        return reinterpret_cast<HWND>(0x1234);
    if (pWindow == OtherWindow)
        return reinterpret_cast<HWND>(0x5678);
    return nullptr;
}

const KSystem::KWindowLayerHook Hook = {&GetMain, &GetHandle, nullptr, nullptr, nullptr, nullptr};

} // namespace FakeLayer

TEST(MessageBox, OwnerIsTheGivenWindowElseTheMainWindow)
{
    Seam seam;
    SeamInstalled installed(seam);

    // Without a window layer there is no main window and no owner.  The
    // program's own window layer comes back at the end.
    const KSystem::KWindowLayerHook *pProgramLayer = KSystem::SetWindowLayerHook(nullptr);
    EXPECT_EQ(nullptr, KSystem::GetMainWindow());
    KSystem::ShowMessageBox(L"text", L"caption", KSystem::boxOK, FakeLayer::OtherWindow);
    EXPECT_EQ(nullptr, seam.m_hwndOwner);

    KSystem::SetWindowLayerHook(&FakeLayer::Hook);
    FakeLayer::g_pMain = nullptr;
    KSystem::ShowMessageBox(L"text", L"caption", KSystem::boxOK, nullptr);
    EXPECT_EQ(nullptr, seam.m_hwndOwner);

    FakeLayer::g_pMain = FakeLayer::MainWindow;
    FakeLayer::g_nLockCountSeen = -1;
    EXPECT_EQ(FakeLayer::MainWindow, KSystem::GetMainWindow());
    EXPECT_EQ(1, FakeLayer::g_nLockCountSeen) << "the main window is read under g_csmutexGlobal";
    FakeLayer::g_nLockCountSeen = -1;
    KSystem::ShowMessageBox(L"text", L"caption", KSystem::boxOK, nullptr);
    EXPECT_EQ(reinterpret_cast<HWND>(0x1234), seam.m_hwndOwner);
    EXPECT_EQ(1, FakeLayer::g_nLockCountSeen);
    // The lock is a leaf lock: it is not held while the box is up.
    EXPECT_EQ(0, KSystem::g_csmutexGlobal->GetLockCount());

    // A given window wins over the main window.
    KSystem::ShowMessageBox(L"text", L"caption", KSystem::boxOK, FakeLayer::OtherWindow);
    EXPECT_EQ(reinterpret_cast<HWND>(0x5678), seam.m_hwndOwner);
    // A system handle passes unchanged.
    KSystem::ShowSystemMessageBox(L"text", L"caption", KSystem::boxOK, reinterpret_cast<HWND>(0x9ABC));
    EXPECT_EQ(reinterpret_cast<HWND>(0x9ABC), seam.m_hwndOwner);

    KSystem::SetWindowLayerHook(pProgramLayer);
}

//
// Real boxes, pressed by a driver thread
//

const int AllButtons[] = {IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO};

struct BoxSearch
{
    std::wstring m_strCaption;
    HWND m_hwndBox = nullptr;
};

BOOL CALLBACK FindBox(HWND hwnd, LPARAM lParam)
{
    // A Win32 callback: nothing may leave it as an exception.
    try
    {
        BoxSearch &search = *reinterpret_cast<BoxSearch *>(lParam);
        wchar_t wszClass[16] = {}, wszCaption[256] = {};
        ::GetClassNameW(hwnd, wszClass, 16);
        ::GetWindowTextW(hwnd, wszCaption, 256);
        if (std::wstring(wszClass) == L"#32770" && search.m_strCaption == wszCaption)
        {
            search.m_hwndBox = hwnd;
            return FALSE;
        }
    }
    catch (...)
    {
        // The search goes on with the next window.
    }
    return TRUE;
}

// What the driver found of the box.
struct BoxSeen
{
    bool m_bFound = false;
    std::vector<int> m_buttons;
    std::wstring m_strText;
    HWND m_hwndOwner = nullptr;
};

// Waits (at most 10 s) for the box with the caption on the thread, notes
// its visible buttons and text and presses the button.  When no box comes
// the thread's modal loop is ended, so the test never hangs.
void DriveBox(DWORD dwThread, const std::wstring &strCaption, int nPress, BoxSeen &seen)
{
    try
    {
        BoxSearch search;
        search.m_strCaption = strCaption;
        for (int i = 0; i < 500 && !seen.m_bFound; ++i)
        {
            search.m_hwndBox = nullptr;
            ::EnumThreadWindows(dwThread, &FindBox, reinterpret_cast<LPARAM>(&search));
            if (search.m_hwndBox != nullptr && ::IsWindowVisible(search.m_hwndBox))
            {
                seen.m_bFound = true;
                for (int nButton : AllButtons)
                {
                    HWND hwndButton = ::GetDlgItem(search.m_hwndBox, nButton);
                    if (hwndButton != nullptr && (::GetWindowLongW(hwndButton, GWL_STYLE) & WS_VISIBLE))
                        seen.m_buttons.push_back(nButton);
                }
                wchar_t wszText[256] = {};
                ::GetDlgItemTextW(search.m_hwndBox, 0xFFFF, wszText, 256);
                seen.m_strText = wszText;
                seen.m_hwndOwner = ::GetWindow(search.m_hwndBox, GW_OWNER);
                ::PostMessageW(search.m_hwndBox, WM_COMMAND, MAKEWPARAM(nPress, BN_CLICKED),
                               reinterpret_cast<LPARAM>(::GetDlgItem(search.m_hwndBox, nPress)));
                return;
            }
            ::Sleep(20);
        }
    }
    catch (...)
    {
        // Reported below as a box not found.
    }
    if (!seen.m_bFound)
        ::PostThreadMessageW(dwThread, WM_QUIT, 0, 0);
}

TEST(MessageBox, RealBoxesShowTheirButtonsAndAnswer)
{
    const struct
    {
        int nKind;
        std::vector<int> buttons;
        int nPress;
        int nResult;
    } cases[] = {
        {KSystem::boxOK, {IDOK}, IDOK, KSystem::resultOK},
        {KSystem::boxOKCancel, {IDOK, IDCANCEL}, IDCANCEL, KSystem::resultCancel},
        {KSystem::boxOKCancel, {IDOK, IDCANCEL}, IDOK, KSystem::resultOK},
        {KSystem::boxYesNo, {IDYES, IDNO}, IDNO, KSystem::resultNo},
        {KSystem::boxYesNoCancel, {IDCANCEL, IDYES, IDNO}, IDYES, KSystem::resultYes},
        {KSystem::boxRetryCancel, {IDCANCEL, IDRETRY}, IDRETRY, KSystem::resultRetry},
        {KSystem::boxAbortRetryIgnore, {IDABORT, IDRETRY, IDIGNORE}, IDIGNORE, KSystem::resultIgnore},
        {KSystem::boxAbortRetryIgnore, {IDABORT, IDRETRY, IDIGNORE}, IDABORT, KSystem::resultAbort},
        {7, {IDOK}, IDOK, KSystem::resultOK},
    };
    const bool bJapanese = ::GetACP() == 932;
    const std::wstring strText = bJapanese ? L"保存しますか？" : L"Save the file?";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const auto &c = cases[i];
        SCOPED_TRACE(testing::Message() << "kind " << c.nKind << ", button " << c.nPress);
        const std::wstring strCaption = L"Nolvix box " + std::to_wstring(i);
        BoxSeen seen;
        std::thread driver(DriveBox, ::GetCurrentThreadId(), strCaption, c.nPress, std::ref(seen));
        const int nResult = KSystem::ShowSystemMessageBox(strText.c_str(), strCaption.c_str(), c.nKind, nullptr);
        driver.join();
        ASSERT_TRUE(seen.m_bFound);
        EXPECT_EQ(c.buttons, seen.m_buttons);
        EXPECT_EQ(strText, seen.m_strText);
        EXPECT_EQ(nullptr, seen.m_hwndOwner);
        EXPECT_EQ(c.nResult, nResult);
    }
}

TEST(MessageBox, RealBoxTakesItsOwner)
{
    HWND hwndOwner = ::CreateWindowExW(0, L"STATIC", L"Nolvix owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(nullptr, hwndOwner);
    BoxSeen seen;
    std::thread driver(DriveBox, ::GetCurrentThreadId(), std::wstring(L"Nolvix owned box"), IDOK, std::ref(seen));
    const int nResult = KSystem::ShowSystemMessageBox(L"owned", L"Nolvix owned box", KSystem::boxOK, hwndOwner);
    driver.join();
    ::DestroyWindow(hwndOwner);
    ASSERT_TRUE(seen.m_bFound);
    EXPECT_EQ(hwndOwner, seen.m_hwndOwner);
    EXPECT_EQ(KSystem::resultOK, nResult);
}

} // namespace MessageBoxTest
