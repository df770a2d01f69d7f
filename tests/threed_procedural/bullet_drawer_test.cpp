// The bullet drawer: its parameter table and document element, target
// resolution, and the sprites and instances it hands a recording target:
// the place along the track, skipped stopped bullets, the fade alpha, the
// animation frame, camera facing, the trail in target space and the spin
// about each axis against closed-form rotations.
#include <gtest/gtest.h>

#include "support/parameter_tables.h"
#include "support/recording_render_target.h"
#include "base/nsl_heap.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_bullet_draw_controller.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_marker_item.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <memory>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DSceneComposer SC;
typedef K3DBulletDrawController Drawer;
typedef K3DBulletItemSerializer Shots;
typedef K3DBulletItemInterface::Bullet Bullet;

namespace {

// The row order is the parameter index order. The tests address parameters by number, so index 2
// is the zoom, 5 the direction vector and 6 the axis word; inserting a row shifts the numbers
// after it.
const ParameterRow kDrawerRows[] = {
    {L"render_target", SC::typeCommand, 5, L"描画ターゲット"},
    {L"render_position", SC::typeReal, 1, L"描画位置"},
    {L"render_zoom", SC::typeReal, 1, L"描画拡大率"},
    {L"enable_rot", SC::typeBool, 1, L"回転有効"},
    {L"rot_for_dir", SC::typeBool, 1, L"進行方向へ回転"},
    {L"rot_for_angle", SC::typeDirection, 1, L"回転基準方向"},
    {L"rot_axis", SC::typeString, 0xD, L"回転軸"},
    {L"rot_speed", SC::typeReal, 1, L"回転速度"},
};

// A bullet item with a drawer into a recording target, and a bullet with
// a track of points (k, 10 k, 0) for k = 0 .. count.
struct Fixture
{
    Shots shots;
    // The item takes the drawer over in AddController, so the destructor below deletes the target
    // and leaves the drawer alone.
    Drawer *pDrawer = new Drawer;
    RecordingRenderTarget *pTarget = new RecordingRenderTarget;

    Fixture()
    {
        // The limit is set before any bullet exists, because changing it drops live bullets. Add
        // writes nTrack + 1 points, at most 5 in these tests, so 8 leaves room.
        shots.SetMaxTrackCount(8);
        shots.AddController(pDrawer);
        pDrawer->SetRenderTarget(pTarget);
    }
    // This body runs before the members are destroyed, so the target goes before the item and its
    // drawer. Their destruction must not touch the target.
    ~Fixture() { delete pTarget; }
    // Has the signature of nsl_stub_malloc, so the last test can install it as an allocator that
    // refuses each request.
    static void *Fail(size_t) { return nullptr; }
    Bullet *Add(uint32_t nTrack)
    {
        // Size 2 is the factor behind the expected sprite sizes and matrix column lengths. The
        // velocity along +z matters just to the test that turns bullets toward their travel.
        Bullet *b = shots.SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 1), 2.0f, nullptr);
        // m_trackCount is the index of the last point, not the number of points: 0 still leaves
        // point 0, and 3 means points 0 to 3.
        b->m_trackCount = nTrack;
        for (uint32_t k = 0; k <= nTrack; ++k)
            b->Track()[k] = K3DVector(k, 10.0 * k, 0);
        b->m_position = b->Track()[0];
        return b;
    }
    // Pass 2 is the one in which the item asks its listeners to draw. No Update runs, so ages,
    // state times and tracks stay exactly as the test set them.
    void Draw(K3DScene *pScene = nullptr) { shots.OnPostUpdate(pScene, 2); }
};

void ExpectColumn(const K3DFloatMatrix &m, int c, double x, double y, double z, const char *pszWhat)
{
    // Reads the matrix as a flat row-major array with four floats to a row, so column 2 is
    // elements 2, 6 and 10. It depends on m00 being the first element and the rows being
    // contiguous.
    const float *p = &m.m00;
    EXPECT_NEAR(x, p[c], 1e-5) << pszWhat << " column " << c;
    EXPECT_NEAR(y, p[4 + c], 1e-5) << pszWhat << " column " << c;
    EXPECT_NEAR(z, p[8 + c], 1e-5) << pszWhat << " column " << c;
}

} // namespace

