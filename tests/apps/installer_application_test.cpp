// The installer in this process: its configuration and file sets, the
// install dialog driven from a thread of the test, the online sets against
// the loopback server, the confinement of destinations, the scheduled
// deletions of an earlier uninstallation, shortcuts, the Uninstall entry and
// the uninstallation with its restart question.  Boxes are answered through
// the prompt seam; every key, shortcut and scheduled deletion a test makes
// is removed again.
#include "app_test_support.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_installer_application.h"
#include "apps/kgl_machine_uid.h"
#include "apps/vn_installer_class.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "codec/kgl_decrypt32_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
#include "common/kovara/ksys_file.h"
#include "win32/kovara/ksys_synchronism.h"
#include "tests/support/codec/kgl_archive_support.h"
#include "tests/support/kovara/dialog_driver.h"
#include "tests/support/kovara/http_test_server.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <objbase.h>
#include <shobjidl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using AppsTest::AnswerBox;
using AppsTest::Boxes;
using AppsTest::Bytes;
using AppsTest::Exists;
using AppsTest::TextBytes;
using AppsTest::Utf8;
using KovaraGL::KGLInstallerApplication;

namespace {

// A KString may hold no buffer at all, and building a std::wstring from a null pointer is
// undefined, so null becomes the empty string. A comparison with L"" therefore accepts both a null
// and an empty KString.
std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

typedef AppsTest::AtEnvironment<KGLInstallerApplication> Installer;

// Restarts the uninstallation asked for.
std::vector<uint32_t> g_restarts;
// Called in place of the real restart while kRecordRestart is set. It keeps the flags for the test
// to examine and returns 0, so a Yes to the restart question does not take the machine down. The
// second argument is ignored.
int RecordRestart(uint32_t nFlags, uint32_t)
{
    g_restarts.push_back(nFlags);
    return 0;
}
// Handed to SetRestartHook by address. It has static lifetime, so the pointer stays valid between
// SetUp and TearDown.
const KovaraGL::KGLRestartHook kRecordRestart = {&RecordRestart};

std::wstring ReadRegistryString(const std::wstring &key, const wchar_t *pwszName)
{
    wchar_t buffer[1024] = {};
    DWORD nBytes = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), pwszName, RRF_RT_REG_SZ, nullptr, buffer, &nBytes) !=
        ERROR_SUCCESS)
        return L"<none>";
    return buffer;
}

// The target of a shortcut file, read back through the shell.
std::wstring ShortcutTarget(const std::wstring &link)
{
    std::wstring target;
    // The result is kept because the matching CoUninitialize depends on it. A failure does not
    // stop the function: when the thread is already initialized in another mode, COM can be used
    // all the same.
    const HRESULT hrInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW *pLink = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void **>(&pLink))))
    {
        IPersistFile *pFile = nullptr;
        if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&pFile))))
        {
            // The target's item list, which holds the UTF-16 path: Wine's
            // GetPath answers from the link's 8-bit copy of it, so a character
            // outside the code page comes back as '?' there.
            wchar_t szPath[MAX_PATH] = {};
            PIDLIST_ABSOLUTE pList = nullptr;
            if (SUCCEEDED(pFile->Load(link.c_str(), STGM_READ)) && SUCCEEDED(pLink->GetIDList(&pList)) &&
                pList != nullptr)
            {
                if (SHGetPathFromIDListW(pList, szPath))
                    target = szPath;
                // GetIDList allocates the list and passes it to the caller, so it is freed here
                // whether or not a path could be taken from it.
                CoTaskMemFree(pList);
            }
            else if (SUCCEEDED(pLink->GetPath(szPath, MAX_PATH, nullptr, 0)))
                target = szPath;
            pFile->Release();
        }
        pLink->Release();
    }
    // S_FALSE, for a thread that had been initialized before, counts as success and needs its
    // CoUninitialize as well. After a failed call there is nothing to balance, and uninitializing
    // would end somebody else's use of COM. It comes after the last Release, since interfaces must
    // not be used once COM is closed.
    if (SUCCEEDED(hrInit))
        CoUninitialize();
    return target;
}

// Resolves one of KFile's named directories, such as "WindowsDesktop", to a path. An unresolved
// name that leaves the string null comes back as an empty string.
std::wstring NamedFolder(const wchar_t *pwszName)
{
    KSystem::KString str;
    KSystem::KFile::GetDefaultDirectory(str, pwszName);
    return Str(str);
}

// The installer's dialog once its controls exist (two minutes at most).
KSystem::KCustomDialog *WaitForInstallDialog(KGLInstallerApplication &installer)
{
    // 12000 rounds of 10 ms make the two minutes. The poll runs on the driver thread while the
    // dialog is being built on another one, so each stage is tested in turn: the dialog object,
    // its window, the Cancel item and that item's own window. On a timeout the result is null, and
    // the callers then leave without pressing anything.
    for (int i = 0; i < 12000; ++i)
    {
        KSystem::KCustomDialog *pDialog = installer.GetDialog();
        if (pDialog != nullptr && pDialog->GetWindowHandle() != nullptr && pDialog->FindItem(L"ID_CANCEL") != nullptr &&
            pDialog->FindItem(L"ID_CANCEL")->m_hwnd != nullptr)
            return pDialog;
        Sleep(10);
    }
    return nullptr;
}

