// The updater run in this process: its command line, the wait for the game,
// the missing or unreachable list, packages that fail, files still in use
// with and without a rename list, and the restart command.  Boxes are
// answered through the prompt seam; "the game" is a handle of its mutex.
#include "app_test_support.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_updater_application.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "tests/support/kovara/http_test_server.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

using AppsTest::Bytes;
using AppsTest::Utf8;
using KovaraGL::KGLUpdaterApplication;

namespace {

std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

// The switch names ignore case and may stand in quotes, and the number may follow with or without
// a space. A longer word such as "/versions" is not the switch, and a version without a number
// stays -1.
TEST(UpdaterCommandLine, Switches)
{
    struct Case
    {
        const wchar_t *m_pwszLine;
        int64_t m_nVersion;
        bool m_bServer;
    };
    const Case cases[] = {
        {L"/version 100", 100, false},
        {L"/VERSION100", 100, false},
        {L"/versions 5", -1, false},
        {L"\"C:\\Program Files\\App\\updater.exe\" /Version 7 /write_server", 7, true},
        {L"updater.exe '/version' 3", 3, false},
        {L"/write_serverx /version", -1, false},
        {L"", -1, false},
    };
    for (const Case &c : cases)
    {
        KGLUpdaterApplication updater;
        // Parsing reports success even when no known switch is present; what was found is told
        // only by the accessors.
        EXPECT_EQ(updater.ParseCommandLine(c.m_pwszLine), 0);
        EXPECT_EQ(updater.GetInstalledVersion(), c.m_nVersion) << Utf8(c.m_pwszLine);
        EXPECT_EQ(updater.IsWriteServerMode(), c.m_bServer) << Utf8(c.m_pwszLine);
    }
    KGLUpdaterApplication server;
    server.ParseCommandLine(L"updater.exe /write_server /parent:4242 /token:0123456789abcdef0011223344556677");
    EXPECT_EQ(server.GetParentProcessId(), 4242u);
    // The token is 32 hexadecimal digits. The first eight are the handshake, 0x01234567, and the
    // next eight the request word, 0x89ABCDEF.
    EXPECT_EQ(server.GetToken().GetHandshake(), 0x01234567u);
    EXPECT_EQ(server.GetToken().GetRequestWord(), 0x89ABCDEFu);
    KGLUpdaterApplication bad;
    // A parent that is not a number reads as 0, and a token of four digits is refused whole
    // instead of being used in part.
    bad.ParseCommandLine(L"/write_server /parent:x /token:0123");
    EXPECT_EQ(bad.GetParentProcessId(), 0u);
    EXPECT_FALSE(bad.GetToken().IsSet());
}

TEST(UpdaterDestination, IsTheProgramsFolderWhateverTheWorkingFolder)
{
    // The working folder belongs to the whole process, so it is saved and put back right after the
    // call, before a failing check could matter to other tests.
    wchar_t szSaved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szSaved);
    SetCurrentDirectoryW(nolvix_test::PrivateTempFolder().c_str());
    KGLUpdaterApplication updater;
    const KSystem::KString strFolder = updater.GetDestinationFolder();
    SetCurrentDirectoryW(szSaved);
    std::wstring expected = nolvix_test::ProgramFolder();
    // ProgramFolder ends in a backslash and the destination folder does not.
    expected.pop_back();
    EXPECT_EQ(std::wstring(strFolder.GetBuffer() != nullptr ? strFolder.GetBuffer() : L""), expected);
}

