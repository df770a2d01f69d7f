// The button sprite: the shown status of each style, the status moves of
// mouse, keys, check marks and enabling, repeats, drags, radio runs, the
// listener and its commands, sounds, the description tags, building from
// parts, painting, hit tests and the copy.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_formed.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "tests/kovaraglx/sprite/button_test_support.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::CommandParent;
using kglx_test::CountingSound;
using kglx_test::PixelAt;
using kglx_test::SolidImage;
// Drives button sprites with pointer, key and frame calls and checks the status they reach, the
// image they show and what the listener, the parent and the sounds recorded. ButtonRig joins these
// parts: a push goes to the listener first and, unless the listener takes it, on to the parent as
// a command named by the button's ID. Its images carry their status number in the colour, so one
// pixel tells which status is shown. Listeners, parents and sounds that are merely attached stay
// with the test, which detaches children from their parents before either is destroyed.
typedef KGLSpriteButton B;

namespace {

// Records what a listener is told; pushes are taken when m_bTake is set.
class RecordingListener : public KGLSpriteButtonListener
{
public:
    // The returned value decides what happens next: true takes the push, and then no command goes
    // to the parent.
    bool OnButtonPushed(KGLSpriteButton *, bool fRepeat) override
    {
        m_pushes.push_back(fRepeat);
        return m_bTake;
    }
    bool OnChangedButtonStatus(KGLSpriteButton *pButton) override
    {
        // The button has already changed when it calls this, so the recorded value is the new
        // status.
        m_statuses.push_back(pButton->GetButtonStatus());
        return false;
    }
    void OnBeginDrag(KGLSpriteButton *, double x, double y) override { m_drags.push_back(K2DVector(x, y)); }
    bool m_bTake = false;
    std::vector<bool> m_pushes;
    std::vector<int32_t> m_statuses;
    std::vector<K2DVector> m_drags;
};

// Eight 10 x 10 images, image s of colour 0xFF000000 + s + 1, and a button
// over those of the mask, in a recording parent.
struct ButtonRig
{
    // Declared before the button, so the images are destroyed after it; the button works with bare
    // pointers to them.
    std::unique_ptr<KGLImage> images[B::statusCount];
    CommandParent parent;
    KGLSpriteButton button;
    RecordingListener listener;

