// The curve helpers and the vector operations the sprites' actions build on:
// the stated cases as one table, then every result over seeded random curves
// against the float64 model of tools/gen_bezier_reference.py.
#include "tests/threed/bezier_reference.h"
#include "threed/math/k3d_bezier_curve.h"
#include "threed/math/k3d_matrix.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <limits>

namespace {

// Checks the Bézier helpers at three levels: a table of small cases with hand-computed results,
// random curves compared bit for bit with stored reference results, and the blocked segment search
// against the stepwise one. Curve and Ramp build the inputs of the table, whose lambdas
// StatedCases runs in turn. The random test draws from SplitMix64 and folds its results into block
// digests with Bits and Fnv1a, so its order of draws is part of the contract with the reference. A
// curve of n segments takes 3n + 1 values, as neighbours share an end point.
KSystem::KArray<double> Curve(std::initializer_list<double> values)
{
    KSystem::KArray<double> curve;
    for (double v : values)
        curve.Add(v);
    return curve;
}

// The values 0, 1, 2, ...: evaluated at a segment's u, segment i gives
// 3i + 3u exactly for small u steps, which shows which segment was used.
KSystem::KArray<double> Ramp(uint32_t count)
{
    KSystem::KArray<double> curve;
    for (uint32_t i = 0; i < count; ++i)
        curve.Add((double)i);
    return curve;
}

// An ASSERT that fails inside a check returns from that lambda only, so the remaining cases still
// run.
struct CurveCase
{
    const char *name;
    std::function<void()> check;
};

const CurveCase kCurveCases[] = {
    {"(0, 0, 100, 100) eases in and out",
     [] {
         const KSystem::KArray<double> c = Curve({0, 0, 100, 100});
         // With the first two values 0 this is 3 × 0.75 × 0.25² × 100 + 0.25³ × 100 = 14.0625 +
         // 1.5625. The terms are exact in binary, hence EXPECT_EQ.
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.25), 15.625);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.5), 50.0);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.0), 0.0);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 1.0), 100.0);
     }},
    {"7 values: t 0.5 ends segment 0, t 0.75 is the middle of segment 1",
     [] {
         const KSystem::KArray<double> c = Ramp(7);
         double t = 0.5;
         // The call replaces t by the position within the segment: 0.5 × 2 segments = 1.0, which
         // counts as the end of segment 0 and not as the start of segment 1. That is why t is set
         // anew before the next call.
         EXPECT_EQ(kglFindBezierSegment(c, t), 0);
         EXPECT_EQ(t, 1.0);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.5), 3.0);
         t = 0.75;
         EXPECT_EQ(kglFindBezierSegment(c, t), 1);
         EXPECT_EQ(t, 0.5);
         // 0.75 × 2 = 1.5 is segment 1 at 0.5, so the ramp gives 3 + 3 × 0.5.
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.75), 4.5);
     }},
    {"fewer than 4 values have no segment and give 0",
     [] {
         for (uint32_t n = 0; n < 4; ++n)
         {
             const KSystem::KArray<double> c = Ramp(n);
             double t = 0.3;
             EXPECT_EQ(kglFindBezierSegment(c, t), -1);
             // When no segment is found, t must keep its value.
             EXPECT_EQ(t, 0.3);
             EXPECT_EQ(kglEvaluateBezierCurve(c, 0.3), 0.0);
         }
         KSystem::KArray<K2DVector> c2;
         c2.Add(K2DVector(5, 6));
         // The outputs start at 9 to show that the functions write the zero themselves, even when
         // the curve holds a point.
         K2DVector v2(9, 9);
         kglEvaluateBezierCurve2D(c2, 0.5, v2);
         EXPECT_EQ(v2.x, 0.0);
         EXPECT_EQ(v2.y, 0.0);
         KSystem::KArray<K3DVector> c3;
         K3DVector v3(9, 9, 9);
         kglEvaluateBezierCurve3D(c3, 0.5, v3);
         // Testing with != inside EXPECT_FALSE also fails on a NaN component, since NaN differs
         // from everything.
         EXPECT_FALSE(v3 != K3DVector());
     }},
    {"10 values at t 1.5 extrapolate segment 2 at u 2.5",
     [] {
         const KSystem::KArray<double> c = Ramp(10);
         double t = 1.5;
         // 10 values make 3 segments: 1.5 × 3 = 4.5, held at the last segment 2, leaves 4.5 - 2 =
         // 2.5.
         EXPECT_EQ(kglFindBezierSegment(c, t), 2);
         EXPECT_EQ(t, 2.5);
         // A straight ramp stays straight: 6 + 3 × 2.5.
         EXPECT_EQ(kglEvaluateBezierCurve(c, 1.5), 13.5);
         t = -0.5;
         // Below 0 the first segment is extended in the same way: -0.5 × 3 = -1.5.
         EXPECT_EQ(kglFindBezierSegment(c, t), 0);
         EXPECT_EQ(t, -1.5);
     }},
    {"surplus values past the last whole segment are ignored",
     [] {
         // (6 - 1) / 3 = 1 segment, so the values 4 and 5 have no part in it and t = 1 ends at
         // c[3] = 3.
         KSystem::KArray<double> c = Ramp(6);
         double t = 1.0;
         EXPECT_EQ(kglFindBezierSegment(c, t), 0);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 1.0), 3.0);
     }},
    {"the 2D and 3D forms evaluate each component",
     [] {
         KSystem::KArray<K2DVector> c2;
         for (double v : {0.0, 0.0, 100.0, 100.0})
             c2.Add(K2DVector(v, -2 * v));
         K2DVector v2;
         // The function returns its output argument, so the addresses must match.
         EXPECT_EQ(&kglEvaluateBezierCurve2D(c2, 0.25, v2), &v2);
         EXPECT_EQ(v2.x, 15.625);
         EXPECT_EQ(v2.y, -31.25);
         KSystem::KArray<K3DVector> c3;
         for (double v : {0.0, 0.0, 100.0, 100.0})
             c3.Add(K3DVector(v, 7, 100 - v));
         K3DVector v3;
         EXPECT_EQ(&kglEvaluateBezierCurve3D(c3, 0.25, v3), &v3);
         EXPECT_EQ(v3.x, 15.625);
         EXPECT_EQ(v3.y, 7.0);
         EXPECT_EQ(v3.z, 84.375);
     }},
    {"a segment with a0 = a1 = 1 is linear, with 0 it eases",
     [] {
         // The curve starts with 9 values to show that setting a segment cuts it down to 4. With
         // factors of 1 the inner values lie at the thirds (30 and 60 of 0 to 90); with 0 they
         // fall on the end values.
         KSystem::KArray<double> c = Ramp(9);
         ASSERT_EQ(kglSetBezierSegment(c, 0, 90, 1, 1), 0);
         ASSERT_EQ(c.GetLength(), 4u);
         EXPECT_EQ(c[1], 30.0);
         EXPECT_EQ(c[2], 60.0);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.5), 45.0);
         ASSERT_EQ(kglSetBezierSegment(c, 0, 100, 0, 0), 0);
         EXPECT_EQ(c[1], 0.0);
         EXPECT_EQ(c[2], 100.0);
         EXPECT_EQ(kglEvaluateBezierCurve(c, 0.25), 15.625);
         KSystem::KArray<K2DVector> c2;
         ASSERT_EQ(kglSetBezierSegment2D(c2, K2DVector(0, 10), K2DVector(30, 40), 1, 1), 0);
         EXPECT_EQ(c2[1].x, 10.0);
         EXPECT_EQ(c2[2].y, 30.0);
         KSystem::KArray<K3DVector> c3;
         ASSERT_EQ(kglSetBezierSegment3D(c3, K3DVector(0, 0, 7), K3DVector(100, 50, 7), 1, 1), 0);
         K3DVector v;
         kglEvaluateBezierCurve3D(c3, 0.5, v);
         EXPECT_FALSE(v != K3DVector(50, 25, 7));
     }},
    {"a segment made from one of the curve's own values",
     [] {
         // The start value is an element of the array that is being rewritten and grown from 1 to
         // 4 values, so its old value must survive that: 5 + (11 - 5) / 3 = 7.
         KSystem::KArray<double> c = Ramp(1);
         c[0] = 5;
         ASSERT_EQ(kglSetBezierSegment(c, c[0], 11, 1, 1), 0);
         EXPECT_EQ(c[0], 5.0);
         EXPECT_EQ(c[1], 7.0);
         KSystem::KArray<K3DVector> c3;
         c3.Add(K3DVector(3, 3, 3));
         ASSERT_EQ(kglSetBezierSegment3D(c3, c3[0], K3DVector(6, 6, 6), 1, 1), 0);
         EXPECT_FALSE(c3[1] != K3DVector(4, 4, 4));
     }},
};

