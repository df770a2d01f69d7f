// Tessellation of a patch into a PatchMesh by the four edge methods, and the
// plain triangle list of all points.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cmath>

namespace KovaraGL {

namespace {

using PatchMesh = K3DMeshEditor::PatchMesh;
using Patch = K3DMeshEditor::Patch;

K3DFloatVector4 Wide(const K3DFloatVector &v)
{
    // Only x, y and z are assigned; the fourth component keeps whatever the default constructor of
    // K3DFloatVector4 gives it.
    K3DFloatVector4 r;
    r.x = v.x;
    r.y = v.y;
    r.z = v.z;
    return r;
}

// Counts and vertex and index arrays to zero; layers stay (the caller's
// choice of output layers).
void ClearVertices(PatchMesh &mesh)
{
    mesh.vertexCount = mesh.indexCount = mesh.weightLayerCount = 0;
    mesh.positions.Resize(0);
    mesh.normals.Resize(0);
    mesh.uvs.Resize(0);
    mesh.colors.Resize(0);
    mesh.weights.Resize(0);
    mesh.pointIndices.Resize(0);
    mesh.indices.Resize(0);
}

// Grows the vertex arrays by n vertices (weights for every output layer);
// the index of the first new vertex, or -1 when memory ran out.
int64_t GrowVertices(PatchMesh &mesh, uint32_t n)
{
    // The old length is read before any Resize, since it is the index of the first new vertex.
    // Weights take nLayers entries per vertex: growing 10 vertices by 4 with 3 output layers
    // resizes the weights to 42.
    const uint32_t first = mesh.positions.GetLength(), nLayers = mesh.layers.GetLength();
    if (mesh.positions.Resize(first + n) != 0 || mesh.normals.Resize(first + n) != 0 ||
        mesh.uvs.Resize(first + n) != 0 || mesh.colors.Resize(first + n) != 0 ||
        mesh.weights.Resize((first + n) * nLayers) != 0 || mesh.pointIndices.Resize(first + n) != 0)
        return -1;
    // The result is 64 bits wide so that -1 stays distinct from every uint32_t index.
    return first;
}

// Vertex v made from the point with the given normal, its output-layer
// weights and source point.
void SetVertex(PatchMesh &mesh, uint32_t v, const Patch &patch, uint32_t point, const K3DFloatVector &normal)
{
    mesh.positions[v] = Wide(patch.m_positions[point]);
    mesh.normals[v] = Wide(normal);
    const Patch::UV &uv = patch.m_uvs[point];
    mesh.uvs[v] = PatchMesh::UV{uv.u, uv.v};
    const Patch::ColorPair &c = patch.m_colors[point];
    mesh.colors[v] = PatchMesh::ColorPair{c.color, c.color2};
    const uint32_t nLayers = mesh.layers.GetLength();
    // Weights are interleaved by vertex: with 3 output layers, vertex 5 owns entries 15 to 17. The
    // position k is the output layer, while layers[k] names the layer read from the patch.
    for (uint32_t k = 0; k < nLayers; ++k)
        mesh.weights[v * nLayers + k] = patch.GetWeight(point, (uint32_t)mesh.layers[k]);
    mesh.pointIndices[v] = point;
}

// Appends a vertex made from the point (a grid point, below the point
// count).
void AppendVertex(PatchMesh &mesh, const Patch &patch, uint32_t point, const K3DFloatVector &normal)
{
    const int64_t v = GrowVertices(mesh, 1);
    if (v >= 0)
        SetVertex(mesh, (uint32_t)v, patch, point, normal);
}

// One vertex per entry of the vertex list, reversed points with the negated
// normal.
void EmitSharedVertices(PatchMesh &mesh, const Patch &patch)
{
    ClearVertices(mesh);
    // Set after ClearVertices, which zeroes this count. If the growth below fails, vertexCount
    // stays 0.
    mesh.weightLayerCount = mesh.layers.GetLength();
    const uint32_t n = patch.m_vertexPoints.GetLength();
    if (GrowVertices(mesh, n) < 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t p = patch.m_vertexPoints[i];
        K3DFloatVector normal = patch.m_normals[p];
        // The face sums run parallel to m_vertexPoints, so they are looked up by vertex i and not
        // by point p. The byte is read as signed: 255 counts as -1 and negates the normal. Without
        // an entry the normal stays as it is.
        const uint8_t *pSum = patch.m_vertexFaceSum.GetAt(i);
        if (pSum != nullptr && (int8_t)*pSum < 0)
            normal = -normal;
        SetVertex(mesh, i, patch, p, normal);
    }
    mesh.vertexCount = n;
}

uint32_t SharedVertex(const Patch &patch, uint32_t point)
{
    // A point without an entry falls back to vertex 0; the caller gets no sign that the lookup
    // missed.
    const uint32_t *p = patch.m_pointVertex.GetAt(point);
    return p != nullptr ? *p : 0;
}

// Appends the quad (A, B, C, D) rotated by the face-shifter byte.
void AppendQuad(PatchMesh &mesh, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint8_t shift)
{
    // Only the low two bits count, so a shift of 5 rotates like 1.
    const uint32_t s = shift & 3u;
    if (s == 0)
    {
        const uint32_t q[4] = {a, b, c, d};
        mesh.indices.AddArray(q, 4);
        return;
    }
    // The corners arrive row by row, so they are first relisted around the outline as (a, b, d,
    // c). The quad then starts at r[s] and its last two corners are swapped back into row order. A
    // shift of 1 gives (b, d, a, c), 2 gives (d, c, b, a) and 3 gives (c, a, d, b).
    const uint32_t r[4] = {a, b, d, c};
    const uint32_t q[4] = {r[s], r[(s + 1) & 3u], r[(s + 3) & 3u], r[(s + 2) & 3u]};
    mesh.indices.AddArray(q, 4);
}

// Corner vertices in quad order: front faces (P00, P10, P01, P11), back
// faces (P10, P00, P11, P01).
void AppendFaceQuad(PatchMesh &mesh, const uint32_t v[4], bool front, uint8_t shift)
{
    // Swapping the two columns mirrors the quad and so reverses its winding. The shift is applied
    // after the swap, to the mirrored corners.
    if (front)
        AppendQuad(mesh, v[0], v[1], v[2], v[3], shift);
    else
        AppendQuad(mesh, v[1], v[0], v[3], v[2], shift);
}

float Distance(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return (float)(a - b).Absolute();
}

} // namespace

K3DMeshEditor::PatchMesh &K3DMeshEditor::PatchMesh::operator=(const PatchMesh &other)
{
    if (&other == this)
        return *this;
    vertexCount = other.vertexCount;
    indexCount = other.indexCount;
    weightLayerCount = other.weightLayerCount;
    layers = other.layers;
    positions = other.positions;
    normals = other.normals;
    uvs = other.uvs;
    colors = other.colors;
    weights = other.weights;
    pointIndices = other.pointIndices;
    indices = other.indices;
    return *this;
}

void K3DMeshEditor::PatchMesh::Reset()
{
    // ClearVertices keeps the output layers, so they have to be dropped separately here.
    ClearVertices(*this);
    layers.Resize(0);
}

bool K3DMeshEditor::PatchMesh::GetBounds(K3DFloatVector &min, K3DFloatVector &max) const
{
    // The position array decides, not vertexCount. For an empty mesh both outputs get a default
    // vector, and false tells the caller that they are no bounds.
    const uint32_t n = positions.GetLength();
    if (n == 0)
    {
        min = max = K3DFloatVector();
        return false;
    }
    min = max = K3DFloatVector(positions[0].x, positions[0].y, positions[0].z);
    for (uint32_t i = 1; i < n; ++i)
    {
        const K3DFloatVector4 &p = positions[i];
        // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not
        // spoil the bounds as long as another vertex has a number there.
        min = K3DFloatVector(std::fmin(min.x, p.x), std::fmin(min.y, p.y), std::fmin(min.z, p.z));
        max = K3DFloatVector(std::fmax(max.x, p.x), std::fmax(max.y, p.y), std::fmax(max.z, p.z));
    }
    return true;
}

// Keeps edgePairs sorted by lower and then higher index, with each pair stored once whatever its
// direction: inserting (7, 3) and then (3, 7) stores {3, 7} and returns false the second time. The
// binary search needs the array to be in this order already.
bool K3DMeshEditor::PatchMesh::InsertEdgePair(uint32_t a, uint32_t b)
{
    const EdgePair pair = a <= b ? EdgePair{a, b} : EdgePair{b, a};
    uint32_t lo = 0, hi = edgePairs.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        const EdgePair &e = edgePairs[mid];
        if (e.lower < pair.lower || (e.lower == pair.lower && e.higher < pair.higher))
            lo = mid + 1;
        else
            hi = mid;
    }
    // The search ends at the first pair not below the new one, so lo is either the equal pair or
    // the place where inserting keeps the order.
    if (lo < edgePairs.GetLength() && edgePairs[lo].lower == pair.lower && edgePairs[lo].higher == pair.higher)
        return false;
    edgePairs.InsertAt(lo, pair);
    return true;
}

