// Scroll, list and frame views: content that fits, the buffer, the list's
// items and layout, a list scrolled by a scroll view, and the frame's
// interior.
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_views.h"

#include "sprite_test_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

class ButtonProbe : public KGLSpriteLayoutView
{
public:
    explicit ButtonProbe(std::vector<std::string> *pLog) : m_pLog(pLog) {}
    bool OnLButtonDown(double, double, uint64_t) override
    {
        // Returning true marks the press as handled. The log keeps the order of calls, so a test
        // can tell a full press and release from one half of it.
        m_pLog->push_back("down");
        return true;
    }
    bool OnLButtonUp(double, double, uint64_t) override
    {
        m_pLog->push_back("up");
        return true;
    }

private:
    std::vector<std::string> *m_pLog;
};

class CountingScrollView : public KGLSpriteScrollView
{
public:
    int CreateBuffer(int32_t w, int32_t h, uint32_t f, uint32_t d, uint64_t fl, bool z, bool s, int k) override
    {
        // Counts and then forwards to the base class, so the view still gets a real buffer and the
        // size checks that follow mean something.
        ++m_buffers;
        return KGLSpriteScrollView::CreateBuffer(w, h, f, d, fl, z, s, k);
    }
    int m_buffers = 0;
};

class CountedItem : public KGLSpriteLayoutView
{
public:
    explicit CountedItem(int *pDeaths = nullptr) : m_pDeaths(pDeaths) {}
    ~CountedItem() override
    {
        // With a counter, the destructor shows whether a list deletes the items it drops. Without
        // one the item is an ordinary view.
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }

private:
    int *m_pDeaths;
};

// Nine 4 x 4 opaque parts: borders of 4 on every side.
struct FrameParts
{
    std::unique_ptr<KGLImage> images[9];
    // The set stores raw pointers into images, so the whole struct has to outlive a frame that
    // uses it.
    KGLSpriteFrame::ImageSet set;
    FrameParts()
    {
        set.Clear();
        for (int i = 0; i < 9; ++i)
        {
            images[i].reset(new KGLImage);
            EXPECT_EQ(images[i]->CreateImage(4, 4, formatARGB, 32, 0, 1, 0), 0);
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x)
                    images[i]->SetPixelColor(x, y, 0xFF102030u);
            set.images[i].pImage = images[i].get();
            set.images[i].rect = KGLImageRect(0, 0, 4, 4);
        }
    }
};

} // namespace

TEST(SpriteScrollView, ContentThatFitsNeverMovesAndItsChildGetsTheButtons)
{
    kglx_test::TestClockScope clock;
    // A short and a longer move are tried. Both end at a y of 32 or 10, still inside the 50 x 50
    // child, so the release has a target in either case.
    for (double dy : {-8.0, -30.0})
    {
        std::vector<std::string> log;
        KGLSpriteScrollView view;
        view.SetViewSize(KGLSize(100, 100));
        KGLSpriteLayoutView *pContent = new KGLSpriteLayoutView;
        view.SetOwnedView(pContent);
        ButtonProbe *pChild = new ButtonProbe(&log);
        pChild->SetViewSize(KGLSize(50, 50));
        pContent->AddChild(pChild);
        // The size is set again after the child was added, because the scroll range is worked out
        // in SetViewSize. Content of 100 x 100 in a view of the same size leaves nothing to
        // scroll, hence no flags.
        view.SetViewSize(KGLSize(100, 100));
        EXPECT_EQ(view.GetScroller().GetScrollFlags(), 0u);
        EXPECT_EQ(pContent->GetMouseListener(), static_cast<KGLSpriteMouseListener *>(&view.GetScroller()));

        view.OnButtonDown(10, 40, 0);
        // The clock is moved by hand, giving the drag a real speed without waiting. The five
        // frames afterwards are there so that a glide begun at the release would show up as a
        // moved content.
        kglx_test::g_nTestNow += 50;
        view.OnMouseMove(10, 40 + dy, 0);
        view.OnButtonUp(10, 40 + dy, 0);
        for (int i = 0; i < 5; ++i)
        {
            kglx_test::g_nTestNow += 16;
            view.UpdateFrame(16);
        }
        EXPECT_EQ(pContent->GetParameter().vDst.x, 0) << dy;
        EXPECT_EQ(pContent->GetParameter().vDst.y, 0) << dy;
        EXPECT_EQ(log, (std::vector<std::string>{"down", "up"})) << dy;
    }
}

