// The text edit sprite with the box font: layout edge cases (the break
// before a no-break character, tab stops, the wrap floor), classes and
// words, style options, editing and undo edge cases, search, linked views,
// the clipboard, IME messages with the composition seam, mouse and caret
// blink on the scripted clock, the context menu through its seam, and the
// glyph offset of a tall IME font.
#include "base/ndescription.h"
#include "base/nstream_wide_string.h"
#include "legacy/sprite/nwindow_sprite_interface.h"
#include "legacy/ui/ntext_edit_seams.h"
#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/sprite/window_test_support.h"
#include "tests/legacy/ui/text_edit_test_support.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>
#include <imm.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using edittest::Char;
using edittest::EditRecord;
using edittest::Key;
using uitest::PixelAt;
using uitest::RecordingParent;

uint32_t g_now = 1000;
uint32_t Clock(void *)
{
    return g_now;
}

// The box font with 'W' 10 pixels wide, for a tab met at x 10.
class TenFont : public uitest::BoxFont
{
public:
    KovaraGL::KGLFontObject *CreateFontObject(const KovaraGL::KGLFontStyle &) override { return new TenFont; }
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KovaraGL::KGLGlyphMetrics *pMetrics, wchar_t code) override
    {
        const int r = uitest::BoxFont::DrawGlyph(pImage, nBytes, pMetrics, code);
        if (r == 0 && code == L'W')
            pMetrics->advance = 10;
        return r;
    }
};

// An empty NWideString holds no buffer.
std::wstring Str(const NWideString &text)
{
    const wchar_t *p = text;
    return p != nullptr ? std::wstring(p, text.GetLength()) : std::wstring();
}

class LegacyTextEdit : public uitest::BoxFontTest
{
protected:
    void SetUp() override
    {
        uitest::BoxFontTest::SetUp();
        KovaraGL::KGLFont::AddStockFont(L"NolvixUiTen", new TenFont);
        g_now = 1000;
        NTextEditSeams::SetClockSource(&Clock, nullptr);
        NTextEditSeams::SetCompositionFunction(false, nullptr);
    }
    void TearDown() override
    {
        NTextEditSeams::SetClockSource(nullptr, nullptr);
        NTextEditSeams::SetCompositionFunction(false, nullptr);
        NTextEditSeams::SetMenuChooser(nullptr, nullptr);
        uitest::BoxFontTest::TearDown();
    }
    // A multi-line edit taking line feeds and tabs.
    static void MakeMulti(NTextEditSprite &edit, int32_t width, int32_t height = 64, int32_t ime = 16)
    {
        ASSERT_EQ(0, edit.Create(EditRecord(1, width, height, ime)));
        edit.SetEditFlags(NTextEditSprite::flagAcceptReturn | NTextEditSprite::flagAcceptTab);
    }
    static std::vector<std::wstring> Lines(NTextEditSprite &edit)
    {
        std::vector<std::wstring> lines;
        for (int32_t i = 0; i < edit.LineCount(); ++i)
            lines.push_back(Str(edit.GetLineText(i)));
        return lines;
    }
    static std::wstring Text(NTextEditSprite &edit) { return Str(edit.GetTextRange(0, edit.TextLength())); }
};

using WStrings = std::vector<std::wstring>;

TEST_F(LegacyTextEdit, WrapBreaksBeforeNoBreakCharacters)
{
    // Area 80, IME font 16: W = 64, four ideographs of 16 to a line.
    NTextEditSprite edit;
    MakeMulti(edit, 80);
    edit.SetText(L"あいうえ。か");
    EXPECT_EQ((WStrings{L"あいう", L"え。か"}), Lines(edit));
    // The character before "。" is itself a no-break character: the break
    // stays.
    edit.SetText(L"あいうぁ。か");
    EXPECT_EQ((WStrings{L"あいうぁ", L"。か"}), Lines(edit));
    // After edits the rule still holds: typing in front pushes the pair on.
    edit.SetText(L"あいえ。");
    EXPECT_EQ((WStrings{L"あいえ。"}), Lines(edit));
    edit.SetSelection(0, 0);
    edit.ReplaceSelection(L"x");
    EXPECT_EQ((WStrings{L"xあい", L"え。"}), Lines(edit));
    // Deleting it pulls the pair up again, never "。" alone.
    edit.SetSelection(0, 1);
    edit.Clear();
    EXPECT_EQ((WStrings{L"あいえ。"}), Lines(edit));
    edit.SetSelection(0, 0);
    edit.ReplaceSelection(L"か");
    EXPECT_EQ((WStrings{L"かあい", L"え。"}), Lines(edit));
    edit.SetSelection(2, 2);
    edit.Clear();
    Key(edit, VK_BACK);
    EXPECT_EQ((WStrings{L"かいえ。"}), Lines(edit));
    EXPECT_EQ(64, edit.GetLine(0)->m_nWidth);
    EXPECT_EQ(64, edit.GetTextWidth());
}

