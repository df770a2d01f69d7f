// The point, contact and swept-sphere queries of a world, on both the
// scalar and the four-wide triangle paths.
#include "tests/threed_scene/collision_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

using namespace KovaraGL;
using collision_test::AddMesh;
using collision_test::CubeMesh;
using collision_test::FeatureGuard;

namespace {

// Puts point, contact and sweep queries to small worlds whose answers can be worked out by hand,
// then to large random ones where two ways of answering must agree. Tests of the CollisionQuery
// fixture run twice, once for each triangle path, with the path chosen by a guard that is built
// before the test body. A hit record carries limits and filters in as well as results out, so most
// cases start with a fresh one. The later tests compare the scalar with the four-wide path, eight
// threads with one, and sweeps with and without their culling bounds.
void ExpectVector(const K3DFloatVector &v, float x, float y, float z, const char *what)
{
    EXPECT_NEAR(v.x, x, 1e-5) << what;
    EXPECT_NEAR(v.y, y, 1e-5) << what;
    EXPECT_NEAR(v.z, z, 1e-5) << what;
}

// Turns down whatever candidate it is offered. Used as a filter it must empty the contact and
// sweep queries, while the point query does not ask it.
int32_t Refuse(K3DCollision::HitInfo &, const K3DFloatVector &, const K3DFloatVector &, K3DCollision::MeshCollision *,
               uint32_t)
{
    return 1;
}

// Counts its calls in the record's user word and answers 2.
int32_t LeaveMesh(K3DCollision::HitInfo &hit, const K3DFloatVector &, const K3DFloatVector &,
                  K3DCollision::MeshCollision *, uint32_t)
{
    // The test must point pUser at an int that outlives the query, and set it to zero before each
    // count.
    ++*static_cast<int *>(hit.pUser);
    return 2;
}

// A triangle with sides of about 2 in the plane z = 0: (−1, 0), (1, 0), (0, 1.7).
collision_test::Mesh FlatTriangle()
{
    collision_test::Mesh m;
    m.positions = {K3DFloatVector4(-1, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1), K3DFloatVector4(0, 1.7, 0, 1)};
    m.indices = {0, 1, 2};
    return m;
}

// The parameter picks the triangle path: true for four-wide, false for scalar. As a member, the
// guard is built before the test body starts and destroyed after it ends, so the whole body runs
// on one path.
class CollisionQuery : public testing::TestWithParam<bool>
{
protected:
    FeatureGuard m_guard{GetParam()};
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, CollisionQuery, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "FourWide" : "Scalar"; });

TEST_P(CollisionQuery, EmptyWorldFindsNothing)
{
    K3DCollision world;
    K3DCollision::HitInfo hit;
    // A non-null value that is never followed. With the field left at its initial null, the check
    // after the query could not tell a cleared pointer from an untouched one.
    hit.pMeshObject = reinterpret_cast<K3DCollision::MeshCollision *>(&hit);
    EXPECT_FALSE(world.HitTestPoint(K3DVector(0, 0, 0), 1, hit));
    EXPECT_EQ(hit.pMeshObject, nullptr);
    hit.pMeshObject = reinterpret_cast<K3DCollision::MeshCollision *>(&hit);
    EXPECT_FALSE(world.HitTestSphere(K3DVector(0, 0, 0), 1, hit));
    EXPECT_EQ(hit.pMeshObject, nullptr);
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(0, 0, 0), K3DVector(1, 0, 0), 1, hit));
}

TEST_P(CollisionQuery, CubeMeshIsTheSolidBehindItsFaces)
{
    K3DCollision world;
    AddMesh(world, CubeMesh());
    // The cube's faces lie at 1 from the centre, so 1.2 is 0.2 outside: a radius of 0.25 reaches
    // the face and 0.1 does not. The first case has radius 0 and no face near it, and is found
    // because the mesh counts as solid.
    const struct
    {
        K3DVector p;
        float r;
        bool found;
    } cases[] = {
        {K3DVector(0, 0, 0), 0, true},        {K3DVector(1.2, 0, 0), 0.25f, true}, {K3DVector(1.2, 0, 0), 0.1f, false},
        {K3DVector(0, -1.2, 0), 0.25f, true}, {K3DVector(0, 0, 1.2), 0.1f, false},
    };
    for (const auto &c : cases)
    {
        K3DCollision::HitInfo hit;
        EXPECT_EQ(world.HitTestPoint(c.p, c.r, hit), c.found) << c.p.x << " " << c.p.y << " " << c.p.z;
        // A miss must leave the object pointer null, so a caller may test the pointer instead of
        // the result.
        EXPECT_EQ(hit.pMeshObject, c.found ? world.GetMeshObject(0) : nullptr);
    }
}

