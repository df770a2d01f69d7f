// The smart text view: paragraphs as one table, content heights, lazy
// layout, wheel, drag and bar scrolling, its listener face, its locks in the
// mouse handlers, duplication and the saved body.
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_render_context.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

const wchar_t kFace[] = L"SmartViewTestFace";

std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

// A scroll-bar stand-in: remembers the range and position it is given.
class BarSprite : public KGLSprite
{
public:
    int32_t GetScrollPos(int) override { return m_nPos; }
    void SetScrollPos(int32_t nPos, int) override { m_nPos = nPos; }
    void SetScrollRange(int32_t nRange, int) override { m_nRange = nRange; }
    int32_t m_nPos = -99;
    int32_t m_nRange = -99;
};

class SmartTextView : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        font_test::FontTablesTest::SetUp();
        // Narrow letters advance 10; cells are 20 high.
        KGLFont::AddStockFont(kFace, new kglx_test::FakeFont);
    }

    // The face at 20, 100 pixels wide, lines 20 apart unless told.
    static KGLSpriteTextStyle Style(int32_t nPitchLine = 20, int32_t nSize = 20)
    {
        KGLSpriteTextStyle style;
        style.textStyle.font.face = kFace;
        style.textStyle.font.size = nSize;
        style.textStyle.context.rectWritable = KGLRect(0, 0, 99, 1000000);
        style.textStyle.context.pitchLine = nPitchLine;
        style.textStyle.context.minHyphening = 0;
        return style;
    }

    // n lines "pN" each ended by a line feed.
    static std::wstring Lines(int n)
    {
        std::wstring text;
        for (int i = 0; i < n; ++i)
            text += L"p" + std::to_wstring(i) + L"&#10;";
        return text;
    }

    void CheckPicture();

    // The cursor of a lone message laid out in the style.
    static KGLPoint CursorOf(const KGLSpriteTextStyle &style, const wchar_t *pwszMarkup)
    {
        KGLSpriteMessage message;
        message.SetSpriteTextStyle(style);
        message.AddMessage(pwszMarkup);
        return message.GetCurrentContext().ptCursor;
    }
};

uint32_t ShownCount(const KGLSpriteSmartTextView &view)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < view.GetParagraphCount(); ++i)
        if (view.GetParagraph(i)->pMessage != nullptr)
            ++n;
    return n;
}

} // namespace

TEST_F(SmartTextView, ParagraphsAreCutAtTopLevelLineFeedsAndBreaks)
{
    const struct
    {
        const wchar_t *pwszText;
        uint32_t nParagraphs;
        uint32_t nLastChildren;
    } cases[] = {
        {L"a&#10;b", 2, 1}, {L"a&#10;", 2, 0},       {L"a<br/>b", 2, 1}, {L"<font>a&#10;b</font>", 1, 1},
        {L"", 1, 0},        {L"x&#10;&#10;y", 3, 1},
    };
    for (const auto &c : cases)
    {
        KGLSpriteSmartTextView view;
        view.SetTextStyle(Style());
        view.SetText(c.pwszText);
        ASSERT_EQ(view.GetParagraphCount(), c.nParagraphs) << Text(KSystem::KString(c.pwszText));
        EXPECT_EQ(view.GetParagraph(c.nParagraphs - 1)->markup.GetChildCount(), c.nLastChildren)
            << Text(KSystem::KString(c.pwszText));
        EXPECT_EQ(Text(view.GetText()), std::wstring(c.pwszText));
    }
    // The first paragraph keeps its line feed; the br element stays in its
    // paragraph.
    KGLSpriteSmartTextView view;
    view.SetTextStyle(Style());
    view.SetText(L"a&#10;b");
    EXPECT_EQ(Text(view.GetParagraph(0)->markup.GetChildAt(0)->GetTextValue()), L"a\n");
    view.SetText(L"a<br/>b");
    ASSERT_EQ(view.GetParagraph(0)->markup.GetChildCount(), 2u);
    EXPECT_EQ(Text(view.GetParagraph(0)->markup.GetChildAt(1)->GetTag()), L"br");
}

