// The 3D math types' edge cases, as one table: degenerate inputs of
// normalising, inverting, the direction and camera operations, the
// quaternion conversions and interpolation, equality, and the tiny vectors
// whose reciprocal length overflows.
#include "tests/threed/k3d_test_support.h"

#include <functional>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace {

// Runs a table of named checks, each a lambda that builds its own degenerate inputs and compares
// the result with a value known in advance. Most cases go through the double and the float types
// in turn, with exact comparison where the result must come out unrounded and a tolerance
// elsewhere. ExpectMatrix and ExpectZero build on Distance, Elements and MatrixOf from the support
// header, which let one set of nine numbers serve the different matrix types. The cases share only
// constants, so their order does not matter.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct EdgeCase
{
    const char *name;
    std::function<void()> check;
};

// The default tolerance of 0 demands an exact match. A NaN distance fails as well, because it is
// not less than or equal to anything.
void ExpectMatrix(const K3DMatrix &m, const std::array<double, 9> &e, double tolerance = 0)
{
    EXPECT_LE(Distance(m, MatrixOf<K3DMatrix>(e)), tolerance);
}

// -0 passes as zero here, since == does not tell the two apart.
template <class M> void ExpectZero(const M &m)
{
    for (double e : Elements(m))
        EXPECT_EQ(e, 0.0);
}

// A matrix with no special structure, to see that an operation leaves it as
// it was.
const std::array<double, 9> kGeneral = {0.3, -1.2, 2.5, 0.7, 0.1, -0.4, 1.9, 0.6, -2.2};

