// Number texts: the wide string's AsInteger, AsNumber, SetInteger, SetHex
// and SetNumber (with the values whose digits do not fit 64 bits, which
// must still read back), the number constructors, and the parser's number
// reading with its notations and array readers.
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"

#include "tests/kovara/parser_test_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

using KSystem::KString;
using KSystem::KStringParser;
using ParserTestSupport::Text;

namespace {

// AsInteger returns this when a text holds no usable digit. It is also a legitimate value, so only
// the failure flag separates an empty text from "-9223372036854775808".
const int64_t kMin64 = INT64_MIN;

TEST(NumberText, AsInteger)
{
    struct Case
    {
        const wchar_t *pwszText;
        int nRadix;
        bool fAllowSign;
        int64_t nValue;
        bool fFailed;
    };
    // Spaces are skipped even between digits. Reading stops at the first character that does not
    // fit and keeps the value so far: "102" in radix 2 takes 1 and 0, gives 2 and reports failure
    // at the last digit.
    const Case cases[] = {
        {L" -12 ", 10, true, -12, false},
        {L"12x", 10, true, 12, true},
        {L"", 10, true, kMin64, true},
        {L"- 5", 10, true, -5, false},
        {L"1 2", 10, true, 12, false},
        {L"+7", 10, true, 7, false},
        {L"-7", 10, false, kMin64, true},
        {L"1-2", 10, true, 1, true},
        {L"fF", 16, true, 255, false},
        {L"8", 8, true, kMin64, true},
        {L"17", 8, true, 15, false},
        {L"102", 2, true, 2, true},
        {L"   ", 10, true, kMin64, true},
        {L"-", 10, true, kMin64, true},
        {L"-9223372036854775808", 10, true, kMin64, false},
        {L"9223372036854775807", 10, true, INT64_MAX, false},
        // Beyond 64 bits the value wraps.
        {L"18446744073709551617", 10, true, 1, false},
        {L"1.5", 10, true, 1, true},
    };
    for (const Case &c : cases)
    {
        // The flag starts as the opposite of the expected answer, so a call that leaves it
        // unwritten fails the check.
        bool fFailed = !c.fFailed;
        EXPECT_EQ(c.nValue, KString(c.pwszText).AsInteger(c.nRadix, c.fAllowSign, &fFailed))
            << Text(c.pwszText);
        EXPECT_EQ(c.fFailed, fFailed) << Text(c.pwszText);
    }
    EXPECT_EQ(42, KString(L"42").AsInteger());
}

TEST(NumberText, AsNumber)
{
    struct Case
    {
        const wchar_t *pwszText;
        double rValue;
        bool fFailed;
    };
    // Unlike AsInteger, a text without digits gives 0 here, again with the flag set. An exponent
    // letter without digits is tolerated, so "1e" is 1 without failure, while "0x10" stops at the
    // x and fails with 0.
    const Case cases[] = {
        {L"1.5e3", 1500, false}, {L"-.5", -0.5, false},   {L" 7 ", 7, false},
        {L"1e-2", 0.01, false},  {L"2.5E+1", 25, false},  {L"1 000", 1000, false},
        {L"0x10", 0, true},      {L"", 0, true},          {L"-", 0, true},
        {L"1.2.3", 1.2, true},   {L"1e", 1, false},       {L"12abc", 12, true},
        {L"3.", 3, false},       {L"1.E-5", 1e-5, false}, {L"4.9406564584E-324", 4.9406564584e-324, false},
    };
    for (const Case &c : cases)
    {
        bool fFailed = !c.fFailed;
        const double r = KString(c.pwszText).AsNumber(&fFailed);
        EXPECT_DOUBLE_EQ(c.rValue, r) << Text(c.pwszText);
        EXPECT_EQ(c.fFailed, fFailed) << Text(c.pwszText);
    }
}

TEST(NumberText, SetIntegerAndHex)
{
    struct IntegerCase
    {
        int64_t nValue;
        int nDigits;
        int nRadix;
        const wchar_t *pwszText;
    };
    // The digit count is the total width including the sign, and 0 means as many as needed. Short
    // values are padded with zeros and long ones lose their leading digits: -5 in 4 places is
    // "-005", 1234 in 2 is "34", and -1 in 1 place leaves room for the sign alone.
    const IntegerCase integers[] = {
        {-5, 4, 10, L"-005"},
        {255, 0, 16, L"FF"},
        {1234, 2, 10, L"34"},
        {0, 0, 10, L"0"},
        {0, 3, 10, L"000"},
        {kMin64, 0, 10, L"-9223372036854775808"},
        {35, 0, 36, L"Z"},
        {-1, 1, 10, L"-"},
        {12, 0, 1, L"12"}, // an impossible radix counts as 10
        {7, 0, 99, L"7"},
    };
    for (const IntegerCase &c : integers)
    {
        KString s;
        const wchar_t *p = s.SetInteger(c.nValue, c.nDigits, c.nRadix);
        EXPECT_EQ(std::wstring(c.pwszText), Text(s)) << c.nValue << " " << c.nDigits << " " << c.nRadix;
        // The returned pointer is the string's own buffer, not a copy, so it shares the string's
        // lifetime.
        EXPECT_EQ(s.GetBuffer(), p);
        EXPECT_GE(s.GetCapacity(), 72u);
    }
    KString binary;
    // The longest unpadded text: a sign and 64 binary digits. The magnitude 2^63 has no positive
    // int64_t, so plain signed negation could not produce it.
    binary.SetInteger(kMin64, 0, 2);
    EXPECT_EQ(L"-1" + std::wstring(63, L'0'), Text(binary));

    KString wide;
    // A width of 100 is more than the 72 characters checked above, so the padding must not be
    // limited to that capacity.
    wide.SetInteger(5, 100, 10);
    EXPECT_EQ(100u, wide.GetLength());
    EXPECT_EQ(L'5', wide.CharLastCodeAt(0));
    EXPECT_EQ(L'0', wide.CharCodeAt(0));

    struct HexCase
    {
        uint64_t nValue;
        int nDigits;
        const wchar_t *pwszText;
    };
    // The value is unsigned, so all bits set prints as sixteen F digits and not as -1. Too small a
    // width keeps the low digits, as 0x12345 in 3 places gives "345".
    const HexCase hexes[] = {
        {255, 4, L"00FF"},
        {0, 0, L"0"},
        {0xFFFFFFFFFFFFFFFFull, 0, L"FFFFFFFFFFFFFFFF"},
        {0x12345, 3, L"345"},
        {0xABCDEFull, 0, L"ABCDEF"},
    };
    for (const HexCase &c : hexes)
    {
        KString s;
        s.SetHex(c.nValue, c.nDigits);
        EXPECT_EQ(std::wstring(c.pwszText), Text(s));
        EXPECT_GE(s.GetCapacity(), 40u);
    }

    // The constructors take typed values.
    EXPECT_EQ(L"-0042", Text(KString(-42LL, 5, 10)));
    // Floating values take a precision as second argument: 2 gives exactly two decimals, while 0
    // lets the text choose its own length.
    EXPECT_EQ(L"2.50", Text(KString(2.5, 2)));
    EXPECT_EQ(L"0.5", Text(KString(0.5, 0)));
}

TEST(NumberText, SetNumberForms)
{
    struct Case
    {
        double rValue;
        int nPrecision;
        const wchar_t *pwszText;
    };
    // Precision 0 drops trailing zeros but keeps the point, hence "3.". Small values change to the
    // exponent form between 0.0001 and 0.00001. For large ones nine decimals must fit a signed
    // 64-bit integer: 9e9 scaled by 1e9 is 9e18, below 2^63 (about 9.22e18), but 9.3e9 gives
    // 9.3e18 and takes the exponent form.
    const Case cases[] = {
        {0.5, 0, L"0.5"},
        {3.0, 0, L"3."},
        {-2.25, 0, L"-2.25"},
        {0.0001, 0, L"0.0001"},
        {0.00001, 0, L"1.E-5"},
        {1.5e12, 0, L"1.5E+12"},
        {1.0 / 3.0, 0, L"0.333333333"},
        {2.0, 3, L"2.000"},
        {1e10, 0, L"1.E+10"},
        {0.0, 0, L"0."},
        {-0.5, 2, L"-0.50"},
        {123456789.0, 0, L"123456789."},
        {9e9, 0, L"9000000000."},
        // Digits beyond 64 bits: the exponent form, not 0.0.
        {9.3e9, 0, L"9.3E+9"},
        {-9.5e9, 0, L"-9.5E+9"},
        {1e300, 3, L"1.000E+300"},
        {1e16, 3, L"1.000E+16"},
        {4.9406564584124654e-324, 0, L"4.940656458412E-324"},
        {1.7976931348623157e308, 0, L"1.797693134862E+308"},
        {INFINITY, 0, L"INF"},
        {-INFINITY, 2, L"-INF"},
        {NAN, 0, L"NAN"},
    };
    for (const Case &c : cases)
    {
        KString s;
        s.SetNumber(c.rValue, c.nPrecision);
        EXPECT_EQ(std::wstring(c.pwszText), Text(s)) << c.rValue << " " << c.nPrecision;
        EXPECT_GE(s.GetCapacity(), 40u);
    }

    // Precisions beyond the digits a double carries are padded with zeros,
    // in both forms.
    KString s;
    s.SetNumber(5.0, 20);
    EXPECT_EQ(L"5." + std::wstring(20, L'0'), Text(s));
    s.SetNumber(0.25, 25);
    EXPECT_EQ(L"0.25" + std::wstring(23, L'0'), Text(s));
    // At this precision 10.0 already needs the exponent form, whereas 5.0 above still fits the
    // plain one.
    s.SetNumber(10.0, 20);
    EXPECT_EQ(L"1." + std::wstring(20, L'0') + L"E+1", Text(s));
}

TEST(NumberText, FormerOverflowRangeReadsBack)
{
    // Every magnitude that used to print as 0.0, at precision 0 (from about
    // 9.22e9 up to 1e10) and with explicit precisions (from 2^63 / 10^p up).
    const double values[] = {9.2233720368e9, 9.3e9, 9.87654321e9, 9.999999999e9, 1e300,
                             -3.25e18,       1e19,  123456.789e15};
    const int precisions[] = {0, 1, 3, 6, 12};
    for (double v : values)
        for (int p : precisions)
        {
            KString s;
            s.SetNumber(v, p);
            bool fFailed = true;
            const double r = s.AsNumber(&fFailed);
            EXPECT_FALSE(fFailed) << Text(s);
            // In exponent form p decimals follow one leading digit, so the relative error stays
            // below 10^-p, for example 0.001 at p = 3. Precision 0 chooses enough digits itself
            // and is held to 1e-9, as are explicit precisions from 9 up.
            const double tolerance = p == 0 || p >= 9 ? 1e-9 : std::pow(10.0, -p);
            // The ratio is compared, not the difference, so one tolerance serves both 9e9 and
            // 1e300.
            EXPECT_NEAR(1.0, r / v, tolerance) << v << " at " << p << ": " << Text(s);
        }
    KString s;
    s.SetNumber(9.3e9, 0);
    EXPECT_NEAR(9.3e9, s.AsNumber(), 9.3e9 * 1e-9);
    s.SetNumber(1e300, 3);
    EXPECT_NEAR(1.0, s.AsNumber() / 1e300, 1e-9);
}

TEST(NumberText, RoundTripsOfManyValues)
{
    // Automatic texts read back within their 9 or 12 digits.
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i)
    {
        // A fixed seed and unsigned wraparound give the same 2000 values on each run, so a failure
        // can be reproduced.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits give a mantissa from 0.1 to just under 1.1. The exponent then runs from
        // -30 to 30, and the lowest bit picks the sign.
        const double mantissa = (seed >> 8) / 16777216.0 + 0.1;
        const int exponent = (int)(seed % 61) - 30;
        const double v = ((seed & 1) != 0 ? -1 : 1) * mantissa * std::pow(10.0, exponent);
        KString s;
        s.SetNumber(v, 0);
        const double r = s.AsNumber();
        // Outside 1e-4 to 1e10 the exponent form carries 12 decimals, which allows the tighter
        // bound. Inside it, nine decimals may be off by up to 5e-10 in absolute terms, which the
        // 1e-9 added below covers.
        const double tolerance = std::fabs(v) < 1e-4 || std::fabs(v) >= 1e10 ? 1e-11 : 1e-9;
        ASSERT_NEAR(v, r, std::fabs(v) * tolerance + 1e-9) << Text(s);
    }
}

