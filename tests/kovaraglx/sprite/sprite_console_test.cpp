// The console sprite's buffer: the output rules, wrapping, the line limit,
// the caret and its blink, scrolling by wheel and drag, the window step of
// the touch platform kind, and the painted picture against a reference
// built from the box font's boxes.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_sprite_console.h"
#include "tests/kovaraglx/sprite/console_test_support.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;
using console_test::ConsoleProbe;
using console_test::PlatformKind;
using console_test::Str;
using Box = KGLSpriteConsole::CharBox;

namespace KovaraGL {

bool operator==(const KGLSpriteConsole::CharBox &a, const KGLSpriteConsole::CharBox &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::ostream &operator<<(std::ostream &os, const KGLSpriteConsole::CharBox &r)
{
    return os << "{" << r.x << "," << r.y << "," << r.width << "," << r.height << "}";
}

} // namespace KovaraGL

namespace {

class SpriteConsole : public console_test::ConsoleFixture
{};

// A software paint context that notes the caret fills and the line draws.
class RecordingPaint : public KGLPaintBuffer
{
public:
    struct Fill
    {
        int32_t x, y, w, h;
        uint32_t argb;
    };
    std::vector<Fill> m_fills;
    std::vector<KGLPoint> m_draws;

    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb, double z, int32_t flags) override
    {
        m_fills.push_back(Fill{x, y, w, h, argb});
        return KGLPaintBuffer::FillRectangle(x, y, w, h, argb, z, flags);
    }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override
    {
        m_draws.push_back(param.ptPaint);
        return KGLPaintBuffer::DrawImage(param, pSource, pClip);
    }
};

// Paints the console into a target of w x h cleared to opaque black.
std::vector<uint32_t> Paint(KGLSpriteConsole &console, int32_t w, int32_t h, RecordingPaint *pPaint = nullptr)
{
    KGLImage target;
    EXPECT_EQ(target.CreateImage(w, h, formatARGB, 32, bufferOnMemory, 1, 0), 0);
    RecordingPaint local;
    RecordingPaint &paint = pPaint != nullptr ? *pPaint : local;
    EXPECT_EQ(paint.AttachTargetImage(&target, nullptr, nullptr), 0);
    paint.FillClearTarget(0xFF000000u, 0);
    console.PaintChildren(&paint, nullptr, 0);
    paint.Flush();
    paint.DetachTargetImage();
    std::vector<uint32_t> pixels;
    ScopedImageLock lock(&target, lockRead);
    if (!lock.IsLocked())
        return pixels;
    const KGLImageBuffer *b = lock.Buffer();
    for (int32_t y = 0; y < b->height; ++y)
        for (int32_t x = 0; x < b->width; ++x)
            pixels.push_back(*reinterpret_cast<const uint32_t *>(b->ptrBuffer + (intptr_t)y * b->pitchLine + 4 * x));
    return pixels;
}

// Complete lines "0" ... "n-1".
void WriteLines(KGLSpriteConsole &console, int n)
{
    for (int i = 0; i < n; ++i)
        console.WriteText((std::to_wstring(i) + L"\n").c_str());
}

TEST_F(SpriteConsole, OutputRules)
{
    const struct
    {
        std::vector<const wchar_t *> writes;
        std::vector<std::wstring> lines;
        std::vector<bool> complete;
    } cases[] = {
        {{L"ab\ncd"}, {L"ab", L"cd"}, {true, false}},
        {{L"ab\ncd", L"e"}, {L"ab", L"cde"}, {true, false}},
        {{L"abc\rX"}, {L"X"}, {false}},
        {{L"abc\r\tX"}, {L"\tX"}, {false}},
        {{L"abc\r", L"\n", L"d"}, {L"abc", L"d"}, {true, false}},
        {{L"a\x01"
          L"b\x1B"
          L"c\x7F"},
         {L"abc\x7F"},
         {false}},
        {{L"\n\n"}, {L"", L""}, {true, true}},
        {{nullptr, L""}, {}, {}},
    };
    for (const auto &c : cases)
    {
        ConsoleProbe *pConsole = MakeConsole(200, 64);
        for (const wchar_t *p : c.writes)
            pConsole->WriteText(p);
        ASSERT_EQ(pConsole->GetLineCount(), c.lines.size()) << (c.writes[0] != nullptr ? c.writes[0] : L"null");
        for (uint32_t i = 0; i < c.lines.size(); ++i)
        {
            const KGLSpriteConsole::Line *pLine = pConsole->GetLineAt(i);
            EXPECT_EQ(Str(pLine->m_strText), c.lines[i]) << i;
            EXPECT_EQ(pLine->m_bComplete, c.complete[i]) << i;
            // Everything written is output.
            EXPECT_EQ(pLine->m_nMark, (uint32_t)pLine->m_strText.GetLength());
        }
        if (!c.lines.empty())
        {
            // The caret follows the output.
            EXPECT_EQ(pConsole->GetCurrentLine(), c.lines.size() - 1);
            EXPECT_EQ(pConsole->GetCursor(), (uint32_t)c.lines.back().size());
        }
    }
}

TEST_F(SpriteConsole, WrapsAtTheWidthIntoOneImagePerLine)
{
    ConsoleProbe *pConsole = MakeConsole(100, 64);
    pConsole->WriteText(L"abcdefghijklm");
    const KGLSpriteConsole::Line *pLine = pConsole->GetLineAt(0);
    ASSERT_EQ(pLine->m_boxes.GetLength(), 13u);
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(pLine->m_boxes[i], (Box{(int32_t)i * 8, 0, 8, 16})) << i;
    EXPECT_EQ(pLine->m_boxes[12], (Box{0, 16, 8, 16}));
    EXPECT_EQ(pLine->m_nHeight, 32);
    // The image is the glyph pictures' bounding box: the first box's
    // picture at (1, 2) to the twelfth's right edge and the second row's
    // bottom.
    EXPECT_EQ(pLine->m_xImage, 1);
    EXPECT_EQ(pLine->m_yImage, 2);
    KGLImage &image = const_cast<KGLImage &>(pLine->m_image);
    const KGLSize size = image.GetImageSize();
    EXPECT_EQ(size.w, 11 * 8 + 1 + 6 - 1);
    EXPECT_EQ(size.h, 16 + 2 + 12 - 2);
    // A console without a view keeps its text on one row.
    ConsoleProbe *pBare = MakeConsole(0, 0);
    pBare->WriteText(L"abc");
    EXPECT_EQ(pBare->GetLineAt(0)->m_nHeight, 16);
    EXPECT_EQ(pBare->GetLineAt(0)->m_boxes[2], (Box{16, 0, 8, 16}));
}

TEST_F(SpriteConsole, LinesAreRenderedOnlyWhenTheyChange)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    pConsole->WriteText(L"abc\nde");
    std::vector<uint32_t> &drawn = edit_test::BoxFont::Drawn();
    drawn.clear();
    // Painting and the frame step draw the cached images.
    Paint(*pConsole, 200, 64);
    pConsole->UpdateFrame(100);
    Paint(*pConsole, 200, 64);
    EXPECT_TRUE(drawn.empty());
    // Output lays out the line it changed, and that line alone.
    pConsole->WriteText(L"f");
    EXPECT_EQ(drawn, (std::vector<uint32_t>{'d', 'e', 'f'}));
}

