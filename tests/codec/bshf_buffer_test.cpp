// The block-shuffle cipher: key set-up and stretching, the bit places of the
// walk (including its collision steps), the round trip for every password
// length class, and that consecutive equal blocks encipher differently.
#include "codec/qdi_bshf_buffer.h"
#include "codec/qorda_cipher_settings.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> KeyBytes(const QDIBshfBuffer &buffer)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<const char *>(buffer.GetKey()));
    return std::vector<uint8_t>(p, p + buffer.GetKey().GetLength());
}

// The key a short password must stretch to.
std::vector<uint8_t> StretchedKey(const std::string &text)
{
    std::vector<uint8_t> key(text.begin(), text.end());
    key.push_back(QDI_BSHF_KEY_SEPARATOR);
    const size_t nBase = key.size();
    for (size_t i = nBase; i < 32; ++i)
        key.push_back(static_cast<uint8_t>(key[i % nBase] + key[i - 1]));
    return key;
}

void SetPlace(uint8_t *pBlock, unsigned nPlace)
{
    pBlock[nPlace / 8] |= static_cast<uint8_t>(0x80 >> (nPlace % 8));
}

int CountBits(const uint8_t *pBlock)
{
    int n = 0;
    for (int i = 0; i < 32; ++i)
        n += __builtin_popcount(pBlock[i]);
    return n;
}

// Enciphers a zero block to move the key position on by one.
void SkipBlock(QDIBshfBuffer &buffer)
{
    std::memset(buffer.GetInputBlock(), 0, 32);
    ASSERT_TRUE(buffer.EncodeBuffer());
}

} // namespace

TEST(BshfBufferTest, KeySetUp)
{
    QDIBshfBuffer buffer;
    EXPECT_FALSE(buffer.HasKey());
    EXPECT_FALSE(buffer.EncodeBuffer());
    EXPECT_FALSE(buffer.DecodeBuffer());

    const std::string s31(31, 'x'), s32(32, 'y'), s40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_TRUE(buffer.SetPassword(s31.c_str()));
    EXPECT_EQ(KeyBytes(buffer), StretchedKey(s31)); // the separator only
    ASSERT_TRUE(buffer.SetPassword(s32.c_str()));
    EXPECT_EQ(KeyBytes(buffer), std::vector<uint8_t>(s32.begin(), s32.end()));
    ASSERT_TRUE(buffer.SetPassword(s40.c_str()));
    EXPECT_EQ(KeyBytes(buffer), std::vector<uint8_t>(s40.begin(), s40.end()));
    ASSERT_TRUE(buffer.SetPassword("a"));
    EXPECT_EQ(KeyBytes(buffer), StretchedKey("a"));

    // Null and empty passwords both take the default key.
    const std::vector<uint8_t> defaultKey = StretchedKey(std::string(1, QDI_BSHF_DEFAULT_KEY));
    ASSERT_TRUE(buffer.SetPassword(nullptr));
    EXPECT_EQ(KeyBytes(buffer), defaultKey);
    ASSERT_TRUE(buffer.SetPassword(""));
    EXPECT_EQ(KeyBytes(buffer), defaultKey);
    EXPECT_EQ(buffer.GetKeyPosition(), 0u);
}

TEST(BshfBufferTest, DefaultKeySetting)
{
    EXPECT_EQ(QDIBshfBuffer::GetDefaultKey(), QDI_BSHF_DEFAULT_KEY);
    EXPECT_FALSE(QDIBshfBuffer::SetDefaultKey('\x01'));
    EXPECT_FALSE(QDIBshfBuffer::SetDefaultKey('\x7F'));
    ASSERT_TRUE(QDIBshfBuffer::SetDefaultKey('z'));
    QDIBshfBuffer buffer;
    ASSERT_TRUE(buffer.SetPassword(nullptr));
    EXPECT_EQ(KeyBytes(buffer), StretchedKey("z"));
    ASSERT_TRUE(QDIBshfBuffer::SetDefaultKey(QDI_BSHF_DEFAULT_KEY));
    EXPECT_EQ(QDIBshfBuffer::GetDefaultKey(), QDI_BSHF_DEFAULT_KEY);
}

// The first places of a block follow the key bytes from the key position;
// a place already taken moves the walk to the next bit, and off the last bit
// of a byte to the first bit two bytes on.
TEST(BshfBufferTest, PlacesFollowTheKey)
{
    // A 30-byte password starting with 0x59: the stretched key's byte 30 is
    // the separator 0xA7 and byte 31 is 0x59 + 0xA7 = 0, so the block at key
    // position 30 places bit 0 at 0xA7 (the last bit of byte 20) and bit 1
    // at the same place again, which steps on to the first bit of byte 22.
    static_assert(QDI_BSHF_KEY_SEPARATOR == 0xA7, "the case below is built for this separator");
    std::string password(30, 'q');
    password[0] = 0x59;
    QDIBshfBuffer buffer;
    ASSERT_TRUE(buffer.SetPassword(password.c_str()));
    ASSERT_EQ(KeyBytes(buffer)[31], 0);

    // Block at key position 0: P(0) = key[0], P(1) = key[0] + key[1].
    uint8_t *pIn = buffer.GetInputBlock();
    std::memset(pIn, 0, 32);
    SetPlace(pIn, 0x59);
    SetPlace(pIn, (0x59 + 'q') & 0xFF);
    ASSERT_TRUE(buffer.EncodeBuffer());
    EXPECT_EQ(buffer.GetOutputBlock()[0], 0xC0);
    EXPECT_EQ(CountBits(buffer.GetOutputBlock()), 2);

    for (int i = 1; i < 30; ++i)
        SkipBlock(buffer);
    ASSERT_EQ(buffer.GetKeyPosition(), 30u);
    std::memset(pIn, 0, 32);
    SetPlace(pIn, 0xA7);
    SetPlace(pIn, 0xB0);
    ASSERT_TRUE(buffer.EncodeBuffer());
    EXPECT_EQ(buffer.GetOutputBlock()[0], 0xC0);
    EXPECT_EQ(CountBits(buffer.GetOutputBlock()), 2);

    // Key position 31 places bit 0 at key[31] = 0, then wraps to 0.
    std::memset(pIn, 0, 32);
    SetPlace(pIn, 0);
    ASSERT_TRUE(buffer.EncodeBuffer());
    EXPECT_EQ(buffer.GetOutputBlock()[0], 0x80);
    EXPECT_EQ(buffer.GetKeyPosition(), 0u);
}