    explicit ButtonRig(uint32_t nMask = B::flagAllStatus, int32_t nType = B::typeNormal, const wchar_t *pwszID = L"b")
    {
        KGLImageObject *pImages[B::statusCount];
        for (int i = 0; i < B::statusCount; ++i)
        {
            // The low byte is the status plus one. A pushed image (status 2) has 3 there, which
            // ShownImage turns back into 2, while an empty pixel gives -1 and matches no status.
            images[i] = SolidImage(0xFF000000u + (uint32_t)i + 1, 10, 10);
            pImages[i] = images[i].get();
        }
        EXPECT_EQ(button.CreateSimpleImageButton(pImages, false, nullptr, nMask, nType), 0);
        button.SetID(pwszID);
        button.AttachButtonListener(&listener);
        // The parent is given a member of this struct and must not delete it, so the destructor
        // detaches the button before the members go.
        parent.AttachChild(&button);
    }
    ~ButtonRig() { parent.DetachAllChildren(); }
    // The status whose image the button shows, from its pixel.
    int32_t ShownImage() { return (int32_t)(PixelAt(button.GetImage(), 0, 0) & 0xFF) - 1; }
    // Presses and releases at one point inside the image with the same pointer, which makes one
    // complete push. The pointer never leaves, so the button ends up showing focus.
    void Click()
    {
        button.OnLButtonDown(2, 2, 0);
        button.OnLButtonUp(2, 2, 0);
    }
};

TEST(SpriteButton, DisplayStatusFallsBackToWhatTheStyleDefines)
{
    // Each status has the mask bit of its own number: normal is bit 0 and disabled bit 6, so this
    // mask is 1 + 64 = 65.
    const uint32_t m65 = B::flagNormal | B::flagDisabled;
    const uint32_t m4 = B::flagNormal4Buttons;
    // Each row gives the defined images, the status asked for and the number of the status shown.
    // The numbers are 0 normal, 1 focus, 2 pushed, 3 focused and pushed, 4 active, 5 active and
    // pushed, 6 disabled, 7 pushed and disabled.
    const struct
    {
        uint32_t nMask;
        int32_t s;
        int32_t nShown;
    } cases[] = {
        // Only normal and disabled: everything else shows normal.
        {m65, B::statusFocus, 0},
        {m65, B::statusActive, 0},
        {m65, B::statusPushed, 0},
        {m65, B::statusPushedFocus, 0},
        {m65, B::statusPushedActive, 0},
        {m65, B::statusDisabled, 6},
        {m65, B::statusPushDisabled, 6},
        // Normal, focus, pushed, disabled: a press shows pushed.
        {m4, B::statusActive, 2},
        {m4, B::statusPushedActive, 2},
        {m4, B::statusPushedFocus, 2},
        {m4, B::statusFocus, 1},
        {m4, B::statusPushDisabled, 6},
        // Without disabled, a pushed and disabled button falls back as pushed.
        {B::flagNormal | B::flagFocus | B::flagPushed, B::statusPushDisabled, 2},
        {B::flagNormal | B::flagFocus, B::statusPushDisabled, 1},
        {B::flagNormal | B::flagFocus, B::statusDisabled, 0},
        // Active and active-pushed stand in for each other.
        {B::flagNormal | B::flagActive, B::statusPushedActive, 4},
        {B::flagNormal | B::flagPushedActive, B::statusActive, 5},
        {B::flagNormal | B::flagPushed, B::statusFocus, 2},
        {0, B::statusPushDisabled, 0},
        {B::flagAllStatus, B::statusPushDisabled, 7},
    };
    // The choice depends on the status and the mask alone, so no button has to be built for it.
    for (const auto &c : cases)
        EXPECT_EQ(B::ChooseDisplayStatus(c.s, c.nMask), c.nShown) << std::hex << c.nMask << " " << c.s;
}

TEST(SpriteButton, ShownImagesFollowTheStatus)
{
    {
        ButtonRig rig(B::flagNormal | B::flagDisabled);
        EXPECT_EQ(rig.ShownImage(), 0);
        rig.button.OnMouseMove(2, 2, 0);
        EXPECT_EQ(rig.button.GetButtonStatus(), B::statusFocus);
        rig.button.OnLButtonDown(2, 2, 0);
        EXPECT_EQ(rig.button.GetButtonStatus(), B::statusActive);
        // The status itself is active; only the picture falls back to normal. Status and shown
        // image are therefore checked separately.
        EXPECT_EQ(rig.ShownImage(), 0);
        // The button is disabled in the middle of a press, and that must replace the active status
        // at once, without waiting for a release.
        rig.button.SetEnable(false);
        EXPECT_EQ(rig.button.GetButtonStatus(), B::statusDisabled);
        EXPECT_EQ(rig.ShownImage(), 6);
    }
    {
        ButtonRig rig(B::flagNormal4Buttons);
        rig.button.OnMouseMove(2, 2, 0);
        EXPECT_EQ(rig.ShownImage(), 1);
        rig.button.OnLButtonDown(2, 2, 0);
        // This style has no active image, so the pressed button shows the pushed one although it
        // carries no mark.
        EXPECT_EQ(rig.ShownImage(), 2);
        rig.button.OnLButtonUp(2, 2, 0);
        EXPECT_EQ(rig.ShownImage(), 1);
        // The caller owns the returned image. The request goes through the same fallback: active
        // becomes pushed, status 2, whose colour is 0xFF000000 + 2 + 1.
        std::unique_ptr<KGLImageObject> pPushed(rig.button.NewButtonImageReference(B::statusActive));
        EXPECT_EQ(PixelAt(pPushed.get(), 0, 0), 0xFF000003u);
    }
    {
        ButtonRig rig(B::flagNormal | B::flagFocus | B::flagPushed | B::flagDisabled, B::typeCheck);
        rig.button.CheckButton(true);
        rig.button.SetEnable(false);
        EXPECT_EQ(rig.button.GetButtonStatus(), B::statusPushDisabled);
        // The status is 7, but the mask has no image for it, so the plain disabled image stands
        // in.
        EXPECT_EQ(rig.ShownImage(), 6);
        rig.button.SetEnable(true);
        // Disabling didn't clear the check mark, so enabling brings the pushed status back and not
        // normal.
        EXPECT_EQ(rig.button.GetButtonStatus(), B::statusPushed);
        EXPECT_EQ(rig.ShownImage(), 2);
    }
}

TEST(SpriteButton, StatusMovesAndCheckMarks)
{
    ButtonRig rig(B::flagAllStatus, B::typeCheck);
    B &b = rig.button;
    b.OnMouseMove(2, 2, 0);
    // A press alone changes no mark; the mark flips on the release, when the push happens.
    b.OnLButtonDown(2, 2, 0);
    EXPECT_TRUE(b.IsButtonPushing());
    b.OnLButtonUp(2, 2, 0);
    EXPECT_TRUE(b.IsButtonChecked());
    // Pressed with the mark: active-pushed; the press held the key focus,
    // so leaving shows pushed.
    EXPECT_EQ(b.GetButtonStatus(), B::statusPushedFocus);
    // The mark is still set during the second press, hence active and pushed together, and the
    // release clears it.
    b.OnLButtonDown(2, 2, 0);
    EXPECT_EQ(b.GetButtonStatus(), B::statusPushedActive);
    b.OnLButtonUp(2, 2, 0);
    EXPECT_FALSE(b.IsButtonChecked());
    b.OnMouseLeave(0);
    EXPECT_EQ(b.GetButtonStatus(), B::statusNormal);
    // Both pushes came from releases, so neither is reported as a repeat. The parent got one
    // command for each.
    EXPECT_EQ(rig.listener.m_pushes, (std::vector<bool>{false, false}));
    EXPECT_EQ(rig.parent.Commands(), (std::vector<std::wstring>{L"b", L"b"}));
    // Every change reached the listener once, in order.
    // Every change reached the listener once, in order: the mark changes
    // during the push, before the release shows focus again.
    EXPECT_EQ(rig.listener.m_statuses,
              (std::vector<int32_t>{B::statusFocus, B::statusActive, B::statusPushedActive, B::statusPushedFocus,
                                    B::statusPushedActive, B::statusActive, B::statusFocus, B::statusNormal}));

    // A radio button pushed twice keeps its mark.
    ButtonRig radio(B::flagAllStatus, B::typeRadio);
    radio.Click();
    // On a check button this second click would clear the mark; a radio button loses its mark to
    // another member of its run or to an explicit uncheck.
    radio.Click();
    EXPECT_TRUE(radio.button.IsButtonChecked());
    // A push button never takes a mark.
    ButtonRig plain;
    plain.Click();
    EXPECT_FALSE(plain.button.IsButtonChecked());
}

TEST(SpriteButton, LeavingOrDraggingCancelsThePush)
{
    // The pointer goes down at x = 1. With a threshold of 8, a move to 9 starts a drag and drops
    // the push, while a move to 8 is still a click; with dragging off the distance doesn't matter.
    const struct
    {
        const char *pszName;
        bool bDrag;
        double xMove;
        bool bLeave;
        size_t nPushes;
        size_t nDrags;
    } cases[] = {
        {"release", false, 0, false, 1, 0},
        {"leave before the release", false, 0, true, 0, 0},
        {"drag of 8 pixels", true, 8, false, 0, 1},
        {"move of 7 pixels", true, 7, false, 1, 0},
        {"8 pixels without drag", false, 8, false, 1, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        ButtonRig rig;
        rig.button.EnableDrag(c.bDrag, 8);
        rig.button.OnMouseMove(1, 1, 0);
        rig.button.OnLButtonDown(1, 1, 0);
        if (c.xMove != 0)
            rig.button.OnMouseMove(1 + c.xMove, 1, 0);
        if (c.bLeave)
            rig.button.OnMouseLeave(0);
        // The furthest release is at x = 9, still inside the 10 pixel image, so a missing push is
        // due to the drag or the leave and not to releasing outside.
        rig.button.OnLButtonUp(1 + c.xMove, 1, 0);
        EXPECT_EQ(rig.listener.m_pushes.size(), c.nPushes);
        EXPECT_EQ(rig.parent.m_commands.size(), c.nPushes);
        ASSERT_EQ(rig.listener.m_drags.size(), c.nDrags);
        if (c.nDrags != 0)
        {
            // The listener is told where the press began, (1, 1), and not where the pointer was
            // when it reached the threshold.
            EXPECT_EQ(rig.listener.m_drags[0].x, 1);
            EXPECT_EQ(rig.listener.m_drags[0].y, 1);
        }
    }
    // Another pointer's release does nothing.
    ButtonRig rig;
    rig.button.OnLButtonDown(1, 1, 2);
    // The release is taken but pushes nothing: the press belongs to pointer 2 and stays open until
    // that pointer is released below.
    EXPECT_TRUE(rig.button.OnLButtonUp(1, 1, 3));
    EXPECT_TRUE(rig.listener.m_pushes.empty());
    rig.button.OnLButtonUp(1, 1, 2);
    EXPECT_EQ(rig.listener.m_pushes.size(), 1u);
}

TEST(SpriteButton, HeldButtonRepeatsAtSixtyFramesASecond)
{
    ButtonRig rig;
    rig.button.SetButtonRepeat(true, 500, 100);
    rig.button.OnLButtonDown(2, 2, 0);
    // Frames of 16, 17 and 17 ms: 50 ms every three frames.
    const uint32_t steps[3] = {16, 17, 17};
    uint32_t now = 0;
    std::vector<uint32_t> times;
    // Ninety frames are thirty rounds of 50 ms, 1500 ms in total.
    for (int i = 0; i < 90; ++i)
    {
        now += steps[i % 3];
        // The count before each frame shows whether this frame brought a repeat and, with the
        // check below, that it brought no more than one.
        const size_t nBefore = rig.listener.m_pushes.size();
        rig.button.UpdateFrame(steps[i % 3]);
        ASSERT_LE(rig.listener.m_pushes.size(), nBefore + 1) << "one repeat a frame at most";
        if (rig.listener.m_pushes.size() > nBefore)
            times.push_back(now);
    }
    // 1500 ms held: the first repeat after 500 ms, then ten in 100 ms steps.
    ASSERT_EQ(times.size(), 11u);
    // Ten rounds of frames end exactly at 500 ms. The upper bound allows one frame of delay.
    EXPECT_GE(times[0], 500u);
    EXPECT_LT(times[0], 517u);
    // Each repeat is compared with the first one and not with its neighbour, so a small delay in
    // every step would add up and fail. The tenth has to come 983 to 1017 ms after the first.
    for (size_t i = 1; i < times.size(); ++i)
    {
        EXPECT_GE(times[i] - times[0], 100 * i - 17) << i;
        EXPECT_LE(times[i] - times[0], 100 * i + 17) << i;
    }
    for (bool bRepeat : rig.listener.m_pushes)
        EXPECT_TRUE(bRepeat);
    rig.button.OnLButtonUp(2, 2, 0);
    // Eleven repeats and the push of the release itself, which still happens after repeating and
    // is reported as no repeat.
    ASSERT_EQ(rig.listener.m_pushes.size(), 12u);
    EXPECT_FALSE(rig.listener.m_pushes.back());

    // A key press never repeats.
    ButtonRig keys;
    keys.button.SetButtonRepeat(true, 500, 100);
    EXPECT_TRUE(keys.button.OnKeyDown(0x20, 0));
    // That is 2040 ms, far beyond the 500 ms after which a pointer press starts to repeat.
    for (int i = 0; i < 120; ++i)
        keys.button.UpdateFrame(17);
    EXPECT_TRUE(keys.listener.m_pushes.empty());
    EXPECT_TRUE(keys.button.OnKeyUp(0x20, 0));
    // As with the pointer, the push comes when the key goes up, and just once.
    EXPECT_EQ(keys.listener.m_pushes, std::vector<bool>{false});
    EXPECT_TRUE(keys.button.OnKeyDown(0x0D, 0));
    EXPECT_TRUE(keys.button.OnKeyUp(0x0D, 0));
    EXPECT_EQ(keys.listener.m_pushes.size(), 2u);
}

// Counts the keys that reach the sprite's own key handling.
class KeyCounter : public KGLSpriteKeyListener
{
public:
    bool OnKeyDown(KGLSprite *, uint64_t, uint64_t) override
    {
        ++m_nDowns;
        // Returning false leaves the key untaken, so what the button's key calls return in the
        // test is not the work of this listener.
        return false;
    }
    bool OnKeyUp(KGLSprite *, uint64_t, uint64_t) override
    {
        ++m_nUps;
        return false;
    }
    int m_nDowns = 0;
    int m_nUps = 0;
};

TEST(SpriteButton, ADisabledButtonPassesSpaceAndReturnOn)
{
    ButtonRig rig;
    KeyCounter keys;
    rig.button.AttachKeyListener(&keys);
    rig.button.SetEnable(false);
    // Space (0x20) and return (0x0D) are the keys a button takes for itself. Disabled, it must
    // answer false and let both reach the sprite's own handling, hence two downs and two ups.
    for (uint64_t nKey : {0x20ull, 0x0Dull})
    {
        EXPECT_FALSE(rig.button.OnKeyDown(nKey, 0));
        EXPECT_FALSE(rig.button.OnKeyUp(nKey, 0));
    }
    EXPECT_EQ(keys.m_nDowns, 2);
    EXPECT_EQ(keys.m_nUps, 2);
    EXPECT_FALSE(rig.button.IsButtonPushing());
    EXPECT_TRUE(rig.listener.m_pushes.empty());
    EXPECT_TRUE(rig.parent.m_commands.empty());
    EXPECT_EQ(rig.button.GetButtonStatus(), B::statusDisabled);
    // The mouse cannot press it either.
    EXPECT_FALSE(rig.button.OnLButtonDown(2, 2, 0));
    // Enabled again, the keys push it; other keys go on as before.
    rig.button.SetEnable(true);
    EXPECT_TRUE(rig.button.OnKeyDown(0x20, 0));
    EXPECT_TRUE(rig.button.OnKeyUp(0x20, 0));
    EXPECT_FALSE(rig.button.OnKeyDown(0x41, 0));
    // The space that pushed the enabled button was not passed on; only 0x41 was added to the two
    // from before.
    EXPECT_EQ(keys.m_nDowns, 3);
    EXPECT_EQ(rig.parent.Commands(), std::vector<std::wstring>{L"b"});
    // The counter is declared after the rig and is destroyed first, so the button has to let go of
    // it here.
    rig.button.DetachKeyListener(&keys);
}

TEST(SpriteButton, RadioRunsFollowTheGroupFlag)
{
    // In list order: a, b, c form one run (b and c continue it), a plain
    // sprite continuing it too, then d starts a run that e continues.
    CommandParent parent;
    std::unique_ptr<KGLSpriteButton> buttons[5];
    // A set flag joins a button to the run before it. Buttons 0 and 3 lack the flag and therefore
    // start runs.
    const bool continued[5] = {false, true, true, false, true};
    KGLSprite other;
    for (int i = 0; i < 5; ++i)
    {
        buttons[i].reset(new KGLSpriteButton);
        buttons[i]->CreateSimpleRectButton(KGLSize(4, 4), nullptr, B::flagNormal, B::typeRadio);
        // The priorities are 0, 10, 20, 35 and 45, which fix the list order and leave room at 25
        // for the plain sprite between the two runs.
        buttons[i]->ChangePriority(i < 3 ? i * 10 : i * 10 + 5);
        if (continued[i])
            buttons[i]->ModifyFlags(KGLSprite::flagGroupContinued, 0);
        parent.AttachChild(buttons[i].get());
        // Checked right after it is attached, each button clears the marks of the earlier members
        // of its run, so the last of each run is left marked.
        buttons[i]->CheckButton(true);
    }
    other.ChangePriority(25);
    other.ModifyFlags(KGLSprite::flagGroupContinued, 0);
    // Attached after the buttons but sorted in by its priority, this sprite takes no mark itself
    // and must not upset the runs on either side.
    parent.AttachChild(&other);
    auto marks = [&] {
        std::vector<bool> v;
        for (auto &p : buttons)
            v.push_back(p->IsButtonChecked());
        return v;
    };
    // Each check cleared the others of its run as it went.
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, true, false, true}));
    buttons[1]->CheckButton(true);
    EXPECT_EQ(marks(), (std::vector<bool>{false, true, false, false, true}));
    // Button 3 clears button 4, which continues its run, while button 1 in the first run keeps its
    // mark.
    buttons[3]->CheckButton(true);
    EXPECT_EQ(marks(), (std::vector<bool>{false, true, false, true, false}));
    buttons[0]->CheckButton(true);
    EXPECT_EQ(marks(), (std::vector<bool>{true, false, false, true, false}));
    // Unchecking touches no one else.
    buttons[0]->CheckButton(false);
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, false, true, false}));
    // The buttons belong to the test and are destroyed before the parent, so it must not hold them
    // any longer.
    parent.DetachAllChildren();
}