// Fixture for the installer tests. SetUp gives each test names and folders of its own and puts the
// prompt and restart hooks in place; a test then writes setup.xml with WriteSetup and runs it,
// mostly through Install; TearDown puts the hooks back and removes what was made. Files outside
// m_root have to be entered in m_cleanup or m_folders by the test itself.
class InstallerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The process id separates test processes running side by side, and the counter separates
        // the tests within one. For process 1234 the first tag is "1234_0", which gives the brand
        // "Maker1234_0" and the registry name "NolvixTest_1234_0". Desktop, start menu and
        // registry are shared with the rest of the machine, so names made from the tag are used
        // there.
        const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(m_nNext++);
        m_root = AppsTest::TempPath(L"installer_" + tag);
        CreateDirectoryW(m_root.c_str(), nullptr);
        m_source = m_root + L"\\src";
        CreateDirectoryW(m_source.c_str(), nullptr);
        m_brand = L"Maker" + tag;
        m_app = L"App";
        m_registry = L"NolvixTest_" + tag;
        // The path already ends in brand and application name, the form CompleteInstallFolder
        // leaves unchanged. The folder is not created here, so its existence later shows that an
        // installation wrote to it.
        m_install = m_root + L"\\inst\\" + m_brand + L"\\" + m_app;
        m_marker = m_root + L"\\opened.txt";
        // Processes started by the installer inherit this variable. The test with a shell item
        // waits for a file at this path as the sign that the started program ran.
        SetEnvironmentVariableW(L"MARKER_WRITER_PATH", m_marker.c_str());
        // From here on message boxes go to AnswerBox, which works on m_boxes: the texts and
        // captions shown are collected there, and a test can set m_answer to choose the reply.
        // Without the hook a box would wait for a user.
        m_pfnPrevious = nslSetPromptHook(AnswerBox, &m_boxes);
        m_pPreviousRestart = KovaraGL::SetRestartHook(&kRecordRestart);
        // The list is global, so entries of an earlier test would otherwise be counted in this
        // one.
        g_restarts.clear();
    }
    void TearDown() override
    {
        // googletest runs TearDown after a failed ASSERT in the test body too, so the hooks and
        // what the test entered for removal are dealt with on that path as well.
        KovaraGL::SetRestartHook(m_pPreviousRestart);
        nslSetPromptHook(m_pfnPrevious, nullptr);
        SetEnvironmentVariableW(L"MARKER_WRITER_PATH", nullptr);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, UninstallKey().c_str());
        for (const std::wstring &path : m_cleanup)
        {
            DeleteFileW(path.c_str());
            // Removing the file is not enough: a deletion scheduled for the next restart would
            // stay in the system's list after the test, so the entries for the path are taken out
            // too.
            AppsTest::DropPendingRenamesOf(path);
        }
        for (const std::wstring &folder : m_folders)
            AppsTest::RemoveTree(folder);
        // Last, because the paths in m_cleanup may lie inside this tree.
        AppsTest::RemoveTree(m_root);
    }
    std::wstring UninstallKey() const
    {
        // The subkey is the reg_name that WriteSetup puts into setup.xml, so tests and installer
        // meet at the same key under HKEY_LOCAL_MACHINE.
        return L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + m_registry;
    }
    // setup.xml with the install element's attributes and children.
    std::wstring WriteSetup(const std::string &attributes, const std::string &children)
    {
        // The file name is the same for each call, so a second call replaces the configuration.
        // Tests use this to install first and then run the same folder with operation="uninstall".
        const std::wstring path = m_root + L"\\setup.xml";
        // The pieces are joined as they stand, with no XML escaping: attributes must be complete
        // name="value" pairs, and children must be well-formed elements such as FileSets or
        // ScriptElement return. The log_file name is the one LogText opens, and the uninst name is
        // the one expected in UninstallString.
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dorvane><display caption=\"Setup\" "
                                 "boot_name=\"inst_" +
                                 Utf8(m_registry) + "\"/><vm multi_boot=\"true\"/><install bland_name=\"" +
                                 Utf8(m_brand) + "\" app_name=\"" + Utf8(m_app) + "\" reg_name=\"" + Utf8(m_registry) +
                                 "\" log_file=\"uninst.log\" uninst=\"setup.exe\" " + attributes + ">" + children +
                                 "</install></dorvane>";
        AppsTest::WriteBytes(path, TextBytes(text));
        return path;
    }
    // The Uninstall key with the installation folder, as an earlier
    // installation leaves it.
    bool RegisterInstallLocation()
    {
        HKEY hKey;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, UninstallKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                            nullptr) != ERROR_SUCCESS)
            return false;
        // REG_SZ data is counted in bytes and includes the terminating null: a path of 10
        // characters is stored as (10 + 1) * 2 = 22 bytes. Just this one value is written, so a
        // DisplayName found later must come from the installer.
        const LONG nSet =
            RegSetValueExW(hKey, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE *>(m_install.c_str()),
                           static_cast<DWORD>((m_install.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(hKey);
        return nSet == ERROR_SUCCESS;
    }
    std::string FileSets(const std::string &sets) { return "<file_sets>" + sets + "</file_sets>"; }
    std::string Source(const std::wstring &relative) { return Utf8(m_source + L"\\" + relative); }

    // Runs the installer; the driver sets the folder and presses Install
    // (and, with bCancel, Cancel right behind it).
    int Install(const std::wstring &setup, bool bCancel = false, bool bSetFolder = true)
    {
        // Declared before the driver thread, whose function refers to it: locals are destroyed in
        // reverse order, so the installer outlives the driver.
        Installer installer(setup);
        m_bDialogSeen = false;
        // RunApplication does not return while the dialog is open, so the dialog has to be
        // operated from a second thread. It waits for the controls, notes the initial state and
        // then presses the buttons.
        KovaraTest::DriverThread driver([&] {
            KSystem::KCustomDialog *pDialog = WaitForInstallDialog(installer);
            if (pDialog == nullptr)
                return;
            m_bDialogSeen = true;
            HWND hDialog = pDialog->GetWindowHandle();
            m_title = KovaraTest::WindowText(hDialog);
            // Read before anything is typed, so that the update test can check which folder the
            // installer itself proposed.
            m_initialFolder = KovaraTest::ItemText(hDialog, pDialog->FindItem(L"ID_EDIT_INST_DIR")->m_nId);
            m_bFolderEnabled = IsWindowEnabled(pDialog->FindItem(L"ID_EDIT_INST_DIR")->m_hwnd) != FALSE;
            // Update mode passes false, because there the folder comes from the registration and
            // the edit control is disabled.
            if (bSetFolder)
                KovaraTest::TypeText(hDialog, pDialog->FindItem(L"ID_EDIT_INST_DIR")->m_nId, m_install);
            KovaraTest::Press(hDialog, pDialog->FindItem(L"ID_INSTALL")->m_nId);
            // Pressed with no wait after Install, so that the cancellation arrives while the copy
            // is going on. That needs a source large enough for the copy to be unfinished by then.
            if (bCancel)
                KovaraTest::Press(hDialog, pDialog->FindItem(L"ID_CANCEL")->m_nId);
        });
        const int nResult = KovaraGL::RunApplication(installer, L"");
        // Joined before the return, since the driver writes the members the tests compare next and
        // refers to locals of this function.
        EXPECT_TRUE(driver.Join());
        // The result alone does not tell success from failure: a cancelled installation, a refused
        // destination and a failed download all give 0 in the tests below. The box texts and the
        // files written tell them apart.
        return nResult;
    }
    std::wstring LogText()
    {
        const Bytes log = AppsTest::ReadBytes(m_install + L"\\uninst.log");
        std::string text(log.begin(), log.end());
        // The length is passed explicitly, so n counts the characters without a terminator and the
        // string needs no trimming. An empty log gives n = 0 and an empty result.
        const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring wide(n, L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(), n);
        return wide;
    }
    // The quotes belong to the search, so the name has to be a whole quoted value of the log.
    // Looking for a.txt does not hit "data.txt".
    bool LogLists(const std::wstring &name) { return LogText().find(L"\"" + name + L"\"") != std::wstring::npos; }

    std::wstring m_root, m_source, m_brand, m_app, m_registry, m_install, m_marker;
    // Written by the driver thread in Install and read by the test after Join, which orders the
    // accesses without a lock.
    std::wstring m_title, m_initialFolder;
    bool m_bFolderEnabled = false;
    std::atomic<bool> m_bDialogSeen{false};
    // Single files, which also lose their scheduled deletions, and whole folders to remove in
    // TearDown. Tests add a path before the step that creates it, so a failure in between leaves
    // nothing behind.
    std::vector<std::wstring> m_cleanup, m_folders;
    Boxes m_boxes;
    NSLPromptHook m_pfnPrevious = nullptr;
    const KovaraGL::KGLRestartHook *m_pPreviousRestart = nullptr;
    // Static because googletest makes a new fixture object for each test; an ordinary member would
    // start at 0 again and give the tests of one process the same tag.
    static int m_nNext;
};
int InstallerTest::m_nNext = 0;

// ---- Configuration ---------------------------------------------------------------

TEST_F(InstallerTest, ConfigurationDefaultsAndFileSets)
{
    CreateDirectoryW((m_source + L"\\sub").c_str(), nullptr);
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("aaaa"));
    AppsTest::WriteBytes(m_source + L"\\b.bin", TextBytes("bb"));
    AppsTest::WriteBytes(m_source + L"\\sub\\c.txt", TextBytes("c"));
    {
        const std::wstring path = m_root + L"\\setup.xml";
        // With no install element the application name and the registry name both fall back to the
        // display caption, while the brand stays empty and there are no file sets.
        AppsTest::WriteBytes(path, TextBytes("<dorvane><display caption=\"Cap\"/><vm multi_boot=\"true\"/></dorvane>"));
        Installer installer(path);
        EXPECT_EQ(installer.Run(), 0);
        EXPECT_EQ(Str(installer.GetApplicationName()), L"Cap");
        EXPECT_EQ(Str(installer.GetBrandName()), L"");
        EXPECT_EQ(Str(installer.GetRegistryName()), L"Cap");
        EXPECT_TRUE(installer.GetFileSets().empty());
    }
    // Four ways to name a source: a pattern whose sub_dir is spelled "True", a pattern that does
    // take sub-folders, a URL, and an archive path that does not exist. Nothing has to listen at
    // the URL, since the configuration is read without connecting.
    Installer installer(WriteSetup(
        "", FileSets("<file_set src=\"" + Source(L"*.txt") + "\" sub_dir=\"True\"/><file_set src=\"" + Source(L"*.*") +
                     "\" dst=\"all\" sub_dir=\"true\"/><file_set src=\"http://127.0.0.1:1/dir/online.bin\"/>"
                     "<file_set src=\"" +
                     Source(L"*.bin") + "\" src_arc=\"" + Utf8(m_root) + "\\missing.arc\"/>")));
    EXPECT_EQ(installer.Run(), 0);
    const auto &sets = installer.GetFileSets();
    ASSERT_EQ(sets.size(), 4u);
    // "True" is not "true": no sub-folders.
    ASSERT_EQ(sets[0]->m_entries.size(), 1u);
    EXPECT_EQ(Str(sets[0]->m_entries[0].m_strPath), L"a.txt");
    EXPECT_EQ(sets[0]->m_nTotalSize, 4u);
    ASSERT_EQ(sets[1]->m_entries.size(), 3u);
    // a.txt with 4 bytes, b.bin with 2 and sub\c.txt with 1 make 7.
    EXPECT_EQ(sets[1]->m_nTotalSize, 7u);
    // The entries are searched rather than indexed, so the test does not depend on the order in
    // which the folder is listed.
    bool bSub = false;
    for (const auto &entry : sets[1]->m_entries)
        bSub = bSub || Str(entry.m_strPath) == L"sub\\c.txt";
    EXPECT_TRUE(bSub);
    EXPECT_TRUE(sets[2]->m_bOnline);
    ASSERT_EQ(sets[2]->m_entries.size(), 1u);
    EXPECT_EQ(Str(sets[2]->m_entries[0].m_strPath), L"online.bin");
    // The length of an online file is not known at this stage, so it adds nothing to the total.
    // Its entry name is the last part of the URL.
    EXPECT_EQ(sets[2]->m_nTotalSize, 0u);
    // An archive that does not open: the file system instead.
    EXPECT_EQ(sets[3]->m_pArchive, nullptr);
    ASSERT_EQ(sets[3]->m_entries.size(), 1u);
    // The sum over the sets, not over distinct files: a.txt counts in the first and second set,
    // b.bin in the second and fourth, and the online set adds 0. The total is 13.
    EXPECT_EQ(installer.GetTotalSize(), 4u + 7u + 2u);
}

