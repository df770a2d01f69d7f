// The install log: its tree as entries are added, and the removal of what it
// lists (deferred deletions, foreign files, entries outside the
// installation, the oldest systems' WININIT.INI).
#include "app_test_support.h"
#include "tests/support/install_log_fixture.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_setup_file_manager.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using KovaraGL::KGLSetupFileManager;
using KSystem::KXMLDocument;

namespace {

// Gives an empty string for a KString whose buffer is null, such as a missing attribute may leave,
// so Shape can append the result without a check.
std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

// The element tree in one line: tag(path,created){children}.
std::wstring Shape(KXMLDocument *pNode)
{
    // Works depth first and in document order. A file element has no created attribute and becomes
    // file(a.dat), a folder becomes directory(data,1), and an element without a path is its bare
    // tag.
    std::wstring text = Str(pNode->GetTag());
    if (pNode->GetAttribute(L"path") != nullptr)
    {
        text += L"(" + Str(pNode->GetAttrString(L"path"));
        if (pNode->GetAttribute(L"created") != nullptr)
            text += L"," + Str(pNode->GetAttrString(L"created"));
        text += L")";
    }
    std::wstring children;
    for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
        if (pNode->GetChildAt(i)->GetNodeType() == KXMLDocument::nodeElement)
            children += Shape(pNode->GetChildAt(i));
    // Braces appear only around element children, so an empty log reads "setup" and not "setup{}".
    // Siblings follow each other without a separator.
    return children.empty() ? text : text + L"{" + children + L"}";
}

// A log without a setup element gives an empty string, which fails the comparison instead of
// following a null pointer.
std::wstring LogShape(KGLSetupFileManager &log)
{
    KXMLDocument *pSetup = log.GetDocument().GetChild(L"setup");
    return pSetup != nullptr ? Shape(pSetup) : L"";
}

// The order of the calls decides the tree, because a new path is placed below a folder that is
// already listed. That is why folders and files are separate lists, applied one after the other.
struct TreeCase
{
    const char *m_pszName;
    std::vector<const wchar_t *> m_directories; // GetDirectory first
    std::vector<const wchar_t *> m_files;       // then AddFile
    const wchar_t *m_pwszShape;
};

TEST(SetupFileManager, TreeFollowsTheAddedPaths)
{
    // A folder with no listed parent becomes one element with its whole path, not one per level.
    // Once C:\Games\App\data is listed, data\sub\b.dat adds only "sub" below it. C:\Games\AppX
    // shares the letters of C:\Games\App but not a whole path part, so it stands beside it. Where
    // spellings differ only in case, the first one stays.
    const TreeCase cases[] = {
        {"first file", {}, {L"C:\\Games\\App\\data\\a.dat"}, L"setup{directory(C:\\Games\\App\\data,1){file(a.dat)}}"},
        {"prefix nests",
         {},
         {L"C:\\Games\\App\\data\\a.dat", L"C:\\Games\\App\\data\\sub\\b.dat"},
         L"setup{directory(C:\\Games\\App\\data,1){file(a.dat)directory(sub,1){file(b.dat)}}}"},
        {"folder given first",
         {L"C:\\Games\\App"},
         {L"C:\\Games\\App\\data\\a.dat"},
         L"setup{directory(C:\\Games\\App,1){directory(data,1){file(a.dat)}}}"},
        {"same file in other case",
         {},
         {L"C:\\Games\\App\\a.dat", L"c:\\games\\APP\\A.DAT"},
         L"setup{directory(C:\\Games\\App,1){file(a.dat)}}"},
        {"prefix ends at a separator",
         {L"C:\\Games\\App"},
         {L"C:\\Games\\AppX\\a.dat"},
         L"setup{directory(C:\\Games\\App,1)directory(C:\\Games\\AppX,1){file(a.dat)}}"},
        {"forward slash descends",
         {L"C:\\Games\\App"},
         {L"C:\\Games\\App/x/y.dat"},
         L"setup{directory(C:\\Games\\App,1){directory(x,1){file(y.dat)}}}"},
        {"bare name under setup", {}, {L"readme.txt"}, L"setup{file(readme.txt)}"},
        {"empty folder is setup", {L""}, {}, L"setup"},
    };
    for (const TreeCase &c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        KGLSetupFileManager log;
        for (const wchar_t *pwszDir : c.m_directories)
            ASSERT_NE(log.GetDirectory(pwszDir), nullptr);
        for (const wchar_t *pwszFile : c.m_files)
            ASSERT_NE(log.AddFile(pwszFile), nullptr);
        EXPECT_EQ(LogShape(log), c.m_pwszShape);
    }
}

TEST(SetupFileManager, SameFileGivesTheSameElement)
{
    KGLSetupFileManager log;
    KXMLDocument *pFirst = log.AddFile(L"C:\\Games\\App\\a.dat");
    // Compares pointers, so a second element with equal content would fail too. A caller may keep
    // the element it got first.
    EXPECT_EQ(log.AddFile(L"C:\\GAMES\\app\\A.dat"), pFirst);
    EXPECT_EQ(KGLSetupFileManager::FindFile(log.GetDirectory(L"C:\\Games\\App"), L"A.DAT"), pFirst);
}

// The log as saved is the shared fixture, byte for byte: the patch
// program's reader is tested against the same text.
TEST(SetupFileManager, SavesTheLogThePatchProgramReads)
{
    KGLSetupFileManager log;
    // Asked for before the files, since the folders already listed decide where the files nest and
    // so change the saved text.
    ASSERT_NE(log.GetDirectory(InstallLogFixture::kFolders[0]), nullptr);
    for (const wchar_t *pwszFile : InstallLogFixture::kFiles)
        ASSERT_NE(log.AddFile(pwszFile), nullptr);
    const std::wstring path = AppsTest::TempPath(L"fixture_uninst.log");
    ASSERT_EQ(log.Save(path.c_str()), 0);
    const AppsTest::Bytes bytes = AppsTest::ReadBytes(path);
    AppsTest::RemoveFile(path);
    // Compared as raw bytes, so encoding, line ends, indentation and attribute order all count. A
    // change to the writer needs the same change in the fixture and in the reader tested against
    // it.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), InstallLogFixture::kWrittenLog);
}

// A folder of its own below the process's temporary folder, emptied at the
// end.
class RemovalTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The counter gives each test a folder name of its own, so files left by one test cannot
        // disturb the next.
        m_root = AppsTest::TempPath(L"setup_log_" + std::to_wstring(m_nNext++));
        CreateDirectoryW(m_root.c_str(), nullptr);
        m_install = m_root + L"\\App";
        // A sibling of the installation folder, so that "..\Outside" seen from App leads here.
        m_outside = m_root + L"\\Outside";
        CreateDirectoryW(m_install.c_str(), nullptr);
        CreateDirectoryW(m_outside.c_str(), nullptr);
    }
    void TearDown() override { AppsTest::RemoveTree(m_root); }

    static void Touch(const std::wstring &path) { AppsTest::WriteBytes(path, {1, 2, 3}); }
    static bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

    // The log saved into the installation folder and loaded back, as an
    // uninstaller finds it.
    void SaveAndLoad(KGLSetupFileManager &log)
    {
        // Loading into the same object replaces the tree built in memory by the saved one, so the
        // removal works from what the file holds. A failed ASSERT leaves only this helper, not the
        // test that called it.
        const std::wstring path = m_install + L"\\uninst.log";
        ASSERT_EQ(log.Save(path.c_str()), 0);
        ASSERT_EQ(log.Load(path.c_str()), 0);
    }

    std::wstring m_root, m_install, m_outside;
    static int m_nNext;
};
// Shared by all tests of the fixture, because GoogleTest builds a new fixture object for each test
// and a plain member would start at 0 again.
int RemovalTest::m_nNext = 0;

