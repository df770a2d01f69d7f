// KovaraGL::K3DMeshEditor::Patch: one editable surface of a patch model.
//
// Its control points form a grid of H lines of W points (point (c, l) at
// c + l × W); the quad of grid cell (c, l) joins (c, l), (c', l), (c, l')
// and (c', l') with c' = (c + 1) mod W and l' = (l + 1) mod H, and is a
// valid face only below the face columns and lines (W, or W − 1 when the
// columns are open; likewise H).  Extra points follow the grid points;
// extra triangles follow the grid faces (face G + k, corners 3k .. 3k + 2).
// Every point carries a position, normal, texture coordinates, a colour
// pair and one weight per layer (weights layer-major: point p of layer k at
// k × P + p); every face a face normal, a face byte (0 hole, 1 front, any
// other value back) and a face-shifter byte.  Points of the patch welded
// together form degenerate sets (m_degenerateMap: the 1-based set number per
// point); points of different patches form the editor's seams, which the
// patch keeps up to date through m_pSeams (may be null).
//
// Invariants every operation keeps: the per-point arrays hold P entries and
// the weights L × P; the face arrays hold at least G + T entries and
// m_extraTriangles 3 × T (T = count of m_extraTriangles / 3).  A face setter
// past the arrays grows all three together with holes; entries beyond
// G + T are no faces and are never read as faces.  A per-point setter past P
// first grows every per-point array and every layer (InsertPoints), so the
// new points carry default data everywhere.
//
// The members are open to the subsystem's own operations; callers outside it
// use the accessors.
#pragma once

#include "common/kovara/ksys_array_set.h"
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/mesh_edit/k3d_mesh_editor.h"

namespace KovaraGL {

class NSL_EXPORT K3DMeshEditor::Patch : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(Patch)

public:
    enum : uint32_t
    {
        flagLinesClosed = 0x1,
        flagColumnsClosed = 0x2,
        flagHidden = 0x4,
        flagCollider = 0x8,
        flagExcluded = 0x10,
        flagNormalsFixed = 0x10000,
    };

    struct UV
    {
        float u, v;
    };
    // First colour: 24-bit colour and alpha on top; second: a 24-bit colour.
    struct ColorPair
    {
        uint32_t color, color2;
    };
    // A hard edge, the lower point index first.
    struct Edge
    {
        uint32_t lower, higher;
    };
    struct Rect
    {
        uint32_t x, y, width, height;
    };

    explicit Patch(SeamList *pSeams);
    ~Patch() override;
    Patch(const Patch &) = delete;
    Patch &operator=(const Patch &) = delete;

    // Copies name, counts, material, flags and every array except the
    // derived face sums; the seam list and the mesh record stay; all three
    // change bytes set.  0 success, 1 when memory ran out.
    int CopyFrom(const Patch &source);

    const KSystem::KString &GetName() const { return m_strName; }
    void SetName(const wchar_t *pwszName)
    {
        m_strName = pwszName;
        m_bModified = 1;
    }
    K3DMeshDataSet::Mesh *GetMeshRecord() const { return m_pMeshRecord; }
    void SetMeshRecord(K3DMeshDataSet::Mesh *pRecord) { m_pMeshRecord = pRecord; }
    SeamList *GetSeamList() const { return m_pSeams; }

    void SetPositionsChanged() { m_bFaceNormalsStale = m_bModified = 1; }
    void SetFacesChanged() { m_bTopologyStale = m_bModified = 1; }
    void SetModified() { m_bModified = 1; }
    void ClearModified() { m_bModified = 0; }
    bool IsModified() const { return m_bModified != 0; }
    bool IsFaceNormalsStale() const { return m_bFaceNormalsStale != 0; }
    bool IsTopologyStale() const { return m_bTopologyStale != 0; }
    void MarkGeometry() { m_bFaceNormalsStale = m_bModified = 1; }
    void MarkAll() { m_bFaceNormalsStale = m_bTopologyStale = m_bModified = 1; }