TEST_F(LegacyTextEdit, TabStopsWrapFloorAndOptions)
{
    NGL_TEXT_EDIT_STYLE record = EditRecord(1, 200, 64);
    std::strcpy(record.m_font.lfFaceName, "NolvixUiTen");
    NTextEditSprite edit;
    ASSERT_EQ(0, edit.Create(record));
    edit.SetEditFlags(NTextEditSprite::flagAcceptReturn | NTextEditSprite::flagAcceptTab);
    edit.SetText(L"W\tb");
    EXPECT_EQ(18, edit.XOfPosition(2)); // tab width 0: the tab glyph's 8
    edit.SetTabWidth(32);
    EXPECT_EQ(22, edit.GetLine(0)->m_chars.GetAt(1)->m_nAdvance);
    EXPECT_EQ(32, edit.XOfPosition(2));
    edit.SetTabWidth(-5); // taken as 0
    EXPECT_EQ(0, edit.GetTabWidth());
    EXPECT_EQ(18, edit.XOfPosition(2));

    // Area 40, caret 10, left space 8, IME font 12: 40 - 10 - 8 - 12 = 10
    // is raised to 24, three letters to a line.
    NGL_TEXT_EDIT_STYLE narrow = EditRecord(1, 40, 64, 12);
    narrow.m_nCaretWidth = 10;
    NTextEditSprite small;
    ASSERT_EQ(0, small.Create(narrow));
    small.SetLeftSpace(8);
    small.SetText(L"abcdefg");
    EXPECT_EQ((WStrings{L"abc", L"def", L"g"}), Lines(small));
    small.SetWordWrap(0);
    EXPECT_EQ((WStrings{L"abcdefg"}), Lines(small));
    EXPECT_EQ(56, small.GetTextWidth());
    small.SetWordWrap(32);
    EXPECT_EQ((WStrings{L"abcd", L"efg"}), Lines(small));

    // Options: "deny" with two words, "wordwrap" left out giving -1.
    NDescription root;
    ASSERT_TRUE(uitest::ParseXml("<edit><option deny=\"alphabet  number\" tab=\"16\" limit=\"-6\" "
                                 "auto_indent=\"1\"/></edit>",
                                 root));
    NDescription *pEdit = root.SearchContent(0, L"edit", nullptr);
    ASSERT_NE(nullptr, pEdit);
    small.SetEditFlags(NTextEditSprite::flagAcceptReturn | NTextEditSprite::flagAcceptTab);
    small.LoadStyle(pEdit);
    EXPECT_EQ(NTextEditSprite::flagAcceptReturn | NTextEditSprite::flagAcceptTab | NTextEditSprite::flagDenyAlphabet |
                  NTextEditSprite::flagDenyNumber | NTextEditSprite::flagAutoIndent,
              small.GetEditFlags());
    EXPECT_EQ(-1, small.GetWordWrap());
    EXPECT_EQ(16, small.GetTabWidth());
    EXPECT_EQ(-6, small.GetLimit());
    EXPECT_EQ(0, small.GetLeftSpace());
    ASSERT_TRUE(uitest::ParseXml("<edit><option deny=\"return tab 8bit_char mbchar other\" accept=\"tab\" "
                                 "wordwrap=\"0\" auto_indent=\"0\"/></edit>",
                                 root));
    small.LoadStyle(root.SearchContent(0, L"edit", nullptr));
    EXPECT_EQ(NTextEditSprite::flagAcceptTab | NTextEditSprite::flagDenyAlphabet | NTextEditSprite::flagDenyNumber |
                  NTextEditSprite::flagDenySingleByte | NTextEditSprite::flagDenyDoubleByte,
              small.GetEditFlags());
    EXPECT_EQ(0, small.GetWordWrap());
}

TEST_F(LegacyTextEdit, ClassesAndWordBounds)
{
    NTextEditSprite edit;
    MakeMulti(edit, 200);
    const struct
    {
        uint32_t code;
        int32_t cls;
    } classes[] = {{0, 0},      {32, 0},     {'"', 1},    {'(', 1},    {';', 1},    {'!', 2},    {'-', 2},
                   {0x7F, 2},   {'~', 2},    {'a', 3},    {'?', 3},    {'@', 3},    {'_', 3},    {0x3000, 4},
                   {0x3002, 4}, {0xFF11, 5}, {0xFF5A, 5}, {0xFF5B, 8}, {0x3041, 6}, {0x3093, 6}, {0x3094, 8},
                   {0x30A1, 7}, {0x30F6, 7}, {0x30C3, 7}, {0x4E00, 8}, {0xFF01, 4}};
    for (const auto &c : classes)
        EXPECT_EQ(c.cls, edit.CharClass(c.code)) << c.code;
    edit.SetText(L"x(ab_1 9)");
    int32_t s = -1;
    int32_t e = -1;
    EXPECT_EQ(1, edit.GetWordBounds(0, 1, s, e));
    EXPECT_EQ(1, s);
    EXPECT_EQ(2, e);
    for (int32_t i = 2; i < 6; ++i)
    {
        EXPECT_EQ(3, edit.GetWordBounds(0, i, s, e));
        EXPECT_EQ(2, s);
        EXPECT_EQ(6, e);
    }
    EXPECT_EQ(0, edit.GetWordBounds(0, 40, s, e));
    EXPECT_EQ(40, s);
    EXPECT_EQ(40, e);
}

TEST_F(LegacyTextEdit, TypingUndoAndRedo)
{
    NTextEditSprite edit;
    MakeMulti(edit, 200);
    RecordingParent parent;
    parent.AddChild(0, &edit);
    // Three letters are one step.
    for (char c : std::string("abc"))
        EXPECT_TRUE(Char(edit, static_cast<uint8_t>(c)));
    EXPECT_EQ(L"abc", Text(edit));
    EXPECT_EQ(1, edit.GetUndoCount());
    EXPECT_FALSE(parent.m_notices.empty());
    edit.Undo();
    EXPECT_EQ(L"", Text(edit));
    edit.Redo();
    EXPECT_EQ(L"abc", Text(edit));
    // A letter over a selected one: one step; undo puts the old letter
    // back with the caret behind it.
    edit.SetSelection(1, 2);
    Char(edit, 'x');
    EXPECT_EQ(L"axc", Text(edit));
    const int32_t steps = edit.GetUndoCount();
    edit.Undo();
    EXPECT_EQ(L"abc", Text(edit));
    EXPECT_EQ(steps - 1, edit.GetUndoCount());
    int32_t a = 0;
    int32_t c = 0;
    edit.GetSelection(a, c);
    EXPECT_EQ(2, a);
    EXPECT_EQ(2, c);
    parent.DetachChild(&edit);

    // The undo list holds at most 257 steps.
    NTextEditSprite bound;
    MakeMulti(bound, 200);
    for (int i = 0; i < 300; ++i)
    {
        bound.SetSelection(0, 0);
        bound.ReplaceSelection(L"q");
        bound.SetSelection(0, 0); // a fresh step each time: not at the last end
    }
    EXPECT_EQ(257, bound.GetUndoCount());
    for (int i = 0; i < 300; ++i)
        bound.Undo();
    EXPECT_EQ(300 - 257, bound.TextLength());
}

