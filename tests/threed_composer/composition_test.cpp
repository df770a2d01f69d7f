// Compositions: the fixed-step clock and its jumps, the playback states, the
// named items with their removals, item paths through nested compositions
// and bones, the transforms and colour of a hosted composition, and the
// child-space updates of a step on the scene's workers.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "win32/kovara/ksys_critical_section.h"

#include <windows.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace KovaraGL;
// Exercises a Composition from its clock to its item tree. Update turns elapsed milliseconds into
// steps; a step takes a pending jump or moves the position, and controllers learn of it through
// LateAdvance, with frame and mode, and through Advance, with the time. Recorder logs both calls
// for the clock tests. Names live in a table of the composition, from which paths climb to
// enclosing compositions and descend into held ones. A composition points to a composer and an
// info that it does not own, so both have to live until it is gone.
typedef K3DSceneComposer SC;

namespace {

// Counts the document's reports.
class CountingComposer : public SC
{
public:
    int reports = 0;
    using SC::SC;
    // Counts the report and drops its text. The jump test relies on this to see that reaching the
    // cap is reported one time.
    void ReportError(const wchar_t *, const wchar_t *, int, const wchar_t *) override { ++reports; }
};

// Records the frame calls it receives; optionally jumps when it sees a
// frame (a bounded number of times, so that a clock without its cap still
// ends).
class Recorder : public SC::Controller
{
public:
    // One LateAdvance call: the frame shown and the mode by which it was reached, such as jump,
    // play or refresh.
    struct Late
    {
        double frame;
        int mode;
    };
    std::vector<Late> lates;
    // One entry for a step that reached the controller, holding the milliseconds passed to it.
    // Clocked::Steps counts these entries.
    std::vector<int32_t> advances;
    SC::Composition *pJumper = nullptr;
    // jumpAt starts at -1, a frame the tests do not reach, so a recorder does not jump until a
    // test sets it up.
    double jumpAt = -1, jumpTo = 0;
    int jumpsLeft = 0;
    Recorder() : Controller(L"recorder") {}
    // Logs the frame before it jumps, so the call that causes a jump stands in lates ahead of the
    // calls the jump leads to. The exact comparison with jumpAt works because the tests use whole
    // frame numbers there.
    void LateAdvance(SC::ItemSerializer *, double frame, int nMode) override
    {
        lates.push_back({frame, nMode});
        if (pJumper != nullptr && frame == jumpAt && jumpsLeft > 0)
        {
            // Lowered ahead of the call, so the limit would hold even if Jump led straight back
            // here.
            --jumpsLeft;
            pJumper->Jump(jumpTo);
        }
    }
    void Advance(K3DScene *, SC::ItemSerializer *, int32_t nUpdate) override { advances.push_back(nUpdate); }
};

// A composition with one recorder. The default of 1,000,000 frames keeps the end of play out of
// reach in the clock and jump tests.
struct Clocked
{
    K3DCompositionManager manager;
    CountingComposer composer{&manager};
    SC::CompositionInfo *pInfo = new SC::CompositionInfo;
    SC::Composition *pComposition = nullptr;
    Recorder *pRecorder = new Recorder;
    explicit Clocked(uint64_t nTotal = 1000000, uint32_t nRate = 60, uint32_t nScale = 1)
    {
        pInfo->SetTotalFrames(nTotal);
        pInfo->SetFrameRate(nRate, nScale);
        pComposition = new SC::Composition(&composer, pInfo, nullptr, 0);
        // The recorder is the composition's from here on, which is why the destructor below does
        // not delete it.
        pComposition->AddController(pRecorder);
    }
    ~Clocked()
    {
        // The composition still points to the info, so it goes first.
        delete pComposition;
        delete pInfo;
    }
    // The steps one Update runs: the controller's updates.
    size_t Steps(int32_t msElapsed)
    {
        const size_t n = pRecorder->advances.size();
        // A negative time wraps in the cast to unsigned and is taken as signed again by the clock:
        // -5 lowers the remainder by 5.
        pComposition->Update(nullptr, (uint32_t)msElapsed);
        return pRecorder->advances.size() - n;
    }
};

TEST(ComposerComposition, FixedStepClockTurnsElapsedTimeIntoWholeSteps)
{
    {
        Clocked c;
        // The length is in whole milliseconds: 1000 / 60 is 16.67 and is cut to 16.
        EXPECT_EQ(16u, c.pComposition->GetFrameLength());
        c.pComposition->StartItem();
        EXPECT_EQ(1u, c.Steps(16));
        EXPECT_EQ(0, c.pComposition->GetRemainder());
        EXPECT_EQ(1.0, c.pComposition->GetPosition());
        // A step hands on the frame length and not the time elapsed.
        for (int32_t n : c.pRecorder->advances)
            EXPECT_EQ(16, n);
        // Three frames due: one is kept back.
        EXPECT_EQ(2u, c.Steps(48));
        // 48 ms is three frames of 16. Two run, and 48 - 32 = 16 remain for the next update.
        EXPECT_EQ(16, c.pComposition->GetRemainder());
        EXPECT_EQ(3.0, c.pComposition->GetPosition());
    }
    {
        Clocked c;
        c.pComposition->StartItem();
        // One millisecond short of a frame: no step runs, and the recorder gets no frame call
        // either. The 15 ms stay, and 1 more completes the 16.
        EXPECT_EQ(0u, c.Steps(15));
        EXPECT_TRUE(c.pRecorder->lates.empty());
        EXPECT_EQ(15, c.pComposition->GetRemainder());
        EXPECT_EQ(1u, c.Steps(1));
        EXPECT_EQ(0, c.pComposition->GetRemainder());
        // A negative time runs nothing and lowers the remainder.
        EXPECT_EQ(0u, c.Steps(-5));
        EXPECT_EQ(-5, c.pComposition->GetRemainder());
    }
    {
        Clocked c;
        c.pComposition->StartItem();
        // 100 ms are passed again and again. 100 = 6 * 16 + 4: six frames are due, five run and 16
        // + 4 = 20 remain. Then 120 = 7 * 16 + 8 gives six steps and 24, 124 gives six and 28, and
        // 128 = 8 * 16 gives seven and 16. From there the remainders 20, 24, 28 and 16 repeat.
        const struct
        {
            size_t steps;
            int32_t remainder;
        } table[] = {{5, 20}, {6, 24}, {6, 28}, {7, 16}, {6, 20}, {6, 24}, {6, 28}, {7, 16}};
        for (const auto &row : table)
        {
            EXPECT_EQ(row.steps, c.Steps(100));
            EXPECT_EQ(row.remainder, c.pComposition->GetRemainder());
        }
    }
}

TEST(ComposerComposition, WithoutARateTheVariableClockRunsAndThePositionStays)
{
    for (const uint32_t *pRate : {(const uint32_t[]){0, 1}, (const uint32_t[]){60, 0}})
    {
        Clocked c(100, pRate[0], pRate[1]);
        // A rate or a scale of 0 gives no frame length, so one step takes the whole elapsed time.
        // The controller sees all 33 ms, but no number of frames can be derived from them.
        EXPECT_EQ(0u, c.pComposition->GetFrameLength());
        c.pComposition->StartItem();
        EXPECT_EQ(1u, c.Steps(33));
        EXPECT_EQ(33, c.pRecorder->advances.back());
        EXPECT_EQ(0.0, c.pComposition->GetPosition());
    }
}

TEST(ComposerComposition, PlaybackStopsAtTheTotalFrames)
{
    Clocked c(100);
    c.pComposition->StartItem();
    // Puts the position at 99.5 directly, without the clock, half a frame before the end.
    c.pComposition->ApplySequencersToChildren(99.5, SC::Composition::modeJump);
    // 99.5 + 1 would be 100.5, and the position is held at the total of 100. Play is not ended
    // here but by the next step, which finds the position at the end.
    c.Steps(16);
    EXPECT_EQ(100.0, c.pComposition->GetPosition());
    EXPECT_TRUE(c.pComposition->IsPlaying());
    // Cleared so that the check below sees what the stopping step itself sends, which is nothing.
    c.pRecorder->lates.clear();
    c.Steps(16);
    EXPECT_EQ(100.0, c.pComposition->GetPosition());
    EXPECT_FALSE(c.pComposition->IsPlaying());
    // No seek, and stopped: the position is refreshed from then on.
    EXPECT_TRUE(c.pRecorder->lates.empty());
    c.Steps(16);
    ASSERT_EQ(1u, c.pRecorder->lates.size());
    EXPECT_EQ(SC::Composition::modeRefresh, c.pRecorder->lates[0].mode);
}

TEST(ComposerComposition, JumpsAreTakenByTheNextStepAndDuringTheSeek)
{
    {
        // A jump while paused lifts the pause; play goes on from there.
        Clocked c;
        c.pComposition->StartItem();
        c.pComposition->Pause();
        EXPECT_TRUE(c.pComposition->IsPaused());
        c.pComposition->Jump(10);
        EXPECT_FALSE(c.pComposition->IsPaused());
        // The jump takes up this step: the recorder gets frame 10 alone, and 11 comes with the
        // next step.
        c.Steps(16);
        ASSERT_EQ(1u, c.pRecorder->lates.size());
        EXPECT_EQ(10.0, c.pRecorder->lates[0].frame);
        EXPECT_EQ(SC::Composition::modeJump, c.pRecorder->lates[0].mode);
        c.Steps(16);
        EXPECT_EQ(11.0, c.pRecorder->lates[1].frame);
        EXPECT_EQ(SC::Composition::modePlay, c.pRecorder->lates[1].mode);
    }
    {
        // A controller's jump during the seek is taken in the same step.
        Clocked c;
        c.pRecorder->pJumper = c.pComposition;
        // The first step plays from 0 to 1, the recorder answers with a jump to 20 and the same
        // step seeks again. That makes two frame calls but one Advance.
        c.pRecorder->jumpAt = 1;
        c.pRecorder->jumpTo = 20;
        c.pRecorder->jumpsLeft = 1;
        c.pComposition->StartItem();
        EXPECT_EQ(1u, c.Steps(16));
        ASSERT_EQ(2u, c.pRecorder->lates.size());
        EXPECT_EQ(20.0, c.pRecorder->lates[1].frame);
        EXPECT_EQ(SC::Composition::modeJump, c.pRecorder->lates[1].mode);
        EXPECT_EQ(20.0, c.pComposition->GetPosition());
    }
}

TEST(ComposerComposition, AJumpToItsOwnFrameIsCappedPerStepAndReportedOnce)
{
    Clocked c;
    c.pRecorder->pJumper = c.pComposition;
    c.pRecorder->jumpAt = 10;
    c.pRecorder->jumpTo = 10;
    // Far more than the 17 the first step uses up, so it is the composition's cap that ends the
    // loop there, while the test stays finite without it.
    c.pRecorder->jumpsLeft = 1000;
    c.pComposition->StartItem();
    c.pComposition->Jump(10);
    EXPECT_EQ(1u, c.Steps(16));
    // The seek and 16 jumps; the 17th waits.
    EXPECT_EQ(17u, c.pRecorder->lates.size());
    EXPECT_TRUE(c.pComposition->IsJumpPending());
    EXPECT_EQ(1, c.composer.reports);
    // The next step takes it: a jump to the current frame seeks nothing,
    // and play goes on from there.
    EXPECT_EQ(1u, c.Steps(16));
    // Still 17: the position is already 10, so the recorder is not called and cannot jump again.
    // The following step reaches 11, which is not jumpAt.
    EXPECT_EQ(17u, c.pRecorder->lates.size());
    EXPECT_FALSE(c.pComposition->IsJumpPending());
    c.Steps(16);
    EXPECT_EQ(11.0, c.pComposition->GetPosition());
    EXPECT_EQ(SC::Composition::modePlay, c.pRecorder->lates.back().mode);
    EXPECT_EQ(1, c.composer.reports);
}

TEST(ComposerComposition, PlaybackCommandsAndFlags)
{
    Clocked c;
    SC::Composition &comp = *c.pComposition;
    comp.StartItem();
    EXPECT_TRUE(comp.IsPlaying());
    // Finishing sets a flag of its own and leaves the playing state alone; StopItem is what ends
    // that.
    comp.FinishItem();
    EXPECT_TRUE(comp.IsFinished());
    EXPECT_TRUE(comp.IsPlaying());
    comp.StopItem();
    EXPECT_FALSE(comp.IsPlaying());
    // A pause without play is not a pause; a jump while stopped waits.
    comp.Pause();
    EXPECT_FALSE(comp.IsPaused());
    comp.Jump(5);
    // An update while stopped leaves the jump pending. TakePendingJump then returns it and clears
    // it, so the second call finds nothing.
    c.Steps(16);
    EXPECT_TRUE(comp.IsJumpPending());
    double frame = 0;
    EXPECT_TRUE(comp.TakePendingJump(frame));
    EXPECT_EQ(5.0, frame);
    EXPECT_FALSE(comp.TakePendingJump(frame));
    comp.StartItem();
    EXPECT_FALSE(comp.IsFinished());
    // Replaces the advance of one frame per step: the position goes from 0 to 0.25. The jump taken
    // out above has moved nothing.
    comp.SetStep(0.25, true);
    c.Steps(16);
    EXPECT_EQ(0.25, comp.GetPosition());
    // Not self-clocked: only a host moves it.
    comp.DisableSelfClock();
    c.Steps(16);
    EXPECT_EQ(0.25, comp.GetPosition());
    // The host's time counts at the true rate: 1000 ms at 60 frames a second is 60 frames, and
    // 0.25 + 60 = 60.25. Measured in frames of 16 ms it would be 62.5 frames.
    comp.AdvanceBy(nullptr, 1000);
    EXPECT_DOUBLE_EQ(60.25, comp.GetPosition());
}

// Items for the tree -------------------------------------------------------------------

SC::ItemSerializer *NewItem()
{
    // The item has no owner until AddChild takes it over.
    return new nolvix_test::ComposerTestItem;
}

// comp is the last member and so is destroyed first, while the info, the composer and the manager
// it uses still exist.
struct Tree
{
    K3DCompositionManager manager;
    CountingComposer composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
    SC::ItemSerializer *Add(const wchar_t *pwszId, SC::ItemSerializer *pItem = nullptr)
    {
        if (pItem == nullptr)
            pItem = NewItem();
        // 0 means success. The id the item ends up with may differ from the one given, so tests
        // that care read it back.
        EXPECT_EQ(0, comp.AddChild(&comp, pItem, pwszId));
        return pItem;
    }
};

TEST(ComposerComposition, NamedItemsGetUniqueNames)
{
    Tree t;
    SC::ItemSerializer *a = t.Add(L"box");
    SC::ItemSerializer *b = t.Add(L"box");
    SC::ItemSerializer *c = t.Add(L"box");
    EXPECT_STREQ(L"box", a->GetId());
    EXPECT_STREQ(L"box1", b->GetId());
    EXPECT_STREQ(L"box2", c->GetId());
    EXPECT_EQ(c, t.comp.FindNamedItem(L"box2"));
    // "box2" while box2 exists: box1 when free, else the next number.
    t.comp.RemoveNamedItem(b);
    SC::ItemSerializer *d = t.Add(L"box2");
    EXPECT_STREQ(L"box1", d->GetId());
    // Now box, box1 and box2 are taken and the search goes on to box3. The number is counted from
    // the stem box and not appended to box2.
    SC::ItemSerializer *e = t.Add(L"box2");
    EXPECT_STREQ(L"box3", e->GetId());
    // The item taken out of the table is the caller's: no longer found
    // for removal.
    EXPECT_EQ(1, t.comp.DeleteChild(&t.comp, b));
    delete b;

    // Renaming to a taken id changes nothing.
    EXPECT_EQ(1, t.comp.RenameNamedItem(a, L"box3"));
    // A refused rename returns 1 and leaves both the item's id and its table entry as they were. A
    // successful one moves the entry, so the old name no longer finds the item.
    EXPECT_STREQ(L"box", a->GetId());
    EXPECT_EQ(a, t.comp.FindNamedItem(L"box"));
    EXPECT_EQ(0, t.comp.RenameNamedItem(a, L"crate"));
    EXPECT_EQ(a, t.comp.FindNamedItem(L"crate"));
    EXPECT_EQ(nullptr, t.comp.FindNamedItem(L"box"));
    nolvix_test::ComposerTestItem stranger;
    // The stranger was not added to this composition, so there is no entry to rename.
    EXPECT_EQ(1, t.comp.RenameNamedItem(&stranger, L"x"));
    // An item without id belongs to its parent's list.
    SC::ItemSerializer *f = t.Add(L"");
    EXPECT_EQ(1u, t.comp.GetAnonymousChildCount());
    EXPECT_EQ(f, t.comp.GetAnonymousChildAt(0));
    // Four named items, by now crate, box1, box2 and box3, and f without a name.
    EXPECT_EQ(5, t.comp.GetChildCount());
}

TEST(ComposerComposition, QueuedRemovalsRunOnceAtTheNextUpdate)
{
    Tree t;
    SC::ItemSerializer *a = t.Add(L"a");
    SC::ItemSerializer *b = t.Add(L"");
    t.comp.QueueRemoval(&t.comp, a);
    // Queued a second time, the item does not count again: two removals wait below, not three.
    t.comp.QueueRemoval(&t.comp, a);
    t.comp.QueueRemoval(&t.comp, b);
    EXPECT_EQ(2u, t.comp.GetPendingRemovalCount());
    // Queuing alone changes nothing: the item can still be found until the update.
    EXPECT_EQ(a, t.comp.FindNamedItem(L"a"));
    // No time passes and the composition was not started, yet the queue is worked off: removals do
    // not depend on a step of the clock.
    t.comp.Update(nullptr, 0);
    EXPECT_EQ(0u, t.comp.GetPendingRemovalCount());
    EXPECT_EQ(nullptr, t.comp.FindNamedItem(L"a"));
    EXPECT_EQ(0u, t.comp.GetAnonymousChildCount());
    EXPECT_EQ(0, t.comp.GetChildCount());
    // Released items wait in the space's removed list.
    EXPECT_EQ(2u, t.comp.GetItemsToDelete().GetLength());
    // The item still exists in that list, so its pointer may be passed, but the composition no
    // longer knows it as a child.
    EXPECT_EQ(1, t.comp.DeleteChild(&t.comp, a));
}

// A sub-composition item for paths: it shows a composition of its own.
class HolderItem : public SC::ItemBasicSerializer, public SC::CompositionHolder
{
    NSL_DECLARE_RUNTIME_CLASS(HolderItem)

public:
    // Owned: the destructor deletes it, so a held composition has to be created with new.
    SC::Composition *pHeld = nullptr;
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;
    HolderItem() : ItemBasicSerializer(L"sub_composition", &ItemCommonSerializer::s_itemTable) {}
    ~HolderItem() override { delete pHeld; }
    // Through this the path search steps from an item into another composition.
    SC::Composition *GetHeldComposition() override { return pHeld; }
};

// A dynamic model item, known by its class name only.
class DynamicModelItem : public SC::ItemBasicSerializer
{
    NSL_DECLARE_RUNTIME_CLASS(DynamicModelItem)

public:
    DynamicModelItem() : ItemBasicSerializer(L"dynamic_model", &ItemCommonSerializer::s_itemTable) {}
};

// A serializer bound to a scene item of its own, which answers the class
// tests its serializer does not know.
template <class SceneItem> class BoundSerializer : public SC::ItemCommonSerializer
{
public:
    // Constructed after the serializer base and destroyed before it. Hence the constructor binds
    // it in its body, and the destructor unbinds it before the member goes.
    SceneItem item;
    BoundSerializer() : ItemCommonSerializer(L"bound", &s_itemTable) { BindItem(&item); }
    ~BoundSerializer() override { BindItem(nullptr); }
    void *DynamicCast(const NSLRuntimeClass *pClass) override
    {
        // The order matters for classes that both parts share: the serializer's own part wins.
        if (void *p = ItemCommonSerializer::DynamicCast(pClass))
            return p;
        return item.DynamicCast(pClass);
    }
};
typedef BoundSerializer<K3DSceneModelItem> ModelSerializer;
typedef BoundSerializer<K3DSceneCamera> CameraSerializer;

} // namespace

