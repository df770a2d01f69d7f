// The sub-composition instance item: the borrowed instance made, placed,
// given back and made again, and given back when the item goes.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/threed_items/sub_composition_doubles.h"
#include "threed/items/k3d_sub_comp_instance_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"

using namespace KovaraGL;
using nolvix_test::SubCompositionElement;
using nolvix_test::SubCompositionTally;
typedef K3DSceneComposer SC;
typedef K3DSubCompInstanceSerializer Inst;
typedef K3DSubCompositionSerializer Sub;

namespace {

void ExpectVector(const K3DVector &expected, const K3DVector &got)
{
    EXPECT_EQ(expected.x, got.x);
    EXPECT_EQ(expected.y, got.y);
    EXPECT_EQ(expected.z, got.z);
}

class SubCompInstanceTest : public items_test::ItemsFixture
{
protected:
    void SetUp() override
    {
        ItemsFixture::SetUp();
        nolvix_test::RegisterCountingController(m_manager);
        SubCompositionTally() = nolvix_test::CompositionTally();
    }
    // "main" with the sub-composition items "sub" and "sub2" (both showing
    // nothing themselves) and "inst" with the parameters; "child" has 20
    // frames, so that a lent instance ends after about 21 steps.
    void PlayInstance(const std::wstring &strParameters, const std::wstring &strSubParameters = L"")
    {
        const std::wstring strSub =
            L"<ref_composition value=\"child\"/><comp_visible value=\"false\"/>" + strSubParameters;
        Play(nolvix_test::SceneDocument(
            nolvix_test::CompositionElement(L"main", 1000, 60, L"",
                                            SubCompositionElement(L"sub", strSub) +
                                                SubCompositionElement(L"sub2", strSub) +
                                                L"<subcomp_instance id=\"inst\"><sub_comp value=\"sub\"/>" +
                                                strParameters + L"</subcomp_instance>") +
            nolvix_test::CountedComposition(L"child", 20, 60)));
    }
    template <class T> T *Find(const wchar_t *pwszId)
    {
        SC::ItemSerializer *pItem = Comp().FindItemInScope(pwszId);
        return pItem != nullptr ? static_cast<T *>(pItem->DynamicCast(&T::m_RuntimeClass)) : nullptr;
    }
    Sub *Target(const wchar_t *pwszId = L"sub") { return Find<Sub>(pwszId); }
    Inst *Item() { return Find<Inst>(L"inst"); }
};

TEST_F(SubCompInstanceTest, WithoutRecreationTheInstancePlaysOnceUntilARestart)
{
    PlayInstance(L"");
    Inst *pInst = Item();
    ASSERT_NE(nullptr, pInst);
    EXPECT_EQ(Target(), pInst->GetTarget());
    SC::Composition *pHeld = pInst->GetHeldInstance();
    ASSERT_NE(nullptr, pHeld);
    EXPECT_EQ(1u, Target()->GetInstanceCount());
    m_run->Step(60);
    EXPECT_EQ(nullptr, pInst->GetHeldInstance());
    EXPECT_EQ(0u, Target()->GetInstanceCount());
    EXPECT_EQ(1u, pInst->GetCreationCount());
    // A restart makes it again.
    pInst->LateUpdateControllers(0.0, SC::Composition::modeInitial);
    EXPECT_NE(nullptr, pInst->GetHeldInstance());
    EXPECT_EQ(1u, pInst->GetCreationCount());
}

TEST_F(SubCompInstanceTest, ARecreateLimitOfTwoMakesTheInstanceThreeTimes)
{
    PlayInstance(L"<recreate_limit value=\"2\"/>");
    Inst *pInst = Item();
    ASSERT_NE(nullptr, pInst);
    EXPECT_EQ(2, pInst->GetParameterInteger(Inst::paramRecreateLimit));
    m_run->Step(200);
    EXPECT_EQ(3u, pInst->GetCreationCount());
    EXPECT_EQ(nullptr, pInst->GetHeldInstance());
    // Pooled and reused: one instance was built from the document for
    // each target (made, then hidden into its pool).
    EXPECT_EQ(2, SubCompositionTally().nCreated);
}

TEST_F(SubCompInstanceTest, SwitchingCreateOffKeepsOrReleasesTheInstance)
{
    for (bool fForce : {false, true})
    {
        SCOPED_TRACE(fForce);
        PlayInstance(fForce ? L"<force_release value=\"true\"/>" : L"");
        Inst *pInst = Item();
        SC::Composition *pHeld = pInst->GetHeldInstance();
        ASSERT_NE(nullptr, pHeld);
        pInst->SetParameterBool(Inst::paramCreate, false);
        m_run->Step(2);
        if (fForce)
        {
            EXPECT_EQ(nullptr, pInst->GetHeldInstance());
            EXPECT_EQ(0u, Target()->GetInstanceCount());
        }
        else
        {
            EXPECT_EQ(pHeld, pInst->GetHeldInstance());
            EXPECT_TRUE(pHeld->IsPlaying());
        }
    }
}

TEST_F(SubCompInstanceTest, TrackingFollowsTheItemsPlaceAndColour)
{
    for (bool fTrack : {false, true})
    {
        SCOPED_TRACE(fTrack);
        PlayInstance(std::wstring(L"<position value=\"1 2 3\"/><transparency value=\"0.25\"/><track_pos value=\"") +
                     (fTrack ? L"true" : L"false") + L"\"/>");
        Inst *pInst = Item();
        SC::Composition *pHeld = pInst->GetHeldInstance();
        ASSERT_NE(nullptr, pHeld);
        ExpectVector(K3DVector(1, 2, 3), pHeld->GetItemRecord()->m_vLocal);
        // Moved, turned a quarter and zoomed by 2 about z.
        pInst->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(4, 5, 6));
        pInst->SetParameterMatrix(SC::CommonSerializer::paramRotation, K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1));
        pInst->SetParameterVector(SC::CommonSerializer::paramZoom, K3DVector(2, 2, 2));
        m_run->Step(1);
        const K3DSceneSpaceInfo *pRecord = pHeld->GetItemRecord();
        if (!fTrack)
        {
            ExpectVector(K3DVector(1, 2, 3), pRecord->m_vLocal);
            continue;
        }
        K3DMatrix m;
        K3DVector p;
        Target()->RelativeTransform(m, p, pInst);
        ExpectVector(p, pRecord->m_vLocal);
        EXPECT_NEAR(4.0, p.x, 1e-12);
        EXPECT_NEAR(-2.0, pRecord->m_matLocal.m01, 1e-12);
        EXPECT_NEAR(2.0, pRecord->m_matLocal.m10, 1e-12);
        EXPECT_NEAR(1.0, pHeld->GetRotation().m10, 1e-12);
        EXPECT_NEAR(2.0, pHeld->GetZoom().x, 1e-12);
        Color3D color;
        static_cast<K3DSceneItem *>(pInst)->GetColor(color);
        EXPECT_EQ(color.rgbMul, pRecord->m_color.rgbMul);
        EXPECT_EQ(255 - (int32_t)(color.rgbMul >> 24), pRecord->m_nTransparency);
        EXPECT_EQ(64, pRecord->m_nTransparency);
    }
}

