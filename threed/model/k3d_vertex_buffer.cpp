/*
 * Wraps one render vertex buffer, the object that holds the meshes, and offers the same interface
 * by handing calls on to it. The wrapper itself keeps just three things: the pointer, whether it
 * must delete it, and a list of temporary objects that live until the buffer is cleared or the
 * wrapper dies. The pointer may be null, and forwarding methods test it on each call: without a
 * buffer a status is 1, a count, flag word or radius 0, a bool false, a pointer null, and a void
 * call does nothing. MergeMeshes is the exception that does work of its own, by collecting the
 * meshes, clearing and adding them back.
 */
#include "threed/model/k3d_vertex_buffer.h"

#include "threed/model/k3d_vertex_buffer_data.h"

#include "threed/model/k3d_device_hook.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DVertexBuffer, KovaraGL::K3DVertexBufferInterface)

namespace KovaraGL {

// The render buffer comes from the device hook, so the pointer stays null when no hook or no
// creation function is installed. The wrapper is still usable then: its calls give the no-buffer
// answers until AttachRenderVertexBuffer supplies one. Marking a null pointer as owned does no
// harm, since deleting null does nothing.
K3DVertexBuffer::K3DVertexBuffer() : m_pRenderBuffer(CreateRenderVertexBuffer(1)), m_flagOwned(true) {}

// Takes the buffer as given, null included. With flagOwned true the destructor or a later attach
// deletes it, so no other owner may delete it too; with false the caller must keep it alive for as
// long as this wrapper can forward to it.
K3DVertexBuffer::K3DVertexBuffer(K3DVertexBufferInterface *pRenderBuffer, bool flagOwned)
    : m_pRenderBuffer(pRenderBuffer), m_flagOwned(flagOwned)
{}

// The render buffer goes before the temporary objects because draws recorded in it may refer to
// them. The pointer is set to null in between, so that code reached from a temporary object's
// destructor finds no buffer here instead of a deleted one.
K3DVertexBuffer::~K3DVertexBuffer()
{
    if (m_flagOwned)
        delete m_pRenderBuffer;
    m_pRenderBuffer = nullptr;
    DeleteTemporaryObjects();
}

// Replaces the wrapped buffer and the ownership flag together. Nothing is carried over from the
// old buffer: meshes, transformations, shader and flags set through this wrapper stay with it. The
// temporary objects are not touched either, and wait for the next ClearBuffer or the destructor.
// Attaching null with false puts the wrapper in its no-buffer state and deletes the old buffer if
// it was owned.
void K3DVertexBuffer::AttachRenderVertexBuffer(K3DVertexBufferInterface *pRenderBuffer, bool flagOwned)
{
    // The comparison lets the same buffer be attached again just to change the ownership. With an
    // owned buffer A, attaching A with false deletes nothing and leaves A to the caller; attaching
    // B deletes A first. Without the test, the first case would store a pointer to a deleted
    // object.
    if (m_flagOwned && m_pRenderBuffer != pRenderBuffer)
        delete m_pRenderBuffer;
    m_pRenderBuffer = pRenderBuffer;
    m_flagOwned = flagOwned;
}

// Null means that no hook is installed, that the hook has no creation function, or that the
// function itself returned null. The caller becomes responsible for the result; the default
// constructor does this by setting the owned flag.
K3DVertexBufferInterface *K3DVertexBuffer::CreateRenderVertexBuffer(int32_t nKind)
{
    const K3DDeviceHook *pHook = GetDeviceHook();
    if (pHook == nullptr || pHook->m_pfnCreateRenderVertexBuffer == nullptr)
        return nullptr;
    // Kind 0 stands for the default and is passed on as 1, so 0 and 1 ask the hook for the same
    // thing, while 2 goes through as 2. The hook therefore never receives 0 from here.
    return pHook->m_pfnCreateRenderVertexBuffer(nKind == 0 ? 1 : nKind);
}

// Deletes the objects and then empties the list. The emptying matters because ClearBuffer and the
// destructor both come here: pointers left in the list would be deleted a second time. On an empty
// list it does nothing.
void K3DVertexBuffer::DeleteTemporaryObjects()
{
    // In list order; an object's destructor may not add to this list.
    for (uint32_t i = 0; i < m_temporaryObjects.GetLength(); ++i)
        delete m_temporaryObjects.GetBuffer()[i];
    m_temporaryObjects.RemoveAll();
}

// Records another buffer's meshes in this one. The other buffer may be a wrapper like this, so its
// render buffer is looked up first and the wrapped buffer receives that object, not the wrapper.
int32_t K3DVertexBuffer::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                         int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                         const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    if (m_pRenderBuffer == nullptr)
        return 1;
    // Unwraps one level only. A null pBuffer and a wrapper that has no render buffer both give a
    // null source, which is still passed on, so the render buffer decides what the call returns in
    // that case.
    K3DVertexBufferInterface *pSource = pBuffer != nullptr ? pBuffer->GetRenderVertexBuffer() : nullptr;
    return m_pRenderBuffer->AddVertexBuffer(pMaterial, nFlags, pSource, iFirstMesh, iEndMesh, nInstances,
                                            pInstanceMatrices, pInstanceColors);
}

