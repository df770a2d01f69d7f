// KovaraGL::K3DMeshEditorObject: the working mesh editor.
//
// One patch model (the object's second base part) with everything editing
// needs around it: the build parameters, a collision world of the model's
// triangles for picking faces (rebuilt on demand after edits), an active
// patch and weight layer, the model's exchange form as a mesh data set, and
// the selection in six forms: points with weights, edges, faces, lines and
// columns, whole patches, with the derived target points (everything welded
// to the selected points), the enclosed hidden faces, a per-patch table of
// point weights and the selection's bounds.
//
// The object implements the edit interface on its own model.  Its larger
// operations take an optional edit interface (normally a bridge) through
// which structural edits and change notifications go; the later tools add
// their own k3d_mesh_editor_object_<topic>.cpp files to this class.
//
// The selection sets hold patch pointers.  A patch leaving the model takes
// its entries and its weight array with it, and every update of the
// selection first drops entries that name no patch of the model or lie past
// their patch (PruneSelection), so no set ever reads a deleted patch.
#pragma once

#include "threed/mesh_edit/k3d_mesh_editor_interface.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/scene/k3d_collision.h"

namespace KovaraGL {

class NSL_EXPORT K3DMeshEditorObject : public K3DMeshEditorInterface, public K3DMeshEditor
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMeshEditorObject)