TEST_F(RemovalTest, FilesThenCreatedEmptyFoldersGo)
{
    const std::wstring data = m_install + L"\\data";
    const std::wstring kept = m_install + L"\\kept";
    CreateDirectoryW(data.c_str(), nullptr);
    CreateDirectoryW(kept.c_str(), nullptr);
    Touch(data + L"\\a.dat");
    Touch(kept + L"\\b.dat");
    Touch(kept + L"\\foreign.sav");

    KGLSetupFileManager log;
    // Folders are logged with created 1 by default. The installation folder is listed first and
    // set to 0, and data and kept then nest below it with their own 1.
    log.GetDirectory(m_install.c_str())->SetAttribute(L"created", L"0");
    log.AddFile((data + L"\\a.dat").c_str());
    log.AddFile((kept + L"\\b.dat").c_str());
    SaveAndLoad(log);

    // False means that nothing had to wait for a restart.
    EXPECT_FALSE(log.RemoveInstalledFiles());
    EXPECT_FALSE(Exists(data + L"\\a.dat"));
    EXPECT_FALSE(Exists(data));
    EXPECT_FALSE(Exists(kept + L"\\b.dat"));
    EXPECT_TRUE(Exists(kept + L"\\foreign.sav"));
    // kept is marked as created just like data, but foreign.sav is not in the log and stays, so
    // the folder is not empty and must stay as well.
    EXPECT_TRUE(Exists(kept));
    EXPECT_TRUE(Exists(m_install + L"\\uninst.log"));
}

TEST_F(RemovalTest, NoSetupRemovesNothing)
{
    Touch(m_install + L"\\a.dat");
    const std::wstring path = m_install + L"\\uninst.log";
    // Well-formed XML whose root is not setup: loading succeeds, and the removal then finds no
    // entries.
    AppsTest::WriteBytes(path, {'<', 'l', 'o', 'g', '/', '>'});
    KGLSetupFileManager log;
    ASSERT_EQ(log.Load(path.c_str()), 0);
    EXPECT_FALSE(log.RemoveInstalledFiles());
    EXPECT_TRUE(Exists(m_install + L"\\a.dat"));
}

