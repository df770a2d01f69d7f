// The legacy archive: every encoding written and read back in both modes
// over three directory levels, listing order and look-up, directory paths,
// the check values of streamed and loaded entries, and the refusals of
// damaged or hostile archives (records past their chunk, names that could
// leave a folder, entries never written, truncation and random damage).
#include "codec/qorda_archive.h"

#include "codec/kcl_crc32_context.h"
#include "codec/ksys_chunk_records.h"

#include "tests/support/codec/qorda_archive_support.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace CodecTest;
using KSystem::ChunkBytes::Load32;
using KSystem::ChunkBytes::Load64;
using KSystem::ChunkBytes::Store32;
using KSystem::ChunkBytes::Store64;

namespace {

// One row of the encoding table: the code stored for an entry, and a word that the trees use in
// entry names and the loops print in failure traces, so a failing case can be told apart.
struct Encoding
{
    uint32_t code;
    const char *keyword;
};

// The loops over this table give each encoding the same treatment. A test that relies on a check
// value has to skip the raw row, since raw entries carry none.
const Encoding kEncodings[] = {
    {QordaArchive::encodingRaw, "raw"},           {QordaArchive::encodingQordaCode, "qorda_code"},
    {QordaArchive::encodingBshfCrypt, "bshf_crypt"}, {QordaArchive::encodingQordaCrypt, "qorda_crypt"},
    {QordaArchive::encodingCrypt32, "crypt32"},   {QordaArchive::encodingQordaCrypt32, "qorda_crypt32"},
};

// Shift-JIS names: データ, 表示 (whose trail byte is a backslash) and ソフト
// (likewise).
const char kData[] = "\x83\x66\x81\x5B\x83\x5E";
const char kShow[] = "\x95\x5C\x8E\xA6";
const char kSoft[] = "\x83\x5C\x83\x74\x83\x67";

// The root body starts after the 64-byte file header; its "DirEntry" chunk
// comes first.
const size_t kRootBody = 64;
// A chunk header takes 16 bytes, an 8-byte id followed by a 64-bit body length, so the records of
// the root directory start at 64 + 16 = 80.
const size_t kRootDirEntryBody = kRootBody + 16;

// Opens archive bytes for reading.
class ReadArchive
{
public:
    // The result of the open is kept rather than asserted, because many tests expect a refusal and
    // look at the code and the error text themselves.
    explicit ReadArchive(Bytes bytes) : m_bytes(std::move(bytes))
    {
        // The file is attached to the member, not to the parameter, which has already been moved
        // from.
        m_file.Attach(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
        m_nOpen = m_archive.Open(&m_file, nullptr);
    }
    // The order of these members matters. They are destroyed in reverse, so the archive goes
    // before the file it was opened on, and the file before the bytes it was attached to.
    Bytes m_bytes;
    NMemoryFile m_file;
    QordaArchive m_archive;
    NSLResult m_nOpen;
};

// Builds three nested levels. The entry sizes lie at 0 and 1 and just around 64 KiB: 0x10001 in
// the root, 0xFFFF on the second level and 0x10000 on the third. Only the second level's entries
// have a password.
ArchiveTree EveryEncodingTree()
{
    ArchiveTree root;
    ArchiveTree level2{kData, {}, {}};
    ArchiveTree level3{std::string("_") + kSoft, {}, {}};
    for (const Encoding &e : kEncodings) {
        for (uint32_t size : {0u, 1u, 0x10001u})
            root.files.push_back({std::string(e.keyword) + "_" + std::to_string(size), e.code, size, nullptr});
        level2.files.push_back({std::string(e.keyword) + kShow, e.code, 0xFFFF, "pass word"});
        level3.files.push_back({std::string("_") + e.keyword, e.code, 0x10000, nullptr});
    }
    // push_back copies the sub-tree, so the innermost level has to be complete before it goes into
    // its parent; files added to level3 after this line would be missing from the archive.
    level2.dirs.push_back(level3);
    root.dirs.push_back(level2);
    return root;
}

// One entry of the given encoding at the root.
Bytes OneEntryArchive(uint32_t encoding, uint32_t size, const char *name = "e")
{
    ArchiveTree tree;
    // The password is given whatever the encoding. An encodingQordaCode entry made here is also
    // read back with a null password by the loading test.
    tree.files.push_back({name, encoding, size, "pw"});
    return BuildArchive(tree);
}

// The stored "filedata" body of the root entry: its file offset and length.
void FindEntryData(const Bytes &bytes, const char *name, size_t &body, size_t &length)
{
    // The function returns void because the ASSERT macros need that. After a failed assertion the
    // two output arguments keep the values the caller gave them.
    ReadArchive r(bytes);
    ASSERT_EQ(0, r.m_nOpen);
    const QordaArchive::FILE_INFO *info = r.m_archive.GetCurrentDirectory()->FindEntry(name);
    ASSERT_NE(nullptr, info);
    // Entry offsets count from the start of the root body, not from the start of the file: an
    // offset of 100 means file position 164. What lies there is the chunk header, so the data
    // starts another 16 bytes on.
    const size_t header = kRootBody + static_cast<size_t>(info->m_nOffset);
    ASSERT_EQ(0, std::memcmp(bytes.data() + header, "filedata", 8));
    body = header + 16;
    length = static_cast<size_t>(Load64(bytes.data() + header + 8));
}

// The file position of a byte pattern inside the root "DirEntry" body.
size_t FindInRootDirectory(const Bytes &bytes, const uint8_t *pattern, size_t n)
{
    // The end comes from the length stored in the "DirEntry" chunk header, which keeps the search
    // out of the entry data that follows.
    const size_t end = kRootDirEntryBody + static_cast<size_t>(Load64(bytes.data() + kRootBody + 8));
    for (size_t i = kRootDirEntryBody; i + n <= end; ++i) {
        // The first match wins, so a pattern must not also occur earlier in the records than the
        // field it is meant to find.
        if (std::memcmp(bytes.data() + i, pattern, n) == 0)
            return i;
    }
    // Zero can stand for "not found" because the search starts at position 80, so no real match is
    // ever at 0. Callers assert on it before they write to the position.
    return 0;
}

} // namespace

// Writes the tree, then checks the raw layout of the file before reading it back, so that a writer
// and a reader sharing the same mistake would not pass unnoticed.
TEST(QordaArchiveTest, EveryEncodingRoundTripsInBothModes)
{
    const ArchiveTree tree = EveryEncodingTree();
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(0x10000));
    Bytes first;
    {
        QordaArchive archive;
        QordaArchive::NDirectory list;
        FillList(list, tree);
        ASSERT_EQ(0, archive.Open(&file, &list));
        // The file is copied between Open and the first entry, while it holds just the header and
        // the preliminary directory. The checks further down compare this copy with the finished
        // file.
        first = FileBytes(file);
        ASSERT_TRUE(WriteTree(archive, tree));
        ASSERT_EQ(0, archive.Close());
    }
    // The bytes are taken after Close, since the directory found in the finished file is the one
    // written last.
    const Bytes bytes = FileBytes(file);