TEST_P(CollisionQuery, SphereAndBoxContacts)
{
    K3DCollision world;
    ASSERT_EQ(world.AddSphere(K3DFloatVector(10, 0, 0), 2, 4), 0);
    ASSERT_EQ(world.AddBox(K3DFloatVector(0, 0, 0), K3DFloatVector(1, 1, 1), 5), 0);
    K3DCollision::HitInfo hit;
    ASSERT_TRUE(world.HitTestSphere(K3DVector(10, 0, 0), 0.5f, hit));
    // At the exact centre of the sphere no direction leads outwards, so the normal falls back to
    // +z. The contact then lies one radius along it, at z = 0 + 2.
    ExpectVector(hit.vNormal, 0, 0, 1, "centre normal");
    ExpectVector(hit.vPoint, 10, 0, 2, "centre contact");
    EXPECT_EQ(hit.nId, 4u);

    // Inside the box the nearest face gives the normal: (0.5, 0.9, 0.2) is 0.1 from the y face but
    // 0.5 and 0.8 from the others. On a tie the later axis wins, y over x in the second case and z
    // over x in the third. The last centre is outside by 0.05, within the radius of 0.1.
    const struct
    {
        K3DVector c;
        K3DFloatVector normal, contact;
    } boxes[] = {
        {K3DVector(0.5, 0.9, 0.2), K3DFloatVector(0, 1, 0), K3DFloatVector(0.5, 1, 0.2)},
        {K3DVector(0.9, 0.9, 0), K3DFloatVector(0, 1, 0), K3DFloatVector(0.9, 1, 0)},
        {K3DVector(0.9, 0, 0.9), K3DFloatVector(0, 0, 1), K3DFloatVector(0.9, 0, 1)},
        {K3DVector(-1.05, 0.2, 0), K3DFloatVector(-1, 0, 0), K3DFloatVector(-1, 0.2, 0)},
    };
    for (const auto &b : boxes)
    {
        K3DCollision::HitInfo h;
        ASSERT_TRUE(world.HitTestSphere(b.c, 0.1f, h)) << b.c.x;
        ExpectVector(h.vNormal, b.normal.x, b.normal.y, b.normal.z, "box normal");
        ExpectVector(h.vPoint, b.contact.x, b.contact.y, b.contact.z, "box contact");
        EXPECT_EQ(h.nId, 5u);
        // Object numbers follow the order of adding, counted from 0, and are separate from the id
        // given by the caller.
        EXPECT_EQ(h.nObjectNumber, 1u);
    }
}

TEST_P(CollisionQuery, TriangleEdgeToleranceIsATenthOfTheRadius)
{
    K3DCollision world;
    AddMesh(world, FlatTriangle());
    // With radius 1 the foot of the centre may lie up to 0.1 outside an edge. The last case misses
    // although the edge is only about 0.54 from the centre: the contact test looks at the foot in
    // the plane, not at the true distance to the edge.
    const struct
    {
        float outside;
        bool touches;
    } cases[] = {{-0.3f, true}, {0.05f, true}, {0.2f, false}};
    for (const auto &c : cases)
    {
        // 0.5 above the plane, the foot beyond the edge y = 0.
        K3DCollision::HitInfo hit;
        const bool bHit = world.HitTestSphere(K3DVector(0, -c.outside, 0.5), 1, hit);
        EXPECT_EQ(bHit, c.touches) << c.outside;
        if (bHit)
        {
            ExpectVector(hit.vNormal, 0, 0, 1, "face normal");
            // The reported point is the foot itself, not pulled back to the edge: for 0.05 it is
            // (0, -0.05, 0), just outside the triangle.
            ExpectVector(hit.vPoint, 0, -c.outside, 0, "foot");
            EXPECT_EQ(hit.nElement, 0u);
            EXPECT_NE(hit.pBlock, nullptr);
        }
    }
    // The sweep widens the edges by about the radius.
    K3DCollision::HitInfo hit;
    // At y = -0.5 the contact test would refuse a foot so far out, but the sweep accepts it; -1.5
    // is beyond the radius of 1 and misses. The distance 2 runs from z = 2 to the plane, so it is
    // measured where the centre crosses, not where the surface first touches.
    EXPECT_TRUE(world.HitTestSweptSphere(K3DVector(0, -0.5, 2), K3DVector(0, -0.5, -2), 1, hit));
    EXPECT_NEAR(hit.fpDistance, 2, 1e-5);
    K3DCollision::HitInfo miss;
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(0, -1.5, 2), K3DVector(0, -1.5, -2), 1, miss));
}

TEST_P(CollisionQuery, ParallelAndTinyMotionsHitNothing)
{
    K3DCollision world;
    AddMesh(world, FlatTriangle());
    K3DCollision::HitInfo hit;
    // The sphere is 0.2 from the plane with radius 0.5, so it overlaps the triangle on its way.
    // The sweep still finds nothing, because the centre moves parallel to the plane and never
    // crosses it.
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(-3, 0.5, 0.2), K3DVector(3, 0.5, 0.2), 0.5f, hit));
    // Here the motion does head for the plane, but it is only 1e-9 long and ends well before it.
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(0, 0.5, 0.2), K3DVector(0, 0.5, 0.2 - 1e-9), 0.5f, hit));
}

// A fresh record starts with a huge nearest distance: the sweep itself must
// stop at the end point, so a triangle beyond it is not hit, one the centre
// reaches (the end exactly on the plane included) is.
TEST_P(CollisionQuery, TriangleSweepEndsAtTheEndPoint)
{
    K3DCollision world;
    AddMesh(world, FlatTriangle());
    // The end at 0.3 is the telling case: the sphere of radius 0.5 already touches the plane
    // there, yet its centre has not arrived, so there is no hit.
    const struct
    {
        double endZ;
        bool hits;
    } cases[] = {{1, false}, {0.3, false}, {0, true}, {-1, true}};
    for (const auto &c : cases)
    {
        K3DCollision::HitInfo hit;
        const bool bHit = world.HitTestSweptSphere(K3DVector(0, 0.5, 2), K3DVector(0, 0.5, c.endZ), 0.5f, hit);
        EXPECT_EQ(bHit, c.hits) << c.endZ;
        if (bHit)
        {
            EXPECT_NEAR(hit.fpDistance, 2, 1e-5) << c.endZ;
            ExpectVector(hit.vPoint, 0, 0.5, 0, "crossing");
        }
    }
    // Of two triangles on the line, only the one before the end counts.
    collision_test::Mesh two = FlatTriangle();
    two.positions.push_back(K3DFloatVector4(-1, 0, -3, 1));
    two.positions.push_back(K3DFloatVector4(1, 0, -3, 1));
    two.positions.push_back(K3DFloatVector4(0, 1.7f, -3, 1));
    two.indices.insert(two.indices.end(), {3, 4, 5});
    K3DCollision pair;
    AddMesh(pair, two);
    K3DCollision::HitInfo beyond;
    // Between z = -1 and z = -2 the path lies between the two triangles: the one at 0 is behind
    // the start and the one at -3 is past the end.
    EXPECT_FALSE(pair.HitTestSweptSphere(K3DVector(0, 0.5, -1), K3DVector(0, 0.5, -2), 0.5f, beyond));
    K3DCollision::HitInfo inside;
    // Going on to -4 crosses the plane z = -3 after 2 units, and the element number 1 shows that
    // it is the second triangle.
    ASSERT_TRUE(pair.HitTestSweptSphere(K3DVector(0, 0.5, -1), K3DVector(0, 0.5, -4), 0.5f, inside));
    EXPECT_NEAR(inside.fpDistance, 2, 1e-5);
    EXPECT_EQ(inside.nElement, 1u);
}

