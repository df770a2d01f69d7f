// The dynamic model item, its pose track and bone IK track and the inertial
// poser: parameters, model loading and marker colliders, the posing order,
// the solve's inputs and the inertial simulation, on a three-bone arm.
#include "tests/threed_items/items_fixture.h"

#include "tests/support/threed_items/arm_model.h"

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_dynamic_model_serializer.h"
#include "threed/items/k3d_inertial_pose_controller.h"
#include "threed/items/k3d_pose_track_controllers.h"
#include "tests/threed_items/arm_pose_reference.h"
#include "tests/threed_items/inertial_reference.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using KovaraGL::K3DDynamicModelSerializer;
using KovaraGL::K3DInertialPoseController;
using KovaraGL::K3DModelBoneSpace;
using KovaraGL::K3DModelBuffer;
using KovaraGL::K3DSceneComposer;
typedef K3DDynamicModelSerializer::PoseTrack PoseTrack;
typedef K3DDynamicModelSerializer::IKBoneTrack IKBoneTrack;

const double kPi = nolvix_test::kArmPi;
using nolvix_test::TurnZ;

// The z angle of a bone's local rotation.
double AngleZ(K3DModelBoneSpace *pBone)
{
    // For a turn by a about z, m00 is cos a and m10 is sin a, so atan2 gives a back between -pi
    // and pi: a quarter turn has 0 and 1 there and reads as pi / 2. A factor common to both
    // cancels out.
    const K3DMatrix m = pBone->GetLocalMatrix();
    return std::atan2(m.m10, m.m00);
}

// Compares without a tolerance, which suits values the item has already clamped and rounded to
// whole numbers.
void ExpectVector(const K3DVector &expected, const K3DVector &actual)
{
    EXPECT_EQ(expected.x, actual.x);
    EXPECT_EQ(expected.y, actual.y);
    EXPECT_EQ(expected.z, actual.z);
}

// The id "arm" is what Item() looks up later. Both arguments are put in as markup, so the caller
// has to pass well-formed elements.
std::wstring ArmDocument(const std::wstring &strItemChildren, const std::wstring &strControllers = L"")
{
    return items_test::Document(L"", L"<dynamic_model id=\"arm\">" + strItemChildren + L"<controllers>" +
                                         strControllers + L"</controllers></dynamic_model>");
}

// The solve's inputs instead of the solve.
class RecordingIKTrack : public IKBoneTrack
{
public:
    // One entry per call of Solve, holding the joint count asked for. Empty after a posing means
    // that the track stopped before the solve. A test with several posings has to clear it in
    // between, as the class does not.
    std::vector<uint32_t> m_joints;

protected:
    // Moves no bone, so the angles read after a posing come from the track's restoring step alone.
    void Solve(K3DModelBoneSpace *, const K3DVector &, uint32_t nJoints) override { m_joints.push_back(nJoints); }
};

// PlayArm, or the same steps in the test itself, has to run first: it sets m_pItem, which Bone,
// Pose and Add use without a check. A test then sets parameters or bones directly and calls Pose
// to see the outcome.
class DynamicModelTest : public items_test::ItemsFixture
{
protected:
    // Plays the document with the arm asset "arm" (and "b_other", "a_more",
    // "a" for the option lists), then loads the item's model.
    void PlayArm(const std::wstring &strItemChildren, const std::wstring &strControllers = L"")
    {
        // The document is played before the asset exists, so its model name finds nothing yet. The
        // AttachControllers call at the end of this method is what loads the model once the
        // records are in.
        Play(ArmDocument(strItemChildren, strControllers));
        K3DSceneComposer::ResourceAssets &assets = m_run->Composer().GetAssets();
        // The ids go in out of alphabetical order; the option list test expects them back as a,
        // a_more, arm, b_other.
        for (const wchar_t *pwszId : {L"arm", L"b_other", L"a_more", L"a"})
        {
            // Three of the four records serve just for their names, so an empty buffer does for
            // them. The buffers go to the asset records and are not deleted here.
            K3DModelBuffer *pModel = std::wstring(pwszId) == L"arm" ? nolvix_test::NewArmModel() : new K3DModelBuffer;
            // A failed ASSERT leaves this method with a plain return, which is why it has to stay
            // void.
            ASSERT_EQ(0, assets.AddRecord(pwszId, nolvix_test::AsAssetObject(pModel), L"model", L"", L"", nullptr));
        }
        m_pItem = Item();
        ASSERT_NE(nullptr, m_pItem);
        (void)m_pItem->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 3);
    }
    K3DDynamicModelSerializer *Item()
    {
        // Null when the scope has no such item. The class handed to DynamicCast has to match the
        // type in the static_cast, which checks nothing at run time.
        K3DSceneComposer::ItemSerializer *pItem = Comp().FindItemInScope(L"arm");
        return pItem != nullptr ? static_cast<K3DDynamicModelSerializer *>(
                                      pItem->DynamicCast(&K3DDynamicModelSerializer::m_RuntimeClass))
                                : nullptr;
    }
    K3DModelBoneSpace *Bone(const wchar_t *pwszName) { return m_pItem->GetEmbeddedModel().FindBone(pwszName); }
    // One posing of the item's model (the pose value, the controllers, the
    // animators).
    void Pose() { m_pItem->ApplyAnimators(m_pItem->GetModelBuffer()); }
    template <class T> T *Add(T *pController)
    {
        // Bind after AddController gives the controller the item's model, so that bone and pose
        // names set later resolve at once. The model therefore has to be loaded before. The caller
        // keeps a plain pointer and does not delete it.
        m_pItem->AddController(pController);
        pController->Bind(m_pItem, m_pItem->GetModelBuffer());
        return pController;
    }

    K3DDynamicModelSerializer *m_pItem = nullptr;
};

