// Recording into a render buffer: primitive lists, vertex-buffer
// references, sort keys, flush and clear.
#include "threed/render/k3d_render_buffer.h"

#include "base/nsl_heap.h"

#include "threed/render/k3d_render_variant_buffer.h"

#include "threed/model/k3d_material.h"
#include "threed/model/k3d_mesh_geometry.h"

#include "threed/math/k3d_vertex_kernels.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderBuffer, KovaraGL::K3DRenderBufferInterface)

namespace KovaraGL {

K3DRenderBuffer::K3DRenderBuffer()
    : m_nFirstMesh(0), m_pDefaultMaterial(nullptr), m_nControlFlags(0), m_bIdleEvent(false), m_nInFlight(0),
      m_nCommitted(0), m_bSortOnFlush(false), m_nShadingFlags(0), m_nShaderIndex(0), m_nOrderPriority(4), m_options{},
      m_pTop(nullptr), m_pFreeNodes(nullptr), m_pLastOptionState(nullptr), m_pDeviceBuffers(nullptr),
      m_bBoundsValid(false), m_pLastVariant(nullptr)
{
    m_baseMatrix.m00 = m_baseMatrix.m11 = m_baseMatrix.m22 = 1.0;
    // This deletes m_pDeviceBuffers, so the initialiser list must already have set it to null.
    ResetCopiedState();
}

K3DRenderBuffer::~K3DRenderBuffer()
{
    ResetTransformation();
    while (m_pFreeNodes != nullptr)
    {
        // The successor is read before the node is deleted, because pNext goes with it.
        TransformationNode *pNode = m_pFreeNodes;
        m_pFreeNodes = pNode->pNext;
        delete pNode->pUniforms;
        delete pNode;
    }
    delete m_pDeviceBuffers;
    for (NSLObject *pObject : m_temporaries)
        delete pObject;
    // Both maps hold the raw malloc pointers, not the aligned addresses given to callers, so the
    // values can be freed as they are.
    for (auto *pArrays : {&m_largeSpare, &m_largeInUse})
        for (const auto &large : *pArrays)
            nsl_stub_free(large.second);
}

K3DRenderBuffer::K3DRenderBuffer(const K3DRenderBuffer &source) : K3DRenderBuffer()
{
    auto &from = const_cast<K3DRenderBuffer &>(source);
    // The depth of a recorded entry is computed with the base matrix, so it must be in place
    // before the entries are replayed.
    m_baseMatrix = from.m_baseMatrix;
    m_basePosition = from.m_basePosition;
    {
        // The entries themselves are replayed, whatever the source's class
        // does with RenderBufferTo: a copy holds meshes, not references.
        KSystem::KCriticalSectionLock lock(&from.m_lock);
        from.RenderEntriesTo(this, 0, 0, 0, -1, 0, nullptr, nullptr);
        m_bSortOnFlush = from.m_bSortOnFlush;
    }
    // The options, shader index and order priority start from their defaults in a copy, whatever
    // the replay left in them.
    ResetCopiedState();
}

K3DRenderBuffer &K3DRenderBuffer::operator=(const K3DRenderBuffer &source)
{
    // Without this test ClearBuffer would empty the source before it could be replayed.
    if (&source == this)
        return *this;
    ClearBuffer();
    KSystem::KCriticalSectionLock lock(&m_lock);
    const_cast<K3DRenderBuffer &>(source).RenderEntriesTo(this, 0, 0, 0, -1, 0, nullptr, nullptr);
    return *this;
}

void K3DRenderBuffer::ResetCopiedState()
{
    m_options = OptionalContextSet{};
    m_options.nOptionMask = optionContextAll;
    m_options.pointSize = 1.0f;
    m_options.lineWidth = 1.0f;
    m_nShaderIndex = 0;
    m_nOrderPriority = 4;
    m_pLastVariant = nullptr;
    delete m_pDeviceBuffers;
    m_pDeviceBuffers = nullptr;
}

// Small requests come from the block stack and large ones from separately kept arrays; null means
// failure. With bOverwritten the caller promises to write the whole array, which saves clearing a
// large one.
void *K3DRenderBuffer::AllocateArray(uint64_t nCount, uint64_t nSize, bool bOverwritten)
{
    const uint64_t nBytes = nCount * nSize;
    // Dividing back detects a wrapped product: a count of 2^62 with size 16 gives 0 bytes, and 0 /
    // 16 is not 2^62.
    if (nSize != 0 && nBytes / nSize != nCount)
        return nullptr;
    if (nBytes > MaximumRequest)
        return nullptr;
    // An array over half a block would waste much of the block's tail, so it goes to the large
    // arrays. A request for zero bytes still takes 16.
    if (nBytes <= m_stack.GetBlockSize() / 2)
        return m_stack.Allocate(nBytes == 0 ? 16u : (uint32_t)nBytes);
    void *p = TakeLargeArray((uint32_t)nBytes);
    // A reused spare array still holds its former contents, so it is cleared unless the caller
    // overwrites it.
    if (p != nullptr && !bOverwritten)
        std::memset(p, 0, (size_t)nBytes);
    return p;
}

namespace {

// The 16-byte aligned start of a large array's raw block (16 bytes longer
// than the array).
inline void *AlignedLarge(void *pRaw)
{
    // The start moves forward by 1 to 16 bytes, which the 16 extra bytes cover: a raw address of
    // 0x1008 gives 0x1010, and 0x1010 gives 0x1020.
    return reinterpret_cast<void *>(((uintptr_t)pRaw + 16) & ~(uintptr_t)15);
}

} // namespace

void *K3DRenderBuffer::TakeLargeArray(uint32_t nBytes)
{
    // A spare array serves when it is not more than twice the request.
    auto it = m_largeSpare.lower_bound(nBytes);
    try
    {
        // lower_bound finds the smallest spare that is large enough. For a request of 100000 bytes
        // a spare of 200000 is taken, while one of 200002 is left, so small lists do not tie up
        // huge arrays.
        if (it != m_largeSpare.end() && it->first / 2 <= nBytes)
        {
            void *pRaw = it->second;
            // Filed under its real size, not the requested one, so that a later search knows its
            // full capacity. The insertion comes before the erase because it may throw.
            m_largeInUse.emplace(it->first, pRaw);
            m_largeSpare.erase(it);
            return AlignedLarge(pRaw);
        }
        if (nBytes > 0xFFFFFFFFu - 16)
            return nullptr;
        void *pRaw = nsl_stub_malloc((size_t)nBytes + 16);
        if (pRaw == nullptr)
            return nullptr;
        // The new block is in neither map yet, so a failed insertion has to free it here or it
        // would be lost.
        try
        {
            m_largeInUse.emplace(nBytes, pRaw);
        }
        catch (const std::bad_alloc &)
        {
            nsl_stub_free(pRaw);
            return nullptr;
        }
        return AlignedLarge(pRaw);
    }
    catch (const std::bad_alloc &)
    {
        // The spare array stays spare; without room for its record the
        // request fails like any other allocation.
        return nullptr;
    }
}

// Looks the array up by its aligned address. A pointer that came from the block stack matches
// nothing and is ignored, which lets RecordList pass all its arrays without knowing where each
// came from.
void K3DRenderBuffer::GiveBackLargeArray(void *p)
{
    for (auto it = m_largeInUse.begin(); it != m_largeInUse.end(); ++it)
        if (AlignedLarge(it->second) == p)
        {
            try
            {
                m_largeSpare.emplace(it->first, it->second);
            }
            catch (const std::bad_alloc &)
            {
                // Without room for a spare record the block is freed instead; either way it leaves
                // the in-use map.
                nsl_stub_free(it->second);
            }
            m_largeInUse.erase(it);
            return;
        }
}

// Frees the spares that no list has taken since the last clear and turns the arrays in use into
// the new spares. An array therefore survives one idle round. The entries pointing into these
// arrays must already be dropped, as ClearBuffer does.
void K3DRenderBuffer::RecycleLargeArrays()
{
    for (const auto &spare : m_largeSpare)
        nsl_stub_free(spare.second);
    m_largeSpare.clear();
    m_largeSpare.swap(m_largeInUse);
}

// Unindexed lists count from the vertices and ignore nIndices: a strip of 5 vertices holds 3
// triangles, and 7 vertices of a triangle list hold 2, the odd one being dropped. CheckList must
// have refused strips that are too short.
uint32_t K3DRenderBuffer::PrimitiveCount(int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices, bool bIndexed)
{
    if (!bIndexed)
    {
        if (typePrimitive == primitiveLineStrip)
            return nVertices - 1;
        if (typePrimitive == primitiveTriangleStrip)
            return nVertices - 2;
        return nVertices / K3DVerticesPerPrimitive(typePrimitive);
    }
    return nIndices / K3DVerticesPerPrimitive(typePrimitive);
}

// Tests the type and the strip length, and the index range only if bIndices is set; RecordList
// clears it when it checks the indices during the copy.
bool K3DRenderBuffer::CheckList(int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices,
                                const uint32_t *pIndexedList, bool bIndices)
{
    // The lower bound also keeps out -1, the type that marks a vertex-buffer reference.
    if (typePrimitive < primitivePoint || typePrimitive > primitiveTriangleStrip)
        return false;
    // Strips without indices count their primitives from the vertices: too
    // few would wrap the count.
    if (pIndexedList == nullptr)
    {
        if (typePrimitive == primitiveTriangleStrip && nVertices < 3)
            return false;
        if (typePrimitive == primitiveLineStrip && nVertices < 2)
            return false;
        return true;
    }
    return !bIndices || k3dIndicesBelow(pIndexedList, nIndices, nVertices);
}

int32_t K3DRenderBuffer::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                const Color3D *pColor, const uint32_t *pIndexedList)
{
    // Multiplied in 64 bits so the index count cannot wrap: 0x55555555 triangles give exactly
    // 0xFFFFFFFF indices and pass, one more is refused.
    if ((uint64_t)nTriangles * 3 > 0xFFFFFFFFu)
        return 1;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangle, nTriangles * 3, nVertices, pvVertex,
                                   pvNormal, pvUVMap, pColor, pIndexedList);
}

