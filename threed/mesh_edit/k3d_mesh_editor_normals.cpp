// K3DMeshEditor::Patch: face normals, point normals and the vertex list, the
// data a patch derives from its points and faces.  Vector arithmetic is
// single precision, lengths are square roots taken in double.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

namespace KovaraGL {

namespace {

K3DFloatVector Unit(const K3DFloatVector &v)
{
    return v.GetNormalized();
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    K3DFloatVector r;
    a.ExteriorProduct(r, b);
    return r;
}

// The corners of grid face (c, l) are (c, l), (c', l), (c, l'), (c', l')
// with c' and l' the next column and line, wrapping: the walks below step
// them along instead of asking GetFaceCorners (two divisions) per face.
inline uint32_t NextWrapped(uint32_t i, uint32_t n)
{
    // With n = 4, index 2 gives 3 and index 3 gives 0; with n = 1 the only index is its own
    // successor, so no division is needed. The caller keeps i below n.
    return i + 1 == n ? 0 : i + 1;
}

// A grid face's normal from its corners (p00, p10, p01, p11).
inline K3DFloatVector GridFaceNormal(const K3DFloatVector &p00, const K3DFloatVector &p10, const K3DFloatVector &p01,
                                     const K3DFloatVector &p11)
{
    const K3DFloatVector a = Unit(p10 - p00);
    const K3DFloatVector b = Unit(p01 - p00);
    const K3DFloatVector cc = Unit(p11 - p00);
    // The cell counts as two triangles sharing the diagonal cc, and the operand orders make both
    // products point the same way on a flat cell, so they add up instead of cancelling. On a unit
    // square each has length 0.707 and the sum 1.414 is scaled back to 1.
    const K3DFloatVector x = Cross(cc, a), y = Cross(b, cc);
    K3DFloatVector n = x;
    // One usable triangle is enough, so a cell with one collapsed side still gets a unit normal.
    // When both are collapsed, the tiny x is returned unscaled and adds next to nothing to a later
    // sum.
    if (x.Length() > 0.0001 || y.Length() > 0.0001)
    {
        n += y;
        n = Unit(n);
    }
    return n;
}

} // namespace

// Computes all W × H cells, including the wrapping ones in the last column and line, whether or
// not the patch is closed. UpdateVertexNormals decides which cells count.
void K3DMeshEditor::Patch::UpdateFaceNormals()
{
    const uint32_t W = m_nColumns, H = m_nLines, nGridFaces = W * H;
    // Every grid face and its corners held: the arrays are read directly.
    const bool bWhole = m_positions.GetLength() >= nGridFaces && m_faceMap.GetLength() >= nGridFaces &&
                        m_faceShift.GetLength() >= nGridFaces && m_faceNormals.GetLength() >= nGridFaces;
    // bWhole sits in both loop conditions, so exactly one of the two grid loops does the work; the
    // other one, through the accessors, must give the same corner order.
    for (uint32_t l = 0; bWhole && l < H; ++l)
    {
        const K3DFloatVector *pRow = m_positions.GetBuffer() + l * W;
        const K3DFloatVector *pNext = m_positions.GetBuffer() + NextWrapped(l, H) * W;
        K3DFloatVector *pNormals = m_faceNormals.GetBuffer() + l * W;
        for (uint32_t c = 0; c < W; ++c)
        {
            const uint32_t c2 = NextWrapped(c, W);
            pNormals[c] = GridFaceNormal(pRow[c], pRow[c2], pNext[c], pNext[c2]);
        }
    }
    for (uint32_t l = 0; !bWhole && l < H; ++l)
    {
        for (uint32_t c = 0; c < W; ++c)
        {
            uint32_t corners[4];
            GetFaceCorners(c, l, corners);
            SetFaceNormal(c + l * W, GridFaceNormal(GetPosition(corners[0]), GetPosition(corners[1]),
                                                    GetPosition(corners[2]), GetPosition(corners[3])));
        }
    }
    const uint32_t nGrid = GetGridPointCount();
    for (uint32_t k = 0; k < GetExtraTriangleCount(); ++k)
    {
        // Triangle k has its corners at 3k to 3k + 2 and its normal after those of the grid: with
        // 12 grid points, triangle 2 reads entries 6 to 8 and writes normal 14.
        const K3DFloatVector p0 = GetPosition(m_extraTriangles[3 * k]);
        const K3DFloatVector u = Unit(GetPosition(m_extraTriangles[3 * k + 1]) - p0);
        const K3DFloatVector v = Unit(GetPosition(m_extraTriangles[3 * k + 2]) - p0);
        K3DFloatVector n = Cross(u, v);
        if (n.Length() > 0.0001)
            n = Unit(n);
        SetFaceNormal(nGrid + k, n);
    }
    m_bFaceNormalsStale = 0;
}

// Uses m_normals itself as the accumulator: cleared, summed over faces, merged over welded sets
// and only then normalised, so the order of these passes matters. Fixed normals are left
// untouched.
void K3DMeshEditor::Patch::UpdateVertexNormals()
{
    if ((m_flags & flagNormalsFixed) != 0)
        return;
    if (m_bFaceNormalsStale != 0)
        UpdateFaceNormals();
    const uint32_t nPoints = GetPointCount();
    for (uint32_t p = 0; p < nPoints; ++p)
        m_normals[p] = K3DFloatVector();
    // Corners are grid points, below P by the invariants; a corner past the
    // points (outside data) adds to nothing.
    auto add = [this, nPoints](uint32_t point, const K3DFloatVector &n) {
        if (point < nPoints)
            m_normals[point] += n;
    };
    const uint32_t nColumns = GetFaceColumnCount(), nLines = GetFaceLineCount();
    const uint32_t W = m_nColumns, H = m_nLines, nGridFaces = W * H;
    // Every corner a point and every face normal held: direct sums.
    const bool bWhole =
        nPoints >= nGridFaces && m_normals.GetLength() >= nGridFaces && m_faceNormals.GetLength() >= nGridFaces;
    for (uint32_t l = 0; bWhole && l < nLines; ++l)
    {
        K3DFloatVector *pRow = m_normals.GetBuffer() + l * W;
        K3DFloatVector *pNext = m_normals.GetBuffer() + NextWrapped(l, H) * W;
        const K3DFloatVector *pFaces = m_faceNormals.GetBuffer() + l * W;
        for (uint32_t c = 0; c < nColumns; ++c)
        {
            const uint32_t c2 = NextWrapped(c, W);
            const K3DFloatVector n = pFaces[c];
            // Face normals are added without weighting by area, so a large face counts no more
            // than a small one.
            pRow[c] += n;
            pRow[c2] += n;
            pNext[c] += n;
            pNext[c2] += n;
        }
    }
    for (uint32_t l = 0; !bWhole && l < nLines; ++l)
    {
        for (uint32_t c = 0; c < nColumns; ++c)
        {
            uint32_t corners[4];
            GetFaceCorners(c, l, corners);
            const K3DFloatVector n = GetFaceNormal(c + l * m_nColumns);
            for (uint32_t corner : corners)
                add(corner, n);
        }
    }
    const uint32_t nGrid = GetGridPointCount();
    for (uint32_t k = 0; k < GetExtraTriangleCount(); ++k)
    {
        K3DFloatVector n = GetFaceNormal(nGrid + k);
        // A triangle with face byte 0xFF contributes its normal reversed.
        if (GetFaceByte(nGrid + k) == 0xFF)
            n = -n;
        for (int i = 0; i < 3; ++i)
            add(m_extraTriangles[3 * k + i], n);
    }
    for (uint32_t s = 0; s < m_degenerateSets.GetSetCount(); ++s)
    {
        DegenerateSet entry;
        const uint32_t *pMembers = m_degenerateSets.GetSet(entry, s);
        if (pMembers == nullptr || entry.count == 0 || (entry.flags & 1) != 0)
            continue;
        K3DFloatVector sum;
        // Each member is normalised before summing, so a point with four coplanar faces weighs no
        // more than one with a single face. Writing waits for a second loop because the sum must
        // read every member's own normal first.
        for (uint32_t i = 0; i < entry.count; ++i)
            if (pMembers[i] < nPoints)
                sum += Unit(m_normals[pMembers[i]]);
        for (uint32_t i = 0; i < entry.count; ++i)
            if (pMembers[i] < nPoints)
                m_normals[pMembers[i]] = sum;
    }
    for (uint32_t p = 0; p < nPoints; ++p)
        m_normals[p] = Unit(m_normals[p]);
}

// Numbers the grid points that touch a face with a nonzero byte, in line order, and fills the maps
// both ways. Extra points get no entry here.
void K3DMeshEditor::Patch::UpdateVertexList()
{
    if (m_bTopologyStale == 0)
        return;
    const uint32_t W = m_nColumns, H = m_nLines, nGrid = GetGridPointCount();
    if (nGrid == 0)
    {
        m_vertexPoints.RemoveAll();
        m_pointVertex.RemoveAll();
        return;
    }
    // Room is made for the case that every point is used. A failed allocation returns with the
    // stale flag still set, so the next call tries again.
    if (m_vertexPoints.EnsureLength(nGrid) == nullptr || m_pointVertex.EnsureLength(nGrid) == nullptr ||
        m_vertexFaceSum.EnsureLength(nGrid) == nullptr)
        return;
    const bool bLinesClosed = (m_flags & flagLinesClosed) != 0;
    const bool bColumnsClosed = (m_flags & flagColumnsClosed) != 0;
    uint32_t n = 0;
    for (uint32_t j = 0; j < H; ++j)
    {
        // b and c are the face lines before and after point line j. With H = 4 and open lines, j =
        // 0 gives 0 and 0, j = 2 gives 1 and 2, j = 3 gives 2 and 2; closed, j = 0 gives 3 and 0.
        // On an open border the same face is therefore read twice.
        const uint32_t b = j > 0 ? j - 1 : (bLinesClosed ? H - 1 : 0);
        const uint32_t c = (j == H - 1 && !bLinesClosed) ? b : j;
        for (uint32_t k = 0; k < W; ++k)
        {
            const uint32_t p = k > 0 ? k - 1 : (bColumnsClosed ? W - 1 : 0);
            const uint32_t q = (k == W - 1 && !bColumnsClosed) ? p : k;
            // Written before the skip, so an unused point holds the number of the next used one.
            // If only point 2 of four is unused, this map reads 0, 1, 2, 2 and m_vertexPoints 0,
            // 1, 3; an entry is a real vertex only if m_vertexPoints leads back to the point.
            m_pointVertex[k + j * W] = n;
            const uint8_t bytes[4] = {GetFaceByte(q, c), GetFaceByte(p, c), GetFaceByte(q, b), GetFaceByte(p, b)};
            // Tested with OR because the stored sum keeps only eight bits: two bytes of 0x80 add
            // up to 0 although the point is used.
            if ((bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0)
                continue;
            m_vertexFaceSum[n] = (uint8_t)(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
            m_vertexPoints[n] = k + j * W;
            ++n;
        }
    }
    m_vertexPoints.Resize(n);
    m_vertexFaceSum.Resize(n);
    m_bTopologyStale = 0;
}

} // namespace KovaraGL
