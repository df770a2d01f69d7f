// Operating-system files: the console pseudo-files, opening on a missing
// drive, folder chains, duplicates, listings with "." and "..", file states
// and times, the opener operations resolved against a file's folder, the
// named system folders, and the routing's last step.
#include "common/kovara/ksys_file.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file_interface.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::FILE_STATE;
using KSystem::KDateTime;
using KSystem::KFile;
using KSystem::KFileInterface;
using KSystem::KFileOpener;
using KSystem::KObjectArray;
using KSystem::KString;

namespace {

// Neither constant carries a share flag. Opening with kCreateWrite also empties a file that
// already exists, so use it on existing data just where the loss is meant.
const int kCreateWrite = KFileOpener::openCreate | KFileOpener::openWrite;
const int kReadWrite = KFileOpener::openRead | KFileOpener::openWrite;

// A wstring must not be built from a null pointer, so a null buffer becomes an empty string. A
// comparison with L"" therefore passes for both a null and an empty KString.
std::wstring Text(const KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

// The order in which a folder is enumerated depends on the file system, so names are sorted before
// they are compared. Expected lists must be written in ascending character order, as in ".", "..",
// "sub".
std::vector<std::wstring> SortedNames(const KObjectArray<KString> &array)
{
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        names.push_back(Text(*array.GetAt(i)));
    std::sort(names.begin(), names.end());
    return names;
}

// Asks Windows directly instead of going through KFile, so the class under test does not confirm
// its own work. It is true for folders as well as files.
bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A scratch folder of the test's own in the temporary folder, removed with
// everything in it afterwards.
class FileTest : public testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override
    {
        wchar_t wszTemp[MAX_PATH];
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, wszTemp));
        // The process ID keeps simultaneous runs apart, while tests within one process reuse the
        // same name. The trailing backslash is part of the contract: tests append bare names to
        // m_base, and RemoveTree appends "*" to it.
        m_base = std::wstring(wszTemp) + L"NolvixTest-KFile-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        // CreateDirectoryW fails on an existing folder, so remains of an interrupted run with the
        // same process ID must go first.
        RemoveTree(m_base);
        ASSERT_TRUE(CreateDirectoryW(m_base.c_str(), nullptr));
    }

    // Objects local to the test body are already destroyed here. The check also catches a handle
    // that is still open, since that can keep a file, and so the folder, from being removed.
    void TearDown() override
    {
        RemoveTree(m_base);
        EXPECT_FALSE(Exists(m_base));
    }

    // Works depth first, because RemoveDirectoryW refuses a folder that still has entries. The
    // argument must end in a separator. Results of the deletions are not checked here; a missing
    // folder simply leaves nothing to do.
    static void RemoveTree(const std::wstring &folder)
    {
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW((folder + L"*").c_str(), &data);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                // Following "." would recurse into the same folder without end, and ".." would
                // climb out into the temporary folder and delete there.
                if (name == L"." || name == L"..")
                    continue;
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    RemoveTree(folder + name + L"\\");
                else
                    DeleteFileW((folder + name).c_str());
            } while (FindNextFileW(hFind, &data));
            // An open search handle keeps the folder in use, so it is closed before
            // RemoveDirectoryW.
            FindClose(hFind);
        }
        RemoveDirectoryW(folder.c_str());
    }

    // Creates a file under m_base holding the text without its terminating zero, so "22" gives 2
    // bytes, a size ListingsAndStates relies on. An ASSERT failing here leaves just this helper,
    // and the calling test goes on.
    void MakeFile(const std::wstring &name, const char *pszContent)
    {
        // There is no explicit Close: callers reopen the file right after, so the destructor has
        // to release the handle.
        KFile file;
        ASSERT_EQ(0, file.Open((m_base + name).c_str(), kCreateWrite));
        const uint32_t n = static_cast<uint32_t>(std::strlen(pszContent));
        ASSERT_EQ(n, file.Write(pszContent, n));
    }

    std::wstring m_base;
};

} // namespace

