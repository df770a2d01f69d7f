// The Win32 file object: what the open flags do, quiet failures on drives
// that do not exist, the stored full path, relative opens, copies with and
// without their own position, taken handles, 64-bit lengths and file times.
#include "base/system/nsl_file_object.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The conversion may give null, from which a std::string must not be built; null becomes an empty
// text.
std::string Text(const NString &string)
{
    const char *p = string;
    return p != nullptr ? std::string(p) : std::string();
}

// Makes a single read of at most 4096 bytes from the current position and cuts the text to the
// count returned. A refused read gives an empty string, and a successful one leaves the position
// behind the bytes read.
std::string ReadAll(NSLFileObject &file)
{
    std::string bytes(4096, '\0');
    bytes.resize(file.Read(&bytes[0], static_cast<uint32_t>(bytes.size())));
    return bytes;
}

// Every test works in a folder of its own under the system temp folder,
// removed with everything in it afterwards.
class RawFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char szTemp[MAX_PATH + 1];
        const DWORD n = ::GetTempPathA(MAX_PATH, szTemp);
        // GetTempPathA returns 0 on failure and the needed size when the buffer is too small, so
        // both bounds are checked before the text is used.
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
        // The process id keeps test programs that run at the same time apart. Ids are reused, so a
        // folder left by an earlier run is removed first; CreateDirectoryA would fail on it.
        m_strFolder = std::string(szTemp) + "nsl_raw_file_test_" + std::to_string(::GetCurrentProcessId());
        RemoveTree(m_strFolder);
        ASSERT_TRUE(::CreateDirectoryA(m_strFolder.c_str(), nullptr));
    }
    void TearDown() override { RemoveTree(m_strFolder); }

    std::string PathOf(const std::string &name) const { return m_strFolder + "\\" + name; }

    // Creates one level only, so parents must be made first. A failed assertion leaves just this
    // helper, and the calling test goes on.
    void MakeFolder(const std::string &name) const
    {
        ASSERT_TRUE(::CreateDirectoryA(PathOf(name).c_str(), nullptr)) << name;
    }

    // Replaces an existing file. The handle shares nothing, so it has to be closed before a test
    // can open the path; it is closed before the size check, so a short write does not leave it
    // open.
    static void Store(const std::string &path, const std::string &bytes)
    {
        HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << path;
        DWORD nWritten = 0;
        ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
        ::CloseHandle(h);
        ASSERT_EQ(bytes.size(), nWritten);
    }

    static bool Exists(const std::string &path)
    {
        return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // Works depth first, because RemoveDirectoryA takes only empty folders, and closes the search
    // before removing the folder it was listing. A path that does not exist is no error: the
    // search finds nothing and the results of the removals are ignored. Files still held open can
    // stay behind, so tests must let go of theirs before TearDown.
    static void RemoveTree(const std::string &path)
    {
        WIN32_FIND_DATAA data;
        HANDLE hFind = ::FindFirstFileA((path + "\\*").c_str(), &data);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = data.cFileName;
                // Following these two entries would recurse without end or climb out of the test
                // folder.
                if (name == "." || name == "..")
                    continue;
                const std::string child = path + "\\" + name;
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                    RemoveTree(child);
                else
                    ::DeleteFileA(child.c_str());
            } while (::FindNextFileA(hFind, &data));
            ::FindClose(hFind);
        }
        ::RemoveDirectoryA(path.c_str());
    }

    std::string m_strFolder;
};

} // namespace

