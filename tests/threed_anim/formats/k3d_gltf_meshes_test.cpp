// The glTF importer's meshes, morph targets and skins: rejected
// primitives and their messages (nothing of them left in the model's
// pools, a file read as memory is), names and groups, morph meshes in model
// space, vertex weights and mesh matrices, and the mends for indices past
// the vertices and morph normals on meshes without normals.
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_anim/support/gltf_import_support.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_gltf_importer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace gltf_test;

namespace {

// Only one mesh, Body, on one node in one scene, so a test fixes the primitives and little else.
// The arguments are spliced into the JSON as they stand: primitives is a comma-joined list of
// objects, while more, meshExtra and pszNode must each be empty or begin with a comma. The
// accessor numbers inside them belong to the builder that later builds this text.
std::string Document(const std::string &primitives, const std::string &more = "", const std::string &meshExtra = "",
                     const char *pszNode = "")
{
    return "\"materials\":[{}],\"meshes\":[{\"name\":\"Body\"" + meshExtra + ",\"primitives\":[" + primitives +
           "]}],\"nodes\":[{\"mesh\":0" + pszNode + "}],\"scenes\":[{\"nodes\":[0]}]" + more;
}

} // namespace

// Imports each case as a file of its own and compares the model's counts and the whole list of
// messages. A refused primitive must not fail the load, so the result stays 0 while the mesh is
// missing.
TEST(GltfMeshTest, RejectedPrimitives)
{
    struct Case
    {
        const char *pszName;
        // A plain function pointer, so the case lambdas can capture nothing; what they need comes
        // through the builder they are handed.
        std::string (*primitives)(GlbBuilder &);
        // Expected count of meshes and also of mesh groups, as a refused primitive must not leave
        // an empty group behind.
        uint32_t nMeshes;
        // Compared whole and in order, so an extra, missing or swapped message fails the case.
        std::vector<std::wstring> errors;
    };
    const Case cases[] = {
        {"no indices",
         [](GlbBuilder &b) {
             // A primitive without indices is passed over without a message, unlike the refusals
             // below.
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"material\":0}", b.Floats({0, 0, 0}, "VEC3"));
         },
         0,
         {}},
        {"no material",
         [](GlbBuilder &b) { return TrianglePrimitive(b, -1); },
         0,
         {L"Body：マテリアル情報が見つかりません"}},
        {"material past the list",
         [](GlbBuilder &b) { return TrianglePrimitive(b, 4); },
         0,
         {L"Body：マテリアル情報が見つかりません"}},
        {"normalized short texture coordinates",
         [](GlbBuilder &b) {
             // Six shorts as VEC2 make three pairs, one for each corner of the triangle, so the
             // count is right and the refusal is down to the component format.
             const int uv = b.UShorts({0, 0, 1, 0, 0, 1}, "VEC2", ",\"normalized\":true");
             return TrianglePrimitive(b, 0, Fmt(",\"TEXCOORD_0\":%d", uv));
         },
         0,
         {L"Body：UV座標形式が不正です"}},
        {"two bad attributes give two messages",
         [](GlbBuilder &b) {
             // Twelve shorts as VEC4 make three elements. The same accessor serves as normals and
             // as weights, and the expected list shows that the import goes on after the first bad
             // attribute and reports the normals before the weights.
             const int bad = b.UShorts({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "VEC4");
             return TrianglePrimitive(b, 0, Fmt(",\"NORMAL\":%d,\"WEIGHTS_0\":%d", bad, bad));
         },
         0,
         {L"Body：法線形式が不正です", L"Body：ウェイトマップ形式が不正です"}},
        {"index past the vertices",
         [](GlbBuilder &b) {
             // Three positions allow the indices 0 to 2, so 3 is the smallest one out of range and
             // catches a check that is off by one.
             const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0}", pos, b.UShorts({0, 1, 3}));
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        {"32-bit index past the vertices",
         [](GlbBuilder &b) {
             const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
             const uint32_t indices[] = {0, 1, 3};
             // 5125 is glTF's component type for unsigned 32-bit integers. The accessor is made by
             // hand here, with the same values as the 16-bit case, so that both index widths go
             // through the range check.
             const int idx = b.AddAccessor(b.AddView(indices, sizeof indices), 5125, 3, "SCALAR");
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0}", pos, idx);
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        {"indices without positions",
         [](GlbBuilder &b) {
             // With no positions there are zero vertices, so even index 0 is out of range.
             return Fmt("{\"attributes\":{},\"indices\":%d,\"material\":0}", b.UShorts({0, 0, 0}));
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        {"float indices",
         [](GlbBuilder &b) {
             // The values 0, 1, 2 would be valid indices; it is their float component type that
             // gets them refused.
             const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0}", pos,
                        b.Floats({0, 1, 2}, "SCALAR"));
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        // The indices past the last whole primitive are checked as well.
        {"index past the vertices after the last whole triangle",
         [](GlbBuilder &b) {
             const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
             // Five indices hold one whole triangle (0, 1, 2) and two left over (0, 7). A check
             // that stopped at the last whole triangle would miss the 7.
             const uint32_t indices[] = {0, 1, 2, 0, 7};
             const int idx = b.AddAccessor(b.AddView(indices, sizeof indices), 5125, 5, "SCALAR");
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0}", pos, idx);
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        {"index past the vertices after the last whole line",
         [](GlbBuilder &b) {
             // Mode 1 is a list of lines: 0-1 is a whole line and the 7 is left without a partner,
             // yet it still has to be refused.
             const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0,\"mode\":1}", pos,
                        b.UShorts({0, 1, 7}));
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        {"line loop with an index past the vertices",
         [](GlbBuilder &b) {
             // This primitive has two faults, the loop mode and the index 3. The expected message
             // is the one about indices, so the index check comes before the mode check; the next
             // case has good indices and gets the message about the mode.
             const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
             return Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0,\"mode\":2}", pos,
                        b.UShorts({0, 1, 3}));
         },
         0,
         {L"Body：インデックス形式が不正です"}},
        {"line loop",
         [](GlbBuilder &b) { return TrianglePrimitive(b, 0).insert(1, "\"mode\":2,"); },
         0,
         {L"Body：未対応のプリミティブモードです"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        GlbBuilder b;
        // Must run before the build: the lambda adds the accessors to b, and their numbers are
        // written into the text it returns. A fresh builder for each case keeps those numbers and
        // the data apart from the other cases.
        const std::string primitives = c.primitives(b);
        Import im(b.Build(Document(primitives)));
        ASSERT_EQ(im.result, 0);
        EXPECT_EQ(im.model.GetMeshCount(), c.nMeshes);
        EXPECT_EQ(im.model.GetMeshGroupCount(), c.nMeshes);
        EXPECT_EQ(im.importer.errors, c.errors);
    }
}

TEST(GltfMeshTest, ThirtyTwoBitIndicesAreTakenAsTheFileHasThem)
{
    // Packed indices at the start of their view, packed ones further in,
    // and ones in a view with a stride of 8 (every other number).
    GlbBuilder b;
    const uint32_t packed[] = {2, 0, 1, 1, 2, 0};
    const uint32_t strided[] = {1, 9, 0, 9, 2, 9};
    // Six indices from byte 0 of the view, the plain case where the data could be taken in one
    // piece.
    const int first = b.AddAccessor(b.AddView(packed, sizeof packed), 5125, 6, "SCALAR");
    // The accessor starts 12 bytes into its view, which is three indices of 4 bytes, so it reads
    // the second half of packed: 1, 2, 0.
    const int second = b.AddAccessor(b.AddView(packed, sizeof packed), 5125, 3, "SCALAR", 12);
    // With a stride of 8 bytes the reader has to skip every other number and get 1, 0, 2. The
    // skipped 9s lie past the three vertices, so a reader that ignored the stride would get 1, 9,
    // 0 and the primitive would be refused.
    const int third = b.AddAccessor(b.AddView(strided, sizeof strided, 8), 5125, 3, "SCALAR");
    std::string primitives;
    for (int idx : {first, second, third})
    {
        const int pos = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
        primitives += Fmt("%s{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0}",
                          primitives.empty() ? "" : ",", pos, idx);
    }
    Import im(b.Build(Document(primitives)));
    ASSERT_EQ(im.result, 0);
    EXPECT_TRUE(im.importer.errors.empty());
    ASSERT_EQ(im.model.GetMeshCount(), 3u);
    // The corner order is that of the file: the turn into model space does not reverse the
    // triangles' index order.
    const std::vector<std::vector<uint32_t>> expected = {{2, 0, 1, 1, 2, 0}, {1, 2, 0}, {1, 0, 2}};
    for (uint32_t i = 0; i < 3; ++i)
    {
        const K3DModelBuffer::MeshRecord *pMesh = im.model.GetMeshRecordAt(i);
        ASSERT_NE(pMesh, nullptr);
        const KSystem::KArray<uint32_t> &indices = pMesh->m_indices;
        EXPECT_EQ(std::vector<uint32_t>(indices.GetBuffer(), indices.GetBuffer() + indices.GetLength()), expected[i])
            << i;
    }
}

TEST(GltfMeshTest, GeometryNamesAndGroups)
{
    GlbBuilder b;
    // Three primitives of Body; the node sits at glTF (0, 1, 0).
    const std::string first = TrianglePrimitive(b, 0);
    // With the node's offset this triangle spans x 0 to 2, y 1 to 3 and z 0 to 2 in glTF space.
    // Model space negates y and z, so the middle of its box is (1, -2, -1), the group centre
    // checked below; the mean of the corners would give another point.
    const std::string second = TrianglePrimitive(b, 0, "", {0, 0, 0, 2, 0, 0, 0, 2, 2});
    const int uv = b.Floats({0.5f, 0.25f, 0, 0, 1, 1}, "VEC2");
    // The second normal has length 2 on purpose, so that the check of -1 below fails if the
    // importer only turns the normals and does not normalise them.
    const int normals = b.Floats({0, 0, 1, 0, 0, 2, 0, 1, 0}, "VEC3");
    // Positions with a fourth component. The first, (2, 4, 6, 2), becomes (1, 2, 3) after the
    // division by w, (1, 3, 3) with the node's offset, and (1, -3, -3) in model space.
    const int vec4 = b.Floats({2, 4, 6, 2, 0, 0, 0, 1, 0, 2, 0, 1}, "VEC4");
    const int idx = b.UShorts({0, 1, 2});
    const std::string third =
        Fmt("{\"attributes\":{\"POSITION\":%d,\"NORMAL\":%d,\"TEXCOORD_0\":%d},\"indices\":%d,\"material\":1}", vec4,
            normals, uv, idx);
    // The width and height differ so that a mix-up of the two shows: the texture coordinate (0.5,
    // 0.25) becomes 0.5 x 512 = 256 and 0.25 x 256 = 64 texels.
    const int image = b.ImageView(Png(512, 256, 0, Bytes(512 * 256, 7)));
    const std::string more =
        Fmt(",\"images\":[{\"bufferView\":%d,\"mimeType\":\"image/png\"}],\"textures\":[{\"source\":0}]", image);
    std::string doc = Document(first + "," + second + "," + third, more, "", ",\"translation\":[0,1,0]");
    // Swaps the one-material list for one with a second, textured material, which the third
    // primitive names as material 1. The 16 is the length of the text searched for, so the two
    // must be changed together, and both depend on how Document writes the list.
    doc.replace(doc.find("\"materials\":[{}]"), 16,
                "\"materials\":[{},{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}]");
    Import im(b.Build(doc));
    ASSERT_EQ(im.result, 0);
    ASSERT_EQ(im.model.GetMeshCount(), 3u);
    // The first primitive keeps the mesh's name and the later ones get a number from 1 added,
    // since each primitive becomes a mesh group of its own.
    const wchar_t *names[] = {L"Body", L"Body1", L"Body2"};
    for (uint32_t i = 0; i < 3; ++i)
    {
        const K3DMeshGroupRecord *pGroup = im.model.GetMeshGroup(names[i]);
        ASSERT_NE(pGroup, nullptr) << i;
        EXPECT_EQ(pGroup->m_firstMesh, i);
        EXPECT_EQ(pGroup->m_meshCount, 1u);
    }
    EXPECT_EQ(im.model.GetMeshGroup(L"Body1")->m_center[0], 1.0);
    EXPECT_EQ(im.model.GetMeshGroup(L"Body1")->m_center[1], -2.0);
    EXPECT_EQ(im.model.GetMeshGroup(L"Body1")->m_center[2], -1.0);
    const K3DModelBuffer::MeshRecord *pFirst = im.model.GetMeshRecordAt(0);
    // Vertices are kept in one pool for the whole model, and a mesh finds its own through its
    // first index. The node's offset puts the triangle's first corner at glTF (0, 1, 0), hence y =
    // -1 here.
    const K3DFloatVector4 *pOrigin = im.model.GetVertexAt((uint32_t)pFirst->m_iFirstVertex);
    EXPECT_EQ(pOrigin->x, 0.0f);
    EXPECT_EQ(pOrigin->y, -1.0f);
    EXPECT_EQ(pOrigin->z, 0.0f);
    // VEC4 positions divided by w; texture coordinates in texels; normals
    // turned and normalised.
    const K3DModelBuffer::MeshRecord *pThird = im.model.GetMeshRecordAt(2);
    const K3DFloatVector4 *p = im.model.GetVertexAt((uint32_t)pThird->m_iFirstVertex);
    EXPECT_EQ(p[0].x, 1.0f);
    EXPECT_EQ(p[0].y, -3.0f);
    EXPECT_EQ(p[0].z, -3.0f);
    ASSERT_EQ(pThird->m_uvMap.GetLength(), 3u);
    EXPECT_EQ(pThird->m_uvMap[0].x, 256.0f);
    EXPECT_EQ(pThird->m_uvMap[0].y, 64.0f);
    const K3DFloatVector4 *n = im.model.GetNormalAt((uint32_t)pThird->m_iFirstNormal);
    EXPECT_EQ(n[1].z, -1.0f);
    EXPECT_EQ(n[2].y, -1.0f);
    // Starts at a value that is no node, so that the check for 0 proves the lookup has written it.
    int32_t node = -1;
    // A group name with an added number still leads back to the node that carries the mesh; all
    // three primitives hang on node 0.
    EXPECT_EQ(im.importer.FindNodeOfMesh(L"Body2", &node), im.importer.GetNodeRecord(0));
    EXPECT_EQ(node, 0);
}

TEST(GltfMeshTest, PoolsHoldTheAddedPrimitivesOnly)
{
    // Positions and normals are read into the model's pools before a
    // primitive is known to be added: a rejected one (an index past its
    // vertices, a bad texture coordinate) leaves nothing there, normals
    // fewer than the positions none, more than them only as many.  Read
    // through a file (whose bytes the build then reuses) the model is the
    // same as from memory.
    GlbBuilder b;
    // Used twice in the list below with the same accessors: once before anything is accepted and
    // once between the two accepted primitives, so leftovers would shift the first index of
    // either.
    const std::string pastEnd = Fmt("{\"attributes\":{\"POSITION\":%d},\"indices\":%d,\"material\":0}",
                                    b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3"), b.UShorts({0, 1, 3}));
    const int badUV = b.UShorts({0, 0, 1, 0, 0, 1}, "VEC2", ",\"normalized\":true");
    // One normal for three vertices: the primitive is kept, but without normals.
    const int fewNormals = b.Floats({0, 0, 1}, "VEC3");
    // Four normals for three vertices: the first three are taken.
    const int manyNormals = b.Floats({0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}, "VEC3");
    const int uv = b.Floats({0, 0, 1, 0, 0, 1}, "VEC2");
    // The order is refused, refused, kept, refused, kept. The x extents 2 and 3 of the kept
    // triangles tell them apart in the pool.
    const std::string primitives =
        pastEnd + "," + TrianglePrimitive(b, 0, Fmt(",\"TEXCOORD_0\":%d", badUV)) + "," +
        TrianglePrimitive(b, 0, Fmt(",\"NORMAL\":%d", fewNormals), {0, 0, 0, 2, 0, 0, 0, 2, 0}) + "," + pastEnd + "," +
        TrianglePrimitive(b, 0, Fmt(",\"NORMAL\":%d,\"TEXCOORD_0\":%d", manyNormals, uv), {0, 0, 0, 3, 0, 0, 0, 3, 0});
    const Bytes file = b.Build(Document(primitives));
    Import im(file);
    ASSERT_EQ(im.result, 0);
    // One message for each refused primitive; the wrong number of normals gives none.
    EXPECT_EQ(im.importer.errors.size(), 3u);
    ASSERT_EQ(im.model.GetMeshCount(), 2u);
    // Two kept triangles of three vertices each, and three normals that all belong to the second
    // one. Data left by any refused primitive would raise these counts.
    EXPECT_EQ(im.model.GetVertexCount(), 6u);
    EXPECT_EQ(im.model.GetNormalCount(), 3u);
    const K3DModelBuffer::MeshRecord *pFirst = im.model.GetMeshRecordAt(0);
    const K3DModelBuffer::MeshRecord *pSecond = im.model.GetMeshRecordAt(1);
    EXPECT_EQ(pFirst->m_iFirstVertex, 0);
    // The value -1 marks a mesh without normals, so this index must be tested before it is used to
    // look into the pool.
    EXPECT_EQ(pFirst->m_iFirstNormal, -1);
    // Directly after the first mesh's three vertices, although a refused primitive was read in
    // between.
    EXPECT_EQ(pSecond->m_iFirstVertex, 3);
    EXPECT_EQ(pSecond->m_iFirstNormal, 0);
    EXPECT_EQ(im.model.GetVertexAt(1)->x, 2.0f);
    EXPECT_EQ(im.model.GetVertexAt(4)->x, 3.0f);
    EXPECT_EQ(im.model.GetNormalAt(2)->y, -1.0f);

    K3DModelBuffer fromFile;
    codec_test::MemoryFileInterface memory(file);
    CollectingImporter importer;
    // The same bytes through the file interface. The messages must agree as well as the geometry,
    // so both ways have to refuse the same primitives.
    ASSERT_EQ(importer.LoadModel(fromFile, &memory), 0);
    EXPECT_EQ(importer.errors, im.importer.errors);
    ASSERT_EQ(fromFile.GetMeshCount(), 2u);
    // Fatal on purpose: the loops below use the fixed counts 6 and 3 to index the pools.
    ASSERT_EQ(fromFile.GetVertexCount(), 6u);
    ASSERT_EQ(fromFile.GetNormalCount(), 3u);
    for (uint32_t v = 0; v < 6; ++v)
        EXPECT_EQ(std::memcmp(fromFile.GetVertexAt(v), im.model.GetVertexAt(v), sizeof(K3DFloatVector4)), 0) << v;
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_EQ(std::memcmp(fromFile.GetNormalAt(v), im.model.GetNormalAt(v), sizeof(K3DFloatVector4)), 0) << v;
    for (uint32_t i = 0; i < 2; ++i)
    {
        const K3DModelBuffer::MeshRecord &a = *fromFile.GetMeshRecordAt(i), &r = *im.model.GetMeshRecordAt(i);
        ASSERT_EQ(a.m_uvMap.GetLength(), r.m_uvMap.GetLength()) << i;
        ASSERT_EQ(a.m_indices.GetLength(), r.m_indices.GetLength()) << i;
        for (uint32_t k = 0; k < a.m_uvMap.GetLength(); ++k)
            EXPECT_TRUE(a.m_uvMap[k].x == r.m_uvMap[k].x && a.m_uvMap[k].y == r.m_uvMap[k].y) << i << " " << k;
        for (uint32_t k = 0; k < a.m_indices.GetLength(); ++k)
            EXPECT_EQ(a.m_indices[k], r.m_indices[k]) << i << " " << k;
    }
    // Makes sure that the comparison above had texture coordinates to compare and did not pass on
    // two empty lists.
    EXPECT_EQ(im.model.GetMeshRecordAt(1)->m_uvMap.GetLength(), 3u);
}

TEST(GltfMeshTest, MorphTargets)
{
    GlbBuilder b;
    // Moves vertex 1 alone, so its weight must be 1 and that of its neighbours 0.
    const int d1 = b.Floats({0, 0, 0, 0, 1, 0, 0, 0, 0}, "VEC3");
    const int d2 = b.Floats({1, 0, 0, 0, 0, 0, 0, 0, 0}, "VEC3");
    // Five offsets for a mesh of three vertices; the 5s are in the surplus that must be cut off.
    const int dLong = b.Floats({0, 0, 1, 0, 0, 1, 0, 0, 1, 5, 5, 5, 5, 5, 5}, "VEC3");
    const int nTarget = b.Floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    // Four targets but two names. The third falls back to the mesh name with its number counted
    // from 1, Body_morph3, and the fourth has no positions and yields no morph mesh.
    const std::string targets =
        Fmt(",\"targets\":[{\"POSITION\":%d},{\"POSITION\":%d},{\"POSITION\":%d,\"NORMAL\":%d},{\"NORMAL\":%d}],"
            "\"extras\":{\"targetNames\":[\"smile\",\"blink\"]}",
            d1, d2, dLong, nTarget, nTarget);
    std::string prim = TrianglePrimitive(b, 0);
    // Inserted just before the primitive's closing brace, so the text has to start with a comma.
    prim.insert(prim.size() - 1, targets);
    // A second mesh's names in its mesh "extras" are not used.
    std::string plain = TrianglePrimitive(b, 0);
    plain.insert(plain.size() - 1, Fmt(",\"targets\":[{\"POSITION\":%d}]", d1));
    const std::string doc = "\"materials\":[{}],\"meshes\":[{\"name\":\"Body\",\"primitives\":[" + prim +
                            "]},{\"name\":\"Face\",\"extras\":{\"targetNames\":[\"x\"]},\"primitives\":[" + plain +
                            "]}],\"nodes\":[{\"mesh\":0,\"translation\":[0,1,0]},{\"mesh\":1}],"
                            "\"scenes\":[{\"nodes\":[0,1]}]";
    Import im(b.Build(doc));
    ASSERT_EQ(im.result, 0);
    const K3DModelBuffer::MeshRecord *pMesh = im.model.GetMeshRecordAt(0);
    // Three and not four: the target without positions adds no name either.
    ASSERT_EQ(pMesh->m_morphTargetNames.GetLength(), 3u);
    EXPECT_EQ(*pMesh->m_morphTargetNames.GetAt(0), KSystem::KString(L"smile"));
    EXPECT_EQ(*pMesh->m_morphTargetNames.GetAt(1), KSystem::KString(L"blink"));
    EXPECT_EQ(*pMesh->m_morphTargetNames.GetAt(2), KSystem::KString(L"Body_morph3"));
    EXPECT_EQ(im.model.FindMorphMesh(L"Body_morph4"), nullptr);
    EXPECT_NE(im.model.FindMorphMesh(L"Face_morph1"), nullptr);
    EXPECT_EQ(im.model.FindMorphMesh(L"x"), nullptr);

    // Absolute shapes in model space: base + P x d, weight 1 where d moves.
    K3DModelBuffer::MorphMesh *pSmile = im.model.FindMorphMesh(L"smile");
    ASSERT_NE(pSmile, nullptr);
    ASSERT_EQ(pSmile->m_vertices.GetLength(), 3u);
    // Vertex 1 starts at glTF (1, 0, 0), the target adds 1 to y and the node another 1, which
    // gives (1, 2, 0) and in model space (1, -2, 0).
    EXPECT_EQ(pSmile->m_vertices[1].x, 1.0f);
    EXPECT_EQ(pSmile->m_vertices[1].y, -2.0f);
    // A vertex the target does not move still has its full position, here the node's offset, and
    // not a zero difference.
    EXPECT_EQ(pSmile->m_vertices[0].y, -1.0f);
    ASSERT_EQ(pSmile->m_weights.GetLength(), 3u);
    EXPECT_EQ(pSmile->m_weights[0], 0.0f);
    EXPECT_EQ(pSmile->m_weights[1], 1.0f);
    // The longer target is cut to the mesh; its normals are ignored since
    // the mesh has none.
    K3DModelBuffer::MorphMesh *pLong = im.model.FindMorphMesh(L"Body_morph3");
    ASSERT_NE(pLong, nullptr);
    EXPECT_EQ(pLong->m_vertices.GetLength(), 3u);
    EXPECT_EQ(pLong->m_weights.GetLength(), 3u);
    EXPECT_EQ(pLong->m_vertices[2].z, -1.0f);
    EXPECT_EQ(pLong->m_normals.GetLength(), 0u);
    // Neither the long target, the ignored normals, the missing names nor the target without
    // positions counts as an error.
    EXPECT_TRUE(im.importer.errors.empty());
}

TEST(GltfMeshTest, MorphNormalsAddToTheMeshNormals)
{
    GlbBuilder b;
    const int normals = b.Floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    const int d = b.Floats({0, 1, 0, 0, 0, 0, 0, 0, 0}, "VEC3");
    // Offsets, not normals: for vertex 0 the sum (0, 0, 1) + (0, 1, -1) is (0, 1, 0), which
    // becomes (0, -1, 0) in model space. Taken as a normal by itself the offset would leave a z
    // other than 0.
    const int dn = b.Floats({0, 1, -1, 0, 0, 0, 0, 0, 0}, "VEC3");
    std::string prim = TrianglePrimitive(b, 0, Fmt(",\"NORMAL\":%d", normals));
    prim.insert(prim.size() - 1, Fmt(",\"targets\":[{\"POSITION\":%d,\"NORMAL\":%d}]", d, dn));
    Import im(b.Build(Document(prim)));
    ASSERT_EQ(im.result, 0);
    K3DModelBuffer::MorphMesh *pTarget = im.model.FindMorphMesh(L"Body_morph1");
    ASSERT_NE(pTarget, nullptr);
    ASSERT_EQ(pTarget->m_normals.GetLength(), 3u);
    EXPECT_EQ(pTarget->m_normals[0].x, 0.0f);
    EXPECT_EQ(pTarget->m_normals[0].y, -1.0f);
    EXPECT_EQ(pTarget->m_normals[0].z, 0.0f);
    // A zero offset keeps the mesh's own normal, (0, 0, 1), turned to z = -1.
    EXPECT_EQ(pTarget->m_normals[1].z, -1.0f);
}

namespace {

// A skinned triangle on node 0 with joints on nodes 1 and 2 (node 2 at
// glTF (0, 1, 0)); the skin's inverse bind matrices and the vertex arrays
// given.
Bytes SkinnedFile(const std::vector<float> &weights, const std::vector<uint8_t> &joints, const char *pszIbm,
                  GlbBuilder &b)
{
    const int w = b.Floats(weights, "VEC4");
    const int j = b.UBytes(joints, "VEC4");
    const std::string prim = TrianglePrimitive(b, 0, Fmt(",\"WEIGHTS_0\":%d,\"JOINTS_0\":%d", w, j));
    // The skin lists four joints, of which -1 and 9 are no nodes of this file, so each import also
    // has to get past joints that lead nowhere. pszIbm goes in right after the joint list and must
    // be empty or begin with a comma; the accessor it names has to come from the same builder b,
    // which is why the caller passes the builder in.
    return b.Build("\"materials\":[{}],\"meshes\":[{\"name\":\"Skin\",\"primitives\":[" + prim +
                   "]}],\"nodes\":[{\"name\":\"body\",\"mesh\":0,\"skin\":0},{\"name\":\"j0\",\"children\":[2]},"
                   "{\"name\":\"j1\",\"translation\":[0,1,0]}],\"skins\":[{\"joints\":[1,2,-1,9]" +
                   std::string(pszIbm) + "}],\"scenes\":[{\"nodes\":[0,1]}]");
}

} // namespace

TEST(GltfMeshTest, SkinWeightsAndMeshMatrices)
{
    GlbBuilder b;
    // Vertex 0: joints (0, 0, 1, 0) weights (0.25, 0.25, 0.5, 0); vertex 1 all
    // on joint 1, weights summing to 1.5; vertex 2 on joint 0.
    const Bytes file =
        SkinnedFile({0.25f, 0.25f, 0.5f, 0, 1, 0.5f, 0, 0, 1, 0, 0, 0}, {0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0}, "", b);
    Import im(file);
    ASSERT_EQ(im.result, 0);
    K3DModelBoneSpace *pJ0 = im.model.FindBone(L"j0");
    K3DModelBoneSpace *pJ1 = im.model.FindBone(L"j1");
    ASSERT_NE(pJ0, nullptr);
    ASSERT_NE(pJ1, nullptr);
    // Bones keep their weights by the vertex's place in the model's pool, not by its number within
    // the mesh, hence this offset in the lookups.
    const uint32_t first = (uint32_t)im.model.GetMeshRecordAt(0)->m_iFirstVertex;
    // Joint 0 is named by three of the vertex's four slots, and their weights add up: 0.25 + 0.25
    // + 0 = 0.5. Keeping the last slot alone would give 0.
    EXPECT_FLOAT_EQ(pJ0->GetWeight(first), 0.5f);
    EXPECT_FLOAT_EQ(pJ1->GetWeight(first), 0.5f);
    // 1 + 0.5 is stored as it is; the importer does not scale a vertex's weights to a sum of 1.
    EXPECT_FLOAT_EQ(pJ1->GetWeight(first + 1), 1.5f);
    EXPECT_FLOAT_EQ(pJ0->GetWeight(first + 2), 1.0f);
    EXPECT_FLOAT_EQ(pJ1->GetWeight(first + 2), 0.0f);
    // Identity bind matrices: the inverse mesh matrix moves the vertices to
    // the joint's position in model space, (0, -1, 0) for j1.
    uint32_t n = 0;
    const K3DModelBoneSpace::MeshMatrix *pMatrices = pJ1->GetMeshMatrices(n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pMatrices[0].meshId, 0);
    EXPECT_FLOAT_EQ(pMatrices[0].inverse[7], 0.0f);
    EXPECT_FLOAT_EQ(pMatrices[0].inverse[5], 1.0f);
    EXPECT_FLOAT_EQ(pMatrices[0].relative[0], 1.0f);
    EXPECT_FLOAT_EQ(pMatrices[0].relative[7], 0.0f);
}

TEST(GltfMeshTest, SkinsThatChangeNothing)
{
    // Each case spoils one part of the skin and leaves the rest usable. The weights are 1 on joint
    // 0, so a skin taken by mistake would show up as weights on j0.
    struct Case
    {
        const char *pszName;
        std::vector<float> weights;
        std::vector<uint8_t> joints;
        // Gives the skin a single bind matrix although it lists four joints.
        bool bShortIbm;
        // Gives the skin bind matrices of the wrong element type.
        bool bVec3Ibm;
    };
    const Case cases[] = {
        {"fewer bind matrices than joints", std::vector<float>(12, 1.0f), std::vector<uint8_t>(12, 0), true, false},
        {"bind matrices not MAT4", std::vector<float>(12, 1.0f), std::vector<uint8_t>(12, 0), false, true},
        {"short weights", std::vector<float>(8, 1.0f), std::vector<uint8_t>(12, 0), false, false},
        {"short joints", std::vector<float>(12, 1.0f), std::vector<uint8_t>(8, 0), false, false},
    };
    // Twelve values fill the three vertices with four slots each; the short arrays have eight,
    // enough for two vertices.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        GlbBuilder b;
        std::string ibm;
        if (c.bShortIbm)
            ibm =
                Fmt(",\"inverseBindMatrices\":%d", b.Floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "MAT4"));
        // Twelve floats as VEC3 are four elements, as many as the skin has joints, so the type
        // alone is wrong here and not the count.
        if (c.bVec3Ibm)
            ibm = Fmt(",\"inverseBindMatrices\":%d", b.Floats(std::vector<float>(12, 0), "VEC3"));
        Import im(SkinnedFile(c.weights, c.joints, ibm.c_str(), b));
        // The load still succeeds; the bones stay in the model but get neither mesh matrices nor
        // weights.
        ASSERT_EQ(im.result, 0);
        uint32_t n = 0;
        im.model.FindBone(L"j0")->GetMeshMatrices(n);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(im.model.FindBone(L"j0")->GetWeightCount(), 0u);
    }
}

// Every vertex names four of twelve joints spread over the whole mesh, so
// the joints' weights do not fit the importer's room of four a vertex at
// once and are placed a group of joints at a time.  Each bone holds the
// sums of the slots naming its joint (a joint named twice in a vertex
// sums, a zero weight stores nothing); joint 12 is node 1 again,
// whose later weights replace joint 0's over the whole mesh; joints -1 and
// 99 are no node and store nothing.
TEST(GltfMeshTest, SkinWeightsOfJointsSpreadOverTheMesh)
{
    // The 15 joints are places in the skin's list, not nodes: 0 to 11 are the nodes j0 to j11, 12
    // is j0's node once more, and 13 and 14 are the entries that are no node.
    const uint32_t nVertices = 30, nJoints = 15;
    std::vector<float> positions, weights;
    std::vector<uint8_t> joints;
    std::vector<uint16_t> indices;
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        positions.insert(positions.end(), {(float)v, (float)(v % 2), 0});
        indices.push_back((uint16_t)v);
        // Steps of three keep the slots' joints apart and run through all twelve as v grows:
        // vertex 10, for example, names 10, 1, 4 and also 7 unless the last slot is overridden.
        const uint8_t a = (uint8_t)(v % 12), b = (uint8_t)((v + 3) % 12), c = (uint8_t)((v + 6) % 12);
        // The last slot: joint 12 (node 1 again) at every fifth vertex, the
        // first slot's joint again at every seventh, else a fourth joint;
        // a zero weight at every third vertex, a tiny one at every eleventh.
        const uint8_t d = v % 5 == 0 ? 12 : (v % 7 == 0 ? a : (uint8_t)((v + 9) % 12));
        // Vertices 17 and 23 use the list entries -1 and 99, so weights that belong to no bone
        // really occur in the data.
        joints.insert(joints.end(), {a, b, c, v == 17 ? (uint8_t)13 : (v == 23 ? (uint8_t)14 : d)});
        // The tiny weight has to arrive as it is: a cut-off for small values would turn 1e-9 into
        // 0 and fail the exact comparison below.
        weights.insert(weights.end(), {0.125f + v * 0.01f, v % 3 == 0 ? 0.0f : 0.25f, v % 11 == 0 ? 1e-9f : 0.375f,
                                       0.0625f * (float)(1 + v % 4)});
    }
    GlbBuilder g;
    const int pos = g.Floats(positions, "VEC3");
    const int idx = g.UShorts(indices);
    const int w = g.Floats(weights, "VEC4");
    const int j = g.UBytes(joints, "VEC4");
    std::string nodes = "{\"name\":\"body\",\"mesh\":0,\"skin\":0}", jointList, children;
    // Joint k sits on node k + 1, because node 0 is the skinned body. The root that holds the
    // joints is added after them and so is node 13, as the scene's list expects.
    for (uint32_t k = 0; k < 12; ++k)
    {
        nodes += Fmt(",{\"name\":\"j%u\",\"translation\":[%u,0,0]}", k, k);
        jointList += Fmt("%s%u", k != 0 ? "," : "", k + 1);
        children += Fmt("%s%u", k != 0 ? "," : "", k + 1);
    }
    // Adds the list entries 12, 13 and 14: node 1 a second time and two numbers that are no node.
    jointList += ",1,-1,99";
    const Bytes file = g.Build(
        Fmt("\"materials\":[{}],\"meshes\":[{\"name\":\"Skin\",\"primitives\":[{\"attributes\":{\"POSITION\":%d,"
            "\"WEIGHTS_0\":%d,\"JOINTS_0\":%d},\"indices\":%d,\"material\":0}]}],",
            pos, w, j, idx) +
        "\"nodes\":[" + nodes + ",{\"name\":\"root\",\"children\":[" + children + "]}],\"skins\":[{\"joints\":[" +
        jointList + "]}],\"scenes\":[{\"nodes\":[0,13]}]");
    Import im(file);
    ASSERT_EQ(im.result, 0);
    const uint32_t first = (uint32_t)im.model.GetMeshRecordAt(0)->m_iFirstVertex;
    // The sums as the vertices give them, joint by joint.
    std::vector<std::vector<float>> sums(nJoints, std::vector<float>(nVertices, 0.0f));
    for (uint32_t v = 0; v < nVertices; ++v)
        for (uint32_t s = 0; s < 4; ++s)
        {
            bool bFirst = true;
            // True only for the first slot that names this joint, so a joint named twice in a
            // vertex is summed once.
            for (uint32_t e = 0; e < s; ++e)
                bFirst = bFirst && joints[v * 4 + e] != joints[v * 4 + s];
            if (!bFirst)
                continue;
            // Starts at 0 and adds in slot order. The order matters for rounding, as the result is
            // compared exactly and not within a tolerance.
            float sum = 0;
            for (uint32_t e = 0; e < 4; ++e)
                if (joints[v * 4 + e] == joints[v * 4 + s])
                    sum += weights[v * 4 + e];
            sums[joints[v * 4 + s]][v] = sum;
        }
    for (uint32_t k = 0; k < 12; ++k)
    {
        SCOPED_TRACE(k);
        K3DModelBoneSpace *pBone = im.model.FindBone((L"j" + std::to_wstring(k)).c_str());
        ASSERT_NE(pBone, nullptr);
        // j0 is named by entries 0 and 12, and the later one counts, even where it has no weight:
        // at vertex 12 entry 0 gives 0.245, but entry 12 is not used there, so 0 is expected.
        const std::vector<float> &expected = sums[k == 0 ? 12 : k];
        for (uint32_t v = 0; v < nVertices; ++v)
        {
            SCOPED_TRACE(v);
            // Vertices that do not name the joint are checked too and must read 0, which catches
            // weights placed at the wrong vertex when the joints are handled in groups.
            EXPECT_EQ(pBone->GetWeight(first + v), expected[v]);
        }
        uint32_t n = 0;
        pBone->GetMeshMatrices(n);
        // One matrix for the one mesh, also for j0, whose node the skin lists twice.
        EXPECT_EQ(n, 1u);
    }
    // The root is a bone of the model but not a joint of the skin, so it must have no weights.
    EXPECT_EQ(im.model.FindBone(L"root")->GetWeightCount(), 0u);
}
