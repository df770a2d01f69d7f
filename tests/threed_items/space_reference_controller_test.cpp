// The space referencer: an item, a space or a bone of the item's model
// re-parented onto a space or a bone named by path, its world placement
// kept; the options, the rewind and the refused references that would make
// the scene graph a loop.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/threed_items/arm_model.h"
#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/items/k3d_space_reference_controller.h"
#include "threed/scene/k3d_scene_model_item.h"

#include <cmath>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef K3DSpaceReferenceController Ref;

namespace {

const wchar_t *const kTurnedSpace = L"<space id=\"s1\"><position value=\"10 20 30\"/>"
                                    L"<rotation value=\"0 -1 0 1 0 0 0 0 1\"/><children>"
                                    L"<space id=\"s2\"><position value=\"1 0 0\"/><children/></space>"
                                    L"</children></space>";

class SpaceReferenceTest : public items_test::ItemsFixture
{
protected:
    // "main" with the turned space s1 (and its child space s2), the arm
    // model item m1 and the children given.
    void PlayWith(const std::wstring &strChildren)
    {
        ASSERT_EQ(0, m_run->LoadText(items_test::Document(
                         L"", std::wstring(kTurnedSpace) +
                                  L"<dynamic_model id=\"m1\"><model value=\"arm\"/><position value=\"-5 0 0\"/>"
                                  L"</dynamic_model>" +
                                  strChildren)));
        ASSERT_EQ(0, m_run->Composer().GetAssets().AddRecord(
                         L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()), L"model", L"", L"", nullptr));
        ASSERT_TRUE(m_run->Create(L"main", 3));
    }
    SC::ItemSerializer *Named(const wchar_t *pwszId) { return Comp().FindItemInScope(pwszId); }
    Ref *ControllerOf(const wchar_t *pwszItem)
    {
        SC::ItemSerializer *pItem = Named(pwszItem);
        return pItem != nullptr ? Controller<Ref>(L"ref", pItem) : nullptr;
    }
    K3DSceneSpace *Space(const wchar_t *pwszId) { return Comp().FindItemByPath(pwszId); }
    K3DSceneItem *SceneItem(const wchar_t *pwszId)
    {
        auto *pCommon = static_cast<SC::ItemCommonSerializer *>(
            Named(pwszId)->DynamicCast(&SC::ItemCommonSerializer::m_RuntimeClass));
        return pCommon->GetBoundItem();
    }
};

std::wstring Referencer(const std::wstring &strRefSpace, const std::wstring &strBone = L"")
{
    return L"<controllers><space_referencer id=\"ref\"><ref_space value=\"" + strRefSpace +
           L"\"/><target_bone value=\"" + strBone + L"\"/></space_referencer></controllers>";
}

void ExpectSamePlacement(const K3DMatrix &m0, const K3DVector &p0, const K3DMatrix &m1, const K3DVector &p1)
{
    const double *a = &m0.m00, *b = &m1.m00;
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9);
    EXPECT_NEAR(p0.x, p1.x, 1e-9);
    EXPECT_NEAR(p0.y, p1.y, 1e-9);
    EXPECT_NEAR(p0.z, p1.z, 1e-9);
}

