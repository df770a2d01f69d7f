// The apply walk driven directly over archives made for each case.
#include <gtest/gtest.h>

#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "patch/patch_apply.h"
#include "patch_test_support.h"

using namespace PatchTest;
using PatchPacker::Entry;

namespace {

// Entries packed with this code are stored encoded; c.bin of the first test passes 0 instead, so
// one archive there mixes both kinds.
const uint32_t kQordaCode = QordaArchive::encodingQordaCode;

// A game folder with an archive beside it.
class ApplyTest : public testing::Test
{
protected:
    // Leaves m_game ending in a backslash, so tests append names to it directly. The archive sits
    // beside the game folder, not in it, so directory listings of the game folder show only what
    // the test or the walk put there.
    ApplyTest() : m_scratch(L"patch_apply")
    {
        m_game = m_scratch / L"game\\";
        ::CreateDirectoryW(m_game.c_str(), nullptr);
        m_archivePath = m_scratch / L"patch.orv";
    }

    // Returns void because ASSERT_EQ leaves its function with a bare return.
    void MakeArchive(const std::vector<Entry> &entries)
    {
        ASSERT_EQ(PatchPacker::WriteArchive(m_archivePath.c_str(), entries), NSL_RESULT_SUCCESS);
    }

    // Opens the archive and applies it to the game folder; *pError (when
    // given) receives the archive's error text.
    NSLResult Apply(std::string *pError = nullptr)
    {
        // Declared before the archive that reads from it, so it is destroyed after it on every
        // return path.
        NRawFile file;
        // 99 means the file did not open and 98 that the reader refused the archive. Both return
        // before the walk starts and leave *pError as it was.
        if (file.Open(Narrow(m_archivePath).c_str(), NSLFileObject::modeRead | NSLFileObject::shareRead) !=
            NSL_RESULT_SUCCESS)
            return 99;
        QordaArchive archive;
        if (archive.Open(&file, nullptr) != NSL_RESULT_SUCCESS)
            return 98;
        const NString folder(Narrow(m_game).c_str());
        const NSLResult result = ApplyArchiveFolder(archive, folder, folder);
        // Taken before Close, while the archive is still open; a null text becomes an empty
        // string.
        if (pError != nullptr)
            *pError = archive.GetErrorText() != nullptr ? archive.GetErrorText() : "";
        archive.Close();
        return result;
    }

    // The log of the game folder naming the folder itself.
    std::string LogFor(const std::wstring &folder, const std::string &files)
    {
        std::wstring path = folder;
        path.pop_back();
        return "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n<setup>\r\n<created path=\"x\"/>\r\n"
               "<directory path=\"" + Narrow(path) + "\">" + files + "</directory>\r\n</setup>\r\n";
    }

    // Any temporary file the walk left behind.
    static bool HasTemporaryFiles(const std::wstring &folder)
    {
        for (const std::wstring &name : ListNames(folder)) {
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test: "~pt1" counts, "a~pt" does not.
            if (name.rfind(L"~pt", 0) == 0)
                return true;
        }
        return false;
    }

    ScratchFolder m_scratch;
    std::wstring m_game;
    std::wstring m_archivePath;
};

} // namespace

TEST_F(ApplyTest, CopiesEveryEntryAndRecordsTopLevelFilesInTheLog)
{
    const Bytes empty;
    // Exactly 64 KiB here and one byte more in the next pattern; with the empty file they cover
    // the size edges.
    const Bytes big = Pattern(0x10000, 1);
    const Bytes bigger = Pattern(0x10001, 2);
    const Bytes nested = Pattern(300, 3);
    MakeArchive({FileEntry("a.bin", empty, kQordaCode), FileEntry("b.bin", big, kQordaCode),
                 FileEntry("c.bin", bigger, 0),
                 DirectoryEntry("sub", {FileEntry("d.txt", nested, kQordaCode)})});
    // The walk does not create sub-folders, so this one has to exist beforehand;
    // MissingSubFolderFailsAfterEarlierEntries covers its absence.
    ASSERT_TRUE(::CreateDirectoryW((m_game + L"sub").c_str(), nullptr));
    ASSERT_TRUE(WriteText(m_game + L"a.bin", "old content"));
    // Lists the file as A.BIN while the archive says a.bin. The match ignores case, so the
    // expected log keeps the old spelling once and gains only b.bin and c.bin.
    ASSERT_TRUE(WriteText(m_game + L"uninst.log", LogFor(m_game, "<file path=\"A.BIN\"/>")));
    ASSERT_TRUE(WriteText(m_game + L"sub\\uninst.log", "<setup/>"));

    ASSERT_EQ(Apply(), NSL_RESULT_SUCCESS);

    EXPECT_EQ(ReadBytes(m_game + L"a.bin"), empty);
    EXPECT_EQ(ReadBytes(m_game + L"b.bin"), big);
    EXPECT_EQ(ReadBytes(m_game + L"c.bin"), bigger);
    EXPECT_EQ(ReadBytes(m_game + L"sub\\d.txt"), nested);
    EXPECT_FALSE(HasTemporaryFiles(m_game));
    EXPECT_FALSE(HasTemporaryFiles(m_game + L"sub"));

    std::wstring path = m_game;
    path.pop_back();
    // The log is written out anew, not patched: the declaration changes from shift_jis to utf-8
    // and elements are indented with tabs. New files follow the existing one in archive order, and
    // the nested d.txt is absent.
    const std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<created path=\"x\"/>\r\n"
                                 "\t<directory path=\"" + Narrow(path) + "\">\r\n"
                                 "\t\t<file path=\"A.BIN\"/>\r\n\t\t<file path=\"b.bin\"/>\r\n"
                                 "\t\t<file path=\"c.bin\"/>\r\n\t</directory>\r\n</setup>\r\n";
    const Bytes log = ReadBytes(m_game + L"uninst.log");
    EXPECT_EQ(std::string(log.begin(), log.end()), expected);
    // The sub-folder's own log has no entry for it: written back unchanged in
    // content.
    const Bytes subLog = ReadBytes(m_game + L"sub\\uninst.log");
    EXPECT_EQ(std::string(subLog.begin(), subLog.end()).find("d.txt"), std::string::npos);
}

