// The built patch program, run under the system as a user runs it: one
// table of cases, each with its own game folder, uninstall key and program
// (the built one with the case's archive embedded), driven through its
// dialog from this process.  Also the resources of the built program.
#include <gtest/gtest.h>

#include "base/system/nregistry_key.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "patch/embed/patch_packer.h"
#include "patch/patch_settings.h"
#include "patch_test_support.h"
#include "patch/embed/program_driver.h"

#include <functional>

using namespace PatchTest;
using namespace PatchDriver;
using PatchPacker::Entry;

namespace {

const uint32_t kQordaCode = QordaArchive::encodingQordaCode;
// RunCase compares these four texts with the whole text of a box, so a changed wording in the
// program must be repeated here.
const wchar_t kNotInstalled[] = L"Fennoryはインストールされていません。";
const wchar_t kNoPatchData[] = L"パッチデータが見つかりません。";
const wchar_t kApplyError[] = L"パッチ適用中にエラーが発生しました。";
const wchar_t kApplied[] = L"パッチを適用しました。";

// The folder of this test program.
std::wstring TestFolder()
{
    wchar_t szPath[MAX_PATH + 1] = {0};
    ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring path = szPath;
    // The separator is kept, so names can be appended directly. Without a separator npos + 1 wraps
    // to 0 and the result is empty.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The built program: tests\patch\..\..\patch\FennoryPatch.exe.
std::wstring BuiltProgram()
{
    return TestFolder() + L"..\\..\\patch\\FennoryPatch.exe";
}

// The uninstall key of the game, made afresh or removed.
void SetUninstallKey(const char *pszInstallLocation, bool bKey = true)
{
    // Deleting first clears values left by the case before, so a value a case leaves out is really
    // missing. The result is not checked because there may be no key yet. A null location writes
    // no InstallLocation, while "" writes an empty one; the cases tell the two apart.
    NRegistryKey::DeleteKey(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey);
    if (!bKey)
        return;
    NRegistryKey key;
    // A failed ASSERT leaves only this function; RunCase notices it after setUp with
    // HasFatalFailure.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey, KEY_ALL_ACCESS), NSL_RESULT_SUCCESS);
    // Cases that must not change the version look for this "1.00" afterwards; a successful patch
    // turns it into "1.01".
    ASSERT_EQ(key.SetString("DisplayVersion", "1.00"), NSL_RESULT_SUCCESS);
    if (pszInstallLocation != nullptr) {
        ASSERT_EQ(key.SetString("InstallLocation", pszInstallLocation), NSL_RESULT_SUCCESS);
    }
}

std::string DisplayVersion()
{
    NRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey, KEY_READ) != NSL_RESULT_SUCCESS)
        return "(no key)";
    // The bracketed texts cannot be mistaken for a version, so a failed comparison shows whether
    // the key or the value was missing.
    const NString value = key.GetString("DisplayVersion", "(none)");
    return value.IsEmpty() ? std::string() : std::string(static_cast<const char *>(value));
}

// The folder must end with "\", which is cut off for the path in the log. The encoding goes into
// the declaration only; the path's bytes come from Narrow whichever encoding is named.
std::string LogText(const std::wstring &gameFolder, const std::string &encoding, const std::string &files)
{
    std::wstring path = gameFolder;
    path.pop_back();
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\r\n<setup>\r\n<created path=\"x\"/>\r\n"
           "<directory path=\"" + Narrow(path) + "\">" + files + "</directory>\r\n</setup>\r\n";
}

// The bytes expected after the program has rewritten a log made by LogText: one tab per level, one
// file element per line in the given order, and a declaration that says utf-8.
std::string WrittenLog(const std::wstring &gameFolder, const std::vector<std::string> &files)
{
    std::wstring path = gameFolder;
    path.pop_back();
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<created path=\"x\"/>\r\n"
                       "\t<directory path=\"" + Narrow(path) + "\">\r\n";
    for (const std::string &file : files)
        text += "\t\t<file path=\"" + file + "\"/>\r\n";
    return text + "\t</directory>\r\n</setup>\r\n";
}

