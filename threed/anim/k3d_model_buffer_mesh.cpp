// The model's meshes: the records the Add and Update operations keep, the
// pools, the rebuild of the render vertex buffer, morph meshes, drawing and
// the mesh utilities.
#include "threed/anim/k3d_model_buffer.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/math/k3d_vertex_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace KovaraGL {

namespace {

// Arrays of the engine's arrays stay below 4 GiB of bytes; larger counts
// come from damaged input.
bool FitsArray(uint64_t nCount, uint32_t nSize)
{
    // The product is formed in 64 bits, so a count whose byte size passes 32 bits is seen rather
    // than wrapped. With 4-byte indices, 0x3FFFFFFF entries give 0xFFFFFFFC bytes and fit, while
    // 0x40000000 entries give 0x100000000 and do not.
    return nCount * nSize <= 0xFFFFFFFFull;
}

// Where a caller's array lies against a pool: outside it, at an entry whose
// run of n entries fits, or somewhere that fits no run.
enum class PoolPlace
{
    outside,
    run,
    bad,
};

// Lets a caller hand in an array that already lives in the pool, so that a mesh can share entries
// instead of copying them. A null pointer counts as outside, so callers test for null themselves
// before they copy. iFirst is written for an aligned address inside the pool, even when the run
// then proves too long. In a pool of 10 entries, a pointer to entry 7 with n = 3 is a run with
// iFirst = 7; with n = 4 it is bad.
PoolPlace PlaceInPool(const KSystem::KArray<K3DFloatVector4> &pool, const K3DFloatVector4 *p, uint32_t n,
                      uint32_t &iFirst)
{
    // The comparison is made on integer addresses, because ordering pointers that belong to
    // different arrays has no defined result.
    const uintptr_t base = (uintptr_t)pool.GetBuffer();
    const uintptr_t address = (uintptr_t)p;
    const uint64_t nBytes = (uint64_t)pool.GetLength() * sizeof(K3DFloatVector4);
    // An address one past the last entry counts as outside: an array that happens to start right
    // behind the pool is not part of it.
    if (p == nullptr || base == 0 || address < base || address - base >= nBytes)
        return PoolPlace::outside;
    // An address inside the pool but between two entries has no index, so no record could refer to
    // it. Treating it as outside would let the pool grow while it is being read from.
    if ((address - base) % sizeof(K3DFloatVector4) != 0)
        return PoolPlace::bad;
    iFirst = (uint32_t)((address - base) / sizeof(K3DFloatVector4));
    return (uint64_t)iFirst + n <= pool.GetLength() ? PoolPlace::run : PoolPlace::bad;
}

// Every index below the vertex count.
bool IndicesFit(const uint32_t *pIndices, uint64_t nIndices, uint32_t nVertices)
{
    // No index list is valid input, and a mesh without one passes whatever its vertex count is.
    if (pIndices == nullptr)
        return true;
    // This check must come before the cast below: a count above 32 bits would be cut short there,
    // and just a part of the list would be tested.
    if (!FitsArray(nIndices, sizeof(uint32_t)))
        return false;
    return k3dIndicesBelow(pIndices, (uint32_t)nIndices, nVertices);
}

// The n entries copied into the array (sized to n); false without memory.
// Entries beyond the old count are appended straight from the source, so
// none is zero-filled first only to be overwritten.
template <class T> bool CopyInto(KSystem::KArray<T> &array, const T *pSource, uint32_t n)
{
    // The old count is taken before the array changes, because it splits the copy in two. With 3
    // old entries and n = 5, source entries 3 and 4 are appended first and entries 0 to 2 are then
    // copied over the old ones. With 8 old entries and n = 5, the array is cut to 5 and the whole
    // source is copied.
    const uint32_t nOld = array.GetLength();
    if (nOld < n ? array.AddArray(pSource + nOld, n - nOld) < 0 : array.Resize(n) != 0)
        return false;
    const uint32_t nHead = nOld < n ? nOld : n;
    // The buffer is asked for after the resize, since growing may move it. With n = 0 nothing is
    // read, so the source may then be null. Entries are copied as raw bytes, which limits T to
    // types that allow it.
    if (nHead != 0)
        std::memcpy(static_cast<void *>(array.GetBuffer()), pSource, (size_t)nHead * sizeof(T));
    return true;
}

// Turns an empty array into a null pointer, which is how the render buffer calls in this code say
// that a mesh lacks an attribute.
template <class T> const T *OrNull(const KSystem::KArray<T> &array)
{
    return array.GetLength() != 0 ? array.GetBuffer() : nullptr;
}

// A block of n elements from the raw allocator, left as it comes (its
// owner writes every element it reads), freed with the holder.
template <class T> class ScratchBlock
{
public:
    ScratchBlock() = default;
    // A copy would hold the same pointer, and both destructors would free it.
    ScratchBlock(const ScratchBlock &) = delete;
    ScratchBlock &operator=(const ScratchBlock &) = delete;
    ~ScratchBlock() { nsl_stub_free(m_p); }
    // False when n elements pass 32 bits of bytes or the memory cannot be
    // had.
    bool Allocate(uint32_t n)
    {
        // Meant to be called once per holder: the pointer is overwritten without freeing an
        // earlier block. A failure leaves the holder with a null pointer.
        if (!FitsArray(n, sizeof(T)))
            return false;
        m_p = static_cast<T *>(nsl_stub_malloc((size_t)n * sizeof(T)));
        return m_p != nullptr;
    }
    T *Get() const { return m_p; }

private:
    T *m_p = nullptr;
};

// The compaction's mark bytes for a pool of n entries.  Pools of up to
// kKeptMarkBytes entries mark in one block of committed pages that the
// process keeps from one compaction to the next (a thread that finds the
// block takes it; one that does not makes another, and the one given back
// last is kept): a heap block of 100 KB or more is mostly handed back to
// the system when freed and faulted in again page by page, which under
// Wine took about as long as marking 300,000 indices.  Larger pools mark
// in a block of the raw allocator.
class MarkBytes
{
public:
    static constexpr uint32_t kKeptMarkBytes = 1u << 20;

    MarkBytes() = default;
    MarkBytes(const MarkBytes &) = delete;
    MarkBytes &operator=(const MarkBytes &) = delete;
    // Gives the block back by swapping it into the shared slot. If another thread returned its own
    // block in the meantime, that one comes out of the slot and is released, so the process keeps
    // at most one spare block. A block from the raw allocator is freed by m_heap instead.
    ~MarkBytes()
    {
        if (m_pKept != nullptr)
        {
            void *pOther = s_pKept.exchange(m_pKept);
            if (pOther != nullptr)
                ::VirtualFree(pOther, 0, MEM_RELEASE);
        }
    }
    // n bytes left as they come, or null when the memory cannot be had.
    uint8_t *Allocate(uint32_t n)
    {
        // The bytes may still hold marks of an earlier compaction, so the caller has to clear the
        // n bytes it uses before marking.
        if (n > kKeptMarkBytes)
            return m_heap.Allocate(n) ? m_heap.Get() : nullptr;
        // The swap with null takes the block in one atomic step, so two threads that compact at
        // the same time cannot both get it.
        m_pKept = s_pKept.exchange(nullptr);
        // The full kept size is committed even for a small pool, because the block may next serve
        // a pool of up to kKeptMarkBytes entries. If this fails, m_pKept stays null and the
        // destructor leaves the shared slot alone.
        if (m_pKept == nullptr)
            m_pKept = ::VirtualAlloc(nullptr, kKeptMarkBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        return static_cast<uint8_t *>(m_pKept);
    }

private:
    static std::atomic<void *> s_pKept;
    void *m_pKept = nullptr;
    ScratchBlock<uint8_t> m_heap;
};

std::atomic<void *> MarkBytes::s_pKept{nullptr};

// Eight mark bytes at once (0 past the end).
inline uint64_t MarkWord(const uint8_t *pMarks, uint32_t v, uint32_t n)
{
    // v must not be past n, or the unsigned difference below wraps to a huge count. The bytes are
    // copied rather than read through a 64-bit pointer, as pMarks + v need not be aligned.
    uint64_t word = 0;
    if (n - v >= 8)
        std::memcpy(&word, pMarks + v, 8);
    else
        std::memcpy(&word, pMarks + v, n - v);
    return word;
}

// Eight mark bytes of value 1. A used entry has to be marked with exactly 1, since another nonzero
// value would miss the quick case in NumberMarks.
constexpr uint64_t kAllMarked = 0x0101010101010101ull;

// Numbers the marked entries of [iFirst, iEnd) in order from iFirst on
// (every entry before iFirst is marked) and gives the others -1, into
// pWindow[v - iFirst].
void NumberMarks(const uint8_t *pMarks, uint32_t iFirst, uint32_t iEnd, int32_t *pWindow)
{
    // Numbering starts at iFirst because that many entries lie before it and are all kept. With
    // iFirst = 2 and the marks 0, 1, 1, 0 from there on, the window becomes -1, 2, 3, -1.
    int32_t nNext = (int32_t)iFirst;
    for (uint32_t v = iFirst; v < iEnd;)
    {
        // With fewer than eight entries left the word is set to 1, which is neither all marked nor
        // empty, so the tail goes through the single step below and no group of eight is written
        // past the window.
        const uint64_t word = iEnd - v >= 8 ? MarkWord(pMarks, v, iEnd) : 1;
        if (word == kAllMarked)
        {
            for (uint32_t k = 0; k < 8; ++k)
                pWindow[v - iFirst + k] = nNext + (int32_t)k;
            nNext += 8, v += 8;
        }
        else if (word == 0)
        {
            for (uint32_t k = 0; k < 8; ++k)
                pWindow[v - iFirst + k] = -1;
            v += 8;
        }
        else
        {
            // A mixed word settles just one entry and then looks at the eight bytes from the next
            // one, so a long marked or empty stretch is picked up wherever it begins.
            pWindow[v - iFirst] = pMarks[v] != 0 ? nNext++ : -1;
            ++v;
        }
    }
}

// The products are formed in double, so large float components neither overflow nor lose the
// digits that the comparisons in SmoothNormals need.
double Dot3(const K3DFloatVector4 &a, const K3DFloatVector4 &b)
{
    return (double)a.x * b.x + (double)a.y * b.y + (double)a.z * b.z;
}

// Below this many entries the plain scan is as quick as the grid.
constexpr uint32_t kGridFrom = 256;

// A uniform grid over positions with cells a little wider than the search
// distance, so that every entry within the distance of a point lies in the
// 27 cells around the point's cell.  Entries whose coordinates are not
// finite are left out: no distance to them is within any bound.
class PositionGrid
{
public:
    // False when the grid cannot serve (a distance that is not a positive
    // finite number, or cells beyond the key range); the scan is used then.
    bool Build(const K3DFloatVector4 *P, uint32_t n, float fpDistance)
    {
        // Written as a negated test so that a NaN distance is refused together with zero and
        // negative ones.
        if (!(fpDistance > 0) || !std::isfinite(fpDistance))
            return false;
        // The extra thousandth absorbs rounding at the cell borders. For a distance of 0.5 the
        // cell is 0.5005 wide: a point at x = 1.2 lies in cell 2, and entries within the distance,
        // from 0.7 to 1.7, lie in cells 1 to 3.
        m_cell = (double)fpDistance * 1.001;
        m_cells.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            Key key;
            if (!KeyOf(P[i], key))
            {
                // A coordinate that is not finite can be left out, but a finite one beyond the key
                // range could still have close neighbours. The whole grid is given up for it, and
                // the plain scan finds those neighbours.
                if (!std::isfinite(P[i].x) || !std::isfinite(P[i].y) || !std::isfinite(P[i].z))
                    continue;
                return false;
            }
            m_cells[key].push_back(i);
        }
        return true;
    }
    // The entries after v and before the end in the cells around p, in
    // pool order.
    void Candidates(const K3DFloatVector4 &p, uint32_t v, uint32_t nEnd, std::vector<uint32_t> &out) const
    {
        out.clear();
        Key centre;
        // A point without a key gets no candidates, which is right for one that is not finite: its
        // distance to other entries fails the test anyway.
        if (!KeyOf(p, centre))
            return;
        for (int64_t dx = -1; dx <= 1; ++dx)
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dz = -1; dz <= 1; ++dz)
                {
                    const auto it = m_cells.find(Key{centre.x + dx, centre.y + dy, centre.z + dz});
                    if (it == m_cells.end())
                        continue;
                    // Only later entries are wanted, because SmoothNormals has already dealt with
                    // v and those before it in the run.
                    for (uint32_t f : it->second)
                        if (f > v && f < nEnd)
                            out.push_back(f);
                }
        // Each cell lists its entries in rising order, but the cells are visited by position.
        // Sorting restores the pool order, on which the result depends: SmoothNormals tests each
        // candidate against a sum that the earlier ones have changed.
        std::sort(out.begin(), out.end());
    }

private:
    struct Key
    {
        int64_t x, y, z;
        bool operator==(const Key &k) const { return x == k.x && y == k.y && z == k.z; }
    };
    struct KeyHash
    {
        // The multiplications wrap in unsigned arithmetic, so negative cell numbers are fine.
        // Folding the upper half into the lower lets the high bits take part in the choice of
        // bucket. Two cells with the same hash merely cost time, as operator== tells them apart.
        size_t operator()(const Key &k) const
        {
            uint64_t h = (uint64_t)k.x * 0x9E3779B97F4A7C15ull;
            h ^= (uint64_t)k.y * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= (uint64_t)k.z * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
            return (size_t)(h ^ (h >> 32));
        }
    };
    bool KeyOf(const K3DFloatVector4 &p, Key &key) const
    {
        // The division is done in double and rounded down, not towards zero. Otherwise the cells
        // on both sides of zero would merge into one of double width.
        const double c[3] = {std::floor(p.x / m_cell), std::floor(p.y / m_cell), std::floor(p.z / m_cell)};
        for (double value : c)
            if (!(std::fabs(value) < 1e11))
                return false;
        key = Key{(int64_t)c[0], (int64_t)c[1], (int64_t)c[2]};
        return true;
    }

