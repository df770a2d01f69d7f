// The edit sprite's text model: line table, selection, editing with undo
// and redo, the input filter, search and word classes, bookmarks, the
// description option tag, the two style readers, the clipboard, the saved
// form and duplication.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "tests/kovaraglx/sprite/edit_style_fixture.h"
#include "tests/kovaraglx/sprite/edit_test_support.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/text_style_fixtures.h"
#include "win32/kovaragl/window/kgl_clipboard.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
using edit_test::CountingListener;
using edit_test::EditProbe;
using edit_test::Str;

namespace {

// These edits have no view, so they have no rows. The text, line table, selection and undo stacks
// work without them, and the results don't depend on a font.
class SpriteEdit : public edit_test::EditFixture
{
protected:
    // A multi-line edit without a view (no layout) holding the text.
    EditProbe *Model(const wchar_t *pwszText, uint32_t nFlags = 0x33) { return MakeEdit(0, 0, nFlags, pwszText); }
    // The result has at least one entry, since an empty text still counts as one line starting at
    // 0.
    static std::vector<uint32_t> Lines(KGLSpriteEdit &edit)
    {
        std::vector<uint32_t> starts;
        for (uint32_t i = 0; i < edit.GetLineCount(); ++i)
            starts.push_back(edit.GetLineStart(i));
        return starts;
    }
    static std::wstring Selected(KGLSpriteEdit &edit)
    {
        KSystem::KString s;
        edit.GetSelectedText(s);
        return Str(s);
    }
};

TEST_F(SpriteEdit, LineTableFollowsEveryBreakForm)
{
    // CR LF counts as one break, so "b" in the second case starts at 3. A lone CR or LF is a break
    // too, and one at the end of the text opens an empty last line.
    struct Case
    {
        const wchar_t *pwszText;
        std::vector<uint32_t> starts;
    } cases[] = {
        {L"", {0}}, {L"a\r\nb", {0, 3}}, {L"a\n", {0, 2}}, {L"a\rb\nc", {0, 2, 4}}, {L"\n\n", {0, 1, 2}}, {L"abc", {0}},
    };
    for (const Case &c : cases)
    {
        EditProbe *pEdit = Model(c.pwszText);
        EXPECT_EQ(Lines(*pEdit), c.starts) << (const char *)KSystem::KString(c.pwszText).ToUTF8().GetBuffer();
    }
    EditProbe *pEdit = Model(L"ab\ncd\r\nef");
    EXPECT_EQ(pEdit->GetLineFromIndex(0), 0u);
    EXPECT_EQ(pEdit->GetLineFromIndex(2), 0u);
    EXPECT_EQ(pEdit->GetLineFromIndex(3), 1u);
    EXPECT_EQ(pEdit->GetLineFromIndex(6), 1u);
    EXPECT_EQ(pEdit->GetLineFromIndex(7), 2u);
    EXPECT_EQ(pEdit->GetLineFromIndex(100), 2u);
    // Past the last line: the text length.
    EXPECT_EQ(pEdit->GetLineStart(3), 9u);
    EXPECT_EQ(pEdit->GetLineStart(50), 9u);
    // The length includes the break: "c", "d", CR and LF make 4. The last line has no break, so it
    // counts 2.
    EXPECT_EQ(pEdit->GetLineLength(1), 4u);
    EXPECT_EQ(pEdit->GetLineLength(2), 2u);
    KSystem::KString line;
    // The last argument is an offset inside the line, so 1 skips the "c". An offset past the end
    // of the line gives an empty text.
    pEdit->GetLineText(line, 1, 1);
    EXPECT_EQ(Str(line), L"d\r\n");
    pEdit->GetLineText(line, 2, 9);
    EXPECT_EQ(Str(line), L"");
}

TEST_F(SpriteEdit, SetSelectionOrdersAndClamps)
{
    // -1 means the text end, and larger values are cut to 10. The start and end come out in order,
    // while the caret keeps its own side: {15, 3} gives 3 to 10 with the caret at 3. The signed
    // 64-bit type holds -1 beside any 32-bit index.
    struct Case
    {
        int64_t anchor, caret;
        uint32_t start, end, caretAt;
    } cases[] = {
        {5, 2, 2, 5, 2},    {2, 5, 2, 5, 5},   {-1, -1, 10, 10, 10},
        {0, -1, 0, 10, 10}, {15, 3, 3, 10, 3}, {12, 14, 10, 10, 10},
    };
    EditProbe *pEdit = Model(L"0123456789");
    for (const Case &c : cases)
    {
        pEdit->SetSelection(c.anchor, c.caret);
        // 99 lies outside the text, so a value that GetSelection leaves unset would show.
        uint32_t s = 99, e = 99;
        pEdit->GetSelection(&s, &e);
        EXPECT_EQ(s, c.start) << c.anchor << "," << c.caret;
        EXPECT_EQ(e, c.end) << c.anchor << "," << c.caret;
        EXPECT_EQ(pEdit->GetCaretPosition(), c.caretAt) << c.anchor << "," << c.caret;
    }
}

TEST_F(SpriteEdit, TypingMergesIntoOneUndoRecord)
{
    EditProbe *pEdit = Model(L"");
    CountingListener listener;
    // The edit refers to this local listener until the test detaches it at the end.
    pEdit->SetEditListener(&listener);
    for (const wchar_t *p : {L"a", L"b", L"c"})
        pEdit->ReplaceSelection(p);
    EXPECT_EQ(Str(pEdit->GetText()), L"abc");
    // Each letter starts where the one before it ended, so the three insertions share one record.
    ASSERT_EQ(pEdit->GetUndoCount(), 1u);
    auto *pRecord = static_cast<KGLSpriteEdit::UndoRecord *>(pEdit->GetLastUndoObject());
    // The record describes the new text by its range, 0 to 3, and keeps the text that was
    // replaced. Nothing was replaced here, so the kept text is empty.
    EXPECT_EQ(pRecord->m_nStart, 0u);
    EXPECT_EQ(pRecord->m_nEnd, 3u);
    EXPECT_EQ(pRecord->m_strText.GetLength(), 0);
    // Merging affects the undo record only: the listener still hears of each of the three changes.
    EXPECT_EQ(listener.m_nText, 3);
    // One Undo takes back all three letters and moves the record to the redo stack; Redo moves it
    // back, and the undo count is 1 again.
    pEdit->Undo();
    EXPECT_EQ(Str(pEdit->GetText()), L"");
    EXPECT_EQ(pEdit->GetRedoCount(), 1u);
    pEdit->Redo();
    EXPECT_EQ(Str(pEdit->GetText()), L"abc");
    EXPECT_EQ(pEdit->GetUndoCount(), 1u);
    // A new edit after an undo empties the redo stack.
    pEdit->Undo();
    pEdit->ReplaceSelection(L"x");
    EXPECT_EQ(pEdit->GetRedoCount(), 0u);
    EXPECT_FALSE(pEdit->CanRedo());
    pEdit->SetEditListener(nullptr);
}

TEST_F(SpriteEdit, UndoStackKeepsTheLimitPlusOne)
{
    EditProbe *pEdit = Model(L"");
    // Each insertion at 0 starts before the last one ends: none merge.
    for (int i = 0; i < 300; ++i)
    {
        // The caret is put back to 0 each time, because it would otherwise stand behind the new
        // letter and the next insertion would merge.
        pEdit->SetSelection(0, 0);
        pEdit->ReplaceSelection(L"x");
    }
    EXPECT_EQ(pEdit->GetTextLength(), 300u);
    // With a limit of 256 the stack holds 257 records, so 300 insertions lose the first 300 - 257
    // = 43.
    EXPECT_EQ(pEdit->GetUndoCount(), 257u);
    while (pEdit->CanUndo())
        pEdit->Undo();
    // The oldest 43 edits are gone for good.
    EXPECT_EQ(pEdit->GetTextLength(), 43u);
    // Each undone record went over to the redo stack, which holds all 257 of them.
    EXPECT_EQ(pEdit->GetRedoCount(), 257u);
}

TEST_F(SpriteEdit, ReadOnlyStopsEditsButNotCopyOrUndo)
{
    EditProbe *pEdit = Model(L"abc", 0x33 | KGLSpriteEdit::styleReadOnly);
    pEdit->SetSelection(0, 2);
    // Three ways to change the text are tried on a selection that holds "ab", and none may touch
    // it.
    pEdit->ReplaceSelection(L"z");
    pEdit->Clear();
    pEdit->Cut();
    EXPECT_EQ(Str(pEdit->GetText()), L"abc");
    EXPECT_FALSE(pEdit->CanCut());
    EXPECT_FALSE(pEdit->CanPaste());
    EXPECT_TRUE(pEdit->CanCopy());
    // The clipboard gets a marker after the refused Cut, so the "ab" read below can only have come
    // from Copy.
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"-"));
    pEdit->Copy();
    KSystem::KString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_EQ(Str(clip), L"ab");
}

