// The scene's settings, views, hit tests and frame cycle: defaults and
// accessors, the physics step inside the cycle, the gather of lights and
// cameras, stereo eyes, projections and target lists of a render, the
// order of a mono frame through a recording context, and the guards on
// bad arguments.
#include "collision_test_support.h"
#include "physics_test_support.h"
#include "scene_test_support.h"

#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_effector.h"
#include "threed/scene/k3d_scene_light.h"
#include "threed/scene/k3d_scene_sound_item.h"

#include "noting_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace KovaraGL;
using namespace scene_test;

namespace {

// A field item whose collision is two stacked triangles facing up, at z
// 1.2 (the first) and at z 1, over the square [-1, 1]^2.
class DeckItem : public K3DScene::Item
{
public:
    // As a field item it goes into the static collision as soon as its space is added, which the
    // hit tests rely on; one test changes the class afterwards to get an effect item.
    DeckItem()
    {
        SetRenderClass(renderClassField);
        ModifyFlags(flagCollides, 0);
    }
    void RegisterCollision(K3DScene *, K3DCollision *pCollision) override
    {
        collision_test::Mesh m;
        for (float z : {1.2f, 1.0f})
            for (const K3DFloatVector4 &v :
                 {K3DFloatVector4(-1, -1, z, 1), K3DFloatVector4(1, -1, z, 1), K3DFloatVector4(0, 1, z, 1)})
                m.positions.push_back(v);
        m.indices = {0, 1, 2, 3, 4, 5};
        collision_test::AddMesh(*pCollision, m);
    }
};

// Records the target lists attached and the projection screens set.
class TargetContext : public SceneContext
{
public:
    std::vector<std::vector<KGLImageObject *>> m_lists;
    int AttachMultiTargetImages(KGLImageObject *const *pp, uint32_t n) override
    {
        // A null list is noted as an empty one, whatever n says. The entries are copied because
        // the caller's array may be gone when the test reads them.
        m_lists.emplace_back(pp, pp + (pp != nullptr ? n : 0));
        return 0;
    }
    int GetViewPort(KGLImageRect *pRect) override
    {
        *pRect = m_viewport;
        return 0;
    }
};

// A floor item (class 8): the square |x|, |z| <= 50 of the plane y = 0,
// registered with attribute 3 (a surface the actors stand on).
class FloorItem : public K3DScene::Item
{
public:
    FloorItem()
    {
        SetRenderClass(renderClassField);
        ModifyFlags(flagCollides, 0);
    }
    void RegisterCollision(K3DScene *, K3DCollision *pCollision) override
    {
        // The attribute bits belong to the shared collision object and apply to what is added
        // next. Without putting the old bits back, items registered after this one would get
        // attribute 3 as well.
        const uint32_t nSaved = pCollision->GetAttributeBits();
        pCollision->SetAttributeBits(3);
        physics_test::AddFloor(*pCollision, 50);
        pCollision->SetAttributeBits(nSaved);
    }
};

// A dynamic item that enters its ball into the physics scene whenever the
// colliders are collected.
class BallItem : public K3DScene::Item
{
public:
    // The sphere is centred on the actor with radius 0.5. Y grows downward here: the ball starts
    // at -3, above the floor at 0. The actor points at the material and the sphere inside this
    // same item, so a BallItem must not be copied or moved while it is in use.
    BallItem() : m_sphere{0, 0, 0, 0.5f}
    {
        SetRenderClass(renderClassDynamicItem1);
        ModifyFlags(flagCollides, 0);
        m_actor.m_pMaterial = &m_material;
        m_actor.m_pSpheres = &m_sphere;
        m_actor.m_nSpheres = 1;
        m_actor.m_vPosition = K3DVector(0, -3, 0);
    }
    void RegisterCollision(K3DScene *pScene, K3DCollision *) override
    {
        pScene->GetPhysicsSceneItem().AddObject(&m_actor);
    }
    K3DPhysicsScene::CollisionSphere m_sphere;
    K3DPhysicsScene::Material m_material;
    K3DPhysicsScene::Actor m_actor;
};

KGLImageObject *FakeImage(int n)
{
    // Made-up, distinct, non-null addresses for tests that compare pointers. Nothing lies behind
    // them, so a path that reads the image needs a real KGLImage instead.
    return reinterpret_cast<KGLImageObject *>((uintptr_t)(0x1000 + 16 * n));
}

// The point at distance z on the centre line of the current camera.
K3DVector FocusPoint(K3DScene &scene, double z)
{
    // TransformVector turns a direction without moving it, so the eye position is added
    // separately. The result depends on the camera that is current at the call.
    K3DVector p(scene.GetEyePosition());
    K3DVector ahead;
    scene.GetViewInverse().TransformVector(ahead, K3DVector(0, 0, z));
    p += ahead;
    return p;
}

// Its screen column in the view the last render left.
double FocusColumn(K3DScene &scene, const K3DVector &p)
{
    // World to view is the matrix first and then the subtraction of the view vector; the
    // projection follows. Since both come from the last render, the column of eye 0 has to be read
    // before eye 1 is rendered.
    K3DVector v;
    scene.GetViewMatrix().TransformVector(v, p);
    v -= scene.GetViewVector();
    const K3DProjectionParam &pr = scene.GetProjection();
    K2DVector s;
    pr.Project(s, v);
    return s.x;
}

} // namespace

TEST(SceneSettings, DefaultsAndSwitches)
{
    K3DScene scene;
    K3DProjectionParam p, c;
    scene.GetProjection(p);
    scene.GetCurrentProjection(c);
    for (const K3DProjectionParam &r : {p, c})
    {
        // The defaults fit a 640 x 480 picture: its centre is 320, 240, and one unit at distance
        // 1000 covers one pixel. The set and the current projection must agree, as no render is
        // running.
        const float expected[7] = {320, 240, 1000, 1, 1, 10, 10000};
        const float got[7] = {r.xCenter, r.yCenter, r.zScreen, r.zScale, r.pixelAspect, r.zMin, r.zMax};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(got[i], expected[i]) << i;
    }
    EXPECT_EQ(scene.GetProjection(p, &scene), 3);
    EXPECT_EQ(scene.GetProjection(p, nullptr), 0);

    K3DScene::EyeTransform e0, e1;
    e0.vOffset = K3DVector(5, 0, 0);
    scene.SetEyeTransforms(e0, e1);
    double x, z, d;
    EXPECT_FALSE(scene.GetStereoParams(x, z, d));
    // Stereo parameters take over from the explicit pair of eye transforms: GetStereoParams turns
    // from false to true, and GetEyeTransforms answers false afterwards, with e0 still holding the
    // offset 5.
    scene.SetStereoParams(2, 1.5, 0.5);
    EXPECT_TRUE(scene.GetStereoParams(x, z, d));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(z, 1.5);
    EXPECT_EQ(d, 0.5);
    EXPECT_FALSE(scene.GetEyeTransforms(e0, e1));
    EXPECT_EQ(e0.vOffset.x, 5);

    K3DScene::LayeredEffector layered;
    scene.SetLayeredEffector(15, &layered);
    EXPECT_EQ(scene.GetLayeredEffector(16), nullptr);
    EXPECT_EQ(scene.GetLayeredEffector(17), nullptr);
    scene.SetLayeredEffector(17, &layered);
    EXPECT_EQ(scene.GetLayeredEffector(17), &layered);
    scene.SetLayeredEffector(17, (KSystem::KObject *)nullptr);

    // The worker limit is the processor count less one, never below 0.
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    // The limit is taken when a scene is constructed, so the global is changed first and a new
    // scene made for each value: 4 gives 3, 1 gives 0, and 0 must give 0 as well instead of
    // wrapping below zero. The old value goes back afterwards for the other tests.
    for (uint32_t n : {0u, 1u, 4u})
    {
        KSystem::g_cpuLogicalCount = n;
        K3DScene s;
        EXPECT_EQ(s.GetMaxWorkers(), n > 0 ? (int32_t)n - 1 : 0) << n;
    }
    KSystem::g_cpuLogicalCount = saved;
}

TEST(SceneSettings, EffectSourcesOutsideTheClassesAreIgnored)
{
    K3DScene scene;
    scene.SetEffectSource(15, 1, 0);
    for (int32_t c : {-1, 22, 23, 1000})
        scene.SetEffectSource(c, 7, 9);
    // Starting at -5 shows that the first read really writes both values. Class 22 lies outside
    // the tables and reads as zeros too, not as the 7 and 9 written to it.
    int32_t f = -5, b = -5;
    // Writes past the front table would land in the back table's first
    // entries.
    scene.GetEffectSource(0, f, b);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(b, 0);
    scene.GetEffectSource(1, f, b);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(b, 0);
    scene.GetEffectSource(22, f, b);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(b, 0);
    scene.GetEffectSource(15, f, b);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(b, 0);
}

