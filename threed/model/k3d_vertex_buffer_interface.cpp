/*
 * Supplies the default behaviour of vertex buffers and the chain of device-side buffers that
 * follow their changes. Many buffer defaults only answer that a feature is absent, while the
 * totals, the bounding box and the view test are worked out from the mesh queries and the bounding
 * sphere of the concrete class. Primitive buffers are allocated here, filled by the caller and
 * then added, which also frees them. Device buffers form a singly linked list in which each one
 * owns the next. A notification enters at one buffer and is passed along link by link, so an
 * override must call the base method for the rest of the chain to hear of it.
 */
#include "threed/model/k3d_vertex_buffer_interface.h"

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/k3d_raw_block.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/model/k3d_material.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DVertexVariantBuffer, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DVertexBufferInterface, KovaraGL::K3DRenderBufferInterface,
                            KovaraGL::K3DVertexVariantBuffer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DVertexDeviceBufferInterface, NSLObject)

namespace KovaraGL {

// Gives the vertices of one primitive, also for strips, so multiplying by the primitive count does
// not give a strip's length: 3 triangles in a strip use 5 vertices, not 9. Kinds not listed count
// as one vertex each.
uint32_t K3DVerticesPerPrimitive(int32_t typePrimitive)
{
    switch (typePrimitive)
    {
    case primitiveLine:
    case primitiveLineStrip:
        return 2;
    case primitiveTriangle:
    case primitiveTriangleStrip:
        return 3;
    default:
        return 1;
    }
}

K3DVertexVariantBuffer::~K3DVertexVariantBuffer() {}

K3DVertexBufferInterface::~K3DVertexBufferInterface() {}

uint32_t K3DVertexBufferInterface::GetBufferControlFlags()
{
    return 0;
}

void K3DVertexBufferInterface::SetBufferControlFlags(uint32_t) {}

// Answers with a shared global material and never null. A change made through this pointer is seen
// by every other user of that material, and attaching another one has no effect in this base
// class.
K3DMaterial *K3DVertexBufferInterface::GetDefaultMaterial()
{
    return &g_defaultMaterials[0];
}

void K3DVertexBufferInterface::AttachDefaultMaterial(K3DMaterial *) {}

// Makes two blocks, one for all vertex arrays and one for the indices. The primitive kind is not
// used, and a count of 0 leaves the matching pointers null without being a failure.
int32_t K3DVertexBufferInterface::AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t, uint32_t nIndices,
                                                          uint32_t nVertices)
{
    // Cleared first, so that after a failure the caller finds no pointers to blocks that were
    // never made or are already freed.
    buffer = PrimitiveBuffer{};
    // The four vertex arrays back to back: 16 + 16 + 8 + 8 bytes a vertex.
    uint8_t *pBlock = static_cast<uint8_t *>(AllocateRawBlock(nVertices, 48));
    if (nVertices != 0 && pBlock == nullptr)
        return 1;
    uint32_t *pIndices = static_cast<uint32_t *>(AllocateRawBlock(nIndices, sizeof(uint32_t)));
    if (nIndices != 0 && pIndices == nullptr)
    {
        nsl_stub_free(pBlock);
        return 1;
    }
    if (pBlock != nullptr)
    {
        // For 100 vertices the block has 4800 bytes, with normals at byte 1600, UVs at 3200 and
        // colours at 4000. FreePrimitiveBuffer relies on pvVertex being the start of the block.
        buffer.pvVertex = reinterpret_cast<K3DFloatVector4 *>(pBlock);
        buffer.pvNormal = reinterpret_cast<K3DFloatVector4 *>(pBlock + 16 * nVertices);
        buffer.pvUVMap = reinterpret_cast<K2DFloatVector *>(pBlock + 32 * nVertices);
        buffer.pColor = reinterpret_cast<Color3D *>(pBlock + 40 * nVertices);
    }
    buffer.pIndexedList = pIndices;
    return 0;
}

