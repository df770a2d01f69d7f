// Mesh editing on the model buffer: merging (with strips, colours, extended
// attributes, morph targets, bones and the pose library), the refused merge
// that changes nothing, deleting and removing records, extracting vertex
// sets, splitting by bones and into clusters (the lazy placement against
// the sorted records), and unique mesh names.
#include "threed/anim/k3d_mesh_clusters.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"

#include "tests/threed_anim/support/mesh_content_buffer.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace KovaraGL;
using model_test::MeshContentBuffer;

namespace {

typedef K3DModelBuffer::MeshRecord Record;
// A tuple compares member by member, so points can be sorted, used as map keys and tested for
// exact equality.
typedef std::tuple<float, float, float> Point;
// A multiset keeps repeated triangles, so comparing two sets for equality also catches a triangle
// that was lost or doubled.
typedef std::multiset<std::vector<Point>> TriangleSet;

// No material lives at these two addresses. They serve purely as identities that are equal or
// different, so an edit under test must compare them and must not read through them.
K3DMaterial *const g_pMatA = reinterpret_cast<K3DMaterial *>(0x5670);
K3DMaterial *const g_pMatB = reinterpret_cast<K3DMaterial *>(0x5680);
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct EditModel
{
    // Declared before the model, so it exists when the constructor body attaches it. Tests keep
    // reading the recorder through this pointer, and nothing in this struct deletes it.
    MeshContentBuffer *pRecorder = new MeshContentBuffer;
    K3DModelBuffer model;
    EditModel() { model.AttachRenderVertexBuffer(pRecorder, true); }

    // A triangle list at x offset dx (vertex i at (dx + i, i % 3, i / 3)),
    // in a group of the name.
    uint32_t AddList(const wchar_t *pwszName, K3DMaterial *pMaterial, uint32_t nVertices,
                     const std::vector<uint32_t> &indices, float dx = 0)
    {
        // Since x is dx + i, no two vertices of one mesh share a position. Tests can therefore
        // recognise a vertex by its position after an edit has renumbered it.
        std::vector<K3DFloatVector4> v(nVertices), n(nVertices, K3DFloatVector4(0, 0, 1, 0));
        for (uint32_t i = 0; i < nVertices; ++i)
            v[i] = K3DFloatVector4(dx + i, i % 3, i / 3, 1);
        // New records go to the end, so the count taken before the call is the index of the mesh
        // about to be added.
        const uint32_t iMesh = model.GetMeshRecordCount();
        // EXPECT is needed here because the ASSERT macros return without a value and do not
        // compile in a function that returns one. A failed add is reported, but the helper carries
        // on.
        EXPECT_EQ(0, model.AddIndexedTriangleList(pMaterial, 0, (uint32_t)indices.size() / 3, nVertices, v.data(),
                                                  n.data(), nullptr, nullptr, indices.data()));
        Group(pwszName, iMesh);
        return iMesh;
    }
    // The index is not checked against the records, so a test that needs nothing but a taken name
    // can add a group to a model without meshes.
    void Group(const wchar_t *pwszName, uint32_t iMesh)
    {
        K3DMeshGroupRecord group;
        group.m_firstMesh = iMesh;
        group.m_meshCount = 1;
        model.InsertMeshGroup(pwszName, group);
    }
    // The weights are numbered by pool vertex, not by vertex of a mesh: to weigh a second mesh,
    // the list must first cover all vertices of the first. A null pParent hangs the bone under the
    // bone root. Each mesh listed gets an entry with identity matrices, since the tests look at
    // the mesh ids alone.
    K3DModelBoneSpace *AddBone(const wchar_t *pwszName, K3DModelBoneSpace *pParent, const std::vector<float> &weights,
                               const std::vector<int32_t> &meshes)
    {
        auto *pBone = new K3DModelBoneSpace;
        model.SetBone(pwszName, pBone);
        (pParent != nullptr ? *pParent : model.GetBoneRoot()).AddSpace(pBone);
        pBone->SetModelBuffer(&model);
        pBone->SetWeightRange(0, (uint32_t)weights.size());
        pBone->SetWeights(0, weights.data(), (uint32_t)weights.size());
        for (int32_t m : meshes)
            pBone->SetMeshMatrix(m, kIdentity, kIdentity);
        return pBone;
    }
    // Pass one weight per vertex of the mesh. Target vertex i gets y = 100 + i, so a value such as
    // 101 still tells which source vertex it was after the target has been shifted or cut.
    K3DModelBuffer::MorphMesh *AddMorph(const wchar_t *pwszName, uint32_t iMesh, const std::vector<float> &weights)
    {
        auto *pMesh = new K3DModelBuffer::MorphMesh;
        pMesh->m_nVertices = (uint32_t)weights.size();
        for (uint32_t i = 0; i < weights.size(); ++i)
        {
            pMesh->m_vertices.Add(K3DFloatVector4(i, 100 + i, 0, 1));
            pMesh->m_weights.Add(weights[i]);
        }
        model.SetMorphMesh(pwszName, pMesh);
        // The mesh refers to its target by name. A second mesh can share the target by adding the
        // same name to its own list.
        model.GetMeshRecordAt(iMesh)->m_morphTargetNames.Add(new KSystem::KString(pwszName));
        return pMesh;
    }
    Record &At(uint32_t i) { return *model.GetMeshRecordAt(i); }
    // Here v counts from the start of the mesh; adding the first vertex of its run gives the place
    // in the pool.
    K3DFloatVector4 Position(uint32_t iMesh, uint32_t v) { return *model.GetVertexAt(At(iMesh).m_iFirstVertex + v); }
    Point PointOf(uint32_t iMesh, uint32_t v)
    {
        const K3DFloatVector4 p = Position(iMesh, v);
        return Point(p.x, p.y, p.z);
    }
    // Every triangle of the meshes as a sorted triple of positions.
    TriangleSet Triangles()
    {
        // Positions are used because an edit changes the indices. Sorting the corners makes the
        // result independent of the starting corner, but it also hides the winding, so a flipped
        // triangle has to be caught by comparing indices.
        TriangleSet out;
        for (uint32_t m = 0; m < model.GetMeshRecordCount(); ++m)
        {
            const Record &r = At(m);
            // Three indices are read per primitive, so every mesh must be an indexed triangle
            // list. A freshly added strip has an empty index list and must not be passed through
            // here.
            for (uint32_t f = 0; f < r.m_nPrimitives; ++f)
            {
                std::vector<Point> t = {PointOf(m, r.m_indices[3 * f]), PointOf(m, r.m_indices[3 * f + 1]),
                                        PointOf(m, r.m_indices[3 * f + 2])};
                std::sort(t.begin(), t.end());
                out.insert(t);
            }
        }
        return out;
    }
    // Every index inside its run, every run inside the pools, every group
    // and mesh matrix naming a mesh.
    void ExpectConsistent()
    {
        for (uint32_t m = 0; m < model.GetMeshRecordCount(); ++m)
        {
            const Record &r = At(m);
            // The sum is formed in 64 bits so that a large start plus a count cannot wrap around
            // and appear to fit.
            EXPECT_LE((uint64_t)r.m_iFirstVertex + r.m_nVertices, model.GetVertexCount()) << m;
            // Indices count from the start of the mesh's own run, so the bound is the mesh's
            // vertex count, not the size of the pool.
            for (uint32_t k = 0; k < r.m_indices.GetLength(); ++k)
                EXPECT_LT(r.m_indices[k], r.m_nVertices) << m;
        }
        for (uint32_t g = 0; g < model.GetMeshGroupCount(); ++g)
        {
            const K3DMeshGroupRecord *p = model.GetMeshGroupAt(g);
            EXPECT_LE(p->m_firstMesh + p->m_meshCount, model.GetMeshRecordCount());
        }
        for (uint32_t b = 0; b < model.GetBoneCount(); ++b)
        {
            uint32_t n = 0;
            const K3DModelBoneSpace::MeshMatrix *p =
                static_cast<const K3DModelBoneSpace *>(model.GetBoneAt(b))->GetMeshMatrices(n);
            // The cast turns a negative mesh id into a very large number, so an entry left at -1
            // fails this check too.
            for (uint32_t i = 0; i < n; ++i)
                EXPECT_LT((uint32_t)p[i].meshId, model.GetMeshRecordCount());
        }
    }
};

std::vector<uint32_t> Indices(const Record &r)
{
    return std::vector<uint32_t>(r.m_indices.GetBuffer(), r.m_indices.GetBuffer() + r.m_indices.GetLength());
}

// A null buffer gives an empty string. Each character is cut to a char, which is enough for the
// plain ASCII names used here.
std::string Name(const KSystem::KString *p)
{
    std::string out;
    for (const wchar_t *q = p->GetBuffer(); q != nullptr && *q != 0; ++q)
        out += (char)*q;
    return out;
}

// A strip of n triangles over n + 2 vertices added as a strip.
uint32_t AddStrip(EditModel &e, const wchar_t *pwszName, K3DMaterial *pMaterial, uint32_t nTriangles, float dx)
{
    // The vertices zigzag between y = 0 and y = 1, and x steps after every pair. Two triangles at
    // dx = 5 give (5,0), (5,1), (6,0), (6,1).
    std::vector<K3DFloatVector4> v(nTriangles + 2);
    for (uint32_t i = 0; i < v.size(); ++i)
        v[i] = K3DFloatVector4(dx + i / 2, i % 2, 0, 1);
    const uint32_t iMesh = e.model.GetMeshRecordCount();
    EXPECT_EQ(0, e.model.AddTriangleStrip(pMaterial, 0, nTriangles, v.data(), nullptr, nullptr, nullptr));
    e.Group(pwszName, iMesh);
    return iMesh;
}

} // namespace

