// The collision world: registration, its refusals, the current state,
// updates, nesting and the bounding-sphere tree.
#include "tests/threed_scene/collision_test_support.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace KovaraGL;
using collision_test::AddMesh;
using collision_test::CubeMesh;

namespace {

// A world counts as holding p when some object's surface or volume, widened by its margin, comes
// within r of it. The default r of 0 asks about the bare point. Each call takes a fresh HitInfo,
// so no filter or earlier result carries over into the next query.
bool FindsPoint(K3DCollision &world, const K3DVector &p, float r = 0)
{
    K3DCollision::HitInfo hit;
    return world.HitTestPoint(p, r, hit);
}

} // namespace

TEST(CollisionWorld, RefusedRegistrationsLeaveTheWorldEmpty)
{
    // Each row pairs a label for failure messages with one registration. The lambdas capture
    // nothing, which is what lets them convert to the plain function pointer. Registrations answer
    // 0 when they store an object and 1 when they refuse.
    struct Case
    {
        const char *name;
        int32_t (*add)(K3DCollision &);
    } cases[] = {
        {"sphere radius 0", [](K3DCollision &w) { return w.AddSphere(K3DFloatVector(0, 0, 0), 0, 1); }},
        {"capsule radius 0",
         [](K3DCollision &w) {
             const K3DFloatVector p[2] = {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0)};
             return w.AddCapsuleChain(p, 2, 0);
         }},
        {"capsule of one point",
         [](K3DCollision &w) {
             const K3DFloatVector p[1] = {K3DFloatVector(0, 0, 0)};
             return w.AddCapsuleChain(p, 1, 1);
         }},
        {"box extent 1e-9",
         [](K3DCollision &w) { return w.AddBox(K3DFloatVector(0, 0, 0), K3DFloatVector(1, 1e-9f, 1), 1); }},
        {"shape kind 3",
         [](K3DCollision &w) {
             K3DCollision::ShapeDescription shape{3, nullptr, K3DFloatVector(0, 0, 0), 1, K3DFloatVector(1, 1, 1)};
             return w.AddShape(shape, 1);
         }},
        {"collider shape without collider",
         [](K3DCollision &w) {
             K3DCollision::ShapeDescription shape{0, nullptr, K3DFloatVector(0, 0, 0), 1, K3DFloatVector(1, 1, 1)};
             return w.AddShape(shape, 1);
         }},
        {"mesh object without collider", [](K3DCollision &w) { return w.AddMeshObject(nullptr, nullptr, 1); }},
    };
    for (const Case &c : cases)
    {
        // Every row gets its own world. A shape accepted by mistake then fails its own row and
        // cannot change the counts of the rows after it.
        K3DCollision world;
        EXPECT_EQ(c.add(world), 1) << c.name;
        EXPECT_EQ(world.GetMeshObjectCount(), 0u) << c.name;
        // In an empty world index 0 is already past the end, and the answer there is a null
        // pointer. Other tests use the same check to see that nothing is registered.
        EXPECT_EQ(world.GetMeshObject(0), nullptr) << c.name;
        K3DVector centre;
        double radius;
        EXPECT_FALSE(world.GetBoundingSphere(centre, radius)) << c.name;
    }
}

TEST(CollisionWorld, ClassWordPacksAttributesAboveTheClassBits)
{
    // The word is 64 bits wide because 32 attribute bits shifted by 22 need 54. For example 0x41
    // becomes 0x10400000, while 0xffffffff would lose its upper 22 bits in a 32-bit word, hence
    // the ull literals.
    EXPECT_EQ(K3DCollision::ClassWordOfAttributes(1), 1ull << 22);
    EXPECT_EQ(K3DCollision::ClassWordOfAttributes(0x41), 0x41ull << 22);
    EXPECT_EQ(K3DCollision::ClassWordOfAttributes(0xffffffffu), 0xffffffffull << 22);
    // The arguments are the low and high 32-bit halves of a class word. All attributes set give
    // 0x3fffffffc00000, so the low half 0xffc00000 brings ten attribute bits and the high half
    // 0x3fffff the other 22.
    EXPECT_EQ(K3DCollision::AttributeBitsOf(0xffc00000u, 0x3fffffu), 0xffffffffu);
    EXPECT_EQ(K3DCollision::AttributeBitsOf(0x41u << 22, 0), 0x41u);

    K3DCollision world;
    // A new world starts with attribute value 1 and no class bits, so its word is not zero. The
    // push and pop test expects the same start value after its pop.
    EXPECT_EQ(world.GetClassWord(), 1ull << 22);
    world.SetClassBits(0x700);
    world.SetAttributeBits(0x12345);
    EXPECT_EQ(world.GetClassBits(), 0x700u);
    EXPECT_EQ(world.GetAttributeBits(), 0x12345u);
    EXPECT_EQ(world.GetClassWord(), (0x12345ull << 22) | 0x700);
    // 0x1ff800 covers bits 11 to 20, which lie below bit 22. Setting the class bits must replace
    // 0x700 and leave the attributes alone.
    world.SetClassBits(0x1ff800);
    EXPECT_EQ(world.GetAttributeBits(), 0x12345u);
}

