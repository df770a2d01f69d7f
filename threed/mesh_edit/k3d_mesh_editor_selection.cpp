// KovaraGL::K3DMeshEditor: selections turned from one kind into another,
// portable patch references, and point edits with soft-selection weights.
#include "threed/mesh_edit/k3d_mesh_editor.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

namespace KovaraGL {

namespace {

using Editor = K3DMeshEditor;

// Rejects a null patch as well as an index past the end, so callers can test a record in one step
// before reading or writing through it.
bool HasPoint(const Editor::Patch *pPatch, uint32_t point)
{
    return pPatch != nullptr && point < pPatch->GetPointCount();
}

// The key carries weight 0, so the lookup relies on entries being compared by patch and point
// alone. A softly selected point counts the same as a fully selected one.
bool Selected(const KSystem::KArraySet<Editor::SelectPoint> &selection, Editor::Patch *pPatch, uint32_t point)
{
    return selection.Find(Editor::SelectPoint{pPatch, point, 0}) >= 0;
}

// Corners of grid face f in cyclic order: (r, c), (r, c + 1), (r + 1, c + 1),
// (r + 1, c), neighbours taken modulo the grid.
void CyclicCorners(const Editor::Patch &patch, uint32_t f, uint32_t corners[4])
{
    // With 4 columns and 3 lines, face 7 has r = 1 and c = 3, so c1 wraps to 0 and the corners are
    // 7, 4, 8 and 11. The face must lie within the grid, which also guarantees that neither C nor
    // L is zero.
    const uint32_t C = patch.GetColumnCount(), L = patch.GetLineCount();
    const uint32_t r = f / C, c = f % C, r1 = (r + 1) % L, c1 = (c + 1) % C;
    corners[0] = r * C + c;
    corners[1] = r * C + c1;
    corners[2] = r1 * C + c1;
    corners[3] = r1 * C + c;
}

// The builders below append freely and call this once at the end. Sorting comes first so that
// equal entries stand side by side when duplicates are removed.
template <class T> void SortSet(KSystem::KArraySet<T> &set)
{
    set.Sort();
    set.RemoveDuplicates();
}

// Overwrites each patch pointer with the patch's position in the editor, kept in the same field.
// Such an entry must not be dereferenced until ToPatches has turned it back. Runs of one patch are
// looked up once.
template <class T> void ToIndices(const Editor &editor, KSystem::KArraySet<T> &set)
{
    const Editor::Patch *pLast = nullptr;
    uint32_t nIndex = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < set.GetLength(); ++i)
    {
        // The entry still holds its pointer here, since it is overwritten only after the
        // comparison. The test for i == 0 matters when the first patch is null and so equals the
        // initial pLast.
        if (i == 0 || set[i].patch != pLast)
        {
            pLast = set[i].patch;
            nIndex = (uint32_t)editor.GetPatchIndex(pLast);
        }
        set[i].patch = reinterpret_cast<Editor::Patch *>((uintptr_t)nIndex);
    }
    // Index order can differ from address order, so the set is sorted again under its new keys.
    // ToPatches sorts for the same reason on the way back.
    set.Sort();
}

template <class T> void ToPatches(const Editor &editor, KSystem::KArraySet<T> &set)
{
    for (uint32_t i = 0; i < set.GetLength(); ++i)
        set[i].patch = editor.GetPatchAt((uint32_t)(uintptr_t)set[i].patch);
    set.Sort();
}

// Moves the kept entries forward in place, preserving their order: entries of patches A, A, X, B
// with X not in this model leave A, A, B. Null patches are dropped too, and the lookup is repeated
// only when the patch changes.
template <class T> void DropForeign(const Editor &editor, KSystem::KArray<T> &set)
{
    uint32_t nKept = 0;
    const Editor::Patch *pLast = nullptr;
    bool bKnown = false;
    for (uint32_t i = 0; i < set.GetLength(); ++i)
    {
        if (i == 0 || set[i].patch != pLast)
        {
            pLast = set[i].patch;
            bKnown = pLast != nullptr && editor.GetPatchIndex(pLast) >= 0;
        }
        if (bKnown)
            set[nKept++] = set[i];
    }
    set.Resize(nKept);
}

// p + (q − p) × w, the product in double rounded to single.
float Blend(float p, float q, float w)
{
    return (float)(p + (double)(q - p) * w);
}

} // namespace

