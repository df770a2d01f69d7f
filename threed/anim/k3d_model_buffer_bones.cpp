// K3DModelBuffer: binding bones to meshes, sending the skinning weights and
// the per-frame bone matrices to the render vertex buffer, the skeleton's
// flags and bounds, weight-map upkeep and the physics-material palette.
#include "common/kovara/ksys_trace.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_pose_transform.h"
#include "threed/model/k3d_device_hook.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace KovaraGL {

namespace {

// A bone's weights below this count as absent when packing slots.
const float kSlotWeight = 1e-6f;
// The largest block the skinning arrays may take: the render vertex buffer
// copies them, so anything that does not fit a 32-bit size is refused.
const uint64_t kMaxBlock = 0x7FFFFFFFull;

// A zero-filled block of count x size bytes, null when the size does not
// fit or the memory cannot be had.
// A block of count elements of size bytes, zero-filled unless bFill is
// false (the caller then writes every byte before any is read).
void *ZeroBlock(uint64_t count, uint64_t size, bool bFill = true)
{
    // The bound is checked by division, before the product is formed, so a huge count cannot wrap
    // round to a small size. With 8-byte elements the largest count let through is 2147483647 / 8
    // = 268435455.
    if (size != 0 && count > kMaxBlock / size)
        return nullptr;
    const uint64_t bytes = count * size;
    // An empty block still asks for one byte, so null means failure alone. SetMeshBoneWeights
    // relies on this for a mesh whose slot count turns out to be 0.
    void *pBlock = nsl_stub_malloc(bytes != 0 ? (size_t)bytes : 1);
    if (pBlock != nullptr && bFill)
        std::memset(pBlock, 0, (size_t)bytes);
    return pBlock;
}

// A bone's global transform as a row-major 4x4 float matrix.
struct GlobalMatrix
{
    float m[16];
};

// Row-major 4x4 product, element (i, j) = sum over k of X(i, k) Y(k, j), in
// floats.
void Multiply4(float pOut[16], const float pX[16], const float pY[16])
{
    // pOut must not overlap pX or pY: a row of pOut is written while the same row of pX and the
    // whole of pY are still to be read.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
        {
            float sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += pX[i * 4 + k] * pY[k * 4 + j];
            pOut[i * 4 + j] = sum;
        }
}

bool HasPhysicsFlag(const K3DModelBoneSpace &bone)
{
    return (bone.GetFlags() & K3DModelBoneSpace::flagPhysics) != 0;
}

// Depth-first search that ends at the first bone with the physics flag. A child space that is not
// a bone is passed over together with whatever hangs below it.
bool AnyPhysicsBone(K3DModelBoneSpace &bone)
{
    if (HasPhysicsFlag(bone))
        return true;
    for (uint32_t i = 0; i < bone.GetSpaceCount(); ++i)
        if (K3DModelBoneSpace *pChild = KSystem::TypedCast<K3DModelBoneSpace>(bone.GetSpaceAt(i)))
            if (AnyPhysicsBone(*pChild))
                return true;
    return false;
}

// Without a device hook, or with a hook that leaves this function unset, the answer is false, and
// SetMeshBoneWeights may then take its direct route for meshes of up to 16 bones.
bool IsMultiVariantDraw()
{
    const K3DDeviceHook *pHook = GetDeviceHook();
    return pHook != nullptr && pHook->m_pfnIsMultiVariantDraw != nullptr && pHook->m_pfnIsMultiVariantDraw();
}

// The vertices of one mesh lying within a distance of a vertex, found
// through a uniform grid of cells a little larger than the distance (every
// such vertex then sits in one of the 27 cells around the vertex's cell);
// the distance test is the literal search's, and a group lists its
// vertices in index order, so the groups and the sums over them are those
// of trying every vertex.  A distance that is not positive and finite, a
// position too far out for a cell number or a grid that cannot be had
// falls back to trying every vertex.
class CoincidenceGrid
{
public:
    CoincidenceGrid(const K3DFloatVector4 *pPositions, uint32_t nVertices, double fpDistance)
        : m_pPositions(pPositions), m_nVertices(nVertices), m_distance2(fpDistance * fpDistance)
    {
        // Written as a negated comparison so that a NaN distance also leaves the grid off. The
        // square is tested apart from the distance because a finite distance such as 1e200 squares
        // to infinity. Meshes under 64 vertices are searched linearly as well.
        if (!(fpDistance > 0) || !std::isfinite(fpDistance) || !std::isfinite(m_distance2) || nVertices < 64)
            return;
        // Cells 1e-4 wider than the distance: rounding of the cell numbers
        // can then never part two vertices within the distance by two cells.
        m_cell = fpDistance * 1.0001;
        // Running out of memory is no error here: m_fGrid stays false and Collect gives the same
        // groups by trying the vertices one after another.
        if (m_entries.Resize(nVertices) != 0)
            return;
        for (uint32_t u = 0; u < nVertices; ++u)
        {
            Entry &entry = m_entries[u];
            entry.index = u;
            if (!CellOf(pPositions[u], entry.cell))
            {
                // A vertex without a cell number: a non-finite position is
                // never within the distance, any other one is out of reach.
                const K3DFloatVector4 &q = pPositions[u];
                if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z))
                {
                    // One finite vertex without a cell number rules out the grid for the whole
                    // mesh, since a neighbour of it could be missed. A distance of 1e-12 and a
                    // coordinate of 1e4, for example, give a cell number near 1e16, past the 4e15
                    // limit.
                    m_entries.RemoveAll();
                    return;
                }
                // The marker lies far outside the numbers CellOf can give, even after a step of
                // one cell, so Collect's key cannot match such an entry.
                entry.cell[0] = entry.cell[1] = entry.cell[2] = kNoCell;
            }
        }
        // Sorting by cell and then by index turns the vertices of a cell into one contiguous run,
        // which Collect finds by binary search.
        std::sort(m_entries.GetBuffer(), m_entries.GetBuffer() + nVertices);
        m_fGrid = true;
    }

    // Appends every unmarked vertex within the distance of v, marking it.
    void Collect(uint32_t v, uint8_t *pMarks, KSystem::KArray<uint32_t> &group)
    {
        // A vertex is marked only once it has really been added. If the group cannot grow, the
        // vertex stays unmarked and can still join a later group or start its own.
        if (!m_fGrid)
        {
            for (uint32_t u = 0; u < m_nVertices; ++u)
                if (pMarks[u] == 0 && IsNear(u, v) && group.Add(u) >= 0)
                    pMarks[u] = 1;
            return;
        }
        int64_t cell[3];
        // With the grid in use, a vertex without a cell has a non-finite position. It has no
        // neighbours, so nothing is appended.
        if (!CellOf(m_pPositions[v], cell))
            return;
        const uint32_t nStart = group.GetLength();
        // Close vertices can fall on two sides of a cell border, hence the step to both neighbours
        // on each axis. With distance 0.01 the cells are 0.010001 wide: x = 0.0199 lies in cell 1
        // and x = 0.0201 in cell 2, though they are 0.0002 apart.
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz)
                {
                    Entry key;
                    key.cell[0] = cell[0] + dx, key.cell[1] = cell[1] + dy, key.cell[2] = cell[2] + dz;
                    // Index 0 is the smallest there is, so lower_bound lands on the first entry of
                    // the cell, or where it would be if the cell is empty; the walk ends when the
                    // cell changes.
                    key.index = 0;
                    const Entry *pBegin = m_entries.GetBuffer();
                    const Entry *pEnd = pBegin + m_entries.GetLength();
                    for (const Entry *p = std::lower_bound(pBegin, pEnd, key); p != pEnd && SameCell(*p, key); ++p)
                        if (pMarks[p->index] == 0 && IsNear(p->index, v) && group.Add(p->index) >= 0)
                            pMarks[p->index] = 1;
                }
        // The cells were visited in cell order, so the appended part is put back into index order.
        // What the group held before the call, up to nStart, keeps its place.
        std::sort(group.GetBuffer() + nStart, group.GetBuffer() + group.GetLength());
    }

