// The mesh shaper's solids: discs and rings, cylinders and spheres over the
// grid, and boxes of their own 36 vertices.
#include "threed/geometry/k3d_mesh_shaper.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "threed/geometry/k3d_shaper_vector_ops.h"

#include <cmath>

namespace KovaraGL {

using namespace ShaperVector;

namespace {

// Builds discs, cylinders, spheres and boxes as triangle meshes. For the first three, an info step
// checks the parameters and describes a grid, and a vertex step then writes that grid row by row;
// the two must agree on the number of rows and of points in a row. The Add calls send the mesh to
// a render buffer with a material and the Build calls send it to a vertex buffer, both using the
// same vertex step. Boxes bypass the grid and are written from fixed tables.
const double kPi = 3.14159265358979323846;

// Clears both outputs so that a refused solid leaves an empty grid and no stale counts. The Add
// and Build calls turn the returned 0 into statusFailed.
uint32_t Empty(K3DMeshShaper::GridInfo &info, K3DMeshShaper::GridShape &shape)
{
    info = K3DMeshShaper::GridInfo{0, 0, 0, 0, 0};
    shape = K3DMeshShaper::GridShape{0, 0, 0};
    return 0;
}

uint32_t SolidInfo(K3DMeshShaper::GridInfo &info, K3DMeshShaper::GridShape &shape, uint32_t nFlags, uint32_t nColumns,
                   uint32_t nRows)
{
    if (K3DMeshShaper::GetGridInfo(info, nFlags, nColumns, nRows) == 0)
        return Empty(info, shape);
    shape = K3DMeshShaper::GridShape{nFlags, nColumns, nRows};
    return info.nTriangles;
}

uint32_t Reversed(bool bInsideOut)
{
    return bInsideOut ? (uint32_t)K3DMeshShaper::gridReverse : 0u;
}

} // namespace

uint32_t K3DMeshShaper::GetDiscInfo(GridInfo &info, GridShape &shape, const DiscParam &param)
{
    // At least 3 points per ring and 2 rings are required, which also keeps the divisors S - 1 and
    // Q - 1 in MakeDiscVertices above 0. The grid is counted in cells, hence one less than the
    // points each way.
    if (param.nRingDivisions <= 2 || param.nRingCount <= 1)
        return Empty(info, shape);
    return SolidInfo(info, shape, gridLoopColumns, param.nRingDivisions - 1, param.nRingCount - 1);
}

void K3DMeshShaper::MakeDiscVertices(const PrimitiveBuffer &buffer, const DiscParam &param)
{
    const uint32_t S = param.nRingDivisions, Q = param.nRingCount;
    const K3DFloatVector facing = Xyz(param.vFacing);
    const K3DFloatMatrix frame = DirectionFrame(facing);
    const K3DFloatVector x = Scale(Column(frame, 0), param.rScaleX), y = Scale(Column(frame, 1), param.rScaleY);
    const K3DFloatVector4 normal = Point(facing, 0);
    uint32_t index = 0;
    for (uint32_t k = 0; k < Q; ++k)
    {
        // The w of vFacing is the inner radius, and the rings run from the outside in: with w = 5,
        // width 2 and 3 rings the radii are 7, 6 and 5. With w = 0 the last ring shrinks to the
        // centre and leaves no hole.
        const float rho = param.vFacing.w + param.rRingWidth - (float)k * param.rRingWidth / (float)(Q - 1);
        const float v = (float)k * param.rVScale / (float)(Q - 1);
        // The colours are indexed by ring, outermost first, so the array must hold nRingCount
        // entries.
        const Color3D colour = param.pRingColors != nullptr ? param.pRingColors[k] : Color3D(0xFFFFFFFFu, 0);
        for (uint32_t j = 0; j < S; ++j, ++index)
        {
            // Dividing by S - 1 brings the last point back onto the first, with u at the full
            // rUScale: 5 points stand at 0, 90, 180, 270 and 360 degrees.
            const double theta = j * 2 * kPi / (S - 1);
            const K3DFloatVector p =
                AddScaled(AddScaled(param.vCentre, x, rho * (float)std::cos(theta)), y, rho * (float)std::sin(theta));
            buffer.pvVertex[index] = Point(p, 0);
            buffer.pvNormal[index] = normal;
            buffer.pvUVMap[index] = K2DFloatVector((float)j * param.rUScale / (float)(S - 1), v);
            buffer.pColor[index] = colour;
        }
    }
}

int K3DMeshShaper::AddDisc(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const DiscParam &param)
{
    GridInfo info;
    GridShape shape;
    if (GetDiscInfo(info, shape, param) == 0)
        return KSystem::statusFailed;
    return AddShape(pTarget, pMaterial, info, shape,
                    [&](const PrimitiveBuffer &buffer) { MakeDiscVertices(buffer, param); });
}

int K3DMeshShaper::BuildDisc(K3DVertexBufferInterface *pTarget, const DiscParam &param)
{
    GridInfo info;
    GridShape shape;
    if (GetDiscInfo(info, shape, param) == 0)
        return KSystem::statusFailed;
    return BuildShape(pTarget, info, shape, [&](const PrimitiveBuffer &buffer) { MakeDiscVertices(buffer, param); });
}

uint32_t K3DMeshShaper::GetCylinderInfo(GridInfo &info, GridShape &shape, const CylinderParam &param, bool bInsideOut)
{
    // The zero test keeps nRingDivisions - 1 from wrapping. The length is passed on as cells, so G
    // divisions need the G + 1 rings that MakeCylinderVertices writes.
    if (param.nRingDivisions == 0 || param.nLengthDivisions <= 1)
        return Empty(info, shape);
    return SolidInfo(info, shape, gridLoopColumns | Reversed(bInsideOut), param.nRingDivisions - 1,
                     param.nLengthDivisions);
}

void K3DMeshShaper::MakeCylinderVertices(const PrimitiveBuffer &buffer, const CylinderParam &param, bool bInsideOut)
{
    const uint32_t S = param.nRingDivisions, G = param.nLengthDivisions;
    // With the axis normalised, rLength alone sets the height: length 10 in 4 divisions puts the
    // rings 0, 2.5, 5, 7.5 and 10 from vBase. Only the side wall is made, without end caps.
    const K3DFloatVector a = Normalized(param.vAxis);
    const K3DFloatMatrix frame = DirectionFrame(a);
    const K3DFloatVector xa = Column(frame, 0), ya = Column(frame, 1);
    const float step = param.rLength / (float)G;
    // Turning a solid inside out takes two changes that belong together: the normals flip here,
    // the triangles through gridReverse in the grid's flags. The same bInsideOut must therefore
    // reach both steps.
    const float sign = bInsideOut ? -1.0f : 1.0f;
    uint32_t index = 0;
    for (uint32_t k = 0; k <= G; ++k)
    {
        const K3DFloatVector centre = AddScaled(param.vBase, a, (float)k * step);
        const float v = param.rVOffset + (float)k * param.rVScale / (float)G;
        for (uint32_t j = 0; j < S; ++j, ++index)
        {
            // The division is by S, not S - 1 as on the disc, so the last point stops one step
            // short of the first: with 8 points it stands at 315 degrees.
            const double theta = j * 2 * kPi / S;
            const K3DFloatVector offset =
                Scale(AddScaled(Scale(xa, (float)std::cos(theta)), ya, (float)std::sin(theta)), param.rRadius);
            buffer.pvVertex[index] = Point(Add(centre, offset), 0);
            buffer.pvNormal[index] = Point(Scale(Normalized(offset), sign), 0);
            buffer.pvUVMap[index] = K2DFloatVector(param.rUOffset + (float)j * param.rUScale / (float)S, v);
            buffer.pColor[index] = Color3D(param.nColorMultiply, param.nColorAdd);
        }
    }
}

int K3DMeshShaper::AddCylinder(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const CylinderParam &param,
                               bool bInsideOut)
{
    GridInfo info;
    GridShape shape;
    if (GetCylinderInfo(info, shape, param, bInsideOut) == 0)
        return KSystem::statusFailed;
    return AddShape(pTarget, pMaterial, info, shape,
                    [&](const PrimitiveBuffer &buffer) { MakeCylinderVertices(buffer, param, bInsideOut); });
}

int K3DMeshShaper::BuildCylinder(K3DVertexBufferInterface *pTarget, const CylinderParam &param, bool bInsideOut)
{
    GridInfo info;
    GridShape shape;
    if (GetCylinderInfo(info, shape, param, bInsideOut) == 0)
        return KSystem::statusFailed;
    return BuildShape(pTarget, info, shape,
                      [&](const PrimitiveBuffer &buffer) { MakeCylinderVertices(buffer, param, bInsideOut); });
}

uint32_t K3DMeshShaper::GetSphereInfo(GridInfo &info, GridShape &shape, const SphereParam &param, bool bInsideOut)
{
    if (param.nRingDivisions == 0 || param.nBandCount <= 1)
        return Empty(info, shape);
    // No column loop is asked for. Each row holds S + 1 points instead, the last at the first
    // one's position but with its own u, so the texture reaches its full width at the seam.
    return SolidInfo(info, shape, Reversed(bInsideOut), param.nRingDivisions, param.nBandCount);
}

void K3DMeshShaper::MakeSphereVertices(const PrimitiveBuffer &buffer, const SphereParam &param, bool bInsideOut)
{
    const uint32_t S = param.nRingDivisions, B = param.nBandCount;
    const float sign = bInsideOut ? -1.0f : 1.0f;
    uint32_t index = 0;
    for (uint32_t k = 0; k <= B; ++k)
    {
        // The caller's angles are in degrees and are shifted by 90 here. From -90 to 90 in 2 bands
        // phi is 0, 90 and 180, so with a positive radius and scale y falls from the top through 0
        // to the bottom. In the middle row rr is -rRadius, which puts theta = 0 on the negative x
        // side.
        const double phi =
            (param.rStartAngle + 90.0 + k * ((double)param.rEndAngle - param.rStartAngle) / B) * kPi / 180;
        const float rho = param.rRadius;
        const float y = rho * param.rScaleY * (float)std::cos(phi);
        const float rr = -rho * (float)std::sin(phi);
        const float v = param.rVOffset + (float)k * param.rVScale / (float)B;
        for (uint32_t j = 0; j <= S; ++j, ++index)
        {
            const double theta = j * 2 * kPi / S;
            const K3DFloatVector p(rr * param.rScaleX * (float)std::cos(theta), y,
                                   rr * param.rScaleZ * (float)std::sin(theta));
            buffer.pvVertex[index] = Point(p, 0);
            // The solid is centred on the origin, so the direction of the position itself serves
            // as the normal.
            buffer.pvNormal[index] = Point(Scale(Normalized(p), sign), 0);
            buffer.pvUVMap[index] = K2DFloatVector(param.rUOffset + (float)j * param.rUScale / (float)S, v);
            Color3D colour(param.nColorMultiply, param.nColorAdd);
            // The callback starts from the constant colour. Its angles are in radians, and the
            // second has the shift of 90 degrees taken off again, so it runs between the caller's
            // start and end angles.
            if (param.pfnColor != nullptr)
                param.pfnColor(colour, param.nColorArgument, param, theta, phi - kPi / 2);
            buffer.pColor[index] = colour;
        }
    }
}

int K3DMeshShaper::AddSphere(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const SphereParam &param,
                             bool bInsideOut)
{
    GridInfo info;
    GridShape shape;
    if (GetSphereInfo(info, shape, param, bInsideOut) == 0)
        return KSystem::statusFailed;
    return AddShape(pTarget, pMaterial, info, shape,
                    [&](const PrimitiveBuffer &buffer) { MakeSphereVertices(buffer, param, bInsideOut); });
}

int K3DMeshShaper::BuildSphere(K3DVertexBufferInterface *pTarget, const SphereParam &param, bool bInsideOut)
{
    GridInfo info;
    GridShape shape;
    if (GetSphereInfo(info, shape, param, bInsideOut) == 0)
        return KSystem::statusFailed;
    return BuildShape(pTarget, info, shape,
                      [&](const PrimitiveBuffer &buffer) { MakeSphereVertices(buffer, param, bInsideOut); });
}

int K3DMeshShaper::AddBox(K3DRenderBufferInterface *pTarget, K3DMaterial *pMaterial, const K3DFloatVector &vCentre,
                          const K3DFloatVector &vHalfExtents)
{
    if (pTarget == nullptr)
        return KSystem::statusFailed;
    static const float kSigns[8][3] = {{1, -1, 1}, {1, -1, -1}, {-1, -1, -1}, {-1, -1, 1},
                                       {1, 1, 1},  {1, 1, -1},  {-1, 1, -1},  {-1, 1, 1}};
    // Triangles come in pairs, one pair per face in the order of kNormals, and turn anticlockwise
    // seen from outside in right-handed axes. Triangle 2, corners 0, 4 and 7, lies on the +z face
    // and the cross product of its edges points along +z. Moving a row or swapping two corners
    // breaks the match with the normals.
    static const uint8_t kTriangles[12][3] = {{0, 3, 2}, {0, 2, 1}, {0, 4, 7}, {0, 7, 3}, {1, 5, 4}, {1, 4, 0},
                                              {2, 6, 5}, {2, 5, 1}, {3, 7, 6}, {3, 6, 2}, {7, 4, 5}, {7, 5, 6}};
    // The outward normals of the six faces, two triangles each.
    static const float kNormals[6][3] = {{0, -1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}};
    // Three faces with different normals meet at a corner, so vertices are not shared: 12
    // triangles take 36 vertices, and the indices simply count from 0 to 35.
    K3DFloatVector4 *pPositions = GrowWorkArray(m_arrayPosition, 36);
    K3DFloatVector4 *pNormals = GrowWorkArray(m_arrayNormal, 36);
    uint32_t *pIndices = GrowWorkArray(m_arrayIndex, 36);
    if (pPositions == nullptr || pNormals == nullptr || pIndices == nullptr)
        return KSystem::statusFailed;
    for (uint32_t t = 0; t < 12; ++t)
    {
        K3DFloatVector corners[3];
        for (int k = 0; k < 3; ++k)
        {
            const float *s = kSigns[kTriangles[t][k]];
            // With centre (10, 0, 0) and half extents (2, 3, 4), corner 0 becomes (12, -3, 4).
            corners[k] = K3DFloatVector(vCentre.x + s[0] * vHalfExtents.x, vCentre.y + s[1] * vHalfExtents.y,
                                        vCentre.z + s[2] * vHalfExtents.z);
        }
        const K3DFloatVector4 normal =
            Point(K3DFloatVector(kNormals[t / 2][0], kNormals[t / 2][1], kNormals[t / 2][2]), 0);
        for (uint32_t k = 0; k < 3; ++k)
        {
            pPositions[3 * t + k] = Point(corners[k], 0);
            pNormals[3 * t + k] = normal;
            pIndices[3 * t + k] = 3 * t + k;
        }
    }
    return pTarget->AddIndexedTriangleList(pMaterial, 0, 12, 36, pPositions, pNormals, nullptr, nullptr, pIndices);
}

} // namespace KovaraGL
