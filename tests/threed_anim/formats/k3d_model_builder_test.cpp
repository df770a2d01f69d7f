// The model builder: its records and their copies, the fixed build order
// into a model buffer (textures, materials, primitives, groups, morph
// meshes, bones), the weight merge, and SmoothNormals against a direct
// transcription of the pairwise walk (bit for bit); with the mends: bones
// of one name each linked, loops refused, morph targets of another vertex
// count skipped, weight lists cut to their mesh.
#include "threed/formats/k3d_model_builder.h"

#include "tests/threed_anim/support/smooth_normals_transcription.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_buffer.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

typedef K3DModelBuilder::PrimitiveEntry Entry;

// A builder whose reading step answers a fixed result.
class TestBuilder : public K3DModelBuilder
{
public:
    // Declaring the copy constructor below takes away the implicit default one, so it has to be
    // written out.
    TestBuilder() {}
    // Only the base part is copied; m_nRead starts at 0 again in the copy.
    TestBuilder(const TestBuilder &builder) : K3DModelBuilder(builder) {}
    // Neither argument is touched, which is why the tests can pass a null file to LoadModel. They
    // fill the builder's arrays directly and set m_nRead to a nonzero value to play a failed read.
    int ReadFile(KSystem::KFileInterface *, KSystem::KParserErrorInterface *) override { return m_nRead; }
    int m_nRead = 0;
};

struct CountingModel : public K3DModelBuffer
{
    int32_t Flush() override
    {
        // Counts first and then runs the real flush, so the model ends up as it would without the
        // counter.
        ++m_nFlushes;
        return K3DModelBuffer::Flush();
    }
    int m_nFlushes = 0;
};

K3DFloatVector4 P(double x, double y, double z)
{
    return K3DFloatVector4(x, y, z, 1);
}

// Adds meshes of the vertex counts, one after the other in the pools.
void AddMeshes(K3DModelBuffer &model, const std::vector<uint32_t> &counts)
{
    // Only the vertex counts matter to the callers, so each mesh is one degenerate triangle on
    // vertex 0. A count must be at least 1 for that index to exist. Each mesh starts at the sum of
    // the counts before it.
    K3DMaterial *pMaterial = model_file_test::AddMaterial(model, L"m");
    for (uint32_t n : counts)
    {
        std::vector<K3DFloatVector4> v(n, P(0, 0, 0));
        std::vector<uint32_t> indices = {0, 0, 0};
        model.AddIndexedTriangleList(pMaterial, 0, 1, n, v.data(), v.data(), nullptr, nullptr, indices.data());
    }
}

// The parent is stored as a plain name and not looked up here, so it may be empty, unknown or
// added later. The returned entry is the one the builder holds, not a copy.
K3DModelBuilder::BoneEntry *AddBone(K3DModelBuilder &builder, const wchar_t *pwszName, const wchar_t *pwszParent)
{
    auto *pEntry = new K3DModelBuilder::BoneEntry;
    pEntry->strName = pwszName;
    pEntry->pData = new K3DModelBuilder::BoneData;
    pEntry->pData->strParent = pwszParent;
    builder.m_arrayBone.Add(pEntry);
    return pEntry;
}

TEST(MeshWeight, StartsZeroedAndEmpty)
{
    K3DModelBuilder::MeshWeight weight;
    EXPECT_EQ(weight.nTargetMesh, 0u);
    const K4DFloatMatrix zero;
    // Comparing bytes is stricter than comparing values: a negative zero in either matrix would
    // fail.
    EXPECT_EQ(std::memcmp(&weight.inv_mesh_matrix, &zero, sizeof(zero)), 0);
    EXPECT_EQ(std::memcmp(&weight.rel_mesh_matrix, &zero, sizeof(zero)), 0);
    // An array that was never resized has no buffer at all, so code that takes the pointer must
    // allow for null.
    EXPECT_EQ(weight.arrayWeight.GetBuffer(), nullptr);
    EXPECT_EQ(weight.arrayWeight.GetLength(), 0u);
    EXPECT_EQ(weight.arrayWeight.GetCapacity(), 0u);
}

