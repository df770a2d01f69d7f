// Mesh geometry helpers: strip indices (and their length guard), normals by
// primitive kind and tangent frames.
#include "threed/model/k3d_mesh_geometry.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace KovaraGL;

namespace {

K3DFloatVector4 P(float x, float y, float z)
{
    return K3DFloatVector4(x, y, z, 1);
}

void ExpectVector(float x, float y, float z, const K3DFloatVector4 &v, const char *pszCase, uint32_t i)
{
    EXPECT_NEAR(x, v.x, 1e-6) << pszCase << " " << i;
    EXPECT_NEAR(y, v.y, 1e-6) << pszCase << " " << i;
    EXPECT_NEAR(z, v.z, 1e-6) << pszCase << " " << i;
}

// The unit cube as an indexed list of 12 outward triangles.  Each face's
// diagonal joins its two corners of even parity (x + y + z), so every corner
// is used equally often by each of its three faces.
void MakeCube(std::vector<K3DFloatVector4> &positions, std::vector<uint32_t> &indices)
{
    for (uint32_t c = 0; c < 8; ++c)
        positions.push_back(P(c & 1 ? 1.0f : -1.0f, c & 2 ? 1.0f : -1.0f, c & 4 ? 1.0f : -1.0f));
    for (uint32_t axis = 0; axis < 3; ++axis)
        for (uint32_t side = 0; side < 2; ++side)
        {
            std::vector<uint32_t> even, odd;
            for (uint32_t c = 0; c < 8; ++c)
                if (((c >> axis) & 1) == side)
                    (__builtin_popcount(c) % 2 == 0 ? even : odd).push_back(c);
            const uint32_t tri[2][3] = {{even[0], odd[0], even[1]}, {even[0], even[1], odd[1]}};
            for (const auto &t : tri)
            {
                const K3DFloatVector4 &a = positions[t[0]], &b = positions[t[1]], &c = positions[t[2]];
                K3DFloatVector n;
                K3DFloatVector(b.x - a.x, b.y - a.y, b.z - a.z)
                    .ExteriorProduct(n, K3DFloatVector(c.x - a.x, c.y - a.y, c.z - a.z));
                const float outward = (&n.x)[axis] * (side ? 1.0f : -1.0f);
                indices.push_back(t[0]);
                indices.push_back(outward > 0 ? t[1] : t[2]);
                indices.push_back(outward > 0 ? t[2] : t[1]);
            }
        }
}

} // namespace

TEST(K3DMeshGeometry, StripIndicesFlipEverySecondTriangle)
{
    KSystem::KArray<uint32_t> indices;
    const uint32_t *p = MakeTriangleStripIndices(indices, 3);
    ASSERT_NE(nullptr, p);
    const uint32_t expected[] = {0, 1, 2, 1, 3, 2, 2, 3, 4};
    ASSERT_EQ(9u, indices.GetLength());
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(expected[i], p[i]) << i;
}

TEST(K3DMeshGeometry, StripIndicesRefuseLengthsThatWrapOrPassTwoGigabytes)
{
    // 3 x 0x55555556 wraps to 2 in 32 bits; 178956971 x 12 bytes passes 2^31.
    for (uint32_t count : {0x55555556u, 178956971u, 0xFFFFFFFFu})
    {
        KSystem::KArray<uint32_t> indices;
        indices.Add(41);
        indices.Add(42);
        EXPECT_EQ(nullptr, MakeTriangleStripIndices(indices, count)) << count;
        ASSERT_EQ(2u, indices.GetLength()) << count;
        EXPECT_EQ(42u, indices[1]);
        EXPECT_EQ(8u, indices.GetCapacity());
    }
}

TEST(K3DMeshGeometry, SmoothNormalsOfACubeAreTheCornerDiagonals)
{
    std::vector<K3DFloatVector4> positions;
    std::vector<uint32_t> indices;
    MakeCube(positions, indices);
    ASSERT_EQ(36u, indices.size());
    std::vector<K3DFloatVector4> normals(8);
    ASSERT_TRUE(ComputeVertexNormals(meshPrimitiveTriangle, positions.data(), 8, indices.data(), 36, normals.data()));
    const float k = static_cast<float>(1 / std::sqrt(3.0));
    for (uint32_t c = 0; c < 8; ++c)
        ExpectVector(positions[c].x * k, positions[c].y * k, positions[c].z * k, normals[c], "cube", c);
}