const EdgeCase kEdgeCases[] = {
    {"zero vectors stay zero when normalised",
     [] {
         // Dividing by a length of 0 would give NaN, which these comparisons would reject.
         K3DVector v;
         v.Normalize();
         EXPECT_EQ(VectorDistance(v, 0, 0, 0), 0.0);
         EXPECT_EQ(VectorDistance(K3DVector().GetNormalized(), 0, 0, 0), 0.0);
         K3DFloatVector f;
         f.Normalize();
         EXPECT_TRUE(f == K3DFloatVector(0, 0, 0));
         EXPECT_TRUE(K3DFloatVector().GetNormalized() == K3DFloatVector(0, 0, 0));
     }},
    {"a quaternion of norm below 1e-10 is left unchanged",
     [] {
         // The norm is sqrt(25 + 9 + 4) × 1e-11, about 6.2e-11. Exact comparison shows that the
         // elements were not even scaled by a rounded 1.
         K3DQuaternion q(5e-11, -3e-11, 0, 2e-11);
         q.Normalize();
         EXPECT_EQ(q.w, 5e-11);
         EXPECT_EQ(q.x, -3e-11);
         EXPECT_EQ(q.z, 2e-11);
         const K3DFloatQuaternion small(5e-11f, 0, -3e-11f, 0);
         K3DFloatQuaternion f = small;
         f.Normalize();
         EXPECT_TRUE(f == small);
     }},
    {"the inverse of a singular matrix is the zero matrix",
     [] {
         // Rank 2: the third row is the sum of the first two.
         const std::array<double, 9> singular = {1, 2, 3, 4, 5, 6, 5, 7, 9};
         // The target starts with other values, so the zeros must have been written by InverseOf
         // and not been there before.
         K3DMatrix d = MatrixOf<K3DMatrix>(kGeneral);
         d.InverseOf(MatrixOf<K3DMatrix>(singular));
         ExpectZero(d);
         ExpectZero(MatrixOf<K3DMatrix>(singular).Inverse());
         K3DFloatMatrix f = MatrixOf<K3DFloatMatrix>(kGeneral);
         // The padding float is not part of the matrix: InverseOf must leave it alone, and
         // ExpectZero passes with 7 in it because Elements does not include it.
         f.pad0 = 7;
         f.InverseOf(MatrixOf<K3DFloatMatrix>(singular));
         ExpectZero(f);
         EXPECT_EQ(f.pad0, 7.0f);
         ExpectZero(MatrixOf<K3DPackedFloatMatrix>(singular).Inverse());
         // Too small for single precision: 1/det overflows float.
         ExpectZero(MatrixOf<K3DPackedFloatMatrix>({1e-13, 0, 0, 0, 1e-13, 0, 0, 0, 1e-13}).Inverse());
         // The second group of four values is twice the first, so the determinant is 0.
         K4DFloatMatrix m4(1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 1, 0);
         K4DFloatMatrix i4(K4DFloatMatrix::inverseOf, m4);
         EXPECT_TRUE(i4 == K4DFloatMatrix());
     }},
    {"the inverse of the identity is the identity",
     [] {
         ExpectMatrix(Identity<K3DMatrix>().Inverse(), IdentityElements());
         EXPECT_EQ(Distance(Identity<K3DFloatMatrix>().Inverse(), Identity<K3DMatrix>()), 0.0);
         EXPECT_TRUE(Identity<K3DPackedFloatMatrix>().Inverse() == Identity<K3DPackedFloatMatrix>());
         const K4DFloatMatrix i4(1, 1, 1, 1);
         EXPECT_TRUE(K4DFloatMatrix(K4DFloatMatrix::inverseOf, i4) == i4);
     }},
    {"InverseOf a matrix into itself gives its inverse",
     [] {
         K3DMatrix d = MatrixOf<K3DMatrix>(kGeneral);
         // Source and target are one object: the elements needed for later results must be read
         // before they are overwritten.
         d.InverseOf(d);
         ExpectMatrix(d, Elements(MatrixOf<K3DMatrix>(kGeneral).Inverse()));
         K3DPackedFloatMatrix p = MatrixOf<K3DPackedFloatMatrix>(kGeneral);
         p.InverseOf(p);
         EXPECT_TRUE(p == MatrixOf<K3DPackedFloatMatrix>(kGeneral).Inverse());
         K4DFloatMatrix m4(1, 2, 0, 1, 0, 3, 1, 0, 2, 0, 4, 1, 0, 1, 0, 5);
         // The expected inverse has to be taken before the next call replaces m4.
         const K4DFloatMatrix i4(K4DFloatMatrix::inverseOf, m4);
         m4.InverseOf(m4);
         EXPECT_TRUE(m4 == i4);
     }},
    {"RotateToDirection along +Z leaves the matrix unchanged",
     [] {
         // A matrix without structure is used because multiplying it by a rotation that is only
         // nearly the identity would show. The length of 5 must not matter either.
         K3DMatrix m = MatrixOf<K3DMatrix>(kGeneral);
         m.RotateToDirection(K3DVector(0, 0, 5));
         ExpectMatrix(m, kGeneral);
         K3DPackedFloatMatrix f = MatrixOf<K3DPackedFloatMatrix>(kGeneral);
         f.RotateToDirection(K3DFloatVector(0, 0, 5));
         EXPECT_TRUE(f == MatrixOf<K3DPackedFloatMatrix>(kGeneral));
     }},
    {"RotateToDirection along -Z is the half turn about Y",
     [] {
         K3DMatrix m = Identity<K3DMatrix>();
         m.RotateToDirection(K3DVector(0, 0, -1));
         // A half turn about X would also take Z to -Z; the exact elements pin the choice of Y,
         // which leaves the middle 1 in place.
         ExpectMatrix(m, {-1, 0, 0, 0, 1, 0, 0, 0, -1});
         K3DPackedFloatMatrix f = Identity<K3DPackedFloatMatrix>();
         f.RotateToDirection(K3DFloatVector(0, 0, -1));
         EXPECT_TRUE(f == K3DPackedFloatMatrix(-1, 1, -1));
     }},
    {"RotateToDirection along Y applies only the X step",
     [] {
         K3DMatrix m = Identity<K3DMatrix>();
         m.RotateToDirection(K3DVector(0, 3, 0));
         // The x and z parts of the direction are both 0, so there is no angle to turn about Y.
         // The third row is the unit direction (0, 1, 0).
         ExpectMatrix(m, {1, 0, 0, 0, 0, -1, 0, 1, 0});
         K3DPackedFloatMatrix f = Identity<K3DPackedFloatMatrix>();
         f.RotateToDirection(K3DFloatVector(0, 3, 0));
         EXPECT_TRUE(f == K3DPackedFloatMatrix(1, 0, 0, 0, 0, -1, 0, 1, 0));
     }},
    {"VectorRotationOf a vector onto itself is the identity",
     [] {
         const K3DVector v(1, -2, 0.5);
         // The cross product of equal vectors is 0 and gives no axis. The old contents must still
         // be replaced, by the identity.
         K3DMatrix m = MatrixOf<K3DMatrix>(kGeneral);
         m.VectorRotationOf(v, v);
         ExpectMatrix(m, IdentityElements());
         K3DPackedFloatMatrix f;
         f.VectorRotationOf(K3DFloatVector(1, -2, 0.5f), K3DFloatVector(1, -2, 0.5f));
         EXPECT_TRUE(f == Identity<K3DPackedFloatMatrix>());
     }},
    {"VectorRotationOf a vector onto its opposite is a half turn",
     [] {
         const K3DVector v(1, -2, 0.5);
         K3DMatrix m;
         // For opposite vectors any axis perpendicular to them will do, so the case checks what
         // holds for all of them: v goes to -v, the determinant is 1 and two turns cancel.
         // Comparing elements would tie it to one choice of axis.
         m.VectorRotationOf(v, K3DVector(-1, 2, -0.5));
         K3DVector r;
         m.TransformVector(r, v);
         EXPECT_LT(VectorDistance(r, -1, 2, -0.5), 1e-14);
         EXPECT_NEAR(m.Determinant(), 1.0, 1e-14);
         // A half turn is its own inverse.
         EXPECT_LT(Distance(m * m, Identity<K3DMatrix>()), 1e-14);
         K3DPackedFloatMatrix f;
         f.VectorRotationOf(K3DFloatVector(1, -2, 0.5f), K3DFloatVector(-1, 2, -0.5f));
         K3DFloatVector g(1, -2, 0.5f);
         f.TransformVector(g);
         EXPECT_LT(VectorDistance(g, -1, 2, -0.5), 1e-6);
     }},
    {"VectorRotationOf X onto Y maps X onto Y",
     [] {
         K3DMatrix m;
         m.VectorRotationOf(K3DVector(1, 0, 0), K3DVector(0, 1, 0));
         K3DVector r(1, 0, 0);
         // TransformVector multiplies the matrix by a column: X picks the first column, (0, 1, 0).
         // The form with one argument changes the vector in place.
         m.TransformVector(r);
         EXPECT_LT(VectorDistance(r, 0, 1, 0), 1e-15);
         ExpectMatrix(m, {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1e-15);
     }},
    {"VectorRotationOf two float directions parallel within rounding is a rotation",
     [] {
         // Their cross product is rounding noise above the parallel test:
         // its axis is no normal of theirs.
         const K3DFloatVector u(3.1f, -7.3f, 5.9f), w(3.1f, -7.3f, std::nextafter(5.9f, 6.0f));
         K3DFloatMatrix f;
         f.VectorRotationOf(u, w);
         // Widening to double keeps the sums below free of further float rounding, so the
         // tolerance measures the matrix alone.
         const K3DMatrix m = f;
         const double e[3][3] = {{m.m00, m.m01, m.m02}, {m.m10, m.m11, m.m12}, {m.m20, m.m21, m.m22}};
         for (int i = 0; i < 3; ++i)
             for (int j = 0; j < 3; ++j)
                 EXPECT_NEAR(i == j ? 1.0 : 0.0, e[0][i] * e[0][j] + e[1][i] * e[1][j] + e[2][i] * e[2][j], 1e-6)
                     << i << j;
         K3DFloatVector g = u;
         f.TransformVector(g);
         // The tolerance is wider than above because the vector is about 9.9 long and the error
         // grows with it.
         EXPECT_LT(VectorDistance(g, w.x, w.y, w.z), 1e-5);
     }},
    {"MagnifyOnVectorOf with a zero vector leaves the matrix as it was",
     [] {
         K3DMatrix m = MatrixOf<K3DMatrix>(kGeneral);
         m.MagnifyOnVectorOf(K3DVector(), 3);
         ExpectMatrix(m, kGeneral);
         K3DPackedFloatMatrix f = MatrixOf<K3DPackedFloatMatrix>(kGeneral);
         // The float form gets a vector that is not quite zero: a length of 1e-9 must still count
         // as having no direction.
         f.MagnifyOnVectorOf(K3DFloatVector(0, 1e-9f, 0), 3);
         EXPECT_TRUE(f == MatrixOf<K3DPackedFloatMatrix>(kGeneral));
     }},
    {"CameraAngleOf straight ahead with top -Y is the identity and returns the view",
     [] {
         K3DMatrix m = MatrixOf<K3DMatrix>(kGeneral);
         // The first point minus the second is (0, 0, 7), straight along +Z, so no turn is needed.
         // The result is the second argument.
         const K3DVector r = m.CameraAngleOf(K3DVector(1, 2, 10), K3DVector(1, 2, 3), K3DVector(0, -1, 0));
         ExpectMatrix(m, IdentityElements());
         EXPECT_EQ(VectorDistance(r, 1, 2, 3), 0.0);
         K3DPackedFloatMatrix f;
         const K3DFloatVector g =
             f.CameraAngleOf(K3DFloatVector(1, 2, 10), K3DFloatVector(1, 2, 3), K3DFloatVector(0, -1, 0));
         EXPECT_TRUE(f == Identity<K3DPackedFloatMatrix>());
         EXPECT_TRUE(g == K3DFloatVector(1, 2, 3));
     }},
    {"FromMatrix of the identity and of the half turn about X",
     [] {
         const K3DQuaternion q(Identity<K3DMatrix>());
         EXPECT_TRUE(q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0);
         // The trace is 1 - 1 - 1 = -1, so w is 0 and the axis cannot be had by dividing by w; it
         // has to come from the diagonal.
         const K3DQuaternion h(MatrixOf<K3DMatrix>({1, 0, 0, 0, -1, 0, 0, 0, -1}));
         EXPECT_TRUE(h.w == 0 && h.x == 1 && h.y == 0 && h.z == 0);
         K3DFloatQuaternion f;
         f.FromMatrix(Identity<K3DFloatMatrix>());
         EXPECT_TRUE(f == K3DFloatQuaternion(1, 0, 0, 0));
         f.FromMatrix(K3DFloatMatrix(1, -1, -1));
         EXPECT_TRUE(f == K3DFloatQuaternion(0, 1, 0, 0));
     }},
    {"FromMatrix of a half turn about a tilted axis gives that half turn back",
     [] {
         // The trace of such a matrix is -1 only up to rounding, so w comes
         // out as a few 1e-9 (double) or 1e-4 (float) instead of 0.
         const K3DVector axes[] = {{0.2, 0.1, 0.97}, {0.51, 0.034, 0.86}, {-0.3, 0.9, 0.1}, {0.6, -0.7, 0.5}};
         for (const K3DVector &axis : axes)
         {
             K3DQuaternion h(0, axis.x, axis.y, axis.z);
             // The axes are only roughly of unit length (the squares of the first add up to
             // 0.9909), and the comparison below needs a unit quaternion.
             h.Normalize();
             const K3DMatrix r(h);
             const K3DQuaternion q(r);
             // q and -q are the same rotation, so the absolute value of the inner product is
             // compared with 1 and either sign is accepted.
             EXPECT_NEAR(std::fabs(q.w * h.w + q.x * h.x + q.y * h.y + q.z * h.z), 1.0, 1e-15);
             const K3DFloatQuaternion fh(h);
             K3DFloatMatrix fr;
             fh.ToMatrix(fr);
             K3DFloatQuaternion f;
             f.FromMatrix(fr);
             EXPECT_NEAR(std::fabs(f.InnerProduct(fh)), 1.0, 1e-6);
         }
     }},
    {"Slerp between opposite quaternions returns q0 itself",
     [] {
         // q1 is -q0, which is the same rotation, so there is no way to travel and t = 0.3 changes
         // nothing, not even by rounding.
         const K3DQuaternion q0(0.5, 0.5, -0.5, 0.5), q1(-0.5, -0.5, 0.5, -0.5);
         K3DQuaternion q;
         q.Slerp(q0, q1, 0.3);
         EXPECT_TRUE(q.w == q0.w && q.x == q0.x && q.y == q0.y && q.z == q0.z);
         K3DFloatQuaternion f;
         f.Slerp(K3DFloatQuaternion(q0), K3DFloatQuaternion(q1), 0.3);
         EXPECT_TRUE(f == K3DFloatQuaternion(q0));
     }},
    {"Slerp at t = 0 flips q0 when q0.q1 < 0, and reaches q1 at t = 1",
     [] {
         // The inner product is 0.8 × -0.6 = -0.48. The sign of q0 is the one that flips, so the
         // path starts at (-0.8, -0.6, 0, 0) and ends at q1 with its own sign.
         const K3DQuaternion q0(0.8, 0.6, 0, 0), q1(-0.6, 0, 0.8, 0);
         K3DQuaternion q;
         q.Slerp(q0, q1, 0);
         EXPECT_NEAR(q.w, -0.8, 1e-15);
         EXPECT_NEAR(q.x, -0.6, 1e-15);
         // q1 is passed at twice its length and still comes out at unit length.
         q.Slerp(q0, q1 * 2.0, 1);
         EXPECT_NEAR(q.w, -0.6, 1e-15);
         EXPECT_NEAR(q.y, 0.8, 1e-15);
         K3DFloatQuaternion f;
         f.Slerp(K3DFloatQuaternion(q0), K3DFloatQuaternion(q1), 0);
         EXPECT_NEAR(f.w, -0.8, 1e-6);
         EXPECT_NEAR(f.x, -0.6, 1e-6);
     }},
    {"GetRodriguesRotation of the identity gives axis X and angle 0",
     [] {
         // The axis is preset to show that it is written even though a rotation by 0 has none of
         // its own.
         K3DFloatVector axis(5, 5, 5);
         EXPECT_EQ(K3DFloatQuaternion(1, 0, 0, 0).GetRodriguesRotation(axis), 0.0f);
         EXPECT_TRUE(axis == K3DFloatVector(1, 0, 0));
     }},
    {"GetRodriguesRotation with a scalar part beyond -1 gives axis X and angle 0, not NaN",
     [] {
         K3DFloatVector axis(5, 5, 5);
         // An arc cosine of -2 would be NaN, so the out-of-range scalar part must be caught before
         // that.
         EXPECT_EQ(K3DFloatQuaternion(-2, 0, 0, 0).GetRodriguesRotation(axis), 0.0f);
         EXPECT_TRUE(axis == K3DFloatVector(1, 0, 0));
     }},
    {"equality treats -0 as +0 and NaN as unequal",
     [] {
         const float n = float(kNaN);
         // Comparing bytes would get both rules wrong: -0 and +0 differ in their bits, while a NaN
         // can have the same bits as another.
         EXPECT_TRUE(K3DFloatVector(-0.0f, 1, 0) == K3DFloatVector(0.0f, 1, 0));
         EXPECT_FALSE(K3DFloatVector(n, 1, 0) == K3DFloatVector(n, 1, 0));
         EXPECT_TRUE(K3DFloatQuaternion(-0.0f, 0, 0, 1) == K3DFloatQuaternion(0.0f, 0, 0, 1));
         EXPECT_FALSE(K3DFloatQuaternion(1, 0, 0, n) == K3DFloatQuaternion(1, 0, 0, n));
         EXPECT_TRUE(K3DPackedFloatMatrix(-0.0f, 1, 1) == K3DPackedFloatMatrix(0.0f, 1, 1));
         EXPECT_FALSE(K3DPackedFloatMatrix(1, n, 1) == K3DPackedFloatMatrix(1, n, 1));
         EXPECT_TRUE(K4DFloatMatrix(-0.0, 1, 1, 1) == K4DFloatMatrix(0.0, 1, 1, 1));
         EXPECT_FALSE(K4DFloatMatrix(1, 1, 1, n) == K4DFloatMatrix(1, 1, 1, n));
         // This type is tested through !=, so the expectations are reversed.
         EXPECT_FALSE(K2DFloatVector(-0.0f, 2) != K2DFloatVector(0.0f, 2));
         EXPECT_TRUE(K2DFloatVector(1, n) != K2DFloatVector(1, n));
         EXPECT_TRUE(K2DFloatVector(1, 2) != K2DFloatVector(1, 3));
     }},
    {"tiny non-zero vectors still normalise to unit length",
     [] {
         // Their squares underflow (float below about 1e-19, double below
         // about 1e-154): the length would come out 0 or inexact.
         K3DFloatVector f(3e-40f, -4e-40f, 0);
         f.Normalize();
         EXPECT_NEAR(f.x, 0.6, 1e-6);
         EXPECT_NEAR(f.y, -0.8, 1e-6);
         EXPECT_EQ(f.z, 0.0f);
         // 1e-45f is stored as the smallest positive float, and the result must still be exactly
         // 1.
         EXPECT_TRUE(K3DFloatVector(0, 1e-45f, 0).GetNormalized() == K3DFloatVector(0, 1, 0));
         // The squares, near 4e-40, do not vanish in float but keep only part of their digits, so
         // the length would come out inexact.
         EXPECT_NEAR(K3DFloatVector(2e-20f, 2e-20f, 1e-20f).GetNormalized().Length(), 1.0, 1e-7);
         K3DVector d(0, 3e-310, -4e-310);
         d.Normalize();
         EXPECT_NEAR(d.y, 0.6, 1e-15);
         EXPECT_NEAR(d.z, -0.8, 1e-15);
         EXPECT_EQ(K3DVector(5e-324, 0, 0).GetNormalized().x, 1.0);
         EXPECT_NEAR(K3DVector(1e-160, -1e-160, 1e-160).GetNormalized().Length(), 1.0, 1e-15);
         // Any other vector keeps the multiplication by the rounded
         // reciprocal of the length, bit for bit.
         K3DFloatVector h(3, 4, 12);
         h.Normalize();
         // The length is sqrt(9 + 16 + 144) = 13. Dividing by 13 directly could differ in the last
         // bit from multiplying by the rounded reciprocal, and the exact comparison would notice.
         const float r = float(1.0 / 13.0);
         EXPECT_TRUE(h == K3DFloatVector(3 * r, 4 * r, 12 * r));
         // The square, 1e-36, is still a normal float, so this vector lies just on the ordinary
         // side. The expected value repeats the steps: square in float, root and reciprocal in
         // double, then round to float.
         K3DFloatVector k(1e-18f, 0, 0);
         k.Normalize();
         EXPECT_EQ(k.x, 1e-18f * float(1.0 / std::sqrt(double(1e-18f * 1e-18f))));
     }},
    {"the inverse of a zero quaternion is the zero quaternion",
     [] {
         // The output starts with non-zero values, so the zeros must be written by Inverse.
         K3DFloatQuaternion q(1, 2, 3, 4);
         K3DFloatQuaternion().Inverse(q);
         EXPECT_TRUE(q == K3DFloatQuaternion());
         // A norm of 5e-11 counts as zero; dividing by its square would multiply the elements by
         // 4e20.
         K3DFloatQuaternion(0, 5e-11f, 0, 0).Inverse(q);
         EXPECT_TRUE(q == K3DFloatQuaternion());
         // A unit quaternion gives its conjugate.
         K3DFloatQuaternion(0.6f, 0, -0.8f, 0).Inverse(q);
         EXPECT_NEAR(q.w, 0.6, 1e-6);
         EXPECT_NEAR(q.y, 0.8, 1e-6);
     }},
};

TEST(K3DMathEdgeCases, Table)
{
    for (const EdgeCase &edge : kEdgeCases)
    {
        // The lambdas check alike, so a failure is told apart by the case's name that the trace
        // adds.
        SCOPED_TRACE(edge.name);
        edge.check();
    }
}

} // namespace