    // Width of a cell. Build sets it before the first KeyOf call, and it must not change
    // afterwards, or points would be looked up under keys other than those they were filed under.
    double m_cell = 1;
    std::unordered_map<Key, std::vector<uint32_t>, KeyHash> m_cells;
};

} // namespace

// Add and Update ---------------------------------------------------------------------

int K3DModelBuffer::AddRecord(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nPrimitives,
                              uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                              const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndices)
{
    // Type 5 is the strip, which draws its vertices in order and has no index list. For the other
    // kinds the product is formed in 64 bits, so a damaged primitive count cannot wrap to a small
    // list.
    const uint64_t nIndices = typePrimitive == 5 ? 0 : (uint64_t)K3DVerticesPerPrimitive(typePrimitive) * nPrimitives;
    // The indices are checked against the vertex count while they are
    // copied below (one pass); a list that does not fit adds nothing.
    if (!FitsArray(nVertices, sizeof(K3DFloatVector4)) ||
        (pIndices != nullptr && !FitsArray(nIndices, sizeof(uint32_t))))
        return KSystem::statusFailed;
    // An array that already lies in the pool is not copied: the record refers to the run found
    // here and shares its entries with whichever mesh owns them.
    uint32_t iVertexRun = 0, iNormalRun = 0;
    const PoolPlace vertexPlace = PlaceInPool(m_vertexPool, pvVertex, nVertices, iVertexRun);
    const PoolPlace normalPlace = PlaceInPool(m_normalPool, pvNormal, nVertices, iNormalRun);
    if (vertexPlace == PoolPlace::bad || normalPlace == PoolPlace::bad)
        return KSystem::statusFailed;
    // The ends after growing are worked out in 64 bits, and for the pools that would really grow
    // they must stay within 31 bits, because a record keeps its first entry as a signed 32-bit
    // number in which a negative value means no run.
    const uint64_t nVertexEnd = (uint64_t)m_vertexPool.GetLength() + nVertices;
    const uint64_t nNormalEnd = (uint64_t)m_normalPool.GetLength() + nVertices;
    if ((pvVertex != nullptr && vertexPlace == PoolPlace::outside && nVertexEnd > 0x7FFFFFFFull) ||
        (pvNormal != nullptr && normalPlace == PoolPlace::outside && nNormalEnd > 0x7FFFFFFFull))
        return KSystem::statusFailed;

    MeshRecord *pRecord = new MeshRecord;
    if (pRecord == nullptr)
        return KSystem::statusFailed;
    pRecord->m_pMaterial = pMaterial;
    pRecord->m_typePrimitive = typePrimitive;
    pRecord->m_nPrimitives = nPrimitives;
    pRecord->m_nVertices = nVertices;
    // An absent array leaves the record's own array empty, and OrNull later turns that back into
    // null. The chain stops at the first step that fails, and nothing outside the record has been
    // touched so far.
    bool bFits = (pvUVMap == nullptr || CopyInto(pRecord->m_uvMap, pvUVMap, nVertices)) &&
                 (pColor == nullptr || CopyInto(pRecord->m_colorMap, pColor, nVertices)) &&
                 (pIndices == nullptr ||
                  (pRecord->m_indices.ResizeUnfilled((uint32_t)nIndices) == 0 &&
                   k3dCopyIndicesBelow(pRecord->m_indices.GetBuffer(), pIndices, (uint32_t)nIndices, nVertices)));
    // The record enters the list before the pools grow, so that a failure here needs no change to
    // the pools undone.
    if (bFits && m_records.Add(pRecord) < 0)
        bFits = false;
    if (!bFits)
    {
        delete pRecord;
        return KSystem::statusFailed;
    }

    // The pools grow last, once nothing else can fail.
    const uint32_t nOldVertices = m_vertexPool.GetLength(), nOldNormals = m_normalPool.GetLength();
    // A shared run leaves the pool at its old length, so the pointer that the caller passed stays
    // valid for the render buffer call that follows.
    if (vertexPlace == PoolPlace::run)
        pRecord->m_iFirstVertex = (int32_t)iVertexRun;
    else if (pvVertex != nullptr)
    {
        // The new entries are the copy below, whole.
        if (m_vertexPool.ResizeUnfilled((uint32_t)nVertexEnd) != 0)
            bFits = false;
        else
        {
            std::memcpy(static_cast<void *>(m_vertexPool.GetBuffer() + nOldVertices), pvVertex,
                        (size_t)nVertices * sizeof(K3DFloatVector4));
            pRecord->m_iFirstVertex = (int32_t)nOldVertices;
        }
    }
    // The normal pool is handled after the vertex pool and only when that succeeded, so the
    // failure branch below has just the vertex pool to set back.
    if (bFits && normalPlace == PoolPlace::run)
        pRecord->m_iFirstNormal = (int32_t)iNormalRun;
    else if (bFits && pvNormal != nullptr)
    {
        if (m_normalPool.ResizeUnfilled((uint32_t)nNormalEnd) != 0)
            bFits = false;
        else
        {
            std::memcpy(static_cast<void *>(m_normalPool.GetBuffer() + nOldNormals), pvNormal,
                        (size_t)nVertices * sizeof(K3DFloatVector4));
            pRecord->m_iFirstNormal = (int32_t)nOldNormals;
        }
    }
    // Growing the normal pool is the last step that can fail, so the vertex pool is the only one
    // that may hold new entries. It is cut back to its old length, and the record, still the last
    // in the list, is taken out.
    if (!bFits)
    {
        (void)m_vertexPool.Resize(nOldVertices);
        m_records.RemoveAt(m_records.GetLength() - 1, 1);
        return KSystem::statusFailed;
    }
    // The winding can be judged only now, because FixTriangleWinding reads positions and normals
    // from the pools through the record's runs. It turns the record's own index copy, which the
    // Add operations then pass to the render buffer, so both hold the same triangles.
    if ((nFlags & flagFixWinding) != 0 && typePrimitive != 5)
        (void)FixTriangleWinding(*pRecord);
    return KSystem::statusSuccess;
}

// Stores the mesh as a record first and then passes it to the render buffer. The attributes go on
// as the caller gave them, but the indices come from the record, since AddRecord may have turned
// some triangles.
int32_t K3DModelBuffer::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                               uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                               const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                               const Color3D *pColor, const uint32_t *pIndexedList)
{
    if (AddRecord(pMaterial, nFlags, 4, nTriangles, nVertices, pvVertex, pvNormal, pvUVMap, pColor, pIndexedList) != 0)
        return KSystem::statusFailed;
    // The record is in place by now, so RebuildRenderBuffer will pass the mesh on once there is a
    // render buffer, although this call reports failure.
    if (m_pRenderBuffer == nullptr)
        return KSystem::statusFailed;
    const MeshRecord &record = *m_records.GetAt(m_records.GetLength() - 1);
    return m_pRenderBuffer->AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nVertices, pvVertex, pvNormal,
                                                   pvUVMap, pColor,
                                                   pIndexedList != nullptr ? record.m_indices.GetBuffer() : nullptr);
}