private:
    struct Entry
    {
        int64_t cell[3];
        uint32_t index;
        // The order must compare the cell first and the index last: both the runs that Collect
        // walks and its binary search depend on it.
        bool operator<(const Entry &other) const
        {
            for (int i = 0; i < 3; ++i)
                if (cell[i] != other.cell[i])
                    return cell[i] < other.cell[i];
            return index < other.index;
        }
    };
    // Cell value of vertices with a non-finite position.
    static const int64_t kNoCell = INT64_MIN;
    // Cell numbers stay far inside 64 bits so that the neighbours' numbers
    // cannot wrap.
    static constexpr double kMaxCell = 4.0e15;

    static bool SameCell(const Entry &a, const Entry &b)
    {
        return a.cell[0] == b.cell[0] && a.cell[1] == b.cell[1] && a.cell[2] == b.cell[2];
    }
    bool CellOf(const K3DFloatVector4 &q, int64_t (&cell)[3]) const
    {
        // Rounds down rather than towards zero: -0.5 goes to cell -1, not to cell 0. Truncation
        // would make cell 0 twice as wide as the others and break the rule that near vertices lie
        // at most one cell apart.
        const double c[3] = {std::floor(q.x / m_cell), std::floor(q.y / m_cell), std::floor(q.z / m_cell)};
        for (int i = 0; i < 3; ++i)
        {
            // The negated form also turns away NaN and infinity, for which the conversion to an
            // integer below would be undefined.
            if (!(std::fabs(c[i]) < kMaxCell))
                return false;
            cell[i] = (int64_t)c[i];
        }
        return true;
    }
    // Compares squared distances in doubles, and a vertex exactly at the distance counts as near.
    // A NaN in either position makes the comparison false.
    bool IsNear(uint32_t u, uint32_t v) const
    {
        const double dx = (double)m_pPositions[u].x - m_pPositions[v].x;
        const double dy = (double)m_pPositions[u].y - m_pPositions[v].y;
        const double dz = (double)m_pPositions[u].z - m_pPositions[v].z;
        return dx * dx + dy * dy + dz * dz <= m_distance2;
    }

    // Borrowed from the caller, so the positions must neither move nor be freed while the grid is
    // in use.
    const K3DFloatVector4 *m_pPositions;
    uint32_t m_nVertices;
    double m_distance2;
    double m_cell = 0;
    // False makes Collect try the vertices one by one; it turns true as the last step of a
    // complete build.
    bool m_fGrid = false;
    KSystem::KArray<Entry> m_entries;
};

} // namespace

// Appends a binding to the record of each mesh the bone has a matrix for, provided its weight map
// covers the mesh, then does the same for the child bones. The order of the walk, parents first,
// becomes the order of the bindings and so the joint numbers sent to the vertex buffer. It does
// not look for existing bindings, so RebuildSkinning empties the lists beforehand.
void K3DModelBuffer::CollectBoneBindings(K3DModelBoneSpace &bone)
{
    const K3DBoneWeightMap &weights = bone.GetWeightMap();
    const uint64_t mapFirst = weights.GetFirst();
    // The ends are held in 64 bits so that a run reaching the top of the 32-bit range does not
    // wrap.
    const uint64_t mapEnd = mapFirst + weights.GetLength();
    uint32_t nEntries = 0;
    const K3DModelBoneSpace::MeshMatrix *pEntries = bone.GetMeshMatrices(nEntries);
    for (uint32_t i = 0; pEntries != nullptr && i < nEntries; ++i)
    {
        const K3DModelBoneSpace::MeshMatrix &entry = pEntries[i];
        if (entry.meshId < 0 || (uint32_t)entry.meshId >= m_records.GetLength())
            continue;
        MeshRecord &record = *m_records.GetAt((uint32_t)entry.meshId);
        if (record.m_iFirstVertex < 0)
            continue;
        const uint64_t first = (uint64_t)record.m_iFirstVertex;
        // The map must hold the whole vertex run, because SetMeshBoneWeights later reads it
        // without a range test. A map over 100 to 199 accepts a mesh of 80 vertices starting at
        // 120, which ends at 200, and refuses one of 81.
        if (first < mapFirst || first + record.m_nVertices > mapEnd)
            continue;
        BoneBinding binding;
        // The bone is held by pointer and read again in UpdateBoneMatrices, so it must outlive the
        // binding; the two matrices are copied.
        binding.pBone = &bone;
        std::memcpy(binding.inverse, entry.inverse, sizeof(binding.inverse));
        std::memcpy(binding.relative, entry.relative, sizeof(binding.relative));
        // If memory runs out the bone is left off this mesh, and the walk goes on with the other
        // entries and bones.
        if (record.m_bindings.Add(binding) < 0)
            KSystem::Trace("K3DModelBuffer: no memory for a bone binding of mesh %d.\n", (int)entry.meshId);
    }
    if (HasPhysicsFlag(bone))
        m_bPhysicsBones = 1;
    for (uint32_t i = 0; i < bone.GetSpaceCount(); ++i)
        if (K3DModelBoneSpace *pChild = KSystem::TypedCast<K3DModelBoneSpace>(bone.GetSpaceAt(i)))
            CollectBoneBindings(*pChild);
}

// Rebuilds the skinning from the bone tree in a fixed order: empty the bindings, collect them,
// send the weights, send the matrices. It has to run after a change to weights, mesh matrices or
// the tree that the renderer should see.
void K3DModelBuffer::RebuildSkinning()
{
    m_bPhysicsBones = 0;
    // Collecting merely appends, so without this a second rebuild would bind the same bones twice.
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
        m_records.GetAt(i)->m_bindings.RemoveAll();
    CollectBoneBindings(m_boneRoot);

    for (uint32_t iMesh = 0; iMesh < m_records.GetLength(); ++iMesh)
    {
        MeshRecord &record = *m_records.GetAt(iMesh);
        if (record.m_bindings.GetLength() == 0)
            continue;
        // A mesh without weights takes no bone matrices either.
        if (SetMeshBoneWeights(iMesh, record) != KSystem::statusSuccess)
            record.m_bindings.RemoveAll();
    }
    // The matrices go last, once the meshes whose weights failed have lost their bindings, so that
    // weights and matrices of a mesh speak of the same bones.
    UpdateBoneMatrices();
}