// Hands the object over to this wrapper, which deletes it at the next ClearBuffer or in the
// destructor; the caller must not delete it or use it after that. Null is ignored. Duplicates are
// not looked for, so an object may be added only once between two clears, or it would be deleted
// twice.
void K3DVertexBuffer::AddTemporaryObject(NSLObject *pObject)
{
    if (pObject == nullptr)
        return;
    // Without room in the list the object is not deleted: a draw recorded
    // before may still refer to it, and a leak is the lesser harm.
    (void)m_temporaryObjects.Add(pObject);
}

// Empties the render buffer first and deletes the temporary objects afterwards, so that recorded
// draws are given up before the objects they may refer to. The objects are deleted even when there
// is no render buffer.
void K3DVertexBuffer::ClearBuffer()
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->ClearBuffer();
    DeleteTemporaryObjects();
}

// Gives out the wrapped buffer itself, possibly null, without passing on ownership.
// AddVertexBuffer uses this on its source. A pointer kept by the caller goes stale when an owned
// buffer is replaced or this wrapper is destroyed.
K3DVertexBufferInterface *K3DVertexBuffer::GetRenderVertexBuffer()
{
    return m_pRenderBuffer;
}

void K3DVertexBuffer::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->SetShadingFlag(nFlagsLow, nFlagsHigh);
}

// The setter takes the flags as two 32-bit words and this returns one 64-bit value; the render
// buffer does the joining. A result of 0 can mean that no flag is set or that there is no buffer.
uint64_t K3DVertexBuffer::GetShadingFlag()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetShadingFlag() : 0;
}

int32_t K3DVertexBuffer::AttachCustomShader(K3DCustomShader *pShader)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->AttachCustomShader(pShader) : 1;
}

K3DCustomShader *K3DVertexBuffer::GetCustomShader()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetCustomShader() : nullptr;
}

int32_t K3DVertexBuffer::AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                 const Color3D *pColor, int32_t nTransparency)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->AddMatrixTransformation(matrix, vTranslation, pColor, nTransparency)
               : 1;
}

int32_t K3DVertexBuffer::SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                 const Color3D *pColor, int32_t nTransparency)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency)
               : 1;
}

// When the status is 1 for want of a buffer, the matrix, the translation and the optional outputs
// have not been written, so the caller must test the result before reading them.
int32_t K3DVertexBuffer::GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                                 int32_t *pTransparency)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->GetMatrixTransformation(matrix, vTranslation, pColor, pTransparency)
               : 1;
}

// The saved transformations belong to the render buffer, not to this wrapper. A push and its
// matching pop must therefore reach the same buffer: attaching another one in between sends the
// pop to a buffer that never saw the push.
int32_t K3DVertexBuffer::PushTransformation()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->PushTransformation() : 1;
}

int32_t K3DVertexBuffer::PopTransformation()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->PopTransformation() : 1;
}

int32_t K3DVertexBuffer::ResetTransformation()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->ResetTransformation() : 1;
}

int32_t K3DVertexBuffer::SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                                uint32_t nCount)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetCustomShaderUniform(pwszName, nType, pData, nCount) : 1;
}

int32_t K3DVertexBuffer::ResetCustomShaderUniform()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->ResetCustomShaderUniform() : 1;
}

void K3DVertexBuffer::SetOffsetBorderColor(uint32_t rgbColor)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->SetOffsetBorderColor(rgbColor);
}

