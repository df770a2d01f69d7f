// K3DMeshEditor::Patch: lifecycle, topology arithmetic, per-element access,
// point data and neighbourhood queries.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshEditor::Patch, NSLObject)

namespace KovaraGL {

K3DMeshEditor::Patch::Patch(SeamList *pSeams) : m_pSeams(pSeams) {}

K3DMeshEditor::Patch::~Patch() {}

// Copies shape, point data and topology but not m_pSeams, so the patch stays with the seam list it
// already has. Returns 0 when complete. After 1 the patch is mixed, with the source's column and
// line counts beside arrays that may be too short for them.
int K3DMeshEditor::Patch::CopyFrom(const Patch &source)
{
    // Returns before the steps below would drop the patch's own face sums for nothing.
    if (&source == this)
        return 0;
    m_strName = source.m_strName;
    m_nColumns = source.m_nColumns;
    m_nLines = source.m_nLines;
    m_nWeightLayers = source.m_nWeightLayers;
    m_iMaterial = source.m_iMaterial;
    m_flags = source.m_flags;
    m_positions = source.m_positions;
    m_normals = source.m_normals;
    m_faceNormals = source.m_faceNormals;
    m_uvs = source.m_uvs;
    m_colors = source.m_colors;
    m_weights = source.m_weights;
    m_edges = source.m_edges;
    m_faceMap = source.m_faceMap;
    m_faceShift = source.m_faceShift;
    m_vertexPoints = source.m_vertexPoints;
    m_pointVertex = source.m_pointVertex;
    // The face sums are rebuilt by the copy before use (topology stale).
    m_vertexFaceSum.RemoveAll();
    m_degenerateMap = source.m_degenerateMap;
    m_degenerateSets.Assign(source.m_degenerateSets);
    m_extraTriangles = source.m_extraTriangles;
    MarkAll();
    // An array that could not take its copy keeps its old length.
    const bool bComplete =
        m_positions.GetLength() == source.m_positions.GetLength() &&
        m_normals.GetLength() == source.m_normals.GetLength() &&
        m_faceNormals.GetLength() == source.m_faceNormals.GetLength() &&
        m_uvs.GetLength() == source.m_uvs.GetLength() && m_colors.GetLength() == source.m_colors.GetLength() &&
        m_weights.GetLength() == source.m_weights.GetLength() && m_edges.GetLength() == source.m_edges.GetLength() &&
        m_faceMap.GetLength() == source.m_faceMap.GetLength() &&
        m_faceShift.GetLength() == source.m_faceShift.GetLength() &&
        m_degenerateMap.GetLength() == source.m_degenerateMap.GetLength() &&
        m_extraTriangles.GetLength() == source.m_extraTriangles.GetLength() &&
        m_degenerateSets.members.GetLength() == source.m_degenerateSets.members.GetLength();
    return bComplete ? 0 : 1;
}

// Five columns give four faces across when open and five when closed, the fifth joining the last
// column to the first. A single open column gives none.
uint32_t K3DMeshEditor::Patch::GetFaceColumnCount() const
{
    // Without this, an open patch with no columns would compute 0 - 1 and report 4294967295.
    if (m_nColumns == 0)
        return 0;
    return (m_flags & flagColumnsClosed) != 0 ? m_nColumns : m_nColumns - 1;
}

// Same rule as for the columns, applied to the lines and flagLinesClosed.
uint32_t K3DMeshEditor::Patch::GetFaceLineCount() const
{
    if (m_nLines == 0)
        return 0;
    return (m_flags & flagLinesClosed) != 0 ? m_nLines : m_nLines - 1;
}

void K3DMeshEditor::Patch::PointPosition(uint32_t index, uint32_t &column, uint32_t &line) const
{
    // A patch without columns has only extra points.
    line = m_nColumns != 0 ? index / m_nColumns : 0;
    column = index - line * m_nColumns;
}

// Face numbers come in two ranges: one slot for each grid point, then one for each extra triangle.
// In a 5 by 4 grid, slots 0 to 19 belong to the grid and face 20 is extra triangle 0. Not every
// grid slot is a face, hence the second test.
bool K3DMeshEditor::Patch::IsValidFace(uint32_t face) const
{
    const uint32_t nGrid = GetGridPointCount();
    if (face < nGrid)
    {
        uint32_t column, line;
        PointPosition(face, column, line);
        return IsValidGridFace(column, line);
    }
    return face < nGrid + GetExtraTriangleCount();
}

// Corner order is the face's own point, the next column, the next line, then both. The modulo
// closes the seam: with four columns and three lines, face (3, 1) has corners 7, 4, 11, 8. It
// wraps on open patches too, so check with IsValidGridFace first.
void K3DMeshEditor::Patch::GetFaceCorners(uint32_t column, uint32_t line, uint32_t corners[4]) const
{
    const uint32_t c2 = m_nColumns != 0 ? (column + 1) % m_nColumns : 0;
    const uint32_t l2 = m_nLines != 0 ? (line + 1) % m_nLines : 0;
    corners[0] = PointIndex(column, line);
    corners[1] = PointIndex(c2, line);
    corners[2] = PointIndex(column, l2);
    corners[3] = PointIndex(c2, l2);
}

// Meant for grid faces only; the corners of an extra triangle come from GetExtraTriangle.
void K3DMeshEditor::Patch::GetFaceCorners(uint32_t face, uint32_t corners[4]) const
{
    uint32_t column, line;
    PointPosition(face, column, line);
    GetFaceCorners(column, line, corners);
}

// Makes the point exist, appending whatever is missing: with 10 points, asking for point 12
// inserts 3. The point setters below rely on it, so writing past the end grows the patch instead
// of failing.
bool K3DMeshEditor::Patch::EnsurePoint(uint32_t point)
{
    const uint32_t nPoints = GetPointCount();
    if (point < nPoints)
        return true;
    // For this index point + 1 would overflow to 0 and spoil the insert count.
    if (point == 0xFFFFFFFFu)
        return false;
    return InsertPoints(nPoints, point + 1 - nPoints) == 0;
}

bool K3DMeshEditor::Patch::EnsureFace(uint32_t face)
{
    // All three face arrays are checked, as an earlier growth may have succeeded for one and
    // failed for the next.
    const uint32_t nFaces = m_faceMap.GetLength();
    if (face < nFaces && face < m_faceNormals.GetLength() && face < m_faceShift.GetLength())
        return true;
    // face + 1 would overflow to 0, and a request for length 0 would look fulfilled.
    if (face == 0xFFFFFFFFu)
        return false;
    // Resize zero-fills: face byte 0 (a hole), shift 0, zero normal.
    const uint32_t n = face + 1;
    return m_faceMap.EnsureLength(n) != nullptr && m_faceShift.EnsureLength(n) != nullptr &&
           m_faceNormals.EnsureLength(n) != nullptr;
}

void K3DMeshEditor::Patch::SetPosition(uint32_t point, const K3DFloatVector &position)
{
    if (!EnsurePoint(point))
        return;
    m_positions[point] = position;
    // Positions go through MarkGeometry, while the setters for normals, UVs and colours only set
    // m_bModified.
    MarkGeometry();
}

void K3DMeshEditor::Patch::SetNormal(uint32_t point, const K3DFloatVector &normal)
{
    if (!EnsurePoint(point))
        return;
    m_normals[point] = normal;
    m_bModified = 1;
}

void K3DMeshEditor::Patch::SetUV(uint32_t point, float u, float v)
{
    if (!EnsurePoint(point))
        return;
    m_uvs[point] = UV{u, v};
    m_bModified = 1;
}

void K3DMeshEditor::Patch::SetColors(uint32_t point, uint32_t color, uint32_t color2)
{
    if (!EnsurePoint(point))
        return;
    m_colors[point] = ColorPair{color, color2};
    m_bModified = 1;
}

// Weights lie layer after layer, each layer holding one value per point: with 100 points, point 5
// of layer 2 is element 205. An unknown point or layer reads as 0.
float K3DMeshEditor::Patch::GetWeight(uint32_t point, uint32_t layer) const
{
    const uint32_t nPoints = GetPointCount();
    if (point >= nPoints || layer >= m_nWeightLayers)
        return 0;
    return Get(m_weights, point + layer * nPoints);
}

// The offset depends on the point count, so a pointer taken here must not be kept across an
// insertion of points.
float *K3DMeshEditor::Patch::GetWeightPtr(uint32_t point, uint32_t layer)
{
    const uint32_t nPoints = GetPointCount();
    if (point >= nPoints || layer >= m_nWeightLayers)
        return nullptr;
    return m_weights.GetAt(point + layer * nPoints);
}

void K3DMeshEditor::Patch::SetWeight(uint32_t point, uint32_t layer, float weight)
{
    // Layers are the editor's: a layer the patch does not have would shift
    // the layout of every other one.
    if (layer >= m_nWeightLayers || !EnsurePoint(point))
        return;
    // The count is read again because EnsurePoint may have raised it: growing from 10 to 13 points
    // moves the start of layer 1 from 10 to 13.
    float *p = m_weights.GetAt(point + layer * GetPointCount());
    if (p == nullptr)
        return;
    *p = weight;
    m_bModified = 1;
}

// Gives the start of GetPointCount() consecutive weights, or null when the layer or the storage
// does not exist.
float *K3DMeshEditor::Patch::GetWeightLayer(uint32_t layer)
{
    if (layer >= m_nWeightLayers)
        return nullptr;
    return m_weights.GetBuffer() != nullptr ? m_weights.GetBuffer() + layer * GetPointCount() : nullptr;
}

// Casting const away is harmless here, since the other overload only computes an address and
// writes nothing.
const float *K3DMeshEditor::Patch::GetWeightLayer(uint32_t layer) const
{
    return const_cast<Patch *>(this)->GetWeightLayer(layer);
}

void K3DMeshEditor::Patch::SetDegenerateValue(uint32_t point, uint32_t value)
{
    if (!EnsurePoint(point))
        return;
    m_degenerateMap[point] = value;
}

// Stores the normal without setting m_bModified or m_bTopologyStale, unlike SetFaceByte.
void K3DMeshEditor::Patch::SetFaceNormal(uint32_t face, const K3DFloatVector &normal)
{
    if (!EnsureFace(face))
        return;
    m_faceNormals[face] = normal;
}

// Byte 0 is a hole; the mesh output draws 1 as front and 0xFF as reversed. A change alters which
// faces exist or how they face, so the topology is marked stale along with the modified flag.
void K3DMeshEditor::Patch::SetFaceByte(uint32_t face, uint8_t value)
{
    if (!EnsureFace(face))
        return;
    m_faceMap[face] = value;
    m_bTopologyStale = m_bModified = 1;
}

void K3DMeshEditor::Patch::SetFaceShift(uint32_t face, uint8_t value)
{
    if (!EnsureFace(face))
        return;
    m_faceShift[face] = value;
    MarkAll();
}

// Leaves corners untouched when it returns false.
bool K3DMeshEditor::Patch::GetExtraTriangle(uint32_t k, uint32_t corners[3]) const
{
    if (k >= GetExtraTriangleCount())
        return false;
    for (int i = 0; i < 3; ++i)
        corners[i] = m_extraTriangles[3 * k + i];
    return true;
}

// Overwrites triangle k, first creating those missing up to it. With two triangles and k = 4,
// triangles 2, 3 and 4 are inserted as holes and only then are the corners of 4 written. If an
// insertion fails, the ones already added stay.
void K3DMeshEditor::Patch::SetExtraTriangle(uint32_t k, const uint32_t corners[3])
{
    // Growing the corner list alone would part the triangles from their
    // faces: the missing triangles come with their faces (holes).
    while (GetExtraTriangleCount() <= k)
        if (InsertExtraTriangle(GetExtraTriangleCount(), 0, corners) != 0)
            return;
    for (int i = 0; i < 3; ++i)
        m_extraTriangles[3 * k + i] = corners[i];
    MarkGeometry();
}

// Leaves weightCount and the weights as they are; a caller that reuses the object must set those
// itself.
void K3DMeshEditor::PatchPointData::Reset()
{
    position = K3DFloatVector();
    normal = K3DFloatVector();
    u = v = 0;
    color = 0x00FFFFFF;
    color2 = 0;
}

// The caller sets out.weightCount beforehand, and weights must have room for that many. Layers
// beyond the patch's own come back as 0.
void K3DMeshEditor::Patch::GetPointData(PatchPointData &out, uint32_t point) const
{
    out.position = GetPosition(point);
    out.normal = GetNormal(point);
    const UV uv = GetUV(point);
    out.u = uv.u;
    out.v = uv.v;
    const ColorPair colors = GetColors(point);
    out.color = colors.color;
    out.color2 = colors.color2;
    for (uint32_t i = 0; i < out.weightCount; ++i)
        out.weights[i] = GetWeight(point, i);
}

void K3DMeshEditor::Patch::SetPointData(uint32_t point, const PatchPointData &data)
{
    if (!EnsurePoint(point))
        return;
    m_positions[point] = data.position;
    m_normals[point] = data.normal;
    m_uvs[point] = UV{data.u, data.v};
    m_colors[point] = ColorPair{data.color, data.color2};
    // Bounded by both counts: surplus layers in data are ignored, and patch layers that data does
    // not cover keep their weights.
    for (uint32_t i = 0; i < data.weightCount && i < m_nWeightLayers; ++i)
        m_weights[point + i * GetPointCount()] = data.weights[i];
    MarkAll();
}

namespace {

// Mixes each of the four bytes on its own, with m from 0 (all a) to 256 (all b); a larger m would
// wrap 256 - m. Bytes 100 and 200 with m = 64 give 75 + 50 = 125. Both halves are rounded down
// before adding, so 255 with 255 at m = 128 gives 254.
uint32_t BlendColor(uint32_t a, uint32_t b, uint32_t m)
{
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        const uint32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        uint32_t c = ((ca * (256 - m)) >> 8) + ((cb * m) >> 8);
        if (c > 255)
            c = 255;
        result |= c << shift;
    }
    return result;
}

} // namespace

