// Reading XML: the messages and their positions, the declaration and the
// character set, entities and references, the text-joining rule and the
// nodes kept and dropped, the bound on what the document's own tracer traces.

#include "common/kovara/ksys_xml_document.h"

#include "tests/kovara/memory_stream_support.h"
#include "tests/kovara/parser_test_support.h"
#include "tests/kovara/startup_trace_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KSystem;
using ParserTestSupport::Text;

namespace {

std::vector<unsigned char> Bytes(const std::string &s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

int ReadBytes(KXMLDocument &document, const std::string &bytes, KParserErrorInterface *pErrors)
{
    MemoryStreamSupport::KVectorInput input(Bytes(bytes));
    return document.ReadDocument(input, pErrors);
}

std::wstring FirstText(KXMLDocument &document, const wchar_t *pwszPath)
{
    KString *pValue = document.GetValueByPath(pwszPath);
    return pValue != nullptr ? Text(*pValue) : std::wstring(L"(null)");
}

TEST(XMLReader, EveryMessageWithItsPosition)
{
    struct Case
    {
        const wchar_t *m_pwszText;
        const wchar_t *m_pwszMessage;
        int m_nLine;
        int m_nColumn;
        bool m_fWarning;
    } cases[] = {
        {L"<a>\n<!-- x", L"<!-- に対応する --> が見つかりません", 2, 5, false},
        {L"<a>\n<![CDATA[ x", L"<![CDATA[ に対応する ]]> が見つかりません", 2, 10, false},
        {L"<a>\n<? x", L"<? に対応する ?> が見つかりません", 2, 2, false},
        {L"<a>\n<b c='1'", L"タグを閉じる > が見つかりません", 2, 9, false},
        {L"<a>\n<=b/>", L"'=' は不正な名前です", 2, 3, false},
        {L"<a>\n<!DOCTYPE d [<!ENTITY >\n]>", L"<!ENTITY> で定義名が見つかりません", 2, 0, false},
        {L"<a>\n<b .x='1'/>", L"タグ属性解釈中に \".\" を発見しました", 2, 5, false},
        {L"<a>\n<b c-", L"タグ属性解釈中に終端に到達しました", 2, 6, false},
        {L"<a>\n<b c d='1'/>", L"タグ属性に = が見つかりません", 2, 6, false},
        {L"<a>\n<b c='1/>", L"タグ属性がクォーテーションで閉じられていません", 2, 10, false},
        {L"<a>\n<b c=1/>", L"タグ属性がクォーテーションで囲まれていません", 2, 6, true},
        {L"<a>\n</b>", L"<a> に対応しない </b> です", 2, 4, false},
        {L"<a>\n</a", L"</a が > で閉じられていません", 2, 4, false},
    };
    for (const Case &c : cases)
    {
        KXMLDocument document;
        KParserErrorLogger logger;
        const int nResult = document.ParseText(c.m_pwszText, &logger);
        EXPECT_EQ(c.m_fWarning ? 0 : 1, nResult) << Text(c.m_pwszText);
        const uint32_t nCount = c.m_fWarning ? logger.GetWarningCount() : logger.GetErrorCount();
        bool fFound = false;
        for (uint32_t i = 0; i < nCount && !fFound; ++i)
        {
            const KParserErrorLogger::ErrorRecord *pRecord =
                c.m_fWarning ? logger.GetWarningAt(i) : logger.GetErrorAt(i);
            if (Text(pRecord->strMessage) != c.m_pwszMessage)
                continue;
            fFound = true;
            EXPECT_EQ(c.m_nLine, pRecord->nLine) << Text(c.m_pwszText);
            if (c.m_nColumn != 0)
            {
                EXPECT_EQ(c.m_nColumn, pRecord->nColumn) << Text(c.m_pwszText);
            }
        }
        EXPECT_TRUE(fFound) << Text(c.m_pwszText) << " gave " << nCount << " reports, first "
                            << (nCount != 0 ? Text((c.m_fWarning ? logger.GetWarningAt(0) : logger.GetErrorAt(0))->strMessage)
                                            : std::wstring());
    }
}

TEST(XMLReader, DeclarationSelectsTheCharacterSet)
{
    // "日本語のテキスト" in Shift-JIS.
    const std::string sjis = "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67";
    const std::wstring expected = L"日本語のテキスト";
    struct Case
    {
        std::string m_head;
        bool m_fShiftJIS;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n", true},
        {"\xEF\xBB\xBF  <?xml version=\"1.0\" encoding=\"SHIFT_jis\"?>\n", true},
        {"<?xml version=\"1.0\" encoding=\"x-no-such-set\"?>\n", true}, // guessed
        {"", false},
        {"\r\n<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n", false}, // not on the first line
    };
    for (const Case &c : cases)
    {
        KXMLDocument document;
        KParserErrorLogger logger;
        EXPECT_EQ(0, ReadBytes(document, c.m_head + "<a>" + sjis + "</a>", &logger)) << c.m_head;
        EXPECT_EQ(c.m_fShiftJIS, FirstText(document, L"a") == expected) << c.m_head;
        ASSERT_EQ(1u, document.GetChildCount()) << c.m_head; // the declaration is no node
    }
    // UTF-8 by default, with or without the mark.
    KXMLDocument document;
    EXPECT_EQ(0, ReadBytes(document, "\xEF\xBB\xBF<a>\xE3\x81\x82</a>", &document));
    EXPECT_EQ(L"あ", FirstText(document, L"a"));
}

TEST(XMLReader, DeclarationErrorsAreReportedAndCounted)
{
    // The declaration is read apart into a scratch node: its problems reach
    // the error interface and fail the read, while the content is still
    // read as far as it goes.  A warning there fails nothing.
    KXMLDocument document;
    KParserErrorLogger logger;
    EXPECT_EQ(1, ReadBytes(document, "<?xml version=\"1.0\" encoding=\"utf-8?>\n<a>b</a>", &logger));
    EXPECT_LT(0u, logger.GetErrorCount());
    EXPECT_EQ(L"b", FirstText(document, L"a"));
    KXMLDocument warned;
    KParserErrorLogger warnings;
    EXPECT_EQ(0, ReadBytes(warned, "<?xml version=1 encoding=\"utf-8\"?>\n<a>b</a>", &warnings));
    EXPECT_EQ(0u, warnings.GetErrorCount());
    EXPECT_LT(0u, warnings.GetWarningCount());
    EXPECT_EQ(L"b", FirstText(warned, L"a"));
}

TEST(XMLReader, ANameMayNotBeginWithAQuestionMark)
{
    // Spaces between '<' and '?' make an element of the name "?x", which
    // written back would read as a processing instruction: refused, while a
    // '?' inside a name stays a name unit.
    const struct
    {
        const char *pszText;
        int nResult;
    } cases[] = {
        {"<d><\t?x a=\"1\"/></d>", 1},
        {"<d>< ?x/></d>", 1},
        {"<d><x?y a=\"1\"/></d>", 0},
    };
    for (const auto &c : cases)
    {
        KXMLDocument document;
        KParserErrorLogger logger;
        EXPECT_EQ(c.nResult, ReadBytes(document, c.pszText, &logger)) << c.pszText;
        if (c.nResult != 0)
        {
            ASSERT_EQ(1u, logger.GetErrorCount()) << c.pszText;
            EXPECT_EQ(L"'?x' は不正な名前です", Text(logger.GetErrorAt(0)->strMessage));
        }
        else
        {
            // The tree reads back as itself.
            KString written;
            ASSERT_EQ(0, document.ToString(written));
            KXMLDocument back;
            EXPECT_EQ(0, back.ParseText(Text(written).c_str(), nullptr));
            KXMLDocument *pElement = back.GetElementByPath(L"d\\x?y");
            ASSERT_NE(nullptr, pElement) << Text(written);
            ASSERT_NE(nullptr, pElement->GetAttribute(L"a"));
            EXPECT_EQ(L"1", Text(*pElement->GetAttribute(L"a")));
        }
    }
}

// A name ends at a tab or '<' (both punctuation); one holding a surrogate
// without its partner (an encoded surrogate, which is no UTF-8) is refused,
// in an element as in a close tag; a character beyond the basic plane is a
// name unit and reads back.
TEST(XMLReader, NamesHoldOnlyWholeCharacters)
{
    const struct
    {
        const char *pszText;
        int nResult;
        const wchar_t *pwszTag;
    } cases[] = {
        {"<d><a\355\240\200b/></d>", 1, nullptr}, {"<d><a\355\260\200/></d>", 1, nullptr},
        {"<d><a>x</a\355\240\200></d>", 1, L"a"}, {"<d><a\360\237\230\200b c=\"1\"/></d>", 0, L"a\U0001F600b"},
        {"<d><a\tb=\"1\"/></d>", 0, L"a"},        {"<d><a<b/></d>", 1, L"a"},
    };
    for (const auto &c : cases)
    {
        KXMLDocument document;
        KParserErrorLogger logger;
        EXPECT_EQ(c.nResult, ReadBytes(document, c.pszText, &logger)) << c.pszText;
        KXMLDocument *pRoot = document.GetChildCount() != 0 ? document.GetChildAt(0) : nullptr;
        ASSERT_NE(nullptr, pRoot) << c.pszText;
        if (c.pwszTag == nullptr)
        {
            ASSERT_LT(0u, logger.GetErrorCount()) << c.pszText;
            EXPECT_NE(std::wstring::npos, Text(logger.GetErrorAt(0)->strMessage).find(L"' は不正な名前です"));
            continue;
        }
        ASSERT_LT(0u, pRoot->GetChildCount()) << c.pszText;
        EXPECT_EQ(std::wstring(c.pwszTag), Text(pRoot->GetChildAt(0)->GetTag())) << c.pszText;
        if (c.nResult != 0)
            continue;
        // What read without error reads back as itself.
        KString written;
        ASSERT_EQ(0, document.ToString(written));
        KXMLDocument back;
        EXPECT_EQ(0, back.ParseText(Text(written).c_str(), nullptr)) << c.pszText;
        ASSERT_NE(nullptr, back.GetElementByPath((std::wstring(L"d\\") + c.pwszTag).c_str())) << Text(written);
    }
}

TEST(XMLReader, EntitiesAndReferences)
{
    KXMLDocument document;
    KParserErrorLogger logger;
    EXPECT_EQ(0, document.ParseText(L"<!DOCTYPE d [\n<!ENTITY e \"ee\">\n<!ENTITY lt 'LT'>\n<!ELEMENT d ANY>]>"
                                    L"<d x=\"&e;&gt;\">&e;&lt;&amp;&quot;&nbsp;</d>",
                                    &logger));
    EXPECT_EQ(L"ee>", Text(document.GetChild(L"d")->GetAttrString(L"x")));
    EXPECT_EQ(L"eeLT&\"\u00A0", FirstText(document, L"d"));

    struct Case
    {
        const wchar_t *m_pwszText;
        const wchar_t *m_pwszExpected;
    } cases[] = {
        {L"&#65;&#x41;& #X41 ;", L"AAA"},
        {L"&apos;&nosuchname;", L"&apos;&nosuchname;"},
        {L"a & b", L"a & b"},
        {L"&#;&#x;&# ;", L"&#;&#x;&# ;"}, // no digits: kept as written
        {L"&#x1F600;&#128512;", L"\U0001F600\U0001F600"},
        {L"&#x10FFFF;", L"\U0010FFFF"},
        {L"&#xD800;&#xDFFF;&#x110000;", L"\uFFFD\uFFFD\uFFFD"},
        {L"&amp;lt;", L"&lt;"}, // replaced once
        {L"&unknown;&lt;", L"&unknown;<"},
    };
    for (const Case &c : cases)
    {
        KXMLDocument node;
        node.ParseText((std::wstring(L"<a>") + c.m_pwszText + L"</a>").c_str(), &logger);
        EXPECT_EQ(c.m_pwszExpected, FirstText(node, L"a")) << Text(c.m_pwszText);
    }
}

TEST(XMLReader, TextJoiningAndNodesKept)
{
    KXMLDocument document;
    KParserErrorLogger logger;
    EXPECT_EQ(0, document.ParseText(L"<?pi anything?>\r\n<!DOCTYPE r [<!ELEMENT r ANY>]>\r\n<!-- top -->\r\n"
                                    L"<r>\r\n\ta\r\n\t  b  \r\n\t<e/>\r\n\t   \r\n  <![CDATA[ <raw> &amp; ]]>"
                                    L"<?xml version=\"1.0\"?><!--in-->\r\n</r>",
                                    &logger));
    EXPECT_EQ(0u, logger.GetErrorCount());
    ASSERT_EQ(2u, document.GetChildCount());
    EXPECT_EQ(KXMLDocument::nodeComment, document.GetChildAt(0)->GetNodeType());
    EXPECT_EQ(L" top ", Text(document.GetChildAt(0)->GetTextValue()));
    KXMLDocument *pRoot = document.GetChild(L"r");
    ASSERT_EQ(4u, pRoot->GetChildCount()); // text, e, CDATA, comment; the blank text is dropped
    EXPECT_EQ(L"ab", Text(pRoot->GetChildAt(0)->GetTextValue()));
    EXPECT_EQ(L"e", Text(pRoot->GetChildAt(1)->GetTag()));
    EXPECT_EQ(KXMLDocument::nodeCDATA, pRoot->GetChildAt(2)->GetNodeType());
    EXPECT_EQ(L" <raw> &amp; ", Text(pRoot->GetChildAt(2)->GetTextValue()));
    EXPECT_EQ(L"in", Text(pRoot->GetChildAt(3)->GetTextValue()));
}

// A processing instruction or a declaration between two runs of text is
// dropped and the runs make one text: written back with nothing between
// them they would read as one, so the tree read is the tree that comes back
// (two texts of a profile split by a stray "<?...?>" were read as two and
// came back as one).
TEST(XMLReader, TextAroundADroppedNodeIsOneText)
{
    const struct
    {
        const wchar_t *pwszText;
        uint32_t nChildren;
        const wchar_t *pwszFirst;
    } cases[] = {
        {L"<p>me&quot;<?x y?>rod</p>", 1, L"me\"rod"},
        {L"<p>a\r\n\t<?pi?>\r\n\tb<?pi?>c</p>", 1, L"abc"},
        {L"<p>a <!DOCTYPE q> b</p>", 1, L"ab"},
        {L"<p>a<![CDATA[x]]>b</p>", 3, L"a"}, // a CDATA section is kept and stays between them
        {L"<p>a<!--c-->b</p>", 3, L"a"},      // so is a comment
        {L"<p>a<e/>b</p>", 3, L"a"},
    };
    for (const auto &c : cases)
    {
        KXMLDocument document;
        KParserErrorLogger logger;
        ASSERT_EQ(0, document.ParseText(c.pwszText, &logger)) << Text(c.pwszText);
        KXMLDocument *pRoot = document.GetChild(L"p");
        ASSERT_NE(nullptr, pRoot);
        ASSERT_EQ(c.nChildren, pRoot->GetChildCount()) << Text(c.pwszText);
        EXPECT_EQ(KXMLDocument::nodeText, pRoot->GetChildAt(0)->GetNodeType());
        EXPECT_EQ(std::wstring(c.pwszFirst), Text(pRoot->GetChildAt(0)->GetTextValue())) << Text(c.pwszText);
        KString written;
        ASSERT_EQ(0, document.ToString(written));
        KXMLDocument back;
        ASSERT_EQ(0, back.ParseText(Text(written).c_str(), &logger)) << Text(written);
        KString again;
        ASSERT_EQ(0, back.ToString(again));
        EXPECT_EQ(Text(written), Text(again)) << Text(c.pwszText);
    }
    // At the top level as inside an element.
    KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(L"x<?pi?>y<p/>", nullptr));
    ASSERT_EQ(2u, document.GetChildCount());
    EXPECT_EQ(L"xy", Text(document.GetChildAt(0)->GetTextValue()));
}

TEST(XMLReader, TagsAndAttributes)
{
    KXMLDocument document;
    KParserErrorLogger logger;
    // Names with ':' and '-', spaces before '=', a repeated attribute.
    EXPECT_EQ(0, document.ParseText(L"<ns:a font-size ='12' x='1' x=\"2\" q='a\"b'>", &logger));
    KXMLDocument *pA = document.GetChild(L"ns:a"); // unclosed at the end: no error
    ASSERT_NE(nullptr, pA);
    ASSERT_EQ(3u, pA->GetAttributeCount());
    EXPECT_EQ(12, pA->GetAttrInteger(L"font-size"));
    EXPECT_EQ(L"2", Text(*pA->GetAttribute(L"x")));
    EXPECT_EQ(L"a\"b", Text(*pA->GetAttribute(L"q")));
    EXPECT_EQ(0u, logger.GetErrorCount());

    // A start tag cut off keeps the element; a mismatched close ends it.
    EXPECT_EQ(1, document.ParseText(L"<a><b>t</a><c/>", &logger));
    EXPECT_EQ(L"t", FirstText(document, L"a\\b"));
    EXPECT_NE(nullptr, document.GetElementByPath(L"a\\c"));
    EXPECT_EQ(1, document.ParseText(L"<a x='1'", &logger));
    EXPECT_EQ(L"1", Text(*document.GetChild(L"a")->GetAttribute(L"x")));

    // Unquoted values: a signed token, a plain token.
    EXPECT_EQ(0, document.ParseText(L"<a n=-12 m=abc/>", &logger));
    EXPECT_EQ(-12, document.GetChild(L"a")->GetAttrInteger(L"n"));
    EXPECT_EQ(L"abc", Text(*document.GetChild(L"a")->GetAttribute(L"m")));

    // A second read replaces the first.
    EXPECT_EQ(0, document.ParseText(L"<z/>", &logger));
    EXPECT_EQ(1u, document.GetChildCount());
}

// The document's own tracer face traces the first errors of a damaged text
// and then one line that the rest go untraced (a trace line per error made
// a long damaged text take seconds); the result, the tree and a sink of the
// caller's own are as before.  Read through ParseText's default sink and
// through ReadDocument given the document itself.
TEST(XMLReader, OwnTracerTracesABoundedNumberOfErrors)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "<b c d='1'/>";
    const std::wstring wideText(text.begin(), text.end());