void K3DMeshEditor::Patch::BuildMesh(PatchMesh &mesh, const MeshParam &param) const
{
    // None of the builders touches edgePairs, so the pairs left from an earlier build are dropped
    // here, before the method is chosen.
    mesh.edgePairs.Resize(0);
    switch (param.flags & MeshParam::edgeMethodMask)
    {
    case MeshParam::edgePartial:
        BuildPartialEdgeMesh(mesh, param);
        break;
    case MeshParam::edgeAllSmooth:
        BuildSmoothMesh(mesh, param);
        break;
    // Takes edgeAllFlat and any other value not handled above; BuildDividedMesh tests for
    // edgeAllFlat itself to choose between face and point normals.
    default:
        BuildDividedMesh(mesh, param);
        break;
    }
}

void K3DMeshEditor::Patch::BuildSmoothMesh(PatchMesh &mesh, const MeshParam &) const
{
    if (m_nColumns * m_nLines == 0)
    {
        ClearVertices(mesh);
        return;
    }
    // Vertices are shared between faces: this emits one for each entry of m_vertexPoints, and the
    // faces find theirs through m_pointVertex. The two lists must agree, or the indices would name
    // the wrong vertices.
    EmitSharedVertices(mesh, *this);
    const uint32_t FC = GetFaceColumnCount(), FL = GetFaceLineCount(), W = m_nColumns, H = m_nLines;
    // An upper bound, since faces whose byte is 0 are skipped below and add no indices.
    mesh.indices.Reserve(4 * FC * FL);
    uint32_t faces = 0;
    for (uint32_t l = 0; l < FL; ++l)
    {
        // GetFaceCorners' corners, the next column and line stepped along.
        const uint32_t row = l * W, next = (l + 1 == H ? 0 : l + 1) * W;
        for (uint32_t c = 0; c < FC; ++c)
        {
            const uint8_t f = GetFaceByte(c + row);
            if (f == 0)
                continue;
            // When there are as many face columns as point columns, the last face closes the ring:
            // with W = 4, face column 3 lies between point columns 3 and 0.
            const uint32_t c2 = c + 1 == W ? 0 : c + 1;
            const uint32_t corners[4] = {c + row, c2 + row, c + next, c2 + next};
            uint32_t v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = SharedVertex(*this, corners[i]);
            AppendFaceQuad(mesh, v, f == 1, GetFaceShift(c + row));
            ++faces;
        }
    }
    mesh.indexCount = 4 * faces;
}

