// The editor object's operations on selected points: transforms, welds,
// release, alignment, colours and weights with their averages, and the
// split of extra points shared by several extra triangles.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace KovaraGL {

namespace {

typedef K3DMeshEditor::Patch Patch;

// Needed before the setters, which would grow a patch when given an index past its last point.
bool Inside(const K3DMeshEditor::SelectPoint &s)
{
    return s.patch != nullptr && s.index < s.patch->GetPointCount();
}

void Notify(K3DMeshEditorInterface *pInterface, const K3DSelectPointSet &points)
{
    if (pInterface != nullptr)
        pInterface->NotifyUpdateVertex(points);
}

// The five components an alignment reads and writes: x, y, z, u, v.
float GetComponent(const Patch &patch, uint32_t point, int component)
{
    if (component < 3)
    {
        const K3DFloatVector p = patch.GetPosition(point);
        return component == 0 ? p.x : (component == 1 ? p.y : p.z);
    }
    const Patch::UV uv = patch.GetUV(point);
    return component == 3 ? uv.u : uv.v;
}

// Reads the whole position or UV, changes one component and writes it back, so the others keep
// their values. Anything above 3 is taken as v; the caller checks the range.
void SetComponent(Patch &patch, uint32_t point, int component, float value)
{
    if (component < 3)
    {
        K3DFloatVector p = patch.GetPosition(point);
        (component == 0 ? p.x : (component == 1 ? p.y : p.z)) = value;
        patch.SetPosition(point, p);
        return;
    }
    Patch::UV uv = patch.GetUV(point);
    (component == 3 ? uv.u : uv.v) = value;
    patch.SetUV(point, uv.u, uv.v);
}

// The subtraction is done in double, so the comparison with the weld radius is not disturbed by
// float rounding of the differences.
double Distance(const K3DFloatVector &a, const K3DFloatVector &b)
{
    const double dx = (double)a.x - b.x, dy = (double)a.y - b.y, dz = (double)a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Whether point j may join the group that point i starts under the mode.
bool ModeAdmits(int mode, const K3DMeshEditor::SelectPoint &i, const K3DMeshEditor::SelectPoint &j)
{
    // Mode 0 lets points of different patches, and extra points, weld together.
    if (mode == 0)
        return true;
    // The other modes stay within one patch and its grid points, since an extra point has no row
    // or column.
    if (j.patch != i.patch || j.index >= j.patch->GetGridPointCount())
        return false;
    // Dividing the index by the column count gives the row, the remainder gives the column. With 5
    // columns, points 7 and 9 share row 1 (mode 1), and points 7 and 12 share column 2 (mode 2).
    // Any further mode admits every grid point of the patch.
    const uint32_t C = i.patch->GetColumnCount();
    if (mode == 1)
        return j.index / C == i.index / C;
    if (mode == 2)
        return j.index % C == i.index % C;
    return true;
}

// The candidates of the distance weld: the selected points by cells of the
// radius's size (a little larger, so that two points within the radius lie
// in neighbouring cells whatever the rounding), each cell listing its
// points in ascending order.  Points that a weld moves change cells.
class PointCells
{
public:
    // False when the positions do not fit the cell numbering (the caller
    // then compares every pair).
    bool Build(const K3DSelectPointSet &points, double radius)
    {
        // A radius of 0 would divide by zero in KeyOf, so it gets cells of size 1; coincident
        // points still share a cell.
        m_cell = radius > 0 ? radius * 1.000001 : 1.0;
        // A huge but finite radius can become infinite through the enlargement.
        if (!std::isfinite(m_cell))
            return false;
        m_keys.resize(points.GetLength());
        for (uint32_t i = 0; i < points.GetLength(); ++i)
        {
            if (!KeyOf(points[i].patch->GetPosition(points[i].index), m_keys[i]))
                return false;
            // Indices are appended in rising order, which keeps each cell's list sorted as Move's
            // binary search requires.
            m_cells[m_keys[i]].push_back(i);
        }
        return true;
    }

    // The points after i within the 27 cells around the position, ascending.
    void Near(std::vector<uint32_t> &out, const K3DFloatVector &p, uint32_t i) const
    {
        out.clear();
        Key k;
        if (!KeyOf(p, k))
            return;
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    // Looked up with find, since indexing the map would add empty cells for each
                    // probe.
                    const auto it = m_cells.find(Key{k.x + dx, k.y + dy, k.z + dz});
                    if (it == m_cells.end())
                        continue;
                    // Only later points are offered, so each seed looks forward and no point is
                    // compared with itself.
                    for (uint32_t j : it->second)
                        if (j > i)
                            out.push_back(j);
                }
        // The cells are visited by position, not by index. Sorting gives the same candidate order
        // as the loop over all pairs, so groups are collected alike on both paths.
        std::sort(out.begin(), out.end());
    }

    // Point i now lies at p.  False when the position leaves the numbering.
    bool Move(uint32_t i, const K3DFloatVector &p)
    {
        Key k;
        // Fails before anything is changed, so point i stays filed under its old cell; the caller
        // then stops using the cells.
        if (!KeyOf(p, k))
            return false;
        if (k == m_keys[i])
            return true;
        std::vector<uint32_t> &from = m_cells[m_keys[i]];
        // The find must succeed: m_keys[i] always names the cell whose list holds i.
        from.erase(std::find(from.begin(), from.end(), i));
        std::vector<uint32_t> &to = m_cells[k];
        // Inserted at its sorted place, not appended, to keep the list ascending.
        to.insert(std::lower_bound(to.begin(), to.end(), i), i);
        m_keys[i] = k;
        return true;
    }

private:
    struct Key
    {
        int64_t x, y, z;
        bool operator==(const Key &o) const { return x == o.x && y == o.y && z == o.z; }
    };
    struct KeyHash
    {
        size_t operator()(const Key &k) const { return (size_t)(k.x * 73856093 ^ k.y * 19349663 ^ k.z * 83492791); }
    };

    // Rounds down rather than towards zero, so cells are equally wide on both sides of the origin:
    // with a cell size of 2, coordinate -1 falls in cell -1 and 1 in cell 0.
    bool KeyOf(const K3DFloatVector &p, Key &k) const
    {
        // Below 2^53, about 9.0e15, a double holds every whole number exactly, so neighbouring
        // cells stay distinct and the cast to int64_t fits.
        const double limit = 4.0e15;
        const double x = std::floor(p.x / m_cell), y = std::floor(p.y / m_cell), z = std::floor(p.z / m_cell);
        // Written as a negated conjunction so that a NaN coordinate, which fails every comparison,
        // is refused as well.
        if (!(std::fabs(x) < limit && std::fabs(y) < limit && std::fabs(z) < limit))
            return false;
        k = Key{(int64_t)x, (int64_t)y, (int64_t)z};
        return true;
    }

    double m_cell = 1;
    // The cell each selected point is currently filed under, by its index in the selection. It
    // must agree with m_cells; Move changes both together.
    std::vector<Key> m_keys;
    std::unordered_map<Key, std::vector<uint32_t>, KeyHash> m_cells;
};

} // namespace

