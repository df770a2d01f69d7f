// Character sets of byte texts and Base64: names, detection, encoding and
// decoding in the five sets, and Base64 with its variant alphabet.
#include "common/kovara/ksys_text_encoding.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KArray;
using KSystem::KString;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes ToBytes(const KArray<uint8_t> &array)
{
    return array.GetLength() != 0 ? Bytes(array.GetBuffer(), array.GetBuffer() + array.GetLength())
                                  : Bytes();
}

std::wstring Text(const KString &s)
{
    return s.GetBuffer() != nullptr ? std::wstring(s.GetBuffer(), s.GetLength()) : std::wstring();
}

const uint8_t ESC = 0x1B;

} // namespace

TEST(TextEncoding, CharsetNamesAndCodes)
{
    const wchar_t *names[] = {L"shift_jis", L"utf-8", L"iso-2022-jp", L"euc-jp", L"utf-16"};
    for (int code = 0; code < 5; ++code) {
        EXPECT_STREQ(names[code], KSystem::CharsetName(code));
        EXPECT_EQ(code, KSystem::CharsetFromName(names[code]));
    }
    EXPECT_EQ(nullptr, KSystem::CharsetName(5));
    EXPECT_EQ(nullptr, KSystem::CharsetName(-1));
    EXPECT_EQ(1, KSystem::CharsetFromName(L"UTF-8"));
    EXPECT_EQ(0, KSystem::CharsetFromName(L"Shift_JIS"));
    EXPECT_EQ(-1, KSystem::CharsetFromName(L"latin-1"));
    EXPECT_EQ(-1, KSystem::CharsetFromName(L"utf-"));
    EXPECT_EQ(-1, KSystem::CharsetFromName(L"utf-88"));
    EXPECT_EQ(-1, KSystem::CharsetFromName(L""));
    EXPECT_EQ(-1, KSystem::CharsetFromName(nullptr));
}

