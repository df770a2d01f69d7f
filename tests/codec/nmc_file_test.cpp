// The previous generation's chunk file: the bytes it writes (file header,
// root header at offset 48, chunk headers and lengths), how it finds chunks
// and confines transfers to them, and how it treats damaged containers.
#include "codec/nmc_file.h"

#include "tests/support/codec/chunk_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace chunk_bytes;

namespace {

// A memory file whose bytes the test can take out.
class ByteFile : public NMemoryFile
{
public:
    // An empty owned file opened for writing (flags include modeCreate).
    ByteFile() { Create(0); }
    // A borrowed copy of the bytes, for reading.
    explicit ByteFile(const Bytes &bytes) : m_bytes(bytes) { Attach(m_bytes.data(), m_bytes.size()); }

    // Copies out of the block held by the base class, so it still works after the container on top
    // has been closed. Tests call it after Close, when the lengths in the headers have been
    // completed.
    Bytes Contents() const { return Bytes(m_pBlock, m_pBlock + m_nLength); }
    // With the flag set the base method isn't reached, so the refusal leaves the memory file's own
    // length alone.
    NSLResult SetEndOfFile() override { return m_bRefuseEnd ? NSL_RESULT_FAILED : NMemoryFile::SetEndOfFile(); }

    bool m_bRefuseEnd = false;

private:
    // The reading constructor attaches to this copy and not to its argument, so a temporary can be
    // passed and writes through the file leave the caller's bytes unchanged.
    Bytes m_bytes;
};

// A writable memory file that accepts only a budget of bytes in all.
class ShortFile : public ByteFile
{
public:
    // The default base constructor runs here, which gives an empty file opened for writing.
    explicit ShortFile(uint32_t nBudget) : m_nBudget(nBudget) {}
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Cuts the request to what is left, so the caller sees a short count and not an error.
        // With 3 bytes left, a write of 16 stores 3 and returns 3.
        if (nBytes > m_nBudget)
            nBytes = m_nBudget;
        // Overwriting counts too: going back to complete a header spends budget although the file
        // doesn't grow.
        m_nBudget -= nBytes;
        return nBytes == 0 ? 0 : ByteFile::Write(pBuffer, nBytes);
    }

private:
    uint32_t m_nBudget;
};

NMCFile::FILE_HEADER MakeHeader(uint32_t nVersion, const char *pszDescription)
{
    // Left uninitialised on purpose of the checks: a zero byte found in the result must have been
    // written by MakeFileHeader.
    NMCFile::FILE_HEADER header;
    NMCFile::MakeFileHeader(&header, nVersion, pszDescription);
    return header;
}

std::string Description(const NMCFile::FILE_HEADER &header)
{
    // The length is bounded by the field, so a description without a terminating zero is still
    // read correctly.
    return std::string(header.m_description, strnlen(header.m_description, sizeof(header.m_description)));
}

Bytes ReadAll(NSLFileObject &file)
{
    // The 64 spare bytes ask for more than the chunk holds. A read that ran past the chunk end
    // would return extra bytes and fail the caller's comparison. Reading starts at the current
    // position, not at the start of the chunk.
    Bytes bytes(static_cast<size_t>(file.GetLargeLength()) + 64);
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    return bytes;
}

// Walks every chunk of a container depth-first, reading every body; the
// walk must end whatever the bytes are.
void WalkAll(NMCFile &file, int nDepth)
{
    // A null id takes the next chunk whatever its name, so the loop ends when nothing more can be
    // entered at this level, either at the end or at a damaged header.
    while (file.Descend(nullptr) == NSL_RESULT_SUCCESS) {
        uint8_t buffer[64];
        while (file.Read(buffer, sizeof(buffer)) != 0) {
        }
        // A body isn't marked as holding chunks or data, so each is tried as a container. The
        // first call has depth 0, so chunks are entered at most five levels deep, which bounds the
        // work on random bytes.
        if (nDepth < 4) {
            // The reads above left the position at the end of the body, where no child would be
            // found.
            file.Seek(0, NSLFileObject::FromBegin);
            WalkAll(file, nDepth + 1);
        }
        // Leaves the chunk so that the next Descend looks at its following sibling.
        file.Ascend();
    }
}

