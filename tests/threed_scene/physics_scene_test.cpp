// The physics scene: integration, responses to the floor and between
// actors, the collision pass's contacts and the parallel step.
#include "tests/threed_scene/physics_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace KovaraGL;
using physics_test::Floor;
using physics_test::LogicalCountGuard;
using physics_test::StaticObject;
using Actor = K3DPhysicsScene::Actor;
using Material = K3DPhysicsScene::Material;

namespace {

// Runs physics actors through small arranged cases and compares their places, velocities and spins
// with values worked out by hand. Gravity pulls towards positive y, and the floor lies at y = 0
// with normal (0, -1, 0), so a ball of radius r rests with its centre at -r. Some tests call a
// response such as CollideStatic, CollideActors or RecordContact directly; others register actors
// with AddObject and advance them through Step against a collision world. The scene moves the
// registered actors in place, so results are read from the same objects that were added.
const float kParameters[2] = {0.0001f, 0.001f};
const float kDt = 1.0f / 60;

// A ball of radius r at height y (above the floor y = 0 when negative).
struct Ball
{
    K3DPhysicsScene::CollisionSphere sphere;
    Material material;
    Actor actor;
    Ball(float r, double y, uint32_t flags = 0) : sphere{0, 0, 0, r}
    {
        material.flags = flags;
        // The actor points at the material and sphere stored beside it, so a Ball has to be used
        // where it was built: the actor of a copy would still refer to the members of the first
        // ball.
        actor.m_pMaterial = &material;
        actor.m_pSpheres = &sphere;
        actor.m_nSpheres = 1;
        actor.m_vPosition = K3DVector(0, y, 0);
    }
};

float Speed(const Actor &a)
{
    return (float)a.m_vVelocity.Length();
}

} // namespace

TEST(PhysicsScene, TinyStepsChangeNothingAndSpherelessActorsOnlyFall)
{
    // The ball starts 0.1 deep in the floor (centre at -0.4, radius 0.5), so a step that did any
    // work would push it out or move it. The bare actor has no spheres and therefore nothing to
    // collide with.
    Floor floor;
    Ball ball(0.5f, -0.4);
    ball.actor.m_vVelocity = K3DFloatVector(1, 2, 3);
    Actor bare;
    bare.m_vPosition = K3DVector(0, -0.1, 0);
    K3DPhysicsScene scene;
    scene.AddObject(&ball.actor);
    // A null object among the others has to be tolerated by the steps that follow.
    scene.AddObject(nullptr);
    scene.AddObject(&bare);
    scene.Step(&floor.world, kParameters, 1e-5f);
    EXPECT_EQ(ball.actor.m_vPosition.y, -0.4);
    EXPECT_EQ(ball.actor.m_vVelocity.y, 2.0f);
    EXPECT_EQ(bare.m_vPosition.y, -0.1);
    // Thirty steps are half a second: free fall at 9.8 covers about 1.2 units, which takes the
    // bare actor from -0.1 past the limit of 1.0 below.
    for (int i = 0; i < 30; ++i)
        scene.Step(&floor.world, kParameters, kDt);
    // The bare actor falls through the floor; the ball does not.
    EXPECT_GT(bare.m_vPosition.y, 1.0);
    EXPECT_LT(ball.actor.m_vPosition.y, 0.0);
}

