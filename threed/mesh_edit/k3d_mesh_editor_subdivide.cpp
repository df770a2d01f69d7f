// Subdivision of a patch model: finer grids with blended points, degenerate
// sets carried over and seams rebuilt between new border points.
#include "threed/mesh_edit/k3d_mesh_editor_subdivide.h"

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

using Patch = K3DMeshEditor::Patch;
using PatchPointData = K3DMeshEditor::PatchPointData;

// A division of 0 counts as 1, which leaves that direction as it is, and anything above
// maxDivision is cut down to it.
uint32_t ClampDivision(uint32_t d)
{
    return d < 1 ? 1 : (d > K3DMeshEditor::maxDivision ? K3DMeshEditor::maxDivision : d);
}

// A point record with room for the patch's weights.
struct PointRecord
{
    // Owns the storage that data.weights points into, so it must live as long as data is in use. A
    // copied record would still point into the first record's vector, which is why copying is
    // deleted. With no layers the pointer is null.
    std::vector<float> weights;
    PatchPointData data;
    explicit PointRecord(uint32_t layers) : weights(layers)
    {
        data.weightCount = layers;
        data.weights = weights.empty() ? nullptr : weights.data();
    }
    PointRecord(const PointRecord &) = delete;
    PointRecord &operator=(const PointRecord &) = delete;
};

uint32_t MapValue(const Patch &patch, uint32_t column, uint32_t line)
{
    return patch.GetDegenerateValue(patch.PointIndex(column, line));
}

// The mapping of a new line (or column) onto the source's.
struct Mapping
{
    // g is the source index at or before the new one and v the fraction of the way from g to next.
    // On an open grid next and previous stop at the ends, so next == g or previous == g means
    // there is no edge on that side.
    uint32_t g, next, previous;
    double v;
    bool onSource;
};

// Open grids match end to end, so both counts drop by one (a = 1); closed grids have an extra span
// from the last index back to 0. Open, n = 3 and nNew = 5: j = 3 gives g = 2 * 3 / 4 = 1, v = 0.5,
// next = 2. Closed, n = 4 and nNew = 8: j = 7 gives g = 3, v = 0.5, next = 0. The integer product
// is taken in 64 bits so that it cannot overflow.
Mapping MapIndex(uint32_t j, uint32_t n, uint32_t nNew, bool wraps)
{
    const uint32_t a = !wraps && nNew >= 2 ? 1 : 0;
    Mapping m;
    m.g = (uint32_t)(((uint64_t)(n - a) * j) / (nNew - a));
    m.v = (double)j * (n - a) / (nNew - a) - m.g;
    m.onSource = m.v < 1e-7;
    if (wraps)
    {
        m.next = (m.g + 1) % n;
        m.previous = (m.g + n - 1) % n;
    }
    else
    {
        m.next = m.g + 1 < n - 1 ? m.g + 1 : n - 1;
        m.previous = m.g > 0 ? m.g - 1 : 0;
    }
    return m;
}

// The set index + 1 of a new empty set with the flags of set F.
uint32_t NewSet(Patch &patch, uint32_t F)
{
    const int set = patch.m_degenerateSets.AddEmptySet(patch.m_degenerateSets.GetSetFlags(F - 1));
    return set < 0 ? 0 : (uint32_t)set + 1;
}

void JoinSet(Patch &patch, uint32_t point, uint32_t I)
{
    patch.m_degenerateMap[point] = I;
    patch.m_degenerateSets.AddMember(I - 1, point);
}