// The comparison is strict: with a threshold of 0.5 a point weighted exactly 0.5 is left out. The
// weights themselves are lost in the result.
void K3DMeshEditor::PointsFromSelection(KSystem::KArraySet<PatchPoint> &out,
                                        const KSystem::KArraySet<SelectPoint> &selection, float threshold) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < selection.GetLength(); ++i)
        if (selection[i].weight > threshold)
            out.Add(PatchPoint{selection[i].patch, selection[i].index});
    out.Sort();
}

// Each point comes back with full weight, so a trip through PointsFromSelection and back does not
// restore soft weights.
void K3DMeshEditor::SelectionFromPoints(KSystem::KArraySet<SelectPoint> &out,
                                        const KSystem::KArraySet<PatchPoint> &points) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < points.GetLength(); ++i)
        out.Add(SelectPoint{points[i].patch, points[i].index, 1.0f});
    SortSet(out);
}

// Adds both ends of each edge. Edges 3-4 and 4-5 first give point 4 twice, and the closing SortSet
// reduces that to 3, 4 and 5.
void K3DMeshEditor::SelectionFromEdges(KSystem::KArraySet<SelectPoint> &out,
                                       const KSystem::KArray<PatchEdge> &edges) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < edges.GetLength(); ++i)
    {
        out.Add(SelectPoint{edges[i].patch, edges[i].lower, 1.0f});
        out.Add(SelectPoint{edges[i].patch, edges[i].higher, 1.0f});
    }
    SortSet(out);
}

void K3DMeshEditor::SelectionFromLines(KSystem::KArraySet<SelectPoint> &out,
                                       const KSystem::KArray<PatchLine> &lines) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < lines.GetLength(); ++i)
    {
        Patch *pPatch = lines[i].patch;
        if (pPatch == nullptr)
            continue;
        const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
        // Direction 0 is a row and anything else a column. In a grid of 4 columns and 3 lines, row
        // 1 gives points 4 to 7 and column 1 gives 1, 5 and 9.
        if (lines[i].direction == 0)
            for (uint32_t j = 0; j < C; ++j)
                out.Add(SelectPoint{pPatch, lines[i].index * C + j, 1.0f});
        else
            for (uint32_t r = 0; r < L; ++r)
                out.Add(SelectPoint{pPatch, lines[i].index + r * C, 1.0f});
    }
    SortSet(out);
}

// Face numbers below the grid point count are grid quads; the extra triangles follow them. With 12
// grid points, face 14 is extra triangle 2. Corners shared by neighbouring faces are merged at the
// end.
void K3DMeshEditor::SelectionFromFaces(KSystem::KArraySet<SelectPoint> &out,
                                       const KSystem::KArraySet<PatchFace> &faces) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < faces.GetLength(); ++i)
    {
        Patch *pPatch = faces[i].patch;
        if (pPatch == nullptr)
            continue;
        const uint32_t f = faces[i].index, nGrid = pPatch->GetGridPointCount();
        if (f < nGrid)
        {
            uint32_t corners[4];
            CyclicCorners(*pPatch, f, corners);
            for (uint32_t corner : corners)
                out.Add(SelectPoint{pPatch, corner, 1.0f});
        }
        else
        {
            uint32_t corners[3];
            // A triangle number the patch does not have adds nothing, as the corners are used only
            // when the call succeeds.
            if (pPatch->GetExtraTriangle(f - nGrid, corners))
                for (uint32_t corner : corners)
                    out.Add(SelectPoint{pPatch, corner, 1.0f});
        }
    }
    SortSet(out);
}