TEST(CollisionWorld, PushAndPopBracketOwnerMarginAndClassWord)
{
    K3DCollision world;
    int owner = 0;
    world.PushTransformation();
    world.SetOwner(reinterpret_cast<NSLObject *>(&owner));
    world.SetMargin(0.5f);
    world.SetClassBits(3);
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 9), 0);
    // This pop matches the push above and returns 0. The second pop further down finds no saved
    // state and returns 1.
    EXPECT_EQ(world.PopTransformation(), 0);
    EXPECT_EQ(world.GetOwner(), nullptr);
    EXPECT_EQ(world.GetMargin(), 0.0f);
    EXPECT_EQ(world.GetClassWord(), 1ull << 22);
    EXPECT_EQ(world.PopTransformation(), 1);
    const K3DCollision::MeshCollision *p = world.GetMeshObject(0);
    ASSERT_NE(p, nullptr);
    // The record took margin and class word when it was added, so the pop does not reach it. The
    // radius is the sphere's 1 plus the margin 0.5 in force at that moment.
    EXPECT_EQ(p->fpBoundRadius, 1.5f);
    EXPECT_EQ(p->nClassWord, (1ull << 22) | 3);
    EXPECT_EQ(p->nId, 9u);

    world.SetMargin(2);
    world.SetOwner(reinterpret_cast<NSLObject *>(&owner));
    // Nothing was pushed here, so this shows the reset working on the outermost state. It returns
    // margin and owner to their start values without a matching pop.
    world.ResetTransformation();
    EXPECT_EQ(world.GetMargin(), 0.0f);
    EXPECT_EQ(world.GetOwner(), nullptr);
}

TEST(CollisionWorld, ClearBufferForgetsObjectsButKeepsTheCurrentState)
{
    K3DCollision world;
    world.SetMargin(0.25f);
    world.SetClassBits(5);
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    world.ClearBuffer();
    EXPECT_EQ(world.GetMeshObject(0), nullptr);
    K3DVector c;
    double r;
    EXPECT_FALSE(world.GetBoundingSphere(c, r));
    EXPECT_FALSE(FindsPoint(world, K3DVector(0, 0, 0)));
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    const K3DCollision::MeshCollision *p = world.GetMeshObject(0);
    ASSERT_NE(p, nullptr);
    // Object numbers start again at 0 after a clear. The margin set before the clear still
    // applies, giving 1 + 0.25, and so do the class bits 5. A caller who wants default state has
    // to reset it separately.
    EXPECT_EQ(p->nObjectNumber, 0u);
    EXPECT_EQ(p->fpBoundRadius, 1.25f);
    // The mask keeps the 22 class bits and drops the attribute bits above them, which are not zero
    // by default.
    EXPECT_EQ(p->nClassWord & 0x3fffff, 5u);
}

TEST(CollisionWorld, FirstObjectIsRootAndTheSecondItsFirstChild)
{
    K3DCollision world;
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 0.1f, 0), 0);
    // The second sphere is 300 times larger than the first and is still hung below it. The root is
    // the first object inserted, whatever the sizes, and child slot 0 is filled before slot 1.
    ASSERT_EQ(world.AddSphere(K3DFloatVector(50, 0, 0), 30, 1), 0);
    const K3DCollision::Node *pRoot = world.GetRoot();
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->pMeshObject, world.GetMeshObject(0));
    ASSERT_NE(pRoot->pChild[0], nullptr);
    EXPECT_EQ(pRoot->pChild[0]->pMeshObject, world.GetMeshObject(1));
    EXPECT_EQ(pRoot->pChild[1], nullptr);
    EXPECT_TRUE(world.ValidateTree());
}

