// The composer's VR classes over the scripted view producer: the head
// camera, the controller model and its beam, the hand controller's
// pointer, cursor and buttons, and the item set.
#include <gtest/gtest.h>

#include "tests/support/kovaragl/scripted_vr_view_producer.h"
#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/extra/vr/k3d_vr_hand_controller.h"
#include "threed/composer/extra/vr/k3d_vr_item_set_space.h"
#include "threed/composer/k3d_composer_camera.h"
#include "threed/items/k3d_dynamic_camera.h"

#include <cmath>
#include <new>
#include <set>

using namespace KovaraGL;
using nolvix_test::ScriptedVRViewProducer;
using Pose = KGLVRViewProducer::TrackedPose;
using State = KGLVRViewProducer::VRControllerState;

namespace {

Pose MakePose(uint32_t nFlags, double degreesY, float x, float y, float z)
{
    Pose pose;
    KGLVRViewProducer::SetIdentityPose(pose);
    pose.flags = nFlags;
    const double a = degreesY * 3.14159265358979323846 / 180.0;
    pose.rotation = K3DMatrix(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
    pose.x = x;
    pose.y = y;
    pose.z = z;
    return pose;
}

void ExpectVector(const K3DVector &expected, const K3DVector &actual, double tolerance = 1e-5)
{
    EXPECT_NEAR(expected.x, actual.x, tolerance);
    EXPECT_NEAR(expected.y, actual.y, tolerance);
    EXPECT_NEAR(expected.z, actual.z, tolerance);
}

// One frame of the camera's controller: working values from the nominal
// ones, then the controller.
void Frame(K3DDynamicCamera &camera, K3DCameraHMDPosition &hmd)
{
    camera.ResetWorkingValues();
    hmd.ModifyCamera(nullptr, &camera);
}

// Records the pointer events it gets; handles button presses when asked.
class RecordingSprite : public KGLSprite
{
public:
    bool OnMouseMove(double, double, uint64_t nFlags) override
    {
        m_nMoveCode = nFlags;
        return true;
    }
    void OnMouseLeave(uint64_t nFlags) override { m_nLeaveCode = nFlags; }
    bool OnButtonDown(double, double, uint64_t nFlags) override
    {
        m_nDownCode = nFlags;
        return m_bHandles;
    }
    bool OnButtonUp(double, double, uint64_t) override { return m_bHandles; }

    bool m_bHandles = true;
    uint64_t m_nMoveCode = 0, m_nLeaveCode = 0, m_nDownCode = 0;
};

// What a freed canvas's memory holds once something else lives there: any
// call through an old pointer fails the test.
class TripwireSprite : public KGLSprite
{
public:
    bool OnMouseMove(double, double, uint64_t) override
    {
        ADD_FAILURE() << "a freed sprite was moved over";
        return false;
    }
    void OnMouseLeave(uint64_t) override { ADD_FAILURE() << "a freed sprite was left"; }
    KGLSprite *DetachChild(KGLSprite *pChild) override
    {
        ADD_FAILURE() << "a freed sprite lost a child";
        return KGLSprite::DetachChild(pChild);
    }
};

// A hand controller on a standalone model item at the origin, pointing down
// +z, with a panel plane at z = 2 (camera frame = world frame: no scene).
struct HandRig
{
    ScriptedVRViewProducer producer;
    KGLVirtualInput input;
    K3DVRControllerModelSerializer model;
    K3DVRHandController *pHand = new K3DVRHandController();

    HandRig()
    {
        model.AddController(pHand);
        pHand->SetControllerSource(&producer, 0, 0);
        pHand->SetVirtualInput(&input);
        pHand->SetPointerEnabled(true);
        producer.SetControllerRecord(0, 1, 0, 0);
        producer.SetDevicePose(0, MakePose(3, 0, 0, 0, 0));
    }
    void AddPanel(KGLSprite *pSprite, double z)
    {
        K3DVRHandController::PanelRecord record;
        record.pSprite = pSprite;
        record.vPosition = K3DVector(-1, -1, z);
        record.vAxisX = K3DVector(0.01, 0, 0);
        record.vAxisY = K3DVector(0, 0.01, 0);
        pHand->SetPanel(record);
    }
    void Buttons(uint32_t nLow)
    {
        producer.SetControllerRecord(0, 1, nLow, 0);
        pHand->Advance(nullptr, &model, 16);
    }
    std::vector<KGLVirtualInput::InputEvent> Events()
    {
        std::vector<KGLVirtualInput::InputEvent> events;
        KGLVirtualInput::InputEvent event;
        while (input.GetInputEvent(event) == 0)
            events.push_back(event);
        return events;
    }
};

} // namespace

TEST(VRHeadCamera, LevelsAndAppliesTheHeadPoseAndSavesTheCamera)
{
    K3DDynamicCamera camera;
    K3DCameraHMDPosition hmd;
    K3DVector e, t, u;
    // Without a producer: nothing, and no saved camera.
    Frame(camera, hmd);
    EXPECT_FALSE(hmd.GetSavedCamera(e, t, u));
    ExpectVector(K3DVector(0, 0, 0), camera.WorkingPosition());

    ScriptedVRViewProducer producer;
    hmd.SetViewProducer(&producer);
    producer.SetHeadPose(MakePose(3, 0, 0.5f, 0, 0));
    Frame(camera, hmd);
    ASSERT_TRUE(hmd.GetSavedCamera(e, t, u));
    ExpectVector(K3DVector(0, 0, 0), e);
    ExpectVector(K3DVector(0, 0, 1), t);
    // The head moved half a unit along the camera's x axis.
    ExpectVector(K3DVector(0.5, 0, 0), camera.WorkingPosition());
    // One eye-transform pair under the producer.
    EXPECT_EQ(1u, camera.GetEyeTransformCount());
    EXPECT_EQ((uint32_t)(uintptr_t)&producer, camera.GetEyeTransformKeyAt(0));
    // A turned head: the view turns in camera axes (here the world's).
    producer.SetHeadPose(MakePose(3, 30, 0.5f, 0, 0));
    Frame(camera, hmd);
    const double c = std::cos(30 * 3.14159265358979323846 / 180), s = 0.5;
    ExpectVector(K3DVector(0.5, 0, 0), camera.WorkingPosition());
    ExpectVector(K3DVector(0.5 + s, 0, c), camera.WorkingTarget());
    ExpectVector(K3DVector(0, -1, 0), camera.WorkingTop());
    // A camera looking down: levelled before the head pose.
    camera.SetTarget(K3DVector(0, 1, 1));
    producer.SetHeadPose(MakePose(3, 0, 0, 0, 0));
    Frame(camera, hmd);
    ExpectVector(K3DVector(0, 0, 1), camera.WorkingTarget());
    camera.SetTarget(K3DVector(0, 0, 1));
    // The reference pose goes to the producer every frame: identity here.
    ASSERT_EQ(3u, producer.GetBasePoses().size());
    EXPECT_EQ(1.0f, producer.GetBasePoses()[2].rotation.m00);
    EXPECT_EQ(0.0f, producer.GetBasePoses()[2].x);

    // Eye-height mode: the eye at -1.1 before the head pose, 0 on a
    // floor-level producer.
    producer.SetHeadPose(MakePose(3, 0, 0, 0, 0));
    hmd.SetHMDFlags(K3DCameraHMDPosition::hmdLevel | K3DCameraHMDPosition::hmdEyeHeight);
    Frame(camera, hmd);
    EXPECT_NEAR(-1.1, camera.WorkingPosition().y, 1e-9);
    producer.SetFloorLevel(true);
    Frame(camera, hmd);
    EXPECT_NEAR(0.0, camera.WorkingPosition().y, 1e-9);

    // Folding: the head pose goes to the reference pose, the camera gets
    // none of it.
    producer.SetHeadPose(MakePose(3, 30, 0.25f, 0.5f, 0));
    hmd.SetHMDFlags(K3DCameraHMDPosition::hmdFoldPosition | K3DCameraHMDPosition::hmdFoldRotation);
    Frame(camera, hmd);
    ExpectVector(K3DVector(0, 0, 0), camera.WorkingPosition());
    ExpectVector(K3DVector(0, 0, 1), camera.WorkingTarget());
    const Pose &base = producer.GetBasePoses().back();
    EXPECT_NEAR(0.25, base.x, 1e-6);
    EXPECT_NEAR(0.5, base.y, 1e-6);
    EXPECT_NEAR(std::cos(30 * 3.14159265358979323846 / 180), base.rotation.m00, 1e-6);
}

TEST(VRHeadCamera, RecenterPutsTheHeadOfThatMomentOnTheCameraEye)
{
    // The head pose of the moment of recentring lands on the camera's own
    // eye and view: rotation cancelled and position cancelled (not doubled).
    ScriptedVRViewProducer producer;
    K3DDynamicCamera camera;
    K3DCameraHMDPosition hmd;
    hmd.SetViewProducer(&producer);
    hmd.SetHMDFlags(0);
    producer.SetHeadPose(MakePose(3, 40, 0.3f, -0.2f, 0.1f));
    Frame(camera, hmd);
    hmd.Recenter();
    Frame(camera, hmd);
    ExpectVector(K3DVector(0, 0, 0), camera.WorkingPosition());
    ExpectVector(K3DVector(0, 0, 1), camera.WorkingTarget());
    ExpectVector(K3DVector(0, -1, 0), camera.WorkingTop());
    // A singular head rotation gives a calibration of zeros.
    Pose singular = MakePose(3, 0, 0, 0, 0);
    singular.rotation = K3DFloatMatrix(0, 0, 0);
    producer.SetHeadPose(singular);
    Frame(camera, hmd);
    hmd.Recenter();
    EXPECT_EQ(0.0f, hmd.GetCalibration().m00);
    EXPECT_EQ(0.0f, hmd.GetCalibration().m11);
}

TEST(VRControllerModel, TrackingFollowsPoseRecordAndState)
{
    ScriptedVRViewProducer producer;
    nolvix_test::FakeVRRenderModel runtimeModel;
    struct Case
    {
        const char *pszName;
        uint32_t nPoseFlags, nRecordFlags, nDevice, nController;
        int nStateResult;
        uint32_t nStateFlags;
        bool bTracked;
    };
    const Case cases[] = {
        {"fully tracked", 3, 1, 0, 0, 0, 1, true},
        {"no position", 1, 1, 0, 0, 0, 1, false},
        {"no rotation", 2, 1, 0, 0, 0, 1, false},
        {"inactive record", 3, 0, 0, 0, 0, 1, false},
        {"runtime model hidden", 3, 1, 0, 0, 0, 0, false},
        {"state fails", 3, 1, 0, 0, 1, 0, true},
        // An index the producer has no controller for follows none.
        {"controller index 5", 3, 1, 0, 5, 0, 1, false},
        {"device index 5", 3, 1, 5, 0, 0, 1, false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        producer.SetDevicePose(0, MakePose(c.nPoseFlags, 0, 0, 0, 0));
        producer.SetControllerRecord(0, c.nRecordFlags, 0, 0);
        State state = {};
        state.kind = 1;
        state.flags = c.nStateFlags;
        state.pRenderModel = &runtimeModel;
        producer.SetControllerStateRecord(0, state);
        producer.SetControllerStateResult(0, c.nStateResult);
        K3DVRControllerModelSerializer model;
        model.SetControllerSource(&producer, c.nDevice, c.nController);
        model.Update(nullptr, 16);
        EXPECT_EQ(c.bTracked, model.IsTracked());
    }
    // A failed state keeps the earlier pointer pose and runtime model.
    K3DVRControllerModelSerializer model;
    model.SetControllerSource(&producer, 0, 0);
    producer.SetDevicePose(0, MakePose(3, 0, 0, 0, 0));
    producer.SetControllerRecord(0, 1, 0, 0);
    State state = {};
    state.kind = 1;
    state.flags = 1;
    state.pRenderModel = &runtimeModel;
    state.pointer = MakePose(3, 0, 0.1f, 0.2f, 0.3f);
    producer.SetControllerStateRecord(0, state);
    producer.SetControllerStateResult(0, 0);
    model.Update(nullptr, 16);
    producer.SetControllerStateResult(0, 1);
    model.Update(nullptr, 16);
    EXPECT_TRUE(model.IsTracked());
    EXPECT_EQ(&runtimeModel, model.GetRuntimeModel());
    EXPECT_FLOAT_EQ(0.2f, model.GetPointerPosition()[1]);
    // Without a producer, nothing is tracked.
    K3DVRControllerModelSerializer lone;
    lone.Update(nullptr, 16);
    EXPECT_FALSE(lone.IsTracked());
}

TEST(VRControllerModel, BeamTriangleAndItsShortestLength)
{
    K3DVRControllerModelSerializer model;
    EXPECT_FLOAT_EQ(5.0f, model.GetBeamLength());
    K3DFloatVector4 v[3], n;
    model.GetBeamTriangle(v, n);
    const float expected[3][3] = {{0, 0, 5}, {0.015f, 0, 0.05f}, {-0.015f, 0, 0.05f}};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(expected[i][0], v[i].x, 1e-6);
        EXPECT_NEAR(expected[i][1], v[i].y, 1e-6);
        EXPECT_NEAR(expected[i][2], v[i].z, 1e-6);
    }
    // d x w = (0, 0, 1) x (1, 0, 0).
    EXPECT_NEAR(1, n.y, 1e-6);
    // Never shorter than start offset plus minimum length.
    model.SetBeamLength(0);
    model.GetBeamTriangle(v, n);
    EXPECT_NEAR(0.1, v[0].z, 1e-6);
    K3DVRControllerModelSerializer::BeamParams params;
    params.fpMaxLength = 3;
    model.SetBeamParams(params);
    EXPECT_FLOAT_EQ(3.0f, model.GetBeamLength());
    EXPECT_STREQ(L"vr_controller_model", model.GetTypeId());
}

TEST(VRHandController, GripPoseAndAnInertControllerForIndexFive)
{
    HandRig rig;
    rig.producer.SetDevicePose(0, MakePose(3, 0, 1, 2, 3));
    rig.pHand->Advance(nullptr, &rig.model, 16);
    K3DVector p;
    rig.model.GetParameterVector(p, K3DSceneComposer::CommonSerializer::paramPosition);
    ExpectVector(K3DVector(1, 2, 3), p);
    // Index 5: the item does not follow the first controller.
    HandRig inert;
    inert.pHand->SetControllerSource(&inert.producer, 0, 5);
    inert.producer.SetDevicePose(0, MakePose(3, 0, 1, 2, 3));
    inert.pHand->Advance(nullptr, &inert.model, 16);
    inert.model.GetParameterVector(p, K3DSceneComposer::CommonSerializer::paramPosition);
    ExpectVector(K3DVector(0, 0, 0), p);
}

TEST(VRHandController, PanelHitMovesTheCursorAndSetsTheBeam)
{
    HandRig rig;
    auto *pPanel = new RecordingSprite;
    rig.AddPanel(pPanel, 2.0);
    rig.pHand->Advance(nullptr, &rig.model, 16);
    EXPECT_EQ(pPanel, rig.pHand->GetHoveredSprite());
    EXPECT_EQ(pPanel, rig.pHand->GetCursorSprite().GetParent());
    EXPECT_FLOAT_EQ(2.0f, rig.model.GetBeamLength());
    EXPECT_EQ(0x2000001u, pPanel->m_nMoveCode);
    // Far beyond the maximum: the maximum; no panel: the maximum and the
    // hovered sprite left.
    rig.AddPanel(pPanel, 9.0);
    rig.pHand->Advance(nullptr, &rig.model, 16);
    EXPECT_FLOAT_EQ(5.0f, rig.model.GetBeamLength());
    rig.pHand->ClearPanels();
    rig.pHand->Advance(nullptr, &rig.model, 16);
    EXPECT_EQ(0x2000001u, pPanel->m_nLeaveCode);
    EXPECT_EQ(nullptr, rig.pHand->GetHoveredSprite());
    EXPECT_EQ(nullptr, rig.pHand->GetCursorSprite().GetParent());
    delete pPanel;
}

TEST(VRHandController, ButtonsReachTheSpriteOrTheVirtualInput)
{
    HandRig rig;
    auto *pPanel = new RecordingSprite;
    rig.AddPanel(pPanel, 2.0);
    rig.pHand->Advance(nullptr, &rig.model, 16);
    // Left-list bit 4 over a sprite that handles it: the sprite only.
    rig.Buttons(1u << 4);
    EXPECT_EQ(0x2000001u, pPanel->m_nDownCode);
    EXPECT_TRUE(rig.Events().empty());
    rig.Buttons(0);
    // Right-list bit 5 over a sprite that does not handle it: code 2.
    pPanel->m_bHandles = false;
    rig.Buttons(1u << 5);
    EXPECT_EQ(0x2010001u, pPanel->m_nDownCode);
    std::vector<KGLVirtualInput::InputEvent> events = rig.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(KGLVirtualInput::deviceMouse, events[0].typeDevice);
    EXPECT_EQ(2, events[0].codeKey);
    rig.Buttons(0);
    // Over nothing: left gives code 1.
    rig.pHand->ClearPanels();
    rig.pHand->Advance(nullptr, &rig.model, 16);
    rig.Buttons(1u << 4);
    events = rig.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1, events[0].codeKey);
    delete pPanel;
}

