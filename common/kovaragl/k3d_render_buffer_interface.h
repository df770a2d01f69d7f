// The render-buffer interface: the sink of every piece of 3D geometry.
//
// Render contexts, the recording render buffers and the renderers behind the
// contexts implement it; vertex buffers extend it with their mesh
// operations (k3d_vertex_buffer_interface.h).  It takes shading state, a
// stack of transformations, custom-shader uniforms, optional features and
// lists of primitives.  The operations follow KSystem::KObject's in a fixed
// order: the script machine and the device renderers reach them by their
// position in the dispatch table, so the order below is a contract.
//
// Statuses: 0 success, 1 a missing mesh, a wrong count or an index out of
// range, 3 a parameter block of the wrong size, -1 an operation or optional
// feature the object does not support.
#pragma once

#include "common/kovara/ksys_object.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstddef>
#include <cstdint>

namespace KovaraGL {

class K3DCustomShader;
class K3DMaterial;
class K3DVertexBufferInterface;

// Render flags of the Add* and Update* operations.
enum : uint32_t
{
    renderFenceOrder = 0x0001,
    renderAutoNormal = 0x0100,
    renderAutoColor = 0x0200,
    renderAutoTexAxis = 0x0400,
};

// Primitive kinds; 1 is not used (it counts one vertex per primitive).
enum : int32_t
{
    primitivePoint = 0,
    primitiveLine = 2,
    primitiveLineStrip = 3,
    primitiveTriangle = 4,
    primitiveTriangleStrip = 5,
};

// Optional features of SetOptionalFeature / GetOptionalFeature, with the
// sizes of their parameter blocks (0: none, the parameter carries the value).
enum : int32_t
{
    featureSRGB = 0,
    featureEnvMap = 1,
    featureOffsetBorder = 2,
    featureFaceCulling = 3,
    featureDepthMask = 4,
    featureBlendOperation = 5,
    featureContextSet = 6,
    featureOrderPriority = 7,
    featurePointSize = 8,
    featureLineWidth = 9,
};

enum : uint32_t
{
    featureEnvMapBlockSize = 56,
    featureOffsetBorderBlockSize = 12,
    featureContextSetBlockSize = 56,
    featurePointSizeBlockSize = 4,
    featureLineWidthBlockSize = 4,
    // The block GetOptionalFeature fills for a feature set by its parameter.
    featureValueBlockSize = 4,
};

// Environment-map flags (parameter of featureEnvMap).
enum : uint32_t
{
    envMappingHemisphere = 0,
    envMappingSphere = 1,
    envMappingCube = 2,
    envMappingViewport = 3,
    envMappingTypeMask = 0xFF,
    envMappingRefraction = 0x100,
};

enum : int32_t
{
    faceCullingDefault = 0,
    faceCullingBack = 1,
    faceCullingFront = 2,
    faceCullingNo = 3,
};

enum : int32_t
{
    depthMaskDefault = 0,
    depthMaskEnable = 1,
    depthMaskNoWrite = 2,
    depthMaskNoWriteGT = 3,
    depthMaskNoTest = 4,
};

enum : int32_t
{
    blendDefault = 0,
    blendProductedSrc = 1,
    blendAdd = 2,
    blendUnproductedSrc = 3,
    blendCopy = 4,
    blendDstMasked = 5,
    blendMulColor = 6,
};

// Members of an optional context set that apply.
enum : uint32_t
{
    optionShadingFlag = 0x01,
    optionCustomShader = 0x02,
    optionBorderParam = 0x04,
    optionFaceCulling = 0x08,
    optionDepthMask = 0x10,
    optionBlendOperation = 0x20,
    optionPointSize = 0x40,
    optionLineWidth = 0x80,
    optionContextAll = 0xFF,
};

// Uniform types of SetCustomShaderUniform; data are 32-bit values, matrices
// column after column.
enum : int32_t
{
    uniformInt = 0,
    uniformFloat = 1,
    uniformVector2D = 2,
    uniformVector3D = 3,
    uniformVector4D = 4,
    uniformMatrix2x2 = 5,
    uniformMatrix3x3 = 6,
    uniformMatrix4x4 = 7,
    uniformTexture = 8,
};

// The block of featureOffsetBorder.
struct OffsetBorderParam
{
    uint32_t rgbBorder;
    float fpCoefficient[2];
};
static_assert(sizeof(OffsetBorderParam) == featureOffsetBorderBlockSize);

// The block of featureContextSet: several optional features at once.
struct OptionalContextSet
{
    uint32_t nOptionMask;
    uint64_t nShadingFlags;
    K3DCustomShader *pShader;
    OffsetBorderParam opbBorder;
    int32_t faceCulling;
    int32_t depthMask;
    int32_t blendOp;
    float pointSize;
    float lineWidth;
};
static_assert(sizeof(OptionalContextSet) == featureContextSetBlockSize);
static_assert(offsetof(OptionalContextSet, nShadingFlags) == 8);

class KGLImageObject;

// The block of featureEnvMap: the map's image, its flags (envMapping…) and
// the matrix that turns view directions into map directions.
struct EnvMappingParam
{
    KGLImageObject *pImage;
    uint32_t typeMap;
    K3DFloatMatrix matMap;
};
static_assert(sizeof(EnvMappingParam) == featureEnvMapBlockSize);
static_assert(offsetof(EnvMappingParam, typeMap) == 4);
static_assert(offsetof(EnvMappingParam, matMap) == 8);

class NSL_EXPORT K3DRenderBufferInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderBufferInterface)

