// Document text encodings: names, the five decoders and encoders on plain
// buffers and on engine strings, detection, and random input that must never
// escape its buffers.
#include "base/nsl_text_encoding.h"

#include "base/ngen_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

typedef std::vector<uint16_t> Units;
typedef std::vector<uint8_t> Bytes;

const wchar_t kWideGuard = static_cast<wchar_t>(0xBEEF);
const char kByteGuard = static_cast<char>(0xA5);
const int kGuards = 4;

// Counts, then decodes into a buffer of exactly that size between guards.
Units DecodeText(const Bytes &bytes, int encoding)
{
    const char *source = reinterpret_cast<const char *>(bytes.data());
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    const int count = nslDecodeTextBytes(source, length, encoding, nullptr, 0);
    EXPECT_GE(count, 0);
    if (count < 0)
        return Units();
    std::vector<wchar_t> buffer(count + 2 * kGuards, kWideGuard);
    EXPECT_EQ(count, nslDecodeTextBytes(source, length, encoding, buffer.data() + kGuards,
                                        static_cast<uint32_t>(count)));
    for (int i = 0; i < kGuards; ++i) {
        EXPECT_EQ(kWideGuard, buffer[i]);
        EXPECT_EQ(kWideGuard, buffer[kGuards + count + i]);
    }
    return Units(buffer.begin() + kGuards, buffer.begin() + kGuards + count);
}

Bytes EncodeText(const Units &units, int encoding)
{
    const std::vector<wchar_t> source(units.begin(), units.end());
    const uint32_t length = static_cast<uint32_t>(source.size());
    const int count = nslEncodeTextUnits(source.data(), length, encoding, nullptr, 0);
    EXPECT_GE(count, 0);
    if (count < 0)
        return Bytes();
    std::vector<char> buffer(count + 2 * kGuards, kByteGuard);
    EXPECT_EQ(count, nslEncodeTextUnits(source.data(), length, encoding, buffer.data() + kGuards,
                                        static_cast<uint32_t>(count)));
    for (int i = 0; i < kGuards; ++i) {
        EXPECT_EQ(kByteGuard, buffer[i]);
        EXPECT_EQ(kByteGuard, buffer[kGuards + count + i]);
    }
    return Bytes(buffer.begin() + kGuards, buffer.begin() + kGuards + count);
}

Units WideUnits(const NWideString &text)
{
    const wchar_t *p = text;
    return p != nullptr ? Units(p, p + text.GetLength()) : Units();
}

Bytes StringBytes(const NString &text)
{
    const char *p = text;
    return p != nullptr ? Bytes(p, p + text.GetLength()) : Bytes();
}

class Random
{
public:
    explicit Random(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

private:
    uint32_t m_state;
};

const uint8_t ESC = 0x1B;

} // namespace