int32_t K3DModelBuffer::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                         const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                         const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    // A strip of n triangles uses n + 2 vertices, 7 for 5 triangles. The limit keeps that sum
    // within 32 bits: 0xFFFFFFFD + 2 is 0xFFFFFFFF, and one triangle more would wrap to 0.
    if (nTriangles > 0xFFFFFFFDu ||
        AddRecord(pMaterial, nFlags, 5, nTriangles, nTriangles + 2, pvVertex, pvNormal, pvUVMap, pColor, nullptr) != 0)
        return KSystem::statusFailed;
    if (m_pRenderBuffer == nullptr)
        return KSystem::statusFailed;
    return m_pRenderBuffer->AddTriangleStrip(pMaterial, nFlags, nTriangles, pvVertex, pvNormal, pvUVMap, pColor);
}

int32_t K3DModelBuffer::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                                uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                const Color3D *pColor, const uint32_t *pIndexedList)
{
    // A strip kind given here is still a list of indices: three per
    // triangle, as for a triangle list.
    const int32_t typeRecord = typePrimitive == 5 ? 4 : typePrimitive;
    // The division drops an incomplete last primitive. Ten indices of a triangle list make 3
    // primitives, and the record then keeps 9 indices.
    const uint32_t nPrimitives = nIndices / K3DVerticesPerPrimitive(typeRecord);
    if (AddRecord(pMaterial, nFlags, typeRecord, nPrimitives, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                  pIndexedList) != 0)
        return KSystem::statusFailed;
    if (m_pRenderBuffer == nullptr)
        return KSystem::statusFailed;
    const MeshRecord &record = *m_records.GetAt(m_records.GetLength() - 1);
    // Indices beyond whole primitives are not kept and not drawn.
    const uint32_t nKept = (uint32_t)record.GetIndexCount();
    // The render buffer is given the caller's kind, while the record holds a strip kind as a
    // triangle list. A later rebuild therefore adds such a mesh through AddIndexedTriangleList,
    // with the same indices.
    return m_pRenderBuffer->AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nKept, nVertices, pvVertex,
                                                    pvNormal, pvUVMap, pColor,
                                                    pIndexedList != nullptr ? record.m_indices.GetBuffer() : nullptr);
}

// Finds the record that an Update may overwrite in place. Both counts must be the stored ones,
// since the run in the pool and the arrays keep their size. A null result is no error for the
// callers: they leave the records alone and still pass the call to K3DVertexBuffer.
K3DModelBuffer::MeshRecord *K3DModelBuffer::MatchingRecord(uint32_t iMesh, int32_t typePrimitive, uint32_t nPrimitives,
                                                           uint32_t nVertices)
{
    MeshRecord *pRecord = m_records.GetAt(iMesh);
    if (pRecord == nullptr || pRecord->m_nPrimitives != nPrimitives || pRecord->m_nVertices != nVertices)
        return nullptr;
    // Triangle lists and strips address their own kind; a primitive list
    // any kind but the strip.
    const bool bStrip = pRecord->m_typePrimitive == 5;
    // Read by the kind asked for: 5 accepts a strip only, 4 a triangle list only, and another kind
    // accepts whatever is not a strip.
    if (typePrimitive == 5 ? !bStrip : (typePrimitive == 4 ? pRecord->m_typePrimitive != 4 : bStrip))
        return nullptr;
    return pRecord;
}

bool K3DModelBuffer::UpdateFits(uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                uint64_t nIndices, const uint32_t *pIndices) const
{
    // Arrays taken from the pools must lie inside them as well.
    uint32_t iFirst = 0;
    // The Update operations make these checks before they write, so input refused here leaves the
    // record and the pools as they were. The indices are tested against the caller's vertex count,
    // which MatchingRecord then requires to equal the record's.
    return FitsArray(nVertices, sizeof(K3DFloatVector4)) && IndicesFit(pIndices, nIndices, nVertices) &&
           PlaceInPool(m_vertexPool, pvVertex, nVertices, iFirst) != PoolPlace::bad &&
           PlaceInPool(m_normalPool, pvNormal, nVertices, iFirst) != PoolPlace::bad;
}

namespace {

// The record's runs inside the pools it writes to.
bool RunsFit(const K3DModelBuffer::MeshRecord &record, uint32_t nVertexPool, uint32_t nNormalPool, bool bVertices,
             bool bNormals)
{
    // The count is widened so that first entry plus count cannot wrap. A negative first entry
    // means that the record has no run in that pool; nothing would be written for it, and so it
    // fits. The two flags leave out a pool that the caller does not touch.
    const uint64_t n = record.m_nVertices;
    if (bVertices && record.m_iFirstVertex >= 0 && (uint64_t)record.m_iFirstVertex + n > nVertexPool)
        return false;
    if (bNormals && record.m_iFirstNormal >= 0 && (uint64_t)record.m_iFirstNormal + n > nNormalPool)
        return false;
    return true;
}

} // namespace

// Writes the given arrays over the record's entries; a null argument leaves its attribute as it
// is. Both runs are checked first, so a run that has come to lie outside its pool refuses the
// update before anything changes. Positions for a mesh that has no vertex run are passed over, and
// so are normals without a normal run.
int K3DModelBuffer::UpdateRecord(MeshRecord &record, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                 const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndices)
{
    if (!RunsFit(record, GetVertexCount(), GetNormalCount(), pvVertex != nullptr, pvNormal != nullptr))
        return KSystem::statusFailed;
    const uint32_t n = record.m_nVertices;
    if (pvVertex != nullptr && record.m_iFirstVertex >= 0)
    {
        // The source may be the very run that is written, as when FlipMeshFaces passes the pool's
        // own normals, or may overlap it. memmove allows both, where memcpy would not.
        std::memmove(static_cast<void *>(m_vertexPool.GetBuffer() + record.m_iFirstVertex), pvVertex,
                     (size_t)n * sizeof(K3DFloatVector4));
        // The entries from the start of the pool up to this count are the current ones, so a write
        // at entry 200 with a count of 500 lowers it to 200. MarkVerticesCurrent raises it again.
        if (m_nCurrentVertices > (uint32_t)record.m_iFirstVertex)
            m_nCurrentVertices = (uint32_t)record.m_iFirstVertex;
    }
    if (pvNormal != nullptr && record.m_iFirstNormal >= 0)
    {
        std::memmove(static_cast<void *>(m_normalPool.GetBuffer() + record.m_iFirstNormal), pvNormal,
                     (size_t)n * sizeof(K3DFloatVector4));
        if (m_nCurrentNormals > (uint32_t)record.m_iFirstNormal)
            m_nCurrentNormals = (uint32_t)record.m_iFirstNormal;
    }
    if (pvUVMap != nullptr)
        (void)CopyInto(record.m_uvMap, pvUVMap, n);
    if (pColor != nullptr)
        (void)CopyInto(record.m_colorMap, pColor, n);
    // A strip has no index list, so one that is given for it is not stored.
    if (pIndices != nullptr && record.m_typePrimitive != 5)
    {
        // The caller's list may be the record's own.
        KSystem::KArray<uint32_t> indices;
        // The list is copied to a separate array first and replaces the old one only when that
        // copy succeeds, because resizing the record's array could free the very memory that the
        // caller's pointer refers to.
        if (CopyInto(indices, pIndices, (uint32_t)record.GetIndexCount()))
            record.m_indices = indices;
    }
    return KSystem::statusSuccess;
}

int32_t K3DModelBuffer::UpdateIndexedTriangleList(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                                  uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                  const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                  const Color3D *pColor, const uint32_t *pIndexedList)
{
    // The count is formed in 64 bits, so that three times a large triangle count reaches the size
    // check unwrapped.
    if (!UpdateFits(nVertices, pvVertex, pvNormal, 3ull * nTriangles, pIndexedList))
        return KSystem::statusFailed;
    MeshRecord *pRecord = MatchingRecord(iMesh, 4, nTriangles, nVertices);
    // The record is updated before the base class is called. If it refuses the update, the base
    // class does not see it, and the two keep describing the same mesh.
    if (pRecord != nullptr && UpdateRecord(*pRecord, pvVertex, pvNormal, pvUVMap, pColor, pIndexedList) != 0)
        return KSystem::statusFailed;
    return K3DVertexBuffer::UpdateIndexedTriangleList(iMesh, nFlags, nTriangles, nVertices, pvVertex, pvNormal, pvUVMap,
                                                      pColor, pIndexedList);
}

int32_t K3DModelBuffer::UpdateTriangleStrip(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                            const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                            const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    // The same limit as in AddTriangleStrip keeps the vertex count from wrapping. Without an index
    // list, only the vertex count and the places of the two arrays are checked.
    if (nTriangles > 0xFFFFFFFDu || !UpdateFits(nTriangles + 2, pvVertex, pvNormal, 0, nullptr))
        return KSystem::statusFailed;
    MeshRecord *pRecord = MatchingRecord(iMesh, 5, nTriangles, nTriangles + 2);
    if (pRecord != nullptr && UpdateRecord(*pRecord, pvVertex, pvNormal, pvUVMap, pColor, nullptr) != 0)
        return KSystem::statusFailed;
    return K3DVertexBuffer::UpdateTriangleStrip(iMesh, nFlags, nTriangles, pvVertex, pvNormal, pvUVMap, pColor);
}

int32_t K3DModelBuffer::UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices,
                                                   uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                   const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                   const Color3D *pColor, const uint32_t *pIndexedList)
{
    if (!UpdateFits(nVertices, pvVertex, pvNormal, nIndices, pIndexedList))
        return KSystem::statusFailed;
    MeshRecord *pRecord = m_records.GetAt(iMesh);
    // The caller gives no primitive kind here, so the record's own is used. For a strip, 4 is
    // passed on purpose: MatchingRecord then finds no match, and an indexed update cannot reach a
    // strip's record.
    if (pRecord != nullptr && pRecord->GetIndexCount() == nIndices)
        pRecord = MatchingRecord(iMesh, pRecord->m_typePrimitive == 5 ? 4 : pRecord->m_typePrimitive,
                                 pRecord->m_nPrimitives, nVertices);
    else
        pRecord = nullptr;
    if (pRecord != nullptr && UpdateRecord(*pRecord, pvVertex, pvNormal, pvUVMap, pColor, pIndexedList) != 0)
        return KSystem::statusFailed;
    return K3DVertexBuffer::UpdateIndexedPrimitiveList(iMesh, nFlags, nIndices, nVertices, pvVertex, pvNormal, pvUVMap,
                                                       pColor, pIndexedList);
}