    // The header names the archive version; the final "DirEntry" chunk
    // overwrote the first in place.
    ASSERT_GT(first.size(), kRootDirEntryBody);
    EXPECT_EQ(0x02000400u, Load32(bytes.data() + 8));
    EXPECT_EQ(0, std::memcmp(bytes.data() + kRootBody, "DirEntry", 8));
    // The directory must keep its length between the two writes. A longer one would run over the
    // first "filedata" chunk, which starts directly behind it.
    EXPECT_EQ(Load64(first.data() + kRootBody + 8), Load64(bytes.data() + kRootBody + 8));
    EXPECT_EQ(first.size(), kRootDirEntryBody + Load64(first.data() + kRootBody + 8));
    EXPECT_EQ(0, std::memcmp(bytes.data() + first.size(), "filedata", 8));
    // The root's own header sits in the file header's last 16 bytes.
    EXPECT_EQ(0u, Load64(bytes.data() + 48));
    // The length at 56 covers everything after the 64-byte file header, which is why 64 is taken
    // off the file size.
    EXPECT_EQ(bytes.size() - 64, Load64(bytes.data() + 56));

    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming" : "loading");
        // Each mode gets a newly opened archive, so nothing left over from the first pass can help
        // or disturb the second.
        ReadArchive r(bytes);
        ASSERT_EQ(0, r.m_nOpen);
        ExpectTree(r.m_archive, tree, streaming);
        EXPECT_EQ(0, r.m_archive.Close());
    }
}

TEST(QordaArchiveTest, ListingOrderLookUpAndStoredBytes)
{
    ArchiveTree tree;
    // The names are added out of order on purpose, so that the listing below shows the archive's
    // own order and not the order of insertion.
    for (const char *name : {"zz", "_x.txt", "B.txt", "a.txt"})
        tree.files.push_back({name, QordaArchive::encodingRaw, 20, nullptr});
    tree.dirs.push_back({"sub", {{"in.txt", QordaArchive::encodingRaw, 5, nullptr}}, {}});
    ReadArchive r(BuildArchive(tree));
    ASSERT_EQ(0, r.m_nOpen);
    QordaArchive &archive = r.m_archive;

    // ASCII letters fold to capitals, so the underscore sorts after them.
    QordaArchive::NDirectory entries;
    ASSERT_EQ(0, archive.GetFileEntries(&entries));
    ASSERT_EQ(5u, entries.GetEntryCount());
    // Folded to capitals, "Z" is 0x5A and "_" is 0x5F, so "_x.txt" comes last. Folded to small
    // letters, "a" would be 0x61 and "_x.txt" would come first. The directory "sub" is sorted in
    // among the files.
    const char *expected[] = {"a.txt", "B.txt", "sub", "zz", "_x.txt"};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_STREQ(expected[i], entries.GetEntryInfo(i)->GetName());

    Bytes content;
    EXPECT_TRUE(ExtractEntry(archive, "A.TXT", nullptr, true, content));
    // The look-up ignores case, but the expected content is generated from the stored name
    // "a.txt", not from the spelling that was asked for.
    EXPECT_TRUE(content == ArchiveContent("a.txt", 20));

    // A directory is not a file, and the level stays as it was.
    EXPECT_EQ(1, archive.OpenFile("sub", nullptr, 1));
    EXPECT_EQ(1, archive.OpenFile("missing", nullptr, 1));
    EXPECT_EQ(1, archive.DescendDirectory("zz", nullptr));
    EXPECT_STREQ("", archive.GetCurrentDirectory()->GetName());

    // The stored bytes of an entry, not decoded.
    NSLFileObject *stored = archive.OpenRelativeFile(L"zz", 0);
    ASSERT_NE(nullptr, stored);
    Bytes raw(20);
    EXPECT_EQ(20u, stored->Read(raw.data(), 20));
    // "zz" is a raw entry, so its stored bytes are equal to its content and can be compared
    // without decoding.
    EXPECT_TRUE(raw == ArchiveContent("zz", 20));
    // The object returned by OpenRelativeFile belongs to the caller.
    delete stored;
    EXPECT_EQ(nullptr, archive.OpenRelativeFile(L"missing", 0));

    // Past the root only the empty base level remains.
    EXPECT_EQ(0, archive.AscendDirectory());
    QordaArchive::NDirectory none;
    EXPECT_EQ(0, archive.GetFileEntries(&none));
    // Ascending from the root succeeds and leaves a level without entries, so the listing call
    // still returns 0 and the list is simply empty.
    EXPECT_EQ(0u, none.GetEntryCount());
}

