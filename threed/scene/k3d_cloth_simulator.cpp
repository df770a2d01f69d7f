// The cloth simulator: building the net, the step with its anchors, stretch
// band, shape keeping, frame motion and contacts, and the orientation
// estimate of a particle.
#include "threed/scene/k3d_cloth_simulator.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/math/k3d_matrix.h"

#include <algorithm>
#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DClothSimulator, NSLObject)

namespace KovaraGL {

namespace {

using Particle = K3DClothSimulator::Particle;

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

K3DFloatVector Unit(const K3DFloatVector &v)
{
    const float l = (float)v.Length();
    // A zero vector comes back unchanged, so callers can get a result of length 0 and have to cope
    // with it.
    return l > 0 ? v * (1 / l) : v;
}

K3DFloatVector Transformed(const K3DFloatMatrix &m, const K3DFloatVector &v)
{
    K3DFloatVector r;
    m.TransformVector(r, v);
    return r;
}

K3DFloatMatrix RotationOf(const K3DFloatQuaternion &q)
{
    K3DFloatMatrix m(1, 1, 1);
    q.ToMatrix(m);
    return m;
}

void NormalizeIfLong(K3DFloatQuaternion &q)
{
    if (q.Norm() >= 1e-10)
        q.Normalize();
}

// Adds q to the sum, turned to the sum's side of the sphere first.
void AddOnSameSide(K3DFloatQuaternion &sum, const K3DFloatQuaternion &q)
{
    // q and -q stand for the same rotation. Without the flip, two nearly equal rotations of
    // opposite sign would cancel in the sum instead of reinforcing each other. An empty sum takes
    // q as it is, so the first one added sets the side.
    if (sum.InnerProduct(q) < 0)
        sum -= q;
    else
        sum += q;
}

// Reading and writing both walk this table, so the stored names cannot drift apart. A new field of
// Parameters is neither loaded nor saved until it has a row here.
const struct
{
    const wchar_t *pwszName;
    float K3DClothSimulator::Parameters::*pField;
} s_parameterNames[] = {
    {L"attenuation", &K3DClothSimulator::Parameters::attenuation},
    {L"shrinkable", &K3DClothSimulator::Parameters::shrinkable},
    {L"elasticity", &K3DClothSimulator::Parameters::elasticity},
    {L"min_stretch", &K3DClothSimulator::Parameters::min_stretch},
    {L"max_stretch", &K3DClothSimulator::Parameters::max_stretch},
    {L"hardness", &K3DClothSimulator::Parameters::hardness},
    {L"effect", &K3DClothSimulator::Parameters::effect},
    {L"frictional_resistance", &K3DClothSimulator::Parameters::frictional_resistance},
    {L"collision_radius", &K3DClothSimulator::Parameters::collision_radius},
    {L"frame_per_sec", &K3DClothSimulator::Parameters::frame_per_sec},
};

} // namespace

K3DClothSimulator::K3DClothSimulator()
{
    // The neighbour and rest arrays of all particles are carved from these blocks and given up
    // together by Reset, not one by one.
    m_blocks.SetBlockSize(4096);
}

K3DClothSimulator::~K3DClothSimulator() = default;

void K3DClothSimulator::ReadParameters(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr)
        return;
    // The values are gathered in a copy, so the checks below can still fall back on the old ones
    // in m_parameters.
    Parameters p = m_parameters;
    for (const auto &row : s_parameterNames)
    {
        const float current = p.*row.pField;
        const double value = pElement->GetAttrReal(row.pwszName, current);
        // A value a float cannot hold keeps the current one.
        if (std::isfinite(value) && std::isfinite((float)value))
            p.*row.pField = (float)value;
    }
    // Step raises factors to the power of dt times this rate, so zero or a negative rate is
    // refused.
    if (!(p.frame_per_sec > 0))
        p.frame_per_sec = m_parameters.frame_per_sec;
    // The check looks at the merged result. A lone min_stretch of 1.5 against a kept max_stretch
    // of 1.2 is out of order too, and both limits go back to their former values.
    if (p.min_stretch > p.max_stretch)
    {
        p.min_stretch = m_parameters.min_stretch;
        p.max_stretch = m_parameters.max_stretch;
    }
    m_parameters = p;
}

void K3DClothSimulator::WriteParameters(KSystem::KXMLDocument *pElement) const
{
    if (pElement == nullptr)
        return;
    for (const auto &row : s_parameterNames)
        pElement->SetAttrReal(row.pwszName, m_parameters.*row.pField);
}