TEST_F(SubCompInstanceTest, ANewTargetStopAndFinishGiveTheInstanceBack)
{
    PlayInstance(L"");
    Inst *pInst = Item();
    ASSERT_NE(nullptr, pInst->GetHeldInstance());
    pInst->SetParameterString(Inst::paramSubComp, L"sub2");
    EXPECT_EQ(0u, Target()->GetInstanceCount());
    EXPECT_EQ(Target(L"sub2"), pInst->GetTarget());
    // The count made with the old target still holds until a restart.
    m_run->Step(1);
    EXPECT_EQ(0u, Target(L"sub2")->GetInstanceCount());
    for (const wchar_t *pwszCommand : {L"StopItem", L"FinishItem"})
    {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(pwszCommand)));
        pInst->LateUpdateControllers(0.0, SC::Composition::modeInitial);
        ASSERT_NE(nullptr, pInst->GetHeldInstance());
        pInst->SendCommand(pwszCommand, 0, 0, 0);
        EXPECT_EQ(nullptr, pInst->GetHeldInstance());
        EXPECT_EQ(0u, Target(L"sub2")->GetInstanceCount());
    }
    // A path to an item that is no sub-composition item lends nothing.
    pInst->SetParameterString(Inst::paramSubComp, L"inst");
    EXPECT_EQ(nullptr, pInst->GetTarget());
    pInst->LateUpdateControllers(0.0, SC::Composition::modeInitial);
    EXPECT_EQ(nullptr, pInst->GetHeldInstance());
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(pInst->GetParameterOptions(Inst::paramSubComp, options));
    ASSERT_EQ(2u, options.GetLength());
    EXPECT_STREQ(L"sub", options.GetAt(0)->GetBuffer());
    EXPECT_STREQ(L"sub2", options.GetAt(1)->GetBuffer());
    EXPECT_FALSE(pInst->IsParameterEnabled(7));
    EXPECT_FALSE(pInst->IsParameterEnabled(18));
    EXPECT_TRUE(pInst->IsParameterEnabled(6));
    EXPECT_TRUE(pInst->IsParameterEnabled(Inst::paramRecreateLimit));
}

