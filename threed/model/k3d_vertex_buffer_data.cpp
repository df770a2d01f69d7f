// The vertex-data set: appending lists with rebased indices, moved and
// recoloured, and handing the set on as one primitive list.
#include "threed/model/k3d_vertex_buffer_data.h"

#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_vertex_kernels.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace KovaraGL {

namespace {

// One reader serves every set in the process. It is atomic because the install by SetDirectReader
// and the load in AppendVertexBuffer take no lock.
std::atomic<K3DVertexBufferData::DirectReader> s_pfnDirectReader{nullptr};

// In a strip, neighbouring primitives share vertices, so the end of one index run and the start of
// the next would form primitives of their own.
bool IsStrip(int32_t typePrimitive)
{
    return typePrimitive == primitiveLineStrip || typePrimitive == primitiveTriangleStrip;
}

// Grows an array to n elements (new ones zeroed); false when it cannot.
template <class T> bool GrowTo(KSystem::KArray<T> &a, uint64_t n)
{
    // Array lengths are 32-bit, so a larger count is refused before the cast below could cut it
    // down. The array is never shrunk here.
    if (n > 0xFFFFFFFFu)
        return false;
    return a.GetLength() >= n || a.Resize((uint32_t)n) == 0;
}

} // namespace

// The kind 0 set here carries no meaning while the set has no vertices: the first list appended
// overwrites material, kind and extended width.
K3DVertexBufferData::K3DVertexBufferData()
    : m_pMaterial(nullptr), m_typePrimitive(0), m_nVertices(0), m_nExtendWidth(0), m_nIndices(0)
{}

// The material is copied as a pointer only. No set deletes its material, so it has to outlive
// every set that names it.
K3DVertexBufferData::K3DVertexBufferData(const K3DVertexBufferData &source)
    : m_pMaterial(source.m_pMaterial), m_typePrimitive(source.m_typePrimitive), m_nVertices(source.m_nVertices),
      m_nExtendWidth(source.m_nExtendWidth), m_nIndices(source.m_nIndices), m_positions(source.m_positions),
      m_normals(source.m_normals), m_uvs(source.m_uvs), m_colors(source.m_colors), m_extend(source.m_extend),
      m_indices(source.m_indices)
{}

K3DVertexBufferData &K3DVertexBufferData::operator=(const K3DVertexBufferData &source)
{
    if (&source == this)
        return *this;
    m_pMaterial = source.m_pMaterial;
    m_typePrimitive = source.m_typePrimitive;
    m_nVertices = source.m_nVertices;
    m_nExtendWidth = source.m_nExtendWidth;
    m_nIndices = source.m_nIndices;
    m_positions = source.m_positions;
    m_normals = source.m_normals;
    m_uvs = source.m_uvs;
    m_colors = source.m_colors;
    m_extend = source.m_extend;
    m_indices = source.m_indices;
    return *this;
}

K3DVertexBufferData::~K3DVertexBufferData() {}

// The optional arrays must drop to length 0 along with the counts, because Append takes a non-zero
// length as a sign that the set carries normals, UVs or colours. The primitive kind may stay, as
// the next list replaces it.
void K3DVertexBufferData::Clear()
{
    m_pMaterial = nullptr;
    m_nVertices = m_nExtendWidth = m_nIndices = 0;
    m_positions.Resize(0);
    m_normals.Resize(0);
    m_uvs.Resize(0);
    m_colors.Resize(0);
    m_extend.Resize(0);
    m_indices.Resize(0);
}

void K3DVertexBufferData::Free()
{
    Clear();
    m_positions.RemoveAll();
    m_normals.RemoveAll();
    m_uvs.RemoveAll();
    m_colors.RemoveAll();
    m_extend.RemoveAll();
    m_indices.RemoveAll();
}

