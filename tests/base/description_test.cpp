// Description tree: attribute number texts and their reading, tag matching,
// contents and their text, copying and merging, sorting, paths and their
// attribute-or-element rule, Base64 data, ownership and refused operations.
#include "base/ndescription.h"

#include "base/nstream_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The explicit length makes the copy independent of a terminator, and the result owns its
// characters. That matters where a plain wide literal is passed, since the NWideString built from
// it lives only for the call.
std::wstring W(const NWideString &s)
{
    return std::wstring(static_cast<const wchar_t *>(s), s.GetLength());
}

// Makes an element child with the tag under the parent.
NDescription *AddElement(NDescription &parent, const wchar_t *pszTag)
{
    NDescription *pNode = new NDescription;
    pNode->SetTag(pszTag);
    // EXPECT is needed here because ASSERT returns without a value, which does not compile in a
    // function returning a pointer. After a successful add the parent owns the node, and the
    // returned pointer is only borrowed.
    EXPECT_EQ(parent.AddContent(pNode), 0);
    return pNode;
}

// Makes a text child by leaving the tag unset, since a node with an empty tag counts as a text
// node. Ownership passes to the parent as in AddElement.
NDescription *AddTextNode(NDescription &parent, const wchar_t *pszText)
{
    NDescription *pNode = new NDescription;
    pNode->SetText(pszText);
    EXPECT_EQ(parent.AddContent(pNode), 0);
    return pNode;
}

// A subclass whose nodes are made of its own class.
class NCountingDescription : public NDescription
{
public:
    // The tree calls this when it has to make a child itself, so new children get the class of the
    // node that makes them. The count tells such nodes from those a test creates with new.
    NDescription *CreateDescription() override
    {
        ++s_nCreated;
        return new NCountingDescription;
    }
    // Shared by every node and test in the program, so a test sets it to 0 just before the calls
    // it wants to count.
    static int s_nCreated;
};
int NCountingDescription::s_nCreated = 0;