// Runs over the edges twice: first to count each particle's neighbours, then, with arrays of
// exactly that size allocated, to fill in both directions of each edge. A repeated edge gives a
// repeated neighbour entry and so acts twice in a step.
int32_t K3DClothSimulator::Build(const K3DFloatVector *pPoints, uint32_t nCount, const uint32_t *pEdges,
                                 uint32_t nEdges, void *const *ppBindings)
{
    if (m_particles.Resize(nCount) != 0)
        return 1;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        Particle &p = m_particles[i];
        // This also clears the neighbour pointers of an earlier net before m_blocks.Reset gives up
        // the memory they pointed to.
        p = Particle{};
        p.nIndex = i;
        p.orientation = K3DFloatQuaternion(1, 0, 0, 0);
        p.vInitial = p.vPosition = pPoints[i];
        p.pBinding = ppBindings != nullptr ? ppBindings[i] : nullptr;
    }
    if (nEdges == 0 || pEdges == nullptr)
    {
        m_blocks.Reset();
        return 0;
    }
    for (uint32_t e = 0; e < nEdges; ++e)
    {
        const uint32_t a = pEdges[2 * e], b = pEdges[2 * e + 1];
        if (a >= nCount || b >= nCount)
        {
            // Some edges before the bad one have been counted already but have no arrays yet. Zero
            // counts keep the loops over neighbours from following the null pointers.
            for (uint32_t i = 0; i < nCount; ++i)
                m_particles[i].nNeighbours = 0;
            return 1;
        }
        ++m_particles[a].nNeighbours;
        ++m_particles[b].nNeighbours;
    }
    m_blocks.Reset();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        Particle &p = m_particles[i];
        if (p.nNeighbours == 0)
            continue;
        p.pNeighbours = static_cast<uint32_t *>(m_blocks.Allocate(p.nNeighbours * (uint32_t)sizeof(uint32_t)));
        p.pRestVectors = static_cast<RestVector *>(m_blocks.Allocate(p.nNeighbours * (uint32_t)sizeof(RestVector)));
        if (p.pNeighbours == nullptr || p.pRestVectors == nullptr)
        {
            // Out of memory: a net without edges.
            for (uint32_t k = 0; k < nCount; ++k)
                m_particles[k].nNeighbours = 0, m_particles[k].nLevel = 0;
            m_blocks.Reset();
            return 1;
        }
    }
    // The level counts the neighbours filled in.
    for (uint32_t e = 0; e < nEdges; ++e)
    {
        Particle &a = m_particles[pEdges[2 * e]];
        Particle &b = m_particles[pEdges[2 * e + 1]];
        const K3DFloatVector d = b.vInitial - a.vInitial;
        const float L = (float)d.Length();
        // For points (0,0,0) and (2,0,0) the first end stores direction (1,0,0), the second
        // (-1,0,0), and both store length 2. The direction points from the owner to its neighbour,
        // which MoveParticle relies on when it negates it. Ends closer than 1e-8 keep the tiny
        // difference rather than dividing by it.
        const K3DFloatVector u = L > 1e-8f ? d * (1 / L) : d;
        a.pNeighbours[a.nLevel] = b.nIndex;
        a.pRestVectors[a.nLevel++] = RestVector{u, L};
        b.pNeighbours[b.nLevel] = a.nIndex;
        b.pRestVectors[b.nLevel++] = RestVector{-u, L};
    }
    // nLevel served as the fill position above and has to be cleared before it means a level
    // again.
    for (uint32_t i = 0; i < nCount; ++i)
        m_particles[i].nLevel = 0;
    return 0;
}

// Only velocities are cleared. Positions, orientations, frame terms and contact cooldowns carry on
// into the next step.
void K3DClothSimulator::ResetVelocities()
{
    for (uint32_t i = 0; i < m_particles.GetLength(); ++i)
        m_particles[i].vVelocity = K3DFloatVector(0, 0, 0);
}

// m_order and m_contacts hold pointers into m_particles, and the particles point into m_blocks, so
// all of them are emptied together. The parameters are kept.
void K3DClothSimulator::Clear()
{
    m_particles.RemoveAll();
    m_blocks.Reset();
    m_order.RemoveAll();
    m_contacts.RemoveAll();
    m_contactBits.RemoveAll();
    m_queue.RemoveAll();
}

