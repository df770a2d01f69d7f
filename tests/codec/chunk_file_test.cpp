// The newer chunk file and its window: the bytes it writes, identifier
// padding and matching, confinement of reads and seeks, lengths of nested
// and sought-past chunks, exchange of containers with the previous
// generation, and damaged or truncated containers.
#include "codec/ksys_chunk_file.h"
#include "codec/nmc_file.h"

#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/codec/memory_file_interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

using namespace chunk_bytes;
using codec_test::MemoryFileInterface;
using KSystem::KChunkFile;

namespace {

KChunkFile::FILE_HEADER MakeHeader(uint32_t nVersion, const char *pszDescription)
{
    KChunkFile::FILE_HEADER header;
    KChunkFile::MakeFileHeader(&header, nVersion, pszDescription);
    return header;
}

// Reads from the current position and asks for 64 bytes more than the file's length. A window that
// let reads run past its end would return the surplus and fail the comparison: a 6-byte chunk is
// asked for 70 bytes and must give 6.
Bytes ReadRest(KSystem::KFileInterface &file)
{
    Bytes bytes(static_cast<size_t>(file.GetLength()) + 64);
    bytes.resize(file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return bytes;
}

// Visits chunks in file order, reading each body to its end and then parsing the same bytes as
// child chunks, whether or not they are any. It asserts nothing: the callers rely on it coming to
// an end on damaged input. The depth limit stops the recursion at five levels of chunks.
void WalkAll(KChunkFile &file, int nDepth)
{
    while (file.Descend(nullptr) == 0) {
        uint8_t buffer[64];
        while (file.Read(buffer, sizeof(buffer)) != 0) {
        }
        if (nDepth < 4) {
            // The read loop left the position at the end of the body, where a search for children
            // would find nothing.
            file.Seek(0, KChunkFile::seekBegin);
            WalkAll(file, nDepth + 1);
        }
        file.Ascend();
    }
}

TEST(ChunkFileTest, MakeFileHeaderKeepsUpTo48Characters)
{
    const struct
    {
        size_t length;
        size_t kept;
    } kCases[] = {{0, 0}, {45, 45}, {48, 48}, {60, 48}};
    for (const auto &entry : kCases) {
        const std::string text(entry.length, 'd');
        const KChunkFile::FILE_HEADER header = MakeHeader(0x02000400, text.c_str());
        // A 48-character description fills the field and leaves no room for a terminator, so the
        // length has to be bounded by strnlen.
        EXPECT_EQ(text.substr(0, entry.kept), std::string(header.m_description, strnlen(header.m_description, 48)));
        EXPECT_EQ(0, std::memcmp(header.m_signature, KSystem::g_kChunkFileSignature, 8));
    }
    // The previous generation keeps 41 of the same 45.
    NMCFile::FILE_HEADER legacy;
    NMCFile::MakeFileHeader(&legacy, 1, std::string(45, 'd').c_str());
    EXPECT_EQ(41u, strnlen(legacy.m_description, 48));
}

// Stored identifiers are eight characters filled up with spaces. Text is compared as if padded the
// same way and cut at eight, which is why "DirEntryX" matches "DirEntry" and an empty text matches
// eight spaces.
TEST(ChunkFileTest, MatchChunkIdPadsWithSpaces)
{
    const struct
    {
        const char *stored;
        const char *text;
        bool match;
    } kCases[] = {
        {"abc     ", "abc", true},      {"abcd    ", "abc", false}, {"Header  ", "Header", true},
        {"Header  ", "Header  ", true}, {"DirEntry", "DirEntry", true}, {"DirEntry", "DirEntryX", true},
        {"DirEntr ", "DirEntry", false}, {"        ", "", true},
    };
    for (const auto &entry : kCases)
        EXPECT_EQ(entry.match, KChunkFile::MatchChunkID(entry.stored, entry.text)) << entry.stored << "/" << entry.text;
    // A null text matches nothing here, whereas Descend takes null, when reading, to mean
    // whichever chunk comes next.
    EXPECT_FALSE(KChunkFile::MatchChunkID("abc     ", nullptr));
}

TEST(ChunkFileTest, WritesPaddedHeadersAndNestedLengths)
{
    MemoryFileInterface file;
    KChunkFile chunks;
    const KChunkFile::FILE_HEADER header = MakeHeader(0x02000400, "Qorda archive file");
    ASSERT_EQ(0, chunks.Open(&file, false, 0x01, &header));
    EXPECT_EQ(0, chunks.Ascend()); // the root is never left
    ASSERT_EQ(0, chunks.Descend("abc"));
    EXPECT_EQ(10u, chunks.Write("0123456789", 10));
    ASSERT_EQ(0, chunks.Descend("kid"));
    EXPECT_EQ(5u, chunks.Write("abcde", 5));
    ASSERT_EQ(0, chunks.Ascend());
    // A parent's length counts its children with their headers: 10 bytes of its own, 16 for the
    // header of "kid" and 5 for its body.
    EXPECT_EQ(31u, chunks.GetLength());
    EXPECT_TRUE(chunks.IsCurrentChunk("abc"));
    ASSERT_EQ(0, chunks.Ascend());
    ASSERT_EQ(0, chunks.Descend("empty"));
    ASSERT_EQ(0, chunks.Ascend());
    // Three chunks left open, one sought past its end: closing completes all.
    ASSERT_EQ(0, chunks.Descend("one"));
    ASSERT_EQ(0, chunks.Descend("two"));
    ASSERT_EQ(0, chunks.Descend("three"));
    EXPECT_EQ(2u, chunks.Write("xy", 2));
    // While writing, a seek past the end extends the chunk: 2 + 7 = 9. The gap must come out as
    // seven zero bytes, and the "!" behind it makes the body 10 bytes long.
    EXPECT_EQ(9u, chunks.Seek(7, KChunkFile::seekCurrent));
    EXPECT_EQ(9u, chunks.GetLength());
    EXPECT_EQ(1u, chunks.Write("!", 1));
    // Closing has to fix the lengths of all three open chunks: 10 for "three", 16 + 10 = 26 for
    // "two" and 16 + 26 = 42 for "one".
    EXPECT_EQ(0, chunks.Close());

    const Bytes expected = FileHeader(0x02000400, "Qorda archive file") +
                           Chunk("abc", Text("0123456789") + Chunk("kid", Text("abcde"))) + Chunk("empty", {}) +
                           Chunk("one", Chunk("two", Chunk("three", Text("xy") + Bytes(7, 0) + Text("!"))));
    EXPECT_EQ(expected, file.m_bytes);
}

TEST(ChunkFileTest, ReadsFindChunksAndStayInside)
{
    const Bytes bytes = FileHeader() + Chunk("skip", Text("123")) + Chunk("Header  ", Chunk("FileHdr ", Text("F"))) +
                        Chunk("DirEntry", Text("abcdef"));
    MemoryFileInterface file(bytes);
    KChunkFile chunks;
    ASSERT_EQ(0, chunks.Open(&file, false, 0, nullptr));
    // The root's length leaves out the 64-byte file header and counts the three chunks: 19 + 33 +
    // 22 = 74.
    EXPECT_EQ(bytes.size() - 64, chunks.GetLength());
    ASSERT_EQ(0, chunks.Descend("DirEntry"));
    // When reading, seeks are held within the chunk, so ten past the end of six bytes stops at 6.
    EXPECT_EQ(6u, chunks.Seek(10, KChunkFile::seekEnd));
    uint8_t buffer[8];
    EXPECT_EQ(0u, chunks.Read(buffer, sizeof(buffer)));
    // The position is already 6, so adding INT64_MAX would overflow a signed 64-bit sum. The
    // result must still be the end, and the INT64_MIN case below must give the start.
    EXPECT_EQ(6u, chunks.Seek(INT64_MAX, KChunkFile::seekCurrent));
    EXPECT_EQ(0u, chunks.Seek(INT64_MIN, KChunkFile::seekEnd));
    EXPECT_EQ(0u, chunks.Seek(-50, KChunkFile::seekCurrent));
    EXPECT_EQ(Text("abcdef"), ReadRest(chunks));
    // A duplicate is a plain window over the chunk's body.
    std::unique_ptr<KSystem::KFileInterface> copy(chunks.Duplicate());
    ASSERT_NE(nullptr, copy);
    EXPECT_FALSE(copy->IsKindOf(&KChunkFile::m_RuntimeClass));
    EXPECT_TRUE(copy->IsKindOf(&KSystem::KFileDomainInterface::m_RuntimeClass));
    EXPECT_EQ(6u, copy->GetLength());
    // The original stands at its end after the read above, so this also shows that the duplicate
    // has a position of its own, starting at 0.
    EXPECT_EQ(Text("abcdef"), ReadRest(*copy));
    ASSERT_EQ(0, chunks.Ascend());
    // Searches only go forward; seeking back finds the earlier chunk.
    EXPECT_NE(0, chunks.Descend("Header"));
    chunks.Seek(0, KChunkFile::seekBegin);
    ASSERT_EQ(0, chunks.Descend("Header"));
    ASSERT_EQ(0, chunks.Descend(nullptr));
    EXPECT_TRUE(chunks.IsCurrentChunk("FileHdr"));
    EXPECT_EQ(Text("F"), ReadRest(chunks));
}

TEST(ChunkFileTest, ContainersCrossBetweenGenerations)
{
    // Written by the previous generation: the root header sits at offset 48.
    NMemoryFile legacyFile;
    ASSERT_EQ(NSL_RESULT_SUCCESS, legacyFile.Create(0));
    {
        NMCFile writer;
        NMCFile::FILE_HEADER header;
        NMCFile::MakeFileHeader(&header, 0x02000400, nullptr);
        ASSERT_EQ(NSL_RESULT_SUCCESS, writer.Open(&legacyFile, &header));
        ASSERT_EQ(NSL_RESULT_SUCCESS, writer.Descend("DirEntry"));
        writer.Write("legacy", 6);
        ASSERT_EQ(NSL_RESULT_SUCCESS, writer.Close());
    }
    Bytes legacyBytes(legacyFile.GetLength());
    // Writing moved the file's position, so it has to go back to the start before the bytes are
    // copied out.
    legacyFile.Seek(0, NSLFileObject::FromBegin);
    legacyFile.Read(legacyBytes.data(), legacyFile.GetLength());
    // Offset 56 is the length field of the root header, eight bytes after its identifier. It holds
    // 16 bytes of chunk header and 6 of "legacy".
    EXPECT_EQ(22u, Get64(legacyBytes, 56));
    MemoryFileInterface newer(legacyBytes);
    KChunkFile reader;
    ASSERT_EQ(0, reader.Open(&newer, false, 0, nullptr));
    ASSERT_EQ(0, reader.Descend("DirEntry"));
    EXPECT_EQ(Text("legacy"), ReadRest(reader));

    // Written by the newer one, read by the previous generation.
    MemoryFileInterface written;
    {
        KChunkFile writer;
        const KChunkFile::FILE_HEADER header = MakeHeader(0x02000400, "Qorda archive file");
        ASSERT_EQ(0, writer.Open(&written, false, 1, &header));
        ASSERT_EQ(0, writer.Descend("filedata"));
        // No Close follows: the writer's destructor at the end of this block must complete the
        // chunk and root lengths before the bytes are read below.
        writer.Write("newer", 5);
    }
    NMemoryFile input;
    ASSERT_EQ(NSL_RESULT_SUCCESS, input.Attach(written.m_bytes.data(), written.m_bytes.size()));
    NMCFile legacyReader;
    ASSERT_EQ(NSL_RESULT_SUCCESS, legacyReader.Open(&input, nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, legacyReader.Descend("filedata"));
    char text[8] = {};
    EXPECT_EQ(5u, legacyReader.Read(text, sizeof(text)));
    EXPECT_STREQ("newer", text);
}

TEST(ChunkFileTest, OpenAndWritesFailCleanly)
{
    const KChunkFile::FILE_HEADER header = MakeHeader(1, "x");
    KChunkFile chunks;
    MemoryFileInterface empty;
    // Opening for writing needs a file header to write, so a null one is refused.
    EXPECT_EQ(1, chunks.Open(&empty, false, 1, nullptr));
    EXPECT_EQ(1, chunks.Open(nullptr, false, 0, nullptr));
    EXPECT_EQ(1, chunks.Descend(nullptr));
    // With no file open Ascend fails, unlike Ascend at the root of an open file, which returns 0
    // and stays there.
    EXPECT_EQ(1, chunks.Ascend());
    {
        // A file that is refused stays the caller's, even when offered owned.
        auto *pBad = new MemoryFileInterface(FileHeader());
        pBad->m_bytes[0] = 'X';
        // The true offers ownership, but the refused Open must not take it; otherwise the delete
        // below would free the file twice.
        EXPECT_EQ(1, chunks.Open(pBad, true, 0, nullptr));
        EXPECT_EQ(nullptr, chunks.GetFile());
        delete pBad;
    }
    const struct
    {
        uint64_t budget;
        int open, descend, ascend;
    } kBudgets[] = {{63, 1, 1, 1}, {64 + 15, 0, 1, 0}, {64 + 16 + 3 + 15, 0, 0, 1}};
    for (const auto &entry : kBudgets) {
        MemoryFileInterface file;
        file.m_nBudget = entry.budget;
        KChunkFile writer;
        EXPECT_EQ(entry.open, writer.Open(&file, false, 1, &header)) << entry.budget;
        if (entry.open != 0)
            continue;
        // A chunk being written needs an identifier, so null is refused here although it is
        // accepted when reading.
        EXPECT_EQ(1, writer.Descend(nullptr));
        EXPECT_EQ(entry.descend, writer.Descend("DirEntry")) << entry.budget;
        if (entry.descend != 0)
            continue;
        writer.Write("abc", 3);
        // The budget counts bytes written in total, rewrites included. After 64 + 16 + 3 bytes 15
        // are left, one too few to write the 16-byte chunk header again with its final length.
        EXPECT_EQ(entry.ascend, writer.Ascend()) << entry.budget;
        // The root counts as one level, so 2 means the failed Ascend left DirEntry open.
        EXPECT_EQ(2u, writer.GetDepth());
        EXPECT_EQ(1, writer.Close());
    }
}

// A search steps over a chunk by adding its length to the position. From a body starting at offset
// 80, a length of all ones would wrap to 79 and lead the search backwards, and 2^63 turns negative
// as a signed value. Lengths must therefore be checked against the space left in the parent before
// they are used.
TEST(ChunkFileTest, DamagedLengthsFailTheDescendInsteadOfLooping)
{
    const struct
    {
        const char *name;
        Bytes bytes;
    } kCases[] = {
        {"all ones", FileHeader() + ChunkClaiming("a", Text("abc"), ~0ull) + Chunk("b", Text("x"))},
        {"2^63", FileHeader() + ChunkClaiming("a", Text("abc"), 1ull << 63) + Chunk("b", Text("x"))},
        {"past file", FileHeader() + ChunkClaiming("a", Text("abc"), 1000) + Chunk("b", Text("x"))},
        {"past parent", FileHeader() + Chunk("p", ChunkClaiming("a", Text("abc"), 20)) + Chunk("b", {})},
    };
    for (const auto &entry : kCases) {
        MemoryFileInterface file(entry.bytes);
        KChunkFile chunks;
        ASSERT_EQ(0, chunks.Open(&file, false, 0, nullptr)) << entry.name;
        // Byte 64 is the first identifier character after the file header. It is 'p' just in the
        // nested case, where the damaged chunk has to be searched for from inside its parent.
        if (entry.bytes[64] == 'p') {
            ASSERT_EQ(0, chunks.Descend("p")) << entry.name;
        }
        EXPECT_EQ(1, chunks.Descend("b")) << entry.name;
        // Naming the damaged chunk itself is refused too, not just stepping over it.
        EXPECT_EQ(1, chunks.Descend("a")) << entry.name;
    }
}

TEST(ChunkFileTest, TruncatedAndMutatedContainersFailCleanly)
{
    const Bytes good = FileHeader() + Chunk("Header  ", Chunk("FileHdr ", Bytes(20, 1)) + Chunk("x", Text("abc"))) +
                       Chunk("Stream  ", Chunk("ImageFrm", Bytes(40, 7)));
    for (size_t n = 0; n < good.size(); ++n) {
        MemoryFileInterface file(Bytes(good.begin(), good.begin() + n));
        KChunkFile chunks;
        const int nResult = chunks.Open(&file, false, 0, nullptr);
        // Below 64 bytes the file header is incomplete and Open fails. From 64 on it succeeds even
        // though the root's length claims more than the file holds, so the walk has to cope with
        // the missing end.
        EXPECT_EQ(n < 64 ? 1 : 0, nResult) << n;
        if (nResult == 0)
            WalkAll(chunks, 0);
    }
    // The fixed seed makes each run produce the same mutations, so a failing round can be
    // repeated.
    std::mt19937 random(54321);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes = good;
        const int nFlips = 1 + static_cast<int>(random() % 4);
        // One to four single-bit flips, all behind the file header, so that Open must still
        // succeed and the damage falls on chunk headers and bodies.
        for (int i = 0; i < nFlips; ++i)
            bytes[64 + random() % (bytes.size() - 64)] ^= static_cast<uint8_t>(1u << (random() % 8));
        MemoryFileInterface file(bytes);
        KChunkFile chunks;
        ASSERT_EQ(0, chunks.Open(&file, false, 0, nullptr));
        WalkAll(chunks, 0);
        EXPECT_EQ(0, chunks.Close());
    }
}

TEST(ChunkFileTest, WindowClipsFixedAndGrowsInWriteMode)
{
    auto *pInner = new MemoryFileInterface(Text("0123456789"));
    // The window covers five bytes from offset 2 of the inner file, and its own positions count
    // from there.
    KSystem::KFileDomainInterface window(pInner, 0, 2, 5);
    window.Seek(0, KChunkFile::seekBegin);
    EXPECT_EQ(0u, window.GetPosition());
    EXPECT_EQ(Text("23456"), ReadRest(window));
    // The read above left the position at the end, and a fixed window does not grow, so no byte is
    // accepted.
    EXPECT_EQ(0u, window.Write("zz", 2));
    EXPECT_EQ(1, window.SetEndOfFile());
    window.Seek(-3, KChunkFile::seekEnd);
    // Three before the end is window position 2, inner offset 4. Three of the six bytes fit, and
    // the "789" behind the window stays untouched.
    EXPECT_EQ(3u, window.Write("abcdef", 6));
    EXPECT_EQ(Text("0123abc789"), pInner->m_bytes);

    KSystem::KFileDomainInterface growing;
    EXPECT_EQ(0u, growing.Read(nullptr, 4));
    growing.Attach(new MemoryFileInterface, true, KSystem::KFileDomainInterface::domainWrite, 0, 0);
    EXPECT_EQ(4u, growing.Write("abcd", 4));
    EXPECT_EQ(4u, growing.GetLength());
    // In write mode the window follows the seek instead of clamping it: 4 + 5 = 9.
    EXPECT_EQ(9u, growing.Seek(5, KChunkFile::seekEnd));
    EXPECT_EQ(9u, growing.GetLength());
    growing.Seek(2, KChunkFile::seekBegin);
    // With the inner file refusing to be cut, the window must report the failure and keep its
    // length of 9. Once the refusal is lifted, the same call cuts it to the current position, 2.
    static_cast<MemoryFileInterface *>(growing.GetFile())->m_bRefuseEnd = true;
    EXPECT_EQ(1, growing.SetEndOfFile());
    EXPECT_EQ(9u, growing.GetLength());
    static_cast<MemoryFileInterface *>(growing.GetFile())->m_bRefuseEnd = false;
    EXPECT_EQ(0, growing.SetEndOfFile());
    EXPECT_EQ(2u, growing.GetLength());
}

} // namespace