TEST(UpdaterProgress, TextsOfTheDialog)
{
    KGLUpdaterApplication updater;
    // The index counts from 0 and is shown from 1, so 0 of 2 reads "1/2". The name is what follows
    // the last separator of either kind: "data\\sub/a.dat" gives "a.dat".
    updater.OnBeginFile(L"Fix 2", 0, 2, 0, 0, L"a", L"data\\sub/a.dat", L"u");
    EXPECT_EQ(Str(updater.GetProgressText()), L"Fix 2 [1/2 files]\na.dat");
    struct Case
    {
        uint64_t m_nDone, m_nSize;
        const wchar_t *m_pwszMessage;
    };
    // Sizes are shown in whole kilobytes, rounded down: 2047 bytes give 1. The last row lies
    // beyond 32 bits, where 5 * 2^32 / 1024 is 20971520, so a narrower type would show a wrong
    // number.
    const Case cases[] = {
        {0, 0, L"Fix 2 [1/2 files]\na.dat [0/0KB]"},
        {2047, 10240, L"Fix 2 [1/2 files]\na.dat [1/10KB]"},
        {5ull << 32, 6ull << 32, L"Fix 2 [1/2 files]\na.dat [20971520/25165824KB]"},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(updater.OnProgress(c.m_nDone, c.m_nSize), 0);
        EXPECT_EQ(Str(updater.GetProgressMessage()), c.m_pwszMessage);
    }
    updater.OnBeginFile(L"Fix 2", 1, 2, 0, 0, L"b", L"b.dat", L"u");
    EXPECT_EQ(Str(updater.GetProgressText()), L"Fix 2 [2/2 files]\nb.dat");
}

// The boxes the run asked, with the answers a test gives.
struct Boxes
{
    // In the order the boxes appeared, so a test can compare the whole sequence.
    std::vector<std::wstring> m_texts;
    // Gets the text of the box and returns the button pressed. Left empty, each box is answered
    // with OK.
    std::function<int32_t(const std::wstring &)> m_answer;
};

// The context is the Boxes object registered with the hook. Prompts other than message boxes
// return 0 and are not recorded.
int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    Boxes *pBoxes = static_cast<Boxes *>(pContext);
    if (pRequest->nKind != NSL_PROMPT_MESSAGE_BOX)
        return 0;
    const std::wstring text = pRequest->pwszText != nullptr ? pRequest->pwszText : L"";
    pBoxes->m_texts.push_back(text);
    return pBoxes->m_answer ? pBoxes->m_answer(text) : IDOK;
}

// The real updater with its environment document at a path of the test's choice.
class Updater : public KGLUpdaterApplication
{
public:
    explicit Updater(const std::wstring &environment) : m_environment(environment) {}
    KSystem::KString &GetEnvironmentFileName(KSystem::KString &strName) override
    {
        strName = m_environment.c_str();
        return strName;
    }
    // The progress dialog's window while it is up.
    HWND DialogWindow() const { return m_dialog.GetDialogHandle(); }
    std::wstring m_environment;
};