// As the cases use them, the flag bits are 1 to create, 2 to read, 4 to write, 0x10 to let others
// read and 0x20 to let others write. The blocks build on each other through one file: the bytes
// written in one are expected in the next, so their order matters.
TEST_F(RawFileTest, OpenFlagsDoWhatTheySay)
{
    const std::string path = PathOf("flags.bin");
    {
        // 5: created, written, not readable.
        NRawFile file;
        ASSERT_EQ(0, file.Open(path.c_str(), 5));
        EXPECT_TRUE(file.IsOpen());
        EXPECT_EQ(5u, file.GetOpenFlags());
        EXPECT_EQ(10u, file.Write("0123456789", 10));
        char buffer[4];
        EXPECT_EQ(0u, file.Read(buffer, 4));
    }
    {
        // 0x12: read while others may read too, but not write.
        NRawFile reader;
        ASSERT_EQ(0, reader.Open(path.c_str(), 0x12));
        EXPECT_EQ(0u, reader.Write("x", 1));
        NRawFile second;
        EXPECT_EQ(0, second.Open(path.c_str(), 0x12));
        EXPECT_EQ("0123456789", ReadAll(second));
        NRawFile other;
        EXPECT_EQ(1, other.Open(path.c_str(), 0x16)); // write is not shared
        EXPECT_EQ(0u, other.GetOpenFlags());
        EXPECT_FALSE(other.IsOpen());
        EXPECT_EQ(1, other.Open(path.c_str(), 0x02)); // would not let the readers read
        EXPECT_EQ("0123456789", ReadAll(reader));
    }
    // Sharing both ways, and one-sided sharing.
    const struct
    {
        uint32_t first;
        uint32_t second;
        // True when each side's access is covered by the other's sharing. For 0x32 then 0x14, the
        // first reads, which 0x10 in the second allows, and the second writes, which 0x20 in the
        // first allows. For 0x06 then 0x32 the first shares nothing, so the second's generous
        // sharing does not help.
        bool opens;
    } sharing[] = {
        {0x12, 0x12, true},  {0x12, 0x02, false}, {0x12, 0x14, false}, {0x02, 0x12, false},
        {0x36, 0x36, true},  {0x32, 0x14, true},  {0x16, 0x36, false}, {0x06, 0x32, false},
    };
    for (const auto &c : sharing) {
        // Both objects live for one round only, so the handles of one pair do not decide the
        // outcome of the next.
        NRawFile first, second;
        ASSERT_EQ(0, first.Open(path.c_str(), c.first));
        EXPECT_EQ(c.opens ? 0 : 1, second.Open(path.c_str(), c.second))
            << std::hex << c.first << " then " << c.second;
    }
    {
        // 6: an existing file is kept, read and rewritten in place; the
        // install log is rewritten by seeking to the start and truncating.
        NRawFile file;
        ASSERT_EQ(0, file.Open(path.c_str(), 6));
        EXPECT_EQ("0123456789", ReadAll(file));
        // Reading left the position at 10, and SetEndOfFile cuts at the position. Without this
        // seek the file would keep its 10 bytes.
        EXPECT_EQ(0u, file.Seek(0, NSLFileObject::FromBegin));
        EXPECT_EQ(0, file.SetEndOfFile());
        EXPECT_EQ(0u, file.GetLength());
        EXPECT_EQ(3u, file.Write("new", 3));
    }
    {
        // 5 on an existing file replaces it with an empty one.
        NRawFile file;
        ASSERT_EQ(0, file.Open(path.c_str(), 0x12));
        EXPECT_EQ("new", ReadAll(file));
        file.Close();
        EXPECT_EQ(0x12u, file.GetOpenFlags()); // Close keeps the flags
        ASSERT_EQ(0, file.Open(path.c_str(), 5));
        EXPECT_EQ(0u, file.GetLength());
    }
    // 6 and 2 do not create a missing file.
    for (uint32_t flags : {6u, 2u, 0x12u}) {
        // One path serves all three rounds, so a file created by mistake in one round would also
        // make the next open succeed.
        const std::string missing = PathOf("missing.bin");
        NRawFile file;
        EXPECT_EQ(1, file.Open(missing.c_str(), flags)) << flags;
        EXPECT_EQ(0u, file.GetOpenFlags());
        EXPECT_FALSE(file.IsOpen());
        EXPECT_FALSE(Exists(missing));
    }
}