// Takes the size of each component from the diagonal and its sign from the other entries. With m10
// = 1, m01 = -1, m22 = 1 and the rest 0, w and z are both the root of 2/4, about 0.707, x and y
// are 0, and m10 - m01 = 2 leaves z positive.
K3DFloatQuaternion K3DClothSimulator::QuaternionFromRotation(const K3DFloatMatrix &m)
{
    // Rounding can push a term that should be 0 slightly below it, and the root of that would be
    // NaN.
    const auto root = [](float f) { return f > 0 ? (float)std::sqrt((double)f) : 0.0f; };
    float w = root((m.m00 + m.m11 + m.m22 + 1) / 4), x = root((m.m00 - m.m11 - m.m22 + 1) / 4);
    float y = root((m.m11 - m.m00 - m.m22 + 1) / 4), z = root((m.m22 - m.m00 - m.m11 + 1) / 4);
    // The first component that is not near zero is taken as positive and the others get their
    // signs relative to it. For a rotation matrix m21 - m12 equals 4wx, so its sign is that of x
    // as long as w is positive.
    if (w >= 1e-10f)
    {
        if (m.m21 - m.m12 < 0)
            x = -x;
        if (m.m02 - m.m20 < 0)
            y = -y;
        if (m.m10 - m.m01 < 0)
            z = -z;
    }
    else if (x >= 1e-10f)
    {
        // With w gone the differences vanish, so the signs come from the sums instead: m01 + m10
        // is 4xy and m02 + m20 is 4xz.
        w = 0;
        if (m.m01 + m.m10 < 0)
            y = -y;
        if (m.m02 + m.m20 < 0)
            z = -z;
    }
    else
    {
        w = x = 0;
        if (m.m12 + m.m21 < 0)
            z = -z;
    }
    K3DFloatQuaternion q(w, x, y, z);
    NormalizeIfLong(q);
    return q;
}

// Spreads levels in steps of 2: a chain 0-1-2-3 anchored at 0 gets 0, 2, 4, 6. The gap leaves room
// for the 1 that MoveParticle adds to mark a particle as moved. Step calls this once per anchor,
// and since a level is only ever lowered, each particle ends up with the distance to its nearest
// anchor.
void K3DClothSimulator::PropagateLevels(uint32_t nAnchored)
{
    // Breadth first from the anchored particle over an explicit queue, so
    // a long chain needs no deep recursion.
    m_queue.Resize(0);
    m_queue.Add(nAnchored);
    for (uint32_t head = 0; head < m_queue.GetLength(); ++head)
    {
        const Particle &p = m_particles[m_queue[head]];
        const uint32_t next = p.nLevel + 2;
        for (uint32_t k = 0; k < p.nNeighbours; ++k)
        {
            Particle &n = m_particles[p.pNeighbours[k]];
            if (n.nLevel > next)
            {
                n.nLevel = next;
                // When the queue cannot grow, the spreading stops and the levels set so far stay
                // in use.
                if (m_queue.Add(n.nIndex) < 0)
                    return;
            }
        }
    }
}

// Sorts pointers and leaves m_particles in place, because neighbour lists and anchors refer to
// particles by index. MoveParticle needs this order, so that the particles nearer to an anchor
// have moved before those that hang on them.
void K3DClothSimulator::SortByLevel()
{
    const uint32_t n = m_particles.GetLength();
    m_order.Resize(n);
    for (uint32_t i = 0; i < n; ++i)
        m_order[i] = &m_particles[i];
    Particle **a = m_order.GetBuffer();
    // Quicksort on an explicit stack of ranges: ranges of more than four
    // entries partition around their last entry, smaller ones are finished
    // by moving the largest remaining entry to the end; a range already in
    // order is left as it is.
    struct Range
    {
        int32_t lo, hi;
    };
    KSystem::KArray<Range> stack;
    if (n > 1)
        stack.Add(Range{0, (int32_t)n - 1});
    while (stack.GetLength() > 0)
    {
        const Range r = stack[stack.GetLength() - 1];
        stack.Resize(stack.GetLength() - 1);
        bool bSorted = true;
        for (int32_t i = r.lo; i < r.hi && bSorted; ++i)
            bSorted = a[i]->nLevel <= a[i + 1]->nLevel;
        if (bSorted)
            continue;
        if (r.hi - r.lo + 1 <= 4)
        {
            for (int32_t end = r.hi; end > r.lo; --end)
            {
                int32_t largest = r.lo;
                for (int32_t i = r.lo + 1; i <= end; ++i)
                    if (a[i]->nLevel > a[largest]->nLevel)
                        largest = i;
                std::swap(a[largest], a[end]);
            }
            continue;
        }
        const uint32_t pivot = a[r.hi]->nLevel;
        int32_t s = r.lo;
        // Entries before s are below the pivot. Levels 6 2 8 0 4 with pivot 4 become 2 0 8 6 4
        // with s = 2, and the swap after the loop gives 2 0 4 6 8. The pivot is then in its final
        // place and only the two sides remain, each stacked if it has at least two entries.
        for (int32_t j = r.lo; j < r.hi; ++j)
            if (a[j]->nLevel < pivot)
                std::swap(a[s++], a[j]);
        std::swap(a[s], a[r.hi]);
        if (s - 1 > r.lo)
            stack.Add(Range{r.lo, s - 1});
        if (r.hi > s + 1)
            stack.Add(Range{s + 1, r.hi});
    }
}

