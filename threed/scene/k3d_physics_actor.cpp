// The physics actor: integration, the collision pass of its spheres and the
// responses to static surfaces and to other actors.
#include "threed/scene/k3d_physics_scene.h"

#include <cmath>

// Registers Actor under Object, so the class checks in this code that ask for Object find actors
// too.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DPhysicsScene::Actor, KovaraGL::K3DPhysicsScene::Object)

namespace KovaraGL {

namespace {

using Actor = K3DPhysicsScene::Actor;
using Contact = K3DPhysicsScene::Contact;
using ContactSet = K3DPhysicsScene::ContactSet;
using HitInfo = K3DCollision::HitInfo;
using MeshCollision = K3DCollision::MeshCollision;

K3DFloatVector operator*(const K3DFloatVector &v, float s)
{
    return K3DFloatVector(v.x * s, v.y * s, v.z * s);
}

K3DFloatVector operator+(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    K3DFloatVector r;
    a.ExteriorProduct(r, b);
    return r;
}

float Length(const K3DFloatVector &v)
{
    return (float)v.Length();
}

// v over its length, v itself when that is 0.
K3DFloatVector Unit(const K3DFloatVector &v)
{
    const float l = Length(v);
    return l > 0 ? v * (1 / l) : v;
}

K3DFloatVector Transformed(const K3DFloatMatrix &m, const K3DFloatVector &v)
{
    K3DFloatVector r;
    m.TransformVector(r, v);
    return r;
}

K3DVector Offset(const K3DVector &p, const K3DFloatVector &d)
{
    return K3DVector(p.x + d.x, p.y + d.y, p.z + d.z);
}

K3DFloatVector Difference(const K3DVector &a, const K3DVector &b)
{
    return K3DFloatVector((float)(a.x - b.x), (float)(a.y - b.y), (float)(a.z - b.z));
}

bool IsFinite(float f)
{
    return std::isfinite(f);
}

// The rotation of the quaternion with column j scaled by scale[j].
K3DFloatMatrix ScaledRotation(const K3DFloatQuaternion &q, const K3DFloatVector &s)
{
    K3DFloatMatrix m(1, 1, 1);
    q.ToMatrix(m);
    // Scaling the columns applies the scale along the body's own axes before the rotation, so a
    // stretched body keeps its shape as it turns.
    m.m00 *= s.x, m.m10 *= s.x, m.m20 *= s.x;
    m.m01 *= s.y, m.m11 *= s.y, m.m21 *= s.y;
    m.m02 *= s.z, m.m12 *= s.z, m.m22 *= s.z;
    return m;
}

K3DFloatVector SphereCenter(const K3DPhysicsScene::CollisionSphere &s)
{
    return K3DFloatVector(s.x, s.y, s.z);
}

// The class check makes the downcast valid; an owner of another class yields null just like no
// owner.
K3DPhysicsScene::Object *AsObject(NSLObject *p)
{
    if (p == nullptr || !p->IsKindOf(&K3DPhysicsScene::Object::m_RuntimeClass))
        return nullptr;
    return static_cast<K3DPhysicsScene::Object *>(p);
}

// Steps 1 to 3 of both filters: 0 when the candidate may count, else the
// filter's answer.
int32_t ScreenCandidate(HitInfo &hit, ContactSet &set, const K3DFloatVector &vPoint, const K3DFloatVector &vNormal,
                        MeshCollision *r, uint32_t nTriangle)
{
    // A candidate whose records have no Object owner is shown to AcceptContact, but the answer is
    // ignored and it never counts. The actor's own records are skipped, so it can't hit itself. A
    // record or parent with attribute 0x10 counts only if the actor accepts it.
    Actor *pActor = set.pActor;
    K3DPhysicsScene::Object *pOwner =
        static_cast<K3DPhysicsScene::Object *>(hit.FindOwnerOfClass(r, &K3DPhysicsScene::Object::m_RuntimeClass));
    if (pOwner == nullptr)
    {
        pActor->AcceptContact(hit, nullptr, vPoint, vNormal, r, nTriangle);
        return 2;
    }
    if (pOwner == pActor)
        return 2;
    if (hit.FindAttributeBits(r, 0x10) != 0 && !pActor->AcceptContact(hit, pOwner, vPoint, vNormal, r, nTriangle))
        return 2;
    return 0;
}

K3DFloatVector WorldNormal(const HitInfo &hit, const MeshCollision *r, const K3DFloatVector &vNormal)
{
    K3DCollision::MeshObjectTransform g;
    K3DCollision::GetMeshObjectTransform(g, hit, r);
    return Transformed(g.rotation, vNormal);
}

int32_t SweepFilter(HitInfo &hit, const K3DFloatVector &vPoint, const K3DFloatVector &vNormal, MeshCollision *r,
                    uint32_t nTriangle)
{
    ContactSet &set = *static_cast<ContactSet *>(hit.pUser);
    if (const int32_t n = ScreenCandidate(hit, set, vPoint, vNormal, r, nTriangle))
        return n;
    // Only surfaces that face the motion count. Moving along (1, 0, 0), a wall with normal (-1, 0,
    // 0) gives -1 and passes, while a floor with normal (0, 1, 0) gives 0 and is turned down, so
    // sliding along it is not a hit.
    return WorldNormal(hit, r, vNormal).InnerProduct(set.vDirection) >= -1e-8f ? 1 : 0;
}

int32_t OverlapFilter(HitInfo &hit, const K3DFloatVector &vPoint, const K3DFloatVector &vNormal, MeshCollision *r,
                      uint32_t nTriangle)
{
    ContactSet &set = *static_cast<ContactSet *>(hit.pUser);
    if (const int32_t n = ScreenCandidate(hit, set, vPoint, vNormal, r, nTriangle))
        return n;
    // Here the test is against the velocity, not the path. A surface the actor is leaving or
    // moving along is turned down, and so is each surface when the velocity is zero.
    return WorldNormal(hit, r, vNormal).InnerProduct(set.pActor->m_vVelocity) >= 0 ? 1 : 0;
}

} // namespace

// Keeps the three nearest contacts; equal distances go after those held.
void K3DPhysicsScene::RecordContact(ContactSet &set, const K3DCollision::HitInfo &hit, float fpDistance, uint8_t nKind,
                                    uint32_t nSphere, const K3DFloatVector &vPoint, const K3DFloatVector &vDirection,
                                    const K3DFloatVector &vNormal)
{
    // The inner record's owner is preferred to the outer one's. A hit with no Object owner is
    // dropped, so pOther in a stored contact is never null and may be used without a check.
    K3DPhysicsScene::Object *pOther = nullptr;
    if (hit.pInnerMeshObject != nullptr)
        pOther = AsObject(hit.pInnerMeshObject->pOwner);
    if (pOther == nullptr && hit.pMeshObject != nullptr)
        pOther = AsObject(hit.pMeshObject->pOwner);
    if (pOther == nullptr)
        return;
    uint32_t j = 0;
    // With 1, 2, 3 held, a new 1.5 goes to slot 1, giving 1, 1.5, 2 and dropping the 3. A new 2
    // passes the equal one and replaces the 3.
    while (j < set.nCount && !(set.contacts[j].fpDistance > fpDistance))
        ++j;
    if (j >= 3)
        return;
    // Moves from the back, so no entry is overwritten before it has been copied. Starting at 2 at
    // most keeps the writes within the three slots.
    for (uint32_t k = std::min<uint32_t>(set.nCount, 2); k > j; --k)
        set.contacts[k] = set.contacts[k - 1];
    Contact &c = set.contacts[j];
    c.nKind = nKind;
    c.fpDistance = fpDistance;
    c.nSphere = nSphere;
    c.pOther = pOther;
    c.vPoint = vPoint;
    c.vDirection = vDirection;
    c.vNormal = Unit(vNormal);
    set.nCount = std::min<uint32_t>(set.nCount + 1, 3);
}

// Shared by the actors that have been given no material of their own; they hold its address and
// must not free it.
const K3DPhysicsScene::Material K3DPhysicsScene::Actor::s_defaultMaterial;

K3DPhysicsScene::Actor::Actor(K3DOPhysicsDynamicInstancingInterface *pOwner)
    : m_pOwner(pOwner), m_pMaterial(&s_defaultMaterial), m_vPosition(0, 0, 0), m_vPreviousPosition(0, 0, 0),
      m_vVelocity(0, 0, 0), m_vPreviousVelocity(0, 0, 0), m_orientation(1, 0, 0, 0), m_previousOrientation(1, 0, 0, 0),
      m_vSpinAxis(1, 0, 0), m_fpSpinSpeed(0), m_vScale(1, 1, 1), m_pSpheres(nullptr), m_nSpheres(0)
{}

// The sphere array and material are shared with the source, not duplicated, so they must outlive
// both actors. The base is built anew, and the contact list is not taken over.
K3DPhysicsScene::Actor::Actor(const Actor &a)
    : Object(), m_pOwner(a.m_pOwner), m_pMaterial(a.m_pMaterial), m_vPosition(a.m_vPosition),
      m_vPreviousPosition(a.m_vPreviousPosition), m_vVelocity(a.m_vVelocity),
      m_vPreviousVelocity(a.m_vPreviousVelocity), m_orientation(a.m_orientation),
      m_previousOrientation(a.m_previousOrientation), m_vSpinAxis(a.m_vSpinAxis), m_fpSpinSpeed(a.m_fpSpinSpeed),
      m_vScale(a.m_vScale), m_pSpheres(a.m_pSpheres), m_nSpheres(a.m_nSpheres)
{}

K3DPhysicsScene::Actor::~Actor() = default;

// The callers here treat null as a request to do nothing, so an actor with a missing or unusable
// material simply stays as it is.
const K3DPhysicsScene::Material *K3DPhysicsScene::Actor::GetUsableMaterial() const
{
    const Material *m = m_pMaterial;
    if (m == nullptr)
        return nullptr;
    // Parameters that are not numbers would spread into every state value.
    const float values[6] = {m->weight, m->rot_weight, m->volume, m->stillFriction, m->resistance, m->elasticity};
    for (float f : values)
        if (!IsFinite(f))
            return nullptr;
    return m;
}

// The default rule: accept when the record or one enclosing it has a bit of 0x41. ScreenCandidate
// heeds this answer only for records marked 0x10, so by default those need one of these bits as
// well.
bool K3DPhysicsScene::Actor::AcceptContact(K3DCollision::HitInfo &hit, Object *, const K3DFloatVector &,
                                           const K3DFloatVector &, K3DCollision::MeshCollision *pMeshObject, uint32_t)
{
    return hit.FindAttributeBits(pMeshObject, 0x41) != 0;
}

// The default answer false lets the built-in response run. If an override returns true,
// RunCollisionPass skips that response but still constrains the spin.
bool K3DPhysicsScene::Actor::OnCollision(Object *, const K3DVector &, const K3DFloatVector &, float)
{
    return false;
}

void K3DPhysicsScene::Actor::ApplyEnvironment(K3DPhysicsScene::Environment &) {}

// Must run before RunCollisionPass, which sweeps the spheres from the previous state saved here to
// the new one.
void K3DPhysicsScene::Actor::Integrate(const K3DPhysicsScene::Environment &environment, float dt)
{
    const Material *m = GetUsableMaterial();
    if (m == nullptr)
        return;
    // ApplyEnvironment gets a copy, so what an override changes holds for this actor and this step
    // only.
    Environment e = environment;
    ApplyEnvironment(e);
    m_vPreviousPosition = m_vPosition;
    m_vPreviousVelocity = m_vVelocity;
    m_previousOrientation = m_orientation;
    m_vVelocity += e.vGravity * dt;
    // The share of velocity kept per unit of time. Weight 1, volume 1 and density 1 give 1 / 2, so
    // half remains after dt = 1. Raising it to the power dt makes two half steps damp as much as
    // one whole step.
    const float fpDenominator = e.fpMediumDensity * m->volume + m->weight;
    // A negative base (a negative weight) has no real power: no motion kept.
    const double base = fpDenominator > 0 ? std::max(0.0f, m->weight / fpDenominator) : 1.0;
    const float g = (float)std::pow(base, (double)dt);
    // Only the velocity relative to the medium decays, so a body left alone drifts towards the
    // medium's own velocity rather than towards rest.
    m_vVelocity = (m_vVelocity - e.vMediumVelocity) * g + e.vMediumVelocity;
    m_fpSpinSpeed *= g;
    // The flag freezes the position alone; velocity has been updated above and goes on building
    // up.
    if ((m->flags & Material::flagNoMove) == 0)
        m_vPosition = K3DVector(m_vPosition.x + (double)m_vVelocity.x * dt, m_vPosition.y + (double)m_vVelocity.y * dt,
                                m_vPosition.z + (double)m_vVelocity.z * dt);
    if (m->flags & Material::flagNoRotation)
        return;
    K3DFloatQuaternion step;
    step.SetRodriguesRotation(m_vSpinAxis, (double)m_fpSpinSpeed * dt);
    K3DFloatQuaternion q;
    step.Product(q, m_orientation);
    // A quaternion of almost no length can't be normalised without dividing by nearly zero.
    // Otherwise this removes the rounding drift that repeated products build up.
    if (q.Norm() >= 1e-10)
        q.Normalize();
    m_orientation = q;
}

// Adds two spins as vectors of axis times speed: 3 about x and 4 about y give speed 5 about (0.6,
// 0.8, 0). A sum below 1e-5 has no reliable direction and becomes speed 0 about x, which keeps the
// axis a unit vector.
void K3DPhysicsScene::Actor::AddAngularVelocity(float fpRate, const K3DFloatVector &vAxis)
{
    const K3DFloatVector a = Unit(vAxis);
    const K3DFloatVector s = m_vSpinAxis * m_fpSpinSpeed + a * fpRate;
    const float fpSpeed = Length(s);
    if (fpSpeed > 1e-5f)
    {
        m_fpSpinSpeed = fpSpeed;
        m_vSpinAxis = s * (1 / fpSpeed);
    }
    else
    {
        m_fpSpinSpeed = 0;
        m_vSpinAxis = K3DFloatVector(1, 0, 0);
    }
}

// The axis is perpendicular to lever and velocity, and the rate is the full speed over the
// distance: speed 3 at distance 2 gives 1.5. A velocity along the lever gives no spin. fpDistance
// must not be 0.
void K3DPhysicsScene::Actor::SpinFromLever(const K3DFloatVector &vLever, const K3DFloatVector &vVelocity,
                                           float fpDistance, K3DFloatVector &vAxis, float &fpRate)
{
    const K3DFloatVector c = Cross(vLever, vVelocity);
    const float l = Length(c);
    if (!(l > 1e-5f))
    {
        vAxis = K3DFloatVector(1, 0, 0);
        fpRate = 0;
        return;
    }
    vAxis = c * (1 / l);
    fpRate = Length(vVelocity) / fpDistance;
}

// Keeps only the part of the spin about the given axis. Speed 2 about x, constrained to (1, 1, 0),
// becomes about 1.41 about the diagonal. The speed has to be computed before the axis is replaced.
void K3DPhysicsScene::Actor::ConstrainSpin(const K3DFloatVector &vAxis)
{
    const K3DFloatVector a = Unit(vAxis);
    m_fpSpinSpeed = a.InnerProduct(m_vSpinAxis) * m_fpSpinSpeed;
    m_vSpinAxis = a;
}

void K3DPhysicsScene::Actor::RespondToContact(const K3DVector &vPoint, const K3DFloatVector &n, const K3DFloatVector &u,
                                              float fpWeight)
{
    const Material *mat = GetUsableMaterial();
    if (mat == nullptr)
        return;
    // fpWeight scales the actor's own elasticity: 1 against a static surface, the other body's
    // elasticity in a pair.
    const float rest = fpWeight * mat->elasticity, m = mat->weight, mu = mat->resistance;
    const K3DFloatVector vr = m_vVelocity - u;
    if (mat->flags & Material::flagNoRotation)
    {
        const float d = vr.InnerProduct(n);
        // The share of sliding speed kept, lower for harder hits. With rest 0.5, d = -2, weight 1
        // and resistance 1 it is 0.9 * 0.25 + 0.1 = 0.325, and the normal speed of -2 turns into
        // +1. For rest between 0 and 1 an approaching body keeps at least a tenth.
        const float k = (float)(0.9 * std::pow((double)rest, (double)(-d * m * mu * mu)) + 0.1);
        if (d > 0)
            return;
        m_vVelocity = u + (vr - n * d) * k - n * (d * rest);
        return;
    }
    const K3DFloatVector r = Difference(vPoint, m_vPosition);
    const float L = Length(r);
    // A contact at the centre has no lever direction; the factor 1 avoids a division by zero and
    // leaves rn almost zero.
    const float s = L < 1e-5f ? 1.0f : 1 / L;
    const K3DFloatVector rn = r * s;
    const float k = std::min(mat->rot_weight * s, 1.0f);
    // The contact point's spin velocity: its chord over one degree, scaled
    // to the spin speed in degrees.
    K3DMatrix turn;
    const double angle = 0.017453292519943295;
    turn.RotateOnVectorOf(m_vSpinAxis, std::sin(angle), std::cos(angle));
    const K3DFloatMatrix R(turn);
    const float spinDeg = (float)(m_fpSpinSpeed * 180 / 3.14159265358979323846);
    const K3DFloatVector t = (Transformed(R, r) - r) * spinDeg;
    // Velocity of the contact point itself, spin included. Whether the bodies approach is judged
    // by this and not by the centre's motion, so a spinning body may respond even if its centre is
    // not closing in.
    const K3DFloatVector vc = vr + t;
    const float dn = vc.InnerProduct(n);
    if (dn >= 0)
        return;
    const K3DFloatVector vt = vc - n * dn;
    // The most friction can take from the velocity, in proportion to the approach along the
    // normal. The leading minus makes it positive for an approaching body.
    const float fmax = m > 0 ? -((vr * m + t * (m * k)).InnerProduct(n)) * mu / m : 0.0f;
    const float c1 = std::fabs(rn.InnerProduct(Unit(vr)));
    const float dv = vr.InnerProduct(n);
    const K3DFloatVector vrt = vr - n * dv;
    // For a drop straight onto the contact without spin, dv = dn = -2 and c1 = 1, so j = (-2 + 4)
    // * rest. With rest 0.5 the body leaves at speed 1.
    const float j = (dv - ((1 - c1) * k + c1) * 2 * dn) * rest;
    m_vVelocity = vrt * rest + n * j + u;
    const float cosN = std::fabs(n.InnerProduct(rn));
    const float sinN = std::sqrt(std::max(1 - cosN * cosN, 0.0f));
    const K3DFloatVector ts = vt - vrt;
    const float lvt = Length(vt);
    // Friction takes at most nine tenths of the sliding speed, so it can slow the slide but not
    // reverse it. At zero sliding speed the factor doesn't matter, since it multiplies a zero
    // vector.
    const float f = lvt > 0 ? std::min(fmax, 0.9f * lvt) / lvt : 0.5f;
    const K3DFloatVector F = vt * f;
    float q = dn - dv - dn * rest;
    const float g = Length(ts) * sinN * rest;
    // The lever's part in the contact plane; rounding noise of a contact
    // straight below the centre has no direction to spin about.
    const K3DFloatVector lever = rn - n * n.InnerProduct(rn);
    const K3DFloatVector tdir = Length(lever) > 1e-5f ? Unit(lever) : K3DFloatVector(0, 0, 0);
    // A lower limit on q, so that q * sinN - g + j does not carry on with a strongly negative q
    // into omega.
    if (q * sinN - g + j < 0)
        q = g - j;
    const K3DFloatVector omega = tdir * (cosN * q) + n * (sinN * q) + ts * 0.9f - F;
    m_vVelocity -= F;
    // Of the old spin, only the share about the lever's own direction survives, reduced by the
    // elasticity. This must come before AddAngularVelocity, or the spin gained from this contact
    // would be cut as well.
    m_fpSpinSpeed = std::fabs(rn.InnerProduct(m_vSpinAxis)) * rest * m_fpSpinSpeed;
    const K3DFloatVector tau = Cross(r, omega);
    const float lt = Length(tau);
    // A torque longer than 1e-5 needs a lever with some length, so the division by L can't be by
    // zero here.
    if (lt > 1e-5f)
        AddAngularVelocity(Length(omega) / L, tau * (1 / lt));
    else
        AddAngularVelocity(0, K3DFloatVector(1, 0, 0));
}

void K3DPhysicsScene::Actor::CollideWith(K3DPhysicsScene &scene, Object *pOther, const K3DVector &vPoint,
                                         const K3DFloatVector &vNormal)
{
    if (Actor *pB = pOther != nullptr ? pOther->GetActor() : nullptr)
        CollideActors(scene, pB, vPoint, vNormal);
    else
        CollideStatic(vPoint, vNormal);
}

void K3DPhysicsScene::Actor::CollideActors(K3DPhysicsScene &scene, Actor *pB, const K3DVector &vPoint,
                                           const K3DFloatVector &n)
{
    // Both actors may report the same contact. The first call enters each in the other's list and
    // the second finds the entry and leaves, so the pair is answered once. Looking up and entering
    // happen under one lock, so two callers can't both pass the check.
    scene.Lock();
    if (m_contacts.Find(pB) >= 0)
    {
        scene.Unlock();
        return;
    }
    m_contacts.Add(pB);
    pB->m_contacts.Add(this);
    scene.Unlock();
    const Material *mA = GetUsableMaterial(), *mB = pB->GetUsableMaterial();
    if (mA == nullptr || mB == nullptr)
        return;
    // Both velocities are copied first because the first response changes this actor's velocity.
    // With weights 3 and 1 and speeds 4 and 0, c is 0.75 and the common velocity is 3.
    const K3DFloatVector vA = m_vVelocity, vB = pB->m_vVelocity;
    const float sum = mA->weight + mB->weight;
    const float c = sum > 0 ? mA->weight / sum : 0.5f;
    // Both bodies rebound off the pair's centre of mass, so that the
    // normal momentum is kept and the pair gains no energy.
    const K3DFloatVector vcm = vA * c + vB * (1 - c);
    // Each side multiplies the other's elasticity by its own, so both rebound with the same
    // product. The second call gets the reversed normal, as it sees the contact from the other
    // side.
    RespondToContact(vPoint, n, vcm, mB->elasticity);
    pB->RespondToContact(vPoint, -n, vcm, mA->elasticity);
}

// Gathers up to three contacts over all spheres, pushes the actor out of them, merges them into
// one point and normal, and answers that once. A static surface is answered here, another actor is
// deferred to the scene.
void K3DPhysicsScene::Actor::RunCollisionPass(K3DPhysicsScene &scene, uint32_t nIndex, K3DCollider *pCollider,
                                              float fpMargin, float dt)
{
    const Material *mat = GetUsableMaterial();
    if (mat == nullptr || (mat->flags & Material::flagNoMove) != 0 || pCollider == nullptr)
        return;
    ContactSet set;
    set.pScene = &scene;
    set.pActor = this;
    set.vDirection = K3DFloatVector(0, 0, 0);
    set.nCount = 0;
    HitInfo query;
    // 0x51 joins the bits the filters look at, 0x10 and 0x41; the constant adds the top 20 bits of
    // the class word.
    query.nInclude = K3DCollision::ClassWordOfAttributes(0x51) | 0xFFFFF00000000000ull;
    query.pUser = &set;
    // A radius is a single number, so it takes the mean of the three scales: (1, 1, 4) enlarges it
    // by 2. The sphere centres use the exact scale per axis.
    const float avgScale = (m_vScale.x + m_vScale.y + m_vScale.z) / 3;
    const K3DFloatMatrix Rcur = ScaledRotation(m_orientation, m_vScale);
    const K3DFloatMatrix Rprev = ScaledRotation(m_previousOrientation, m_vScale);
    for (uint32_t k = 0; k < m_nSpheres; ++k)
    {
        const K3DFloatVector c = SphereCenter(m_pSpheres[k]);
        const K3DVector P = Offset(m_vPreviousPosition, Transformed(Rprev, c));
        const K3DVector C = Offset(m_vPosition, Transformed(Rcur, c));
        const double dx = C.x - P.x, dy = C.y - P.y, dz = C.z - P.z;
        const double L = std::sqrt(dx * dx + dy * dy + dz * dz);
        // A sphere that has not moved has no direction to sweep and is left out completely, the
        // overlap test included.
        if (L < 1e-8)
            continue;
        const K3DFloatVector dir((float)(dx / L), (float)(dy / L), (float)(dz / L));
        // Has to be set before the sweep, since SweepFilter reads it through the user pointer.
        set.vDirection = dir;
        HitInfo swept = query;
        swept.pfnFilter = SweepFilter;
        // The world's sweep ends at the end point; a collider of another
        // kind may report contacts beyond it, and only those within the
        // motion are reached.
        if (pCollider->HitTestSweptSphere(P, C, fpMargin, swept) && swept.fpDistance <= L)
        {
            RecordContact(set, swept, swept.fpDistance, 1, k, swept.vPoint, dir, swept.vNormal);
            // A swept contact settles the sphere, so each sphere adds at most one. The overlap
            // test, with the full radius at the end point, is for spheres whose centre path met
            // nothing.
            continue;
        }
        HitInfo overlap = query;
        overlap.pfnFilter = OverlapFilter;
        if (pCollider->HitTestSphere(C, avgScale * m_pSpheres[k].radius + fpMargin, overlap))
        {
            const K3DFloatVector V = Difference(C, overlap.vPoint);
            // For kind 0 the direction slot holds the offset from contact to sphere centre with
            // its full length, not a unit vector; the depth is worked out from it below.
            RecordContact(set, overlap, Length(V), 0, k, overlap.vPoint, V, overlap.vNormal);
        }
    }
    if (set.nCount == 0)
        return;
    const Contact &cf = set.contacts[0];
    const float rf = avgScale * m_pSpheres[cf.nSphere].radius;
    const K3DFloatVector &nf = cf.vNormal;
    K3DVector vPointSum;
    {
        const K3DVector Cf = Offset(m_vPosition, Transformed(Rcur, SphereCenter(m_pSpheres[cf.nSphere])));
        if (cf.nKind == 1)
        {
            // Negative when the centre has ended up behind the surface. With radius 1 and the
            // centre 0.5 behind, pen is -0.5 and the push is 1.5, which leaves the centre one
            // radius in front.
            const float pen = std::min(Difference(Cf, cf.vPoint).InnerProduct(nf), 0.0f);
            m_vPosition = Offset(m_vPosition, nf * (rf - pen));
            vPointSum = Offset(Cf, nf * -pen);
        }
        else
        {
            // Radius 1 with the centre 0.7 above the contact leaves 0.3 to push out. Zero or less
            // means the sphere is already clear and the actor is not moved.
            const float depth = rf - nf.InnerProduct(cf.vDirection);
            if (depth > 0)
                m_vPosition = Offset(m_vPosition, nf * depth);
            vPointSum = cf.vPoint;
        }
    }
    K3DFloatVector vNormalSum = nf;
    for (uint32_t i = 1; i < set.nCount; ++i)
    {
        const Contact &ci = set.contacts[i];
        const float ri = avgScale * m_pSpheres[ci.nSphere].radius;
        // Taken from the position as already corrected, so a push made for a nearer contact is not
        // made again for this one.
        const K3DVector Ci = Offset(m_vPosition, Transformed(Rcur, SphereCenter(m_pSpheres[ci.nSphere])));
        const float depth = ri - Difference(Ci, ci.vPoint).InnerProduct(ci.vNormal);
        const K3DVector vFoot = Offset(Ci, ci.vNormal * -ri);
        vPointSum = K3DVector(vPointSum.x + vFoot.x, vPointSum.y + vFoot.y, vPointSum.z + vFoot.z);
        vNormalSum += ci.vNormal;
        if (depth > 0)
        {
            m_vPosition = Offset(m_vPosition, ci.vNormal * depth);
            // The foot was computed before this push, so its share of the sum is moved along with
            // the actor.
            vPointSum = Offset(vPointSum, ci.vNormal * depth);
        }
    }
    const double inv = 1.0 / set.nCount;
    const K3DVector vPoint(vPointSum.x * inv, vPointSum.y * inv, vPointSum.z * inv);
    // Opposing normals, as in a narrow gap, can cancel out; the nearest contact's normal then
    // stands in, since a zero vector has no direction.
    const K3DFloatVector vNormal = Length(vNormalSum) < 1e-5f ? nf : Unit(vNormalSum);

    // The spin-constraint axis, applied after the response.
    K3DFloatVector vAxis(0, 0, 0);
    const bool bAxis = set.nCount >= 2;
    if (bAxis)
    {
        const auto foot = [&](const Contact &c) {
            return Transformed(Rcur, SphereCenter(m_pSpheres[c.nSphere])) -
                   c.vNormal * (avgScale * m_pSpheres[c.nSphere].radius);
        };
        const K3DFloatVector pA = foot(set.contacts[0]), pB = foot(set.contacts[1]);
        // With two contacts the body can only roll about the line through the two touching points.
        // With three, the axis is perpendicular to the lines from the third sphere's centre to the
        // first two touching points.
        if (set.nCount == 2)
            vAxis = pB - pA;
        else
        {
            const K3DFloatVector qC = Transformed(Rcur, SphereCenter(m_pSpheres[set.contacts[2].nSphere]));
            vAxis = Cross(pA - qC, pB - qC);
        }
    }
    if (OnCollision(cf.pOther, vPoint, vNormal, dt))
    {
        if (bAxis)
            ConstrainSpin(vAxis);
        return;
    }
    if (Actor *pB = cf.pOther->GetActor())
    {
        // The other actor's velocity would change as well, so the pair is only noted here, under
        // the scene's lock. The spin axis goes along in the record because the constraint has to
        // follow the response.
        K3DPhysicsScene::PairRecord record{nIndex, pB, vPoint, vNormal, bAxis ? 1u : 0u, vAxis};
        scene.Lock();
        scene.DeferPair(record);
        scene.Unlock();
        return;
    }
    // A static surface has velocity zero, and weight 1 leaves the actor's own elasticity
    // unchanged. The constraint comes after, so that it also limits the spin this response adds.
    RespondToContact(vPoint, vNormal, K3DFloatVector(0, 0, 0), 1);
    if (bAxis)
        ConstrainSpin(vAxis);
}

} // namespace KovaraGL