int32_t K3DRenderBuffer::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                          const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                          const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    // A strip needs two vertices more than it has triangles, and this keeps the sum within 32
    // bits. Zero triangles become two vertices, which CheckList refuses.
    if (nTriangles > 0xFFFFFFFFu - 2)
        return 1;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangleStrip, nTriangles + 2, nTriangles + 2,
                                   pvVertex, pvNormal, pvUVMap, pColor, nullptr);
}

int32_t K3DRenderBuffer::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                                 uint32_t nIndices, uint32_t nVertices,
                                                 const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                 const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                 const uint32_t *pIndexedList)
{
    return RecordList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                      pIndexedList, nullptr);
}

// The list functions above all end here. The list is checked, an entry is allocated, its arrays
// are copied or, with pOwnArrays, used in place, and PrepareEntry fills in bounds, state and sort
// keys. The entry is appended last, so a failure on the way never leaves a half-built one in
// m_entries. Returns 0 on success and 1 on refusal or lack of memory.
int32_t K3DRenderBuffer::RecordList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                    uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList,
                                    const PrimitiveBuffer *pOwnArrays)
{
    // A list without vertices draws nothing; the depth would read an empty
    // array.
    if (nVertices == 0 || pvVertex == nullptr)
        return nVertices == 0 ? 0 : 1;
    // Indices the buffer copies are checked while they are copied (read
    // once); a fence flushes first, so its list is checked before.
    const bool bCheckWhileCopying =
        pIndexedList != nullptr && pOwnArrays == nullptr && (nFlags & renderFenceOrder) == 0;
    if (!CheckList(typePrimitive, nIndices, nVertices, pIndexedList, !bCheckWhileCopying))
        return 1;
    // Commits what was recorded before, so a later sort cannot move those entries behind the
    // fence.
    if (nFlags & renderFenceOrder)
        Flush();
    KSystem::KCriticalSectionLock lock(&m_lock);
    const bool bIndexed = pIndexedList != nullptr;
    // Kept because nIndices is cut to whole primitives below: of seven triangle indices six are
    // stored, yet the seventh is still range-checked.
    const uint32_t nGivenIndices = nIndices;
    // Lists keep whole primitives of their indices only.
    if (bIndexed && typePrimitive != primitiveLineStrip && typePrimitive != primitiveTriangleStrip)
        nIndices -= nIndices % K3DVerticesPerPrimitive(typePrimitive);

    auto *pEntry = static_cast<PrimitiveEntry *>(AllocateArray(1, sizeof(PrimitiveEntry)));
    if (pEntry == nullptr)
        return 1;
    new (pEntry) PrimitiveEntry();
    pEntry->typePrimitive = typePrimitive;
    pEntry->nFlags = nFlags;
    pEntry->bVisible = 1;
    pEntry->nPrimitives = PrimitiveCount(typePrimitive, nIndices, nVertices, bIndexed);
    pEntry->nIndices = pEntry->nIndexCapacity = nIndices;
    pEntry->nVertices = nVertices;
    // The default is resolved now, so attaching another default material later does not change
    // entries already recorded.
    pEntry->pMaterial = pMaterial != nullptr ? pMaterial : m_pDefaultMaterial;
    pEntry->nSubMeshSelector = -1;
    pEntry->fpSubMeshDensity = 4.0f;
    pEntry->iFirstMesh = 0;
    pEntry->iEndMesh = 0;

    if (pOwnArrays != nullptr)
    {
        pEntry->pvVertex = pOwnArrays->pvVertex;
        pEntry->pvNormal = pvNormal != nullptr ? pOwnArrays->pvNormal : nullptr;
        pEntry->pvUVMap = pvUVMap != nullptr ? pOwnArrays->pvUVMap : nullptr;
        pEntry->pColor = pColor != nullptr ? pOwnArrays->pColor : nullptr;
        pEntry->pIndexedList = pOwnArrays->pIndexedList;
        // Automatic normals and colours need an array to be written into, so the own array is
        // taken even though the caller passed none to read.
        if (pEntry->pvNormal == nullptr && (nFlags & renderAutoNormal))
            pEntry->pvNormal = pOwnArrays->pvNormal;
        if (pEntry->pColor == nullptr && (nFlags & renderAutoColor))
            pEntry->pColor = pOwnArrays->pColor;
    }
    else
    {
        // The arrays given are copied whole below (FillEntryArrays).
        pEntry->pvVertex = static_cast<K3DFloatVector4 *>(AllocateArray(nVertices, 16, true));
        if (pEntry->pvVertex == nullptr)
            return 1;
        // An array to be generated is requested with bOverwritten false, because BuildAutoNormals
        // writes nothing for points, lines and indexed strips.
        if (pvNormal != nullptr || (nFlags & renderAutoNormal))
            if ((pEntry->pvNormal =
                     static_cast<K3DFloatVector4 *>(AllocateArray(nVertices, 16, pvNormal != nullptr))) == nullptr)
                return 1;
        if (pvUVMap != nullptr)
            if ((pEntry->pvUVMap = static_cast<K2DFloatVector *>(AllocateArray(nVertices, 8, true))) == nullptr)
                return 1;
        if (pColor != nullptr || (nFlags & renderAutoColor))
            if ((pEntry->pColor = static_cast<Color3D *>(AllocateArray(nVertices, 8, pColor != nullptr))) == nullptr)
                return 1;
        if (bIndexed)
        {
            if ((pEntry->pIndexedList = static_cast<uint32_t *>(AllocateArray(nIndices, 4, true))) == nullptr)
                return 1;
            // Every given index counts, the cut ones of a partial primitive
            // too.
            if (!k3dCopyIndicesBelow(pEntry->pIndexedList, pIndexedList, nIndices, nVertices) ||
                !k3dIndicesBelow(pIndexedList + nIndices, nGivenIndices - nIndices, nVertices))
            {
                // Refused as the check before would have: what the list took
                // goes back.
                for (void *p : {static_cast<void *>(pEntry->pvVertex), static_cast<void *>(pEntry->pvNormal),
                                static_cast<void *>(pEntry->pvUVMap), static_cast<void *>(pEntry->pColor),
                                static_cast<void *>(pEntry->pIndexedList)})
                    if (p != nullptr)
                        GiveBackLargeArray(p);
                (void)m_stack.Release(pEntry);
                return 1;
            }
        }
    }
    // These two arrays are taken from the buffer even when the others are the caller's own, since
    // pOwnArrays is not consulted for them.
    if (nFlags & renderAutoTexAxis)
    {
        pEntry->pvTangent = static_cast<K3DFloatVector4 *>(AllocateArray(nVertices, 16));
        pEntry->pvBinormal = static_cast<K3DFloatVector4 *>(AllocateArray(nVertices, 16));
        if (pEntry->pvTangent == nullptr || pEntry->pvBinormal == nullptr)
            return 1;
    }
    // All four sub-index lists begin as aliases of the full index list, with its full count.
    for (int i = 0; i < 4; ++i)
    {
        pEntry->pSubIndexedList[i] = pEntry->pIndexedList;
        pEntry->nSubIndices[i] = pEntry->nIndices;
    }
    // Must follow the index copy, because automatic normals and tangents read the entry's own
    // indices.
    if (!PrepareEntry(pEntry, pvVertex, pvNormal, pvUVMap, pColor))
        return 1;
    m_entries.push_back(pEntry);
    // The fence entry is committed as well, so the next Flush sorts only what comes after it.
    if (nFlags & renderFenceOrder)
        m_nCommitted = (uint32_t)m_entries.size();
    return 0;
}