// Predicts the position from the old velocity, corrects it against neighbours that are as near to
// an anchor or nearer, then stores the new state and tests for a contact. The impulses also change
// the neighbours' velocities, so the result depends on the order in which Step calls this.
void K3DClothSimulator::MoveParticle(Particle &p, const Environment &e, const K3DFloatMatrix &minv, double dt,
                                     double invDt, float frames, float damp, float fric, K3DCollider *pCollider)
{
    const Parameters &c = m_parameters;
    const float fdt = (float)dt, finvDt = (float)invDt;
    K3DFloatVector x = p.vPosition + p.vVelocity * fdt;
    // Damping acts on the velocity relative to the medium, so a particle without other forces
    // drifts towards the medium's velocity and not towards rest.
    K3DFloatVector v = ((p.vVelocity + e.vGravity * fdt) - e.vMediumVelocity) * damp + e.vMediumVelocity;
    K3DFloatQuaternion q = p.orientation;
    for (uint32_t k = 0; k < p.nNeighbours; ++k)
    {
        Particle &n = m_particles[p.pNeighbours[k]];
        // Handles an edge between equals just once. At level 4 a neighbour moved from level 2
        // stands at 3 and counts, an unmoved one at 4 counts, but one that has already moved from
        // 4 stands at 5 and is skipped, having dealt with this edge itself.
        if (n.nLevel > p.nLevel)
            continue;
        const RestVector &rest = p.pRestVectors[k];
        const float L = rest.fpLength;
        const K3DFloatVector D = x - n.vPosition;
        const float dist = (float)D.Length();
        float F;
        K3DFloatVector dir;
        // The band is applied neighbour by neighbour to the same x, so a later neighbour can pull
        // x out of the band of an earlier one.
        if (L * c.min_stretch > dist)
        {
            F = L * c.min_stretch;
            dir = dist > 1e-8f ? D * (1 / dist) : D;
            x = n.vPosition + dir * F;
        }
        else if (dist > L * c.max_stretch)
        {
            F = L * c.max_stretch;
            dir = D * (1 / dist);
            x = n.vPosition + dir * F;
        }
        else
        {
            // Coincident particles have no direction between them.
            F = dist;
            dir = dist > 1e-8f ? D * (1 / dist) : K3DFloatVector(0, 0, 0);
        }
        // The edge's impulse restores its length: N takes J and P the
        // opposite, so the ends of a stretched edge are drawn together and
        // those of a squeezed one pushed apart.  Taken the other way round
        // it feeds every deformation and a net never comes to rest.
        const float kEdge = F < L ? frames * c.shrinkable : frames * c.elasticity;
        // With the default parameters, one frame per step and L = 1, a distance of 1.5 is cut to F
        // = 1.2, and J is 0.3 * 0.2 = 0.06 along dir, which points from the neighbour to this
        // particle. Squeezed to F = 0.5 it is 0.1 * -0.5 = -0.05.
        const K3DFloatVector J = dir * (kEdge * (F - L));
        n.vVelocity += n.nCooldown != 0 ? J * fric : J;
        // The rest direction leads from this particle to the neighbour. Negated, turned by the
        // neighbour's orientation and scaled to L, it gives the place this particle would have in
        // an undeformed net, and shape is the offset from x to that place.
        const K3DFloatVector shape = Transformed(RotationOf(n.orientation), -rest.vDirection) * L + n.vPosition - x;
        // Dividing by dt turns the offset into a velocity. With default parameters and one frame
        // per step the factor is 0.5 * 0.9, so this term alone would close 45 percent of the
        // offset in the next step.
        v += shape * finvDt * (frames * c.hardness * damp) - J;
        AddOnSameSide(q, n.orientation);
    }
    NormalizeIfLong(q);
    // How far the model frame's motion carries the point x during the step. It is zero when the
    // frame stands still, and minv takes it back into the coordinates of the frame before the
    // step, in which the particles live.
    const K3DFloatVector moved = (Transformed(e.m2, x) + e.t2) - (Transformed(e.m1, x) + e.t1);
    const K3DFloatVector f = Transformed(minv, moved * finvDt);
    const K3DFloatVector d = f - p.vFrameTerm;
    p.vFrameTerm = d;
    v += d * c.effect;
    if (p.nCooldown != 0)
        v *= fric;
    p.vPosition = x;
    p.vVelocity = v;
    // Marks the particle as moved for the level test of its neighbours. Even levelUnreached + 1
    // still fits the unsigned field.
    p.nLevel += 1;
    p.orientation = q;
    // Counted down before the hit test, which sets it afresh: a contact brings friction to the
    // four steps after it, unless another contact renews it.
    if (p.nCooldown != 0)
        --p.nCooldown;
    if (pCollider == nullptr)
        return;
    K3DCollisionHitInfo hit;
    if (!pCollider->HitTestSphere(K3DVector(x.x, x.y, x.z), c.collision_radius, hit))
        return;
    // The record points into m_particles, which must not be resized while contacts are in use.
    // Step and RelaxContacts both take the normal to have unit length.
    m_contacts.Add(ContactRecord{hit.vPoint, Unit(hit.vNormal), &p});
    // The highest bit comes first, as HasContactBit reads it: index 10 is bit 0x20 of byte 1.
    m_contactBits[p.nIndex >> 3] |= (uint8_t)(0x80 >> (p.nIndex & 7));
    p.nCooldown = contactCooldown;
}

