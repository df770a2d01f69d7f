// The scene sprite's views and buffers: view records (with the scripted VR
// producer), the VR view's buffer, projection and parallax kept in step, the
// render targets a view buffer carries for each target mask, and the
// previews.
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"

#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/kovaragl/scripted_vr_view_producer.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace KovaraGL;
using nolvix_test::ScriptedVRViewProducer;

// Opens the scene's targets and records the buffer operations it makes.
class OpenSceneSprite : public K3DSceneSprite
{
public:
    using K3DScene::m_imgEffectCopy;
    using K3DScene::m_imgEffectTarget;
    using K3DScene::m_imgEffectZBuffer;
    using K3DScene::m_imgEffectZCopy;
    using K3DScene::m_imgEye1Target;
    using K3DScene::m_imgsExtra;
    using K3DScene::m_imgsMultiTarget;
    using K3DScene::m_imgsMultiTargetWork;
    using K3DScene::m_imgTarget;
    using K3DScene::m_imgWork;
    using K3DScene::m_imgZBuffer;

    // Notes the call and then runs the real creation, so the tests can tell from the log which
    // kind of buffer a selection made while still working with a genuine one.
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer,
                     bool bStereo, int nKind) override
    {
        calls.push_back("mono");
        return K3DSceneSprite::CreateBuffer(nWidth, nHeight, nFormat, nDepth, nFlags, bZBuffer, bStereo, nKind);
    }
    int CreateSeparateBuffer(const KGLSize &size, const KGLSize &secondSize, uint32_t nFormat, uint32_t nDepth,
                             uint64_t nFlags, bool bZBuffer, int nOption) override
    {
        calls.push_back("stereo");
        return K3DSceneSprite::CreateSeparateBuffer(size, secondSize, nFormat, nDepth, nFlags, bZBuffer, nOption);
    }
    // Records the pointer without taking ownership; that question stays with the base and bOwned.
    void AttachBufferObject(KGLObject *pObject, bool bOwned) override
    {
        attached.push_back(pObject);
        K3DSceneSprite::AttachBufferObject(pObject, bOwned);
    }

    // One entry for each creation, so its length also tells whether a buffer was kept or made
    // again.
    std::vector<std::string> calls;
    std::vector<KGLObject *> attached;
};

// Hands out a new object on each request and remembers the argument, so that a test can check how
// often it was asked and with what.
class ObjectSource : public K3DSceneSprite::BufferObjectSource
{
public:
    KGLObject *MakeBufferObject(int nArgument) override
    {
        arguments.push_back(nArgument);
        return new KGLObject;
    }
    std::vector<int> arguments;
};

// A pose turned by the angle about the z axis and then placed at x, y, z. Four rotation elements
// are written; the others keep the values of the identity pose, which therefore has to be set
// first.
KGLVRViewProducer::TrackedPose PoseOf(float angle, float x, float y, float z)
{
    KGLVRViewProducer::TrackedPose pose;
    KGLVRViewProducer::SetIdentityPose(pose);
    pose.flags = 3;
    pose.rotation.m00 = pose.rotation.m11 = std::cos(angle);
    pose.rotation.m01 = -std::sin(angle);
    pose.rotation.m10 = std::sin(angle);
    pose.x = x;
    pose.y = y;
    pose.z = z;
    return pose;
}

// Gives the two eyes different values in nearly every field, so that a mix-up of left and right
// shows. The sizes cross over, 64 x 48 against 80 x 40, so the size that holds both, 80 x 48,
// belongs to neither eye. The producer is returned as passed in.
ScriptedVRViewProducer *ScriptedEyes(ScriptedVRViewProducer *pProducer)
{
    pProducer->SetEyeSize(0, 64, 48);
    pProducer->SetEyeSize(1, 80, 40);
    pProducer->SetEyePose(0, PoseOf(0.25f, -3, 0.5f, 0));
    pProducer->SetEyePose(1, PoseOf(-0.5f, 3, 0.25f, 1));
    pProducer->SetEyeProjection(0, {30, 20, 100, 1});
    pProducer->SetEyeProjection(1, {34, 22, 110, 1.25f});
    return pProducer;
}

