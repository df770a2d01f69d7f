// Vertex buffers: persistent geometry as a list of meshes that can be
// filled once, updated in place, deformed by bone matrices and morph
// targets, drawn with instancing and rendered into any render buffer.
//
// K3DVertexBufferInterface is the abstract form: the render-buffer
// operations, then 42 mesh operations in a fixed order (some with defaults
// here), and a second base, K3DVertexVariantBuffer, for the per-draw
// deformation state.  The second base is a separate sub-object with its
// own dispatch table and its own reference list.
//
// K3DVertexDeviceBufferInterface is a node of the chain of device-side
// copies a render buffer keeps; the render buffer announces each change to
// the head of the chain and every node passes it on.
#pragma once

#include "common/kovaragl/k3d_render_buffer_interface.h"

namespace KovaraGL {

class K3DRenderContextInterface;
class K3DVertexDeviceBufferInterface;

// Buffer control flags (Get/SetBufferControlFlags).
enum : uint32_t
{
    bufferAutoMerge = 1,
    bufferKeepDeviceBuffer = 2,
};

// Flags of GetMeshInfoAt's vertex copy.
enum : uint32_t
{
    meshInfoApplyMorphing = 1,
    meshInfoApplyBoneMatrices = 2,
};

// Vertices per primitive of a kind (the unused kind 1 and unknown kinds
// count one).
NSL_EXPORT uint32_t K3DVerticesPerPrimitive(int32_t typePrimitive);

// The per-draw deformation state of a vertex buffer.
class NSL_EXPORT K3DVertexVariantBuffer : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DVertexVariantBuffer)

public:
    K3DVertexVariantBuffer() {}
    virtual ~K3DVertexVariantBuffer();

    // The count must equal the mesh's bone count.
    virtual int32_t SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                                  const K3DFloatVector *pTranslations) = 0;
    // The number copied (the smaller of count and the mesh's bone count);
    // count 0 asks for the bone count; 0 for a mesh that does not exist.
    virtual uint32_t GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                                   K3DFloatVector *pTranslations) = 0;
    virtual int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                           uint32_t nCount) = 0;
    virtual int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) = 0;
    // End mesh -1: to the last.
    virtual int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) = 0;
    virtual bool IsEnabledToRenderMesh(uint32_t iMesh) = 0;
    virtual int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) = 0;
    virtual K3DMaterial *GetMaterialToRenderMesh(uint32_t iMesh) = 0;
};

class NSL_EXPORT K3DVertexBufferInterface : public K3DRenderBufferInterface, public K3DVertexVariantBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DVertexBufferInterface)