TEST(ModelBufferEdit, MergeJoinsVerticesIndicesAndGroups)
{
    EditModel e;
    e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
    e.AddList(L"b", g_pMatA, 4, {0, 1, 2, 2, 1, 3}, 10);
    const TriangleSet before = e.Triangles();
    // Only b has an entry in this pose. After the merge the entry can be found under a only if the
    // edit also went through the pose library.
    auto *pPose = new K3DModelPose;
    pPose->SetMeshSelector(L"b", new K3DPoseMeshSelector);
    ASSERT_EQ(0, e.model.GetPoseLibrary().SetPose(L"walk", pPose));
    const uint32_t list[] = {0, 1};
    ASSERT_EQ(0, e.model.MergeMeshes(list, 2));
    ASSERT_EQ(1u, e.model.GetMeshRecordCount());
    EXPECT_EQ(7u, e.At(0).m_nVertices);
    EXPECT_EQ(3u, e.At(0).m_nPrimitives);
    // The second mesh's indices are raised by the three vertices of the first: 0, 1, 2, 2, 1, 3
    // becomes 3, 4, 5, 5, 4, 6.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 5, 4, 6}), Indices(e.At(0)));
    EXPECT_NE(nullptr, e.model.FindMeshGroup(L"a"));
    EXPECT_EQ(nullptr, e.model.FindMeshGroup(L"b"));
    // The triangles are compared by position, so this shows that the raised indices still reach
    // the vertices they drew before.
    EXPECT_EQ(before, e.Triangles());
    // The pose library folded the second group's entry into the first's.
    EXPECT_NE(nullptr, pPose->GetMeshSelector(L"a"));
    EXPECT_EQ(nullptr, pPose->GetMeshSelector(L"b"));
    e.ExpectConsistent();
    // The render buffer was rebuilt with the merged mesh.
    EXPECT_EQ(e.pRecorder->m_indices.back(), Indices(e.At(0)));
}

