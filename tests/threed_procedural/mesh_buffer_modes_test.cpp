// The mesh-buffer item's modes with the counting generator: what each pass
// calls and what the buffers hold afterwards, disabled generators, the
// rebuild requests, and the initial build with its device commits.
#include <gtest/gtest.h>

#include "support/counting_generator.h"
#include "support/recording_device.h"
#include "tests/threed/geometry/mesh_data_fixtures.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/model/k3d_vertex_buffer_data.h"

#include <vector>

using namespace KovaraGL;
using namespace procedural_test;

namespace {

// Runs a mesh-buffer item through frames and notices in its static, updatable and dynamic modes,
// comparing the generator's call counts with the meshes left in the buffers. MakeItem sets the
// mode and slots and stores one mesh in slot 0, AddGenerator attaches a counting generator and
// Frame plays one frame. A generator adds one triangle to each slot, so slot 0 normally holds one
// mesh more than the others before any baking. The last test uses a recording device to see which
// buffers are committed.
typedef K3DMeshBufferItemSerializer Item;

// An item of the mode with n slots and one stored mesh in slot 0.
void MakeItem(Item &item, const wchar_t *pwszMode, int32_t nSlots)
{
    item.SetParameterString(Item::paramDynamicMesh, pwszMode);
    item.SetParameterInteger(Item::paramMaterialCount, nSlots);
    K3DMeshDataSet set;
    set.AddMesh(mesh_data_test::MakeMesh(L"stored", 4, 6, 1));
    const std::vector<uint8_t> bytes = mesh_data_test::WriteSet(set);
    // The setter returns the number of bytes it took, so a partial load fails here. ASSERT_EQ
    // needs a void function, hence the item passed by reference; a failure leaves this helper but
    // not the calling test.
    ASSERT_EQ(bytes.size(), item.SetParameterData(22, bytes.data(), (uint32_t)bytes.size()));
}

CountingGenerator *AddGenerator(Item &item)
{
    CountingGenerator *pGenerator = new CountingGenerator;
    // AddController returns the controller's index, so zero or more means it was accepted. The
    // pointer is kept only for reading the counters.
    EXPECT_GE(item.AddController(pGenerator), 0);
    return pGenerator;
}

// One frame as the scene runs it: the start, then both prerender passes.
void Frame(Item &item)
{
    // PrepareFrame has to come first: in dynamic mode the previous frame's output must be gone
    // before the passes add to the buffers.
    item.PrepareFrame(nullptr);
    item.OnPostUpdate(nullptr, 2);
    item.OnPostUpdate(nullptr, 3);
}

uint32_t Meshes(Item &item, uint32_t i)
{
    return item.GetBuffer(i)->GetMeshCount();
}

} // namespace

TEST(MeshBufferModes, DynamicOutputIsRebuiltEveryFrame)
{
    Item item;
    MakeItem(item, L"dynamic", 2);
    CountingGenerator *pGenerator = AddGenerator(item);
    for (int f = 1; f <= 10; ++f)
    {
        Frame(item);
        EXPECT_EQ(f, pGenerator->m_nGenerates.load());
        // Slot 0 has the stored mesh and the triangle, slot 1 just the triangle. The same counts
        // after ten frames show that nothing piles up.
        EXPECT_EQ(2u, Meshes(item, 0)) << f;
        EXPECT_EQ(1u, Meshes(item, 1)) << f;
        EXPECT_TRUE(item.IsColliderDirty());
    }
    EXPECT_EQ(0, pGenerator->m_nUpdates.load());
    EXPECT_EQ(0, pGenerator->m_nUnlockedCalls.load());
    EXPECT_EQ(2u, pGenerator->m_nLastCount);
    EXPECT_EQ(item.GetBuffer(0), item.GetDynamicBuffer());
    EXPECT_EQ(item.GetBuffer(0), item.GetVertexBuffers());
    EXPECT_EQ(static_cast<K3DCollider *>(&item.GetOwnCollision()), item.GetCollider());
}