// Looks at the names directly in the folder, not below it, so a case that cares about "sub" has to
// ask for it separately. rfind with position 0 tests for a leading "~pt".
bool HasTemporaryFiles(const std::wstring &folder)
{
    for (const std::wstring &name : ListNames(folder)) {
        if (name.rfind(L"~pt", 0) == 0)
            return true;
    }
    return false;
}

// One case: its set-up (game folder, key, archive), the texts of the boxes
// the start button brings up, and the checks afterwards.
struct Context
{
    std::wstring game;              // the game folder, ending with "\"
    std::vector<Entry> entries;     // the archive; none: the program has no resource
    // When false, the built program is copied as it is and the entries are not used.
    bool bEmbed = true;
    // Flips bits in the last byte of the finished archive, after the writer is done with it.
    bool bDamageLastEntry = false;
    bool bHostileName = false;      // the name "zzzzzzzzzzzzzz" becomes "..\..\evil.txt"
    std::wstring heldOpen;          // a file this process holds open meanwhile
};

// setUp runs before the program is made and may change the context, even the game folder; check
// runs after the program has ended and sees that same context.
struct Case
{
    const char *pszName;
    std::function<void(Context &)> setUp;
    // The boxes of successive presses of the start button; the dialog is
    // then closed with 終了 when it is still open.
    std::vector<const wchar_t *> boxes;
    std::function<void(const Context &)> check;
};

// The sizes are 65536, 65537 and 500 bytes, so two of them lie on either side of 64 KiB. Different
// seeds make a mix-up of two files show in the comparison.
const Bytes g_big = Pattern(0x10000, 11);
const Bytes g_bigger = Pattern(0x10001, 12);
const Bytes g_small = Pattern(500, 13);

// The order matters. Files come before "sub", so a missing sub-folder is met after c.bin has been
// replaced, and the hostile name case reaches the directory through entries.back().
std::vector<Entry> StandardEntries()
{
    return {FileEntry("a.bin", Bytes(), kQordaCode), FileEntry("b.bin", g_big, kQordaCode),
            FileEntry("c.bin", g_bigger, 0), DirectoryEntry("sub", {FileEntry("d.txt", g_small, kQordaCode)})};
}

// A standard game folder: sub-folder, an old a.bin and a log.
void StandardGame(Context &c, const char *pszEncoding = "utf-8")
{
    ::CreateDirectoryW((c.game + L"sub").c_str(), nullptr);
    // The old text differs from the archive's empty a.bin, so the checks can tell a replaced file
    // from an untouched one.
    ASSERT_TRUE(WriteText(c.game + L"a.bin", "old a"));
    ASSERT_TRUE(WriteText(c.game + L"uninst.log", LogText(c.game, pszEncoding, "")));
    // This overwrites the whole list, so a case adds its own entries after calling StandardGame.
    // c.game has to be final before the call, since the files are written there at once.
    c.entries = StandardEntries();
}

// Leaves the log out, because its expected content differs from case to case.
void CheckStandardApplied(const Context &c)
{
    EXPECT_EQ(ReadBytes(c.game + L"a.bin"), Bytes());
    EXPECT_EQ(ReadBytes(c.game + L"b.bin"), g_big);
    EXPECT_EQ(ReadBytes(c.game + L"c.bin"), g_bigger);
    EXPECT_EQ(ReadBytes(c.game + L"sub\\d.txt"), g_small);
    EXPECT_FALSE(HasTemporaryFiles(c.game));
    EXPECT_EQ(DisplayVersion(), "1.01");
}

// Fits a game folder that holds "old a" and a log from LogText without files. The encoding must be
// the one the log was set up with, since the log is compared byte for byte.
void CheckNothingChanged(const Context &c, const char *pszEncoding = "utf-8")
{
    EXPECT_EQ(ReadBytes(c.game + L"a.bin"), BytesOf("old a"));
    EXPECT_EQ(ReadBytes(c.game + L"uninst.log"), BytesOf(LogText(c.game, pszEncoding, "")));
    EXPECT_FALSE(HasTemporaryFiles(c.game));
    EXPECT_EQ(DisplayVersion(), "1.00");
}

std::string InstallLocation(const Context &c, bool bTrailing)
{
    std::string location = Narrow(c.game);
    if (!bTrailing)
        location.pop_back();
    return location;
}

