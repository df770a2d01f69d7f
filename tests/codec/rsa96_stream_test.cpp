// The RSA96 key state and cipher streams: the password's masks and
// exponent, key generation and the masked public key, the block transforms
// against the arithmetic they stand for, the stream's block counts and
// fill, round trips of many sizes in one write and in many, a source cut
// inside a block, and a destination that refuses bytes.
#include "codec/kgl_rsa96_stream.h"

#include "codec/kcl_crc32_context.h"

#include "cipher_test_support.h"
#include "tests/support/codec/code_stream_helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using CipherTest::RandomBytes;
using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;
using Qorda::KGLDecryptRSA96InputStream;
using Qorda::KGLEncryptRSA96OutputStream;
using Qorda::RSA96CryptContext;
using Qorda::RSA96Number;

namespace {

const wchar_t kPassword[] = L"パスワード1";

RSA96Number Low96(const uint8_t *p)
{
    RSA96Number x = RSA96Number::FromValue(0);
    for (int i = 0; i < 12; ++i)
        x.m_nWords[i / 4] |= static_cast<uint32_t>(p[i]) << (8 * (i % 4));
    return x;
}

// One receiver per password for the whole suite: key generation is the
// slow part.
struct Receiver
{
    RSA96CryptContext context;
    uint8_t key[12];
};

class RSA96StreamTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pPlain = new Receiver;
        s_pPlain->context.SetPassword(nullptr);
        ASSERT_EQ(s_pPlain->context.GenerateKey(s_pPlain->key), 0);
        s_pMasked = new Receiver;
        s_pMasked->context.SetPassword(kPassword);
        ASSERT_EQ(s_pMasked->context.GenerateKey(s_pMasked->key), 0);
    }
    static void TearDownTestSuite()
    {
        delete s_pPlain;
        delete s_pMasked;
        s_pPlain = s_pMasked = nullptr;
    }

    // Enciphers through a stream in writes of random size (or one write).
    static std::vector<uint8_t> Encipher(const std::vector<uint8_t> &plain, const wchar_t *pwszPassword,
                                         const uint8_t *pKey, unsigned seed, bool bOneWrite)
    {
        MemoryOutput sink;
        KGLEncryptRSA96OutputStream stream(&sink);
        stream.SetPassword(pwszPassword);
        stream.SetPublicKey(pKey);
        if (bOneWrite) {
            EXPECT_EQ(stream.Write(plain.data(), static_cast<uint32_t>(plain.size())), plain.size());
        } else {
            std::mt19937 generator(seed);
            for (size_t nDone = 0; nDone < plain.size();) {
                const size_t n = std::min<size_t>(generator() % 150, plain.size() - nDone);
                EXPECT_EQ(stream.Write(plain.data() + nDone, static_cast<uint32_t>(n)), n);
                nDone += n;
            }
        }
        EXPECT_EQ(stream.Flush(), 0);
        return sink.m_data;
    }

    // Deciphers a whole stream, the source handing out nPiece bytes at a
    // time and the reader asking for nAsk at a time.
    static std::vector<uint8_t> Decipher(const std::vector<uint8_t> &cipher, const RSA96CryptContext &key,
                                         uint32_t nPiece, uint32_t nAsk)
    {
        MemoryInput source(cipher, nPiece);
        KGLDecryptRSA96InputStream stream(&source);
        static_cast<RSA96CryptContext &>(stream) = key;
        std::vector<uint8_t> out;
        std::vector<uint8_t> buffer(nAsk);
        for (;;) {
            const uint32_t n = stream.Read(buffer.data(), nAsk);
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
            if (n < nAsk) {
                EXPECT_EQ(stream.Read(buffer.data(), nAsk), 0u); // the end stays the end
                break;
            }
        }
        return out;
    }

    // The plain bytes with the sender's fill: up to a multiple of 11 with
    // 0xFF.
    static std::vector<uint8_t> Filled(std::vector<uint8_t> plain)
    {
        while (plain.size() % 11 != 0)
            plain.push_back(0xFF);
        return plain;
    }

    static Receiver *s_pPlain;
    static Receiver *s_pMasked;
};