TEST(SceneSettings, TargetsAndEffectImagesFallBack)
{
    K3DScene scene;
    KGLImageObject *images[3] = {FakeImage(1), FakeImage(2), FakeImage(3)};
    scene.SetEffectImages(images[0], images[1], nullptr, nullptr);
    scene.SetExtraImages(images + 1, 2);
    EXPECT_EQ(scene.GetFirstExtraImage(), images[1]);
    scene.SetExtraImages(nullptr, 0);
    EXPECT_EQ(scene.GetFirstExtraImage(), nullptr);
    EXPECT_FALSE(scene.IsEnvMapDirty());
    scene.SetDynamicEnvMapImages(images[2], nullptr);
    EXPECT_TRUE(scene.IsEnvMapDirty());
    K3DScene::EnvMapGeneration g;
    // The getter answers false until a record is set, yet fills in the defaults. 0x7c0 has bits 6
    // to 10 set, so render classes 6 to 10 are drawn by default; storing the same record back
    // turns the answer to true.
    EXPECT_FALSE(scene.GetEnvMapGeneration(g));
    EXPECT_EQ(g.nClassMask, 0x7c0u);
    EXPECT_EQ(g.nPassFlags, 0x4000000u);
    scene.SetEnvMapGeneration(g);
    EXPECT_TRUE(scene.GetEnvMapGeneration(g));
}

// Physics in the cycle -----------------------------------------------------------------

TEST(SceneFrame, PhysicsTimeIsSteppedOncePerFrame)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.GetRootSpace().AddItem(&camera);
    K3DScene::PhysicsStatistics stats;

    scene.Update(250); // first update: no preparation yet, steps nothing pending
    // Update counts in milliseconds and the pending time in seconds: 250 becomes 0.25.
    // PrepareFrame then does the step and empties the pending time, so one frame gives one step.
    EXPECT_FLOAT_EQ(scene.GetPendingPhysicsTime(), 0.25f);
    scene.GetPhysicsStatistics(stats);
    EXPECT_EQ(stats.nSteps, 0);
    EXPECT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    scene.GetPhysicsStatistics(stats);
    EXPECT_EQ(stats.nSteps, 1);
    EXPECT_EQ(scene.GetPendingPhysicsTime(), 0.0f);
    EXPECT_TRUE(scene.IsPhysicsStepped());
    scene.EndFrame();

    // Two updates without a preparation: the second steps at its start.
    scene.Update(100);
    scene.GetPhysicsStatistics(stats);
    EXPECT_EQ(stats.nSteps, 1);
    // The first 0.1 s is still pending here, so this call steps it before adding its own 0.1 s.
    // That is why one more step is counted and 0.1 s, not 0.2 s, stays pending.
    scene.Update(100);
    scene.GetPhysicsStatistics(stats);
    EXPECT_EQ(stats.nSteps, 2);
    EXPECT_FLOAT_EQ(scene.GetPendingPhysicsTime(), 0.1f);

    // A millisecond or less is carried; the step counts as done.
    scene.ResetPhysicsStatistics();
    scene.PrepareFrame(nullptr, 0, 0); // uses up the 0.1 s
    scene.ResetPhysicsStatistics();
    scene.AddPhysicsTime(0.001f);
    // Clearing the mark first makes the later true answer come from StepPhysics itself, which sets
    // it although 0.001 s is too short to step and stays pending.
    scene.ClearPhysicsStepped();
    scene.StepPhysics();
    scene.GetPhysicsStatistics(stats);
    EXPECT_EQ(stats.nSteps, 0);
    EXPECT_EQ(stats.msTotal, 0);
    EXPECT_TRUE(scene.IsPhysicsStepped());
    EXPECT_FLOAT_EQ(scene.GetPendingPhysicsTime(), 0.001f);

    // Paused: nothing accumulates.
    scene.PausePhysics(true);
    scene.Update(500);
    EXPECT_FLOAT_EQ(scene.GetPendingPhysicsTime(), 0.001f);
}

TEST(SceneFrame, ABallDroppedOnAFieldComesToRest)
{
    K3DScene scene;
    K3DScene::Camera camera;
    K3DScene::Space space;
    FloorItem floor;
    BallItem ball;
    space.AddItem(&floor);
    space.AddItem(&ball);
    scene.AddSpace(&space);
    K3DScene::PhysicsStatistics stats;
    // 600 frames of 16 ms are 9.6 s. The first 300, or 4.8 s, are left for the fall of 2.5 units
    // and the settling; from then on each frame is checked, so a ball that sinks or starts to
    // jitter later still fails.
    for (int frame = 0; frame < 600; ++frame)
    {
        scene.Update(16);
        ASSERT_EQ(scene.PrepareFrame(&camera, 0, 0), 0);
        scene.EndFrame();
        scene.GetPhysicsStatistics(stats);
        ASSERT_EQ(stats.nSteps, frame + 1);
        if (frame < 300)
            continue;
        // At rest the centre lies one radius above the floor at 0, and up is negative, hence -0.5.
        // The speed limit is two frames of gravity: 2 * 9.8 * 0.016 = 0.3136.
        ASSERT_NEAR(ball.m_actor.m_vPosition.y, -0.5, 0.01) << frame;
        ASSERT_LT(ball.m_actor.m_vVelocity.Length(), 2 * 9.8 * 0.016) << frame;
    }
    K3DCollisionHitInfo hit;
    EXPECT_EQ(scene.HitTestItem(K3DVector(3, -0.2, 4), 0.5f, hit), &floor);
    // The space is a local declared after the scene and dies first, so it is taken out while both
    // still exist.
    scene.GetRootSpace().RemoveSpace(&space);
}

TEST(SceneFrame, NonFinitePhysicsTimeIsIgnored)
{
    K3DScene scene;
    // One infinity or NaN added to the pending time would stay there, since no later finite sum
    // brings it back. Exactly 0.5 s pending, and then one normal step down to 0, shows that none
    // got in.
    for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN()})
        scene.AddPhysicsTime(bad);
    scene.AddPhysicsTime(0.5f);
    EXPECT_FLOAT_EQ(scene.GetPendingPhysicsTime(), 0.5f);
    scene.StepPhysics();
    K3DScene::PhysicsStatistics stats;
    scene.GetPhysicsStatistics(stats);
    EXPECT_EQ(stats.nSteps, 1);
    EXPECT_EQ(scene.GetPendingPhysicsTime(), 0.0f);
}

TEST(SceneFrame, AddSpaceLeavesEffectClassesToTheNextStep)
{
    K3DScene scene;
    K3DScene::Space space;
    DeckItem effect;
    // The class set by the DeckItem constructor is replaced before the item enters a space.
    // AddSpace therefore registers nothing for it, and the dynamic collision collects it in the
    // step: 0 meshes before, 1 after.
    effect.SetRenderClass(renderClassEffect1);
    space.AddItem(&effect);
    scene.AddSpace(&space);
    EXPECT_EQ(scene.GetDynamicCollision().GetMeshObjectCount(), 0u);
    scene.StepPhysics();
    EXPECT_EQ(scene.GetDynamicCollision().GetMeshObjectCount(), 1u);
    scene.GetRootSpace().RemoveSpace(&space);
}

// Gather -------------------------------------------------------------------------------------

TEST(SceneFrame, GatherFindsTheFirstCameraDepthFirst)
{
    K3DScene scene;
    EXPECT_EQ(scene.PrepareFrame(nullptr, 0, 0), 1);
    EXPECT_EQ(scene.GetCurrentCamera(), nullptr);

    // With no workers the tree is walked in one fixed order. inB wins although inRoot was added
    // first, so child spaces are visited before the items of their own space: root leads to a, a
    // to b, and b's camera is the first met.
    scene.SetMaxWorkers(0);
    K3DScene::Space a, b;
    K3DScene::Camera inRoot, inA, inB;
    K3DScene::Space &root = scene.GetRootSpace();
    root.AddItem(&inRoot);
    root.AddSpace(&a);
    a.AddSpace(&b);
    a.AddItem(&inA);
    b.AddItem(&inB);
    EXPECT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    EXPECT_EQ(scene.GetCameraFound(), &inB);
    EXPECT_EQ(scene.GetCurrentCamera(), &inB);
    scene.EndFrame();
    EXPECT_EQ(scene.GetCurrentCamera(), nullptr);
    // A camera given wins over the one found.
    EXPECT_EQ(scene.PrepareFrame(&inRoot, 0, 0), 0);
    EXPECT_EQ(scene.GetCurrentCamera(), &inRoot);
    EXPECT_EQ(scene.GetCameraFound(), &inB);
    scene.EndFrame();
}