// The cases do not build on each other: RunCase gives each a new folder and setUp makes the
// uninstall key anew. A list with two boxes also proves that the dialog outlived the first one,
// because the second press needs it.
std::vector<Case> Cases()
{
    return {
        {"success, InstallLocation without trailing separator",
         [](Context &c) {
             StandardGame(c);
             SetUninstallKey(InstallLocation(c, false).c_str());
         },
         {kApplied},
         [](const Context &c) {
             CheckStandardApplied(c);
             // d.txt is not expected in the log: the set-up log has an element for the game folder
             // but none for "sub".
             EXPECT_EQ(ReadBytes(c.game + L"uninst.log"), BytesOf(WrittenLog(c.game, {"a.bin", "b.bin", "c.bin"})));
         }},
        {"success, InstallLocation with trailing separator",
         [](Context &c) {
             StandardGame(c);
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplied}, [](const Context &c) { CheckStandardApplied(c); }},
        {"key missing: the dialog stays open",
         [](Context &c) {
             StandardGame(c);
             SetUninstallKey(nullptr, false);
         },
         {kNotInstalled, kNotInstalled},
         [](const Context &c) {
             // CheckNothingChanged does not fit here, because it expects version 1.00 and this
             // case has no key to read it from.
             EXPECT_EQ(ReadBytes(c.game + L"a.bin"), BytesOf("old a"));
             EXPECT_EQ(DisplayVersion(), "(no key)");
         }},
        {"value missing",
         [](Context &c) {
             StandardGame(c);
             // The key exists and holds DisplayVersion, but no InstallLocation.
             SetUninstallKey(nullptr);
         },
         {kNotInstalled, kNotInstalled}, [](const Context &c) { CheckNothingChanged(c); }},
        {"value empty",
         [](Context &c) {
             StandardGame(c);
             SetUninstallKey("");
         },
         {kNotInstalled}, [](const Context &c) { CheckNothingChanged(c); }},
        {"program without the archive resource",
         [](Context &c) {
             StandardGame(c);
             c.bEmbed = false;
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kNoPatchData}, [](const Context &c) { CheckNothingChanged(c); }},
        {"missing sub-folder",
         [](Context &c) {
             // StandardGame creates "sub" and leaves it empty, so it can be removed again right
             // away.
             StandardGame(c);
             ::RemoveDirectoryW((c.game + L"sub").c_str());
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplyError},
         [](const Context &c) {
             // Files before the sub-folder stay replaced; the log is kept.
             EXPECT_EQ(ReadBytes(c.game + L"c.bin"), g_bigger);
             EXPECT_EQ(ReadBytes(c.game + L"uninst.log"), BytesOf(LogText(c.game, "utf-8", "")));
             EXPECT_EQ(DisplayVersion(), "1.00");
         }},
        {"target file held open",
         [](Context &c) {
             StandardGame(c);
             // a.bin is the first entry, so the failure comes before another file is replaced and
             // the game folder must be unchanged.
             c.heldOpen = c.game + L"a.bin";
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplyError}, [](const Context &c) { CheckNothingChanged(c); }},
        {"no uninst.log",
         [](Context &c) {
             StandardGame(c);
             ::DeleteFileW((c.game + L"uninst.log").c_str());
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplied},
         [](const Context &c) {
             CheckStandardApplied(c);
             // Comparing the full listing shows that no log was created and that nothing else was
             // left behind.
             EXPECT_EQ(ListNames(c.game), (std::set<std::wstring>{L"a.bin", L"b.bin", L"c.bin", L"sub"}));
         }},
        {"log without setup",
         [](Context &c) {
             StandardGame(c);
             ASSERT_TRUE(WriteText(c.game + L"uninst.log", "<?xml version=\"1.0\"?>\r\n<install/>\r\n"));
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplied},
         [](const Context &c) {
             CheckStandardApplied(c);
             // The log is still rewritten: its declaration gains the encoding, but without a setup
             // element no file is recorded.
             EXPECT_EQ(ReadBytes(c.game + L"uninst.log"),
                       BytesOf("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<install/>\r\n"));
         }},
        {"log declared Shift-JIS, Japanese install folder",
         [](Context &c) {
             // The folder has to change before StandardGame, which writes into it and puts its
             // path into the log. The parent was made by RunCase, so one CreateDirectoryW is
             // enough.
             c.game += L"ゲーム\\";
             ASSERT_TRUE(::CreateDirectoryW(c.game.c_str(), nullptr));
             StandardGame(c, "shift_jis");
             c.entries.push_back(FileEntry("データ.dat", g_small, kQordaCode));
             SetUninstallKey(InstallLocation(c, false).c_str());
         },
         {kApplied},
         [](const Context &c) {
             CheckStandardApplied(c);
             EXPECT_EQ(ReadBytes(c.game + L"データ.dat"), g_small);
             // The log is rewritten in UTF-8.
             const Bytes log = ReadBytes(c.game + L"uninst.log");
             const std::string text(log.begin(), log.end());
             EXPECT_NE(text.find("encoding=\"utf-8\""), std::string::npos);
             EXPECT_NE(text.find("\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.dat"), std::string::npos) << text;
             // The quote and ">" right after the name show that the path was written without a
             // trailing separator and that the element has content.
             EXPECT_NE(text.find("\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\">"), std::string::npos) << text;
         }},
        {"damaged entry",
         [](Context &c) {
             // Set up by hand with a single entry. With the standard entries, files ahead of the
             // damage could already be replaced, and CheckNothingChanged would not hold.
             ASSERT_TRUE(WriteText(c.game + L"a.bin", "old a"));
             ASSERT_TRUE(WriteText(c.game + L"uninst.log", LogText(c.game, "utf-8", "")));
             c.entries = {FileEntry("a.bin", g_big, kQordaCode)};
             c.bDamageLastEntry = true;
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplyError}, [](const Context &c) { CheckNothingChanged(c); }},
        {"unparsable log",
         [](Context &c) {
             StandardGame(c);
             // The directory element is still open when setup ends, so the log cannot be parsed.
             // The patch is expected to succeed all the same and to leave the log's bytes alone.
             ASSERT_TRUE(WriteText(c.game + L"uninst.log", "<?xml version=\"1.0\"?>\r\n<setup><directory path=\"x\"></setup>\r\n"));
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplied},
         [](const Context &c) {
             CheckStandardApplied(c);
             EXPECT_EQ(ReadBytes(c.game + L"uninst.log"), BytesOf("<?xml version=\"1.0\"?>\r\n<setup><directory path=\"x\"></setup>\r\n"));
         }},
        {"hostile entry name",
         [](Context &c) {
             StandardGame(c);
             // The name goes into "sub", the last standard entry. It must be as long as the 14
             // characters of "..\..\evil.txt", because the replacement is made inside the finished
             // archive.
             c.entries.back().m_children.push_back(FileEntry("zzzzzzzzzzzzzz", g_small));
             c.bHostileName = true;
             SetUninstallKey(InstallLocation(c, true).c_str());
         },
         {kApplyError},
         [](const Context &c) {
             // "sub\..\..\evil.txt" would land beside the game folder.
             EXPECT_EQ(ListNames(c.game + L"..\\").count(L"evil.txt"), 0u);
             // The name may not end up in the game folder either, where a path climbing one level
             // less would lead.
             EXPECT_EQ(ListNames(c.game).count(L"evil.txt"), 0u);
             EXPECT_FALSE(HasTemporaryFiles(c.game + L"sub"));
             EXPECT_EQ(DisplayVersion(), "1.00");
         }},
    };
}

