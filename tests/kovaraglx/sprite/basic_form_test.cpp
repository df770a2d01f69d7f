// The basic form: item lists and look-ups, mouse routing with hover and
// capture, command delivery, timer listeners and item animations, and the
// item matrices against the placement model.
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "tests/kovaraglx/sprite/basic_form_test_support.h"
#include "tests/kovaraglx/sprite/basic_form_transform_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FormHostSprite;
using kglx_test::FormSolidImage;
using kglx_test::ItemRecorder;
// Drives KGLBasicForm directly, without a window: each test builds items or listeners, feeds in
// points, commands or milliseconds, and checks the item state plus what the recording doubles saw.
// Items come from HitImage and mostly go into a form, which then looks after them, while images,
// host and log stay with the test. Mouse points pass through the form's hit test to an item's
// interactive, and commands climb from interactive to host sprite. Animations are timer listeners,
// so they move only when Advance is called. A pointer to an item or animation must not be used
// once the form has dropped it.
typedef KGLBasicForm::Point Point;

namespace {

// An image item over a solid image, hit over its whole rectangle.
KGLBasicForm::Image *HitImage(KGLImageObject *pImage, float x, float y)
{
    // Allocated with new because AddItem hands the item to a form, whose RemoveItem or
    // RemoveAllItems ends it. The image is only pointed to, so it has to outlive the item.
    auto *pItem = new KGLBasicForm::Image;
    pItem->SetImage(pImage);
    pItem->SetHitEnabled(true);
    pItem->SetPosition(Point{x, y});
    return pItem;
}

// The images of a draw list in drawing order.
std::vector<KGLImageObject *> DrawnImages(KGLBasicForm &form)
{
    // The list is local, so its pointer range is copied out before it goes. The pointers stay good
    // because they refer to images the calling test holds.
    KGLDrawImageParamList list;
    form.Draw(list);
    return std::vector<KGLImageObject *>(list.GetImages(), list.GetImages() + list.GetCount());
}

} // namespace

