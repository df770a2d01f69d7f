// Editing a polygon model in code: grid topology and faces for every flag
// combination (closure of rings and rows, poles), strips and lists, smooth
// normals, reference shifts, texture scaling, the update forms and the
// primitive list operations.
#include "legacy/threed/n3d_polygon_model.h"

#include "legacy/image/ngl_image.h"

#include "tests/support/legacy/n3d_model_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace LegacyModel;

namespace {

// The faces of a mesh primitive, three corners each.
std::vector<uint32_t> FacesOf(N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    // After a 24-byte header come two words per vertex, then two words of which the second is the
    // face count, then four words per face: the corner count 3 and three vertex numbers. Face 1,
    // for instance, has its count in p[6] and its corners in p[7] to p[9].
    const uint32_t *p =
        reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(pMesh) + 24) + 2 * size_t(pMesh->count);
    std::vector<uint32_t> faces;
    for (uint32_t f = 0; f < p[1]; ++f)
    {
        EXPECT_EQ(p[2 + 4 * f], 3u);
        faces.insert(faces.end(), p + 3 + 4 * f, p + 6 + 4 * f);
    }
    return faces;
}

float FloatOf(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Bit k of the loop counter below selects entry k, so bits = 5 gives flags 0x11.
const uint32_t kFlagBits[] = {0x1, 0x2, 0x10, 0x20};

} // namespace

TEST(N3DPolygonModelEditTest, GridTopologyAndFacesForEveryFlagCombination)
{
    const auto g = N3DPolygonModel::GridTopology(4, 2, 0);
    // 5 × 3 vertexes and 2 × 4 × 2 triangles.
    EXPECT_EQ(g.nVertexes, 15);
    EXPECT_EQ(g.nTriangles, 16);
    // Closing the rings adds a fifth quad to each row: 5 × 2 × 2 = 20.
    EXPECT_EQ(N3DPolygonModel::GridTopology(4, 2, 0x1).nTriangles, 20);
    // Each pole merges a ring of five vertexes into one, 15 - 4 - 4 = 7, and takes one triangle
    // from each of its four quads, 16 - 4 - 4 = 8.
    EXPECT_EQ(N3DPolygonModel::GridTopology(4, 2, 0x30).nVertexes, 7);
    EXPECT_EQ(N3DPolygonModel::GridTopology(4, 2, 0x30).nTriangles, 8);
    // Vertexes 0 and 1 form the first ring and 2 and 3 the second; the quad is split along the
    // edge from 1 to 2.
    EXPECT_EQ(N3DPolygonModel::GridFaces(1, 1, 0), (std::vector<uint32_t>{1, 0, 2, 1, 2, 3}));

    for (uint32_t bits = 0; bits < 16; ++bits)
    {
        uint32_t flags = 0;
        for (int k = 0; k < 4; ++k)
            if (bits & (1u << k))
                flags |= kFlagBits[k];
        for (uint32_t c = 1; c <= 6; ++c)
            for (uint32_t r = 1; r <= 6; ++r)
            {
                // The counts as the rules give them, in their order.
                int64_t Q = c, P = 2 * c, R = r, V = (c + 1) * (r + 1), T = 2 * c * r;
                if (flags & 0x1)
                    Q = c + 1, P = 2 * c + 2, T = P * R;
                // This needs the P already widened by 0x1. With c = 2, r = 1 and flags 0x3, P is 6
                // and T is 2 × 6 = 12.
                if (flags & 0x2)
                    R = r + 1, T = R * P;
                // A pole removes half a row's triangles, counting the closing quad. With c = 4, r
                // = 2 and flags 0x31, V is 15 - 8 = 7 and T is 20 - 10 = 10.
                if (flags & 0x10)
                    V -= c, T -= P / 2;
                if (flags & 0x20)
                    V -= c, T -= P / 2;
                const auto t = N3DPolygonModel::GridTopology(c, r, flags);
                EXPECT_EQ(t.nVertexes, V);
                EXPECT_EQ(t.nTriangles, T);
                EXPECT_EQ(t.nPerRow, P);
                EXPECT_EQ(t.nQuadsPerRow, Q);
                EXPECT_EQ(t.nRows, R);

                const std::vector<uint32_t> faces = N3DPolygonModel::GridFaces(c, r, flags);
                // Row closure joins the last ring to the first, which cannot be combined with a
                // pole at either end, so AddGridMesh returns null.
                const bool bNoForm = (flags & 0x2) != 0 && (flags & 0x30) != 0;
                N3DPolygonModel model;
                N3D_PRIMITIVE_MESH_POLY *pMesh =
                    model.AddGridMesh(nullptr, c, r, flags, nullptr, nullptr, nullptr, nullptr);
                // T reaches 0 when a single row has poles at both ends: 2c - c - c.
                if (bNoForm || V <= 0 || T <= 0)
                {
                    EXPECT_EQ(pMesh, nullptr) << c << " x " << r << " flags " << flags;
                    continue;
                }
                ASSERT_NE(pMesh, nullptr) << c << " x " << r << " flags " << flags;
                ASSERT_EQ(int64_t(faces.size()), 3 * T) << c << " x " << r << " flags " << flags;
                // The stored faces must equal those of the static GridFaces, so both describe one
                // topology.
                EXPECT_EQ(FacesOf(pMesh), faces);
                EXPECT_EQ(model.m_nVertexCount, uint32_t(V));
                // Every corner lies inside the mesh's vertexes, and no face
                // repeats a corner.
                for (size_t k = 0; k < faces.size(); k += 3)
                {
                    for (int j = 0; j < 3; ++j)
                        ASSERT_LT(faces[k + j], uint32_t(V)) << c << " x " << r << " flags " << flags;
                    EXPECT_TRUE(faces[k] != faces[k + 1] && faces[k] != faces[k + 2] && faces[k + 1] != faces[k + 2]);
                }
            }
    }
}