    uint32_t GetColumnCount() const { return m_nColumns; }
    uint32_t GetLineCount() const { return m_nLines; }
    uint32_t GetGridPointCount() const { return m_nColumns * m_nLines; }
    uint32_t GetPointCount() const { return m_positions.GetLength(); }
    uint32_t GetExtraPointCount() const { return GetPointCount() - GetGridPointCount(); }
    uint32_t GetExtraTriangleCount() const { return m_extraTriangles.GetLength() / 3; }
    uint32_t GetFaceCount() const { return GetGridPointCount() + GetExtraTriangleCount(); }
    uint32_t GetWeightLayerCount() const { return m_nWeightLayers; }
    uint32_t GetFaceColumnCount() const;
    uint32_t GetFaceLineCount() const;

    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    void ModifyFlags(uint32_t set, uint32_t clear) { m_flags = (m_flags | set) & ~clear; }
    // Non-zero direction: lines closed (bit 0); zero: columns closed.
    bool IsClosed(int direction) const
    {
        return (m_flags & (direction != 0 ? flagLinesClosed : flagColumnsClosed)) != 0;
    }
    int32_t GetMaterial() const { return m_iMaterial; }
    void SetMaterial(int32_t material) { m_iMaterial = material; }

    uint32_t PointIndex(uint32_t column, uint32_t line) const { return column + line * m_nColumns; }
    void PointPosition(uint32_t index, uint32_t &column, uint32_t &line) const;
    bool IsValidPoint(int column, int line) const
    {
        return column >= 0 && line >= 0 && (uint32_t)column < m_nColumns && (uint32_t)line < m_nLines;
    }
    bool IsValidPoint(uint32_t column, uint32_t line) const { return column < m_nColumns && line < m_nLines; }
    bool IsValidGridFace(uint32_t column, uint32_t line) const
    {
        return column < GetFaceColumnCount() && line < GetFaceLineCount();
    }
    bool IsValidFace(uint32_t face) const;
    // Corners (c, l), (c', l), (c, l'), (c', l') of a grid face.
    void GetFaceCorners(uint32_t face, uint32_t corners[4]) const;
    void GetFaceCorners(uint32_t column, uint32_t line, uint32_t corners[4]) const;

    // Per-point data.  Getters answer zeros past the end; setters past P
    // first grow every per-point array (InsertPoints).
    K3DFloatVector GetPosition(uint32_t point) const { return Get(m_positions, point); }
    K3DFloatVector GetPosition(uint32_t column, uint32_t line) const { return GetPosition(PointIndex(column, line)); }
    K3DFloatVector *GetPositionPtr(uint32_t point) { return m_positions.GetAt(point); }
    void SetPosition(uint32_t point, const K3DFloatVector &position);
    void SetPosition(uint32_t column, uint32_t line, const K3DFloatVector &position)
    {
        SetPosition(PointIndex(column, line), position);
    }
    K3DFloatVector GetNormal(uint32_t point) const { return Get(m_normals, point); }
    K3DFloatVector GetNormal(uint32_t column, uint32_t line) const { return GetNormal(PointIndex(column, line)); }
    K3DFloatVector *GetNormalPtr(uint32_t point) { return m_normals.GetAt(point); }
    void SetNormal(uint32_t point, const K3DFloatVector &normal);
    void SetNormal(uint32_t column, uint32_t line, const K3DFloatVector &normal)
    {
        SetNormal(PointIndex(column, line), normal);
    }
    UV GetUV(uint32_t point) const { return Get(m_uvs, point); }
    UV GetUV(uint32_t column, uint32_t line) const { return GetUV(PointIndex(column, line)); }
    UV *GetUVPtr(uint32_t point) { return m_uvs.GetAt(point); }
    void SetUV(uint32_t point, float u, float v);
    void SetUV(uint32_t column, uint32_t line, float u, float v) { SetUV(PointIndex(column, line), u, v); }
    ColorPair GetColors(uint32_t point) const { return Get(m_colors, point); }
    ColorPair GetColors(uint32_t column, uint32_t line) const { return GetColors(PointIndex(column, line)); }
    ColorPair *GetColorsPtr(uint32_t point) { return m_colors.GetAt(point); }
    void SetColors(uint32_t point, uint32_t color, uint32_t color2);
    void SetColors(uint32_t column, uint32_t line, uint32_t color, uint32_t color2)
    {
        SetColors(PointIndex(column, line), color, color2);
    }
    // Weight of a point in a layer (index point + layer × P); 0 outside.
    float GetWeight(uint32_t point, uint32_t layer) const;
    float *GetWeightPtr(uint32_t point, uint32_t layer);
    // A layer not below L is no weight and is not written.
    void SetWeight(uint32_t point, uint32_t layer, float weight);
    // The start of the layer's P values; null for a layer not below L.
    float *GetWeightLayer(uint32_t layer);
    const float *GetWeightLayer(uint32_t layer) const;
    uint32_t GetDegenerateValue(uint32_t point) const { return Get(m_degenerateMap, point); }
    void SetDegenerateValue(uint32_t point, uint32_t value);