// The set chosen along a line or column: that of the previous point when it
// has one; else, when the far pair shares a set, the first point's (in the
// closing case) or a new one.
uint32_t ChooseSet(Patch &patch, uint32_t F, uint32_t N, bool hasPrevious, uint32_t previous, bool farPair,
                   bool closing, uint32_t first)
{
    if (hasPrevious && patch.m_degenerateMap[previous] != 0)
        return patch.m_degenerateMap[previous];
    if (!farPair)
        return 0;
    if (closing)
    {
        if (patch.m_degenerateMap[first] != 0)
            return patch.m_degenerateMap[first];
        // The first point was passed before this set existed, so it is added now. When first is N
        // itself it is left out, because the caller adds N and it would otherwise be entered
        // twice.
        const uint32_t I = NewSet(patch, F);
        if (I != 0 && first != N)
            JoinSet(patch, first, I);
        return I;
    }
    return NewSet(patch, F);
}

} // namespace

// An open direction has one span fewer than it has points, a closed one as many. Four columns
// divided by 2 give 2 * 3 + 1 = 7 when open and 4 * 2 = 8 when closed. A direction with at most
// one point, or a division of 1, keeps its count.
void K3DMeshEditor::SubdividedSize(const Patch &patch, uint32_t dh, uint32_t dv, uint32_t &columns, uint32_t &lines)
{
    dh = ClampDivision(dh);
    dv = ClampDivision(dv);
    const uint32_t C = patch.GetColumnCount(), L = patch.GetLineCount();
    const uint64_t c = C <= 1 || dh <= 1 ? C : (patch.IsClosed(0) ? (uint64_t)C * dh : (uint64_t)dh * (C - 1) + 1);
    const uint64_t l = L <= 1 || dv <= 1 ? L : (patch.IsClosed(1) ? (uint64_t)L * dv : (uint64_t)dv * (L - 1) + 1);
    // A result above 2^24 grid points falls back to the source size in both directions, and
    // SubdividePatch then makes a plain copy. Below the limit, the 32-bit products of the new size
    // cannot overflow.
    if (c * l > (uint64_t)1 << 24)
    {
        columns = C;
        lines = L;
        return;
    }
    columns = (uint32_t)c;
    lines = (uint32_t)l;
}

// Moves a towards b by t along a cubic curve whose end tangents lie in the planes of the two
// normals; a is both input and result. Data other than the position is interpolated by
// InterpolatePointData.
void K3DMeshEditor::BezierBlend(PatchPointData &a, const PatchPointData &b, double t)
{
    const K3DFloatVector diff = b.position - a.position;
    const double d = diff.Absolute();
    // Points this close give no usable direction to divide by, so the plain interpolation is
    // taken.
    if ((float)d < 1e-7f)
    {
        Patch::InterpolatePointData(a, b, (float)t);
        return;
    }
    const K3DFloatVector D = diff / (float)d;
    // The double cross product leaves the part of D perpendicular to n, scaled to unit length. If
    // n is parallel to D or zero, the result stays zero and the control point falls on its end
    // point.
    auto tangent = [&D](const K3DFloatVector &n) {
        K3DFloatVector side, r;
        D.ExteriorProduct(side, n);
        n.ExteriorProduct(r, side);
        if (r.Absolute() > 0)
            r.Normalize();
        return r;
    };
    // The control points sit a third of the distance from their ends. If both normals are
    // perpendicular to the edge, both tangents equal D and the curve is the straight line between
    // the points.
    const K3DFloatVector T0 = tangent(a.normal), T1 = tangent(b.normal);
    const float h = (float)d * 0.33333334f;
    // The end positions are copied first, because InterpolatePointData writes its result into a.
    const K3DFloatVector P0 = a.position, P3 = b.position;
    const K3DFloatVector P1(P0.x + T0.x * h, P0.y + T0.y * h, P0.z + T0.z * h);
    const K3DFloatVector P2(P3.x - T1.x * h, P3.y - T1.y * h, P3.z - T1.z * h);
    Patch::InterpolatePointData(a, b, (float)t);
    const double s = 1 - t;
    // The cubic Bernstein weights, which add up to 1: at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8.
    const double w[4] = {s * s * s, 3 * t * s * s, 3 * t * t * s, t * t * t};
    const K3DFloatVector *P[4] = {&P0, &P1, &P2, &P3};
    K3DFloatVector r;
    for (int i = 0; i < 4; ++i)
    {
        r.x += (float)(P[i]->x * w[i]);
        r.y += (float)(P[i]->y * w[i]);
        r.z += (float)(P[i]->z * w[i]);
    }
    a.position = r;
}

