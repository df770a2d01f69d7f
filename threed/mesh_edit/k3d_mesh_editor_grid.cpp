// K3DMeshEditor::Patch: grid edits by whole lines and columns.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <vector>

namespace KovaraGL {

namespace {

// The factor of a ratio in 256ths, truncated; a ratio outside [0, 1] (which
// callers do not pass) stays within what the channel arithmetic takes.
uint32_t Factor256(float t)
{
    // Truncation makes 0.5 into 128 and 0.3 into 76 (from 76.8).
    const float f = t * 256.0f;
    // Written as a negated comparison so that NaN also ends up here; converting it to an integer
    // would be undefined.
    if (!(f > 0))
        return 0;
    // At this limit a channel product is at most 255 * 65536, which still fits in 32 bits.
    return f > 65536.0f ? 65536u : (uint32_t)f;
}

// Mixes the four 8-bit channels separately. Both products are truncated, so a mix can come out
// slightly low: 255 and 255 at 128 each give 127 + 127 = 254. A factor of 256 with the other at 0
// returns the colour exactly.
uint32_t MixColor(uint32_t a, uint32_t b, uint32_t m1, uint32_t m2)
{
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        uint32_t c = ((((a >> shift) & 0xFF) * m1) >> 8) + ((((b >> shift) & 0xFF) * m2) >> 8);
        // A sum above 255 would spill into the next channel when shifted back.
        if (c > 255)
            c = 255;
        result |= c << shift;
    }
    return result;
}

} // namespace

// t is the share of b: at 0.25 the point gets three quarters of a and one quarter of b. Colours go
// through 256ths, the other values stay in floating point.
void K3DMeshEditor::Patch::InterpolateGridPoint(uint32_t n, uint32_t a, uint32_t b, float t)
{
    const float s = 1 - t;
    const K3DFloatVector pa = GetPosition(a), pb = GetPosition(b);
    SetPosition(n, K3DFloatVector(pa.x * s + pb.x * t, pa.y * s + pb.y * t, pa.z * s + pb.z * t));
    const UV ua = GetUV(a), ub = GetUV(b);
    SetUV(n, ua.u * s + ub.u * t, ua.v * s + ub.v * t);
    const ColorPair ca = GetColors(a), cb = GetColors(b);
    const uint32_t m1 = Factor256(s), m2 = Factor256(t);
    SetColors(n, MixColor(ca.color, cb.color, m1, m2), MixColor(ca.color2, cb.color2, m1, m2));
    for (uint32_t k = 0; k < m_nWeightLayers; ++k)
        SetWeight(n, k, GetWeight(a, k) * s + GetWeight(b, k) * t);
}

// Two points without a set both have value 0, which must not count as shared.
bool K3DMeshEditor::Patch::ShareSet(uint32_t a, uint32_t b) const
{
    const uint32_t v = GetDegenerateValue(a);
    return v != 0 && v == GetDegenerateValue(b);
}

// Extends a weld over a newly inserted point when its neighbours on both sides are in one set. A
// point that already has a set is left alone.
void K3DMeshEditor::Patch::JoinBetween(uint32_t point, uint32_t a, uint32_t b)
{
    if (GetDegenerateValue(point) != 0 || !ShareSet(a, b))
        return;
    DegenerateSet entry;
    const uint32_t *pMembers = GetDegenerateSet(entry, a);
    if (pMembers == nullptr)
        return;
    // MakeDegenerateSet dissolves the set first, so its members are copied.
    std::vector<uint32_t> points(pMembers, pMembers + entry.count);
    points.push_back(point);
    // entry is a copy, so its flags are still at hand after the old set has been dissolved.
    MakeDegenerateSet(entry.flags, points.data(), (uint32_t)points.size());
}

void K3DMeshEditor::Patch::JoinEnds(uint32_t a1, uint32_t a2, uint32_t b1, uint32_t b2, uint32_t p1, uint32_t p2)
{
    // Ends already joined (one point when the grid is one wide) stay as
    // they are: listing a set twice would repeat its members.
    if (!ShareSet(a1, a2) || !ShareSet(b1, b2) || p1 == p2 || ShareSet(p1, p2))
        return;
    std::vector<uint32_t> points;
    uint32_t flags = 0;
    // Each end brings its whole set, or just itself if it has none, and the flags are combined.
    // Joining the two ends alone would release their other partners, because MakeDegenerateSet
    // dissolves the old sets.
    for (uint32_t p : {p1, p2})
    {
        DegenerateSet entry;
        const uint32_t *pMembers = GetDegenerateSet(entry, p);
        if (pMembers != nullptr && entry.count != 0)
        {
            points.insert(points.end(), pMembers, pMembers + entry.count);
            flags |= entry.flags;
        }
        else
            points.push_back(p);
    }
    MakeDegenerateSet(flags, points.data(), (uint32_t)points.size());
}