TEST(BasicForm, DrawingOrderHitOrderAndDuplicateNames)
{
    FormSolidImage a(10, 10), b(10, 10), c(10, 10), d(10, 10);
    KGLBasicForm form;
    KGLBasicForm::Image *pA = HitImage(&a.image, 0, 0);
    KGLBasicForm::Image *pB = HitImage(&b.image, 0, 0);
    KGLBasicForm::Image *pC = HitImage(&c.image, 0, 0);
    // AddItem puts an item behind those already there and AddItemOnTop puts it in front, so these
    // three calls give the order c, a, b.
    form.AddItem(pA, L"a");
    form.AddItem(pB, L"b");
    form.AddItemOnTop(pC);

    // Index 0 is the front: drawn last, hit first.
    EXPECT_EQ(form.GetItemCount(), 3u);
    EXPECT_EQ(form.GetItemAt(0), pC);
    EXPECT_EQ(form.GetItemAt(1), pA);
    EXPECT_EQ(form.GetItemAt(2), pB);
    EXPECT_EQ(form.GetItemAt(3), nullptr);
    EXPECT_EQ(form.IndexOfItem(pB), 2);
    // Drawing runs from the highest index down to 0, which turns c, a, b into b, a, c.
    EXPECT_EQ(DrawnImages(form), (std::vector<KGLImageObject *>{&b.image, &a.image, &c.image}));
    Point local;
    // All three items cover the same 10 x 10 square, so (5, 5) lies in each of them and only the
    // order decides which is hit.
    EXPECT_EQ(form.HitItem(&local, Point{5, 5}), pC);
    form.RemoveItem(pC);
    EXPECT_EQ(form.HitItem(&local, Point{5, 5}), pA);
    EXPECT_EQ(pA->GetForm(), &form);
    EXPECT_STREQ(pA->GetName(), L"a");

    // Two items of one name: both kept, both drawn, the first found.
    KGLBasicForm::Image *pD1 = HitImage(&d.image, 20, 0);
    KGLBasicForm::Image *pD2 = HitImage(&d.image, 40, 0);
    form.AddItem(pD1, L"dup");
    form.AddItem(pD2, L"dup");
    EXPECT_EQ(form.FindItem(L"dup"), pD1);
    // Four images: a, b and the two duplicates, c having been removed above.
    EXPECT_EQ(DrawnImages(form).size(), 4u);
    EXPECT_EQ(form.HitItem(&local, Point{45, 5}), pD2);
    // Removing the item that the name currently finds must uncover the second one, not lose the
    // name.
    form.RemoveItem(pD1);
    EXPECT_EQ(form.FindItem(L"dup"), pD2);
    EXPECT_EQ(form.HitItem(&local, Point{45, 5}), pD2);
    form.RemoveItem(pD2);
    EXPECT_EQ(form.FindItem(L"dup"), nullptr);
    EXPECT_EQ(form.GetItemCount(), 2u);

    // Paths: a leading backslash names an item of this form; a first part
    // that names no sub-form finds nothing.
    EXPECT_EQ(form.FindItem(L"\\a"), pA);
    EXPECT_EQ(form.FindItem(L"\\b"), pB);
    EXPECT_EQ(form.FindItem(L"a\\b"), nullptr);
    EXPECT_EQ(form.FindItem(L"none\\a"), nullptr);
    EXPECT_EQ(form.FindItem(L"none"), nullptr);
    EXPECT_EQ(form.FindItem(nullptr), nullptr);
    // Null items are ignored by both add calls, even with a name, so the count stays at 2.
    form.AddItem(nullptr, L"x");
    form.AddItemOnTop(nullptr);
    EXPECT_EQ(form.GetItemCount(), 2u);
    form.RemoveAllItems();
    EXPECT_EQ(form.GetItemCount(), 0u);
    EXPECT_EQ(form.FindItem(L"a"), nullptr);
}

TEST(BasicForm, HoverLeaveAndCapture)
{
    FormSolidImage image(10, 10);
    // Log, recorders and host are declared before the form, so they are destroyed after it. Items
    // and form keep pointers to them.
    std::vector<std::string> log;
    ItemRecorder ra(&log, "a"), rb(&log, "b");
    FormHostSprite host;
    KGLBasicForm form;
    form.SetHostSprite(&host);
    KGLBasicForm::Image *pA = HitImage(&image.image, 0, 0);
    KGLBasicForm::Image *pB = HitImage(&image.image, 20, 0);
    pA->SetInteractive(&ra);
    pB->SetInteractive(&rb);
    form.AddItem(pA, L"a");
    form.AddItem(pB, L"b");

    // ItemRecorder answers false to a hover, yet the result is true: it tells that an item was
    // hit, not that the interactive handled the move. At (25, 5) item a is left before b is
    // entered, and b sees 5,5 because its own position, x = 20, is subtracted.
    EXPECT_TRUE(form.OnMouseMove(Point{5, 5}));
    EXPECT_TRUE(form.OnMouseMove(Point{25, 5}));
    EXPECT_EQ(log, (std::vector<std::string>{"a hover 5,5", "a leave", "b hover 5,5"}));
    log.clear();
    // False because no item lies at (50, 50), although the move still sends b its leave.
    EXPECT_FALSE(form.OnMouseMove(Point{50, 50}));
    EXPECT_EQ(log, (std::vector<std::string>{"b leave"}));
    EXPECT_EQ(form.GetHoveredItem(), nullptr);

    // A captured item gets every point, in its own coordinates.
    pB->SetRotation(90);
    pB->CaptureMouse();
    EXPECT_EQ(form.GetCapturedItem(), pB);
    EXPECT_EQ(host.m_nCaptures, 1);
    log.clear();
    Point local;
    EXPECT_EQ(form.HitItemAt(&local, Point{500, -300}), pB);
    // Position (20, 0) is taken off first: (500, -300) becomes (480, -300). Undoing the 90 degree
    // turn maps (x, y) to (y, -x), which gives (-300, -480).
    EXPECT_NEAR(local.x, -300, 1e-3);
    EXPECT_NEAR(local.y, -480, 1e-3);
    rb.m_bHandleButtons = true;
    // The point lies over a, but the capture sends it to b. Less the position it is (-15, 5), and
    // turned back it is (5, 15), as logged.
    EXPECT_TRUE(form.OnButtonDown(Point{5, 5}, 0));
    EXPECT_EQ(log.back(), "b down 5,15 0");
    pB->ReleaseMouse();
    EXPECT_EQ(form.GetCapturedItem(), nullptr);
    EXPECT_EQ(host.m_nReleases, 1);
    // The log was cleared after b's earlier leave, so this entry is a new one: b counted as
    // hovered again after the captured button press.
    form.OnMouseLeave();
    EXPECT_EQ(log.back(), "b leave");

    // References let go of deleted items by themselves.
    pA->CaptureMouse();
    form.RemoveItem(pA);
    EXPECT_EQ(form.GetCapturedItem(), nullptr);
}

