// Ripping a patch open along a line, sliding points along the rip's slides,
// and the per-face byte edits (orientation, visibility, the quad's split
// diagonal) of the editor object.
//
// RipLine is written for a column; a line is the same with columns and
// lines exchanged, which the small accessor below does.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

// Opens a patch along a selected column or line by inserting copies of it, then slides the rims of
// the gap apart. RipLine chooses the column, changes the grid and records a start and an end
// position for the rim points; SlidePoints places those points at a given distance along that
// path. It measures from the recorded start, so it can be called again with another distance. The
// rip relies on the target points derived with the selection. The face edits are separate and
// share EditFaces, which applies, marks and notifies.
typedef K3DMeshEditor::Patch Patch;
typedef K3DMeshEditor::PatchPoint PatchPoint;

// A patch seen along one direction: "columns" are the columns of a column
// rip (direction 1) and the lines of a line rip (direction 0).
struct RipGrid
{
    Patch *patch;
    int direction;

    uint32_t Count() const { return direction == 1 ? patch->GetColumnCount() : patch->GetLineCount(); }
    uint32_t Along() const { return direction == 1 ? patch->GetLineCount() : patch->GetColumnCount(); }
    uint32_t Point(uint32_t column, uint32_t m) const
    {
        return direction == 1 ? patch->PointIndex(column, m) : patch->PointIndex(m, column);
    }
    // Asks about the direction across the columns: whether the last column runs on to the first.
    bool Closed() const { return patch->IsClosed(direction == 1 ? 0 : 1); }
    bool Collapsed(uint32_t a, uint32_t b) const
    {
        return direction == 1 ? patch->AreColumnsWelded(a, b) : patch->AreLinesWelded(a, b);
    }
    // Columns with the same non-zero value at m are collapsed together there; RipLine treats zero
    // as not collapsed.
    uint32_t Value(uint32_t column, uint32_t m) const { return patch->GetDegenerateValue(Point(column, m)); }
};

} // namespace

