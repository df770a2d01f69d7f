// The button sprite through synthesised mouse, key, focus and timer calls
// on a scripted clock: clicks of each type, press and leave, push repeat,
// radio groups (also of disabled buttons checked in turn), state picture
// fallbacks, notifications, status reflection through a form resource
// manager, picture-only buttons over view headers freed after creation,
// and the child check operations of the sprite interface.
#include "base/ndescription.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/ui/nanimation_sprite.h"
#include "legacy/ui/nbutton_sprite.h"
#include "legacy/ui/nbutton_sprite_seams.h"
#include "legacy/ui/nform_resource_manager.h"
#include "tests/legacy/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using uitest::Notice;
using uitest::PixelAt;
using uitest::RecordingParent;

uint32_t StateColor(int s)
{
    return 0xFF000000u | uint32_t(s + 1) * 0x203040u;
}

// Seven state pieces of 20 x 10 (those not in `present` missing).
struct Record
{
    NGL_BUTTON_STYLE style;
    std::vector<NGL_IMAGE_INFO *> images;
    explicit Record(int32_t type, std::vector<int> present = {0, 1, 2, 3, 4, 5, 6})
    {
        std::memset(&style, 0, sizeof(style));
        style.m_nType = type;
        style.m_nWidth = 20;
        style.m_nHeight = 10;
        for (int s : present)
        {
            style.m_pImage[s] =
                uitest::PatternImage(0x4000001, 20, 10, [s](int32_t, int32_t) { return StateColor(s); });
            images.push_back(style.m_pImage[s]);
        }
        for (NGL_TEXT_STYLE &t : style.m_textStyle)
            t = uitest::BoxStyle(nullptr, NGL_RECT{0, 0, 19, 9});
    }
    ~Record()
    {
        for (NGL_IMAGE_INFO *p : images)
            nglReleaseImageBuffer(p);
    }
};

// Own font tables with the box font, and the scripted clock.
class LegacyButtonTest : public uitest::ScriptedClockTest
{
protected:
    NButtonSprite *Add(RecordingParent &parent, const wchar_t *name, const Record &record, bool groupStart = true)
    {
        NButtonSprite *button = new NButtonSprite;
        EXPECT_EQ(0, button->Create(record.style));
        if (!groupStart)
            button->SetBasicFlags(button->GetBasicFlags() & ~NSpriteInterface::basicGroupStart);
        parent.AddNamedChild(name, button);
        button->SetVisible(true);
        return button;
    }
};

uint32_t Shown(NButtonSprite *button)
{
    return PixelAt(button->GetImageInfo(), 5, 5);
}

TEST_F(LegacyButtonTest, ClicksOfEachType)
{
    Record check(NButtonSprite::typeCheck);
    Record push(NButtonSprite::typePush);
    RecordingParent parent;
    NButtonSprite *box = Add(parent, L"box", check);
    NButtonSprite *button = Add(parent, L"push", push);
    EXPECT_EQ(StateColor(0), Shown(box));

    // A check button clicked twice comes back unchecked; each click
    // notifies once, on the release.
    for (int click = 0; click < 2; ++click)
    {
        box->OnLButtonDown(0, 5, 5);
        EXPECT_EQ(NButtonSprite::stateActivePushed, box->GetShowState());
        EXPECT_EQ(StateColor(6), Shown(box));
        EXPECT_EQ(static_cast<size_t>(click), parent.m_notices.size());
        box->OnLButtonUp(0, 5, 5);
        EXPECT_EQ(click == 0, box->IsChecked());
    }
    EXPECT_EQ((std::vector<Notice>{{box, 0, 0}, {box, 0, 0}}), parent.m_notices);
    EXPECT_EQ(NButtonSprite::stateFocus, box->GetState());
    EXPECT_EQ(std::wstring(L"IDSE_BUTTON_PUSHED"), parent.m_sounds.back());
    parent.m_notices.clear();

    // Press, leave, release: the leave shows state 0, nothing is sent.
    button->OnMouseMove(0, 5, 5);
    EXPECT_EQ(NButtonSprite::stateFocus, button->GetState());
    EXPECT_EQ(std::wstring(L"IDSE_BUTTON_FOCUS"), parent.m_sounds.back());
    button->OnLButtonDown(0, 5, 5);
    button->OnMouseLeave(0, 50, 50);
    EXPECT_EQ(NButtonSprite::stateNormal, button->GetShowState());
    button->OnLButtonUp(0, 50, 50);
    EXPECT_TRUE(parent.m_notices.empty());
    // A completed push click, and the cursor request.
    button->OnLButtonDown(0, 5, 5);
    button->OnLButtonUp(0, 5, 5);
    EXPECT_EQ((std::vector<Notice>{{button, 0, 0}}), parent.m_notices);
    EXPECT_TRUE(button->OnSetCursor(5, 5));
    EXPECT_EQ(std::wstring(L"IDC_FOCUS"), parent.m_cursors.back());
    // Right clicks only when asked for.
    parent.m_notices.clear();
    EXPECT_FALSE(button->OnRButtonDown(0, 5, 5));
    button->SetRightClick(9);
    EXPECT_TRUE(button->OnRButtonDown(0, 5, 5));
    EXPECT_TRUE(button->OnRButtonUp(0, 5, 5));
    EXPECT_EQ((std::vector<Notice>{{button, 0, 9}}), parent.m_notices);
    // Disabled: the press is taken and nothing happens.
    parent.m_notices.clear();
    button->EnableInput(false);
    EXPECT_TRUE(button->OnLButtonDown(0, 5, 5));
    EXPECT_TRUE(button->OnLButtonUp(0, 5, 5));
    EXPECT_TRUE(parent.m_notices.empty());
    EXPECT_EQ(StateColor(4), Shown(button));
}