TEST(BasicForm, CommandDelivery)
{
    FormSolidImage image(10, 10);
    FormHostSprite host;
    KGLBasicForm form;
    KGLBasicForm::Image *pNamed = HitImage(&image.image, 0, 0);
    KGLBasicForm::Image *pUnnamed = HitImage(&image.image, 0, 0);
    form.AddItem(pNamed, L"ok");
    form.AddItem(pUnnamed, nullptr);

    // Without a host (and no parent item) nothing receives it.
    EXPECT_FALSE(form.NotifyCommand(pNamed, 1, nullptr));
    form.SetHostSprite(&host);
    // The host receives the item's name as the command, so an item without a name has nothing to
    // send, even with a host set.
    EXPECT_FALSE(form.NotifyCommand(pUnnamed, 1, nullptr));
    EXPECT_TRUE(host.m_commands.empty());

    struct Case
    {
        // The text and value are passed in; the remaining three fields are what the host must
        // receive.
        const wchar_t *pwszText;
        int32_t nValue;
        int64_t nCode;
        int32_t nPriority;
        int32_t bOverwritable;
    };
    // Missing attributes and null or empty text give zeros, and a code that is no number gives 0.
    // The flag is read from the key spelled "overwitable"; the row with "overwritable" keeps 0
    // while its priority is still read. Changing a spelling here changes what the row tests.
    const Case cases[] = {
        {nullptr, 1, 0, 0, 0},
        {L"code=\"5\" priority=\"2\"", -3, 5, 2, 0},
        {L"overwitable=\"true\"", 7, 0, 0, 1},
        {L"overwitable='True' code='x'", 0, 0, 0, 0},
        {L"priority=\"-5\" overwritable=\"true\"", 2, 0, -5, 0},
        {L"", 9, 0, 0, 0},
    };
    for (const Case &c : cases)
    {
        host.m_commands.clear();
        EXPECT_TRUE(form.NotifyCommand(pNamed, c.nValue, c.pwszText));
        // ASSERT rather than EXPECT, since the next line indexes the first element and must not
        // run on an empty vector.
        ASSERT_EQ(host.m_commands.size(), 1u);
        const FormHostSprite::Command &got = host.m_commands[0];
        EXPECT_EQ(got.strID, L"ok");
        EXPECT_EQ(got.nParam, (int64_t)c.nValue);
        EXPECT_EQ(got.nCode, c.nCode);
        EXPECT_EQ(got.nPriority, c.nPriority);
        EXPECT_EQ(got.bOverwritable, c.bOverwritable);
    }

    // The item's interactive comes first and may keep the command.
    std::vector<std::string> log;
    ItemRecorder recorder(&log, "ok");
    recorder.m_bHandleCommands = true;
    pNamed->SetInteractive(&recorder);
    host.m_commands.clear();
    EXPECT_TRUE(pNamed->NotifyCommand(pNamed, 3, nullptr));
    EXPECT_TRUE(host.m_commands.empty());
    EXPECT_EQ(log, (std::vector<std::string>{"ok command 3"}));
    // The recorder logs the command but now answers false, so it travels on to the host. The true
    // result comes from the host's answer.
    recorder.m_bHandleCommands = false;
    EXPECT_TRUE(pNamed->NotifyCommand(pNamed, 4, nullptr));
    EXPECT_EQ(host.m_commands.size(), 1u);
}