// The buffer is used up whether or not the list was added, so the caller must neither use nor free
// it afterwards. AddIndexedPrimitiveList has to be finished with the arrays when it returns,
// because they are released right after it.
int32_t K3DVertexBufferInterface::AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                                     PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    const int32_t nResult =
        AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, buffer.pvVertex, buffer.pvNormal,
                                buffer.pvUVMap, buffer.pColor, buffer.pIndexedList);
    FreePrimitiveBuffer(buffer);
    return nResult;
}

// Freeing pvVertex releases the normals, UVs and colours too, as they lie in the same block. The
// caller must therefore leave that pointer as the allocation set it. The fields are not reset
// here.
int32_t K3DVertexBufferInterface::FreePrimitiveBuffer(PrimitiveBuffer &buffer)
{
    if (buffer.pvVertex != nullptr)
        nsl_stub_free(buffer.pvVertex);
    if (buffer.pIndexedList != nullptr)
        nsl_stub_free(buffer.pIndexedList);
    return 0;
}

// The base class has nothing it could draw, so it reports failure.
int32_t K3DVertexBufferInterface::RenderBufferTo(K3DRenderBufferInterface *, uint32_t, uint32_t, int32_t, int32_t,
                                                 uint32_t, const K4DFloatMatrix *, const Color3D *)
{
    return 1;
}

bool K3DVertexBufferInterface::IsBufferIntoView(K3DRenderContextInterface *pContext, float fpScale, float fpMargin)
{
    // Without a context nothing can be asked: the buffer counts as possibly
    // visible, the answer that never drops geometry.
    if (pContext == nullptr)
        return true;
    K3DFloatVector vCenter;
    const float fpRadius = GetCircumscribedSphere(vCenter);
    // The scale is an addition to the radius, not a factor: a scale of 0 tests the plain sphere.
    // With radius 10, scale 0.5 and margin 2 the tested radius is 1.5 * 10 + 2 = 17.
    return pContext->IsSphereIntoView(K3DVector(vCenter), (static_cast<double>(fpScale) + 1.0) * fpRadius + fpMargin);
}

void K3DVertexBufferInterface::ClearBuffer() {}

void K3DVertexBufferInterface::ReleaseDeviceBuffers() {}

void K3DVertexBufferInterface::SetBufferUnitSize(uint32_t) {}

// Walks every mesh, asking first for the vertex count and then for the positions. Meshes that are
// empty, unreadable or too large to allocate are left out of the box. When no vertex is found the
// answer is false and both corners keep the values the caller gave them.
bool K3DVertexBufferInterface::GetCircumscribedParallelepiped(K3DFloatVector &vMin, K3DFloatVector &vMax)
{
    KSystem::KArray<K3DFloatVector4> positions;
    bool flagAny = false;
    const uint32_t nMeshes = GetMeshCount();
    for (uint32_t i = 0; i < nMeshes; ++i)
    {
        MeshInfo info{};
        if (GetMeshInfoAt(info, i, 0, 0, 0) != 0 || info.countVertex == 0)
            continue;
        const uint32_t nVertices = info.countVertex;
        if (positions.Resize(nVertices) != 0)
            continue;
        // Only the positions are requested; the other array pointers stay null from the
        // initialisation of info.
        info.pvVertex = positions.GetBuffer();
        if (GetMeshInfoAt(info, i, nVertices, 0, 0) != 0 || info.pvVertex == nullptr)
            continue;
        const K3DFloatVector4 *p = positions.GetBuffer();
        for (uint32_t v = 0; v < nVertices; ++v)
        {
            // The first vertex found in any mesh sets both corners, so no artificial start value
            // can end up in the box, for instance when all coordinates are negative.
            if (!flagAny)
            {
                vMin = vMax = K3DFloatVector(p[v].x, p[v].y, p[v].z);
                flagAny = true;
                continue;
            }
            vMin.x = p[v].x < vMin.x ? p[v].x : vMin.x;
            vMin.y = p[v].y < vMin.y ? p[v].y : vMin.y;
            vMin.z = p[v].z < vMin.z ? p[v].z : vMin.z;
            vMax.x = p[v].x > vMax.x ? p[v].x : vMax.x;
            vMax.y = p[v].y > vMax.y ? p[v].y : vMax.y;
            vMax.z = p[v].z > vMax.z ? p[v].z : vMax.z;
        }
    }
    return flagAny;
}