TEST(SpriteButton, ListenersAndCommands)
{
    {
        // A listener that takes the push stops the command.
        ButtonRig rig;
        rig.listener.m_bTake = true;
        rig.Click();
        EXPECT_EQ(rig.listener.m_pushes.size(), 1u);
        EXPECT_TRUE(rig.parent.m_commands.empty());
    }
    {
        // The scroll listener moves its target and never takes the push.
        ButtonRig rig;
        class Scrollable : public KGLSprite
        {
        public:
            // The odd value for other directions gives a mix-up away: a listener that asked for
            // the wrong bar would start from -100 and not from 10.
            int32_t GetScrollPos(int nDir) override { return nDir == scrollVert ? m_nPos : -100; }
            void SetScrollPos(int32_t nPos, int nDir) override
            {
                m_nPos = nPos;
                m_nDir = nDir;
            }
            int32_t m_nPos = 10;
            int m_nDir = -1;
        } target;
        auto *pScroll = new KGLSpriteScrollButtonListener;
        pScroll->SetScrollTarget(&target, -3, KGLSprite::scrollVert);
        // The button owns this listener from here on, and it replaces the rig's recording one.
        rig.button.SetOwnedButtonListener(pScroll);
        rig.Click();
        rig.Click();
        // Two pushes of -3 each: 10 becomes 7 and then 4. The commands below show that scrolling
        // doesn't use up the push.
        EXPECT_EQ(target.m_nPos, 4);
        EXPECT_EQ(target.m_nDir, KGLSprite::scrollVert);
        EXPECT_EQ(rig.parent.Commands(), (std::vector<std::wstring>{L"b", L"b"}));
    }
    {
        // Without an ID nothing is sent, not even notifications.
        ButtonRig rig(B::flagAllStatus, B::typeNormal, L"");
        rig.button.SetStatusNotification(true, 5);
        rig.button.SetRightClickNotify(true, 6);
        rig.Click();
        EXPECT_FALSE(rig.button.OnRButtonDown(2, 2, 0x10000));
        EXPECT_TRUE(rig.parent.m_commands.empty());
    }
    {
        // Notifications carry the new status; right clicks their parameter.
        ButtonRig rig;
        // The parameter needs more than 32 bits, so a cut on its way to the parent would show.
        rig.button.SetStatusNotification(true, 0x123456789ll);
        rig.button.SetRightClickNotify(true, -7);
        rig.button.OnMouseMove(2, 2, 0);
        EXPECT_TRUE(rig.button.OnRButtonDown(2, 2, 0x10000));
        // The right click is reported on the press; the release sends nothing, so there are two
        // commands in all.
        EXPECT_FALSE(rig.button.OnRButtonUp(2, 2, 0x10000));
        ASSERT_EQ(rig.parent.m_commands.size(), 2u);
        const kglx_test::CommandRecord &notify = rig.parent.m_commands[0];
        EXPECT_EQ(notify.command, L"b");
        EXPECT_EQ(notify.nParam, 0x123456789ll);
        // The code carries the status just reached; right clicks and pushes send code 0.
        EXPECT_EQ(notify.nCode, B::statusFocus);
        EXPECT_EQ(notify.nPriority, 0);
        // Only the status notification is marked overwritable; a right click and a push are sent
        // without that mark.
        EXPECT_EQ(notify.bOverwritable, 1);
        const kglx_test::CommandRecord &right = rig.parent.m_commands[1];
        EXPECT_EQ(right.nParam, -7);
        EXPECT_EQ(right.nCode, 0);
        EXPECT_EQ(right.bOverwritable, 0);
        // A push: parameter 0, code 0, not overwritable.
        rig.parent.m_commands.clear();
        // With notifications left on, the status changes during the click would send commands too
        // and hide the single one of the push.
        rig.button.SetStatusNotification(false, 0);
        rig.Click();
        ASSERT_EQ(rig.parent.m_commands.size(), 1u);
        EXPECT_EQ(rig.parent.m_commands[0].nParam, 0);
        EXPECT_EQ(rig.parent.m_commands[0].nCode, 0);
        EXPECT_EQ(rig.parent.m_commands[0].bOverwritable, 0);
    }
    {
        // A right click without the setting is not taken.
        ButtonRig rig;
        EXPECT_FALSE(rig.button.OnRButtonDown(2, 2, 0x10000));
    }
}