int32_t K3DModelBuffer::UpdateSubIndexedTriangleList(uint32_t iMesh, uint32_t iSubList, uint32_t nValue,
                                                     uint32_t nTriangles, const uint32_t *pIndexedList)
{
    MeshRecord *pRecord = m_records.GetAt(iMesh);
    // A record keeps four sub-lists. Higher list numbers, and meshes without a record, go straight
    // to the base class.
    if (pRecord != nullptr && iSubList < 4)
    {
        // The indices count from the start of the mesh's run, so they are held against the
        // record's vertex count. This check also ensures that 3 * nTriangles fits 32 bits in the
        // copy below.
        if (!IndicesFit(pIndexedList, 3ull * nTriangles, pRecord->m_nVertices))
            return KSystem::statusFailed;
        if (pIndexedList == nullptr)
            pRecord->m_subIndices[iSubList].RemoveAll();
        else if (!CopyInto(pRecord->m_subIndices[iSubList], pIndexedList, 3 * nTriangles))
            return KSystem::statusFailed;
        pRecord->m_nSubTriangles[iSubList] = nTriangles;
    }
    return K3DVertexBuffer::UpdateSubIndexedTriangleList(iMesh, iSubList, nValue, nTriangles, pIndexedList);
}

int32_t K3DModelBuffer::SetExtendVertexAttribute(uint32_t iMesh, uint32_t nWidth, uint32_t nVertices,
                                                 const uint32_t *pValues)
{
    if (MeshRecord *pRecord = m_records.GetAt(iMesh))
    {
        // The array is sized by the record's vertex count, not the caller's. For a record of 100
        // vertices, a width of 3 and 80 vertices given, it holds 300 values: 240 are copied and
        // the last 60 stay zero from Resize.
        const uint64_t nSize = (uint64_t)nWidth * pRecord->m_nVertices;
        // Besides the 32-bit limit, one mesh's attribute values may take at most 1 GiB, which is
        // 268,435,456 values.
        if (!FitsArray(nSize, sizeof(uint32_t)) || nSize * sizeof(uint32_t) > (1ull << 30))
            return KSystem::statusFailed;
        KSystem::KArray<uint32_t> values;
        if (values.Resize((uint32_t)nSize) != 0)
            return KSystem::statusFailed;
        const uint32_t nCopied = nWidth * (nVertices < pRecord->m_nVertices ? nVertices : pRecord->m_nVertices);
        if (pValues != nullptr && nCopied != 0)
            std::memcpy(values.GetBuffer(), pValues, (size_t)nCopied * sizeof(uint32_t));
        // Width and values change together, and only after the new array is complete. The remap
        // multiplies by the width to find a vertex's values, so a width that did not belong to the
        // array would mix up the vertices.
        pRecord->m_nExtendWidth = nWidth;
        pRecord->m_extendAttributes = values;
    }
    return K3DVertexBuffer::SetExtendVertexAttribute(iMesh, nWidth, nVertices, pValues);
}

int32_t K3DModelBuffer::SetSubMeshDensity(uint32_t iMesh, float fpFactor, int32_t nSelector)
{
    if (MeshRecord *pRecord = m_records.GetAt(iMesh))
    {
        // Kept in the record because a rebuild starts from an empty render buffer and has to set
        // the density again.
        pRecord->m_fpDensity = fpFactor;
        pRecord->m_nDensitySelector = nSelector;
    }
    return K3DVertexBuffer::SetSubMeshDensity(iMesh, fpFactor, nSelector);
}

int32_t K3DModelBuffer::SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                               uint32_t nCount)
{
    if (MeshRecord *pRecord = m_records.GetAt(iMesh))
    {
        // Targets and weights are treated separately, so a call that gives only one of them clears
        // the other. A count of 0 clears both, which is how ApplyMorphMeshes resets a mesh.
        if (pTargets == nullptr || nCount == 0)
            pRecord->m_appliedTargets.RemoveAll();
        else
            (void)CopyInto(pRecord->m_appliedTargets, pTargets, nCount);
        if (pWeights == nullptr || nCount == 0)
            pRecord->m_appliedWeights.RemoveAll();
        else
            (void)CopyInto(pRecord->m_appliedWeights, pWeights, nCount);
    }
    return K3DVertexBuffer::SetMorphingApplication(iMesh, pTargets, pWeights, nCount);
}

int32_t K3DModelBuffer::GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry)
{
    return K3DVertexBuffer::GetMorphingApplication(iMesh, pTarget, pWeight, iEntry);
}

int32_t K3DModelBuffer::EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable)
{
    return K3DVertexBuffer::EnableToRenderMesh(iFirstMesh, iEndMesh, flagEnable);
}

// Passes the material to the base class and leaves the record's m_pMaterial as it is.
// RebuildRenderBuffer and IsMaterialUsed therefore still go by the material that the record holds.
int32_t K3DModelBuffer::SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial)
{
    return K3DVertexBuffer::SetMaterialToRenderMesh(iMesh, pMaterial);
}

uint32_t K3DModelBuffer::GetMeshCount()
{
    return m_records.GetLength();
}

// Reports where a mesh lies in both pools; the outputs stay untouched when there is no such mesh.
// A mesh of 40 vertices at entry 120 without normals gives 40, 120 and 120. One that has normals
// at 30 but no positions gives 0, 0 and 30.
bool K3DModelBuffer::GetMeshVertexRun(uint32_t iMesh, uint32_t &nVertices, uint32_t &nFirstVertex,
                                      uint32_t &nFirstNormal)
{
    const MeshRecord *pRecord = m_records.GetAt(iMesh);
    if (pRecord == nullptr)
        return false;
    // A mesh without positions has no run; one without normals is numbered
    // by its positions in both numberings.
    const bool bRun = pRecord->m_iFirstVertex >= 0;
    nVertices = bRun ? pRecord->m_nVertices : 0;
    nFirstVertex = bRun ? (uint32_t)pRecord->m_iFirstVertex : 0;
    nFirstNormal = pRecord->m_iFirstNormal >= 0 ? (uint32_t)pRecord->m_iFirstNormal : nFirstVertex;
    return true;
}

// The pointer refers to the record's own list, so it must not be kept once the record is gone. The
// place of a name in this list is the target number that ApplyMorphMeshes uses.
const KSystem::KObjectArray<KSystem::KString> *K3DModelBuffer::GetMeshMorphNames(uint32_t iMesh)
{
    const MeshRecord *pRecord = m_records.GetAt(iMesh);
    return pRecord != nullptr ? &pRecord->m_morphTargetNames : nullptr;
}

// Pools -------------------------------------------------------------------------------

namespace {

int ResizePool(KSystem::KArray<K3DFloatVector4> &pool, uint32_t nCount, uint32_t &nCurrent, bool bFill = true)
{
    // Resize zero-fills every entry past the old count, so entries that come
    // back after a shrink are zero as well; the unfilled form leaves them to
    // the caller, who writes them all.
    if ((bFill ? pool.Resize(nCount) : pool.ResizeUnfilled(nCount)) != 0)
        return KSystem::statusFailed;
    // The count of current entries must not pass the end of the pool, so a shrinking pool takes it
    // along. A growing pool leaves it alone, and the new entries are not current until they are
    // marked.
    if (nCurrent > nCount)
        nCurrent = nCount;
    return KSystem::statusSuccess;
}

// Current entries form one stretch from the start of the pool, so a run can extend it only if it
// begins inside it or right at its end. With a pool of 100 and 40 current entries, marking 20 from
// entry 40 gives 60. Marking 10 from entry 50 changes nothing, because entries 40 to 49 would be
// skipped.
void MarkCurrent(uint32_t nPool, uint32_t iFirst, uint32_t nCount, uint32_t &nCurrent)
{
    if (iFirst >= nPool || nCurrent < iFirst)
        return;
    // The count is cut to what is left of the pool before it is added. A caller may pass a huge
    // count to mean the rest, and the sum cannot wrap.
    const uint32_t nEnd = iFirst + (nCount < nPool - iFirst ? nCount : nPool - iFirst);
    if (nCurrent < nEnd)
        nCurrent = nEnd;
}

// Asks for a run of a single entry. Null, an address outside the pool and one between two entries
// give -1.
int IndexIn(const KSystem::KArray<K3DFloatVector4> &pool, const K3DFloatVector4 *p)
{
    uint32_t index = 0;
    return PlaceInPool(pool, p, 1, index) == PoolPlace::run ? (int)index : -1;
}

} // namespace

int K3DModelBuffer::ResizeVertexPool(uint32_t nCount)
{
    return ResizePool(m_vertexPool, nCount, m_nCurrentVertices);
}

void K3DModelBuffer::MarkVerticesCurrent(uint32_t iFirst, uint32_t nCount)
{
    MarkCurrent(m_vertexPool.GetLength(), iFirst, nCount, m_nCurrentVertices);
}

int K3DModelBuffer::ResizeNormalPool(uint32_t nCount)
{
    return ResizePool(m_normalPool, nCount, m_nCurrentNormals);
}

// For callers that write all the new entries themselves: what they hold until then is undefined,
// so they must not be read or marked as current first.
int K3DModelBuffer::ResizeVertexPoolUnfilled(uint32_t nCount)
{
    return ResizePool(m_vertexPool, nCount, m_nCurrentVertices, false);
}

int K3DModelBuffer::ResizeNormalPoolUnfilled(uint32_t nCount)
{
    return ResizePool(m_normalPool, nCount, m_nCurrentNormals, false);
}

void K3DModelBuffer::MarkNormalsCurrent(uint32_t iFirst, uint32_t nCount)
{
    MarkCurrent(m_normalPool.GetLength(), iFirst, nCount, m_nCurrentNormals);
}

// The result points into the pool's storage, so it should not be kept across a call that grows the
// pool, which may move the entries.
K3DFloatVector4 *K3DModelBuffer::GetVertexAt(uint32_t index)
{
    return m_vertexPool.GetAt(index);
}

K3DFloatVector4 *K3DModelBuffer::GetNormalAt(uint32_t index)
{
    return m_normalPool.GetAt(index);
}

// The reverse of GetVertexAt: it gives the index of an entry from its address, or -1 if the
// address is not that of an entry.
int K3DModelBuffer::IndexOfVertex(const K3DFloatVector4 *pVertex) const
{
    return IndexIn(m_vertexPool, pVertex);
}

int K3DModelBuffer::IndexOfNormal(const K3DFloatVector4 *pNormal) const
{
    return IndexIn(m_normalPool, pNormal);
}

// Rebuild and morphing ------------------------------------------------------------------