TEST(VRHandController, MappedButtonsPressAndReleaseOnce)
{
    for (bool bPointer : {true, false})
    {
        SCOPED_TRACE(bPointer ? "pointer enabled" : "pointer disabled");
        HandRig rig;
        rig.pHand->SetPointerEnabled(bPointer);
        const KGLVirtualInput::InputEvent joy(KGLVirtualInput::deviceJoyStick, 6, 3);
        EXPECT_EQ(0, rig.pHand->SetButtonMapping(40, joy));
        EXPECT_EQ(1, rig.pHand->SetButtonMapping(64, joy));
        KGLVirtualInput::InputEvent out;
        EXPECT_EQ(1, rig.pHand->GetButtonMapping(39, out));
        EXPECT_EQ(0, rig.pHand->GetButtonMapping(40, out));
        EXPECT_EQ(joy, out);
        rig.producer.SetControllerRecord(0, 1, 0, 1u << 8);
        rig.pHand->Advance(nullptr, &rig.model, 16);
        rig.pHand->Advance(nullptr, &rig.model, 16);
        EXPECT_EQ(1u, rig.input.GetJoyButtonPushed(3, 6));
        EXPECT_TRUE(rig.input.IsJoyButtonPushing(3, 6));
        rig.producer.SetControllerRecord(0, 1, 0, 0);
        rig.pHand->Advance(nullptr, &rig.model, 16);
        rig.pHand->Advance(nullptr, &rig.model, 16);
        EXPECT_EQ(1u, rig.input.GetJoyButtonPushed(3, 6));
        EXPECT_FALSE(rig.input.IsJoyButtonPushing(3, 6));
        EXPECT_EQ(0, rig.pHand->RemoveButtonMapping(40));
        EXPECT_EQ(1, rig.pHand->GetButtonMapping(40, out));
    }
}

