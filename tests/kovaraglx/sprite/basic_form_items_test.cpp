// The basic form's drawn items: animated images and their hits, selectors,
// buttons and their states and commands, gauges, track bars and stretch
// frames.
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "tests/kovaraglx/sprite/basic_form_picture_reference.h"
#include "tests/kovaraglx/sprite/basic_form_test_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "threed/model/k3d_render_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FormHostSprite;
using kglx_test::FormSolidImage;
using kglx_test::ItemRecorder;
// Drives the drawn items of a basic form through direct calls and through the form's mouse events,
// then checks what comes out. The outputs are the entries an item adds to a draw list, the image
// it currently shows, the commands that reach the host sprite and the calls logged by recorders.
// Image sets hold only pointers, so small helper structs own the solid images behind them. The
// last test goes further and paints a whole turned form into a pixel buffer, which it compares
// with a stored run-length reference.
typedef KGLBasicForm::Point Point;
typedef KGLBasicFormParser::ImageSet ImageSet;

namespace {

// An image set of solid images named by frame.
struct NamedSet
{
    ImageSet set;
    // Each image sits in its own heap block, so the pointers given to the set stay valid when this
    // vector grows and moves its elements.
    std::vector<std::unique_ptr<FormSolidImage>> images;
    NamedSet() {}
    NamedSet(std::initializer_list<const wchar_t *> names, int32_t w = 10, int32_t h = 10)
    {
        for (const wchar_t *pwszName : names)
            Add(pwszName, w, h);
    }
    // Uses the one string both as resource ID and as frame name. A failed AddFrame is reported but
    // does not stop the test, and the image is returned all the same.
    KGLImageObject *Add(const wchar_t *pwszName, int32_t w, int32_t h)
    {
        images.emplace_back(new FormSolidImage(w, h));
        EXPECT_GE(set.AddFrame(pwszName, &images.back()->image, pwszName), 0);
        return &images.back()->image;
    }
    // A missing name gives -1, which the cast turns into 0xFFFFFFFF. That is past the last frame,
    // so the result is null rather than some other frame.
    KGLImageObject *Image(const wchar_t *pwszName) { return set.GetImage((uint32_t)set.FindFrame(pwszName)); }
};

// One entry of a draw list, copied out so that it can be checked after the list is gone. The image
// is only pointed to, so its owner must outlive the entry.
struct DrawnEntry
{
    KGLImageObject *pImage;
    KGLAffine affine;
    KGLImageRect clip;
};

// Draws into a fresh list that has no transformation set by the test, so a13 and a23 show the
// item's own placement. Images, clips and entries are parallel arrays under one index. Each call
// draws again, which lets a test compare two draws of the same item.
std::vector<DrawnEntry> DrawItem(KGLBasicForm::Item &item)
{
    KGLDrawImageParamList list;
    item.Draw(list);
    std::vector<DrawnEntry> entries;
    for (uint32_t i = 0; i < list.GetCount(); ++i)
    {
        KGLAffine affine;
        list.GetEntries()[i].GetTransformation(&affine);
        entries.push_back(DrawnEntry{list.GetImages()[i], affine, list.GetClips()[i]});
    }
    return entries;
}

} // namespace

TEST(BasicFormImageSet, FramesByIndexAndName)
{
    FormSolidImage a(2, 2), b(2, 2);
    ImageSet set;
    set.SetDuration(100);
    EXPECT_EQ(set.AddFrame(L"res_a", &a.image, L"normal"), 0);
    // A frame without ID, image or name still takes an index, so the next frame gets 2 and not 1.
    EXPECT_EQ(set.AddFrame(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(set.AddFrame(L"res_b", &b.image, L"focus"), 2);
    EXPECT_EQ(set.AddFrame(L"res_a", &a.image, L"focus"), 3);
    EXPECT_EQ(set.GetFrameCount(), 4u);
    // "focus" names frames 2 and 3, and the lookup returns the lower index.
    EXPECT_EQ(set.FindFrame(L"focus"), 2);
    EXPECT_EQ(set.FindFrame(L"normal"), 0);
    EXPECT_EQ(set.FindFrame(L"pushed"), -1);
    EXPECT_EQ(set.GetImage(1), nullptr);
    EXPECT_EQ(set.GetImage(2), &b.image);
    // Index 4 equals the frame count, so it is the first one out of range and must give null.
    EXPECT_EQ(set.GetImage(4), nullptr);
    EXPECT_EQ(set.GetResourceId(1), nullptr);
    EXPECT_STREQ(set.GetResourceId(2), L"res_b");
    EXPECT_EQ(set.GetFrameName(1), nullptr);
    EXPECT_EQ(set.GetDuration(), 100u);
}

TEST(BasicFormImage, AnimationClockFramesAndDraw)
{
    KGLImage image;
    // Four frames share a total of 400 ms, so each lasts 100 ms.
    ASSERT_EQ(image.CreateImage(8, 8, formatARGB, 32, 0, 4, 400), 0);
    ASSERT_EQ(image.GetFrameCount(), 4u);
    KGLBasicForm form;
    auto *pItem = new KGLBasicForm::Image;
    pItem->SetImage(&image);
    form.AddItem(pItem, nullptr);

    form.ClearRedraw();
    // 150 ms lies in the second frame (100 to 199). The frame changes from 0 to 1, and that is
    // what asks for the redraw.
    EXPECT_TRUE(pItem->Advance(150));
    EXPECT_EQ(image.FrameFromMilliSec(pItem->GetClock()), 1);
    EXPECT_TRUE(form.NeedsRedraw());
    form.ClearRedraw();
    // The clock wraps at the total duration: 150 + 300 = 450, less 400 leaves 50, which is frame 0
    // again.
    EXPECT_TRUE(pItem->Advance(300));
    EXPECT_EQ(pItem->GetClock(), 50u);
    EXPECT_EQ(image.FrameFromMilliSec(50), 0);
    EXPECT_TRUE(form.NeedsRedraw());
    form.ClearRedraw();
    // From 50 to 60 the clock stays in frame 0. Advance still returns true because the item is
    // animated, but the form needs no redraw.
    EXPECT_TRUE(pItem->Advance(10));
    EXPECT_FALSE(form.NeedsRedraw());

    // A frame is drawn through its cached reference.
    const std::vector<DrawnEntry> first = DrawItem(*pItem);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].pImage, &image);
    // The second draw must yield the same pointer, so the reference for a frame is kept between
    // draws and not made anew.
    EXPECT_EQ(DrawItem(*pItem)[0].pImage, first[0].pImage);
    // Hidden, invisible or without image: nothing.
    pItem->SetTransparency(256);
    // 256 is the fully transparent end of the scale, so the item adds no entry at all.
    EXPECT_TRUE(DrawItem(*pItem).empty());
    pItem->SetTransparency(0);
    pItem->SetVisible(false);
    EXPECT_TRUE(DrawItem(*pItem).empty());

    // A single frame: no clock.
    FormSolidImage still(4, 4);
    pItem->SetImage(&still.image);
    // A new image resets the clock, which stood at 60 from the animated one.
    EXPECT_EQ(pItem->GetClock(), 0u);
    EXPECT_FALSE(pItem->Advance(100));
    pItem->SetVisible(true);
    // With one frame there is nothing to select, so the image itself is in the list and not a
    // reference to it.
    EXPECT_EQ(DrawItem(*pItem)[0].pImage, &still.image);
}

