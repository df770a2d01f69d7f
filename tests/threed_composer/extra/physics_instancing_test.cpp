// The physics_instance controller: actors from the stored list, the
// write-back in the item's frame, the valid box, contact points, the
// notifications of reflect_instance, instances dropped onto a floor until
// they rest, and destruction while the physics steps on another thread.
#include "threed/composer/extra/k3d_instance_entry_controller.h"
#include "threed/composer/extra/k3d_physics_instancing_controller.h"

#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/threed_scene/physics_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using KovaraGL::K3DInstanceEntryController;
using KovaraGL::K3DItemInstancingSerializer;
using KovaraGL::K3DOPhysicsInstancingController;
using KovaraGL::K3DPhysicsScene;
using nolvix_test::RecordingPotentialController;
using nolvix_test::TestInstancingItem;
// Exercises a physics controller without a running composer. The fixture puts matrices into the
// controller's serializer; LateAdvance with 3 as its last argument turns them into actors, Advance
// carries the actors' state back, and GetInstanceEntries exposes the resulting matrices. The tests
// depend on that order, and where contact shapes matter, on UpdateContactPoints after the shape
// parameters are set. The settling test also registers the actors with a scene and steps it before
// the write-back. The last test steps a scene on a second thread and tracks destroyed actors in
// globals under one mutex.
typedef K3DOPhysicsInstancingController PC;

namespace {

const double kPi = 3.14159265358979323846;

// Turns about the y axis and puts the position in the fourth column. The scale is multiplied into
// the sine and cosine too, so each of the first three columns has length scale: angle 0 with scale
// 2 gives 2, 2, 2 on the diagonal.
K4DFloatMatrix Placed(double angle, double x, double y, double z, double scale = 1.0)
{
    const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    return K4DFloatMatrix(c, 0, s, x, 0, scale, 0, y, -s, 0, c, z, 0, 0, 0, 1);
}

// A controller on an instancing item, its stored list given directly.
struct PhysicsFixture
{
    explicit PhysicsFixture(const std::vector<K4DFloatMatrix> &stored)
    {
        pController = new PC;
        // The additive part 7 marks the stored colours, so a test can tell that they came through
        // with the actors.
        std::vector<Color3D> colors(stored.size(), Color3D(0xFFFFFFFFu, 7));
        pController->GetInstancingSerializer().SetStoredInstances(stored.data(), colors.data(),
                                                                  (uint32_t)stored.size());
        item.AddController(pController);
    }
    // Copies the entries out, so the result does not depend on the controller's own arrays after
    // later calls.
    std::vector<K4DFloatMatrix> Matrices()
    {
        const K4DFloatMatrix *pM = nullptr;
        const Color3D *pC = nullptr;
        const int32_t n = pController->GetInstanceEntries(pM, pC);
        return std::vector<K4DFloatMatrix>(pM, pM + n);
    }
    TestInstancingItem item;
    PC *pController;
};

void ExpectNear(const K4DFloatMatrix &a, const K4DFloatMatrix &b, double tolerance)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(a.m[i][j], b.m[i][j], tolerance) << i << "," << j;
}

} // namespace

TEST(PhysicsInstancing, InitialStatePassMakesActorsAgain)
{
    PhysicsFixture f({Placed(0, 0, 0, 0), Placed(0.5, 1, 2, 3), Placed(1, -4, 0, 0)});
    f.pController->LateAdvance(&f.item, 0, 3);
    ASSERT_EQ(3u, f.pController->GetActorCount());
    EXPECT_EQ(3u, f.Matrices().size());
    const K4DFloatMatrix *pM = nullptr;
    const Color3D *pC = nullptr;
    ASSERT_EQ(3, f.pController->GetInstanceEntries(pM, pC));
    EXPECT_EQ(7u, pC[2].rgbAdd);
    // A second pass replaces the actors instead of adding to them: the count stays 3 and the three
    // earlier ones show up as retired.
    f.pController->LateAdvance(&f.item, 0, 3);
    EXPECT_EQ(3u, f.pController->GetActorCount());
    EXPECT_EQ(3u, f.pController->GetRetiredCount());
    // Other modes do nothing.
    f.pController->LateAdvance(&f.item, 0, 1);
    EXPECT_EQ(3u, f.pController->GetRetiredCount());
}