TEST(BulletDrawer, TableTextsAndDocumentElement)
{
    Drawer drawer;
    ExpectParameterRows(drawer, 0, kDrawerRows);
    EXPECT_EQ(std::wstring(L"bullet_drawer"), drawer.GetTypeId());
    EXPECT_EQ(1.0, drawer.GetParameterReal(2));
    EXPECT_EQ(std::wstring(L"w"), drawer.GetParameterString(6));
    K3DVector v;
    drawer.GetParameterVector(v, 5);
    EXPECT_EQ(1.0, v.z);
    // An unknown axis word is ignored and the previous one stays.
    drawer.SetParameterString(6, L"q");
    EXPECT_EQ(std::wstring(L"w"), drawer.GetParameterString(6));
    KSystem::KObjectArray<KSystem::KString> axes;
    // The axis parameter offers a fixed list of words; a plain number such as the zoom has no
    // options and reports false.
    EXPECT_TRUE(drawer.GetParameterOptions(6, axes));
    EXPECT_EQ(4u, axes.GetLength());
    EXPECT_FALSE(drawer.GetParameterOptions(2, axes));

    drawer.SetParameterString(0, L"target");
    drawer.SetParameterReal(1, 1.5);
    drawer.SetParameterReal(2, 3);
    drawer.SetParameterBool(3, true);
    drawer.SetParameterBool(4, true);
    drawer.SetParameterVector(5, K3DVector(0, 1, 0));
    drawer.SetParameterString(6, L"y");
    drawer.SetParameterReal(7, 45);
    // Write, read and write again: comparing the two texts catches a value changed on the way. A
    // value missing from both texts would still compare equal, so some are also read back from the
    // copy directly.
    const std::wstring first = WrittenController(drawer);
    Drawer copy;
    ASSERT_TRUE(ReadController(copy, first));
    EXPECT_EQ(first, WrittenController(copy));
    EXPECT_EQ(std::wstring(L"target"), copy.GetParameterString(0));
    EXPECT_EQ(std::wstring(L"y"), copy.GetParameterString(6));
    EXPECT_TRUE(copy.GetParameterBool(4));
    EXPECT_EQ(45.0, copy.GetParameterReal(7));
}

TEST(BulletDrawer, ManagersCreateItByTypeWord)
{
    K3DCompositionManager manager;
    // The caller owns the created controller, hence the unique_ptr.
    std::unique_ptr<SC::Controller> pController(manager.CreateController(L"bullet_drawer"));
    ASSERT_NE(nullptr, pController);
    EXPECT_TRUE(pController->IsKindOf(&Drawer::m_RuntimeClass));
    EXPECT_TRUE(pController->IsKindOf(&K3DBulletItemInterface::BulletListener::m_RuntimeClass));
    // The second way to create a drawer goes by the qualified class name instead of the type word,
    // and must arrive at the same class.
    std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(L"KovaraGL::K3DBulletDrawController"));
    ASSERT_NE(nullptr, pObject);
    EXPECT_TRUE(pObject->IsKindOf(&Drawer::m_RuntimeClass));
}

