// Lights and cameras: defaults, shadow-map cascades, the camera's screen
// distance, eye transforms and look-at, the scene's current camera and the
// bodies.
#include "scene_test_support.h"

#include "threed/model/k3d_shadow_map_view.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_light.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

using namespace KovaraGL;
using namespace scene_test;

namespace {

double Length(const K3DVector &v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

bool SameInfo(const ShadowMapInfo &a, const ShadowMapInfo &b)
{
    // A byte comparison is stricter than comparing floats, since 0 and -0 differ. It also takes in
    // any padding, so the records start value-initialised.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

K3DLightEntry VectorLight()
{
    K3DLightEntry e{};
    e.typeLight = lightTypeVector | lightShadowMapping;
    e.fpAttenuationPower = 1;
    e.vecDirection = K3DFloatVector4(0.3, 1.0, 0.2, 0);
    e.vecPosition = K3DFloatVector4(5, -40, 2, 0);
    return e;
}

// Every prefix of the body shorter than it answers 1.
template <class T> void ExpectEveryShortBodyFails(const std::vector<uint8_t> &body)
{
    for (size_t n = 0; n < body.size(); ++n)
    {
        T object;
        BodyStream stream(std::vector<uint8_t>(body.begin(), body.begin() + n));
        EXPECT_EQ(object.LoadObject(&stream), 1) << n << " bytes";
    }
}

} // namespace

TEST(SceneLight, DefaultsAndCascadeCount)
{
    // Built over memory full of garbage: every word of the entry is set,
    // the reserved ones included.
    alignas(16) static uint8_t storage[sizeof(K3DScene::Light)];
    std::memset(storage, 0xCD, sizeof(storage));
    // Placement new without parentheses zeroes nothing by itself, so a member that the constructor
    // forgets keeps its 0xCD bytes and fails the checks below.
    K3DScene::Light &light = *::new (storage) K3DScene::Light;
    const K3DLightEntry &e = light.GetLightEntry();
    EXPECT_EQ(e.typeLight, 0u);
    EXPECT_EQ(e.fpAttenuationPower, 1.0f);
    EXPECT_EQ(e.nReserved2[0], 0u);
    EXPECT_EQ(e.nReserved2[1], 0u);
    EXPECT_EQ(light.GetRenderClass(), renderClassLight);
    EXPECT_FLOAT_EQ(light.GetShadowMapSettings().fpPixelDensity, 0.01f);
    EXPECT_EQ(light.GetShadowMapCount(), 1);
    light.GetShadowMapSettings().nCascadeCount = 5;
    EXPECT_EQ(light.GetShadowMapCount(), 2);
    // The object was built by placement new in static storage, so its destructor is called by hand
    // and no memory is freed.
    light.~K3DSceneLight();
}

TEST(SceneLight, CascadesFollowTheirSteps)
{
    // Each case is evaluated here from the steps and handed to the builder
    // directly; the cascade set-up must give the same record.
    K3DScene::Light::ShadowMapSettings s;
    s.nWidth = 512;
    s.nHeight = 256;
    s.fpCascadeDistance = 3;
    const K3DVector target(4, 5, 60), eye(1, -2, 3);
    const int32_t size[2] = {512, 256};
    for (uint32_t kind : {lightTypeVector, lightTypePoint})
        for (uint32_t flags = 0; flags < 4; ++flags)
            for (int j = 0; j < 2; ++j)
            {
                s.nFlags = flags;
                K3DLightEntry e = VectorLight();
                e.typeLight = kind;
                // The settings are floats; the steps run in double.
                const double pixel = s.fpPixelDensity;
                // With a density of about 0.01 the scale starts at 512 / 0.5 = 1024 and the
                // distance at 0.01 * 1024 = 10.24.
                double scale = 512 / 0.5, distance = pixel * scale, density = pixel, zn = 1, zf = 300, t = 1;
                const K3DVector d(target.x - eye.x, target.y - eye.y, target.z - eye.z);
                if (kind == lightTypeVector)
                {
                    // The flags act on vector lights alone; a point light gets the same record for
                    // all four values. Flag 1 fixes the distance at 10 before flag 2 scales it, so
                    // with both set it becomes 10 * t.
                    if (flags & 1)
                        distance = 10;
                    if (flags & 2)
                    {
                        // d is (3, 7, 57), about 57.5 long, so t is the root of 5.75, about 2.4.
                        // The scale, distance, density and depth range are all multiplied by it.
                        t = std::sqrt(Length(d) / 10.0);
                        scale *= t, distance *= t, density *= t, zn *= t, zf *= t;
                    }
                }
                K3DVector centre = target;
                if (j > 0)
                {
                    // The second cascade takes three times the density and depth range, so without
                    // flag 2 the range 1..300 becomes 3..900. Its centre moves on from the target,
                    // away from the eye, by twice d plus 20 * t. Without flags the distance
                    // becomes 3 + 3 * 10.24 = 33.72. The scale stays as it was.
                    const double l = 3.0, v = 3.0;
                    density *= l, zn *= v, zf *= v;
                    const double L = Length(d);
                    centre = K3DVector(target.x + d.x * 2 + d.x / L * 20 * t, target.y + d.y * 2 + d.y / L * 20 * t,
                                       target.z + d.z * 2 + d.z / L * 20 * t);
                    distance = 3 + v * distance;
                }
                SceneContext expectedContext, context;
                ShadowMapInfo expected{}, info{};
                // The builder must succeed here, otherwise two untouched zero records could
                // compare equal.
                ASSERT_EQ(SetupShadowMapView(expected, &expectedContext, e, centre, 512, 256, scale, distance, density,
                                             zn, zf, -12, -12),
                          0);
                EXPECT_EQ(K3DScene::Light::ComputeShadowMapCascade(&context, info, s, e, j, size, target, eye), 0);
                EXPECT_TRUE(SameInfo(info, expected)) << kind << " flags " << flags << " cascade " << j;
                // The projection the builder leaves on the context.
                EXPECT_LT(Homogeneous::Of(context.m_camera, context.m_vCamera)
                              .Distance(expectedContext.m_camera, expectedContext.m_vCamera),
                          1e-12);
                EXPECT_EQ(context.m_vScreen.z, expectedContext.m_vScreen.z);
                // Exactly three calls are expected on the context, so a redundant one is caught
                // even when the final state is right.
                EXPECT_EQ(context.m_calls.size(), 3u);
            }
}

TEST(SceneLight, OnlyVectorAndPointLightsCastShadows)
{
    K3DScene::Light::ShadowMapSettings s;
    const int32_t size[2] = {64, 64};
    K3DLightEntry e = VectorLight();
    e.typeLight = lightTypeSpot;
    SceneContext context;
    ShadowMapInfo info{};
    EXPECT_NE(K3DScene::Light::ComputeShadowMapCascade(&context, info, s, e, 0, size, K3DVector(0, 0, 1), K3DVector()),
              0);
    // The type is put back to one that works, so the null context is the sole reason left for the
    // failure.
    e.typeLight = lightTypeVector;
    EXPECT_NE(K3DScene::Light::ComputeShadowMapCascade(nullptr, info, s, e, 0, size, K3DVector(0, 0, 1), K3DVector()),
              0);
}

TEST(SceneLight, ZeroStandardDistanceLeavesTheProjectionUnscaled)
{
    // A standard distance of 0 (or below) has no ratio to take: the camera
    // adjustment then scales by 1, as if it were off.
    K3DScene::Light::ShadowMapSettings s;
    s.nWidth = s.nHeight = 128;
    const int32_t size[2] = {128, 128};
    const K3DLightEntry e = VectorLight();
    ShadowMapInfo plain{}, adjusted{};
    SceneContext a, b;
    K3DScene::Light::ComputeShadowMapCascade(&a, plain, s, e, 1, size, K3DVector(0, 0, 50), K3DVector());
    for (float std : {0.0f, -4.0f})
    {
        // Taken literally, 50 / 0 would be infinite and the root of 50 / -4 not a number. Either
        // would spread into the projection, which is why zPersFar is also checked to be finite.
        s.nFlags = 2;
        s.fpCameraStdDistance = std;
        K3DScene::Light::ComputeShadowMapCascade(&b, adjusted, s, e, 1, size, K3DVector(0, 0, 50), K3DVector());
        EXPECT_TRUE(SameInfo(plain, adjusted)) << std;
        EXPECT_TRUE(std::isfinite(adjusted.zPersFar));
        s.nFlags = 0;
    }
}

TEST(SceneLight, BodyRoundTripsAndShortBodiesFail)
{
    AttachedMapper mapper;
    K3DScene::Light light;
    light.SetLocalPosition(K3DVector(1, 2, 3));
    K3DLightEntry &e = light.GetLightEntry();
    e = VectorLight();
    e.rgbColor = 0x123456;
    e.fpAngle = 0.5f;
    light.GetShadowMapSettings().nWidth = 1024;
    light.GetShadowMapSettings().nCascadeCount = 1;
    light.GetShadowMapSettings().fpCascadeLengthOffset = 7.5f;
    int nResult = 1;
    const std::vector<uint8_t> body = BodyOf(light, nResult);
    ASSERT_EQ(nResult, 0);
    ASSERT_EQ(body.size(), 260u);
    K3DScene::Light back;
    BodyStream stream(body);
    ASSERT_EQ(back.LoadObject(&stream), 0);
    EXPECT_EQ(BodyOf(back, nResult), body);
    EXPECT_EQ(back.GetLightEntry().rgbColor, 0x123456u);
    EXPECT_EQ(back.GetShadowMapSettings().nWidth, 1024);
    ExpectEveryShortBodyFails<K3DScene::Light>(body);
    // The header is a tested transfer too: a class outside the table fails.
    std::vector<uint8_t> badClass = body;
    K3DSceneStream::PutWord(badClass.data() + 120, 99);
    BodyStream badClassStream(badClass);
    EXPECT_EQ(K3DScene::Light().LoadObject(&badClassStream), 1);

    // Shadow-map sides beyond 16384 (or negative) are refused; the light
    // keeps its settings.
    for (uint32_t offset : {128u + 64 + 4, 128u + 64 + 8})
        for (uint32_t side : {16385u, 0xFFFFFFFFu, 0x40000000u})
        {
            // One bad side at a time is written into an otherwise valid body. 16385 is just over
            // the limit, 0xFFFFFFFF is -1 as a signed side, and 0x40000000 is far above the limit.
            std::vector<uint8_t> bad = body;
            K3DSceneStream::PutWord(bad.data() + offset, side);
            K3DScene::Light target;
            BodyStream badStream(bad);
            EXPECT_EQ(target.LoadObject(&badStream), 1) << offset << " " << side;
            // When the height is the bad one, the body still holds the valid width 1024. Finding 0
            // here shows that the settings are taken over together or not at all.
            EXPECT_EQ(target.GetShadowMapSettings().nWidth, 0);
            EXPECT_EQ(target.GetShadowMapSettings().nHeight, 0);
        }
    std::vector<uint8_t> edge = body;
    // The limit itself, 16384, is still accepted.
    K3DSceneStream::PutWord(edge.data() + 128 + 64 + 4, 16384);
    BodyStream edgeStream(edge);
    EXPECT_EQ(back.LoadObject(&edgeStream), 0);
}

// The distance is half the width over the tangent of half the angle: 90 degrees gives 320 / 1 =
// 320 and 60 degrees about 554. Camera flag 1 must be set and the angle must lie strictly between
// 0 and 180.
TEST(SceneCamera, ScreenDistance)
{
    const struct
    {
        uint32_t nFlags;
        double fov;
        bool bAnswer;
        double distance;
    } cases[] = {
        {0, 90, false, 0},
        {1, 90, true, 320},
        {1, 60, true, 320 / std::tan(3.141592653589793 / 6)},
        {1, 0, false, 0},
        {1, 180, false, 0},
        {1, 270, false, 0},
        {1, -30, false, 0},
        {1, 179.9, true, 320 / std::tan(179.9 * 3.141592653589793 / 360)},
    };
    for (const auto &c : cases)
    {
        K3DScene::Camera camera;
        camera.SetCameraFlags(c.nFlags);
        camera.SetFieldOfView(c.fov);
        // The start value of -1 shows that a refused call leaves the output alone.
        double distance = -1;
        EXPECT_EQ(camera.GetScreenDistance(640, distance), c.bAnswer) << c.fov;
        // The tolerance is relative because the results differ widely: 179.9 degrees gives a
        // distance of only about 0.28.
        if (c.bAnswer)
            EXPECT_NEAR(distance, c.distance, 1e-9 * c.distance) << c.fov;
        else
            EXPECT_EQ(distance, -1) << c.fov;
    }
}

TEST(SceneCamera, EyeTransformMapStaysSorted)
{
    K3DScene::Camera camera;
    EXPECT_EQ(camera.FindEyeTransforms(7), nullptr);
    // With flag 2 the camera answers with its own pair for a key that was never stored; clearing
    // the flags brings the keyed lookup back.
    camera.SetCameraFlags(2);
    EXPECT_EQ(camera.FindEyeTransforms(7), &camera.GetOwnEyeTransforms());
    camera.SetCameraFlags(0);

    std::mt19937 random(209);
    std::map<uint32_t, float> model;
    for (int step = 0; step < 2000; ++step)
    {
        // There are 64 possible keys, each with the same number in its top and low byte, so over
        // 2000 steps keys are often overwritten, or removed while absent. The largest is 63 *
        // 0x01000001 = 0x3F00003F, which does not overflow.
        const uint32_t key = random() % 64 * 0x01000001u;
        if (random() % 3 == 0)
        {
            camera.RemoveEyeTransforms(key);
            model.erase(key);
        }
        else
        {
            K3DScene::Camera::EyeTransformPair pair;
            pair.eyes[1].fpDelta[2] = (float)step;
            ASSERT_EQ(camera.SetEyeTransforms(key, pair), 0);
            model[key] = (float)step;
        }
    }
    ASSERT_EQ(camera.GetEyeTransformCount(), model.size());
    uint32_t i = 0;
    for (const auto &entry : model)
    {
        // std::map walks its keys in ascending order, so this requires the camera to keep its keys
        // sorted.
        EXPECT_EQ(camera.GetEyeTransformKeyAt(i++), entry.first);
        const K3DScene::Camera::EyeTransformPair *pPair = camera.FindEyeTransforms(entry.first);
        ASSERT_NE(pPair, nullptr);
        EXPECT_EQ(pPair->eyes[1].fpDelta[2], entry.second);
    }
    // 5 cannot have been stored: its counterpart among the generated keys is 0x05000005.
    EXPECT_EQ(camera.FindEyeTransforms(5), nullptr);
}

TEST(SceneCamera, LookAtUnderARotatedParent)
{
    K3DScene scene;
    K3DScene::Space parent;
    parent.SetLocalMatrix(RotationScale(1, 2, 3, 0.7, 1, 1, 1));
    parent.SetLocalPosition(K3DVector(10, -20, 30));
    scene.GetRootSpace().AddSpace(&parent);
    K3DScene::Camera camera;
    parent.AddItem(&camera);
    camera.SetEye(K3DVector(1, 2, 3));
    camera.SetTarget(K3DVector(4, -1, 9));
    camera.SetTop(K3DVector(0.2, -1, 0.1));

    K3DMatrix a, b, c;
    K3DVector va, vb, vc;
    K3DScene::Camera::GetViewMatrix(a, va, &camera);
    K3DScene::Camera::GetViewMatrixOf(b, vb, &camera);
    camera.ComputeViewMatrix(c, vc);
    EXPECT_LT(Homogeneous::Of(a, va).Distance(b, vb), 1e-12);
    EXPECT_LT(Homogeneous::Of(a, va).Distance(c, vc), 1e-12);

    // In the camera's frame the target lies along +z and the top points up
    // the screen (−y).
    K3DMatrix g;
    K3DVector p;
    parent.GetGlobalTransform(g, p);
    K3DVector target, eye, top;
    // TransformVector is given the parent's matrix only, so p is still missing from these vectors.
    // It cancels out in target - eye and does not apply to top, which is a direction; where a real
    // point is needed, eye + p is used.
    g.TransformVector(target, K3DVector(4, -1, 9));
    g.TransformVector(eye, K3DVector(1, 2, 3));
    g.TransformVector(top, K3DVector(0.2, -1, 0.1));
    K3DVector forward;
    a.TransformVector(forward, K3DVector(target.x - eye.x, target.y - eye.y, target.z - eye.z));
    EXPECT_NEAR(forward.x, 0, 1e-9);
    EXPECT_NEAR(forward.y, 0, 1e-9);
    EXPECT_GT(forward.z, 0);
    K3DVector up;
    a.TransformVector(up, top);
    EXPECT_NEAR(up.x, 0, 1e-9);
    // Only the sign is fixed: the top (0.2, -1, 0.1) is not at right angles to the view direction
    // (3, -3, 6), so part of it falls along z.
    EXPECT_LT(up.y, 0);
    K3DVector eyeInFrame;
    a.TransformVector(eyeInFrame, K3DVector(eye.x + p.x, eye.y + p.y, eye.z + p.z));
    EXPECT_NEAR(eyeInFrame.x, va.x, 1e-9);
    EXPECT_NEAR(eyeInFrame.z, va.z, 1e-9);

    // The scene's current camera is the same look-at.
    scene.SetCameraOrigin(true);
    scene.SetCurrentCamera(&camera);
    EXPECT_EQ(scene.GetCurrentCamera(), &camera);
    EXPECT_LT(Homogeneous::Of(scene.GetViewMatrix(), K3DVector()).Distance(a, K3DVector()), 1e-12);
    EXPECT_NEAR(scene.GetEyePosition().x, eye.x + p.x, 1e-9);
    // With the camera as origin the shift is minus the eye's world position; setting a null camera
    // brings it back to 0.
    EXPECT_NEAR(scene.GetOriginShift().z, -(eye.z + p.z), 1e-9);
    scene.SetCurrentCamera(nullptr);
    EXPECT_EQ(scene.GetCurrentCamera(), nullptr);
    EXPECT_EQ(scene.GetOriginShift().z, 0);
}

TEST(SceneCamera, CameraFollowingItemsAfterSetCurrentCamera)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.GetRootSpace().AddItem(&camera);
    camera.SetEye(K3DVector(0, 0, -6000));
    camera.SetTarget(K3DVector(0, 0, 0));
    scene.SetCurrentCamera(&camera);
    // 6000 units from the eye: far culled while placed normally, drawn
    // while following the camera position.
    for (uint32_t flag : {0x20u, 0x40u})
    {
        K3DScene::Item item;
        scene.GetRootSpace().AddItem(&item);
        item.ModifyFlags(0x401 | flag, 0);
        item.SetLocalPosition(K3DVector(1, 2, 3));
        SceneContext context;
        item.RenderItem(&scene, &context, 0, 0);
        // Both flags lead to the same place. The eye (0, 0, -6000) is added to the local position,
        // giving z = -5997, and the camera looks along +z, so the turn for 0x40 changes nothing.
        // Placed normally the item would be about 6003 units away, beyond the far distance of
        // 5000.
        const K3DVector expected(1, 2, 3 - 6000);
        ASSERT_GE(context.m_log.size(), 3u);
        EXPECT_EQ(context.m_log[1], SceneContext::Describe("set", expected, &item.GetInfo().m_color, 0));
        EXPECT_EQ(context.m_log[2], "feature 7 4") << flag;
        scene.GetRootSpace().RemoveItem(&item);
    }
    scene.GetRootSpace().RemoveItem(&camera);
}

TEST(SceneCamera, BodyRoundTripsAndEveryTransferIsTested)
{
    AttachedMapper mapper;
    K3DScene::Camera camera;
    camera.SetEye(K3DVector(1, 2, 3));
    camera.SetTarget(K3DVector(-1, 0, 9));
    camera.SetFieldOfView(47.5);
    // 3 sets both bits used above: 1 for the screen distance and 2 for the camera's own eye
    // transforms.
    camera.SetCameraFlags(3);
    camera.GetOwnEyeTransforms().eyes[1].fpDelta[3] = 0.25f;
    camera.GetOwnEyeTransforms().eyes[0].vOffset = K3DVector(0.5, 0, 0);
    camera.SetEarThreshold(-0.5);
    camera.SetBackVolume(0.3);
    int nResult = 1;
    const std::vector<uint8_t> body = BodyOf(camera, nResult);
    ASSERT_EQ(nResult, 0);
    ASSERT_EQ(body.size(), 476u);
    K3DScene::Camera back;
    BodyStream stream(body);
    ASSERT_EQ(back.LoadObject(&stream), 0);
    EXPECT_EQ(BodyOf(back, nResult), body);
    // Comparing bytes alone would miss a mistake made the same way in saving and loading, so a few
    // values are also read back and compared.
    EXPECT_EQ(back.GetFieldOfView(), 47.5);
    EXPECT_EQ(back.GetOwnEyeTransforms().eyes[1].fpDelta[3], 0.25f);
    ExpectEveryShortBodyFails<K3DScene::Camera>(body);
}
