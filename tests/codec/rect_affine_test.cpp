// The rectangle and affine records: rectangle intersection over a table of
// overlaps, edges, empties and negative coordinates; the identity; the
// mapping of one triangle onto another for fixed and random triangles; and
// degenerate sources, which give a translation without a division.
#include "codec/kgl_affine.h"
#include "codec/kgl_rect.h"
#include "codec/qdi_encoder_presets.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include <algorithm>

using KovaraGL::KGLAffine;
using KovaraGL::KGLRect;

// Found by argument-dependent look-up from the test macros.
namespace KovaraGL {

inline bool operator==(const KGLRect &a, const KGLRect &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline std::ostream &operator<<(std::ostream &os, const KGLRect &r)
{
    return os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

} // namespace KovaraGL

namespace {

void Apply(const KGLAffine &m, float x, float y, float *pX, float *pY)
{
    *pX = m.a11 * x + m.a12 * y + m.a13;
    *pY = m.a21 * x + m.a22 * y + m.a23;
}

} // namespace

TEST(KGLRectTest, IntersectRect)
{
    struct Case
    {
        KGLRect rect, other, result;
        bool bOverlap;
    };
    const Case cases[] = {
        {{0, 0, 9, 9}, {5, 5, 20, 20}, {5, 5, 9, 9}, true},
        {{0, 0, 9, 9}, {10, 0, 19, 9}, {0, 0, -1, -1}, false},  // side by side
        {{0, 0, 9, 9}, {0, 10, 9, 19}, {0, 0, -1, -1}, false},  // one above the other
        {{0, 0, 9, 9}, {9, 9, 20, 20}, {9, 9, 9, 9}, true},     // one shared pixel
        {{0, 0, 9, 9}, {0, 0, -1, -1}, {0, 0, -1, -1}, false},  // a 0 x 0 image
        {{0, 0, -1, -1}, {-5, -5, 5, 5}, {0, 0, -1, -1}, true}, // the empty one is not singled out
        {{-10, -10, -1, -1}, {-5, -20, 3, -8}, {-5, -10, -1, -8}, true},
        {{2, 3, 4, 5}, {0, 0, 100, 100}, {2, 3, 4, 5}, true}, // inside
        {{0, 0, 100, 100}, {2, 3, 4, 5}, {2, 3, 4, 5}, true}, // around
        {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {-3, 7, 8, 9}, {-3, 7, 8, 9}, true},
    };
    for (const Case &c : cases) {
        KGLRect r = c.rect;
        EXPECT_EQ(r.IntersectRect(c.other), c.bOverlap) << c.rect << " & " << c.other;
        EXPECT_EQ(r, c.result) << c.rect << " & " << c.other;
    }
}

TEST(KGLRectTest, IntersectFollowsTheEdgeRulesOnRandomPairs)
{
    // The rule written out: no overlap when one lies wholly beyond an edge
    // of the other, else the larger left/top and the smaller right/bottom.
    std::mt19937 generator(0x5EC7);
    std::uniform_int_distribution<int32_t> coordinate(-40, 40);
    for (int i = 0; i < 100000; ++i) {
        const KGLRect a(coordinate(generator), coordinate(generator), coordinate(generator), coordinate(generator));
        const KGLRect b(coordinate(generator), coordinate(generator), coordinate(generator), coordinate(generator));
        const bool bApart = b.right < a.left || a.right < b.left || b.bottom < a.top || a.bottom < b.top;
        const KGLRect expected = bApart ? KGLRect(0, 0, -1, -1)
                                        : KGLRect(std::max(a.left, b.left), std::max(a.top, b.top),
                                                  std::min(a.right, b.right), std::min(a.bottom, b.bottom));
        KGLRect r = a, same = a;
        ASSERT_EQ(r.Intersect(b), !bApart) << a << " & " << b;
        ASSERT_EQ(r, expected) << a << " & " << b;
        ASSERT_EQ(same.IntersectRect(b), !bApart);
        ASSERT_EQ(same, r);
    }
}

TEST(KGLRectTest, RecordOperations)
{
    KGLRect r(1, 2, 3, 4);
    EXPECT_EQ(r, KGLRect(1, 2, 3, 4));
    EXPECT_EQ(&r.Offset(KovaraGL::KGLPoint(10, -20)), &r);
    EXPECT_EQ(r, KGLRect(11, -18, 13, -16));
    // Plain 32-bit arithmetic: no overflow check.
    KGLRect edge(INT32_MAX, 0, INT32_MAX, 0);
    edge.Offset(KovaraGL::KGLPoint(1, 0));
    EXPECT_EQ(edge.left, INT32_MIN);

    KGLRect sized(5, 6, 0, 0);
    EXPECT_EQ(&sized.SetSize(10, 3), &sized);
    EXPECT_EQ(sized, KGLRect(5, 6, 14, 8));
    EXPECT_EQ(&sized.SetBottomRight(KovaraGL::KGLPoint(-1, 20)), &sized);
    EXPECT_EQ(sized, KGLRect(5, 6, -1, 20));
    for (KGLRect other : {KGLRect(0, 6, -1, 20), KGLRect(5, 0, -1, 20), KGLRect(5, 6, 0, 20), KGLRect(5, 6, -1, 0)})
        EXPECT_TRUE(sized != other);
    EXPECT_FALSE(sized != KGLRect(5, 6, -1, 20));
    sized.Clear();
    EXPECT_EQ(sized, KGLRect(0, 0, 0, 0));

    KovaraGL::KGLPoint p(3, 4);
    EXPECT_EQ(&p.Offset(KovaraGL::KGLPoint(-5, 6)), &p);
    EXPECT_EQ(p.x, -2);
    EXPECT_EQ(p.y, 10);
    EXPECT_EQ(&p.Assign(KovaraGL::KGLPoint(7, 8)), &p);
    EXPECT_EQ(p.x, 7);
    EXPECT_EQ(p.y, 8);
}

TEST(KGLRectTest, UnionRectGrowsToContainTheOther)
{
    struct Case
    {
        KGLRect rect, other, expected;
    } cases[] = {
        {KGLRect(0, 0, 9, 9), KGLRect(5, -3, 20, 4), KGLRect(0, -3, 20, 9)},
        {KGLRect(0, 0, 9, 9), KGLRect(2, 2, 3, 3), KGLRect(0, 0, 9, 9)},
        // Empty rectangles add nothing and take the other whole.
        {KGLRect(0, 0, 9, 9), KGLRect(0, 0, -1, -1), KGLRect(0, 0, 9, 9)},
        {KGLRect(0, 0, -1, -1), KGLRect(4, 5, 6, 7), KGLRect(4, 5, 6, 7)},
        {KGLRect(0, 0, -1, -1), KGLRect(30, 30, 29, 40), KGLRect(0, 0, -1, -1)},
    };
    for (Case c : cases) {
        c.rect.UnionRect(c.other);
        EXPECT_EQ(c.expected, c.rect);
    }
}

TEST(KGLAffineTest, ProductOperator)
{
    const auto Words = [](const KGLAffine &m) { return std::vector<float>{m.a11, m.a21, m.a12, m.a22, m.a13, m.a23}; };
    const auto Make = [](std::initializer_list<float> v) {
        KGLAffine m;
        std::copy(v.begin(), v.end(), &m.a11);
        return m;
    };
    const KGLAffine translation = Make({1, 0, 0, 1, 5, 0}), scaling = Make({2, 0, 0, 2, 0, 0});
    KGLAffine identity;
    identity.SetIdentity();

    KGLAffine m = translation;
    EXPECT_EQ(&(m *= scaling), &m);
    EXPECT_EQ(Words(m), (std::vector<float>{2, 0, 0, 2, 5, 0})); // the scaling first
    m = scaling;
    m *= translation;
    EXPECT_EQ(Words(m), (std::vector<float>{2, 0, 0, 2, 10, 0}));

    std::mt19937 generator(0xAFF1);
    std::uniform_real_distribution<float> coefficient(-3.0f, 3.0f);
    for (int i = 0; i < 100; ++i) {
        KGLAffine t, o;
        for (int k = 0; k < 6; ++k) {
            (&t.a11)[k] = coefficient(generator);
            (&o.a11)[k] = coefficient(generator);
        }
        KGLAffine r = t;
        r *= identity;
        EXPECT_EQ(Words(r), Words(t));
        r = identity;
        r *= o;
        EXPECT_EQ(Words(r), Words(o));
        // The six sums, each left to right, all from the old values.
        const std::vector<float> expected = {
            t.a11 * o.a11 + t.a12 * o.a21,           t.a21 * o.a11 + t.a22 * o.a21,
            t.a11 * o.a12 + t.a12 * o.a22,           t.a21 * o.a12 + t.a22 * o.a22,
            (t.a11 * o.a13 + t.a12 * o.a23) + t.a13, (t.a21 * o.a13 + t.a22 * o.a23) + t.a23};
        r = t;
        r *= o;
        EXPECT_EQ(Words(r), expected);
        // A product with itself reads nothing it has already written.
        KGLAffine self = t, twin = t;
        self *= self;
        twin *= t;
        EXPECT_EQ(Words(self), Words(twin));
    }
}

TEST(QDIEncoderPresetsTest, BothGenerationsWordZero)
{
    const uint32_t newer[7] = {1, 1, 1, 1, 1, 1, 1};
    const uint32_t previous[7] = {0, 0, 2, 3, 3, 3, 3};
    for (int i = 0; i < kQDIEncoderPresetCount; ++i) {
        EXPECT_EQ(g_qdiEncoderPresets[i].flagsNewer, newer[i]) << i;
        EXPECT_EQ(g_qdiEncoderPresets[i].flagsPrevious, previous[i]) << i;
    }
}

TEST(KGLAffineTest, SetIdentity)
{
    KGLAffine m;
    std::memset(&m, 0x7F, sizeof(m));
    EXPECT_EQ(&m.SetIdentity(), &m);
    const float expected[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(&m, expected, sizeof(expected)), 0);
    float x, y;
    Apply(m, -3.5f, 12.25f, &x, &y);
    EXPECT_EQ(x, -3.5f);
    EXPECT_EQ(y, 12.25f);
}

TEST(KGLAffineTest, MappingOfFixedTriangles)
{
    const float source[6] = {0, 0, 1, 0, 0, 1};
    const float destination[6] = {10, 20, 12, 20, 10, 23};
    KGLAffine m;
    std::memset(&m, 0xFF, sizeof(m)); // NaNs: no field is read first
    EXPECT_EQ(&m.MappingOf(destination, source), &m);
    // Compared as values: a12 comes out as -0 (0 times -k).
    const float expected[6] = {2, 0, 0, 3, 10, 20};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ((&m.a11)[i], expected[i]) << i;

    // A triangle onto itself: the identity up to rounding.
    const float triangle[6] = {3.25f, -1.5f, 17.0f, 4.0f, -6.0f, 9.75f};
    m.MappingOf(triangle, triangle);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    const float *p = &m.a11;
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(p[i], identity[i], 1e-5f) << i;
}

TEST(KGLAffineTest, MappingOfRandomTrianglesHitsEveryVertex)
{
    std::mt19937 generator(2107);
    std::uniform_real_distribution<float> coordinate(-500.0f, 500.0f);
    int nMapped = 0;
    while (nMapped < 500) {
        float source[6], destination[6];
        for (int i = 0; i < 6; ++i) {
            source[i] = coordinate(generator);
            destination[i] = coordinate(generator);
        }
        // Skip thin source triangles, whose map is ill-conditioned: keep
        // those whose area is at least a hundredth of the longest side
        // squared.
        const float a1 = source[2] - source[0], b1 = source[3] - source[1];
        const float a2 = source[4] - source[0], b2 = source[5] - source[1];
        const double area = std::fabs(static_cast<double>(a1) * b2 - static_cast<double>(a2) * b1);
        const double side = std::max({a1 * a1 + b1 * b1, a2 * a2 + b2 * b2,
                                      (a2 - a1) * (a2 - a1) + (b2 - b1) * (b2 - b1)});
        if (area < side / 100)
            continue;
        ++nMapped;
        KGLAffine m;
        m.MappingOf(destination, source);
        for (int v = 0; v < 3; ++v) {
            float x, y;
            Apply(m, source[2 * v], source[2 * v + 1], &x, &y);
            EXPECT_NEAR(x, destination[2 * v], 0.05f) << v;
            EXPECT_NEAR(y, destination[2 * v + 1], 0.05f) << v;
        }
    }
}

TEST(KGLAffineTest, DegenerateSourceGivesATranslation)
{
    const float destination[6] = {10, 20, 12, 20, 10, 23};
    // Three coincident vertices: det is exactly 0, no division happens, the
    // linear part is zero and every point lands on the first destination
    // vertex.
    const float point[6] = {4, 5, 4, 5, 4, 5};
    KGLAffine m;
    m.MappingOf(destination, point);
    const float expected[6] = {0, 0, 0, 0, 10, 20};
    const float *p = &m.a11;
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::isfinite(p[i])) << i;
        EXPECT_EQ(std::fabs(p[i]), expected[i]) << i; // a zero may carry a sign
    }
    // A tiny but non-zero det (below 1e-8) is not divided by either: the
    // linear part stays tiny.
    const float sliver[6] = {0, 0, 1e-5f, 0, 0, 1e-5f};
    m.MappingOf(destination, sliver);
    for (float f : {m.a11, m.a21, m.a12, m.a22}) {
        EXPECT_TRUE(std::isfinite(f));
        EXPECT_LT(std::fabs(f), 1e-6f);
    }
    EXPECT_EQ(m.a13, 10.0f);
    EXPECT_EQ(m.a23, 20.0f);
    // Just above the threshold the map is exact again.
    const float small[6] = {0, 0, 1e-3f, 0, 0, 1e-3f};
    m.MappingOf(destination, small);
    EXPECT_NEAR(m.a11, 2000.0f, 0.5f);
    EXPECT_NEAR(m.a22, 3000.0f, 0.5f);
}