namespace {

// Calls fn(v, weight) for every weight of the map at pool index first + v,
// v < count, that an allocated page holds (the others are zero), in vertex
// order; the run lies inside the map's range.
template <class Fn> void ForEachPagedWeight(const K3DBoneWeightMap &map, uint32_t first, uint32_t count, Fn fn)
{
    // The count must not be 0, or end - 1 could wrap. If pages held 256 weights, a run starting at
    // 250 with 10 weights would touch pages 0 and 1: the first gives v = 0 to 5 from offsets 250
    // to 255, the second v = 6 to 9 from its offsets 0 to 3.
    const uint32_t n = K3DBoneWeightMap::PageLength;
    const uint32_t start = first - map.GetFirst();
    const uint32_t end = start + count;
    for (uint32_t page = start / n; page <= (end - 1) / n; ++page)
        if (const float *pPage = map.GetPage(page))
        {
            const uint32_t lo = std::max(start, page * n), hi = std::min(end, page * n + n);
            for (uint32_t o = lo; o < hi; ++o)
                fn(o - start, pPage[o % n]);
        }
}

} // namespace

// Hands the mesh's weights to the render vertex buffer by one of two routes: whole weight arrays,
// one for each bone, or packed slots of joint number and weight for each vertex. Any result but
// success means nothing was handed over, and RebuildSkinning then drops the bindings.
int K3DModelBuffer::SetMeshBoneWeights(uint32_t iMesh, const MeshRecord &record)
{
    const uint32_t nBones = record.m_bindings.GetLength();
    const uint32_t nVertices = record.m_nVertices;
    const uint32_t first = (uint32_t)record.m_iFirstVertex;
    // An empty mesh is turned away first: the page walk needs at least one vertex, and the growth
    // test below divides by the vertex count.
    if (nVertices == 0)
    {
        KSystem::Trace("K3DModelBuffer: no memory for the weights of mesh %u (%u bones, %u vertices); "
                       "the mesh is left unskinned.\n",
                       iMesh, nBones, nVertices);
        return KSystem::statusFailed;
    }
    // A mesh of 17 or more bones, or any mesh while multi-variant drawing is on, goes through the
    // slots below.
    if (nBones <= 16 && !IsMultiVariantDraw())
    {
        // The weights as they are: one contiguous window of each bone's map.
        const float **ppWeights = static_cast<const float **>(ZeroBlock(nBones, sizeof(float *)));
        // Counts the windows locked so far. When a lock fails the loop stops with the count at the
        // failing bone, so the unlocking below covers the bones before it and no other.
        uint32_t nLocked = 0;
        if (ppWeights != nullptr)
            for (; nLocked < nBones; ++nLocked)
            {
                K3DBoneWeightMap &map = record.m_bindings[nLocked].pBone->GetWeightMap();
                // The window lies inside the map because CollectBoneBindings bound only bones
                // whose map covers the mesh.
                ppWeights[nLocked] = map.LockWeights(first, nVertices);
                if (ppWeights[nLocked] == nullptr)
                    break;
            }
        int nResult = KSystem::statusFailed;
        if (ppWeights != nullptr && nLocked == nBones)
        {
            (void)K3DVertexBuffer::SetBoneWeightMap(iMesh, nBones, ppWeights);
            nResult = KSystem::statusSuccess;
        }
        else
            KSystem::Trace("K3DModelBuffer: no memory for the weights of mesh %u (%u bones, %u vertices); "
                           "the mesh is left unskinned.\n",
                           iMesh, nBones, nVertices);
        // The windows can be released and the pointer table freed right after the call, as the
        // vertex buffer has its own copy. This also runs when locking broke off halfway.
        for (uint32_t k = 0; k < nLocked; ++k)
            record.m_bindings[k].pBone->GetWeightMap().UnlockWeights(false);
        nsl_stub_free(ppWeights);
        return nResult;
    }
    // Per-vertex joint and weight slots, read from the bones' pages: the
    // missing pages are zeros, which take no slot.  A vertex's slots follow
    // the bones' order.  Resize zero-fills the counts.
    KSystem::KArray<uint32_t> used;
    if (used.Resize(nVertices) != 0)
    {
        KSystem::Trace("K3DModelBuffer: no memory for the weights of mesh %u (%u bones, %u vertices); "
                       "the mesh is left unskinned.\n",
                       iMesh, nBones, nVertices);
        return KSystem::statusFailed;
    }
    uint32_t *pUsed = used.GetBuffer();
    // One pass over the bones' pages: slot s of every vertex lies at
    // s x nVertices in the weight and joint blocks whatever their slot
    // count, so the blocks grow (keeping what they hold) when a vertex
    // needs a slot past them, and the slot count, the most bones any one
    // vertex needs, is known at the end.  The used slots are written here
    // and the rest of each vertex's slots cleared after, so every entry is
    // written once.  When the blocks cannot grow the pass goes on counting
    // only, for the message.
    uint32_t nSlots = 0, nRoom = 0;
    // Both blocks are laid out slot by slot: with 100 vertices, slot 1 of vertex 5 is element 105.
    // Adding slots appends rows at the end, so entries already written keep their index when the
    // blocks grow.
    float *pWeightBlock = nullptr;
    uint32_t *pJointBlock = nullptr;
    bool bBlocks = true;
    // Makes room for at least nNeeded slots. The first slot gives room for max(0, 1, 4) = 4; the
    // fifth asks for max(8, 5, 4) = 8 and, if that cannot be had, for exactly 5. False means that
    // neither size worked; the blocks must then no longer be written to.
    auto grow = [&](uint32_t nNeeded) {
        // Twice the room, and at first four slots (what one set of four
        // joints a vertex needs, so that the usual meshes never copy their
        // blocks), else exactly what is needed.
        for (uint64_t nWanted : {std::max<uint64_t>({2ull * nRoom, nNeeded, 4}), static_cast<uint64_t>(nNeeded)})
        {
            // Keeps the byte size of a block within the limit without forming the product first.
            // For 1000 vertices it allows 2147483647 / 1000 / 4 = 536870 slots.
            if (nWanted > kMaxBlock / nVertices / sizeof(float))
                continue;
            const size_t nBytes = static_cast<size_t>(nWanted * nVertices * sizeof(float));
            void *pWeights = pWeightBlock != nullptr ? nsl_stub_relloc(pWeightBlock, nBytes) : nsl_stub_malloc(nBytes);
            if (pWeights == nullptr)
                continue;
            // The new address is stored before the joint block is tried, because the old one may
            // no longer be valid even if the joint block then fails.
            pWeightBlock = static_cast<float *>(pWeights);
            void *pJoints = pJointBlock != nullptr ? nsl_stub_relloc(pJointBlock, nBytes) : nsl_stub_malloc(nBytes);
            if (pJoints != nullptr)
            {
                pJointBlock = static_cast<uint32_t *>(pJoints);
                // The room is raised only after both blocks have grown. If just the weight block
                // did, the old figure still holds for the pair.
                nRoom = static_cast<uint32_t>(nWanted);
                return true;
            }
        }
        return false;
    };
    // Bones are the outer loop, so a vertex receives its slots in ascending joint order. A vertex
    // weighted by bones 2 and 5 gets joint 2 in slot 0 and joint 5 in slot 1, and raises nSlots to
    // 2 at least.
    for (uint32_t l = 0; l < nBones; ++l)
        ForEachPagedWeight(record.m_bindings[l].pBone->GetWeightMap(), first, nVertices, [&](uint32_t v, float w) {
            // The magnitude is compared, so a negative weight also takes a slot, while a NaN fails
            // the test and takes none.
            if (std::fabs(w) > kSlotWeight)
            {
                const uint32_t s = pUsed[v]++;
                if (s >= nSlots)
                    nSlots = s + 1;
                // After one failed growth bBlocks stays false, so no further allocation is tried
                // and nothing more is stored, yet the counting goes on.
                if (bBlocks && s >= nRoom)
                    bBlocks = grow(s + 1);
                if (bBlocks)
                {
                    pWeightBlock[(size_t)s * nVertices + v] = w;
                    pJointBlock[(size_t)s * nVertices + v] = l;
                }
            }
        });
    // With no weight above the threshold nSlots is 0. The tables are then one-byte blocks, the
    // loops over slots do not run, and the mesh counts as a success with zero slots.
    float **ppSlotWeights = static_cast<float **>(ZeroBlock(nSlots, sizeof(float *)));
    uint32_t **ppSlotJoints = static_cast<uint32_t **>(ZeroBlock(nSlots, sizeof(uint32_t *)));
    int nResult = KSystem::statusFailed;
    if (bBlocks && ppSlotWeights != nullptr && ppSlotJoints != nullptr)
    {
        for (uint32_t s = 0; s < nSlots; ++s)
        {
            ppSlotWeights[s] = pWeightBlock + (size_t)s * nVertices;
            ppSlotJoints[s] = pJointBlock + (size_t)s * nVertices;
        }
        // The blocks come from plain allocation, so slots past a vertex's own count hold garbage
        // until cleared. With three slots in the mesh and one used by the vertex, slots 1 and 2
        // become joint 0 with weight 0, a valid joint that adds nothing.
        for (uint32_t v = 0; v < nVertices; ++v)
            for (uint32_t s = pUsed[v]; s < nSlots; ++s)
            {
                ppSlotWeights[s][v] = 0;
                ppSlotJoints[s][v] = 0;
            }
        (void)K3DVertexBuffer::SetBoneJointMap(iMesh, nBones, nSlots, ppSlotJoints);
        (void)K3DVertexBuffer::SetBoneWeightMap(iMesh, nSlots, ppSlotWeights);
        nResult = KSystem::statusSuccess;
    }
    else
        KSystem::Trace("K3DModelBuffer: no memory for %u weight slots of mesh %u (%u vertices); "
                       "the mesh is left unskinned.\n",
                       nSlots, iMesh, nVertices);
    nsl_stub_free(ppSlotJoints);
    nsl_stub_free(ppSlotWeights);
    nsl_stub_free(pJointBlock);
    nsl_stub_free(pWeightBlock);
    return nResult;
}