// The record bears the name of a KovaraGL class and not HolderItem's, so a check by class name
// takes the test item for a sub-composition.
const NSLRuntimeClass HolderItem::m_RuntimeClass = {"KovaraGL::K3DSubCompositionSerializer",
                                                    &SC::ItemBasicSerializer::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(HolderItem, SC::ItemBasicSerializer, SC::CompositionHolder)
NSL_IMPLEMENT_QUERIES_(HolderItem)
const NSLRuntimeClass DynamicModelItem::m_RuntimeClass = {"KovaraGL::K3DDynamicModelSerializer",
                                                          &SC::ItemBasicSerializer::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(DynamicModelItem, SC::ItemBasicSerializer)
NSL_IMPLEMENT_QUERIES_(DynamicModelItem)

namespace {

TEST(ComposerComposition, PathsResolveThroughEnclosingAndHeldCompositions)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo infoTop, infoMid, infoLow, infoStage;
    // low lies in mid and mid in top: the third constructor argument is the enclosing composition.
    // The inner ones are declared later and so are destroyed first.
    SC::Composition top(&composer, &infoTop, nullptr, 0);
    SC::Composition mid(&composer, &infoMid, &top, 0);
    SC::Composition low(&composer, &infoLow, &mid, 0);
    SC::ItemSerializer *pTopLight = NewItem(), *pMidLight = NewItem(), *pLowLight = NewItem();
    top.AddChild(&top, pTopLight, L"light");
    low.AddChild(&low, pLowLight, L"light");
    // Without a backslash: here first; with one: the nearest enclosing
    // composition that has it, this one last.
    EXPECT_EQ(pLowLight, low.FindItemInScope(L"light"));
    // The literal holds one backslash. mid has no light yet, so the search goes on up to top.
    EXPECT_EQ(pTopLight, low.FindItemInScope(L"\\light"));
    mid.AddChild(&mid, pMidLight, L"light");
    // mid is now the nearest one with the name. Two backslashes, as in the next check, start one
    // level further out and pass it by.
    EXPECT_EQ(pMidLight, low.FindItemInScope(L"\\light"));
    EXPECT_EQ(pTopLight, low.FindItemInScope(L"\\\\light"));
    top.RemoveNamedItem(pTopLight);
    mid.RemoveNamedItem(pMidLight);
    EXPECT_EQ(pLowLight, low.FindItemInScope(L"\\light"));
    // Back into the tables (they are still in their spaces).
    EXPECT_EQ(0, top.AddNamedItem(L"light", pTopLight));
    EXPECT_EQ(0, mid.AddNamedItem(L"light", pMidLight));

    // A held composition is descended into.
    HolderItem *pStage = new HolderItem;
    // Created with low as its enclosing composition, while the holder item is its owner.
    pStage->pHeld = new SC::Composition(&composer, &infoStage, &low, 0);
    SC::ItemSerializer *pDoor = NewItem();
    pStage->pHeld->AddChild(pStage->pHeld, pDoor, L"door");
    low.AddChild(&low, pStage, L"stage");
    EXPECT_EQ(pDoor, low.FindItemInScope(L"stage\\door"));
    // An item searches from its own composition, so door needs no stage in front.
    EXPECT_EQ(pDoor, pDoor->FindItem(L"door"));
    // An item that is no composition ends the path.
    EXPECT_EQ(nullptr, low.FindItemInScope(L"light\\door"));
    // A name found nowhere, and long paths, resolve to nothing and create
    // nothing.
    const uint32_t nNamed = low.GetNamedItemCount();
    EXPECT_EQ(nullptr, low.FindItemInScope(L"nothing"));
    EXPECT_EQ(nullptr, low.FindItemInScope(L""));
    EXPECT_EQ(nullptr, low.FindItemInScope(L"\\\\\\"));
    std::wstring strLong;
    // Makes 30,000 characters. The first stage leads into the held composition, which has no stage
    // of its own, so the path ends there.
    for (int i = 0; i < 5000; ++i)
        strLong += L"stage\\";
    EXPECT_EQ(nullptr, low.FindItemInScope(strLong.c_str()));
    // More backslashes than enclosing compositions: the outermost first.
    strLong.assign(5000, L'\\');
    // low has two enclosing compositions, so 5000 backslashes reach past the outermost; the search
    // starts at top and finds its light.
    EXPECT_EQ(pTopLight, low.FindItemInScope((strLong + L"light").c_str()));
    EXPECT_EQ(nNamed, low.GetNamedItemCount());

    // Names of the tree, nested compositions with their prefix.
    KSystem::KObjectArray<KSystem::KString> names;
    // Starts at low and goes down: the lights of mid and top are not among the names.
    low.EnumerateAllNames(names, L"root");
    std::set<std::wstring> got;
    for (uint32_t i = 0; i < names.GetLength(); ++i)
        got.insert(names.GetAt(i)->GetBuffer());
    EXPECT_EQ((std::set<std::wstring>{L"root\\light", L"root\\stage", L"root\\stage\\door"}), got);
    names.RemoveAll();
    // Restricted to one class. With an empty prefix the name stands alone, without a backslash
    // before it.
    low.EnumerateItemNames(names, &HolderItem::m_RuntimeClass, L"");
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_STREQ(L"stage", names.GetAt(0)->GetBuffer());
    DynamicModelItem *pDynamic = new DynamicModelItem;
    pStage->pHeld->AddChild(pStage->pHeld, pDynamic, L"cloth");
    KSystem::KPointerArray<SC::ItemSerializer> models;
    // Reaches into the held composition too, since cloth is not in low's own table.
    low.CollectDynamicModels(models);
    ASSERT_EQ(1u, models.GetLength());
    EXPECT_EQ(static_cast<SC::ItemSerializer *>(pDynamic), models.GetAt(0));
}

TEST(ComposerComposition, ReferenceFramesNameSpacesAndBones)
{
    Tree t;
    SC::SpaceSerializer *pRoom = new SC::SpaceSerializer;
    t.Add(L"room", pRoom);
    ModelSerializer *pRobot = new ModelSerializer;
    K3DModelBuffer model;
    K3DModelBoneSpace *pArm = new K3DModelBoneSpace;
    // The bone gets its name in the model and not in the composition, so a path has to name the
    // item that shows the model first.
    ASSERT_EQ(0, model.SetBone(L"arm", pArm));
    pRobot->item.SetModel(&model);
    t.Add(L"robot", pRobot);
    CameraSerializer *pCamera = new CameraSerializer;
    t.Add(L"cam", pCamera);

    // The answer is the scene space part of the serializer, so the expected pointer is converted
    // to that base before the comparison.
    EXPECT_EQ(static_cast<K3DSceneSpace *>(pRoom), t.comp.FindItemByPath(L"room"));
    EXPECT_EQ(static_cast<K3DSceneSpace *>(pArm), t.comp.FindItemByPath(L"robot@arm"));
    // Four paths without an answer: a bone the model lacks, an item without a model, a model item
    // named without a bone, and a path through a plain space. Names belong to the composition, so
    // room does not open a level of its own.
    EXPECT_EQ(nullptr, t.comp.FindItemByPath(L"robot@leg"));
    EXPECT_EQ(nullptr, t.comp.FindItemByPath(L"cam@arm"));
    EXPECT_EQ(nullptr, t.comp.FindItemByPath(L"robot"));
    EXPECT_EQ(nullptr, t.comp.FindItemByPath(L"room\\robot"));
    // The serializer's form: a backslash before the bone.
    EXPECT_EQ(static_cast<K3DSceneSpace *>(pArm), pRoom->ResolveSpacePath(L"robot\\arm"));
    EXPECT_EQ(static_cast<K3DSceneSpace *>(pRoom), pRobot->ResolveSpacePath(L"room"));
    EXPECT_EQ(nullptr, pRobot->ResolveSpacePath(L""));
    // Asks for the serializer instead of the scene space. The camera exists under its name but is
    // no space, so it gives null.
    EXPECT_EQ(pRoom, pRobot->FindSpaceSerializer(L"room"));
    EXPECT_EQ(nullptr, pRobot->FindSpaceSerializer(L"cam"));
    // model was declared after the tree and is destroyed before it, so the item has to let go of
    // it here.
    pRobot->item.SetModel(nullptr);
}

// The serializer's composition context -----------------------------------------------------

class Host : public SC::HostInterface
{
public:
    std::wstring log;
    void ReportErrorAt(const wchar_t *pwszMessage, const wchar_t *pwszSource, int nLine, const wchar_t *) override
    {
        // Fixes the form message@source:line; for the comparison. The fourth argument is not
        // logged.
        log += std::wstring(pwszMessage) + L"@" + pwszSource + L":" + std::to_wstring(nLine) + L";";
    }
    void OutputText(const wchar_t *pwszText) override { log += std::wstring(pwszText) + L";"; }
};

TEST(ComposerComposition, ItemsReachTheirCompositionsContext)
{
    Tree t;
    SC::SpaceSerializer *pRoom = new SC::SpaceSerializer;
    t.Add(L"room", pRoom);
    SC::ItemSerializer *pItem = NewItem();
    // The parent is the room, but the item is added through the composition, and GetComposition
    // answers with the latter.
    EXPECT_EQ(0, t.comp.AddChild(pRoom, pItem, L""));
    EXPECT_EQ(&t.comp, pItem->GetComposition());
    EXPECT_EQ(&t.comp, pRoom->GetComposition());
    EXPECT_EQ(&t.composer, pItem->GetComposer());
    EXPECT_EQ(&t.manager, pItem->GetScriptHost());
    EXPECT_EQ(nullptr, pItem->GetCompositionHost());
    // No host is set yet, so this message goes nowhere: the log compared below begins with the
    // second one.
    pItem->ReportToHost(L"lost", L"a.vn", 3, L"");
    Host host;
    t.comp.SetCompositionHost(&host);
    EXPECT_EQ(&host, pItem->GetCompositionHost());
    pItem->ReportToHost(L"bad", L"a.vn", 3, L"x = ;");
    pItem->OutputToHost(L"hello");
    EXPECT_EQ(L"bad@a.vn:3;hello;", host.log);
    K3DScene scene;
    t.comp.SetScene(&scene);
    // Setting the scene on the composition is enough, both for the room and for the item inside
    // it.
    EXPECT_EQ(&scene, pItem->GetScene());
    EXPECT_EQ(&scene, pRoom->GetScene());
    // Outside a composition there is no context.
    nolvix_test::ComposerTestItem loose;
    EXPECT_EQ(nullptr, loose.GetComposer());
    EXPECT_EQ(nullptr, loose.GetScriptHost());
    EXPECT_EQ(nullptr, loose.FindItem(L"room"));
    EXPECT_EQ(nullptr, loose.ResolveSpacePath(L"room"));
}

TEST(ComposerComposition, ReadingRegistersNamedChildrenWithTheComposition)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    // Without these types the manager would not know the word test_item used in the text below.
    nolvix_test::RegisterComposerTestTypes(manager);
    SC::CompositionInfo info;
    SC::Composition comp(&composer, &info, nullptr, 0);
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(L"<space id=\"\"><children><space id=\"box\"><children><test_item id=\"box\"/>"
                                    L"<test_item id=\"\"/></children></space><test_item id=\"@private\"/>"
                                    L"</children></space>",
                                    nullptr));
    EXPECT_EQ(0, comp.ReadXML(&composer, &comp, &comp, document.GetChildAt(document.GetChildCount() - 1)));
    // Both named children are the composition's, the second renamed; the
    // private id is read in a top-level composition.
    EXPECT_EQ(3u, comp.GetNamedItemCount());
    ASSERT_NE(nullptr, comp.FindNamedItem(L"box"));
    ASSERT_NE(nullptr, comp.FindNamedItem(L"box1"));
    EXPECT_NE(nullptr, comp.FindNamedItem(L"@private"));
    SC::ItemSerializer *pBox = comp.FindNamedItem(L"box");
    // The two are the item renamed to box1 and the one without an id.
    EXPECT_EQ(2, pBox->GetChildCount());
    EXPECT_EQ(pBox, comp.FindNamedItem(L"box1")->GetParentSerializer());
    EXPECT_EQ(&comp, comp.FindNamedItem(L"box1")->GetComposition());
    // A nested composition skips private ids.
    SC::CompositionInfo infoNested;
    // The enclosing composition in the third argument is what sets this one apart from comp, which
    // read the private id.
    SC::Composition nested(&composer, &infoNested, &comp, 0);
    EXPECT_TRUE(nested.SkipsPrivateIds());
    // The element is read a second time and yields new items. The names box and box1 do not clash
    // with those of comp, as a composition has a table of its own.
    EXPECT_EQ(0, nested.ReadXML(&composer, &nested, &nested, document.GetChildAt(document.GetChildCount() - 1)));
    EXPECT_EQ(nullptr, nested.FindNamedItem(L"@private"));
    EXPECT_EQ(2u, nested.GetNamedItemCount());
}