Receiver *RSA96StreamTest::s_pPlain = nullptr;
Receiver *RSA96StreamTest::s_pMasked = nullptr;

} // namespace

TEST(RSA96CryptContextTest, NullOrEmptyPasswordGivesZeroMasksAndExponent65537)
{
    for (const wchar_t *pwszPassword : {static_cast<const wchar_t *>(nullptr), L""}) {
        RSA96CryptContext context;
        context.SetPassword(L"something else first");
        context.SetPassword(pwszPassword);
        EXPECT_TRUE(context.GetBlockMask().IsZero());
        EXPECT_TRUE(context.GetKeyMask().IsZero());
        EXPECT_EQ(context.GetPublicExponent(), RSA96Number::FromValue(65537));
        EXPECT_TRUE(context.GetModulus().IsZero());
        EXPECT_TRUE(context.GetPrivateExponent().IsZero());
    }
}

// The masks are part of the wire form: these values were worked out apart
// from the engine (the CRC-32 of each password's UTF-8 bytes, each unit
// encoded on its own, through the chains of qorda_cipher_settings.h), and a
// change to any of them makes every stream enciphered so far unreadable.
TEST(RSA96CryptContextTest, PasswordMasksAndExponent)
{
    struct Case
    {
        const wchar_t *pwszPassword;
        uint32_t block[3];
        uint32_t key[3];
        uint32_t e;
    };
    const Case cases[] = {
        // XOR of the units 0x1F: 65567 is composite, the next prime 65579.
        {L"password", {0x020717F1u, 0x1EF02974u, 0x65A230EBu}, {0x35C246D5u, 0xFEA2E664u, 0x1B05520Fu}, 65579},
        {L"パスワード1", {0x5C21C812u, 0x9012E8F3u, 0xB21D7162u}, {0x2F8F3D16u, 0x2C270DEBu, 0x730F4D9Eu}, 77969},
        // A surrogate pair: each half becomes three bytes of its own.
        {L"\U0001F600x", {0xA4C90B66u, 0x6BA5161Fu, 0x8F5F2BEEu}, {0x845592EAu, 0x32A6A1B7u, 0xA685B80Au}, 67141},
    };
    for (const Case &c : cases) {
        RSA96CryptContext context;
        context.SetPassword(c.pwszPassword);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(context.GetBlockMask().m_nWords[i], c.block[i]) << i;
            EXPECT_EQ(context.GetKeyMask().m_nWords[i], c.key[i]) << i;
            EXPECT_EQ(context.GetBlockMask().m_nWords[i + 3], 0u);
            EXPECT_EQ(context.GetKeyMask().m_nWords[i + 3], 0u);
        }
        EXPECT_EQ(context.GetPublicExponent(), RSA96Number::FromValue(c.e));
    }
    // The first key-mask word is the standard CRC-32 of the bytes.
    RSA96CryptContext context;
    context.SetPassword(L"123456789");
    EXPECT_EQ(context.GetKeyMask().m_nWords[0], 0xCBF43926u);
}

TEST(RSA96CryptContextTest, IsPrimeSmall)
{
    for (uint32_t n : {2u, 3u, 71u, 73u, 65537u, 65539u, 4294967291u})
        EXPECT_TRUE(RSA96CryptContext::IsPrimeSmall(n)) << n;
    for (uint32_t n : {0u, 1u, 4u, 91u, 561u, 1105u, 41041u, 65567u, 4294967295u})
        EXPECT_FALSE(RSA96CryptContext::IsPrimeSmall(n)) << n;
}

TEST(RSA96CryptContextTest, GenerateKeyNeedsAnExponent)
{
    RSA96CryptContext context;
    uint8_t key[12] = {1, 2, 3};
    EXPECT_EQ(context.GenerateKey(key), 1);
    EXPECT_EQ(key[0], 1);
    EXPECT_FALSE(context.HasModulus());
    uint8_t plain[11] = {}, cipher[12];
    EXPECT_EQ(context.EncryptBlock(plain, cipher), 1);
    EXPECT_EQ(context.DecryptBlock(cipher, plain), 1);
}