// Finds the grid edges of pPatch whose two ends are welded to the two ends of an edge in some
// patch. Each point looks only at its right and lower neighbours, so an edge is not also examined
// from its other end. Entries are keyed by the source point numbers, lower first.
void K3DMeshEditor::CollectSeamEdges(SeamEdgeMap &edges, Patch *pPatch) const
{
    const uint32_t C = pPatch->GetColumnCount(), L = pPatch->GetLineCount();
    KSystem::KArray<PatchPoint> G, H;
    for (uint32_t n = 0; n < C * L; ++n)
    {
        if (FindSeam(PatchPoint{pPatch, n}) < 0)
            continue;
        G.Resize(0);
        if (!CollectWeldedPoints(G, PatchPoint{pPatch, n}))
            continue;
        const uint32_t column = n % C, line = n / C;
        uint32_t candidates[2], nCandidates = 0;
        if (column + 1 < C || pPatch->IsClosed(0))
            candidates[nCandidates++] = (column + 1) % C + line * C;
        if (line + 1 < L || pPatch->IsClosed(1))
            candidates[nCandidates++] = column + ((line + 1) % L) * C;
        for (uint32_t i = 0; i < nCandidates; ++i)
        {
            const uint32_t m = candidates[i];
            H.Resize(0);
            if (!CollectWeldedPoints(H, PatchPoint{pPatch, m}))
                continue;
            // In a closed direction with two points, 0-1 and the wrapped 1-0 give the same key, so
            // an entry may already exist and is then extended.
            const KSystem::KTagPair key{n < m ? n : m, n < m ? m : n};
            SeamEdgeEntry *pEntry = edges.GetAt(key);
            // Each pair of one point welded to n and one welded to m is tried; it counts as a
            // partner edge when both lie in the same patch and are neighbours there. The entry is
            // made at the first such pair, so edges without a partner get none.
            for (uint32_t x = 0; x < G.GetLength(); ++x)
                for (uint32_t y = 0; y < H.GetLength(); ++y)
                {
                    Patch *Q = G[x].patch;
                    if (H[y].patch != Q || Q == nullptr || !Q->IsNeighbour(G[x].index, H[y].index))
                        continue;
                    if (pEntry == nullptr)
                    {
                        pEntry = new SeamEdgeEntry;
                        if (pEntry == nullptr)
                            return;
                        K3DPatchPointSet group;
                        for (uint32_t k = 0; k < G.GetLength(); ++k)
                            group.Insert(G[k]);
                        // The flags are taken from the points welded at n and are used later for
                        // all new points welded along this edge.
                        pEntry->flags = GetDegeneratedPointFlags(group);
                        if (edges.SetAt(key, pEntry) < 0)
                        {
                            delete pEntry;
                            return;
                        }
                    }
                    const PatchEdge edge = MakeEdge(Q, G[x].index, H[y].index);
                    pEntry->partners.Insert(edge);
                    // An edge is reversed when its numbers rise in the opposite sense. If n = 2, m
                    // = 3 and the partner points are 9 and 8, the lower end 2 meets the higher end
                    // 9, so parameters from the lower ends run in opposite directions.
                    if ((n < m) != (G[x].index < H[y].index))
                        pEntry->reversed.Insert(edge);
                }
        }
    }
}