// A path beyond what Windows can address makes Run fail with 1 and one error box, and no file set
// is kept from the configuration.
TEST_F(InstallerTest, OverlongPathIsRefusedWithTheScriptErrorBox)
{
    // Windows paths end at 32767 characters, so 33000 is too long even in the extended form.
    const std::string longName(33000, 'x');
    Installer installer(WriteSetup("", FileSets("<file_set src=\"" + longName + "\\*.*\"/>")));
    EXPECT_EQ(installer.Run(), 1);
    ASSERT_EQ(m_boxes.m_texts.size(), 1u);
    // rfind with start position 0 can match at index 0 and nowhere else, so this asks whether the
    // text begins with the heading. The detail after it is left open.
    EXPECT_EQ(m_boxes.m_texts[0].rfind(L"以下のエラーが発生しました：\n", 0), 0u);
    EXPECT_TRUE(installer.GetFileSets().empty());
}

TEST(InstallerBrowse, CompletesTheChosenFolder)
{
    // Sets the names directly through the members a derived class can reach, so the folder rule is
    // tested without a configuration or a dialog.
    class Named : public KGLInstallerApplication
    {
    public:
        Named()
        {
            m_strBrandName = L"Maker";
            m_strApplicationName = L"App";
        }
    } installer;
    // What is missing at the end is added: both names for C:\Games, the application alone after
    // the brand, nothing when both are there. The brand is compared without regard to case and
    // keeps the user's spelling, and a trailing backslash makes no difference. It has to be a
    // whole path component: C:\GamesMaker ends in the brand's letters but still gets both names.
    const std::pair<const wchar_t *, const wchar_t *> cases[] = {
        {L"C:\\Games", L"C:\\Games\\Maker\\App"},           {L"C:\\Games\\Maker", L"C:\\Games\\Maker\\App"},
        {L"C:\\Games\\maker\\", L"C:\\Games\\maker\\App"},  {L"C:\\Games\\Maker\\App", L"C:\\Games\\Maker\\App"},
        {L"C:\\GamesMaker", L"C:\\GamesMaker\\Maker\\App"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Str(installer.CompleteInstallFolder(c.first)), c.second) << Utf8(c.first);
}

// ---- Installation ----------------------------------------------------------------

// A link name with a character outside the Japanese code page.
const wchar_t kLinkName[] = L"ラン\uD55C.lnk";
// The Hangul character has no place in the Japanese code page either, so a shortcut whose target
// went through an 8-bit string would not read back as this name.
const wchar_t kTargetName[] = L"\uD55Cラン.exe";

// One installation that goes through the kinds of source together: plain files, an archive, and an
// enciphered file. Afterwards it checks the contents, the log, the Uninstall values, both
// shortcuts and the program started at the end.
TEST_F(InstallerTest, InstallsFolderArchiveAndEncipheredSetsWithLogKeyShortcutsAndShellItems)
{
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("plain a"));
    CopyFileW((nolvix_test::ProgramFolder() + L"marker_writer.exe").c_str(), (m_source + L"\\run.exe").c_str(), FALSE);
    // Plain text under an .exe name is enough, because a shortcut merely points at this file. The
    // program that is really started is run.exe.
    AppsTest::WriteBytes(m_source + L"\\" + kTargetName, TextBytes("target"));
    // The archive holds one member of 3000 bytes. CodecTest::ArchiveContent gives the expected
    // bytes for the same name and size, so no separate copy has to be kept.
    CodecTest::ArchiveTree tree{"", {{"arc.dat", Qorda::KGLArchiveFile::encodingQordaCode, 3000, nullptr}}, {}};
    AppsTest::WriteBytes(m_root + L"\\data.arc", CodecTest::BuildNewArchive(tree));
    const Bytes secret = TextBytes("secret text of the game");
    {
        // Makes the source file that is enciphered with the password "pw". It must be closed
        // before Install runs, since the installer opens the finished file.
        Qorda::KGLEncrypt32FileWriter writer;
        KSystem::KFile *pFile = KSystem::KFile::NewOpen((m_source + L"\\s.dat").c_str(), 0x85);
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(writer.Open(pFile, true, L"pw"), 0);
        writer.Write(secret.data(), static_cast<uint32_t>(secret.size()));
        ASSERT_EQ(writer.Close(), 0);
    }
    // The desktop and the start menu are the user's real folders. The link is therefore named
    // after the registry name and the menu folder after the brand, both unique to this test.
    const std::wstring desktopLink = NamedFolder(L"WindowsDesktop") + L"\\" + m_registry + L".lnk";
    const std::wstring menuFolder = NamedFolder(L"WindowsStartMenu") + L"\\" + m_brand;
    m_cleanup.push_back(desktopLink);
    m_folders.push_back(menuFolder);
    // The desktop shortcut has just a name, which becomes the file name with .lnk added. The menu
    // shortcut also has a file attribute, and that decides the file name, so no "Run.lnk" is
    // expected. The links are relative to the installation folder.
    const std::string shortcuts = "<desktop><shortcut name=\"" + Utf8(m_registry) +
                                  "\" link=\"a.txt\"/></desktop><start_menu><shortcut name=\"Run\" file=\"" +
                                  Utf8(kLinkName) + "\" link=\"bin\\" + Utf8(kTargetName) +
                                  "\" arg=\"/x\"/></start_menu>" + "<shell><open file=\"bin\\run.exe\"/></shell>";
    const std::wstring setup =
        WriteSetup("", FileSets("<file_set src=\"" + Source(L"a.txt") + "\"/><file_set src=\"" + Source(L"run.exe") +
                                "\" dst=\"bin\"/><file_set src=\"" + Source(kTargetName) +
                                "\" dst=\"bin\"/><file_set src=\"*.dat\" src_arc=\"" + Utf8(m_root) +
                                "\\data.arc\" dst=\"arc\"/><file_set src=\"" + Source(L"s.dat") +
                                "\" encrypt=\"true\" src_pass=\"pw\"/>") +
                           shortcuts);
    EXPECT_EQ(Install(setup), 0);
    EXPECT_EQ(m_title, L"Setup");
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"インストールが完了しました"});
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.txt"), TextBytes("plain a"));
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\arc\\arc.dat"), CodecTest::ArchiveContent("arc.dat", 3000));
    // Enciphered again with the machine identity.
    {
        // The installer deciphers the source with src_pass and writes it again under this
        // machine's identity, so the installed copy has to open with GetLocalMachineUID and not
        // with "pw".
        Qorda::KGLDecrypt32File reader;
        KSystem::KFile *pFile = KSystem::KFile::NewOpen((m_install + L"\\s.dat").c_str(), 0x12);
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(reader.Open(pFile, true, Str(KGLInstallerApplication::GetLocalMachineUID()).c_str()), 0);
        // 64 bytes are more than the secret's 23, so surplus data at the end would also be read.
        // The buffer is then cut to the count Read returned and compared in full.
        Bytes plain(64);
        plain.resize(reader.Read(plain.data(), 64));
        EXPECT_EQ(plain, secret);
    }
    for (const wchar_t *pwszName : {L"a.txt", L"arc.dat", L"s.dat", L"run.exe", L"uninst.log"})
        EXPECT_TRUE(LogLists(pwszName)) << Utf8(pwszName);
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"DisplayName"), m_app);
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"InstallLocation"), m_install);
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"Publisher"), m_brand);
    // The path comes from the uninst attribute of setup.xml: no file set here copies a setup.exe.
    // The quotes keep a path with spaces together as one command.
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"UninstallString"), L"\"" + m_install + L"\\setup.exe\"");
    EXPECT_EQ(KovaraTest::PathKey(ShortcutTarget(desktopLink)), KovaraTest::PathKey(m_install + L"\\a.txt"));
    // Start menu links go one level deeper than the brand folder, into a folder named after the
    // application.
    const std::wstring menuLink = menuFolder + L"\\" + m_app + L"\\" + kLinkName;
    EXPECT_EQ(KovaraTest::PathKey(ShortcutTarget(menuLink)), KovaraTest::PathKey(m_install + L"\\bin\\" + kTargetName));
    // The started program runs by itself and may still be busy when the installer has returned, so
    // its marker is polled every 100 ms for up to two minutes. A plain check would depend on
    // timing.
    for (const ULONGLONG nDeadline = GetTickCount64() + 120000; !Exists(m_marker) && GetTickCount64() < nDeadline;)
        Sleep(100);
    EXPECT_TRUE(Exists(m_marker));
}