TEST(BasicFormImage, RectangleAndAlphaHits)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(4, 2, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t clear = 0;
    image.FillImage(&clear, nullptr);
    // Alpha 0x7F is the highest value that does not count as a hit, and 0x80 on the next pixel is
    // the lowest that does. The two together pin the threshold.
    image.SetPixelColor(0, 0, 0x7FFFFFFF);
    image.SetPixelColor(1, 0, 0x80FFFFFF);
    image.SetPixelColor(3, 0, 0xFFFFFFFF);
    KGLBasicForm::Image item;
    item.SetImage(&image);
    // The rectangle hit flag starts clear: never hit.
    EXPECT_FALSE(item.IsHitAt(Point{1, 0}));
    item.SetHitEnabled(true);
    item.SetAlphaHit(true);
    struct Case
    {
        Point point;
        bool bHit;
    };
    // The image covers x from 0 to 4 and y from 0 to 2, with the far edges excluded, so {4, 0} and
    // {1, 2} miss. {1.4, 0.2} falls on pixel (1, 0) with alpha 0x80 and hits. {-0.1, 0} must miss
    // although cutting off the fraction would give column 0. {2, 0} is inside but has alpha 0.
    const Case cases[] = {
        {{0, 0}, false}, {{1, 0}, true},      {{1.4f, 0.2f}, true}, {{3, 0}, true},
        {{4, 0}, false}, {{-0.1f, 0}, false}, {{2, 0}, false},      {{1, 2}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(item.IsHitAt(c.point), c.bHit) << c.point.x << ", " << c.point.y;
    item.SetAlphaHit(false);
    // Pixel (2, 1) has alpha 0. With the alpha test off, lying in the rectangle is enough.
    EXPECT_TRUE(item.IsHitAt(Point{2, 1}));
    item.SetTransparency(256);
    // A fully transparent item is not hit, even with its hit flag set and the point inside.
    EXPECT_FALSE(item.IsHitAt(Point{2, 1}));
}

TEST(BasicFormImage, ImageAndGaugeLetPressesThroughToTheButtonBehind)
{
    NamedSet states({L"normal", L"pushed"});
    FormSolidImage cover(20, 20);
    FormHostSprite host;
    KGLBasicForm form;
    form.SetHostSprite(&host);
    auto *pImage = new KGLBasicForm::Image;
    pImage->SetImage(&cover.image);
    auto *pGauge = new KGLBasicForm::GaugeBar;
    pGauge->SetImage(&cover.image);
    pGauge->SetValue(128);
    auto *pButton = new KGLBasicForm::Button;
    pButton->SetImageSet(&states.set);
    pButton->SetState(KGLBasicForm::Button::stateNormal);
    form.AddItem(pImage, L"image");
    form.AddItem(pGauge, L"gauge");
    form.AddItem(pButton, L"button");
    // All three items cover (5, 5), with the button added last and so at the back. Neither item in
    // front has its hit flag set, so the press passes them and reaches the button.
    EXPECT_TRUE(form.OnButtonDown(Point{5, 5}, 0));
    ASSERT_EQ(host.m_commands.size(), 1u);
    EXPECT_EQ(host.m_commands[0].strID, L"button");
    // A host that sets the flag makes the image the target.
    pImage->SetHitEnabled(true);
    form.OnButtonUp(Point{5, 5}, 0);
    // A button sends one command for the press and another for the release. The count staying at 1
    // shows that the release went to the image instead.
    EXPECT_EQ(host.m_commands.size(), 1u);
}

TEST(BasicFormImage, SelectorByIndexAndName)
{
    NamedSet set({L"normal", L"focus"});
    KGLBasicForm::ImageSelector selector;
    selector.SelectImage(1);
    // Selecting before there is an image set is allowed and simply leaves no image.
    EXPECT_EQ(selector.GetImage(), nullptr);
    selector.SetImageSet(&set.set);
    selector.SelectImage(1);
    EXPECT_EQ(selector.GetImage(), set.Image(L"focus"));
    selector.SelectImage(5);
    // An index past the end is stored as given and not clamped; only the image becomes null.
    EXPECT_EQ(selector.GetSelectedIndex(), 5);
    EXPECT_EQ(selector.GetImage(), nullptr);
    const wchar_t *const fallbacks[] = {L"absent", L"focus"};
    // The result tells whether the wanted name itself was found. The fallbacks are not needed
    // here.
    EXPECT_TRUE(selector.SelectImageByName(L"normal", fallbacks, 2));
    EXPECT_EQ(selector.GetSelectedIndex(), 0);
    // "disable" and "absent" are both missing, so the second fallback "focus" selects frame 1. The
    // result is still false because the wanted name was not found.
    EXPECT_FALSE(selector.SelectImageByName(L"disable", fallbacks, 2));
    EXPECT_EQ(selector.GetSelectedIndex(), 1);
    // The count of 1 hides "focus" from the search. With no name found, the selection ends at
    // frame 0.
    EXPECT_FALSE(selector.SelectImageByName(L"disable", fallbacks, 1));
    EXPECT_EQ(selector.GetSelectedIndex(), 0);
}

TEST(BasicFormButton, StatesFallBackToTheFramesThereAre)
{
    NamedSet states({L"normal", L"pushed"});
    KGLBasicForm form;
    auto *pButton = new KGLBasicForm::Button;
    pButton->SetImageSet(&states.set);
    form.AddItem(pButton, L"b");
    KGLImageObject *pNormal = states.Image(L"normal"), *pPushed = states.Image(L"pushed");

    struct Case
    {
        int32_t nState;
        KGLImageObject *pImage;
    };
    // With only two frames, states 2, 3, 4 and 6 show "pushed" and the others show "normal". State
    // 9 is outside the list of states and must still give a usable image.
    const Case table[] = {
        {0, pNormal}, {1, pNormal}, {2, pPushed}, {3, pPushed}, {4, pPushed}, {5, pNormal}, {6, pPushed}, {9, pNormal},
    };
    for (const Case &c : table)
    {
        pButton->SetState(c.nState);
        EXPECT_EQ(pButton->GetImage(), c.pImage) << "state " << c.nState;
    }
    pButton->SetState(0);
    pButton->OnMouseHover(Point{1, 1});
    // Hovering asks for the focus look, but the set has no such frame, so the normal image stays.
    EXPECT_EQ(pButton->GetImage(), pNormal);
    EXPECT_TRUE(pButton->OnButtonDown(Point{1, 1}, 0));
    EXPECT_EQ(pButton->GetImage(), pPushed);
    pButton->SetDisabled(true);
    // Disabling in the middle of a press ends the press. The button goes to the plain disabled
    // state, and without a "disable" frame that shows "normal" and no longer "pushed".
    EXPECT_EQ(pButton->GetState(), KGLBasicForm::Button::stateDisabled);
    EXPECT_FALSE(pButton->IsPushing());
    EXPECT_EQ(pButton->GetImage(), pNormal);

    // A set without "normal" falls back to its first frame.
    NamedSet odd({L"focus", L"pushed"});
    pButton->SetImageSet(&odd.set);
    EXPECT_EQ(pButton->FindStateImage(5), 0);
    // State 4 picks "focus" here although "pushed" exists. In the table above, where there was no
    // "focus", it picked "pushed", so "focus" comes earlier in its order of fallbacks.
    EXPECT_EQ(pButton->FindStateImage(4), 0);
    // State 2 finds "pushed" by name at index 1, so the fallback to the first frame is not
    // reached.
    EXPECT_EQ(pButton->FindStateImage(2), 1);
}

TEST(BasicFormButton, PressReleaseCheckAndCommands)
{
    NamedSet states({L"normal", L"focus", L"pushed", L"pushed_focus", L"pushing", L"disable", L"pushed_disable"});
    FormHostSprite host;
    std::vector<std::string> log;
    ItemRecorder recorder(&log, "check");
    KGLBasicForm form;
    form.SetHostSprite(&host);
    auto *pCheck = new KGLBasicForm::Button;
    pCheck->SetImageSet(&states.set);
    pCheck->SetCheckButton(true);
    pCheck->SetState(KGLBasicForm::Button::stateNormal);
    pCheck->SetInteractive(&recorder);
    auto *pPush = new KGLBasicForm::Button;
    pPush->SetImageSet(&states.set);
    pPush->SetState(KGLBasicForm::Button::stateNormal);
    // The images are 10 wide, so the check button covers x from 0 to 10 and this one from 20 to
    // 30. The points at x = 5 and x = 25 each hit exactly one of them.
    pPush->SetPosition(Point{20, 0});
    form.AddItem(pCheck, L"check");
    form.AddItem(pPush, L"push");

    // A check button toggles on the press: 1 on press, 0 on release.
    EXPECT_TRUE(form.OnMouseMove(Point{5, 5}));
    EXPECT_EQ(pCheck->GetImage(), states.Image(L"focus"));
    EXPECT_TRUE(form.OnButtonDown(Point{5, 5}, 0));
    EXPECT_TRUE(pCheck->IsChecked());
    // While the button is held, the pushing image takes precedence over the checked look.
    EXPECT_EQ(pCheck->GetImage(), states.Image(L"pushing"));
    EXPECT_TRUE(form.OnButtonUp(Point{5, 5}, 0));
    // The pointer is still over the button after the release, so the checked state comes with
    // focus.
    EXPECT_EQ(pCheck->GetState(), KGLBasicForm::Button::statePushedFocus);
    EXPECT_EQ(pCheck->GetImage(), states.Image(L"pushed_focus"));
    ASSERT_EQ(host.m_commands.size(), 2u);
    EXPECT_EQ(host.m_commands[0].nParam, 1);
    EXPECT_EQ(host.m_commands[1].nParam, 0);
    // Press and release each sent a command, but the press counter goes up once for the pair.
    EXPECT_EQ(pCheck->GetPressCount(), 1u);
    form.OnMouseLeave();
    // Leaving takes away the focus part only; the button stays checked.
    EXPECT_EQ(pCheck->GetImage(), states.Image(L"pushed"));
    form.OnButtonDown(Point{5, 5}, 0);
    form.OnButtonUp(Point{5, 5}, 0);
    // The second press toggles the check off again, and the release leaves it so.
    EXPECT_FALSE(pCheck->IsChecked());
    pCheck->SetChecked(true);
    pCheck->SetDisabled(true);
    // Being checked survives disabling when no press is under way, so the combined image is shown.
    EXPECT_EQ(pCheck->GetImage(), states.Image(L"pushed_disable"));
    pCheck->SetDisabled(false);

    // A push button's release clears checked; SetChecked is for check
    // buttons only.
    pPush->SetChecked(true);
    EXPECT_FALSE(pPush->IsChecked());
    // The check button's commands are dropped here so that the count below covers the push button
    // alone.
    host.m_commands.clear();
    form.OnMouseMove(Point{25, 5});
    form.OnButtonDown(Point{25, 5}, 0);
    EXPECT_TRUE(pPush->IsPushing());
    form.OnButtonUp(Point{25, 5}, 0);
    EXPECT_FALSE(pPush->IsChecked());
    // The pointer is still over the button, so it returns to focus and not to normal.
    EXPECT_EQ(pPush->GetState(), KGLBasicForm::Button::stateFocus);
    ASSERT_EQ(host.m_commands.size(), 2u);
    EXPECT_EQ(host.m_commands[0].strID, L"push");

    // A right press reaches only the interactive.
    log.clear();
    host.m_commands.clear();
    form.OnMouseMove(Point{5, 5});
    // Taken after the mouse move, because hovering alone can change the image.
    const KGLImageObject *pBefore = pCheck->GetImage();
    // The recorder does not handle buttons yet, so the form reports the right press as unhandled.
    // Once the flag is set, the release is reported as handled.
    EXPECT_FALSE(form.OnButtonDown(Point{5, 5}, 1));
    recorder.m_bHandleButtons = true;
    EXPECT_TRUE(form.OnButtonUp(Point{5, 5}, 1));
    EXPECT_EQ(pCheck->GetImage(), pBefore);
    EXPECT_FALSE(pCheck->IsPushing());
    EXPECT_TRUE(host.m_commands.empty());
    // The recorder hears all three events although it handled only the last. The button sits at
    // the origin, so item and form coordinates are the same.
    EXPECT_EQ(log, (std::vector<std::string>{"check hover 5,5", "check down 5,5 1", "check up 5,5 1"}));
    // The interactive hears the left command first and may keep it.
    recorder.m_bHandleCommands = true;
    form.OnButtonDown(Point{5, 5}, 0);
    EXPECT_TRUE(host.m_commands.empty());
    EXPECT_EQ(log.back(), "check command 1");
}

TEST(BasicFormGauge, PartOfTheImageForTheValue)
{
    FormSolidImage image(200, 10);
    KGLBasicForm::GaugeBar gauge;
    gauge.SetImage(&image.image);
    struct Case
    {
        bool bVertical, bInverse;
        int32_t nValue, nRange;
        KGLImageRect clip;
        float dx, dy;
        bool bDrawn;
    };
    // The image is 200 x 10 and the drawn share is value / range. 64 of 256 gives a width of 200 *
    // 64 / 256 = 50; the inverse case starts at 200 - 50 = 150, and the translation matches so
    // that the part stays at the right end. Vertical inverse gives 10 * 64 / 256 = 2.5, cut to 2,
    // starting at 8. Value 0 draws nothing. A value above the range, a negative value and a zero
    // range all show the whole image.
    const Case cases[] = {
        {false, false, 64, 256, {0, 0, 50, 10}, 0, 0, true},
        {false, true, 64, 256, {150, 0, 50, 10}, 150, 0, true},
        {false, false, 0, 256, {0, 0, 0, 0}, 0, 0, false},
        {false, false, 256, 256, {0, 0, 200, 10}, 0, 0, true},
        {false, false, 300, 256, {0, 0, 200, 10}, 0, 0, true},
        {false, false, 64, 0, {0, 0, 200, 10}, 0, 0, true},
        {true, false, 128, 256, {0, 0, 200, 5}, 0, 0, true},
        {true, true, 64, 256, {0, 8, 200, 2}, 0, 8, true},
        // value x width exceeds 32 bits; the quotient does not.
        {false, false, 0x7FFFFFF0, 0x7FFFFFFF, {0, 0, 199, 10}, 0, 0, true},
        {false, false, -1, 256, {0, 0, 200, 10}, 0, 0, true},
    };
    for (const Case &c : cases)
    {
        // One gauge serves all the cases, so direction, range and value are set each time to leave
        // nothing from the case before.
        gauge.SetDirection(c.bVertical, c.bInverse);
        gauge.SetRange(c.nRange);
        gauge.SetValue(c.nValue);
        const std::vector<DrawnEntry> drawn = DrawItem(gauge);
        ASSERT_EQ(drawn.size(), c.bDrawn ? 1u : 0u) << c.nValue;
        // Without this the checks below would index an empty vector.
        if (!c.bDrawn)
            continue;
        EXPECT_EQ(drawn[0].clip.x, c.clip.x) << c.nValue;
        EXPECT_EQ(drawn[0].clip.y, c.clip.y) << c.nValue;
        EXPECT_EQ(drawn[0].clip.w, c.clip.w) << c.nValue;
        EXPECT_EQ(drawn[0].clip.h, c.clip.h) << c.nValue;
        EXPECT_EQ(drawn[0].affine.a13, c.dx);
        EXPECT_EQ(drawn[0].affine.a23, c.dy);
    }
    // Under a zoom the inverse part keeps its place in the whole image.
    gauge.SetDirection(false, true);
    // The last case left the value at -1, so range and value are set again.
    gauge.SetRange(256);
    gauge.SetValue(64);
    gauge.SetZoom(Point{2, 2});
    gauge.SetPosition(Point{10, 0});
    // The part starts at 150 in the image, the zoom makes that 300, and the position adds 10. An
    // offset left unscaled would give 160.
    EXPECT_EQ(DrawItem(gauge)[0].affine.a13, 310.0f);
}

namespace {

// Logs each value under its name. It can also unregister itself from inside the callback, which
// makes the bar's list of listeners change while the bar is going through it.
class ScrollRecorder : public KGLBasicForm::ScrollListener
{
public:
    ScrollRecorder(std::vector<std::string> *pLog, const char *pszName) : m_pLog(pLog), m_name(pszName) {}
    void OnScroll(int32_t nValue) override
    {
        m_pLog->push_back(m_name + " " + std::to_string(nValue));
        if (m_pRemoveFrom != nullptr)
            m_pRemoveFrom->RemoveScrollListener(this);
    }
    std::vector<std::string> *m_pLog;
    std::string m_name;
    // Null keeps the listener registered. The bar must be the one it was added to.
    KGLBasicForm::TrackBar *m_pRemoveFrom = nullptr;
};

} // namespace

TEST(BasicFormTrackBar, PressDragValuesAndListeners)
{
    // A 20 wide knob on a 200 wide bar leaves 180 of travel, the base of the positions below.
    NamedSet knobs({L"normal", L"focus", L"disable"}, 20, 20);
    NamedSet companionImages({L"normal", L"focus", L"disable"}, 4, 4);
    FormHostSprite host;
    KGLBasicForm form;
    form.SetHostSprite(&host);
    auto *pBar = new KGLBasicForm::TrackBar;
    pBar->SetRect(KGLImageRect(0, 0, 200, 20));
    pBar->SetImageSet(&knobs.set);
    pBar->SelectImage(0);
    auto *pCompanion = new KGLBasicForm::ImageSelector;
    pCompanion->SetImageSet(&companionImages.set);
    pBar->SetCompanion(pCompanion);
    form.AddItem(pBar, L"bar");
    form.AddItem(pCompanion, nullptr);
    std::vector<std::string> log;
    ScrollRecorder first(&log, "first"), second(&log, "second");
    pBar->AddScrollListener(&first);
    pBar->AddScrollListener(&second);

    // The knob shows at value 0 too, and the bar reacts there.
    std::vector<DrawnEntry> drawn = DrawItem(*pBar);
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].affine.a13, 0.0f);

    // A press beside the knob centres the knob under the pointer.
    first.m_pRemoveFrom = pBar;
    form.OnMouseMove(Point{110, 10});
    EXPECT_TRUE(form.OnButtonDown(Point{110, 10}, 0));
    // Centring puts the knob's left edge at 110 - 10 = 100, and 100 * 256 / 180 = 142.2 is cut to
    // 142.
    EXPECT_EQ(pBar->GetValue(), 142);
    // The first listener removes itself during this call, and the second must still be told.
    EXPECT_EQ(log, (std::vector<std::string>{"first 142", "second 142"}));
    ASSERT_EQ(host.m_commands.size(), 1u);
    EXPECT_EQ(host.m_commands[0].strID, L"bar");
    EXPECT_EQ(host.m_commands[0].nParam, 142);
    EXPECT_EQ(host.m_commands[0].bOverwritable, 1);
    // The pointer is over the bar, so the knob has its focus image, and the companion selector
    // follows it.
    EXPECT_EQ(pBar->GetImage(), knobs.Image(L"focus"));
    EXPECT_EQ(pCompanion->GetImage(), companionImages.Image(L"focus"));
    // A press beside the knob moves it but starts no drag; only a press on the knob does.
    EXPECT_FALSE(pBar->IsDragging());
    form.OnButtonUp(Point{110, 10}, 0);

    // A press on the knob drags it; past the end the value is the range.
    const Point knob = pBar->ValueToPosition(142);
    // Value 142 maps back to about 99.84 and not to 100, because the fraction was lost on the way
    // to an integer value.
    EXPECT_NEAR(knob.x, 180.0f * 142 / 256, 1e-4);
    EXPECT_TRUE(form.OnButtonDown(Point{knob.x + 5, 10}, 0));
    EXPECT_TRUE(pBar->IsDragging());
    // The capture keeps the moves coming to the bar when the pointer is far outside it, as in the
    // moves below.
    EXPECT_EQ(form.GetCapturedItem(), pBar);
    log.clear();
    host.m_commands.clear();
    form.OnMouseMove(Point{900, 300});
    form.OnMouseMove(Point{950, 300});
    EXPECT_EQ(pBar->GetValue(), 256);
    // The same value again: one command, no listener told twice.
    EXPECT_EQ(log, (std::vector<std::string>{"second 256"}));
    EXPECT_EQ(host.m_commands.size(), 1u);
    form.OnMouseMove(Point{-50, 0});
    // x = -50 is left of the bar, so the value stops at 0.
    EXPECT_EQ(pBar->GetValue(), 0);
    EXPECT_TRUE(form.OnButtonUp(Point{-50, 0}, 0));
    EXPECT_FALSE(pBar->IsDragging());
    EXPECT_EQ(form.GetCapturedItem(), nullptr);
    // This counts from the start of the test, so the earlier press beside the knob released no
    // capture.
    EXPECT_EQ(host.m_nReleases, 1);
    drawn = DrawItem(*pBar);
    ASSERT_EQ(drawn.size(), 1u);
    // The release happened outside the bar, yet it does not take the focus image away by itself.
    EXPECT_EQ(drawn[0].pImage, knobs.Image(L"focus"));

    // Disabling ends a drag and shows the disabled images.
    form.OnButtonDown(Point{5, 10}, 0);
    // At value 0 the knob covers x from 0 to 20, so x = 5 is on it and starts a drag.
    EXPECT_TRUE(pBar->IsDragging());
    pBar->SetDisabled(true);
    EXPECT_FALSE(pBar->IsDragging());
    // Disabling must also give up the capture; otherwise the form would go on sending events to a
    // bar that refuses them.
    EXPECT_EQ(form.GetCapturedItem(), nullptr);
    EXPECT_EQ(pBar->GetImage(), knobs.Image(L"disable"));
    EXPECT_EQ(pCompanion->GetImage(), companionImages.Image(L"disable"));
    EXPECT_FALSE(form.OnButtonDown(Point{110, 10}, 0));
    EXPECT_EQ(pBar->GetValue(), 0);

    // Positions and values clamp to [0, range]; a zero range puts the
    // knob at the origin.
    EXPECT_EQ(pBar->PositionToValue(Point{-10, 0}), 0);
    // The position is the knob's left edge, not its centre: 90 / 180 * 256 = 128.
    EXPECT_EQ(pBar->PositionToValue(Point{90, 0}), 128);
    pBar->SetVertical(true);
    // Vertically the 20 high knob fills the 20 high bar, so there is no travel. Both conversions
    // must give 0 there and not divide by it.
    EXPECT_EQ(pBar->PositionToValue(Point{0, 5}), 0);
    EXPECT_EQ(pBar->ValueToPosition(300).y, 0.0f);
    pBar->SetVertical(false);
    EXPECT_EQ(pBar->ValueToPosition(-5).x, 0.0f);
    // 999 is limited to the range of 256, which puts the knob at the full travel of 180.
    EXPECT_EQ(pBar->ValueToPosition(999).x, 180.0f);
    pBar->SetRange(0);
    EXPECT_EQ(pBar->ValueToPosition(50).x, 0.0f);
}