// Fills seamPoints with the new points lying on seam edges, still named by source point numbers,
// so that patches can be matched after all of them are divided. Returns null on failure; otherwise
// the caller owns the patch until it is added to the editor.
K3DMeshEditor::Patch *K3DMeshEditor::SubdividePatch(uint32_t columns, uint32_t lines, SeamPointList &seamPoints,
                                                    const Patch &source, const SeamEdgeMap &edges, int32_t method)
{
    Patch *pNew = CreatePatch();
    if (pNew == nullptr)
        return nullptr;
    const uint32_t C = source.GetColumnCount(), L = source.GetLineCount();
    // An unchanged or empty grid is copied as it stands, and seamPoints receives nothing.
    if ((columns == C && lines == L) || C == 0 || L == 0)
    {
        pNew->CopyFrom(source);
        return pNew;
    }
    Patch &P = *pNew;
    const uint32_t nNew = columns * lines, nGrid = C * L;
    P.m_nColumns = columns;
    P.m_nLines = lines;
    // The grid has one face entry for each grid point, so both insertions use the same count.
    if (P.InsertPoints(0, nNew) != 0 || P.InsertFaces(0, nNew) != 0)
    {
        delete pNew;
        return nullptr;
    }
    P.m_flags = source.GetFlags();
    // The new patch reuses the source's set numbers, so the sets are copied before any map entry
    // refers to them; sets added later get numbers of their own.
    P.m_degenerateSets.Assign(source.m_degenerateSets);

    const uint32_t layers = P.GetWeightLayerCount();
    // Extra points with their records and map entries, then the extra
    // triangles.
    const uint32_t nExtra = source.GetPointCount() > nGrid ? source.GetPointCount() - nGrid : 0;
    // Extra points follow the grid, so source point nGrid + k becomes nNew + k, and its set number
    // is carried over unchanged.
    if (nExtra > 0)
    {
        std::vector<K3DFloatVector> positions(nExtra);
        for (uint32_t k = 0; k < nExtra; ++k)
            positions[k] = source.GetPosition(nGrid + k);
        P.InsertExtraPoints(0, positions.data(), nExtra);
        PointRecord record(layers);
        for (uint32_t k = 0; k < nExtra; ++k)
        {
            source.GetPointData(record.data, nGrid + k);
            P.SetPointData(nNew + k, record.data);
            P.m_degenerateMap[nNew + k] = source.GetDegenerateValue(nGrid + k);
        }
    }
    // A stored corner names a source point: extra points move behind the
    // new grid, grid points to the new point made on them.
    const uint32_t a = !source.IsClosed(1) && lines >= 2 ? 1 : 0, b = !source.IsClosed(0) && columns >= 2 ? 1 : 0;
    auto mapCorner = [&](uint32_t corner) -> uint32_t {
        if (corner >= nGrid)
            return corner - nGrid + nNew;
        const uint32_t c = corner % C, l = corner / C;
        const uint32_t k = C - b > 0 ? (uint32_t)((uint64_t)c * (columns - b) / (C - b)) : c;
        const uint32_t j = L - a > 0 ? (uint32_t)((uint64_t)l * (lines - a) / (L - a)) : l;
        return j * columns + k;
    };
    for (uint32_t k = 0; k < source.GetExtraTriangleCount(); ++k)
    {
        uint32_t corners[3];
        source.GetExtraTriangle(k, corners);
        for (uint32_t &c : corners)
            c = mapCorner(c);
        // The face bytes of the extra triangles are stored after those of the grid faces, hence
        // the offset nGrid.
        P.InsertExtraTriangle(k, source.GetFaceByte(nGrid + k), corners);
    }
    P.RebuildDegenerateSets();

    // A and B are the source points on line g, Cr and D those on the next line. The four records
    // are refilled for each new point instead of being allocated again.
    PointRecord A(layers), B(layers), Cr(layers), D(layers);
    auto blend = [method](PatchPointData &x, const PatchPointData &y, double t) {
        if (method == 1)
            BezierBlend(x, y, t);
        else
            Patch::InterpolatePointData(x, y, (float)t);
    };
    // A new point at t from p on the source edge p-q, when that edge is a
    // seam edge; t is stored from the edge's lower end.
    auto addSeamPoint = [&](uint32_t p, uint32_t q, double t, uint32_t N) {
        const KSystem::KTagPair key{p < q ? p : q, p < q ? q : p};
        if (edges.Find(key) >= 0)
            seamPoints.Add(SeamPoint{key.a, key.b, p < q ? (float)t : (float)(1 - t), N});
    };
    for (uint32_t j = 0; j < lines; ++j)
    {
        const Mapping ml = MapIndex(j, L, lines, source.IsClosed(1));
        const uint32_t g = ml.g;
        for (uint32_t k = 0; k < columns; ++k)
        {
            const Mapping mc = MapIndex(k, C, columns, source.IsClosed(0));
            const uint32_t c = mc.g, N = j * columns + k;
            const bool onLine = ml.onSource, onColumn = mc.onSource;
            // The set numbers at the corners of the source cell: F at the point itself, G one
            // column on, H one line on and K diagonally across. Neighbours are taken modulo the
            // grid size.
            const uint32_t F = MapValue(source, c, g), G = MapValue(source, (c + 1) % C, g),
                           H = MapValue(source, c, (g + 1) % L), K = MapValue(source, (c + 1) % C, (g + 1) % L);
            // Every new face inside a source cell takes that cell's face byte.
            const uint8_t faceByte = source.GetFaceByte(g * C + c);
            source.GetPointData(A.data, c, g);
            source.GetPointData(B.data, mc.next, g);
            // First blend along the line, by mc.v. Between two source lines the same is done on
            // the next line, and the two results are then blended by ml.v.
            blend(A.data, B.data, mc.v);
            if (onLine)
            {
                // A new point on a source point also ends the edge from the
                // previous point: a partner running the other way, or the
                // last point of an open line, meets it there.
                if (mc.next != c)
                    addSeamPoint(source.PointIndex(c, g), source.PointIndex(mc.next, g), mc.v, N);
                if (onColumn && mc.previous != c)
                    addSeamPoint(source.PointIndex(mc.previous, g), source.PointIndex(c, g), 1, N);
            }
            else
            {
                source.GetPointData(Cr.data, c, ml.next);
                source.GetPointData(D.data, mc.next, ml.next);
                blend(Cr.data, D.data, mc.v);
                blend(A.data, Cr.data, ml.v);
            }
            if (onColumn)
            {
                // The same two cases as along the line: the point's place on the edge to the next
                // line, and for a point made on a source point also the end, t = 1, of the edge
                // from the previous line.
                if (ml.next != g)
                    addSeamPoint(source.PointIndex(c, g), source.PointIndex(c, ml.next), ml.v, N);
                if (onLine && ml.previous != g)
                    addSeamPoint(source.PointIndex(c, ml.previous), source.PointIndex(c, g), 1, N);
            }

            // A point made on a source point keeps that point's set, and one between two source
            // points takes their set if they share it. Other points start with none and may get
            // one below.
            uint32_t I = 0;
            if (onLine)
                I = F == G || onColumn ? F : 0;
            else if (onColumn && F == H)
                I = F;
            if (I == 0 && F != 0)
            {
                // lineRule covers a new line between source lines where neighbouring columns share
                // a set, or the end of such a run; columnRule is the same with lines and columns
                // exchanged. A cell wholly in one set keeps F. Otherwise, if the opposite pair
                // also shares a set, the points between form a set of their own, since they belong
                // to neither end's.
                const bool lineRule = F == G || (onColumn && F == MapValue(source, mc.previous, g));
                const bool columnRule = F != G && (F == H || (onLine && F == MapValue(source, c, ml.previous)));
                if (F == G && G == H && H == K)
                    I = F;
                else if (lineRule)
                    I = ChooseSet(P, F, N, k > 0, N - 1, H != 0 && H == K,
                                  onColumn && F == G && k == columns - 1 && (c + 1) % C == 0, j * columns);
                else if (columnRule)
                    I = ChooseSet(P, F, N, j > 0, N - columns, G != 0 && G == K,
                                  onLine && F == H && j == lines - 1 && (g + 1) % L == 0, k);
            }
            P.SetPointData(N, A.data);
            P.m_faceMap[N] = faceByte;
            // m_faceMap is written directly, so the face change has to be reported here.
            P.SetFacesChanged();
            P.m_degenerateMap[N] = I;
            if (I != 0)
                P.m_degenerateSets.AddMember(I - 1, N);
        }
    }
    return pNew;
}

