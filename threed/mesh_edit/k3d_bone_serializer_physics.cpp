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

void K3DBoneSerializer::StepPhysics(const K3DMatrix &matBase, const K3DVector &vBase, K3DScene *pScene, double dt)
{
    if (!(dt > 0))
        return;
    const double k = 60.0 * dt;
    const double a = m_physics.attenuation, s = m_physics.shrinkable, e = m_physics.elasticity;
    const double lo = m_physics.min_stretch, hi = m_physics.max_stretch, h = m_physics.hardness;
    const double f = m_physics.effect, theta = m_physics.limited_angle, r = m_physics.collision_radius;
    const double mu = m_physics.frictional_resistance;
    const K3DVector H = m_boneHandle;
    const double l0 = H.Length();
    const K3DVector vLocal = m_pSpace != nullptr ? m_pSpace->GetLocalPosition() : K3DVector();

    // 1. A fresh state starts at rest on the handle.
    if (m_physicsReady == 0)
    {
        m_tip = H;
        m_velocity = K3DVector();
        m_inertia = K3DVector();
        m_contactNormal = K3DVector(0, 0, 1);
        m_prevBaseMatrix = matBase;
        m_prevBasePosition = vBase;
        m_contactCount = 0;
        m_physicsReady = 1;
    }
    K3DVector &T = m_tip;
    K3DVector &V = m_velocity;

    // 2. Inertia: where the tip point would be under the last and the
    // current base transform.
    const K3DVector vPoint = Sum(vLocal, T);
    const K3DVector vPrevious = Sum(Applied(m_prevBaseMatrix, vPoint), m_prevBasePosition);
    const K3DVector vCurrent = Sum(Applied(matBase, vPoint), vBase);
    const K3DVector I = Scaled(Difference(vPrevious, vCurrent), 1 / dt);
    V = Sum(V, Scaled(Difference(I, m_inertia), f));
    m_inertia = I;
    m_prevBaseMatrix = matBase;
    m_prevBasePosition = vBase;
    const K3DMatrix matLocal = m_pSpace != nullptr ? m_pSpace->GetLocalMatrix() : K3DMatrix(1, 1, 1);
    const K3DMatrix W = matBase * matLocal;
    K3DMatrix Winv;
    Winv.InverseOf(W);
    V = Applied(Winv, V);

    // 3. Stretch spring along the tip.
    double l = T.Length();
    K3DVector u;
    if (l > 0)
        u = Scaled(T, 1 / l);
    else if (l0 > 0)
        u = Scaled(H, 1 / l0);
    double d, stiffness;
    if (l < l0)
    {
        d = l0 * lo;
        stiffness = k * s;
    }
    else
    {
        d = l0 * hi;
        stiffness = k * e;
    }
    double push;
    if ((l < l0 && l <= d) || (l >= l0 && l >= d))
    {
        T = Scaled(u, d);
        push = (l0 - d) * stiffness;
    }
    else
        push = (l0 - l) * stiffness;
    V = Sum(V, Scaled(u, push));

    // 4. The parent bone feels the reaction.
    if (m_pSpace != nullptr)
        if (K3DBoneSerializer *pParent = KSystem::TypedCast<K3DBoneSerializer>(m_pSpace->GetParentSpace()))
        {
            double loss = f * 0.5;
            if (pParent->m_contactCount > 0)
                loss *= std::pow(mu, k);
            pParent->m_velocity = Difference(pParent->m_velocity, Scaled(Applied(matBase, Scaled(u, push)), loss));
        }

    // 5. Bending spring back to the handle.
    const double damping = std::pow(1 - a, dt);
    const double c = damping * std::min(0.99, std::max(0.0, h)) * k;
    V = Difference(V, Scaled(Difference(T, H), c / dt));

    // 6. Back to the scene's axes, damped.
    V = Scaled(Applied(W, V), damping);

    // 7. Motion.
    T = Sum(T, Applied(Winv, Scaled(V, dt)));

    // 8. Length limits.
    l = T.Length();
    if (l < l0 * lo && l > 0)
        T = Scaled(T, l0 * lo / l);
    else if (l > l0 * hi)
        T = Scaled(T, l0 * hi / l);

    // 9. The contact fades.
    if (m_contactCount > 0)
        --m_contactCount;

    // 10. Collision with the scene.
    if (pScene != nullptr)
    {
        const K3DVector vOrigin = Sum(Applied(matBase, vLocal), vBase);
        const K3DVector vTip = Sum(vOrigin, Applied(matBase, T));
        K3DCollisionHitInfo hit;
        if (m_physics.ex_flags1 != 0)
            hit.nExclude = (uint64_t)(m_physics.ex_flags1 & 0x3FFFFFu) << 22;
        if (pScene->HitTestSphere(vTip, (float)r, hit))
        {
            K3DVector n(hit.vNormal.x, hit.vNormal.y, hit.vNormal.z);
            n.Normalize();
            const K3DVector C(hit.vPoint.x, hit.vPoint.y, hit.vPoint.z);
            K3DMatrix Binv;
            Binv.InverseOf(matBase);
            K3DVector vNew = Applied(Binv, Difference(Sum(C, Scaled(n, r)), vOrigin));
            vNew.Normalize();
            vNew = Scaled(vNew, T.Length());
            const K3DVector D = Difference(vNew, T);
            T = vNew;
            const double q = std::max(-V.InnerProduct(n), 0.0);
            const double friction = std::pow(mu, k);
            V = Scaled(Sum(V, Scaled(n, q)), friction);
            V = Sum(V, Scaled(Applied(matBase, D), f / dt * friction));
            m_contactCount = 4;
            m_contactNormal = n;
        }
    }

    // 11. Angle limit: a tip outside the cone of half angle φ about the
    // handle is turned back onto it (θ = 180 keeps the tip on the handle,
    // θ = 0 sets no limit).
    const double lt = T.Length();
    if (theta > 0 && lt > 0)
    {
        const double phi = (180.0 - theta) * 3.14159265358979323846 / 180.0;
        K3DVector hUnit = H;
        if (l0 > 0)
            hUnit = Scaled(H, 1 / l0);
        const K3DVector t = Scaled(T, 1 / lt);
        const double ht = hUnit.InnerProduct(t);
        if (ht < std::cos(phi))
        {
            K3DVector p = Difference(t, Scaled(hUnit, ht));
            if (!(p.Length() > 0))
            {
                const K3DVector other = std::fabs(hUnit.x) < 0.9 ? K3DVector(1, 0, 0) : K3DVector(0, 1, 0);
                hUnit.ExteriorProduct(p, other);
            }
            p.Normalize();
            T = Scaled(Sum(Scaled(p, std::sin(phi)), Scaled(hUnit, std::cos(phi))), lt);
        }
    }

    // 12. The bone turns towards the tip.
    m_physicsRotation = RotationBetween(H, T);
    ApplyTransform();
}

} // namespace KovaraGL
