// KovaraGL::K3DBooleanMeshEditor: the boolean engine of the "boolean_mesh"
// modifier, a surface operation on triangle soups.
//
// Each mesh under work (a MeshWorkSet) is the four material groups of a
// mesh editor model merged into one indexed triangle list each (a
// MeshWorkBuffer), with a sorted edge table and a collision world over all
// its triangles.  IntersectMeshes cuts every edge of each set against the
// other set's world: where an edge pierces the other surface, a cut point
// is recorded on the edge's own triangles (an edge point) and on the
// pierced triangle (an interior point), and the cut points of a triangle
// are linked into chains, the polylines of the crossing curve over it.  The
// edge walks also classify the vertices as outside (1) or inside (−1) the
// other mesh, by the direction in which an edge crosses the other surface,
// or by six axis rays for vertices whose edges cross nothing.  The world
// only proposes the triangles near an edge: whether the edge pierces one is
// decided by orientation predicates whose operands come in a fixed order,
// so that an edge passing near a shared edge of the other mesh pierces
// exactly one of its two triangles; a predicate that is exactly zero (a
// point on the other surface, shared planes, touching faces) takes the
// sign it would have with the second mesh moved by a vanishing amount in
// one fixed direction.
// SelectTriangles then rebuilds every buffer: triangles without cut points
// are kept or dropped by the side of their corners; on a crossed triangle
// the chains are rebuilt from the points alone (the two points on the
// crossing with one triangle of the other mesh are neighbours), the
// polylines from edge to edge cut it into faces, each face takes its side
// from the direction in which its boundary crosses the other surface, and
// the faces of the wanted side are triangulated, with the closed loops of
// the other side inside them as holes (and loops of the wanted side inside
// faces of the other as pieces of their own).  WritePatches appends the
// kept pieces to a model as new patches.
//
// Nothing is welded and nothing solid is reconstructed: dropped triangles'
// vertices stay in the buffers unreferenced, and a triangle whose corners'
// sides sum to 0 is kept by both sides.  Cut points and extra chain heads
// come from the engine's bump allocator, which Reset rewinds at the start
// of each application; the engine's scratch arrays only grow.  One engine
// serves one controller, on the thread that rebuilds its item.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_stack_buffer.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/mesh_edit/k3d_mesh_editor.h"
#include "threed/scene/k3d_collision.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;

class NSL_EXPORT K3DBooleanMeshEditor
{
public:
    class MeshWorkBuffer;
    struct CutPoint;

    // One distinct vertex pair of a buffer's triangles, with every triangle
    // using it (two on a manifold edge; more are kept, so that no triangle
    // of a non-manifold edge loses its cut points).
    struct EdgeRecord
    {
        int32_t low;
        int32_t high;
        KSystem::KArray<int32_t> triangles;
    };

    // One chain of cut points over a triangle; the first chain of a
    // triangle is its array element, later ones come from the allocator.
    // An emptied chain keeps its place with no points.
    struct ChainHead
    {
        ChainHead *next;
        CutPoint *first;
        CutPoint *last;
    };

    // One intersection point on a triangle: on its edge slot (0 to 2, edge
    // from corner k to corner k + 1) crossed by a triangle of the other
    // mesh, or inside it (slot −1) where an edge of the other mesh crossed.
    struct CutPoint
    {
        CutPoint *next;
        int32_t slot;
        MeshWorkBuffer *other;
        int32_t otherTriangle;
        int32_t edgeLow;
        int32_t edgeHigh;
        const EdgeRecord *edge;
        float position[3];
        float u, v;
    };

    // One material group of one mesh as an indexed triangle list.
    class NSL_EXPORT MeshWorkBuffer : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(MeshWorkBuffer)

    public:
        MeshWorkBuffer();
        ~MeshWorkBuffer() override;

        uint32_t GetVertexCount() const { return m_positions.GetLength(); }
        uint32_t GetIndexCount() const { return m_indices.GetLength(); }
        uint32_t GetTriangleCount() const { return m_indices.GetLength() / 3; }
        // Appends a vertex; false when an array could not grow.
        bool AddVertex(const K3DFloatVector4 &position, const K3DFloatVector4 &normal, const K2DFloatVector &uv,
                       const Color3D &colors, const float *pExtend);
        // The first record of the (low, high) pair, null when none.
        const EdgeRecord *FindEdge(int32_t low, int32_t high) const;