namespace {

// Every edge's patch replaced by its new patch, the set sorted again by
// selection: a strictly smaller element replaces the current minimum.
void RemapEdgeSet(K3DPatchEdgeSet &set, const K3DMeshEditor::PatchMap &newPatches)
{
    for (uint32_t i = 0; i < set.GetLength(); ++i)
    {
        Patch *pNew = newPatches.GetAt(set[i].patch);
        if (pNew != nullptr)
            set[i].patch = pNew;
    }
    for (uint32_t i = 0; i + 1 < set.GetLength(); ++i)
    {
        uint32_t min = i;
        for (uint32_t x = i + 1; x < set.GetLength(); ++x)
            if (KSystem::KArraySetOrder<K3DMeshEditor::PatchEdge>::Compare(set[x], set[min]) < 0)
                min = x;
        if (min != i)
            set.Swap(i, min);
    }
}

void RemapEdgeMap(K3DMeshEditor::SeamEdgeMap &map, const K3DMeshEditor::PatchMap &newPatches)
{
    for (uint32_t e = 0; e < map.GetLength(); ++e)
    {
        K3DMeshEditor::SeamEdgeEntry *pEntry = map.GetValueAt(e);
        if (pEntry == nullptr)
            continue;
        RemapEdgeSet(pEntry->partners, newPatches);
        RemapEdgeSet(pEntry->reversed, newPatches);
    }
}

} // namespace