TEST_F(LegacyTextEdit, LimitsDeniedKindsAndEnter)
{
    // Limit -4 with two letters: two bytes of room take one hiragana.
    NTextEditSprite edit;
    MakeMulti(edit, 200);
    edit.SetLimit(-4);
    edit.SetText(L"ab");
    edit.SetSelection(2, 2);
    edit.ReplaceSelection(L"あい");
    EXPECT_EQ(L"abあ", Text(edit));
    edit.SetLimit(5);
    edit.ReplaceSelection(L"xyz");
    EXPECT_EQ(L"abあxy", Text(edit));

    // Single-line, line breaks not accepted: Enter is ignored.
    NTextEditSprite single;
    ASSERT_EQ(0, single.Create(EditRecord(0, 200, 16)));
    single.SetText(L"ab");
    single.SetSelection(2, 2);
    Char(single, 13);
    EXPECT_EQ(L"ab", Text(single));
    EXPECT_EQ(1, single.LineCount());
    // Single-line Up and Down act as Home and End.
    Key(single, VK_UP);
    int32_t a = 0;
    int32_t c = 0;
    single.GetSelection(a, c);
    EXPECT_EQ(0, c);
    Key(single, VK_DOWN, true);
    single.GetSelection(a, c);
    EXPECT_EQ(0, a);
    EXPECT_EQ(2, c);

    // Auto indent in a multi-line edit without line breaks: the blanks of
    // the line above are still copied.
    NTextEditSprite wrap;
    ASSERT_EQ(0, wrap.Create(EditRecord(1, 80, 64)));
    wrap.SetEditFlags(NTextEditSprite::flagAutoIndent);
    wrap.SetText(L" \tabcdefghij");
    EXPECT_EQ((WStrings{L" \tabcdef", L"ghij"}), Lines(wrap));
    wrap.SetSelection(12, 12);
    Char(wrap, 13);
    EXPECT_EQ(L" \tabcdefghij \t", Text(wrap));
    // With line breaks: the line feed, then the indent.
    NTextEditSprite indent;
    MakeMulti(indent, 200);
    indent.SetEditFlags(NTextEditSprite::flagAcceptReturn | NTextEditSprite::flagAutoIndent);
    indent.SetText(L"  ab");
    indent.SetSelection(4, 4);
    Char(indent, 13);
    EXPECT_EQ(L"  ab\n  ", Text(indent));
    EXPECT_EQ(L"  ab\r\n  ", Str(indent.GetTextCRLF()));
    EXPECT_EQ(L"  ab\r\n  ", Str(indent.GetText()));

    // "mbchar" denied: a double-byte character through WM_CHAR is dropped
    // whole, the next single byte goes in.
    NTextEditSprite deny;
    MakeMulti(deny, 200);
    deny.SetEditFlags(NTextEditSprite::flagDenyDoubleByte);
    Char(deny, 0x82);
    Char(deny, 0xA0);
    Char(deny, 'k');
    EXPECT_EQ(L"k", Text(deny));
    deny.SetEditFlags(0);
    Char(deny, 0x82);
    Char(deny, 0xA0);
    EXPECT_EQ(L"kあ", Text(deny));
    deny.SetEditFlags(NTextEditSprite::flagDenyAlphabet | NTextEditSprite::flagDenyNumber);
    Char(deny, 'z');
    Char(deny, '7');
    Char(deny, '#');
    EXPECT_EQ(L"kあ#", Text(deny));
    deny.SetEditFlags(NTextEditSprite::flagDenySingleByte);
    Char(deny, '#');
    EXPECT_TRUE(deny.OnKeyMessage(nullptr, WM_IME_CHAR, 0x82A2, 0));
    EXPECT_EQ(L"kあ#い", Text(deny));
    // Read-only: characters and tabs are left unhandled, keys edit nothing.
    deny.SetEditFlags(NTextEditSprite::flagReadOnly | NTextEditSprite::flagAcceptTab);
    EXPECT_FALSE(Char(deny, 'a'));
    EXPECT_FALSE(Key(deny, VK_TAB));
    EXPECT_TRUE(Key(deny, VK_BACK));
    EXPECT_FALSE(Key(deny, 'V', false, true));
    EXPECT_TRUE(Key(deny, 'A', false, true));
    EXPECT_EQ(L"kあ#い", Text(deny));
}

TEST_F(LegacyTextEdit, BlockIndentOverParagraphs)
{
    // Area 80 (W 64): " abcdefghij" wraps after eight letters.
    NTextEditSprite edit;
    MakeMulti(edit, 80);
    edit.SetText(L" abcdefghij\n\tx\nyz");
    EXPECT_EQ((WStrings{L" abcdefg", L"hij\n", L"\tx\n", L"yz"}), Lines(edit));
    // Shift+Tab over the first three lines (the second continues the
    // first): only the first and third lose their leading blank.
    edit.SetSelection(2, 13);
    EXPECT_TRUE(Key(edit, VK_TAB, true));
    EXPECT_EQ(L"abcdefghij\nx\nyz", Text(edit));
    int32_t a = 0;
    int32_t c = 0;
    edit.GetSelection(a, c);
    EXPECT_EQ(0, a);
    EXPECT_EQ(13, c);
    EXPECT_EQ(1, edit.GetUndoCount());
    // Tab puts a tab in front of each paragraph start.
    EXPECT_TRUE(Key(edit, VK_TAB));
    EXPECT_EQ(L"\tabcdefghij\n\tx\nyz", Text(edit));
    edit.Undo();
    EXPECT_EQ(L"abcdefghij\nx\nyz", Text(edit));
    // On one line a tab replaces the selection.
    edit.SetSelection(0, 2);
    Key(edit, VK_TAB);
    EXPECT_EQ(L"\tcdefghij\nx\nyz", Text(edit));
}