// A null description is replaced by a text chosen from the version, with a common fallback for
// versions that have none. A longer text given by the caller is cut.
TEST(NMCFileTest, MakeFileHeaderDefaultsAndTruncatesTo41Characters)
{
    const struct
    {
        uint32_t version;
        const char *expected;
    } kDefaults[] = {
        {0x02000400, "Qorda-Archive file"},
        {0x03000100, "Qorda Dense Image format"},
        {0x03001100, "NGL-3D surface attribute file"},
        {0x03001200, "NGL-3D model object file"},
        {0x12345678, "undefined NMC file"},
    };
    for (const auto &entry : kDefaults) {
        const NMCFile::FILE_HEADER header = MakeHeader(entry.version, nullptr);
        EXPECT_EQ(entry.expected, Description(header));
        EXPECT_EQ(entry.version, header.m_nVersion);
        EXPECT_EQ(0u, header.m_nReserved);
        EXPECT_EQ(0, std::memcmp(header.m_signature, "Nolvi\x1A\0\0", 8));
    }
    const std::string long45(45, 'x');
    const NMCFile::FILE_HEADER header = MakeHeader(1, long45.c_str());
    EXPECT_EQ(std::string(41, 'x'), Description(header));
    // The 7 bytes after the 41 kept characters must be zero, which also terminates the text.
    for (int i = 41; i < 48; ++i)
        EXPECT_EQ(0, header.m_description[i]);
}

TEST(NMCFileTest, WrittenArchivePutsRootHeaderAtOffset48)
{
    ByteFile file;
    NMCFile mc;
    const NMCFile::FILE_HEADER header = MakeHeader(0x02000400, nullptr);
    // Passing a header selects writing; the reader further down passes null and takes the header
    // from the file.
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&file, &header));
    ASSERT_TRUE(mc.IsWriting());
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("DirEntry"));
    EXPECT_EQ(5u, mc.Write("hello", 5));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Ascend());
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("empty   "));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Ascend());
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Close());

    // Taken after Close, because the root length at offset 56 must be complete before the bytes
    // are compared.
    const Bytes bytes = file.Contents();
    const Bytes expected = Chunk("DirEntry", Text("hello")) + Chunk("empty", {});
    // The chunks take 16 + 5 = 21 and 16 + 0 = 16 bytes, so 37 follow the 64 bytes of headers and
    // the file is 101 bytes long.
    ASSERT_EQ(64 + expected.size(), bytes.size());
    EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.end()), expected);
    EXPECT_EQ(0x02000400u, Get32(bytes, 8));
    EXPECT_EQ(0u, Get32(bytes, 12));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 16, "Qorda-Archive file\0", 19));
    // The root header has the same shape as a chunk header: an id of 8 bytes, zero here, then a
    // length of 8 bytes.
    EXPECT_EQ(0u, Get64(bytes, 48));
    EXPECT_EQ(expected.size(), Get64(bytes, 56));
    // The chunk written empty is a header of length 0.
    EXPECT_EQ(0u, Get64(bytes, 64 + 21 + 8));

    // The same bytes read back; bytes 48 to 63 are ignored.
    ByteFile input(bytes);
    NMCFile reader;
    ASSERT_EQ(NSL_RESULT_SUCCESS, reader.Open(&input, nullptr));
    EXPECT_EQ("Qorda-Archive file", Description(reader.GetFileHeader()));
    // Outside any chunk the length is that of the root's contents, 37, and not the file size of
    // 101.
    EXPECT_EQ(expected.size(), reader.GetLargeLength());
    ASSERT_EQ(NSL_RESULT_SUCCESS, reader.Descend("DirEntry"));
    EXPECT_EQ(Text("hello"), ReadAll(reader));
}

// A chunk's length covers its own bytes, its children with their 16-byte headers, and gaps made by
// seeking. Here outer holds 10 bytes, then child with 16 + 5, then gap with 16 + 12.
TEST(NMCFileTest, NestedLengthsCountChildrenAndSeekGaps)
{
    ByteFile file;
    NMCFile mc;
    const NMCFile::FILE_HEADER header = MakeHeader(1, "nested");
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&file, &header));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("outer   "));
    EXPECT_EQ(10u, mc.Write("0123456789", 10));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("child   "));
    EXPECT_EQ(5u, mc.Write("abcde", 5));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Ascend());
    // Ascending has carried the child into its parent: 10 + 16 + 5 = 31.
    EXPECT_EQ(31u, mc.GetLargeLength());
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("gap     "));
    EXPECT_EQ(2u, mc.Write("xy", 2));
    // Seeking past the end of a chunk being written extends it.
    EXPECT_EQ(12u, mc.Seek(10, NSLFileObject::FromCurrent));
    EXPECT_EQ(12u, mc.GetLength());
    // Three chunks are still open: closing completes all of them.
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Close());

    const Bytes bytes = file.Contents();
    // The length field lies 8 bytes into the header of outer, and 31 + 16 + 12 = 59 is its final
    // value.
    EXPECT_EQ(31u + 16 + 12, Get64(bytes, 64 + 8));
    EXPECT_EQ(5u, Get64(bytes, 64 + 16 + 10 + 8));
    // The gap chunk starts after the 31 earlier bytes of outer. Its length is 12 although just 2
    // bytes were written to it.
    EXPECT_EQ(12u, Get64(bytes, 64 + 16 + 31 + 8));
    // The root counts the header of outer as well, 16 + 59 = 75, and 64 more give the file size of
    // 139.
    EXPECT_EQ(16u + 31 + 16 + 12, Get64(bytes, 56));
    EXPECT_EQ(64u + 16 + 31 + 16 + 12, bytes.size());
}

