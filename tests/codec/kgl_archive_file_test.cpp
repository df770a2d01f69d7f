// The newer generation's archive file: archives it writes read byte for
// byte in the legacy reader and the archive tool and the other way round;
// paths, the directory cache, listings and the file-opener face; entry
// checks, streaming, short writes, the rewritten directories; threads
// sharing one archive; and damaged directories failing cleanly.
#include "codec/kgl_archive_file.h"

#include "base/nsl_win32.h"
#include "codec/qorda_dir_entry.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "tools/qarc/qarc_tool.h"

#include "tests/support/codec/kgl_archive_support.h"
#include "tests/support/codec/memory_file_interface.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using CodecTest::ArchiveContent;
using CodecTest::ArchiveFile;
using CodecTest::ArchiveTree;
using CodecTest::Bytes;
using CodecTest::Ansi;
using CodecTest::BuildNewArchive;
using CodecTest::FillDirectory;
using CodecTest::Info;
using CodecTest::Wide;
using CodecTest::WriteEntries;
using codec_test::MemoryFileInterface;
typedef Qorda::KGLArchiveFile Archive;
const uint32_t kCreate = CodecTest::kCreateArchive;

const char kPassword[] = "pass";

// The whole content of a file interface from its position.
Bytes ReadAll(KSystem::KFileInterface &file)
{
    Bytes out;
    uint8_t piece[5000];
    // A read of zero bytes ends the loop, so a file that delivers short pieces is still read to
    // its end.
    for (;;) {
        const uint32_t n = file.Read(piece, sizeof(piece));
        if (n == 0)
            break;
        out.insert(out.end(), piece, piece + n);
    }
    return out;
}

// Reads the open entry up to its size.
Bytes ReadEntry(Archive &archive)
{
    // The buffer is as large as the entry claims to be before a byte is read. Entries with a
    // damaged or inflated size field are therefore read with a fixed piece instead, as the
    // large-entry and damage tests do.
    Bytes out(static_cast<size_t>(archive.GetLength()));
    size_t done = 0;
    while (done < out.size()) {
        // The request is cut to what is left of the size. A Crypt32 entry asked for more hands out
        // the cipher's padding as well, and its check then fails in CloseEntry. An entry of 5000
        // bytes is read as 4000 and 1000.
        const uint32_t n = archive.Read(out.data() + done, static_cast<uint32_t>(std::min<size_t>(out.size() - done, 4000)));
        if (n == 0)
            break;
        done += n;
    }
    // An entry that ends early comes back shorter than its claimed size, so the comparison with
    // the expected content fails instead of matching zero bytes at the end.
    out.resize(done);
    return out;
}

// byPath goes through OpenFile, which hands back a file of its own. The other two go through
// OpenEntry and the archive's own Read, with 0 as the last argument to load the entry and 1 to
// stream it.
enum ReadMode
{
    byPath,
    byEntryLoaded,
    byEntryStreamed,
};

// Compares everything below the path with the tree, through the mode.  The
// entry modes walk the directories with Descend and Ascend, so that the
// path listed is always the current (and so cached) one.
void ExpectNewTree(Archive &archive, const ArchiveTree &tree, const std::wstring &path, ReadMode mode)
{
    KSystem::KObjectArray<KSystem::KString> files;
    KSystem::KObjectArray<KSystem::KString> dirs;
    archive.ListFiles(files, path.c_str());
    archive.ListDirectories(dirs, path.c_str());
    // The counts catch names the archive has beyond the tree; names that are missing show when the
    // loops below fail to open them.
    EXPECT_EQ(tree.files.size(), files.GetLength());
    EXPECT_EQ(tree.dirs.size(), dirs.GetLength());
    for (const ArchiveFile &f : tree.files) {
        SCOPED_TRACE(f.name);
        const std::wstring name = Wide(f.name);
        Bytes content;
        if (mode == byPath) {
            // Files are joined with a slash and directories below with a backslash, so the third
            // level is asked for as a path that mixes both.
            KSystem::KFileInterface *pFile = archive.OpenFile((path.empty() ? name : path + L"/" + name).c_str(), 0x02);
            // A fatal assertion leaves just this call of the helper. The calls above it and the
            // test go on, so one bad entry can bring further failures after it.
            ASSERT_NE(nullptr, pFile);
            EXPECT_EQ(f.size, pFile->GetLength());
            content = ReadAll(*pFile);
            delete pFile;
        } else {
            ASSERT_EQ(0, archive.OpenEntry(name.c_str(), Wide(f.password).c_str(), mode == byEntryStreamed ? 1 : 0));
            content = ReadEntry(archive);
            // For a streamed entry the close is where a wrong check is reported, so it comes after
            // the content has been read in full.
            EXPECT_EQ(0, archive.CloseEntry());
        }
        EXPECT_TRUE(content == ArchiveContent(f.name, f.size));
    }
    for (const ArchiveTree &d : tree.dirs) {
        const std::wstring inner = path.empty() ? Wide(d.name) : path + L"\\" + Wide(d.name);
        if (mode == byPath) {
            ExpectNewTree(archive, d, inner, mode);
            continue;
        }
        // Entry names are looked up in the current directory, so each descent is paired with the
        // ascent below. Without it the next sibling would be looked for inside this directory.
        ASSERT_EQ(0, archive.DescendDirectory(Wide(d.name).c_str(), nullptr));
        ExpectNewTree(archive, d, inner, mode);
        EXPECT_EQ(0, archive.AscendDirectory());
    }
}

