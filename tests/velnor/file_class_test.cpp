// File and the stream constructors under the environment: writing confined
// to the save directory, paths inside archives and other openers, the
// absolute path from a deep current directory outside the code page, and
// the last-write time in UTC whatever the time zone.
#include "machine_fixture.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "tests/support/test_isolation.h"
#include "velnor/system/vn_file.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object.h"
#include "win32/kovara/ksys_environment.h"

namespace VelnorTest {

namespace {

// A folder of its own under the process's temporary folder (with a
// trailing backslash), created empty.
std::wstring NewTestFolder(const std::wstring &strName)
{
    // The folder name is appended as it stands and the result ends in a separator, so callers can
    // add a file name without one of their own.
    const std::wstring strFolder = nolvix_test::PrivateTempFolder() + strName + L"\\";
    ::CreateDirectoryW(strFolder.c_str(), nullptr);
    return strFolder;
}

// Asks Win32 directly, past the environment, so it reports what is really on disk at that path. It
// is true for directories as well as files, which lets the tests check both with it.
bool Exists(const std::wstring &strPath)
{
    return ::GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates or replaces the file through Win32 rather than the environment, so the bytes land at the
// path given even while a test confines writing to the save directory.
bool WriteBytes(const std::wstring &strPath, const std::string &strData)
{
    HANDLE h = ::CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    // A write that succeeds but stores fewer bytes than asked counts as a failure too.
    const bool bOk = ::WriteFile(h, strData.data(), (DWORD)strData.size(), &n, nullptr) && n == strData.size();
    ::CloseHandle(h);
    return bOk;
}

// The default environment is a process-wide pointer, so the fixture remembers the one it found and
// puts it back after each test. Tests that need their own environment call UseEnvironment() first;
// the others run under the default already in place.
class FileClassTest : public MachineFixture
{
protected:
    void SetUp() override
    {
        MachineFixture::SetUp();
        m_pOldEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
    }
    void TearDown() override
    {
        // The global pointer is put back before the test's environment is deleted, so it never
        // refers to a destroyed object. In tests that never called UseEnvironment() the delete
        // gets null and does nothing.
        KSystem::KEnvironmentInterface::m_pDefault = m_pOldEnvironment;
        delete m_pEnvironment;
        MachineFixture::TearDown();
    }
    // Makes a new environment the default for the rest of the test. The fixture keeps ownership,
    // so callers must not delete the result. Call it at most once in a test, because
    // m_pEnvironment holds a single environment for TearDown() to delete.
    KSystem::KEnvironment *UseEnvironment()
    {
        m_pEnvironment = new KSystem::KEnvironment();
        KSystem::KEnvironmentInterface::m_pDefault = m_pEnvironment;
        return m_pEnvironment;
    }
    // The caller releases the file with Free().
    VNFile *NewFile(const std::wstring &strPath) { return new VNFile(Find(L"File"), strPath.c_str()); }
    // The class's static or constructed call: a new instance of the class
    // constructed with the arguments (released); the pending message goes
    // to pstrRaised.
    VNObject *Construct(const wchar_t *pwszClass, std::initializer_list<VNObject *> arguments,
                        std::wstring *pstrRaised = nullptr)
    {
        // Construction takes two steps: a deep clone of the class's prototype gives the instance,
        // then "<init>" is called on it by name like any other member.
        VNObject *pObject = Find(pwszClass)->GetPrototypeInstance()->CloneDeep(m_pContext);
        Free(Call(pObject, L"<init>", arguments));
        // The arguments are used up by the call. A caller that still needs one afterwards must
        // pass an additional reference, as the InputStream case below does with AddRef().
        for (VNObject *pValue : arguments)
            Free(pValue);
        // The pending message is taken in either case, so it can't leak into a later check.
        // Without pstrRaised a raised message fails the test; the object is returned even then,
        // and the caller frees it.
        const std::wstring strRaised = TakePending();
        if (pstrRaised != nullptr)
            *pstrRaised = strRaised;
        else
            EXPECT_EQ(L"", strRaised) << pwszClass;
        return pObject;
    }
    // Calls a static member and returns its result as text, so a boolean comes back as L"true".
    // The arguments are released here, as in Construct().
    std::wstring CallText(const wchar_t *pwszClass, const wchar_t *pwszName,
                          std::initializer_list<VNObject *> arguments)
    {
        // The elements of an initializer_list are const, while values.data() gives the call a
        // plain array of pointers it can take.
        std::vector<VNObject *> values(arguments);
        VNObject *pResult =
            Find(pwszClass)->CallStaticFunction(m_pContext, pwszName, values.data(), (uint32_t)values.size(), 0);
        for (VNObject *pValue : values)
            Free(pValue);
        std::wstring str = TextOf(pResult);
        Free(pResult);
        return str;
    }

    // Only borrowed: it is put back in TearDown() and not deleted here.
    KSystem::KEnvironmentInterface *m_pOldEnvironment = nullptr;
    // Owned by the fixture, and null until UseEnvironment() is called.
    KSystem::KEnvironment *m_pEnvironment = nullptr;
};

// The path the save directory maps an absolute path to: its text after the
// drive's colon, leading separators skipped.
std::wstring MappedIntoSaves(const std::wstring &strSaves, const std::wstring &strPath)
{
    // For "C:\tmp\a.bin" the colon is at 1, so n starts at 2, the loop moves it to 3, and
    // "tmp\a.bin" is appended to strSaves, which must end in a separator. Without a colon, npos +
    // 1 wraps to 0 and the text is taken from its start.
    size_t n = strPath.find(L':') + 1;
    while (n < strPath.size() && (strPath[n] == L'\\' || strPath[n] == L'/'))
        n++;
    return strSaves + strPath.substr(n);
}

// Runs the same operations twice on paths outside the save directory, first confined and then with
// all writing allowed, and looks on the disk to see where each one took effect.
TEST_F(FileClassTest, WritingAndDirectoryChangesStayInTheSaveDirectory)
{
    KSystem::KEnvironment *pEnvironment = UseEnvironment();
    const std::wstring strSaves = NewTestFolder(L"vn_file_saves");
    const std::wstring strOutside = NewTestFolder(L"vn_file_outside");
    // Setting the writable path is what confines writing; the assertion after it makes sure the
    // confinement is on before anything is written.
    ASSERT_EQ(L"true", CallText(L"System", L"setWritableFilePath", {Str(strSaves.c_str())}));
    ASSERT_FALSE(pEnvironment->CanOpenAllFileForWriting());

    const std::wstring strStream = strOutside + L"stream.bin";
    Free(Construct(L"OutputStream", {Str(strStream.c_str())}));
    const std::wstring strRandom = strOutside + L"random.bin";
    VNObject *pRandom = Construct(L"RandomAccessFile", {Str(strRandom.c_str()), Str(L"rw")});
    Free(pRandom);
    // Both halves matter: nothing may appear at the path asked for, and the file must turn up at
    // the mapped path, so a write that was merely dropped fails the test as well.
    EXPECT_FALSE(Exists(strStream));
    EXPECT_FALSE(Exists(strRandom));
    EXPECT_TRUE(Exists(MappedIntoSaves(strSaves, strStream)));
    EXPECT_TRUE(Exists(MappedIntoSaves(strSaves, strRandom)));

    // The source of the rename has to exist at the outside path itself, which is why it is made
    // with WriteBytes() and not through a stream.
    ASSERT_TRUE(WriteBytes(strOutside + L"move.txt", "m"));
    VNFile *pDir = NewFile(strOutside + L"one");
    VNFile *pDirs = NewFile(strOutside + L"two\\three");
    VNFile *pMove = NewFile(strOutside + L"move.txt");
    // The return values are left unread in this half; the checks that follow look only at the
    // effect on the disk. The mapped copy of the outside folder exists by now, since the two
    // streams above were created in it.
    pDir->MakeDirectory();
    pDirs->MakeDirectories();
    pMove->RenameTo((strOutside + L"moved.txt").c_str());
    EXPECT_FALSE(Exists(strOutside + L"one"));
    EXPECT_FALSE(Exists(strOutside + L"two"));
    EXPECT_TRUE(Exists(strOutside + L"move.txt"));
    EXPECT_FALSE(Exists(strOutside + L"moved.txt"));
    // Inside the save directory they work.
    EXPECT_TRUE(Exists(MappedIntoSaves(strSaves, strOutside + L"one")));
    EXPECT_TRUE(Exists(MappedIntoSaves(strSaves, strOutside + L"two\\three")));

    // With writing to every file allowed they act on the path as written.
    pEnvironment->AcceptAllFileForWriting(true);
    // The same VNFile objects are used again, so where a path leads is decided at each call and
    // not fixed when the file object is built. Here the return values are checked as well.
    EXPECT_TRUE(pDir->MakeDirectory());
    EXPECT_TRUE(pDirs->MakeDirectories());
    EXPECT_TRUE(pMove->RenameTo((strOutside + L"moved.txt").c_str()));
    EXPECT_TRUE(Exists(strOutside + L"one"));
    EXPECT_TRUE(Exists(strOutside + L"two\\three"));
    EXPECT_TRUE(Exists(strOutside + L"moved.txt"));
    Free(pDir);
    Free(pDirs);
    Free(pMove);
}

// An opener that holds one hidden file, "hidden.dat".
class HiddenFileOpener : public KSystem::KFileOpener
{
public:
    // Opens nothing, so what the test learns about "hidden.dat" has to come from the existence and
    // state queries.
    KSystem::KFileInterface *OpenFile(const wchar_t *, int) override { return nullptr; }
    bool IsExistingFile(const wchar_t *pwszPath) override { return std::wstring(pwszPath) == L"hidden.dat"; }
    // Returns 0 when the state was filled in and 1 for a path the opener doesn't hold, in which
    // case pState is left untouched.
    int QueryFileState(const wchar_t *pwszPath, KSystem::FILE_STATE *pState) override
    {
        if (!IsExistingFile(pwszPath))
            return 1;
        *pState = {};
        // The flags say which fields are valid. Only attributes and size are given; the rest stay
        // zero from the reset above.
        pState->nFlags = KSystem::FILE_STATE::stateAttributes | KSystem::FILE_STATE::stateSize;
        pState->nAttributes = 0x40000000u | 0x124;
        pState->nFileSize = 3;
        return 0;
    }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &arrayNames, const wchar_t *) override
    {
        // Clearing the caller's array makes the answer an empty list even if the array already
        // held names.
        arrayNames.RemoveAll();
    }
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &arrayNames, const wchar_t *) override
    {
        arrayNames.RemoveAll();
    }
};

// Checks that File answers from whichever opener holds a path: an archive, an opener added by
// hand, and then the disk with wildcard and relative paths.
TEST_F(FileClassTest, PathsGoThroughTheOpenersThatHoldThem)
{
    KSystem::KEnvironment *pEnvironment = UseEnvironment();
    pEnvironment->AcceptAllFileForWriting(true);
    const std::wstring strFolder = NewTestFolder(L"vn_file_openers");
    CodecTest::ArchiveTree tree;
    CodecTest::ArchiveTree pack;
    pack.name = "pack";
    // Two files of 100 and 7 bytes inside the directory "pack"; the length checked below is the
    // 100 given here.
    pack.files = {{"first.txt", QordaArchive::encodingRaw, 100, nullptr},
                  {"second.txt", QordaArchive::encodingRaw, 7, nullptr}};
    tree.dirs = {pack};
    ASSERT_TRUE(CodecTest::WriteDiskFile(strFolder + L"pack.orv", CodecTest::BuildArchive(tree)));
    ASSERT_EQ(L"true", CallText(L"System", L"addReadableStorageFile", {Str((strFolder + L"pack.orv").c_str())}));
    // The path starts at the archive's root and doesn't mention strFolder, so a match can only
    // come from the archive that was added.
    VNFile *pInside = NewFile(L"pack\\first.txt");
    EXPECT_TRUE(pInside->Exists());
    EXPECT_EQ(100, pInside->Length());
    Free(pInside);
    VNFile *pPack = NewFile(L"pack");
    VNObject *pNames = Call(pPack, L"list");
    ASSERT_NE(nullptr, pNames);
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < pNames->GetElementCount(); i++)
    {
        VNObject *pName = pNames->GetElementAt(m_pContext, i);
        names.push_back(TextOf(pName));
        Free(pName);
    }
    // Sorting keeps the comparison independent of the order in which the archive lists its
    // entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::wstring>{L"first.txt", L"second.txt"}), names);
    Free(pNames);
    Free(pPack);

