// Tessellation of a patch by the four edge methods and the plain triangle
// list.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeFlatGrid;
using mesh_edit_fixtures::MakeGrid;
using Patch = K3DMeshEditor::Patch;
using PatchMesh = K3DMeshEditor::PatchMesh;
using MeshParam = K3DMeshEditor::MeshParam;

namespace {

// Builds small grid patches and checks the vertices and indices made from them. A patch is
// positioned, then given face normals and point normals in that order, then built. BuildMesh
// writes four indices for a face and, by the edge method in the flags, shares or splits vertices;
// BuildTriangles writes plain triangles. Results are traced through pointIndices, from vertex to
// point, and m_pointVertex, from point to shared vertex.
MeshParam Method(uint32_t method)
{
    MeshParam param;
    param.flags = method;
    return param;
}

std::vector<uint32_t> Indices(const PatchMesh &mesh)
{
    return std::vector<uint32_t>(mesh.indices.GetBuffer(), mesh.indices.GetBuffer() + mesh.indices.GetLength());
}

void ExpectNormal(const K3DFloatVector &expected, const K3DFloatVector4 &actual)
{
    EXPECT_NEAR(expected.x, actual.x, 1e-5);
    EXPECT_NEAR(expected.y, actual.y, 1e-5);
    EXPECT_NEAR(expected.z, actual.z, 1e-5);
}

} // namespace

TEST(MeshEditTessellate, ClosedRingSharesOrSplitsVertices)
{
    Patch ring(nullptr);
    MakeGrid(ring, 4, 2, Patch::flagColumnsClosed);
    for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t c = 0; c < 4; ++c)
            ring.SetPosition(c, l, K3DFloatVector(std::cos(c * 1.5707964f), (float)l, std::sin(c * 1.5707964f)));
    ring.UpdateFaceNormals();
    ring.UpdateNormals();
    struct Case
    {
        uint32_t method, vertices, indices;
    };
    // Closed columns give 4 faces on 8 points and 4 × 4 = 16 indices either way. Sharing keeps one
    // vertex for each point, 8; splitting gives each face its own four corners, 16.
    const Case cases[] = {{MeshParam::edgeAllSmooth, 8, 16}, {MeshParam::edgeAllDivPoints, 16, 16}};
    for (const Case &c : cases)
    {
        PatchMesh mesh;
        ring.BuildMesh(mesh, Method(c.method));
        EXPECT_EQ(c.vertices, mesh.vertexCount) << c.method;
        EXPECT_EQ(c.indices, mesh.indexCount) << c.method;
        EXPECT_EQ(c.indices, mesh.indices.GetLength()) << c.method;
        for (uint32_t i : Indices(mesh))
            EXPECT_LT(i, mesh.vertexCount);
    }
    // The closing face (3, 0) joins column 3 to column 0.
    PatchMesh mesh;
    ring.BuildSmoothMesh(mesh, Method(MeshParam::edgeAllSmooth));
    EXPECT_EQ(3u, mesh.pointIndices[mesh.indices[12]]);
    EXPECT_EQ(0u, mesh.pointIndices[mesh.indices[13]]);
}

TEST(MeshEditTessellate, PartialEdgeSplitsOnlyWhereTheWrapNeighbourLeaves)
{
    // Face (0, 1) of an open 3 × 3 plane: its left neighbour by wrap-around
    // is face (1, 1), whose right edge is column 2.
    for (bool coincide : {false, true})
    {
        Patch patch(nullptr);
        MakeFlatGrid(patch, 3, 3);
        // Moving column 2 onto column 0 lays the right edge of face (1, 1) on the left edge of
        // face (0, 1). The corner can then keep the point's shared vertex; when the edges lie
        // apart it gets another one.
        if (coincide)
            for (uint32_t l = 0; l < 3; ++l)
                patch.SetPosition(2, l, patch.GetPosition(0, l));
        patch.UpdateFaceNormals();
        patch.UpdateNormals();
        PatchMesh mesh;
        patch.BuildMesh(mesh, Method(MeshParam::edgePartial));
        ASSERT_EQ(16u, mesh.indexCount);
        // Third face in face order, front: A is P00 = point (0, 1).
        const uint32_t a = mesh.indices[8];
        EXPECT_EQ(3u, mesh.pointIndices[a]);
        if (coincide)
            EXPECT_EQ(patch.m_pointVertex[3], a);
        else
            EXPECT_NE(patch.m_pointVertex[3], a);
        EXPECT_EQ(mesh.vertexCount, mesh.positions.GetLength());
    }
}

TEST(MeshEditTessellate, FlatBackFaceAndFaceShifter)
{
    Patch patch(nullptr);
    MakeFlatGrid(patch, 2, 2);
    patch.SetFaceByte(0, 0xFF);
    patch.UpdateFaceNormals();
    patch.UpdateNormals();
    PatchMesh mesh;
    patch.BuildMesh(mesh, Method(MeshParam::edgeAllFlat));
    ASSERT_EQ(4u, mesh.vertexCount);
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 3, 2}), Indices(mesh));
    for (uint32_t v = 0; v < 4; ++v)
        ExpectNormal(-patch.GetFaceNormal(0), mesh.normals[v]);

    // Shifter 1 on a front face: (P10, P11, P00, P01).
    patch.SetFaceByte(0, 1);
    // One shift moves the starting corner from P00 to P10. Round the face that is P10, P11, P01,
    // P00; the index order swaps the last two, which gives points 1, 3, 0, 2.
    patch.SetFaceShift(0, 1);
    // The same mesh is filled again without being cleared. Four indices come out, not eight, so
    // BuildMesh replaces the earlier content.
    patch.BuildMesh(mesh, Method(MeshParam::edgeAllDivPoints));
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 0, 2}), Indices(mesh));
    patch.BuildMesh(mesh, Method(MeshParam::edgeAllSmooth));
    EXPECT_EQ((std::vector<uint32_t>{patch.m_pointVertex[1], patch.m_pointVertex[3], patch.m_pointVertex[0],
                                     patch.m_pointVertex[2]}),
              Indices(mesh));
}