TEST(ParserNumber, IsNextNumberClassifiesWithoutMoving)
{
    struct Case
    {
        const wchar_t *pwszText;
        int nFlags;
        int nType;
    };
    const int kC = KStringParser::ctrlCStyleNumber;
    const int kNoPost = KStringParser::ctrlNoRadixPostfix;
    // The type is the radix of a postfix or prefix, plus 512 for a fraction or exponent and 256
    // for a C prefix: "1.8h" is 512 + 16 = 528 and "0x1F" is 256 + 16 = 272. Plain decimal is 0
    // and no number is -1. In "1bh" the last letter decides, so b is a hex digit. In "019" the 9
    // rules out octal, leaving plain decimal.
    const Case cases[] = {
        {L"1Fh", 0, 16},
        {L"777o", 0, 8},
        {L"101b", 0, 2},
        {L"12.5", 0, 512},
        {L"12", 0, 0},
        {L"99t", 0, 10},
        {L"abc", 0, -1},
        {L"", 0, -1},
        {L"  - 3", 0, 0},
        {L"-", 0, -1},
        {L"- x", 0, -1},
        {L"1.8h", 0, 528},
        {L"1.2.3", 0, 512},
        {L"1bh", 0, 16},
        {L"0x1F", kC, 272},
        {L"017", kC, 264},
        {L"019", kC, 0},
        {L"1e5", kC, 512},
        {L"1.5", kC, 512},
        {L"0", kC, 264},
        {L"07h", kC, 16},
        {L"1e5", 0, 0},
        {L"1Fh", kNoPost, 0},
        {L"017", kNoPost, 0},
        {L"0x1F", kC | kNoPost, 272},
    };
    for (const Case &c : cases)
    {
        KStringParser parser(c.pwszText);
        EXPECT_EQ(c.nType, parser.IsNextNumber(c.nFlags)) << Text(c.pwszText) << " flags " << c.nFlags;
        // Classifying is a pure look ahead: the index stays at 0 even when blanks or a sign were
        // examined.
        EXPECT_EQ(0u, parser.GetIndex()) << Text(c.pwszText);
    }
}