// Sends each bound mesh one matrix and position for each binding, computed from the bones' current
// global transforms. The matrices follow the order of m_bindings, which the joint numbers sent by
// SetMeshBoneWeights refer to, so the bindings must not be reordered between the two.
void K3DModelBuffer::UpdateBoneMatrices()
{
    KSystem::KArray<K3DFloatMatrix> matrices;
    KSystem::KArray<K3DFloatVector> positions;
    // The global matrices of the previous bound mesh's bones: meshes bound
    // to the same bones in the same order (the common case) reuse them.
    KSystem::KArray<K3DModelBoneSpace *> cachedBones;
    KSystem::KArray<GlobalMatrix> cachedGlobals;
    // A bone's global transform carries the owner item's place in the
    // scene, and the renderer places the skinned mesh at the item once
    // more: the bone matrices are taken into the item's frame.
    K3DMatrix itemMatrix(1, 1, 1);
    K3DVector itemPosition;
    // A model without an owner item uses the bones' global transforms as they are.
    K3DSceneItem *pOwner = GetOwnerItem();
    if (pOwner != nullptr)
        pOwner->GetGlobalTransform(itemMatrix, itemPosition);
    for (uint32_t iMesh = 0; iMesh < m_records.GetLength(); ++iMesh)
    {
        MeshRecord &record = *m_records.GetAt(iMesh);
        const uint32_t n = record.m_bindings.GetLength();
        if (n == 0)
            continue;
        // The two caches have to keep their earlier entries when they grow, as the comparison
        // below reads them. On failure this mesh is passed over and the next one is still tried.
        if (matrices.Resize(n) != 0 || positions.Resize(n) != 0 || cachedBones.EnsureLength(n) == nullptr ||
            cachedGlobals.EnsureLength(n) == nullptr)
        {
            KSystem::Trace("K3DModelBuffer: no memory for %u bone matrices of mesh %u.\n", n, iMesh);
            continue;
        }
        for (uint32_t k = 0; k < n; ++k)
        {
            const BoneBinding &binding = record.m_bindings[k];
            float *global = cachedGlobals[k].m;
            // The cache is compared place by place. After a mesh bound to bones A, B, C, one bound
            // to A, C reuses place 0 and computes place 1 anew, while place 2 still holds C for a
            // later mesh.
            if (cachedBones[k] != binding.pBone)
            {
                K3DMatrix r;
                K3DVector p;
                binding.pBone->GetGlobalTransform(r, p);
                if (pOwner != nullptr)
                    K3DScenePlacement::IntoFrame(r, p, itemMatrix, itemPosition);
                // Rows of a matrix for column vectors: the translation sits at the end of the
                // first three rows, elements 3, 7 and 11, where it is read back below.
                const float rows[16] = {(float)r.m00,
                                        (float)r.m01,
                                        (float)r.m02,
                                        (float)p.x,
                                        (float)r.m10,
                                        (float)r.m11,
                                        (float)r.m12,
                                        (float)p.y,
                                        (float)r.m20,
                                        (float)r.m21,
                                        (float)r.m22,
                                        (float)p.z,
                                        0,
                                        0,
                                        0,
                                        1};
                std::memcpy(global, rows, sizeof(rows));
                cachedBones[k] = binding.pBone;
            }
            float relGlobal[16], t[16];
            // The product is relative x global x inverse. Applied to a column vector, the mesh's
            // inverse matrix acts first, then the bone's global transform, then the relative
            // matrix; swapping the factors would give another transform.
            Multiply4(relGlobal, binding.relative, global);
            Multiply4(t, relGlobal, binding.inverse);
            // A last element of 0 (or not finite) from a file's mesh
            // matrices would make every value infinite: such a matrix is
            // sent undivided.
            float w = 1;
            // Divides out the last element, so t[15] = 2 and t[3] = 6 give an x position of 3. The
            // bottom row is not sent, so its scale has to be folded in here.
            if (t[15] != 0 && std::isfinite(t[15]))
                w = 1 / t[15];
            K3DFloatMatrix &m = matrices[k];
            m = K3DFloatMatrix();
            m.m00 = t[0] * w, m.m01 = t[1] * w, m.m02 = t[2] * w;
            m.m10 = t[4] * w, m.m11 = t[5] * w, m.m12 = t[6] * w;
            m.m20 = t[8] * w, m.m21 = t[9] * w, m.m22 = t[10] * w;
            positions[k] = K3DFloatVector(t[3] * w, t[7] * w, t[11] * w);
        }
        (void)K3DVertexBuffer::SetBoneMatrix(iMesh, n, matrices.GetBuffer(), positions.GetBuffer());
    }
    // The sent matrices now reflect the bones; CopyBoneTransformsFrom is one of the places that
    // raises this flag again.
    m_bBonesModified = 0;
}