// A cancelled copy leaves its incomplete file in place, and the log has to name it so that a later
// uninstallation can find it. The Uninstall entry is not written.
TEST_F(InstallerTest, CancelKeepsThePartlyWrittenFileInTheLog)
{
    // 8 << 20 is 8388608 bytes, large enough that Cancel, pressed right behind Install, arrives
    // before the copy ends.
    const uint32_t nSize = 8u << 20;
    AppsTest::WriteBytes(m_source + L"\\big.bin", Bytes(nSize, 0x5A));
    EXPECT_EQ(Install(WriteSetup("", FileSets("<file_set src=\"" + Source(L"big.bin") + "\"/>")), true), 0);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"インストールはキャンセルされました"});
    ASSERT_TRUE(Exists(m_install + L"\\big.bin"));
    // Strictly less than the source: a file of full size would mean the cancellation came too late
    // to test anything.
    EXPECT_LT(AppsTest::ReadBytes(m_install + L"\\big.bin").size(), nSize);
    EXPECT_TRUE(LogLists(L"big.bin"));
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"DisplayName"), L"<none>");
}

// A destination that would leave the installation folder fails the
// installation, and nothing is written outside.
TEST_F(InstallerTest, DestinationOutsideTheFolderIsRefused)
{
    AppsTest::WriteBytes(m_source + L"\\evil.dll", TextBytes("evil"));
    // The installation folder is inst\brand\app below m_root, so "..\.." would lead to
    // m_root\inst. The first place checked below is where the file would land, the second is the
    // folder itself.
    EXPECT_EQ(Install(WriteSetup("", FileSets("<file_set src=\"" + Source(L"evil.dll") + "\" dst=\"..\\..\"/>"))), 0);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"ファイルの書き出しに失敗しました"});
    EXPECT_FALSE(Exists(m_root + L"\\inst\\evil.dll"));
    EXPECT_FALSE(Exists(m_install + L"\\evil.dll"));
}

// Deletions that an earlier uninstallation scheduled for the files written
// are dropped; an entry another program adds meanwhile stays.
TEST_F(InstallerTest, ScheduledDeletionsOfWrittenFilesAreDropped)
{
    CreateDirectoryW((m_root + L"\\inst").c_str(), nullptr);
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("a"));
    const std::wstring written = m_install + L"\\a.txt";
    const std::wstring later = m_install + L"\\b.txt";
    const std::wstring other = m_root + L"\\other.txt";
    m_cleanup.insert(m_cleanup.end(), {written, later, other});
    // Scheduled before the installation starts. If the entry survived, the next restart would
    // delete the file just installed.
    AppsTest::AddPendingDeletion(written);
    const auto isPending = [](const std::wstring &path) {
        for (const auto &entry : AppsTest::PendingRenames())
            if (entry.first == L"\\??\\" + path)
                return true;
        return false;
    };
    // The second file is locked at first; while its box waits, another
    // program schedules a deletion, then the file is let go.
    AppsTest::WriteBytes(m_source + L"\\b.txt", TextBytes("b"));
    // A share mode of 0 shuts out other opens, so the installer cannot read b.txt and asks what to
    // do.
    HANDLE hLock = CreateFileW((m_source + L"\\b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hLock, INVALID_HANDLE_VALUE);
    // Runs while the installer waits in its box, after it has begun and before it has finished.
    // The foreign entry is added first, then the lock is released, and Retry lets the copy go on.
    // An installer that wrote back a list it had read at the start would lose that entry.
    m_boxes.m_answer = [&](const std::wstring &text) {
        if (text.find(L" を開けませんでした") != std::wstring::npos)
        {
            AppsTest::AddPendingDeletion(other);
            CloseHandle(hLock);
            // Tells the test that the handle is closed already; otherwise it would be closed a
            // second time after Install.
            hLock = nullptr;
            return IDRETRY;
        }
        return IDOK;
    };
    EXPECT_EQ(Install(WriteSetup("", FileSets("<file_set src=\"" + Source(L"a.txt") + "\"/><file_set src=\"" +
                                              Source(L"b.txt") + "\"/>"))),
              0);
    if (hLock != nullptr)
        CloseHandle(hLock);
    // The box about the locked file and the one about completion. Another count would mean that
    // the retry did not succeed at once or that the lock was not noticed.
    ASSERT_EQ(m_boxes.m_texts.size(), 2u);
    EXPECT_EQ(m_boxes.m_texts.back(), L"インストールが完了しました");
    EXPECT_FALSE(isPending(written));
    EXPECT_TRUE(isPending(other));
}

// With no Uninstall entry there is no folder to update. The installer shows one box and ends with
// 0 before a dialog comes up, so no driver thread is needed.
TEST_F(InstallerTest, UpdateModeWithoutRegistrationSaysSo)
{
    Installer installer(WriteSetup("operation=\"update\"", ""));
    EXPECT_EQ(KovaraGL::RunApplication(installer, L""), 0);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"Setupのインストール情報が見つかりません。"});
    EXPECT_EQ(m_boxes.m_captions, std::vector<std::wstring>{L"エラー"});
}

