// Property runs over 10,000 seeded inputs each: inverses, the quaternion
// conversions and products, the direction, axis and camera rotations,
// interpolation, and what the single-precision matrix keeps in its pads.
#include "tests/threed/k3d_test_support.h"

#include <gtest/gtest.h>

namespace {

// Feeds random inputs through the math types and checks identities that must hold for them, such
// as M·M⁻¹ = 1 or an axis staying fixed under its own rotation. The numeric tests keep the worst
// error over the whole loop and compare it with a bound afterwards, while exact or sign conditions
// are checked inside the loop. Where both precisions are tested, the double result or a product
// formed in double often serves as the reference for the float one. Tests seed their own
// generator, so their inputs do not depend on the order in which they run.
constexpr int kRuns = 10000;

// a·b of the nine elements, in double, for any 3x3 types.
template <class A, class B> std::array<double, 9> Product(const A &a, const B &b)
{
    const auto x = Elements(a), y = Elements(b);
    std::array<double, 9> r{};
    // Row i of a times column j of b, added onto the zeros that r{} provides. For i = 1, j = 2
    // this gives r[5] = x[3]·y[2] + x[4]·y[5] + x[5]·y[8].
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[3 * i + j] += x[3 * i + k] * y[3 * k + j];
    return r;
}

double DistanceToIdentity(const std::array<double, 9> &e)
{
    return Distance(MatrixOf<K3DMatrix>(e), Identity<K3DMatrix>());
}

TEST(K3DMathProperties, InverseTimesMatrixIsTheIdentity)
{
    Random random(11);
    double worst[4] = {};
    for (int n = 0; n < kRuns; ++n)
    {
        const auto e = random.WellConditioned();
        const K3DMatrix d = MatrixOf<K3DMatrix>(e);
        // Product works in double, so for the float types the error measured is almost wholly that
        // of the inverse itself.
        worst[0] = std::max(worst[0], DistanceToIdentity(Product(d, d.Inverse())));
        const K3DFloatMatrix f = MatrixOf<K3DFloatMatrix>(e);
        worst[1] = std::max(worst[1], DistanceToIdentity(Product(f, f.Inverse())));
        const K3DPackedFloatMatrix p = MatrixOf<K3DPackedFloatMatrix>(e);
        worst[2] = std::max(worst[2], DistanceToIdentity(Product(p, p.Inverse())));
        // 4x4: the 3x3 block with a random translation column and last row
        // (0, 0, 0, 1) plus a small perturbation.
        K4DFloatMatrix m4(e[0], e[1], e[2], random.Uniform(-3, 3), e[3], e[4], e[5], random.Uniform(-3, 3), e[6], e[7],
                          e[8], random.Uniform(-3, 3), random.Uniform(-0.2, 0.2), random.Uniform(-0.2, 0.2),
                          random.Uniform(-0.2, 0.2), 4);
        // The corner element is 4 and the rest of the last row is generally not zero, so an
        // inverse that assumed an affine matrix would fail here. The product below is rounded in
        // float as well, and that error counts towards the bound.
        const K4DFloatMatrix inverse(K4DFloatMatrix::inverseOf, m4);
        const K4DFloatMatrix product = m4 * inverse;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                worst[3] = std::max(worst[3], std::fabs(product.m[i][j] - (i == j ? 1.0 : 0.0)));
    }
    EXPECT_LT(worst[0], 4e-15);
    EXPECT_LT(worst[1], 1e-6);
    EXPECT_LT(worst[2], 1e-6);
    EXPECT_LT(worst[3], 2e-6);
}

TEST(K3DMathProperties, QuaternionOfARotationGivesTheRotationBack)
{
    Random random(12);
    double worstDouble = 0, worstFloat = 0;
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DMatrix r = random.Rotation(n);
        K3DMatrix back;
        // The comparison is made on matrices because q and −q stand for the same rotation, so
        // comparing quaternions could fail on a correct result.
        K3DQuaternion(r).ToMatrix(back);
        worstDouble = std::max(worstDouble, Distance(back, r));

        const K3DFloatMatrix f(r);
        K3DFloatQuaternion q;
        q.FromMatrix(f);
        K3DFloatMatrix fBack;
        q.ToMatrix(fBack);
        worstFloat = std::max(worstFloat, Distance(fBack, f));
    }
    // A component near 0 comes from the square root of a difference near 0,
    // which magnifies the rounding of the matrix's elements.
    EXPECT_LT(worstDouble, 1e-7);
    // An error of 1e-7 under the square root can become about 3e-4 in the component, hence a bound
    // far above float rounding. In double, 1e-16 becomes about 1e-8 in the same way.
    EXPECT_LT(worstFloat, 1e-3);
}

