// Mesh editing on the model buffer: merging meshes of one material,
// deleting a mesh with its vertices, extracting a vertex set as a new mesh,
// and splitting a mesh by the bones that deform it or into spatial
// clusters.  Every operation keeps the records, the shared pools, the bone
// weights and mesh matrices, the morph meshes and the mesh groups
// consistent with one another.
#include "threed/anim/k3d_bone_walk.h"
#include "threed/anim/k3d_mesh_clusters.h"
#include "threed/anim/k3d_model_buffer.h"

#include <algorithm>
#include <cstring>

namespace KovaraGL {

namespace {

typedef K3DModelBuffer::MeshRecord MeshRecord;
typedef K3DModelBuffer::MorphMesh MorphMesh;

// Shared by bone weights and morph weights: a vertex below this counts as not deformed when
// choosing vertices and bones. RemapVertexPool does not use it; it moves every weight that is not
// exactly zero.
const float kWeightFloor = 1e-8f;

// The strip's index entries (its own list when it has one, else the
// vertices in order) as a triangle list: every second triangle swaps its
// last two corners so that all keep the strip's winding.
bool StripAsList(const MeshRecord &record, KSystem::KArray<uint32_t> &list)
{
    const uint32_t n = record.m_nPrimitives;
    // The product is taken in 64 bits and held to a size whose byte count still fits 32 bits, so 3
    // * n cannot wrap in the Resize call.
    if ((uint64_t)n * 3 > 0xFFFFFFFFu / sizeof(uint32_t) || list.Resize(3 * n) != 0)
        return false;
    // The fallback works per entry: a position past the end of the record's own list stands for
    // the vertex of that number.
    auto entry = [&](uint32_t k) { return k < record.m_indices.GetLength() ? record.m_indices[k] : k; };
    for (uint32_t i = 0; i < n; ++i)
    {
        // Triangle 0 reads entries 0, 1, 2. Triangle 1 reads 1, 3, 2 instead of 1, 2, 3, because
        // (i & 1) moves the middle corner one up and the last one down. A strip of n triangles
        // reads entries 0 to n + 1.
        list[3 * i] = entry(i);
        list[3 * i + 1] = entry(i + 1 + (i & 1));
        list[3 * i + 2] = entry(i + 2 - (i & 1));
    }
    return true;
}

// Inserts nFront zero entries before an array that is not empty and sets
// its length to nTotal.
template <class T> bool ShiftAndSize(KSystem::KArray<T> &array, uint32_t nFront, uint32_t nTotal)
{
    // An empty array means the morph mesh does not carry that attribute. It has to stay empty,
    // since filling it would make the attribute look present.
    if (array.GetLength() == 0)
        return true;
    // For a morph mesh of 3 vertices with nFront 4 and nTotal 10, the data moves to entries 4 to
    // 6, and the Resize below appends entries 7 to 9.
    if (nFront != 0 && array.InsertSlots(0, nFront) != 0)
        return false;
    return array.Resize(nTotal) == 0;
}

// The entries of the selected vertices, in order, when the array covers all
// n vertices (width values each); nothing otherwise.
template <class T>
bool CopySelected(const KSystem::KArray<T> &src, uint32_t nWidth, uint32_t n, const K3DVertexSet &set,
                  uint32_t nSelected, KSystem::KArray<T> &dst)
{
    // An attribute that is absent or too short is not an error: dst stays as it was and the result
    // is true. Callers that need to know look at the length of dst afterwards.
    if (nWidth == 0 || src.GetLength() < (uint64_t)n * nWidth)
        return true;
    if (dst.Resize(nSelected * nWidth) != 0)
        return false;
    uint32_t k = 0;
    // The test on k keeps the copy inside dst even if the set holds more bits below n than
    // nSelected. Selected vertices keep their relative order, which matches the renumbering in
    // ExtractMeshRecord.
    for (uint32_t v = 0; v < n && k < nSelected; ++v)
        if (set.TestBit(v))
            std::memcpy(static_cast<void *>(dst.GetBuffer() + (size_t)k++ * nWidth),
                        src.GetBuffer() + (size_t)v * nWidth, nWidth * sizeof(T));
    return true;
}

// The mask refers to the set's bytes by pointer and holds no copy, so it may be used only while
// the set is alive and keeps its size.
K3DBoneVertexMask MaskOf(K3DVertexSet &set)
{
    K3DBoneVertexMask mask;
    mask.pBytes = set.GetBytes();
    mask.nBits = set.GetBitCount();
    return mask;
}

// Every vertex of a triangle that has a vertex in the set joins it (one
// ring, measured against the set as it was).
bool GrowByRing(K3DVertexSet &set, const MeshRecord &record)
{
    // Testing against this copy keeps the growth to one ring. With triangles (0,1,2) and (2,3,4)
    // and the set {0}, the result is {0,1,2}; testing the growing set would also pull in 3 and 4,
    // depending on triangle order.
    const K3DVertexSet before(set);
    // A copy constructor cannot return a status, so a bit count that differs is how a failed copy
    // shows.
    if (before.GetBitCount() != set.GetBitCount())
        return false;
    const uint32_t nTriangles = record.m_indices.GetLength() / 3;
    // Both limits matter: the index list may hold more or fewer triangles than the record counts,
    // and only those within both are visited.
    for (uint32_t f = 0; f < nTriangles && f < record.m_nPrimitives; ++f)
    {
        const uint32_t *t = &record.m_indices[3 * f];
        if (before.TestBit(t[0]) || before.TestBit(t[1]) || before.TestBit(t[2]))
            set.SetBit(t[0]), set.SetBit(t[1]), set.SetBit(t[2]);
    }
    return true;
}

// Whether the morph target affects vertex v: a morph weight at or above
// the floor.
bool MorphMoves(const MorphMesh &mesh, uint32_t v)
{
    return v < mesh.m_weights.GetLength() && mesh.m_weights[v] >= kWeightFloor;
}

bool HasMeshMatrix(const K3DModelBoneSpace &bone, uint32_t iMesh)
{
    uint32_t n = 0;
    const K3DModelBoneSpace::MeshMatrix *p = bone.GetMeshMatrices(n);
    for (uint32_t i = 0; p != nullptr && i < n; ++i)
        if (p[i].meshId == (int32_t)iMesh)
            return true;
    return false;
}

// A bone can be tied to a mesh in two ways, by a mesh matrix entry held on the bone or by a
// binding held in the record. Either one is enough for splitting and extracting to consider it.
bool IsBoundTo(const K3DModelBoneSpace &bone, const MeshRecord &record, uint32_t iMesh)
{
    return HasMeshMatrix(bone, iMesh) || record.FindBoneBinding(&bone) >= 0;
}

// The mesh's vertices with a weight of at least the floor for the bone.
void MarkBoneVertices(const K3DModelBoneSpace &bone, const MeshRecord &record, K3DVertexSet &set)
{
    // The set is numbered from the mesh's first vertex while bone weights are looked up by pool
    // index, hence the added offset. Callers make sure that m_iFirstVertex is not negative.
    for (uint32_t v = 0; v < record.m_nVertices && v < set.GetBitCount(); ++v)
        if (bone.GetWeight((uint32_t)record.m_iFirstVertex + v) >= kWeightFloor)
            set.SetBit(v);
}

bool IsEmptySet(const K3DVertexSet &set)
{
    return set.CountBits() == 0;
}

} // namespace

// Names --------------------------------------------------------------------------------

void K3DModelBuffer::MakeUniqueMeshName(KSystem::KString &name)
{
    const wchar_t *pwszBase = name.GetBuffer() != nullptr ? name.GetBuffer() : L"";
    // A name no group uses yet is left exactly as given, without a number.
    if (FindMeshGroup(pwszBase) == nullptr)
        return;
    const KSystem::KString base(pwszBase);
    KSystem::KString candidate;
    // The number is put after the original name each time, not after the previous candidate: with
    // "arm" and "arm1" taken, the result is "arm2".
    for (int n = 1; n <= 9999; ++n)
    {
        candidate.Format(L"%s%d", base.GetBuffer() != nullptr ? base.GetBuffer() : L"", n);
        if (FindMeshGroup(candidate.GetBuffer() != nullptr ? candidate.GetBuffer() : L"") == nullptr)
        {
            name = candidate;
            return;
        }
    }
    // Every numbered name is taken: the name stays, and the caller's group
    // insert keeps a second entry of it.
}

// Removing records -----------------------------------------------------------------------

void K3DModelBuffer::RemoveMeshRecord(uint32_t iMesh)
{
    if (iMesh >= m_records.GetLength())
        return;
    // Only the record, the mesh matrices and the groups are handled here; the mesh's vertices stay
    // in the pool and its morph meshes stay stored. Any mesh index above iMesh that a caller still
    // holds is one too high after this.
    m_records.RemoveAt(iMesh, 1);
    const int32_t m = (int32_t)iMesh;
    k3dWalkBones(&m_boneRoot, [&](K3DModelBoneSpace *pBone) {
        uint32_t n = 0;
        K3DModelBoneSpace::MeshMatrix *p = pBone->GetMeshMatrices(n);
        // Walking from the end means a removal does not shift entries still to be visited. The
        // pointer and the count are fetched again after each removal because the old ones describe
        // the array as it was before.
        for (uint32_t i = n; p != nullptr && i-- > 0;)
        {
            if (p[i].meshId == m)
            {
                pBone->RemoveMeshMatrixAt(i);
                p = pBone->GetMeshMatrices(n);
            }
            else if (p[i].meshId > m)
                --p[i].meshId;
        }
    });
    for (uint32_t i = m_meshGroups.GetLength(); i-- > 0;)
    {
        K3DMeshGroupRecord &group = m_meshGroups.GetAt(i)->m_value;
        // With mesh 3 removed, a group starting at 5 now starts at 4, a group of meshes 2 to 4
        // shrinks to two, and a group holding only mesh 3 is deleted. A larger group that starts
        // at 3 keeps its start, since the next mesh slides into that index.
        if (group.m_firstMesh > iMesh)
            --group.m_firstMesh;
        else if ((uint64_t)group.m_firstMesh + group.m_meshCount > iMesh)
        {
            if (group.m_meshCount <= 1)
                m_meshGroups.RemoveAt(i, 1);
            else
                --group.m_meshCount;
        }
    }
}

int K3DModelBuffer::RemapVertexPool(const int32_t *pMap, uint32_t nOldCount, uint32_t nNewCount)
{
    if (pMap == nullptr)
        return KSystem::statusFailed;
    // The flat array is wrapped as a map over the whole pool and passed on as an ordinary remap,
    // not a compaction.
    return RemapVertexPool(PoolMap{pMap, 0, nOldCount}, nOldCount, nNewCount, false);
}

// A negative map entry drops that vertex; any other is its new index. The work goes in three
// steps: collect each bone's weights under the new numbers, move the pools, then write the weights
// back.
int K3DModelBuffer::RemapVertexPool(const PoolMap &pMap, uint32_t nOldCount, uint32_t nNewCount, bool bCompaction)
{
    // The map has to describe the whole current pool, and a remap may shrink or reorder the pool
    // but not enlarge it.
    if (nOldCount != m_vertexPool.GetLength() || nNewCount > nOldCount)
        return KSystem::statusFailed;
    // The weights are read in the old numbering before the pool moves.
    struct Moved
    {
        K3DModelBoneSpace *pBone;
        KSystem::KArray<float> weights; // in the new numbering, from lo
        uint32_t lo;
    };
    KSystem::KObjectArray<Moved> moves;
    for (uint32_t b = 0; b < m_bones.GetLength(); ++b)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(b)->m_value;
        if (pBone == nullptr || pBone->GetWeightCount() == 0)
            continue;
        const uint32_t first = pBone->GetWeightFirst(), count = pBone->GetWeightCount();
        // These become the lowest and highest new index that a nonzero weight of this bone lands
        // on; -1 means none found. If old vertices 10, 11, 12 map to 4, -1, 5, then lo is 4, hi is
        // 5 and two weights are stored.
        int64_t lo = -1, hi = -1;
        for (uint32_t k = 0; k < count; ++k)
        {
            const uint64_t v = (uint64_t)first + k;
            if (v >= nOldCount || pMap[v] < 0 || pBone->GetWeight((uint32_t)v) == 0)
                continue;
            lo = lo < 0 || pMap[v] < lo ? pMap[v] : lo;
            hi = pMap[v] > hi ? pMap[v] : hi;
        }
        // An entry is made even when none of the bone's weights survive. Its weights array then
        // stays empty, and the last loop clears the bone's old map instead of leaving it in the
        // old numbering.
        Moved *pMove = new Moved;
        if (pMove == nullptr || moves.Add(pMove) < 0)
        {
            delete pMove;
            return KSystem::statusFailed;
        }
        pMove->pBone = pBone;
        pMove->lo = lo < 0 ? 0 : (uint32_t)lo;
        if (lo >= 0 && pMove->weights.Resize((uint32_t)(hi - lo + 1)) != 0)
            return KSystem::statusFailed;
        // Only nonzero weights are written, so vertices inside the span that this bone does not
        // weigh rely on Resize handing out zeroed entries.
        for (uint32_t k = 0; lo >= 0 && k < count; ++k)
        {
            const uint64_t v = (uint64_t)first + k;
            // Zero weights may map outside [lo, hi]: only the others move.
            const float w = v < nOldCount && pMap[v] >= 0 ? pBone->GetWeight((uint32_t)v) : 0.0f;
            if (w != 0)
                pMove->weights[(uint32_t)(pMap[v] - lo)] = w;
        }
    }
    // No bone has been changed up to here, so if the pools refuse the map the weights still match
    // the old numbering and the collected copies are simply dropped.
    if (RemapPoolEntries(pMap, nOldCount, nNewCount, bCompaction) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < moves.GetLength(); ++i)
    {
        Moved &move = *moves.GetAt(i);
        K3DBoneWeightMap &map = move.pBone->GetWeightMap();
        // The old range has to go before the new one is set, because both are pool indices but in
        // different numberings. A bone with nothing left to weigh ends with a cleared map.
        map.Clear();
        if (move.weights.GetLength() != 0 && map.SetRange(move.lo, move.weights.GetLength()) == 0)
            (void)map.SetWeights(move.lo, move.weights.GetBuffer(), move.weights.GetLength());
    }
    return KSystem::statusSuccess;
}