TEST_F(SmartTextView, ContentHeightsOfNewEmptyAndMeasuredTexts)
{
    KGLSpriteSmartTextView view;
    EXPECT_EQ(view.GetParagraphCount(), 0u);
    EXPECT_EQ(view.GetContentHeight(), 0);
    EXPECT_EQ(view.GetScrollRange(KGLSprite::scrollVert), 0);
    view.SetTextStyle(Style());
    view.SetText(L"");
    ASSERT_EQ(view.GetParagraphCount(), 1u);
    EXPECT_EQ(view.GetParagraph(0)->nHeight, 0);
    EXPECT_EQ(view.GetContentHeight(), 0);

    // A last line with text is one line taller than the cursor; a paragraph
    // ended by a line feed is exactly as tall as it.
    ASSERT_EQ(view.SetViewSize(100, 400, false), 0);
    view.SetText(L"abc&#10;abcdefghijkl");
    ASSERT_EQ(view.GetParagraphCount(), 2u);
    const KGLPoint first = CursorOf(Style(), L"abc&#10;");
    const KGLPoint second = CursorOf(Style(), L"abcdefghijkl");
    EXPECT_GT(first.y, 0);
    EXPECT_EQ(view.GetParagraph(0)->yTop, 0);
    EXPECT_EQ(view.GetParagraph(0)->nHeight, first.y);
    EXPECT_EQ(view.GetParagraph(1)->yTop, first.y);
    EXPECT_EQ(view.GetParagraph(1)->nHeight, second.y + 20);
    EXPECT_EQ(view.GetContentHeight(), first.y + second.y + 20);
    EXPECT_EQ(view.GetScrollRange(KGLSprite::scrollVert), view.GetContentHeight());
    EXPECT_EQ(view.GetScrollRange(KGLSprite::scrollHorz), 0);
    // Both shown, the second placed below the first.
    ASSERT_NE(view.GetParagraph(1)->pMessage, nullptr);
    EXPECT_DOUBLE_EQ(view.GetParagraph(1)->pMessage->GetParameter().vDst.y, first.y);
    EXPECT_EQ(view.GetChildCount(), 2u);
}

TEST_F(SmartTextView, LazyLayoutShowsOnlyTheVisibleParagraphs)
{
    KGLSpriteSmartTextView view;
    view.SetTextStyle(Style());
    // Without a size only the first paragraph is laid out.
    view.SetText(Lines(50).c_str());
    ASSERT_EQ(view.GetParagraphCount(), 51u);
    EXPECT_GE(view.GetParagraph(0)->nHeight, 0);
    EXPECT_LT(view.GetParagraph(1)->nHeight, 0);
    EXPECT_EQ(ShownCount(view), 1u);

    ASSERT_EQ(view.SetViewSize(100, 100, false), 0);
    view.RefreshText();
    // 20 a paragraph: five fill the view, the rest count one line each.
    EXPECT_EQ(ShownCount(view), 5u);
    EXPECT_EQ(view.GetChildCount(), 5u);
    EXPECT_LT(view.GetParagraph(5)->nHeight, 0);
    EXPECT_EQ(view.GetContentHeight(), 51 * 20 - 20 + 20);

    // Down past the first paragraphs and back: they show again.
    view.SetScrollPos(200, KGLSprite::scrollVert);
    EXPECT_EQ(view.GetParagraph(0)->pMessage, nullptr);
    EXPECT_NE(view.GetParagraph(12)->pMessage, nullptr);
    EXPECT_DOUBLE_EQ(view.GetParagraph(12)->pMessage->GetParameter().vDst.y, 12 * 20 - 200);
    EXPECT_GE(view.GetParagraph(14)->nHeight, 0);
    view.SetScrollPos(0, KGLSprite::scrollDefault);
    ASSERT_NE(view.GetParagraph(0)->pMessage, nullptr);
    EXPECT_DOUBLE_EQ(view.GetParagraph(0)->pMessage->GetParameter().vDst.y, 0);
    EXPECT_EQ(view.GetParagraph(12)->pMessage, nullptr);
    EXPECT_EQ(ShownCount(view), 5u);
    // The horizontal position moves every shown sprite.
    view.SetScrollPos(7, KGLSprite::scrollHorz);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollHorz), 7);
    EXPECT_DOUBLE_EQ(view.GetParagraph(0)->pMessage->GetParameter().vDst.x, -7);
    // SetScrollPos stores any value.
    view.SetScrollPos(-30, KGLSprite::scrollVert);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), -30);
}