void K3DMeshEditor::Patch::InterpolatePointData(PatchPointData &target, const PatchPointData &other, float ratio)
{
    float t = ratio;
    // Written as a negated test so that a NaN ratio also becomes 0.
    if (!(t > 0))
        t = 0;
    if (t > 1)
        t = 1;
    target.position.x += (other.position.x - target.position.x) * t;
    target.position.y += (other.position.y - target.position.y) * t;
    target.position.z += (other.position.z - target.position.z) * t;
    K3DFloatVector n(target.normal.x * (1 - t) + other.normal.x * t, target.normal.y * (1 - t) + other.normal.y * t,
                     target.normal.z * (1 - t) + other.normal.z * t);
    // Mixing two unit normals shortens them, so the result is rescaled. Opposite normals at 0.5
    // cancel to zero length and stay zero, as dividing would give infinity.
    const double length = std::sqrt((double)n.x * n.x + (double)n.y * n.y + (double)n.z * n.z);
    if (length > 0)
        n *= (float)(1.0 / length);
    target.normal = n;
    target.u += (other.u - target.u) * t;
    target.v += (other.v - target.v) * t;
    // The scale is 256, not 255, so that a ratio of 1 copies other's colour exactly; 0.25 becomes
    // 64.
    const uint32_t m = (uint32_t)std::lround(t * 256.0);
    target.color = BlendColor(target.color, other.color, m);
    target.color2 = BlendColor(target.color2, other.color2, m);
    for (uint32_t i = 0; i < target.weightCount; ++i)
        target.weights[i] += (other.weights[i] - target.weights[i]) * t;
}