void K3DModelBuffer::AddRecordToRenderBuffer(uint32_t iMesh, MeshRecord &record)
{
    const uint64_t n = record.m_nVertices;
    // A run that is absent or no longer lies fully inside its pool is passed on as null, so the
    // render buffer is not made to read past the end of the pool.
    const K3DFloatVector4 *pvVertex =
        record.m_iFirstVertex >= 0 && (uint64_t)record.m_iFirstVertex + n <= m_vertexPool.GetLength()
            ? m_vertexPool.GetBuffer() + record.m_iFirstVertex
            : nullptr;
    const K3DFloatVector4 *pvNormal =
        record.m_iFirstNormal >= 0 && (uint64_t)record.m_iFirstNormal + n <= m_normalPool.GetLength()
            ? m_normalPool.GetBuffer() + record.m_iFirstNormal
            : nullptr;
    const K2DFloatVector *pvUVMap = OrNull(record.m_uvMap);
    const Color3D *pColor = OrNull(record.m_colorMap);
    const uint32_t *pIndices = OrNull(record.m_indices);
    // The flags are 0 here because the one that AddRecord acts on, flagFixWinding, has already
    // done its work on the stored indices.
    if (record.m_typePrimitive == 4)
        m_pRenderBuffer->AddIndexedTriangleList(record.m_pMaterial, 0, record.m_nPrimitives, record.m_nVertices,
                                                pvVertex, pvNormal, pvUVMap, pColor, pIndices);
    else if (record.m_typePrimitive == 5)
        m_pRenderBuffer->AddTriangleStrip(record.m_pMaterial, 0, record.m_nPrimitives, pvVertex, pvNormal, pvUVMap,
                                          pColor);
    else
        m_pRenderBuffer->AddIndexedPrimitiveList(record.m_pMaterial, 0, record.m_typePrimitive,
                                                 (uint32_t)record.GetIndexCount(), record.m_nVertices, pvVertex,
                                                 pvNormal, pvUVMap, pColor, pIndices);
    // The calls from here on address the mesh by number, so iMesh has to be the number that the
    // render buffer gave the mesh just added. RebuildRenderBuffer sees to that by clearing first
    // and adding the records in order.
    if (record.m_nExtendWidth != 0)
        m_pRenderBuffer->SetExtendVertexAttribute(iMesh, record.m_nExtendWidth, record.m_nVertices,
                                                  OrNull(record.m_extendAttributes));
    m_pRenderBuffer->SetSubMeshDensity(iMesh, record.m_fpDensity, record.m_nDensitySelector);
    // A sub-list needs both a triangle count and indices. UpdateSubIndexedTriangleList with a null
    // list removes the indices but still stores the count it was given.
    for (uint32_t i = 0; i < 4; ++i)
        if (record.m_nSubTriangles[i] != 0 && record.m_subIndices[i].GetLength() != 0)
            m_pRenderBuffer->UpdateSubIndexedTriangleList(iMesh, i, 0, record.m_nSubTriangles[i],
                                                          record.m_subIndices[i].GetBuffer());
}

// Builds the render buffer anew from the records and pools. The order matters: the old meshes go
// first, so that numbering starts again at 0, then the records are added in their own order, and
// the morph targets come last because they are set on meshes that must already exist.
void K3DModelBuffer::RebuildRenderBuffer()
{
    K3DVertexBuffer::ClearBuffer();
    if (m_pRenderBuffer != nullptr)
        for (uint32_t i = 0; i < m_records.GetLength(); ++i)
            AddRecordToRenderBuffer(i, *m_records.GetAt(i));
    ApplyMorphMeshes();
}

void K3DModelBuffer::ApplyMorphMeshes()
{
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        const MeshRecord &record = *m_records.GetAt(i);
        const uint32_t nNames = record.m_morphTargetNames.GetLength();
        if (nNames == 0)
            continue;
        // Room is made for all the names, including those without a morph mesh. Such a target
        // stays unset but keeps its number, so target j belongs to name j.
        K3DVertexBuffer::AllocateMorphing(i, nNames);
        for (uint32_t j = 0; j < nNames; ++j)
        {
            const MorphMesh *pMesh = m_morphMeshes.GetAs(record.m_morphTargetNames.GetAt(j)->GetBuffer());
            if (pMesh == nullptr)
                continue;
            // An array shorter than the vertex count is not handed on.
            const uint32_t n = pMesh->m_nVertices;
            K3DVertexBuffer::SetMorphingTargetMesh(
                i, j, n, pMesh->m_vertices.GetLength() >= n ? OrNull(pMesh->m_vertices) : nullptr,
                pMesh->m_normals.GetLength() >= n ? OrNull(pMesh->m_normals) : nullptr,
                pMesh->m_uvMap.GetLength() >= n ? OrNull(pMesh->m_uvMap) : nullptr,
                pMesh->m_colorMap.GetLength() >= n ? OrNull(pMesh->m_colorMap) : nullptr);
            if (pMesh->m_weights.GetLength() >= n)
                K3DVertexBuffer::SetMorphingTargetWeight(i, j, n, OrNull(pMesh->m_weights));
        }
        // Ends with no target applied. This goes through the model's own override, so the record's
        // lists of applied targets and weights are emptied too, and the caller of a rebuild has to
        // apply its targets again.
        SetMorphingApplication(i, nullptr, nullptr, 0);
    }
}

// Drawing -------------------------------------------------------------------------------

int32_t K3DModelBuffer::RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                                       int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                       const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    // Changed bones are brought up to date before the early return, so this happens even when
    // there is nothing to draw to.
    if (m_bBonesModified != 0)
        UpdateBoneMatrices();
    if (pTarget == nullptr || m_pRenderBuffer == nullptr)
        return KSystem::statusFailed;
    K3DVector vPosition = m_rootSpace.GetLocalPosition();
    vPosition += m_rootSpace.GetPositionOffset();
    // The model's placement holds between the push and the pop only. There is no return in
    // between, so the target gets its own transformation back whether or not drawing succeeds.
    pTarget->PushTransformation();
    pTarget->AddMatrixTransformation(m_rootSpace.GetLocalMatrix(), vPosition, nullptr, -1);
    const int32_t nResult = m_pRenderBuffer->RenderBufferTo(pTarget, nFlagsLow, nFlagsHigh, iFirstMesh, iEndMesh,
                                                            nInstances, pInstanceMatrices, pInstanceColors);
    pTarget->PopTransformation();
    return nResult;
}

bool K3DModelBuffer::IsBufferIntoView(K3DRenderContextInterface *pContext, float fpScale, float fpMargin)
{
    if (pContext == nullptr)
        return false;
    K3DFloatVector vCenter;
    const double radius = GetCircumscribedSphere(vCenter);
    K3DVector vSphere(vCenter.x, vCenter.y, vCenter.z);
    vSphere += m_rootSpace.GetLocalPosition();
    vSphere += m_rootSpace.GetPositionOffset();
    // The scale is an addition to the sphere's own size, so 0 leaves the radius as it is, and the
    // margin is added unscaled. A radius of 10 with a scale of 0.5 and a margin of 2 is tested as
    // 17.
    return pContext->IsSphereIntoView(vSphere, ((double)fpScale + 1.0) * radius + fpMargin);
}

// Utilities ------------------------------------------------------------------------------

bool K3DModelBuffer::GetMeshBoundingBox(K3DFloatVector &vMin, K3DFloatVector &vMax, const MeshRecord &record) const
{
    // The box is zeroed before the checks, so a caller that ignores the false result gets an empty
    // box at the origin and not leftover values.
    vMin = K3DFloatVector(), vMax = K3DFloatVector();
    const uint32_t nPool = m_vertexPool.GetLength();
    if (record.m_nVertices == 0 || record.m_iFirstVertex < 0 || (uint32_t)record.m_iFirstVertex >= nPool)
        return false;
    const uint32_t iFirst = (uint32_t)record.m_iFirstVertex;
    // A run that reaches past the pool is measured over the part inside it.
    const uint32_t n = record.m_nVertices < nPool - iFirst ? record.m_nVertices : nPool - iFirst;
    const K3DFloatVector4 *p = m_vertexPool.GetBuffer() + iFirst;
    // The box starts at the first vertex and not at zero, or the origin would become part of it.
    // For x values of 3, 5 and 4 the range is 3 to 5; from zero it would be 0 to 5.
    vMin = vMax = K3DFloatVector(p[0].x, p[0].y, p[0].z);
    for (uint32_t i = 1; i < n; ++i)
    {
        vMin.x = p[i].x < vMin.x ? p[i].x : vMin.x;
        vMin.y = p[i].y < vMin.y ? p[i].y : vMin.y;
        vMin.z = p[i].z < vMin.z ? p[i].z : vMin.z;
        vMax.x = p[i].x > vMax.x ? p[i].x : vMax.x;
        vMax.y = p[i].y > vMax.y ? p[i].y : vMax.y;
        vMax.z = p[i].z > vMax.z ? p[i].z : vMax.z;
    }
    return true;
}

bool K3DModelBuffer::GetMeshBoundingBox(K3DFloatVector &vMin, K3DFloatVector &vMax, uint32_t iMesh) const
{
    const MeshRecord *pRecord = m_records.GetAt(iMesh);
    if (pRecord == nullptr)
    {
        vMin = K3DFloatVector(), vMax = K3DFloatVector();
        return false;
    }
    return GetMeshBoundingBox(vMin, vMax, *pRecord);
}

// Turns the triangles whose index order faces against their vertex normals, and tells whether one
// was turned. It changes the record's indices only, so the caller has to pass them on to the
// render buffer. Positions and normals are both needed, and a record without an index list has no
// triangles here.
bool K3DModelBuffer::FixTriangleWinding(MeshRecord &record)
{
    if (K3DVerticesPerPrimitive(record.m_typePrimitive) != 3 || record.m_iFirstVertex < 0 ||
        record.m_iFirstNormal < 0 || !RunsFit(record, GetVertexCount(), GetNormalCount(), true, true))
        return false;
    const K3DFloatVector4 *P = m_vertexPool.GetBuffer() + record.m_iFirstVertex;
    const K3DFloatVector4 *N = m_normalPool.GetBuffer() + record.m_iFirstNormal;
    uint32_t *pIndices = record.m_indices.GetBuffer();
    const uint32_t nTriangles = record.m_indices.GetLength() / 3;
    bool bChanged = false;
    for (uint32_t t = 0; t < nTriangles; ++t)
    {
        uint32_t *v = pIndices + 3 * t;
        // An index outside the run would read another mesh's entries or go past the pool, so its
        // triangle is left as it is.
        if (v[0] >= record.m_nVertices || v[1] >= record.m_nVertices || v[2] >= record.m_nVertices)
            continue;
        const double e1[3] = {(double)P[v[1]].x - P[v[0]].x, (double)P[v[1]].y - P[v[0]].y,
                              (double)P[v[1]].z - P[v[0]].z};
        const double e2[3] = {(double)P[v[2]].x - P[v[0]].x, (double)P[v[2]].y - P[v[0]].y,
                              (double)P[v[2]].z - P[v[0]].z};
        // The cross product of the two edges is the direction that the index order gives the face.
        // For the corners (0,0,0), (1,0,0) and (0,1,0) it is (0,0,1).
        const double face[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
        const double sum[3] = {(double)N[v[0]].x + N[v[1]].x + N[v[2]].x, (double)N[v[0]].y + N[v[1]].y + N[v[2]].y,
                               (double)N[v[0]].z + N[v[1]].z + N[v[2]].z};
        // A negative product means that face and normals point to opposite sides. If the three
        // normals of the example are (0,0,-1), their sum is (0,0,-3), the product is -3 and the
        // triangle is turned. A triangle without area gives 0 and stays.
        if (sum[0] * face[0] + sum[1] * face[1] + sum[2] * face[2] < 0)
        {
            const uint32_t swap = v[1];
            v[1] = v[2];
            v[2] = swap;
            bChanged = true;
        }
    }
    return bChanged;
}

// Returns the number of meshes changed, not of triangles. The record is already right when the
// update is called with its own index list; the call is there to carry the list to the render
// buffer.
uint32_t K3DModelBuffer::FixAllTriangleWinding()
{
    uint32_t nChanged = 0;
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        MeshRecord &record = *m_records.GetAt(i);
        if (record.m_typePrimitive != 4 || !FixTriangleWinding(record))
            continue;
        ++nChanged;
        UpdateIndexedTriangleList(i, 0, record.m_nPrimitives, record.m_nVertices, nullptr, nullptr, nullptr, nullptr,
                                  OrNull(record.m_indices));
    }
    return nChanged;
}

