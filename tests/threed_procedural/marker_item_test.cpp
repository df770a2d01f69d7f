// The marker item: defaults, the collision flag following the marker type,
// the class bit it gives the collision world (classes outside 0..31 leave
// it), the shapes it adds (the unit cube by a point query), the enable
// rules and its info record.
#include <gtest/gtest.h>

#include "threed/procedural/k3d_marker_item.h"
#include "threed/scene/k3d_collision.h"

#include <string>
#include <vector>

using namespace KovaraGL;
// Sets a marker's parameters by number and checks what comes out: parameter values, flags, the
// mask and shapes given to a collision world, and the info record. Parameter 19 is the marker
// type, 20 the shape, 21 the collider class, 22 the direction, 23 the radius and 24 the length.
// The collision tests hand a world to OnItemCollision and then look at its class word or at the
// shapes noted by ShapeRecorder. That recorder passes each shape on to the real world, so hit
// tests on it still work.
typedef K3DMarkerItemSerializer Marker;

namespace {

// A collision world that notes the shapes handed to it.
class ShapeRecorder : public K3DCollision
{
public:
    int32_t AddSphere(const K3DFloatVector &vCenter, float fpRadius, uint32_t nId) override
    {
        // std::to_string prints six decimals, which is why the expected texts read like 2.500000.
        m_shapes.push_back("sphere " + std::to_string(fpRadius));
        return K3DCollision::AddSphere(vCenter, fpRadius, nId);
    }
    int32_t AddBox(const K3DFloatVector &vCenter, const K3DFloatVector &vHalf, uint32_t nId) override
    {
        m_shapes.push_back("box " + std::to_string(vHalf.x) + " " + std::to_string(vHalf.y) + " " +
                           std::to_string(vHalf.z));
        return K3DCollision::AddBox(vCenter, vHalf, nId);
    }
    int32_t AddCapsuleChain(const K3DFloatVector *pPoints, uint32_t nPoints, float fpRadius) override
    {
        // Puts the point count and radius first and then each point, so a single string shows both
        // the number of points and their places.
        std::string text = "capsule " + std::to_string(nPoints) + " r " + std::to_string(fpRadius);
        for (uint32_t i = 0; i < nPoints; ++i)
            text += " (" + std::to_string(pPoints[i].x) + " " + std::to_string(pPoints[i].y) + " " +
                    std::to_string(pPoints[i].z) + ")";
        m_shapes.push_back(text);
        return K3DCollision::AddCapsuleChain(pPoints, nPoints, fpRadius);
    }
    std::vector<std::string> m_shapes;
};

} // namespace

TEST(MarkerItem, DefaultsAndTheCollisionFlag)
{
    Marker marker;
    EXPECT_EQ(std::wstring(L"bone_collider"), marker.GetParameterString(19));
    EXPECT_EQ(std::wstring(L"sphere"), marker.GetParameterString(20));
    EXPECT_EQ(-1, marker.GetParameterInteger(21));
    EXPECT_EQ(1.0, marker.GetParameterReal(23));
    EXPECT_EQ(1.0, marker.GetParameterReal(24));
    K3DVector d;
    marker.GetParameterVector(d, 22);
    EXPECT_EQ(1.0, d.z);
    EXPECT_EQ(9, marker.GetRenderClass());
    EXPECT_NE(0u, marker.GetFlags() & K3DSceneItem::flagCollides);

    // The flag follows the type in both directions: position takes it away and effector, further
    // down, brings it back.
    marker.SetParameterString(19, L"position");
    EXPECT_EQ(0u, marker.GetFlags() & K3DSceneItem::flagCollides);
    // Type names match without regard to case and read back in the item's own spelling.
    marker.SetParameterString(19, L"Position");
    EXPECT_EQ(std::wstring(L"position"), marker.GetParameterString(19));
    marker.SetParameterString(19, L"effector");
    EXPECT_NE(0u, marker.GetFlags() & K3DSceneItem::flagCollides);
    // An unknown shape name is ignored and the shape set before it stays.
    marker.SetParameterString(20, L"cylinder");
    EXPECT_EQ(std::wstring(L"sphere"), marker.GetParameterString(20));

    // The record holds the value times 256, limited to 0..256: 0.5 becomes 128, 1.7 stops at 256
    // and -0.2 at 0.
    marker.SetParameterReal(3, 0.5);
    EXPECT_EQ(128, marker.GetItemRecord()->m_nTransparency);
    marker.SetParameterReal(3, 1.7);
    EXPECT_EQ(256, marker.GetItemRecord()->m_nTransparency);
    marker.SetParameterReal(3, -0.2);
    EXPECT_EQ(0, marker.GetItemRecord()->m_nTransparency);
    marker.SetParameterInteger(18, 6);
    EXPECT_EQ(6, marker.GetParameterInteger(18));
}