TEST_F(SpriteConsole, LineLimitDropsTheOldestLines)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    WriteLines(*pConsole, 256);
    ASSERT_EQ(pConsole->GetLineCount(), 256u);
    // The 257th line takes the first one's place; the caret moves with its
    // line, or to the start when its line went.
    pConsole->SetCaret(10, 1);
    uint32_t index = 99;
    pConsole->GetLastLine(&index);
    EXPECT_EQ(index, 255u);
    EXPECT_EQ(pConsole->GetLineCount(), 256u);
    EXPECT_EQ(pConsole->LineText(0), L"1");
    EXPECT_EQ(pConsole->GetCurrentLine(), 9u);
    EXPECT_EQ(pConsole->GetCursor(), 1u);
    pConsole->WriteText(L"x\n");
    pConsole->SetCaret(0, 1);
    pConsole->GetLastLine(&index);
    EXPECT_EQ(pConsole->LineText(0), L"2");
    EXPECT_EQ(pConsole->GetCurrentLine(), 0u);
    EXPECT_EQ(pConsole->GetCursor(), 0u);

    // A limit of 0 keeps the line being written.
    ConsoleProbe *pOne = MakeConsole(200, 64);
    pOne->SetLineLimit(0);
    pOne->WriteText(L"a\nb\nc");
    ASSERT_EQ(pOne->GetLineCount(), 1u);
    EXPECT_EQ(pOne->LineText(0), L"c");
    EXPECT_EQ(pOne->GetCurrentLine(), 0u);
}

