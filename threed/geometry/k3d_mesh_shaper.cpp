/*
 * Turns a grid of vertices into an indexed triangle list and hands it to a render target or a
 * vertex buffer. GetGridInfo derives the counts from flags, columns and rows, and MakeGridIndices
 * relies on them, so both must be given the same flags and columns. One path fills the member
 * arrays through GrowVertexArrays and ends in AddShapeMesh and AddGridMesh, which derives the
 * counts again; the other writes into arrays reserved in the target and ends in CommitGridMesh.
 */
#include "threed/geometry/k3d_mesh_shaper.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "threed/geometry/k3d_geometry_limits.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshShaper, NSLObject)

namespace KovaraGL {

K3DMeshShaper::K3DMeshShaper() {}

K3DMeshShaper::~K3DMeshShaper() {}

uint32_t K3DMeshShaper::GetGridInfo(GridInfo &info, uint32_t nFlags, uint32_t nColumns, uint32_t nRows)
{
    // Cleared first, so that each early return below leaves the counts at 0.
    info = GridInfo{0, 0, 0, 0, 0};
    // Counts are worked out in 64 bits; a grid above the primitive caps is
    // refused as empty.
    const uint64_t nRowVertices = (uint64_t)nColumns + 1;
    const uint64_t nPerBand = 2 * (uint64_t)nColumns + ((nFlags & gridLoopColumns) != 0 ? 2 : 0);
    uint64_t nRowsLeft = nRows;
    uint64_t nFirst = 0, nTriangles = 0, nVertices = 0, nWrap = 0, nBands = 0;
    if ((nFlags & gridLoopRows) != 0)
    {
        // Closed rows add a band from the last row back to row 0, and the cap flags are ignored.
        nBands = nRowsLeft + 1;
        nVertices = nRowVertices * (nRowsLeft + 1);
        nWrap = nVertices;
        nTriangles = nPerBand * (nRowsLeft + 1);
    }
    else
    {
        // A fan has half a band's triangles. With 4 columns, 3 rows, closed columns and both caps,
        // a band has 10 and a fan 5; the caps leave 1 row, giving 1 band, 2 + 5 × 2 = 12 vertices,
        // 10 + 10 = 20 triangles and iWrap = 1 + 10 = 11, the end centre.
        const uint64_t nFan = nPerBand / 2;
        uint64_t nCapTriangles = 0, nCapVertices = 0;
        if ((nFlags & gridCapFirst) != 0)
        {
            if (nRowsLeft == 0)
                return 0;
            nFirst = 1, --nRowsLeft, nCapVertices = 1, nCapTriangles = nFan;
        }
        if ((nFlags & gridCapLast) != 0)
        {
            if (nRowsLeft == 0)
                return 0;
            --nRowsLeft, ++nCapVertices, nCapTriangles += nFan;
        }
        nBands = nRowsLeft;
        nWrap = nFirst + nRowVertices * (nRowsLeft + 1);
        nVertices = nCapVertices + nRowVertices * (nRowsLeft + 1);
        nTriangles = nCapTriangles + nPerBand * nRowsLeft;
    }
    if (nTriangles == 0 || 3 * nTriangles > k3dMaxPrimitiveIndices || nVertices > k3dMaxPrimitiveVertices)
        return 0;
    info.nTriangles = (uint32_t)nTriangles;
    info.nVertices = (uint32_t)nVertices;
    info.iFirst = (uint32_t)nFirst;
    info.iWrap = (uint32_t)nWrap;
    info.nBands = (uint32_t)nBands;
    return info.nTriangles;
}

void K3DMeshShaper::MakeGridIndices(uint32_t nFlags, uint32_t nColumns, const GridInfo &info, uint32_t *pIndices)
{
    uint32_t *p = pIndices;
    auto Put = [&p](uint32_t a, uint32_t b, uint32_t c) {
        p[0] = a, p[1] = b, p[2] = c;
        p += 3;
    };
    const bool bLoopColumns = (nFlags & gridLoopColumns) != 0;
    const uint32_t C = nColumns;
    if ((nFlags & gridCapFirst) != 0 && (nFlags & gridLoopRows) == 0)
    {
        // The fan runs along the first row against the direction of the band triangles, so that
        // both turn the same way.
        for (uint32_t j = 0; j < C; ++j)
            Put(0, j + 2, j + 1);
        if (bLoopColumns)
            Put(0, 1, C + 1);
    }
    uint32_t row = info.iFirst;
    for (uint32_t band = 0; band < info.nBands; ++band)
    {
        uint32_t next = row + C + 1;
        // Met on the last band of closed rows, where iFirst is 0 and next becomes 0; open rows
        // stay below iWrap.
        if (next >= info.iWrap)
            next = next + info.iFirst - info.iWrap;
        for (uint32_t j = 0; j < C; ++j)
        {
            Put(row + j, row + j + 1, next + j);
            Put(row + j + 1, next + j + 1, next + j);
        }
        if (bLoopColumns)
        {
            Put(row + C, row, next + C);
            Put(row, next, next + C);
        }
        row = next;
    }
    if ((nFlags & gridCapLast) != 0 && (nFlags & gridLoopRows) == 0)
    {
        // The band loop has left row at the last body row, or at the first when there are no
        // bands.
        const uint32_t centre = info.iWrap;
        for (uint32_t j = 0; j < C; ++j)
            Put(row + j, row + j + 1, centre);
        if (bLoopColumns)
            Put(row + C, row, centre);
    }
    if ((nFlags & gridReverse) != 0)
    {
        // Runs over the finished list, so caps, bands and seams are turned alike.
        for (uint32_t t = 0; t < info.nTriangles; ++t)
        {
            const uint32_t b = pIndices[3 * t + 1];
            pIndices[3 * t + 1] = pIndices[3 * t + 2];
            pIndices[3 * t + 2] = b;
        }
    }
}

int K3DMeshShaper::AddGridMesh(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, uint32_t nFlags,
                               uint32_t nColumns, uint32_t nRows, const K3DFloatVector4 *pvPosition,
                               const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUV, const Color3D *pColor)
{
    GridInfo info;
    if (pTarget == nullptr || GetGridInfo(info, nFlags, nColumns, nRows) == 0)
        return 1;
    // The indices have their own array, so growing it leaves the vertex pointers from AddShapeMesh
    // valid.
    uint32_t *pIndices = GrowWorkArray(m_arrayIndex, 3 * info.nTriangles);
    if (pIndices == nullptr)
        return 1;
    MakeGridIndices(nFlags, nColumns, info, pIndices);
    return pTarget->AddIndexedTriangleList(pMaterial, 0, info.nTriangles, info.nVertices, pvPosition, pvNormal, pvUV,
                                           pColor, pIndices);
}

bool K3DMeshShaper::GrowVertexArrays(uint32_t n, PrimitiveBuffer &buffer)
{
    buffer.pvVertex = GrowWorkArray(m_arrayPosition, n);
    buffer.pvNormal = GrowWorkArray(m_arrayNormal, n);
    buffer.pvUVMap = GrowWorkArray(m_arrayUV, n);
    buffer.pColor = GrowWorkArray(m_arrayColor, n);
    // AddGridMesh grows and fills the index array itself.
    buffer.pIndexedList = nullptr;
    return buffer.pvVertex != nullptr && buffer.pvNormal != nullptr && buffer.pvUVMap != nullptr &&
           buffer.pColor != nullptr;
}

// The arrays may be longer than the grid; the shape must be the one their vertices were made for.
int K3DMeshShaper::AddShapeMesh(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const GridShape &shape)
{
    return AddGridMesh(pTarget, pMaterial, shape.nFlags, shape.nColumns, shape.nRows, m_arrayPosition.GetBuffer(),
                       m_arrayNormal.GetBuffer(), m_arrayUV.GetBuffer(), m_arrayColor.GetBuffer());
}

// The info must come from this same shape, and the index list must have room for 3 × nTriangles
// entries.
int K3DMeshShaper::CommitGridMesh(const GridInfo &info, K3DVertexBufferInterface *pTarget, const GridShape &shape,
                                  PrimitiveBuffer &buffer)
{
    MakeGridIndices(shape.nFlags, shape.nColumns, info, buffer.pIndexedList);
    return pTarget->AddPrimitiveBuffer(nullptr, 0, 4, buffer, 3 * info.nTriangles, info.nVertices);
}

} // namespace KovaraGL
