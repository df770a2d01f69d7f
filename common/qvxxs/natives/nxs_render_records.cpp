/*
 * Converts between VM memory and native values for the render natives, and carries out the calls
 * that their two families share. The small readers and writers work on raw bytes through 32-bit
 * little-endian words, and the matrix, vector and colour records are built on them. The shared
 * natives first resolve the material or the addresses in their slots, then call the render buffer
 * and leave its code as the script's result. They return null once the engine was called, whatever
 * its code, and a failure text when a required handle or pointer did not resolve.
 */
#include "common/qvxxs/natives/nxs_render_records.h"

#include "base/nsl_little_endian.h"
#include "threed/model/k3d_material.h"

#include <cstring>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DRenderBufferInterface;
using NXSKovara2Processor::Context;

namespace NXSKovara2 {

float FloatAt(const uint8_t *p)
{
    // The bits pass through an integer and memcpy, which avoids reading a float through a cast
    // pointer: 1.0f is 0x3F800000 and lies in memory as 00 00 80 3F.
    const uint32_t nBits = nsl::GetU32(p);
    float f;
    memcpy(&f, &nBits, 4);
    return f;
}

void PutFloat(uint8_t *p, float f)
{
    uint32_t nBits;
    memcpy(&nBits, &f, 4);
    nsl::PutU32(p, nBits);
}

double DoubleAt(const uint8_t *p)
{
    // The low word comes first. For 1.0 the word at p is 0 and the word at p + 4 is 0x3FF00000.
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t nBits = static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32 | nsl::GetU32(p);
    double f;
    memcpy(&f, &nBits, 8);
    return f;
}

void PutDouble(uint8_t *p, double f)
{
    uint64_t nBits;
    memcpy(&nBits, &f, 8);
    nsl::PutU32(p, static_cast<uint32_t>(nBits));
    nsl::PutU32(p + 4, static_cast<uint32_t>(nBits >> 32));
}

Address AddressAt(const uint8_t *p)
{
    // The offset is the first word and the handle the second; PutAddress must keep the same order.
    return Address{nsl::GetU32(p), nsl::GetU32(p + 4)};
}

void PutAddress(uint8_t *p, Address address)
{
    nsl::PutU32(p, address.nOffset);
    nsl::PutU32(p + 4, address.nHandle);
}

K3DMatrix GetMatrix(const uint8_t *p)
{
    K3DMatrix m;
    // The table fixes the row-by-row order without relying on how K3DMatrix lays out its members.
    // Cell 5 is m12 and is read from byte 40. PutMatrix lists the cells in the same order, and the
    // two must change together.
    double *pCells[9] = {&m.m00, &m.m01, &m.m02, &m.m10, &m.m11, &m.m12, &m.m20, &m.m21, &m.m22};
    for (int i = 0; i < 9; ++i)
        *pCells[i] = DoubleAt(p + 8 * i);
    return m;
}

void PutMatrix(uint8_t *p, const K3DMatrix &m)
{
    const double cells[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (int i = 0; i < 9; ++i)
        PutDouble(p + 8 * i, cells[i]);
}

K3DVector GetVector(const uint8_t *p)
{
    K3DVector v;
    v.x = DoubleAt(p);
    v.y = DoubleAt(p + 8);
    v.z = DoubleAt(p + 16);
    return v;
}

void PutVector(uint8_t *p, const K3DVector &v)
{
    PutDouble(p, v.x);
    PutDouble(p + 8, v.y);
    PutDouble(p + 16, v.z);
}

Color3D GetColor(const uint8_t *p)
{
    Color3D color;
    color.rgbMul = nsl::GetU32(p);
    color.rgbAdd = nsl::GetU32(p + 4);
    return color;
}

void PutColor(uint8_t *p, const Color3D &color)
{
    nsl::PutU32(p, color.rgbMul);
    nsl::PutU32(p + 4, color.rgbAdd);
}

K4DFloatMatrix GetFloatMatrix(const uint8_t *p)
{
    K4DFloatMatrix m;
    // Row is i / 4 and column i % 4, so i = 6 reads byte 24 into m[1][2].
    for (int i = 0; i < 16; ++i)
        m.m[i / 4][i % 4] = FloatAt(p + 4 * i);
    return m;
}

void PutFloatMatrix(uint8_t *p, const K4DFloatMatrix &m)
{
    for (int i = 0; i < 16; ++i)
        PutFloat(p + 4 * i, m.m[i / 4][i % 4]);
}

// Slots run position, normal, texture coordinate, colour. An array that fails to translate is
// simply null here and no error is raised, so what a missing array means is left to the engine
// call that receives it.
VertexArrays TranslateVertexArrays(Context *pContext, const NativeCallArgs &args, int nFirstSlot, uint64_t nVertices)
{
    VertexArrays arrays;
    arrays.pvVertex = static_cast<const K3DFloatVector4 *>(
        TranslateArray(pContext, args.Address(nFirstSlot), nVertices, Vertex4Bytes));
    arrays.pvNormal = static_cast<const K3DFloatVector4 *>(
        TranslateArray(pContext, args.Address(nFirstSlot + 1), nVertices, Vertex4Bytes));
    arrays.pvUVMap =
        static_cast<const K2DFloatVector *>(TranslateArray(pContext, args.Address(nFirstSlot + 2), nVertices, UVBytes));
    arrays.pColor =
        static_cast<const Color3D *>(TranslateArray(pContext, args.Address(nFirstSlot + 3), nVertices, ColorBytes));
    return arrays;
}

const uint32_t *TranslateIndices(Context *pContext, Address address, uint64_t nCount)
{
    return static_cast<const uint32_t *>(TranslateArray(pContext, address, nCount, IndexBytes));
}

bool TranslateInstanceArrays(Context *pContext, const NativeCallArgs &args, int k, uint32_t nInstances,
                             const K4DFloatMatrix *&pMatrices, const Color3D *&pColors)
{
    pMatrices =
        static_cast<const K4DFloatMatrix *>(TranslateArray(pContext, args.Address(k), nInstances, FloatMatrixBytes));
    pColors = static_cast<const Color3D *>(TranslateArray(pContext, args.Address(k + 1), nInstances, ColorBytes));
    // A null pointer alone is ambiguous: it stands for an absent array or for one that could not
    // be translated. The slot settles it, as only a zero slot makes null acceptable.
    return (pMatrices != nullptr || args.Slot(k) == 0) && (pColors != nullptr || args.Slot(k + 1) == 0);
}

NativeObjectRef<K3DMaterial> MaterialArgument(Context *pContext, const NativeCallArgs &args, int k, bool &bFound)
{
    // A zero slot is a success with an empty reference, so callers must test bFound and not the
    // reference itself.
    if (args.Slot(k) == 0)
    {
        bFound = true;
        return NativeObjectRef<K3DMaterial>();
    }
    NativeObjectRef<K3DMaterial> material = LookupObjectArgument<K3DMaterial>(pContext, args.Handle(k));
    bFound = static_cast<bool>(material);
    return material;
}

const wchar_t *PutMatrixTransformation(Context *pContext, const NativeCallArgs &args, K3DRenderBufferInterface *pBuffer,
                                       bool bSet, const wchar_t *pwszPointer)
{
    // Matrix and vector are required, and both are checked before the buffer is touched, so a bad
    // address leaves the matrix stack unchanged.
    const uint8_t *pMatrix = static_cast<const uint8_t *>(TranslateArgument(pContext, args.Address(1), MatrixBytes));
    const uint8_t *pVector = static_cast<const uint8_t *>(TranslateArgument(pContext, args.Address(2), VectorBytes));
    if (pMatrix == nullptr || pVector == nullptr)
        return pwszPointer;
    const K3DMatrix matrix = GetMatrix(pMatrix);
    const K3DVector vector = GetVector(pVector);
    Color3D color;
    // The colour is optional: pColor stays null unless the address in slot 3 translates, and it
    // then points at the local copy, which lives until the engine call returns.
    const Color3D *pColor = nullptr;
    if (const uint8_t *p = static_cast<const uint8_t *>(TranslateArgument(pContext, args.Address(3), ColorBytes)))
    {
        color = GetColor(p);
        pColor = &color;
    }
    const int32_t nTransparency = args.Int32(4);
    SetInt32(pContext, bSet ? pBuffer->SetMatrixTransformation(matrix, vector, pColor, nTransparency)
                            : pBuffer->AddMatrixTransformation(matrix, vector, pColor, nTransparency));
    return nullptr;
}

const wchar_t *ReadMatrixTransformation(Context *pContext, const NativeCallArgs &args,
                                        K3DRenderBufferInterface *pBuffer, const wchar_t *pwszPointer)
{
    uint8_t *pMatrix = static_cast<uint8_t *>(TranslateArgument(pContext, args.Address(1), MatrixBytes));
    uint8_t *pVector = static_cast<uint8_t *>(TranslateArgument(pContext, args.Address(2), VectorBytes));
    if (pMatrix == nullptr || pVector == nullptr)
        return pwszPointer;
    // Colour and transparency are optional outputs. An address that does not translate makes the
    // engine receive null for that value, and the write below is skipped.
    uint8_t *pColorOut = static_cast<uint8_t *>(TranslateArgument(pContext, args.Address(3), ColorBytes));
    uint8_t *pTransparencyOut = static_cast<uint8_t *>(TranslateArgument(pContext, args.Address(4), 4));
    K3DMatrix matrix;
    K3DVector vector;
    Color3D color;
    int32_t nTransparency = 0;
    const int32_t nResult = pBuffer->GetMatrixTransformation(matrix, vector, pColorOut != nullptr ? &color : nullptr,
                                                             pTransparencyOut != nullptr ? &nTransparency : nullptr);
    // The outputs are written whatever nResult says, so a script has to look at the result before
    // it uses them.
    PutMatrix(pMatrix, matrix);
    PutVector(pVector, vector);
    if (pColorOut != nullptr)
        PutColor(pColorOut, color);
    if (pTransparencyOut != nullptr)
        nsl::PutU32(pTransparencyOut, static_cast<uint32_t>(nTransparency));
    SetInt32(pContext, nResult);
    return nullptr;
}

const wchar_t *AddIndexedTriangles(Context *pContext, const NativeCallArgs &args, K3DRenderBufferInterface *pBuffer,
                                   const RenderNativeTexts &texts)
{
    bool bFound;
    // The reference stays in a local so that the material is held until the engine call has
    // returned.
    NativeObjectRef<K3DMaterial> material = MaterialArgument(pContext, args, 1, bFound);
    if (!bFound)
        return texts.pwszObject;
    const uint32_t nTriangles = args.UInt32(3);
    const uint32_t nVertices = args.UInt32(4);
    const VertexArrays arrays = TranslateVertexArrays(pContext, args, 5, nVertices);
    // Three indices a triangle, multiplied in 64 bits: 0x60000000 triangles need 0x120000000
    // indices, which 32 bits would cut to 0x20000000 and so check too small an extent.
    const uint32_t *pIndices = TranslateIndices(pContext, args.Address(9), static_cast<uint64_t>(nTriangles) * 3);
    SetInt32(pContext,
             pBuffer->AddIndexedTriangleList(material.Get(), args.UInt32(2), nTriangles, nVertices, arrays.pvVertex,
                                             arrays.pvNormal, arrays.pvUVMap, arrays.pColor, pIndices));
    return nullptr;
}

const wchar_t *AddStrip(Context *pContext, const NativeCallArgs &args, K3DRenderBufferInterface *pBuffer,
                        const RenderNativeTexts &texts)
{
    bool bFound;
    NativeObjectRef<K3DMaterial> material = MaterialArgument(pContext, args, 1, bFound);
    if (!bFound)
        return texts.pwszObject;
    const uint32_t nTriangles = args.UInt32(3);
    // A strip of n triangles has n + 2 vertices, so 10 triangles need 12. The sum is made in 64
    // bits so that a count near the 32-bit limit cannot wrap to a tiny extent.
    const VertexArrays arrays = TranslateVertexArrays(pContext, args, 4, static_cast<uint64_t>(nTriangles) + 2);
    SetInt32(pContext, pBuffer->AddTriangleStrip(material.Get(), args.UInt32(2), nTriangles, arrays.pvVertex,
                                                 arrays.pvNormal, arrays.pvUVMap, arrays.pColor));
    return nullptr;
}

const wchar_t *AddPrimitives(Context *pContext, const NativeCallArgs &args, K3DRenderBufferInterface *pBuffer,
                             const RenderNativeTexts &texts)
{
    bool bFound;
    NativeObjectRef<K3DMaterial> material = MaterialArgument(pContext, args, 1, bFound);
    if (!bFound)
        return texts.pwszObject;
    // Slot 3 holds the primitive type argument here, which moves the counts and arrays one slot
    // further than in AddIndexedTriangles. The count is already in indices, so it is not
    // multiplied by three.
    const uint32_t nIndices = args.UInt32(4);
    const uint32_t nVertices = args.UInt32(5);
    const VertexArrays arrays = TranslateVertexArrays(pContext, args, 6, nVertices);
    const uint32_t *pIndices = TranslateIndices(pContext, args.Address(10), nIndices);
    SetInt32(pContext, pBuffer->AddIndexedPrimitiveList(material.Get(), args.UInt32(2), args.Int32(3), nIndices,
                                                        nVertices, arrays.pvVertex, arrays.pvNormal, arrays.pvUVMap,
                                                        arrays.pColor, pIndices));
    return nullptr;
}

} // namespace NXSKovara2