TEST_F(SpriteEdit, FilterInputPerFlag)
{
    // The input holds one sample of each group the flags treat apart: letters of both cases,
    // digits, a tab, a break, signs and a character beyond 8 bits.
    const wchar_t *pwszInput = L"aZ09\t\r\n-+\x3042";
    // Without flags the tab and the break are dropped. The accept flags bring them back, even
    // beside styleDeny8bitChar. styleNumber is stronger: with 0x30, the return and tab bits, only
    // the digits remain.
    struct Case
    {
        uint32_t nFlags;
        const wchar_t *pwszKept;
    } cases[] = {
        {0, L"aZ09-+\x3042"},
        {KGLSpriteEdit::styleAcceptTab | KGLSpriteEdit::styleAcceptReturn, L"aZ09\t\r\n-+\x3042"},
        {KGLSpriteEdit::styleNumber | 0x30, L"09"},
        {KGLSpriteEdit::styleDenyMbChar, L"aZ09-+"},
        {KGLSpriteEdit::styleDeny8bitChar, L"\x3042"},
        {KGLSpriteEdit::styleDeny8bitChar | KGLSpriteEdit::styleAcceptTab, L"\t\x3042"},
        {KGLSpriteEdit::styleDeny8bitChar | KGLSpriteEdit::styleAcceptReturn, L"\r\n\x3042"},
        {KGLSpriteEdit::styleDenyNumber, L"aZ-+\x3042"},
        {KGLSpriteEdit::styleDenyAlphabet, L"09-+\x3042"},
    };
    for (const auto &c : cases)
    {
        EditProbe *pEdit = Model(L"", c.nFlags);
        KSystem::KString text(pwszInput);
        pEdit->FilterInput(text);
        EXPECT_EQ(Str(text), c.pwszKept) << std::hex << c.nFlags;
    }
    // The listener's filter comes first and its result is filtered.
    EditProbe *pEdit = Model(L"", KGLSpriteEdit::styleNumber);
    CountingListener listener;
    listener.m_bReplace = true;
    listener.m_replacement = L"x1y2";
    pEdit->SetEditListener(&listener);
    // "777" would pass the number filter unchanged, so the result "12" shows that the listener's
    // "x1y2" replaced it before the flags were applied.
    KSystem::KString text(L"777");
    pEdit->FilterInput(text);
    EXPECT_EQ(Str(text), L"12");
    EXPECT_EQ(listener.m_nFilter, 1);
    pEdit->SetEditListener(nullptr);
}