TEST(CollisionWorld, UpdatesHideNewObjectsUntilTheOutermostEnd)
{
    K3DCollision world;
    world.BeginUpdate();
    // Updates nest by count. The inner EndUpdate returns 0 like the outer one, yet the spheres
    // stay out of queries until the last open update is closed, so the return value does not tell
    // whether the tree is current.
    world.BeginUpdate();
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    ASSERT_EQ(world.AddSphere(K3DFloatVector(5, 0, 0), 1, 1), 0);
    EXPECT_FALSE(FindsPoint(world, K3DVector(0, 0, 0)));
    EXPECT_EQ(world.EndUpdate(), 0);
    EXPECT_FALSE(FindsPoint(world, K3DVector(5, 0, 0)));
    EXPECT_EQ(world.EndUpdate(), 0);
    EXPECT_TRUE(FindsPoint(world, K3DVector(0, 0, 0)));
    EXPECT_TRUE(FindsPoint(world, K3DVector(5, 0, 0)));
    EXPECT_TRUE(world.ValidateTree());
}

TEST(CollisionWorld, RebuildInsideAnUpdateKeepsThePendingObjects)
{
    K3DCollision world;
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    world.BeginUpdate();
    ASSERT_EQ(world.AddSphere(K3DFloatVector(5, 0, 0), 1, 1), 0);
    // A rebuild in an open update rearranges what the tree already holds. The sphere at x = 5 is
    // still pending, so it must be neither found early nor lost, and the closing EndUpdate has to
    // insert it.
    world.RebuildTree();
    EXPECT_TRUE(FindsPoint(world, K3DVector(0, 0, 0)));
    EXPECT_FALSE(FindsPoint(world, K3DVector(5, 0, 0)));
    world.EndUpdate();
    EXPECT_TRUE(FindsPoint(world, K3DVector(5, 0, 0)));
    EXPECT_TRUE(world.ValidateTree());
}

// Such objects are stored and numbered but get no tree node. A NaN compares false with everything,
// so one bad sphere in a node could spoil the descent and the bounds for every object below it.
TEST(CollisionWorld, ObjectsThatAreNotFiniteJoinNoTree)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char *name;
        void (*add)(K3DCollision &);
    } cases[] = {
        {"NaN centre",
         [](K3DCollision &w) { w.AddSphere(K3DFloatVector(std::numeric_limits<float>::quiet_NaN(), 0, 0), 1, 7); }},
        {"infinite radius",
         [](K3DCollision &w) { w.AddSphere(K3DFloatVector(0, 0, 0), std::numeric_limits<float>::infinity(), 7); }},
        {"singular transformation",
         [](K3DCollision &w) {
             // The push and pop keep the singular matrix to this one sphere, so the queries that
             // follow in the loop run on a world in its normal state.
             w.PushTransformation();
             w.SetMatrixTransformation(K3DMatrix(K3DVector(1, 0, 1)), K3DVector(0, 0, 0), nullptr, -1);
             w.AddSphere(K3DFloatVector(0, 0, 0), 1, 7);
             w.PopTransformation();
         }},
        {"infinite positions",
         [](K3DCollision &w) {
             const float big = std::numeric_limits<float>::infinity();
             // One infinite coordinate among three vertices is enough to make the mesh's bounds
             // infinite. The index pointer is null, so the positions are taken in order as one
             // triangle.
             const K3DFloatVector4 p[3] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(big, 0, 0, 1),
                                           K3DFloatVector4(0, 1, 0, 1)};
             w.AddIndexedTriangleList(nullptr, 0, 1, 3, p, nullptr, nullptr, nullptr, nullptr);
         }},
    };
    (void)nan;
    (void)inf;
    for (const Case &c : cases)
    {
        K3DCollision world;
        // The finite sphere is registered first and becomes object 0, which leaves index 1 for the
        // bad one. It also gives the tree something that must still be found, with finite bounds,
        // once the bad object has arrived.
        ASSERT_EQ(world.AddSphere(K3DFloatVector(10, 0, 0), 1, 1), 0);
        c.add(world);
        ASSERT_EQ(world.GetMeshObjectCount(), 2u) << c.name;
        const K3DCollision::MeshCollision *p = world.GetMeshObject(1);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->pNode, nullptr) << c.name;
        // The record keeps its place in the numbering, so later object numbers do not shift, but
        // it holds no primitives.
        EXPECT_EQ(p->nCount, 0u) << c.name;
        EXPECT_TRUE(world.ValidateTree()) << c.name;
        EXPECT_TRUE(FindsPoint(world, K3DVector(10, 0, 0))) << c.name;
        K3DVector centre;
        double radius;
        ASSERT_TRUE(world.GetBoundingSphere(centre, radius)) << c.name;
        EXPECT_TRUE(std::isfinite(radius)) << c.name;
    }
}