// Completes an entry whose arrays are allocated: contents and bounds first, then the frozen state,
// then the sort keys, which need both. Returns false for an entry without vertices.
bool K3DRenderBuffer::PrepareEntry(PrimitiveEntry *pEntry, const K3DFloatVector4 *pvVertex,
                                   const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                   const Color3D *pColor)
{
    FillEntryArrays(pEntry, pvVertex, pvNormal, pvUVMap, pColor);
    FreezeState(pEntry);
    const uint32_t n = pEntry->nVertices;
    if (n == 0)
        return false;
    const K3DFloatVector4 *p = pEntry->pvVertex;
    double a[3] = {0, 0, 0};
    // Four evenly spread vertices stand for the whole list, which keeps the cost independent of
    // its size. With n = 8 they are 0, 2, 4 and 6; with n = 1 the same vertex counts four times.
    for (uint32_t k : {0u, n / 4, n / 2, 3 * n / 4})
    {
        a[0] += p[k].x;
        a[1] += p[k].y;
        a[2] += p[k].z;
    }
    for (double &c : a)
        c /= 4;
    double depth = a[2];
    if (const TransformationState *pState = pEntry->pTransformation)
    {
        // The mean point goes through the frozen transformation, and the third row of the base
        // matrix then gives its depth. Without a transformation the mean z is used as it is.
        K3DVector v(a[0], a[1], a[2]);
        pState->matrix.TransformVector(v);
        v = K3DVector(v.x + pState->vPosition.x, v.y + pState->vPosition.y, v.z + pState->vPosition.z);
        depth = m_baseMatrix.m20 * v.x + m_baseMatrix.m21 * v.y + m_baseMatrix.m22 * v.z;
    }
    SetSortKeys(pEntry, (float)depth);
    return true;
}