TEST(QordaArchiveTest, ChangeDirectoryFollowsPaths)
{
    ArchiveTree tree;
    ArchiveTree sub{"sub", {}, {}};
    sub.dirs.push_back({"other", {{"f", QordaArchive::encodingRaw, 3, nullptr}}, {}});
    sub.dirs.push_back({"deeper", {{"g", QordaArchive::encodingQordaCode, 300, nullptr}}, {}});
    tree.dirs.push_back(sub);
    ReadArchive r(BuildArchive(tree));
    ASSERT_EQ(0, r.m_nOpen);
    QordaArchive &archive = r.m_archive;
    auto current = [&archive]() { return std::string(archive.GetCurrentDirectory()->GetName()); };

    // The cases run in order on one archive, each starting where the one before ended.
    // "SUB\deeper\" therefore starts inside "other" and has to go up before it goes down, and the
    // failing "sub\missing\" ends in "sub".
    const struct
    {
        const char *path;
        NSLResult result;
        const char *directory;
    } cases[] = {
        {"sub\\other\\", 0, "other"}, {"SUB\\deeper\\", 0, "deeper"}, {"sub\\", 0, "sub"},
        {"", 0, ""},                  {"sub\\other\\", 0, "other"},
        // Without the final backslash an open level's name ends above it.
        {"sub\\other", 0, "sub"},     {"sub\\missing\\", 1, "sub"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.result, archive.ChangeDirectory(c.path));
        EXPECT_EQ(c.directory, current());
    }
    // Opening by path moves the current level along with it. It starts in "sub", and after
    // CloseFile the archive is still in "deeper", as the last check shows.
    ASSERT_EQ(0, archive.OpenFileByPath("sub\\deeper\\g"));
    EXPECT_EQ(300u, archive.GetLength());
    Bytes content(300);
    EXPECT_EQ(300u, archive.Read(content.data(), 300));
    EXPECT_TRUE(content == ArchiveContent("g", 300));
    EXPECT_EQ(0, archive.CloseFile());
    EXPECT_EQ("deeper", current());
}

// A streamed entry is judged at CloseFile, over what Read has delivered by then. Reading 2 of 4
// coded bytes makes the close return 1 although nothing is damaged, while a raw entry closes with
// 0 after 3 of 10 bytes because it has no check value.
TEST(QordaArchiveTest, StreamedEntryIsCheckedOverTheBytesDelivered)
{
    const struct
    {
        uint32_t encoding;
        uint32_t size;
        uint32_t read;
        NSLResult close;
    } cases[] = {
        {QordaArchive::encodingQordaCode, 4, 4, 0},   {QordaArchive::encodingQordaCode, 4, 2, 1},
        {QordaArchive::encodingBshfCrypt, 100, 100, 0}, {QordaArchive::encodingBshfCrypt, 100, 99, 1},
        {QordaArchive::encodingQordaCrypt, 100, 100, 0}, {QordaArchive::encodingQordaCrypt, 100, 1, 1},
        {QordaArchive::encodingCrypt32, 5, 5, 0},     {QordaArchive::encodingCrypt32, 5, 4, 1},
        // Reading on delivers the cipher's padding, which enters the check.
        {QordaArchive::encodingCrypt32, 5, 8, 1},     {QordaArchive::encodingQordaCrypt32, 100, 100, 0},
        {QordaArchive::encodingQordaCrypt32, 100, 50, 1}, {QordaArchive::encodingRaw, 10, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.encoding << " " << std::dec << c.read);
        ReadArchive r(OneEntryArchive(c.encoding, c.size));
        ASSERT_EQ(0, r.m_nOpen);
        ASSERT_EQ(0, r.m_archive.OpenFile("e", "pw", 1));
        EXPECT_EQ(c.size, r.m_archive.GetLargeLength());
        Bytes content(c.read);
        const uint32_t got = r.m_archive.Read(content.data(), c.read);
        // Only a lower bound is checked, the smaller of the request and the size. For the 5-byte
        // entry read with 8, the call may return more than 5 because of the padding.
        EXPECT_GE(got, c.read < c.size ? c.read : c.size);
        const Bytes expected = ArchiveContent("e", c.size);
        // The comparison stops at the entry's size, so padding bytes beyond it are not held
        // against the generated content, which has no such bytes.
        EXPECT_EQ(0, std::memcmp(content.data(), expected.data(), got < c.size ? got : c.size));
        EXPECT_EQ(c.close, r.m_archive.CloseFile());
    }
}

