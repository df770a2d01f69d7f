// The records that the render-context and vertex-buffer natives read from
// and write to VM memory, copied field by field little-endian: K3DMatrix
// (72 bytes, nine doubles row by row), K3DVector (24, three doubles),
// colours (8, multiply and add), K4DFloatMatrix (64, sixteen floats); the
// vertex-data arrays (positions and normals 16 bytes a vertex, texture
// coordinates 8, colours 8, indices 4) are handed over in place, each
// translated with its whole extent.  Also the natives both families share:
// the matrix stack and the primitive lists of a render-buffer face.
#pragma once

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/qvxxs/natives/nxs_native_frame.h"

namespace NXSKovara2 {

enum : uint32_t
{
    MatrixBytes = 72,
    VectorBytes = 24,
    ColorBytes = 8,
    FloatMatrixBytes = 64,
    Vertex4Bytes = 16,
    UVBytes = 8,
    IndexBytes = 4,
};

float FloatAt(const uint8_t *p);
void PutFloat(uint8_t *p, float f);
double DoubleAt(const uint8_t *p);
void PutDouble(uint8_t *p, double f);
Address AddressAt(const uint8_t *p);
void PutAddress(uint8_t *p, Address address);

K3DMatrix GetMatrix(const uint8_t *p);
void PutMatrix(uint8_t *p, const K3DMatrix &matrix);
K3DVector GetVector(const uint8_t *p);
void PutVector(uint8_t *p, const K3DVector &vector);
Color3D GetColor(const uint8_t *p);
void PutColor(uint8_t *p, const Color3D &color);
K4DFloatMatrix GetFloatMatrix(const uint8_t *p);
void PutFloatMatrix(uint8_t *p, const K4DFloatMatrix &matrix);

// The four vertex arrays of nVertices vertices at four consecutive slots;
// one that is 0 or does not cover its extent is null.
struct VertexArrays
{
    const K3DFloatVector4 *pvVertex;
    const K3DFloatVector4 *pvNormal;
    const K2DFloatVector *pvUVMap;
    const Color3D *pColor;
};
VertexArrays TranslateVertexArrays(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args, int nFirstSlot,
                                   uint64_t nVertices);
// nCount indices at the address, or null.
const uint32_t *TranslateIndices(NXSKovara2Processor::Context *pContext, Address address, uint64_t nCount);

// The instance matrices (64 bytes each) and colours (8) of nInstances
// instances at slots k and k + 1: 0 passes null; false when a non-zero
// address does not cover its extent.
bool TranslateInstanceArrays(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args, int k,
                             uint32_t nInstances, const K4DFloatMatrix *&pMatrices, const Color3D *&pColors);

// The failure texts of one native of a family.
struct RenderNativeTexts
{
    const wchar_t *pwszThis;
    const wchar_t *pwszPointer;
    const wchar_t *pwszObject;
};

// The material a slot names (0: none, the buffer's default); bFound false
// when a non-zero slot names no material.
NativeObjectRef<KovaraGL::K3DMaterial> MaterialArgument(NXSKovara2Processor::Context *pContext,
                                                        const NativeCallArgs &args, int k, bool &bFound);

// The natives both faces have: AddMatrixTransformation (bSet false) or
// SetMatrixTransformation (true), GetMatrixTransformation, and the three
// primitive lists with a material in slot 1.
const wchar_t *PutMatrixTransformation(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args,
                                       KovaraGL::K3DRenderBufferInterface *pBuffer, bool bSet,
                                       const wchar_t *pwszPointer);
const wchar_t *ReadMatrixTransformation(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args,
                                        KovaraGL::K3DRenderBufferInterface *pBuffer, const wchar_t *pwszPointer);
const wchar_t *AddIndexedTriangles(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args,
                                   KovaraGL::K3DRenderBufferInterface *pBuffer, const RenderNativeTexts &texts);
const wchar_t *AddStrip(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args,
                        KovaraGL::K3DRenderBufferInterface *pBuffer, const RenderNativeTexts &texts);
const wchar_t *AddPrimitives(NXSKovara2Processor::Context *pContext, const NativeCallArgs &args,
                             KovaraGL::K3DRenderBufferInterface *pBuffer, const RenderNativeTexts &texts);

} // namespace NXSKovara2
