// The Crypt32 key state and cipher streams: password hash and key block
// (null, empty, non-ASCII and long passwords), the multiplier pair, the
// block transforms, stream round trips over every split, and a destination
// that refuses bytes.
#include "codec/kgl_crypt32_stream.h"

#include "cipher_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using Qorda::KGLDecrypt32InputStream;
using Qorda::KGLEncrypt32OutputStream;
using Qorda::KGLSimpleCrypt32Context;

using CipherTest::RandomBytes;

namespace {

// Collects what is written; accepts at most nLimit bytes in all, then
// refuses the rest, as a full disk would.
class MemorySink : public KSystem::KOutputStream
{
public:
    explicit MemorySink(size_t nLimit = SIZE_MAX) : m_nLimit(nLimit) {}
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        const size_t nRoom = m_nLimit - std::min(m_nLimit, m_bytes.size());
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(nBytes, nRoom));
        const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nLimit;
};

// Serves bytes in pieces of varying size (never more than asked).
class MemorySource : public KSystem::KInputStream
{
public:
    MemorySource(std::vector<uint8_t> bytes, unsigned seed) : m_bytes(std::move(bytes)), m_generator(seed) {}
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        std::uniform_int_distribution<uint32_t> piece(1, 700);
        uint32_t n = std::min<uint32_t>(nBytes, piece(m_generator));
        n = static_cast<uint32_t>(std::min<size_t>(n, m_bytes.size() - m_nPosition));
        std::memcpy(pBuffer, m_bytes.data() + m_nPosition, n);
        m_nPosition += n;
        return n;
    }
    std::vector<uint8_t> m_bytes;
    size_t m_nPosition = 0;
    std::mt19937 m_generator;
};

std::vector<uint8_t> KeyOf(const wchar_t *pwszPassword)
{
    KGLSimpleCrypt32Context context;
    context.SetPassword(pwszPassword);
    return std::vector<uint8_t>(context.GetKeyBlock(), context.GetKeyBlock() + 32);
}

// Enciphers the plain bytes through the stream in writes of varying size.
std::vector<uint8_t> Encipher(const std::vector<uint8_t> &plain, const wchar_t *pwszPassword,
                              uint32_t *pnMasked, unsigned seed)
{
    MemorySink sink;
    KGLEncrypt32OutputStream stream(&sink);
    stream.SetPassword(pwszPassword);
    *pnMasked = stream.MakeMaskedMultiplier();
    std::mt19937 generator(seed);
    std::uniform_int_distribution<size_t> piece(0, 100);
    for (size_t nDone = 0; nDone < plain.size();) {
        const size_t n = std::min(piece(generator), plain.size() - nDone);
        EXPECT_EQ(stream.Write(plain.data() + nDone, static_cast<uint32_t>(n)), n);
        nDone += n;
    }
    EXPECT_EQ(stream.Flush(), 0);
    return sink.m_bytes;
}

std::vector<uint8_t> Decipher(const std::vector<uint8_t> &cipher, const wchar_t *pwszPassword,
                              uint32_t nMasked, unsigned seed)
{
    MemorySource source(cipher, seed);
    KGLDecrypt32InputStream stream(&source);
    stream.SetPassword(pwszPassword);
    stream.SetMaskedMultiplier(nMasked);
    std::vector<uint8_t> out;
    std::mt19937 generator(seed + 1);
    std::uniform_int_distribution<uint32_t> piece(1, 1200);
    for (;;) {
        uint8_t buffer[1200];
        const uint32_t nWanted = piece(generator);
        const uint32_t n = stream.Read(buffer, nWanted);
        out.insert(out.end(), buffer, buffer + n);
        if (n < nWanted) {
            EXPECT_EQ(stream.Read(buffer, 10), 0u); // the end stays the end
            break;
        }
    }
    return out;
}

} // namespace