// Source pointers may be the entry's own arrays, already filled in place; comparing them avoids
// copying an array onto itself. A null source leaves the matching array alone, except for colours,
// which get a default.
void K3DRenderBuffer::FillEntryArrays(PrimitiveEntry *pEntry, const K3DFloatVector4 *pvVertex,
                                      const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                      const Color3D *pColor)
{
    const uint32_t n = pEntry->nVertices;
    if (pvVertex != nullptr && n != 0)
    {
        K3DFloatVector4 vLow, vHigh;
        // The bounds are folded while the vertices are copied, reading them
        // once.
        if (pvVertex != pEntry->pvVertex)
            k3dCopyFoldBounds(vLow, vHigh, pEntry->pvVertex, pvVertex, n);
        else
            k3dFoldBounds(vLow, vHigh, pvVertex, n);
        const K3DFloatVector vMin(vLow.x, vLow.y, vLow.z), vMax(vHigh.x, vHigh.y, vHigh.z);
        pEntry->vMin = vMin;
        pEntry->vMax = vMax;
        pEntry->vCenter = K3DFloatVector((vMin.x + vMax.x) / 2, (vMin.y + vMax.y) / 2, (vMin.z + vMax.z) / 2);
        // The radius is half the diagonal of the box, so the sphere encloses the box and not just
        // the vertices. A box from (0,0,0) to (2,4,4) has centre (1,2,2) and radius 3.
        const float dx = vMax.x - pEntry->vCenter.x, dy = vMax.y - pEntry->vCenter.y,
                    dz = vMax.z - pEntry->vCenter.z;
        pEntry->fpRadius = std::sqrt(dx * dx + dy * dy + dz * dz);
        pEntry->bSkinDirty = 1;
        // The bounds kept for the whole buffer no longer match once one entry's vertices change.
        m_bBoundsValid = false;
    }
    if (pvNormal != nullptr && pEntry->pvNormal != nullptr && pvNormal != pEntry->pvNormal)
    {
        std::memcpy(pEntry->pvNormal, pvNormal, (size_t)n * 16);
        pEntry->bSkinDirty = 1;
    }
    if (pvUVMap != nullptr && pEntry->pvUVMap != nullptr && pvUVMap != pEntry->pvUVMap)
        std::memcpy(pEntry->pvUVMap, pvUVMap, (size_t)n * 8);
    if (pColor != nullptr && pEntry->pColor != nullptr)
    {
        if (pColor != pEntry->pColor)
            std::memcpy(pEntry->pColor, pColor, (size_t)n * 8);
    }
    else if (pEntry->pColor != nullptr)
    {
        // Every vertex gets the same default colour, and the automatic flag is dropped afterwards
        // because the array now has contents.
        for (uint32_t i = 0; i < n; ++i)
            pEntry->pColor[i] = Color3D(0xFFFFFFFF, 0);
        pEntry->nFlags &= ~(uint32_t)renderAutoColor;
    }
    // Runs after the vertex copy because it reads the entry's vertices. With the flag set, normals
    // supplied for a supported type are replaced.
    if (pEntry->nFlags & renderAutoNormal)
        BuildAutoNormals(pEntry);
    if ((pEntry->nFlags & renderAutoTexAxis) && pvUVMap != nullptr && pEntry->pvTangent != nullptr)
        BuildTangents(pEntry);
}

