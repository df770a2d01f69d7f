// The updater program as a user meets it: "updater.exe" copied into an
// installation folder and started from another working folder with
// "/version 1" while "the game" (std_app_host) holds its single-instance
// mutex; the version list and the file come from the loopback server, and
// the program's message boxes and progress dialog are read and answered
// from this process by the box driver.
#include "app_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/kovara/dialog_driver.h"
#include "tests/support/kovara/http_test_server.h"
#include "tests/support/test_isolation.h"

#include "base/nsl_win32.h"
#include "codec/kcl_crc32_context.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using AppsTest::Utf8;

namespace {

const wchar_t kEndApplication[] = L"アプリケーションを終了してください";
const char kCaptionUtf8[] = "\xE6\x9B\xB4\xE6\x96\xB0"; // "更新"
const wchar_t kCaption[] = L"更新";

// A loaded machine may take a while to start a program and bring up a
// window.
const DWORD kStartTimeout = 180000;

AppsTest::Bytes Text(const std::string &s)
{
    return AppsTest::Bytes(s.begin(), s.end());
}

bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The loopback server with one slow file: the first block of "/up/slow.bin"
// goes at once, the rest only once the test releases it (or after a minute),
// so the test reads the progress dialog while the download stands still.
class SlowServer : public HttpTest::TestServer
{
public:
    static constexpr size_t Block = 65536;
    static constexpr size_t Size = 3 * Block;

    SlowServer()
        : m_hFirstSent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_hRelease(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        m_body.resize(Size);
        for (size_t i = 0; i < Size; ++i)
            m_body[i] = static_cast<char>('0' + i % 43);
    }
    ~SlowServer()
    {
        Release();
        Stop();
        CloseHandle(m_hFirstSent);
        CloseHandle(m_hRelease);
    }
    const std::string &Body() const { return m_body; }
    bool WaitFirstSent(DWORD nTimeout) { return WaitForSingleObject(m_hFirstSent, nTimeout) == WAIT_OBJECT_0; }
    void Release() { SetEvent(m_hRelease); }

    void OnRequest(KSystem::KSyncSocket *pConnection, const KSystem::KString &strMethod,
                   const KSystem::KString &strPath, KSystem::KObjectArray<KSystem::KString> &arrayLines) override
    {
        if (HttpTest::Narrow(strPath) != "/up/slow.bin")
        {
            TestServer::OnRequest(pConnection, strMethod, strPath, arrayLines);
            return;
        }
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(Size) + "\r\n\r\n";
        pConnection->Write(head.data(), static_cast<uint32_t>(head.size()));
        pConnection->Write(m_body.data(), static_cast<uint32_t>(Block));
        SetEvent(m_hFirstSent);
        WaitForSingleObject(m_hRelease, 60000);
        pConnection->Write(m_body.data() + Block, static_cast<uint32_t>(Size - Block));
        DropConnection(pConnection);
    }

private:
    HANDLE m_hFirstSent;
    HANDLE m_hRelease;
    std::string m_body;
};

// A program started by the test, ended by its own handle if it outlives
// the test.  One given an environment is a console program and gets no
// console window.
struct Child
{
    PROCESS_INFORMATION m_info = {};
    bool m_bStarted = false;

    bool Start(const std::wstring &program, const std::wstring &arguments, const std::wstring &folder,
               std::vector<wchar_t> *pEnvironment = nullptr)
    {
        std::wstring command = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        m_bStarted = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                                    pEnvironment != nullptr ? CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW : 0,
                                    pEnvironment != nullptr ? pEnvironment->data() : nullptr, folder.c_str(), &startup,
                                    &m_info) != 0;
        return m_bStarted;
    }
    // The exit code, or 0xDEADBEEF when the program had to be ended.
    DWORD Wait(DWORD nTimeout)
    {
        if (!m_bStarted)
            return 0xDEADBEEFu;
        DWORD nCode = 0xDEADBEEFu;
        if (WaitForSingleObject(m_info.hProcess, nTimeout) == WAIT_OBJECT_0)
            GetExitCodeProcess(m_info.hProcess, &nCode);
        else
        {
            TerminateProcess(m_info.hProcess, 99);
            WaitForSingleObject(m_info.hProcess, 10000);
        }
        CloseHandle(m_info.hThread);
        CloseHandle(m_info.hProcess);
        m_bStarted = false;
        return nCode;
    }
    ~Child() { Wait(0); }
};

class UpdaterProgramTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { KSystem::Initialize(); }
    static void TearDownTestSuite() { KSystem::Finalize(); }

    void SetUp() override
    {
        const std::wstring stem = L"updater_program_" + std::to_wstring(m_nNext++);
        m_root = AppsTest::TempPath(stem);
        m_install = m_root + L"\\install";
        m_game = m_root + L"\\game";
        for (const std::wstring &folder : {m_root, m_install, m_game})
            CreateDirectoryW(folder.c_str(), nullptr);
        m_boot = "updprog_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(m_nNext);
        m_marker = m_root + L"\\started.txt";
        m_updater = m_install + L"\\updater.exe";
        ASSERT_TRUE(
            CopyFileW((nolvix_test::ProgramFolder() + L"..\\..\\apps\\updater.exe").c_str(), m_updater.c_str(), FALSE));
    }
    void TearDown() override { AppsTest::RemoveTree(m_root); }

    // "updater.xml" in the working folder the updater starts in (not its
    // own folder), with the update keys given.
    void WriteEnvironment(const std::string &update)
    {
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dorvane><display caption=\"" +
                                 std::string(kCaptionUtf8) + "\" boot_name=\"" + m_boot +
                                 "\"/><vm multi_boot=\"true\"/><install log_file=\"" + Utf8(m_install) +
                                 "\\uninst.log\"/><update " + update + "/></dorvane>";
        AppsTest::WriteBytes(m_root + L"\\updater.xml", Text(text));
    }
    std::string MarkerCommand()
    {
        return "cmd=\"&quot;" + Utf8(nolvix_test::ProgramFolder()) + "marker_writer.exe&quot; " + Utf8(m_marker) +
               " /version 2\"";
    }

    // "The game": the standard application host of the same boot name,
    // holding its mutex until the hold event is set.
    bool StartGame(Child &game)
    {
        AppsTest::WriteBytes(m_game + L"\\environment.xml",
                             Text("<dorvane><display boot_name=\"" + m_boot + "\"/></dorvane>"));
        m_hold = L"updprog_hold_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(m_nNext);
        std::vector<wchar_t> environment = nolvix_test::EnvironmentBlockWith(
            {{L"STD_APP_HOST_REPORT", m_game + L"\\report.txt"}, {L"STD_APP_HOST_HOLD", m_hold}});
        HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, (m_hold + L"_ready").c_str());
        const bool bStarted =
            game.Start(nolvix_test::ProgramFolder() + L"std_app_host.exe", L"", m_game, &environment) &&
            WaitForSingleObject(hReady, kStartTimeout) == WAIT_OBJECT_0;
        CloseHandle(hReady);
        return bStarted;
    }
    void EndGame()
    {
        HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, m_hold.c_str());
        SetEvent(hRelease);
        CloseHandle(hRelease);
    }

    // The program's next message box, read and answered with the button:
    // its text (empty when none came), its caption, and when it was seen and
    // when it had gone.
    struct Box
    {
        std::wstring m_text, m_caption;
        DWORD m_nSeen = 0, m_nGone = 0;
    };
    static Box Answer(Child &program, int nButton)
    {
        Box box;
        HWND hBox = KovaraTest::WaitForMessageBoxOf(program.m_info.dwProcessId, program.m_info.hProcess, kStartTimeout);
        if (hBox == nullptr)
            return box;
        box.m_nSeen = GetTickCount();
        box.m_text = KovaraTest::ItemText(hBox, KovaraTest::kMessageBoxTextId);
        box.m_caption = KovaraTest::WindowText(hBox);
        KovaraTest::Press(hBox, nButton);
        KovaraTest::WaitGone(hBox);
        box.m_nGone = GetTickCount();
        return box;
    }
    // The restarted program creates the marker before it writes its line:
    // written means not empty.
    bool MarkerWritten()
    {
        for (const ULONGLONG nDeadline = GetTickCount64() + 120000;
             AppsTest::ReadBytes(m_marker).empty() && GetTickCount64() < nDeadline;)
            Sleep(100);
        return !AppsTest::ReadBytes(m_marker).empty();
    }

    std::wstring m_root, m_install, m_game, m_marker, m_updater, m_hold;
    std::string m_boot;
    static int m_nNext;
};
int UpdaterProgramTest::m_nNext = 0;

