// The legacy 3D math: the table operations as the legacy code relies on
// them (on both the x87 and the SSE set), the checked normalisation, the
// quaternions of the pose code and the rectangle step.
#include "legacy/threed/n3d_math.h"

#include "base/nsl_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Runs the legacy vector math table under two processor flag sets and checks normalisation,
// rotation, array transforms and minimum/maximum against results worked out here. A table test
// calls Use, which stores the flags and then rebuilds g_nglVectorMath, so the calls that follow go
// through the chosen set. Both the processor type and the table are global state, which is why the
// fixture puts them back after each test. The quaternion and rectangle tests use no fixture and
// never switch sets.
struct Set
{
    const char *name;
    uint32_t flags;
};
// The order matters: TableEdgeCasesOnBothSets treats kSets[0] as the x87 set when it picks the
// expected zero signs.
const Set kSets[] = {{"x87", 0x02}, {"SSE", 0x1A}};

class LegacyMathTest : public testing::Test
{
protected:
    void SetUp() override { m_nSaved = nglGetProcessorType(); }
    // Restoring the type alone is not enough; the table has to be set up again or later tests
    // would go on using the last set tried here.
    void TearDown() override
    {
        nglSetProcessorType(m_nSaved);
        nglSetupVectorMath();
    }
    // The flags must be stored first: the setup call takes no argument, so it can only follow the
    // stored type.
    static void Use(const Set &set)
    {
        nglSetProcessorType(set.flags);
        nglSetupVectorMath();
    }
    uint32_t m_nSaved = 0;
};

// Comparing bit patterns tells -0.0 from +0.0, which compare equal as floats.
uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

K3DFloatMatrix Identity()
{
    return K3DFloatMatrix(1, 1, 1);
}

// Angles are in radians and the product is Rz(a)·Ry(b)·Rx(c). The elements are computed in double
// and go to float only in the final conversion.
K3DFloatMatrix RotationZYX(double a, double b, double c)
{
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
                 sc = std::sin(c);
    K3DMatrix m(ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc, sa * cb, sa * sb * sc + ca * cc,
                sa * sb * cc - ca * sc, -sb, cb * sc, cb * cc);
    return K3DFloatMatrix(m);
}

} // namespace

TEST_F(LegacyMathTest, CheckedNormaliseLeavesZeroAndDenormalVectorsOnBothSets)
{
    for (const Set &set : kSets)
    {
        Use(set);
        // This is 2^-149 times 2^6, or 2^-143, still below the smallest normal float 2^-126. The
        // third vector has normal components, but its squared length, about 2e-40, is denormal.
        const float tiny = std::numeric_limits<float>::denorm_min() * 64;
        for (const K3DFloatVector4 &in :
             {K3DFloatVector4{0, 0, 0, 0}, K3DFloatVector4{tiny, 0, 0, 0}, K3DFloatVector4{1e-20f, 1e-20f, 0, 0}})
        {
            K3DFloatVector4 v = in;
            N3DNormalizeChecked(&v.x);
            EXPECT_EQ(std::memcmp(&v, &in, sizeof v), 0) << set.name << " " << in.x;
        }
        // Length 5, so 3/5 and 4/5 show that a usable vector is still scaled.
        K3DFloatVector4 v{3, 0, 4, 0};
        N3DNormalizeChecked(&v.x);
        EXPECT_NEAR(v.x, 0.6f, 1e-6f) << set.name;
        EXPECT_NEAR(v.z, 0.8f, 1e-6f) << set.name;
    }
    // The limit is exclusive: the smallest normal float itself is refused and the next float above
    // it is accepted.
    EXPECT_FALSE(N3DIsUsableLength(std::numeric_limits<float>::min()));
    EXPECT_TRUE(N3DIsUsableLength(std::nextafter(std::numeric_limits<float>::min(), 1.0f)));
}