    // Per-face data.  Setters past the face arrays grow all three together.
    K3DFloatVector GetFaceNormal(uint32_t face) const { return Get(m_faceNormals, face); }
    K3DFloatVector GetFaceNormal(uint32_t column, uint32_t line) const
    {
        return GetFaceNormal(PointIndex(column, line));
    }
    K3DFloatVector *GetFaceNormalPtr(uint32_t face) { return m_faceNormals.GetAt(face); }
    void SetFaceNormal(uint32_t face, const K3DFloatVector &normal);
    uint8_t GetFaceByte(uint32_t face) const { return Get(m_faceMap, face); }
    uint8_t GetFaceByte(uint32_t column, uint32_t line) const { return GetFaceByte(PointIndex(column, line)); }
    void SetFaceByte(uint32_t face, uint8_t value);
    void SetFaceByte(uint32_t column, uint32_t line, uint8_t value) { SetFaceByte(PointIndex(column, line), value); }
    uint8_t GetFaceShift(uint32_t face) const { return Get(m_faceShift, face); }
    uint8_t GetFaceShift(uint32_t column, uint32_t line) const { return GetFaceShift(PointIndex(column, line)); }
    void SetFaceShift(uint32_t face, uint8_t value);
    void SetFaceShift(uint32_t column, uint32_t line, uint8_t value) { SetFaceShift(PointIndex(column, line), value); }
    // The corners of extra triangle k; false past the end.
    bool GetExtraTriangle(uint32_t k, uint32_t corners[3]) const;
    // Past the end, triangles with these corners and face byte 0 fill up to
    // k first.
    void SetExtraTriangle(uint32_t k, const uint32_t corners[3]);

    void GetPointData(PatchPointData &out, uint32_t point) const;
    void GetPointData(PatchPointData &out, uint32_t column, uint32_t line) const
    {
        GetPointData(out, PointIndex(column, line));
    }
    void SetPointData(uint32_t point, const PatchPointData &data);
    void SetPointData(uint32_t column, uint32_t line, const PatchPointData &data)
    {
        SetPointData(PointIndex(column, line), data);
    }
    static void InterpolatePointData(PatchPointData &target, const PatchPointData &other, float ratio);

    // Insertion and removal with the renumbering of every point reference
    // (edges, degenerate members, seam entries, extra-triangle corners).
    // 0 success, 1 when memory ran out (insertions only; the patch then
    // unchanged).
    int InsertPoints(uint32_t index, uint32_t count);
    void RemovePoints(uint32_t index, uint32_t count);
    int InsertFaces(uint32_t index, uint32_t count);
    void RemoveFaces(uint32_t index, uint32_t count);
    int InsertExtraPoints(uint32_t index, const K3DFloatVector *pPositions, uint32_t count);
    void RemoveExtraPoints(uint32_t index, uint32_t count) { RemovePoints(GetGridPointCount() + index, count); }
    int InsertExtraTriangle(uint32_t index, uint8_t faceByte, const uint32_t corners[3]);
    void RemoveExtraTriangle(uint32_t index);
    int FindExtraTriangle(uint32_t point, uint32_t start) const;

    int InsertWeightLayers(uint32_t index, uint32_t count);
    void RemoveWeightLayers(uint32_t index, uint32_t count);
    void SwapWeightLayers(uint32_t a, uint32_t b);