TEST_F(RawFileTest, AMissingNameFailsAndKeepsTheFlags)
{
    const std::string path = PathOf("name.bin");
    Store(path, "abc");
    NRawFile file;
    // A successful open comes first so that the flags are not 0. That separates a missing name,
    // which leaves 0x12 in place, from a named file that cannot be opened, which sets the flags to
    // 0.
    ASSERT_EQ(0, file.Open(path.c_str(), 0x12));
    EXPECT_EQ(1, file.Open(nullptr, 2));
    EXPECT_EQ(0x12u, file.GetOpenFlags());
    EXPECT_FALSE(file.IsOpen()); // the previous handle is closed first
    EXPECT_EQ(1, file.Open("", 2));
    EXPECT_EQ(0x12u, file.GetOpenFlags());
}

TEST_F(RawFileTest, ADriveThatDoesNotExistFailsQuietly)
{
    char cLetter = 0;
    // Searches from Z down to D and stops at the first letter without a root; 0 afterwards means
    // that none was found.
    for (char c = 'Z'; c >= 'D' && cLetter == 0; --c) {
        const char szRoot[4] = {c, ':', '\\', 0};
        if (::GetDriveTypeA(szRoot) == DRIVE_NO_ROOT_DIR)
            cLetter = c;
    }
    if (cLetter == 0)
        GTEST_SKIP() << "every drive letter is in use";

    // The process's own error mode is the same after every kind of open.
    const UINT previous = ::SetErrorMode(SEM_NOGPFAULTERRORBOX);
    // One object goes through an absent drive, a missing file on a real drive and a successful
    // creation, so the error mode is checked after both outcomes.
    NRawFile file;
    const std::string name = std::string(1, cLetter) + ":\\folder\\file.bin";
    EXPECT_EQ(1, file.Open(name.c_str(), 0x12));
    EXPECT_EQ(1, file.Open(name.c_str(), 5));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(0u, file.GetOpenFlags());
    EXPECT_EQ(1, file.Open(PathOf("missing.bin").c_str(), 2));
    EXPECT_EQ(0, file.Open(PathOf("made.bin").c_str(), 5));
    // SetErrorMode returns the mode it replaces, so this one call both reads the mode left by the
    // opens and puts the caller's mode back.
    EXPECT_EQ(static_cast<UINT>(SEM_NOGPFAULTERRORBOX), ::SetErrorMode(previous));

    // The drive test, asked twice (a known drive is remembered, an unknown
    // one asked again) and in either case of the letter.
    const char cFolderDrive = m_strFolder[0];
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(nslIsKnownDrive(static_cast<wchar_t>(cLetter)));
        EXPECT_FALSE(nslIsKnownDrive(static_cast<wchar_t>(cLetter + ('a' - 'A'))));
        EXPECT_TRUE(nslIsKnownDrive(static_cast<wchar_t>(cFolderDrive)));
        // Setting bit 0x20 turns an ASCII capital into its small letter, such as 'C' (0x43) into
        // 'c' (0x63), and leaves a small letter as it is.
        EXPECT_TRUE(nslIsKnownDrive(static_cast<wchar_t>(cFolderDrive | 0x20)));
    }
    EXPECT_FALSE(nslIsKnownDrive(L'1'));
}