TEST(SceneFrame, LightEntriesTakeTheScales)
{
    K3DScene scene;
    K3DScene::Camera camera;
    struct Case
    {
        uint32_t type;
        uint32_t rgb;
        float brightness;
        float expectedBrightness;
        uint32_t expectedRgb;
    };
    // Both scales are 2. Fog takes neither; the vector light's brightness goes from 0.5 to 1 with
    // its colour kept; the ambient light doubles both, byte by byte with a cap: 0x10 to 0x20, 0xC8
    // (200) to 400 and so 0xFF, 0x64 to 0xC8.
    const Case cases[] = {
        {lightTypeFog, 0x808080, 0.5f, 0.5f, 0x808080},
        {lightTypeVector, 0x808080, 0.5f, 1.0f, 0x808080},
        {lightTypeAmbient, 0x10C864, 1.0f, 2.0f, 0x20FFC8},
    };
    K3DScene::Light lights[3];
    K3DScene::Space space;
    space.SetLocalPosition(K3DVector(10, 0, 0));
    for (int i = 0; i < 3; ++i)
    {
        K3DLightEntry &e = lights[i].GetLightEntry();
        e.typeLight = cases[i].type;
        e.rgbColor = cases[i].rgb;
        e.fpBrightness = cases[i].brightness;
        e.vecDirection = K3DFloatVector4(0, 0, 1, 0);
        e.vecPosition = K3DFloatVector4(1, 2, 3, 1);
        space.AddItem(&lights[i]);
    }
    scene.GetRootSpace().AddSpace(&space);
    scene.SetLightScales(2, 2);
    ASSERT_EQ(scene.PrepareFrame(&camera, 0, 0), 0);
    ASSERT_EQ(scene.GetLightEntryCount(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        const K3DLightEntry &e = scene.GetLightEntries()[i];
        EXPECT_FLOAT_EQ(e.fpBrightness, cases[i].expectedBrightness) << i;
        EXPECT_EQ(e.rgbColor, cases[i].expectedRgb) << i;
    }
    // The fog entry's position moves with its space; a vector's direction
    // only turns.
    EXPECT_FLOAT_EQ(scene.GetLightEntries()[0].vecPosition.x, 11);
    EXPECT_FLOAT_EQ(scene.GetLightEntries()[1].vecPosition.x, 1);
    // The brightness at the camera: the vector light's own (the scale
    // applies only to the entries).
    EXPECT_DOUBLE_EQ(scene.GetBrightness(), 0.5);
    scene.EndFrame();
}

TEST(SceneFrame, SpotBrightnessRampsAcrossTheGradation)
{
    struct Case
    {
        double cosine;
        double expected;
    };
    // fpAngle 0.5, fpGradation 0.2: full above 0.7, a ramp to 0.5, none
    // below.
    const Case cases[] = {{1.0, 1.0}, {0.8, 1.0}, {0.6, 0.5}, {0.5, 0.0}, {0.2, 0.0}};
    for (const Case &c : cases)
    {
        K3DScene scene;
        // Value initialisation zeroes the fields not set below. An attenuation power of 0 takes
        // distance out, so the brightness depends on the angle alone.
        K3DLightEntry e{};
        e.typeLight = lightTypeSpot;
        e.fpBrightness = 1;
        e.fpAttenuationPower = 0;
        // fpAngle is compared with the cosine, not with an angle. For 0.6 the ramp gives (0.6 -
        // 0.5) / 0.2 = 0.5; 0.8 lies past its end and is held at 1, and 0.5 is its foot and gives
        // 0.
        e.fpAngle = 0.5f;
        e.fpGradation = 0.2f;
        const double s = std::sqrt(1 - c.cosine * c.cosine);
        // The light at the origin pointing along (s, 0, c) toward a camera
        // on the Z axis at 10: cos of the angle = c.
        e.vecPosition = K3DFloatVector4(0, 0, -10, 1);
        e.vecDirection = K3DFloatVector4((float)s, 0, (float)c.cosine, 0);
        K3DScene::Camera camera;
        scene.SetCurrentCamera(&camera);
        // Unit matrix and zero offset put the light in world space. It stands at z -10 and the
        // camera at the origin, so the line between them is +Z and its cosine with the direction
        // is c.
        scene.AccumulateLightAtCamera(K3DMatrix(1, 1, 1), K3DVector(), e);
        EXPECT_NEAR(scene.GetBrightness(), c.expected, 1e-5) << c.cosine;
    }
}

// Render -------------------------------------------------------------------------------------

TEST(SceneRender, StereoEyesConvergeOnTheFocusPoint)
{
    // The eye transform: offset x, third column of the rotation along
    // (-x, 0, z).
    K3DScene::EyeTransform e;
    // The rotation turns the eye at x = 3 back toward the point 1000 ahead, so its viewing axis is
    // (-3, 0, 1000) divided by its length, about 1000.0045.
    K3DScene::MakeStereoEyeTransform(e, 3, 1000, 0.5);
    EXPECT_EQ(e.vOffset.x, 3);
    EXPECT_FLOAT_EQ(e.fpDelta[0], 0.5f);
    const double l = std::sqrt(9.0 + 1e6);
    EXPECT_NEAR(e.matRotation.m02, -3 / l, 1e-12);
    EXPECT_NEAR(e.matRotation.m12, 0, 1e-12);
    EXPECT_NEAR(e.matRotation.m22, 1000 / l, 1e-12);

    for (double x : {1.0, 3.0, 10.0})
        for (double rate : {0.5, 1.0, 2.0})
        {
            K3DScene scene;
            K3DScene::Camera camera;
            camera.SetLocalPosition(K3DVector(5, -2, 30));
            scene.SetCurrentCamera(&camera);
            // The second parameter scales the screen distance: with the default 1000, a rate of
            // 0.5 puts the point where the two eyes meet at 500. FocusPoint is given the same
            // product.
            scene.SetStereoParams(x, rate, 0);
            SceneContext context;
            const K3DVector focus = FocusPoint(scene, 1000 * rate);
            scene.Render(&context, 0);
            const double c0 = FocusColumn(scene, focus);
            // Eye 0 sits +x to the side.
            K3DVector eyeInView;
            // This is the camera's own position seen from eye 0. A negative x means the camera is
            // to the left, so the eye stands on its +x side. It has to be computed before the next
            // render replaces the view.
            scene.GetViewMatrix().TransformVector(eyeInView, scene.GetEyePosition());
            eyeInView -= scene.GetViewVector();
            scene.Render(&context, 1);
            const double c1 = FocusColumn(scene, focus);
            EXPECT_NEAR(c0, c1, 0.01) << x << " " << rate;
            EXPECT_NEAR(c0, 320, 0.01) << x << " " << rate;
            EXPECT_LT(eyeInView.x, 0) << x;
        }
}

TEST(SceneRender, Eye1WithoutItsTargetIsDrawnAsEye0)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    scene.SetStereoParams(3, 1, 0);
    SceneContext context;
    scene.Render(&context, 0);
    const K3DVector eye0 = scene.GetViewVector();
    scene.Render(&context, 1);
    EXPECT_NE(scene.GetViewVector().x, eye0.x);
    // A null context stands for a second eye with no target. The eye index still reads 1, but the
    // view is that of eye 0, so code that needs the view drawn must not go by the index.
    scene.Render(nullptr, 1);
    EXPECT_EQ(scene.GetCurrentEye(), 1);
    EXPECT_EQ(scene.GetViewVector().x, eye0.x);
}

TEST(SceneRender, ForcedFieldOfViewSetsTheScreenDistance)
{
    K3DScene scene;
    K3DScene::Camera camera;
    camera.SetCameraFlags(K3DScene::Camera::flagForceFov);
    camera.SetFieldOfView(90);
    K3DProjectionParam p;
    // Half of the 640 pixels is 320, and 320 / tan(45 degrees) = 320 becomes the screen distance.
    // The forced angle also sets the scale to 1 for the render, in place of the 3 set here, which
    // comes back afterwards.
    p.zScale = 3;
    scene.SetProjection(p);
    scene.SetCurrentCamera(&camera);
    TargetContext context;
    context.m_viewport = KGLImageRect{0, 0, 640, 480};
    scene.Render(&context, -1);
    EXPECT_NEAR(context.m_vScreen.z, 320, 1e-3);
    EXPECT_EQ(context.m_zScale, 1);
    // Outside a render the current projection is the set one again.
    K3DProjectionParam c;
    scene.GetCurrentProjection(c);
    EXPECT_EQ(c.zScale, 3);
}