TEST_P(CollisionQuery, BoxSweepStopsWhereTheCentreMeetsTheFace)
{
    K3DCollision world;
    ASSERT_EQ(world.AddBox(K3DFloatVector(0, 0, 0), K3DFloatVector(1, 1, 1), 0), 0);
    K3DCollision::HitInfo hit;
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(3, 0, 0), K3DVector(0, 0, 0), 0.5f, hit));
    // From x = 3 the centre needs 2 units to the face at x = 1. The surface would have touched
    // after 1.5, so the radius does not shorten the distance to a box.
    EXPECT_NEAR(hit.fpDistance, 2, 1e-5);
    ExpectVector(hit.vPoint, 1, 0, 0, "point");
    ExpectVector(hit.vNormal, 1, 0, 0, "normal");
    // The motion runs along (-1, 0, 0), and mirroring it at a face with normal (1, 0, 0) turns it
    // straight back.
    ExpectVector(hit.vReflection, 1, 0, 0, "reflection");
}

// A slanting path crosses the plane of a side face beside the box before it
// enters through the near face: the entry is found all the same, and a path
// that passes beside the box still misses it.
TEST_P(CollisionQuery, BoxSweepAtASlantFindsTheFaceItEnters)
{
    K3DCollision world;
    // The box spans x 12 to 28, y -18 to -2 and z 120 to 136. The first path crosses the planes y
    // = -2 and x = 12 long before z = 120, at a tenth and three tenths of its way. Taking the
    // first plane crossed as the entry, or giving up there, would be wrong; at z = 120 it is at
    // (18.75, -9.375), inside the near face.
    ASSERT_EQ(world.AddBox(K3DFloatVector(20, -10, 128), K3DFloatVector(8, 8, 8), 0), 0);
    const struct
    {
        K3DVector start, end;
        bool bHit;
        K3DFloatVector point, normal;
    } cases[] = {
        // Through the centre: in through the face z = 120, 15/16 of the way
        // to the centre.
        {K3DVector(0, 0, 0), K3DVector(40, -20, 256), true, K3DFloatVector(18.75f, -9.375f, 120),
         K3DFloatVector(0, 0, -1)},
        {K3DVector(0, 0, 0), K3DVector(-40, 20, 256), false, K3DFloatVector(), K3DFloatVector()},
        // Along the z axis of the box, from behind.
        {K3DVector(20, -10, 256), K3DVector(20, -10, 0), true, K3DFloatVector(20, -10, 136), K3DFloatVector(0, 0, 1)},
    };
    for (const auto &c : cases)
    {
        K3DCollision::HitInfo hit;
        // The distance set before the query acts as its upper limit. The slanting paths are about
        // 260 long, so 300 does not cut any of them short, and the tiny radius makes the sweep
        // nearly a ray.
        hit.fpDistance = 300;
        ASSERT_EQ(world.HitTestSweptSphere(c.start, c.end, 1e-6f, hit), c.bHit);
        if (!c.bHit)
            continue;
        ExpectVector(hit.vPoint, c.point.x, c.point.y, c.point.z, "entry");
        ExpectVector(hit.vNormal, c.normal.x, c.normal.y, c.normal.z, "normal");
    }
}

TEST_P(CollisionQuery, SweepStartingInsideASphereOrAtAPoint)
{
    K3DCollision world;
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    K3DCollision::HitInfo overlap;
    // The start is already within the sphere of radius 1, so the hit is at or before the start and
    // the distance may be negative. The local point is then the start itself.
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(0.5, 0, 0), K3DVector(3, 0, 0), 0.1f, overlap));
    EXPECT_LE(overlap.fpDistance, 0);
    ExpectVector(overlap.vLocalPoint, 0.5, 0, 0, "start");
    // From the centre itself: distance 0 at the start, not 1e30.
    K3DCollision::HitInfo centre;
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(0, 0, 0), K3DVector(3, 0, 0), 0.1f, centre));
    // With the centre on the sphere's centre there is no direction to work with. The distance must
    // still be a plain 0, since a huge value would lose to any later hit.
    EXPECT_EQ(centre.fpDistance, 0);
    ExpectVector(centre.vPoint, 0, 0, 0, "centre start");
    ExpectVector(centre.vLocalPoint, 0, 0, 0, "centre start, local");
}

