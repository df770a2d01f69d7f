// Description text: reading the two dialects, entities and character
// references, comments, declarations and their encodings, error results,
// the writer's layout, a whole install log round trip, and hostile input
// (truncation, random mutation, very deep nesting, short writes).
#include "base/ndescription.h"

#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Passes the length along with the pointer, so a zero unit inside the text survives into the
// comparison. BackslashDecoding needs this: "\101\0" must come out as two units, and a copy made
// from the pointer alone would stop after the "A".
std::wstring W(const NWideString &s)
{
    return std::wstring(static_cast<const wchar_t *>(s), s.GetLength());
}

// Counts the messages of every node of its tree.
class CountingDescription : public NDescription
{
public:
    // The two counters belong to the test and are shared by the whole tree, so they must outlive
    // it. The tests keep to this by declaring the ints before the root node.
    explicit CountingDescription(int *pErrors, int *pWarnings) : m_pErrors(pErrors), m_pWarnings(pWarnings) {}
    // Hands out another counting node on the same two counters. With a plain NDescription here,
    // messages raised on a child node would be missing from the totals.
    NDescription *CreateDescription() override { return new CountingDescription(m_pErrors, m_pWarnings); }
    // Counts the message and answers 0. The tests still expect Read to return 1 after an error, so
    // the failure does not depend on this answer.
    NSLResult OnParseError(const char *) override
    {
        ++*m_pErrors;
        return 0;
    }
    NSLResult OnParseWarning(const char *) override
    {
        ++*m_pWarnings;
        return 0;
    }
    int *m_pErrors;
    int *m_pWarnings;
};

// Puts the bytes into a fresh stream and reads them into the node. In the calls below, mode 0 is
// the XML dialect, mode 1 the backslash dialect, and mode 2 picks XML when a declaration is
// present and backslash when it is not.
NSLResult Read(NDescription &node, const std::string &bytes, int nMode, int nEncoding)
{
    NStreamBuffer stream;
    // An empty input skips the write and leaves the stream as constructed. The truncation tests
    // come here with a cut of length 0.
    if (!bytes.empty())
        stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return node.ReadDescription(stream, nMode, nEncoding);
}

// Writes the tree into a memory file and returns the bytes. A caller that expects a failure passes
// pResult and judges the code itself; without it, a result other than 0 fails the test here.
std::string Write(NDescription &node, int nMode, int nEncoding, NSLResult *pResult = nullptr)
{
    NMemoryFile file;
    EXPECT_EQ(file.Create(0), 0);
    NSLResult r = node.WriteDescription(&file, 0, nMode, nEncoding);
    if (pResult != nullptr)
        *pResult = r;
    else
        EXPECT_EQ(r, 0);
    uint32_t n = file.GetLength();
    std::string out(n, '\0');
    // The write leaves the file position behind the output, so go back to the start before
    // reading. The length was taken above and sizes the buffer; an empty output skips the read.
    file.Seek(0, 0);
    if (n > 0)
        file.Read(&out[0], n);
    return out;
}

// A u8 literal has the type char8_t in C++20 and does not convert to std::string, so it is viewed
// as plain char. The copy ends at the first zero byte, which suits literals but not text with
// embedded zeros.
std::string U8(const char8_t *p)
{
    return std::string(reinterpret_cast<const char *>(p));
}

TEST(DescriptionTextTest, SingleLineElementRoundTrip)
{
    NDescription root;
    ASSERT_EQ(Read(root, "<a>x</a>", 0, 0), 0);
    // The node that is read into acts as a container: the top-level element becomes its child, and
    // the container's own tag plays no part.
    ASSERT_EQ(root.GetContentCount(), 1);
    NDescription *a = root.GetContentAt(0);
    EXPECT_EQ(W(a->GetTag()), L"a");
    ASSERT_EQ(a->GetContentCount(), 1);
    EXPECT_TRUE(a->GetContentAt(0)->IsTextNode());
    EXPECT_EQ(W(a->GetContentAt(0)->GetText()), L"x");
    // The input has no line end, yet the output has one: the writer ends a top-level element with
    // CR LF. An element holding just text stays on one line.
    EXPECT_EQ(Write(root, 0, 0), "<a>x</a>\r\n");
}