// Gives each test its own folder tree, boot name and record of boxes. The install folder holds the
// files to be replaced, and the server folder stands in for the download site, with its plain path
// as the address.
class UpdaterRunTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The counter is static because the test framework makes a new fixture object for each
        // test.
        m_root = AppsTest::TempPath(L"updater_" + std::to_wstring(m_nNext++));
        m_install = m_root + L"\\install";
        m_server = m_root + L"\\server";
        CreateDirectoryW(m_root.c_str(), nullptr);
        CreateDirectoryW(m_install.c_str(), nullptr);
        CreateDirectoryW(m_server.c_str(), nullptr);
        // The counter has already moved on here: the first test in process 4321 has the folder
        // "updater_0" and the boot name "upd_4321_1". The process id keeps the name apart from
        // those of other test programs.
        m_boot = "upd_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(m_nNext);
        m_marker = m_root + L"\\started.txt";
        m_pfnPrevious = nslSetPromptHook(AnswerBox, &m_boxes);
    }
    void TearDown() override
    {
        // The hook holds a pointer to m_boxes, so it must be gone before the fixture is destroyed.
        nslSetPromptHook(m_pfnPrevious, nullptr);
        // Still open when a test never called EndGame, for instance after a cancelled wait.
        if (m_hGame != nullptr)
            CloseHandle(m_hGame);
        AppsTest::RemoveTree(m_root);
    }
    static Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
    static bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

    // "The game": a handle of the single-instance mutex.
    void StartGame()
    {
        // The boot name is plain ASCII, so widening it character by character is enough. The
        // prefix is the one an application uses for a boot name from its dorvane element.
        const std::wstring name = L"Nolvix4_App_" + std::wstring(m_boot.begin(), m_boot.end());
        // The mutex is not owned by anyone; what counts is that the name exists as long as a
        // handle is open.
        m_hGame = CreateMutexW(nullptr, FALSE, name.c_str());
    }
    void EndGame()
    {
        // Closing the last handle removes the name, which to the updater means that the game has
        // ended. The member is cleared so TearDown does not close the handle again.
        CloseHandle(m_hGame);
        m_hGame = nullptr;
    }

    // updater.xml with the update keys given (url, cmd, rename list).
    std::wstring WriteEnvironment(const std::string &update, const std::string &multiBoot = "true")
    {
        // With multi_boot "true", the default, the start-up check is skipped and a running game
        // meets the updater's own wait instead. The log lies in the install folder, where the
        // tests look for it.
        const std::wstring path = m_root + L"\\updater.xml";
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dorvane><display caption=\"Upd\" "
                                 "boot_name=\"" +
                                 m_boot + "\"/><vm multi_boot=\"" + multiBoot + "\"/><install log_file=\"" +
                                 Utf8(m_install) + "\\uninst.log\"/><update " + update + "/></dorvane>";
        AppsTest::WriteBytes(path, Text(text));
        return path;
    }
    // A command that writes the marker file.
    std::string MarkerCommand()
    {
        // The quote entities become real quotes when the attribute is read, so a program path with
        // spaces stays one argument.
        return "cmd=\"&quot;" + Utf8(nolvix_test::ProgramFolder()) + "marker_writer.exe&quot; " + Utf8(m_marker) +
               " /version 2\"";
    }
    // The file addresses inside the list are relative to it: "a.bin" is looked for beside list.xml
    // in the server folder.
    std::string ListURL() { return "url=\"" + Utf8(m_server) + "\\list.xml\""; }
    void WriteList(const std::string &packages)
    {
        AppsTest::WriteBytes(m_server + L"\\list.xml", Text("<versions>" + packages + "</versions>"));
    }
    // The marker, waited for at most two minutes (by the clock).  The
    // started program creates it before it writes its line: written means
    // not empty.
    bool MarkerWritten()
    {
        for (const ULONGLONG nDeadline = GetTickCount64() + 120000;
             AppsTest::ReadBytes(m_marker).empty() && GetTickCount64() < nDeadline;)
            Sleep(100);
        return !AppsTest::ReadBytes(m_marker).empty();
    }

    // Runs the whole application in this process and returns its result. The destination must be
    // set, because the default is the folder of the test program itself.
    int Run(const std::wstring &environment, const wchar_t *pwszCommandLine)
    {
        Updater updater(environment);
        updater.SetDestinationFolder(m_install.c_str());
        return KovaraGL::RunApplication(updater, pwszCommandLine);
    }

    std::wstring m_root, m_install, m_server, m_marker;
    std::string m_boot;
    Boxes m_boxes;
    // Null while no game is running.
    HANDLE m_hGame = nullptr;
    NSLPromptHook m_pfnPrevious = nullptr;
    // Shared by the tests of the derived fixture too, so their folders do not collide.
    static int m_nNext;
};
int UpdaterRunTest::m_nNext = 0;

// "123456789", CRC-32 CBF43926; "abc", CRC-32 352441C2.
const char kGoodFile[] = "<file path=\"a.dat\" url=\"a.bin\" size=\"9\" crc32=\"CBF43926\"/>";