TEST_F(DynamicModelTest, ModelLoadingShowsAnInstanceAndReloadsOnlyWhenAsked)
{
    PlayArm(L"<model value=\"arm\"/>");
    K3DModelBuffer *pAsset = m_run->Composer().GetAssets().GetModel(L"arm");
    ASSERT_EQ(&m_pItem->GetEmbeddedModel(), m_pItem->GetModelBuffer());
    EXPECT_EQ(pAsset, m_pItem->GetEmbeddedModel().GetBaseModel());
    ASSERT_NE(nullptr, Bone(L"hand"));
    // The two bones have to be different objects: posing the item must not turn the bones of the
    // shared asset.
    EXPECT_NE(pAsset->FindBone(L"hand"), Bone(L"hand"));
    // PlayArm has already loaded the model, so the checks below look at the change of the counter
    // and not at its value.
    const uint32_t nLoads = m_pItem->GetModelLoadCount();
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramModel, L"arm");
    EXPECT_EQ(nLoads, m_pItem->GetModelLoadCount());
    (void)m_pItem->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 1);
    // The name is the same as before, yet attaching with 1 loads again, where the plain assignment
    // above did not.
    EXPECT_EQ(nLoads + 1, m_pItem->GetModelLoadCount());
    // An unknown name leaves the item without a model; an empty one too.
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramModel, L"missing");
    EXPECT_EQ(nullptr, m_pItem->GetModelBuffer());
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramModel, L"arm");
    // A valid model in between shows that the null after the empty name is new and not left over
    // from "missing".
    EXPECT_NE(nullptr, m_pItem->GetModelBuffer());
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramModel, L"");
    EXPECT_EQ(nullptr, m_pItem->GetModelBuffer());
}

TEST_F(DynamicModelTest, MarkerSelectionRegistersTheCollisionAsOften_AsTheMaskChanges)
{
    PlayArm(L"<model value=\"arm\"/>");
    const struct
    {
        const wchar_t *pwszText;
        // One less than the place in the option list, where "nothing" stands first: "collider" has
        // place 4 and index 3. The mask is 1 << index, so 3 gives 8 and 4 gives 16, and index -1
        // gives 0.
        int32_t nIndex;
        uint32_t nMask;
        // How many collision builds this one assignment causes: one when the mask changes, two
        // when it stays the same, as in the second row.
        uint32_t nBuilds;
    } cases[] = {{L"collider", 3, 8, 1},
                 {L"collider", 3, 8, 2},
                 {L"nothing", -1, 0, 1},
                 {L"effector", 4, 16, 1},
                 {L"bogus", -1, 0, 1}};
    // The rows run on the same item and depend on their order: the second "collider" counts as a
    // repeat because the first row has set mask 8.
    for (const auto &c : cases)
    {
        const uint32_t nBefore = m_pItem->GetCollisionBuildCount();
        m_pItem->SetParameterString(K3DDynamicModelSerializer::paramMarkerCollision, c.pwszText);
        EXPECT_EQ(c.nIndex, m_pItem->GetMarkerIndex()) << c.pwszText;
        EXPECT_EQ(c.nMask, m_pItem->GetCollisionKinds()) << c.pwszText;
        EXPECT_EQ(c.nBuilds, m_pItem->GetCollisionBuildCount() - nBefore) << c.pwszText;
        // An unknown name is not kept: "bogus" ends at index -1 and reads back as "nothing".
        EXPECT_STREQ(c.nIndex < 0 ? L"nothing" : c.pwszText,
                     m_pItem->GetParameterString(K3DDynamicModelSerializer::paramMarkerCollision));
    }
}