namespace {

// Records each progress call and can stop a load at a chosen call.
class ProgressArchive : public QordaArchive
{
public:
    NSLResult OnLoadingProgress(uint64_t nLoaded, uint64_t nTotal) override
    {
        m_calls.push_back({nLoaded, nTotal});
        // The call is recorded before the comparison, so m_nCancelAt counts from 1 and the
        // cancelled call itself is in the list. With 0 the condition is never met, as the list
        // already holds at least one call here.
        return m_calls.size() == m_nCancelAt ? NSL_RESULT_INTERRUPTED : NSL_RESULT_SUCCESS;
    }
    std::vector<std::pair<uint64_t, uint64_t>> m_calls;
    size_t m_nCancelAt = 0;
};

} // namespace

TEST(QordaArchiveTest, LoadingReportsProgressAndCanBeCancelled)
{
    Bytes bytes = OneEntryArchive(QordaArchive::encodingQordaCode, 40000);
    NMemoryFile file;
    file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ProgressArchive archive;
    ASSERT_EQ(0, archive.Open(&file, nullptr));
    ASSERT_EQ(0, archive.OpenFile("e", nullptr, 0));
    // Progress comes in steps of 16384 bytes of content, and the last step is the rest: 40000 -
    // 32768 = 7232 bytes, reported as the full 40000.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{16384, 40000}, {32768, 40000}, {40000, 40000}};
    EXPECT_EQ(expected, archive.m_calls);
    Bytes content(40000);
    EXPECT_EQ(40000u, archive.Read(content.data(), 40000));
    EXPECT_TRUE(content == ArchiveContent("e", 40000));
    EXPECT_EQ(0, archive.CloseFile());

    // The list has to be emptied first because its size is the call counter. With the three
    // earlier calls still in it, the next one would be number 4 and a limit of 2 would never be
    // reached.
    archive.m_calls.clear();
    archive.m_nCancelAt = 2;
    EXPECT_EQ(NSL_RESULT_INTERRUPTED, archive.OpenFile("e", nullptr, 0));
    // A cancelled load leaves no entry open, and the same entry can be loaded again afterwards
    // without reopening the archive.
    EXPECT_EQ(nullptr, archive.GetOpenEntry());
    EXPECT_EQ(2u, archive.m_calls.size());
    archive.m_nCancelAt = 0;
    EXPECT_TRUE(ExtractEntry(archive, "e", nullptr, false, content));
}

// The check values depend on the content, which is unknown when the directory is first written.
// The test compares the directory as it stands after Open with the one in the closed archive.
TEST(QordaArchiveTest, Crypt32EntryGetsItsCheckValuesWhenWritten)
{
    const Bytes data = ArchiveContent("c", 1000);
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(0x1000));
    Bytes first;
    {
        QordaArchive archive;
        QordaArchive::NDirectory list;
        list.AddEntry("c", 0, QordaArchive::encodingCrypt32);
        ASSERT_EQ(0, archive.Open(&file, &list));
        first = FileBytes(file);
        ASSERT_EQ(0, archive.OpenFile("c", "secret", 1));
        ASSERT_EQ(1000u, archive.Write(data.data(), 1000));
        ASSERT_EQ(0, archive.CloseFile());
        ASSERT_EQ(0, archive.Close());
    }
    {
        ReadArchive r(first);
        ASSERT_EQ(0, r.m_nOpen);
        const QordaArchive::FILE_INFO *info = r.m_archive.GetCurrentDirectory()->FindEntry("c");
        // The 8 bytes are already reserved, as zeros, in the first directory. That lets the final
        // one be written over it without changing its length.
        ASSERT_EQ(8u, info->m_nExtraLength);
        const uint8_t zeros[8] = {};
        EXPECT_EQ(0, std::memcmp(zeros, info->m_pExtra, 8));
    }
    ReadArchive r(FileBytes(file));
    ASSERT_EQ(0, r.m_nOpen);
    const QordaArchive::FILE_INFO *info = r.m_archive.GetCurrentDirectory()->FindEntry("c");
    ASSERT_EQ(8u, info->m_nExtraLength);
    // The first four bytes hold the CRC-32 of the plain content, not of the encrypted bytes.
    EXPECT_EQ(KovaraCL::CRC32Context::Checksum(data.data(), 1000), Load32(info->m_pExtra));
    // The list gave no size for the entry; 1000 is the number of bytes passed to Write.
    EXPECT_EQ(1000u, info->m_nSize);
    Bytes content;
    EXPECT_TRUE(ExtractEntry(r.m_archive, "c", "secret", true, content));
    EXPECT_TRUE(content == data);
}

TEST(QordaArchiveTest, EntriesNeverWrittenAreRefused)
{
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(0x1000));
    {
        QordaArchive archive;
        QordaArchive::NDirectory list;
        list.AddEntry("written", 0, QordaArchive::encodingRaw);
        list.AddEntry("never", 0, QordaArchive::encodingRaw);
        list.AddEntry("never-coded", 0, QordaArchive::encodingQordaCode);
        // This directory is listed but never descended into while writing, so it has no body, and
        // the reader has to refuse it like the unwritten files.
        list.AddEntry("empty", QordaArchive::attributeDirectory, 0);
        ASSERT_EQ(0, archive.Open(&file, &list));
        ASSERT_EQ(0, archive.OpenFile("written", nullptr, 1));
        ASSERT_EQ(3u, archive.Write("abc", 3));
        ASSERT_EQ(0, archive.CloseFile());
        ASSERT_EQ(0, archive.Close());
    }
    ReadArchive r(FileBytes(file));
    ASSERT_EQ(0, r.m_nOpen);
    for (int streaming : {1, 0}) {
        EXPECT_EQ(1, r.m_archive.OpenFile("never", nullptr, streaming));
        EXPECT_EQ(1, r.m_archive.OpenFile("never-coded", nullptr, streaming));
    }
    EXPECT_EQ(1, r.m_archive.DescendDirectory("empty", nullptr));
    EXPECT_NE(nullptr, r.m_archive.GetErrorText());
    // The archive stays usable.
    Bytes content;
    EXPECT_TRUE(ExtractEntry(r.m_archive, "written", nullptr, true, content));
    EXPECT_EQ((Bytes{'a', 'b', 'c'}), content);
}