TEST_P(CollisionQuery, ARefusingFilterLeavesOnlyThePointTest)
{
    K3DCollision world;
    AddMesh(world, CubeMesh());
    ASSERT_EQ(world.AddSphere(K3DFloatVector(5, 0, 0), 1, 0), 0);
    ASSERT_EQ(world.AddBox(K3DFloatVector(-5, 0, 0), K3DFloatVector(1, 1, 1), 0), 0);
    const K3DFloatVector strip[3] = {K3DFloatVector(0, 5, 0), K3DFloatVector(1, 5, 0), K3DFloatVector(2, 5, 0)};
    ASSERT_EQ(world.AddCapsuleChain(strip, 3, 0.5f), 0);
    // One point for each kind of object: just inside a cube face, in the sphere, in the box, and
    // on the middle joint of the capsule chain.
    for (const K3DVector &p : {K3DVector(0.95, 0, 0), K3DVector(5, 0.5, 0), K3DVector(-5, 0.5, 0), K3DVector(1, 5, 0)})
    {
        K3DCollision::HitInfo hit;
        hit.pfnFilter = Refuse;
        // The point test succeeds with the filter set, which shows that it does not consult
        // pfnFilter.
        EXPECT_TRUE(world.HitTestPoint(p, 0.1f, hit)) << p.x;
        EXPECT_FALSE(world.HitTestSphere(p, 0.1f, hit)) << p.x;
        const K3DVector from(p.x, p.y, p.z + 3);
        EXPECT_FALSE(world.HitTestSweptSphere(from, p, 0.1f, hit)) << p.x;
        // The same queries without a filter must hit. Otherwise the misses above could come from
        // badly chosen positions rather than from the refusal.
        K3DCollision::HitInfo open;
        EXPECT_TRUE(world.HitTestSphere(p, 0.1f, open)) << p.x << " " << p.y;
        EXPECT_TRUE(world.HitTestSweptSphere(from, p, 0.1f, open)) << p.x;
    }
}

TEST_P(CollisionQuery, FilterResultTwoLeavesTheMesh)
{
    K3DCollision world;
    // Two triangles of one mesh both under the sphere.
    collision_test::Mesh m;
    m.positions = {K3DFloatVector4(-1, -1, 0, 1), K3DFloatVector4(1, -1, 0, 1), K3DFloatVector4(1, 1, 0, 1),
                   K3DFloatVector4(-1, 1, 0, 1)};
    // The two triangles share the diagonal from (-1, -1) to (1, 1), which passes right below the
    // sphere, so both are candidates.
    m.indices = {0, 1, 2, 0, 2, 3};
    AddMesh(world, m);
    int nCalls = 0;
    K3DCollision::HitInfo hit;
    hit.pfnFilter = LeaveMesh;
    hit.pUser = &nCalls;
    EXPECT_FALSE(world.HitTestSphere(K3DVector(0, 0, 0.2), 0.5f, hit));
    // One call means that the second triangle was never offered. If the answer 2 dropped just the
    // one triangle, the count would be 2.
    EXPECT_EQ(nCalls, 1);
    // The counter is reset because the filter only ever adds to it; the sweep then has to stop
    // after one call as well.
    nCalls = 0;
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(0, 0, 1), K3DVector(0, 0, -1), 0.1f, hit));
    EXPECT_EQ(nCalls, 1);
}

TEST_P(CollisionQuery, IncludeAndOwnerHideObjects)
{
    K3DCollision world;
    int owner = 0;
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    // The owner applies to what is added after this call, so the first sphere has none and the
    // second has this one. The address is used as a mark, which is why a plain int can stand in
    // for an object.
    world.SetOwner(reinterpret_cast<NSLObject *>(&owner));
    ASSERT_EQ(world.AddSphere(K3DFloatVector(3, 0, 0), 1, 0), 0);
    K3DCollision::HitInfo none;
    // An inclusion word of zero shares no bit with any class word, so both spheres are hidden.
    none.nInclude = 0;
    EXPECT_FALSE(world.HitTestPoint(K3DVector(0, 0, 0), 0, none));
    EXPECT_FALSE(world.HitTestSphere(K3DVector(3, 0, 0), 0.1f, none));
    K3DCollision::HitInfo ignoring;
    ignoring.pIgnoredOwner = &owner;
    // Ignoring an owner hides its own objects and no others: the sphere without an owner is still
    // found.
    EXPECT_TRUE(world.HitTestPoint(K3DVector(0, 0, 0), 0, ignoring));
    EXPECT_FALSE(world.HitTestPoint(K3DVector(3, 0, 0), 0, ignoring));
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(3, 5, 0), K3DVector(3, 0, 0), 0.1f, ignoring));
}