TEST(ModelBuilder, EmptyBuilderBuildsAnEmptyFlushedModel)
{
    TestBuilder builder;
    CountingModel model;
    EXPECT_EQ(builder.LoadModel(model, nullptr), 0);
    // An empty build still flushes, and exactly once.
    EXPECT_EQ(model.m_nFlushes, 1);
    EXPECT_EQ(model.GetMeshRecordCount(), 0u);
    // A failed reading step is answered unchanged and builds nothing.
    builder.m_nRead = 7;
    CountingModel other;
    EXPECT_EQ(builder.LoadModel(other, nullptr), 7);
    EXPECT_EQ(other.m_nFlushes, 0);
}

TEST(ModelBuilder, BuildsPrimitivesTexturesGroupsAndMorphMeshes)
{
    TestBuilder builder;
    K3DMaterial *pMaterial = new K3DMaterial;
    builder.m_libMaterial.SetMaterial(L"skin", pMaterial);
    KGLImage *pImage = model_file_test::MakeImage(2, 2, 3);
    builder.m_libTexture.SetTexture(L"tex", pImage);
    const K3DFloatVector4 v[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)};
    const int32_t indices[3] = {0, 1, 2};
    // The list uses the first three points. The strip of two triangles needs 2 + 2 = 4 vertices,
    // so it takes all of v.
    ASSERT_NE(builder.AddIndexedTriangleList(pMaterial, 0, 1, 3, v, nullptr, nullptr, nullptr, indices), nullptr);
    ASSERT_NE(builder.AddTriangleStrip(pMaterial, 0, 2, v, v, nullptr, nullptr), nullptr);
    K3DMeshGroupRecord group;
    group.m_meshCount = 2;
    builder.m_tagMeshGroup.Insert(L"body", group);
    auto *pMorph = new K3DModelBuilder::MorphEntry;
    pMorph->nVertices = 3;
    pMorph->strName = L"smile";
    pMorph->arrayVertex.Resize(3);
    // Mesh 0 (3 vertices) takes it; mesh 1 has 4; 2 is the mesh count.
    for (int32_t target : {0, 1, 2})
        pMorph->arrayTargetMesh.Add(target);
    builder.m_arrayMorphMesh.Add(pMorph);

    K3DModelBuffer model;
    // The model already owns another image under the same name, so the look-up after the build
    // shows which of the two wins.
    model.GetTextureLibrary().SetTexture(L"tex", model_file_test::MakeImage(1, 1, 9));
    ASSERT_EQ(builder.BuildModel(model), 0);
    ASSERT_EQ(model.GetMeshRecordCount(), 2u);
    // The model's records use 4 for a list and 5 for a strip, while the builder's own entries use
    // 0 and 1 in nType.
    EXPECT_EQ(model.GetMeshRecordAt(0)->m_typePrimitive, 4);
    EXPECT_EQ(model.GetMeshRecordAt(1)->m_typePrimitive, 5);
    EXPECT_EQ(model.GetMeshRecordAt(1)->m_nVertices, 4u);
    // The builder's texture is the one the name finds.
    EXPECT_EQ(model.GetTextureLibrary().GetTexture(L"tex", true), pImage);
    // The material is handed over as the same object, not as a copy.
    EXPECT_EQ(model.GetMaterialLibrary()->GetMaterial(L"skin"), pMaterial);
    ASSERT_NE(model.FindMeshGroup(L"body"), nullptr);
    EXPECT_EQ(model.FindMeshGroup(L"body")->m_meshCount, 2u);
    ASSERT_NE(model.FindMorphMesh(L"smile"), nullptr);
    // Only the target whose vertex count equals the morph's 3 gets the name. The target with 4
    // vertices and the one past the last mesh are passed over, and the build still answers 0.
    EXPECT_EQ(model.GetMeshRecordAt(0)->m_morphTargetNames.GetLength(), 1u);
    EXPECT_EQ(model.GetMeshRecordAt(1)->m_morphTargetNames.GetLength(), 0u);
}

