// The launcher run in this process: a rename list completed at once, a
// destination that stays locked, entries the confinement drops, and the
// first item of the command line.  Boxes are answered through the prompt
// seam.
#include "app_test_support.h"
#include "tests/support/kovara/dialog_driver.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_launcher_application.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using AppsTest::Boxes;
using AppsTest::Bytes;
using AppsTest::Exists;
using AppsTest::TextBytes;
using AppsTest::Utf8;
using KovaraGL::KGLLauncherApplication;

namespace {

// Built from the path of an environment document, which lets Run aim the launcher at the file
// WriteEnvironment has just written.
typedef AppsTest::AtEnvironment<KGLLauncherApplication> Launcher;

// Gives each test its own folder and hooks the prompts, so a box raised inside this process lands
// in m_boxes instead of waiting for a user. A started program is observed only through the marker
// file, since it runs as a process of its own.
class LauncherRunTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The counter is static because a new fixture object is built for each test. The first
        // test uses launcher_0, and m_nNext is already 1 while its body runs.
        m_root = AppsTest::TempPath(L"launcher_" + std::to_wstring(m_nNext++));
        CreateDirectoryW(m_root.c_str(), nullptr);
        m_list = m_root + L"\\rename.xml";
        m_marker = m_root + L"\\opened.txt";
        // Child processes inherit the environment, so this must be set before a launcher runs; the
        // marker writer then gets its output path even though its command-line options are
        // dropped.
        SetEnvironmentVariableW(L"MARKER_WRITER_PATH", m_marker.c_str());
        m_pfnPrevious = nslSetPromptHook(AppsTest::AnswerBox, &m_boxes);
    }
    void TearDown() override
    {
        // The hook holds the address of m_boxes, a member of this fixture, so it has to be
        // replaced before the object goes away.
        nslSetPromptHook(m_pfnPrevious, nullptr);
        SetEnvironmentVariableW(L"MARKER_WRITER_PATH", nullptr);
        AppsTest::RemoveTree(m_root);
    }
    // environment.xml with the launcher's keys; the command opens the
    // marker writer (quoted, with options it must not get).
    std::wstring WriteEnvironment(bool bList, const std::string &failed = "")
    {
        // The failed argument is pasted as is inside the rename tag, so it must start with a space
        // and already be valid attribute text, for example failed_msg="..." with a leading blank.
        const std::wstring path = m_root + L"\\environment.xml";
        std::string launcher = "<launcher>";
        if (bList)
            launcher += "<rename src=\"" + Utf8(m_list) + "\"" + failed + "/>";
        // Once the entities are decoded, the command reads "<folder>marker_writer.exe"
        // <root>\wrong.txt /x, with only the program in quotes. ProgramFolder is joined without a
        // separator, so its result has to end in a backslash.
        launcher += "<default cmd_line=\"&quot;" + Utf8(nolvix_test::ProgramFolder()) + "marker_writer.exe&quot; " +
                    Utf8(m_root) + "\\wrong.txt /x\"/></launcher>";
        // The process id keeps boot_name different between test processes running at the same
        // time. The caption Game is the one later expected on the failure box. The launcher
        // element comes after the closing dorvane tag, beside it and not inside it.
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dorvane><display caption=\"Game\" "
                                 "boot_name=\"launch_" +
                                 std::to_string(GetCurrentProcessId()) + "\"/><vm multi_boot=\"true\"/></dorvane>" +
                                 launcher;
        AppsTest::WriteBytes(path, TextBytes(text));
        return path;
    }
    // Each pair is the temporary file first and its destination second. The paths go into the
    // attributes unescaped, so they must hold no ampersand or double quote.
    void WriteList(const std::vector<std::pair<std::wstring, std::wstring>> &entries)
    {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<list>";
        for (const auto &entry : entries)
            text += "<rename old=\"" + Utf8(entry.first) + "\" new=\"" + Utf8(entry.second) + "\"/>";
        AppsTest::WriteBytes(m_list, TextBytes(text + "</list>"));
    }
    // Returns the launcher's exit code: the tests expect 0 for a completed list and 1 for a failed
    // one. The installation folder is set before the run because the list entries are confined to
    // it.
    int Run(const std::wstring &environment)
    {
        Launcher launcher(environment);
        launcher.SetInstallationFolder(m_root.c_str());
        return KovaraGL::RunApplication(launcher, L"");
    }
    // The opened program may write its marker after Run has returned, so this polls every 100 ms
    // for up to two minutes. The last check decides the result, which also covers a file that
    // appears just at the deadline.
    bool Opened()
    {
        for (const ULONGLONG nDeadline = GetTickCount64() + 120000; !Exists(m_marker) && GetTickCount64() < nDeadline;)
            Sleep(100);
        return Exists(m_marker);
    }

    std::wstring m_root, m_list, m_marker;
    Boxes m_boxes;
    NSLPromptHook m_pfnPrevious = nullptr;
    static int m_nNext;
};
int LauncherRunTest::m_nNext = 0;