TEST(K3DMathProperties, HamiltonProductMatchesTheMatrixProduct)
{
    Random random(13);
    double worstDouble = 0, worstFloat = 0;
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DQuaternion a = random.UnitQuaternion(), b = random.UnitQuaternion();
        K3DQuaternion ab = a;
        ab *= b;
        // The factors must stand in the same order on both sides, since rotations do not commute
        // in general.
        worstDouble = std::max(worstDouble, Distance(K3DMatrix(ab), MatrixOf<K3DMatrix>(Product(K3DMatrix(a), K3DMatrix(b)))));

        const K3DFloatQuaternion fa(a), fb(b);
        K3DFloatQuaternion fab;
        // The destination is the first argument and fa is the left factor, matching Product(ma,
        // mb) below.
        fa.Product(fab, fb);
        K3DFloatMatrix ma, mb, mab;
        fa.ToMatrix(ma);
        fb.ToMatrix(mb);
        fab.ToMatrix(mab);
        worstFloat = std::max(worstFloat, Distance(mab, MatrixOf<K3DMatrix>(Product(ma, mb))));
    }
    EXPECT_LT(worstDouble, 4e-15);
    EXPECT_LT(worstFloat, 1e-6);
}

TEST(K3DMathProperties, DirectionRotationsTurnBetweenTheVectorAndPlusZ)
{
    Random random(14);
    double worst[4] = {};
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DVector v = random.Direction();
        const double length = v.Absolute();
        K3DMatrix a = Identity<K3DMatrix>();
        a.RotateToDirection(v);
        K3DVector r;
        a.TransformVector(r, v);
        // RotateToDirection takes v to (0, 0, length), so the error is divided by the length to
        // make it relative.
        worst[0] = std::max(worst[0], VectorDistance(r, 0, 0, length) / length);
        K3DMatrix b = Identity<K3DMatrix>();
        b.RotateForDirection(v);
        K3DVector z(0, 0, 1);
        // With one argument the vector is transformed in place. RotateForDirection goes the
        // opposite way: +Z must land on v scaled to length 1.
        b.TransformVector(z);
        worst[1] = std::max(worst[1], VectorDistance(z, v.x / length, v.y / length, v.z / length));

        K3DFloatVector f;
        f = v;
        K3DPackedFloatMatrix p = Identity<K3DPackedFloatMatrix>();
        p.RotateToDirection(f);
        K3DFloatVector g;
        p.TransformVector(g, f);
        // The expected values come from f, not v, so rounding the input to float does not count as
        // an error of the rotation.
        worst[2] = std::max(worst[2], VectorDistance(g, 0, 0, f.Length()) / f.Length());
        K3DFloatMatrix fm = Identity<K3DFloatMatrix>();
        fm.RotateForDirection(f);
        K3DFloatVector fz(0, 0, 1);
        fm.TransformVector(fz);
        K3DPackedFloatMatrix pm = Identity<K3DPackedFloatMatrix>();
        pm.RotateForDirection(f);
        K3DFloatVector pz(0, 0, 1);
        pm.TransformVector(pz);
        // The two float matrix types must agree exactly here, so measuring fz alone below covers
        // both.
        EXPECT_TRUE(pz == fz);
        worst[3] = std::max(worst[3], VectorDistance(fz, f.x / f.Length(), f.y / f.Length(), f.z / f.Length()));
    }
    EXPECT_LT(worst[0], 2e-15);
    EXPECT_LT(worst[1], 1e-15);
    EXPECT_LT(worst[2], 1e-6);
    EXPECT_LT(worst[3], 5e-7);
}

