// The MD5 digest: the RFC 1321 suite, random data of many lengths added
// whole and split at the block edges, each against the system's own MD5
// (BCrypt) in the same run, a transform called directly, and the text form
// with the string's buffer kept or replaced.
#include "codec/kcl_md5_context.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"

#include "cipher_test_support.h"

#include <bcrypt.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using KovaraCL::MD5Context;

namespace {

using Digest = std::vector<uint8_t>;

Digest EngineDigest(const uint8_t *p, const std::vector<size_t> &pieces)
{
    MD5Context context;
    for (size_t n : pieces) {
        context.Update(p, static_cast<uint32_t>(n));
        p += n;
    }
    context.Finish();
    Digest digest(16);
    context.GetDigest(digest.data());
    return digest;
}

// The system's MD5 of the bytes; empty when the system has none.
Digest SystemDigest(const uint8_t *p, size_t n)
{
    Digest digest;
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
    if (::BCryptOpenAlgorithmProvider(&hAlgorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0)
        return digest;
    BCRYPT_HASH_HANDLE hHash = nullptr;
    if (::BCryptCreateHash(hAlgorithm, &hHash, nullptr, 0, nullptr, 0, 0) == 0) {
        Digest out(16);
        if (::BCryptHashData(hHash, const_cast<PUCHAR>(p), static_cast<ULONG>(n), 0) == 0 &&
            ::BCryptFinishHash(hHash, out.data(), 16, 0) == 0)
            digest = out;
        ::BCryptDestroyHash(hHash);
    }
    ::BCryptCloseAlgorithmProvider(hAlgorithm, 0);
    return digest;
}

std::string Hex(const Digest &digest)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : digest) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

std::wstring DigestText(MD5Context &context)
{
    KSystem::KString str;
    const wchar_t *p = context.GetDigestString(str);
    return p != nullptr ? std::wstring(p) : std::wstring();
}

} // namespace