TEST(BulletDrawer, TargetsResolveInTheComposition)
{
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    // The composition is built by hand on top of the composer and the info. Declaring it last
    // makes it the first of the four to be destroyed, while the objects it points to still exist.
    SC::Composition comp{&composer, &info, nullptr, 0};
    Shots *pShots = new Shots;
    ASSERT_EQ(0, comp.AddChild(&comp, pShots, L"shots"));
    K3DMeshBufferItemSerializer *pMesh = new K3DMeshBufferItemSerializer;
    ASSERT_EQ(0, comp.AddChild(&comp, pMesh, L"mesh"));
    ASSERT_EQ(0, comp.AddChild(&comp, new K3DMarkerItemSerializer, L"marker"));
    Drawer *pDrawer = new Drawer;
    // The item is already a child here, so the drawer can reach the composition through it. The
    // options then list the mesh but neither the marker nor the bullet item itself, since neither
    // is a render target.
    pShots->AddController(pDrawer);
    KSystem::KObjectArray<KSystem::KString> names;
    EXPECT_TRUE(pDrawer->GetParameterOptions(0, names));
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_EQ(std::wstring(L"mesh"), names.GetAt(0)->GetTerminatedText());
    pDrawer->SetParameterString(0, L"mesh");
    EXPECT_EQ(static_cast<K3DParticleRenderTarget *>(pMesh), pDrawer->GetRenderTarget());
    KSystem::KObject *pComp = KSystem::TypedCast<KSystem::KObject>(static_cast<SC::ItemSerializer *>(&comp));
    // Bit 0x2 comes back cleared when the name resolves to a target and stays set when it does
    // not, as the marker shows below.
    EXPECT_EQ(0u, pDrawer->AttachComposition(pComp, nullptr, 0x2) & 0x2);
    pDrawer->SetParameterString(0, L"marker");
    // A name that exists but belongs to something that is no render target clears the earlier
    // target instead of leaving the mesh in use.
    EXPECT_EQ(nullptr, pDrawer->GetRenderTarget());
    EXPECT_EQ(0x2u, pDrawer->AttachComposition(pComp, nullptr, 0x2) & 0x2);
    // Drawing without a target does nothing.
    pShots->SpawnBullet(K3DVector(0, 0, 0), K3DVector(1, 0, 0), 1, nullptr);
    pShots->OnPostUpdate(nullptr, 2);
}

TEST(BulletDrawer, SpritesAlongTheTrack)
{
    // The position is a fractional track index, limited to the last point. 1.5 lies halfway
    // between (1, 10) and (2, 20), giving (1.5, 15); 5 on a track ending at index 2 gives (2, 20).
    // 3 on a track of 3 checks the exact end, where there is no next point to blend with.
    const struct
    {
        double rPosition;
        uint32_t nTrack;
        float x, y;
    } cases[] = {
        {0.0, 3, 0, 0}, {0.5, 0, 0, 0}, {1.5, 3, 1.5f, 15}, {5, 2, 2, 20}, {3, 3, 3, 30}, {2.25, 4, 2.25f, 22.5f},
    };
    for (const auto &c : cases)
    {
        Fixture f;
        f.pDrawer->SetParameterReal(1, c.rPosition);
        // Zoom 1.5 times the bullet's size 2 gives the sprite size 3 expected below.
        f.pDrawer->SetParameterReal(2, 1.5);
        // The track lies in the plane z = 0, so a z of 7 in the result can come only from the
        // target's transform.
        f.pTarget->m_offset = K3DVector(0, 0, 7);
        f.Add(c.nTrack);
        f.Draw();
        ASSERT_EQ(1, f.pTarget->m_nSpriteCalls);
        ASSERT_EQ(1u, f.pTarget->m_positions.size());
        EXPECT_EQ(c.x, f.pTarget->m_positions[0].x) << c.rPosition;
        EXPECT_EQ(c.y, f.pTarget->m_positions[0].y) << c.rPosition;
        EXPECT_EQ(7.0f, f.pTarget->m_positions[0].z);
        EXPECT_EQ(3.0f, f.pTarget->m_sizes[0]);
        EXPECT_EQ(0xFFFFFFFFu, f.pTarget->m_colors[0].rgbMul);
        EXPECT_EQ(0u, f.pTarget->m_colors[0].rgbAdd);
    }
}