TEST_F(SmartTextView, WheelAndDragScrollWithClamping)
{
    KGLSpriteSmartTextView view;
    view.SetTextStyle(Style(20));
    ASSERT_EQ(view.SetViewSize(100, 100, false), 0);
    view.SetText(Lines(50).c_str());
    // 256 is one line of pitchLine 20.
    EXPECT_TRUE(view.OnMouseWheel(256, 0, 0, 0));
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 20);
    EXPECT_TRUE(view.OnMouseWheel(-512, 0, 0, 0));
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 0);
    // pitchLine 0: the font size, and 100 * 16 / 256 truncates to 6.
    view.SetTextStyle(Style(0, 16));
    view.OnMouseWheel(100, 0, 0, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 6);
    view.OnMouseWheel(-100, 0, 0, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 0);

    // From 10, two drags of 0.4 pixels down: 10, then 9.
    view.SetTextStyle(Style(20));
    view.SetScrollPos(10, KGLSprite::scrollVert);
    EXPECT_TRUE(view.OnLButtonDown(5, 50, 0));
    EXPECT_TRUE(view.IsDragging());
    view.OnMouseMove(5, 50.4, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 10);
    view.OnMouseMove(5, 50.8, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 9);
    // Half a pixel rounds to even: 0 stays.
    view.OnMouseMove(5, 51.3, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 9);
    view.OnMouseMove(5, 80.8, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 0);
    EXPECT_TRUE(view.OnLButtonUp(5, 80, 0));
    EXPECT_FALSE(view.IsDragging());
    view.OnMouseMove(5, 10, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 0);

    // A content shorter than the view clamps every step to 0.
    view.SetText(L"short&#10;text");
    view.SetScrollPos(0, KGLSprite::scrollVert);
    view.OnMouseWheel(256 * 5, 0, 0, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 0);
    view.OnLButtonDown(0, 50, 0);
    view.OnMouseMove(0, 10, 0);
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 0);
    view.OnMouseLeave(0);
    EXPECT_FALSE(view.IsDragging());
}

TEST_F(SmartTextView, ScrollingToTheEndStopsAtTheMeasuredContent)
{
    // 50 lines of 20 and the empty paragraph after the last line feed: the
    // unmeasured paragraphs count a line each, so the first clamp allows 920,
    // but measured the content ends at 1000.
    const struct
    {
        const char *pszName;
        void (*scroll)(KGLSpriteSmartTextView &);
    } cases[] = {
        {"wheel", [](KGLSpriteSmartTextView &v) { v.OnMouseWheel(256 * 1000, 0, 0, 0); }},
        {"drag",
         [](KGLSpriteSmartTextView &v) {
             v.OnLButtonDown(0, 5000, 0);
             v.OnMouseMove(0, -5000, 0);
             v.OnLButtonUp(0, -5000, 0);
         }},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        KGLSpriteSmartTextView view;
        view.SetTextStyle(Style(20));
        ASSERT_EQ(view.SetViewSize(100, 100, false), 0);
        view.SetText(Lines(50).c_str());
        BarSprite bar;
        view.AttachScrollBar(&bar, KGLSprite::scrollVert);
        c.scroll(view);
        EXPECT_EQ(view.GetContentHeight(), 1000);
        EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 900);
        EXPECT_EQ(bar.m_nPos, 900);
        EXPECT_EQ(bar.m_nRange, 900);
        // The last line sits at the view's bottom.
        ASSERT_NE(view.GetParagraph(49)->pMessage, nullptr);
        EXPECT_DOUBLE_EQ(view.GetParagraph(49)->pMessage->GetParameter().vDst.y, 80);
        EXPECT_EQ(ShownCount(view), 5u);
        view.DetachScrollBar(&bar, KGLSprite::scrollVert);
    }
}