TEST(SceneRender, TargetMaskFillsDownward)
{
    struct Case
    {
        uint32_t mask;
        uint32_t count;
        uint32_t used;
        uint32_t enabled; // entries 0..enabled-1 set, the rest null
    };
    // The highest bit set in the mask counts, and the bits below it are filled in: 0x4 becomes
    // 0x7. Bit n belongs to list entry n - 1, so 0x7 enables entries 0 and 1 out of 3. With bit 31
    // entries 0 to 30 are enabled, and the last two of the 33 images stay null.
    const Case cases[] = {{0x4, 3, 0x7, 2}, {0, 3, 0, 0}, {0x2, 2, 0x3, 1}, {0x80000000u, 33, 0xFFFFFFFFu, 31}};
    std::vector<KGLImageObject *> images;
    for (int i = 0; i < 33; ++i)
        images.push_back(FakeImage(i + 1));
    for (const Case &c : cases)
    {
        K3DScene scene;
        K3DScene::Camera camera;
        scene.SetCurrentCamera(&camera);
        scene.SetMultiTargetImages(images.data(), c.count, nullptr);
        scene.SetMultiTargetMask(c.mask);
        TargetContext context;
        scene.Render(&context, -1);
        EXPECT_EQ(scene.GetMultiTargetMaskUsed(), c.used) << c.mask;
        ASSERT_FALSE(context.m_lists.empty());
        // The first list is the one attached for drawing. Switched-off targets are null entries in
        // a list of unchanged length, so the other images keep their places.
        const std::vector<KGLImageObject *> &list = context.m_lists.front();
        ASSERT_EQ(list.size(), c.count) << c.mask;
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(list[i], i < c.enabled ? images[i] : nullptr) << c.mask << " " << i;
    }
}

TEST(SceneRender, MonoFrameOrder)
{
    K3DScene scene;
    K3DScene::Camera camera;
    K3DScene::Space space;
    K3DScene::Item items[4];
    const int32_t classes[4] = {6, 14, 18, 20};
    for (int i = 0; i < 4; ++i)
    {
        items[i].SetRenderClass(classes[i]);
        space.AddItem(&items[i]);
    }
    space.AddItem(&camera);
    scene.GetRootSpace().AddSpace(&space);
    SceneContext context;
    ASSERT_EQ(scene.RenderFrame(nullptr, &context), 0);
    // The calls by name, with the transformation bracket of each class pass.
    std::vector<std::string> names;
    for (const std::string &call : context.m_calls)
        names.push_back(call.substr(0, call.find('(')));
    // Projection, camera, lights, targets, fog and environment maps are set up before
    // Begin3DRenderer; the four Flush calls belong to the four classes; after Finish the targets,
    // environment images and light entries are set once more. A call added to the render has to be
    // entered here at its place.
    const std::vector<std::string> expected = {"SetProjectionScreen",
                                               "SetZClipRange",
                                               "SetRenderingBufferSize",
                                               "GetPerspectiveMatrix",
                                               "SetCamera",
                                               "GetCamera",
                                               "SetLightEntries",
                                               "GetMultiTargetImages",
                                               "AttachMultiTargetImages",
                                               "EnableFog",
                                               "SetEnvironmentMappingImage",
                                               "SetEnvironmentMappingImage",
                                               "SetOffsetBorderColor",
                                               "SetOffsetBorderCoefficient",
                                               "Begin3DRenderer",
                                               "FillClearTarget",
                                               "Flush",
                                               "Flush",
                                               "Flush",
                                               "Flush",
                                               "End3DRenderer",
                                               "Finish",
                                               "AttachMultiTargetImages",
                                               "SetEnvironmentMappingImage",
                                               "SetEnvironmentMappingImage",
                                               "SetLightEntries"};
    std::vector<std::string> filtered;
    for (const std::string &n : names)
        if (n != "GetViewPort" && n != "SetMatrixTransformation")
            filtered.push_back(n);
    EXPECT_EQ(filtered, expected);
    // Each class pass is bracketed and moved by the origin shift.
    const auto push = std::find(context.m_log.begin(), context.m_log.end(), "push");
    ASSERT_NE(push, context.m_log.end());
    ASSERT_NE(push + 1, context.m_log.end());
    EXPECT_EQ(push[1], "add (0 0 0)");
    EXPECT_EQ(scene.GetCurrentCamera(), nullptr);
    scene.GetRootSpace().RemoveSpace(&space);
}

TEST(SceneRender, EffectBlockIsSkippedWithoutLayers)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    KGLImageObject *pCopy = FakeImage(7);
    scene.SetEffectImages(pCopy, nullptr, nullptr, nullptr);
    SceneContext context;
    scene.Render(&context, -1);
    EXPECT_EQ(scene.GetEffectContext().GetTargetImage(), nullptr);
    for (const std::string &call : context.m_calls)
        EXPECT_EQ(call.find("CopyTargetFrom"), std::string::npos) << call;
}

// Views ----------------------------------------------------------------------------------

TEST(SceneViews, ProjectionAndRayAgree)
{
    K3DScene scene;
    K3DScene::Camera camera;
    camera.SetLocalPosition(K3DVector(3, 4, -50));
    camera.SetTarget(K3DVector(0.2, 0.1, 1));
    scene.SetCurrentCamera(&camera);
    K3DProjectionParam p;
    p.pixelAspect = 1.25f;
    p.zScale = 1.5f;
    scene.SetProjection(p);
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // A small generator with a fixed seed gives the same numbers in each run. Unsigned
        // arithmetic wraps by definition; the shift keeps the upper 24 bits, and dividing by 2^24
        // gives a value from 0 to just under 1.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1 << 24);
    };
    for (int n = 0; n < 200; ++n)
    {
        // x and y fall in [-100, 100) and z in [100, 600). C++ leaves the order of the three calls
        // open, so compilers may pair the values differently; the checks do not depend on the
        // pairing.
        K3DVector world(next() * 200 - 100, next() * 200 - 100, next() * 500 + 100);
        K3DVector v = world;
        scene.WorldToView(v, nullptr);
        if (v.z < 1)
            continue;
        K2DVector s, scale;
        scene.ProjectPointScaled(s, scale, v);
        K2DVector s2;
        scene.ProjectPoint(s2, v);
        EXPECT_EQ(s.x, s2.x);
        // The ray of that screen point passes through the world point.
        K3DVector d, o;
        scene.ScreenToWorldRay(d, o, s, &camera);
        K3DVector w = world;
        w -= o;
        // t is the length of w along the ray and w - t * d what remains beside it, which is the
        // distance from the ray if d has length 1. A direction of another length would therefore
        // fail here too.
        const double t = w.x * d.x + w.y * d.y + w.z * d.z;
        K3DVector off = d;
        off *= t;
        w -= off;
        EXPECT_LT(w.Length(), 1e-6 * std::max(1.0, t)) << n;
        // The scales against finite differences.
        const double h = 1e-4;
        // At a fixed z the projection is linear in x, so the difference quotient carries rounding
        // error and no curvature.
        K2DVector sx;
        scene.ProjectPoint(sx, K3DVector(v.x + h, v.y, v.z));
        EXPECT_NEAR((sx.x - s.x) / h, scale.x, 1e-5 * std::fabs(scale.x) + 1e-9);
    }
}

TEST(SceneViews, ScreenToPlaneAndSpaceToView)
{
    K3DScene scene;
    K2DVector pt(400, 300);
    // Parallel ray: the plane contains the view axis direction only when
    // its normal is perpendicular to the ray; a plane spanned by X and Z
    // seen straight from the origin along a ray with no Y part.
    K2DVector centre(320, 240);
    // The ray through the picture centre runs along Z and the plane y = 5 is spanned by X and Z,
    // so they do not meet. The answer is then 0, 0 rather than the result of a division by zero.
    scene.ScreenToPlane(centre, nullptr, nullptr, K3DVector(0, 5, 0), K3DVector(1, 0, 0), K3DVector(0, 0, 1));
    EXPECT_EQ(centre.x, 0);
    EXPECT_EQ(centre.y, 0);
    // The plane z = 1000 spanned by X and Y: the screen point's offset.
    scene.ScreenToPlane(pt, nullptr, nullptr, K3DVector(0, 0, 1000), K3DVector(1, 0, 0), K3DVector(0, 1, 0));
    // At distance 1000, the default screen distance, one pixel is one unit: 400 - 320 = 80 and 300
    // - 240 = 60.
    EXPECT_NEAR(pt.x, 80, 1e-9);
    EXPECT_NEAR(pt.y, 60, 1e-9);

    K3DScene::Camera camera;
    camera.SetLocalPosition(K3DVector(1, 2, -30));
    scene.SetCurrentCamera(&camera);
    K3DScene::Space outer, inner;
    outer.SetLocalPosition(K3DVector(4, 0, 0));
    K3DMatrix turn(1, 1, 1);
    turn.RotateY(std::sin(0.3), std::cos(0.3));
    inner.SetLocalMatrix(turn);
    inner.SetLocalPosition(K3DVector(0, 7, 0));
    scene.GetRootSpace().AddSpace(&outer);
    outer.AddSpace(&inner);
    K3DScene::Item item;
    inner.AddItem(&item);
    K3DVector a(1, 1, 1), b(1, 1, 1);
    // The item has no position or turn of its own, so its frame is that of the inner space. Both
    // calls must then apply the turn and offset of the inner space and the offset of the outer
    // one, and end at the same point.
    scene.SpaceToView(a, &inner);
    scene.WorldToView(b, &item);
    EXPECT_NEAR(a.x, b.x, 1e-12);
    EXPECT_NEAR(a.y, b.y, 1e-12);
    EXPECT_NEAR(a.z, b.z, 1e-12);
    scene.GetRootSpace().RemoveSpace(&outer);
}

