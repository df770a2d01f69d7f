// Mesh output: patches emitted into render buffers by material slot, as
// triangle, line and point batches of the grid and the extra triangles.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "threed/render/k3d_render_buffer.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::MakeFlatGrid;
using mesh_edit_fixtures::MakeGrid;
using Patch = K3DMeshEditor::Patch;
using PatchMesh = K3DMeshEditor::PatchMesh;
using MeshParam = K3DMeshEditor::MeshParam;

namespace {

// Sets the primitive type together with the flag that goes with it. The tests pass 0 for points, 2
// for lines and 7 for triangles; extra takes further flags such as flagEveryEdge.
MeshParam Primitive(int32_t type, uint32_t extra = 0)
{
    MeshParam param;
    param.flags = MeshParam::edgeAllSmooth | MeshParam::flagPrimitiveType | extra;
    param.primitiveType = type;
    return param;
}

// Copies the index list out of the buffer. An absent entry or one without indices gives an empty
// vector, so a test fails on the comparison instead of reading through a null pointer.
std::vector<uint32_t> EntryIndices(K3DRenderBuffer &buffer, uint32_t iMesh)
{
    const K3DRenderBuffer::PrimitiveEntry *e = buffer.GetEntryAt(iMesh);
    if (e == nullptr || e->pIndexedList == nullptr)
        return {};
    return std::vector<uint32_t>(e->pIndexedList, e->pIndexedList + e->nIndices);
}

// A patch without a grid: extra points 0 .. 4 and triangles of the bytes.
void MakeCap(Patch &patch, const std::vector<uint8_t> &bytes)
{
    // Triangle j takes points j, j + 1 and j + 2, so five points allow at most three bytes.
    // Without a grid the extra points are numbered from 0, and the corners can name them directly.
    const K3DFloatVector points[5] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
    ASSERT_EQ(0, patch.InsertExtraPoints(0, points, 5));
    for (uint32_t j = 0; j < bytes.size(); ++j)
    {
        const uint32_t corners[3] = {j, j + 1, j + 2};
        ASSERT_EQ(0, patch.InsertExtraTriangle(j, bytes[j], corners));
    }
}

} // namespace

TEST(MeshEditOutput, ModesPickPatchesAndSlotsCountThem)
{
    // Slot, flags of four patches: plain, slot 4, hidden collider,
    // excluded.
    struct Source
    {
        int32_t slot;
        uint32_t flags;
    };
    const Source sources[] = {{0, 0}, {4, 0}, {1, Patch::flagHidden | Patch::flagCollider}, {2, Patch::flagExcluded}};
    struct Case
    {
        uint32_t mode;
        uint32_t counts[4];
    };
    // Mode 0 leaves out the hidden collider, mode 1 adds it, mode 2 takes nothing else and mode 4
    // also drops the excluded patch. The patch with slot 4 lies beyond the four buffers and must
    // not be counted anywhere, so slot 0 stays at 1 rather than 2.
    const Case cases[] = {{0, {1, 0, 1, 0}}, {1, {1, 1, 1, 0}}, {2, {0, 1, 0, 0}}, {4, {1, 0, 0, 0}}};
    for (const Case &c : cases)
    {
        K3DMeshEditor editor;
        for (const Source &s : sources)
        {
            Patch *p = editor.CreatePatch();
            ASSERT_NE(nullptr, p);
            MakeFlatGrid(*p, 2, 2, s.flags);
            p->SetMaterial(s.slot);
            ASSERT_GE(editor.AddPatch(p), 0);
        }
        editor.SetModified();
        K3DRenderBuffer buffers[4];
        K3DRenderBuffer *pBuffers[4] = {&buffers[0], &buffers[1], &buffers[2], &buffers[3]};
        const K3DMaterial *materials[4] = {};
        // Starting from 9 shows that BuildMeshes writes a count for each slot, including a zero
        // where no patch was emitted.
        uint32_t counts[4] = {9, 9, 9, 9};
        MeshParam param;
        param.flags = MeshParam::edgeAllSmooth;
        editor.BuildMeshes(pBuffers, materials, counts, param, c.mode);
        for (int s = 0; s < 4; ++s)
        {
            EXPECT_EQ(c.counts[s], counts[s]) << "mode " << c.mode << " slot " << s;
            EXPECT_EQ(c.counts[s], buffers[s].GetMeshCount()) << "mode " << c.mode << " slot " << s;
        }
        // The contents are the same kind of quad in the other modes, so one look at mode 0 is
        // enough.
        if (c.mode != 0)
            continue;
        // One quad as the two triangles (A, C, D), (A, D, B), default
        // material for a null one.
        K3DVertexBufferInterface::MeshInfo info{};
        ASSERT_EQ(0, buffers[0].GetMeshInfoAt(info, 0, 0, 0, 0));
        EXPECT_EQ(primitiveTriangle, info.typeMesh);
        EXPECT_EQ(2u, info.countPrimitive);
        EXPECT_EQ(buffers[0].GetDefaultMaterial(), info.pMaterial);
        const Patch &p = *editor.GetPatchAt(0);
        // Indices in the buffer name vertices, not grid points, so the expected list goes through
        // m_pointVertex. A and B are the first line of the quad, C and D the second.
        const uint32_t A = p.m_pointVertex[0], B = p.m_pointVertex[1], C = p.m_pointVertex[2], D = p.m_pointVertex[3];
        EXPECT_EQ((std::vector<uint32_t>{A, C, D, A, D, B}), EntryIndices(buffers[0], 0));
    }
}