TEST_F(SmartTextView, BarsListenerFaceAndKindTests)
{
    KGLSpriteSmartTextView view;
    view.SetTextStyle(Style());
    ASSERT_EQ(view.SetViewSize(100, 100, false), 0);
    view.SetText(Lines(50).c_str());
    const int32_t nContent = view.GetContentHeight();

    BarSprite bar;
    view.AttachScrollBar(&bar, KGLSprite::scrollHorz);
    EXPECT_EQ(view.GetAttachedScrollBar(), nullptr);
    EXPECT_EQ(bar.m_nRange, -99);
    view.AttachScrollBar(&bar, KGLSprite::scrollVert);
    EXPECT_EQ(view.GetAttachedScrollBar(), &bar);
    EXPECT_EQ(bar.m_nRange, nContent - 100);
    EXPECT_EQ(bar.m_nPos, 0);
    view.OnMouseWheel(512, 0, 0, 0);
    EXPECT_EQ(bar.m_nPos, 40);

    // The bar's notification: its position is read, the value ignored.
    bar.m_nPos = 60;
    KGLSpriteScrollListener *pListener = &view;
    EXPECT_FALSE(pListener->OnScroll(&bar, 3));
    EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), 60);

    // A form track bar gets the range and the position.
    KGLBasicForm::TrackBar track;
    view.AttachTrackBar(&track);
    EXPECT_EQ(track.GetRange(), nContent - 100);
    EXPECT_EQ(track.GetValue(), 60);
    KGLBasicForm::TrackBar other;
    view.DetachTrackBar(&other);
    EXPECT_EQ(view.GetAttachedTrackBar(), &track);
    view.DetachTrackBar(&track);
    EXPECT_EQ(view.GetAttachedTrackBar(), nullptr);
    view.DetachScrollBar(&bar, KGLSprite::scrollHorz);
    EXPECT_EQ(view.GetAttachedScrollBar(), &bar);
    view.DetachScrollBar(&bar, KGLSprite::scrollDefault);
    EXPECT_EQ(view.GetAttachedScrollBar(), nullptr);

    // Both faces answer for the class and for each other.
    EXPECT_STREQ(view.GetClassName(), "KovaraGL::KGLSpriteSmartTextView");
    EXPECT_STREQ(pListener->GetClassName(), "KovaraGL::KGLSpriteSmartTextView");
    EXPECT_TRUE(pListener->IsKindOf(&KGLSprite::m_RuntimeClass));
    EXPECT_TRUE(view.IsKindOf(&KGLSpriteScrollListener::m_RuntimeClass));
    EXPECT_TRUE(view.IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_EQ(KSystem::TypedCast<KGLSpriteScrollListener>(static_cast<KGLSprite *>(&view)), pListener);
    EXPECT_EQ(KSystem::TypedCast<KGLSprite>(pListener), static_cast<KGLSprite *>(&view));
}

TEST_F(SmartTextView, MouseHandlersWaitForTheSpriteLock)
{
    // A lock of the test's own; another thread holds it as a game thread
    // changing the text would.
    KSystem::KSharableMutex mutex;
    ASSERT_EQ(mutex.Create(), 0);
    KGLSpriteSmartTextView view;
    view.SetLock(&mutex);
    view.SetTextStyle(Style());
    ASSERT_EQ(view.SetViewSize(100, 100, false), 0);
    view.SetText(Lines(20).c_str());
    const struct
    {
        const char *pszName;
        void (*pfn)(KGLSpriteSmartTextView &);
        bool bDragging;
        int32_t yAfter;
    } handlers[] = {
        {"wheel", [](KGLSpriteSmartTextView &v) { v.OnMouseWheel(512, 0, 0, 0); }, false, 40},
        {"down", [](KGLSpriteSmartTextView &v) { v.OnLButtonDown(0, 50, 0); }, true, 40},
        {"move", [](KGLSpriteSmartTextView &v) { v.OnMouseMove(0, 45, 0); }, true, 45},
        {"up", [](KGLSpriteSmartTextView &v) { v.OnLButtonUp(0, 45, 0); }, false, 45},
    };
    for (const auto &h : handlers)
    {
        const int32_t yBefore = view.GetScrollPos(KGLSprite::scrollVert);
        const bool bDraggingBefore = view.IsDragging();
        ASSERT_EQ(view.Lock(-1), 0);
        std::atomic<bool> bDone(false);
        std::thread input([&] {
            h.pfn(view);
            bDone = true;
        });
        // While the lock is held the handler changes nothing.
        ::Sleep(30);
        EXPECT_FALSE(bDone.load()) << h.pszName;
        EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), yBefore) << h.pszName;
        EXPECT_EQ(view.IsDragging(), bDraggingBefore) << h.pszName;
        view.Unlock();
        input.join();
        EXPECT_EQ(view.IsDragging(), h.bDragging) << h.pszName;
        EXPECT_EQ(view.GetScrollPos(KGLSprite::scrollVert), h.yAfter) << h.pszName;
    }
}

