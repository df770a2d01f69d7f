// The string parser: tokens, expressions, quoted strings and escapes, lines,
// index and offsets, character classes, text selection, the operations
// calling each other through their slots, and attached texts read only up
// to their length.
#include "common/kovara/ksys_string_parser.h"

#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KString;
using KSystem::KStringParser;
using ParserTestSupport::Text;

namespace {

TEST(StringParser, TokensComeByType)
{
    struct Case
    {
        const wchar_t *pwszText;
        std::vector<std::pair<std::wstring, int>> tokens;
    };
    const Case cases[] = {
        {L"a+=b;",
         {{L"a", KStringParser::tokenNormal},
          {L"+=", KStringParser::tokenPunctuation},
          {L"b", KStringParser::tokenNormal},
          {L";", KStringParser::tokenSpecialMark}}},
        // Underscore, digits and the at sign are no punctuation.
        {L"x_1@y", {{L"x_1@y", KStringParser::tokenNormal}}},
        // A punctuation run stops at a special mark and at a space.
        {L"+-(*/ %", {{L"+-", 1}, {L"(", 2}, {L"*/", 1}, {L"%", 1}}},
        // Units from 0x80 up, U+00A0 and U+FEFF among them, are normal text.
        {L" \u3042\u00A0\uFEFFz?\u3001.", {{L"\u3042\u00A0\uFEFFz?\u3001", 0}, {L".", 1}}},
        {L"  \t", {}},
    };
    for (const Case &c : cases)
    {
        KStringParser parser(c.pwszText);
        for (const auto &expected : c.tokens)
        {
            KString token;
            EXPECT_EQ(expected.second, parser.GetToken(token)) << Text(c.pwszText);
            EXPECT_EQ(expected.first, Text(token)) << Text(c.pwszText);
        }
        KString rest;
        EXPECT_EQ(KStringParser::tokenInvalid, parser.GetToken(rest)) << Text(c.pwszText);
        EXPECT_EQ(L"", Text(rest));
        EXPECT_TRUE(parser.IsIndexOverflow());
    }

    // PassToken on a space passes that one unit only.
    KStringParser parser(L"  a");
    EXPECT_EQ(KStringParser::tokenInvalid, parser.PassToken());
    EXPECT_EQ(1u, parser.GetIndex());
}

TEST(StringParser, ExpressionsFollowBracketsAndQuotes)
{
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszClosers;
        const wchar_t *pwszExpression;
        wchar_t chCloser; // what GetExpression returns
        const wchar_t *pwszRest;
    };
    const Case cases[] = {
        {L"f(a, b), c", L",)", L"f(a, b)", L',', L" c"},
        // A closer inside quotes or inner brackets does not end it.
        {L"g(\")\", [1,2], {x;y}) ; z", L";", L"g(\")\", [1,2], {x;y})", L';', L" z"},
        {L"  'a\\'b' + 1 )", L")", L"'a\\'b' + 1", L')', L""},
        // Spaces before the closer are not part of the expression.
        {L"a b   ,", L",", L"a b", L',', L""},
        {L"(unclosed", L",", L"(unclosed", 0, L""},
        {L"", L",", L"", 0, L""},
    };
    for (const Case &c : cases)
    {
        KStringParser parser(c.pwszText);
        KString expression;
        EXPECT_EQ(c.chCloser, parser.GetExpression(expression, c.pwszClosers)) << Text(c.pwszText);
        EXPECT_EQ(std::wstring(c.pwszExpression), Text(expression)) << Text(c.pwszText);
        EXPECT_EQ(std::wstring(c.pwszRest), Text(parser.SubString((int)parser.GetIndex())))
            << Text(c.pwszText);
    }