TEST_F(SpaceReferenceTest, AnItemFollowsTheNamedSpaceWithoutAJumpAndGoesBackWhenCleared)
{
    PlayWith(L"<test_item id=\"it\"><position value=\"1 2 3\"/>" + Referencer(L"s1") + L"</test_item>");
    Ref *pRef = ControllerOf(L"it");
    ASSERT_NE(nullptr, pRef);
    K3DSceneItem *pItem = SceneItem(L"it");
    K3DSceneSpace *pS1 = Space(L"s1");
    ASSERT_NE(nullptr, pS1);
    // The composition's start rewound it (mode 3): under its parent.
    EXPECT_EQ(pItem->GetOwnerSpace(), pItem->GetParentSpace());
    K3DMatrix m0, m1;
    K3DVector p0, p1;
    pItem->GetGlobalTransform(m0, p0);
    pRef->Bind(&Comp());
    EXPECT_EQ(pS1, pItem->GetParentSpace());
    pItem->GetGlobalTransform(m1, p1);
    ExpectSamePlacement(m0, p0, m1, p1);
    // It follows the space from now on.
    static_cast<SC::SpaceSerializer *>(Named(L"s1"))
        ->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(10, 25, 30));
    pItem->GetGlobalTransform(m1, p1);
    EXPECT_NEAR(p0.y + 5.0, p1.y, 1e-9);
    // An empty path puts it back under its parent at the next binding.
    pRef->SetParameterString(Ref::paramRefSpace, L"");
    EXPECT_EQ(pItem->GetOwnerSpace(), pItem->GetParentSpace());
    // A rewind leaves it under its parent with an identity attachment.
    pRef->SetParameterString(Ref::paramRefSpace, L"s1");
    ASSERT_EQ(pS1, pItem->GetParentSpace());
    pRef->LateAdvance(Named(L"it"), 0.0, SC::Composition::modeInitial);
    EXPECT_EQ(pItem->GetOwnerSpace(), pItem->GetParentSpace());
    ExpectSamePlacement(K3DMatrix(1, 1, 1), K3DVector(), pItem->GetBaseMatrix(), pItem->GetBaseOffset());
    // The next playing step binds it again, without a jump (as after the
    // composition's start, which rewinds what attaching bound).
    pItem->GetGlobalTransform(m0, p0);
    m_run->Step(1);
    EXPECT_EQ(pS1, pItem->GetParentSpace());
    pItem->GetGlobalTransform(m1, p1);
    ExpectSamePlacement(m0, p0, m1, p1);
}

TEST_F(SpaceReferenceTest, ATargetBoneIsReparentedInsteadOfTheItem)
{
    PlayWith(L"");
    SC::ItemSerializer *pModel = Named(L"m1");
    Ref *pRef = new Ref;
    pRef->SetId(L"ref");
    pModel->AddController(pRef);
    pRef->SetParameterString(Ref::paramTargetBone, L"fore");
    pRef->SetParameterString(Ref::paramRefSpace, L"s1");
    K3DSceneSpace *pBone = SC::Composition::BoneSpaceOf(pModel, L"fore");
    ASSERT_NE(nullptr, pBone);
    EXPECT_EQ(static_cast<KSystem::KObject *>(pBone), pRef->GetReferencingObject());
    EXPECT_EQ(Space(L"s1"), pBone->GetParentSpace());
    K3DSceneItem *pItem = SceneItem(L"m1");
    EXPECT_EQ(pItem->GetOwnerSpace(), pItem->GetParentSpace());
    // Another bone: the first goes back to its parent.
    K3DSceneSpace *pHand = SC::Composition::BoneSpaceOf(pModel, L"hand");
    pRef->SetParameterString(Ref::paramTargetBone, L"hand");
    EXPECT_EQ(Space(L"s1"), pHand->GetParentSpace());
    EXPECT_NE(Space(L"s1"), pBone->GetParentSpace());
}

TEST_F(SpaceReferenceTest, AReferencedBoneAndTheBonesBelowItFollowTheSpace)
{
    PlayWith(L"");
    SC::ItemSerializer *pModel = Named(L"m1");
    K3DSceneSpace *pBones[3] = {SC::Composition::BoneSpaceOf(pModel, L"upper"),
                                SC::Composition::BoneSpaceOf(pModel, L"fore"),
                                SC::Composition::BoneSpaceOf(pModel, L"hand")};
    K3DMatrix m0[3], m1;
    K3DVector p0[3], p1;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(nullptr, pBones[i]);
        pBones[i]->GetGlobalTransform(m0[i], p0[i]);
    }
    Ref *pRef = new Ref;
    pRef->SetId(L"ref");
    pModel->AddController(pRef);
    pRef->SetParameterString(Ref::paramTargetBone, L"fore");
    pRef->SetParameterString(Ref::paramRefSpace, L"s1");
    ASSERT_EQ(Space(L"s1"), pBones[1]->GetParentSpace());
    // No jump at the binding.
    for (int i = 0; i < 3; ++i)
    {
        pBones[i]->GetGlobalTransform(m1, p1);
        ExpectSamePlacement(m0[i], p0[i], m1, p1);
    }
    // The bone and the one below it move with the space; the one above stays.
    static_cast<SC::SpaceSerializer *>(Named(L"s1"))
        ->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(10, 25, 30));
    for (int i = 0; i < 3; ++i)
    {
        pBones[i]->GetGlobalTransform(m1, p1);
        const K3DVector moved(p0[i].x, p0[i].y + (i == 0 ? 0.0 : 5.0), p0[i].z);
        ExpectSamePlacement(m0[i], moved, m1, p1);
    }
    // Back under its parent bone at the model's place.
    pRef->SetParameterString(Ref::paramRefSpace, L"");
    for (int i = 0; i < 3; ++i)
    {
        pBones[i]->GetGlobalTransform(m1, p1);
        ExpectSamePlacement(m0[i], p0[i], m1, p1);
    }
}