TEST(FilePaths, FolderAndJoin)
{
    // The folder keeps its last separator, whichever kind it is, so a name can be appended
    // directly. A path with no separator has an empty folder, and null is treated the same way.
    EXPECT_EQ(L"C:\\dir\\", Text(KFile::FolderOf(L"C:\\dir\\a.txt")));
    EXPECT_EQ(L"a/b/", Text(KFile::FolderOf(L"a/b/c")));
    EXPECT_EQ(L"", Text(KFile::FolderOf(L"name")));
    EXPECT_EQ(L"", Text(KFile::FolderOf(nullptr)));

    struct Case
    {
        const wchar_t *folder;
        const wchar_t *path;
        const wchar_t *joined;
    };
    // A separator is added just where the folder lacks one, a path with a drive replaces the
    // folder, and a rooted path keeps the folder's drive alone: "C:\data\" with "\x" gives "C:\x".
    // For the "file:" folder both the host and "dir" drop out. An empty or null path returns the
    // folder unchanged.
    const Case cases[] = {
        {L"C:\\data\\", L"sub\\a.txt", L"C:\\data\\sub\\a.txt"},
        {L"C:\\data", L"sub\\a.txt", L"C:\\data\\sub\\a.txt"},
        {L"C:\\data\\", L"D:\\x", L"D:\\x"},
        {L"C:\\data\\", L"\\x", L"C:\\x"},
        {L"C:\\data\\", L"/x", L"C:/x"},
        {L"file://host/dir/", L"/x", L"file://x"},
        {L"", L"a.txt", L"a.txt"},
        {L"rel/", L"a.txt", L"rel/a.txt"},
        {L"C:\\data\\", L"", L"C:\\data\\"},
        {L"C:\\data\\", nullptr, L"C:\\data\\"},
    };
    // Each case fails on the same source line, so the folder is printed to tell them apart.
    // PrintToString is needed because the message stream is narrow.
    for (const Case &c : cases)
        EXPECT_EQ(std::wstring(c.joined), Text(KFile::JoinPath(KString(c.folder), c.path)))
            << testing::PrintToString(std::wstring(c.folder));
}

TEST_F(FileTest, ConsolePseudoFiles)
{
    KFile file;
    // Recognising the name is not enough: the direction must fit too, and a refused open leaves
    // the object closed.
    EXPECT_EQ(1, file.Open(L"<stdout>", KFileOpener::openRead));
    EXPECT_FALSE(file.IsOpen());
    // Only the exact names are special.
    EXPECT_EQ(1, file.Open(L"<STDOUT>", KFileOpener::openWrite));

    ASSERT_EQ(0, file.Open(L"<stdout>", KFileOpener::openWrite));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(L"<stdout>", Text(file.GetFilePath()));
    EXPECT_EQ(KFileOpener::openWrite, file.GetOpenFlags());
    EXPECT_EQ(2u, file.Write("\r\n", 2));

    // The standard handle itself stays open when the file closes.
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // Writing through the raw handle, past KFile, shows that Close left the process's own output
    // usable for later test output.
    DWORD nWritten = 0;
    EXPECT_TRUE(WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "\r\n", 2, &nWritten, nullptr));

    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    // A process started without a console or redirected input may have no standard input handle;
    // the check is then skipped instead of failing.
    if (hIn != nullptr && hIn != INVALID_HANDLE_VALUE) {
        KFile input;
        EXPECT_EQ(0, input.Open(L"<stdin>", KFileOpener::openRead));
        EXPECT_TRUE(input.IsOpen());
    }
}

