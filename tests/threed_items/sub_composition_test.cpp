// The sub-composition item: its main instance's time maps, the pool, the
// instances lent to other items and their deletion, the commands, views and
// events reaching the instances, the particle and instancing records, and
// the cap on the jumps taken in one seek.
#include "tests/threed_items/items_fixture.h"

#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "tests/support/threed_items/sub_composition_doubles.h"
#include "tests/support/trace_capture.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

using namespace KovaraGL;
using nolvix_test::CountedComposition;
using nolvix_test::CountingController;
using nolvix_test::SubCompositionElement;
using nolvix_test::SubCompositionTally;
typedef K3DSceneComposer SC;
typedef K3DSubCompositionSerializer Sub;

namespace {

// Shared fixture for the tests below: PlaySub builds and plays a fresh two-composition document,
// Item looks the sub-composition item up again, and the tally counts the counted child
// compositions made and deleted. Pointers from Item or GetMainInstance belong to the document
// being played, so fetch them anew after another PlaySub.
class SubCompositionTest : public items_test::ItemsFixture
{
protected:
    void SetUp() override
    {
        ItemsFixture::SetUp();
        nolvix_test::RegisterCountingController(m_manager);
        // The tally is reached through a reference and outlives a single test, so it is zeroed
        // here. Otherwise exact checks such as nCreated == 1 would include compositions counted by
        // an earlier test.
        SubCompositionTally() = nolvix_test::CompositionTally();
    }
    // "main" (1,000 frames at 60 a second) holding one "sub" item with the
    // parameters, and "child" of 100 frames at the rate.
    void PlaySub(const std::wstring &strParameters, int nChildRate = 60, const std::wstring &strChildControllers = L"",
                 const std::wstring &strChildChildren = L"")
    {
        // The outer composition is a plain element and the child a counted one, so the tests read
        // the tally as a number of child instances. An expected count of 1 therefore means one
        // "child", with "main" left out.
        Play(nolvix_test::SceneDocument(
            nolvix_test::CompositionElement(L"main", 1000, 60, L"", SubCompositionElement(L"sub", strParameters)) +
            CountedComposition(L"child", 100, nChildRate, strChildControllers, strChildChildren)));
    }
    Sub *Item(const wchar_t *pwszId = L"sub")
    {
        SC::ItemSerializer *pItem = Comp().FindItemInScope(pwszId);
        return pItem != nullptr ? static_cast<Sub *>(pItem->DynamicCast(&Sub::m_RuntimeClass)) : nullptr;
    }
};

// A plain wide-character pointer: tests that append further parameters wrap it in std::wstring
// first, because two pointers cannot be joined with +.
const wchar_t *const kChild = L"<ref_composition value=\"child\"/>";

// Stands in for a producer where just its identity counts. BeginRender hands back no context, so
// nothing can be drawn through it, and the view test tells two of these apart by address.
class FakeProducer : public KGLSecondaryViewProducer
{
public:
    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *) override { return nullptr; }
    void EndRender(KGLAbstractWindow *, K3DRenderContextInterface *) override {}
    void Present(KGLAbstractWindow *, bool) override {}
    bool IsStereo() override { return false; }
    bool HidesMainView() override { return false; }
    bool IsActive() override { return true; }
};

TEST_F(SubCompositionTest, AReferenceToTheHoldingCompositionOrAnAncestorMakesNoInstance)
{
    // "main" holds "sub" showing "child", whose own item names "main".
    Play(nolvix_test::SceneDocument(
        nolvix_test::CompositionElement(L"main", 1000, 60, L"",
                                        SubCompositionElement(L"sub", kChild) +
                                            SubCompositionElement(L"self", L"<ref_composition value=\"main\"/>")) +
        CountedComposition(L"child", 100, 60, L"",
                           SubCompositionElement(L"up", L"<ref_composition value=\"main\"/>"))));
    Sub *pSub = Item();
    ASSERT_NE(nullptr, pSub);
    ASSERT_NE(nullptr, pSub->GetMainInstance());
    EXPECT_EQ(pSub->GetMainInstance(), pSub->GetHeldComposition());
    EXPECT_EQ(nullptr, Item(L"self")->GetMainInstance());
    // The reference still resolves to a composition even though no instance is made from it. The
    // refusal thus happens when the instance would be created, not when the name is looked up.
    EXPECT_NE(nullptr, Item(L"self")->GetSelectedComposition());
    Sub *pUp = Item(L"sub\\up");
    ASSERT_NE(nullptr, pUp);
    EXPECT_EQ(nullptr, pUp->GetMainInstance());
    // One creation in all: the child shown by "sub". Had "up" or "self" been allowed to show
    // "main", that copy would hold "sub" again and make further children, raising the count.
    EXPECT_EQ(1, SubCompositionTally().nCreated);
    // Dropping the run tears the scene down, and only then can the two totals match. A difference
    // would mean an instance that was left behind.
    m_run.reset();
    EXPECT_EQ(SubCompositionTally().nCreated, SubCompositionTally().nDeleted);
}