TEST(ModelBufferEdit, RefusedMergeChangesNothing)
{
    const struct
    {
        // In each list the bad entry comes last, after the strip at index 1. A merge that
        // converted strips while still checking the list would leave that strip changed, which the
        // checks below would notice.
        const char *what;
        std::vector<uint32_t> list;
    } cases[] = {{"other material", {0, 1, 2}}, {"missing mesh", {0, 1, 7}}, {"repeated mesh", {0, 1, 0}}};
    for (const auto &c : cases)
    {
        EditModel e;
        e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
        AddStrip(e, L"s", g_pMatA, 2, 5);
        e.AddList(L"c", g_pMatB, 3, {0, 1, 2}, 10);
        // Taken before the attempt, so that a rebuild of the render buffer during a refused merge
        // shows up as extra recorded content.
        const size_t nCalls = e.pRecorder->m_content.size();
        const uint32_t nVertices = e.model.GetVertexCount();
        EXPECT_EQ(1, e.model.MergeMeshes(c.list.data(), (uint32_t)c.list.size())) << c.what;
        // The strip before the offending mesh is still a strip, and the
        // render buffer has not been touched.
        EXPECT_EQ(5, e.At(1).m_typePrimitive) << c.what;
        // A strip turned into a list would have indices here, six for its two triangles.
        EXPECT_EQ(0u, e.At(1).m_indices.GetLength()) << c.what;
        EXPECT_EQ(3u, e.model.GetMeshRecordCount()) << c.what;
        EXPECT_EQ(nVertices, e.model.GetVertexCount()) << c.what;
        EXPECT_EQ(nCalls, e.pRecorder->m_content.size()) << c.what;
    }
    {
        // A mesh drawing from another's run: its vertices cannot move to
        // two places.
        EditModel e;
        e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
        const uint32_t indices[3] = {2, 1, 0};
        // The vertex pointer passed in is the pool's own start, so the new mesh shares the run of
        // mesh 0 and adds no vertices. That is why the pool holds 6 vertices below, not 9.
        ASSERT_EQ(0, e.model.AddIndexedTriangleList(g_pMatA, 0, 1, 3, e.model.GetVertexAt(0), nullptr, nullptr, nullptr,
                                                    indices));
        e.AddList(L"c", g_pMatA, 3, {0, 1, 2}, 10);
        // In this order mesh 1's vertices would have to follow those of mesh 2, while mesh 0 still
        // draws them from their present place.
        const uint32_t list[] = {2, 1};
        EXPECT_EQ(1, e.model.MergeMeshes(list, 2));
        EXPECT_EQ(3u, e.model.GetMeshRecordCount());
        EXPECT_EQ(6u, e.model.GetVertexCount());
    }
    EditModel e;
    e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
    // A single mesh of the material, like an empty list, leaves nothing to join and counts as
    // success, not as a refusal.
    EXPECT_EQ(0, e.model.MergeMeshesOfMaterial(g_pMatA));
    EXPECT_EQ(0, e.model.MergeMeshes(nullptr, 0));
}