// An update takes its folder from the registration and copies files, but makes no shortcut and
// leaves the Uninstall values alone.
TEST_F(InstallerTest, UpdateModeInstallsIntoTheRegisteredFolderWithoutShortcutsOrKey)
{
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("new"));
    const std::wstring desktopLink = NamedFolder(L"WindowsDesktop") + L"\\" + m_registry + L".lnk";
    m_cleanup.push_back(desktopLink);
    ASSERT_TRUE(RegisterInstallLocation());
    // The last two arguments are bCancel and bSetFolder: the folder is not typed, so what the
    // installer found in the registry is what it uses.
    EXPECT_EQ(Install(WriteSetup("operation=\"update\"", FileSets("<file_set src=\"" + Source(L"a.txt") + "\"/>") +
                                                             "<desktop><shortcut name=\"" + Utf8(m_registry) +
                                                             "\" link=\"a.txt\"/></desktop>"),
                      false, false),
              0);
    EXPECT_EQ(KovaraTest::PathKey(m_initialFolder), KovaraTest::PathKey(m_install));
    EXPECT_FALSE(m_bFolderEnabled);
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.txt"), TextBytes("new"));
    EXPECT_FALSE(Exists(desktopLink));
    // RegisterInstallLocation wrote InstallLocation alone, so a DisplayName here could have come
    // from nothing but the update.
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"DisplayName"), L"<none>");
}

// ---- Online sets -----------------------------------------------------------------

class OnlineInstallTest : public InstallerTest
{
protected:
    // The base part has to come first, because WriteSetup needs its folder and names. A failed
    // ASSERT in SetUp makes googletest skip the test body, so no installation is tried without the
    // server.
    void SetUp() override
    {
        InstallerTest::SetUp();
        ASSERT_TRUE(m_server.Start());
    }
    // An empty digest leaves the sha256 attribute out altogether, which is not the same as giving
    // it an empty value.
    std::wstring SetupFor(const std::string &path, const std::string &digest)
    {
        return WriteSetup("", FileSets("<file_set src=\"" + Utf8(m_server.URL(path)) + "\"" +
                                       (digest.empty() ? "" : " sha256=\"" + digest + "\"") + "/>"));
    }
    HttpTest::TestServer m_server;
};

// SHA-256 of "hello world".
const char kHelloDigest[] = "B94D27B9934D3E08A52E52D7DA7DABFAC484EFE37A5380EE9088F7ACE2EFCDE9";

TEST_F(OnlineInstallTest, ChunkedResponseWithoutLengthCopiesToItsEnd)
{
    // Two chunks of 6 and 5 bytes make the 11 of "hello world", and the chunk of size 0 marks the
    // end. No length is announced, so the copy has to run to that end, and the digest shows that
    // the chunk headers did not get into the file.
    m_server.SetRaw("/c/hello.txt", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                    "6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
    EXPECT_EQ(Install(SetupFor("/c/hello.txt", kHelloDigest)), 0);
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"インストールが完了しました"});
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\hello.txt"), TextBytes("hello world"));
    // The download is collected under this temporary name; after success just the final name may
    // be left.
    EXPECT_FALSE(Exists(m_install + L"\\hello.txt.download"));
}

// Four ways for a download to fail, each with its box. Neither the final name nor the temporary
// one may exist afterwards, so an unverified file cannot be taken for an installed one.
TEST_F(OnlineInstallTest, FailuresLeaveNothingUnderTheFinalName)
{
    struct Case
    {
        const char *m_pszPath;
        std::string m_response;
        std::string m_digest;
        const wchar_t *m_pwszBox;
    };
    // In order: a path the server was given no answer for; 20 bytes announced and 11 sent; the
    // right length with one letter changed, which the digest alone can notice; and a correct body
    // for which setup.xml gives no digest, which is refused too.
    const Case cases[] = {
        {"/missing", "", kHelloDigest, L"オンラインファイルへ接続できませんでした。"},
        {"/short.txt", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\nhello world", kHelloDigest,
         L"ダウンロードが中断しました"},
        {"/wrong.txt", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhellO world", kHelloDigest,
         L"オンラインファイルを開けませんでした。"},
        {"/nodigest.txt", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world", "",
         L"オンラインファイルを開けませんでした。"},
    };
    for (const Case &c : cases)
    {
        if (!c.m_response.empty())
            m_server.SetRaw(c.m_pszPath, c.m_response);
        // The list grows from run to run, and the comparison expects the box of this case alone.
        m_boxes.m_texts.clear();
        EXPECT_EQ(Install(SetupFor(c.m_pszPath, c.m_digest)), 0);
        EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{c.m_pwszBox}) << c.m_pszPath;
        // The local name is the URL path without its leading slash. The names are ASCII, so
        // widening them character by character is enough.
        const std::string name = std::string(c.m_pszPath).substr(1);
        EXPECT_FALSE(Exists(m_install + L"\\" + std::wstring(name.begin(), name.end()))) << c.m_pszPath;
        EXPECT_FALSE(Exists(m_install + L"\\" + std::wstring(name.begin(), name.end()) + L".download")) << c.m_pszPath;
    }
}

// ---- Uninstallation --------------------------------------------------------------

TEST_F(InstallerTest, UninstallationRemovesWhatTheLogListsAndAsksForARestart)
{
    {
        // Nothing is registered yet, so the uninstallation ends after one box. The block destroys
        // this installer before the next one is made.
        Installer installer(WriteSetup("operation=\"uninstall\"", ""));
        EXPECT_EQ(KovaraGL::RunApplication(installer, L""), 0);
        EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"「App」はインストールされていません"});
    }
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("a"));
    AppsTest::WriteBytes(m_source + L"\\setup.exe", TextBytes("the uninstaller"));
    const std::string sets =
        FileSets("<file_set src=\"" + Source(L"a.txt") + "\"/><file_set src=\"" + Source(L"setup.exe") + "\"/>");
    ASSERT_EQ(Install(WriteSetup("", sets)), 0);
    ASSERT_TRUE(Exists(m_install + L"\\a.txt"));

    // The log unreadable.
    const Bytes log = AppsTest::ReadBytes(m_install + L"\\uninst.log");
    AppsTest::WriteBytes(m_install + L"\\uninst.log", TextBytes("<setup"));
    m_boxes.m_texts.clear();
    {
        Installer installer(WriteSetup("operation=\"uninstall\"", ""));
        KovaraGL::RunApplication(installer, L"");
    }
    // The confirmation comes before the log is read, and nothing follows the failure: neither a
    // success box nor a restart question.
    EXPECT_EQ(m_boxes.m_texts,
              (std::vector<std::wstring>{L"「App」をアンインストールします", L"ログファイルの読み込みに失敗しました"}));
    AppsTest::WriteBytes(m_install + L"\\uninst.log", log);

    // Cancel at the confirmation changes nothing.
    m_boxes.m_texts.clear();
    // Gives Cancel to whatever box appears; the confirmation is the first.
    m_boxes.m_answer = [](const std::wstring &) { return IDCANCEL; };
    {
        Installer installer(WriteSetup("operation=\"uninstall\"", ""));
        KovaraGL::RunApplication(installer, L"");
    }
    EXPECT_TRUE(Exists(m_install + L"\\a.txt"));

    // The running uninstaller cannot be deleted: it is scheduled, and the
    // Yes to the restart question reaches a plain restart.
    const std::wstring uninstaller = m_install + L"\\setup.exe";
    m_cleanup.push_back(uninstaller);
    // The open handle does not share deletion, so Windows refuses to delete the file, much as it
    // does for a program that is running. The file has to be held until RunApplication returns.
    HANDLE hRunning =
        CreateFileW(uninstaller.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hRunning, INVALID_HANDLE_VALUE);
    m_boxes.m_texts.clear();
    // Yes goes to the question that speaks of a restart, and OK to the confirmation before it. The
    // Yes ends in RecordRestart, not in the system.
    m_boxes.m_answer = [](const std::wstring &text) {
        return text.find(L"再起動") != std::wstring::npos ? IDYES : IDOK;
    };
    {
        Installer installer(WriteSetup("operation=\"uninstall\"", ""));
        KovaraGL::RunApplication(installer, L"");
    }
    CloseHandle(hRunning);
    EXPECT_EQ(m_boxes.m_texts,
              (std::vector<std::wstring>{L"「App」をアンインストールします",
                                         L"アンインストールを完了するには再起動が必要です。\n今すぐ再起動しますか？"}));
    EXPECT_FALSE(Exists(m_install + L"\\a.txt"));
    EXPECT_FALSE(Exists(m_install + L"\\uninst.log"));
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"DisplayName"), L"<none>");
    bool bScheduled = false;
    // The held file could not be deleted at once, so its native path must be in the list for the
    // next restart.
    for (const auto &entry : AppsTest::PendingRenames())
        bScheduled = bScheduled || entry.first == L"\\??\\" + uninstaller;
    EXPECT_TRUE(bScheduled);
    ASSERT_EQ(g_restarts.size(), 1u);
    // The bits are tested one by one because other flags may be set along with them. The restart
    // bit must be there, and the one that closes programs without asking must not.
    EXPECT_EQ(g_restarts[0] & EWX_REBOOT, static_cast<uint32_t>(EWX_REBOOT));
    EXPECT_EQ(g_restarts[0] & EWX_FORCE, 0u);
}