// Works on the target points, while the UV transform below takes only the selected ones. The
// interface is notified last, after the welded points have been snapped.
void K3DMeshEditorObject::TransformSelectedPoints(const K3DFloatMatrix &m, const K3DFloatVector &t,
                                                  K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    TransformPoints(m_setTargetPoints, m, t);
    SnapAllWelded();
    Notify(pInterface, m_setTargetPoints);
}

void K3DMeshEditorObject::TransformSelectedUVs(const K3DFloatMatrix &m, const float offset[2],
                                               K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    // The model's texture transform: weight 0 and below untouched, a weight
    // below 1 blended in double precision, the patch and the model marked.
    TransformTextureCoordinates(m_setSelectPoints, m, offset);
    Notify(pInterface, m_setSelectPoints);
}

uint32_t K3DMeshEditorObject::GetSelectedDegeneratedFlags()
{
    PruneSelection();
    K3DPatchPointSet points;
    PointsFromSelection(points, m_setTargetPoints, 0.0f);
    return GetDegeneratedPointFlags(points);
}

// With an interface the change is handed to it alone; without one the base class is called by its
// qualified name, which bypasses virtual dispatch. Shrinking, welding and releasing choose between
// the two in the same way.
void K3DMeshEditorObject::ChangeSelectedDegeneratedFlag(uint32_t flag, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    K3DPatchPointSet points;
    PointsFromSelection(points, m_setTargetPoints, 0.0f);
    if (pInterface != nullptr)
        pInterface->ChangeDegeneratedPointFlag(points, flag);
    else
        K3DMeshEditor::ChangeDegeneratedPointFlag(points, flag);
}