// The key is the producer's address. Adding a second record under the same key overwrites the
// entry, so the count stays at 2 and the record of the other producer keeps its centre of 11.
TEST(SceneSpriteViews, AddViewCopiesEveryFieldOverAnEntryAndFindsByAddress)
{
    K3DSceneSprite sprite;
    ScriptedVRViewProducer a, b;
    KGLImage image, depth, extra;
    K3DSceneSprite::ViewRecord first;
    first.nFlags = 1;
    first.projection.xCenter = 11;
    EXPECT_GE(sprite.AddView(&a, first), 0);
    EXPECT_GE(sprite.AddView(&b, first), 0);
    K3DSceneSprite::ViewRecord second;
    second.nFlags = 2;
    second.projection.xCenter = 22;
    // The second record fills fields that the first one left at their defaults, which shows
    // whether the overwrite reaches the eyes, images and target list too.
    second.eyeRight.vOffset = K3DVector(1, 2, 3);
    second.pTarget = &image;
    second.pDepth = &depth;
    second.targets.Add(&extra);
    sprite.AddView(&a, second);
    EXPECT_EQ(2u, sprite.GetViewEntryCount());
    K3DSceneSprite::ViewRecord *pRecord = sprite.FindViewRecord(&a);
    ASSERT_NE(nullptr, pRecord);
    EXPECT_EQ(2u, pRecord->nFlags);
    EXPECT_EQ(22.0f, pRecord->projection.xCenter);
    EXPECT_EQ(3.0, pRecord->eyeRight.vOffset.z);
    EXPECT_EQ(&image, pRecord->pTarget);
    EXPECT_EQ(&depth, pRecord->pDepth);
    ASSERT_EQ(1u, pRecord->targets.GetLength());
    EXPECT_EQ(&extra, pRecord->targets[0]);
    EXPECT_EQ(11.0f, sprite.FindViewRecord(&b)->projection.xCenter);
    // A null key has no record of its own and finds nothing.
    EXPECT_EQ(nullptr, sprite.FindViewRecord(nullptr));
}

TEST(SceneSpriteViews, BuildVRViewRecordTakesTheProducersEyes)
{
    K3DSceneSprite sprite;
    ScriptedVRViewProducer producer;
    ScriptedEyes(&producer);
    K3DScene::Camera camera;
    ObjectSource source;
    K3DSceneSprite::ViewRecord record;
    KGLSize size;
    // The 5 and 500 become the near and far limits of the projection. The camera and the source
    // are stored by address, so they must live as long as the record is used.
    sprite.BuildVRViewRecord(record, size, &producer, 5, 500, &camera, &source);
    EXPECT_EQ(3u, record.nFlags);
    // The record's projection is that of the left eye; the right eye is expressed as a difference
    // from it, checked below.
    EXPECT_EQ(30.0f, record.projection.xCenter);
    EXPECT_EQ(20.0f, record.projection.yCenter);
    EXPECT_EQ(100.0f, record.projection.zScreen);
    EXPECT_EQ(1.0f, record.projection.zScale);
    EXPECT_EQ(1.0f, record.projection.pixelAspect);
    EXPECT_EQ(5.0f, record.projection.zMin);
    EXPECT_EQ(500.0f, record.projection.zMax);
    EXPECT_EQ(&camera, record.pCamera);
    EXPECT_EQ(&source, record.pSource);
    // The rotations widened from the floats the producer holds.
    EXPECT_EQ((double)std::cos(0.25f), record.eyeLeft.matRotation.m00);
    // The sine is taken in float and then widened, as the record does. A sine computed in double
    // would differ in the last digits and fail the exact comparison.
    EXPECT_EQ((double)-std::sin(0.25f), record.eyeLeft.matRotation.m01);
    EXPECT_EQ((double)std::sin(-0.5f), record.eyeRight.matRotation.m10);
    EXPECT_EQ(-3.0, record.eyeLeft.vOffset.x);
    EXPECT_EQ(0.5, record.eyeLeft.vOffset.y);
    EXPECT_EQ(1.0, record.eyeRight.vOffset.z);
    for (float delta : record.eyeLeft.fpDelta)
        EXPECT_EQ(0.0f, delta);
    // Right eye minus left eye: 34 - 30, 22 - 20, 110 - 100 and 1.25 - 1. The left eye is the
    // reference, so its own differences are all zero.
    EXPECT_EQ(4.0f, record.eyeRight.fpDelta[0]);
    EXPECT_EQ(2.0f, record.eyeRight.fpDelta[1]);
    EXPECT_EQ(10.0f, record.eyeRight.fpDelta[2]);
    EXPECT_EQ(0.25f, record.eyeRight.fpDelta[3]);
    // The larger width and the larger height of the two eyes, taken separately: 80 from the right
    // and 48 from the left.
    EXPECT_EQ(80, size.w);
    EXPECT_EQ(48, size.h);
}