TEST_F(RawFileTest, TheFullPathIsAbsoluteAndWhole)
{
    {
        // The current folder belongs to the whole process. It is saved here and set back before
        // the result of the open is asserted, so a failed open cannot leave later tests in a
        // folder that TearDown removes.
        char szSaved[MAX_PATH + 1];
        ASSERT_GT(::GetCurrentDirectoryA(MAX_PATH, szSaved), 0u);
        ASSERT_TRUE(::SetCurrentDirectoryA(m_strFolder.c_str()));
        // The expected path is built from the folder as the system reports it, which need not be
        // spelled like m_strFolder.
        char szHere[MAX_PATH + 1];
        ::GetCurrentDirectoryA(MAX_PATH, szHere);
        NRawFile file;
        const NSLResult result = file.Open("relative.bin", 5);
        ::SetCurrentDirectoryA(szSaved);
        ASSERT_EQ(0, result);
        std::string expected(szHere);
        if (expected.back() != '\\')
            expected += '\\';
        EXPECT_EQ(expected + "relative.bin", Text(file.GetFullPath()));
        EXPECT_STREQ("relative.bin", file.GetFileNamePart());
    }
    {
        // 258 bytes: more than the first 256-byte try can take.
        std::string folder = m_strFolder;
        // Adds levels of 101 characters while the folder is shorter than 96, which leaves room for
        // a file name. A folder of 50 grows to 151 and the loop ends; the name then takes 258 -
        // 151 - 1 = 106 characters, 102 of them 'n' before ".bin".
        while (folder.size() + 1 + 100 + 1 + 60 < 258) {
            folder += "\\" + std::string(100, 'd');
            ASSERT_TRUE(::CreateDirectoryA(folder.c_str(), nullptr));
        }
        const size_t nName = 258 - folder.size() - 1;
        ASSERT_GE(nName, 5u);
        ASSERT_LE(nName, 200u);
        const std::string name = std::string(nName - 4, 'n') + ".bin";
        const std::string path = folder + "\\" + name;
        ASSERT_EQ(258u, path.size());
        NRawFile file;
        ASSERT_EQ(0, file.Open(path.c_str(), 5));
        EXPECT_EQ(path, Text(file.GetFullPath()));
        EXPECT_EQ(258u, file.GetFullPath().GetLength());
        EXPECT_EQ(name, std::string(file.GetFileNamePart()));
    }
}

TEST_F(RawFileTest, RelativeOpensResolveAgainstTheFolder)
{
    // Parents come before children because MakeFolder creates a single level. The two files named
    // b.bin hold different bytes, so opening the one in the wrong folder shows up in the contents
    // as well as in the path.
    MakeFolder("game");
    MakeFolder("game\\data");
    MakeFolder("game\\data\\sub");
    Store(PathOf("game\\data\\a.bin"), "a");
    Store(PathOf("game\\data\\b.bin"), "b");
    Store(PathOf("game\\data\\sub\\b.bin"), "sub-b");

    NRawFile file;
    ASSERT_EQ(0, file.Open(PathOf("game\\data\\a.bin").c_str(), 0x12));
    // One case drops the first two characters of the folder to get a path from the drive's root,
    // which only works when they are a letter and a colon.
    ASSERT_EQ(':', m_strFolder[1]) << "the temp folder is expected on a drive";
    const struct
    {
        std::string name;
        std::string path;
        std::string bytes;
    } cases[] = {
        {"b.bin", PathOf("game\\data\\b.bin"), "b"},
        {"sub\\b.bin", PathOf("game\\data\\sub\\b.bin"), "sub-b"},
        {"sub/b.bin", PathOf("game\\data\\sub\\b.bin"), "sub-b"},
        // From the root of the folder's drive.
        {m_strFolder.substr(2) + "\\game\\data\\b.bin", PathOf("game\\data\\b.bin"), "b"},
        // A name with its own drive is taken as it stands.
        {PathOf("game\\data\\sub\\b.bin"), PathOf("game\\data\\sub\\b.bin"), "sub-b"},
    };
    for (const auto &c : cases) {
        const NWideString name(c.name.c_str());
        // The caller owns the returned object, hence the unique_ptr; null means that the open
        // failed.
        std::unique_ptr<NSLFileObject> other(file.OpenRelativeFile(name, 0x12));
        ASSERT_NE(nullptr, other) << c.name;
        // The result comes back as the base type. DynamicCast checks the runtime class before the
        // full path is asked for through NRawFile.
        NRawFile *pRaw = static_cast<NRawFile *>(other->DynamicCast(&NRawFile::m_RuntimeClass));
        ASSERT_NE(nullptr, pRaw);
        EXPECT_EQ(c.path, Text(pRaw->GetFullPath())) << c.name;
        EXPECT_EQ(0x12u, other->GetOpenFlags());
        EXPECT_EQ(c.bytes, ReadAll(*other)) << c.name;
    }
    EXPECT_EQ(nullptr, file.OpenRelativeFile(L"none.bin", 0x12));
    // The flags go with the name: 5 creates.
    std::unique_ptr<NSLFileObject> made(file.OpenRelativeFile(L"made.bin", 5));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(1u, made->Write("m", 1));
    EXPECT_TRUE(Exists(PathOf("game\\data\\made.bin")));
}