TEST(PhysicsScene, NoRotationResponseReflectsAndRubs)
{
    const struct
    {
        K3DFloatVector v;
        float elasticity;
    } cases[] = {
        {K3DFloatVector(2, 3, 0), 0.5f},
        {K3DFloatVector(-1, 10, 4), 0.8f},
        {K3DFloatVector(0, 1, 0), 0.0f},
        {K3DFloatVector(3, -2, 0), 0.5f}, // leaving the floor: untouched
    };
    const K3DFloatVector n(0, -1, 0);
    for (const auto &c : cases)
    {
        Ball ball(0.5f, -0.5, Material::flagNoRotation);
        ball.material.elasticity = c.elasticity;
        ball.actor.m_vVelocity = c.v;
        ball.actor.CollideStatic(K3DVector(0, 0, 0), n);
        // d is the velocity along the normal (0, -1, 0), so it is negative while the ball moves
        // into the floor. The last case has v.y = -2, hence d = 2, and must keep its velocity.
        const float d = -c.v.y, mu = ball.material.resistance;
        if (d > 0)
        {
            EXPECT_EQ(ball.actor.m_vVelocity.y, c.v.y);
            continue;
        }
        // The sideways speed keeps a share k between 0.1 and 1 that shrinks with the impact speed
        // -d. For v = (2, 3, 0) and elasticity 0.5, y becomes -1.5 and x becomes 2 x (0.9 x 0.5^(3
        // mu^2) + 0.1).
        const double k = 0.9 * std::pow((double)c.elasticity, -d * mu * mu) + 0.1;
        EXPECT_NEAR(ball.actor.m_vVelocity.y, -c.v.y * c.elasticity, 1e-5) << c.v.y;
        EXPECT_NEAR(ball.actor.m_vVelocity.x, c.v.x * k, 1e-5) << c.v.y;
        EXPECT_NEAR(ball.actor.m_vVelocity.z, c.v.z * k, 1e-5) << c.v.y;
    }
}

TEST(PhysicsScene, AContactStraightBelowTheCentreGivesNoSpin)
{
    // The contact point lies below the centre up to rounding noise.
    const double offsets[] = {0, 1e-9, -2.5e-9, 1e-8};
    // With the point below the centre the lever arm is parallel to the normal and the impact has
    // no moment. An offset of 1e-8 leaves a tiny moment whose direction is mere noise; it must not
    // be blown up into real spin, yet the ball still has to bounce upwards.
    for (double offset : offsets)
    {
        Ball ball(0.5f, -0.5);
        ball.actor.m_vVelocity = K3DFloatVector(0, 3, 0);
        ball.actor.CollideStatic(K3DVector(offset, 0, offset / 2), K3DFloatVector(0, -1, 0));
        EXPECT_LT(ball.actor.m_fpSpinSpeed, 1e-3f) << offset;
        EXPECT_LT(ball.actor.m_vVelocity.y, 0.0f) << offset;
    }
}

TEST(PhysicsScene, BounceApexesFallByElasticitySquared)
{
    Floor floor;
    Ball ball(0.5f, -10.5, Material::flagNoRotation);
    K3DPhysicsScene scene;
    K3DPhysicsScene::Environment e;
    // Without a medium nothing but the bounce takes energy away, so the ratio of two apexes
    // depends on the elasticity alone.
    e.fpMediumDensity = 0;
    scene.SetEnvironment(e);
    scene.AddObject(&ball.actor);
    std::vector<double> apexes;
    double highest = 0;
    float previousVy = 0;
    for (int i = 0; i < 600; ++i)
    {
        scene.Step(&floor.world, kParameters, kDt);
        // The height of the ball's lowest point above the floor, 10 at the start.
        const double h = -ball.actor.m_vPosition.y - 0.5;
        highest = std::min(highest, -h);
        // An apex is the step in which the velocity turns from rising (negative) to falling. A
        // bounce turns it the other way, and the first drop begins from a previous velocity of 0,
        // so neither is counted.
        if (previousVy < 0 && ball.actor.m_vVelocity.y >= 0)
            apexes.push_back(h);
        previousVy = ball.actor.m_vVelocity.y;
    }
    ASSERT_GE(apexes.size(), 3u);
    // Rebound speed scales with the elasticity and height with its square, so 0.5 gives 0.25. From
    // a drop of 10 the apexes are near 2.5, 0.63 and 0.16; the loop ends once the later apex is
    // 0.5 or less, where one time step is coarse against the height.
    for (size_t i = 0; i + 1 < apexes.size() && apexes[i + 1] > 0.5; ++i)
        EXPECT_NEAR(apexes[i + 1] / apexes[i], 0.25, 0.025) << i;
}