TEST(RSA96CryptContextTest, RandomPrimesHaveTheirForm)
{
    RSA96Number p, q;
    ASSERT_EQ(RSA96CryptContext::MakeRandomPrime(&p), 0);
    ASSERT_EQ(RSA96CryptContext::MakeRandomPrime(&q), 0);
    for (const RSA96Number &x : {p, q}) {
        EXPECT_EQ(x.BitLength(), 48u);
        EXPECT_TRUE(RSA96Number::IsPrime(x));
    }
    EXPECT_NE(p, q); // drawn from the system's source, not the clock
}

TEST_F(RSA96StreamTest, GeneratedKeyAndMaskedPublicKey)
{
    for (const Receiver *pReceiver : {s_pPlain, s_pMasked}) {
        const RSA96CryptContext &receiver = pReceiver->context;
        const RSA96Number &n = receiver.GetModulus();
        EXPECT_GE(n.BitLength(), 95u);
        EXPECT_LE(n.BitLength(), 96u);
        EXPECT_FALSE(receiver.GetPrivateExponent().IsZero());
        EXPECT_LT(receiver.GetPrivateExponent().Compare(n), 0);
        // The handed-out key is n XOR the key mask.
        RSA96Number key = Low96(pReceiver->key);
        key.Xor(receiver.GetKeyMask());
        EXPECT_EQ(key, n);
        // e d = 1 modulo the group order: every residue comes back.
        std::mt19937 generator(1);
        for (int i = 0; i < 4; ++i) {
            RSA96Number m = RSA96Number::FromValue(generator());
            m.m_nWords[1] = generator();
            m.m_nWords[2] = generator();
            RSA96Number::Divide(m, n, nullptr, &m);
            const RSA96Number c = RSA96Number::PowerMod(m, receiver.GetPublicExponent(), n);
            EXPECT_EQ(RSA96Number::PowerMod(c, receiver.GetPrivateExponent(), n), m);
        }
    }
    // Read back with the same password: the generator's modulus; with
    // another, a different one.
    RSA96CryptContext same, other;
    same.SetPassword(kPassword);
    same.SetPublicKey(s_pMasked->key);
    EXPECT_EQ(same.GetModulus(), s_pMasked->context.GetModulus());
    other.SetPassword(L"パスワード2");
    other.SetPublicKey(s_pMasked->key);
    EXPECT_NE(other.GetModulus(), s_pMasked->context.GetModulus());
    EXPECT_TRUE(other.HasModulus());
    // Without a password the key is n itself.
    RSA96CryptContext plain;
    plain.SetPassword(nullptr);
    plain.SetPublicKey(s_pPlain->key);
    EXPECT_EQ(plain.GetModulus(), s_pPlain->context.GetModulus());
}

TEST_F(RSA96StreamTest, BlocksAreMaskedTextbookRSA)
{
    std::vector<uint8_t> plain = RandomBytes(11, 7);
    plain[10] = 0xFF; // the top byte of m is the block's last one
    RSA96Number m = RSA96Number::FromValue(0);
    for (int i = 0; i < 11; ++i)
        m.m_nWords[i / 4] |= static_cast<uint32_t>(plain[i]) << (8 * (i % 4));
    for (const Receiver *pReceiver : {s_pPlain, s_pMasked}) {
        const RSA96CryptContext &receiver = pReceiver->context;
        uint8_t cipher[12], back[11];
        ASSERT_EQ(receiver.EncryptBlock(plain.data(), cipher), 0);
        RSA96Number c = Low96(cipher);
        c.Xor(receiver.GetBlockMask());
        EXPECT_EQ(c, RSA96Number::PowerMod(m, receiver.GetPublicExponent(), receiver.GetModulus()));
        ASSERT_EQ(receiver.DecryptBlock(cipher, back), 0);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 11), plain);
    }
}