void K3DRenderBuffer::BuildAutoNormals(PrimitiveEntry *pEntry)
{
    if (pEntry->pvNormal == nullptr)
        return;
    const bool bIndexed = pEntry->pIndexedList != nullptr;
    // Triangle lists work with or without indices, strips only without. For other types the
    // normals stay as they are.
    if (!(pEntry->typePrimitive == primitiveTriangle ||
          (pEntry->typePrimitive == primitiveTriangleStrip && !bIndexed)))
        return;
    ComputeVertexNormals(pEntry->typePrimitive, pEntry->pvVertex, pEntry->nVertices,
                         bIndexed ? pEntry->pIndexedList : nullptr, bIndexed ? pEntry->nIndices : 0,
                         pEntry->pvNormal);
}

void K3DRenderBuffer::BuildTangents(PrimitiveEntry *pEntry)
{
    const bool bIndexed = pEntry->pIndexedList != nullptr;
    // Stricter than the rule for normals: a triangle list needs indices here, so an unindexed one
    // gets no tangent frames.
    if ((pEntry->typePrimitive == primitiveTriangle && bIndexed) ||
        (pEntry->typePrimitive == primitiveTriangleStrip && !bIndexed))
        ComputeTangentFrames(pEntry->typePrimitive, pEntry->pvVertex, pEntry->pvUVMap, pEntry->nVertices,
                             bIndexed ? pEntry->pIndexedList : nullptr, bIndexed ? pEntry->nIndices : 0,
                             pEntry->pvTangent, pEntry->pvBinormal);
}