// Works in a fixed order: copy what is needed from the record, remove the record, drop morph
// meshes nobody uses any more, then close the gap in the vertex pool.
int K3DModelBuffer::DeleteMesh(uint32_t iMesh)
{
    const MeshRecord *pRecord = iMesh < m_records.GetLength() ? m_records.GetAt(iMesh) : nullptr;
    if (pRecord == nullptr)
        return KSystem::statusFailed;
    // The target names are copied because the record that owns them is destroyed before they are
    // looked up.
    KSystem::KObjectArray<KSystem::KString> targets;
    for (uint32_t i = 0; i < pRecord->m_morphTargetNames.GetLength(); ++i)
    {
        const KSystem::KString *pName = pRecord->m_morphTargetNames.GetAt(i);
        KSystem::KString *pCopy = pName != nullptr ? new KSystem::KString(*pName) : nullptr;
        if (pCopy != nullptr && targets.Add(pCopy) < 0)
            delete pCopy;
    }
    // These are read now for the same reason: pRecord must not be used once RemoveMeshRecord has
    // run.
    const int32_t first = pRecord->m_iFirstVertex;
    const uint32_t n = pRecord->m_nVertices;
    RemoveMeshRecord(iMesh);

    // This has to follow the removal of the record, so that the usage test sees only the remaining
    // meshes. A morph mesh that another mesh still names is kept.
    for (uint32_t i = 0; i < targets.GetLength(); ++i)
    {
        const wchar_t *pwszName = targets.GetAt(i)->GetBuffer();
        if (pwszName == nullptr || IsMorphTargetUsed(pwszName))
            continue;
        const int index = m_morphMeshes.Search(pwszName);
        if (index >= 0)
            m_morphMeshes.RemoveAt((uint32_t)index, 1);
    }

    const uint32_t nPool = m_vertexPool.GetLength();
    // A successful remap counts as having refreshed the render buffer already; the explicit
    // rebuild below covers the cases where no remap happened or it was refused.
    bool fRebuilt = false;
    if (first >= 0 && (uint32_t)first < nPool && n != 0)
    {
        // A run that claims to reach past the pool is cut at the pool's end, so the map and the
        // new size agree on how many vertices go.
        const uint32_t end = (uint64_t)first + n < nPool ? (uint32_t)first + n : nPool;
        KSystem::KArray<int32_t> map;
        if (map.Resize(nPool) == 0)
        {
            // With a pool of 10 and a run of 4 from index 3, entries 0 to 2 stay, 3 to 6 become
            // -1, and 7 to 9 become 3 to 5, for a new size of 6.
            for (uint32_t i = 0; i < nPool; ++i)
                map[i] = i < (uint32_t)first ? (int32_t)i : i < end ? -1 : (int32_t)(i - (end - first));
            // A pool another mesh still draws from keeps the run: the remap
            // refuses and nothing of the pools moves.
            fRebuilt = RemapVertexPool(map.GetBuffer(), nPool, nPool - (end - first)) == 0;
        }
    }
    NormaliseWeightMapRanges();
    if (!fRebuilt)
        RebuildRenderBuffer();
    return KSystem::statusSuccess;
}