TEST(BasicFormStretchFrame, ColumnsAndRowsStretch)
{
    const wchar_t *const names[] = {L"upper_left",     L"upper_center_l", L"upper_center",   L"upper_center_r",
                                    L"upper_right",    L"left_upper",     L"left",           L"left_under",
                                    L"right_upper",    L"right",          L"right_under",    L"under_left",
                                    L"under_center_l", L"under_center",   L"under_center_r", L"under_right"};
    NamedSet pieces;
    for (const wchar_t *pwszName : names)
        pieces.Add(pwszName, 10, 10);
    // The back image has its own size of 4 x 2, so its scales below differ from those of the 10 x
    // 10 pieces.
    pieces.Add(L"back_frame", 4, 2);
    KGLBasicForm::StretchFrame frame;
    frame.SetImageSet(&pieces.set);
    frame.SetFrameSize(KGLSize(100, 50));
    // The order is left, top, right, bottom, as the back image's place and size below show.
    frame.SetBackMargins(KGLBasicForm::StretchFrame::Margins{2, 3, 4, 5});
    frame.SetInnerMargins(KGLBasicForm::StretchFrame::Margins{8, 8, 8, 8});
    float sx, sy;
    uint32_t nColumns, nRows;
    frame.GetScales(&sx, &sy, &nColumns, &nRows);
    // Columns 0, 2 and 4 keep their 10 each, so 100 - 30 = 70 is shared by two columns of 10: 70 /
    // 20 = 3.5. For the rows, 50 - 30 = 20 over 20 gives 1.
    EXPECT_EQ(sx, 3.5f);
    EXPECT_EQ(sy, 1.0f);
    // A bit mask of the stretched columns: 0xA has bits 1 and 3 set.
    EXPECT_EQ(nColumns, 0xAu);
    EXPECT_EQ(nRows, 0xAu);

    const std::vector<DrawnEntry> drawn = DrawItem(frame);
    ASSERT_EQ(drawn.size(), 17u);
    // The back image first, filling the frame less the back margins.
    EXPECT_EQ(drawn[0].pImage, pieces.Image(L"back_frame"));
    // The width is 100 - 2 - 4 = 94 and the height 50 - 3 - 5 = 42, each divided by the size of
    // the back image.
    EXPECT_EQ(drawn[0].affine.a11, 94.0f / 4);
    EXPECT_EQ(drawn[0].affine.a22, 42.0f / 2);
    EXPECT_EQ(drawn[0].affine.a13, 2.0f);
    EXPECT_EQ(drawn[0].affine.a23, 3.0f);
    // The top row: 10 at 0, 35 stretched at 10, 10 at 45, 35 at 55, 10 at 90.
    const float expectX[5] = {0, 10, 45, 55, 90}, expectScale[5] = {1, 3.5f, 1, 3.5f, 1};
    // Entry 0 is the back image, so the pieces start at entry 1, in the order of the name list.
    for (int c = 0; c < 5; ++c)
    {
        EXPECT_EQ(drawn[1 + c].pImage, pieces.Image(names[c]));
        EXPECT_EQ(drawn[1 + c].affine.a13, expectX[c]);
        EXPECT_EQ(drawn[1 + c].affine.a11, expectScale[c]);
        EXPECT_EQ(drawn[1 + c].affine.a23, 0.0f);
    }
    // The bottom row starts at 10 + 10 + 10 + 10.
    EXPECT_EQ(drawn[16].pImage, pieces.Image(L"under_right"));
    EXPECT_EQ(drawn[16].affine.a23, 40.0f);
    EXPECT_EQ(drawn[16].affine.a13, 90.0f);

    // The inner rectangle comes from the border pieces: 100 - 10 - 10 = 80 and 50 - 10 - 10 = 30.
    const KGLImageRect inner = frame.GetInnerRect();
    EXPECT_EQ(inner.x, 10);
    EXPECT_EQ(inner.w, 80);
    EXPECT_EQ(inner.h, 30);
    // The client rectangle uses the inner margins instead of the pieces: 100 - 8 - 8 = 84 and 50 -
    // 8 - 8 = 34.
    const KGLImageRect client = frame.GetClientRect();
    EXPECT_EQ(client.w, 84);
    EXPECT_EQ(client.h, 34);
    // The reverse of the client size: 20 + 16 = 36 and 30 + 16 = 46.
    const KGLSize size = frame.FrameSizeFromClient(KGLSize(20, 30));
    EXPECT_EQ(size.w, 36);
    EXPECT_EQ(size.h, 46);

    // Without the pieces beside the upper and lower centres, column 2
    // stretches to the inner width.
    NamedSet sparse;
    // The underscore at the end matters: "center_" matches the four side pieces but not
    // "upper_center" and "under_center", so 12 of the 16 names remain.
    for (const wchar_t *pwszName : names)
        if (std::wstring(pwszName).find(L"center_") == std::wstring::npos)
            sparse.Add(pwszName, 10, 10);
    frame.SetImageSet(&sparse.set);
    frame.GetScales(&sx, &sy, &nColumns, &nRows);
    EXPECT_EQ(frame.GetColumnWidth(1), 0);
    // Columns 1 and 3 have no width now, so column 2 takes 100 - 20 = 80 over its own 10. The mask
    // changes to bit 2 alone.
    EXPECT_EQ(sx, 8.0f);
    EXPECT_EQ(nColumns, 0x4u);
    const std::vector<DrawnEntry> sparseDrawn = DrawItem(frame);
    // This set has no back image, so entry 0 is already the upper left piece.
    ASSERT_EQ(sparseDrawn.size(), 12u);
    EXPECT_EQ(sparseDrawn[1].pImage, sparse.Image(L"upper_center"));
    EXPECT_EQ(sparseDrawn[1].affine.a11, 8.0f);
    EXPECT_EQ(sparseDrawn[1].affine.a13, 10.0f);
    EXPECT_EQ(sparseDrawn[2].affine.a13, 90.0f);
    // A frame smaller than its borders stretches nothing backwards.
    frame.SetImageSet(&pieces.set);
    frame.SetFrameSize(KGLSize(0, 0));
    frame.GetScales(&sx, &sy, &nColumns, &nRows);
    // The plain formula would give (0 - 30) / 20 = -1.5, which would mirror the pieces, so the
    // scale stops at 0.
    EXPECT_EQ(sx, 0.0f);
}