    void RemoveEdgesInRange(uint32_t index, uint32_t count);
    void ShiftEdges(uint32_t lo, uint32_t hi, int32_t delta);
    void WriteEdges(KSystem::KArray<uint8_t> &buffer) const;
    void ReadEdges(const uint8_t *pBytes, uint32_t nBytes);
    static int CompareEdges(const Edge &a, const Edge &b);

    // Copies a rectangle of the source's points (and the faces of the same
    // cells) to this patch's points q + r × W, with the degenerate sets
    // inside it.
    void CopyRegion(const Patch &source, const Rect &rect);

    // Derived data.  Face normals from the positions when stale (every grid
    // cell, valid or not, and every extra triangle); point normals as the
    // unit sum of the faces around each point, welded sets sharing theirs
    // unless flag bit 0 keeps them apart (never with flagNormalsFixed); the
    // list of grid points touching a face, with the byte sum of the faces
    // around each.
    void UpdateFaceNormals();
    void UpdateVertexNormals();
    void UpdateVertexList();
    void UpdateNormals()
    {
        UpdateVertexNormals();
        UpdateVertexList();
    }

    // Tessellation of the valid grid faces with a non-zero face byte, in
    // face order, into the mesh (the caller fills layers and brings face
    // normals and the vertex list up to date).  BuildMesh empties
    // edgePairs and picks the edge method of param flags & 3: 0 shared
    // vertices split along hard edges, 1 shared vertices everywhere, 2 four
    // vertices per face, 3 the same with the face normal.
    void BuildMesh(PatchMesh &mesh, const MeshParam &param) const;
    void BuildPartialEdgeMesh(PatchMesh &mesh, const MeshParam &param) const;
    void BuildSmoothMesh(PatchMesh &mesh, const MeshParam &param) const;
    void BuildDividedMesh(PatchMesh &mesh, const MeshParam &param) const;
    // Every point as a vertex, two triangles per valid grid face (holes
    // included) and the extra triangles, three indices each.
    void BuildTriangles(PatchMesh &mesh) const;

    // Grid edits by whole lines and columns, keeping every per-point and
    // per-face array, the weights, the degenerate sets and the seams in
    // step.  An edit whose preconditions fail does nothing.
    // Re-creates the grid with default data (extra points and triangles
    // stay, renumbered; triangles on grid points go).
    void SetSize(uint32_t columns, uint32_t lines);
    // A line at index line (0 to H) between its neighbours at ratio t
    // (wrapping at the ends).
    void InsertLine(uint32_t line, float t);
    void InsertColumn(uint32_t column, float t);
    void RemoveLine(uint32_t line);
    void RemoveColumn(uint32_t column);
    // Exchanges all data of two lines.
    void SwapLine(uint32_t line1, uint32_t line2);

    // Stored form (k3d_mesh_editor_blocks.cpp): one mesh record of kind 4
    // carrying the points, a triangle index list (the extra triangles, then
    // every grid face with a non-zero face byte) and the named blocks
    // "patch_header", "weight_maps", "face_maps", "face_shifter",
    // "edge_set", "degenerate_map" and "degenerate_set"; the record's other
    // blocks stay.  The caller brings normals and the vertex list up to date
    // first.
    void WriteMeshRecord(K3DMeshDataSet::Mesh &record) const;
    // Rebuilds a new patch from a record written so (outside data: a
    // record whose counts are beyond the caps or its arrays leaves the patch
    // with only its name; every block is cut to the patch's arrays and every
    // point reference checked).
    void ReadMeshRecord(const K3DMeshDataSet::Mesh &record);
    // A new patch of extra points and extra triangles from a plain kind-4
    // triangle record (no blocks), coincident points of about equal normals
    // welded.
    void ImportMeshRecord(const K3DMeshDataSet::Mesh &record);
    // The same from every mesh of the render buffer (triangle lists give
    // triangles, the vertices of other meshes become loose points).
    void ImportVertexBuffer(K3DRenderBuffer &buffer);
    // The import weld: each point i, in ascending order and not yet welded,
    // gets a degenerate set with every later point j closer than 1e-5 whose
    // unit normal has a dot product above 0.999 with its own.
    void WeldCoincidentPoints();

