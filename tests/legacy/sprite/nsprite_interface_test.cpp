// The sprite interface with synthesised calls: hit tests, mouse routing
// with hover and capture three levels deep, focus chains, tab navigation
// and modal groups, neighbours, named children, key messages and styles.
#include "base/ndescription.h"
#include "legacy/sprite/nsprite_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Logs what reaches it.
class Probe : public NSpriteInterface
{
public:
    // The log is held by reference, so a test has to declare it before the tree that owns its
    // probes. The name is copied into a string, which lets callers pass the c_str() of a
    // temporary.
    Probe(std::vector<std::string> &log, const char *name, int32_t x, int32_t y, int32_t w, int32_t h)
        : m_log(log), m_name(name)
    {
        CreateImage(1, w, h, 32, 0);
        SetPosition(x, y);
        // Sprites start out hidden, and a hidden one could take no part in hit tests or mouse
        // routing.
        SetVisible(true);
    }
    void OnMouseMove(uint32_t f, int32_t x, int32_t y) override
    {
        // The entry is made before the base class passes the message on, so a parent's line stands
        // ahead of its child's in the log.
        m_log.push_back(m_name + " move");
        NSpriteInterface::OnMouseMove(f, x, y);
    }
    void OnMouseLeave(uint32_t f, int32_t x, int32_t y) override
    {
        m_log.push_back(m_name + " leave");
        NSpriteInterface::OnMouseLeave(f, x, y);
    }
    bool OnLButtonDown(uint32_t f, int32_t x, int32_t y) override
    {
        m_log.push_back(m_name + " down");
        NSpriteInterface::OnLButtonDown(f, x, y);
        // The base result is dropped: a probe claims each press it gets, even when none of its own
        // children takes it.
        return true;
    }
    bool OnKeyMessage(HWND__ *w, uint32_t m, uintptr_t wp, intptr_t lp) override
    {
        // std::to_string writes decimal, so message 0x100 is logged as "key 256".
        m_log.push_back(m_name + " key " + std::to_string(m));
        NSpriteInterface::OnKeyMessage(w, m, wp, lp);
        return true;
    }
    void OnSetFocus() override
    {
        m_log.push_back(m_name + " set");
        NSpriteInterface::OnSetFocus();
    }
    void OnKillFocus() override
    {
        m_log.push_back(m_name + " kill");
        NSpriteInterface::OnKillFocus();
    }

    std::vector<std::string> &m_log;
    std::string m_name;
};

} // namespace

TEST(LegacySpriteInterface, HitTestsOfAlphaClippedAndPlainPictures)
{
    std::vector<std::string> log;
    NSpriteInterface top;
    top.CreateImage(1, 100, 100, 32, 0);
    auto *alpha = new Probe(log, "alpha", 10, 10, 10, 10);
    alpha->CreateImage(0x04000001, 10, 10, 32, 0);
    alpha->FillImage(0xFF000000u);
    // Local (2, 2) is (12, 12) in top, because alpha sits at (10, 10). Its alpha of 0x7F is 127,
    // the highest value that still lets a hit through.
    nglSetPixel(alpha->GetImageInfo(), 2, 2, 0x7F000000u); // alpha below 128
    top.AddChild(0, alpha);
    auto *under = new Probe(log, "under", 0, 0, 40, 40);
    // Priority 5 puts this one behind alpha at 0, and it covers 0..39, so a point that falls
    // through alpha lands here.
    top.AddChild(5, under);
    auto *clipped = new Probe(log, "clipped", 50, 50, 10, 10);
    clipped->CreateImage(1 | 0x02000000, 10, 10, 32, 0);
    clipped->FillImage(0x123456u);
    // The whole picture gets the key colour and only local (5, 5) differs. That makes (55, 55) a
    // hit, while (52, 52), which is local (2, 2), is a miss.
    clipped->GetImageInfo()->keyColor = 0x123456u;
    nglSetPixel(clipped->GetImageInfo(), 5, 5, 0x654321u);
    top.AddChild(0, clipped);

    EXPECT_EQ(alpha, top.FindChildAt(15, 15, nullptr, false));
    EXPECT_EQ(under, top.FindChildAt(12, 12, nullptr, false)); // transparent pixel falls through
    EXPECT_EQ(under, top.FindChildAt(15, 15, alpha, false));   // searched behind alpha
    EXPECT_EQ(clipped, top.FindChildAt(55, 55, nullptr, false));
    EXPECT_EQ(nullptr, top.FindChildAt(52, 52, nullptr, false)); // the clip colour
    EXPECT_EQ(nullptr, top.FindChildAt(90, 90, nullptr, false));
    under->SetBasicFlags(under->GetBasicFlags() | NSpriteInterface::basicHitTransparency);
    // (30, 30) lies outside alpha's 10..19, so under was the only candidate there.
    EXPECT_EQ(nullptr, top.FindChildAt(30, 30, nullptr, false));
    alpha->EnableInput(false);
    // Alpha refuses input and under is now transparent to hits, which leaves no sprite at this
    // point.
    EXPECT_EQ(nullptr, top.FindChildAt(15, 15, nullptr, true));
}