// ---- The installer script ----------------------------------------------------------

// setup.xml whose script is the text (element text: no quotes to escape).
std::string ScriptElement(const std::string &script)
{
    std::string escaped;
    // In element text just the less-than sign and the ampersand have to be written as entities: "i
    // < 6 && !d" becomes "i &lt; 6 &amp;&amp; !d". Each character is handled once, so an entity
    // just written is not escaped again.
    for (char c : script)
        escaped += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    return "<script>" + escaped + "</script>";
}

// The same script is run before and after a registration exists. getInstalledPath gives null in
// the first case and the InstallLocation value in the second.
TEST_F(InstallerTest, ScriptAsksWhereTheProgramIsInstalled)
{
    const std::string script = "function main() {\n"
                               "    var p = Installer.getInstalledPath();\n"
                               "    Dialog.messageBox(p == null ? \"none\" : \"at \" + p);\n"
                               "}\n";
    {
        Installer installer(WriteSetup("", ScriptElement(script)));
        EXPECT_EQ(KovaraGL::RunApplication(installer, L""), 0);
    }
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"none"});
    // Writes the registry value without installing anything, which is enough for the script's
    // question.
    ASSERT_TRUE(RegisterInstallLocation());
    m_boxes.m_texts.clear();
    {
        Installer installer(WriteSetup("", ScriptElement(script)));
        KovaraGL::RunApplication(installer, L"");
    }
    EXPECT_EQ(m_boxes.m_texts, std::vector<std::wstring>{L"at " + m_install});
}

// An exception that leaves main ends in the same kind of box as a refused configuration: the fixed
// heading, then the exception's message, under the display caption.
TEST_F(InstallerTest, ScriptThatThrowsShowsTheScriptErrorBox)
{
    Installer installer(
        WriteSetup("", ScriptElement("function main() {\n    throw new Exception(\"broken step\");\n}\n")));
    KovaraGL::RunApplication(installer, L"");
    ASSERT_EQ(m_boxes.m_texts.size(), 1u);
    EXPECT_EQ(m_boxes.m_texts[0].rfind(L"以下のエラーが発生しました：\n", 0), 0u);
    EXPECT_NE(m_boxes.m_texts[0].find(L"broken step"), std::wstring::npos);
    EXPECT_EQ(m_boxes.m_captions[0], L"Setup");
}

// The identity file of the installed program: kept at its default place,
// or under a new name written with the identity GetMachineUID gives.
TEST_F(InstallerTest, ScriptPreparesTheIdentityFile)
{
    // The machine identity is held per process, not per installer, so it is saved here and put
    // back for the tests that follow.
    const KSystem::KString strSaved = KGLInstallerApplication::GetLocalMachineUID();
    KovaraGL::KGLMachineInputs inputs;
    // Fixes what the identity is computed from: a known volume serial and no network adapter. The
    // result then no longer depends on the machine: 0x0BADF00D becomes the text "0BADF00D", eight
    // digits with the leading zero kept.
    inputs.m_bSetSerial = true;
    inputs.m_bHasSerial = true;
    inputs.m_nVolumeSerial = 0x0BADF00D;
    inputs.m_bSetAdapter = true;
    inputs.m_bHasAdapter = false;
    const KovaraGL::KGLMachineInputs *pPrevious = KovaraGL::SetMachineInputs(&inputs);
    const std::wstring name = L"inst_" + m_registry + L".uid";
    {
        Installer installer(WriteSetup("", ScriptElement("function main() {\n    Installer.prepareUUID();\n}\n")));
        KovaraGL::RunApplication(installer, L"");
        KSystem::KString strName, strBase, strPath;
        // prepareUUID without arguments keeps the default file name and the default base folder.
        EXPECT_EQ(Str(installer.GetMachineUIDFileName(strName)), L"localmachine.uid");
        installer.GetMachineUIDFilePath(strPath, Str(installer.GetMachineUIDBaseDir(strBase)).c_str());
        EXPECT_TRUE(Exists(Str(strPath)));
    }
    {
        Installer installer(WriteSetup(
            "",
            ScriptElement("function main() {\n    Installer.prepareUUID(\"Nolvix4\", \"" + Utf8(name) + "\");\n}\n")));
        KovaraGL::RunApplication(installer, L"");
        KSystem::KString strName, strPath, strRead;
        EXPECT_EQ(Str(installer.GetMachineUIDFileName(strName)), name);
        // The first argument of prepareUUID chooses the folder and the second the file name, so
        // the path is asked for with the same "Nolvix4" the script used.
        installer.GetMachineUIDFilePath(strPath, L"Nolvix4");
        m_cleanup.push_back(Str(strPath));
        ASSERT_EQ(installer.ReadMachineUIDFile(strRead, L"Nolvix4"), 0);
        EXPECT_EQ(Str(strRead), L"0BADF00D");
        // The script call also made this the identity of the running process, besides writing it
        // to the file.
        EXPECT_EQ(Str(KGLInstallerApplication::GetLocalMachineUID()), L"0BADF00D");
    }
    KovaraGL::SetMachineInputs(pPrevious);
    KGLInstallerApplication::SetLocalMachineUID(Str(strSaved).c_str());
    // A script error would appear as a box, so an empty list means both scripts ran through. The
    // first text is printed on failure, and the emptiness is tested again because indexing an
    // empty vector is undefined.
    EXPECT_TRUE(m_boxes.m_texts.empty()) << (m_boxes.m_texts.empty() ? "" : Utf8(m_boxes.m_texts[0]));
}

// doInstall without a window sprite (null) opens the dialog without an
// owner.
TEST_F(InstallerTest, ScriptInstallWithoutAWindowSprite)
{
    Installer installer(WriteSetup("", ScriptElement("function main() {\n    Installer.doInstall(null);\n}\n")));
    // Starts as a value that is not null, so the null expected at the end must have been stored by
    // the driver after it saw the dialog.
    HWND hOwner = reinterpret_cast<HWND>(1);
    bool bSeen = false;
    KovaraTest::DriverThread driver([&] {
        KSystem::KCustomDialog *pDialog = WaitForInstallDialog(installer);
        if (pDialog == nullptr)
            return;
        bSeen = true;
        HWND hDialog = pDialog->GetWindowHandle();
        // Read before Cancel is pressed, while the dialog's window still exists.
        hOwner = GetWindow(hDialog, GW_OWNER);
        KovaraTest::Press(hDialog, pDialog->FindItem(L"ID_CANCEL")->m_nId);
    });
    EXPECT_EQ(KovaraGL::RunApplication(installer, L""), 0);
    EXPECT_TRUE(driver.Join());
    EXPECT_TRUE(bSeen);
    EXPECT_EQ(hOwner, nullptr);
    EXPECT_TRUE(m_boxes.m_texts.empty()) << (m_boxes.m_texts.empty() ? "" : Utf8(m_boxes.m_texts[0]));
}