namespace {

// The sum of one count over every mesh whose information can be read.
uint32_t SumOverMeshes(K3DVertexBufferInterface &buffer, uint32_t K3DVertexBufferInterface::MeshInfo::*pCount)
{
    uint32_t nTotal = 0;
    const uint32_t nMeshes = buffer.GetMeshCount();
    for (uint32_t i = 0; i < nMeshes; ++i)
    {
        K3DVertexBufferInterface::MeshInfo info{};
        if (buffer.GetMeshInfoAt(info, i, 0, 0, 0) == 0)
            nTotal += info.*pCount;
    }
    return nTotal;
}

} // namespace

uint32_t K3DVertexBufferInterface::CountOfTotalPolygons()
{
    return SumOverMeshes(*this, &MeshInfo::countPrimitive);
}

uint32_t K3DVertexBufferInterface::CountOfTotalVertices()
{
    return SumOverMeshes(*this, &MeshInfo::countVertex);
}

// Unsupported instancing calls answer -1 here, not the 1 that RenderBufferTo uses, so callers
// should test for non-zero and not for one value.
int32_t K3DVertexBufferInterface::EnableMultiInstancingMode(bool)
{
    return -1;
}

bool K3DVertexBufferInterface::IsMultiInstancingMode()
{
    return false;
}

uint32_t K3DVertexBufferInterface::GetInstanceCount()
{
    return 0;
}

uint32_t K3DVertexBufferInterface::GetInstances(K3DVertexVariantBuffer **, K4DFloatMatrix *, Color3D *, uint32_t,
                                                uint32_t)
{
    return 0;
}

int32_t K3DVertexBufferInterface::ClearAllInstance()
{
    return -1;
}

int32_t K3DVertexBufferInterface::AddInstanceVariant(K3DVertexVariantBuffer *, const K4DFloatMatrix *, const Color3D *)
{
    return -1;
}

// A plain buffer holds its own meshes. A front overrides this to name the buffer behind it, and
// callers can compare the result with the object they asked to tell the two apart.
K3DVertexBufferInterface *K3DVertexBufferInterface::GetRenderVertexBuffer()
{
    return this;
}

// Deleting one device buffer deletes every one behind it in the chain, each destructor calling the
// next. To remove a single one, detach it with UnlinkNextDeviceBuffer first.
K3DVertexDeviceBufferInterface::~K3DVertexDeviceBufferInterface()
{
    delete m_pNext;
}

void K3DVertexDeviceBufferInterface::OnFlushBuffer(K3DVertexBufferInterface *pBuffer)
{
    if (m_pNext != nullptr)
        m_pNext->OnFlushBuffer(pBuffer);
}

void K3DVertexDeviceBufferInterface::OnUpdateMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nFlags,
                                                  uint32_t nIndices, uint32_t nVertices,
                                                  const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                  const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                  const uint32_t *pIndexedList)
{
    // The array pointers are passed on as they came, so each device buffer in the chain reads the
    // same caller data.
    if (m_pNext != nullptr)
        m_pNext->OnUpdateMesh(pBuffer, iMesh, nFlags, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                              pIndexedList);
}

void K3DVertexDeviceBufferInterface::OnUpdateSubIndexList(K3DVertexBufferInterface *pBuffer, uint32_t iMesh,
                                                          uint32_t iSubList, uint32_t nValue, uint32_t nTriangles,
                                                          const uint32_t *pIndexedList)
{
    if (m_pNext != nullptr)
        m_pNext->OnUpdateSubIndexList(pBuffer, iMesh, iSubList, nValue, nTriangles, pIndexedList);
}