TEST(LegacySpriteInterface, MouseRoutingHoverAndCaptureThreeLevelsDeep)
{
    std::vector<std::string> log;
    NSpriteInterface top;
    top.CreateImage(1, 200, 200, 32, 0);
    auto *mid = new Probe(log, "mid", 50, 50, 100, 100);
    top.AddChild(0, mid);
    auto *leaf = new Probe(log, "leaf", 10, 10, 20, 20); // at 60..79 in top
    mid->AddChild(0, leaf);

    // Each level subtracts its child's position: 65 in top is 15 in mid and 5 in leaf, within its
    // 0..19.
    top.OnMouseMove(0, 65, 65);
    EXPECT_EQ((std::vector<std::string>{"mid move", "leaf move"}), log);
    log.clear();
    top.OnMouseMove(0, 120, 120); // inside mid, off the leaf
    EXPECT_EQ((std::vector<std::string>{"mid move", "leaf leave"}), log);
    log.clear();
    top.OnMouseMove(0, 5, 5);
    // Leaf had its leave message in the step before, so only mid has one outstanding.
    EXPECT_EQ((std::vector<std::string>{"mid leave"}), log);
    EXPECT_EQ(nullptr, top.GetHover());

    // The leaf captures: the chain runs from the top down to it.
    mid->SetCapture(leaf);
    // Each parent stores just its direct child, so capturing the leaf through mid must also set
    // top's link to mid.
    EXPECT_EQ(mid, top.GetCaptureChild());
    EXPECT_EQ(leaf, mid->GetCaptureChild());
    log.clear();
    // The capture overrides the hit test: (5, 5) is outside mid's 50..149, yet both probes get the
    // move.
    top.OnMouseMove(0, 5, 5);
    EXPECT_EQ((std::vector<std::string>{"mid move", "leaf move"}), log);
    log.clear();
    EXPECT_TRUE(top.OnLButtonDown(0, 190, 190));
    EXPECT_EQ((std::vector<std::string>{"mid down", "leaf down"}), log);
    // The release starts at the leaf and has to clear the links of both ancestors, or later
    // messages would still be sent down the old chain.
    leaf->ReleaseCapture(nullptr);
    EXPECT_EQ(nullptr, top.GetCaptureChild());
    EXPECT_EQ(nullptr, mid->GetCaptureChild());
    // A press on empty space reaches nobody.
    log.clear();
    EXPECT_FALSE(top.OnLButtonDown(0, 190, 190));
    EXPECT_TRUE(log.empty());
}