TEST(MarkerItem, ClassBitsOutsideTheWorldsThirtyTwoLeaveTheMask)
{
    // The word the world has before the marker touches it; classes outside the range must leave
    // exactly this.
    const uint64_t nStart = K3DCollision::ClassWordOfAttributes(0x7) | 0x5;
    // A valid class n sets bit 22 + n, so 9 gives bit 31 and 31 gives bit 53. That bit takes the
    // place of the attribute part while the class bits 0x5 stay. Class 41 would still fit the
    // 64-bit word, at bit 63, yet it is refused: the limit is the range 0..31 and not the word's
    // width.
    const struct
    {
        int32_t nClass;
        uint64_t nWord;
    } cases[] = {
        {0, (1ull << 22) | 0x5},
        {9, (1ull << 31) | 0x5},
        {10, (1ull << 32) | 0x5},
        {31, (1ull << 53) | 0x5},
        {-1, nStart},
        {32, nStart},
        {41, nStart},
        {64, nStart},
        {-2, nStart},
        {INT32_MAX, nStart},
    };
    for (const auto &c : cases)
    {
        Marker marker;
        marker.SetParameterInteger(21, c.nClass);
        // A new world for each case, since a valid class changes the mask. Both bit sets go in
        // before the marker is called, so that there is something to replace or keep.
        K3DCollision world;
        world.SetAttributeBits(0x7);
        world.SetClassBits(0x5);
        marker.OnItemCollision(nullptr, &world);
        EXPECT_EQ(c.nWord, world.GetClassWord()) << c.nClass;
    }
}

TEST(MarkerItem, ShapesAddedToTheWorld)
{
    {
        ShapeRecorder world;
        Marker marker;
        marker.SetParameterReal(23, 2.5);
        marker.OnItemCollision(nullptr, &world);
        EXPECT_EQ((std::vector<std::string>{"sphere 2.500000"}), world.m_shapes);
    }
    {
        // The unit cube: half extents 0.5 before the item transform.
        ShapeRecorder world;
        Marker marker;
        marker.SetParameterString(20, L"cube");
        // A radius that must not show: the cube's recorded size stays at half extents of 0.5.
        marker.SetParameterReal(23, 9);
        marker.OnItemCollision(nullptr, &world);
        EXPECT_EQ((std::vector<std::string>{"box 0.500000 0.500000 0.500000"}), world.m_shapes);
        K3DCollision::HitInfo hit;
        // The two points lie just inside and just outside the face at x = 0.5, so a cube with half
        // extents of 1 would fail the second check.
        EXPECT_TRUE(world.HitTestPoint(K3DVector(0.49, 0, 0), 0, hit));
        K3DCollision::HitInfo miss;
        EXPECT_FALSE(world.HitTestPoint(K3DVector(0.51, 0, 0), 0, miss));
    }
    {
        ShapeRecorder world;
        Marker marker;
        marker.SetParameterString(20, L"tube");
        // The direction is scaled to the length: (0, 3, 4) has length 5, so a length of 10 doubles
        // it and the tube ends at (0, 6, 8).
        marker.SetParameterVector(22, K3DVector(0, 3, 4));
        marker.SetParameterReal(24, 10);
        marker.SetParameterReal(23, 0.5);
        marker.OnItemCollision(nullptr, &world);
        // A zero direction cannot be scaled to a length; the expected result is a capsule whose
        // two points are both the origin. The same recorder is used, so its text comes second.
        marker.SetParameterVector(22, K3DVector(0, 0, 0));
        marker.OnItemCollision(nullptr, &world);
        EXPECT_EQ((std::vector<std::string>{
                      "capsule 2 r 0.500000 (0.000000 0.000000 0.000000) (0.000000 6.000000 8.000000)",
                      "capsule 2 r 0.500000 (0.000000 0.000000 0.000000) (0.000000 0.000000 0.000000)"}),
                  world.m_shapes);
    }
}