TEST_F(RawFileTest, TheFolderPartSkipsTrailBytesOfDoubleByteCharacters)
{
    if (::GetACP() != 932)
        GTEST_SKIP() << "needs the Japanese code page";
    // The second byte of "表" is 0x5C, the byte of a backslash.
    const std::string name = "表.bin";
    // Makes sure that the literal was compiled in the Japanese code page. In UTF-8 the second byte
    // would be a different one and the test would prove nothing.
    ASSERT_EQ('\\', name[1]);
    Store(PathOf(name), "hyou");
    Store(PathOf("b.bin"), "b");
    NRawFile file;
    ASSERT_EQ(0, file.Open(PathOf(name).c_str(), 0x12));
    // A plain search for the last backslash byte would stop inside the character and give ".bin"
    // as the name. The folder part would then end in half a character, and the relative open below
    // would look in the wrong place.
    EXPECT_EQ(name, std::string(file.GetFileNamePart()));
    std::unique_ptr<NSLFileObject> other(file.OpenRelativeFile(L"b.bin", 0x12));
    ASSERT_NE(nullptr, other);
    EXPECT_EQ("b", ReadAll(*other));
}

TEST_F(RawFileTest, DuplicateReopensOrSharesThePosition)
{
    EXPECT_STREQ("NRawFile", NRawFile().GetClassName());
    EXPECT_TRUE(NRawFile().IsKindOf(&NSLFileObject::m_RuntimeClass));

    const std::string shared = PathOf("shared.bin");
    Store(shared, "0123456789");
    {
        // A readable file opened by name gets a handle of its own.
        NRawFile file;
        ASSERT_EQ(0, file.Open(shared.c_str(), 0x12));
        // Moves away from the start so that a shared position would be noticed: the copy would
        // then begin at 3 and read "34" instead of "01".
        file.Seek(3, NSLFileObject::FromBegin);
        std::unique_ptr<NSLFileObject> copy(file.Duplicate());
        ASSERT_NE(nullptr, copy);
        NRawFile *pRaw = static_cast<NRawFile *>(copy->DynamicCast(&NRawFile::m_RuntimeClass));
        ASSERT_NE(nullptr, pRaw);
        EXPECT_EQ(0x12u, copy->GetOpenFlags());
        EXPECT_EQ(shared, Text(pRaw->GetFullPath()));
        EXPECT_STREQ("shared.bin", pRaw->GetFileNamePart());
        // Compares addresses, not texts. The name part points into a stored path, and a pointer
        // into the other object's path would dangle once that object is gone.
        EXPECT_NE(file.GetFileNamePart(), pRaw->GetFileNamePart()); // in its own copy of the path
        EXPECT_EQ(0u, copy->GetPosition());
        char buffer[2];
        EXPECT_EQ(2u, copy->Read(buffer, 2));
        EXPECT_EQ("01", std::string(buffer, 2));
        EXPECT_EQ(3u, file.GetPosition());
    }
    const std::string exclusive = PathOf("exclusive.bin");
    Store(exclusive, "abcdefghij");
    {
        // Without sharing the reopening is refused: the copy shares the
        // handle's position.
        NRawFile file;
        // The flags 6 contain neither 0x10 nor 0x20, so a second open by name cannot succeed while
        // this handle exists.
        ASSERT_EQ(0, file.Open(exclusive.c_str(), 6));
        file.Seek(4, NSLFileObject::FromBegin);
        std::unique_ptr<NSLFileObject> copy(file.Duplicate());
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(6u, copy->GetOpenFlags());
        // Both objects move one position: the copy starts at 4, reads "ef", and the original then
        // stands at 6.
        EXPECT_EQ(4u, copy->GetPosition());
        char buffer[2];
        EXPECT_EQ(2u, copy->Read(buffer, 2));
        EXPECT_EQ("ef", std::string(buffer, 2));
        EXPECT_EQ(6u, file.GetPosition());

        // A closed file gives a closed copy.
        file.Close();
        std::unique_ptr<NSLFileObject> closed(file.Duplicate());
        ASSERT_NE(nullptr, closed);
        // The static_cast relies on Duplicate of an NRawFile giving an NRawFile, also when the
        // source is closed.
        EXPECT_FALSE(static_cast<NRawFile *>(closed.get())->IsOpen());
        EXPECT_EQ(6u, closed->GetOpenFlags());
        EXPECT_EQ(0u, closed->Read(buffer, 2));
    }
}

