// Editing a polygon model in code: primitives added, copied, removed and
// renumbered; grid, strip and triangle-list meshes with their faces; smooth
// normals; image models (quads, axis sprites, point sprites).
#include "base/nsl_heap.h"
#include "legacy/image/ngl_image.h"
#include "legacy/threed/n3d_math.h"
#include "legacy/threed/n3d_polygon_model.h"

#include <cstring>
#include <new>

namespace {

// Builds and edits primitives, blocks whose fields point into the model's vertex and normal
// tables. The mesh makers work out a vertex count and a face list and hand both to AddMesh, which
// grows the tables, appends one block and fills it; the Update calls refill a mesh and leave its
// faces alone. Tables can move when they grow, so AddMesh first turns pointers into table numbers
// and afterwards back. The Shift calls expect that numbered form, CommitPrimitive and the mesh
// data calls expect pointers. The image makers empty the model, then build one quad or sprite.
constexpr int64_t kMaxMeshCount = int64_t(1) << 24;
constexpr uint64_t kMaxMeshBlock = uint64_t(1) << 28;
// Ring closure joins a row's last column to its first, row closure the last ring to ring 0; a pole
// shrinks an end ring to one vertex.
constexpr uint32_t kRingClosure = 0x1, kRowClosure = 0x2, kTopPole = 0x10, kBottomPole = 0x20, kComputeNormals = 0x8000;

bool IsMesh(const void *p)
{
    return p != nullptr && (static_cast<const N3D_PRIMITIVE_HEADER *>(p)->type & N3D_PRIMITIVE_MESH_BIT) != 0 &&
           static_cast<const N3D_PRIMITIVE_HEADER *>(p)->type >= 8;
}

// A pointer field of a primitive in reference form, as its number.
uint32_t &Ref(void *pField)
{
    return *static_cast<uint32_t *>(pField);
}

// A negative nTo leaves the range open above, and a negative nDelta works through unsigned
// wrap-around: from 10 with delta -3, reference 12 becomes 9 while 4 stays.
void Shift(void *pField, int32_t nDelta, uint32_t nFrom, int32_t nTo)
{
    uint32_t &r = Ref(pField);
    if (r >= nFrom && (nTo < 0 || r < uint32_t(nTo)))
        r += uint32_t(nDelta);
}

// Starts after the 16-byte header and two 4-byte table bases; each vertex owns two words here,
// texture coordinates or others by the type bits.
uint32_t *Pairs(N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(pMesh) + 24);
}

// For 4 vertices this is byte 24 + 32 = 56. The block opens with its size in bytes and the face
// count, then each face follows as a corner count and its corners.
uint32_t *FaceBlock(N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    return Pairs(pMesh) + 2 * size_t(pMesh->count);
}

// Odd triangles swap their last two corners to keep the winding of their neighbours: k = 0 gives 0
// 1 2, k = 1 gives 1 3 2.
void StripFaces(uint32_t n, std::vector<uint32_t> &faces)
{
    for (uint32_t k = 0; k < n; ++k)
        faces.insert(faces.end(), {k, k % 2 ? k + 2 : k + 1, k % 2 ? k + 1 : k + 2});
}

void ListFaces(uint32_t n, std::vector<uint32_t> &faces)
{
    for (uint32_t k = 0; k < n; ++k)
        faces.insert(faces.end(), {3 * k, 3 * k + 1, 3 * k + 2});
}

} // namespace

// Gives a slot a block of nSize bytes, growing the list if needed. A block already there is
// reallocated, so earlier pointers to it must be dropped; on failure the slot keeps its old entry.
void *N3DPolygonModel::AllocatePrimitive(uint32_t index, uint32_t nSize)
{
    if (nSize == 0)
        return nullptr;
    if (index >= m_ptrPrimitives.GetSize() && !m_ptrPrimitives.SetSize(index + 1))
        return nullptr;
    void *pOld = m_ptrPrimitives.GetAt(index);
    void *pBlock = pOld != nullptr ? nslHeapReallocate(nullptr, pOld, nSize, 0) : nslHeapAllocate(nullptr, nSize, 1);
    if (pBlock == nullptr)
        return nullptr;
    m_ptrPrimitives.SetAt(index, static_cast<N3D_PRIMITIVE_POLYGON *>(pBlock));
    return pBlock;
}

void *N3DPolygonModel::AddPrimitive(const void *pPrimitive)
{
    const uint32_t nSize = pPrimitive != nullptr ? PrimitiveSize(pPrimitive) : 0;
    return nSize != 0 ? AppendPrimitive(pPrimitive, nSize) : nullptr;
}