TEST(LegacySpriteInterface, TabNavigationWrapsAndModalGroupsKeepTheFocus)
{
    std::vector<std::string> log;
    NSpriteInterface top;
    top.CreateImage(1, 200, 200, 32, 0);
    std::vector<Probe *> stops;
    for (int i = 0; i < 3; ++i)
    {
        auto *p = new Probe(log, ("s" + std::to_string(i)).c_str(), i * 30, 0, 20, 20);
        p->SetBasicFlags(NSpriteInterface::basicTabStop);
        // The priority sets the child order, and with it the tab order: s0, s1, s2.
        top.AddChild(i, p);
        stops.push_back(p);
    }
    EXPECT_TRUE(top.MoveFocus(true));
    EXPECT_EQ(stops[0], top.GetFocus());
    EXPECT_TRUE(top.MoveFocus(true));
    EXPECT_TRUE(top.MoveFocus(true));
    EXPECT_EQ(stops[2], top.GetFocus());
    // The result reports whether the step stayed within the list. False doesn't mean the focus
    // stood still, as it has moved on to s0.
    EXPECT_FALSE(top.MoveFocus(true)); // wrapped
    EXPECT_EQ(stops[0], top.GetFocus());
    EXPECT_FALSE(top.MoveFocus(false)); // Shift+Tab wraps back
    EXPECT_EQ(stops[2], top.GetFocus());

    // A press on another child is answered, then the focus goes.
    log.clear();
    EXPECT_TRUE(top.OnLButtonDown(0, 5, 5));
    EXPECT_EQ((std::vector<std::string>{"s0 down", "s2 kill"}), log);
    // The pressed child doesn't gain the focus by the press: s2 loses it and no child holds it
    // afterwards.
    EXPECT_EQ(nullptr, top.GetFocus());

    // A modal group: the focus cycles inside it.
    auto *group = new Probe(log, "group", 0, 100, 100, 50);
    group->SetBasicFlags(NSpriteInterface::basicTabStop | NSpriteInterface::basicModal);
    top.AddChild(10, group);
    std::vector<Probe *> inner;
    for (int i = 0; i < 2; ++i)
    {
        auto *p = new Probe(log, ("g" + std::to_string(i)).c_str(), i * 30, 0, 20, 20);
        p->SetBasicFlags(NSpriteInterface::basicTabStop);
        group->AddChild(i, p);
        inner.push_back(p);
    }
    // With no focus, top's first step earlier went to s0. The group is therefore given its own
    // focus first, and top's next step has to stay with it.
    group->MoveFocus(true);
    top.MoveFocus(true); // reaches the group through the chain
    EXPECT_EQ(group, top.GetFocus());
    // Four steps over two inner stops must pass the end at least once. Each still returns true,
    // unlike the wrap at the top level, so the focus can't leave the group.
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_TRUE(top.MoveFocus(true));
        EXPECT_EQ(group, top.GetFocus());
    }
    EXPECT_NE(nullptr, group->GetFocus());
}

TEST(LegacySpriteInterface, NeighboursStopAtGroupStarts)
{
    std::vector<std::string> log;
    NSpriteInterface top;
    std::vector<Probe *> items;
    for (int i = 0; i < 4; ++i)
    {
        auto *p = new Probe(log, "n", 0, 0, 4, 4);
        // The flags split the four items into the groups 0, 1 and 2, 3. The shared position
        // doesn't matter, since neighbours go by child order.
        p->SetBasicFlags(i == 0 || i == 2 ? uint32_t(NSpriteInterface::basicGroupStart) : 0u);
        top.AddChild(i, p);
        items.push_back(p);
    }
    EXPECT_EQ(items[1], top.FindNeighbour(items[0], true));
    EXPECT_EQ(nullptr, top.FindNeighbour(items[1], true)); // the next starts a group
    EXPECT_EQ(items[0], top.FindNeighbour(items[1], false));
    EXPECT_EQ(nullptr, top.FindNeighbour(items[2], false)); // a group start refuses
    // The last item has no successor, and the search doesn't wrap as tab navigation does.
    EXPECT_EQ(nullptr, top.FindNeighbour(items[3], true));
}