TEST_F(RawFileTest, OpenHandleTakesItsOwnHandle)
{
    const std::string path = PathOf("handle.bin");
    Store(path, "handle");
    // Opened for reading and writing on purpose, while the object is given only flag 2. The
    // refused write below then shows that the flags, not the rights of the original handle, limit
    // the copy.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    NRawFile file;
    EXPECT_EQ(0, file.OpenHandle(h, 2));
    ::CloseHandle(h);
    EXPECT_EQ(2u, file.GetOpenFlags());
    // A handle brings no name with it, so the path stays empty and the name part is an empty text,
    // not null.
    EXPECT_TRUE(file.GetFullPath().IsEmpty());
    EXPECT_STREQ("", file.GetFileNamePart());
    EXPECT_EQ("handle", ReadAll(file));
    EXPECT_EQ(0u, file.Write("x", 1)); // the copy has read access only

    // A rejected handle still ends the earlier open: the object is closed and its flags go to 0,
    // unlike a missing name in Open.
    EXPECT_EQ(1, file.OpenHandle(INVALID_HANDLE_VALUE, 2));
    EXPECT_EQ(0u, file.GetOpenFlags());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(1, file.OpenHandle(nullptr, 2));
}

TEST_F(RawFileTest, ALargeSparseFileReportsItsFullLength)
{
    // In hex this is 0x140000000, too large for 32 bits. The 32-bit calls return the low half,
    // 0x40000000, and the large ones the whole value.
    const uint64_t k5GiB = 5ull << 30;
    NRawFile file;
    ASSERT_EQ(0, file.Open(PathOf("large.bin").c_str(), 7));
    // Seeking past the end does not lengthen the file by itself; SetEndOfFile then puts the end at
    // that position.
    EXPECT_EQ(k5GiB, file.SeekLarge(static_cast<int64_t>(k5GiB), NSLFileObject::FromBegin));
    ASSERT_EQ(0, file.SetEndOfFile());
    EXPECT_EQ(k5GiB, file.GetLargeLength());
    EXPECT_EQ(0x40000000u, file.GetLength());
    EXPECT_EQ(k5GiB, file.GetLargePosition());
    EXPECT_EQ(0x40000000u, file.GetPosition());

    // A 32-bit distance is sign-extended.
    EXPECT_EQ(static_cast<uint32_t>(k5GiB - 16), file.Seek(-16, NSLFileObject::FromEnd));
    // Only the full position proves the sign extension. An unsigned distance of 0xFFFFFFF0 would
    // end at 0x23FFFFFF0, whose low half, 0x3FFFFFF0, equals that of the right answer,
    // 0x13FFFFFF0.
    EXPECT_EQ(k5GiB - 16, file.GetLargePosition());
    EXPECT_EQ(4u, file.Write("tail", 4));
    // The write moved to 12 bytes before the end, and 4 back returns to the start of "tail".
    // Reading it again leaves the position at 12 before the end, the value expected after the
    // failed moves.
    EXPECT_EQ(k5GiB - 16, file.SeekLarge(-4, NSLFileObject::FromCurrent));
    char buffer[4];
    EXPECT_EQ(4u, file.Read(buffer, 4));
    EXPECT_EQ("tail", std::string(buffer, 4));

    // A failed move reports 0 and leaves the position.
    EXPECT_EQ(0u, file.Seek(-1, NSLFileObject::FromBegin));
    // 7 is not a valid origin. Since 0 is also the result of a proper move to the start, the
    // position is compared afterwards to show that nothing moved.
    EXPECT_EQ(0u, file.SeekLarge(0, 7));
    EXPECT_EQ(k5GiB - 12, file.GetLargePosition());
}