// Adds to out without emptying it, so calls for several points can gather into one set. Diagonal
// grid points are not included. Returns false when the point has no grid direction to follow and
// no extra triangle uses it.
bool K3DMeshEditor::Patch::CollectNeighbours(KSystem::KArraySet<uint32_t> &out, uint32_t point) const
{
    bool bResult = false;
    const uint32_t W = m_nColumns, H = m_nLines;
    if (point < GetGridPointCount())
    {
        uint32_t c, l;
        PointPosition(point, c, l);
        const bool bColumnsClosed = (m_flags & flagColumnsClosed) != 0;
        const bool bLinesClosed = (m_flags & flagLinesClosed) != 0;
        if (W >= 2)
        {
            bResult = true;
            if (c > 0)
                out.Insert(PointIndex(c - 1, l));
            else if (bColumnsClosed)
                out.Insert(PointIndex(W - 1, l));
            if (c + 1 < W)
                out.Insert(PointIndex(c + 1, l));
            else if (bColumnsClosed)
                out.Insert(PointIndex(0, l));
        }
        if (H >= 2)
        {
            bResult = true;
            if (l > 0)
                out.Insert(PointIndex(c, l - 1));
            else if (bLinesClosed)
                out.Insert(PointIndex(c, H - 1));
            if (l + 1 < H)
                out.Insert(PointIndex(c, l + 1));
            else if (bLinesClosed)
                out.Insert(PointIndex(c, 0));
        }
    }
    // Runs for grid points as well, because extra triangles may use them as corners. Each search
    // resumes one past the last hit and ends on a negative result.
    for (int k = FindExtraTriangle(point, 0); k >= 0; k = FindExtraTriangle(point, (uint32_t)k + 1))
    {
        bResult = true;
        for (int i = 0; i < 3; ++i)
        {
            const uint32_t corner = m_extraTriangles[3 * k + i];
            if (corner != point)
                out.Insert(corner);
        }
    }
    return bResult;
}