// doInstall with a window sprite the script opened (a second window opened
// after it) makes that window the dialog's owner.  The dialog runs on a
// thread of its own and disabling the owner waits for the owner's thread,
// whose frames take the window lock: a caller holding that lock (a script's
// lock(), a job on the window's rendering thread) must not keep the dialog
// from coming up.
TEST_F(InstallerTest, ScriptInstallOwnedByAWindowSprite)
{
    // Lets doInstall be called from the window's rendering thread. The done flag is set after the
    // call returns, and main waits for it.
    const std::string job = "class Job extends Runnable {\n"
                            "    var w = null;\n"
                            "    var done = false;\n"
                            "    void run() { Installer.doInstall(w); done = true; }\n"
                            "}\n";
    // The three callers: one without the lock, one holding it through lock(), and a job on the
    // rendering thread. In the last, main looks at the flag up to 6000 times with 10 ms between,
    // about a minute, so that the windows are not closed under an open dialog.
    const char *const calls[] = {
        "    Installer.doInstall(w);\n",
        "    w.lock();\n    Installer.doInstall(w);\n    w.unlock();\n",
        "    var j = new Job();\n    j.w = w;\n    w.postRenderingThread(j, WindowSprite.postNormal);\n"
        "    for (var i = 0; i < 6000 && !j.done; i++)\n        Thread.sleep(10);\n",
    };
    for (const char *pwszCall : calls)
    {
        SCOPED_TRACE(pwszCall);
        const std::string owner = "inst_owner_" + Utf8(m_registry);
        // The second window is opened after the first and has the title with "_2" added. An
        // installer that took the newest window instead of the one it was given would be noticed
        // by its owner.
        Installer installer(WriteSetup("", ScriptElement(job +
                                                         "function main() {\n"
                                                         "    var w = new WindowSprite();\n"
                                                         "    w.createWindow(\"" +
                                                         owner +
                                                         "\", 160, 120, 0);\n"
                                                         "    var v = new WindowSprite();\n"
                                                         "    v.createWindow(\"" +
                                                         owner + "_2\", 160, 120, 0);\n" + pwszCall +
                                                         "    v.closeWindow();\n"
                                                         "    w.closeWindow();\n"
                                                         "}\n")));
        HWND hOwner = nullptr, hExpected = nullptr;
        bool bSeen = false;
        KovaraTest::DriverThread driver([&] {
            KSystem::KCustomDialog *pDialog = WaitForInstallDialog(installer);
            if (pDialog == nullptr)
                return;
            bSeen = true;
            HWND hDialog = pDialog->GetWindowHandle();
            hOwner = GetWindow(hDialog, GW_OWNER);
            // Looked up by its exact title while the dialog is open, since the script closes both
            // windows once doInstall returns.
            hExpected = FindWindowW(nullptr, std::wstring(owner.begin(), owner.end()).c_str());
            KovaraTest::Press(hDialog, pDialog->FindItem(L"ID_CANCEL")->m_nId);
        });
        EXPECT_EQ(KovaraGL::RunApplication(installer, L""), 0);
        EXPECT_TRUE(driver.Join());
        // If the dialog could not come up because of the lock, the driver's wait would run out and
        // this would stay false.
        EXPECT_TRUE(bSeen);
        // Without this check, two handles that were both left null would pass as equal.
        EXPECT_NE(hExpected, nullptr);
        EXPECT_EQ(hOwner, hExpected);
        EXPECT_TRUE(m_boxes.m_texts.empty()) << (m_boxes.m_texts.empty() ? "" : Utf8(m_boxes.m_texts[0]));
    }
}

// The same for a box the installer shows over the window (update mode with
// nothing registered): while it is up the script's hold of the lock is let
// go, and it is back afterwards.
TEST_F(InstallerTest, ScriptBoxOverALockedWindowSpriteLetsTheLockGo)
{
    Installer installer(WriteSetup("operation=\"update\"", ScriptElement("function main() {\n"
                                                                         "    var w = new WindowSprite();\n"
                                                                         "    w.createWindow(\"inst_box_" +
                                                                         Utf8(m_registry) +
                                                                         "\", 160, 120, 0);\n"
                                                                         "    w.lock();\n"
                                                                         "    Installer.doInstall(w);\n"
                                                                         "    var held = w.testLocked();\n"
                                                                         "    w.unlock();\n"
                                                                         "    w.closeWindow();\n"
                                                                         "    Dialog.messageBox(\"held \" + held);\n"
                                                                         "}\n")));
    // The lock count of the global mutex at each box, in the order of the boxes. It is read inside
    // the answer function because that is when the box counts as open.
    std::vector<int> levels;
    m_boxes.m_answer = [&](const std::wstring &) {
        levels.push_back(KSystem::CreateGlobalMutex()->GetLockCount());
        return IDOK;
    };
    EXPECT_EQ(KovaraGL::RunApplication(installer, L""), 0);
    // The second text is what testLocked gave after doInstall had returned: 1 means the script's
    // hold was taken again before it went on.
    EXPECT_EQ(m_boxes.m_texts, (std::vector<std::wstring>{L"Setupのインストール情報が見つかりません。", L"held 1"}));
    ASSERT_EQ(levels.size(), 2u);
    // The first entry belongs to the installer's box, where the script had called lock() once; 0
    // shows that the hold was given up for that time. The second box is shown after unlock() and
    // is not checked.
    EXPECT_EQ(levels[0], 0);
}

// Methods of the script class find their installer through FromReceiver. A null receiver, a class
// of another kind and an installer class bound to no installer all have to give null.
TEST(InstallerScriptClass, OtherReceiversDoNothing)
{
    Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    EXPECT_EQ(KovaraGL::VNInstallerClass::FromReceiver(nullptr), nullptr);
    EXPECT_EQ(KovaraGL::VNInstallerClass::FromReceiver(pMachine->FindClass(L"String")), nullptr);
    KovaraGL::VNInstallerClass *pUnbound =
        new KovaraGL::VNInstallerClass(pMachine->GetBuiltinClass(Velnor::VNContext::classClass), nullptr);
    EXPECT_EQ(KovaraGL::VNInstallerClass::FromReceiver(pUnbound), nullptr);
    // Released while the machine's classes still exist, because it was made with one of them.
    Velnor::VNObject::Release(pUnbound);
    // No argument array and a count of 0: the index is out of range, and the answer is null
    // without a look into the array.
    EXPECT_EQ(KovaraGL::VNInstallerClass::GetWindowAt(nullptr, 0, 0), nullptr);
    pMachine->ClearClasses();
    Velnor::VNObject::Release(pMachine);
}

// ---- The programs -------------------------------------------------------------------

// The setup program copied into the test's folder, where it finds
// "setup.xml".
std::wstring CopySetupProgram(const std::wstring &folder)
{
    const std::wstring program = folder + L"\\setup.exe";
    // The path leads from the folder of the test program to the built application. When the copy
    // fails the result is empty, which the callers assert on before they start anything.
    if (!CopyFileW((nolvix_test::ProgramFolder() + L"..\\..\\apps\\setup.exe").c_str(), program.c_str(), FALSE))
        return std::wstring();
    return program;
}

// A child window of a dialog of another process: of the class, and with
// one of the texts when texts are given.
struct ChildSearch
{
    const wchar_t *m_pwszClass;
    // Points to the caller's list, which has to live until the enumeration is over. An empty list
    // accepts a window with whatever text.
    const std::vector<std::wstring> *m_pTexts;
    HWND m_hFound;
};