TEST(MarkerItem, EnableRules)
{
    // In these rows the shape is off for the position type only, the direction is on for that type
    // or a tube, the radius is off for the cube and the length is on for tubes alone.
    const struct
    {
        const wchar_t *pwszType;
        const wchar_t *pwszShape;
        bool bShape, bDirection, bRadius, bLength;
    } cases[] = {
        {L"position", L"sphere", false, true, true, false},  {L"position", L"tube", false, true, true, true},
        {L"collision", L"sphere", true, false, true, false}, {L"collision", L"cube", true, false, false, false},
        {L"collider", L"tube", true, true, true, true},
    };
    for (const auto &c : cases)
    {
        Marker marker;
        marker.SetParameterString(20, c.pwszShape);
        marker.SetParameterString(19, c.pwszType);
        EXPECT_EQ(c.bShape, marker.IsParameterEnabled(20));
        EXPECT_EQ(c.bDirection, marker.IsParameterEnabled(22));
        EXPECT_EQ(c.bRadius, marker.IsParameterEnabled(23));
        EXPECT_EQ(c.bLength, marker.IsParameterEnabled(24));
        EXPECT_TRUE(marker.IsParameterEnabled(21));
        EXPECT_TRUE(marker.IsParameterEnabled(19));
    }
    Marker marker;
    for (int i = 0; i < 19; ++i)
    {
        // Of the parameters 0 to 18 this leaves 0, 1, 2, 6, 11, 17 and 18 enabled. Disabled does
        // not mean ignored: parameter 3 is off here, yet setting it changes the transparency in
        // the first test.
        const bool bOff = (i >= 3 && i <= 5) || (i >= 7 && i <= 10) || (i >= 12 && i <= 16);
        EXPECT_EQ(!bOff, marker.IsParameterEnabled(i)) << i;
    }
}

TEST(MarkerItem, InfoRecord)
{
    Marker marker;
    marker.SetParameterString(19, L"collider");
    marker.SetParameterString(20, L"tube");
    marker.SetParameterInteger(21, 4);
    // The vectors and numbers differ from each other, so two fields filled the wrong way round
    // would show up.
    marker.SetParameterVector(22, K3DVector(1, 2, 3));
    marker.SetParameterReal(23, 0.25);
    marker.SetParameterReal(24, 8);
    marker.SetParameterVector(0, K3DVector(5, 6, 7));
    marker.SetParameterVector(2, K3DVector(2, 3, 4));
    Marker::MarkerInfo info;
    marker.GetMarkerInfo(info);
    EXPECT_EQ(3, info.nMarkerType);
    EXPECT_EQ(2, info.nShapeType);
    EXPECT_EQ(4, info.nColliderClass);
    EXPECT_EQ(1.0f, info.rotation[0]);
    EXPECT_EQ(0.0f, info.rotation[1]);
    // Copied into vectors because comparing the arrays themselves would compare addresses and not
    // contents.
    EXPECT_EQ((std::vector<float>{5, 6, 7}), std::vector<float>(info.position, info.position + 3));
    EXPECT_EQ((std::vector<float>{1, 2, 3}), std::vector<float>(info.direction, info.direction + 3));
    EXPECT_EQ((std::vector<float>{2, 3, 4}), std::vector<float>(info.zoom, info.zoom + 3));
    // 0.25 and 8 have exact float forms, so the narrowing from double allows an exact comparison.
    EXPECT_EQ(0.25f, info.fpRadius);
    EXPECT_EQ(8.0f, info.fpLength);
}
