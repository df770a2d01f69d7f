// The VR classes against a scene sprite and a recording render context:
// the pointer among canvases and panels, and what a controller model draws.
#include <gtest/gtest.h>

#include "common/kovaraglx/render/kglx3d_scene_item_sprite.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "tests/support/kovaragl/scripted_vr_view_producer.h"
#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/extra/vr/k3d_vr_hand_controller.h"
#include "threed/composer/extra/vr/k3d_vr_item_set_space.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_scene_camera.h"

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using nolvix_test::ScriptedVRViewProducer;
using Pose = KGLVRViewProducer::TrackedPose;
using State = KGLVRViewProducer::VRControllerState;

namespace {

// Flags 3 sets both validity bits, 1 for the rotation and 2 for the position. A controller model
// needs both to count as tracked, so a pose with only one of them would leave it untracked.
Pose ValidPose(float x, float y, float z)
{
    Pose pose;
    KGLVRViewProducer::SetIdentityPose(pose);
    pose.flags = 3;
    pose.x = x;
    pose.y = y;
    pose.z = z;
    return pose;
}

// A canvas plane facing the viewer whose pointer events are written down.
class RecordingCanvas : public K3DSceneItemSprite
{
public:
    void OnMouseLeave(uint64_t nFlags) override { m_leaves.push_back(nFlags); }
    bool OnButtonDown(double, double, uint64_t nFlags) override
    {
        m_downs.push_back(nFlags);
        return true;
    }
    std::vector<uint64_t> m_leaves;
    std::vector<uint64_t> m_downs;
};

// 100 x 100 units at depth z, centred on the view axis.
RecordingCanvas *NewCanvas(K3DSceneSprite &scene, double z)
{
    auto *pCanvas = new RecordingCanvas;
    // The rectangle is in canvas units from the canvas's own corner. With that corner at (-50,
    // -50) and unit scale, the view axis passes through canvas point (50, 50), which is where the
    // cursor is expected.
    pCanvas->SetClickableRect(KGLSpriteRect{0, 0, 100, 100});
    pCanvas->SetLocalMatrix(K3DMatrix(1, 1, 1));
    pCanvas->SetLocalPosition(K3DVector(-50, -50, z));
    scene.GetRootSpace().AddItem(pCanvas);
    return pCanvas;
}

void LookDownZ(K3DSceneSprite &scene)
{
    // Eye at the origin, view along +z and top (0, -1, 0), so y grows downwards. The camera axes
    // then match the world's, and controller poses, canvas positions and panel records can share
    // the same numbers.
    auto *pCamera = new K3DSceneCamera;
    pCamera->SetEye(K3DVector(0, 0, 0));
    pCamera->SetTarget(K3DVector(0, 0, 1));
    pCamera->SetTop(K3DVector(0, -1, 0));
    scene.GetRootSpace().AddItem(pCamera);
    scene.SetCamera(pCamera);
}

K3DVRHandController::PanelRecord Panel(KGLSprite *pSprite, double z)
{
    // The panel's corner is at (-1, -1, z) and each axis covers 0.01 units per sprite unit. A beam
    // along the z axis therefore hits at distance z, on sprite point (1 / 0.01, 1 / 0.01) = (100,
    // 100).
    K3DVRHandController::PanelRecord record;
    record.pSprite = pSprite;
    record.vPosition = K3DVector(-1, -1, z);
    record.vAxisX = K3DVector(0.01, 0, 0);
    record.vAxisY = K3DVector(0, 0.01, 0);
    return record;
}

// Writes down transformations, primitive lists and kept objects.
class RecordingContext : public K3DRenderContext
{
public:
    RecordingContext() : K3DRenderContext(nullptr, false) {}
    int PushTransformation() override
    {
        m_log.push_back("push");
        return 0;
    }
    int PopTransformation() override
    {
        m_log.push_back("pop");
        return 0;
    }
    int32_t AddMatrixTransformation(const K3DMatrix &m, const K3DVector &, const Color3D *, int32_t) override
    {
        // Only m00 is written down, which is enough for a uniform scale. std::to_string prints six
        // decimals, so a factor of 2 is logged as "scale 2.000000".
        m_log.push_back("scale " + std::to_string(m.m00));
        return 0;
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t, int32_t nKind, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *,
                                    const K2DFloatVector *, const Color3D *, const uint32_t *) override
    {
        m_log.push_back("primitives " + std::to_string(nKind) + " " + std::to_string(nIndices) + " " +
                        std::to_string(nVertices));
        m_pMaterial = pMaterial;
        // The first vertex of the beam triangle is its far end, so this is the point that shows
        // the beam's length.
        m_tip = pvVertex[0];
        return 0;
    }
    // Takes ownership: an object handed over lives as long as this context and not just until
    // Render returns, so the test can still look at it afterwards.
    void AddTemporaryObject(NSLObject *pObject) override { m_kept.emplace_back(pObject); }