// Every block of every key tried is a permutation of the 256 places: each
// single bit comes out as a single bit at a distinct place, and the walk
// ends (a walk that looped would hang here).
TEST(BshfBufferTest, PlaceWalkIsAPermutationForEveryKey)
{
    std::mt19937 generator(115);
    std::uniform_int_distribution<int> byteValue(1, 255);
    std::uniform_int_distribution<int> length(0, 48);
    std::vector<std::string> passwords = {"", std::string(32, '\x01'), std::string(32, '\xFF'),
                                          std::string(64, '\x08'), std::string(32, '\x80')};
    for (int n = 0; n < 200; ++n) {
        std::string text(length(generator), 'x');
        for (char &c : text)
            c = static_cast<char>(byteValue(generator));
        passwords.push_back(text);
    }
    for (const std::string &password : passwords) {
        QDIBshfBuffer buffer;
        ASSERT_TRUE(buffer.SetPassword(password.c_str()));
        const uint32_t nKeyLength = buffer.GetKey().GetLength();
        // At each key position in turn, a full block deciphers to a full
        // block only when the places are all distinct.
        for (uint32_t p = 0; p < nKeyLength; ++p) {
            uint8_t *pIn = buffer.GetInputBlock();
            std::memset(pIn, 0xFF, 32);
            ASSERT_TRUE(buffer.DecodeBuffer());
            for (int i = 0; i < 32; ++i)
                ASSERT_EQ(buffer.GetOutputBlock()[i], 0xFF) << "password length " << password.size();
        }
        // Single bits, each at its own key position, each land as one bit.
        for (unsigned bit = 0; bit < 256; bit += 37) {
            uint8_t *pIn = buffer.GetInputBlock();
            std::memset(pIn, 0, 32);
            SetPlace(pIn, bit);
            ASSERT_TRUE(buffer.EncodeBuffer());
            ASSERT_EQ(CountBits(buffer.GetOutputBlock()), 1);
        }
    }
}

TEST(BshfBufferTest, RoundTripForEveryPasswordLength)
{
    std::mt19937 generator(32);
    std::uniform_int_distribution<int> byteValue(0, 255);
    const std::string passwords[] = {"", "p", std::string(31, 'r'), std::string(32, 's'),
                                     "forty bytes of password text, no less!!!"};
    ASSERT_EQ(passwords[4].size(), 40u);
    for (const std::string &password : passwords) {
        QDIBshfBuffer encoder, decoder;
        ASSERT_TRUE(encoder.SetPassword(password.c_str()));
        ASSERT_TRUE(decoder.SetPassword(password.c_str()));
        // More blocks than the longest key, so the key position wraps.
        for (int block = 0; block < 90; ++block) {
            uint8_t plain[32];
            for (uint8_t &b : plain)
                b = static_cast<uint8_t>(byteValue(generator));
            std::memcpy(encoder.GetInputBlock(), plain, 32);
            ASSERT_TRUE(encoder.EncodeBuffer());
            std::memcpy(decoder.GetInputBlock(), encoder.GetOutputBlock(), 32);
            ASSERT_TRUE(decoder.DecodeBuffer());
            ASSERT_EQ(0, std::memcmp(decoder.GetOutputBlock(), plain, 32))
                << "password length " << password.size() << ", block " << block;
        }
    }
}

// One byte of data completed with 31 zero bytes is one enciphered block;
// deciphering it gives the byte back with the zeros behind it.
TEST(BshfBufferTest, OneByteInOneBlock)
{
    QDIBshfBuffer encoder, decoder;
    ASSERT_TRUE(encoder.SetPassword("one"));
    ASSERT_TRUE(decoder.SetPassword("one"));
    std::memset(encoder.GetInputBlock(), 0, 32);
    encoder.GetInputBlock()[0] = 0xA5;
    ASSERT_TRUE(encoder.EncodeBuffer());
    EXPECT_EQ(CountBits(encoder.GetOutputBlock()), 4);
    std::memcpy(decoder.GetInputBlock(), encoder.GetOutputBlock(), 32);
    ASSERT_TRUE(decoder.DecodeBuffer());
    EXPECT_EQ(decoder.GetOutputBlock()[0], 0xA5);
    for (int i = 1; i < 32; ++i)
        EXPECT_EQ(decoder.GetOutputBlock()[i], 0);
}

TEST(BshfBufferTest, EqualBlocksEncipherDifferently)
{
    QDIBshfBuffer buffer;
    ASSERT_TRUE(buffer.SetPassword("same blocks"));
    std::vector<std::vector<uint8_t>> outputs;
    for (int block = 0; block < 3; ++block) {
        for (int i = 0; i < 32; ++i)
            buffer.GetInputBlock()[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_TRUE(buffer.EncodeBuffer());
        outputs.emplace_back(buffer.GetOutputBlock(), buffer.GetOutputBlock() + 32);
    }
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1], outputs[2]);
    EXPECT_NE(outputs[0], outputs[2]);
}