TEST(PhysicsScene, DroppedBallsComeToRest)
{
    for (uint32_t flags : {(uint32_t)Material::flagNoRotation, 0u})
    {
        Floor floor;
        Ball ball(0.5f, -3, flags);
        K3DPhysicsScene scene;
        scene.AddObject(&ball.actor);
        for (int i = 0; i < 900; ++i)
        {
            scene.Step(&floor.world, kParameters, kDt);
            // The first five seconds are left for the bounces to die out; from then on the limits
            // hold at each step, not just at the end.
            if (i < 300)
                continue;
            ASSERT_NEAR(ball.actor.m_vPosition.y, -0.5, 0.01) << flags << " step " << i;
            // A resting ball may still carry the speed that gravity adds within a step, so the
            // limit is two steps' worth, about 0.33, and not zero.
            ASSERT_LT(Speed(ball.actor), 2 * 9.8f * kDt) << flags << " step " << i;
        }
    }
}

TEST(PhysicsScene, FastBallsNeverTunnelThroughAThinFloor)
{
    for (float perStep : {1.0f, 10.0f, 100.0f, 1000.0f})
        for (uint32_t flags : {(uint32_t)Material::flagNoRotation, 0u})
        {
            // The fastest ball moves 0.1 x 1000 = 100 units sideways per step, up to 4000 in the
            // 40 steps, so the floor must be wide enough that it cannot leave over the edge and
            // fail for the wrong reason.
            Floor floor(5000);
            Ball ball(0.5f, -2, flags);
            // perStep is the distance covered in one step. From 1 unit upwards it is at least the
            // ball's diameter, so testing only the end position could miss the plane altogether.
            ball.actor.m_vVelocity = K3DFloatVector(0.1f * perStep / kDt, perStep / kDt, 0);
            K3DPhysicsScene scene;
            scene.AddObject(&ball.actor);
            for (int i = 0; i < 40; ++i)
            {
                scene.Step(&floor.world, kParameters, kDt);
                ASSERT_LT(ball.actor.m_vPosition.y, 0.0) << perStep << " step " << i;
            }
        }
}

TEST(PhysicsScene, SweptHitsBeyondTheMotionAreNotContacts)
{
    // The centre moves 0.1 towards the floor and stays 2.9 above it: the
    // plane crossing ahead lies beyond the motion.
    Floor floor;
    Ball ball(0.5f, -3, Material::flagNoRotation);
    ball.actor.m_vVelocity = K3DFloatVector(0, 6, 0);
    K3DPhysicsScene scene;
    K3DPhysicsScene::Environment e;
    // With gravity and medium off, the step moves the ball by exactly 6 / 60 = 0.1 and the
    // velocity can be compared for equality: a false contact would show up as a changed speed.
    e.vGravity = K3DFloatVector(0, 0, 0);
    e.fpMediumDensity = 0;
    scene.SetEnvironment(e);
    scene.AddObject(&ball.actor);
    scene.Step(&floor.world, kParameters, kDt);
    EXPECT_NEAR(ball.actor.m_vPosition.y, -2.9, 1e-6);
    EXPECT_EQ(ball.actor.m_vVelocity.y, 6.0f);
}

TEST(PhysicsScene, AnUnmovedSphereTakesNoQueryInsideAMesh)
{
    Floor floor;
    // The centre is 0.2 above the floor with a radius of 0.5, so the sphere overlaps the floor by
    // 0.3. Having neither speed nor gravity it does not move, and the overlap alone must not start
    // a collision query.
    Ball ball(0.5f, -0.2, Material::flagNoRotation);
    K3DPhysicsScene scene;
    K3DPhysicsScene::Environment e;
    e.vGravity = K3DFloatVector(0, 0, 0);
    scene.SetEnvironment(e);
    scene.AddObject(&ball.actor);
    scene.Step(&floor.world, kParameters, kDt);
    EXPECT_EQ(ball.actor.m_vPosition.y, -0.2);
    // Moved by a little more, it is pushed out.
    ball.actor.m_vVelocity = K3DFloatVector(0, 0.01f, 0);
    // The motion is only 0.01 / 60, about 0.00017, but it is enough to start the query, which then
    // lifts the ball by the whole overlap to -0.5.
    scene.Step(&floor.world, kParameters, kDt);
    EXPECT_NEAR(ball.actor.m_vPosition.y, -0.5, 1e-4);
}

