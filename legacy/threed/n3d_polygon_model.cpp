// The legacy polygon model: tables, primitives, references and surfaces.
// The model file's reading and writing is in n3d_polygon_model_file.cpp.
#include "legacy/threed/n3d_polygon_model.h"

#include "base/nsl_heap.h"
#include "kernels/ngl_vector_math.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

// Keeps a polygon model's vertex and normal tables, its list of variable-length primitive blocks
// and its surface attributes. Each table has a rest copy and a current copy: transforms read the
// rest copy and write the current one, and the commit methods copy edits back. A primitive block
// names its vertices and normals either by index or by pointer into the current tables, and two
// converters switch between these forms. GetLayout works out a block's length from its header
// words and serves both the size queries and the conversion to pointers. Resizing a current table
// can move it, so primitives should be in index form while that happens.
NSL_IMPLEMENT_RUNTIME_CLASS(N3DPolygonModel, NSLObject)

namespace {

// A table of n 16-byte records, grown or shrunk keeping its contents; the
// new table, or null (the old one then stays).
K3DFloatVector4 *ResizeTable(K3DFloatVector4 *pTable, uint32_t n, bool &bOk)
{
    // Null is also the proper result for n = 0, so success is reported through bOk and not by the
    // pointer.
    bOk = true;
    if (n == 0)
    {
        if (pTable != nullptr)
            nslHeapFree(nullptr, pTable, 0);
        return nullptr;
    }
    // The product is taken in 64 bits: n = 0x10000000 would wrap to 0 bytes in 32. The largest
    // accepted n is 0x7FFFFFF.
    if (uint64_t(n) * 16 > 0x7FFFFFF0u)
    {
        bOk = false;
        return pTable;
    }
    void *p = pTable != nullptr ? nslHeapReallocate(nullptr, pTable, n * 16u, 0) : nslHeapAllocate(nullptr, n * 16u, 1);
    if (p == nullptr)
    {
        bOk = false;
        // Handing back the old table lets callers assign the result without a check and still keep
        // their data.
        return pTable;
    }
    return static_cast<K3DFloatVector4 *>(p);
}

// Reads the 32-bit word i of a block, at byte offset 4 * i.
uint32_t Word(const void *p, uint32_t i)
{
    return N3DLoadWord(p, 4 * i);
}

// Where the fields of a primitive lie, by type; false for an undefined one.
struct Layout
{
    uint64_t size;       // the block length
    uint64_t faceOffset; // a mesh's face block
};

// nBytes bounds what may be read; callers with a block in memory pass UINT64_MAX. Types up to 7
// are tested before the mesh bit, and 10 and 256 do not contain that bit, so the branches cannot
// overlap. A polygon with count 4 and no extra length gives 16 + 64 = 80.
bool GetLayout(const uint8_t *p, uint64_t nBytes, Layout &layout)
{
    if (nBytes < 16)
        return false;
    const uint32_t type = Word(p, 0), count = Word(p, 2), extra = Word(p, 3);
    layout.faceOffset = 0;
    if (type <= 7)
        layout.size = 16 + 16 * uint64_t(count);
    else if ((type & N3D_PRIMITIVE_MESH_BIT) != 0)
    {
        // The faces follow the 16-byte header, two base words and 8 bytes per vertex: count 3 puts
        // them at 48.
        layout.faceOffset = 24 + 8 * uint64_t(count);
        if (extra == 0)
        {
            // The face-block length word is read only inside the record.
            if (layout.faceOffset + 4 > nBytes)
                return false;
            layout.size = layout.faceOffset + Word(p + layout.faceOffset, 0);
        }
        else
            layout.size = 0;
    }
    else if (type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
        layout.size = 36;
    else if (type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
        layout.size = 44;
    else
        return false;
    // A nonzero extra length overrides the computed size for each defined type, so the result may
    // be smaller than the body needs. ReferencesToPointers therefore checks the size again.
    if (extra != 0)
        layout.size = uint64_t(extra) + 16;
    return true;
}

} // namespace

N3DPolygonModel::N3DPolygonModel()
    : m_nVertexCount(0), m_pRestVertexes(nullptr), m_pVertexes(nullptr), m_nNormalCount(0), m_pRestNormals(nullptr),
      m_pNormals(nullptr), m_pAuxVectors(nullptr)
{}

N3DPolygonModel::~N3DPolygonModel()
{
    // A virtual call in a destructor runs this class's version, so a derived class must release
    // its own data in its own destructor.
    DeleteAll();
}

// The blocks are raw heap memory and must be freed here before the list forgets them. Null slots
// are allowed and skipped.
void N3DPolygonModel::DeletePrimitives()
{
    for (uint32_t i = 0; i < m_ptrPrimitives.GetSize(); ++i)
        if (m_ptrPrimitives.GetAt(i) != nullptr)
            nslHeapFree(nullptr, m_ptrPrimitives.GetAt(i), 0);
    m_ptrPrimitives.RemoveAll();
}

// Pointers and counts are reset together, so the model is empty but usable again and a second call
// frees nothing twice.
void N3DPolygonModel::DeleteAll()
{
    DeletePrimitives();
    m_libTexture.RemoveAll();
    m_libSurface.RemoveAll();
    for (K3DFloatVector4 **pp : {&m_pRestVertexes, &m_pVertexes, &m_pRestNormals, &m_pNormals, &m_pAuxVectors})
    {
        if (*pp != nullptr)
            nslHeapFree(nullptr, *pp, 0);
        *pp = nullptr;
    }
    m_nVertexCount = 0;
    m_nNormalCount = 0;
}

bool N3DPolygonModel::ResizePair(K3DFloatVector4 *&pRest, K3DFloatVector4 *&pCurrent, uint32_t &nCount, uint32_t n)
{
    bool bRest, bCurrent;
    // Each result is stored at once because reallocation may have moved the table, even if the
    // other one then fails.
    pRest = ResizeTable(pRest, n, bRest);
    pCurrent = ResizeTable(pCurrent, n, bCurrent);
    if (!bRest || !bCurrent)
        return false;
    // The count changes only after both tables succeeded, so after a failed growth it still covers
    // just the records both tables have.
    nCount = n;
    return true;
}

bool N3DPolygonModel::SetVertexCount(uint32_t n)
{
    return ResizePair(m_pRestVertexes, m_pVertexes, m_nVertexCount, n);
}

bool N3DPolygonModel::SetNormalCount(uint32_t n)
{
    return ResizePair(m_pRestNormals, m_pNormals, m_nNormalCount, n);
}

void N3DPolygonModel::TransformFromRest(const float *pMatrix, const float *pTranslation)
{
    if (m_nVertexCount != 0 && m_pVertexes != nullptr)
        g_nglVectorMath.TransformVectors(pMatrix, &m_pVertexes->x, &m_pRestVertexes->x, pTranslation,
                                         int32_t(m_nVertexCount));
    // Normals are directions, so they get the matrix but a null translation.
    if (m_nNormalCount != 0 && m_pNormals != nullptr)
        g_nglVectorMath.TransformVectors(pMatrix, &m_pNormals->x, &m_pRestNormals->x, nullptr, int32_t(m_nNormalCount));
}

// This table has no partner and no stored count; the caller must remember n.
bool N3DPolygonModel::SetAuxVectorCount(uint32_t n)
{
    bool bOk;
    m_pAuxVectors = ResizeTable(m_pAuxVectors, n, bOk);
    return bOk;
}

// The range is copied whole or not at all, never clipped: with 10 vertices, first 8 and count 3
// copies nothing. The 64-bit sum keeps a huge count from wrapping past the test.
void N3DPolygonModel::CommitVertexes(uint32_t nFirst, uint32_t nCount)
{
    if (nFirst < m_nVertexCount && uint64_t(nFirst) + nCount <= m_nVertexCount)
        std::memcpy(m_pRestVertexes + nFirst, m_pVertexes + nFirst, size_t(nCount) * 16);
}

void N3DPolygonModel::CommitNormals(uint32_t nFirst, uint32_t nCount)
{
    if (nFirst < m_nNormalCount && uint64_t(nFirst) + nCount <= m_nNormalCount)
        std::memcpy(m_pRestNormals + nFirst, m_pNormals + nFirst, size_t(nCount) * 16);
}

// On a result of 1 the outputs are left unwritten.
int32_t N3DPolygonModel::GetRestBounds(K3DFloatVector4 *pMax, K3DFloatVector4 *pMin) const
{
    if (m_pRestVertexes == nullptr)
        return 1;
    g_nglVectorMath.VectorsMaximum(&pMax->x, &m_pRestVertexes->x, int32_t(m_nVertexCount));
    g_nglVectorMath.VectorsMinimum(&pMin->x, &m_pRestVertexes->x, int32_t(m_nVertexCount));
    return 0;
}

int32_t N3DPolygonModel::GetCurrentBounds(K3DFloatVector4 *pMax, K3DFloatVector4 *pMin) const
{
    if (m_pVertexes == nullptr)
        return 1;
    g_nglVectorMath.VectorsMaximum(&pMax->x, &m_pVertexes->x, int32_t(m_nVertexCount));
    g_nglVectorMath.VectorsMinimum(&pMin->x, &m_pVertexes->x, int32_t(m_nVertexCount));
    return 0;
}

uint32_t N3DPolygonModel::PrimitiveSize(const void *pPrimitive)
{
    Layout layout;
    // A length that does not fit 32 bits also gives 0, as for a polygon with count 0x10000000 and
    // no extra length.
    if (!GetLayout(static_cast<const uint8_t *>(pPrimitive), UINT64_MAX, layout) || layout.size > UINT32_MAX)
        return 0;
    return uint32_t(layout.size);
}

uint64_t N3DPolygonModel::PrimitiveRecordSize(const uint8_t *pRecord, uint64_t nBytes)
{
    Layout layout;
    return GetLayout(pRecord, nBytes, layout) ? layout.size : 0;
}

// Works in two passes over a list of word positions: the first checks each listed index against
// its table, the second replaces it with an address. The surface word and a sprite's texture word
// are not touched.
int32_t N3DPolygonModel::ReferencesToPointers(void *pPrimitive) const
{
    uint8_t *p = static_cast<uint8_t *>(pPrimitive);
    Layout layout;
    if (!GetLayout(p, UINT64_MAX, layout))
        return 1;
    const uint32_t type = Word(p, 0), count = Word(p, 2);
    const bool bNormals = (type & N3D_PRIMITIVE_HAS_NORMALS) != 0;
    // Every reference is checked before any is converted, so a refused
    // primitive keeps its numbers.
    const auto inVertexes = [this](uint64_t r) { return r < m_nVertexCount; };
    const auto inNormals = [this](uint64_t r) { return r < m_nNormalCount; };
    std::vector<std::pair<uint32_t, bool>> fields; // word index, normal table
    if (type <= 7)
    {
        // Fails when the extra length is too short for the entries: count 4 needs 80 bytes, but an
        // extra length of 16 gives only 32.
        if (16 + 16 * uint64_t(count) > layout.size)
            return 1;
        for (uint32_t i = 0; i < count; ++i)
        {
            // Entry i has its vertex in word 4 + 4i and its normal in the next, so entry 2 uses
            // words 12 and 13. The entry's last two words are not references.
            fields.push_back({4 + 4 * i, false});
            if (bNormals)
                fields.push_back({5 + 4 * i, true});
        }
    }
    else if ((type & N3D_PRIMITIVE_MESH_BIT) != 0)
    {
        // The face block: its length, the face count, then the faces, all
        // inside the block; the corners index from the bases.
        const uint64_t offset = layout.faceOffset;
        if (offset + 8 > layout.size)
            return 1;
        const uint64_t blockBytes = Word(p + offset, 0);
        // The block length counts its own word and the face count, hence the minimum of 8.
        if (blockBytes < 8 || offset + blockBytes > layout.size)
            return 1;
        const uint32_t vertexBase = Word(p, 4), normalBase = Word(p, 5);
        // With the whole span base to base + count inside the table, a corner below count is a
        // valid vertex too.
        if (uint64_t(vertexBase) + count > m_nVertexCount ||
            (bNormals && uint64_t(normalBase) + count > m_nNormalCount))
            return 1;
        const uint64_t end = offset + blockBytes;
        uint64_t at = offset + 8;
        const uint32_t faces = Word(p + offset, 1);
        // The face count needs no limit of its own: each face takes at least 4 bytes, so the walk
        // stops at the block's end. A triangle takes 16.
        for (uint32_t f = 0; f < faces; ++f)
        {
            if (at + 4 > end)
                return 1;
            const uint32_t corners = Word(p + at, 0);
            if (at + 4 + 4 * uint64_t(corners) > end)
                return 1;
            for (uint32_t c = 0; c < corners; ++c)
                if (Word(p + at + 4, c) >= count)
                    return 1;
            at += 4 + 4 * uint64_t(corners);
        }
        // Only the bases are converted; the corners stay relative to them.
        fields.push_back({4, false});
        if (bNormals)
            fields.push_back({5, true});
    }
    else if (type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
    {
        if (layout.size < 36)
            return 1;
        // Sprites refer to normals whatever the normals bit says.
        fields = {{4, false}, {5, true}, {6, true}};
    }
    else
    {
        if (layout.size < 44)
            return 1;
        fields = {{4, false}, {5, true}};
    }
    // The test is strict, so a mesh with count 0 whose base equals the table size is refused here
    // although it passed the span test.
    for (const auto &field : fields)
        if (!(field.second ? inNormals(Word(p, field.first)) : inVertexes(Word(p, field.first))))
            return 1;
    for (const auto &field : fields)
    {
        const K3DFloatVector4 *pTable = field.second ? m_pNormals : m_pVertexes;
        // Stores the address in one 32-bit word, the pointer size the block layouts rely on. With
        // a table at 0x1000, index 3 becomes 0x1030.
        N3DStoreWord(p, 4 * field.first, uint32_t(reinterpret_cast<uintptr_t>(pTable + Word(p, field.first))));
    }
    return 0;
}

// Undoes the conversion by subtracting the table start and dividing by 16: 0x1030 in a table at
// 0x1000 gives 3. Nothing is range-checked, so the block must be in pointer form and the current
// tables must not have moved since it was converted.
int32_t N3DPolygonModel::PointersToReferences(void *pPrimitive) const
{
    uint8_t *p = static_cast<uint8_t *>(pPrimitive);
    const uint32_t type = Word(p, 0), count = Word(p, 2);
    const bool bNormals = (type & N3D_PRIMITIVE_HAS_NORMALS) != 0;
    const auto convert = [p](uint32_t word, const K3DFloatVector4 *pTable) {
        const uintptr_t value = Word(p, word);
        N3DStoreWord(p, 4 * word, uint32_t((value - reinterpret_cast<uintptr_t>(pTable)) / 16));
    };
    if (type <= 7)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            convert(4 + 4 * i, m_pVertexes);
            if (bNormals)
                convert(5 + 4 * i, m_pNormals);
        }
    }
    else if ((type & N3D_PRIMITIVE_MESH_BIT) != 0)
    {
        convert(4, m_pVertexes);
        if (bNormals)
            convert(5, m_pNormals);
    }
    else if (type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
    {
        convert(4, m_pVertexes);
        convert(5, m_pNormals);
        convert(6, m_pNormals);
    }
    else if (type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
    {
        convert(4, m_pVertexes);
        convert(5, m_pNormals);
    }
    else
        return 1;
    return 0;
}

// Goes on after a refusal, so 1 means that at least one primitive kept its numbers while the
// others were converted. Running it twice would treat addresses as indices.
int32_t N3DPolygonModel::AllReferencesToPointers()
{
    int32_t result = 0;
    for (uint32_t i = 0; i < m_ptrPrimitives.GetSize(); ++i)
        if (m_ptrPrimitives.GetAt(i) != nullptr && ReferencesToPointers(m_ptrPrimitives.GetAt(i)) != 0)
            result = 1;
    return result;
}

int32_t N3DPolygonModel::AllPointersToReferences()
{
    int32_t result = 0;
    for (uint32_t i = 0; i < m_ptrPrimitives.GetSize(); ++i)
        if (m_ptrPrimitives.GetAt(i) != nullptr && PointersToReferences(m_ptrPrimitives.GetAt(i)) != 0)
            result = 1;
    return result;
}

// Copies nBytes as given without comparing them with the header's own length. The list owns the
// copy, which DeletePrimitives frees.
void *N3DPolygonModel::AppendPrimitive(const void *pPrimitive, uint32_t nBytes)
{
    if (pPrimitive == nullptr || nBytes < 16)
        return nullptr;
    void *pBlock = nslHeapAllocate(nullptr, nBytes, 0);
    if (pBlock == nullptr)
        return nullptr;
    std::memcpy(pBlock, pPrimitive, nBytes);
    // A negative result means the list did not take the block, so it is freed here.
    if (m_ptrPrimitives.Add(static_cast<N3D_PRIMITIVE_POLYGON *>(pBlock)) < 0)
    {
        nslHeapFree(nullptr, pBlock, 0);
        return nullptr;
    }
    return pBlock;
}

N3D_SURFACE_ATTRIBUTE *N3DPolygonModel::AddSurfaceAttribute(uint32_t nColor, uint32_t nWord3, uint32_t nFlags,
                                                            uint32_t nWord12, uint32_t nWord13, uint32_t nWord14,
                                                            uint32_t nWord15, uint32_t nWord16, uint32_t nWord17,
                                                            uint32_t nWord20, float fWord21)
{
    N3D_SURFACE_ATTRIBUTE *pAttribute = new (std::nothrow) N3D_SURFACE_ATTRIBUTE{};
    if (pAttribute == nullptr)
        return nullptr;
    uint8_t *p = reinterpret_cast<uint8_t *>(pAttribute);
    // The textured bit is masked out because no image is set here; AddTexturedSurfaceAttribute
    // sets it together with the image.
    N3DStoreWord(p, 0, nFlags & ~uint32_t(N3D_SURFACE_TEXTURED));
    N3DStoreWord(p, 8, nColor);
    N3DStoreWord(p, 12, nWord3);
    const uint32_t words[6] = {nWord12, nWord13, nWord14, nWord15, nWord16, nWord17};
    // Words 12 to 17 lie at bytes 48 to 68.
    for (uint32_t i = 0; i < 6; ++i)
        N3DStoreWord(p, 48 + 4 * i, words[i]);
    N3DStoreWord(p, 80, nWord20);
    pAttribute->refraction = fWord21;
    return m_libSurface.AddSurface(pAttribute, m_libSurface.MakeNewName()) >= 0 ? pAttribute : nullptr;
}

N3D_SURFACE_ATTRIBUTE *N3DPolygonModel::AddTexturedSurfaceAttribute(NGL_IMAGE_INFO *pTexture, uint32_t nFlags,
                                                                    uint32_t nWord12, uint32_t nWord13,
                                                                    uint32_t nWord14, uint32_t nWord15,
                                                                    uint32_t nWord16, uint32_t nWord17,
                                                                    uint32_t nWord20, float fWord21)
{
    N3D_SURFACE_ATTRIBUTE *pAttribute = AddSurfaceAttribute(0xFFFFFF, 0, nFlags, nWord12, nWord13, nWord14, nWord15,
                                                            nWord16, nWord17, nWord20, fWord21);
    if (pAttribute == nullptr)
        return nullptr;
    pAttribute->flags |= N3D_SURFACE_TEXTURED;
    // Both texture fields start with the same image.
    pAttribute->texture = pTexture;
    pAttribute->farTexture = pTexture;
    return pAttribute;
}
