// Bone physics materials: the XML attributes both ways, the per-frame block
// both ways with its field order, the values of a new bone, and the
// attenuation clamp.
#include "threed/model/k3d_bone_phys_material.h"

#include "common/kovara/ksys_xml_document.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using KovaraGL::K3DBonePhysMaterial;
using KovaraGL::K3DPhysFrameParameters;
using KSystem::KXMLDocument;

namespace {

// Compares all twelve fields exactly, without a tolerance, so the values used must survive a round
// trip unchanged.
void ExpectSameSet(const K3DBonePhysMaterial &a, const K3DBonePhysMaterial &b)
{
    EXPECT_EQ(a.attenuation, b.attenuation);
    EXPECT_EQ(a.shrinkable, b.shrinkable);
    EXPECT_EQ(a.elasticity, b.elasticity);
    EXPECT_EQ(a.min_stretch, b.min_stretch);
    EXPECT_EQ(a.max_stretch, b.max_stretch);
    EXPECT_EQ(a.hardness, b.hardness);
    EXPECT_EQ(a.effect, b.effect);
    EXPECT_EQ(a.limited_angle, b.limited_angle);
    EXPECT_EQ(a.collision_radius, b.collision_radius);
    EXPECT_EQ(a.frictional_resistance, b.frictional_resistance);
    EXPECT_EQ(a.ex_flags1, b.ex_flags1);
    EXPECT_EQ(a.ex_flags2, b.ex_flags2);
}

} // namespace

TEST(BonePhysMaterial, ConstructionAndXML)
{
    const K3DBonePhysMaterial fresh;
    // The constructor takes the ten physical values; the two flag words are not among its
    // arguments and start at 0.
    ExpectSameSet(fresh, K3DBonePhysMaterial(0.995, 0.9, 0.9, 0.95, 1.05, 0.1, 0.5, 120.0, 0.0, 0.001));
    EXPECT_EQ(fresh.ex_flags1, 0u);
    EXPECT_EQ(fresh.ex_flags2, 0u);
    static_assert(sizeof(K3DBonePhysMaterial) == 88 && sizeof(K3DPhysFrameParameters) == 40);

    // Each value is exact in binary and differs from the new-bone value of its field, so a field
    // that ReadXML missed would show up in the comparison.
    K3DBonePhysMaterial set(0.25, 1.5, -2.0, 0.75, 1.125, 3.0, 0.0625, 45.0, 0.375, 0.5);
    set.ex_flags1 = 0x7FFFFFFF;
    // All 32 bits set: the word must be written as unsigned, 4294967295, and not as -1.
    set.ex_flags2 = 0xFFFFFFFF;
    const K3DBonePhysMaterial copy(set);
    ExpectSameSet(copy, set);

    KXMLDocument element;
    element.SetTag(L"phys_material");
    ASSERT_EQ(set.WriteXML(&element), 0);
    EXPECT_EQ(element.GetAttributeCount(), 12u);
    // The flag words are decimal integers.
    EXPECT_EQ(element.GetAttrString(L"ex_flags1"), L"2147483647");
    EXPECT_EQ(element.GetAttrString(L"ex_flags2"), L"4294967295");
    K3DBonePhysMaterial read;
    ASSERT_EQ(read.ReadXML(&element), 0);
    ExpectSameSet(read, set);

    // Without attributes nothing changes; each attribute present replaces
    // its own field only.
    KXMLDocument empty;
    empty.SetTag(L"phys_material");
    // Missing attributes are not an error: the call still returns 0.
    ASSERT_EQ(read.ReadXML(&empty), 0);
    ExpectSameSet(read, set);
    KXMLDocument one;
    one.SetTag(L"phys_material");
    one.SetAttribute(L"hardness", L"9.5");
    one.SetAttribute(L"ex_flags2", L"12");
    read.ReadXML(&one);
    K3DBonePhysMaterial expected(set);
    expected.hardness = 9.5;
    expected.ex_flags2 = 12;
    ExpectSameSet(read, expected);
}