// Merging ------------------------------------------------------------------------------

int K3DModelBuffer::MergeMeshesOfMaterial(K3DMaterial *pMaterial)
{
    KSystem::KArray<uint32_t> list;
    // Materials are compared by pointer, so two equal but separate materials do not merge, while a
    // null pointer gathers the meshes without a material. The list comes out ascending, which
    // makes the lowest mesh index the one that survives.
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
        if (m_records.GetAt(i)->m_pMaterial == pMaterial && list.Add(i) < 0)
            return KSystem::statusFailed;
    if (list.GetLength() < 2)
        return KSystem::statusSuccess;
    return MergeMeshes(list.GetBuffer(), list.GetLength());
}

// The first listed mesh survives and takes in the others in list order. The pool is reordered so
// that their vertices lie in one run, then maps, indices, morph targets and groups are brought in
// line, and the other records are removed last.
int K3DModelBuffer::MergeMeshes(const uint32_t *pMeshes, uint32_t nCount)
{
    if (pMeshes == nullptr || nCount < 2)
        return KSystem::statusSuccess;
    const uint32_t nRecords = m_records.GetLength();
    // Every check comes first, so that a refused merge changes nothing: the
    // meshes exist, are listed once, share the first one's material and,
    // strips counted as triangle lists, one kind of primitive.
    KSystem::KArray<uint8_t> listed;
    if (listed.Resize(nRecords) != 0)
        return KSystem::statusFailed;
    // Type 5 counts as type 4 here because strips are rewritten as lists before the merge; other
    // types must match exactly.
    auto kindOf = [](const MeshRecord &r) { return r.m_typePrimitive == 5 ? 4 : r.m_typePrimitive; };
    const MeshRecord *pFirst = pMeshes[0] < nRecords ? m_records.GetAt(pMeshes[0]) : nullptr;
    if (pFirst == nullptr)
        return KSystem::statusFailed;
    uint64_t nTotal = 0;
    uint32_t nWidth = 0;
    bool fColours = false, fUV = false;
    for (uint32_t k = 0; k < nCount; ++k)
    {
        const MeshRecord *pRecord = pMeshes[k] < nRecords ? m_records.GetAt(pMeshes[k]) : nullptr;
        if (pRecord == nullptr || listed[pMeshes[k]] != 0 || pRecord->m_pMaterial != pFirst->m_pMaterial ||
            kindOf(*pRecord) != kindOf(*pFirst))
            return KSystem::statusFailed;
        listed[pMeshes[k]] = 1;
        nTotal += pRecord->m_nVertices;
        // The merged mesh uses the widest extended attribute width of all listed meshes, and the
        // narrower ones are spread out to it.
        nWidth = pRecord->m_nExtendWidth > nWidth ? pRecord->m_nExtendWidth : nWidth;
        // Colours and texture coordinates count only when a mesh that has vertices covers all of
        // them; one such mesh is enough for the merged mesh to need the map.
        fColours = fColours || (pRecord->m_nVertices != 0 && pRecord->m_colorMap.GetLength() >= pRecord->m_nVertices);
        fUV = fUV || (pRecord->m_nVertices != 0 && pRecord->m_uvMap.GetLength() >= pRecord->m_nVertices);
    }
    // Vertex numbers are kept as signed 32-bit values in the records and in the map, so the merged
    // run must fit that range.
    if (nTotal > 0x7FFFFFFF)
        return KSystem::statusFailed;
    // Every listed mesh draws from a run of its own inside the pool: a
    // vertex shared with another mesh cannot lie in two places of the
    // merged run.
    const uint32_t nPool = m_vertexPool.GetLength();
    KSystem::KArray<uint8_t> uses;
    if (uses.Resize(nPool) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nRecords; ++i)
    {
        const MeshRecord &record = *m_records.GetAt(i);
        // A mesh with a negative start begins at nPool, so the loop does not run and the negative
        // value is never used as an index.
        for (uint64_t v = record.m_iFirstVertex < 0 ? nPool : (uint64_t)record.m_iFirstVertex;
             v < nPool && v < (uint64_t)record.m_iFirstVertex + record.m_nVertices; ++v)
            if (uses[(uint32_t)v] < 2)
                ++uses[(uint32_t)v];
    }
    for (uint32_t k = 0; k < nCount; ++k)
    {
        const MeshRecord &record = *m_records.GetAt(pMeshes[k]);
        // A mesh without vertices has no run that could be shared or out of range, so its start is
        // not checked.
        if (record.m_nVertices == 0)
            continue;
        if (record.m_iFirstVertex < 0 || (uint64_t)record.m_iFirstVertex + record.m_nVertices > nPool)
            return KSystem::statusFailed;
        for (uint32_t v = 0; v < record.m_nVertices; ++v)
            if (uses[(uint32_t)record.m_iFirstVertex + v] > 1)
                return KSystem::statusFailed;
    }

    // Strips become triangle lists, kept aside so that a failure further on
    // can put them back.
    KSystem::KObjectArray<KSystem::KArray<uint32_t>> oldLists;
    KSystem::KArray<uint32_t> converted;
    // converted[i] and oldLists[i] describe the same mesh. When a conversion fails halfway,
    // oldLists may hold one extra entry at its end, which does no harm because the loop follows
    // converted.
    auto undoStrips = [&]() {
        for (uint32_t i = 0; i < converted.GetLength(); ++i)
        {
            MeshRecord &back = *m_records.GetAt(converted[i]);
            back.m_indices = *oldLists[i];
            back.m_typePrimitive = 5;
        }
    };
    for (uint32_t k = 0; k < nCount; ++k)
    {
        MeshRecord &record = *m_records.GetAt(pMeshes[k]);
        if (record.m_typePrimitive != 5)
            continue;
        KSystem::KArray<uint32_t> list;
        auto *pOld = new KSystem::KArray<uint32_t>(record.m_indices);
        // The list owns the saved copy once Add succeeds. Setting pOld to null after a failed Add
        // sends that case into the shared failure branch below.
        if (pOld != nullptr && oldLists.Add(pOld) < 0)
        {
            delete pOld;
            pOld = nullptr;
        }
        if (pOld == nullptr || !StripAsList(record, list) || converted.Add(pMeshes[k]) < 0)
        {
            undoStrips();
            return KSystem::statusFailed;
        }
        record.m_indices = list;
        // m_nPrimitives stays as it is, since a strip of n triangles becomes a list of n
        // triangles; undoStrips therefore restores only the indices and the type.
        record.m_typePrimitive = 4;
    }

    // The pool in the order: every other mesh's vertices in mesh order, then
    // the listed meshes' in list order; entries of no mesh go.
    KSystem::KArray<int32_t> map;
    if (map.Resize(nPool) != 0)
    {
        undoStrips();
        return KSystem::statusFailed;
    }
    // Entries that no mesh claims keep this -1 and are dropped by the remap.
    std::fill(map.GetBuffer(), map.GetBuffer() + nPool, -1);
    int32_t next = 0;
    // A vertex is numbered the first time it is met. Two meshes that are not being merged may
    // share vertices, and both then find them under the same new number.
    auto number = [&](const MeshRecord &record) {
        if (record.m_iFirstVertex < 0)
            return;
        for (uint64_t v = (uint64_t)record.m_iFirstVertex;
             v < (uint64_t)record.m_iFirstVertex + record.m_nVertices && v < nPool; ++v)
            if (map[(uint32_t)v] < 0)
                map[(uint32_t)v] = next++;
    };
    // Take mesh A at 0 to 2, B at 3 to 5 and C at 6 to 8, and merge A and C. B is numbered first
    // and gets 0 to 2, then A gets 3 to 5 and C 6 to 8, so the merged vertices are adjacent.
    for (uint32_t i = 0; i < nRecords; ++i)
        if (listed[i] == 0)
            number(*m_records.GetAt(i));
    for (uint32_t k = 0; k < nCount; ++k)
        number(*m_records.GetAt(pMeshes[k]));
    // From here the strips are the only change to undo, which is why this is the last point at
    // which the merge reports failure.
    if (RemapVertexPool(map.GetBuffer(), nPool, (uint32_t)next) != 0)
    {
        undoStrips();
        RebuildRenderBuffer();
        return KSystem::statusFailed;
    }

    // With the listed runs now side by side, the merge only has to lengthen this record; no vertex
    // is copied and its start is not set here.
    MeshRecord &target = *m_records.GetAt(pMeshes[0]);
    // Bones: the first mesh takes each bone's entry of the others.
    for (uint32_t b = 0; b < m_bones.GetLength(); ++b)
        if (K3DModelBoneSpace *pBone = m_bones.GetAt(b)->m_value)
            for (uint32_t k = 1; k < nCount; ++k)
                pBone->CopyMeshMatrix((int32_t)pMeshes[0], (int32_t)pMeshes[k]);

    // Morph targets: shifted to the place of their mesh in the merged run.
    KSystem::KPointerArray<MorphMesh> shifted;
    // Number of vertices in the listed meshes before the current one. For meshes of 4, 3 and 3
    // vertices, the targets of the second shift by 4, those of the third by 7, and all are sized
    // to 10.
    uint32_t offset = 0;
    for (uint32_t k = 0; k < nCount; ++k)
    {
        MeshRecord &record = *m_records.GetAt(pMeshes[k]);
        for (uint32_t j = 0; j < record.m_morphTargetNames.GetLength(); ++j)
        {
            const KSystem::KString *pName = record.m_morphTargetNames.GetAt(j);
            MorphMesh *pMesh = pName != nullptr ? m_morphMeshes.GetAs(pName->GetBuffer()) : nullptr;
            if (pMesh != nullptr && shifted.Find(pMesh) < 0 && shifted.Add(pMesh) >= 0)
            {
                (void)ShiftAndSize(pMesh->m_vertices, offset, (uint32_t)nTotal);
                (void)ShiftAndSize(pMesh->m_normals, offset, (uint32_t)nTotal);
                (void)ShiftAndSize(pMesh->m_uvMap, offset, (uint32_t)nTotal);
                (void)ShiftAndSize(pMesh->m_colorMap, offset, (uint32_t)nTotal);
                (void)ShiftAndSize(pMesh->m_weights, offset, (uint32_t)nTotal);
                pMesh->m_nVertices = (uint32_t)nTotal;
            }
            // The surviving mesh takes over the name unless it already lists it, so a target
            // shared by several meshes appears once.
            if (k > 0 && pName != nullptr && target.FindMorphTarget(pName->GetBuffer()) < 0)
            {
                KSystem::KString *pCopy = new KSystem::KString(*pName);
                if (pCopy != nullptr && target.m_morphTargetNames.Add(pCopy) < 0)
                    delete pCopy;
            }
        }
        if (k > 0)
            record.m_morphTargetNames.RemoveAll();
        // Advances for every mesh, including those without morph targets, because their vertices
        // still take up room in the merged run.
        offset += record.m_nVertices;
    }

    // The first mesh's maps are made whole for what the others bring.
    const Color3D defaultPair(0xFFFFFFFFu, 0);
    // A target that has some colours of its own needs the map padded and continued even if no mesh
    // brings a complete one; otherwise the map would stop short of the merged vertices.
    const bool fTargetColours = target.m_colorMap.GetLength() != 0;
    // The padding brings the map to exactly m_nVertices entries, so that the colours appended for
    // the next mesh land on that mesh's first vertex.
    if ((fColours || fTargetColours) && target.m_colorMap.GetLength() < target.m_nVertices)
        for (uint32_t v = target.m_colorMap.GetLength(); v < target.m_nVertices; ++v)
            (void)target.m_colorMap.Add(defaultPair);
    if (fUV && target.m_uvMap.GetLength() < target.m_nVertices)
        (void)target.m_uvMap.Resize(target.m_nVertices);
    // Spreads attributes stored nFrom per vertex to nWidth per vertex. Going from 1 to 3, the
    // value of vertex 2 moves from index 2 to index 6. A source without attributes yields a block
    // of full length with nothing copied, which keeps later meshes at their right place.
    auto relay = [&](KSystem::KArray<uint32_t> &attributes, uint32_t nFrom, uint32_t n) {
        KSystem::KArray<uint32_t> wide;
        if (wide.Resize(n * nWidth) != 0)
            return wide;
        for (uint32_t v = 0; v < n && nFrom != 0; ++v)
            for (uint32_t c = 0; c < nFrom && (uint64_t)v * nFrom + c < attributes.GetLength(); ++c)
                wide[v * nWidth + c] = attributes[v * nFrom + c];
        return wide;
    };
    // The surviving mesh is widened before anything is appended, since one record has a single
    // width for all its vertices.
    if (target.m_nExtendWidth < nWidth)
    {
        target.m_extendAttributes = relay(target.m_extendAttributes, target.m_nExtendWidth, target.m_nVertices);
        target.m_nExtendWidth = nWidth;
    }

    for (uint32_t k = 1; k < nCount; ++k)
    {
        const MeshRecord &source = *m_records.GetAt(pMeshes[k]);
        // base is the number of vertices merged so far. Index 2 of a source becomes 6 when base is
        // 4, which is correct because the pool holds the runs in this same order.
        const uint32_t base = target.m_nVertices, n = source.m_nVertices;
        target.m_nPrimitives += source.m_nPrimitives;
        if (fUV)
        {
            const uint32_t at = target.m_uvMap.GetLength();
            // The map grows by n even when the source has no coordinates, so that those of the
            // following meshes stay aligned with their vertices.
            if (target.m_uvMap.Resize(at + n) == 0 && source.m_uvMap.GetLength() >= n && n != 0)
                std::memcpy(static_cast<void *>(target.m_uvMap.GetBuffer() + at), source.m_uvMap.GetBuffer(),
                            n * sizeof(K2DFloatVector));
        }
        // One entry is added per source vertex, the default where the source has no complete
        // colour map, for the same alignment.
        if (fColours || fTargetColours)
            for (uint32_t v = 0; v < n; ++v)
                (void)target.m_colorMap.Add(source.m_colorMap.GetLength() >= n ? source.m_colorMap[v] : defaultPair);
        if (nWidth != 0)
        {
            KSystem::KArray<uint32_t> attributes = source.m_extendAttributes;
            const KSystem::KArray<uint32_t> wide = relay(attributes, source.m_nExtendWidth, n);
            (void)target.m_extendAttributes.AddArray(wide.GetBuffer(), wide.GetLength());
        }
        for (uint32_t i = 0; i < source.m_indices.GetLength(); ++i)
            (void)target.m_indices.Add(source.m_indices[i] + base);
        // The four sub-lists hold vertex numbers of the same mesh and need the same offset as the
        // main index list.
        for (uint32_t s = 0; s < 4; ++s)
        {
            for (uint32_t i = 0; i < source.m_subIndices[s].GetLength(); ++i)
                (void)target.m_subIndices[s].Add(source.m_subIndices[s][i] + base);
            target.m_nSubTriangles[s] += source.m_nSubTriangles[s];
        }
        // Comes last in the loop: it sets the base for the next mesh, and everything above relies
        // on the old count.
        target.m_nVertices += n;
    }

    // Groups: the pose library folds the single-mesh groups of the others
    // into the first mesh's group, which keeps its name.
    const wchar_t *pwszTarget = FindOwnSingleMeshGroup(pMeshes[0]);
    if (pwszTarget != nullptr)
    {
        const KSystem::KString targetName(pwszTarget);
        KSystem::KObjectArray<KSystem::KString> names;
        KSystem::KArray<const wchar_t *> pointers;
        for (uint32_t k = 1; k < nCount; ++k)
        {
            const wchar_t *pwszName = FindOwnSingleMeshGroup(pMeshes[k]);
            KSystem::KString *pCopy = pwszName != nullptr ? new KSystem::KString(pwszName) : nullptr;
            if (pCopy != nullptr && names.Add(pCopy) < 0)
                delete pCopy;
        }
        // The pointers are taken only once all names are stored. They point into the strings owned
        // by names, which therefore has to outlive the call to the pose library.
        for (uint32_t i = 0; i < names.GetLength(); ++i)
            (void)pointers.Add(names.GetAt(i)->GetBuffer());
        if (pointers.GetLength() != 0)
            m_poses.MergeMeshes(targetName.GetBuffer(), pointers.GetBuffer(), pointers.GetLength());
    }

    // The others' records go, highest index first.
    KSystem::KArray<uint32_t> gone;
    for (uint32_t k = 1; k < nCount; ++k)
        (void)gone.Add(pMeshes[k]);
    // The caller's list may be in any order. Removing mesh 2 before mesh 5 would turn 5 into 4, so
    // the list is sorted and worked from the end.
    std::sort(gone.GetBuffer(), gone.GetBuffer() + gone.GetLength());
    for (uint32_t i = gone.GetLength(); i-- > 0;)
        RemoveMeshRecord(gone[i]);
    NormaliseWeightMapRanges();
    RebuildRenderBuffer();
    return KSystem::statusSuccess;
}