TEST(ParserNumber, NextIntegerAndReal)
{
    struct IntegerCase
    {
        const wchar_t *pwszText;
        int nType;
        int64_t nValue;
        uint32_t nIndex; // after reading
    };
    // A postfix matching the type is consumed with the digits, so "101b," ends at index 4, on the
    // comma. The value is built in the given radix: "777o" is 7*64 + 7*8 + 7 = 511.
    const IntegerCase integers[] = {
        {L"1Fh", 16, 31, 3},
        {L"0x1F", 272, 31, 4},
        {L"- 12", 0, -12, 4},
        {L"101b,", 2, 5, 4},
        {L"777o", 8, 511, 4},
        {L"99t", 10, 99, 3},
        {L"017", 264, 15, 3},
        {L"12h", 0, 12, 2},  // a postfix of another radix stays
        {L"1F", 0, 1, 1},
        {L"x1", 0, 0, 1},    // the unit taken stays passed
        {L"-", 0, 0, 1},
        {L"  ", 0, 0, 2},
        {L"18446744073709551617", 0, 1, 20},
        {L"ffh", 16, 255, 3},
    };
    for (const IntegerCase &c : integers)
    {
        KStringParser parser(c.pwszText);
        EXPECT_EQ(c.nValue, parser.NextInteger(c.nType)) << Text(c.pwszText);
        EXPECT_EQ(c.nIndex, parser.GetIndex()) << Text(c.pwszText);
    }

    struct RealCase
    {
        const wchar_t *pwszText;
        int nType;
        double rValue;
        uint32_t nIndex;
    };
    // Fraction digits count in the radix too: "1.8h" is 1 + 8/16 = 1.5 and "0.11b" is 1/2 + 1/4 =
    // 0.75. Exponents are read even with type 0, and one out of range gives infinity or 0 with the
    // whole text consumed.
    const RealCase reals[] = {
        {L"2.5e-1", 0, 0.25, 6},
        {L"1.8h", 16, 1.5, 4},
        {L"-1.5E2", 512, -150, 6},
        {L"0.11b", 2, 0.75, 5},
        {L"1.2.3", 0, 1.2, 3},
        {L"7.", 0, 7, 2},
        {L"0x1.8", 272, 1.5, 5},
        {L"1e+3x", 0, 1000, 4},
        {L"1e400", 0, INFINITY, 5},
        {L"1e-400", 0, 0, 6},
    };
    for (const RealCase &c : reals)
    {
        KStringParser parser(c.pwszText);
        EXPECT_DOUBLE_EQ(c.rValue, parser.NextRealNumber(c.nType)) << Text(c.pwszText);
        EXPECT_EQ(c.nIndex, parser.GetIndex()) << Text(c.pwszText);
    }
    KStringParser minus(L"-x");
    const double r = minus.NextRealNumber(0);
    EXPECT_EQ(0.0, r);
    // Negative zero compares equal to 0.0, so only the sign bit shows that the minus was taken.
    EXPECT_TRUE(std::signbit(r));

    // The type-out forms classify first; no number gives 0 and numberInvalid.
    KStringParser typed(L" 0x10 1Fh 2.5 word");
    int nType = 0;
    // One parser serves all these calls, each going on where the last one stopped, so their order
    // matters.
    EXPECT_EQ(16, typed.NextInteger(&nType, KStringParser::ctrlCStyleNumber));
    EXPECT_EQ(272, nType);
    EXPECT_EQ(31, typed.NextInteger(&nType, 0));
    EXPECT_EQ(16, nType);
    EXPECT_DOUBLE_EQ(2.5, typed.NextRealNumber(&nType, 0));
    EXPECT_EQ(512, nType);
    EXPECT_EQ(0, typed.NextInteger(&nType, 0));
    EXPECT_EQ(KStringParser::numberInvalid, nType);
    // Index 13 is the blank before "word". When classification finds no number nothing is
    // consumed, unlike the calls with a given type, which pass the unit they took.
    EXPECT_EQ(13u, typed.GetIndex());
}

