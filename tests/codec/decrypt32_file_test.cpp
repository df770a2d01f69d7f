// Crypt32-enciphered files: the header and sizes, random-access reads in
// any pieces, seeking, a short header, cipher data that ends early,
// duplicates, the opener that hands files out deciphered, and the writer
// with a destination that refuses bytes.
#include "codec/kgl_decrypt32_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
#include "common/kovara/ksys_string.h"

#include "cipher_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

using Qorda::KGLDecrypt32File;
using Qorda::KGLDecrypt32FileOpener;
using Qorda::KGLEncrypt32FileWriter;
using Qorda::KGLSimpleCrypt32Context;

using CipherTest::RandomBytes;

namespace {

// A file over a byte vector; it can refuse to grow past a limit (a full
// disk), refuse to seek, and report when it is deleted.
class MemoryFile : public KSystem::KFileInterface
{
public:
    // The file works on its own copy of the bytes. A flag passed in pbDeleted must outlive the
    // file, since the destructor writes through it.
    explicit MemoryFile(const std::vector<uint8_t> &bytes = {}, bool *pbDeleted = nullptr)
        : m_bytes(bytes), m_pbDeleted(pbDeleted)
    {
    }
    ~MemoryFile() override
    {
        if (m_pbDeleted != nullptr)
            *m_pbDeleted = true;
    }
    // The copy takes the bytes alone: it starts at position 0, seekable, with no growth limit and
    // no deletion flag. The caller owns it.
    KSystem::KFileInterface *Duplicate() override { return new MemoryFile(m_bytes); }
    bool IsSeekable() override { return m_bSeekable; }
    uint64_t GetLength() override { return m_bytes.size(); }
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        // A refused seek reports no error; it returns the unchanged position.
        if (!m_bSeekable)
            return m_nPosition;
        // An origin other than seekCurrent and seekEnd counts from the start.
        int64_t n = nOrigin == seekCurrent ? m_nPosition + nOffset
                    : nOrigin == seekEnd   ? static_cast<int64_t>(m_bytes.size()) + nOffset
                                           : nOffset;
        // Clamping keeps the position within the bytes held. Read relies on this, because its size
        // minus position must not go below zero.
        m_nPosition = std::clamp<int64_t>(n, 0, static_cast<int64_t>(m_bytes.size()));
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override { return 1; }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(nBytes, m_bytes.size() - m_nPosition));
        std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Takes only what fits below the limit and returns that count. With a limit of 23, a
        // 24-byte write at position 0 stores 23 bytes and returns 23.
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(nBytes, std::max<int64_t>(0, m_nLimit - m_nPosition)));
        // Grows only when the write runs past the end, so going back to rewrite a header leaves
        // the size and the later bytes as they are.
        if (m_nPosition + n > static_cast<int64_t>(m_bytes.size()))
            m_bytes.resize(m_nPosition + n);
        std::memcpy(m_bytes.data() + m_nPosition, pBuffer, n);
        m_nPosition += n;
        return n;
    }

    std::vector<uint8_t> m_bytes;
    int64_t m_nPosition = 0;
    // An absolute position that writes cannot pass, not a count of bytes still allowed.
    int64_t m_nLimit = INT64_MAX;
    bool m_bSeekable = true;
    bool *m_pbDeleted;
};