TEST_F(SmartTextView, ViewSizeBufferAndRectangle)
{
    KGLSpriteSmartTextView view;
    KGLSpriteRect rect = {0, 0, 0, 0};
    EXPECT_FALSE(view.GetSpriteRect(&rect));
    ASSERT_EQ(view.SetViewSize(40, 30, true), 0);
    EXPECT_NE(view.GetBuffer(), nullptr);
    view.SetPosition(5, 6);
    ASSERT_TRUE(view.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 5);
    EXPECT_EQ(rect.top, 6);
    EXPECT_EQ(rect.right, 44);
    EXPECT_EQ(rect.bottom, 35);
    // A buffer that cannot be made: the error, and no size.
    EXPECT_NE(view.SetViewSize(0x7FFFFFFF, 0x7FFFFFFF, true), 0);
    EXPECT_EQ(view.GetViewWidth(), 0);
    EXPECT_EQ(view.GetViewHeight(), 0);
    EXPECT_EQ(view.GetBuffer(), nullptr);
    // A negative size is refused the same way: the scroll clamp would put
    // the position past the content.
    for (const bool bBuffered : {false, true})
    {
        ASSERT_EQ(view.SetViewSize(40, 30, true), 0);
        EXPECT_EQ(view.SetViewSize(40, -1, bBuffered), 1);
        EXPECT_EQ(view.SetViewSize(-1, 30, bBuffered), 1);
        EXPECT_EQ(view.GetViewWidth(), 0);
        EXPECT_EQ(view.GetViewHeight(), 0);
        EXPECT_EQ(view.GetBuffer(), nullptr);
    }
    ASSERT_EQ(view.SetViewSize(40, 30, false), 0);
    view.ResetViewSize();
    EXPECT_EQ(view.GetViewWidth(), 0);
}

TEST_F(SmartTextView, DuplicateKeepsStyleSizeAndText)
{
    KGLSpriteSmartTextView view;
    KGLSpriteTextStyle style = Style();
    style.rubyFont.face = L"RubyFace";
    view.SetTextStyle(style);
    ASSERT_EQ(view.SetViewSize(100, 60, true), 0);
    view.SetText(Lines(10).c_str());
    view.SetScrollPos(40, KGLSprite::scrollVert);
    view.SetPosition(12, 34);
    view.SetID(L"text");
    std::unique_ptr<KGLObject> pObject(view.Duplicate());
    auto *pCopy = KSystem::TypedCast<KGLSpriteSmartTextView>(pObject.get());
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(Text(pCopy->GetText()), Text(view.GetText()));
    EXPECT_EQ(pCopy->GetViewHeight(), 60);
    EXPECT_TRUE(pCopy->IsBuffered());
    EXPECT_EQ(pCopy->GetScrollPos(KGLSprite::scrollVert), 0);
    EXPECT_EQ(Text(KSystem::KString(pCopy->GetTextStyle().textStyle.font.face)), kFace);
    EXPECT_EQ(Text(KSystem::KString(pCopy->GetRubyFontStyle().face)), L"RubyFace");
    EXPECT_EQ(pCopy->GetParagraphCount(), view.GetParagraphCount());
    EXPECT_DOUBLE_EQ(pCopy->GetParameter().vDst.x, 12);
    EXPECT_DOUBLE_EQ(pCopy->GetParameter().vDst.y, 34);
    EXPECT_EQ(Text(pCopy->GetID()), L"text");
    // Only the copy's own paragraphs are its children.
    EXPECT_EQ(pCopy->GetChildCount(), ShownCount(*pCopy));
}