public:
    // The four vertex arrays and the index list of a primitive list.
    struct PrimitiveBuffer
    {
        K3DFloatVector4 *pvVertex;
        K3DFloatVector4 *pvNormal;
        K2DFloatVector *pvUVMap;
        Color3D *pColor;
        uint32_t *pIndexedList;
    };

    // What GetMeshInfoAt describes of a mesh, with the caller's
    // destinations (null for an array not wanted).
    struct MeshInfo
    {
        K3DMaterial *pMaterial;
        int32_t typeMesh;
        uint32_t countPrimitive;
        uint32_t countVertex;
        // Left as the caller set it.
        uint32_t nReserved;
        K3DFloatVector vCenter;
        float fpRadius;
        K3DFloatVector4 *pvVertex;
        K3DFloatVector4 *pvNormal;
        K2DFloatVector *pvUVMap;
        Color3D *pColor;
        // Filled for triangle lists only.
        uint32_t *pIndexedList;
        uint32_t *pSubIndexedList[4];
        // Left as the caller set them.
        uint32_t nSubIndexReserved[4];
        // -1 and 4.0 when never set.
        int32_t nSubMeshDensitySelector;
        float fpSubMeshDensityFactor;
        uint32_t nExtendAttributeWidth;
        uint32_t *pExtendAttribute;
    };

    K3DVertexBufferInterface() {}
    virtual ~K3DVertexBufferInterface();

    // 0 by default.
    virtual uint32_t GetBufferControlFlags();
    // Ignored by default.
    virtual void SetBufferControlFlags(uint32_t nFlags);
    // The process-wide default material (the first of g_defaultMaterials).
    virtual K3DMaterial *GetDefaultMaterial();
    virtual void AttachDefaultMaterial(K3DMaterial *pMaterial);
    // One raw block of 48 bytes per vertex holds the four vertex arrays back
    // to back (normals 16n, texture coordinates 32n, colours 40n bytes in);
    // a second block holds the indices (null for no indices).  1 with the
    // five pointers null when a block is above 1 GiB or cannot be had.
    virtual int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                            uint32_t nVertices);
    // AddIndexedPrimitiveList with the buffer's arrays, then frees them; the
    // result of the first.
    virtual int32_t AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                       PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices);
    // Frees both blocks; the caller's pointers stay as they were.
    virtual int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer);
    virtual uint32_t GetMeshCount() = 0;
    // 1 for a mesh that does not exist, 3 when vertices are to be copied and
    // the first is not below the vertex count.
    virtual int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopyVertices, uint32_t iFirstVertex,
                                  uint32_t nFlags) = 0;
    virtual int32_t UpdateIndexedTriangleList(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                              const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                              const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                              const uint32_t *pIndexedList) = 0;
    virtual int32_t UpdateTriangleStrip(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                        const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                        const K2DFloatVector *pvUVMap, const Color3D *pColor) = 0;
    virtual int32_t UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                                               const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                               const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                               const uint32_t *pIndexedList) = 0;
    // Sub-list 0 to 3; the value is passed on to the device copies.
    virtual int32_t UpdateSubIndexedTriangleList(uint32_t iMesh, uint32_t iSubList, uint32_t nValue,
                                                 uint32_t nTriangles, const uint32_t *pIndexedList) = 0;
    // The vertex count must equal the mesh's.
    virtual int32_t SetExtendVertexAttribute(uint32_t iMesh, uint32_t nWidth, uint32_t nVertices,
                                             const uint32_t *pValues) = 0;
    virtual int32_t SetSubMeshDensity(uint32_t iMesh, float fpFactor, int32_t nSelector) = 0;
    // One float weight array per bone, one weight per vertex.
    virtual int32_t SetBoneWeightMap(uint32_t iMesh, uint32_t nCount, const float *const *ppWeights) = 0;
    virtual int32_t SetBoneJointMap(uint32_t iMesh, uint32_t nBones, uint32_t nJoints,
                                    const uint32_t *const *ppJointMaps) = 0;
    virtual int32_t AllocateMorphing(uint32_t iMesh, uint32_t nTargets) = 0;
    virtual int32_t SetMorphingTargetMesh(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                          const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                          const K2DFloatVector *pvUVMap, const Color3D *pColor) = 0;
    virtual int32_t SetMorphingTargetWeight(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                            const float *pWeights) = 0;
    // A new deformation state sized for this buffer's meshes.
    virtual K3DVertexVariantBuffer *CreateVariantBuffer() = 0;
    virtual int32_t UpdateVertexVariant(K3DVertexVariantBuffer *pVariant, int32_t iFirstMesh, int32_t iEndMesh) = 0;
    // A new vertex-buffer object, through its deformation face, that draws
    // this buffer's meshes without owning them.
    virtual K3DVertexVariantBuffer *NewReferenceVariantBuffer() = 0;
    // 1 (failure) by default.
    virtual int32_t RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                                   int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                   const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors);
    // Whether the circumscribed sphere, widened to (scale + 1) x r + margin,
    // may be visible in the context.
    virtual bool IsBufferIntoView(K3DRenderContextInterface *pContext, float fpScale, float fpMargin);
    virtual void ClearBuffer();
    virtual void ReleaseDeviceBuffers();
    virtual void SetBufferUnitSize(uint32_t nSize);
    // The radius; the centre into the destination.
    virtual float GetCircumscribedSphere(K3DFloatVector &vCenter) = 0;
    // True when any mesh has vertices; both corners untouched otherwise.
    virtual bool GetCircumscribedParallelepiped(K3DFloatVector &vMin, K3DFloatVector &vMax);
    virtual uint32_t CountOfTotalPolygons();
    virtual uint32_t CountOfTotalVertices();
    // -1 (not supported) by default.
    virtual int32_t EnableMultiInstancingMode(bool flagEnable);
    virtual bool IsMultiInstancingMode();
    // The instances of a multi-instancing object: their count, and count
    // of them from first on copied into the three arrays (each may be null);
    // the number copied, 0 when they are fewer than first + count.  0 by
    // default.
    virtual uint32_t GetInstanceCount();
    virtual uint32_t GetInstances(K3DVertexVariantBuffer **ppVariants, K4DFloatMatrix *pMatrices, Color3D *pColors,
                                  uint32_t iFirst, uint32_t nCount);
    virtual int32_t ClearAllInstance();
    virtual int32_t AddInstanceVariant(K3DVertexVariantBuffer *pVariant, const K4DFloatMatrix *pMatrix,
                                       const Color3D *pColor);
    // The object that really holds the vertex data: this one by default.
    virtual K3DVertexBufferInterface *GetRenderVertexBuffer();
    // The first node of the device chain with the key, or null.
    virtual K3DVertexDeviceBufferInterface *FindDeviceBuffer(uint32_t nDeviceKey) = 0;
    // The first node of the class or a derived one, or null.
    virtual K3DVertexDeviceBufferInterface *FindDeviceBufferOf(const NSLRuntimeClass *pClass) = 0;
    // The node becomes the head, the old head its successor.
    virtual void AttachDeviceBuffer(K3DVertexDeviceBufferInterface *pDeviceBuffer) = 0;
};