// Files by path, for the opener.
class MemoryOpener : public KSystem::KFileOpener
{
public:
    // The path is recorded before the lookup, so a failed open shows in m_lastPath too. Each hit
    // gives a new file over a copy of the stored bytes, which the caller must delete.
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override
    {
        m_lastPath = pwszPath;
        m_nLastFlags = nOpenFlags;
        auto it = m_files.find(pwszPath);
        return it == m_files.end() ? nullptr : new MemoryFile(it->second);
    }
    bool IsExistingFile(const wchar_t *pwszPath) override { return m_files.count(pwszPath) != 0; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    void ListFiles(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}
    void ListDirectories(KSystem::KObjectArray<KSystem::KString> &, const wchar_t *) override {}

    std::map<std::wstring, std::vector<uint8_t>> m_files;
    std::wstring m_lastPath;
    int m_nLastFlags = 0;
};

void PutWord(std::vector<uint8_t> &out, uint32_t v)
{
    // Low byte first: 50 goes out as 32 00 00 00 in hex.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The enciphered file of the plain bytes, laid out field by field.
std::vector<uint8_t> EncipheredFile(const std::vector<uint8_t> &plain, const wchar_t *pwszPassword)
{
    KGLSimpleCrypt32Context key;
    key.SetPassword(pwszPassword);
    std::vector<uint8_t> file = {'s', 'c', 'p', 'd'};
    PutWord(file, key.MakeMaskedMultiplier());
    // The plain length is a 64-bit value at offset 8, low word first. It counts the bytes before
    // padding, which is how a reader knows where to stop.
    PutWord(file, static_cast<uint32_t>(plain.size()));
    PutWord(file, static_cast<uint32_t>(static_cast<uint64_t>(plain.size()) >> 32));
    // Two zero words complete the 24-byte header: 4 for the signature, 4 for the multiplier, 8 for
    // the length and 8 here.
    PutWord(file, 0);
    PutWord(file, 0);
    // The data goes through the key in blocks of 32 bytes, and only the last may be shorter.
    // Padding rounds that one up to a multiple of 4: 33 plain bytes give 32 + 4 cipher bytes, and
    // a file of 60.
    for (size_t i = 0; i < plain.size(); i += 32) {
        key.FillBlock(plain.data() + i, static_cast<uint32_t>(std::min<size_t>(32, plain.size() - i)));
        key.PadBlock();
        const uint32_t n = key.EncryptBlock();
        file.insert(file.end(), key.GetBlock(), key.GetBlock() + n);
    }
    return file;
}

// Reads from the current position, not from the start, until a read comes back short. If the rest
// is an exact multiple of nPiece, one more read returning 0 ends the loop. nPiece must not be 0,
// because no count is below 0 and the loop would never end.
std::vector<uint8_t> ReadAll(KSystem::KFileInterface &file, uint32_t nPiece)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(nPiece);
    for (;;) {
        const uint32_t n = file.Read(buffer.data(), nPiece);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (n < nPiece)
            return out;
    }
}

} // namespace

TEST(Decrypt32FileTest, FileSizesAndWholeReads)
{
    const struct
    {
        // nFile is 24 plus nPlain rounded up to a multiple of 4; for 5 bytes, 24 + 8 = 32.
        size_t nPlain, nFile;
    } cases[] = {{0, 24}, {5, 32}, {33, 60}, {256, 280}, {5000, 5024}};
    for (const auto &c : cases) {
        const std::vector<uint8_t> plain = RandomBytes(c.nPlain, static_cast<unsigned>(c.nPlain));
        const std::vector<uint8_t> bytes = EncipheredFile(plain, L"file password");
        ASSERT_EQ(bytes.size(), c.nFile);
        KGLDecrypt32File file;
        ASSERT_EQ(file.Open(new MemoryFile(bytes), true, L"file password"), 0);
        EXPECT_EQ(file.GetLength(), c.nPlain);
        EXPECT_TRUE(file.IsSeekable());
        // 7000 is more than any case holds, so a single read takes the whole file.
        EXPECT_EQ(ReadAll(file, 7000), plain) << c.nPlain;
        EXPECT_EQ(file.GetPosition(), c.nPlain);
        uint8_t b;
        EXPECT_EQ(file.Read(&b, 1), 0u); // past the plain length
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        // 13 divides neither the 4-byte padding unit nor the 32-byte block, so in the longer cases
        // reads start and end inside blocks.
        EXPECT_EQ(ReadAll(file, 13), plain) << c.nPlain;
    }
}

TEST(Decrypt32FileTest, RandomReadsMatchTheWholeRead)
{
    const std::vector<uint8_t> plain = RandomBytes(10000, 5);
    KGLDecrypt32File file;
    ASSERT_EQ(file.Open(new MemoryFile(EncipheredFile(plain, nullptr)), true, nullptr), 0);
    std::mt19937 generator(9);
    // Both ends are included: position 10000 is the end of the data, where a read must give 0
    // bytes.
    std::uniform_int_distribution<int64_t> position(0, 10000);
    std::uniform_int_distribution<uint32_t> length(0, 600);
    for (int i = 0; i < 300; ++i) {
        const int64_t p = position(generator);
        const uint32_t n = length(generator);
        ASSERT_EQ(file.Seek(p, KSystem::KFileInterface::seekBegin), static_cast<uint64_t>(p));
        std::vector<uint8_t> got(n);
        const uint32_t nGot = file.Read(got.data(), n);
        // Near the end the count is cut to what remains: 600 bytes asked for at 9900 give 100.
        const uint32_t nExpected = static_cast<uint32_t>(std::min<int64_t>(n, 10000 - p));
        ASSERT_EQ(nGot, nExpected);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + nGot, plain.begin() + p)) << p << " " << n;
    }
}