TEST(SceneSpriteViews, ProducerWithoutEyeProjectionsUsesTheRenderSize)
{
    ScriptedVRViewProducer producer;
    producer.SetEyeSize(1, 200, 100);
    float x, y, z, aspect;
    producer.GetEyeProjection(1, x, y, z, aspect);
    // The centre falls back to half the render size, 200 / 2 and 100 / 2, with an aspect of 1.
    EXPECT_EQ(100.0f, x);
    EXPECT_EQ(50.0f, y);
    EXPECT_EQ(100.0f, z);
    EXPECT_EQ(1.0f, aspect);
    producer.SetEyePose(1, PoseOf(0.5f, 7, 8, 9));
    K4DFloatMatrix m;
    producer.GetEyeMatrix(1, m);
    EXPECT_EQ(std::cos(0.5f), m.m[0][0]);
    // The first index is the row of the pose's rotation, so this is its m10. The position goes
    // into the last row, m[3].
    EXPECT_EQ(std::sin(0.5f), m.m[1][0]);
    EXPECT_EQ(7.0f, m.m[3][0]);
    EXPECT_EQ(9.0f, m.m[3][2]);
    EXPECT_EQ(1.0f, m.m[3][3]);
}

// Selecting a view is what makes its buffer. The test follows one buffer from its first selection
// through a reselection that keeps it to a change of size that replaces it.
TEST(SceneSpriteViews, StereoVRViewBufferIsMadeAtTheEyeSizesAndKeptWhileTheyStay)
{
    OpenSceneSprite sprite;
    ScriptedVRViewProducer producer;
    ScriptedEyes(&producer);
    ObjectSource source;
    K3DSceneSprite::ViewRecord record;
    record.nFlags = 3;
    record.pSource = &source;
    // The record goes in with default projection and eyes, so the values checked later can only
    // have been filled in by the selection.
    sprite.AddView(&producer, record);
    sprite.SelectView(&producer);
    ASSERT_EQ((std::vector<std::string>{"stereo"}), sprite.calls);
    KGLSpriteMultiView::SecondaryBuffer *pBuffer = sprite.GetCurrentViewBuffer();
    ASSERT_NE(nullptr, pBuffer);
    // The buffer adds its own non-power-of-two bit (8).
    EXPECT_EQ(0x140u, pBuffer->GetBufferFlags() & ~8ull);
    // Each image has the size of its own eye: the first is 64 wide for the left, the second 40
    // high for the right.
    EXPECT_EQ(64, pBuffer->GetImage().GetWidth());
    EXPECT_EQ(40, pBuffer->GetSecondImage().GetHeight());
    // The source was asked once, with argument 1.
    EXPECT_EQ(std::vector<int>{1}, source.arguments);
    ASSERT_EQ(1u, sprite.attached.size());
    // The view's projection and eyes came from the producer; its record
    // points at the new buffer's targets.
    K3DSceneSprite::ViewRecord *pRecord = sprite.FindViewRecord(&producer);
    EXPECT_EQ(30.0f, pRecord->projection.xCenter);
    EXPECT_EQ(-3.0, pRecord->eyeLeft.vOffset.x);
    // The scene's targets hang on the view buffer as its attached object, so they are found
    // through the buffer and cast by runtime class.
    auto *pInternal = static_cast<K3DSceneSprite::InternalBuffer *>(
        pBuffer->GetAttachedObject()->DynamicCast(&K3DSceneSprite::InternalBuffer::m_RuntimeClass));
    ASSERT_NE(nullptr, pInternal);
    EXPECT_EQ(&pInternal->m_targets[0], pRecord->pTarget);
    EXPECT_EQ(&pInternal->m_depth, pRecord->pDepth);
    EXPECT_EQ(nullptr, pRecord->pTargetResolve);
    // Target 0 is the record's main target and is not in the list, so list entry i is target i + 1
    // and entry 5 is target 6.
    ASSERT_EQ(6u, pRecord->targets.GetLength());
    EXPECT_EQ(&pInternal->m_targets[6], pRecord->targets[5]);
    // The scene's target is shared by both eyes and takes the larger width, 80, not the 64 of the
    // first image.
    EXPECT_EQ(80, pInternal->m_targets[0].GetWidth());
    EXPECT_EQ(30.0f, sprite.GetProjection().xCenter);
    // Leaving the view and coming back with unchanged eye sizes must not make a second buffer.
    sprite.SelectView(nullptr);
    sprite.SelectView(&producer);
    EXPECT_EQ(1u, sprite.calls.size());
    // One pixel more on the right eye is enough: the next selection makes a new buffer even though
    // this view is already the selected one.
    producer.SetEyeSize(1, 81, 40);
    sprite.SelectView(&producer);
    EXPECT_EQ(2u, sprite.calls.size());
    EXPECT_EQ(81, sprite.GetCurrentViewBuffer()->GetSecondImage().GetWidth());
    // The producer is destroyed before the sprite, since it was declared after it, so it must not
    // stay selected.
    sprite.SelectView(nullptr);
}