TEST(LegacySpriteInterface, NamedChildrenFirstComeAndDropOnDetach)
{
    std::vector<std::string> log;
    NSpriteInterface top;
    auto *first = new Probe(log, "first", 0, 0, 4, 4);
    auto *second = new Probe(log, "second", 0, 0, 4, 4);
    auto *holder = new Probe(log, "holder", 0, 0, 4, 4);
    auto *deep = new Probe(log, "deep", 0, 0, 4, 4);
    // This has to be set before the child is added: top's own flags are cleared below, so its tab
    // stop flag can come only from taking in this child.
    first->SetBasicFlags(NSpriteInterface::basicTabStop);
    top.SetBasicFlags(0);
    top.AddNamedChild(L"ok", first);
    top.AddNamedChild(L"ok", second);
    EXPECT_EQ(0, first->GetPriority());
    // AddNamedChild picks the priorities itself, with a step of 16 from the first child to the
    // second.
    EXPECT_EQ(16, second->GetPriority());
    EXPECT_TRUE(top.GetBasicFlags() & NSpriteInterface::basicTabStop);
    top.AddChild(40, holder);
    holder->AddNamedChild(L"ok", deep);
    // A name registered with top wins over the same name deeper in the tree.
    EXPECT_EQ(first, top.FindChildByName(L"ok"));
    EXPECT_EQ(0, top.DetachChild(second)); // drops the name's entry
    delete second;
    // First is still a child of top but no longer found by name, so the search goes down into
    // holder.
    EXPECT_EQ(deep, top.FindChildByName(L"ok"));
    NWideString text;
    EXPECT_EQ(1, top.GetChildText(L"none", text));
    EXPECT_EQ(0, top.SetChildText(L"ok", L"x"));
}

TEST(LegacySpriteInterface, KeyMessagesFollowKeyInputAndStylesLoad)
{
    std::vector<std::string> log;
    NSpriteInterface top;
    auto *focus = new Probe(log, "f", 0, 0, 4, 4);
    focus->SetBasicFlags(NSpriteInterface::basicTabStop);
    top.AddChild(0, focus);
    top.MoveFocus(true);
    // Drops the "f set" entry that moving the focus has just logged.
    log.clear();
    EXPECT_TRUE(top.OnKeyMessage(nullptr, 0x100, 0, 0));
    focus->SetKeyInput(false);
    for (uint32_t m : {0x100u, 0x104u, 0x109u})
        EXPECT_FALSE(top.OnKeyMessage(nullptr, m, 0, 0));
    EXPECT_TRUE(top.OnKeyMessage(nullptr, 0x10F, 0, 0)); // an input-method message passes
    EXPECT_EQ((std::vector<std::string>{"f key 256", "f key 271"}), log);

    NDescription style;
    auto *flags = new NDescription;
    flags->SetTag(L"basic_flag");
    flags->SetAttribute(L"hit_transparency", L"true");
    flags->SetAttribute(L"modal_first", L"yes");
    ASSERT_EQ(0, style.AddContent(flags));
    auto *input = new NDescription;
    input->SetTag(L"input");
    input->SetAttribute(L"wheel", L"false");
    ASSERT_EQ(0, style.AddContent(input));
    NSpriteInterface styled;
    // Set beforehand to show that a loaded basic_flag element replaces the whole flag word: modal
    // is gone afterwards, and the "yes" for modal_first sets nothing.
    styled.SetBasicFlags(NSpriteInterface::basicModal);
    EXPECT_EQ(0, styled.LoadStyle(&style));
    EXPECT_EQ(static_cast<uint32_t>(NSpriteInterface::basicHitTransparency), styled.GetBasicFlags());
    EXPECT_TRUE(styled.GetKeyInput()); // absent: kept
    EXPECT_FALSE(styled.GetWheelInput());
}