TEST_F(ApplyTest, FolderWithoutLogGetsNone)
{
    MakeArchive({FileEntry("a.bin", Pattern(10, 4))});
    ASSERT_EQ(Apply(), NSL_RESULT_SUCCESS);
    // The exact listing rules out both a new log and a leftover temporary file.
    EXPECT_EQ(ListNames(m_game), (std::set<std::wstring>{L"a.bin"}));
}

TEST_F(ApplyTest, DamagedEntryLeavesTheOldFileAndTheLog)
{
    MakeArchive({FileEntry("a.bin", Pattern(5000, 5), kQordaCode)});
    // The last 4 bytes of the archive are the XOR word of its last entry.
    Bytes archive = ReadBytes(m_archivePath);
    ASSERT_GT(archive.size(), 4u);
    // XOR with a non-zero value changes the byte whatever it held, so the stored check word no
    // longer matches the intact data.
    archive.back() ^= 0x5A;
    ASSERT_TRUE(WriteBytes(m_archivePath, archive));
    ASSERT_TRUE(WriteText(m_game + L"a.bin", "old"));
    const std::string log = LogFor(m_game, "");
    ASSERT_TRUE(WriteText(m_game + L"uninst.log", log));

    // The walk's own failure, not the 98 of an unreadable archive: the damage is noticed only when
    // the entry is unpacked, yet the old file must survive it.
    EXPECT_EQ(Apply(), NSL_RESULT_FAILED);
    EXPECT_EQ(ReadBytes(m_game + L"a.bin"), BytesOf("old"));
    EXPECT_EQ(ReadBytes(m_game + L"uninst.log"), BytesOf(log));
    EXPECT_FALSE(HasTemporaryFiles(m_game));
}

TEST_F(ApplyTest, MissingSubFolderFailsAfterEarlierEntries)
{
    const Bytes first = Pattern(100, 6);
    MakeArchive({FileEntry("a.bin", first), DirectoryEntry("sub", {FileEntry("x.bin", Pattern(10, 7))})});
    const std::string log = LogFor(m_game, "");
    ASSERT_TRUE(WriteText(m_game + L"uninst.log", log));

    EXPECT_EQ(Apply(), NSL_RESULT_FAILED);
    // There is no rollback: files applied before the failure stay, while the log keeps its old
    // content.
    EXPECT_EQ(ReadBytes(m_game + L"a.bin"), first);
    EXPECT_EQ(ReadBytes(m_game + L"uninst.log"), BytesOf(log));
    // Passes when the directory can be created now, which proves the walk had not made "sub"
    // itself.
    EXPECT_FALSE(::CreateDirectoryW((m_game + L"sub").c_str(), nullptr) == FALSE);
}

TEST_F(ApplyTest, UnparsableLogIsLeftUntouched)
{
    MakeArchive({FileEntry("a.bin", Pattern(10, 8))});
    // The end tag does not close the open element.
    const std::string broken = "<?xml version=\"1.0\"?>\r\n<setup><directory path=\"x\"></setup>\r\n";
    ASSERT_TRUE(WriteText(m_game + L"uninst.log", broken));
    // A log that cannot be parsed does not fail the patch; the files are still applied.
    EXPECT_EQ(Apply(), NSL_RESULT_SUCCESS);
    EXPECT_EQ(ReadBytes(m_game + L"uninst.log"), BytesOf(broken));
    EXPECT_EQ(ReadBytes(m_game + L"a.bin"), Pattern(10, 8));
}