// Builds the block on the stack: 16 bytes of header and four entries of 16, 80 in all. The entries
// are copied as they stand, so their pointers must already lead into this model's tables.
N3D_PRIMITIVE_POLYGON *N3DPolygonModel::AddQuad(N3D_SURFACE_ATTRIBUTE *pSurface, const N3D_POLYGON_ENTRY *pEntries)
{
    if (pEntries == nullptr)
        return nullptr;
    uint8_t block[80] = {};
    N3D_PRIMITIVE_HEADER header = {3, pSurface, 4, 0};
    std::memcpy(block, &header, 16);
    std::memcpy(block + 16, pEntries, 64);
    return static_cast<N3D_PRIMITIVE_POLYGON *>(AppendPrimitive(block, 80));
}

void N3DPolygonModel::RemovePrimitives(uint32_t index, uint32_t nCount)
{
    const uint32_t nSize = m_ptrPrimitives.GetSize();
    if (index >= nSize)
        return;
    // Summed in 64 bits: a count of 0xFFFFFFFF at index 2 would wrap to 1, but here it exceeds the
    // list and the end becomes nSize.
    const uint32_t nEnd = uint64_t(index) + nCount > nSize ? nSize : index + nCount;
    for (uint32_t i = index; i < nEnd; ++i)
        if (m_ptrPrimitives.GetAt(i) != nullptr)
            nslHeapFree(nullptr, m_ptrPrimitives.GetAt(i), 0);
    m_ptrPrimitives.RemoveAt(index, nEnd - index);
}

void N3DPolygonModel::RemoveAllPrimitives()
{
    DeletePrimitives();
}