void K3DVertexDeviceBufferInterface::OnSetExtendVertexAttribute(K3DVertexBufferInterface *pBuffer, uint32_t iMesh,
                                                                uint32_t nWidth, uint32_t nVertices,
                                                                const uint32_t *pValues)
{
    if (m_pNext != nullptr)
        m_pNext->OnSetExtendVertexAttribute(pBuffer, iMesh, nWidth, nVertices, pValues);
}

void K3DVertexDeviceBufferInterface::OnSetBoneWeightMap(K3DVertexBufferInterface *pBuffer, uint32_t iMesh,
                                                        uint32_t nCount, const float *const *ppWeights)
{
    if (m_pNext != nullptr)
        m_pNext->OnSetBoneWeightMap(pBuffer, iMesh, nCount, ppWeights);
}

void K3DVertexDeviceBufferInterface::OnAllocateMorphing(K3DVertexBufferInterface *pBuffer, uint32_t iMesh,
                                                        uint32_t nTargets)
{
    if (m_pNext != nullptr)
        m_pNext->OnAllocateMorphing(pBuffer, iMesh, nTargets);
}

void K3DVertexDeviceBufferInterface::OnSetMorphingTargetMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh,
                                                             uint32_t iTarget, uint32_t nVertices,
                                                             const K3DFloatVector4 *pvVertex,
                                                             const K3DFloatVector4 *pvNormal,
                                                             const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    if (m_pNext != nullptr)
        m_pNext->OnSetMorphingTargetMesh(pBuffer, iMesh, iTarget, nVertices, pvVertex, pvNormal, pvUVMap, pColor);
}

// Passes on the notice only. No device buffer is deleted or unlinked by it.
void K3DVertexDeviceBufferInterface::OnReleaseBuffer(K3DVertexBufferInterface *pBuffer)
{
    if (m_pNext != nullptr)
        m_pNext->OnReleaseBuffer(pBuffer);
}

// Begins with pFirst itself and returns the first match, so of two buffers with the same key only
// the earlier is found. A null pFirst stands for an empty chain.
K3DVertexDeviceBufferInterface *K3DVertexDeviceBufferInterface::FindDeviceKey(K3DVertexDeviceBufferInterface *pFirst,
                                                                              uint32_t nKey)
{
    for (K3DVertexDeviceBufferInterface *p = pFirst; p != nullptr; p = p->m_pNext)
        if (p->m_nDeviceKey == nKey)
            return p;
    return nullptr;
}

// IsKindOf also accepts derived classes, so a search for a base class returns whichever matching
// buffer comes first in the chain.
K3DVertexDeviceBufferInterface *K3DVertexDeviceBufferInterface::FindClassOf(K3DVertexDeviceBufferInterface *pFirst,
                                                                            const NSLRuntimeClass *pClass)
{
    for (K3DVertexDeviceBufferInterface *p = pFirst; p != nullptr; p = p->m_pNext)
        if (p->IsKindOf(pClass))
            return p;
    return nullptr;
}

// Takes the buffer after this one out of the chain and hands its ownership to the caller. In a
// chain A, B, C a call on A returns B and leaves A, C. It returns null at the end of the chain,
// and the first buffer cannot be removed this way.
K3DVertexDeviceBufferInterface *K3DVertexDeviceBufferInterface::UnlinkNextDeviceBuffer()
{
    K3DVertexDeviceBufferInterface *pNext = m_pNext;
    if (pNext != nullptr)
    {
        m_pNext = pNext->m_pNext;
        // Without this the detached buffer would still own the rest, and deleting it would destroy
        // buffers that are now linked behind this one. The link has to be read by the line above
        // before it is cleared.
        pNext->m_pNext = nullptr;
    }
    return pNext;
}

} // namespace KovaraGL