TEST(PhysicsInstancing, RestingActorsReproduceTheirInstances)
{
    const std::vector<K4DFloatMatrix> stored = {Placed(0.7, 1, 2, 3, 2.0), Placed(-0.2, 0, 5, -1)};
    // The first round leaves the item's transform alone; the second turns it 30 degrees about z
    // and moves it 5 along x. Stored matrices are in the item's frame, so both rounds must give
    // back the same list, including the scale of 2.
    for (int moved = 0; moved < 2; ++moved)
    {
        PhysicsFixture f(stored);
        if (moved != 0)
        {
            const double c = std::cos(kPi / 6), s = std::sin(kPi / 6);
            f.item.SetTransformMatrix(K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1));
            f.item.SetTransformPosition(K3DVector(5, 0, 0));
        }
        f.pController->LateAdvance(&f.item, 0, 3);
        f.pController->Advance(nullptr, &f.item, 16);
        const std::vector<K4DFloatMatrix> m = f.Matrices();
        ASSERT_EQ(2u, m.size());
        for (size_t i = 0; i < m.size(); ++i)
            ExpectNear(stored[i], m[i], 1e-5);
        if (moved != 0)
        {
            // The actor stands at the item's transform of its instance.
            const K3DVector p = f.pController->GetActorAt(0)->m_vPosition;
            // The instance at (1, 2, 3) gives x = 5 + 0.866 - 1 = 4.866; z plays no part in a turn
            // about z.
            EXPECT_NEAR(5 + std::cos(kPi / 6) * 1 - std::sin(kPi / 6) * 2, p.x, 1e-5);
        }
    }
}

TEST(PhysicsInstancing, ZeroColumnGivesTheUnitAxisAndScaleZero)
{
    K4DFloatMatrix m = Placed(0, 1, 1, 1);
    // A zero column has no direction to normalize. The actor must still get a usable orientation,
    // with the zero kept in its scale alone.
    m.m[0][1] = m.m[1][1] = m.m[2][1] = 0.0f;
    PhysicsFixture f({m});
    f.pController->LateAdvance(&f.item, 0, 3);
    const K3DPhysicsScene::Actor *pActor = f.pController->GetActorAt(0);
    ASSERT_NE(nullptr, pActor);
    EXPECT_EQ(0.0f, pActor->m_vScale.y);
    EXPECT_EQ(1.0f, pActor->m_vScale.x);
    // The absolute value is taken because a quaternion and its negative are the same rotation.
    EXPECT_NEAR(1.0, std::fabs(pActor->m_orientation.w), 1e-6);
}

TEST(PhysicsInstancing, RegistryValidBoxKeepsOnlyTheOrigin)
{
    // Two instances share the origin and both must stay; only the one at x = 0.5 is dropped, which
    // leaves 2.
    PhysicsFixture f({Placed(0, 0, 0, 0), Placed(0, 0.5, 0, 0), Placed(0, 0, 0, 0)});
    f.pController->SetParameterBool(PC::paramValidBox, true);
    f.pController->LateAdvance(&f.item, 0, 3);
    f.pController->OnItemCollision(nullptr, &f.item, nullptr);
    EXPECT_EQ(2u, f.pController->GetActorCount());
    // A constructed controller's box is wide.
    PC wide(L"physics_instance");
    K3DVector v;
    wide.GetParameterVector(v, PC::paramValidBoxMin);
    EXPECT_EQ(-1000.0, v.y);
}

TEST(PhysicsInstancing, CubeContactPoints)
{
    PC c;
    c.SetParameterString(PC::paramCollisionShape, L"cube");
    c.SetParameterVector(PC::paramCollisionSize, K3DVector(2, 4, 6));
    c.UpdateContactPoints();
    ASSERT_EQ(9u, c.GetPointCount());
    EXPECT_EQ(2.0f, c.GetPoints()[0].radius);
    // The corner spheres' radius is a thousandth of the size vector's length: 0.001 * sqrt(56),
    // about 0.0075.
    const float r = (float)(0.001 * std::sqrt(4.0 + 16.0 + 36.0));
    for (uint32_t i = 1; i < 9; ++i)
    {
        EXPECT_FLOAT_EQ(r, c.GetPoints()[i].radius) << i;
        // Each corner sphere is pulled in by its radius, so its surface ends at z = 6. The size
        // therefore counts from the centre to the face and is not halved.
        EXPECT_FLOAT_EQ(6.0f - r, std::fabs(c.GetPoints()[i].z)) << i;
    }
    EXPECT_STREQ(L"cube", c.GetParameterString(PC::paramCollisionShape));
    // Which size parameters are enabled follows the shape: a cube takes the size vector, not the
    // radius.
    EXPECT_TRUE(c.IsParameterEnabled(PC::paramCollisionSize));
    EXPECT_FALSE(c.IsParameterEnabled(PC::paramCollisionRadius));
}

