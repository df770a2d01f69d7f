// The edit sprite's input with the box font: the keyboard map as a table,
// read-only fields, mouse selection by click, drag and double click, the
// right button, the wheel and the cursor, the edit menu's records and
// commands, the input-method handlers, the platform text prompt through its
// seam, and the edit menu opened on a real window.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "tests/kovaraglx/sprite/edit_test_support.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovaragl/window/kgl_clipboard.h"
#include "win32/kovaragl/window/kgl_window_menu.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
using edit_test::CountingListener;
using edit_test::EditProbe;
using edit_test::Str;

namespace {

// Modifier bits as they arrive in the second argument of the key handlers.
constexpr uint64_t kCtrl = 0x200000;
constexpr uint64_t kShift = 0x100000;
// multi_line, accept_return, accept_tab; no wrap.
constexpr uint32_t kPlain = 0x31;
// kPlain with bit 0x2 added, which turns on line wrapping.
constexpr uint32_t kWrap = 0x33;

// Opens the protected drag and caret state to the tests, which could otherwise see it just through
// its effects.
class InputProbe : public EditProbe
{
public:
    // The x position in pixels that Up and Down aim for, or -1 when none is remembered.
    int32_t Sticky() const { return m_xSticky; }
    bool Dragging() const { return m_bDragging != 0; }
    bool WordDrag() const { return m_bWordDrag != 0; }
    // Turns true once a drag has left the character or word it began in; a press with small
    // movements leaves it false.
    bool Moved() const { return m_bMoved != 0; }
};

// The sprite the edits are put into, so that focus and capture have a
// place to go.
class Root : public KGLSprite
{};

class SpriteEditInput : public edit_test::EditFixture
{
protected:
    // Builds an edit over an image of w by h pixels. The fixture's lists own both until the test
    // ends, so the returned pointer is borrowed. With the box font a character takes 8 by 16
    // pixels, so a height of 64 shows four lines.
    InputProbe *Make(int32_t w, int32_t h, uint32_t nFlags, const wchar_t *pwszText)
    {
        auto pProbe = std::make_unique<InputProbe>();
        InputProbe *pEdit = pProbe.get();
        m_edits.push_back(std::move(pProbe));
        m_views.push_back(std::make_unique<KGLImage>());
        EXPECT_EQ(m_views.back()->CreateImage(w, h, formatARGB, 32, bufferOnMemory, 1, 0), 0);
        // The edit is given the image's address, which is why m_views keeps the image.
        pEdit->AttachImage(m_views.back().get(), nullptr);
        KGLSpriteEdit::EditStyle style;
        style.nFlags = nFlags;
        pEdit->SetEditStyle(style);
        pEdit->SetText(pwszText);
        return pEdit;
    }
    // Reads the whole style and changes just the flags, so that fonts and other settings set
    // earlier survive.
    static void SetFlags(KGLSpriteEdit &edit, uint32_t nFlags)
    {
        KGLSpriteEdit::EditStyle style = edit.GetEditStyle();
        style.nFlags = nFlags;
        edit.SetEditStyle(style);
    }
    // One letter per line and no final break, so line k starts at index 2k; many of the caret
    // positions expected below come from that.
    static std::wstring Numbered(int n)
    {
        std::wstring text;
        for (int i = 0; i < n; ++i)
            text += std::wstring(1, (wchar_t)(L'a' + i % 26)) + (i + 1 < n ? L"\n" : L"");
        return text;
    }
    // The clipboard is shared by the whole desktop, so text left by an earlier test or another
    // program is cleared before the menu's Paste entry is checked.
    static void EmptyClipboard()
    {
        ASSERT_TRUE(::OpenClipboard(nullptr));
        ::EmptyClipboard();
        ::CloseClipboard();
    }
    static uint32_t Sel(KGLSpriteEdit &edit, bool bEnd)
    {
        uint32_t s = 0;
        uint32_t e = 0;
        edit.GetSelection(&s, &e);
        return bEnd ? e : s;
    }
    static std::wstring Selected(KGLSpriteEdit &edit)
    {
        KSystem::KString s;
        edit.GetSelectedText(s);
        return Str(s);
    }
};

// One key press for the table: a Win32 virtual-key code and its modifier bits.
struct Key
{
    uint64_t nKey;
    uint64_t nFlags;
};

TEST_F(SpriteEditInput, KeyboardMap)
{
    // One row: the edit's style and text, the selection before, the keys to send and the state
    // expected afterwards. Positions count UTF-16 units, so CR LF takes two and is still crossed
    // or removed as one step.
    struct Case
    {
        const char *pszName;
        uint32_t nStyle;
        const wchar_t *pwszText;
        // The order matters to the moves: Left with anchor 1 and caret 4 goes to 3, one step from
        // the caret and not to the selection's start.
        uint32_t nAnchor, nCaret;
        std::vector<Key> keys;
        // The answer to the last key sent. False means the edit did not use it, as for Tab without
        // accept_tab or a key code with bits set in its upper half.
        bool bAnswer;
        const wchar_t *pwszResult;
        // Block indenting widens the selection to whole lines: 0 to 5 in "a\nb\nc\nd" touches
        // three lines, which become three characters each, so it ends at 9. Outdenting takes one
        // tab per line and leaves leading blanks alone.
        uint32_t nSelStart, nSelEnd, nResultCaret;
    } cases[] = {
        {"Left over CR LF", kPlain, L"a\r\nb", 3, 3, {{0x25, 0}}, true, L"a\r\nb", 1, 1, 1},
        {"Backspace over CR LF", kPlain, L"a\r\nb", 3, 3, {{8, 0}}, true, L"ab", 1, 1, 1},
        {"Right from CR", kPlain, L"a\r\nb", 1, 1, {{0x27, 0}}, true, L"a\r\nb", 3, 3, 3},
        {"Delete at CR", kPlain, L"a\r\nb", 1, 1, {{0x2E, 0}}, true, L"ab", 1, 1, 1},
        {"Delete at end", kPlain, L"ab", 2, 2, {{0x2E, 0}}, true, L"ab", 2, 2, 2},
        {"Backspace at start", kPlain, L"ab", 0, 0, {{8, 0}}, true, L"ab", 0, 0, 0},
        {"Ctrl+Left", kPlain, L"abc def", 7, 7, {{0x25, kCtrl}}, true, L"abc def", 4, 4, 4},
        {"Ctrl+Left onto blanks", kPlain, L"abc  def", 5, 5, {{0x25, kCtrl}}, true, L"abc  def", 3, 3, 3},
        {"Ctrl+Right", kPlain, L"abc def", 0, 0, {{0x27, kCtrl}}, true, L"abc def", 3, 3, 3},
        {"End before CR LF", kPlain, L"ab\r\ncd", 0, 0, {{0x23, 0}}, true, L"ab\r\ncd", 2, 2, 2},
        {"End on the last line", kPlain, L"ab\r\ncd", 4, 4, {{0x23, 0}}, true, L"ab\r\ncd", 6, 6, 6},
        {"End before LF", kPlain, L"ab\ncd", 1, 1, {{0x23, 0}}, true, L"ab\ncd", 2, 2, 2},
        {"Home", kPlain, L"ab\ncde", 5, 5, {{0x24, 0}}, true, L"ab\ncde", 3, 3, 3},
        {"Ctrl+A, Delete", kPlain, L"ab\ncd", 1, 1, {{'A', kCtrl}, {0x2E, 0}}, true, L"", 0, 0, 0},
        {"Ctrl+A, Backspace", kPlain, L"ab\ncd", 1, 1, {{'A', kCtrl}, {8, 0}}, true, L"", 0, 0, 0},
        {"Shift+Right twice", kPlain, L"abcdef", 2, 2, {{0x27, kShift}, {0x27, kShift}}, true, L"abcdef", 2, 4, 4},
        {"then Shift+Left",
         kPlain,
         L"abcdef",
         2,
         2,
         {{0x27, kShift}, {0x27, kShift}, {0x25, kShift}},
         true,
         L"abcdef",
         2,
         3,
         3},
        {"Left collapses", kPlain, L"abcdef", 1, 4, {{0x25, 0}}, true, L"abcdef", 3, 3, 3},
        {"Enter", kPlain, L"  ab", 4, 4, {{13, 0}}, true, L"  ab\r\n", 6, 6, 6},
        {"Enter auto-indents", kPlain | 0x40, L" \tab", 4, 4, {{13, 0}}, true, L" \tab\r\n \t", 8, 8, 8},
        {"Enter without accept_return", 0x21, L"ab", 1, 1, {{13, 0}}, false, L"ab", 1, 1, 1},
        {"Tab", kPlain, L"ab", 1, 1, {{9, 0}}, true, L"a\tb", 2, 2, 2},
        {"Tab without accept_tab", 0x11, L"ab", 1, 1, {{9, 0}}, false, L"ab", 1, 1, 1},
        {"Tab in one line of a block style", kPlain | 0x80, L"abc\nd", 0, 2, {{9, 0}}, true, L"\tc\nd", 1, 1, 1},
        {"Block indent", kPlain | 0x80, L"a\nb\nc\nd", 0, 5, {{9, 0}}, true, L"\ta\n\tb\n\tc\nd", 0, 9, 9},
        {"Block ending at a line start", kPlain | 0x80, L"a\nb\nc", 0, 4, {{9, 0}}, true, L"\ta\n\tb\nc", 0, 6, 6},
        {"Block outdent", kPlain | 0x80, L"\ta\n  b\n\t\tc", 0, 10, {{9, kShift}}, true, L"a\n  b\n\tc", 0, 8, 8},
        {"Upper half of the code", kPlain, L"ab", 0, 0, {{(1ull << 32) | 'A', kCtrl}}, false, L"ab", 0, 0, 0},
        {"Unknown key", kPlain, L"ab", 0, 0, {{0x70, 0}}, false, L"ab", 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // A new edit for each row keeps undo steps, scroll position and remembered column from
        // leaking into the next.
        InputProbe *pEdit = Make(160, 64, c.nStyle, c.pwszText);
        pEdit->SetSelection(c.nAnchor, c.nCaret);
        bool bAnswer = false;
        for (const Key &key : c.keys)
            bAnswer = pEdit->OnKeyDown(key.nKey, key.nFlags);
        EXPECT_EQ(bAnswer, c.bAnswer);
        EXPECT_EQ(Str(pEdit->GetText()), c.pwszResult);
        EXPECT_EQ(Sel(*pEdit, false), c.nSelStart);
        EXPECT_EQ(Sel(*pEdit, true), c.nSelEnd);
        EXPECT_EQ(pEdit->GetCaretPosition(), c.nResultCaret);
    }
}

TEST_F(SpriteEditInput, UpAndDownKeepTheFirstColumn)
{
    // Lines of 6, 2 and 6 characters; the caret at column 5.
    InputProbe *pEdit = Make(160, 64, kPlain, L"abcdef\nab\nabcdef");
    // The lines start at 0, 7 and 10, so index 5 is column 5 of the first.
    pEdit->SetSelection(5, 5);
    EXPECT_TRUE(pEdit->OnKeyDown(0x28, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 9u) << "the line break of the short line";
    // Column 5 times 8 pixels. The short line stops the caret at 7 + 2 = 9, but the aim stays at
    // 40 for the next move.
    EXPECT_EQ(pEdit->Sticky(), 40);
    EXPECT_TRUE(pEdit->OnKeyDown(0x28, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 15u) << "back at column 5";
    // The anchor stays at 15 while the caret goes up, so the selection runs from 9 to 15.
    EXPECT_TRUE(pEdit->OnKeyDown(0x26, kShift));
    EXPECT_EQ(pEdit->GetCaretPosition(), 9u);
    EXPECT_EQ(Sel(*pEdit, false), 9u);
    EXPECT_EQ(Sel(*pEdit, true), 15u);
    // Without Shift the selection is dropped, and the remembered column leads back to 0 + 5.
    EXPECT_TRUE(pEdit->OnKeyDown(0x26, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 5u);
    // Left forgets the column; Up on the first line stays.
    EXPECT_TRUE(pEdit->OnKeyDown(0x25, 0));
    EXPECT_EQ(pEdit->Sticky(), -1);
    // There is no line above, so the caret stays at 4 and the key still counts as used.
    EXPECT_TRUE(pEdit->OnKeyDown(0x26, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 4u);
    EXPECT_TRUE(pEdit->OnKeyDown(0x27, 0));
    EXPECT_EQ(pEdit->Sticky(), -1);
    // Down on the last line goes to the text end.
    pEdit->SetSelection(12, 12);
    EXPECT_TRUE(pEdit->OnKeyDown(0x28, 0));
    // Index 12 is column 2 of the last line; the text is 16 characters long.
    EXPECT_EQ(pEdit->GetCaretPosition(), 16u);
}

TEST_F(SpriteEditInput, UpAndDownScrollAtTheViewEdges)
{
    // Four lines show; the caret on the last one shown.
    InputProbe *pEdit = Make(80, 64, kPlain, Numbered(10).c_str());
    pEdit->SetSelection(6, 6);
    EXPECT_TRUE(pEdit->OnKeyDown(0x28, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 8u);
    EXPECT_EQ(pEdit->GetTopLine(), 1);
    // Up from the top row scrolls back.
    pEdit->SetSelection(2, 2);
    EXPECT_EQ(pEdit->GetTopLine(), 1);
    EXPECT_TRUE(pEdit->OnKeyDown(0x26, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 0u);
    EXPECT_EQ(pEdit->GetTopLine(), 0);
}

TEST_F(SpriteEditInput, CtrlUpAndDownScrollOneLine)
{
    InputProbe *pEdit = Make(80, 64, kPlain, Numbered(10).c_str());
    pEdit->SetSelection(4, 4);
    // The caret stays in view: the key goes on to the base.
    EXPECT_FALSE(pEdit->OnKeyDown(0x28, kCtrl));
    EXPECT_EQ(pEdit->GetTopLine(), 1);
    EXPECT_EQ(pEdit->GetCaretPosition(), 4u);
    EXPECT_FALSE(pEdit->OnKeyDown(0x26, kCtrl));
    EXPECT_EQ(pEdit->GetTopLine(), 0);
    // A caret scrolled out follows into the first line shown.
    pEdit->SetSelection(0, 0);
    EXPECT_TRUE(pEdit->OnKeyDown(0x28, kCtrl));
    EXPECT_EQ(pEdit->GetTopLine(), 1);
    EXPECT_EQ(pEdit->GetCaretPosition(), 2u);
}

TEST_F(SpriteEditInput, PageKeysMoveByHalfAViewAndAtLeastFour)
{
    const struct
    {
        // View height in pixels and the lines one page key should move. 64 pixels show four lines,
        // whose half, 2, is raised to 4; 256 show sixteen, whose half is 8.
        int32_t h;
        int32_t k;
    } cases[] = {{64, 4}, {256, 8}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.h);
        // Forty lines leave room for two pages down in the taller view without reaching the end.
        InputProbe *pEdit = Make(80, c.h, kPlain, Numbered(40).c_str());
        EXPECT_TRUE(pEdit->OnKeyDown(0x22, 0));
        EXPECT_EQ(pEdit->GetTopLine(), c.k);
        // The caret moves by k lines along with the view, so it stands at index 2k: 8 for the
        // small view and 16 for the tall one.
        EXPECT_EQ(pEdit->GetCaretPosition(), (uint32_t)(2 * c.k));
        EXPECT_TRUE(pEdit->OnKeyDown(0x22, kShift));
        EXPECT_EQ(pEdit->GetCaretPosition(), (uint32_t)(4 * c.k));
        // The anchor stays where the first page key left the caret.
        EXPECT_EQ(Sel(*pEdit, false), (uint32_t)(2 * c.k));
        EXPECT_TRUE(pEdit->OnKeyDown(0x21, 0));
        EXPECT_EQ(pEdit->GetTopLine(), c.k);
        EXPECT_EQ(pEdit->GetCaretPosition(), (uint32_t)(2 * c.k));
    }
}

TEST_F(SpriteEditInput, KeyUpReachesTheBaseAsAKeyDown)
{
    // Counts the key-down calls that come out of the edit's base class and claims them, so the
    // edit's own answer turns true.
    struct Listener : KGLSpriteKeyListener
    {
        std::vector<uint64_t> downs;
        bool OnKeyDown(KGLSprite *, uint64_t nKey, uint64_t) override
        {
            downs.push_back(nKey);
            return true;
        }
    } listener;
    InputProbe *pEdit = Make(80, 64, kPlain, L"ab");
    pEdit->AttachKeyListener(&listener);
    EXPECT_TRUE(pEdit->OnKeyUp(0x25, 0));
    // The release arrived as one key-down call with the same code.
    EXPECT_EQ(listener.downs, std::vector<uint64_t>{0x25});
    EXPECT_EQ(pEdit->GetCaretPosition(), 0u);
    pEdit->DetachKeyListener(&listener);

    // The release of an arrow key leaves the focus where it is, even with
    // a focusable sprite in that direction.
    Root root;
    KGLImage box;
    ASSERT_EQ(box.CreateImage(20, 20, formatARGB, 32, bufferOnMemory, 1, 0), 0);
    KGLSprite left;
    left.AttachImage(&box, nullptr);
    // Only a focusable sprite could take the focus away, so the neighbour must be one for this
    // check to mean anything.
    left.ModifyFlags(KGLSprite::flagFocusable, 0);
    root.AttachChild(&left);
    root.AttachChild(pEdit);
    // Puts the edit to the right of the other sprite, so that Left points straight at it.
    pEdit->SetPosition(100, 0);
    pEdit->SetKeyFocus();
    pEdit->SetSelection(1, 1);
    // The press is used up by the caret's move from 1 to 0; the release that follows goes to the
    // base class and is not claimed.
    EXPECT_TRUE(pEdit->OnKeyDown(0x25, 0));
    EXPECT_FALSE(pEdit->OnKeyUp(0x25, 0));
    EXPECT_NE(pEdit->GetFlags() & KGLSprite::flagKeyFocus, 0u);
    EXPECT_EQ(left.GetFlags() & KGLSprite::flagKeyFocus, 0u);
    EXPECT_EQ(pEdit->GetCaretPosition(), 0u);
    root.DetachChild(pEdit);
    root.DetachChild(&left);
    left.AttachImage(nullptr, nullptr);
}

TEST_F(SpriteEditInput, CharactersPassTheFilter)
{
    CountingListener listener;
    // The added bit 0x1000 denies letters but lets digits and wide characters through.
    InputProbe *pEdit = Make(160, 64, kPlain | 0x1000, L"");
    pEdit->SetEditListener(&listener);
    EXPECT_TRUE(pEdit->OnChar('1'));
    EXPECT_TRUE(pEdit->OnChar('a')) << "denied letters are swallowed";
    EXPECT_TRUE(pEdit->OnChar(13)) << "controls come as keys";
    EXPECT_TRUE(pEdit->OnChar(9));
    EXPECT_TRUE(pEdit->OnChar(0x65E5));
    // A code point above 0xFFFF is stored as a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
    // which splits into D83D and DE00.
    EXPECT_TRUE(pEdit->OnChar(0x1F600));
    EXPECT_EQ(Str(pEdit->GetText()), L"1\x65E5\xD83D\xDE00");
    // Four calls for the digit, the denied letter and the two wide characters. Enter and Tab are
    // swallowed before the filter is asked.
    EXPECT_EQ(listener.m_nFilter, 4);
    // Counted in UTF-16 units: 1 + 1 + 2.
    EXPECT_EQ(pEdit->GetCaretPosition(), 4u);
    // Typing is one undo step.
    EXPECT_TRUE(pEdit->OnKeyDown('Z', kCtrl));
    EXPECT_EQ(Str(pEdit->GetText()), L"");
    EXPECT_TRUE(pEdit->OnKeyDown('Y', kCtrl));
    EXPECT_EQ(Str(pEdit->GetText()), L"1\x65E5\xD83D\xDE00");
    // The listener is a local, while the edit lives on in the fixture, so the link is cut before
    // the listener goes.
    pEdit->SetEditListener(nullptr);
}

TEST_F(SpriteEditInput, ReadOnlyFieldsKeepTheirText)
{
    // The text is typed and not set, so that there is an undo step for the read-only state to hold
    // back.
    InputProbe *pEdit = Make(160, 64, kPlain, L"");
    EXPECT_TRUE(pEdit->OnChar('a'));
    EXPECT_TRUE(pEdit->OnChar('b'));
    EXPECT_TRUE(pEdit->OnKeyDown(13, 0));
    EXPECT_TRUE(pEdit->OnChar('c'));
    ASSERT_EQ(Str(pEdit->GetText()), L"ab\r\nc");
    SetFlags(*pEdit, kPlain | 0x100);
    // Gives Ctrl+V something to paste; with an empty clipboard the unchanged text would prove
    // nothing.
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"XY"));
    pEdit->SetSelection(1, 1);
    // The edit answers true to each of these although nothing changes, so the keys do not go on to
    // the sprites around it.
    for (const Key &key : std::vector<Key>{{0x2E, 0}, {8, 0}, {'V', kCtrl}, {'Z', kCtrl}, {13, 0}, {9, 0}})
        EXPECT_TRUE(pEdit->OnKeyDown(key.nKey, key.nFlags)) << key.nKey;
    EXPECT_TRUE(pEdit->OnChar('x'));
    pEdit->SetSelection(0, 2);
    EXPECT_TRUE(pEdit->OnKeyDown('X', kCtrl));
    EXPECT_EQ(Str(pEdit->GetText()), L"ab\r\nc") << "Ctrl+Z asks CanUndo first";
    // The letters, the Enter and the last letter were joined into one step, and the refused keys
    // added none.
    EXPECT_EQ(pEdit->GetUndoCount(), 1u);
    // Copy and caret moves still work.
    EXPECT_TRUE(pEdit->OnKeyDown('C', kCtrl));
    KSystem::KString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_EQ(Str(clip), L"ab");
    EXPECT_TRUE(pEdit->OnKeyDown(0x23, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 2u);
    EXPECT_TRUE(pEdit->OnKeyDown(0x27, 0));
    // Right crosses CR LF in one step, from 2 to 4.
    EXPECT_EQ(pEdit->GetCaretPosition(), 4u);
    // Writable again, the history is there.
    SetFlags(*pEdit, kPlain);
    EXPECT_TRUE(pEdit->OnKeyDown('Z', kCtrl));
    // One undo takes back all the typing done before the field became read-only.
    EXPECT_EQ(Str(pEdit->GetText()), L"");
}

TEST_F(SpriteEditInput, ClickAndDragSelect)
{
    Root root;
    InputProbe *pEdit = Make(160, 64, kPlain, L"abcdef\nxy");
    root.AttachChild(pEdit);
    // x = 12 lies in the second cell, 8 to 15, so the caret and the anchor go to index 1.
    EXPECT_TRUE(pEdit->OnLButtonDown(12, 4, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 1u);
    // The capture goes through the root, so the moves keep arriving while the button is held.
    EXPECT_EQ(root.GetMouseCapture(), pEdit);
    EXPECT_NE(pEdit->GetFlags() & KGLSprite::flagKeyFocus, 0u);
    EXPECT_TRUE(pEdit->Dragging());
    // Inside the anchor's character nothing moved.
    EXPECT_TRUE(pEdit->OnMouseMove(14, 6, 0));
    EXPECT_FALSE(pEdit->Moved());
    // y = 20 is the second row, which starts at index 7, and x = 36 is past its end. The caret
    // comes to 8, in front of the row's last character.
    EXPECT_TRUE(pEdit->OnMouseMove(36, 20, 0));
    EXPECT_TRUE(pEdit->Moved());
    EXPECT_EQ(Sel(*pEdit, false), 1u);
    EXPECT_EQ(Sel(*pEdit, true), 8u);
    EXPECT_EQ(pEdit->GetCaretPosition(), 8u);
    // Back before the anchor: the caret leads.
    EXPECT_TRUE(pEdit->OnMouseMove(1, 4, 0));
    // The anchor stays at 1, so the selection is now 0 to 1 with the caret at its front.
    EXPECT_EQ(Sel(*pEdit, false), 0u);
    EXPECT_EQ(Sel(*pEdit, true), 1u);
    EXPECT_EQ(pEdit->GetCaretPosition(), 0u);
    // The release ends the drag and gives back the capture but is not claimed, so false is the
    // expected answer here.
    EXPECT_FALSE(pEdit->OnLButtonUp(1, 4, 0));
    EXPECT_FALSE(pEdit->Dragging());
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    EXPECT_FALSE(pEdit->OnLButtonUp(1, 4, 0)) << "not dragging";
    // A move without a drag goes to the base.
    EXPECT_FALSE(pEdit->OnMouseMove(30, 4, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 0u);
    // Leaving the sprite ends a drag.
    EXPECT_TRUE(pEdit->OnLButtonDown(12, 4, 0));
    pEdit->OnMouseLeave(0);
    EXPECT_FALSE(pEdit->Dragging());
    EXPECT_FALSE(pEdit->OnMouseMove(30, 4, 0));
    EXPECT_EQ(pEdit->GetCaretPosition(), 1u);
    // No button release follows this drag, so the capture is handed back by hand.
    pEdit->ReleaseMouseCapture();
}

TEST_F(SpriteEditInput, ClicksBesideAndBelowTheText)
{
    const struct
    {
        const char *pszName;
        int32_t w;
        uint32_t nStyle;
        const wchar_t *pwszText;
        double x, y;
        // Whether the press found a place in the text. A refused press starts no drag and leaves
        // the caret alone, but still takes the key focus.
        bool bAnswer;
        // A press past a row's end goes behind its last character but in front of its break: 2 for
        // "ab\n". On the last row, or below the text, it is the text end, 5 for "ab\ncd".
        uint32_t nCaret;
    } cases[] = {
        {"right of the last character", 160, kPlain, L"ab\ncd", 60, 20, true, 5},
        {"right of a lone character", 160, kPlain, L"a", 30, 4, true, 1},
        {"right of a final break", 160, kPlain, L"ab\n", 60, 4, true, 2},
        {"below the text", 160, kPlain, L"ab\ncd", 4, 50, true, 5},
        {"right of a wrapped row: its last visual line", 76, kWrap, L"abcdefghijklm", 100, 4, true, 13},
        {"left of a visual line", 160, kPlain, L"ab", -4, 4, false, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        Root root;
        InputProbe *pEdit = Make(c.w, 64, c.nStyle, c.pwszText);
        root.AttachChild(pEdit);
        pEdit->SetSelection(1, 1);
        // The refused row expects the caret not to move, so it starts from the expected 0.
        if (!c.bAnswer)
            pEdit->SetSelection(0, 0);
        EXPECT_EQ(pEdit->OnLButtonDown(c.x, c.y, 0), c.bAnswer);
        EXPECT_EQ(pEdit->GetCaretPosition(), c.nCaret);
        EXPECT_NE(pEdit->GetFlags() & KGLSprite::flagKeyFocus, 0u) << "focus is taken either way";
        EXPECT_EQ(pEdit->Dragging(), c.bAnswer);
        pEdit->ReleaseMouseCapture();
        root.DetachChild(pEdit);
    }
    // With the last line out of the view a miss is refused.
    Root root;
    // A height of 32 shows two of the ten lines.
    InputProbe *pEdit = Make(80, 32, kPlain, Numbered(10).c_str());
    root.AttachChild(pEdit);
    EXPECT_FALSE(pEdit->OnLButtonDown(-4, 4, 0));
    EXPECT_FALSE(pEdit->Dragging());
    root.DetachChild(pEdit);
}

TEST_F(SpriteEditInput, DoubleClickSelectsWordsAndDragsByWords)
{
    Root root;
    InputProbe *pEdit = Make(160, 64, kPlain, L"abc def ghi");
    root.AttachChild(pEdit);
    EXPECT_FALSE(pEdit->OnLButtonDblClk(-4, 4, 0));
    // x = 44 is index 5, the middle letter of the word from 4 to 7.
    EXPECT_TRUE(pEdit->OnLButtonDblClk(44, 4, 0));
    EXPECT_EQ(Selected(*pEdit), L"def");
    EXPECT_TRUE(pEdit->WordDrag());
    EXPECT_EQ(root.GetMouseCapture(), pEdit);
    // Within the word nothing changes; over the next word it joins.
    EXPECT_TRUE(pEdit->OnMouseMove(36, 4, 0));
    EXPECT_FALSE(pEdit->Moved());
    // x = 70 is index 8, in the third word. The selection grows by whole words from the one first
    // clicked, to 4 up to 11.
    EXPECT_TRUE(pEdit->OnMouseMove(70, 4, 0));
    EXPECT_TRUE(pEdit->Moved());
    EXPECT_EQ(Selected(*pEdit), L"def ghi");
    EXPECT_TRUE(pEdit->OnMouseMove(4, 4, 0));
    EXPECT_EQ(Selected(*pEdit), L"abc def");
    // A backward word drag leaves the caret at the end of the selection, whereas a drag by
    // characters puts it in front.
    EXPECT_EQ(pEdit->GetCaretPosition(), 7u) << "the caret at the end";
    EXPECT_FALSE(pEdit->OnLButtonUp(4, 4, 0));
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
}

TEST_F(SpriteEditInput, RightButtonWheelAndCursor)
{
    Root root;
    InputProbe *pEdit = Make(80, 64, kPlain, Numbered(20).c_str());
    root.AttachChild(pEdit);
    pEdit->SetSelection(2, 6);
    // The press falls on index 2, inside the selection, so the selection is kept for the menu to
    // work on.
    EXPECT_TRUE(pEdit->OnRButtonDown(4, 20, 0));
    EXPECT_EQ(Sel(*pEdit, false), 2u);
    EXPECT_EQ(Sel(*pEdit, true), 6u);
    // The press falls on index 6, which is the selection's open end and counts as outside, so the
    // caret moves there.
    EXPECT_TRUE(pEdit->OnRButtonDown(4, 52, 0));
    EXPECT_EQ(Sel(*pEdit, false), 6u);
    EXPECT_EQ(Sel(*pEdit, true), 6u);
    EXPECT_FALSE(pEdit->OnRButtonDown(-4, 4, 0));
    EXPECT_FALSE(pEdit->OnRButtonUp(4, 4, 0)) << "no window sprite above";
    EXPECT_EQ(pEdit->GetContextMenu(), nullptr);

    // 32513 is IDC_IBEAM, the standard Win32 text cursor.
    EXPECT_EQ(pEdit->OnSetCursor(4, 4, 0), 32513);
    // The rows build on each other, as one edit scrolls through them all. A delta of 120 moves one
    // line, 240 three and 480 seven; 63 does nothing while 64 already moves one. A negative delta
    // scrolls towards the end.
    const struct
    {
        int32_t nDelta;
        int32_t nTop;
    } wheel[] = {{-120, 1}, {-120, 2}, {-480, 9}, {120, 8}, {240, 5}, {60, 5}, {-64, 6}, {-63, 6}};
    for (const auto &w : wheel)
    {
        EXPECT_TRUE(pEdit->OnMouseWheel(w.nDelta, 4, 4, 0));
        EXPECT_EQ(pEdit->GetTopLine(), w.nTop) << w.nDelta;
    }
    root.DetachChild(pEdit);
}

TEST_F(SpriteEditInput, EditMenuRecords)
{
    struct Record
    {
        uint64_t nFlags;
        std::wstring text, command;
    };
    auto read = [](KGLSpriteEdit &edit) {
        uint8_t bytes[KGLSpriteEdit::editMenuItemCount * KGLSpriteEdit::editMenuRecordSize];
        // The fill pattern makes any field that BuildEditMenu leaves unwritten show up in the zero
        // checks and the flags.
        std::memset(bytes, 0xCD, sizeof(bytes));
        edit.BuildEditMenu(bytes);
        std::vector<Record> records;
        for (uint32_t i = 0; i < KGLSpriteEdit::editMenuItemCount; ++i)
        {
            const uint8_t *p = bytes + i * KGLSpriteEdit::editMenuRecordSize;
            // A record is read as eight 32-bit words: two for the flags, low half first, one
            // pointer to the text, one to the command name, and four that must be zero.
            uint32_t words[8];
            std::memcpy(words, p, sizeof(words));
            for (int k = 4; k < 8; ++k)
                EXPECT_EQ(words[k], 0u);
            const wchar_t *pwszText = reinterpret_cast<const wchar_t *>((uintptr_t)words[2]);
            const wchar_t *pwszCommand = reinterpret_cast<const wchar_t *>((uintptr_t)words[3]);
            // The high half is widened before the shift, which would otherwise push it out of 32
            // bits. The separator has null for both strings and is recorded as "<null>".
            records.push_back({words[0] | ((uint64_t)words[1] << 32), pwszText != nullptr ? pwszText : L"<null>",
                               pwszCommand != nullptr ? pwszCommand : L"<null>"});
        }
        return records;
    };
    const std::vector<std::pair<std::wstring, std::wstring>> names = {
        {L"切り取り\tCtrl+X", L"ID_EDIT_CUT"},        {L"コピー\tCtrl+C", L"ID_EDIT_COPY"},
        {L"貼り付け\tCtrl+V", L"ID_EDIT_PASTE"},      {L"削除\tDel", L"ID_EDIT_CLEAR"},
        {L"全て選択\tCtrl+A", L"ID_EDIT_SELECT_ALL"}, {L"<null>", L"<null>"},
        {L"元に戻す\tCtrl+Z", L"ID_EDIT_UNDO"},       {L"やり直し\tCtrl+Y", L"ID_EDIT_REDO"},
    };
    // Checks the names on each read and returns the flags alone, since the flags are what changes
    // between states.
    auto flags = [&](KGLSpriteEdit &edit) {
        std::vector<Record> records = read(edit);
        std::vector<uint64_t> result;
        for (size_t i = 0; i < records.size(); ++i)
        {
            EXPECT_EQ(records[i].text, names[i].first) << i;
            EXPECT_EQ(records[i].command, names[i].second) << i;
            result.push_back(records[i].nFlags);
        }
        return result;
    };
    InputProbe *pEdit = Make(160, 64, kPlain, L"abc");
    EmptyClipboard();
    // 2 marks an entry that cannot be used, 0 one that can, and 0x1000 the separator. With no
    // selection, an empty clipboard and no history, Copy and Select All remain.
    EXPECT_EQ(flags(*pEdit), (std::vector<uint64_t>{2, 0, 2, 2, 0, 0x1000, 2, 2}));
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"q"));
    pEdit->OnChar('x');
    pEdit->SetSelection(0, 2);
    // The selection brings Cut and Delete, the clipboard text Paste, and the typed letter Undo.
    // Nothing has been undone yet, so Redo stays at 2.
    EXPECT_EQ(flags(*pEdit), (std::vector<uint64_t>{0, 0, 0, 0, 0, 0x1000, 0, 2}));
    pEdit->OnKeyDown('Z', kCtrl);
    // The undo also dropped the selection, so Cut and Delete go back to 2 while Undo and Redo
    // trade places.
    EXPECT_EQ(flags(*pEdit), (std::vector<uint64_t>{2, 0, 0, 2, 0, 0x1000, 2, 0}));
    // A password field gives neither Copy nor Cut.
    SetFlags(*pEdit, kPlain | KGLSpriteEdit::stylePassword);
    pEdit->SetSelection(0, 2);
    // Delete reads 2 as well although text is selected; Paste and Redo stay usable.
    EXPECT_EQ(flags(*pEdit), (std::vector<uint64_t>{2, 2, 0, 2, 0, 0x1000, 2, 0}));
    // Read-only: nothing that changes the text.
    SetFlags(*pEdit, kPlain | KGLSpriteEdit::styleReadOnly);
    // Paste and Redo turn to 2 although the clipboard still has text and there is a step to redo.
    EXPECT_EQ(flags(*pEdit), (std::vector<uint64_t>{2, 0, 2, 2, 0, 0x1000, 2, 2}));
}

TEST_F(SpriteEditInput, MenuCommands)
{
    Root root;
    InputProbe *pEdit = Make(160, 64, kPlain, L"abc def");
    root.AttachChild(pEdit);
    // Commands sent to the root are passed to the sprite with the key focus, so the edit must have
    // it first.
    pEdit->SetKeyFocus();
    // Through the command path of the tree to the focused edit.
    EXPECT_TRUE(root.OnCommand(L"ID_EDIT_SELECT_ALL", 0, 0, 0, 0));
    EXPECT_EQ(Selected(*pEdit), L"abc def");
    pEdit->SetSelection(0, 3);
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_COPY"));
    KSystem::KString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_EQ(Str(clip), L"abc");
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_CUT"));
    // Cutting indices 0 to 3 leaves the blank in front, which the later checks rely on.
    EXPECT_EQ(Str(pEdit->GetText()), L" def");
    // A removal's undo puts the text back in front of what followed it.
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_UNDO"));
    EXPECT_EQ(Str(pEdit->GetText()), L"abc def");
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_REDO"));
    EXPECT_EQ(Str(pEdit->GetText()), L" def");
    // Moves the caret to the text end, so the paste appends.
    pEdit->SetSelection(-1, -1);
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_PASTE"));
    EXPECT_EQ(Str(pEdit->GetText()), L" defabc");
    // Selects the leading blank, so Delete has one character to remove.
    pEdit->SetSelection(0, 1);
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_CLEAR"));
    EXPECT_EQ(Str(pEdit->GetText()), L"defabc");
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_UNDO"));
    EXPECT_EQ(Str(pEdit->GetText()), L" defabc");
    EXPECT_TRUE(pEdit->OnMenuCommand(L"ID_EDIT_REDO"));
    EXPECT_EQ(Str(pEdit->GetText()), L"defabc");
    // Names are matched exactly: a different case, a trailing blank or an empty string is not a
    // command, and the text stays as it was.
    for (const wchar_t *pwszOther : {L"ID_EDIT_FIND", L"id_edit_cut", L"ID_EDIT_CUT ", L""})
        EXPECT_FALSE(pEdit->OnMenuCommand(pwszOther));
    EXPECT_FALSE(pEdit->OnMenuCommand(nullptr));
    EXPECT_FALSE(root.PassCommandToFocus(L"ID_APP_EXIT", 0, 0));
    EXPECT_EQ(Str(pEdit->GetText()), L"defabc");
    root.DetachChild(pEdit);
}

TEST_F(SpriteEditInput, InputMethodPlacementAndResult)
{
    Root root;
    InputProbe *pEdit = Make(80, 48, kPlain, L"abc");
    root.AttachChild(pEdit);
    pEdit->SetPosition(10, 20);
    pEdit->SetSelection(2, 2);
    KGLCompositionRequest request;
    // The pattern shows whether each field is really written, as the caller's memory need not be
    // zero.
    std::memset(&request, 0xCD, sizeof(request));
    EXPECT_TRUE(pEdit->OnStartComposition(&request));
    EXPECT_EQ(request.flags, 7u) << "and the word after the flags 0";
    // The caret's place in the root: the edit's x of 10 plus two characters of 8 is 26. The first
    // row keeps the edit's y.
    EXPECT_EQ(request.x, 26);
    EXPECT_EQ(request.y, 20);
    // The area is the whole edit in the root's coordinates, its position and the size of its
    // image.
    EXPECT_EQ(request.areaX, 10);
    EXPECT_EQ(request.areaY, 20);
    EXPECT_EQ(request.areaWidth, 80);
    EXPECT_EQ(request.areaHeight, 48);
    EXPECT_EQ(request.font.size, 16);
    EXPECT_STREQ(request.font.face, L"Default");

    KGLSpriteEdit::EditStyle style = pEdit->GetEditStyle();
    style.imeFont.size = 24;
    style.imeFont.face = L"IME face";
    // With this flag the request carries imeFont in place of the font the text is drawn with.
    style.nFlags |= KGLSpriteEdit::styleImeFont;
    pEdit->SetEditStyle(style);
    EXPECT_TRUE(pEdit->OnStartComposition(&request));
    EXPECT_EQ(request.font.size, 24);
    EXPECT_STREQ(request.font.face, L"IME face");
    EXPECT_TRUE(pEdit->OnEndComposition());

    // Only the result string is taken, through the filter.
    const wchar_t kText[] = L"日本x";
    KGLCompositionString composition = {0, kText, 3, 0};
    // Without the result flag the call is answered but nothing is inserted.
    EXPECT_TRUE(pEdit->OnCompositionString(&composition));
    EXPECT_EQ(Str(pEdit->GetText()), L"abc");
    composition.flags = KGLCompositionString::resultString;
    // The length limits what is taken: two of the three characters go in at the caret, between "b"
    // and "c".
    composition.length = 2;
    EXPECT_TRUE(pEdit->OnCompositionString(&composition));
    EXPECT_EQ(Str(pEdit->GetText()), L"ab日本c");
    SetFlags(*pEdit, pEdit->GetEditStyle().nFlags | KGLSpriteEdit::styleDenyMbChar);
    // A negative length means up to the terminating zero. The filter then drops the two wide
    // characters and lets the "x" through.
    composition.length = -1;
    EXPECT_TRUE(pEdit->OnCompositionString(&composition));
    EXPECT_EQ(Str(pEdit->GetText()), L"ab日本xc");
    EXPECT_TRUE(pEdit->OnCompositionString(nullptr));
    root.DetachChild(pEdit);
}

//
// The platform text prompt
//

// The prompt's stand-in: notes what it was asked and answers as told,
// after waiting for the test when asked to.
struct PromptSeen
{
    // One shared instance, because the prompt is a plain function pointer with no room for an
    // object of the test.
    static PromptSeen &Get()
    {
        static PromptSeen s;
        return s;
    }
    // Atomic, since the prompt runs on a pooled thread while the test reads the count.
    std::atomic<int> nCalls{0};
    std::atomic<DWORD> dwThread{0};
    // Plain fields, so the test reads them after WaitForPrompts() and sets the answer before the
    // tap.
    std::wstring text, title;
    uint32_t nMode = 0;
    // 0 accepts the answer; 1 is used for a cancelled prompt.
    int nAnswer = 0;
    std::wstring answer;
    // When set, the prompt blocks on this event, so a test can act while the prompt is open. When
    // null, it answers at once.
    HANDLE hGo = nullptr;
    HANDLE hAsked = nullptr;

    static int Prompt(KSystem::KString &strText, const wchar_t *pwszTitle, uint32_t nMode)
    {
        PromptSeen &s = Get();
        // Everything is noted before hAsked is signalled, so a test woken by the event finds it
        // complete.
        s.text = Str(strText);
        s.title = pwszTitle != nullptr ? pwszTitle : L"<null>";
        s.nMode = nMode;
        s.dwThread = ::GetCurrentThreadId();
        ++s.nCalls;
        ::SetEvent(s.hAsked);
        // The wait has a limit, so a test that stops early does not leave the pooled thread
        // blocked for good.
        if (s.hGo != nullptr)
            ::WaitForSingleObject(s.hGo, 10000);
        // The text is replaced for a cancelled prompt too, so the edit must go by the return value
        // and not by the text.
        strText = s.answer.c_str();
        return s.nAnswer;
    }
};

// Sets a platform kind on which a tap asks for text, and routes the question to PromptSeen. Both
// are process-wide, so the former values are kept and put back.
class SpriteEditPrompt : public SpriteEditInput
{
protected:
    void SetUp() override
    {
        SpriteEditInput::SetUp();
        m_nSavedKind = KSystem::g_infoPlatform.m_dwPlatform;
        KSystem::g_infoPlatform.m_dwPlatform = 0x2000010;
        PromptSeen &s = PromptSeen::Get();
        s.nCalls = 0;
        s.nAnswer = 0;
        s.hGo = nullptr;
        // An auto-reset event: each wait uses up one prompt, so the next tap in the same test has
        // to signal again.
        s.hAsked = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_pfnSaved = KGLSpriteEdit::SetPromptFunction(&PromptSeen::Prompt);
    }
    void TearDown() override
    {
        // Comes first, because a prompt still running uses the events, the function and the
        // platform kind that are taken down below.
        EXPECT_TRUE(WaitForPrompts());
        KGLSpriteEdit::SetPromptFunction(m_pfnSaved);
        KSystem::g_infoPlatform.m_dwPlatform = m_nSavedKind;
        PromptSeen &s = PromptSeen::Get();
        ::CloseHandle(s.hAsked);
        if (s.hGo != nullptr)
            ::CloseHandle(s.hGo);
        s.hGo = nullptr;
        SpriteEditInput::TearDown();
    }
    // Polls until no prompt is running and gives up after a minute, so a stuck prompt fails the
    // test and does not hang it.
    static bool WaitForPrompts()
    {
        for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
             KGLSpriteEdit::GetRunningPromptCount() != 0 && ::GetTickCount64() < nDeadline;)
            ::Sleep(10);
        return KGLSpriteEdit::GetRunningPromptCount() == 0;
    }
    // Press and release at one point, with no movement in between; that is what counts as a tap.
    static void Tap(KGLSpriteEdit &edit, double x, double y)
    {
        EXPECT_TRUE(edit.OnLButtonDown(x, y, 0));
        EXPECT_FALSE(edit.OnLButtonUp(x, y, 0));
    }

    uint32_t m_nSavedKind = 0;
    KGLSpriteEdit::PromptFunction m_pfnSaved = nullptr;
};

TEST_F(SpriteEditPrompt, TapAsksOnAPooledThreadAndApplies)
{
    // The mode is built from bits: 1 for several lines, 2 for numbers and 4 for a password, so the
    // last row expects 7. The answer still passes the edit's filter, which turns "1a2" into "12".
    const struct
    {
        uint32_t nStyle;
        const wchar_t *pwszAnswer;
        uint32_t nMode;
        const wchar_t *pwszResult;
    } cases[] = {
        {0x30, L"plain", 0, L"plain"},
        {0x31, L"two\r\nlines", 1, L"two\r\nlines"},
        {0x30 | KGLSpriteEdit::styleNumber, L"1a2", 2, L"12"},
        {0x31 | KGLSpriteEdit::styleNumber | KGLSpriteEdit::stylePassword, L"34", 7, L"34"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.nMode);
        Root root;
        CountingListener listener;
        InputProbe *pEdit = Make(160, 64, c.nStyle, L"old");
        root.AttachChild(pEdit);
        pEdit->SetItemName(L"お名前");
        pEdit->SetEditListener(&listener);
        PromptSeen &s = PromptSeen::Get();
        s.answer = c.pwszAnswer;
        const int nCalls = s.nCalls;
        Tap(*pEdit, 4, 4);
        ASSERT_EQ(::WaitForSingleObject(s.hAsked, 10000), WAIT_OBJECT_0);
        // hAsked comes before the answer is applied, so the edit's text is read after the prompt
        // has run to its end.
        ASSERT_TRUE(WaitForPrompts());
        EXPECT_EQ(s.nCalls, nCalls + 1);
        // The prompt must not block the thread that delivered the tap.
        EXPECT_NE(s.dwThread.load(), ::GetCurrentThreadId());
        EXPECT_EQ(s.text, L"old");
        EXPECT_EQ(s.title, L"お名前");
        EXPECT_EQ(s.nMode, c.nMode);
        EXPECT_EQ(Str(pEdit->GetText()), c.pwszResult);
        // The whole answer arrives as one change and one filter call, not one per character. The
        // listener was set after the first text, so that is not counted.
        EXPECT_EQ(listener.m_nText, 1);
        EXPECT_EQ(listener.m_nFilter, 1);
        pEdit->SetEditListener(nullptr);
        root.DetachChild(pEdit);
    }
}

TEST_F(SpriteEditPrompt, CancelMovedReleaseAndOtherPlatforms)
{
    Root root;
    InputProbe *pEdit = Make(160, 64, kPlain, L"keep");
    root.AttachChild(pEdit);
    PromptSeen &s = PromptSeen::Get();
    // Cancels, with an answer that would show up in the text if it were applied.
    s.nAnswer = 1;
    s.answer = L"lost";
    Tap(*pEdit, 4, 4);
    ASSERT_EQ(::WaitForSingleObject(s.hAsked, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(WaitForPrompts());
    EXPECT_EQ(Str(pEdit->GetText()), L"keep") << "cancelled";
    EXPECT_EQ(s.nCalls, 1);

    // A drag that left the anchor takes the key focus instead.
    pEdit->KillKeyFocus();
    EXPECT_TRUE(pEdit->OnLButtonDown(4, 4, 0));
    // The press may have given the edit the focus, so it is taken away again; the check below then
    // shows what the release does.
    pEdit->KillKeyFocus();
    // Moves from the first character to the third, so the release no longer counts as a tap.
    EXPECT_TRUE(pEdit->OnMouseMove(20, 4, 0));
    EXPECT_FALSE(pEdit->OnLButtonUp(20, 4, 0));
    EXPECT_NE(pEdit->GetFlags() & KGLSprite::flagKeyFocus, 0u);
    // On the Windows kinds a tap only takes the focus.
    for (uint32_t nKind : {0x1000001u, 0x1000002u, 0x1000003u})
    {
        KSystem::g_infoPlatform.m_dwPlatform = nKind;
        Tap(*pEdit, 4, 4);
    }
    KSystem::g_infoPlatform.m_dwPlatform = 0x2000010;
    ASSERT_TRUE(WaitForPrompts());
    // Still the one prompt from the cancelled tap: neither the drag nor the taps on the Windows
    // kinds asked.
    EXPECT_EQ(s.nCalls, 1);
    root.DetachChild(pEdit);
}

TEST_F(SpriteEditPrompt, AnEditDeletedMeanwhileGetsNothing)
{
    PromptSeen &s = PromptSeen::Get();
    // A manual-reset event holds the prompt open until the test allows it to go on; TearDown
    // closes the handle.
    s.hGo = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.answer = L"late";
    Root root;
    KGLImage view;
    ASSERT_EQ(view.CreateImage(80, 32, formatARGB, 32, bufferOnMemory, 1, 0), 0);
    // Made with new and kept out of m_edits, since the test deletes it itself.
    auto *pEdit = new KGLSpriteEdit;
    pEdit->AttachImage(&view, nullptr);
    pEdit->SetText(L"gone");
    root.AttachChild(pEdit);
    Tap(*pEdit, 4, 4);
    ASSERT_EQ(::WaitForSingleObject(s.hAsked, 10000), WAIT_OBJECT_0);
    // hAsked has been signalled and hGo has not, so the prompt is surely still running when the
    // edit goes.
    delete pEdit;
    EXPECT_EQ(root.GetChildCount(), 0u);
    ::SetEvent(s.hGo);
    // The late answer finds no edit to receive it, and the running count must still drop to zero.
    EXPECT_TRUE(WaitForPrompts());
    EXPECT_EQ(s.nCalls, 1);
}

//
// The edit menu on a real window
//

void CALLBACK EndMenuTimer(HWND, UINT, UINT_PTR, DWORD)
{
    ::EndMenu();
}

TEST(SpriteEditMenuLive, OpensOnTheWindowAndCancels)
{
    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    KGLSprite panel;
    panel.SetPosition(30, 20);
    window.AttachChild(&panel);
    KGLImage view;
    ASSERT_EQ(view.CreateImage(120, 40, formatARGB, 32, bufferOnMemory, 1, 0), 0);
    auto *pEdit = new KGLSpriteEdit;
    pEdit->AttachImage(&view, nullptr);
    pEdit->SetText(L"menu");
    // The edit sits below a panel and not directly in the window, so opening the menu has to look
    // further up for the window sprite.
    panel.AttachChild(pEdit);
    ASSERT_EQ(window.CreateWindow(L"edit menu", 240, 160, 0, nullptr), 0);
    HWND hWnd = window.GetWindowHandle();
    ASSERT_NE(hWnd, nullptr);
    ::ShowWindow(hWnd, SW_SHOW);

    // A thread timer on the UI thread dismisses the menu, again and again
    // in case it fires before the menu is up.
    const UINT_PTR nTimer = (UINT_PTR)window.CallMethodOnUIThread(
        [](KGLGenericWindow *, void *) { return (int)::SetTimer(nullptr, 0, 150, &EndMenuTimer); }, nullptr);
    // A timer without a window belongs to the thread that set it, which is why it was set through
    // CallMethodOnUIThread. The menu's own message loop dispatches it while the menu is open.
    ASSERT_NE(nTimer, 0u);
    EXPECT_TRUE(pEdit->OnRButtonUp(10, 10, 0));
    NSLObject *pMenu = pEdit->GetContextMenu();
    ASSERT_NE(pMenu, nullptr);
    KGLWindowMenu *pWindowMenu = (KGLWindowMenu *)pMenu->DynamicCast(&KGLWindowMenu::m_RuntimeClass);
    ASSERT_NE(pWindowMenu, nullptr);
    // Eight entries with the separator, the same as the records checked in EditMenuRecords.
    EXPECT_EQ(pWindowMenu->GetItemCount(), 8u);
    EXPECT_NE(pWindowMenu->GetMenuHandle(), nullptr);
    EXPECT_NE(pEdit->GetFlags() & KGLSprite::flagKeyFocus, 0u);
    // The popup comes up on the window's thread and goes again.
    const DWORD dwUIThread = ::GetWindowThreadProcessId(hWnd, nullptr);
    // "#32768" is the Win32 window class of popup menus. The thread check keeps a menu of another
    // program from being taken for this one.
    auto menuUp = [&] {
        HWND hPopup = ::FindWindowW(L"#32768", nullptr);
        return hPopup != nullptr && ::IsWindowVisible(hPopup) &&
               ::GetWindowThreadProcessId(hPopup, nullptr) == dwUIThread;
    };
    bool bSeen = false;
    // Looks every few milliseconds, well within the 150 of the timer, so the popup is seen before
    // it is dismissed.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; !bSeen && ::GetTickCount64() < nDeadline;)
    {
        bSeen = menuUp();
        if (!bSeen)
            ::Sleep(5);
    }
    EXPECT_TRUE(bSeen);
    bool bGone = false;
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; !bGone && ::GetTickCount64() < nDeadline;)
    {
        bGone = !menuUp();
        if (!bGone)
            ::Sleep(5);
    }
    EXPECT_TRUE(bGone);
    // Like setting it, stopping a thread timer must happen on its own thread. The call hands back
    // the lambda's result, so it has run by then and the address of the local nTimer stays valid.
    window.CallMethodOnUIThread(
        [](KGLGenericWindow *, void *pTimer) {
            ::KillTimer(nullptr, *static_cast<const UINT_PTR *>(pTimer));
            return 0;
        },
        const_cast<UINT_PTR *>(&nTimer));
    // A right press closes the menu.
    EXPECT_TRUE(pEdit->OnRButtonDown(4, 4, 0));
    EXPECT_EQ(pEdit->GetContextMenu(), nullptr);
    delete pEdit;
    window.CloseWindow();
}

} // namespace