TEST_F(RawFileTest, FileTimesRoundTripAsLocalTime)
{
    NRawFile file;
    ASSERT_EQ(0, file.Open(PathOf("times.bin").c_str(), 7));
    SYSTEMTIME written = {};
    written.wYear = 2001;
    written.wMonth = 2;
    written.wDay = 3;
    written.wDayOfWeek = 6;
    written.wHour = 4;
    written.wMinute = 5;
    written.wSecond = 6;
    // The milliseconds come back only where the file system stores them. NTFS does, but FAT keeps
    // write times in steps of two seconds, so the temp folder must not lie on such a volume.
    written.wMilliseconds = 789;
    EXPECT_EQ(0, file.SetFileTime(nullptr, nullptr, &written));
    SYSTEMTIME creation, access, lastWrite;
    EXPECT_EQ(0, file.GetFileTime(&creation, &access, &lastWrite));
    EXPECT_EQ(0, file.GetFileTime(nullptr, nullptr, nullptr));
    // Equal fields show that the conversions in SetFileTime and GetFileTime undo each other. The
    // day of the week is left out of the comparison, as the date determines it.
    EXPECT_EQ(written.wYear, lastWrite.wYear);
    EXPECT_EQ(written.wMonth, lastWrite.wMonth);
    EXPECT_EQ(written.wDay, lastWrite.wDay);
    EXPECT_EQ(written.wHour, lastWrite.wHour);
    EXPECT_EQ(written.wMinute, lastWrite.wMinute);
    EXPECT_EQ(written.wSecond, lastWrite.wSecond);
    EXPECT_EQ(written.wMilliseconds, lastWrite.wMilliseconds);

    file.Close();
    EXPECT_EQ(1, file.GetFileTime(&creation, nullptr, nullptr));
    EXPECT_EQ(1, file.SetFileTime(nullptr, nullptr, &written));
}

// Covers an object that was never opened. Counts, lengths and positions come back as 0, the name
// part as an empty text that can be used without a null check, and SetEndOfFile reports 1. Seek
// gives 0 rather than the 10 asked for.
TEST_F(RawFileTest, AClosedFileMovesNothing)
{
    NRawFile file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(0u, file.GetOpenFlags());
    EXPECT_TRUE(file.GetFullPath().IsEmpty());
    EXPECT_STREQ("", file.GetFileNamePart());
    char buffer[4];
    EXPECT_EQ(0u, file.Read(buffer, 4));
    EXPECT_EQ(0u, file.Write("abcd", 4));
    EXPECT_EQ(0u, file.GetLength());
    EXPECT_EQ(0u, file.GetLargeLength());
    EXPECT_EQ(0u, file.Seek(10, NSLFileObject::FromBegin));
    EXPECT_EQ(0u, file.GetPosition());
    EXPECT_EQ(1, file.SetEndOfFile());
}