// Transforms and colour --------------------------------------------------------------------

// Exposes the second transform of the composition's space.
class BasedComposition : public SC::Composition
{
public:
    using Composition::Composition;
    // Sets B and b of the formula in the placement test.
    void SetBase(const K3DMatrix &m, const K3DVector &v)
    {
        m_matBase = m;
        m_vBase = v;
    }
};

double Element(const K3DMatrix &m, int r, int c)
{
    // Reads the nine doubles as one row-major block that begins at m00: row 1, column 2 is index
    // 5. Both indices must be 0 to 2.
    return (&m.m00)[r * 3 + c];
}

K3DMatrix RandomMatrix(std::mt19937 &rng)
{
    // Arbitrary values and not rotations, so a product taken in the wrong order or a transposed
    // matrix shows in the result.
    std::uniform_real_distribution<double> d(-2, 2);
    K3DMatrix m;
    for (int i = 0; i < 9; ++i)
        (&m.m00)[i] = d(rng);
    return m;
}

K3DVector RandomVector(std::mt19937 &rng)
{
    std::uniform_real_distribution<double> d(-100, 100);
    return K3DVector(d(rng), d(rng), d(rng));
}

// Plain row-by-column products, independent of the matrix class.
K3DMatrix Product(const K3DMatrix &a, const K3DMatrix &b)
{
    K3DMatrix m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += Element(a, r, k) * Element(b, k, c);
            (&m.m00)[r * 3 + c] = s;
        }
    return m;
}