TEST(KGLAffineTest, TransformDeterminantAndTranslation)
{
    KGLAffine m;
    m.a11 = 2, m.a21 = 1, m.a12 = -3, m.a22 = 4, m.a13 = 5, m.a23 = -6;
    EXPECT_DOUBLE_EQ(m.GetDeterminant(), 2.0 * 4 - (-3.0) * 1);

    float points[6] = {0, 0, 1, 0, 0.5f, -2};
    m.TransformPoints(points, points, 3); // in place
    const float expected[6] = {5, -6, 7, -5, 12, -13.5f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(points[i], expected[i]) << i;

    double p[2] = {0.5, -2};
    m.TransformPoint(p, p);
    EXPECT_DOUBLE_EQ(p[0], 12.0);
    EXPECT_DOUBLE_EQ(p[1], -13.5);

    m.SetTranslation(1.5, -2.25);
    double x, y;
    m.GetTranslation(&x, &y);
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(y, -2.25);
    EXPECT_EQ(m.a11, 2.0f); // the linear part is kept
}

TEST(KGLAffineTest, RotationAndIdentityTest)
{
    KGLAffine m;
    m.SetIdentity();
    EXPECT_FALSE(m.IsNotIdentity(1e-5));
    m.SetTranslation(100, 200);
    EXPECT_FALSE(m.IsNotIdentity(1e-5)); // translation is not looked at

    m.SetRotation(3.14159265358979323846 / 2);
    EXPECT_NEAR(m.a11, 0.0f, 1e-7f);
    EXPECT_EQ(m.a21, 1.0f);
    EXPECT_EQ(m.a12, -1.0f);
    EXPECT_NEAR(m.a22, 0.0f, 1e-7f);
    EXPECT_EQ(m.a13, 100.0f);
    EXPECT_EQ(m.a23, 200.0f);
    EXPECT_TRUE(m.IsNotIdentity(1e-5));

    // Each linear term alone, just inside and just outside the tolerance.
    for (int term = 0; term < 4; ++term) {
        for (float delta : {0.5e-3f, 2e-3f}) {
            m.SetIdentity();
            (&m.a11)[term] += delta;
            EXPECT_EQ(m.IsNotIdentity(1e-3), delta > 1e-3f) << term << " " << delta;
        }
    }
}

TEST(KGLAffineTest, InverseRoundTripAndSingularSource)
{
    std::mt19937 generator(7110);
    std::uniform_real_distribution<float> coefficient(-4.0f, 4.0f);
    int nChecked = 0;
    while (nChecked < 200) {
        KGLAffine m;
        for (int i = 0; i < 6; ++i)
            (&m.a11)[i] = coefficient(generator);
        if (std::fabs(m.GetDeterminant()) < 0.5)
            continue;
        ++nChecked;
        KGLAffine inverse;
        EXPECT_EQ(&inverse.SetInverseOf(m), &inverse);
        KGLAffine product = m;
        product.Append(inverse);
        const float identity[6] = {1, 0, 0, 1, 0, 0};
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR((&product.a11)[i], identity[i], 1e-4f) << i;
        // The record may be its own source.
        KGLAffine self = m;
        self.SetInverseOf(self);
        EXPECT_EQ(std::memcmp(&self, &inverse, sizeof(self)), 0);
    }

    // Determinant 0: the adjugate is multiplied by 0, no division happens.
    KGLAffine singular;
    singular.a11 = 1, singular.a21 = 2, singular.a12 = 2, singular.a22 = 4, singular.a13 = 3, singular.a23 = 5;
    KGLAffine inverse;
    inverse.SetInverseOf(singular);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(std::fabs((&inverse.a11)[i]), 0.0f) << i;
}