TEST(NMCFileTest, WrittenLengthFollowsSeeksAndEndOfFile)
{
    ByteFile file;
    NMCFile mc;
    const NMCFile::FILE_HEADER header = MakeHeader(1, nullptr);
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&file, &header));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("body    "));
    EXPECT_EQ(8u, mc.Write("12345678", 8));
    // The recorded length lags behind writes until a seek.
    EXPECT_EQ(0u, mc.GetLength());
    // The position does follow the write at once, so position and length differ until the seek
    // below.
    EXPECT_EQ(8u, mc.GetPosition());
    EXPECT_EQ(3u, mc.Seek(3, NSLFileObject::FromBegin));
    EXPECT_EQ(8u, mc.GetLength());
    // The recorded length may change just when the underlying file has really been cut. A refusal
    // must leave it at 8.
    file.m_bRefuseEnd = true;
    EXPECT_EQ(NSL_RESULT_FAILED, mc.SetEndOfFile());
    EXPECT_EQ(8u, mc.GetLength());
    file.m_bRefuseEnd = false;
    // The chunk is cut at the current position, 3, so the last five of its eight bytes go.
    EXPECT_EQ(NSL_RESULT_SUCCESS, mc.SetEndOfFile());
    EXPECT_EQ(3u, mc.GetLength());
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Close());
    const Bytes bytes = file.Contents();
    // 64 bytes of headers, 16 of chunk header and 3 of body. The five cut bytes are gone from the
    // file too.
    EXPECT_EQ(FileHeader(1, "undefined NMC file").size() + 16 + 3, bytes.size());
    EXPECT_EQ(3u, Get64(bytes, 64 + 8));
}

TEST(NMCFileTest, DescendComparesEightExactBytesAndSkipsSiblings)
{
    const Bytes bytes = FileHeader() + Chunk("skipme", Text("1234567")) + Chunk("Header  ", Text("H")) +
                        Chunk("DirEntry", Text("D1")) + Chunk("DirEntry", Text("D2"));
    ByteFile input(bytes);
    NMCFile mc;
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
    // The two chunks in front have other ids and are passed over by their lengths, 7 and 1.
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("DirEntry"));
    EXPECT_EQ(Text("D1"), ReadAll(mc));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Ascend());
    // Only forward: the "Header  " chunk lies behind.
    EXPECT_EQ(NSL_RESULT_FAILED, mc.Descend("Header  "));

    // Closing a container read leaves the file at its end.
    mc.Close();
    EXPECT_EQ(bytes.size(), input.GetPosition());
    // Close left the position at the end, so it is put back before the file header is read a
    // second time.
    input.Seek(0, NSLFileObject::FromBegin);
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
    // The stored id ends in two spaces, and leaving them out is no match.
    EXPECT_EQ(NSL_RESULT_FAILED, mc.Descend("Header"));
    // Makes the next search independent of where the failed one stopped.
    mc.Seek(0, NSLFileObject::FromBegin);
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("Header  "));
    EXPECT_EQ(KSystem::ChunkBytes::Load64(reinterpret_cast<const uint8_t *>("Header  ")), mc.GetCurrentChunkId());
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Ascend());
    // A null id enters whatever comes next.
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend(nullptr));
    EXPECT_EQ(Text("D1"), ReadAll(mc));
}