TEST(SceneViews, SphereInViewAgainstThePlanes)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    const int32_t rect[4] = {0, 0, 640, 480};
    const K3DMatrix unit(1, 1, 1);
    struct Case
    {
        K3DVector centre;
        double radius;
        bool expected;
    };
    // Edges at x = ±z·320/1000 and y = ±z·240/1000.
    const Case cases[] = {
        {K3DVector(0, 0, 500), 1, true},     {K3DVector(0, 0, -5), 1, false},
        {K3DVector(0, 0, -5), 6, true},      {K3DVector(400, 0, 1000), 50, false},
        {K3DVector(330, 0, 1000), 50, true}, {K3DVector(0, -300, 1000), 10, false},
    };
    // The side plane leans, so distances to it shrink by 1000 / sqrt(1000^2 + 320^2) = 0.952. At x
    // = 330 the centre is 10 * 0.952 = 9.5 outside and a radius of 50 reaches in; at 400 it is 76
    // outside and does not.
    for (const Case &c : cases)
        EXPECT_EQ(scene.IsSphereInView(unit, c.centre, rect, c.radius), c.expected) << c.centre.x << " " << c.centre.z;
    // Squashed along x, the sphere beside the view no longer reaches in.
    EXPECT_FALSE(scene.IsSphereInView(K3DMatrix(0.1, 1, 1), K3DVector(330, 0, 1000), rect, 50));
}

// Hit tests ------------------------------------------------------------------------------

TEST(SceneHitTest, ItemHitsStepAndStopAfterARebuild)
{
    K3DScene scene;
    K3DScene::Space space;
    DeckItem cube;
    space.AddItem(&cube);
    scene.AddSpace(&space);
    K3DCollisionHitInfo hit;
    // Above both triangles, the sphere reaches the lower one too.
    const K3DVector corner(0, 0, 1.5);
    EXPECT_EQ(scene.GetStaticCollision().GetMeshObjectCount(), 1u);
    // The sphere spans z 0.9 to 2.1 and touches the triangles at 1.2 and 1.0. The first call gives
    // one of them and HitTestItemNext the other, hence one further hit. The stepping works on a
    // copy, since hit is needed unstepped below.
    ASSERT_EQ(scene.HitTestItem(corner, 0.6f, hit), &cube);
    int nFurther = 0;
    K3DCollisionHitInfo next = hit;
    while (scene.HitTestItemNext(corner, 0.6f, next) == &cube && nFurther < 20)
        ++nFurther;
    EXPECT_EQ(nFurther, 1);
    // From above: the upper triangle at distance 4 - 1.2.
    K3DCollisionHitInfo seg;
    EXPECT_EQ(scene.HitTestItemSegment(K3DVector(0.2, 0.1, 4), K3DVector(0.2, 0.1, -4), seg), &cube);
    EXPECT_NEAR(seg.fpDistance, 2.8, 1e-4);
    EXPECT_EQ(scene.HitTestItemSegment(K3DVector(5, 5, 4), K3DVector(5, 5, -4), seg), nullptr);

    // After the world has been rebuilt without the record, the held hit
    // names storage the world no longer has.
    space.RemoveItem(&cube);
    // The request is followed by StepPhysics, which rebuilds the world. Stepping on from the old
    // hit must then answer null instead of reading its record, and a new test finds nothing
    // either.
    scene.RequestStaticRebuild();
    scene.StepPhysics();
    EXPECT_EQ(scene.HitTestItemNext(corner, 0.6f, hit), nullptr);
    EXPECT_EQ(scene.HitTestItem(corner, 0.6f, hit), nullptr);
    scene.GetRootSpace().RemoveSpace(&space);
}

TEST(SceneFrame, ShadowMapsWithoutPixelsAreSkipped)
{
    struct Case
    {
        int32_t width, height;
        int32_t expectedMaps;
    };
    const Case cases[] = {{16, 16, 1}, {0, 16, 0}, {16, 0, 0}, {-4, -4, 0}};
    for (const Case &c : cases)
    {
        K3DScene scene;
        K3DScene::Camera camera;
        scene.SetCurrentCamera(&camera);
        K3DScene::Light light;
        K3DLightEntry &e = light.GetLightEntry();
        e.typeLight = lightTypeVector | lightShadowMapping;
        e.vecDirection = K3DFloatVector4(0, 0, 1, 0);
        e.fpBrightness = 1;
        light.GetShadowMapSettings().nWidth = c.width;
        light.GetShadowMapSettings().nHeight = c.height;
        uint32_t nDrawn = 0;
        // nDrawn goes by reference and counts the maps drawn. A width or height of 0 or less, even
        // with the other one valid, must leave the count, the prepared maps and the scene's shadow
        // lights at 0, with no image created.
        scene.DrawShadowMaps(&light, 0, e, nDrawn, 2);
        EXPECT_EQ(light.GetPreparedShadowMaps(), c.expectedMaps) << c.width << "x" << c.height;
        EXPECT_EQ(nDrawn, (uint32_t)c.expectedMaps);
        EXPECT_EQ(scene.GetShadowLightCount(), (uint32_t)c.expectedMaps);
        if (c.expectedMaps == 0)
        {
            EXPECT_EQ(light.GetShadowImage(0).GetImageSize().w, 0);
        }
    }
}

TEST(SceneRender, HiddenLayeredSpacesAreNeitherDrawnNorComposited)
{
    K3DScene scene;
    K3DScene::Camera camera;
    KGLImage copy;
    ASSERT_EQ(copy.CreateImage(8, 8, 0, 32, 0, 1, 0), 0);
    scene.SetEffectImages(&copy, nullptr, nullptr, nullptr);
    K3DScene::Space shown, hidden;
    K3DScene::Item a, b;
    struct Layer
    {
        K3DScene::Space &space;
        K3DScene::Item &item;
        int32_t order;
    };
    // The hidden space is added first but has the lower order, 1 against 2, so finding it second
    // in the list proves sorting and not the order of adding.
    for (const Layer &l : {Layer{hidden, b, 1}, Layer{shown, a, 2}})
    {
        l.space.AddClass(renderClassLayeredSpace);
        l.space.AddLayerClass(renderClassStaticItem1);
        l.space.SetLayerOrder(l.order);
        l.space.AddItem(&l.item);
        scene.GetRootSpace().AddSpace(&l.space);
    }
    // The flag does not keep the space out of the list: the count stays 2. It is passed over in
    // the render, which composites one layer, logged as one "image 0".
    hidden.ModifyFlags(K3DScene::Space::flagHidden, 0);
    scene.GetRootSpace().AddItem(&camera);
    ASSERT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    // Descending layer order.
    ASSERT_EQ(scene.GetLayeredSpaceCount(), 2u);
    EXPECT_EQ(scene.GetLayeredSpaceAt(0), &shown);
    EXPECT_EQ(scene.GetLayeredSpaceAt(1), &hidden);
    SceneContext context;
    scene.Render(&context, -1);
    scene.EndFrame();
    EXPECT_EQ(std::count(context.m_log.begin(), context.m_log.end(), "image 0"), 1);
    for (K3DScene::Space *p : {&shown, &hidden})
        scene.GetRootSpace().RemoveSpace(p);
}

