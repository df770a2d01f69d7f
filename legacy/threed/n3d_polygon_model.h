// N3DPolygonModel: the previous generation's 3D model.  A table of vertices
// and one of normals (16-byte records x, y, z, w; rest and current copies
// of each), a list of primitives that refer to them, a texture library and
// a surface library.  Joints write the current tables from the rest ones;
// primitives point into the current tables.
//
// Primitives are single heap blocks that start with a 16-byte header (type,
// surface attribute, vertex count, extra length); in the model file the
// pointers are numbers (indices into the tables, byte offsets of names).
// Bodies by type:
// - 0 to 7, N3D_PRIMITIVE_POLYGON: count entries of vertex, normal and two
//   words (bit 0: normals; bit 1: the words are u, v; bit 2: they are
//   per-vertex surface words);
// - bit 0x10 set (8 or more), N3D_PRIMITIVE_MESH_POLY: vertex base, normal
//   base, count pairs of 8 bytes and the face block (its length, the face
//   count, then per face its corner count n and n indices from the bases);
// - 10, N3D_PRIMITIVE_AXIS_SPRITE: vertex, two axis normals, a float and a
//   word;
// - 256, N3D_PRIMITIVE_POINT_SPRITE: vertex, a vector (a normal), the hot
//   spot x and y, two reserved words and a texture (NGL_IMAGE_INFO).
//
// The model file is an NMC container with the records "texture ",
// "surface " and "model   " (and those of derived models).  File operations
// answer 0 or a message text.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "base/system/nsl_critical_section.h"
#include "kernels/n3d_model_primitive.h"
#include "legacy/threed/n3d_libraries.h"
#include "threed/math/k3d_float_vector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class NMCFile;
class NSLFileObject;

enum : uint32_t
{
    N3D_PRIMITIVE_HAS_NORMALS = 0x01,
    N3D_PRIMITIVE_TEXTURE_COORDS = 0x02,
    N3D_PRIMITIVE_VERTEX_SURFACE = 0x04,
    N3D_PRIMITIVE_MESH_BIT = 0x10,
    N3D_PRIMITIVE_AXIS_SPRITE_TYPE = 10,
    N3D_PRIMITIVE_POINT_SPRITE_TYPE = 256,
};

struct N3D_PRIMITIVE_HEADER
{
    uint32_t type;
    N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t count;
    uint32_t extra; // 0, or the block length minus 16
};

struct N3D_POLYGON_ENTRY
{
    K3DFloatVector4 *vertex;
    K3DFloatVector4 *normal;
    uint32_t words[2];
};

struct N3D_PRIMITIVE_POLYGON
{
    uint32_t type;
    N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t count;
    uint32_t extra;
    // count entries; the block is allocated to hold them all.
    N3D_POLYGON_ENTRY *Entries()
    {
        return reinterpret_cast<N3D_POLYGON_ENTRY *>(reinterpret_cast<uint8_t *>(this) + 16);
    }
};

struct N3D_PRIMITIVE_MESH_POLY
{
    uint32_t type;
    N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t count;
    uint32_t extra;
    K3DFloatVector4 *vertexBase;
    K3DFloatVector4 *normalBase;
    // count pairs of two words, then the face block.
};

struct N3D_PRIMITIVE_AXIS_SPRITE
{
    uint32_t type;
    N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t count;
    uint32_t extra;
    K3DFloatVector4 *vertex;
    K3DFloatVector4 *axis1;
    K3DFloatVector4 *axis2;
    float parameter;
    uint32_t word;
};

struct N3D_PRIMITIVE_POINT_SPRITE
{
    uint32_t type;
    N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t count;
    uint32_t extra;
    K3DFloatVector4 *vertex;
    K3DFloatVector4 *vector;
    float hotSpot[2];
    uint32_t reserved[2];
    NGL_IMAGE_INFO *texture;
};

static_assert(sizeof(N3D_PRIMITIVE_HEADER) == 16, "a primitive header is 16 bytes");
static_assert(sizeof(N3D_POLYGON_ENTRY) == 16, "a polygon vertex entry is 16 bytes");
static_assert(sizeof(N3D_PRIMITIVE_AXIS_SPRITE) == 36, "an axis sprite is 36 bytes");
static_assert(sizeof(N3D_PRIMITIVE_POINT_SPRITE) == 44, "a point sprite is 44 bytes");
static_assert(offsetof(N3D_PRIMITIVE_HEADER, type) == offsetof(N3D_MODEL_PRIMITIVE, flags),
              "the kind word leads both views of a primitive");