void K3DMeshEditor::Patch::SetSize(uint32_t columns, uint32_t lines)
{
    // Multiplied in 64 bits: 65536 by 65536 would otherwise wrap to 0 and pass the check.
    const uint64_t nGrid = (uint64_t)columns * lines;
    if (nGrid > 0xFFFFFFFFu)
        return;
    const uint32_t nOld = GetGridPointCount();
    // Only the old grid goes. Points and faces behind it remain, and inserting the new grid at 0
    // keeps them behind it.
    RemovePoints(0, nOld);
    RemoveFaces(0, nOld);
    m_nColumns = columns;
    m_nLines = lines;
    InsertPoints(0, (uint32_t)nGrid);
    InsertFaces(0, (uint32_t)nGrid);
}

void K3DMeshEditor::Patch::InsertLine(uint32_t line, float t)
{
    const uint32_t W = m_nColumns;
    if (W == 0 || line > m_nLines)
        return;
    if (InsertPoints(line * W, W) != 0)
        return;
    // Points and faces must grow together, so the points are taken out again if the faces find no
    // room.
    if (InsertFaces(line * W, W) != 0)
    {
        RemovePoints(line * W, W);
        return;
    }
    const uint32_t nOld = m_nLines++;
    // The first line has no neighbours to interpolate between.
    if (nOld == 0)
        return;
    const uint32_t H = m_nLines;
    const uint32_t prev = line == 0 ? H - 1 : line - 1;
    const uint32_t next = line + 1 < H ? line + 1 : 0;
    for (uint32_t c = 0; c < W; ++c)
        InterpolateGridPoint(PointIndex(c, line), PointIndex(c, prev), PointIndex(c, next), t);
    uint32_t e = line + 1;
    if (line + 2 >= H && line > 0)
        e = line - 1;
    if (e < H)
        for (uint32_t c = 0; c < W; ++c)
            SetFaceByte(PointIndex(c, line), GetFaceByte(PointIndex(c, e)));
    // With two lines both neighbours are the same line, and there is nothing in between to weld.
    if (line != prev && line != next && prev != next)
        for (uint32_t c = 0; c < W; ++c)
            JoinBetween(PointIndex(c, line), PointIndex(c, prev), PointIndex(c, next));
    // If the first and last columns are welded on both neighbouring lines, the new line's ends are
    // welded too, so a closed patch stays closed.
    JoinEnds(PointIndex(0, prev), PointIndex(W - 1, prev), PointIndex(0, next), PointIndex(W - 1, next),
             PointIndex(0, line), PointIndex(W - 1, line));
}

void K3DMeshEditor::Patch::InsertColumn(uint32_t column, float t)
{
    const uint32_t H = m_nLines;
    if (H == 0 || column > m_nColumns)
        return;
    const uint32_t W0 = m_nColumns;
    // All the room first, so that no line is left without its point.
    if (InsertPoints(GetPointCount(), H) != 0 || InsertFaces(m_faceMap.GetLength(), H) != 0)
        return;
    // The trial points and faces at the end have shown that there is room; they go before the real
    // ones are placed line by line.
    RemovePoints(GetPointCount() - H, H);
    RemoveFaces(m_faceMap.GetLength() - H, H);
    // Runs from the last line up, so that positions based on the old width still hold for the
    // lines not yet done. With W0 = 3, column = 1 and H = 2 it inserts at 4, then at 1.
    for (uint32_t l = H; l-- > 0;)
    {
        InsertPoints(column + l * W0, 1);
        InsertFaces(column + l * W0, 1);
    }
    m_nColumns = W0 + 1;
    if (W0 == 0)
        return;
    const uint32_t W = m_nColumns;
    const uint32_t prev = column == 0 ? W - 1 : column - 1;
    const uint32_t next = column + 1 < W ? column + 1 : 0;
    for (uint32_t l = 0; l < H; ++l)
        InterpolateGridPoint(PointIndex(column, l), PointIndex(prev, l), PointIndex(next, l), t);
    // Same choice as in InsertLine, by column: the one after, or the one before for the last two
    // positions.
    uint32_t d = column + 1;
    if (column + 2 >= W && column > 0)
        d = column - 1;
    if (d < W)
        for (uint32_t l = 0; l < H; ++l)
            SetFaceByte(PointIndex(column, l), GetFaceByte(PointIndex(d, l)));
    if (column != prev && column != next && prev != next)
        for (uint32_t l = 0; l < H; ++l)
            JoinBetween(PointIndex(column, l), PointIndex(prev, l), PointIndex(next, l));
    JoinEnds(PointIndex(prev, 0), PointIndex(prev, H - 1), PointIndex(next, 0), PointIndex(next, H - 1),
             PointIndex(column, 0), PointIndex(column, H - 1));
}

