// The engine's printf dialect: Format with C variable arguments, the wide
// and narrow prescans, the argument list's conversions and a supplier of
// the test's own through FormatString.
#include "common/kovara/ksys_string_format.h"
#include "common/kovara/ksys_string_parser.h"

#include "tests/kovara/parser_test_support.h"

#include <cmath>
#include <cstdarg>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KString;
using KSystem::KStringFormatArgList;
using KSystem::KStringFormatSupplier;
using KSystem::KStringParser;
using ParserTestSupport::Text;

namespace {

std::wstring Formatted(const wchar_t *pwszFormat, ...)
{
    va_list args;
    va_start(args, pwszFormat);
    KString s;
    const wchar_t *p = s.FormatV(pwszFormat, args);
    va_end(args);
    EXPECT_EQ(s.GetBuffer(), p);
    return Text(s);
}

// The prescan of a narrow format, expanded with the wide form of the same
// format.
std::wstring NarrowFormatted(const char *pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    KStringFormatArgList list;
    list.SetFormatArgs(pszFormat, args);
    va_end(args);
    KStringParser parser(pszFormat);
    KString out;
    parser.FormatString(out, list);
    return Text(out);
}

// The wide prescan's list, expanded through FormatString: what Format must
// give for the same arguments.
std::wstring ListFormatted(const wchar_t *pwszFormat, ...)
{
    va_list args;
    va_start(args, pwszFormat);
    KStringFormatArgList list;
    list.SetFormatArgs(pwszFormat, args);
    va_end(args);
    KStringParser parser(pwszFormat);
    KString out;
    parser.FormatString(out, list);
    return Text(out);
}

TEST(StringFormat, FormatReadsTheArgumentsAsTheWidePrescanDoes)
{
#define EXPECT_AS_THE_LIST(...) EXPECT_EQ(ListFormatted(__VA_ARGS__), Formatted(__VA_ARGS__))
    EXPECT_AS_THE_LIST(L"%d %lld %x %s %c %f", 1, -2LL, 255, L"t", 0x13042, 2.5);
    EXPECT_AS_THE_LIST(L"%q%5q%05d%%%s%hd%", 7, (const wchar_t *)nullptr, 9);
    EXPECT_AS_THE_LIST(L"%ld|%Ld|%d|%X", 1LL << 40, -3LL, -1, -1);
    EXPECT_AS_THE_LIST(L"%s%S%s|%e|%G|%i", L"a", L"", L"c", 1e-7, -0.0, 0);
#undef EXPECT_AS_THE_LIST
    // A text argument may be the text being formatted: it is read before
    // the result replaces it.
    KString s(L"abc");
    s.Format(L"%s-%d-%s", s.GetBuffer(), 5, s.GetBuffer());
    EXPECT_EQ(L"abc-5-abc", Text(s));
}

TEST(StringFormat, DialectOfTheEngine)
{
    EXPECT_EQ(L"42", Formatted(L"%d", 42));
    EXPECT_EQ(L"   42", Formatted(L"%5d", 42));
    EXPECT_EQ(L"-0042", Formatted(L"%05d", -42));
    // The minus flag does not left-align.
    EXPECT_EQ(L"   42", Formatted(L"%-5d", 42));
    EXPECT_EQ(L"42", Formatted(L"%i", 42));
    EXPECT_EQ(L"+42 #7", Formatted(L"+%+d #%#d", 42, 7));
    // Width counts the sign; high digits that do not fit are dropped.
    EXPECT_EQ(L"345", Formatted(L"%03d", 12345));
    EXPECT_EQ(L"42", Formatted(L"%.5d", 42));
    EXPECT_EQ(L"17", Formatted(L"%o", 15));
    EXPECT_EQ(L"FF", Formatted(L"%x", 255));
    EXPECT_EQ(L"FFFFFFFFFFFFFFFF", Formatted(L"%x", -1));
    EXPECT_EQ(L"000000FF", Formatted(L"%08X", 255));
    EXPECT_EQ(L"  FF?", Formatted(L"%4x?", 255));
    EXPECT_EQ(L"2.5", Formatted(L"%f", 2.5));
    EXPECT_EQ(L"2.50", Formatted(L"%.2f", 2.5));
    EXPECT_EQ(L"3.", Formatted(L"%f", 3.0));
    EXPECT_EQ(L"1.E+20", Formatted(L"%e", 1e20));
    EXPECT_EQ(L"  0.5|0.25", Formatted(L"%5g|%G", 0.5, 0.25));
    // Reals are padded with spaces even with the zero flag.
    EXPECT_EQ(L"  1.5", Formatted(L"%05f", 1.5));
    EXPECT_EQ(L"9.3E+9", Formatted(L"%f", 9.3e9));
    EXPECT_EQ(L"[]", Formatted(L"[%s]", (const wchar_t *)nullptr));
    EXPECT_EQ(L"[text]", Formatted(L"[%10.2s]", L"text"));
    EXPECT_EQ(L"A\u3042", Formatted(L"%c%C", 0x41, 0x3042));
    EXPECT_EQ(L"100%", Formatted(L"100%%"));
    EXPECT_EQ(L"ends", Formatted(L"ends%"));
    EXPECT_EQ(L"ab", Formatted(L"a%qb"));
    EXPECT_EQ(L"q", Formatted(L"%5q"));
    EXPECT_EQ(L"d", Formatted(L"%*d", 5));
    EXPECT_EQ(L"", Formatted(L""));
    EXPECT_EQ(L"x=1, y=2.5, s=t", Formatted(L"x=%d, y=%f, s=%s", 1, 2.5, L"t"));
    // Results longer than a line.
    const std::wstring line(300, L'a');
    EXPECT_EQ(line + L"-" + line + L"7", Formatted(L"%s-%s%d", line.c_str(), line.c_str(), 7));
    EXPECT_EQ(std::wstring(1000, L' ') + L"1", Formatted(L"%1001d", 1));
}

TEST(StringFormat, PrescanTakesEachArgumentsWords)
{
    // 'l' means 64 bits, %ld too: both words are consumed.
    const long long big = 1LL << 40;
    EXPECT_EQ(L"1099511627776 7", Formatted(L"%lld %d", big, 7));
    EXPECT_EQ(L"-1099511627776 7", Formatted(L"%ld %d", -big, 7));
    EXPECT_EQ(L"10000000000 7", Formatted(L"%Lx %d", 0x10000000000LL, 7));
    // 'h' changes nothing: an int is read.
    EXPECT_EQ(L"70000 8", Formatted(L"%hd %d", 70000, 8));
    // A 32-bit int is widened with its sign.
    EXPECT_EQ(L"-1 FFFFFFFFFFFFFFFF", Formatted(L"%d %x", -1, -1));
    EXPECT_EQ(L"1.5 2 x", Formatted(L"%f %d %s", 1.5, 2, L"x"));
    // Directives that read nothing take no argument.
    EXPECT_EQ(L"%q7", Formatted(L"%%%qq%d", 7));

    KStringFormatArgList list;
    va_list none{};
    list.SetFormatArgs((const wchar_t *)nullptr, none);
    EXPECT_EQ(0u, list.GetCount());

    // A null format leaves the string as it was.
    KString unchanged(L"keep");
    EXPECT_EQ(nullptr, unchanged.Format(nullptr));
    EXPECT_EQ(L"keep", Text(unchanged));
    // The format may be the string's own text.
    KString self(L"<%d>");
    self.Format(self.GetBuffer(), 5);
    EXPECT_EQ(L"<5>", Text(self));
    // An empty result is still a terminated text.
    KString empty;
    ASSERT_NE(nullptr, empty.Format(L"%s", L""));
    EXPECT_EQ(0, empty.GetBuffer()[0]);
}

TEST(StringFormat, NarrowPrescanInTheSystemCodePage)
{
    // The tests run under the Japanese locale: the system code page is
    // Shift-JIS.
    EXPECT_EQ(L"[\u3042\u3044]", NarrowFormatted("[%s]", "\x82\xA0\x82\xA2"));
    EXPECT_EQ(L"7 \u3042 9", NarrowFormatted("%lld %s %d", 7LL, "\x82\xA0", 9));
    // A %c byte: ASCII as it is, a half-width katakana through the code
    // page, a lead byte alone '?'.
    EXPECT_EQ(L"A\uFF71?", NarrowFormatted("%c%c%c", 'A', 0xB1, 0x82));
    EXPECT_EQ(L"[]", NarrowFormatted("[%s]", (const char *)nullptr));
}

TEST(StringFormat, ArgumentListConversions)
{
    KStringFormatArgList list;
    list.AddInteger(-7);
    list.AddReal(2.5);
    list.AddReal(3.5);
    list.AddString(L" 12 ");
    list.AddString(nullptr);
    list.AddChar(L'z');
    // Integers: as they are, reals rounded to nearest even, texts read.
    EXPECT_EQ(-7, list.GetInteger());
    EXPECT_EQ(2, list.GetInteger());
    EXPECT_EQ(4, list.GetInteger());
    EXPECT_EQ(12, list.GetInteger());
    EXPECT_EQ((int64_t)INT64_MIN, list.GetInteger()); // an empty text has no digit
    EXPECT_EQ(L'z', list.GetInteger());
    EXPECT_EQ(0, list.GetInteger()); // past the end

    KStringFormatArgList reals;
    reals.AddInteger(3);
    reals.AddReal(-1.75);
    reals.AddString(L"1.5e2");
    EXPECT_DOUBLE_EQ(3.0, reals.GetReal());
    EXPECT_DOUBLE_EQ(-1.75, reals.GetReal());
    EXPECT_DOUBLE_EQ(150.0, reals.GetReal());
    EXPECT_EQ(0.0, reals.GetReal());

    KStringFormatArgList chars;
    chars.AddInteger(0x12341);
    chars.AddReal(66.9);
    chars.AddString(L"xyz");
    chars.AddString(L"");
    chars.AddReal(NAN);
    EXPECT_EQ(L'\x2341', chars.GetChar());
    EXPECT_EQ(L'B', chars.GetChar());
    EXPECT_EQ(L'x', chars.GetChar());
    EXPECT_EQ(0, chars.GetChar());
    EXPECT_EQ(0, chars.GetChar());
    EXPECT_EQ(0, chars.GetChar());

    KStringFormatArgList texts;
    texts.AddInteger(-12);
    texts.AddReal(0.5);
    texts.AddString(L"s");
    KString scratch;
    EXPECT_EQ(L"-12", Text(texts.GetString(scratch)));
    EXPECT_EQ(L"0.5", Text(texts.GetString(scratch)));
    EXPECT_EQ(L"s", Text(texts.GetString(scratch)));
    EXPECT_EQ(nullptr, texts.GetString(scratch));

    // Class information: the list's own record is named unqualified.
    EXPECT_STREQ("KStringFormatArgList", list.GetClassName());
    EXPECT_TRUE(list.IsKindOf(&KStringFormatSupplier::m_RuntimeClass));
    EXPECT_TRUE(list.IsKindOf(&KStringFormatArgList::m_RuntimeClass));
    EXPECT_EQ(&list, list.DynamicCast(&KStringFormatSupplier::m_RuntimeClass));
    // The same name in a text of its own.
    static const char szName[] = "KSystem::KStringFormatSupplier";
    const NSLRuntimeClass sameName = {szName, nullptr, nullptr};
    EXPECT_EQ(&list, list.DynamicCast(&sameName));
    KStringFormatSupplier &supplier = list;
    // The supplier's own cast compares the name text by address.
    EXPECT_EQ(nullptr, supplier.DynamicCast(&sameName));
    EXPECT_EQ(&supplier, supplier.DynamicCast(&KStringFormatSupplier::m_RuntimeClass));
    EXPECT_FALSE(supplier.IsKindOf(&KStringFormatArgList::m_RuntimeClass));
}

// Arguments of the test's own: counts every request.
class KCountingSupplier : public KStringFormatSupplier
{
public:
    int64_t GetInteger() override
    {
        m_calls.push_back(L"i");
        return 100 + (int64_t)m_calls.size();
    }
    double GetReal() override
    {
        m_calls.push_back(L"r");
        return 0.125;
    }
    wchar_t GetChar() override
    {
        m_calls.push_back(L"c");
        return L'#';
    }
    const wchar_t *GetString(KString &strScratch) override
    {
        m_calls.push_back(L"s");
        strScratch = L"scratch";
        return strScratch.GetBuffer();
    }
    std::vector<std::wstring> m_calls;
};

TEST(StringFormat, SupplierOfOurOwn)
{
    KStringParser parser(L"%d-%x-%f-%c-%s-%%-%q-%04d");
    KCountingSupplier supplier;
    KString out;
    parser.FormatString(out, supplier);
    EXPECT_EQ(L"101-66-0.125-#-scratch-%--0106", Text(out));
    const std::vector<std::wstring> expected = {L"i", L"i", L"r", L"c", L"s", L"i"};
    EXPECT_EQ(expected, supplier.m_calls);

    // The parser's own string as the output.
    KStringParser selfOut(L"a%db");
    KCountingSupplier second;
    selfOut.FormatString(selfOut, second);
    EXPECT_EQ(L"a101b", Text(static_cast<KString &>(selfOut)));
}

} // namespace