// A frame handed to SeekInstance with the loop on or off: the frame played,
// whether the main instance still plays.
struct SeekCase
{
    // With the loop on, the frame wraps into the child's 100 frames; with it off, the frame is
    // clamped to 0 to 100 and reaching 100 stops the instance.
    bool fLoop;
    double frame;
    // Expected twice: as the value SeekInstance writes back into its frame argument and as the
    // instance's position afterwards.
    double played;
    bool fPlaying;
};

TEST_F(SubCompositionTest, SeekInstanceLoopsOrClampsAndStopsAtTheEnd)
{
    // For the 100-frame child, 250 wraps to 50, -10 wraps to 90, and 100 itself wraps to 0, so the
    // end frame is not a playable position in a loop. Without the loop 250 is held at 100 and
    // stops, -10 is held at 0 and plays on, and 99.5 stays untouched because it is still short of
    // the end.
    const SeekCase kCases[] = {
        {true, 250, 50, true},    {true, -10, 90, true}, {true, 100, 0, true},
        {false, 250, 100, false}, {false, -10, 0, true}, {false, 99.5, 99.5, true},
    };
    for (const SeekCase &c : kCases)
    {
        SCOPED_TRACE(testing::Message() << "loop " << c.fLoop << " frame " << c.frame);
        // The document is played anew for each case, since a case that ends in a stopped instance
        // would otherwise decide whether the next one plays.
        PlaySub(std::wstring(kChild) + L"<timemap_method value=\"timer\"/><timemap_loop value=\"" +
                (c.fLoop ? L"true" : L"false") + L"\"/>");
        Sub *pSub = Item();
        SC::Composition *pMain = pSub->GetMainInstance();
        ASSERT_NE(nullptr, pMain);
        // SeekInstance changes the frame it is given to the one really played, so it needs a
        // writable copy; the table entry stays constant for the checks.
        double frame = c.frame;
        pSub->SeekInstance(pMain, frame, SC::Composition::modePlay);
        EXPECT_EQ(c.played, frame);
        EXPECT_EQ(c.played, pMain->GetPosition());
        EXPECT_EQ(c.fPlaying, pMain->IsPlaying());
    }
}

TEST_F(SubCompositionTest, TheFrameMethodFollowsTheParentsJumpsAndSteps)
{
    // The offset is subtracted from the parent's frame: 40 gives 35, two steps on 42 gives 37, and
    // the jump back to 10 gives 5.
    PlaySub(std::wstring(kChild) + L"<timemap_offset value=\"5\"/>");
    Sub *pSub = Item();
    SC::Composition *pMain = pSub->GetMainInstance();
    ASSERT_NE(nullptr, pMain);
    m_run->SeekTo(40);
    EXPECT_EQ(35.0, pMain->GetPosition());
    CountingController *pCount = CountingController::Of(pMain);
    ASSERT_NE(nullptr, pCount);
    // The position alone would not show how the child got there. The last recorded late step does:
    // a parent's jump must arrive as a jump, and ordinary steps as play.
    EXPECT_EQ(SC::Composition::modeJump, pCount->m_lateSteps.back().nMode);
    m_run->Step(2);
    EXPECT_EQ(37.0, pMain->GetPosition());
    EXPECT_EQ(SC::Composition::modePlay, pCount->m_lateSteps.back().nMode);
    // A jump back in the parent seeks the child back with mode 2.
    m_run->SeekTo(10);
    EXPECT_EQ(5.0, pMain->GetPosition());
    EXPECT_EQ(SC::Composition::modeJump, pCount->m_lateSteps.back().nMode);
}

TEST_F(SubCompositionTest, TheTimerMethodFollowsTheChildsOwnRate)
{
    // A child of 30 frames a second under the parent's 60: each parent step
    // of 16 ms moves it 0.48 frames.
    PlaySub(std::wstring(kChild) + L"<timemap_method value=\"timer\"/>", 30);
    SC::Composition *pMain = Item()->GetMainInstance();
    ASSERT_NE(nullptr, pMain);
    // Ten steps give 10 x 0.48 = 4.8 child frames, while the parent counts 10 whole frames. A step
    // of the exact 1000/60 ms would give 5.0, so the check also pins the whole-millisecond step.
    m_run->Step(10);
    EXPECT_EQ(10.0, Comp().GetPosition());
    EXPECT_NEAR(4.8, pMain->GetPosition(), 1e-9);
    EXPECT_NEAR(4.8, Item()->GetMainFrame(), 1e-9);
}

TEST_F(SubCompositionTest, TheTimemapMethodFollowsTheKeyedFrame)
{
    // Linear keys from 0 at frame 0 to 50 at frame 100 let the child run at half the parent's
    // pace, so parent frame 40 maps to 20.
    PlaySub(std::wstring(kChild) +
            L"<timemap_method value=\"timemap\"/><timemap_frame value=\"0\"><sequencer interpolation=\"linear\">"
            L"<keyframe frame=\"0\" value=\"0\" in_speed=\"1\" out_speed=\"1\"/>"
            L"<keyframe frame=\"100\" value=\"50\" in_speed=\"1\" out_speed=\"1\"/></sequencer></timemap_frame>");
    Sub *pSub = Item();
    SC::Composition *pMain = pSub->GetMainInstance();
    ASSERT_NE(nullptr, pMain);
    m_run->Step(40);
    EXPECT_NEAR(20.0, pSub->GetParameterReal(Sub::paramTimemapFrame), 1e-9);
    // Compared exactly, unlike the line before: the interpolated value may carry rounding, but the
    // instance must stand on that very value with no offset or further arithmetic applied.
    EXPECT_EQ(pSub->GetParameterReal(Sub::paramTimemapFrame), pMain->GetPosition());
}