TEST(PhysicsScene, KeepsTheThreeNearestContacts)
{
    StaticObject owner;
    K3DCollision::MeshCollision record{};
    record.pOwner = &owner;
    K3DCollision::HitInfo hit;
    hit.pMeshObject = &record;
    // The braces zero the set, so nCount starts at 0 before the first contact is recorded.
    K3DPhysicsScene::ContactSet set{};
    const float distances[] = {3, 1, 2, 2, 5, 0.5f};
    // The set stays sorted by distance: 3, then 1 3, then 1 2 3. The second 2 goes behind its
    // equal and drops the 3, the 5 finds no room, and 0.5 goes to the front and drops that second
    // 2. The normal is passed with length 2 to show that it is stored normalised.
    for (uint32_t i = 0; i < 6; ++i)
        K3DPhysicsScene::RecordContact(set, hit, distances[i], 0, i, K3DFloatVector(0, 0, 0), K3DFloatVector(0, 0, 0),
                                       K3DFloatVector(0, 0, 2));
    ASSERT_EQ(set.nCount, 3u);
    const uint32_t spheres[3] = {5, 1, 2}; // 0.5, 1, then the first of the equal 2s
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(set.contacts[i].nSphere, spheres[i]) << i;
        EXPECT_EQ(set.contacts[i].vNormal.z, 1.0f);
        EXPECT_EQ(set.contacts[i].pOther, &owner);
    }
    // A record without an owner object gives no contact.
    K3DCollision::MeshCollision bare{};
    hit.pMeshObject = &bare;
    K3DPhysicsScene::ContactSet empty{};
    K3DPhysicsScene::RecordContact(empty, hit, 1, 0, 0, K3DFloatVector(0, 0, 0), K3DFloatVector(0, 0, 0),
                                   K3DFloatVector(0, 0, 1));
    EXPECT_EQ(empty.nCount, 0u);
}

TEST(PhysicsScene, HeadOnPairLeavesAtAQuarterAndOnce)
{
    for (uint32_t flags : {(uint32_t)Material::flagNoRotation, 0u})
    {
        Ball a(0.5f, 0, flags), b(0.5f, 0, flags);
        a.actor.m_vPosition = K3DVector(-0.5, 0, 0);
        b.actor.m_vPosition = K3DVector(0.5, 0, 0);
        a.actor.m_vVelocity = K3DFloatVector(1, 0, 0);
        b.actor.m_vVelocity = K3DFloatVector(-1, 0, 0);
        K3DPhysicsScene scene;
        // The normal points from the other actor towards the one that responds, hence -x for a and
        // +x for b. One call answers for both balls: the closing speed of 2 becomes a parting
        // speed of 0.5, shared equally between equal weights.
        a.actor.CollideActors(scene, &b.actor, K3DVector(0, 0, 0), K3DFloatVector(-1, 0, 0));
        // The scene already knows this pair from the call above, in either order, so the same
        // contact seen from the other side must leave both velocities alone.
        b.actor.CollideActors(scene, &a.actor, K3DVector(0, 0, 0), K3DFloatVector(1, 0, 0));
        EXPECT_NEAR(a.actor.m_vVelocity.x, -0.25f, 1e-6) << flags;
        EXPECT_NEAR(b.actor.m_vVelocity.x, 0.25f, 1e-6) << flags;
        EXPECT_TRUE(scene.HasContact(&a.actor, &b.actor));
        EXPECT_TRUE(scene.HasContact(&b.actor, &a.actor));
    }
}