namespace {

// A listener that notes its calls and answers preset dispositions.
class CountingListener : public KGLBasicForm::TimerListener
{
public:
    CountingListener(int *pDeleted, int32_t nOnTimer) : m_pDeleted(pDeleted), m_nOnTimer(nOnTimer) {}
    // Counts in an int outside the object, because a deleted listener can no longer be asked.
    ~CountingListener() override { ++*m_pDeleted; }
    int32_t OnTimer(KGLBasicForm *pForm, uint32_t) override
    {
        ++m_nTimers;
        // Removes another listener while the form is still walking its list, which the form has to
        // survive.
        if (m_pRemoveOther != nullptr)
            pForm->RemoveTimerListener(m_pRemoveOther);
        return m_nOnTimer;
    }
    int32_t OnDetach(KGLBasicForm *) override
    {
        ++m_nDetaches;
        return m_nOnDetach;
    }
    int *m_pDeleted;
    int32_t m_nOnTimer;
    // Answered when the form detaches the listener through RemoveTimerListener; listenerDelete
    // lets the form delete it.
    int32_t m_nOnDetach = KGLBasicForm::listenerDelete;
    int m_nTimers = 0;
    int m_nDetaches = 0;
    KGLBasicForm::TimerListener *m_pRemoveOther = nullptr;
};

} // namespace

TEST(BasicForm, TimerListenerDispositions)
{
    int nDeleted = 0;
    auto *pKeep = new CountingListener(&nDeleted, KGLBasicForm::listenerKeep);
    auto *pDelete = new CountingListener(&nDeleted, KGLBasicForm::listenerDelete);
    // Lives on the stack, so the form must never delete it. Answering listenerDetach from its
    // first OnTimer takes it out of the list alive.
    CountingListener detached(&nDeleted, KGLBasicForm::listenerDetach);
    auto *pVictim = new CountingListener(&nDeleted, KGLBasicForm::listenerKeep);
    {
        KGLBasicForm form;
        // With no listeners there is nothing to advance, hence false.
        EXPECT_FALSE(form.Advance(10));
        form.AddTimerListener(pKeep);
        form.AddTimerListener(pDelete);
        form.AddTimerListener(&detached);
        form.AddTimerListener(pVictim);
        // The first listener ends the last one during the pass.
        pKeep->m_pRemoveOther = pVictim;
        EXPECT_TRUE(form.Advance(10));
        EXPECT_EQ(nDeleted, 2); // pDelete, pVictim
        EXPECT_EQ(detached.m_nTimers, 1);
        EXPECT_EQ(form.GetTimerListenerCount(), 1u);
        // The victim is deleted by now, so the pointer is cleared before the next pass.
        pKeep->m_pRemoveOther = nullptr;
        EXPECT_TRUE(form.Advance(10));
        EXPECT_EQ(pKeep->m_nTimers, 2);
        // A listener not in the list is ignored.
        form.RemoveTimerListener(&detached);
        // Also shows that leaving by the OnTimer answer does not call OnDetach.
        EXPECT_EQ(detached.m_nDetaches, 0);
        pKeep->m_nOnDetach = KGLBasicForm::listenerKeep;
        // The destructor detaches and deletes what it still holds.
    }
    // The third is pKeep, deleted although its OnDetach answered listenerKeep. The stack listener
    // adds its own count only after this check.
    EXPECT_EQ(nDeleted, 3);
}

