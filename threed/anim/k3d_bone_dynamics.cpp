// The spring-bone simulation of a bone tree: the state's restart, the step
// down the tree, the spring integration of one bone, turning a bone toward
// its simulated handle and the contacts of the tip query.
#include "threed/anim/k3d_bone_dynamics.h"

#include "threed/anim/k3d_bone_walk.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_pose_transform.h"
#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/scene/k3d_collision.h"

#include <cmath>

namespace KovaraGL {

namespace {

K3DVector Add(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DVector Sub(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

K3DVector Mul(const K3DVector &a, double s)
{
    return K3DVector(a.x * s, a.y * s, a.z * s);
}

K3DVector Apply(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    // Only the matrix part acts, so the result is a direction or an offset; callers that need a
    // point add the frame's position themselves.
    m.TransformVector(r, v);
    return r;
}

// Material values read from files are taken within [0, 1] where a value
// outside would give NaN (a power of a negative base): the stored value
// stays as read.
double Unit(double v)
{
    return v < 0 ? 0 : (v > 1 ? 1 : v);
}

// The rest position: local position plus offset.
K3DVector RestOf(const K3DVector &local, const K3DVector &offset)
{
    return Add(local, offset);
}

// The model frame a bone hands to its children during a walk: a point v given in that frame lies
// at m x v + p in model space.
struct StepFrame
{
    K3DMatrix m{1, 1, 1};
    K3DVector p;
};

} // namespace

// Puts the tree at rest in its present pose. Each simulated handle returns to the bone's own
// handle, and velocity and both inertia values become zero. Storing the present parent frames
// matters as much: the next step measures joint motion from them, and stale ones would read as a
// sudden jump.
void K3DModelBoneSpace::ResetDynamics()
{
    // Each bone holds its parent bone's model frame, the frame a step hands
    // it; the top bone of the walk starts from its parent's (identity and
    // zero above the bone root, as the step hands the root).
    K3DBoneFrame top;
    GetParentModelTransform(top.m, top.p);
    k3dWalkBones(this, top, [](K3DModelBoneSpace *pBone, const K3DBoneFrame &frame) {
        K3DBoneDynamicsState &s = pBone->m_dynamics;
        s.currentHandle = pBone->m_vHandle;
        s.velocity = K3DVector();
        s.prevInertia = K3DVector();
        s.inertia = K3DVector();
        s.parentMatrix = frame.m;
        s.parentPosition = frame.p;
        s.contactHold = 0;
        s.contactNormal = K3DVector();
        K3DBoneFrame own;
        own.m = frame.m * pBone->m_matLocal;
        const K3DVector rest(pBone->m_vLocal.x + pBone->m_vOffset.x, pBone->m_vLocal.y + pBone->m_vOffset.y,
                             pBone->m_vLocal.z + pBone->m_vOffset.z);
        frame.m.TransformVector(own.p, rest);
        own.p = K3DVector(own.p.x + frame.p.x, own.p.y + frame.p.y, own.p.z + frame.p.z);
        return own;
    });
}

void K3DModelBoneSpace::StepPhysicsRoot(const K3DBoneStepContext &ctx, K3DBoneCollisionContext *pCollision, double dt)
{
    StepPhysics(ctx, m_phys, K3DMatrix(1, 1, 1), K3DVector(), pCollision, dt);
}

void K3DModelBoneSpace::StepPhysics(const K3DBoneStepContext &ctx, const K3DBonePhysMaterial &, const K3DMatrix &parent,
                                    const K3DVector &parentPos, K3DBoneCollisionContext *pCollision, double dt)
{
    // The step divides by dt in several places, so a step of almost no time is not integrated. The
    // bones are only aimed again at the handles they already hold, and velocities and stored
    // parent frames stay as they were.
    if (dt <= 1e-7)
    {
        ApplyDynamicsPose(parent);
        return;
    }
    // Parent before children over an explicit stack; each bone steps with
    // its own material and hands its new model frame down.
    StepFrame top;
    top.m = parent;
    top.p = parentPos;
    k3dWalkBones(this, top, [&](K3DModelBoneSpace *pBone, const StepFrame &frame) {
        const K3DMatrix &P = frame.m;
        const K3DVector &p = frame.p;
        K3DVector H = pBone->m_vHandle;
        // Effective bones bend the target handle: each named bone adds a weighted share of its own
        // local turn, and the spring then pulls toward H instead of the bone's plain handle.
        if ((pBone->m_flags & flagPhysics) != 0 && pBone->m_effectiveBones.GetLength() != 0 &&
            pBone->m_pModel != nullptr)
        {
            K3DQuaternion Q(1, 0, 0, 0);
            bool fUsed = false;
            for (uint32_t i = 0; i < pBone->m_effectiveBones.GetLength(); ++i)
            {
                const EffectiveBone *r = pBone->m_effectiveBones.GetAt(i);
                if (r == nullptr)
                    continue;
                K3DModelBoneSpace *E = pBone->m_pModel->GetBone(r->name.GetBuffer());
                K3DModelBoneSpace *A = E != nullptr ? E->GetParentBone() : nullptr;
                // The turn is measured in the parent's frame, so a name that finds no bone, or a
                // bone without a parent, adds nothing.
                if (A == nullptr)
                    continue;
                K3DMatrix Mq;
                K3DVector q;
                A->GetModelTransform(Mq, q);
                // t is where the other bone's handle points without its local matrix and a where
                // it points with it, both as model-space directions. The weight picks a point on
                // the line between them: with t = (0,0,1), a = (1,0,0) and weight 0.5 the target
                // is (0.5,0,0.5), a turn of 45 degrees out of 90.
                const K3DVector t = Apply(Mq, E->m_vHandle);
                const K3DVector a = Apply(Mq, Apply(E->m_matLocal, E->m_vHandle));
                const K3DVector target = Add(t, Mul(Sub(a, t), r->weight));
                K3DMatrix turn(1, 1, 1);
                turn.VectorRotationOf(t, target);
                Q *= K3DQuaternion(turn);
                fUsed = true;
            }
            if (fUsed)
            {
                Q.Normalize();
                K3DMatrix G;
                Q.ToMatrix(G);
                // G is a turn in model space while the handle is given below P, so the turn is
                // carried into the parent's frame before it is applied.
                H = Apply(P.Inverse() * G * P, pBone->m_vHandle);
            }
        }
        // Bones driven by cloth are not integrated here, but they still hand their frame down, so
        // spring bones below them follow.
        if ((pBone->m_flags & (flagPhysics | flagClothDriven)) == flagPhysics)
        {
            if (IntegrateSpring(pBone->m_dynamics, ctx, pBone->m_phys, P, p, pBone->m_matLocal,
                                RestOf(pBone->m_vLocal, pBone->m_vOffset), pBone->m_flags, H, pCollision, pBone, dt))
                AimHandle(pBone->m_matLocal, pBone->m_vHandle, pBone->m_physWeight, pBone->m_dynamics.currentHandle);
        }
        // Stored for bones that were not integrated too, so their record of the parent joint stays
        // current.
        pBone->m_dynamics.parentMatrix = P;
        pBone->m_dynamics.parentPosition = p;
        StepFrame own;
        // Must come after the bone was aimed: the children have to step from the new local matrix.
        own.m = P * pBone->m_matLocal;
        own.p = Add(Apply(P, RestOf(pBone->m_vLocal, pBone->m_vOffset)), p);
        return own;
    });
}

// Advances one handle by dt. Velocity is held in model space and taken through the inverse of W to
// work on the handle. The order counts: forces first, then damping, then the move, and after it
// the corrections (stretch band, contacts, angle limit), so that the limits act on the moved
// handle.
bool K3DModelBoneSpace::IntegrateSpring(K3DBoneDynamicsState &S, const K3DBoneStepContext &ctx,
                                        const K3DBonePhysMaterial &phys, const K3DMatrix &P, const K3DVector &p,
                                        const K3DMatrix &L, const K3DVector &R, uint32_t flags, const K3DVector &H,
                                        K3DBoneCollisionContext *pCollision, const K3DModelBoneSpace *pBone, double dt)
{
    // Material strengths are per 1/60 second: dt = 1/60 gives 1 and dt = 1/30 gives 2.
    const double n = 60.0 * dt;
    const double attenuation = Unit(phys.attenuation);
    // Attenuation is the share of velocity lost per second, whatever the step length: 0.75 over
    // half a second keeps 0.25^0.5 = 0.5.
    const double keep = std::pow(1.0 - attenuation, dt);

    // The joint in model space and the bone's frame.
    const K3DMatrix W = P * L;
    const K3DVector J = Add(Apply(P, R), p);
    const K3DMatrix Wi = W.Inverse();

    // Inertia: how the parent joint moved in the world since the last step.
    const K3DVector before = Add(Apply(ctx.prevWorld, S.parentPosition), ctx.prevWorldPosition);
    const K3DVector now = Add(Apply(ctx.world, p), ctx.worldPosition);
    const K3DVector v = Mul(Sub(before, now), 1.0 / dt);
    // A running average that takes one eighth of the new value. If v jumps from 0 to 8, inertia
    // goes 1, 1.875 and on toward 8, while d goes 1, 0.875 and on toward 0. Steady motion
    // therefore stops pushing the spring; only changes do.
    S.inertia = Add(Mul(v, 0.125), Mul(S.inertia, 0.875));
    const K3DVector d = Sub(S.inertia, S.prevInertia);
    S.prevInertia = S.inertia;
    S.parentMatrix = P;
    S.parentPosition = p;

    S.velocity = Add(S.velocity, Mul(Add(Mul(ctx.acceleration, dt), d), phys.effect));

    const K3DVector T = H;
    const double lt = T.Absolute();
    const double lc = S.currentHandle.Absolute();
    // The spring acts along the present handle, or along the target when the present one has no
    // length. With both zero, u stays zero and so does the force.
    K3DVector u = T;
    if (lc > 0)
        u = Mul(S.currentHandle, 1.0 / lc);
    else if (lt > 0)
        u = Mul(T, 1.0 / lt);

    K3DVector vb = Apply(Wi, S.velocity);

    // The length spring.
    double m;
    // A handle shorter than its target is pushed out, a longer one pulled in. With lt = 10, lc =
    // 8, shrinkable 0.5 and n = 1 the push is 1. If min_stretch is 0.9, the handle is first set to
    // length 9 and the push is only 0.5.
    if (lt > lc)
    {
        const double lmin = lt * phys.min_stretch;
        const double k = n * phys.shrinkable;
        if (lc > lmin)
            m = (lt - lc) * k;
        else
        {
            S.currentHandle = Mul(u, lmin);
            m = (lt - lmin) * k;
        }
    }
    else
    {
        const double k = n * phys.elasticity;
        const double lmax = lt * phys.max_stretch;
        if (lmax > lc)
            m = (lt - lc) * k;
        else
        {
            S.currentHandle = Mul(u, lmax);
            m = (lt - lmax) * k;
        }
    }
    const K3DVector f = Mul(u, m);

    // The stiffness pulls the handle toward the target.
    const double h = std::fmin(0.99, std::fmax(0.0, phys.hardness));
    const double c = keep * h * n;
    vb = Sub(Add(vb, f), Mul(Sub(S.currentHandle, T), c / dt));

    S.velocity = Apply(W, vb);
    // Damping works on the velocity relative to the ambient one, so a tip settles to the ambient
    // velocity, not to a standstill.
    S.velocity = Add(Mul(Sub(S.velocity, ctx.ambientVelocity), keep), ctx.ambientVelocity);

    S.currentHandle = Add(S.currentHandle, Apply(Wi, Mul(S.velocity, dt)));

    // The stretch band.
    const double l = S.currentHandle.Absolute();
    if (l < phys.min_stretch * lt)
    {
        // A handle of zero length has no direction to stretch along and would divide by zero.
        if (l > 0)
            S.currentHandle = Mul(S.currentHandle, phys.min_stretch * lt / l);
    }
    if (l > phys.max_stretch * lt)
        S.currentHandle = Mul(S.currentHandle, phys.max_stretch * lt / l);

    // Counts down from the 4 set at a contact, reaching 0 on the fourth step in a row without one.
    if (S.contactHold > 0)
        --S.contactHold;
    S.contactVelocity = K3DVector();

    if (pCollision != nullptr && pCollision->collider != nullptr && (flags & flagNoCollision) == 0)
    {
        // The tip goes from the bone's frame to model space, then into the collision world, where
        // the query runs.
        const K3DVector tip =
            Add(Apply(pCollision->toCollision, Add(Apply(W, S.currentHandle), J)), pCollision->translation);
        K3DCollisionHitInfo hit;
        // Only field B of the inclusion word decides: the context's classes,
        // or with ex_flags1 bit 0x10000 the groups its low bits list.
        const uint32_t nClasses =
            (phys.ex_flags1 & 0x10000u) != 0 ? (uint32_t)(phys.ex_flags1 << 16) : pCollision->classMask;
        // When the groups come from the material, its low 16 bits were moved to the upper half and
        // the marker bit dropped out: 0x10005 gives 0x00050000.
        hit.nInclude = K3DCollision::ClassWordOfAttributes(nClasses);
        hit.nExclude = 0;
        K3DBoneContactSum sum;
        sum.radius = (float)phys.collision_radius;
        hit.pfnFilter = &K3DModelBoneSpace::CollectContact;
        hit.pUser = &sum;
        (void)pCollision->collider->HitTestSphere(tip, (float)phys.collision_radius, hit);
        if (sum.count > 0)
        {
            const double k = sum.count;
            // The average pushed-out contact point, taken back to model space and then relative to
            // the joint, gives the direction the handle should have. The normals need no
            // averaging, since only their direction is used.
            const K3DVector a =
                Sub(K3DVector(sum.points.x / k, sum.points.y / k, sum.points.z / k), pCollision->translation);
            const K3DVector e = Sub(Apply(pCollision->fromCollision, a), J);
            K3DVector N = Apply(pCollision->fromCollision, K3DVector(sum.normals.x, sum.normals.y, sum.normals.z));
            N.Normalize();
            K3DVector u2 = Apply(Wi, e);
            u2.Normalize();
            const double lh = S.currentHandle.Absolute();
            const K3DVector corr = Sub(Mul(u2, lh), S.currentHandle);
            // The handle swings to the contact direction but keeps its length, so a contact does
            // not undo the stretch band.
            S.currentHandle = Mul(u2, lh);
            const double vn = S.velocity.InnerProduct(N);
            const double push = std::fmin(-vn, 0.0);
            // The factor is the share of velocity kept, so 1 slides freely and 0 stops the tip. A
            // value of 0.5 over 1/30 second keeps 0.5^2 = 0.25.
            const double g = std::pow(Unit(phys.frictional_resistance), n);
            S.velocity = Mul(Add(S.velocity, Mul(N, push)), g);
            const K3DVector cv = Apply(P, Mul(corr, phys.effect / dt * g));
            S.velocity = Add(S.velocity, cv);
            S.contactVelocity = cv;
            S.contactHold = 4;
            S.contactNormal = N;
        }
    }

    // The angle limit around the target handle.
    const double la = S.currentHandle.Absolute();
    if (phys.limited_angle > 0 && la > 0)
    {
        K3DVector t = T;
        t.Normalize();
        const K3DVector uu = Mul(S.currentHandle, 1.0 / la);
        const double w = pBone != nullptr ? pBone->m_physWeightPrev : 1.0;
        // A is the widest angle allowed from the target, so a larger limited_angle means a
        // narrower cone: 120 at weight 1 leaves 60 degrees, and at weight 0.5 it leaves 180 - 30 =
        // 150.
        const double A = (180.0 - phys.limited_angle * w * w) * (3.14159265358979323846 / 180.0);
        const double tu = t.InnerProduct(uu);
        // A smaller cosine means a wider angle. The handle is then rebuilt at exactly A, in the
        // plane it shares with the target and with its length la unchanged.
        if (std::cos(A) > tu)
        {
            K3DVector s = Sub(uu, Mul(t, tu));
            s.Normalize();
            S.currentHandle = Add(Mul(s, std::sin(A) * la), Mul(t, std::cos(A) * la));
        }
    }
    return true;
}

// Replaces the local matrix Lm by a turn and stretch that carry the rest handle h toward the
// simulated handle t. A weight w below 1 mixes this with the pose Lm held before, and t is then
// rewritten to match.
void K3DModelBoneSpace::AimHandle(K3DMatrix &Lm, const K3DVector &h, double w, K3DVector &t)
{
    // A zero handle has no direction to turn: the matrix stays (a division
    // by its length would spread NaN through every bone below).
    const double lh = h.Absolute();
    if (!(lh >= 1e-10))
        return;
    K3DMatrix R(1, 1, 1);
    R.VectorRotationOf(h, t);
    const double s = t.Absolute() / lh;
    K3DMatrix X(1, 1, 1);
    X.MagnifyOnVectorOf(t, s);
    if (w < 0.99999)
    {
        K3DPoseTransform split;
        split.FromMatrix(Lm);
        const K3DQuaternion q0 = split.m_rotation;
        const K3DQuaternion q1(R);
        K3DQuaternion q = q0 * (1.0 - w) + q1 * w;
        // Two nearly opposite quaternions can cancel in the mix, and a sum of almost no length
        // cannot be normalized.
        if (q.Norm() >= 1e-10)
            q.Normalize();
        q.ToMatrix(R);
        const K3DVector o = Add(Mul(Apply(Lm, h), w), Mul(h, 1.0 - w));
        X = K3DMatrix(1, 1, 1);
        // The stretch is mixed like the turn: s = 1.2 at weight 0.5 gives 1.1.
        X.MagnifyOnVectorOf(o, s * w + (1.0 - w));
        // Callers pass the bone's stored handle as t, so the next step starts from the mixed pose
        // and not from the purely simulated one.
        t = Apply(R * X, h);
    }
    Lm = R * X;
}

void K3DModelBoneSpace::ApplyCurrentHandle()
{
    AimHandle(m_matLocal, m_vHandle, m_physWeight, m_dynamics.currentHandle);
}

void K3DModelBoneSpace::ApplyDynamicsPose(const K3DMatrix &parent)
{
    k3dWalkBones(this, parent, [](K3DModelBoneSpace *pBone, const K3DMatrix &P) {
        if ((pBone->m_flags & flagPhysics) != 0)
            pBone->ApplyCurrentHandle();
        return P * pBone->m_matLocal;
    });
}

// Records the present parent frames for the bones below this one, without touching handles or
// velocities. This bone's own record is left alone.
void K3DModelBoneSpace::StoreParentFrames(const K3DMatrix &m, const K3DVector &p)
{
    StepFrame top;
    top.m = m;
    top.p = p;
    k3dWalkBones(this, top, [this](K3DModelBoneSpace *pBone, const StepFrame &frame) {
        if (pBone != this)
        {
            pBone->m_dynamics.parentMatrix = frame.m;
            pBone->m_dynamics.parentPosition = frame.p;
        }
        StepFrame own;
        own.m = frame.m * pBone->m_matLocal;
        own.p = Add(Add(Apply(frame.m, pBone->m_vLocal), frame.p), Apply(own.m, pBone->m_vOffset));
        return own;
    });
}

// Called for a contact of the sphere query; moves its point and normal out of the mesh object's
// space and adds them to the sum that IntegrateSpring passed as pUser.
int32_t K3DModelBoneSpace::CollectContact(K3DCollisionHitInfo &hit, const K3DFloatVector &vPoint,
                                          const K3DFloatVector &vNormal, K3DCollisionMeshRecord *pMeshObject, uint32_t)
{
    K3DBoneContactSum *pSum = static_cast<K3DBoneContactSum *>(hit.pUser);
    if (pSum == nullptr)
        return 1;
    K3DCollision::MeshObjectTransform x;
    K3DCollision::GetMeshObjectTransform(x, hit, pMeshObject);
    K3DFloatVector n;
    x.rotation.TransformVector(n, vNormal);
    const float ln = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    // Unit length makes each contact count equally and makes the push below exactly one radius. A
    // zero normal stays zero, and its point is added without a push.
    if (ln > 0)
        n = K3DFloatVector(n.x / ln, n.y / ln, n.z / ln);
    K3DFloatVector q;
    x.rotation.TransformVector(q, vPoint);
    q = K3DFloatVector(q.x + x.vTranslation.x, q.y + x.vTranslation.y, q.z + x.vTranslation.z);
    ++pSum->count;
    // The point pushed out by the radius is where the sphere's centre would just touch: point
    // (0,0,0) with normal (0,1,0) and radius 2 adds (0,2,0).
    pSum->points = K3DFloatVector(pSum->points.x + q.x + n.x * pSum->radius, pSum->points.y + q.y + n.y * pSum->radius,
                                  pSum->points.z + q.z + n.z * pSum->radius);
    pSum->normals = K3DFloatVector(pSum->normals.x + n.x, pSum->normals.y + n.y, pSum->normals.z + n.z);
    return 1;
}

} // namespace KovaraGL