TEST_F(SpriteEdit, PasteFiltersAndUndoesWithTheReplacedText)
{
    EditProbe *pEdit = Model(L"hello");
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"XY"));
    EXPECT_TRUE(pEdit->CanPaste());
    // The selection is "el". The pasted text takes its place, and the caret goes behind it, at 1 +
    // 2 = 3.
    pEdit->SetSelection(1, 3);
    pEdit->Paste();
    EXPECT_EQ(Str(pEdit->GetText()), L"hXYlo");
    EXPECT_EQ(pEdit->GetCaretPosition(), 3u);
    pEdit->Undo();
    EXPECT_EQ(Str(pEdit->GetText()), L"hello");
    // Undo brings back the replaced letters but leaves no selection, whatever was selected before
    // the paste.
    uint32_t s = 0, e = 0;
    pEdit->GetSelection(&s, &e);
    EXPECT_EQ(s, e);
    pEdit->Redo();
    EXPECT_EQ(Str(pEdit->GetText()), L"hXYlo");

    // Digits only into a number field; nothing of a Japanese word into a
    // field that denies multi-byte characters, and no record.
    EditProbe *pNumber = Model(L"", KGLSpriteEdit::styleNumber);
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"a1b2c3"));
    pNumber->Paste();
    EXPECT_EQ(Str(pNumber->GetText()), L"123");
    EditProbe *pAscii = Model(L"", KGLSpriteEdit::styleDenyMbChar);
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"\x65E5\x672C\x8A9E"));
    pAscii->Paste();
    EXPECT_EQ(Str(pAscii->GetText()), L"");
    // When the filter leaves nothing and nothing was selected, no undo step may appear that would
    // do nothing.
    EXPECT_EQ(pAscii->GetUndoCount(), 0u);
    // An empty clipboard text pushes nothing either.
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L""));
    pEdit->Paste();
    // The one record is the earlier paste, which Redo put back on the undo stack.
    EXPECT_EQ(pEdit->GetUndoCount(), 1u);
}

TEST_F(SpriteEdit, ClipboardCarriesBothFormatsAndReadsAnsiText)
{
    EditProbe *pEdit = Model(L"one\ntwo\x3042");
    // Characters 4 to 8 are the whole second line, including one beyond ASCII.
    pEdit->SetSelection(4, 8);
    pEdit->Copy();
    // The clipboard is opened directly to see which formats are there. It has to be closed again
    // before the next Copy, since only one opener can hold it at a time.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    HANDLE hUnicode = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(hUnicode, nullptr);
    // The wstring copies the characters while the block is locked; the pointer must not be used
    // after GlobalUnlock.
    EXPECT_EQ(std::wstring((const wchar_t *)GlobalLock(hUnicode)), L"two\x3042");
    GlobalUnlock(hUnicode);
    CloseClipboard();
    // With an empty selection the caret's whole line, break included.
    pEdit->SetSelection(1, 1);
    pEdit->Copy();
    KSystem::KString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_EQ(Str(clip), L"one\n");

    // ANSI-only text in the system code page (Shift-JIS under the test's
    // Japanese locale) is converted.
    const bool bJapanese = GetACP() == 932;
    const char *pszAnsi = bJapanese ? "ab\x82\xa0" : "ab!";
    ASSERT_TRUE(OpenClipboard(nullptr));
    // Removes the Unicode text left by the last Copy, so that the paste below works from the
    // CF_TEXT block.
    EmptyClipboard();
    // The clipboard needs a movable block, with room for the closing zero. Once SetClipboardData
    // succeeds the system owns the block, so the test doesn't free it.
    HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, std::strlen(pszAnsi) + 1);
    ASSERT_NE(hBlock, nullptr);
    std::memcpy(GlobalLock(hBlock), pszAnsi, std::strlen(pszAnsi) + 1);
    GlobalUnlock(hBlock);
    ASSERT_NE(SetClipboardData(CF_TEXT, hBlock), nullptr);
    CloseClipboard();
    EditProbe *pTarget = Model(L"");
    pTarget->Paste();
    EXPECT_EQ(Str(pTarget->GetText()), bJapanese ? L"ab\x3042" : L"ab!");
}

TEST_F(SpriteEdit, PasswordTextNeverLeavesTheField)
{
    EditProbe *pEdit = Model(L"secret", KGLSpriteEdit::stylePassword);
    // The whole text is selected, so Copy and Cut are refused because of the style and not for
    // lack of a selection.
    pEdit->SetSelection(0, -1);
    EXPECT_FALSE(pEdit->CanCopy());
    EXPECT_FALSE(pEdit->CanCut());
    // The marker shows that none of the three calls wrote to the clipboard, not even an empty
    // text.
    ASSERT_TRUE(UI::Clipboard::SetPlaneText(L"before"));
    pEdit->Copy();
    pEdit->Cut();
    pEdit->CopyToClipboard();
    KSystem::KString clip;
    ASSERT_TRUE(UI::Clipboard::GetPlaneText(clip));
    EXPECT_EQ(Str(clip), L"before");
    EXPECT_EQ(Str(pEdit->GetText()), L"secret");

    // The saved form holds an empty text.
    KSystem::KSmartBuffer buffer;
    ASSERT_EQ(pEdit->SaveObject(&buffer), 0);
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    const std::string all(bytes.begin(), bytes.end());
    // Searches for "sec" as 16-bit characters, which puts a zero byte between the letters. The
    // length 5 is given because the string would otherwise end at the first zero.
    EXPECT_EQ(all.find(std::string("s\0e\0c", 5)), std::string::npos);
    // Loading reads from the current position, so the stream goes back to its start first.
    buffer.Seek(0, 0);
    KGLSpriteEdit loaded;
    ASSERT_EQ(loaded.LoadObject(&buffer), 0);
    EXPECT_EQ(loaded.GetTextLength(), 0u);
}

