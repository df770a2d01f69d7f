// The usage matcher: compiling usages, matching with captures, groups,
// wildcards and classes, searching, errors, and random usages and texts.
#include "common/kovara/ksys_usage_matcher.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"

#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using KSystem::KObjectArray;
using KSystem::KString;
using ParserTestSupport::Text;
using KSystem::KStringParser;
using KSystem::KUsageMatcher;

namespace {

// Keeps the messages in the order reported, so a test can ask for the last one or for their
// number. Each text is copied into a std::wstring and so outlives the call; pwszMessage must not
// be null.
class RecordingSink : public KSystem::KParserErrorInterface
{
public:
    void OnError(KStringParser *, const wchar_t *pwszMessage) override { messages.push_back(pwszMessage); }
    std::vector<std::wstring> messages;
};

// Each case compiles its usage and matches it from index 0; the index afterwards shows how far the
// match went. "(%s);" stops at the first ';' of "f(a;b);", captures "f(a" and ends at 4, while
// "(%x);" passes over a ';' in brackets or quotes and ends at 13. A usage need not cover the whole
// text: "end" matches "end x" and stops at 3, but with a closing backslash it refuses the rest.
TEST(UsageMatcher, MatchTable)
{
    struct Case
    {
        const wchar_t *usage;
        const wchar_t *text;
        int result;
        // A capture in a branch not taken still fills its place with an empty text, so positions
        // stay fixed: "{(%n)|x (%t)}" gives "" and "y" for "x y", but "42" and "" for "42".
        std::vector<std::wstring> params;
        uint32_t index;             // after the match (the start on failure)
        const wchar_t *lastMessage; // null: none reported
    } cases[] = {
        {L"(%t) is (%t)", L"apple is red", 0, {L"apple", L"red"}, 12, nullptr},
        {L"(%t) is (%t)", L"apple was red", 1, {}, 0, L"was が is と一致しません"},
        {L"get [(%n)]", L"get", 0, {L""}, 3, nullptr},
        {L"get [(%n)]", L"get 12", 0, {L"12"}, 6, nullptr},
        {L"get [(%n)] (%t)", L"get x", 0, {L"", L"x"}, 5, nullptr},
        {L"{on|off}", L"off", 0, {}, 3, nullptr},
        {L"{on|off}", L"of", 1, {}, 0, L"of が off と一致しません"},
        {L"{(%n)|x (%t)}", L"x y", 0, {L"", L"y"}, 3, nullptr},
        {L"{(%n)|x (%t)}", L"42", 0, {L"42", L""}, 2, nullptr},
        {L"%s = (%t)", L"a b = c", 0, {L"c"}, 7, nullptr},
        {L"(%s) = (%t)", L"a b = c", 0, {L"a b ", L"c"}, 7, nullptr},
        {L"(%x);", L"f(a;b) \"q;\" ;", 0, {L"f(a;b) \"q;\" "}, 13, nullptr},
        {L"(%s);", L"f(a;b);", 0, {L"f(a"}, 4, nullptr},
        {L"%s =", L"a b c", 1, {}, 0, L"適合する書式が見つかりません"},
        {L"<a-z>*", L"abc1", 0, {}, 3, nullptr},
        {L"<a-z>", L"abc1", 0, {}, 1, nullptr},
        {L"<-0-9>", L"x", 0, {}, 1, nullptr},
        {L"<-0-9>", L"5", 1, {}, 0, L"文字コードが適合しません"},
        {L"<\\>%41あ>*", L">Aあx", 0, {}, 3, nullptr},
        {L"%41", L"A", 0, {}, 1, nullptr},
        {L"%41", L"B", 1, {}, 0, L"B が A と一致しません"},
        {L"end\\", L"end x", 1, {}, 0, L"末尾に不正な文字を発見しました"},
        {L"end\\", L"end  ", 0, {}, 5, nullptr},
        {L"end", L"end x", 0, {}, 3, nullptr},
        {L"&+Key&(%n)", L"KEY-12", 0, {L"-12"}, 6, nullptr},
        {L"&Key&", L"KEY", 1, {}, 0, L"KEY が Key と一致しません"},
        {L"&!key&", L"KEY", 0, {}, 3, nullptr},
        {L"&!key&", L"KEYS", 1, {}, 0, L"KEYS が key と一致しません"},
        {L"&&", L"", 1, {}, 0, L" が  と一致しません"},
        {L"(%c;);", L"ab\"c;d\";", 0, {L"ab\"c"}, 5, nullptr},
        {L"%c;", L"abc", 1, {}, 0, L"; 記号が見つかりません"},
        {L"%n", L" - 7x", 0, {}, 4, nullptr},
        {L"%n", L"+x", 1, {}, 0, L"10進数文字列ではありません"},
        {L"a*", L"a a", 0, {}, 1, nullptr},
        {L"(%t) *", L"x   ", 0, {L"x"}, 4, nullptr},
        {L"[a ]*", L"a a ab", 0, {}, 4, nullptr},
        {L"[ ]*", L"   ", 0, {}, 3, nullptr},
        // The group's one match captures the empty text; the repetition's
        // round that consumes nothing adds no parameters.
        {L"[( )]*", L"a", 0, {L""}, 0, nullptr},
        {L"%t*", L"a", 0, {}, 1, nullptr},
        {L"x)", L"x", 1, {}, 0, nullptr},
        {L"pass (%t)\\", L"pass secret", 0, {L"secret"}, 11, nullptr},
        {L"\\(%t\\)", L"(v)", 0, {}, 3, nullptr},
    };
    for (const Case &c : cases)
    {
        KUsageMatcher matcher;
        RecordingSink sink;
        KStringParser parser(c.text);
        KObjectArray<KString> params;
        const int result = matcher.Parse(parser, c.usage, &params, &sink);
        EXPECT_EQ(c.result, result) << c.usage << L" / " << c.text;
        std::vector<std::wstring> got;
        for (uint32_t i = 0; i < params.GetLength(); ++i)
            got.push_back(Text(*params.GetAt(i)));
        if (result == 0)
        {
            // Captures are compared only after a match; what a failed one leaves in params is left
            // open.
            EXPECT_EQ(c.params, got) << c.usage << L" / " << c.text;
        }
        // A failed match must put the parser back: "apple was red" fails only at "was", yet the
        // index is 0 again.
        EXPECT_EQ(c.index, parser.GetIndex()) << c.usage << L" / " << c.text;
        // Only the last message is compared, and the ASSERT keeps back() from being called on an
        // empty vector. A failing case with no message given, such as "x)", leaves its messages
        // unchecked.
        if (c.lastMessage != nullptr)
        {
            ASSERT_FALSE(sink.messages.empty()) << c.usage;
            EXPECT_EQ(c.lastMessage, sink.messages.back()) << c.usage;
        }
        else if (result == 0)
        {
            // The streamed part is evaluated only when the expectation fails, which is when
            // messages[0] exists.
            EXPECT_TRUE(sink.messages.empty()) << c.usage << L" " << sink.messages[0];
        }
    }
}

// A usage that does not compile must give exactly one message, even from inside a group as in
// "[%q]", and leave the matcher with no usage. "%4a" is refused like "%4g", although the match
// table accepts "%41".
TEST(UsageMatcher, SyntaxErrors)
{
    struct Case
    {
        const wchar_t *usage;
        const wchar_t *message;
    } cases[] = {
        {L"((%t))", L"() 括弧が二重に定義されています"},
        {L"a)", L"')' 括弧に対応する '(' 括弧がありません"},
        {L"%4g", L"%## による文字コードの書式が不正です"},
        {L"%4a", L"%## による文字コードの書式が不正です"},
        {L"%q", L"%q は定義されていないトークンタイプの指定です"},
        {L"[%q]", L"%q は定義されていないトークンタイプの指定です"},
        {L"{a|b)}", L"')' 括弧に対応する '(' 括弧がありません"},
    };
    for (const Case &c : cases)
    {
        KUsageMatcher matcher;
        RecordingSink sink;
        EXPECT_EQ(1, matcher.SetUsage(c.usage, &sink)) << c.usage;
        ASSERT_EQ(1u, sink.messages.size()) << c.usage;
        EXPECT_EQ(c.message, sink.messages[0]) << c.usage;
        EXPECT_FALSE(matcher.HasUsage());
        KStringParser parser(L"x");
        // With no usage held, Match fails and Find finds nothing, whatever the text is.
        EXPECT_EQ(1, matcher.Match(parser, nullptr));
        EXPECT_EQ(-1, matcher.Find(parser, KUsageMatcher::utWildCardToken));
    }
    // A capture closed inside a group may open again after it.
    KUsageMatcher matcher;
    EXPECT_EQ(0, matcher.SetUsage(L"[(%t)] (%t)"));
    EXPECT_EQ(KUsageMatcher::elementSequence, matcher.GetRoot()->nKind);
    EXPECT_TRUE(matcher.GetRuntimeClass() == &KUsageMatcher::m_RuntimeClass);
    EXPECT_TRUE(matcher.IsKindOf(&NSLObject::m_RuntimeClass));
    matcher.Clear();
    EXPECT_FALSE(matcher.HasUsage());
}

// The type decides where a match may begin. In "\"a b\" b" the token search finds the b inside the
// quotes at 3, while the expression search steps over the quoted part and finds the one at 6. In
// "abc" the usage search finds b at 1, but the token search does not look inside a token and gives
// -1. A lone backslash matches only at the end, here 3.
TEST(UsageMatcher, FindByWildcardType)
{
    struct Case
    {
        const wchar_t *usage;
        const wchar_t *text;
        int type;
        int found;
    } cases[] = {
        {L"b", L"\"a b\" b", KUsageMatcher::utWildCardToken, 3},
        {L"b", L"\"a b\" b", KUsageMatcher::utWildCardExpression, 6},
        {L"b", L"\"a b\" b", KUsageMatcher::utWildCardUsage, 3},
        {L"&b&", L"abc", KUsageMatcher::utWildCardUsage, 1},
        {L"&b&", L"abc", KUsageMatcher::utWildCardToken, -1},
        {L"<0-9>", L"ab12", KUsageMatcher::utWildCardUsage, 2},
        {L"(%n) px", L"w 10 px", KUsageMatcher::utWildCardToken, 2},
        {L"zz", L"a b c", KUsageMatcher::utWildCardToken, -1},
        {L"\\", L"a b", KUsageMatcher::utWildCardToken, 3},
    };
    for (const Case &c : cases)
    {
        KUsageMatcher matcher;
        KStringParser parser(c.text);
        EXPECT_EQ(c.found, matcher.ParseNext(parser, c.usage, c.type)) << c.usage << L" " << c.text;
        // ParseNext reports the place as its result and leaves the parser where it was.
        EXPECT_EQ(0u, parser.GetIndex());
    }
    KUsageMatcher matcher;
    KStringParser parser(L"x");
    EXPECT_EQ(-1, matcher.Find(parser, KUsageMatcher::utWildCardToken));

    KString token;
    EXPECT_EQ(0, KUsageMatcher::MatchPassCommand(L"pass abc", token));
    EXPECT_EQ(L"abc", Text(token));
    // The command takes exactly one token, so a second one fails it.
    EXPECT_EQ(1, KUsageMatcher::MatchPassCommand(L"pass abc def", token));
    EXPECT_EQ(1, KUsageMatcher::MatchPassCommand(nullptr, token));
}

TEST(UsageMatcher, RandomUsagesAndTexts)
{
    // A fixed seed gives the same usages and texts on each run, so a failure can be repeated.
    std::mt19937 random(104);
    const wchar_t alphabet[] = L"%tsxnc0A\\<>-*&+!()[]{}|ab 1;\"";
    // Less one, so the literal's closing zero is not drawn as a character.
    const size_t nAlphabet = sizeof(alphabet) / sizeof(wchar_t) - 1;
    for (int round = 0; round < 400; ++round)
    {
        std::wstring usage;
        for (size_t n = random() % 14; n > 0; --n)
            usage += alphabet[random() % nAlphabet];
        KUsageMatcher matcher;
        RecordingSink sink;
        const int result = matcher.SetUsage(usage.c_str(), &sink);
        // Compiling reports one message when it fails and none when it succeeds, however damaged
        // the usage is.
        EXPECT_EQ(result == 0 ? 0u : 1u, sink.messages.size()) << usage;
        if (result != 0)
            continue;
        // Exact-size texts without terminator.
        std::vector<wchar_t> units(random() % 12);
        for (wchar_t &c : units)
            c = alphabet[random() % nAlphabet];
        KStringParser parser;
        // The length is passed explicitly because the units have no closing zero; the parser must
        // stop by count alone.
        parser.AttachString(units.data(), (int)units.size());
        KObjectArray<KString> params;
        matcher.Match(parser, &params);
        // The index may equal the length, meaning all was consumed, but never pass it.
        ASSERT_LE(parser.GetIndex(), units.size());
        // The match above may have moved the index, and the searches are to cover the whole text.
        parser.SeekIndex(0);
        for (int type = 4; type <= 6; ++type)
        {
            const int found = matcher.Find(parser, type);
            // The cast keeps the comparison signed, so -1 for nothing found passes.
            ASSERT_LE(found, (int)units.size());
        }
    }
    // Deep nesting is refused, not recursed into without bound.
    std::wstring deep(5000, L'[');
    KUsageMatcher matcher;
    RecordingSink sink;
    EXPECT_EQ(1, matcher.SetUsage(deep.c_str(), &sink));
    EXPECT_EQ(1u, sink.messages.size());
}

} // namespace
