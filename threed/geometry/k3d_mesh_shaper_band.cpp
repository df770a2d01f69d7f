// The mesh shaper's shapes along a polyline: bands facing a viewing vector
// and round tubes with hemispherical caps, through the work arrays (adders)
// or straight into a primitive reserved in the target (builders).
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/geometry/k3d_shaper_vector_ops.h"

#include <cmath>

namespace KovaraGL {

using namespace ShaperVector;

namespace {

// Each shape is sized first and filled second. The Get...Info methods turn point and parameter
// counts into grid flags, columns and rows, and the Make...Vertices methods then write the
// vertices row by row, in numbers that must match that grid. The Add and Build methods run the
// same sizing and filling, and differ in whether AddShape or BuildShape supplies the buffer. The
// Make methods check nothing themselves, so sizing and the null tests have to come first.
const double kPi = 3.14159265358979323846;

// The shape's grid, or empty when a count does not fit 32 bits.
uint32_t ShapeInfo(K3DMeshShaper::GridInfo &info, K3DMeshShaper::GridShape &shape, uint32_t nFlags, uint64_t nColumns,
                   uint64_t nRows)
{
    shape = K3DMeshShaper::GridShape{0, 0, 0};
    info = K3DMeshShaper::GridInfo{0, 0, 0, 0, 0};
    // Tested before the casts, which would otherwise cut the count: 0x80000001 band colours ask
    // for 0x100000000 columns, which would become 0.
    if (nColumns > 0xFFFFFFFFull || nRows > 0xFFFFFFFFull)
        return 0;
    if (K3DMeshShaper::GetGridInfo(info, nFlags, (uint32_t)nColumns, (uint32_t)nRows) == 0)
        return 0;
    shape = K3DMeshShaper::GridShape{nFlags, (uint32_t)nColumns, (uint32_t)nRows};
    return info.nTriangles;
}

// Alphas and pLevels are left out because both may be null; MakeBandVertices has a fallback for
// each.
bool BandInputs(const K3DMeshShaper::BandParam &param, const K3DFloatVector4 *pvPoints, const float *pWidths)
{
    return param.pColors != nullptr && pvPoints != nullptr && pWidths != nullptr;
}

} // namespace

uint32_t K3DMeshShaper::GetBandInfo(GridInfo &info, GridShape &shape, const BandParam &param, uint32_t nPoints)
{
    // One point gives no segment and one colour no width. This also keeps nPoints - 1 from
    // wrapping at zero points.
    if (nPoints <= 1 || param.nColors <= 1)
    {
        shape = GridShape{0, 0, 0};
        info = GridInfo{0, 0, 0, 0, 0};
        return 0;
    }
    const uint32_t nFlags = (param.nFlags & BandParam::closedPath) != 0 ? (uint32_t)gridLoopRows : 0u;
    // Three colours and four points give 4 columns and 3 rows, so 5 vertices in each of 4 vertex
    // rows, the 2 * m - 1 that MakeBandVertices writes. The 64-bit product lets ShapeInfo see an
    // overflow.
    return ShapeInfo(info, shape, nFlags, 2 * (uint64_t)param.nColors - 2, nPoints - 1);
}

// Writes one row across the band per point, mirrored about the path: colour 0 lies on the centre
// line and the last colour on both edges. Needs at least two points and two colours.
void K3DMeshShaper::MakeBandVertices(const PrimitiveBuffer &buffer, const K3DFloatVector &vView, const BandParam &param,
                                     uint32_t nPoints, const K3DFloatVector4 *pvPoints, const float *pWidths,
                                     const uint32_t *pAlphas)
{
    const uint32_t m = param.nColors;
    const uint32_t nRow = 2 * m - 1;
    const K3DFloatVector u = Normalized(vView);
    const K3DFloatVector4 normal = Point(-u, 0);
    K3DFloatVector d = Normalized(Xyz(pvPoints[1]) - Xyz(pvPoints[0]));
    if ((param.nFlags & BandParam::closedPath) != 0)
    {
        // The blend of the closing and the first segment, as it is.
        const K3DFloatVector e = Normalized(Xyz(pvPoints[0]) - Xyz(pvPoints[nPoints - 1]));
        d = Scale(Add(d, e), 0.5f);
    }
    float v = param.rVOffset;
    for (uint32_t i = 0; i < nPoints; ++i)
    {
        // On entry d is the direction of the segment before this point. The last point has no
        // segment after it, so s = d keeps that direction.
        K3DFloatVector s = d;
        float rLength = 0;
        if (i + 1 < nPoints)
        {
            s = Xyz(pvPoints[i + 1]) - Xyz(pvPoints[i]);
            rLength = (float)s.Length();
            // A segment of almost no length is not divided, so coincident points cause no division
            // by zero, and the sum below stays practically at the previous direction.
            if (rLength > 1e-8f)
                s = s / rLength;
            // For this row only, d becomes the blend of both neighbouring segments, so the band's
            // side is mitred at a bend.
            d = Normalized(Add(d, s));
        }
        const K3DFloatVector side = Normalized(Cross(u, d));
        const K3DFloatVector c = AddScaled(Xyz(pvPoints[i]), u, param.rZBias);
        const uint32_t iRow = i * nRow;
        for (uint32_t r = 0; r < nRow; ++r)
        {
            // Folds the row index around the centre: with m = 3, r = 0 to 4 gives j = 2, 1, 0, 1,
            // 2.
            const uint32_t j = r >= m - 1 ? r - (m - 1) : (m - 1) - r;
            float t = 0;
            // Without levels and with m = 3, the offsets are 1/3 and 2/3 of the point's width. A
            // level table needs m entries, of which entry 0 is never read.
            if (j != 0)
                t = (param.pLevels != nullptr ? param.pLevels[j] : (float)j / (float)m) * pWidths[i];
            K3DFloatVector4 &position = buffer.pvVertex[iRow + r];
            // Only the centre vertex takes over the point's w; the vertices beside it get 0.
            if (j == 0)
                position = Point(c, pvPoints[i].w);
            else
                position = Point(AddScaled(c, side, r > m - 1 ? t : -t), 0);
            buffer.pvNormal[iRow + r] = normal;
            buffer.pvUVMap[iRow + r] = K2DFloatVector((float)r * param.rUScale / (float)(2 * m - 2), v);
            Color3D colour = param.pColors[j];
            // The point's alpha replaces the top byte of the colour. It is limited to 255 before
            // the shift, since higher bits would be lost: 256 would turn into 0.
            if (pAlphas != nullptr)
                colour.rgbMul = (colour.rgbMul & 0x00FFFFFFu) | ((pAlphas[i] > 255 ? 255u : pAlphas[i]) << 24);
            buffer.pColor[iRow + r] = colour;
        }
        // Advanced after the row is written, so v at a point reflects the path length up to it and
        // texture spacing follows distance, not point count.
        v += param.rVScale * rLength;
        // Puts back the plain segment direction in place of the blend, ready for the next point.
        d = s;
    }
}

int K3DMeshShaper::AddBand(K3DRenderBufferInterface *pTarget, const K3DFloatVector &vView, K3DMaterial *pMaterial,
                           const BandParam &param, uint32_t nPoints, const K3DFloatVector4 *pvPoints,
                           const float *pWidths, const uint32_t *pAlphas)
{
    GridInfo info;
    GridShape shape;
    if (GetBandInfo(info, shape, param, nPoints) == 0 || !BandInputs(param, pvPoints, pWidths))
        return KSystem::statusFailed;
    return AddShape(pTarget, pMaterial, info, shape, [&](const PrimitiveBuffer &buffer) {
        MakeBandVertices(buffer, vView, param, nPoints, pvPoints, pWidths, pAlphas);
    });
}

int K3DMeshShaper::BuildBand(K3DVertexBufferInterface *pTarget, const K3DFloatVector &vView, const BandParam &param,
                             uint32_t nPoints, const K3DFloatVector4 *pvPoints, const float *pWidths,
                             const uint32_t *pAlphas)
{
    GridInfo info;
    GridShape shape;
    if (GetBandInfo(info, shape, param, nPoints) == 0 || !BandInputs(param, pvPoints, pWidths))
        return KSystem::statusFailed;
    return BuildShape(pTarget, info, shape, [&](const PrimitiveBuffer &buffer) {
        MakeBandVertices(buffer, vView, param, nPoints, pvPoints, pWidths, pAlphas);
    });
}

// Derives each width from the point's signed distance to vOrigin along the axis: 3 units at a
// scale of 0.5 give 1.5. A negative distance swaps the band's two sides. The axis also serves as
// the viewing vector.
int K3DMeshShaper::AddBandAlongAxis(K3DRenderBufferInterface *pTarget, const K3DFloatVector &vAxis,
                                    const K3DFloatVector &vOrigin, K3DMaterial *pMaterial, const BandParam &param,
                                    uint32_t nPoints, float rScale, const K3DFloatVector4 *pvPoints,
                                    const uint32_t *pAlphas)
{
    GridInfo info;
    GridShape shape;
    if (GetBandInfo(info, shape, param, nPoints) == 0 || pvPoints == nullptr)
        return KSystem::statusFailed;
    // The widths live in the shaper's own work array, so m_arrayScalar must stay untouched until
    // AddBand has made the vertices.
    float *pWidths = GrowWorkArray(m_arrayScalar, nPoints);
    if (pWidths == nullptr)
        return KSystem::statusFailed;
    const K3DFloatVector a = Normalized(vAxis);
    for (uint32_t i = 0; i < nPoints; ++i)
        pWidths[i] = Dot(Xyz(pvPoints[i]) - vOrigin, a) * rScale;
    return AddBand(pTarget, vAxis, pMaterial, param, nPoints, pvPoints, pWidths, pAlphas);
}

uint32_t K3DMeshShaper::GetCappedTubeInfo(GridInfo &info, GridShape &shape, const CappedTubeParam &param,
                                          uint32_t nPoints, bool bInsideOut)
{
    if (nPoints <= 1 || param.nRingDivisions <= 1)
    {
        shape = GridShape{0, 0, 0};
        info = GridInfo{0, 0, 0, 0, 0};
        return 0;
    }
    const uint64_t nCaps = ((param.nFlags & CappedTubeParam::capFirst) != 0 ? 1 : 0) +
                           ((param.nFlags & CappedTubeParam::capLast) != 0 ? 1 : 0);
    // Inside out reverses the grid here, while MakeCappedTubeVertices flips the normals; the two
    // must be given the same flag.
    const uint32_t nFlags = gridLoopColumns | (bInsideOut ? (uint32_t)gridReverse : 0u);
    // Four points, 8 ring divisions and two caps of 3 divisions give 7 columns and 3 + 6 = 9 rows,
    // matching the 3 + 4 + 3 = 10 rings written. The looped columns close each ring without a
    // repeated vertex.
    return ShapeInfo(info, shape, nFlags, param.nRingDivisions - 1,
                     (uint64_t)(nPoints - 1) + nCaps * param.nCapDivisions);
}

void K3DMeshShaper::MakeCappedTubeVertices(const PrimitiveBuffer &buffer, const CappedTubeParam &param,
                                           const K3DFloatVector &vReference, uint32_t nPoints,
                                           const K3DFloatVector4 *pvPoints, const float *pRadiusScales,
                                           const int32_t *pAlphas, bool bInsideOut)
{
    const uint32_t D = param.nRingDivisions, K = param.nCapDivisions;
    const double A = 2 * kPi / D;
    const float du = param.rUScale / (float)D;
    const float sign = bInsideOut ? -1.0f : 1.0f;
    const uint32_t nBaseAlpha = param.nColorMultiply >> 24;
    auto Radius = [&](uint32_t i) {
        return pRadiusScales != nullptr ? param.rRadius * pRadiusScales[i] : param.rRadius;
    };
    auto Colour = [&](uint32_t i) {
        if (pAlphas == nullptr)
            return param.nColorMultiply;
        const int32_t a = pAlphas[i];
        // Values above 255 become 256 so that the shift by 8 returns the base alpha unchanged.
        // With a base of 255, an alpha of 300 gives 255, but 255 gives 254.
        const uint32_t c = a < 0 ? 0u : a > 255 ? 256u : (uint32_t)a;
        return (param.nColorMultiply & 0x00FFFFFFu) | (((c * nBaseAlpha) >> 8) << 24);
    };
    uint32_t index = 0;
    float v = param.rVOffset;
    // Writes D vertices by turning r step by step about the axis. Only the part of r across the
    // axis turns, so a tilted r gives the smaller, shifted rings of a cap. It advances the shared
    // index, so the order of calls is the vertex order.
    auto Ring = [&](const K3DFloatVector4 &q, K3DFloatVector r, float rho, const K3DFloatVector &axis,
                    uint32_t nColour) {
        const K3DFloatMatrix turn = Rotation(axis, A);
        for (uint32_t j = 0; j < D; ++j, ++index)
        {
            buffer.pvVertex[index] = Point(AddScaled(Xyz(q), r, rho), q.w);
            buffer.pvNormal[index] = Point(Scale(r, sign), 0);
            buffer.pvUVMap[index] = K2DFloatVector(param.rUOffset + (float)j * du, v);
            buffer.pColor[index] = Color3D(nColour, param.nColorAdd);
            r = Apply(turn, r);
        }
    };
    K3DFloatVector d = Normalized(Xyz(pvPoints[1]) - Xyz(pvPoints[0]));
    // The reference is normalized but not made perpendicular to the path, so the caller must pass
    // one that is perpendicular to the first segment.
    K3DFloatVector n = Normalized(vReference);
    if ((param.nFlags & CappedTubeParam::capFirst) != 0)
    {
        const K3DFloatVector c = Cross(d, n);
        for (uint32_t r = 0; r < K; ++r)
        {
            // With K = 3 the angles are 90, 60 and 30 degrees. The first ring collapses into the
            // pole, and the ring at 0 is left to the path loop. With K = 0 nothing is divided.
            const double phi = (1.0 - (double)r / K) * kPi / 2;
            Ring(pvPoints[0], Apply(Rotation(c, phi), n), Radius(0), d, Colour(0));
            v += param.rCapVLength / (float)K;
        }
    }
    for (uint32_t i = 0; i < nPoints; ++i)
    {
        K3DFloatVector s = d, n2 = n;
        if (i + 1 < nPoints)
        {
            s = Normalized(Xyz(pvPoints[i + 1]) - Xyz(pvPoints[i]));
            K3DFloatMatrix turn;
            // Carries n along with the turn from one segment to the next, so the ring's starting
            // vertex follows the bends without added twist.
            turn.VectorRotationOf(d, s);
            n2 = Normalized(Apply(turn, n));
        }
        // At a bend the ring stands midway between both segments. Normalizing keeps its radius at
        // Radius(i), and at the last point the averages are simply n and d.
        Ring(pvPoints[i], Normalized(Scale(Add(n, n2), 0.5f)), Radius(i), Normalized(Scale(Add(d, s), 0.5f)),
             Colour(i));
        if (i + 1 < nPoints)
            v += param.rVScale * (float)(Xyz(pvPoints[i + 1]) - Xyz(pvPoints[i])).Length();
        d = s;
        n = n2;
    }
    if ((param.nFlags & CappedTubeParam::capLast) != 0)
    {
        // After the loop, d and n belong to the last segment, which is what this cap is built on.
        const K3DFloatVector c = Cross(d, n);
        for (uint32_t r = 1; r <= K; ++r)
        {
            // Starts at r = 1 because the path's last ring is already the cap's rim; K = 3 gives
            // -30, -60 and -90 degrees, ending in the pole.
            const double phi = -((double)r / K) * kPi / 2;
            Ring(pvPoints[nPoints - 1], Apply(Rotation(c, phi), n), Radius(nPoints - 1), d, Colour(nPoints - 1));
            v += param.rCapVLength / (float)K;
        }
    }
}

int K3DMeshShaper::AddCappedTube(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial,
                                 const CappedTubeParam &param, const K3DFloatVector &vReference, uint32_t nPoints,
                                 const K3DFloatVector4 *pvPoints, const float *pRadiusScales, const int32_t *pAlphas,
                                 bool bInsideOut)
{
    GridInfo info;
    GridShape shape;
    // Radius scales and alphas may be null: the tube then has one radius and the alpha of
    // nColorMultiply throughout.
    if (GetCappedTubeInfo(info, shape, param, nPoints, bInsideOut) == 0 || pvPoints == nullptr)
        return KSystem::statusFailed;
    return AddShape(pTarget, pMaterial, info, shape, [&](const PrimitiveBuffer &buffer) {
        MakeCappedTubeVertices(buffer, param, vReference, nPoints, pvPoints, pRadiusScales, pAlphas, bInsideOut);
    });
}

int K3DMeshShaper::BuildCappedTube(K3DVertexBufferInterface *pTarget, const CappedTubeParam &param,
                                   const K3DFloatVector &vReference, uint32_t nPoints, const K3DFloatVector4 *pvPoints,
                                   const float *pRadiusScales, const int32_t *pAlphas)
{
    GridInfo info;
    GridShape shape;
    if (GetCappedTubeInfo(info, shape, param, nPoints, false) == 0 || pvPoints == nullptr)
        return KSystem::statusFailed;
    return BuildShape(pTarget, info, shape, [&](const PrimitiveBuffer &buffer) {
        MakeCappedTubeVertices(buffer, param, vReference, nPoints, pvPoints, pRadiusScales, pAlphas, false);
    });
}

// Only the first segment counts, since MakeCappedTubeVertices carries its reference along the rest
// of the path itself. Without a segment the x axis is returned, so vAxis is always set.
void K3DMeshShaper::GetPathReferenceAxis(uint32_t nPoints, K3DFloatVector &vAxis, const K3DFloatVector4 *pvPoints)
{
    if (nPoints <= 1 || pvPoints == nullptr)
    {
        vAxis = K3DFloatVector(1, 0, 0);
        return;
    }
    vAxis = Column(DirectionFrame(Xyz(pvPoints[1]) - Xyz(pvPoints[0])), 0);
}

} // namespace KovaraGL