TEST(BonePhysMaterial, FrameParametersBothWays)
{
    // The values are all different, so any two fields exchanged in the block would be noticed.
    K3DBonePhysMaterial set(0.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0);
    set.ex_flags1 = 0x11;
    set.ex_flags2 = 0x22;
    K3DPhysFrameParameters block;
    // A float that ToFrameParameters leaves unwritten would keep this pattern and fail its check.
    std::memset(&block, 0xCD, sizeof block);
    set.ToFrameParameters(&block);
    // No loss keeps the whole speed each frame; collision_radius and
    // frictional_resistance change places in the block.
    const float expected[10] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 10.0f, 9.0f, 60.0f};
    // Reads the block as ten consecutive floats from its first member on, so the loop checks the
    // field order too. limited_angle, 8 here, has no place in the block.
    const float *pValues = &block.attenuation;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(pValues[i], expected[i]) << i;

    set.attenuation = 0.5;
    set.ToFrameParameters(&block);
    // The block holds the share of speed kept per frame, (1 - attenuation)^(1/60). A loss of 0.5
    // gives about 0.9885, which over 60 frames multiplies back to 0.5.
    EXPECT_FLOAT_EQ(block.attenuation, (float)std::pow(0.5, 1.0 / 60.0));

    K3DPhysFrameParameters in = {0.9f, 1.0f, 1.5f, 0.5f, 2.5f, 0.25f, 0.75f, 0.125f, 3.5f, 30.0f};
    set.FromFrameParameters(in);
    // The inverse conversion: the per-frame factor raised to the power 60 is what remains, and the
    // rest is the loss. For 0.9 that is about 1 - 0.0018 = 0.9982. The 30 at the end of the block
    // does not enter.
    EXPECT_DOUBLE_EQ(set.attenuation, 1.0 - std::pow((double)0.9f, 60.0));
    EXPECT_EQ(set.shrinkable, 1.0);
    EXPECT_EQ(set.elasticity, 1.5);
    EXPECT_EQ(set.min_stretch, 0.5);
    EXPECT_EQ(set.max_stretch, 2.5);
    EXPECT_EQ(set.hardness, 0.25);
    EXPECT_EQ(set.effect, 0.75);
    // The eighth float is the friction and the ninth the radius, the reverse of the constructor's
    // order.
    EXPECT_EQ(set.frictional_resistance, 0.125);
    EXPECT_EQ(set.collision_radius, 3.5);
    // limited_angle and the flags stay.
    EXPECT_EQ(set.limited_angle, 8.0);
    EXPECT_EQ(set.ex_flags1, 0x11u);
    EXPECT_EQ(set.ex_flags2, 0x22u);
}

TEST(BonePhysMaterial, AttenuationOutsideItsRangeIsClampedForTheBlock)
{
    struct Case
    {
        double m_attenuation;
        float m_perFrame;
    };
    // The kept share 1 - attenuation is limited to 0..1: a loss of 1.5 leaves 0 and a loss of -1
    // leaves 1, not 2^(1/60). A negative base with a fractional power would give NaN. A NaN
    // attenuation counts as no loss.
    const Case cases[] = {{1.5, 0.0f}, {1.0, 0.0f}, {-1.0, 1.0f}, {NAN, 1.0f}, {INFINITY, 0.0f}};
    for (const Case &c : cases)
    {
        K3DBonePhysMaterial set;
        set.attenuation = c.m_attenuation;
        K3DPhysFrameParameters block;
        set.ToFrameParameters(&block);
        EXPECT_EQ(block.attenuation, c.m_perFrame) << c.m_attenuation;
        // The stored value is left as it was read.
        EXPECT_TRUE(set.attenuation == c.m_attenuation || std::isnan(c.m_attenuation));
    }
}