    pEnvironment->AddArchive(new HiddenFileOpener(), L"hidden");
    VNFile *pHidden = NewFile(L"hidden.dat");
    // These three answers follow from the state HiddenFileOpener reports, since no such file is
    // written to the disk by the test.
    EXPECT_TRUE(pHidden->IsHidden());
    EXPECT_TRUE(pHidden->CanRead());
    EXPECT_FALSE(pHidden->CanWrite());
    Free(pHidden);

    // A wildcard that matches two files names no one file.
    ASSERT_TRUE(WriteBytes(strFolder + L"a.txt", "a"));
    ASSERT_TRUE(WriteBytes(strFolder + L"b.txt", "b"));
    VNFile *pWildcard = NewFile(strFolder + L"*.txt");
    EXPECT_FALSE(pWildcard->IsFile());
    EXPECT_EQ(0, pWildcard->Length());
    Free(pWildcard);

    // A File converts to its path as given, and a stream opens that path.
    VNFile *pRelative = NewFile(L"vn_file_relative.txt");
    // The text is the relative path unchanged, not an absolute one made from the current
    // directory.
    VNObject *pText = Find(L"String")->CastValue(m_pContext, pRelative, 1);
    EXPECT_EQ(L"vn_file_relative.txt", TextOf(pText));
    Free(pText);
    std::wstring strRaised;
    // Construct() frees its arguments, so it gets a reference of its own; pRelative is still freed
    // at the end. The test creates no file of that name, so opening fails, and the path at the
    // head of the message shows which text reached the stream.
    Free(Construct(L"InputStream", {pRelative->AddRef()}, &strRaised));
    EXPECT_EQ(L"vn_file_relative.txt ファイルを開けませんでした", strRaised);
    Free(pRelative);
}