// Extracting ---------------------------------------------------------------------------

int K3DModelBuffer::ExtractMeshFromVertices(const wchar_t *pwszName, uint32_t iMesh, const K3DVertexSet &set,
                                            bool fMoveMorphTargets)
{
    // ExtractMeshRecord leaves the render buffer alone; this wrapper rebuilds it once. Splitting
    // calls the inner method directly and so avoids a rebuild for each piece.
    const int status = ExtractMeshRecord(pwszName, iMesh, set, fMoveMorphTargets);
    if (status == KSystem::statusSuccess)
        RebuildRenderBuffer();
    return status;
}

// The source keeps its vertices and triangles: the selected ones are copied to a new record at the
// end of the list. Only morph targets are moved, and only when asked for.
int K3DModelBuffer::ExtractMeshRecord(const wchar_t *pwszName, uint32_t iMesh, const K3DVertexSet &set,
                                      bool fMoveMorphTargets)
{
    MeshRecord *pSource = iMesh < m_records.GetLength() ? m_records.GetAt(iMesh) : nullptr;
    // Only triangle lists can be cut by vertices here. The set may cover fewer vertices than the
    // mesh but not more, and the mesh's run has to lie inside the pool because it is read directly
    // below.
    if (pSource == nullptr || pSource->m_typePrimitive != 4 || pSource->m_nVertices < set.GetBitCount() ||
        pSource->m_iFirstVertex < 0 ||
        (uint64_t)pSource->m_iFirstVertex + pSource->m_nVertices > m_vertexPool.GetLength())
        return KSystem::statusFailed;
    const MeshRecord &source = *pSource;
    const uint32_t nSource = source.m_nVertices, first = (uint32_t)source.m_iFirstVertex;
    // Normals are optional: if the source has no complete run of them, the new record gets -1 as
    // its first normal and the normal pool does not grow.
    const bool fNormals =
        source.m_iFirstNormal >= 0 && (uint64_t)source.m_iFirstNormal + nSource <= m_normalPool.GetLength();
    // New numbers of the selected vertices.
    KSystem::KArray<int32_t> renumber;
    if (renumber.Resize(nSource) != 0)
        return KSystem::statusFailed;
    uint32_t nSelected = 0;
    // For five vertices with 1, 3 and 4 selected the result is -1, 0, -1, 1, 2, and nSelected is
    // 3.
    for (uint32_t v = 0; v < nSource; ++v)
        renumber[v] = set.TestBit(v) ? (int32_t)nSelected++ : -1;

    MeshRecord *pRecord = new MeshRecord;
    if (pRecord == nullptr)
        return KSystem::statusFailed;
    MeshRecord &record = *pRecord;
    record.m_pMaterial = source.m_pMaterial;
    record.m_typePrimitive = 4;
    record.m_nVertices = nSelected;
    record.m_nExtendWidth = source.m_nExtendWidth;
    record.m_fpDensity = source.m_fpDensity;
    record.m_nDensitySelector = source.m_nDensitySelector;
    bool fFits = CopySelected(source.m_uvMap, 1, nSource, set, nSelected, record.m_uvMap) &&
                 CopySelected(source.m_colorMap, 1, nSource, set, nSelected, record.m_colorMap) &&
                 CopySelected(source.m_extendAttributes, source.m_nExtendWidth, nSource, set, nSelected,
                              record.m_extendAttributes);
    // CopySelected leaves the array empty when the source's attributes are missing or incomplete;
    // a width other than zero would then promise data that is not there.
    if (record.m_extendAttributes.GetLength() == 0)
        record.m_nExtendWidth = 0;
    // Keeps a triangle only if all three corners are selected, and returns how many were kept.
    // Callers that want every triangle touching a vertex have to grow the set by a ring first. A
    // failed Add is reported through fFits.
    auto copyTriangles = [&](const KSystem::KArray<uint32_t> &from, uint32_t nTriangles,
                             KSystem::KArray<uint32_t> &to) {
        uint32_t kept = 0;
        for (uint32_t f = 0; f < nTriangles && 3 * (uint64_t)f + 2 < from.GetLength(); ++f)
        {
            const uint32_t *t = &from[3 * f];
            if (t[0] >= nSource || t[1] >= nSource || t[2] >= nSource || renumber[t[0]] < 0 || renumber[t[1]] < 0 ||
                renumber[t[2]] < 0)
                continue;
            if (to.Add((uint32_t)renumber[t[0]]) < 0 || to.Add((uint32_t)renumber[t[1]]) < 0 ||
                to.Add((uint32_t)renumber[t[2]]) < 0)
                fFits = false;
            ++kept;
        }
        return kept;
    };
    record.m_nPrimitives = copyTriangles(source.m_indices, source.m_nPrimitives, record.m_indices);
    // The sub-lists go through the same filter, so they use the new numbering and hold no triangle
    // with a corner left behind.
    for (uint32_t s = 0; s < 4; ++s)
        record.m_nSubTriangles[s] =
            copyTriangles(source.m_subIndices[s], source.m_nSubTriangles[s], record.m_subIndices[s]);

    // The pools grow last of what can fail.
    const uint32_t nOldVertices = m_vertexPool.GetLength(), nOldNormals = m_normalPool.GetLength();
    // Until Add succeeds the record belongs to this method and is deleted here; afterwards the
    // list owns it and a failure has to take it out with RemoveAt.
    if (!fFits || m_records.Add(pRecord) < 0)
    {
        delete pRecord;
        return KSystem::statusFailed;
    }
    const uint32_t iNew = m_records.GetLength() - 1;
    // If the normals cannot grow, the vertex pool is set back to its old size and the record
    // removed, so that the model is as it was before the call.
    if (ResizeVertexPool(nOldVertices + nSelected) != 0 || (fNormals && ResizeNormalPool(nOldNormals + nSelected) != 0))
    {
        (void)ResizeVertexPool(nOldVertices);
        m_records.RemoveAt(iNew, 1);
        return KSystem::statusFailed;
    }
    // The pools are addressed by index after they have grown, since a pointer taken before the
    // resize might no longer be valid.
    for (uint32_t v = 0; v < nSource; ++v)
        if (renumber[v] >= 0)
        {
            m_vertexPool[nOldVertices + (uint32_t)renumber[v]] = m_vertexPool[first + v];
            if (fNormals)
                m_normalPool[nOldNormals + (uint32_t)renumber[v]] = m_normalPool[(uint32_t)source.m_iFirstNormal + v];
        }
    record.m_iFirstVertex = (int32_t)nOldVertices;
    record.m_iFirstNormal = fNormals ? (int32_t)nOldNormals : -1;
    MarkVerticesCurrent(nOldVertices, nSelected);
    if (fNormals)
        MarkNormalsCurrent(nOldNormals, nSelected);
    K3DMeshGroupRecord group;
    group.m_firstMesh = iNew;
    group.m_meshCount = 1;
    (void)InsertMeshGroup(pwszName != nullptr ? pwszName : L"", group);

    // Bones with a weight on a selected vertex weigh the new run too, and
    // bind to the new mesh as they do to the source.
    for (uint32_t b = 0; b < m_bones.GetLength(); ++b)
    {
        K3DModelBoneSpace *pBone = m_bones.GetAt(b)->m_value;
        if (pBone == nullptr || !IsBoundTo(*pBone, source, iMesh))
            continue;
        bool fWeighs = false;
        // One selected vertex at or above the floor is enough, and the search ends there. A bone
        // that only weighs vertices outside the selection is not bound to the new mesh.
        for (uint32_t v = 0; v < nSource && !fWeighs; ++v)
            fWeighs = renumber[v] >= 0 && pBone->GetWeight(first + v) >= kWeightFloor;
        if (!fWeighs || nSelected == 0 || pBone->SetWeightRange(nOldVertices, nSelected) != 0)
            continue;
        // Weights under the floor are copied as well, so each new vertex has the same weights from
        // this bone as the vertex it came from.
        for (uint32_t v = 0; v < nSource; ++v)
            if (renumber[v] >= 0)
                pBone->SetWeight(nOldVertices + (uint32_t)renumber[v], pBone->GetWeight(first + v));
        pBone->CopyMeshMatrix((int32_t)iNew, (int32_t)iMesh);
    }

    if (fMoveMorphTargets)
        for (uint32_t j = pSource->m_morphTargetNames.GetLength(); j-- > 0;)
        {
            const KSystem::KString *pName = pSource->m_morphTargetNames.GetAt(j);
            MorphMesh *pMesh = pName != nullptr ? m_morphMeshes.GetAs(pName->GetBuffer()) : nullptr;
            if (pMesh == nullptr)
                continue;
            // A target that does not affect any selected vertex stays with the source mesh.
            bool fMeets = false;
            for (uint32_t v = 0; v < nSource && v < pMesh->m_nVertices && !fMeets; ++v)
                fMeets = renumber[v] >= 0 && MorphMoves(*pMesh, v);
            if (!fMeets)
                continue;
            const uint32_t nMorph = pMesh->m_nVertices;
            // The reduced arrays are built aside, and the name is added to the new record before
            // the morph mesh is overwritten, so a failure in either step leaves this target whole
            // and still with the source.
            MorphMesh cut;
            cut.m_nVertices = nSelected;
            if (!CopySelected(pMesh->m_vertices, 1, nMorph, set, nSelected, cut.m_vertices) ||
                !CopySelected(pMesh->m_normals, 1, nMorph, set, nSelected, cut.m_normals) ||
                !CopySelected(pMesh->m_uvMap, 1, nMorph, set, nSelected, cut.m_uvMap) ||
                !CopySelected(pMesh->m_colorMap, 1, nMorph, set, nSelected, cut.m_colorMap) ||
                !CopySelected(pMesh->m_weights, 1, nMorph, set, nSelected, cut.m_weights))
                continue;
            KSystem::KString *pMoved = new KSystem::KString(*pName);
            if (pMoved == nullptr || record.m_morphTargetNames.Add(pMoved) < 0)
            {
                delete pMoved;
                continue;
            }
            pMesh->m_vertices = cut.m_vertices;
            pMesh->m_normals = cut.m_normals;
            pMesh->m_uvMap = cut.m_uvMap;
            pMesh->m_colorMap = cut.m_colorMap;
            pMesh->m_weights = cut.m_weights;
            pMesh->m_nVertices = nSelected;
            pSource->m_morphTargetNames.RemoveAt(j, 1);
        }
    return KSystem::statusSuccess;
}

