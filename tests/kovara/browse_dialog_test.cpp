// Browse dialogs: the filter text byte for byte, the open and save dialogs
// driven by typing a name and pressing OK (or Cancel), their default titles,
// the folder browser with its initial folder, and the thread a dialog runs
// on: the engine window's own, or the caller's when the window refuses.
#include "win32/kovara/ksys_browse_dialog.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/dialog_driver.h"
#include "ui_test_window.h"

#include <gtest/gtest.h>
#include <string>

namespace BrowseDialogTest {

using KSystem::FileFilter;
using KovaraTest::WindowText;

std::string Bytes(const KSystem::KArray<char> &array)
{
    return std::string(array.GetBuffer(), array.GetLength());
}

TEST(BrowseDialog, FilterTextByteForByte)
{
    KSystem::KArray<char> output;
    char *pszFilter = KSystem::BuildFileFilter(output, nullptr);
    ASSERT_NE(nullptr, pszFilter);
    EXPECT_EQ(std::string("all files\0*.*\0\0", 15), Bytes(output));

    const FileFilter pairs[] = {{L"Images", L"bmp;png"}, {L"Text", L"txt"}, {nullptr, nullptr}};
    ASSERT_NE(nullptr, KSystem::BuildFileFilter(output, pairs));
    EXPECT_EQ(std::string("Images\0*.bmp;*.png\0Text\0*.txt\0\0", 32), Bytes(output));

    const FileFilter empty[] = {{L"Empty", L""}, {L"None", nullptr}, {nullptr, L"ignored"}};
    ASSERT_NE(nullptr, KSystem::BuildFileFilter(output, empty));
    EXPECT_EQ(std::string("Empty\0*.\0None\0*.\0\0", 19), Bytes(output));

    // Japanese descriptions in the ANSI code page.
    const FileFilter japanese[] = {{L"画像ファイル", L"qdi"}, {nullptr, nullptr}};
    ASSERT_NE(nullptr, KSystem::BuildFileFilter(output, japanese));
    const std::string expected = std::string("画像ファイル") + std::string("\0*.qdi\0\0", 9);
    EXPECT_EQ(expected, Bytes(output));

    const FileFilter none[] = {{nullptr, L"txt"}};
    EXPECT_EQ(nullptr, KSystem::BuildFileFilter(output, none));
}

// A folder of this test process with one file in it.
class BrowseFolderFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Wine's folder browser does not select a folder inside the user's
        // profile (where the temporary folder lies), so the folder lies at the
        // drive's root, named by the process so that test runs stay apart.
        m_folder = L"C:\\browse_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
        HANDLE hFile = ::CreateFileW((m_folder + L"\\pick.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     0, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            ::CloseHandle(hFile);
    }
    void TearDown() override
    {
        ::DeleteFileW((m_folder + L"\\pick.txt").c_str());
        ::DeleteFileW((m_folder + L"\\saved.txt").c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }

    std::wstring m_folder;
};

// What the driver saw of a dialog.
struct Seen
{
    bool m_bFound = false;
    std::wstring m_title;
    DWORD m_nThread = 0;
    HWND m_hOwner = nullptr;
    std::wstring m_selected; // folder browser: the selected tree item
};

// Waits for a file dialog (its name field is up and it is visible), notes
// it, types the name (none: no typing) and presses the button.
void DriveFileDialog(Seen &seen, const wchar_t *pwszName, int nButton)
{
    HWND hDialog = KovaraTest::WaitForDialog(
        [](HWND hWnd) { return KovaraTest::FileNameFieldOf(hWnd) != 0 && ::IsWindowVisible(hWnd); });
    if (hDialog == nullptr)
        return;
    ::Sleep(300); // let the dialog finish filling its lists
    seen.m_bFound = true;
    seen.m_title = WindowText(hDialog);
    seen.m_nThread = ::GetWindowThreadProcessId(hDialog, nullptr);
    seen.m_hOwner = ::GetWindow(hDialog, GW_OWNER);
    if (pwszName != nullptr)
        KovaraTest::TypeText(hDialog, KovaraTest::FileNameFieldOf(hDialog), pwszName);
    KovaraTest::Press(hDialog, nButton);
    if (!KovaraTest::WaitGone(hDialog, 30000))
        ::PostMessageW(hDialog, WM_COMMAND, IDCANCEL, 0);
}

TEST_F(BrowseFolderFixture, OpenDialogReturnsTheTypedName)
{
    KSystem::KString result(L"untouched");
    Seen seen;
    KovaraTest::DriverThread driver([&] { DriveFileDialog(seen, L"pick.txt", IDOK); });
    EXPECT_EQ(0, KSystem::BrowseOpenFile(result, nullptr, m_folder.c_str(), nullptr, nullptr));
    driver.Join();
    ASSERT_TRUE(seen.m_bFound);
    EXPECT_TRUE(seen.m_title == L"ファイルを開く");
    EXPECT_EQ(::GetCurrentThreadId(), seen.m_nThread) << "no window: the caller's thread";
    EXPECT_EQ(nullptr, seen.m_hOwner);
    EXPECT_TRUE(KovaraTest::PathKey(result.GetTerminatedText()) == KovaraTest::PathKey(m_folder + L"\\pick.txt"));
}

TEST_F(BrowseFolderFixture, SaveDialogRunsOnTheWindowThreadOwnedByTheWindow)
{
    KovaraTest::UITestWindow window;
    ASSERT_NE(nullptr, window.Handle());
    const FileFilter filters[] = {{L"テキスト", L"txt"}, {nullptr, nullptr}};
    KSystem::KString result;
    Seen seen;
    KovaraTest::DriverThread driver([&] { DriveFileDialog(seen, L"saved.txt", IDOK); });
    EXPECT_EQ(0, KSystem::BrowseSaveFile(result, nullptr, m_folder.c_str(), filters, &window));
    driver.Join();
    ASSERT_TRUE(seen.m_bFound);
    EXPECT_TRUE(seen.m_title == L"ファイルを保存");
    EXPECT_EQ(window.ThreadId(), seen.m_nThread);
    EXPECT_EQ(window.Handle(), seen.m_hOwner);
    EXPECT_EQ(1, window.AcceptedCount());
    EXPECT_TRUE(KovaraTest::PathKey(result.GetTerminatedText()) == KovaraTest::PathKey(m_folder + L"\\saved.txt"));

    // A window that refuses: the caller's thread runs the dialog, still
    // owned by the window.  Cancel leaves the result alone.
    window.Refuse(true);
    KSystem::KString kept(L"untouched");
    Seen refused;
    KovaraTest::DriverThread canceller([&] { DriveFileDialog(refused, L"ignored.txt", IDCANCEL); });
    EXPECT_EQ(1, KSystem::BrowseSaveFile(kept, L"保存先", m_folder.c_str(), filters, &window));
    canceller.Join();
    ASSERT_TRUE(refused.m_bFound);
    EXPECT_TRUE(refused.m_title == L"保存先");
    EXPECT_EQ(::GetCurrentThreadId(), refused.m_nThread);
    EXPECT_EQ(window.Handle(), refused.m_hOwner);
    EXPECT_TRUE(kept == L"untouched");
}

struct ChildSearch
{
    const wchar_t *pwszText;
    bool bFound;
};

BOOL CALLBACK MatchChildText(HWND hWnd, LPARAM lParam)
{
    ChildSearch &search = *reinterpret_cast<ChildSearch *>(lParam);
    if (WindowText(hWnd) == search.pwszText)
    {
        search.bFound = true;
        return FALSE;
    }
    return TRUE;
}

// The text when an item of the dialog shows it, else empty.
std::wstring ChildWithText(HWND hDialog, const wchar_t *pwszText)
{
    ChildSearch search = {pwszText, false};
    ::EnumChildWindows(hDialog, &MatchChildText, reinterpret_cast<LPARAM>(&search));
    return search.bFound ? pwszText : L"";
}

TEST_F(BrowseFolderFixture, FolderBrowserStartsAtTheFolderAndReturnsIt)
{
    KovaraTest::UITestWindow window;
    ASSERT_NE(nullptr, window.Handle());
    KSystem::KString result;
    Seen seen;
    std::wstring tested;
    KovaraTest::DriverThread driver([&] {
        HWND hDialog = KovaraTest::WaitForDialog([](HWND hWnd) {
            return ::FindWindowExW(hWnd, nullptr, L"SysTreeView32", nullptr) != nullptr && ::IsWindowVisible(hWnd);
        });
        if (hDialog == nullptr)
            return;
        seen.m_bFound = true;
        seen.m_nThread = ::GetWindowThreadProcessId(hDialog, nullptr);
        seen.m_hOwner = ::GetWindow(hDialog, GW_OWNER);
        seen.m_title = ChildWithText(hDialog, L"ディレクトリ選択");
        // The selection is made once the browser is initialised, which on a
        // loaded emulated PC can take most of a minute.
        const DWORD nStart = ::GetTickCount();
        while (KovaraTest::PathKey(KovaraTest::SelectedTreeItem(hDialog)) !=
                   KovaraTest::PathKey(L"browse_" + std::to_wstring(::GetCurrentProcessId())) &&
               ::GetTickCount() - nStart < 90000)
            ::Sleep(50);
        seen.m_selected = KovaraTest::SelectedTreeItem(hDialog);
        KovaraTest::Press(hDialog, IDOK);
        if (!KovaraTest::WaitGone(hDialog, 30000))
            ::PostMessageW(hDialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(0, KSystem::BrowseFolder(result, nullptr, m_folder.c_str(),
                                       static_cast<KovaraGL::KGLAbstractWindow *>(&window)));
    driver.Join();
    ASSERT_TRUE(seen.m_bFound);
    EXPECT_EQ(window.ThreadId(), seen.m_nThread);
    EXPECT_EQ(window.Handle(), seen.m_hOwner);
    EXPECT_TRUE(KovaraTest::PathKey(seen.m_selected) == KovaraTest::PathKey(L"browse_" + std::to_wstring(::GetCurrentProcessId())));
    EXPECT_TRUE(KovaraTest::PathKey(result.GetTerminatedText()) == KovaraTest::PathKey(m_folder));
    EXPECT_TRUE(::IsWindowEnabled(window.Handle()));
    EXPECT_TRUE(seen.m_title == L"ディレクトリ選択") << "the default title is shown";
}

} // namespace BrowseDialogTest