TEST(Decrypt32FileTest, SeekClampsToThePlainData)
{
    KGLDecrypt32File file;
    ASSERT_EQ(file.Open(new MemoryFile(EncipheredFile(RandomBytes(100, 1), L"s")), true, L"s"), 0);
    using F = KSystem::KFileInterface;
    EXPECT_EQ(file.Seek(0, F::seekEnd), 100u);
    EXPECT_EQ(file.Seek(-30, F::seekCurrent), 70u);
    EXPECT_EQ(file.Seek(-500, F::seekCurrent), 0u);
    EXPECT_EQ(file.Seek(500, F::seekBegin), 100u);
    // Adding this offset to the length of 100 would overflow a signed 64-bit value, so the clamp
    // cannot rest on a plain sum.
    EXPECT_EQ(file.Seek(INT64_MAX, F::seekEnd), 100u);
    EXPECT_EQ(file.Seek(INT64_MIN, F::seekEnd), 0u);
    file.Seek(40, F::seekBegin);
    EXPECT_EQ(file.Seek(5, 7), 40u); // an unknown origin leaves the position
    EXPECT_EQ(file.SetEndOfFile(), 1);
    EXPECT_EQ(file.Write("x", 1), 0u);
}

TEST(Decrypt32FileTest, BadFilesFailCleanly)
{
    // A header shorter than 24 bytes: Open fails and deletes the owned source.
    bool bDeleted = false;
    std::vector<uint8_t> shortHeader = EncipheredFile({}, L"p");
    // With no plain data the file is the bare 24-byte header, so 23 is the longest header that is
    // still too short.
    shortHeader.resize(23);
    // This one object goes through failed and successful opens in turn, so each Open must replace
    // whatever state the previous one left.
    KGLDecrypt32File file;
    EXPECT_EQ(file.Open(new MemoryFile(shortHeader, &bDeleted), true, L"p"), 1);
    EXPECT_TRUE(bDeleted);
    EXPECT_EQ(file.GetLength(), 0u);
    uint8_t buffer[64];
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(file.Open(nullptr, false, L"p"), 1);

    // Cipher data that ends before the stated length gives what it holds.
    const std::vector<uint8_t> plain = RandomBytes(300, 3);
    std::vector<uint8_t> truncated = EncipheredFile(plain, L"p");
    // Keeps the header and 100 cipher bytes: three whole blocks and the first 4 bytes of a fourth.
    truncated.resize(24 + 100);
    ASSERT_EQ(file.Open(new MemoryFile(truncated), true, L"p"), 0);
    // The length comes from the header, so it stays 300 although only 100 bytes can be read.
    EXPECT_EQ(file.GetLength(), 300u);
    const std::vector<uint8_t> got = ReadAll(file, 64);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0u);

    // A wrong password is not detected: same length, other bytes.
    ASSERT_EQ(file.Open(new MemoryFile(EncipheredFile(plain, L"p")), true, L"q"), 0);
    const std::vector<uint8_t> wrong = ReadAll(file, 1000);
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);
}

TEST(Decrypt32FileTest, DuplicateReadsOnItsOwn)
{
    const std::vector<uint8_t> plain = RandomBytes(700, 8);
    KGLDecrypt32File file;
    ASSERT_EQ(file.Open(new MemoryFile(EncipheredFile(plain, L"dup")), true, L"dup"), 0);
    // Moving the original away from 0 lets the checks below tell the two positions apart: the copy
    // starts at 0, and reading it leaves the original at 300.
    file.Seek(300, KSystem::KFileInterface::seekBegin);
    KSystem::KFileInterface *pCopy = file.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetPosition(), 0u);
    EXPECT_EQ(ReadAll(*pCopy, 99), plain);
    EXPECT_EQ(file.GetPosition(), 300u);
    delete pCopy;

    // Duplicating a file that was never opened gives an empty object, not null.
    KGLDecrypt32File closed;
    KSystem::KFileInterface *pEmpty = closed.Duplicate();
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(pEmpty->GetLength(), 0u);
    delete pEmpty;
}