TEST(DescriptionTextTest, NestedEmptyElementLayout)
{
    NDescription root;
    ASSERT_EQ(Read(root, "<a>\r\n\t<b c=\"1\"/>\r\n</a>\r\n", 0, 0), 0);
    NDescription *a = root.GetContentAt(0);
    // The line ends and the tab around b leave no text nodes behind, so b is the single child.
    ASSERT_EQ(a->GetContentCount(), 1);
    EXPECT_EQ(W(a->GetContentAt(0)->GetAttribute(L"c")), L"1");
    // The blanks were not stored, so the line breaks and the tab come from the writer, which
    // indents b by one tab for its depth of one.
    EXPECT_EQ(Write(root, 0, 0), "<a>\r\n\t<b c=\"1\"/>\r\n</a>\r\n");
}

TEST(DescriptionTextTest, MixedContentAndCaseOfClosingTag)
{
    NDescription root;
    ASSERT_EQ(Read(root, "<a>x<b/>y</a>", 0, 0), 0);
    NDescription *a = root.GetContentAt(0);
    // Text on either side of an element gives separate nodes, in document order.
    ASSERT_EQ(a->GetContentCount(), 3);
    EXPECT_EQ(W(a->GetContentAt(0)->GetText()), L"x");
    EXPECT_EQ(W(a->GetContentAt(1)->GetTag()), L"b");
    EXPECT_EQ(W(a->GetContentAt(2)->GetText()), L"y");

    NDescription upper;
    // Start and end tags are matched without regard to case, so "</a>" closes "A" and the result
    // is 0.
    EXPECT_EQ(Read(upper, "<A></a>", 0, 0), 0);
    EXPECT_EQ(upper.GetContentCount(), 1);
}

TEST(DescriptionTextTest, UnmatchedClosingTagIsAnError)
{
    int nErrors = 0, nWarnings = 0;
    CountingDescription root(&nErrors, &nWarnings);
    // "</b>" does not match the open "a". The error is counted once and reading goes on: the ">"
    // left over from the bad tag becomes text inside "a", and "</a>" then closes it without a
    // second message. The result stays 1 even though the end was reached.
    EXPECT_EQ(Read(root, "<a></b></a>", 0, 0), 1);
    EXPECT_EQ(nErrors, 1);
    NDescription *a = root.GetContentAt(0);
    ASSERT_EQ(a->GetContentCount(), 1);
    EXPECT_EQ(W(a->GetContentAt(0)->GetText()), L">");
}

TEST(DescriptionTextTest, TextReferences)
{
    // Decimal and hexadecimal forms are both covered: "&#41H;" is hexadecimal 41, or 65, giving
    // "A", while the "&#x41;" form is not recognised and stays as it was written. For 128512,
    // which is 0x1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits 0x3D give D83D and
    // its lower ten bits 0x200 give DE00.
    struct Case {
        const char *pszInput;
        const wchar_t *pszText;
        int nWarnings;
    } cases[] = {
        {"<a>&lt;&#65;&nbsp;</a>", L"<A ", 0},
        {"<a>&#41H;</a>", L"A", 0},
        {"<a>&#x41;</a>", L"&#x41;", 1},
        {"<a>&#128512;</a>", L"\xD83D\xDE00", 0},      // above 0xFFFF: a surrogate pair
        {"<a>&#1114112;</a>", L"\xFFFD", 1},           // past the last code point
        {"<a>&#65</a>", L"A", 1},
        {"<a>&foo;&lt;</a>", L"&foo;<", 1},
    };
    for (const Case &c : cases) {
        int nErrors = 0, nWarnings = 0;
        CountingDescription root(&nErrors, &nWarnings);
        // The result is left unchecked because this test is about the text and the number of
        // warnings. A reference without its semicolon, as in "&#65</a>", still yields its
        // character but costs one warning.
        Read(root, c.pszInput, 0, 0);
        ASSERT_GE(root.GetContentCount(), 1) << c.pszInput;
        NDescription *a = root.GetContentAt(0);
        ASSERT_GE(a->GetContentCount(), 1) << c.pszInput;
        EXPECT_EQ(W(a->GetContentAt(0)->GetText()), c.pszText) << c.pszInput;
        EXPECT_EQ(nWarnings, c.nWarnings) << c.pszInput;
    }
}