TEST_F(FileClassTest, TheAbsolutePathKeepsADeepCurrentDirectoryOutsideTheCodePage)
{
    // Cyrillic, accented Latin and Chinese characters together: a conversion through a code page
    // lacking any of them would alter the path.
    std::wstring strFolder = NewTestFolder(L"vn_file_\x0416\x00E9\x4E2D");
    for (int i = 0; i < 6; i++)
    {
        // Each level adds 48 letters, one Cyrillic letter and a separator, 50 characters in all.
        // Six levels add 300, which takes the path past 260 however short the temporary folder's
        // path is.
        strFolder += std::wstring(48, (wchar_t)(L'a' + i)) + L"\x0416\\";
        ::CreateDirectoryW(strFolder.c_str(), nullptr);
    }
    // The final separator is dropped so that joining L"\\name.txt" below yields exactly one.
    const std::wstring strCurrent = strFolder.substr(0, strFolder.size() - 1);
    ASSERT_GT(strCurrent.size(), 260u);
    wchar_t wszOld[4096];
    ::GetCurrentDirectoryW(4096, wszOld);
    ASSERT_TRUE(::SetCurrentDirectoryW(strCurrent.c_str()));
    VNFile *pFile = NewFile(L"name.txt");
    // The absolute path must be taken while the deep folder is still current. The old directory is
    // restored before the comparison, so a mismatch doesn't leave the process there.
    KSystem::KString strAbsolute = pFile->GetAbsolutePath();
    ::SetCurrentDirectoryW(wszOld);
    EXPECT_EQ(strCurrent + L"\\name.txt", TextOf(m_pContext->NewString(strAbsolute.GetTerminatedText())));
    Free(pFile);
}