TEST_F(LegacyTextEdit, CaretKeys)
{
    NTextEditSprite edit;
    MakeMulti(edit, 80);
    edit.SetText(L"ab cd\nabcdefghijk\nz");
    ASSERT_EQ((WStrings{L"ab cd\n", L"abcdefgh", L"ijk\n", L"z"}), Lines(edit));
    const auto caret = [&]() {
        int32_t a = 0;
        int32_t c = 0;
        edit.GetSelection(a, c);
        return std::make_pair(a, c);
    };
    edit.SetSelection(1, 1);
    Key(edit, VK_END); // stops before the line feed
    EXPECT_EQ(std::make_pair(5, 5), caret());
    Key(edit, VK_DOWN);
    EXPECT_EQ(std::make_pair(11, 11), caret());
    Key(edit, VK_END); // a wrapped line: the next line's start
    EXPECT_EQ(std::make_pair(14, 14), caret());
    Key(edit, VK_HOME);
    EXPECT_EQ(std::make_pair(14, 14), caret());
    Key(edit, VK_UP, true);
    EXPECT_EQ(std::make_pair(14, 6), caret());
    Key(edit, VK_DOWN);
    Key(edit, VK_DOWN);
    Key(edit, VK_DOWN);
    EXPECT_EQ(std::make_pair(19, 19), caret());
    Key(edit, VK_RIGHT);
    EXPECT_EQ(std::make_pair(19, 19), caret());
    Key(edit, VK_HOME);
    Key(edit, VK_LEFT);
    EXPECT_EQ(std::make_pair(17, 17), caret());
    edit.SetSelection(5, 5);
    Key(edit, VK_LEFT, false, true); // to the start of "cd"
    EXPECT_EQ(std::make_pair(3, 3), caret());
    Key(edit, VK_LEFT, false, true); // over the blank to "ab"
    EXPECT_EQ(std::make_pair(0, 0), caret());
    Key(edit, VK_RIGHT, false, true); // "ab" and the blank after it
    EXPECT_EQ(std::make_pair(3, 3), caret());
    Key(edit, VK_PRIOR);
    EXPECT_EQ(std::make_pair(0, 0), caret());
    Key(edit, VK_NEXT); // within the last page: as End
    EXPECT_EQ(std::make_pair(5, 5), caret());
    edit.SetSelection(3, 3);
    Key(edit, VK_DELETE);
    Key(edit, VK_BACK);
    EXPECT_EQ(L"abd\nabcdefghijk\nz", Text(edit));
    Key(edit, 'A', false, true);
    EXPECT_EQ(std::make_pair(0, 17), caret());
    EXPECT_FALSE(Key(edit, 'Q', false, true));
    EXPECT_FALSE(Key(edit, VK_F5));
}

TEST_F(LegacyTextEdit, FindTextAcrossParagraphs)
{
    NTextEditSprite edit;
    MakeMulti(edit, 400);
    edit.SetText(L"one two\nthree two\nfour");
    int32_t nEnd = -1;
    EXPECT_EQ(4, edit.FindText(L"two", 0, 0, &nEnd, nullptr));
    EXPECT_EQ(7, nEnd);
    EXPECT_EQ(14, edit.FindText(L"two", 5, 1, &nEnd, nullptr));
    EXPECT_EQ(17, nEnd);
    EXPECT_EQ(14, edit.FindText(L"two", 17, -1, nullptr, nullptr));
    EXPECT_EQ(4, edit.FindText(L"two", 14, -1, nullptr, nullptr));
    EXPECT_EQ(-1, edit.FindText(L"two", 3, -1, nullptr, nullptr));
    EXPECT_EQ(-1, edit.FindText(L"five", 0, 0, nullptr, nullptr));
    EXPECT_EQ(18, edit.FindText(L"four", 9, 0, &nEnd, nullptr));
    EXPECT_EQ(22, nEnd);
    EXPECT_EQ(-1, edit.FindText(L"((", 0, 0, nullptr, nullptr));
    NStreamWideString matcher;
    EXPECT_EQ(8, edit.FindText(L"three", 1, 0, nullptr, &matcher));
}

TEST_F(LegacyTextEdit, LinkedViewsShareTheMaster)
{
    NTextEditSprite master;
    MakeMulti(master, 200);
    NTextEditSprite view1;
    NTextEditSprite view2;
    ASSERT_EQ(0, view1.Create(EditRecord(1, 200, 64)));
    ASSERT_EQ(0, view2.Create(EditRecord(1, 200, 64)));
    master.SetText(L"shared");
    master.AttachView(&view1);
    master.AttachView(&view2);
    EXPECT_EQ(L"shared", Text(view1));
    view1.SetSelection(0, 6);
    view1.ReplaceSelection(L"new");
    EXPECT_EQ(L"new", Text(master));
    EXPECT_EQ(L"new", Text(view2));
    int32_t a = 0;
    int32_t c = 0;
    view2.GetSelection(a, c);
    EXPECT_EQ(3, c);
    EXPECT_EQ(1, master.GetUndoCount());
    // Every view shows the text: glyph pixels in each text area.
    for (NTextEditSprite *p : {&master, &view1, &view2})
    {
        const NGL_IMAGE_INFO *pArea = p->GetTextArea().GetImageInfo();
        ASSERT_NE(nullptr, pArea);
        EXPECT_NE(0u, PixelAt(pArea, 3, 6));
        EXPECT_EQ(0u, PixelAt(pArea, 40, 6));
    }
    view2.Undo();
    EXPECT_EQ(L"shared", Text(master));
    master.DetachView(&view1);
    EXPECT_EQ(L"shared", Text(master));
    EXPECT_EQ(0, view1.TextLength());
    EXPECT_EQ(1, master.GetRedoCount());
}

TEST_F(LegacyTextEdit, ClipboardBothFormats)
{
    NTextEditSprite edit;
    MakeMulti(edit, 200);
    edit.SetText(L"xあ漢y");
    edit.SetSelection(1, 3);
    edit.CopyToClipboard();
    ASSERT_TRUE(::OpenClipboard(nullptr));
    HANDLE hText = ::GetClipboardData(CF_TEXT);
    ASSERT_NE(nullptr, hText);
    EXPECT_EQ(std::string("\x82\xA0\x8A\xBF"), std::string(static_cast<const char *>(::GlobalLock(hText))));
    ::GlobalUnlock(hText);
    HANDLE hWide = ::GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(nullptr, hWide);
    EXPECT_EQ(std::wstring(L"あ漢"), std::wstring(static_cast<const wchar_t *>(::GlobalLock(hWide))));
    ::GlobalUnlock(hWide);
    ::CloseClipboard();
    edit.SetSelection(4, 4);
    edit.Paste();
    EXPECT_EQ(L"xあ漢yあ漢", Text(edit));
    // Only CF_TEXT: converted from the system code page.
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    HGLOBAL hBlock = ::GlobalAlloc(GMEM_MOVEABLE, 4);
    std::memcpy(::GlobalLock(hBlock), "\x82\xA2z", 4);
    ::GlobalUnlock(hBlock);
    ASSERT_NE(nullptr, ::SetClipboardData(CF_TEXT, hBlock));
    ::CloseClipboard();
    edit.SetSelection(0, 1);
    EXPECT_TRUE(edit.CanPaste());
    EXPECT_TRUE(edit.CanCut());
    edit.Paste();
    EXPECT_EQ(L"いzあ漢yあ漢", Text(edit));
    // A clipboard held open elsewhere: the text stays.
    ASSERT_TRUE(::OpenClipboard(::GetDesktopWindow()));
    edit.Paste();
    edit.SetSelection(0, 2);
    edit.Cut();
    ::CloseClipboard();
    EXPECT_EQ(L"あ漢yあ漢", Text(edit));
}