TEST(Crypt32ContextTest, NullOrEmptyPasswordGivesTheZeroKey)
{
    for (const wchar_t *pwszPassword : {static_cast<const wchar_t *>(nullptr), L""}) {
        KGLSimpleCrypt32Context writer, reader;
        writer.SetPassword(pwszPassword);
        EXPECT_EQ(writer.GetPasswordHash(), 0u);
        EXPECT_EQ(KeyOf(pwszPassword), std::vector<uint8_t>(32, 0));
        // With hash 0 the stored value is the decryption multiplier itself.
        const uint32_t nMasked = writer.MakeMaskedMultiplier();
        EXPECT_EQ(nMasked & 1, 1u);
        EXPECT_EQ(nMasked * writer.GetMultiplier(), 1u);
        reader.SetPassword(pwszPassword);
        reader.SetMaskedMultiplier(nMasked);
        EXPECT_EQ(reader.GetMultiplier(), nMasked);
    }
}

TEST(Crypt32ContextTest, PasswordHashIsTheCrcOfItsUtf8Bytes)
{
    struct Case
    {
        const wchar_t *pwszPassword;
        uint32_t nHash;
    };
    const Case cases[] = {
        {L"123456789", 0xCBF43926u},
        {L"\u00E9", 0x0E048D3Eu},        // two bytes
        {L"\u65E5\u672C", 0xC7B7CDCCu},  // three bytes each
        {L"\xD83D\xDE00", 0xE4B9444Du},  // each surrogate as its own three bytes
    };
    for (const Case &c : cases) {
        KGLSimpleCrypt32Context context;
        context.SetPassword(c.pwszPassword);
        EXPECT_EQ(context.GetPasswordHash(), c.nHash);
        // The masked multiplier carries the hash.
        const uint32_t nMasked = context.MakeMaskedMultiplier();
        EXPECT_EQ((nMasked ^ c.nHash) * context.GetMultiplier(), 1u);
    }
}

// The key block of a short password with the project's key-schedule
// constants; stored data depends on it, so it must never change.
TEST(Crypt32ContextTest, KeyBlockOfAShortPassword)
{
    const std::vector<uint8_t> expected = {
        0x8F, 0x9E, 0x8C, 0x8C, 0xB3, 0xE6, 0xDC, 0xDC, 0xED, 0x5A, 0xA4, 0xA4, 0xAB, 0xD6, 0x3C, 0x3C,
        0x95, 0xAA, 0xC4, 0xC4, 0xE3, 0x46, 0x9C, 0x9C, 0xFD, 0x7A, 0xE4, 0xE4, 0x5B, 0x36, 0xFC, 0xFC};
    EXPECT_EQ(KeyOf(L"pass"), expected);
}