void K3DMeshEditor::SelectionFromPatches(KSystem::KArraySet<SelectPoint> &out,
                                         const KSystem::KArray<Patch *> &patches) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < patches.GetLength(); ++i)
        if (patches[i] != nullptr)
            for (uint32_t p = 0; p < patches[i]->GetPointCount(); ++p)
                out.Add(SelectPoint{patches[i], p, 1.0f});
    SortSet(out);
}

// Takes valid faces whether shown or hidden, because the face byte is not consulted;
// VisibleFacesOfPatch is the variant that does so.
void K3DMeshEditor::FacesOfPatches(KSystem::KArraySet<PatchFace> &out, const KSystem::KArray<Patch *> &patches) const
{
    out.RemoveAll();
    for (uint32_t i = 0; i < patches.GetLength(); ++i)
        if (patches[i] != nullptr)
            for (uint32_t f = 0; f < patches[i]->GetFaceCount(); ++f)
                if (patches[i]->IsValidFace(f))
                    out.Add(PatchFace{patches[i], f});
    SortSet(out);
}

// Unlike its neighbours it does not empty the output first, so calls for several patches
// accumulate. A null patch adds nothing, but the set is still sorted.
void K3DMeshEditor::VisibleFacesOfPatch(KSystem::KArraySet<PatchFace> &out, Patch *pPatch) const
{
    if (pPatch != nullptr)
        for (uint32_t f = 0; f < pPatch->GetFaceCount(); ++f)
            if (pPatch->GetFaceByte(f) != 0 && pPatch->IsValidFace(f))
                out.Add(PatchFace{pPatch, f});
    SortSet(out);
}

// Finds the grid line an edge runs along. With 4 columns, edge 5-9 gives column 1 and edge 5-6
// gives row 1, while the diagonal 5-10 gives none. On false the output is left untouched.
bool K3DMeshEditor::LineFromEdge(PatchLine &out, const PatchEdge &edge)
{
    const Patch *pPatch = edge.patch;
    if (pPatch == nullptr)
        return false;
    const uint32_t C = pPatch->GetColumnCount(), nGrid = pPatch->GetGridPointCount();
    // Points beyond the grid belong to no line. The test also turns away an empty grid before the
    // modulo by C.
    if (edge.lower >= nGrid || edge.higher >= nGrid)
        return false;
    if (edge.lower % C == edge.higher % C)
    {
        out = PatchLine{1, edge.lower % C, edge.patch};
        return true;
    }
    if (edge.lower / C == edge.higher / C)
    {
        out = PatchLine{0, edge.lower / C, edge.patch};
        return true;
    }
    return false;
}

