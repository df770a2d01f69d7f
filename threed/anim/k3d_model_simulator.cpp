// The model simulators' base and the bone cloth: building the particle net
// from bone chains, stepping it and writing it back into the bones.
#include "threed/anim/k3d_model_simulator.h"

#include "threed/anim/k3d_bone_walk.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/math/k3d_quaternion.h"

#include <cmath>

// Turns chains of bones into a net of particles and edges, has the cloth simulator move it, and
// sets the bones from the moved particles. Build works in a fixed order: CollectChain lays
// particles and edges along the bones, FindLinkCandidates and Connect then tie neighbouring chains
// together, and last the points, edges and bone table go to m_cloth. A particle's index is its
// position in m_vertices, and m_edges, m_chains, m_linkTable and m_boneVertex all refer to it.
// Step depends on a finished Build, since it finds each bone's particle through m_boneVertex.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelSimulator, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DBoneClothSimulator, KovaraGL::K3DModelSimulator)

namespace KovaraGL {

namespace {

// Copies the named members through an array so that they can be indexed. Only columns 0 to 2 of
// each row are written, so the fourth float of a step context gets its value from
// ResetClothStepContext.
void RowsOf(const K3DMatrix &m, float out[3][4])
{
    const double r[3][3] = {{m.m00, m.m01, m.m02}, {m.m10, m.m11, m.m12}, {m.m20, m.m21, m.m22}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = (float)r[i][j];
}

void Narrow(const K3DVector &v, float out[3])
{
    out[0] = (float)v.x;
    out[1] = (float)v.y;
    out[2] = (float)v.z;
}

K3DFloatMatrix FloatRows(const float rows[3][4])
{
    K3DFloatMatrix m;
    m.m00 = rows[0][0], m.m01 = rows[0][1], m.m02 = rows[0][2];
    m.m10 = rows[1][0], m.m11 = rows[1][1], m.m12 = rows[1][2];
    m.m20 = rows[2][0], m.m21 = rows[2][1], m.m22 = rows[2][2];
    return m;
}

K3DFloatMatrix ToFloat(const K3DMatrix &m)
{
    float rows[3][4] = {};
    RowsOf(m, rows);
    return FloatRows(rows);
}

// Widens to double before subtracting and leaves out w, which AddParticle sets to 0.
double Distance(const K3DFloatVector4 &a, const K3DFloatVector4 &b)
{
    const double dx = (double)a.x - b.x, dy = (double)a.y - b.y, dz = (double)a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

K3DVector Accumulated(K3DModelBoneSpace *pBone)
{
    K3DVector v;
    pBone->GetAccumulatedPosition(v);
    return v;
}

// The bones of a subtree, parent before children.
void CollectSubtree(K3DModelBoneSpace *pRoot, KSystem::KArray<K3DModelBoneSpace *> &out)
{
    k3dWalkBones(pRoot, [&](K3DModelBoneSpace *pBone) { (void)out.Add(pBone); });
}

} // namespace

void ToClothStepContext(const K3DBoneStepContext &ctx, K3DClothStepContext &out)
{
    RowsOf(ctx.world, out.world);
    Narrow(ctx.worldPosition, out.worldPosition);
    RowsOf(ctx.prevWorld, out.prevWorld);
    Narrow(ctx.prevWorldPosition, out.prevWorldPosition);
    Narrow(ctx.acceleration, out.acceleration);
    Narrow(ctx.ambientVelocity, out.ambientVelocity);
}

void ResetClothStepContext(K3DClothStepContext &out)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
        {
            out.world[i][j] = i == j ? 1.0f : 0.0f;
            out.prevWorld[i][j] = i == j ? 1.0f : 0.0f;
        }
    for (int i = 0; i < 3; ++i)
        out.worldPosition[i] = out.prevWorldPosition[i] = out.acceleration[i] = out.ambientVelocity[i] = 0;
}

// The bone cloth ------------------------------------------------------------------

K3DBoneClothSimulator::~K3DBoneClothSimulator()
{
    m_roots.RemoveAll();
    m_boneVertex.RemoveAll();
    m_vertices.RemoveAll();
    m_edges.RemoveAll();
    m_vertexBones.RemoveAll();
}

void K3DBoneClothSimulator::SetClothParameters(const K3DPhysFrameParameters &p)
{
    K3DClothSimulator::Parameters c;
    c.attenuation = p.attenuation;
    c.shrinkable = p.shrinkable;
    c.elasticity = p.elasticity;
    c.min_stretch = p.min_stretch;
    c.max_stretch = p.max_stretch;
    c.hardness = p.hardness;
    c.effect = p.effect;
    c.frictional_resistance = p.frictional_resistance;
    c.collision_radius = p.collision_radius;
    c.frame_per_sec = p.fps;
    m_cloth.SetParameters(c);
}

void K3DBoneClothSimulator::ClearSimulation()
{
    // Only the simulator is cleared; the chains, edges and bone table of the last Build stay. Step
    // therefore compares each bone's particle index with the simulator's current count before it
    // reads the particle.
    m_cloth.Clear();
}

uint32_t K3DBoneClothSimulator::AddParticle(const K3DVector &v)
{
    (void)m_vertices.Add(K3DFloatVector4(v.x, v.y, v.z, 0));
    // The new particle is the last element, so indices follow the order of insertion. CollectChain
    // relies on this when it links k - 1 to k and when it records the last particle for a bone.
    return m_vertices.GetLength() - 1;
}

void K3DBoneClothSimulator::AddEdge(uint32_t a, uint32_t b)
{
    (void)m_edges.Add(a);
    (void)m_edges.Add(b);
}

int32_t K3DBoneClothSimulator::FindBoneVertex(const K3DModelBoneSpace *pBone) const
{
    // Binary search over the half-open range [lo, hi). It works only while m_boneVertex is sorted
    // by bone address, the order RecordBoneVertex keeps.
    uint32_t lo = 0, hi = m_boneVertex.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        if (m_boneVertex[mid].pBone == pBone)
            return (int32_t)m_boneVertex[mid].nParticle;
        if ((uintptr_t)m_boneVertex[mid].pBone < (uintptr_t)pBone)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

void K3DBoneClothSimulator::RecordBoneVertex(K3DModelBoneSpace *pBone, uint32_t nParticle)
{
    // Finds the first entry whose address is not below the bone's and inserts there, which keeps
    // the order that FindBoneVertex searches by.
    uint32_t i = 0;
    while (i < m_boneVertex.GetLength() && (uintptr_t)m_boneVertex[i].pBone < (uintptr_t)pBone)
        ++i;
    if (i < m_boneVertex.GetLength() && m_boneVertex[i].pBone == pBone)
    {
        // A bone has one entry at most: recording it again replaces its particle instead of adding
        // a second entry.
        m_boneVertex[i].nParticle = nParticle;
        return;
    }
    (void)m_boneVertex.InsertAt(i, BoneVertex{pBone, nParticle});
}

bool K3DBoneClothSimulator::IsClothBone(const K3DModelBoneSpace *pBone) const
{
    // Accepts null and answers false, so CollectChain can pass in the result of k3dChildBone
    // unchecked. Both the physics flag and the entry's material name must match.
    return pBone != nullptr && (pBone->GetFlags() & K3DModelBoneSpace::flagPhysics) != 0 &&
           pBone->GetPhysRefId().Compare(m_entry.m_strBonePhysMaterial) == 0;
}

uint32_t K3DBoneClothSimulator::Pieces(double length) const
{
    // The number of equal pieces a span is cut into, at least 1 and at most m_maxDivisions. With a
    // segment length of 5 and 2 divisions, a length of 3 gives floor(0.6) = 0 and so 1 piece, 12
    // gives 2, and 30 gives 6, cut back to 2. A segment length of 0 or less gives 1 piece instead
    // of a division by zero.
    const double n = m_segmentLength > 0 ? std::floor(length / m_segmentLength) : 1.0;
    // The double is limited to 65536 before the cast, as a value beyond the range of uint32_t has
    // no defined conversion.
    const uint32_t m = n >= 1 ? (n > 65536 ? 65536u : (uint32_t)n) : 1u;
    const uint32_t cap = m_maxDivisions > 1 ? m_maxDivisions : 1u;
    return m < cap ? m : cap;
}

void K3DBoneClothSimulator::CollectChain(K3DModelBoneSpace *pBone, K3DModelBoneSpace *pBranch,
                                         KSystem::KArray<K3DModelBoneSpace *> &branches)
{
    if (!IsClothBone(pBone))
        return;
    // The chain's first index, taken before any particle is added; the count stored at the end is
    // the growth of m_vertices since then. Nothing else may add particles in between, because
    // ChainOf expects a chain to be one unbroken range.
    const uint32_t s = m_vertices.GetLength();
    K3DVector b = Accumulated(pBone);
    if (pBranch != nullptr)
    {
        // The chain hangs from the branching bone's own particle.
        const K3DVector a = Accumulated(pBranch);
        // Looked up rather than added again: the branching bone got its particle when the chain
        // above it was collected, which is why Build must process a parent's chain before its
        // branches.
        const int32_t iFrom = FindBoneVertex(pBranch);
        const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
        const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
        const double nm = m_segmentLength > 0 ? std::floor(len / m_segmentLength) : 1.0;
        const uint32_t m = nm >= 1 ? (nm > 65536 ? 65536u : (uint32_t)nm) : 1u;
        // Signed and wider than an index so that it can also hold -1. If the branching bone has no
        // particle, the first new particle gets no edge and the others are linked as usual.
        int64_t prev = iFrom;
        for (uint32_t i = 1; i <= m; ++i)
        {
            // Starts at i = 1 because t = 0 is the branching bone's own particle. With m = 2 the
            // new particles lie at t = 0.5 and t = 1, the last one exactly on the bone.
            const double t = (double)i / m;
            const uint32_t k = AddParticle(K3DVector(a.x + dx * t, a.y + dy * t, a.z + dz * t));
            if (prev >= 0)
                AddEdge((uint32_t)prev, k);
            prev = k;
        }
    }
    else
        (void)AddParticle(b);
    // In both cases above, the last particle added lies at the bone's position, so it is the one
    // that drives the bone.
    RecordBoneVertex(pBone, m_vertices.GetLength() - 1);
    for (;;)
    {
        // Follows the line as long as there is exactly one child. A leaf or a fork ends the chain,
        // and a fork's children are queued below.
        if (pBone->GetSpaceCount() != 1)
            break;
        K3DModelBoneSpace *pChild = k3dChildBone(pBone, 0);
        if (pChild == nullptr)
            break;
        const K3DVector c = Accumulated(pChild);
        const double dx = c.x - b.x, dy = c.y - b.y, dz = c.z - b.z;
        const uint32_t u = Pieces(std::sqrt(dx * dx + dy * dy + dz * dz));
        // Adds u particles between the bone and its child, leaving out t = 0, which the bone
        // already has. The bone's particle is the last one in the array at this point, so k - 1 is
        // the right neighbour for the first piece too.
        for (uint32_t i = 1; i <= u; ++i)
        {
            const double t = (double)i / u;
            const uint32_t k = AddParticle(K3DVector(b.x + dx * t, b.y + dy * t, b.z + dz * t));
            AddEdge(k - 1, k);
        }
        RecordBoneVertex(pChild, m_vertices.GetLength() - 1);
        pBone = pChild;
        b = c;
    }
    (void)m_chains.Add(Chain{s, m_vertices.GetLength() - s});
    // Pairs are pushed from the last child to the first, the child before its branching bone.
    // Build takes them off the end, so it gets the branching bone first, then the child, and
    // handles child 0 before child 1.
    if (pBone->GetSpaceCount() >= 2)
        for (uint32_t i = pBone->GetSpaceCount(); i-- > 0;)
        {
            K3DModelBoneSpace *pChild = k3dChildBone(pBone, i);
            if (IsClothBone(pChild))
            {
                (void)branches.Add(pChild);
                (void)branches.Add(pBone);
            }
        }
}

uint32_t K3DBoneClothSimulator::ChainOf(uint32_t nParticle) const
{
    // Chains are separate index ranges, so at most one matches. The points that Connect puts
    // between two chains belong to no chain and give ~0u.
    for (uint32_t c = 0; c < m_chains.GetLength(); ++c)
        if (nParticle >= m_chains[c].nFirst && nParticle < m_chains[c].nFirst + m_chains[c].nCount)
            return c;
    return ~0u;
}

uint32_t K3DBoneClothSimulator::GetLinkCount(uint32_t nParticle) const
{
    // Each chain particle owns a row of m_maxLinks + 1 numbers: the count, then the linked
    // particles. With m_maxLinks = 2, the row of particle 5 starts at 15 and its links are at 16
    // and 17. Particles added by Connect have no row and report 0.
    return nParticle < m_nChainParticles ? m_linkTable[nParticle * (m_maxLinks + 1)] : 0;
}

bool K3DBoneClothSimulator::IsLinked(uint32_t a, uint32_t b) const
{
    // There is no range check here, so a must be a chain particle, that is, below
    // m_nChainParticles.
    const uint32_t *row = &m_linkTable[a * (m_maxLinks + 1)];
    for (uint32_t i = 0; i < row[0]; ++i)
        if (row[1 + i] == b)
            return true;
    return false;
}

bool K3DBoneClothSimulator::IsLinkedToChain(uint32_t a, uint32_t nChain) const
{
    // Has the same precondition as IsLinked. It compares chains instead of particles, which lets
    // FindLinkCandidates keep a particle from being tied twice to the same neighbouring chain.
    const uint32_t *row = &m_linkTable[a * (m_maxLinks + 1)];
    for (uint32_t i = 0; i < row[0]; ++i)
        if (ChainOf(row[1 + i]) == nChain)
            return true;
    return false;
}

void K3DBoneClothSimulator::FindLinkCandidates(uint32_t a, KSystem::KArray<uint32_t> &out)
{
    // Offers the nearest free particle of each other chain and keeps the closest two, or fewer if
    // a has less room left. The caller must make sure that a is not over its limit, because
    // m_maxLinks - k is unsigned.
    out.RemoveAll();
    const uint32_t k = GetLinkCount(a);
    const uint32_t nWant = m_maxLinks - k < 2 ? m_maxLinks - k : 2;
    if (nWant == 0)
        return;
    const uint32_t own = ChainOf(a);
    double best[2] = {1e16, 1e16};
    uint32_t pick[2] = {0, 0};
    uint32_t nPicked = 0;
    for (uint32_t c = 0; c < m_chains.GetLength(); ++c)
    {
        // Passes over a's own chain, whose particles are already joined along the bones, and
        // chains that a has a link to.
        if (c == own || IsLinkedToChain(a, c))
            continue;
        double dBest = 1e16;
        int64_t e = -1;
        for (uint32_t i = m_chains[c].nFirst; i < m_chains[c].nFirst + m_chains[c].nCount; ++i)
        {
            // The rule is applied from the other side as well: a particle that is full or already
            // tied to a's chain is no candidate.
            if (GetLinkCount(i) >= m_maxLinks || IsLinkedToChain(i, own))
                continue;
            const double d = Distance(m_vertices[a], m_vertices[i]);
            if (d < dBest)
            {
                dBest = d;
                e = i;
            }
        }
        // No particle of this chain was eligible.
        if (e < 0)
            continue;
        // Kept sorted by distance, at most nWant of them.
        uint32_t at = nPicked;
        while (at > 0 && best[at - 1] > dBest)
            --at;
        // Farther away than all the picks kept so far, and there is no room for another.
        if (at >= nWant)
            continue;
        // Moves the farther picks up by one place and drops the last when the list is full. With
        // nWant = 2 and distances arriving as 3, 2, 2.5, the list goes from {3} to {2, 3} to {2,
        // 2.5}.
        for (uint32_t j = (nPicked < nWant ? nPicked : nWant - 1); j > at; --j)
        {
            best[j] = best[j - 1];
            pick[j] = pick[j - 1];
        }
        best[at] = dBest;
        pick[at] = (uint32_t)e;
        if (nPicked < nWant)
            ++nPicked;
    }
    for (uint32_t i = 0; i < nPicked; ++i)
        (void)out.Add(pick[i]);
}

void K3DBoneClothSimulator::Connect(uint32_t a, uint32_t b)
{
    // Both ends need a free slot, since the writes below do no check of their own and would run
    // into the next particle's row.
    if (a == b || GetLinkCount(a) >= m_maxLinks || GetLinkCount(b) >= m_maxLinks || IsLinked(a, b))
        return;
    uint32_t *ra = &m_linkTable[a * (m_maxLinks + 1)];
    // The old count selects the slot and is then raised: a row {1, 7, 0} becomes {2, 7, b}. The
    // link is entered in both rows so that b's turn in Build sees it and does not make it again.
    ra[1 + ra[0]++] = b;
    uint32_t *rb = &m_linkTable[b * (m_maxLinks + 1)];
    rb[1 + rb[0]++] = a;
    // Copied by value, because AddParticle grows m_vertices while these positions are still in
    // use.
    const K3DFloatVector4 pa = m_vertices[a], pb = m_vertices[b];
    const uint32_t c = Pieces(Distance(pa, pb));
    uint32_t prev = a;
    // Places c - 1 points between the ends and makes c edges. With c = 2 there is one midpoint,
    // with edges a-k and k-b; with c = 1 the loop does nothing and the edge runs straight from a
    // to b.
    for (uint32_t i = 1; i < c; ++i)
    {
        const double t = (double)i / c;
        const uint32_t k =
            AddParticle(K3DVector(pa.x + (pb.x - pa.x) * t, pa.y + (pb.y - pa.y) * t, pa.z + (pb.z - pa.z) * t));
        AddEdge(prev, k);
        prev = k;
    }
    AddEdge(prev, b);
}

int32_t K3DBoneClothSimulator::Build(const K3DModelBuffer::ClothInfo &entry, K3DModelBoneSpace *const *ppRoots,
                                     uint32_t nCount)
{
    m_entry.m_nControlType = entry.m_nControlType;
    m_entry.m_material = entry.m_material;
    // Has to be set before the chains are collected, because IsClothBone compares each bone with
    // it.
    m_entry.m_strBonePhysMaterial = entry.m_strBonePhysMaterial;
    m_entry.m_nWeftsPerThread = entry.m_nWeftsPerThread;
    m_entry.m_nMeshMaxDivision = entry.m_nMeshMaxDivision;
    m_entry.m_fpWeftReach = entry.m_fpWeftReach;
    m_entry.m_fpMeshUnit = entry.m_fpMeshUnit;
    // A negative count from the entry becomes 0 instead of wrapping to a huge unsigned value. With
    // 0 links every particle counts as full, and no cross links are made.
    m_maxLinks = entry.m_nWeftsPerThread > 0 ? (uint32_t)entry.m_nWeftsPerThread : 0u;
    m_maxDivisions = entry.m_nMeshMaxDivision > 0 ? (uint32_t)entry.m_nMeshMaxDivision : 0u;
    m_linkDistance = entry.m_fpWeftReach;
    m_segmentLength = entry.m_fpMeshUnit;
    m_roots.RemoveAll();
    m_vertices.RemoveAll();
    m_edges.RemoveAll();
    m_boneVertex.RemoveAll();
    m_vertexBones.RemoveAll();
    m_chains.RemoveAll();
    for (uint32_t i = 0; i < nCount; ++i)
        (void)m_roots.Add(ppRoots[i]);

    // Chains root by root; a branch's chains (bone, branching bone pairs)
    // follow over an explicit list rather than by recursion.
    KSystem::KArray<K3DModelBoneSpace *> branches;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        CollectChain(ppRoots[i], nullptr, branches);
        // Empties the list before moving on to the next root. Taking from the end goes depth
        // first, so a branch's own branches come before its next sibling.
        while (branches.GetLength() >= 2)
        {
            const uint32_t n = branches.GetLength();
            K3DModelBoneSpace *pParent = branches[n - 1], *pChild = branches[n - 2];
            branches.Resize(n - 2);
            CollectChain(pChild, pParent, branches);
        }
    }

    // Cross links between the chains.
    m_nChainParticles = m_vertices.GetLength();
    // The table is sized once all chains exist and before the first Connect. m_nChainParticles
    // stays at this value while Connect appends points, which keeps those points out of the
    // linking.
    m_linkTable.RemoveAll();
    if (m_linkTable.Resize(m_nChainParticles * (m_maxLinks + 1)) < 0)
        m_nChainParticles = 0;
    // Every row must start with a count of 0, as GetLinkCount reads it before anything has been
    // linked.
    for (uint32_t i = 0; i < m_linkTable.GetLength(); ++i)
        m_linkTable[i] = 0;
    KSystem::KArray<uint32_t> candidates;
    for (uint32_t a = 0; a < m_nChainParticles; ++a)
    {
        // Earlier particles may have used up this one's slots already, since Connect fills both
        // rows.
        if (GetLinkCount(a) >= m_maxLinks)
            continue;
        FindLinkCandidates(a, candidates);
        for (uint32_t j = 0; j < candidates.GetLength(); ++j)
            Connect(a, candidates[j]);
    }

    // Sized only now, so that it also covers the points added by Connect. Those stay null, as do
    // the points between two bones.
    if (m_vertexBones.Resize(m_vertices.GetLength()) < 0)
        return 1;
    for (uint32_t i = 0; i < m_vertexBones.GetLength(); ++i)
        m_vertexBones[i] = nullptr;
    for (uint32_t i = 0; i < m_boneVertex.GetLength(); ++i)
        if (m_boneVertex[i].nParticle < m_vertexBones.GetLength())
            m_vertexBones[m_boneVertex[i].nParticle] = m_boneVertex[i].pBone;

    KSystem::KArray<K3DFloatVector> points;
    if (points.Resize(m_vertices.GetLength()) < 0)
        return 1;
    for (uint32_t i = 0; i < m_vertices.GetLength(); ++i)
        points[i] = K3DFloatVector(m_vertices[i].x, m_vertices[i].y, m_vertices[i].z);
    // m_edges is a flat list of index pairs, so its length is halved to give the number of edges.
    return m_cloth.Build(points.GetBuffer(), points.GetLength(), m_edges.GetBuffer(), m_edges.GetLength() / 2,
                         m_vertexBones.GetBuffer());
}

void K3DBoneClothSimulator::CollectClothRoots(K3DModelBuffer &model, KSystem::KArray<K3DModelBoneSpace *> &out,
                                              const wchar_t *pwszName)
{
    // Appends to out without emptying it. A bone with no parent is never taken, even when its name
    // matches.
    const KSystem::KString name(pwszName != nullptr ? pwszName : L"");
    for (uint32_t i = 0; i < model.GetBoneCount(); ++i)
    {
        K3DModelBoneSpace *pBone = model.GetBoneAt(i);
        if (pBone == nullptr || pBone->GetPhysRefId().Compare(name) != 0)
            continue;
        K3DModelBoneSpace *pParent = pBone->GetParentBone();
        if (pParent != nullptr && pParent->GetPhysRefId().Compare(name) != 0)
            (void)out.Add(pBone);
    }
}

double K3DBoneClothSimulator::EstimateLinkDistance(K3DModelBoneSpace *const *ppRoots, uint32_t nCount)
{
    // The distance is measured between different roots' trees, so fewer than two roots leave
    // nothing to measure.
    if (nCount < 2)
        return 1.0;
    KSystem::KObjectArray<KSystem::KArray<K3DModelBoneSpace *>> trees;
    for (uint32_t r = 0; r < nCount; ++r)
    {
        KSystem::KArray<K3DModelBoneSpace *> *p = new KSystem::KArray<K3DModelBoneSpace *>();
        CollectSubtree(ppRoots[r], *p);
        (void)trees.Add(p);
    }
    KSystem::KArray<double> minima;
    for (uint32_t r = 0; r < nCount; ++r)
        for (uint32_t i = 0; i < trees[r]->GetLength(); ++i)
        {
            const K3DVector a = Accumulated((*trees[r])[i]);
            // -1 means that no distance has been seen yet; it stays so when the other trees hold
            // no bones, and then nothing is added for this bone. Every bone is compared with every
            // bone of the other trees, so the cost grows with the square of the bone count.
            double best = -1;
            for (uint32_t s = 0; s < nCount; ++s)
                if (s != r)
                    for (uint32_t j = 0; j < trees[s]->GetLength(); ++j)
                    {
                        const K3DVector b = Accumulated((*trees[s])[j]);
                        const double d = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                                                   (a.z - b.z) * (a.z - b.z));
                        if (best < 0 || d < best)
                            best = d;
                    }
            if (best >= 0)
                (void)minima.Add(best);
        }
    if (minima.GetLength() == 0)
        return 1.0;
    if (minima.GetLength() == 1)
        return 1.25 * minima[0];
    double sum = 0;
    for (uint32_t i = 0; i < minima.GetLength(); ++i)
        sum += minima[i];
    const double mean = sum / minima.GetLength();
    double var = 0;
    for (uint32_t i = 0; i < minima.GetLength(); ++i)
        var += (minima[i] - mean) * (minima[i] - mean);
    // For minima of 4 and 6 the mean is 5, the squared deviations add up to 2, the variance is 1
    // and the result is 5 + 3 = 8.
    return mean + 3.0 * std::sqrt(var / minima.GetLength());
}

const K3DFloatVector4 *K3DBoneClothSimulator::GetVertices(uint32_t &count)
{
    // Overwrites the positions from Build with the simulator's current ones. The buffer belongs to
    // this object and its contents change with the next call. If the array cannot grow, the count
    // is reduced to what fits.
    uint32_t n = 0;
    K3DClothSimulator::Particle *p = m_cloth.GetParticles(n);
    if (m_vertices.GetLength() < n && m_vertices.Resize(n) < 0)
        n = m_vertices.GetLength();
    for (uint32_t i = 0; i < n; ++i)
        m_vertices[i] = K3DFloatVector4(p[i].vPosition.x, p[i].vPosition.y, p[i].vPosition.z, 0);
    count = n;
    return m_vertices.GetBuffer();
}

const uint32_t *K3DBoneClothSimulator::GetEdges(uint32_t &count)
{
    count = m_edges.GetLength() / 2;
    return m_edges.GetBuffer();
}

void K3DBoneClothSimulator::Notify(void *) {}

uint32_t K3DBoneClothSimulator::DetachModel(K3DModelBuffer *)
{
    // Gives the bones back by clearing the flag that Step sets on each one it drives. The table
    // itself is kept, and the model argument plays no part. The recorded bones must still exist at
    // this point.
    for (uint32_t i = 0; i < m_boneVertex.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_boneVertex[i].pBone;
        pBone->SetFlags(pBone->GetFlags() & ~(uint32_t)K3DModelBoneSpace::flagClothDriven);
    }
    return m_boneVertex.GetLength();
}

void K3DBoneClothSimulator::ResetVelocities()
{
    m_cloth.ResetVelocities();
}

void K3DBoneClothSimulator::Step(const K3DClothStepContext &ctx, double dt, K3DCollider *pCollider)
{
    KSystem::KArray<K3DClothSimulator::Anchor> anchors;
    for (uint32_t i = 0; i < m_roots.GetLength(); ++i)
    {
        K3DModelBoneSpace *pRoot = m_roots[i];
        const int32_t iParticle = FindBoneVertex(pRoot);
        if (iParticle < 0)
            continue;
        // Last step's result is removed from the root first, so that the anchor comes from the
        // parent's current pose and the root's own local position. Without this the anchor would
        // follow the cloth's earlier output.
        pRoot->SetLocalMatrix(K3DMatrix(1, 1, 1));
        pRoot->SetPositionOffset(K3DVector());
        K3DMatrix m;
        K3DVector p;
        pRoot->GetModelTransform(m, p);
        K3DClothSimulator::Anchor a;
        a.nIndex = (uint32_t)iParticle;
        a.matrix = ToFloat(m);
        a.vPosition = K3DFloatVector((float)p.x, (float)p.y, (float)p.z);
        (void)anchors.Add(a);
    }
    K3DClothSimulator::Environment e;
    // Index 1 is the frame before the step and index 2 the frame after it, so the order of these
    // four matters.
    e.m1 = FloatRows(ctx.prevWorld);
    e.t1 = K3DFloatVector(ctx.prevWorldPosition[0], ctx.prevWorldPosition[1], ctx.prevWorldPosition[2]);
    e.m2 = FloatRows(ctx.world);
    e.t2 = K3DFloatVector(ctx.worldPosition[0], ctx.worldPosition[1], ctx.worldPosition[2]);
    e.vGravity = K3DFloatVector(ctx.acceleration[0], ctx.acceleration[1], ctx.acceleration[2]);
    e.vMediumVelocity = K3DFloatVector(ctx.ambientVelocity[0], ctx.ambientVelocity[1], ctx.ambientVelocity[2]);
    m_cloth.Step(dt, e, anchors.GetBuffer(), anchors.GetLength(), pCollider);

    // Back into the bones, each root under its parent bone's model frame.
    uint32_t nParticles = 0;
    // Fetched after the step, when the particles have moved; the count is the limit for the
    // indices used below.
    K3DClothSimulator::Particle *pParticles = m_cloth.GetParticles(nParticles);
    struct Frame
    {
        K3DMatrix m{1, 1, 1};
        K3DVector p;
        bool fSkip = false;
    };
    // The frame returned for a bone becomes the parent frame f of its children. It is taken from
    // the particle, so children are placed relative to the moved parent.
    for (uint32_t i = 0; i < m_roots.GetLength(); ++i)
    {
        K3DModelBoneSpace *pRoot = m_roots[i];
        Frame top;
        if (K3DModelBoneSpace *pParent = pRoot->GetParentBone())
            pParent->GetModelTransform(top.m, top.p);
        k3dWalkBones(pRoot, top, [&](K3DModelBoneSpace *pBone, const Frame &f) {
            Frame own;
            // A skipped parent has no particle frame to pass on, so its whole subtree is left
            // untouched.
            const int32_t iParticle = f.fSkip ? -1 : FindBoneVertex(pBone);
            if (iParticle < 0 || (uint32_t)iParticle >= nParticles)
            {
                own.fSkip = true;
                return own;
            }
            const K3DClothSimulator::Particle &particle = pParticles[iParticle];
            const K3DQuaternion r(particle.orientation.w, particle.orientation.x, particle.orientation.y,
                                  particle.orientation.z);
            K3DMatrix G;
            r.ToMatrix(G);
            // G is the particle's rotation in model space, while a bone stores its rotation
            // relative to its parent. Multiplying by the inverse of the parent frame takes the
            // parent's share out.
            const K3DMatrix Qi = f.m.Inverse();
            pBone->SetLocalMatrix(Qi * G);
            const K3DVector pos(particle.vPosition.x, particle.vPosition.y, particle.vPosition.z);
            // The vector from parent to particle is turned into the parent's frame, and the bone's
            // fixed local position is then subtracted, as only the difference is stored. A result
            // of (0, 6, 1) with a local position of (0, 5, 0) gives an offset of (0, 1, 1).
            K3DVector off(pos.x - f.p.x, pos.y - f.p.y, pos.z - f.p.z);
            Qi.TransformVector(off);
            const K3DVector local = pBone->GetLocalPosition();
            pBone->SetPositionOffset(K3DVector(off.x - local.x, off.y - local.y, off.z - local.z));
            pBone->SetFlags(pBone->GetFlags() | K3DModelBoneSpace::flagClothDriven);
            pBone->SetPhysicsWeight(0);
            own.m = G;
            own.p = pos;
            return own;
        });
    }
}

} // namespace KovaraGL