TEST_F(SpriteEdit, FindSearchesBothWaysCaseBlindAndByWord)
{
    EditProbe *pEdit = Model(L"Foo bar foo_bar FOO");
    // "foo" stands at 0 as "Foo", at 8 inside "foo_bar", and at 16 as "FOO". A search leaves out a
    // match at its own index: from 0, ignoring case, it finds 8 and not 0. The caret ends behind
    // the match going forward and before it going backward.
    struct Case
    {
        uint32_t index;
        const wchar_t *pwszText;
        uint32_t nFlags;
        bool bFound;
        uint32_t start, end, caret;
    } cases[] = {
        {0, L"foo", 0, true, 8, 11, 11},
        {0, L"foo", KGLSpriteEdit::findNoCase, true, 8, 11, 11},
        {9, L"foo", KGLSpriteEdit::findNoCase, true, 16, 19, 19},
        {19, L"foo", KGLSpriteEdit::findBackward, true, 8, 11, 8},
        {16, L"FOO", KGLSpriteEdit::findBackward, false, 0, 0, 0},
        {8, L"Foo", KGLSpriteEdit::findBackward, true, 0, 3, 0},
        // Whole word: "foo" inside "foo_bar" is no word of its own.
        {1, L"foo", KGLSpriteEdit::findWholeWord | KGLSpriteEdit::findNoCase, true, 16, 19, 19},
        {0, L"bar", KGLSpriteEdit::findWholeWord, true, 4, 7, 7},
        {19, L"bar", KGLSpriteEdit::findWholeWord | KGLSpriteEdit::findBackward, true, 4, 7, 4},
        {0, L"", 0, false, 0, 0, 0},
        {0, L"zzz", 0, false, 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        // Each case starts from an empty selection at 0, so no result can be left over from the
        // case before.
        pEdit->SetSelection(0, 0);
        EXPECT_EQ(pEdit->Find(c.index, c.pwszText, c.nFlags), c.bFound) << c.index << " " << c.nFlags;
        // The selection is checked after a hit only; the zeros in the failing cases are fillers.
        if (!c.bFound)
            continue;
        uint32_t s = 0, e = 0;
        pEdit->GetSelection(&s, &e);
        EXPECT_EQ(s, c.start) << c.index << " " << c.nFlags;
        EXPECT_EQ(e, c.end) << c.index << " " << c.nFlags;
        EXPECT_EQ(pEdit->GetCaretPosition(), c.caret) << c.index << " " << c.nFlags;
    }
}

TEST_F(SpriteEdit, FindNextSeesAMatchAtTheSelectionEnd)
{
    // The caret at 0 and no selection: the match at the very start.
    EditProbe *pEdit = Model(L"abc abc");
    // Find leaves out a match at its own index, but FindNext has to take the one right at the
    // caret, so a search in a fresh text finds its first word.
    EXPECT_TRUE(pEdit->FindNext(L"abc", 0));
    EXPECT_EQ(Selected(*pEdit), L"abc");
    uint32_t s = 0, e = 0;
    pEdit->GetSelection(&s, &e);
    EXPECT_EQ(s, 0u);
    EXPECT_TRUE(pEdit->FindNext(L"abc", 0));
    pEdit->GetSelection(&s, &e);
    EXPECT_EQ(s, 4u);
    // The match at 4 to 7 is the last one, so the search fails without starting over. The
    // selection has to stay there, or the backward search below would not land on 0.
    EXPECT_FALSE(pEdit->FindNext(L"abc", 0));
    // Backward from the selection start.
    EXPECT_TRUE(pEdit->FindNext(L"abc", KGLSpriteEdit::findBackward));
    pEdit->GetSelection(&s, &e);
    EXPECT_EQ(s, 0u);

    EditProbe *pThree = Model(L"aaa");
    // The next "a" begins exactly where the selection ends, at 1. Starting one character later
    // would skip to 2.
    pThree->SetSelection(0, 1);
    EXPECT_TRUE(pThree->FindNext(L"a", 0));
    pThree->GetSelection(&s, &e);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(e, 2u);
    // Whole word at the start of the text.
    EditProbe *pWord = Model(L"if x");
    EXPECT_TRUE(pWord->FindNext(L"if", KGLSpriteEdit::findWholeWord));
    EXPECT_EQ(Selected(*pWord), L"if");
}

TEST_F(SpriteEdit, CharClassesAndWordBounds)
{
    EditProbe *pEdit = Model(L"ab12_? +-(x)\x3042\x3044\x30A2 \x3000\x3000");
    // Many entries sit on the two sides of a range edge: 0x3093 is the last of class 6 and 0x3094
    // falls to 9, and 0xFF5A is in class 5 while 0xFF5B is not. Class 9 also takes 0x4E00 and
    // 0x00E9.
    struct Case
    {
        uint32_t ch;
        int cls;
    } cases[] = {
        {0, 0},      {32, 0},     {'a', 1},    {'Z', 1},    {'5', 1},    {'?', 1},    {'@', 1},    {'_', 1},
        {'!', 2},    {'.', 2},    {'\\', 2},   {'~', 2},    {127, 2},    {'"', 3},    {'(', 3},    {';', 3},
        {'}', 3},    {0x3000, 4}, {0xFF10, 9}, {0xFF11, 5}, {0xFF5A, 5}, {0xFF5B, 9}, {0x3041, 6}, {0x3093, 6},
        {0x3094, 9}, {0x30A1, 7}, {0x30F6, 7}, {0x3001, 8}, {0x30FC, 8}, {0x4E00, 9}, {0x00E9, 9},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pEdit->GetCharClass(c.ch), c.cls) << std::hex << c.ch;
    uint32_t s = 0, e = 0;
    // A word is a run of one class around the index. The underscore and the question mark are in
    // class 1 like letters and digits, so the run from 0 ends at the space at 6.
    pEdit->GetWordBounds(&s, &e, 2);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 6u);
    // Two characters of class 6 stand at 12 and 13. The one at 14 is of class 7 and ends the word
    // although no space lies between them.
    pEdit->GetWordBounds(&s, &e, 12);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(e, 14u);
    // An index past the end gives an empty range at the text length.
    pEdit->GetWordBounds(&s, &e, 100);
    EXPECT_EQ(s, pEdit->GetTextLength());
    EXPECT_EQ(e, pEdit->GetTextLength());
}