TEST_F(FileTest, MissingDriveFailsAtOnce)
{
    // Bit 0 of the mask stands for A, so Q is tested with 1 << 16. The loop ends at the first
    // clear bit, because letter is then no longer 0.
    const DWORD drives = GetLogicalDrives();
    wchar_t letter = 0;
    for (wchar_t c = L'Q'; c <= L'Y' && letter == 0; ++c)
        if ((drives & (1u << (c - L'A'))) == 0)
            letter = c;
    ASSERT_NE(0, letter) << "every drive letter from Q to Y is mapped";

    const std::wstring path = std::wstring(1, letter) + L":\\data.bin";
    KFile file;
    // Even with openMakeDirectories the open fails, since a folder chain cannot supply a missing
    // drive. The path stays empty after the failure, and NewOpen reports the same case with a null
    // pointer.
    EXPECT_EQ(1, file.Open(path.c_str(), kCreateWrite | KFileOpener::openMakeDirectories));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(L"", Text(file.GetFilePath()));
    EXPECT_EQ(nullptr, KFile::NewOpen(path.c_str(), kCreateWrite));
}

TEST_F(FileTest, FolderChainsAreMadeOnlyWhenAsked)
{
    const std::wstring deep = m_base + L"a\\b\\c\\new.txt";
    KFile file;
    // This has to come before the open with openMakeDirectories, while "a" is still missing. The
    // failed attempt must not leave even the first folder of the chain behind.
    EXPECT_EQ(1, file.Open(deep.c_str(), kCreateWrite));
    EXPECT_FALSE(Exists(m_base + L"a"));

    ASSERT_EQ(0, file.Open(deep.c_str(), kCreateWrite | KFileOpener::openMakeDirectories));
    EXPECT_TRUE(Exists(m_base + L"a\\b\\c"));
    EXPECT_EQ(std::wstring(deep), Text(file.GetFilePath()));
    file.Close();

    // Existing folders, trailing separators, drives and empty paths succeed.
    EXPECT_EQ(0, KFile::CreateDirectoryTree((m_base + L"a\\b").c_str()));
    // Forward slashes and a doubled trailing separator are accepted, and both missing levels are
    // made.
    EXPECT_EQ(0, KFile::CreateDirectoryTree((m_base + L"x/y//").c_str()));
    EXPECT_TRUE(Exists(m_base + L"x\\y"));
    EXPECT_EQ(0, KFile::CreateDirectoryTree(L"C:"));
    EXPECT_EQ(0, KFile::CreateDirectoryTree(L"C:\\"));
    EXPECT_EQ(0, KFile::CreateDirectoryTree(L""));
    // A file in the way stops the chain.
    EXPECT_EQ(1, KFile::CreateDirectoryTree((m_base + L"a\\b\\c\\new.txt\\d").c_str()));
}