    KXMLDocument logged;
    KParserErrorLogger logger;
    EXPECT_EQ(1, logged.ParseText(wideText.c_str(), &logger));
    ASSERT_GT(logger.GetErrorCount(), (uint32_t)KXMLDocument::MaxTracedErrors + 1);

    const wchar_t *const pwszNotice = L"エラーが上限の 100 件に達したため、以降のエラーはトレースしません";
    char szNotice[256] = {};
    ASSERT_LT(0, ::WideCharToMultiByte(CP_ACP, 0, pwszNotice, -1, szNotice, sizeof(szNotice), nullptr, nullptr));
    for (int nRoute = 0; nRoute < 2; ++nRoute)
    {
        KXMLDocument document;
        StartupTest::TraceCapture capture;
        const int nResult =
            nRoute == 0 ? document.ParseText(wideText.c_str(), nullptr) : ReadBytes(document, text, &document);
        EXPECT_EQ(1, nResult) << nRoute;
        EXPECT_EQ(logged.GetChildCount(), document.GetChildCount()) << nRoute;
        const std::vector<std::string> lines = StartupTest::SplitLines(capture.Text());
        ASSERT_EQ((size_t)KXMLDocument::MaxTracedErrors + 1, lines.size()) << nRoute;
        for (const std::string &line : lines)
            EXPECT_EQ(0u, line.rfind("xml parser error: ", 0)) << line;
        EXPECT_EQ(std::string("xml parser error: ") + szNotice, lines.back()) << nRoute;
    }
}