// Builds the two halves of the sort order, nStateKey first and nDepthKey second. From the top, the
// state key holds the order priority in 4 bits, a class in 4 bits, the shader index in 8 bits and
// a material group in 16 bits. The group and shader bits are left out or made constant where depth
// should decide instead.
void K3DRenderBuffer::SetSortKeys(PrimitiveEntry *pEntry, float fpDepth)
{
    uint32_t d;
    std::memcpy(&d, &fpDepth, 4);
    // Makes the float's bits compare as unsigned numbers with greater depths first. Depth 2.0
    // gives 0x3FFFFFFF, 1.0 gives 0x407FFFFF and -1.0 keeps 0xBF800000, so they sort in that
    // order.
    pEntry->nDepthKey = d ^ ((d & 0x80000000u) ? 0u : 0x7FFFFFFFu);
    // The address only serves to bring equal materials together. A collision of the shortened
    // value costs grouping, not correctness, and the order of the groups may differ between runs.
    const uint32_t m = (uint32_t)(uintptr_t)pEntry->pMaterial;
    uint32_t h = m;
    if (pEntry->typePrimitive < 0)
    {
        const uint32_t vb = (uint32_t)(uintptr_t)pEntry->pSourceBuffer;
        // A vertex-buffer reference also mixes in its source and first mesh, so references to the
        // same mesh tend to end up side by side.
        h = m ^ (((vb >> 8) ^ (m << 8) ^ vb ^ m) & 0x00FF00FFu) ^ (m << 8) ^ (uint32_t)pEntry->iFirstMesh;
    }
    // Folds the hash to 16 bits, for example 0x12345678 to 0x1234 ^ 0x5678 = 0x444C.
    const uint32_t g = ((h >> 16) ^ h) & 0xFFFF;
    const uint32_t s = m_nShaderIndex & 0xFF;
    const uint32_t P = ((uint32_t)m_nOrderPriority & 15) << 28;
    if (pEntry->pMaterial == nullptr)
    {
        pEntry->nStateKey = P | s << 16 | g;
        return;
    }
    K3DSurfaceAttribute attribute;
    pEntry->pMaterial->GetSurfaceAttribute(&attribute);
    const uint64_t f = attribute.flagsShading;
    const uint32_t a = (uint32_t)(f >> 20) & 3;
    const bool bNoZSoft = ((f >> 32) & 2) != 0;
    if (f & 0x60000)
    {
        // 8 or 4 lies above the largest value of a, which is 3, so these entries come after all
        // others of the same priority. With priority 4, z = 8 and a = 1 the key starts with 0x49.
        // Unless bNoZSoft is set the low 24 bits stay zero, and depth alone orders entries of
        // equal class.
        const uint32_t z = (f & 0x20000) ? 8u : 4u;
        pEntry->nStateKey = P | z << 24 | a << 24 | (bNoZSoft ? (g | s << 16) : 0);
        return;
    }
    // For a above 1 without bNoZSoft the group is a constant 0xFF, so depth decides within one
    // shader index. Otherwise entries are grouped by material first and ordered by depth inside
    // the group.
    pEntry->nStateKey = P | a << 24 | ((a > 1 && !bNoZSoft) ? (s << 16 | 0xFF) : (s << 16 | g));
}

namespace {

// The state key, then the depth key, as one unsigned number.
uint64_t SortKeyOf(const K3DRenderBuffer::PrimitiveEntry *p)
{
    return (uint64_t)p->nStateKey << 32 | p->nDepthKey;
}

// One entry to sort with its two keys packed: the sort then reads one
// array in order instead of every entry record through its pointer.
struct SortItem
{
    uint64_t key;
    K3DRenderBuffer::PrimitiveEntry *pEntry;
};

// The overloads for a packed item and for an entry pointer let the same QuickSort template sort
// either array.
uint64_t SortKeyOf(const SortItem &item)
{
    return item.key;
}

// Quicksort partitioned on the last element.  The median of the first,
// middle and last elements is moved to the last place first, and the range
// is split three ways (below, equal to and above the pivot), so input that
// is already ordered or holds many equal keys (sprites at one depth with one
// material) stays at n log n instead of n^2.  Short ranges are finished by
// insertion.
template <class T> void QuickSort(T *a, int32_t lo, int32_t hi)
{
    while (hi - lo > 16)
    {
        const int32_t mid = lo + (hi - lo) / 2;
        // The first two swaps put the smallest of the three at lo, the third leaves the smaller of
        // the other two at hi, which is the median. Keys 9, 5, 7 become 5, 9, 7, and the pivot is
        // 7.
        if (SortKeyOf(a[mid]) < SortKeyOf(a[lo]))
            std::swap(a[mid], a[lo]);
        if (SortKeyOf(a[hi]) < SortKeyOf(a[lo]))
            std::swap(a[hi], a[lo]);
        if (SortKeyOf(a[mid]) < SortKeyOf(a[hi]))
            std::swap(a[mid], a[hi]);
        const uint64_t pivot = SortKeyOf(a[hi]);
        // Throughout the loop, lo up to lt is below the pivot, lt up to i equals it, i through gt
        // is unread and everything past gt is above it. After a swap with gt, i stays put because
        // the element brought in has not been looked at.
        int32_t lt = lo, i = lo, gt = hi;
        while (i <= gt)
        {
            const uint64_t k = SortKeyOf(a[i]);
            if (k < pivot)
                std::swap(a[lt++], a[i++]);
            else if (k > pivot)
                std::swap(a[i], a[gt--]);
            else
                ++i;
        }
        // The smaller side recursively, the larger in the loop: the depth of
        // the recursion stays logarithmic.
        if (lt - lo < hi - gt)
        {
            QuickSort(a, lo, lt - 1);
            lo = gt + 1;
        }
        else
        {
            QuickSort(a, gt + 1, hi);
            hi = lt - 1;
        }
    }
    // Handles ranges of at most 17 elements and does nothing for an empty one. Equal keys keep
    // their order here, but the swaps above may not, so the sort as a whole is not stable.
    for (int32_t i = lo + 1; i <= hi; ++i)
    {
        T item = a[i];
        const uint64_t k = SortKeyOf(item);
        int32_t j = i - 1;
        for (; j >= lo && SortKeyOf(a[j]) > k; --j)
            a[j + 1] = a[j];
        a[j + 1] = item;
    }
}

} // namespace

