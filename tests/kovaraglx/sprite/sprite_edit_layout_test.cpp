// The edit sprite's rows: layout with the box font, wrapping, scrolling,
// the mappings between characters and points, the caret and its blink,
// and the painted picture against a reference built from the same boxes.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "tests/kovaraglx/sprite/edit_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace KovaraGL;
using edit_test::BoxFont;
using edit_test::CountingListener;
using edit_test::EditProbe;
using edit_test::Str;

// Found by argument lookup from the assertions.
namespace KovaraGL {

// Comparing all four fields means a rectangle in the right place but of the wrong size still fails
// a test.
bool operator==(const KGLSpriteEdit::CharRect &a, const KGLSpriteEdit::CharRect &b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// gtest uses this to print a mismatch as numbers, such as (8,0,2,16), instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const KGLSpriteEdit::CharRect &r)
{
    return os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << ")";
}

} // namespace KovaraGL

namespace {

// The two flag sets differ only in bit 0x02, the word wrap bit, so a test that runs both changes
// nothing but the wrapping.
constexpr uint32_t kWrap = 0x33;
constexpr uint32_t kNoWrap = 0x31;

class SpriteEditLayout : public edit_test::EditFixture
{
protected:
    // The -99 fill makes a rectangle that was never written stand out in the failure text. The
    // check is an EXPECT because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    static KGLSpriteEdit::CharRect Rect(KGLSpriteEdit &edit, uint32_t index)
    {
        KGLSpriteEdit::CharRect rc = {-99, -99, -99, -99};
        EXPECT_TRUE(edit.GetCharRect(&rc, index)) << index;
        return rc;
    }
    static std::wstring Lines(int n)
    {
        std::wstring text;
        for (int i = 0; i < n; ++i)
            text += std::to_wstring(i % 10) + (i + 1 < n ? L"\n" : L"");
        return text;
    }
};

TEST_F(SpriteEditLayout, EmptyTextAndTrailingBreak)
{
    // An empty text still gets one row with no characters in it, which gives the caret a line to
    // stand on.
    EditProbe *pEdit = MakeEdit(80, 48, kWrap);
    ASSERT_EQ(pEdit->GetRowCount(), 1u);
    EXPECT_EQ(pEdit->GetRowAt(0)->GetCount(), 0u);
    KGLSpriteEdit::CharRect caret;
    ASSERT_TRUE(pEdit->GetCaretRect(&caret));
    EXPECT_EQ(caret, (KGLSpriteEdit::CharRect{0, 0, 2, 16}));

    pEdit->SetText(L"ab\n");
    // -1 stands for the end of the text. For "ab" and a break that is index 3, the start of an
    // empty second line, so the caret is at y 16.
    pEdit->SetSelection(-1, -1);
    ASSERT_TRUE(pEdit->GetCaretRect(&caret));
    EXPECT_EQ(caret, (KGLSpriteEdit::CharRect{0, 16, 2, 16}));
    // Behind a text without a break: after the last character.
    pEdit->SetText(L"abc");
    pEdit->SetSelection(-1, -1);
    ASSERT_TRUE(pEdit->GetCaretRect(&caret));
    EXPECT_EQ(caret, (KGLSpriteEdit::CharRect{24, 0, 2, 16}));
    EXPECT_EQ(Rect(*pEdit, 1), (KGLSpriteEdit::CharRect{8, 0, 8, 16}));
}

TEST_F(SpriteEditLayout, FontChangeAndHits)
{
    EditProbe *pEdit = MakeEdit(80, 48, kNoWrap, L"ab\ncd");
    // The face list resolves to the stock face; the size sets the line.
    pEdit->SetTextFont(L"NoSuchFace;Default", 20);
    EXPECT_EQ(std::wstring(pEdit->GetEditStyle().text.font.face), L"Default");
    EXPECT_EQ(pEdit->GetLineHeight(), 20);
    EXPECT_EQ(Rect(*pEdit, 3), (KGLSpriteEdit::CharRect{0, 20, 8, 20}));
    // A size of 0 doesn't collapse the rows: the line height stays at the 20 set just before.
    pEdit->SetTextFont(L"Default", 0);
    EXPECT_EQ(pEdit->GetLineHeight(), 20);
    EXPECT_EQ(pEdit->GetCharAdvance(8), 8);

    // The right edge is exclusive: in a view of 80 by 48 the last point inside is (79, 47), and x
    // 80 is already outside.
    EXPECT_TRUE(pEdit->IsHitPoint(79, 47));
    EXPECT_FALSE(pEdit->IsHitPoint(80, 10));
    // At 256 the edit takes no hits at all. The value goes back to 0 before the edit is hidden, so
    // that the last check fails for visibility alone.
    pEdit->SetTransparency(256);
    EXPECT_FALSE(pEdit->IsHitPoint(10, 10));
    pEdit->SetTransparency(0);
    pEdit->SetVisible(false);
    EXPECT_FALSE(pEdit->IsHitPoint(10, 10));
}

TEST_F(SpriteEditLayout, WrappedLineIsOneRowOfSeveralVisualLines)
{
    EditProbe *pEdit = MakeEdit(40, 64, kWrap, L"abcdefghijkl\nxy");
    // Five characters of width 8 fit into 40, so the twelve letters split into 5 + 5 + 2. They
    // remain one row, and only GetLineRowCount tells of the three visual lines.
    ASSERT_EQ(pEdit->GetRowCount(), 2u);
    EXPECT_EQ(pEdit->GetLineRowCount(0), 3u);
    EXPECT_EQ(pEdit->GetLineRowCount(1), 1u);
    EXPECT_EQ(Rect(*pEdit, 5), (KGLSpriteEdit::CharRect{0, 16, 8, 16}));
    // Index 12 is the break and 13 is "x". Its line comes after three visual lines, so y is 3 * 16
    // = 48. Without wrap the same character is at y 16.
    EXPECT_EQ(Rect(*pEdit, 13), (KGLSpriteEdit::CharRect{0, 48, 8, 16}));
    EXPECT_EQ(pEdit->GetTextWidth(), 40);
    // Without wrap the line is one visual line, as wide as its characters.
    EditProbe *pWide = MakeEdit(40, 64, kNoWrap, L"abcdefghijkl\nxy");
    EXPECT_EQ(pWide->GetLineRowCount(0), 1u);
    EXPECT_EQ(Rect(*pWide, 13), (KGLSpriteEdit::CharRect{0, 16, 8, 16}));
    // The right edge of the widest row's last character (the break has no
    // width).
    EXPECT_EQ(pWide->GetTextWidth(), 12 * 8);
}

TEST_F(SpriteEditLayout, PasswordRowsShowAsterisks)
{
    EditProbe *pEdit = MakeEdit(80, 32, kNoWrap | KGLSpriteEdit::stylePassword);
    // The record of drawn codes is shared by all box fonts, so it is emptied after the edit is
    // made. What it then holds comes from laying out the password alone.
    BoxFont::Drawn().clear();
    pEdit->SetText(L"pw\x3042!");
    EXPECT_EQ(Str(pEdit->GetText()), L"pw\x3042!");
    ASSERT_EQ(pEdit->GetRowCount(), 1u);
    EXPECT_EQ(pEdit->GetRowAt(0)->GetCount(), 4u);
    ASSERT_FALSE(BoxFont::Drawn().empty());
    for (uint32_t code : BoxFont::Drawn())
        EXPECT_EQ(code, (uint32_t)'*');
}

TEST_F(SpriteEditLayout, NoViewLaysOutNothing)
{
    // A view of no size leaves nothing to lay out. The calls below must still return, without
    // creating rows, and a hit test has no character to give but -1.
    EditProbe *pEdit = MakeEdit(0, 0, kWrap, L"some\ntext\nhere");
    EXPECT_EQ(pEdit->GetRowCount(), 0u);
    pEdit->EnsureVisible(10);
    pEdit->SetSelection(-1, -1);
    pEdit->Scroll(2);
    EXPECT_EQ(pEdit->GetRowCount(), 0u);
    EXPECT_EQ(pEdit->HitTest(1, 1), -1);
    // Off-screen points are measured from the line start.
    KGLPoint point;
    pEdit->GetCharPoint(&point, 7);
    EXPECT_EQ(point.x, 16);
    EXPECT_EQ(point.y, 16 * (1 - pEdit->GetTopLine()));
}

TEST_F(SpriteEditLayout, EnsureVisibleEndsInAViewLowerThanALine)
{
    for (uint32_t nFlags : {kWrap, kNoWrap})
    {
        // Forty short lines take 80 characters with the joining break, and 300 more follow on one
        // long line. Index 200 is inside that long line and index 5 near the top, so the view has
        // to travel both ways.
        const std::wstring text = Lines(40) + L"\n" + std::wstring(300, L'x');
        EditProbe *pEdit = MakeEdit(40, 4, nFlags, text.c_str());
        pEdit->SetSelection(-1, -1);
        pEdit->EnsureVisible(200);
        pEdit->EnsureVisible(5);
        // EnsureVisible moves the view only; the caret stays at the end of the text, where the
        // selection call put it.
        EXPECT_EQ(pEdit->GetCaretPosition(), pEdit->GetTextLength());
    }
}

TEST_F(SpriteEditLayout, ScrollingStopsAtTheEndsAndReturns)
{
    // Ten one-character lines in a view three lines high.
    EditProbe *pEdit = MakeEdit(64, 48, kNoWrap, Lines(10).c_str());
    // The edit holds a pointer to this local listener, so the test detaches it before the end.
    CountingListener listener;
    pEdit->SetEditListener(&listener);
    // A scroll that can't move anything must not notify the listener either.
    pEdit->Scroll(-2);
    EXPECT_EQ(pEdit->GetTopLine(), 0);
    EXPECT_EQ(listener.m_nScrolled, 0);

    pEdit->Scroll(3);
    EXPECT_EQ(pEdit->GetTopLine(), 3);
    EXPECT_EQ(listener.m_nScrolled, 1);
    EXPECT_EQ(pEdit->HitTest(1, 1), 6);
    pEdit->Scroll(-3);
    EXPECT_EQ(pEdit->GetTopLine(), 0);
    EXPECT_EQ(pEdit->GetScrollY(), 0);
    EXPECT_EQ(pEdit->HitTest(1, 1), 0);

    // Past the end: the last line stays at the bottom of the view.
    pEdit->Scroll(100);
    // Ten lines less the three that fit gives 7 as the furthest top line for Scroll.
    EXPECT_EQ(pEdit->GetTopLine(), 7);
    const int nScrolled = listener.m_nScrolled;
    pEdit->Scroll(1);
    EXPECT_EQ(pEdit->GetTopLine(), 7);
    EXPECT_EQ(listener.m_nScrolled, nScrolled);
    int32_t x = -1, line = -1;
    pEdit->GetScrollPosition(&x, &line);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(line, 7);
    // Setting the position directly has a looser limit than Scroll: 50 is cut to 9, the last line,
    // which may then stand alone at the top.
    pEdit->SetScrollPosition(0, 50, 0, 0);
    EXPECT_EQ(pEdit->GetTopLine(), 9);
    pEdit->SetEditListener(nullptr);
}

TEST_F(SpriteEditLayout, EnsureVisibleThenScrollKeepsItsPlace)
{
    // Two and a half lines: line 2 is laid out but lies below the view.
    EditProbe *pEdit = MakeEdit(64, 40, kNoWrap, Lines(10).c_str());
    pEdit->SetSelection(4, 4);
    EXPECT_EQ(pEdit->HitTest(1, 1), 2);
    EXPECT_EQ(pEdit->GetTopLine(), 1);
    KGLSpriteEdit::CharRect caret;
    ASSERT_TRUE(pEdit->GetCaretRect(&caret));
    EXPECT_EQ(caret.y, 16);
    pEdit->Scroll(1);
    EXPECT_EQ(pEdit->HitTest(1, 1), 4);
    pEdit->Scroll(-2);
    EXPECT_EQ(pEdit->HitTest(1, 1), 0);
    // A line not laid out comes to the top of a view of fewer than three
    // lines, and three lines from the bottom of a taller one.
    pEdit->SetSelection(16, 16);
    EXPECT_EQ(pEdit->GetTopLine(), 8);
    EditProbe *pTall = MakeEdit(64, 96, kNoWrap, Lines(20).c_str());
    pTall->SetSelection(24, 24);
    EXPECT_EQ(pTall->GetTopLine(), 12 - 6 + 3);
}

TEST_F(SpriteEditLayout, ScrollingThroughWrappedRowsByVisualLines)
{
    // Line 0 wraps into three visual lines of five characters.
    EditProbe *pEdit = MakeEdit(40, 32, kWrap, L"abcdefghijklmno\np\nq\nr");
    // One step moves by a visual line inside row 0. The top line therefore stays 0 while the first
    // visible character becomes 5.
    pEdit->Scroll(1);
    EXPECT_EQ(pEdit->GetTopLine(), 0);
    EXPECT_EQ(pEdit->HitTest(1, 1), 5);
    // Two more steps leave the wrapped row. Its letters are 0 to 14 and its break is 15, so "p" at
    // 16 is on top. One step back shows the third visual line, from character 10.
    pEdit->Scroll(2);
    EXPECT_EQ(pEdit->HitTest(1, 1), 16);
    pEdit->Scroll(-1);
    EXPECT_EQ(pEdit->HitTest(1, 1), 10);
    pEdit->Scroll(-2);
    EXPECT_EQ(pEdit->HitTest(1, 1), 0);
    EXPECT_EQ(pEdit->GetScrollY(), 0);
}

TEST_F(SpriteEditLayout, HitTestInvertsGetCharRect)
{
    const wchar_t *pwszText = L"First paragraph of text here.\r\nSecond one,\tshort.\n\nThird: abc def ghi jkl.";
    for (uint32_t nFlags : {kWrap, kNoWrap})
    {
        // The view is high enough for the whole text to be laid out, so each character has a
        // rectangle to test.
        EditProbe *pEdit = MakeEdit(80, 400, nFlags, pwszText);
        const uint32_t n = pEdit->GetTextLength();
        const std::wstring text = Str(pEdit->GetText());
        for (uint32_t i = 0; i < n; ++i)
        {
            // CR LF is one break: a point on it is the CR.
            if (i > 0 && text[i] == L'\n' && text[i - 1] == L'\r')
                continue;
            KGLSpriteEdit::CharRect rc;
            ASSERT_TRUE(pEdit->GetCharRect(&rc, i)) << i;
            // A break has no width, so its middle is its left edge. The point there must still
            // give the break and not the character before it.
            EXPECT_EQ(pEdit->HitTest(rc.x + rc.w / 2, rc.y + rc.h / 2), (int32_t)i) << i << " flags " << nFlags;
        }
        // Below the end of the text: the text length.
        EXPECT_EQ(pEdit->HitTest(5, 390), (int32_t)n);
    }
}

TEST_F(SpriteEditLayout, SelectionChangeLaysOutOnlyTheRowsItChanges)
{
    // Five lines of 16 need 80 of the 96 units, so all of them have rows. The lines start at 0, 4,
    // 8, 12 and 16.
    EditProbe *pEdit = MakeEdit(80, 96, kNoWrap, L"abc\ndef\nghi\njkl\nmno");
    ASSERT_EQ(pEdit->GetRowCount(), 5u);
    const uint32_t nBefore = pEdit->GetRowLayoutCount();
    pEdit->SetSelection(9, 10);
    EXPECT_EQ(pEdit->GetRowLayoutCount() - nBefore, 1u);
    pEdit->SetSelection(1, 10);
    EXPECT_EQ(pEdit->GetRowLayoutCount() - nBefore, 4u);
    // A typed character lays out its own row only.
    pEdit->SetSelection(13, 13);
    // The count is taken after the caret has moved, because dropping the old selection lays out
    // rows too.
    const uint32_t nTyped = pEdit->GetRowLayoutCount();
    pEdit->ReplaceSelection(L"Z");
    EXPECT_EQ(pEdit->GetRowLayoutCount() - nTyped, 1u);
    EXPECT_EQ(Rect(*pEdit, 17), (KGLSpriteEdit::CharRect{0, 64, 8, 16}));
}

TEST_F(SpriteEditLayout, CaretShapes)
{
    EditProbe *pEdit = MakeEdit(80, 48, kNoWrap, L"ab");
    KGLSpriteEdit::EditStyle style = pEdit->GetEditStyle();
    // A caret width of 0 takes the whole 8-unit cell, even behind the last character. The underbar
    // caret uses its width as a height: 3 gives a bar from y 16 - 3 = 13. An underbar of width 0
    // falls back to the full cell.
    struct Case
    {
        uint32_t nExtra;
        int32_t widthCaret;
        uint32_t caret;
        KGLSpriteEdit::CharRect expected;
    } cases[] = {
        {0, 2, 1, {8, 0, 2, 16}},
        {0, 0, 1, {8, 0, 8, 16}},
        {0, 0, 2, {16, 0, 8, 16}},
        {KGLSpriteEdit::styleUnderbarCaret, 3, 1, {8, 13, 8, 3}},
        {KGLSpriteEdit::styleUnderbarCaret, 0, 2, {16, 0, 8, 16}},
    };
    for (const Case &c : cases)
    {
        style.nFlags = kNoWrap | c.nExtra;
        style.widthCaret = c.widthCaret;
        pEdit->SetEditStyle(style);
        pEdit->SetSelection(c.caret, c.caret);
        KGLSpriteEdit::CharRect rc;
        ASSERT_TRUE(pEdit->GetCaretRect(&rc));
        EXPECT_EQ(rc, c.expected) << c.nExtra << " " << c.widthCaret;
    }
}

// Copies the picture row by row into a vector of exactly width * height values, leaving out any
// padding in the line pitch. It reads four bytes per pixel, so the image must be 32 bits deep. A
// failed lock gives an empty vector, so callers check the size before indexing.
std::vector<uint32_t> Pixels(KGLImage &image)
{
    std::vector<uint32_t> pixels;
    ScopedImageLock lock(&image, lockRead);
    if (!lock.IsLocked())
        return pixels;
    const KGLImageBuffer *b = lock.Buffer();
    for (int32_t y = 0; y < b->height; ++y)
        for (int32_t x = 0; x < b->width; ++x)
            pixels.push_back(*reinterpret_cast<const uint32_t *>(b->ptrBuffer + (intptr_t)y * b->pitchLine + 4 * x));
    return pixels;
}

// A target cleared to opaque black and painted by the edit.
std::vector<uint32_t> Paint(KGLSpriteEdit &edit, int32_t w, int32_t h)
{
    KGLImage target;
    EXPECT_EQ(target.CreateImage(w, h, formatARGB, 32, bufferOnMemory, 1, 0), 0);
    KGLPaintBuffer paint;
    EXPECT_EQ(paint.AttachTargetImage(&target, nullptr, nullptr), 0);
    paint.FillClearTarget(0xFF000000u, 0);
    edit.PaintChildren(&paint, nullptr, 0);
    // The buffer is flushed and detached before the image is locked, so the pixels read are the
    // finished picture.
    paint.Flush();
    paint.DetachTargetImage();
    return Pixels(target);
}

TEST_F(SpriteEditLayout, CaretFadesOverTheInterval)
{
    EditProbe *pEdit = MakeEdit(64, 32, kNoWrap, L"ab");
    // The caret is painted for an edit with the key focus, so the flag is set by hand here.
    pEdit->ModifyFlags(KGLSprite::flagKeyFocus, 0);
    pEdit->SetSelection(1, 1);
    // Opacity in 256ths at 0, 250, 500 and 750 milliseconds: full, half, gone, half. After the
    // fourth step the phase is back at 0.
    const uint32_t nFactors[] = {256, 128, 0, 128};
    for (int k = 0; k < 4; ++k)
    {
        const std::vector<uint32_t> pixels = Paint(*pEdit, 64, 32);
        ASSERT_EQ(pixels.size(), 64u * 32u);
        // Inside the caret, above the box of "b".
        const uint32_t pixel = pixels[1 * 64 + 8];
        // The background is black, so the blue byte is the caret's own share: 255 at full and 255
        // * 128 / 256 = 127 at half.
        EXPECT_EQ(pixel & 0xFF, 255 * nFactors[k] / 256) << k;
        // Emptied first, so that the last entry must come from this UpdateFrame. Its right and
        // bottom are inclusive: 8 to 9 and 0 to 15 cover the caret of 2 by 16.
        pEdit->m_invalidated.clear();
        pEdit->UpdateFrame(250);
        ASSERT_FALSE(pEdit->m_invalidated.empty());
        const KGLSpriteRect &r = pEdit->m_invalidated.back();
        EXPECT_EQ(r.left, 8);
        EXPECT_EQ(r.top, 0);
        EXPECT_EQ(r.right, 9);
        EXPECT_EQ(r.bottom, 15);
    }
    EXPECT_EQ(pEdit->GetBlinkPhase(), 0u);
}

class BackedEdit : public EditProbe
{
public:
    void GetRowBackColor(uint32_t *pArgb, Row *, uint32_t, uint32_t nLine) override
    {
        *pArgb = nLine == 1 ? 0xFF0000FFu : 0;
    }
};

TEST_F(SpriteEditLayout, PictureOfSelectionAndRowBack)
{
    const int32_t W = 48;
    const int32_t H = 40;
    BackedEdit edit;
    KGLImage view;
    ASSERT_EQ(view.CreateImage(W, H, formatARGB, 32, bufferOnMemory, 1, 0), 0);
    edit.AttachImage(&view, nullptr);
    KGLSpriteEdit::EditStyle style;
    style.nFlags = kNoWrap;
    style.rgbaSelBack = 0xFF00FF00u;
    style.selDecoration.rgbaBody = 0xFFFF0000u;
    edit.SetEditStyle(style);
    edit.SetText(L"ab\ncd");
    // Selects "b", the break and "c", so both rows hold selected and unselected characters.
    edit.SetSelection(1, 4);
    const std::vector<uint32_t> painted = Paint(edit, W, H);

    std::vector<uint32_t> expected((size_t)(W * H), 0xFF000000u);
    // Each fill overwrites what is there, so the calls below must follow the painting order. Parts
    // outside the picture are cut off.
    auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) {
        for (int32_t j = y; j < y + h; ++j)
            for (int32_t i = x; i < x + w; ++i)
                if (i >= 0 && i < W && j >= 0 && j < H)
                    expected[(size_t)(j * W + i)] = c;
    };
    // Row backs, then the selected characters' backs ("b", the break
    // without width, "c"), then the boxes.
    fill(0, 16, W, 16, 0xFF0000FFu);
    fill(8, 0, 8, 16, 0xFF00FF00u);
    fill(0, 16, 8, 16, 0xFF00FF00u);
    const struct
    {
        int32_t x, y;
        // The unselected letters "a" and "d" keep the white body colour; "b" and "c" take the red
        // of selDecoration.
        uint32_t color;
    } boxes[] = {{0, 0, 0xFFFFFFFFu}, {8, 0, 0xFFFF0000u}, {0, 16, 0xFFFF0000u}, {8, 16, 0xFFFFFFFFu}};
    for (const auto &b : boxes)
        fill(b.x + edit_test::kBoxLeft, b.y + edit_test::kBoxTop, edit_test::kBoxWidth, edit_test::kBoxHeight, b.color);
    ASSERT_EQ(painted.size(), expected.size());
    // Every mismatch is counted, but only the first five are reported one by one, so a wholly
    // wrong picture doesn't flood the output.
    int nWrong = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (painted[i] != expected[i] && nWrong++ < 5)
            ADD_FAILURE() << "pixel (" << i % W << "," << i / W << ") " << std::hex << painted[i] << " want "
                          << expected[i];
    EXPECT_EQ(nWrong, 0);
}

} // namespace