void K3DMeshEditor::Patch::RemoveLine(uint32_t line)
{
    const uint32_t W = m_nColumns;
    // The last remaining line cannot be removed.
    if (W == 0 || m_nLines <= 1 || line >= m_nLines)
        return;
    // The points go while the grid still counts the line, so that extra
    // triangles on them leave with their faces behind the grid.
    RemovePoints(line * W, W);
    RemoveFaces(line * W, W);
    --m_nLines;
    // Sets that lost members with the line may be down to one point or none.
    RemoveSmallDegenerateSets();
}

void K3DMeshEditor::Patch::RemoveColumn(uint32_t column)
{
    const uint32_t H = m_nLines, W0 = m_nColumns;
    if (H == 0 || W0 <= 1 || column >= W0)
        return;
    // The column's faces first and the grid narrowed, so that an extra
    // triangle dropped with a point takes its own face behind the new grid.
    for (uint32_t l = H; l-- > 0;)
        RemoveFaces(column + l * W0, 1);
    m_nColumns = W0 - 1;
    // The points are still laid out in the old width, hence W0 and the descending order. With W0 =
    // 4, column = 1 and H = 2, points 5 and 1 go.
    for (uint32_t l = H; l-- > 0;)
        RemovePoints(column + l * W0, 1);
    RemoveSmallDegenerateSets();
}

void K3DMeshEditor::Patch::SwapLine(uint32_t line1, uint32_t line2)
{
    const uint32_t W = m_nColumns;
    if (line1 == line2 || line1 >= m_nLines || line2 >= m_nLines)
        return;
    const uint32_t lo = line1 < line2 ? line1 : line2, hi = line1 < line2 ? line2 : line1;
    // Each side has its own weight buffer, because both points are read before either is written.
    std::vector<float> wa(m_nWeightLayers), wb(m_nWeightLayers);
    PatchPointData a, b;
    a.weightCount = b.weightCount = m_nWeightLayers;
    a.weights = wa.data();
    b.weights = wb.data();
    for (uint32_t c = 0; c < W; ++c)
    {
        const uint32_t p = PointIndex(c, lo), q = PointIndex(c, hi);
        GetPointData(a, p);
        GetPointData(b, q);
        SetPointData(p, b);
        SetPointData(q, a);
        const uint32_t f = PointIndex(c, lo), g = PointIndex(c, hi - 1);
        const uint8_t nByte = GetFaceByte(f), nShift = GetFaceShift(f);
        SetFaceByte(f, GetFaceByte(g));
        SetFaceShift(f, GetFaceShift(g));
        SetFaceByte(g, nByte);
        SetFaceShift(g, nShift);
        // The map values move here and the member lists after the loop. Both are needed, or sets
        // and map would disagree and ValidateDegenerateSets would fail.
        const uint32_t v = GetDegenerateValue(p);
        SetDegenerateValue(p, GetDegenerateValue(q));
        SetDegenerateValue(q, v);
    }
    m_degenerateSets.SwapMemberRanges(lo * W, hi * W, W);
    // Seams name points by index, so they have to follow the swap as well. A patch may have no
    // seam list.
    if (m_pSeams != nullptr)
        m_pSeams->SwapPatchPointRanges(this, lo * W, hi * W, W);
    MarkAll();
}

} // namespace KovaraGL