    std::vector<std::string> m_log;
    K3DMaterial *m_pMaterial = nullptr;
    K3DFloatVector4 m_tip;
    std::vector<std::unique_ptr<NSLObject>> m_kept;
};

} // namespace

TEST(VRHandControllerScene, CanvasesPanelsAndTheCursor)
{
    K3DSceneSprite scene;
    LookDownZ(scene);
    RecordingCanvas *pNear = NewCanvas(scene, 2.0);
    NewCanvas(scene, 3.0);
    scene.PostUpdateFrame();
    ScriptedVRViewProducer producer;
    producer.SetControllerRecord(0, 1, 0, 0);
    // An identity pose at the origin sends the beam straight along +z, so the distance to a canvas
    // or panel is simply its z.
    producer.SetDevicePose(0, ValidPose(0, 0, 0));
    K3DVRControllerModelSerializer model;
    auto *pHand = new K3DVRHandController;
    model.AddController(pHand);
    pHand->SetControllerSource(&producer, 0, 0);
    pHand->SetPointerEnabled(true);
    KGLSprite &cursor = pHand->GetCursorSprite();
    // A masked check: bits 0x40 and 0x01 must be set and bit 0x10 must be clear, while the other
    // flags may have any value.
    EXPECT_EQ(0x41u, cursor.GetFlags() & 0x51u);
    // As a signed number this is -2147483647, one above the lowest priority an int32_t can hold.
    EXPECT_EQ((int32_t)0x80000001u, cursor.GetPriority());

    // The nearer canvas, at distance 2, the cursor on it at the hit point.
    pHand->Advance(&scene, &model, 16);
    EXPECT_EQ(pNear, pHand->GetHoveredSprite());
    EXPECT_EQ(pNear, cursor.GetParent());
    EXPECT_FLOAT_EQ(2.0f, model.GetBeamLength());
    // The beam meets the canvas at x = 0 and the canvas starts at x = -50, so the hit is at 0 -
    // (-50) = 50 in canvas units. The same holds for y.
    EXPECT_NEAR(50, cursor.GetParameter().vDst.x, 1e-9);
    EXPECT_NEAR(50, cursor.GetParameter().vDst.y, 1e-9);
    // A panel at the same distance keeps the canvas.
    KGLSprite panel;
    pHand->SetPanel(Panel(&panel, 2.0));
    pHand->Advance(&scene, &model, 16);
    EXPECT_EQ(pNear, pHand->GetHoveredSprite());
    // A nearer panel wins; the canvas is left.
    pHand->SetPanel(Panel(&panel, 1.5));
    // Panels are keyed by their sprite: setting one again replaces its record, so the move from
    // 2.0 to 1.5 leaves a single panel.
    EXPECT_EQ(1u, pHand->GetPanelCount());
    pHand->Advance(&scene, &model, 16);
    EXPECT_EQ(&panel, pHand->GetHoveredSprite());
    EXPECT_EQ(&panel, cursor.GetParent());
    ASSERT_EQ(1u, pNear->m_leaves.size());
    EXPECT_EQ(0x2000001u, pNear->m_leaves[0]);
    EXPECT_FLOAT_EQ(1.5f, model.GetBeamLength());
    // Back on the canvas: a left-list press reaches it with the VR code.
    pHand->RemovePanel(&panel);
    // This frame brings the hover back to the canvas with no button down, so that bit 4 in the
    // next frame is a fresh press.
    pHand->Advance(&scene, &model, 16);
    producer.SetControllerRecord(0, 1, 1u << 4, 0);
    pHand->Advance(&scene, &model, 16);
    ASSERT_EQ(1u, pNear->m_downs.size());
    EXPECT_EQ(0x2000001u, pNear->m_downs[0]);
    // Out of the scene tree before the scene goes.
    pHand->SetPointerEnabled(false);
    // Switching the pointer off leaves the cursor attached. GetParent() is used without a null
    // check, so this line relies on the cursor still sitting on the canvas from the last frame.
    cursor.GetParent()->DetachChild(&cursor);
    scene.EndFrame();
}