TEST(SpriteScrollView, SameSizeTwiceMakesOneBuffer)
{
    CountingScrollView view;
    view.SetViewSize(KGLSize(64, 32));
    view.SetViewSize(KGLSize(64, 32));
    // The second call with an unchanged size must not build the buffer again, while the change to
    // 32 x 32 below must, which brings the count to 2.
    EXPECT_EQ(view.m_buffers, 1);
    int32_t w = 0, h = 0;
    view.GetImageSize(&w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 32);
    view.SetViewSize(KGLSize(32, 32));
    EXPECT_EQ(view.m_buffers, 2);
    // Detaching the content detaches the scroller from it.
    KGLSpriteLayoutView content;
    view.SetView(&content);
    EXPECT_NE(content.GetMouseListener(), nullptr);
    // DetachView hands the content back without deleting it. The content is a local declared after
    // the view and is destroyed first, so it must be free of the scroller's listener and timers
    // before the test ends.
    EXPECT_EQ(view.DetachView(), &content);
    EXPECT_EQ(content.GetMouseListener(), nullptr);
    EXPECT_EQ(content.GetTimers().GetLength(), 0u);
}

TEST(SpriteListView, ItemsAreSizedStackedInsertedAndRemoved)
{
    int deaths = 0;
    KGLSpriteListView list;
    list.SetViewSize(KGLSize(80, 200));
    // The items have to be built in place: a temporary destroyed here would add to the count that
    // is expected to be 0 at the end.
    CountedItem items[4] = {CountedItem(&deaths), CountedItem(&deaths), CountedItem(&deaths), CountedItem(&deaths)};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list.AddItem(&items[i]), i);
    // Clamped to the end, answering the index passed in.
    EXPECT_EQ(list.InsertItem(10, &items[3]), 10);
    EXPECT_EQ(list.GetItemCount(), 4u);
    EXPECT_EQ(list.GetItem(3), &items[3]);
    EXPECT_EQ(list.GetItem(4), nullptr);
    EXPECT_EQ(list.FindItem(&items[3]), 3);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(items[i].GetParameter().vDst.y, 16.0 * i);
        EXPECT_EQ(items[i].GetViewSize().w, 80);
        EXPECT_EQ(items[i].GetViewSize().h, 16);
        EXPECT_EQ(items[i].GetParent(), &list);
    }
    KGLSize size;
    EXPECT_TRUE(list.GetContentSize(&size));
    // Four items at the starting height of 16 make 64, although the list's own view is 200 high.
    EXPECT_EQ(size.h, 64);
    EXPECT_EQ(list.GetExtent().h, 64);

    // Out of range: nothing removed, the items relaid.
    items[1].SetPosition(30, 30);
    list.RemoveItemAt(9);
    EXPECT_EQ(list.GetItemCount(), 4u);
    EXPECT_EQ(items[1].GetParameter().vDst.x, 0);
    EXPECT_EQ(items[1].GetParameter().vDst.y, 16);

    list.SetItemHeight(20);
    EXPECT_EQ(items[2].GetParameter().vDst.y, 40);
    EXPECT_EQ(items[2].GetViewSize().h, 20);

    list.RemoveItemAt(0);
    EXPECT_EQ(items[0].GetParent(), nullptr);
    // The items behind a removed one close the gap at once: item 1 moves up from 20 to 0.
    EXPECT_EQ(items[1].GetParameter().vDst.y, 0);
    EXPECT_EQ(list.DetachItemAt(0), &items[1]);
    EXPECT_EQ(items[1].GetParent(), nullptr);
    EXPECT_EQ(list.DetachItemAt(5), nullptr);
    list.RemoveAllItems();
    EXPECT_EQ(list.GetItemCount(), 0u);
    EXPECT_EQ(list.GetExtent().h, 0);
    EXPECT_EQ(list.GetChildCount(), 0u);
    EXPECT_EQ(items[2].GetParent(), nullptr);
    EXPECT_EQ(items[3].GetParent(), nullptr);
    // Neither removing one item, detaching one nor clearing the list deletes an item; they only
    // lose their parent. The caller remains the owner.
    EXPECT_EQ(deaths, 0);
    EXPECT_FALSE(list.GetContentSize(&size));
}

