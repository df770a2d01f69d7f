// KovaraGL::K3DMeshEditor: welding points within and across patches, the
// selections widened and narrowed by welds, and the seam merge of Update.
#include "threed/mesh_edit/k3d_mesh_editor.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

#include <cmath>

namespace KovaraGL {

namespace {

// A seam entry that names a live point of its patch.
bool IsLive(const K3DMeshEditor::PatchPoint &point)
{
    // The null test has to come first, as the second test goes through the patch. An index at or
    // past the point count marks an entry that the patch no longer backs with a point.
    return point.patch != nullptr && point.index < point.patch->GetPointCount();
}

// The point's normal as the faces around it see it: negated for a point
// whose faces turn their backs.
K3DFloatVector SeenNormal(const K3DMeshEditor::Patch &patch, uint32_t point)
{
    const K3DFloatVector n = patch.GetNormal(point);
    return patch.IsPointReversed(point) ? -n : n;
}

// The counterpart of SeenNormal: a reversed point stores the negated vector, so that reading it
// back through SeenNormal gives n again. Indices past the points are ignored.
void SetSeenNormal(K3DMeshEditor::Patch &patch, uint32_t point, const K3DFloatVector &n)
{
    if (point < patch.GetPointCount())
        patch.m_normals[point] = patch.IsPointReversed(point) ? -n : n;
}

void MoveTo(K3DMeshEditor::Patch &patch, uint32_t point, const K3DFloatVector &position)
{
    // Members past the points (outside data) are not grown into existence.
    if (point < patch.GetPointCount())
        patch.SetPosition(point, position);
}

} // namespace

// Looks for a seam first and, failing that, only at the degenerate set in the point's own patch.
// On false the caller has to treat the point as standing alone, as ShrinkPoints does by adding it
// itself.
bool K3DMeshEditor::CollectWeldedPoints(KSystem::KArray<PatchPoint> &out, const PatchPoint &p) const
{
    const int s = FindSeam(p);
    if (s < 0)
        return p.patch != nullptr && p.patch->CollectDegeneratedPoints(out, p.index);
    const Seam *pSeam = m_seams[(uint32_t)s];
    for (uint32_t i = 0; i < pSeam->points.GetLength(); ++i)
    {
        const PatchPoint &m = pSeam->points[i];
        if (!IsLive(m))
            continue;
        // A seam entry can stand for a whole degenerate set of its patch, so it is widened to that
        // set; an entry without one is added as it is.
        if (!m.patch->CollectDegeneratedPoints(out, m.index))
            out.Add(m);
    }
    return true;
}

// Replaces all welds that touch the given points by a single one. The points and everything
// already welded to them are gathered first, then the old sets and seams are released, then each
// patch gets one set and a seam joins the patches. Points 2 and 5 of one patch with point 7 of
// another give a set {2, 5} and a seam of two entries.
void K3DMeshEditor::ShrinkPoints(const KSystem::KArraySet<PatchPoint> &points, uint32_t flags)
{
    K3DPatchPointSet group;
    for (uint32_t i = 0; i < points.GetLength(); ++i)
        if (!CollectWeldedPoints(group, points[i]))
            group.Add(points[i]);
    // Sorting brings the points of one patch together, which the loop that cuts the group into
    // runs per patch depends on.
    group.Sort();
    group.RemoveDuplicates();
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        // The seam is found while the point's set still ties it to its
        // representative.
        const PatchPoint &p = points[i];
        const int s = FindSeam(p);
        if (p.patch != nullptr)
        {
            p.patch->ReleaseDegeneratedPoint(p.index);
            p.patch->SetPositionsChanged();
        }
        if (s >= 0)
            m_seams.RemoveAt((uint32_t)s, 1);
    }
    KSystem::KArray<PatchPoint> representatives;
    KSystem::KArray<uint32_t> members;
    for (uint32_t i = 0; i < group.GetLength();)
    {
        Patch *pPatch = group[i].patch;
        members.Resize(0);
        uint32_t j = i;
        for (; j < group.GetLength() && group[j].patch == pPatch; ++j)
            members.Add(group[j].index);
        if (pPatch != nullptr)
        {
            pPatch->SetPositionsChanged();
            // The first point of each run stands for its patch in the seam; the others are reached
            // through the set made below. A run of one point needs no set.
            representatives.Add(group[i]);
            if (members.GetLength() > 1)
                pPatch->MakeDegenerateSet(flags, members.GetBuffer(), members.GetLength());
        }
        i = j;
    }
    // A seam needs at least two patches. A weld within a single patch is held by its degenerate
    // set alone.
    if (representatives.GetLength() > 1)
        m_seams.AddSeam(flags, representatives.GetBuffer(), representatives.GetLength());
    SetModified();
}