void K3DVertexBuffer::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
}

int32_t K3DVertexBuffer::SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetOptionalFeature(nFeature, nParam, pBlock, nBlockSize) : 1;
}

int32_t K3DVertexBuffer::GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetOptionalFeature(nFeature, nParam, pBlock, nBlockSize) : 1;
}

int32_t K3DVertexBuffer::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                const Color3D *pColor, const uint32_t *pIndexedList)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nVertices, pvVertex, pvNormal,
                                                         pvUVMap, pColor, pIndexedList)
               : 1;
}

int32_t K3DVertexBuffer::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                          const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                          const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->AddTriangleStrip(pMaterial, nFlags, nTriangles, pvVertex, pvNormal, pvUVMap, pColor)
               : 1;
}

int32_t K3DVertexBuffer::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                                 uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                 const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                 const Color3D *pColor, const uint32_t *pIndexedList)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices,
                                                          pvVertex, pvNormal, pvUVMap, pColor, pIndexedList)
               : 1;
}

int32_t K3DVertexBuffer::Flush()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->Flush() : 1;
}

int32_t K3DVertexBuffer::SetBoneMatrix(uint32_t iMesh, uint32_t nCount, const K3DFloatMatrix *pRotations,
                                       const K3DFloatVector *pTranslations)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetBoneMatrix(iMesh, nCount, pRotations, pTranslations) : 1;
}

// Unlike SetBoneMatrix, whose 0 is the success status, this returns an unsigned value for which 0
// is the no-buffer answer. The output arrays are left unwritten then.
uint32_t K3DVertexBuffer::GetBoneMatrix(uint32_t iMesh, uint32_t nCount, K3DFloatMatrix *pRotations,
                                        K3DFloatVector *pTranslations)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetBoneMatrix(iMesh, nCount, pRotations, pTranslations) : 0;
}

int32_t K3DVertexBuffer::SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                                uint32_t nCount)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetMorphingApplication(iMesh, pTargets, pWeights, nCount) : 1;
}

int32_t K3DVertexBuffer::GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetMorphingApplication(iMesh, pTarget, pWeight, iEntry) : 1;
}

int32_t K3DVertexBuffer::EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->EnableToRenderMesh(iFirstMesh, iEndMesh, flagEnable) : 1;
}

bool K3DVertexBuffer::IsEnabledToRenderMesh(uint32_t iMesh)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->IsEnabledToRenderMesh(iMesh) : false;
}

int32_t K3DVertexBuffer::SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetMaterialToRenderMesh(iMesh, pMaterial) : 1;
}

K3DMaterial *K3DVertexBuffer::GetMaterialToRenderMesh(uint32_t iMesh)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetMaterialToRenderMesh(iMesh) : nullptr;
}

uint32_t K3DVertexBuffer::GetBufferControlFlags()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetBufferControlFlags() : 0;
}

void K3DVertexBuffer::SetBufferControlFlags(uint32_t nFlags)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->SetBufferControlFlags(nFlags);
}

K3DMaterial *K3DVertexBuffer::GetDefaultMaterial()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetDefaultMaterial() : nullptr;
}

void K3DVertexBuffer::AttachDefaultMaterial(K3DMaterial *pMaterial)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->AttachDefaultMaterial(pMaterial);
}

// Allocating, adding and freeing a primitive buffer are three separate calls that go to whichever
// render buffer is attached at that moment. Keep the same one attached from the allocation until
// the add or free, since another render buffer did not hand out this memory. On the no-buffer
// status the structure is not filled in.
int32_t K3DVertexBuffer::AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                                 uint32_t nVertices)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->AllocatePrimitiveBuffer(buffer, typePrimitive, nIndices, nVertices)
               : 1;
}

int32_t K3DVertexBuffer::AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                            PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->AddPrimitiveBuffer(pMaterial, nFlags, typePrimitive, buffer, nIndices, nVertices)
               : 1;
}

int32_t K3DVertexBuffer::FreePrimitiveBuffer(PrimitiveBuffer &buffer)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->FreePrimitiveBuffer(buffer) : 1;
}

uint32_t K3DVertexBuffer::GetMeshCount()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetMeshCount() : 0;
}