LONG WINAPI FakeComposition(void *, DWORD dwIndex, LPVOID pBuffer, DWORD dwBytes)
{
    static const wchar_t kResult[] = L"漢字";
    if (dwIndex != GCS_RESULTSTR)
        return 0;
    if (pBuffer == nullptr || dwBytes == 0)
        return 4;
    std::memcpy(pBuffer, kResult, std::min<DWORD>(dwBytes, 4));
    return 4;
}

// The stand-in composition function, and an edit with a 12-pixel IME font
// at (20, 30) of a 200 x 100 window interface, the caret after its text.
void ImeEditInWindow(NWindowSpriteInterface &window, NTextEditSprite &edit, const wchar_t *pszText)
{
    NTextEditSeams::SetCompositionFunction(true, &FakeComposition);
    ASSERT_NE(nullptr, window.CreateImage(0x4000001, 200, 100, 32, 0));
    ASSERT_EQ(0, edit.Create(EditRecord(1, 120, 64, 12)));
    edit.SetPosition(20, 30);
    window.AddChild(0, &edit);
    edit.SetText(pszText);
    edit.SetSelection(edit.TextLength(), edit.TextLength());
}

TEST_F(LegacyTextEdit, ImeMessagesThroughTheSeam)
{
    NWindowSpriteInterface window;
    NTextEditSprite edit;
    ImeEditInWindow(window, edit, L"ab");
    edit.TakeFocus();
    EXPECT_TRUE(edit.IsFocused());
    EXPECT_TRUE(edit.IsCaretShown());
    EXPECT_FALSE(edit.OnKeyMessage(nullptr, WM_IME_STARTCOMPOSITION, 0, 0));
    EXPECT_TRUE(edit.IsComposing());
    EXPECT_FALSE(edit.IsCaretShown());
    NGL_POINT at{0, 0};
    LOGFONTA font;
    ASSERT_TRUE(edit.GetCompositionPlacement(at, font));
    // x: area x + 16; y: 16 - ((16 - 12) / 2 + 12) below the area top.
    EXPECT_EQ(20 + 16, at.x);
    EXPECT_EQ(30 + 16 - 14, at.y);
    EXPECT_EQ(12, font.lfHeight);
    // A view shown twice as large scales the point and the font.
    const NGL_POINT offset{0, 0};
    const int32_t size[2] = {400, 200};
    window.SetScaledView(&offset, size);
    ASSERT_TRUE(edit.GetCompositionPlacement(at, font));
    EXPECT_EQ(72, at.x);
    EXPECT_EQ(64, at.y);
    EXPECT_EQ(24, font.lfHeight);
    window.SetScaledView(nullptr, nullptr);
    EXPECT_TRUE(edit.OnKeyMessage(nullptr, WM_IME_COMPOSITION, 0, GCS_RESULTSTR));
    EXPECT_EQ(L"ab漢字", Text(edit));
    EXPECT_FALSE(edit.OnKeyMessage(nullptr, WM_IME_COMPOSITION, 0, GCS_COMPSTR));
    EXPECT_FALSE(edit.OnKeyMessage(nullptr, WM_IME_ENDCOMPOSITION, 0, 0));
    EXPECT_FALSE(edit.IsComposing());
    EXPECT_TRUE(edit.IsCaretShown());
    edit.Undo();
    EXPECT_EQ(L"ab", Text(edit));
    window.DetachChild(&edit);

    // Without the function the result is left to WM_IME_CHAR.
    NTextEditSeams::SetCompositionFunction(true, nullptr);
    NTextEditSprite bare;
    MakeMulti(bare, 120);
    EXPECT_FALSE(bare.OnKeyMessage(nullptr, WM_IME_COMPOSITION, 0, GCS_RESULTSTR));
    EXPECT_TRUE(bare.OnKeyMessage(nullptr, WM_IME_CHAR, 0x8ABF, 0));
    EXPECT_EQ(L"漢", Text(bare));
}

// Counts the mouse moves that reach the edit.
class CountingEdit : public NTextEditSprite
{
public:
    void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y) override
    {
        ++m_nMoves;
        NTextEditSprite::OnMouseMove(nFlags, x, y);
    }
    int m_nMoves = 0;
};

std::pair<int32_t, int32_t> SelectionOf(NTextEditSprite &edit)
{
    int32_t a = 0;
    int32_t c = 0;
    edit.GetSelection(a, c);
    return std::make_pair(a, c);
}