// Derives from the selected points what they enclose: edges with both ends selected, faces with
// all their corners selected (split by the face byte into shown and hidden), and lines selected
// over their full length. The four outputs are emptied first, and the soft weights are not looked
// at.
void K3DMeshEditor::SelectionToFacesEdgesLines(KSystem::KArraySet<PatchFace> &faces,
                                               KSystem::KArraySet<PatchFace> &hidden,
                                               KSystem::KArraySet<PatchEdge> &edges,
                                               KSystem::KArraySet<PatchLine> &lines,
                                               const KSystem::KArraySet<SelectPoint> &selection) const
{
    KSystem::KArray<Patch *> patches;
    CollectPatches(patches, selection);
    faces.RemoveAll();
    hidden.RemoveAll();
    edges.RemoveAll();
    lines.RemoveAll();
    faces.Reserve(selection.GetLength());
    edges.Reserve(selection.GetLength());
    for (uint32_t i = 0; i < patches.GetLength(); ++i)
    {
        Patch *pPatch = patches[i];
        if (pPatch == nullptr)
            continue;
        const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount(), nGrid = C * L;
        // A grid larger than its points (outside data) is read no further.
        if (nGrid > pPatch->GetPointCount())
            continue;
        for (uint32_t f = 0; f < nGrid; ++f)
        {
            const bool bValid = pPatch->IsValidFace(f);
            // Only a true two-dimensional grid skips its invalid faces. A single row or column
            // goes on, because its edges and line are still wanted; the face test below asks for
            // bValid again.
            if (L > 1 && C > 1 && !bValid)
                continue;
            uint32_t corners[4];
            CyclicCorners(*pPatch, f, corners);
            bool bSelected[4];
            for (int k = 0; k < 4; ++k)
                bSelected[k] = Selected(selection, pPatch, corners[k]);
            const uint32_t r = f / C, c = f % C;
            // Side k joins corner k to corner k + 1: row r, the next column, the next row, then
            // column c. The next row and column wrap to 0 exactly as CyclicCorners does.
            const PatchLine sides[4] = {{0, r, pPatch},
                                        {1, c + 1 == C ? 0 : c + 1, pPatch},
                                        {0, r + 1 == L ? 0 : r + 1, pPatch},
                                        {1, c, pPatch}};
            for (int k = 0; k < 4; ++k)
            {
                const int k1 = (k + 1) % 4;
                // In a grid with one row or column the wrapped neighbour can be the same point;
                // such an edge has no length and is skipped.
                if (!bSelected[k] || !bSelected[k1] || corners[k] == corners[k1])
                    continue;
                edges.Add(MakeEdge(pPatch, corners[k], corners[k1]));
                // One selected edge is enough to make its line a candidate. The pass at the end
                // discards candidates that are not selected throughout.
                lines.Add(sides[k]);
            }
            if (bSelected[0] && bSelected[1] && bSelected[2] && bSelected[3] && bValid)
            {
                // Shown faces are appended and sorted later. The hidden set gets no SortSet at the
                // end, so its faces go in through Insert.
                if (pPatch->GetFaceByte(f) != 0)
                    faces.Add(PatchFace{pPatch, f});
                else
                    hidden.Insert(PatchFace{pPatch, f});
            }
        }
        for (uint32_t k = 0; k < pPatch->GetExtraTriangleCount(); ++k)
        {
            uint32_t t[3];
            pPatch->GetExtraTriangle(k, t);
            bool bSelected[3];
            // A triangle can name a point the patch does not hold; HasPoint makes that corner
            // count as unselected.
            for (int j = 0; j < 3; ++j)
                bSelected[j] = HasPoint(pPatch, t[j]) && Selected(selection, pPatch, t[j]);
            // Triangle edges yield no lines, since rows and columns exist only in the grid.
            for (int j = 0; j < 3; ++j)
                if (bSelected[j] && bSelected[(j + 1) % 3])
                    edges.Add(MakeEdge(pPatch, t[j], t[(j + 1) % 3]));
            if (bSelected[0] && bSelected[1] && bSelected[2])
            {
                if (pPatch->GetFaceByte(nGrid + k) != 0)
                    faces.Add(PatchFace{pPatch, nGrid + k});
                else
                    hidden.Insert(PatchFace{pPatch, nGrid + k});
            }
        }
    }
    SortSet(faces);
    SortSet(edges);
    SortSet(lines);
    // Keeps a line only if each of its points is selected, compacting in place. If points 0 to 2
    // of a four-point row are selected, edges 0-1 and 1-2 remain but the row is dropped.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < lines.GetLength(); ++i)
    {
        const PatchLine &line = lines[i];
        const uint32_t C = line.patch->GetColumnCount(), L = line.patch->GetLineCount();
        bool bWhole = true;
        if (line.direction == 0)
            for (uint32_t j = 0; j < C && bWhole; ++j)
                bWhole = Selected(selection, line.patch, line.index * C + j);
        else
            for (uint32_t r = 0; r < L && bWhole; ++r)
                bWhole = Selected(selection, line.patch, line.index + r * C);
        if (bWhole)
            lines[nKept++] = line;
    }
    lines.Resize(nKept);
}