TEST(PhysicsInstancing, SelectContactPointsSpreadsAndStops)
{
    // A vertex in nearly the same direction as a chosen one scores nothing;
    // the selection ends when such a record stands at the next place to
    // fill, even while better records lie behind it.
    const K3DFloatVector a(10, 0, 0), b(0, 8, 0), c(0, 0, 6), d(-4, 0, 0), e(5, 0.0001f, 0);
    // The same five vertices in two orders, so the outcome depends on the input order. In the
    // second, the expected result fits a swap into place: a trades places with e, b is already
    // second, and e then stands third and ends the selection before c and d.
    const struct
    {
        std::vector<K3DFloatVector> vertices;
        std::vector<K3DFloatVector> chosen;
    } cases[] = {
        {{a, b, c, d, e}, {a, b, c, d}},
        {{e, b, a, c, d}, {a, b}},
    };
    // One array serves all the calls, so each must replace what the last one left: 4 points, then
    // 2.
    KSystem::KArray<K3DPhysicsScene::CollisionSphere> points;
    for (const auto &t : cases)
    {
        PC::SelectContactPoints(t.vertices.data(), (uint32_t)t.vertices.size(), points);
        ASSERT_EQ(t.chosen.size(), points.GetLength());
        for (uint32_t i = 0; i < points.GetLength(); ++i)
        {
            EXPECT_EQ(t.chosen[i].x, points[i].x) << i;
            EXPECT_EQ(t.chosen[i].y, points[i].y) << i;
            EXPECT_EQ(t.chosen[i].z, points[i].z) << i;
            EXPECT_FLOAT_EQ(0.01f, points[i].radius);
        }
    }
    // At most 24 points.
    std::vector<K3DFloatVector> sphere;
    for (int i = 0; i < 200; ++i)
    {
        // Spreads 200 unit vectors in a spiral. The half step keeps z between 0.995 and -0.995, so
        // the square root never gets a negative argument.
        const double a = i * 2.399963, z = 1 - 2.0 * (i + 0.5) / 200, r = std::sqrt(1 - z * z);
        sphere.push_back(K3DFloatVector((float)(r * std::cos(a)), (float)(r * std::sin(a)), (float)z));
    }
    PC::SelectContactPoints(sphere.data(), (uint32_t)sphere.size(), points);
    EXPECT_EQ(24u, points.GetLength());
}

TEST(PhysicsInstancing, ReflectedInstancesAtItemWidePositions)
{
    TestInstancingItem item;
    const K4DFloatMatrix two[2] = {Placed(0, 0, 0, 0), Placed(0, 1, 0, 0)};
    const Color3D colors[2] = {Color3D(0xFFFFFFFFu, 0), Color3D(0xFFFFFFFFu, 0)};
    item.m_list.SetStoredInstances(two, colors, 2);
    auto *pRecorder = new RecordingPotentialController;
    item.AddController(pRecorder);
    item.AddController(new K3DInstanceEntryController);
    auto *pPhysics = new PC;
    pPhysics->GetInstancingSerializer().SetStoredInstances(two, colors, 2);
    pPhysics->SetParameterBool(PC::paramReflectInstance, true);
    item.AddController(pPhysics);
    // The item's own list accounts for two positions and one more lies ahead of this controller,
    // so its instances 0 and 1 are reported as 3 and 4.
    EXPECT_EQ(3, pPhysics->GetInstanceBaseIndex());
    pPhysics->LateAdvance(&item, 0, 3);
    EXPECT_EQ((std::vector<std::string>{"+3", "+4"}), pRecorder->m_events);
    pPhysics->RemoveInstance(0);
    EXPECT_EQ((std::vector<std::string>{"+3", "+4", "-3"}), pRecorder->m_events);
    pPhysics->LateAdvance(&item, 0, 3);
    // After the removal the remaining instance has moved down to position 3, so the new pass first
    // withdraws it as "-3". Both instances then return, because RemoveInstance left the stored
    // list as it was.
    EXPECT_EQ((std::vector<std::string>{"+3", "+4", "-3", "-3", "+3", "+4"}), pRecorder->m_events);
}