TEST(SceneSpriteViews, MonoVRViewTakesAPlainBufferWithThePrimaryMultisampleBits)
{
    OpenSceneSprite sprite;
    // The primary buffer is made with the multisample bit 0x400, which the view's buffer is
    // expected to take over.
    ASSERT_EQ(0, sprite.CreateBuffer(32, 32, 0, 32, 0x400, true, false, 1));
    ScriptedVRViewProducer producer;
    ScriptedEyes(&producer);
    producer.SetStereo(false);
    K3DSceneSprite::ViewRecord record;
    record.nFlags = 2;
    sprite.AddView(&producer, record);
    // Drops the entry of the primary buffer, so that what follows is the view's own creation.
    sprite.calls.clear();
    sprite.SelectView(&producer);
    EXPECT_EQ((std::vector<std::string>{"mono"}), sprite.calls);
    ASSERT_NE(nullptr, sprite.GetCurrentViewBuffer());
    // The view's 0x140, as in the stereo case, joined with 0x400 from the primary buffer: 0x540.
    // Bit 8 is masked out as the buffer's own.
    EXPECT_EQ(0x540u, sprite.GetCurrentViewBuffer()->GetBufferFlags() & ~8ull);
    EXPECT_EQ(48, sprite.GetCurrentViewBuffer()->GetImage().GetHeight());
    sprite.SelectView(nullptr);
}

TEST(SceneSpriteViews, RemoveViewOfTheSelectedProducerForgetsTheTargets)
{
    OpenSceneSprite sprite;
    ScriptedVRViewProducer selected, other;
    K3DSceneSprite::ViewRecord record;
    sprite.AddView(&selected, record);
    sprite.AddView(&other, record);
    sprite.SelectView(&selected);
    // Made while the view is selected, so the scene's targets now point into a buffer that goes
    // away with this view.
    ASSERT_EQ(0, sprite.CreateBuffer(16, 16, 0, 32, 0, true, false, 1));
    ASSERT_NE(nullptr, sprite.m_imgTarget);
    ASSERT_NE(nullptr, sprite.m_imgEffectTarget);
    // Removing a view that is not selected must leave the scene's targets and the current record
    // alone.
    sprite.RemoveView(&other);
    EXPECT_NE(nullptr, sprite.m_imgTarget);
    EXPECT_NE(nullptr, sprite.GetCurrentViewRecord());
    // The targets belong to the buffer of the removed view. The scene has to forget the pointers
    // and the lists here, or its next render would use freed images.
    sprite.RemoveView(&selected);
    EXPECT_EQ(nullptr, sprite.m_imgTarget);
    EXPECT_EQ(nullptr, sprite.m_imgEffectTarget);
    EXPECT_EQ(0u, sprite.m_imgsMultiTarget.GetLength());
    EXPECT_EQ(0u, sprite.m_imgsExtra.GetLength());
    EXPECT_EQ(nullptr, sprite.GetCurrentViewRecord());
    EXPECT_EQ(0u, sprite.GetViewEntryCount());
    sprite.SelectView(nullptr);
}