// Replaces the first run of the bytes by others of the same length.
bool ReplaceBytes(Bytes &bytes, const std::string &from, const std::string &to)
{
    // Adding to i rather than subtracting from the size keeps the unsigned arithmetic from
    // wrapping when the bytes are shorter than the text. Equal lengths leave everything after the
    // name at its old offset.
    for (size_t i = 0; i + from.size() <= bytes.size(); ++i) {
        if (std::equal(from.begin(), from.end(), bytes.begin() + i)) {
            std::copy(to.begin(), to.end(), bytes.begin() + i);
            return true;
        }
    }
    return false;
}

// The steps depend on their order: setUp fills the folder, the key and the entries, the program is
// then made from the entries, a held file is opened once it has been written, and the checks wait
// until the program has ended.
void RunCase(const Case &testCase, const std::wstring &pictureFile)
{
    // Declared first and so destroyed last: the folder is deleted after the driver is gone.
    ScratchFolder scratch(L"patch_program");
    Context c;
    c.game = scratch / L"game\\";
    ASSERT_TRUE(::CreateDirectoryW(c.game.c_str(), nullptr));
    testCase.setUp(c);
    // An ASSERT that fails inside setUp returns from the lambda or its helper alone, so the case
    // has to be stopped here.
    if (testing::Test::HasFatalFailure())
        return;

    // The program and its archive lie beside the game folder, not in it, so they do not turn up
    // when a check lists the game's files.
    const std::wstring program = scratch / L"FennoryPatch.exe";
    if (c.bEmbed) {
        const std::wstring archivePath = scratch / L"patch.orv";
        ASSERT_EQ(PatchPacker::WriteArchive(archivePath.c_str(), c.entries), NSL_RESULT_SUCCESS);
        Bytes archive = ReadBytes(archivePath);
        if (c.bDamageLastEntry)
            archive.back() ^= 0x5A;
        // The name is put in after packing because the archive's writer refuses names like this
        // one.
        if (c.bHostileName) {
            ASSERT_TRUE(ReplaceBytes(archive, "zzzzzzzzzzzzzz", "..\\..\\evil.txt"));
        }
        ASSERT_EQ(PatchPacker::EmbedArchive(BuiltProgram().c_str(), program.c_str(), archive.data(),
                                            static_cast<uint32_t>(archive.size())),
                  NSL_RESULT_SUCCESS);
    } else {
        ASSERT_TRUE(::CopyFileW(BuiltProgram().c_str(), program.c_str(), FALSE));
    }

    HANDLE hHeld = INVALID_HANDLE_VALUE;
    if (!c.heldOpen.empty()) {
        // Share mode 0 keeps others from opening the file until this handle is closed.
        hHeld = ::CreateFileW(c.heldOpen.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    }

    ProgramDriver driver;
    ASSERT_TRUE(driver.Start(program));
    ASSERT_TRUE(driver.WaitForDialog());
    if (!pictureFile.empty()) {
        EXPECT_TRUE(driver.SaveDialogPicture(pictureFile));
    }
    // A box that does not come ends the case, as there is nothing to compare. A wrong text is only
    // recorded, so the dialog can still be closed and the program can end.
    for (const wchar_t *pszExpected : testCase.boxes) {
        MessageBoxSeen box;
        ASSERT_TRUE(driver.PressAndReadBox(IDOK, box));
        EXPECT_TRUE(box.caption == L"FennoryPatch") << Narrow(box.caption);
        EXPECT_TRUE(box.text == pszExpected) << Narrow(box.text);
    }
    // The dialog is still there after, for example, the "not installed" box; then it is closed
    // here, as otherwise the program would not end.
    if (::IsWindow(driver.Dialog()))
        driver.Press(IDCANCEL);
    // The exit code is 0 even in the cases that show an error box. Waiting for the end also means
    // that files and registry have their final state for the checks.
    EXPECT_EQ(driver.WaitForExit(), 0);
    // The handle has to go before the checks: with share mode 0, reading a.bin would fail while it
    // is open.
    if (hHeld != INVALID_HANDLE_VALUE)
        ::CloseHandle(hHeld);
    testCase.check(c);
}

} // namespace