TEST(BasicForm, ItemAnimationKeysAndSegments)
{
    FormSolidImage image(10, 10);
    KGLBasicForm form;
    KGLBasicForm::Image *pItem = HitImage(&image.image, 0, 0);
    form.AddItem(pItem, L"moving");

    // One 100 ms key to (100, 0): half-way after 50 ms, deleted at the end.
    const Point target = {100, 0};
    KGLBasicForm::ItemAnimation *pAnimation = form.AnimateItem(pItem, 100, &target, 128, nullptr, 1, 1);
    ASSERT_NE(pAnimation, nullptr);
    // A track holds one starting value plus three per segment, so one key makes 4. The rotation
    // track grows as well, though no rotation was given.
    EXPECT_EQ(pAnimation->GetPositionTrack().GetLength(), 4u);
    EXPECT_EQ(pAnimation->GetRotationTrack().GetLength(), 4u);
    EXPECT_EQ(form.FindItemAnimation(pItem), pAnimation);
    EXPECT_TRUE(form.Advance(50));
    EXPECT_NEAR(pItem->GetPosition().x, 50, 1e-4);
    EXPECT_NEAR(pItem->GetPosition().y, 0, 1e-4);
    EXPECT_EQ(pItem->GetTransparency(), 64u);
    // 50 + 60 = 110 ms overshoots the 100 ms key. The item is set to the key itself, so exact
    // comparison holds, and pAnimation is gone after this call.
    EXPECT_TRUE(form.Advance(60));
    EXPECT_EQ(pItem->GetPosition().x, 100.0f);
    EXPECT_EQ(pItem->GetTransparency(), 128u);
    EXPECT_EQ(form.FindItemAnimation(pItem), nullptr);
    EXPECT_EQ(form.GetTimerListenerCount(), 0u);

    // 250 ms over three 100 ms segments lands 50 ms into the third.
    pItem->SetPosition(Point{0, 0});
    const Point k1 = {10, 0}, k2 = {20, 0}, k3 = {30, 0};
    // Repeated calls for one item append to its running animation instead of starting another: 1 +
    // 3 * 3 = 10 track entries.
    form.AnimateItem(pItem, 100, &k1, 0, nullptr, 1, 1);
    form.AnimateItem(pItem, 100, &k2, 0, nullptr, 1, 1);
    pAnimation = form.AnimateItem(pItem, 100, &k3, 0, nullptr, 1, 1);
    EXPECT_EQ(pAnimation->GetPositionTrack().GetLength(), 10u);
    // 250 - 100 - 100 leaves 50 ms in segment 2, half-way from x = 20 to 30, which is 25.
    EXPECT_TRUE(form.Advance(250));
    EXPECT_EQ(pAnimation->GetSegmentIndex(), 2u);
    EXPECT_EQ(pAnimation->GetSegmentClock(), 50u);
    EXPECT_NEAR(pItem->GetPosition().x, 25, 1e-4);

    // Looping wraps to the first segment and keeps running.
    pAnimation->SetLoop(true);
    // The first 50 ms finish the third segment and the other 50 run in the first, half-way from 0
    // to 10.
    EXPECT_TRUE(form.Advance(100));
    EXPECT_EQ(form.FindItemAnimation(pItem), pAnimation);
    EXPECT_EQ(pAnimation->GetSegmentIndex(), 0u);
    EXPECT_EQ(pAnimation->GetSegmentClock(), 50u);
    // The loop's first segment starts where the item was: at (0, 0).
    EXPECT_NEAR(pItem->GetPosition().x, 5, 1e-4);

    // Finishing leaves the item at the last key.
    form.FinishItemAnimation(pItem);
    EXPECT_EQ(form.FindItemAnimation(pItem), nullptr);
    EXPECT_EQ(pItem->GetPosition().x, 30.0f);

    // A transparency key, and the Bezier key with given control points.
    const uint32_t nInvisible = 256;
    pAnimation = form.AnimateTransparency(pItem, 10, &nInvisible, 1, 1);
    const float arRotation[3] = {30, 60, 90};
    // The three rotation values are two control points and the end value, 90. Tracks given null
    // still gain a segment that holds their last value: transparency has 1 + 3 + 3 = 7 entries and
    // stays 256, and x stays 30.
    pAnimation->AddBezierKey(10, nullptr, nullptr, nullptr, arRotation);
    EXPECT_EQ(pAnimation->GetTransparencyTrack().GetLength(), 7u);
    form.FinishItemAnimation(pItem);
    EXPECT_EQ(pItem->GetTransparency(), 256u);
    EXPECT_EQ(pItem->GetRotation(), 90.0f);
    EXPECT_EQ(pItem->GetPosition().x, 30.0f);

    // An animation whose item is gone deletes itself at its next step.
    form.AnimateItem(pItem, 100, &k1, 0, nullptr, 1, 1);
    form.RemoveItem(pItem);
    EXPECT_EQ(form.GetTimerListenerCount(), 1u);
    form.Advance(10);
    EXPECT_EQ(form.GetTimerListenerCount(), 0u);
}