TEST(K3DMathProperties, RotationAboutAnAxisKeepsTheAxisAndTurnsByTheAngle)
{
    Random random(15);
    double worstAxis = 0, worstTurn = 0, worstFloat = 0;
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DVector axis = random.Direction();
        const double angle = random.Uniform(-3.1, 3.1), s = std::sin(angle), c = std::cos(angle);
        // The matrix starts with unrelated contents, which RotateOnVectorOf has to replace. If it
        // multiplied into them instead, the axis would not stay fixed.
        K3DMatrix m = MatrixOf<K3DMatrix>(random.WellConditioned());
        m.RotateOnVectorOf(axis, s, c);
        K3DVector fixed;
        m.TransformVector(fixed, axis);
        worstAxis = std::max(worstAxis, VectorDistance(fixed, axis.x, axis.y, axis.z));
        // p perpendicular to the unit axis u turns to c·p + s·(u × p).
        const K3DVector u = axis.GetNormalized();
        K3DVector p, up, turned;
        // The cross product with u makes p perpendicular to the axis, whatever the random
        // direction. For u = +Z, p = +X and a quarter turn, up is +Y and the expected image is 0·p
        // + 1·up = +Y.
        u.ExteriorProduct(p, random.Direction());
        u.ExteriorProduct(up, p);
        m.TransformVector(turned, p);
        worstTurn = std::max(worstTurn, VectorDistance(turned, c * p.x + s * up.x, c * p.y + s * up.y, c * p.z + s * up.z));

        K3DFloatVector fAxis;
        fAxis = axis;
        K3DPackedFloatMatrix f;
        f.RotateOnVectorOf(fAxis, float(s), float(c));
        // m has just been checked against the axis and the turn, so it can serve as the reference
        // for the float matrix.
        worstFloat = std::max(worstFloat, Distance(f, m));
    }
    EXPECT_LT(worstAxis, 1e-14);
    EXPECT_LT(worstTurn, 1e-14);
    EXPECT_LT(worstFloat, 1e-6);
}

TEST(K3DMathProperties, CameraLooksAlongPlusZWithTheTopUpwardOnTheScreen)
{
    Random random(16);
    double worst = 0, worstFloat = 0;
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DVector view = random.Vector(-10, 10), d = random.Direction();
        // Placing the target at view + d makes d the line of sight, apart from rounding in the
        // sum.
        const K3DVector target(view.x + d.x, view.y + d.y, view.z + d.z), top = random.Direction();
        K3DMatrix m;
        // The returned vector must equal the rotated view point, which is compared with m·view
        // below.
        const K3DVector moved = m.CameraAngleOf(target, view, top);
        K3DVector seen, up, r;
        m.TransformVector(seen, d);
        m.TransformVector(up, top);
        m.TransformVector(r, view);
        const double length = d.Absolute();
        // Three errors share one bound: d must land on +Z with its length kept, the top vector
        // must have no X part on the screen, and the returned vector must match r.
        worst = std::max({worst, VectorDistance(seen, 0, 0, length) / length, std::fabs(up.x),
                          VectorDistance(moved, r.x, r.y, r.z)});
        // The top vector's projection onto the screen plane points to -Y,
        // unless it was (almost) parallel to the view.
        const double onScreen = std::sqrt(up.x * up.x + up.y * up.y);
        // Below this size the projection is mostly rounding, so the sign of up.y means nothing.
        // The check on up.x still applies.
        if (onScreen > 1e-6)
        {
            EXPECT_LT(up.y, 0);
        }
        // A determinant of +1 rules out a mirrored camera, which the checks on d and top alone
        // would let through.
        EXPECT_NEAR(m.Determinant(), 1.0, 1e-14);

        K3DFloatVector fTarget, fView, fTop;
        fTarget = target;
        fView = view;
        fTop = top;
        K3DPackedFloatMatrix f;
        f.CameraAngleOf(fTarget, fView, fTop);
        // Target and view are rounded before the float camera sees them. Near 10 the float spacing
        // is about 1e-6, and that error passes whole into their difference, so the bound is wider
        // than in the other float tests of rotations.
        worstFloat = std::max(worstFloat, Distance(f, m));
    }
    EXPECT_LT(worst, 1e-14);
    EXPECT_LT(worstFloat, 2e-5);
}