// Blanks before the first text unit and after a line end or other control
// unit are dropped, blanks after text are kept (also across markup), control
// units are dropped; markup and references split a run of text without
// changing that.
TEST(DescriptionTextTest, TextRunsAndBlanks)
{
    // In the first case the blanks before "x" go, the tab after "y" stays because it follows text,
    // and the blank before "z" goes because it follows a line end. In the third, the tab after "b"
    // is kept as a node of its own, since text came before the markup.
    struct Case {
        const char *pszInput;
        // Entries a case does not fill are null, and the first null marks the end of the expected
        // texts.
        const wchar_t *pszTexts[3];
    } cases[] = {
        {"<a>\r\n\t x  y\t\r\n z </a>", {L"x  y\tz "}},
        {"<a>p &amp; q&lt;r</a>", {L"p & q<r"}},
        {"<a>x <!-- c --> y<b/>\t\r\n</a>", {L"x ", L" y", L"\t"}},
        {"<a>\x01u\x02 v</a>", {L"uv"}},
    };
    for (const Case &c : cases) {
        NDescription root;
        ASSERT_EQ(Read(root, c.pszInput, 0, 0), 0) << c.pszInput;
        NDescription *a = root.GetContentAt(0);
        ASSERT_NE(a, nullptr) << c.pszInput;
        int nText = 0;
        for (int32_t i = 0; i < a->GetContentCount(); ++i) {
            NDescription *pChild = a->GetContentAt(i);
            if (!pChild->IsTextNode())
                continue;
            // Checked before the array is indexed, so a fourth text node fails the test instead of
            // reading past the three entries.
            ASSERT_LT(nText, 3) << c.pszInput;
            ASSERT_NE(c.pszTexts[nText], nullptr) << c.pszInput;
            EXPECT_EQ(W(pChild->GetText()), c.pszTexts[nText]) << c.pszInput;
            ++nText;
        }
        // Catches texts that are missing: either all three entries were used, or the next one must
        // be null. The test for 3 comes first because index 3 would lie outside the array.
        EXPECT_TRUE(nText == 3 || c.pszTexts[nText] == nullptr) << c.pszInput;
    }
}

TEST(DescriptionTextTest, AttributeDialects)
{
    NDescription root;
    // The node is made with new, handed to AddContent and not deleted here. The tests rely on the
    // tree to own it from then on.
    NDescription *a = new NDescription;
    a->SetTag(L"a");
    a->SetAttribute(L"b", L"a b");
    root.AddContent(a);
    // In mode 0 a blank inside a value is written as a character reference, and an element without
    // content ends in "/>".
    EXPECT_EQ(Write(root, 0, 0), "<a b=\"a&#32;b\"/>\r\n");

    NDescription back;
    // Without the C++ escapes the value reads C:\\dir\"x. The escaped quote does not end it, and
    // each pair of characters that starts with a backslash becomes one, giving C:\dir"x. Writing
    // in mode 1 puts both escapes back.
    ASSERT_EQ(Read(back, "<a b=\"C:\\\\dir\\\"x\"/>", 1, 0), 0);
    EXPECT_EQ(W(back.GetContentAt(0)->GetAttribute(L"b")), L"C:\\dir\"x");
    EXPECT_EQ(Write(back, 1, 0), "<a b=\"C:\\\\dir\\\"x\"/>\r\n");

    // Mode 2 without a declaration: backslash dialect.
    NDescription automatic;
    ASSERT_EQ(Read(automatic, "<a b=\"\\x41\\n\"/>", 2, 0), 0);
    EXPECT_EQ(W(automatic.GetContentAt(0)->GetAttribute(L"b")), L"A\n");
}