// A command is configured but no address, so the run ends with its message and the result 0.
TEST_F(UpdaterRunTest, NoURLSaysThereIsNoUpdate)
{
    EXPECT_EQ(Run(WriteEnvironment(MarkerCommand()), L"/version 1"), 0);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"更新はありません"});
}

// The document is complete, so the missing switch is the sole reason to stop. The run shows no box
// at all.
TEST_F(UpdaterRunTest, WithoutVersionNothingHappens)
{
    EXPECT_EQ(Run(WriteEnvironment(ListURL() + " " + MarkerCommand()), L""), -1);
    EXPECT_TRUE(m_boxes.m_texts.empty());
}

// No list.xml is written, so fetching it fails. The user is told, and the configured command is
// started all the same.
TEST_F(UpdaterRunTest, UnreachableListStillStartsTheCommand)
{
    EXPECT_EQ(Run(WriteEnvironment(ListURL() + " " + MarkerCommand()), L"/version 1"), -1);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"更新情報を取得できませんでした"});
    EXPECT_TRUE(MarkerWritten());
}

TEST_F(UpdaterRunTest, SuccessReplacesLogsAndRestarts)
{
    AppsTest::WriteBytes(m_server + L"\\a.bin", Text("123456789"));
    AppsTest::WriteBytes(m_install + L"\\a.dat", Text("old"));
    // The condition is worked out with the number from the command line: version 1 is below 2, so
    // the package applies.
    WriteList(std::string("<package condition=\"version &lt; 2\" display_name=\"P\">") + kGoodFile + "</package>");
    // The result is -1 here just as in the failing runs, so success is judged by the file, the log
    // and the marker.
    EXPECT_EQ(Run(WriteEnvironment(ListURL() + " " + MarkerCommand()), L"/version 1"), -1);
    EXPECT_TRUE(m_boxes.m_texts.empty());
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat"), Text("123456789"));
    const Bytes log = AppsTest::ReadBytes(m_install + L"\\uninst.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("a.dat"), std::string::npos);
    ASSERT_TRUE(MarkerWritten());
    // The arguments come from the cmd attribute, hence version 2 and not the 1 given to the
    // updater.
    EXPECT_EQ(AppsTest::ReadBytes(m_marker), Text("started /version 2"));
}

TEST_F(UpdaterRunTest, SecondPackageFailingKeepsTheFirstAndStartsNothing)
{
    AppsTest::WriteBytes(m_server + L"\\a.bin", Text("123456789"));
    AppsTest::WriteBytes(m_server + L"\\b.bin", Text("abc"));
    AppsTest::WriteBytes(m_install + L"\\b.dat", Text("old"));
    // The CRC of the second package is wrong on purpose. There is no size attribute in its way, so
    // the checksum is what fails.
    WriteList(std::string("<package condition=\"1\" display_name=\"P\">") + kGoodFile +
              "</package><package condition=\"1\" display_name=\"Q\"><file path=\"b.dat\" url=\"b.bin\" "
              "crc32=\"00000001\"/></package>");
    EXPECT_EQ(Run(WriteEnvironment(ListURL() + " " + MarkerCommand()), L"/version 1"), -1);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"CRC が一致しません。"});
    // The first package is not rolled back: its file stays in place and is logged, while the old
    // b.dat is untouched.
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat"), Text("123456789"));
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\b.dat"), Text("old"));
    const Bytes log = AppsTest::ReadBytes(m_install + L"\\uninst.log");
    EXPECT_NE(std::string(log.begin(), log.end()).find("a.dat"), std::string::npos);
    // That something does not happen cannot be waited for, so a wrongly started command gets half
    // a second to create its marker.
    Sleep(500);
    EXPECT_FALSE(Exists(m_marker));
}