TEST_F(LegacyButtonTest, PushRepeatOnTheClock)
{
    Record push(NButtonSprite::typePush);
    RecordingParent parent;
    NButtonSprite *button = Add(parent, L"push", push);
    NDescription root;
    ASSERT_TRUE(uitest::ParseXml("<command><push_repeat before_repeat=\"500\" interval=\"100\"/></command>", root));
    button->LoadStyle(root.GetContentAt(0));
    EXPECT_NE(0u, button->GetBasicFlags() & NSpriteInterface::basicTimer);
    button->OnLButtonDown(0, 5, 5);
    std::vector<uint32_t> times;
    for (m_now = 50; m_now <= 850; m_now += 50)
    {
        const size_t before = parent.m_notices.size();
        button->OnTimerEvent(1);
        if (parent.m_notices.size() != before)
            times.push_back(m_now);
    }
    EXPECT_EQ((std::vector<uint32_t>{600, 700, 800}), times);
    button->OnLButtonUp(0, 5, 5);
    EXPECT_EQ(4u, parent.m_notices.size());
    // Released: no more repeats.
    m_now = 2000;
    button->OnTimerEvent(1);
    EXPECT_EQ(4u, parent.m_notices.size());
}

TEST_F(LegacyButtonTest, RadioGroupsKeysAndChildChecks)
{
    Record radio(NButtonSprite::typeRadio);
    RecordingParent parent;
    NButtonSprite *r1 = Add(parent, L"r1", radio);
    NButtonSprite *r2 = Add(parent, L"r2", radio, false);
    NButtonSprite *r3 = Add(parent, L"r3", radio, false);
    NButtonSprite *r4 = Add(parent, L"r4", radio);
    NButtonSprite *r5 = Add(parent, L"r5", radio, false);
    NStaticTextSprite *label = new NStaticTextSprite;
    parent.AddNamedChild(L"label", label);

    EXPECT_EQ(0, parent.SetChildCheck(L"r4", true));
    EXPECT_EQ(0, parent.SetChildCheck(L"r1", true));
    EXPECT_EQ(0, parent.SetChildCheck(L"r2", true));
    r3->SetCheck(true);
    // Up to the next group start, not beyond it.
    EXPECT_FALSE(r1->IsChecked());
    EXPECT_FALSE(r2->IsChecked());
    EXPECT_TRUE(r3->IsChecked());
    EXPECT_TRUE(r4->IsChecked());
    EXPECT_FALSE(r5->IsChecked());
    bool checked = false;
    EXPECT_EQ(0, parent.GetChildCheck(L"r3", checked));
    EXPECT_TRUE(checked);
    EXPECT_EQ(0, parent.GetChildCheck(L"r1", checked));
    EXPECT_FALSE(checked);
    EXPECT_EQ(1, parent.GetChildCheck(L"label", checked));
    EXPECT_EQ(1, parent.GetChildCheck(L"none", checked));
    EXPECT_EQ(1, parent.SetChildCheck(L"label", true));
    EXPECT_EQ(1, parent.SetChildCheck(L"none", true));

    // Space on a radio button notifies on the key going down.
    r2->OnKeyMessage(nullptr, 0x100, VK_SPACE, 0);
    EXPECT_EQ((std::vector<Notice>{{r2, 0, 0}}), parent.m_notices);
    r2->OnKeyMessage(nullptr, 0x101, VK_SPACE, 0);
    EXPECT_EQ(1u, parent.m_notices.size());
    EXPECT_TRUE(r2->IsChecked());
    EXPECT_FALSE(r3->IsChecked());
    EXPECT_EQ(r2, parent.GetFocus());
    // Arrows move within the group.
    r2->OnKeyMessage(nullptr, 0x100, VK_RIGHT, 0);
    EXPECT_EQ(r3, parent.GetFocus());
    r3->OnKeyMessage(nullptr, 0x100, VK_DOWN, 0);
    EXPECT_EQ(r3, parent.GetFocus());
    r3->OnKeyMessage(nullptr, 0x100, VK_UP, 0);
    EXPECT_EQ(r2, parent.GetFocus());
    r2->OnKeyMessage(nullptr, 0x100, VK_LEFT, 0);
    EXPECT_EQ(r1, parent.GetFocus());
    r1->OnKeyMessage(nullptr, 0x100, VK_LEFT, 0);
    EXPECT_EQ(r1, parent.GetFocus());
}