// Afterwards the patch field holds a list position instead of an address. This is the form
// CopyPointAttributes and CreatePolylinePatch expect, while the selection and transform methods
// need real pointers.
void K3DMeshEditor::PatchesToIndices(KSystem::KArraySet<SelectPoint> &set) const
{
    ToIndices(*this, set);
}
void K3DMeshEditor::PatchesToIndices(KSystem::KArraySet<PatchPoint> &set) const
{
    ToIndices(*this, set);
}
void K3DMeshEditor::PatchesToIndices(KSystem::KArraySet<PatchFace> &set) const
{
    ToIndices(*this, set);
}
// Resolves the positions against this editor's present patch list, so the same set can be applied
// to another editor whose patches stand in the same order.
void K3DMeshEditor::IndicesToPatches(KSystem::KArraySet<SelectPoint> &set) const
{
    ToPatches(*this, set);
}
void K3DMeshEditor::IndicesToPatches(KSystem::KArraySet<PatchPoint> &set) const
{
    ToPatches(*this, set);
}
void K3DMeshEditor::IndicesToPatches(KSystem::KArraySet<PatchFace> &set) const
{
    ToPatches(*this, set);
}
// Expects entries holding pointers, not the index form, and drops those whose patch is null or not
// in this model. The order of the rest is kept.
void K3DMeshEditor::RemoveForeignEntries(KSystem::KArray<SelectPoint> &set) const
{
    DropForeign(*this, set);
}
void K3DMeshEditor::RemoveForeignEntries(KSystem::KArray<PatchPoint> &set) const
{
    DropForeign(*this, set);
}
void K3DMeshEditor::RemoveForeignEntries(KSystem::KArray<PatchFace> &set) const
{
    DropForeign(*this, set);
}
void K3DMeshEditor::RemoveForeignEntries(KSystem::KArray<PatchLine> &set) const
{
    DropForeign(*this, set);
}
void K3DMeshEditor::RemoveForeignEntries(KSystem::KArray<PatchEdge> &set) const
{
    DropForeign(*this, set);
}

// Moves each point to m × p + t, or part of the way there when its weight is below 1: a shift of 4
// along x with weight 0.25 moves the point by 1.
void K3DMeshEditor::TransformPoints(const KSystem::KArraySet<SelectPoint> &selection, const K3DFloatMatrix &m,
                                    const K3DFloatVector &t)
{
    for (uint32_t i = 0; i < selection.GetLength(); ++i)
    {
        const SelectPoint &s = selection[i];
        // A point past its patch would grow the patch through the setter.
        if (!(s.weight > 0) || !HasPoint(s.patch, s.index))
            continue;
        const K3DFloatVector p = s.patch->GetPosition(s.index);
        K3DFloatVector q;
        m.TransformVector(q, p);
        q += t;
        if (s.weight < 1)
            q = K3DFloatVector(Blend(p.x, q.x, s.weight), Blend(p.y, q.y, s.weight), Blend(p.z, q.z, s.weight));
        s.patch->SetPosition(s.index, q);
    }
    SetModified();
}

// Uses only the upper left 2 × 2 part of the matrix, then adds the offset. Soft weights blend the
// old and new coordinates as in TransformPoints.
void K3DMeshEditor::TransformTextureCoordinates(const KSystem::KArraySet<SelectPoint> &selection,
                                                const K3DFloatMatrix &m, const float offset[2])
{
    for (uint32_t i = 0; i < selection.GetLength(); ++i)
    {
        const SelectPoint &s = selection[i];
        if (!(s.weight > 0) || !HasPoint(s.patch, s.index))
            continue;
        const Patch::UV uv = s.patch->GetUV(s.index);
        float u = m.m00 * uv.u + m.m01 * uv.v + offset[0];
        float v = m.m10 * uv.u + m.m11 * uv.v + offset[1];
        if (s.weight < 1)
        {
            u = Blend(uv.u, u, s.weight);
            v = Blend(uv.v, v, s.weight);
        }
        s.patch->SetUV(s.index, u, v);
        s.patch->SetPositionsChanged();
    }
    SetModified();
}