TEST(QordaArchiveTest, DamagedPayloadOrCheckValueFailsTheReadOrTheClose)
{
    for (const Encoding &e : kEncodings) {
        if (e.code == QordaArchive::encodingRaw)
            continue; // raw entries carry no check value
        SCOPED_TRACE(e.keyword);
        const Bytes bytes = OneEntryArchive(e.code, 3000);
        size_t body = 0, length = 0;
        FindEntryData(bytes, "e", body, length);
        // Ten bytes into the stored body lies within the payload for each encoding tested here, as
        // the entry holds 3000 bytes of content.
        std::vector<size_t> targets = {body + 10};
        // The code is tested as a bit mask. Entries that match keep their check values in the
        // directory's extra bytes, and the others keep theirs at the end of the stored data, so
        // the positions to damage differ.
        if (e.code & QordaArchive::encodingCrypt32) {
            ReadArchive r(bytes);
            const QordaArchive::FILE_INFO *info = r.m_archive.GetCurrentDirectory()->FindEntry("e");
            ASSERT_EQ(8u, info->m_nExtraLength);
            const size_t extra = FindInRootDirectory(bytes, info->m_pExtra, 8);
            ASSERT_NE(0u, extra);
            targets.push_back(extra + 1); // the CRC-32
            targets.push_back(extra + 6); // the check word
        } else {
            targets.push_back(body + length - 3); // the XOR word
        }
        // The undamaged bytes are extracted first. This shows that the failures below come from
        // the one changed bit and not from the way the archive was built.
        Bytes content;
        {
            ReadArchive r(bytes);
            EXPECT_TRUE(ExtractAll(r.m_archive, "pw", true));
        }
        for (size_t target : targets) {
            SCOPED_TRACE(target);
            Bytes damaged = bytes;
            // XOR is certain to change the byte, whereas storing a fixed value could by chance
            // leave it as it was.
            damaged[target] ^= 0x40;
            ReadArchive r(damaged);
            // Opening still succeeds because neither the payload nor the check values are looked
            // at until the entry is read. Loading then fails in OpenFile itself, while streaming
            // fails in a read or at the close.
            ASSERT_EQ(0, r.m_nOpen);
            EXPECT_NE(0, r.m_archive.OpenFile("e", "pw", 0));
            EXPECT_EQ(nullptr, r.m_archive.GetOpenEntry());
            EXPECT_FALSE(ExtractEntry(r.m_archive, "e", "pw", true, content));
        }
    }
}

namespace {

// A root with one raw entry "name" of 10 bytes and one "zz": the first
// record's fields lie at fixed places.
const size_t kCount = kRootDirEntryBody;
// The count at 80 takes 4 bytes, so the first record starts at 84, its extra length is at 116, its
// name length at 120 and its name at 124. The last position holds only because a raw entry has no
// extra bytes between the name length and the name.
const size_t kFirstRecord = kCount + 4;
const size_t kExtraLength = kFirstRecord + 32;
const size_t kNameLength = kExtraLength + 4;
const size_t kName = kNameLength + 4;

// "name" sorts before "zz" and therefore owns the first record, whose positions the constants
// above describe.
Bytes TwoEntryArchive()
{
    ArchiveTree tree;
    tree.files.push_back({"name", QordaArchive::encodingRaw, 10, nullptr});
    tree.files.push_back({"zz", QordaArchive::encodingQordaCode, 10, nullptr});
    return BuildArchive(tree);
}

} // namespace

TEST(QordaArchiveTest, DirectoryRecordsAreCheckedAgainstTheirChunk)
{
    const Bytes bytes = TwoEntryArchive();
    // Five bytes are compared, the NUL included. If the record layout ever changes, this stops the
    // test before it damages the wrong fields.
    ASSERT_EQ(0, std::memcmp(bytes.data() + kName, "name", 5));
    // Each case overwrites one 32-bit field. A count of 3 asks for one record more than the chunk
    // holds, and lengths such as 0xFFFFFFF0 would wrap if added in 32 bits: 0xFFFFFFF0 + 0x20
    // gives 0x10, which looks small enough to fit.
    const struct
    {
        size_t at;
        uint32_t value;
    } cases[] = {
        {kCount, 3},            {kCount, 0xFFFFFFFF},     {kExtraLength, 0x100},
        {kExtraLength, 0xFFFFFFF0}, {kNameLength, 0x7FFFFFFF}, {kNameLength, 4}, // its last byte is not NUL
        {kRootBody, 0x656C6966}, // the id becomes "filentry"
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.at << " " << c.value);
        Bytes damaged = bytes;
        Store32(damaged.data() + c.at, c.value);
        ReadArchive r(damaged);
        EXPECT_EQ(1, r.m_nOpen);
        EXPECT_NE(nullptr, r.m_archive.GetErrorText());
        // A failed Open leaves no current level, so callers must look at the result before they
        // use GetCurrentDirectory.
        EXPECT_EQ(nullptr, r.m_archive.GetCurrentDirectory());
    }
    // Not an archive at all.
    Bytes header = bytes;
    header[12] = 1;
    EXPECT_EQ(1, ReadArchive(header).m_nOpen);
    EXPECT_EQ(1, ReadArchive(Bytes(bytes.begin(), bytes.begin() + 63)).m_nOpen);
}