TEST_F(SubCompositionTest, AHiddenMainInstanceWaitsInThePoolAndIsShownAgain)
{
    PlaySub(kChild);
    Sub *pSub = Item();
    SC::Composition *pMain = pSub->GetMainInstance();
    ASSERT_NE(nullptr, pMain);
    CountingController *pCount = CountingController::Of(pMain);
    // Commands recorded while the instance was being set up are dropped, so that the empty string
    // expected below speaks for the hiding alone. The controller stays valid meanwhile because
    // pooling keeps its composition alive.
    pCount->m_strCommands.clear();
    pSub->SetParameterBool(Sub::paramCompVisible, false);
    EXPECT_EQ(nullptr, pSub->GetMainInstance());
    ASSERT_EQ(1u, pSub->GetPoolCount());
    EXPECT_EQ(pMain, pSub->GetPooledAt(0));
    // Pooled as it stood: no "StopItem".
    EXPECT_EQ(L"", pCount->m_strCommands);
    pSub->SetParameterBool(Sub::paramCompVisible, true);
    EXPECT_EQ(pMain, pSub->GetMainInstance());
    EXPECT_EQ(0u, pSub->GetPoolCount());
    // The tally still shows one creation after hiding and showing, so the same object was taken
    // back out of the pool.
    EXPECT_EQ(1, SubCompositionTally().nCreated);
    // Without the pool a hidden instance is deleted.
    pSub->SetParameterBool(Sub::paramPoolInstance, false);
    // With pooling off this hides the instance for good: the composition and its controller are
    // destroyed, so pMain and pCount must not be used past this point.
    pSub->SetParameterBool(Sub::paramCompVisible, false);
    EXPECT_EQ(0u, pSub->GetPoolCount());
    EXPECT_EQ(1, SubCompositionTally().nDeleted);
}

TEST_F(SubCompositionTest, InstancesLentToOtherItemsArePooledOrDeletedThroughTheQueue)
{
    PlaySub(kChild);
    Sub *pSub = Item();
    K3DScene &scene = m_run->Scene();
    // Pool on: the same object comes back.
    SC::Composition *pLent = pSub->CreateInstance();
    ASSERT_NE(nullptr, pLent);
    EXPECT_TRUE(pLent->IsPlaying());
    EXPECT_TRUE(pSub->HasInstance(pLent));
    // The main instance exists too but is not part of this list, hence a count of 1 and null for
    // index 1.
    EXPECT_EQ(1u, pSub->GetInstanceCount());
    EXPECT_EQ(pLent, pSub->GetInstanceAt(0));
    EXPECT_EQ(nullptr, pSub->GetInstanceAt(1));
    EXPECT_EQ(SC::Composition::modeInitial, CountingController::Of(pLent)->m_lateSteps.back().nMode);
    pSub->RemoveInstance(pLent);
    EXPECT_FALSE(pLent->IsPlaying());
    EXPECT_EQ(1u, pSub->GetPoolCount());
    EXPECT_EQ(pLent, pSub->CreateInstance());
    // Two in total: the main instance and the lent one. The second CreateInstance took the lent
    // one back from the pool instead of building a third.
    EXPECT_EQ(2, SubCompositionTally().nCreated);
    // An instance that is not active (again, or never lent) is ignored.
    SC::Composition *pMain = pSub->GetMainInstance();
    // The main instance is not among the lent ones, so asking to remove it must leave it shown; a
    // null pointer is ignored in the same way. The lent instance stays counted after both calls.
    pSub->RemoveInstance(pMain);
    pSub->RemoveInstance(nullptr);
    EXPECT_EQ(pMain, pSub->GetMainInstance());
    EXPECT_EQ(1u, pSub->GetInstanceCount());

    // Pool off: deleted at once through a scene without a removal thread...
    pSub->SetParameterBool(Sub::paramPoolInstance, false);
    pSub->RequestRemoveInstance(pLent);
    // The same instance is requested twice on purpose. The request only marks it for removal, and
    // processing must delete it once, which the tally of 1 confirms.
    pSub->RequestRemoveInstance(pLent);
    pSub->ProcessRemovedInstances(&scene);
    EXPECT_EQ(0u, pSub->GetInstanceCount());
    EXPECT_EQ(0u, pSub->GetAwaitingDeletionCount());
    EXPECT_EQ(1, SubCompositionTally().nDeleted);
    // ... and on the removal thread when the scene runs one.
    ASSERT_EQ(0, scene.StartRemovalThread());
    // From here pooling is off, so a new object is built. RemoveInstance parks it as awaiting
    // deletion until ProcessRemovedInstances hands it to the scene.
    SC::Composition *pOther = pSub->CreateInstance();
    ASSERT_NE(nullptr, pOther);
    pSub->RemoveInstance(pOther);
    EXPECT_EQ(1u, pSub->GetAwaitingDeletionCount());
    pSub->ProcessRemovedInstances(&scene);
    EXPECT_EQ(0u, pSub->GetAwaitingDeletionCount());
    // An empty awaiting list means the instance was handed on, not that it is gone. The deletion
    // runs on another thread, so the queue has to drain before the tally is read.
    EXPECT_EQ(0, scene.WaitRemovalQueue(10000));
    EXPECT_EQ(2, SubCompositionTally().nDeleted);
    EXPECT_EQ(0, scene.StopRemovalThread());
    // Flushing deletes at once.
    SC::Composition *pThird = pSub->CreateInstance();
    pSub->RequestRemoveInstance(pThird);
    // Flushing takes no scene and therefore does not pass through the removal queue. The third
    // deletion follows pLent and pOther; the main instance is the fourth creation and goes with
    // the run below.
    pSub->FlushRemovedInstances();
    EXPECT_EQ(3, SubCompositionTally().nDeleted);
    m_run.reset();
    EXPECT_EQ(SubCompositionTally().nCreated, SubCompositionTally().nDeleted);
}