TEST(PhysicsScene, PairResponsesKeepNormalMomentumAndNeverAddEnergy)
{
    std::mt19937 random(20261219);
    std::uniform_real_distribution<float> mass(0.1f, 10), unit(-1, 1), speed(0, 5);
    // A draw too short to be normalised reliably becomes the x axis, so n is always of unit
    // length.
    const auto direction = [&] {
        K3DFloatVector v(unit(random), unit(random), unit(random));
        return v.Length() > 1e-3 ? v.GetNormalized() : K3DFloatVector(1, 0, 0);
    };
    for (int i = 0; i < 1000; ++i)
    {
        const uint32_t flags = (i & 1) ? Material::flagNoRotation : 0u;
        Ball a(0.5f, 0, flags), b(0.5f, 0, flags);
        a.material.weight = mass(random);
        b.material.weight = mass(random);
        a.material.rot_weight = b.material.rot_weight = 1;
        a.material.elasticity = speed(random) / 5;
        b.material.elasticity = speed(random) / 5;
        const K3DFloatVector n = direction();
        // The centres lie half a unit to either side of the origin along n, so the two spheres
        // just touch there and n points from b to a.
        a.actor.m_vPosition = K3DVector(n.x * 0.5, n.y * 0.5, n.z * 0.5);
        b.actor.m_vPosition = K3DVector(-n.x * 0.5, -n.y * 0.5, -n.z * 0.5);
        a.actor.m_vVelocity = direction();
        a.actor.m_vVelocity *= speed(random);
        b.actor.m_vVelocity = direction();
        b.actor.m_vVelocity *= speed(random);
        // Only the part along n is compared, as friction may act across it.
        const auto momentum = [&] {
            return a.material.weight * a.actor.m_vVelocity.InnerProduct(n) +
                   b.material.weight * b.actor.m_vVelocity.InnerProduct(n);
        };
        // Twice the kinetic energy of the linear motion; spin is left out, so what turns into spin
        // counts as lost.
        const auto energy = [&] {
            return a.material.weight * a.actor.m_vVelocity.InnerProduct(a.actor.m_vVelocity) +
                   b.material.weight * b.actor.m_vVelocity.InnerProduct(b.actor.m_vVelocity);
        };
        const float p0 = momentum(), e0 = energy();
        // A new scene per round: a remembered pair would suppress the response and the checks
        // would pass without testing anything.
        K3DPhysicsScene scene;
        a.actor.CollideActors(scene, &b.actor, K3DVector(0, 0, 0), n);
        // The tolerance is relative for momenta above 1 and absolute below, which keeps a p0 near
        // zero from demanding impossible precision.
        const float scale = std::max(1.0f, std::fabs(p0));
        EXPECT_NEAR(momentum() / scale, p0 / scale, 1e-5) << i;
        EXPECT_LE(energy(), e0 * (1 + 1e-5f) + 1e-6f) << i;
    }
}

TEST(PhysicsScene, DegenerateWeightsAndMaterialsStayFinite)
{
    const float nan = std::nanf("");
    const struct
    {
        float weightA, weightB, elasticity;
    } cases[] = {{0, 0, 0.5f}, {-1, 1, 0.5f}, {1, 1, nan}, {0, 1, 0.5f}};
    for (const auto &c : cases)
        for (uint32_t flags : {(uint32_t)Material::flagNoRotation, 0u})
        {
            Ball a(0.5f, 0, flags), b(0.5f, 0, flags);
            a.material.weight = c.weightA;
            b.material.weight = c.weightB;
            a.material.elasticity = c.elasticity;
            a.actor.m_vPosition = K3DVector(-0.5, 0, 0);
            b.actor.m_vPosition = K3DVector(0.5, 0, 0);
            a.actor.m_vVelocity = K3DFloatVector(1, 0.5f, 0);
            b.actor.m_vVelocity = K3DFloatVector(-1, 0, 0);
            K3DPhysicsScene scene;
            scene.AddObject(&a.actor);
            scene.AddObject(&b.actor);
            // Step has to cope with a null world as well; the direct call after it makes sure that
            // the pair response runs with these weights.
            scene.Step(nullptr, kParameters, kDt);
            a.actor.CollideActors(scene, &b.actor, K3DVector(0, 0, 0), K3DFloatVector(-1, 0, 0));
            for (const Actor *p : {&a.actor, &b.actor})
            {
                EXPECT_TRUE(std::isfinite(p->m_vVelocity.x) && std::isfinite(p->m_vVelocity.y)) << c.weightA;
                EXPECT_TRUE(std::isfinite(p->m_vPosition.x) && std::isfinite(p->m_fpSpinSpeed)) << c.weightA;
            }
        }
}