TEST_F(FileTest, ReadWriteSeekAndCut)
{
    const std::wstring path = m_base + L"data.bin";
    KFile file;
    // openRead is added because the same handle reads the data back further down.
    ASSERT_EQ(0, file.Open(path.c_str(), kCreateWrite | KFileOpener::openRead));
    EXPECT_TRUE(file.IsSeekable());
    EXPECT_EQ(10u, file.Write("0123456789", 10));
    EXPECT_EQ(10u, file.GetLength());
    EXPECT_EQ(10u, file.GetPosition());
    // The position moves from 10 to 7, and SetEndOfFile cuts there, leaving "0123456". Two back
    // from 7 is 5, and the unknown origin 9 with offset 2 gives 2. A read of 8 bytes from there
    // yields the remaining 5, "23456".
    EXPECT_EQ(7u, file.Seek(-3, KFileInterface::seekEnd));
    EXPECT_EQ(0, file.SetEndOfFile());
    EXPECT_EQ(7u, file.GetLength());
    EXPECT_EQ(5u, file.Seek(-2, KFileInterface::seekCurrent));
    EXPECT_EQ(2u, file.Seek(2, 9));  // an unknown origin counts from the start
    // Zero filling gives the 5 bytes read a terminator, which EXPECT_STREQ needs because Read
    // supplies raw bytes.
    char buffer[8] = {};
    EXPECT_EQ(5u, file.Read(buffer, sizeof(buffer)));
    EXPECT_STREQ("23456", buffer);
    EXPECT_EQ(0u, file.Read(buffer, sizeof(buffer)));

    // Reopening without openCreate keeps the data; with it the file is cut.
    file.Close();
    // On a closed object, length, Seek, Read and Write all give 0, while SetEndOfFile reports
    // failure with 1. A length of 0 therefore does not tell an empty file from a closed one.
    EXPECT_FALSE(file.IsSeekable());
    EXPECT_EQ(0u, file.GetLength());
    EXPECT_EQ(0u, file.Seek(1, 0));
    EXPECT_EQ(0u, file.Read(buffer, 1));
    EXPECT_EQ(0u, file.Write("x", 1));
    EXPECT_EQ(1, file.SetEndOfFile());
    // The path outlives Close, unlike after the failed open in MissingDriveFailsAtOnce, where it
    // is empty.
    EXPECT_EQ(L"data.bin", Text(file.GetFilePath()).substr(m_base.size()));
    ASSERT_EQ(0, file.Open(path.c_str(), KFileOpener::openRead));
    EXPECT_EQ(7u, file.GetLength());
    EXPECT_EQ(0u, file.Write("x", 1));
    // The object is still open for reading from the call above, so Open has to replace the earlier
    // file and its flags without a Close in between.
    ASSERT_EQ(0, file.Open(path.c_str(), kCreateWrite));
    EXPECT_EQ(0u, file.GetLength());
    file.Close();

    EXPECT_EQ(1, file.Open((m_base + L"missing.bin").c_str(), KFileOpener::openRead));
    EXPECT_EQ(1, file.Open(L"", KFileOpener::openRead));
    EXPECT_EQ(1, file.Open(nullptr, KFileOpener::openRead));
}

TEST_F(FileTest, DuplicatesReopenOrShareThePosition)
{
    MakeFile(L"dup.txt", "abcdef");
    const std::wstring path = m_base + L"dup.txt";

    // A file others may read is opened again: its own position from 0.
    KFile source;
    ASSERT_EQ(0, source.Open(path.c_str(), KFileOpener::openRead | KFileOpener::openShareRead));
    // Moving the source off 0 first is what lets the position check below tell a fresh open from a
    // shared handle.
    source.Seek(4, 0);
    KFileInterface *pCopy = source.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    // GetFilePath and GetOpenFlags are reached through the concrete class, so the interface
    // pointer is cast back and checked for null.
    KFile *pFile = KSystem::TypedCast<KFile>(pCopy);
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(path, Text(pFile->GetFilePath()));
    EXPECT_EQ(KFileOpener::openRead | KFileOpener::openShareRead, pFile->GetOpenFlags());
    EXPECT_EQ(0u, pCopy->GetPosition());
    char c = 0;
    EXPECT_EQ(1u, pCopy->Read(&c, 1));
    EXPECT_EQ('a', c);
    EXPECT_EQ(4u, source.GetPosition());
    // Duplicate hands ownership to the caller, as the deletes in this test show.
    delete pCopy;
    source.Close(); // it shares reading only, which would refuse the writer below

    // A file that allows no second opener shares its handle's position.
    KFile locked;
    ASSERT_EQ(0, locked.Open(path.c_str(), KFileOpener::openRead | KFileOpener::openWrite));
    pCopy = locked.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(kReadWrite, KSystem::TypedCast<KFile>(pCopy)->GetOpenFlags());
    // The seek comes after the duplicate was made, yet the copy sees 3. Its read of 'd' at offset
    // 3 then moves the source to 4, so the source's next read gives 'e'.
    locked.Seek(3, 0);
    EXPECT_EQ(3u, pCopy->GetPosition());
    EXPECT_EQ(1u, pCopy->Read(&c, 1));
    EXPECT_EQ('d', c);
    EXPECT_EQ(4u, locked.GetPosition());
    delete pCopy;
    // The source stays usable after its duplicate is gone.
    EXPECT_EQ(1u, locked.Read(&c, 1));
    EXPECT_EQ('e', c);

    // Console files share the standard handle's position.
    KFile console;
    ASSERT_EQ(0, console.Open(L"<stdout>", KFileOpener::openWrite));
    pCopy = console.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(2u, pCopy->Write("\r\n", 2));
    delete pCopy;

    KFile closed;
    // With nothing open there is nothing to copy, so callers must be ready for a null result.
    EXPECT_EQ(nullptr, closed.Duplicate());
}