// The shrink itself is passed on first; then all the points are moved to one common position and
// the target set is expanded, so the notification covers the expanded set.
void K3DMeshEditorObject::ShrinkSelectedPoints(uint32_t flag, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    K3DPatchPointSet points;
    PointsFromSelection(points, m_setTargetPoints, 0.0f);
    if (pInterface != nullptr)
        pInterface->ShrinkPoints(points, flag);
    else
        K3DMeshEditor::ShrinkPoints(points, flag);
    const uint32_t n = points.GetLength();
    if (n != 0)
    {
        // The mean of the positions that differ from the one taken before
        // them, the walk starting from the last point's position.
        K3DFloatVector common = points[n - 1].patch->GetPosition(points[n - 1].index);
        // Runs of equal positions count once, so stacked points do not pull the mean. For x values
        // 0, 0, 3 the walk starts from 3: the first 0 counts, the second is skipped, 3 counts, and
        // the mean is 1.5 rather than 1. Equal positions that are not neighbours in the set still
        // count separately.
        K3DFloatVector previous = common, sum(0, 0, 0);
        uint32_t nCounted = 0;
        for (uint32_t i = 0; i < n; ++i)
        {
            const K3DFloatVector p = points[i].patch->GetPosition(points[i].index);
            if (p.x == previous.x && p.y == previous.y && p.z == previous.z)
                continue;
            sum += p;
            ++nCounted;
            previous = p;
        }
        // When all points already coincide nothing is counted; the last point's position then
        // stands and no division by zero occurs.
        if (nCounted != 0)
            common = K3DFloatVector(sum.x / nCounted, sum.y / nCounted, sum.z / nCounted);
        for (uint32_t i = 0; i < n; ++i)
        {
            points[i].patch->SetPosition(points[i].index, common);
            points[i].patch->SetPositionsChanged();
        }
    }
    ExpandSelectionToWelded(m_setTargetPoints);
    Notify(pInterface, m_setTargetPoints);
}

