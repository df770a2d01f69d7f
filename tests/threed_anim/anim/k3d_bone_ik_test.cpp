// The bone inverse kinematics on small chains: reaching, stretching out of
// reach, the bend limit, the walk's stops, the pre-pass, the twist and the
// degenerate joints (nothing may turn NaN).
#include "tests/threed_anim/support/bone_tree.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>

using namespace KovaraGL;
using bone_test::BoneTree;

namespace {

const K3DMatrix kIdentity(1, 1, 1);
const double kPi = 3.14159265358979323846;

K3DVector Diff(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

K3DVector Position(K3DModelBoneSpace *pBone)
{
    K3DMatrix m;
    K3DVector p;
    pBone->GetModelTransform(m, p);
    return p;
}

K3DMatrix Matrix(K3DModelBoneSpace *pBone)
{
    K3DMatrix m;
    K3DVector p;
    pBone->GetModelTransform(m, p);
    return m;
}

double Angle(const K3DVector &a, const K3DVector &b)
{
    K3DVector c;
    a.ExteriorProduct(c, b);
    return std::atan2(c.Length(), a.InnerProduct(b));
}

bool Finite(const K3DMatrix &m)
{
    const double e[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (double v : e)
        if (!std::isfinite(v))
            return false;
    return true;
}

K3DMatrix TurnZ(double degrees)
{
    const double r = degrees * kPi / 180;
    return K3DMatrix(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
}

// V (top) -> U -> J -> B, one unit apart along x; each handle points at its
// child.
struct Chain
{
    BoneTree tree;
    K3DModelBoneSpace *v, *u, *j, *b;
    Chain()
    {
        v = tree.Add();
        u = tree.Add(v);
        j = tree.Add(u);
        b = tree.Add(j);
        for (K3DModelBoneSpace *p : {u, j, b})
            p->SetLocalPosition(K3DVector(1, 0, 0));
        for (K3DModelBoneSpace *p : {v, u, j, b})
            p->SetHandle(K3DVector(1, 0, 0));
    }
};

} // namespace

TEST(BoneIK, ReachesATargetWithinReach)
{
    const K3DVector targets[] = {{1.9, 1.2, 0.3}, {2.2, -0.4, 0.7}, {1.5, 1.1, -0.9}};
    for (const K3DVector &target : targets)
    {
        Chain c;
        c.b->SolveIK(target, kIdentity, K3DVector(), 1, 1.0, 0.0, 0.0);
        EXPECT_LT(Diff(Position(c.b), target).Length(), 1e-6) << target.x;
        // Only the two joints moved.
        EXPECT_EQ(kIdentity.m01, c.v->GetLocalMatrix().m01);
    }
}

TEST(BoneIK, OutOfReachStretchesTowardTheTargetAndWalksOn)
{
    Chain c;
    const K3DVector target(3, 4, 1);
    c.b->SolveIK(target, kIdentity, K3DVector(), 2, 1.0, 0.0, 0.0);
    for (K3DModelBoneSpace *pJoint : {c.v, c.u, c.j})
    {
        K3DModelBoneSpace *pChild = static_cast<K3DModelBoneSpace *>(pJoint->GetSpaceAt(0));
        const K3DVector p = Position(pJoint);
        EXPECT_LT(Angle(Diff(Position(pChild), p), Diff(target, p)), 1e-9);
    }
    // The walk reached the joint above the first pair.
    EXPECT_NE(0.0, c.v->GetLocalMatrix().m10);
}

TEST(BoneIK, BendLimitCutsAlongTheSlerp)
{
    // Folding back toward U needs far more than 90 degrees at J.
    for (bool fLimit : {false, true})
    {
        Chain c;
        if (fLimit)
        {
            K3DBoneIKParameter ik;
            ik.flags = K3DBoneIKParameter::flagMaxBent;
            ik.maxBent = 90;
            c.j->SetIKParameter(ik);
        }
        c.b->SolveIK(K3DVector(1.2, 0.3, 0), kIdentity, K3DVector(), 1, 1.0, 0.0, 0.0);
        K3DVector turned;
        c.j->GetLocalMatrix().TransformVector(turned, c.j->GetHandle());
        const double degrees = Angle(c.j->GetHandle(), turned) * 180 / kPi;
        if (fLimit)
            EXPECT_NEAR(90, degrees, 1e-6);
        else
            EXPECT_GT(degrees, 120);
        EXPECT_NEAR(1.0, c.j->GetLocalMatrix().Determinant(), 1e-9);
    }
}

TEST(BoneIK, BendLimitHoldsForAnyRotationAxis)
{
    // Turns whose axis is not square to the handle: the handle swings
    // through less than the turn's angle, so the cut is found on the
    // swing, not on the angle.
    struct Case
    {
        double axis[3];
        double degrees;
        float maxBent;
    } const cases[] = {
        {{1, 0, 1}, 170, 60}, {{1, 0, 1}, 100, 45}, {{0.3, 1, 0.2}, 150, 90},
        {{0, 0, 1}, 150, 90}, {{2, 1, 0}, 179, 30},
    };
    for (const Case &k : cases)
    {
        Chain c;
        K3DBoneIKParameter ik;
        ik.flags = K3DBoneIKParameter::flagMaxBent;
        ik.maxBent = k.maxBent;
        c.j->SetIKParameter(ik);
        K3DVector axis(k.axis[0], k.axis[1], k.axis[2]);
        axis.Normalize();
        const double r = k.degrees * kPi / 180;
        K3DMatrix turn;
        turn.RotateOnVectorOf(axis, std::sin(r), std::cos(r));
        EXPECT_FALSE(c.j->ApplyJointMatrix(c.j->GetLimitCosine(), turn));
        K3DVector turned;
        c.j->GetLocalMatrix().TransformVector(turned, c.j->GetHandle());
        EXPECT_NEAR(k.maxBent, Angle(c.j->GetHandle(), turned) * 180 / kPi, 1e-6) << k.degrees;
        // Still a turn about the same axis.
        K3DVector kept;
        c.j->GetLocalMatrix().TransformVector(kept, axis);
        EXPECT_LT(Diff(kept, axis).Length(), 1e-7) << k.degrees;
    }
}

TEST(BoneIK, WalkStopsAndEffectorOnlyRuns)
{
    struct Case
    {
        const char *name;
        uint32_t jointCount;
        uint32_t jFlags;
        uint32_t jIKFlags;
        bool uMoves, vMoves;
    } const cases[] = {
        {"no joints", 0, 0, 0, false, false},
        {"track position on the first joint", 3, K3DModelBoneSpace::flagTrackPosition, 0, false, false},
        {"terminate after the first joint", 3, 0, K3DBoneIKParameter::flagTerminate, true, false},
        {"free walk", 3, 0, 0, true, true},
    };
    for (const Case &k : cases)
    {
        Chain c;
        c.j->SetFlags(k.jFlags);
        K3DBoneIKParameter ik;
        ik.flags = k.jIKFlags;
        c.j->SetIKParameter(ik);
        const K3DMatrix tip = TurnZ(30);
        c.b->SolveIK(K3DVector(2, 5, 0), tip, K3DVector(), k.jointCount, 1.0, 0.0, 1.0);
        EXPECT_EQ(k.uMoves, c.u->GetLocalMatrix().m10 != 0) << k.name;
        EXPECT_EQ(k.vMoves, c.v->GetLocalMatrix().m10 != 0) << k.name;
        // The effector takes the target orientation in every case.
        const K3DMatrix m = Matrix(c.b);
        EXPECT_NEAR(tip.m10, m.m10, 1e-12) << k.name;
        EXPECT_NEAR(tip.m00, m.m00, 1e-12) << k.name;
    }
}

TEST(BoneIK, PrePassTurnsTheParentAboutTheBendDirection)
{
    Chain c;
    // The main walk stops at J at once, so only the pre-pass turns it.
    c.j->SetFlags(K3DModelBoneSpace::flagTrackPosition);
    K3DBoneIKParameter ik;
    ik.flags = K3DBoneIKParameter::flagParentAxis;
    ik.bendDir[0] = 0.3f;
    ik.bendDir[1] = 0.2f;
    ik.bendDir[2] = 1.0f;
    c.b->SetIKParameter(ik);
    const K3DVector offset(0.5, 0.5, 0.25);
    const K3DMatrix before = Matrix(c.j);
    const K3DVector target(1.5, 2, 0.5);
    c.b->SolveIK(target, kIdentity, offset, 1, 1.0, 0.0, 0.0);
    K3DVector n(0.3f, 0.2f, 1.0f);
    n.Normalize();
    // The turn J took is about n ...
    K3DVector turned;
    (Matrix(c.j) * before.Inverse()).TransformVector(turned, n);
    EXPECT_LT(Diff(turned, n).Length(), 1e-12);
    // ... and brings the effector's side view onto the target's.
    K3DMatrix bm;
    K3DVector bp;
    c.b->GetModelTransform(bm, bp);
    K3DVector e;
    bm.TransformVector(e, offset);
    e = K3DVector(e.x + bp.x, e.y + bp.y, e.z + bp.z);
    auto across = [&](const K3DVector &v) {
        const K3DVector w = Diff(v, Position(c.j));
        const double d = w.InnerProduct(n);
        return K3DVector(w.x - n.x * d, w.y - n.y * d, w.z - n.z * d);
    };
    EXPECT_LT(Angle(across(e), across(target)), 1e-9);
    EXPECT_EQ(kIdentity.m01, c.u->GetLocalMatrix().m01);
}

TEST(BoneIK, TwistFollowsTheGimbalWeight)
{
    const K3DVector axis(0.2, 0.3, 1);
    K3DMatrix d(1, 1, 1);
    d.RotateToDirection(axis);
    // The twist angle about the axis, as the pair the solver reads.
    auto twist = [&](const K3DMatrix &m) {
        const K3DMatrix a = d * m;
        return std::atan2(a.m10 - a.m01, a.m00 + a.m11);
    };
    const K3DMatrix m = d.Inverse() * TurnZ(10) * d;
    const K3DMatrix target = d.Inverse() * TurnZ(70) * d;
    const K3DMatrix kept = K3DModelBoneSpace::TwistToward(target, m, axis, 0.01);
    EXPECT_EQ(0, std::memcmp(&m, &kept, sizeof m));
    EXPECT_NEAR(twist(target), twist(K3DModelBoneSpace::TwistToward(target, m, axis, 1.0)), 1e-12);
    // Partly: the cosine of the turn is blended, 1 - (1 - cos 60) w.
    const double turn = twist(K3DModelBoneSpace::TwistToward(target, m, axis, 0.5)) - twist(m);
    EXPECT_NEAR(1 - (1 - std::cos(60 * kPi / 180)) * 0.5, std::cos(turn), 1e-12);
    EXPECT_GT(turn, 0);
}

TEST(BoneIK, DegenerateJointsStayFinite)
{
    // The target on the upper joint: no triangle to solve.
    {
        Chain c;
        const K3DVector target = Position(c.u);
        EXPECT_FALSE(c.b->SolveTwoJoints(target, kIdentity, Position(c.b), c.j, 1.0, 1.0));
        for (K3DModelBoneSpace *p : {c.v, c.u, c.j, c.b})
            EXPECT_TRUE(Finite(p->GetLocalMatrix()));
        c.b->SolveIK(target, kIdentity, K3DVector(), 3, 1.0, 1.0, 1.0);
        for (K3DModelBoneSpace *p : {c.v, c.u, c.j, c.b})
            EXPECT_TRUE(Finite(p->GetLocalMatrix()));
    }
    // The point or the target on the joint: no turn.
    {
        Chain c;
        c.j->SetLocalMatrix(TurnZ(20));
        EXPECT_TRUE(c.j->AimJointAt(Position(c.j), K3DVector(5, 5, 5), kIdentity, -1, 0.0));
        EXPECT_NEAR(TurnZ(20).m10, c.j->GetLocalMatrix().m10, 1e-15);
        EXPECT_TRUE(c.j->AimJointAt(K3DVector(5, 5, 5), Position(c.j), kIdentity, -1, 1.0));
        EXPECT_TRUE(Finite(c.j->GetLocalMatrix()));
    }
    // A zero handle measures no bend (k = 0): a 90-degree limit takes the
    // cut (to the whole rotation), no limit keeps the matrix as it is.
    for (double maxBent : {90.0, 180.0})
    {
        Chain c;
        c.j->SetHandle(K3DVector());
        K3DBoneIKParameter ik;
        ik.flags = K3DBoneIKParameter::flagMaxBent;
        ik.maxBent = (float)maxBent;
        c.j->SetIKParameter(ik);
        EXPECT_EQ(maxBent == 180.0, c.j->ApplyJointMatrix(c.j->GetLimitCosine(), TurnZ(40)));
        EXPECT_TRUE(Finite(c.j->GetLocalMatrix()));
        EXPECT_NEAR(std::sin(40 * kPi / 180), c.j->GetLocalMatrix().m10, 1e-12);
    }
}

TEST(BoneIK, TopJointAimsFromItsTip)
{
    BoneTree tree;
    K3DModelBoneSpace *pTop = tree.Add();
    K3DModelBoneSpace *pTip = tree.Add(pTop);
    pTop->SetLocalPosition(K3DVector(3, 1, 0));
    pTop->SetLocalMatrix(TurnZ(15));
    pTop->SetHandle(K3DVector(1, 0.5, 0));
    pTip->SetLocalPosition(K3DVector(1, 0.5, 0));
    const K3DVector target(-2, 4, 1);
    pTip->SolveIK(target, kIdentity, K3DVector(), 1, 1.0, 0.0, 0.0);
    K3DVector tip;
    Matrix(pTop).TransformVector(tip, pTop->GetHandle());
    EXPECT_LT(Angle(tip, Diff(target, Position(pTop))), 1e-9);
    EXPECT_LT(Angle(Diff(Position(pTip), Position(pTop)), Diff(target, Position(pTop))), 1e-9);
}