TEST(ModelBuilder, CopyDeepCopiesPrimitivesWithoutMorphsOrBones)
{
    TestBuilder builder;
    const K3DFloatVector4 v[3] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)};
    const int32_t indices[3] = {0, 1, 2};
    builder.AddIndexedTriangleList(nullptr, 0, 1, 3, v, v, nullptr, nullptr, indices);
    // The morph entry and the bone are added only to show that the copy leaves them out.
    builder.m_arrayMorphMesh.Add(new K3DModelBuilder::MorphEntry);
    AddBone(builder, L"a", L"");
    K3DMeshGroupRecord group;
    builder.m_tagMeshGroup.Insert(L"g", group);
    const TestBuilder copy(builder);
    ASSERT_EQ(copy.m_arrayPrimitive.GetLength(), 1u);
    // Both the entry and its vertex buffer must be new objects; a shared buffer would let changes
    // to the copy reach the original.
    EXPECT_NE(copy.m_arrayPrimitive.GetAt(0), builder.m_arrayPrimitive.GetAt(0));
    EXPECT_NE(copy.m_arrayPrimitive.GetAt(0)->arrayVertex.GetBuffer(),
              builder.m_arrayPrimitive.GetAt(0)->arrayVertex.GetBuffer());
    EXPECT_EQ(copy.m_arrayPrimitive.GetAt(0)->arrayIndex[2], 2);
    EXPECT_EQ(copy.m_arrayMorphMesh.GetLength(), 0u);
    EXPECT_EQ(copy.m_arrayBone.GetLength(), 0u);
    EXPECT_EQ(copy.m_tagMeshGroup.GetLength(), 1u);
}

TEST(ModelBuilder, BonesLinkTheirOwnSpacesAndRefuseLoops)
{
    TestBuilder builder;
    AddBone(builder, L"hip", L"");
    AddBone(builder, L"arm", L"hip");
    AddBone(builder, L"arm", L"hip");
    AddBone(builder, L"lost", L"nobody");
    // These two name each other as parent. x is linked under y first, so linking y under x would
    // close the circle.
    AddBone(builder, L"x", L"y");
    AddBone(builder, L"y", L"x");
    K3DModelBuffer model;
    ASSERT_EQ(builder.BuildModel(model), 0);
    K3DModelBoneSpace *pHip = model.FindBone(L"hip");
    ASSERT_NE(pHip, nullptr);
    // Only the hip, with its empty parent name, hangs under the root. The bone with an unknown
    // parent and the refused one are not moved there as a fallback, though FindBone still finds
    // them.
    EXPECT_EQ(model.GetBoneRoot().GetSpaceCount(), 1u);
    // Both bones named "arm" hang under the hip, each once.
    ASSERT_EQ(pHip->GetSpaceCount(), 2u);
    EXPECT_NE(pHip->GetSpaceAt(0), pHip->GetSpaceAt(1));
    // A missing parent leaves the bone nowhere.
    EXPECT_EQ(model.FindBone(L"lost")->GetOwnerSpace(), nullptr);
    // Of the loop, the second link is refused.
    EXPECT_EQ(model.FindBone(L"x")->GetOwnerSpace(), model.FindBone(L"y"));
    EXPECT_EQ(model.FindBone(L"y")->GetOwnerSpace(), nullptr);
}