TEST(VRHandController, AHoveredSpriteFreedMeanwhileIsForgotten)
{
    // The canvas goes away while the cursor sits on it; its memory is then
    // reused by another object.  The next frame must not call through the
    // old pointer.
    HandRig rig;
    alignas(16) static unsigned char storage[sizeof(TripwireSprite) + sizeof(RecordingSprite)];
    RecordingSprite *pPanel = ::new (storage) RecordingSprite;
    rig.AddPanel(pPanel, 2.0);
    rig.pHand->Advance(nullptr, &rig.model, 16);
    ASSERT_EQ(pPanel, rig.pHand->GetHoveredSprite());
    rig.pHand->RemovePanel(pPanel);
    pPanel->~RecordingSprite();
    TripwireSprite *pReused = ::new (storage) TripwireSprite;
    EXPECT_EQ(nullptr, rig.pHand->GetHoveredSprite());
    EXPECT_EQ(nullptr, rig.pHand->GetCursorSprite().GetParent());
    rig.pHand->Advance(nullptr, &rig.model, 16);
    rig.Buttons(1u << 4);
    pReused->~TripwireSprite();
}

TEST(VRHandController, PanelRecordNeedsAPositiveScreenDistance)
{
    ScriptedVRViewProducer producer;
    K3DVRHandController::PanelRecord record;
    const float depth[3] = {9, 9, 2};
    const float origin[2] = {100, 50};
    const float scale[2] = {1, 2};
    RecordingSprite sprite;
    // No eye size: a screen distance of 0.
    EXPECT_EQ(1, K3DVRHandController::MakePanelRecord(&producer, record, &sprite, depth, origin, scale));
    EXPECT_EQ(nullptr, record.pSprite);
    producer.SetEyeSize(0, 400, 300);
    ASSERT_EQ(0, K3DVRHandController::MakePanelRecord(&producer, record, &sprite, depth, origin, scale));
    // s = 2 / 200.
    ExpectVector(K3DVector(0.01, 0, 0), record.vAxisX);
    ExpectVector(K3DVector(0, 0.02, 0), record.vAxisY);
    ExpectVector(K3DVector(-1, -1, 2), record.vPosition);
}