// Takes the vector as a column on the right, y = A x, which settles the order of the factors in
// the expected products.
K3DVector Apply(const K3DMatrix &a, const K3DVector &v)
{
    const double x[3] = {v.x, v.y, v.z};
    double y[3];
    for (int r = 0; r < 3; ++r)
        y[r] = Element(a, r, 0) * x[0] + Element(a, r, 1) * x[1] + Element(a, r, 2) * x[2];
    return K3DVector(y[0], y[1], y[2]);
}

TEST(ComposerComposition, AHostedCompositionIsPlacedInItsHostsFrame)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo info;
    // A fixed seed, so a failing round can be repeated with the same build.
    std::mt19937 rng(214);
    for (int round = 0; round < 20; ++round)
    {
        BasedComposition comp(&composer, &info, nullptr, 0);
        HolderItem host;
        const K3DMatrix mHost = RandomMatrix(rng), mBase = RandomMatrix(rng), mLocal = RandomMatrix(rng);
        const K3DVector vHost = RandomVector(rng), vBase = RandomVector(rng), vLocal = RandomVector(rng);
        // The qualified names pick the scene item's own transform. The composition's space is
        // addressed in the same way below.
        host.K3DSceneItem::SetLocalMatrix(mHost);
        host.K3DSceneItem::SetLocalPosition(vHost);
        comp.SetBase(mBase, vBase);
        comp.K3DSceneSpace::SetLocalMatrix(mLocal);
        comp.K3DSceneSpace::SetLocalPosition(vLocal);
        comp.SetHostItem(&host);
        K3DMatrix m;
        K3DVector p;
        // The composition has two faces, a scene space and an item serializer, and they answer
        // differently. The cast selects the first.
        static_cast<K3DSceneSpace &>(comp).GetGlobalTransform(m, p);
        // P = host + H b, then + (H B) l; M = H B L.
        const K3DMatrix hb = Product(mHost, mBase);
        const K3DMatrix want = Product(hb, mLocal);
        const K3DVector hbv = Apply(mHost, vBase), hbl = Apply(hb, vLocal);
        const K3DVector wantP(vHost.x + hbv.x + hbl.x, vHost.y + hbv.y + hbl.y, vHost.z + hbv.z + hbl.z);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR((&want.m00)[i], (&m.m00)[i], 1e-12);
        EXPECT_NEAR(wantP.x, p.x, 1e-12);
        EXPECT_NEAR(wantP.y, p.y, 1e-12);
        EXPECT_NEAR(wantP.z, p.z, 1e-12);
        // The serializer face: the host's frame and the local transform.
        static_cast<SC::ItemSerializer &>(comp).GetGlobalTransform(m, p);
        // The base transform has no part in this answer: it is H L, where the scene space gave H B
        // L.
        const K3DMatrix wantS = Product(mHost, mLocal);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR((&wantS.m00)[i], (&m.m00)[i], 1e-12);
        // host was declared after comp and dies before it, so the link is cut first.
        comp.SetHostItem(nullptr);
    }
    // Without a host, an absolute space is its local transform.
    SC::SpaceSerializer parent;
    BasedComposition *pComp = new BasedComposition(&composer, &info, nullptr, 0);
    parent.AddSpace(pComp);
    parent.K3DSceneSpace::SetLocalPosition(K3DVector(5, 0, 0));
    pComp->K3DSceneSpace::SetLocalPosition(K3DVector(1, 2, 3));
    // With the bits 0x70 set, the parent's 5 is left out and x is 1; with them cleared it is 5 + 1
    // = 6. The other flags are kept in both cases.
    pComp->SetSummaryFlags(pComp->GetSummaryFlags() | 0x70);
    K3DMatrix m;
    K3DVector p;
    static_cast<K3DSceneSpace *>(pComp)->GetGlobalTransform(m, p);
    EXPECT_EQ(1.0, p.x);
    pComp->SetSummaryFlags(pComp->GetSummaryFlags() & ~0x70u);
    static_cast<K3DSceneSpace *>(pComp)->GetGlobalTransform(m, p);
    EXPECT_EQ(6.0, p.x);
    EXPECT_EQ(6.0, pComp->GetGlobalPosition().x);
    // Taken out of the parent before the deletion, so that the parent holds no dead space.
    parent.RemoveSpace(pComp);
    delete pComp;
}