TEST_F(DynamicModelTest, ColoursTransparencyAndOptionLists)
{
    PlayArm(L"<model value=\"arm\"/>");
    // Channels are rounded to whole numbers and held within 0 to 255: 300 becomes 255, -4 becomes
    // 0 and 127.6 becomes 128.
    m_pItem->SetParameterVector(K3DDynamicModelSerializer::paramBorderColor, K3DVector(300, -4, 127.6));
    K3DVector v;
    m_pItem->GetParameterVector(v, K3DDynamicModelSerializer::paramBorderColor);
    ExpectVector(K3DVector(255, 0, 128), v);
    // A NaN channel has to end as 0 and an infinite one as 255, so neither reaches the conversion
    // to an integer unchecked.
    m_pItem->SetParameterVector(K3DDynamicModelSerializer::paramBorderColor, K3DVector(NAN, INFINITY, 1));
    m_pItem->GetParameterVector(v, K3DDynamicModelSerializer::paramBorderColor);
    ExpectVector(K3DVector(0, 255, 1), v);
    // Transparency is held in 256ths: 0.5 is stored as 128 and reads back as exactly 0.5. The next
    // value, 1.2, stops at 256.
    m_pItem->SetParameterReal(K3DSceneComposer::CommonSerializer::paramTransparency, 0.5);
    EXPECT_EQ(128u, (uint32_t)m_pItem->GetInfo().m_nTransparency);
    EXPECT_EQ(0.5, m_pItem->GetParameterReal(K3DSceneComposer::CommonSerializer::paramTransparency));
    m_pItem->SetParameterReal(K3DSceneComposer::CommonSerializer::paramTransparency, 1.2);
    EXPECT_EQ(256u, (uint32_t)m_pItem->GetInfo().m_nTransparency);
    m_pItem->SetParameterReal(K3DDynamicModelSerializer::paramBorderThicknessA, 0.25);
    EXPECT_EQ(0.25, m_pItem->GetParameterReal(K3DDynamicModelSerializer::paramBorderThicknessA));

    // Copies the list into a vector of strings, so that one comparison checks length, order and
    // content together.
    auto options = [this](int nIndex) {
        KSystem::KObjectArray<KSystem::KString> list;
        EXPECT_TRUE(m_pItem->GetParameterOptions(nIndex, list));
        std::vector<std::wstring> out;
        for (uint32_t i = 0; i < list.GetLength(); ++i)
            out.push_back(KovaraGL::ComposerText(*list.GetAt(i)));
        return out;
    };
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"a_more", L"arm", L"b_other"}),
              options(K3DDynamicModelSerializer::paramModel));
    EXPECT_EQ(
        (std::vector<std::wstring>{L"nothing", L"position", L"bone_collider", L"collision", L"collider", L"effector"}),
        options(K3DDynamicModelSerializer::paramMarkerCollision));
    EXPECT_EQ((std::vector<std::wstring>{L"bend", L"wave"}), options(K3DDynamicModelSerializer::paramPose));
    EXPECT_STREQ(L"モデル設定", m_pItem->GetParameterGroupName(1));
    EXPECT_STREQ(L"輪郭描画設定", m_pItem->GetParameterGroupName(2));
    EXPECT_FALSE(m_pItem->IsParameterEnabled(9));
    EXPECT_FALSE(m_pItem->IsParameterEnabled(10));
}

TEST_F(DynamicModelTest, AnUnknownVariantTargetKeepsTheItemInvisibleAndIsReported)
{
    PlayArm(L"<model value=\"arm\"/><visible value=\"true\"/>");
    EXPECT_TRUE(m_pItem->IsItemVisible());
    // The visible parameter keeps its true while the item counts as invisible, so the unresolved
    // target is a second condition beside it and does not overwrite the user's setting.
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramVariantTarget, L"nowhere");
    EXPECT_FALSE(m_pItem->IsItemVisible());
    EXPECT_TRUE(m_pItem->GetParameterBool(K3DSceneComposer::CommonSerializer::paramVisible));
    EXPECT_NE(0u, m_pItem->GetExtraClasses() & K3DDynamicModelSerializer::updateVariantDrawing);
    // The mask picks out the one bit of the result that reports the unresolved target; other bits
    // are left out of the check.
    EXPECT_EQ(2, m_pItem->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 2) & 2);
    // An empty name means no target, so the item shows again from the kept visible parameter, and
    // the report bit goes away.
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramVariantTarget, L"");
    EXPECT_TRUE(m_pItem->IsItemVisible());
    EXPECT_EQ(0, m_pItem->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 2) & 2);
}

