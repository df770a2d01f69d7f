// Format patterns of the stream wide string: parsing, matching with
// captures, finding, replacing and replacement expansion.
#include "base/nstream_wide_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A string whose conversion yields a null pointer becomes an empty std::wstring, so an empty
// capture compares equal to L"" in the tables. The explicit length makes the copy independent of a
// terminating zero.
std::wstring Text(const NWideString &s)
{
    const wchar_t *p = s;
    return p != nullptr ? std::wstring(p, s.GetLength()) : std::wstring();
}

// MatchUsage returns null on success. Mapping that to "(null)" lets the tables compare success and
// failure as plain strings, and avoids building a std::string from a null pointer.
std::string Message(const char *p)
{
    return p != nullptr ? std::string(p) : std::string("(null)");
}

// Holds copies, so it outlives the strings and capture list that Match creates on its stack.
struct Outcome
{
    std::string error;                  // "(null)" on success
    std::vector<std::wstring> captures;
    uint32_t index;                     // read position afterwards
};

// Matches from read position 0 of a fresh text. A failing pattern is therefore expected to leave
// index at 0, while a successful one leaves it behind the last unit consumed.
Outcome Match(const wchar_t *pszPattern, const wchar_t *pszText)
{
    NStreamWideString text(pszText);
    NStreamWideString pattern(pszPattern);
    NString error;
    NObjArray<NWideString> captures;
    Outcome outcome;
    // The returned message can point into the local error string, so it is copied here before that
    // string goes away.
    outcome.error = Message(text.MatchUsage(pattern, error, &captures));
    for (uint32_t i = 0; i < captures.GetSize(); ++i)
        outcome.captures.push_back(Text(*captures.GetAt(i)));
    outcome.index = text.GetIndex();
    return outcome;
}

// Parses without matching. The scanner has no text of its own, because ParseUsage reads from the
// pattern passed to it and hangs the elements under root.
std::string ParseError(const wchar_t *pszPattern)
{
    NStreamWideString scanner;
    NStreamWideString pattern(pszPattern);
    NStreamWideString::NUsage root(15, nullptr);
    NString error;
    if (scanner.ParseUsage(root, pattern, error) == NSL_RESULT_SUCCESS)
        return "(null)";
    return Message(error);
}

// A scanner whose character search also stops at '#'.
class HashScanner : public NStreamWideString
{
public:
    using NStreamWideString::NStreamWideString;
    // Stops at ch, at '#' or at the end, and returns the position in all three cases. The return
    // value alone doesn't say that ch was found; the unit at that position has to be checked.
    uint32_t SeekCharacter(wchar_t ch) override
    {
        while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] != ch && m_pBuffer[m_nIndex] != L'#')
            ++m_nIndex;
        return m_nIndex;
    }
};

const std::vector<std::wstring> kNone;

} // namespace