TEST(ComposerComposition, AHostedCompositionsColourFollowsItsHosts)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo info;
    HolderItem holder;
    nolvix_test::ComposerTestItem plain;
    holder.K3DSceneItem::SetColor(Color3D(0xFF808080u, 0x00101010u));
    plain.K3DSceneItem::SetColor(Color3D(0xFF404040u, 0x00202020u));
    const Color3D own(0xFFC0C0C0u, 0x00080808u);
    struct Case
    {
        // No host, a host that holds no composition, and a holder. The host's colour counts in the
        // third case alone, although plain has a colour too.
        K3DSceneItem *pHost;
        bool fCombined;
    } cases[] = {{nullptr, false}, {&plain, false}, {&holder, true}};
    for (const Case &c : cases)
    {
        SC::Composition comp(&composer, &info, nullptr, 0);
        // Written into the space's record directly; the two casts lead there through the scene
        // space part.
        static_cast<K3DSceneSpaceInfo &>(static_cast<K3DSceneSpace &>(comp)).m_color = own;
        Color3D space;
        comp.K3DSceneSpace::GetColor(space);
        comp.SetHostItem(c.pHost);
        Color3D got;
        static_cast<SC::ItemSerializer &>(comp).GetColor(got);
        Color3D want = space;
        if (c.fCombined)
        {
            // The host's colour comes first and the space's is combined into it.
            c.pHost->GetColor(want);
            want.Combine(space);
        }
        EXPECT_EQ(want.rgbMul, got.rgbMul);
        EXPECT_EQ(want.rgbAdd, got.rgbAdd);
        comp.SetHostItem(nullptr);
    }
}