void K3DMeshEditor::UntiShrinkPoints(const PatchPoint &p)
{
    // Looked up before the release, because the point may be tied to its seam only through its
    // degenerate set. The seam is then removed whole, for all its patches.
    const int s = FindSeam(p);
    if (p.patch != nullptr)
    {
        p.patch->ReleaseDegeneratedPoint(p.index);
        p.patch->SetPositionsChanged();
    }
    if (s >= 0)
        m_seams.RemoveAt((uint32_t)s, 1);
    SetModified();
}

void K3DMeshEditor::ChangeDegeneratedPointFlag(const KSystem::KArraySet<PatchPoint> &points, uint32_t flags)
{
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        const PatchPoint &p = points[i];
        const int s = FindSeam(p);
        // The new flags replace the old ones and are not merged into them. A point can be in a
        // seam and in a set, and then both are changed.
        if (s >= 0)
            m_seams[(uint32_t)s]->flags = flags;
        if (p.patch != nullptr && p.patch->GetDegenerateValue(p.index) != 0)
        {
            // The degenerate value is the set's index plus one, with 0 for a point in no set: a
            // value of 3 means set 2.
            const uint32_t v = p.patch->GetDegenerateValue(p.index);
            if (p.patch->m_degenerateSets.SetSetFlags(v - 1, flags))
                p.patch->SetPositionsChanged();
        }
    }
    SetModified();
}

// Combines the flags of all points with OR, so a bit in the result means that at least one point
// has it. For a point in a seam only the seam's flags count; its set is consulted only when there
// is no seam.
uint32_t K3DMeshEditor::GetDegeneratedPointFlags(const KSystem::KArraySet<PatchPoint> &points) const
{
    uint32_t flags = 0;
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        const PatchPoint &p = points[i];
        const int s = FindSeam(p);
        if (s >= 0)
            flags |= m_seams[(uint32_t)s]->flags;
        else if (p.patch != nullptr)
        {
            DegenerateSet entry;
            if (p.patch->GetDegenerateSet(entry, p.index) != nullptr)
                flags |= entry.flags;
        }
    }
    return flags;
}

void K3DMeshEditor::WeldToMean(const KSystem::KArray<PatchPoint> &points)
{
    const uint32_t n = points.GetLength();
    if (n == 0)
        return;
    // The comparison starts from the last point, which treats the list as a ring: a run of equal
    // positions that spans its end and start is counted once.
    K3DFloatVector q = IsLive(points[n - 1]) ? points[n - 1].patch->GetPosition(points[n - 1].index) : K3DFloatVector();
    const K3DFloatVector last = q;
    K3DFloatVector sum;
    uint32_t nCounted = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        if (!IsLive(points[i]))
            continue;
        const K3DFloatVector position = points[i].patch->GetPosition(points[i].index);
        // Points that repeat the position before them add nothing to the mean, so points already
        // merged do not outweigh the rest. For x values 0, 0 and 3 the sum is 0 + 3 over two
        // counted points, giving 1.5 and not 1.
        if (position == q)
            continue;
        sum += position;
        ++nCounted;
        q = position;
    }
    // If every position equals the last one, nothing was counted; using the last position then
    // avoids dividing by zero.
    const K3DFloatVector target =
        nCounted != 0 ? K3DFloatVector(sum.x / nCounted, sum.y / nCounted, sum.z / nCounted) : last;
    for (uint32_t i = 0; i < n; ++i)
        if (IsLive(points[i]))
            points[i].patch->SetPosition(points[i].index, target);
}