TEST(ModelBuilder, MergeMeshWeightsWindow)
{
    K3DModelBuffer model;
    // The meshes start at vertices 0, 40, 60 and 100 and end at 150.
    AddMeshes(model, {40, 20, 40, 50});
    K3DModelBuilder::MeshWeight high, low;
    high.nTargetMesh = 3;
    low.nTargetMesh = 1;
    high.arrayWeight.Resize(50);
    low.arrayWeight.Resize(20);
    // Mesh 3 gets 1 to 50 and mesh 1 gets -1 to -20, so each value in the result tells which map
    // and which vertex it came from.
    for (uint32_t i = 0; i < 50; ++i)
        high.arrayWeight[i] = 1.0f + i;
    for (uint32_t i = 0; i < 20; ++i)
        low.arrayWeight[i] = -1.0f - i;
    // The map of the later mesh comes first, so the window's start has to be found from all maps
    // and not taken from the first.
    const K3DModelBuilder::MeshWeight *maps[2] = {&high, &low};
    K3DWeightWindow window;
    ASSERT_EQ(k3dMergeMeshWeights(window, model, maps, 2), 0);
    // The window runs from the start of mesh 1 to the end of mesh 3: 150 - 40 = 110 weights.
    EXPECT_EQ(window.nFirstVertex, 40u);
    ASSERT_EQ(window.weights.GetLength(), 110u);
    EXPECT_EQ(window.weights[0], -1.0f);
    EXPECT_EQ(window.weights[19], -20.0f);
    // Mesh 2 lies between the two and has no map, so its 40 places must be filled with zeros. Mesh
    // 3 then starts at 100 - 40 = 60.
    for (uint32_t i = 20; i < 60; ++i)
        EXPECT_EQ(window.weights[i], 0.0f) << i;
    EXPECT_EQ(window.weights[60], 1.0f);
    EXPECT_EQ(window.weights[109], 50.0f);

    // A dense list longer than its mesh stays on its mesh; a missing mesh
    // is skipped.
    K3DModelBuilder::MeshWeight longer, missing;
    // Mesh 1 has 20 vertices. Uncut, these 70 weights would run over mesh 2 and on into the first
    // ten places of mesh 3.
    longer.nTargetMesh = 1;
    longer.arrayWeight.Resize(70);
    for (uint32_t i = 0; i < 70; ++i)
        longer.arrayWeight[i] = 0.5f;
    missing.nTargetMesh = 9;
    missing.arrayWeight.Resize(3);
    // The long list comes after the map of mesh 3, so a spill would overwrite weight 60 and be
    // seen. The window is the one used above and must be set anew, not added to.
    const K3DModelBuilder::MeshWeight *spill[3] = {&missing, &high, &longer};
    ASSERT_EQ(k3dMergeMeshWeights(window, model, spill, 3), 0);
    EXPECT_EQ(window.nFirstVertex, 40u);
    ASSERT_EQ(window.weights.GetLength(), 110u);
    EXPECT_EQ(window.weights[19], 0.5f);
    EXPECT_EQ(window.weights[20], 0.0f);
    EXPECT_EQ(window.weights[60], 1.0f);
}

template <class T> bool SameBits(const KSystem::KArray<T> &a, const KSystem::KArray<T> &b)
{
    // The length is checked first so that memcmp never reads past the shorter array, and empty
    // arrays skip it because their buffer may be null. Comparing bytes tells 0.0 from -0.0, which
    // == would not.
    return a.GetLength() == b.GetLength() &&
           (a.GetLength() == 0 || std::memcmp(a.GetBuffer(), b.GetBuffer(), a.GetLength() * sizeof(T)) == 0);
}

// A seeded entry over a small grid of positions (so that many corners
// share one), with zeros of both signs and, now and then, texture
// coordinates and colours.
void FillSeededEntry(Entry &entry, std::mt19937 &random, uint32_t nMaxTriangles)
{
    // Gives 1 to nMaxTriangles triangles, so nMaxTriangles must not be 0.
    const uint32_t nTriangles = 1 + random() % nMaxTriangles;
    entry.nType = random() % 3 == 0 ? 1 : 0;
    entry.nTriangles = (int32_t)nTriangles;
    // A strip's vertex count follows from its triangles. A list gets 3 to 2n + 3 vertices, for one
    // triangle 3 to 5.
    const uint32_t nVertices = entry.nType == 1 ? nTriangles + 2 : 3 + random() % (2 * nTriangles + 1);
    entry.nVertices = (int32_t)nVertices;
    entry.arrayVertex.Resize(nVertices);
    // -0.0 and 0.0 compare equal but differ in their bits, so the grid has only five distinct
    // values on an axis, 125 positions in all, and repeats are common in larger entries.
    const float grid[] = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f};
    for (uint32_t v = 0; v < nVertices; ++v)
        entry.arrayVertex[v] = K3DFloatVector4(grid[random() % 6], grid[random() % 6], grid[random() % 6], 1);
    if (random() % 2 != 0)
    {
        entry.arrayUV.Resize(nVertices);
        // With only three different values, vertices at one position sometimes agree in their
        // coordinates and sometimes do not, so both outcomes of the comparison occur.
        for (uint32_t v = 0; v < nVertices; ++v)
            entry.arrayUV[v] = K2DFloatVector((float)(random() % 3), 0.5f);
    }
    if (random() % 3 == 0)
    {
        entry.arrayColor.Resize(nVertices);
        for (uint32_t v = 0; v < nVertices; ++v)
            entry.arrayColor[v] = Color3D(random() % 2, 0);
    }
    if (random() % 2 != 0)
    {
        entry.arrayNormal.Resize(nVertices);
        for (uint32_t v = 0; v < nVertices; ++v)
            entry.arrayNormal[v] = K3DFloatVector4(0, 0, 1, (float)(random() % 2));
    }
    // A strip takes its corners from the vertex order and has no index array. In a list the random
    // indices may repeat within a triangle, which gives triangles without area, and may leave
    // vertices unused, but they stay below nVertices.
    if (entry.nType == 0)
    {
        entry.arrayIndex.Resize(3 * nTriangles);
        for (uint32_t c = 0; c < 3 * nTriangles; ++c)
            entry.arrayIndex[c] = (int32_t)(random() % nVertices);
    }
}