    // The terms one at a time, with what PassExpressionTerm returns.
    KStringParser parser(L" \"q\" (a [b] c) name [x");
    KString term;
    EXPECT_EQ(L'"', parser.GetExpressionTerm(term));
    EXPECT_EQ(L"\"q\"", Text(term));
    EXPECT_EQ(L')', parser.GetExpressionTerm(term));
    EXPECT_EQ(L"(a [b] c)", Text(term));
    EXPECT_EQ(KStringParser::tokenNormal, parser.GetExpressionTerm(term));
    EXPECT_EQ(L"name", Text(term));
    EXPECT_EQ(0, parser.GetExpressionTerm(term)); // the ']' never came
    EXPECT_EQ(L"[x", Text(term));
    EXPECT_EQ(0, parser.PassExpressionTerm());    // at the end
}

TEST(StringParser, QuotedStringsAndEscapes)
{
    struct Case
    {
        const wchar_t *pwszText;
        int nFlags;
        const wchar_t *pwszTerm;
        const wchar_t *pwszRest;
    };
    const int kNoDQ = KStringParser::ctrlNoEscInDQuote;
    const int kNoQ = KStringParser::ctrlNoEscInQuote;
    const Case cases[] = {
        // Escapes are stepped over and kept as written.
        {L"\"a\\\"b\" x", 0, L"a\\\"b", L" x"},
        {L"\"a\\\"b\" x", kNoDQ, L"a\\", L"b\" x"},
        {L"'a\\'b' x", 0, L"a\\'b", L" x"},
        {L"'a\\'b' x", kNoQ, L"a\\", L"b' x"},
        // Each flag belongs to its own quote.
        {L"'a\\'b' x", kNoDQ, L"a\\'b", L" x"},
        {L"\"a\\\"b\" x", kNoQ, L"a\\\"b", L" x"},
        {L"\"\" x", 0, L"", L" x"},
        // Without quotes: up to the next space.
        {L"  plain(text) x", 0, L"plain(text)", L" x"},
        // An unclosed quote runs to the end, a final backslash included.
        {L"\"abc\\", 0, L"abc\\", L""},
    };
    for (const Case &c : cases)
    {
        KStringParser parser(c.pwszText);
        KString term;
        EXPECT_TRUE(parser.GetStringTerm(term, c.nFlags)) << Text(c.pwszText);
        EXPECT_EQ(std::wstring(c.pwszTerm), Text(term)) << Text(c.pwszText) << " " << c.nFlags;
        EXPECT_EQ(std::wstring(c.pwszRest), Text(parser.SubString((int)parser.GetIndex())))
            << Text(c.pwszText) << " " << c.nFlags;
    }

    // PassEnclosedString stops on the closer, and at the end after a final
    // backslash.
    KStringParser parser(L"ab\"c");
    parser.PassEnclosedString(L'"');
    EXPECT_EQ(2u, parser.GetIndex());
    KStringParser ending(L"abc\\");
    ending.PassEnclosedString(L'"');
    EXPECT_EQ(4u, ending.GetIndex());

    // GetEnclosedString passes the closer and returns it, 0 at the end.
    KStringParser enclosed(L"key=value;tail");
    KString part;
    EXPECT_EQ(L'=', enclosed.GetEnclosedString(part, L'='));
    EXPECT_EQ(L"key", Text(part));
    EXPECT_EQ(L';', enclosed.GetEnclosedString(part, L';'));
    EXPECT_EQ(L"value", Text(part));
    EXPECT_EQ(0, enclosed.GetEnclosedString(part, L';'));
    EXPECT_EQ(L"tail", Text(part));
}