TEST_F(RSA96StreamTest, BlockCountsAndFill)
{
    struct Case
    {
        size_t nPlain;
        size_t nCipher;
    };
    const Case cases[] = {{0, 0}, {1, 12}, {11, 12}, {12, 24}, {131, 144}, {132, 144}, {133, 156}, {264, 288}};
    for (const Case &c : cases) {
        const std::vector<uint8_t> plain = RandomBytes(c.nPlain, 11);
        const std::vector<uint8_t> cipher = Encipher(plain, kPassword, s_pMasked->key, 1, true);
        EXPECT_EQ(cipher.size(), c.nCipher) << c.nPlain;
        const std::vector<uint8_t> back = Decipher(cipher, s_pMasked->context, 1000, 500);
        EXPECT_EQ(back, Filled(plain)) << c.nPlain;
    }
    // 12 bytes: 24 cipher bytes read back as 22, the last 10 the fill.
    const std::vector<uint8_t> plain = RandomBytes(12, 3);
    const std::vector<uint8_t> back = Decipher(Encipher(plain, nullptr, s_pPlain->key, 1, true), s_pPlain->context, 24, 100);
    ASSERT_EQ(back.size(), 22u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 12, back.end()), std::vector<uint8_t>(10, 0xFF));
}

TEST_F(RSA96StreamTest, RoundTripsInOneWriteAndInMany)
{
    const size_t sizes[] = {10, 143, 144, 145, 1000, 2000};
    unsigned seed = 0;
    for (size_t n : sizes) {
        const std::vector<uint8_t> plain = RandomBytes(n, 100 + n);
        const std::vector<uint8_t> one = Encipher(plain, kPassword, s_pMasked->key, ++seed, true);
        const std::vector<uint8_t> many = Encipher(plain, kPassword, s_pMasked->key, ++seed, false);
        EXPECT_EQ(one, many) << n; // the wire form does not depend on the writes
        EXPECT_EQ(one.size(), (n + 10) / 11 * 12);
        for (uint32_t nPiece : {1u, 13u, 1000u})
            EXPECT_EQ(Decipher(one, s_pMasked->context, nPiece, 1 + (nPiece * 7) % 300), Filled(plain))
                << n << " " << nPiece;
    }
    // With the wrong password the data comes back garbled, not refused.
    const std::vector<uint8_t> plain = RandomBytes(200, 9);
    const std::vector<uint8_t> cipher = Encipher(plain, L"wrong", s_pMasked->key, 1, true);
    const std::vector<uint8_t> back = Decipher(cipher, s_pMasked->context, 1000, 1000);
    EXPECT_EQ(back.size(), Filled(plain).size());
    EXPECT_NE(back, Filled(plain));
}

TEST_F(RSA96StreamTest, SourceCutInsideABlock)
{
    const std::vector<uint8_t> plain = RandomBytes(300, 4); // 28 blocks, 336 cipher bytes
    std::vector<uint8_t> cipher = Encipher(plain, kPassword, s_pMasked->key, 1, true);
    ASSERT_EQ(cipher.size(), 336u);
    for (size_t nCut : {size_t(1), size_t(5), size_t(11), size_t(12 + 7), size_t(144 + 3)}) {
        const std::vector<uint8_t> cut(cipher.begin(), cipher.end() - nCut);
        const size_t nWhole = cut.size() / 12;
        const std::vector<uint8_t> back = Decipher(cut, s_pMasked->context, 50, 64);
        ASSERT_EQ(back.size(), nWhole * 11) << nCut;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << nCut;
    }
}

// A sending stream whose destination accepts nLimit bytes in all.
struct LimitedSender
{
    LimitedSender(size_t nLimit, const wchar_t *pwszPassword, const uint8_t *pKey) : stream(&sink)
    {
        sink.m_nLimit = nLimit;
        stream.SetPassword(pwszPassword);
        stream.SetPublicKey(pKey);
    }
    MemoryOutput sink;
    KGLEncryptRSA96OutputStream stream;
};