TEST_F(UpdaterRunTest, RunningGameIsAskedToEnd)
{
    StartGame();
    int nAsked = 0;
    // The first OK is given while the mutex still exists, so the updater must ask again. The
    // second answer ends the game first, and the run goes on to the message that there is no
    // update.
    m_boxes.m_answer = [&](const std::wstring &) {
        if (++nAsked == 2)
            EndGame();
        return IDOK;
    };
    EXPECT_EQ(Run(WriteEnvironment(""), L"/version 1"), 0);
    EXPECT_EQ(m_boxes.m_texts, (std::vector<std::wstring>{L"アプリケーションを終了してください",
                                                          L"アプリケーションを終了してください", L"更新はありません"}));
}

// Cancel gives up at the first box, so the message about updates never appears.
TEST_F(UpdaterRunTest, CancelWhileTheGameRunsEnds)
{
    StartGame();
    m_boxes.m_answer = [](const std::wstring &) { return IDCANCEL; };
    EXPECT_EQ(Run(WriteEnvironment(""), L"/version 1"), -1);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"アプリケーションを終了してください"});
}

// The same mutex is now met by the start-up check, which ends the run with 2 before the updater's
// own wait could ask anything.
TEST_F(UpdaterRunTest, WithoutMultiBootTheStartUpEndsWithTwo)
{
    StartGame();
    EXPECT_EQ(Run(WriteEnvironment("", "false"), L"/version 1"), 2);
    EXPECT_TRUE(m_boxes.m_texts.empty());
}