TEST_F(RemovalTest, EntriesOutsideTheInstallationAreSkipped)
{
    const std::wstring victim = m_outside + L"\\victim.dat";
    Touch(victim);
    Touch(m_install + L"\\own.dat");
    KGLSetupFileManager log;
    log.AddFile((m_install + L"\\own.dat").c_str());
    // A changed log: an absolute foreign folder, and a climb out of the
    // installation by "..".
    log.AddFile(victim.c_str());
    log.GetDirectory(m_install.c_str());
    KXMLDocument *pClimb = log.GetDirectory((m_install + L"\\up").c_str());
    // The folder is logged as "up" and renamed afterwards. Joined to the installation folder the
    // new path gives App\..\Outside, which is the folder of the victim file.
    pClimb->SetAttribute(L"path", L"..\\Outside");
    // Built by hand, because AddFile chooses the folder from a full path and would not put the
    // file below this altered element.
    KXMLDocument *pFile = pClimb->CreateNode();
    pFile->SetTag(L"file");
    pFile->SetAttribute(L"path", L"victim.dat");
    pClimb->AddChildNode(pFile);
    SaveAndLoad(log);

    EXPECT_FALSE(log.RemoveInstalledFiles());
    EXPECT_FALSE(Exists(m_install + L"\\own.dat"));
    EXPECT_TRUE(Exists(victim));
    EXPECT_TRUE(Exists(m_outside));
}

using AppsTest::DropPendingRenamesOf;
using AppsTest::PendingRenames;

TEST_F(RemovalTest, FileInUseIsDeletedAtRestart)
{
    const std::wstring busy = m_install + L"\\busy.dat";
    Touch(busy);
    KGLSetupFileManager log;
    log.AddFile(busy.c_str());
    SaveAndLoad(log);

    // The handle shares reading but not deletion, so Windows refuses to delete the file while it
    // is open and the removal has to defer it.
    HANDLE hHeld = CreateFileW(busy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    const bool bDeferred = log.RemoveInstalledFiles();
    CloseHandle(hHeld);
    // The list belongs to the whole machine. It is copied and the entry dropped before the first
    // check, so a failing check leaves no deletion behind for the next restart.
    const auto pending = PendingRenames();
    DropPendingRenamesOf(busy);

    EXPECT_TRUE(bDeferred);
    bool bFound = false;
    for (const auto &entry : pending)
        if (entry.first == L"\\??\\" + busy && entry.second.empty())
            bFound = true;
    EXPECT_TRUE(bFound);
    for (const auto &entry : PendingRenames())
        EXPECT_NE(entry.first, L"\\??\\" + busy);
}

TEST_F(RemovalTest, OldestSystemsWriteNulLinesIntoWininit)
{
    wchar_t szWindows[MAX_PATH];
    GetWindowsDirectoryW(szWindows, MAX_PATH);
    const std::wstring ini = std::wstring(szWindows) + L"\\wininit.ini";
    const AppsTest::Bytes before = AppsTest::ReadBytes(ini);
    // Remembers whether the file existed at all, because a missing file must be deleted again
    // afterwards and not written back empty.
    const bool bHadIni = GetFileAttributesW(ini.c_str()) != INVALID_FILE_ATTRIBUTES;

    const std::wstring first = m_install + L"\\one.dat";
    const std::wstring second = m_install + L"\\two.dat";
    const uint32_t nSaved = KSystem::g_infoPlatform.m_dwPlatform;
    // The platform record is global, so it is changed only around the two calls and restored
    // before any check can fail.
    KSystem::g_infoPlatform.m_dwPlatform = KSystem::platformBeforeXP;
    KGLSetupFileManager::ScheduleDeleteAtRestart(first.c_str());
    KGLSetupFileManager::ScheduleDeleteAtRestart(second.c_str());
    KSystem::g_infoPlatform.m_dwPlatform = nSaved;
    const AppsTest::Bytes after = AppsTest::ReadBytes(ini);
    if (bHadIni)
        AppsTest::WriteBytes(ini, before);
    else
        DeleteFileW(ini.c_str());

    const std::string text(after.begin(), after.end());
    // The file is searched as bytes, so the expected paths are converted from wide characters to
    // multibyte text first.
    const KSystem::KArray<char> one = KSystem::KString(first.c_str()).ToMultiByte();
    const KSystem::KArray<char> two = KSystem::KString(second.c_str()).ToMultiByte();
    EXPECT_NE(text.find("[Rename]"), std::string::npos) << text;
    EXPECT_NE(text.find("NUL=" + std::string(one.GetBuffer())), std::string::npos) << text;
    // Both entries have the key NUL. Setting a key in the usual way would replace the first line
    // with the second, so both paths must be found.
    EXPECT_NE(text.find("NUL=" + std::string(two.GetBuffer())), std::string::npos) << text;
}

} // namespace