// Two disabled radio buttons of one group checked in turn: each uncheck of
// the other ends the walk, and one button stays checked.
TEST_F(LegacyButtonTest, DisabledRadioButtonsCheckedInTurn)
{
    Record radio(NButtonSprite::typeRadio);
    RecordingParent parent;
    NButtonSprite *a = Add(parent, L"a", radio);
    NButtonSprite *b = Add(parent, L"b", radio, false);
    // Logically disabled: checking gives state 5.
    a->SetState(NButtonSprite::stateDisabled);
    b->SetState(NButtonSprite::stateDisabled);
    a->EnableInput(false);
    b->EnableInput(false);
    EXPECT_EQ(0, parent.SetChildCheck(L"a", true));
    EXPECT_EQ(NButtonSprite::statePushDisabled, a->GetState());
    EXPECT_TRUE(a->IsChecked());
    EXPECT_EQ(0, parent.SetChildCheck(L"b", true));
    EXPECT_TRUE(b->IsChecked());
    EXPECT_FALSE(a->IsChecked());
    EXPECT_EQ(NButtonSprite::stateDisabled, a->GetState());
    EXPECT_EQ(NButtonSprite::statePushDisabled, b->GetState());
    EXPECT_EQ(StateColor(5), Shown(b));
    EXPECT_EQ(StateColor(4), Shown(a));
}

TEST_F(LegacyButtonTest, DisabledPicturesFallBackAndPictureTypes)
{
    // Push-disabled falls back to disabled, then pushed, then normal.
    const std::vector<std::pair<std::vector<int>, int>> cases = {
        {{0, 1, 2, 3, 4, 5, 6}, 5}, {{0, 2, 4}, 4}, {{0, 2}, 2}, {{0}, 0}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.second);
        Record check(NButtonSprite::typeCheck, c.first);
        RecordingParent parent;
        NButtonSprite *box = Add(parent, L"box", check);
        box->SetCheck(true);
        box->EnableInput(false);
        EXPECT_EQ(NButtonSprite::statePushDisabled, box->GetShowState());
        EXPECT_EQ(StateColor(c.second), Shown(box));
    }
    // Type 0 shows the normal image in every state.
    Record picture(NButtonSprite::typePicture);
    RecordingParent parent;
    NButtonSprite *plain = Add(parent, L"plain", picture);
    for (int s = 0; s < 7; ++s)
    {
        EXPECT_EQ(picture.style.m_pImage[0], plain->GetStateImage(s));
        plain->SetState(s);
        EXPECT_EQ(StateColor(0), Shown(plain));
    }
    EXPECT_EQ(1, plain->ChangeText(L"x"));
    // Status notifications carry the new shown state.
    Record push(NButtonSprite::typePush);
    NButtonSprite *button = Add(parent, L"push", push);
    button->SetStatusNotification(7);
    button->OnMouseMove(0, 1, 1);
    button->OnLButtonDown(0, 1, 1);
    button->OnLButtonUp(0, 1, 1);
    // The release restores the shown state directly: no state notice.
    EXPECT_EQ((std::vector<Notice>{{button, 1, 7}, {button, 6, 7}, {button, 0, 0}}), parent.m_notices);
    EXPECT_EQ(NButtonSprite::stateFocus, button->GetShowState());
}