TEST(SpriteButton, FocusSoundOnEnteringAndPushedSoundOnPushes)
{
    ButtonRig rig(B::flagAllStatus, B::typeCheck);
    CountingSound focus, pushed;
    rig.button.AttachSoundEffect(&focus, &pushed);
    rig.button.OnMouseMove(1, 1, 0);
    // The pointer is already over the button, so this move is not an entry and plays nothing.
    rig.button.OnMouseMove(2, 1, 0);
    EXPECT_EQ(focus.m_nPlays, 1);
    EXPECT_EQ(focus.m_nLastFlags, 0);
    rig.Click();
    EXPECT_EQ(pushed.m_nPlays, 1);
    // After the click the button shows focus again, but the pointer had never left, so the focus
    // sound stays at one.
    EXPECT_EQ(focus.m_nPlays, 1);
    // Checked and left (status 2), entering plays again.
    rig.button.OnMouseLeave(0);
    // With the pointer gone and the key focus taken away, the check mark alone decides the status,
    // and the next move counts as an entry.
    rig.button.KillKeyFocus();
    EXPECT_EQ(rig.button.GetButtonStatus(), B::statusPushed);
    rig.button.OnMouseMove(1, 1, 0);
    EXPECT_EQ(focus.m_nPlays, 2);
    // A disabled button is silent.
    rig.button.OnMouseLeave(0);
    rig.button.SetEnable(false);
    // The pointer enters here as well; it is the disabled state that keeps the sound from playing.
    rig.button.OnMouseMove(1, 1, 0);
    EXPECT_EQ(focus.m_nPlays, 2);
    // A key push plays the pushed sound too.
    rig.button.SetEnable(true);
    rig.button.OnKeyDown(0x0D, 0);
    rig.button.OnKeyUp(0x0D, 0);
    EXPECT_EQ(pushed.m_nPlays, 2);
    // The sounds are locals declared after the rig and are destroyed before it, so the button must
    // drop its pointers first.
    rig.button.AttachSoundEffect(nullptr, nullptr);
}