// Knows grid edges only: points joined solely by an extra triangle are not neighbours here. The
// first and last line, or column, count as adjacent only if the patch is closed that way.
bool K3DMeshEditor::Patch::IsNeighbour(uint32_t a, uint32_t b) const
{
    const uint32_t nGrid = GetGridPointCount();
    if (a >= nGrid || b >= nGrid)
        return false;
    uint32_t ca, la, cb, lb;
    PointPosition(a, ca, la);
    PointPosition(b, cb, lb);
    if (ca == cb)
    {
        if (la + 1 == lb || lb + 1 == la)
            return true;
        return (m_flags & flagLinesClosed) != 0 && ((la == 0 && lb == m_nLines - 1) || (lb == 0 && la == m_nLines - 1));
    }
    if (la == lb)
    {
        if (ca + 1 == cb || cb + 1 == ca)
            return true;
        return (m_flags & flagColumnsClosed) != 0 &&
               ((ca == 0 && cb == m_nColumns - 1) || (cb == 0 && ca == m_nColumns - 1));
    }
    return false;
}

// Finds the grid slots on both sides of an edge; swapping a and b swaps the two results. With four
// columns and three lines, points 5 and 9 give 4 and 5. The wrap at the border applies to open
// patches as well, so a slot need not be a real face and should be checked with IsValidFace.
bool K3DMeshEditor::Patch::GetEdgeFaces(uint32_t out[2], uint32_t a, uint32_t b) const
{
    const uint32_t nGrid = GetGridPointCount();
    if (a == b || a >= nGrid || b >= nGrid)
        return false;
    const uint32_t W = m_nColumns, H = m_nLines;
    uint32_t ca, la, cb, lb;
    PointPosition(a, ca, la);
    PointPosition(b, cb, lb);
    if (ca == cb)
    {
        uint32_t lo = la < lb ? la : lb;
        const uint32_t hi = la < lb ? lb : la;
        // The pair on lines 0 and H - 1 is the edge in line H - 1.
        if (lo == 0 && hi == H - 1 && H > 2)
            lo = H - 1;
        else if (hi != lo + 1)
            return false;
        const uint32_t e = ca;
        const uint32_t left = PointIndex(e == 0 ? W - 1 : e - 1, lo);
        const uint32_t right = PointIndex(e, lo);
        out[0] = a < b ? left : right;
        out[1] = a < b ? right : left;
        return true;
    }
    if (la == lb)
    {
        uint32_t lo = ca < cb ? ca : cb;
        const uint32_t hi = ca < cb ? cb : ca;
        // Same seam rule across columns: the pair in columns 0 and W - 1 is the edge that starts
        // in column W - 1.
        if (lo == 0 && hi == W - 1 && W > 2)
            lo = W - 1;
        else if (hi != lo + 1)
            return false;
        const uint32_t l = la;
        const uint32_t above = PointIndex(lo, l == 0 ? H - 1 : l - 1);
        const uint32_t below = PointIndex(lo, l);
        out[0] = a < b ? below : above;
        out[1] = a < b ? above : below;
        return true;
    }
    return false;
}