// Entries are appended to slides, while moved is rebuilt from all of slides, so entries already
// there count too. The early returns leave both untouched.
void K3DMeshEditorObject::RipLine(KSystem::KArray<PointSlide> &slides, K3DSelectPointSet &moved, bool bSecondCopy,
                                  bool bHideFaces, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    if (pInterface == nullptr)
        return;
    KSystem::KArray<PatchLine> candidates;
    const bool bFromLines = m_setSelectLines.GetLength() > 0;
    // Selected lines take precedence: edges are looked at only when no line is selected.
    if (bFromLines)
        candidates.AddArray(m_setSelectLines.GetBuffer(), m_setSelectLines.GetLength());
    else
        for (uint32_t i = 0; i < m_setSelectEdges.GetLength(); ++i)
        {
            PatchLine line;
            if (LineFromEdge(line, m_setSelectEdges[i]))
                candidates.Add(line);
        }

    auto targeted = [&](Patch *pPatch, uint32_t point) {
        return m_setTargetPoints.Find(SelectPoint{pPatch, point, 0}) >= 0;
    };
    int best = -1;
    uint32_t bestCount = 0, bestLength = 0;
    for (uint32_t c = 0; c < candidates.GetLength(); ++c)
    {
        const RipGrid grid{candidates[c].patch, candidates[c].direction};
        uint32_t count = 0;
        K3DPointIndexSet met;
        for (uint32_t m = 0; m < grid.Along(); ++m)
        {
            const uint32_t p = grid.Point(candidates[c].index, m);
            // Points collapsed onto one already counted are in met and count once, so three
            // targeted points in one spot add 1, not 3.
            if (!targeted(grid.patch, p) || met.Find(p) >= 0)
                continue;
            ++count;
            KSystem::KArray<PatchPoint> set;
            if (grid.patch->CollectDegeneratedPoints(set, p))
                for (uint32_t k = 0; k < set.GetLength(); ++k)
                    met.Insert(set[k].index);
        }
        // Most targeted points wins, then the longer column; on a full tie the earlier candidate
        // stays.
        if (best < 0 || count > bestCount || (count == bestCount && grid.Along() > bestLength))
        {
            best = (int)c;
            bestCount = count;
            bestLength = grid.Along();
        }
    }
    if (best < 0 || bestCount == 0)
        return;

    const PatchLine chosen = candidates[(uint32_t)best];
    const RipGrid grid{chosen.patch, chosen.direction};
    const uint32_t N = grid.Count(), k = chosen.index;
    // The bundle of columns collapsed onto the chosen one: s to e, wrapping
    // past the last column when s > e.
    uint32_t s = k, e = k;
    if (bFromLines)
    {
        // Walks down from k while the neighbour is collapsed onto the current column, wrapping at
        // 0. With N = 5, k = 0 and column 4 collapsed onto 0, s becomes 4 and e stays 0. The step
        // limit and the test against the other end stop the walk when all columns are collapsed.
        for (uint32_t n = 0; n + 1 < N; ++n)
        {
            const uint32_t next = (s + N - 1) % N;
            if (next == e || !grid.Collapsed(s, next))
                break;
            s = next;
        }
        for (uint32_t n = 0; n + 1 < N; ++n)
        {
            const uint32_t next = (e + 1) % N;
            if (next == s || !grid.Collapsed(e, next))
                break;
            e = next;
        }
    }
    else
    {
        // With edges the columns may be collapsed just at the targeted points, so the bundle is
        // gathered from those points instead of from whole columns.
        std::vector<bool> columns(N, false);
        columns[k] = true;
        for (uint32_t m = 0; m < grid.Along(); ++m)
        {
            const uint32_t p = grid.Point(k, m);
            KSystem::KArray<PatchPoint> set;
            if (!targeted(grid.patch, p) || !grid.patch->CollectDegeneratedPoints(set, p))
                continue;
            for (uint32_t i = 0; i < set.GetLength(); ++i)
                if (set[i].index < grid.patch->GetGridPointCount())
                    columns[chosen.direction == 1 ? set[i].index % grid.patch->GetColumnCount()
                                                  : set[i].index / grid.patch->GetColumnCount()] = true;
        }
        s = k, e = k;
        for (uint32_t i = 0; i < N; ++i)
            if (columns[i])
                s = std::min(s, i), e = std::max(e, i);
        // Marks at both ends may be one bundle across the seam. With N = 6 and columns 0, 1 and 5
        // marked, w = 1 and u = 5, giving s = 5 and e = 1.
        if (columns[0] && columns[N - 1] && N > 1)
        {
            uint32_t w = 0;
            while (w + 1 < N && columns[w + 1])
                ++w;
            uint32_t u = N - 1;
            while (u > w + 1 && columns[u - 1])
                --u;
            // The runs meet when every column is taken: no wrap then.
            if (u > w + 1)
                s = u, e = w;
        }
    }
    const bool bWraps = s > e;

    auto insert = [&](uint32_t at) {
        if (chosen.direction == 1)
            pInterface->InsertColumn(grid.patch, at, 1.0f);
        else
            pInterface->InsertLine(grid.patch, at, 1.0f);
    };
    const uint32_t countBefore = N;
    // An inserted column lies on the one it is put before, and shifts that one and those after it
    // up by one. The higher position is therefore inserted first where both are given in old
    // numbers: s = 2, e = 3 with a second copy puts copies at 2 and 4 and moves old column 3 to 5,
    // which is e + 2. In a wrapped bundle e lies below s, so after insert(e) the old s is at s +
    // 1.
    uint32_t first, last;
    if (!bWraps && !bSecondCopy)
        insert(s), first = s, last = k + 1;
    else if (!bWraps)
        insert(e), insert(s), first = s, last = e + 2;
    else if (!bSecondCopy)
        insert(s), first = s, last = e;
    else
        insert(e), insert(s + 1), first = s + 1, last = e + 1;
    // The indices below hold only if the insertions really took place.
    if (grid.Count() != countBefore + (bSecondCopy ? 2 : 1))
        return;

    const uint32_t lastColumn = grid.Count() - 1;
    const bool bOpenAround = bWraps || grid.Closed();
    K3DPatchFaceSet faces;
    for (uint32_t m = 0; m < grid.Along(); ++m)
    {
        if (bHideFaces)
        {
            // A face is numbered by the grid point at its first corner, so this is the face
            // between first and the column after it.
            const uint32_t face = grid.Point(first, m);
            grid.patch->SetFaceByte(face, 0);
            grid.patch->SetFacesChanged();
            faces.Insert(PatchFace{grid.patch, face});
        }
        // The chosen column's point by its index before the insertions.
        const uint32_t original = chosen.direction == 1 ? k + m * countBefore : m + k * grid.patch->GetColumnCount();
        // Outside the targeted points the copies are welded together again and get no slide, so
        // the rip ends there.
        if (!targeted(grid.patch, original))
        {
            K3DPatchPointSet weld;
            weld.Insert(PatchPoint{grid.patch, grid.Point(first, m)});
            weld.Insert(PatchPoint{grid.patch, grid.Point(k + 1, m)});
            if (bSecondCopy)
                weld.Insert(PatchPoint{grid.patch, grid.Point(last, m)});
            pInterface->ShrinkPoints(weld, 0);
            continue;
        }
        // The columns the two rims slide toward; -1 means there is none and that rim stays put.
        int left = -1, right = -1;
        if (first > 0)
            left = (int)first - 1;
        else if (bOpenAround)
            left = (int)lastColumn;
        else if (grid.Value(0, m) != 0 && grid.Value(0, m) == grid.Value(lastColumn, m))
        {
            // A line closed by collapsing: the first column below the
            // collapsed end that is not part of it.
            for (uint32_t c = lastColumn; c > last; --c)
                if (grid.Value(c, m) != grid.Value(0, m))
                {
                    left = (int)c;
                    break;
                }
        }
        if (last + 1 <= lastColumn)
            right = (int)last + 1;
        else if (bOpenAround)
            right = 0;
        else if (grid.Value(last, m) != 0 && grid.Value(last, m) == grid.Value(0, m))
        {
            for (uint32_t c = 0; c < first; ++c)
                if (grid.Value(c, m) != grid.Value(last, m))
                {
                    right = (int)c;
                    break;
                }
        }
        auto slide = [&](uint32_t column, int target) {
            const uint32_t p = grid.Point(column, m);
            slides.Add(PointSlide{grid.patch, p, grid.patch->GetPosition(p),
                                  grid.patch->GetPosition(grid.Point((uint32_t)target, m))});
        };
        if (left >= 0)
            slide(first, left);
        if (right >= 0)
            slide(last, right);
    }

    moved.RemoveAll();
    for (uint32_t i = 0; i < slides.GetLength(); ++i)
        moved.Add(SelectPoint{slides[i].patch, slides[i].index, 1.0f});
    moved.Sort();
    moved.RemoveDuplicates();
    if (bHideFaces)
        pInterface->NotifyUpdateFace(faces);
    // The rim points become the selection, and the other forms are derived again because the
    // insertions renumbered the grid.
    m_setSelectPoints = moved;
    UpdateSelectionFromPoints();
}

