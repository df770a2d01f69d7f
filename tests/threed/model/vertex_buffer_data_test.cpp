// The vertex-data set: rebased indices, padding of missing arrays, the
// transformation and colour rules, what cannot join, strips, and the walk
// over a vertex buffer through its mesh descriptions.
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

#include "../support/recording_vertex_buffer.h"

#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;

namespace {

// Makes n points in a row along x, starting at x0, with y = 1 and z = 2. The x value tells which
// list and which vertex a stored position came from.
std::vector<K3DFloatVector4> Points(uint32_t n, float x0 = 0)
{
    std::vector<K3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = K3DFloatVector4(x0 + (float)i, 1, 2, 1);
    return v;
}

// Two different addresses with no material behind them. The set may compare and return them, but
// reading through them would crash.
K3DMaterial *const g_pMaterial = reinterpret_cast<K3DMaterial *>(0x1000);
K3DMaterial *const g_pOther = reinterpret_cast<K3DMaterial *>(0x2000);

// The arguments of Append, as used here: material, kind, index count (0 for none), vertex count,
// extended attributes per vertex, then the positions, the normals, an array left null throughout,
// the colours, the extended attributes, the indices and the transformation.
TEST(VertexBufferData, IndicesArraysAndPadding)
{
    K3DVertexBufferData set;
    EXPECT_TRUE(set.IsEmpty());
    auto v = Points(3);
    // Nothing to append.
    EXPECT_EQ(0, set.Append(g_pMaterial, primitiveTriangle, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
    EXPECT_EQ(0u, set.GetVertexCount());
    // Two unindexed lists of 3: indices 0 to 5; the first has no normals.
    ASSERT_EQ(0, set.Append(g_pMaterial, primitiveTriangle, 0, 3, 0, v.data(), nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr));
    std::vector<K3DFloatVector4> n(3, K3DFloatVector4(0, 0, 1, 0));
    // The first normals arrive with the second list. The three vertices already stored get zeros,
    // so the normals still match the positions by number: 2 is padding and 3 is the first real
    // one.
    ASSERT_EQ(0, set.Append(g_pMaterial, primitiveTriangle, 0, 3, 0, v.data(), n.data(), nullptr, nullptr, nullptr,
                            nullptr, nullptr));
    ASSERT_EQ(6u, set.GetIndexCount());
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(i, set.GetIndices()[i]);
    EXPECT_EQ(0.0f, set.GetNormals()[2].z);
    EXPECT_EQ(1.0f, set.GetNormals()[3].z);
    EXPECT_EQ(nullptr, set.GetColors());
    // {0, 1, 2} after 6 vertices (and the 4-vertex case of the list): +6.
    const uint32_t indices[] = {0, 1, 2};
    auto w = Points(4, 10);
    ASSERT_EQ(0, set.Append(g_pMaterial, primitiveTriangle, 3, 4, 0, w.data(), nullptr, nullptr, nullptr, nullptr,
                            indices, nullptr));
    EXPECT_EQ(6u, set.GetIndices()[6]);
    EXPECT_EQ(8u, set.GetIndices()[8]);
    // The normals are padded for a list without them once they exist.
    EXPECT_EQ(0.0f, set.GetNormals()[9].z);
    EXPECT_EQ(10u, set.GetVertexCount());

    // What cannot join changes nothing.
    struct Refused
    {
        K3DMaterial *pMaterial;
        int32_t kind;
        uint32_t e;
        bool bPositions;
    };
    // Each row breaks one condition: another material, another kind, another number of extended
    // attributes, no positions.
    const Refused refused[] = {{g_pOther, primitiveTriangle, 0, true},
                               {g_pMaterial, primitiveLine, 0, true},
                               {g_pMaterial, primitiveTriangle, 2, true},
                               {g_pMaterial, primitiveTriangle, 0, false}};
    for (const Refused &r : refused)
    {
        // Three vertices of e values each; the extra one keeps the pointer from being null when e
        // is 0.
        std::vector<float> x(3 * r.e + 1);
        EXPECT_EQ(1, set.Append(r.pMaterial, r.kind, 0, 3, r.e, r.bPositions ? v.data() : nullptr, nullptr, nullptr,
                                nullptr, x.data(), nullptr, nullptr));
        EXPECT_EQ(10u, set.GetVertexCount());
        EXPECT_EQ(9u, set.GetIndexCount());
    }

    // Copies hold every count and array.
    K3DVertexBufferData copy(set), assigned;
    assigned = set;
    EXPECT_EQ(9u, copy.GetIndexCount());
    EXPECT_EQ(10.0f, assigned.GetPositions()[6].x);
    // The set is appended to its own copy: 10 + 10 vertices, and the first new index is 0 + 10.
    ASSERT_EQ(0, copy.AppendData(set));
    EXPECT_EQ(20u, copy.GetVertexCount());
    EXPECT_EQ(10u, copy.GetIndices()[9]);

    K3DFloatVector vMin, vMax;
    EXPECT_TRUE(set.GetBoundingBox(vMin, vMax));
    // The third list runs from x = 10 to 10 + 3 = 13.
    EXPECT_EQ(13.0f, vMax.x);
    set.Clear();
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_FALSE(set.GetBoundingBox(vMin, vMax));
    // An empty set answers false but still writes the box, so the 13 from the call before is gone.
    EXPECT_EQ(0.0f, vMax.x);
    // After a clear another material starts the set.
    EXPECT_EQ(0, set.Append(g_pOther, primitiveLine, 0, 2, 0, v.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr));
    EXPECT_EQ(g_pOther, set.GetMaterial());
}

TEST(VertexBufferData, TransformationAndColours)
{
    K3DVertexBufferData set;
    // The first list has neither normals nor colours and is stored untransformed, so both arrays
    // must be filled in for it later.
    auto v = Points(2);
    std::vector<K3DFloatVector4> n(2, K3DFloatVector4(1, 0, 0, 0));
    ASSERT_EQ(0, set.Append(g_pMaterial, primitiveLine, 0, 2, 0, v.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr));
    // A quarter turn about z, moved by (5, 0, 0), half transparent.
    K3DVertexTransformation t{};
    t.matrix.m01 = -1, t.matrix.m10 = 1, t.matrix.m22 = 1;
    // The shift applies to positions only: a normal is turned by the matrix but not moved.
    t.vPosition = K3DVector(5, 0, 0);
    // Multiplying by 0xFFFFFFFF and adding 0 leaves a colour as it is, so only the transparency
    // shows in the result.
    t.color = Color3D(0xFFFFFFFF, 0);
    t.nTransparency = 128;
    ASSERT_EQ(
        0, set.Append(g_pMaterial, primitiveLine, 0, 2, 0, v.data(), n.data(), nullptr, nullptr, nullptr, nullptr, &t));
    // p = (1, 1, 2) goes to (−1 + 5, 1, 2); n = (1, 0, 0) to (0, 1, 0).
    EXPECT_FLOAT_EQ(4.0f, set.GetPositions()[3].x);
    EXPECT_FLOAT_EQ(1.0f, set.GetPositions()[3].y);
    EXPECT_FLOAT_EQ(1.0f, set.GetNormals()[2].y);
    EXPECT_FLOAT_EQ(0.0f, set.GetNormals()[2].x);
    // Neutral colours are made for every vertex; the appended ones carry
    // half the alpha.
    ASSERT_NE(nullptr, set.GetColors());
    EXPECT_EQ(0xFFFFFFFFu, set.GetColors()[0].rgbMul);
    // 128 of 256 is taken away: 255 * 128 / 256 is 127, or 0x7F, in the top byte.
    EXPECT_EQ(0x7FFFFFFFu, set.GetColors()[2].rgbMul);

    // A colour transform: rgb bytes scaled by (k + 1) >> 8, alpha kept, the
    // addend through the transform; transparency 128 halves 0x81 to 0x40.
    const Color3D colors[2] = {Color3D(0x81FF8040, 0x00102030), Color3D(0xFF000000, 0)};
    // The top byte of this multiplier is 0. The alpha still comes out as 0x40, so it is not scaled
    // by the transform, only by the transparency.
    t.color = Color3D(0x00804020, 0x00010203);
    ASSERT_EQ(
        0, set.Append(g_pMaterial, primitiveLine, 0, 2, 0, v.data(), nullptr, nullptr, colors, nullptr, nullptr, &t));
    const Color3D &c = set.GetColors()[4];
    // Red is 255 * 129 >> 8 = 128, green 128 * 65 >> 8 = 32, blue 64 * 33 >> 8 = 8, so the
    // expected colour is 0x40802008. With the + 1 a factor of 255 leaves a byte unchanged, as v *
    // 256 >> 8 is v.
    const uint32_t r = (0xFF * (0x80 + 1)) >> 8, g = (0x80 * (0x40 + 1)) >> 8, b = (0x40 * (0x20 + 1)) >> 8;
    EXPECT_EQ((0x40u << 24) | r << 16 | g << 8 | b, c.rgbMul);
    EXPECT_EQ(t.color.Apply(0x00102030), c.rgbAdd);
    // Full transparency leaves no alpha.
    t.color = Color3D(0xFFFFFFFF, 0);
    // Beyond 256, the transparency must stop at no alpha instead of running over into the other
    // bytes; the rgb part stays 0xFF8040.
    t.nTransparency = 300;
    ASSERT_EQ(
        0, set.Append(g_pMaterial, primitiveLine, 0, 2, 0, v.data(), nullptr, nullptr, colors, nullptr, nullptr, &t));
    EXPECT_EQ(0x00FF8040u, set.GetColors()[6].rgbMul);

    // Extended attributes: padded with zeros for lists without them.
    K3DVertexBufferData extended;
    const float x[] = {1, 2, 3, 4};
    ASSERT_EQ(0, extended.Append(g_pMaterial, primitiveLine, 0, 2, 0, v.data(), nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr));
    // The first list fixes the number of attributes. A set begun with none refuses a list with
    // two, whereas normals may still arrive later.
    EXPECT_EQ(1, extended.Append(g_pMaterial, primitiveLine, 0, 2, 2, v.data(), nullptr, nullptr, nullptr, x, nullptr,
                                 nullptr));
    K3DVertexBufferData wide;
    ASSERT_EQ(
        0, wide.Append(g_pMaterial, primitiveLine, 0, 2, 2, v.data(), nullptr, nullptr, nullptr, x, nullptr, nullptr));
    ASSERT_EQ(0, wide.Append(g_pMaterial, primitiveLine, 0, 2, 0, v.data(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr));
    ASSERT_EQ(
        0, wide.Append(g_pMaterial, primitiveLine, 0, 2, 2, v.data(), nullptr, nullptr, nullptr, x, nullptr, nullptr));
    // Two vertices of two values make four floats a list: 0 to 3 from the first, 4 to 7 zeros, 8
    // to 11 from the third. Number 10 is therefore x[2] = 3.
    EXPECT_EQ(4.0f, wide.GetExtendAttributes()[3]);
    EXPECT_EQ(0.0f, wide.GetExtendAttributes()[7]);
    EXPECT_EQ(3.0f, wide.GetExtendAttributes()[10]);
}

// In a strip each vertex also connects to the ones before it, so a second strip put behind the
// first would draw lines or triangles between the two. Even the same strip is refused once the set
// holds something.
TEST(VertexBufferData, StripsJoinOnlyAnEmptySet)
{
    auto v = Points(4);
    for (int32_t kind : {primitiveLineStrip, primitiveTriangleStrip})
    {
        K3DVertexBufferData set;
        ASSERT_EQ(
            0, set.Append(g_pMaterial, kind, 0, 4, 0, v.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        // No indices were given, so one was made per vertex.
        EXPECT_EQ(4u, set.GetIndexCount());
        EXPECT_EQ(
            1, set.Append(g_pMaterial, kind, 0, 4, 0, v.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(4u, set.GetVertexCount());
    }
}

// A vertex buffer that describes its meshes as another implementation
// would: triangle lists with their index lists, other kinds without.
class DescribedBuffer : public threed_test::RecordingVertexBuffer
{
public:
    struct Mesh
    {
        int32_t kind;
        uint32_t nPrimitives;
        std::vector<K3DFloatVector4> positions;
        // Left empty for a mesh without an index list.
        std::vector<uint32_t> indices;
    };
    std::vector<Mesh> meshes;

    uint32_t GetMeshCount() override { return (uint32_t)meshes.size(); }
    // Works in two calls. With nCopy 0 it reports only the material, the kind and the counts, so
    // the caller can provide arrays of that size; otherwise it fills the arrays that the caller
    // set in info.
    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopy, uint32_t, uint32_t) override
    {
        if (iMesh >= meshes.size())
            return 1;
        const Mesh &m = meshes[iMesh];
        info.pMaterial = g_pMaterial;
        info.typeMesh = m.kind;
        info.countPrimitive = m.nPrimitives;
        info.countVertex = (uint32_t)m.positions.size();
        if (nCopy == 0)
            return 0;
        std::copy(m.positions.begin(), m.positions.end(), info.pvVertex);
        // Setting a pointer to null tells the caller that the mesh has no such array. Otherwise
        // the caller would take its own unfilled buffer for data.
        info.pvNormal = nullptr;
        info.pvUVMap = nullptr;
        info.pColor = nullptr;
        if (info.pIndexedList != nullptr)
        {
            // Only a triangle list with indices hands them over. For the rest the pointer becomes
            // null, even when a line list does have indices, and the caller must work out from the
            // counts whether the vertices alone are enough.
            if (m.kind == primitiveTriangle && !m.indices.empty())
                std::copy(m.indices.begin(), m.indices.end(), info.pIndexedList);
            else
                info.pIndexedList = nullptr;
        }
        return 0;
    }
};

TEST(VertexBufferData, AppendVertexBufferThroughMeshDescriptions)
{
    DescribedBuffer buffer;
    // A square of two triangles sharing four vertices, followed by a triangle without indices. The
    // second mesh gets the indices 4, 5 and 6, which makes 6 + 3 = 9; its last vertex is number 6,
    // at x = 7 + 2 = 9.
    buffer.meshes.push_back({primitiveTriangle, 2, Points(4), {0, 1, 2, 0, 2, 3}});
    buffer.meshes.push_back({primitiveTriangle, 1, Points(3, 7), {}});
    K3DVertexBufferData set;
    ASSERT_EQ(0, K3DVertexBufferData::AppendVertexBuffer(set, &buffer));
    ASSERT_EQ(9u, set.GetIndexCount());
    EXPECT_EQ(3u, set.GetIndices()[5]);
    EXPECT_EQ(6u, set.GetIndices()[8]);
    EXPECT_EQ(9.0f, set.GetPositions()[6].x);

    // An indexed line list the description cannot hand over ends the walk.
    DescribedBuffer lines;
    lines.meshes.push_back({primitiveLine, 2, Points(4), {}});
    // Three lines need six ends but there are only three vertices, so the mesh cannot be read
    // without its indices. The first one, with two lines on four vertices, can.
    lines.meshes.push_back({primitiveLine, 3, Points(3), {0, 1, 1, 2, 2, 0}});
    K3DVertexBufferData lineSet;
    EXPECT_EQ(1, K3DVertexBufferData::AppendVertexBuffer(lineSet, &lines));
    // The walk does not undo what it had appended: the four indices of the first mesh stay in the
    // set although the call answers 1.
    EXPECT_EQ(4u, lineSet.GetIndexCount());
    // A missing buffer has its own answer, 3, apart from the 1 for a mesh that could not be
    // appended.
    EXPECT_EQ(3, K3DVertexBufferData::AppendVertexBuffer(lineSet, nullptr));
}

} // namespace