public:
    typedef K3DMeshEditor::Patch Patch;
    typedef K3DMeshEditor::PatchPoint PatchPoint;
    typedef K3DMeshEditor::PatchFace PatchFace;
    typedef K3DMeshEditor::SelectPoint SelectPoint;
    typedef K3DMeshEditor::PatchEdge PatchEdge;
    typedef K3DMeshEditor::PatchLine PatchLine;
    typedef K3DMeshEditor::MeshParam MeshParam;
    using K3DMeshEditorInterface::operator new;
    using K3DMeshEditorInterface::operator delete;

    // What PickFace found.
    struct PickResult
    {
        Patch *patch;
        uint32_t face;
        float position[3];
        float normal[3];
        float uv[2];
        uint32_t color;
        uint32_t color2;
    };

    enum : uint32_t
    {
        // PickFace flags: pass through holes (face byte 0), pass faces
        // turned away from the ray.
        pickSkipHoles = 0x1,
        pickSkipBackFaces = 0x2,
    };

    K3DMeshEditorObject();
    ~K3DMeshEditorObject() override;

    // Edit interface.
    const K3DMeshEditor *GetMeshEditor() const override { return this; }
    K3DMeshEditor *GetMeshEditor() override { return this; }
    void UpdateMesh() override {}
    // The parent interface's answers, else null and the identity.
    K3DMaterial *GetMaterial(uint32_t index) override;
    void GetGlobalTransform(K3DMatrix &rotation, K3DVector &position) override;
    uint32_t GetPatchCount() const override { return K3DMeshEditor::GetPatchCount(); }
    Patch *GetPatchAt(uint32_t index) const override { return K3DMeshEditor::GetPatchAt(index); }
    Patch *CreatePatch() override { return K3DMeshEditor::CreatePatch(); }
    uint32_t AddPatch(Patch *pPatch) override { return (uint32_t)K3DMeshEditor::AddPatch(pPatch); }
    uint32_t InsertPatchAt(uint32_t index, Patch *pPatch) override
    {
        return (uint32_t)K3DMeshEditor::InsertPatchAt(index, pPatch);
    }
    // The active patch follows the list: lowered when a patch before it
    // goes, -1 when it goes itself.
    void RemovePatchAt(uint32_t index) override;
    int GetPatchIndex(const Patch *pPatch) const override { return K3DMeshEditor::GetPatchIndex(pPatch); }
    // The active patch moves with its patch (also when the swap is then
    // refused).
    void SwapPatchOrder(uint32_t index1, uint32_t index2) override;
    using K3DMeshEditorInterface::ChangeDegeneratedPointFlag;
    void ShrinkPoints(const K3DPatchPointSet &points, uint32_t flag) override
    {
        K3DMeshEditor::ShrinkPoints(points, flag);
    }
    void UntiShrinkPoints(const PatchPoint &point) override { K3DMeshEditor::UntiShrinkPoints(point); }

    // Model operations: the collision goes stale with pending changes, and
    // the active layer follows the layer list.
    void Update(const MeshParam &param) override;
    void InsertWeightLayer(uint32_t index, const wchar_t *pwszName) override;
    // Removes n = min(count, layers - p) layers from p = min(index, layers):
    // an active layer above them moves down by n, one among them becomes -1.
    void RemoveWeightLayers(uint32_t index, uint32_t count) override;
    void SwapWeightLayers(uint32_t a, uint32_t b) override;

    // Parameters, active indices and owner data.
    const MeshParam &GetMeshParam() const { return m_meshParam; }
    MeshParam &GetMeshParam() { return m_meshParam; }
    void SetMeshParam(const MeshParam &param) { m_meshParam = param; }
    void SetParentInterface(K3DMeshEditorInterface *pInterface) { m_pParentInterface = pInterface; }
    int GetActivePatch() const { return m_nActivePatch; }
    void SetActivePatch(int index) { m_nActivePatch = index; }
    int GetActiveWeightLayer() const { return m_nActiveLayer; }
    void SetActiveWeightLayer(int index) { m_nActiveLayer = index; }
    int GetUserValue() const { return m_nUserValue; }
    void SetUserValue(int value) { m_nUserValue = value; }
    // An owned attachment is deleted when replaced and with the object.
    void SetAttachment(NSLObject *pObject, bool bOwn);
    NSLObject *GetAttachment() const { return m_pAttachment; }

    // Collision and picking (k3d_mesh_editor_object_pick.cpp).
    // Rebuilds the collision from the updated model when it is stale: one
    // triangle list per patch not hidden, owned by the patch.
    void UpdateCollision();
    K3DCollision &GetCollision() { return m_collision; }
    // The bounding sphere of the patches not hidden: centre out, radius
    // (0 for none).
    double GetBoundingSphere(K3DVector &vCenter);
    // The first face a sphere of the radius meets going from from to to,
    // passing over the excluded patches and what the flags skip; false
    // (out unwritten) when none.
    bool PickFace(const K3DVector &from, const K3DVector &to, float radius, uint32_t flags, PickResult &out,
                  Patch *const *ppExcluded = nullptr, uint32_t nExcluded = 0);
    // The face index of raw triangle t of the patch's BuildTriangles list:
    // the grid face of its cell, or lines × columns + k for extra triangle k.
    static uint32_t FaceOfTriangle(const Patch &patch, uint32_t t);

    // Exchange form.  The model is saved into the data set first when it is
    // modified.
    K3DMeshDataSet &GetMeshDataText();
    int GetMeshDataSize(uint32_t &nHeaderSize);
    // Writes the binary form; false when the size is not the one
    // GetMeshDataSize answered.
    bool GetMeshData(void *pBuffer, uint32_t nSize, uint32_t nHeaderSize);
    // Replace the model from a data set's text or binary form.  A form the
    // data set refuses (or a text that decodes to none) leaves the model and
    // the data set as they were and answers false.
    bool SetMeshDataText(const wchar_t *pwszText);
    bool SetMeshData(const void *pData, uint32_t nSize);

    // Selection (k3d_mesh_editor_object_selection.cpp).  Assign copies the
    // elements as given; add merges (sorted, duplicates gone, the first of
    // equal points keeps its weight); remove subtracts a sorted set (points
    // whatever their weights).
    void SetSelectPoints(const K3DSelectPointSet &points);
    void AddSelectPoints(const KSystem::KArray<SelectPoint> &points);
    void RemoveSelectPoints(const K3DSelectPointSet &points);
    void SetSelectEdges(const KSystem::KArray<PatchEdge> &edges);
    void AddSelectEdges(const KSystem::KArray<PatchEdge> &edges);
    void RemoveSelectEdges(const K3DPatchEdgeSet &edges);
    void SetSelectFaces(const KSystem::KArray<PatchFace> &faces);
    void AddSelectFaces(const KSystem::KArray<PatchFace> &faces);
    void RemoveSelectFaces(const K3DPatchFaceSet &faces);
    void SetSelectLines(const KSystem::KArray<PatchLine> &lines);
    void AddSelectLines(const KSystem::KArray<PatchLine> &lines);
    void RemoveSelectLines(const K3DPatchLineSet &lines);
    void SetSelectPatches(const KSystem::KArray<Patch *> &patches);
    void AddSelectPatches(const KSystem::KArray<Patch *> &patches);
    void RemoveSelectPatches(const K3DPatchSet &patches);
    // Empties every form but the hidden faces and the bounds, which keep
    // their values until the next update; the weight arrays go.
    void ClearSelection();

    // The point set refilled from another form (that form sorted first),
    // weight 1.
    void SelectPointsFromEdges();
    void SelectPointsFromFaces();
    void SelectPointsFromLines();
    void SelectPointsFromPatches();
    // Every other form derived from the one named; the named form stays as
    // the user set it.
    void UpdateSelectionFromPoints();
    void UpdateSelectionFromEdges();
    void UpdateSelectionFromFaces();
    void UpdateSelectionFromLines();
    void UpdateSelectionFromPatches();
    // One weight array per patch, the selected points' weights in it.
    void RebuildPointWeights();
    // The bounds of the selected points' positions and texture coordinates
    // (all 0 without points).
    void UpdateSelectionBounds();
    // Drops every entry naming no patch of the model, or a point, face, line
    // or column past its patch, from every set; the weight table is cut to
    // the patch count.  Tools call it before reading a set.
    void PruneSelection();

    const K3DSelectPointSet &GetSelectPoints() const { return m_setSelectPoints; }
    const K3DSelectPointSet &GetTargetPoints() const { return m_setTargetPoints; }
    const K3DPatchEdgeSet &GetSelectEdges() const { return m_setSelectEdges; }
    const K3DPatchFaceSet &GetSelectFaces() const { return m_setSelectFaces; }
    const K3DPatchFaceSet &GetHiddenFaces() const { return m_setHiddenFaces; }
    const K3DPatchLineSet &GetSelectLines() const { return m_setSelectLines; }
    const K3DPatchSet &GetSelectPatches() const { return m_setSelectPatches; }
    const K3DFloatVector &GetSelectMin() const { return m_vSelectMin; }
    const K3DFloatVector &GetSelectMax() const { return m_vSelectMax; }
    const float *GetSelectUVMin() const { return m_uvSelectMin; }
    const float *GetSelectUVMax() const { return m_uvSelectMax; }
    // The element storage, null for an empty set.
    const SelectPoint *GetSelectPointArray() const;
    const PatchLine *GetSelectLineArray() const;
    // Null at or past the table's count.
    KSystem::KArray<float> *GetPointWeights(uint32_t patchIndex) const;
    // The first edge of the patch with the point at either end; -1 when none.
    static int FindEdgeAtPoint(const KSystem::KArray<PatchEdge> &edges, const PatchPoint &point);

    // Texture coordinates by projection and unfolding
    // (k3d_mesh_editor_object_uv.cpp).
    struct UVProjection
    {
        // 0 planar, 1 cylindrical, 2 spherical, 3 unfolding by mean edge
        // lengths, 4 unfolding from reference lines, 5 unfolding onto the
        // mean normal plane.
        int m_nMethod;
        // Axis of methods 0 to 2: 0 X, 1 Y, 2 Z.
        int m_nAxis;
        K3DFloatVector m_vCenter;
        float m_matRotation[3][3];
        K3DFloatVector m_vTranslate;
        uint8_t m_bPackAreas;
        uint8_t m_bFindPoles;
        uint8_t m_bSelectedOnly;
        uint8_t m_bTransform;
    };
    struct UVBounds
    {
        float minU, minV, maxU, maxV;
        // The mean distance from the centre after a cylindrical or
        // spherical projection; 1 after an unfolding.
        double distance;
    };
    // u' = a·u + c·v + e, v' = b·u + d·v + f.
    struct UVTransform
    {
        float a, b, c, d, e, f;
    };
    // A run of consecutive column (or line) steps that all carry faces.
    struct UVSegment
    {
        uint32_t start;
        uint32_t steps;
        float meanSum;
        float maxSum;
    };
    // One column segment crossed with one line segment of a patch.
    struct UVBlock
    {
        Patch *patch;
        UVSegment column;
        UVSegment line;
    };
    // How a block's points are visited, in block coordinates (column, line
    // from the block's start): counts are last indices, so count + 1 by
    // count + 1 points.  The fan layout keeps its pole side (0 first line,
    // 1 last line, 2 first column, 3 last column) and whether it closes.
    struct UVBlockWalker
    {
        uint32_t column, line;
        uint32_t innerCount;
        int innerColumnStep, innerLineStep;
        uint32_t outerCount;
        int outerColumnStep, outerLineStep;
        int radialAxis;
        int poleSide;
        bool closed;
    };
    // The cell a block is laid out into.
    struct UVCell
    {
        float u, v, width, height;
    };

    // Maps every patch (or every patch owning selected points) by the
    // method, then packs the regions into the material's texture or scales
    // and centres them; every changed point is notified on the interface
    // (the object itself when null).
    void ProjectUV(const UVProjection &projection, K3DMeshEditorInterface *pInterface);
    bool ProjectPatchUV(Patch *pPatch, UVBounds &bounds, const UVProjection &projection,
                        K3DMeshEditorInterface *pInterface);
    bool UnfoldPatchUV(Patch *pPatch, UVBounds &bounds, const UVProjection &projection,
                       K3DMeshEditorInterface *pInterface);
    void TransformPatchUV(Patch *pPatch, UVBounds &bounds, const float scale[2], const float offset[2],
                          const UVProjection &projection, K3DMeshEditorInterface *pInterface);
    bool HasSelectedPointsIn(const Patch *pPatch) const;
    // The packed area length of a region's extent at the scale: extent ×
    // scale + 0.5 to the nearest integer, ties to even; at least 1.
    static int32_t PackedAreaLength(float extent, float scale);
    // Projection function method × 3 + axis (0 to 8) of a position (already
    // transformed); adds the point's distance to the accumulator.
    static void ProjectPoint(int function, const double p[3], const K3DFloatVector &center, double &distance,
                             float uv[2]);
    // The walker of a block without a pole (columns inner, lines outer).
    static UVBlockWalker BlockWalker(const UVBlock &block);
    static bool FindBlockPole(const UVBlock &block, UVBlockWalker &walker);
    static void LayOutBlockByMeanLength(const UVBlock &block, const UVCell &cell);
    static void LayOutBlockFromReferenceLines(const UVBlock &block, const UVCell &cell, float extentU, float extentV);
    static void LayOutBlockAsFan(const UVBlock &block, const UVBlockWalker &walker, const UVCell &cell);
    static void LayOutBlockOnNormalPlane(const UVBlock &block, const UVCell &cell);
    static bool GetBlockUVBounds(const UVBlock &block, const UVBlockWalker &walker, UVBounds &bounds);
    static void TransformBlockUV(const UVBlock &block, const UVBlockWalker &walker, const UVTransform &transform);
    static void ScaleBlockUV(const UVBlock &block, const UVBlockWalker &walker, float scale, float offsetU,
                             float offsetV);

    // Cuts through edge rings, merging, welding, removing and reversing
    // lines (k3d_mesh_editor_object_lines.cpp).
    struct LineInsertion
    {
        // 0 inserts a line, 1 a column, before index (between index - 1, or
        // the last one when index is 0, and index) at the ratio from the one
        // before (0.0) towards the one at index (1.0).
        uint32_t direction;
        uint32_t index;
        Patch *patch;
        double ratio;
    };
    // False when a point lies off the grid or the two share neither a
    // column nor a line.
    static bool MakeLineInsertion(LineInsertion &out, const PatchEdge &edge, double t);
    // Appends the cut of the edge and, recursively, the cuts of every edge
    // welded to it (at most two records per patch).
    bool CollectLineInsertions(KSystem::KArray<LineInsertion> &list, const PatchEdge &edge, double t);
    // The positions of the new points, nothing changed.
    void PreviewLineInsertion(KSystem::KArray<K3DFloatVector4> &points, const LineInsertion &record, bool bSnap);
    void ApplyLineInsertion(K3DPatchPointSet &newPoints, const LineInsertion &record,
                            K3DMeshEditorInterface *pInterface);
    void ApplyLineInsertions(K3DPatchPointSet &newPoints, const KSystem::KArray<LineInsertion> &list,
                             K3DMeshEditorInterface *pInterface);
    void MergeLines(const KSystem::KArray<PatchLine> &lines, K3DMeshEditorInterface *pInterface);
    void WeldLines(const PatchLine &a, const PatchLine &b, uint32_t shrinkFlag, bool bHideFaces,
                   const K3DPatchPointSet &excluded, K3DMeshEditorInterface *pInterface);
    bool IsLineListWelded(const KSystem::KArray<PatchLine> &lines);
    void RemoveLines(const KSystem::KArray<PatchLine> &lines, K3DMeshEditorInterface *pInterface);
    void ReversePatchLines(const KSystem::KArray<Patch *> &patches, K3DMeshEditorInterface *pInterface);
    static uint32_t CountPatchInsertions(const KSystem::KArray<LineInsertion> &list, const Patch *pPatch);
    static int FindPatchLine(const KSystem::KArray<PatchLine> &lines, const PatchLine &line);
    // Renumber the patch's points in the array for a line (column) about to
    // be inserted at the index (the patch's sizes before it).
    static void ShiftPointsForLine(KSystem::KArray<PatchPoint> &points, const Patch *pPatch, uint32_t line);
    static void ShiftPointsForColumn(KSystem::KArray<PatchPoint> &points, const Patch *pPatch, uint32_t column);

    // Rips, slides and face byte edits (k3d_mesh_editor_object_rip.cpp).
    struct PointSlide
    {
        Patch *patch;
        uint32_t index;
        K3DFloatVector start;
        K3DFloatVector end;
    };
    // Opens a patch along the selected line (or the line of a selected
    // edge) with the most selected points: one or two copies inserted,
    // welded back where unselected, a slide per selected point towards the
    // neighbouring line on each side.
    void RipLine(KSystem::KArray<PointSlide> &slides, K3DSelectPointSet &moved, bool bSecondCopy, bool bHideFaces,
                 K3DMeshEditorInterface *pInterface);
    // Moves each slide's point (and the points collapsed onto it) by the
    // distance along its slide, never past its end.
    void SlidePoints(const KSystem::KArray<PointSlide> &slides, const K3DSelectPointSet &notify,
                     K3DMeshEditorInterface *pInterface, double distance);
    void FlipFaces(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface);
    void HideFaces(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface);
    void ToggleFaceDiagonals(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface);
    // Operations on the selected points (k3d_mesh_editor_object_points.cpp).
    // Most act on the target points (the selected points and everything
    // welded to them), the texture transform, the distance weld and the
    // release on the selected points only.  With an edit interface the welds
    // go through it and it is told of the changed points; without one the
    // object edits itself and tells nobody.
    struct WeldParam
    {
        // 0 any two points, 1 only points of one line of one patch's grid,
        // 2 only points of one column.
        int mode;
        float radius;
    };
    struct AlignParam
    {
        // 0 to 4: x, y, z, u, v.
        int component;
        // The value: 0 the smallest, 1 the largest, 2 the middle of the
        // selected points' components, anything else the value given.
        int mode;
        float value;
    };
    void TransformSelectedPoints(const K3DFloatMatrix &m, const K3DFloatVector &t, K3DMeshEditorInterface *pInterface);
    void TransformSelectedUVs(const K3DFloatMatrix &m, const float offset[2], K3DMeshEditorInterface *pInterface);
    uint32_t GetSelectedDegeneratedFlags();
    void ChangeSelectedDegeneratedFlag(uint32_t flag, K3DMeshEditorInterface *pInterface);
    // Welds the target points into one group at the mean of their distinct
    // consecutive positions.
    void ShrinkSelectedPoints(uint32_t flag, K3DMeshEditorInterface *pInterface);
    // Each selected point, in order, gathers the later unclaimed selected
    // points within the radius (as the mode allows) into one weld at their
    // mean.
    void WeldNearPoints(const WeldParam &param, uint32_t flag, K3DMeshEditorInterface *pInterface);
    void UntiShrinkSelectedPoints(K3DMeshEditorInterface *pInterface);
    void AlignSelectedPoints(const AlignParam &param, K3DMeshEditorInterface *pInterface);
    void SetSelectedColor(uint32_t color, K3DMeshEditorInterface *pInterface);
    void SetSelectedColor2(uint32_t color, K3DMeshEditorInterface *pInterface);
    void SetSelectedAlpha(uint32_t alpha, K3DMeshEditorInterface *pInterface);
    void SetSelectedAlpha2(uint32_t alpha, K3DMeshEditorInterface *pInterface);
    // Nothing for a layer not below the model's layer count; no notification.
    void SetSelectedWeight(float weight, uint32_t layer);
    // Averages over the target points; false (the output unwritten) without
    // target points or for a layer not below the layer count.
    bool GetSelectedColor(uint8_t out[3]);
    bool GetSelectedColor2(uint8_t out[3]);
    bool GetSelectedAlpha(uint8_t &out);
    bool GetSelectedAlpha2(uint8_t &out);
    bool GetSelectedWeight(uint32_t layer, float &out);
    // Every extra triangle after the first that uses a target extra point
    // gets its own copy of that point.  The argument is not used.
    void SplitSharedExtraPoints(uint32_t unused);

    // Border loops and face extraction (k3d_mesh_editor_object_loops.cpp).
    // A loop is a path of points of one patch around the border of a face
    // set, its last point repeating the first; the list owns its loops.
    typedef KSystem::KObjectArray<KSystem::KArray<PatchPoint>> LoopList;
    // Appends the oriented border loops of the set's grid faces.  Edges of
    // two selected faces, also across a weld, lie inside the region.
    void FindBorderLoops(LoopList &loops, const K3DPatchFaceSet &faces) const;
    // Reverses a loop that has more of the set's visible faces on side 0 of
    // its joins than on side 1.
    static void OrientBorderLoops(LoopList &loops, const K3DPatchFaceSet &faces);
    static void OrientBorderLoop(KSystem::KArray<PatchPoint> &loop, const K3DPatchFaceSet &faces);
    // Whether the loop runs once along one whole line (direction 0) or
    // column of its patch; a last entry repeating the first is not counted.
    static bool GetLoopLine(PatchLine &out, const KSystem::KArray<PatchPoint> &loop);
    static bool IsPatchWhollySelected(const Patch *pPatch, const K3DPatchFaceSet &faces);
    // A new patch (not added) of the smallest grid rectangle holding the
    // set's visible grid faces of the patch, every face outside the set
    // hidden; its first column and line in the patch out.  Null when the
    // set holds none.
    Patch *ExtractSelectedFaces(uint32_t &firstColumn, uint32_t &firstLine, Patch *pPatch,
                                const K3DPatchFaceSet &faces);
    // Face byte 0 for every valid grid face in the set (the value is not
    // used); SetUnselectedFaceBytes writes the value into every valid grid
    // face not in the set.
    static void HideSelectedFaces(Patch *pPatch, uint8_t value, const K3DPatchFaceSet &faces);
    static void SetUnselectedFaceBytes(Patch *pPatch, uint8_t value, const K3DPatchFaceSet &faces);

    // Sweep (k3d_mesh_editor_object_sweep.cpp): prepares the selected faces
    // to be moved away from their surface, by extending the grid where the
    // border runs along whole lines, else by cutting them out ("_sweep"),
    // optionally leaving a turned copy ("_back"), with a welded wall
    // ("_side") along every border loop; the moving patches end selected.
    // A null interface edits the object itself.
    void SweepFaces(bool bBack, K3DMeshEditorInterface *pInterface);

    // Separating and hatching (k3d_mesh_editor_object_separate.cpp).  The
    // set's faces move into new "_sep" patches (their sources keep the
    // points and hide the faces), which end selected.
    void SeparateFaces(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface);
    // Fills the polygon of one whole line or column with triangles in a new
    // "_hatched" patch welded to the line; lines of two points or fewer make
    // nothing.
    void HatchLine(const PatchLine &line, K3DMeshEditorInterface *pInterface);
    // The whole triangles of a triangulation of n polygon points: a triangle
    // with a corner not below n (no corner of the polygon) is left out.
    static void KeepPolygonTriangles(KSystem::KArray<uint32_t> &out, const KSystem::KArray<uint32_t> &corners,
                                     uint32_t n);