TEST_F(SpriteEdit, BookmarksFollowEditsAndStaySorted)
{
    EditProbe *pEdit = Model(L"0123456789abcdef");
    // The edit takes over the bookmark and deletes it when its text is removed, so pTen must not
    // be used after the second Clear.
    auto *pTen = new KGLSpriteEdit::Bookmark(10);
    pEdit->AddBookmark(pTen);
    pEdit->SetSelection(2, 5);
    pEdit->Clear();
    // Removing the three characters 2 to 5 in front of the bookmark moves it from 10 to 7. The
    // next Clear covers 5 to 9, and the bookmark goes with the text.
    EXPECT_EQ(pTen->m_nPosition, 7u);
    pEdit->SetSelection(5, 9);
    pEdit->Clear();
    EXPECT_EQ(pEdit->GetBookmarkCount(), 0u);

    // Insertion by position; the others move with inserted text.
    for (uint32_t p : {5u, 1u, 3u, 3u, 9u})
        pEdit->AddBookmark(new KGLSpriteEdit::Bookmark(p));
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < pEdit->GetBookmarkCount(); ++i)
        positions.push_back(pEdit->GetBookmarkAt(i)->m_nPosition);
    EXPECT_EQ(positions, (std::vector<uint32_t>{1, 3, 3, 5, 9}));
    // There are five bookmarks, so index 5 is the first one out of range.
    EXPECT_EQ(pEdit->GetBookmarkAt(5), nullptr);
    // The result is an index in the list and not a position: the bookmark at 5 has index 3. The
    // end is exclusive, so the range 6 to 9 misses the one at 9.
    EXPECT_EQ(pEdit->FindBookmarkInRange(4, 9), 3);
    EXPECT_EQ(pEdit->FindBookmarkInRange(6, 9), -1);
    // Two characters go in at 4. The bookmark at 5 moves to 7, while the one at 3 lies before the
    // insertion and stays.
    pEdit->SetSelection(4, 4);
    pEdit->ReplaceSelection(L"xx");
    EXPECT_EQ(pEdit->GetBookmarkAt(3)->m_nPosition, 7u);
    EXPECT_EQ(pEdit->GetBookmarkAt(1)->m_nPosition, 3u);
    EXPECT_EQ(pEdit->IndexOfBookmark(pEdit->GetBookmarkAt(4)), 4);
    // A bookmark that is not in the list (the one the second Clear deleted
    // may share its address with a newer one, so a stranger is asked).
    KGLSpriteEdit::Bookmark stranger(4);
    EXPECT_EQ(pEdit->IndexOfBookmark(&stranger), -1);
    pEdit->RemoveBookmarkAt(0);
    EXPECT_EQ(pEdit->GetBookmarkCount(), 4u);
    pEdit->RemoveAllBookmarks();
    EXPECT_EQ(pEdit->GetBookmarkCount(), 0u);

    // The array grows to max(capacity x 1.5 + 7, count + 8), rounded
    // down to a multiple of 8.
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 40; ++i)
    {
        pEdit->AddBookmark(new KGLSpriteEdit::Bookmark(0));
        if (capacities.empty() || capacities.back() != pEdit->BookmarkCapacity())
            capacities.push_back(pEdit->BookmarkCapacity());
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t>{8, 16, 24, 40}));
}

TEST_F(SpriteEdit, OptionTagSwitchesFlagsAndTabPitch)
{
    EditProbe *pEdit = Model(L"", 0x33);
    KSystem::KXMLDocument document;
    document.ParseText(L"<r><option deny='return  alphabet\x3000mbchar other' wordwrap='0' tab='0x20' "
                       L"auto_indent='1' line_tab_indent='2'/><option accept='return' deny='tab number 8bit_char'/>"
                       L"<option wordwrap='5'/><other/></r>",
                       nullptr);
    KSystem::KXMLDocument *pRoot = document.GetChild(L"r");
    ASSERT_NE(pRoot, nullptr);
    // The children are read in turn into the same edit, so each result builds on the flags that
    // the tag before it left.
    pEdit->ReadXMLTag(pRoot->GetChildAt(0), 0);
    // U+3000 separates nothing: "alphabet\x3000mbchar" is one unknown word.
    EXPECT_EQ(pEdit->GetEditStyle().nFlags, 0x21u | 0x40 | 0x80);
    EXPECT_EQ(pEdit->GetEditStyle().text.context.pitchTab, 0x20);
    pEdit->ReadXMLTag(pRoot->GetChildAt(1), 0);
    // Accepting the return sets 0x10 again and denying the tab clears 0x20, so 0x21 becomes 0x11.
    // The indent bits stay because this tag doesn't name them.
    EXPECT_EQ(pEdit->GetEditStyle().nFlags, 0x11u | 0x40 | 0x80 | 0x2000 | 0x4000);
    pEdit->ReadXMLTag(pRoot->GetChildAt(2), 0);
    // Any value but 0 turns word wrap on. The tab pitch from the first tag stays when the
    // attribute is absent.
    EXPECT_EQ(pEdit->GetEditStyle().nFlags & 2u, 2u);
    EXPECT_EQ(pEdit->GetEditStyle().text.context.pitchTab, 0x20);
    // Any other tag goes to the base alone.
    EXPECT_NE(pEdit->ReadXMLTag(pRoot->GetChildAt(3), 0), 0);
}