TEST(SceneFrame, WorkersDrawTheSameFrame)
{
    // 64 spaces in two levels, with lights, a camera and 1,000 items.
    struct Tree
    {
        K3DScene scene;
        K3DScene::Camera camera;
        std::vector<std::unique_ptr<K3DScene::Space>> spaces;
        std::vector<std::unique_ptr<K3DScene::Item>> items;
        std::vector<std::unique_ptr<K3DScene::Light>> lights;
        Tree()
        {
            scene.GetRootSpace().AddItem(&camera);
            for (int i = 0; i < 64; ++i)
            {
                spaces.emplace_back(new K3DScene::Space);
                // Spaces 0 to 7 hang from the root; the other 56 are shared out by i % 8, seven
                // below each. The parent has a smaller index, so it exists when it is needed.
                K3DScene::Space *pParent = i < 8 ? &scene.GetRootSpace() : spaces[i % 8].get();
                spaces.back()->SetLocalPosition(K3DVector(i, 0, 100 + i));
                pParent->AddSpace(spaces.back().get());
            }
            for (int i = 0; i < 1000; ++i)
            {
                items.emplace_back(new K3DScene::Item);
                items.back()->SetRenderClass(6 + i % 9);
                items.back()->SetLocalPosition(K3DVector(i % 7, i % 5, i % 3));
                spaces[i % 64]->AddItem(items.back().get());
            }
            for (int i = 0; i < 8; ++i)
            {
                lights.emplace_back(new K3DScene::Light);
                lights.back()->GetLightEntry().typeLight = lightTypePoint;
                lights.back()->GetLightEntry().fpBrightness = (float)(i + 1);
                // These are spaces 3, 11, 19 and so on up to 59: 3 is at the top and the others
                // are its children, so the lights all sit in one branch.
                spaces[i * 8 + 3]->AddItem(lights.back().get());
            }
        }
        ~Tree()
        {
            // Counting down detaches the children, 63 to 8, before their parents 0 to 7. The body
            // runs before the members are destroyed, so spaces and scene are still alive.
            for (int i = 63; i >= 0; --i)
                if (K3DScene::Space *p = spaces[i]->GetParentSpace())
                    p->RemoveSpace(spaces[i].get());
        }
    };
    std::vector<std::string> logs[2];
    std::vector<float> brightness[2];
    for (int run = 0; run < 2; ++run)
    {
        Tree tree;
        tree.scene.SetMaxWorkers(run == 0 ? 0 : 7);
        SceneContext context;
        ASSERT_EQ(tree.scene.RenderFrame(nullptr, &context), 0);
        logs[run] = context.m_log;
        // The arguments are cut off because they can hold addresses, and the two runs build
        // separate trees.
        for (const std::string &call : context.m_calls)
            logs[run].push_back(call.substr(0, call.find('(')));
        ASSERT_EQ(tree.scene.GetLightEntryCount(), 8u);
        for (uint32_t i = 0; i < 8; ++i)
            brightness[run].push_back(tree.scene.GetLightEntries()[i].fpBrightness);
        // The workers may gather the lights in another order, so the values are compared sorted.
        std::sort(brightness[run].begin(), brightness[run].end());
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(brightness[0], brightness[1]);
    // Two empty logs would also be equal; the size shows that the 1,000 items were drawn.
    EXPECT_GT(logs[0].size(), 3000u);
}

namespace {

// A renderer that offers shadow maps.
class ShadowContext : public SceneContext
{
public:
    uint32_t m_nShadowMaps = 4;
    int GetRenderingCapacity(void *p) override
    {
        K3DRenderingCapacity *pCapacity = static_cast<K3DRenderingCapacity *>(p);
        pCapacity->nShadowMaps = m_nShadowMaps;
        return SceneContext::GetRenderingCapacity(p);
    }
};

size_t CountCalls(const std::vector<std::string> &calls, const std::string &name)
{
    // The bracket is part of the comparison, so "Flush" does not count a longer name that begins
    // the same way.
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string &c) { return c.compare(0, name.size() + 1, name + "(") == 0; });
}

} // namespace

// A light gets nCascadeCount + 1 maps: 0 cascades make 1 map and 1 makes 2. The per-map calls are
// counted against this, and with four of the six classes casting shadows the flushes come to 4 or
// 8.
TEST(SceneFrame, ShadowPassesOfAVectorLight)
{
    for (int32_t nCascades : {0, 1})
    {
        K3DScene scene;
        K3DScene::Camera camera;
        K3DScene::Light light;
        K3DLightEntry &e = light.GetLightEntry();
        e.typeLight = lightTypeVector | lightShadowMapping;
        e.vecDirection = K3DFloatVector4(0, 1, 1, 0);
        e.fpBrightness = 1;
        light.GetShadowMapSettings().nWidth = 16;
        light.GetShadowMapSettings().nHeight = 16;
        light.GetShadowMapSettings().nCascadeCount = nCascades;
        // Classes that cast shadows (8, 9, 16, 17) and two that do not.
        K3DScene::Item items[6];
        const int32_t classes[6] = {8, 9, 16, 17, 6, 18};
        K3DScene::Space &root = scene.GetRootSpace();
        for (int i = 0; i < 6; ++i)
        {
            items[i].SetRenderClass(classes[i]);
            root.AddItem(&items[i]);
        }
        root.AddItem(&light);
        root.AddItem(&camera);
        ShadowContext main;
        scene.GetMainContext().AttachRenderer(&main, false);
        ASSERT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
        const size_t nMaps = nCascades + 1;
        EXPECT_EQ(light.GetPreparedShadowMaps(), (int32_t)nMaps);
        EXPECT_EQ(scene.GetShadowLightCount(), 1u);
        EXPECT_EQ(CountCalls(main.m_calls, "AttachTargetImage"), nMaps);
        EXPECT_EQ(CountCalls(main.m_calls, "Begin3DRenderer"), nMaps);
        EXPECT_EQ(CountCalls(main.m_calls, "End3DRenderer"), nMaps);
        EXPECT_EQ(CountCalls(main.m_calls, "DetachTargetImage"), nMaps);
        EXPECT_EQ(CountCalls(main.m_calls, "FillClearTarget"), nMaps);
        // One flushed pass per shadow-casting class.
        EXPECT_EQ(CountCalls(main.m_calls, "Flush"), 4 * nMaps);
        const auto shading = std::find_if(main.m_log.begin(), main.m_log.end(),
                                          [](const std::string &l) { return l.compare(0, 7, "shading") == 0; });
        ASSERT_NE(shading, main.m_log.end());
        EXPECT_EQ(*shading, "shading 1024 0");
        // No light entries while the maps are drawn.
        EXPECT_EQ(CountCalls(main.m_calls, "SetLightEntries"), nMaps);
        EXPECT_EQ(main.m_calls[0].compare(0, 22, "GetRenderingCapacity(0"), 0);

        // The render binds every map of the light, then unbinds.
        SceneContext context;
        scene.Render(&context, -1);
        std::vector<std::string> maps;
        for (const std::string &c : context.m_calls)
            if (c.compare(0, 13, "SetShadowMap(") == 0)
                maps.push_back(c);
        // There is one call more than there are maps: the last one passes a null image (0x0) in
        // slot 0, so the context is not left with a shadow map after the render.
        ASSERT_EQ(maps.size(), nMaps + 1);
        for (size_t j = 0; j < nMaps; ++j)
            EXPECT_EQ(maps[j].find("SetShadowMap(0, 0x0,"), std::string::npos) << maps[j];
        EXPECT_EQ(maps.back().compare(0, 20, "SetShadowMap(0, 0x0,"), 0) << maps.back();
        scene.EndFrame();
        scene.GetMainContext().AttachRenderer(nullptr, false);
    }
}

namespace {

// Keeps the frame selected and notes every selection.
class FaceImage : public KGLSmartImage
{
public:
    FaceImage() { CreateImage(32, 32, formatARGB, 32, 0, 1, 0); }
    int SelectFrame(int32_t frame, int32_t) override
    {
        m_frames.push_back(frame);
        m_nSelected = frame;
        return 0;
    }
    int32_t GetSelectedFrame(int32_t *) override { return m_nSelected; }
    std::vector<int32_t> m_frames;
    // Starting at 3 instead of 0 makes the restoring visible: after the faces 0 to 5 the list must
    // end with 3.
    int32_t m_nSelected = 3;
};

// Keeps every camera set.
class CameraContext : public SceneContext
{
public:
    std::vector<K3DMatrix> m_cameras;
    void SetCamera(const K3DMatrix &m, const K3DVector &p) override
    {
        m_cameras.push_back(m);
        SceneContext::SetCamera(m, p);
    }
};

} // namespace