// A type-0 and a type-1 button made from view headers that are
// overwritten and freed at once still show the resource's pixels.
TEST_F(LegacyButtonTest, PictureButtonsOutliveTheirViewHeaders)
{
    NGL_IMAGE_INFO *sheet = uitest::PatternImage(
        0x4000001, 64, 16, [](int32_t x, int32_t y) { return 0xFF000000u | uint32_t(x * 256 + y); });
    for (int32_t type : {0, 1})
    {
        SCOPED_TRACE(type);
        NGL_BUTTON_STYLE style;
        std::memset(&style, 0, sizeof(style));
        style.m_nType = type;
        // The headers live in one block, as a style reader's storage does.
        std::vector<NGL_IMAGE_INFO> views(8);
        for (int s = 0; s < 8; ++s)
        {
            const int32_t rect[4] = {s * 8, 0, 8, 16};
            ASSERT_EQ(0, nglClipImageView(&views[static_cast<size_t>(s)], sheet, rect));
            style.m_pImage[s] = &views[static_cast<size_t>(s)];
        }
        RecordingParent parent;
        NButtonSprite *button = new NButtonSprite;
        ASSERT_EQ(0, button->Create(style));
        parent.AddNamedChild(L"pic", button);
        std::memset(views.data(), 0xCD, views.size() * sizeof(NGL_IMAGE_INFO));
        for (int s = 0; s < 7; ++s)
        {
            button->SetState(s);
            const NGL_IMAGE_INFO *shown = button->GetImageInfo();
            ASSERT_NE(nullptr, shown);
            const int32_t column = type == 0 ? 0 : button->GetShowState() * 8;
            ASSERT_EQ(8, shown->width);
            ASSERT_EQ(16, shown->height);
            EXPECT_EQ(PixelAt(sheet, column + 3, 5), PixelAt(shown, 3, 5));
        }
        views.clear();
        views.shrink_to_fit();
        button->SetState(0);
        EXPECT_EQ(PixelAt(sheet, 3, 5), PixelAt(button->GetImageInfo(), 3, 5));
        EXPECT_FALSE(button->IsHitPoint(-100, -100));
    }
    nglReleaseImageBuffer(sheet);
}

TEST_F(LegacyButtonTest, StatusReflectionThroughTheManager)
{
    NFormResourceManager manager;
    NGLAnimation *off = new NGLAnimation;
    off->AddFrame(uitest::PatternImage(0x4000001, 6, 6, [](int32_t, int32_t) { return 0xFF111111u; }));
    NGLAnimation *sheet = new NGLAnimation;
    sheet->CreateImage(0x4000001, 16, 16, 32, 0);
    manager.AddResource(L"off", off);
    manager.AddResource(L"sheet", sheet);

    Record push(NButtonSprite::typePush);
    RecordingParent parent;
    parent.SetFormManager(&manager);
    NAnimationSprite *lamp = new NAnimationSprite;
    parent.AddNamedChild(L"lamp", lamp);
    NButtonSprite *button = Add(parent, L"push", push);
    NDescription root;
    ASSERT_TRUE(uitest::ParseXml("<command><status_reflection target=\"lamp\"><normal image=\"off\"/>"
                                 "<focus image=\"sheet:RECT(2,3,4,5)\"/><pushed_focus image=\"sheet:other\"/>"
                                 "</status_reflection></command>",
                                 root));
    button->LoadStyle(root.GetContentAt(0));
    EXPECT_EQ(off, lamp->GetAnimation());
    button->SetState(NButtonSprite::stateFocus);
    ASSERT_NE(nullptr, lamp->GetImageInfo());
    EXPECT_EQ(4, lamp->GetImageInfo()->width);
    EXPECT_EQ(5, lamp->GetImageInfo()->height);
    EXPECT_EQ(sheet->GetImageInfo()->pixels + 3 * sheet->GetImageInfo()->bytesPerLine + 8,
              lamp->GetImageInfo()->pixels);
    // "pushed" has none: 2 falls back to 1.
    button->SetState(NButtonSprite::statePushed);
    EXPECT_EQ(4, lamp->GetImageInfo()->width);
    // Another text after the colon: the whole image.
    button->SetState(NButtonSprite::statePushedFocus);
    EXPECT_EQ(16, lamp->GetImageInfo()->width);
    button->SetState(NButtonSprite::stateDisabled);
    EXPECT_EQ(off, lamp->GetAnimation());
    // Without a manager nothing is reflected.
    parent.SetFormManager(nullptr);
    button->SetState(NButtonSprite::stateFocus);
    EXPECT_EQ(off, lamp->GetAnimation());
}