TEST(PhysicsScene, ShapesCarryOwnerAndAttributeValue0x41)
{
    K3DPhysicsScene scene;
    K3DCollision &world = scene.GetCollision();
    world.SetClassBits(0x1800);
    // These attribute bits are set to be overridden: the shapes added below must carry 0x41 in the
    // field that starts at bit 22 but keep the class bits, giving 0x10401800.
    world.SetAttributeBits(0x3FFFFF);
    StaticObject a, b, c;
    K3DCollision::MeshObject mesh;
    ASSERT_EQ(scene.AddCollisionSphere(&a, K3DFloatVector(0, 0, 0), 1, 1), 0);
    ASSERT_EQ(scene.AddCollisionBox(&b, K3DFloatVector(5, 0, 0), K3DFloatVector(1, 1, 1), 2), 0);
    ASSERT_EQ(scene.AddCollisionMesh(&c, &mesh, nullptr, 3), 0);
    const NSLObject *owners[3] = {&a, &b, &c};
    for (uint32_t i = 0; i < 3; ++i)
    {
        const K3DCollision::MeshCollision *r = world.GetMeshObject(i);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pOwner, owners[i]);
        EXPECT_EQ(r->nClassWord, 0x1800u | (0x41ull << 22)) << i;
    }
}

TEST(PhysicsScene, SpinContactVelocityTurnsLikeTheIntegratedOrientation)
{
    const K3DFloatVector axes[] = {K3DFloatVector(0, 0, 1), K3DFloatVector(1, 0, 0), K3DFloatVector(0.6f, -0.8f, 0)};
    for (const K3DFloatVector &axis : axes)
    {
        Ball ball(0.5f, 0);
        ball.actor.m_vSpinAxis = axis;
        ball.actor.m_fpSpinSpeed = 1;
        K3DPhysicsScene::Environment e;
        e.vGravity = K3DFloatVector(0, 0, 0);
        e.fpMediumDensity = 0;
        ball.actor.Integrate(e, 0.01f);
        K3DFloatMatrix m(1, 1, 1);
        ball.actor.m_orientation.ToMatrix(m);
        // The cross product of the axis and (1, 1, 1), so r is perpendicular to the axis and the
        // turn moves it fully; for the z axis r is (-1, 1, 0).
        K3DFloatVector r(axis.y - axis.z, axis.z - axis.x, axis.x - axis.y), moved;
        m.TransformVector(moved, r);
        K3DMatrix turn;
        // A turn of one degree about the same axis serves as the reference for the sense of
        // rotation.
        turn.RotateOnVectorOf(axis, std::sin(0.017453292519943295), std::cos(0.017453292519943295));
        K3DFloatVector chord;
        K3DFloatMatrix(turn).TransformVector(chord, r);
        const K3DFloatVector d = moved - r, t = chord - r;
        // The cosine between the two displacements must exceed 0.99, about 8 degrees. Only the
        // direction is tested, so the size of the integrated turn does not matter, but a reversed
        // one gives a negative product and fails.
        EXPECT_GT(d.InnerProduct(t), 0.99 * d.Length() * t.Length());
    }
}

namespace {

// A box of ten-unit walls around the origin, facing in, each wall a grid of
// cells x cells squares, and n balls inside whose spheres the scene's own
// world holds at their current places.
struct Crowd
{
    Floor walls{10};
    K3DPhysicsScene scene;
    std::vector<K3DPhysicsScene::CollisionSphere> spheres;
    std::vector<Material> materials;
    std::vector<Actor> actors;