TEST_F(SpriteConsole, ClearKeepsTheSettings)
{
    ConsoleProbe *pConsole = MakeConsole(200, 32);
    WriteLines(*pConsole, 5);
    pConsole->AddHistory(L"h");
    EXPECT_GT(pConsole->GetScrollOffset(), 0);
    pConsole->ClearConsole();
    EXPECT_EQ(pConsole->GetLineCount(), 0u);
    EXPECT_EQ(pConsole->GetScrollOffset(), 0);
    EXPECT_EQ(pConsole->GetCurrentLine(), 0u);
    EXPECT_EQ(pConsole->GetHistoryCount(), 1u);
    Box rect;
    EXPECT_FALSE(pConsole->GetCursorRect(&rect));

    // A copy takes the settings, not the text.
    pConsole->WriteText(L"abc");
    KGLSpriteConsole copy(*pConsole);
    EXPECT_EQ(copy.GetLineCount(), 0u);
    EXPECT_EQ(copy.GetHistoryCount(), 0u);
    EXPECT_EQ(copy.GetInputNesting(), 0);
    EXPECT_EQ(copy.GetHistoryIndex(), -1);
    EXPECT_EQ(std::wstring(copy.GetFontStyle().face), console_test::kFace);
    EXPECT_NE(copy.GetFontStyle().face, pConsole->GetFontStyle().face);
    EXPECT_EQ(copy.GetViewHeight(), 32);
    copy.WriteText(L"ab");
    EXPECT_EQ(copy.GetLineAt(0)->m_boxes[1], (Box{8, 0, 8, 16}));
}

TEST_F(SpriteConsole, DefaultsAndSize)
{
    {
        KGLSpriteConsole console;
        EXPECT_EQ(console.GetFontStyle().styles, 0x10000u);
        EXPECT_EQ(console.GetFontStyle().size, 16);
        EXPECT_EQ(std::wstring(console.GetFontStyle().face), L"FixedDefault");
        EXPECT_EQ(console.GetLineHeight(), 16);
        EXPECT_EQ(console.GetLineLimit(), 256u);
        EXPECT_EQ(console.GetScrollModes(), (uint32_t)KGLSpriteConsole::scrollByWheel);
        EXPECT_EQ(console.GetCharset(), 1);
        EXPECT_EQ(console.GetHistoryIndex(), -1);
        EXPECT_NE(console.GetFlags() & KGLSprite::flagFocusable, 0u);
        console.SetConsoleSize(120, 64, 0);
        int32_t w = 0, h = 0;
        console.GetImageSize(&w, &h);
        EXPECT_EQ(w, 120);
        EXPECT_EQ(h, 64);
        const KGLSpriteRect &rc = console.GetClickableRect();
        EXPECT_EQ(rc.left, 0);
        EXPECT_EQ(rc.top, 0);
        EXPECT_EQ(rc.right, 120);
        EXPECT_EQ(rc.bottom, 64);
        EXPECT_EQ(console.GetViewHeight(), 64);
        console.SetConsoleSize(120, 64, 20);
        EXPECT_EQ(console.GetViewHeight(), 20);
    }
    PlatformKind kind(KGLSpriteConsole::kTouchPlatform);
    KGLSpriteConsole touch;
    EXPECT_EQ(touch.GetScrollModes(), (uint32_t)KGLSpriteConsole::scrollByDrag);
    touch.SetConsoleSize(120, 64, 0);
    EXPECT_EQ(touch.GetViewHeight(), 32);
}