// Walks the selected points in order. Each one gathers the later, still unmarked points within the
// radius of itself, and that group is welded at once, so later points are compared with the moved
// positions.
void K3DMeshEditorObject::WeldNearPoints(const WeldParam &param, uint32_t flag, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    // The marks and the cells refer to points by their index in this set, so its order and length
    // must not change while the loop runs.
    const K3DSelectPointSet &selected = m_setSelectPoints;
    const uint32_t n = selected.GetLength();
    const double radius = param.radius;
    // A radius that no distance can meet welds nothing.
    if (n != 0 && radius >= 0)
    {
        // One bit for each selected point, highest bit first: point 10 is bit 0x20 of byte 1. A
        // marked point has joined a group and cannot join another, though it may still start one.
        std::vector<uint8_t> marked((n + 7) / 8, 0);
        const auto isMarked = [&marked](uint32_t j) { return (marked[j / 8] & (0x80u >> (j % 8))) != 0; };
        PointCells cells;
        // Without usable cells every later point becomes a candidate; that is slower, but the
        // distance test below decides in both cases.
        bool bCells = std::isfinite(radius) && cells.Build(selected, radius);
        std::vector<uint32_t> candidates;
        K3DSelectPointSet group;
        K3DPatchPointSet points;
        for (uint32_t i = 0; i < n; ++i)
        {
            const SelectPoint &a = selected[i];
            // ModeAdmits works out rows and columns for the starting point without checking it, so
            // extra points must be stopped here.
            if (param.mode != 0 && a.index >= a.patch->GetGridPointCount())
                continue;
            // Read anew for each point because an earlier weld may have moved it. The copy stays
            // fixed while the group is gathered, so members are measured from the starting point
            // and two of them may lie up to twice the radius apart.
            const K3DFloatVector pa = a.patch->GetPosition(a.index);
            if (bCells)
                cells.Near(candidates, pa, i);
            else
            {
                candidates.clear();
                for (uint32_t j = i + 1; j < n; ++j)
                    candidates.push_back(j);
            }
            group.RemoveAll();
            for (uint32_t j : candidates)
            {
                const SelectPoint &b = selected[j];
                if (isMarked(j) || !ModeAdmits(param.mode, a, b))
                    continue;
                // The limit is inclusive, so a radius of 0 still welds points that coincide
                // exactly.
                if (Distance(pa, b.patch->GetPosition(b.index)) <= radius)
                {
                    marked[j / 8] |= (uint8_t)(0x80u >> (j % 8));
                    group.Add(b);
                }
            }
            // Nothing was near enough; a point alone is neither welded nor reported.
            if (group.GetLength() == 0)
                continue;
            // The starting point is added only once the group has a member. The group is then
            // widened to points already welded to it, before the points to move are taken from it.
            group.Add(a);
            ExpandSelectionToWelded(group);
            PointsFromSelection(points, group, 0.0f);
            if (pInterface != nullptr)
                pInterface->ShrinkPoints(points, flag);
            else
                K3DMeshEditor::ShrinkPoints(points, flag);
            WeldToMean(points);
            Notify(pInterface, group);
            // The welded points that are selected too now lie elsewhere.
            for (uint32_t k = 0; bCells && k < points.GetLength(); ++k)
            {
                // The widened group may contain points outside the selection. Those have no cell,
                // give a negative index here and are passed over.
                const int s = selected.Find(SelectPoint{points[k].patch, points[k].index, 0});
                // A position beyond the cell numbering: every later pair
                // is compared.
                if (s >= 0 && !cells.Move((uint32_t)s, points[k].patch->GetPosition(points[k].index)))
                    bCells = false;
            }
        }
    }
    // Done even when no pair was near enough.
    ExpandSelectionToWelded(m_setTargetPoints);
}

// Goes through the selected points one at a time, not the target points; the selection is brought
// up to date once, after the loop, rather than while it is being walked.
void K3DMeshEditorObject::UntiShrinkSelectedPoints(K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    for (uint32_t i = 0; i < m_setSelectPoints.GetLength(); ++i)
    {
        const PatchPoint point{m_setSelectPoints[i].patch, m_setSelectPoints[i].index};
        if (pInterface != nullptr)
            pInterface->UntiShrinkPoints(point);
        else
            K3DMeshEditor::UntiShrinkPoints(point);
    }
    UpdateSelectionFromPoints();
}

// The extremes are measured over the selected points, but the resulting value is written to all
// target points.
void K3DMeshEditorObject::AlignSelectedPoints(const AlignParam &param, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    const uint32_t n = m_setSelectPoints.GetLength();
    // An empty selection or a component outside 0 to 4 leaves the model unmarked and the interface
    // uncalled.
    if (n == 0 || param.component < 0 || param.component > 4)
        return;
    float lo = 0, hi = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        const float c = GetComponent(*m_setSelectPoints[i].patch, m_setSelectPoints[i].index, param.component);
        // The first point sets both extremes, so their initial zeros never take part.
        lo = i == 0 || c < lo ? c : lo;
        hi = i == 0 || c > hi ? c : hi;
    }
    // Mode 0 takes the lowest value, 1 the highest, 2 the middle of the two, and anything else the
    // value given. The middle is not the average: for 1, 2 and 6 it is 3.5, not 3.
    const float value =
        param.mode == 0 ? lo : (param.mode == 1 ? hi : (param.mode == 2 ? (lo + hi) * 0.5f : param.value));
    for (uint32_t i = 0; i < m_setTargetPoints.GetLength(); ++i)
    {
        const SelectPoint &s = m_setTargetPoints[i];
        // A point past its patch would grow the patch through the setter.
        if (!Inside(s))
            continue;
        SetComponent(*s.patch, s.index, param.component, value);
        s.patch->SetPositionsChanged();
    }
    SetModified();
    Notify(pInterface, m_setTargetPoints);
}

