// The bone space's spring simulation: one step swings the simulated tip
// under the motion of the bone's base (inertia), a stretch spring, a
// bending spring back to the handle, damping, length and angle limits and
// the scene's contact query, and turns the bone towards the tip.
//
// Frames: the tip T lives in the base frame B (the parent's axes); the
// velocity is kept in the scene's axes and expressed in the bone's own
// axes W = B · (local rotation) while the springs act, then returned with
// W.  The tip's scene position is the bone's origin (the base transform
// applied to the local position) plus B · T.
#include "threed/mesh_edit/k3d_bone_serializer.h"

#include "threed/scene/k3d_collider.h"
#include "threed/scene/k3d_scene.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

K3DVector Scaled(const K3DVector &v, double s)
{
    return K3DVector(v.x * s, v.y * s, v.z * s);
}

K3DVector Sum(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DVector Difference(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

K3DVector Applied(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}

// The shortest rotation that turns a into b (both non-zero); the identity
// when either is zero, a half turn about a perpendicular axis when they
// point apart.
K3DQuaternion RotationBetween(const K3DVector &a, const K3DVector &b)
{
    const double la = a.Length(), lb = b.Length();
    if (!(la > 0) || !(lb > 0))
        return K3DQuaternion(1, 0, 0, 0);
    const K3DVector u = Scaled(a, 1 / la), v = Scaled(b, 1 / lb);
    const double c = u.InnerProduct(v);
    K3DVector axis;
    u.ExteriorProduct(axis, v);
    if (c < -1 + 1e-12)
    {
        // Any axis perpendicular to u.
        K3DVector other = std::fabs(u.x) < 0.9 ? K3DVector(1, 0, 0) : K3DVector(0, 1, 0);
        u.ExteriorProduct(axis, other);
        axis.Normalize();
        return K3DQuaternion(0, axis.x, axis.y, axis.z);
    }
    K3DQuaternion q(1 + c, axis.x, axis.y, axis.z);
    q.Normalize();
    return q;
}

} // namespace

// The state a step works on: the base transform, the frames and the
// stretch spring's direction and push, which the parent's reaction reuses.
struct K3DBoneSerializer::PhysicsStep
{
    const K3DMatrix &B;
    const K3DVector &P;
    double dt;
    double k;
    double l0;
    K3DVector vLocal;
    K3DMatrix W;
    K3DMatrix Winv;
    K3DVector u;
    double push;
};

void K3DBoneSerializer::StepPhysics(const K3DMatrix &matBase, const K3DVector &vBase, K3DScene *pScene, double dt)
{
    if (!(dt > 0))
        return;
    PhysicsStep step{matBase,     vBase,       dt,          60.0 * dt,   m_boneHandle.Length(),
                     K3DVector(), K3DMatrix(), K3DMatrix(), K3DVector(), 0.0};
    step.vLocal = m_pSpace != nullptr ? m_pSpace->GetLocalPosition() : K3DVector();
    if (m_physicsReady == 0)
        StartPhysics(matBase, vBase);
    ApplyInertia(step);
    ApplyStretchSpring(step);
    ApplyParentReaction(step);
    ApplyBendingSpring(step);
    MoveTip(step);
    if (m_contactCount > 0)
        --m_contactCount;
    if (pScene != nullptr)
        CollideTip(step, pScene);
    LimitTipAngle();
    // The bone turns towards the tip.
    m_physicsRotation = RotationBetween(m_boneHandle, m_tip);
    ApplyTransform();
}

void K3DBoneSerializer::StartPhysics(const K3DMatrix &matBase, const K3DVector &vBase)
{
    // A fresh state starts at rest on the handle.
    m_tip = m_boneHandle;
    m_velocity = K3DVector();
    m_inertia = K3DVector();
    m_contactNormal = K3DVector(0, 0, 1);
    m_prevBaseMatrix = matBase;
    m_prevBasePosition = vBase;
    m_contactCount = 0;
    m_physicsReady = 1;
}

void K3DBoneSerializer::ApplyInertia(PhysicsStep &step)
{
    // Where the tip point would be under the last and the current base
    // transform; the change of that motion pushes the tip.
    const K3DVector vPoint = Sum(step.vLocal, m_tip);
    const K3DVector vPrevious = Sum(Applied(m_prevBaseMatrix, vPoint), m_prevBasePosition);
    const K3DVector vCurrent = Sum(Applied(step.B, vPoint), step.P);
    const K3DVector I = Scaled(Difference(vPrevious, vCurrent), 1 / step.dt);
    m_velocity = Sum(m_velocity, Scaled(Difference(I, m_inertia), m_physics.effect));
    m_inertia = I;
    m_prevBaseMatrix = step.B;
    m_prevBasePosition = step.P;
    // The springs act in the bone's own axes.
    const K3DMatrix matLocal = m_pSpace != nullptr ? m_pSpace->GetLocalMatrix() : K3DMatrix(1, 1, 1);
    step.W = step.B * matLocal;
    step.Winv.InverseOf(step.W);
    m_velocity = Applied(step.Winv, m_velocity);
}

void K3DBoneSerializer::ApplyStretchSpring(PhysicsStep &step)
{
    const double l0 = step.l0;
    const double l = m_tip.Length();
    step.u = K3DVector();
    if (l > 0)
        step.u = Scaled(m_tip, 1 / l);
    else if (l0 > 0)
        step.u = Scaled(m_boneHandle, 1 / l0);
    // Shorter than the rest length: the shrink limit and stiffness; else
    // the stretch limit and stiffness.
    const bool bShort = l < l0;
    const double d = l0 * (bShort ? m_physics.min_stretch : m_physics.max_stretch);
    const double stiffness = step.k * (bShort ? m_physics.shrinkable : m_physics.elasticity);
    if ((bShort && l <= d) || (!bShort && l >= d))
    {
        m_tip = Scaled(step.u, d);
        step.push = (l0 - d) * stiffness;
    }
    else
        step.push = (l0 - l) * stiffness;
    m_velocity = Sum(m_velocity, Scaled(step.u, step.push));
}

void K3DBoneSerializer::ApplyParentReaction(PhysicsStep &step)
{
    K3DBoneSerializer *pParent =
        m_pSpace != nullptr ? KSystem::TypedCast<K3DBoneSerializer>(m_pSpace->GetParentSpace()) : nullptr;
    if (pParent == nullptr)
        return;
    double loss = m_physics.effect * 0.5;
    if (pParent->m_contactCount > 0)
        loss *= std::pow(m_physics.frictional_resistance, step.k);
    pParent->m_velocity = Difference(pParent->m_velocity, Scaled(Applied(step.B, Scaled(step.u, step.push)), loss));
}

void K3DBoneSerializer::ApplyBendingSpring(PhysicsStep &step)
{
    const double damping = std::pow(1 - m_physics.attenuation, step.dt);
    const double c = damping * std::min(0.99, std::max(0.0, m_physics.hardness)) * step.k;
    m_velocity = Difference(m_velocity, Scaled(Difference(m_tip, m_boneHandle), c / step.dt));
    // Back to the scene's axes, damped.
    m_velocity = Scaled(Applied(step.W, m_velocity), damping);
}

void K3DBoneSerializer::MoveTip(PhysicsStep &step)
{
    m_tip = Sum(m_tip, Applied(step.Winv, Scaled(m_velocity, step.dt)));
    // The length stays within the shrink and stretch limits (a zero tip
    // stays zero).
    const double l = m_tip.Length();
    const double lMin = step.l0 * m_physics.min_stretch, lMax = step.l0 * m_physics.max_stretch;
    if (l < lMin && l > 0)
        m_tip = Scaled(m_tip, lMin / l);
    else if (l > lMax)
        m_tip = Scaled(m_tip, lMax / l);
}

void K3DBoneSerializer::CollideTip(PhysicsStep &step, K3DScene *pScene)
{
    const double r = m_physics.collision_radius;
    const K3DVector vOrigin = Sum(Applied(step.B, step.vLocal), step.P);
    const K3DVector vTip = Sum(vOrigin, Applied(step.B, m_tip));
    K3DCollisionHitInfo hit;
    // The mask names the classes to leave out, from bit 22 up.
    if (m_physics.ex_flags1 != 0)
        hit.nExclude = (uint64_t)(m_physics.ex_flags1 & 0x3FFFFFu) << 22;
    if (!pScene->HitTestSphere(vTip, (float)r, hit))
        return;
    K3DVector n(hit.vNormal.x, hit.vNormal.y, hit.vNormal.z);
    n.Normalize();
    const K3DVector C(hit.vPoint.x, hit.vPoint.y, hit.vPoint.z);
    K3DMatrix Binv;
    Binv.InverseOf(step.B);
    K3DVector vNew = Applied(Binv, Difference(Sum(C, Scaled(n, r)), vOrigin));
    vNew.Normalize();
    vNew = Scaled(vNew, m_tip.Length());
    const K3DVector D = Difference(vNew, m_tip);
    m_tip = vNew;
    const double q = std::max(-m_velocity.InnerProduct(n), 0.0);
    const double friction = std::pow(m_physics.frictional_resistance, step.k);
    m_velocity = Scaled(Sum(m_velocity, Scaled(n, q)), friction);
    m_velocity = Sum(m_velocity, Scaled(Applied(step.B, D), m_physics.effect / step.dt * friction));
    m_contactCount = 4;
    m_contactNormal = n;
}

void K3DBoneSerializer::LimitTipAngle()
{
    // A tip outside the cone of half angle φ = 180 − θ about the handle is
    // turned back onto it (θ = 180 keeps the tip on the handle, θ = 0 sets
    // no limit).
    const double theta = m_physics.limited_angle;
    const double lt = m_tip.Length();
    if (!(theta > 0) || !(lt > 0))
        return;
    const double phi = (180.0 - theta) * 3.14159265358979323846 / 180.0;
    const double l0 = m_boneHandle.Length();
    const K3DVector h = l0 > 0 ? Scaled(m_boneHandle, 1 / l0) : m_boneHandle;
    const K3DVector t = Scaled(m_tip, 1 / lt);
    const double ht = h.InnerProduct(t);
    if (!(ht < std::cos(phi)))
        return;
    K3DVector p = Difference(t, Scaled(h, ht));
    if (!(p.Length() > 0))
    {
        const K3DVector other = std::fabs(h.x) < 0.9 ? K3DVector(1, 0, 0) : K3DVector(0, 1, 0);
        h.ExteriorProduct(p, other);
    }
    p.Normalize();
    m_tip = Scaled(Sum(Scaled(p, std::sin(phi)), Scaled(h, std::cos(phi))), lt);
}

} // namespace KovaraGL