// The write times of two files set to a January and a July instant (UTC);
// the values are Python's calendar.timegm of them, in milliseconds.
TEST_F(FileClassTest, LastModifiedIsTheUTCTime)
{
    struct Instant
    {
        WORD m_wYear, m_wMonth, m_wDay, m_wHour, m_wMinute, m_wSecond, m_wMilliseconds;
        // The expected result: milliseconds since 1970 in UTC.
        int64_t m_nMillis;
    };
    // The first value is 1705322096 seconds for 12:34:56 on 15 January, times 1000, plus 789. With
    // one instant in winter and one in summer, a conversion that wrongly applies local time shows
    // up even in a zone whose offset is zero for half the year.
    const Instant aInstants[] = {{2024, 1, 15, 12, 34, 56, 789, 1705322096789LL},
                                 {2024, 7, 15, 1, 2, 3, 4, 1721005323004LL}};
    const std::wstring strFolder = NewTestFolder(L"vn_file_times");
    for (const Instant &instant : aInstants)
    {
        const std::wstring strPath = strFolder + L"t" + std::to_wstring(instant.m_wMonth) + L".txt";
        ASSERT_TRUE(WriteBytes(strPath, "t"));
        // The third member is the day of the week, which SystemTimeToFileTime ignores, so 0 will
        // do.
        SYSTEMTIME time = {instant.m_wYear,   instant.m_wMonth,       0,
                           instant.m_wDay,    instant.m_wHour,        instant.m_wMinute,
                           instant.m_wSecond, instant.m_wMilliseconds};
        FILETIME fileTime;
        ASSERT_TRUE(::SystemTimeToFileTime(&time, &fileTime));
        HANDLE h = ::CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        // The two nulls leave the creation and last access times as they are; only the last write
        // time is set.
        EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &fileTime));
        ::CloseHandle(h);
        VNFile *pFile = NewFile(strPath);
        EXPECT_EQ(instant.m_nMillis, pFile->LastModified()) << instant.m_wMonth;
        Free(pFile);
    }
}