TEST_F(FileTest, ListingsAndStates)
{
    MakeFile(L"one.txt", "1");
    MakeFile(L"two.txt", "22");
    MakeFile(L"three.dat", "333");
    ASSERT_EQ(0, KFile::System::CreateDirectory((m_base + L"sub").c_str()));
    // Creating a folder that already exists counts as a failure here, whereas CreateDirectoryTree
    // returns 0 for one.
    EXPECT_EQ(1, KFile::System::CreateDirectory((m_base + L"sub").c_str()));

    KObjectArray<KString> names;
    // The leftover entry shows that a listing replaces the array's contents instead of adding to
    // them. The missing folder further down likewise empties the array.
    names.Add(new KString(L"stale"));
    KFile::System::ListFiles(names, m_base.c_str());
    EXPECT_EQ((std::vector<std::wstring>{L"one.txt", L"three.dat", L"two.txt"}), SortedNames(names));
    // Without the trailing separator the same.
    const std::wstring bare = m_base.substr(0, m_base.size() - 1);
    KFile::System::ListDirectories(names, bare.c_str());
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"sub"}), SortedNames(names));
    KFile::System::ListFiles(names, (m_base + L"missing").c_str());
    EXPECT_EQ(0u, names.GetLength());

    // An empty directory path lists the current directory.
    wchar_t wszCurrent[MAX_PATH];
    // The current directory belongs to the whole process and Windows keeps it in use, so it is put
    // back before the result is checked. Otherwise TearDown could not remove the scratch folder.
    GetCurrentDirectoryW(MAX_PATH, wszCurrent);
    ASSERT_TRUE(SetCurrentDirectoryW(m_base.c_str()));
    KFile::System::ListFiles(names, L"");
    SetCurrentDirectoryW(wszCurrent);
    EXPECT_EQ(3u, names.GetLength());

    FILE_STATE state;
    // The 0xCC fill reveals fields that the query leaves unwritten. It also sets flag bits outside
    // 0x73, so the flags must be assigned afresh for the second check below to pass.
    std::memset(&state, 0xCC, sizeof(state));
    EXPECT_EQ(0, KFile::System::QueryFileState((m_base + L"two.txt").c_str(), &state));
    // Attributes, size and the times whose conversion succeeded.
    EXPECT_EQ(0x23u, state.nFlags & 0x23u);
    // Bits 0x23 are required, and the remaining 0x50 of the mask may be set or clear. Bits outside
    // 0x73 must be clear.
    EXPECT_EQ(0u, state.nFlags & ~0x73u);
    EXPECT_EQ(0x1C0u, state.nAttributes);
    EXPECT_EQ(2u, state.nFileSize);
    EXPECT_EQ(0, KFile::System::QueryFileState((m_base + L"sub").c_str(), &state));
    // A folder carries the same 0x1C0 as the file, plus the top bit 0x80000000.
    EXPECT_EQ(0x800001C0u, state.nAttributes);

    // Two matches: 1, with the record filled from the first.
    std::memset(&state, 0, sizeof(state));
    // The pattern matches two.txt and three.dat, of 2 and 3 bytes. Which comes first is up to the
    // file system, so either size is accepted. A return of 1 thus does not prove the record was
    // left alone.
    EXPECT_EQ(1, KFile::System::QueryFileState((m_base + L"t*").c_str(), &state));
    EXPECT_EQ(0x23u, state.nFlags & 0x23u);
    EXPECT_TRUE(state.nFileSize == 2 || state.nFileSize == 3);
    // No match: 1, the record untouched.
    std::memset(&state, 0xAB, sizeof(state));
    EXPECT_EQ(1, KFile::System::QueryFileState((m_base + L"none*").c_str(), &state));
    EXPECT_EQ(0xABABABABu, state.nFlags);

    // The scratch folder still has entries, so its removal is refused; the empty "sub" goes.
    EXPECT_EQ(1, KFile::System::RemoveDirectory(bare.c_str()));
    EXPECT_EQ(0, KFile::System::RemoveDirectory((m_base + L"sub").c_str()));
    EXPECT_EQ(0, KFile::System::RenameFile((m_base + L"one.txt").c_str(), (m_base + L"uno.txt").c_str()));
    // Renaming does not overwrite an existing target. The source stays in place after the refusal,
    // which is why removing uno.txt next succeeds once and then fails.
    EXPECT_EQ(1, KFile::System::RenameFile((m_base + L"uno.txt").c_str(), (m_base + L"two.txt").c_str()));
    EXPECT_EQ(0, KFile::System::RemoveFile((m_base + L"uno.txt").c_str()));
    EXPECT_EQ(1, KFile::System::RemoveFile((m_base + L"uno.txt").c_str()));
}