TEST_F(SubCompositionTest, CommandsReachTheInstancesAsTheirKindAllows)
{
    PlaySub(std::wstring(kChild) + L"<comp_visible value=\"true\"/>");
    Sub *pSub = Item();
    SC::Composition *pMain = pSub->GetMainInstance();
    // The set-up order matters: one instance stays lent and one is put into the pool before the
    // record is added, so that PrepareFrame finds a pooled instance to use for it.
    SC::Composition *pActive = pSub->CreateInstance();
    SC::Composition *pPooled = pSub->CreateInstance();
    pSub->RemoveInstance(pPooled);
    const K4DFloatMatrix identity(1, 1, 1, 1);
    const Color3D white(0xFFFFFFFFu, 0);
    pSub->AddInstances(&identity, &white, 1, nullptr);
    pSub->PrepareFrame(&m_run->Scene());
    ASSERT_EQ(1u, pSub->GetInstancingCount());
    SC::Composition *pInstancing = pSub->GetInstancingAt(0);
    // The pooled instance was reused for the record.
    EXPECT_EQ(pPooled, pInstancing);
    // The earlier pooled instance now serves the record, so another has to be lent and returned to
    // have a member of the pool to observe.
    SC::Composition *pSpare = pSub->CreateInstance();
    pSub->RemoveInstance(pSpare);
    // Setting up has already sent commands to some of these, so the logs are emptied to leave just
    // the three sent below.
    for (SC::Composition *p : {pMain, pActive, pInstancing, pSpare})
        CountingController::Of(p)->m_strCommands.clear();
    for (const wchar_t *pwszCommand : {L"InitializeItem", L"Custom", L"FinishItem"})
        pSub->SendCommand(pwszCommand, 0, 0, 0);
    EXPECT_EQ(L"InitializeItem;Custom;FinishItem;", CountingController::Of(pMain)->m_strCommands);
    EXPECT_EQ(L"InitializeItem;Custom;FinishItem;", CountingController::Of(pActive)->m_strCommands);
    EXPECT_EQ(L"InitializeItem;Custom;FinishItem;", CountingController::Of(pInstancing)->m_strCommands);
    // A pooled instance still gets the initialising and finishing commands but not the custom one,
    // whereas the main, lent and instancing ones receive the three in order.
    EXPECT_EQ(L"InitializeItem;FinishItem;", CountingController::Of(pSpare)->m_strCommands);
}

TEST_F(SubCompositionTest, AViewAttachedTwiceWithOneProducerKeepsOneRecord)
{
    PlaySub(kChild);
    Sub *pSub = Item();
    FakeProducer producer, other;
    const uint32_t nScene = (uint32_t)(uintptr_t)&m_run->Scene();
    pSub->PrepareControllers(nScene, 1, (uint32_t)(uintptr_t)&producer);
    // Same producer but a different second argument: the record is matched by its producer, so the
    // count stays at 1.
    pSub->PrepareControllers(nScene, 2, (uint32_t)(uintptr_t)&producer);
    EXPECT_EQ(1u, pSub->GetViewCount());
    pSub->PrepareControllers(nScene, 3, (uint32_t)(uintptr_t)&other);
    EXPECT_EQ(2u, pSub->GetViewCount());
    // One finish removes the record although this producer was attached twice; attachments are not
    // counted.
    pSub->FinishControllers(nScene, (uint32_t)(uintptr_t)&producer);
    EXPECT_EQ(1u, pSub->GetViewCount());
    pSub->FinishControllers(nScene, (uint32_t)(uintptr_t)&other);
    EXPECT_EQ(0u, pSub->GetViewCount());
}