TEST(NMCFileTest, ReadsAndSeeksStopAtTheChunkEnd)
{
    const Bytes bytes = FileHeader() + Chunk("a", Text("abcdef")) + Chunk("b", Text("XYZ"));
    ByteFile input(bytes);
    NMCFile mc;
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("a       "));
    // The chunk has 6 bytes. A target of 16 is pulled back to 6, the end, and reported as such.
    EXPECT_EQ(6u, mc.Seek(10, NSLFileObject::FromEnd));
    uint8_t buffer[16];
    // At the end nothing is read, although the bytes of chunk b follow directly in the file.
    EXPECT_EQ(0u, mc.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0u, mc.Seek(-100, NSLFileObject::FromCurrent));
    // Distances at the 64-bit limits neither wrap nor leave the chunk.
    EXPECT_EQ(6u, mc.SeekLarge(INT64_MAX, NSLFileObject::FromCurrent));
    EXPECT_EQ(0u, mc.SeekLarge(INT64_MIN, NSLFileObject::FromEnd));
    EXPECT_EQ(4u, mc.Seek(4, NSLFileObject::FromBegin));
    // From position 4 of 6 there are 2 bytes left, whatever the buffer could take.
    EXPECT_EQ(2u, mc.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp(buffer, "ef", 2));
    // A chunk being read is not written past its end either.
    mc.Seek(5, NSLFileObject::FromBegin);
    // One byte fits between position 5 and the end at 6; the second would land in the header of b.
    EXPECT_EQ(1u, mc.Write("12", 2));
}

TEST(NMCFileTest, AllOnesLengthRunsToTheEndOfTheFile)
{
    const Bytes bytes = FileHeader() + Chunk("a", Text("ab")) + ChunkClaiming("last", Text("rest of file"), ~0ull);
    ByteFile input(bytes);
    NMCFile mc;
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("last    "));
    // The length reported is the resolved one, the 12 bytes from the body to the end of the file,
    // and not the stored value.
    EXPECT_EQ(12u, mc.GetLargeLength());
    EXPECT_EQ(Text("rest of file"), ReadAll(mc));
}

TEST(NMCFileTest, DuplicateKeepsChunkAndPosition)
{
    const Bytes bytes = FileHeader() + Chunk("outer", Chunk("inner", Text("0123456789")));
    ByteFile input(bytes);
    NMCFile mc;
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("outer   "));
    ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("inner   "));
    mc.Seek(3, NSLFileObject::FromBegin);
    std::unique_ptr<NSLFileObject> copy(mc.Duplicate());
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(3u, copy->GetPosition());
    // Reading starts at the copied position 3 and runs to the end of inner, 7 bytes.
    EXPECT_EQ(Text("3456789"), ReadAll(*copy));
    auto *pCopy = static_cast<NMCFile *>(copy.get());
    ASSERT_EQ(NSL_RESULT_SUCCESS, pCopy->Ascend());
    // The copy also knows the enclosing chunk: outer holds inner's header and body, 16 + 10 = 26.
    EXPECT_EQ(26u, pCopy->GetLength());
    // The original is not moved by the copy.
    EXPECT_EQ(3u, mc.GetPosition());
}

// The cases are one byte too few (63 of 64), a reserved word that isn't zero, and a signature
// differing in one byte. A refused file must leave the object closed.
TEST(NMCFileTest, OpenRefusesBadHeaders)
{
    const struct
    {
        const char *name;
        Bytes bytes;
    } kCases[] = {
        {"short", [] {
             Bytes b = FileHeader();
             b.pop_back();
             return b;
         }()},
        {"reserved", FileHeader(1, "x", 1)},
        {"signature", [] {
             Bytes b = FileHeader();
             b[5] = 0x1B;
             return b;
         }()},
    };
    for (const auto &entry : kCases) {
        ByteFile input(entry.bytes);
        NMCFile mc;
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Open(&input, nullptr)) << entry.name;
        EXPECT_FALSE(mc.IsOpen()) << entry.name;
    }
    // modeCreate without a header tries to read the empty file.
    ByteFile empty;
    NMCFile mc;
    EXPECT_EQ(NSL_RESULT_FAILED, mc.Open(&empty, nullptr));
    EXPECT_EQ(NSL_RESULT_FAILED, mc.Open(nullptr, nullptr));
}

TEST(NMCFileTest, ShortWritesFail)
{
    const NMCFile::FILE_HEADER header = MakeHeader(1, nullptr);
    {
        // One byte less than the 64 bytes of headers.
        ShortFile file(63);
        NMCFile mc;
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Open(&file, &header));
        EXPECT_FALSE(mc.IsOpen());
    }
    {
        // The file opens, but its first chunk header gets 15 of its 16 bytes.
        ShortFile file(64 + 15);
        NMCFile mc;
        ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&file, &header));
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Descend("DirEntry"));
    }
    {
        // Room for the headers and the body, none for completing a header.
        ShortFile file(64 + 16 + 4);
        NMCFile mc;
        ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&file, &header));
        ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("DirEntry"));
        EXPECT_EQ(4u, mc.Write("data", 4));
        // Completing the chunk means writing its length again, and the budget is used up by then.
        // The failure has to come back from Ascend and again from Close.
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Ascend());
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Close());
    }
}