TEST(QordaArchiveTest, NamesThatCouldLeaveAFolderAreRefused)
{
    const Bytes bytes = TwoEntryArchive();
    // Each name is exactly four bytes, to replace "name" without touching its stored length or its
    // NUL. The literals are split after \x01 and \x7F because a hex escape would otherwise take in
    // the following "d" as another digit.
    const char *const bad[] = {"a\\cd", "a/cd", "c:cd", "ab\x01" "d", "ab\x7F" "d", "..\0\0", ".\0\0\0", "\0\0\0\0",
                               "\t..."};
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        Bytes damaged = bytes;
        std::memcpy(damaged.data() + kName, name, 4);
        ReadArchive r(damaged);
        EXPECT_EQ(1, r.m_nOpen);
        EXPECT_NE(nullptr, r.m_archive.GetErrorText());

        // The writer refuses the name before anything is written.
        const std::string text(name, strnlen(name, 4));
        EXPECT_FALSE(QordaArchive::IsValidEntryName(text.c_str()));
        NMemoryFile file;
        ASSERT_EQ(0, file.Create(16));
        QordaArchive archive;
        QordaArchive::NDirectory list;
        // A valid name goes in first, to show that the whole list is checked before writing: the
        // file must still be empty after the refusal.
        list.AddEntry("good", 0, 0);
        list.AddEntry(text.c_str(), 0, 0);
        EXPECT_EQ(1, archive.Open(&file, &list));
        EXPECT_EQ(0u, file.GetLength());
    }
    // A level being written refuses a sub-directory list with such a name.
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(16));
    QordaArchive archive;
    QordaArchive::NDirectory list;
    list.AddEntry("dir", QordaArchive::attributeDirectory, 0);
    ASSERT_EQ(0, archive.Open(&file, &list));
    QordaArchive::NDirectory sub;
    sub.AddEntry("..", 0, 0);
    // The refusal concerns only the sub-directory. The current level stays the root, and the
    // archive can still be closed normally.
    EXPECT_EQ(1, archive.DescendDirectory("dir", &sub));
    EXPECT_STREQ("", archive.GetCurrentDirectory()->GetName());
    EXPECT_EQ(0, archive.Close());
}

// The one entry-name rule of the reader, the writer, the archive tool and
// the patch program.
TEST(QordaArchiveTest, EntryNameTable)
{
    struct Case
    {
        const char *pszName;
        bool bValid;
    };
    // The device rule looks at the part before the first dot, so "aux.a.b" is refused while
    // "auxx.txt" passes. The port names take a single digit: "com9" and "lpt0" are refused,
    // "com10" and "lpt10" are not.
    const Case cases[] = {
        // Ordinary names, double-byte names whose trail byte is 0x5C (表示,
        // ソフト, ソ), dots and blanks inside a name.
        {"game.exe", true}, {"abcd", true}, {kData, true}, {kShow, true}, {kSoft, true}, {"\x83\x5C", true},
        {"a b", true}, {"..a", true}, {"...a", true}, {"a..b", true}, {".hidden", true}, {"_x", true},
        {"a.b.c", true},
        // Names that only begin like a device.
        {"COM", true}, {"com10", true}, {"lpt10", true}, {"console", true}, {"CONIN", true}, {"nul_", true},
        {"clock", true}, {"auxx.txt", true},
        // Empty, "." and "..", trailing dots and blanks.
        {nullptr, false}, {"", false}, {".", false}, {"..", false}, {"...", false}, {"x.", false},
        {"x ", false}, {"a.txt. ", false},
        // Separators and reserved characters.
        {"a\\b", false}, {"a/b", false}, {"c:x", false}, {"a*b", false}, {"a?b", false}, {"a\"b", false},
        {"a<b", false}, {"a>b", false}, {"a|b", false},
        // Control bytes.
        {"a\tb", false}, {"\x01", false}, {"a\x7F", false},
        // A lead byte without a real trail byte does not hide the separator
        // after it.
        {"a\x81/d", false}, {"a\x9F:d", false},
        // Device names in any case, alone, with an extension, with blanks
        // before the dot.
        {"CON", false}, {"con.txt", false}, {"Nul", false}, {"aux.a.b", false}, {"PRN ", false},
        {"aux .c", false}, {"com9", false}, {"Com1.log", false}, {"LPT1.log", false}, {"lpt0", false},
        {"CLOCK$", false}, {"clock$.txt", false}, {"CONIN$", false}, {"conout$.x", false},
    };
    // The null case needs its own text in the message, as a null character pointer must not be
    // sent to a stream.
    for (const Case &c : cases)
        EXPECT_EQ(QordaArchive::IsValidEntryName(c.pszName), c.bValid) << (c.pszName ? c.pszName : "(null)");
}