TEST_F(LauncherRunTest, ListWithoutTemporaryFilesCompletesAndOpensOnlyTheProgram)
{
    AppsTest::WriteBytes(m_root + L"\\b.dat.tmp", TextBytes("new b"));
    AppsTest::WriteBytes(m_root + L"\\b.dat", TextBytes("old b"));
    // a.dat.tmp is never created, so the first entry has nothing left to move. It must neither
    // fail the list nor stop the second entry.
    WriteList({{m_root + L"\\a.dat.tmp", m_root + L"\\a.dat"}, {m_root + L"\\b.dat.tmp", m_root + L"\\b.dat"}});
    EXPECT_EQ(Run(WriteEnvironment(true)), 0);
    EXPECT_TRUE(m_boxes.m_texts.empty());
    EXPECT_FALSE(Exists(m_list));
    EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\b.dat"), TextBytes("new b"));
    ASSERT_TRUE(Opened());
    // The options after the quoted program were dropped.
    EXPECT_EQ(AppsTest::ReadBytes(m_marker), TextBytes("started"));
    EXPECT_FALSE(Exists(m_root + L"\\wrong.txt"));
}

TEST_F(LauncherRunTest, LockedDestinationFailsKeepsTheListAndOpensNothing)
{
    // A three-digit suffix is an accepted temporary name, so the entry passes the name rule and
    // the failure comes from the lock alone.
    AppsTest::WriteBytes(m_root + L"\\a.dat.001", TextBytes("new"));
    AppsTest::WriteBytes(m_root + L"\\a.dat", TextBytes("old"));
    WriteList({{m_root + L"\\a.dat.001", m_root + L"\\a.dat"}});
    // Share mode 0 refuses every other open of a.dat, including one for deletion, so the
    // replacement cannot succeed until the handle is closed.
    HANDLE hLock = CreateFileW((m_root + L"\\a.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hLock, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Run(WriteEnvironment(true, " failed_msg=\"" + Utf8(L"更新できません") + "\"")), 1);
    CloseHandle(hLock);
    // Comparing whole vectors also proves that exactly one box was shown.
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"更新できません"});
    EXPECT_EQ(m_boxes.m_captions, std::vector<std::wstring>{L"Game"});
    EXPECT_TRUE(Exists(m_list));
    // Absence cannot be polled for, so a program started by mistake gets half a second to write
    // its marker.
    Sleep(500);
    EXPECT_FALSE(Exists(m_marker));
}

TEST_F(LauncherRunTest, DefaultFailureText)
{
    AppsTest::WriteBytes(m_root + L"\\a.dat.tmp", TextBytes("new"));
    AppsTest::WriteBytes(m_root + L"\\a.dat", TextBytes("old"));
    WriteList({{m_root + L"\\a.dat.tmp", m_root + L"\\a.dat"}});
    HANDLE hLock = CreateFileW((m_root + L"\\a.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Without a failed_msg attribute the launcher falls back to its built-in text.
    EXPECT_EQ(Run(WriteEnvironment(true)), 1);
    CloseHandle(hLock);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"ファイルの更新に失敗しました。"});
}

// Entries that would move another file over one of the installation, or
// reach outside it, are dropped; the list then counts as completed.
TEST_F(LauncherRunTest, EntriesOutsideTheRulesAreDropped)
{
    const std::wstring outside = AppsTest::TempPath(L"launcher_outside_" + std::to_wstring(m_nNext));
    CreateDirectoryW(outside.c_str(), nullptr);
    AppsTest::WriteBytes(m_root + L"\\save.dat", TextBytes("player's save"));
    AppsTest::WriteBytes(m_root + L"\\game.exe", TextBytes("game"));
    AppsTest::WriteBytes(outside + L"\\x.dll.tmp", TextBytes("evil"));
    // The first pair lies inside the folder, but save.dat is not game.exe plus a temporary suffix.
    // The second lies outside. The third begins with the installation folder and then climbs out
    // through "..", so a plain comparison of prefixes would let it pass.
    WriteList({{m_root + L"\\save.dat", m_root + L"\\game.exe"},
               {outside + L"\\x.dll.tmp", outside + L"\\x.dll"},
               {m_root + L"\\..\\" + outside.substr(outside.find_last_of(L'\\') + 1) + L"\\x.dll.tmp",
                m_root + L"\\..\\" + outside.substr(outside.find_last_of(L'\\') + 1) + L"\\x.dll"}});
    // Dropped entries do not count as failures: the run returns 0 and the list is deleted.
    EXPECT_EQ(Run(WriteEnvironment(true)), 0);
    EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\game.exe"), TextBytes("game"));
    EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\save.dat"), TextBytes("player's save"));
    EXPECT_FALSE(Exists(outside + L"\\x.dll"));
    EXPECT_FALSE(Exists(m_list));
    AppsTest::RemoveTree(outside);
}