TEST(MeshBufferModes, StaticBakesOneListPerBufferOnRequest)
{
    Item item;
    MakeItem(item, L"static", 2);
    CountingGenerator *pFirst = AddGenerator(item);
    CountingGenerator *pSecond = AddGenerator(item);
    pSecond->m_x = 5;
    for (int f = 0; f < 3; ++f)
        Frame(item);
    // Three frames and one generation: a static item does not build again until something asks for
    // it.
    EXPECT_EQ(1, pFirst->m_nGenerates.load());
    EXPECT_EQ(1, pSecond->m_nGenerates.load());
    EXPECT_EQ(0, pFirst->m_nUpdates.load());
    ASSERT_EQ(1u, Meshes(item, 0));
    ASSERT_EQ(1u, Meshes(item, 1));
    // The baked list holds the stored mesh and both triangles.
    EXPECT_EQ(4u + 3 + 3, item.GetBuffer(0)->CountOfTotalVertices());
    // The stored mesh went to slot 0 only, so here there are just the two triangles, 3 + 3
    // vertices.
    EXPECT_EQ(6u, item.GetBuffer(1)->CountOfTotalVertices());
    EXPECT_EQ(nullptr, item.GetDynamicBuffer());

    // A new generator asks for a rebuild; the next frame bakes again.
    AddGenerator(item);
    EXPECT_TRUE(item.IsRebuildRequested());
    Frame(item);
    // The rebuild runs the old generators again as well, and the result is one list of 4 + 3 * 3 =
    // 13 vertices rather than an addition to the old one.
    EXPECT_EQ(2, pFirst->m_nGenerates.load());
    EXPECT_EQ(1u, Meshes(item, 0));
    EXPECT_EQ(4u + 9, item.GetBuffer(0)->CountOfTotalVertices());
}

TEST(MeshBufferModes, StaticBakeKeepsTheExtendedChannel)
{
    // No stored mesh this time, so the six vertices come from the two triangles alone.
    Item item;
    item.SetParameterString(Item::paramDynamicMesh, L"static");
    CountingGenerator *pFirst = AddGenerator(item);
    CountingGenerator *pSecond = AddGenerator(item);
    pFirst->m_bExtend = pSecond->m_bExtend = true;
    pFirst->m_nExtendValue = 10;
    pSecond->m_nExtendValue = 20;
    Frame(item);
    ASSERT_EQ(1u, Meshes(item, 0));
    K3DVertexBufferData data;
    ASSERT_EQ(0, K3DVertexBufferData::AppendVertexBuffer(data, item.GetBuffer(0)));
    ASSERT_EQ(1u, data.GetExtendWidth());
    ASSERT_EQ(6u, data.GetVertexCount());
    // The width is one, so each vertex has a single 32-bit value and the index is the vertex
    // number.
    const uint32_t *pValues = reinterpret_cast<const uint32_t *>(data.GetExtendAttributes());
    ASSERT_NE(nullptr, pValues);
    EXPECT_EQ(10u, pValues[0]);
    // The last vertex is the third of the second triangle: its start value 20 plus 2. Both
    // generators' values thus survive the merge, in the order the generators were added.
    EXPECT_EQ(22u, pValues[5]);
}

TEST(MeshBufferModes, UpdatableCallsUpdateMeshOncePerPrerenderPass)
{
    Item item;
    MakeItem(item, L"updatable", 1);
    CountingGenerator *pGenerator = AddGenerator(item);
    // Makes each update leave a mesh behind, so the mesh count below also counts the updates.
    pGenerator->m_bAppendOnUpdate = true;
    for (int f = 1; f <= 4; ++f)
    {
        Frame(item);
        // Frame runs two passes but the count rises by one, so only one of them updates. The first
        // frame does both, a build and an update.
        EXPECT_EQ(f, pGenerator->m_nUpdates.load());
    }
    EXPECT_EQ(1, pGenerator->m_nGenerates.load());
    // Built once (stored mesh and one triangle), not cleared between the
    // frames' updates.
    EXPECT_EQ(2u + 4, Meshes(item, 0));
    EXPECT_EQ(0, pGenerator->m_nUnlockedCalls.load());
}