TEST(ModelBufferEdit, MergeTurnsStripsIntoListsSwappingEverySecondTriangle)
{
    EditModel e;
    e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
    AddStrip(e, L"s", g_pMatA, 4, 5);
    ASSERT_EQ(0, e.model.MergeMeshesOfMaterial(g_pMatA));
    ASSERT_EQ(1u, e.model.GetMeshRecordCount());
    EXPECT_EQ(4, e.At(0).m_typePrimitive);
    EXPECT_EQ(5u, e.At(0).m_nPrimitives);
    // The strip's vertices become 3 to 8. Its triangles 0 and 2 keep their order, 3 4 5 and 5 6 7,
    // while 1 and 3 swap their last two corners, 4 6 5 and 6 8 7. Without the swap these would
    // face the other way, which the sorted triples of Triangles() could not show.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 4, 6, 5, 5, 6, 7, 6, 8, 7}), Indices(e.At(0)));
}

TEST(ModelBufferEdit, MergePadsColoursAndRelaysExtendedAttributes)
{
    EditModel e;
    e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
    e.AddList(L"b", g_pMatA, 3, {0, 1, 2}, 10);
    // Mesh a has one value per vertex and mesh b two, so the merged mesh needs the wider layout
    // for all six vertices.
    const uint32_t narrow[3] = {1, 2, 3}, wide[6] = {10, 11, 20, 21, 30, 31};
    ASSERT_EQ(0, e.model.SetExtendVertexAttribute(0, 1, 3, narrow));
    ASSERT_EQ(0, e.model.SetExtendVertexAttribute(1, 2, 3, wide));
    for (uint32_t v = 0; v < 3; ++v)
        e.At(1).m_colorMap.Add(Color3D(v, v + 1));
    ASSERT_EQ(0, e.model.MergeMeshesOfMaterial(g_pMatA));
    const Record &r = e.At(0);
    // Mesh a had no colours. Its three vertices are filled with a full multiplier and nothing
    // added, which leaves them looking as before, and b's colours follow from entry 3.
    ASSERT_EQ(6u, r.m_colorMap.GetLength());
    for (uint32_t v = 0; v < 3; ++v)
    {
        EXPECT_EQ(0xFFFFFFFFu, r.m_colorMap[v].rgbMul);
        EXPECT_EQ(0u, r.m_colorMap[v].rgbAdd);
        EXPECT_EQ(v, r.m_colorMap[3 + v].rgbMul);
    }
    EXPECT_EQ(2u, r.m_nExtendWidth);
    // The narrow values are spread to width 2 with a zero behind each, so 1, 2, 3 becomes 1 0, 2
    // 0, 3 0. Copying them packed would shift the attributes of every later vertex.
    const std::vector<uint32_t> expected = {1, 0, 2, 0, 3, 0, 10, 11, 20, 21, 30, 31};
    EXPECT_EQ(expected, std::vector<uint32_t>(r.m_extendAttributes.GetBuffer(),
                                              r.m_extendAttributes.GetBuffer() + r.m_extendAttributes.GetLength()));
}

