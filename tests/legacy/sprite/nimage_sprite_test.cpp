// Image sprites: the untransformed and transformed bounds, the inverse
// mapping, transparency, the 3D step's limits, plain positions too large
// for a 16.16 word, and the picture flags.
#include "legacy/sprite/nsprite_server.h"
#include "tests/legacy/sprite/sprite_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace spritetest;

namespace {

void SetFlags(NImageSprite &sprite, uint32_t flags)
{
    NImageSprite::Parameters p;
    sprite.GetParameters(p);
    p.m_dwFlags = flags;
    sprite.SetParameters(p);
}

} // namespace

TEST(LegacyImageSprite, UntransformedBoundsAreOnePixelWiderOnTheRightAndBottom)
{
    struct Case
    {
        uint32_t flags;
        int32_t x, y;
        NGL_RECT bound, opaque;
    };
    const Case cases[] = {
        {0, 5, 7, {5, 7, 15, 13}, {5, 7, 14, 12}},
        // 16.16 position 5.5, 7.25: the sub-pixel part is dropped...
        {0x40, 0x58000, 0x74000, {5, 7, 15, 13}, {5, 7, 14, 12}},
        // ...unless it is kept, when the bound reaches the next pixel.
        {0x50, 0x58000, 0x74000, {5, 7, 16, 14}, {6, 8, 14, 12}},
        {0, -3, -2, {-3, -2, 7, 4}, {-3, -2, 6, 3}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.flags);
        NImageSprite sprite;
        sprite.CreateImage(1, 10, 6, 32, 0);
        SetFlags(sprite, c.flags);
        sprite.SetPosition(c.x, c.y);
        EXPECT_EQ(nullptr, sprite.GetDrawParam().matrix);
        EXPECT_TRUE(sprite.GetDrawParam().flags & 0x40);
        EXPECT_TRUE(SameRect(c.bound, sprite.GetBoundRect()));
        EXPECT_TRUE(SameRect(c.opaque, sprite.GetOpaqueBound()));
    }
}

TEST(LegacyImageSprite, RotationMapsAxesAndParentToLocalInvertsTheCorners)
{
    NImageSprite sprite;
    sprite.CreateImage(1, 20, 10, 32, 0);
    NImageSprite::Parameters p;
    sprite.GetParameters(p);
    p.m_x = 50;
    p.m_y = 40;
    p.m_rAngle = 90.0f;
    sprite.SetParameters(p);
    ASSERT_NE(nullptr, sprite.GetDrawParam().matrix);
    // The image's x axis lies on the parent's y axis, its y axis on -x.
    const NGL_POINT origin = sprite.TransformPoint(0, 0);
    const NGL_POINT alongX = sprite.TransformPoint(7, 0);
    const NGL_POINT alongY = sprite.TransformPoint(0, 3);
    EXPECT_EQ(origin.x, alongX.x);
    EXPECT_EQ(origin.y + 7, alongX.y);
    EXPECT_EQ(origin.x - 3, alongY.x);
    EXPECT_EQ(origin.y, alongY.y);
    for (const NGL_POINT corner : {NGL_POINT{0, 0}, NGL_POINT{19, 0}, NGL_POINT{0, 9}, NGL_POINT{19, 9}})
    {
        const NGL_POINT parent = sprite.TransformPoint(corner.x, corner.y);
        const NGL_POINT back = sprite.ParentToLocal(parent.x, parent.y);
        EXPECT_EQ(corner.x, back.x);
        EXPECT_EQ(corner.y, back.y);
        // Every corner lies inside the bound.
        EXPECT_LE(sprite.GetBoundRect().left, parent.x);
        EXPECT_GE(sprite.GetBoundRect().right, parent.x);
        EXPECT_LE(sprite.GetBoundRect().top, parent.y);
        EXPECT_GE(sprite.GetBoundRect().bottom, parent.y);
    }
    // Scale -1 mirrors through the position.
    p.m_rAngle = 0.0f;
    p.m_rScaleX = -1.0f;
    sprite.SetParameters(p);
    EXPECT_EQ(40, sprite.TransformPoint(10, 0).x);
    EXPECT_EQ(10, sprite.ParentToLocal(40, 40).x);
}