// Gives each face four vertices of its own, so that normals need not agree across an edge. They
// are the face normal in the flat case and the point normals otherwise. Three faces give 12
// vertices and 12 indices, even where faces touch.
void K3DMeshEditor::Patch::BuildDividedMesh(PatchMesh &mesh, const MeshParam &param) const
{
    ClearVertices(mesh);
    if (m_nColumns * m_nLines == 0)
        return;
    mesh.weightLayerCount = mesh.layers.GetLength();
    const bool flat = (param.flags & MeshParam::edgeMethodMask) == MeshParam::edgeAllFlat;
    const uint32_t FC = GetFaceColumnCount(), FL = GetFaceLineCount();
    uint32_t faces = 0;
    for (uint32_t l = 0; l < FL; ++l)
        for (uint32_t c = 0; c < FC; ++c)
        {
            const uint8_t f = GetFaceByte(c, l);
            if (f == 0)
                continue;
            uint32_t corners[4];
            GetFaceCorners(c, l, corners);
            // Read before the four appends, so the corners become vertices b to b + 3 in the order
            // of GetFaceCorners.
            const uint32_t b = mesh.positions.GetLength();
            for (int i = 0; i < 4; ++i)
            {
                K3DFloatVector n = flat ? GetFaceNormal(c, l) : GetNormal(corners[i]);
                // The normal is negated under the same condition that makes AppendFaceQuad mirror
                // the quad, so normal and winding turn together.
                if (f != 1)
                    n = -n;
                AppendVertex(mesh, *this, corners[i], n);
            }
            const uint32_t v[4] = {b, b + 1, b + 2, b + 3};
            AppendFaceQuad(mesh, v, f == 1, GetFaceShift(c, l));
            ++faces;
        }
    mesh.vertexCount = mesh.indexCount = 4 * faces;
}