TEST_F(SpaceReferenceTest, TheOptionsNameTheSpacesThenEachBoneOfTheModels)
{
    PlayWith(L"<test_item id=\"it\">" + Referencer(L"") + L"</test_item>");
    Ref *pRef = ControllerOf(L"it");
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(pRef->GetParameterOptions(Ref::paramRefSpace, options));
    K3DModelBuffer *pModel = Named(L"m1")->GetModel();
    ASSERT_NE(nullptr, pModel);
    std::vector<std::wstring> expected = {L"s1", L"s2"};
    for (uint32_t b = 0; b < pModel->GetBoneCount(); ++b)
        expected.push_back(std::wstring(L"m1@") + pModel->GetBoneName(b));
    ASSERT_EQ(5u, expected.size());
    ASSERT_EQ(expected.size(), options.GetLength());
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        EXPECT_EQ(expected[i], options.GetAt(i)->GetBuffer());
    // Bones are offered only to a model item's referencer.
    options.RemoveAll();
    EXPECT_FALSE(pRef->GetParameterOptions(Ref::paramTargetBone, options));
    Ref *pModelRef = new Ref;
    Named(L"m1")->AddController(pModelRef);
    ASSERT_TRUE(pModelRef->GetParameterOptions(Ref::paramTargetBone, options));
    EXPECT_EQ(3u, options.GetLength());
    EXPECT_STREQ(L"参照空間", pRef->GetParameterDisplayName(Ref::paramRefSpace));
    EXPECT_EQ(5u, pRef->GetParameterFlags(Ref::paramTargetBone));
}

// The object itself, a space below it and a bone of the item's own model
// would make every walk over the scene graph loop: refused, reported once,
// the object left under its parent.
TEST_F(SpaceReferenceTest, AReferenceThatWouldCloseALoopIsRefused)
{
    struct Case
    {
        const wchar_t *pwszOwner;
        const wchar_t *pwszPath;
    };
    const Case kCases[] = {{L"s1", L"s1"}, {L"s1", L"s2"}, {L"m1", L"m1@hand"}};
    for (const Case &c : kCases)
    {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.pwszPath)));
        PlayWith(L"");
        nolvix_test::TraceCapture trace;
        Ref *pRef = new Ref;
        pRef->SetId(L"ref");
        Named(c.pwszOwner)->AddController(pRef);
        pRef->SetParameterString(Ref::paramRefSpace, c.pwszPath);
        pRef->Bind(&Comp());
        EXPECT_TRUE(pRef->WasCycleReported());
        size_t nReports = 0;
        for (size_t at = trace.Text().find("space_referencer"); at != std::string::npos;
             at = trace.Text().find("space_referencer", at + 1))
            ++nReports;
        EXPECT_EQ(1u, nReports);
        // Still under its parent, and its placement can be asked.
        KSystem::KObject *pObject = pRef->GetReferencingObject();
        if (auto *pSpace = dynamic_cast<K3DSceneSpace *>(pObject))
        {
            EXPECT_EQ(pSpace->GetOwnerSpace(), pSpace->GetParentSpace());
        }
        if (auto *pItem = dynamic_cast<K3DSceneItem *>(pObject))
        {
            EXPECT_EQ(pItem->GetOwnerSpace(), pItem->GetParentSpace());
        }
        m_run->Step(2);
        K3DMatrix m;
        K3DVector p;
        SceneItem(L"m1")->GetGlobalTransform(m, p);
        EXPECT_NEAR(-5.0, p.x, 1e-9);
    }
}

} // namespace