TEST(MeshBufferModes, DisabledGeneratorsAreSkippedInEveryPass)
{
    for (const wchar_t *pwszMode : {L"static", L"updatable", L"dynamic"})
    {
        Item item;
        MakeItem(item, pwszMode, 1);
        // The disabled generator is added first, so skipping it must not keep the one after it
        // from running.
        CountingGenerator *pOff = AddGenerator(item);
        pOff->Disable(true);
        CountingGenerator *pOn = AddGenerator(item);
        for (int f = 0; f < 3; ++f)
            Frame(item);
        // Covers the initial build too, which reaches the generators by another way than the frame
        // passes.
        item.OnItemNotify(nullptr, 0);
        EXPECT_EQ(0, pOff->m_nGenerates.load() + pOff->m_nUpdates.load());
        EXPECT_GT(pOn->m_nGenerates.load(), 0);
    }
}

TEST(MeshBufferModes, GeneratorsAndMeshDataRequestRebuilds)
{
    Item item;
    // Loading the stored meshes clears the rebuild request; the test repeats it before later steps
    // so that each request can be traced to one cause.
    item.LoadStoredMeshes();
    ASSERT_FALSE(item.IsRebuildRequested());
    // A controller that is no generator asks for nothing.
    item.AddController(new K3DSceneComposer::Controller(L"plain"));
    EXPECT_FALSE(item.IsRebuildRequested());
    AddGenerator(item);
    EXPECT_TRUE(item.IsRebuildRequested());
    item.LoadStoredMeshes();
    // Index 1 is the generator, as the plain controller was added before it.
    K3DSceneComposer::Controller *pDetached = item.DetachController(1);
    ASSERT_NE(nullptr, pDetached);
    EXPECT_TRUE(item.IsRebuildRequested());
    // Detaching hands the controller back to the caller, who has to delete it.
    delete pDetached;
    item.LoadStoredMeshes();
    // Even a set without meshes counts as new mesh data: it requests a rebuild and marks the
    // collider dirty.
    K3DMeshDataSet empty;
    item.SetParameterString(22, empty.GetText());
    EXPECT_TRUE(item.IsRebuildRequested());
    EXPECT_TRUE(item.IsColliderDirty());
    // The initial application of a composition asks for one too.
    item.LoadStoredMeshes();
    item.ApplySequencers(0, 3);
    EXPECT_TRUE(item.IsRebuildRequested());
}

TEST(MeshBufferModes, ItemNotifyBuildsAndCommitsEachBufferOnce)
{
    for (const wchar_t *pwszMode : {L"static", L"updatable", L"dynamic"})
    {
        Item item;
        MakeItem(item, pwszMode, 3);
        CountingGenerator *pGenerator = AddGenerator(item);
        RecordingDevice device;
        item.OnItemNotify(&device, 0);
        EXPECT_EQ(1, pGenerator->m_nGenerates.load());
        ASSERT_EQ(3u, device.m_commits.size());
        for (uint32_t i = 0; i < 3; ++i)
        {
            // Commits come in slot order, one for each of the three slots, including those without
            // a stored mesh.
            EXPECT_EQ(static_cast<K3DVertexBufferInterface *>(item.GetBuffer(i)), device.m_commits[i].first);
            EXPECT_EQ(10, device.m_commits[i].second);
        }
        // A second notice builds from the start again: nothing doubles.
        item.OnItemNotify(&device, 0);
        // Static mode bakes the stored mesh and the triangle into one; the other modes keep them
        // as two. Without a fresh start the second notice would leave more.
        const uint32_t nExpected = item.GetMeshMode() == Item::modeStatic ? 1u : 2u;
        EXPECT_EQ(nExpected, Meshes(item, 0));
        EXPECT_EQ(6u, device.m_commits.size());
        // Without a device the item builds and commits nothing.
        item.OnItemNotify(nullptr, 0);
        // The third notice still generates, while the commits stay at the six of the first two
        // notices.
        EXPECT_EQ(3, pGenerator->m_nGenerates.load());
        EXPECT_EQ(6u, device.m_commits.size());
    }
}