// The writer refuses a list whose names the system takes for one file,
// also where the archive's own order keeps them apart (full-width Ａ and ａ).
TEST(QordaArchiveTest, WriterRefusesNamesEqualIgnoringCase)
{
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(16));
    QordaArchive archive;
    QordaArchive::NDirectory list;
    list.AddEntry("\x82\x60", 0, 0);
    list.AddEntry("\x82\x81", 0, 0);
    // Both names must still be in the list at this point. If they had been merged, the refusal
    // below would not be about the clash between them.
    ASSERT_EQ(2u, list.GetEntryCount());
    EXPECT_EQ(1, archive.Open(&file, &list));
    EXPECT_EQ(0u, file.GetLength());
    ASSERT_NE(nullptr, archive.GetErrorText());
    EXPECT_NE(nullptr, std::strstr(archive.GetErrorText(), "ignoring case"));
}

TEST(QordaArchiveTest, SizesTheStoredBytesCannotHoldAreRefused)
{
    const Bytes coded = OneEntryArchive(QordaArchive::encodingQordaCode, 100);
    ReadArchive probe(coded);
    ASSERT_EQ(0, probe.m_nOpen);
    // The pattern is the size 100 (0x64) as a 64-bit little-endian number, which is how the size
    // field of the record is stored.
    const size_t size = FindInRootDirectory(coded, reinterpret_cast<const uint8_t *>("\x64\0\0\0\0\0\0\0"), 8);
    ASSERT_NE(0u, size);

    // More than memory can hold: loading refuses, streaming still delivers.
    Bytes large = coded;
    // The low 32 bits of the new size are still 100. Code that cut the size down to 32 bits would
    // load the entry without complaint, and this value brings that out.
    Store64(large.data() + size, 0x100000000ull + 100);
    {
        ReadArchive r(large);
        ASSERT_EQ(0, r.m_nOpen);
        EXPECT_EQ(1, r.m_archive.OpenFile("e", "pw", 0));
        ASSERT_EQ(0, r.m_archive.OpenFile("e", "pw", 1));
        EXPECT_EQ(0x100000000ull + 100, r.m_archive.GetLargeLength());
        Bytes content(100);
        EXPECT_EQ(100u, r.m_archive.Read(content.data(), 100));
        EXPECT_TRUE(content == ArchiveContent("e", 100));
    }

    // An entry without compression is never longer than its bytes.
    for (uint32_t encoding : {QordaArchive::encodingRaw, QordaArchive::encodingBshfCrypt,
                              QordaArchive::encodingCrypt32}) {
        const Bytes bytes = OneEntryArchive(encoding, 100);
        size_t body = 0, length = 0;
        FindEntryData(bytes, "e", body, length);
        Bytes damaged = bytes;
        const size_t at = FindInRootDirectory(bytes, reinterpret_cast<const uint8_t *>("\x64\0\0\0\0\0\0\0"), 8);
        ASSERT_NE(0u, at);
        // One more than the stored length is the smallest size that cannot fit. The stored body
        // can be longer than the 100 bytes of content where padding or a check word is added, so
        // the limit is taken from the body.
        Store64(damaged.data() + at, length + 1);
        ReadArchive r(damaged);
        ASSERT_EQ(0, r.m_nOpen);
        EXPECT_EQ(1, r.m_archive.OpenFile("e", "pw", 1)) << std::hex << encoding;
    }
}

namespace {

// Covers each encoding and one sub-directory in few bytes, because the tests below extract it
// hundreds of times. The sizes differ with the keyword: "raw" gives 200 + 3 * 37 = 311 bytes and
// "qorda_crypt32" gives 681.
ArchiveTree SmallTree()
{
    ArchiveTree tree;
    for (const Encoding &e : kEncodings)
        tree.files.push_back({e.keyword, e.code, 200 + static_cast<uint32_t>(std::strlen(e.keyword)) * 37, "pw"});
    tree.dirs.push_back({"d", {{"x", QordaArchive::encodingQordaCode, 150, "pw"},
                               {"y", QordaArchive::encodingCrypt32, 90, "pw"}}, {}});
    return tree;
}

} // namespace

TEST(QordaArchiveTest, TruncatedArchivesFailCleanly)
{
    const Bytes bytes = BuildArchive(SmallTree());
    ASSERT_FALSE(bytes.empty());
    {
        ReadArchive r(bytes);
        ASSERT_EQ(0, r.m_nOpen);
        ASSERT_TRUE(ExtractAll(r.m_archive, "pw", true));
    }
    // Cuts at each length up to 200, where the header and the first records lie, and at every 13th
    // after that. The full length is never reached, so each pass really has bytes missing.
    for (size_t n = 0; n < bytes.size(); n += (n < 200 ? 1 : 13)) {
        SCOPED_TRACE(n);
        for (bool streaming : {true, false}) {
            ReadArchive r(Bytes(bytes.begin(), bytes.begin() + n));
            // Either outcome is accepted: the open is refused, or it succeeds because the root
            // directory is whole and the extraction then fails.
            if (r.m_nOpen == 0) {
                EXPECT_FALSE(ExtractAll(r.m_archive, "pw", streaming));
            }
        }
    }
}