// Starts from the shared vertices and classifies the four edges of each face. An edge is hard if
// the neighbour does not touch it, if the normals differ by more than the edge angle while that
// test is on, or if m_edges lists it. Each corner on a hard edge gets a vertex of its own,
// appended behind the shared ones; the other corners keep the shared vertex.
void K3DMeshEditor::Patch::BuildPartialEdgeMesh(PatchMesh &mesh, const MeshParam &param) const
{
    const uint32_t W = m_nColumns, H = m_nLines;
    if (W * H == 0)
    {
        ClearVertices(mesh);
        return;
    }
    EmitSharedVertices(mesh, *this);
    // The angle is in degrees and is compared as a cosine, where a smaller inner product means a
    // wider angle: 60 degrees gives 0.5. This holds for face normals of unit length.
    const float limit = (float)std::cos((double)param.edgeAngle * 3.14159265358979323846 / 180.0);
    const uint32_t FC = GetFaceColumnCount(), FL = GetFaceLineCount();
    // Per edge: its two corners (0 P00, 1 P10, 2 P01, 3 P11), the
    // neighbour's corners on it, and the step (column, line) to the
    // neighbour.
    static const int kEdgeCorners[4][2] = {{0, 1}, {1, 3}, {0, 2}, {2, 3}};
    static const int kNeighbourCorners[4][2] = {{2, 3}, {0, 2}, {1, 3}, {0, 1}};
    static const int kStep[4][2] = {{0, -1}, {1, 0}, {-1, 0}, {0, 1}};
    // The two edges at each corner.
    static const int kCornerEdges[4][2] = {{0, 2}, {0, 1}, {2, 3}, {1, 3}};
    uint32_t faces = 0;
    for (uint32_t u = 0; u < FL; ++u)
        for (uint32_t i = 0; i < FC; ++i)
        {
            const uint8_t f = GetFaceByte(i, u);
            if (f == 0)
                continue;
            uint32_t corners[4], v[4];
            GetFaceCorners(i, u, corners);
            for (int k = 0; k < 4; ++k)
                v[k] = SharedVertex(*this, corners[k]);
            const K3DFloatVector faceNormal = GetFaceNormal(i, u);
            bool hard[4];
            uint32_t neighbour[4][2];
            for (int e = 0; e < 4; ++e)
            {
                // Neighbours wrap around the grid even at its borders. Whether the wrapped face
                // really adjoins this one is left to the distance test below.
                uint32_t nc, nl;
                switch (e)
                {
                case 0:
                    nc = i, nl = u == 0 ? FL - 1 : u - 1;
                    break;
                case 1:
                    nc = i + 1 >= FC ? 0 : i + 1, nl = u;
                    break;
                case 2:
                    nc = i == 0 ? FC - 1 : i - 1, nl = u;
                    break;
                default:
                    nc = i, nl = u + 1 >= FL ? 0 : u + 1;
                    break;
                }
                uint32_t nCorners[4];
                GetFaceCorners(nc % W, nl % H, nCorners);
                // Adds up the gaps between the edge's two corners and the neighbour's matching
                // ones. Borders that coincide in space give about 0 and can stay smooth, while an
                // open border gives a larger sum and becomes hard. The tolerance absorbs rounding.
                const float d =
                    Distance(GetPosition(corners[kEdgeCorners[e][0]]), GetPosition(nCorners[kNeighbourCorners[e][0]])) +
                    Distance(GetPosition(corners[kEdgeCorners[e][1]]), GetPosition(nCorners[kNeighbourCorners[e][1]]));
                hard[e] = d > 1e-5f;
                if (!hard[e] && !(nc == i && nl == u))
                {
                    // Walk past faces collapsed across the step direction.
                    const bool acrossColumns = e == 1 || e == 2;
                    for (;;)
                    {
                        uint32_t q[4];
                        GetFaceCorners(nc % W, nl % H, q);
                        const bool collapsed =
                            acrossColumns
                                ? GetPosition(q[0]) == GetPosition(q[1]) && GetPosition(q[2]) == GetPosition(q[3])
                                : GetPosition(q[0]) == GetPosition(q[2]) && GetPosition(q[1]) == GetPosition(q[3]);
                        if (!collapsed)
                            break;
                        // W and H are added before the modulo so that a step of -1 cannot go below
                        // zero in unsigned arithmetic: with W = 5, column 0 becomes (0 + 5 + 4) %
                        // 5 = 4.
                        nc = (nc + W + (uint32_t)(kStep[e][0] + (int)W)) % W;
                        nl = (nl + H + (uint32_t)(kStep[e][1] + (int)H)) % H;
                        // Being back at the starting face means that all others along this
                        // direction are collapsed; without this exit the loop might never end.
                        if (nc == i && nl == u)
                            break;
                    }
                }
                // The face stored here is the one reached after skipping collapsed ones. Its
                // normal serves both the angle test and the averaging at split corners.
                neighbour[e][0] = nc % W;
                neighbour[e][1] = nl % H;
                if (!hard[e] && (param.flags & MeshParam::flagEdgeAngle) != 0 &&
                    GetFaceNormal(neighbour[e][0], neighbour[e][1]).InnerProduct(faceNormal) < limit)
                    hard[e] = true;
                if (!hard[e])
                {
                    const uint32_t a = corners[kEdgeCorners[e][0]], b = corners[kEdgeCorners[e][1]];
                    // The key has its lower index first, to match how the search expects m_edges:
                    // corners 9 and 4 are looked up as {4, 9}. m_edges must be sorted in the order
                    // of CompareEdges.
                    const Edge key = a <= b ? Edge{a, b} : Edge{b, a};
                    uint32_t lo = 0, hi = m_edges.GetLength();
                    while (lo < hi)
                    {
                        const uint32_t mid = (lo + hi) / 2;
                        const int cmp = CompareEdges(m_edges[mid], key);
                        if (cmp == 0)
                        {
                            hard[e] = true;
                            break;
                        }
                        if (cmp < 0)
                            lo = mid + 1;
                        else
                            hi = mid;
                    }
                }
            }
            const float sign = (int8_t)f < 0 ? -1.0f : 1.0f;
            // A corner where two hard edges meet is visited twice; this flag makes sure that it
            // gets only one new vertex.
            bool split[4] = {false, false, false, false};
            for (int e = 0; e < 4; ++e)
            {
                if (!hard[e])
                    continue;
                for (int k = 0; k < 2; ++k)
                {
                    const int corner = kEdgeCorners[e][k];
                    if (split[corner])
                        continue;
                    split[corner] = true;
                    // The new normal sums this face with the neighbours across those edges at the
                    // corner that stayed smooth. With both edges hard it is the face's own normal;
                    // with one hard edge it blends two faces.
                    K3DFloatVector sum = faceNormal;
                    for (int j = 0; j < 2; ++j)
                    {
                        const int ce = kCornerEdges[corner][j];
                        if (!hard[ce])
                            sum += GetFaceNormal(neighbour[ce][0], neighbour[ce][1]);
                    }
                    sum *= sign;
                    sum.Normalize();
                    // The length before the append is the index the new vertex will get. Only this
                    // face's entry in v changes, so faces that still use the shared vertex are
                    // unaffected.
                    v[corner] = mesh.positions.GetLength();
                    AppendVertex(mesh, *this, corners[corner], sum);
                }
            }
            mesh.vertexCount = mesh.positions.GetLength();
            AppendFaceQuad(mesh, v, f == 1, GetFaceShift(i, u));
            ++faces;
        }
    mesh.indexCount = 4 * faces;
}

