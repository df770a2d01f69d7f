// Layout and touchable views: content placement and ownership, the extent
// rectangle, and the touchable view's states, commands and fading.
#include "tests/threed/support/recording_render_context.h"

#include "codec/kgl_affine.h"
#include "common/kovaraglx/sprite/kglx_sprite_layout_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A layout view that logs its hooks and counts its deaths.
class LoggingView : public KGLSpriteLayoutView
{
public:
    explicit LoggingView(std::vector<std::string> *pLog = nullptr, int *pDeaths = nullptr)
        : m_pLog(pLog), m_pDeaths(pDeaths)
    {}
    ~LoggingView() override
    {
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }
    void OnAttachView(KGLSpriteLayoutView *) override
    {
        if (m_pLog != nullptr)
            m_pLog->push_back("attach");
    }
    void OnDetachView(KGLSpriteLayoutView *) override
    {
        if (m_pLog != nullptr)
            m_pLog->push_back("detach");
    }

private:
    std::vector<std::string> *m_pLog;
    int *m_pDeaths;
};

class CountingNotifier : public KGLSpriteTouchableView::Notifier
{
public:
    void OnNotify(int a, int b) override
    {
        ++m_count;
        m_last = a + b;
    }
    int m_count = 0;
    int m_last = -1;
};

// A parent that keeps the commands that reach it.
class CommandSink : public KGLSprite
{
public:
    bool OnCommand(const wchar_t *pwszCommand, int64_t, int64_t, int32_t, int32_t) override
    {
        m_commands.push_back(pwszCommand);
        return true;
    }
    std::vector<std::wstring> m_commands;
};

// Keeps the transparency of every appended transformation and the colour of
// every filled rectangle.
class PaintProbe : public threed_test::RecordingRenderContext
{
public:
    int AppendTransformation(const KGLAffine &, uint32_t t) override
    {
        m_transparencies.push_back(t);
        return 0;
    }
    int FillRectangle(int32_t, int32_t, int32_t w, int32_t h, uint32_t argb, double, int32_t) override
    {
        m_fills.push_back({w, h, argb});
        return 0;
    }
    struct Fill
    {
        int32_t w, h;
        uint32_t argb;
    };
    std::vector<uint32_t> m_transparencies;
    std::vector<Fill> m_fills;
};

} // namespace

TEST(SpriteLayoutView, HitTestAndRectangleCoverTheViewSize)
{
    KGLSpriteLayoutView view;
    view.SetViewSize(KGLSize(100, 50));
    EXPECT_TRUE(view.IsHitPoint(0, 0));
    EXPECT_TRUE(view.IsHitPoint(99.5, 49.5));
    // The right and bottom edges are outside; the plain sprite (no image,
    // no child, no clickable rectangle) misses them too.
    EXPECT_FALSE(view.IsHitPoint(100, 10));
    EXPECT_FALSE(view.IsHitPoint(10, 50));
    // A clickable rectangle of the base still counts beyond the view.
    view.SetClickableRect(KGLSpriteRect{100, 0, 10, 10});
    EXPECT_TRUE(view.IsHitPoint(100, 5));

    KGLSpriteRect rect = {};
    ASSERT_TRUE(view.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, 99);
    EXPECT_EQ(rect.bottom, 49);
    KGLSize size;
    EXPECT_TRUE(view.GetContentSize(&size));
    EXPECT_EQ(size.w, 100);
    EXPECT_EQ(size.h, 50);
    // Mapped by the placement.
    view.SetPosition(10, 20);
    ASSERT_TRUE(view.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.top, 20);
    EXPECT_EQ(rect.right, 109);
    EXPECT_EQ(rect.bottom, 69);
}

TEST(SpriteLayoutView, ContentIsPlacedSizedAndReplaced)
{
    std::vector<std::string> log;
    LoggingView view(&log);
    view.SetViewSize(KGLSize(80, 40));
    KGLSpriteLayoutView content;
    content.SetPosition(5, 6);
    view.SetView(&content);
    EXPECT_EQ(view.GetView(), &content);
    EXPECT_EQ(content.GetParent(), &view);
    EXPECT_FALSE(view.IsOwnedChild(&content));
    EXPECT_EQ(content.GetParameter().vDst.x, 0);
    EXPECT_EQ(content.GetParameter().vDst.y, 0);
    EXPECT_EQ(content.GetViewSize().w, 80);
    EXPECT_EQ(content.GetViewSize().h, 40);
    // A new size passes down.
    view.SetViewSize(KGLSize(30, 20));
    EXPECT_EQ(content.GetViewSize().w, 30);
    EXPECT_EQ(content.GetViewSize().h, 20);
    // Replacing it by itself runs detach, then attach.
    log.clear();
    view.SetView(&content);
    EXPECT_EQ(log, (std::vector<std::string>{"detach", "attach"}));
    EXPECT_EQ(content.GetParent(), &view);
    EXPECT_EQ(view.GetChildCount(), 1u);
    // Handed back: out of the children, announced.
    log.clear();
    EXPECT_EQ(view.DetachView(), &content);
    EXPECT_EQ(log, (std::vector<std::string>{"detach"}));
    EXPECT_EQ(view.GetView(), nullptr);
    EXPECT_EQ(content.GetParent(), nullptr);
    EXPECT_EQ(view.DetachView(), nullptr);
}