TEST(ParserNumber, ArrayReaders)
{
    int64_t values[10] = {};
    KStringParser list(L"1, 2, 3");
    EXPECT_EQ(3, list.ParseIntegerArray(values, 10, 0, L","));
    EXPECT_EQ(1, values[0]);
    EXPECT_EQ(3, values[2]);
    KStringParser two(L"1, 2, 3");
    EXPECT_EQ(2, two.ParseIntegerArray(values, 2, 0, L","));
    // A full array ends the reading before the next separator, so the caller finds the rest
    // starting at the comma.
    EXPECT_EQ(L", 3", Text(two.SubString((int)two.GetIndex())));

    // Each value in its own notation; a missing separator ends the list.
    KStringParser mixed(L"10h;0x20;7 8");
    // After 7 comes a blank and no semicolon, so the 8 is left unread although there is room for
    // it.
    EXPECT_EQ(3, mixed.ParseIntegerArray(values, 10, KStringParser::ctrlCStyleNumber, L";"));
    EXPECT_EQ(16, values[0]);
    EXPECT_EQ(32, values[1]);
    EXPECT_EQ(7, values[2]);
    KStringParser spaced(L"1 2 3 x");
    // Without a separator text, blanks alone divide the values and the first non-number ends the
    // list.
    EXPECT_EQ(3, spaced.ParseIntegerArray(values, 10, 0, nullptr));

    KStringParser hex(L"ff 10 zz");
    EXPECT_EQ(2, hex.ParseHexIntegerArray(values, 10, nullptr));
    EXPECT_EQ(255, values[0]);
    EXPECT_EQ(16, values[1]);

    double reals[4] = {};
    KStringParser numbers(L"1.5, -2e1, 3");
    EXPECT_EQ(3, numbers.ParseNumberArray(reals, 4, 0, L","));
    EXPECT_DOUBLE_EQ(1.5, reals[0]);
    EXPECT_DOUBLE_EQ(-20, reals[1]);
    EXPECT_DOUBLE_EQ(3, reals[2]);
}

} // namespace