void K3DModelBuffer::FlipMeshFaces(uint32_t iMesh, bool fNegateNormals)
{
    MeshRecord *pRecord = m_records.GetAt(iMesh);
    if (pRecord == nullptr || pRecord->m_typePrimitive != 4)
        return;
    uint32_t *pIndices = pRecord->m_indices.GetBuffer();
    // Exchanging the second and third index reverses the direction round the triangle: 4, 7, 9
    // becomes 4, 9, 7. The condition skips an incomplete triangle at the end.
    for (uint32_t t = 0; t + 2 < pRecord->m_indices.GetLength(); t += 3)
    {
        const uint32_t swap = pIndices[t + 1];
        pIndices[t + 1] = pIndices[t + 2];
        pIndices[t + 2] = swap;
    }
    K3DFloatVector4 *pNormals = nullptr;
    if (pRecord->m_iFirstNormal >= 0 && RunsFit(*pRecord, GetVertexCount(), GetNormalCount(), false, true))
        pNormals = m_normalPool.GetBuffer() + pRecord->m_iFirstNormal;
    // Only the direction is negated, and w keeps its value. The normals are changed in the pool
    // itself, so the call below finds them as their own run and passes them on.
    if (fNegateNormals && pNormals != nullptr)
        for (uint32_t i = 0; i < pRecord->m_nVertices; ++i)
            pNormals[i].x = -pNormals[i].x, pNormals[i].y = -pNormals[i].y, pNormals[i].z = -pNormals[i].z;
    UpdateIndexedTriangleList(iMesh, 0, pRecord->m_nPrimitives, pRecord->m_nVertices, nullptr, pNormals, nullptr,
                              nullptr, OrNull(pRecord->m_indices));
}

// Gives vertices that lie close together and have similar normals one common normal, and returns
// how many entries took part. Starting from each entry v not yet in a group, it gathers later
// entries near v. Distance is measured from v itself, so a group does not spread from neighbour to
// neighbour. Positions and normals are read with the same pool index.
uint32_t K3DModelBuffer::SmoothNormals(uint32_t iFirstMesh, uint32_t nMeshes, float fpDistance, float fpCosine,
                                       bool fLimitToRun, bool fMatchUV)
{
    const uint32_t nPool =
        m_vertexPool.GetLength() < m_normalPool.GetLength() ? m_vertexPool.GetLength() : m_normalPool.GetLength();
    const uint32_t nRecords = m_records.GetLength();
    if (iFirstMesh >= nRecords || nPool == 0)
        return 0;
    const uint32_t iEndMesh = nMeshes < nRecords - iFirstMesh ? iFirstMesh + nMeshes : nRecords;
    // The meshes given decide which entries start a group, but partners may come from the whole
    // pool. With fLimitToRun the search ends where the last mesh's run ends.
    uint32_t nSearchEnd = nPool;
    if (fLimitToRun)
    {
        const MeshRecord &last = *m_records.GetAt(iEndMesh - 1);
        const uint64_t nEnd = last.m_iFirstVertex < 0 ? 0 : (uint64_t)last.m_iFirstVertex + last.m_nVertices;
        nSearchEnd = nEnd < nPool ? (uint32_t)nEnd : nPool;
    }
    // marks holds the entries that have started or joined a group, so each belongs to one group at
    // most. changed holds those whose normal was rewritten, for the updates at the end. Both rely
    // on Resize filling new entries with zeros.
    KSystem::KArray<uint8_t> marks, changed;
    KSystem::KArray<uint32_t> taken;
    if (marks.Resize(nPool) != 0 || changed.Resize(nPool) != 0)
        return 0;
    const K3DFloatVector4 *P = m_vertexPool.GetBuffer();
    K3DFloatVector4 *N = m_normalPool.GetBuffer();
    const double distance2 = (double)fpDistance * fpDistance;
    PositionGrid grid;
    std::vector<uint32_t> candidates;
    // The grid only saves time: it offers the same entries in the same order as the scan, without
    // those that are too far away. When it cannot be built, the scan takes over.
    const bool bGrid = nSearchEnd > kGridFrom && grid.Build(P, nSearchEnd, fpDistance);
    uint32_t nShared = 0;
    for (uint32_t iMesh = iFirstMesh; iMesh < iEndMesh; ++iMesh)
    {
        const MeshRecord &record = *m_records.GetAt(iMesh);
        if (record.m_iFirstVertex < 0)
            continue;
        const uint32_t iFirst = (uint32_t)record.m_iFirstVertex;
        const uint64_t nEnd64 = (uint64_t)iFirst + record.m_nVertices;
        const uint32_t iEnd = nEnd64 < nPool ? (uint32_t)nEnd64 : nPool;
        for (uint32_t v = iFirst; v < iEnd; ++v)
        {
            if (marks[v] != 0)
                continue;
            marks[v] = 1;
            // The sum starts with v's normal at length 1. A normal of length 0 stays zero, since
            // dividing by its length would give NaN.
            double S[3] = {N[v].x, N[v].y, N[v].z};
            double length = std::sqrt(S[0] * S[0] + S[1] * S[1] + S[2] * S[2]);
            if (length != 0)
                S[0] /= length, S[1] /= length, S[2] /= length;
            taken.Resize(0);
            const K2DFloatVector *pUV =
                record.m_uvMap.GetLength() > v - iFirst ? record.m_uvMap.GetAt(v - iFirst) : nullptr;
            // Candidates in pool order: the later entries of the search
            // range, or only those in the grid cells around v (the others
            // are farther than the distance and would be passed over).
            auto consider = [&](uint32_t f) {
                if (marks[f] != 0)
                    return;
                const double d[3] = {(double)P[f].x - P[v].x, (double)P[f].y - P[v].y, (double)P[f].z - P[v].z};
                // Squared distances are compared, which saves a root, and the negated form passes
                // over a position that is NaN.
                if (!(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= distance2))
                    return;
                const double nf = std::sqrt(Dot3(N[f], N[f]));
                // A candidate without a direction counts as standing at a right angle, with a
                // cosine of 0, and joins only if fpCosine is 0 or less.
                const double cosine = nf != 0 ? (S[0] * N[f].x + S[1] * N[f].y + S[2] * N[f].z) / nf : 0.0;
                if (!(cosine >= fpCosine))
                    return;
                if (fMatchUV)
                {
                    // Texture coordinates are kept per record, so with fMatchUV an entry past this
                    // mesh's run has nothing to be compared with and is refused. Two entries that
                    // both lack coordinates count as equal.
                    if (f >= iEnd)
                        return;
                    const K2DFloatVector *pOther = record.m_uvMap.GetAt(f - iFirst);
                    if ((pUV == nullptr) != (pOther == nullptr) || (pUV != nullptr && *pUV != *pOther))
                        return;
                }
                marks[f] = 1;
                (void)taken.Add(f);
                S[0] += N[f].x, S[1] += N[f].y, S[2] += N[f].z;
            };
            if (bGrid)
            {
                grid.Candidates(P[v], v, nSearchEnd, candidates);
                for (uint32_t f : candidates)
                    consider(f);
            }
            else
                for (uint32_t f = v + 1; f < nSearchEnd; ++f)
                    consider(f);
            // An entry without partners keeps its normal exactly, including its length, and is not
            // reported as changed.
            if (taken.GetLength() == 0)
                continue;
            length = std::sqrt(S[0] * S[0] + S[1] * S[1] + S[2] * S[2]);
            if (length != 0)
                S[0] /= length, S[1] /= length, S[2] /= length;
            // The result is rounded to the vector's components once and then copied, so the whole
            // group gets identical values, while each entry keeps its own w. At one position, the
            // normals (1,0,0) and (0,1,0) with an fpCosine of 0 both become about (0.707, 0.707,
            // 0).
            const K3DFloatVector4 unit(S[0], S[1], S[2], N[v].w);
            N[v].x = unit.x, N[v].y = unit.y, N[v].z = unit.z;
            changed[v] = 1;
            for (uint32_t k = 0; k < taken.GetLength(); ++k)
            {
                K3DFloatVector4 &n = N[taken[k]];
                n.x = unit.x, n.y = unit.y, n.z = unit.z;
                changed[taken[k]] = 1;
            }
            // The added 1 is v itself: an entry that took two partners counts as 3.
            nShared += taken.GetLength() + 1;
        }
    }
    // All records are looked at, not just the given range, because partners may have come from
    // other meshes and several records may share one run of normals.
    for (uint32_t i = 0; i < nRecords; ++i)
    {
        const MeshRecord &record = *m_records.GetAt(i);
        if (record.m_iFirstNormal < 0 || !RunsFit(record, GetVertexCount(), GetNormalCount(), false, true))
            continue;
        bool bChanged = false;
        // The search stops at the first changed entry, since the mesh's whole run of normals is
        // passed on in any case.
        for (uint32_t k = 0; k < record.m_nVertices && !bChanged; ++k)
            bChanged = (uint32_t)record.m_iFirstNormal + k < nPool && changed[record.m_iFirstNormal + k] != 0;
        if (bChanged)
            UpdateIndexedTriangleList(i, 0, record.m_nPrimitives, record.m_nVertices, nullptr,
                                      m_normalPool.GetBuffer() + record.m_iFirstNormal, nullptr, nullptr, nullptr);
    }
    return nShared;
}