TEST(ModelBufferEdit, MergeMovesWeightsMorphTargetsAndMeshMatrices)
{
    EditModel e;
    e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
    // This mesh has another material and no triangles. Its two pool vertices lie between a and b,
    // so b's vertices really have to move to join a's run.
    e.AddList(L"x", g_pMatB, 2, {}, 20);
    e.AddList(L"b", g_pMatA, 3, {0, 1, 2}, 10);
    // Weights by pool vertex: mesh b's vertices 5, 6, 7.
    K3DModelBoneSpace *pBone = e.AddBone(L"arm", nullptr, {0, 0, 0, 0, 0, 0.25f, 0.5f, 0.75f}, {2});
    e.AddMorph(L"smile", 2, {1, 0, 1});
    // The weights are remembered by position, because the merge gives b's vertices new pool
    // numbers.
    std::map<Point, float> weightAt;
    for (uint32_t v = 0; v < 3; ++v)
        weightAt[e.PointOf(2, v)] = pBone->GetWeight(5 + v);
    const uint32_t list[] = {0, 2};
    ASSERT_EQ(0, e.model.MergeMeshes(list, 2));
    ASSERT_EQ(2u, e.model.GetMeshRecordCount());
    // The merged mesh keeps index 0 and takes the bone's entry of mesh b.
    uint32_t n = 0;
    const K3DModelBoneSpace::MeshMatrix *p = static_cast<const K3DModelBoneSpace *>(pBone)->GetMeshMatrices(n);
    // Mesh a had no entry on this bone, so the single entry is b's, renumbered from 2 to 0.
    ASSERT_EQ(1u, n);
    EXPECT_EQ(0, p[0].meshId);
    const Record &r = e.At(0);
    for (uint32_t v = 3; v < 6; ++v)
        EXPECT_EQ(weightAt[e.PointOf(0, v)], pBone->GetWeight(r.m_iFirstVertex + v)) << v;
    // The target shifted behind the first mesh's vertices.
    ASSERT_EQ(1u, r.m_morphTargetNames.GetLength());
    const K3DModelBuffer::MorphMesh *pMorph = e.model.FindMorphMesh(L"smile");
    // The target grows to the merged vertex count: three entries of weight 0 for mesh a, then b's
    // three. Entry 3 is b's old entry 0, with weight 1 and y = 100.
    ASSERT_EQ(6u, pMorph->m_nVertices);
    ASSERT_EQ(6u, pMorph->m_weights.GetLength());
    EXPECT_EQ(0.0f, pMorph->m_weights[0]);
    EXPECT_EQ(1.0f, pMorph->m_weights[3]);
    EXPECT_EQ(100.0f, pMorph->m_vertices[3].y);
    e.ExpectConsistent();
}

TEST(ModelBufferEdit, RemoveMeshRecordLowersLaterIndices)
{
    EditModel e;
    for (int i = 0; i < 4; ++i)
        e.AddList(i == 0 ? L"m0" : i == 1 ? L"m1" : i == 2 ? L"m2" : L"m3", g_pMatA, 3, {0, 1, 2}, 10.0f * i);
    // This group spans meshes 1 and 2, so removing mesh 1 must shorten it. The group m1 holds
    // nothing else and must disappear.
    K3DMeshGroupRecord pair;
    pair.m_firstMesh = 1;
    pair.m_meshCount = 2;
    e.model.InsertMeshGroup(L"pair", pair);
    K3DModelBoneSpace *pParent = e.AddBone(L"p", nullptr, {}, {0, 1, 3});
    // Placed below the first bone, so the renumbering is also checked on a bone that does not hang
    // directly under the root.
    K3DModelBoneSpace *pChild = e.AddBone(L"c", pParent, {}, {1, 2});
    e.model.RemoveMeshRecord(1);
    EXPECT_EQ(3u, e.model.GetMeshRecordCount());
    EXPECT_EQ(nullptr, e.model.FindMeshGroup(L"m1"));
    EXPECT_EQ(1u, e.model.FindMeshGroup(L"m2")->m_firstMesh);
    EXPECT_EQ(2u, e.model.FindMeshGroup(L"m3")->m_firstMesh);
    // The start stays at 1, because the old mesh 2 has moved down into that place; only the count
    // drops from 2 to 1.
    EXPECT_EQ(1u, e.model.FindMeshGroup(L"pair")->m_firstMesh);
    EXPECT_EQ(1u, e.model.FindMeshGroup(L"pair")->m_meshCount);
    auto ids = [](const K3DModelBoneSpace *pBone) {
        uint32_t n = 0;
        const K3DModelBoneSpace::MeshMatrix *p = pBone->GetMeshMatrices(n);
        std::vector<int32_t> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(p[i].meshId);
        return out;
    };
    // Entry 1 goes with its mesh, 0 stays and 3 becomes 2. For the child, 1 goes and 2 becomes 1.
    EXPECT_EQ((std::vector<int32_t>{0, 2}), ids(pParent));
    EXPECT_EQ((std::vector<int32_t>{1}), ids(pChild));
}