TEST(TextEncoding, DetectCharsetCases)
{
    struct Case
    {
        Bytes bytes;
        int code;
    };
    const Case cases[] = {
        {{'a', 'b', 'c'}, 1},
        {{0xEF, 0xBB, 0xBF, 0x82, 0xA0}, 1},
        {{0xFF, 0xFE, 'a', 0}, 4},
        {{'a', ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B', 'b'}, 2},
        {{0x82, 0xA0}, 0},
        {{0xA4, 0xA2, 0x41}, 3},
        {{0xA4, 0xA2}, 1},  // every multi-byte set still fits
        {{0xE3, 0x81, 0x82, 0x20}, 1},
        {{0xE3, 0x81, 0x82}, 0},  // an open Shift-JIS lead byte at the end counts for nothing
        {{0x82, 0x20}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.code, KSystem::DetectCharset(c.bytes.data(), static_cast<int>(c.bytes.size())))
            << ::testing::PrintToString(c.bytes);

    EXPECT_EQ(-1, KSystem::DetectCharset(nullptr, 4));
    EXPECT_EQ(1, KSystem::DetectCharset("\x82", 0));
    // A negative length stops at the first zero byte.
    EXPECT_EQ(0, KSystem::DetectCharset("\x82\xA0\0\x20"));
    EXPECT_EQ(1, KSystem::DetectCharset(""));
}

// Random bytes of many lengths always give one of the answers, and the
// whole text is looked at at most once; every decoder takes them too, and
// Base64 decoding of random text stays inside its array.
TEST(TextEncoding, DetectCharsetOfRandomBytesTerminates)
{
    uint32_t seed = 0x5EED1234u;
    for (int length = 0; length <= 300; ++length)
        for (int round = 0; round < 20; ++round) {
            Bytes bytes(static_cast<size_t>(length));
            for (uint8_t &b : bytes) {
                seed = seed * 1664525u + 1013904223u;
                b = static_cast<uint8_t>(seed >> 24);
                if (round % 5 == 0 && (seed & 7) == 0)
                    b = ESC;
            }
            const int code = KSystem::DetectCharset(bytes.data(), length);
            ASSERT_TRUE(code >= -1 && code <= 4) << code;
            if (round % 4 != 0)
                continue;
            KString s;
            for (int set = 0; set <= 4; ++set)
                ASSERT_LE(KSystem::DecodeText(s, set, bytes.data(), length), length);
            std::vector<wchar_t> text(bytes.begin(), bytes.end());
            for (wchar_t &c : text)
                c = static_cast<wchar_t>(c % 3 == 0 ? "AZaz09+/= \n"[c % 11] : c);
            KArray<uint8_t> array;
            const int result = KSystem::DecodeBase64(array, text.data(), length);
            ASSERT_TRUE(result == 0 || result == 1);
            ASSERT_LE(array.GetLength(), 3u * static_cast<uint32_t>(length) / 4);
        }
}

TEST(TextEncoding, EncodeTextInEverySet)
{
    struct Case
    {
        int code;
        const wchar_t *text;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, L"a\u3042", {'a', 0x82, 0xA0}},
        {0, L"\u0E01", {'?'}},  // no Shift-JIS character
        {1, L"a\u3042", {'a', 0xE3, 0x81, 0x82}},
        {7, L"a\u3042", {'a', 0xE3, 0x81, 0x82}},  // unknown codes are UTF-8
        {2, L"ab\u3042\u3044c", {'a', 'b', ESC, '$', 'B', 0x24, 0x22, 0x24, 0x24, ESC, '(', 'B', 'c'}},
        // The run is closed at the end, and an unmappable unit ends it too.
        {2, L"\u3042", {ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B'}},
        {2, L"\u3042\u0E01", {ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B', '?'}},
        {3, L"a\u3042\uFF71", {'a', 0xA4, 0xA2, 0x8E, 0xB1}},
        {4, L"", {0xFF, 0xFE}},
        {4, L"a\u3042", {0xFF, 0xFE, 'a', 0, 0x42, 0x30}},
    };
    for (const Case &c : cases) {
        KArray<uint8_t> array;
        const uint32_t n = KSystem::EncodeText(array, c.code, c.text);
        EXPECT_EQ(c.bytes.size(), n) << c.code;
        EXPECT_EQ(c.bytes, ToBytes(array)) << c.code;
    }

    // A given length counts units, and an old array content goes.
    KArray<uint8_t> array;
    KSystem::EncodeText(array, 1, L"long old text");
    EXPECT_EQ(2u, KSystem::EncodeText(array, 1, L"xyz", 2));
    EXPECT_EQ((Bytes{'x', 'y'}), ToBytes(array));
    EXPECT_EQ(0u, KSystem::EncodeText(array, 0, nullptr));
    EXPECT_EQ(0u, array.GetLength());
}

TEST(TextEncoding, DecodeTextInEverySet)
{
    struct Case
    {
        int code;
        Bytes bytes;
        const wchar_t *text;
    };
    const Case cases[] = {
        {0, {'a', 0x82, 0xA0}, L"a\u3042"},
        {1, {'a', 0xE3, 0x81, 0x82}, L"a\u3042"},
        {1, {0xEF, 0xBB, 0xBF, 'a'}, L"a"},
        {9, {0xEF, 0xBB, 0xBF, 'a'}, L"a"},
        {2, {'a', ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'J', 'b'}, L"a\u3042b"},
        {2, {ESC, '$', '@', 0x24, 0x22, 0x7F, 0x7F}, L"\u3042?"},
        // An unknown escape is an ordinary byte.
        {2, {ESC, '(', 'X'}, L"\x1B(X"},
        // A pair cut short by the end of the text has no character.
        {2, {ESC, '$', 'B', 0x24}, L"?"},
        {3, {'a', 0xA4, 0xA2, 0x8E, 0xB1}, L"a\u3042\uFF71"},
        {4, {0xFF, 0xFE, 'a', 0, 0x42, 0x30}, L"a\u3042"},
        {4, {'a', 0, 0x42, 0x30, 0x99}, L"a\u3042"},  // an odd last byte is dropped
        {4, {0xFE, 0xFF, 0, 'a'}, L"\uFFFE\u6100"},  // big-endian marks are not swapped
    };
    for (const Case &c : cases) {
        KString s(L"old");
        const int n = KSystem::DecodeText(s, c.code, c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::wstring(c.text), Text(s)) << c.code << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(static_cast<int>(s.GetLength()), n);
    }

    KString s(L"old");
    EXPECT_EQ(0, KSystem::DecodeText(s, 1, nullptr, 5));
    EXPECT_EQ(0u, s.GetLength());
    // Up to the terminating zero: a byte for byte sets, a unit for UTF-16.
    EXPECT_EQ(2, KSystem::DecodeText(s, 0, "ab\0c"));
    EXPECT_EQ(2, KSystem::DecodeText(s, 4, "a\0b\0\0\0c\0"));
    EXPECT_EQ(L"ab", Text(s));
}

TEST(TextEncoding, EncodedTextDecodesToItself)
{
    const wchar_t *text = L"Ab1 \u65E5\u672C\u8A9E\u3002\uFF71";
    for (int code = 0; code <= 4; ++code) {
        KArray<uint8_t> array;
        const uint32_t n = KSystem::EncodeText(array, code, text);
        KString s;
        KSystem::DecodeText(s, code, array.GetBuffer(), static_cast<int>(n));
        // ISO-2022-JP carries no half-width katakana as such.
        if (code == 2)
            EXPECT_EQ(std::wstring(text, 8), Text(s).substr(0, 8));
        else
            EXPECT_EQ(std::wstring(text), Text(s)) << code;
    }
}

TEST(TextEncoding, Base64EncodesAsTheStandardSays)
{
    struct Case
    {
        const char *bytes;
        const wchar_t *text;
        const wchar_t *variant;
    };
    const Case cases[] = {
        {"", L"", L""},
        {"f", L"Zg==", L"Zg__"},
        {"fo", L"Zm8=", L"Zm8_"},
        {"foo", L"Zm9v", L"Zm9v"},
        {"foob", L"Zm9vYg==", L"Zm9vYg__"},
        {"fooba", L"Zm9vYmE=", L"Zm9vYmE_"},
        {"foobar", L"Zm9vYmFy", L"Zm9vYmFy"},
        {"\xFB\xFF", L"+/8=", L".,8_"},
    };
    for (const Case &c : cases) {
        const uint32_t n = static_cast<uint32_t>(std::string(c.bytes).size());
        KString s(L"old");
        EXPECT_EQ(std::wstring(c.text), Text(KSystem::EncodeBase64(s, c.bytes, n)));
        EXPECT_EQ(std::wstring(c.variant), Text(KSystem::EncodeBase64Variant(s, c.bytes, n)));

        KArray<uint8_t> array;
        EXPECT_EQ(0, KSystem::DecodeBase64(array, c.text));
        EXPECT_EQ(Bytes(c.bytes, c.bytes + n), ToBytes(array));
        EXPECT_EQ(0, KSystem::DecodeBase64Variant(array, c.variant));
        EXPECT_EQ(Bytes(c.bytes, c.bytes + n), ToBytes(array));
    }
}

TEST(TextEncoding, Base64DecodingOfAwkwardText)
{
    struct Case
    {
        const wchar_t *text;
        int result;
        Bytes bytes;
    };
    const Case cases[] = {
        {L"Zm9v Zm8=", 0, {'f', 'o', 'o', 'f', 'o'}},
        {L"\r\n\tZm9v\r\n", 0, {'f', 'o', 'o'}},
        {L"Zg==Zm9v", 0, {'f'}},    // a padded group ends the text
        {L"Zm9", 1, {}},            // the text ends inside a group
        {L"Zm 9v", 1, {}},          // a space inside a group
        {L"Zm9vZ!9v", 1, {'f', 'o', 'o'}},  // the bytes before the fault stay
        {L"", 0, {}},
        {L"   ", 0, {}},
    };
    for (const Case &c : cases) {
        KArray<uint8_t> array;
        EXPECT_EQ(c.result, KSystem::DecodeBase64(array, c.text)) << ::testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(c.bytes, ToBytes(array)) << ::testing::PrintToString(std::wstring(c.text));
    }

    // A given length ends the text there.
    KArray<uint8_t> array;
    EXPECT_EQ(0, KSystem::DecodeBase64(array, L"Zm9vYmFy", 4));
    EXPECT_EQ((Bytes{'f', 'o', 'o'}), ToBytes(array));
    EXPECT_EQ(0, KSystem::DecodeBase64(array, nullptr, 10));
    EXPECT_EQ(0u, array.GetLength());
}