// Three levels, every encoding both generations read, Japanese names and
// names starting with "_", content over the coders' buffer sizes.
// The small form keeps the damage loops quick.
ArchiveTree MixedTree(bool bSmall = false)
{
    ArchiveTree tree;
    // The sizes make the readers take several pieces: 20000 bytes are four pieces of 5000 in
    // ReadAll and five of 4000 in ReadEntry. The sizes 1001 and 10 do not fill the cipher's last
    // unit, and the two empty files cover entries without content.
    tree.files = {{"a.txt", Archive::encodingRaw, bSmall ? 300u : 5000u, kPassword},
                  {"b.bin", Archive::encodingQordaCode, bSmall ? 700u : 20000u, kPassword},
                  {"_first.dat", Archive::encodingCrypt32, 1001, kPassword},
                  {Ansi(L"日本語.txt"), Archive::encodingQordaCrypt32, bSmall ? 333u : 3333u, kPassword},
                  {"empty", Archive::encodingQordaCode, 0, kPassword}};
    ArchiveTree sub;
    sub.name = "sub";
    sub.files = {{"file.txt", Archive::encodingCrypt32, 10, kPassword},
                 {Ansi(L"ファイル.bin"), Archive::encodingRaw, 100, kPassword}};
    ArchiveTree deep;
    deep.name = Ansi(L"深い");
    deep.files = {{"x", Archive::encodingQordaCrypt32, 2000, kPassword},
                  {"_y", Archive::encodingRaw, 0, kPassword}};
    // The push copies the directory, so each level is filled completely before it is added to the
    // one above.
    sub.dirs.push_back(deep);
    tree.dirs.push_back(sub);
    return tree;
}

// Opens an archive over its own memory copy of the bytes. The archive works on the file through a
// pointer, so the file is declared first: it is built before the archive and destroyed after it.
struct OpenArchive
{
    // The result is kept rather than asserted, because the damage tests expect some opens to fail.
    explicit OpenArchive(const Bytes &bytes) : file(bytes) { result = archive.Open(&file, false, 0x02, nullptr); }
    MemoryFileInterface file;
    Archive archive;
    int result;
};