TEST(DescriptionTextTest, DeclarationSelectsEncoding)
{
    // "あ" in EUC-JP is A4 A2.
    NDescription root;
    // The argument asks for encoding 1, for which the writer declares utf-8 in the install log
    // test below. The declaration outranks it: read as EUC-JP, the two bytes give the single unit
    // U+3042.
    ASSERT_EQ(Read(root, "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><a b=\"\\n\">\xA4\xA2</a>", 2, 1), 0);
    NDescription *a = root.GetContentAt(0);
    EXPECT_EQ(W(a->GetAttribute(L"b")), L"\\n");    // XML dialect: no backslash escapes
    EXPECT_EQ(W(a->GetContentAt(0)->GetText()), L"\x3042");
}

TEST(DescriptionTextTest, UnclosedElementsAndComments)
{
    // Start tags with no end tags: the tree keeps what was read, but the
    // result says the document was cut short, with one message.
    int nErrors = 0, nWarnings = 0;
    CountingDescription root(&nErrors, &nWarnings);
    EXPECT_EQ(Read(root, "<a><b>", 0, 0), 1);
    EXPECT_EQ(nErrors, 1);
    ASSERT_EQ(root.GetContentCount(), 1);
    // Both elements are in the tree although neither was closed, and the two open elements
    // together cost one message.
    EXPECT_EQ(W(root.GetContentAt(0)->GetContentAt(0)->GetTag()), L"b");

    // Every kind of markup left open at the end is an error.
    const char *open[] = {"<a>text", "<a", "<a x=\"1\"", "<a x=\"1", "<!-- x", "<!-- x --", "<?xml version",
                          "<!DOCTYPE a", "<a><!-- x"};
    // Each input gets a node of its own, so nothing left over from one failure can affect the
    // next.
    for (const char *p : open) {
        NDescription node;
        EXPECT_EQ(Read(node, p, 0, 0), 1) << p;
    }

    NDescription comment;
    ASSERT_EQ(Read(comment, "<!-- x -->", 0, 0), 0);
    ASSERT_EQ(comment.GetContentCount(), 1);
    EXPECT_EQ(W(comment.GetContentAt(0)->GetTag()), L"!--");
    // A comment node keeps all that follows the "<", the closing "-->" included. Putting "<" in
    // front of this text therefore gives back the whole comment, as the write below shows.
    EXPECT_EQ(W(comment.GetContentAt(0)->GetText()), L"!-- x -->");
    EXPECT_EQ(Write(comment, 0, 0), "<!-- x -->\r\n");
}

TEST(DescriptionTextTest, StartTagErrors)
{
    // In order: a slash not followed by ">", a comma where an attribute or the end of the tag
    // should come, a closing tag cut before its ">", and a lone "<".
    const char *inputs[] = {"<a / b>", "<a ,>", "<a>x</a", "<"};
    for (const char *p : inputs) {
        int nErrors = 0, nWarnings = 0;
        CountingDescription root(&nErrors, &nWarnings);
        EXPECT_EQ(Read(root, p, 0, 0), 1) << p;
        EXPECT_GE(nErrors, 1) << p;
    }
}

// A value is stored as a zero-ended text, so a quoted value holding a
// U+0000 unit ("x", zero, "y") would be kept as "x" without a word: it is
// an error that ends the read, in either dialect, and the value is not
// stored.
TEST(DescriptionTextTest, AZeroUnitInAnAttributeValueIsAnError)
{
    // Built with a count, because a literal containing a zero would be cut there when turned into
    // a std::string. Read passes the size on, so the zero does reach the reader.
    const std::string zero(1, '\0');
    const struct
    {
        std::string text;
        int nMode;
    } inputs[] = {
        {"<a c=\"1\" b=\"x" + zero + "y\"/>", 0},
        {"<?xml version=\"1.0\"?><a c=\"1\" b=\"x" + zero + "y\">t</a>", 2},
        {"<a c=\"1\" b=\"x" + zero + "y\"/>", 1},
    };
    for (const auto &c : inputs) {
        int nErrors = 0, nWarnings = 0;
        CountingDescription root(&nErrors, &nWarnings);
        EXPECT_EQ(Read(root, c.text, c.nMode, 0), 1) << c.nMode;
        EXPECT_EQ(nErrors, 1) << c.nMode;
        ASSERT_EQ(root.GetContentCount(), 1) << c.nMode;
        // The attribute "c" stands before the bad one and stays in the tree. For "b" the given
        // default comes back, which tells a value that was not stored from one cut to "x".
        EXPECT_EQ(W(root.GetContentAt(0)->GetAttribute(L"c")), L"1") << c.nMode;
        EXPECT_EQ(W(root.GetContentAt(0)->GetAttribute(L"b", L"none")), L"none") << c.nMode;
    }
}