TEST_F(LegacyMathTest, TableEdgeCasesOnBothSets)
{
    for (const Set &set : kSets)
    {
        Use(set);
        // Turning toward +y is the X turn alone (sine -1, cosine 0): column 1
        // becomes column 2 and column 2 the negated column 1.
        K3DFloatMatrix m = Identity();
        const float up[3] = {0, 1, 0};
        // The expected entries send (0, 1, 0) to (0, 0, 1), so the given vector ends up on +z.
        g_nglVectorMath.RotateVectorToZ(&m.m00, up);
        EXPECT_NEAR(m.m00, 1, 1e-6f) << set.name;
        EXPECT_NEAR(m.m12, -1, 1e-6f) << set.name;
        EXPECT_NEAR(m.m21, 1, 1e-6f) << set.name;
        EXPECT_NEAR(m.m11, 0, 1e-6f) << set.name;
        // A matrix other than the identity is used so that a reset to identity on the zero vector
        // would be noticed.
        K3DFloatMatrix n = RotationZYX(0.3, 0.2, 0.1), before = n;
        const float zero[3] = {0, 0, 0};
        g_nglVectorMath.RotateVectorToZ(&n.m00, zero);
        EXPECT_EQ(std::memcmp(&n, &before, sizeof n), 0) << set.name;

        // Arrays with and without translation, into another array and in
        // place.
        const K3DFloatMatrix r = RotationZYX(0.7, -0.4, 1.1);
        // The input w of 9 must not leak through: the output w is expected to be 0.
        K3DFloatVector4 in[3] = {{1, 2, 3, 9}, {-4, 0.5f, 2, 9}, {0, 0, -1, 9}}, out[3], same[3];
        std::memcpy(same, in, sizeof in);
        const float t[3] = {10, 20, 30};
        for (const float *offset : {static_cast<const float *>(nullptr), t})
        {
            g_nglVectorMath.TransformVectors(&r.m00, &out[0].x, &in[0].x, offset, 3);
            // The in-place call of the previous pass overwrote same, so the input is copied back
            // first.
            std::memcpy(same, in, sizeof in);
            g_nglVectorMath.TransformVectors(&r.m00, &same[0].x, &same[0].x, offset, 3);
            for (int i = 0; i < 3; ++i)
            {
                const float *row = &r.m00;
                for (int k = 0; k < 3; ++k)
                {
                    // Rows are four floats apart, so row k starts at element 4k.
                    const float want = row[4 * k] * in[i].x + row[4 * k + 1] * in[i].y + row[4 * k + 2] * in[i].z +
                                       (offset != nullptr ? offset[k] : 0.0f);
                    EXPECT_NEAR((&out[i].x)[k], want, 1e-5f) << set.name;
                }
                EXPECT_EQ(out[i].w, 0.0f) << set.name;
                EXPECT_EQ(std::memcmp(&out[i], &same[i], 16), 0) << set.name;
            }
        }

        // Minimum and maximum: empty arrays leave the result.  The x87 set
        // orders -0.0 below +0.0 through the bit patterns; the SSE set (the
        // kernels' own rule) takes the later of two equal values.
        K3DFloatVector4 result{7, 7, 7, 7};
        g_nglVectorMath.VectorsMinimum(&result.x, &in[0].x, 0);
        g_nglVectorMath.VectorsMaximum(&result.x, &in[0].x, 0);
        EXPECT_EQ(result.x, 7.0f) << set.name;
        EXPECT_EQ(result.w, 7.0f) << set.name;
        // x runs from +0.0 to -0.0 and y from -0.0 to +0.0, so a rule that takes the later value
        // gives different signs in x and y.
        K3DFloatVector4 zeros[2] = {{0.0f, -0.0f, 1, 5}, {-0.0f, 0.0f, 1, 5}};
        const bool x87 = set.flags == kSets[0].flags;
        g_nglVectorMath.VectorsMinimum(&result.x, &zeros[0].x, 2);
        // Both rules agree here: -0.0 is the lower value and also the later one.
        EXPECT_EQ(Bits(result.x), x87 ? 0x80000000u : 0x80000000u) << set.name;
        EXPECT_EQ(Bits(result.y), x87 ? 0x80000000u : 0u) << set.name;
        EXPECT_EQ(result.w, 0.0f) << set.name;
        g_nglVectorMath.VectorsMaximum(&result.x, &zeros[0].x, 2);
        EXPECT_EQ(Bits(result.x), x87 ? 0u : 0x80000000u) << set.name;
        EXPECT_EQ(Bits(result.y), 0u) << set.name;
    }
}

