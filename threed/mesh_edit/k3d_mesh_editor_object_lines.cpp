// Whole-line tools of the editor object: a cut through an edge ring that
// inserts a line or column and runs on across welded patches (with a
// preview of the new points), merging lines into their average, welding two
// lines point by point, removing the selected lines and reversing the line
// order of patches.  Every structural edit goes through the edit interface,
// and point data written in place is notified on it, so linked models
// repeat the tool.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

// A direction of 1 means columns and any other value lines; the small helpers turn that choice
// into point indices, so the tools below need one loop for both. A cut is first collected as
// records, each holding a patch, a direction, the index the new line will take and a ratio
// measured from the line before it. Collecting and previewing write to no patch. Applying then
// works through the records in order, corrects indices for earlier insertions and joins coincident
// new points last. Inserting or removing a line renumbers points, so each tool must take care
// which numbering its stored indices belong to.
typedef K3DMeshEditor::Patch Patch;
typedef K3DMeshEditor::PatchPoint PatchPoint;

// Point at position j along line or column `index` of the direction (1 a
// column: (index, j); 0 a line: (j, index)).
uint32_t PointAlong(const Patch &patch, uint32_t direction, uint32_t index, uint32_t j)
{
    return direction == 1 ? patch.PointIndex(index, j) : patch.PointIndex(j, index);
}

// Positions along a line or column of the direction.
uint32_t LengthAlong(const Patch &patch, uint32_t direction)
{
    return direction == 1 ? patch.GetLineCount() : patch.GetColumnCount();
}

// Lines or columns across the direction.
uint32_t CountOf(const Patch &patch, uint32_t direction)
{
    return direction == 1 ? patch.GetColumnCount() : patch.GetLineCount();
}

// The line before the one at index: index - 1, or the last when index is 0.
uint32_t Before(const Patch &patch, uint32_t direction, uint32_t index)
{
    // Index 0 wraps to the last line, which lies next to it only in a closed patch. Callers check
    // index against CountOf first, so the count is not 0 here and the subtraction cannot wrap
    // round.
    return index == 0 ? CountOf(patch, direction) - 1 : index - 1;
}

// Adds color, scaled by m/256, to sum, one 8-bit channel at a time, so no carry spills into the
// next channel. MergeLines passes m = 256 / n + 1 because the shift rounds down: with n = 2, m is
// 129 and two channels of 255 give 128 + 128 = 256, capped to 255. With m = 128 they would darken
// to 254.
uint32_t SaturatingColor(uint32_t sum, uint32_t color, uint32_t m)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        const uint32_t ch = ((((color >> shift) & 0xFF) * m) >> 8) + ((sum >> shift) & 0xFF);
        out |= std::min<uint32_t>(ch, 255) << shift;
    }
    return out;
}

} // namespace

bool K3DMeshEditorObject::MakeLineInsertion(LineInsertion &out, const PatchEdge &edge, double t)
{
    const Patch *pPatch = edge.patch;
    if (pPatch == nullptr || pPatch->GetColumnCount() == 0)
        return false;
    const uint32_t C = pPatch->GetColumnCount(), n = pPatch->GetGridPointCount();
    if (edge.lower >= n || edge.higher >= n)
        return false;
    const uint32_t ca = edge.lower % C, la = edge.lower / C, cb = edge.higher % C, lb = edge.higher / C;
    uint32_t direction, index, lowIndex;
    if (ca == cb)
        direction = 0, index = lb, lowIndex = la;
    else if (la == lb)
        direction = 1, index = cb, lowIndex = ca;
    else
        return false;
    out.direction = direction;
    out.patch = edge.patch;
    // The edge between the last and the first line of a closed patch.
    if (lowIndex == 0 && index > 1)
    {
        out.index = 0;
        out.ratio = 1.0 - t;
    }
    else
    {
        out.index = index;
        out.ratio = t;
    }
    return true;
}

// Counts both directions together; CollectLineInsertions uses it to limit how often a cut may
// enter a patch.
uint32_t K3DMeshEditorObject::CountPatchInsertions(const KSystem::KArray<LineInsertion> &list, const Patch *pPatch)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (list[i].patch == pPatch)
            ++n;
    return n;
}

int K3DMeshEditorObject::FindPatchLine(const KSystem::KArray<PatchLine> &lines, const PatchLine &line)
{
    for (uint32_t i = 0; i < lines.GetLength(); ++i)
        if (lines[i] == line)
            return (int)i;
    return -1;
}

