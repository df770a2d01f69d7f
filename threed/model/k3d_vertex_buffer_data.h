// K3DVertexBufferData: a growable vertex-data set into which primitive
// lists of one material and one primitive kind are appended, each
// optionally moved by a transformation and recoloured, with its indices
// rebased, so that many small lists can be drawn as one.  The buffered
// render context uses it as its merge batch; vertex buffers and render
// buffers collapse their meshes into one through it.
//
// A list that cannot join the set (another material or kind, another
// extended-attribute width, no positions) answers 1 and changes nothing;
// the caller flushes the set or adds the list directly.  Strips join only
// an empty set: appended to a non-empty one they would be bridged into the
// previous strip.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DVertexBufferInterface;

// The transformation a list is appended under: the first four fields of a
// render buffer's frozen transformation state.
struct K3DVertexTransformation
{
    K3DMatrix matrix;
    K3DVector vPosition;
    Color3D color;
    uint32_t nTransparency;
};

class NSL_EXPORT K3DVertexBufferData
{
public:
    K3DVertexBufferData();
    K3DVertexBufferData(const K3DVertexBufferData &source);
    K3DVertexBufferData &operator=(const K3DVertexBufferData &source);
    ~K3DVertexBufferData();

    // 0 on success or for an empty list, 1 when the list cannot join.
    int32_t Append(K3DMaterial *pMaterial, int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices,
                   uint32_t nExtendWidth, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                   const K2DFloatVector *pvUVMap, const Color3D *pColor, const float *pExtend,
                   const uint32_t *pIndexedList, const K3DVertexTransformation *pTransformation);
    int32_t AppendData(const K3DVertexBufferData &other);
    // Every count 0 and every array emptied; Clear keeps the storage.
    void Clear();
    void Free();
    bool IsEmpty() const { return m_nIndices == 0; }
    uint32_t GetIndexCount() const { return m_nIndices; }
    uint32_t GetVertexCount() const { return m_nVertices; }
    uint32_t GetExtendWidth() const { return m_nExtendWidth; }
    int32_t GetPrimitiveType() const { return m_typePrimitive; }
    K3DMaterial *GetMaterial() const { return m_pMaterial; }
    // The arrays (null while empty).
    const K3DFloatVector4 *GetPositions() const { return Data(m_positions); }
    const K3DFloatVector4 *GetNormals() const { return Data(m_normals); }
    const K2DFloatVector *GetUVMaps() const { return Data(m_uvs); }
    const Color3D *GetColors() const { return Data(m_colors); }
    const float *GetExtendAttributes() const { return Data(m_extend); }
    const uint32_t *GetIndices() const { return Data(m_indices); }

    // The set as one primitive list of the buffer, then its extended
    // attributes on that new mesh; the first non-zero result.
    int32_t AddTo(K3DVertexBufferInterface *pBuffer);
    int32_t AddPrimitiveListTo(K3DVertexBufferInterface *pBuffer);
    // Positions M·p + t, normals M·n, in place.
    void Transform(const K3DFloatMatrix &matrix, const K3DFloatVector &vTranslation);
    // False (both zero) without vertices.
    bool GetBoundingBox(K3DFloatVector &vMin, K3DFloatVector &vMax) const;

    // Appends every mesh of a vertex buffer.  The renderers' own buffers are
    // read entry by entry (with the indices of every indexed kind) through
    // the reader their start-up installs; any other implementation through
    // GetMeshInfoAt, whose index list only triangle lists carry: one of its
    // meshes of another kind whose primitive count does not follow from its
    // vertex count has an index list it cannot copy and ends the walk
    // with 1.
    static int32_t AppendVertexBuffer(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer);

    // The direct reader: 0 or 1 as AppendVertexBuffer, or −1 when the buffer
    // is not one it reads.  Set by the renderers' start-up; null skips it.
    using DirectReader = int32_t (*)(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer);
    static DirectReader SetDirectReader(DirectReader pfnReader);

private:
    template <class T> static const T *Data(const KSystem::KArray<T> &a)
    {
        return a.GetLength() != 0 ? a.GetBuffer() : nullptr;
    }
    static int32_t AppendThroughMeshInfo(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer);

    K3DMaterial *m_pMaterial;
    int32_t m_typePrimitive;
    uint32_t m_nVertices;
    uint32_t m_nExtendWidth;
    uint32_t m_nIndices;
    KSystem::KArray<K3DFloatVector4> m_positions;
    KSystem::KArray<K3DFloatVector4> m_normals;
    KSystem::KArray<K2DFloatVector> m_uvs;
    KSystem::KArray<Color3D> m_colors;
    KSystem::KArray<float> m_extend;
    KSystem::KArray<uint32_t> m_indices;
};

} // namespace KovaraGL