TEST(SceneSpriteViews, CaptureTakesTheScenesPresentState)
{
    OpenSceneSprite sprite;
    ASSERT_EQ(0, sprite.CreateBuffer(16, 16, 0, 32, 0, true, false, 1));
    K3DScene::Camera camera;
    sprite.SetCamera(&camera);
    sprite.SetStereoParams(4, 2, 1);
    K3DSceneSprite::ViewRecord record;
    record.nFlags = 7;
    // Fills the record from the scene's current state but leaves the caller's flags, here 7, as
    // they were.
    sprite.CaptureViewRecord(record);
    EXPECT_EQ(7u, record.nFlags);
    EXPECT_EQ(&camera, record.pCamera);
    EXPECT_EQ(sprite.m_imgEffectTarget, record.pTarget);
    EXPECT_EQ(sprite.m_imgEffectZBuffer, record.pDepth);
    // The buffer is not multisampled, so there is nothing to resolve into.
    EXPECT_EQ(nullptr, record.pTargetResolve);
    EXPECT_EQ(6u, record.targets.GetLength());
    K3DScene::EyeTransform left;
    // The second stereo parameter is a factor on the screen distance: the 2 given above becomes 2
    // x zScreen. The left eye takes the offset and the last parameter with their signs unchanged.
    K3DScene::MakeStereoEyeTransform(left, 4, 2.0 * sprite.GetProjection().zScreen, 1);
    EXPECT_EQ(left.vOffset.x, record.eyeLeft.vOffset.x);
    EXPECT_EQ(left.matRotation.m02, record.eyeLeft.matRotation.m02);
    // The camera is destroyed before the sprite, so the scene must let go of it first.
    sprite.SetCamera(nullptr);
}

TEST(SceneSpriteViews, GetProjectionAnswersForAView)
{
    K3DSceneSprite sprite;
    ScriptedVRViewProducer with, without;
    K3DSceneSprite::ViewRecord record;
    record.projection.xCenter = 99;
    sprite.AddView(&with, record);
    K3DProjectionParam out;
    EXPECT_EQ(0, sprite.GetProjection(out, &with));
    EXPECT_EQ(99.0f, out.xCenter);
    // An unknown producer gives the code 3, yet the output is still written: the sprite's own
    // centre of 320 replaces the 99 left by the call before. A null producer asks for the sprite's
    // own projection and counts as found.
    EXPECT_EQ(3, sprite.GetProjection(out, &without));
    EXPECT_EQ(320.0f, out.xCenter);
    EXPECT_EQ(0, sprite.GetProjection(out, nullptr));
}