static_assert(sizeof(K3DVertexBufferInterface::PrimitiveBuffer) == 20);

// A device-side copy of a render buffer's meshes, one node of a chain.  A
// node owns its successor.  Each notification does the device's own work
// in a derived class, which then calls this class's version: it passes the
// same call on to the next node.
class NSL_EXPORT K3DVertexDeviceBufferInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DVertexDeviceBufferInterface)

public:
    K3DVertexDeviceBufferInterface() : m_pNext(nullptr), m_nDeviceKey(0) {}
    // Deletes the successor, and so the rest of the chain.
    virtual ~K3DVertexDeviceBufferInterface();
    K3DVertexDeviceBufferInterface(const K3DVertexDeviceBufferInterface &) = delete;
    K3DVertexDeviceBufferInterface &operator=(const K3DVertexDeviceBufferInterface &) = delete;

    virtual void OnFlushBuffer(K3DVertexBufferInterface *pBuffer);
    virtual void OnUpdateMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nFlags, uint32_t nIndices,
                              uint32_t nVertices, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                              const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndexedList);
    virtual void OnUpdateSubIndexList(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t iSubList,
                                      uint32_t nValue, uint32_t nTriangles, const uint32_t *pIndexedList);
    virtual void OnSetExtendVertexAttribute(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nWidth,
                                            uint32_t nVertices, const uint32_t *pValues);
    virtual void OnSetBoneWeightMap(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nCount,
                                    const float *const *ppWeights);
    virtual void OnAllocateMorphing(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nTargets);
    virtual void OnSetMorphingTargetMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t iTarget,
                                         uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                         const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                         const Color3D *pColor);
    virtual void OnReleaseBuffer(K3DVertexBufferInterface *pBuffer);

    // Chain operations.  The finds start at pFirst (which may be null).
    static K3DVertexDeviceBufferInterface *FindDeviceKey(K3DVertexDeviceBufferInterface *pFirst, uint32_t nKey);
    static K3DVertexDeviceBufferInterface *FindClassOf(K3DVertexDeviceBufferInterface *pFirst,
                                                       const NSLRuntimeClass *pClass);
    K3DVertexDeviceBufferInterface *GetNextDeviceBuffer() const { return m_pNext; }
    void SetNextDeviceBuffer(K3DVertexDeviceBufferInterface *pNext) { m_pNext = pNext; }
    // Takes the successor out of the chain (the node after it takes its
    // place) and returns it, without a successor and not deleted.
    K3DVertexDeviceBufferInterface *UnlinkNextDeviceBuffer();
    uint32_t GetDeviceKey() const { return m_nDeviceKey; }
    void SetDeviceKey(uint32_t nKey) { m_nDeviceKey = nKey; }

protected:
    K3DVertexDeviceBufferInterface *m_pNext;
    uint32_t m_nDeviceKey;
};

} // namespace KovaraGL
