// The tree's leaves: clusters of plane or pyramid leaves at the branch
// ends, top leaves spread around the vertical and side leaves drooping off
// the branch, each leaf one primitive in buffer 1.  "Up" is -Y.
#include "threed/geometry/k3d_random_step.h"
#include "threed/procedural/k3d_generator_support.h"
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"

#include <cmath>

namespace KovaraGL {

namespace {

// Builds clusters of leaves at a given point and hands them to buffer 1. AddLeaves picks top or
// side leaves by how steeply the frame's Z points up, prepares one shared orientation, then turns
// a copy of it for each leaf and passes that to WriteLeaf, which fills a small template and places
// it. The methods share the random word m_random and the vertex count m_nWritten[1]. The number
// and order of draws per leaf must stay fixed, since whatever grows afterwards continues from the
// same word.
constexpr double kPi = 3.14159265358979323846;

// A leaf in its own frame: Z from its base to its tip, its front facing -Y.
struct LeafTemplate
{
    uint32_t nVertices;
    uint32_t nIndices;
    K3DFloatVector positions[10];
    K3DFloatVector normals[10];
    K2DFloatVector uvs[10];
    uint32_t colors[10];
    uint32_t indices[24];
};

void MakeLeafTemplate(LeafTemplate &t, int32_t nShape, double w, double h, double swell, uint32_t rgbBase)
{
    const uint32_t base = 0xFF000000u | rgbBase;
    uint32_t middle = 0xFF000000u;
    // Each channel goes halfway to white: 0x80 gives 64 + 128 = 0xC0. The largest, 0xFF, gives 127
    // + 128 = 255, so no channel carries into the next.
    for (int shift = 0; shift < 24; shift += 8)
        middle |= ((((rgbBase >> shift) & 0xFFu) >> 1) + 128u) << shift;
    const K3DFloatVector corners[4] = {K3DFloatVector((float)(-w / 2), 0, 0), K3DFloatVector((float)(w / 2), 0, 0),
                                       K3DFloatVector((float)(-w / 2), 0, (float)h),
                                       K3DFloatVector((float)(w / 2), 0, (float)h)};
    const K2DFloatVector cornerUVs[4] = {K2DFloatVector(0, 1), K2DFloatVector(1, 1), K2DFloatVector(0, 0),
                                         K2DFloatVector(1, 0)};
    const uint32_t cornerColors[4] = {base, base, 0xFFFFFFFFu, 0xFFFFFFFFu};
    for (int i = 0; i < 4; ++i)
    {
        t.positions[i] = corners[i];
        t.uvs[i] = cornerUVs[i];
        t.colors[i] = cornerColors[i];
        t.normals[i] = K3DFloatVector(0, -1, 0);
    }
    if (nShape != K3DTreeMeshBuilderController::leafPyramid && nShape != K3DTreeMeshBuilderController::leafBothPyramid)
    {
        static const uint32_t kPlane[6] = {0, 1, 3, 0, 3, 2};
        t.nVertices = 4, t.nIndices = 6;
        for (int i = 0; i < 6; ++i)
            t.indices[i] = kPlane[i];
        return;
    }
    // The first four triangles join the corners to apex 4. The last four do the same with vertices
    // 5 to 9 in reverse winding, so the second pyramid faces +Y.
    static const uint32_t kTriangles[24] = {0, 1, 4, 1, 3, 4, 3, 2, 4, 2, 0, 4, 6, 5, 9, 8, 6, 9, 7, 8, 9, 5, 7, 9};
    const bool bBoth = nShape == K3DTreeMeshBuilderController::leafBothPyramid;
    t.nVertices = bBoth ? 10 : 5;
    t.nIndices = bBoth ? 24 : 12;
    t.positions[4] = K3DFloatVector(0, (float)(-w * swell / 4), (float)(h / 2));
    t.uvs[4] = K2DFloatVector(0.5f, 0.5f);
    t.colors[4] = middle;
    if (bBoth)
    {
        // The back half gets its own vertices instead of sharing the rim, so the normals summed
        // below do not mix front and back.
        for (int i = 0; i < 5; ++i)
        {
            t.positions[5 + i] = t.positions[i];
            t.uvs[5 + i] = t.uvs[i];
            t.colors[5 + i] = t.colors[i];
        }
        t.positions[9] = K3DFloatVector(0, (float)(w * swell / 4), (float)(h / 2));
    }
    // Each vertex normal: the sum of its triangles' unit face normals,
    // normalised.
    double sums[10][3] = {};
    for (uint32_t k = 0; k < t.nIndices; k += 3)
    {
        const K3DFloatVector &a = t.positions[kTriangles[k]], &b = t.positions[kTriangles[k + 1]],
                             &c = t.positions[kTriangles[k + 2]];
        const double u[3] = {(double)b.x - a.x, (double)b.y - a.y, (double)b.z - a.z};
        const double v[3] = {(double)c.x - a.x, (double)c.y - a.y, (double)c.z - a.z};
        double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A triangle without area, as in a template of zero size, keeps a zero normal and adds
        // nothing to the sums.
        if (l > 0.0)
            for (double &x : n)
                x /= l;
        for (uint32_t q = 0; q < 3; ++q)
            for (int e = 0; e < 3; ++e)
                sums[kTriangles[k + q]][e] += n[e];
    }
    for (uint32_t i = 0; i < t.nVertices; ++i)
    {
        const double *s = sums[i];
        const double l = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        t.normals[i] =
            l > 0.0 ? K3DFloatVector((float)(s[0] / l), (float)(s[1] / l), (float)(s[2] / l)) : K3DFloatVector(0, 0, 0);
    }
    for (uint32_t i = 0; i < t.nIndices; ++i)
        t.indices[i] = kTriangles[i];
}

} // namespace

// Transforms positions and normals by the same matrix, but only positions are scaled by the random
// size and moved to the point, so normals keep their length under a pure rotation.
void K3DTreeMeshBuilderController::WriteLeaf(int32_t nShape, const K3DFloatMatrix &leaf, const K3DFloatVector &point)
{
    LeafTemplate t;
    MakeLeafTemplate(t, nShape, m_leafWidth, m_leafHeight, m_leafSwell, m_leafBaseColor);
    K3DVertexBufferInterface::PrimitiveBuffer arrays;
    const bool bWritten = TakeBudget(1, t.nVertices) &&
                          generator_support::ReservePrimitive(m_pBuffers[1], arrays, 4, t.nIndices, t.nVertices) == 0;
    // The size draw is taken whether or not the leaf is written.
    float E = (float)(1.0 + k3dRandomSigned(m_random) * m_leafSizeRandom);
    // A large leaf_size_random can push the factor below zero, which would mirror the leaf; it is
    // collapsed onto the point instead.
    if (!(E > 0.0f))
        E = 0.0f;
    if (!bWritten)
        return;
    for (uint32_t i = 0; i < t.nVertices; ++i)
    {
        K3DFloatVector p, n;
        leaf.TransformVector(p, t.positions[i]);
        leaf.TransformVector(n, t.normals[i]);
        arrays.pvVertex[i] = K3DFloatVector4(point.x + E * p.x, point.y + E * p.y, point.z + E * p.z, 0.0);
        arrays.pvNormal[i] = K3DFloatVector4(n.x, n.y, n.z, 0.0);
        arrays.pvUVMap[i] = t.uvs[i];
        arrays.pColor[i] = Color3D(t.colors[i], 0);
    }
    for (uint32_t i = 0; i < t.nIndices; ++i)
        arrays.pIndexedList[i] = t.indices[i];
    if (m_pBuffers[1]->AddPrimitiveBuffer(nullptr, 0, 4, arrays, t.nIndices, t.nVertices) == 0)
        m_nWritten[1] += t.nVertices;
}

void K3DTreeMeshBuilderController::AddLeaves(const K3DFloatMatrix &frame, const K3DFloatVector &point, uint32_t nExtra)
{
    K3DFloatVector d = Column(frame, 2);
    const double l = std::sqrt((double)d.x * d.x + (double)d.y * d.y + (double)d.z * d.z);
    if (l > 0.0)
        d = K3DFloatVector((float)(d.x / l), (float)(d.y / l), (float)(d.z / l));
    const double c = std::cos(m_topLeafAngle * kPi / 180.0);
    // Up is -Y, so -d.y is the cosine of the angle to the vertical. At 20 degrees c is about 0.94:
    // a d.y of -0.95 makes top leaves, while -0.9 makes side leaves.
    const bool bTop = -(double)d.y > c;
    K3DFloatMatrix L;
    int32_t nShape;
    uint64_t nLeaves;
    if (bTop)
    {
        const double a = kPi * k3dRandomSigned(m_random);
        K3DFloatMatrix ry;
        ry.Set((float)std::cos(a), 0, (float)std::sin(a), 0, 1, 0, (float)-std::sin(a), 0, (float)std::cos(a));
        L = ry.Product(frame);
        nShape = m_topLeafShape;
        nLeaves = m_topLeafCount > 1 ? (uint64_t)m_topLeafCount : 1u;
    }
    else
    {
        L = K3DFloatMatrix(1, 1, 1);
        L.RotateForDirection(d);
        // For a rising branch -d.y is at most c here, so c is above zero and the factor below runs
        // from 1 at level down to 0 at the cone's edge. With c = 0.94 and d.y = -0.47 half the
        // angle is left.
        double t = m_leafHangAngle * kPi / 180.0;
        // The droop fades out toward the top-leaf cone.
        if (d.y < 0.0f)
            t = t * (1.0 + (double)d.y / c);
        // Z turns toward column Y, tipping the leaf away from its front, which faces -Y.
        TurnColumns(L, 1, 2, t);
        nShape = m_leafShape;
        nLeaves = (uint64_t)nExtra + 1;
    }
    LeafTemplate probe;
    // Only the vertex count of this template is used, so sizes and colour can be zero.
    MakeLeafTemplate(probe, nShape, 0, 0, 0, 0);
    const double rSpread = m_leafAngleRandom * kPi / 180.0;
    for (uint64_t i = 0; i < nLeaves; ++i)
    {
        if (!TakeBudget(1, probe.nVertices))
        {
            // No further leaf can be written this generation: the draws the
            // rest would take are skipped at once (four a side leaf, two a
            // top leaf).
            m_random = SkipDraws(m_random, (nLeaves - i) * (bTop ? 2u : 4u));
            return;
        }
        K3DFloatMatrix Li = L;
        if (bTop)
        {
            // Leaves are spaced evenly around Z before the jitter: four leaves start at 0, 90, 180
            // and 270 degrees.
            const double t = 2.0 * kPi * (double)i / (double)nLeaves + k3dRandomSigned(m_random) * rSpread;
            TurnColumns(Li, 0, 1, -t);
        }
        else
        {
            // Named values fix the order of the three draws; WriteLeaf takes the fourth for the
            // size, matching the four counted for a skipped side leaf.
            const double g1 = k3dRandomSigned(m_random), g2 = k3dRandomSigned(m_random), g3 = k3dRandomSigned(m_random);
            TurnColumns(Li, 1, 2, g1 * rSpread);
            TurnColumns(Li, 0, 2, g2 * rSpread);
            TurnColumns(Li, 0, 1, -(g3 * m_leafFaceAngle * kPi / 180.0));
        }
        WriteLeaf(nShape, Li, point);
    }
}

} // namespace KovaraGL
