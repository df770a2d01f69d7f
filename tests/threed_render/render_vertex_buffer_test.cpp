// The render vertex buffer behind every vertex buffer and the variant
// buffer over it: meshes handed on as vertex buffers in runs, the variant
// and instanced sources, the instance list under concurrent rebuilding, and
// the start-up routine that makes the render vertex buffer the store of a
// default vertex buffer.
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"

#include "../threed/support/recording_render_context.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;

namespace {

// One AddVertexBuffer call as the sink saw it. The mesh range is half open: a run over meshes 0, 1
// and 2 has iFirst 0 and iEnd 3. pSource is borrowed and serves only to tell by address which
// buffer a run was drawn from.
struct Draw
{
    K3DVertexBufferInterface *pSource;
    int32_t iFirst, iEnd;
    uint32_t nInstances;
};

// Notes each run in draws and then hands the call on to the recording base, so a test can check
// both the runs and the surrounding calls in m_calls.
class DrawSink : public RecordingRenderContext
{
public:
    std::vector<Draw> draws;
    int32_t AddVertexBuffer(K3DMaterial *a, uint32_t b, K3DVertexBufferInterface *c, int32_t d, int32_t e, uint32_t f,
                            const K4DFloatMatrix *g, const Color3D *h) override
    {
        draws.push_back({c, d, e, f});
        return RecordingRenderContext::AddVertexBuffer(a, b, c, d, e, f, g, h);
    }
};

// Adds n separate meshes of one triangle each, all with the same material and data, so that only
// the material and the current transformation can split them into runs. The vertices live in a
// local vector, so the buffer has to keep copies. A failed ASSERT leaves this helper only; the
// calling test goes on.
void AddLists(K3DRenderBuffer &buffer, int n, K3DMaterial *pMaterial)
{
    std::vector<K3DFloatVector4> v(3, K3DFloatVector4(1, 2, 3, 1));
    // Gives the corners (1,2,3), (4,2,3) and (1,5,3). The 4 is read back later to show that the
    // meshes survived.
    v[1].x = 4, v[2].y = 5;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(pMaterial, 0, primitiveTriangle, 0, 3, v.data(), nullptr, nullptr,
                                                    nullptr, nullptr));
}

// Converts to the interface pointer, the type the sink records, so that both sides of a comparison
// hold the same kind of address.
K3DVertexBufferInterface *AsBuffer(K3DRenderVariantBuffer &variant)
{
    return &variant;
}

TEST(RenderVertexBuffer, MeshesReachTheTargetInRuns)
{
    K3DMaterial material, other;
    K3DRenderVertexBuffer buffer;
    AddLists(buffer, 3, &material);
    DrawSink sink;
    // A null target is answered with the error 3, whereas a first mesh of 3, one past the last
    // index 2, succeeds and makes no call at all on the target.
    EXPECT_EQ(3, buffer.RenderBufferTo(nullptr, 0, 0, 0, -1, 0, nullptr, nullptr));
    EXPECT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 3, -1, 0, nullptr, nullptr));
    EXPECT_TRUE(sink.m_calls.empty());
    ASSERT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr));
    ASSERT_EQ(1u, sink.draws.size());
    EXPECT_EQ(static_cast<K3DVertexBufferInterface *>(&buffer), sink.draws[0].pSource);
    EXPECT_EQ(0, sink.draws[0].iFirst);
    EXPECT_EQ(3, sink.draws[0].iEnd);
    EXPECT_EQ("PushTransformation()", sink.m_calls.front());
    EXPECT_EQ("PopTransformation()", sink.m_calls.back());

    // Another material or transformation starts a run.
    AddLists(buffer, 1, &other);
    // The material stays the same from here on, so the break between meshes 3 and 4 can come only
    // from the pushed transformation. The expected runs are 0 to 3, 3 to 4 and 4 to 6.
    buffer.PushTransformation();
    AddLists(buffer, 2, &other);
    DrawSink runs;
    buffer.RenderBufferTo(&runs, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(3u, runs.draws.size());
    EXPECT_EQ(3, runs.draws[1].iFirst);
    EXPECT_EQ(4, runs.draws[1].iEnd);
    EXPECT_EQ(6, runs.draws[2].iEnd);

    // A copy holds meshes of its own.
    K3DRenderVertexBuffer copy(buffer);
    EXPECT_EQ(6u, copy.GetMeshCount());
    EXPECT_TRUE(copy.IsKindOf(&K3DRenderBuffer::m_RuntimeClass));
}