TEST(DescriptionTest, RuntimeClass)
{
    NDescription node;
    EXPECT_STREQ(node.GetClassName(), "NDescription");
    EXPECT_TRUE(node.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_TRUE(node.IsKindOf(&NDescription::m_RuntimeClass));
    EXPECT_EQ(node.GetParent(), nullptr);
    EXPECT_TRUE(node.GetTag().IsEmpty());
    // A new node has no tag and so already counts as a text node, even without any text.
    EXPECT_TRUE(node.IsTextNode());
}

TEST(DescriptionTest, IntegerAttributeTexts)
{
    struct Case { int32_t value; const wchar_t *text; };
    // Values from -32768 to 32768 are written in decimal. Beyond that the text is the 32-bit
    // pattern as eight hex digits plus H: 32769 is 00008001H. A 0 goes in front when the first
    // digit is a letter, so -32769, with the pattern FFFF7FFF, gives 0FFFF7FFFH, while 9FFFFFFF
    // needs none.
    const Case cases[] = {
        {0, L"0"},
        {-5, L"-5"},
        {-1, L"-1"},
        {32768, L"32768"},
        {-32768, L"-32768"},
        {32769, L"00008001H"},
        {-32769, L"0FFFF7FFFH"},
        {static_cast<int32_t>(0x9FFFFFFFu), L"9FFFFFFFH"},
        {static_cast<int32_t>(0xA0000000u), L"0A0000000H"},
        {static_cast<int32_t>(0xC0000000u), L"0C0000000H"},
        {0x7FFFFFFF, L"7FFFFFFFH"},
    };
    for (const Case &c : cases) {
        NDescription node;
        ASSERT_EQ(node.SetIntegerAttribute(L"v", c.value), 0);
        EXPECT_EQ(W(node.GetAttribute(L"v")), c.text) << c.value;
        // The default 12345 is not among the cases, so a text that could not be read back would
        // show up as a mismatch.
        EXPECT_EQ(node.GetIntegerAttribute(L"v", 12345), c.value) << c.value;
    }
}

TEST(DescriptionTest, IntegerAttributeReading)
{
    struct Case { const wchar_t *text; int32_t expected; };
    // The suffix picks the base: 1AH is 1*16+10 = 26 and 17O is 1*8+7 = 15. The whole text must be
    // a number, so 12abc gives the default 77 and not 12, and abc without the H is not taken as
    // hex.
    const Case cases[] = {
        {L"12abc", 77}, {L"1AH", 26}, {L"17O", 15}, {L"-20", -20}, {L"", 77}, {L"abc", 77}, {L"xyz", 77},
    };
    for (const Case &c : cases) {
        NDescription node;
        node.SetAttribute(L"v", c.text);
        EXPECT_EQ(node.GetIntegerAttribute(L"v", 77), c.expected) << W(c.text);
    }
    NDescription node;
    EXPECT_EQ(node.GetIntegerAttribute(L"missing", 9), 9);
}

TEST(DescriptionTest, HexAndRealAttributes)
{
    NDescription node;
    node.SetHexAttribute(L"h", 0xAB);
    // The hex form is padded to eight digits and has no H suffix, unlike the large values written
    // by SetIntegerAttribute.
    EXPECT_EQ(W(node.GetAttribute(L"h")), L"000000AB");
    EXPECT_EQ(node.GetHexAttribute(L"h", 0), 0xAB);
    EXPECT_EQ(node.GetHexAttribute(L"none", 5), 5);

    node.SetRealAttribute(L"r", 2.5);
    EXPECT_DOUBLE_EQ(node.GetRealAttribute(L"r", 0), 2.5);
    // A text that is present but not a number gives the caller's default, just as a missing
    // attribute does.
    node.SetAttribute(L"bad", L"x.y");
    EXPECT_DOUBLE_EQ(node.GetRealAttribute(L"bad", 7.5), 7.5);
    EXPECT_DOUBLE_EQ(node.GetRealAttribute(L"none", 1.25), 1.25);
}

TEST(DescriptionTest, AttributesSortedExactAndReplaced)
{
    NDescription node;
    // Names are kept sorted and compared with case, so B and b are two attributes and B comes
    // before a. The second set of a replaces its value, which is why four calls leave three
    // entries.
    node.SetAttribute(L"b", L"2");
    node.SetAttribute(L"a", L"1");
    node.SetAttribute(L"B", L"3");
    node.SetAttribute(L"a", L"4");
    ASSERT_EQ(node.GetAttributeCount(), 3);
    EXPECT_EQ(W(node.GetAttributeNameAt(0)), L"B");
    EXPECT_EQ(W(node.GetAttributeNameAt(1)), L"a");
    EXPECT_EQ(W(node.GetAttributeValueAt(1)), L"4");
    EXPECT_EQ(W(node.GetAttributeNameAt(2)), L"b");
    EXPECT_EQ(node.FindAttribute(L"b"), 2);
    EXPECT_EQ(node.FindAttribute(L"A"), -1);
    // An index past either end gives an empty string, so a caller cannot tell it from an attribute
    // with an empty value.
    EXPECT_TRUE(node.GetAttributeNameAt(3).IsEmpty());
    EXPECT_TRUE(node.GetAttributeValueAt(-1).IsEmpty());
    EXPECT_EQ(W(node.GetAttribute(L"zz", L"def")), L"def");
    EXPECT_TRUE(node.GetAttribute(L"zz").IsEmpty());

    // Removing a leaves B, b. Index 0 is then B, so b is the one that remains.
    node.RemoveAttribute(L"a");
    node.RemoveAttributeAt(7);   // bad index: nothing
    node.RemoveAttributeAt(0);
    ASSERT_EQ(node.GetAttributeCount(), 1);
    EXPECT_EQ(W(node.GetAttributeNameAt(0)), L"b");
    node.RemoveAllAttributes();
    EXPECT_EQ(node.GetAttributeCount(), 0);

    // An attribute must have a name; null and empty are both refused.
    EXPECT_EQ(node.SetAttribute(nullptr, L"x"), NSL_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(node.SetAttribute(L"", L"x"), NSL_RESULT_INVALID_PARAMETER);
}

TEST(DescriptionTest, FindContentIgnoresAsciiCase)
{
    NDescription root;
    AddTextNode(root, L"t");
    AddElement(root, L"dir");
    AddElement(root, L"file");
    AddElement(root, L"FILE");
    // The children are t at 0, dir at 1, file at 2 and FILE at 3. The search returns the first
    // match ignoring case, so FILE finds index 2 and not the exact spelling at 3.
    EXPECT_EQ(root.FindContentIndex(0, L"FILE"), 2);
    EXPECT_EQ(root.FindContentIndex(3, L"file"), 3);
    EXPECT_EQ(root.FindContentIndex(4, L"file"), -1);
    // The whole tag has to match; a prefix is not enough.
    EXPECT_EQ(root.FindContentIndex(0, L"fil"), -1);
    // A null tag matches whatever child is at the start index, here the text node.
    EXPECT_EQ(root.FindContentIndex(0, nullptr), 0);
    // A negative start is treated as 0.
    EXPECT_EQ(root.FindContentIndex(-3, L"dir"), 1);

    // The value 99 is neither expected result, so both writes can be seen. A hit at 2 stores 3,
    // ready to be the next start index, and a miss stores -1.
    int32_t next = 99;
    EXPECT_EQ(root.SearchContent(0, L"file", &next), root.GetContentAt(2));
    EXPECT_EQ(next, 3);
    EXPECT_EQ(root.SearchContent(0, L"none", &next), nullptr);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(root.GetContentAt(4), nullptr);
    EXPECT_EQ(root.GetContentAt(-1), nullptr);
    EXPECT_EQ(root.GetContentAt(1)->GetParent(), &root);
}

TEST(DescriptionTest, FindContentByAttribute)
{
    NDescription setup;
    // The order matters for the expected indexes: a is 0, b is 1, c is 2 and d is 3. Only d has no
    // path attribute.
    NDescription *a = AddElement(setup, L"directory");
    a->SetAttribute(L"path", L"C:\\game");
    NDescription *b = AddElement(setup, L"file");
    b->SetAttribute(L"path", L"x");
    NDescription *c = AddElement(setup, L"directory");
    c->SetAttribute(L"path", L"x");
    NDescription *d = AddElement(setup, L"directory");

    int32_t next = 0;
    // a fails on the value and b on the tag, so the match is c at index 2 and the next start is 3.
    EXPECT_EQ(setup.FindContentByAttribute(0, L"path", L"x", L"directory", &next), c);
    EXPECT_EQ(next, 3);
    EXPECT_EQ(setup.FindContentByAttribute(0, L"path", L"x", nullptr, &next), b);
    // Attribute values are compared with case, although tags are not.
    EXPECT_EQ(setup.FindContentByAttribute(0, L"path", L"X", nullptr, &next), nullptr);
    EXPECT_EQ(next, -1);
    // A missing attribute counts as empty.
    EXPECT_EQ(setup.FindContentByAttribute(0, L"path", L"", L"directory", &next), d);
    // Without a name or value: the first with the tag, or the start child.
    EXPECT_EQ(setup.FindContentByAttribute(1, nullptr, nullptr, L"directory", &next), c);
    EXPECT_EQ(setup.FindContentByAttribute(1, nullptr, nullptr, nullptr, &next), b);
    EXPECT_EQ(next, 2);
}

TEST(DescriptionTest, ContentText)
{
    NDescription root;
    NDescription *a = AddElement(root, L"a");
    AddTextNode(*a, L"first");
    AddElement(*a, L"b");
    AddTextNode(*a, L"second");
    // The child is found by tag ignoring case, and the text comes from its first child alone; the
    // later text node is not appended. With a null tag the node itself takes the place of the
    // found child.
    EXPECT_EQ(W(root.GetContentText(L"A")), L"first");
    EXPECT_EQ(W(a->GetContentText(nullptr)), L"first");
    EXPECT_TRUE(root.GetContentText(L"none").IsEmpty());
    EXPECT_TRUE(root.GetContentText(nullptr).IsEmpty());   // first child is an element

    // First child an element: nothing changes, 1.
    NDescription *e = AddElement(root, L"e");
    AddElement(*e, L"inner");
    EXPECT_EQ(root.SetContentText(L"e", L"x"), NSL_RESULT_FAILED);
    ASSERT_EQ(e->GetContentCount(), 1);
    EXPECT_EQ(W(e->GetContentAt(0)->GetTag()), L"inner");

    // Replacing and creating.
    EXPECT_EQ(root.SetContentText(L"a", L"new"), 0);
    // Only the first text child is rewritten; the element b and the second text stay, so the count
    // is still 3.
    EXPECT_EQ(a->GetContentCount(), 3);
    EXPECT_EQ(W(a->GetContentAt(0)->GetText()), L"new");
    EXPECT_EQ(root.SetContentText(L"made", L"t"), 0);
    // If the tag were not found, index -1 would make GetContentAt return null, which the next
    // assertion catches before the pointer is used.
    NDescription *made = root.GetContentAt(root.FindContentIndex(0, L"made"));
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->GetContentCount(), 1);
    EXPECT_TRUE(made->GetContentAt(0)->IsTextNode());
    EXPECT_EQ(W(root.GetContentText(L"made")), L"t");
}

TEST(DescriptionTest, SetComment)
{
    NDescription node;
    node.SetComment(L"x");
    EXPECT_EQ(W(node.GetTag()), L"!--");
    // The text holds the comment between its markers, without the opening angle bracket. A null
    // comment is treated as empty, leaving the two markers side by side.
    EXPECT_EQ(W(node.GetText()), L"!--x-->");
    node.SetComment(nullptr);
    EXPECT_EQ(W(node.GetText()), L"!---->");
}

TEST(DescriptionTest, AddInsertDetachDelete)
{
    NDescription root;
    NDescription *a = AddElement(root, L"a");
    NDescription *c = new NDescription;
    c->SetTag(L"c");
    // Indexes out of range are clamped on insertion: -5 puts c first and 100 puts z last, giving
    // c, a, z. The access, detach and delete calls do not clamp; they do nothing for a bad index.
    EXPECT_EQ(root.InsertContent(-5, c), 0);
    NDescription *z = new NDescription;
    z->SetTag(L"z");
    EXPECT_EQ(root.InsertContent(100, z), 0);
    ASSERT_EQ(root.GetContentCount(), 3);
    EXPECT_EQ(root.GetContentAt(0), c);
    EXPECT_EQ(root.GetContentAt(1), a);
    EXPECT_EQ(root.GetContentAt(2), z);
    EXPECT_EQ(c->GetParent(), &root);

    // Refused: null, already owned, this node or an ancestor.
    EXPECT_EQ(root.AddContent(nullptr), NSL_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(root.AddContent(a), NSL_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(root.AddContent(&root), NSL_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(root.GetContentCount(), 3);

    // Detaching hands ownership back to the caller and closes the gap, so the list is c, z and
    // index 2 no longer exists.
    NDescription *detached = root.DetachContentAt(1);
    EXPECT_EQ(detached, a);
    EXPECT_EQ(a->GetParent(), nullptr);
    EXPECT_EQ(root.GetContentCount(), 2);
    EXPECT_EQ(root.DetachContentAt(2), nullptr);
    // A detached node can be given to another parent.
    EXPECT_EQ(z->AddContent(a), 0);
    EXPECT_EQ(a->GetParent(), z);
    // An ancestor of the parent cannot become its child.
    root.DetachContentAt(1);
    // z was detached first so that it has no parent. The refusal can then only come from z being
    // the parent of a, not from z being owned already.
    EXPECT_EQ(a->AddContent(z), NSL_RESULT_INVALID_PARAMETER);
    // Giving z back to the root puts z and its child a under an owner again, so both are freed
    // with the tree.
    EXPECT_EQ(root.AddContent(z), 0);

    root.DeleteContentAt(9);   // bad index: nothing
    root.DeleteContentAt(0);
    ASSERT_EQ(root.GetContentCount(), 1);
    EXPECT_EQ(root.GetContentAt(0), z);
    // This deletes z and, through it, a. Both local pointers are dangling from here on.
    root.DeleteAllContents();
    EXPECT_EQ(root.GetContentCount(), 0);
}

TEST(DescriptionTest, GetOrCreateContent)
{
    NCountingDescription root;
    NCountingDescription::s_nCreated = 0;
    NDescription *a = root.GetOrCreateContent(L"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetParent(), &root);
    // The lookup ignores case, so the second call returns the same node and the creation count
    // stays at 1.
    EXPECT_EQ(root.GetOrCreateContent(L"A"), a);
    EXPECT_EQ(NCountingDescription::s_nCreated, 1);
    // The cast succeeds only if the child was made through the overridden CreateDescription and
    // not as a plain NDescription.
    EXPECT_NE(dynamic_cast<NCountingDescription *>(a), nullptr);
}

TEST(DescriptionTest, CopyDescription)
{
    NDescription source;
    source.SetTag(L"setup");
    source.SetAttribute(L"ver", L"1");
    NDescription *dir = AddElement(source, L"directory");
    dir->SetAttribute(L"path", L"d");
    AddTextNode(*dir, L"text");

    NCountingDescription target;
    // The old attribute and child are there to show that a copy replaces what the target held,
    // whereas a merge adds to it.
    target.SetAttribute(L"old", L"x");
    AddElement(target, L"old");
    NCountingDescription::s_nCreated = 0;
    ASSERT_EQ(target.CopyDescription(source), 0);
    // Two nodes are created, the directory and its text child. The target itself is filled in
    // place and not counted.
    EXPECT_EQ(NCountingDescription::s_nCreated, 2);
    EXPECT_EQ(W(target.GetTag()), L"setup");
    EXPECT_EQ(target.GetAttributeCount(), 1);
    EXPECT_EQ(W(target.GetAttribute(L"ver")), L"1");
    ASSERT_EQ(target.GetContentCount(), 1);
    NDescription *copied = target.GetContentAt(0);
    // The copy is deep: the target gets its own child with its own parent link and shares no node
    // with the source.
    EXPECT_NE(copied, dir);
    EXPECT_EQ(copied->GetParent(), &target);
    EXPECT_EQ(W(copied->GetAttribute(L"path")), L"d");
    // With a null name, GetPathText reads the text of the element the path leads to.
    EXPECT_EQ(W(target.GetPathText(L"directory", nullptr)), L"text");
    EXPECT_EQ(copied->GetContentAt(0)->GetParent(), copied);

    // The copy constructor.
    NDescription clone(source);
    EXPECT_EQ(W(clone.GetTag()), L"setup");
    EXPECT_EQ(clone.GetContentCount(), 1);

    // Refused: itself, a descendant (it would be deleted on the way), an
    // ancestor.
    EXPECT_EQ(source.CopyDescription(source), NSL_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(source.CopyDescription(*dir), NSL_RESULT_INVALID_PARAMETER);
    EXPECT_EQ(dir->CopyDescription(source), NSL_RESULT_INVALID_PARAMETER);
    // The refused copies must leave the source as it was, including the child that would have been
    // lost.
    EXPECT_EQ(source.GetContentCount(), 1);
}

TEST(DescriptionTest, MergeDescription)
{
    NDescription target;
    target.SetTag(L"keep");
    target.SetAttribute(L"a", L"1");
    NDescription *file = AddElement(target, L"file");
    file->SetAttribute(L"n", L"0");

    NDescription source;
    source.SetTag(L"other");
    source.SetText(L"txt");
    source.SetAttribute(L"a", L"2");
    source.SetAttribute(L"b", L"3");
    // FILE matches the existing file child and changes n from 0 to 1. The next source child
    // matches the same node and adds m. dir has no match and becomes a new child at index 1.
    AddElement(source, L"FILE")->SetAttribute(L"n", L"1");
    AddElement(source, L"file")->SetAttribute(L"m", L"2");
    AddElement(source, L"dir");

    ASSERT_EQ(target.MergeDescription(source), 0);
    // The target keeps its own tag, but takes the source's text and the source's value for an
    // attribute both have.
    EXPECT_EQ(W(target.GetTag()), L"keep");
    EXPECT_EQ(W(target.GetText()), L"txt");
    EXPECT_EQ(W(target.GetAttribute(L"a")), L"2");
    EXPECT_EQ(W(target.GetAttribute(L"b")), L"3");
    // Both source "file" children merged into the one existing child.
    ASSERT_EQ(target.GetContentCount(), 2);
    EXPECT_EQ(W(file->GetAttribute(L"n")), L"1");
    EXPECT_EQ(W(file->GetAttribute(L"m")), L"2");
    EXPECT_EQ(W(target.GetContentAt(1)->GetTag()), L"dir");
    EXPECT_EQ(target.GetContentAt(1)->GetParent(), &target);

    EXPECT_EQ(target.MergeDescription(target), NSL_RESULT_INVALID_PARAMETER);
    // Merging from an ancestor is refused as well, since the node being changed is part of the
    // tree being read.
    EXPECT_EQ(file->MergeDescription(target), NSL_RESULT_INVALID_PARAMETER);
}

// Joins the child tags with commas, so that one comparison checks both the order and the number of
// children.
std::wstring Tags(const NDescription &node)
{
    std::wstring out;
    for (int32_t i = 0; i < node.GetContentCount(); ++i) {
        if (i)
            out += L",";
        out += W(node.GetContentAt(i)->GetTag());
    }
    return out;
}

TEST(DescriptionTest, SortContents)
{
    NDescription empty;
    empty.SortContents(nullptr, nullptr, nullptr);
    EXPECT_EQ(empty.GetContentCount(), 0);
    NDescription one;
    NDescription *only = AddElement(one, L"z");
    one.SortContents(nullptr, nullptr, nullptr);
    EXPECT_EQ(one.GetContentAt(0), only);

    NDescription byTag;
    for (const wchar_t *tag : {L"file", L"b", L"fil", L"A", L"a"})
        AddElement(byTag, tag);
    byTag.SortContents(nullptr, nullptr, nullptr);
    // A comes before a, and fil before file, because a shorter tag sorts before a longer one that
    // starts with it.
    EXPECT_EQ(Tags(byTag), L"A,a,b,fil,file");

    NDescription byAttr;
    // A null entry stands for a child without the path attribute. It gets the tag none so that it
    // can be recognised after sorting.
    const wchar_t *values[] = {L"m", nullptr, L"c", L"x"};
    for (const wchar_t *v : values) {
        NDescription *n = AddElement(byAttr, L"f");
        if (v)
            n->SetAttribute(L"path", v);
        else
            n->SetTag(L"none");
    }
    // Children are ordered by the value of path, and the one without it goes last.
    byAttr.SortContents(nullptr, L"path", nullptr);
    EXPECT_EQ(W(byAttr.GetContentAt(0)->GetAttribute(L"path")), L"c");
    EXPECT_EQ(W(byAttr.GetContentAt(1)->GetAttribute(L"path")), L"m");
    EXPECT_EQ(W(byAttr.GetContentAt(2)->GetAttribute(L"path")), L"x");
    EXPECT_EQ(W(byAttr.GetContentAt(3)->GetTag()), L"none");

    // With a tag, only children of that tag move relative to each other.
    NDescription tagged;
    AddElement(tagged, L"file")->SetAttribute(L"p", L"b");
    AddElement(tagged, L"dir")->SetAttribute(L"p", L"a");
    AddElement(tagged, L"file")->SetAttribute(L"p", L"a");
    // The children start as file b, dir a, file a. The two files trade places while dir keeps
    // index 1, although its value would sort before b.
    tagged.SortContents(L"file", L"p", nullptr);
    EXPECT_EQ(W(tagged.GetContentAt(0)->GetAttribute(L"p")), L"a");
    EXPECT_EQ(W(tagged.GetContentAt(0)->GetTag()), L"file");
    EXPECT_EQ(W(tagged.GetContentAt(1)->GetTag()), L"dir");

    // A caller's comparison: reverse tag order.
    NDescription custom;
    for (const wchar_t *tag : {L"a", L"c", L"b"})
        AddElement(custom, tag);
    // The function returns true when the candidate should stand before the current node. Asking
    // for a greater tag therefore puts c first. The two names passed along are not needed here.
    custom.SortContents(nullptr, nullptr, [](NDescription *cur, NDescription *cand, const wchar_t *, const wchar_t *) {
        return cand->GetTag().CompareText(cur->GetTag()) > 0;
    });
    EXPECT_EQ(Tags(custom), L"c,b,a");
}

TEST(DescriptionTest, Paths)
{
    NDescription root;
    // Parts are separated by backslashes and empty parts are skipped, so the leading, doubled and
    // trailing ones have no effect and only a and b are created.
    NDescription *leaf = root.CreatePath(L"\\a\\\\b\\");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(W(leaf->GetTag()), L"b");
    EXPECT_EQ(root.FindPath(L"A\\B"), leaf);
    EXPECT_EQ(root.FindPath(L"a\\c"), nullptr);
    // An empty or null path means the node the call is made on.
    EXPECT_EQ(root.FindPath(L""), &root);
    EXPECT_EQ(root.FindPath(nullptr), &root);
    // Existing parts are reused, so a second call returns the same leaf and the root still has one
    // child.
    EXPECT_EQ(root.CreatePath(L"a\\b"), leaf);
    EXPECT_EQ(root.GetContentCount(), 1);

    EXPECT_TRUE(root.GetPathText(L"no\\where", L"x").IsEmpty());
    leaf->SetAttribute(L"n", L"1AH");
    EXPECT_EQ(W(root.GetPathText(L"a\\b", L"n")), L"1AH");
    // The path calls read numbers by the same rules as the attribute calls, so 1AH is 26 here too.
    EXPECT_EQ(root.GetPathInteger(L"a\\b", L"n", -1), 26);
    EXPECT_EQ(root.GetPathInteger(L"a\\b", L"missing", -1), -1);
    leaf->SetAttribute(L"r", L"2.5");
    EXPECT_DOUBLE_EQ(root.GetPathReal(L"a\\b", L"r", 0), 2.5);
    EXPECT_DOUBLE_EQ(root.GetPathReal(L"a\\b", L"missing", 4.0), 4.0);
    // A child element's text when there is no attribute.
    NDescription *child = AddElement(*leaf, L"note");
    AddTextNode(*child, L"hello");
    EXPECT_EQ(W(root.GetPathText(L"a\\b", L"note")), L"hello");
}

TEST(DescriptionTest, SetPathTextAttributeOrElement)
{
    const std::wstring text32(32, L'x');
    const std::wstring text33(33, L'y');
    struct Case { std::wstring text; bool attribute; };
    // A text of up to 32 characters is stored as an attribute, and 33 is the first length that
    // becomes a child element. A line break or tab forces the element form however short the text
    // is.
    const Case cases[] = {
        {text32, true}, {L"", true}, {text33, false}, {L"a\nb", false}, {L"tab\there", false},
    };
    for (const Case &c : cases) {
        NDescription root;
        ASSERT_EQ(root.SetPathText(L"p", L"name", c.text.c_str()), 0);
        NDescription *p = root.FindPath(L"p");
        ASSERT_NE(p, nullptr);
        if (c.attribute) {
            EXPECT_EQ(W(p->GetAttribute(L"name")), c.text);
            EXPECT_EQ(p->GetContentCount(), 0);
        } else {
            EXPECT_EQ(p->FindAttribute(L"name"), -1);
            ASSERT_EQ(p->GetContentCount(), 1);
            NDescription *e = p->GetContentAt(0);
            EXPECT_EQ(W(e->GetTag()), L"name");
            ASSERT_EQ(e->GetContentCount(), 1);
            EXPECT_TRUE(e->GetContentAt(0)->IsTextNode());
        }
        // GetPathText finds the text in either form, so a reader need not know which one was
        // chosen.
        EXPECT_EQ(W(root.GetPathText(L"p", L"name")), c.text);
    }
    NDescription root;
    EXPECT_EQ(root.SetPathText(L"p", nullptr, L"x"), NSL_RESULT_INVALID_PARAMETER);
}

TEST(DescriptionTest, SetPathTextSwitchesForm)
{
    NDescription root;
    // Long, then short: the attribute-less child element is deleted.
    root.SetPathText(nullptr, L"v", std::wstring(40, L'a').c_str());
    ASSERT_EQ(root.GetContentCount(), 1);
    // Deleting the element when the attribute is written keeps the name from holding two different
    // texts.
    root.SetPathText(nullptr, L"v", L"short");
    EXPECT_EQ(root.GetContentCount(), 0);
    EXPECT_EQ(W(root.GetAttribute(L"v")), L"short");
    // Short again, then long: the attribute is removed.
    root.SetPathText(nullptr, L"v", L"line\nbreak");
    EXPECT_EQ(root.FindAttribute(L"v"), -1);
    EXPECT_EQ(W(root.GetContentText(L"v")), L"line\nbreak");

    // A child with attributes stays but loses its single child.
    NDescription keep;
    NDescription *v = AddElement(keep, L"v");
    v->SetAttribute(L"k", L"1");
    AddTextNode(*v, L"old");
    // The attribute k would be lost if v were deleted, so only its old text child is removed.
    keep.SetPathText(nullptr, L"v", L"s");
    ASSERT_EQ(keep.GetContentCount(), 1);
    EXPECT_EQ(v->GetContentCount(), 0);
    EXPECT_EQ(W(keep.GetAttribute(L"v")), L"s");

    // Long text whose element child starts with an element: attribute.
    NDescription nested;
    NDescription *n = AddElement(nested, L"v");
    AddElement(*n, L"inner");
    const std::wstring text(40, L'z');
    // Forty characters would normally go into the element, but v starts with an element, the case
    // SetContentText refuses. The text falls back to the attribute, its length notwithstanding,
    // and inner is kept.
    EXPECT_EQ(nested.SetPathText(nullptr, L"v", text.c_str()), 0);
    EXPECT_EQ(W(nested.GetAttribute(L"v")), text);
    EXPECT_EQ(n->GetContentCount(), 1);
}

TEST(DescriptionTest, SetPathNumbers)
{
    NDescription root;
    // 32769 is the first positive value past the decimal range, so this also checks that the hex
    // text survives a round trip through a path.
    root.SetPathInteger(L"a", L"i", 32769);
    EXPECT_EQ(W(root.GetPathText(L"a", L"i")), L"00008001H");
    EXPECT_EQ(root.GetPathInteger(L"a", L"i", 0), 32769);
    root.SetPathInteger(L"a", L"j", -7);
    EXPECT_EQ(root.GetPathInteger(L"a", L"j", 0), -7);
    root.SetPathReal(L"a", L"r", 0.75);
    EXPECT_DOUBLE_EQ(root.GetPathReal(L"a", L"r", 0), 0.75);
}

TEST(DescriptionTest, PathData)
{
    const unsigned char bytes[] = {'M', 'a', 'n'};
    NDescription root;
    ASSERT_EQ(root.SetPathData(L"d", L"b", bytes, 3), 0);
    EXPECT_EQ(W(root.GetPathText(L"d", L"b")), L"TWFu");

    // More than 24 bytes gives more than 32 Base64 units: element text.
    unsigned char big[25];
    for (int i = 0; i < 25; ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(root.SetPathData(L"d", L"big", big, 25), 0);
    EXPECT_EQ(root.FindPath(L"d")->FindAttribute(L"big"), -1);
    NStreamBuffer stream;
    ASSERT_EQ(root.GetPathData(stream, L"d", L"big"), 0);
    // The 36 characters stand for 27 bytes, of which two are padding; an exact length of 25 shows
    // that the padding was not stored.
    ASSERT_EQ(stream.GetLength(), 25u);
    const uint8_t *p = stream.GetBufferAt(0, 25);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(p[i], big[i]);

    // Empty text: 0 and nothing decoded.
    NStreamBuffer none;
    EXPECT_EQ(root.GetPathData(none, L"d", L"missing"), 0);
    EXPECT_EQ(none.GetLength(), 0u);
    // A null pointer with a size above 0 is refused.
    EXPECT_EQ(root.SetPathData(L"d", L"x", nullptr, 4), NSL_RESULT_INVALID_PARAMETER);
}

// A node that logs its destruction.
class NLoggedDescription : public NDescription
{
public:
    // The log is held by reference, so it must outlive every node that writes to it.
    NLoggedDescription(int id, std::wstring &log) : m_nId(id), m_Log(log) {}
    // Appends the id as one digit, which limits ids to 0 to 9.
    ~NLoggedDescription() override { m_Log += static_cast<wchar_t>(L'0' + m_nId); }
    int m_nId;
    std::wstring &m_Log;
};

TEST(DescriptionTest, OwnershipAndDeletionOrder)
{
    // Declared before the tree and outside the inner block, so it is still there when the root's
    // destructor deletes the nodes.
    std::wstring log;
    NDescription *detached = nullptr;
    {
        NDescription root;
        for (int id = 1; id <= 4; ++id)
            ASSERT_EQ(root.AddContent(new NLoggedDescription(id, log)), 0);
        ASSERT_EQ(root.GetContentAt(0)->AddContent(new NLoggedDescription(5, log)), 0);
        // This takes out node 2 and leaves 1, 3, 4, so index 2 below is node 4.
        detached = root.DetachContentAt(1);
        root.DeleteContentAt(2);   // child 4
        EXPECT_EQ(log, L"4");
    }
    // Children last first; a subclass's destructor body runs before the
    // node's own children are deleted.
    EXPECT_EQ(log, L"4315");
    // The detached node was not deleted with the root; it belongs to the caller, who has to delete
    // it.
    delete detached;
    EXPECT_EQ(log, L"43152");
}

} // namespace