TEST(VRItemSet, IndexesSourcesAndTheRelationController)
{
    K3DVRItemSetSpace space;
    ScriptedVRViewProducer producer;
    space.SetVRSource(&producer);
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_EQ(&producer, space.GetModel(i).GetProducer());
    K3DVRHandController::PointerSettings settings;
    KGLVirtualInput::InputEvent event;
    EXPECT_EQ(3, space.SetPointerSettings(2, settings));
    EXPECT_EQ(3, space.SetBeamVisible(2, true));
    EXPECT_EQ(2u, space.SetBeamParams(2, K3DVRControllerModelSerializer::BeamParams()));
    EXPECT_EQ(5u, space.SetControllerVisible(5, true));
    EXPECT_FALSE(space.IsPointerEnabled(2));
    EXPECT_EQ(0, space.SetButtonMapping(1, 64, event));
    EXPECT_EQ(1, space.GetButtonMapping(1, 64, event));

    K3DDynamicCamera first, second;
    K3DSceneComposer::CameraSerializer plain;
    space.SetReferenceCamera(&first, L"first", false);
    ASSERT_EQ(1, first.GetControllerCount());
    EXPECT_EQ(space.GetRelationController(), first.GetControllerAt(0));
    space.SetReferenceCamera(&second, L"second", false);
    EXPECT_EQ(0, first.GetControllerCount());
    EXPECT_EQ(1, second.GetControllerCount());
    space.SetReferenceCamera(&plain, L"plain", false);
    EXPECT_EQ(0, second.GetControllerCount());
    EXPECT_EQ(nullptr, space.GetRelationController());
}