TEST(MD5ContextTest, RfcSuite)
{
    struct Case
    {
        const char *pszMessage;
        const wchar_t *pwszDigest;
    };
    const Case cases[] = {
        {"", L"D41D8CD98F00B204E9800998ECF8427E"},
        {"a", L"0CC175B9C0F1B6A831C399E269772661"},
        {"abc", L"900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", L"F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", L"C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", L"D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         L"57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case &c : cases) {
        MD5Context context;
        context.Update(c.pszMessage, static_cast<uint32_t>(std::strlen(c.pszMessage)));
        context.Finish();
        EXPECT_EQ(DigestText(context), c.pwszDigest) << c.pszMessage;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(c.pszMessage);
        EXPECT_EQ(Hex(SystemDigest(p, std::strlen(c.pszMessage))), std::string(c.pwszDigest, c.pwszDigest + 32));
    }
}

// Every length from 0 to 300 (so every held count before the padding, 55,
// 56 and 63 among them), whole and split so that each block edge and the
// padding boundary fall inside or between pieces.
TEST(MD5ContextTest, AgreesWithTheSystemDigestForEveryLengthAndSplit)
{
    const std::vector<uint8_t> data = CipherTest::RandomBytes(300, 1321);
    ASSERT_EQ(SystemDigest(data.data(), 3).size(), 16u) << "the system offers no MD5";
    for (size_t n = 0; n <= data.size(); ++n) {
        const Digest expected = SystemDigest(data.data(), n);
        EXPECT_EQ(EngineDigest(data.data(), {n}), expected) << n;
        // The first piece leaves 55, 56 or 63 bytes held, or ends exactly
        // on a block edge; the second brings the rest.
        for (size_t first : {size_t(55), size_t(56), size_t(63), size_t(64), size_t(119), size_t(128)}) {
            if (first <= n) {
                EXPECT_EQ(EngineDigest(data.data(), {first, n - first}), expected) << n << " " << first;
            }
        }
        // Byte by byte, with empty pieces between.
        if (n % 37 == 0 || n == 64 || n == 128) {
            std::vector<size_t> pieces;
            for (size_t i = 0; i < n; ++i) {
                pieces.push_back(1);
                pieces.push_back(0);
            }
            EXPECT_EQ(EngineDigest(data.data(), pieces), expected) << n;
        }
    }
}

TEST(MD5ContextTest, AgreesWithTheSystemDigestOnMebibytes)
{
    const std::vector<uint8_t> data = CipherTest::RandomBytes((3u << 20) + 5, 77);
    const Digest expected = SystemDigest(data.data(), data.size());
    ASSERT_EQ(expected.size(), 16u);
    EXPECT_EQ(EngineDigest(data.data(), {data.size()}), expected);
    // Pieces of random sizes, up to 100 kB, none a multiple of 64 by design.
    std::mt19937 generator(5);
    std::vector<size_t> pieces;
    for (size_t done = 0; done < data.size();) {
        size_t n = std::uniform_int_distribution<size_t>(1, 100000)(generator);
        n = std::min(n, data.size() - done);
        pieces.push_back(n);
        done += n;
    }
    EXPECT_EQ(EngineDigest(data.data(), pieces), expected);
}

TEST(MD5ContextTest, TransformAndReuse)
{
    // "abc" padded by hand: one transform from the initial state gives its
    // digest, as Finish would.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;
    MD5Context context;
    context.Transform(block);
    EXPECT_EQ(context.m_pBlockWords, nullptr);
    EXPECT_EQ(DigestText(context), L"900150983CD24FB0D6963F7D28E17F72");

    // Initialize starts over, whatever came before.
    context.Update("xyz", 3);
    context.Initialize();
    context.Update("abc", 3);
    context.Finish();
    EXPECT_EQ(context.m_nByteCount, 3u);
    EXPECT_EQ(context.m_nHeld, 3u);
    EXPECT_EQ(DigestText(context), L"900150983CD24FB0D6963F7D28E17F72");
}

TEST(MD5ContextTest, DigestStringKeepsARoomyBufferAndReplacesASmallOne)
{
    MD5Context context;
    context.Finish();

    KSystem::KString roomy(L"a text of more than thirty-two characters, to be overwritten");
    const uint32_t nCapacity = roomy.GetCapacity();
    ASSERT_GT(nCapacity, 33u);
    const wchar_t *pBuffer = roomy.GetBuffer();
    EXPECT_EQ(context.GetDigestString(roomy), pBuffer);
    EXPECT_EQ(roomy.GetCapacity(), nCapacity);
    EXPECT_EQ(roomy.GetLength(), 32u);
    EXPECT_EQ(std::wstring(roomy.GetBuffer()), L"D41D8CD98F00B204E9800998ECF8427E");

    // Capacity 33 (32 units and the terminator) is kept; 32 is replaced by
    // a buffer of 33.
    KSystem::KString exact(L"0123456789012345678901234567890X");
    ASSERT_EQ(exact.GetCapacity(), 33u);
    pBuffer = exact.GetBuffer();
    EXPECT_EQ(context.GetDigestString(exact), pBuffer);
    KSystem::KString small(L"012345678901234567890123456789X");
    ASSERT_EQ(small.GetCapacity(), 32u);
    const wchar_t *p = context.GetDigestString(small);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(small.GetCapacity(), 33u);
    EXPECT_EQ(small.GetLength(), 32u);
    EXPECT_EQ(p[32], 0);
    EXPECT_EQ(std::wstring(p), L"D41D8CD98F00B204E9800998ECF8427E");

    KSystem::KString empty;
    EXPECT_EQ(std::wstring(context.GetDigestString(empty)), L"D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(empty.GetCapacity(), 33u);
}

TEST(MD5ContextTest, ClassRecord)
{
    EXPECT_STREQ(MD5Context::GetClassNameText(), "KovaraCL::MD5Context");
    EXPECT_TRUE(MD5Context::NSLClassKindOf(&MD5Context::m_RuntimeClass));
    EXPECT_FALSE(MD5Context::NSLClassKindOf(&NSLObject::m_RuntimeClass));
    MD5Context context;
    EXPECT_EQ(MD5Context::NSLClassCast(&context, &MD5Context::m_RuntimeClass), &context);
    EXPECT_EQ(MD5Context::NSLClassCast(&context, &NSLObject::m_RuntimeClass), nullptr);
}
