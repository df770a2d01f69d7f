// K3DMeshEditor::Patch: insertion and removal of points, faces, extra
// triangles and weight layers with the renumbering of every point reference,
// the hard-edge list, and the copy of a rectangle of another patch.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_status.h"

namespace KovaraGL {

using nsl::GetU32;
using nsl::PutU32;

namespace {

// Makes room for n elements by the arrays' growth rule without changing the
// count, so that the insertions after it cannot fail part-way.
template <class T> bool Room(KSystem::KArray<T> &array, uint64_t n)
{
    // The array is resized to n and straight back, so its count is the old one on return; a count
    // beyond 32 bits is refused before the cast could cut it.
    const uint32_t nOld = array.GetLength();
    if (n > 0xFFFFFFFFu || array.Resize((uint32_t)n) != 0)
        return false;
    array.Resize(nOld);
    return true;
}

} // namespace

// Renumbers the hard edges, degenerate members, seam entries and extra-triangle corners after
// points were put in at index. A reference equal to index moves too, since its point now stands
// count places higher: with index 5 and count 2, 4 stays 4 and 5 becomes 7. It must run exactly
// once per insertion, as a second pass would shift the same references again.
void K3DMeshEditor::Patch::ShiftReferences(uint32_t index, uint32_t count)
{
    for (uint32_t i = 0; i < m_edges.GetLength(); ++i)
    {
        if (m_edges[i].lower >= index)
            m_edges[i].lower += count;
        if (m_edges[i].higher >= index)
            m_edges[i].higher += count;
    }
    m_degenerateSets.ShiftMembers(index, 0xFFFFFFFFu, (int32_t)count);
    if (m_pSeams != nullptr)
        m_pSeams->ShiftPatchPoints(this, index, 0xFFFFFFFFu, (int32_t)count);
    for (uint32_t i = 0; i < m_extraTriangles.GetLength(); ++i)
        if (m_extraTriangles[i] >= index)
            m_extraTriangles[i] += count;
}

// Opens count slots in the per-point arrays and in every weight layer, then renumbers the
// references. An index past the end appends. The grid size and the face arrays are left alone, so
// a caller that inserts grid points has to bring those in step itself.
int K3DMeshEditor::Patch::InsertPoints(uint32_t index, uint32_t count)
{
    const uint32_t nPoints = GetPointCount();
    if (index > nPoints)
        index = nPoints;
    if (count == 0)
        return KSystem::statusSuccess;
    // The sums are formed in 64 bits so that a total beyond 32 bits is seen and refused instead of
    // wrapping; the weight array, P × L values long, reaches the limit first when there are
    // several layers.
    const uint64_t nNew = (uint64_t)nPoints + count;
    if (nNew > 0xFFFFFFFFu || nNew * m_nWeightLayers > 0xFFFFFFFFu)
        return KSystem::statusFailed;
    // All reservations come before the first insertion. A failure at this point returns with every
    // count as it was, which is how the patch stays unchanged when memory runs out.
    if (!Room(m_positions, nNew) || !Room(m_normals, nNew) || !Room(m_uvs, nNew) || !Room(m_colors, nNew) ||
        !Room(m_degenerateMap, nNew) || !Room(m_weights, nNew * m_nWeightLayers))
        return KSystem::statusFailed;
    m_positions.InsertSlots(index, count);
    m_normals.InsertSlots(index, count);
    m_uvs.InsertSlots(index, count);
    m_colors.InsertSlots(index, count);
    m_degenerateMap.InsertSlots(index, count);
    // New points start opaque white, with a second colour of 0.
    for (uint32_t i = 0; i < count; ++i)
        m_colors[index + i] = ColorPair{0xFFFFFFFFu, 0};
    // Ascending order matters: when layer k is reached, the layers below it already have the new
    // length, so it starts at k × nNew. With 4 points, 2 layers and one point inserted at 2, the
    // slots open at 2 and then at 2 + 5 = 7.
    for (uint32_t k = 0; k < m_nWeightLayers; ++k)
        m_weights.InsertSlots(index + k * (uint32_t)nNew, count);
    ShiftReferences(index, count);
    MarkAll();
    return KSystem::statusSuccess;
}

// Drops the edges with an end in the removed range and lowers the ends above it, packing the kept
// ones in place in their old order. Removing points 3 and 4 turns edge (1, 6) into (1, 4) and
// drops (2, 4). The lower end stays first, because ends on both sides of the gap keep their order.
void K3DMeshEditor::Patch::RemoveEdgesInRange(uint32_t index, uint32_t count)
{
    // The end is held in 64 bits so that index + count cannot wrap.
    const uint64_t e = (uint64_t)index + count;
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < m_edges.GetLength(); ++i)
    {
        Edge edge = m_edges[i];
        if ((edge.lower >= index && edge.lower < e) || (edge.higher >= index && edge.higher < e))
            continue;
        if (edge.lower >= e)
            edge.lower -= count;
        if (edge.higher >= e)
            edge.higher -= count;
        m_edges[nKept++] = edge;
    }
    m_edges.Resize(nKept);
}