// The key in the bone table is the name that counts: it overwrites whatever name the bone carries.
// Entries without a bone are skipped.
void K3DModelBuffer::SyncBoneNames()
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
        if (K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value)
            pBone->SetName(m_bones.GetAt(i)->m_key.GetBuffer());
}

void K3DModelBuffer::GetSkeletonBounds(K3DVector &vMin, K3DVector &vMax)
{
    // Both corners are reset, so values the caller left in them have no influence on the result.
    vMin = K3DVector(), vMax = K3DVector();
    K3DMatrix identity;
    identity.m00 = identity.m11 = identity.m22 = 1;
    m_boneRoot.ExpandBoundingBox(vMin, vMax, identity, K3DVector());
}

// Recomputes the flag from the tree alone, without the cost of collecting the bindings again as
// RebuildSkinning does.
void K3DModelBuffer::UpdatePhysicsBonesFlag()
{
    m_bPhysicsBones = AnyPhysicsBone(m_boneRoot) ? 1 : 0;
}

// Widens the range of each bone's weight map until it spans the vertex runs of all meshes the bone
// has a matrix for, and removes matrices whose mesh does not exist. CollectBoneBindings needs that
// full cover to bind a bone to a mesh. The vertex buffer is not updated here.
void K3DModelBuffer::NormaliseWeightMapRanges()
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        if (pBone == nullptr)
            continue;
        K3DBoneWeightMap &map = pBone->GetWeightMap();
        map.Trim();
        uint64_t lo = map.GetFirst();
        uint64_t hi = lo + map.GetLength() - 1; // lo - 1 for an empty map: no run yet
        // While this is false, lo and hi hold no real run, and the first mesh replaces both
        // instead of being merged with them.
        bool fAny = map.GetLength() != 0;
        uint32_t nEntries = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(nEntries);
        // The index is not stepped in the loop header, because a removal brings the next entry to
        // the same index.
        for (uint32_t j = 0; pEntries != nullptr && j < nEntries;)
        {
            const int32_t meshId = pEntries[j].meshId;
            if (meshId < 0 || (uint32_t)meshId >= m_records.GetLength())
            {
                pBone->RemoveMeshMatrixAt(j);
                // The removal changes the list, so both the pointer and the count are fetched
                // again before they are used.
                pEntries = pBone->GetMeshMatrices(nEntries);
                continue;
            }
            const MeshRecord &record = *m_records.GetAt((uint32_t)meshId);
            if (record.m_iFirstVertex >= 0 && record.m_nVertices != 0)
            {
                const uint64_t first = (uint64_t)record.m_iFirstVertex;
                const uint64_t last = first + record.m_nVertices - 1;
                // Extends the run to take in the mesh. A map over 50 to 59 and a mesh of 20
                // vertices from 100 give lo = 50 and hi = 119, a range of 70 weights that includes
                // the gap between them.
                lo = fAny && lo < first ? lo : first;
                hi = fAny && hi > last ? hi : last;
                fAny = true;
            }
            ++j;
        }
        // The run contains the map's own range, so an equal length means an equal range and
        // nothing needs doing. A run too long for a 32-bit count leaves the map alone; if the
        // range is not set, CollectBoneBindings simply does not bind the bone to meshes it fails
        // to cover.
        if (fAny && map.GetLength() < hi - lo + 1 && hi - lo + 1 <= UINT32_MAX)
            (void)map.SetRange((uint32_t)lo, (uint32_t)(hi - lo + 1));
    }
}

// Gives the vertices of a mesh that lie close together the same weights, so that they move as one.
// For each unmarked vertex it gathers the near ones, averages each bone's weight over the group,
// scales the averages to a sum of 1 and writes them back. It works through the bindings, so these
// must be current. The result is the number of vertices rewritten.
uint32_t K3DModelBuffer::UnifyBoneWeights(double fpDistance, uint32_t iFirstMesh, uint32_t nMeshes)
{
    uint32_t nChanged = 0;
    KSystem::KArray<uint8_t> marks;
    KSystem::KArray<uint32_t> group;
    KSystem::KArray<double> means;
    // The end is formed in 64 bits, so a mesh count of UINT32_MAX safely means up to the last
    // mesh.
    for (uint64_t iMesh = iFirstMesh; iMesh < (uint64_t)iFirstMesh + nMeshes && iMesh < m_records.GetLength(); ++iMesh)
    {
        MeshRecord &record = *m_records.GetAt((uint32_t)iMesh);
        const uint32_t nBones = record.m_bindings.GetLength();
        const uint32_t nVertices = record.m_nVertices;
        if (nBones == 0 || record.m_iFirstVertex < 0 ||
            (uint64_t)record.m_iFirstVertex + nVertices > m_vertexPool.GetLength())
            continue;
        if (marks.Resize(nVertices) != 0 || means.Resize(nBones) != 0)
        {
            KSystem::Trace("K3DModelBuffer: no memory to unify the weights of mesh %u.\n", (uint32_t)iMesh);
            continue;
        }
        // The array is reused from mesh to mesh, so marks of the previous one must be wiped.
        std::memset(marks.GetBuffer(), 0, nVertices);
        const uint32_t first = (uint32_t)record.m_iFirstVertex;
        // The grid covers this mesh's vertices alone: groups do not reach across meshes, and the
        // indices in a group are relative to first.
        CoincidenceGrid grid(m_vertexPool.GetBuffer() + first, nVertices, fpDistance);
        for (uint32_t v = 0; v < nVertices; ++v)
        {
            if (marks[v] != 0)
                continue;
            // Marked before the search, or Collect would find the vertex itself at distance 0 and
            // add it a second time.
            marks[v] = 1;
            group.RemoveAll();
            if (group.Add(v) < 0)
                continue;
            // Nearness is measured from v, not from member to member. With distance 1 and vertices
            // at 0, 0.5, 0.9 and 1.8, the group of the first is the first three; the last stays
            // out although it is within 1 of the third.
            grid.Collect(v, marks.GetBuffer(), group);
            const uint32_t nGroup = group.GetLength();
            if (nGroup < 3)
                continue;
            // The sum over all bones has to be known before any weight is written, hence two
            // passes over the bones.
            double sum = 0;
            for (uint32_t k = 0; k < nBones; ++k)
            {
                const K3DModelBoneSpace &bone = *record.m_bindings[k].pBone;
                double total = 0;
                for (uint32_t g = 0; g < nGroup; ++g)
                    total += bone.GetWeight(first + group[g]);
                means[k] = total / nGroup;
                sum += means[k];
            }
            for (uint32_t k = 0; k < nBones; ++k)
            {
                // If three vertices have weights 1, 1 and 0.4 for one bone and none for the other,
                // the means are 0.8 and 0, and the weights become 1 and 0. A sum of 0 cannot be
                // divided by, so the means are then written as they are.
                const float w = (float)(sum != 0 ? means[k] / sum : means[k]);
                for (uint32_t g = 0; g < nGroup; ++g)
                    record.m_bindings[k].pBone->SetWeight(first + group[g], w);
            }
            nChanged += nGroup;
        }
    }
    // Left until all meshes are done, because the rebuild empties and refills the very bindings
    // the loops above walk through.
    if (nChanged != 0)
        RebuildSkinning();
    return nChanged;
}