TEST(BulletDrawer, StoppedFadingAndAnimatedBullets)
{
    Fixture f;
    // Ten frames share 2 seconds. Age 0.55 gives 0.55 / 2 * 10 = 2.75, shown as frame 3, so the
    // nearest frame is taken. Age 2.0 gives 10, which wraps to 0.
    f.pTarget->m_seconds = 2.0;
    f.pTarget->m_nFrames = 10;
    Bullet *stopped = f.Add(0);
    stopped->m_flags |= K3DBulletItemInterface::stateStopped;
    Bullet *young = f.Add(0);
    young->m_age = 0.55f;
    Bullet *old = f.Add(0);
    old->m_age = 2.0f;
    Bullet *fading = f.Add(0);
    fading->m_flags |= K3DBulletItemInterface::stateEnding;
    // The item's default fade-out is 0.5 s, so 0.25 s leaves half the alpha: 127.5, cut to 0x7F.
    // At 0.75 s the fade is over and alpha stays at 0 rather than wrapping.
    fading->m_stateTime = 0.25f;
    Bullet *gone = f.Add(0);
    gone->m_flags |= K3DBulletItemInterface::stateEnding;
    gone->m_stateTime = 0.75f;
    f.Draw();
    ASSERT_EQ(4u, f.pTarget->m_frames.size());
    EXPECT_EQ((std::vector<uint32_t>{3, 0, 0, 0}), f.pTarget->m_frames);
    EXPECT_EQ(0xFFFFFFFFu, f.pTarget->m_colors[0].rgbMul);
    // The stopped bullet leaves no gap in the arrays, so index 2 is the fading bullet, not the old
    // one. The fully faded bullet at index 3 is still handed over.
    EXPECT_EQ(0x7FFFFFFFu, f.pTarget->m_colors[2].rgbMul);
    EXPECT_EQ(0x00FFFFFFu, f.pTarget->m_colors[3].rgbMul);
    // A target without animation shows frame 0; one whose count is 0
    // counts as one frame.
    f.pTarget->m_nFrames = 0;
    // The expected list again has four entries, so the target's record holds the latest call and
    // does not pile up.
    f.Draw();
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), f.pTarget->m_frames);
    // Nothing drawable: no call at all.
    Fixture empty;
    empty.Add(0)->m_flags |= K3DBulletItemInterface::stateStopped;
    empty.Draw();
    EXPECT_EQ(0, empty.pTarget->m_nSpriteCalls);
}

TEST(BulletDrawer, InstancesWithTrailsInTargetSpace)
{
    const struct
    {
        double rPosition;
        uint32_t nTrack;
        // Points in the range: the interpolated place, then the whole track points after it.
        // Position 1.5 on a track ending at 3 gives the place, point 2 and point 3; a position at
        // or past the end leaves just the place.
        uint32_t nCount;
    } cases[] = {{1.5, 3, 3}, {5, 2, 1}, {0, 2, 3}, {0.5, 0, 1}};
    for (const auto &c : cases)
    {
        Fixture f;
        f.pTarget->m_bInstances = true;
        // Target space: a quarter turn about z, then 100 along x.
        f.pTarget->m_rotation = K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1);
        f.pTarget->m_offset = K3DVector(100, 0, 0);
        f.pDrawer->SetParameterReal(1, c.rPosition);
        f.Add(c.nTrack);
        // A second identical bullet shows that the trails are packed one after another: its range
        // must start where the first one ends.
        f.Add(c.nTrack);
        f.Draw();
        ASSERT_EQ(1, f.pTarget->m_nInstanceCalls);
        ASSERT_EQ(2u, f.pTarget->m_ranges.size());
        EXPECT_EQ(0u, f.pTarget->m_ranges[0].nFirst);
        EXPECT_EQ(c.nCount, f.pTarget->m_ranges[0].nCount) << c.rPosition;
        EXPECT_EQ(c.nCount, f.pTarget->m_ranges[1].nFirst);
        EXPECT_EQ(0u, f.pTarget->m_ranges[1].nSerial);
        // Every trail point went through the target transform:
        // (x, y) → (100 − y, x).
        const uint32_t i = (uint32_t)c.rPosition;
        // Entry 0 is the interpolated place, so the check starts at 1. For position 1.5, t = 1 is
        // track point 2, (2, 20), which becomes (80, 2). Where the position is past the track, the
        // count is 1 and the loop does not run.
        for (uint32_t t = 1; t < c.nCount; ++t)
        {
            const double k = i + t;
            EXPECT_EQ((float)(100 - 10 * k), f.pTarget->m_positions[t].x) << t;
            EXPECT_EQ((float)k, f.pTarget->m_positions[t].y) << t;
        }
        // No spin and no camera: the instance faces (0, 0, −1) turned into
        // target space, scaled by the zoom and the bullet's size 2.
        ExpectColumn(f.pTarget->m_matrices[0], 2, 0, 0, -2, "facing");
    }
}