TEST(LegacyQuaternionTest, SpecialMatricesAndRoundTrips)
{
    // The last three matrices are half turns with trace -1, so w is 0 and a conversion that
    // divides by w would fail on them.
    const struct
    {
        K3DMatrix m;
        N3D_QUATERNION q;
    } cases[] = {
        {K3DMatrix(1, 1, 1), {1, 0, 0, 0}},
        {K3DMatrix(1, -1, -1), {0, 1, 0, 0}},
        {K3DMatrix(-1, 1, -1), {0, 0, 1, 0}},
        {K3DMatrix(-1, -1, 1), {0, 0, 0, 1}},
    };
    for (const auto &c : cases)
    {
        const K3DFloatMatrix m(c.m);
        N3D_QUATERNION q;
        QuaternionFromMatrix(&q, &m);
        EXPECT_FLOAT_EQ(q.w, c.q.w);
        EXPECT_FLOAT_EQ(q.x, c.q.x);
        EXPECT_FLOAT_EQ(q.y, c.q.y);
        EXPECT_FLOAT_EQ(q.z, c.q.z);
    }
    for (int i = 0; i < 50; ++i)
    {
        const K3DFloatMatrix m = RotationZYX(0.37 * i, 0.11 * i - 1.3, 0.73 * i + 0.2);
        N3D_QUATERNION q;
        QuaternionFromMatrix(&q, &m);
        // Matrices are compared rather than quaternions, because q and -q stand for the same
        // rotation.
        K3DFloatMatrix back;
        QuaternionToMatrix(&back, &q);
        const float *a = &m.m00, *b = &back.m00;
        // Elements 3, 7 and 11 are the fourth float of each row and take no part in the rotation.
        for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10})
            EXPECT_NEAR(a[k], b[k], 1e-5f) << i << " " << k;
    }
}

TEST(LegacyQuaternionTest, NormaliseKeepsLengthsBelowTheLimit)
{
    // The squares, 1e-66 and 1e-62, both vanish in float, so a length formed from float squares
    // could not separate these two cases.
    N3D_QUATERNION tiny = {1e-33f, 0, 0, 0};
    NormalizeQuaternion(&tiny);
    EXPECT_EQ(tiny.w, 1e-33f);
    N3D_QUATERNION small = {1e-31f, 0, 0, 0};
    NormalizeQuaternion(&small);
    EXPECT_FLOAT_EQ(small.w, 1.0f);
}

TEST(LegacyMathRectTest, OriginAndSizeToInclusive)
{
    // The far edges are inclusive: 10 + 30 - 1 = 39 and 20 + 5 - 1 = 24. A zero size therefore
    // ends one before its origin.
    const NGL_RECT r = N3DRectFromOriginSize(10, 20, 30, 5);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 20);
    EXPECT_EQ(r.right, 39);
    EXPECT_EQ(r.bottom, 24);
    const NGL_RECT e = N3DRectFromOriginSize(0, 0, 0, 0);
    EXPECT_EQ(e.right, -1);
    EXPECT_EQ(e.bottom, -1);
    // The exact edge would be INT32_MAX + 98, so the result is held at INT32_MAX instead of
    // wrapping negative.
    EXPECT_EQ(N3DRectFromOriginSize(INT32_MAX - 1, 0, 100, 1).right, INT32_MAX);
}