TEST_P(CollisionQuery, NestedWorldsReportBothObjects)
{
    K3DCollision inner;
    ASSERT_EQ(inner.AddSphere(K3DFloatVector(0, 50, 0), 1, 0), 0);
    // The box is the second object in the inner world and its id is 33. The outer world gives the
    // instance the id 77, so the checks below can tell whose id is reported.
    ASSERT_EQ(inner.AddBox(K3DFloatVector(0, 0, 0), K3DFloatVector(1, 1, 1), 33), 0);
    K3DCollision outer;
    ASSERT_EQ(outer.AddSphere(K3DFloatVector(0, -50, 0), 1, 0), 0);
    K4DFloatMatrix instance;
    for (int k = 0; k < 4; ++k)
        instance.m[k][k] = 1;
    instance.m[0][0] = 2; // stretched along x, moved to x = 10
    // The shift sits in the fourth column. An inner x becomes 2x + 10, so the box that spans -1 to
    // 1 inside spans 8 to 12 outside.
    instance.m[0][3] = 10;
    ASSERT_EQ(outer.AddMeshObject(&inner, &instance, 77), 0);
    const K3DCollision::MeshCollision *pNested = outer.GetMeshObject(1);
    K3DCollision::HitInfo hit;
    // The centre at x = 12.05 is 0.05 beyond the stretched face, within the radius of 0.1.
    ASSERT_TRUE(outer.HitTestSphere(K3DVector(12.05, 0.2, 0), 0.1f, hit));
    EXPECT_EQ(hit.pMeshObject, pNested);
    EXPECT_EQ(hit.pInnerMeshObject, inner.GetMeshObject(1));
    // The id and the object number belong to the outer world's instance; the object inside it is
    // reachable only through pInnerMeshObject.
    EXPECT_EQ(hit.nId, 77u);
    EXPECT_EQ(hit.nObjectNumber, 1u);
    ExpectVector(hit.vPoint, 12, 0.2f, 0, "contact");
    ExpectVector(hit.vNormal, 1, 0, 0, "normal");
    // The walk links the enclosing records while it is inside the nested world. They must be
    // unlinked when it returns, or the record would keep pointing at links that are gone.
    EXPECT_EQ(hit.pParents, nullptr);

    K3DCollision::HitInfo swept;
    ASSERT_TRUE(outer.HitTestSweptSphere(K3DVector(16, 0, 0), K3DVector(10, 0, 0), 0.5f, swept));
    EXPECT_EQ(swept.pMeshObject, pNested);
    EXPECT_EQ(swept.pInnerMeshObject, inner.GetMeshObject(1));
    // In the inner world the path runs from x = 3 to 0 and meets the face at 1 after 2 units. The
    // reported distance is in outer units, 16 - 12 = 4, so the stretch has to be undone.
    EXPECT_NEAR(swept.fpDistance, 4, 1e-4);
    ExpectVector(swept.vPoint, 12, 0, 0, "swept point");
    ExpectVector(swept.vNormal, 1, 0, 0, "swept normal");
    K3DCollision::HitInfo point;
    // The outer x = 11 is 0.5 in the inner world, inside the box, so a radius of 0 is enough.
    EXPECT_TRUE(outer.HitTestPoint(K3DVector(11, 0.5, 0.5), 0, point));
    EXPECT_EQ(point.pMeshObject, pNested);
    EXPECT_EQ(point.pInnerMeshObject, inner.GetMeshObject(1));
}

TEST_P(CollisionQuery, SegmentsAndPointsAreReadThroughTheirIndices)
{
    K3DCollision world;
    // Vertex 1 lies on the x axis; the indexed segment joins 0 and 2 only.
    const K3DFloatVector4 v[3] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(10, 0, 0, 1),
                                  K3DFloatVector4(0, 10, 0, 1)};
    // Vertex 1 is left out of both lists. Walking the vertices in order instead of through the
    // indices would create a segment along x and a point at (10, 0, 0), and the misses below would
    // become hits.
    const uint32_t segment[2] = {0, 2}, points[4] = {2, 2, 2, 2};
    ASSERT_EQ(world.AddIndexedPrimitiveList(nullptr, 0, primitiveLine, 2, 3, v, nullptr, nullptr, nullptr, segment), 0);
    // Two indices make one segment, whereas below each of the four point indices counts as an
    // element, repeated or not.
    EXPECT_EQ(world.GetMeshObject(0)->nCount, 1u);
    K3DCollision::HitInfo hit;
    EXPECT_TRUE(world.HitTestPoint(K3DVector(0.05, 5, 0), 0.1f, hit));
    EXPECT_FALSE(world.HitTestPoint(K3DVector(5, 0.05, 0), 0.1f, hit));
    EXPECT_FALSE(world.HitTestSphere(K3DVector(5, 0.05, 0), 0.1f, hit));

    K3DCollision dots;
    ASSERT_EQ(dots.AddIndexedPrimitiveList(nullptr, 0, primitivePoint, 4, 3, v, nullptr, nullptr, nullptr, points), 0);
    EXPECT_EQ(dots.GetMeshObject(0)->nCount, 4u);
    EXPECT_FALSE(dots.HitTestPoint(K3DVector(10, 0, 0), 0.1f, hit));
    // A centre exactly on a point: the normal is (0, 0, 1).
    K3DCollision::HitInfo on;
    // The distance from the centre to the point is zero here, and dividing by it to get a normal
    // would give NaN; the fixed normal avoids that.
    ASSERT_TRUE(dots.HitTestSphere(K3DVector(0, 10, 0), 0.1f, on));
    ExpectVector(on.vNormal, 0, 0, 1, "normal on the point");
    EXPECT_FALSE(std::isnan(on.vPoint.z));
}

TEST_P(CollisionQuery, SegmentAlongTheMotionIsMetAtItsEndsOnly)
{
    K3DCollision world;
    // A capsule chain along x, 5 off the motion's line.
    const K3DFloatVector chain[2] = {K3DFloatVector(0, 5, 0), K3DFloatVector(10, 5, 0)};
    ASSERT_EQ(world.AddCapsuleChain(chain, 2, 0.5f), 0);
    K3DCollision::HitInfo hit;
    // The sphere and the capsule together reach 0.5 + 0.5 = 1, far less than the 5 between the two
    // parallel lines.
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(-5, 0, 0), K3DVector(20, 0, 0), 0.5f, hit));
    // Along the segment's own line the sphere meets the end A first.
    K3DCollision::HitInfo along;
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(-5, 5, 0), K3DVector(20, 5, 0), 0.5f, along));
    // Contact begins when the centre is 1 short of the end at x = 0, that is at x = -1, after 4
    // units from -5.
    EXPECT_NEAR(along.fpDistance, 4, 1e-4);
}