TEST_F(DynamicModelTest, ARewindResetsTheBoneSimulation)
{
    PlayArm(L"<model value=\"arm\"/>");
    m_pItem->AddPhysicsTime(40);
    // An ordinary late update has to leave the collected time alone. The rewind is the call with 0
    // and 3 below, which clears it and marks the reset as pending.
    m_pItem->LateUpdateControllers(10, 1);
    EXPECT_EQ(40u, m_pItem->GetPhysicsTime());
    m_pItem->LateUpdateControllers(0, 3);
    EXPECT_EQ(0u, m_pItem->GetPhysicsTime());
    EXPECT_TRUE(m_pItem->IsPhysicsResetPending());
}

TEST_F(DynamicModelTest, ThePoseParameterAppliesAThenBByMix)
{
    PlayArm(L"<model value=\"arm\"/><pose value=\"bend\"/>");
    ASSERT_NE(nullptr, m_pItem->GetModelBuffer());
    K3DSceneComposer::PoseValue value;
    m_pItem->GetParameterPose(value, K3DDynamicModelSerializer::paramPose);
    ASSERT_NE(nullptr, value.m_pPoseA);
    EXPECT_EQ(nullptr, value.m_pPoseB);
    Pose();
    EXPECT_NEAR(kPi / 2, AngleZ(Bone(L"fore")), 1e-9);
    EXPECT_NEAR(0, AngleZ(Bone(L"hand")), 1e-9);
    // With one pose the value reads back as its bare name, without the numbers of the two-pose
    // form used below.
    EXPECT_STREQ(L"bend", m_pItem->GetParameterString(K3DDynamicModelSerializer::paramPose));
    // B at half its weight over A's result.
    m_pItem->SetParameterString(K3DDynamicModelSerializer::paramPose, L"bend,0.000,wave,0.000,0.500");
    Pose();
    EXPECT_NEAR(kPi / 2, AngleZ(Bone(L"fore")), 1e-9);
    // The hand was still at 0 after the first posing, so half of wave's quarter turn gives pi / 4,
    // while fore keeps bend's full turn.
    EXPECT_NEAR(kPi / 4, AngleZ(Bone(L"hand")), 1e-9);
}

TEST_F(DynamicModelTest, PosingsMatchTheForwardKinematicsReference)
{
    // Three posings from rest by the pose value alone, then by a pose
    // value and a half-weight pose track, against numpy's transcription
    // (tools/gen_arm_pose_reference.py): the blends accumulate from one
    // posing to the next.
    PlayArm(L"<model value=\"arm\"/>");
    // This order is the bone index of the reference table, so it must not be changed alone.
    const wchar_t *const bones[3] = {L"upper", L"fore", L"hand"};
    for (int c = 0; c < arm_pose_reference::kCases; ++c)
    {
        // The bones go back to no rotation before a case, as a posing blends over what the last
        // one left.
        for (const wchar_t *pwszBone : bones)
            Bone(pwszBone)->SetLocalMatrix(K3DMatrix(1, 1, 1));
        if (c == 0)
            m_pItem->SetParameterString(K3DDynamicModelSerializer::paramPose, L"wave,0.000,bend,0.000,0.500");
        else
        {
            m_pItem->SetParameterString(K3DDynamicModelSerializer::paramPose, L"bend");
            // The track stays on the item after this case. A case that is to run by the pose value
            // alone therefore has to come before this branch.
            PoseTrack *pTrack = Add(new PoseTrack);
            pTrack->SetParameterString(PoseTrack::paramPose, L"wave");
            pTrack->SetParameterReal(PoseTrack::paramBlendWeight, 0.5);
        }
        for (int k = 0; k < arm_pose_reference::kPosings; ++k)
        {
            Pose();
            // The posing works on local matrices; the comparison is of model-space transforms, so
            // they are brought up to date first.
            m_pItem->GetEmbeddedModel().UpdateBoneMatrices();
            for (int b = 0; b < arm_pose_reference::kBones; ++b)
            {
                const double *want = arm_pose_reference::kTransforms[c][k][b];
                K3DMatrix m;
                K3DVector p;
                Bone(bones[b])->GetModelTransform(m, p);
                // Nine matrix values row by row, then the position. The table holds its twelve
                // numbers in the same order.
                const double got[12] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22, p.x, p.y, p.z};
                for (int i = 0; i < 12; ++i)
                    EXPECT_NEAR(want[i], got[i], 1e-5) << "case " << c << " posing " << k << " bone " << b << " " << i;
            }
        }
    }
}