TEST(SmoothNormals, EqualsTheTranscriptionBitForBit)
{
    // The fixed seed repeats the same sequence on each run, so the number n printed on a failure
    // is enough to find the entry again.
    std::mt19937 random(197);
    // These are cosines of the angle between normals: 1.0 joins only equal directions, 0.0 goes up
    // to 90 degrees and -1.0 covers any angle.
    const double thresholds[] = {1.0, 0.99, 0.7, 0.0, -0.5, -1.0};
    for (int n = 0; n < 300; ++n)
    {
        Entry entry;
        FillSeededEntry(entry, random, 400);
        // The copy has to be taken before the call, since SmoothNormals changes the entry in
        // place.
        Entry expected(entry);
        const double cosThreshold = thresholds[random() % 6];
        ASSERT_EQ(K3DModelBuilder::SmoothNormals(entry, cosThreshold), 0) << n;
        model_file_test::SmoothByTranscription(expected, cosThreshold);
        ASSERT_EQ(entry.nType, expected.nType) << n;
        ASSERT_EQ(entry.nVertices, expected.nVertices) << n;
        EXPECT_TRUE(SameBits(entry.arrayVertex, expected.arrayVertex)) << n;
        EXPECT_TRUE(SameBits(entry.arrayNormal, expected.arrayNormal)) << n;
        EXPECT_TRUE(SameBits(entry.arrayUV, expected.arrayUV)) << n;
        EXPECT_TRUE(SameBits(entry.arrayColor, expected.arrayColor)) << n;
        EXPECT_TRUE(SameBits(entry.arrayIndex, expected.arrayIndex)) << n;
    }
}

// The unit cube of 8 shared corners, 12 triangles.
void FillCube(Entry &entry)
{
    entry.nType = 0;
    entry.nVertices = 8;
    entry.nTriangles = 12;
    entry.arrayVertex.Resize(8);
    // The bits of v are the coordinates: bit 0 is x, bit 1 is y and bit 2 is z, so corner 5 is (1,
    // 0, 1).
    for (int v = 0; v < 8; ++v)
        entry.arrayVertex[v] = P(v & 1, (v >> 1) & 1, (v >> 2) & 1);
    // Two triangles in a row make one face, all wound counter-clockwise as seen from outside.
    // Turning one round would flip its normal and split its face at threshold 1.
    const int32_t faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                  {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    entry.arrayIndex.Resize(36);
    for (int i = 0; i < 36; ++i)
        entry.arrayIndex[i] = faces[i / 3][i % 3];
}

TEST(SmoothNormals, CubeAtThresholdOneKeepsFaceNormals)
{
    Entry cube;
    FillCube(cube);
    ASSERT_EQ(K3DModelBuilder::SmoothNormals(cube, 1.0), 0);
    // Each of the 8 corners touches three faces with different normals and needs a vertex for
    // each: 8 * 3 = 24. The two triangles of a face share theirs.
    EXPECT_EQ(cube.nVertices, 24);
    // Every corner's vertex holds its face's axis normal.
    for (int c = 0; c < 36; ++c)
    {
        const K3DFloatVector4 &n = cube.arrayNormal[cube.arrayIndex[c]];
        // For a vector of length 1 this sum is 1 only when it lies along an axis; any blend of two
        // face normals would give more.
        EXPECT_EQ(std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z), 1.0f) << c;
    }

    // A strip folded over a cube edge gains vertices and becomes a list.
    Entry strip;
    strip.nType = 1;
    strip.nTriangles = 4;
    strip.nVertices = 6;
    // The first two triangles lie in the plane z = 0 and the last two in x = 1. Vertices 2 and 3
    // are on the fold and need two normals each, which a strip of single vertices cannot hold, so
    // the result is a list of 4 * 3 = 12 indices.
    const K3DFloatVector4 v[6] = {P(0, 0, 0), P(0, 1, 0), P(1, 0, 0), P(1, 1, 0), P(1, 0, 1), P(1, 1, 1)};
    strip.arrayVertex.Resize(6);
    for (int i = 0; i < 6; ++i)
        strip.arrayVertex[i] = v[i];
    ASSERT_EQ(K3DModelBuilder::SmoothNormals(strip, 1.0), 0);
    EXPECT_EQ(strip.nType, 0);
    EXPECT_EQ(strip.arrayIndex.GetLength(), 12u);
    EXPECT_GT(strip.nVertices, 6);
}

