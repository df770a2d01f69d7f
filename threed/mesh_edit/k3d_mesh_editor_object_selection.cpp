// The editor object's selection in six forms: set, extend and reduce each
// form, derive the others from one of them, and keep every set clear of
// patches the model no longer holds.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <algorithm>

namespace KovaraGL {

namespace {

// Holds the selection as points, edges, faces, lines and patches, with a target set of the points
// and all that is welded to them. The set, add and remove methods change one form and leave the
// others stale until the matching UpdateSelectionFrom method runs. That method prunes dead
// entries, turns its form into points, and lets DeriveSelection rebuild the rest, the point
// weights and the bounds. Points are thus the hub through which one form reaches another. Patch
// removal goes through OnRemovingPatches, which drops the entries of the patch.
typedef K3DMeshEditor::Patch Patch;

// Keeps the caller's order and duplicates, which the update methods sort out later. The elements
// must not be the set itself, since it is emptied before they are read.
template <class T> void Assign(KSystem::KArraySet<T> &set, const KSystem::KArray<T> &elements)
{
    set.RemoveAll();
    set.AddArray(elements.GetBuffer(), elements.GetLength());
}

// Sorts after appending, so an element already selected is not held twice.
template <class T> void Merge(KSystem::KArraySet<T> &set, const KSystem::KArray<T> &elements)
{
    set.AddArray(elements.GetBuffer(), elements.GetLength());
    set.Sort();
    set.RemoveDuplicates();
}

template <class T> void Order(KSystem::KArraySet<T> &set)
{
    set.Sort();
    set.RemoveDuplicates();
}

// Keeps, in order, the elements the test keeps.
template <class T, class Keep> void Filter(KSystem::KArray<T> &set, Keep keep)
{
    // Works in place: nKept never passes i, so no element is overwritten before it is tested. If
    // the second of four fails, the third and fourth move to places 1 and 2 and the length becomes
    // 3. A sorted set stays sorted.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < set.GetLength(); ++i)
        if (keep(set[i]))
            set[nKept++] = set[i];
    set.Resize(nKept);
}

// Reads the patch, so entries of patches outside the model must be gone before this runs.
bool InLineRange(const K3DMeshEditor::PatchLine &line)
{
    const Patch *p = line.patch;
    return line.index < (line.direction == 0 ? p->GetLineCount() : p->GetColumnCount());
}

} // namespace

void K3DMeshEditorObject::SetSelectPoints(const K3DSelectPointSet &points)
{
    Assign(m_setSelectPoints, points);
}

void K3DMeshEditorObject::AddSelectPoints(const KSystem::KArray<SelectPoint> &points)
{
    Merge(m_setSelectPoints, points);
}

void K3DMeshEditorObject::RemoveSelectPoints(const K3DSelectPointSet &points)
{
    m_setSelectPoints.Subtract(points);
}

void K3DMeshEditorObject::SetSelectEdges(const KSystem::KArray<PatchEdge> &edges)
{
    Assign(m_setSelectEdges, edges);
}

void K3DMeshEditorObject::AddSelectEdges(const KSystem::KArray<PatchEdge> &edges)
{
    Merge(m_setSelectEdges, edges);
}

void K3DMeshEditorObject::RemoveSelectEdges(const K3DPatchEdgeSet &edges)
{
    m_setSelectEdges.Subtract(edges);
}

void K3DMeshEditorObject::SetSelectFaces(const KSystem::KArray<PatchFace> &faces)
{
    Assign(m_setSelectFaces, faces);
}

void K3DMeshEditorObject::AddSelectFaces(const KSystem::KArray<PatchFace> &faces)
{
    Merge(m_setSelectFaces, faces);
}

void K3DMeshEditorObject::RemoveSelectFaces(const K3DPatchFaceSet &faces)
{
    m_setSelectFaces.Subtract(faces);
}

void K3DMeshEditorObject::SetSelectLines(const KSystem::KArray<PatchLine> &lines)
{
    Assign(m_setSelectLines, lines);
}

void K3DMeshEditorObject::AddSelectLines(const KSystem::KArray<PatchLine> &lines)
{
    Merge(m_setSelectLines, lines);
}

void K3DMeshEditorObject::RemoveSelectLines(const K3DPatchLineSet &lines)
{
    m_setSelectLines.Subtract(lines);
}

void K3DMeshEditorObject::SetSelectPatches(const KSystem::KArray<Patch *> &patches)
{
    Assign(m_setSelectPatches, patches);
}

void K3DMeshEditorObject::AddSelectPatches(const KSystem::KArray<Patch *> &patches)
{
    Merge(m_setSelectPatches, patches);
}

void K3DMeshEditorObject::RemoveSelectPatches(const K3DPatchSet &patches)
{
    m_setSelectPatches.Subtract(patches);
}

// Hidden faces are not cleared here; removing all patches clears them separately.
void K3DMeshEditorObject::ClearSelection()
{
    m_setSelectPoints.RemoveAll();
    m_setTargetPoints.RemoveAll();
    m_setSelectEdges.RemoveAll();
    m_setSelectFaces.RemoveAll();
    m_setSelectLines.RemoveAll();
    m_setSelectPatches.RemoveAll();
    m_arrayPointWeights.RemoveAll();
}

void K3DMeshEditorObject::SelectPointsFromEdges()
{
    // SetSelectEdges may have left the set unsorted or with duplicates, so it is put in order
    // before points are taken from it. The three methods below do the same for their forms.
    Order(m_setSelectEdges);
    SelectionFromEdges(m_setSelectPoints, m_setSelectEdges);
}

void K3DMeshEditorObject::SelectPointsFromFaces()
{
    Order(m_setSelectFaces);
    SelectionFromFaces(m_setSelectPoints, m_setSelectFaces);
}

void K3DMeshEditorObject::SelectPointsFromLines()
{
    Order(m_setSelectLines);
    SelectionFromLines(m_setSelectPoints, m_setSelectLines);
}

void K3DMeshEditorObject::SelectPointsFromPatches()
{
    Order(m_setSelectPatches);
    SelectionFromPatches(m_setSelectPoints, m_setSelectPatches);
}

// Rebuilds the other forms from m_setSelectPoints, which must be filled first. keep names the form
// the points came from, 1 for edges, 2 for faces and 3 for lines, so that the user's own choice is
// not replaced by a derived one; 0 replaces all three. bPatches is false when the patches were the
// source.
void K3DMeshEditorObject::DeriveSelection(int keep, bool bPatches)
{
    m_setTargetPoints = m_setSelectPoints;
    ExpandSelectionToWelded(m_setTargetPoints);
    K3DPatchFaceSet faces;
    K3DPatchEdgeSet edges;
    K3DPatchLineSet lines;
    // Works on the target points, so the welded neighbours count too. The hidden faces are
    // refreshed whatever keep says.
    SelectionToFacesEdgesLines(faces, m_setHiddenFaces, edges, lines, m_setTargetPoints);
    if (keep != 1)
        m_setSelectEdges = edges;
    if (keep != 2)
        m_setSelectFaces = faces;
    if (keep != 3)
        m_setSelectLines = lines;
    if (bPatches)
        CollectPatches(m_setSelectPatches, m_setSelectPoints);
    RebuildPointWeights();
    UpdateSelectionBounds();
}

void K3DMeshEditorObject::UpdateSelectionFromPoints()
{
    // Pruning comes first because the steps after it read the patches through their pointers.
    PruneSelection();
    Order(m_setSelectPoints);
    DeriveSelection(0, true);
}

void K3DMeshEditorObject::UpdateSelectionFromEdges()
{
    PruneSelection();
    SelectPointsFromEdges();
    DeriveSelection(1, true);
}

void K3DMeshEditorObject::UpdateSelectionFromFaces()
{
    PruneSelection();
    SelectPointsFromFaces();
    DeriveSelection(2, true);
}

void K3DMeshEditorObject::UpdateSelectionFromLines()
{
    PruneSelection();
    SelectPointsFromLines();
    DeriveSelection(3, true);
}

void K3DMeshEditorObject::UpdateSelectionFromPatches()
{
    PruneSelection();
    SelectPointsFromPatches();
    DeriveSelection(0, false);
}

// Keeps one weight array per patch, in patch order, with a value for each point and zero for those
// not selected.
void K3DMeshEditorObject::RebuildPointWeights()
{
    const uint32_t nPatches = K3DMeshEditor::GetPatchCount();
    m_arrayPointWeights.SetSize(nPatches);
    for (uint32_t i = 0; i < nPatches; ++i)
    {
        KSystem::KArray<float> *pWeights = m_arrayPointWeights[i];
        if (pWeights == nullptr)
        {
            pWeights = new KSystem::KArray<float>;
            if (pWeights == nullptr || m_arrayPointWeights.SetAt(i, pWeights) != 0)
            {
                // The slot did not take the new array, so it is still owned here and must be
                // freed.
                delete pWeights;
                continue;
            }
        }
        const Patch *pPatch = K3DMeshEditor::GetPatchAt(i);
        const uint32_t nPoints = pPatch != nullptr ? pPatch->GetPointCount() : 0;
        // Arrays are reused between calls, so the weights of the last selection are wiped before
        // the new ones are written.
        if (pWeights->Resize(nPoints) == 0)
            for (uint32_t p = 0; p < nPoints; ++p)
                (*pWeights)[p] = 0.0f;
    }
    Order(m_setSelectPoints);
    const Patch *pLast = nullptr;
    int index = -1;
    for (uint32_t i = 0; i < m_setSelectPoints.GetLength(); ++i)
    {
        const SelectPoint &s = m_setSelectPoints[i];
        // The patch index is looked up again only when the patch changes from one entry to the
        // next.
        if (i == 0 || s.patch != pLast)
        {
            pLast = s.patch;
            index = K3DMeshEditor::GetPatchIndex(s.patch);
        }
        KSystem::KArray<float> *pWeights = index >= 0 ? m_arrayPointWeights.GetAt((uint32_t)index) : nullptr;
        if (pWeights == nullptr)
            continue;
        // Growth fills with zero weights.
        if (s.index >= pWeights->GetLength() && (s.index == 0xFFFFFFFFu || pWeights->Resize(s.index + 1) != 0))
            continue;
        (*pWeights)[s.index] = s.weight;
    }
}

// Needs a pruned selection, since the patch of each point is read unchecked. An empty selection
// gives zero bounds.
void K3DMeshEditorObject::UpdateSelectionBounds()
{
    if (m_setSelectPoints.GetLength() == 0)
    {
        m_vSelectMin = m_vSelectMax = K3DFloatVector(0, 0, 0);
        m_uvSelectMin[0] = m_uvSelectMin[1] = m_uvSelectMax[0] = m_uvSelectMax[1] = 0;
        return;
    }
    for (uint32_t i = 0; i < m_setSelectPoints.GetLength(); ++i)
    {
        const SelectPoint &s = m_setSelectPoints[i];
        const K3DFloatVector p = s.patch->GetPosition(s.index);
        const Patch::UV uv = s.patch->GetUV(s.index);
        // The first point starts both ends of the range. Starting from zero would give x values 2
        // and 5 a minimum of 0 instead of 2.
        if (i == 0)
        {
            m_vSelectMin = m_vSelectMax = p;
            m_uvSelectMin[0] = m_uvSelectMax[0] = uv.u;
            m_uvSelectMin[1] = m_uvSelectMax[1] = uv.v;
            continue;
        }
        m_vSelectMin =
            K3DFloatVector(std::min(m_vSelectMin.x, p.x), std::min(m_vSelectMin.y, p.y), std::min(m_vSelectMin.z, p.z));
        m_vSelectMax =
            K3DFloatVector(std::max(m_vSelectMax.x, p.x), std::max(m_vSelectMax.y, p.y), std::max(m_vSelectMax.z, p.z));
        m_uvSelectMin[0] = std::min(m_uvSelectMin[0], uv.u);
        m_uvSelectMin[1] = std::min(m_uvSelectMin[1], uv.v);
        m_uvSelectMax[0] = std::max(m_uvSelectMax[0], uv.u);
        m_uvSelectMax[1] = std::max(m_uvSelectMax[1], uv.v);
    }
}

// Foreign entries go first, because the range tests that follow read the patch of each entry.
// Those tests then drop indices left over from a larger grid.
void K3DMeshEditorObject::PruneSelection()
{
    RemoveForeignEntries(m_setSelectPoints);
    RemoveForeignEntries(m_setTargetPoints);
    RemoveForeignEntries(m_setSelectEdges);
    RemoveForeignEntries(m_setSelectFaces);
    RemoveForeignEntries(m_setHiddenFaces);
    RemoveForeignEntries(m_setSelectLines);
    const auto pointInside = [](const SelectPoint &s) { return s.index < s.patch->GetPointCount(); };
    const auto faceInside = [](const PatchFace &f) { return f.index < f.patch->GetFaceCount(); };
    Filter(m_setSelectPoints, pointInside);
    Filter(m_setTargetPoints, pointInside);
    Filter(m_setSelectEdges, [](const PatchEdge &e) {
        return e.lower < e.patch->GetPointCount() && e.higher < e.patch->GetPointCount();
    });
    Filter(m_setSelectFaces, faceInside);
    Filter(m_setHiddenFaces, faceInside);
    Filter(m_setSelectLines, InLineRange);
    Filter(m_setSelectPatches, [this](Patch *p) { return K3DMeshEditor::GetPatchIndex(p) >= 0; });
    // Only cuts surplus arrays; RebuildPointWeights adds the ones that are lacking.
    if (m_arrayPointWeights.GetLength() > K3DMeshEditor::GetPatchCount())
        m_arrayPointWeights.SetSize(K3DMeshEditor::GetPatchCount());
}

void K3DMeshEditorObject::OnRemovingPatches(uint32_t index)
{
    if (index == allPatches)
    {
        ClearSelection();
        m_setHiddenFaces.RemoveAll();
        return;
    }
    // The patch must still be in the model at this point, as its pointer is found by index.
    const Patch *pGone = K3DMeshEditor::GetPatchAt(index);
    const auto other = [pGone](const auto &element) { return element.patch != pGone; };
    Filter(m_setSelectPoints, other);
    Filter(m_setTargetPoints, other);
    Filter(m_setSelectEdges, other);
    Filter(m_setSelectFaces, other);
    Filter(m_setHiddenFaces, other);
    Filter(m_setSelectLines, other);
    Filter(m_setSelectPatches, [pGone](Patch *p) { return p != pGone; });
    // Closes the gap so that the weight arrays keep matching the patch indices: removing patch 1
    // moves the array of patch 2 to place 1.
    m_arrayPointWeights.RemoveAt(index, 1);
}

const K3DMeshEditor::SelectPoint *K3DMeshEditorObject::GetSelectPointArray() const
{
    // Points into the set's own buffer, so fetch it again after the selection changes.
    return m_setSelectPoints.GetLength() != 0 ? m_setSelectPoints.GetBuffer() : nullptr;
}

const K3DMeshEditor::PatchLine *K3DMeshEditorObject::GetSelectLineArray() const
{
    return m_setSelectLines.GetLength() != 0 ? m_setSelectLines.GetBuffer() : nullptr;
}

KSystem::KArray<float> *K3DMeshEditorObject::GetPointWeights(uint32_t patchIndex) const
{
    return m_arrayPointWeights.GetAt(patchIndex);
}

// Returns the first edge with the point at either end, or -1. The patch must match too, so a point
// welded on from another patch is not found.
int K3DMeshEditorObject::FindEdgeAtPoint(const KSystem::KArray<PatchEdge> &edges, const PatchPoint &point)
{
    for (uint32_t i = 0; i < edges.GetLength(); ++i)
        if (edges[i].patch == point.patch && (edges[i].lower == point.index || edges[i].higher == point.index))
            return (int)i;
    return -1;
}

} // namespace KovaraGL
