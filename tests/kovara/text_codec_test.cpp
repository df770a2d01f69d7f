// Text codecs: hexadecimal, Base64, C-language escapes and comma-separated
// values, with random input that must stay inside its buffer.
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include "tests/support/counting_allocator.h"
#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using KSystem::KArray;
using KSystem::KObjectArray;
using KSystem::KString;
using ParserTestSupport::Text;
using KSystem::KStringParser;

namespace {

// Plain strings let one EXPECT_EQ compare a whole row, so a wrong number of fields fails as surely
// as wrong content.
std::vector<std::wstring> Fields(const KObjectArray<KString> &array)
{
    std::vector<std::wstring> fields;
    for (uint32_t i = 0; i < array.GetLength(); ++i)
        fields.push_back(Text(*array.GetAt(i)));
    return fields;
}

TEST(TextCodec, Hex)
{
    const uint8_t bytes[] = {0x0A, 0xFF};
    KString hex;
    KString::EncodeHex(bytes, 2, hex);
    EXPECT_EQ(L"0AFF", Text(hex));
    // The string still holds "0AFF" here, so the empty result shows that a zero count replaces old
    // output.
    KString::EncodeHex(bytes, 0, hex);
    EXPECT_EQ(L"", Text(hex));

    KArray<uint8_t> out;
    EXPECT_EQ(0, KString::DecodeHex(out, L"0aFf"));
    ASSERT_EQ(2u, out.GetLength());
    EXPECT_EQ(0x0A, out[0]);
    EXPECT_EQ(0xFF, out[1]);
    // Digits are taken in pairs and an odd last one is dropped: "ABC" gives AB alone.
    EXPECT_EQ(0, KString::DecodeHex(out, L"ABC"));
    ASSERT_EQ(1u, out.GetLength());
    EXPECT_EQ(0xAB, out[0]);
    // A unit that is no digit counts 0; the length limits the digits read.
    EXPECT_EQ(0, KString::DecodeHex(out, L"zF1Gxx", 4));
    // "zF" gives 0 * 16 + 15 = 0x0F and "1G" gives 0x10; without the limit of 4, "xx" would add a
    // third byte.
    ASSERT_EQ(2u, out.GetLength());
    EXPECT_EQ(0x0F, out[0]);
    EXPECT_EQ(0x10, out[1]);
    // A null text is no error, but it still empties the array.
    EXPECT_EQ(0, KString::DecodeHex(out, nullptr));
    EXPECT_EQ(0u, out.GetLength());
}

TEST(TextCodec, Base64)
{
    KString text;
    // "abc" fills one group, "YWJj"; the single byte left over becomes "ZA" and two padding signs.
    EXPECT_EQ(0, KString::EncodeBase64("abcd", text, 4));
    EXPECT_EQ(L"YWJjZA==", Text(text));
    KArray<uint8_t> out;
    EXPECT_EQ(0, KString::DecodeBase64(out, L"YWJjZA=="));
    ASSERT_EQ(4u, out.GetLength());
    EXPECT_EQ('d', out[3]);
    EXPECT_NE(0, KString::DecodeBase64(out, L"Y!"));
}

TEST(TextCodec, CLangString)
{
    KString out;
    // Units with a letter escape, quotes and the backslash get a short form, other control units
    // become \x with two digits, and '?' passes unchanged.
    EXPECT_EQ(0, KString::EncodeCLangString(out, L"\t\"\x01?\\'\a\r\x1Fz"));
    EXPECT_EQ(L"\\t\\\"\\x01?\\\\\\'\\a\\r\\x1Fz", Text(out));

    // Result 3 marks an unknown or cut-off escape, which stays in the output with its backslash.
    // \101 is octal for 65, 'A'; \8 fails because 8 is no octal digit; \x without digits gives a
    // zero unit.
    struct Case
    {
        const wchar_t *text;
        // Holds its own length, because two rows expect a zero unit, where a bare pointer would
        // end the text.
        std::wstring expected;
        int result;
    } cases[] = {
        {L"\\101\\x41\\q", L"AA\\q", 3},
        {L"\\a\\b\\t\\n\\v\\f\\r\\?\\\\\\\"\\'", L"\a\b\t\n\v\f\r?\\\"'", 0},
        {L"\\x", std::wstring(1, L'\0'), 0},
        {L"\\0z", std::wstring(L"\0z", 2), 0},
        // Long numbers are truncated to 16 bits.
        {L"\\x123456", L"\x3456", 0},
        {L"\\7777777", L"\xFFFF", 0},
        {L"\\8", L"\\8", 3},
        {L"end\\", L"end\\", 3},
        {L"plain", L"plain", 0},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(c.result, KString::DecodeCLangString(out, c.text)) << c.text;
        EXPECT_EQ(c.expected, Text(out)) << c.text;
    }
    // Every unit but 0 goes there and back.
    std::wstring all;
    // Starts at 1 because the text is passed without a length and ends at the first zero; going
    // past 0xFF covers units wider than two hex digits.
    for (wchar_t c = 1; c < 0x200; ++c)
        all += c;
    KString encoded;
    KString::EncodeCLangString(encoded, all.c_str());
    EXPECT_EQ(0, KString::DecodeCLangString(out, encoded.GetTerminatedText()));
    EXPECT_EQ(all, Text(out));
}

// Escaping and unescaping a long text takes its room once, not once a unit
// (which copied the text over and over: a 64 KB text took seconds).
class TextCodecRoom : public CountingAllocatorTest
{
};

TEST_F(TextCodecRoom, LongTextsAreBuiltInOneRoom)
{
    std::wstring text;
    for (int i = 0; i < 5000; ++i)
        text += L"a\\n\"\x01,";
    {
        KString encoded, decoded, csv;
        bool fQuotes = false;
        // Reset directly before each conversion, so that calls made by the comparisons in between
        // are not counted.
        s_nCalls = 0;
        KString::EncodeCLangString(encoded, text.c_str());
        EXPECT_LE(s_nCalls, 4);
        s_nCalls = 0;
        EXPECT_EQ(0, KString::DecodeCLangString(decoded, encoded.GetTerminatedText()));
        EXPECT_LE(s_nCalls, 4);
        EXPECT_EQ(text, Text(decoded));
        s_nCalls = 0;
        KString::EncodeCSVString(text.c_str(), csv, fQuotes);
        EXPECT_LE(s_nCalls, 4);
        // Each of the 5000 pieces holds one quote, and doubling it adds one unit: 30000 become
        // 35000.
        EXPECT_EQ(text.size() + 5000, csv.GetLength());
    }
}

TEST(TextCodec, CSVString)
{
    KString out;
    bool fQuotes = false;
    // Only inner quotes are doubled; the enclosing pair is not written, and the flag tells the
    // caller that the field needs it.
    KString::EncodeCSVString(L"a\"b", out, fQuotes);
    EXPECT_EQ(L"a\"\"b", Text(out));
    EXPECT_TRUE(fQuotes);
    // The flag is still true from the call before, so this also shows that it is cleared.
    KString::EncodeCSVString(L"abc", out, fQuotes);
    EXPECT_EQ(L"abc", Text(out));
    EXPECT_FALSE(fQuotes);
    KString::EncodeCSVString(L"a,b", out, fQuotes);
    EXPECT_TRUE(fQuotes);
    KString::EncodeCSVString(L"a\nb", out, fQuotes);
    EXPECT_TRUE(fQuotes);

    // Decoding works in place and turns each pair into one quote; a quote without a partner, as
    // before y and at the end, stays.
    KString s(L"\"\"x\"\"\"y\"");
    EXPECT_EQ(0, KString::DecodeCSVString(s));
    EXPECT_EQ(L"\"x\"\"y\"", Text(s));
    KString empty;
    EXPECT_EQ(0, KString::DecodeCSVString(empty));
}

TEST(TextCodec, CSVLines)
{
    // Result 1 marks a malformed line, yet its fields are still delivered. A backslash escapes
    // nothing, so "back\" is already closed and the rest up to the comma is dropped. A trailing
    // comma adds an empty field, while an empty line has none.
    struct Case
    {
        const wchar_t *line;
        std::vector<std::wstring> fields;
        int result;
    } cases[] = {
        {L"a,,\"b c\",d\r\nnext", {L"a", L"", L"b c", L"d"}, 0},
        {L"\"say \"\"hi\"\"\",2\n", {L"say \"hi\"", L"2"}, 0},
        {L"\"a,b\",\"line\r\nbreak\",\"\"\n", {L"a,b", L"line\r\nbreak", L""}, 0},
        {L"\"back\\\"slash\",x", {L"back\\", L"x"}, 1},
        {L"\"c:\\dir\\\",x", {L"c:\\dir\\", L"x"}, 0},
        {L"a,", {L"a", L""}, 0},
        {L",", {L"", L""}, 0},
        {L",a", {L"", L"a"}, 0},
        {L"\"open", {L"open"}, 1},
        {L"\"q\"tail,z", {L"q", L"z"}, 1},
        {L"", {}, 0},
        {L"\r\n", {}, 0},
    };
    for (const Case &c : cases)
    {
        KObjectArray<KString> fields;
        EXPECT_EQ(c.result, KStringParser::ParseCommaSeparatedValues(fields, c.line)) << c.line;
        EXPECT_EQ(c.fields, Fields(fields)) << c.line;
    }

    // The reader leaves the index after the line break and keeps quotes raw.
    KStringParser parser(L"a,,\"b c\",d\r\n\"x\"\"y\"\n");
    KObjectArray<KString> fields;
    EXPECT_EQ(0, parser.ParseCommaSeparatedValues(fields));
    // Ten units of text plus \r\n make 12.
    EXPECT_EQ(12u, parser.GetIndex());
    EXPECT_EQ(0, parser.ReadCSVLine(fields));
    EXPECT_EQ(std::vector<std::wstring>{L"\"x\"\"y\""}, Fields(fields));
    EXPECT_TRUE(parser.IsIndexOverflow());
    // Reading at the end succeeds and removes the fields of the line before.
    EXPECT_EQ(0, parser.ReadCSVLine(fields));
    EXPECT_EQ(0u, fields.GetLength());

    // Backslash escapes elsewhere are unchanged by the CSV flag.
    KStringParser quoted(L"a\\\"b\"");
    quoted.PassEnclosedString(L'"');
    // The index stops on the closing quote, not after it; the escaped quote at 2 is passed over.
    EXPECT_EQ(4u, quoted.GetIndex());
    KStringParser doubled(L"a\"\"b\"");
    doubled.PassEnclosedString(L'"');
    EXPECT_EQ(1u, doubled.GetIndex());
    // The first call stopped at 1, on the first quote of the pair, so the second must start again
    // from 0.
    doubled.SeekIndex(0);
    doubled.PassEnclosedString(L'"', KStringParser::ctrlEscCSVInDQuote);
    EXPECT_EQ(4u, doubled.GetIndex());
}

TEST(TextCodec, RandomInputStaysInside)
{
    // A fixed seed repeats the same texts in every run, so a failure can be reproduced.
    std::mt19937 random(23);
    const wchar_t alphabet[] = L"\\\"',\r\nx0178fFaA?\x3042 ";
    KObjectArray<KString> fields;
    for (int round = 0; round < 300; ++round)
    {
        const size_t n = random() % 40;
        // An exact-size buffer without terminator for the parser.
        std::vector<wchar_t> units(n);
        // The -1 leaves out the literal's terminator; no zero unit is drawn, so c_str() below
        // carries all n units.
        for (wchar_t &c : units)
            c = alphabet[random() % (sizeof(alphabet) / sizeof(wchar_t) - 1)];
        KStringParser parser;
        parser.AttachString(units.data(), (int)n);
        uint32_t nLast = 0;
        for (int line = 0; !parser.IsIndexOverflow(); ++line)
        {
            // Each pass must advance by at least one unit and n is at most 39, so reaching 41
            // means the loop is stuck.
            ASSERT_LT(line, 41);
            parser.ParseCommaSeparatedValues(fields);
            ASSERT_LE(parser.GetIndex(), n);
            ASSERT_GT(parser.GetIndex(), nLast);
            nLast = parser.GetIndex();
        }
        std::wstring text(units.begin(), units.end());
        KString out;
        // The result is ignored, since random text may well hold bad escapes.
        KString::DecodeCLangString(out, text.c_str());
        KArray<uint8_t> bytes;
        KString::DecodeHex(bytes, units.data(), (int)n);
        // Non-digits count as 0 and an odd last unit is dropped, so the size depends on n alone:
        // 39 units give 19 bytes.
        EXPECT_EQ(n / 2, bytes.GetLength());
    }
}

} // namespace