void K3DRenderBuffer::SortEntries(PrimitiveEntry **ppEntries, uint32_t nCount)
{
    if (ppEntries == nullptr || nCount < 2)
        return;
    // Two to four entries are sorted by moving the largest to the end each round, which avoids
    // allocating the packed array.
    if (nCount < 5)
    {
        for (uint32_t last = nCount - 1; last > 0; --last)
        {
            uint32_t iMax = 0;
            for (uint32_t i = 1; i <= last; ++i)
                if (SortKeyOf(ppEntries[i]) >= SortKeyOf(ppEntries[iMax]))
                    iMax = i;
            std::swap(ppEntries[iMax], ppEntries[last]);
        }
        return;
    }
    std::vector<SortItem> items;
    try
    {
        items.resize(nCount);
    }
    catch (const std::bad_alloc &)
    {
        // Without room for the packed keys the pointers are sorted in place.
        QuickSort(ppEntries, 0, (int32_t)nCount - 1);
        return;
    }
    for (uint32_t i = 0; i < nCount; ++i)
        items[i] = {SortKeyOf(ppEntries[i]), ppEntries[i]};
    QuickSort(items.data(), 0, (int32_t)nCount - 1);
    for (uint32_t i = 0; i < nCount; ++i)
        ppEntries[i] = items[i].pEntry;
}

// Records a reference to a range of meshes and not their contents: the entry keeps only the
// pointer to pBuffer, while instance matrices and colours are copied. Returns 3 without a source,
// and 1 for an empty range or lack of memory.
int32_t K3DRenderBuffer::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                         int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                         const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    if (pBuffer == nullptr)
        return 3;
    if (nFlags & renderFenceOrder)
        Flush();
    // The range is limited to the source's meshes: a larger end would
    // only grow the sphere over meshes that do not exist.
    const uint32_t nMeshes = pBuffer->GetMeshCount();
    const int32_t iMeshCount = nMeshes > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)nMeshes;
    // A negative end means up to the last mesh: with 5 meshes, first 2 and end -1 select meshes 2
    // to 4.
    if (iEndMesh < 0 || iEndMesh > iMeshCount)
        iEndMesh = iMeshCount;
    // Also refuses a source without meshes, so the sphere below has at least one mesh to start
    // from.
    if (iFirstMesh < 0 || iFirstMesh >= iEndMesh)
        return 1;
    KSystem::KCriticalSectionLock lock(&m_lock);
    auto *pEntry = static_cast<PrimitiveEntry *>(AllocateArray(1, sizeof(PrimitiveEntry)));
    if (pEntry == nullptr)
        return 1;
    new (pEntry) PrimitiveEntry();
    pEntry->typePrimitive = -1;
    pEntry->nFlags = nFlags;
    pEntry->bVisible = 1;
    // Unlike RecordList, a null material stays null here, and SetSortKeys then builds the key
    // without surface attributes.
    pEntry->pMaterial = pMaterial;
    pEntry->pSourceBuffer = pBuffer;
    pEntry->iFirstMesh = iFirstMesh;
    pEntry->iEndMesh = iEndMesh;
    pEntry->nSubMeshSelector = -1;
    pEntry->fpSubMeshDensity = 4.0f;
    pEntry->nInstances = nInstances;
    if (nInstances != 0 && pInstanceMatrices != nullptr)
    {
        if ((pEntry->pInstanceMatrices = static_cast<K4DFloatMatrix *>(AllocateArray(nInstances, 64))) == nullptr)
            return 1;
        std::memcpy(pEntry->pInstanceMatrices, pInstanceMatrices, (size_t)nInstances * 64);
    }
    if (nInstances != 0 && pInstanceColors != nullptr)
    {
        if ((pEntry->pInstanceColors = static_cast<Color3D *>(AllocateArray(nInstances, 8))) == nullptr)
            return 1;
        std::memcpy(pEntry->pInstanceColors, pInstanceColors, (size_t)nInstances * 8);
    }
    FreezeState(pEntry);
    // The sphere of the meshes, grown mesh by mesh.
    MeshInfo info{};
    pBuffer->GetMeshInfoAt(info, (uint32_t)iFirstMesh, 0, 0, 0);
    K3DFloatVector c = info.vCenter;
    float r = info.fpRadius;
    for (int32_t i = iFirstMesh + 1; i < iEndMesh; ++i)
    {
        MeshInfo next{};
        pBuffer->GetMeshInfoAt(next, (uint32_t)i, 0, 0, 0);
        const float dx = next.vCenter.x - c.x, dy = next.vCenter.y - c.y, dz = next.vCenter.z - c.z;
        const float L = std::sqrt(dx * dx + dy * dy + dz * dz);
        // Both spheres are measured along the line between their centres, with c as zero. For r =
        // 1, L = 5 and a next radius of 2 the span is -1 to 7, so the new radius is 4 and the
        // centre moves 3 along the line.
        const float hi = std::fmax(r, L + next.fpRadius), lo = std::fmin(-r, L - next.fpRadius);
        r = (hi - lo) / 2;
        // Concentric spheres give no direction to move in, and dividing by L would fail; the
        // centre stays.
        if (L > 0)
        {
            const float k = ((hi + lo) / 2) / L;
            c = K3DFloatVector(c.x + dx * k, c.y + dy * k, c.z + dz * k);
        }
    }
    K3DVector v(c.x, c.y, c.z);
    if (const TransformationState *pState = pEntry->pTransformation)
        v = K3DVector(v.x + pState->vPosition.x, v.y + pState->vPosition.y, v.z + pState->vPosition.z);
    // Subtracting the radius takes the end of the sphere with the smallest depth value rather than
    // its centre.
    const double depth = m_baseMatrix.m20 * v.x + m_baseMatrix.m21 * v.y + m_baseMatrix.m22 * v.z - r;
    SetSortKeys(pEntry, (float)depth);
    m_entries.push_back(pEntry);
    m_bBoundsValid = false;
    if (nFlags & renderFenceOrder)
        m_nCommitted = (uint32_t)m_entries.size();
    return 0;
}