protected:
    void OnRemovingPatches(uint32_t index) override;

private:
    class PickFilter;

    // Steps 2 to 5 of every update, after its source form was ordered and
    // turned into points; keep names the form whose derived output is
    // thrown away (0 none, 1 edges, 2 faces, 3 lines) and bPatches whether
    // the patches of the points join the patch set.
    void DeriveSelection(int keep, bool bPatches);
    // Replaces the model from the data set (selection pruned).
    void ReloadFromMeshData();
    // The colour writers and averages of the target points: the first or
    // second word, the colour bytes or the alpha.
    void WriteSelectedColors(int what, uint32_t value, K3DMeshEditorInterface *pInterface);
    bool AverageSelectedColors(uint8_t *pOut, bool bSecond, bool bAlpha);
    // The target's name becomes the source's followed by the suffix.
    static void NameAfter(Patch *pTarget, const Patch &source, const wchar_t *pwszSuffix);

    MeshParam m_meshParam;
    uint8_t m_bCollisionDirty = 0;
    K3DCollision m_collision;
    K3DSelectPointSet m_setSelectPoints;
    K3DSelectPointSet m_setTargetPoints;
    K3DPatchEdgeSet m_setSelectEdges;
    K3DPatchFaceSet m_setSelectFaces;
    K3DPatchFaceSet m_setHiddenFaces;
    K3DPatchLineSet m_setSelectLines;
    K3DPatchSet m_setSelectPatches;
    KSystem::KObjectArray<KSystem::KArray<float>> m_arrayPointWeights;
    K3DFloatVector m_vSelectMin{0, 0, 0};
    K3DFloatVector m_vSelectMax{0, 0, 0};
    float m_uvSelectMin[2] = {0, 0};
    float m_uvSelectMax[2] = {0, 0};
    int m_nActivePatch = -1;
    int m_nActiveLayer = -1;
    int m_nUserValue = 0;
    K3DMeshDataSet m_meshData;
    NSLObject *m_pAttachment = nullptr;
    uint8_t m_bOwnAttachment = 0;
    K3DMeshEditorInterface *m_pParentInterface = nullptr;
};

} // namespace KovaraGL
