// The hit record: its initial values and the skip rule of the tree walks.
#include "threed/scene/k3d_collider.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_physics_scene.h"

#include <gtest/gtest.h>

using namespace KovaraGL;

TEST(CollisionHitInfo, StartsAsAFreshQuery)
{
    K3DCollisionHitInfo hit;
    EXPECT_EQ(hit.fpDistance, 1e30f);
    EXPECT_EQ(hit.nId, 0xffffffffu);
    EXPECT_EQ(hit.nObjectNumber, 0xffffffffu);
    EXPECT_EQ(hit.nElement, 0xffffffffu);
    EXPECT_EQ(hit.rgbColor, 0xffffffu);
    EXPECT_EQ(hit.nInclude, ~0ull);
    EXPECT_EQ(hit.pIgnoredOwner, &hit);
    EXPECT_EQ(hit.objectRotation.m00, 1.0f);
    EXPECT_EQ(hit.objectRotation.m11, 1.0f);
    EXPECT_EQ(hit.objectRotation.m22, 1.0f);
    EXPECT_EQ(hit.objectRotation.m01, 0.0f);
    EXPECT_EQ(hit.pMeshObject, nullptr);
}

TEST(CollisionHitInfo, SkipsByClassWordOwnerAndList)
{
    K3DCollisionMeshRecord a{}, b{};
    a.nClassWord = 0x10;
    b.nClassWord = 0x20;
    int owner = 0;
    b.pOwner = nullptr;
    K3DCollisionHitInfo hit;
    EXPECT_FALSE(hit.IsExcluded(&a));
    hit.nInclude = 0x20;
    EXPECT_TRUE(hit.IsExcluded(&a));
    EXPECT_FALSE(hit.IsExcluded(&b));
    hit.nExclude = 0x20;
    EXPECT_TRUE(hit.IsExcluded(&b));
    hit = K3DCollisionHitInfo();
    hit.pIgnoredOwner = &owner;
    a.pOwner = reinterpret_cast<NSLObject *>(&owner);
    EXPECT_TRUE(hit.IsExcluded(&a));
    EXPECT_FALSE(hit.IsExcluded(&b));
    K3DCollisionMeshRecord *listed[] = {&b};
    hit.ppExcluded = listed;
    hit.nExcludedCount = 1;
    EXPECT_TRUE(hit.IsExcluded(&b));
}

// The collision layer's record rules in one table: the physics parameter
// record's defaults, the two class fields of a word across the half
// boundary, the skip test's rules in their order on a fresh record, and
// the three class lookups over a record and its enclosing records.
TEST(CollisionHitInfo, CollisionLayerRecordRules)
{
    const K3DPhysicsScene::Environment environment;
    const float defaults[8] = {0, 9.8f, 0, 0, 0, 0, 0.01f, 0.5f};
    const float got[8] = {environment.vGravity.x,        environment.vGravity.y,        environment.vGravity.z,
                          environment.vMediumVelocity.x, environment.vMediumVelocity.y, environment.vMediumVelocity.z,
                          environment.fpMediumDensity,   environment.fpReserve};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(defaults[i], got[i]) << i;

    const struct
    {
        uint64_t word;
        uint32_t value, mask;
        uint64_t withA;
        uint32_t fieldB;
        uint64_t withB;
    } fields[] = {
        // Field A keeps the bits outside the mask; field B's low 10 bits
        // sit in the top of the low half, its high 12 in the high half.
        {0, 0x3FFFFF, 0x3FFFFF, 0x3FFFFF, 0x3FFFFF, 0x00000FFFFFC00000ull},
        {0xFFFFFFFFFFFFFFFFull, 0x1, 0x3, 0xFFFFFFFFFFFFFFFDull, 0x1, 0xFFFFF000007FFFFFull},
        {0x12345678ABCDEF01ull, 0x0, 0x0, 0x12345678ABCDEF01ull, 0x400, 0x12345001000DEF01ull},
    };
    for (const auto &f : fields)
    {
        EXPECT_EQ(f.withA, K3DCollisionHitInfo::WithClasses(f.word, f.value, f.mask)) << std::hex << f.word;
        EXPECT_EQ(f.withB, K3DCollisionHitInfo::WithAttributes(f.word, f.fieldB)) << std::hex << f.word;
        EXPECT_EQ(f.fieldB & 0x3FFFFF, K3DCollisionHitInfo::AttributesOf(f.withB) & 0x3FFFFF) << std::hex << f.word;
    }

    // The skip test on a fresh record: nothing shared with the inclusion
    // word, then anything shared with the exclusion word, the owner, the
    // list.
    K3DCollisionMeshRecord r{};
    K3DCollisionHitInfo hit;
    EXPECT_EQ(0u, hit.nExclude);
    EXPECT_EQ(~0ull, hit.nInclude);
    r.nClassWord = 0;
    EXPECT_TRUE(hit.IsExcluded(&r));
    r.nClassWord = 1ull << 40;
    EXPECT_FALSE(hit.IsExcluded(&r));
    hit.nExclude = 1ull << 40;
    EXPECT_TRUE(hit.IsExcluded(&r));
    hit.nExclude = 0;
    r.pOwner = reinterpret_cast<NSLObject *>(&hit);
    EXPECT_TRUE(hit.IsExcluded(&r));
    r.pOwner = nullptr;
    EXPECT_EQ(0u, hit.nExcludedCount);
    EXPECT_EQ(0u, hit.rgbColor2);

    // The lookups: the record first, then its enclosing records in order.
    K3DCollisionMeshRecord inner{}, outer{};
    inner.nClassWord = K3DCollisionHitInfo::WithAttributes(0x1, 0x30);
    outer.nClassWord = K3DCollisionHitInfo::WithAttributes(0x2, 0x0C);
    K3DCollisionParentLink link;
    hit.PushParent(link, &outer);
    EXPECT_EQ(0x10u, hit.FindAttributeBits(&inner, 0x14));
    EXPECT_EQ(0x04u, hit.FindAttributeBits(&inner, 0x04));
    EXPECT_EQ(0u, hit.FindAttributeBits(&inner, 0x1000));
    EXPECT_EQ(0x1ull, hit.FindClassWord(&inner, 0x3, 0));
    EXPECT_EQ(0x2ull, hit.FindClassWord(&inner, 0x2, 0));
    EXPECT_EQ(0ull, hit.FindClassWord(&inner, 0x4, 0));
    EXPECT_EQ(nullptr, hit.FindOwnerOfClass(&inner, &NSLObject::m_RuntimeClass));
    K3DCollision owner;
    outer.pOwner = static_cast<K3DCollider *>(&owner);
    EXPECT_EQ(outer.pOwner, hit.FindOwnerOfClass(&inner, &K3DCollision::m_RuntimeClass));
    EXPECT_EQ(nullptr, hit.FindOwnerOfClass(&inner, &K3DPhysicsScene::m_RuntimeClass));
    hit.PopParent();
    EXPECT_EQ(nullptr, hit.pParents);
}