// Removes the points' data first, then drops or renumbers what refers to them. The column and line
// counts are not changed here. Dropping an extra triangle finds its face entry through them, so
// they must still match the face arrays while this runs.
void K3DMeshEditor::Patch::RemovePoints(uint32_t index, uint32_t count)
{
    const uint32_t nPoints = GetPointCount();
    const uint64_t e = (uint64_t)index + count;
    if (index < nPoints && count != 0)
    {
        // The count is clipped to the points that exist, so a range reaching past the end removes
        // just the tail.
        const uint32_t n = (uint32_t)((e < nPoints ? e : nPoints) - index);
        m_positions.RemoveBetween(index, n);
        m_normals.RemoveBetween(index, n);
        m_uvs.RemoveBetween(index, n);
        m_colors.RemoveBetween(index, n);
        m_degenerateMap.RemoveBetween(index, n);
        // The layers go from last to first, so the offsets of those still to be done keep the old
        // stride. With 5 points and 2 layers, removing point 2 takes out value 7 and then value 2.
        for (uint32_t k = m_nWeightLayers; k-- > 0;)
            m_weights.RemoveBetween(index + k * nPoints, n);
    }
    RemoveEdgesInRange(index, count);
    m_degenerateSets.RemoveMembersInRange(index, count);
    if (m_pSeams != nullptr)
        m_pSeams->RemovePatchPoints(this, index, count);
    // Extra triangles that lose a corner go with their faces.
    for (uint32_t k = GetExtraTriangleCount(); k-- > 0;)
    {
        bool bDropped = false;
        for (int i = 0; i < 3; ++i)
        {
            const uint32_t corner = m_extraTriangles[3 * k + i];
            if (corner >= index && corner < e)
                bDropped = true;
        }
        if (bDropped)
        {
            RemoveExtraTriangle(k);
            continue;
        }
        for (int i = 0; i < 3; ++i)
            if (m_extraTriangles[3 * k + i] >= e)
                m_extraTriangles[3 * k + i] -= count;
    }
    MarkAll();
}

// Inserts entries in the three face arrays together, taking back the earlier insertions when a
// later one fails so that the arrays stay parallel. The new faces are front faces (byte 1), unlike
// the holes that growing through a setter gives.
int K3DMeshEditor::Patch::InsertFaces(uint32_t index, uint32_t count)
{
    if (count == 0)
        return KSystem::statusSuccess;
    if (m_faceNormals.InsertSlots(index, count) != 0)
        return KSystem::statusFailed;
    if (m_faceShift.InsertSlots(index, count) != 0)
    {
        m_faceNormals.RemoveBetween(index, count);
        return KSystem::statusFailed;
    }
    if (m_faceMap.InsertSlots(index, count) != 0)
    {
        m_faceNormals.RemoveBetween(index, count);
        m_faceShift.RemoveBetween(index, count);
        return KSystem::statusFailed;
    }
    // For an index past the end, the new entries are the last count ones: 6 faces, index 9 and
    // count 2 give a length of 8 and a start at 6.
    const uint32_t at = index < m_faceMap.GetLength() - count ? index : m_faceMap.GetLength() - count;
    for (uint32_t i = 0; i < count; ++i)
        m_faceMap[at + i] = 1;
    MarkAll();
    return KSystem::statusSuccess;
}

void K3DMeshEditor::Patch::RemoveFaces(uint32_t index, uint32_t count)
{
    m_faceNormals.RemoveBetween(index, count);
    m_faceMap.RemoveBetween(index, count);
    m_faceShift.RemoveBetween(index, count);
    MarkAll();
}

// The index counts from the first extra point, not from the start of the arrays, and one past the
// last extra point appends.
int K3DMeshEditor::Patch::InsertExtraPoints(uint32_t index, const K3DFloatVector *pPositions, uint32_t count)
{
    const uint32_t nGrid = GetGridPointCount();
    // Guards the unsigned subtraction while the patch holds fewer points than its grid.
    const uint32_t nExtra = GetPointCount() > nGrid ? GetPointCount() - nGrid : 0;
    if (index > nExtra)
        index = nExtra;
    if (InsertPoints(nGrid + index, count) != 0)
        return KSystem::statusFailed;
    // Without positions the new points keep the origin InsertPoints gives.
    for (uint32_t i = 0; pPositions != nullptr && i < count; ++i)
        m_positions[nGrid + index + i] = pPositions[i];
    MarkAll();
    return KSystem::statusSuccess;
}