        K3DMaterial *m_pMaterial;
        int32_t m_typePrimitive;
        uint32_t m_nExtendWidth;
        KSystem::KArray<K3DFloatVector4> m_positions;
        KSystem::KArray<K3DFloatVector4> m_normals;
        KSystem::KArray<K2DFloatVector> m_uvs;
        KSystem::KArray<Color3D> m_colors;
        KSystem::KArray<float> m_extend;
        KSystem::KArray<uint32_t> m_indices;
        // Sorted by (low, high).
        KSystem::KObjectArray<EdgeRecord> m_edges;
        KSystem::KArray<ChainHead> m_triangleCuts;
        // 0 unclassified, 1 outside the other mesh, −1 inside.
        KSystem::KArray<int8_t> m_vertexSide;
        // The unnormalised normal of each triangle as built, kept while
        // the index list is rebuilt: the partner set's split reads it.
        KSystem::KArray<K3DFloatVector> m_triangleNormals;
    };

    // One mesh under work: a buffer per material slot and the collision
    // world of all their triangles (each registered with its buffer as
    // owner).  Made empty on the stack of one application.
    class NSL_EXPORT MeshWorkSet
    {
    public:
        MeshWorkSet() = default;
        ~MeshWorkSet();
        MeshWorkSet(const MeshWorkSet &) = delete;
        MeshWorkSet &operator=(const MeshWorkSet &) = delete;

        void BuildEdgeTables();
        // The bounds of every buffer's vertices; false without vertices.
        bool GetBounds(K3DFloatVector &lo, K3DFloatVector &hi) const;
        uint32_t GetBufferCount() const { return m_buffers.GetLength(); }
        MeshWorkBuffer *GetBuffer(uint32_t slot) const { return m_buffers.GetAt(slot); }

        KSystem::KObjectArray<MeshWorkBuffer> m_buffers;
        K3DCollision m_collision;
    };

    // The operations of the modifier's "boolean_type", by index.
    struct Operation
    {
        int8_t targetSide, targetFlip, toolSide, toolFlip, secondSide, secondFlip;
    };
    static const Operation s_operations[7];

    K3DBooleanMeshEditor();
    ~K3DBooleanMeshEditor();
    K3DBooleanMeshEditor(const K3DBooleanMeshEditor &) = delete;
    K3DBooleanMeshEditor &operator=(const K3DBooleanMeshEditor &) = delete;

    // Drops every cut point and chain of the previous application.
    void Reset();
    // Fills an empty set from the model's patches that the filter admits
    // (the mesh output's mode: 1 all, 2 colliders only, 4 without excluded
    // patches), built with the record and materials.
    void BuildWorkSet(K3DMeshEditor &editor, MeshWorkSet &set, const K3DMeshEditor::MeshParam &param, uint32_t filter,
                      const K3DMaterial *const materials[4]);
    // Cuts the two sets against each other: chains and vertex sides of both.
    void IntersectMeshes(MeshWorkSet &first, MeshWorkSet &second);
    // Rebuilds every buffer of the set with the pieces on the side (1 or
    // −1), reversed and with negated normals when flipping.
    void SelectTriangles(MeshWorkSet &set, int side, bool flip);
    // Appends one patch "<prefix><slot>" per buffer with triangles (flags |
    // explicit normals; the given material slot, or the buffer's own when
    // below 0).
    void WritePatches(K3DMeshEditor &editor, const MeshWorkSet &set, const wchar_t *pwszPrefix, uint32_t flags,
                      int32_t material);

    // Steps, open for the tests.
    void CutEdgesAgainst(MeshWorkSet &queried, MeshWorkSet &cutting);
    void CutEdge(MeshWorkSet &queried, MeshWorkBuffer &B, int32_t s, int32_t e, const EdgeRecord &edge);
    // 1 outside, −1 inside the queried set, by the first of the six axis
    // rays that meets it (1 when none does).
    int ClassifyPointByRays(MeshWorkSet &queried, const K3DFloatVector &p);
    static int FindEdgeSlot(const MeshWorkBuffer &B, int32_t t, int32_t low, int32_t high);
    void AddEdgeCutPoint(MeshWorkBuffer &B, int32_t t, int32_t k, const K3DFloatVector &p, MeshWorkBuffer *O,
                         int32_t ot);
    void AddFaceCutPoint(MeshWorkBuffer &O, int32_t ot, const K3DFloatVector &p, float u, float v, MeshWorkBuffer *B,
                         int32_t low, int32_t high, const EdgeRecord *edge);
    void SplitWorkBuffer(MeshWorkBuffer &B, int side, bool flip, float tol2);
    // Rebuilds the chains of triangle t from its points alone: two points
    // on the crossing with the same triangle of the other mesh are joined,
    // whatever order the edge walks found them in.
    void RelinkCutChains(MeshWorkBuffer &B, int32_t t);
    void JoinCutChains(MeshWorkBuffer &B, int32_t t, float tol2);
    static uint32_t CountCutPoints(const MeshWorkBuffer &B, int32_t t);
    void SplitTriangle(MeshWorkBuffer &B, int32_t t, int side, bool flip);
    void CopyToPatch(K3DMeshEditor::Patch &patch, const MeshWorkBuffer &B) const;
    // The tolerance of the last IntersectMeshes.
    float GetTolerance() const { return m_tol; }

private:
    CutPoint *NewPoint();
    ChainHead *NewChain(MeshWorkBuffer &B, int32_t t);
    // The region polygon's triangulation into m_triangles; its count of
    // triangles.
    uint32_t TriangulateRegion();
    void InsertHole(CutPoint *pLoop);
    void EmitChainVertices(MeshWorkBuffer &B, const uint32_t corners[3], const CutPoint *pFirst, const CutPoint *pStop);

    KSystem::KStackBuffer m_work;
    float m_lo[3] = {0, 0, 0};
    float m_hi[3] = {0, 0, 0};
    float m_tol = 0;
    // Scratch, reused between calls.
    KSystem::KArray<uint32_t> m_savedIndices;
    KSystem::KArray<uint32_t> m_polygon;
    KSystem::KArray<K3DFloatVector4> m_regionPoints;
    KSystem::KArray<uint32_t> m_triangles;
    KSystem::KArray<uint32_t> m_links;
    KSystem::KArray<K3DFloatVector4> m_holePoints;
    KSystem::KArray<float> m_deltas;
    MeshWorkBuffer *m_pCurrent = nullptr;
    // The second set of the running IntersectMeshes, whose points are
    // taken as nudged off the first set's surface.
    const MeshWorkSet *m_pSecond = nullptr;
    uint32_t m_corners[3] = {0, 0, 0};
};

} // namespace KovaraGL