TEST(CollisionWorld, AnotherWorldRegistersAsNestedCollidersOrReplaysAPart)
{
    K3DCollision inner;
    AddMesh(inner, CubeMesh());
    AddMesh(inner, CubeMesh());
    ASSERT_EQ(inner.GetMeshCount(), 2u);
    K4DFloatMatrix matrices[3];
    for (int j = 0; j < 3; ++j)
    {
        // Setting just the diagonal gives an identity if a default matrix is zero elsewhere. The
        // translation sits in the last column, so the three instances stand at x = 0, 10 and 20.
        for (int k = 0; k < 4; ++k)
            matrices[j].m[k][k] = 1;
        matrices[j].m[0][3] = 10.0f * j;
    }
    // The end index is exclusive and -1 stands for the end of the source. The inner world has two
    // meshes, so -1 and 2 name the same whole range and must both register it as nested colliders.
    for (int32_t iEnd : {-1, 2})
    {
        K3DCollision world;
        ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 50, 0), 1, 0), 0);
        EXPECT_EQ(world.AddVertexBuffer(nullptr, 0, &inner, 0, iEnd, 3, matrices, nullptr), 0);
        ASSERT_EQ(world.GetMeshObjectCount(), 4u);
        for (uint32_t j = 0; j < 3; ++j)
        {
            const K3DCollision::MeshCollision *p = world.GetMeshObject(j + 1);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->nKind, K3DCollision::MeshCollision::kindCollider);
            // The id is the instance's position in the matrix array. The object number is one
            // higher because the sphere added first took number 0.
            EXPECT_EQ(p->nId, j);
            EXPECT_EQ(p->nObjectNumber, j + 1);
            EXPECT_EQ(p->pCollider, static_cast<K3DCollider *>(&inner));
        }
        // The third cube reaches from x = 19 to 21, so 20 is inside it. The point 5 falls in the
        // gap between the first cube, ending at 1, and the second, starting at 9.
        EXPECT_TRUE(FindsPoint(world, K3DVector(20, 0, 0)));
        EXPECT_FALSE(FindsPoint(world, K3DVector(5, 0, 0)));
    }
    K3DCollision part;
    // Without matrices and with just a part of the source, the world takes over the geometry
    // itself. Range 0 to 1 is the first cube, whose six faces give the 12 triangles checked below.
    EXPECT_EQ(part.AddVertexBuffer(nullptr, 0, &inner, 0, 1, 0, nullptr, nullptr), 0);
    ASSERT_EQ(part.GetMeshObjectCount(), 1u);
    EXPECT_EQ(part.GetMeshObject(0)->nKind, K3DCollision::MeshCollision::kindTriangles);
    EXPECT_EQ(part.GetMeshObject(0)->nCount, 12u);
}