TEST_F(LegacyTextEdit, MouseSelectionDragAndWheel)
{
    RecordingParent parent;
    NTextEditSprite edit;
    MakeMulti(edit, 80, 32); // two visible lines
    parent.AddChild(0, &edit);
    edit.SetText(L"ab cd\nabcdefghijk\nz");
    // A click between "b" and " " (x 17: one pixel into the blank).
    EXPECT_TRUE(edit.OnLButtonDown(MK_LBUTTON, 17, 5));
    EXPECT_EQ(std::make_pair(2, 2), SelectionOf(edit));
    EXPECT_EQ(1, edit.GetMouseMode());
    EXPECT_EQ(&edit, parent.GetCaptureChild());
    EXPECT_EQ(&edit, parent.GetFocus());
    // Dragging by characters; past the line's end stops at its line feed.
    parent.OnMouseMove(MK_LBUTTON, 29, 5);
    EXPECT_EQ(std::make_pair(2, 4), SelectionOf(edit));
    parent.OnMouseMove(MK_LBUTTON, 70, 5);
    EXPECT_EQ(std::make_pair(2, 5), SelectionOf(edit));
    // Below the area: the view scrolls, and moves within 100 ms of it are
    // dropped.
    parent.OnMouseMove(MK_LBUTTON, 0, 40);
    EXPECT_EQ(std::make_pair(2, 14), SelectionOf(edit));
    int32_t x = 0;
    int32_t top = 0;
    edit.GetScroll(x, top);
    EXPECT_EQ(1, top);
    g_now += 99;
    parent.OnMouseMove(MK_LBUTTON, 0, 5);
    EXPECT_EQ(std::make_pair(2, 14), SelectionOf(edit));
    g_now += 1;
    parent.OnMouseMove(MK_LBUTTON, 0, 5);
    EXPECT_EQ(std::make_pair(2, 6), SelectionOf(edit));
    EXPECT_TRUE(edit.OnLButtonUp(0, 0, 5));
    EXPECT_EQ(0, edit.GetMouseMode());
    EXPECT_EQ(nullptr, parent.GetCaptureChild());
    parent.OnMouseMove(0, 30, 5);
    EXPECT_EQ(std::make_pair(2, 6), SelectionOf(edit));

    // A double click selects the word; dragging goes by words.
    edit.Scroll(0, 0);
    g_now += 1000;
    EXPECT_TRUE(edit.OnLButtonDblClk(MK_LBUTTON, 26, 5));
    EXPECT_EQ(std::make_pair(3, 5), SelectionOf(edit));
    EXPECT_EQ(2, edit.GetMouseMode());
    parent.OnMouseMove(MK_LBUTTON, 2, 5);
    EXPECT_EQ(std::make_pair(3, 0), SelectionOf(edit));
    parent.OnMouseMove(MK_LBUTTON, 20, 21);
    EXPECT_EQ(std::make_pair(3, 14), SelectionOf(edit));
    edit.OnLButtonUp(0, 0, 0);

    // The wheel scrolls whole lines in a multi-line edit only.
    edit.Scroll(0, 0);
    EXPECT_TRUE(edit.OnMouseWheel(0, -120, 5, 5));
    edit.GetScroll(x, top);
    EXPECT_EQ(1, top);
    EXPECT_TRUE(edit.OnMouseWheel(0, 240, 5, 5));
    edit.GetScroll(x, top);
    EXPECT_EQ(0, top);
    NTextEditSprite single;
    ASSERT_EQ(0, single.Create(EditRecord(0, 80, 16)));
    EXPECT_FALSE(single.OnMouseWheel(0, -120, 5, 5));

    // Cursor and hit test.
    EXPECT_TRUE(edit.OnSetCursor(5, 5));
    EXPECT_EQ(L"IDC_IBEAM", parent.m_cursors.back());
    edit.SetCursorName(L"IDC_HAND");
    edit.OnSetCursor(5, 5);
    EXPECT_EQ(L"IDC_HAND", parent.m_cursors.back());
    EXPECT_TRUE(edit.IsHitPoint(79, 31));
    EXPECT_FALSE(edit.IsHitPoint(80, 5));
    // Losing the focus reports code 1.
    parent.m_notices.clear();
    parent.KillFocus();
    EXPECT_FALSE(parent.m_notices.empty());
    if (!parent.m_notices.empty())
    {
        EXPECT_EQ(1u, parent.m_notices.back().param1);
    }
    EXPECT_FALSE(edit.IsCaretShown());
    edit.EnableInput(false);
    EXPECT_FALSE(edit.IsHitPoint(5, 5));
    parent.DetachChild(&edit);
}

TEST_F(LegacyTextEdit, TimerRedeliversTheMouseDuringADrag)
{
    NWindowSpriteInterface window;
    ASSERT_NE(nullptr, window.CreateImage(0x4000001, 200, 100, 32, 0));
    CountingEdit edit;
    MakeMulti(edit, 80, 32);
    window.AddChild(0, &edit);
    edit.SetText(L"abc");
    EXPECT_TRUE(edit.OnTimerEvent(1));
    EXPECT_EQ(0, edit.m_nMoves);
    edit.OnLButtonDown(MK_LBUTTON, 5, 5);
    EXPECT_TRUE(edit.OnTimerEvent(1));
    EXPECT_EQ(1, edit.m_nMoves);
    edit.OnLButtonUp(0, 5, 5);
    edit.OnTimerEvent(1);
    EXPECT_EQ(1, edit.m_nMoves);
    window.DetachChild(&edit);
}

// The caret's transparency over two blink cycles against the rule:
// fade out, hidden, fade in, shown, restarting after 2T.
TEST_F(LegacyTextEdit, CaretBlinkCyclesAndAZeroInterval)
{
    RecordingParent parent;
    NTextEditSprite edit;
    MakeMulti(edit, 80);
    parent.AddChild(0, &edit);
    edit.TakeFocus();
    ASSERT_TRUE(edit.IsCaretShown());
    const int64_t T = 500;
    uint32_t start = g_now;
    edit.SetSelection(0, 0); // restarts the cycle at now
    int32_t expected = edit.GetCaret().GetTransparency();
    for (int step = 1; step <= 45; ++step)
    {
        g_now += 47;
        const int64_t t = static_cast<uint32_t>(g_now - start);
        if (t <= T)
            expected = static_cast<int32_t>(std::min<int64_t>(t * 512 / T, 256));
        else if (t < 2 * T)
            expected = static_cast<int32_t>(256 - std::min<int64_t>((t - T) * 512 / T, 256));
        else
            start = g_now - static_cast<uint32_t>((t - 2 * T) % (2 * T));
        edit.OnTimerEvent(1);
        EXPECT_EQ(expected, edit.GetCaret().GetTransparency()) << step;
    }
    parent.DetachChild(&edit);

    // An interval of 0 (or below) does not blink and divides by nothing.
    for (int32_t interval : {0, -20})
    {
        NGL_TEXT_EDIT_STYLE record = EditRecord(1, 80, 64);
        record.m_nBlinkInterval = interval;
        NTextEditSprite still;
        ASSERT_EQ(0, still.Create(record));
        RecordingParent host;
        host.AddChild(0, &still);
        still.TakeFocus();
        for (int i = 0; i < 3; ++i)
        {
            g_now += 40;
            EXPECT_TRUE(still.OnTimerEvent(1));
            EXPECT_EQ(0, still.GetCaret().GetTransparency());
        }
        host.DetachChild(&still);
    }
}

struct MenuSeen
{
    std::vector<std::wstring> labels;
    std::vector<bool> greyed;
    std::vector<uint32_t> ids;
    uint32_t choose = 0;
};

uint32_t ChooseFromMenu(void *pContext, HMENU hMenu)
{
    MenuSeen &seen = *static_cast<MenuSeen *>(pContext);
    seen.labels.clear();
    seen.greyed.clear();
    seen.ids.clear();
    for (int i = 0, n = ::GetMenuItemCount(hMenu); i < n; ++i)
    {
        wchar_t label[64] = {};
        ::GetMenuStringW(hMenu, static_cast<UINT>(i), label, 64, MF_BYPOSITION);
        seen.labels.push_back(label);
        seen.greyed.push_back((::GetMenuState(hMenu, static_cast<UINT>(i), MF_BYPOSITION) & MF_GRAYED) != 0);
        seen.ids.push_back(::GetMenuItemID(hMenu, i));
    }
    return seen.choose;
}