void K3DMeshEditorObject::SlidePoints(const KSystem::KArray<PointSlide> &slides, const K3DSelectPointSet &notify,
                                      K3DMeshEditorInterface *pInterface, double distance)
{
    // The points collapsed onto a moved point move too: they are notified
    // with the caller's set, so that linked models follow them.
    K3DSelectPointSet touched(notify);
    for (uint32_t i = 0; i < slides.GetLength(); ++i)
    {
        const PointSlide &slide = slides[i];
        Patch *pPatch = slide.patch;
        // Slides can outlive the grid they were recorded on, so entries whose patch or point is
        // gone are skipped.
        if (pPatch == nullptr || GetPatchIndex(pPatch) < 0 || slide.index >= pPatch->GetPointCount())
            continue;
        const float v[3] = {slide.end.x - slide.start.x, slide.end.y - slide.start.y, slide.end.z - slide.start.z};
        const double length = std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
        // A zero length would divide by zero below; written this way the test also rejects NaN.
        if (!(length > 0))
            continue;
        // The fraction of the path, capped at its end: for length 4, distance 1 gives 0.25 and
        // distance 10 gives 1. A negative distance is not capped and moves the point back behind
        // its start.
        const double k = std::min(distance, length) / length;
        const K3DFloatVector position((float)(slide.start.x + v[0] * k), (float)(slide.start.y + v[1] * k),
                                      (float)(slide.start.z + v[2] * k));
        KSystem::KArray<PatchPoint> set;
        if (!pPatch->CollectDegeneratedPoints(set, slide.index))
            set.Add(PatchPoint{pPatch, slide.index});
        for (uint32_t j = 0; j < set.GetLength(); ++j)
        {
            pPatch->SetPosition(set[j].index, position);
            touched.Add(SelectPoint{pPatch, set[j].index, 1.0f});
        }
        pPatch->SetPositionsChanged();
    }
    SetModified();
    touched.Sort();
    touched.RemoveDuplicates();
    if (pInterface != nullptr)
        pInterface->NotifyUpdateVertex(touched);
}

namespace {

// Applies the edit to every face of the set whose patch is in the model,
// marks the model changed and notifies the faces on the interface.
template <class Edit>
void EditFaces(K3DMeshEditorObject &object, const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface, Edit edit)
{
    // Only the patch is checked here, so the face indices must already be in range.
    for (uint32_t i = 0; i < faces.GetLength(); ++i)
    {
        Patch *pPatch = faces[i].patch;
        if (pPatch != nullptr && object.GetPatchIndex(pPatch) >= 0)
            edit(*pPatch, faces[i].index);
    }
    object.SetModified();
    if (pInterface != nullptr)
        pInterface->NotifyUpdateFace(faces);
}

} // namespace

void K3DMeshEditorObject::FlipFaces(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface)
{
    EditFaces(*this, faces, pInterface, [](Patch &patch, uint32_t face) {
        const uint8_t b = patch.GetFaceByte(face);
        // Swaps the orientations 1 and 255; other values, such as the 0 of a hidden face, stay as
        // they are.
        patch.SetFaceByte(face, b == 1 ? 255 : (b == 255 ? 1 : b));
        patch.SetFacesChanged();
    });
}

void K3DMeshEditorObject::HideFaces(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface)
{
    EditFaces(*this, faces, pInterface, [](Patch &patch, uint32_t face) {
        // Zero replaces the orientation, so a later flip cannot bring the face back.
        patch.SetFaceByte(face, 0);
        patch.SetFacesChanged();
    });
}

void K3DMeshEditorObject::ToggleFaceDiagonals(const K3DPatchFaceSet &faces, K3DMeshEditorInterface *pInterface)
{
    EditFaces(*this, faces, pInterface, [](Patch &patch, uint32_t face) {
        // Flips the lowest bit alone, so a second toggle restores the diagonal.
        patch.SetFaceShift(face, (uint8_t)(patch.GetFaceShift(face) ^ 1));
        patch.MarkAll();
    });
}

} // namespace KovaraGL