TEST(DescriptionTextTest, WriterDeclarationAndBadEncoding)
{
    NDescription root;
    NDescription *a = new NDescription;
    a->SetTag(L"a");
    root.AddContent(a);
    // Encoding 4 is written with an empty name in the declaration. The 35 characters compared are
    // exactly the declaration with its CR LF, so the bytes of the element behind it do not matter.
    EXPECT_EQ(Write(root, 2, 4).substr(0, 35), "<?xml version=\"1.0\" encoding=\"\"?>\r\n");
    NSLResult r = 0;
    // Number 9 is not a known encoding, and the writer and the reader must both refuse it. The
    // result is taken through the pointer so that the helper does not demand 0.
    Write(root, 0, 9, &r);
    EXPECT_NE(r, 0);
    NStreamBuffer stream;
    stream.Write("<b/>", 4);
    EXPECT_NE(root.ReadDescription(stream, 0, 9), 0);
    EXPECT_EQ(root.GetContentCount(), 1);    // unchanged
}

TEST(DescriptionTextTest, ShortWriteFails)
{
    NDescription root;
    NDescription *a = new NDescription;
    a->SetTag(L"a");
    root.AddContent(a);
    char buffer[2] = {};
    NMemoryFile file;
    // The file is tied to two bytes, which "<a" alone would fill, so the rest of the element has
    // no room. The buffer is declared before the file and therefore outlives it.
    ASSERT_EQ(file.Attach(buffer, sizeof buffer), 0);
    EXPECT_EQ(root.WriteDescription(&file, 0, 0, 0), 1);
}

TEST(DescriptionTextTest, InstallLogRoundTrip)
{
    // The declaration makes mode 2 choose the XML dialect, where a backslash in a value is an
    // ordinary character. The paths hold single backslashes and must come back unchanged.
    const std::string input = U8(u8"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                 u8"<setup>\r\n"
                                 u8"\t<directory path=\"C:\\Games\\ゲーム\">\r\n"
                                 u8"\t\t<created>2026</created>\r\n"
                                 u8"\t\t<file path=\"C:\\Games\\ゲーム\\game.exe\"/>\r\n"
                                 u8"\t\t<directory path=\"C:\\Games\\ゲーム\\データ\">\r\n"
                                 u8"\t\t\t<file path=\"C:\\Games\\ゲーム\\データ\\音楽.dat\"/>\r\n"
                                 u8"\t\t</directory>\r\n"
                                 u8"\t</directory>\r\n"
                                 u8"</setup>\r\n");
    NDescription log;
    ASSERT_EQ(Read(log, input, 2, 1), 0);
    NDescription *setup = log.SearchContent(0, L"setup", nullptr);
    ASSERT_NE(setup, nullptr);
    // Looks from index 0 for a child with the tag "directory" whose path has this value. The three
    // escapes are the units of the folder name in the input.
    NDescription *top = setup->FindContentByAttribute(0, L"path", L"C:\\Games\\\x30B2\x30FC\x30E0", L"directory", nullptr);
    ASSERT_NE(top, nullptr);
    NDescription *data = top->SearchContent(0, L"directory", nullptr);
    ASSERT_NE(data, nullptr);
    // The literal is split before the digit because a hexadecimal escape takes in all the
    // hexadecimal digits that follow. Unsplit, "\x52A01" would be read as one number instead of
    // U+52A0 and "1".
    const wchar_t *added[] = {L"C:\\Games\\\x30B2\x30FC\x30E0\\\x30C7\x30FC\x30BF\\\x8FFD\x52A0" L"1.dat",
                              L"C:\\Games\\\x30B2\x30FC\x30E0\\\x30C7\x30FC\x30BF\\\x8FFD\x52A0" L"2.dat"};
    for (const wchar_t *p : added) {
        NDescription *f = new NDescription;
        f->SetTag(L"file");
        f->SetAttribute(L"path", p);
        ASSERT_EQ(data->AddContent(f), 0);
    }
    // The same text as the input plus two lines: AddContent appends, so the new files follow the
    // one already in the inner directory.
    const std::string expected = U8(u8"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                    u8"<setup>\r\n"
                                    u8"\t<directory path=\"C:\\Games\\ゲーム\">\r\n"
                                    u8"\t\t<created>2026</created>\r\n"
                                    u8"\t\t<file path=\"C:\\Games\\ゲーム\\game.exe\"/>\r\n"
                                    u8"\t\t<directory path=\"C:\\Games\\ゲーム\\データ\">\r\n"
                                    u8"\t\t\t<file path=\"C:\\Games\\ゲーム\\データ\\音楽.dat\"/>\r\n"
                                    u8"\t\t\t<file path=\"C:\\Games\\ゲーム\\データ\\追加1.dat\"/>\r\n"
                                    u8"\t\t\t<file path=\"C:\\Games\\ゲーム\\データ\\追加2.dat\"/>\r\n"
                                    u8"\t\t</directory>\r\n"
                                    u8"\t</directory>\r\n"
                                    u8"</setup>\r\n");
    EXPECT_EQ(Write(log, 2, 1), expected);
}