TEST_F(DynamicModelTest, PoseTrackBlendsByItsWeight)
{
    PlayArm(L"<model value=\"arm\"/>");
    const struct
    {
        double rWeight;
        // Bend turns fore by pi / 2, so the angle from rest is the weight times that: 0.5 gives pi
        // / 4.
        double rFore;
    } cases[] = {{0.0, 0.0}, {0.5, kPi / 4}, {1.0, kPi / 2}};
    PoseTrack *pTrack = Add(new PoseTrack);
    pTrack->SetParameterString(PoseTrack::paramPose, L"bend");
    ASSERT_NE(nullptr, pTrack->GetPoseValue().m_pPoseA);
    for (const auto &c : cases)
    {
        // Without this reset a row would start from the angle the row before it left, since blends
        // add up over posings.
        Bone(L"fore")->SetLocalMatrix(K3DMatrix(1, 1, 1));
        pTrack->SetParameterReal(PoseTrack::paramBlendWeight, c.rWeight);
        Pose();
        EXPECT_NEAR(c.rFore, AngleZ(Bone(L"fore")), 1e-9) << c.rWeight;
        EXPECT_NEAR(0, AngleZ(Bone(L"hand")), 1e-9);
    }
    // A disabled track does nothing.
    Bone(L"fore")->SetLocalMatrix(K3DMatrix(1, 1, 1));
    // The flag is added to the present ones, so the track's other flags stay as they were.
    pTrack->SetFlags(pTrack->GetFlags() | K3DSceneComposer::Controller::flagDisabled);
    Pose();
    EXPECT_NEAR(0, AngleZ(Bone(L"fore")), 1e-9);
    KSystem::KObjectArray<KSystem::KString> list;
    EXPECT_TRUE(pTrack->GetParameterOptions(PoseTrack::paramPose, list));
    EXPECT_EQ(2u, list.GetLength());
}

TEST_F(DynamicModelTest, PoseNamesUnknownBeforeTheModelResolveOnAttach)
{
    Play(ArmDocument(L"<model value=\"arm\"/>", L"<pose_track id=\"t\"><pose value=\"wave\"/></pose_track>"));
    m_pItem = Item();
    ASSERT_NE(nullptr, m_pItem);
    PoseTrack *pTrack = Controller<PoseTrack>(L"t", m_pItem);
    ASSERT_NE(nullptr, pTrack);
    EXPECT_EQ(nullptr, pTrack->GetPoseValue().m_pPoseA);
    // The track keeps the name although it found no pose; that text is what the later attach
    // resolves.
    EXPECT_STREQ(L"wave", pTrack->GetParameterString(PoseTrack::paramPose));
    ASSERT_EQ(0, m_run->Composer().GetAssets().AddRecord(L"arm", nolvix_test::AsAssetObject(nolvix_test::NewArmModel()),
                                                         L"model", L"", L"", nullptr));
    (void)m_pItem->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(&Comp()), 1);
    // No parameter was set again in between: attaching with 1 loads the model and then resolves
    // the kept name.
    EXPECT_NE(nullptr, pTrack->GetPoseValue().m_pPoseA);
    Pose();
    EXPECT_NEAR(kPi / 2, AngleZ(Bone(L"hand")), 1e-9);
}