TEST_P(CollisionQuery, SegmentIsNotMetBeyondItsEnds)
{
    K3DCollision world;
    // An L of two capsules of radius 0.1: (0, 0, 0) to (1, 0, 0) to (1, 2, 0).
    const K3DFloatVector chain[3] = {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(1, 2, 0)};
    ASSERT_EQ(world.AddCapsuleChain(chain, 3, 0.1f), 0);
    // Crossing the first segment's line 0.4 beyond its end, 0.4 from the
    // second segment too, misses both: a reach of 0.2.
    K3DCollision::HitInfo beyond;
    EXPECT_FALSE(world.HitTestSweptSphere(K3DVector(1.4, 0, 5), K3DVector(1.4, 0, -5), 0.1f, beyond));
    // Across the first segment's middle, and just past its start.
    K3DCollision::HitInfo middle, cap;
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(0.5, 0, 5), K3DVector(0.5, 0, -5), 0.1f, middle));
    // The radii add up to 0.2, so the path from z = 5 meets the segment at z = 0.2, after 4.8
    // units. Unlike the triangle and box sweeps, this distance stops where the surfaces touch.
    EXPECT_NEAR(middle.fpDistance, 4.8, 1e-4);
    EXPECT_EQ(middle.nElement, 0u);
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(-0.05, 0, 5), K3DVector(-0.05, 0, -5), 0.1f, cap));
    EXPECT_EQ(cap.nElement, 0u);
    // Just past the start the rounded end is met: 0.05 off to the side leaves sqrt(0.04 - 0.0025),
    // about 0.194, of height, so the hit comes after roughly 4.806 units.
    EXPECT_LT(cap.fpDistance, 5);
}

namespace {

// A seeded scene of every kind with the answers of many queries.
struct Scene
{
    K3DCollision world;
    K3DCollision::MeshObject mesh;
    std::vector<std::pair<K3DVector, K3DVector>> queries;

    explicit Scene(uint32_t nQueries)
    {
        // A fixed seed lets a failing query be repeated with the same scene on the same build.
        std::mt19937 random(188);
        std::uniform_real_distribution<float> coord(-8, 8), unit(-1, 1);
        for (int m = 0; m < 6; ++m)
        {
            collision_test::Mesh soup;
            for (int i = 0; i < 90; ++i)
                soup.positions.push_back(
                    K3DFloatVector4(coord(random) / 2 + m, coord(random) / 2, coord(random) / 2, 1));
            for (int i = 0; i < 70 * 3; ++i)
                soup.indices.push_back((uint32_t)(random() % 90));
            // Push and pop keep the transformations apart; without the pop, each mesh would also
            // inherit those of the meshes before it. The scales run from 1 to 2 in x and from 1
            // down to 0.5 in z, so the queries also pass through uneven stretching.
            world.PushTransformation();
            world.AddMatrixTransformation(K3DMatrix(K3DVector(1 + 0.2 * m, 1, 1 - 0.1 * m)), K3DVector(0, 0, m - 3.0),
                                          nullptr, -1);
            AddMesh(world, soup);
            world.PopTransformation();
        }
        const collision_test::Mesh cube = CubeMesh();
        mesh.Build(cube.Triangles(), 8, cube.positions.data(), cube.indices.data());
        world.AddMeshObject(&mesh, nullptr, 3);
        world.AddSphere(K3DFloatVector(4, 4, 4), 1.5f, 0);
        world.AddBox(K3DFloatVector(-4, 3, 0), K3DFloatVector(0.5f, 2, 1), 0);
        // The second vector of a pair is not an end point but an offset of up to 3 along each
        // axis, which Ask adds to the first.
        for (uint32_t q = 0; q < nQueries; ++q)
            queries.emplace_back(K3DVector(coord(random), coord(random), coord(random)),
                                 K3DVector(unit(random) * 3, unit(random) * 3, unit(random) * 3));
    }
};

// What is kept of three queries. The details are stored on a hit and stay zero on a miss, so two
// misses compare equal whatever their records held.
struct Answer
{
    bool bPoint, bContact, bSwept;
    uint32_t nContactObject, nContactElement, nSweptObject, nSweptElement;
    float fpDistance;
    K3DFloatVector vContact;

    bool operator==(const Answer &a) const
    {
        // Floats are compared exactly on purpose: both sides are meant to do the same arithmetic,
        // and a tolerance would hide a difference between them.
        return bPoint == a.bPoint && bContact == a.bContact && bSwept == a.bSwept &&
               nContactObject == a.nContactObject && nContactElement == a.nContactElement &&
               nSweptObject == a.nSweptObject && nSweptElement == a.nSweptElement && fpDistance == a.fpDistance &&
               vContact == a.vContact;
    }
};

Answer Ask(K3DCollision &world, const std::pair<K3DVector, K3DVector> &q)
{
    Answer a{};
    // Each query gets a record of its own, so neither a distance nor an object left by one can
    // influence the next, and threads share no records.
    K3DCollision::HitInfo point, contact, swept;
    a.bPoint = world.HitTestPoint(q.first, 0.3f, point);
    a.bContact = world.HitTestSphere(q.first, 0.3f, contact);
    if (a.bContact)
    {
        a.nContactObject = contact.nObjectNumber;
        a.nContactElement = contact.nElement;
        a.vContact = contact.vPoint;
    }
    const K3DVector e(q.first.x + q.second.x, q.first.y + q.second.y, q.first.z + q.second.z);
    a.bSwept = world.HitTestSweptSphere(q.first, e, 0.2f, swept);
    if (a.bSwept)
    {
        a.nSweptObject = swept.nObjectNumber;
        a.nSweptElement = swept.nElement;
        a.fpDistance = swept.fpDistance;
    }
    return a;
}

} // namespace