// Every cut of a realistic install log is an error, except the cuts that
// leave nothing open: the whole log, the log without its final line end,
// and the cuts before the first element (an empty text or the declaration
// alone, which is what the writer writes for an empty tree).
TEST(DescriptionTextTest, TruncatedInstallLogIsAnError)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    const std::string log = decl + U8(u8"\r\n"
                                      u8"<log>\r\n"
                                      u8"\t<setup version=\"1.00\">\r\n"
                                      u8"\t\t<directory path=\"C:\\ゲーム\">\r\n"
                                      u8"\t\t\t<created>2026 &amp; 音</created>\r\n"
                                      u8"\t\t\t<!-- 初回 -->\r\n"
                                      u8"\t\t\t<file path=\"a.dat\"/>\r\n"
                                      u8"\t\t\t<file path=\"b.dat\" size=\"10\"/>\r\n"
                                      u8"\t\t</directory>\r\n"
                                      u8"\t</setup>\r\n"
                                      u8"</log>\r\n");
    // The log ends in CR LF, so this is the shortest length that still holds the complete closing
    // tag of the root.
    const size_t nRootEnd = log.size() - 2;
    for (size_t n = 0; n <= log.size(); ++n) {
        // The declaration is 38 bytes long, so cuts at 38, 39 and 40 hold it with none, one or
        // both bytes of its line end. A cut at 41 already includes the "<" of the first element
        // and must fail.
        const bool bEmpty = n == 0 || (n >= decl.size() && n <= decl.size() + 2);
        const bool bWhole = n >= nRootEnd;
        int nErrors = 0, nWarnings = 0;
        CountingDescription root(&nErrors, &nWarnings);
        // The cuts are made by byte, so some fall inside a multi-byte UTF-8 character; these too
        // must give 1 and a message.
        const NSLResult r = Read(root, log.substr(0, n), 2, 1);
        if (bWhole) {
            EXPECT_EQ(r, 0) << n;
            ASSERT_EQ(root.GetContentCount(), 1) << n;
            EXPECT_EQ(W(root.GetContentAt(0)->GetTag()), L"log");
        } else if (bEmpty) {
            EXPECT_EQ(r, 0) << n;
            EXPECT_EQ(root.GetContentCount(), 0) << n;
        } else {
            EXPECT_EQ(r, 1) << n << ": " << log.substr(0, n);
            EXPECT_GE(nErrors, 1) << n;
        }
    }
}