TEST(SceneSpriteViews, ParallaxRebuildsBothEyesOfTheCurrentView)
{
    K3DSceneSprite sprite;
    ScriptedVRViewProducer producer;
    K3DSceneSprite::ViewRecord record;
    // The screen distance comes from the view's record, so the factor 0.5 below gives a depth of
    // 400.
    record.projection.zScreen = 800;
    sprite.AddView(&producer, record);
    sprite.SelectView(&producer);
    sprite.SetViewParallax(6, 0.5, 2);
    K3DScene::EyeTransform left, right;
    K3DScene::MakeStereoEyeTransform(left, 6, 0.5 * 800, 2);
    // The right eye is the mirror image: the offset and the last parameter change sign, while the
    // depth stays at 400.
    K3DScene::MakeStereoEyeTransform(right, -6, 0.5 * 800, -2);
    const K3DSceneSprite::ViewRecord *pRecord = sprite.GetCurrentViewRecord();
    ASSERT_NE(nullptr, pRecord);
    EXPECT_EQ(left.vOffset.x, pRecord->eyeLeft.vOffset.x);
    EXPECT_EQ(left.matRotation.m02, pRecord->eyeLeft.matRotation.m02);
    EXPECT_EQ(left.fpDelta[0], pRecord->eyeLeft.fpDelta[0]);
    EXPECT_EQ(right.vOffset.x, pRecord->eyeRight.vOffset.x);
    EXPECT_EQ(right.matRotation.m02, pRecord->eyeRight.matRotation.m02);
    EXPECT_EQ(right.fpDelta[0], pRecord->eyeRight.fpDelta[0]);
    double x, z, d;
    // The scene's own stereo parameters and the sprite's 3D view must follow the change as well,
    // not just the record of the view.
    EXPECT_TRUE(sprite.GetStereoParams(x, z, d));
    EXPECT_EQ(6.0, x);
    EXPECT_EQ(2.0, d);
    ASSERT_NE(nullptr, sprite.GetView3D());
    EXPECT_EQ(6.0f, sprite.GetView3D()->xParallax);
    sprite.SelectView(nullptr);
}

TEST(SceneSpriteViews, ProjectionSettersKeepSpriteSceneAndViewInStep)
{
    K3DSceneSprite sprite;
    ScriptedVRViewProducer producer;
    sprite.AddView(&producer, K3DSceneSprite::ViewRecord());
    sprite.SelectView(&producer);
    // The vector holds the centre and the screen distance; the scale and the pixel aspect follow.
    sprite.SetViewProjection(K3DVector(100, 50, 700), 2, 1.5);
    EXPECT_EQ(100.0f, sprite.GetProjection().xCenter);
    EXPECT_EQ(700.0f, sprite.GetProjection().zScreen);
    EXPECT_EQ(2.0f, sprite.GetProjection().zScale);
    // The near limit is not among the arguments, so it keeps its earlier value.
    EXPECT_EQ(10.0f, sprite.GetProjection().zMin);
    EXPECT_EQ(1.5f, sprite.GetCurrentViewRecord()->projection.pixelAspect);
    ASSERT_NE(nullptr, sprite.GetView3D());
    EXPECT_EQ(50.0f, sprite.GetView3D()->vScreen[1]);
    K3DProjectionParam param;
    param.xCenter = 12;
    param.zScreen = 345;
    param.zMax = 99;
    // The same duty from the other side: setting a whole projection has to reach the sprite's 3D
    // view and the record of the selected view, limits included.
    sprite.SetProjection(param);
    EXPECT_EQ(12.0f, sprite.GetView3D()->vScreen[0]);
    EXPECT_EQ(345.0f, sprite.GetView3D()->vScreen[2]);
    EXPECT_EQ(99.0f, sprite.GetProjection().zMax);
    EXPECT_EQ(99.0f, sprite.GetCurrentViewRecord()->projection.zMax);
    sprite.SelectView(nullptr);
}

// Targets ------------------------------------------------------------------------------------

struct MaskCase
{
    // Bits 0 to 7 each ask for the colour target of that number. Higher bits make no colour
    // target: 0x10001 gives target 0 alone, and 0x100 gives none.
    int32_t nMask;
    uint64_t nFlags;
    uint32_t nColour; // colour targets made (bits)
    // The list covers targets 1 to 5. It is empty when none of them is asked for, as with 0x10001.
    uint32_t nList;   // scene target list length
    // Targets 6 and 7: one extra for mask 127, two for 0xFF.
    uint32_t nExtra;  // scene extra targets
    // In these cases the depth follows bit 0: mask 0x7E makes six colour targets but no depth.
    bool bDepth;
};