// Places the corners and the face entry at the same rank k, which is what ties a triangle to its
// face data: on a grid of 12 points, triangle 2 has corners 6 to 8 and face 14. The corners are
// stored as given, so the caller must pass existing point indices.
int K3DMeshEditor::Patch::InsertExtraTriangle(uint32_t index, uint8_t faceByte, const uint32_t corners[3])
{
    const uint32_t nTriangles = GetExtraTriangleCount();
    const uint32_t k = index < nTriangles ? index : nTriangles;
    const uint32_t face = GetGridPointCount() + k;
    // The grid's face entries must all stand before the triangles.
    if (face > 0 && !EnsureFace(face - 1))
        return KSystem::statusFailed;
    if (m_extraTriangles.InsertSlots(3 * k, 3) != 0)
        return KSystem::statusFailed;
    if (InsertFaces(face, 1) != 0)
    {
        m_extraTriangles.RemoveBetween(3 * k, 3);
        return KSystem::statusFailed;
    }
    // InsertFaces has just set this byte to 1, so the requested value has to be written after it.
    m_faceMap[face] = faceByte;
    for (int i = 0; i < 3; ++i)
        m_extraTriangles[3 * k + i] = corners[i];
    return KSystem::statusSuccess;
}

// Takes out the face entry and the three corners together, so that later triangles keep their own
// face data as they move down one rank.
void K3DMeshEditor::Patch::RemoveExtraTriangle(uint32_t index)
{
    if (index >= GetExtraTriangleCount())
        return;
    const uint32_t face = GetGridPointCount() + index;
    m_faceNormals.RemoveBetween(face, 1);
    m_faceMap.RemoveBetween(face, 1);
    m_faceShift.RemoveBetween(face, 1);
    m_extraTriangles.RemoveBetween(3 * index, 3);
}

// Finds the first triangle from start on that uses the point, or gives −1. Passing the last result
// plus one continues the search.
int K3DMeshEditor::Patch::FindExtraTriangle(uint32_t point, uint32_t start) const
{
    for (uint32_t k = start; k < GetExtraTriangleCount(); ++k)
        for (int i = 0; i < 3; ++i)
            if (m_extraTriangles[3 * k + i] == point)
                return (int)k;
    return -1;
}

// Layers lie one after another, so new ones form a single block of count × P values at p × P. With
// 4 points, one layer inserted at 1 takes values 4 to 7, and the old layer 1 becomes layer 2. The
// layer count changes only once the values are in place.
int K3DMeshEditor::Patch::InsertWeightLayers(uint32_t index, uint32_t count)
{
    const uint32_t nPoints = GetPointCount();
    const uint32_t p = index < m_nWeightLayers ? index : m_nWeightLayers;
    const uint64_t nValues = (uint64_t)count * nPoints;
    if (nValues + m_weights.GetLength() > 0xFFFFFFFFu)
        return KSystem::statusFailed;
    if (m_weights.InsertSlots(p * nPoints, (uint32_t)nValues) != 0)
        return KSystem::statusFailed;
    m_nWeightLayers += count;
    return KSystem::statusSuccess;
}

void K3DMeshEditor::Patch::RemoveWeightLayers(uint32_t index, uint32_t count)
{
    if (index >= m_nWeightLayers)
        return;
    // Comparing with the remaining layers avoids the sum index + count, which could wrap.
    if (count > m_nWeightLayers - index)
        count = m_nWeightLayers - index;
    const uint32_t nPoints = GetPointCount();
    m_weights.RemoveBetween(index * nPoints, count * nPoints);
    m_nWeightLayers -= count;
}

void K3DMeshEditor::Patch::SwapWeightLayers(uint32_t a, uint32_t b)
{
    if (a >= m_nWeightLayers || b >= m_nWeightLayers || a == b)
        return;
    const uint32_t nPoints = GetPointCount();
    for (uint32_t i = 0; i < nPoints; ++i)
        m_weights.Swap(a * nPoints + i, b * nPoints + i);
}