    Crowd(uint32_t n, uint32_t seed, uint32_t cells = 1)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> place(-8, 8), speed(-20, 20);
        // Floor is used only for its world and owner object; its own triangles are dropped before
        // the six walls go in.
        walls.world.ClearBuffer();
        walls.world.SetOwner(&walls.object);
        walls.world.SetAttributeBits(0x41);
        // Six faces of the box [-10, 10]^3, each normal pointing inwards:
        // corner c, then the two edges e1, e2 with e2 x e1 facing in.
        const float s = 10;
        const float faces[6][9] = {{s, -s, -s, 0, 2 * s, 0, 0, 0, 2 * s}, {-s, -s, -s, 0, 0, 2 * s, 0, 2 * s, 0},
                                   {-s, s, -s, 0, 0, 2 * s, 2 * s, 0, 0}, {-s, -s, -s, 2 * s, 0, 0, 0, 0, 2 * s},
                                   {-s, -s, s, 2 * s, 0, 0, 0, 2 * s, 0}, {-s, -s, -s, 0, 2 * s, 0, 2 * s, 0, 0}};
        for (const auto &f : faces)
        {
            std::vector<K3DFloatVector4> v;
            std::vector<uint32_t> indices;
            for (uint32_t j = 0; j <= cells; ++j)
                for (uint32_t i = 0; i <= cells; ++i)
                {
                    const float a = (float)i / (float)cells, b = (float)j / (float)cells;
                    v.push_back(K3DFloatVector4(f[0] + a * f[3] + b * f[6], f[1] + a * f[4] + b * f[7],
                                                f[2] + a * f[5] + b * f[8], 1));
                }
            for (uint32_t j = 0; j < cells; ++j)
                for (uint32_t i = 0; i < cells; ++i)
                {
                    // k is a cell's first corner, r the next along e1, u the next along e2 and d
                    // the opposite one. Both triangles are wound so that their normal is e2 x e1,
                    // which faces inwards; another order would turn the wall's back to the balls.
                    // With one cell they are 0 2 3 and 0 3 1.
                    const uint32_t k = j * (cells + 1) + i, r = k + 1, u = k + cells + 1, d = u + 1;
                    indices.insert(indices.end(), {k, u, d, k, d, r});
                }
            walls.world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, (uint32_t)indices.size(),
                                                (uint32_t)v.size(), v.data(), nullptr, nullptr, nullptr,
                                                indices.data());
        }
        // All three vectors get their final size before the loop takes addresses of their
        // elements. Resizing them later, or copying a Crowd, would leave the actors and the scene
        // with pointers to the wrong storage.
        spheres.resize(n);
        materials.resize(n);
        actors.resize(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            spheres[i] = {0, 0, 0, 0.3f};
            // The index varies the kinds within one crowd: every third ball cannot rotate, weights
            // run from 0.5 to 6.5 and spin speeds from 0 to 4.
            materials[i].flags = (i % 3 == 0) ? Material::flagNoRotation : 0u;
            materials[i].weight = 0.5f + (float)(i % 7);
            actors[i].m_pMaterial = &materials[i];
            actors[i].m_pSpheres = &spheres[i];
            actors[i].m_nSpheres = 1;
            actors[i].m_vPosition = K3DVector(place(random), place(random), place(random));
            actors[i].m_vVelocity = K3DFloatVector(speed(random), speed(random), speed(random));
            actors[i].m_vSpinAxis = K3DFloatVector(0, 0, 1);
            actors[i].m_fpSpinSpeed = (float)(i % 5);
            scene.AddObject(&actors[i]);
        }
    }

    // The walls and every ball's sphere where it stands.
    void Step(K3DCollision &both)
    {
        // The world is emptied and refilled before each step because the spheres are added at
        // fixed places and would otherwise stay where the balls used to be.
        both.ClearBuffer();
        both.SetOwner(&walls.object);
        both.SetAttributeBits(0x41);
        both.AddMeshObject(&walls.world, nullptr, 0);
        for (Actor &a : actors)
        {
            // The owner has to be set before the sphere is added, since a contact names the other
            // actor through the owner of the shape that was hit.
            both.SetOwner(&a);
            K3DFloatVector c;
            c = a.m_vPosition;
            // The radius repeats the 0.3 given to the spheres in the constructor; the two must be
            // changed together.
            both.AddSphere(c, 0.3f, 0);
        }
        scene.Step(&both, kParameters, kDt);
    }

    std::vector<unsigned char> State() const
    {
        // The fields are copied one by one because a whole Actor also holds pointers, which differ
        // between two crowds in the same state.
        std::vector<unsigned char> bytes;
        for (const Actor &a : actors)
        {
            const auto add = [&](const void *p, size_t n) {
                bytes.insert(bytes.end(), (const unsigned char *)p, (const unsigned char *)p + n);
            };
            add(&a.m_vPosition, sizeof a.m_vPosition);
            add(&a.m_vVelocity, sizeof a.m_vVelocity);
            add(&a.m_orientation, sizeof a.m_orientation);
            add(&a.m_vSpinAxis, sizeof a.m_vSpinAxis);
            add(&a.m_fpSpinSpeed, sizeof a.m_fpSpinSpeed);
        }
        return bytes;
    }
};

} // namespace

