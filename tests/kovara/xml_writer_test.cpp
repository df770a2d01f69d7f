// Writing XML, round trips through the reader, and bad input: truncated and
// mutated documents, entity bombs, deep nesting and refused writes.

#include "common/kovara/ksys_xml_document.h"

#include "tests/kovara/memory_stream_support.h"
#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KSystem;
using ParserTestSupport::Text;

namespace {

// The bytes come back even when the write fails, because EXPECT_EQ records the failure and carries
// on. A caller then compares whatever reached the vector.
std::string Written(KXMLDocument &document)
{
    MemoryStreamSupport::KVectorOutput output;
    EXPECT_EQ(0, document.WriteDocument(output));
    return std::string(output.m_bytes.begin(), output.m_bytes.end());
}

// WriteDocument puts this line ahead of the tree, while ToString and FormatElement leave it out.
// Expected texts for those two therefore start at the first element.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Two trees are equal when types, tags, texts, attributes and children are.
void ExpectSameTree(KXMLDocument &a, KXMLDocument &b, const std::wstring &where = L"")
{
    // ASSERT in a void function leaves only the current call. A mismatch in type or count ends the
    // comparison of this node, and the caller still goes on to its next sibling.
    ASSERT_EQ(a.GetNodeType(), b.GetNodeType()) << where;
    EXPECT_EQ(Text(a.GetTag()), Text(b.GetTag())) << where;
    EXPECT_EQ(Text(a.GetTextValue()), Text(b.GetTextValue())) << where;
    // The counts must match before the loop, since the same index is used on both nodes.
    // Attributes are compared by position, so a change of order fails as well as a change of
    // value.
    ASSERT_EQ(a.GetAttributeCount(), b.GetAttributeCount()) << where;
    for (uint32_t i = 0; i < a.GetAttributeCount(); ++i)
    {
        EXPECT_EQ(Text(a.GetAttributeAt(i)->m_key), Text(b.GetAttributeAt(i)->m_key)) << where;
        EXPECT_EQ(Text(a.GetAttributeAt(i)->m_value->m_strText), Text(b.GetAttributeAt(i)->m_value->m_strText))
            << where << L"@" << Text(a.GetAttributeAt(i)->m_key);
    }
    ASSERT_EQ(a.GetChildCount(), b.GetChildCount()) << where << L"/" << Text(a.GetTag());
    // The path grows by one tag per level, so a failure under config and name is reported as
    // "/config/name".
    for (uint32_t i = 0; i < a.GetChildCount(); ++i)
        ExpectSameTree(*a.GetChildAt(i), *b.GetChildAt(i), where + L"/" + Text(a.GetTag()));
}

void ExpectRoundTrip(KXMLDocument &document)
{
    // The bytes are kept for two uses: as the input of the reader, and as the reference for the
    // second write. The second use catches output that gives an equal tree but a different layout.
    const std::string bytes = Written(document);
    MemoryStreamSupport::KVectorInput input(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    KXMLDocument back;
    KParserErrorLogger logger;
    EXPECT_EQ(0, back.ReadDocument(input, &logger));
    ExpectSameTree(document, back);
    // A second write gives the same bytes.
    EXPECT_EQ(bytes, Written(back));
}

TEST(XMLWriter, ByteExactExample)
{
    KXMLDocument document;
    KXMLDocument *pConfig = document.GetOrAddElement(L"config");
    pConfig->SetAttribute(L"version", L"2");
    pConfig->GetOrAddElement(L"name")->SetText(L"Test");
    pConfig->GetOrAddElement(L"flag");
    EXPECT_EQ(kDeclaration + "<config version=\"2\">\r\n\t<name>Test</name>\r\n\t<flag/>\r\n</config>\r\n",
              Written(document));

    // One string serves both calls. The second result must replace the first, since appended text
    // would make the last comparison fail. The document and its single root element give the same
    // text.
    KString str;
    EXPECT_EQ(0, document.ToString(str));
    EXPECT_EQ(L"<config version=\"2\">\r\n\t<name>Test</name>\r\n\t<flag/>\r\n</config>\r\n", Text(str));
    EXPECT_EQ(0, pConfig->ToString(str));
    EXPECT_EQ(L"<config version=\"2\">\r\n\t<name>Test</name>\r\n\t<flag/>\r\n</config>\r\n", Text(str));
}

TEST(XMLWriter, EscapesAndSpaces)
{
    // In the first case the space at each end becomes &#32;, and of the two inner spaces only the
    // first does, so "a  b" gives "a&#32; b". No space is then left where trimming or joining of
    // blanks would lose it.
    struct Case
    {
        const wchar_t *m_pwszText;
        // At -1 a line feed is written as &#10; and the text stays on one line. At 2 a real line
        // break and two tabs follow the &#10;, but not after a line feed that ends the text, as
        // the third case shows.
        int m_nLevel;
        const wchar_t *m_pwszExpected;
    } cases[] = {
        {L" a  b ", -1, L"&#32;a&#32; b&#32;"},
        {L"a\"&'<>\u00A0\u3042", -1, L"a&quot;&amp;'&lt;&gt;&nbsp;\u3042"},
        {L"x\ty\r\nz\n", 2, L"x&#9;y&#13;&#10;\r\n\t\tz&#10;"},
        {L"x\ny", -1, L"x&#10;y"},
        {L"\uFEFFa", -1, L"&#65279;a"},
    };
    for (const Case &c : cases)
    {
        KString strOut;
        KXMLDocument::EncodeEntities(strOut, KString(c.m_pwszText), c.m_nLevel);
        EXPECT_EQ(c.m_pwszExpected, Text(strOut)) << Text(c.m_pwszText);
    }

    KXMLDocument document;
    KXMLDocument *pE = document.GetOrAddElement(L"e");
    pE->SetText(L" a  b ");
    // Values are written between double quotes, so the double quote must be escaped while the
    // apostrophe can stay as it is.
    pE->SetAttribute(L"q", L"say \"hi\" & 'bye'");
    EXPECT_EQ(kDeclaration + "<e q=\"say &quot;hi&quot; &amp; 'bye'\">&#32;a&#32; b&#32;</e>\r\n", Written(document));
    ExpectRoundTrip(document);

    // A text with a line break takes the multi-line form.
    pE->SetText(L"one\ntwo");
    pE->RemoveAllAttributes();
    // The line feed of the data is carried by &#10; alone. The line breaks and tabs around it are
    // layout, which the reader has to drop for the round trip below to give "one\ntwo" again.
    EXPECT_EQ(kDeclaration + "<e>\r\n\tone&#10;\r\n\ttwo\r\n</e>\r\n", Written(document));
    ExpectRoundTrip(document);
}

TEST(XMLWriter, AttributeWrappingAndLevels)
{
    KXMLDocument document;
    // The outer element puts the tested one at level 1. Its continuation line then shows both
    // parts of the indent: one tab for the level and three spaces for the attributes.
    KXMLDocument *pOuter = document.GetOrAddElement(L"outer");
    KXMLDocument *pE = pOuter->GetOrAddElement(L"element");
    const std::wstring value(30, L'v');
    pE->SetAttribute(L"a1", value.c_str());
    pE->SetAttribute(L"a2", value.c_str());
    pE->SetAttribute(L"a3", value.c_str());
    const std::string v(30, 'v');
    // '\t<element a1="..."' is 44 units; adding a2 would make 44+30+2+5 = 81,
    // so a2 starts a line of 3 units, measured anew: 39+30+2+5 = 76 keeps a3.
    EXPECT_EQ(kDeclaration + "<outer>\r\n\t<element a1=\"" + v + "\"\r\n\t   a2=\"" + v + "\" a3=\"" + v +
                  "\"/>\r\n</outer>\r\n",
              Written(document));
    ExpectRoundTrip(document);

    // Level -1: the node unindented and unwrapped, its children from level 0.
    pE->AddText(L"t");
    pE->GetOrAddElement(L"c")->GetOrAddElement(L"d");
    MemoryStreamSupport::KVectorOutput output;
    // The same three attributes that wrapped above must now stay on one line. The child c starts
    // at column one and d has one tab, so the level of the children does not follow from where the
    // node sits in its document.
    EXPECT_EQ(0, pE->FormatElement(output, -1, 1));
    EXPECT_EQ("<element a1=\"" + v + "\" a2=\"" + v + "\" a3=\"" + v + "\">\r\nt\r\n<c>\r\n\t<d/>\r\n</c>\r\n</element>\r\n",
              std::string(output.m_bytes.begin(), output.m_bytes.end()));
}

TEST(XMLWriter, AnAttributeWrapsWhenTheLineWouldReachSeventyNineUnits)
{
    // '<e a="..."' is 7 units and the first value's; the second attribute
    // adds 5 units and its value's.  The file format wraps once the line
    // with it would be 79 units or more.
    const std::string first(30, 'v');
    // The fixed part is 7 + 30 + 5 = 42 units, so these lengths give lines of 77, 78 and 79 units:
    // two below the limit and one exactly on it.
    for (const int nSecond : {35, 36, 37})
    {
        KXMLDocument document;
        KXMLDocument *pE = document.GetOrAddElement(L"e");
        pE->SetAttribute(L"a", std::wstring(first.begin(), first.end()).c_str());
        pE->SetAttribute(L"b", std::wstring(nSecond, L'w').c_str());
        const std::string second(nSecond, 'w');
        // The closing "/>" is left out because the limit does not count it. The line of 78 units
        // stays whole although it is 80 units long once closed.
        const std::string line = "<e a=\"" + first + "\" b=\"" + second + "\"";
        const bool fWraps = line.size() >= 79;
        // This checks the test's own arithmetic, so that a changed length cannot quietly leave the
        // limit untested.
        EXPECT_EQ(nSecond == 37, fWraps) << line.size();
        const std::string expected = fWraps ? "<e a=\"" + first + "\"\r\n   b=\"" + second + "\"/>\r\n"
                                            : line + "/>\r\n";
        EXPECT_EQ(kDeclaration + expected, Written(document)) << line.size();
    }
}

TEST(XMLWriter, CDATAAndCommentsAtColumnOne)
{
    KXMLDocument document;
    KXMLDocument *pA = document.GetOrAddElement(L"a");
    KXMLDocument *pB = pA->GetOrAddElement(L"b");
    KXMLDocument *pCData = pB->CreateNode();
    // Each "]]>" is cut between "]]" and ">". The three sections hold "x]]", ">y]]]" and ">", and
    // none of them contains the end mark.
    pCData->SetTextNode(L"x]]>y]]]>", KXMLDocument::nodeCDATA);
    pB->AddChildNode(pCData);
    KXMLDocument *pComment = pB->CreateNode();
    // A comment cannot be split in the same way, so the ">" of an inner "-->" is written as &gt;
    // instead.
    pComment->SetTextNode(L"no-->", KXMLDocument::nodeComment);
    pB->AddChildNode(pComment);
    EXPECT_EQ(kDeclaration + "<a>\r\n\t<b>\r\n<![CDATA[x]]]]><![CDATA[>y]]]]]><![CDATA[>]]>\r\n<!--no--&gt;-->\r\n\t</b>\r\n</a>\r\n",
              Written(document));

    // The CDATA data is split where it held "]]>", so it reads back as the
    // joined pieces.
    const std::string bytes = Written(document);
    MemoryStreamSupport::KVectorInput input(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    KXMLDocument back;
    EXPECT_EQ(0, back.ReadDocument(input, &back));
    // The parts of a path are separated by a backslash.
    KXMLDocument *pBack = back.GetElementByPath(L"a\\b");
    ASSERT_NE(nullptr, pBack);
    // One CDATA node comes back as three, so the trees differ and ExpectRoundTrip would fail here.
    // The pieces are joined and the comment node is passed over.
    KString joined;
    for (uint32_t i = 0; i < pBack->GetChildCount(); ++i)
    {
        if (pBack->GetChildAt(i)->GetNodeType() == KXMLDocument::nodeCDATA)
            joined += pBack->GetChildAt(i)->GetTextValue();
    }
    EXPECT_EQ(L"x]]>y]]]>", Text(joined));
}

TEST(XMLWriter, ShortWritesAreReported)
{
    KXMLDocument document;
    KXMLDocument *pRoot = document.GetOrAddElement(L"root");
    for (int i = 0; i < 5; ++i)
        pRoot->GetOrAddElement((L"child" + std::to_wstring(i)).c_str())->SetText(L"some text");
    // The full size is measured first, so that the limits below can be placed one byte short of it
    // and exactly on it.
    const size_t nTotal = Written(document).size();
    // The declaration takes 40 bytes. The limits refuse the first byte, stop inside the
    // declaration, stop right after it, stop inside the first child, and lack only the last byte.
    for (int nLimit : {0, 10, 40, 60, (int)nTotal - 1})
    {
        MemoryStreamSupport::KVectorOutput output;
        output.m_nLimit = nLimit;
        EXPECT_EQ(1, document.WriteDocument(output)) << nLimit;
        // This call writes to the output that has just refused the document, and it has to report
        // the failure as well.
        EXPECT_EQ(1, pRoot->FormatElement(output, 0, 1)) << nLimit;
    }
    MemoryStreamSupport::KVectorOutput output;
    output.m_nLimit = (int)nTotal;
    EXPECT_EQ(0, document.WriteDocument(output));
}

TEST(XMLWriter, SaveAndLoadFile)
{
    KXMLDocument document;
    KXMLDocument *pLog = document.GetOrAddElement(L"install_log");
    pLog->SetAttrInteger(L"version", 3);
    KXMLDocument *pFile = pLog->GetOrAddElement(L"file");
    // The value has a backslash, a space and characters outside ASCII, so it also tests the
    // encoding on the way through the file.
    pFile->SetAttribute(L"path", L"data\\日本語\\a b.dat");
    pFile->SetAttrHexInteger(L"crc", 0xDEADBEEF);
    pFile->SetAttrReal(L"size", 1.25);
    // The process id keeps test runs at the same time apart. The test makes neither folder itself,
    // so SaveFile has to create both levels.
    const std::wstring path = L"xml_save_" + std::to_wstring(::GetCurrentProcessId()) + L"\\sub\\log.xml";
    ASSERT_EQ(0, document.SaveFile(path.c_str()));
    KXMLDocument back;
    ASSERT_EQ(0, back.LoadFile(path.c_str(), &back));
    ExpectSameTree(document, back);
    EXPECT_EQ(0xDEADBEEF, back.GetElementByPath(L"install_log\\file")->GetAttrHexInteger(L"crc"));
    // Windows does not allow these characters in a file name, so the save has to fail with 1.
    EXPECT_EQ(1, document.SaveFile(L"<>:|?*\\bad.xml"));
}

// A generated tree with every node type and awkward texts.
void BuildVaried(KXMLDocument &document, int nSeed)
{
    // The tree depends on the seed alone, so a failing seed can be run again. Seed 0 gives the
    // state 1.
    uint32_t state = (uint32_t)nSeed * 2654435761u + 1;
    // The result is taken from the upper bits, because the low bits of such a generator repeat
    // after a short period. The values run from 0 to 32767.
    auto next = [&state]() { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    const wchar_t *const texts[] = {L"plain",     L" lead",        L"trail ",   L"in  side",  L"tab\there",
                                    L"line\nbreak", L"cr\r\nlf",     L"<&>\"'",   L"\u3042\u3044", L"\U0001F600",
                                    L"\u00A0nb",  L"a ]]> b",      L"x\x01y",   L"&amp;",     L"\uFEFFmark"};
    const int nTexts = (int)(sizeof(texts) / sizeof(texts[0]));
    KXMLDocument *pComment = document.CreateNode();
    pComment->SetTextNode(L" generated ", KXMLDocument::nodeComment);
    document.AddChildNode(pComment);
    KXMLDocument *pRoot = document.GetOrAddElement(L"root");
    // Only element nodes enter this list, so a text, CDATA or comment node is never chosen as a
    // parent. The pointers are used while the tree grows, which relies on nodes staying in place
    // when others are added.
    std::vector<KXMLDocument *> elements = {pRoot};
    for (int i = 0; i < 60; ++i)
    {
        KXMLDocument *pParent = elements[next() % elements.size()];
        // Of five values, two make an element and one each makes a text, a CDATA node and a
        // comment. Adding or moving a call of next() changes every tree that follows from a seed.
        const int nKind = (int)(next() % 5);
        const wchar_t *pwszText = texts[next() % nTexts];
        if (nKind <= 1)
        {
            KXMLDocument *pChild = pParent->CreateNode();
            pChild->SetTag((L"e" + std::to_wstring(next() % 7)).c_str());
            pChild->SetAttribute((L"at" + std::to_wstring(next() % 4)).c_str(), pwszText);
            // The number lies between -16000 and 16767, so both signs occur.
            pChild->SetAttrInteger(L"n", (int64_t)next() - 16000);
            pParent->AddChildNode(pChild);
            elements.push_back(pChild);
        }
        else if (nKind == 2)
        {
            // Texts next to each other would join on reading.
            const uint32_t n = pParent->GetChildCount();
            // The test for zero has to come first, since n is unsigned and n - 1 would wrap round.
            if (n == 0 || pParent->GetChildAt(n - 1)->GetNodeType() != KXMLDocument::nodeText)
                pParent->AddText(pwszText);
        }
        else
        {
            KXMLDocument *pChild = pParent->CreateNode();
            // Neither string holds the end mark of its node type. A split CDATA node or an escaped
            // comment would not read back as the same tree.
            pChild->SetTextNode(nKind == 3 ? L"cdata <x> & y" : L"note - - x",
                                nKind == 3 ? KXMLDocument::nodeCDATA : KXMLDocument::nodeComment);
            pParent->AddChildNode(pChild);
        }
    }
}

TEST(XMLWriter, RoundTripsOfGeneratedAndFixedDocuments)
{
    for (int nSeed = 0; nSeed < 8; ++nSeed)
    {
        KXMLDocument document;
        BuildVaried(document, nSeed);
        ExpectRoundTrip(document);
    }
    // A document written by hand in the engine's style reads, writes and
    // reads back to the same tree.
    const wchar_t *const texts[] = {
        L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<install_log version=\"1\">\r\n\t<file path=\"a\\b.dat\" "
        L"size=\"12\" crc=\"1A2B\"/>\r\n\t<registry key=\"HKCU\\Software\\x\" value=\"&quot;q&quot;\"/>\r\n"
        L"\t<note>two&#32; spaces&#10;\r\n\tand a line</note>\r\n</install_log>\r\n",
        L"<!DOCTYPE r [<!ENTITY co \"Company\">]><r a='&co;'>&co; text<!--c--><![CDATA[raw]]><e/></r>",
    };
    for (const wchar_t *pwszText : texts)
    {
        KXMLDocument document;
        EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
        ExpectRoundTrip(document);
    }
}

// Bad input ---------------------------------------------------------------------------

TEST(XMLReaderBadInput, TruncatedAndMutatedDocumentsEnd)
{
    KXMLDocument source;
    BuildVaried(source, 3);
    const std::string bytes = Written(source);
    // Every cut of the document reads to an end; the result word says
    // whether errors were reported.
    auto read = [](const std::string &text, KParserErrorLogger &logger) {
        // The input holds a copy of the text, so a cut or changed document never touches the
        // source bytes.
        MemoryStreamSupport::KVectorInput input(std::vector<unsigned char>(text.begin(), text.end()));
        KXMLDocument document;
        const int nResult = document.ReadDocument(input, &logger);
        KString str;
        // Whatever was read before an error must still be a tree that can be written.
        EXPECT_EQ(0, document.ToString(str));
        return nResult;
    };
    // Steps of 7 bytes take no account of character boundaries, so a cut may also fall inside a
    // UTF-8 sequence.
    for (size_t nCut = 0; nCut < bytes.size(); nCut += 7)
    {
        KParserErrorLogger logger;
        EXPECT_EQ(logger.GetErrorCount() != 0 ? 1 : 0, read(bytes.substr(0, nCut), logger)) << nCut;
    }
    {
        KParserErrorLogger logger;
        EXPECT_EQ(0, read(bytes, logger));
    }
    // A cut inside a start tag: the tag is not closed.
    const size_t nTag = bytes.find("<root");
    ASSERT_NE(std::string::npos, nTag);
    // The first cut leaves "<ro" and the second "<root", so the text ends within the name and
    // right after it. Both must give the same single error.
    for (size_t nCut : {nTag + 3, nTag + 5})
    {
        KParserErrorLogger logger;
        EXPECT_EQ(1, read(bytes.substr(0, nCut), logger)) << bytes.substr(nTag, nCut - nTag);
        ASSERT_EQ(1u, logger.GetErrorCount());
        EXPECT_EQ(L"タグを閉じる > が見つかりません", Text(logger.GetErrorAt(0)->strMessage));
    }
    // Random byte changes; a bounded number of rounds in the normal run.
    uint32_t state = 12345;
    auto next = [&state]() { return state = state * 1103515245u + 12345u, (state >> 8); };
    const char kMarks[] = "<>/!?-[]&;#=\"' \r\n";
    for (int nRound = 0; nRound < 200; ++nRound)
    {
        std::string mutated = bytes;
        // Up to eight bytes change per round, fewer if a position is drawn twice.
        for (int i = 0; i < 8; ++i)
        {
            const size_t at = next() % mutated.size();
            // About half of the changes put in a character with a meaning in XML, which reaches
            // more of the parser than arbitrary bytes do. The size less one leaves out the
            // terminating zero of kMarks.
            mutated[at] = (next() & 1) != 0 ? kMarks[next() % (sizeof(kMarks) - 1)] : (char)next();
        }
        KParserErrorLogger logger;
        EXPECT_EQ(logger.GetErrorCount() != 0 ? 1 : 0, read(mutated, logger)) << nRound;
    }
}

TEST(XMLReaderBadInput, EntityExpansionStopsAtTheCap)
{
    // Each entity holds ten copies of the previous one: 10^9 units at the
    // end if nothing stopped it.
    std::wstring text = L"<!DOCTYPE b [<!ENTITY e0 \"xxxxxxxxxxxxxxxx\">";
    for (int i = 1; i <= 9; ++i)
    {
        text += L"<!ENTITY e" + std::to_wstring(i) + L" \"";
        for (int j = 0; j < 10; ++j)
            text += L"&e" + std::to_wstring(i - 1) + L";";
        text += L"\">";
    }
    // The second reference comes after the cap has been reached, and it must not add a second
    // error.
    text += L"]><b>&e9;&e9;</b>";
    KXMLDocument document;
    KParserErrorLogger logger;
    EXPECT_EQ(1, document.ParseText(text.c_str(), &logger));
    ASSERT_EQ(1u, logger.GetErrorCount());
    EXPECT_EQ(L"エンティティの展開が上限の 16777216 文字に達しました", Text(logger.GetErrorAt(0)->strMessage));
    // The test leaves open whether b or its text exists after the stop. If there is a text, its
    // length must be within the cap, with a margin as long as one e0.
    const KString *pText = document.GetChild(L"b") != nullptr ? document.GetChild(L"b")->GetText() : nullptr;
    EXPECT_TRUE(pText == nullptr || pText->GetLength() <= KXMLDocument::MaxEntityExpansion + 16);
}

// Counts the errors and keeps the last message, without locating them.
class CountingSink : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *pwszMessage) override
    {
        ++m_nErrors;
        m_last = pwszMessage;
    }
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
    uint32_t m_nErrors = 0;
    std::wstring m_last;
};

std::wstring Repeated(const std::wstring &piece, int n)
{
    std::wstring text;
    text.reserve(piece.size() * n + 16);
    for (int i = 0; i < n; ++i)
        text += piece;
    return text;
}

// Hostile texts: each construct repeated, never closed, and a run of '&'
// before one ';', in text and in an attribute value.
struct HostileCase
{
    const wchar_t *m_pwszName;
    std::wstring m_text;
    // Zero also means that ParseText has to return 0; any other count goes with a result of 1.
    uint32_t m_nErrors;
    // Null where no error is expected, and the last message is then not compared.
    const wchar_t *m_pwszLast;
};

std::vector<HostileCase> HostileCases(int n)
{
    const std::wstring amps(n, L'&');
    // The depth is held to the limit, so that no nesting error mixes with the errors of the
    // unclosed end tags.
    const int depth = n < (int)KXMLDocument::MaxElementDepth ? n : (int)KXMLDocument::MaxElementDepth;
    // Each repetition gives an error of its own: three "<!--" in a row count as three. The
    // ampersand case must stay last, because LongHostileRunsReadToTheEnd takes it with back().
    return {
        {L"comment", Repeated(L"<!--", n), (uint32_t)n, L"<!-- に対応する --> が見つかりません"},
        {L"cdata", Repeated(L"<![CDATA[", n), (uint32_t)n, L"<![CDATA[ に対応する ]]> が見つかりません"},
        {L"instruction", Repeated(L"<?", n), (uint32_t)n, L"<? に対応する ?> が見つかりません"},
        // As deep as elements may nest: every level searches for its '>'.
        {L"close tag", Repeated(L"<a>", depth) + Repeated(L"</a ", depth), (uint32_t)depth,
         L"</a が > で閉じられていません"},
        {L"ampersands", L"<e a=\"" + amps + L";\">" + amps + L";</e>", 0, nullptr},
    };
}

TEST(XMLReaderBadInput, UnclosedConstructsAndAmpersandRunsCostLinearWork)
{
    // Quadratic searching would examine about n * n / 2 units here.
    const int n = 3000;
    for (const HostileCase &c : HostileCases(n))
    {
        KXMLDocument document;
        CountingSink sink;
        // The counter runs on across parses, so the work of one parse is the difference between
        // two readings.
        const uint64_t nBefore = KXMLDocument::GetScannedUnits();
        EXPECT_EQ(c.m_nErrors != 0 ? 1 : 0, document.ParseText(c.m_text.c_str(), &sink)) << c.m_pwszName;
        const uint64_t nScanned = KXMLDocument::GetScannedUnits() - nBefore;
        // For the comment case the text has 12000 units, which allows 48000 scanned units.
        // Searching again from each repetition would take millions.
        EXPECT_LE(nScanned, 4 * c.m_text.size()) << c.m_pwszName;
        EXPECT_EQ(c.m_nErrors, sink.m_nErrors) << c.m_pwszName;
    }
    KSystem::KStrSortObjectArray<KString> entities;
    // The space before the semicolon keeps the last '&' from forming a reference, so the text has
    // to come back unchanged. Its length of n + 2 units is the base of the bound below.
    KString strText(std::wstring(n, L'&').append(L" ;").c_str());
    const uint64_t nBefore = KXMLDocument::GetScannedUnits();
    KXMLDocument::DecodeEntities(strText, entities);
    EXPECT_LE(KXMLDocument::GetScannedUnits() - nBefore, 4u * (n + 2));
    EXPECT_EQ(std::wstring(n, L'&') + L" ;", Text(strText));
}

TEST(XMLReaderBadInput, LongHostileRunsReadToTheEnd)
{
    // Large enough that searching again from every repetition would not end.
    const std::vector<HostileCase> cases = HostileCases(200000);
    for (const HostileCase &c : cases)
    {
        KXMLDocument document;
        CountingSink sink;
        EXPECT_EQ(c.m_nErrors != 0 ? 1 : 0, document.ParseText(c.m_text.c_str(), &sink)) << c.m_pwszName;
        EXPECT_EQ(c.m_nErrors, sink.m_nErrors) << c.m_pwszName;
        if (c.m_pwszLast != nullptr)
        {
            EXPECT_EQ(c.m_pwszLast, sink.m_last) << c.m_pwszName;
        }
    }
    // The run of '&' stays as written, in the text and in the attribute.
    const HostileCase &amps = cases.back();
    KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(amps.m_text.c_str(), nullptr));
    KXMLDocument *pE = document.GetChild(L"e");
    ASSERT_NE(nullptr, pE);
    const std::wstring expected = std::wstring(200000, L'&') + L";";
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200000 characters.
    EXPECT_TRUE(Text(pE->GetAttrString(L"a")) == expected);
    ASSERT_NE(nullptr, pE->GetText());
    EXPECT_TRUE(Text(*pE->GetText()) == expected);
}

TEST(XMLReaderBadInput, DeepNestingStopsAtTheLimit)
{
    std::wstring text;
    text.reserve(100000 * 3 + 16);
    for (int i = 0; i < 100000; ++i)
        text += L"<a>";
    KXMLDocument document;
    KParserErrorLogger logger;
    EXPECT_EQ(1, document.ParseText(text.c_str(), &logger));
    // The first element beyond the limit ends the reading. The many thousands of start tags after
    // it add no further errors.
    ASSERT_EQ(1u, logger.GetErrorCount());
    EXPECT_EQ(L"要素の入れ子が上限の 1000 段を超えました", Text(logger.GetErrorAt(0)->strMessage));
    int nDepth = 0;
    for (KXMLDocument *p = document.GetChild(L"a"); p != nullptr; p = p->GetChild(L"a"))
        ++nDepth;
    // The element that broke the limit is still in the tree, hence one level more than the limit
    // of 1000.
    EXPECT_EQ((int)KXMLDocument::MaxElementDepth + 1, nDepth);
    // A document at the limit reads without error.
    text.clear();
    for (uint32_t i = 0; i < KXMLDocument::MaxElementDepth; ++i)
        text += L"<a>";
    // No end tag is present here either, yet the result is 0. Elements left open at the end of the
    // text are therefore no error, and the failure above came from the depth alone.
    EXPECT_EQ(0, document.ParseText(text.c_str(), &logger));
}

} // namespace