TEST_F(DynamicModelTest, BoneIKTrackRestoresThenAsksTheSolve)
{
    PlayArm(L"<model value=\"arm\"/>");
    RecordingIKTrack *pTrack = Add(new RecordingIKTrack);
    pTrack->SetParameterString(IKBoneTrack::paramBoneId, L"hand");
    const struct
    {
        const wchar_t *pwszCase;
        const wchar_t *pwszBone;
        double rIKWeight;
        double rStability;
        int32_t nJoints;
        // Solve asked for (-1: not at all), the z angles of upper and fore
        // after the restoring from a quarter turn each.
        int32_t nSolveJoints;
        // Both start at pi / 2, and stability 0.5 takes a bone halfway back to rest, to pi / 4.
        // The hand's parent fore is restored even for 0 joints; one joint adds upper. Stability
        // 0.001 counts as no restoring, and a tiny weight or an unknown bone stops the track
        // before both steps.
        double rUpper, rFore;
    } cases[] = {
        {L"ik_weight 1e-8", L"hand", 1e-8, 0.5, 1, -1, kPi / 2, kPi / 2},
        {L"stability 0.001", L"hand", 1.0, 0.001, 1, 1, kPi / 2, kPi / 2},
        {L"one joint", L"hand", 1.0, 0.5, 1, 1, kPi / 4, kPi / 4},
        {L"no joints", L"hand", 1.0, 0.5, 0, 0, kPi / 2, kPi / 4},
        // A negative count from a document asks for no joints.
        {L"negative", L"hand", 1.0, 0.5, -3, 0, kPi / 2, kPi / 4},
        {L"unknown bone", L"finger", 1.0, 0.5, 1, -1, kPi / 2, kPi / 2},
    };
    for (const auto &c : cases)
    {
        // A posing changes these bones, so each row sets them afresh.
        Bone(L"upper")->SetLocalMatrix(K3DMatrix(TurnZ(kPi / 2)));
        Bone(L"fore")->SetLocalMatrix(K3DMatrix(TurnZ(kPi / 2)));
        pTrack->m_joints.clear();
        pTrack->SetParameterString(IKBoneTrack::paramBoneId, c.pwszBone);
        pTrack->SetParameterReal(IKBoneTrack::paramIKWeight, c.rIKWeight);
        pTrack->SetParameterReal(IKBoneTrack::paramBoneStability, c.rStability);
        pTrack->SetParameterInteger(IKBoneTrack::paramEffectJoints, c.nJoints);
        Pose();
        // The vector comparison also demands exactly one call of the solve in a posing. A count of
        // 0 still asks for it.
        if (c.nSolveJoints < 0)
            EXPECT_TRUE(pTrack->m_joints.empty()) << c.pwszCase;
        else
            EXPECT_EQ(std::vector<uint32_t>{(uint32_t)c.nSolveJoints}, pTrack->m_joints) << c.pwszCase;
        EXPECT_NEAR(c.rUpper, AngleZ(Bone(L"upper")), 1e-9) << c.pwszCase;
        EXPECT_NEAR(c.rFore, AngleZ(Bone(L"fore")), 1e-9) << c.pwszCase;
    }
    // The negative count is raised to 0 when it is stored, so it reads back as 0 and not as -7.
    pTrack->SetParameterInteger(IKBoneTrack::paramEffectJoints, -7);
    EXPECT_EQ(0, pTrack->GetParameterInteger(IKBoneTrack::paramEffectJoints));
    // The bone names in the model's table order.
    KSystem::KObjectArray<KSystem::KString> list;
    EXPECT_TRUE(pTrack->GetParameterOptions(IKBoneTrack::paramBoneId, list));
    ASSERT_EQ(3u, list.GetLength());
    EXPECT_STREQ(L"fore", KovaraGL::ComposerText(*list.GetAt(0)));
    EXPECT_STREQ(L"upper", KovaraGL::ComposerText(*list.GetAt(2)));
}

TEST_F(DynamicModelTest, BoneIKTrackRestoresTowardsTheReferencePose)
{
    PlayArm(L"<model value=\"arm\"/>");
    RecordingIKTrack *pTrack = Add(new RecordingIKTrack);
    pTrack->SetParameterString(IKBoneTrack::paramBoneId, L"hand");
    // No joints leaves fore as the one bone to restore, and stability 1 below takes it the whole
    // way. It starts at 0, so the quarter turn can come from the reference pose alone.
    pTrack->SetParameterInteger(IKBoneTrack::paramEffectJoints, 0);
    pTrack->SetParameterReal(IKBoneTrack::paramBoneStability, 1.0);
    pTrack->SetParameterString(IKBoneTrack::paramRefPose, L"bend");
    Bone(L"fore")->SetLocalMatrix(K3DMatrix(1, 1, 1));
    Pose();
    EXPECT_NEAR(kPi / 2, AngleZ(Bone(L"fore")), 1e-9);
    EXPECT_STREQ(L"bend", pTrack->GetParameterString(IKBoneTrack::paramRefPose));
}

TEST_F(DynamicModelTest, BoneIKTrackReachesAReachableTarget)
{
    PlayArm(L"<model value=\"arm\"/>");
    IKBoneTrack *pTrack = Add(new IKBoneTrack);
    pTrack->SetParameterString(IKBoneTrack::paramBoneId, L"hand");
    pTrack->SetParameterBool(IKBoneTrack::paramHandleTip, true);
    // No restoring, so a posing goes on from where the last one left the arm and the four below
    // come closer step by step.
    pTrack->SetParameterReal(IKBoneTrack::paramBoneStability, 0.0);
    pTrack->SetParameterReal(IKBoneTrack::paramTipBoneWeight, 0.0);
    pTrack->SetParameterInteger(IKBoneTrack::paramEffectJoints, 2);
    const K3DVector target(1.5, 1.5, 0);
    pTrack->SetParameterVector(IKBoneTrack::paramPosition, target);
    for (int i = 0; i < 4; ++i)
        Pose();
    K3DMatrix m;
    K3DVector p;
    Bone(L"hand")->GetModelTransform(m, p);
    K3DVector tip;
    // The point that has to reach the target is the tip: the bone's handle turned into model
    // space, plus the bone's position.
    m.TransformVector(tip, Bone(L"hand")->GetHandle());
    tip += p;
    EXPECT_NEAR(target.x, tip.x, 1e-4);
    EXPECT_NEAR(target.y, tip.y, 1e-4);
    EXPECT_NEAR(target.z, tip.z, 1e-4);
}