// Callback of EnumChildWindows: TRUE asks for the next window and FALSE ends the search, so the
// first match is the one kept. The dialog belongs to another process, so its controls are found by
// class and text and not through FindItem.
BOOL CALLBACK FindChild(HWND hWnd, LPARAM lParam)
{
    ChildSearch *pSearch = reinterpret_cast<ChildSearch *>(lParam);
    wchar_t szClass[32] = {};
    GetClassNameW(hWnd, szClass, 32);
    if (_wcsicmp(szClass, pSearch->m_pwszClass) != 0)
        return TRUE;
    const std::wstring text = KovaraTest::WindowText(hWnd);
    bool bMatch = pSearch->m_pTexts->empty();
    for (const std::wstring &candidate : *pSearch->m_pTexts)
        bMatch = bMatch || candidate == text;
    if (!bMatch)
        return TRUE;
    pSearch->m_hFound = hWnd;
    return FALSE;
}

// Null when nothing matches. EnumChildWindows returns after the last callback, so the pointer to
// texts, even to the default temporary, stays valid for the whole search.
HWND ChildOf(HWND hDialog, const wchar_t *pwszClass, const std::vector<std::wstring> &texts = {})
{
    ChildSearch search{pwszClass, &texts, nullptr};
    EnumChildWindows(hDialog, &FindChild, reinterpret_cast<LPARAM>(&search));
    return search.m_hFound;
}

// The setup program installs a folder set and an archive set through its
// dialog (the folder typed, Install pressed), writes the log and the
// Uninstall entry; run again as the uninstaller it removes them.  Boxes are
// answered OK, a Yes/No question No.
TEST_F(InstallerTest, SetupProgramInstallsAndUninstalls)
{
    const std::wstring program = CopySetupProgram(m_root);
    ASSERT_FALSE(program.empty());
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("plain a"));
    CodecTest::ArchiveTree tree{"", {{"arc.dat", Qorda::KGLArchiveFile::encodingQordaCode, 3000, nullptr}}, {}};
    AppsTest::WriteBytes(m_root + L"\\data.arc", CodecTest::BuildNewArchive(tree));
    // Written next to the copied program, which reads its configuration from its own folder.
    WriteSetup("", FileSets("<file_set src=\"" + Source(L"a.txt") + "\"/><file_set src=\"*.dat\" src_arc=\"" +
                            Utf8(m_root) + "\\data.arc\" dst=\"arc\"/>"));
    std::vector<std::wstring> boxes;
    bool bDialog = false;
    // The hooks of this process do not reach the program started, so its real windows are
    // operated. The installation dialog is told from a message box by its edit control; what has
    // none is recorded as a box and answered.
    const auto drive = [&](HWND hWnd) {
        if (HWND hEdit = ChildOf(hWnd, L"Edit"))
        {
            bDialog = true;
            KovaraTest::TypeText(hWnd, GetDlgCtrlID(hEdit), m_install);
            // The button's caption depends on the language of the program, so both are accepted.
            KovaraTest::Press(hWnd, GetDlgCtrlID(ChildOf(hWnd, L"Button", {L"インストール", L"Install"})));
            return;
        }
        boxes.push_back(KovaraTest::ItemText(hWnd, KovaraTest::kMessageBoxTextId));
        // A box with a No button gets No, so a restart question could not restart the machine.
        // Other boxes get OK.
        KovaraTest::Press(hWnd, GetDlgItem(hWnd, IDNO) != nullptr ? IDNO : IDOK);
    };
    EXPECT_EQ(AppsTest::RunProgramDriven(program, m_root, KovaraTest::DialogTimeout, drive), 0);
    EXPECT_TRUE(bDialog);
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"インストールが完了しました"});
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\a.txt"), TextBytes("plain a"));
    EXPECT_EQ(AppsTest::ReadBytes(m_install + L"\\arc\\arc.dat"), CodecTest::ArchiveContent("arc.dat", 3000));
    for (const wchar_t *pwszName : {L"a.txt", L"arc.dat", L"uninst.log"})
        EXPECT_TRUE(LogLists(pwszName)) << Utf8(pwszName);
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"DisplayName"), m_app);
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"InstallLocation"), m_install);

    // The configuration alone turns the same program into the uninstaller; its copy in m_root is
    // not one of the installed files.
    WriteSetup("operation=\"uninstall\"", "");
    boxes.clear();
    bDialog = false;
    EXPECT_EQ(AppsTest::RunProgramDriven(program, m_root, KovaraTest::DialogTimeout, drive), 0);
    EXPECT_FALSE(bDialog);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0], L"「App」をアンインストールします");
    // The program runs from m_root and not from the installation folder, so nothing there is in
    // use and no restart may be asked for.
    for (const std::wstring &box : boxes)
        EXPECT_EQ(box.find(L"再起動"), std::wstring::npos) << Utf8(box);
    EXPECT_FALSE(Exists(m_install + L"\\a.txt"));
    EXPECT_FALSE(Exists(m_install + L"\\arc\\arc.dat"));
    // The folder itself goes too, once the files, the arc folder and the log in it have been
    // removed.
    EXPECT_FALSE(Exists(m_install));
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"InstallLocation"), L"<none>");
}

// Cancel in the program's dialog before any copy: it ends, and nothing is
// installed or registered.
TEST_F(InstallerTest, SetupProgramCancelledBeforeInstallingLeavesNothing)
{
    const std::wstring program = CopySetupProgram(m_root);
    ASSERT_FALSE(program.empty());
    AppsTest::WriteBytes(m_source + L"\\a.txt", TextBytes("plain a"));
    WriteSetup("", FileSets("<file_set src=\"" + Source(L"a.txt") + "\"/>"));
    std::vector<std::wstring> boxes;
    bool bDialog = false;
    EXPECT_EQ(AppsTest::RunProgramDriven(
                  program, m_root, KovaraTest::DialogTimeout,
                  [&](HWND hWnd) {
                      if (HWND hEdit = ChildOf(hWnd, L"Edit"))
                      {
                          // The folder is typed before Cancel is pressed, so that the checks below
                          // look at the place the program would have used.
                          bDialog = true;
                          KovaraTest::TypeText(hWnd, GetDlgCtrlID(hEdit), m_install);
                          KovaraTest::Press(hWnd, GetDlgCtrlID(ChildOf(hWnd, L"Button", {L"キャンセル", L"Cancel"})));
                          return;
                      }
                      boxes.push_back(KovaraTest::ItemText(hWnd, KovaraTest::kMessageBoxTextId));
                      KovaraTest::Press(hWnd, IDOK);
                  }),
              0);
    EXPECT_TRUE(bDialog);
    // Unlike a cancellation during the copy, which is reported in a box, one before it ends the
    // program silently.
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : Utf8(boxes[0]));
    EXPECT_FALSE(Exists(m_install));
    EXPECT_EQ(ReadRegistryString(UninstallKey(), L"InstallLocation"), L"<none>");
}

// Update mode with nothing registered: the program says so and ends.
TEST_F(InstallerTest, SetupProgramInUpdateModeWithNothingRegistered)
{
    const std::wstring program = CopySetupProgram(m_root);
    ASSERT_FALSE(program.empty());
    WriteSetup("operation=\"update\"", "");
    std::wstring box;
    // The helper answers the program's box and stores its text in box. The exit code is 0 although
    // nothing was updated.
    EXPECT_EQ(AppsTest::RunProgramAnsweringBox(program, m_root, box, KovaraTest::DialogTimeout), 0);
    EXPECT_EQ(box, L"Setupのインストール情報が見つかりません。");
}

// The setup program in a folder of its own, as the uninstaller of a program
// that was never installed: its box says so, and it ends with 0.
TEST_F(InstallerTest, SetupProgramAsUninstallerOfNothing)
{
    const std::wstring program = CopySetupProgram(m_root);
    ASSERT_FALSE(program.empty());
    WriteSetup("operation=\"uninstall\"", "");
    std::wstring box;
    EXPECT_EQ(AppsTest::RunProgramAnsweringBox(program, m_root, box, KovaraTest::DialogTimeout), 0);
    // The name in the text is the app_name of setup.xml, as no registration exists to take it
    // from.
    EXPECT_EQ(box, L"「App」はインストールされていません");
}

} // namespace