TEST(SmoothNormals, SharedPositionsWithOtherCoordinatesStaySeparate)
{
    // Two coplanar triangles meeting at two positions through vertices of
    // their own, with other texture coordinates there.
    Entry entry;
    entry.nType = 0;
    entry.nTriangles = 2;
    entry.nVertices = 6;
    // Vertices 1 and 3 share a position, and so do 2 and 5. Both triangles face +z and pass the
    // threshold of 0.5, so only the differing texture coordinates can keep the vertices apart.
    const K3DFloatVector4 v[6] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0)};
    entry.arrayVertex.Resize(6);
    entry.arrayUV.Resize(6);
    entry.arrayIndex.Resize(6);
    for (int i = 0; i < 6; ++i)
        entry.arrayVertex[i] = v[i], entry.arrayUV[i] = K2DFloatVector((float)i, 0), entry.arrayIndex[i] = i;
    ASSERT_EQ(K3DModelBuilder::SmoothNormals(entry, 0.5), 0);
    EXPECT_EQ(entry.nVertices, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(entry.arrayNormal[i].z, 1.0f) << i;
    // An index outside the vertices changes nothing.
    entry.arrayIndex[4] = 6;
    EXPECT_EQ(K3DModelBuilder::SmoothNormals(entry, 0.5), 1);
    EXPECT_EQ(entry.nVertices, 6);
}

// The engine's array rules the readers build on.
TEST(ReaderContainers, GrowthDeletionAndNamedTables)
{
    KSystem::KArray<int> a;
    a.Resize(1);
    // Capacity grows in steps rather than to the exact length: 1 gives 8, 9 gives 16 and 30 gives
    // 32.
    EXPECT_EQ(a.GetCapacity(), 8u);
    a.Resize(9);
    EXPECT_EQ(a.GetCapacity(), 16u);
    KSystem::KArray<int> b;
    b.Resize(8);
    b.Resize(30);
    EXPECT_EQ(b.GetCapacity(), 32u);

    KSystem::KObjectArray<KSystem::KString> strings;
    for (int i = 0; i < 3; ++i)
        strings.Add(new KSystem::KString(L"s"));
    strings.RemoveFirst(0);
    // A count of 0 removes nothing, and a count above the length empties the array instead of
    // failing.
    EXPECT_EQ(strings.GetLength(), 3u);
    strings.RemoveFirst(9);
    EXPECT_EQ(strings.GetLength(), 0u);

    KSystem::KStrSortArray<int> table;
    // SetAs replaces the entry of an equal key, while Insert adds another beside it, so a table
    // filled through Insert can hold one name twice.
    table.SetAs(L"a", 1);
    table.SetAs(L"a", 2);
    EXPECT_EQ(table.GetLength(), 1u);
    table.Insert(L"a", 3);
    EXPECT_EQ(table.GetLength(), 2u);
}

} // namespace
