// The sprite tree and its server: the invalidation protocol, child order,
// dirty rectangles, occlusion, band drawing, and the invariant that an
// incremental composition gives the bytes of a full redraw.
#include "legacy/sprite/nsprite_server.h"
#include "tests/legacy/sprite/sprite_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace spritetest;

namespace {

// Lists the children from index 0, the front, where the lowest priority stands.
std::vector<NSprite *> Order(const NSpriteServer &server)
{
    std::vector<NSprite *> order;
    for (uint32_t i = 0; i < server.GetChildCount(); ++i)
        order.push_back(server.GetChild(static_cast<int32_t>(i)));
    return order;
}

} // namespace

TEST(LegacySpriteTree, NewSpritesAreInvisibleWithPriorityZero)
{
    // Rectangles include their right and bottom edges, so this one is 10 by 10 pixels.
    BoxSprite box({0, 0, 9, 9});
    EXPECT_FALSE(box.IsVisible());
    EXPECT_FALSE(box.IsDrawable());
    EXPECT_EQ(0, box.GetPriority());
    EXPECT_EQ(nullptr, box.GetParent());
    // The helper class reports the class name of its base.
    EXPECT_STREQ("NSprite", box.GetRuntimeClass()->m_pszClassName);
    NImageSprite image;
    EXPECT_STREQ("NImageSprite", image.GetClassName());
    EXPECT_FALSE(image.IsVisible());
}