TEST(SceneRender, EnvironmentMapFaces)
{
    K3DScene scene;
    K3DScene::Camera camera;
    K3DScene::Item items[3];
    const int32_t classes[3] = {6, 8, 11};
    for (int i = 0; i < 3; ++i)
    {
        items[i].SetRenderClass(classes[i]);
        scene.GetRootSpace().AddItem(&items[i]);
    }
    scene.GetRootSpace().AddItem(&camera);
    FaceImage image;
    scene.EnableDynamicEnvMap(true);
    scene.SetDynamicEnvMapImages(&image, nullptr);
    K3DScene::EnvMapGeneration g;
    g.vPosition = K3DVector(5, 6, 7);
    scene.SetEnvMapGeneration(g);
    CameraContext main;
    scene.GetMainContext().AttachRenderer(&main, false);
    // The six faces are drawn in here, through the main context. Afterwards the dirty mark and the
    // pass kind are back at rest, and the image has its former frame selected again.
    ASSERT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    EXPECT_FALSE(scene.IsEnvMapDirty());
    EXPECT_EQ(scene.GetPassKind(), 0);
    EXPECT_EQ(image.m_frames, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 3}));
    // The temporary camera is gone; the scene's camera is back.
    EXPECT_EQ(scene.GetRootSpace().GetItemCount(), 4u);
    EXPECT_EQ(scene.GetCurrentCamera(), &camera);
    // Each face looks along its direction with its top up (-Y on screen).
    const K3DVector directions[6] = {K3DVector(-1, 0, 0), K3DVector(0, 1, 0),  K3DVector(0, 0, -1),
                                     K3DVector(1, 0, 0),  K3DVector(0, -1, 0), K3DVector(0, 0, 1)};
    const K3DVector tops[6] = {K3DVector(0, -1, 0), K3DVector(0, 0, 1),  K3DVector(0, -1, 0),
                               K3DVector(0, -1, 0), K3DVector(0, 0, -1), K3DVector(0, -1, 0)};
    ASSERT_EQ(main.m_cameras.size(), 6u);
    for (int f = 0; f < 6; ++f)
    {
        K3DVector d, t;
        // In view space +Z points ahead and -Y up. Turning the face's direction must give z = 1
        // and turning its top y = -1; a face turned or rolled the wrong way would break one of the
        // two.
        main.m_cameras[f].TransformVector(d, directions[f]);
        main.m_cameras[f].TransformVector(t, tops[f]);
        EXPECT_NEAR(d.z, 1, 1e-9) << f;
        EXPECT_NEAR(t.y, -1, 1e-9) << f;
    }
    // Classes 6 and 8 of the mask 0x7c0 on each face; 11 is left out.
    EXPECT_EQ(CountCalls(main.m_calls, "Flush"), 12u);
    // Regenerated only when dirty once the record is set.
    scene.EndFrame();
    // Nothing is dirty now, so the count stays at 7 selections. InvalidateEnvMap leads to one more
    // round of six faces and a restore: 7 + 7 = 14.
    ASSERT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    EXPECT_EQ(image.m_frames.size(), 7u);
    scene.InvalidateEnvMap();
    scene.EndFrame();
    ASSERT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    EXPECT_EQ(image.m_frames.size(), 14u);
    scene.EndFrame();
    scene.GetMainContext().AttachRenderer(nullptr, false);
}

namespace {

class NotedProducer : public KGLSecondaryViewProducer
{
public:
    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *) override { return nullptr; }
    void EndRender(KGLAbstractWindow *, K3DRenderContextInterface *) override {}
    void Present(KGLAbstractWindow *, bool) override {}
    bool IsStereo() override { return true; }
    bool HidesMainView() override { return false; }
    bool IsActive() override { return true; }
    void SetViewMatrix(int nIndex, const K4DFloatMatrix &matrix) override
    {
        m_eyes.push_back(nIndex);
        KGLSecondaryViewProducer::SetViewMatrix(nIndex, matrix);
    }
    std::vector<int> m_eyes;
};

} // namespace

TEST(SceneRender, EyePerspectivesReachTheThreadsViewProducer)
{
    // The threads' named storage comes with the system library's start-up.
    KSystem::Initialize();
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    NotedProducer producer;
    KGLWindowViewFramework::SetCurrentSecondaryViewProducer(&producer);
    SceneContext context;
    // The recorder is told to answer true for the perspective matrix; with the notify switch on,
    // the matrix is then handed to the producer bound to this thread.
    context.Script("GetPerspectiveMatrix", true);
    // The three renders with the switch off must add nothing: the three entries in the end, 0, 1
    // and -1, come from the second round.
    for (bool bNotify : {false, true})
    {
        scene.SetNotifyPerspective(bNotify);
        for (int32_t eye : {0, 1, -1})
            scene.Render(&context, eye);
    }
    KGLWindowViewFramework::SetCurrentSecondaryViewProducer(nullptr);
    EXPECT_EQ(producer.m_eyes, (std::vector<int>{0, 1, -1}));
    // Without a producer bound nothing is handed on.
    scene.Render(&context, 0);
    EXPECT_EQ(producer.m_eyes.size(), 3u);
    KSystem::Finalize();
}

TEST(SceneSettings, AttachRenderDeviceAnswersTheFirstFailure)
{
    struct Case
    {
        int results[3];
        int expected;
    };
    // The failures within a row differ, so the answer tells which context it came from: {3, 5, 7}
    // gives 3, from the main context, and {0, 0, 9} gives 9, from the copy context.
    const Case cases[] = {{{0, 5, 7}, 5}, {{0, 0, 0}, 0}, {{3, 5, 7}, 3}, {{0, 0, 9}, 9}};
    for (const Case &c : cases)
    {
        K3DScene scene;
        SceneContext renderers[3];
        K3DRenderContext *contexts[3] = {&scene.GetMainContext(), &scene.GetEffectContext(), &scene.GetCopyContext()};
        for (int i = 0; i < 3; ++i)
        {
            renderers[i].Script("AttachRenderDevice", c.results[i]);
            contexts[i]->AttachRenderer(&renderers[i], false);
        }
        std::vector<std::string> log;
        LogListener listener(log, "root");
        K3DScene::Space child;
        LogListener childListener(log, "child");
        child.SetEventListener(&childListener);
        scene.GetRootSpace().AddSpace(&child);
        scene.GetRootSpace().SetEventListener(&listener);
        EXPECT_EQ(scene.AttachRenderDevice(nullptr), c.expected);
        // A failure does not end the round: each context is still called once, and both spaces
        // hear of it, the child before the root.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(CountCalls(renderers[i].m_calls, "AttachRenderDevice"), 1u) << i;
        EXPECT_EQ(log, (std::vector<std::string>{"child attach", "root attach"}));
        scene.GetRootSpace().SetEventListener(nullptr);
        scene.GetRootSpace().RemoveSpace(&child);
        for (K3DRenderContext *p : contexts)
            p->AttachRenderer(nullptr, false);
    }
}

namespace {

// Notes each draw with the order it sorts by, the image count and whether
// the first image is the one expected.
class NotingEffector : public K3DScene::Effector
{
public:
    NotingEffector(std::vector<std::string> &log, int32_t nOrder, uint32_t nChannels)
        : m_log(log), m_nChannels(nChannels)
    {
        SetLayerOrder(nOrder);
    }
    uint32_t GetLayerChannels() override { return m_nChannels; }
    void DrawLayer(K3DScene *, K3DRenderContextInterface *, KGLImageObject *const *ppImages, uint32_t nImages,
                   KGLImageObject *) override
    {
        // Reading ppImages[0] needs at least one image. The mark "expected" is added when it is
        // the image named by the test, which is how the copy or work image is told from another
        // one.
        m_log.push_back(Text("effector %g %g", m_nLayerOrder, nImages) +
                        (ppImages[0] == m_pExpected ? " expected" : ""));
    }
    std::vector<std::string> &m_log;
    uint32_t m_nChannels;
    KGLImageObject *m_pExpected = nullptr;
};

class NotingLayered : public K3DScene::LayeredEffector
{
public:
    explicit NotingLayered(std::vector<std::string> &log) : m_log(log) {}
    void Draw(K3DScene *, K3DRenderContextInterface *, KGLImageObject *const *, uint32_t, KGLImageObject *) override
    {
        m_log.push_back("layered draw");
    }
    std::vector<std::string> &m_log;
};

} // namespace

TEST(SceneRender, PostEffectorsRunInLayerOrderOnACopy)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    KGLImage target, copy;
    ASSERT_EQ(target.CreateImage(8, 8, 0, 32, 0, 1, 0), 0);
    ASSERT_EQ(copy.CreateImage(8, 8, 0, 32, 0, 1, 0), 0);
    scene.SetEffectImages(&target, nullptr, &copy, nullptr);
    std::vector<std::string> log;
    // Added as late, early, same with orders 2, 1, 2, the chain must run as 1, 2, 2.
    NotingEffector late(log, 2, 1), early(log, 1, 0), same(log, 2, 0);
    for (NotingEffector *p : {&late, &early, &same})
    {
        p->m_pExpected = &copy;
        scene.AddPostEffector(static_cast<KSystem::KObject *>(p));
    }
    // The copy context gets its own recorder, so the copy can be counted apart from the render:
    // one for three effectors, not one per effector.
    SceneContext copier;
    scene.GetCopyContext().AttachRenderer(&copier, false);
    ASSERT_EQ(scene.PrepareFrame(&camera, 0, 0), 0);
    ASSERT_EQ(scene.GetSortedPostEffectors().GetLength(), 3u);
    SceneContext context;
    scene.Render(&context, -1);
    scene.EndFrame();
    // Ascending order, equal orders as added; the picture copied once.
    EXPECT_EQ(log,
              (std::vector<std::string>{"effector 1 1 expected", "effector 2 1 expected", "effector 2 1 expected"}));
    EXPECT_EQ(CountCalls(copier.m_calls, "CopyTargetFrom"), 1u);
    scene.RemovePostEffector(&early);
    EXPECT_EQ(scene.GetPostEffectorCount(), 2u);
    EXPECT_EQ(scene.GetPostEffectorAt(0), &late);
    scene.RemoveAllPostEffectors();
    EXPECT_EQ(scene.GetPostEffectorCount(), 0u);
    scene.GetCopyContext().AttachRenderer(nullptr, false);
}