void K3DMeshEditorObject::ShiftPointsForLine(KSystem::KArray<PatchPoint> &points, const Patch *pPatch, uint32_t line)
{
    const uint32_t C = pPatch->GetColumnCount();
    for (uint32_t i = 0; i < points.GetLength(); ++i)
        if (points[i].patch == pPatch && C > 0 && points[i].index / C >= line)
            points[i].index += C;
}

void K3DMeshEditorObject::ShiftPointsForColumn(KSystem::KArray<PatchPoint> &points, const Patch *pPatch,
                                               uint32_t column)
{
    const uint32_t C = pPatch->GetColumnCount(), nGrid = pPatch->GetGridPointCount();
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        if (points[i].patch != pPatch || C == 0)
            continue;
        const uint32_t e = points[i].index;
        // Extra points follow the grid, which grows by one point a line.
        points[i].index =
            e >= nGrid ? e + pPatch->GetLineCount() : (e % C >= column ? 1 : 0) + e % C + (e / C) * (C + 1);
    }
}

// Recursive: it records the cut in this patch, then enters other patches where both ends of a
// crossed edge are welded to neighbouring points. It returns false for an unusable edge or a line
// already in the list.
bool K3DMeshEditorObject::CollectLineInsertions(KSystem::KArray<LineInsertion> &list, const PatchEdge &edge, double t)
{
    Patch *pPatch = edge.patch;
    if (pPatch == nullptr || edge.lower >= pPatch->GetGridPointCount() || edge.higher >= pPatch->GetGridPointCount())
        return false;
    LineInsertion record;
    if (!MakeLineInsertion(record, edge, t))
        return false;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (list[i].patch == pPatch && list[i].direction == record.direction && list[i].index == record.index)
            return false;
    // The record goes in before the recursion below, so a walk that comes back to this line finds
    // it and stops.
    list.Add(record);

    const uint32_t before = Before(*pPatch, record.direction, record.index);
    for (uint32_t j = 0; j < LengthAlong(*pPatch, record.direction); ++j)
    {
        KSystem::KArray<PatchPoint> first, second;
        if (!CollectWeldedPoints(first, PatchPoint{pPatch, PointAlong(*pPatch, record.direction, before, j)}) ||
            !CollectWeldedPoints(second, PatchPoint{pPatch, PointAlong(*pPatch, record.direction, record.index, j)}))
            continue;
        // The two groups hold the points welded to the two ends of the crossed edge at position j.
        // The cut can go on only where one other patch of this model has a point in each group and
        // those two points are neighbours.
        for (uint32_t a = 0; a < first.GetLength(); ++a)
        {
            Patch *pOther = first[a].patch;
            if (pOther == pPatch || GetPatchIndex(pOther) < 0)
                continue;
            for (uint32_t b = 0; b < second.GetLength(); ++b)
            {
                const uint32_t o = first[a].index, i = second[b].index;
                // At most two cuts for each patch are reached through welds, enough for one in
                // each direction. The limit is tested again for every pair, because an earlier
                // recursion may have added records.
                if (second[b].patch != pOther || !pOther->IsNeighbour(o, i) || CountPatchInsertions(list, pOther) >= 2)
                    continue;
                CollectLineInsertions(list, PatchEdge{std::min(o, i), std::max(o, i), pOther}, o <= i ? t : 1.0 - t);
            }
        }
    }
    return true;
}

// Appends one point for each position along the new line and does not clear the array, so several
// records can be previewed into it. A stale patch or index adds nothing.
void K3DMeshEditorObject::PreviewLineInsertion(KSystem::KArray<K3DFloatVector4> &points, const LineInsertion &record,
                                               bool bSnap)
{
    const Patch *pPatch = record.patch;
    if (pPatch == nullptr || GetPatchIndex(pPatch) < 0 || record.index >= CountOf(*pPatch, record.direction))
        return;
    const uint32_t before = Before(*pPatch, record.direction, record.index);
    for (uint32_t j = 0; j < LengthAlong(*pPatch, record.direction); ++j)
    {
        const uint32_t f = PointAlong(*pPatch, record.direction, before, j);
        const uint32_t e = PointAlong(*pPatch, record.direction, record.index, j);
        const K3DFloatVector F = pPatch->GetPosition(f), E = pPatch->GetPosition(e);
        K3DFloatVector4 out;
        // Only the nearer end is tested for a seam, and a ratio of exactly 0.5 counts as nearer to
        // E. The record keeps its ratio, so the snap changes only the previewed points. Without a
        // snap, F.x = 2, E.x = 6 and ratio 0.25 give 3.
        if (bSnap && record.ratio < 0.5 && FindSeam(PatchPoint{record.patch, f}) >= 0)
            out.x = F.x, out.y = F.y, out.z = F.z;
        else if (bSnap && record.ratio >= 0.5 && FindSeam(PatchPoint{record.patch, e}) >= 0)
            out.x = E.x, out.y = E.y, out.z = E.z;
        else
        {
            out.x = (float)(F.x + ((double)E.x - F.x) * record.ratio);
            out.y = (float)(F.y + ((double)E.y - F.y) * record.ratio);
            out.z = (float)(F.z + ((double)E.z - F.z) * record.ratio);
        }
        points.Add(out);
    }
}