TEST(DescriptionTextTest, BackslashDecoding)
{
    struct Case {
        const wchar_t *pszInput;
        // A std::wstring and not a pointer, because the expected "A" is followed by a zero unit
        // that has to be compared as well.
        std::wstring expected;
    } cases[] = {
        {L"plain", L"plain"},
        {L"\\101\\0", std::wstring(L"A") + L'\0'},
        {L"\\x4a\\x4A1", std::wstring(L"J") + static_cast<wchar_t>(0x4A1)},    // up to three digits
        {L"\\n\\r\\t\\v\\b\\a\\f", L"\n\r\t\x0B\x08\x07\x0C"},
        {L"\\q\\?\\\\", L"q?\\"},
        {L"end\\", L"end"},
        {L"\\xg", L"xg"},
    };
    for (const Case &c : cases) {
        NWideString s(c.pszInput);
        // Decodes in place. Octal 101 is 65, or "A"; "\x4A1" takes three digits and gives one
        // unit; "\x" without a digit loses just its backslash, as does an unknown escape such as
        // "\q".
        s.DecodeCLangString();
        EXPECT_EQ(W(s), c.expected);
    }
}

TEST(DescriptionTextTest, TruncatedAndMutatedInputNeverCrash)
{
    const std::string doc = "<?xml version=\"1.0\"?><a x=\"1\"><b>t&amp;&#65;</b><!-- c --><c/></a>";
    // The loop includes the full length, so the uncut text is read too. Either result is accepted;
    // what counts is that the read returns.
    for (size_t n = 0; n <= doc.size(); ++n) {
        NDescription root;
        NSLResult r = Read(root, doc.substr(0, n), 0, 0);
        EXPECT_TRUE(r == 0 || r == 1) << n;
    }
    // A cut inside a closing tag is always an error.
    NDescription cut;
    // Two characters less leaves "</" at the end, so the closing tag has no name.
    EXPECT_EQ(Read(cut, doc.substr(0, doc.size() - 2), 0, 0), 1);

    // The seed is fixed, so a failing round comes back on the next run. The unsigned arithmetic
    // wraps at 32 bits by definition.
    uint32_t seed = 12345;
    const char alphabet[] = "<>/=\"'&#;!-?\\ \tax0\n";
    for (int round = 0; round < 2000; ++round) {
        std::string m = doc;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short period, so they are shifted
            // out before the remainder is taken.
            size_t pos = (seed >> 8) % m.size();
            seed = seed * 1103515245u + 12345u;
            // The size less one leaves out the literal's closing zero, so no zero byte is ever put
            // in. Up to four bytes change and the length stays the same.
            m[pos] = alphabet[(seed >> 8) % (sizeof alphabet - 1)];
        }
        NDescription root;
        NSLResult r = Read(root, m, round % 3, 0);
        EXPECT_TRUE(r == 0 || r == 1) << m;
    }
}

TEST(DescriptionTextTest, DeepNestingFailsCleanly)
{
    std::string deep;
    // Deep enough to exhaust the stack of a reader that recursed without a limit. The read must
    // instead stop with a single message, not one for each open element.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    int nErrors = 0, nWarnings = 0;
    CountingDescription root(&nErrors, &nWarnings);
    EXPECT_EQ(Read(root, deep, 0, 0), 1);
    EXPECT_EQ(nErrors, 1);

    // The writer refuses a tree deeper than the bound.
    NDescription tree;
    NDescription *p = &tree;
    // Each new node becomes the parent of the next, giving one chain ten levels deeper than the
    // writer accepts. Destroying the tree at the end of the test must cope with this depth as
    // well.
    for (int i = 0; i < NDescription::kMaxNestingDepth + 10; ++i) {
        NDescription *c = new NDescription;
        c->SetTag(L"a");
        p->AddContent(c);
        p = c;
    }
    NSLResult r = 0;
    Write(tree, 0, 0, &r);
    EXPECT_EQ(r, 1);
}

} // namespace