TEST_F(SubCompositionTest, ParametersAreOfferedAsTheVisibilityAndMethodAllow)
{
    PlaySub(kChild);
    Sub *pSub = Item();
    struct Case
    {
        bool fVisible;
        const wchar_t *pwszMethod;
        bool method, loop, offset, frame;
    };
    // While visible, the loop is offered for "frame" and "timer", the offset for "frame" alone and
    // the keyed frame for "timemap" alone. Hidden, the four are withdrawn together, whatever the
    // method.
    const Case kCases[] = {
        {true, L"frame", true, true, true, false},       {true, L"timer", true, true, false, false},
        {true, L"timemap", true, false, false, true},    {false, L"frame", false, false, false, false},
        {false, L"timemap", false, false, false, false},
    };
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(testing::Message() << c.fVisible << " " << ::testing::PrintToString(std::wstring(c.pwszMethod)));
        pSub->SetParameterString(Sub::paramTimemapMethod, c.pwszMethod);
        pSub->SetParameterBool(Sub::paramCompVisible, c.fVisible);
        EXPECT_STREQ(c.pwszMethod, pSub->GetParameterString(Sub::paramTimemapMethod));
        EXPECT_EQ(c.method, pSub->IsParameterEnabled(Sub::paramTimemapMethod));
        EXPECT_EQ(c.loop, pSub->IsParameterEnabled(Sub::paramTimemapLoop));
        EXPECT_EQ(c.offset, pSub->IsParameterEnabled(Sub::paramTimemapOffset));
        EXPECT_EQ(c.frame, pSub->IsParameterEnabled(Sub::paramTimemapFrame));
        for (int i : {6, 11, 17})
            EXPECT_FALSE(pSub->IsParameterEnabled(i));
        for (int i : {0, 5, 12, 18, 19, 20, 21, 23})
            EXPECT_TRUE(pSub->IsParameterEnabled(i));
    }
    // Another text leaves the method; the options list the compositions.
    pSub->SetParameterString(Sub::paramTimemapMethod, L"later");
    // "timemap" is left over from the last row of the table, so reordering the rows changes what
    // is expected here.
    EXPECT_STREQ(L"timemap", pSub->GetParameterString(Sub::paramTimemapMethod));
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(pSub->GetParameterOptions(Sub::paramRefComposition, options));
    ASSERT_EQ(2u, options.GetLength());
    // "child" comes first although the document declares "main" before it, so the list does not
    // follow document order.
    EXPECT_STREQ(L"child", options.GetAt(0)->GetBuffer());
    EXPECT_STREQ(L"main", options.GetAt(1)->GetBuffer());
    EXPECT_STREQ(L"サブコンポジション", pSub->GetParameterGroupName(1));
    EXPECT_STREQ(L"参照コンポジション", pSub->GetParameterDisplayName(Sub::paramRefComposition));
    EXPECT_EQ(0x1005u, pSub->GetParameterFlags(Sub::paramRefComposition));
}

// A timeline in the child that jumps to its own frame, or two that jump to
// each other: the parent's step returns with 16 jumps taken, the rest
// pending.
TEST_F(SubCompositionTest, JumpsRaisedInOneSeekStopAtTheCapAndTheRestWaits)
{
    // The timeline keys hold script text such as "jump 10", so scripting is started before a
    // document containing them is played.
    StartScripting();
    const std::vector<items_test::Key> kSelf = {{10, L"jump 10"}};
    // A seek to 20 goes 30, 20, 30 and so on. The sixteenth jump lands on 20 again, whose key asks
    // for 30, and that request is the one left pending.
    const std::vector<items_test::Key> kMutual = {{20, L"jump 30"}, {30, L"jump 20"}};
    for (const auto *pKeys : {&kSelf, &kMutual})
    {
        PlaySub(std::wstring(kChild) + L"<timemap_method value=\"timer\"/>", 60, items_test::Timeline(L"t", *pKeys));
        Sub *pSub = Item();
        SC::Composition *pMain = pSub->GetMainInstance();
        ASSERT_NE(nullptr, pMain);
        CountingController *pCount = CountingController::Of(pMain);
        pCount->m_lateSteps.clear();
        double frame = (*pKeys)[0].nFrame;
        pSub->SeekInstance(pMain, frame, SC::Composition::modeJump);
        size_t nJumps = 0;
        // Entry 0 is the seek itself, which was also made in jump mode, so counting starts at 1.
        // One seek plus 16 jumps makes the 17 recorded steps.
        for (size_t i = 1; i < pCount->m_lateSteps.size(); ++i)
            nJumps += pCount->m_lateSteps[i].nMode == SC::Composition::modeJump ? 1 : 0;
        EXPECT_EQ(17u, pCount->m_lateSteps.size());
        EXPECT_EQ(16u, nJumps);
        EXPECT_TRUE(pMain->IsJumpPending());
        // The next seek follows the pending jump first.
        pCount->m_lateSteps.clear();
        // The jump limit applies to one seek, so this call starts a fresh allowance and records 17
        // steps again. It builds on the frame that the previous seek wrote back.
        double next = frame + 0.5;
        pSub->SeekInstance(pMain, next, SC::Composition::modePlay);
        EXPECT_EQ(17u, pCount->m_lateSteps.size());
        // A parent's step with a looping child returns too.
        m_run->Step(3);
    }
}

