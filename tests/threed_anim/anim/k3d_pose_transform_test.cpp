// The pose transform's split, rebuild and blend, the joint's track
// compaction and direction helper, and the pose writers' string pool.
#include "threed/anim/k3d_pose_records.h"
#include "threed/anim/k3d_pose_transform.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

using KovaraGL::K3DPoseJoint;

namespace {

// Elements are numbered along the rows, so a failure at element 5 means m12. A tolerance of 0 asks
// for equal values, and a NaN on either side fails at any tolerance.
void ExpectMatrixNear(const K3DMatrix &expected, const K3DMatrix &actual, double tolerance, const char *pszCase)
{
    const double e[9] = {expected.m00, expected.m01, expected.m02, expected.m10, expected.m11,
                         expected.m12, expected.m20, expected.m21, expected.m22};
    const double a[9] = {actual.m00, actual.m01, actual.m02, actual.m10, actual.m11,
                         actual.m12, actual.m20, actual.m21, actual.m22};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(e[i], a[i], tolerance) << pszCase << " element " << i;
}

// The matrix is given row by row and acts on column vectors: at 90 degrees m01 is -1 and m10 is 1,
// so the x axis goes to the y axis.
K3DMatrix TurnZ(double degrees)
{
    const double r = degrees * 3.14159265358979323846 / 180;
    return K3DMatrix(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
}

// The first two columns, (1, 0, 0) and (0.5, 1, 0), have the dot product 0.5. A rotation times a
// scale per axis has perpendicular columns, so no such pair can stand for this matrix.
const K3DMatrix kSheared(1, 0.5, 0, 0, 1, 0, 0, 0, 1);

TEST(PoseTransform, SplitsScaleAndRotation)
{
    K3DPoseTransform p;
    // A transform that has been given no matrix must already be usable as a rigid one with the
    // identity rotation.
    EXPECT_EQ(1, p.m_rigid);
    EXPECT_EQ(1, p.m_rotation.w);

    // A uniformly scaled rotation: rigid, rebuilt from its parts.
    const K3DMatrix scaled = TurnZ(30) * 2.5;
    p.FromMatrix(scaled);
    EXPECT_TRUE(p.m_rigid);
    // The scale is the length of a column: the first one is 2.5 x (cos 30, sin 30, 0), which has
    // length 2.5.
    EXPECT_NEAR(2.5, p.m_scale.x, 1e-12);
    EXPECT_NEAR(2.5, p.m_scale.z, 1e-12);
    K3DMatrix back;
    p.ToMatrix(back);
    ExpectMatrixNear(scaled, back, 1e-12, "scaled rotation");
    K3DMatrix unscaled;
    p.GetUnscaledMatrix(unscaled);
    ExpectMatrixNear(TurnZ(30), unscaled, 1e-12, "unscaled");

    // A zero column: scale 0 for its axis, the column used as it is.
    K3DMatrix flat = TurnZ(30);
    // The vector scales the columns, so column 1 becomes zero and column 2 becomes (0, 0, 3).
    flat.MagnifyByVector(K3DVector(1, 0, 3));
    p.FromMatrix(flat);
    EXPECT_EQ(0, p.m_scale.y);
    EXPECT_FALSE(p.m_rigid);
    // Dividing column 1 by its length of 0 would give NaN, so it has to come back as zeros. Column
    // 2 is divided by its length 3, which brings m22 back to 1.
    p.GetUnscaledMatrix(unscaled);
    EXPECT_EQ(0, unscaled.m01);
    EXPECT_EQ(0, unscaled.m11);
    EXPECT_NEAR(1, unscaled.m22, 1e-15);

    // A shear is not rigid: ToMatrix answers the matrix as given.
    p.FromMatrix(kSheared);
    EXPECT_FALSE(p.m_rigid);
    p.ToMatrix(back);
    // Tolerance 0, because the stored matrix must come back unchanged. A rebuild from rotation and
    // scale would lose the 0.5 in m01.
    ExpectMatrixNear(kSheared, back, 0, "sheared");
}

// One bad element spoils the lengths and products a split is made from. FromMatrix must then fall
// back to the identity rotation and unit scale and clear m_rigid, so that later blends do not
// spread the bad value through those parts.
TEST(PoseTransform, NonFiniteMatrixStaysUsable)
{
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double bad : values)
    {
        K3DMatrix m = TurnZ(40);
        m.m12 = bad;
        K3DPoseTransform p;
        p.FromMatrix(m);
        EXPECT_FALSE(p.m_rigid);
        EXPECT_EQ(1, p.m_rotation.w);
        // One sum covers all three parts for NaN, since a NaN in any of them makes the sum NaN,
        // which does not equal 0.
        EXPECT_EQ(0, p.m_rotation.x + p.m_rotation.y + p.m_rotation.z);
        EXPECT_EQ(1, p.m_scale.x);
        EXPECT_EQ(1, p.m_scale.y);
        EXPECT_EQ(1, p.m_scale.z);
        K3DMatrix back;
        p.ToMatrix(back);
        // The given matrix is still kept as it was. m12 could not be compared this way, because a
        // NaN is not equal even to itself.
        EXPECT_EQ(m.m00, back.m00);
        // A blend with a sound transform keeps a finite rotation and scale.
        K3DPoseTransform sound, blend;
        sound.FromMatrix(TurnZ(10));
        K3DPoseTransform::Interpolate(blend, 0.5, p, sound);
        EXPECT_TRUE(std::isfinite(blend.m_rotation.w) && std::isfinite(blend.m_rotation.z));
        EXPECT_TRUE(std::isfinite(blend.m_scale.y));
    }
}

// The table fixes how the flag is chosen. Close to an end (0.005 or 0.995) the result takes that
// end's flag, so sheared to turned is rigid at 0.995 although one operand is not. At 0.5 the
// sheared operand makes the result not rigid, while two rigid operands keep it rigid.
TEST(PoseTransform, InterpolationFlagsAndEnds)
{
    K3DPoseTransform sheared, turned, sheared2;
    sheared.FromMatrix(kSheared);
    K3DMatrix other = TurnZ(60);
    // The first two columns of this factor have the dot product 0.25, which is what makes the
    // second operand a shear too; the z scale of 2 alone would not.
    other *= K3DMatrix(1, 0, 0, 0.25, 1, 0, 0, 0, 2);
    sheared2.FromMatrix(other);
    turned.FromMatrix(TurnZ(90));
    // The expected flags below hold only if the operands really have these flags, so the test
    // stops here otherwise.
    ASSERT_FALSE(sheared.m_rigid);
    ASSERT_FALSE(sheared2.m_rigid);
    ASSERT_TRUE(turned.m_rigid);
    const struct
    {
        const K3DPoseTransform *pFrom, *pTo;
        double t;
        int rigid;
    } cases[] = {
        {&sheared, &sheared2, 0, 0},   {&sheared, &sheared2, 0.5, 0}, {&sheared, &sheared2, 1, 0},
        {&sheared, &turned, 0, 0},     {&sheared, &turned, 0.005, 0}, {&sheared, &turned, 0.5, 0},
        {&sheared, &turned, 0.995, 1}, {&sheared, &turned, 1, 1},     {&turned, &sheared, 0.005, 1},
        {&turned, &sheared, 0.995, 0}, {&turned, &turned, 0.5, 1},
    };
    for (const auto &c : cases)
    {
        K3DPoseTransform out;
        K3DPoseTransform::Interpolate(out, c.t, *c.pFrom, *c.pTo);
        EXPECT_EQ(c.rigid, out.m_rigid) << "t = " << c.t;
        if (c.t == 0)
            ExpectMatrixNear(c.pFrom->m_matrix, out.m_matrix, 1e-12, "t = 0");
        if (c.t == 1)
            ExpectMatrixNear(c.pTo->m_matrix, out.m_matrix, 1e-12, "t = 1");
    }
    // The target may be one of the operands.
    K3DPoseTransform expected, alias = sheared;
    K3DPoseTransform::Interpolate(expected, 0.3, sheared, sheared2);
    // The output is also the first operand. If Interpolate stored a part of the result before it
    // had read all of that operand, the two results would differ; the same inputs must give the
    // same matrix, hence tolerance 0.
    K3DPoseTransform::Interpolate(alias, 0.3, alias, sheared2);
    ExpectMatrixNear(expected.m_matrix, alias.m_matrix, 0, "aliased");
}

TEST(PoseJointHelpers, CompactTracks)
{
    // One matrix frame always folds: scale, rotation and offset over w.
    K3DPoseJoint single;
    // Offsets stand in the fourth column and w is 2. Divided by w, the frame is the identity with
    // the offset (2, 3, 4), so the zoom folds to 1 and not to 2.
    K4DFloatMatrix frame(2, 0, 0, 4, 0, 2, 0, 6, 0, 0, 2, 8, 0, 0, 0, 2);
    single.m_matrixTrack.Add(frame);
    single.CompactTracks();
    EXPECT_EQ(0u, single.m_matrixTrack.GetLength());
    EXPECT_NEAR(1, single.m_zoom.x, 1e-12);
    EXPECT_NEAR(1, single.m_rotation.w, 1e-12);
    EXPECT_EQ(2, single.m_offset.x);
    EXPECT_EQ(4, single.m_offset.z);

    // Frames differing in one float are kept.
    K3DPoseJoint differing;
    differing.m_matrixTrack.Add(frame);
    // A difference of 1e-30 is far below the tolerance of the other tracks, so this pair shows
    // that matrix frames must match exactly to fold.
    frame.m[3][1] = 1e-30f;
    differing.m_matrixTrack.Add(frame);
    differing.CompactTracks();
    EXPECT_EQ(2u, differing.m_matrixTrack.GetLength());

    // The two steps enclose the tolerance of the rotation, offset and zoom tracks: values 2e-8
    // apart keep both frames, values 5e-9 apart fold into the static value. The zoom changes
    // downwards, so the sign of the difference must not matter.
    const struct
    {
        double step;
        uint32_t kept;
    } steps[] = {{2e-8, 2}, {5e-9, 0}};
    for (const auto &s : steps)
    {
        K3DPoseJoint joint;
        joint.m_rotationTrack.Add(K3DQuaternion(0.5, 0.5, 0.5, 0.5));
        joint.m_rotationTrack.Add(K3DQuaternion(0.5, 0.5, 0.5, 0.5 + s.step));
        joint.m_offsetTrack.Add(K3DVector(1, 2, 3));
        joint.m_offsetTrack.Add(K3DVector(1 + s.step, 2, 3));
        joint.m_zoomTrack.Add(K3DVector(3, 2, 1));
        joint.m_zoomTrack.Add(K3DVector(3, 2, 1 - s.step));
        joint.CompactTracks();
        EXPECT_EQ(s.kept, joint.m_rotationTrack.GetLength()) << s.step;
        EXPECT_EQ(s.kept, joint.m_offsetTrack.GetLength()) << s.step;
        EXPECT_EQ(s.kept, joint.m_zoomTrack.GetLength()) << s.step;
        if (s.kept == 0)
        {
            // The static value is that of the first frame. The second frame's rotation z is 0.5 +
            // 5e-9 and its offset x is 1 + 5e-9, and the exact comparisons would reject both.
            EXPECT_EQ(0.5, joint.m_rotation.z);
            EXPECT_EQ(1, joint.m_offset.x);
            EXPECT_EQ(3, joint.m_zoom.x);
        }
    }
    // Physics blends: the next float after 0.25 (about 3e-8 above) is
    // kept, an equal pair folds.
    K3DPoseJoint blend;
    blend.m_physBlendTrack.Add(0.25f);
    blend.m_physBlendTrack.Add(std::nextafter(0.25f, 1.0f));
    blend.CompactTracks();
    EXPECT_EQ(2u, blend.m_physBlendTrack.GetLength());
    blend.m_physBlendTrack.SetAt(1, 0.25f);
    blend.CompactTracks();
    EXPECT_EQ(0u, blend.m_physBlendTrack.GetLength());
    EXPECT_EQ(0.25, blend.m_physBlend);
}

TEST(PoseJointHelpers, RotationFromDirection)
{
    // The handles include lengths other than 1, such as (0, 0, 3), and the direction has length
    // 1.3: only where they point may count, not how long they are.
    const K3DVector handles[] = {K3DVector(0, 1, 0), K3DVector(1, 2, -0.5), K3DVector(0, 0, 3)};
    const K3DVector direction(0.3, -0.4, 1.2);
    for (const K3DVector &h : handles)
    {
        K3DPoseJoint joint;
        joint.m_boneHandle = h;
        joint.SetRotationFromDirection(direction);
        K3DMatrix r0;
        joint.m_rotation.ToMatrix(r0);
        // V turns the direction onto the handle's.
        K3DVector d = direction;
        d.Normalize();
        r0.Transform(d);
        K3DVector hn = h;
        hn.Normalize();
        EXPECT_NEAR(hn.x, d.x, 1e-12);
        EXPECT_NEAR(hn.y, d.y, 1e-12);
        EXPECT_NEAR(hn.z, d.z, 1e-12);
        // The Z turn comes after it, about the handle.
        joint.m_zRotation = 35;
        // The second call must replace the first rotation, not add to it. The expected value is
        // the Z turn times the r0 of the first call, and the left factor acts last on a column
        // vector.
        joint.SetRotationFromDirection(direction);
        K3DMatrix r, z;
        joint.m_rotation.ToMatrix(r);
        const double a = 35 * 3.14159265358979323846 / 180;
        z.RotateOnVectorOf(h, std::sin(a), std::cos(a));
        ExpectMatrixNear(z * r0, r, 1e-12, "turned");
    }
}

// An index is the place in order of adding, and adding a known string answers its old index
// without growing the pool. Whole strings are compared: "hips" gets its own entry after "hip", and
// "hi" is not found although two entries begin with it.
TEST(PoseStringPool, FindsAndAdds)
{
    K3DPoseStringPool pool;
    EXPECT_EQ(-1, pool.StringPoolFind(L"hip"));
    // Null is not found while the pool lacks an empty string; it gets no index of its own before
    // it is added.
    EXPECT_EQ(-1, pool.StringPoolFind(nullptr));
    EXPECT_EQ(0, pool.StringPoolAdd(L"hip"));
    EXPECT_EQ(1, pool.StringPoolAdd(L"hips"));
    EXPECT_EQ(0, pool.StringPoolAdd(L"hip"));
    EXPECT_EQ(2u, pool.GetLength());
    // Null is the empty string, both ways.
    EXPECT_EQ(2, pool.StringPoolAdd(nullptr));
    EXPECT_EQ(2, pool.StringPoolFind(L""));
    EXPECT_EQ(2, pool.StringPoolAdd(L""));
    EXPECT_EQ(3u, pool.GetLength());
    EXPECT_EQ(1, pool.StringPoolFind(L"hips"));
    EXPECT_EQ(-1, pool.StringPoolFind(L"hi"));
}

} // namespace