TEST(SceneRender, Layered1IsCompositedByItsEffectorOrDrawn)
{
    // Without an effector the scene draws the layer's image itself, "image 0" once, and the log
    // stays empty. With one, its Draw is called once and the scene's own draw falls away, so the
    // layer is not laid down twice.
    for (bool bEffector : {false, true})
    {
        K3DScene scene;
        K3DScene::Camera camera;
        K3DScene::Item layered;
        layered.SetRenderClass(renderClassLayered1);
        scene.GetRootSpace().AddItem(&layered);
        scene.GetRootSpace().AddItem(&camera);
        KGLImage copy;
        ASSERT_EQ(copy.CreateImage(8, 8, 0, 32, 0, 1, 0), 0);
        scene.SetEffectImages(&copy, nullptr, nullptr, nullptr);
        std::vector<std::string> log;
        NotingLayered effector(log);
        if (bEffector)
            scene.SetLayeredEffector(renderClassLayered1, static_cast<KSystem::KObject *>(&effector));
        SceneContext effect;
        scene.GetEffectContext().AttachRenderer(&effect, false);
        SceneContext context;
        ASSERT_EQ(scene.RenderFrame(nullptr, &context), 0);
        EXPECT_EQ(log.size(), bEffector ? 1u : 0u);
        EXPECT_EQ(std::count(context.m_log.begin(), context.m_log.end(), "image 0"), bEffector ? 0 : 1);
        // The class is drawn into the effect context, not the main one.
        EXPECT_EQ(CountCalls(effect.m_calls, "Begin3DRenderer"), 1u);
        EXPECT_EQ(CountCalls(effect.m_calls, "End3DRenderer"), 1u);
        scene.SetLayeredEffector(renderClassLayered1, (KSystem::KObject *)nullptr);
        scene.GetEffectContext().AttachRenderer(nullptr, false);
    }
}

namespace {

class PlayingPlayer : public NotingPlayer
{
public:
    // The answer 7 differs from the 1 given when there is no item or no player, so the test can
    // tell that PlaySoundItem hands on the player's result.
    int Play(int64_t flags) override
    {
        m_flags.push_back(flags);
        return 7;
    }
    std::vector<int64_t> m_flags;
};

} // namespace

TEST(SceneSettings, PlaySoundItemPlacesThenPlays)
{
    K3DScene scene;
    K3DScene::SoundItem sound;
    EXPECT_EQ(scene.PlaySoundItem(&sound, 1, 2), 1);
    EXPECT_EQ(scene.PlaySoundItem(nullptr, 1, 2), 1);
    PlayingPlayer player;
    sound.SetPlayer(&player);
    // Without the owner's camera the item is not placed.
    EXPECT_EQ(scene.PlaySoundItem(&sound, 3, 4), 7);
    EXPECT_EQ(player.m_nSets, 0);
    K3DScene::Camera camera;
    scene.SetCamera(&camera);
    EXPECT_EQ(scene.PlaySoundItem(&sound, 0x10, 0x20), 7);
    EXPECT_EQ(player.m_nSets, 1);
    // The second number goes to the upper 32 bits and the first to the lower: (3, 4) becomes 4 *
    // 2^32 + 3 = 0x400000003, and (0x10, 0x20) becomes 0x2000000010.
    EXPECT_EQ(player.m_flags, (std::vector<int64_t>{0x400000003ll, 0x2000000010ll}));
    sound.ReleasePlayer();
}

TEST(SceneRender, TheCamerasEyeTransformsComeFirst)
{
    K3DScene scene;
    K3DScene::Camera camera;
    scene.SetCurrentCamera(&camera);
    K3DScene::EyeTransform a, b;
    a.vOffset = K3DVector(11, 0, 0);
    b.vOffset = K3DVector(22, 0, 0);
    scene.SetEyeTransforms(a, b);
    SceneContext context;
    struct Case
    {
        bool bOwn;
        bool bKeyed;
        double expected; // -x of the view vector for eye 0 at the origin
    };
    // The keyed pair (no view producer: key 0), then the camera's own pair
    // when asked for, then the scene's explicit pair.
    const Case cases[] = {{false, false, 11}, {true, false, 33}, {true, true, 44}};
    // The rows must run in this order, because a keyed pair once set on the camera stays for the
    // rows after it.
    for (const Case &c : cases)
    {
        K3DScene::Camera::EyeTransformPair own;
        own.eyes[0].vOffset = K3DVector(33, 0, 0);
        // The camera holds its own pair in each row, the first too; without the flag it is not
        // used and the scene's 11 shows.
        camera.GetOwnEyeTransforms() = own;
        camera.SetCameraFlags(c.bOwn ? (uint32_t)K3DScene::Camera::flagOwnEyeTransforms : 0u);
        if (c.bKeyed)
        {
            K3DScene::Camera::EyeTransformPair keyed;
            keyed.eyes[0].vOffset = K3DVector(44, 0, 0);
            ASSERT_EQ(camera.SetEyeTransforms(0, keyed), 0);
        }
        scene.Render(&context, 0);
        EXPECT_NEAR(scene.GetViewVector().x, c.expected, 1e-9) << c.expected;
    }
}

TEST(SceneRender, LayeredSpacesBindTheirEffectSourcesAndRunTheirChains)
{
    K3DScene scene;
    K3DScene::Camera camera;
    KGLImage copy, work;
    ASSERT_EQ(copy.CreateImage(8, 8, 0, 32, 0, 1, 0), 0);
    ASSERT_EQ(work.CreateImage(8, 8, 0, 32, 0, 1, 0), 0);
    scene.SetEffectImages(&copy, nullptr, nullptr, nullptr);
    scene.SetTargetImages(nullptr, nullptr, nullptr, &work, nullptr);
    // The class asks for the picture as back source, pair (0, 1), and the first space adds the
    // front one with (1, 0), so together they make (1, 1) for that space.
    scene.SetEffectSource(renderClassLayeredSpace, 0, 1);
    K3DScene::Space first, second;
    K3DScene::Item a, b;
    first.SetEffectSource(1, 0);
    std::vector<std::string> log;
    NotingEffector chain(log, 0, 0);
    chain.m_pExpected = &work;
    int32_t nOrder = 2;
    for (K3DScene::Space *p : {&first, &second})
    {
        p->AddClass(renderClassLayeredSpace);
        p->AddLayerClass(renderClassStaticItem1);
        p->SetLayerOrder(nOrder--);
        p->AddItem(p == &first ? &a : &b);
        scene.GetRootSpace().AddSpace(p);
    }
    scene.GetRootSpace().AddItem(&camera);
    SceneContext effect;
    scene.GetEffectContext().AttachRenderer(&effect, false);
    ASSERT_EQ(scene.PrepareFrame(nullptr, 0, 0), 0);
    // The preparation empties the spaces' chains; the owner fills them for
    // the frame.
    second.AddEffector(&chain);
    SceneContext context;
    scene.Render(&context, -1);
    scene.EndFrame();
    // Class 15's pair (0, 1) first, then the first space's (1, 1) and the
    // second's (0, 1) again: the picture bound as front source once, as
    // back source three times.
    size_t nFront = 0, nBack = 0;
    for (const std::string &c : effect.m_calls)
    {
        // Calls with a null image bind no source and are left out. The ending of the text tells
        // the rest apart: 3 as the last argument is the front source, 259 the back source.
        if (c.compare(0, 27, "SetEnvironmentMappingImage(") != 0 || c.find("0x0,") != std::string::npos)
            continue;
        nFront += c.size() > 3 && c.compare(c.size() - 3, 3, " 3)") == 0;
        nBack += c.size() > 5 && c.compare(c.size() - 5, 5, " 259)") == 0;
    }
    EXPECT_EQ(nFront, 1u);
    EXPECT_EQ(nBack, 3u);
    // The second space's chain ran on the work image (the scene's sorted
    // chain asks for no copy); both layers were composited.
    EXPECT_EQ(log, (std::vector<std::string>{"effector 0 1 expected"}));
    EXPECT_EQ(std::count(context.m_log.begin(), context.m_log.end(), "image 0"), 2);
    scene.GetEffectContext().AttachRenderer(nullptr, false);
    for (K3DScene::Space *p : {&first, &second})
        scene.GetRootSpace().RemoveSpace(p);
}