// Shortens overstretched edges whose two ends are both in contact by sliding each end within its
// own contact plane. It changes positions only, and each such edge is looked at from both ends in
// a pass.
void K3DClothSimulator::RelaxContacts()
{
    const float maxStretch = m_parameters.max_stretch;
    for (uint32_t i = 0; i < m_contacts.GetLength(); ++i)
    {
        const ContactRecord &cp = m_contacts[i];
        Particle &p = *cp.pParticle;
        for (uint32_t k = 0; k < p.nNeighbours; ++k)
        {
            Particle &q = m_particles[p.pNeighbours[k]];
            if (!HasContactBit(q.nIndex))
                continue;
            const float L = p.pRestVectors[k].fpLength;
            const K3DFloatVector D = q.vPosition - p.vPosition;
            const float dist = (float)D.Length();
            if (dist <= L)
                continue;
            const K3DFloatVector dir = dist > 0 ? D * (1 / dist) : D;
            const float l = L * maxStretch;
            if (!(dist > l))
                continue;
            // The search counts on MoveParticle adding a record whenever it sets a bit, so the two
            // have to stay paired.
            const ContactRecord *pq = nullptr;
            for (uint32_t j = 0; j < m_contacts.GetLength() && pq == nullptr; ++j)
                if (m_contacts[j].pParticle == &q)
                    pq = &m_contacts[j];
            const K3DFloatVector nP = cp.vNormal, nQ = pq->vNormal;
            // The double cross product leaves the part of dir that lies in the contact plane. It
            // is zero when the edge runs along the normal, which makes S zero.
            const K3DFloatVector t1 = Unit(Cross(Cross(nP, dir), nP));
            const K3DFloatVector t2 = Unit(Cross(Cross(nQ, -dir), nQ));
            const float S = dir.InnerProduct(t1), U = -dir.InnerProduct(t2);
            // With L = 1, a limit of 1.2 and a distance of 1.4, m is 0.2 * 1.1 = 0.22. If both
            // planes contain the edge, S and U are 1 and each end moves 0.11, giving 1.18, a
            // little inside the limit.
            const float m = (dist - l) * 1.1f;
            // A separation along a contact normal cannot be taken up in that
            // contact's plane: that particle stays.
            if (U + S == 0)
                continue;
            if (S != 0)
                p.vPosition += t1 * (m * S / (U + S) / S);
            if (U != 0)
                q.vPosition += t2 * (m * U / (U + S) / U);
        }
    }
}