TEST(Crypt32ContextTest, EveryPasswordByteReachesTheKey)
{
    const std::wstring base(40, L'p');
    std::wstring at33 = base, at40 = base, at1 = base;
    at33[32] = L'q';
    at40[39] = L'q';
    at1[0] = L'q';
    const std::vector<uint8_t> key = KeyOf(base.c_str());
    EXPECT_NE(KeyOf(at33.c_str()), key);
    EXPECT_NE(KeyOf(at40.c_str()), key);
    EXPECT_NE(KeyOf(at1.c_str()), key);
    EXPECT_NE(KeyOf(at33.c_str()), KeyOf(at40.c_str()));
    // The tail pass makes short passwords fill the whole key block.
    const std::vector<uint8_t> shortKey = KeyOf(L"a");
    EXPECT_EQ(std::count(shortKey.begin(), shortKey.end(), 0), 0) << "a short key leaves no byte untouched";
    EXPECT_NE(KeyOf(L"ab"), KeyOf(L"ba"));
    // Setting the password again gives the same key, and it empties the block.
    KGLSimpleCrypt32Context context;
    context.FillBlock("abc", 3);
    context.SetPassword(base.c_str());
    EXPECT_EQ(context.GetBlockCount(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(context.GetKeyBlock(), context.GetKeyBlock() + 32), key);
}

TEST(Crypt32ContextTest, BlockTransformsAndCounts)
{
    EXPECT_EQ(KGLSimpleCrypt32Context::InverseMultiplier(6), 0u);
    for (uint32_t a : {1u, 3u, 0xFFFFFFFFu, 0x9E3779B9u, 0x12345679u})
        EXPECT_EQ(a * KGLSimpleCrypt32Context::InverseMultiplier(a), 1u);

    KGLSimpleCrypt32Context writer, reader;
    writer.SetPassword(L"blocks");
    reader.SetPassword(L"blocks");
    reader.SetMaskedMultiplier(writer.MakeMaskedMultiplier());

    const std::vector<uint8_t> plain = RandomBytes(40, 7);
    EXPECT_EQ(writer.FillBlock(plain.data(), 40), 32u);
    EXPECT_TRUE(writer.IsBlockFull());
    EXPECT_EQ(writer.FillBlock(plain.data(), 1), 0u);
    EXPECT_EQ(writer.EncryptBlock(), 32u);
    EXPECT_EQ(writer.GetBlockCount(), 0u);
    uint8_t cipher[32];
    EXPECT_EQ(writer.CopyBlockTo(cipher), 32u);
    EXPECT_NE(0, std::memcmp(cipher, plain.data(), 32));
    reader.FillBlock(cipher, 32);
    EXPECT_EQ(reader.DecryptBlock(), 32u);
    EXPECT_EQ(0, std::memcmp(reader.GetBlock(), plain.data(), 32));

    // A partial block is processed as whole words.
    writer.FillBlock(plain.data(), 5);
    writer.PadBlock();
    EXPECT_EQ(writer.GetBlockCount(), 5u);
    EXPECT_EQ(writer.EncryptBlock(), 8u);
    reader.FillBlock(writer.GetBlock(), 8);
    EXPECT_EQ(reader.DecryptBlock(), 8u);
    EXPECT_EQ(0, std::memcmp(reader.GetBlock(), plain.data(), 5));
    EXPECT_EQ(reader.GetBlock()[5], 0);
    EXPECT_EQ(writer.EncryptBlock(), 0u); // nothing held

    KGLSimpleCrypt32Context copy;
    copy.CopyKey(reader);
    EXPECT_EQ(copy.GetMultiplier(), reader.GetMultiplier());
    EXPECT_EQ(copy.GetPasswordHash(), reader.GetPasswordHash());
    EXPECT_EQ(0, std::memcmp(copy.GetKeyBlock(), reader.GetKeyBlock(), 32));
}

TEST(Crypt32StreamTest, RoundTripOverEverySplit)
{
    const size_t lengths[] = {0, 1, 5, 31, 32, 33, 511, 512, 513, 544, 5000};
    unsigned seed = 1;
    for (size_t n : lengths) {
        const std::vector<uint8_t> plain = RandomBytes(n, ++seed);
        uint32_t nMasked = 0;
        const std::vector<uint8_t> cipher = Encipher(plain, L"stream password", &nMasked, seed);
        ASSERT_EQ(cipher.size(), (n + 3) / 4 * 4) << n;
        if (n >= 4) {
            EXPECT_NE(std::vector<uint8_t>(cipher.begin(), cipher.begin() + 4),
                      std::vector<uint8_t>(plain.begin(), plain.begin() + 4));
        }
        // The deciphered stream is the plain data followed by zeros up to a
        // multiple of 4.
        std::vector<uint8_t> expected = plain;
        expected.resize(cipher.size(), 0);
        EXPECT_EQ(Decipher(cipher, L"stream password", nMasked, seed), expected) << n;
    }
}

TEST(Crypt32StreamTest, EachObjectCarriesItsOwnMultiplier)
{
    const std::vector<uint8_t> plain = RandomBytes(100, 99);
    uint32_t nMasked1 = 0, nMasked2 = 0;
    const std::vector<uint8_t> cipher1 = Encipher(plain, L"same", &nMasked1, 1);
    const std::vector<uint8_t> cipher2 = Encipher(plain, L"same", &nMasked2, 2);
    std::vector<uint8_t> expected = plain;
    EXPECT_EQ(Decipher(cipher1, L"same", nMasked1, 3), expected);
    EXPECT_EQ(Decipher(cipher2, L"same", nMasked2, 4), expected);
    // A wrong password is not detected; the data just comes out different.
    const std::vector<uint8_t> wrong = Decipher(cipher1, L"Same", nMasked1, 5);
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);
}