TEST(K3DMathProperties, SlerpStaysUnitOnTheShorterArc)
{
    Random random(17);
    double worstDouble = 0, worstFloat = 0;
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DQuaternion q0 = random.UnitQuaternion(), q1 = random.UnitQuaternion();
        const double t = random.Uniform(0, 1);
        double dot = q0.w * q1.w + q0.x * q1.x + q0.y * q1.y + q0.z * q1.z;
        // A negative dot product means that −q0 is nearer to q1 than q0 is, though both are the
        // same rotation.
        const double k = dot < 0 ? -1 : 1;
        // Rounding can lift the dot product of two unit quaternions slightly above 1, where acos
        // gives NaN.
        dot = std::min(1.0, std::fabs(dot));
        const double theta = std::acos(dot);
        // The start of the shorter arc, and the angles to both ends.
        const K3DQuaternion near0 = q0 * k;
        // The absolute value makes q and −q equal here, so this angle cannot tell near0 from its
        // antipode; the sign check further down does that.
        auto angleTo = [](const K3DQuaternion &a, const K3DQuaternion &b) {
            return std::acos(std::min(1.0, std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z)));
        };
        K3DQuaternion q;
        q.Slerp(q0, q1, t);
        // For a dot product of −0.5, k is −1 and theta is 60°. At t = 0.25 the result must lie 15°
        // from near0 and 45° from q1, which together place it on the arc.
        worstDouble = std::max({worstDouble, std::fabs(q.Norm() - 1), std::fabs(angleTo(near0, q) - t * theta),
                                std::fabs(angleTo(q, q1) - (1 - t) * theta)});
        // On the arc from near0, not its antipode.
        EXPECT_GE(q.w * near0.w + q.x * near0.x + q.y * near0.y + q.z * near0.z, -1e-9);

        K3DFloatQuaternion f;
        f.Slerp(K3DFloatQuaternion(q0), K3DFloatQuaternion(q1), t);
        const K3DQuaternion wide = f;
        // Comparing component by component also requires the float version to choose the same sign
        // as the double one.
        worstFloat = std::max({worstFloat, std::fabs(wide.Norm() - 1), std::fabs(wide.w - q.w), std::fabs(wide.x - q.x),
                               std::fabs(wide.y - q.y), std::fabs(wide.z - q.z)});
    }
    EXPECT_LT(worstDouble, 1e-9);
    EXPECT_LT(worstFloat, 1e-6);
}

// Every operation and conversion that writes a K3DFloatMatrix leaves the
// pads as they were (0 after construction); the pads are never read.
TEST(K3DMathProperties, SinglePrecisionMatrixPadsStayAsSet)
{
    Random random(18);
    // Three different values, so exchanged pads would show. The −0.0 equals +0.0 under ==, which
    // is why the pads are compared by their bits.
    const float pads[3] = {17.5f, -0.0f, 3e38f};
    auto expectPads = [&](const K3DFloatMatrix &m, const char *what) {
        EXPECT_TRUE(Bits(m.pad0) == Bits(pads[0]) && Bits(m.pad1) == Bits(pads[1]) && Bits(m.pad2) == Bits(pads[2]))
            << what;
    };
    for (int n = 0; n < kRuns; ++n)
    {
        const K3DMatrix d = MatrixOf<K3DMatrix>(random.WellConditioned());
        K3DFloatMatrix m(d);
        EXPECT_TRUE(m.pad0 == 0 && m.pad1 == 0 && m.pad2 == 0);
        m.pad0 = pads[0];
        m.pad1 = pads[1];
        m.pad2 = pads[2];
        K3DFloatMatrix other = m;
        // The source gets pads of its own, so an InverseOf that copied them into m would be
        // caught.
        other.pad0 = other.pad1 = other.pad2 = 99;
        m.InverseOf(other);
        expectPads(m, "InverseOf");
        m = d;
        expectPads(m, "assignment from K3DMatrix");
        // The pairs are exact sines and cosines in decimal: 0.36 + 0.64 = 1 and 0.0784 + 0.9216 =
        // 1.
        m.RotateX(0.6f, 0.8f);
        m.RotateY(-0.28f, 0.96f);
        m.RotateForDirection(random.FloatVector(-2, 2));
        expectPads(m, "rotations");
        K3DFloatQuaternion q;
        // m is not a pure rotation here, so the quaternion's values are not checked, just that
        // ToMatrix leaves the pads alone.
        q.FromMatrix(m);
        q.ToMatrix(m);
        expectPads(m, "ToMatrix");
        const K3DMatrix widened = m;
        // Every float is exactly representable as a double, so the distance must be 0 without any
        // tolerance.
        EXPECT_EQ(Distance(widened, m), 0.0);
        // Newly built matrices must have pads of +0.0, even m.Inverse(), whose source m has other
        // pads. Comparing bits with 0 would reject −0.0 too.
        const K3DFloatMatrix fresh[] = {m.Inverse(), K3DFloatMatrix(d), K3DFloatMatrix(1, 2, 3),
                                        K3DFloatMatrix(MatrixOf<K3DPackedFloatMatrix>(Elements(d)))};
        for (const K3DFloatMatrix &f : fresh)
            EXPECT_TRUE(Bits(f.pad0) == 0 && Bits(f.pad1) == 0 && Bits(f.pad2) == 0);
        // Stops at the first failing input instead of repeating the messages for thousands more.
        if (HasFailure())
            return;
    }
}