TEST(TextEncoding, Names)
{
    struct Case
    {
        const char *name;
        int encoding;
    };
    const Case cases[] = {
        {"shift_jis", 0}, {"Shift_JIS", 0}, {"UTF-8", 1}, {"utf-8", 1}, {"ISO-2022-JP", 2},
        {"euc-jp", 3},    {"EUC-JP", 3},    {"UTF-16", 4}, {"latin1", 0}, {"utf", 0},
        {"utf-8 ", 0},    {"", 0},          {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.encoding, nslEncodingFromName(c.name)) << (c.name != nullptr ? c.name : "null");

    EXPECT_STREQ("shift_jis", nslEncodingName(0));
    EXPECT_STREQ("utf-8", nslEncodingName(1));
    EXPECT_STREQ("iso-2022-jp", nslEncodingName(2));
    EXPECT_STREQ("euc-jp", nslEncodingName(3));
    EXPECT_EQ(nullptr, nslEncodingName(4));
    EXPECT_EQ(nullptr, nslEncodingName(-1));
    EXPECT_EQ(nullptr, nslEncodingName(5));
}

TEST(TextEncoding, DecodesEachEncoding)
{
    struct Case
    {
        int encoding;
        Bytes bytes;
        Units expected;
    };
    const Case cases[] = {
        {0, {0x82, 0xA0, 'a', 0xB1}, {0x3042, 'a', 0xFF71}},
        {0, {'a', 0x82}, {'a', '?'}},
        // A four-byte sequence gives its surrogate pair; the stored form of a
        // pair (three bytes per surrogate) decodes unit by unit.
        {1, {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
        {1, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, {0xD83D, 0xDE00}},
        {1, {0xE3, 0x81, 0x82, 'a', 0xC3}, {0x3042, 'a', 0x03}},
        {1, {0xF4, 0x90, 0x80, 0x80}, {'?'}},
        // ISO-2022-JP.
        {2, {ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B', 'a'}, {0x3042, 'a'}},
        {2, {ESC, '$', '@', 0x30, 0x21, ESC, '(', 'J', 'a', 0xB1}, {0x4E9C, 'a', 0xB1}},
        {2, {ESC, '(', 'J', 0x24, 0x22}, {0x24, 0x22}},
        // A lone last byte of a pair is '?', whatever the byte.
        {2, {ESC, '$', 'B', 0x30, 0x21, 0x30}, {0x4E9C, '?'}},
        {2, {ESC, '$', 'B', 0x00}, {'?'}},
        {2, {ESC, '$', 'B', 0x00, 0x41, 0x2D, 0x70}, {0x41, '?'}},
        // Other escapes, and an ESC without two bytes after it, are data.
        {2, {ESC, '$', 'A', 'x'}, {ESC, '$', 'A', 'x'}},
        {2, {'a', ESC, '$'}, {'a', ESC, '$'}},
        {2, {ESC, '$', 'B'}, {}},
        {2, {ESC, '$', 'B', ESC, '(', 'B', ESC, '$', 'B', 0x24, 0x22}, {0x3042}},
        // EUC-JP.
        {3, {0x8E, 0xB1, 0xA4, 0xA2, 'a', 0xA4}, {0xFF71, 0x3042, 'a', 0xA4}},
        {3, {0xA4, 0x41}, {'?'}},
        // UTF-16, low byte first; an odd last byte is dropped.
        {4, {0x41, 0x00, 0x42}, {0x41}},
        {4, {0x42, 0x30, 0x3D, 0xD8, 0x00, 0xDE}, {0x3042, 0xD83D, 0xDE00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << ", "
                                          << c.bytes.size() << " bytes");
        EXPECT_EQ(c.expected, DecodeText(c.bytes, c.encoding));
    }
    // An escape cut by the end of the text is not completed from the bytes
    // that follow it in memory.
    wchar_t units[4] = {0, 0, 0, kWideGuard};
    EXPECT_EQ(3, nslDecodeTextBytes("a\x1B$B", 3, NSL_ENCODING_ISO2022JP, units, 4));
    EXPECT_EQ(Units({'a', ESC, '$'}), Units(units, units + 3));
    EXPECT_EQ(kWideGuard, units[3]);
}

// Runs of bytes below 0x80 of every length, starting at every offset from
// the text's start and ending before a character, before a lone last byte
// or at the end: the count is the units the decoder stores, and the units
// are the bytes themselves around the other characters.
TEST(TextEncoding, CountsRunsOfLowBytesAtEveryLengthAndOffset)
{
    struct Form
    {
        int encoding;
        Bytes character;
        uint16_t unit;
        Bytes lone;
        uint16_t loneUnit;
    };
    const Form forms[] = {
        {0, {0x82, 0xA0}, 0x3042, {0x82}, '?'},
        {1, {0xE3, 0x81, 0x82}, 0x3042, {0xC3}, 0x03},
        {3, {0xA4, 0xA2}, 0x3042, {0xA4}, 0xA4},
    };
    for (const Form &form : forms)
        for (int lead = 0; lead <= 4; ++lead)
            for (int run = 0; run <= 11; ++run)
                for (int tail = 0; tail < 3; ++tail) {
                    SCOPED_TRACE(::testing::Message() << "encoding " << form.encoding << ", " << lead
                                                      << " low bytes first, run " << run << ", tail "
                                                      << tail);
                    Bytes bytes;
                    Units expected;
                    for (int i = 0; i < lead; ++i) {
                        bytes.push_back(static_cast<uint8_t>('0' + i));
                        expected.push_back(static_cast<uint16_t>('0' + i));
                    }
                    bytes.insert(bytes.end(), form.character.begin(), form.character.end());
                    expected.push_back(form.unit);
                    for (int i = 0; i < run; ++i) {
                        bytes.push_back(static_cast<uint8_t>(i % 3 == 0 ? 0x7F : 'a' + i));
                        expected.push_back(i % 3 == 0 ? 0x7F : static_cast<uint16_t>('a' + i));
                    }
                    if (tail == 1) {
                        bytes.insert(bytes.end(), form.character.begin(), form.character.end());
                        expected.push_back(form.unit);
                    } else if (tail == 2) {
                        bytes.insert(bytes.end(), form.lone.begin(), form.lone.end());
                        expected.push_back(form.loneUnit);
                    }
                    EXPECT_EQ(expected, DecodeText(bytes, form.encoding));
                }
}

TEST(TextEncoding, EncodesEachEncoding)
{
    struct Case
    {
        int encoding;
        Units units;
        Bytes expected;
    };
    const Case cases[] = {
        {0, {0x3042, 'a', 0xFF71, 0x4E02}, {0x82, 0xA0, 'a', 0xB1, '?'}},
        // Each unit on its own, surrogates included.
        {1, {'a', 0xE9, 0x3042}, {'a', 0xC3, 0xA9, 0xE3, 0x81, 0x82}},
        {1, {0xD83D, 0xDE00}, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        // ISO-2022-JP: runs of double-byte characters between escapes.
        {2, {'a', 0x3042, 'b'}, {'a', ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B', 'b'}},
        {2, {0x3042, 0x3044, 'c'}, {ESC, '$', 'B', 0x24, 0x22, 0x24, 0x24, ESC, '(', 'B', 'c'}},
        {2, {0x4E02, 0x20AC}, {'?', '?'}},
        // A run still open at the end is closed.
        {2, {'x', 0x4E9C}, {'x', ESC, '$', 'B', 0x30, 0x21, ESC, '(', 'B'}},
        // Codes below 0x100 are single bytes, also inside a text of runs.
        {2, {0x3042, 0xFF71, 0x3042},
         {ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B', 0xB1, ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B'}},
        {3, {0x3042, 0xFF71, 'a', 0x4E02}, {0xA4, 0xA2, 0x8E, 0xB1, 'a', '?'}},
        {4, {0x3042, 'A'}, {0x42, 0x30, 0x41, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << ", "
                                          << c.units.size() << " units");
        EXPECT_EQ(c.expected, EncodeText(c.units, c.encoding));
    }
}

TEST(TextEncoding, EveryEncodingRoundTrips)
{
    const Units text = {'A', 'z', '\r', '\n', 0x3042, 0x4E9C, 0x2116, 0xFF5E, 0x8868, '\\', 0};
    for (int encoding = 0; encoding <= 4; ++encoding) {
        SCOPED_TRACE(encoding);
        EXPECT_EQ(text, DecodeText(EncodeText(text, encoding), encoding));
    }
    // Half-width katakana are single bytes in every byte encoding but
    // ISO-2022-JP, which has no room for them.
    const Units kana = {0xFF71, 'a', 0xFF9F};
    for (int encoding : {0, 1, 3, 4})
        EXPECT_EQ(kana, DecodeText(EncodeText(kana, encoding), encoding)) << encoding;
    EXPECT_EQ(Units({0xB1, 'a', 0xDF}), DecodeText(EncodeText(kana, 2), 2));
}

TEST(TextEncoding, UnknownEncodingNumbers)
{
    const char bytes[] = "abc";
    wchar_t units[4] = {kWideGuard, kWideGuard, kWideGuard, kWideGuard};
    char out[4] = {kByteGuard, kByteGuard, kByteGuard, kByteGuard};
    for (int encoding : {-1, 5, 100}) {
        EXPECT_EQ(-1, nslDecodeTextBytes(bytes, 3, encoding, nullptr, 0));
        EXPECT_EQ(-1, nslDecodeTextBytes(bytes, 3, encoding, units, 4));
        EXPECT_EQ(-1, nslEncodeTextUnits(L"abc", 3, encoding, out, 4));
    }
    EXPECT_EQ(kWideGuard, units[0]);
    EXPECT_EQ(kByteGuard, out[0]);
    EXPECT_STREQ("不正な文字エンコーディングが指定されました。", nslInvalidEncodingMessage());
}

TEST(TextEncoding, EngineStrings)
{
    NWideString decoded;
    const NString utf8("\xE3\x81\x82x", 4);
    EXPECT_EQ(NSL_RESULT_SUCCESS, nslDecodeText(decoded, utf8, NSL_ENCODING_UTF8));
    EXPECT_EQ(Units({0x3042, 'x'}), WideUnits(decoded));
    EXPECT_EQ(0, decoded.GetAt(2));

    // Bytes past a zero byte belong to the text too.
    NWideString sixteen;
    const NString wide("\x42\x30\x00\x00\x41\x00", 6);
    EXPECT_EQ(NSL_RESULT_SUCCESS, nslDecodeText(sixteen, wide, NSL_ENCODING_UTF16));
    EXPECT_EQ(Units({0x3042, 0, 'A'}), WideUnits(sixteen));

    NString encoded;
    const NWideString text(L"a\x3042", 2);
    EXPECT_EQ(NSL_RESULT_SUCCESS, nslEncodeText(encoded, text, NSL_ENCODING_ISO2022JP));
    EXPECT_EQ(Bytes({'a', ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B'}), StringBytes(encoded));
    const char *terminated = encoded;
    EXPECT_EQ(0, terminated[encoded.GetLength()]);
    // The output is replaced, not appended to.
    EXPECT_EQ(NSL_RESULT_SUCCESS, nslEncodeText(encoded, text, NSL_ENCODING_UTF16));
    EXPECT_EQ(Bytes({'a', 0, 0x42, 0x30}), StringBytes(encoded));

    // An unknown number gives the message and leaves the output alone.
    const NSLResult invalid = nslResultFromText(nslInvalidEncodingMessage());
    EXPECT_EQ(invalid, nslDecodeText(decoded, utf8, 5));
    EXPECT_EQ(Units({0x3042, 'x'}), WideUnits(decoded));
    EXPECT_EQ(invalid, nslEncodeText(encoded, text, -1));
    EXPECT_EQ(Bytes({'a', 0, 0x42, 0x30}), StringBytes(encoded));
    EXPECT_STREQ("不正な文字エンコーディングが指定されました。", nslGetResultText(invalid));

    // Strings without a buffer are the empty text.
    NWideString empty;
    EXPECT_EQ(NSL_RESULT_SUCCESS, nslDecodeText(empty, NString(), NSL_ENCODING_SHIFT_JIS));
    EXPECT_TRUE(empty.IsEmpty());
    NString none;
    EXPECT_EQ(NSL_RESULT_SUCCESS, nslEncodeText(none, NWideString(), NSL_ENCODING_UTF8));
    EXPECT_TRUE(none.IsEmpty());

    EXPECT_EQ(NSL_ENCODING_EUC_JP, NString("\xA4\xA2 ").DetectEncoding());
    EXPECT_EQ(NSL_ENCODING_SHIFT_JIS, NString().DetectEncoding());
}

TEST(TextEncoding, Detection)
{
    struct Case
    {
        Bytes bytes;
        int encoding;
    };
    const Case cases[] = {
        {{'p', 'l', 'a', 'i', 'n'}, 0},
        {{}, 0},
        {{0xE3, 0x81, 0x82, 0x20}, 1},  // UTF-8 "あ" and a space
        {{0xE3, 0x81, 0x82}, 0},        // also a valid Shift-JIS start
        {{0xF0, 0x9F, 0x98, 0x80, 0x20}, 1},
        {{0xA4, 0xA2, 0x20}, 3},
        {{0xA4, 0xA2}, 0},
        {{0xA4, 0x20}, 0},        // half an EUC-JP pair
        {{0x82, 0xFD}, 1},        // no Shift-JIS trail byte
        {{0x82, 0xFC, 0xF0}, 1},  // no Shift-JIS lead byte
        {{0x82, 0xA0, 0x82, 0xA2, 'a'}, 0},
        {{'a', 'b', ESC, '$', 'B', 0x24, 0x22, ESC, '(', 'B'}, 2},
        {{ESC, '(', 'B', 'a'}, 0},
        // The escape counts only while no high byte rules ISO-2022-JP out.
        {{ESC, '$', 'B', 0xA4, 0xA2}, 0},
        // A lead byte before a control character fits nothing.
        {{0x82, 0x20}, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.encoding, nslDetectEncoding(reinterpret_cast<const char *>(c.bytes.data()),
                                                static_cast<uint32_t>(c.bytes.size())))
            << ::testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(0, nslDetectEncoding(nullptr, 10));
    // Only the bytes inside the length count.
    EXPECT_EQ(0, nslDetectEncoding("ab\x1B$B", 4));
}

// Random byte strings of every length up to a bound through every decoder,
// and random units through every encoder: both passes agree, nothing is
// written outside the output, a smaller output holds a prefix, and detection
// ends with one of its answers.
TEST(TextEncoding, RandomInputStaysInsideItsBuffers)
{
    Random random(0xC0DE5EEDu);
    const int kMaxLength = 40;
    const int kPerLength = 12;
    for (int encoding = 0; encoding <= 4; ++encoding) {
        SCOPED_TRACE(encoding);
        for (int length = 0; length <= kMaxLength; ++length)
            for (int round = 0; round < kPerLength; ++round) {
                Bytes bytes(length);
                for (uint8_t &b : bytes) {
                    b = static_cast<uint8_t>(random.Next());
                    // Some texts full of escape sequences.
                    if (round % 4 == 0 && random.Next() % 3 == 0)
                        b = "\x1B$B(@J"[random.Next() % 6];
                }
                const Units full = DecodeText(bytes, encoding);
                ASSERT_LE(full.size(), 2u * length);
                const int detected = nslDetectEncoding(reinterpret_cast<const char *>(bytes.data()),
                                                       static_cast<uint32_t>(length));
                ASSERT_TRUE(detected >= -1 && detected <= 3) << detected;

                const uint32_t cut = random.Next() % (full.size() + 1);
                std::vector<wchar_t> out(cut + kGuards, kWideGuard);
                ASSERT_EQ(static_cast<int>(cut),
                          nslDecodeTextBytes(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<uint32_t>(length), encoding, out.data(),
                                             cut));
                for (uint32_t i = 0; i < cut; ++i)
                    ASSERT_EQ(full[i], static_cast<uint16_t>(out[i]));
                for (uint32_t i = cut; i < cut + kGuards; ++i)
                    ASSERT_EQ(kWideGuard, out[i]);

                Units units(length);
                for (uint16_t &u : units)
                    u = static_cast<uint16_t>(round % 2 == 0 ? random.Next()
                                                             : 0x3000 + random.Next() % 0x7000);
                const Bytes encoded = EncodeText(units, encoding);
                // Worst case: ISO-2022-JP switching on every unit.
                ASSERT_LE(encoded.size(), 8u * length);
                const uint32_t encodedCut = random.Next() % (encoded.size() + 1);
                const std::vector<wchar_t> source(units.begin(), units.end());
                std::vector<char> bytesOut(encodedCut + kGuards, kByteGuard);
                ASSERT_EQ(static_cast<int>(encodedCut),
                          nslEncodeTextUnits(source.data(), static_cast<uint32_t>(length), encoding,
                                             bytesOut.data(), encodedCut));
                for (uint32_t i = 0; i < encodedCut; ++i)
                    ASSERT_EQ(encoded[i], static_cast<uint8_t>(bytesOut[i]));
                for (uint32_t i = encodedCut; i < encodedCut + kGuards; ++i)
                    ASSERT_EQ(kByteGuard, bytesOut[i]);
            }
    }
}