TEST(SceneSpriteTargets, TargetMasksMakeTheirTargets)
{
    const MaskCase cases[] = {
        {127, 0, 0x7F, 5, 1, true},      {127, 0x400, 0x7F, 5, 1, true}, {0xFF, 0, 0xFF, 5, 2, true},
        {0xFF, 0x400, 0xFF, 5, 2, true}, {0x7E, 0, 0x7E, 5, 1, false},   {0, 0, 0, 0, 0, false},
        {0x10001, 0, 0x01, 0, 0, true},  {0x100, 0, 0, 0, 0, false},     {0x100, 0x400, 0, 0, 0, false},
    };
    for (const MaskCase &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mask " << std::hex << c.nMask << " flags " << c.nFlags);
        OpenSceneSprite sprite;
        KGLImage before;
        // A marker image in all four places, which later tells whether the creation replaced the
        // effect images or left them.
        sprite.SetEffectImages(&before, &before, &before, &before);
        sprite.SetTargetMask(c.nMask);
        ASSERT_EQ(0, sprite.CreateBuffer(16, 8, 0, 32, c.nFlags, true, false, 1));
        KGLSpriteMultiView::SecondaryBuffer *pBuffer = sprite.GetCurrentViewBuffer();
        ASSERT_NE(nullptr, pBuffer);
        auto *pInternal = static_cast<K3DSceneSprite::InternalBuffer *>(
            pBuffer->GetAttachedObject()->DynamicCast(&K3DSceneSprite::InternalBuffer::m_RuntimeClass));
        ASSERT_NE(nullptr, pInternal);
        const bool bMultisampled = c.nFlags != 0;
        for (uint32_t i = 0; i < 8; ++i)
        {
            const bool bMade = (c.nColour >> i) & 1;
            // A target that was not made keeps width 0. The 16 is the width passed to
            // CreateBuffer.
            EXPECT_EQ(bMade ? 16 : 0, pInternal->m_targets[i].GetWidth()) << "target " << i;
            // The resolve images exist just for a multisampled buffer, and then for the same
            // targets.
            EXPECT_EQ(bMade && bMultisampled ? 16 : 0, pInternal->m_resolves[i].GetWidth()) << "resolve " << i;
        }
        EXPECT_EQ(c.bDepth ? 16 : 0, pInternal->m_depth.GetWidth());
        EXPECT_EQ(c.bDepth && bMultisampled ? 16 : 0, pInternal->m_depthResolve.GetWidth());
        ASSERT_EQ(c.nList, sprite.m_imgsMultiTarget.GetLength());
        for (uint32_t i = 0; i < c.nList; ++i)
        {
            // List entry i is target i + 1, because target 0 is kept apart as the effect target.
            const bool bMade = (c.nColour >> (i + 1)) & 1;
            EXPECT_EQ(bMade ? &pInternal->m_targets[i + 1] : nullptr, sprite.m_imgsMultiTarget[i]);
            // The work list names the images to read from: the resolves when multisampled,
            // otherwise the very images that are rendered to.
            EXPECT_EQ(bMade ? (bMultisampled ? &pInternal->m_resolves[i + 1] : &pInternal->m_targets[i + 1]) : nullptr,
                      sprite.m_imgsMultiTargetWork[i]);
        }
        ASSERT_EQ(c.nExtra, sprite.m_imgsExtra.GetLength());
        // The extras hold the readable image directly, starting with target 6.
        for (uint32_t i = 0; i < c.nExtra; ++i)
            EXPECT_EQ(bMultisampled ? &pInternal->m_resolves[6 + i] : &pInternal->m_targets[6 + i],
                      sprite.m_imgsExtra[i]);
        if (c.nColour & 1)
        {
            EXPECT_EQ(&pInternal->m_targets[0], sprite.m_imgEffectTarget);
            EXPECT_EQ(bMultisampled ? &pInternal->m_resolves[0] : &pInternal->m_targets[0], sprite.m_imgEffectCopy);
            EXPECT_EQ(&pInternal->m_depth, sprite.m_imgEffectZBuffer);
        }
        else
        {
            // Without target 0 the effect images that were set before must survive the creation.
            EXPECT_EQ(&before, sprite.m_imgEffectTarget);
            EXPECT_EQ(&before, sprite.m_imgEffectZCopy);
        }
        // The scene renders into the buffer (through its render-target
        // images when multisampled) and clears with its own settings.
        EXPECT_EQ(bMultisampled ? &pBuffer->GetRenderThroughImage() : &pBuffer->GetImage(), sprite.m_imgTarget);
        // The work image is the plain one in both cases, even while rendering goes through the
        // multisampled images.
        EXPECT_EQ(&pBuffer->GetImage(), sprite.m_imgWork);
        EXPECT_FALSE(pBuffer->IsFillBack());
    }
}