TEST_F(SubCompositionTest, AJumpBeyondTheEndStopsTheInstanceWithAutoStop)
{
    StartScripting();
    PlaySub(std::wstring(kChild) + L"<timemap_method value=\"timer\"/>", 60,
            items_test::Timeline(L"t", {{10, L"jump 250"}}));
    Sub *pSub = Item();
    SC::Composition *pMain = pSub->GetMainInstance();
    double frame = 10;
    // Frame 10 triggers the jump to 250, which is clamped to the end of the 100-frame child. A
    // looping child would wrap to 50 instead. The written-back frame reports 100, and the last
    // step is a jump although the seek was made in play mode.
    pSub->SeekInstance(pMain, frame, SC::Composition::modePlay);
    EXPECT_EQ(100.0, frame);
    EXPECT_EQ(100.0, pMain->GetPosition());
    EXPECT_FALSE(pMain->IsPlaying());
    EXPECT_EQ(SC::Composition::modeJump, CountingController::Of(pMain)->m_lateSteps.back().nMode);
}

// Ten particles handed over as an emitter hands them: one record each,
// the direction's turn and roll with the scaled columns, the particles'
// places and frames; without colours the pair (-1, 0).
TEST_F(SubCompositionTest, ParticlesBecomeRecordsAndOneInstanceEach)
{
    PlaySub(kChild);
    Sub *pSub = Item();
    EXPECT_TRUE(pSub->IsInstanceTarget());
    EXPECT_EQ(100, pSub->GetAnimationFrameCount());
    double seconds = 0;
    ASSERT_TRUE(pSub->GetAnimationLength(seconds));
    EXPECT_NEAR(100.0 / 60.0, seconds, 1e-12);
    K3DFloatVector4 positions[10], orientations[10];
    uint32_t frames[10];
    float sizes[10], stretches[10];
    // Values differ from particle to particle, so a record built from the wrong index shows up.
    // The frames run from 0 to 63 and stay inside the child's 100, which keeps wrapping and
    // clamping out of the later position check.
    for (int i = 0; i < 10; ++i)
    {
        positions[i] = K3DFloatVector4(10.0f * i, -3.0f * i, 2.0f + i, 0.0f);
        orientations[i] = K3DFloatVector4(0.3f * i - 1.0f, 0.5f, 0.2f * i + 0.1f, 0.25f * i);
        frames[i] = (uint32_t)(7 * i);
        sizes[i] = 1.0f + 0.5f * i;
        stretches[i] = 2.0f - 0.1f * i;
    }
    pSub->SetParticleSprites(10, positions, frames, nullptr, sizes, orientations, stretches);
    ASSERT_EQ(10u, pSub->GetRecordCount());
    for (uint32_t i = 0; i < 10; ++i)
    {
        SCOPED_TRACE(i);
        K4DFloatMatrix m;
        Color3D color;
        uint32_t nFrame = 0;
        ASSERT_TRUE(pSub->GetRecord(i, m, color, nFrame));
        // The expected matrix is rebuilt independently: the direction gives R, and the fourth
        // component is the roll about the local z axis.
        K3DFloatMatrix R(1, 1, 1);
        R.RotateForDirection(K3DFloatVector(orientations[i].x, orientations[i].y, orientations[i].z));
        const double a = orientations[i].w, c = std::cos(a), s = std::sin(a);
        const float rows[3][3] = {{R.m00, R.m01, R.m02}, {R.m10, R.m11, R.m12}, {R.m20, R.m21, R.m22}};
        // The stretch lengthens the first column alone. For i = 2 the size is 2.0 and the stretch
        // 1.8, so the first column is scaled by 3.6 and the other two by 2.0. For i = 0 the roll
        // is 0, leaving R's own columns with the first one doubled.
        for (int row = 0; row < 3; ++row)
        {
            // R x Rz(a) x diag(size x stretch, size, size).
            EXPECT_NEAR((rows[row][0] * c + rows[row][1] * s) * sizes[i] * stretches[i], m.m[row][0], 1e-6);
            EXPECT_NEAR((rows[row][1] * c - rows[row][0] * s) * sizes[i], m.m[row][1], 1e-6);
            EXPECT_NEAR(rows[row][2] * sizes[i], m.m[row][2], 1e-6);
        }
        EXPECT_EQ(positions[i].x, m.m[0][3]);
        EXPECT_EQ(positions[i].y, m.m[1][3]);
        EXPECT_EQ(positions[i].z, m.m[2][3]);
        EXPECT_EQ(0xFFFFFFFFu, color.rgbMul);
        EXPECT_EQ(0u, color.rgbAdd);
        EXPECT_EQ(frames[i], nFrame);
    }
    pSub->PrepareFrame(&m_run->Scene());
    // PrepareFrame uses the records up: ten become ten playing instances, and the list is empty
    // for the next frame.
    EXPECT_EQ(0u, pSub->GetRecordCount());
    ASSERT_EQ(10u, pSub->GetInstancingCount());
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ((double)frames[i], pSub->GetInstancingAt(i)->GetPosition());
    // Instance transforms take their rotation rows and the point their
    // range names.
    K3DFloatMatrix turn(0, 0, 1);
    turn.m01 = -1.0f;
    turn.m10 = 1.0f;
    // The range begins with 2, and the translation expected below is positions[2], that is (20,
    // -6, 4), even though a single instance is handed over.
    const K3DParticleRenderTarget::Range range = {2, 1, 0};
    const uint32_t nFrame = 12;
    pSub->SetParticleInstances(1, positions, &range, &nFrame, nullptr, &turn);
    K4DFloatMatrix m;
    Color3D color;
    uint32_t nGot = 0;
    ASSERT_TRUE(pSub->GetRecord(0, m, color, nGot));
    EXPECT_EQ(-1.0f, m.m[0][1]);
    EXPECT_EQ(1.0f, m.m[1][0]);
    EXPECT_EQ(positions[2].x, m.m[0][3]);
    EXPECT_EQ(positions[2].z, m.m[2][3]);
    EXPECT_EQ(12u, nGot);
}

