// K3DVertexBuffer: the concrete vertex buffer that scripts and the engine
// create.  A thin front over a device-side render vertex buffer (made
// through the device hook) to which it forwards every operation of both
// faces unchanged; it keeps only the temporary objects handed to it.
//
// A front without a render vertex buffer (the hook unset or out of memory,
// or left so by the second constructor or AttachRenderVertexBuffer) answers
// every forwarded operation with its failure value: 1 for a status, null,
// 0 or false otherwise, and does nothing for an operation without result.
//
// No lock: the temporary-object list must not be used from two threads at
// once; the render vertex buffer guards its own state.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

namespace KovaraGL {

class NSL_EXPORT K3DVertexBuffer : public K3DVertexBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DVertexBuffer)

public:
    // Owns a new render vertex buffer of kind 1 (null when none can be made).
    K3DVertexBuffer();
    // Takes the buffer (which may be null); owned: deleted with this object.
    K3DVertexBuffer(K3DVertexBufferInterface *pRenderBuffer, bool flagOwned);
    // Deletes an owned render vertex buffer, then the temporary objects in
    // list order.
    ~K3DVertexBuffer() override;

    // Replaces all meshes by one list of their vertex data (in their
    // recorded coordinates); a mesh that cannot join answers its failure
    // and nothing changes.
    int32_t MergeMeshes();

    // Deletes the current buffer when owned, then takes the new one.
    void AttachRenderVertexBuffer(K3DVertexBufferInterface *pRenderBuffer, bool flagOwned);
    // A new render vertex buffer from the device hook (kind 0 is taken as
    // 1); null when the hook has none or the allocation fails.
    static K3DVertexBufferInterface *CreateRenderVertexBuffer(int32_t nKind);

    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    uint64_t GetShadingFlag() override;
    int32_t AttachCustomShader(K3DCustomShader *pShader) override;
    K3DCustomShader *GetCustomShader() override;
    int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                    int32_t *pTransparency) override;
    int32_t PushTransformation() override;
    int32_t PopTransformation() override;
    int32_t ResetTransformation() override;
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override;
    int32_t ResetCustomShaderUniform() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) override;
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize) override;
    int32_t GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize) override;
    int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                   const uint32_t *pIndexedList) override;
    int32_t AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                             const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    // Passes the source's GetRenderVertexBuffer in place of the source, so
    // the receiver always reads the object that holds the meshes.
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    int32_t Flush() override;
    // Keeps the object in this front's own list.
    void AddTemporaryObject(NSLObject *pObject) override;

    int32_t SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                          const K3DFloatVector *pTranslations) override;
    uint32_t GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                           K3DFloatVector *pTranslations) override;
    int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                   uint32_t nCount) override;
    int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) override;
    int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) override;
    bool IsEnabledToRenderMesh(uint32_t iMesh) override;
    int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) override;
    K3DMaterial *GetMaterialToRenderMesh(uint32_t iMesh) override;

    uint32_t GetBufferControlFlags() override;
    void SetBufferControlFlags(uint32_t nFlags) override;
    K3DMaterial *GetDefaultMaterial() override;
    void AttachDefaultMaterial(K3DMaterial *pMaterial) override;
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices) override;
    int32_t AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, PrimitiveBuffer &buffer,
                               uint32_t nIndices, uint32_t nVertices) override;
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer) override;
    uint32_t GetMeshCount() override;
    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopyVertices, uint32_t iFirstVertex,
                          uint32_t nFlags) override;
    int32_t UpdateIndexedTriangleList(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                      const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                      const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                      const uint32_t *pIndexedList) override;
    int32_t UpdateTriangleStrip(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles, const K3DFloatVector4 *pvVertex,
                                const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                const Color3D *pColor) override;
    int32_t UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                                       const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                       const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                       const uint32_t *pIndexedList) override;
    int32_t UpdateSubIndexedTriangleList(uint32_t iMesh, uint32_t iSubList, uint32_t nValue, uint32_t nTriangles,
                                         const uint32_t *pIndexedList) override;
    int32_t SetExtendVertexAttribute(uint32_t iMesh, uint32_t nWidth, uint32_t nVertices,
                                     const uint32_t *pValues) override;
    int32_t SetSubMeshDensity(uint32_t iMesh, float fpFactor, int32_t nSelector) override;
    int32_t SetBoneWeightMap(uint32_t iMesh, uint32_t nCount, const float *const *ppWeights) override;
    int32_t SetBoneJointMap(uint32_t iMesh, uint32_t nBones, uint32_t nJoints,
                            const uint32_t *const *ppJointMaps) override;
    int32_t AllocateMorphing(uint32_t iMesh, uint32_t nTargets) override;
    int32_t SetMorphingTargetMesh(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                  const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                  const Color3D *pColor) override;
    int32_t SetMorphingTargetWeight(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                    const float *pWeights) override;
    K3DVertexVariantBuffer *CreateVariantBuffer() override;
    int32_t UpdateVertexVariant(K3DVertexVariantBuffer *pVariant, int32_t iFirstMesh, int32_t iEndMesh) override;
    K3DVertexVariantBuffer *NewReferenceVariantBuffer() override;
    int32_t RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                           int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                           const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    bool IsBufferIntoView(K3DRenderContextInterface *pContext, float fpScale, float fpMargin) override;
    // Clears the render vertex buffer (when there is one), then deletes every
    // temporary object in list order and empties the list.
    void ClearBuffer() override;
    void ReleaseDeviceBuffers() override;
    void SetBufferUnitSize(uint32_t nSize) override;
    float GetCircumscribedSphere(K3DFloatVector &vCenter) override;
    bool GetCircumscribedParallelepiped(K3DFloatVector &vMin, K3DFloatVector &vMax) override;
    uint32_t CountOfTotalPolygons() override;
    uint32_t CountOfTotalVertices() override;
    int32_t EnableMultiInstancingMode(bool flagEnable) override;
    bool IsMultiInstancingMode() override;
    uint32_t GetInstanceCount() override;
    uint32_t GetInstances(K3DVertexVariantBuffer **ppVariants, K4DFloatMatrix *pMatrices, Color3D *pColors,
                          uint32_t iFirst, uint32_t nCount) override;
    int32_t ClearAllInstance() override;
    int32_t AddInstanceVariant(K3DVertexVariantBuffer *pVariant, const K4DFloatMatrix *pMatrix,
                               const Color3D *pColor) override;
    // The render vertex buffer (null when there is none).
    K3DVertexBufferInterface *GetRenderVertexBuffer() override;
    K3DVertexDeviceBufferInterface *FindDeviceBuffer(uint32_t nDeviceKey) override;
    K3DVertexDeviceBufferInterface *FindDeviceBufferOf(const NSLRuntimeClass *pClass) override;
    void AttachDeviceBuffer(K3DVertexDeviceBufferInterface *pDeviceBuffer) override;

protected:
    void DeleteTemporaryObjects();

    K3DVertexBufferInterface *m_pRenderBuffer;
    bool m_flagOwned;
    KSystem::KArray<NSLObject *> m_temporaryObjects;
};

} // namespace KovaraGL