TEST(BulletDrawer, InstancesFaceTheCamera)
{
    K3DScene scene;
    K3DSceneCamera camera;
    camera.SetEye(K3DVector(0, 0, 0));
    camera.SetTarget(K3DVector(3, 0, 4));
    scene.SetCamera(&camera);
    // From (0, 0, 0) to (3, 0, 4) is a length of 5, so the unit direction is (0.6, 0, 0.8). The
    // instance below carries it times the size 2.
    const K3DVector d = Drawer::CameraViewDirection(&scene);
    EXPECT_NEAR(0.6, d.x, 1e-12);
    EXPECT_NEAR(0.8, d.z, 1e-12);
    EXPECT_EQ(-1.0, Drawer::CameraViewDirection(nullptr).z);
    Fixture f;
    f.pTarget->m_bInstances = true;
    f.Add(0);
    f.Draw(&scene);
    ExpectColumn(f.pTarget->m_matrices[0], 2, 1.2, 0, 1.6, "camera");
    // The camera is declared after the scene and so is destroyed first; letting go of it here
    // keeps the scene from holding a pointer to a dead object.
    scene.SetCamera(nullptr);
}

TEST(BulletDrawer, SpinAboutEachAxis)
{
    // 90 degrees a second for 1 s: a quarter turn of the columns named.
    const struct
    {
        const wchar_t *pwszAxis;
        // Expected matrix columns, the images of the x, y and z axes. The x row turns y toward −z,
        // the opposite sense to the right-handed turns in the y and z rows. "w" does not turn, and
        // with rotation enabled its third column is +z, not the facing direction (0, 0, −1).
        double c0[3], c1[3], c2[3];
    } cases[] = {
        {L"x", {1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {L"y", {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
        {L"z", {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
        {L"w", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const auto &c : cases)
    {
        Fixture f;
        f.pTarget->m_bInstances = true;
        f.pDrawer->SetParameterBool(3, true);
        f.pDrawer->SetParameterString(6, c.pwszAxis);
        f.pDrawer->SetParameterReal(7, 90);
        f.pDrawer->SetParameterReal(2, 0.5);
        // The angle comes from the bullet's age times the speed, so setting the age is enough and
        // no Update is needed.
        f.Add(0)->m_age = 1.0f;
        f.Draw();
        ASSERT_EQ(1u, f.pTarget->m_matrices.size());
        // Zoom 0.5 times size 2: unit columns.
        const K3DFloatMatrix &m = f.pTarget->m_matrices[0];
        ExpectColumn(m, 0, c.c0[0], c.c0[1], c.c0[2], "spin");
        ExpectColumn(m, 1, c.c1[0], c.c1[1], c.c1[2], "spin");
        ExpectColumn(m, 2, c.c2[0], c.c2[1], c.c2[2], "spin");
    }
    // Turned toward the travel: +z goes along the velocity (0, 0, 1) here,
    // then toward "rot_for_angle" (1, 0, 0).
    Fixture f;
    f.pTarget->m_bInstances = true;
    f.pDrawer->SetParameterBool(3, true);
    f.pDrawer->SetParameterBool(4, true);
    // The axis word is still the default "w", so no spin is added and the third column shows the
    // turn toward the direction alone.
    f.pDrawer->SetParameterVector(5, K3DVector(1, 0, 0));
    f.pDrawer->SetParameterReal(2, 0.5);
    f.Add(0);
    f.Draw();
    ExpectColumn(f.pTarget->m_matrices[0], 2, 1, 0, 0, "toward");
}

TEST(BulletDrawer, ScratchThatCannotGrowDrawsNothing)
{
    for (const bool bInstances : {false, true})
    {
        Fixture f;
        f.pTarget->m_bInstances = bInstances;
        f.Add(3);
        f.Add(3);
        // The bullets are spawned before the swap, so only requests made during the draw fail. The
        // pointer is global and is put back before the first check, so that nothing else runs
        // without memory.
        void *(*saved)(size_t) = nsl_stub_malloc;
        nsl_stub_malloc = &Fixture::Fail;
        f.Draw();
        nsl_stub_malloc = saved;
        EXPECT_EQ(0, f.pTarget->m_nSpriteCalls + f.pTarget->m_nInstanceCalls) << bInstances;
        // The next pass, with memory, draws both.
        f.Draw();
        // Both modes record one frame per bullet, so this one check serves sprites and instances
        // alike.
        EXPECT_EQ(2u, f.pTarget->m_frames.size()) << bInstances;
    }
}