TEST_F(DynamicModelTest, InertialTargetCountIsClampedAndKeepsItsDescriptors)
{
    PlayArm(L"<model value=\"arm\"/>");
    K3DInertialPoseController *pPoser = Add(new K3DInertialPoseController);
    const struct
    {
        int32_t nSet;
        // The count is held within 0 and 1024. The rows go down as well as up on the same poser,
        // so the list has to shrink and grow again.
        int32_t nCount;
    } cases[] = {{3, 3}, {1, 1}, {3, 3}, {1000000000, 1024}, {-5, 0}, {1025, 1024}, {0, 0}};
    for (const auto &c : cases)
    {
        pPoser->SetParameterInteger(K3DInertialPoseController::paramTargetCount, c.nSet);
        EXPECT_EQ(c.nCount, pPoser->GetParameterInteger(K3DInertialPoseController::paramTargetCount)) << c.nSet;
        // Five fixed parameters come first, then one name per target, so target k has index 5 + k:
        // three targets give 8 parameters, and index 7 is target_bone2.
        EXPECT_EQ(5 + c.nCount, pPoser->GetParameterCount()) << c.nSet;
    }
    pPoser->SetParameterInteger(K3DInertialPoseController::paramTargetCount, 3);
    EXPECT_STREQ(L"target_bone2", pPoser->GetParameterName(7));
    EXPECT_STREQ(L"ボーン2", pPoser->GetParameterDisplayName(7));
    EXPECT_EQ(7, pPoser->FindParameter(L"target_bone2"));
    // Names are kept per index and resolved at once; an unknown one is
    // skipped.
    pPoser->SetParameterString(5, L"hand");
    pPoser->SetParameterString(6, L"finger");
    EXPECT_EQ(Bone(L"hand"), pPoser->GetTargetBone(0));
    EXPECT_EQ(nullptr, pPoser->GetTargetBone(1));
    EXPECT_STREQ(L"finger", pPoser->GetParameterString(6));
    // A name far past the cap is refused.
    pPoser->SetParameterString(5 + 5000, L"hand");
    // Index 5005 lies beyond 5 + 1024. The name must not make the list grow, so the count stays 3.
    EXPECT_EQ(3u, pPoser->GetTargetCount());
}

// The inertial poser on the arm's hand with the item moved one unit along
// y in one frame.
class InertialTest : public DynamicModelTest
{
protected:
    void SetUpPoser(double rFreeAngle, double rAttenuation)
    {
        PlayArm(L"<model value=\"arm\"/>");
        m_pPoser = Add(new K3DInertialPoseController);
        m_pPoser->SetParameterInteger(K3DInertialPoseController::paramTargetCount, 1);
        m_pPoser->SetParameterString(5, L"hand");
        m_pPoser->SetParameterReal(K3DInertialPoseController::paramFreeAngle, rFreeAngle);
        m_pPoser->SetParameterReal(K3DInertialPoseController::paramAttenuation, rAttenuation);
        // This first posing runs before any turn, so the simulation starts from the unturned item
        // and a later turn counts as motion.
        Pose();
    }
    // The item turned about z by the angle, then a step of dt seconds.
    void TurnAndStep(double rAngle, int32_t msElapsed)
    {
        // The angle replaces the item's rotation and is not added to it: a second call with the
        // same angle is a step without further turning.
        m_pItem->SetParameterMatrix(K3DSceneComposer::CommonSerializer::paramRotation, K3DMatrix(TurnZ(rAngle)));
        m_pItem->ApplyTransform();
        // Advance hands in the elapsed time and the posing after it spends it, so they have to
        // come in this order, after the transform is applied.
        m_pPoser->Advance(nullptr, m_pItem, msElapsed);
        Pose();
    }
    double TipAngle() const
    {
        // The rest direction is +x. The angle away from it comes from the length across x and the
        // part along x, so its sign is lost, but it stays exact near 0, which the 1e-12 check
        // needs.
        const K3DVector &t = m_pPoser->GetState(0)->vTip;
        return std::atan2(std::sqrt(t.y * t.y + t.z * t.z), t.x);
    }

    K3DInertialPoseController *m_pPoser = nullptr;
};