// A particle emitter of 10 particles naming the item as its render target:
// one record and one instance each, at the particles' places, the
// emitter's turned and scaled columns kept.
TEST_F(SubCompositionTest, AnEmitterTargetingTheItemShowsOneInstancePerParticle)
{
    Play(nolvix_test::SceneDocument(
        nolvix_test::CompositionElement(
            L"main", 1000, 60, L"",
            SubCompositionElement(L"sub", kChild) +
                L"<particle_emitter id=\"e\"><render_target value=\"sub\"/><emission_count value=\"0\"/>"
                L"<acceleration_velocity value=\"0\"/><attenuation value=\"0\"/></particle_emitter>") +
        CountedComposition(L"child", 100, 60)));
    Sub *pSub = Item();
    auto *pEmitter = dynamic_cast<K3DParticleSerializer *>(m_run->Item(L"e"));
    ASSERT_NE(nullptr, pEmitter);
    // Both sides are brought to the same interface type before comparing, since a base-class
    // pointer need not hold the same address as the object.
    EXPECT_EQ(static_cast<K3DParticleRenderTarget *>(pSub),
              dynamic_cast<K3DParticleRenderTarget *>(pEmitter->GetRenderTarget()));
    K3DVector positions[10];
    float sizes[10];
    for (int i = 0; i < 10; ++i)
    {
        positions[i] = K3DVector(4.0 * i - 20.0, 1.5 * i, 30.0 + i);
        sizes[i] = 1.0f + 0.25f * i;
    }
    ASSERT_EQ(10u, pEmitter->AddParticles(10, positions, nullptr, nullptr, sizes, nullptr));
    KSystem::KArray<K3DParticleSerializer::Particle> particles;
    // Expected values come from the emitter's own copy of its particles rather than from the
    // arrays passed in, so the check covers just the hand-over to the item.
    pEmitter->CopyParticles(particles);
    pEmitter->PrepareRenderTarget(&m_run->Scene());
    ASSERT_EQ(10u, pSub->GetRecordCount());
    for (uint32_t i = 0; i < 10; ++i)
    {
        SCOPED_TRACE(i);
        const K3DParticleSerializer::Particle &p = particles.GetBuffer()[i];
        K4DFloatMatrix m;
        Color3D color;
        uint32_t nFrame = 0;
        ASSERT_TRUE(pSub->GetRecord(i, m, color, nFrame));
        EXPECT_NEAR(p.position[0], m.m[0][3], 1e-6);
        EXPECT_NEAR(p.position[1], m.m[1][3], 1e-6);
        EXPECT_NEAR(p.position[2], m.m[2][3], 1e-6);
        // A rotation scaled by the particle's size: every column that long.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p.fpSize, std::sqrt(m.m[0][c] * m.m[0][c] + m.m[1][c] * m.m[1][c] + m.m[2][c] * m.m[2][c]),
                        1e-5);
    }
    pSub->PrepareFrame(&m_run->Scene());
    EXPECT_EQ(10u, pSub->GetInstancingCount());
}