TEST(StringParser, LinesAndLineNumbers)
{
    struct BreakCase
    {
        const wchar_t *pwszText;
        int nBreak;
        uint32_t nIndex;
        const wchar_t *pwszLine;
    };
    const BreakCase breaks[] = {
        {L"ab\r\ncd", 0x0D0A, 4, L"ab\r\n"},
        {L"ab\rcd", 0x0D, 3, L"ab\r"},
        {L"ab\ncd", 0x0A, 3, L"ab\n"},
        {L"ab\n\rcd", 0x0A, 3, L"ab\n"},
        {L"abcd", 0, 4, L"abcd"},
        {L"", 0, 0, L""},
    };
    for (const BreakCase &c : breaks)
    {
        KStringParser parser(c.pwszText);
        EXPECT_EQ(c.nBreak, parser.SeekToNextLine()) << Text(c.pwszText);
        EXPECT_EQ(c.nIndex, parser.GetIndex()) << Text(c.pwszText);
        KStringParser reader(c.pwszText);
        int nBreak = -1;
        EXPECT_EQ(std::wstring(c.pwszLine), Text(reader.GetLine(&nBreak)));
        EXPECT_EQ(c.nBreak, nBreak);
    }

    // Line numbers, line starts and columns.
    struct LineCase
    {
        const wchar_t *pwszText;
        int nIndex;
        int nLine;
        int nLineStart;
        int nColumn;
        const wchar_t *pwszLine;
    };
    const LineCase lines[] = {
        {L"a\r\nb\rc", 5, 3, 5, 1, L"c"},
        {L"a\r\nb\rc", 3, 2, 3, 1, L"b\r"},
        {L"a\r\nb\rc", 0, 1, 0, 1, L"a\r\n"},
        // The LF of a CR LF still belongs to the line it ends.
        {L"a\r\nb\rc", 2, 1, 0, 3, L"a\r\n"},
        {L"a\n\nb", 2, 2, 2, 1, L"\n"},
        {L"a\n\nb", 3, 3, 3, 1, L"b"},
        // A position past the end is the end.
        {L"ab\ncd", 99, 2, 3, 3, L"cd"},
        {L"ab\n", 3, 2, 3, 1, L""},
    };
    for (const LineCase &c : lines)
    {
        KStringParser parser(c.pwszText);
        int nLineStart = -1;
        EXPECT_EQ(c.nLine, parser.GetLineNumberOf(c.nIndex, &nLineStart)) << Text(c.pwszText) << c.nIndex;
        EXPECT_EQ(c.nLineStart, nLineStart) << Text(c.pwszText) << c.nIndex;
        KString line;
        int nColumn = c.nIndex;
        EXPECT_EQ(c.nLine, parser.GetLineInfo(line, nColumn));
        EXPECT_EQ(c.nColumn, nColumn) << Text(c.pwszText) << c.nIndex;
        EXPECT_EQ(std::wstring(c.pwszLine), Text(line)) << Text(c.pwszText) << c.nIndex;
    }
}