TEST(MeshEditOutput, SharedGridEdgesOnceOnlyWhenAsked)
{
    Patch patch(nullptr);
    MakeFlatGrid(patch, 3, 2);
    // The patch belongs to no editor here, so the test updates the normals itself, faces first and
    // then points.
    patch.UpdateFaceNormals();
    patch.UpdateNormals();
    struct Case
    {
        int32_t type;
        uint32_t extra, kind, indices;
    };
    // The 3 × 2 grid has two quads. Drawn once each, its 7 distinct edges take 14 indices; drawn
    // per quad, the middle edge comes twice, giving 8 edges and 16 indices. Points also go per
    // quad corner, 2 × 4 = 8 rather than 6, and four triangles take 12.
    const Case cases[] = {{2, MeshParam::flagEveryEdge, primitiveLine, 14},
                          {2, 0, primitiveLine, 16},
                          {0, 0, primitivePoint, 8},
                          {7, 0, primitiveTriangle, 12}};
    for (const Case &c : cases)
    {
        K3DRenderBuffer buffer;
        PatchMesh mesh;
        const MeshParam param = Primitive(c.type, c.extra);
        patch.BuildMesh(mesh, param);
        K3DMeshEditor::EmitGrid(&buffer, nullptr, K3DFloatMatrix(1, 1, 1), K3DFloatVector(), mesh, param);
        ASSERT_EQ(1u, buffer.GetMeshCount()) << c.type;
        EXPECT_EQ((int32_t)c.kind, buffer.GetEntryAt(0)->typePrimitive) << c.type;
        EXPECT_EQ(c.indices, buffer.GetEntryAt(0)->nIndices) << c.type << " " << c.extra;
    }
}

TEST(MeshEditOutput, ExtraFaceBytesByBatchKind)
{
    // Bytes front, hidden, reversed.
    struct Case
    {
        int32_t type;
        std::vector<uint32_t> indices;
    };
    // The triangles are (0, 1, 2), (1, 2, 3) and (2, 3, 4). As faces the hidden one is skipped and
    // the reversed one swaps its last two corners to 2, 4, 3. As lines all three are drawn in
    // stored order, and the edge 1-2 appears twice because flagEveryEdge is not set.
    const Case cases[] = {
        {7, {0, 1, 2, 2, 4, 3}}, {0, {0, 1, 2, 2, 4, 3}}, {2, {0, 1, 1, 2, 2, 0, 1, 2, 2, 3, 3, 1, 2, 3, 3, 4, 4, 2}}};
    for (const Case &c : cases)
    {
        Patch patch(nullptr);
        MakeCap(patch, {1, 0, 0xFF});
        K3DRenderBuffer buffer;
        PatchMesh mesh;
        K3DMeshEditor::EmitExtraFaces(&buffer, nullptr, K3DFloatMatrix(1, 1, 1), K3DFloatVector(), patch, mesh,
                                      Primitive(c.type));
        ASSERT_EQ(1u, buffer.GetMeshCount());
        EXPECT_EQ(c.indices, EntryIndices(buffer, 0)) << c.type;
        EXPECT_EQ(5u, buffer.GetEntryAt(0)->nVertices);
    }

    // All hidden: no batch and no attributes.
    Patch hidden(nullptr);
    // The layer is both present in the patch and requested in the mesh, so an empty result comes
    // from the hidden faces and not from missing weights. The buffer stays empty and is used again
    // below, where exactly one batch is then expected.
    MakeCap(hidden, {0, 0});
    ASSERT_EQ(0, hidden.InsertWeightLayers(0, 1));
    K3DRenderBuffer buffer;
    PatchMesh mesh;
    mesh.layers.Add(0);
    K3DMeshEditor::EmitExtraFaces(&buffer, nullptr, K3DFloatMatrix(1, 1, 1), K3DFloatVector(), hidden, mesh,
                                  MeshParam());
    EXPECT_EQ(0u, buffer.GetMeshCount());

    // With a layer the weights follow the vertices.
    Patch weighted(nullptr);
    MakeCap(weighted, {1});
    ASSERT_EQ(0, weighted.InsertWeightLayers(0, 1));
    for (uint32_t p = 0; p < 5; ++p)
        weighted.SetWeight(p, 0, 0.5f + p);
    K3DMeshEditor::EmitExtraFaces(&buffer, nullptr, K3DFloatMatrix(1, 1, 1), K3DFloatVector(), weighted, mesh,
                                  MeshParam());
    ASSERT_EQ(1u, buffer.GetMeshCount());
    const K3DRenderBuffer::PrimitiveEntry *e = buffer.GetEntryAt(0);
    ASSERT_EQ(1u, e->nExtendWidth);
    ASSERT_NE(nullptr, e->pExtendAttribute);
    // With one value per vertex, entry 3 belongs to vertex 3, whose weight is 0.5 + 3 = 3.5. That
    // vertex is no corner of the single triangle, so the attributes cover unused extra points too.
    EXPECT_EQ(3.5f, e->pExtendAttribute[3]);
}