TEST_F(SpriteEdit, StyleReadersAndTheirDefaults)
{
    KSystem::KXMLDocument document;
    document.ParseText(L"<s><font face='Body' size='20'/><text color='0x123456'/>"
                       L"<sel_text color='0x00FF00'/>"
                       L"<edit flags='multi_line read_only  style_password bogus underbar_caret' "
                       L"caret_interval='500' sel_back_color='0xFF102030'/>"
                       L"<ime_font face='Ime' size='12'/></s>",
                       nullptr);
    KGLSpriteEdit::EditStyle style;
    // The style's font faces are plain pointers, so the readers hand the names back in strings
    // that the caller owns.
    KSystem::KString face, imeFace;
    ReadEditStyle(style, face, imeFace, *document.GetChild(L"s"));
    EXPECT_EQ(Str(face), L"Body");
    EXPECT_EQ(style.text.font.size, 20);
    // A colour written with six digits is given full opacity; sel_back_color below brings its own.
    EXPECT_EQ(style.text.decoration.rgbaBody, 0xFF123456u);
    EXPECT_EQ(style.selDecoration.rgbaBody, 0xFF00FF00u);
    // Double spaces in the list do no harm, the name with the "style_" prefix is accepted, and the
    // unknown word is skipped. The last bit, 0x10000000, comes from the ime_font tag and not from
    // the list.
    EXPECT_EQ(style.nFlags, 0x1u | 0x100 | 0x20000 | 0x100000 | 0x10000000);
    EXPECT_EQ(style.widthCaret, 1);
    EXPECT_EQ(style.msecCaretInterval, 500u);
    EXPECT_EQ(style.rgbaCaret, 0xFFFFFFFFu);
    EXPECT_EQ(style.rgbaSelBack, 0xFF102030u);
    EXPECT_EQ(Str(imeFace), L"Ime");
    EXPECT_EQ(style.imeFont.size, 12);

    KSystem::KXMLDocument old;
    old.ParseText(L"<s><arrange type='single'/><font face='Old'/>"
                  L"<caret width='3' height='40' color='0x0000FF'/>"
                  L"<edit bottom='19' color='0x112233' sel_color='0x445566'/></s>",
                  nullptr);
    KGLSpriteEdit::EditStyle oldStyle;
    // The size is zeroed first, so the 16 expected below must come from the reader, as the font
    // tag names no size.
    oldStyle.text.font.size = 0;
    KSystem::KString oldFace, oldIme;
    ReadEditTextStyle(oldStyle, oldFace, oldIme, *old.GetChild(L"s"));
    // The type "single" takes 0x01 and 0x10 away from the 0x31 that a description without an
    // arrange tag gets.
    EXPECT_EQ(oldStyle.nFlags, 0x20u);
    EXPECT_EQ(Str(oldFace), L"Old");
    EXPECT_EQ(oldStyle.text.font.size, 16);
    EXPECT_EQ(oldStyle.widthCaret, 3);
    EXPECT_EQ(oldStyle.msecCaretInterval, 0u);
    EXPECT_EQ(oldStyle.rgbaCaret, 0xFF0000FFu);
    // The old form names no back colour for the selection here, so it takes the colour of the
    // caret.
    EXPECT_EQ(oldStyle.rgbaSelBack, 0xFF0000FFu);
    // The bottom is the last line of the field, so the pitch is 19 + 1 = 20. The caret's height of
    // 40 doesn't enter into it.
    EXPECT_EQ(oldStyle.text.context.pitchLine, 20);
    EXPECT_EQ(oldStyle.text.decoration.rgbaBody, 0xFF112233u);
    EXPECT_EQ(oldStyle.selDecoration.rgbaBody, 0xFF445566u);
    EXPECT_EQ(oldStyle.text.context.rectWritable.right, 0x7FFF);
    EXPECT_EQ(oldStyle.text.context.rectWritable.bottom, 0x7FFF);

    KSystem::KXMLDocument bare;
    bare.ParseText(L"<s><caret width='0'/></s>", nullptr);
    KGLSpriteEdit::EditStyle bareStyle;
    KSystem::KString bareFace, bareIme;
    ReadEditTextStyle(bareStyle, bareFace, bareIme, *bare.GetChild(L"s"));
    EXPECT_EQ(bareStyle.nFlags, 0x31u);
    // A caret width of 0 in the old form becomes 2.
    EXPECT_EQ(bareStyle.widthCaret, 2);
}