TEST(PhysicsInstancing, TenInstancesDroppedOntoAFloorSettle)
{
    // Balls of radius 0.5 dropped from different heights (the floor is
    // y = 0, gravity +y), turned and spaced apart; after 300 steps of 1/60 s
    // every actor rests on the floor and its instance says so.
    const float radius = 0.5f;
    std::vector<K4DFloatMatrix> stored;
    // Up is negative y: the centres start between -1.0 and -7.3. Neighbours are 3 apart in x, more
    // than the diameter of 1, so the balls do not meet.
    for (int i = 0; i < 10; ++i)
        stored.push_back(Placed(0.4 * i, (i - 4.5) * 3.0, -1.0 - 0.7 * i, (i % 3) * 3.0));
    PhysicsFixture f(stored);
    f.pController->SetParameterString(PC::paramCollisionShape, L"sphere");
    f.pController->SetParameterReal(PC::paramCollisionRadius, radius);
    f.pController->UpdateContactPoints();
    f.pController->LateAdvance(&f.item, 0, 3);
    ASSERT_EQ(10u, f.pController->GetActorCount());
    physics_test::Floor floor;
    K3DPhysicsScene scene;
    f.pController->RegisterActors(scene, nullptr);
    ASSERT_EQ(10u, scene.GetObjectCount());
    const float parameters[2] = {0.0001f, 0.001f};
    for (int step = 0; step < 300; ++step)
        scene.Step(&floor.world, parameters, 1.0f / 60);
    // Stepping moves the actors; this call brings their positions into the matrices that are
    // checked below.
    f.pController->Advance(nullptr, &f.item, 16);
    const std::vector<K4DFloatMatrix> m = f.Matrices();
    ASSERT_EQ(10u, m.size());
    for (uint32_t i = 0; i < 10; ++i)
    {
        const K3DPhysicsScene::Actor *pActor = f.pController->GetActorAt(i);
        ASSERT_NE(nullptr, pActor);
        // A resting ball's centre is one radius above the floor, at y = -0.5. The item has no
        // transform here, so the matrix must hold the same y.
        EXPECT_NEAR(-radius, pActor->m_vPosition.y, 1e-3) << i;
        EXPECT_NEAR(-radius, m[i].m[1][3], 1e-3) << i;
    }
}

// Destruction during a step ----------------------------------------------------------

namespace {

// Guards g_dead, which the test thread changes as actors come and go while the stepping thread
// looks addresses up.
std::mutex g_deadLock;
std::set<const void *> g_dead;
std::atomic<int> g_touchedDead{0};

// An actor that records its own destruction, so that a step reaching it afterwards is counted.
class MortalActor : public K3DPhysicsScene::Actor
{
public:
    explicit MortalActor(KovaraGL::K3DOPhysicsDynamicInstancingInterface *pOwner) : Actor(pOwner)
    {
        std::lock_guard<std::mutex> guard(g_deadLock);
        // The allocator may hand out a destroyed actor's address again; without this, the new
        // actor would count as dead.
        g_dead.erase(this);
    }
    // This body runs before the base destructor, so the address is listed before the base part is
    // torn down.
    ~MortalActor() override
    {
        std::lock_guard<std::mutex> guard(g_deadLock);
        g_dead.insert(this);
    }
    void Integrate(const K3DPhysicsScene::Environment &environment, float dt) override
    {
        {
            // The lock covers just the lookup and is released before the base integration, so
            // physics work does not hold up actors being made or destroyed.
            std::lock_guard<std::mutex> guard(g_deadLock);
            if (g_dead.count(this) != 0)
                ++g_touchedDead;
        }
        Actor::Integrate(environment, dt);
    }
};

class MortalController : public PC
{
public:
    // Takes effect once construction is over; a call from the base constructor would not reach
    // this override. The test adds its instances afterwards.
    K3DPhysicsScene::Actor *CreateActor() override { return new MortalActor(this); }
};

} // namespace

TEST(PhysicsInstancing, DestroyedWhileTheSceneSteps)
{
    K3DPhysicsScene scene;
    std::atomic<bool> bStop{false};
    // Keep fatal assertions out of the stretch up to the join: an early return would destroy a
    // joinable thread and terminate the program.
    std::thread stepper([&] {
        const float parameters[2] = {0.0f, 0.0f};
        while (!bStop)
        {
            // The stepping thread holds the scene's lock for the whole step. The test thread takes
            // no lock itself, so the controller's own methods have to coordinate with the step.
            scene.Lock();
            scene.Step(nullptr, parameters, 0.016f);
            scene.Unlock();
        }
    });
    const K4DFloatMatrix stored[3] = {Placed(0, 0, 0, 0), Placed(0, 1, 0, 0), Placed(0, 2, 0, 0)};
    // Repeated so that removal and deletion fall at different moments of a step.
    for (int n = 0; n < 200; ++n)
    {
        auto *pController = new MortalController;
        pController->AddPhysicsInstances(stored, nullptr, 3);
        pController->RegisterActors(scene, nullptr);
        pController->RemoveInstance(1);
        // Registers again after the middle actor is gone, so the controller is deleted with two
        // actors still in play.
        pController->RegisterActors(scene, nullptr);
        delete pController;
    }
    bStop = true;
    // Joining first means no step can run during the checks. The scene must then be empty, as
    // every controller has taken its actors out.
    stepper.join();
    EXPECT_EQ(0, g_touchedDead.load());
    EXPECT_EQ(0u, scene.GetObjectCount());
}