TEST_F(InertialTest, NoElapsedTimeShowsTheLastResult)
{
    SetUpPoser(30, 0.2);
    TurnAndStep(0.5, 16);
    const K3DMatrix last = Bone(L"hand")->GetLocalMatrix();
    // Spoils the bone, so the values below can match just when the posing writes the last result
    // back. No time has passed, so nothing is computed anew and the comparison is exact.
    Bone(L"hand")->SetLocalMatrix(K3DMatrix(TurnZ(1.0)));
    Pose();
    const K3DMatrix shown = Bone(L"hand")->GetLocalMatrix();
    EXPECT_EQ(last.m00, shown.m00);
    EXPECT_EQ(last.m10, shown.m10);
    EXPECT_EQ(last.m21, shown.m21);
    EXPECT_EQ(0.0, m_pPoser->GetAccumulatedTime());
}

TEST_F(InertialTest, ATurnSwingsTheTipWithinTheCone)
{
    SetUpPoser(10, 0.2);
    TurnAndStep(0.8, 16);
    TurnAndStep(0.8, 16);
    EXPECT_GT(TipAngle(), 1e-4);
    // The item turns by 0.8, about 46 degrees, far more than the 10 degrees allowed, so the limit
    // has to act. The tip must also stay a unit vector afterwards.
    EXPECT_LE(TipAngle(), 10 * kPi / 180 + 1e-9);
    EXPECT_NEAR(1.0, m_pPoser->GetState(0)->vTip.InnerProduct(m_pPoser->GetState(0)->vTip), 1e-9);
    // A rewind resets the simulation at the next step.
    m_pPoser->LateAdvance(m_pItem, 0, 3);
    // LateAdvance merely marks the reset; the next posing carries it out and puts the tip back on
    // its rest direction.
    EXPECT_TRUE(m_pPoser->IsResetPending());
    Pose();
    EXPECT_FALSE(m_pPoser->IsResetPending());
    EXPECT_NEAR(0, TipAngle(), 1e-12);
}

TEST_F(InertialTest, ZeroFreeAngleKeepsTheTipOnTheRestDirection)
{
    SetUpPoser(0, 0.2);
    // The angles 0.3, 0.6, 0.9 and 1.2 turn the item further in each step, so the tip is pushed
    // every time and still has no room to leave.
    for (int i = 0; i < 4; ++i)
        TurnAndStep(0.3 * (i + 1), 16);
    EXPECT_NEAR(0, TipAngle(), 1e-9);
}

TEST_F(InertialTest, FullAttenuationStopsAllMotion)
{
    SetUpPoser(30, 1.0);
    TurnAndStep(0.8, 16);
    const K3DVector &u = m_pPoser->GetState(0)->vVelocity;
    EXPECT_EQ(0.0, u.x);
    EXPECT_EQ(0.0, u.y);
    EXPECT_EQ(0.0, u.z);
}

TEST_F(InertialTest, StepsMatchTheTranscriptionOfTheBoneStep)
{
    // The item turned once, then 60 steps, against numpy's transcription of
    // the bone step (tools/gen_inertial_reference.py).
    SetUpPoser(inertial_reference::kFreeAngle, inertial_reference::kAttenuation);
    m_pPoser->SetParameterReal(K3DInertialPoseController::paramHardness, inertial_reference::kHardness);
    m_pPoser->SetParameterReal(K3DInertialPoseController::paramEffect, inertial_reference::kEffect);
    for (int k = 0; k < inertial_reference::kSteps; ++k)
    {
        TurnAndStep(inertial_reference::kTurn, inertial_reference::kStepMs);
        const double *want = inertial_reference::kResults[k];
        const K3DVector &t = m_pPoser->GetState(0)->vTip;
        const K3DMatrix m = Bone(L"hand")->GetLocalMatrix();
        const double got[12] = {t.x, t.y, t.z, m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
        // ASSERT stops at the first difference, as later steps build on this one and would differ
        // too.
        for (int i = 0; i < 12; ++i)
            ASSERT_NEAR(want[i], got[i], 1e-5) << "step " << k << " value " << i;
    }
}

TEST_F(InertialTest, NoTargetsKeepNoTime)
{
    PlayArm(L"<model value=\"arm\"/>");
    K3DInertialPoseController *pPoser = Add(new K3DInertialPoseController);
    pPoser->Advance(nullptr, m_pItem, 100);
    // Time handed to a poser without targets is dropped. Otherwise a target added later would
    // start with 100 in one go.
    EXPECT_EQ(0.0, pPoser->GetAccumulatedTime());
    Pose();
    EXPECT_NEAR(0, AngleZ(Bone(L"hand")), 1e-12);
}

} // namespace