TEST(SpriteButton, KeyFocusShowsFocus)
{
    CommandParent parent;
    KGLSpriteButton a, b;
    a.CreateSimpleRectButton(KGLSize(4, 4), nullptr, B::flagAllStatus, B::typeNormal);
    b.CreateSimpleRectButton(KGLSize(4, 4), nullptr, B::flagAllStatus, B::typeNormal);
    // A priority of its own gives b a fixed place after a in the parent's list.
    b.ChangePriority(1);
    parent.AttachChild(&a);
    parent.AttachChild(&b);
    // A button can take the key focus from the start, without a flag being set by its user.
    EXPECT_NE(a.GetFlags() & KGLSprite::flagFocusable, 0u);
    a.SetKeyFocus();
    EXPECT_EQ(a.GetButtonStatus(), B::statusFocus);
    // One child of the parent holds the focus at a time, so giving it to b takes it from a, whose
    // status follows.
    b.SetKeyFocus();
    EXPECT_EQ(a.GetButtonStatus(), B::statusNormal);
    EXPECT_EQ(b.GetButtonStatus(), B::statusFocus);
    // A press in progress keeps its status when the focus goes.
    b.OnKeyDown(0x20, 0);
    a.SetKeyFocus();
    // The space bar is still down, so b stays active even though a now has the focus.
    EXPECT_EQ(b.GetButtonStatus(), B::statusActive);
    parent.DetachAllChildren();
}