// The conversions round each double once, in storage order, and the
// widening conversions give the floats back exactly.
TEST(K3DMathProperties, ConversionsRoundEachDoubleOnceInStorageOrder)
{
    Random random(19);
    for (int n = 0; n < kRuns; ++n)
    {
        double v[16];
        for (double &x : v)
            x = random.Uniform(-100, 100);
        const K3DMatrix d = MatrixOf<K3DMatrix>({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
        const K3DFloatMatrix fm(d);
        // The elements are named one by one to leave out the pads.
        const float fme[9] = {fm.m00, fm.m01, fm.m02, fm.m10, fm.m11, fm.m12, fm.m20, fm.m21, fm.m22};
        const K4DFloatMatrix m4(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
                                v[14], v[15]);
        // The results are gathered into one flag, so a failure is reported once, with the number
        // of the input.
        bool ok = true;
        for (int i = 0; i < 9; ++i)
            ok = ok && fme[i] == float(v[i]);
        for (int i = 0; i < 16; ++i)
            ok = ok && m4.m[i / 4][i % 4] == float(v[i]);
        const K3DFloatQuaternion q(K3DQuaternion(v[0], v[1], v[2], v[3]));
        const K3DFloatVector4 v4(K3DVector4(v[0], v[1], v[2], v[3]));
        const K3DFloatVector4 vw(K3DVector(v[0], v[1], v[2]), v[3]);
        // The quaternion is stored as w, x, y, z and is copied in that order, so its w ends up in
        // the vector's x, and its z in the vector's w.
        const K3DFloatVector4 fromQ(q);
        K3DFloatVector f3;
        f3 = K3DVector(v[0], v[1], v[2]);
        auto rounded = [&](float a, float b, float c, float e) {
            // The comparison is exact: a value rounded twice or taken from the wrong place would
            // generally differ from float(v[i]).
            return a == float(v[0]) && b == float(v[1]) && c == float(v[2]) && e == float(v[3]);
        };
        ok = ok && rounded(q.w, q.x, q.y, q.z) && rounded(v4.x, v4.y, v4.z, v4.w) && rounded(vw.x, vw.y, vw.z, vw.w) &&
             rounded(fromQ.x, fromQ.y, fromQ.z, fromQ.w);
        ok = ok && f3 == K3DFloatVector(float(v[0]), float(v[1]), float(v[2]));
        // The way back from vector to quaternion must also follow storage order, giving q again.
        ok = ok && K3DFloatQuaternion(v4) == q;
        const K3DQuaternion wq = q;
        const K3DVector4 wv = v4;
        ok = ok && wq.w == q.w && wq.z == q.z && wv.x == v4.x && wv.w == v4.w;
        ASSERT_TRUE(ok) << "input " << n;
    }
}

} // namespace