TEST_F(SmartTextView, SaveAndLoadRebuildWithTheMappersSkin)
{
    // The current mapper lives in the thread's storage.
    KSystem::Initialize();
    struct Finalize
    {
        ~Finalize() { KSystem::Finalize(); }
    } finalize;
    KGLSkinManager *pSkin = new KGLSkinManager;
    KSystem::KSmartReference<KGLSkinManager> refSkin(pSkin);
    KGLSpriteSmartTextView view;
    view.SetTextStyle(Style());
    view.AttachSkin(pSkin);
    ASSERT_EQ(view.SetViewSize(100, 100, false), 0);
    view.SetText(Lines(30).c_str());
    view.SetScrollPos(100, KGLSprite::scrollVert);

    std::vector<uint8_t> body;
    {
        KGLObjectSavingMapper mapper;
        ASSERT_EQ(mapper.RegisterObject(L"skin", pSkin), 0);
        mapper.Attach();
        body = kglx_test::SavedBytes(view);
        KGLObjectSavingMapper::Detach();
    }
    {
        KGLObjectSavingMapper mapper;
        mapper.RegisterObject(L"skin", pSkin);
        mapper.Attach();
        kglx_test::FixedStream stream(body, body.size());
        KGLSpriteSmartTextView loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 0);
        KGLObjectSavingMapper::Detach();
        EXPECT_EQ(loaded.GetAttachedSkin(), pSkin);
        EXPECT_EQ(Text(loaded.GetText()), Text(view.GetText()));
        EXPECT_EQ(loaded.GetViewHeight(), 100);
        EXPECT_EQ(loaded.GetScrollPos(KGLSprite::scrollVert), 100);
        EXPECT_EQ(loaded.GetParagraphCount(), view.GetParagraphCount());
        EXPECT_EQ(ShownCount(loaded), ShownCount(view));
        // The saved paragraph sprites do not come back beside the rebuilt ones.
        EXPECT_EQ(loaded.GetChildCount(), ShownCount(loaded));
        for (uint32_t i = 0; i < loaded.GetParagraphCount(); ++i)
        {
            const KGLSpriteMessage *pMessage = loaded.GetParagraph(i)->pMessage;
            EXPECT_TRUE(pMessage == nullptr || pMessage->GetAttachedSkin() == pSkin) << i;
        }
        EXPECT_EQ(Text(KSystem::KString(loaded.GetTextStyle().textStyle.font.face)), kFace);
    }

    // A stored size whose buffer cannot be made is answered, not dropped:
    // the flag word and the size sit before the two scroll words and the
    // text (a count and two bytes a unit).
    const size_t nText = view.GetText().GetLength();
    const size_t nFlags = body.size() - (4 + 2 * nText) - 5 * 4;
    std::vector<uint8_t> bad = body;
    SavedBody::PutWord(bad.data() + nFlags, 1);
    SavedBody::PutWord(bad.data() + nFlags + 4, 0x7FFFFFFF);
    SavedBody::PutWord(bad.data() + nFlags + 8, 0x7FFFFFFF);
    {
        KGLObjectSavingMapper mapper;
        mapper.RegisterObject(L"skin", pSkin);
        mapper.Attach();
        kglx_test::FixedStream stream(bad, bad.size());
        KGLSpriteSmartTextView loaded;
        EXPECT_EQ(loaded.LoadObject(&stream), 1);
        KGLObjectSavingMapper::Detach();
        EXPECT_EQ(loaded.GetViewWidth(), 0);
        EXPECT_EQ(Text(loaded.GetText()), Text(view.GetText()));
    }

    // Every cut of the body is refused without a crash.
    for (size_t n = 0; n < body.size(); n += std::max<size_t>(1, body.size() / 61))
    {
        kglx_test::FixedStream cut(body, n);
        KGLSpriteSmartTextView target;
        EXPECT_EQ(target.LoadObject(&cut), 1) << n;
    }
}