// The cases use the same key under HKEY_LOCAL_MACHINE, so they must run one after another, and the
// test needs the right to write there.
TEST(PatchProgram, Cases)
{
    bool bFirst = true;
    for (const Case &testCase : Cases()) {
        SCOPED_TRACE(testCase.pszName);
        // The first case alone saves a picture of the dialog; an empty name means none.
        RunCase(testCase, bFirst ? TestFolder() + L"patch_dialog.png" : std::wstring());
        bFirst = false;
    }
    // Reached after failed cases too, because an ASSERT in RunCase returns only to this loop.
    NRegistryKey::DeleteKey(HKEY_LOCAL_MACHINE, PatchSettings::kUninstallKey);
}

TEST(PatchProgram, ResourcesOfTheBuiltProgram)
{
    ScratchFolder scratch(L"patch_resources");
    // EmbedArchive is expected to take these bytes although they are no complete archive. The
    // blank after \x1A also ends the hexadecimal escape.
    const Bytes archive = BytesOf("Nolvi\x1A payload bytes");
    const std::wstring program = scratch / L"FennoryPatch.exe";
    ASSERT_EQ(PatchPacker::EmbedArchive(BuiltProgram().c_str(), program.c_str(), archive.data(),
                                        static_cast<uint32_t>(archive.size())),
              NSL_RESULT_SUCCESS);
    // Loaded as a data file, the program is mapped for reading its resources and none of its code
    // runs.
    HMODULE hModule = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(hModule, nullptr);

    // The type here is the string "RT_RCDATA", not the numbered type of that name. FindResourceExW
    // takes the type before the name, while FindResourceW takes the name first, so the arguments
    // swap places between the calls below.
    HRSRC hArchive = ::FindResourceExW(hModule, L"RT_RCDATA", L"IDR_ARCHIVE", MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT));
    ASSERT_NE(hArchive, nullptr);
    ASSERT_EQ(::SizeofResource(hModule, hArchive), archive.size());
    // The pointer leads into the mapped module and is valid until FreeLibrary; there is nothing to
    // release separately.
    const uint8_t *pBytes = static_cast<const uint8_t *>(::LockResource(::LoadResource(hModule, hArchive)));
    ASSERT_NE(pBytes, nullptr);
    EXPECT_EQ(Bytes(pBytes, pBytes + archive.size()), archive);
    // The numbered RCDATA type does not hold it.
    EXPECT_EQ(::FindResourceW(hModule, L"IDR_ARCHIVE", MAKEINTRESOURCEW(10)), nullptr);

    // Type numbers of the Windows resource format: 5 is a dialog, 14 an icon group and 16 the
    // version record. The exact language is asked for, so a neutral one would not do.
    const LANGID kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);
    EXPECT_NE(::FindResourceExW(hModule, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(100), kJapanese), nullptr);
    EXPECT_NE(::FindResourceExW(hModule, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(102), kJapanese), nullptr);
    EXPECT_NE(::FindResourceExW(hModule, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(128), kJapanese), nullptr);
    EXPECT_NE(::FindResourceExW(hModule, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), kJapanese), nullptr);

    HRSRC hManifest = ::FindResourceW(hModule, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(hManifest, nullptr);
    const char *pManifest = static_cast<const char *>(::LockResource(::LoadResource(hModule, hManifest)));
    // The resource has no terminating zero to rely on, so its size sets the length of the string.
    const std::string manifest(pManifest, ::SizeofResource(hModule, hManifest));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\" uiAccess=\"false\""), std::string::npos);
    EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);

    // The version record: description and internal name in the Japanese
    // Unicode block.
    HRSRC hVersion = ::FindResourceW(hModule, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    ASSERT_NE(hVersion, nullptr);
    const uint8_t *pVersion = static_cast<const uint8_t *>(::LockResource(::LoadResource(hModule, hVersion)));
    // The whole record, binary headers included, is taken as UTF-16 units. With the length given,
    // zeros inside do not end the string and find can search past them.
    const std::wstring version(reinterpret_cast<const wchar_t *>(pVersion),
                               ::SizeofResource(hModule, hVersion) / sizeof(wchar_t));
    // 0411 is the Japanese language identifier and 04b0 is 1200, the code page number for Unicode.
    EXPECT_NE(version.find(L"041104b0"), std::wstring::npos);
    EXPECT_NE(version.find(L"Patch 1.03"), std::wstring::npos);
    ::FreeLibrary(hModule);

    // The built program itself carries no archive.
    HMODULE hBuilt = ::LoadLibraryExW(BuiltProgram().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Tested after the embedding above, so it also shows that EmbedArchive changed the output and
    // not the program it started from.
    ASSERT_NE(hBuilt, nullptr);
    EXPECT_EQ(::FindResourceW(hBuilt, L"IDR_ARCHIVE", L"RT_RCDATA"), nullptr);
    ::FreeLibrary(hBuilt);
}

namespace {

// Runs a console program with the command line, its standard error into
// the file; the exit code, or -1 when it could not be run.  The file is
// shared for writing too: under Wine the inherited handle of the run before
// can still be held for a moment after that program has ended (the second
// run then failed with a sharing violation).
long RunConsole(const std::wstring &commandLine, const std::wstring &errorFile)
{
    // TRUE makes the file handle inheritable, which the child needs to write to it.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hError = ::CreateFileW(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hError == INVALID_HANDLE_VALUE)
        return -1;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    // With this flag the three standard handles are taken from the structure, so input is passed
    // on as well. Output and errors share one file.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hError;
    si.hStdError = hError;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets a writable copy with its own
    // terminating zero.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    const BOOL bStarted =
        ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    ::CloseHandle(hError);
    if (!bStarted)
        return -1;
    // Stays -1 unless the exit code is really read, so a program stopped after the two minutes
    // (120000 ms) is reported like one that could not be run.
    DWORD dwExit = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(pi.hProcess, &dwExit);
    else
        ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<long>(dwExit);
}

} // namespace

// patch_embed /pack writes the folder with the archive tool's writer: the
// kept archive holds the tree with the Qorda-N encoding, and a failure stops
// before the program is made.
TEST(PatchProgram, EmbedPacksAFolderWithTheArchiveToolsWriter)
{
    ScratchFolder scratch(L"patch_embed");
    const std::wstring payload = scratch / L"payload";
    ASSERT_TRUE(::CreateDirectoryW(payload.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((payload + L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(WriteBytes(payload + L"\\a.bin", Pattern(3000, 1)));
    ASSERT_TRUE(WriteBytes(payload + L"\\sub\\b.txt", BytesOf("text")));
    const std::wstring embed = TestFolder() + L"..\\..\\patch\\patch_embed.exe";
    const std::wstring output = scratch / L"out.exe";
    const std::wstring archive = scratch / L"out.orv";
    const std::wstring errors = scratch / L"errors.txt";

    // The paths are quoted because they may contain blanks. The folder is passed without a
    // trailing "\", since a backslash before the closing quote would be read as an escaped quote.
    EXPECT_EQ(RunConsole(L"\"" + embed + L"\" \"" + BuiltProgram() + L"\" \"" + output + L"\" /pack \"" + payload +
                             L"\" \"" + archive + L"\"",
                         errors),
              0);
    NRawFile file;
    ASSERT_EQ(file.Open(Narrow(archive).c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead),
              NSL_RESULT_SUCCESS);
    QordaArchive reader;
    ASSERT_EQ(reader.Open(&file, nullptr), NSL_RESULT_SUCCESS);
    QordaArchive::NDirectory root;
    ASSERT_EQ(reader.GetFileEntries(&root), NSL_RESULT_SUCCESS);
    // Two entries at the top: b.txt lies inside "sub" and is not counted here.
    ASSERT_EQ(root.GetEntryCount(), 2u);
    EXPECT_STREQ(root.GetEntryInfo(0)->GetName(), "a.bin");
    EXPECT_EQ(root.GetEntryInfo(0)->m_dwEncoding, static_cast<uint32_t>(QordaArchive::encodingQordaCode));
    // The size is that of the original file, 3000 bytes, although the entry is encoded.
    EXPECT_EQ(root.GetEntryInfo(0)->m_nSize, 3000u);
    EXPECT_STREQ(root.GetEntryInfo(1)->GetName(), "sub");
    EXPECT_TRUE(root.GetEntryInfo(1)->IsDirectory());
    // The reader works on the file it was given, so it is closed before the file.
    reader.Close();
    file.Close();
    EXPECT_NE(::GetFileAttributesW(output.c_str()), INVALID_FILE_ATTRIBUTES);

    // A folder that is not there: exit 1, and no program is made.  (The
    // message naming the folder and the cause is the archive tool's, tested
    // with the tool.)
    const std::wstring missing = scratch / L"no-such-folder";
    // A new name, because out.exe exists since the first run and its presence would say nothing
    // about the second.
    const std::wstring refused = scratch / L"x.exe";
    EXPECT_EQ(RunConsole(L"\"" + embed + L"\" \"" + BuiltProgram() + L"\" \"" + refused + L"\" /pack \"" + missing +
                             L"\"",
                         errors),
              1);
    EXPECT_EQ(::GetFileAttributesW(refused.c_str()), INVALID_FILE_ATTRIBUTES);
}