public:
    K3DRenderBufferInterface() {}
    virtual ~K3DRenderBufferInterface();

    // Shading flags of a surface, as a low and a high word.
    virtual void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) = 0;
    virtual uint64_t GetShadingFlag() = 0;
    // Null detaches.
    virtual int32_t AttachCustomShader(K3DCustomShader *pShader) = 0;
    virtual K3DCustomShader *GetCustomShader() = 0;
    // Composes with the current transformation; a null colour leaves the
    // colour unchanged; transparency 0 to 256.
    virtual int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                            const Color3D *pColor, int32_t nTransparency) = 0;
    // Replaces the current transformation.
    virtual int32_t SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                            const Color3D *pColor, int32_t nTransparency) = 0;
    // The colour and transparency destinations may be null.
    virtual int32_t GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                            int32_t *pTransparency) = 0;
    virtual int32_t PushTransformation() = 0;
    virtual int32_t PopTransformation() = 0;
    virtual int32_t ResetTransformation() = 0;
    virtual int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                           uint32_t nCount) = 0;
    // Forgets every uniform set so far.
    virtual int32_t ResetCustomShaderUniform() = 0;
    virtual void SetOffsetBorderColor(uint32_t rgbColor) = 0;
    virtual void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) = 0;
    virtual int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize) = 0;
    virtual int32_t GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize) = 0;
    // AddIndexedPrimitiveList with kind 4 and 3 indices per triangle.
    virtual int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                           uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                           const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                           const Color3D *pColor, const uint32_t *pIndexedList) = 0;
    // AddIndexedPrimitiveList with kind 5, triangles + 2 vertices, no index.
    virtual int32_t AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                     const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                     const K2DFloatVector *pvUVMap, const Color3D *pColor) = 0;
    // A null material takes the default material, a null index list none.
    virtual int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                            uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                            const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                            const Color3D *pColor, const uint32_t *pIndexedList) = 0;
    // End mesh -1: to the last; the instance arrays may be null.
    virtual int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                    int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                    const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) = 0;
    virtual int32_t Flush() = 0;
    // The buffer keeps the object until it is cleared or deleted, then
    // deletes it.
    virtual void AddTemporaryObject(NSLObject *pObject) = 0;

    // Uniform shortcuts; each calls SetCustomShaderUniform and returns its
    // result.  The matrix forms rewrite the matrices column after column
    // into a temporary array from the raw allocator, freed before return;
    // they return 1 without a call when the array cannot be had.
    int32_t SetUniformInt(const wchar_t *pwszName, const int32_t *pData, uint32_t nCount);
    int32_t SetUniformFloat(const wchar_t *pwszName, const float *pData, uint32_t nCount);
    int32_t SetUniformVector2(const wchar_t *pwszName, const float *pData, uint32_t nCount);
    int32_t SetUniformVector3(const wchar_t *pwszName, const float *pData, uint32_t nCount);
    int32_t SetUniformVector4(const wchar_t *pwszName, const float *pData, uint32_t nCount);
    int32_t SetUniformMatrices3x3(const wchar_t *pwszName, const K3DFloatMatrix *pMatrices, uint32_t nCount);
    int32_t SetUniformMatrices(const wchar_t *pwszName, const K4DFloatMatrix *pMatrices, uint32_t nCount);
    int32_t SetUniformTexture(const wchar_t *pwszName, int32_t nTexture);
};

} // namespace KovaraGL