TEST_F(SpriteConsole, CaretRectangles)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    pConsole->WriteText(L"abc\nab\n");
    pConsole->GetLastLine(nullptr);
    const struct
    {
        uint32_t nLine, nPosition;
        int32_t nScroll;
        Box expected;
    } cases[] = {
        {1, 0, 0, {0, 16, 8, 16}},                              // a block over the character
        {1, 1, 0, {8, 16, 8, 16}},  {1, 2, 0, {16, 16, 2, 16}}, // a bar after the last box
        {1, 7, 0, {16, 16, 2, 16}},                             // past the end: after the last box
        {0, 3, 5, {24, -5, 2, 16}},                             // the scroll offset moves it up
        {2, 0, 0, {0, 32, 2, 16}},                              // an empty line
    };
    for (const auto &c : cases)
    {
        pConsole->SetScroll(c.nScroll);
        Box rect = {-1, -1, -1, -1};
        EXPECT_TRUE(pConsole->GetCaretRect(&rect, c.nLine, c.nPosition));
        EXPECT_EQ(rect, c.expected) << c.nLine << ":" << c.nPosition;
    }
    Box rect;
    EXPECT_FALSE(pConsole->GetCaretRect(&rect, 3, 0));
    // Without a current line there is no caret: nothing is drawn for it.
    pConsole->SetScroll(0);
    pConsole->SetCaret(7, 0);
    EXPECT_FALSE(pConsole->GetCursorRect(&rect));
    RecordingPaint paint;
    Paint(*pConsole, 64, 64, &paint);
    EXPECT_TRUE(paint.m_fills.empty());
    pConsole->m_invalidated.clear();
    pConsole->UpdateFrame(100);
    EXPECT_TRUE(pConsole->m_invalidated.empty());
    EXPECT_EQ(pConsole->GetBlinkPhase(), 0u);
}

TEST_F(SpriteConsole, CaretBlinksAsATriangleWave)
{
    ConsoleProbe *pConsole = MakeConsole(64, 32);
    pConsole->WriteText(L"ab");
    pConsole->SetCaretColor(0xFF804020u);
    const uint32_t nFactors[] = {0, 128, 256, 128, 0};
    for (uint32_t k = 0; k < 5; ++k)
    {
        EXPECT_EQ(pConsole->GetBlinkPhase(), (k * 300) % 1200);
        RecordingPaint paint;
        Paint(*pConsole, 64, 32, &paint);
        ASSERT_EQ(paint.m_fills.size(), 1u);
        const RecordingPaint::Fill &f = paint.m_fills[0];
        EXPECT_EQ(f.x, 16);
        EXPECT_EQ(f.y, 0);
        EXPECT_EQ(f.w, 2);
        EXPECT_EQ(f.h, 16);
        const uint32_t d = nFactors[k];
        const uint32_t expected =
            ((0xFF * d >> 8) << 24) | ((0x80 * d >> 8) << 16) | ((0x40 * d >> 8) << 8) | (0x20 * d >> 8);
        EXPECT_EQ(f.argb, expected) << k;
        pConsole->m_invalidated.clear();
        pConsole->UpdateFrame(300);
        EXPECT_TRUE(pConsole->WasInvalidated(16, 0, 17, 15));
    }
    // Without a period the caret is drawn as it is and the phase only adds
    // up.
    pConsole->SetBlinkPeriod(0);
    pConsole->UpdateFrame(5000);
    EXPECT_EQ(pConsole->GetBlinkPhase(), 5300u);
    RecordingPaint paint;
    Paint(*pConsole, 64, 32, &paint);
    ASSERT_EQ(paint.m_fills.size(), 1u);
    EXPECT_EQ(paint.m_fills[0].argb, 0xFF804020u);
}