// Needs the primitive in reference form, as Shift adds to table numbers. Polygons are renumbered
// entry by entry; a mesh's faces count from its one base, so moving the base moves the whole mesh.
void N3DPolygonModel::ShiftVertexReferences(void *pPrimitive, int32_t nDelta, uint32_t nFrom, int32_t nTo)
{
    if (pPrimitive == nullptr)
        return;
    auto *p = static_cast<N3D_PRIMITIVE_POLYGON *>(pPrimitive);
    if (p->type <= 7)
        for (uint32_t k = 0; k < p->count; ++k)
            Shift(&p->Entries()[k].vertex, nDelta, nFrom, nTo);
    else if (IsMesh(p))
        Shift(&reinterpret_cast<N3D_PRIMITIVE_MESH_POLY *>(p)->vertexBase, nDelta, nFrom, nTo);
    else if (p->type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
        Shift(&reinterpret_cast<N3D_PRIMITIVE_AXIS_SPRITE *>(p)->vertex, nDelta, nFrom, nTo);
    else if (p->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
        Shift(&reinterpret_cast<N3D_PRIMITIVE_POINT_SPRITE *>(p)->vertex, nDelta, nFrom, nTo);
}

// Polygon and mesh normals count as references only when the type has the normals bit. For sprites
// the bit is not consulted.
void N3DPolygonModel::ShiftNormalReferences(void *pPrimitive, int32_t nDelta, uint32_t nFrom, int32_t nTo)
{
    if (pPrimitive == nullptr)
        return;
    auto *p = static_cast<N3D_PRIMITIVE_POLYGON *>(pPrimitive);
    const bool bNormals = (p->type & N3D_PRIMITIVE_HAS_NORMALS) != 0;
    if (p->type <= 7)
    {
        if (bNormals)
            for (uint32_t k = 0; k < p->count; ++k)
                Shift(&p->Entries()[k].normal, nDelta, nFrom, nTo);
    }
    else if (IsMesh(p))
    {
        if (bNormals)
            Shift(&reinterpret_cast<N3D_PRIMITIVE_MESH_POLY *>(p)->normalBase, nDelta, nFrom, nTo);
    }
    else if (p->type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
    {
        Shift(&reinterpret_cast<N3D_PRIMITIVE_AXIS_SPRITE *>(p)->axis1, nDelta, nFrom, nTo);
        Shift(&reinterpret_cast<N3D_PRIMITIVE_AXIS_SPRITE *>(p)->axis2, nDelta, nFrom, nTo);
    }
    else if (p->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
        Shift(&reinterpret_cast<N3D_PRIMITIVE_POINT_SPRITE *>(p)->vector, nDelta, nFrom, nTo);
}

// Scales in place, so repeated calls compound. Mesh pairs can hold other words and need the
// texture bit; for polygons, clearing bits 0 and 2 must leave 2, which admits types 2, 3, 6 and 7.
void N3DPolygonModel::ScaleTextureCoordinates(void *pPrimitive, float su, float sv)
{
    if (pPrimitive == nullptr)
        return;
    auto *p = static_cast<N3D_PRIMITIVE_POLYGON *>(pPrimitive);
    auto scale = [su, sv](uint32_t *pWords) {
        float uv[2];
        std::memcpy(uv, pWords, 8);
        uv[0] *= su, uv[1] *= sv;
        std::memcpy(pWords, uv, 8);
    };
    if (IsMesh(p) && (p->type & N3D_PRIMITIVE_TEXTURE_COORDS) != 0)
    {
        auto *pMesh = reinterpret_cast<N3D_PRIMITIVE_MESH_POLY *>(p);
        for (uint32_t k = 0; k < p->count; ++k)
            scale(Pairs(pMesh) + 2 * k);
    }
    else if (p->type <= 7 && (p->type & ~5u) == 2)
        for (uint32_t k = 0; k < p->count; ++k)
            scale(p->Entries()[k].words);
}

// Passes the table ranges a primitive uses to CommitVertexes and CommitNormals; call it after
// writing them. It needs pointer form, because a range's start is the pointer's distance from the
// table's start. A mesh goes as one run of count elements.
void N3DPolygonModel::CommitPrimitive(const void *pPrimitive)
{
    if (pPrimitive == nullptr)
        return;
    auto *p = static_cast<N3D_PRIMITIVE_POLYGON *>(const_cast<void *>(pPrimitive));
    // Null and pointers below the table are skipped, since the subtraction would give no valid
    // number.
    auto vertex = [this](const K3DFloatVector4 *v, uint32_t n) {
        if (v != nullptr && m_pVertexes != nullptr && v >= m_pVertexes)
            CommitVertexes(uint32_t(v - m_pVertexes), n);
    };
    auto normal = [this](const K3DFloatVector4 *v, uint32_t n) {
        if (v != nullptr && m_pNormals != nullptr && v >= m_pNormals)
            CommitNormals(uint32_t(v - m_pNormals), n);
    };
    const bool bNormals = (p->type & N3D_PRIMITIVE_HAS_NORMALS) != 0;
    if (p->type <= 7)
        for (uint32_t k = 0; k < p->count; ++k)
        {
            vertex(p->Entries()[k].vertex, 1);
            if (bNormals)
                normal(p->Entries()[k].normal, 1);
        }
    else if (IsMesh(p))
    {
        const auto *pMesh = reinterpret_cast<const N3D_PRIMITIVE_MESH_POLY *>(p);
        vertex(pMesh->vertexBase, p->count);
        if (bNormals)
            normal(pMesh->normalBase, p->count);
    }
    else if (p->type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
    {
        const auto *s = reinterpret_cast<const N3D_PRIMITIVE_AXIS_SPRITE *>(p);
        vertex(s->vertex, 1);
        normal(s->axis1, 1);
        normal(s->axis2, 1);
    }
    else if (p->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
    {
        const auto *s = reinterpret_cast<const N3D_PRIMITIVE_POINT_SPRITE *>(p);
        vertex(s->vertex, 1);
        normal(s->vector, 1);
    }
}

// Works in 64 bits, so that 70000 by 70000 cells show their true count to AddGridMesh's limit,
// where 32 bits would wrap. A plain 4 by 3 grid has 20 vertices and 24 triangles. Ring closure
// comes first because the later steps use nPerRow.
N3DPolygonModel::GRID_TOPOLOGY N3DPolygonModel::GridTopology(uint32_t nColumns, uint32_t nRows, uint32_t nFlags)
{
    const int64_t c = nColumns, r = nRows;
    GRID_TOPOLOGY g = {(c + 1) * (r + 1), 2 * c * r, 2 * c, c, r};
    if (nFlags & kRingClosure)
    {
        // One more quad per row leads back to the first column: 4 columns make 5 quads, 10
        // triangles, and 3 rows make 30.
        g.nQuadsPerRow = c + 1;
        g.nPerRow = 2 * c + 2;
        g.nTriangles = g.nPerRow * g.nRows;
    }
    if (nFlags & kRowClosure)
    {
        g.nRows = r + 1;
        g.nTriangles = g.nRows * g.nPerRow;
    }
    // A ring of c + 1 vertices becomes one and its row a fan with half the triangles. The
    // ring-closed 4 by 3 grid with both poles has 20 - 8 = 12 vertices and 30 - 10 = 20 triangles.
    if (nFlags & kTopPole)
        g.nVertexes -= c, g.nTriangles -= g.nPerRow / 2;
    if (nFlags & kBottomPole)
        g.nVertexes -= c, g.nTriangles -= g.nPerRow / 2;
    return g;
}

// Returns three vertex numbers per triangle. They fix the order in which callers must pass
// vertices: a top pole, the rings of c + 1 each, a bottom pole. An empty list stands for a grid
// that cannot be built, and AddMesh answers it with null.
std::vector<uint32_t> N3DPolygonModel::GridFaces(uint32_t nColumns, uint32_t nRows, uint32_t nFlags)
{
    std::vector<uint32_t> f;
    const GRID_TOPOLOGY g = GridTopology(nColumns, nRows, nFlags);
    const bool bRing = (nFlags & kRingClosure) != 0, bWrap = (nFlags & kRowClosure) != 0;
    const bool bTop = (nFlags & kTopPole) != 0, bBottom = (nFlags & kBottomPole) != 0;
    // Row closure needs full rings at both ends, so poles rule it out. Two poles with a single row
    // leave no triangles and end here too.
    if (g.nVertexes <= 0 || g.nTriangles <= 0 || (bWrap && (bTop || bBottom)))
        return f;
    const uint32_t c = nColumns;
    // o is the first vertex of the current ring; a top pole takes vertex 0 and moves it to 1.
    uint32_t o = 0;
    if (bTop)
    {
        for (uint32_t i = 0; i < c; ++i)
            f.insert(f.end(), {0, i + 1, i + 2});
        if (bRing)
            f.insert(f.end(), {0, c + 1, 1});
        o = 1;
    }
    const int64_t nQuadRows = g.nRows - (bTop ? 1 : 0) - (bBottom ? 1 : 0);
    for (int64_t row = 0; row < nQuadRows; ++row)
    {
        // The row that closes the rows joins the last ring to ring 0.
        const uint32_t t = bWrap && row == nQuadRows - 1 ? 0 : o + c + 1;
        // With one column and one row, o = 0 and t = 2 give the triangles 1 0 2 and 1 2 3.
        for (uint32_t i = 0; i < c; ++i)
        {
            f.insert(f.end(), {o + i + 1, o + i, t + i});
            f.insert(f.end(), {o + i + 1, t + i, t + i + 1});
        }
        if (bRing)
        {
            // The same two triangles with column c as the left side and column 0 as the right.
            f.insert(f.end(), {o, o + c, t + c});
            f.insert(f.end(), {o, t + c, t});
        }
        o = o + c + 1;
    }
    if (bBottom)
    {
        // o has advanced to the last full ring, and the pole follows it. In the closed 4 by 3 grid
        // with both poles, m is 6 and p is 11, the last of 12 vertices.
        const uint32_t m = o, p = m + c + 1;
        for (uint32_t i = 0; i < c; ++i)
            f.insert(f.end(), {m + i + 1, m + i, p});
        if (bRing)
            f.insert(f.end(), {m, m + c, p});
    }
    return f;
}

// Face corners count from the mesh's own first vertex, not from the table's. The normal table
// grows by V as well, whether or not the mesh has normals.
N3D_PRIMITIVE_MESH_POLY *N3DPolygonModel::AddMesh(N3D_SURFACE_ATTRIBUTE *pSurface, int64_t V,
                                                  const std::vector<uint32_t> &faces, uint32_t nFlags,
                                                  const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                                  const float *pTexture, const uint32_t *pWords)
{
    const int64_t T = int64_t(faces.size() / 3);
    if (V <= 0 || T <= 0 || V > kMaxMeshCount || T > kMaxMeshCount)
        return nullptr;
    // 24 bytes of header and bases, 8 per vertex, 8 to open the face block, 16 per triangle: one
    // cell of 4 vertices and 2 triangles takes 24 + 32 + 8 + 32 = 96.
    const uint64_t nBlock = 24 + 8 * uint64_t(V) + 8 + 16 * uint64_t(T);
    if (nBlock > kMaxMeshBlock || uint64_t(m_nVertexCount) + V > 0x7FFFFFF0u / 16 ||
        uint64_t(m_nNormalCount) + V > 0x7FFFFFF0u / 16)
        return nullptr;
    const uint32_t nFirstVertex = m_nVertexCount, nFirstNormal = m_nNormalCount;
    // Growing can move the tables, which would leave existing primitives pointing into old memory,
    // so their pointers become numbers meanwhile. They are turned back before the result is
    // tested, so a failed growth leaves them usable too.
    AllPointersToReferences();
    const bool bGrown = SetVertexCount(nFirstVertex + uint32_t(V)) && SetNormalCount(nFirstNormal + uint32_t(V));
    AllReferencesToPointers();
    if (!bGrown)
        return nullptr;
    std::vector<uint32_t> block(size_t(nBlock / 4), 0);
    uint32_t nType = N3D_PRIMITIVE_MESH_BIT;
    if (pNormals != nullptr || (nFlags & kComputeNormals) != 0)
        nType |= N3D_PRIMITIVE_HAS_NORMALS;
    // Both kinds share the pair slots, so the type gets one of the two bits. If both arrays come,
    // texture coordinates win and SetMeshData skips the words.
    if (pTexture != nullptr)
        nType |= N3D_PRIMITIVE_TEXTURE_COORDS;
    else if (pWords != nullptr)
        nType |= N3D_PRIMITIVE_VERTEX_SURFACE;
    auto *pHeader = reinterpret_cast<N3D_PRIMITIVE_MESH_POLY *>(block.data());
    pHeader->type = nType;
    pHeader->surface = pSurface;
    pHeader->count = uint32_t(V);
    pHeader->extra = uint32_t(nBlock - 16);
    uint32_t *pFaces = block.data() + 6 + 2 * size_t(V);
    pFaces[0] = uint32_t(16 * T + 8);
    pFaces[1] = uint32_t(T);
    for (int64_t k = 0; k < T; ++k)
    {
        pFaces[2 + 4 * k] = 3;
        std::memcpy(pFaces + 3 + 4 * k, &faces[size_t(3 * k)], 12);
    }
    auto *pMesh = static_cast<N3D_PRIMITIVE_MESH_POLY *>(AppendPrimitive(block.data(), uint32_t(nBlock)));
    if (pMesh == nullptr)
        return nullptr;
    pMesh->vertexBase = m_pVertexes + nFirstVertex;
    pMesh->normalBase = m_pNormals + nFirstNormal;
    SetMeshData(pMesh, uint32_t(V), pPositions, pNormals, pTexture, pWords);
    // Needs the positions already copied, and runs before the commit so that the new normals are
    // covered.
    if (pNormals == nullptr && (nFlags & kComputeNormals) != 0)
        ComputeMeshNormals(pMesh);
    CommitPrimitive(pMesh);
    return pMesh;
}

N3D_PRIMITIVE_MESH_POLY *N3DPolygonModel::AddGridMesh(N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nColumns,
                                                      uint32_t nRows, uint32_t nFlags,
                                                      const K3DFloatVector4 *pPositions,
                                                      const K3DFloatVector4 *pNormals, const float *pTexture,
                                                      const uint32_t *pWords)
{
    const GRID_TOPOLOGY g = GridTopology(nColumns, nRows, nFlags);
    if (g.nVertexes > kMaxMeshCount || g.nTriangles > kMaxMeshCount)
        return nullptr;
    return AddMesh(pSurface, g.nVertexes, GridFaces(nColumns, nRows, nFlags), nFlags, pPositions, pNormals, pTexture,
                   pWords);
}

N3D_PRIMITIVE_MESH_POLY *N3DPolygonModel::AddStripMesh(N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nTriangles,
                                                       uint32_t nFlags, const K3DFloatVector4 *pPositions,
                                                       const K3DFloatVector4 *pNormals, const float *pTexture,
                                                       const uint32_t *pWords)
{
    if (nTriangles == 0 || nTriangles > kMaxMeshCount)
        return nullptr;
    std::vector<uint32_t> faces;
    StripFaces(nTriangles, faces);
    return AddMesh(pSurface, int64_t(nTriangles) + 2, faces, nFlags, pPositions, pNormals, pTexture, pWords);
}

N3D_PRIMITIVE_MESH_POLY *N3DPolygonModel::AddTriangleListMesh(N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nTriangles,
                                                              uint32_t nFlags, const K3DFloatVector4 *pPositions,
                                                              const K3DFloatVector4 *pNormals, const float *pTexture,
                                                              const uint32_t *pWords)
{
    if (nTriangles == 0 || nTriangles > kMaxMeshCount)
        return nullptr;
    std::vector<uint32_t> faces;
    ListFaces(nTriangles, faces);
    return AddMesh(pSurface, 3 * int64_t(nTriangles), faces, nFlags, pPositions, pNormals, pTexture, pWords);
}

// Refills a mesh and keeps its faces. V must match the mesh or no data is copied and the result is
// 1; T is not compared, so the caller must pass the shape the mesh was made with.
int32_t N3DPolygonModel::UpdateMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, int64_t V, int64_t T, uint32_t nFlags,
                                    const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                    const float *pTexture, const uint32_t *pWords)
{
    if (pMesh == nullptr || V <= 0 || T <= 0)
        return 1;
    int32_t result = 1;
    if (IsMesh(pMesh) && pMesh->count == V)
        result = SetMeshData(pMesh, uint32_t(V), pPositions, pNormals, pTexture, pWords);
    if (pNormals == nullptr && (nFlags & kComputeNormals) != 0)
        ComputeMeshNormals(pMesh);
    CommitPrimitive(pMesh);
    return result;
}

int32_t N3DPolygonModel::UpdateGridMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nColumns, uint32_t nRows,
                                        uint32_t nFlags, const K3DFloatVector4 *pPositions,
                                        const K3DFloatVector4 *pNormals, const float *pTexture, const uint32_t *pWords)
{
    const GRID_TOPOLOGY g = GridTopology(nColumns, nRows, nFlags);
    return UpdateMesh(pMesh, g.nVertexes, g.nTriangles, nFlags, pPositions, pNormals, pTexture, pWords);
}

int32_t N3DPolygonModel::UpdateStripMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nTriangles, uint32_t nFlags,
                                         const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                         const float *pTexture, const uint32_t *pWords)
{
    return UpdateMesh(pMesh, int64_t(nTriangles) + 2, nTriangles, nFlags, pPositions, pNormals, pTexture, pWords);
}

int32_t N3DPolygonModel::UpdateTriangleListMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nTriangles, uint32_t nFlags,
                                                const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                                const float *pTexture, const uint32_t *pWords)
{
    return UpdateMesh(pMesh, 3 * int64_t(nTriangles), nTriangles, nFlags, pPositions, pNormals, pTexture, pWords);
}

// A null array leaves that part as it was. The count must equal the mesh's own, which keeps the
// copies inside its vertices and pairs.
int32_t N3DPolygonModel::SetMeshData(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nCount, const K3DFloatVector4 *pPositions,
                                     const K3DFloatVector4 *pNormals, const float *pTexture, const uint32_t *pWords)
{
    if (!IsMesh(pMesh) || pMesh->count != nCount)
        return 1;
    if (pPositions != nullptr && pMesh->vertexBase != nullptr)
        std::memcpy(pMesh->vertexBase, pPositions, size_t(nCount) * 16);
    if (pNormals != nullptr && pMesh->normalBase != nullptr && (pMesh->type & N3D_PRIMITIVE_HAS_NORMALS) != 0)
        std::memcpy(pMesh->normalBase, pNormals, size_t(nCount) * 16);
    if (pTexture != nullptr && (pMesh->type & N3D_PRIMITIVE_VERTEX_SURFACE) == 0)
        std::memcpy(Pairs(pMesh), pTexture, size_t(nCount) * 8);
    if (pWords != nullptr && (pMesh->type & N3D_PRIMITIVE_VERTEX_SURFACE) != 0)
        std::memcpy(Pairs(pMesh), pWords, size_t(nCount) * 8);
    return 0;
}

// Sums the normals of the faces around each vertex and normalises the sums, giving a smooth blend
// where faces share vertices. Old normals are overwritten.
int32_t N3DPolygonModel::ComputeMeshNormals(N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    if (!IsMesh(pMesh))
        return 1;
    const uint32_t V = pMesh->count;
    K3DFloatVector4 *pNormals = pMesh->normalBase;
    const K3DFloatVector4 *pVertexes = pMesh->vertexBase;
    if (pNormals == nullptr || pVertexes == nullptr)
        return 0;
    for (uint32_t i = 0; i < V; ++i)
        pNormals[i] = K3DFloatVector4{0, 0, 0, 0};
    const uint32_t nSize = PrimitiveSize(pMesh);
    const uint64_t nFaceBlock = 24 + uint64_t(V) * 8;
    if (nFaceBlock + 8 > nSize)
        return 0;
    const uint32_t *pFaces = FaceBlock(pMesh);
    const uint32_t nFaces = pFaces[1];
    uint64_t at = nFaceBlock + 8;
    const uint8_t *pBytes = reinterpret_cast<const uint8_t *>(pMesh);
    for (uint32_t f = 0; f < nFaces && at + 4 <= nSize; ++f)
    {
        const uint32_t n = N3DLoadWord(pBytes, uint32_t(at));
        // In 64 bits, since a corner count of 0x40000000 times 4 would wrap to 0 and pass.
        if (at + 4 + uint64_t(n) * 4 > nSize)
            break;
        const uint32_t *pCorners = reinterpret_cast<const uint32_t *>(pBytes + at + 4);
        // Moves on before the face is judged, so that a skipped face does not shift the reading of
        // the next.
        at += 4 + uint64_t(n) * 4;
        if (n < 3 || pCorners[0] >= V || pCorners[1] >= V || pCorners[2] >= V)
            continue;
        const K3DFloatVector4 &a = pVertexes[pCorners[0]], &b = pVertexes[pCorners[1]], &c = pVertexes[pCorners[2]];
        const float u[3] = {b.x - a.x, b.y - a.y, b.z - a.z}, v[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
        // The first three corners set the face's direction: (0,0,0), (1,0,0), (0,1,0) give
        // (0,0,1), and the opposite winding flips it. Normalising before the sum lets faces count
        // by direction, not area.
        float cross[4] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0], 0};
        N3DNormalizeChecked(cross);
        for (uint32_t k = 0; k < n; ++k)
            if (pCorners[k] < V)
            {
                pNormals[pCorners[k]].x += cross[0];
                pNormals[pCorners[k]].y += cross[1];
                pNormals[pCorners[k]].z += cross[2];
            }
    }
    for (uint32_t i = 0; i < V; ++i)
        N3DNormalizeChecked(&pNormals[i].x);
    return 0;
}

namespace {

// A marker made of extreme values, not a pixel span. CreateImageModel answers it with an axis
// sprite, while a null rectangle becomes the real span in RectOf and gives a quad.
const NGL_RECT kWholeImage = {int32_t(0x80000000), int32_t(0x80000000), 0x7FFFFFFF, 0x7FFFFFFF};

bool IsWholeImage(const NGL_RECT &r)
{
    return r.left == kWholeImage.left && r.top == kWholeImage.top && r.right == kWholeImage.right &&
           r.bottom == kWholeImage.bottom;
}

// The rectangle given, or the whole image's pixel span.
NGL_RECT RectOf(const NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect)
{
    return pRect != nullptr ? *pRect : NGL_RECT{0, 0, pImage->width - 1, pImage->height - 1};
}

// The default is the centre, 31.5 for 0 to 63; the sum is 64-bit because two large coordinates
// could overflow.
void HotSpotOf(const NGL_RECT &r, const float *pHotSpot, float &hx, float &hy)
{
    if (pHotSpot != nullptr)
        hx = pHotSpot[0], hy = pHotSpot[1];
    else
        hx = float(int64_t(r.left) + r.right) * 0.5f, hy = float(int64_t(r.top) + r.bottom) * 0.5f;
}

// The four corners of a quad over the rectangle, less the hot spot.
void QuadCorners(const NGL_RECT &r, float hx, float hy, K3DFloatVector4 *pOut)
{
    const float l = float(r.left), t = float(r.top), rt = float(r.right), b = float(r.bottom);
    pOut[0] = {l - hx, t - hy, 0, 0};
    pOut[1] = {rt - hx, t - hy, 0, 0};
    pOut[2] = {rt - hx, b - hy, 0, 0};
    pOut[3] = {l - hx, b - hy, 0, 0};
}

// A library image "image1" holding a copy of the rectangle of pImage; its
// buffer, or null.
NGL_IMAGE_INFO *DuplicateInto(N3DTextureLibrary &library, const NGL_IMAGE_INFO *pImage, const NGL_RECT &rect,
                              bool bReplace)
{
    // bReplace makes the entry anew; otherwise the copy already under the name is refilled, or
    // created if missing.
    NGLImage *pCopy = bReplace ? nullptr : library.GetAt(L"image1");
    if (pCopy == nullptr)
    {
        pCopy = new NGLImage;
        if (pCopy == nullptr)
            return nullptr;
        library.RemoveAt(L"image1");
        if (library.AddTexture(pCopy, L"image1") < 0)
            return nullptr;
    }
    return pCopy->DuplicateImage(pImage, &rect);
}

} // namespace

// Empties the model first, so a failure does not bring the old content back. The surface stores
// pImage itself, so the image must outlive its use here.
int32_t N3DPolygonModel::CreateImageModel(NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect, const float *pHotSpot,
                                          const N3D_SURFACE_ATTRIBUTE *pTemplate, float rSpriteParameter,
                                          const uint32_t *pParameterWord)
{
    DeleteAll();
    if (pImage == nullptr)
        return 1;
    N3D_SURFACE_ATTRIBUTE *pSurface = new (std::nothrow) N3D_SURFACE_ATTRIBUTE{};
    if (pSurface == nullptr)
        return 1;
    if (pTemplate != nullptr)
        *pSurface = *pTemplate;
    else
    {
        pSurface->flags = 0x1400;
        pSurface->colorPair[0] = 0xFFFFFF;
    }
    pSurface->texture = pImage;
    pSurface->farTexture = pImage;
    if (m_libSurface.AddSurface(pSurface, L"image1") < 0)
        return 1;
    const NGL_RECT rect = RectOf(pImage, pRect);
    if (IsWholeImage(rect))
    {
        const float hx = pHotSpot != nullptr ? pHotSpot[0] : 0, hy = pHotSpot != nullptr ? pHotSpot[1] : 0;
        // Sized before the sprite takes pointers into the tables. The vertex is the negated hot
        // spot, 0 when none is given; the two normals are the sprite's axes.
        if (!SetVertexCount(1) || !SetNormalCount(2))
            return 1;
        m_pVertexes[0] = {-hx, -hy, 0, 0};
        m_pNormals[0] = {1, 0, 0, 0};
        m_pNormals[1] = {0, 1, 0, 0};
        N3D_PRIMITIVE_AXIS_SPRITE sprite = {N3D_PRIMITIVE_AXIS_SPRITE_TYPE,
                                            pSurface,
                                            0,
                                            0,
                                            m_pVertexes,
                                            m_pNormals,
                                            m_pNormals + 1,
                                            rSpriteParameter,
                                            pParameterWord != nullptr ? *pParameterWord : 0};
        if (AppendPrimitive(&sprite, sizeof(sprite)) == nullptr)
            return 1;
        CommitVertexes(0, 1);
        CommitNormals(0, 2);
        return 0;
    }
    float hx, hy;
    HotSpotOf(rect, pHotSpot, hx, hy);
    if (!SetVertexCount(4) || !SetNormalCount(1))
        return 1;
    QuadCorners(rect, hx, hy, m_pVertexes);
    m_pNormals[0] = {0, 0, -1, 0};
    // In pixels of the image, not in 0 to 1: the rectangle's own numbers, before the hot spot is
    // taken off.
    const float uv[4][2] = {{float(rect.left), float(rect.top)},
                            {float(rect.right), float(rect.top)},
                            {float(rect.right), float(rect.bottom)},
                            {float(rect.left), float(rect.bottom)}};
    N3D_POLYGON_ENTRY entries[4];
    for (int k = 0; k < 4; ++k)
    {
        entries[k].vertex = m_pVertexes + k;
        entries[k].normal = m_pNormals;
        std::memcpy(entries[k].words, uv[k], 8);
    }
    if (AddQuad(pSurface, entries) == nullptr)
        return 1;
    CommitVertexes(0, 4);
    CommitNormals(0, 1);
    return 0;
}

// With a rectangle the sprite uses a cut-out kept in the texture library; without one it points at
// the caller's image.
int32_t N3DPolygonModel::CreatePointSpriteModel(NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect, const float *pHotSpot,
                                                const float *pScale)
{
    DeleteAll();
    if (pImage == nullptr)
        return 1;
    NGL_IMAGE_INFO *pTexture = pRect != nullptr ? DuplicateInto(m_libTexture, pImage, *pRect, true) : pImage;
    if (pTexture == nullptr || !SetVertexCount(1) || !SetAuxVectorCount(1))
        return 1;
    m_pVertexes[0] = {0, 0, 0, 0};
    m_pAuxVectors[0] = {pScale != nullptr ? pScale[0] : 1.0f, pScale != nullptr ? pScale[1] : 1.0f, 0, 0};
    N3D_PRIMITIVE_POINT_SPRITE sprite = {};
    sprite.type = N3D_PRIMITIVE_POINT_SPRITE_TYPE;
    sprite.vertex = m_pVertexes;
    sprite.vector = m_pAuxVectors;
    // Half of the texture in use, so 32 for a width of 64, where HotSpotOf's inclusive span gives
    // 31.5.
    sprite.hotSpot[0] = pHotSpot != nullptr ? pHotSpot[0] : float(pTexture->width) * 0.5f;
    sprite.hotSpot[1] = pHotSpot != nullptr ? pHotSpot[1] : float(pTexture->height) * 0.5f;
    sprite.texture = pTexture;
    if (AppendPrimitive(&sprite, sizeof(sprite)) == nullptr)
        return 1;
    CommitVertexes(0, 1);
    CommitNormals(0, 1);
    return 0;
}

// Works on a model of exactly one primitive. A point sprite holds its texture itself; other types
// reach it through their surface, and their corners are rewritten in the rest vertices.
int32_t N3DPolygonModel::SetModelImage(NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect, const float *pHotSpot)
{
    if (m_ptrPrimitives.GetSize() != 1 || m_ptrPrimitives.GetAt(0) == nullptr || pImage == nullptr)
        return 1;
    N3D_PRIMITIVE_POLYGON *p = m_ptrPrimitives.GetAt(0);
    if (p->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
    {
        auto *pSprite = reinterpret_cast<N3D_PRIMITIVE_POINT_SPRITE *>(p);
        NGL_IMAGE_INFO *pTexture = pRect != nullptr ? DuplicateInto(m_libTexture, pImage, *pRect, false) : pImage;
        if (pTexture == nullptr)
            return 1;
        pSprite->texture = pTexture;
        if (pHotSpot != nullptr)
            pSprite->hotSpot[0] = pHotSpot[0], pSprite->hotSpot[1] = pHotSpot[1];
        return 0;
    }
    if (p->surface == nullptr)
        return 0;
    p->surface->texture = pImage;
    p->surface->farTexture = pImage;
    if (p->type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE)
    {
        if (pHotSpot != nullptr && m_nVertexCount >= 1)
            m_pRestVertexes[0] = {-pHotSpot[0], -pHotSpot[1], 0, 0};
    }
    else if (p->type <= 7 && p->count == 4 && m_nVertexCount >= 4)
    {
        NGL_RECT rect = RectOf(pImage, pRect);
        // The marker's extreme values cannot serve as corners, so the image's own span stands in.
        if (IsWholeImage(rect))
            rect = RectOf(pImage, nullptr);
        float hx, hy;
        HotSpotOf(rect, pHotSpot, hx, hy);
        QuadCorners(rect, hx, hy, m_pRestVertexes);
    }
    return 0;
}