TEST(ModelBufferEdit, DeleteMeshDropsItsVerticesAndOnlyItsMorphTargets)
{
    EditModel e;
    e.AddList(L"a", g_pMatA, 3, {0, 1, 2});
    e.AddList(L"b", g_pMatA, 4, {0, 1, 2, 2, 1, 3}, 10);
    e.AddMorph(L"only", 0, {1, 1, 1});
    e.AddMorph(L"shared", 0, {1, 1, 1});
    // Both meshes now name this target, so deleting mesh 0 must leave it in place, while the one
    // named by mesh 0 alone goes.
    e.At(1).m_morphTargetNames.Add(new KSystem::KString(L"shared"));
    K3DModelBoneSpace *pBone = e.AddBone(L"arm", nullptr, {0, 0, 0, 0.1f, 0.2f, 0.3f, 0.4f}, {1});
    // With two meshes, index 2 is the first one out of range; the call reports 1 and the deletion
    // below still starts from an unchanged model.
    EXPECT_EQ(1, e.model.DeleteMesh(2));
    ASSERT_EQ(0, e.model.DeleteMesh(0));
    ASSERT_EQ(1u, e.model.GetMeshRecordCount());
    EXPECT_EQ(nullptr, e.model.FindMorphMesh(L"only"));
    EXPECT_NE(nullptr, e.model.FindMorphMesh(L"shared"));
    // Of the seven pool vertices the first three go. Mesh b's run therefore starts at 0 instead of
    // 3, and its first vertex is still the one at x = 10.
    EXPECT_EQ(4u, e.model.GetVertexCount());
    EXPECT_EQ(0, e.At(0).m_iFirstVertex);
    EXPECT_EQ(10.0f, e.Position(0, 0).x);
    EXPECT_EQ(nullptr, e.model.FindMeshGroup(L"a"));
    EXPECT_EQ(0u, e.model.FindMeshGroup(L"b")->m_firstMesh);
    // The weights moved down with their vertices.
    EXPECT_FLOAT_EQ(0.1f, pBone->GetWeight(0));
    EXPECT_FLOAT_EQ(0.4f, pBone->GetWeight(3));
    e.ExpectConsistent();
}

// Compaction drops the vertices no index draws; the bones' weights follow
// the vertices that stay (they kept their old numbers before).
TEST(ModelBufferEdit, CompactionMovesTheWeightsWithTheirVertices)
{
    EditModel e;
    e.AddList(L"a", g_pMatA, 5, {1, 3, 4});
    // Vertices 1, 3 and 4 are drawn, and each has a weight of a tenth of its x. The unused
    // vertices 0 and 2 carry 0.9 and 0.8, which break that rule, so a weight left at its old
    // number is noticed.
    K3DModelBoneSpace *pBone = e.AddBone(L"arm", nullptr, {0.9f, 0.1f, 0.8f, 0.3f, 0.4f}, {0});
    ASSERT_EQ(0, e.model.CompactVertexPool());
    ASSERT_EQ(3u, e.model.GetVertexCount());
    for (uint32_t v = 0; v < 3; ++v)
        EXPECT_FLOAT_EQ(0.1f * (float)(e.Position(0, v).x), pBone->GetWeight(e.At(0).m_iFirstVertex + v)) << v;
    e.ExpectConsistent();
}

TEST(ModelBufferEdit, ExtractCopiesTheSelectedVerticesAndTheirTriangles)
{
    EditModel e;
    e.AddList(L"quad", g_pMatA, 4, {0, 1, 2, 2, 1, 3});
    // This target moves vertices 1 and 2, which will be selected; the next one moves vertex 0
    // alone, which will not.
    e.AddMorph(L"inner", 0, {0, 1, 1, 0});
    e.AddMorph(L"outer", 0, {1, 0, 0, 0});
    K3DModelBoneSpace *pBone = e.AddBone(L"arm", nullptr, {0.5f, 0.6f, 0.7f, 0.8f}, {0});
    K3DVertexSet set;
    // The set must have exactly one bit per vertex of the mesh. Five bits for four vertices are
    // refused.
    set.SetBitCount(5);
    EXPECT_EQ(1, e.model.ExtractMeshFromVertices(L"piece", 0, set, false));
    set.SetBitCount(4);
    set.SetBit(1), set.SetBit(2), set.SetBit(3);
    ASSERT_EQ(0, e.model.ExtractMeshFromVertices(L"piece", 0, set, true));
    ASSERT_EQ(2u, e.model.GetMeshRecordCount());
    const Record &r = e.At(1);
    EXPECT_EQ(3u, r.m_nVertices);
    EXPECT_EQ(1u, r.m_nPrimitives);
    // Triangle 0 1 2 is dropped because vertex 0 is not selected. Triangle 2 1 3 stays, and with
    // 1, 2, 3 renumbered to 0, 1, 2 it reads 1 0 2.
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 2}), Indices(r));
    EXPECT_EQ(1u, e.model.FindMeshGroup(L"piece")->m_firstMesh);
    EXPECT_EQ(e.Position(0, 1).x, e.Position(1, 0).x);
    // The piece has its own copies of the vertices, and the bone's weights were copied to them:
    // 0.6 from source vertex 1 and 0.8 from source vertex 3.
    EXPECT_FLOAT_EQ(0.6f, pBone->GetWeight(r.m_iFirstVertex));
    EXPECT_FLOAT_EQ(0.8f, pBone->GetWeight(r.m_iFirstVertex + 2));
    // The target that moves a selected vertex went along, cut to the set.
    ASSERT_EQ(1u, r.m_morphTargetNames.GetLength());
    EXPECT_EQ("inner", Name(r.m_morphTargetNames.GetAt(0)));
    // The target that moves vertex 0 alone stays with the source mesh.
    EXPECT_EQ(1u, e.At(0).m_morphTargetNames.GetLength());
    const K3DModelBuffer::MorphMesh *pInner = e.model.FindMorphMesh(L"inner");
    ASSERT_EQ(3u, pInner->m_nVertices);
    EXPECT_EQ(3u, pInner->m_vertices.GetLength());
    // Entry 0 of the cut target is the old entry 1, hence y = 101.
    EXPECT_EQ(101.0f, pInner->m_vertices[0].y);
    e.ExpectConsistent();
}