// Works through the sets within each patch before the seams, so that the seam pass averages
// positions already merged inside their patches. Unlike in WeldToMean, every member counts here: x
// values 0, 0 and 3 meet at 1.
void K3DMeshEditor::SnapAllWelded()
{
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
    {
        Patch *pPatch = m_patches[i];
        if (pPatch == nullptr)
            continue;
        for (uint32_t s = 0; s < pPatch->m_degenerateSets.GetSetCount(); ++s)
        {
            DegenerateSet entry;
            const uint32_t *pMembers = pPatch->m_degenerateSets.GetSet(entry, s);
            if (pMembers == nullptr || entry.count == 0)
                continue;
            K3DFloatVector sum;
            for (uint32_t k = 0; k < entry.count; ++k)
                sum += pPatch->GetPosition(pMembers[k]);
            sum *= 1.0f / (float)entry.count;
            for (uint32_t k = 0; k < entry.count; ++k)
                MoveTo(*pPatch, pMembers[k], sum);
            pPatch->SetPositionsChanged();
        }
    }
    for (uint32_t s = 0; s < m_seams.GetLength(); ++s)
    {
        const Seam *pSeam = m_seams[s];
        K3DFloatVector sum;
        uint32_t nLive = 0;
        for (uint32_t k = 0; k < pSeam->points.GetLength(); ++k)
            if (IsLive(pSeam->points[k]))
            {
                sum += pSeam->points[k].patch->GetPosition(pSeam->points[k].index);
                ++nLive;
            }
        // A seam without live points has no mean, and going on would divide by zero.
        if (nLive == 0)
            continue;
        sum *= 1.0f / (float)nLive;
        for (uint32_t k = 0; k < pSeam->points.GetLength(); ++k)
            if (IsLive(pSeam->points[k]))
                pSeam->points[k].patch->SetPosition(pSeam->points[k].index, sum);
    }
    SetModified();
}

void K3DMeshEditor::CollectPatches(KSystem::KArray<Patch *> &out,
                                   const KSystem::KArraySet<SelectPoint> &selection) const
{
    // Each patch is added once, in the order it first appears. A null patch in the selection is
    // passed on as well, so callers have to check for it.
    for (uint32_t i = 0; i < selection.GetLength(); ++i)
        if (out.Find(selection[i].patch) < 0)
            out.Add(selection[i].patch);
}

void K3DMeshEditor::ExpandSelectionToWelded(KSystem::KArraySet<SelectPoint> &selection) const
{
    // The lookups and inserts below work on a set that has been put in order and rid of duplicates
    // first.
    selection.Sort();
    selection.RemoveDuplicates();
    for (uint32_t s = 0; s < m_seams.GetLength(); ++s)
    {
        const Seam *pSeam = m_seams[s];
        int nFound = -1;
        for (uint32_t k = 0; k < pSeam->points.GetLength() && nFound < 0; ++k)
            if (IsLive(pSeam->points[k]))
                nFound = selection.Find(SelectPoint{pSeam->points[k].patch, pSeam->points[k].index, 0});
        if (nFound < 0)
            continue;
        // The first selected member in seam order passes its weight on to the others. It is copied
        // out because Insert can move the elements. The search key carries weight 0, so the lookup
        // relies on the comparison leaving weights out.
        const float w = selection[(uint32_t)nFound].weight;
        for (uint32_t k = 0; k < pSeam->points.GetLength(); ++k)
            if (IsLive(pSeam->points[k]))
                selection.Insert(SelectPoint{pSeam->points[k].patch, pSeam->points[k].index, w});
    }
    KSystem::KArray<Patch *> patches;
    // Collected after the seam pass, since that pass can bring in patches that the selection did
    // not hold before.
    CollectPatches(patches, selection);
    for (uint32_t i = 0; i < patches.GetLength(); ++i)
    {
        Patch *pPatch = patches[i];
        if (pPatch == nullptr)
            continue;
        for (uint32_t s = 0; s < pPatch->m_degenerateSets.GetSetCount(); ++s)
        {
            DegenerateSet entry;
            const uint32_t *pMembers = pPatch->m_degenerateSets.GetSet(entry, s);
            int nFound = -1;
            for (uint32_t k = 0; pMembers != nullptr && k < entry.count && nFound < 0; ++k)
                nFound = selection.Find(SelectPoint{pPatch, pMembers[k], 0});
            if (nFound < 0)
                continue;
            const float w = selection[(uint32_t)nFound].weight;
            for (uint32_t k = 0; k < entry.count; ++k)
                selection.Insert(SelectPoint{pPatch, pMembers[k], w});
        }
    }
}