// Works in three stages: check that the list can join, grow every array, then write. Nothing after
// the growth can fail, which is how a refused list leaves the set's contents as they were.
int32_t K3DVertexBufferData::Append(K3DMaterial *pMaterial, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, uint32_t nExtendWidth, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const float *pExtend, const uint32_t *pIndexedList,
                                    const K3DVertexTransformation *pT)
{
    // Tested ahead of everything else, so an empty list succeeds even with null positions or with
    // a material that could not join.
    if (nVertices == 0)
        return 0;
    // The first free vertex place. New vertex data goes in from here and new indices are shifted
    // by it.
    const uint32_t d = m_nVertices;
    if (pvVertex == nullptr)
        return 1;
    // Materials are compared by address, so two equal but separate materials do not join. A list
    // of width 0 may join a set that has extended attributes and gets zeros for them, but a list
    // with attributes cannot join a set without them.
    if (d > 0)
    {
        // A strip joins only an empty set: its indices would run on from
        // the previous strip's and bridge the two.
        if (pMaterial != m_pMaterial || typePrimitive != m_typePrimitive || IsStrip(typePrimitive) ||
            (nExtendWidth != 0 && nExtendWidth != m_nExtendWidth))
            return 1;
    }
    const uint32_t e = d == 0 ? nExtendWidth : m_nExtendWidth;
    // The sums are made in 64 bits so that a total beyond 32 bits shows up and is refused instead
    // of wrapping to a small number.
    const uint64_t nAll = (uint64_t)d + nVertices;
    // Without an index list nIndices is ignored, and one index per vertex is generated at the end.
    const uint64_t nNewIndices = pIndexedList != nullptr ? nIndices : nVertices;
    const uint32_t t = pT != nullptr ? pT->nTransparency : 0;
    // A colour transform needs vertex colours to live on in the set, as a
    // transparency does.
    const bool bTint =
        pT != nullptr && ((pT->color.rgbMul & 0xFFFFFF) != 0xFFFFFF || (pT->color.rgbAdd & 0xFFFFFF) != 0);
    // Once one list has brought colours, every later list needs them too, so that the colour array
    // stays as long as the vertex array.
    const bool bColors = m_colors.GetLength() != 0 || pColor != nullptr || t != 0 || bTint;

    // Every array is grown first; a failure gives the lengths back.
    const uint32_t nOld[] = {m_positions.GetLength(), m_normals.GetLength(), m_uvs.GetLength(),
                             m_colors.GetLength(),    m_extend.GetLength(),  m_indices.GetLength()};
    // The positions come first for a reason: when that growth succeeds, nAll is known to fit 32
    // bits, and the product nAll * e further down cannot overflow 64 bits.
    bool bGrown = GrowTo(m_positions, nAll) && GrowTo(m_indices, (uint64_t)m_nIndices + nNewIndices);
    // An optional array is grown when this list brings it or the set has it already. Vertices from
    // lists without normals or UVs keep zeros there.
    if (bGrown && (pvNormal != nullptr || m_normals.GetLength() != 0))
        bGrown = GrowTo(m_normals, nAll);
    if (bGrown && (pvUVMap != nullptr || m_uvs.GetLength() != 0))
        bGrown = GrowTo(m_uvs, nAll);
    if (bGrown && bColors)
        bGrown = GrowTo(m_colors, nAll);
    if (bGrown && (e != 0 || m_extend.GetLength() != 0))
        bGrown = GrowTo(m_extend, nAll * e);
    if (!bGrown || nAll > 0xFFFFFFFFu || (uint64_t)m_nIndices + nNewIndices > 0xFFFFFFFFu)
    {
        // The counts have not been touched yet, so restoring the lengths is enough to undo the
        // growth.
        m_positions.Resize(nOld[0]);
        m_normals.Resize(nOld[1]);
        m_uvs.Resize(nOld[2]);
        m_colors.Resize(nOld[3]);
        m_extend.Resize(nOld[4]);
        m_indices.Resize(nOld[5]);
        return 1;
    }
    // The first list decides what may join later. This waits until the growth has succeeded, so a
    // failed first list leaves no trace.
    if (d == 0)
    {
        m_pMaterial = pMaterial;
        m_typePrimitive = typePrimitive;
        m_nExtendWidth = nExtendWidth;
    }

    // The write pointers are taken only after the growth, since a resize may move the storage.
    K3DFloatVector4 *pP = m_positions.GetBuffer() + d;
    std::memcpy(static_cast<void *>(pP), pvVertex, (size_t)nVertices * 16);
    K3DFloatMatrix M;
    K3DFloatVector vT;
    if (pT != nullptr)
    {
        const K3DMatrix &m = pT->matrix;
        M.m00 = (float)m.m00, M.m01 = (float)m.m01, M.m02 = (float)m.m02;
        M.m10 = (float)m.m10, M.m11 = (float)m.m11, M.m12 = (float)m.m12;
        M.m20 = (float)m.m20, M.m21 = (float)m.m21, M.m22 = (float)m.m22;
        vT = K3DFloatVector((float)pT->vPosition.x, (float)pT->vPosition.y, (float)pT->vPosition.z);
        M.TransformVectors(pP, pP, nVertices, vT);
    }
    // The other arrays were grown with zeros, so padding is already there.
    if (pvNormal != nullptr)
    {
        K3DFloatVector4 *pN = m_normals.GetBuffer() + d;
        std::memcpy(static_cast<void *>(pN), pvNormal, (size_t)nVertices * 16);
        // Normals are turned by the same matrix without the translation. They are not
        // renormalised, so a scaling matrix changes their length.
        if (pT != nullptr)
            M.TransformVectors(pN, pN, nVertices, K3DFloatVector());
    }
    if (pvUVMap != nullptr)
        std::memcpy(static_cast<void *>(m_uvs.GetBuffer() + d), pvUVMap, (size_t)nVertices * 8);
    if (bColors)
    {
        Color3D *pC = m_colors.GetBuffer();
        // Zero-grown places before this list take the neutral transform.
        for (uint32_t i = nOld[3]; i < d; ++i)
            pC[i] = Color3D(0xFFFFFFFF, 0);
        pC += d;
        for (uint32_t i = 0; i < nVertices; ++i)
            pC[i] = pColor != nullptr ? pColor[i] : Color3D(0xFFFFFFFF, 0);
        if (pT != nullptr && ((pT->color.rgbMul & 0xFFFFFF) != 0xFFFFFF || (pT->color.rgbAdd & 0xFFFFFF) != 0))
            for (uint32_t i = 0; i < nVertices; ++i)
            {
                // The top byte is set aside because the tint covers the three low channels only.
                // The transparency step below works on that byte.
                uint32_t mul = pC[i].rgbMul & 0xFF000000u;
                for (int shift = 0; shift < 24; shift += 8)
                {
                    const uint32_t m = (pC[i].rgbMul >> shift) & 0xFF, k = (pT->color.rgbMul >> shift) & 0xFF;
                    // Using k + 1 makes a factor of 255 leave the channel unchanged and a factor
                    // of 0 clear it. For m = 200 and k = 127 the result is 200 * 128 >> 8 = 100.
                    mul |= ((m * (k + 1)) >> 8) << shift;
                }
                pC[i].rgbMul = mul;
                pC[i].rgbAdd = pT->color.Apply(pC[i].rgbAdd);
            }
        if (t > 0)
            for (uint32_t i = 0; i < nVertices; ++i)
            {
                // A transparency of 0 is opaque and 256 or more is fully clear. An alpha of 255
                // with t = 64 gives 255 * 192 >> 8 = 191. The test for 256 also keeps the unsigned
                // 256 - t from wrapping.
                const uint32_t a = t >= 256 ? 0 : ((pC[i].rgbMul >> 24) * (256 - t)) >> 8;
                pC[i].rgbMul = (pC[i].rgbMul & 0xFFFFFF) | a << 24;
            }
    }
    // The copy is bytewise, so attribute values that are really integers keep their bits.
    if (e != 0 && pExtend != nullptr && nExtendWidth != 0)
        std::memcpy(m_extend.GetBuffer() + (size_t)d * e, pExtend, (size_t)nVertices * e * 4);
    m_nVertices = (uint32_t)nAll;
    uint32_t *pI = m_indices.GetBuffer() + m_nIndices;
    // With 4 vertices already in the set, index 2 of the new list becomes 6. Each incoming index
    // must be below nVertices, as it is not checked here.
    if (pIndexedList != nullptr)
        for (uint32_t i = 0; i < nIndices; ++i)
            pI[i] = pIndexedList[i] + d;
    else
        for (uint32_t i = 0; i < nVertices; ++i)
            pI[i] = d + i;
    m_nIndices += (uint32_t)nNewIndices;
    return 0;
}