TEST(RenderVertexBuffer, VariantSourcesHiddenMeshesAndInstances)
{
    K3DMaterial material;
    // Declared before the variants built over it, so it is destroyed after them.
    K3DRenderVertexBuffer buffer;
    AddLists(buffer, 3, &material);
    std::unique_ptr<K3DRenderVariantBuffer> variant(new K3DRenderVariantBuffer(&buffer));
    ASSERT_NE(nullptr, variant->GetVariant());
    EXPECT_TRUE(variant->IsKindOf(&K3DVertexBuffer::m_RuntimeClass));
    EXPECT_EQ(AsBuffer(*variant), variant->GetRenderVertexBuffer());
    // Undeformed meshes are drawn from the buffer itself.
    DrawSink plain;
    variant->RenderBufferTo(&plain, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, plain.draws.size());
    EXPECT_EQ(static_cast<K3DVertexBufferInterface *>(&buffer), plain.draws[0].pSource);

    // A hidden mesh where the run starts is skipped; one inside stays in it.
    variant->EnableToRenderMesh(0, 1, false);
    DrawSink skipped;
    variant->RenderBufferTo(&skipped, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, skipped.draws.size());
    EXPECT_EQ(1, skipped.draws[0].iFirst);
    EXPECT_EQ(3, skipped.draws[0].iEnd);
    // The first mesh must be visible again before the second is hidden; otherwise the run would
    // start later and the hidden mesh would not lie inside it.
    variant->EnableToRenderMesh(0, 1, true);
    variant->EnableToRenderMesh(1, 2, false);
    DrawSink inside;
    variant->RenderBufferTo(&inside, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, inside.draws.size());
    EXPECT_EQ(0, inside.draws[0].iFirst);
    EXPECT_EQ(3, inside.draws[0].iEnd);
    variant->EnableToRenderMesh(0, -1, true);

    // Bones on the second mesh make the variant the source of the run.
    std::unique_ptr<K3DRenderVariantBuffer> boned;
    {
        // One weight for each of the mesh's three vertices, and one pointer in ppWeights for the
        // single bone. Both arrays end with this block, before the variant draws, so nothing may
        // read the weights through these pointers later.
        const std::vector<float> w(3, 1.0f);
        const float *ppWeights[] = {w.data()};
        ASSERT_EQ(0, buffer.SetBoneWeightMap(1, 1, ppWeights));
        boned.reset(new K3DRenderVariantBuffer(&buffer));
    }
    DrawSink bones;
    boned->RenderBufferTo(&bones, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, bones.draws.size());
    // A single boned mesh changes the source for its neighbours too: meshes 0 and 2 have no bones,
    // yet the run is not split.
    EXPECT_EQ(AsBuffer(*boned), bones.draws[0].pSource);
    EXPECT_EQ(3, bones.draws[0].iEnd);

    // Multi-instancing with two instances: the variant for every run.
    K3DRenderVertexBuffer flat;
    // These meshes have no bones, so if the variant turns up as the source below, multi-instancing
    // is the reason.
    AddLists(flat, 2, &material);
    K3DRenderVariantBuffer instanced(&flat);
    EXPECT_EQ(0, instanced.EnableMultiInstancingMode(true));
    K4DFloatMatrix m(1, 1, 1, 1);
    const Color3D c(0xFFFFFFFF, 0);
    // The list gets plain pointers to variants that the unique_ptrs go on owning. It must not
    // delete them, since they are reset further down while this list still exists.
    instanced.AddInstanceVariant(variant.get(), &m, &c);
    instanced.AddInstanceVariant(boned.get(), &m, &c);
    EXPECT_EQ(2u, instanced.GetInstanceCount());
    DrawSink multi;
    instanced.RenderBufferTo(&multi, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, multi.draws.size());
    EXPECT_EQ(AsBuffer(instanced), multi.draws[0].pSource);

    // Deleting a variant buffer leaves its source and meshes alone.
    variant.reset();
    boned.reset();
    EXPECT_EQ(3u, buffer.GetMeshCount());
    EXPECT_EQ(4.0f, buffer.GetEntryAt(2)->pvVertex[1].x);
    // New reference variants come from the buffer itself.
    std::unique_ptr<K3DVertexVariantBuffer> reference(buffer.NewReferenceVariantBuffer());
    ASSERT_NE(nullptr, reference);
    EXPECT_TRUE(reference->IsKindOf(&K3DRenderVariantBuffer::m_RuntimeClass));
}

