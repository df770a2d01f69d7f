// KovaraGL::K3DMeshEditor: one editable patch model.  It owns the ordered
// list of patches (K3DMeshEditor::Patch, k3d_mesh_editor_patch.h), the seams
// that weld points of different patches, and the weight layers every patch
// carries (a name and a WeightLayerInfo per layer), with two change flags:
// m_updatePending (positions, normals or welding changed since the last
// Update) and m_modified (changed since last saved).
//
// The nested records are plain values that the editor's operations hand
// around, most of them in sorted sets (k3d_mesh_editor_sets.h):
// PatchPoint, PatchFace, SelectPoint, PatchLine and PatchEdge.  A Seam joins
// points of different patches; SeamList is the editor's list of owned seams,
// which every patch of the editor points to.  DegenerateSetList holds the
// degenerate sets of one patch (points of one patch welded together).
//
// Indices are unsigned; operations that take an index ignore one out of
// range, and getters answer null or -1 then.  Not thread-safe: the owner
// (the editor object) locks it.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_array_set.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_tag_sort_array.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

class K3DMaterial;
class K3DRenderBuffer;
class K3DVertexBufferInterface;

class NSL_EXPORT K3DMeshEditor : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshEditor)

public:
    class Patch;

    // One control point of one patch.
    struct PatchPoint
    {
        Patch *patch;
        uint32_t index;
        bool operator==(const PatchPoint &o) const { return patch == o.patch && index == o.index; }
    };

    // One face of a patch: grid faces line × columns + column, the extra
    // triangles behind them.
    struct PatchFace
    {
        Patch *patch;
        uint32_t index;
        bool operator==(const PatchFace &o) const { return patch == o.patch && index == o.index; }
    };

    // A selected point: weight 1 fully selected, between 0 and 1 a soft
    // selection, 0 or less unselected.  The weight takes no part in a set's
    // order or equality.
    struct SelectPoint
    {
        Patch *patch;
        uint32_t index;
        float weight;
        bool operator==(const SelectPoint &o) const { return patch == o.patch && index == o.index; }
    };

    // One whole line (direction 0) or column (direction 1) of a patch grid.
    struct PatchLine
    {
        int32_t direction;
        uint32_t index;
        Patch *patch;
        bool operator==(const PatchLine &o) const
        {
            return patch == o.patch && direction == o.direction && index == o.index;
        }
    };

    // An edge between two points of one patch, as stored (MakeEdge puts the
    // lower index first).
    struct PatchEdge
    {
        uint32_t lower;
        uint32_t higher;
        Patch *patch;
        bool operator==(const PatchEdge &o) const { return patch == o.patch && lower == o.lower && higher == o.higher; }
    };

    // One welded group across patches: at most one point (the
    // representative) of each patch.  flags is the degenerated-point flag
    // word; bit 0 keeps the group's normals apart (Update leaves it alone).
    struct NSL_EXPORT Seam
    {
        KSystem::KArray<PatchPoint> points;
        uint32_t flags = 0;

        // The first entry matching the point degenerate-aware (an entry
        // (q, j) matches (p, i) when q = p and j = i, or j's degenerate set
        // holds i); -1 when none.
        int FindPoint(const PatchPoint &point) const;
        // Removes the first matching entry; true when there was one.
        bool RemovePoint(const PatchPoint &point);
        // Entries of the patch in [index, index + count) go, those above
        // move down by count.
        void RemovePatchRange(const Patch *pPatch, uint32_t index, uint32_t count);
        // Entries of the patch in [lo, hi) add delta.
        void ShiftPatchPoints(const Patch *pPatch, uint32_t lo, uint32_t hi, int32_t delta);
        // Entries of the patch in [a, a + n) move to [b, b + n) and back.
        void SwapPatchRanges(const Patch *pPatch, uint32_t a, uint32_t b, uint32_t n);
        void ReplacePatch(const Patch *pOld, Patch *pNew);
        // Empty, flags 0.
        void Reset();
    };

    // The editor's seams, owned.
    class NSL_EXPORT SeamList : public KSystem::KObjectArray<Seam>
    {
    public:
        // The first seam with an entry matching the point, or -1.
        int FindSeam(const PatchPoint &point) const;
        // A new seam of the points: each point first leaves the seam it
        // matched (a seam emptied so is deleted); the new seam goes to the
        // end.  Its index, or -1 when memory ran out.
        int AddSeam(uint32_t flags, const PatchPoint *pPoints, uint32_t count);
        // The first seam with a matching entry loses it (and is deleted when
        // empty); that seam's index, or -1.
        int RemoveSeamPoint(const PatchPoint &point);
        // In every seam, the patch's entries in [index, index + count) go
        // and those above move down; emptied seams stay.
        void RemovePatchPoints(const Patch *pPatch, uint32_t index, uint32_t count);
        void ShiftPatchPoints(const Patch *pPatch, uint32_t lo, uint32_t hi, int32_t delta);
        void SwapPatchPointRanges(const Patch *pPatch, uint32_t a, uint32_t b, uint32_t n);
        void ReplacePatch(const Patch *pOld, Patch *pNew);
        // Deep copy of the other list (points and flags).  0 success, 1 when
        // memory ran out.
        int Assign(const SeamList &list);

        // The stored seams block: u32 seam count s, u32 point count t, s ×
        // {flags, count, first point}, t × {patch position in the editor's
        // list (0xFFFFFFFF: none), point index}, little-endian.
        void WriteSeams(KSystem::KArray<uint8_t> &buffer, const K3DMeshEditor &editor) const;
        // Replaces the seams by those of a block written so; a patch
        // position outside the editor's list gives a null patch.  A block
        // too short for its counts, or with a seam whose points leave the
        // point area, is ignored (false, the seams unchanged).
        bool ReadSeams(const uint8_t *pBytes, uint32_t nBytes, const K3DMeshEditor &editor);
    };

    // A weight layer's record, 80 bytes as stored.  flags bit 0: a bone
    // weight map (clear: a plain vertex attribute); matrix: the bone's
    // reference matrix, row order.
    struct NSL_EXPORT WeightLayerInfo
    {
        enum : uint32_t
        {
            flagBoneWeights = 0x1,
        };
        uint32_t flags = 0;
        uint32_t reserved[3] = {0, 0, 0};
        K4DFloatMatrix matrix = K4DFloatMatrix(1, 1, 1, 1);
    };

    // All data of one point.  weights points to weightCount floats owned by
    // the caller.
    struct NSL_EXPORT PatchPointData
    {
        K3DFloatVector position;
        K3DFloatVector normal;
        float u = 0;
        float v = 0;
        uint32_t color = 0x00FFFFFF;
        uint32_t color2 = 0;
        uint32_t weightCount = 0;
        float *weights = nullptr;

        // Position, normal, texture coordinates and color2 0, color
        // 0x00FFFFFF; the weight fields stay.
        void Reset();
    };

    // One degenerate set: its members are the count entries of the member
    // list from first on.  flags bit 0 keeps the members' normals apart.
    struct DegenerateSet
    {
        uint32_t flags;
        uint32_t count;
        uint32_t first;
    };

    // The degenerate sets of one patch, each set's members contiguous.
    class NSL_EXPORT DegenerateSetList
    {
    public:
        uint32_t GetSetCount() const { return entries.GetLength(); }
        uint32_t GetMemberCount() const { return members.GetLength(); }

        // Appends a set of the points; its index (-1 without room).
        int AddSet(uint32_t flags, const uint32_t *pPoints, uint32_t count);
        int AddEmptySet(uint32_t flags);
        // The point joins the end of the set's run; the runs behind move up.
        void AddMember(uint32_t set, uint32_t point);
        // Removes the set and its members; the runs behind move down.
        void RemoveSet(uint32_t set);
        // Members in [index, index + count) go, those above move down by
        // count, and the runs are recomputed; empty sets stay.
        void RemoveMembersInRange(uint32_t index, uint32_t count);
        void ShiftMembers(uint32_t lo, uint32_t hi, int32_t delta);
        void SwapMemberRanges(uint32_t a, uint32_t b, uint32_t n);
        // Every set empty (entries kept).
        void EmptySets();
        void Clear();
        // Copies the entry and answers the members; null for a set out of
        // range.
        const uint32_t *GetSet(DegenerateSet &entry, uint32_t set) const;
        // The set whose run covers the first position holding the point;
        // null when the point is no member.
        const uint32_t *FindSetOfMember(DegenerateSet &entry, uint32_t point) const;
        uint32_t GetSetFlags(uint32_t set) const;
        bool SetSetFlags(uint32_t set, uint32_t flags);
        void Assign(const DegenerateSetList &list);

        // The stored block: u32 n, u32 m, n × {flags, count, first}, m
        // member indices, little-endian.
        void Write(KSystem::KArray<uint8_t> &buffer) const;
        // Reads a block written so.  A block too short for its counts, or
        // with a set whose run leaves the member list, is ignored (false,
        // the sets unchanged).
        bool Read(const uint8_t *pBytes, uint32_t nBytes);

        KSystem::KArray<DegenerateSet> entries;
        KSystem::KArray<uint32_t> members;
    };

    // The build parameters the mesh editor item hands to Update, the mesh
    // output and subdivision.
    struct MeshParam
    {
        enum : uint32_t
        {
            // Bits 0-1: the tessellation's edge method.
            edgeMethodMask = 0x03,
            edgePartial = 0,
            edgeAllSmooth = 1,
            edgeAllDivPoints = 2,
            edgeAllFlat = 3,
            // Seam normals merged only within the edge angle.
            flagEdgeAngle = 0x04,
            // The primitive type field is used.
            flagPrimitiveType = 0x10,
            // With primitive type 2, every edge once.
            flagEveryEdge = 0x20,
        };
        uint32_t flags = 0;
        float edgeAngle = 0;
        uint32_t horizontalDivision = 0;
        uint32_t verticalDivision = 0;
        // 1 cubic ("bezier"), anything else linear.
        int32_t divisionMethod = 0;
        // With flagPrimitiveType: 0 points, 2 lines, else triangles.
        int32_t primitiveType = 0;
    };

    // A tessellated patch: vertices (position and normal as four floats, the
    // fourth not written; texture coordinates, the colour pair, the weights
    // of the output layers, the source point) and four vertex indices per
    // face in the order A, B, C, D that goes round the face as A, B, D, C
    // (split along A-D into (A, C, D) and (A, D, B)).  edgePairs holds the
    // sorted unique vertex pairs the line output has written.
    struct NSL_EXPORT PatchMesh
    {
        struct UV
        {
            float u, v;
        };
        struct ColorPair
        {
            uint32_t color, color2;
        };
        struct EdgePair
        {
            uint32_t lower, higher;
        };

        uint32_t vertexCount = 0;
        uint32_t indexCount = 0;
        uint32_t weightLayerCount = 0;
        // The weight layers to output, in order; filled by the caller.
        KSystem::KArray<int> layers;
        KSystem::KArray<K3DFloatVector4> positions;
        KSystem::KArray<K3DFloatVector4> normals;
        KSystem::KArray<UV> uvs;
        KSystem::KArray<ColorPair> colors;
        // weightLayerCount per vertex: vertex v, output layer k at
        // v × weightLayerCount + k.
        KSystem::KArray<float> weights;
        KSystem::KArray<uint32_t> pointIndices;
        KSystem::KArray<uint32_t> indices;
        KSystem::KArray<EdgePair> edgePairs;

        PatchMesh() = default;
        PatchMesh(const PatchMesh &) = default;
        // Every field except edgePairs.
        PatchMesh &operator=(const PatchMesh &other);
        // Counts and every array but edgePairs to zero length.
        void Reset();
        // Per-component bounds of the positions; false and zero vectors when
        // there are none.
        bool GetBounds(K3DFloatVector &min, K3DFloatVector &max) const;
        // Inserts the pair (lower first) at its sorted place; false when it
        // was there already.
        bool InsertEdgePair(uint32_t a, uint32_t b);
    };

    K3DMeshEditor();
    ~K3DMeshEditor() override;
    K3DMeshEditor(const K3DMeshEditor &) = delete;
    K3DMeshEditor &operator=(const K3DMeshEditor &) = delete;

    // While an update is pending: every patch's normals and vertex list,
    // then the seams merged (UpdateSeams); clears m_updatePending.
    virtual void Update(const MeshParam &param);
    // A new layer (name, empty for null; a new record) at min(index, count),
    // with zero weights in every patch; sets m_modified.
    virtual void InsertWeightLayer(uint32_t index, const wchar_t *pwszName);
    // Removes count layers from min(index, count) (count cut at the end)
    // from the lists and every patch; sets m_modified.
    virtual void RemoveWeightLayers(uint32_t index, uint32_t count);
    // Exchanges two layers in the lists and every patch; nothing when
    // either is not below the layer count.
    virtual void SwapWeightLayers(uint32_t a, uint32_t b);

    // Deletes all patches, seams, layer names and records;
    // m_updatePending 0, m_modified unchanged.
    void Clear();
    // Replaces the model by a deep copy of the source, the copied seams
    // naming the copied patches; m_updatePending 1.  0 success, 1 when
    // memory ran out (the model then holds what was copied so far).
    int CopyFrom(const K3DMeshEditor &source);

    void SetModified()
    {
        m_updatePending = 1;
        m_modified = 1;
    }
    bool IsUpdatePending() const { return m_updatePending != 0; }
    void SetChanged() { m_modified = 1; }
    bool IsChanged() const { return m_modified != 0; }
    // Raises m_updatePending when a patch's face normals or topology are
    // stale.
    void CheckPatchesModified();

    uint32_t GetPatchCount() const { return m_patches.GetLength(); }
    Patch *GetPatchAt(uint32_t index) const { return m_patches.GetAt(index); }
    int GetPatchIndex(const Patch *pPatch) const;
    // A new empty patch for this editor with its layer count; not added.
    // Null when memory ran out.
    Patch *CreatePatch();
    int AddPatch(Patch *pPatch) { return InsertPatchAt(m_patches.GetLength(), pPatch); }
    // Brings the patch to the editor's layer count and inserts it at
    // min(index, count); the editor owns it from then on.  The position, or
    // -1 when memory ran out (the patch then stays the caller's).
    int InsertPatchAt(uint32_t index, Patch *pPatch);
    // Drops the patch's points from the seams (emptied seams stay) and
    // deletes it; sets both flags.
    void RemovePatchAt(uint32_t index);
    void RemoveAllPatches();
    void SwapPatchOrder(uint32_t a, uint32_t b);

    uint32_t GetWeightLayerCount() const { return m_layerNames.GetLength(); }
    // The name's characters, or null out of range or unnamed.
    const wchar_t *GetWeightLayerName(uint32_t index) const;
    WeightLayerInfo *GetWeightLayerInfo(uint32_t index) const { return m_layerInfos.GetAt(index); }
    void SetWeightLayerName(uint32_t index, const wchar_t *pwszName);
    void SetWeightLayerInfo(uint32_t index, const WeightLayerInfo &info);
    // The first layer whose name equals the text exactly (a null text an
    // empty name); -1 when none.
    int FindWeightLayer(const wchar_t *pwszName) const;
    // The indices of the layers whose record is no bone weight map.
    void ListAttributeLayers(KSystem::KArray<int> &out) const;
    // Scales every point's bone weights to sum 1 (points summing to 0 or
    // less stay).
    void NormalizeBoneWeights();
    // Keeps each point's four largest bone weights, scaled to sum 1, and
    // zeroes the others.
    void OptimizeBoneWeights();
    // False when a member of a patch's set lies outside its degenerate map
    // or the map does not name that set.
    bool ValidateAllDegenerateSets() const;

    // Welding.  The element sets are sorted (k3d_mesh_editor_sets.h).  A
    // seam entry naming no patch, or a point past its patch's points
    // (outside data), is passed over by every operation here.
    // The seam holding the point, listed or as a member of a listed point's
    // degenerate set; -1 when none.
    int FindSeam(const PatchPoint &point) const { return m_seams.FindSeam(point); }
    // Appends every point welded to p (p included); false when p is free.
    bool CollectWeldedPoints(KSystem::KArray<PatchPoint> &out, const PatchPoint &p) const;
    // Welds the points and everything welded to them into one group: a
    // degenerate set per patch, a seam of the patches' first points.
    void ShrinkPoints(const KSystem::KArraySet<PatchPoint> &points, uint32_t flags);
    // Dissolves p's degenerate set and its seam.
    void UntiShrinkPoints(const PatchPoint &p);
    void ChangeDegeneratedPointFlag(const KSystem::KArraySet<PatchPoint> &points, uint32_t flags);
    uint32_t GetDegeneratedPointFlags(const KSystem::KArraySet<PatchPoint> &points) const;
    // Moves the points to the mean of their distinct consecutive positions.
    void WeldToMean(const KSystem::KArray<PatchPoint> &points);
    // Moves every degenerate set's and every seam's points to their mean.
    void SnapAllWelded();
    void ExpandSelectionToWelded(KSystem::KArraySet<SelectPoint> &selection) const;
    void RemoveWeldedDuplicates(KSystem::KArraySet<SelectPoint> &selection) const;
    void CollectPatches(KSystem::KArray<Patch *> &out, const KSystem::KArraySet<SelectPoint> &selection) const;
    // Merges each seam's positions and normals (within the edge angle when
    // the parameters ask for it).
    void UpdateSeams(const MeshParam &param);

    // Selection conversions.  Every output set is sorted and free of
    // duplicates; a record whose point or face lies past its patch (outside
    // data) is passed over.
    void PointsFromSelection(KSystem::KArraySet<PatchPoint> &out, const KSystem::KArraySet<SelectPoint> &selection,
                             float threshold) const;
    void SelectionFromPoints(KSystem::KArraySet<SelectPoint> &out, const KSystem::KArraySet<PatchPoint> &points) const;
    void SelectionFromEdges(KSystem::KArraySet<SelectPoint> &out, const KSystem::KArray<PatchEdge> &edges) const;
    void SelectionFromLines(KSystem::KArraySet<SelectPoint> &out, const KSystem::KArray<PatchLine> &lines) const;
    void SelectionFromFaces(KSystem::KArraySet<SelectPoint> &out, const KSystem::KArraySet<PatchFace> &faces) const;
    void SelectionFromPatches(KSystem::KArraySet<SelectPoint> &out, const KSystem::KArray<Patch *> &patches) const;
    void FacesOfPatches(KSystem::KArraySet<PatchFace> &out, const KSystem::KArray<Patch *> &patches) const;
    void VisibleFacesOfPatch(KSystem::KArraySet<PatchFace> &out, Patch *pPatch) const;
    // The line or column through both points of the edge; false when they
    // share neither or one lies off the grid.
    static bool LineFromEdge(PatchLine &out, const PatchEdge &edge);
    // The faces (visible and hidden), edges and whole lines whose points are
    // all selected.
    void SelectionToFacesEdgesLines(KSystem::KArraySet<PatchFace> &faces, KSystem::KArraySet<PatchFace> &hidden,
                                    KSystem::KArraySet<PatchEdge> &edges, KSystem::KArraySet<PatchLine> &lines,
                                    const KSystem::KArraySet<SelectPoint> &selection) const;

    // Portable references: patch pointers to list positions (0xFFFFFFFF
    // for a patch not in the list) and back (null out of range), each set
    // sorted again.
    void PatchesToIndices(KSystem::KArraySet<SelectPoint> &set) const;
    void PatchesToIndices(KSystem::KArraySet<PatchPoint> &set) const;
    void PatchesToIndices(KSystem::KArraySet<PatchFace> &set) const;
    void IndicesToPatches(KSystem::KArraySet<SelectPoint> &set) const;
    void IndicesToPatches(KSystem::KArraySet<PatchPoint> &set) const;
    void IndicesToPatches(KSystem::KArraySet<PatchFace> &set) const;
    // Drops the records of patches not in the list, keeping order.
    void RemoveForeignEntries(KSystem::KArray<SelectPoint> &set) const;
    void RemoveForeignEntries(KSystem::KArray<PatchPoint> &set) const;
    void RemoveForeignEntries(KSystem::KArray<PatchFace> &set) const;
    void RemoveForeignEntries(KSystem::KArray<PatchLine> &set) const;
    void RemoveForeignEntries(KSystem::KArray<PatchEdge> &set) const;

    // Point edits with soft-selection weights: p' = m·p + t, blended by a
    // weight below 1; the texture form on (u, v) with the 2 × 2 part.
    void TransformPoints(const KSystem::KArraySet<SelectPoint> &selection, const K3DFloatMatrix &m,
                         const K3DFloatVector &t);
    void TransformTextureCoordinates(const KSystem::KArraySet<SelectPoint> &selection, const K3DFloatMatrix &m,
                                     const float offset[2]);
    enum : uint32_t
    {
        copyPosition = 0x1,
        copyTexture = 0x2,
        copyColors = 0x4,
        copyWeights = 0x8,
    };
    // Copies the source's point i to the list's point i (index form; from
    // the end when reverse), to everything welded to it as well.
    void CopyPointAttributes(const KSystem::KArray<SelectPoint> &list, const Patch &source, uint32_t what,
                             bool reverse);
    void CopyPointAttribute(const PatchPoint &target, const PatchPoint &source, uint32_t what);
    // A new patch (not added) of one line through the listed points (index
    // form).
    Patch *CreatePolylinePatch(const KSystem::KArray<SelectPoint> &list);

    // The edge between two points of a patch, the lower index first.
    static PatchEdge MakeEdge(Patch *pPatch, uint32_t a, uint32_t b)
    {
        return a <= b ? PatchEdge{a, b, pPatch} : PatchEdge{b, a, pPatch};
    }

    // Mesh output.  BuildMeshes updates the model (virtually), then
    // tessellates every patch the mode admits (bit 0 every patch; else bit 1
    // only colliders, hidden or not, or without it every patch not hidden;
    // bit 2 leaves out patches flagged excluded) and emits its grid and its
    // extra triangles into the buffer of its material slot (0 to 3; other
    // slots are tessellated but emit nothing).  counts[s] receives the
    // number of patches emitted into buffer s.  A null material stands for
    // the buffer's default material.
    void BuildMeshes(K3DRenderBuffer *buffers[4], const K3DMaterial *materials[4], uint32_t counts[4],
                     const MeshParam &param, uint32_t mode);
    // One batch of the tessellated grid: positions m·p + t and normals m·n,
    // each quad as two triangles, four points or four lines (every edge once
    // with flagEveryEdge, remembered in the mesh's edgePairs), the output
    // weights as the mesh's extended attributes.
    static void EmitGrid(K3DVertexBufferInterface *pTarget, K3DMaterial *pMaterial, const K3DFloatMatrix &m,
                         const K3DFloatVector &t, PatchMesh &mesh, const MeshParam &param);
    // One batch of the patch's extra triangles (face byte 1 as stored, 0xFF
    // reversed, others left out of triangle and point batches).  The
    // vertices are the patch's points from its first extra point on when
    // every emitted corner is an extra point, else all its points; the
    // mesh's pointIndices receive the source point of each vertex.  The
    // mesh's edgePairs are emptied first: they hold the grid's vertex pairs,
    // which are no pairs of this batch.
    static void EmitExtraFaces(K3DVertexBufferInterface *pTarget, K3DMaterial *pMaterial, const K3DFloatMatrix &m,
                               const K3DFloatVector &t, const Patch &patch, PatchMesh &mesh, const MeshParam &param);

    // Subdivision.  A seam edge map of a source patch holds, under each
    // (lower, higher) grid edge whose end points are welded, the weld flags
    // and every edge of any patch whose ends are welded to those two and
    // neighbours there (k3d_mesh_editor_subdivide.h).  A seam point records
    // a new point lying on such an edge at t from its lower end.
    struct SeamEdgeEntry;
    struct SeamPoint
    {
        uint32_t lower, higher;
        float t;
        uint32_t index;
    };
    typedef KSystem::KArray<SeamPoint> SeamPointList;
    typedef KSystem::KTagSortArray<KSystem::KTagPair, SeamEdgeEntry *, KSystem::KTagValueOwned> SeamEdgeMap;
    typedef KSystem::KTagSortArray<const Patch *, SeamPointList *, KSystem::KTagValueOwned> SeamPointListMap;
    typedef KSystem::KTagSortArray<const Patch *, Patch *> PatchMap;
    typedef KSystem::KTagSortArray<const Patch *, SeamEdgeMap *, KSystem::KTagValueOwned> PatchSeamEdgeMaps;

    // The largest division factor; larger factors (and 0) are clamped.
    static constexpr uint32_t maxDivision = 8;
    // Replaces this model by a subdivided copy of the source: every grid
    // gets dh times the columns and dv times the lines (factors clamped to
    // 1 to 8), new points blended linearly or along normal-following cubic
    // curves (division method 1), poles carried over and the seams rebuilt
    // between new points on welded borders; then Update.
    void BuildSubdivided(const K3DMeshEditor &source, const MeshParam &param);
    // The subdivided size of the patch's grid; a grid of more than 2^24
    // points is refused (the size unchanged, so the patch is copied).
    static void SubdividedSize(const Patch &patch, uint32_t dh, uint32_t dv, uint32_t &columns, uint32_t &lines);
    void CollectSeamEdges(SeamEdgeMap &edges, Patch *pPatch) const;
    // A new seam edge map of every patch, stored under the patch (an older
    // map of the patch deleted).
    void CollectAllSeamEdges(PatchSeamEdgeMaps &maps) const;
    // A new patch (not added) of columns × lines points subdivided from the
    // source; the new points on seam edges go into the list.
    Patch *SubdividePatch(uint32_t columns, uint32_t lines, SeamPointList &seamPoints, const Patch &source,
                          const SeamEdgeMap &edges, int32_t method);
    // a becomes the blend of a and b at t, its position on the cubic curve
    // whose end tangents follow the two normals.
    static void BezierBlend(PatchPointData &a, const PatchPointData &b, double t);
    // Every partner's patch replaced by its new patch, the sets sorted again.
    static void RemapEdgeMaps(KSystem::KArray<SeamEdgeMap *> &maps, const PatchMap &newPatches);
    static void RemapEdgeMaps(PatchSeamEdgeMaps &maps, const PatchMap &newPatches);
    void WeldSubdividedSeamPoints(Patch *pPatch, const SeamEdgeMap &edges, const SeamPointListMap &lists);

    // Storage in a mesh data set (k3d_mesh_editor_storage.cpp).  Saving
    // writes kind 528: one record per patch in list order (records bound to
    // the patches reused, rewritten only for modified patches) and on the
    // first record the editor blocks "mesh_info" (weight layers) and
    // "seams_set"; it clears m_modified.  Loading replaces the model: kind
    // 528 as saved (patches bound to their records, every patch brought to
    // the editor's layer count, the update pending), kind 512 every record
    // imported as triangles, any other kind an empty model.
    void SaveToMeshData(K3DMeshDataSet &data);
    void LoadFromMeshData(const K3DMeshDataSet &data);
    // The older import: every record of a kind-512 set as triangles.
    void LoadFromPlainMeshData(const K3DMeshDataSet &data);
    void WriteEditorBlocks(K3DMeshDataSet::Mesh &record) const;
    // Appends the layers of "mesh_info" and replaces the seams by those of
    // "seams_set"; a block that does not hold what it declares is ignored.
    // True when the layers were read (a usable "mesh_info").
    bool ReadEditorBlocks(const K3DMeshDataSet::Mesh &record);
    // The seams block for this editor: points naming no patch of the list,
    // or a point past their patch, are dropped, and so is a seam left with
    // fewer than two points.  False, the seams unchanged, for a block that
    // does not hold its counts or is beyond the caps.
    bool ReadSeams(const KSystem::KArray<uint8_t> &block);

    // The patch's points as the element "vertex_elements" with one "vertex"
    // child per point (k3d_mesh_editor_xml.cpp), the children appended.
    static void WriteVertexElements(KSystem::KXMLDocument &node, const Patch &patch);
    // A new one-line patch (not added) from such an element; null for a
    // count above 2^24 points.
    Patch *ReadVertexElements(const KSystem::KXMLDocument &node);

    SeamList &GetSeams() { return m_seams; }
    const SeamList &GetSeams() const { return m_seams; }

    KSystem::KObjectArray<Patch> m_patches;
    SeamList m_seams;
    KSystem::KObjectArray<KSystem::KString> m_layerNames;
    KSystem::KObjectArray<WeightLayerInfo> m_layerInfos;
    uint8_t m_updatePending = 0;
    uint8_t m_modified = 1;

protected:
    // Called just before patches leave the list: the patch at the index, or
    // every patch (index allPatches); the patches are still in place.  The
    // editor object drops its selection of them here.  Nothing in the model.
    enum : uint32_t
    {
        allPatches = 0xFFFFFFFFu,
    };
    virtual void OnRemovingPatches(uint32_t index);

private:
    // Brings the patch to the editor's layer count (zero layers appended,
    // surplus removed); 1 when memory ran out.
    int FitPatchLayers(Patch *pPatch) const;
    void DeleteLayers();
    // Appends a copy of every layer name and record of the source; 1 when
    // memory ran out (the lists then hold what was copied so far).
    int CopyLayersFrom(const K3DMeshEditor &source);
};

static_assert(sizeof(K3DMeshEditor::WeightLayerInfo) == 80, "stored byte for byte");
static_assert(sizeof(K3DMeshEditor::SelectPoint) == 12 && sizeof(K3DMeshEditor::PatchEdge) == 12 &&
                  sizeof(K3DMeshEditor::PatchLine) == 12 && sizeof(K3DMeshEditor::PatchPoint) == 8,
              "32-bit fields");

} // namespace KovaraGL