TEST(ModelBufferEdit, UniqueNamesCountUp)
{
    EditModel e;
    KSystem::KString name(L"free");
    e.model.MakeUniqueMeshName(name);
    EXPECT_EQ("free", Name(&name));
    // The name counts as taken once a group has it, although the model contains no mesh.
    e.Group(L"body", 0);
    name = L"body";
    e.model.MakeUniqueMeshName(name);
    EXPECT_EQ("body1", Name(&name));
    e.Group(L"body1", 0);
    // Starting again from the plain name, the count passes over body1 and stops at the first free
    // number.
    name = L"body";
    e.model.MakeUniqueMeshName(name);
    EXPECT_EQ("body2", Name(&name));
}

TEST(ModelBufferEdit, SplitIntoClustersOfAHundredTriangles)
{
    EditModel e;
    // A 10 x 5 strip of cells: 100 triangles.
    std::vector<uint32_t> indices;
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 10; ++x)
        {
            // A row has 11 vertices, so c and d lie directly behind a and b in the next row. With
            // 6 rows that makes 66 vertices, and 50 cells of two triangles each.
            const uint32_t a = y * 11 + x, b = a + 1, c = a + 11, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
    e.AddList(L"sheet", g_pMatA, 66, indices);
    const TriangleSet before = e.Triangles();
    KSystem::KObjectArray<KSystem::KString> names;
    // A limit of zero or less returns 3, a missing mesh returns 1. Both must leave the records and
    // the list of names untouched.
    EXPECT_EQ(3, e.model.SplitMeshIntoClusters(names, 0, 0));
    EXPECT_EQ(3, e.model.SplitMeshIntoClusters(names, 0, -5));
    EXPECT_EQ(1, e.model.SplitMeshIntoClusters(names, 4, 50));
    EXPECT_EQ(1u, e.model.GetMeshRecordCount());
    EXPECT_EQ(0u, names.GetLength());
    ASSERT_EQ(0, e.model.SplitMeshIntoClusters(names, 0, 50));
    // A limit of 50 gives three pieces for 100 triangles, not two, in line with
    // k3dClusterCount(100, 50). Three records in total also mean that the source mesh is gone.
    ASSERT_EQ(3u, e.model.GetMeshRecordCount());
    ASSERT_EQ(3u, names.GetLength());
    EXPECT_EQ("sheet1", Name(names.GetAt(0)));
    EXPECT_EQ("sheet3", Name(names.GetAt(2)));
    // Every source triangle lies in a piece (pieces may share boundary ones).
    const TriangleSet after = e.Triangles();
    for (const auto &t : before)
        EXPECT_TRUE(after.count(t) >= 1);
    e.ExpectConsistent();
}

TEST(ModelBufferEdit, LazyClusterPlacementEqualsTheSortedRecords)
{
    // A fixed seed makes the 200 rounds repeat exactly, so a failure printed with its round and
    // point can be reproduced.
    std::mt19937 rng(2000);
    for (int round = 0; round < 200; ++round)
    {
        const uint32_t n = 2 + rng() % 60;
        const int32_t c = 1 + (int32_t)(rng() % 12);
        std::vector<K3DClusterPoint> points(n);
        // There are just 5 x 5 x 3 = 75 possible points. Equal distances are where two placements
        // could differ by the order in which they settle ties.
        for (auto &p : points)
            // Coarse coordinates give many equal distances.
            p = K3DClusterPoint{(double)(rng() % 5), (double)(rng() % 5), (double)(rng() % 3)};
        const uint32_t nPieces = k3dClusterCount(n, c);
        if (nPieces <= 1)
            continue;
        KSystem::KArray<uint32_t> seeds, lazy, literal;
        // Both placements start from the same seeds, so a difference can come only from the
        // placing itself.
        ASSERT_EQ(0, k3dClusterSeeds(points.data(), n, nPieces, seeds));
        ASSERT_EQ(0, k3dPlaceInClusters(points.data(), n, seeds.GetBuffer(), nPieces, (uint32_t)c, lazy));
        ASSERT_EQ(
            0, k3dPlaceInClustersBySortedRecords(points.data(), n, seeds.GetBuffer(), nPieces, (uint32_t)c, literal));
        std::vector<uint32_t> sizes(nPieces);
        for (uint32_t t = 0; t < n; ++t)
        {
            ASSERT_EQ(literal[t], lazy[t]) << round << ' ' << t;
            // This has to come before the increment below, which uses the value as an index into
            // sizes.
            ASSERT_LT(lazy[t], nPieces);
            ++sizes[lazy[t]];
        }
        for (uint32_t s : sizes)
            EXPECT_LE(s, (uint32_t)c);
    }
    EXPECT_EQ(0u, k3dClusterCount(10, 0));
    EXPECT_EQ(3u, k3dClusterCount(100, 50));
    EXPECT_EQ(5u, k3dClusterCount(5, 1));
}