void K3DMeshEditor::RemapEdgeMaps(KSystem::KArray<SeamEdgeMap *> &maps, const PatchMap &newPatches)
{
    for (uint32_t m = 0; m < maps.GetLength(); ++m)
        if (maps[m] != nullptr)
            RemapEdgeMap(*maps[m], newPatches);
}

// Changes the patches inside the stored edges; the keys of maps stay the patches they were
// collected for.
void K3DMeshEditor::RemapEdgeMaps(PatchSeamEdgeMaps &maps, const PatchMap &newPatches)
{
    for (uint32_t m = 0; m < maps.GetLength(); ++m)
        if (maps.GetValueAt(m) != nullptr)
            RemapEdgeMap(*maps.GetValueAt(m), newPatches);
}

// If memory runs out the collection stops, and the maps already stored remain. A map that could
// not be stored is deleted here.
void K3DMeshEditor::CollectAllSeamEdges(PatchSeamEdgeMaps &maps) const
{
    for (uint32_t i = 0; i < GetPatchCount(); ++i)
    {
        Patch *pPatch = GetPatchAt(i);
        if (pPatch == nullptr)
            continue;
        SeamEdgeMap *pMap = new SeamEdgeMap;
        if (pMap == nullptr)
            return;
        CollectSeamEdges(*pMap, pPatch);
        if (maps.SetAt(pPatch, pMap) < 0)
            delete pMap;
    }
}