// A push button's state pictures: the piece with the text laid over it.
TEST_F(LegacyButtonTest, StatePicturesCarryTheText)
{
    Record push(NButtonSprite::typePush);
    for (NGL_TEXT_STYLE &t : push.style.m_textStyle)
        t.m_pwszText = L"ab";
    RecordingParent parent;
    NButtonSprite *button = Add(parent, L"push", push);
    EXPECT_TRUE(button->GetText() == L"ab");
    const NGL_IMAGE_INFO *p = button->GetStateImage(0);
    ASSERT_NE(nullptr, p);
    // Outside the glyph boxes the piece; inside, white text over it.
    EXPECT_EQ(StateColor(0), PixelAt(p, 0, 0));
    EXPECT_EQ(StateColor(0), PixelAt(p, 19, 9));
    EXPECT_NE(StateColor(0), PixelAt(p, 3, 5));
    button->SetText(L"");
    EXPECT_EQ(StateColor(0), PixelAt(button->GetStateImage(0), 3, 5));
}

} // namespace

namespace {

// Hit tests: an alpha mask hits from alpha 128, a grey mask where it is
// not 0; without a hit in the mask, check and radio buttons (and flag bit
// 0) take the shown picture's rectangle.
TEST_F(LegacyButtonTest, HitAreas)
{
    NGL_IMAGE_INFO *alpha =
        uitest::PatternImage(0x4000001, 20, 10, [](int32_t x, int32_t) { return x < 10 ? 0x80000000u : 0x7F000000u; });
    Record push(NButtonSprite::typePush);
    push.style.m_pImage[7] = alpha;
    RecordingParent parent;
    NButtonSprite *button = Add(parent, L"push", push);
    EXPECT_TRUE(button->IsHitPoint(3, 3));
    EXPECT_FALSE(button->IsHitPoint(15, 3));
    EXPECT_FALSE(button->IsHitPoint(30, 3));
    // Flag bit 0: the shown picture's rectangle.
    Record flagged(NButtonSprite::typePush);
    flagged.style.m_pImage[7] = alpha;
    flagged.style.m_dwFlags = NButtonSprite::flagMaskHitArea;
    NButtonSprite *wide = Add(parent, L"wide", flagged);
    EXPECT_TRUE(wide->IsHitPoint(15, 3));
    EXPECT_FALSE(wide->IsHitPoint(25, 3));
    // A grey mask.
    NGL_IMAGE_INFO *grey = nglCreateImageBuffer(2, 20, 10, 8, 0);
    ASSERT_NE(nullptr, grey);
    grey->pixels[grey->bytesPerLine * 2 + 4] = 9;
    Record check(NButtonSprite::typeCheck);
    check.style.m_pImage[7] = grey;
    NButtonSprite *box = Add(parent, L"box", check);
    EXPECT_TRUE(box->IsHitPoint(4, 2));
    // Not in the mask: the check button takes its picture's rectangle.
    EXPECT_TRUE(box->IsHitPoint(5, 2));
    EXPECT_FALSE(box->IsHitPoint(20, 2));
    nglReleaseImageBuffer(grey);
    nglReleaseImageBuffer(alpha);
}

} // namespace