TEST_F(FileTest, FileTimesRoundTrip)
{
    MakeFile(L"time.txt", "t");
    KFile file;
    ASSERT_EQ(0, file.Open((m_base + L"time.txt").c_str(), kReadWrite));
    // 4 March 2021 was a Thursday, so the weekday read back is 4, counting from Sunday as 0.
    // Compare still returns 0 against the deliberate 1, so it does not take the weekday into
    // account.
    KDateTime set = {2021, 3, 4, 6, 5, 6, 7, 0};
    set.m_nDayOfWeek = 1;  // wrong on purpose: not read
    ASSERT_EQ(0, file.SetFileTime(set));
    KDateTime got = {};
    ASSERT_EQ(0, file.GetFileTime(got));
    EXPECT_EQ(0, got.Compare(set));
    EXPECT_EQ(4, got.m_nDayOfWeek);  // a Thursday
    // The state query below looks the file up by path, and the last two checks need a closed
    // object, on which both time calls return 1.
    file.Close();

    FILE_STATE state;
    ASSERT_EQ(0, KFile::System::QueryFileState((m_base + L"time.txt").c_str(), &state));
    EXPECT_EQ(0, state.dtLastWrite.Compare(set));
    EXPECT_EQ(1, file.GetFileTime(got));
    EXPECT_EQ(1, file.SetFileTime(set));
}

TEST_F(FileTest, OpenerOperationsResolveAgainstTheFolder)
{
    MakeFile(L"base.txt", "b");
    MakeFile(L"other.txt", "o");
    KFile file;
    ASSERT_EQ(0, file.Open((m_base + L"base.txt").c_str(), KFileOpener::openRead));

    KString full;
    // Resolving is pure path work: neither "sub" nor the drive in the next case has to exist.
    EXPECT_EQ(0, file.GetFullPath(full, L"sub\\x.txt"));
    EXPECT_EQ(m_base + L"sub\\x.txt", Text(full));
    EXPECT_EQ(0, file.GetFullPath(full, L"Q:\\x"));
    EXPECT_EQ(L"Q:\\x", Text(full));
    EXPECT_EQ(0, file.GetFullPath(full, L"\\x"));
    // The first two characters of m_base are the drive, such as "C:", so this expects a temporary
    // folder on a lettered drive.
    EXPECT_EQ(m_base.substr(0, 2) + L"\\x", Text(full));

    EXPECT_TRUE(file.IsExistingFile(L"other.txt"));
    EXPECT_FALSE(file.IsExistingFile(L"missing.txt"));
    KFileInterface *pOther = file.OpenFile(L"other.txt", KFileOpener::openRead);
    ASSERT_NE(nullptr, pOther);
    char c = 0;
    EXPECT_EQ(1u, pOther->Read(&c, 1));
    EXPECT_EQ('o', c);
    delete pOther;

    EXPECT_EQ(0, file.CreateDirectory(L"made", 12345));
    EXPECT_TRUE(Exists(m_base + L"made"));
    KObjectArray<KString> names;
    // An empty name means the folder of the open file here, while KFile::System::ListFiles takes
    // it as the process's current directory.
    file.ListDirectories(names, L"");
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"made"}), SortedNames(names));
    file.ListFiles(names, L"made");
    EXPECT_EQ(0u, names.GetLength());
    EXPECT_EQ(0, file.RemoveDirectory(L"made"));

    EXPECT_EQ(0, file.RenameFile(L"other.txt", L"moved.txt"));
    EXPECT_TRUE(Exists(m_base + L"moved.txt"));
    // The refused rename leaves moved.txt where it was, so the removal that follows still finds
    // it.
    EXPECT_EQ(1, file.RenameFile(L"moved.txt", L"base.txt"));
    EXPECT_EQ(0, file.RemoveFile(L"moved.txt"));
    EXPECT_FALSE(Exists(m_base + L"moved.txt"));

    // A file that was never opened resolves against nothing.
    KFile fresh;
    EXPECT_EQ(0, fresh.GetFullPath(full, L"rel\\y"));
    EXPECT_EQ(L"rel\\y", Text(full));
}