TEST(MeshEditTessellate, EdgeAngleSplitsSteepFoldsOnly)
{
    // Two faces meeting along column 1, folded by the angle.
    struct Case
    {
        float degrees;
        bool apart;
    };
    for (const Case &c : {Case{90, true}, Case{20, false}})
    {
        Patch patch(nullptr);
        MakeFlatGrid(patch, 3, 2);
        const float r = c.degrees * 3.14159265f / 180;
        for (uint32_t l = 0; l < 2; ++l)
            patch.SetPosition(2, l, K3DFloatVector(1 + std::cos(r), (float)l, std::sin(r)));
        patch.UpdateFaceNormals();
        patch.UpdateNormals();
        MeshParam param = Method(MeshParam::edgePartial);
        param.flags |= MeshParam::flagEdgeAngle;
        param.edgeAngle = 30;
        PatchMesh mesh;
        patch.BuildMesh(mesh, param);
        ASSERT_EQ(8u, mesh.indexCount);
        // B of face 0 is P10, on the fold.
        const K3DFloatVector f0 = patch.GetFaceNormal(0), f1 = patch.GetFaceNormal(1);
        K3DFloatVector both = f0;
        both += f1;
        both.Normalize();
        // Index 1 is corner B of face 0 and index 4 is corner A of face 1, both point 1. Split,
        // each side keeps its own face normal; shared, both show the normalized sum.
        ExpectNormal(c.apart ? f0 : both, mesh.normals[mesh.indices[1]]);
        ExpectNormal(c.apart ? f1 : both, mesh.normals[mesh.indices[4]]);
    }
}

TEST(MeshEditTessellate, EmptyGridAndEmptyBounds)
{
    Patch patch(nullptr);
    MakeGrid(patch, 0, 3);
    for (uint32_t method = 0; method < 4; ++method)
    {
        PatchMesh mesh;
        // The counts start at 7 so that the zeros checked below must come from BuildMesh and
        // cannot be left from construction.
        mesh.vertexCount = mesh.indexCount = mesh.weightLayerCount = 7;
        patch.BuildMesh(mesh, Method(method));
        EXPECT_EQ(0u, mesh.vertexCount);
        EXPECT_EQ(0u, mesh.indexCount);
        EXPECT_EQ(0u, mesh.weightLayerCount);
    }
    PatchMesh mesh;
    K3DFloatVector lo(1, 1, 1), hi(1, 1, 1);
    EXPECT_FALSE(mesh.GetBounds(lo, hi));
    EXPECT_TRUE(lo == K3DFloatVector() && hi == K3DFloatVector());
}

TEST(MeshEditTessellate, SharedVerticesCarryTheOutputLayers)
{
    Patch patch(nullptr);
    MakeGrid(patch, 2, 2, 0, 3);
    patch.UpdateFaceNormals();
    patch.UpdateNormals();
    PatchMesh mesh;
    mesh.layers.Add(2);
    mesh.layers.Add(0);
    patch.BuildMesh(mesh, Method(MeshParam::edgeAllSmooth));
    ASSERT_EQ(2u, mesh.weightLayerCount);
    EXPECT_EQ(2u, mesh.layers.GetLength());
    for (uint32_t v = 0; v < mesh.vertexCount; ++v)
    {
        const uint32_t p = mesh.pointIndices[v];
        // Weights lie together vertex by vertex, two for each, in the order of the layer list.
        // Point 3 gives 203 from layer 2, then 3 from layer 0.
        EXPECT_EQ(200.0f + p, mesh.weights[2 * v]);
        EXPECT_EQ((float)p, mesh.weights[2 * v + 1]);
    }
}

TEST(MeshEditTessellate, TrianglesOfEveryCellThenTheExtraTriangles)
{
    Patch patch(nullptr);
    MakeGrid(patch, 3, 2);
    const K3DFloatVector extra(99, 99, 99);
    ASSERT_EQ(0, patch.InsertExtraPoints(0, &extra, 1));
    const uint32_t corners[3] = {2, 6, 5};
    ASSERT_EQ(0, patch.InsertExtraTriangle(0, 1, corners));
    // A face byte of 0 does not drop the cell from this list: its triangles 0, 4, 1 and 0, 3, 4
    // still come first.
    patch.SetFaceByte(0, 0);
    PatchMesh mesh;
    patch.BuildTriangles(mesh);
    EXPECT_EQ(7u, mesh.vertexCount);
    EXPECT_EQ(0u, mesh.weightLayerCount);
    // Both cells are cut along the diagonal from P00 to P11, and the extra triangle follows with
    // its corners as given: 2 × 2 + 1 = 5 triangles, 15 indices.
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 1, 0, 3, 4, 1, 5, 2, 1, 4, 5, 2, 6, 5}), Indices(mesh));
    EXPECT_EQ(15u, mesh.indexCount);
    K3DFloatVector lo, hi;
    EXPECT_TRUE(mesh.GetBounds(lo, hi));
    EXPECT_TRUE(hi == extra);
}