TEST(RenderVertexBuffer, InstancesAreCopiedWithinTheirCount)
{
    K3DRenderVertexBuffer buffer;
    K3DRenderVariantBuffer variant(&buffer);
    K4DFloatMatrix m(2, 2, 2, 1);
    const Color3D c(0x11223344, 5);
    // Entries are kept as given: the variant may be an instance of itself, and a null variant
    // still counts as an entry.
    variant.AddInstanceVariant(&variant, &m, &c);
    variant.AddInstanceVariant(nullptr, &m, &c);
    K3DVertexVariantBuffer *variants[3] = {};
    K4DFloatMatrix matrices[3];
    Color3D colors[3];
    // The last two arguments are the first instance and the count. Instances 1 and 2 are wanted
    // but only 0 and 1 exist, so the whole request is refused, not cut down to one.
    EXPECT_EQ(0u, variant.GetInstances(variants, matrices, colors, 1, 2));
    // In 32 bits 2 + 0xFFFFFFFF wraps to 1, which would pass a check that compares the sum with
    // the count of 2.
    EXPECT_EQ(0u, variant.GetInstances(variants, matrices, colors, 2, 0xFFFFFFFFu));
    EXPECT_EQ(nullptr, variants[0]);
    EXPECT_EQ(0u, colors[0].rgbMul);
    EXPECT_EQ(2u, variant.GetInstances(variants, matrices, colors, 0, 2));
    EXPECT_EQ(static_cast<K3DVertexVariantBuffer *>(&variant), variants[0]);
    EXPECT_EQ(2.0f, matrices[1].m[1][1]);
    EXPECT_EQ(0x11223344u, colors[1].rgbMul);
    EXPECT_EQ(0, variant.ClearAllInstance());
    EXPECT_EQ(0u, variant.GetInstanceCount());

    // A reader while another thread rebuilds the list never reads past it.
    std::atomic<bool> stop{false};
    std::atomic<int> nBad{0};
    // Failures are counted in an atomic and checked after the join. No ASSERT may stand between
    // here and the join: its early return would destroy a running std::thread, which ends the
    // program.
    std::thread reader([&] {
        K4DFloatMatrix out[4];
        while (!stop)
        {
            // Null arrays are skipped, so only matrices are copied. The list grows from 0 to 4
            // entries in each round, and a request for 4 must get either nothing or all four.
            const uint32_t n = variant.GetInstances(nullptr, out, nullptr, 0, 4);
            if (n != 0 && (n != 4 || out[3].m[0][0] != 2.0f))
                ++nBad;
        }
    });
    for (int round = 0; round < 100000; ++round)
    {
        variant.ClearAllInstance();
        for (int i = 0; i < 4; ++i)
            variant.AddInstanceVariant(nullptr, &m, &c);
    }
    // Has to come before the join, as the reader's loop ends only on this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(0, nBad.load());
}

TEST(RenderVertexBuffer, StartUpMakesItTheStoreOfEveryVertexBuffer)
{
    // Nothing is installed here first: the test relies on the hook record being filled before it
    // runs.
    const K3DDeviceHook *pHook = GetDeviceHook();
    ASSERT_NE(nullptr, pHook);
    ASSERT_NE(nullptr, pHook->m_pfnCreateRenderVertexBuffer);
    K3DVertexBuffer front;
    K3DVertexBufferInterface *pStore = front.GetRenderVertexBuffer();
    ASSERT_NE(nullptr, pStore);
    EXPECT_TRUE(pStore->IsKindOf(&K3DRenderVertexBuffer::m_RuntimeClass));

    // The front's forwards run over the real store.
    K3DMaterial material;
    std::vector<K3DFloatVector4> v(4, K3DFloatVector4(0, 0, 0, 1));
    v[1].x = 1, v[2].y = 1, v[3].z = 1;
    // Two triangles sharing the edge from 0 to 2; the six indices give the polygon count of 2
    // below.
    const uint32_t indices[] = {0, 1, 2, 0, 2, 3};
    EXPECT_EQ(0, front.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 6, 4, v.data(), nullptr, nullptr,
                                               nullptr, indices));
    EXPECT_EQ(1u, front.GetMeshCount());
    EXPECT_EQ(2u, front.CountOfTotalPolygons());
    K3DVertexBufferInterface::MeshInfo info{};
    EXPECT_EQ(0, front.GetMeshInfoAt(info, 0, 0, 0, 0));
    EXPECT_EQ(&material, info.pMaterial);
    EXPECT_EQ(0, front.EnableToRenderMesh(0, -1, false));
    EXPECT_FALSE(front.IsEnabledToRenderMesh(0));
    // Shown again, or the draw below would have no run to record.
    front.EnableToRenderMesh(0, -1, true);
    DrawSink sink;
    EXPECT_EQ(0, front.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr));
    ASSERT_EQ(1u, sink.draws.size());
    // The target sees the store and not the front, so code that compares sources must use the
    // store's address.
    EXPECT_EQ(pStore, sink.draws[0].pSource);
    std::unique_ptr<K3DVertexVariantBuffer> variant(front.NewReferenceVariantBuffer());
    EXPECT_NE(nullptr, variant);
    front.ClearBuffer();
    EXPECT_EQ(0u, front.GetMeshCount());

    // Installing again keeps the other entries of the record.
    K3DDeviceHook other = *pHook;
    // Empties the entry the installer must fill and puts a recognisable function in another, which
    // must still answer true afterwards.
    other.m_pfnCreateRenderVertexBuffer = nullptr;
    other.m_pfnIsMultiVariantDraw = []() { return true; };
    // The hook is shared by the whole process and now refers to a local record. The checks below
    // are EXPECTs, so a failed one still reaches the line that puts the old record back before
    // this one goes out of scope.
    const K3DDeviceHook *pSaved = SetDeviceHook(&other);
    k3dInstallRenderHooks();
    EXPECT_NE(nullptr, GetDeviceHook()->m_pfnCreateRenderVertexBuffer);
    EXPECT_TRUE(GetDeviceHook()->m_pfnIsMultiVariantDraw());
    SetDeviceHook(pSaved);
}

} // namespace