static_assert(offsetof(N3D_PRIMITIVE_MESH_POLY, vertexBase) == 16, "the mesh bases follow the header");
static_assert(offsetof(N3D_PRIMITIVE_POINT_SPRITE, texture) == 40, "the sprite texture is word 10");

class NSL_EXPORT N3DPolygonModel : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(N3DPolygonModel)

public:
    // Limits of the file reader: a primitive record, a primitive count, a
    // name list and a name, a table body.
    enum : uint32_t
    {
        maxPrimitiveRecordBytes = 1u << 24,
        maxPrimitiveCount = 1u << 20,
        maxNameCount = 1u << 16,
        maxNameUnits = 1u << 15,
        maxTableBytes = 1u << 28,
    };

    N3DPolygonModel();
    virtual ~N3DPolygonModel();
    N3DPolygonModel(const N3DPolygonModel &) = delete;
    N3DPolygonModel &operator=(const N3DPolygonModel &) = delete;

    virtual NSLResult ReadModelFile(NSLFileObject *pFile);
    virtual NSLResult ReadTextureRecord(NMCFile *pFile);
    virtual NSLResult ReadSurfaceRecord(NMCFile *pFile);
    virtual NSLResult ReadModelRecord(NMCFile *pFile);
    // Every other top-level record, its identifier as two 32-bit halves;
    // the base skips it.
    virtual NSLResult ReadExtraRecord(NMCFile *pFile, uint32_t nIdLow, uint32_t nIdHigh);
    virtual NSLResult WriteTextureRecord(NMCFile *pFile);
    virtual NSLResult WriteSurfaceRecord(NMCFile *pFile);
    virtual NSLResult WriteModelRecord(NMCFile *pFile);
    // After "model   " is closed, at top level; the base writes nothing.
    virtual NSLResult WriteExtraRecords(NMCFile *pFile);
    virtual void DeleteAll();
    // Resize both tables of the pair, keeping their contents; false when
    // the memory cannot be had (the tables then stay as they were).
    virtual bool SetVertexCount(uint32_t n);
    virtual bool SetNormalCount(uint32_t n);
    virtual bool SetAuxVectorCount(uint32_t n);
    // Current records first .. first + count - 1 into the rest table.
    virtual void CommitVertexes(uint32_t nFirst, uint32_t nCount);
    virtual void CommitNormals(uint32_t nFirst, uint32_t nCount);

    NSLResult WriteModelFile(NSLFileObject *pFile);
    void Lock() { m_csLock.Lock(); }
    void Unlock() { m_csLock.Unlock(); }
    // Current vertexes := M rest + t, current normals := M rest normals (M
    // three rows of four floats, t three floats), through the table's bulk
    // transform.
    void TransformFromRest(const float *pMatrix, const float *pTranslation);
    // Per-component maximum and minimum of a table (w = 0); 1 without one.
    int32_t GetRestBounds(K3DFloatVector4 *pMax, K3DFloatVector4 *pMin) const;
    int32_t GetCurrentBounds(K3DFloatVector4 *pMax, K3DFloatVector4 *pMin) const;

    // The block length of a primitive in memory; 0 for an undefined type.
    static uint32_t PrimitiveSize(const void *pPrimitive);
    // The length of a primitive record of nBytes bytes in file form, taken
    // in 64 bits; the face-block length of a mesh is read only when it lies
    // inside the record.  0 for an undefined type or a record too short to
    // hold its length word; the caller compares the result with nBytes.
    static uint64_t PrimitiveRecordSize(const uint8_t *pRecord, uint64_t nBytes);
    // One primitive's references (file numbers) to pointers and back; 1
    // for an undefined type or, to pointers, a reference outside its table
    // or a mesh whose face block does not fit the block.
    int32_t ReferencesToPointers(void *pPrimitive) const;
    int32_t PointersToReferences(void *pPrimitive) const;
    int32_t AllReferencesToPointers();
    int32_t AllPointersToReferences();

    // A new attribute in the surface library under the next "attr" name.
    N3D_SURFACE_ATTRIBUTE *AddSurfaceAttribute(uint32_t nColor, uint32_t nWord3, uint32_t nFlags, uint32_t nWord12,
                                               uint32_t nWord13, uint32_t nWord14, uint32_t nWord15, uint32_t nWord16,
                                               uint32_t nWord17, uint32_t nWord20, float fWord21);
    N3D_SURFACE_ATTRIBUTE *AddTexturedSurfaceAttribute(NGL_IMAGE_INFO *pTexture, uint32_t nFlags, uint32_t nWord12,
                                                       uint32_t nWord13, uint32_t nWord14, uint32_t nWord15,
                                                       uint32_t nWord16, uint32_t nWord17, uint32_t nWord20,
                                                       float fWord21);
    // Appends a primitive block (copied) whose references are pointers; the
    // new block, or null.
    void *AppendPrimitive(const void *pPrimitive, uint32_t nBytes);

    // Editing (n3d_polygon_model_edit.cpp).
    // The block at index reallocated to nSize bytes (a new one where there
    // is none; the list grows with nulls to reach index); null when memory
    // cannot be had.
    void *AllocatePrimitive(uint32_t index, uint32_t nSize);
    // A copy of PrimitiveSize bytes appended.
    void *AddPrimitive(const void *pPrimitive);
    // An 80-byte polygon of type 3 from four entries.
    N3D_PRIMITIVE_POLYGON *AddQuad(N3D_SURFACE_ATTRIBUTE *pSurface, const N3D_POLYGON_ENTRY *pEntries);
    void RemovePrimitives(uint32_t index, uint32_t nCount);
    void RemoveAllPrimitives();
    // For a primitive in reference form: delta added to every vertex
    // (normal) reference r with from <= r < to (no upper bound for a
    // negative to).
    static void ShiftVertexReferences(void *pPrimitive, int32_t nDelta, uint32_t nFrom, int32_t nTo);
    static void ShiftNormalReferences(void *pPrimitive, int32_t nDelta, uint32_t nFrom, int32_t nTo);
    static void ScaleTextureCoordinates(void *pPrimitive, float su, float sv);
    // The current vertices and normals the primitive uses into the rest
    // tables.
    void CommitPrimitive(const void *pPrimitive);

    // Mesh builders.  Flags: 0x1 closes each ring, 0x2 closes the rows
    // (the last row of quads joins the last ring to the first), 0x10 and
    // 0x20 a top and a bottom pole, 0x8000 normals computed when none are
    // given.  Null when the counts are not positive, exceed 2^24, the block
    // exceeds 2^28 bytes, or row closure meets a pole.
    struct GRID_TOPOLOGY
    {
        int64_t nVertexes, nTriangles, nPerRow, nQuadsPerRow, nRows;
    };
    static GRID_TOPOLOGY GridTopology(uint32_t nColumns, uint32_t nRows, uint32_t nFlags);
    // The grid's faces, three corners each, relative to the vertex base.
    static std::vector<uint32_t> GridFaces(uint32_t nColumns, uint32_t nRows, uint32_t nFlags);
    N3D_PRIMITIVE_MESH_POLY *AddGridMesh(N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nColumns, uint32_t nRows,
                                         uint32_t nFlags, const K3DFloatVector4 *pPositions,
                                         const K3DFloatVector4 *pNormals, const float *pTexture,
                                         const uint32_t *pWords);
    N3D_PRIMITIVE_MESH_POLY *AddStripMesh(N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nTriangles, uint32_t nFlags,
                                          const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                          const float *pTexture, const uint32_t *pWords);
    N3D_PRIMITIVE_MESH_POLY *AddTriangleListMesh(N3D_SURFACE_ATTRIBUTE *pSurface, uint32_t nTriangles, uint32_t nFlags,
                                                 const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                                 const float *pTexture, const uint32_t *pWords);
    // Refill a mesh of the same topology: 0, or 1 when the primitive is
    // missing, not a mesh or of another vertex count (nothing copied).
    int32_t UpdateGridMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nColumns, uint32_t nRows, uint32_t nFlags,
                           const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals, const float *pTexture,
                           const uint32_t *pWords);
    int32_t UpdateStripMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nTriangles, uint32_t nFlags,
                            const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals, const float *pTexture,
                            const uint32_t *pWords);
    int32_t UpdateTriangleListMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nTriangles, uint32_t nFlags,
                                   const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals,
                                   const float *pTexture, const uint32_t *pWords);
    int32_t SetMeshData(N3D_PRIMITIVE_MESH_POLY *pMesh, uint32_t nCount, const K3DFloatVector4 *pPositions,
                        const K3DFloatVector4 *pNormals, const float *pTexture, const uint32_t *pWords);
    // Smooth normals from the faces: 1 for a missing primitive or one that
    // is not a mesh.
    static int32_t ComputeMeshNormals(N3D_PRIMITIVE_MESH_POLY *pMesh);

    // Image models.  The whole image as a sprite is asked for by the
    // rectangle (0x80000000, 0x80000000, 0x7FFFFFFF, 0x7FFFFFFF); without a
    // rectangle the image is a quad.  0, or 1 without an image or memory.
    int32_t CreateImageModel(NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect, const float *pHotSpot,
                             const N3D_SURFACE_ATTRIBUTE *pTemplate, float rSpriteParameter,
                             const uint32_t *pParameterWord);
    int32_t CreatePointSpriteModel(NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect, const float *pHotSpot,
                                   const float *pScale);
    // Exchanges the image of a one-primitive model made by the builders
    // above; 1 for any other count of primitives.
    int32_t SetModelImage(NGL_IMAGE_INFO *pImage, const NGL_RECT *pRect, const float *pHotSpot);

    K3DFloatVector4 *GetRestVertex(uint32_t i) const { return m_pRestVertexes + i; }
    K3DFloatVector4 *GetRestNormal(uint32_t i) const { return m_pRestNormals + i; }
    K3DFloatVector4 *GetVertexes() const { return m_pVertexes; }
    K3DFloatVector4 *GetNormals() const { return m_pNormals; }
    uint32_t GetVertexCount() const { return m_nVertexCount; }
    uint32_t GetNormalCount() const { return m_nNormalCount; }
    uint32_t GetPrimitiveCount() const { return m_ptrPrimitives.GetSize(); }
    N3D_PRIMITIVE_POLYGON *GetPrimitive(uint32_t i) const
    {
        return i < m_ptrPrimitives.GetSize() ? m_ptrPrimitives.GetAt(i) : nullptr;
    }

    N3DTextureLibrary m_libTexture;
    N3DSurfaceLibrary m_libSurface;
    NSLCriticalSection m_csLock;
    uint32_t m_nVertexCount;
    K3DFloatVector4 *m_pRestVertexes;
    K3DFloatVector4 *m_pVertexes;
    uint32_t m_nNormalCount;
    K3DFloatVector4 *m_pRestNormals;
    K3DFloatVector4 *m_pNormals;
    K3DFloatVector4 *m_pAuxVectors;
    NPtrObjArray<N3D_PRIMITIVE_POLYGON> m_ptrPrimitives;

protected:
    N3D_PRIMITIVE_MESH_POLY *AddMesh(N3D_SURFACE_ATTRIBUTE *pSurface, int64_t V, const std::vector<uint32_t> &faces,
                                     uint32_t nFlags, const K3DFloatVector4 *pPositions,
                                     const K3DFloatVector4 *pNormals, const float *pTexture, const uint32_t *pWords);
    int32_t UpdateMesh(N3D_PRIMITIVE_MESH_POLY *pMesh, int64_t V, int64_t T, uint32_t nFlags,
                       const K3DFloatVector4 *pPositions, const K3DFloatVector4 *pNormals, const float *pTexture,
                       const uint32_t *pWords);
    void DeletePrimitives();
    bool ResizePair(K3DFloatVector4 *&pRest, K3DFloatVector4 *&pCurrent, uint32_t &nCount, uint32_t n);
    NSLResult ReadNameList(NMCFile *pFile, const char *pszId, const char *pszMissing, const char *pszInvalid,
                           NObjArray<NWideString> &names);
    NSLResult ReadTable(NMCFile *pFile, const char *pszId, const char *pszMissing, bool bNormals);
    NSLResult ReadPrimitive(NMCFile *pFile);
};