// Passes no transformation, so the data arrives as the other set holds it. Arrays the other set
// lacks are passed as null and padded by Append.
int32_t K3DVertexBufferData::AppendData(const K3DVertexBufferData &other)
{
    return Append(other.m_pMaterial, other.m_typePrimitive, other.m_nIndices, other.m_nVertices, other.m_nExtendWidth,
                  other.GetPositions(), other.GetNormals(), other.GetUVMaps(), other.GetColors(),
                  other.GetExtendAttributes(), other.GetIndices(), nullptr);
}

int32_t K3DVertexBufferData::AddPrimitiveListTo(K3DVertexBufferInterface *pBuffer)
{
    if (pBuffer == nullptr)
        return 3;
    return pBuffer->AddIndexedPrimitiveList(m_pMaterial, 0, m_typePrimitive, m_nIndices, m_nVertices, GetPositions(),
                                            GetNormals(), GetUVMaps(), GetColors(), GetIndices());
}

// If setting the attributes fails, the list itself has already been added to the buffer and stays
// there.
int32_t K3DVertexBufferData::AddTo(K3DVertexBufferInterface *pBuffer)
{
    if (pBuffer == nullptr)
        return 3;
    // The attributes go to the mesh the list becomes, which is mesh 0 only
    // for an empty buffer.
    const uint32_t iMesh = pBuffer->GetMeshCount();
    const int32_t nResult = AddPrimitiveListTo(pBuffer);
    if (nResult != 0 || m_nExtendWidth == 0)
        return nResult;
    return pBuffer->SetExtendVertexAttribute(iMesh, m_nExtendWidth, m_nVertices,
                                             reinterpret_cast<const uint32_t *>(GetExtendAttributes()));
}