TEST(SpriteButton, BuildingFromParts)
{
    std::unique_ptr<KGLImage> images[B::statusCount];
    KGLImageObject *pImages[B::statusCount];
    for (int i = 0; i < B::statusCount; ++i)
    {
        // Each image has a different width, 6 plus its status, so a width read back tells which
        // one was stored: status 2 gives 8.
        images[i] = SolidImage(0xFF000000u + (uint32_t)i, 6 + i, 4);
        pImages[i] = images[i].get();
    }
    std::unique_ptr<KGLImage> pMask = SolidImage(0xFFFFFFFFu, 3, 5);
    KGLSpriteButton::TextStyle text;
    text.font.size = 20;
    // The two tables differ by ten, so a swapped table or a shifted index would show in the values
    // read back.
    const uint32_t textColors[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t backColors[8] = {11, 12, 13, 14, 15, 16, 17, 18};

    KGLSpriteButton full;
    EXPECT_EQ(full.CreateSimpleButton(pImages, true, pMask.get(), KGLSize(30, 20), text, textColors, backColors,
                                      B::flagNormal | B::flagPushed, B::typeCheck),
              0);
    const B::ButtonStyle &s = full.GetButtonStyle();
    EXPECT_EQ(s.typeButton, B::typeCheck);
    EXPECT_EQ(s.flagHitRect, 1u);
    // Normal is 1 and pushed is 4, together 5. Just these two entries are filled from the
    // arguments.
    EXPECT_EQ(s.maskStatus, 5u);
    EXPECT_EQ(s.imgMask.pImage, pMask.get());
    EXPECT_EQ(s.imgMask.pRect, nullptr);
    // The style notes the measured rectangle itself, with the whole mask's width of 3, while the
    // pointer to a given rectangle stays null.
    EXPECT_EQ(s.imgMask.rect.w, 3);
    EXPECT_EQ(s.imgButton[2].pImage, pImages[2]);
    EXPECT_EQ(s.imgButton[2].rect.w, 8);
    // An image was passed for status 1, but the mask leaves that status out, so its entry keeps
    // the defaults: no image, font size 16 and back colour 0.
    EXPECT_EQ(s.imgButton[1].pImage, nullptr);
    EXPECT_EQ(s.textStyle[2].font.size, 20);
    // The text colour for a status becomes the body colour of its decoration; entry 2 of the table
    // is 3.
    EXPECT_EQ(s.textStyle[2].decoration.rgbaBody, 3u);
    EXPECT_EQ(s.textStyle[1].font.size, 16);
    EXPECT_EQ(s.rgbaBackColor[0], 11u);
    EXPECT_EQ(s.rgbaBackColor[1], 0u);
    EXPECT_EQ(full.GetButtonSize().w, 30);
    EXPECT_EQ(full.GetButtonSize().h, 20);
    EXPECT_STREQ(s.textStyle[0].font.face, L"Default");

    KGLSpriteButton image;
    image.CreateSimpleImageButton(pImages, false, nullptr, B::flagNormal4Buttons, B::typeRadio);
    EXPECT_EQ(image.GetButtonStyle().typeButton, B::typeRadio);
    // An image button asks for no box test and keeps a size of zero.
    EXPECT_EQ(image.GetButtonStyle().flagHitRect, 0u);
    EXPECT_EQ(image.GetButtonSize().w, 0);
    EXPECT_EQ(image.GetButtonStyle().imgButton[6].pImage, pImages[6]);
    // With no text colours given, the caption colour is left at opaque white.
    EXPECT_EQ(image.GetButtonStyle().textStyle[0].decoration.rgbaBody, 0xFFFFFFFFu);

    KGLSpriteButton textual;
    textual.CreateSimpleTextButton(text, KGLSize(40, 10), textColors, nullptr, B::flagAllStatus, B::typeNormal);
    // No box test was asked for in the call; buttons made from text or from a plain rectangle turn
    // it on themselves.
    EXPECT_EQ(textual.GetButtonStyle().flagHitRect, 1u);
    EXPECT_EQ(textual.GetButtonStyle().imgButton[0].pImage, nullptr);
    EXPECT_EQ(textual.GetButtonStyle().textStyle[7].decoration.rgbaBody, 8u);
    EXPECT_EQ(textual.GetButtonStyle().rgbaBackColor[7], 0u);

    KGLSpriteButton rect;
    rect.CreateSimpleRectButton(KGLSize(5, 6), backColors, B::flagAllStatus, B::typeNormal);
    EXPECT_EQ(rect.GetButtonStyle().flagHitRect, 1u);
    EXPECT_EQ(rect.GetButtonStyle().rgbaBackColor[4], 15u);
    EXPECT_EQ(rect.GetButtonStyle().textStyle[4].decoration.rgbaBody, 0xFFFFFFFFu);
    EXPECT_EQ(rect.GetButtonSize().h, 6);
}

TEST(SpriteButton, HitTests)
{
    std::unique_ptr<KGLImage> pImage = SolidImage(0xFF112233u, 10, 10);
    // A mask of 10 x 10 whose left half is transparent.
    std::unique_ptr<KGLImage> pMask = SolidImage(0xFFFFFFFFu, 10, 10);
    const uint32_t clear = 0;
    // The third value is a width: columns 0 to 4 become transparent and 5 to 9 stay set.
    const KGLImageRect left(0, 0, 5, 10);
    pMask->FillImage(&clear, &left);
    // One image, for normal; the other entries are null, and the mask flagNormal used below
    // doesn't ask for them.
    KGLImageObject *pImages[B::statusCount] = {pImage.get()};
    // Without the box test, a pixel of the mask or, failing that, of the image decides. With it, a
    // box does: the given size, or the mask's if the size has a zero, or the image's. The size {0,
    // 4} drops its 4 as well, so y = 9 hits, and it hits over the transparent half. Far edges are
    // outside: x = 9 hits a 10 pixel box and x = 10 doesn't.
    const struct
    {
        const char *pszName;
        bool bHitRect;
        bool bMask;
        KGLSize size;
        double x, y;
        bool bHit;
    } cases[] = {
        {"image pixel", false, false, {0, 0}, 2, 2, true},
        {"outside the image", false, false, {0, 0}, 12, 2, false},
        {"mask clear", false, true, {0, 0}, 2, 2, false},
        {"mask set", false, true, {0, 0}, 7, 2, true},
        {"size box", true, true, {20, 4}, 15, 3, true},
        {"below the size box", true, true, {20, 4}, 2, 5, false},
        {"mask box for a zero size", true, true, {0, 4}, 2, 9, true},
        {"image box without a mask", true, false, {0, 0}, 9, 9, true},
        {"beyond the image box", true, false, {0, 0}, 10, 9, false},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        KGLSpriteButton button;
        button.CreateSimpleButton(pImages, c.bHitRect, c.bMask ? pMask.get() : nullptr, c.size,
                                  KGLSpriteButton::TextStyle(), nullptr, nullptr, B::flagNormal, B::typeNormal);
        EXPECT_EQ(button.IsHitPoint(c.x, c.y), c.bHit);
    }
}

TEST(SpriteButton, PaintsBackColourImageAndCaption)
{
    std::unique_ptr<KGLImage> pImage = SolidImage(0xFF00FF00u, 4, 4);
    KGLImageObject *pImages[B::statusCount] = {pImage.get()};
    const uint32_t backs[8] = {0xFFFF0000u};
    KGLSpriteButton button;
    // The size box, 10 x 6, is larger than the 4 x 4 image, so the back colour shows to its right
    // and below.
    button.CreateSimpleButton(pImages, true, nullptr, KGLSize(10, 6), KGLSpriteButton::TextStyle(), nullptr, backs,
                              B::flagNormal, B::typeNormal);
    // The image then covers x 3 to 6 and y 2 to 5, and the box x 3 to 12 and y 2 to 7. The pixels
    // below are taken at the corners of these areas and one step beyond the box.
    button.SetPosition(3, 2);
    KGLImage target;
    ASSERT_EQ(target.CreateImage(20, 12, formatARGB, 32, 0, 1, 0), 0);
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    button.Paint(&renderer, nullptr, 0);
    renderer.DetachTargetImage();
    EXPECT_EQ(PixelAt(&target, 3, 2), 0xFF00FF00u);
    EXPECT_EQ(PixelAt(&target, 6, 5), 0xFF00FF00u);
    EXPECT_EQ(PixelAt(&target, 7, 2), 0xFFFF0000u);
    EXPECT_EQ(PixelAt(&target, 12, 7), 0xFFFF0000u);
    EXPECT_EQ(PixelAt(&target, 13, 7), 0u);
    EXPECT_EQ(PixelAt(&target, 3, 8), 0u);
    KGLSpriteRect rect;
    ASSERT_TRUE(button.GetSpriteRect(&rect));
    EXPECT_EQ(rect.left, 3);
    EXPECT_EQ(rect.top, 2);
    // Edges are inclusive, so the right edge is 3 + 10 - 1 and the bottom 2 + 6 - 1.
    EXPECT_EQ(rect.right, 12);
    EXPECT_EQ(rect.bottom, 7);

    // A caption, centred in a 60 x 20 box, is drawn and counts as hit.
    KGLSpriteButton::TextStyle centred;
    centred.boxAlign = KGLSpriteButton::TextStyle::alignBoxCenter | KGLSpriteButton::TextStyle::alignBoxVCenter;
    // Inclusive edges again: 0 to 59 and 0 to 19 make a box of 60 x 20 with its centre at about
    // (30, 10).
    centred.context.rectWritable = KGLRect(0, 0, 59, 19);
    centred.decoration.rgbaBody = 0xFF0000FFu;
    KGLSpriteButton text;
    // With a size of zero and no image, what can be hit is the caption itself, as the two checks
    // below show.
    text.CreateSimpleTextButton(centred, KGLSize(0, 0), nullptr, nullptr, B::flagNormal, B::typeNormal);
    text.SetText(L"OK");
    KGLImage *pText = text.GetTextImage(B::statusNormal);
    ASSERT_NE(pText, nullptr);
    const KGLPoint at = text.GetTextOffset(B::statusNormal);
    // The tolerance leaves room for the offset being rounded to whole pixels and for odd caption
    // sizes.
    EXPECT_NEAR(at.x + pText->GetWidth() / 2.0, 30, 1.5);
    EXPECT_NEAR(at.y + pText->GetHeight() / 2.0, 10, 1.5);
    EXPECT_TRUE(text.IsHitPoint(at.x + 1, at.y + 1));
    EXPECT_FALSE(text.IsHitPoint(at.x - 1, at.y));
    // The target is made anew in the caption's size, which also clears the first picture, and has
    // to be attached again.
    ASSERT_EQ(target.CreateImage(60, 20, formatARGB, 32, 0, 1, 0), 0);
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    text.Paint(&renderer, nullptr, 0);
    renderer.DetachTargetImage();
    // The low byte is blue, the caption's colour. Counting just the values above 0x80 leaves faint
    // edge pixels out, and each counted pixel has to lie inside the caption image at its offset.
    int nBlue = 0;
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 60; ++x)
            if ((PixelAt(&target, x, y) & 0xFF) > 0x80)
            {
                ++nBlue;
                EXPECT_TRUE(x >= at.x && x < at.x + pText->GetWidth() && y >= at.y && y < at.y + pText->GetHeight());
            }
    EXPECT_GT(nBlue, 10);
    // No caption, no caption image.
    text.SetText(L"");
    EXPECT_EQ(text.GetTextImage(B::statusNormal), nullptr);
}