// An error inside a group wins over the group's own missing bracket: "[x (( ]" reports the doubled
// parenthesis. Captures may stand side by side or inside other groups, but not directly inside one
// another. Code letters must be upper case: %4a is refused here, while ParsedTree accepts %3E.
TEST(FormatPattern, ParseErrors)
{
    struct Case
    {
        const wchar_t *pattern;
        const char *error;
    } cases[] = {
        {L"((a))", "() 括弧が二重に定義されています。"},
        {L"a)", "')' 括弧に対応する '(' 括弧がありません。"},
        {L"%q", "%q は定義されていないトークンタイプの指定です。"},
        {L"%", "% は定義されていないトークンタイプの指定です。"},
        {L"%4z", "%## による文字コードの書式が不正です。"},
        {L"%4a", "%## による文字コードの書式が不正です。"},
        {L"[a", "'[' 括弧に対応する ']' 括弧がありません。"},
        {L"{a|b", "'{' 括弧に対応する '}' 括弧がありません。"},
        {L"<ab", "'<' 括弧に対応する '>' 括弧がありません。"},
        {L"&ab", "'&' に対応する '&' がありません。"},
        {L"[x (( ]", "() 括弧が二重に定義されています。"},
        {L"{a|%q}", "%q は定義されていないトークンタイプの指定です。"},
        {L"(a) (b) [(c)] {(d)|e}", "(null)"},
        {L"a \\", "(null)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseError(c.pattern), c.error) << std::string(NString(c.pattern));
}

TEST(FormatPattern, ParseErrorRestoresPatternPosition)
{
    NStreamWideString scanner;
    NStreamWideString pattern(L"zz a ((");
    // Starting at 2 instead of 0 tells a restored position apart from one that was merely reset.
    pattern.SetIndex(2);
    NStreamWideString::NUsage root(15, nullptr);
    NString error;
    EXPECT_EQ(scanner.ParseUsage(root, pattern, error), NSL_RESULT_FAILED);
    EXPECT_EQ(pattern.GetIndex(), 2u);
}

TEST(FormatPattern, ParsedTree)
{
    NStreamWideString scanner;
    // After C++ unescaping, "\&" puts an ampersand inside the quoted literal, "%3E" puts '>' into
    // the set without closing it, "\-" is a plain hyphen and not a range, and the final backslash
    // stands for the end of the text.
    NStreamWideString pattern(L"key = &+Ab\\&& %41 <a-c%3E\\-\x3042>* \\");
    NStreamWideString::NUsage root(15, nullptr);
    NString error;
    ASSERT_EQ(scanner.ParseUsage(root, pattern, error), NSL_RESULT_SUCCESS);
    std::vector<int> types;
    for (uint32_t i = 0; i < root.GetSize(); ++i)
        types.push_back(root.GetAt(i)->m_nType);
    // Eleven elements: key, blank, '=', blank, the quoted literal, blank, %41, blank, the set,
    // blank, end. Blanks are elements of their own (type 2), and a character code gets the same
    // type 1 as a quoted literal.
    EXPECT_EQ(types, (std::vector<int>{0, 2, 0, 2, 1, 2, 1, 2, 9, 2, 8}));
    EXPECT_EQ(Text(root.GetAt(0)->m_text), L"key");
    EXPECT_EQ(root.GetAt(0)->m_pParent, &root);
    EXPECT_EQ(Text(root.GetAt(4)->m_text), L"Ab&");
    // The '+' after the opening ampersand sets this flag; MatchCases shows its effect, "&+Key&"
    // accepting KEY where "&Key&" does not.
    EXPECT_EQ(root.GetAt(4)->m_nFlags, 1u);
    EXPECT_EQ(Text(root.GetAt(6)->m_text), L"A");
    const NStreamWideString::NUsage &set = *root.GetAt(8);
    // The '*' behind the set is stored as a flag on the set and adds no element to the tree.
    EXPECT_EQ(set.m_nFlags, 4u);
    EXPECT_TRUE(set.IsSetMember(L'b'));
    EXPECT_TRUE(set.IsSetMember(L'>'));
    EXPECT_TRUE(set.IsSetMember(L'-'));
    EXPECT_TRUE(set.IsSetMember(0x3042));
    EXPECT_FALSE(set.IsSetMember(L'd'));
    // The text keeps just the member outside ASCII. 'b', '>' and '-' are members too but don't
    // appear in it, so membership has to be asked through IsSetMember.
    EXPECT_EQ(Text(set.m_text), L"\x3042");
}

// Counts through nested groups and through every alternative, chosen or not: a, b, c and f make 4,
// while d and e stand outside parentheses. A node without children counts 0.
TEST(FormatPattern, CountCaptures)
{
    NStreamWideString scanner;
    NStreamWideString pattern(L"(a) [(b) {(c)|d}] {e|[(f)]}");
    NStreamWideString::NUsage root(15, nullptr);
    NString error;
    ASSERT_EQ(scanner.ParseUsage(root, pattern, error), NSL_RESULT_SUCCESS);
    EXPECT_EQ(root.CountCaptures(), 4u);
    NStreamWideString::NUsage alternatives(14, nullptr);
    EXPECT_EQ(alternatives.CountCaptures(), 0u);
}

// Some rows depend on what follows an element. "(%s)" alone fails because nothing marks its end,
// yet it works before '=' or the end sign. "%c=" stops in front of '=' without consuming it, so
// "\=" must follow, and the capture after it keeps its leading blank.
TEST(FormatPattern, MatchCases)
{
    struct Case
    {
        const wchar_t *pattern;
        const wchar_t *text;
        const char *error;
        // Listed in pattern order, with an empty string for each group that took no part. For "{a[
        // (%n)]|b {c|(%t)}}\" on "b q", the first alternative fails and leaves "", then c fails
        // and %t takes q, giving {"", "q"}. A repeated group adds one entry per round, or a single
        // empty one for no rounds.
        std::vector<std::wstring> captures;
    } cases[] = {
        // Literals, codes and tokens.
        {L"%41", L"A", "(null)", kNone},
        {L"%41", L"B", "B が A と一致しません。", kNone},
        {L"key", L"kex", "kex が key と一致しません。", kNone},
        {L"&Key&", L"KEY", "KEY が Key と一致しません。", kNone},
        {L"&+Key&", L"KEY", "(null)", kNone},
        {L"&!key&", L"KEY", "(null)", kNone},
        {L"&!key&", L"KEYS", "KEYS が key と一致しません。", kNone},
        {L"\\=", L"=", "(null)", kNone},
        // Numbers and the end of the text.
        {L"key = %n\\", L"key = 42", "(null)", kNone},
        {L"key = %n\\", L"key = - 42  ", "(null)", kNone},
        {L"key = %n\\", L"key = x", "10進数字列ではありません。", kNone},
        {L"key = %n\\", L"key = 42 z", "末尾に不正な文字を発見しました。", kNone},
        // Captures.
        {L"(%t) = (%t)", L"a = b", "(null)", {L"a", L"b"}},
        {L"(%s)=(%s)\\", L"abc=def", "(null)", {L"abc", L"def"}},
        {L"(%x)=(%s)\\", L"a b=c d", "(null)", {L"a b", L"c d"}},
        {L"(%s)", L"abc", "適合する書式が見つかりません。", kNone},
        {L"%c=\\=(%s)\\", L"name = value x", "(null)", {L" value x"}},
        {L"%c;", L"abc", "; 記号が見つかりません。", kNone},
        // Character sets.
        {L"(<a-c>*)", L"abcd", "(null)", {L"abc"}},
        {L"(<xy>)", L"yx", "(null)", {L"y"}},
        {L"(<-,>*)", L"ab,c", "(null)", {L"ab"}},
        {L"(<\x3042\x3044>*)", L"\x3042\x3044\x3046", "(null)", {L"\x3042\x3044"}},
        {L"(<\\>>)", L">", "(null)", {L">"}},
        {L"<0-9>", L"a", "文字コードが適合しません。", kNone},
        // Optional groups keep the places of their captures.
        {L"a[\\:(%t)]\\", L"a", "(null)", {L""}},
        {L"a[\\:(%t)]\\", L"a:b", "(null)", {L"b"}},
        // Alternatives: the chosen one gives its captures, the others empty ones.
        {L"mode = {on|off|(%n)}\\", L"mode = off", "(null)", {L""}},
        {L"mode = {on|off|(%n)}\\", L"mode = 12", "(null)", {L"12"}},
        {L"mode = {on|off|(%n)}\\", L"mode = x", "10進数字列ではありません。", kNone},
        // Nested groups.
        {L"{a[ (%n)]|b {c|(%t)}}\\", L"b q", "(null)", {L"", L"q"}},
        {L"{a[ (%n)]|b {c|(%t)}}\\", L"a 5", "(null)", {L"5", L""}},
        {L"{a[ (%n)]|b {c|(%t)}}\\", L"a", "(null)", {L"", L""}},
        {L"[x [(y)]]\\", L"x y", "(null)", {L"y"}},
        {L"[x [(y)]]\\", L"", "(null)", {L""}},
        // Repetition, with the captures of every round.
        {L"%t[,(%t)]*\\", L"a,b,c", "(null)", {L"b", L"c"}},
        {L"%t[,(%t)]*\\", L"a", "(null)", {L""}},
        {L"(\\x*)\\", L"xxx", "(null)", {L"xxx"}},
        // Elements that match without moving stop their repetition.
        {L"a *\\", L"a   ", "(null)", kNone},
        {L"a *\\", L"a b", "末尾に不正な文字を発見しました。", kNone},
        {L"(%t)*\\", L"a", "(null)", {L"a"}},
        {L"a [%n]*\\", L"a", "(null)", kNone},
        {L"a %n*\\", L"a ", "(null)", kNone},
    };
    for (const Case &c : cases) {
        Outcome outcome = Match(c.pattern, c.text);
        std::string name = std::string(NString(c.pattern)) + " / " + std::string(NString(c.text));
        EXPECT_EQ(outcome.error, c.error) << name;
        // Captures are compared after a success and ignored after a failure, where the rule is
        // that the read position returns to the start.
        if (outcome.error == "(null)")
            EXPECT_EQ(outcome.captures, c.captures) << name;
        else
            EXPECT_EQ(outcome.index, 0u) << name;
    }
}

// The prefix separates a faulty pattern from a text that doesn't fit; the rest is the message
// ParseUsage gave.
TEST(FormatPattern, MatchReportsParseErrorWithPrefix)
{
    Outcome outcome = Match(L"%q", L"abc");
    EXPECT_EQ(outcome.error, "書式構文のエラー：%q は定義されていないトークンタイプの指定です。");
}

TEST(FormatPattern, MatchEmptiesCapturesAndStartsAtReadPosition)
{
    NStreamWideString text(L"skip a = b");
    // Index 5 is the 'a'. The match consumes up to the end of the ten units, hence the position 10
    // below.
    text.SetIndex(5);
    NStreamWideString pattern(L"(%t) = (%t)");
    NString error;
    NObjArray<NWideString> captures;
    // A leftover entry: the size of 2 afterwards shows that the list is emptied first and not
    // appended to.
    captures.Add(new NWideString(L"old"));
    EXPECT_EQ(text.MatchUsage(pattern, error, &captures), nullptr);
    ASSERT_EQ(captures.GetSize(), 2u);
    EXPECT_EQ(Text(*captures.GetAt(0)), L"a");
    EXPECT_EQ(text.GetIndex(), 10u);
    // Without a capture list the match works the same.
    text.SetIndex(5);
    // The pattern is parsed from its own read position, so it has to be rewound before it is used
    // again.
    pattern.SetIndex(0);
    EXPECT_EQ(text.MatchUsage(pattern, error, nullptr), nullptr);
}

TEST(FormatPattern, FailedMatchReturnsCallersErrorText)
{
    NStreamWideString text(L"key = x");
    NStreamWideString pattern(L"key = %n\\");
    NString error;
    const char *p = text.MatchUsage(pattern, error, nullptr);
    // Pointer equality, not text equality: the message lives in the caller's string and is valid
    // only as long as that string is neither changed nor destroyed.
    EXPECT_EQ(p, static_cast<const char *>(error));
    EXPECT_EQ(text.GetIndex(), 0u);
}

// Calls MatchElement directly on hand-built elements, with null for both optional arguments. With
// no string to compose a message in, it falls back to constant texts, and a failing element leaves
// the position alone.
TEST(FormatPattern, FixedMessagesWithoutErrorText)
{
    NStreamWideString text(L"abc");
    NStreamWideString::NUsage literal(0, nullptr);
    literal.m_text = L"x";
    EXPECT_STREQ(text.MatchElement(literal, nullptr, nullptr), "文字列が一致しません。");
    NStreamWideString::NUsage seek(3, nullptr);
    seek.m_text = L";";
    EXPECT_STREQ(text.MatchElement(seek, nullptr, nullptr), "閉じ記号が見つかりません。");
    EXPECT_EQ(text.GetIndex(), 0u);
}

// The search for ';' stops at '#' (index 2), so it fails although a ';' stands at index 4. This
// holds only while "%c" goes through the virtual SeekCharacter.
TEST(FormatPattern, DerivedScannerRulesApply)
{
    HashScanner text(L"ab#c;");
    NStreamWideString pattern(L"%c;");
    NString error;
    EXPECT_EQ(Message(text.MatchUsage(pattern, error, nullptr)), "; 記号が見つかりません。");
}

// The result is an index into the whole text, not relative to the start, and -1 stands for no
// match as well as for a pattern that doesn't parse, such as "((". For "[x] y" in "a y" it is 2,
// where the y stands, not the blank before it.
TEST(FormatPattern, Find)
{
    struct Case
    {
        const wchar_t *pattern;
        const wchar_t *text;
        uint32_t start;
        int mode;
        int found;
    } cases[] = {
        {L"key", L"abc key=1", 0, 5, 4},
        {L"key", L"abc key=1", 5, 5, -1},
        {L"zzz", L"abc key=1", 0, 5, -1},
        {L"\\=", L"abc key=1", 0, 5, 7},
        {L"\\=", L"abc key=1", 0, 6, 7},
        {L"\\=", L"a -=", 0, 5, 3},   // unit by unit
        {L"\\=", L"a -=", 0, 6, -1},  // token by token: '=' lies inside the token "-="
        {L"((", L"abc", 0, 5, -1},
        {L"[x] y", L"a y", 0, 5, 2},
        {L"{q|y}", L"a y q", 0, 5, 2},
        {L"x*y", L"a y", 0, 5, -1},      // the first x is needed
        {L"[a]*b", L"c b", 0, 5, 2},     // an optional group before '*' ends the search
        {L"[()]*b", L"c b", 0, 5, 2},
        {L"{[a]|()}*b", L"c b", 0, 5, 2},
        {L"[a]*b", L"c a b", 0, 5, 2},
    };
    for (const Case &c : cases) {
        NStreamWideString text(c.text);
        text.SetIndex(c.start);
        NStreamWideString pattern(c.pattern);
        EXPECT_EQ(text.FindUsage(pattern, c.mode), c.found) << std::string(NString(c.pattern));
        // Finding only looks: the read position is back at the start whether or not there was a
        // match.
        EXPECT_EQ(text.GetIndex(), c.start);
    }
}

// Text between matches is copied through unchanged: in "a=1, b=2" the ", " survives. A repeated
// set is replaced once per run, so "a12b3" becomes "a#b#". A capture that took no part expands to
// nothing.
TEST(FormatPattern, Replace)
{
    struct Case
    {
        const wchar_t *pattern;
        const wchar_t *text;
        const wchar_t *replacement;
        const wchar_t *result;
    } cases[] = {
        {L"(%t)=(%t)", L"a=1, b=2", L"%1%:%0%", L"1:a, 2:b"},
        {L"zzz", L"abc", L"x", L"abc"},
        {L"%n", L"ab", L"x", L"ab"},  // an empty match replaces nothing and ends
        {L"<0-9>*", L"a12b3", L"#", L"a#b#"},
        {L"[(\\x)]y", L"xy y", L"<%0%>", L"<x> <>"},
        {L"[(x)]y", L"xy y", L"<%0%>", L"xy <>"},  // "xy" is one token
    };
    for (const Case &c : cases) {
        NStreamWideString text(c.text);
        NStreamWideString pattern(c.pattern);
        // The old content must not show up in the result, even when nothing matches.
        NWideString result(L"stale");
        EXPECT_EQ(text.ReplaceUsage(result, pattern, c.replacement, 5), nullptr);
        EXPECT_EQ(Text(result), c.result) << std::string(NString(c.pattern));
        EXPECT_EQ(text.GetIndex(), 0u);
    }
}

TEST(FormatPattern, ReplaceFromReadPositionAndParseError)
{
    NStreamWideString text(L"a=1 b=2");
    // Index 4 is the 'b'. The result is "2" alone, so the units before the read position are not
    // copied to it.
    text.SetIndex(4);
    NStreamWideString pattern(L"(%t)=(%t)");
    NWideString result;
    EXPECT_EQ(text.ReplaceUsage(result, pattern, L"%1%", 5), nullptr);
    EXPECT_EQ(Text(result), L"2");
    // ReplaceUsage takes no error string, so a parse error comes back as a fixed text without the
    // detail that MatchUsage adds.
    NStreamWideString bad(L"(()");
    EXPECT_STREQ(text.ReplaceUsage(result, bad, L"x", 5), "書式構文のエラー");
}

// Numbers count from 0 and may have blanks or a sign. A number with no capture behind it,
// including one too large for 32 bits, expands to nothing, whereas a non-number such as "%x%" and
// an unpaired '%' stay as written. "%%" gives one '%', but "%  %" gives nothing.
TEST(FormatPattern, ExpandReplacement)
{
    struct Case
    {
        const wchar_t *in;
        const wchar_t *out;
    } cases[] = {
        {L"[%1%-%0%] 100%%", L"[b-a] 100%"},
        {L"%5%", L""},
        {L"% 1 %", L"b"},
        {L"%+0%", L"a"},
        {L"%-1%", L""},
        {L"%x%", L"%x%"},
        {L"50%", L"50%"},
        {L"%%%0%", L"%a"},
        {L"%  %", L""},
        {L"%99999999999%", L""},
        {L"", L""},
    };
    NObjArray<NWideString> captures;
    captures.Add(new NWideString(L"a"));
    captures.Add(new NWideString(L"b"));
    NStreamWideString scanner;
    for (const Case &c : cases) {
        // A fresh copy for each row, because the expansion rewrites its argument in place.
        NWideString text(c.in);
        EXPECT_EQ(scanner.ExpandReplacement(text, captures), 0);
        EXPECT_EQ(Text(text), c.out) << std::string(NString(c.in));
    }
}

// The brackets balance in both patterns, so depth alone decides. The limit lies somewhere from 20
// levels, accepted, to 100, refused.
TEST(FormatPattern, DeepNestingIsRefused)
{
    std::wstring deep(100, L'[');
    deep += L"a";
    deep += std::wstring(100, L']');
    EXPECT_EQ(ParseError(deep.c_str()), "書式の括弧の入れ子が深すぎます。");
    std::wstring shallow(20, L'[');
    shallow += L"a";
    shallow += std::wstring(20, L']');
    EXPECT_EQ(ParseError(shallow.c_str()), "(null)");
}

// Random patterns made of the language's own signs, matched, found and
// replaced against random texts: every call returns (no hang, no crash) and
// the read position stays inside the text.
TEST(FormatPattern, RandomPatternsReturn)
{
    const wchar_t kPatternUnits[] = L"%cnstx41&+!()*<>-[]{}|\\ ab=,;0";
    const wchar_t kTextUnits[] = L"ab =,;0-9x ";
    // The fixed seed makes each run produce the same patterns, so a failing round can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned wraparound. The upper half is used
    // because the low bits of such a generator repeat after short periods. Results run from 0 to n
    // - 1, and n must not be 0.
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 3000; ++round) {
        wchar_t pattern[24];
        wchar_t text[24];
        // At most 19 units, so the terminator lands at index 19 or lower and fits the 24-unit
        // buffers.
        uint32_t nPattern = next(20);
        uint32_t nText = next(20);
        // The "- 1" leaves out the terminator of the unit table; otherwise a zero could land
        // inside the pattern and cut it short.
        for (uint32_t i = 0; i < nPattern; ++i)
            pattern[i] = kPatternUnits[next(sizeof(kPatternUnits) / sizeof(wchar_t) - 1)];
        pattern[nPattern] = 0;
        for (uint32_t i = 0; i < nText; ++i)
            text[i] = kTextUnits[next(sizeof(kTextUnits) / sizeof(wchar_t) - 1)];
        text[nText] = 0;

        NStreamWideString scanner(text);
        NStreamWideString usage(pattern);
        NString error;
        NObjArray<NWideString> captures;
        // The result is ignored, since many random patterns don't parse or don't match; what
        // counts is that the call returns.
        scanner.MatchUsage(usage, error, &captures);
        EXPECT_LE(scanner.GetIndex(), nText);
        // A successful match moves the read position, and FindUsage starts from it, so both
        // strings are rewound first.
        scanner.SetIndex(0);
        usage.SetIndex(0);
        int nFound = scanner.FindUsage(usage, 5);
        // The end itself is allowed, as is -1 for no match.
        EXPECT_LE(nFound, static_cast<int>(nText));
        EXPECT_EQ(scanner.GetIndex(), 0u);
        usage.SetIndex(0);
        NWideString result;
        // Uses the token-by-token mode, where the find above goes unit by unit. "%0%" is also
        // expanded for patterns without a capture.
        scanner.ReplaceUsage(result, usage, L"<%0%>", 6);
        EXPECT_EQ(scanner.GetIndex(), 0u);
    }
}