// Copies the bones below sourceParent into this model under cloneParent, keeping their hierarchy,
// and enters each in the bone table. The optional lists receive matching pairs of source and clone
// at equal indices. When the stack cannot grow the walk ends early, and the bones cloned so far
// remain.
void K3DModelBuffer::CloneBoneTree(K3DSceneSpace &cloneParent, K3DModelBuffer &source, K3DSceneSpace &sourceParent,
                                   KSystem::KArray<K3DModelBoneSpace *> *pSources,
                                   KSystem::KArray<K3DModelBoneSpace *> *pClones)
{
    // Parents before children through an explicit stack, so a deep file
    // tree cannot exhaust the thread's stack.
    KSystem::KArray<K3DSceneSpace *> pending, parents;
    KSystem::KArray<K3DModelBoneSpace *> visited;
    // Children are pushed last to first, so they come off the stack in their original order and
    // the clones keep the order of siblings. The two stacks grow and shrink together: parents[i]
    // is the clone that will hold pending[i].
    for (uint32_t i = sourceParent.GetSpaceCount(); i-- > 0;)
        if (pending.Add(sourceParent.GetSpaceAt(i)) < 0 || parents.Add(&cloneParent) < 0)
            return;
    while (pending.GetLength() != 0)
    {
        const uint32_t last = pending.GetLength() - 1;
        // A space that is not a bone gives null here and is dropped along with its subtree, as its
        // children are not pushed.
        K3DModelBoneSpace *pBone = KSystem::TypedCast<K3DModelBoneSpace>(static_cast<KGLObject *>(pending[last]));
        K3DSceneSpace *pParent = parents[last];
        pending.RemoveAt(last);
        parents.RemoveAt(last);
        // A bone reached twice (a tree linked under two parents) is cloned
        // once.
        if (pBone == nullptr || visited.Find(pBone) >= 0)
            continue;
        (void)visited.Add(pBone);

        KSystem::KString name;
        const int iEntry = source.FindBoneEntry(pBone);
        if (iEntry >= 0)
            name = source.m_bones.GetAt((uint32_t)iEntry)->m_key;
        // A name that is missing in the source or already taken in this model is replaced by the
        // first free one of bone1, bone2 and so on, so SetBone does not meet an existing bone of
        // that name.
        for (uint32_t n = 1; name.GetLength() == 0 || m_bones.FindIndex(name.GetBuffer()) >= 0; ++n)
            name = KSystem::KString((L"bone" + std::to_wstring(n)).c_str());

        K3DModelBoneSpace *pClone = new K3DModelBoneSpace(*pBone);
        if (pClone == nullptr)
            continue;
        // The clone's weight map is set up afresh for this model instead of keeping what the copy
        // constructor left in it.
        pClone->ResetWeightMap(this);
        pClone->SetLocalMatrix(pBone->GetLocalMatrix());
        pClone->SetLocalPosition(pBone->GetLocalPosition());
        pClone->SetPhysRefId(pBone->GetPhysRefId());
        if (SetBone(name.GetBuffer(), pClone) < 0)
        {
            // Until SetBone succeeds the clone belongs to this function. Moving on from here also
            // leaves out the bone's children, which would have no parent to hang from.
            delete pClone;
            continue;
        }
        (void)pParent->AddSpace(pClone);
        if (HasPhysicsFlag(*pClone))
            m_bPhysicsBones = 1;
        // If the second list cannot grow, the entry just added to the first is taken back, so the
        // pairs stay aligned.
        if (pSources != nullptr && pClones != nullptr && pSources->Add(pBone) >= 0 && pClones->Add(pClone) < 0)
            pSources->RemoveAt(pSources->GetLength() - 1);
        // The children are queued with the new clone as their parent, again in reverse to keep
        // their order.
        for (uint32_t i = pBone->GetSpaceCount(); i-- > 0;)
            if (pending.Add(pBone->GetSpaceAt(i)) < 0 || parents.Add(pClone) < 0)
                return;
    }
}

// Matches bones by name and copies the local matrix and the position offset. Bones without a
// counterpart keep their pose, and a bone both models share is passed over.
void K3DModelBuffer::CopyBoneTransformsFrom(K3DModelBuffer &model)
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        K3DModelBoneSpace *pOther = model.FindBone(m_bones.GetAt(i)->m_key.GetBuffer());
        if (pBone == nullptr || pOther == nullptr || pOther == pBone)
            continue;
        pBone->SetLocalMatrix(pOther->GetLocalMatrix());
        pBone->SetPositionOffset(pOther->GetPositionOffset());
    }
    // Raised even when no name matched; the new transforms reach the vertex buffer when
    // UpdateBoneMatrices next runs.
    m_bBonesModified = 1;
}

// Removes the joints that would have no effect on this model: those naming no bone of it, and
// those of physics bones whose blend is a constant of practically 1, which leaves the pose no
// share. A blend track of two or more entries counts as animated and saves the joint. A blend of 1
// without a track is removed, while 0.5 is kept.
void K3DModelBuffer::PrunePoseJoints(K3DModelPose &pose)
{
    pose.Lock();
    for (int i = 0; i < (int)pose.GetJointCount();)
    {
        const K3DPoseJoint *pJoint = pose.GetJointAt(i);
        const K3DModelBoneSpace *pBone = FindBone(pose.GetJointName(i));
        const bool fRemove = pJoint != nullptr &&
                             (pBone == nullptr || (HasPhysicsFlag(*pBone) && pJoint->m_physBlendTrack.GetLength() < 2 &&
                                                   pJoint->m_physBlend >= 0.9999));
        if (fRemove)
            pose.RemoveJointAt(i); // the next joint moves to this index
        else
            ++i;
    }
    pose.Unlock();
}