void K3DClothSimulator::Step(double dt, const Environment &e, const Anchor *pAnchors, uint32_t nAnchors,
                             K3DCollider *pCollider)
{
    // Written this way round, the test turns away NaN as well as steps too short to divide by.
    if (!(dt >= 1e-7))
        return;
    const Parameters &c = m_parameters;
    const double invDt = 1 / dt;
    // Expresses the step in reference frames, so that damping depends on elapsed time: at 60
    // frames per second a step of 1/30 s is 2 frames, and an attenuation of 0.9 becomes 0.81.
    const float frames = (float)(dt * c.frame_per_sec);
    const float damp = (float)std::pow((double)c.attenuation, (double)frames);
    const float fric = (float)std::pow((double)c.frictional_resistance, (double)frames);
    const uint32_t n = m_particles.GetLength();
    for (uint32_t i = 0; i < n; ++i)
        m_particles[i].nLevel = levelUnreached;
    for (uint32_t a = 0; a < nAnchors && pAnchors != nullptr; ++a)
    {
        const Anchor &r = pAnchors[a];
        if (r.nIndex >= n)
            continue;
        Particle &p = m_particles[r.nIndex];
        p.orientation = QuaternionFromRotation(r.matrix);
        // The velocity that leads from the old place to the anchor in one step. It has to be taken
        // before the position is overwritten, and a particle no longer anchored in the next step
        // starts out with it and any impulses added since.
        p.vVelocity = (r.vPosition - p.vPosition) * (float)invDt;
        p.vPosition = r.vPosition;
        p.nLevel = 0;
        PropagateLevels(r.nIndex);
    }
    SortByLevel();
    m_contacts.Resize(0);
    // MoveParticle only sets bits, so the bytes must start from zero and not from the last step's
    // contacts.
    m_contactBits.Resize(0);
    m_contactBits.Resize((n + 7) / 8);
    K3DFloatMatrix minv;
    minv.InverseOf(e.m1);
    // Anchored particles have level 0 and are left where their anchors put them. Unreached ones
    // have the highest level, so they move last but still fall, collide and act on each other.
    for (uint32_t i = 0; i < m_order.GetLength(); ++i)
        if (m_order[i]->nLevel > 1)
            MoveParticle(*m_order[i], e, minv, dt, invDt, frames, damp, fric, pCollider);
    // Waits until all particles have moved, because those moved later still add edge impulses to
    // this velocity. Its part along the normal is then removed, and the particle slides on from
    // the contact point.
    for (uint32_t i = 0; i < m_contacts.GetLength(); ++i)
    {
        const ContactRecord &r = m_contacts[i];
        Particle &p = *r.pParticle;
        const K3DFloatVector w = p.vVelocity - r.vNormal * p.vVelocity.InnerProduct(r.vNormal);
        p.vPosition = r.vPoint + w * (float)dt;
        p.vVelocity = w * fric;
    }
    // Moving one edge can stretch another that shares a particle with it, hence the repetition.
    // The number of passes is fixed, so some excess may remain.
    for (int pass = 0; pass < 3; ++pass)
        RelaxContacts();
}

// Compares each rest direction, turned by the present orientation, with the direction the
// neighbour has now, and blends the turns between them. The blend is combined with the present
// orientation because the turns start from directions already rotated by it. The particle itself
// is not changed.
K3DFloatQuaternion K3DClothSimulator::EstimateOrientation(const Particle &p) const
{
    if (p.nNeighbours == 0)
        return p.orientation;
    const K3DFloatMatrix R = RotationOf(p.orientation);
    K3DFloatQuaternion sum(0, 0, 0, 0);
    for (uint32_t k = 0; k < p.nNeighbours; ++k)
    {
        const RestVector &rest = p.pRestVectors[k];
        const K3DFloatVector from = Transformed(R, rest.vDirection);
        const K3DFloatVector to = m_particles[p.pNeighbours[k]].vPosition - p.vPosition;
        K3DMatrix turn;
        turn.VectorRotationOf(K3DVector(from.x, from.y, from.z), K3DVector(to.x, to.y, to.z));
        AddOnSameSide(sum, QuaternionFromRotation(K3DFloatMatrix(turn)));
    }
    NormalizeIfLong(sum);
    K3DFloatQuaternion result;
    sum.Product(result, p.orientation);
    return result;
}

} // namespace KovaraGL