// Looks only at slots that can be faces, so bytes stored for the last column or line of an open
// patch do not count. A patch without any slots returns true.
bool K3DMeshEditor::Patch::HasNoFaces() const
{
    const uint32_t nColumns = GetFaceColumnCount(), nLines = GetFaceLineCount();
    for (uint32_t l = 0; l < nLines; ++l)
        for (uint32_t c = 0; c < nColumns; ++c)
            if (GetFaceByte(c, l) != 0)
                return false;
    const uint32_t nGrid = GetGridPointCount();
    for (uint32_t k = 0; k < GetExtraTriangleCount(); ++k)
        if (GetFaceByte(nGrid + k) != 0)
            return false;
    return true;
}

// Goes from the point to its vertex and tests the top bit of that vertex's face sum. Read as a
// signed byte that bit is the sign, and a reversed face's 0xFF is -1. Until the sums are built, as
// after CopyFrom, the answer is false.
bool K3DMeshEditor::Patch::IsPointReversed(uint32_t point) const
{
    if (point >= m_pointVertex.GetLength())
        return false;
    const uint32_t v = m_pointVertex[point];
    if (v >= m_vertexFaceSum.GetLength())
        return false;
    return (m_vertexFaceSum[v] & 0x80) != 0;
}

} // namespace KovaraGL