TEST(VRHandControllerScene, AnItemThatIsNoSerializerOnlyUpdatesTheButtons)
{
    ScriptedVRViewProducer producer;
    KGLVirtualInput input;
    // This controller is not added to any model. Advance is given the item to work on as an
    // argument, so the test can pass none first and a real one later.
    K3DVRHandController hand;
    hand.SetControllerSource(&producer, 0, 0);
    hand.SetVirtualInput(&input);
    hand.SetPointerEnabled(true);
    // Indexes 0 to 31 are bits of the low button word, and 32 onwards those of the high word. The
    // event takes the key before the device number, whereas GetJoyButtonPushed takes the device
    // first: key 6 on device 2 is read as (2, 6).
    hand.SetButtonMapping(4, KGLVirtualInput::InputEvent(KGLVirtualInput::deviceJoyStick, 6, 2));
    producer.SetControllerRecord(0, 1, 1u << 4, 0);
    hand.Advance(nullptr, nullptr, 16);
    EXPECT_EQ(0u, input.GetJoyButtonPushed(2, 6));
    // The words were taken: the same bits on a real item are no change.
    K3DVRControllerModelSerializer model;
    // Presses come from the difference between the stored button words and the new ones. The call
    // without an item already stored bit 4, so here old and new are equal and no event is made.
    hand.Advance(nullptr, &model, 16);
    EXPECT_EQ(0u, input.GetJoyButtonPushed(2, 6));
    KGLVirtualInput::InputEvent event;
    // A result of 1 means the queue is empty; 0 would mean that an event was taken from it.
    EXPECT_EQ(1, input.GetInputEvent(event));
}

TEST(VRControllerModelRender, RuntimeModelUnderTheWorldScaleAndTheBeam)
{
    ScriptedVRViewProducer producer;
    producer.SetWorldScale(2.0);
    nolvix_test::FakeVRRenderModel runtime;
    producer.SetDevicePose(0, ValidPose(0, 0, 0));
    producer.SetControllerRecord(0, 1, 0, 0);
    State state = {};
    state.kind = 1;
    // Bit 0 must be set: when the state is read successfully with this bit clear, the model counts
    // as untracked.
    state.flags = 1;
    state.pRenderModel = &runtime;
    producer.SetControllerStateRecord(0, state);
    producer.SetControllerStateResult(0, 0);
    K3DVRControllerModelSerializer model;
    model.SetControllerSource(&producer, 0, 0);
    // These are combined with the flags given to Render: 1 | 0x10 = 17 and 2 | 0x20 = 34, the
    // first two numbers in the expected render call.
    model.SetRenderFlags(0x10, 0x20);
    model.SetBeamVisible(true);

    // Untracked (the controller not active): a plain item, no beam.
    producer.SetControllerRecord(0, 0, 0, 0);
    model.Update(nullptr, 16);
    RecordingContext untracked;
    model.Render(nullptr, &untracked, 1, 2);
    EXPECT_TRUE(untracked.m_log.empty());
    EXPECT_TRUE(runtime.m_calls.empty());

    producer.SetControllerRecord(0, 1, 0, 0);
    model.Update(nullptr, 16);
    RecordingContext context;
    model.Render(nullptr, &context, 1, 2);
    // The world scale is confined to the push and pop, and the beam comes after them. That is why
    // its tip stays at z = 5, the default length, and is not doubled to 10.
    const std::vector<std::string> expected = {"push", "scale 2.000000", "pop", "primitives 4 3 3"};
    EXPECT_EQ(expected, context.m_log);
    const std::vector<std::string> calls = {"ready 0.500000 1.000000", "render 17 34 0 -1 0"};
    EXPECT_EQ(calls, runtime.m_calls);
    ASSERT_NE(nullptr, context.m_pMaterial);
    ASSERT_EQ(1u, context.m_kept.size());
    const K3DSurfaceAttribute &face = context.m_pMaterial->FaceAttribute();
    EXPECT_EQ(0x240000u, face.flagsShading);
    EXPECT_EQ(0x8000A0A0u, face.colorBase.rgbMul);
    EXPECT_EQ(0x7F7F7Fu, face.colorBase.rgbAdd);
    EXPECT_FLOAT_EQ(5.0f, context.m_tip.z);
    // Not ready: the runtime model is not drawn, the beam still is.
    runtime.m_bReady = false;
    RecordingContext notReady;
    // No Update runs in between, so readiness is asked for at drawing time. The push, scale and
    // pop are gone as well, not just the model's own drawing.
    model.Render(nullptr, &notReady, 1, 2);
    EXPECT_EQ(std::vector<std::string>{"primitives 4 3 3"}, notReady.m_log);
}

