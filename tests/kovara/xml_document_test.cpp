// The XML tree: attribute order and caches, constant tables, paths,
// children, copies, key names and the document's class faces.

#include "common/kovara/ksys_xml_document.h"

#include "tests/kovara/parser_test_support.h"
#include "tests/kovara/startup_trace_support.h"

#include <gtest/gtest.h>
#include <string>

using namespace KSystem;
using ParserTestSupport::Text;

namespace {

// A null name ends each table. This one also names the value 0, which decides what SetAttrFlags
// writes when no bit is set; kPlainTable has no such entry.
const KXMLDocument::EnumEntry kFlagTable[] = {{L"None", 0}, {L"A", 1}, {L"B", 2}, {L"C", 4}, {nullptr, 0}};
const KXMLDocument::EnumEntry kPlainTable[] = {{L"A", 1}, {L"B", 2}, {L"C", 4}, {nullptr, 0}};

// Reads the cache bits straight from the stored value rather than through a typed getter, which
// could set them. A missing attribute gives 0, while one that holds a text has at least bit 1.
uint32_t FlagsOf(KXMLDocument &node, const wchar_t *pwszName)
{
    const int index = node.FindAttributeIndex(pwszName);
    return index >= 0 ? node.GetAttributeAt((uint32_t)index)->m_value->m_nFlags : 0;
}

// Attributes are kept sorted by key whatever the order of setting: b, a, ab are stored as a, ab,
// b. An index is therefore valid only until the next change; removing "ab" moves "b" from 2 to 1.
TEST(XMLDocument, AttributesSortedByUnits)
{
    KXMLDocument node;
    node.SetAttribute(L"b", L"2");
    node.SetAttribute(L"a", L"1");
    node.SetAttribute(L"ab", L"3");
    node.SetAttribute(L"a", L"4"); // replaces, no new entry
    ASSERT_EQ(3u, node.GetAttributeCount());
    EXPECT_EQ(L"a", Text(node.GetAttributeAt(0)->m_key));
    EXPECT_EQ(L"ab", Text(node.GetAttributeAt(1)->m_key));
    EXPECT_EQ(L"b", Text(node.GetAttributeAt(2)->m_key));
    EXPECT_EQ(L"4", Text(*node.GetAttribute(L"a")));
    EXPECT_EQ(nullptr, node.GetAttribute(L"c"));
    EXPECT_EQ(L"dflt", Text(node.GetAttrString(L"c", L"dflt")));
    EXPECT_EQ(L"", Text(node.GetAttrString(L"c")));
    node.RemoveAttribute(L"ab");
    EXPECT_EQ(-1, node.FindAttributeIndex(L"ab"));
    EXPECT_EQ(1, node.FindAttributeIndex(L"b"));
}

// The flags tell which forms of a value are held: 1 the text, 2 the integer, 4 the hexadecimal
// reading, 8 the real. Each getter adds its own bit, so "12" goes through 1, 3, 7 and 15 while
// being read as 12, 0x12 and 12.0.
TEST(XMLDocument, NumberCachesAndFlags)
{
    KXMLDocument node;
    node.SetAttribute(L"n", L"12");
    EXPECT_EQ(1u, FlagsOf(node, L"n"));
    EXPECT_EQ(12, node.GetAttrInteger(L"n", -1));
    EXPECT_EQ(3u, FlagsOf(node, L"n"));
    EXPECT_EQ(0x12, node.GetAttrHexInteger(L"n", -1));
    EXPECT_EQ(7u, FlagsOf(node, L"n"));
    EXPECT_DOUBLE_EQ(12.0, node.GetAttrReal(L"n", -1));
    EXPECT_EQ(15u, FlagsOf(node, L"n"));

    // A new text must drop the cached numbers, or the old 12 would still be returned.
    node.SetAttribute(L"n", L"x");
    EXPECT_EQ(1u, FlagsOf(node, L"n"));
    EXPECT_EQ(-1, node.GetAttrInteger(L"n", -1));
    EXPECT_EQ(1u, FlagsOf(node, L"n")); // a failed reading caches nothing
    EXPECT_EQ(-7, node.GetAttrInteger(L"missing", -7));

    node.SetAttrInteger(L"n", -5);
    EXPECT_EQ(L"-5", Text(*node.GetAttribute(L"n")));
    // Setting a number stores its text and its value together: 1 + 2 here, 1 + 4 for the
    // hexadecimal setter and 1 + 8 for the real one.
    EXPECT_EQ(3u, FlagsOf(node, L"n"));
    node.SetAttrHexInteger(L"h", 0);
    EXPECT_EQ(L"0", Text(*node.GetAttribute(L"h")));
    node.SetAttrHexInteger(L"h", 0x1A2B);
    EXPECT_EQ(L"1A2B", Text(*node.GetAttribute(L"h")));
    EXPECT_EQ(5u, FlagsOf(node, L"h"));
    EXPECT_EQ(0x1A2B, node.GetAttrHexInteger(L"h"));
    node.SetAttrReal(L"r", 1.5);
    EXPECT_EQ(L"1.5", Text(*node.GetAttribute(L"r")));
    EXPECT_EQ(9u, FlagsOf(node, L"r"));

    node.SetAttribute(L"c", L"0x1F");
    EXPECT_EQ(31, node.GetAttrCStyleInteger(L"c", -1));
    node.SetAttribute(L"c", L"017");
    // A leading 0 means octal, as in C: 017 is 8 + 7 = 15.
    EXPECT_EQ(15, node.GetAttrCStyleInteger(L"c", -1));
    node.SetAttribute(L"c", L"abc");
    EXPECT_EQ(-1, node.GetAttrCStyleInteger(L"c", -1));
    node.SetAttribute(L"c", L"2.25");
    EXPECT_DOUBLE_EQ(2.25, node.GetAttrNumber(L"c", -1));
}

TEST(XMLDocument, EnumAndFlagTables)
{
    KXMLDocument node;
    node.SetAttribute(L"f", L"A|B, C");
    // '|', ',' and blanks all separate names, and the values are combined: 1 + 2 + 4 = 7.
    EXPECT_EQ(7, node.GetAttrFlags(L"f", kPlainTable, -1));
    node.SetAttribute(L"f", L"A Z C");
    // The unknown name Z is skipped without spoiling the rest: 1 + 4 = 5.
    EXPECT_EQ(5, node.GetAttrFlags(L"f", kPlainTable, -1));
    EXPECT_EQ(-1, node.GetAttrFlags(L"missing", kPlainTable, -1));

    EXPECT_EQ(0, node.SetAttrFlags(L"f", kPlainTable, 5));
    EXPECT_EQ(L"A C", Text(*node.GetAttribute(L"f")));
    // A bit without a name makes the call return 1, but the attribute is still written, here as an
    // empty text.
    EXPECT_EQ(1, node.SetAttrFlags(L"f", kPlainTable, 8));
    EXPECT_EQ(L"", Text(*node.GetAttribute(L"f")));
    EXPECT_EQ(0, node.SetAttrFlags(L"f", kFlagTable, 0));
    EXPECT_EQ(L"None", Text(*node.GetAttribute(L"f")));
    // 9 is 1 + 8: A is written for the 1, and the 8 left over gives the 1 returned.
    EXPECT_EQ(1, node.SetAttrFlags(L"f", kFlagTable, 9));
    EXPECT_EQ(L"A", Text(*node.GetAttribute(L"f")));

    node.SetAttribute(L"e", L"B");
    EXPECT_EQ(2, node.GetAttrEnum(L"e", kPlainTable, -1));
    node.SetAttribute(L"e", L"b");
    EXPECT_EQ(-1, node.GetAttrEnum(L"e", kPlainTable, -1)); // exact names
    EXPECT_EQ(0, node.SetAttrEnum(L"e", kPlainTable, 4));
    EXPECT_EQ(L"C", Text(*node.GetAttribute(L"e")));
    // Unlike the flags, an enumerated value must match one entry whole. 3 has none, so the call
    // fails and the attribute, "C" until now, is removed.
    EXPECT_EQ(1, node.SetAttrEnum(L"e", kPlainTable, 3));
    EXPECT_EQ(nullptr, node.GetAttribute(L"e"));

    int index = 0;
    EXPECT_EQ(2, KXMLDocument::FindEnumValue(kPlainTable, L"B", -1, &index));
    EXPECT_EQ(1, index);
    // A failed search returns the default and also sets the index to -1, so an earlier index does
    // not linger.
    EXPECT_EQ(-1, KXMLDocument::FindEnumValue(kPlainTable, nullptr, -1, &index));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(L"C", Text(KXMLDocument::FindEnumName(kPlainTable, 4)));
    EXPECT_EQ(nullptr, KXMLDocument::FindEnumName(kPlainTable, 3));
}

TEST(XMLDocument, BackslashPaths)
{
    KXMLDocument document;
    KXMLDocument *pInner = document.CreateElementByPath(L"x\\y\\z");
    ASSERT_NE(nullptr, pInner);
    EXPECT_EQ(L"z", Text(pInner->GetTag()));
    // The path is created only where it is missing: a second call returns the same node, and the
    // document still has one child.
    EXPECT_EQ(pInner, document.CreateElementByPath(L"x\\y\\z"));
    EXPECT_EQ(1u, document.GetChildCount());
    EXPECT_EQ(pInner, document.GetElementByPath(L"x\\y\\z"));
    EXPECT_EQ(nullptr, document.GetElementByPath(L"x\\q\\z"));

    KXMLDocument *pA = document.GetOrAddElement(L"a");
    pA->SetAttribute(L"b", L"attr");
    pA->GetOrAddElement(L"b")->SetText(L"child");
    EXPECT_EQ(L"attr", Text(*document.GetValueByPath(L"a\\b"))); // the attribute first
    pA->RemoveAttribute(L"b");
    EXPECT_EQ(L"child", Text(*document.GetValueByPath(L"a\\b")));

    KXMLDocument *pB = pA->GetChild(L"b");
    pB->AddText(L"second");
    EXPECT_EQ(nullptr, document.GetValueByPath(L"a\\b")); // two children
    pB->RemoveAll();
    // The tag is set again so that the path still leads to this node, and the null below comes
    // from its element child and not from a missing step.
    pB->SetTag(L"b");
    pB->GetOrAddElement(L"c");
    EXPECT_EQ(nullptr, document.GetValueByPath(L"a\\b")); // an element child

    document.CreateElementByPath(L"v\\n")->SetText(L"1F");
    document.GetElementByPath(L"v")->SetAttribute(L"r", L"2.5");
    document.GetElementByPath(L"v")->SetAttribute(L"i", L"-12");
    // The path ends at an element here and at attributes in the next two reads; either way the
    // text found is converted, "1F" to 31.
    EXPECT_EQ(0x1F, document.GetValueHexInteger(L"v\\n", -1));
    EXPECT_EQ(-12, document.GetValueInteger(L"v\\i", -1));
    EXPECT_DOUBLE_EQ(2.5, document.GetValueReal(L"v\\r", -1));
    EXPECT_EQ(-3, document.GetValueInteger(L"v\\none", -3));
    EXPECT_EQ(L"dflt", Text(document.GetValueString(L"v\\none", L"dflt")));
}

TEST(XMLDocument, ChildrenTextAndCopies)
{
    KXMLDocument document;
    KXMLDocument *pRoot = document.GetOrAddElement(L"root");
    pRoot->AddText(L"one");
    pRoot->GetOrAddElement(L"e")->AddText(L"two");
    KXMLDocument *pCData = pRoot->CreateNode();
    pCData->SetTextNode(L"three", KXMLDocument::nodeCDATA);
    // The result is the new child's index: the text is at 0, the element e at 1 and the CDATA
    // section at 2.
    EXPECT_EQ(2, pRoot->AddChildNode(pCData));

    EXPECT_EQ(0, pRoot->FindChild(KXMLDocument::nodeText, nullptr));
    EXPECT_EQ(-1, pRoot->FindChild(KXMLDocument::nodeElement, nullptr)); // a null tag: only empty tags
    EXPECT_EQ(1, pRoot->FindChild(KXMLDocument::nodeElement, L"e"));
    // The search starts at index 1, past the only text node; the CDATA section at 2 does not count
    // as text.
    EXPECT_EQ(-1, pRoot->FindChild(KXMLDocument::nodeText, nullptr, 1));
    // Inner text is gathered in document order through nested elements and CDATA sections.
    EXPECT_EQ(L"onetwothree", Text(pRoot->GetInnerText()));
    EXPECT_EQ(L"one", Text(*pRoot->GetText()));
    // The first text child is replaced in place, so the count stays 3 and the other children are
    // untouched.
    pRoot->SetText(L"uno");
    EXPECT_EQ(L"uno", Text(pRoot->GetChildAt(0)->GetTextValue()));
    EXPECT_EQ(3u, pRoot->GetChildCount());

    // A null slot survives a copy.
    EXPECT_EQ(-1, pRoot->AddChildNode(nullptr));
    // A tree holding a null slot, copied.
    struct KSlots : public KXMLDocument
    {
        // AddChildNode refuses a null, so the slot is made through AppendChild from a derived
        // type.
        void AddNullSlot() { AppendChild(nullptr); }
    } slots;
    slots.GetOrAddElement(L"a");
    slots.AddNullSlot();
    slots.GetOrAddElement(L"b");
    KXMLDocument copy(slots);
    // The null slot is copied as a slot of its own; were it skipped, b would move from 2 to 1.
    ASSERT_EQ(3u, copy.GetChildCount());
    EXPECT_EQ(nullptr, copy.GetChildAt(1));
    EXPECT_EQ(L"b", Text(copy.GetChildAt(2)->GetTag()));

    KXMLDocument deep(document);
    EXPECT_EQ(L"unotwothree", Text(deep.GetInnerText()));
    EXPECT_EQ(KXMLDocument::nodeCDATA, deep.GetChildAt(0)->GetChildAt(2)->GetNodeType());
    deep.RemoveAll();
    EXPECT_TRUE(deep.IsEmpty());
    EXPECT_EQ(KXMLDocument::nodeDocument, deep.GetNodeType());
}

// Names are compared without regard to case, and the codes are the Windows virtual-key codes.
// Numbered keys count up from their first: NumPad0 is 0x60, so numpad9 is 0x69, and Function12 is
// 0x70 + 11 = 0x7B. An unknown, empty or null name gives 0.
TEST(XMLDocument, KeyNames)
{
    struct Case
    {
        const wchar_t *m_pwszName;
        int m_nCode;
    } cases[] = {
        {L"A", 'A'},          {L"z", 'Z'},         {L"7", '7'},          {L"LClick", 1},
        {L"rbutton", 2},      {L"MButton", 4},     {L"BackSpace", 8},    {L"RETURN", 0x0D},
        {L"Escape", 0x1B},    {L"Space", 0x20},    {L"PageDown", 0x22},  {L"Help", 0x2F},
        {L"NumPad0", 0x60},   {L"numpad9", 0x69},  {L"NumPadDivide", 0x6F}, {L"Function1", 0x70},
        {L"Function12", 0x7B}, {L"NumLock", 0x90}, {L"Scroll", 0x91},    {L"Play", 0xFA},
        {L"NoSuchKey", 0},    {L"", 0},            {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.m_nCode, KeyCodeFromName(c.m_pwszName)) << Text(c.m_pwszName);
}

TEST(XMLDocument, ClassFacesAndTracer)
{
    KXMLDocument document;
    EXPECT_TRUE(document.IsKindOf(&KXMLDocument::m_RuntimeClass));
    EXPECT_TRUE(document.IsKindOf(&KObject::m_RuntimeClass));
    EXPECT_TRUE(document.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_TRUE(document.IsKindOf(&KParserErrorInterface::m_RuntimeClass));
    // The document has both KObject and KParserErrorInterface as bases, and each cast must return
    // the address of the right one. The static_casts supply the expected addresses, since two
    // bases of one object may lie at different places; NSLObject is answered with the KObject one.
    EXPECT_EQ(static_cast<KObject *>(&document), document.DynamicCast(&NSLObject::m_RuntimeClass));
    EXPECT_EQ(static_cast<KParserErrorInterface *>(&document),
              document.DynamicCast(&KParserErrorInterface::m_RuntimeClass));
    EXPECT_STREQ("KSystem::KXMLDocument", document.GetClassName());
    EXPECT_STREQ("xml parser", document.GetParserName());

    // The document is its own default sink: one trace line per error, up to
    // MaxTracedErrors of one read.
    StartupTest::TraceCapture capture;
    // The quote after b= is never closed, which makes the read fail. The null sink sends the error
    // to the document's own tracer, and the capture has to exist before the read to collect that
    // line.
    EXPECT_EQ(1, document.ParseText(L"<a b=\"1></a>", nullptr));
    EXPECT_NE(std::string::npos, capture.Text().find("xml parser error: "));
}

} // namespace