TEST_F(SpriteEdit, SavedFormHoldsTheStyleAtItsOffsetsAndFourStrings)
{
    EditProbe *pEdit = Model(L"", 0x33);
    KGLSpriteEdit::EditStyle style;
    style.nFlags = 0x223;
    style.widthCaret = 3;
    style.msecCaretInterval = 700;
    style.rgbaCaret = 0xFF112233;
    style.rgbaSelBack = 0xFF445566;
    style.imeFont.styles = 5;
    style.imeFont.size = 21;
    style.nFlags |= KGLSpriteEdit::styleImeFont;
    style.imeFont.face = L"Ime";
    pEdit->SetEditStyle(style);
    pEdit->SetItemName(L"name");
    pEdit->SetText(L"text\x3042");
    // SetText left the caret at 0, so the "!" goes in front of the text. This edit and the
    // bookmark leave an undo record and a mark that the saved form must not contain.
    pEdit->ReplaceSelection(L"!");
    pEdit->AddBookmark(new KGLSpriteEdit::Bookmark(2));

    // The edit's part follows the sprite body of a plain sprite.
    KGLSprite plain;
    const size_t nBody = kglx_test::SavedBytes(plain).size();
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(*pEdit);
    ASSERT_GE(bytes.size(), nBody + 216);
    const uint8_t *p = bytes.data() + nBody;
    // Puts a little-endian word together from bytes, which works at any offset and needs no
    // aligned pointer.
    auto word = [&](size_t offset) {
        return (uint32_t)p[offset] | ((uint32_t)p[offset + 1] << 8) | ((uint32_t)p[offset + 2] << 16) |
               ((uint32_t)p[offset + 3] << 24);
    };
    EXPECT_EQ(word(8), 16u);
    EXPECT_EQ(word(12), 0u);
    EXPECT_EQ(word(84), 0u);
    EXPECT_EQ(word(92), 0xFFFFFFFFu);
    // The flags are 0x223 with the IME font bit added. The caret width, the interval and the two
    // colours follow in the next four words.
    EXPECT_EQ(word(136), 0x10000223u);
    EXPECT_EQ(word(140), 3u);
    EXPECT_EQ(word(144), 700u);
    EXPECT_EQ(word(148), 0xFF112233u);
    EXPECT_EQ(word(152), 0xFF445566u);
    EXPECT_EQ(word(160), 0xFF000000u);
    EXPECT_EQ(word(204), 5u);
    EXPECT_EQ(word(208), 21u);
    EXPECT_EQ(word(212), 0u);
    // Face, IME face, item name and text; nothing after them.
    size_t at = 216;
    std::vector<std::wstring> strings;
    for (int i = 0; i < 4; ++i)
    {
        // Each string is a 32-bit count followed by that many 16-bit units, with no closing zero.
        // The check keeps the count itself inside the data.
        ASSERT_LE(nBody + at + 4, bytes.size());
        const uint32_t n = word(at);
        at += 4;
        std::wstring s;
        for (uint32_t k = 0; k < n; ++k, at += 2)
            s.push_back((wchar_t)(p[at] | (p[at + 1] << 8)));
        strings.push_back(s);
    }
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"Default", L"Ime", L"name", L"!text\x3042"}));
    // Reading four strings must end exactly at the last byte, which shows that neither the undo
    // record nor the bookmark was written.
    EXPECT_EQ(nBody + at, bytes.size());

    kglx_test::FixedStream stream(bytes);
    KGLSpriteEdit loaded;
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_EQ(Str(loaded.GetText()), L"!text\x3042");
    // A loaded edit starts afresh, with the caret at 0 and no undo records or bookmarks.
    EXPECT_EQ(loaded.GetCaretPosition(), 0u);
    EXPECT_EQ(loaded.GetUndoCount(), 0u);
    EXPECT_EQ(loaded.GetBookmarkCount(), 0u);
    EXPECT_EQ(Str(loaded.GetItemName()), L"name");
    const KGLSpriteEdit::EditStyle &got = loaded.GetEditStyle();
    EXPECT_EQ(got.nFlags, 0x10000223u);
    EXPECT_EQ(got.rgbaSelBack, 0xFF445566u);
    EXPECT_EQ(std::wstring(got.text.font.face), L"Default");
    EXPECT_EQ(std::wstring(got.imeFont.face), L"Ime");
    // This compares pointers: a loaded style must refer to the class's own table, as an address
    // from the saved form would mean nothing here.
    EXPECT_EQ(got.text.context.strProhibition, KGLSpriteEdit::m_pwszProhibition);
    EXPECT_EQ(KSystem::KString::TextLength(got.text.context.strProhibition), 44);
}

TEST_F(SpriteEdit, SavedStyleMatchesTheFormBuiltWithPythonStruct)
{
    KGLSpriteEdit::EditStyle style;
    KSystem::KSmartBuffer textForm;
    textForm.Write(text_style_fixtures::kTextStyle, sizeof(text_style_fixtures::kTextStyle));
    textForm.Seek(0, 0);
    ASSERT_EQ(style.text.Read(textForm), 0);
    // The two pointers are set after Read, so that reading the stored style can't replace them.
    style.text.font.face = L"Face";
    style.text.context.strProhibition = KGLSpriteEdit::m_pwszProhibition;
    style.nFlags = 0x10120033;
    style.widthCaret = 3;
    style.msecCaretInterval = 700;
    style.rgbaCaret = 0xFF112233;
    style.rgbaSelBack = 0xFF445566;
    style.selDecoration.nFlags = 1;
    style.selDecoration.rgbaBody = 0xFF0000FF;
    style.selDecoration.rgbaShadow = 0x40404040;
    style.selDecoration.ptShadow = KGLPoint(2, 2);
    style.imeFont.styles = 5;
    style.imeFont.size = 21;
    style.imeFont.face = L"Ime";
    EditProbe *pEdit = Model(L"x");
    pEdit->SetEditStyle(style);
    KGLSprite plain;
    const size_t nBody = kglx_test::SavedBytes(plain).size();
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(*pEdit);
    ASSERT_GE(bytes.size(), nBody + 216);
    // Cuts out just the fixed style block, between the sprite body and the strings. Comparing it
    // whole catches a changed byte in any field, also in those that the offset test above doesn't
    // look at.
    const std::vector<uint8_t> saved(bytes.begin() + (ptrdiff_t)nBody, bytes.begin() + (ptrdiff_t)nBody + 216);
    const std::vector<uint8_t> expected(edit_style_fixture::kEditStyle, edit_style_fixture::kEditStyle + 216);
    EXPECT_EQ(saved, expected);
}