TEST_F(SpriteConsole, ScrollsToTheBottomAndToTheCaret)
{
    // Five lines of 16 in a view 32 high: the output keeps the newest rows
    // in view.
    ConsoleProbe *pConsole = MakeConsole(200, 32);
    WriteLines(*pConsole, 4);
    pConsole->WriteText(L"4");
    EXPECT_EQ(pConsole->GetScrollOffset(), 80 - 32);
    const struct
    {
        uint32_t nLine, nCursor;
        int32_t nScrollBefore, nViewHeight, nScrollAfter;
    } cases[] = {
        {0, 0, 48, 32, 0},  // above the view: up to the caret row
        {4, 0, 0, 32, 48},  // below it: the caret row at the view bottom
        {2, 0, 20, 32, 20}, // inside: unchanged
        {9, 0, 0, 32, 64},  // no such line: below all lines
        {4, 0, 0, 100, 0},  // a taller view holds it already
    };
    for (const auto &c : cases)
    {
        pConsole->SetScroll(c.nScrollBefore);
        pConsole->SetCaret(c.nLine, c.nCursor);
        pConsole->SetViewHeight(c.nViewHeight);
        pConsole->m_invalidated.clear();
        pConsole->ScrollToCaret();
        EXPECT_EQ(pConsole->GetScrollOffset(), c.nScrollAfter) << c.nLine << " " << c.nScrollBefore;
        EXPECT_EQ(pConsole->WasInvalidated(0, 0, -1, -1), c.nScrollBefore != c.nScrollAfter);
    }
    pConsole->SetScroll(0);
    pConsole->ScrollToBottom();
    EXPECT_EQ(pConsole->GetScrollOffset(), 48);
    pConsole->SetScroll(60);
    pConsole->ScrollToBottom();
    EXPECT_EQ(pConsole->GetScrollOffset(), 60);
}

TEST_F(SpriteConsole, WheelScrollsWithinTheLines)
{
    ConsoleProbe *pConsole = MakeConsole(200, 32);
    WriteLines(*pConsole, 5);
    pConsole->GetLastLine(nullptr);
    // Six lines, the last (empty) one's top at 80.
    const struct
    {
        int32_t nBefore, nDelta, nAfter;
    } cases[] = {
        {40, 120, 33}, {40, -120, 47}, {3, 120, 0}, {78, -120, 80}, {40, 2400, 0}, {40, -24000, 80},
    };
    for (const auto &c : cases)
    {
        pConsole->SetScroll(c.nBefore);
        EXPECT_FALSE(pConsole->OnMouseWheel(c.nDelta, 5.0, 5.0, 0));
        EXPECT_EQ(pConsole->GetScrollOffset(), c.nAfter) << c.nBefore << " " << c.nDelta;
    }
    // Without the wheel mode the wheel does nothing.
    PlatformKind kind(KGLSpriteConsole::kTouchPlatform);
    ConsoleProbe *pTouch = MakeConsole(200, 32);
    WriteLines(*pTouch, 5);
    pTouch->SetScroll(40);
    EXPECT_FALSE(pTouch->OnMouseWheel(120, 5.0, 5.0, 0));
    EXPECT_EQ(pTouch->GetScrollOffset(), 40);
}