// Threads ---------------------------------------------------------------------------------

struct StepLog
{
    // Guards the containers below, since the recorders may run on several worker threads at once.
    KSystem::KCriticalSection lock;
    std::vector<std::pair<double, int>> entries; // (frame, child)
    std::set<DWORD> threads;
};

class StepRecorder : public SC::Controller
{
public:
    StepLog *pLog;
    SC::Composition *pComposition;
    int nChild;
    StepRecorder(StepLog *p, SC::Composition *c, int n) : Controller(L"step"), pLog(p), pComposition(c), nChild(n) {}
    void Advance(K3DScene *, SC::ItemSerializer *, int32_t) override
    {
        // Some work, so that the jobs of a step overlap if they can.
        volatile double x = 0;
        // volatile keeps the compiler from dropping the loop, as its sum is not used.
        for (int i = 0; i < 2000; ++i)
            x = x + std::sqrt((double)i);
        // Taken after the work, so the lock does not force the jobs one behind the other. The
        // position is read under it: a job that ran over into the next step would log the later
        // frame.
        KSystem::KCriticalSectionLock lock(&pLog->lock);
        pLog->entries.push_back({pComposition->GetPosition(), nChild});
        pLog->threads.insert(GetCurrentThreadId());
    }
};

TEST(ComposerComposition, AStepsChildSpaceJobsFinishBeforeTheNextStep)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo info;
    // Well above the 17 steps run here, so play does not stop early.
    info.SetTotalFrames(1000);
    K3DScene scene;
    SC::Composition *pComp = new SC::Composition(&composer, &info, nullptr, 0);
    scene.GetRootSpace().AddSpace(pComp);
    StepLog log;
    const int kChildren = 12;
    for (int i = 0; i < kChildren; ++i)
    {
        SC::SpaceSerializer *pChild = new SC::SpaceSerializer;
        pChild->AddController(new StepRecorder(&log, pComp, i));
        // Added without an id, so the twelve spaces need no names and go to the anonymous list.
        pComp->AddChild(pComp, pChild, L"");
    }
    pComp->StartItem();
    for (int round = 0; round < 3; ++round)
    {
        scene.BeginUpdate();
        // At 100 ms per update the clock runs 5, 6 and 6 steps, as in the fixed-step table above.
        // That makes 17 steps and 17 * 12 = 204 entries.
        pComp->Update(&scene, 100);
        scene.EndUpdate();
    }
    // Every child once per step, the steps in order and never mixed.
    std::map<double, std::set<int>> perStep;
    double last = 0;
    for (const auto &entry : log.entries)
    {
        // Entries stand in the order they were logged, so a falling frame would mean that steps
        // were mixed.
        EXPECT_GE(entry.first, last);
        last = entry.first;
        // insert reports false for a child already seen in that frame. A job that finished late
        // would show up here or as a gap in the count of twelve below.
        EXPECT_TRUE(perStep[entry.first].insert(entry.second).second);
    }
    EXPECT_EQ(17u, perStep.size());
    for (const auto &step : perStep)
        EXPECT_EQ((size_t)kChildren, step.second.size());
    // Detached first, so the scene's root does not keep a deleted composition.
    scene.GetRootSpace().RemoveSpace(pComp);
    delete pComp;
}

} // namespace