// Keeps one point of each welded group, the one reached first in selection order, and removes the
// others that are selected.
void K3DMeshEditor::RemoveWeldedDuplicates(KSystem::KArraySet<SelectPoint> &selection) const
{
    KSystem::KArray<PatchPoint> welded;
    for (uint32_t i = 0; i < selection.GetLength(); ++i)
    {
        welded.Resize(0);
        // A copy, because RemoveAt shifts the elements while kept is still being compared.
        const SelectPoint kept = selection[i];
        if (!CollectWeldedPoints(welded, PatchPoint{kept.patch, kept.index}))
            continue;
        for (uint32_t k = 0; k < welded.GetLength(); ++k)
        {
            if (welded[k].patch == kept.patch && welded[k].index == kept.index)
                continue;
            const int index = selection.Find(SelectPoint{welded[k].patch, welded[k].index, 0});
            if (index >= 0)
            {
                selection.RemoveAt((uint32_t)index);
                // Removing an element before the current one shifts it down by one. With i = 4 and
                // element 2 removed, the kept point is now at 3, and i has to follow or the loop
                // would skip a point.
                if ((uint32_t)index < i)
                    --i;
            }
        }
    }
}

// Moves each seam to the mean position of its live points and gives the points a common normal
// where theirs are close enough to it. Seams with flag bit 0 set are left alone.
void K3DMeshEditor::UpdateSeams(const MeshParam &param)
{
    double threshold = -1.0;
    // The factor is pi / 360, which turns degrees into half the angle in radians. Each normal is
    // compared with the mean, and two normals 60 degrees apart each lie 30 from it, so an edge
    // angle of 60 gives cos 30, about 0.866. The default of -1 sets no limit on the angle.
    if ((param.flags & MeshParam::flagEdgeAngle) != 0)
        threshold = std::cos(param.edgeAngle * 0.008726646259971648);
    for (uint32_t s = 0; s < m_seams.GetLength(); ++s)
    {
        const Seam *pSeam = m_seams[s];
        if ((pSeam->flags & 1) != 0)
            continue;
        K3DFloatVector sum, q;
        uint32_t n = 0;
        for (uint32_t k = 0; k < pSeam->points.GetLength(); ++k)
        {
            const PatchPoint &p = pSeam->points[k];
            if (!IsLive(p))
                continue;
            // Sums normals as the faces see them; with the stored ones, a reversed patch could
            // cancel out its neighbour across the seam.
            sum += SeenNormal(*p.patch, p.index);
            q += p.patch->GetPosition(p.index);
            ++n;
        }
        if (n == 0)
            continue;
        q *= 1.0f / (float)n;
        const K3DFloatVector normal = sum.GetNormalized();
        for (uint32_t k = 0; k < pSeam->points.GetLength(); ++k)
        {
            const PatchPoint &p = pSeam->points[k];
            if (!IsLive(p))
                continue;
            const K3DFloatVector own = SeenNormal(*p.patch, p.index).GetNormalized();
            DegenerateSet entry;
            const uint32_t *pMembers = p.patch->GetDegenerateSet(entry, p.index);
            const uint32_t nMembers = pMembers != nullptr ? entry.count : 0;
            // The whole set moves with its seam entry; moving the entry alone would pull it away
            // from the points it is welded to.
            if (nMembers != 0)
                for (uint32_t m = 0; m < nMembers; ++m)
                    MoveTo(*p.patch, pMembers[m], q);
            else
                MoveTo(*p.patch, p.index, q);
            p.patch->SetPositionsChanged();
            // Beyond the threshold only the position is merged and the point keeps its own normal,
            // so the crease stays visible along the seam.
            if (normal.InnerProduct(own) >= threshold)
            {
                if (nMembers != 0)
                    for (uint32_t m = 0; m < nMembers; ++m)
                        SetSeenNormal(*p.patch, pMembers[m], normal);
                else
                    SetSeenNormal(*p.patch, p.index, normal);
                p.patch->SetModified();
            }
        }
    }
}

void K3DMeshEditor::Update(const MeshParam &param)
{
    if (m_updatePending == 0)
        return;
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
    {
        Patch *pPatch = m_patches[i];
        if (pPatch == nullptr)
            continue;
        pPatch->UpdateVertexNormals();
        pPatch->UpdateVertexList();
    }
    // Has to follow the loop above: it reads the normals that UpdateVertexNormals leaves in the
    // patches and overwrites some of them with the seam's mean.
    UpdateSeams(param);
    m_updatePending = 0;
}

} // namespace KovaraGL