namespace {

// Names the colour word and the part of it to write. WriteSelectedColors receives it as a plain
// int.
enum ColorWrite
{
    writeColor,
    writeColor2,
    writeAlpha,
    writeAlpha2,
};

// Alpha is the top byte. With the word 0x80112233, a colour write of 0xFF445566 gives 0x80445566,
// the value's own top byte being dropped, and an alpha write of 0x40 gives 0x40112233.
uint32_t WriteColorWord(uint32_t word, uint32_t value, bool bAlpha)
{
    return bAlpha ? (word & 0x00FFFFFFu) | ((value & 0xFFu) << 24) : (word & 0xFF000000u) | (value & 0x00FFFFFFu);
}

} // namespace

void K3DMeshEditorObject::SetSelectedColor(uint32_t color, K3DMeshEditorInterface *pInterface)
{
    WriteSelectedColors(writeColor, color, pInterface);
}

void K3DMeshEditorObject::SetSelectedColor2(uint32_t color, K3DMeshEditorInterface *pInterface)
{
    WriteSelectedColors(writeColor2, color, pInterface);
}

void K3DMeshEditorObject::SetSelectedAlpha(uint32_t alpha, K3DMeshEditorInterface *pInterface)
{
    WriteSelectedColors(writeAlpha, alpha, pInterface);
}

void K3DMeshEditorObject::SetSelectedAlpha2(uint32_t alpha, K3DMeshEditorInterface *pInterface)
{
    WriteSelectedColors(writeAlpha2, alpha, pInterface);
}

void K3DMeshEditorObject::WriteSelectedColors(int what, uint32_t value, K3DMeshEditorInterface *pInterface)
{
    PruneSelection();
    const bool bSecond = what == writeColor2 || what == writeAlpha2;
    const bool bAlpha = what == writeAlpha || what == writeAlpha2;
    for (uint32_t i = 0; i < m_setTargetPoints.GetLength(); ++i)
    {
        const SelectPoint &s = m_setTargetPoints[i];
        if (!Inside(s))
            continue;
        // Both words are read and written back because the setter takes the pair; only the chosen
        // one differs.
        Patch::ColorPair c = s.patch->GetColors(s.index);
        (bSecond ? c.color2 : c.color) = WriteColorWord(bSecond ? c.color2 : c.color, value, bAlpha);
        s.patch->SetColors(s.index, c.color, c.color2);
        s.patch->SetModified();
    }
    SetModified();
    Notify(pInterface, m_setTargetPoints);
}

void K3DMeshEditorObject::SetSelectedWeight(float weight, uint32_t layer)
{
    PruneSelection();
    // A layer the model does not have is ignored without marking anything as modified.
    if (layer >= GetWeightLayerCount())
        return;
    for (uint32_t i = 0; i < m_setTargetPoints.GetLength(); ++i)
    {
        const SelectPoint &s = m_setTargetPoints[i];
        if (!Inside(s))
            continue;
        s.patch->SetWeight(s.index, layer, weight);
        s.patch->SetModified();
    }
    SetModified();
}

// Averages each channel separately over the target points and truncates: 10 and 13 give 23 / 2 =
// 11. The output needs three bytes for a colour, lowest byte of the word first, but only one for
// alpha. With no target points it returns false and leaves the output alone.
bool K3DMeshEditorObject::AverageSelectedColors(uint8_t *pOut, bool bSecond, bool bAlpha)
{
    PruneSelection();
    const uint32_t n = m_setTargetPoints.GetLength();
    if (n == 0)
        return false;
    // 64-bit sums cannot overflow, since a 32-bit count of points times 255 stays far below the
    // limit.
    uint64_t sums[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i)
    {
        const SelectPoint &s = m_setTargetPoints[i];
        const Patch::ColorPair c = s.patch->GetColors(s.index);
        const uint32_t word = bSecond ? c.color2 : c.color;
        for (int k = 0; k < 4; ++k)
            sums[k] += (word >> (8 * k)) & 0xFFu;
    }
    const auto limited = [n](uint64_t sum) { return (uint8_t)(sum / n > 255 ? 255 : sum / n); };
    if (bAlpha)
        pOut[0] = limited(sums[3]);
    else
        for (int k = 0; k < 3; ++k)
            pOut[k] = limited(sums[k]);
    return true;
}