TEST_F(SpriteConsole, DragScrollsByTheRoundedDistance)
{
    PlatformKind kind(KGLSpriteConsole::kTouchPlatform);
    KGLSprite root;
    ConsoleProbe *pConsole = MakeConsole(200, 32);
    root.AttachChild(pConsole);
    WriteLines(*pConsole, 5);
    pConsole->SetScroll(40);
    EXPECT_TRUE(pConsole->OnLButtonDown(10.0, 50.0, 0));
    EXPECT_NE(pConsole->GetFlags() & KGLSprite::flagKeyFocus, 0u);
    EXPECT_EQ(root.GetMouseCapture(), pConsole);
    const struct
    {
        double y;
        int32_t nScroll;
    } moves[] = {
        {45.0, 45},   // 5 up
        {29.6, 60},   // 20.4 up, rounded to 20
        {70.6, 19},   // 20.6 down, rounded to 21
        {150.0, 0},   // never above the first line
        {-200.0, 64}, // nor past the top of the last
    };
    for (const auto &m : moves)
    {
        EXPECT_TRUE(pConsole->OnMouseMove(10.0, m.y, 0));
        EXPECT_EQ(pConsole->GetScrollOffset(), m.nScroll) << m.y;
    }
    EXPECT_FALSE(pConsole->OnLButtonUp(10.0, -200.0, 0));
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    // Not dragging any more: the move goes to the base and scrolls nothing.
    EXPECT_FALSE(pConsole->OnMouseMove(10.0, 0.0, 0));
    EXPECT_EQ(pConsole->GetScrollOffset(), 64);
    EXPECT_FALSE(pConsole->OnLButtonUp(10.0, 0.0, 0));
    // Leaving the sprite ends a drag.
    EXPECT_TRUE(pConsole->OnLButtonDown(10.0, 50.0, 0));
    pConsole->OnMouseLeave(0);
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    EXPECT_FALSE(pConsole->OnMouseMove(10.0, 0.0, 0));
    root.DetachChild(pConsole);
}

TEST_F(SpriteConsole, ClickWithoutDragModeTakesFocusOnly)
{
    KGLSprite root;
    ConsoleProbe *pConsole = MakeConsole(200, 32);
    root.AttachChild(pConsole);
    WriteLines(*pConsole, 5);
    const int32_t nScroll = pConsole->GetScrollOffset();
    EXPECT_TRUE(pConsole->OnLButtonDown(10.0, 20.0, 0));
    EXPECT_NE(pConsole->GetFlags() & KGLSprite::flagKeyFocus, 0u);
    EXPECT_EQ(root.GetMouseCapture(), nullptr);
    EXPECT_FALSE(pConsole->OnMouseMove(10.0, 0.0, 0));
    EXPECT_EQ(pConsole->GetScrollOffset(), nScroll);
    EXPECT_FALSE(pConsole->OnLButtonUp(10.0, 0.0, 0));
    root.DetachChild(pConsole);
}

TEST_F(SpriteConsole, TouchPlatformMarksTheWindowWhenInputBegins)
{
    for (bool bTouch : {false, true})
    {
        PlatformKind kind(bTouch ? KGLSpriteConsole::kTouchPlatform : 0x1000002);
        KGLWindowSprite window;
        ConsoleProbe *pConsole = MakeConsole(200, 32);
        window.AttachChild(pConsole);
        EXPECT_EQ(window.GetOptionalFlags() & KGLSpriteConsole::kWindowInputFlag, 0u);
        pConsole->EnableInput(true);
        EXPECT_EQ(window.GetOptionalFlags() & KGLSpriteConsole::kWindowInputFlag,
                  bTouch ? KGLSpriteConsole::kWindowInputFlag : 0u);
        // A press that ends without dragging marks it again.
        window.SetOptionalFlags(0);
        if (bTouch)
        {
            EXPECT_TRUE(pConsole->OnLButtonDown(5.0, 5.0, 0));
            EXPECT_TRUE(pConsole->OnMouseMove(5.0, 30.0, 0));
            pConsole->OnLButtonUp(5.0, 30.0, 0);
            EXPECT_EQ(window.GetOptionalFlags(), 0u);
            EXPECT_TRUE(pConsole->OnLButtonDown(5.0, 5.0, 0));
            pConsole->OnLButtonUp(5.0, 5.0, 0);
            EXPECT_EQ(window.GetOptionalFlags(), KGLSpriteConsole::kWindowInputFlag);
        }
        pConsole->EnableInput(false);
        window.DetachChild(pConsole);
    }
}