TEST(MeshEditOutput, ExtraTrianglesOnGridPointsNameTheirOwnCorners)
{
    // A 3 × 3 grid capped by three extra points; the second triangle uses
    // grid point 4.  A transform is applied on the way.
    struct Case
    {
        bool useGridPoint;
        uint32_t vertices;
    };
    // The grid has points 0 to 8 and the extra ones are 9 to 11. Once a corner names grid point 4,
    // all 12 points become vertices; otherwise the three extra points suffice.
    for (const Case &c : {Case{true, 12}, Case{false, 3}})
    {
        Patch patch(nullptr);
        MakeGrid(patch, 3, 3);
        const K3DFloatVector points[3] = {{10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
        ASSERT_EQ(0, patch.InsertExtraPoints(0, points, 3));
        const uint32_t first[3] = {9, 10, 11}, second[3] = {9, 11, 4};
        ASSERT_EQ(0, patch.InsertExtraTriangle(0, 1, first));
        if (c.useGridPoint)
        {
            ASSERT_EQ(0, patch.InsertExtraTriangle(1, 1, second));
        }
        // Different factors and offsets per axis expose a swapped component. Point 9 at (10, 0, 0)
        // must arrive at (21, 2, 3).
        const K3DFloatMatrix m(2, 3, 4);
        const K3DFloatVector t(1, 2, 3);
        K3DRenderBuffer buffer;
        PatchMesh mesh;
        K3DMeshEditor::EmitExtraFaces(&buffer, nullptr, m, t, patch, mesh, MeshParam());
        ASSERT_EQ(1u, buffer.GetMeshCount());
        const K3DRenderBuffer::PrimitiveEntry *e = buffer.GetEntryAt(0);
        EXPECT_EQ(c.vertices, e->nVertices);
        const std::vector<uint32_t> indices = EntryIndices(buffer, 0);
        ASSERT_EQ(c.useGridPoint ? 6u : 3u, indices.size());
        for (size_t i = 0; i < indices.size(); ++i)
        {
            ASSERT_LT(indices[i], e->nVertices);
            // Both triangles face front, so the emitted corners keep the order of m_extraTriangles
            // and position i can be compared in both lists. Comparing positions rather than
            // numbers allows the vertices to be renumbered.
            const K3DFloatVector p = patch.GetPosition(patch.m_extraTriangles[(uint32_t)i]);
            EXPECT_EQ(2 * p.x + 1, e->pvVertex[indices[i]].x);
            EXPECT_EQ(3 * p.y + 2, e->pvVertex[indices[i]].y);
            EXPECT_EQ(4 * p.z + 3, e->pvVertex[indices[i]].z);
        }
        EXPECT_EQ(c.vertices, mesh.pointIndices.GetLength());
        // The mesh records which patch point each vertex came from. The first entry is 0 when the
        // whole patch was emitted and 12 - 3 = 9 when only the extra points were.
        EXPECT_EQ(12 - c.vertices, mesh.pointIndices[0]);
    }
}

TEST(MeshEditOutput, GridEdgesDoNotHideExtraEdges)
{
    // One quad (vertex pairs (0, 1), (0, 2) among them) and a triangle of
    // three extra points, local corners (0, 1, 2).
    K3DMeshEditor editor;
    Patch *p = editor.CreatePatch();
    ASSERT_NE(nullptr, p);
    MakeFlatGrid(*p, 2, 2);
    const K3DFloatVector points[3] = {{5, 0, 0}, {6, 0, 0}, {5, 1, 0}};
    ASSERT_EQ(0, p->InsertExtraPoints(0, points, 3));
    const uint32_t corners[3] = {4, 5, 6};
    ASSERT_EQ(0, p->InsertExtraTriangle(0, 1, corners));
    ASSERT_GE(editor.AddPatch(p), 0);
    editor.SetModified();
    K3DRenderBuffer buffer;
    K3DRenderBuffer *pBuffers[4] = {&buffer, nullptr, nullptr, nullptr};
    const K3DMaterial *materials[4] = {};
    uint32_t counts[4];
    editor.BuildMeshes(pBuffers, materials, counts, Primitive(2, MeshParam::flagEveryEdge), 0);
    ASSERT_EQ(2u, buffer.GetMeshCount());
    EXPECT_EQ(8u, buffer.GetEntryAt(0)->nIndices);
    // Extra points 4, 5 and 6 become local 0, 1 and 2, the same numbers the quad's vertices use.
    // If the edges already seen in the grid carried over, 0-1 and 0-2 would be missing. With each
    // edge drawn once, the closing edge is written lower end first, as 0-2.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 2, 0, 2}), EntryIndices(buffer, 1));
}