// The question comes while the game runs, no sooner than every 2 s; after
// the game has ended the package is downloaded into the program's own
// folder (not the working folder) with the progress dialog showing the
// package, the file and the bytes so far, the file is logged, and the
// update command is started (which the run reports with -1).
TEST_F(UpdaterProgramTest, WaitsForTheGameThenUpdatesItsOwnFolderAndRestarts)
{
    SlowServer server;
    ASSERT_TRUE(server.Start());
    char szCRC[9];
    snprintf(szCRC, sizeof(szCRC), "%08X",
             KovaraCL::CRC32Context::Checksum(server.Body().data(), static_cast<uint32_t>(SlowServer::Size)));
    const std::string list = "<versions><package condition=\"version &lt; 2\" display_name=\"P\"><file "
                             "path=\"data\\slow.dat\" url=\"slow.bin\" size=\"" +
                             std::to_string(SlowServer::Size) + "\" crc32=\"" + szCRC + "\"/></package></versions>";
    server.SetRaw("/up/list.xml", AppsTest::HttpAnswer(list));
    WriteEnvironment("url=\"http://127.0.0.1:" + std::to_string(server.GetPort()) + "/up/list.xml\" " +
                     MarkerCommand());

    Child game;
    ASSERT_TRUE(StartGame(game));
    Child updater;
    ASSERT_TRUE(updater.Start(m_updater, L"/version 1", m_root));

    // Asked twice, answered OK; the game ends after the second answer.  A
    // lower bound only: once a box has gone, the updater waits 2 s before it
    // asks again.
    const Box first = Answer(updater, IDOK);
    const Box second = Answer(updater, IDOK);
    for (const Box *pBox : {&first, &second})
    {
        EXPECT_EQ(pBox->m_text, kEndApplication);
        EXPECT_EQ(pBox->m_caption, kCaption);
    }
    EXPECT_GE(second.m_nSeen - first.m_nGone, 1900u);
    EndGame();
    EXPECT_EQ(game.Wait(kStartTimeout), 0u);

    // The download stands still after its first block.
    ASSERT_TRUE(server.WaitFirstSent(kStartTimeout));
    HWND hDialog = KovaraTest::WaitForDialogOf(
        updater.m_info.dwProcessId, updater.m_info.hProcess,
        [](HWND hWnd) { return GetDlgItem(hWnd, 1000) != nullptr; }, kStartTimeout);
    ASSERT_NE(hDialog, nullptr);
    EXPECT_EQ(KovaraTest::WindowText(hDialog), kCaption);
    const std::wstring expected = L"P [1/1 files]\nslow.dat [64/192KB]";
    std::wstring message;
    for (int i = 0; i < 600 && message != expected; ++i, Sleep(100))
        message = KovaraTest::ItemText(hDialog, 1000);
    EXPECT_EQ(message, expected);
    server.Release();

    EXPECT_EQ(updater.Wait(kStartTimeout), 0xFFFFFFFFu);
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\data\\slow.dat"), Text(server.Body()));
    EXPECT_FALSE(Exists(m_root + L"\\data"));
    const AppsTest::Bytes log = AppsTest::ReadBytes(m_install + L"\\uninst.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("slow.dat"), std::string::npos);
    ASSERT_TRUE(MarkerWritten());
    EXPECT_EQ(AppsTest::ReadBytes(m_marker), Text("started /version 2"));
}

} // namespace

namespace {

// A file that stays in use: after ten attempts the progress dialog's box
// asks, Retry gives ten more (so the next question comes no sooner than a
// second later), and Cancel with a rename list configured leaves the new
// file beside the old one, appends the pair to the list and still starts
// the command.
TEST_F(UpdaterProgramTest, FileInUseIsAskedForThenLeftToTheRenameList)
{
    HttpTest::TestServer server;
    ASSERT_TRUE(server.Start());
    // "123456789": CRC-32 CBF43926.
    const std::string list = "<versions><package condition=\"1\" display_name=\"P\"><file path=\"a.dat\" "
                             "url=\"a.bin\" size=\"9\" crc32=\"CBF43926\"/></package></versions>";
    server.SetRaw("/up/list.xml", AppsTest::HttpAnswer(list));
    server.SetRaw("/up/a.bin", AppsTest::HttpAnswer("123456789"));
    const std::wstring renameList = m_root + L"\\rename.xml";
    WriteEnvironment("url=\"http://127.0.0.1:" + std::to_string(server.GetPort()) + "/up/list.xml\" " +
                     MarkerCommand() + " rename_list=\"" + Utf8(renameList) + "\"");
    AppsTest::WriteBytes(m_install + L"\\a.dat", Text("old"));
    HANDLE hHeld = CreateFileW((m_install + L"\\a.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);

    Child updater;
    ASSERT_TRUE(updater.Start(m_updater, L"/version 1", m_root));
    const Box retry = Answer(updater, IDRETRY);
    const Box cancel = Answer(updater, IDCANCEL);
    CloseHandle(hHeld);
    const DWORD nExit = updater.Wait(kStartTimeout);

    for (const Box *pBox : {&retry, &cancel})
    {
        EXPECT_EQ(pBox->m_text, L"ファイルの置き換えに失敗しました。");
        EXPECT_EQ(pBox->m_caption, kCaption);
    }
    EXPECT_GE(cancel.m_nSeen - retry.m_nGone, 900u);
    EXPECT_EQ(nExit, 0xFFFFFFFFu);
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat"), Text("old"));
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat.tmp"), Text("123456789"));
    const AppsTest::Bytes renames = AppsTest::ReadBytes(renameList);
    EXPECT_NE(std::string(renames.begin(), renames.end()).find("a.dat.tmp"), std::string::npos);
    EXPECT_TRUE(MarkerWritten());
}

} // namespace