TEST_F(SpriteConsole, WindowStepPassesThroughAFormItem)
{
    // window > host sprite showing a form whose sprite item hosts the
    // console.
    PlatformKind kind(KGLSpriteConsole::kTouchPlatform);
    KGLWindowSprite window;
    auto *pHost = new KGLSprite;
    window.AddChild(pHost);
    KGLBasicForm form;
    form.SetHostSprite(pHost);
    auto *pItem = new KGLBasicForm::Sprite;
    auto *pConsole = new KGLSpriteConsole;
    SetBoxFont(*pConsole);
    pItem->SetSprite(pConsole);
    form.AddItem(pItem, L"console");
    EXPECT_EQ(pConsole->GetParent(), pItem->GetStubSprite());
    EXPECT_EQ(pConsole->EnableInput(true), 1);
    EXPECT_EQ(window.GetOptionalFlags(), KGLSpriteConsole::kWindowInputFlag);
    pConsole->EnableInput(false);
    form.SetHostSprite(nullptr);
}

TEST_F(SpriteConsole, PictureOfWrappedLinesAndCaret)
{
    const int32_t W = 40;
    const int32_t H = 64;
    ConsoleProbe *pConsole = MakeConsole(W, H, 0xFFFFFFFFu);
    pConsole->SetCaretColor(0xFF00FF00u);
    pConsole->WriteText(L"ab\ncdefgh\ni");
    // Half the period: the caret at its full colour.
    pConsole->UpdateFrame(600);
    const std::vector<uint32_t> painted = Paint(*pConsole, W, H);

    std::vector<uint32_t> expected((size_t)(W * H), 0xFF000000u);
    auto fill = [&](int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c) {
        for (int32_t j = y; j < y + h; ++j)
            for (int32_t i = x; i < x + w; ++i)
                if (i >= 0 && i < W && j >= 0 && j < H)
                    expected[(size_t)(j * W + i)] = c;
    };
    // Each character's box at (8 column, 16 row); five fit a row of 40.
    const struct
    {
        int32_t column, row;
    } cells[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {0, 2}, {0, 3}};
    for (const auto &c : cells)
        fill(c.column * 8 + edit_test::kBoxLeft, c.row * 16 + edit_test::kBoxTop, edit_test::kBoxWidth,
             edit_test::kBoxHeight, 0xFFFFFFFFu);
    fill(8, 48, 2, 16, 0xFF00FF00u);
    ASSERT_EQ(painted.size(), expected.size());
    int nWrong = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (painted[i] != expected[i] && nWrong++ < 5)
            ADD_FAILURE() << "pixel (" << i % W << "," << i / W << ") " << std::hex << painted[i] << " want "
                          << expected[i];
    EXPECT_EQ(nWrong, 0);

    // Scrolled by a line and a half: the first line is out of the view,
    // the others move up.
    pConsole->SetScroll(24);
    RecordingPaint paint;
    Paint(*pConsole, W, H, &paint);
    ASSERT_EQ(paint.m_draws.size(), 2u);
    EXPECT_EQ(paint.m_draws[0].x, 1);
    EXPECT_EQ(paint.m_draws[0].y, 16 + 2 - 24);
    EXPECT_EQ(paint.m_draws[1].y, 48 + 2 - 24);
}

} // namespace