// Clears the name from the bones that refer to it, then removes the palette entry. The bones are
// cleared even if the palette has no such entry, in which case -1 is returned.
int K3DModelBuffer::RemovePhysMaterial(const wchar_t *pwszName)
{
    const int index = m_physMaterials.FindIndex(pwszName);
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        if (pBone != nullptr && pBone->GetPhysRefId() == pwszName)
            pBone->SetPhysRefId(KSystem::KString());
    }
    if (index < 0)
        return -1;
    // Comes after the bone loop on purpose: the name passed in could be this entry's own key,
    // which must stay readable until the comparisons are done.
    m_physMaterials.RemoveAt((uint32_t)index, 1);
    return KSystem::statusSuccess;
}

// Bones keep their own copy of the parameters, so changing the palette alone would not reach them.
// A name missing from the palette is not added to it.
void K3DModelBuffer::SetPhysMaterial(const wchar_t *pwszName, const K3DBonePhysMaterial &parameters)
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        if (pBone != nullptr && pBone->GetPhysRefId() == pwszName)
            pBone->SetPhysMaterial(parameters);
    }
    if (PhysMaterial *pEntry = m_physMaterials.Find(pwszName))
        *pEntry = parameters;
}

// Copies just the dynamics state between bones of equal name; poses and weights are not touched.
void K3DModelBuffer::CopyBoneParametersFrom(K3DModelBuffer &model)
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        K3DModelBoneSpace *pOther = model.FindBone(m_bones.GetAt(i)->m_key.GetBuffer());
        if (pBone != nullptr && pOther != nullptr && pOther != pBone)
            pBone->SetDynamicsState(pOther->GetDynamicsState());
    }
}

// Bones the table does not name keep the state they have.
void K3DModelBuffer::CopyBoneParametersFrom(BoneParameterTable &table)
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        const K3DBoneDynamicsState *pState = table.Find(m_bones.GetAt(i)->m_key.GetBuffer());
        if (pBone != nullptr && pState != nullptr)
            pBone->SetDynamicsState(*pState);
    }
}

// One failed entry does not end the loop: the rest are still stored, and the failure shows in the
// result.
int K3DModelBuffer::CopyBoneParametersTo(BoneParameterTable &table)
{
    int nResult = KSystem::statusSuccess;
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        const K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        if (pBone != nullptr && table.SetAs(m_bones.GetAt(i)->m_key.GetBuffer(), pBone->GetDynamicsState()) < 0)
            nResult = KSystem::statusFailed;
    }
    return nResult;
}

// Stores the model's present state as the pose's constant values: bone transforms, applied morph
// weights and mesh visibility. Joints, morphs and selectors that are missing are created, and
// existing ones are reused, so tracks they hold are left in place. The pose stays locked
// throughout.
void K3DModelBuffer::CapturePose(K3DModelPose &pose)
{
    pose.Lock();
    // Entries may be added and morph targets replaced below, so what the pose resolved against a
    // model before no longer fits.
    pose.UnbindModel();
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value;
        const wchar_t *pwszName = m_bones.GetAt(i)->m_key.GetBuffer();
        if (pBone == nullptr)
            continue;
        K3DPoseJoint *pJoint = pose.GetJoint(pwszName);
        if (pJoint == nullptr)
        {
            pJoint = pose.SetJoint(pwszName, new K3DPoseJoint);
            if (pJoint == nullptr)
                continue;
        }
        K3DPoseTransform transform;
        transform.FromMatrix(pBone->GetLocalMatrix());
        pJoint->m_rotation = transform.m_rotation;
        pJoint->m_zoom = transform.m_scale;
        pJoint->m_offset = pBone->GetPositionOffset();
        pJoint->m_physBlend = pBone->GetPhysicsWeight();
        // Bit 0 carries the physics flag and the other bits are kept: flags of 6 become 7 for a
        // physics bone, and 7 becomes 6 for any other.
        pJoint->m_flags = (pJoint->m_flags & ~1u) | (HasPhysicsFlag(*pBone) ? 1u : 0u);
    }
    KSystem::KStrSortArray<K3DMeshGroupRecord> &groups = TableOwner().m_meshGroups;
    for (uint32_t i = 0; i < groups.GetLength(); ++i)
    {
        const wchar_t *pwszId = groups.GetAt(i)->m_key.GetBuffer();
        // The first mesh of a group stands for the whole group, for its morph weights as well as
        // its visibility.
        const uint32_t iMesh = groups.GetAt(i)->m_value.m_firstMesh;
        if (iMesh >= m_records.GetLength())
            continue;
        const MeshRecord &record = *m_records.GetAt(iMesh);
        if (record.m_morphTargetNames.GetLength() != 0)
        {
            K3DPoseMorph *pMorph = pose.GetMorph(pwszId);
            if (pMorph == nullptr)
                pMorph = pose.SetMorph(pwszId, new K3DPoseMorph);
            if (pMorph != nullptr)
            {
                // Names and weights are parallel lists, emptied together. The weights are refilled
                // with one value for each target, a single row in the layout RecordPoseFrame uses.
                pMorph->m_targets.RemoveAll();
                pMorph->m_weights.RemoveAll();
                const uint32_t nApplied = record.m_appliedTargets.GetLength() < record.m_appliedWeights.GetLength()
                                              ? record.m_appliedTargets.GetLength()
                                              : record.m_appliedWeights.GetLength();
                for (uint32_t k = 0; k < nApplied; ++k)
                {
                    const uint32_t t = record.m_appliedTargets[k];
                    const KSystem::KString *pName =
                        t < record.m_morphTargetNames.GetLength() ? record.m_morphTargetNames[t] : nullptr;
                    // A target without a name is stored under an empty one, so its weight is not
                    // lost. The copy passes to the list when it is added; if that fails it is
                    // deleted here.
                    KSystem::KString *pCopy = new KSystem::KString(pName != nullptr ? *pName : KSystem::KString());
                    if (pCopy == nullptr || pMorph->m_targets.Add(pCopy) < 0)
                    {
                        delete pCopy;
                        continue;
                    }
                    // A weight that cannot be stored takes its name with it, or the later weights
                    // would belong to the wrong targets.
                    if (pMorph->m_weights.Add(record.m_appliedWeights[k]) < 0)
                        pMorph->m_targets.RemoveAt(pMorph->m_targets.GetLength() - 1, 1);
                }
            }
        }
        K3DPoseMeshSelector *pSelector = pose.GetMeshSelector(pwszId);
        if (pSelector == nullptr)
            pSelector = pose.SetMeshSelector(pwszId, new K3DPoseMeshSelector);
        if (pSelector != nullptr)
            pSelector->m_visible = IsEnabledToRenderMesh(iMesh);
    }
    pose.Unlock();
}