    // Grid neighbours and extra-triangle neighbours into the set; true when
    // the point has any kind of neighbourhood.
    bool CollectNeighbours(KSystem::KArraySet<uint32_t> &out, uint32_t point) const;
    bool IsNeighbour(uint32_t a, uint32_t b) const;
    bool GetEdgeFaces(uint32_t out[2], uint32_t a, uint32_t b) const;
    bool HasNoFaces() const;
    bool IsPointReversed(uint32_t point) const;

    // Degenerate sets.
    const uint32_t *GetDegenerateSet(DegenerateSet &entry, uint32_t point) const;
    bool CollectDegeneratedPoints(KSystem::KArray<PatchPoint> &out, uint32_t point);
    void ReleaseDegeneratedPoint(uint32_t point);
    void MakeDegenerateSet(uint32_t flags, const uint32_t *pPoints, uint32_t count);
    // (column, line) pairs.
    void MakeDegenerateSetAt(uint32_t flags, const uint32_t *pColumnLines, uint32_t count);
    bool SetDegenerateFlags(uint32_t point, uint32_t flags);
    bool AreColumnsWelded(uint32_t a, uint32_t b) const;
    bool AreLinesWelded(uint32_t a, uint32_t b) const;
    void WeldDegeneratedPoints();
    void RemoveSmallDegenerateSets();
    void ClearDegenerateSets();
    bool ValidateDegenerateSets() const;
    void RebuildDegenerateSets();
    DegenerateSetList &GetDegenerateSets() { return m_degenerateSets; }
    const DegenerateSetList &GetDegenerateSets() const { return m_degenerateSets; }

    SeamList *m_pSeams;
    K3DMeshDataSet::Mesh *m_pMeshRecord = nullptr;
    KSystem::KString m_strName;
    uint32_t m_nColumns = 0;
    uint32_t m_nLines = 0;
    uint32_t m_nWeightLayers = 0;
    int32_t m_iMaterial = 0;
    uint8_t m_bFaceNormalsStale = 0;
    uint8_t m_bTopologyStale = 0;
    uint8_t m_bModified = 1;
    uint32_t m_flags = 0;
    KSystem::KArray<K3DFloatVector> m_positions;
    KSystem::KArray<K3DFloatVector> m_normals;
    KSystem::KArray<K3DFloatVector> m_faceNormals;
    KSystem::KArray<UV> m_uvs;
    KSystem::KArray<ColorPair> m_colors;
    KSystem::KArray<float> m_weights;
    KSystem::KArray<Edge> m_edges;
    KSystem::KArray<uint8_t> m_faceMap;
    KSystem::KArray<uint8_t> m_faceShift;
    KSystem::KArray<uint32_t> m_vertexPoints;
    KSystem::KArray<uint32_t> m_pointVertex;
    KSystem::KArray<uint8_t> m_vertexFaceSum;
    KSystem::KArray<uint32_t> m_degenerateMap;
    DegenerateSetList m_degenerateSets;
    KSystem::KArray<uint32_t> m_extraTriangles;

private:
    template <class T> static T Get(const KSystem::KArray<T> &array, uint32_t index)
    {
        const T *p = array.GetAt(index);
        return p != nullptr ? *p : T();
    }
    // Grows the per-point arrays to hold the point; false when they could
    // not grow.
    bool EnsurePoint(uint32_t point);
    // Grows the three face arrays to hold the face (holes); false likewise.
    bool EnsureFace(uint32_t face);
    // Adds count to every point reference at or above index.
    void ShiftReferences(uint32_t index, uint32_t count);
    // Point n takes the values between points a and b at ratio t.
    void InterpolateGridPoint(uint32_t n, uint32_t a, uint32_t b, float t);
    // The new point joins the set that a and b share, when it has none.
    void JoinBetween(uint32_t point, uint32_t a, uint32_t b);
    // When (a1, a2) share a set and (b1, b2) do, joins p1 and p2.
    void JoinEnds(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2, uint32_t p1, uint32_t p2);
    bool ShareSet(uint32_t a, uint32_t b) const;
};

} // namespace KovaraGL