namespace {

// A plain script value for counting.
struct CountedValue : Velnor::VNObject
{
    // Starts with a count of 1, the test's own. The composition's count comes on top and makes 2.
    CountedValue() : VNObject(nullptr, 0) {}
    // A clone is the same object with one count more.
    VNObject *CloneDeep(Velnor::VNContext *) override { return AddRef(); }
};

} // namespace

// The composition holds one count of the script object a host attaches and
// gives it back on replacement and with itself.
TEST(ComposerComposition, HoldsOneCountOfItsScriptObject)
{
    // Declared outside the block, so they outlive the composition and their counts can be read
    // after it is gone.
    CountedValue first, second;
    {
        Clocked t;
        t.pComposition->SetScriptObject(&first);
        EXPECT_EQ(&first, t.pComposition->GetScriptObject());
        EXPECT_EQ(2, first.GetReferenceCount());
        // Attaching the object it already holds leaves the count at 2: nothing is added twice and
        // nothing is lost.
        t.pComposition->SetScriptObject(&first);
        EXPECT_EQ(2, first.GetReferenceCount());
        t.pComposition->SetScriptObject(&second);
        EXPECT_EQ(1, first.GetReferenceCount());
        EXPECT_EQ(2, second.GetReferenceCount());
    }
    // The end of the block destroyed the composition, which gave back its count of second.
    EXPECT_EQ(1, second.GetReferenceCount());
}