// A nested world's node sphere follows its instance matrix: a lone
// instance (the tree's root) moved away from the origin, and one stretched
// by a rotated non-uniform scaling that shrinks the diagonal (1, 1, 1) but
// stretches the directions across it.
TEST(CollisionWorld, InstancedWorldsAreFoundWhereTheirInstancesPutThem)
{
    K3DCollision inner;
    ASSERT_EQ(inner.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    K4DFloatMatrix moved;
    for (int k = 0; k < 4; ++k)
        moved.m[k][k] = 1;
    moved.m[0][3] = 10;
    K3DCollision lone;
    ASSERT_EQ(lone.AddVertexBuffer(nullptr, 0, &inner, 0, -1, 1, &moved, nullptr), 0);
    EXPECT_TRUE(FindsPoint(lone, K3DVector(10, 0, 0)));
    // The origin is where the sphere would be if its matrix were ignored, so this catches a query
    // that uses the untransformed place.
    EXPECT_FALSE(FindsPoint(lone, K3DVector(0, 0, 0)));
    K3DVector centre;
    double radius = 0;
    ASSERT_TRUE(lone.GetBoundingSphere(centre, radius));
    EXPECT_NEAR(centre.x, 10, 1e-5);
    // The bounding sphere may be larger than the instanced sphere but never smaller, hence a lower
    // limit and no exact value.
    EXPECT_GE(radius, 1);
    // Its bounds are what a world holding it trusts.
    K3DCollision outer;
    ASSERT_EQ(outer.AddMeshObject(&lone, nullptr, 0), 0);
    // The point is off centre but inside the sphere, which spans x = 9 to 11. The outer world
    // reaches it through two levels, so bounds of lone that are too small or misplaced would cull
    // it.
    EXPECT_TRUE(FindsPoint(outer, K3DVector(10.5, 0, 0)));

    // Rows 0.1 x (1, 1, 1) / sqrt 3, 10 x (1, -1, 0) / sqrt 2 and
    // 10 x (1, 1, -2) / sqrt 6: the inner point (1, -1, 0) / sqrt 2 lands
    // at (0, 10, 0).
    K3DCollision pair;
    // With these factors the diagonal (1, 1, 1) / sqrt 3 maps to (0.1, 0, 0), while directions
    // across it grow tenfold. A node radius scaled by the diagonal's length would be a hundred
    // times too small for the two spheres.
    const double a = 1 / std::sqrt(3.0), b = 1 / std::sqrt(2.0), c = 1 / std::sqrt(6.0);
    const K3DFloatVector v((float)b, (float)-b, 0);
    ASSERT_EQ(pair.AddSphere(v, 0.05f, 0), 0);
    ASSERT_EQ(pair.AddSphere(K3DFloatVector(-v.x, -v.y, -v.z), 0.05f, 0), 0);
    K4DFloatMatrix stretched;
    const double rows[3][3] = {{0.1 * a, 0.1 * a, 0.1 * a}, {10 * b, -10 * b, 0}, {10 * c, 10 * c, -20 * c}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            stretched.m[i][j] = (float)rows[i][j];
    stretched.m[3][3] = 1;
    K3DCollision world;
    // The distant sphere goes in first and takes the root, so the stretched instance is a child
    // and is reached through its node sphere.
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, -50, 0), 1, 0), 0);
    ASSERT_EQ(world.AddVertexBuffer(nullptr, 0, &pair, 0, -1, 1, &stretched, nullptr), 0);
    EXPECT_TRUE(world.ValidateTree());
    EXPECT_TRUE(FindsPoint(world, K3DVector(0, 10, 0), 0.01f));
    EXPECT_TRUE(FindsPoint(world, K3DVector(0, -10, 0), 0.01f));
    // The origin lies midway between the two images at y = 10 and y = -10, inside the instance's
    // bounds but in neither sphere. The bounds may let a query in; the spheres themselves decide
    // the hit.
    EXPECT_FALSE(FindsPoint(world, K3DVector(0, 0, 0), 0.01f));
}

TEST(CollisionWorld, PrimitiveBuffersRefuseSizesThatDoNotFit)
{
    K3DCollision world;
    K3DVertexBufferInterface::PrimitiveBuffer buffer;
    // 0x10000000 vertices of 48 bytes wrap in 32 bits and pass the limit.
    EXPECT_EQ(world.AllocatePrimitiveBuffer(buffer, primitiveTriangle, 3, 0x10000000u), 1);
    EXPECT_EQ(buffer.pvVertex, nullptr);
    EXPECT_EQ(buffer.pIndexedList, nullptr);
    // The same wrap on the index side: 0x40000001 indices of 4 bytes come to 0x100000004, which is
    // 4 in 32 bits. A size check made after the wrap would accept it.
    EXPECT_EQ(world.AllocatePrimitiveBuffer(buffer, primitiveTriangle, 0x40000001u, 3), 1);
    EXPECT_EQ(buffer.pvVertex, nullptr);
    // After a refused allocation both pointers are null, and adding such a buffer is refused as
    // well, so a caller who missed the first result still registers nothing.
    EXPECT_EQ(world.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, buffer, 3, 3), 1);
    EXPECT_EQ(world.GetMeshObjectCount(), 0u);

    ASSERT_EQ(world.AllocatePrimitiveBuffer(buffer, primitiveTriangle, 3, 3), 0);
    ASSERT_NE(buffer.pvVertex, nullptr);
    buffer.pvVertex[0] = K3DFloatVector4(0, 0, 0, 1);
    buffer.pvVertex[1] = K3DFloatVector4(1, 0, 0, 1);
    buffer.pvVertex[2] = K3DFloatVector4(0, 1, 0, 1);
    for (uint32_t k = 0; k < 3; ++k)
        buffer.pIndexedList[k] = k;
    EXPECT_EQ(world.AddPrimitiveBuffer(nullptr, 0, primitiveTriangle, buffer, 3, 3), 0);
    // A successful add clears the caller's pointer. The buffer must not be filled or added again
    // without a new allocation.
    EXPECT_EQ(buffer.pvVertex, nullptr);
    ASSERT_EQ(world.GetMeshObjectCount(), 1u);
    EXPECT_EQ(world.GetMeshObject(0)->nCount, 1u);
}