TEST(SpriteListView, AnItemThatDiesLeavesTheList)
{
    KGLSpriteListView list;
    list.SetViewSize(KGLSize(80, 200));
    CountedItem kept;
    {
        CountedItem dying;
        list.AddItem(&dying);
        list.AddItem(&kept);
        EXPECT_EQ(kept.GetParameter().vDst.y, 16);
    }
    // The destructor of the first item alone has to take it out of the list and move the other up
    // from 16 to 0. Otherwise the SetViewSize below would reach a dead object.
    EXPECT_EQ(list.GetItemCount(), 1u);
    EXPECT_EQ(list.GetItem(0), &kept);
    EXPECT_EQ(kept.GetParameter().vDst.y, 0);
    list.SetViewSize(KGLSize(40, 200));
    EXPECT_EQ(kept.GetViewSize().w, 40);
}

TEST(SpriteListView, ScrolledByAScrollView)
{
    kglx_test::TestClockScope clock;
    KGLSpriteScrollView view;
    view.SetViewSize(KGLSize(100, 100));
    KGLSpriteListView list;
    view.SetView(&list);
    CountedItem items[10];
    for (CountedItem &item : items)
        list.AddItem(&item);
    EXPECT_EQ(items[0].GetViewSize().w, 100);
    // Items added later change the range only at the next SetViewSize.
    EXPECT_EQ(view.GetScroller().GetScrollFlags(), 0u);
    view.SetViewSize(KGLSize(100, 100));
    EXPECT_EQ(view.GetScroller().GetScrollFlags(), KGLSpriteMouseScroller::scrollVertical);
    // Limit B is the lowest offset the content can take: ten items of 16 are 160 high in a view of
    // 100, so the list can move up by 60.
    EXPECT_EQ(view.GetScroller().GetLimitB().y, 100 - 160);
    struct Case
    {
        double dy;
        double y;
    };
    // The drags add up, each starting where the last one ended: -40, then -80 held at -60, then 40
    // held at 0.
    const Case cases[] = {{-40, -40}, {-40, -60}, {100, 0}};
    for (const Case &c : cases)
    {
        view.OnButtonDown(50, 50, 0);
        kglx_test::g_nTestNow += 100;
        view.OnMouseMove(50, 50 + c.dy, 0);
        view.OnButtonUp(50, 50 + c.dy, 0);
        // The release may leave the content gliding, so the glide is stopped before the position
        // is read and the next drag starts from a known place.
        view.GetScroller().StopGlide();
        EXPECT_EQ(list.GetParameter().vDst.y, c.y) << c.dy;
        EXPECT_EQ(list.GetParameter().vDst.x, 0);
    }
    // The list is a local declared after the view and dies before it, so the view has to let go of
    // it first.
    view.DetachView();
}

TEST(SpriteFrameView, FrameBehindContentInItsInterior)
{
    FrameParts parts;
    KGLSpriteFrameView view;
    // The largest 32-bit priority puts the frame behind its siblings, which is why GetChildAt(0)
    // answers the content further down.
    EXPECT_EQ(view.GetFrame().GetPriority(), 0x7FFFFFFF);
    EXPECT_EQ(view.GetFrame().GetParent(), &view);
    KGLSpriteLayoutView content;
    view.SetView(&content);
    EXPECT_EQ(view.SetFrame(parts.set, KGLSize(20, 28)), 0);
    EXPECT_NE(view.GetFrame().GetComposedImage(), nullptr);
    EXPECT_EQ(content.GetParameter().vDst.x, 4);
    EXPECT_EQ(content.GetParameter().vDst.y, 4);
    // The interior is the size less a border of 4 on both sides: 20 - 8 = 12 wide and 28 - 8 = 20
    // high, starting at (4, 4).
    EXPECT_EQ(content.GetViewSize().w, 12);
    EXPECT_EQ(content.GetViewSize().h, 20);
    // The content is in front of the frame.
    EXPECT_EQ(view.GetChildAt(0), &content);
    KGLImageRect client;
    view.GetClientRect(&client);
    EXPECT_EQ(client.x, 4);
    EXPECT_EQ(client.w, 12);

    // Below the borders: no frame, the content at (0, 0) with no size.
    view.SetViewSize(KGLSize(6, 6));
    EXPECT_EQ(view.GetFrame().GetComposedImage(), nullptr);
    EXPECT_EQ(content.GetParameter().vDst.x, 0);
    EXPECT_EQ(content.GetParameter().vDst.y, 0);
    EXPECT_EQ(content.GetViewSize().w, 0);
    EXPECT_EQ(content.GetViewSize().h, 0);
    // The view recovers once it has room again: 40 - 8 = 32 and 12 - 8 = 4, without a second call
    // to SetFrame.
    view.SetViewSize(KGLSize(40, 12));
    EXPECT_EQ(content.GetViewSize().w, 32);
    EXPECT_EQ(content.GetViewSize().h, 4);
    view.DetachView();
}