TEST(SpriteButton, TagsOfTheCommandElement)
{
    KGLSpriteButton button;
    // Runs a single tag on the button and gives the result: 0 for a known tag, 1 for an unknown
    // one.
    auto tag = [&](const wchar_t *pwszXML) { return button.InvokeCommands(pwszXML); };
    EXPECT_EQ(tag(L"<right_click parameter='0x10'/>"), 0);
    EXPECT_TRUE(button.IsRightClickNotify());
    EXPECT_EQ(button.GetRightClickParam(), 16);
    // Without the attribute the earlier parameter, 16, is kept and not reset.
    EXPECT_EQ(tag(L"<right_click/>"), 0);
    EXPECT_EQ(button.GetRightClickParam(), 16);
    EXPECT_EQ(tag(L"<push_repeat interval='050'/>"), 0);
    EXPECT_TRUE(button.IsRepeatEnabled());
    EXPECT_EQ(button.GetRepeatBefore(), 500u);
    // The leading zero makes the number octal: 050 is 5 x 8 = 40. The delay before the first
    // repeat wasn't named and reads 500.
    EXPECT_EQ(button.GetRepeatInterval(), 40u);
    EXPECT_EQ(tag(L"<status_notification parameter='-2'/>"), 0);
    EXPECT_TRUE(button.IsStatusNotification());
    EXPECT_EQ(button.GetNotifyParam(), -2);
    EXPECT_EQ(tag(L"<drag threshold='3'/>"), 0);
    // Naming the tag is enough to turn dragging on; no enable attribute is needed.
    EXPECT_TRUE(button.IsDragEnabled());
    EXPECT_EQ(button.GetDragThreshold(), 3);
    EXPECT_EQ(tag(L"<drag enable='TRUE'/>"), 0);
    // The value is compared with case, so TRUE does not count as true and turns dragging off,
    // while the threshold stays at 3.
    EXPECT_FALSE(button.IsDragEnabled());
    EXPECT_EQ(button.GetDragThreshold(), 3);
    // The sprite's own tags still work, unknown ones are refused.
    EXPECT_EQ(tag(L"<basic_flag hit_transparency='true'/>"), 0);
    EXPECT_NE(button.GetFlags() & KGLSprite::flagHitTransparent, 0u);
    EXPECT_EQ(tag(L"<unknown/>"), 1);
    // Listener set-ups that fail (no formed parent) leave no listener.
    EXPECT_EQ(tag(L"<scroll target='x'/>"), 0);
    // Both tags answer 0 although their set-up fails, so the failure shows only in the missing
    // listener.
    EXPECT_EQ(tag(L"<status_reflection target='x'/>"), 0);
    EXPECT_EQ(button.GetButtonListener(), nullptr);

    // In a formed parent the scroll set-up finds its target; a missing
    // target fails even there.
    KGLSpriteFormed page;
    class Scrollable : public KGLSprite
    {
    public:
        int32_t GetScrollPos(int) override { return m_nPos; }
        void SetScrollPos(int32_t nPos, int nDir) override
        {
            m_nPos = nPos;
            m_nDir = nDir;
        }
        int32_t m_nPos = 0;
        int m_nDir = -1;
    } list;
    // The target attribute is looked up by this ID among the children of the formed parent.
    list.SetID(L"list");
    page.AttachChild(&list);
    page.AttachChild(&button);
    EXPECT_EQ(tag(L"<scroll target='nothing'/>"), 0);
    EXPECT_EQ(button.GetButtonListener(), nullptr);
    EXPECT_EQ(tag(L"<scroll target='list' offset='5' type='horz'/>"), 0);
    // The cast gives null for a listener of another class, so the check below proves the kind as
    // well as the presence.
    auto *pScroll = KSystem::TypedCast<KGLSpriteScrollButtonListener>(button.GetButtonListener());
    ASSERT_NE(pScroll, nullptr);
    EXPECT_EQ(pScroll->GetStep(), 5);
    EXPECT_EQ(pScroll->GetBar(), KGLSprite::scrollHorz);
    // Pushing from code goes through the listener just as a click does: 0 + 5 = 5, on the
    // horizontal bar.
    button.PushButton(false);
    EXPECT_EQ(list.m_nPos, 5);
    EXPECT_EQ(list.m_nDir, KGLSprite::scrollHorz);
    // An unknown type is not an error: it falls back to the default bar, and a missing offset to a
    // step of 1.
    EXPECT_EQ(tag(L"<scroll target='list' type='diagonal'/>"), 0);
    pScroll = KSystem::TypedCast<KGLSpriteScrollButtonListener>(button.GetButtonListener());
    ASSERT_NE(pScroll, nullptr);
    EXPECT_EQ(pScroll->GetStep(), 1);
    EXPECT_EQ(pScroll->GetBar(), KGLSprite::scrollDefault);
    // Status reflection needs the parent's skin as well.
    EXPECT_EQ(tag(L"<status_reflection target='list'/>"), 0);
    // The failed set-up leaves the scroll listener of the earlier tag in place.
    EXPECT_NE(KSystem::TypedCast<KGLSpriteScrollButtonListener>(button.GetButtonListener()), nullptr);
    // The list is destroyed before the page and the button after it, so neither may still be
    // attached then.
    page.DetachAllChildren();
}