TEST(SpriteLayoutView, OwnedContentDiesWhenReplacedAndSurvivesDetach)
{
    int deaths = 0;
    KGLSpriteLayoutView view;
    view.SetViewSize(KGLSize(10, 10));
    view.SetOwnedView(new LoggingView(nullptr, &deaths));
    view.SetOwnedView(new LoggingView(nullptr, &deaths));
    EXPECT_EQ(deaths, 1);
    // Setting the owned view again keeps it alive.
    KGLSpriteLayoutView *pKept = view.GetView();
    view.SetOwnedView(pKept);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(view.GetView(), pKept);
    // Handed back alive and the caller's.
    KGLSpriteLayoutView *pBack = view.DetachView();
    ASSERT_EQ(pBack, pKept);
    EXPECT_EQ(deaths, 1);
    delete pBack;
    EXPECT_EQ(deaths, 2);
    // An owned view dies with its layout view.
    {
        KGLSpriteLayoutView outer;
        outer.SetOwnedView(new LoggingView(nullptr, &deaths));
    }
    EXPECT_EQ(deaths, 3);
}

TEST(SpriteTouchableView, StatesNotifiersAndClicks)
{
    CommandSink parent;
    KGLSpriteTouchableView *pView = new KGLSpriteTouchableView;
    parent.AddChild(pView);
    pView->SetViewSize(KGLSize(40, 20));
    CountingNotifier hover, click;
    pView->SetHoverNotifier(&hover);
    pView->SetClickNotifier(&click);

    // All colours 0: the pointer is still handled.
    EXPECT_TRUE(pView->OnMouseMove(5, 5, 0));
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateHover);
    EXPECT_EQ(hover.m_count, 1);
    EXPECT_EQ(hover.m_last, 0);
    EXPECT_TRUE(pView->OnMouseMove(6, 5, 0));
    EXPECT_EQ(hover.m_count, 1);

    // Checked while hovered keeps the hover; the leave shows checked.
    pView->CheckButton(true);
    EXPECT_TRUE(pView->IsButtonChecked());
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateHover);
    pView->OnMouseLeave(0);
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateChecked);
    pView->CheckButton(false);
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateNormal);

    // Without an ID: no command, the click notifier still told.
    EXPECT_TRUE(pView->OnLButtonDown(5, 5, 0));
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::statePressed);
    EXPECT_TRUE(pView->OnLButtonUp(5, 5, 0));
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateHover);
    EXPECT_TRUE(parent.m_commands.empty());
    EXPECT_EQ(click.m_count, 1);
    // With an ID the parent gets it as the command; a release without a
    // press here is no click.
    pView->SetID(L"ok");
    EXPECT_TRUE(pView->OnLButtonUp(5, 5, 0));
    EXPECT_EQ(click.m_count, 1);
    pView->OnLButtonDown(5, 5, 0);
    pView->OnLButtonUp(5, 5, 0);
    EXPECT_EQ(parent.m_commands, (std::vector<std::wstring>{L"ok"}));
    EXPECT_EQ(click.m_count, 2);

    // Untouchable: state normal, presses taken but no click.
    pView->SetTouchEnable(false);
    EXPECT_FALSE(pView->IsTouchEnabled());
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateNormal);
    pView->OnMouseMove(5, 5, 0);
    EXPECT_EQ(pView->GetDisplayState(), KGLSpriteTouchableView::stateNormal);
    EXPECT_TRUE(pView->OnLButtonDown(5, 5, 0));
    EXPECT_TRUE(pView->OnLButtonUp(5, 5, 0));
    EXPECT_EQ(click.m_count, 2);
}

TEST(SpriteTouchableView, ChildUnderThePointerTakesTheEvents)
{
    KGLSpriteTouchableView view;
    view.SetViewSize(KGLSize(40, 20));
    KGLSpriteTouchableView *pChild = new KGLSpriteTouchableView;
    pChild->SetViewSize(KGLSize(10, 10));
    pChild->SetPosition(20, 0);
    view.AddChild(pChild);
    view.CheckButton(true);
    view.OnMouseMove(5, 5, 0);
    EXPECT_EQ(view.GetDisplayState(), KGLSpriteTouchableView::stateHover);
    // On the child: the child hovers, the view rests (checked).
    EXPECT_TRUE(view.OnMouseMove(25, 5, 0));
    EXPECT_EQ(pChild->GetDisplayState(), KGLSpriteTouchableView::stateHover);
    EXPECT_EQ(view.GetDisplayState(), KGLSpriteTouchableView::stateChecked);
    EXPECT_FALSE(view.OnLButtonDown(25, 5, 0));
    EXPECT_FALSE(view.OnLButtonUp(25, 5, 0));
}

TEST(SpriteTouchableView, PaintsStateColourAndFadesChildrenWhenDisabled)
{
    KGLSpriteTouchableView view;
    view.SetViewSize(KGLSize(40, 20));
    view.SetNormalColor(0x11111111);
    view.SetHoverColor(0x22222222);
    view.SetDisabledTransparency(100);
    view.AddChild(new KGLSprite);
    {
        PaintProbe probe;
        view.OnMouseMove(1, 1, 0);
        view.Paint(&probe, nullptr, 0);
        ASSERT_EQ(probe.m_fills.size(), 1u);
        EXPECT_EQ(probe.m_fills[0].argb, 0x22222222u);
        EXPECT_EQ(probe.m_fills[0].w, 40);
        EXPECT_EQ(probe.m_fills[0].h, 20);
        for (uint32_t t : probe.m_transparencies)
            EXPECT_NE(t, 100u);
    }
    for (int disabled = 0; disabled < 2; ++disabled)
    {
        PaintProbe probe;
        if (disabled)
        {
            view.SetTouchEnable(true);
            view.SetEnable(false);
        }
        else
            view.SetTouchEnable(false);
        view.Paint(&probe, nullptr, 0);
        bool bFaded = false;
        for (uint32_t t : probe.m_transparencies)
            bFaded = bFaded || t == 100u;
        EXPECT_TRUE(bFaded) << disabled;
    }
}