void PutClipboardText(const wchar_t *pszText)
{
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    const size_t n = (std::wcslen(pszText) + 1) * sizeof(wchar_t);
    HGLOBAL h = ::GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(::GlobalLock(h), pszText, n);
    ::GlobalUnlock(h);
    ::SetClipboardData(CF_UNICODETEXT, h);
    ::CloseClipboard();
}

TEST_F(LegacyTextEdit, ContextMenuThroughTheSeam)
{
    MenuSeen seen;
    NTextEditSeams::SetMenuChooser(&ChooseFromMenu, &seen);
    RecordingParent parent;
    NTextEditSprite edit;
    MakeMulti(edit, 80);
    parent.AddChild(0, &edit);
    edit.SetText(L"abc");
    PutClipboardText(L"zz");
    edit.SetSelection(3, 3);
    seen.choose = NTextEditSprite::cmdPaste;
    EXPECT_TRUE(edit.OnRButtonDown(0, 5, 5));
    EXPECT_TRUE(edit.OnRButtonUp(0, 5, 5));
    EXPECT_EQ((std::vector<std::wstring>{L"切り取り\tCtrl+X", L"コピー\tCtrl+C", L"貼り付け\tCtrl+V", L"削除\tDel"}),
              seen.labels);
    EXPECT_EQ((std::vector<uint32_t>{57635, 57634, 57637, 57632}), seen.ids);
    EXPECT_EQ((std::vector<bool>{true, true, false, true}), seen.greyed);
    EXPECT_EQ(L"abczz", Text(edit));
    EXPECT_EQ(&edit, parent.GetFocus());
    // With a selection everything is offered; the chosen cut arrives.
    edit.SetSelection(0, 2);
    seen.choose = NTextEditSprite::cmdCut;
    edit.OnRButtonUp(0, 5, 5);
    EXPECT_EQ((std::vector<bool>{false, false, false, false}), seen.greyed);
    EXPECT_EQ(L"czz", Text(edit));
    // Read-only: only copy is taken, and nothing may be cut or pasted.
    edit.SetEditFlags(NTextEditSprite::flagReadOnly);
    edit.SetSelection(0, 1);
    edit.OnRButtonUp(0, 5, 5);
    EXPECT_EQ((std::vector<bool>{true, false, true, true}), seen.greyed);
    EXPECT_EQ(L"czz", Text(edit));
    EXPECT_FALSE(edit.OnKeyMessage(nullptr, WM_COMMAND, NTextEditSprite::cmdSelectAll, 0));
    EXPECT_TRUE(edit.OnKeyMessage(nullptr, WM_COMMAND, NTextEditSprite::cmdCopy, 0));
    // Outside the text area no menu is made.
    seen.labels.clear();
    edit.OnRButtonUp(0, 100, 5);
    EXPECT_TRUE(seen.labels.empty());
    edit.SetEditFlags(0);
    EXPECT_TRUE(edit.OnKeyMessage(nullptr, WM_COMMAND, NTextEditSprite::cmdSelectAll, 0));
    EXPECT_EQ(std::make_pair(0, 3), SelectionOf(edit));
    EXPECT_FALSE(edit.OnKeyMessage(nullptr, WM_COMMAND, 57000, 0));
    parent.DetachChild(&edit);
}

// A taller IME font than the line moves the glyphs down by half the
// difference: (16 - 20) / 2 = -2, signed.
TEST_F(LegacyTextEdit, TallImeFontMovesGlyphsDown)
{
    for (int32_t ime : {16, 20, 10})
    {
        SCOPED_TRACE(ime);
        NTextEditSprite edit;
        MakeMulti(edit, 80, 32, ime);
        edit.SetText(L"a");
        const NGL_IMAGE_INFO *pArea = edit.GetTextArea().GetImageInfo();
        ASSERT_NE(nullptr, pArea);
        // The box font's 12 rows start 3 below the line top.
        const int32_t top = 3 - (16 - ime) / 2;
        EXPECT_EQ(0u, PixelAt(pArea, 3, top - 1));
        EXPECT_NE(0u, PixelAt(pArea, 3, top));
        EXPECT_NE(0u, PixelAt(pArea, 3, std::min(top + 11, 15)));
    }
}

TEST_F(LegacyTextEdit, CreationLimitsAndFramePieces)
{
    // Before Create the model works and nothing is drawn.
    NTextEditSprite bare;
    bare.SetText(L"ab");
    Char(bare, 'c');
    Key(bare, VK_LEFT);
    bare.OnTimerEvent(1);
    EXPECT_EQ(L"abc", Text(bare));
    EXPECT_EQ(nullptr, bare.GetTextArea().GetImageInfo());
    NTextEditSprite edit;
    EXPECT_EQ(1, edit.Create(EditRecord(1, 16385, 16)));
    EXPECT_EQ(1, edit.Create(EditRecord(1, 0, 16)));
    NGL_IMAGE_INFO *pLeft = uitest::PatternImage(0x4000001, 4, 20, [](int32_t, int32_t) { return 0xFF112233u; });
    NGL_IMAGE_INFO *pRight = uitest::PatternImage(0x4000001, 6, 20, [](int32_t, int32_t) { return 0xFF445566u; });
    NGL_IMAGE_INFO *pMiddle = uitest::PatternImage(0x4000001, 10, 18, [](int32_t, int32_t) { return 0xFF778899u; });
    NGL_TEXT_EDIT_STYLE record = EditRecord(0, 75, 16);
    record.m_pFrameLeft = pLeft;
    record.m_pFrameRight = pRight;
    record.m_pFrameMiddle = pMiddle;
    record.m_nTextTop = 2;
    record.m_nTextBottom = 17;
    ASSERT_EQ(0, edit.Create(record));
    // n = (75 - 4 - 6) / 10 = 6: 4 + 60 + 6 wide, 20 high.
    EXPECT_EQ(70, edit.GetWidth());
    EXPECT_EQ(20, edit.GetHeight());
    EXPECT_EQ(60, edit.GetTextArea().GetWidth());
    EXPECT_EQ(16, edit.GetTextArea().GetHeight());
    EXPECT_EQ(4, edit.GetTextArea().GetPosition().x);
    EXPECT_EQ(2, edit.GetTextArea().GetPosition().y);
    const NGL_IMAGE_INFO *pFrame = edit.GetFrame().GetImageInfo();
    ASSERT_NE(nullptr, pFrame);
    EXPECT_EQ(0xFF112233u, PixelAt(pFrame, 3, 5));
    EXPECT_EQ(0xFF778899u, PixelAt(pFrame, 4, 5));
    EXPECT_EQ(0xFF778899u, PixelAt(pFrame, 63, 5));
    EXPECT_EQ(0xFF445566u, PixelAt(pFrame, 64, 5));
    EXPECT_EQ(16, edit.GetLineHeight());
    // A middle piece of no width is refused (it would divide by zero).
    pMiddle->width = 0;
    EXPECT_EQ(1, edit.Create(record));
    pMiddle->width = 10;
    nglReleaseImageBuffer(pLeft);
    nglReleaseImageBuffer(pRight);
    nglReleaseImageBuffer(pMiddle);
}