// The same case run in child processes under two time zones (one with
// half-hour offsets and summer time) gives the same values.
TEST_F(FileClassTest, LastModifiedIsTheSameInEveryTimeZone)
{
    wchar_t wszSelf[MAX_PATH];
    ::GetModuleFileNameW(nullptr, wszSelf, MAX_PATH);
    // Each zone gets a process of its own, because the C runtime works out its time zone from TZ
    // within the process and this one may already have done so.
    for (const wchar_t *pwszZone : {L"TZ=Asia/Tokyo", L"TZ=America/St_Johns"})
    {
        // The quotes keep a program path with spaces in one piece. The filter names only the UTC
        // case, so a child never starts children itself.
        std::wstring strCommand =
            std::wstring(L"\"") + wszSelf + L"\" --gtest_filter=FileClassTest.LastModifiedIsTheUTCTime --gtest_brief=1";
        // An environment block is a run of zero-terminated "name=value" strings closed by one more
        // zero. The parent's strings are copied without their TZ entry, so the one appended
        // afterwards is the only one.
        std::wstring strBlock;
        wchar_t *pBlock = ::GetEnvironmentStringsW();
        for (const wchar_t *p = pBlock; *p != 0; p += wcslen(p) + 1)
        {
            if (wcsncmp(p, L"TZ=", 3) != 0)
                strBlock.append(p).push_back(0);
        }
        ::FreeEnvironmentStringsW(pBlock);
        strBlock.append(pwszZone).push_back(0);
        // This second zero in a row ends the block.
        strBlock.push_back(0);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        // CreateProcessW may write into the command line, so it gets the string's own buffer. The
        // flag is needed because the block holds wide characters.
        ASSERT_TRUE(::CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                     &strBlock[0], nullptr, &startup, &process));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.hProcess, 120000));
        // Starting from 1 makes an exit code that couldn't be read count as a failure.
        DWORD nExit = 1;
        ::GetExitCodeProcess(process.hProcess, &nExit);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        EXPECT_EQ(0u, nExit) << pwszZone;
    }
}

} // namespace

} // namespace VelnorTest