// Whether a text of the tree, a tag, an attribute's name or value, holds a
// zero unit.
bool HoldsZeroUnit(KXMLDocument &node)
{
    const auto holds = [](const KString &str) { return Text(str).find(L'\0') != std::wstring::npos; };
    if (holds(node.GetTag()) || holds(node.GetTextValue()))
        return true;
    for (uint32_t i = 0; i < node.GetAttributeCount(); ++i)
        if (holds(node.GetAttributeAt(i)->m_key) || holds(node.GetAttributeAt(i)->m_value->m_strText))
            return true;
    for (uint32_t i = 0; i < node.GetChildCount(); ++i)
        if (HoldsZeroUnit(*node.GetChildAt(i)))
            return true;
    return false;
}

// XML allows no U+0000.  The tree keeps its texts with their lengths while
// consumers read them as zero-ended texts (an enumerated attribute
// "one\0two" read as "one"), so a zero the reader would keep in a value
// refuses the document at that unit: the error there, the value dropped,
// what came before it kept.  A zero among the blanks the reader drops (say,
// padding after the root element) changes nothing.
TEST(XMLReader, AZeroUnitInAValueRefusesTheDocument)
{
    const std::string z(1, '\0');
    const struct
    {
        std::string bytes;
        int nLine;
        int nColumn;
    } refused[] = {
        {"<r><k v='1'/><a b=\"one" + z + "two\">t</a></r>", 1, 23},
        {"<r><k v='1'/><a b='one" + z + "two'/></r>", 1, 23},
        {"<r><k v='1'/><a b='one" + z + "two", 1, 23}, // not closed either
        {"<r><k v='1'/>\r\n  p" + z + "q</r>", 2, 4},
        {"<r><k v='1'/>p" + z + "q &amp; s</r>", 1, 15},
        {"<r><k v='1'/><![CDATA[e" + z + "f]]></r>", 1, 24},
        {"<r><k v='1'/><!-- c" + z + "d --></r>", 1, 20},
        {"<!DOCTYPE r [<!ENTITY e \"x" + z + "y\">]><r><k v='1'/>&e;</r>", 1, 27},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r><k v='1'/><a b=\"one" + z + "two\"/></r>", 2, 23},
    };
    const KXMLDocument::EnumEntry names[] = {{L"one", 1}, {L"two", 2}, {nullptr, 0}};
    for (const auto &c : refused)
    {
        std::string shown = c.bytes;
        shown[shown.find('\0')] = '@';
        KXMLDocument document;
        KParserErrorLogger logger;
        EXPECT_EQ(1, ReadBytes(document, c.bytes, &logger)) << shown;
        // The read ended there: the report is the last.
        ASSERT_LT(0u, logger.GetErrorCount()) << shown;
        const KParserErrorLogger::ErrorRecord *pRecord = logger.GetErrorAt(logger.GetErrorCount() - 1);
        EXPECT_EQ(L"XML の文書に使えない文字 U+0000 があります", Text(pRecord->strMessage)) << shown;
        EXPECT_EQ(c.nLine, pRecord->nLine) << shown;
        EXPECT_EQ(c.nColumn, pRecord->nColumn) << shown;
        EXPECT_FALSE(HoldsZeroUnit(document)) << shown;
        KXMLDocument *pRoot = document.GetChild(L"r");
        if (pRoot == nullptr)
            continue; // refused before the root element
        EXPECT_EQ(1, document.GetValueInteger(L"r\\k\\v")) << shown;
        EXPECT_EQ(nullptr, pRoot->GetText()) << shown;
        KXMLDocument *pA = pRoot->GetChild(L"a");
        if (pA != nullptr)
        {
            EXPECT_EQ(0, pA->GetAttrEnum(L"b", names, 0)) << shown;
        }
    }
    const struct
    {
        std::string bytes;
        const wchar_t *pwszText;
    } kept[] = {
        {"<a b='1'>t</a>" + z + z + z, L"t"},
        {z + "<a b='1'>" + z + "t" + z + "\r\n" + z + "</a>" + z, L"t"},
    };
    for (const auto &c : kept)
    {
        KXMLDocument document;
        KParserErrorLogger logger;
        EXPECT_EQ(0, ReadBytes(document, c.bytes, &logger)) << c.bytes.size();
        EXPECT_EQ(0u, logger.GetErrorCount());
        EXPECT_EQ(c.pwszText, FirstText(document, L"a"));
        EXPECT_EQ(1, document.GetValueInteger(L"a\\b"));
    }
}

TEST(XMLReader, LoadFileMissingLeavesTheNode)
{
    KXMLDocument document;
    document.GetOrAddElement(L"kept");
    EXPECT_EQ(1, document.LoadFile(L"no_such_folder_xml\\missing.xml", &document));
    EXPECT_NE(nullptr, document.GetChild(L"kept"));
}

} // namespace