// Drops the pool entries that no mesh draws. It marks the entries in use, numbers them in order
// without gaps and hands that map to the remap, which moves the pools and all that refers to them.
// Running out of memory while marking or numbering returns before anything has changed, and a pool
// without unused entries is left as it is.
int K3DModelBuffer::CompactVertexPool()
{
    const uint32_t nPool = m_vertexPool.GetLength();
    if (nPool == 0)
        return KSystem::statusSuccess;
    // One mark byte per entry (1 for a used entry): plain stores, which
    // neighbouring indices do not wait on.
    MarkBytes marks;
    uint8_t *pMarks = marks.Allocate(nPool);
    if (pMarks == nullptr)
        return KSystem::statusFailed;
    // The block comes uncleared and may hold the marks of an earlier compaction, so unused entries
    // would otherwise appear to be in use.
    std::memset(pMarks, 0, nPool);
    // When every main index marks an entry of its own run, each lands on a
    // kept entry, and the remap need check neither them nor the map it is
    // given.
    bool bIndicesKept = true;
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        const MeshRecord &record = *m_records.GetAt(i);
        if (record.m_iFirstVertex < 0)
            continue;
        // A run that begins past the pool marks nothing. If such a record has indices, they have
        // no kept entry to land on, and the remap has to check.
        if ((uint32_t)record.m_iFirstVertex >= nPool)
        {
            bIndicesKept = bIndicesKept && record.m_indices.GetLength() == 0;
            continue;
        }
        // Entries of the run that lie inside the pool.
        const uint32_t iFirst = (uint32_t)record.m_iFirstVertex;
        // Marks are set relative to the run's start, so this limit keeps an index from marking
        // entries of the next mesh or bytes past the pool.
        const uint32_t nLimit = record.m_nVertices < nPool - iFirst ? record.m_nVertices : nPool - iFirst;
        // The number of indices that mark nothing (outside the run or the
        // pool).
        auto markList = [&](const KSystem::KArray<uint32_t> &list) {
            return k3dMarkIndices(pMarks + iFirst, list.GetBuffer(), list.GetLength(), nLimit);
        };
        if (record.m_typePrimitive == 5)
        {
            bIndicesKept = bIndicesKept && record.m_indices.GetLength() == 0;
            // Triangle k of a strip draws vertices k, k + 1 and k + 2.
            const uint64_t nDrawn = record.m_nPrimitives != 0 ? (uint64_t)record.m_nPrimitives + 2 : 0;
            std::memset(pMarks + iFirst, 1, (size_t)(nDrawn < nLimit ? nDrawn : nLimit));
        }
        else if (markList(record.m_indices) != 0)
            bIndicesKept = false;
        // The sub-lists draw the same vertices: what they use stays.
        for (const auto &sub : record.m_subIndices)
            markList(sub);
    }
    // The entries before the first unused one keep their places and those
    // after the last used one go: only the window between needs a map.
    uint32_t iFirstMoved = 0, iEndKept = 0, nKept = 0;
    // For a pool of 8 with the marks 1, 1, 0, 1, 0, 0, 0, 0, the first unused entry is 2, the last
    // used one ends at 4, and 3 entries are kept. The window then covers entries 2 and 3 and maps
    // them to -1 and 2.
    k3dMarkExtent(pMarks, nPool, iFirstMoved, iEndKept, nKept);
    if (nKept == nPool)
        return KSystem::statusSuccess;
    // When the kept entries are just the start of the pool, the last used one ends where the first
    // unused one begins or before it. The window is then made empty and needs no memory, and the
    // entries behind it simply go.
    iEndKept = iEndKept > iFirstMoved ? iEndKept : iFirstMoved;
    ScratchBlock<int32_t> window;
    if (iEndKept > iFirstMoved && !window.Allocate(iEndKept - iFirstMoved))
        return KSystem::statusFailed;
    NumberMarks(pMarks, iFirstMoved, iEndKept, window.Get());
    return RemapVertexPool(PoolMap{window.Get(), iFirstMoved, iEndKept}, nPool, nKept, bIndicesKept);
}

namespace {

// Moves the per-vertex entries of a run of n (width values each) to their
// new places relative to the new first vertex; entries that are dropped or
// beyond the array go.
//
// With a map that keeps the order and numbers the kept entries 0, 1, 2, ...
// (bInPlace), every entry moves down or stays, and the kept entries of a run
// fill its new range; when the array covers the whole run, the entries then
// move within the array to the same places.
template <class T, class Map>
bool MoveEntries(KSystem::KArray<T> &array, uint32_t nWidth, const Map &pMap, uint32_t iFirst, uint32_t n,
                 uint32_t nOldPool, int32_t iNewFirst, uint32_t nNew, bool bInPlace, bool bUnmoved = false)
{
    // An attribute that the mesh does not have stays absent; otherwise it would come back as an
    // array of zeros.
    if (array.GetLength() == 0 || nWidth == 0)
        return true;
    if (bUnmoved)
    {
        // Every entry stays: only the length becomes the run's, cut, or
        // filled with zeros from the last whole entry on.
        const uint32_t nWhole = array.GetLength() / nWidth;
        if (array.Resize(nWidth * nNew) == 0 && nWhole < nNew)
            std::memset(static_cast<void *>(array.GetBuffer() + (size_t)nWhole * nWidth), 0,
                        (size_t)(nNew - nWhole) * nWidth * sizeof(T));
        return true;
    }
    // Arrays that do not cover the whole run take the copying path below, which leaves the places
    // of missing entries zero.
    if (bInPlace && (uint64_t)n * nWidth <= array.GetLength())
    {
        T *p = array.GetBuffer();
        // Going upwards is what makes moving within the array possible: an entry's new place is
        // never above its old one, so nothing unread is overwritten. For a run at 10 with the map
        // 7, -1, 8, 9 and a new first vertex of 7, entry 2 moves to 1 and entry 3 to 2, and the
        // new count is 3.
        for (uint32_t v = 0; v < n; ++v)
        {
            const uint64_t iOld = (uint64_t)iFirst + v;
            if (iOld >= nOldPool || pMap[iOld] < 0)
                continue;
            const uint32_t iNew = (uint32_t)(pMap[iOld] - iNewFirst);
            if (iNew == v)
                continue;
            if (nWidth == 1)
                p[iNew] = p[v];
            else
                std::memmove(static_cast<void *>(p + (size_t)iNew * nWidth), p + (size_t)v * nWidth,
                             nWidth * sizeof(T));
        }
        if (nNew == 0)
            array.RemoveAll();
        else
            (void)array.Resize(nWidth * nNew);
        return true;
    }
    KSystem::KArray<T> moved;
    if (moved.Resize(nWidth * nNew) != 0)
        return false;
    // The loop ends at the last whole entry, so a short array is not read past its end. The new
    // array starts filled with zeros, and places that receive nothing stay zero.
    for (uint32_t v = 0; v < n && (uint64_t)(v + 1) * nWidth <= array.GetLength(); ++v)
    {
        const uint64_t iOld = (uint64_t)iFirst + v;
        if (iOld >= nOldPool || pMap[iOld] < 0)
            continue;
        const uint32_t iNew = (uint32_t)(pMap[iOld] - iNewFirst);
        std::memcpy(static_cast<void *>(moved.GetBuffer() + (size_t)iNew * nWidth),
                    array.GetBuffer() + (size_t)v * nWidth, nWidth * sizeof(T));
    }
    array = moved;
    return true;
}

} // namespace