// A deleted item's instance goes back to its target, which would otherwise
// play and draw it for ever.
TEST_F(SubCompInstanceTest, DeletingTheItemGivesItsInstanceBack)
{
    for (bool fPool : {true, false})
    {
        SCOPED_TRACE(fPool);
        PlayInstance(L"", fPool ? L"" : L"<pool_instance value=\"false\"/>");
        Sub *pTarget = Target();
        ASSERT_NE(nullptr, Item()->GetHeldInstance());
        ASSERT_EQ(1u, pTarget->GetInstanceCount());
        ASSERT_EQ(0, Comp().DeleteChild(&Comp(), Item()));
        EXPECT_EQ(0u, pTarget->GetInstanceCount());
        EXPECT_EQ(fPool ? 1u : 0u, pTarget->GetPoolCount());
        m_run->Step(1);
        EXPECT_EQ(0u, pTarget->GetAwaitingDeletionCount());
    }
    m_run.reset();
    EXPECT_EQ(SubCompositionTally().nCreated, SubCompositionTally().nDeleted);
}

// "main" shows "child" through "sub", and "child" holds an instance item
// that reaches "sub" by its path from the root: each instance of "child"
// would ask "sub" for another one while "sub" is still making it.  That
// request gets none, so the nesting ends (without it the stack overflows).
TEST_F(SubCompInstanceTest, AnInstanceAskedForWhileItsItemMakesOneGetsNone)
{
    Play(nolvix_test::SceneDocument(
        nolvix_test::CompositionElement(L"main", 1000, 60, L"",
                                        SubCompositionElement(L"sub", L"<ref_composition value=\"child\"/>")) +
        nolvix_test::CountedComposition(L"child", 20, 60, L"",
                                        L"<subcomp_instance id=\"inst\"><sub_comp value=\"\\sub\"/>"
                                        L"<create value=\"true\"/></subcomp_instance>")));
    Sub *pTarget = Target();
    ASSERT_NE(nullptr, pTarget);
    ASSERT_NE(nullptr, pTarget->GetMainInstance());
    for (int i = 0; i < 30; ++i)
        m_run->Step(1);
    EXPECT_GE(SubCompositionTally().nCreated, 1);
    EXPECT_LE(SubCompositionTally().nCreated, 64);
    m_run.reset();
    EXPECT_EQ(SubCompositionTally().nCreated, SubCompositionTally().nDeleted);
}

} // namespace