// Moves edge ends within the half-open range lo to hi. The ends are tested separately, so an edge
// with only one end inside has just that end moved.
void K3DMeshEditor::Patch::ShiftEdges(uint32_t lo, uint32_t hi, int32_t delta)
{
    for (uint32_t i = 0; i < m_edges.GetLength(); ++i)
    {
        Edge &edge = m_edges[i];
        if (edge.lower >= lo && edge.lower < hi)
            edge.lower += (uint32_t)delta;
        if (edge.higher >= lo && edge.higher < hi)
            edge.higher += (uint32_t)delta;
    }
}

// Stores 8 bytes per edge, the lower index first, each as a 32-bit value; ReadEdges expects the
// same layout.
void K3DMeshEditor::Patch::WriteEdges(KSystem::KArray<uint8_t> &buffer) const
{
    const uint32_t n = m_edges.GetLength();
    if (buffer.Resize(8 * n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
    {
        PutU32(buffer.GetBuffer() + 8 * i, m_edges[i].lower);
        PutU32(buffer.GetBuffer() + 8 * i + 4, m_edges[i].higher);
    }
}

// Replaces the edge list. Trailing bytes that do not fill a pair are ignored, so 20 bytes give 2
// edges. The indices are taken as stored, with no comparison against the point count here.
void K3DMeshEditor::Patch::ReadEdges(const uint8_t *pBytes, uint32_t nBytes)
{
    const uint32_t n = nBytes / 8;
    if (m_edges.Resize(n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
        m_edges[i] = Edge{GetU32(pBytes + 8 * i), GetU32(pBytes + 8 * i + 4)};
}

// Orders by the lower index and then the higher one, so (2, 9) comes before (3, 4). Comparing
// avoids the wrap that subtracting unsigned values would bring.
int K3DMeshEditor::Patch::CompareEdges(const Edge &a, const Edge &b)
{
    if (a.lower != b.lower)
        return a.lower < b.lower ? -1 : 1;
    if (a.higher != b.higher)
        return a.higher < b.higher ? -1 : 1;
    return 0;
}

// The rectangle lands with its corner at point 0 of this patch. Its width should not exceed this
// patch's column count, or the end of one row would share points with the start of the next.
void K3DMeshEditor::Patch::CopyRegion(const Patch &source, const Rect &rect)
{
    // Only layers that both patches have are copied.
    const uint32_t nLayers = source.m_nWeightLayers < m_nWeightLayers ? source.m_nWeightLayers : m_nWeightLayers;
    for (uint32_t r = 0; r < rect.height; ++r)
    {
        for (uint32_t q = 0; q < rect.width; ++q)
        {
            const uint32_t from = source.PointIndex(rect.x + q, rect.y + r);
            const uint32_t to = q + r * m_nColumns;
            // Growing goes through every per-point array and layer at once.
            if (!EnsurePoint(to))
                return;
            m_positions[to] = source.GetPosition(from);
            m_normals[to] = source.GetNormal(from);
            m_uvs[to] = source.GetUV(from);
            m_colors[to] = source.GetColors(from);
            SetFaceNormal(to, source.GetFaceNormal(from));
            SetFaceByte(to, source.GetFaceByte(from));
            // The stride is read afresh for each point because EnsurePoint may have raised the
            // point count, which moves the start of the layers above the first.
            for (uint32_t k = 0; k < nLayers; ++k)
                m_weights[to + k * GetPointCount()] = source.GetWeight(from, k);
            // Marking inside the loop keeps the change bytes right even when a later point cannot
            // be grown and the copy stops early.
            MarkAll();
        }
    }
    KSystem::KArray<uint32_t> inside;
    for (uint32_t s = 0; s < source.m_degenerateSets.GetSetCount(); ++s)
    {
        DegenerateSet entry;
        const uint32_t *pMembers = source.m_degenerateSets.GetSet(entry, s);
        inside.Resize(0);
        for (uint32_t i = 0; pMembers != nullptr && i < entry.count; ++i)
        {
            uint32_t column, line;
            source.PointPosition(pMembers[i], column, line);
            // Extra points are left out, as they have no grid place. The lower bounds are tested
            // before the subtractions, which therefore cannot wrap. For a rectangle at (2, 1) of 3
            // × 2 and 3 columns here, source point (4, 2) becomes 2 + 1 × 3 = 5.
            if (pMembers[i] < source.GetGridPointCount() && column >= rect.x && column - rect.x < rect.width &&
                line >= rect.y && line - rect.y < rect.height)
                inside.Add((column - rect.x) + (line - rect.y) * m_nColumns);
        }
        // A set of which only one point lies inside welds nothing here, so it is not made.
        if (inside.GetLength() > 1)
            MakeDegenerateSet(entry.flags, inside.GetBuffer(), inside.GetLength());
    }
}

} // namespace KovaraGL