TEST_F(SpriteEdit, DamagedStreamsAreRefusedAndChangeNothing)
{
    EditProbe *pEdit = Model(L"abc");
    const std::vector<uint8_t> good = kglx_test::SavedBytes(*pEdit);
    KGLSprite plain;
    const size_t nStrings = kglx_test::SavedBytes(plain).size() + 216;
    // Each of the four counts in turn made absurd; then every truncation.
    for (int k = 0; k < 4; ++k)
    {
        std::vector<uint8_t> bad = good;
        // Steps over the k strings in front, each 4 bytes of count and 2 bytes per character, to
        // reach the count to damage.
        size_t at = nStrings;
        for (int i = 0; i < k; ++i)
        {
            const uint32_t n = bad[at] | (bad[at + 1] << 8) | (bad[at + 2] << 16) | ((uint32_t)bad[at + 3] << 24);
            at += 4 + 2 * (size_t)n;
        }
        for (int b = 0; b < 4; ++b)
            bad[at + b] = b == 3 ? 0x7F : 0xFF;
        // The damaged count is 0x7FFFFFFF. Loading has to refuse it before asking for that much
        // memory, so the largest request must stay below one mebibyte.
        kglx_test::LargestRequest largest;
        EditProbe *pTarget = Model(L"keep");
        kglx_test::FixedStream stream(bad);
        EXPECT_EQ(pTarget->LoadObject(&stream), 1) << k;
        // A refused load leaves the old text alone, so the new data may be taken over only once it
        // has all been read.
        EXPECT_EQ(Str(pTarget->GetText()), L"keep") << k;
        EXPECT_LT(largest.Largest(), (size_t)1 << 20) << k;
    }
    // Steps of 7 keep the test short while the cuts still fall in the sprite body, the style block
    // and the strings.
    for (size_t n = 0; n < good.size(); n += 7)
    {
        EditProbe *pTarget = Model(L"keep");
        kglx_test::FixedStream stream(good, n);
        EXPECT_EQ(pTarget->LoadObject(&stream), 1) << n;
        EXPECT_EQ(Str(pTarget->GetText()), L"keep") << n;
    }
}

TEST_F(SpriteEdit, ZeroFontSizeNeverMakesAZeroLineHeight)
{
    EditProbe *pEdit = MakeEdit(64, 48, 0x33, L"ab\ncd");
    KGLSpriteEdit::EditStyle style;
    // Both sources of the line height are zero here, and the edit must still arrive at 1 or more.
    style.text.font.size = 0;
    style.text.context.pitchLine = 0;
    pEdit->SetEditStyle(style);
    EXPECT_GE(pEdit->GetLineHeight(), 1);

    std::vector<uint8_t> bytes = kglx_test::SavedBytes(*pEdit);
    KGLSprite plain;
    const size_t nStyle = kglx_test::SavedBytes(plain).size();
    // The words are zeroed in the saved bytes as well, so that LoadObject meets the zeros itself,
    // whatever SetEditStyle made of them before saving.
    for (size_t offset : {nStyle + 8, nStyle + 68})
        for (int b = 0; b < 4; ++b)
            bytes[offset + b] = 0;
    kglx_test::FixedStream stream(bytes);
    EditProbe *pLoaded = MakeEdit(64, 48, 0x33);
    ASSERT_EQ(pLoaded->LoadObject(&stream), 0);
    EXPECT_GE(pLoaded->GetLineHeight(), 1);
    // The divisions by the line height are safe.
    pLoaded->HitTest(5, 5);
    pLoaded->EnsureVisible(4);
    pLoaded->Scroll(3);
    pLoaded->GetLineRowCount(0);
}

TEST_F(SpriteEdit, DuplicateCopiesTheTextButNotNameListenerUndoOrBookmarks)
{
    EditProbe *pEdit = MakeEdit(80, 40, 0x33, L"first\nsecond");
    CountingListener listener;
    pEdit->SetEditListener(&listener);
    pEdit->SetItemName(L"field");
    pEdit->SetSelection(2, 4);
    // Replaces "rs" and so leaves an undo record. The caret stands behind the "X" at 3, and the
    // copy is expected to have it there too.
    pEdit->ReplaceSelection(L"X");
    pEdit->AddBookmark(new KGLSpriteEdit::Bookmark(1));
    std::unique_ptr<KGLObject> pObject(pEdit->Duplicate());
    auto *pCopy = dynamic_cast<KGLSpriteEdit *>(pObject.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(Str(pCopy->GetText()), L"fiXt\nsecond");
    EXPECT_EQ(pCopy->GetCaretPosition(), 3u);
    EXPECT_EQ(pCopy->GetLineCount(), 2u);
    // The copy is laid out as well, with as many rows as the source.
    EXPECT_EQ(pCopy->GetRowCount(), pEdit->GetRowCount());
    EXPECT_EQ(pCopy->GetItemName().GetLength(), 0);
    EXPECT_EQ(pCopy->GetEditListener(), nullptr);
    EXPECT_EQ(pCopy->GetUndoCount(), 0u);
    EXPECT_EQ(pCopy->GetBookmarkCount(), 0u);
    // The face pointers must differ while their texts agree: each edit needs a name of its own
    // that stays valid when the other is destroyed.
    EXPECT_NE(pCopy->GetEditStyle().text.font.face, pEdit->GetEditStyle().text.font.face);
    EXPECT_EQ(std::wstring(pCopy->GetEditStyle().text.font.face), L"Default");
    pEdit->SetEditListener(nullptr);
}

TEST_F(SpriteEdit, CreatedByClassName)
{
    std::unique_ptr<KGLSpriteEdit> pEdit(new KGLSpriteEdit);
    pEdit->SetText(L"abc");
    KSystem::KSmartBuffer records;
    // WriteObject stores the class along with the data, so ReadObject can create the right type
    // without being told.
    ASSERT_EQ(KGLObject::WriteObject(pEdit.get(), &records), 0);
    records.Seek(0, 0);
    KGLObject *pRead = KGLObject::ReadObject(&records);
    // The result gets its owner before the cast is checked, so it is freed even when the assertion
    // leaves the test early.
    std::unique_ptr<KGLObject> owned(pRead);
    auto *pCopy = dynamic_cast<KGLSpriteEdit *>(pRead);
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(Str(pCopy->GetText()), L"abc");
    EXPECT_STREQ(pCopy->GetRuntimeClass()->m_pszClassName, "KovaraGL::KGLSpriteEdit");
}

} // namespace