TEST(ModelBufferEdit, SplitByBonesKeepsPiecesWithinTheLimit)
{
    EditModel e;
    // Four limbs of three cells (eight vertices each), limb k weighed by
    // bone k of a chain; a morph target moves one vertex of limb 0.
    const uint32_t nLimbs = 4, nCells = 3, nPerLimb = 2 * (nCells + 1), nVertices = nLimbs * nPerLimb;
    std::vector<uint32_t> indices;
    for (uint32_t k = 0; k < nLimbs; ++k)
        for (uint32_t x = 0; x < nCells; ++x)
        {
            // Each limb has two rows of four vertices, so c lies four behind a. No triangle joins
            // two limbs; limb 1, for example, uses vertices 8 to 15 alone.
            const uint32_t a = k * nPerLimb + x, b = a + 1, c = a + nCells + 1, d = c + 1;
            indices.insert(indices.end(), {a, b, c, c, b, d});
        }
    e.AddList(L"body", g_pMatA, nVertices, indices);
    std::vector<float> morph(nVertices, 0);
    morph[1] = 1;
    e.AddMorph(L"twitch", 0, morph);
    const TriangleSet before = e.Triangles();
    K3DModelBoneSpace *pParent = nullptr;
    for (uint32_t k = 0; k < nLimbs; ++k)
    {
        // Each bone has a weight for all 32 vertices: 1 on its own eight and 0 elsewhere. The
        // zeros must not count as influence, or every piece would seem to use four bones.
        std::vector<float> w(nVertices, 0);
        for (uint32_t v = 0; v < nPerLimb; ++v)
            w[k * nPerLimb + v] = 1;
        const wchar_t *names[] = {L"b0", L"b1", L"b2", L"b3"};
        // The new bone becomes the parent of the next, which builds the chain b0, b1, b2, b3.
        pParent = e.AddBone(names[k], pParent, w, {0});
    }
    KSystem::KObjectArray<KSystem::KString> names;
    // A limit of one bone returns 3 and a missing mesh returns 1. With a limit of two, the four
    // limbs come out as two pieces.
    EXPECT_EQ(3, e.model.SplitMeshByBones(names, 0, 1, 0));
    EXPECT_EQ(1, e.model.SplitMeshByBones(names, 3, 2, 0));
    ASSERT_EQ(0, e.model.SplitMeshByBones(names, 0, 2, 0));
    ASSERT_EQ(2u, names.GetLength());
    ASSERT_EQ(names.GetLength(), e.model.GetMeshRecordCount());
    EXPECT_EQ("body_b1", Name(names.GetAt(0)));
    // The last piece keeps the base name, and its group.
    EXPECT_EQ("body", Name(names.GetAt(names.GetLength() - 1)));
    ASSERT_NE(nullptr, e.model.FindMeshGroup(L"body"));
    EXPECT_EQ(names.GetLength() - 1, e.model.FindMeshGroup(L"body")->m_firstMesh);
    // The morph target stays with the last piece.
    EXPECT_EQ(0u, e.At(0).m_morphTargetNames.GetLength());
    EXPECT_EQ(1u, e.At(1).m_morphTargetNames.GetLength());
    for (uint32_t m = 0; m < e.model.GetMeshRecordCount(); ++m)
    {
        const Record &r = e.At(m);
        // All bits are set, so the count covers each vertex of the piece. The mask only points at
        // the bytes of this set, which must therefore live until the count is done.
        K3DVertexSet all;
        all.SetBitCount(r.m_nVertices);
        all.FillBits(true);
        K3DBoneVertexMask mask;
        mask.pBytes = all.GetBytes();
        mask.nBits = all.GetBitCount();
        EXPECT_LE(e.model.GetBoneRoot().CountWeightedBones(r.m_iFirstVertex, mask), 2u) << m;
    }
    // The pieces' triangles together are the source's.
    const TriangleSet after = e.Triangles();
    for (const auto &t : before)
        EXPECT_TRUE(after.count(t) >= 1);
    e.ExpectConsistent();
}