// The protocol's edge cases against a server that logs each child region.
TEST(LegacySpriteTree, VisibilityInvalidationAndPriorityProtocol)
{
    struct Case
    {
        const char *name;
        bool withParent;
        // The lambdas capture nothing, so they convert to plain function pointers and reach the
        // server only through the box's parent.
        void (*step)(BoxSprite &);
        size_t invalidations;  // child regions logged by the step
        int serverInvalidates; // the server's own Invalidate calls
        bool visibleAfter;
    };
    // Showing a box calls the server's Invalidate twice, and showing it again adds nothing. An
    // explicit Invalidate on a visible box brings the total to 2 + 1 = 3 and is the only step that
    // logs a child region.
    const Case cases[] = {
        {"show once", true, [](BoxSprite &b) { b.SetVisible(true); }, 0, 2, true},
        {"show twice", true,
         [](BoxSprite &b) {
             b.SetVisible(true);
             b.SetVisible(true);
         },
         0, 2, true},
        {"no parent", false, [](BoxSprite &b) { b.SetVisible(true); }, 0, 0, true},
        {"invalidate invisible", true, [](BoxSprite &b) { EXPECT_FALSE(b.Invalidate(nullptr)); }, 0, 0, false},
        {"invalidate visible", true,
         [](BoxSprite &b) {
             b.SetVisible(true);
             // A rectangle already listed is refused: start afresh.
             static_cast<NSpriteServer *>(b.GetParent())->ClearDirty();
             EXPECT_TRUE(b.Invalidate(nullptr));
         },
         1, 3, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        server.CreateImage(1, 64, 64, 32, 0);
        auto *box = new BoxSprite({4, 4, 13, 13});
        if (c.withParent)
            server.AddChild(0, box);
        // The counters and the dirty list are reset after the box is added, so that they hold the
        // effects of the step alone.
        server.m_childRects.clear();
        server.m_nInvalidates = 0;
        server.ClearDirty();
        c.step(*box);
        EXPECT_EQ(c.invalidations, server.m_childRects.size());
        EXPECT_EQ(c.serverInvalidates, server.m_nInvalidates);
        EXPECT_EQ(c.visibleAfter, box->IsVisible());
        // SetVisible asks the parent's Invalidate directly, so its two
        // redraws show as a listed rectangle, not as child regions.
        if (c.withParent && c.visibleAfter)
        {
            EXPECT_EQ(NSpriteServer::dirtyList, server.GetDirtyState());
        }
        // A server deletes its children, so only a box that never got a parent is left for the
        // test to delete.
        if (!c.withParent)
            delete box;
    }
}

TEST(LegacySpriteTree, SetPriorityStoresWithoutParentAndReordersWithOne)
{
    BoxSprite loose({0, 0, 1, 1});
    loose.SetPriority(7);
    EXPECT_EQ(7, loose.GetPriority());

    RecordingServer server;
    server.CreateImage(1, 32, 32, 32, 0);
    auto *a = new BoxSprite({0, 0, 3, 3});
    auto *b = new BoxSprite({8, 8, 11, 11});
    auto *c = new BoxSprite({16, 16, 19, 19});
    server.AddChild(1, a);
    server.AddChild(2, b);
    server.AddChild(3, c);
    server.m_childRects.clear();
    // Going from 3 to 2, c moves towards the front and meets b, also 2, at once. It keeps index 2,
    // so nothing needs a redraw.
    c->SetPriority(2); // stops behind the entry of equal priority
    EXPECT_EQ((std::vector<NSprite *>{a, b, c}), Order(server));
    EXPECT_TRUE(server.m_childRects.empty()); // the index did not change
    c->SetPriority(0);
    EXPECT_EQ((std::vector<NSprite *>{c, a, b}), Order(server));
    // This time c passes b and a, and the changed stacking is announced with one child region.
    EXPECT_EQ(1u, server.m_childRects.size());
    // Going from 1 to 5, a moves towards the back and passes b at 2, the last entry.
    a->SetPriority(5); // stops before entries of equal priority: none here
    EXPECT_EQ((std::vector<NSprite *>{c, b, a}), Order(server));
    EXPECT_EQ(5, a->GetPriority());
}

TEST(LegacySpriteServer, EqualPrioritiesLandInFrontOfTheEntryMet)
{
    NSpriteServer server;
    auto *first = new BoxSprite({0, 0, 1, 1});
    auto *one = new BoxSprite({0, 0, 1, 1});
    auto *third = new BoxSprite({0, 0, 1, 1});
    server.AddChild(5, first);
    server.AddChild(1, one);
    // The search from the front passes one at priority 1 and stops at first, which also has 5, so
    // the new child is put before it. SetPriority differs: a sprite moving forward stops behind
    // its equal.
    server.AddChild(5, third);
    EXPECT_EQ((std::vector<NSprite *>{one, third, first}), Order(server));
    EXPECT_EQ(2, server.IndexOfChild(first));
    EXPECT_EQ(1, server.IndexOfChild(third));
    BoxSprite stranger({0, 0, 1, 1});
    EXPECT_EQ(-1, server.IndexOfChild(&stranger));
    // Detaching a sprite that isn't a child returns 1 and leaves the list as it was.
    EXPECT_EQ(1, server.DetachChild(&stranger));
    // Valid indexes are 0 to 2 here. One past the end and a negative one both give null.
    EXPECT_EQ(nullptr, server.GetChild(3));
    EXPECT_EQ(nullptr, server.GetChild(-1));
    // Adding a child again only changes its priority.
    server.AddChild(0, first);
    EXPECT_EQ((std::vector<NSprite *>{first, one, third}), Order(server));
}

// A child of another server moves over instead of living in two lists (and
// being deleted twice); the server itself or an ancestor is refused.
TEST(LegacySpriteServer, AddChildTakesSpritesFromOtherParentsAndRefusesAncestors)
{
    auto *top = new NSpriteServer;
    auto *inner = new NSpriteServer;
    auto *other = new NSpriteServer;
    top->AddChild(0, inner);
    auto *box = new BoxSprite({0, 0, 3, 3});
    other->AddChild(0, box);
    // Adding the box here also takes it out of other's list, so it has one owner at any time.
    inner->AddChild(0, box);
    EXPECT_EQ(inner, box->GetParent());
    EXPECT_EQ(0u, other->GetChildCount());
    EXPECT_EQ(0, inner->IndexOfChild(box));

    // Accepting this would close a cycle in which each server owns the other, and deleting either
    // would never end properly.
    inner->AddChild(1, top);   // an ancestor
    inner->AddChild(1, inner); // itself
    inner->AddChild(1, nullptr);
    // The one child is still the box, as all three calls were ignored.
    EXPECT_EQ(1u, inner->GetChildCount());
    EXPECT_EQ(nullptr, top->GetParent());
    // Other is empty by now, so deleting it leaves the box alive inside inner.
    delete other;
    delete top; // deletes inner and box once each
}

TEST(LegacySpriteServer, DirtyRectangleEdgeCases)
{
    NSpriteServer server;
    server.CreateImage(1, 200, 200, 32, 0);
    // Starts from an empty list, whatever creating the picture has marked.
    server.ClearDirty();

    NGL_RECT big{10, 10, 50, 50};
    EXPECT_TRUE(server.Invalidate(&big));
    NGL_RECT inside{20, 20, 30, 30};
    // False means that the list didn't change, here because a listed rectangle already covers this
    // one.
    EXPECT_FALSE(server.Invalidate(&inside));
    EXPECT_EQ(1u, server.GetDirtyRectCount());
    // The right edge is left of the left edge, which is what empty means when edges are inclusive.
    NGL_RECT empty{5, 5, 4, 4};
    EXPECT_FALSE(server.Invalidate(&empty));
    // The picture spans 0..199, so nothing is left of this one after clipping.
    NGL_RECT outside{300, 300, 310, 310};
    EXPECT_FALSE(server.Invalidate(&outside));

    // An overlapping one merges into the union.
    NGL_RECT overlap{40, 40, 70, 60};
    // The union takes the outer edges: left and top 10, right max(50, 70) = 70, bottom max(50, 60)
    // = 60. The argument is changed too, so a caller that needs its own rectangle must keep a
    // copy.
    EXPECT_TRUE(server.Invalidate(&overlap));
    ASSERT_EQ(1u, server.GetDirtyRectCount());
    EXPECT_TRUE(SameRect(NGL_RECT{10, 10, 70, 60}, *server.GetDirtyRect(0)));
    EXPECT_TRUE(SameRect(NGL_RECT{10, 10, 70, 60}, overlap)); // written back

    // 32 separate rectangles, then a 33rd separate one: all in one.
    server.ClearDirty();
    for (int i = 0; i < 32; ++i)
    {
        // Eight columns by four rows at a spacing of 20, each 6 pixels wide and high. The gaps
        // keep them from merging, so the list really fills up to 32.
        NGL_RECT r{(i % 8) * 20, (i / 8) * 20, (i % 8) * 20 + 5, (i / 8) * 20 + 5};
        ASSERT_TRUE(server.Invalidate(&r));
    }
    EXPECT_EQ(32u, server.GetDirtyRectCount());
    NGL_RECT last{180, 180, 185, 185};
    EXPECT_TRUE(server.Invalidate(&last));
    ASSERT_EQ(1u, server.GetDirtyRectCount());
    // The corners come from the first rectangle at (0, 0) and from the last one, which ends at
    // 185.
    EXPECT_TRUE(SameRect(NGL_RECT{0, 0, 185, 185}, *server.GetDirtyRect(0)));

    // The whole picture: state 2, empty list.
    NGL_RECT whole{-5, -5, 250, 250};
    EXPECT_TRUE(server.Invalidate(&whole));
    EXPECT_EQ(NSpriteServer::dirtyAll, server.GetDirtyState());
    EXPECT_EQ(0u, server.GetDirtyRectCount());
    // Without this the state would still be dirtyAll, and the null call below would prove nothing.
    server.ClearDirty();
    EXPECT_TRUE(server.Invalidate(nullptr));
    EXPECT_EQ(NSpriteServer::dirtyAll, server.GetDirtyState());
}

TEST(LegacySpriteServer, ServerWithoutPictureForwardsAndReportsTheChildBound)
{
    RecordingServer top;
    top.CreateImage(1, 100, 100, 32, 0);
    auto *bare = new NSpriteServer;
    bare->SetVisible(true);
    top.AddChild(0, bare);
    // Cleared after bare is added, so the state checked later can come only from the two boxes.
    top.ClearDirty();
    auto *a = new BoxSprite({10, 10, 19, 19});
    auto *b = new BoxSprite({30, 5, 39, 14});
    a->SetVisible(true);
    b->SetVisible(true);
    bare->AddChild(0, a);
    bare->AddChild(1, b);
    NGL_RECT bound;
    bare->GetRect(bound);
    // The union of both boxes: left 10 and bottom 19 from a, top 5 and right 39 from b.
    EXPECT_TRUE(SameRect(NGL_RECT{10, 5, 39, 19}, bound));
    EXPECT_TRUE(bare->IsDirect());
    // Bare has no picture to keep dirty rectangles for, so those of its children end up in top's
    // list.
    EXPECT_EQ(NSpriteServer::dirtyList, top.GetDirtyState());
    top.Compose();
    EXPECT_EQ(1, a->m_nDraws);
    EXPECT_EQ(1, b->m_nDraws);
    // (12, 12) lies in a, and this is the colour a box draws when its constructor is given none.
    EXPECT_EQ(0xFF204060u, top.GetPixel(12, 12));
}

TEST(LegacySpriteServer, ChildrenHiddenBehindAnOpaqueOneAreSkippedWithoutFill)
{
    NSpriteServer server;
    server.CreateImage(1, 64, 64, 32, 0);
    server.SetBackground(0xFF0000FF, true);
    std::vector<BoxSprite *> boxes;
    for (int i = 0; i < 3; ++i)
    {
        // Each box fills the whole picture and is marked opaque. The index is both its priority
        // and the low part of its colour, so a pixel tells which box was drawn.
        auto *box = new BoxSprite({0, 0, 63, 63}, 0xFF000010u + static_cast<uint32_t>(i), true);
        box->SetVisible(true);
        server.AddChild(i, box);
        boxes.push_back(box);
    }
    server.Invalidate(nullptr);
    server.Compose();
    // Box 0 is in front and covers the entire dirty area, so nothing behind it could show.
    EXPECT_EQ(1, boxes[0]->m_nDraws);
    EXPECT_EQ(0, boxes[1]->m_nDraws);
    EXPECT_EQ(0, boxes[2]->m_nDraws);
    EXPECT_EQ(0xFF000010u, server.GetPixel(5, 5));
}

namespace {

// Logs the rectangles DrawChildren is asked for.
class BandServer : public NSpriteServer
{
public:
    void DrawChildren(NGL_DRAW_CONTEXT *context, NGL_IMAGE_INFO *target, const NGL_RECT &rect,
                      const NSpriteStereoView *view, bool prepared) override
    {
        {
            // Bands may be drawn by several threads at once. The lock covers only the log and is
            // released before the base call, which would otherwise draw the bands one after
            // another.
            std::lock_guard<std::mutex> lock(m_lock);
            m_bands.push_back(rect);
            m_prepared = prepared;
        }
        NSpriteServer::DrawChildren(context, target, rect, view, prepared);
    }
    std::mutex m_lock;
    std::vector<NGL_RECT> m_bands;
    bool m_prepared = false;
};

} // namespace

TEST(LegacySpriteServer, LargeRectanglesAreDrawnInBands)
{
    // The number of bands expected below depends on this processor count.
    CpuCount cpus(4);
    BandServer server;
    server.CreateImage(1, 256, 256, 32, 0);
    NImageSprite::Parameters p;
    // The parameters are read, changed and written back, so that everything but the added flag
    // stays as it was.
    server.GetParameters(p);
    p.m_dwFlags |= NImageSprite::flagParallel;
    server.SetParameters(p);
    auto *box = new BoxSprite({0, 0, 255, 255});
    box->SetVisible(true);
    server.AddChild(0, box);
    server.Invalidate(nullptr);
    server.Compose();
    ASSERT_EQ(4u, server.m_bands.size());
    // The threads log their bands in no fixed order, so they are sorted before being compared.
    std::sort(server.m_bands.begin(), server.m_bands.end(),
              [](const NGL_RECT &a, const NGL_RECT &b) { return a.top < b.top; });
    // 256 rows in 4 bands give 64 each: 0..63, 64..127, 128..191 and 192..255, with no gap or
    // overlap.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(SameRect(NGL_RECT{0, i * 64, 255, i * 64 + 63}, server.m_bands[static_cast<size_t>(i)]));
    EXPECT_TRUE(server.m_prepared);
    // The box reaches through all four bands and is drawn once for each.
    EXPECT_EQ(4, box->m_nDraws);

    // A small rectangle is drawn at once.
    server.m_bands.clear();
    NGL_RECT small{0, 0, 99, 99};
    server.Invalidate(&small);
    server.Compose();
    ASSERT_EQ(1u, server.m_bands.size());
    // No separate preparation pass ran, so DrawChildren is told that the children aren't prepared
    // yet.
    EXPECT_FALSE(server.m_prepared);
}

namespace {

// Counts its preparations and notes whether any ran off the given thread.
template <class Base> class PrepareCounter : public Base
{
public:
    template <class... Args>
    explicit PrepareCounter(std::thread::id caller, Args... args) : Base(args...), m_caller(caller)
    {}
    void Prepare() override
    {
        // Counted before the base call, and atomically, because nested servers may be prepared on
        // several threads at the same time.
        m_nPrepares.fetch_add(1);
        if (std::this_thread::get_id() != m_caller)
            m_bElsewhere.store(true);
        Base::Prepare();
    }
    std::thread::id m_caller;
    std::atomic<int> m_nPrepares{0};
    // Stays set once any preparation has run on another thread.
    std::atomic<bool> m_bElsewhere{false};
};

} // namespace

// With flag 0x4000 every child is prepared once before the bands are drawn;
// plain children are prepared by the composing thread itself, and nested
// servers (which compose their own trees) are shared out as well.
TEST(LegacySpriteServer, ParallelPreparationPreparesEveryChildOnce)
{
    CpuCount cpus(4);
    const std::thread::id caller = std::this_thread::get_id();
    NSpriteServer server;
    server.CreateImage(1, 256, 256, 32, 0);
    NImageSprite::Parameters p;
    server.GetParameters(p);
    p.m_dwFlags |= NImageSprite::flagParallel;
    server.SetParameters(p);
    std::vector<PrepareCounter<BoxSprite> *> boxes;
    for (int i = 0; i < 40; ++i)
    {
        // The rectangle type has to be spelled out, since a template parameter pack can't deduce a
        // type from a bare braced list. The last box ends at 39 * 6 + 15 = 249, still inside the
        // picture.
        auto *box = new PrepareCounter<BoxSprite>(caller, NGL_RECT{i * 6, i * 6, i * 6 + 15, i * 6 + 15});
        box->SetVisible(true);
        // Seven priorities for 40 boxes, so many of them share one.
        server.AddChild(i % 7, box);
        boxes.push_back(box);
    }
    server.Invalidate(nullptr);
    server.Compose();
    for (const auto *box : boxes)
    {
        // One preparation is enough even for a box that crosses bands: number 10 covers rows 60 to
        // 75 and so lies in the first two.
        EXPECT_EQ(1, box->m_nPrepares.load());
        EXPECT_FALSE(box->m_bElsewhere.load());
    }

    std::vector<PrepareCounter<NSpriteServer> *> nested;
    for (int i = 0; i < 3; ++i)
    {
        // These are never shown and have no picture, yet they still count as children to prepare.
        auto *inner = new PrepareCounter<NSpriteServer>(caller);
        server.AddChild(3, inner);
        nested.push_back(inner);
    }
    server.Invalidate(nullptr);
    server.Compose();
    for (const auto *box : boxes)
        EXPECT_EQ(2, box->m_nPrepares.load());
    // Only the count is checked here, because a nested server may be prepared on any thread.
    for (const auto *inner : nested)
        EXPECT_EQ(1, inner->m_nPrepares.load());
}