// Inserts one line or column, then writes its positions and face bytes itself and adds its points
// to newPoints. Points already in newPoints are renumbered first, so they still name the same
// places afterwards.
void K3DMeshEditorObject::ApplyLineInsertion(K3DPatchPointSet &newPoints, const LineInsertion &record,
                                             K3DMeshEditorInterface *pInterface)
{
    Patch *pPatch = record.patch;
    if (pInterface == nullptr || pPatch == nullptr || GetPatchIndex(pPatch) < 0 ||
        record.index >= CountOf(*pPatch, record.direction))
        return;
    const uint32_t k = record.index, dir = record.direction;
    const uint32_t countBefore = CountOf(*pPatch, dir);
    if (dir == 1)
        ShiftPointsForColumn(newPoints, pPatch, k);
    else
        ShiftPointsForLine(newPoints, pPatch, k);
    if (dir == 1)
        pInterface->InsertColumn(pPatch, k, (float)record.ratio);
    else
        pInterface->InsertLine(pPatch, k, (float)record.ratio);
    // A refused insertion leaves nothing to place.
    if (CountOf(*pPatch, dir) != countBefore + 1)
        return;

    const uint32_t n = CountOf(*pPatch, dir);
    const uint32_t before = k == 0 ? n - 1 : k - 1, after = (k + 1) % n;
    K3DPatchFaceSet faces;
    K3DSelectPointSet moved;
    for (uint32_t j = 0; j < LengthAlong(*pPatch, dir); ++j)
    {
        const uint32_t N = PointAlong(*pPatch, dir, k, j), B = PointAlong(*pPatch, dir, before, j);
        const K3DFloatVector pb = pPatch->GetPosition(B), pa = pPatch->GetPosition(PointAlong(*pPatch, dir, after, j));
        const float d[3] = {pa.x - pb.x, pa.y - pb.y, pa.z - pb.z};
        pPatch->SetPosition(N, K3DFloatVector(pb.x + (float)(d[0] * record.ratio), pb.y + (float)(d[1] * record.ratio),
                                              pb.z + (float)(d[2] * record.ratio)));
        // The new line splits the face that starts at B, so the second half takes over its byte
        // and a hidden face stays hidden in both halves. Where B starts no valid face, the byte is
        // 0.
        pPatch->SetFaceByte(N, pPatch->IsValidFace(B) ? pPatch->GetFaceByte(B) : 0);
        newPoints.Insert(PatchPoint{pPatch, N});
        faces.Insert(PatchFace{pPatch, N});
        moved.Insert(SelectPoint{pPatch, N, 1.0f});
    }
    pPatch->SetPositionsChanged();
    pPatch->SetFacesChanged();
    SetModified();
    // Point and line indices selected before the insertion belong to the old numbering.
    ClearSelection();
    pInterface->NotifyUpdateVertex(moved);
    pInterface->NotifyUpdateFace(faces);
}

void K3DMeshEditorObject::ApplyLineInsertions(K3DPatchPointSet &newPoints, const KSystem::KArray<LineInsertion> &list,
                                              K3DMeshEditorInterface *pInterface)
{
    newPoints.RemoveAll();
    if (pInterface == nullptr)
        return;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        LineInsertion record = list[i];
        // Earlier insertions below it in the same patch and direction have
        // moved its line up.
        for (uint32_t j = 0; j < i; ++j)
            if (list[j].patch == record.patch && list[j].direction == record.direction && list[j].index < list[i].index)
                record.index++;
        ApplyLineInsertion(newPoints, record, pInterface);
    }
    for (uint32_t i = 0; i < newPoints.GetLength(); ++i)
    {
        const K3DFloatVector p = newPoints[i].patch->GetPosition(newPoints[i].index);
        K3DPatchPointSet group;
        for (uint32_t j = i + 1; j < newPoints.GetLength();)
        {
            const K3DFloatVector q = newPoints[j].patch->GetPosition(newPoints[j].index);
            const double dx = (double)p.x - q.x, dy = (double)p.y - q.y, dz = (double)p.z - q.z;
            // Around 1.0 neighbouring floats are already about 6e-8 apart, so at that size only
            // equal coordinates pass. Matches leave newPoints for the group, so one point remains
            // for each place; j stays put after a removal because the next point has moved into
            // its slot.
            if (std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-8)
            {
                group.Insert(newPoints[j]);
                newPoints.RemoveAt(j);
            }
            else
                ++j;
        }
        if (group.GetLength() > 0)
        {
            group.Insert(newPoints[i]);
            pInterface->ShrinkPoints(group, 0);
        }
    }
}