// Splitting ----------------------------------------------------------------------------

int K3DModelBuffer::EmitMeshPiece(KSystem::KObjectArray<KSystem::KString> &names, const KSystem::KString &name,
                                  uint32_t iMesh, const K3DVertexSet &set, bool fMoveMorphTargets)
{
    KSystem::KString *pName = new KSystem::KString(name);
    if (pName == nullptr)
        return KSystem::statusFailed;
    // Checked against the groups present now. Each extracted piece inserts its own group, so the
    // next piece with the same base name gets another number.
    MakeUniqueMeshName(*pName);
    if (names.Add(pName) < 0)
    {
        delete pName;
        return KSystem::statusFailed;
    }
    return ExtractMeshRecord(pName->GetBuffer(), iMesh, set, fMoveMorphTargets);
}

void K3DModelBuffer::DropMeshPieces(KSystem::KObjectArray<KSystem::KString> &names, uint32_t nNames, uint32_t nRecords)
{
    // Pieces are appended behind the existing records, so every record past the old count is one
    // of them, and deleting from the end leaves the other mesh indices valid.
    while (m_records.GetLength() > nRecords)
        (void)DeleteMesh(m_records.GetLength() - 1);
    // Names the caller had in the list before the split are kept; only those added for pieces go.
    if (names.GetLength() > nNames)
        names.RemoveAt(nNames, names.GetLength() - nNames);
    NormaliseWeightMapRanges();
}