// Instancing entries: the records take the playback frame truncated; the
// instances' placement is Ri x record, offset from the last item position;
// instances beyond the count go to the pool.
TEST_F(SubCompositionTest, InstancingRecordsArePlacedInTheItemsFrame)
{
    PlaySub(std::wstring(kChild) + L"<position value=\"5 -2 7\"/>");
    Sub *pSub = Item();
    K3DScene &scene = m_run->Scene();
    // A frame without records, run before the item moves, so that (5, -2, 7) is stored as the last
    // position. Without it the offsets computed below would not hold.
    pSub->PrepareFrame(&scene);
    // The item turned a quarter about z and moved: the records were made
    // against its last position.
    const double kTurn[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    pSub->SetParameterMatrix(
        SC::CommonSerializer::paramRotation,
        K3DMatrix(kTurn[0], kTurn[1], kTurn[2], kTurn[3], kTurn[4], kTurn[5], kTurn[6], kTurn[7], kTurn[8]));
    pSub->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(6, -2, 9));
    // 12.75 tells truncation from rounding: the record must take 12, where rounding would give 13.
    pSub->SetParameterReal(Sub::paramTimemapFrame, 12.75);
    K4DFloatMatrix records[3];
    Color3D colors[3];
    for (int i = 0; i < 3; ++i)
    {
        records[i] = K4DFloatMatrix(1, 1, 1, 1);
        records[i].m[0][0] = 2.0f;
        records[i].m[0][1] = 0.5f * i;
        records[i].m[0][3] = 1.0f + i;
        records[i].m[1][3] = -4.0f;
        records[i].m[2][3] = 0.25f * i;
        // The top byte runs 0x40, 0x41, 0x42, which the check below turns into transparencies 191,
        // 190 and 189; the added colour differs per record too.
        colors[i] = Color3D(0x40FFFFFFu + ((uint32_t)i << 24), 0x10 * (uint32_t)i);
    }
    pSub->AddInstances(records, colors, 3, nullptr);
    uint32_t nFrame = 0;
    K4DFloatMatrix m;
    Color3D color;
    ASSERT_TRUE(pSub->GetRecord(2, m, color, nFrame));
    EXPECT_EQ(12u, nFrame);
    pSub->PrepareFrame(&scene);
    ASSERT_EQ(3u, pSub->GetInstancingCount());
    K3DMatrix R;
    K3DVector P;
    static_cast<K3DSceneItem *>(pSub)->GetGlobalTransform(R, P);
    EXPECT_NEAR(6.0, P.x, 1e-12);
    for (uint32_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const K3DSceneSpaceInfo *pRecord = pSub->GetInstancingAt(i)->GetItemRecord();
        // Ri = transpose of the quarter turn.
        const double Ri[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
        const double rec[3][3] = {{records[i].m[0][0], records[i].m[0][1], records[i].m[0][2]},
                                  {records[i].m[1][0], records[i].m[1][1], records[i].m[1][2]},
                                  {records[i].m[2][0], records[i].m[2][1], records[i].m[2][2]}};
        const double got[3][3] = {{pRecord->m_matLocal.m00, pRecord->m_matLocal.m01, pRecord->m_matLocal.m02},
                                  {pRecord->m_matLocal.m10, pRecord->m_matLocal.m11, pRecord->m_matLocal.m12},
                                  {pRecord->m_matLocal.m20, pRecord->m_matLocal.m21, pRecord->m_matLocal.m22}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(Ri[r][0] * rec[0][c] + Ri[r][1] * rec[1][c] + Ri[r][2] * rec[2][c], got[r][c], 1e-12);
        // Ri x (t + last position - P), the last position (5, -2, 7).
        const double d[3] = {records[i].m[0][3] + 5.0 - 6.0, records[i].m[1][3] - 2.0 + 2.0,
                             records[i].m[2][3] + 7.0 - 9.0};
        // For i = 0 the translation (1, -4, 0) gives d = (0, -4, -2), and turning it back yields a
        // local place of (-4, 0, -2). The z row of Ri is that of the identity, so d[2] is compared
        // directly.
        EXPECT_NEAR(Ri[0][0] * d[0] + Ri[0][1] * d[1] + Ri[0][2] * d[2], pRecord->m_vLocal.x, 1e-6);
        EXPECT_NEAR(Ri[1][0] * d[0] + Ri[1][1] * d[1] + Ri[1][2] * d[2], pRecord->m_vLocal.y, 1e-6);
        EXPECT_NEAR(d[2], pRecord->m_vLocal.z, 1e-6);
        EXPECT_EQ(255 - (int32_t)(colors[i].rgbMul >> 24), pRecord->m_nTransparency);
        EXPECT_EQ(colors[i].rgbAdd, pRecord->m_color.rgbAdd);
        EXPECT_EQ(12.0, pSub->GetInstancingAt(i)->GetPosition());
    }
    // One record the next frame: two instances go to the pool.
    SC::Composition *pFirst = pSub->GetInstancingAt(0);
    pSub->AddInstances(records, colors, 1, nullptr);
    pSub->PrepareFrame(&scene);
    ASSERT_EQ(1u, pSub->GetInstancingCount());
    // The first instance is kept and the two behind it are released, so a record that remains at
    // the front goes on with the same object.
    EXPECT_EQ(pFirst, pSub->GetInstancingAt(0));
    EXPECT_EQ(2u, pSub->GetPoolCount());
    EXPECT_FALSE(pSub->GetPooledAt(0)->IsPlaying());
    // No records were added before this call, and records do not carry over from one frame to the
    // next, so the last instance joins the other two in the pool.
    pSub->PrepareFrame(&scene);
    EXPECT_EQ(0u, pSub->GetInstancingCount());
    EXPECT_EQ(3u, pSub->GetPoolCount());
    m_run.reset();
    EXPECT_EQ(SubCompositionTally().nCreated, SubCompositionTally().nDeleted);
}

} // namespace