TEST(LauncherRenameRule, Names)
{
    const std::wstring folder = AppsTest::TempPath(L"launcher_rule");
    struct Case
    {
        std::wstring m_old, m_new;
        bool m_bAllowed;
    };
    // The old name must be the new one plus .tmp in either case, or plus a dot and three digits:
    // .042 passes, while .42 is too short and .x42 is not all digits. The folder itself is no
    // valid destination. The folder name with an x appended shares its prefix but is a sibling, so
    // a match has to end at a separator.
    const Case cases[] = {
        {folder + L"\\a.dat.tmp", folder + L"\\a.dat", true},
        {folder + L"\\sub\\a.dat.TMP", folder + L"\\sub\\a.dat", true},
        {folder + L"\\a.dat.042", folder + L"\\a.dat", true},
        {folder + L"\\a.dat.42", folder + L"\\a.dat", false},
        {folder + L"\\a.dat.x42", folder + L"\\a.dat", false},
        {folder + L"\\a.dat.tmpx", folder + L"\\a.dat", false},
        {folder + L"\\b.dat.tmp", folder + L"\\a.dat", false},
        {folder + L"\\a.dat", folder + L"\\a.dat", false},
        {folder + L".tmp", folder, false},
        {folder + L"x\\a.dat.tmp", folder + L"x\\a.dat", false},
        {L"", L"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KGLLauncherApplication::IsAllowedReplacement(c.m_old.c_str(), c.m_new.c_str(), folder.c_str()),
                  c.m_bAllowed)
            << Utf8(c.m_old) << " -> " << Utf8(c.m_new);
}

// The launcher program copied into the test's folder, where it finds its
// environment document and which is its installation folder.
std::wstring CopyLauncherProgram(const std::wstring &folder)
{
    const std::wstring program = folder + L"\\launcher.exe";
    // An empty result reports a failed copy, which callers must assert on before running the
    // program.
    if (!CopyFileW((nolvix_test::ProgramFolder() + L"..\\..\\apps\\launcher.exe").c_str(), program.c_str(), FALSE))
        return std::wstring();
    return program;
}

// The launcher program completes a list (one temporary file gone, one
// replacement done, one entry outside the rules dropped), deletes it, shows
// nothing and opens only the program of its command line.
TEST_F(LauncherRunTest, ProgramCompletesTheListAndOpensOnlyTheProgram)
{
    const std::wstring program = CopyLauncherProgram(m_root);
    ASSERT_FALSE(program.empty());
    AppsTest::WriteBytes(m_root + L"\\b.dat.tmp", TextBytes("new b"));
    AppsTest::WriteBytes(m_root + L"\\b.dat", TextBytes("old b"));
    AppsTest::WriteBytes(m_root + L"\\save.dat", TextBytes("player's save"));
    AppsTest::WriteBytes(m_root + L"\\game.exe", TextBytes("game"));
    WriteList({{m_root + L"\\a.dat.tmp", m_root + L"\\a.dat"},
               {m_root + L"\\b.dat.tmp", m_root + L"\\b.dat"},
               {m_root + L"\\save.dat", m_root + L"\\game.exe"}});
    // The returned path is not needed, as the copied program finds environment.xml beside itself.
    WriteEnvironment(true);
    std::vector<std::wstring> boxes;
    // The prompt hook does not reach another process, so real windows are handled here. Pressing
    // OK lets the program end instead of waiting out the limit, and the saved text explains a
    // failure.
    EXPECT_EQ(AppsTest::RunProgramDriven(program, m_root, 120000,
                                         [&](HWND hWnd) {
                                             boxes.push_back(KovaraTest::ItemText(hWnd, KovaraTest::kMessageBoxTextId));
                                             KovaraTest::Press(hWnd, IDOK);
                                         }),
              0);
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : Utf8(boxes[0]));
    EXPECT_FALSE(Exists(m_list));
    EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\b.dat"), TextBytes("new b"));
    EXPECT_FALSE(Exists(m_root + L"\\b.dat.tmp"));
    EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\game.exe"), TextBytes("game"));
    EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\save.dat"), TextBytes("player's save"));
    ASSERT_TRUE(Opened());
    EXPECT_EQ(AppsTest::ReadBytes(m_marker), TextBytes("started"));
    EXPECT_FALSE(Exists(m_root + L"\\wrong.txt"));
}

// The launcher program beside a rename list whose destination stays
// locked: its failure text reaches the user, it ends with 1 and keeps the
// list.
TEST_F(LauncherRunTest, ProgramShowsTheFailureText)
{
    const std::wstring program = CopyLauncherProgram(m_root);
    ASSERT_FALSE(program.empty());
    WriteEnvironment(true);
    AppsTest::WriteBytes(m_root + L"\\a.dat.tmp", TextBytes("new"));
    AppsTest::WriteBytes(m_root + L"\\a.dat", TextBytes("old"));
    WriteList({{m_root + L"\\a.dat.tmp", m_root + L"\\a.dat"}});
    HANDLE hLock = CreateFileW((m_root + L"\\a.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hLock, INVALID_HANDLE_VALUE);
    std::wstring box;
    // The lock is held for the whole run and released only afterwards, so the program meets it
    // whenever it tries the replacement.
    EXPECT_EQ(AppsTest::RunProgramAnsweringBox(program, m_root, box, 120000), 1);
    EXPECT_EQ(box, L"ファイルの更新に失敗しました。");
    CloseHandle(hLock);
    EXPECT_TRUE(Exists(m_list));
    EXPECT_FALSE(Exists(m_marker));
}

} // namespace