// A rich-text view at scroll y 37 inside a buffered sub-form, rendered by
// the renderer the device hook gives, against each paragraph's message
// painted on its own at the offset the paragraph arithmetic gives.
void SmartTextView::CheckPicture()
{
    const KGLSpriteTextStyle style = Style();
    const wchar_t *const paragraphs[] = {
        L"first&#10;",  L"a longer one that wraps twice&#10;", L"x&#10;",    L"&#10;",
        L"middle&#10;", L"another wrapped paragraph&#10;",     L"tail&#10;", L"last one",
    };
    std::wstring text;
    for (const wchar_t *p : paragraphs)
        text += p;
    const int32_t kScroll = 37, kViewW = 100, kViewH = 70;
    const KGLBasicForm::Point itemAt = {2, 4};
    const KGLBasicForm::SubForm::Margins margins = {3, 5, 0, 0};

    // The form: a buffered sub-form holding the view in a sprite item.
    KGLBasicForm form;
    auto *pSub = new KGLBasicForm::SubForm;
    auto *pChild = new KGLBasicForm;
    pChild->SetFormRect(KGLImageRect(0, 0, 110, 90));
    pSub->SetChildForm(pChild);
    ASSERT_EQ(pSub->CreateBuffer(110, 90, 0), 0);
    pSub->SetMargins(margins);
    form.AddItem(pSub, L"sub");
    auto *pItem = new KGLBasicForm::Sprite;
    auto *pView = new KGLSpriteSmartTextView;
    pView->SetTextStyle(style);
    ASSERT_EQ(pView->SetViewSize(kViewW, kViewH, true), 0);
    pView->SetText(text.c_str());
    pView->SetScrollPos(kScroll, KGLSprite::scrollVert);
    pItem->SetSprite(pView);
    pItem->SetPosition(itemAt);
    pChild->AddItem(pItem, L"view");
    pChild->Invalidate();
    KGLDrawImageParamList list;
    form.Draw(list);
    ASSERT_EQ(list.GetCount(), 1u);
    ASSERT_EQ(list.GetImages()[0], &pSub->GetFirstBuffer());

    // The model: each paragraph's message on its own, stacked by the
    // heights the arithmetic gives, shown while it overlaps the view and
    // up to the first that reaches the bottom; clipped to the view, which
    // sits at margin + item position in the buffer.
    KGLImage inner, expected;
    ASSERT_EQ(inner.CreateImage(kViewW, kViewH, 0, 32, 0, 1, 0), 0);
    ASSERT_EQ(expected.CreateImage(110, 90, 0, 32, 0, 1, 0), 0);
    std::vector<std::unique_ptr<KGLSpriteMessage>> messages;
    KGLDrawImageParamList model;
    int32_t yTop = 0;
    int nShown = 0;
    for (const wchar_t *p : paragraphs)
    {
        auto pMessage = std::make_unique<KGLSpriteMessage>();
        pMessage->SetSpriteTextStyle(style);
        pMessage->AddMessage(p);
        pMessage->FlushMessage();
        const KGLPoint cursor = pMessage->GetCurrentContext().ptCursor;
        const int32_t nHeight = cursor.y + (cursor.x > style.textStyle.context.rectWritable.left ? 20 : 0);
        const int32_t b = yTop + nHeight;
        if (b - kScroll >= 1)
        {
            pMessage->SetPosition(0, yTop - kScroll);
            pMessage->CollectDrawImageParams(&model, nullptr, -1);
            ++nShown;
        }
        messages.push_back(std::move(pMessage));
        yTop = b;
        if (b - kScroll >= kViewH)
            break;
    }
    EXPECT_EQ(pView->GetChildCount(), (uint32_t)nShown);
    EXPECT_GE(nShown, 2);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&inner, nullptr, nullptr);
        context.FillClearTarget(0, 0);
        EXPECT_EQ(model.Paint(&context), 0);
        context.Finish();
        context.DetachTargetImage();
        KGLDrawImageParamList outer;
        KGLPaintParam param;
        KGLAffine shift;
        shift.SetIdentity();
        shift.a13 = margins.left + itemAt.x;
        shift.a23 = margins.top + itemAt.y;
        outer.SetTransformation(shift);
        outer.AddDrawImage(param, &inner, nullptr);
        context.AttachTargetImage(&expected, nullptr, nullptr);
        context.FillClearTarget(0, 0);
        EXPECT_EQ(outer.Paint(&context), 0);
        context.Finish();
        context.DetachTargetImage();
    }
    int nMismatches = 0, nInked = 0;
    for (uint32_t y = 0; y < 90; ++y)
        for (uint32_t x = 0; x < 110; ++x)
        {
            uint32_t got = 0, want = 0;
            pSub->GetFirstBuffer().GetPixelColor(&got, x, y);
            expected.GetPixelColor(&want, x, y);
            if (want != 0)
                ++nInked;
            if (got != want && nMismatches++ < 8)
                ADD_FAILURE() << "pixel " << x << ", " << y << ": " << std::hex << got << " instead of " << want;
        }
    EXPECT_EQ(nMismatches, 0);
    EXPECT_GT(nInked, 200);
}

TEST_F(SmartTextView, PictureInABufferedSubFormMatchesTheParagraphArithmetic)
{
    {
        kglx_test::SpriteRendererHook hook;
        CheckPicture();
    }
    // The same through the engine's software renderer.
    const K3DDeviceHook *pPrevious = GetDeviceHook();
    k3dInstallRenderHooks();
    CheckPicture();
    SetDeviceHook(pPrevious);
}