bool K3DMeshEditorObject::GetSelectedColor(uint8_t out[3])
{
    return AverageSelectedColors(out, false, false);
}

bool K3DMeshEditorObject::GetSelectedColor2(uint8_t out[3])
{
    return AverageSelectedColors(out, true, false);
}

bool K3DMeshEditorObject::GetSelectedAlpha(uint8_t &out)
{
    return AverageSelectedColors(&out, false, true);
}

bool K3DMeshEditorObject::GetSelectedAlpha2(uint8_t &out)
{
    return AverageSelectedColors(&out, true, true);
}

// A plain mean over the target points; on false, out keeps its previous value.
bool K3DMeshEditorObject::GetSelectedWeight(uint32_t layer, float &out)
{
    PruneSelection();
    const uint32_t n = m_setTargetPoints.GetLength();
    if (n == 0 || layer >= GetWeightLayerCount())
        return false;
    float sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += m_setTargetPoints[i].patch->GetWeight(m_setTargetPoints[i].index, layer);
    out = sum / (float)n;
    return true;
}

// The first extra triangle using a point keeps it, and each further one gets a copy of its own. In
// a patch of 30 points, if extra triangles 1, 4 and 6 share point 20, triangle 4 is given point 30
// and triangle 6 point 31.
void K3DMeshEditorObject::SplitSharedExtraPoints(uint32_t)
{
    PruneSelection();
    for (uint32_t i = 0; i < m_setTargetPoints.GetLength(); ++i)
    {
        Patch *pPatch = m_setTargetPoints[i].patch;
        const uint32_t a = m_setTargetPoints[i].index;
        // Grid points are left alone even when extra triangles use them.
        if (a < pPatch->GetGridPointCount())
            continue;
        const int first = pPatch->FindExtraTriangle(a, 0);
        if (first < 0)
            continue;
        // A patch may carry fewer layers than the model (outside data not
        // yet brought to the model's layers): the copy holds the layers both
        // have.
        const uint32_t nLayers = GetWeightLayerCount() < pPatch->GetWeightLayerCount() ? GetWeightLayerCount()
                                                                                       : pPatch->GetWeightLayerCount();
        // Kept at one element or more so that data() points at real storage. The record only
        // borrows this pointer, so the vector has to live as long as the copying loop.
        std::vector<float> weights(nLayers != 0 ? nLayers : 1, 0.0f);
        PatchPointData data;
        data.weightCount = nLayers;
        data.weights = weights.data();
        bool bChanged = false;
        // Each search resumes after the triangle just handled, so triangles are visited once, in
        // ascending order.
        for (int k = pPatch->FindExtraTriangle(a, (uint32_t)first + 1); k >= 0;
             k = pPatch->FindExtraTriangle(a, (uint32_t)k + 1))
        {
            // Copies go at the end of the patch, so the indices already held by triangles and by
            // the selection keep their meaning.
            const uint32_t copy = pPatch->GetPointCount();
            // A failed insertion ends the split for this point only. Copies made before it stay,
            // and are still announced through bChanged.
            if (pPatch->InsertPoints(copy, 1) != 0)
                break;
            pPatch->GetPointData(data, a);
            pPatch->SetPointData(copy, data);
            // Every corner naming the point is redirected, so a triangle that uses it twice ends
            // up on one copy and not half on the original.
            for (uint32_t c = 0; c < 3; ++c)
                if (pPatch->m_extraTriangles[3 * (uint32_t)k + c] == a)
                    pPatch->m_extraTriangles[3 * (uint32_t)k + c] = copy;
            bChanged = true;
        }
        // The patch is told of the change once per point, after all of its triangles have been
        // redirected.
        if (bChanged)
        {
            pPatch->SetPositionsChanged();
            pPatch->SetFacesChanged();
        }
    }
    SetModified();
}

} // namespace KovaraGL