// Copies the attributes chosen by the mask, or nothing at all if either point is out of range. It
// does not mark the target patch as changed; CopyPointAttributes does that after its copies.
void K3DMeshEditor::CopyPointAttribute(const PatchPoint &target, const PatchPoint &source, uint32_t what)
{
    if (!HasPoint(target.patch, target.index) || !HasPoint(source.patch, source.index))
        return;
    Patch &to = *target.patch;
    const Patch &from = *source.patch;
    if ((what & copyPosition) != 0)
        to.SetPosition(target.index, from.GetPosition(source.index));
    if ((what & copyTexture) != 0)
    {
        const Patch::UV uv = from.GetUV(source.index);
        to.SetUV(target.index, uv.u, uv.v);
    }
    if ((what & copyColors) != 0)
    {
        const Patch::ColorPair colors = from.GetColors(source.index);
        to.SetColors(target.index, colors.color, colors.color2);
    }
    if ((what & copyWeights) != 0)
    {
        // Layers are paired by number, not by name, up to the smaller count. Further layers of the
        // target keep their weights.
        const uint32_t n = from.GetWeightLayerCount() < to.GetWeightLayerCount() ? from.GetWeightLayerCount()
                                                                                 : to.GetWeightLayerCount();
        for (uint32_t k = 0; k < n; ++k)
            to.SetWeight(target.index, k, from.GetWeight(source.index, k));
    }
}

// Writes point i of the source onto record i of the list, stopping at the shorter of the two. In
// reverse the list is read from its end: with five records, source point 0 goes to record 4. The
// records must be in index form.
void K3DMeshEditor::CopyPointAttributes(const KSystem::KArray<SelectPoint> &list, const Patch &source, uint32_t what,
                                        bool reverse)
{
    const uint32_t n = list.GetLength();
    KSystem::KArray<PatchPoint> welded;
    for (uint32_t i = 0; i < source.GetPointCount() && i < n; ++i)
    {
        const SelectPoint &record = list[reverse ? n - 1 - i : i];
        Patch *pTarget = GetPatchAt((uint32_t)(uintptr_t)record.patch);
        if (pTarget == nullptr)
            continue;
        const PatchPoint target = {pTarget, record.index};
        // PatchPoint holds a non-const pointer, hence the cast; the source is only read through
        // it.
        const PatchPoint from = {const_cast<Patch *>(&source), i};
        welded.Resize(0);
        // Points welded to the target get the same values, so that a seam does not open. If no
        // welded set can be collected, the target alone is written.
        if (CollectWeldedPoints(welded, target))
            for (uint32_t k = 0; k < welded.GetLength(); ++k)
                CopyPointAttribute(welded[k], from, what);
        else
            CopyPointAttribute(target, from, what);
        pTarget->SetPositionsChanged();
    }
    SetModified();
}

// Builds a patch of one line from a list of records in index form, copying position, normal,
// texture coordinates, colours and weights. The patch is not added to the model here, so the
// caller must add it or delete it.
K3DMeshEditor::Patch *K3DMeshEditor::CreatePolylinePatch(const KSystem::KArray<SelectPoint> &list)
{
    Patch *pPatch = CreatePatch();
    if (pPatch == nullptr)
        return nullptr;
    const uint32_t n = list.GetLength();
    // An empty list gives a 0 by 0 patch instead of a line without columns.
    pPatch->SetSize(n, n != 0 ? 1 : 0);
    for (uint32_t d = 0; d < n; ++d)
    {
        const Patch *pSource = GetPatchAt((uint32_t)(uintptr_t)list[d].patch);
        const uint32_t p = list[d].index;
        // A record that does not resolve is skipped, but its place in the line remains, so the
        // other points keep the positions they have in the list.
        if (!HasPoint(pSource, p))
            continue;
        pPatch->SetPosition(d, pSource->GetPosition(p));
        pPatch->SetNormal(d, pSource->GetNormal(p));
        const Patch::UV uv = pSource->GetUV(p);
        pPatch->SetUV(d, uv.u, uv.v);
        const Patch::ColorPair colors = pSource->GetColors(p);
        pPatch->SetColors(d, colors.color, colors.color2);
        for (uint32_t k = 0; k < pPatch->GetWeightLayerCount() && k < pSource->GetWeightLayerCount(); ++k)
            pPatch->SetWeight(d, k, pSource->GetWeight(p, k));
    }
    return pPatch;
}

} // namespace KovaraGL