void K3DMeshEditorObject::MergeLines(const KSystem::KArray<PatchLine> &lines, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    if (pInterface == nullptr || lines.GetLength() < 2)
        return;
    const PatchLine &head = lines[0];
    Patch *pPatch = head.patch;
    if (pPatch == nullptr || GetPatchIndex(pPatch) < 0)
        return;
    const uint32_t dir = (uint32_t)head.direction;
    K3DPatchLineSet set;
    // Records of another patch or direction, or out of range, are dropped, so the weight 1 / n
    // must come from the set and not from lines.
    for (uint32_t i = 0; i < lines.GetLength(); ++i)
        if (lines[i].patch == pPatch && lines[i].direction == head.direction && lines[i].index < CountOf(*pPatch, dir))
            set.Insert(lines[i]);
    const uint32_t n = set.GetLength();
    if (n < 2)
        return;
    const float w = 1.0f / (float)n;
    const uint32_t m = 256 / n + 1;
    const uint32_t layers = pPatch->GetWeightLayerCount();
    K3DSelectPointSet targets;
    for (uint32_t j = 0; j < LengthAlong(*pPatch, dir); ++j)
    {
        K3DFloatVector position(0, 0, 0);
        Patch::UV uv{0, 0};
        uint32_t color = 0, color2 = 0;
        KSystem::KArray<float> weights;
        weights.EnsureLength(layers);
        for (uint32_t s = 0; s < n; ++s)
        {
            const uint32_t p = PointAlong(*pPatch, dir, set[s].index, j);
            const K3DFloatVector v = pPatch->GetPosition(p);
            position = K3DFloatVector(position.x + v.x * w, position.y + v.y * w, position.z + v.z * w);
            const Patch::UV t = pPatch->GetUV(p);
            uv.u += t.u * w;
            uv.v += t.v * w;
            const Patch::ColorPair c = pPatch->GetColors(p);
            color = SaturatingColor(color, c.color, m);
            color2 = SaturatingColor(color2, c.color2, m);
            for (uint32_t k = 0; k < layers; ++k)
                weights[k] += pPatch->GetWeight(p, k) * w;
        }
        // The average overwrites the first line of the set, the one that survives. It is written
        // only after all lines have been read at this position, as that line is itself one of the
        // sources.
        const uint32_t target = PointAlong(*pPatch, dir, set[0].index, j);
        pPatch->SetPosition(target, position);
        pPatch->SetUV(target, uv.u, uv.v);
        pPatch->SetColors(target, color, color2);
        for (uint32_t k = 0; k < layers; ++k)
            pPatch->SetWeight(target, k, weights[k]);
        targets.Insert(SelectPoint{pPatch, target, 1.0f});
    }
    pPatch->SetPositionsChanged();
    // Sent before the removals: taking out a column changes the column count, and the point
    // indices in targets would then name other points.
    pInterface->NotifyUpdateVertex(targets);
    const PatchLine kept = set[0];
    // Removes from the end of the set and spares set[0]. This relies on the set holding rising
    // indices, so that each removal leaves the indices still to come, and that of the kept line,
    // unchanged.
    for (uint32_t s = n; s-- > 1;)
    {
        if (dir == 1)
            pInterface->RemoveColumn(pPatch, set[s].index);
        else
            pInterface->RemoveLine(pPatch, set[s].index);
    }
    SetModified();
    m_setSelectLines.RemoveAll();
    m_setSelectLines.Add(kept);
    UpdateSelectionFromLines();
}