TEST(QordaArchiveTest, RandomDamageFailsCleanly)
{
    const Bytes bytes = BuildArchive(SmallTree());
    ASSERT_FALSE(bytes.empty());
    const size_t directory = kRootDirEntryBody + static_cast<size_t>(Load64(bytes.data() + kRootBody + 8));
    // A fixed seed gives the same damage on each run, so a failing round can be repeated. It must
    // not be 0, because this shift-and-XOR generator would then return 0 forever.
    uint32_t s = 0x2468ACE1u;
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    int failures = 0;
    const int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        Bytes damaged = bytes;
        // Makes one to three changes. A new byte may happen to equal the old one, so a round can
        // end up with no damage at all.
        const int changes = 1 + static_cast<int>(next() % 3);
        for (int k = 0; k < changes; ++k) {
            // Half of the damage goes to the root directory's records.
            const size_t at = (round & 1) ? kRootDirEntryBody + next() % (directory - kRootDirEntryBody)
                                          : next() % damaged.size();
            damaged[at] = static_cast<uint8_t>(next());
        }
        bool ok = true;
        for (bool streaming : {true, false}) {
            ReadArchive r(damaged);
            // The old value of ok stands last so that the second mode is still opened and
            // extracted when the first has failed. Placed first, it would skip that work.
            ok = r.m_nOpen == 0 && ExtractAll(r.m_archive, "pw", streaming) && ok;
        }
        failures += ok ? 0 : 1;
    }
    // Most damage is found; the rest hit bytes no reader looks at (time
    // stamps, raw content, unused header bytes).
    EXPECT_GT(failures, rounds / 2);
}

namespace {

// A file being created that accepts only so many bytes in all.
class LimitedFile : public NSLFileObject
{
public:
    // The budget covers every byte passed on to the memory file, also those that overwrite earlier
    // ones; seeking back does not return any of it.
    explicit LimitedFile(uint32_t nBudget) : m_nBudget(nBudget)
    {
        m_memory.Create(0x1000);
        m_nOpenFlags = modeCreate | modeRead | modeWrite;
    }
    NSLFileObject *Duplicate() override { return m_memory.Duplicate(); }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override { return m_memory.Read(pBuffer, nBytes); }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // A write that does not fit is cut short, not refused. With 100 bytes left, two writes of
        // 60 store 60 and then 40, and later ones store 0; the caller learns this only from the
        // returned count.
        const uint32_t n = nBytes < m_nBudget ? nBytes : m_nBudget;
        m_nBudget -= n;
        return m_memory.Write(pBuffer, n);
    }
    uint32_t GetLength() override { return m_memory.GetLength(); }
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override { return m_memory.Seek(nDistance, nOrigin); }
    uint32_t GetPosition() override { return m_memory.GetPosition(); }

    NMemoryFile m_memory;
    uint32_t m_nBudget;
};

} // namespace

TEST(QordaArchiveTest, EntryWhoseDataCannotBeStoredFailsItsClose)
{
    // Random bytes hardly compress, so 20000 of them exceed the room left in the file with the
    // compressing encodings too.
    const Bytes data = RandomBytes(20000, 99);
    for (const Encoding &e : kEncodings) {
        SCOPED_TRACE(e.keyword);
        // Room for the header, the directory, the entry's chunk header and
        // a little of its data.
        LimitedFile file(64 + 16 + 4 + 40 + 8 + 2 + 16 + 100);
        QordaArchive archive;
        QordaArchive::NDirectory list;
        list.AddEntry("e", 0, e.code);
        ASSERT_EQ(0, archive.Open(&file, &list));
        ASSERT_EQ(0, archive.OpenFile("e", "pw", 1));
        // The count returned here is not checked. What the test requires is that the shortage is
        // reported by CloseFile at the latest.
        archive.Write(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(1, archive.CloseFile());
        EXPECT_NE(nullptr, archive.GetErrorText());
    }
}

TEST(QordaArchiveTest, RefusedOrRepeatedWritesLeaveTheArchiveWhole)
{
    NMemoryFile file;
    ASSERT_EQ(0, file.Create(0x1000));
    {
        QordaArchive archive;
        QordaArchive::NDirectory list;
        // The list takes an unknown encoding code without complaint; it is OpenFile that refuses
        // it, both here and when the finished archive is read.
        list.AddEntry("odd", 0, 0x12345678);
        list.AddEntry("twice", 0, QordaArchive::encodingQordaCode);
        ASSERT_EQ(0, archive.Open(&file, &list));
        // An unknown code is refused before anything is written.
        EXPECT_EQ(1, archive.OpenFile("odd", nullptr, 1));
        EXPECT_EQ(nullptr, archive.GetOpenEntry());
        EXPECT_EQ(1, archive.DescendDirectory("odd", nullptr));
        // The second text is longer than the first, 11 bytes against 5, so it could not simply
        // take the place of the first. The reader must find the last one written, with its own
        // size.
        for (const char *text : {"first", "second time"}) {
            ASSERT_EQ(0, archive.OpenFile("twice", nullptr, 1));
            const uint32_t n = static_cast<uint32_t>(std::strlen(text));
            ASSERT_EQ(n, archive.Write(text, n));
            ASSERT_EQ(0, archive.CloseFile());
        }
        ASSERT_EQ(0, archive.Close());
    }
    ReadArchive r(FileBytes(file));
    ASSERT_EQ(0, r.m_nOpen);
    Bytes content;
    EXPECT_TRUE(ExtractEntry(r.m_archive, "twice", nullptr, false, content));
    EXPECT_EQ(std::string("second time"), std::string(content.begin(), content.end()));
    EXPECT_EQ(1, r.m_archive.OpenFile("odd", nullptr, 1));
}