TEST_F(FileTest, RoutingEndsAtTheOperatingSystem)
{
    MakeFile(L"routed.txt", "r");
    const std::wstring path = m_base + L"routed.txt";
    // The free function is called with a plain path, and the cast below confirms that the object
    // it returns is a KFile. The caller deletes it.
    KFileInterface *pFile = KSystem::OpenFile(path.c_str(), KFileOpener::openRead);
    ASSERT_NE(nullptr, pFile);
    EXPECT_NE(nullptr, KSystem::TypedCast<KFile>(pFile));
    EXPECT_EQ(1u, pFile->GetLength());
    delete pFile;
    EXPECT_TRUE(KSystem::IsExistingFile(path.c_str()));
    EXPECT_FALSE(KSystem::IsExistingFile((m_base + L"none.txt").c_str()));
}

// Systems older than Windows XP take the 8-bit calls: Shift-JIS paths for
// opening and listing, the system code page elsewhere, and no permission
// bits in file states.
TEST_F(FileTest, OldPlatformTakesEightBitCalls)
{
    // The platform value is global, so it is changed through a scope guard: the destructor
    // restores it even when an ASSERT leaves the test early, and later tests are not affected.
    struct PlatformKind
    {
        // This initialiser runs before the constructor body, so it captures the value before it is
        // overwritten.
        uint32_t saved = KSystem::g_infoPlatform.m_dwPlatform;
        PlatformKind() { KSystem::g_infoPlatform.m_dwPlatform = KSystem::platformBeforeXP; }
        ~PlatformKind() { KSystem::g_infoPlatform.m_dwPlatform = saved; }
    };
    // A Japanese name survives both conversions only where the system code
    // page is Shift-JIS.
    const std::wstring name = GetACP() == 932 ? L"\u65E5\u672C.txt" : L"plain.txt";
    {
        PlatformKind old;
        MakeFile(name, "abc");
        KObjectArray<KString> names;
        KFile::System::ListFiles(names, m_base.c_str());
        EXPECT_EQ((std::vector<std::wstring>{name}), SortedNames(names));

        FILE_STATE state;
        EXPECT_EQ(0, KFile::System::QueryFileState((m_base + name).c_str(), &state));
        // The newer path gives 0x1C0 for a file; here it is 0, and the folder below has just the
        // top bit.
        EXPECT_EQ(0u, state.nAttributes);
        EXPECT_EQ(3u, state.nFileSize);

        KFile file;
        ASSERT_EQ(0, file.Open((m_base + name).c_str(), KFileOpener::openRead | KFileOpener::openShareRead));
        // Moved to 2 so that the copy's position of 0 proves the 8-bit path also opens the file
        // again instead of sharing the handle.
        file.Seek(2, 0);
        KFileInterface *pCopy = file.Duplicate();
        ASSERT_NE(nullptr, pCopy);
        EXPECT_EQ(0u, pCopy->GetPosition());
        delete pCopy;
        // Closed before the rename below, which Windows can refuse while the file is open.
        file.Close();

        EXPECT_EQ(0, KFile::System::CreateDirectory((m_base + L"dir").c_str()));
        EXPECT_EQ(0, KFile::System::QueryFileState((m_base + L"dir").c_str(), &state));
        EXPECT_EQ(0x80000000u, state.nAttributes);
        EXPECT_EQ(0, KFile::System::RemoveDirectory((m_base + L"dir").c_str()));
        EXPECT_EQ(0, KFile::System::RenameFile((m_base + name).c_str(), (m_base + L"b" + name).c_str()));
    }
    // The wide calls find what the 8-bit ones made.
    EXPECT_TRUE(Exists(m_base + L"b" + name));
    {
        PlatformKind old;
        EXPECT_EQ(0, KFile::System::RemoveFile((m_base + L"b" + name).c_str()));
    }
    EXPECT_FALSE(Exists(m_base + L"b" + name));
}