// Writes the model's present state into frame f of the pose's tracks. Tracks are not lengthened:
// one that is too short for f is left as it is, so the caller must size them beforehand. The
// optional root transform is folded into the topmost bones.
void K3DModelBuffer::RecordPoseFrame(K3DModelPose &pose, uint32_t f, const K3DMatrix *pRootMatrix,
                                     const K3DVector *pRootPosition)
{
    pose.Lock();
    for (int i = 0; i < (int)pose.GetJointCount(); ++i)
    {
        K3DPoseJoint *pJoint = pose.GetJointAt(i);
        K3DModelBoneSpace *pBone = FindBone(pose.GetJointName(i));
        if (pJoint == nullptr || pBone == nullptr)
            continue;
        // Only bones directly below the root take the root transform. Those further down inherit
        // it through their parents, and applying it again would move them twice.
        const bool fTop = pBone->GetParentBone() == &m_boneRoot;
        const K3DMatrix g = fTop && pRootMatrix != nullptr ? *pRootMatrix : K3DMatrix(1, 1, 1);
        const K3DVector vRoot = fTop && pRootPosition != nullptr ? *pRootPosition : K3DVector();
        const K3DMatrix r = g * pBone->GetLocalMatrix();
        K3DVector p;
        g.TransformVector(p, pBone->GetPositionOffset());
        // The offset is first turned by the root matrix and then shifted. With an identity matrix,
        // an offset of (1, 2, 0) and a root position of (0, 10, 0) give (1, 12, 0).
        p = K3DVector(p.x + vRoot.x, p.y + vRoot.y, p.z + vRoot.z);
        K3DPoseTransform transform;
        transform.FromMatrix(r);
        const double blend = pBone->GetPhysicsWeight();
        if (f < pJoint->m_matrixTrack.GetLength())
            pJoint->m_matrixTrack[f] = K4DFloatMatrix(r.m00, r.m01, r.m02, p.x, r.m10, r.m11, r.m12, p.y, r.m20, r.m21,
                                                      r.m22, p.z, 0, 0, 0, 1);
        if (f < pJoint->m_rotationTrack.GetLength())
            pJoint->m_rotationTrack[f] = transform.m_rotation;
        if (f < pJoint->m_offsetTrack.GetLength())
            pJoint->m_offsetTrack[f] = p;
        if (f < pJoint->m_zoomTrack.GetLength())
            pJoint->m_zoomTrack[f] = transform.m_scale;
        if (f < pJoint->m_physBlendTrack.GetLength())
            pJoint->m_physBlendTrack[f] = (float)blend;
        // The first frame also sets the joint's constant values, so they agree with the start of
        // the tracks.
        if (f == 0)
        {
            pJoint->m_rotation = transform.m_rotation;
            pJoint->m_zoom = transform.m_scale;
            pJoint->m_offset = p;
            pJoint->m_physBlend = blend;
        }
    }
    for (int i = 0; i < (int)pose.GetMorphCount(); ++i)
    {
        K3DPoseMorph *pMorph = pose.GetMorphAt(i);
        const MeshRecord *pRecord = FirstMeshOfGroup(pose.GetMorphName(i));
        const uint64_t nTargets = pMorph != nullptr ? pMorph->m_targets.GetLength() : 0;
        // The weights form a table with one row a frame and one column a target. With 3 targets,
        // frame 2 starts at element 6 and needs 9 elements; a shorter table is skipped. The
        // product is formed in 64 bits so that a large frame number cannot wrap.
        if (pRecord == nullptr || nTargets == 0 || pRecord->m_morphTargetNames.GetLength() == 0 ||
            pMorph->m_weights.GetLength() < ((uint64_t)f + 1) * nTargets)
            continue;
        float *pRow = pMorph->m_weights.GetBuffer() + (uint64_t)f * nTargets;
        for (uint32_t k = 0; k < pRecord->m_appliedTargets.GetLength() && k < pRecord->m_appliedWeights.GetLength();
             ++k)
        {
            const uint32_t t = pRecord->m_appliedTargets[k];
            if (t >= pRecord->m_morphTargetNames.GetLength() || pRecord->m_morphTargetNames[t] == nullptr)
                continue;
            // The model and the pose may list their targets in different orders, so the column is
            // found by name. Columns of targets that are not applied at the moment keep the value
            // they had.
            const int32_t column = k3dIndexOfName(pMorph->m_targets, *pRecord->m_morphTargetNames[t]);
            if (column >= 0)
                pRow[column] = pRecord->m_appliedWeights[k];
        }
    }
    for (int i = 0; i < (int)pose.GetMeshSelectorCount(); ++i)
    {
        K3DPoseMeshSelector *pSelector = pose.GetMeshSelectorAt(i);
        const K3DMeshGroupRecord *pGroup = FindMeshGroup(pose.GetMeshSelectorName(i));
        // Visibility is kept as 1 or 0 for the frame, taken from the group's first mesh.
        if (pSelector != nullptr && pGroup != nullptr && pGroup->m_firstMesh < m_records.GetLength() &&
            f < pSelector->m_sequence.GetLength())
            pSelector->m_sequence[f] = IsEnabledToRenderMesh(pGroup->m_firstMesh) ? 1 : 0;
    }
    bool fListed = false;
    for (int i = 0; i < (int)pose.GetMaterialSelectorCount(); ++i)
    {
        K3DPoseMaterialSelector *pSelector = pose.GetMaterialSelectorAt(i);
        const K3DMeshGroupRecord *pGroup = FindMeshGroup(pose.GetMaterialSelectorName(i));
        if (pSelector == nullptr || pGroup == nullptr || pGroup->m_firstMesh >= m_records.GetLength() ||
            f >= pSelector->m_sequence.GetLength())
            continue;
        K3DMaterialLibrary *pLibrary = GetMaterialLibrary();
        const wchar_t *pwszMaterial =
            pLibrary != nullptr ? pLibrary->GetNameOfMaterial(GetMaterialToRenderMesh(pGroup->m_firstMesh)) : nullptr;
        // A material the library does not name cannot be listed.
        if (pwszMaterial == nullptr)
            continue;
        const KSystem::KString name(pwszMaterial);
        int32_t index = k3dIndexOfName(pSelector->m_materialNames, name);
        // The sequence stores indices into the selector's own list of names, so a material met for
        // the first time has to be listed before it can be recorded.
        if (index < 0)
        {
            index = k3dAddUniqueName(pSelector->m_materialNames, name);
            fListed = true;
        }
        if (index >= 0)
            pSelector->m_sequence[f] = (uint32_t)index;
    }
    // A listed material is resolved when the pose is next bound.
    if (fListed)
        pose.UnbindModel();
    pose.Unlock();
}

// Null when the group is unknown or its first mesh number has no record, as for a group whose
// meshes are not loaded in this model.
const K3DModelBuffer::MeshRecord *K3DModelBuffer::FirstMeshOfGroup(const wchar_t *pwszId)
{
    const K3DMeshGroupRecord *pGroup = FindMeshGroup(pwszId);
    return pGroup != nullptr && pGroup->m_firstMesh < m_records.GetLength() ? m_records.GetAt(pGroup->m_firstMesh)
                                                                            : nullptr;
}

} // namespace KovaraGL