// The first box is answered with Retry and the second with Cancel, so two boxes prove that the
// replacement was tried again. The rename list then decides whether the new file is kept for
// later.
TEST_F(UpdaterRunTest, FileInUseRetryThenCancel)
{
    struct Case
    {
        const char *m_pszName;
        bool m_bRenameList;
        int m_nResult;
    };
    const Case cases[] = {{"with a rename list", true, -1}, {"without", false, -1}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        // Both cases share one fixture, so the marker and the texts of the first must go before
        // the second is judged.
        DeleteFileW(m_marker.c_str());
        m_boxes.m_texts.clear();
        AppsTest::WriteBytes(m_server + L"\\a.bin", Text("123456789"));
        AppsTest::WriteBytes(m_install + L"\\a.dat", Text("old"));
        WriteList(std::string("<package condition=\"1\" display_name=\"P\">") + kGoodFile + "</package>");
        const std::wstring renameList = m_root + L"\\rename.xml";
        DeleteFileW(renameList.c_str());
        std::string update = ListURL() + " " + MarkerCommand();
        if (c.m_bRenameList)
            update += " rename_list=\"" + Utf8(renameList) + "\"";
        int nAsked = 0;
        m_boxes.m_answer = [&](const std::wstring &) { return ++nAsked == 1 ? IDRETRY : IDCANCEL; };
        // Shares reading only: the updater can read the old file but cannot write, move or delete
        // it.
        HANDLE hHeld = CreateFileW((m_install + L"\\a.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
        const int nResult = Run(WriteEnvironment(update), L"/version 1");
        // Released only after the run has ended, so both attempts meet the held file.
        CloseHandle(hHeld);
        EXPECT_EQ(nResult, c.m_nResult);
        EXPECT_EQ(m_boxes.m_texts, (std::vector<std::wstring>{L"ファイルの置き換えに失敗しました。",
                                                              L"ファイルの置き換えに失敗しました。"}));
        EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat"), Text("old"));
        // Without a rename list there is no such file, and reading it gives no bytes.
        const Bytes list = AppsTest::ReadBytes(renameList);
        const std::string listText(list.begin(), list.end());
        // With the list, the finished download stays beside the old file as a.dat.tmp, its name is
        // recorded and the command starts. Without it, the temporary is removed and nothing
        // starts.
        if (c.m_bRenameList)
        {
            EXPECT_NE(listText.find("a.dat.tmp"), std::string::npos) << listText << Utf8(renameList);
            EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat.tmp"), Text("123456789"));
            EXPECT_TRUE(MarkerWritten());
        }
        else
        {
            EXPECT_TRUE(list.empty());
            EXPECT_FALSE(Exists(m_install + L"\\a.dat.tmp"));
            Sleep(500);
            EXPECT_FALSE(Exists(m_marker));
        }
        // The first case leaves this file behind, and the second one checks that it is absent.
        DeleteFileW((m_install + L"\\a.dat.tmp").c_str());
    }
}

} // namespace

namespace {

// A download that never ends (the loopback server's endless answer) until
// the progress dialog's Cancel is pressed: the run ends with -1, the old
// file stays and no temporary is left.
class UpdaterCancelTest : public UpdaterRunTest
{
protected:
    // Runs once before the first test of this suite, so the library is ready before a test starts
    // its server; the matching Finalize runs after the last.
    static void SetUpTestSuite() { KSystem::Initialize(); }
    static void TearDownTestSuite() { KSystem::Finalize(); }
};

// RunApplication keeps this thread busy until the run ends, so a second thread has to press the
// button.
TEST_F(UpdaterCancelTest, CancelInTheProgressDialogEnds)
{
    HttpTest::TestServer server;
    ASSERT_TRUE(server.Start());
    // Seen from /up/list.xml, "../endless" is /endless on the same server. The size is large
    // enough that the download does not count as finished before the button is pressed.
    const std::string list = "<versions><package condition=\"1\" display_name=\"P\"><file path=\"a.dat\" "
                             "url=\"../endless\" size=\"1000000000\"/></package></versions>";
    server.SetRaw("/up/list.xml", AppsTest::HttpAnswer(list));
    AppsTest::WriteBytes(m_install + L"\\a.dat", Text("old"));
    const std::string url = "url=\"http://127.0.0.1:" + std::to_string(server.GetPort()) + "/up/list.xml\"";
    // Made here and not by Run, because the other thread needs the object to find its dialog. The
    // command is configured to show that a cancelled run does not start it.
    Updater updater(WriteEnvironment(url + " " + MarkerCommand()));
    updater.SetDestinationFolder(m_install.c_str());
    // Both flags are used by two threads, hence atomic.
    std::atomic<bool> bPressed(false);
    std::atomic<bool> bDone(false);
    std::thread presser([&] {
        // Waits (at most a minute) for the dialog and for bytes to flow.
        for (int i = 0; i < 600 && !bDone; ++i)
        {
            HWND hDialog = updater.DialogWindow();
            // Waiting for sent bytes as well makes sure that the press falls into the running
            // download and not into the fetching of the list.
            if (hDialog != nullptr && server.EndlessSent() > 0)
            {
                // Posted and not sent: the message waits in the queue of the dialog's thread, and
                // this thread does not depend on when it is handled.
                PostMessageW(hDialog, WM_COMMAND, MAKEWPARAM(2, BN_CLICKED), 0);
                bPressed = true;
                return;
            }
            Sleep(100);
        }
    });
    const int nResult = KovaraGL::RunApplication(updater, L"/version 1");
    // Set before the join, so a presser that never found the dialog stops at its next look instead
    // of using up its minute.
    bDone = true;
    // The thread uses updater and server, so it must end before they are destroyed. Nothing
    // between its start and this line may return, since destroying a thread that was not joined
    // ends the program.
    presser.join();
    EXPECT_TRUE(bPressed);
    // Pressing Cancel is the user's own choice and not a failure, so no error box may follow it.
    EXPECT_TRUE(m_boxes.m_texts.empty()) << Utf8(m_boxes.m_texts.empty() ? L"" : m_boxes.m_texts[0]);
    EXPECT_EQ(nResult, -1);
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.dat"), Text("old"));
    EXPECT_FALSE(Exists(m_install + L"\\a.dat.tmp"));
    Sleep(500);
    EXPECT_FALSE(Exists(m_marker));
}

} // namespace