TEST(StringParser, ComingTextsAndCharacters)
{
    KStringParser parser(L"ab");
    EXPECT_FALSE(parser.HasToComeString(L"ax"));
    EXPECT_EQ(0u, parser.GetIndex());
    EXPECT_FALSE(parser.HasToComeString(L"abc"));
    EXPECT_TRUE(parser.HasToComeString(L"ab"));

    KStringParser words(L"  begin end");
    EXPECT_TRUE(words.HasToComeNoCaseString(L"BEGIN"));
    // A failing test leaves the spaces passed.
    EXPECT_FALSE(words.HasToComeString(L"END"));
    EXPECT_EQ(8u, words.GetIndex());
    EXPECT_FALSE(words.HasToComeToken(L"en"));
    EXPECT_EQ(8u, words.GetIndex());
    EXPECT_TRUE(words.HasToComeToken(L"end"));

    KStringParser chars(L" ;x");
    EXPECT_EQ(0, chars.HasToComeChar(L",)"));
    EXPECT_EQ(L';', chars.HasToComeChar(L",;"));
    EXPECT_EQ(0, chars.HasToComeChar(nullptr));

    // Index, overflow and the characters at the end.
    KStringParser short3(L"abc");
    EXPECT_EQ(3u, short3.SeekIndex(10));
    EXPECT_TRUE(short3.IsIndexOverflow());
    EXPECT_EQ(0, short3.CurrentCharacter());
    EXPECT_EQ(0, short3.GetCharacter());
    EXPECT_EQ(3u, short3.GetIndex());
    EXPECT_EQ(3u, short3.SeekIndex((uint32_t)-1));

    struct OffsetCase
    {
        int nOffset;
        wchar_t expected;
    };
    const OffsetCase offsets[] = {{-1, L'b'}, {0, L'c'}, {1, 0}, {-2, L'a'}, {-3, 0}, {0x7FFFFFFF, 0}};
    short3.SeekIndex(2);
    for (const OffsetCase &c : offsets)
        EXPECT_EQ(c.expected, short3.OffsetAt(c.nOffset)) << c.nOffset;
    EXPECT_EQ(2u, short3.GetIndex());

    KStringParser two(L"ab");
    EXPECT_EQ(L'a', two.GetCharacter());
    EXPECT_EQ(L'b', two.GetCharacter());
    EXPECT_EQ(0, two.GetCharacter());
    EXPECT_EQ(2u, two.GetIndex());

    // Seeking texts and characters.
    KStringParser seek(L"one two one");
    EXPECT_TRUE(seek.SeekString(L"one"));
    EXPECT_EQ(0u, seek.GetIndex());
    seek.GetCharacter();
    EXPECT_TRUE(seek.SeekString(L"one"));
    EXPECT_EQ(8u, seek.GetIndex());
    EXPECT_FALSE(seek.SeekString(L"onex"));
    EXPECT_FALSE(seek.SeekString(L""));
    EXPECT_FALSE(seek.SeekString(nullptr));
    EXPECT_EQ(8u, seek.GetIndex());
    seek.SeekIndex(0);
    EXPECT_TRUE(seek.SeekAnyCharacters(L"wx"));
    EXPECT_EQ(5u, seek.GetIndex());
    EXPECT_FALSE(seek.SeekAnyCharacters(L"qz"));
    EXPECT_EQ(5u, seek.GetIndex());
}

TEST(StringParser, SubstringsAndMarks)
{
    KStringParser parser(L"hello world");
    EXPECT_EQ(L"world", Text(parser.SubString(6)));
    EXPECT_EQ(L"wor", Text(parser.SubString(6, 3)));
    EXPECT_EQ(L"world", Text(parser.SubString(6, 99)));
    EXPECT_EQ(L"", Text(parser.SubString(11, 1)));
    parser.PassString();
    parser.MarkIndex();
    parser.PassSpace();
    parser.PassString();
    EXPECT_EQ(L"ello world", Text(parser.SubStringFrom(1)));
    EXPECT_EQ(L"", Text(parser.SubStringFrom(11)));
    EXPECT_EQ(L" world", Text(parser.SubStringFromMark()));
    EXPECT_EQ(11u, parser.GetMark());
    parser.SeekIndex(2);
    parser.SeekToMark();
    EXPECT_EQ(11u, parser.GetIndex());
}