TEST(PhysicsScene, TheStepGivesTheSameStateForAnyNumberOfParts)
{
    std::vector<unsigned char> reference;
    for (uint32_t parts : {1u, 2u, 8u})
    {
        // The guard is set before the crowd is built and lives until the end of the round, so all
        // 100 steps run with this number of parts.
        LogicalCountGuard guard(parts);
        Crowd crowd(200, 7);
        K3DCollision both;
        for (int i = 0; i < 100; ++i)
            crowd.Step(both);
        const std::vector<unsigned char> state = crowd.State();
        // The run with one part becomes the reference. Later runs start from the same seed and
        // must match it bit for bit, so a result that depended on the order in which parts finish
        // would fail.
        if (reference.empty())
            reference = state;
        else
            EXPECT_TRUE(state == reference) << parts << " parts";
    }
}

// Every actor's place, velocity and orientation finite, every centre
// inside the box.
void ExpectFiniteAndInside(const Crowd &crowd)
{
    for (const Actor &a : crowd.actors)
    {
        const double p[3] = {a.m_vPosition.x, a.m_vPosition.y, a.m_vPosition.z};
        for (double x : p)
        {
            ASSERT_TRUE(std::isfinite(x));
            // The limit applies to the centre, so a ball pressed into a wall by less than its
            // radius still passes; one that got through does not.
            ASSERT_LT(std::fabs(x), 10.0);
        }
        ASSERT_TRUE(std::isfinite(a.m_vVelocity.x) && std::isfinite(a.m_vVelocity.y) && std::isfinite(a.m_vVelocity.z));
        ASSERT_TRUE(std::isfinite(a.m_orientation.w) && std::isfinite(a.m_orientation.x) &&
                    std::isfinite(a.m_orientation.y) && std::isfinite(a.m_orientation.z));
        ASSERT_TRUE(std::isfinite(a.m_fpSpinSpeed));
    }
}

TEST(PhysicsScene, ACrowdStaysFiniteAndInsideItsBox)
{
    Crowd crowd(300, 11);
    K3DCollision both;
    for (int i = 0; i < 300; ++i)
        crowd.Step(both);
    ExpectFiniteAndInside(crowd);
}

TEST(PhysicsScene, AThousandActorsStayFiniteInsideABoxOfTwentyThousandTriangles)
{
    // Walls of 41 x 41 squares: 20,172 triangles.  100 steps here;
    // NOLVIX_LONG_STRESS runs the full 600.
    const int steps = std::getenv("NOLVIX_LONG_STRESS") != nullptr ? 600 : 100;
    Crowd crowd(1000, 13, 41);
    K3DCollision both;
    for (int i = 0; i < steps; ++i)
    {
        crowd.Step(both);
        if (i % 50 == 49)
        {
            ExpectFiniteAndInside(crowd);
            // A failed ASSERT leaves only the helper, so the test has to ask for the failure
            // itself to avoid running the remaining steps.
            if (HasFatalFailure())
                return;
        }
    }
    ExpectFiniteAndInside(crowd);
}