// Gives the vertices new numbers in the pools, the records, the index lists and the morph meshes,
// then rebuilds the render buffer. The map holds the new place of each old entry, or -1 for one
// that goes. With bCompaction the caller vouches for an in-order map and for indices that land on
// kept vertices, and both checking passes are left out.
int K3DModelBuffer::RemapPoolEntries(const PoolMap &pMap, uint32_t nOldCount, uint32_t nNewCount, bool bCompaction)
{
    // The map must have been made for the pool as it is now, and a remap can drop entries but not
    // add any.
    if (nOldCount != m_vertexPool.GetLength() || nNewCount > nOldCount)
        return KSystem::statusFailed;
    const uint32_t nNormals = m_normalPool.GetLength();
    // A map that numbers the kept entries in order without gaps (what
    // CompactVertexPool makes) lets every array move within itself.
    bool bInPlace = nNormals == 0 || nNormals == nOldCount;
    int32_t nNext = 0;
    for (uint32_t i = 0; i < nOldCount && !bCompaction; ++i)
    {
        if (pMap[i] < -1 || pMap[i] >= (int32_t)nNewCount)
            return KSystem::statusFailed;
        // The kept entries must come as 0, 1, 2 and so on. The map 0, -1, 1, 2 moves in place; 2,
        // -1, 0, 1 goes through new arrays.
        if (pMap[i] >= 0)
            bInPlace = bInPlace && pMap[i] == nNext++;
    }
    // The count must match too: numbers that stop short of nNewCount would leave places at the end
    // that no entry fills.
    bInPlace = bInPlace && (bCompaction || (uint32_t)nNext == nNewCount);
    // Every index must land on a kept vertex of its own run.
    for (uint32_t i = 0; i < m_records.GetLength() && !bCompaction; ++i)
    {
        const MeshRecord &record = *m_records.GetAt(i);
        if (record.m_iFirstVertex < 0)
            continue;
        const uint64_t iFirst = (uint64_t)record.m_iFirstVertex;
        for (uint32_t k = 0; k < record.m_indices.GetLength(); ++k)
            if (iFirst + record.m_indices[k] >= nOldCount || pMap[iFirst + record.m_indices[k]] < 0)
                return KSystem::statusFailed;
    }

    KSystem::KArray<K3DFloatVector4> vertices, normals;
    if (bInPlace)
    {
        K3DFloatVector4 *pVertices = m_vertexPool.GetBuffer(), *pNormals = m_normalPool.GetBuffer();
        // Only the window's entries can move.
        for (uint32_t i = pMap.iFirst, nEnd = pMap.iEnd < nOldCount ? pMap.iEnd : nOldCount; i < nEnd; ++i)
        {
            const int32_t iNew = pMap[i];
            // Entries that go or stay need no copy. The others move downwards in rising order, so
            // a write hits only a place that has already been read.
            if (iNew < 0 || (uint32_t)iNew == i)
                continue;
            pVertices[iNew] = pVertices[i];
            if (nNormals != 0)
                pNormals[iNew] = pNormals[i];
        }
    }
    else
    {
        // Both new pools are allocated before a record changes, because the records could not be
        // set back afterwards.
        if (vertices.Resize(nNewCount) != 0 || (nNormals != 0 && normals.Resize(nNewCount) != 0))
            return KSystem::statusFailed;
        for (uint32_t i = 0; i < nOldCount; ++i)
        {
            if (pMap[i] < 0)
                continue;
            vertices[(uint32_t)pMap[i]] = m_vertexPool[i];
            if (i < nNormals)
                normals[(uint32_t)pMap[i]] = m_normalPool[i];
        }
    }

    // Morph meshes that have already been moved. Several records can name the same one, and
    // applying the map to it twice would scramble its entries.
    KSystem::KPointerArray<MorphMesh> moved;
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        MeshRecord &record = *m_records.GetAt(i);
        if (record.m_iFirstVertex < 0)
            continue;
        const uint32_t iFirst = (uint32_t)record.m_iFirstVertex, nOld = record.m_nVertices;
        // With an in-order map, a run whose first and last entries keep
        // their places keeps every entry in place; its main indices (all in
        // the run) and its per-vertex entries then stay as they are.
        const bool bUnmoved = bInPlace && bCompaction && nOld != 0 && (uint64_t)iFirst + nOld <= nOldCount &&
                              pMap[iFirst] == (int32_t)iFirst &&
                              pMap[iFirst + nOld - 1] == (int32_t)(iFirst + nOld - 1);
        int32_t iSmallest = bUnmoved ? (int32_t)iFirst : -1, iLargest = bUnmoved ? (int32_t)(iFirst + nOld - 1) : -1;
        // The run's entries inside the pool: those before the map's window
        // keep their places, those past it go, and those in it are looked
        // up.
        const uint64_t nRunEnd = std::min<uint64_t>((uint64_t)iFirst + nOld, nOldCount);
        uint64_t iLookedUp = iFirst;
        // With a window from 100 to 200 and a run from 80 to 149, entries 80 to 99 stay, so the
        // smallest new place is 80 and the largest so far 99. The loop below then looks up entries
        // 100 to 149.
        if (!bUnmoved && iFirst < pMap.iFirst && iFirst < nRunEnd)
        {
            iLookedUp = std::min<uint64_t>(nRunEnd, pMap.iFirst);
            iSmallest = (int32_t)iFirst, iLargest = (int32_t)(iLookedUp - 1);
        }
        for (uint64_t v = iLookedUp, nEnd = std::min<uint64_t>(nRunEnd, pMap.iEnd); v < nEnd && !bUnmoved; ++v)
        {
            const int32_t iNew = pMap.pWindow[v - pMap.iFirst];
            if (iNew < 0)
                continue;
            // The map may reorder entries, so the extremes are searched for and not taken from the
            // first and last kept entry.
            if (iSmallest < 0 || iNew < iSmallest)
                iSmallest = iNew;
            if (iNew > iLargest)
                iLargest = iNew;
        }
        // A negative smallest place means that no entry of the run was kept.
        if (iSmallest < 0)
        {
            // Nothing of the run is left: the mesh keeps no vertices.
            record.m_iFirstVertex = -1;
            record.m_iFirstNormal = -1;
            record.m_nVertices = 0;
            record.m_uvMap.RemoveAll();
            record.m_colorMap.RemoveAll();
            record.m_extendAttributes.RemoveAll();
            for (uint32_t s = 0; s < 4; ++s)
                record.m_subIndices[s].RemoveAll(), record.m_nSubTriangles[s] = 0;
            continue;
        }
        // The new run spans from the smallest to the largest new place. With a map in order that
        // is exactly the number of kept entries; otherwise the span can include places that this
        // run does not fill.
        const uint32_t nNew = (uint32_t)(iLargest - iSmallest + 1);
        (void)MoveEntries(record.m_uvMap, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace, bUnmoved);
        (void)MoveEntries(record.m_colorMap, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace, bUnmoved);
        (void)MoveEntries(record.m_extendAttributes, record.m_nExtendWidth, pMap, iFirst, nOld, nOldCount, iSmallest,
                          nNew, bInPlace, bUnmoved);
        uint32_t *pIndices = record.m_indices.GetBuffer();
        const uint32_t nIndices = bUnmoved ? 0 : record.m_indices.GetLength();
        // Indexing the window directly spares the inner loop the tests for entries before and
        // after it, which the other branch leaves to the map.
        if (iFirst >= pMap.iFirst && (uint64_t)iFirst + nOld <= pMap.iEnd)
        {
            // The run lies in the window: its part of the window is its map.
            const int32_t *pRunMap = pMap.pWindow + (iFirst - pMap.iFirst);
            // Stored indices count from the run's start, so they are changed from the old start to
            // the new one. With a run at 10, index 2 is old entry 12; if that moves to 8 and the
            // run now starts at 7, the index becomes 1.
            for (uint32_t k = 0; k < nIndices; ++k)
                pIndices[k] = (uint32_t)(pRunMap[pIndices[k]] - iSmallest);
        }
        else
            for (uint32_t k = 0; k < nIndices; ++k)
                pIndices[k] = (uint32_t)(pMap[(uint64_t)iFirst + pIndices[k]] - iSmallest);
        for (uint32_t s = 0; s < 4; ++s)
            for (uint32_t k = 0; k < record.m_subIndices[s].GetLength(); ++k)
            {
                // An index whose vertex is gone becomes 0, which keeps it inside the run and
                // leaves the list's length in step with its triangle count.
                const uint64_t iOld = (uint64_t)iFirst + record.m_subIndices[s][k];
                record.m_subIndices[s][k] =
                    iOld < nOldCount && pMap[iOld] >= 0 ? (uint32_t)(pMap[iOld] - iSmallest) : 0;
            }
        for (uint32_t j = 0; j < record.m_morphTargetNames.GetLength(); ++j)
        {
            MorphMesh *pMesh = m_morphMeshes.GetAs(record.m_morphTargetNames.GetAt(j)->GetBuffer());
            // Only a morph mesh with as many vertices as the old run corresponds to it entry by
            // entry. One of another size cannot be mapped and stays as it is.
            if (pMesh == nullptr || pMesh->m_nVertices != nOld || moved.Find(pMesh) >= 0)
                continue;
            (void)moved.Add(pMesh);
            (void)MoveEntries(pMesh->m_vertices, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace, bUnmoved);
            (void)MoveEntries(pMesh->m_normals, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace, bUnmoved);
            (void)MoveEntries(pMesh->m_uvMap, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace, bUnmoved);
            (void)MoveEntries(pMesh->m_colorMap, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace, bUnmoved);
            // Weights that do not cover the whole run are left alone; ApplyMorphMeshes passes
            // weights on only if there is one for each vertex.
            if (pMesh->m_weights.GetLength() >= nOld)
                (void)MoveEntries(pMesh->m_weights, 1, pMap, iFirst, nOld, nOldCount, iSmallest, nNew, bInPlace,
                                  bUnmoved);
            pMesh->m_nVertices = nNew;
        }
        if (record.m_iFirstNormal >= 0)
            record.m_iFirstNormal = iSmallest;
        record.m_iFirstVertex = iSmallest;
        record.m_nVertices = nNew;
    }
    // The new pools replace the old ones, while after a move in place only the tail is cut off,
    // where the entries are leftovers.
    if (!bInPlace)
    {
        m_vertexPool = vertices;
        m_normalPool = normals;
    }
    else if (nNewCount == 0)
    {
        m_vertexPool.RemoveAll();
        m_normalPool.RemoveAll();
    }
    else
    {
        (void)m_vertexPool.Resize(nNewCount);
        if (nNormals != 0)
            (void)m_normalPool.Resize(nNewCount);
    }
    // The rebuild below passes on the pools as they now are, so all their entries count as
    // current.
    m_nCurrentVertices = m_vertexPool.GetLength();
    m_nCurrentNormals = m_normalPool.GetLength();
    // This has to come last, since it reads the records, pools and morph meshes, which must agree
    // with one another by then. It also leaves the meshes with no morph target applied.
    RebuildRenderBuffer();
    return KSystem::statusSuccess;
}

// Compares pointers and not contents: an equal material stored elsewhere does not count as used.
bool K3DModelBuffer::IsMaterialUsed(const K3DMaterial *pMaterial) const
{
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
        if (m_records.GetAt(i)->m_pMaterial == pMaterial)
            return true;
    return false;
}

bool K3DModelBuffer::IsMorphTargetUsed(const wchar_t *pwszName) const
{
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
        if (m_records.GetAt(i)->FindMorphTarget(pwszName) >= 0)
            return true;
    return false;
}

bool K3DModelBuffer::IsTextureUsed(const KGLImageObject *pImage)
{
    return GetMaterialLibrary()->IsTextureUsed(pImage);
}

// Mesh groups -------------------------------------------------------------------------

namespace {

// Looks for a group that consists of this mesh alone. For mesh 3, a group with first mesh 3 and a
// count of 1 matches, but one that starts at 3 with a count of 2 does not. If several match, the
// first in table order wins. The text returned belongs to the table's entry and ends with it.
const wchar_t *SingleGroupIn(const KSystem::KStrSortArray<K3DMeshGroupRecord> &table, uint32_t iMesh)
{
    for (uint32_t i = 0; i < table.GetLength(); ++i)
    {
        const auto *pEntry = table.GetAt(i);
        if (pEntry->m_value.m_firstMesh == iMesh && pEntry->m_value.m_meshCount == 1)
            return pEntry->m_key.GetBuffer();
    }
    return nullptr;
}

} // namespace

const wchar_t *K3DModelBuffer::FindSingleMeshGroup(uint32_t iMesh)
{
    return SingleGroupIn(TableOwner().m_meshGroups, iMesh);
}

// Looks in this buffer's own table, whereas FindSingleMeshGroup asks the one that TableOwner
// names, which may be another buffer's.
const wchar_t *K3DModelBuffer::FindOwnSingleMeshGroup(uint32_t iMesh) const
{
    return SingleGroupIn(m_meshGroups, iMesh);
}

int K3DModelBuffer::RenameMeshGroup(const wchar_t *pwszOldId, const wchar_t *pwszNewId)
{
    KSystem::KStrSortArray<K3DMeshGroupRecord> &table = TableOwner().m_meshGroups;
    const int iOld = table.Search(pwszOldId);
    // A new id that is already taken is refused, and that includes renaming a group to its present
    // name.
    if (table.Search(pwszNewId) >= 0 || iOld < 0)
        return KSystem::statusFailed;
    // Taken as a copy, because inserting into the table may move the entry that it is read from.
    const K3DMeshGroupRecord group = table.GetAt((uint32_t)iOld)->m_value;
    // The old id's text is read before its entry goes.
    const KSystem::KString strOld(pwszOldId);
    // The new entry goes in before the old one is removed, so a failed insertion leaves the group
    // under its old id.
    if (table.Insert(pwszNewId, group) < 0)
        return KSystem::statusFailed;
    // The old entry is searched for again, since the table is sorted and the insertion may have
    // shifted it: an entry at 2 moves to 3 when the new id sorts before it.
    table.RemoveAt((uint32_t)table.Search(strOld.GetBuffer()), 1);
    // The poses refer to mesh groups by id, so they follow once the table has the new name.
    m_poses.RenameMesh(strOld.GetBuffer(), pwszNewId);
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