namespace {

// A solid image sampled without smoothing, so that its inside paints its
// colour exactly under any transformation.
struct NearestImage
{
    KGLImage image;
    NearestImage(int32_t w, int32_t h, uint32_t argb)
    {
        EXPECT_EQ(image.CreateImage(w, h, formatARGB, 32, bufferSampleNoSmooth, 1, 0), 0);
        image.FillImage(&argb, nullptr);
    }
};

} // namespace

TEST(BasicFormPicture, TurnedFormPaintsAsTheModel)
{
    kglx_test::SpriteRendererHook hook;
    std::vector<std::unique_ptr<NearestImage>> images;
    // Returns a pointer into an image owned by the vector above. The heap blocks keep their
    // addresses as more are added.
    auto solid = [&](int32_t w, int32_t h, uint32_t argb) {
        images.emplace_back(new NearestImage(w, h, argb));
        return &images.back()->image;
    };
    KGLBasicForm form;
    auto *pImage = new KGLBasicForm::Image;
    pImage->SetImage(solid(30, 20, 0xFFFF0000));
    pImage->SetPosition(Point{10, 10});
    pImage->SetTransparency(96);

    ImageSet selectorSet;
    selectorSet.AddFrame(nullptr, solid(16, 16, 0xFF0000FF), L"blue");
    selectorSet.AddFrame(nullptr, solid(16, 16, 0xFF00FFFF), L"cyan");
    auto *pSelector = new KGLBasicForm::ImageSelector;
    pSelector->SetImageSet(&selectorSet);
    pSelector->SelectImage(1);
    // The selector's 16 x 16 image overlaps the right part of the first image, which covers x from
    // 10 to 40. That image is in front and partly transparent, so the picture depends on both
    // drawing order and blending.
    pSelector->SetPosition(Point{30, 14});

    ImageSet buttonSet;
    buttonSet.AddFrame(nullptr, solid(20, 12, 0xFF00FF00), L"normal");
    buttonSet.AddFrame(nullptr, solid(20, 12, 0xFFFFFF00), L"pushing");
    auto *pButtonA = new KGLBasicForm::Button;
    pButtonA->SetImageSet(&buttonSet);
    pButtonA->SetState(KGLBasicForm::Button::stateNormal);
    pButtonA->SetPosition(Point{10, 40});
    auto *pButtonB = new KGLBasicForm::Button;
    // Both buttons share one image set, while the state belongs to each button. Pressing one must
    // not change the other.
    pButtonB->SetImageSet(&buttonSet);
    pButtonB->SetState(KGLBasicForm::Button::stateNormal);
    pButtonB->SetPosition(Point{36, 40});

    auto *pGauge = new KGLBasicForm::GaugeBar;
    pGauge->SetImage(solid(40, 10, 0xFFFF00FF));
    pGauge->SetDirection(false, true);
    pGauge->SetValue(64);
    // Zoomed, the whole image would span x from 8 to 68 and the inverse part sits at its right
    // end, so it overlaps the frame that starts at 62.
    pGauge->SetZoom(Point{1.5f, 1.5f});
    pGauge->SetPosition(Point{8, 60});

    ImageSet frameSet;
    const wchar_t *const pieceNames[] = {L"upper_left",     L"upper_center_l", L"upper_center",   L"upper_center_r",
                                         L"upper_right",    L"left_upper",     L"left",           L"left_under",
                                         L"right_upper",    L"right",          L"right_under",    L"under_left",
                                         L"under_center_l", L"under_center",   L"under_center_r", L"under_right"};
    const uint32_t pieceColors[] = {0xFF808080, 0xFFFF8000, 0xFFFFFFFF, 0xFFFF8000, 0xFF808080, 0xFFFF8000,
                                    0xFFFFFFFF, 0xFFFF8000, 0xFFFF8000, 0xFFFFFFFF, 0xFFFF8000, 0xFF808080,
                                    0xFFFF8000, 0xFFFFFFFF, 0xFFFF8000, 0xFF808080};
    for (int i = 0; i < 16; ++i)
        frameSet.AddFrame(nullptr, solid(4, 4, pieceColors[i]), pieceNames[i]);
    frameSet.AddFrame(nullptr, solid(2, 2, 0xFF000040), L"back_frame");
    auto *pFrame = new KGLBasicForm::StretchFrame;
    pFrame->SetImageSet(&frameSet);
    // The 4 pixel pieces give column scales of (40 - 12) / 8 = 3.5 and row scales of (24 - 12) / 8
    // = 1.5, so both directions really stretch here.
    pFrame->SetFrameSize(KGLSize(40, 24));
    pFrame->SetBackMargins(KGLBasicForm::StretchFrame::Margins{2, 2, 2, 2});
    pFrame->SetPosition(Point{62, 44});

    // Front first, as a description lists them.
    form.AddItem(pImage, L"image");
    form.AddItem(pSelector, L"selector");
    form.AddItem(pButtonA, L"a");
    form.AddItem(pButtonB, L"b");
    form.AddItem(pGauge, L"gauge");
    form.AddItem(pFrame, L"frame");
    // (40, 45) lies in the second button, which covers x from 36 to 56. The press comes before the
    // drawing so that its "pushing" image is part of the picture.
    EXPECT_TRUE(form.OnButtonDown(Point{40, 45}, 0));
    EXPECT_EQ(pButtonB->GetImage(), buttonSet.GetImage(1));

    KGLDrawImageParamList list;
    KGLAffine turn;
    turn.SetIdentity();
    turn.SetRotation(30.0 * 3.141592653589793 / 180.0);
    turn.SetTranslation(40, 0);
    // The turn must be on the list before the form draws into it, since Paint takes no
    // transformation of its own.
    list.SetTransformation(turn);
    form.Draw(list);
    // Image, selector, two buttons and gauge add one entry each; the frame adds its back image and
    // 16 pieces.
    EXPECT_EQ(list.GetCount(), 1u + 1u + 2u + 1u + 17u);

    KGLImage target;
    ASSERT_EQ(target.CreateImage(128, 128, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t black = 0xFF000000;
    target.FillImage(&black, nullptr);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&target, nullptr, nullptr);
        EXPECT_EQ(list.Paint(&context), 0);
        // Painting is finished and the target detached before its pixels are read below.
        context.Finish();
        context.DetachTargetImage();
    }
    uint32_t nPixel = 0, nDecided = 0;
    int nMismatches = 0;
    // Each run is a length followed by a colour. The runs go row by row through the 128 wide
    // picture and the pixel number carries on from run to run, so pixel 300 is x = 44, y = 2.
    for (const auto &run : kglx_test::g_formPictureRuns)
        for (uint32_t i = 0; i < run[0]; ++i, ++nPixel)
        {
            // Colour 0 marks pixels for which the reference makes no statement; they are counted
            // in nPixel but not compared.
            if (run[1] == 0)
                continue;
            ++nDecided;
            uint32_t argb = 0;
            target.GetPixelColor(&argb, nPixel % 128, nPixel / 128);
            // The counter goes up for each differing pixel, but only the first ten are printed.
            if (argb != run[1] && nMismatches++ < 10)
                ADD_FAILURE() << "pixel " << nPixel % 128 << ", " << nPixel / 128 << ": " << std::hex << argb
                              << " instead of " << run[1];
        }
    // The runs must cover the target exactly, or the positions worked out above would not fit the
    // picture.
    EXPECT_EQ(nPixel, 128u * 128u);
    // More than half of the 16384 pixels must be decided, so that a reference of mostly skipped
    // pixels cannot pass.
    EXPECT_GT(nDecided, 8192u);
    EXPECT_EQ(nMismatches, 0);
}