TEST(SceneSpriteTargets, ReleasedBufferTakesTheScenesTargetsWithIt)
{
    OpenSceneSprite sprite;
    // Created with stereo on, so that the second eye's target exists and its release can be
    // checked too.
    ASSERT_EQ(0, sprite.CreateBuffer(16, 16, 0, 32, 0, true, true, 1));
    ASSERT_NE(nullptr, sprite.m_imgTarget);
    ASSERT_NE(nullptr, sprite.m_imgEye1Target);
    ASSERT_EQ(5u, sprite.m_imgsMultiTarget.GetLength());
    // The scene holds plain pointers into the buffer's images, so each of them and both lists must
    // be cleared together with the buffer.
    sprite.ReleaseBuffer();
    EXPECT_EQ(nullptr, sprite.m_imgTarget);
    EXPECT_EQ(nullptr, sprite.m_imgZBuffer);
    EXPECT_EQ(nullptr, sprite.m_imgEye1Target);
    EXPECT_EQ(nullptr, sprite.m_imgEffectTarget);
    EXPECT_EQ(0u, sprite.m_imgsMultiTarget.GetLength());
    EXPECT_EQ(0u, sprite.m_imgsExtra.GetLength());
}

TEST(SceneSpriteTargets, ClearSettingsAreTheScenes)
{
    K3DSceneSprite sprite;
    // Starts at 1 so that the expected 0 proves the value was written.
    uint32_t argb = 1;
    EXPECT_TRUE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(0u, argb);
    // The sprite's background colour and the scene's clear colour are one setting: colour and flag
    // set here come back from GetClearColor.
    EXPECT_EQ(0, sprite.SetFillBackColor(0x80112233u, false));
    int32_t rgb = 0;
    EXPECT_FALSE(sprite.GetClearColor(rgb));
    EXPECT_EQ((int32_t)0x80112233u, rgb);
}

TEST(SceneSpriteTargets, PreviewIndexesShowTheirImage)
{
    OpenSceneSprite sprite;
    KGLImage given;
    // 0x2F is bits 0, 1, 2, 3 and 5, so target 4 is missing inside the range and targets 6 and 7
    // at its end.
    sprite.SetTargetMask(0x2F);
    ASSERT_EQ(0, sprite.CreateBuffer(8, 8, 0, 32, 0, false, false, 1));
    auto *pInternal =
        static_cast<K3DSceneSprite::InternalBuffer *>(sprite.GetCurrentViewBuffer()->GetAttachedObject()->DynamicCast(
            &K3DSceneSprite::InternalBuffer::m_RuntimeClass));
    ASSERT_NE(nullptr, pInternal);
    // An index shows its target when that target was made; otherwise the given image is returned
    // unchanged. Index 0 means no preview, although target 0 exists here. Index 9 lies beyond the
    // targets, and -1 asks for the depth image, which this buffer was created without.
    const struct
    {
        int32_t nPreview;
        KGLImageObject *pExpected;
    } cases[] = {{0, &given},
                 {1, &pInternal->m_targets[1]},
                 {3, &pInternal->m_targets[3]},
                 {4, &given},
                 {5, &pInternal->m_targets[5]},
                 {6, &given},
                 {7, &given},
                 {-1, &given},
                 {-2, &given},
                 {9, &given}};
    for (const auto &c : cases)
    {
        sprite.SetPreviewTarget(c.nPreview);
        EXPECT_EQ(c.pExpected, sprite.PreviewImage(&given)) << "preview " << c.nPreview;
    }
    // The same index -1 on a buffer created with depth now gives the depth image.
    OpenSceneSprite withDepth;
    ASSERT_EQ(0, withDepth.CreateBuffer(8, 8, 0, 32, 0, true, false, 1));
    withDepth.SetPreviewTarget(-1);
    EXPECT_EQ(&withDepth.GetBuffer()->GetDepthImage(), withDepth.PreviewImage(&given));
}

} // namespace