TEST(Crypt32StreamTest, RefusedWritesGiveShortCountsAndAFailingFlush)
{
    const std::vector<uint8_t> plain = RandomBytes(200, 11);
    {
        // Room for two blocks: of the second write only the 14 bytes that
        // completed the second block count; the third block is refused.
        MemorySink sink(64);
        KGLEncrypt32OutputStream stream(&sink);
        stream.SetPassword(L"full disk");
        stream.MakeMaskedMultiplier();
        EXPECT_EQ(stream.Write(plain.data(), 50), 50u);
        EXPECT_EQ(stream.Write(plain.data() + 50, 150), 64u - 50u);
        EXPECT_TRUE(stream.IsFailed());
        EXPECT_EQ(stream.Write(plain.data(), 10), 0u);
        EXPECT_EQ(stream.Flush(), 1);
        EXPECT_EQ(sink.m_bytes.size(), 64u);
    }
    {
        // Every block fits but the last partial one does not.
        MemorySink sink(32);
        KGLEncrypt32OutputStream stream(&sink);
        stream.SetPassword(L"full disk");
        stream.MakeMaskedMultiplier();
        EXPECT_EQ(stream.Write(plain.data(), 40), 40u);
        EXPECT_FALSE(stream.IsFailed());
        EXPECT_EQ(stream.Flush(), 1);
    }
    {
        // Without a destination nothing is taken.
        KGLEncrypt32OutputStream stream(nullptr);
        EXPECT_EQ(stream.Write(plain.data(), 40), 0u);
        EXPECT_EQ(stream.Flush(), 0);
    }
}

TEST(Crypt32StreamTest, KindTestsAndCastsReachTheKeyState)
{
    MemorySink sink;
    KGLEncrypt32OutputStream writer(&sink);
    KGLDecrypt32InputStream reader(nullptr);
    uint8_t buffer[8];
    EXPECT_EQ(reader.Read(buffer, sizeof(buffer)), 0u);

    EXPECT_TRUE(writer.IsKindOf(&KGLSimpleCrypt32Context::m_RuntimeClass));
    EXPECT_TRUE(writer.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
    EXPECT_TRUE(writer.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(writer.IsKindOf(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_TRUE(reader.IsKindOf(&KGLSimpleCrypt32Context::m_RuntimeClass));
    EXPECT_TRUE(reader.IsKindOf(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_EQ(writer.DynamicCast(&KGLSimpleCrypt32Context::m_RuntimeClass),
              static_cast<KGLSimpleCrypt32Context *>(&writer));
    EXPECT_EQ(reader.DynamicCast(&KGLSimpleCrypt32Context::m_RuntimeClass),
              static_cast<KGLSimpleCrypt32Context *>(&reader));
    EXPECT_STREQ(writer.GetClassName(), "Qorda::KGLEncrypt32OutputStream");
    EXPECT_STREQ(KGLSimpleCrypt32Context::GetClassNameText(), "Qorda::KGLSimpleCrypt32Context");
    EXPECT_TRUE(KGLSimpleCrypt32Context::NSLClassKindOf(&KGLSimpleCrypt32Context::m_RuntimeClass));
    EXPECT_FALSE(KGLSimpleCrypt32Context::NSLClassKindOf(&NSLObject::m_RuntimeClass));
}