// Groups the triangles by their centroids, copies each group out as a new mesh, then deletes the
// source. A mesh that already fits in one piece is left alone, with success and no names added.
int K3DModelBuffer::SplitMeshIntoClusters(KSystem::KObjectArray<KSystem::KString> &names, uint32_t iMesh,
                                          int32_t nPerPiece)
{
    const MeshRecord *pRecord = iMesh < m_records.GetLength() ? m_records.GetAt(iMesh) : nullptr;
    if (pRecord == nullptr || pRecord->m_typePrimitive != 4)
        return KSystem::statusFailed;
    // A piece size below one would divide by zero (or wrap) in the count.
    if (nPerPiece < 1)
        return KSystem::statusInvalidParameter;
    const uint32_t n = pRecord->m_nPrimitives;
    const uint32_t nPieces = k3dClusterCount(n, nPerPiece);
    if (nPieces <= 1)
        return KSystem::statusSuccess;
    if ((uint64_t)n * 3 > pRecord->m_indices.GetLength() || pRecord->m_iFirstVertex < 0 ||
        (uint64_t)pRecord->m_iFirstVertex + pRecord->m_nVertices > m_vertexPool.GetLength())
        return KSystem::statusFailed;
    KSystem::KArray<K3DClusterPoint> centroids;
    if (centroids.Resize(n) != 0)
        return KSystem::statusFailed;
    // Points straight into the pool, so it may be used only before the first piece is emitted, as
    // each piece resizes the pool.
    const K3DFloatVector4 *P = m_vertexPool.GetBuffer() + pRecord->m_iFirstVertex;
    for (uint32_t f = 0; f < n; ++f)
    {
        const uint32_t *t = &pRecord->m_indices[3 * f];
        // The corners are checked before the positions are read, and the check also covers the
        // later loop that sets these same indices in the vertex sets.
        if (t[0] >= pRecord->m_nVertices || t[1] >= pRecord->m_nVertices || t[2] >= pRecord->m_nVertices)
            return KSystem::statusFailed;
        centroids[f] = K3DClusterPoint{((double)P[t[0]].x + P[t[1]].x + P[t[2]].x) / 3,
                                       ((double)P[t[0]].y + P[t[1]].y + P[t[2]].y) / 3,
                                       ((double)P[t[0]].z + P[t[1]].z + P[t[2]].z) / 3};
    }
    KSystem::KArray<uint32_t> seeds, cluster;
    if (k3dClusterSeeds(centroids.GetBuffer(), n, nPieces, seeds) != 0 ||
        k3dPlaceInClusters(centroids.GetBuffer(), n, seeds.GetBuffer(), nPieces, (uint32_t)nPerPiece, cluster) != 0)
        return KSystem::statusFailed;

    const wchar_t *pwszGroup = FindOwnSingleMeshGroup(iMesh);
    // Copied because the group it comes from disappears with the source mesh. A mesh without a
    // group of its own gives pieces named from "mesh".
    const KSystem::KString base(pwszGroup != nullptr ? pwszGroup : L"mesh");
    KSystem::KObjectArray<K3DVertexSet> sets;
    for (uint32_t s = 0; s < nPieces; ++s)
    {
        K3DVertexSet *pSet = new K3DVertexSet;
        if (pSet == nullptr || sets.Add(pSet) < 0 || pSet->SetBitCount(pRecord->m_nVertices) != 0)
        {
            // Find tells whether the list already owns the set. Deleting it here in that case
            // would free it twice, as the list frees it on return.
            if (sets.Find(pSet) < 0)
                delete pSet;
            return KSystem::statusFailed;
        }
    }
    // cluster[f] is the piece of triangle f. A vertex on the border between clusters enters the
    // set of each, so every piece gets its own copy of it.
    for (uint32_t f = 0; f < n; ++f)
        for (uint32_t c = 0; c < 3; ++c)
            sets.GetAt(cluster[f])->SetBit(pRecord->m_indices[3 * f + c]);
    const uint32_t nNames = names.GetLength(), nRecords = m_records.GetLength();
    // The source is read for each piece and keeps its index because pieces go behind it. It is
    // deleted only after all of them exist, so a failure can still fall back to it.
    for (uint32_t s = 0; s < nPieces; ++s)
        if (EmitMeshPiece(names, base, iMesh, *sets.GetAt(s), false) != 0)
        {
            DropMeshPieces(names, nNames, nRecords);
            return KSystem::statusFailed;
        }
    (void)DeleteMesh(iMesh);
    return KSystem::statusSuccess;
}

