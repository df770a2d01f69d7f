// Numbers to text and back, C-style and entity escapes, Base64, the debug
// output line and the exception-log hook.
#include "base/nsl_debug_output.h"
#include "base/nsl_string_format.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct WideFields : NWideString
{
    // The member is named through the derived class but the pointer belongs to the base, so it can
    // be applied to any NWideString without a cast.
    static uint32_t Capacity(const NWideString &s) { return s.*(&WideFields::m_nCapacity); }
};

// These pick the conversion to a plain pointer, which is null for a string that has no buffer.
const wchar_t *Text(const NWideString &s) { return s; }
const char *Text(const NString &s) { return s; }

std::string Real(double x)
{
    NString s;
    s.SetReal(x);
    // The substitute text tells a missing buffer from an empty result and keeps the null pointer
    // out of std::string.
    return Text(s) != nullptr ? Text(s) : "(none)";
}

std::wstring Units(const NWideString &s)
{
    // Building from the length rather than up to the first zero also catches a wrong GetLength.
    return std::wstring(Text(s) != nullptr ? Text(s) : L"", s.GetLength());
}

// An independent Base64 reader for the round trips: -1 for a malformed text.
std::vector<int> DecodeBase64(const char *text)
{
    // The place of a character in this string is its six-bit value.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<int> bytes;
    std::string s = text;
    if (s.size() % 4 != 0)
        return {-1};
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t v = 0;
        int pads = 0;
        // Four characters fill 24 bits. "YWI=" has the values 24, 22 and 8 and one pad counted as
        // zero bits, which gives the bytes 0x61 and 0x62, "ab".
        for (int k = 0; k < 4; ++k) {
            char c = s[i + k];
            if (c == '=') {
                ++pads;
                v <<= 6;
                continue;
            }
            size_t d = alphabet.find(c);
            // A data character after a pad is as malformed as one outside the alphabet.
            if (d == std::string::npos || pads != 0)
                return {-1};
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        bytes.push_back(static_cast<int>((v >> 16) & 0xFF));
        // Each pad takes one byte off the group: one pad leaves two bytes, two pads leave one.
        if (pads < 2)
            bytes.push_back(static_cast<int>((v >> 8) & 0xFF));
        if (pads < 1)
            bytes.push_back(static_cast<int>(v & 0xFF));
    }
    return bytes;
}

} // namespace