void K3DVertexBufferData::Transform(const K3DFloatMatrix &matrix, const K3DFloatVector &vTranslation)
{
    if (m_positions.GetLength() != 0)
        matrix.TransformVectors(m_positions.GetBuffer(), m_positions.GetBuffer(), m_positions.GetLength(),
                                vTranslation);
    if (m_normals.GetLength() != 0)
        matrix.TransformVectors(m_normals.GetBuffer(), m_normals.GetBuffer(), m_normals.GetLength(), K3DFloatVector());
}

// The kernel takes the high corner before the low one, the reverse of this method's parameters.
bool K3DVertexBufferData::GetBoundingBox(K3DFloatVector &vMin, K3DFloatVector &vMax) const
{
    if (m_nVertices == 0)
    {
        vMin = vMax = K3DFloatVector();
        return false;
    }
    K3DFloatVector4 vHigh, vLow;
    k3dGetBoundingBox(vHigh, vLow, m_positions.GetBuffer(), m_nVertices);
    vMin = K3DFloatVector(vLow.x, vLow.y, vLow.z);
    vMax = K3DFloatVector(vHigh.x, vHigh.y, vHigh.z);
    return true;
}

// Hands back the previous reader, so a caller can restore it later.
K3DVertexBufferData::DirectReader K3DVertexBufferData::SetDirectReader(DirectReader pfnReader)
{
    return s_pfnDirectReader.exchange(pfnReader);
}