// Walks the mesh's bones from the leaves up and gathers their vertices until more than nMaxBones
// bones weigh on them, then cuts off what was gathered before as a piece. What is left, together
// with everything morph targets move, becomes the last piece and takes the old name.
int K3DModelBuffer::SplitMeshByBones(KSystem::KObjectArray<KSystem::KString> &names, uint32_t iMesh, uint32_t nMaxBones,
                                     uint32_t nMinVertices)
{
    MeshRecord *pRecord = iMesh < m_records.GetLength() ? m_records.GetAt(iMesh) : nullptr;
    if (pRecord == nullptr || pRecord->m_typePrimitive != 4)
        return KSystem::statusFailed;
    if (nMaxBones < 2)
        return KSystem::statusInvalidParameter;
    const uint32_t nVertices = pRecord->m_nVertices;
    if (pRecord->m_iFirstVertex < 0 || (uint64_t)pRecord->m_iFirstVertex + nVertices > m_vertexPool.GetLength())
        return KSystem::statusFailed;
    const uint32_t first = (uint32_t)pRecord->m_iFirstVertex;

    // The bones bound to the mesh, children before their parent (a walk
    // that takes the children last to first, reversed).
    KSystem::KArray<K3DModelBoneSpace *> order;
    k3dWalkBones(&m_boneRoot, [&](K3DModelBoneSpace *pBone) {
        if (pBone != &m_boneRoot && IsBoundTo(*pBone, *pRecord, iMesh))
            (void)order.Add(pBone);
    });
    // Splitting starts only when the mesh has more than nMinVertices vertices and more than
    // nMaxBones bound bones; otherwise the mesh stays whole and the call succeeds.
    if (!(nMinVertices < nVertices && nMaxBones < order.GetLength()))
        return KSystem::statusSuccess;
    // For a root with children a and b, where a has child c, the stack yields b, a, c; reversed
    // this is c, a, b, with c ahead of its parent. Bones not bound to the mesh are left out, but
    // their children are still visited.
    KSystem::KArray<K3DModelBoneSpace *> postOrder;
    {
        KSystem::KArray<K3DModelBoneSpace *> stack;
        if (stack.Add(&m_boneRoot) < 0)
            return KSystem::statusFailed;
        while (stack.GetLength() != 0)
        {
            K3DModelBoneSpace *pBone = stack.RemoveLast();
            if (pBone != &m_boneRoot && order.Find(pBone) >= 0 && postOrder.Add(pBone) < 0)
                return KSystem::statusFailed;
            for (uint32_t i = 0; i < pBone->GetSpaceCount(); ++i)
                if (K3DModelBoneSpace *pChild = k3dChildBone(pBone, i))
                    if (stack.Add(pChild) < 0)
                        return KSystem::statusFailed;
        }
        for (uint32_t i = 0, j = postOrder.GetLength(); i + 1 < j; ++i, --j)
            postOrder.Swap(i, j - 1);
    }

    // All are numbered from the mesh's first vertex. M holds the vertices morph targets move, T
    // those no longer available, A those gathered so far, W those of the current bone, and S the
    // trial union of A and W.
    K3DVertexSet M, T, A, S, W;
    if (M.SetBitCount(nVertices) != 0 || A.SetBitCount(nVertices) != 0 || S.SetBitCount(nVertices) != 0 ||
        W.SetBitCount(nVertices) != 0)
        return KSystem::statusFailed;
    for (uint32_t j = 0; j < pRecord->m_morphTargetNames.GetLength(); ++j)
    {
        const MorphMesh *pMesh = m_morphMeshes.GetAs(pRecord->m_morphTargetNames.GetAt(j)->GetBuffer());
        if (pMesh == nullptr)
            continue;
        for (uint32_t v = 0; v < nVertices; ++v)
            if (MorphMoves(*pMesh, v))
                M.SetBit(v);
    }
    // With the ring added, every triangle that touches a morphed vertex lies wholly in M and so
    // ends up in the last piece along with the targets.
    if (!GrowByRing(M, *pRecord))
        return KSystem::statusFailed;
    // The morph area starts out as taken. A target can move to one new mesh only, so its vertices
    // are kept back from the pieces cut by bones.
    T = M;
    const wchar_t *pwszGroup = FindOwnSingleMeshGroup(iMesh);
    const KSystem::KString base(pwszGroup != nullptr ? pwszGroup : L"");
    bool fEmitted = false;
    KSystem::KObjectArray<K3DVertexSet> emitted;
    // A failure after the first piece takes the pieces back: the source
    // stays as it was.
    const uint32_t nNames = names.GetLength(), nRecords = m_records.GetLength();
    auto fail = [&]() {
        DropMeshPieces(names, nNames, nRecords);
        return KSystem::statusFailed;
    };
    for (uint32_t b = 0; b < postOrder.GetLength(); ++b)
    {
        K3DModelBoneSpace *pBone = postOrder[b];
        pRecord = m_records.GetAt(iMesh); // records may have moved with each extract
        W.ClearBits();
        MarkBoneVertices(*pBone, *pRecord, W);
        // S is what A would become with this bone added, less what is taken. The ring added
        // afterwards may reach back into T, so neighbouring pieces can share border vertices.
        S = W;
        S.UniteWith(A);
        S.SubtractWith(T);
        if (!GrowByRing(S, *pRecord))
            return fail();
        const uint32_t nBones = m_boneRoot.CountWeightedBones(first, MaskOf(S));
        // Both conditions are needed: a set with too many bones but fewer than nMinVertices
        // vertices goes on gathering, so a piece can exceed nMaxBones in order not to be too
        // small.
        if (nBones > nMaxBones && S.CountBits() >= nMinVertices)
        {
            if (!IsEmptySet(A))
            {
                // The piece is A without the current bone. The ring is needed because extraction
                // drops any triangle that has a corner outside the set.
                if (!GrowByRing(A, *pRecord))
                    return fail();
                // The piece is named after the bone that took the count over the limit: base
                // "body" and bone "hand" give "body_hand". An unlisted bone leaves just "body_".
                const int iName = FindBoneEntry(pBone);
                KSystem::KString name(base);
                name.AppendText(L"_");
                if (iName >= 0)
                    name.AppendText(GetBoneName((uint32_t)iName));
                // A copy is kept because A is cleared for the next piece, while the coverage check
                // at the end needs the exact vertices of each piece.
                K3DVertexSet *pKept = new K3DVertexSet(A);
                if (pKept == nullptr || emitted.Add(pKept) < 0 || pKept->GetBitCount() != A.GetBitCount() ||
                    EmitMeshPiece(names, name, iMesh, A, false) != 0)
                {
                    if (emitted.Find(pKept) < 0)
                        delete pKept;
                    return fail();
                }
                fEmitted = true;
                // The emitted vertices are now taken. Those of the current bone that were not in A
                // are not carried over; a later bone may still gather them, otherwise they go to
                // the last piece.
                T.UniteWith(A);
                A.ClearBits();
            }
            else
            {
                // Nothing was gathered before, yet this one bone's area already exceeds the limit.
                // There is nothing to cut off, so gathering starts with its own vertices, without
                // the ring.
                A = W;
                A.SubtractWith(T);
            }
        }
        else
            A = S;
    }
    // Whatever is still in A is not emitted on its own. If no piece was cut, the mesh simply stays
    // as it is; otherwise those vertices are picked up by the last piece.
    if (!fEmitted)
        return KSystem::statusSuccess;
    pRecord = m_records.GetAt(iMesh);
    // Takes the morph area back out of T, so that the complement formed next includes it.
    T.SubtractWith(M);
    K3DVertexSet rest;
    if (rest.SetBitCount(nVertices) != 0)
        return fail();
    rest.FillBits(true);
    // What remains is every vertex outside the emitted pieces plus the morph area. The ring then
    // adds the corners shared with the pieces, so that triangles on the border are complete.
    rest.SubtractWith(T);
    if (!GrowByRing(rest, *pRecord))
        return fail();
    // A triangle whose corners all went to emitted pieces, but not all to
    // one of them, would be in no piece: the last piece takes it.
    for (uint32_t f = 0; f < pRecord->m_nPrimitives && 3 * (uint64_t)f + 2 < pRecord->m_indices.GetLength(); ++f)
    {
        const uint32_t *t = &pRecord->m_indices[3 * f];
        // All three corners have to be in the same set, because extraction tests a triangle
        // against one set at a time.
        bool fCovered = rest.TestBit(t[0]) && rest.TestBit(t[1]) && rest.TestBit(t[2]);
        for (uint32_t k = 0; k < emitted.GetLength() && !fCovered; ++k)
        {
            const K3DVertexSet &piece = *emitted.GetAt(k);
            fCovered = piece.TestBit(t[0]) && piece.TestBit(t[1]) && piece.TestBit(t[2]);
        }
        if (!fCovered)
            rest.SetBit(t[0]), rest.SetBit(t[1]), rest.SetBit(t[2]);
    }
    // This is the one piece emitted with morph targets, as it contains all of their vertices. It
    // has to come before the source is deleted, because DeleteMesh drops morph meshes that no
    // remaining mesh names.
    if (EmitMeshPiece(names, base, iMesh, rest, true) != 0)
        return fail();
    // The entry EmitMeshPiece has just added, that is the name of the last piece.
    KSystem::KString *pLast = names.GetAt(names.GetLength() - 1);
    (void)DeleteMesh(iMesh);
    // Deleting the source removed its group and freed the name, so a last piece made as "body1"
    // can become "body" again. If the rename does not succeed, the piece and its list entry both
    // keep the numbered name.
    if (base.GetBuffer() != nullptr && pLast->GetBuffer() != nullptr &&
        RenameMeshGroup(pLast->GetBuffer(), base.GetBuffer()) == 0)
        *pLast = base;
    NormaliseWeightMapRanges();
    RebuildRenderBuffer();
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