// Each code is measured and rendered once and shared; a new face or style
// rebuilds the glyphs and keeps the text (the undo history goes).
TEST_F(LegacyTextEdit, GlyphCacheFaceAndStyle)
{
    NTextEditSprite edit;
    MakeMulti(edit, 200);
    for (char c : std::string("abab a"))
        Char(edit, static_cast<uint8_t>(c));
    EXPECT_EQ(3u, edit.GetGlyphCacheSize());
    EXPECT_EQ(edit.GetLine(0)->m_chars.GetAt(0)->m_pBuffer, edit.GetLine(0)->m_chars.GetAt(2)->m_pBuffer);
    EXPECT_EQ(1, edit.GetUndoCount());
    edit.SetFontFace(L"NolvixUiTen");
    EXPECT_EQ(L"abab a", Text(edit));
    EXPECT_EQ(0, edit.GetUndoCount());
    EXPECT_EQ(3u, edit.GetGlyphCacheSize());
    NGL_TEXT_EDIT_STYLE record = EditRecord(1, 200, 64);
    record.m_rgbText = 0x00FF00;
    edit.SetStyle(record);
    EXPECT_EQ(L"abab a", Text(edit));
    const NGL_IMAGE_INFO *pArea = edit.GetTextArea().GetImageInfo();
    const uint32_t pixel = PixelAt(pArea, 3, 6);
    EXPECT_GT(pixel >> 8 & 0xFF, pixel >> 16 & 0xFF);
    // A selection is drawn in the caret colour behind the selected text.
    edit.SetSelection(0, 2);
    EXPECT_EQ(0xFF2040FFu, PixelAt(pArea, 0, 0));
    EXPECT_EQ(0xFF2040FFu, PixelAt(pArea, 15, 15));
    EXPECT_EQ(0u, PixelAt(pArea, 16, 0));
}

// Paragraphs pasted into a line each become lines of their own, however
// far the text runs past the line feed that the insertion cut at.
TEST_F(LegacyTextEdit, PastedParagraphsBecomeLines)
{
    NTextEditSprite edit;
    MakeMulti(edit, 120);
    edit.SetText(L"ab cd\n\tあいうえ\nxyz");
    edit.SetSelection(7, 11);
    edit.ReplaceSelection(L"1\n2\n\n3");
    EXPECT_EQ((WStrings{L"ab cd\n", L"\t1\n", L"2\n", L"\n", L"3\n", L"xyz"}), Lines(edit));
    for (int32_t i = 0, start = 0; i < edit.LineCount(); ++i)
    {
        EXPECT_EQ(start, edit.LineStart(i));
        EXPECT_EQ(static_cast<uint32_t>(edit.LineLength(i)), edit.GetLine(i)->m_chars.GetSize());
        start += edit.LineLength(i);
    }
    edit.Undo();
    EXPECT_EQ((WStrings{L"ab cd\n", L"\tあいうえ\n", L"xyz"}), Lines(edit));
}

// Through a real window: the composition window lands at the caret in
// client coordinates, with the IME font scaled when the view is stretched,
// and the result string of the message arrives as text.
TEST_F(LegacyTextEdit, ImeCompositionWindowOfARealWindow)
{
    NWindowSpriteInterface iface;
    NTextEditSprite edit;
    ImeEditInWindow(iface, edit, L"abc");
    {
        windowtest::BoundWindow window(iface);
        HIMC hImc = ::ImmGetContext(window.Handle());
        if (hImc == nullptr)
        {
            iface.DetachChild(&edit);
            GTEST_SKIP() << "no input context for the window";
        }
        edit.TakeFocus();
        for (int scaled = 0; scaled < 2; ++scaled)
        {
            SCOPED_TRACE(scaled);
            const NGL_POINT offset{10, 5};
            const int32_t size[2] = {400, 200};
            iface.SetScaledView(scaled != 0 ? &offset : nullptr, scaled != 0 ? size : nullptr);
            window.Send(WM_IME_STARTCOMPOSITION);
            EXPECT_TRUE(edit.IsComposing());
            EXPECT_FALSE(edit.IsCaretShown());
            COMPOSITIONFORM form{};
            ASSERT_TRUE(::ImmGetCompositionWindow(hImc, &form));
            EXPECT_EQ(static_cast<DWORD>(CFS_POINT), form.dwStyle);
            // Picture (20 + 24, 30 + 16 - 14), twice as large and offset.
            EXPECT_EQ(scaled != 0 ? 10 + 2 * 44 : 44, form.ptCurrentPos.x);
            EXPECT_EQ(scaled != 0 ? 5 + 2 * 32 : 32, form.ptCurrentPos.y);
            LOGFONTA font{};
            ASSERT_TRUE(::ImmGetCompositionFontA(hImc, &font));
            EXPECT_EQ(scaled != 0 ? 24 : 12, font.lfHeight);
            window.Send(WM_IME_ENDCOMPOSITION);
            EXPECT_FALSE(edit.IsComposing());
            EXPECT_TRUE(edit.IsCaretShown());
        }
        iface.SetScaledView(nullptr, nullptr);
        window.Send(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
        EXPECT_EQ(L"abc漢字", Text(edit));
        ::ImmReleaseContext(window.Handle(), hImc);
        iface.DetachChild(&edit);
    }
}

} // namespace