// The direct reader is tried on the buffer itself, then on the render buffer behind it. Any answer
// of 0 or more is final, even a failure: falling through to the mesh walk could append meshes the
// reader has already added.
int32_t K3DVertexBufferData::AppendVertexBuffer(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer)
{
    if (pBuffer == nullptr)
        return 3;
    if (DirectReader pfnReader = s_pfnDirectReader.load())
    {
        int32_t nResult = pfnReader(set, pBuffer);
        // A buffer that is its own render buffer returns itself here, and asking the reader about
        // it again would give nothing new.
        if (nResult < 0 && pBuffer->GetRenderVertexBuffer() != nullptr && pBuffer->GetRenderVertexBuffer() != pBuffer)
            nResult = pfnReader(set, pBuffer->GetRenderVertexBuffer());
        if (nResult >= 0)
            return nResult;
    }
    return AppendThroughMeshInfo(set, pBuffer);
}

// Each mesh is queried twice, first for its counts and then, with arrays of the right size, for
// its data. A failure part way leaves the meshes appended before it in the set.
int32_t K3DVertexBufferData::AppendThroughMeshInfo(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer)
{
    // Work buffers live across the meshes and grow as needed.
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    std::vector<float> extend;
    const uint32_t nMeshes = pBuffer->GetMeshCount();
    for (uint32_t i = 0; i < nMeshes; ++i)
    {
        K3DVertexBufferInterface::MeshInfo info{};
        // A mesh that cannot be read or has no vertices is passed over and does not end the walk.
        if (pBuffer->GetMeshInfoAt(info, i, 0, 0, 0) != 0 || info.countVertex == 0)
            continue;
        const int32_t kind = info.typeMesh;
        const uint32_t nv = info.countVertex, e = info.nExtendAttributeWidth;
        // Only triangle lists hand out their index list here: another kind
        // whose primitive count does not follow from its vertex count is
        // indexed, and appending it unindexed would change what it draws.
        if (kind != primitiveTriangle)
        {
            const uint32_t nPer = K3DVerticesPerPrimitive(kind);
            // Five vertices make 4 lines in a line strip or 3 triangles in a triangle strip, and
            // six vertices make 3 separate lines. Any other primitive count means that the mesh is
            // indexed.
            const uint32_t nFromVertices = kind == primitiveLineStrip       ? nv - 1
                                           : kind == primitiveTriangleStrip ? nv - 2
                                                                            : nv / nPer;
            if (info.countPrimitive != nFromVertices)
                return 1;
        }
        // Matters for triangle lists only: 12 triangles have 36 indices. The other kinds go to
        // Append without an index list, where this number is ignored.
        const uint64_t ni = (uint64_t)K3DVerticesPerPrimitive(kind) * info.countPrimitive;
        try
        {
            positions.resize(nv);
            normals.resize(nv);
            uvs.resize(nv);
            colors.resize(nv);
            indices.resize(kind == primitiveTriangle ? (size_t)ni : 0);
            extend.resize((size_t)((uint64_t)e * nv));
        }
        catch (const std::bad_alloc &)
        {
            return 1;
        }
        // Set anew for each mesh, because a resize may have moved the vectors. Append later reads
        // the pointers back from info, so an array that GetMeshInfoAt sets to null counts as
        // absent.
        info.pvVertex = positions.data();
        info.pvNormal = normals.data();
        info.pvUVMap = uvs.data();
        info.pColor = colors.data();
        info.pIndexedList = indices.empty() ? nullptr : indices.data();
        info.pExtendAttribute = e != 0 ? reinterpret_cast<uint32_t *>(extend.data()) : nullptr;
        if (pBuffer->GetMeshInfoAt(info, i, nv, 0, 0) != 0)
            continue;
        // If the set was empty, the first mesh fixes material and kind, and a later mesh that
        // differs ends the walk with 1.
        const int32_t nResult =
            set.Append(info.pMaterial, kind, (uint32_t)ni, nv, info.pExtendAttribute ? e : 0, info.pvVertex,
                       info.pvNormal, info.pvUVMap, info.pColor, reinterpret_cast<const float *>(info.pExtendAttribute),
                       info.pIndexedList, nullptr);
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

} // namespace KovaraGL