TEST(CollisionQueryPaths, FourWideAndScalarGiveTheSameAnswers)
{
    Scene scene(100000);
    uint32_t nDiffer = 0, nHits = 0;
    for (const auto &q : scene.queries)
    {
        Answer scalar, wide;
        {
            // Each guard has its own scope, so the scalar one is gone before the four-wide one is
            // made.
            FeatureGuard guard(false);
            scalar = Ask(scene.world, q);
        }
        {
            FeatureGuard guard(true);
            wide = Ask(scene.world, q);
        }
        // One query can add up to two, one for the contact and one for the sweep.
        nHits += scalar.bContact + scalar.bSwept;
        // Equality cases (a comparison met exactly) may part the paths.
        if (!(scalar == wide))
            ++nDiffer;
    }
    // Five of 100000 queries may differ; a larger number would point to a real difference between
    // the paths rather than to borderline comparisons.
    EXPECT_LE(nDiffer, 5u);
    EXPECT_GT(nHits, 10000u);
}

TEST(CollisionQueryPaths, ThreadsQueryingOneWorldGetTheSingleThreadAnswers)
{
    Scene scene(10000);
    std::vector<Answer> expected;
    // The expected answers are computed before any thread starts, so they come from an undisturbed
    // world and are only read afterwards.
    for (const auto &q : scene.queries)
        expected.push_back(Ask(scene.world, q));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop variable changes while the threads
    // run. Each thread writes only its own element of mismatches, so no lock is needed, and the
    // counts are read after the joins.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < scene.queries.size(); ++i)
                if (!(Ask(scene.world, scene.queries[i]) == expected[i]))
                    ++mismatches[t];
        });
    for (auto &t : threads)
        t.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(mismatches[t], 0) << t;
}

namespace {

// Meshes whose sweeps the block spheres must leave unchanged: a soup, a
// grid of strips (long clusters, small blocks), needle triangles and a
// soup far from the origin, with degenerate triangles among them.
std::vector<collision_test::Mesh> BlockSphereMeshes()
{
    // The one generator feeds the meshes in sequence, so adding or removing a draw changes
    // everything generated after it.
    std::mt19937 random(4711);
    std::uniform_real_distribution<float> coord(-4, 4), unit(0, 1);
    std::vector<collision_test::Mesh> meshes(5);
    for (int i = 0; i < 120; ++i)
        meshes[0].positions.push_back(K3DFloatVector4(coord(random), coord(random), coord(random) / 4, 1));
    for (int i = 0; i < 300 * 3; ++i)
        meshes[0].indices.push_back((uint32_t)(random() % 120));
    const uint32_t n = 24;
    for (uint32_t j = 0; j <= n; ++j)
        for (uint32_t i = 0; i <= n; ++i)
            meshes[1].positions.push_back(K3DFloatVector4(0.5f * i, 0.5f * j, 0.02f * ((i + j) % 3), 1));
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t i = 0; i < n; ++i)
        {
            // The corners of one grid square: the first has a = 0, b = 1, c = 25 and d = 26, as a
            // row holds 25 vertices. The two triangles share the edge from b to c and wind the
            // same way.
            const uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            meshes[1].indices.insert(meshes[1].indices.end(), {a, b, c, c, b, d});
        }
    // Needles: each one's third corner a hair (off at most) off the segment
    // of the first two.
    const auto addNeedles = [&](collision_test::Mesh &m, int nCount, float fpOff) {
        // The indices are counted from 0, so the mesh passed in must still be empty; otherwise
        // they would refer to vertices added earlier.
        for (int i = 0; i < nCount; ++i)
        {
            const K3DFloatVector4 p(coord(random), coord(random), coord(random), 1);
            const K3DFloatVector4 q(coord(random), coord(random), coord(random), 1);
            const float t = unit(random), off = fpOff * unit(random);
            m.positions.push_back(p);
            m.positions.push_back(q);
            m.positions.push_back(
                K3DFloatVector4(p.x + t * (q.x - p.x) + off, p.y + t * (q.y - p.y), p.z + t * (q.z - p.z) - off, 1));
            const uint32_t k = 3 * (uint32_t)i;
            m.indices.insert(m.indices.end(), {k, k + 1, k + 2});
        }
    };
    addNeedles(meshes[2], 200, 1e-3f);
    // The soup is about one unit wide but 30000 from the origin, where neighbouring floats are
    // about 0.002 apart. Bounds that leave too little room for rounding would lose hits here.
    for (int i = 0; i < 90; ++i)
        meshes[3].positions.push_back(
            K3DFloatVector4(30000 + coord(random) / 8, -20000 + coord(random) / 8, 5000 + coord(random) / 8, 1));
    for (int i = 0; i < 200 * 3; ++i)
        meshes[3].indices.push_back((uint32_t)(random() % 90));
    // Few needles, each a cluster of its own, so that a cluster's box is
    // its needle's and the widened corners reach beyond it.
    addNeedles(meshes[4], 10, 1e-2f);
    // Degenerate ones: a corner repeated, and all three the same.
    for (collision_test::Mesh &m : meshes)
        m.indices.insert(m.indices.end(), {0, 0, 1, 2, 2, 2});
    return meshes;
}

} // namespace