TEST(StringParser, CharacterClasses)
{
    struct Case
    {
        wchar_t c;
        bool fSpace, fSpecial, fPunctuation, fHiragana, fKatakana, fHalfWidth;
    };
    const Case cases[] = {
        {0x00, true, false, true, false, false, false},
        {L' ', true, false, true, false, false, false},
        {L'"', false, true, true, false, false, false},
        {L'(', false, true, true, false, false, false},
        {L'+', false, false, true, false, false, false},
        {L'/', false, false, true, false, false, false},
        {L'0', false, false, false, false, false, false},
        {L':', false, false, true, false, false, false},
        {L'=', false, false, true, false, false, false},
        {L'?', false, false, false, false, false, false},
        {L'@', false, false, false, false, false, false},
        {L'\\', false, false, true, false, false, false},
        {L'_', false, false, false, false, false, false},
        {L'`', false, false, true, false, false, false},
        {L'~', false, false, true, false, false, false},
        {0x7F, false, false, true, false, false, false},
        {0x00A0, true, false, false, false, false, false},
        {0xFEFF, true, false, false, false, false, false},
        {0x3000, false, false, false, false, false, false},
        {0x3001, false, false, false, false, false, false},
        {0x3041, false, false, false, true, false, false},
        {0x3096, false, false, false, true, false, false},
        {0x3097, false, false, false, false, false, false},
        {0x30FA, false, false, false, false, true, false},
        {0x30FB, false, false, false, false, false, false},
        {0xFF61, false, false, false, false, false, true},
        {0xFF9F, false, false, false, false, false, true},
        {0xFF60, false, false, false, false, false, false},
        {0xFFA0, false, false, false, false, false, false},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(c.fSpace, KStringParser::IsCharacterSpace(c.c)) << std::hex << (int)c.c;
        EXPECT_EQ(c.fSpecial, KStringParser::IsSpecialMark(c.c)) << std::hex << (int)c.c;
        EXPECT_EQ(c.fPunctuation, KStringParser::IsPunctuation(c.c)) << std::hex << (int)c.c;
        EXPECT_EQ(c.fHiragana, KStringParser::IsHiragana(c.c)) << std::hex << (int)c.c;
        EXPECT_EQ(c.fKatakana, KStringParser::IsKatakana(c.c)) << std::hex << (int)c.c;
        EXPECT_EQ(c.fHalfWidth, KStringParser::IsHalfWidthKatakana(c.c)) << std::hex << (int)c.c;
    }
    // No unit from 0x80 up is a special mark or punctuation.
    for (unsigned int u = 0x80; u <= 0xFFFF; ++u)
    {
        ASSERT_FALSE(KStringParser::IsSpecialMark((wchar_t)u)) << u;
        ASSERT_FALSE(KStringParser::IsPunctuation((wchar_t)u)) << u;
    }
}