TEST(VRItemSetScene, SourcesReachTheHandsAndThePointerShowsTheArrow)
{
    K3DVRItemSetSpace space;
    ScriptedVRViewProducer producer;
    space.SetVRSource(&producer);
    producer.SetControllerRecord(1, 1, 0, 0);
    producer.SetDevicePose(1, ValidPose(4, 5, 6));
    // Hand 1 must read both the device pose and the controller record at index 1. Only those
    // entries were filled in, so a wrong index would not give the position (4, 5, 6).
    space.GetHandController(1).Advance(nullptr, &space.GetModel(1), 16);
    K3DVector p;
    space.GetModel(1).GetParameterVector(p, K3DSceneComposer::CommonSerializer::paramPosition);
    EXPECT_DOUBLE_EQ(5, p.y);
    EXPECT_EQ(0, space.SetPointerEnabled(0, true));
    EXPECT_TRUE(space.IsPointerEnabled(0));
    KGLImage &arrow = space.GetHandController(0).GetCursorImage();
    EXPECT_GT(arrow.GetWidth(), 0);
    // The sprite must point at the hand's own image object and not at a copy of it.
    EXPECT_EQ(static_cast<KGLImageObject *>(&arrow), space.GetHandController(0).GetCursorSprite().GetImage());
}

TEST(VRHeadCameraScene, EyeTransformsAgainstTheSpritesViewRecord)
{
    K3DSceneSprite scene;
    ScriptedVRViewProducer producer;
    K3DSceneSprite::ViewRecord record;
    record.projection.xCenter = 300;
    record.projection.yCenter = 200;
    record.projection.zScreen = 800;
    record.projection.pixelAspect = 1.25f;
    ASSERT_EQ(0, scene.AddView(&producer, record));
    Pose eye = ValidPose(0.032f, 0, 0);
    // 0.8 and 0.6 form a true rotation, since 0.64 + 0.36 = 1. The pose stores floats, so the
    // checks below compare with 0.6f widened to double and not with 0.6.
    eye.rotation = K3DMatrix(0.8, 0, 0.6, 0, 1, 0, -0.6, 0, 0.8);
    producer.SetEyePose(1, eye);
    producer.SetEyeProjection(0, {310, 190, 820, 1.0f});
    producer.SetEyeProjection(1, {330, 250, 900, 1.5f});
    K3DDynamicCamera camera;
    K3DCameraHMDPosition hmd;
    hmd.SetViewProducer(&producer);
    camera.ResetWorkingValues();
    hmd.ModifyCamera(&scene, &camera);
    // The key is the producer's address cut to 32 bits, and the lookup has to cut it in the same
    // way to find the pair.
    K3DSceneCamera::EyeTransformPair *pPair = camera.FindEyeTransforms((uint32_t)(uintptr_t)&producer);
    ASSERT_NE(nullptr, pPair);
    const K3DScene::EyeTransform &left = pPair->eyes[0];
    const K3DScene::EyeTransform &right = pPair->eyes[1];
    // Each delta is the eye's projection minus the view record, in the order xCenter, yCenter,
    // zScreen, pixelAspect. For the left eye that is 310 - 300 = 10, 190 - 200 = -10, 820 - 800 =
    // 20 and 1.0 - 1.25 = -0.25.
    EXPECT_FLOAT_EQ(10, left.fpDelta[0]);
    EXPECT_FLOAT_EQ(-10, left.fpDelta[1]);
    EXPECT_FLOAT_EQ(20, left.fpDelta[2]);
    EXPECT_FLOAT_EQ(-0.25f, left.fpDelta[3]);
    EXPECT_FLOAT_EQ(30, right.fpDelta[0]);
    EXPECT_FLOAT_EQ(50, right.fpDelta[1]);
    EXPECT_FLOAT_EQ(100, right.fpDelta[2]);
    EXPECT_FLOAT_EQ(0.25f, right.fpDelta[3]);
    EXPECT_DOUBLE_EQ((double)0.6f, right.matRotation.m02);
    EXPECT_DOUBLE_EQ((double)-0.6f, right.matRotation.m20);
    EXPECT_DOUBLE_EQ((double)0.032f, right.vOffset.x);
    // No pose was set for eye 0, so its rotation stays the identity.
    EXPECT_DOUBLE_EQ(1.0, left.matRotation.m00);
    EXPECT_TRUE(scene.IsRedrawPending());
    // The producer is declared after the scene and is therefore destroyed first, so its view is
    // taken out while both still exist.
    scene.RemoveAllViews();
}