TEST(K3DBezierCurve, StatedCases)
{
    for (const CurveCase &c : kCurveCases)
    {
        // The checks share a few helpers and messages, so the trace puts the case's name on a
        // failure.
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// The operations with an output argument leave their operands alone, and a is reused on that
// basis. Small integers and binary fractions keep the results exact.
TEST(K3DBezierCurve, VectorAndMatrixOperations)
{
    const K3DVector a(1, 2, 3), b(0.5, -4, 8);
    K3DVector out;
    EXPECT_EQ(&a.Add(out, b), &out);
    EXPECT_FALSE(out != K3DVector(1.5, -2, 11));
    a.Subtract(out, b);
    EXPECT_FALSE(out != K3DVector(0.5, 6, -5));
    a.Multiply(2, out);
    EXPECT_FALSE(out != K3DVector(2, 4, 6));
    K3DVector c = a;
    c += b;
    c -= a;
    EXPECT_FALSE(c != b);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(K3DVector(nan, 0, 0) != K3DVector(nan, 0, 0));
    EXPECT_TRUE(K3DVector(0, 0, 1) != K3DVector(0, 0, 2));

    const K2DVector p(1e16, 1), q(1, -1e16);
    // y·y first: (1 × −1e16) + (1e16 × 1) is 0 exactly either way, so the
    // order shows with a third term lost to rounding: (y y) + (x x).
    EXPECT_EQ(K2DVector(3, 1e16).Dot(K2DVector(1, 1)), 1e16 + 3);
    EXPECT_EQ(p.Dot(q), 0.0);
    K2DVector o;
    EXPECT_EQ(&p.Add(o, q), &o);
    // The expected sums are written out the same way so that they round alike: 1e16 + 1 gives 1e16
    // in double.
    EXPECT_FALSE(o != K2DVector(1e16 + 1, 1 - 1e16));
    K2DVector(3, 4).Subtract(o, K2DVector(1, 1));
    EXPECT_FALSE(o != K2DVector(2, 3));
    K2DVector(3, 4).Multiply(0.5, o);
    EXPECT_FALSE(o != K2DVector(1.5, 2));
    o += K2DVector(1, 1);
    o -= K2DVector(0.5, 0);
    EXPECT_FALSE(o != K2DVector(2, 3));
    EXPECT_TRUE(K2DVector(nan, 1) != K2DVector(nan, 1));

    K3DMatrix identity(K3DVector(1, 1, 1));
    K3DVector v(1, 2, 3);
    identity.Transform(v);
    EXPECT_FALSE(v != K3DVector(1, 2, 3));

    // row2 is the direction at unit length, which the matrix's third row must equal after turning
    // an identity: (0, 3, 4) / 5 = (0, 0.6, 0.8).
    struct Direction
    {
        K3DVector d;
        K3DVector row2;
    } directions[] = {
        {K3DVector(0, 0, 5), K3DVector(0, 0, 1)},
        {K3DVector(1, 0, 0), K3DVector(1, 0, 0)},
        {K3DVector(0, 3, 4), K3DVector(0, 0.6, 0.8)},
    };
    for (const Direction &dir : directions)
    {
        K3DMatrix m(K3DVector(1, 1, 1));
        m.RotateToDirection(dir.d);
        EXPECT_NEAR(m.m20, dir.row2.x, 1e-15);
        EXPECT_NEAR(m.m21, dir.row2.y, 1e-15);
        EXPECT_NEAR(m.m22, dir.row2.z, 1e-15);
    }
    K3DMatrix unchanged(K3DVector(1, 1, 1));
    unchanged.RotateToDirection(K3DVector(0, 0, 5));
    // The byte comparison is stricter than ==: even a 0 turned into -0 would fail.
    EXPECT_EQ(std::memcmp(&unchanged, &identity, sizeof(identity)), 0);
}

// The sequence both sides draw the curves from (see the script).
class SplitMix64
{
public:
    explicit SplitMix64(uint64_t seed) : m_state(seed) {}
    // The arithmetic relies on unsigned 64-bit wraparound.
    uint64_t Next()
    {
        m_state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The top 53 bits fill a double's precision exactly, so the result is below 1 and unrounded.
    double Unit() { return (double)(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Value() { return Unit() * 2000.0 - 1000.0; }

private:
    uint64_t m_state;
};

// Comparing bits tells -0 from +0 and lets a NaN equal itself, neither of which == does.
uint64_t Bits(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

// Takes the running digest and returns the next, so data can be fed in pieces. The bytes are read
// in memory order, which ties the digest of a number to the machine's byte order.
uint64_t Fnv1a(uint64_t digest, const void *pBytes, size_t nBytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    for (size_t i = 0; i < nBytes; ++i)
        digest = (digest ^ p[i]) * 0x100000001B3ULL;
    return digest;
}

TEST(K3DBezierCurve, MatchesTheFloat64ModelOverRandomCurves)
{
    using namespace bezier_reference;
    SplitMix64 rng(kSeed);
    uint64_t digest = 0xCBF29CE484222325ULL;
    uint32_t nMismatchedBlocks = 0;
    for (uint32_t k = 0; k < kCount; ++k)
    {
        // nSegments stays 1 for the short curves, since t is divided by it further down.
        uint32_t nSegments = 1, nCount;
        if (rng.Next() % 50 == 0)
            nCount = (uint32_t)(rng.Next() % 4);
        else
        {
            nSegments = 1 + (uint32_t)(rng.Next() % 40);
            const uint64_t r3 = rng.Next();
            // The draw r3 serves twice: a multiple of 5 adds r3 % 3 surplus values. 2 segments
            // thus get 7, 8 or 9 values.
            nCount = 3 * nSegments + 1 + (r3 % 5 == 0 ? (uint32_t)(r3 % 3) : 0);
        }
        KSystem::KArray<double> c1;
        KSystem::KArray<K2DVector> c2;
        KSystem::KArray<K3DVector> c3;
        for (uint32_t i = 0; i < nCount; ++i)
        {
            // Three statements fix the order of the draws; as arguments of one call they could be
            // evaluated in a different order.
            const double x = rng.Value();
            const double y = rng.Value();
            const double z = rng.Value();
            c1.Add(x);
            c2.Add(K2DVector(x, y));
            c3.Add(K3DVector(x, y, z));
        }
        double t;
        // About a quarter of the curves get a t on a segment boundary j / n, including 0 and 1;
        // the rest lie from -0.5 up to 1.5, so both ends are extrapolated too.
        if (rng.Next() % 4 == 0)
            t = (double)(rng.Next() % (nSegments + 1)) / (double)nSegments;
        else
            t = rng.Unit() * 2.0 - 0.5;

        double u = t;
        // For a short curve the -1 becomes 0xFFFFFFFF, and this is the value that goes into the
        // digest.
        const uint32_t nIndex = (uint32_t)kglFindBezierSegment(c1, u);
        // Without this condition an empty curve would make nCount - 1 wrap around.
        if (nCount >= 4)
        {
            // The blocked search and the one-at-a-time search agree.
            double uStepwise = t;
            ASSERT_EQ(kglFindBezierSegmentStepwise((nCount - 1) / 3, uStepwise), nIndex) << k;
            ASSERT_EQ(Bits(uStepwise), Bits(u)) << k;
        }
        K2DVector v2;
        K3DVector v3;
        kglEvaluateBezierCurve2D(c2, t, v2);
        kglEvaluateBezierCurve3D(c3, t, v3);
        // The order is that of the bits in kFullResults and of the digest, so it cannot be changed
        // on one side alone.
        const double numbers[7] = {u, kglEvaluateBezierCurve(c1, t), v2.x, v2.y, v3.x, v3.y, v3.z};
        // The first kFull curves are compared number by number, which names the wrong one; the
        // digests only narrow a difference down to a block.
        if (k < kFull)
        {
            EXPECT_EQ(nIndex, kFullResults[k].index) << k;
            for (int j = 0; j < 7; ++j)
                EXPECT_EQ(Bits(numbers[j]), kFullResults[k].bits[j]) << "curve " << k << " number " << j;
        }
        digest = Fnv1a(digest, &nIndex, 4);
        for (double number : numbers)
        {
            const uint64_t bits = Bits(number);
            digest = Fnv1a(digest, &bits, 8);
        }
        // The digest starts afresh after a block, so one wrong curve spoils only its own block.
        // Curves after the last full block would not be compared, so kCount has to be a multiple
        // of kBlock.
        if ((k + 1) % kBlock == 0)
        {
            if (digest != kBlockDigests[k / kBlock])
                ++nMismatchedBlocks;
            EXPECT_EQ(digest, kBlockDigests[k / kBlock]) << "curves " << k + 1 - kBlock << " to " << k;
            digest = 0xCBF29CE484222325ULL;
        }
    }
    EXPECT_EQ(nMismatchedBlocks, 0u);
}

TEST(K3DBezierCurve, BlockedSearchAgreesAtEveryBoundary)
{
    // Every boundary j / n and its neighbours, NaN and infinities, for the
    // segment counts around the block size.
    const double inf = std::numeric_limits<double>::infinity();
    for (uint32_t n = 1; n <= 41; ++n)
    {
        for (uint32_t j = 0; j <= n; ++j)
        {
            const double b = (double)j / (double)n;
            // One step of rounding to either side of j / n is where two ways of searching would
            // first disagree.
            for (double t : {b, std::nextafter(b, -inf), std::nextafter(b, inf)})
            {
                double t1 = t, t2 = t;
                ASSERT_EQ(kglFindBezierSegmentOf(n, t1), kglFindBezierSegmentStepwise(n, t2)) << n << " " << t;
                ASSERT_EQ(Bits(t1), Bits(t2));
            }
        }
        // Only the index is compared here, not the rewritten t.
        for (double t : {std::numeric_limits<double>::quiet_NaN(), inf, -inf})
        {
            double t1 = t, t2 = t;
            EXPECT_EQ(kglFindBezierSegmentOf(n, t1), kglFindBezierSegmentStepwise(n, t2)) << n;
        }
    }
    double t = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, and the outcome fixed here is the last segment, n - 1.
    EXPECT_EQ(kglFindBezierSegmentOf(20, t), 19u);
}

} // namespace