TEST(StringParser, OwnAttachedAndCopiedTexts)
{
    // An attached string is read in place; a copy of the parser shares it.
    KString source(L"shared text");
    KStringParser attached;
    attached.AttachString(source);
    EXPECT_EQ(source.GetBuffer(), attached.GetText());
    attached.PassString();
    KStringParser copy(attached);
    EXPECT_EQ(source.GetBuffer(), copy.GetText());
    EXPECT_EQ(6u, copy.GetIndex());

    // An own text is copied, so the copy outlives its source.
    KStringParser *pOwner = new KStringParser(L"own text");
    pOwner->PassString();
    pOwner->MarkIndex();
    KStringParser owned(*pOwner);
    KStringParser assigned;
    assigned = *pOwner;
    delete pOwner;
    EXPECT_EQ(L"own text", std::wstring(owned.GetText(), owned.GetLength()));
    EXPECT_EQ(3u, owned.GetIndex());
    EXPECT_EQ(3u, owned.GetMark());
    EXPECT_EQ(3u, assigned.GetIndex());
    EXPECT_EQ(0u, assigned.GetMark());
    EXPECT_EQ(L"text", Text(assigned.SubString(4)));

    // Part of a text, and of the parser's own text.
    KStringParser part;
    part.AttachString(source, 7, -1);
    EXPECT_EQ(L"text", std::wstring(part.GetText(), part.GetLength()));
    part.AttachString(source, 20, 30);
    EXPECT_EQ(0u, part.GetLength());
    KStringParser self(L"0123456789");
    self.AttachString(self, 2, 5);
    EXPECT_EQ(L"234", std::wstring(self.GetText(), self.GetLength()));

    // A raw text inside the own buffer is kept, not freed with it.
    KStringParser inner(L"0123456789");
    inner.AttachString(inner.GetText() + 6, 3);
    EXPECT_EQ(L"678", std::wstring(inner.GetText(), inner.GetLength()));

    // A narrow text is in the system code page.
    KStringParser narrow("\x82\xA0x");
    EXPECT_EQ(L"\u3042x", std::wstring(narrow.GetText(), narrow.GetLength()));

    // A change through the string base is followed.
    KStringParser grows(L"ab");
    static_cast<KString &>(grows).AppendText(L"cdefghijklmnopqrstuvwxyz0123456789");
    EXPECT_EQ(36u, grows.GetLength());
    grows.SeekIndex(35);
    EXPECT_EQ(L'9', grows.CurrentCharacter());
    static_cast<KString &>(grows).ChopRight(30);
    EXPECT_EQ(0, grows.CurrentCharacter());
    EXPECT_EQ(6u, grows.GetIndex());

    // The file name is copied and cleared.
    KStringParser named;
    named.SetFileName(L"a.txt");
    KStringParser namedCopy(named);
    named.SetFileName(nullptr);
    EXPECT_EQ(nullptr, named.GetFileName());
    EXPECT_EQ(L"a.txt", std::wstring(namedCopy.GetFileName()));

    named.SetText(L"xyz");
    named.ReleaseString();
    EXPECT_EQ(nullptr, named.GetText());
    EXPECT_EQ(0u, named.GetLength());
    EXPECT_EQ(KStringParser::tokenInvalid, named.PassToken());

    // The cast to the string yields the own-text base.
    KStringParser classy(L"c");
    EXPECT_TRUE(classy.IsKindOf(&KString::m_RuntimeClass));
    EXPECT_TRUE(classy.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_EQ(static_cast<KString *>(&classy), classy.DynamicCast(&KString::m_RuntimeClass));
    EXPECT_STREQ("KSystem::KStringParser", classy.GetClassName());
}

// Skips "# ..." comments with the spaces.
class KCommentParser : public KStringParser
{
public:
    explicit KCommentParser(const wchar_t *pwszText) : KStringParser(pwszText) {}
    bool PassSpace() override
    {
        for (;;)
        {
            if (!KStringParser::PassSpace())
                return false;
            if (CurrentCharacter() != L'#')
                return true;
            SeekToNextLine();
        }
    }
};

TEST(StringParser, ReplacedSlotChangesEveryOperation)
{
    KCommentParser parser(L"# heading\n a # note\n b (x, # y)\n z) \"#\" end");
    EXPECT_EQ(L"a", Text(parser.GetToken()));
    EXPECT_EQ(L"b", Text(parser.GetToken()));
    // The expression passes the comment inside the brackets through the
    // replaced slot; the text keeps it as written.
    KString expression;
    EXPECT_EQ(0, parser.GetExpression(expression, L";"));
    EXPECT_EQ(L"(x, # y)\n z) \"#\" end", Text(expression));

    KCommentParser terms(L"f(1, # 2)\n 3) # tail");
    // The text runs up to the closer or the end, a final comment included.
    EXPECT_EQ(L"f(1, # 2)\n 3) # tail", Text(terms.GetExpression(L";")));
    EXPECT_TRUE(terms.IsIndexOverflow());

    KCommentParser chars(L"# c\n ,");
    EXPECT_EQ(L',', chars.HasToComeChar(L","));
}

TEST(StringParser, AttachedTextIsNeverReadPastItsLength)
{
    // Texts that end exactly before an inaccessible page: any unit read past
    // the length would fault.
    const wchar_t *const texts[] = {
        L"abc", L"a\"b\\", L"(x[y{z", L"'q\\", L"  ", L"12.5e", L"0x1F", L"1Fh", L"a\r", L"%",
        L"-", L"\\",
    };
    for (const wchar_t *pwszText : texts)
    {
        ParserTestSupport::GuardedText guarded(pwszText);
        ASSERT_TRUE(guarded.IsValid());
        KStringParser parser;
        parser.AttachString(guarded.Units(), (int)guarded.Length());
        ParserTestSupport::RunEveryOperation(parser);
    }
}

} // namespace