// Passing over a chunk adds its length to a position, so a huge value could wrap backwards: 2^64-2
// plus 16 gives 14. In the last case 20 bytes do exist in the file, but just 3 are left in the
// parent, so the parent's end must be the limit.
TEST(NMCFileTest, DamagedLengthsFailTheDescendInsteadOfLooping)
{
    const struct
    {
        const char *name;
        Bytes bytes;
    } kCases[] = {
        {"2^63", FileHeader() + ChunkClaiming("a", Text("abc"), 1ull << 63) + Chunk("b", Text("x"))},
        {"2^64-2", FileHeader() + ChunkClaiming("a", Text("abc"), ~0ull - 1) + Chunk("b", Text("x"))},
        {"past file", FileHeader() + ChunkClaiming("a", Text("abc"), 1000) + Chunk("b", Text("x"))},
        {"past parent", FileHeader() + Chunk("p", ChunkClaiming("a", Text("abc"), 20)) + Chunk("b", Chunk("b", {}))},
    };
    for (const auto &entry : kCases) {
        ByteFile input(entry.bytes);
        NMCFile mc;
        ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr)) << entry.name;
        // Offset 64 holds the first letter of the first chunk's id. The nested case has to be
        // entered before its damaged chunk is reached.
        if (entry.bytes[64] == 'p') {
            ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Descend("p       ")) << entry.name;
        }
        // Finding b means passing over the damaged a, so the search stops there even though a
        // well-formed b follows.
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Descend("b       ")) << entry.name;
        EXPECT_EQ(NSL_RESULT_FAILED, mc.Descend("a       ")) << entry.name;
    }
}

TEST(NMCFileTest, TruncatedAndMutatedContainersFailCleanly)
{
    const Bytes good = FileHeader() + Chunk("Header  ", Chunk("FileHdr ", Bytes(20, 1)) + Chunk("x", Text("abc"))) +
                       Chunk("Stream  ", Chunk("ImageFrm", Bytes(40, 7)));
    for (size_t n = 0; n < good.size(); ++n) {
        ByteFile input(Bytes(good.begin(), good.begin() + n));
        NMCFile mc;
        const NSLResult result = mc.Open(&input, nullptr);
        // The 64 bytes of headers are enough to open; a file cut exactly there is an empty
        // container.
        EXPECT_EQ(n < 64 ? NSL_RESULT_FAILED : NSL_RESULT_SUCCESS, result) << n;
        if (result == NSL_RESULT_SUCCESS)
            WalkAll(mc, 0);
    }
    // A fixed seed, so a failing round comes back in the next run.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes = good;
        const int nFlips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < nFlips; ++i)
            bytes[64 + random() % (bytes.size() - 64)] ^= static_cast<uint8_t>(1u << (random() % 8));
        ByteFile input(bytes);
        NMCFile mc;
        // The changes start at offset 64, so the file header is intact and opening has to succeed.
        ASSERT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
        WalkAll(mc, 0);
        EXPECT_EQ(NSL_RESULT_SUCCESS, mc.Close());
    }
}

TEST(NMCFileTest, SignatureIsReplaceable)
{
    // The signature is shared by the whole process. It must be put back below, or later tests
    // would meet files they can't open.
    const uint64_t nStandard = NMCFile::QuerySignature();
    EXPECT_EQ(KSystem::ChunkBytes::Load64(KSystem::g_kChunkFileSignature), nStandard);
    const uint64_t nOther = 0x0000001A4B4B4B4Bull;
    EXPECT_EQ(nStandard, NMCFile::ReplaceSignature(nOther));
    ByteFile input(FileHeader());
    NMCFile mc;
    // The file carries the standard signature, which no longer matches the replaced one.
    EXPECT_EQ(NSL_RESULT_FAILED, mc.Open(&input, nullptr));
    NMCFile::FILE_HEADER header;
    NMCFile::MakeFileHeader(&header, 1, nullptr);
    EXPECT_EQ(nOther, KSystem::ChunkBytes::Load64(header.m_signature));
    NMCFile::ReplaceSignature(nStandard);
    input.Seek(0, NSLFileObject::FromBegin);
    EXPECT_EQ(NSL_RESULT_SUCCESS, mc.Open(&input, nullptr));
}

} // namespace