// Closes the current batch. Only entries added since the last commit are sorted, and only with
// m_bSortOnFlush set; the order of earlier batches is final.
int32_t K3DRenderBuffer::Flush()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    const uint32_t nCount = (uint32_t)m_entries.size();
    if (m_bSortOnFlush && m_nCommitted < nCount)
    {
        // The whole batch is marked, even a single entry that needs no sorting.
        for (uint32_t i = m_nCommitted; i < nCount; ++i)
            m_entries[i]->nFlags |= renderFenceOrder;
        if (nCount - m_nCommitted > 1)
            SortEntries(m_entries.data() + m_nCommitted, nCount - m_nCommitted);
    }
    m_nCommitted = nCount;
    // Told last and still under the lock, when the entries already have their final order.
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnFlushBuffer(this);
    return 0;
}

// The buffer takes ownership and deletes the object in ClearBuffer or the destructor, so the
// caller must neither delete it nor add it twice.
void K3DRenderBuffer::AddTemporaryObject(NSLObject *pObject)
{
    if (pObject == nullptr)
        return;
    KSystem::KCriticalSectionLock lock(&m_lock);
    m_temporaries.push_back(pObject);
}

uint32_t K3DRenderBuffer::GetBufferControlFlags()
{
    return m_nControlFlags;
}

void K3DRenderBuffer::SetBufferControlFlags(uint32_t nFlags)
{
    m_nControlFlags = nFlags;
}

K3DMaterial *K3DRenderBuffer::GetDefaultMaterial()
{
    return m_pDefaultMaterial;
}

void K3DRenderBuffer::AttachDefaultMaterial(K3DMaterial *pMaterial)
{
    // Only the pointer is kept; the destructor does not delete the material.
    m_pDefaultMaterial = pMaterial;
}

bool K3DRenderBuffer::IsEmpty()
{
    // Entries before m_nFirstMesh do not count, so the buffer can be empty while m_entries still
    // holds records.
    return m_nFirstMesh >= m_entries.size();
}

void K3DRenderBuffer::ClearBuffer()
{
    // The count of entries in flight is read under the lock; the idle event
    // is waited on only while some are (a wait on a signalled event is still
    // a call into the system).
    m_lock.Lock();
    while (m_nInFlight != 0)
    {
        // Every level of the lock is released, since a caller may already hold it and the threads
        // finishing entries could otherwise be kept out. The count is tested again afterwards
        // because new entries may have gone in flight before the lock was retaken.
        const int nLevels = m_lock.ReleaseAll();
        m_eventIdle.Wait(-1);
        m_lock.Relock(nLevels);
    }
    ResetPools();
    m_entries.clear();
    m_handedOut.clear();
    m_extendCapacity.clear();
    m_nFirstMesh = 0;
    m_nCommitted = 0;
    // Entry records and small arrays live in this stack, so m_entries must be emptied in the same
    // locked section.
    m_stack.Reset();
    RecycleLargeArrays();
    m_pLastOptionState = nullptr;
    // Temporaries go after the entries have been dropped, so no recorded entry outlives an object
    // it may use.
    for (NSLObject *pObject : m_temporaries)
        delete pObject;
    m_temporaries.clear();
    // The nodes of the transformation stack outlast the clear, but their cached frozen copies must
    // not be reused for new entries, so the next entry has to freeze its state anew.
    for (TransformationNode *pNode = m_pTop; pNode != nullptr; pNode = pNode->pNext)
    {
        pNode->pFrozen = nullptr;
        pNode->pFrozenOptions = nullptr;
        pNode->pFrozenUniforms = nullptr;
        pNode->nFrozenUniforms = 0;
    }
    m_bBoundsValid = false;
    m_pLastVariant = nullptr;
    if (m_pDeviceBuffers != nullptr)
        m_pDeviceBuffers->OnReleaseBuffer(this);
    m_lock.Unlock();
}

void K3DRenderBuffer::SetBufferUnitSize(uint32_t nSize)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    // The block size also sets where AllocateArray switches to large arrays: with blocks of 65536
    // bytes, a vertex array of more than 2048 vertices gets its own.
    m_stack.SetBlockSize(nSize);
}

K3DVertexVariantBuffer *K3DRenderBuffer::NewReferenceVariantBuffer()
{
    return new K3DRenderVariantBuffer(this);
}

} // namespace KovaraGL