// Names the entry-name rule refuses (the reader refuses the archive), and
// entries of one directory equal ignoring case (the walk refuses them):
// nothing is written, not even the files that come first.
TEST_F(ApplyTest, RefusedNamesWriteNothing)
{
    struct Case
    {
        std::vector<Entry> entries;
    };
    // The first five hold reserved device names (also with an extension) or a trailing dot or
    // space, the last two a pair differing only in case. Where a.bin comes first, an empty folder
    // shows that the refusal precedes all writing.
    const Case cases[] = {
        {{FileEntry("nul.txt", Pattern(10, 9))}},
        {{FileEntry("COM1", Pattern(10, 9))}},
        {{FileEntry("a.bin", Pattern(10, 9)), FileEntry("CLOCK$", Pattern(10, 9))}},
        {{FileEntry("a.bin", Pattern(10, 9)), FileEntry("x.", Pattern(10, 9))}},
        {{FileEntry("a.bin", Pattern(10, 9)), FileEntry("b ", Pattern(10, 9))}},
        {{FileEntry("a.bin", Pattern(10, 9)), FileEntry("A.BIN", Pattern(10, 8))}},
        {{FileEntry("a.bin", Pattern(10, 9)), DirectoryEntry("sub", {FileEntry("x", Pattern(3, 1)), FileEntry("X", Pattern(3, 2))})}},
    };
    ::CreateDirectoryW((m_game + L"sub").c_str(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries.back().m_strName);
        ASSERT_EQ(WriteArchiveWithNames(m_archivePath, c.entries), NSL_RESULT_SUCCESS);
        // Any failure will do, since a refusal by the reader comes back as 98 and one by the walk
        // as its own code.
        EXPECT_NE(Apply(), NSL_RESULT_SUCCESS);
        // The cases share one game folder, so each must leave it as found for the next to mean
        // anything.
        EXPECT_EQ(ListNames(m_game), std::set<std::wstring>{L"sub"});
        EXPECT_TRUE(ListNames(m_game + L"sub").empty());
    }
}

// A file first and then folders nested 300 deep: the walk's only bound on
// nesting is the name check's, which refuses the tree before the first file
// is written.
TEST_F(ApplyTest, TreeNestedTooDeeplyWritesNothing)
{
    // Built from the inside out: x.bin is innermost and each round wraps the chain in one more
    // "d".
    Entry chain = FileEntry("x.bin", Pattern(10, 11));
    for (int i = 0; i < 300; ++i)
        chain = DirectoryEntry("d", {chain});
    MakeArchive({FileEntry("a.bin", Pattern(10, 10)), chain});
    // The outermost "d" exists, so a missing folder cannot be what stops the walk at that level.
    ASSERT_TRUE(::CreateDirectoryW((m_game + L"d").c_str(), nullptr));

    std::string error;
    EXPECT_EQ(Apply(&error), NSL_RESULT_FAILED);
    EXPECT_EQ(error, "directories nested too deeply");
    EXPECT_EQ(ListNames(m_game), std::set<std::wstring>{L"d"});
    EXPECT_TRUE(ListNames(m_game + L"d").empty());
}

TEST(PatchApply, PathInsideFolderTable)
{
    struct Case
    {
        const wchar_t *pszPath;
        const wchar_t *pszFolder;
        bool bInside;
    };
    // The folder's final separator is optional and case is ignored, but the folder itself is not
    // inside. Matching stops at whole components, so Gamedata is outside Game, and ".." is
    // resolved first: C:\Game\sub\..\..\Windows\a becomes C:\Windows\a.
    const Case cases[] = {
        {L"C:\\Game\\a.txt", L"C:\\Game\\", true},
        {L"C:\\Game\\sub\\a.txt", L"C:\\Game", true},
        {L"c:\\game\\A.TXT", L"C:\\Game\\", true},
        {L"C:\\Game", L"C:\\Game\\", false},
        {L"C:\\Game\\", L"C:\\Game\\", false},
        {L"C:\\Gamedata\\a.txt", L"C:\\Game\\", false},
        {L"C:\\Game\\..\\a.txt", L"C:\\Game\\", false},
        {L"C:\\Game\\sub\\..\\..\\Windows\\a", L"C:\\Game\\", false},
        {L"D:\\Game\\a.txt", L"C:\\Game\\", false},
    };
    for (const Case &c : cases) {
        // The pointer difference is the row's index from 0, so "case 5" is the Gamedata row.
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(IsPathInsideFolder(c.pszPath, c.pszFolder), c.bInside);
    }
}