TEST(CollisionWorld, LongCapsuleChainsAreCopiedWhole)
{
    K3DCollision world;
    std::vector<K3DFloatVector> points;
    for (int i = 0; i < 40; ++i)
        points.push_back(K3DFloatVector((float)i, 0, 0));
    // Forty points make 39 segments. The radius is stored as the record's margin, and the world's
    // own margin has to be back at 0 afterwards or it would widen the next object.
    ASSERT_EQ(world.AddCapsuleChain(points.data(), (uint32_t)points.size(), 0.5f), 0);
    const K3DCollision::MeshCollision *p = world.GetMeshObject(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nKind, K3DCollision::MeshCollision::kindSegmentStrip);
    EXPECT_EQ(p->nCount, 39u);
    EXPECT_EQ(p->fpMargin, 0.5f);
    EXPECT_EQ(world.GetMargin(), 0.0f);
    // The point x = 38.5 lies on the last segment, so the chain's end must have been copied too.
    // At radius 0.5 a distance of 0.4 is inside and 0.6 outside.
    EXPECT_TRUE(FindsPoint(world, K3DVector(38.5, 0.4, 0)));
    EXPECT_FALSE(FindsPoint(world, K3DVector(38.5, 0.6, 0)));
}

namespace {

// Checks that the tree is valid and holds objects 0 to nObjects - 1 exactly once. The length is
// asserted before counting, so with a count of one for each number there is no room for a lost or
// doubled object. A failed ASSERT leaves this helper but not the calling test.
void ExpectEveryObjectOnce(K3DCollision &world, uint32_t nObjects)
{
    EXPECT_TRUE(world.ValidateTree());
    KSystem::KArray<K3DCollision::MeshCollision *> list;
    world.CollectMeshObjects(list, 0, ~0ull);
    ASSERT_EQ(list.GetLength(), nObjects);
    std::vector<int> seen(nObjects, 0);
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        ++seen[list[i]->nObjectNumber];
    for (uint32_t i = 0; i < nObjects; ++i)
        EXPECT_EQ(seen[i], 1) << i;
}

} // namespace

TEST(CollisionWorld, TreeHoldsEveryObjectOnceAfterInsertsBuildsAndRebuilds)
{
    const uint32_t n = 10000;
    std::mt19937 random(188);
    std::uniform_real_distribution<float> place(-500, 500), size(0.01f, 20);
    std::vector<std::pair<K3DFloatVector, float>> spheres;
    // C++ does not fix the order in which the three coordinates are drawn. Both worlds read this
    // one stored list, so they hold the same spheres either way.
    for (uint32_t i = 0; i < n; ++i)
        spheres.emplace_back(K3DFloatVector(place(random), place(random), place(random)), size(random));

    K3DCollision single, bulk;
    for (const auto &s : spheres)
        ASSERT_EQ(single.AddSphere(s.first, s.second, 0), 0);
    ExpectEveryObjectOnce(single, n);
    single.RebuildTree();
    ExpectEveryObjectOnce(single, n);

    bulk.BeginUpdate();
    for (const auto &s : spheres)
        ASSERT_EQ(bulk.AddSphere(s.first, s.second, 0), 0);
    bulk.EndUpdate();
    ExpectEveryObjectOnce(bulk, n);
    // Each sphere contains its own centre, since the radii start at 0.01, so every sample must be
    // found. The step of 97 spreads 104 samples over the list.
    for (uint32_t i = 0; i < n; i += 97)
    {
        EXPECT_TRUE(FindsPoint(single, spheres[i].first)) << i;
        EXPECT_TRUE(FindsPoint(bulk, spheres[i].first)) << i;
    }
}