// Expects edges with partners already remapped to the new patches, and the lists of all patches
// filled, since each partner's list is looked up by its new patch. lower and higher are still
// source point numbers on both sides; index is the new point.
void K3DMeshEditor::WeldSubdividedSeamPoints(Patch *pPatch, const SeamEdgeMap &edges, const SeamPointListMap &lists)
{
    const SeamPointList *pList = lists.GetAt(pPatch);
    if (pList == nullptr)
        return;
    for (uint32_t i = 0; i < pList->GetLength(); ++i)
    {
        const SeamPoint &x = (*pList)[i];
        const SeamEdgeEntry *pEntry = edges.GetAt(KSystem::KTagPair{x.lower, x.higher});
        // A point already in a seam is passed over, for instance when the partner patch's turn has
        // joined it.
        if (pEntry == nullptr || FindSeam(PatchPoint{pPatch, x.index}) >= 0)
            continue;
        K3DPatchPointSet group;
        group.Insert(PatchPoint{pPatch, x.index});
        for (uint32_t e = 0; e < pEntry->partners.GetLength(); ++e)
        {
            const PatchEdge &edge = pEntry->partners[e];
            // This also passes over the edge's own entry among its partners.
            if (edge.patch == pPatch)
                continue;
            const SeamPointList *pOther = lists.GetAt(edge.patch);
            if (pOther == nullptr)
                continue;
            // Parameters along a partner that runs the other way are
            // compared from the same end.
            const bool reversed = pEntry->reversed.Find(edge) >= 0;
            for (uint32_t y = 0; y < pOther->GetLength(); ++y)
            {
                const SeamPoint &p = (*pOther)[y];
                const float t = reversed ? 1 - p.t : p.t;
                // The tolerance absorbs float rounding, for example from taking 1 - t. Points join
                // only at equal places: an edge divided by 2 against one divided by 4 meets at 0,
                // 0.5 and 1, while 0.25 and 0.75 find no partner.
                if (p.lower == edge.lower && p.higher == edge.higher && std::fabs(x.t - t) < 1e-5f)
                    group.Insert(PatchPoint{edge.patch, p.index});
            }
        }
        ShrinkPoints(group, pEntry->flags);
    }
    SetModified();
}

// Builds the result in this editor, which must be a different one from source because it is
// cleared first. All patches are divided before any welding, as a seam partner may come later in
// the list. If a patch fails, the loop ends and the patches made so far are still welded and
// updated.
void K3DMeshEditor::BuildSubdivided(const K3DMeshEditor &source, const MeshParam &param)
{
    Clear();
    m_updatePending = 0;
    m_patches.Reserve(source.GetPatchCount());
    // The layers come before the first new patch, because SubdividePatch sizes its point records
    // by the new patch's layer count.
    CopyLayersFrom(source);
    KSystem::KArray<SeamEdgeMap *> maps;
    SeamPointListMap lists;
    PatchMap newPatches;
    for (uint32_t i = 0; i < source.GetPatchCount(); ++i)
    {
        Patch *pSource = source.GetPatchAt(i);
        if (pSource == nullptr)
            continue;
        uint32_t columns, lines;
        SubdividedSize(*pSource, param.horizontalDivision, param.verticalDivision, columns, lines);
        SeamEdgeMap *pEdges = new SeamEdgeMap;
        // maps[i] has to belong to the i-th new patch, as the welding loop pairs them by position.
        // A skipped source patch therefore adds to neither list.
        if (pEdges == nullptr || maps.Add(pEdges) < 0)
        {
            delete pEdges;
            break;
        }
        source.CollectSeamEdges(*pEdges, pSource);
        SeamPointList *pPoints = new SeamPointList;
        Patch *pNew = pPoints != nullptr
                          ? SubdividePatch(columns, lines, *pPoints, *pSource, *pEdges, param.divisionMethod)
                          : nullptr;
        if (pNew == nullptr || AddPatch(pNew) < 0)
        {
            delete pNew;
            delete pPoints;
            // Taken out of maps before it is deleted, or the cleanup at the end would delete it a
            // second time.
            maps.RemoveAt(maps.GetLength() - 1);
            delete pEdges;
            break;
        }
        if (lists.SetAt(pNew, pPoints) < 0)
            delete pPoints;
        newPatches.SetAt(pSource, pNew);
    }
    // Partner edges still name source patches, while lists is keyed by the new ones, so without
    // this step no partner's list would be found.
    RemapEdgeMaps(maps, newPatches);
    for (uint32_t i = 0; i < maps.GetLength() && i < GetPatchCount(); ++i)
        WeldSubdividedSeamPoints(GetPatchAt(i), *maps[i], lists);
    m_updatePending = 1;
    Update(param);
    for (uint32_t i = 0; i < maps.GetLength(); ++i)
        delete maps[i];
}

} // namespace KovaraGL