// Emits each point once, so vertex index and point index are the same. Face bytes are ignored:
// every grid cell gives two triangles, and normals are not negated. Weights and pointIndices stay
// empty.
void K3DMeshEditor::Patch::BuildTriangles(PatchMesh &mesh) const
{
    ClearVertices(mesh);
    const uint32_t P = GetPointCount();
    for (uint32_t p = 0; p < P; ++p)
    {
        mesh.positions.Add(Wide(GetPosition(p)));
        mesh.normals.Add(Wide(GetNormal(p)));
        const UV uv = GetUV(p);
        mesh.uvs.Add(PatchMesh::UV{uv.u, uv.v});
        const ColorPair c = GetColors(p);
        mesh.colors.Add(PatchMesh::ColorPair{c.color, c.color2});
    }
    mesh.vertexCount = P;
    // An empty grid has no cells to walk, but the extra triangles are still appended below.
    const uint32_t FC = m_nColumns * m_nLines == 0 ? 0 : GetFaceColumnCount();
    const uint32_t FL = m_nColumns * m_nLines == 0 ? 0 : GetFaceLineCount();
    for (uint32_t l = 0; l < FL; ++l)
        for (uint32_t c = 0; c < FC; ++c)
        {
            uint32_t q[4];
            GetFaceCorners(c, l, q);
            // Both triangles share the diagonal from q[0] to q[3]. In a grid 3 columns wide the
            // first cell has corners 0, 1, 3 and 4 and gives (0, 4, 1) and (0, 3, 4).
            const uint32_t t[6] = {q[0], q[3], q[1], q[0], q[2], q[3]};
            mesh.indices.AddArray(t, 6);
        }
    mesh.indices.AddArray(m_extraTriangles.GetBuffer(), m_extraTriangles.GetLength());
    mesh.indexCount = mesh.indices.GetLength();
}

} // namespace KovaraGL