TEST(K3DMeshGeometry, FlatAndStripNormalsAndDegenerateTriangles)
{
    // Six vertices without indices: two flat normals, each written three
    // times.
    const K3DFloatVector4 list[6] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 0), P(0, 0, 1), P(1, 0, 0)};
    std::vector<K3DFloatVector4> normals(6);
    ASSERT_TRUE(ComputeVertexNormals(meshPrimitiveTriangle, list, 6, nullptr, 0, normals.data()));
    for (uint32_t i = 0; i < 3; ++i)
        ExpectVector(0, 0, 1, normals[i], "flat", i);
    for (uint32_t i = 3; i < 6; ++i)
        ExpectVector(0, 1, 0, normals[i], "flat", i);

    // A strip's second triangle is taken flipped: one side, one normal.
    const K3DFloatVector4 strip[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)};
    ASSERT_TRUE(ComputeVertexNormals(meshPrimitiveTriangleStrip, strip, 4, nullptr, 0, normals.data()));
    for (uint32_t i = 0; i < 4; ++i)
        ExpectVector(0, 0, 1, normals[i], "strip", i);

    // A degenerate triangle adds nothing: vertex 3 is used by it alone.
    const K3DFloatVector4 mesh[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(2, 2, 2)};
    const uint32_t indices[6] = {0, 1, 2, 3, 3, 0};
    ASSERT_TRUE(ComputeVertexNormals(meshPrimitiveTriangle, mesh, 4, indices, 6, normals.data()));
    for (uint32_t i = 0; i < 3; ++i)
        ExpectVector(0, 0, 1, normals[i], "degenerate", i);
    ExpectVector(0, 0, 0, normals[3], "degenerate", 3);
    const K3DFloatVector4 same[3] = {P(1, 1, 1), P(1, 1, 1), P(1, 1, 1)};
    ASSERT_TRUE(ComputeVertexNormals(meshPrimitiveTriangle, same, 3, nullptr, 0, normals.data()));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_FALSE(std::isnan(normals[i].x) || std::isnan(normals[i].y) || std::isnan(normals[i].z));

    // Other kinds, a strip with indices and an index past the vertices are
    // refused with the output untouched.
    const K3DFloatVector4 marker(9, 9, 9, 9);
    const uint32_t outside[3] = {0, 1, 4};
    static const struct
    {
        int kind;
        const uint32_t *pIndices;
    } refused[] = {{3, nullptr}, {meshPrimitiveTriangleStrip, indices}, {meshPrimitiveTriangle, outside}};
    for (const auto &row : refused)
    {
        normals.assign(4, marker);
        EXPECT_FALSE(ComputeVertexNormals(row.kind, mesh, 4, row.pIndices, 3, normals.data())) << row.kind;
        EXPECT_EQ(9.0f, normals[0].x) << row.kind;
    }
}

TEST(K3DMeshGeometry, TangentFrames)
{
    // Texture coordinates that follow x and y give tangent +x, bitangent +y.
    const K3DFloatVector4 quad[5] = {P(0, 0, 0), P(2, 0, 0), P(0, 2, 0), P(2, 2, 0), P(5, 5, 5)};
    const K2DFloatVector uv[5] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 0}};
    const uint32_t indices[6] = {0, 1, 2, 1, 3, 2};
    std::vector<K3DFloatVector4> tangents(5), bitangents(5);
    ASSERT_TRUE(
        ComputeTangentFrames(meshPrimitiveTriangle, quad, uv, 5, indices, 6, tangents.data(), bitangents.data()));
    for (uint32_t i = 0; i < 4; ++i)
    {
        ExpectVector(2, 0, 0, tangents[i], "tangent", i);
        ExpectVector(0, 2, 0, bitangents[i], "bitangent", i);
    }
    // Vertex 4 belongs to no triangle.
    ExpectVector(0, 0, 0, tangents[4], "unused", 4);
    ExpectVector(0, 0, 0, bitangents[4], "unused", 4);

    // The same quad as a strip.
    ASSERT_TRUE(
        ComputeTangentFrames(meshPrimitiveTriangleStrip, quad, uv, 4, nullptr, 0, tangents.data(), bitangents.data()));
    ExpectVector(2, 0, 0, tangents[3], "strip", 3);

    // Equal texture coordinates: zero tangents, and no NaN in the sums.
    const K2DFloatVector flat[5] = {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}, {0, 0}};
    ASSERT_TRUE(
        ComputeTangentFrames(meshPrimitiveTriangle, quad, flat, 5, indices, 3, tangents.data(), bitangents.data()));
    ExpectVector(0, 0, 0, tangents[0], "equal", 0);
    ExpectVector(0, 0, 0, bitangents[2], "equal", 2);
    K3DFloatVector t(1, 1, 1), b(1, 1, 1);
    ComputeTriangleTangents(K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(0, 1, 0), flat[0], flat[1],
                            flat[2], t, b);
    EXPECT_TRUE(t == K3DFloatVector(0, 0, 0));
    EXPECT_TRUE(b == K3DFloatVector(0, 0, 0));

    EXPECT_FALSE(
        ComputeTangentFrames(meshPrimitiveTriangle, quad, uv, 5, nullptr, 0, tangents.data(), bitangents.data()));
    const uint32_t outside[3] = {0, 1, 5};
    EXPECT_FALSE(
        ComputeTangentFrames(meshPrimitiveTriangle, quad, uv, 5, outside, 3, tangents.data(), bitangents.data()));
}