TEST(BasicForm, LoopOfZeroDurationSegmentsEndsInOneStep)
{
    FormSolidImage image(10, 10);
    KGLBasicForm form;
    KGLBasicForm::Image *pItem = HitImage(&image.image, 0, 0);
    form.AddItem(pItem, nullptr);
    const Point k1 = {10, 10}, k2 = {40, 20};
    form.AnimateItem(pItem, 0, &k1, 0, nullptr, 1, 1);
    KGLBasicForm::ItemAnimation *pAnimation = form.AnimateItem(pItem, 0, &k2, 0, nullptr, 1, 1);
    pAnimation->SetLoop(true);
    // Without the end this step would wrap for ever.
    EXPECT_TRUE(form.Advance(16));
    EXPECT_EQ(form.FindItemAnimation(pItem), nullptr);
    EXPECT_EQ(pItem->GetPosition().x, 40.0f);
    EXPECT_EQ(pItem->GetPosition().y, 20.0f);

    // A loop with time in it keeps running after a zero segment.
    form.AnimateItem(pItem, 0, &k1, 0, nullptr, 1, 1);
    pAnimation = form.AnimateItem(pItem, 100, &k2, 0, nullptr, 1, 1);
    pAnimation->SetLoop(true);
    // One round lasts 0 + 100 ms, so 250 ms make two full rounds and leave 50 ms in segment 1.
    EXPECT_TRUE(form.Advance(250));
    EXPECT_EQ(form.FindItemAnimation(pItem), pAnimation);
    EXPECT_EQ(pAnimation->GetSegmentIndex(), 1u);
    EXPECT_EQ(pAnimation->GetSegmentClock(), 50u);
}