TEST(StringFormatNumbers, SetIntegerWritesFullDecimalText)
{
    // INT64_MIN is the edge case: its magnitude does not fit a signed 64-bit value, so simply
    // negating it first would overflow.
    struct Case
    {
        int64_t value;
        const char *text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {10, "10"},
        {-5000000000LL, "-5000000000"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
        {1000000000000000000LL, "1000000000000000000"},
    };
    for (const Case &c : cases) {
        // Starting from a longer text shows that the number replaces it instead of being appended
        // or leaving a tail behind.
        NString narrow("previous text");
        narrow.SetInteger(c.value);
        EXPECT_STREQ(c.text, Text(narrow));
        EXPECT_EQ(std::strlen(c.text), narrow.GetLength());
        NWideString wide;
        wide.SetInteger(c.value);
        std::wstring expected(c.text, c.text + std::strlen(c.text));
        EXPECT_EQ(expected, Units(wide));
    }
    // The temporary strings live until the comparison is done, so the pointers into them stay
    // valid.
    EXPECT_STREQ("-2147483648", Text(NString(INT32_MIN)));
    EXPECT_STREQ(L"2147483647", Text(NWideString(INT32_MAX)));
}

TEST(StringFormatNumbers, SetHexNumberWritesEightUpperCaseDigits)
{
    struct Case
    {
        uint32_t value;
        const char *text;
    } cases[] = {{0xABC, "00000ABC"}, {0, "00000000"}, {255, "000000FF"}, {0xFFFFFFFFu, "FFFFFFFF"}, {0x1234ABCD, "1234ABCD"}};
    for (const Case &c : cases) {
        NString s;
        s.SetHexNumber(c.value);
        EXPECT_STREQ(c.text, Text(s));
        EXPECT_EQ(8u, s.GetLength());
    }
}

TEST(StringFormatNumbers, SetRealWritesAtMostNineFractionDigits)
{
    // Trailing zeros are dropped but the point stays, so 3.0 is "3.". Rounding can carry into the
    // whole part, as 1.9999999996 becoming "2." shows. Negative zero loses its sign. The 1e23 case
    // shows the exact value of the nearest double, not the digits typed in the source.
    struct Case
    {
        double value;
        const char *text;
    } cases[] = {
        {0.5, "0.5"},
        {3.0, "3."},
        {0.0, "0."},
        {-0.0, "0."},
        {1.25, "1.25"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.333333333"},
        {-1.0 / 3.0, "-0.333333333"},
        {2.0 / 3.0, "0.666666667"},
        {1.9999999996, "2."},
        {0.000000001, "0.000000001"},
        {1e-10, "0."},
        {123456.789, "123456.789"},
        // A tie at the last digit goes to the even digit.
        {1.0 / 1024.0, "0.000976562"},
        {9223372036.0, "9223372036."},
        // From about 9.22e9 on, fewer fraction digits, never a lost value.
        {1e10, "10000000000."},
        {12345678901.25, "12345678901.25"},
        {-1e19, "-10000000000000000000."},
        {9223372036854774784.0, "9223372036854774784."},
        {9223372036854775808.0, "9223372036854775808."},
        {1180591620717411303424.0, "1180591620717411303424."},
        {1e23, "99999999999999991611392."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Real(c.value)) << c.value;

    // The largest double: its 309 digits and the point.
    std::string largest = Real(DBL_MAX);
    // The length is 309 digits plus the point, and the pieces checked are the head and the tail of
    // the text.
    EXPECT_EQ(310u, largest.size());
    EXPECT_EQ("17976931348623157081452742373170435679", largest.substr(0, 38));
    EXPECT_EQ("124858368.", largest.substr(largest.size() - 10));
    EXPECT_EQ("-" + largest, Real(-DBL_MAX));

    // No text exists for these in the format.
    EXPECT_EQ("0.0", Real(NAN));
    // The zero after the point sets these apart from a real zero, which is written "0.". Only
    // negative infinity carries a sign.
    EXPECT_EQ("0.0", Real(INFINITY));
    EXPECT_EQ("-0.0", Real(-INFINITY));

    // Reusing a string gives the same text as a fresh one.
    NString reused("a rather long previous text");
    reused.SetReal(1.0 / 3.0);
    EXPECT_STREQ("0.333333333", Text(reused));
}

TEST(StringFormatNumbers, AsIntegerParsesDigitsBlanksAndSign)
{
    // Blanks may stand anywhere, so " - 12 3" is -123. A unit that is no digit in any radix ends
    // the number quietly, as in "12x"; a digit too large for the radix ends it as a failure but
    // keeps the value so far, as in "12A". Without any digit the result is INT32_MIN. Values wrap
    // at 32 bits: 4294967297 is 2^32 + 1 and gives 1.
    struct Case
    {
        const wchar_t *text;
        int radix;
        bool signAllowed;
        int32_t value;
        bool failed;
    } cases[] = {
        {L" - 12 3", 10, true, -123, false},
        {L"12x", 10, true, 12, false},
        {L"12A", 10, true, 12, true},
        {L"", 10, true, INT32_MIN, true},
        {L"   ", 10, true, INT32_MIN, true},
        {L"-", 10, true, INT32_MIN, true},
        {L"x12", 10, true, INT32_MIN, true},
        {L"+7", 10, false, INT32_MIN, true},
        {L"7-", 10, true, 7, false},
        {L"FF", 16, true, 255, false},
        {L"-ff", 16, true, -255, false},
        {L"1 0 1", 2, true, 5, false},
        {L"12", 2, true, 1, true},
        {L"777", 8, true, 511, false},
        {L"4294967297", 10, true, 1, false},
        {L"-2147483648", 10, true, INT32_MIN, false},
        // The first digit starts the value, so odd radixes work too.
        {L"12", 3, true, 5, false},
    };
    for (const Case &c : cases) {
        NWideString s(c.text);
        // Preset to the opposite of the expected flag, so the call must really write it in both
        // directions.
        bool failed = !c.failed;
        EXPECT_EQ(c.value, s.AsInteger(c.radix, c.signAllowed, &failed)) << "radix " << c.radix;
        EXPECT_EQ(c.failed, failed) << "radix " << c.radix;
    }
    // The sign and failure arguments may be left out. INT32_MIN alone is then ambiguous, because
    // "-2147483648" gives it too.
    EXPECT_EQ(42, NWideString(L"42").AsInteger(10));
    EXPECT_EQ(INT32_MIN, NWideString().AsInteger(10));
}

TEST(StringFormatNumbers, AsRealParsesOneFraction)
{
    // A second point ends the number without failure. Fraction digits follow the radix, so "1.8"
    // in radix 16 is 1 + 8/16 = 1.5. Without digits the result is 0.0 and a failure, while "1A"
    // fails but keeps 1.0.
    struct Case
    {
        const wchar_t *text;
        int radix;
        double value;
        bool failed;
    } cases[] = {
        {L"-2.5", 10, -2.5, false}, {L"1.2.3", 10, 1.2, false}, {L"", 10, 0.0, true},
        {L".5", 10, 0.5, false},    {L"1A", 10, 1.0, true},     {L" 3 . 2 5", 10, 3.25, false},
        {L"-.", 10, 0.0, true},     {L"1.8", 16, 1.5, false},   {L"+4", 10, 4.0, false},
        {L"4-", 10, 4.0, false},
    };
    for (const Case &c : cases) {
        // Starts as the wrong answer, as in the integer test, so an unwritten flag is caught.
        bool failed = !c.failed;
        EXPECT_DOUBLE_EQ(c.value, NWideString(c.text).AsReal(c.radix, &failed));
        EXPECT_EQ(c.failed, failed);
    }
}

TEST(StringFormatNumbers, GetNumberRadixReadsTheSuffix)
{
    // Only H and O count as suffixes here, so "1B" is 10, and plain digits give 10 instead of the
    // 0 that NStreamWideString reports. A suffix without digits gives -1. The flag decides whether
    // a point may occur: ".5h" is 16 with it and -1 without.
    struct Case
    {
        const wchar_t *text;
        bool pointAllowed;
        int radix;
    } cases[] = {
        {L"1FH", false, 16}, {L"1fh", false, 16}, {L"17o", false, 8}, {L"17O", false, 8}, {L"12", false, 10},
        {L"+", false, -1},   {L"", false, -1},    {L"H", false, -1},  {L" -12 ", false, 10}, {L"12.5", true, 10},
        {L".5h", true, 16},  {L".5h", false, -1}, {L"12Z", false, 10}, {L"1B", false, 10}, {L"1 2 h", false, 16},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.radix, NWideString(c.text).GetNumberRadix(c.pointAllowed));
}

TEST(StringFormatEscapes, EncodeCLangString)
{
    // The control characters are written as separate literals so that the hex escape ends before
    // the next letter.
    struct Case
    {
        const wchar_t *text;
        const wchar_t *encoded;
    } cases[] = {
        {L"a\tb", L"a\\tb"},
        {L"say \"hi\"", L"say \\\"hi\\\""},
        {L"it's", L"it\\'s"},
        {L"c:\\dir", L"c:\\\\dir"},
        {L"\r\n", L"\\r\\n"},
        {L"\x01" L"A", L"\\x001A"},
        {L"\x01" L"g", L"\\x01g"},
        {L"end\x1F", L"end\\x1F"},
        {L"\x1B" L"9\x1B", L"\\x01B9\\x1B"},
        {L"表示", L"表示"},
    };
    for (const Case &c : cases) {
        NWideString s(c.text);
        s.EncodeCLangString();
        EXPECT_STREQ(c.encoded, Text(s));
        EXPECT_EQ(std::wcslen(c.encoded), s.GetLength());
    }
    // Nothing to escape: the text stays in its buffer.
    NWideString plain(L"plain text");
    const wchar_t *before = Text(plain);
    plain.EncodeCLangString();
    EXPECT_EQ(before, Text(plain));
    NWideString none;
    none.EncodeCLangString();
    // A string without a buffer does not gain one.
    EXPECT_EQ(nullptr, Text(none));
}

TEST(StringFormatEscapes, DecodeEntities)
{
    // Names are case-sensitive, and an unknown or unclosed reference stays as written. Blanks
    // within a reference are ignored. Numbers are kept to 16 bits: 65601 - 65536 = 65 gives "A",
    // whereas 65536 becomes 0 and stays. A failed reference does not swallow the next one, as "&a
    // &lt;" shows.
    struct Case
    {
        const wchar_t *text;
        const wchar_t *decoded;
    } cases[] = {
        {L"a&lt;b&#65;&foo;&amp", L"a<bA&foo;&amp"},
        {L"&gt;&quot;&amp;&nbsp;", L">\"& "},
        {L"& lt ;x", L"<x"},
        {L"&#32;&#12354;", L" あ"},
        {L"&LT;", L"&LT;"},
        {L"&a &lt;", L"&a <"},
        {L"&&lt;", L"&<"},
        {L"no references", L"no references"},
        // References of value 0 would cut the text: they stay.
        {L"&#x41;", L"&#x41;"},
        {L"&#0;b", L"&#0;b"},
        {L"&#;", L"&#;"},
        {L"&#65536;", L"&#65536;"},
        {L"&#65601;", L"A"},
        {L"&#65x;", L"A"},
    };
    for (const Case &c : cases) {
        NWideString s(c.text);
        s.DecodeEntities();
        EXPECT_STREQ(c.decoded, Text(s));
        EXPECT_EQ(std::wcslen(c.decoded), s.GetLength());
    }
}

TEST(StringFormatEscapes, EncodeEntities)
{
    NWideString s;
    s.EncodeEntities(L"a b", -1);
    // A blank is written as a number reference, so it cannot be merged or trimmed as white space
    // later.
    EXPECT_STREQ(L"a&#32;b", Text(s));
    s.EncodeEntities(L"x\ny", 2);
    // The second argument is an indent: 2 adds a line break and two tabs after each encoded line
    // feed, and -1 adds nothing.
    EXPECT_STREQ(L"x&#10;\r\n\t\ty", Text(s));
    s.EncodeEntities(L"x\ny", -1);
    EXPECT_STREQ(L"x&#10;y", Text(s));
    // A line feed at the end gets no line break.
    s.EncodeEntities(L"x\n", 1);
    EXPECT_STREQ(L"x&#10;", Text(s));
    s.EncodeEntities(L"<a href=\"x&y\">\t表", 0);
    // A tab becomes a number reference like the blank, while units beyond ASCII pass unchanged.
    EXPECT_STREQ(L"&lt;a&#32;href=&quot;x&amp;y&quot;&gt;&#9;表", Text(s));
    s.EncodeEntities(nullptr, 0);
    // A null source leaves an empty string and not the former text.
    EXPECT_EQ(0u, s.GetLength());
    s.EncodeEntities(L"", 0);
    EXPECT_STREQ(L"", Text(s));

    // The capacity starts at the source length + 16.
    NWideString sized(L"a much longer text than the source");
    sized.EncodeEntities(L"abcd", 0);
    // 4 + 16 = 20. The next call gives 3 + 16 = 19, so the capacity is set anew each time and a
    // larger one is not kept.
    EXPECT_EQ(20u, WideFields::Capacity(sized));
    sized.EncodeEntities(L"a b", 0);
    EXPECT_EQ(19u, WideFields::Capacity(sized));
    // References beyond that grow it by the append rule.
    sized.EncodeEntities(L"<<<<<<", 0);
    EXPECT_STREQ(L"&lt;&lt;&lt;&lt;&lt;&lt;", Text(sized));
    // It starts at 6 + 16 = 22, which holds five references of four units. The sixth brings the
    // text to 24, and the buffer grows to that plus its half plus one, 37.
    EXPECT_EQ(24u + 12 + 1, WideFields::Capacity(sized));

    // The own text as source.
    NWideString own(L"1 < 2");
    // The source points into the string being rewritten, so the old text has to stay readable
    // until the new one is complete.
    own.EncodeEntities(own, -1);
    EXPECT_STREQ(L"1&#32;&lt;&#32;2", Text(own));
}

TEST(StringFormatEscapes, EntityAndCLangRoundTrips)
{
    std::wstring all;
    // Starts at 1 because a zero would end the text when it is passed as a pointer.
    for (wchar_t c = 1; c < 0x80; ++c)
        all += c;
    const wchar_t *texts[] = {L"plain", L"a < b && c > \"d\"", L"表示 テキスト\r\n\tend", all.c_str(), L"&amp;lt;"};
    for (const wchar_t *text : texts) {
        NWideString encoded;
        encoded.EncodeEntities(text, -1);
        NWideString decoded(encoded);
        decoded.DecodeEntities();
        // The last text guards against decoding twice: "&amp;lt;" has to come back as it was and
        // not shrink further to "<".
        EXPECT_STREQ(text, Text(decoded));
    }
}

TEST(StringFormatBase64, EncodesStandardBase64)
{
    struct Case
    {
        const char *bytes;
        const char *text;
    } cases[] = {
        {"abc", "YWJj"}, {"ab", "YWI="},     {"a", "YQ=="},         {"", ""},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case &c : cases) {
        NString s;
        s.EncodeBase64(c.bytes, static_cast<uint32_t>(std::strlen(c.bytes)));
        EXPECT_STREQ(c.text, Text(s));
        EXPECT_EQ(std::strlen(c.text), s.GetLength());
    }
    // These 24 bits split into 62, 63, 62 and 63, the two values whose characters are not letters
    // or digits. Bytes above 0x7F would also show a sign extension.
    unsigned char high[] = {0xFB, 0xFF, 0xBF};
    NString s;
    s.EncodeBase64(high, 3);
    EXPECT_STREQ("+/+/", Text(s));
    // A null source counts as no bytes, whatever length is given.
    s.EncodeBase64(nullptr, 5);
    EXPECT_EQ(0u, s.GetLength());
}

TEST(StringFormatBase64, RoundTripsEveryLengthAndByte)
{
    std::vector<unsigned char> bytes;
    // 167 is odd, so the first 256 steps give each byte value once; the other 44 repeat.
    for (int i = 0; i < 300; ++i)
        bytes.push_back(static_cast<unsigned char>((i * 167 + 13) & 0xFF));
    NString s("reused");
    for (uint32_t n = 0; n <= bytes.size(); ++n) {
        s.EncodeBase64(bytes.data(), n);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        ASSERT_EQ((n + 2) / 3 * 4, s.GetLength()) << n;
        std::vector<int> decoded = DecodeBase64(Text(s));
        // This has to stop the test, because the loop below indexes the decoded bytes up to n.
        ASSERT_EQ(n, decoded.size()) << n;
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(bytes[i], decoded[i]) << n << " at " << i;
    }
    // The own bytes as source.
    NString own("Many hands make light work.");
    // Pointer and length both come from the string that is overwritten, so the bytes must outlast
    // the encoding.
    own.EncodeBase64(Text(own), own.GetLength());
    EXPECT_STREQ("TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu", Text(own));
}

namespace {

// The context is the std::string registered with the hook. Appending shows the output of several
// calls in order.
void CaptureDebugOutput(const char *text, void *context)
{
    static_cast<std::string *>(context)->append(text);
}

std::string ReadWholeFile(const std::string &path)
{
    std::string content;
    // Binary mode keeps the CR and LF bytes as they are in the file, which the comparison depends
    // on.
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "(missing)";
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) != 0)
        content.append(buffer, n);
    std::fclose(file);
    return content;
}

// Does nothing, since only its address is stored and compared.
void SampleLogHook(NRawFile *)
{
}

} // namespace

TEST(StringFormatDebugOutput, GoesToTheDebuggerOrToTheFileLineByLine)
{
    std::string captured;
    // The former hook is kept so that the end of the test can put it back for the tests that
    // follow.
    NSLDebugOutputHook previous = nslSetDebugOutputHook(CaptureDebugOutput, &captured);

    // "%05.2f" pads to five characters with zeros, so 3.14 comes out as "03.14".
    nslDebugOutput("value %d, text %s, %05.2f\n", 42, "abc", 3.14159);
    EXPECT_EQ("value 42, text abc, 03.14\n", captured);
    captured.clear();
    std::string longText(5000, 'x');
    nslDebugOutput("%s", longText.c_str());
    // Output is cut at 4095 characters, so longer text loses its tail without a sign of it.
    EXPECT_EQ(std::string(4095, 'x'), captured);
    captured.clear();

    char directory[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, directory));
    std::string path = std::string(directory) + "nsl_debug_output_test.log";
    nslSetDebugOutputFile(path.c_str());
    // A lone LF, a lone CR and a CR LF pair each end up as one CR LF. "four" has no line end yet;
    // the line feed that opens the next call supplies it.
    nslDebugOutput("one\ntwo\rthree\r\nfour");
    nslDebugOutput("\n%s\n", "five");
    // Setting another file (here none) closes the open one.
    nslSetDebugOutputFile(nullptr);
    // While the file was set, nothing reached the hook.
    EXPECT_EQ("", captured);
    EXPECT_EQ("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n", ReadWholeFile(path));
    DeleteFileA(path.c_str());

    // A file that cannot be created leaves the output with the debugger.
    nslSetDebugOutputFile((std::string(directory) + "no such directory/x.log").c_str());
    nslDebugOutput("back");
    // The hook gets the text again, so a failed open loses no output.
    EXPECT_EQ("back", captured);
    nslSetDebugOutputFile(nullptr);

    nslSetDebugOutputHook(previous, nullptr);
}

TEST(StringFormatDebugOutput, ExceptionLogHookIsStoredAndReturned)
{
    NSLExceptionLogHook previous = nslGetExceptionLogHook();
    nslSetExceptionLogHook(SampleLogHook);
    EXPECT_EQ(&SampleLogHook, nslGetExceptionLogHook());
    // The getter and the global variable must agree, since code may read either one.
    EXPECT_EQ(&SampleLogHook, g_pfnExceptionLogHook);
    // Puts back the former hook, so later tests do not find the sample one installed.
    nslSetExceptionLogHook(previous);
    EXPECT_EQ(previous, nslGetExceptionLogHook());
}
