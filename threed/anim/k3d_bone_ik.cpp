// The bone inverse kinematics: a chain of bone spaces is turned, two joints
// at a time from the effector upward, so that the effector point of the
// last bone reaches a target, then the last bone turns toward the target
// orientation.  Everything works on the local matrices, in model space.
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/math/k3d_quaternion.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

const double s_pi = 3.14159265358979323846;

K3DVector Minus(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

K3DVector Plus(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DVector Scaled(const K3DVector &a, double s)
{
    return K3DVector(a.x * s, a.y * s, a.z * s);
}

// v without its component along the unit vector n.
K3DVector Across(const K3DVector &v, const K3DVector &n)
{
    return Minus(v, Scaled(n, n.InnerProduct(v)));
}

// m x v + p.
K3DVector Place(const K3DMatrix &m, const K3DVector &p, const K3DVector &v)
{
    K3DVector q;
    m.TransformVector(q, v);
    return Plus(q, p);
}

K3DMatrix RotationMatrix(const K3DQuaternion &q)
{
    K3DMatrix m;
    q.ToMatrix(m);
    return m;
}

// The rotation q (whose turn swings the unit handle h through `bent`)
// taken back along the slerp from the identity until h swings through
// `limit` only.  A turn of angle phi about the unit axis a swings h through
// f(phi) with cos f = (a.h)^2 + (1 - (a.h)^2) cos phi, which is less than
// phi unless the axis is square to h: the share of the turn kept comes
// from solving f(phi) = limit, not from limit / bent.  Without a handle
// (or a turn about it) there is no swing to solve for, and the share is
// limit / bent.
K3DQuaternion CutToLimit(K3DQuaternion q, const K3DVector &h, double limit, double bent)
{
    if (q.w < 0)
        q = q * -1.0;
    double share = limit / bent;
    const double angle = 2 * std::acos(std::min(1.0, q.w));
    K3DVector axis(q.x, q.y, q.z);
    const double length = axis.Length();
    if (h.InnerProduct(h) > 0.5 && length > 1e-12 && angle > 1e-12)
    {
        axis *= 1 / length;
        const double along = axis.InnerProduct(h);
        const double across = 1 - along * along;
        if (across > 1e-12)
        {
            const double c = (std::cos(limit) - along * along) / across;
            share = std::acos(std::max(-1.0, std::min(1.0, c))) / angle;
        }
    }
    K3DQuaternion cut;
    cut.Slerp(K3DQuaternion(1, 0, 0, 0), q, std::max(0.0, std::min(1.0, share)));
    return cut;
}

} // namespace

double K3DModelBoneSpace::GetLimitCosine() const
{
    if (m_ik.flags & K3DBoneIKParameter::flagMaxBent)
        return std::cos(m_ik.maxBent * (s_pi / 180.0));
    return -1.0;
}

void K3DModelBoneSpace::SetModelMatrix(const K3DMatrix &model)
{
    K3DModelBoneSpace *pParent = GetParentBone();
    if (pParent == nullptr)
    {
        SetLocalMatrix(model);
        return;
    }
    K3DMatrix m;
    K3DVector p;
    pParent->GetModelTransform(m, p);
    SetLocalMatrix(m.Inverse() * model);
}

bool K3DModelBoneSpace::ApplyJointMatrix(double limitCos, const K3DMatrix &model)
{
    SetModelMatrix(model);
    // A zero handle stays zero, so k is 0 and the limit test below decides
    // on a right angle.
    const K3DVector h = m_vHandle.GetNormalized();
    K3DVector t;
    m_matLocal.TransformVector(t, h);
    t.Normalize();
    const double k = h.InnerProduct(t);
    if (!(limitCos > k && k < 0.99999))
        return true;
    K3DQuaternion q;
    q.FromMatrix(m_matLocal);
    const double limit = std::acos(std::max(-1.0, std::min(1.0, limitCos)));
    SetLocalMatrix(RotationMatrix(CutToLimit(q, h, limit, std::acos(std::max(-1.0, std::min(1.0, k))))));
    return false;
}

K3DMatrix K3DModelBoneSpace::TwistToward(const K3DMatrix &target, const K3DMatrix &m, const K3DVector &axis,
                                         double weight)
{
    if (weight <= 0.01)
        return m;
    K3DMatrix d(1, 1, 1);
    d.RotateToDirection(axis);
    const K3DMatrix a = d * m;
    const K3DMatrix g = d * target;
    double x1 = a.m00 + a.m11, y1 = a.m10 - a.m01;
    double x2 = g.m00 + g.m11, y2 = g.m10 - g.m01;
    const double l1 = std::sqrt(x1 * x1 + y1 * y1), l2 = std::sqrt(x2 * x2 + y2 * y2);
    // Without a clear twist about the axis (the matrix turns it far away)
    // there is nothing to follow.
    if (l1 < 0.25 || l2 < 0.25)
        return m;
    x1 /= l1;
    y1 /= l1;
    x2 /= l2;
    y2 /= l2;
    double c = x1 * x2 + y1 * y2;
    double s = x1 * y2 - y1 * x2;
    if (weight < 1)
    {
        const bool fNegative = s < 0;
        c = 1 - (1 - c) * weight;
        s = std::sqrt(std::max(0.0, 1 - c * c));
        if (fNegative)
            s = -s;
    }
    const K3DMatrix rz(c, -s, 0, s, c, 0, 0, 0, 1);
    return d.Inverse() * rz * d * m;
}

bool K3DModelBoneSpace::AimJointAt(const K3DVector &from, const K3DVector &to, const K3DMatrix &targetMatrix,
                                   double limitCos, double twist)
{
    K3DMatrix m;
    K3DVector p;
    GetModelTransform(m, p);
    const K3DVector u = Minus(from, p), v = Minus(to, p);
    // A zero u or v (the point or the target on the joint) gives the
    // identity rotation.
    K3DMatrix r;
    r.VectorRotationOf(u, v);
    return ApplyJointMatrix(limitCos, TwistToward(targetMatrix, r * m, v, twist));
}

bool K3DModelBoneSpace::AimChildAt(K3DModelBoneSpace *pChild, const K3DVector &to, const K3DMatrix &targetMatrix,
                                   double limitCos, double twist)
{
    K3DMatrix m;
    K3DVector p;
    pChild->GetModelTransform(m, p);
    return AimJointAt(p, to, targetMatrix, limitCos, twist);
}

bool K3DModelBoneSpace::SolveTwoJoints(const K3DVector &target, const K3DMatrix &targetMatrix, const K3DVector &e,
                                       K3DModelBoneSpace *pJoint, double a, double b)
{
    const double cJ = pJoint->GetLimitCosine();
    const double fold = 1 - 2 * pJoint->m_ik.weight * a;
    K3DMatrix jm;
    K3DVector jp;
    pJoint->GetModelTransform(jm, jp);
    K3DModelBoneSpace *pUpper = pJoint->GetParentBone();
    if (pUpper == nullptr)
    {
        // The top joint swings its own tip (joint + matrix x handle) toward
        // the target: the handle stands for that point.
        pJoint->AimJointAt(Place(jm, jp, pJoint->m_vHandle), target, targetMatrix, cJ, b);
        return true;
    }
    K3DMatrix um;
    K3DVector up;
    pUpper->GetModelTransform(um, up);
    const double cU = pUpper->GetLimitCosine();
    const double a1 = Minus(jp, up).Length();
    const double l = Minus(e, jp).Length();
    const double h = Minus(target, up).Length();
    // Out of reach, or the target on the upper joint where the triangle has
    // no side to divide by: both joints point at the target.
    if (h >= a1 + l || h < 1e-10)
    {
        pUpper->AimChildAt(pJoint, target, targetMatrix, cU, 0);
        pJoint->AimChildAt(this, target, targetMatrix, cJ, b);
        return false;
    }
    double q = (l * l - a1 * a1 - h * h) / (-2 * h);
    double r = std::sqrt(std::max(a1 * a1 - q * q, 0.0));
    bool fClamped = false;
    if (h < std::max(a1, l) && q < a1 * fold)
    {
        q = std::min(a1, l) * fold;
        r = std::sqrt(std::max(a1 * a1 - q * q, 0.0));
        fClamped = true;
    }
    const K3DVector s = Minus(target, up).GetNormalized();
    K3DVector pole;
    const float *n = pJoint->m_ik.bendDir;
    if ((pJoint->m_ik.flags & K3DBoneIKParameter::flagBendDirection) &&
        (double)n[0] * n[0] + (double)n[1] * n[1] + (double)n[2] * n[2] > 1e-7)
        pole = K3DVector(n[0], n[1], n[2]);
    else
    {
        const K3DVector v = Across(Minus(jp, up), s);
        pole = v.InnerProduct(v) < 1e-8 ? K3DVector(-um.m02, -um.m12, -um.m22) : Scaled(v, -1);
    }
    K3DVector bend;
    TwistToward(targetMatrix, um, Minus(target, up), b).TransformVector(bend, pole);
    const K3DVector d = Across(bend, s).GetNormalized();
    const K3DVector middle = Minus(Plus(up, Scaled(s, q)), Scaled(d, r));
    const bool fUpper = pUpper->AimJointAt(jp, middle, targetMatrix, cU, 0);
    // The effector moved with the upper joint.
    K3DMatrix um2;
    K3DVector up2;
    pUpper->GetModelTransform(um2, up2);
    K3DVector local;
    um.Inverse().TransformVector(local, Minus(e, up));
    const bool fJoint = pJoint->AimJointAt(Place(um2, up2, local), target, targetMatrix, cJ, b);
    return !fClamped && fUpper && fJoint;
}

void K3DModelBoneSpace::FinishEffector(double tipWeight, const K3DMatrix &targetMatrix)
{
    if (tipWeight <= 0)
        return;
    K3DMatrix d = targetMatrix;
    K3DModelBoneSpace *pParent = GetParentBone();
    if (pParent != nullptr)
    {
        K3DMatrix m;
        K3DVector p;
        pParent->GetModelTransform(m, p);
        d = m.Inverse() * targetMatrix;
    }
    K3DQuaternion q0, q1, q;
    q0.FromMatrix(m_matLocal);
    q1.FromMatrix(d);
    q.Slerp(q0, q1, tipWeight);
    SetLocalMatrix(RotationMatrix(q));
}

void K3DModelBoneSpace::SolveIK(const K3DVector &target, const K3DMatrix &targetMatrix, const K3DVector &effectorOffset,
                                uint32_t jointCount, double ikWeight, double gimbalWeight, double tipWeight)
{
    // No chain is deeper than a walk up a bone tree climbs.
    jointCount = std::min(jointCount, k3dMaxBoneDepth);
    auto effector = [&]() {
        K3DMatrix m;
        K3DVector p;
        GetModelTransform(m, p);
        return Place(m, p, effectorOffset);
    };

    // Joints whose child asks for it first turn about the child's bend
    // direction, so that the chain bends in the plane toward the target.
    K3DModelBoneSpace *pChild = this;
    K3DModelBoneSpace *pJoint = GetParentBone();
    for (uint32_t links = 0; pJoint != nullptr && links < jointCount; ++links)
    {
        const float *n = pChild->m_ik.bendDir;
        K3DVector axis(n[0], n[1], n[2]);
        if ((pChild->m_ik.flags & K3DBoneIKParameter::flagParentAxis) && axis.InnerProduct(axis) > 1e-7)
        {
            K3DMatrix jm;
            K3DVector jp;
            pJoint->GetModelTransform(jm, jp);
            axis.Normalize();
            K3DMatrix r;
            r.VectorRotationOf(Across(Minus(effector(), jp), axis), Across(Minus(target, jp), axis));
            pJoint->ApplyJointMatrix(pJoint->GetLimitCosine(), r * jm);
        }
        if (pJoint->m_ik.flags & K3DBoneIKParameter::flagTerminate)
            break;
        pChild = pJoint;
        pJoint = pJoint->GetParentBone();
    }

    for (int pass = 0; pass < 2; ++pass)
    {
        double a = ikWeight, b = gimbalWeight;
        pJoint = GetParentBone();
        for (uint32_t k = 0; pJoint != nullptr && k < jointCount; ++k)
        {
            if (pJoint->m_flags & flagTrackPosition)
                break;
            if (SolveTwoJoints(target, targetMatrix, effector(), pJoint, a, b))
            {
                FinishEffector(tipWeight, targetMatrix);
                return;
            }
            if (pJoint->m_ik.flags & K3DBoneIKParameter::flagTerminate)
                break;
            a *= ikWeight;
            b *= gimbalWeight;
            pJoint = pJoint->GetParentBone();
        }
    }
    FinishEffector(tipWeight, targetMatrix);
}

} // namespace KovaraGL