std::wstring MakeFolder(const wchar_t *pszTag)
{
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // The temporary path already ends in a backslash. The process id keeps test programs running
    // at the same time apart, and a folder left from an earlier run is simply used again, as the
    // result of creating it is not looked at.
    const std::wstring folder = std::wstring(temp) + pszTag + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Checks in one direction: every file of the tree must be on disk with its content, while further
// files in the folder are not looked for.
void ExpectFolder(const ArchiveTree &tree, const std::wstring &folder)
{
    for (const ArchiveFile &f : tree.files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(CodecTest::ReadDiskFile(folder + L"\\" + Wide(f.name)) == ArchiveContent(f.name, f.size));
    }
    for (const ArchiveTree &d : tree.dirs)
        ExpectFolder(d, folder + L"\\" + Wide(d.name));
}

// Drops the tool's progress lines and gathers its errors in one string, which the test prints if
// the extraction fails.
class QuietOutput : public Qarc::Output
{
public:
    void Print(const std::wstring &) override {}
    void Error(const std::wstring &line) override { m_errors += line; }
    std::wstring m_errors;
};

// An archive with one raw root entry "ab" of 4 bytes: the byte offsets of
// its record's fields.
const size_t kRecord = 64 + 16 + 4;
// The record starts at 84: 64 bytes of file header, a chunk header of 16 and the entry count of 4.
// That puts the size at 84 (two 32-bit halves, low one first), the encoding at 96, the offset at
// 100 and the extra length at 116.
const size_t kSizeField = kRecord;
const size_t kEncodingField = kRecord + 12;
const size_t kExtraLengthField = kRecord + 32;
// The extra data starts at byte 120 with the stored CRC and takes 8 bytes here, so the name length
// is at 128 and the name at 132. These offsets hold for the archive of OneEntryArchive; another
// entry or more extra data would move them.
const size_t kExtraField = kRecord + 36;
const size_t kNameLengthField = kExtraField + 8;
const size_t kNameField = kNameLengthField + 4;

// The name must stay two characters long: the damage tests overwrite exactly two bytes at
// kNameField and take the byte after them for the terminating NUL.
Bytes OneEntryArchive(uint32_t nEncoding, uint32_t nSize = 4)
{
    ArchiveTree tree;
    tree.files = {{"ab", nEncoding, nSize, kPassword}};
    return BuildNewArchive(tree);
}

// Stores the value low byte first, so 5000 (0x1388) becomes 88 13 00 00. It overwrites in place
// and does not grow the vector, so four bytes must exist at the offset.
void Put32(Bytes &bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

TEST(KGLArchiveFileTest, BothGenerationsReadEachOthersArchives)
{
    const ArchiveTree tree = MixedTree();
    const Bytes written = BuildNewArchive(tree);
    ASSERT_FALSE(written.empty());
    // Read here by path, by entry loaded and by entry streamed.
    for (ReadMode mode : {byPath, byEntryLoaded, byEntryStreamed}) {
        SCOPED_TRACE(mode);
        // Each mode gets a fresh archive, so no directory cached by the mode before it can hide a
        // failing read.
        OpenArchive in(written);
        ASSERT_EQ(0, in.result);
        // OpenFile takes no password argument and uses the one set here; the entry modes pass each
        // file's own to OpenEntry.
        in.archive.SetPassword(L"pass");
        ExpectNewTree(in.archive, tree, L"", mode);
    }
    // The legacy reader, loading and streaming.
    for (bool streaming : {false, true}) {
        NMemoryFile file;
        ASSERT_EQ(0, file.Create(static_cast<uint32_t>(written.size())));
        file.Write(written.data(), static_cast<uint32_t>(written.size()));
        // The legacy reader is to start at the beginning of the archive, not where the writing
        // stopped.
        file.Seek(0, NSLFileObject::FromBegin);
        QordaArchive legacy;
        ASSERT_EQ(0, legacy.Open(&file, nullptr));
        CodecTest::ExpectTree(legacy, tree, streaming);
    }
    // An archive the legacy writer made reads here.
    const Bytes legacyBytes = CodecTest::BuildArchive(tree);
    ASSERT_FALSE(legacyBytes.empty());
    for (ReadMode mode : {byPath, byEntryLoaded, byEntryStreamed}) {
        OpenArchive in(legacyBytes);
        ASSERT_EQ(0, in.result);
        in.archive.SetPassword(L"pass");
        ExpectNewTree(in.archive, tree, L"", mode);
    }
}

TEST(KGLArchiveFileTest, ArchiveToolExtractsWhatThisClassWrites)
{
    const ArchiveTree tree = MixedTree();
    const std::wstring folder = MakeFolder(L"kgl_archive_tool_");
    const std::wstring archivePath = folder + L"\\new.orv";
    const Bytes written = BuildNewArchive(tree);
    ASSERT_TRUE(CodecTest::WriteDiskFile(archivePath, written));
    QuietOutput output;
    // The test makes the outer folder but not the "out" folder below it, so creating that one is
    // left to the extraction.
    EXPECT_EQ(Qarc::exitSuccess, Qarc::ExtractArchive(archivePath.c_str(), (folder + L"\\out").c_str(), L"pass", output))
        << Ansi(output.m_errors);
    ExpectFolder(tree, folder + L"\\out");
}

TEST(KGLArchiveFileTest, NameOrderAndBlockShuffleEncodings)
{
    // The legacy writer's block-shuffle entries are refused; the others of
    // the same archive still read.
    ArchiveTree tree;
    tree.files = {{"bshf", Archive::encodingBshfCrypt, 300, kPassword},
                  {"qcrypt", Archive::encodingQordaCrypt, 300, kPassword},
                  {"plain", Archive::encodingRaw, 300, kPassword},
                  {"_under", Archive::encodingQordaCode, 300, kPassword}};
    OpenArchive in(CodecTest::BuildArchive(tree));
    ASSERT_EQ(0, in.result);
    // The refusal must not depend on the way in, so it is tried loading, streaming and by path.
    // The plain entry opened afterwards shows that a refused one leaves the archive usable.
    EXPECT_EQ(1, in.archive.OpenEntry(L"bshf", L"pass", 0));
    EXPECT_EQ(1, in.archive.OpenEntry(L"qcrypt", L"pass", 1));
    EXPECT_EQ(nullptr, in.archive.OpenFile(L"bshf", 0));
    ASSERT_EQ(0, in.archive.OpenEntry(L"plain", nullptr, 0));
    EXPECT_TRUE(ReadEntry(in.archive) == ArchiveContent("plain", 300));
    EXPECT_EQ(0, in.archive.CloseEntry());
    // "_" sorts before the letters here (after them in the legacy order).
    KSystem::KObjectArray<KSystem::KString> names;
    in.archive.ListFiles(names, L"");
    ASSERT_EQ(4u, names.GetLength());
    // "_" is 0x5F, between "Z" (0x5A) and "a" (0x61). Comparing names in lower case therefore puts
    // it before the letters, and comparing in upper case puts it after them.
    EXPECT_TRUE(*names[0] == L"_under");
    EXPECT_TRUE(*names[1] == L"bshf");
    QordaArchive::NDirectory legacyOrder;
    legacyOrder.AddEntry("_under", 0, 0);
    legacyOrder.AddEntry("bshf", 0, 0);
    EXPECT_STREQ("bshf", legacyOrder.GetEntryInfo(0)->GetName());
}

namespace {

// A memory file counting the reads made through it.
class CountingFile : public MemoryFileInterface
{
public:
    explicit CountingFile(Bytes bytes) : MemoryFileInterface(std::move(bytes)) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // Counts calls, not bytes, so that even a read that delivers nothing shows up as access to
        // the file.
        ++m_nReads;
        return MemoryFileInterface::Read(pBuffer, nBytes);
    }
    int m_nReads = 0;
};

} // namespace

TEST(KGLArchiveFileTest, PathsCacheListingsAndFileStates)
{
    ArchiveTree tree = MixedTree();
    CountingFile file(BuildNewArchive(tree));
    Archive archive;
    ASSERT_EQ(0, archive.Open(&file, false, 0x02, nullptr));
    archive.SetPassword(L"pass");
    // Case and both separators.
    KSystem::KFileInterface *pFile = archive.OpenFile(L"Sub/File.TXT", 0);
    ASSERT_NE(nullptr, pFile);
    EXPECT_TRUE(ReadAll(*pFile) == ArchiveContent("file.txt", 10));
    delete pFile;
    // An unvisited directory is read once, then served from the cache.
    file.m_nReads = 0;
    // The path is in the wrong case and ends in a separator; the second lookup uses the other
    // separator and no ending one. Both must lead to the same Directory object, which is why the
    // pointers are compared.
    Archive::Directory *pDeep = archive.FindDirectory((L"SUB\\" + Wide(tree.dirs[0].dirs[0].name) + L"\\").c_str());
    ASSERT_NE(nullptr, pDeep);
    EXPECT_LT(0, file.m_nReads);
    file.m_nReads = 0;
    EXPECT_EQ(pDeep, archive.FindDirectory((L"sub/" + Wide(tree.dirs[0].dirs[0].name)).c_str()));
    EXPECT_EQ(0, file.m_nReads);
    EXPECT_EQ(nullptr, archive.FindDirectory(L"sub/missing"));

    EXPECT_TRUE(archive.IsExistingFile(L"a.txt"));
    // Directories count as existing too. In the last check below the file name does exist in the
    // root, but its missing directory must make the answer false.
    EXPECT_TRUE(archive.IsExistingFile(L"SUB"));
    EXPECT_TRUE(archive.IsExistingFile(L"sub\\file.txt"));
    EXPECT_FALSE(archive.IsExistingFile(L"sub\\nothing"));
    EXPECT_FALSE(archive.IsExistingFile(L"nowhere\\a.txt"));
    KSystem::FILE_STATE state;
    ASSERT_EQ(0, archive.QueryFileState(L"b.bin", &state));
    EXPECT_EQ(0x22u, state.nFlags);
    EXPECT_EQ(0u, state.nAttributes);
    // This is the size of the content, although b.bin is stored in coded form.
    EXPECT_EQ(20000u, state.nFileSize);
    EXPECT_EQ(2024, state.dtLastWrite.m_nYear);
    EXPECT_EQ(4, state.dtLastWrite.m_nMonth);
    EXPECT_EQ(17, state.dtLastWrite.m_nDay);
    // 17 April 2024 was a Wednesday, which is 3 when Sunday is 0.
    EXPECT_EQ(3, state.dtLastWrite.m_nDayOfWeek);
    EXPECT_EQ(9, state.dtLastWrite.m_nHour);
    EXPECT_EQ(15, state.dtLastWrite.m_nMinute);
    EXPECT_EQ(30, state.dtLastWrite.m_nSecond);
    // "b.bi" is only the beginning of an entry's name, and a partial match must not be taken for
    // the file.
    EXPECT_EQ(1, archive.QueryFileState(L"b.bi", &state));

    KSystem::KObjectArray<KSystem::KString> names;
    archive.ListDirectories(names, L"sub");
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_TRUE(*names[0] == Wide(tree.dirs[0].dirs[0].name).c_str());
    archive.ListFiles(names, L"");
    // The list still held one directory name from the call before. Five and not six shows that a
    // listing replaces what was there, and the listing of a missing path below likewise leaves it
    // empty.
    ASSERT_EQ(5u, names.GetLength());
    const wchar_t *const kOrder[] = {L"_first.dat", L"a.txt", L"b.bin", L"empty", L"日本語.txt"};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_TRUE(*names[i] == kOrder[i]) << i;
    archive.ListFiles(names, L"no/such");
    EXPECT_EQ(0u, names.GetLength());
}

TEST(KGLArchiveFileTest, ListingSkipsAByteOrderMarkAndOpenInCurrentDirectoryUsesNoPassword)
{
    MemoryFileInterface file;
    {
        Archive archive;
        Archive::Directory root;
        // The literal is split because a hex escape takes in every hex digit that follows: written
        // in one piece, the "b" of "bom" would become part of the last escape.
        ASSERT_LE(0, root.AddEntry("\xEF\xBB\xBF" "bom.txt", Info(0, 0), nullptr));
        ASSERT_LE(0, root.AddEntry("keyed", Info(0, Archive::encodingCrypt32), nullptr));
        ASSERT_EQ(0, archive.Open(&file, false, kCreate, &root));
        ASSERT_EQ(0, archive.OpenEntry(L"keyed", L"", 0));
        EXPECT_EQ(5u, archive.Write("12345", 5));
        EXPECT_EQ(0, archive.CloseEntry());
        // The close completes the directories in the file, so it has to come before the same file
        // is opened again for reading.
        EXPECT_EQ(0, archive.Close());
    }
    // The archive is read from the file's current position, which writing has moved away from the
    // start.
    file.m_nPosition = 0;
    Archive archive;
    ASSERT_EQ(0, archive.Open(&file, false, 0x02, nullptr));
    KSystem::KObjectArray<KSystem::KString> names;
    archive.ListFiles(names, L"");
    ASSERT_EQ(2u, names.GetLength());
    // Index order is by the stored bytes, the mark's included.
    EXPECT_TRUE(*names[0] == L"keyed");
    // The mark's first byte is 0xEF and "k" is 0x6B, so the marked name comes second, although the
    // listed name, without the mark, would come first.
    EXPECT_TRUE(*names[1] == L"bom.txt");
    // A wrong password is set on purpose: if the current-directory form used it, the read below
    // could not give the text back.
    archive.SetPassword(L"not the key");
    // The current-directory form keys the cipher as the empty password does.
    auto *pRef = static_cast<Archive::RefFile *>(archive.OpenFile(L"keyed", Archive::openInCurrentDirectory));
    ASSERT_NE(nullptr, pRef);
    // The cast above is unchecked and holds for the current-directory form, which returns a
    // RefFile; this confirms the class at run time.
    EXPECT_TRUE(pRef->IsKindOf(&Archive::RefFile::m_RuntimeClass));
    EXPECT_EQ(5, pRef->GetStatus());
    char text[6] = {};
    EXPECT_EQ(5u, pRef->Read(text, 5));
    EXPECT_STREQ("12345", text);
    pRef->DetachFile();
    // Detaching closes the archive's entry and leaves the outcome of its check in the status, 0
    // for good. It comes before the delete, since the status is gone with the object.
    EXPECT_EQ(0, pRef->GetStatus());
    delete pRef;
    EXPECT_FALSE(archive.IsEntryOpen());
    // The path form uses the archive's password: the check fails.
    EXPECT_EQ(nullptr, archive.OpenFile(L"keyed", 0));
}

TEST(KGLArchiveFileTest, LargeEntriesStreamAndCoderChainsAreNotSeekable)
{
    Bytes bytes = OneEntryArchive(Archive::encodingQordaCode, 300);
    // The entry now claims 2^30 + 1 bytes while its code still holds 300. The size has two halves,
    // so the upper one is written as well.
    Put32(bytes, kSizeField, 0x40000001);
    Put32(bytes, kSizeField + 4, 0);
    OpenArchive in(bytes);
    ASSERT_EQ(0, in.result);
    // Too large to load: streamed although loading was asked for.
    ASSERT_EQ(0, in.archive.OpenEntry(L"ab", nullptr, 0));
    EXPECT_EQ(0x40000001u, in.archive.GetLength());
    EXPECT_FALSE(in.archive.IsSeekable());
    // A chain of coders has no position to report or to move to, and all bits set is the answer to
    // both calls.
    EXPECT_EQ(~0ull, in.archive.GetPosition());
    EXPECT_EQ(~0ull, in.archive.Seek(10, 0));
    uint8_t piece[300];
    EXPECT_EQ(300u, in.archive.Read(piece, 300));
    EXPECT_TRUE(Bytes(piece, piece + 300) == ArchiveContent("ab", 300));
    // The whole content was read: its check passes.
    EXPECT_EQ(0, in.archive.CloseEntry());

    OpenArchive raw(OneEntryArchive(Archive::encodingRaw, 300));
    ASSERT_EQ(0, raw.archive.OpenEntry(L"ab", nullptr, 1));
    // A raw entry is streamed straight from the archive's file, so it can seek even without being
    // loaded.
    EXPECT_TRUE(raw.archive.IsSeekable());
    EXPECT_EQ(100u, raw.archive.Seek(100, 0));
    EXPECT_EQ(100u, raw.archive.GetPosition());
    EXPECT_EQ(0, raw.archive.CloseEntry());
    // A loaded entry seeks in memory.
    OpenArchive loaded(OneEntryArchive(Archive::encodingQordaCrypt32, 300));
    ASSERT_EQ(0, loaded.archive.OpenEntry(L"ab", L"pass", 0));
    EXPECT_TRUE(loaded.archive.IsSeekable());
    // Counted from the end of the 300 bytes, -1 leads to 299. The close still succeeds with
    // nothing read, because a loaded entry was already checked while it was opened.
    EXPECT_EQ(299u, loaded.archive.Seek(-1, 2));
    EXPECT_EQ(0, loaded.archive.CloseEntry());
}

TEST(KGLArchiveFileTest, DamagedPayloadOrStoredCRCIsReportedEveryWay)
{
    for (uint32_t nEncoding : {Archive::encodingQordaCode, Archive::encodingCrypt32, Archive::encodingQordaCrypt32}) {
        const Bytes good = OneEntryArchive(nEncoding, 2000);
        for (bool bPayload : {true, false}) {
            SCOPED_TRACE(testing::Message() << std::hex << nEncoding << (bPayload ? " payload" : " crc"));
            Bytes bad = good;
            // The payload's middle byte, or the stored CRC.
            bad[bPayload ? good.size() - 500 : kExtraField] ^= 0x40;
            {
                OpenArchive in(bad);
                in.archive.SetPassword(L"pass");
                ASSERT_EQ(0, in.result);
                // Loading decodes the whole entry at once, so the damage already fails the open.
                // By path it is the same, with a null pointer as the answer.
                EXPECT_EQ(1, in.archive.OpenEntry(L"ab", L"pass", 0));
                EXPECT_EQ(nullptr, in.archive.OpenFile(L"ab", 0));
                // A streamed entry may be opened before the damage has been met. Whether the open
                // itself fails is left free, but if it succeeds the close must report the damage
                // once the entry has been read.
                if (in.archive.OpenEntry(L"ab", L"pass", 1) == 0) {
                    ReadEntry(in.archive);
                    EXPECT_EQ(1, in.archive.CloseEntry());
                }
            }
            // This form works with the empty password although the entries were written with
            // "pass". For the two Crypt32 encodings the failure can thus come from the key as well
            // as from the damage; the QordaCode entry shows the damage alone.
            OpenArchive in(bad);
            auto *pRef = static_cast<Archive::RefFile *>(in.archive.OpenFile(L"ab", Archive::openInCurrentDirectory));
            if (pRef != nullptr) {
                ReadAll(*pRef);
                pRef->DetachFile();
                EXPECT_EQ(1, pRef->GetStatus());
                delete pRef;
            }
        }
    }
}

TEST(KGLArchiveFileTest, Crypt32ReadPastItsSizeFailsTheClose)
{
    const Bytes bytes = OneEntryArchive(Archive::encodingCrypt32, 10);
    OpenArchive in(bytes);
    ASSERT_EQ(0, in.archive.OpenEntry(L"ab", L"pass", 1));
    // ReadEntry stops at the 10 bytes of content, so this close passes. The second round opens the
    // same entry again and differs just in asking for 16 bytes.
    EXPECT_TRUE(ReadEntry(in.archive) == ArchiveContent("ab", 10));
    EXPECT_EQ(0, in.archive.CloseEntry());
    ASSERT_EQ(0, in.archive.OpenEntry(L"ab", L"pass", 1));
    uint8_t piece[16];
    // The cipher's padding comes after the content and enters the check.
    EXPECT_EQ(12u, in.archive.Read(piece, sizeof(piece)));
    EXPECT_EQ(1, in.archive.CloseEntry());
}

TEST(KGLArchiveFileTest, AFileThatRefusesBytesFailsTheEntryAndTheClose)
{
    for (uint32_t nEncoding : {Archive::encodingRaw, Archive::encodingQordaCode, Archive::encodingCrypt32}) {
        SCOPED_TRACE(nEncoding);
        MemoryFileInterface file;
        // The file takes this many bytes and then refuses more. That is enough for what Open
        // writes, which must still succeed, and far too little for the entry.
        file.m_nBudget = 400;
        Archive archive;
        Archive::Directory root;
        ASSERT_LE(0, root.AddEntry(L"big", Info(0, nEncoding), nullptr));
        ASSERT_EQ(0, archive.Open(&file, false, kCreate, &root));
        ASSERT_EQ(0, archive.OpenEntry(L"big", nullptr, 0));
        // Random bytes hardly compress, so the coded entry overruns the budget just as the raw one
        // does.
        const Bytes data = CodecTest::RandomBytes(100000, 7);
        uint32_t nTaken = 0;
        for (size_t done = 0; done < data.size(); done += 10000)
            nTaken += archive.Write(data.data() + done, 10000);
        EXPECT_GT(100000u, nTaken);
        EXPECT_EQ(1, archive.CloseEntry());
        EXPECT_EQ(1, archive.Close());
    }
    // The directory rewriting alone failing.
    MemoryFileInterface file;
    Archive archive;
    Archive::Directory root;
    ASSERT_LE(0, root.AddEntry(L"x", Info(0, 0), nullptr));
    ASSERT_EQ(0, archive.Open(&file, false, kCreate, &root));
    // The budget is withdrawn after Open has written the directory for the first time, so what
    // fails is the second writing of it in Close.
    file.m_nBudget = 0;
    EXPECT_EQ(1, archive.Close());
}

TEST(KGLArchiveFileTest, RewrittenDirectoriesKeepTheirLengthAndCloseAscendsToTheRoot)
{
    ArchiveTree tree = MixedTree();
    MemoryFileInterface file;
    {
        Archive archive;
        Archive::Directory root;
        FillDirectory(root, tree, Archive::attributeUtf8Name);
        ASSERT_EQ(0, archive.Open(&file, false, kCreate, &root));
        // The directory is written when the archive is opened and again at the close, when its
        // entries' places are known. What follows it in the file is already in place by then, so
        // its chunk header must come out the same.
        const Bytes first(file.m_bytes.begin() + 64, file.m_bytes.begin() + 80);
        EXPECT_EQ(1, archive.AscendDirectory());
        EXPECT_TRUE(archive.GetCurrentPath().GetLength() == 0);
        // Writes the root's files, then descends and stays there.
        ArchiveTree top = tree;
        // WriteEntries would go on into the sub-directories of the tree it is given. Clearing them
        // in a copy keeps it in the current directory, and the test does the descending itself.
        top.dirs.clear();
        ASSERT_TRUE(WriteEntries(archive, top, Archive::attributeUtf8Name));
        Archive::Directory list;
        FillDirectory(list, tree.dirs[0], Archive::attributeUtf8Name);
        ASSERT_EQ(0, archive.DescendDirectory(L"sub", &list));
        ArchiveTree subFiles = tree.dirs[0];
        subFiles.dirs.clear();
        ASSERT_TRUE(WriteEntries(archive, subFiles, Archive::attributeUtf8Name));
        // Paths while writing are served from the cache only: the walk
        // would finish the directories being written.
        EXPECT_TRUE(archive.IsExistingFile(L"Sub/file.txt"));
        // The third level is listed in the current directory but has not been entered yet, so the
        // cache does not know it. The failed lookup must also leave the current path alone, which
        // the next line checks.
        EXPECT_EQ(nullptr, archive.FindDirectory(Wide(tree.dirs[0].dirs[0].name).c_str()));
        EXPECT_TRUE(archive.GetCurrentPath() == L"sub");
        Archive::Directory deepList;
        FillDirectory(deepList, tree.dirs[0].dirs[0], Archive::attributeUtf8Name);
        ASSERT_EQ(0, archive.DescendDirectory(Wide(tree.dirs[0].dirs[0].name).c_str(), &deepList));
        ASSERT_TRUE(WriteEntries(archive, tree.dirs[0].dirs[0], Archive::attributeUtf8Name));
        // Called two levels below the root: Close has to finish both open sub-directories on its
        // way up before it completes the root's.
        EXPECT_EQ(0, archive.Close());
        // The root "DirEntry" header: same identifier and length.
        EXPECT_TRUE(Bytes(file.m_bytes.begin() + 64, file.m_bytes.begin() + 80) == first);
    }
    OpenArchive in(file.m_bytes);
    ASSERT_EQ(0, in.result);
    ExpectNewTree(in.archive, tree, L"", byEntryLoaded);
    EXPECT_EQ(1, in.archive.AscendDirectory());
}

TEST(KGLArchiveFileTest, TwoThreadsOpenByPathAtOnce)
{
    const ArchiveTree tree = MixedTree();
    OpenArchive in(BuildNewArchive(tree));
    ASSERT_EQ(0, in.result);
    in.archive.SetPassword(L"pass");
    const std::pair<std::wstring, std::string> kFiles[] = {
        {L"b.bin", "b.bin"}, {L"sub/file.txt", "file.txt"}, {L"sub/" + Wide(tree.dirs[0].dirs[0].name) + L"/x", "x"},
        {L"a.txt", "a.txt"}};
    // Goes with kFiles by index, so the two lists must keep the same order.
    const uint32_t kSizes[] = {20000, 10, 2000, 5000};
    int failures[2] = {0, 0};
    auto work = [&](int nThread) {
        for (int round = 0; round < 12; ++round) {
            // The threads run two files apart: one takes 0, 1, 2, 3 while the other takes 2, 3, 0,
            // 1. In 12 rounds each opens every file three times, including those whose directory
            // has first to be walked to.
            const size_t i = static_cast<size_t>((round + nThread * 2) % 4);
            KSystem::KFileInterface *pFile = in.archive.OpenFile(kFiles[i].first.c_str(), 0);
            // Failures are counted in an element of the thread's own, which needs no lock, and are
            // compared after the join, when nothing writes to them any more.
            if (pFile == nullptr || ReadAll(*pFile) != ArchiveContent(kFiles[i].second, kSizes[i]))
                ++failures[nThread];
            delete pFile;
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_EQ(0, failures[0]);
    EXPECT_EQ(0, failures[1]);
}

TEST(KGLArchiveFileTest, DirectoryBodiesAreCheckedFieldByField)
{
    // A body of one record named "ab" (36 + 0 + 4 + 3 bytes) and its
    // damaged forms.
    auto body = [](uint32_t nCount, uint32_t nExtra, uint32_t nExtraField, uint32_t nNameField, const char *name,
                   size_t nNameBytes) {
        // Count and fixed part of the record start as zeros. The number of extra bytes present and
        // the length claimed for them are separate arguments, so that they can disagree; the name
        // is handled the same way.
        Bytes b(4 + 36);
        Put32(b, 0, nCount);
        Put32(b, 4 + 32, nExtraField);
        b.resize(b.size() + nExtra);
        b.resize(b.size() + 4);
        // The sound body has 4 + 36 + 4 + 3 = 47 bytes. With 5 extra bytes the name length starts
        // at offset 45, so it has to be read without relying on alignment.
        Put32(b, b.size() - 4, nNameField);
        b.insert(b.end(), name, name + nNameBytes);
        return b;
    };
    // The lengths near 2^32 aim at sums that wrap: 40 + 0xFFFFFFF0 is 24 in 32 bits, which would
    // look as if it were inside the body. The overlong forms spell a backslash and a zero in two
    // UTF-8 bytes each, past a check of the single bytes.
    struct Case
    {
        const char *what;
        Bytes bytes;
        int result;
    } cases[] = {
        {"sound", body(1, 0, 0, 3, "ab", 3), 0},
        {"sound, unaligned after extra", body(1, 5, 5, 3, "ab", 3), 0},
        {"count past the body", body(2, 0, 0, 3, "ab", 3), 1},
        {"count of 2^32-1", body(0xFFFFFFFFu, 0, 0, 3, "ab", 3), 1},
        {"extra length past the body", body(1, 0, 100, 3, "ab", 3), 1},
        {"extra length near 2^32", body(1, 0, 0xFFFFFFF0u, 3, "ab", 3), 1},
        {"name length past the body", body(1, 0, 0, 4, "ab", 3), 1},
        {"name length near 2^32", body(1, 0, 0, 0xFFFFFFFEu, "ab", 3), 1},
        {"no name", body(1, 0, 0, 0, "", 0), 1},
        {"name without NUL", body(1, 0, 0, 2, "ab", 2), 1},
        {"empty name", body(1, 0, 0, 1, "", 1), 1},
        {"dot", body(1, 0, 0, 2, ".", 2), 1},
        {"dot dot", body(1, 0, 0, 3, "..", 3), 1},
        {"backslash", body(1, 0, 0, 4, "a\\b", 4), 1},
        {"slash", body(1, 0, 0, 4, "a/b", 4), 1},
        {"colon", body(1, 0, 0, 4, "a:b", 4), 1},
        {"control character", body(1, 0, 0, 4, "a\tb", 4), 1},
        {"device name", body(1, 0, 0, 4, "CON", 4), 1},
        {"overlong backslash", body(1, 0, 0, 4, "a\xC1\x9C", 4), 1},
        {"overlong zero before dots", body(1, 0, 0, 6, "a\xC0\x80..", 6), 1},
        {"three bytes", Bytes(3, 0), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CodecTest::MemoryInput input(c.bytes);
        Archive::Directory directory;
        EXPECT_EQ(c.result, directory.Parse(&input, c.bytes.size()));
        // After a failure the directory must be empty, not left with the records parsed so far: in
        // the case with a count of 2 the first record is sound and is still not kept.
        EXPECT_EQ(c.result == 0 ? 1u : 0u, directory.GetEntryCount());
    }
    // A body longer than the stream delivers is what was read.
    Bytes sound = body(1, 0, 0, 3, "ab", 3);
    CodecTest::MemoryInput input(sound);
    Archive::Directory directory;
    EXPECT_EQ(0, directory.Parse(&input, sound.size() + 100000));
    // A size of 2^32 would become 0 if cut to 32 bits, so it has to be refused as it stands.
    EXPECT_EQ(1, directory.Parse(&input, 0x100000000ull));
}

TEST(KGLArchiveFileTest, DamagedArchivesFailCleanly)
{
    const Bytes good = BuildNewArchive(MixedTree(true));
    ASSERT_FALSE(good.empty());
    // Goes through the ways of reading and expects nothing of their results, as a damaged archive
    // may still be partly readable. The point is that each call returns; the deletes accept the
    // null pointer of a failed open.
    auto walk = [](const Bytes &bytes) {
        OpenArchive in(bytes);
        if (in.result != 0)
            return;
        in.archive.SetPassword(L"pass");
        const wchar_t *const kPaths[] = {L"a.txt", L"b.bin", L"_first.dat", L"empty", L"sub/file.txt",
                                         L"sub/ファイル.bin"};
        for (const wchar_t *pszPath : kPaths) {
            delete in.archive.OpenFile(pszPath, 0);
            in.archive.IsExistingFile(pszPath);
        }
        KSystem::KObjectArray<KSystem::KString> names;
        in.archive.ListFiles(names, L"sub\\深い");
        // The listing before this may have moved the archive into a sub-directory. Looking up the
        // empty path goes back to the root, where b.bin is.
        if (in.archive.FindDirectory(L"") != nullptr && in.archive.OpenEntry(L"b.bin", L"pass", 1) == 0) {
            uint8_t piece[4096];
            // A fixed buffer is used instead of ReadEntry, which would allocate whatever size a
            // damaged record claims.
            while (in.archive.Read(piece, sizeof(piece)) != 0) {
            }
            in.archive.CloseEntry();
        }
    };
    // Truncations.
    for (size_t n = 0; n < good.size(); n += good.size() / 37 + 1) {
        OpenArchive in(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
        // Less than 80 bytes cannot hold the file header and the root directory's chunk header.
        // Longer pieces may or may not open, so nothing is expected of them.
        if (n < 64 + 16) {
            EXPECT_EQ(1, in.result);
        }
        walk(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    // Random byte flips, mostly in the directories at the front.
    std::mt19937 random(2501);
    for (int round = 0; round < 150; ++round) {
        Bytes bad = good;
        for (int k = 0; k < 1 + round % 4; ++k) {
            // Even rounds change 1 or 3 bytes among the first 400, odd rounds 2 or 4 bytes
            // anywhere. The generator's seed is fixed, so a failing round comes up again in the
            // next run.
            const size_t at = round % 2 == 0 ? random() % 400 : random() % bad.size();
            bad[at] = static_cast<uint8_t>(random());
        }
        walk(bad);
    }
    // Hostile names and fields in the one-entry archive.
    const Bytes one = OneEntryArchive(Archive::encodingRaw);
    struct Patch
    {
        size_t at;
        const char *bytes;
        // The length is given because some patches contain NUL bytes, where a string function
        // would stop.
        size_t n;
    } patches[] = {{kNameField, "..", 2}, {kNameField, ".\0", 2}, {kNameField, "a/", 2}, {kNameField, ":b", 2},
                   {kNameField, "\x01" "b", 2}, {kNameField + 2, "x", 1}, {kNameLengthField, "\xFF\xFF\xFF\xFF", 4},
                   {kExtraLengthField, "\xF8\xFF\xFF\xFF", 4}, {64 + 16, "\x00\x00\x00\x10", 4}};
    for (const Patch &p : patches) {
        Bytes bad = one;
        std::memcpy(&bad[p.at], p.bytes, p.n);
        OpenArchive in(bad);
        // The root directory is parsed during Open, so a bad name, length or count in it refuses
        // the whole archive and not just the entry. The last patch sets the count to 0x10000000.
        EXPECT_EQ(1, in.result) << p.at;
    }
    // An entry whose offset points at its directory's own record.
    Bytes unwritten = one;
    // This is the record's offset field. The directory itself stays well formed, so the archive
    // opens and the fault shows when the entry is asked for.
    Put32(unwritten, kRecord + 16, 0);
    OpenArchive in(unwritten);
    ASSERT_EQ(0, in.result);
    EXPECT_EQ(1, in.archive.OpenEntry(L"ab", nullptr, 0));
    EXPECT_EQ(nullptr, in.archive.OpenFile(L"ab", 0));
    // A raw entry claiming more than its chunk holds.
    Bytes longer = one;
    // The chunk still holds 4 bytes. The claim is compared with the chunk when the entry is
    // opened, not when the directory is parsed.
    Put32(longer, kSizeField, 5000);
    OpenArchive in2(longer);
    ASSERT_EQ(0, in2.result);
    EXPECT_EQ(nullptr, in2.archive.OpenFile(L"ab", 0));
    (void)kEncodingField;
}

namespace {

// A file interface that cannot be duplicated, so that the archive decodes
// entries opened by path through its own file.
class UnduplicableFile : public MemoryFileInterface
{
public:
    explicit UnduplicableFile(const Bytes &bytes) : MemoryFileInterface(bytes) {}
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
};

} // namespace

// A raw entry streams straight from the archive's file, so opening another
// entry by path (in a cached directory) halfway through must leave that
// file's position where the stream had it.  Without duplicates a coded
// entry is decoded through the archive's file itself and a raw one cannot
// be opened.
TEST(KGLArchiveFileTest, OpenFileByPathMidStreamPutsThePositionBack)
{
    ArchiveTree tree;
    tree.files = {{"big", Archive::encodingRaw, 6000, nullptr},
                  {"raw", Archive::encodingRaw, 300, nullptr},
                  {"coded", Archive::encodingQordaCode, 2000, nullptr}};
    ArchiveTree sub;
    sub.name = "sub";
    sub.files = {{"inner", Archive::encodingRaw, 100, nullptr}};
    tree.dirs.push_back(sub);
    const Bytes bytes = BuildNewArchive(tree);
    ASSERT_FALSE(bytes.empty());
    const Bytes big = ArchiveContent("big", 6000);

    struct Case
    {
        const wchar_t *pszPath;
        std::string name;
        uint32_t nSize;
        bool bDuplicable;
        bool bOpens;
    };
    const Case cases[] = {
        {L"raw", "raw", 300, true, true},
        {L"coded", "coded", 2000, true, true},
        {L"sub\\inner", "inner", 100, true, true},
        {L"coded", "coded", 2000, false, true},
        {L"raw", "raw", 300, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (c.bDuplicable ? "" : " without duplicates"));
        MemoryFileInterface plain(bytes);
        UnduplicableFile unduplicable(bytes);
        // A reference to the base keeps the object's own type, so the overridden Duplicate is the
        // one the archive calls.
        MemoryFileInterface &file = c.bDuplicable ? plain : unduplicable;
        Archive archive;
        ASSERT_EQ(0, archive.Open(&file, false, KSystem::KFileOpener::openRead, nullptr));
        // A directory not yet cached is read by walking to it, which closes
        // the open entry: the sub-directory is listed first.
        KSystem::KObjectArray<KSystem::KString> listed;
        archive.ListFiles(listed, L"sub");
        ASSERT_EQ(1u, listed.GetLength());
        // Success here means that the listing had moved the archive into "sub". "big" is in the
        // root, so the way back is needed before it can be opened.
        ASSERT_EQ(0, archive.AscendDirectory());
        ASSERT_EQ(0, archive.OpenEntry(L"big", nullptr, 1));
        Bytes read(big.size());
        // Stops halfway through the 6000 bytes, so that a position moved by the other entry would
        // spoil the second half.
        ASSERT_EQ(3000u, archive.Read(read.data(), 3000));

        KSystem::KFileInterface *pOther = archive.OpenFile(c.pszPath, KSystem::KFileOpener::openRead);
        if (c.bOpens) {
            ASSERT_NE(nullptr, pOther);
            // The other file is read to its end and deleted before the stream goes on, so that all
            // its use of the archive falls between the two halves.
            EXPECT_TRUE(ReadAll(*pOther) == ArchiveContent(c.name, c.nSize));
            delete pOther;
        } else {
            EXPECT_EQ(nullptr, pOther);
            // Does nothing for the expected null pointer and frees the file if the expectation
            // above has failed.
            delete pOther;
        }

        // Asks for 4000 with 3000 left: the stream must resume at the right byte and also stop at
        // the entry's end instead of running into what follows it in the archive.
        EXPECT_EQ(3000u, archive.Read(read.data() + 3000, 4000));
        EXPECT_TRUE(read == big);
        EXPECT_EQ(0, archive.CloseEntry());
        EXPECT_EQ(0, archive.Close());
    }
}