TEST(VRItemSet, FollowsTheCameraBeforeTheHeadPose)
{
    K3DVRItemSetSpace space;
    ScriptedVRViewProducer producer;
    space.SetVRSource(&producer);
    K3DDynamicCamera camera;
    camera.SetEye(K3DVector(1, -2, 3));
    camera.SetTarget(K3DVector(1, -3, 4));
    auto *pHMD = new K3DCameraHMDPosition;
    pHMD->SetViewProducer(&producer);
    pHMD->SetHMDFlags(K3DCameraHMDPosition::hmdLevel | K3DCameraHMDPosition::hmdEyeHeight);
    camera.AddController(pHMD);
    producer.SetHeadPose(MakePose(3, 25, 0.4f, 0.1f, 0.2f));
    camera.ResetWorkingValues();
    pHMD->ModifyCamera(nullptr, &camera);
    K3DMatrix m;
    K3DVector p;
    space.GetCameraTransform(m, p, &camera);
    // Eye at height -1.1, level target, up (0, -1, 0), no head pose.
    K3DMatrix expected;
    const K3DVector ep = expected.CameraAngleOf(K3DVector(1, -1.1, 4), K3DVector(1, -1.1, 3), K3DVector(0, -1, 0));
    ExpectVector(ep, p, 1e-9);
    EXPECT_NEAR(expected.m00, m.m00, 1e-9);
    EXPECT_NEAR(expected.m21, m.m21, 1e-9);
    // A camera without the controller: what the camera-relative space gives.
    K3DDynamicCamera bare;
    bare.SetEye(K3DVector(1, -2, 3));
    K3DMatrix mBase, mSet;
    K3DVector pBase, pSet;
    K3DCameraRelativeSpace relative;
    relative.GetCameraTransform(mBase, pBase, &bare);
    space.GetCameraTransform(mSet, pSet, &bare);
    ExpectVector(pBase, pSet, 1e-12);
}