TEST(Decrypt32FileTest, OpenerHandsOutDecipheredFiles)
{
    const std::vector<uint8_t> plain = RandomBytes(77, 4);
    // The opener is told to own this object, so the pointer may be used for checks only while the
    // opener lives.
    MemoryOpener *pInner = new MemoryOpener;
    pInner->m_files[L"base\\data\\a.bin"] = EncipheredFile(plain, L"opener");
    // The signature is right but the header ends after 4 bytes. The inner opener finds this file,
    // so the null expected below comes from the failed header read and not from a missing path.
    pInner->m_files[L"base\\data\\short.bin"] = {'s', 'c', 'p', 'd'};
    KGLDecrypt32FileOpener opener(L"base\\data", L'\\', pInner, true, L"opener");
    EXPECT_TRUE(opener.IsKindOf(&KSystem::KOffsetFileOpener::m_RuntimeClass));

    // The leading slash is dropped and the base path is joined with the opener's own delimiter, as
    // the recorded path shows.
    KSystem::KFileInterface *pFile = opener.OpenFile(L"/a.bin", KSystem::KFileOpener::openRead);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pInner->m_lastPath, L"base\\data\\a.bin");
    EXPECT_TRUE(pFile->IsKindOf(&KGLDecrypt32File::m_RuntimeClass));
    EXPECT_TRUE(pFile->IsKindOf(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_EQ(ReadAll(*pFile, 50), plain);
    // Read-only whatever the flags asked for.
    EXPECT_EQ(pFile->Write("x", 1), 0u);
    delete pFile;

    EXPECT_EQ(opener.OpenFile(L"missing.bin", KSystem::KFileOpener::openRead), nullptr);
    EXPECT_EQ(opener.OpenFile(L"short.bin", KSystem::KFileOpener::openRead), nullptr);
}

namespace {

// Writes the plain bytes through a writer in pieces of varying size.
void WritePieces(KGLEncrypt32FileWriter &writer, const std::vector<uint8_t> &plain, unsigned seed)
{
    std::mt19937 generator(seed);
    // A piece may be 0 bytes long. The writer must then return 0, and the loop simply draws again.
    std::uniform_int_distribution<size_t> piece(0, 9000);
    for (size_t nDone = 0; nDone < plain.size();) {
        const size_t n = std::min(piece(generator), plain.size() - nDone);
        // A failed assertion returns from this helper only; the calling test carries on with its
        // own checks.
        ASSERT_EQ(writer.Write(plain.data() + nDone, static_cast<uint32_t>(n)), n);
        nDone += n;
    }
}

} // namespace

TEST(Encrypt32FileWriterTest, WrittenFilesReadBack)
{
    const struct
    {
        // 65536 fills exactly one of the writer's pieces. 200001 takes three of them (196608) and
        // leaves 3393 bytes, padded to 3396; with the header that makes 200028.
        size_t nPlain, nFile;
    } cases[] = {{0, 24}, {5, 32}, {33, 60}, {65536, 65560}, {200001, 200028}};
    for (const auto &c : cases) {
        const std::vector<uint8_t> plain = RandomBytes(c.nPlain, static_cast<unsigned>(c.nPlain) + 1);
        MemoryFile *pFile = new MemoryFile;
        KGLEncrypt32FileWriter writer;
        // The writer does not own the file, so its bytes can be examined after Close and the file
        // then handed to the reader, which does own it.
        ASSERT_EQ(writer.Open(pFile, false, L"writer"), 0);
        WritePieces(writer, plain, 3);
        EXPECT_EQ(writer.GetLength(), c.nPlain);
        // Seek moves nothing here, whatever its arguments; it reports the plain bytes written so
        // far.
        EXPECT_EQ(writer.Seek(0, 0), c.nPlain);
        EXPECT_FALSE(writer.IsSeekable());
        // Close must come before the size check, as it writes the last piece and the final header.
        // It must also precede the reader's end: the reader is destroyed before the writer and
        // deletes the file, which the writer may no longer touch by then.
        EXPECT_EQ(writer.Close(), 0);
        ASSERT_EQ(pFile->m_bytes.size(), c.nFile) << c.nPlain;
        EXPECT_EQ(0, std::memcmp(pFile->m_bytes.data(), "scpd", 4));
        EXPECT_EQ(pFile->GetPosition(), c.nFile); // left at the end of the data

        // The reader takes the header from where its source stands, and Close left that at the
        // end.
        pFile->Seek(0, KSystem::KFileInterface::seekBegin);
        KGLDecrypt32File reader;
        ASSERT_EQ(reader.Open(pFile, true, L"writer"), 0);
        EXPECT_EQ(reader.GetLength(), c.nPlain);
        EXPECT_EQ(ReadAll(reader, 4096), plain) << c.nPlain;
    }
}

TEST(Encrypt32FileWriterTest, HeaderGoesWhereTheDestinationStood)
{
    MemoryFile *pFile = new MemoryFile(std::vector<uint8_t>(10, 0xEE));
    // A new MemoryFile stands at 0 even when it holds bytes, so without this seek the header would
    // overwrite them.
    pFile->Seek(0, KSystem::KFileInterface::seekEnd);
    const std::vector<uint8_t> plain = RandomBytes(50, 12);
    {
        KGLEncrypt32FileWriter writer;
        ASSERT_EQ(writer.Open(pFile, false, nullptr), 0);
        // 50 bytes do not fill a piece, so the data reaches the file only when the writer closes
        // at the end of this scope.
        WritePieces(writer, plain, 4);
    } // the destructor closes
    ASSERT_EQ(pFile->m_bytes.size(), 10u + 24u + 52u);
    // The last byte before the header is untouched: the final header went back to offset 10, not
    // to the start of the file.
    EXPECT_EQ(pFile->m_bytes[9], 0xEE);
    // The file starts at 10 and its length field is 8 bytes in, hence 18.
    EXPECT_EQ(pFile->m_bytes[18], 50); // plain length, low byte
    pFile->Seek(10, KSystem::KFileInterface::seekBegin);
    KGLDecrypt32File reader;
    ASSERT_EQ(reader.Open(pFile, true, nullptr), 0);
    EXPECT_EQ(ReadAll(reader, 100), plain);
}

TEST(Encrypt32FileWriterTest, RefusedBytesGiveShortCountsAndAFailingClose)
{
    const std::vector<uint8_t> plain = RandomBytes(200000, 21);
    {
        // No room for the header: Open fails and deletes the owned file.
        bool bDeleted = false;
        MemoryFile *pFile = new MemoryFile({}, &bDeleted);
        // One byte less than the header needs. Once Open has failed, pFile points to a deleted
        // object and must not be used.
        pFile->m_nLimit = 23;
        KGLEncrypt32FileWriter writer;
        EXPECT_EQ(writer.Open(pFile, true, L"w"), 1);
        EXPECT_TRUE(bDeleted);
        EXPECT_EQ(writer.Write(plain.data(), 10), 0u);
        EXPECT_EQ(writer.Close(), 0); // nothing open
    }
    {
        // Room for the first piece only: the write that needs the second
        // piece stops short, later writes take nothing, Close fails.
        MemoryFile file;
        file.m_nLimit = 24 + 65536 + 100;
        KGLEncrypt32FileWriter writer;
        // The file lives on the stack, so the writer must not own it. Declared first, it also
        // outlives the writer.
        ASSERT_EQ(writer.Open(&file, false, L"w"), 0);
        // The first 65536 bytes make a full piece, which fits; the other 34464 are held and count
        // as accepted.
        EXPECT_EQ(writer.Write(plain.data(), 100000), 100000u);
        // The second piece is full after 31072 more bytes, but the destination has room for only
        // 100 of its bytes.
        const uint32_t nTaken = writer.Write(plain.data() + 100000, 100000);
        EXPECT_LT(nTaken, 100000u);
        EXPECT_TRUE(writer.IsFailed());
        // The length counts the bytes the writer accepted, not those that reached the destination.
        EXPECT_EQ(writer.GetLength(), 100000u + nTaken);
        EXPECT_EQ(writer.Write(plain.data(), 10), 0u);
        EXPECT_EQ(writer.Close(), 1);
    }
    {
        // Every piece fits but the last one written by Close.
        MemoryFile file;
        file.m_nLimit = 24 + 100;
        KGLEncrypt32FileWriter writer;
        ASSERT_EQ(writer.Open(&file, false, L"w"), 0);
        // 1000 bytes are less than a piece, so they are only held and the write succeeds; the lack
        // of room shows first at Close.
        EXPECT_EQ(writer.Write(plain.data(), 1000), 1000u);
        EXPECT_EQ(writer.Close(), 1);
    }
    {
        // A destination that cannot seek back cannot get its final header.
        MemoryFile file;
        // Open and Write still succeed, since they only move forward. Close needs to return to the
        // header, and must report that it could not.
        file.m_bSeekable = false;
        KGLEncrypt32FileWriter writer;
        ASSERT_EQ(writer.Open(&file, false, L"w"), 0);
        EXPECT_EQ(writer.Write(plain.data(), 1000), 1000u);
        EXPECT_EQ(writer.Close(), 1);
    }
}

TEST(Encrypt32FileWriterTest, WriterFaces)
{
    KGLEncrypt32FileWriter writer;
    uint8_t b = 0;
    EXPECT_EQ(writer.Read(&b, 1), 0u);
    EXPECT_EQ(writer.SetEndOfFile(), 1);
    EXPECT_TRUE(writer.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
    // The copy of a writer is a new, unopened writer that the caller deletes.
    KSystem::KFileInterface *pCopy = writer.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_TRUE(pCopy->IsKindOf(&KGLEncrypt32FileWriter::m_RuntimeClass));
    EXPECT_EQ(pCopy->Write("x", 1), 0u); // not opened
    delete pCopy;
}