TEST_F(RSA96StreamTest, RefusingDestinationShowsInWriteAndFlush)
{
    const std::vector<uint8_t> plain = RandomBytes(400, 5);
    {
        // Room for the first batch and 50 bytes: the second batch fails and
        // its bytes are not counted.
        LimitedSender sender(144 + 50, kPassword, s_pMasked->key);
        EXPECT_EQ(sender.stream.Write(plain.data(), 400), 132u);
        EXPECT_TRUE(sender.stream.IsFailed());
        EXPECT_EQ(sender.stream.Write(plain.data(), 10), 0u);
        EXPECT_EQ(sender.stream.Flush(), 1);
    }
    {
        // A batch filled over two writes: the second write reports only its
        // bytes before the batch.
        LimitedSender sender(0, kPassword, s_pMasked->key);
        EXPECT_EQ(sender.stream.Write(plain.data(), 100), 100u);
        EXPECT_EQ(sender.stream.Write(plain.data() + 100, 50), 0u);
        EXPECT_EQ(sender.stream.Flush(), 1);
    }
    {
        // Held bytes refused at the end.
        LimitedSender sender(20, nullptr, s_pPlain->key);
        EXPECT_EQ(sender.stream.Write(plain.data(), 30), 30u);
        EXPECT_EQ(sender.sink.m_data.size(), 0u);
        EXPECT_EQ(sender.stream.Flush(), 1);
        EXPECT_EQ(sender.stream.Flush(), 1);
    }
}

TEST_F(RSA96StreamTest, StreamsWithoutAKeyCarryNothing)
{
    MemoryOutput sink;
    KGLEncryptRSA96OutputStream writer(&sink);
    writer.SetPassword(kPassword);
    uint8_t bytes[20] = {};
    EXPECT_EQ(writer.Write(bytes, 20), 0u);
    EXPECT_EQ(writer.Flush(), 0);
    EXPECT_TRUE(sink.m_data.empty());

    // A sending-side key (no private exponent) cannot decipher.
    MemoryInput source(std::vector<uint8_t>(48, 1));
    KGLDecryptRSA96InputStream reader(&source);
    reader.SetPassword(kPassword);
    reader.SetPublicKey(s_pMasked->key);
    EXPECT_EQ(reader.Read(bytes, 20), 0u);
}

TEST(RSA96StreamClassTest, ClassRecordsAndKeyStateCast)
{
    MemoryOutput sink;
    MemoryInput source({});
    KGLEncryptRSA96OutputStream writer(&sink);
    KGLDecryptRSA96InputStream reader(&source);
    EXPECT_STREQ(writer.GetClassName(), "Qorda::KGLEncryptRSA96OutputStream");
    EXPECT_STREQ(reader.GetClassName(), "Qorda::KGLDecryptRSA96InputStream");
    EXPECT_STREQ(RSA96CryptContext::GetClassNameText(), "Qorda::RSA96CryptContext");
    for (NSLObject *pObject : {static_cast<NSLObject *>(&writer), static_cast<NSLObject *>(&reader)}) {
        EXPECT_TRUE(pObject->IsKindOf(&RSA96CryptContext::m_RuntimeClass));
        EXPECT_TRUE(pObject->IsKindOf(&NSLObject::m_RuntimeClass));
        EXPECT_FALSE(pObject->IsKindOf(&KovaraCL::CRC32Context::m_RuntimeClass));
    }
    EXPECT_TRUE(writer.IsKindOf(&KSystem::KOutputStream::m_RuntimeClass));
    EXPECT_TRUE(reader.IsKindOf(&KSystem::KInputStream::m_RuntimeClass));
    EXPECT_EQ(writer.DynamicCast(&RSA96CryptContext::m_RuntimeClass), static_cast<RSA96CryptContext *>(&writer));
    EXPECT_EQ(reader.DynamicCast(&RSA96CryptContext::m_RuntimeClass), static_cast<RSA96CryptContext *>(&reader));
    RSA96CryptContext context;
    EXPECT_EQ(RSA96CryptContext::NSLClassCast(&context, &RSA96CryptContext::m_RuntimeClass), &context);
    EXPECT_FALSE(RSA96CryptContext::NSLClassKindOf(&NSLObject::m_RuntimeClass));
}