// The four-wide sweep passes over the blocks whose spheres its path does
// not come near, and over the clusters whose boxes it stays away from;
// with the spheres and the boxes taken away (each, and both) it tests
// every block of each cluster whose sphere it reaches.  All must give the
// same answer, bit for bit, also for feet just outside a triangle that the
// radius lets through.
TEST(CollisionQueryPaths, BlockSpheresLeaveEverySweepAsItWas)
{
    // The comparison needs the four-wide path, since that is the sweep which uses the block
    // spheres and cluster boxes.
    FeatureGuard guard(true);
    std::mt19937 random(99);
    std::uniform_real_distribution<float> unit(-1, 1), fraction(0, 1);
    const float radii[] = {0, 0.01f, 0.2f, 1.5f};
    uint32_t nHits = 0, nWidened = 0, nDiffer = 0;
    for (const collision_test::Mesh &m : BlockSphereMeshes())
    {
        K3DCollision::MeshObject mesh;
        ASSERT_EQ(mesh.Build(m.Triangles(), (uint32_t)m.positions.size(), m.positions.data(), m.indices.data()), 0);
        ASSERT_NE(mesh.pBlockSpheres, nullptr);
        ASSERT_NE(mesh.pClusterBoxes, nullptr);
        // Three variants of one packed mesh that differ in which bounds they offer. A null pointer
        // turns that kind of culling off, so each kind is tested alone as well as together with
        // the other.
        K3DCollision::MeshCollision plain = mesh, spheresOnly = mesh, boxesOnly = mesh;
        plain.pBlockSpheres = nullptr;
        plain.pClusterBoxes = nullptr;
        spheresOnly.pClusterBoxes = nullptr;
        boxesOnly.pBlockSpheres = nullptr;
        for (uint32_t q = 0; q < 20000; ++q)
        {
            // Aimed at a point near a corner of a random triangle, from a
            // random side, over a length from a hundredth to far beyond.
            const uint32_t t = (uint32_t)(random() % m.Triangles());
            const K3DFloatVector4 &a = m.positions[m.indices[3 * t]], &b = m.positions[m.indices[3 * t + 1]];
            // w runs from -0.2 to 1.2, so the target can lie a little beyond either end of the
            // edge from the first corner to the second. The offset of up to one radius along each
            // axis then often puts the crossing outside the triangle, where tight bounds are most
            // likely to go wrong.
            const float rad = radii[q % 4], w = fraction(random) * 1.4f - 0.2f;
            const K3DFloatVector target(a.x + w * (b.x - a.x) + rad * unit(random),
                                        a.y + w * (b.y - a.y) + rad * unit(random),
                                        a.z + w * (b.z - a.z) + rad * unit(random));
            K3DFloatVector d(unit(random), unit(random), unit(random));
            d.Normalize();
            // One path in three is short, 0.01 to 1.01, and may end before it reaches the
            // triangle; the others are 2 to 42 long. The cycles of 3 and 4 have no common factor,
            // so each radius meets both kinds.
            const float length = q % 3 == 0 ? 0.01f + fraction(random) : 2 + 40 * fraction(random);
            const K3DFloatVector s(target.x - d.x * length / 2, target.y - d.y * length / 2,
                                   target.z - d.z * length / 2);
            const K3DFloatVector e(target.x + d.x * length / 2, target.y + d.y * length / 2,
                                   target.z + d.z * length / 2);
            K3DCollision::HitInfo culled, full;
            const bool bCulled = K3DCollision::MeshCollision::SweepSphere(mesh, s, rad, e, culled);
            // The sweep without spheres and boxes is the reference for the other three.
            const bool bFull = K3DCollision::MeshCollision::SweepSphere(plain, s, rad, e, full);
            // On a shared miss the records are not compared, since only the outcome matters then.
            // On a hit the distance, element, local point and local normal must match exactly.
            const auto same = [&](bool b, const K3DCollision::HitInfo &h) {
                return b == bFull &&
                       (!bFull || (h.fpDistance == full.fpDistance && h.nElement == full.nElement &&
                                   h.vLocalPoint == full.vLocalPoint && h.vLocalNormal == full.vLocalNormal));
            };
            K3DCollision::HitInfo bySpheres, byBoxes;
            const bool bSpheres = K3DCollision::MeshCollision::SweepSphere(spheresOnly, s, rad, e, bySpheres);
            const bool bBoxes = K3DCollision::MeshCollision::SweepSphere(boxesOnly, s, rad, e, byBoxes);
            nDiffer +=
                (same(bCulled, culled) ? 0 : 1) + (same(bSpheres, bySpheres) ? 0 : 1) + (same(bBoxes, byBoxes) ? 0 : 1);
            if (!bFull)
                continue;
            ++nHits;
            // The barycentric step needs the block of the triangle that was hit. Four triangles
            // share a block, so dropping the two low bits gives its number: element 13 is in block
            // 3, lane 1.
            full.pBlock = &mesh.pBlocks[full.nElement >> 2];
            ASSERT_EQ(full.ComputeBarycentric(), 0);
            const float u = full.barycentric[0], v = full.barycentric[1];
            // Inside a triangle u and v are at least 0 and add up to at most 1. A hit counts as
            // widened when it breaks one of these by more than 1e-4, which leaves out mere
            // rounding at the edges.
            nWidened += (u < -1e-4f || v < -1e-4f || u + v > 1 + 1e-4f) ? 1 : 0;
        }
    }
    EXPECT_EQ(nDiffer, 0u);
    EXPECT_GT(nHits, 20000u);
    // These hits are the ones that bounds drawn tightly around the triangles could lose, so the
    // test proves little unless there are many of them.
    EXPECT_GT(nWidened, 1000u);
}