TEST(SpriteButton, StatusReflectionFromCode)
{
    ButtonRig rig(B::flagAllStatus);
    std::unique_ptr<KGLImage> normal = SolidImage(0xFF0000AAu, 3, 3);
    std::unique_ptr<KGLImage> pushed = SolidImage(0xFF0000BBu, 3, 3);
    // Entries 0 and 2 are set, matching the flags normal and pushed given below; the rest are
    // null.
    KGLImageObject *pImages[B::statusCount] = {normal.get(), nullptr, pushed.get()};
    KGLSprite target;
    auto *pReflect = new KGLSpriteButtonStatusReflectionListener;
    // The target's picture follows this mask and not the button's own, which defines each status.
    pReflect->SetReflection(&target, B::flagNormal | B::flagPushed, pImages);
    rig.button.SetOwnedButtonListener(pReflect);
    // Pressed (active) and then focused, the target shows its pushed image
    // (its set has no active or focus image); left, its normal one.
    rig.button.OnLButtonDown(1, 1, 0);
    EXPECT_EQ(PixelAt(target.GetImage(), 0, 0), 0xFF0000BBu);
    rig.button.OnLButtonUp(1, 1, 0);
    EXPECT_EQ(rig.button.GetButtonStatus(), B::statusFocus);
    // The target's set has no focus image, and with just normal and pushed to choose from, focus
    // falls back to pushed, the same as in the table of display cases.
    EXPECT_EQ(PixelAt(target.GetImage(), 0, 0), 0xFF0000BBu);
    rig.button.OnMouseLeave(0);
    EXPECT_EQ(PixelAt(target.GetImage(), 0, 0), 0xFF0000AAu);
}

TEST(SpriteButton, CopyFactoryAndSavedBody)
{
    ButtonRig rig(B::flagAllStatus, B::typeCheck);
    CountingSound focus, pushed;
    rig.button.AttachSoundEffect(&focus, &pushed);
    rig.button.SetButtonSize(12, 11);
    // Captions need a layout box to be laid out in.
    B::ButtonStyle style = rig.button.GetButtonStyle();
    // The style is handed out for reading, so a copy is changed and then set back. The box is 50 x
    // 20.
    for (KGLSpriteButton::TextStyle &text : style.textStyle)
        text.context.rectWritable = KGLRect(0, 0, 49, 19);
    rig.button.SetButtonStyle(style);
    rig.button.SetText(L"A");
    // These settings differ from the values a button starts with, so one that was not copied would
    // show below.
    rig.button.SetButtonRepeat(true, 300, 50);
    rig.button.SetRightClickNotify(true, 4);
    rig.button.SetStatusNotification(true, 9);
    rig.button.EnableDrag(true, 5);
    rig.Click();
    // The click set the mark and this press is left open, so the copy is taken in the middle of a
    // press.
    rig.button.OnLButtonDown(2, 2, 0);
    ASSERT_TRUE(rig.button.IsButtonPushing());

    std::unique_ptr<KGLSpriteButton> pCopy(KSystem::TypedCast<KGLSpriteButton>(rig.button.Duplicate()));
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(pCopy->GetButtonStatus(), rig.button.GetButtonStatus());
    EXPECT_EQ(pCopy->GetDisplayStatus(), rig.button.GetDisplayStatus());
    EXPECT_TRUE(pCopy->IsButtonChecked());
    // The press and the listener stay behind, although the status and the mark are copied.
    EXPECT_FALSE(pCopy->IsButtonPushing());
    EXPECT_EQ(pCopy->GetButtonListener(), nullptr);
    EXPECT_EQ(pCopy->GetFocusSound(), &focus);
    EXPECT_EQ(pCopy->GetPushedSound(), &pushed);
    EXPECT_EQ(pCopy->GetButtonSize().w, 12);
    EXPECT_TRUE(pCopy->GetText() == L"A");
    EXPECT_EQ(pCopy->GetRepeatBefore(), 300u);
    EXPECT_EQ(pCopy->GetRepeatInterval(), 50u);
    EXPECT_EQ(pCopy->GetRightClickParam(), 4);
    EXPECT_EQ(pCopy->GetNotifyParam(), 9);
    EXPECT_EQ(pCopy->GetDragThreshold(), 5);
    EXPECT_EQ(pCopy->GetButtonStyle().typeButton, B::typeCheck);
    // The copy shares the button images by pointer but has a caption image of its own, so the two
    // captions can be changed or destroyed separately.
    EXPECT_EQ(pCopy->GetButtonStyle().imgButton[3].pImage, rig.images[3].get());
    EXPECT_NE(pCopy->GetTextImage(0), nullptr);
    EXPECT_NE(pCopy->GetTextImage(0), rig.button.GetTextImage(0));
    EXPECT_EQ(PixelAt(pCopy->GetImage(), 0, 0), PixelAt(rig.button.GetImage(), 0, 0));
    // The press stayed with the source: the copy's release pushes nothing.
    pCopy->OnLButtonUp(2, 2, 0);
    // A push would have flipped the check mark off.
    EXPECT_TRUE(pCopy->IsButtonChecked());
    rig.button.AttachSoundEffect(nullptr, nullptr);
    pCopy->AttachSoundEffect(nullptr, nullptr);

    // The factory knows the class by its full name and returns the base type, which is why the
    // result is owned as such and then cast.
    std::unique_ptr<NSLObject> pMade(KGLObject::NewObject(L"KovaraGL::KGLSpriteButton"));
    KGLSpriteButton *pButton = KSystem::TypedCast<KGLSpriteButton>(pMade.get());
    ASSERT_NE(pButton, nullptr);
    EXPECT_STREQ(pButton->GetScriptClassName(), L"ButtonSprite");
    EXPECT_EQ(pButton->GetButtonStatus(), B::statusNormal);
    // No style has been set, so no image is chosen yet, although the status is already normal.
    EXPECT_EQ(pButton->GetDisplayStatus(), B::statusInvalid);

    // Saved, a button is a plain sprite: its settings are not in the body.
    KGLSpriteButton styled;
    styled.SetButtonRepeat(true, 1, 2);
    styled.SetText(L"caption");
    styled.SetID(L"id");
    KGLSprite plain;
    // A button is focusable from the start and a plain sprite is not. The flag is set here, and
    // the same ID given, so that any difference left could only come from button settings.
    plain.ModifyFlags(KGLSprite::flagFocusable, 0);
    plain.SetID(L"id");
    EXPECT_EQ(kglx_test::SavedBytes(styled), kglx_test::SavedBytes(plain));
}

} // namespace