TEST(FileDefaultDirectory, NamedSystemFolders)
{
    wchar_t wszExpected[MAX_PATH];
    KString dir;
    // Expected values come straight from Windows. Mind the argument order: this call takes the
    // size first, the Windows and system folder calls take the buffer first.
    GetCurrentDirectoryW(MAX_PATH, wszExpected);
    EXPECT_EQ(0, KFile::GetDefaultDirectory(dir, L"Current"));
    EXPECT_EQ(std::wstring(wszExpected), Text(dir));
    GetWindowsDirectoryW(wszExpected, MAX_PATH);
    EXPECT_EQ(0, KFile::GetDefaultDirectory(dir, L"Windows"));
    EXPECT_EQ(std::wstring(wszExpected), Text(dir));
    GetSystemDirectoryW(wszExpected, MAX_PATH);
    EXPECT_EQ(0, KFile::GetDefaultDirectory(dir, L"WindowsSystem"));
    EXPECT_EQ(std::wstring(wszExpected), Text(dir));

    // The shell folders as the system records them.
    for (const wchar_t *pwszId : {L"UserDocuments", L"AppData", L"WindowsDesktop",
                                  L"WindowsStartMenu", L"WindowsProgramFiles"}) {
        // Cleared on each round so that a folder left from the previous name cannot satisfy the
        // length check.
        dir = L"";
        EXPECT_EQ(0, KFile::GetDefaultDirectory(dir, pwszId)) << testing::PrintToString(std::wstring(pwszId));
        EXPECT_NE(0u, dir.GetLength()) << testing::PrintToString(std::wstring(pwszId));
    }
    // A value the key does not hold gives an empty path.
    dir = L"old";
    // Returns 0 although nothing was found, so callers must test the string as well as the result.
    // The old text is replaced, in contrast to the failures below.
    EXPECT_EQ(0, KFile::GetDefaultDirectory(dir, L"UserVideos"));
    EXPECT_EQ(L"", Text(dir));

    // Names compare exactly; unknown names and keys leave the string alone.
    dir = L"kept";
    // The four failures run in a row without resetting the string, so the single check at the end
    // covers them all.
    EXPECT_EQ(1, KFile::GetDefaultDirectory(dir, L"current"));
    EXPECT_EQ(1, KFile::GetDefaultDirectory(dir, L"Nowhere"));
    EXPECT_EQ(1, KFile::GetDefaultDirectory(dir, nullptr));
    EXPECT_EQ(1, KFile::GetDefaultDirectory(dir, L"AppInstalled", L"NolvixTest-NoSuchApplication"));
    EXPECT_EQ(L"kept", Text(dir));
}