void K3DMeshEditorObject::WeldLines(const PatchLine &a, const PatchLine &b, uint32_t shrinkFlag, bool bHideFaces,
                                    const K3DPatchPointSet &excluded, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    Patch *pPatch = a.patch;
    if (pPatch == nullptr || a.patch != b.patch || a.direction != b.direction || GetPatchIndex(pPatch) < 0)
        return;
    const uint32_t dir = (uint32_t)a.direction;
    if (a.index >= CountOf(*pPatch, dir) || b.index >= CountOf(*pPatch, dir))
        return;
    // Without an interface the welds are made directly on this object, and the face update further
    // down is not notified.
    K3DMeshEditorInterface *pTarget = pInterface != nullptr ? pInterface : this;
    const uint32_t m = std::min(a.index, b.index);
    K3DPatchFaceSet faces;
    for (uint32_t i = 0; i < LengthAlong(*pPatch, dir); ++i)
    {
        const uint32_t pa = PointAlong(*pPatch, dir, a.index, i), pb = PointAlong(*pPatch, dir, b.index, i);
        if (bHideFaces)
            faces.Insert(PatchFace{pPatch, PointAlong(*pPatch, dir, m, i)});
        if (excluded.Find(PatchPoint{pPatch, pa}) >= 0 || excluded.Find(PatchPoint{pPatch, pb}) >= 0)
            continue;
        K3DPatchPointSet pair;
        pair.Insert(PatchPoint{pPatch, pa});
        pair.Insert(PatchPoint{pPatch, pb});
        pTarget->ShrinkPoints(pair, shrinkFlag);
    }
    if (bHideFaces)
    {
        for (uint32_t i = 0; i < faces.GetLength(); ++i)
            pPatch->SetFaceByte(faces[i].index, 0);
        pPatch->SetFacesChanged();
        SetModified();
        if (pInterface != nullptr)
            pInterface->NotifyUpdateFace(faces);
    }
    SetModified();
    m_setSelectLines.RemoveAll();
    m_setSelectLines.Insert(a);
    m_setSelectLines.Insert(b);
    UpdateSelectionFromLines();
}

bool K3DMeshEditorObject::IsLineListWelded(const KSystem::KArray<PatchLine> &lines)
{
    if (lines.GetLength() < 2)
        return false;
    Patch *pPatch = lines[0].patch;
    if (pPatch == nullptr || GetPatchIndex(pPatch) < 0)
        return false;
    const uint32_t dir = (uint32_t)lines[0].direction;
    for (uint32_t i = 0; i < lines.GetLength(); ++i)
        if (lines[i].patch != pPatch || lines[i].direction != lines[0].direction ||
            lines[i].index >= CountOf(*pPatch, dir))
            return false;
    // At every position the points of the other lines must be in the same degenerate set as the
    // point of the first line; one gap makes the answer false. Only welds within the patch count.
    for (uint32_t j = 0; j < LengthAlong(*pPatch, dir); ++j)
    {
        KSystem::KArray<PatchPoint> set;
        if (!pPatch->CollectDegeneratedPoints(set, PointAlong(*pPatch, dir, lines[0].index, j)))
            return false;
        for (uint32_t i = 1; i < lines.GetLength(); ++i)
            if (set.Find(PatchPoint{pPatch, PointAlong(*pPatch, dir, lines[i].index, j)}) < 0)
                return false;
    }
    return true;
}

void K3DMeshEditorObject::RemoveLines(const KSystem::KArray<PatchLine> &lines, K3DMeshEditorInterface *pInterface)
{
    if (pInterface == nullptr)
        return;
    for (uint32_t i = lines.GetLength(); i-- > 0;)
    {
        Patch *pPatch = lines[i].patch;
        if (pPatch == nullptr || GetPatchIndex(pPatch) < 0)
            continue;
        if (lines[i].direction == 1)
            pInterface->RemoveColumn(pPatch, lines[i].index);
        else
            pInterface->RemoveLine(pPatch, lines[i].index);
    }
    SetModified();
    ClearSelection();
}

void K3DMeshEditorObject::ReversePatchLines(const KSystem::KArray<Patch *> &patches, K3DMeshEditorInterface *pInterface)
{
    if (pInterface == nullptr)
        return;
    for (uint32_t i = 0; i < patches.GetLength(); ++i)
    {
        Patch *pPatch = patches[i];
        if (pPatch == nullptr || GetPatchIndex(pPatch) < 0)
            continue;
        const uint32_t L = pPatch->GetLineCount();
        for (uint32_t j = 0; L > 1 && j < L - 1 - j; ++j)
            pInterface->SwapLine(pPatch, j, L - 1 - j);
    }
}

} // namespace KovaraGL