TEST(BasicForm, ItemMatricesAndHitsMatchThePlacementModel)
{
    using kglx_test::g_formItemCases;
    using kglx_test::g_formItemProbes;
    // Held by pointer so that growth of the vector moves only the pointers; the items keep the
    // addresses of the images.
    std::vector<std::unique_ptr<FormSolidImage>> images;
    KGLBasicForm form;
    std::vector<KGLBasicForm::Image *> items;
    for (const auto &c : g_formItemCases)
    {
        images.emplace_back(new FormSolidImage(c.width, c.height));
        KGLBasicForm::Image *pItem = HitImage(&images.back()->image, c.position[0], c.position[1]);
        pItem->SetCenter(Point{c.center[0], c.center[1]});
        pItem->SetZoom(Point{c.zoom[0], c.zoom[1]});
        pItem->SetRotation(c.rotation);
        // Pushed before the checks, so size() - 1 names the current case, and the probes' nCase
        // can index this vector.
        items.push_back(pItem);
        KGLAffine affine;
        pItem->GetTransform(&affine);
        // Column by column, translation last, to match the order of the reference table.
        const float got[6] = {affine.a11, affine.a21, affine.a12, affine.a22, affine.a13, affine.a23};
        // The tolerance grows with the expected value: 1e-5 around 0, about 1e-3 around 100.
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(got[i], c.affine[i], 1e-5 * (1 + std::fabs(c.affine[i]))) << "case " << items.size() - 1;
    }
    int nProbes = 0;
    for (const auto &p : g_formItemProbes)
    {
        KGLBasicForm::Image *pItem = items[p.nCase];
        Point local;
        pItem->FormToLocal(&local, Point{p.x, p.y});
        EXPECT_NEAR(local.x, p.u, 1e-3);
        EXPECT_NEAR(local.y, p.v, 1e-3);
        EXPECT_EQ(pItem->IsHitAt(Point{p.x, p.y}), p.inside != 0) << "case " << p.nCase << " at " << p.x << ", " << p.y;
        Point back;
        // Fed with the computed local point rather than the table's, so this checks that the two
        // mappings undo each other.
        pItem->LocalToForm(&back, local);
        EXPECT_NEAR(back.x, p.x, 1e-3);
        EXPECT_NEAR(back.y, p.y, 1e-3);
        ++nProbes;
    }
    // Guards against a shrunken or empty probe table, with which the loop would pass without
    // testing anything.
    EXPECT_GT(nProbes, 500);

    // A zoom of zero: the determinant multiplies, no division by zero.
    KGLBasicForm::Image flat;
    flat.SetZoom(Point{0, 0});
    KGLAffine inverse;
    flat.GetInverseTransform(&inverse);
    // isfinite rejects both infinity and NaN, the two results a division by zero could leave.
    EXPECT_TRUE(std::isfinite(inverse.a11) && std::isfinite(inverse.a13));
}

TEST(BasicForm, PaintParametersAndInvalidation)
{
    FormSolidImage image(10, 10);
    KGLBasicForm form;
    KGLBasicForm::Image *pItem = HitImage(&image.image, 3, 4);
    form.AddItem(pItem, nullptr);
    // Clears any request left from setting up, so the next check sees only what SetTransparency
    // does.
    form.ClearRedraw();
    pItem->SetTransparency(40);
    // Setting the transparency does not ask for a redraw by itself; the caller has to invalidate
    // the item.
    EXPECT_FALSE(form.NeedsRedraw());
    pItem->Invalidate();
    EXPECT_TRUE(form.NeedsRedraw());

    struct Case
    {
        uint32_t nMode;
        uint64_t nFlags;
        uint32_t nColorParam;
    };
    // Mode 0 drops the colour even though one is set, while modes 1 and 2 pass it on and add their
    // flag bits to the common 0x110.
    const Case cases[] = {
        {0, 0x110, 0},
        {1, 0x110 | 0x800000, 0x11223344},
        {2, 0x110 | 0x820000, 0x11223344},
    };
    for (const Case &c : cases)
    {
        pItem->SetColorParam(c.nMode, 0x11223344);
        KGLPaintParam param;
        // The parameter block only points to this matrix, so it must live as long as param is
        // used.
        KGLAffine affine;
        pItem->MakePaintParam(&param, &affine);
        EXPECT_EQ(param.nFlags, c.nFlags);
        EXPECT_EQ(param.rgbColorParam, c.nColorParam);
        EXPECT_EQ(param.nTransparency, 40u);
        EXPECT_EQ(param.pAffine, &affine);
        // Without rotation, zoom or centre set, the translation is simply the item's position (3,
        // 4).
        EXPECT_EQ(affine.a13, 3.0f);
        EXPECT_EQ(affine.a23, 4.0f);
    }
}