int32_t K3DVertexBuffer::GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopyVertices, uint32_t iFirstVertex,
                                       uint32_t nFlags)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetMeshInfoAt(info, iMesh, nCopyVertices, iFirstVertex, nFlags)
                                      : 1;
}

int32_t K3DVertexBuffer::UpdateIndexedTriangleList(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                                   uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                   const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                   const Color3D *pColor, const uint32_t *pIndexedList)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->UpdateIndexedTriangleList(iMesh, nFlags, nTriangles, nVertices, pvVertex, pvNormal,
                                                            pvUVMap, pColor, pIndexedList)
               : 1;
}

int32_t K3DVertexBuffer::UpdateTriangleStrip(uint32_t iMesh, uint32_t nFlags, uint32_t nTriangles,
                                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                             const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->UpdateTriangleStrip(iMesh, nFlags, nTriangles, pvVertex, pvNormal, pvUVMap, pColor)
               : 1;
}

int32_t K3DVertexBuffer::UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices,
                                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                    const Color3D *pColor, const uint32_t *pIndexedList)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->UpdateIndexedPrimitiveList(iMesh, nFlags, nIndices, nVertices, pvVertex, pvNormal,
                                                             pvUVMap, pColor, pIndexedList)
               : 1;
}

int32_t K3DVertexBuffer::UpdateSubIndexedTriangleList(uint32_t iMesh, uint32_t iSubList, uint32_t nValue,
                                                      uint32_t nTriangles, const uint32_t *pIndexedList)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->UpdateSubIndexedTriangleList(iMesh, iSubList, nValue, nTriangles, pIndexedList)
               : 1;
}

int32_t K3DVertexBuffer::SetExtendVertexAttribute(uint32_t iMesh, uint32_t nWidth, uint32_t nVertices,
                                                  const uint32_t *pValues)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetExtendVertexAttribute(iMesh, nWidth, nVertices, pValues)
                                      : 1;
}

int32_t K3DVertexBuffer::SetSubMeshDensity(uint32_t iMesh, float fpFactor, int32_t nSelector)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetSubMeshDensity(iMesh, fpFactor, nSelector) : 1;
}

int32_t K3DVertexBuffer::SetBoneWeightMap(uint32_t iMesh, uint32_t nCount, const float *const *ppWeights)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetBoneWeightMap(iMesh, nCount, ppWeights) : 1;
}

int32_t K3DVertexBuffer::SetBoneJointMap(uint32_t iMesh, uint32_t nBones, uint32_t nJoints,
                                         const uint32_t *const *ppJointMaps)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetBoneJointMap(iMesh, nBones, nJoints, ppJointMaps) : 1;
}

int32_t K3DVertexBuffer::AllocateMorphing(uint32_t iMesh, uint32_t nTargets)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->AllocateMorphing(iMesh, nTargets) : 1;
}

int32_t K3DVertexBuffer::SetMorphingTargetMesh(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                               const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                               const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->SetMorphingTargetMesh(iMesh, iTarget, nVertices, pvVertex, pvNormal, pvUVMap, pColor)
               : 1;
}

int32_t K3DVertexBuffer::SetMorphingTargetWeight(uint32_t iMesh, uint32_t iTarget, uint32_t nVertices,
                                                 const float *pWeights)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->SetMorphingTargetWeight(iMesh, iTarget, nVertices, pWeights)
                                      : 1;
}

// Null must be expected here, as there is nothing to create a variant from without a render
// buffer.
K3DVertexVariantBuffer *K3DVertexBuffer::CreateVariantBuffer()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->CreateVariantBuffer() : nullptr;
}

int32_t K3DVertexBuffer::UpdateVertexVariant(K3DVertexVariantBuffer *pVariant, int32_t iFirstMesh, int32_t iEndMesh)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->UpdateVertexVariant(pVariant, iFirstMesh, iEndMesh) : 1;
}

K3DVertexVariantBuffer *K3DVertexBuffer::NewReferenceVariantBuffer()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->NewReferenceVariantBuffer() : nullptr;
}

int32_t K3DVertexBuffer::RenderBufferTo(K3DRenderBufferInterface *pTarget, uint32_t nFlagsLow, uint32_t nFlagsHigh,
                                        int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                        const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    return m_pRenderBuffer != nullptr
               ? m_pRenderBuffer->RenderBufferTo(pTarget, nFlagsLow, nFlagsHigh, iFirstMesh, iEndMesh, nInstances,
                                                 pInstanceMatrices, pInstanceColors)
               : 1;
}