TEST(LegacyImageSprite, TransparencyDecidesDrawability)
{
    NImageSprite sprite;
    sprite.CreateImage(1, 4, 4, 32, 0);
    sprite.SetVisible(true);
    sprite.SetTransparency(255);
    EXPECT_TRUE(sprite.IsDrawable());
    EXPECT_TRUE(sprite.IsVisible());
    sprite.SetTransparency(256);
    EXPECT_FALSE(sprite.IsDrawable());
    EXPECT_FALSE(sprite.IsVisible());
    EXPECT_EQ(256u, sprite.GetDrawParam().transparency);
}

TEST(LegacyImageSprite, PerspectiveDepthAndPositionLimits)
{
    NSpriteServer server;
    server.CreateImage(1, 200, 100, 32, 0); // centre (100, 50), distance 100
    auto *sprite = new NImageSprite;
    sprite->CreateImage(1, 8, 8, 32, 0);
    SetFlags(*sprite, NImageSprite::flagPerspective);
    server.AddChild(0, sprite);
    sprite->SetVisible(true);

    sprite->SetDepth(0.5f);
    EXPECT_FALSE(sprite->IsDrawable());
    EXPECT_TRUE(sprite->IsDepthSorted());

    // At the base depth the scale stays 1; the position is projected.
    sprite->SetPosition(140, 70);
    sprite->SetDepth(1024.0f);
    EXPECT_TRUE(sprite->IsDrawable());
    EXPECT_EQ(nullptr, sprite->GetDrawParam().matrix);
    const float f = 100.0f / 1024.0f;
    EXPECT_EQ(static_cast<int32_t>(std::nearbyint(100.0f + 40.0f * f)), sprite->GetDrawParam().x >> 16);
    EXPECT_EQ(static_cast<int32_t>(std::nearbyint(50.0f + 20.0f * f)), sprite->GetDrawParam().y >> 16);

    // A projected position at 16384 or beyond gives zero scale.
    sprite->SetDepth(1.0f);
    sprite->SetPosition(100 + 16384 / 100 + 10, 50);
    ASSERT_NE(nullptr, sprite->GetDrawParam().matrix);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0.0f, sprite->GetMatrix()[i]);
}

// A plain position beyond 32767 pixels shifted into a 16.16 word would wrap
// to the far side of the parent; it is held at the largest that fits.
TEST(LegacyImageSprite, PlainPositionsBeyondSixteenBitsAreClamped)
{
    NImageSprite sprite;
    sprite.CreateImage(1, 4, 4, 32, 0);
    sprite.SetPosition(40000, -50000);
    EXPECT_EQ(32767, sprite.GetBoundRect().left);
    EXPECT_EQ(-32767, sprite.GetBoundRect().top);
}

TEST(LegacyImageSprite, PictureFormatsSetTheFlags)
{
    NImageSprite sprite;
    SetFlags(sprite, 0x8000 | 0x0010);
    sprite.CreateImage(0x04000001, 4, 4, 32, 0);
    NImageSprite::Parameters p;
    sprite.GetParameters(p);
    EXPECT_EQ(0x8001u, p.m_dwFlags);
    sprite.CreateImage(2, 4, 4, 8, 0);
    sprite.GetParameters(p);
    EXPECT_EQ(0x8003u, p.m_dwFlags);
    EXPECT_EQ(0xFFFFFFu, p.m_dwColor1);
    NGL_RECT opaque;
    sprite.SetVisible(true);
    EXPECT_FALSE(sprite.GetOpaqueRect(opaque)); // grey: not opaque
    SetFlags(sprite, 0);
    sprite.CreateImage(1, 4, 4, 32, 0);
    EXPECT_TRUE(sprite.GetOpaqueRect(opaque));
    NImageSprite empty;
    empty.SetVisible(true);
    NSpriteStereoView view{1024.0, 3.0, 0.0, 0};
    empty.GetViewRect(opaque, &view);
    EXPECT_TRUE(SameRect(NGL_RECT{0, 0, -1, -1}, opaque));
}
