// The hit record: its initial values and the skip rule of the tree walks.
#include "threed/scene/k3d_collider.h"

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