TEST(N3DPolygonModelEditTest, RowClosureJoinsTheLastRingToTheFirst)
{
    // Two columns, one row: the closing row's faces are the first row's with
    // rings 1 and 0.
    const std::vector<uint32_t> faces = N3DPolygonModel::GridFaces(2, 1, 0x2);
    // Two rows of four triangles make 24 corners. The first 12 are the open grid's; the rings are
    // 0 to 2 and 3 to 5.
    ASSERT_EQ(faces.size(), 24u);
    EXPECT_EQ(std::vector<uint32_t>(faces.begin() + 12, faces.end()),
              (std::vector<uint32_t>{4, 3, 0, 4, 0, 1, 5, 4, 1, 5, 1, 2}));
}

TEST(N3DPolygonModelEditTest, StripsListsBlocksAndNormals)
{
    N3DPolygonModel model;
    const K3DFloatVector4 positions[5] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}, {2, 2, 0, 0}};
    // Three strip triangles use 3 + 2 = 5 vertexes.
    N3D_PRIMITIVE_MESH_POLY *pStrip = model.AddStripMesh(nullptr, 3, 0x8000, positions, nullptr, nullptr, nullptr);
    ASSERT_NE(pStrip, nullptr);
    // 24 header bytes, 5 × 8 for the vertex words, 8 before the faces and 3 × 16 for the faces
    // make 120.
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(pStrip), 120u);
    EXPECT_EQ(pStrip->type, 0x11u);
    // The second triangle is 1, 3, 2 rather than 1, 2, 3: swapping its last two corners keeps the
    // winding the same along the strip.
    EXPECT_EQ(FacesOf(pStrip), (std::vector<uint32_t>{0, 1, 2, 1, 3, 2, 2, 3, 4}));
    EXPECT_EQ(model.AddStripMesh(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    const float uv[6] = {1, 2, 3, 4, 5, 6};
    N3D_PRIMITIVE_MESH_POLY *pList = model.AddTriangleListMesh(nullptr, 1, 0, positions, nullptr, uv, nullptr);
    ASSERT_NE(pList, nullptr);
    EXPECT_EQ(pList->type, 0x12u);
    EXPECT_EQ(FacesOf(pList), (std::vector<uint32_t>{0, 1, 2}));
    // Adding a mesh can move the vertex table. The model adjusts the vertexBase of its meshes, but
    // a vertex pointer kept by a caller is not followed, so read m_pVertexes again after each
    // addition.
    EXPECT_EQ(pList->vertexBase, model.m_pVertexes + 5) << "after the strip's vertexes";
    EXPECT_EQ(pStrip->vertexBase, model.m_pVertexes) << "earlier meshes follow the moved table";
    EXPECT_EQ(model.GetRestVertex(6)->x, 1.0f) << "committed";

    // The 1 x 1 grid in the plane z = 0: every normal (0, 0, -1).
    N3D_PRIMITIVE_MESH_POLY *pGrid = model.AddGridMesh(nullptr, 1, 1, 0x8000, positions, nullptr, nullptr, nullptr);
    ASSERT_NE(pGrid, nullptr);
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(pGrid->normalBase[i].z, -1.0f, 1e-6) << i;
        EXPECT_NEAR(pGrid->normalBase[i].x, 0.0f, 1e-6) << i;
    }
    // A degenerate face (collinear corners) adds nothing: its corners'
    // normals stay zero.
    const K3DFloatVector4 line[3] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 2, 0, 0}};
    N3D_PRIMITIVE_MESH_POLY *pFlat = model.AddTriangleListMesh(nullptr, 1, 0x8000, line, nullptr, nullptr, nullptr);
    ASSERT_NE(pFlat, nullptr);
    EXPECT_EQ(pFlat->normalBase[0].x, 0.0f);
    EXPECT_EQ(pFlat->normalBase[0].z, 0.0f);
    EXPECT_EQ(N3DPolygonModel::ComputeMeshNormals(nullptr), 1);

    // Update forms: the same topology copies; another count or kind does
    // not.
    const K3DFloatVector4 moved[3] = {{5, 0, 0, 0}, {6, 0, 0, 0}, {5, 1, 0, 0}};
    // With 0x8000 the normals are computed again from the new positions, so the zero normals of
    // the flat triangle are replaced.
    EXPECT_EQ(model.UpdateTriangleListMesh(pFlat, 1, 0x8000, moved, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pFlat->vertexBase[1].x, 6.0f);
    EXPECT_NEAR(pFlat->normalBase[0].z, 1.0f, 1e-6) << "(b - a) x (c - a) of a counter-clockwise face";
    // Two triangles need six vertexes and the mesh holds three. An update never resizes a mesh, so
    // it returns 1.
    EXPECT_EQ(model.UpdateTriangleListMesh(pFlat, 2, 0, line, nullptr, nullptr, nullptr), 1);
    // A mesh made as a list is accepted by the strip form, because one triangle takes three
    // vertexes in both.
    EXPECT_EQ(model.UpdateStripMesh(pFlat, 1, 0, line, nullptr, nullptr, nullptr), 0) << "V 3 either way";
    EXPECT_EQ(model.UpdateGridMesh(nullptr, 1, 1, 0, line, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(model.UpdateStripMesh(pFlat, 0, 0, line, nullptr, nullptr, nullptr), 1);
    // SetMeshData: texture coordinates only without bit 2, words only with.
    const float uv2[6] = {9, 9, 9, 9, 9, 9};
    const uint32_t words[6] = {7, 7, 7, 7, 7, 7};
    // Both arrays are passed, but type 0x12 has bit 2 clear, so the 9 is stored and the 7 ignored.
    EXPECT_EQ(model.SetMeshData(pList, 3, nullptr, nullptr, uv2, words), 0);
    float first;
    std::memcpy(&first, reinterpret_cast<uint8_t *>(pList) + 24, 4);
    EXPECT_EQ(first, 9.0f);
    N3D_PRIMITIVE_MESH_POLY *pWords = model.AddTriangleListMesh(nullptr, 1, 0, line, nullptr, nullptr, words);
    ASSERT_NE(pWords, nullptr);
    // The per-vertex words set bit 2 in the type, where the list with texture coordinates had bit
    // 1 (0x12).
    EXPECT_EQ(pWords->type, 0x14u);
    EXPECT_EQ(model.SetMeshData(pWords, 3, nullptr, nullptr, uv2, nullptr), 0);
    EXPECT_EQ(N3DLoadWord(pWords, 24), 7u) << "texture coordinates skipped with per-vertex words";
    // The count must match the mesh's three vertexes, even when there is no data to copy.
    EXPECT_EQ(model.SetMeshData(pWords, 4, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(N3DPolygonModelEditTest, ReferenceShiftsTextureScalingAndTheList)
{
    N3DPolygonModel model;
    model.SetVertexCount(8);
    model.SetNormalCount(8);
    N3D_SURFACE_ATTRIBUTE *s = model.AddSurfaceAttribute(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Primitives in reference form (numbers in the pointer fields).
    std::vector<uint32_t> polygon = Polygon(3, s, {1, 4, 6});
    std::vector<uint32_t> mesh = Mesh(0x13, s, 2, 2, {0, 1, 0});
    std::vector<uint32_t> axis = {N3D_PRIMITIVE_AXIS_SPRITE_TYPE, Ptr(s), 0, 0, 3, 5, 6, 0, 0};
    std::vector<uint32_t> point = {N3D_PRIMITIVE_POINT_SPRITE_TYPE, Ptr(s), 0, 0, 3, 5, 0, 0, 0, 0, 0};
    for (auto *w : {&polygon, &mesh, &axis, &point})
    {
        // Adds 10 to vertex numbers from 3 up to but not including 6: 3 becomes 13, 4 becomes 14,
        // and 1, 2 and 6 stay.
        N3DPolygonModel::ShiftVertexReferences(w->data(), 10, 3, 6);
        // Subtracts 1 from numbers from 5 upward. The last argument of -1 sets no upper bound, so
        // 6 becomes 5 and 5 becomes 4, while 4 stays.
        N3DPolygonModel::ShiftNormalReferences(w->data(), -1, 5, -1);
    }
    EXPECT_EQ(polygon[4], 1u);
    EXPECT_EQ(polygon[8], 14u);
    EXPECT_EQ(polygon[12], 6u) << "6 is past the upper bound";
    EXPECT_EQ(polygon[13], 5u) << "normal 6 moved down";
    EXPECT_EQ(polygon[9], 4u) << "normal 4 below the lower bound";
    EXPECT_EQ(mesh[4], 2u);
    EXPECT_EQ(axis[4], 13u);
    EXPECT_EQ(axis[5], 4u);
    EXPECT_EQ(axis[6], 5u);
    EXPECT_EQ(point[4], 13u);
    EXPECT_EQ(point[5], 4u);

    // Texture coordinates: type 2 polygons (also with bits 0 and 2 masked)
    // and meshes with bit 1; type 1 is left alone.
    for (uint32_t type : {2u, 3u, 1u})
    {
        std::vector<uint32_t> p = Polygon(type, s, {0, 1});
        // Word 6 is the first texture coordinate of the first entry, after the entry's vertex and
        // normal words.
        const float before = FloatOf(p[6]);
        N3DPolygonModel::ScaleTextureCoordinates(p.data(), 2.0f, 0.5f);
        EXPECT_EQ(FloatOf(p[6]), type == 1 ? before : before * 2) << type;
    }
    N3DPolygonModel::ScaleTextureCoordinates(mesh.data(), 4.0f, 1.0f);
    EXPECT_EQ(FloatOf(mesh[6]), FloatOf(0x3F000000u) * 4);

    // The list: allocation beyond the end, quads, removal.
    void *pBlock = model.AllocatePrimitive(2, 64);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(model.GetPrimitiveCount(), 3u);
    EXPECT_EQ(model.GetPrimitive(0), nullptr);
    // Asking for an occupied slot again replaces its block in place instead of appending. Use the
    // pointer returned by this call, not pBlock.
    void *pGrown = model.AllocatePrimitive(2, 128);
    EXPECT_EQ(pGrown, model.GetPrimitive(2));
    N3D_POLYGON_ENTRY entries[4] = {};
    for (int k = 0; k < 4; ++k)
        entries[k].vertex = model.m_pVertexes + k, entries[k].normal = model.m_pNormals;
    N3D_PRIMITIVE_POLYGON *pQuad = model.AddQuad(s, entries);
    ASSERT_NE(pQuad, nullptr);
    // A 16-byte header and four entries of 16 bytes each.
    EXPECT_EQ(N3DPolygonModel::PrimitiveSize(pQuad), 80u);
    EXPECT_EQ(pQuad->type, 3u);
    // The edit touches only the live vertex. CommitPrimitive carries the vertexes used by the quad
    // into the rest table.
    model.m_pVertexes[3].x = 42;
    model.CommitPrimitive(pQuad);
    EXPECT_EQ(model.GetRestVertex(3)->x, 42.0f);
    void *pCopy = model.AddPrimitive(pQuad);
    ASSERT_NE(pCopy, nullptr);
    EXPECT_EQ(std::memcmp(pCopy, pQuad, 80), 0);
    // The list held five slots: two null, the block, the quad and its copy. Taking out slots 1 and
    // 2 leaves null, quad, copy, so the quad moves to index 1.
    model.RemovePrimitives(1, 2);
    EXPECT_EQ(model.GetPrimitiveCount(), 3u);
    EXPECT_EQ(model.GetPrimitive(1)->type, 3u);
    // The count runs past the end, and 2 + 0xFFFFFFFF would wrap to 1 in 32 bits. The removal
    // stops at the end of the list instead.
    model.RemovePrimitives(2, 0xFFFFFFFFu);
    EXPECT_EQ(model.GetPrimitiveCount(), 2u);
    model.RemoveAllPrimitives();
    EXPECT_EQ(model.GetPrimitiveCount(), 0u);
}

TEST(N3DPolygonModelEditTest, ImageModelsAsQuadsAxisSpritesAndPointSprites)
{
    NGLImage *pImage = MakeImage(0x04000001, 64, 32, 32, 5);
    NGLImage *pOther = MakeImage(0x04000001, 32, 16, 32, 6);
    NGL_IMAGE_INFO *pInfo = pImage->GetImageInfo();
    N3DPolygonModel model;
    // Without a hot spot the quad is centred on the pixel span: (64 - 1) / 2 = 31.5 and (32 - 1) /
    // 2 = 15.5.
    ASSERT_EQ(model.CreateImageModel(pInfo, nullptr, nullptr, nullptr, 0, nullptr), 0);
    ASSERT_EQ(model.GetPrimitiveCount(), 1u);
    N3D_PRIMITIVE_POLYGON *pQuad = model.GetPrimitive(0);
    EXPECT_EQ(pQuad->type, 3u);
    const N3D_SURFACE_ATTRIBUTE *pSurface = model.m_libSurface.GetSurface(L"image1");
    ASSERT_EQ(pQuad->surface, pSurface);
    EXPECT_EQ(pSurface->flags, 0x1400u);
    EXPECT_EQ(pSurface->colorPair[0], 0xFFFFFFu);
    EXPECT_EQ(pSurface->texture, pInfo);
    EXPECT_EQ(pSurface->farTexture, pInfo);
    const float corners[4][2] = {{-31.5f, -15.5f}, {31.5f, -15.5f}, {31.5f, 15.5f}, {-31.5f, 15.5f}};
    // Texture coordinates are in pixels and run to the last pixel, 63 and 31, rather than to 1.
    const float uv[4][2] = {{0, 0}, {63, 0}, {63, 31}, {0, 31}};
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(model.GetRestVertex(k)->x, corners[k][0]) << k;
        EXPECT_EQ(model.GetRestVertex(k)->y, corners[k][1]) << k;
        EXPECT_EQ(pQuad->Entries()[k].vertex, model.m_pVertexes + k);
        EXPECT_EQ(FloatOf(pQuad->Entries()[k].words[0]), uv[k][0]) << k;
        EXPECT_EQ(FloatOf(pQuad->Entries()[k].words[1]), uv[k][1]) << k;
    }
    EXPECT_EQ(model.GetRestNormal(0)->z, -1.0f);
    // Another image and hot spot: new rest corners, same coordinates.
    const float hot[2] = {0, 0};
    ASSERT_EQ(model.SetModelImage(pOther->GetImageInfo(), nullptr, hot), 0);
    // The second image is 32 × 16, so with the hot spot at 0, 0 the far corner is 31, 15.
    EXPECT_EQ(model.GetRestVertex(2)->x, 31.0f);
    EXPECT_EQ(model.GetRestVertex(2)->y, 15.0f);
    EXPECT_EQ(pSurface->texture, pOther->GetImageInfo());
    EXPECT_EQ(FloatOf(pQuad->Entries()[2].words[0]), 63.0f);

    // The whole image as an axis sprite.
    const NGL_RECT whole = {int32_t(0x80000000), int32_t(0x80000000), 0x7FFFFFFF, 0x7FFFFFFF};
    const float spot[2] = {4, 2};
    const uint32_t word = 77;
    // Creating a model replaces the old content: index 0 now holds the sprite, and pQuad must not
    // be used after this.
    ASSERT_EQ(model.CreateImageModel(pInfo, &whole, spot, nullptr, 1.5f, &word), 0);
    auto *pAxis = reinterpret_cast<N3D_PRIMITIVE_AXIS_SPRITE *>(model.GetPrimitive(0));
    ASSERT_EQ(pAxis->type, N3D_PRIMITIVE_AXIS_SPRITE_TYPE);
    EXPECT_EQ(pAxis->parameter, 1.5f);
    EXPECT_EQ(pAxis->word, 77u);
    // The single vertex is the negated hot spot, and the first two normals carry the sprite's x
    // and y axes.
    EXPECT_EQ(model.GetRestVertex(0)->x, -4.0f);
    EXPECT_EQ(model.GetRestNormal(0)->x, 1.0f);
    EXPECT_EQ(model.GetRestNormal(1)->y, 1.0f);
    EXPECT_EQ(pAxis->axis2, model.m_pNormals + 1);
    const float spot2[2] = {8, 9};
    ASSERT_EQ(model.SetModelImage(pInfo, nullptr, spot2), 0);
    EXPECT_EQ(model.GetRestVertex(0)->y, -9.0f);

    // Point sprites: the image itself, or a copy of a rectangle in the
    // library.
    N3DPolygonModel sprite;
    // Without a rectangle the sprite points to the caller's image and the texture library stays
    // empty, so the image must outlive its use by the model.
    ASSERT_EQ(sprite.CreatePointSpriteModel(pInfo, nullptr, nullptr, nullptr), 0);
    auto *pPoint = reinterpret_cast<N3D_PRIMITIVE_POINT_SPRITE *>(sprite.GetPrimitive(0));
    EXPECT_EQ(pPoint->texture, pInfo);
    // A point sprite centres on half the full size, 64 / 2 = 32, not on the 31.5 that the quad
    // uses.
    EXPECT_EQ(pPoint->hotSpot[0], 32.0f);
    EXPECT_EQ(pPoint->hotSpot[1], 16.0f);
    EXPECT_EQ(pPoint->vector, sprite.m_pAuxVectors);
    EXPECT_EQ(sprite.m_pAuxVectors[0].x, 1.0f);
    EXPECT_EQ(sprite.m_libTexture.GetSize(), 0u);
    const NGL_RECT part = {0, 0, 16, 8};
    const float scale[2] = {2, 3};
    ASSERT_EQ(sprite.CreatePointSpriteModel(pInfo, &part, nullptr, scale), 0);
    // The model was rebuilt, so the primitive has to be fetched again.
    pPoint = reinterpret_cast<N3D_PRIMITIVE_POINT_SPRITE *>(sprite.GetPrimitive(0));
    ASSERT_EQ(sprite.m_libTexture.GetSize(), 1u);
    EXPECT_EQ(pPoint->texture, sprite.m_libTexture.GetTexture(L"image1"));
    EXPECT_NE(pPoint->texture, pInfo);
    // The expected value comes from the copy's own width, so the test does not assume that it
    // equals the rectangle's 16.
    EXPECT_EQ(pPoint->hotSpot[0], float(pPoint->texture->width) * 0.5f);
    EXPECT_EQ(sprite.m_pAuxVectors[0].y, 3.0f);
    // Unlike a rebuild, SetModelImage changes the primitive in place, so pPoint stays usable.
    ASSERT_EQ(sprite.SetModelImage(pOther->GetImageInfo(), nullptr, spot), 0);
    EXPECT_EQ(pPoint->texture, pOther->GetImageInfo());
    EXPECT_EQ(pPoint->hotSpot[1], 2.0f);

    // Two primitives: refused.
    model.AddPrimitive(model.GetPrimitive(0));
    // SetModelImage takes a model with a single image primitive; with two it returns 1.
    EXPECT_EQ(model.SetModelImage(pInfo, nullptr, nullptr), 1);
    // The models hold pointers to these images' infos, so the images are deleted only after the
    // last call that uses them.
    delete pImage;
    delete pOther;
}