bool K3DVertexBuffer::IsBufferIntoView(K3DRenderContextInterface *pContext, float fpScale, float fpMargin)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->IsBufferIntoView(pContext, fpScale, fpMargin) : false;
}

void K3DVertexBuffer::ReleaseDeviceBuffers()
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->ReleaseDeviceBuffers();
}

void K3DVertexBuffer::SetBufferUnitSize(uint32_t nSize)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->SetBufferUnitSize(nSize);
}

// A radius of 0 is also the answer without a buffer, and vCenter is then left as the caller passed
// it. GetCircumscribedParallelepiped reports the same case by returning false, with its two
// corners unwritten.
float K3DVertexBuffer::GetCircumscribedSphere(K3DFloatVector &vCenter)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetCircumscribedSphere(vCenter) : 0;
}

bool K3DVertexBuffer::GetCircumscribedParallelepiped(K3DFloatVector &vMin, K3DFloatVector &vMax)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetCircumscribedParallelepiped(vMin, vMax) : false;
}

uint32_t K3DVertexBuffer::CountOfTotalPolygons()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->CountOfTotalPolygons() : 0;
}

uint32_t K3DVertexBuffer::CountOfTotalVertices()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->CountOfTotalVertices() : 0;
}

int32_t K3DVertexBuffer::EnableMultiInstancingMode(bool flagEnable)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->EnableMultiInstancingMode(flagEnable) : 1;
}

bool K3DVertexBuffer::IsMultiInstancingMode()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->IsMultiInstancingMode() : false;
}

uint32_t K3DVertexBuffer::GetInstanceCount()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetInstanceCount() : 0;
}

uint32_t K3DVertexBuffer::GetInstances(K3DVertexVariantBuffer **ppVariants, K4DFloatMatrix *pMatrices, Color3D *pColors,
                                       uint32_t iFirst, uint32_t nCount)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->GetInstances(ppVariants, pMatrices, pColors, iFirst, nCount)
                                      : 0;
}

int32_t K3DVertexBuffer::ClearAllInstance()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->ClearAllInstance() : 1;
}

int32_t K3DVertexBuffer::AddInstanceVariant(K3DVertexVariantBuffer *pVariant, const K4DFloatMatrix *pMatrix,
                                            const Color3D *pColor)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->AddInstanceVariant(pVariant, pMatrix, pColor) : 1;
}

K3DVertexDeviceBufferInterface *K3DVertexBuffer::FindDeviceBuffer(uint32_t nDeviceKey)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->FindDeviceBuffer(nDeviceKey) : nullptr;
}

K3DVertexDeviceBufferInterface *K3DVertexBuffer::FindDeviceBufferOf(const NSLRuntimeClass *pClass)
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->FindDeviceBufferOf(pClass) : nullptr;
}

// There is no status to tell the caller that nothing was attached: without a render buffer the
// device buffer is neither stored nor deleted here. FindDeviceBuffer returns null in that state as
// well.
void K3DVertexBuffer::AttachDeviceBuffer(K3DVertexDeviceBufferInterface *pDeviceBuffer)
{
    if (m_pRenderBuffer != nullptr)
        m_pRenderBuffer->AttachDeviceBuffer(pDeviceBuffer);
}

// Rebuilds the content from a collected copy: read the meshes into a local set, clear this buffer,
// add the set back. Returns 0 on success, otherwise the status of the step that failed. Temporary
// objects registered earlier are deleted on the way, because the clearing is done by ClearBuffer.
int32_t K3DVertexBuffer::MergeMeshes()
{
    K3DVertexBufferData set;
    // Collecting has to come before the clearing, since this buffer is itself the source. A status
    // other than 0 returns at once, with the clearing not yet done and the temporary objects still
    // alive.
    const int32_t nAppended = K3DVertexBufferData::AppendVertexBuffer(set, this);
    if (nAppended != 0)
        return nAppended;
    ClearBuffer();
    // With nothing collected the cleared buffer is already the right result, so this counts as
    // success and AddTo is not called.
    if (set.IsEmpty())
        return 0;
    return set.AddTo(this);
}

} // namespace KovaraGL