TEST(CollisionWorld, UpdatedMeshIsRepackedAndRefitted)
{
    K3DCollision world;
    ASSERT_EQ(world.AddSphere(K3DFloatVector(0, 0, 0), 1, 0), 0);
    collision_test::Mesh cube = CubeMesh();
    AddMesh(world, cube);
    EXPECT_TRUE(FindsPoint(world, K3DVector(0.5, 0, 0)));
    for (auto &p : cube.positions)
        p.x += 100;
    // The shift moves the cube to x = 99 to 101. It is object 1, behind the sphere, yet the call
    // names it with 0, so the update does not go by object number.
    ASSERT_EQ(world.UpdateIndexedPrimitiveList(0, 0, (uint32_t)cube.indices.size(), (uint32_t)cube.positions.size(),
                                               cube.positions.data(), nullptr, nullptr, nullptr, cube.indices.data()),
              0);
    EXPECT_TRUE(world.ValidateTree());
    EXPECT_TRUE(FindsPoint(world, K3DVector(100.5, 0, 0)));
    K3DCollision::HitInfo hit;
    // The centre is 0.05 outside the face x = 101 and the radius is 0.1, so the sphere overlaps
    // the face and the contact point lies on it.
    EXPECT_TRUE(world.HitTestSphere(K3DVector(101.05, 0.2, 0.1), 0.1f, hit));
    EXPECT_NEAR(hit.vPoint.x, 101, 1e-5);
    EXPECT_EQ(hit.nObjectNumber, 1u);
    // The four-wide sweep's block spheres moved with the triangles.
    collision_test::FeatureGuard guard(true);
    K3DCollision::HitInfo swept;
    // Moving along +x, the sphere first touches the face x = 99. The path at y = 0.2, z = 0.1
    // misses that face's diagonal y = z, so the contact falls inside one triangle. Block spheres
    // left at the old place would cull the cube.
    ASSERT_TRUE(world.HitTestSweptSphere(K3DVector(90, 0.2, 0.1), K3DVector(110, 0.2, 0.1), 0.1f, swept));
    EXPECT_NEAR(swept.vPoint.x, 99, 1e-4);
    EXPECT_EQ(swept.nObjectNumber, 1u);
}

// Vertex buffers join the world as triangles: a render vertex buffer hands
// its meshes on as references to itself, so the world replays its entries
// as primitives instead of asking it again (the stack overflowed), and a
// vertex buffer's meshes are those of the render buffer behind it.
TEST(CollisionWorld, VertexBuffersJoinAsTrianglesWithoutReplayingThemselves)
{
    k3dInstallRenderHooks();
    const collision_test::Mesh m = CubeMesh();
    K3DRenderVertexBuffer render;
    ASSERT_EQ(render.AddIndexedTriangleList(nullptr, 0, m.Triangles(), (uint32_t)m.positions.size(), m.positions.data(),
                                            nullptr, nullptr, nullptr, m.indices.data()),
              0);
    K3DVertexBuffer front;
    ASSERT_EQ(front.AddIndexedTriangleList(nullptr, 0, m.Triangles(), (uint32_t)m.positions.size(), m.positions.data(),
                                           nullptr, nullptr, nullptr, m.indices.data()),
              0);
    // The casts give both buffers the common interface type, because the braced list needs a
    // single element type. Each then goes through the same checks.
    for (K3DVertexBufferInterface *pSource :
         {static_cast<K3DVertexBufferInterface *>(&render), static_cast<K3DVertexBufferInterface *>(&front)})
    {
        K3DCollision world;
        EXPECT_EQ(world.AddVertexBuffer(nullptr, 0, pSource, 0, -1, 0, nullptr, nullptr), 0);
        ASSERT_EQ(world.GetMeshObjectCount(), 1u);
        EXPECT_EQ(world.GetMeshObject(0)->nKind, K3DCollision::MeshCollision::kindTriangles);
        EXPECT_EQ(world.GetMeshObject(0)->nCount, 12u);
        // The point lies on the cube's face, so the small radius keeps the result from hanging on
        // rounding at the surface.
        EXPECT_TRUE(FindsPoint(world, K3DVector(1, 0, 0), 0.01f));
        // A world never takes itself.
        EXPECT_EQ(world.AddVertexBuffer(nullptr, 0, &world, 0, 0, 0, nullptr, nullptr), 1);
    }
}
