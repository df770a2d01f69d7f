// Merging render-buffer meshes: MergePrimitives, the direct reading of
// render buffers behind vertex buffers (every indexed kind with its own
// index list), and MergeMeshes keeping what a vertex buffer draws.
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_vertex_buffer.h"

#include "../threed/support/recording_render_context.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;

namespace {

using Vertex = std::array<float, 3>;
using Primitive = std::vector<Vertex>;

// Collects the primitives drawn, each as its sorted vertices.
class PrimitiveSink : public RecordingRenderContext
{
public:
    // Grows across draw calls and is not cleared here, so each reading of a buffer needs a fresh
    // sink.
    std::vector<Primitive> primitives;
    // Expands one draw call into separate primitives, then hands the unchanged arguments to the
    // base class, whose return value becomes the result.
    int32_t AddIndexedPrimitiveList(K3DMaterial *a, uint32_t b, int32_t kind, uint32_t ni, uint32_t nv,
                                    const K3DFloatVector4 *p, const K3DFloatVector4 *n, const K2DFloatVector *t,
                                    const Color3D *c, const uint32_t *indices) override
    {
        // Any kind other than triangle or line is collected as single vertices.
        const uint32_t per = kind == primitiveTriangle ? 3 : kind == primitiveLine ? 2 : 1;
        // Without an index list the vertices are taken in sequence, so nv sets the length. Indexed
        // and unindexed meshes thus yield comparable primitives.
        const uint32_t count = indices != nullptr ? ni : nv;
        // An incomplete group at the end is dropped: with per 3 and count 7, i stops after 0 and
        // 3.
        for (uint32_t i = 0; i + per <= count; i += per)
        {
            Primitive prim;
            for (uint32_t k = 0; k < per; ++k)
            {
                const K3DFloatVector4 &v = p[indices != nullptr ? indices[i + k] : i + k];
                prim.push_back({v.x, v.y, v.z});
            }
            // Triangles 0,2,3 and 2,3,0 become equal here, so comparisons ignore the starting
            // vertex and also the winding.
            std::sort(prim.begin(), prim.end());
            primitives.push_back(prim);
        }
        return RecordingRenderContext::AddIndexedPrimitiveList(a, b, kind, ni, nv, p, n, t, c, indices);
    }
    // Sorts a copy, so the order of meshes does not matter. Duplicates stay in, so a primitive
    // lost or drawn twice still shows as a difference.
    std::vector<Primitive> Sorted() const
    {
        std::vector<Primitive> s = primitives;
        std::sort(s.begin(), s.end());
        return s;
    }
};

// Makes n distinct points, since x grows by one each time. Points(4, 10) gives (10,0,0), (11,1,0),
// (12,0,1) and (13,1,1). Different x0 values keep the meshes of a test apart.
std::vector<K3DFloatVector4> Points(uint32_t n, float x0)
{
    std::vector<K3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = K3DFloatVector4(x0 + (float)i, (float)(i % 2), (float)(i / 2), 1);
    return v;
}

// Reads what a vertex buffer draws through the render buffer behind it. The class-qualified call
// bypasses virtual dispatch, so an override in a derived class is not entered.
std::vector<Primitive> Drawn(K3DVertexBufferInterface *pBuffer)
{
    auto *pStore = KSystem::TypedCast<K3DRenderBuffer>(pBuffer->GetRenderVertexBuffer());
    EXPECT_NE(nullptr, pStore);
    PrimitiveSink sink;
    // The entries themselves, not the references a vertex buffer hands on.
    pStore->K3DRenderBuffer::RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr);
    return sink.Sorted();
}

TEST(RenderBufferMerge, MergePrimitives)
{
    K3DMaterial material;
    auto v = Points(4, 0);
    const uint32_t quad[] = {0, 1, 2, 0, 2, 3};
    K3DRenderBuffer single;
    ASSERT_EQ(0, single.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 6, 4, v.data(), nullptr, nullptr,
                                                nullptr, quad));
    const auto *pEntry = single.GetEntryAt(0);
    EXPECT_EQ(0, single.MergePrimitives());
    // A lone mesh has nothing to join: the call succeeds and the entry stays the same object.
    EXPECT_EQ(pEntry, single.GetEntryAt(0));

    K3DRenderBuffer buffer;
    for (int i = 0; i < 3; ++i)
    {
        auto w = Points(4, 10.0f * i);
        // The middle mesh is unindexed, three vertices forming one triangle, so the merge has to
        // combine indexed and unindexed input.
        ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, i == 1 ? 0 : 6, i == 1 ? 3 : 4,
                                                    w.data(), nullptr, nullptr, nullptr, i == 1 ? nullptr : quad));
    }
    // Must be recorded before the merge, which changes the buffer in place.
    PrimitiveSink before;
    buffer.RenderBufferTo(&before, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(0, buffer.MergePrimitives());
    ASSERT_EQ(1u, buffer.GetMeshCount());
    // 4 + 3 + 4 vertices: none are shared or dropped.
    EXPECT_EQ(11u, buffer.GetEntryAt(0)->nVertices);
    // 6 + 3 + 6: the unindexed triangle gains three indices of its own.
    EXPECT_EQ(15u, buffer.GetEntryAt(0)->nIndices);
    PrimitiveSink after;
    buffer.RenderBufferTo(&after, 0, 0, 0, -1, 0, nullptr, nullptr);
    // The meshes start at x 0, 10 and 20, so an index not shifted to its mesh's new vertex
    // position would give a different triangle.
    EXPECT_EQ(before.Sorted(), after.Sorted());

    // Bones, or two strips of one material, keep the meshes as they are.
    K3DRenderBuffer strips;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, strips.AddTriangleStrip(&material, 0, 2, v.data(), nullptr, nullptr, nullptr));
    // The result is 1 when the meshes cannot be joined. Strip triangles share vertices with their
    // neighbours, so plain concatenation would draw extra ones across the seam.
    EXPECT_EQ(1, strips.MergePrimitives());
    EXPECT_EQ(2u, strips.GetMeshCount());
    K3DRenderBuffer boned;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, boned.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 6, 4, v.data(), nullptr, nullptr,
                                                   nullptr, quad));
    // Four weights, one for each vertex of a quad. Without bones, such indexed triangle lists of
    // one material do merge, as above.
    const std::vector<float> w(4, 1.0f);
    const float *ppWeights[] = {w.data()};
    ASSERT_EQ(0, boned.SetBoneWeightMap(1, 1, ppWeights));
    EXPECT_EQ(1, boned.MergePrimitives());
    EXPECT_EQ(2u, boned.GetMeshCount());
}

TEST(RenderBufferMerge, RenderBuffersAreReadWithTheirOwnIndexLists)
{
    K3DMaterial material;
    // An indexed line list: its index list is not part of a mesh
    // description.
    K3DVertexBuffer front;
    auto v = Points(4, 0);
    // A closed loop of four segments, so eight indices over four vertices.
    const uint32_t lines[] = {0, 1, 1, 2, 2, 3, 3, 0};
    ASSERT_EQ(0, front.AddIndexedPrimitiveList(&material, 0, primitiveLine, 8, 4, v.data(), nullptr, nullptr, nullptr,
                                               lines));
    // A triangle list whose index count does not follow from its vertices.
    const uint32_t fan[] = {0, 1, 2, 0, 2, 3, 0, 3, 1};
    K3DRenderBuffer direct;
    ASSERT_EQ(0, direct.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 9, 4, v.data(), nullptr, nullptr,
                                                nullptr, fan));
    K3DVertexBufferData set;
    ASSERT_EQ(0, K3DVertexBufferData::AppendVertexBuffer(set, &front));
    // Stops the test on a wrong count, so the comparison below cannot read past the list.
    ASSERT_EQ(8u, set.GetIndexCount());
    EXPECT_TRUE(std::equal(lines, lines + 8, set.GetIndices()));
    K3DVertexBufferData triangles;
    ASSERT_EQ(0, K3DVertexBufferData::AppendVertexBuffer(triangles, &direct));
    ASSERT_EQ(9u, triangles.GetIndexCount());
    // The last index of fan. The set was empty before, so the indices arrive without an offset.
    EXPECT_EQ(1u, triangles.GetIndices()[8]);

    // Through the mesh descriptions alone the line list's topology cannot be
    // read: the walk ends with 1 instead of appending it unindexed.
    const auto pfnReader = K3DVertexBufferData::SetDirectReader(nullptr);
    K3DVertexBufferData described;
    // EXPECT rather than ASSERT matters here: a failing ASSERT would leave the test before the
    // reader is restored.
    EXPECT_EQ(1, K3DVertexBufferData::AppendVertexBuffer(described, &front));
    EXPECT_EQ(0u, described.GetIndexCount());
    K3DVertexBufferData::SetDirectReader(pfnReader);
}

TEST(RenderBufferMerge, MergeMeshesKeepsWhatIsDrawn)
{
    K3DMaterial material;
    K3DVertexBuffer front;
    const uint32_t quad[] = {0, 1, 2, 0, 2, 3};
    for (int i = 0; i < 3; ++i)
    {
        auto v = Points(4, 5.0f * i);
        ASSERT_EQ(0, front.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, i == 2 ? 0 : 6, i == 2 ? 3 : 4,
                                                   v.data(), nullptr, nullptr, nullptr, i == 2 ? nullptr : quad));
    }
    const auto before = Drawn(&front);
    // Two triangles from each quad and one from the unindexed mesh.
    ASSERT_EQ(5u, before.size());
    ASSERT_EQ(0, front.MergeMeshes());
    EXPECT_EQ(1u, front.GetMeshCount());
    EXPECT_EQ(before, Drawn(&front));

    K3DVertexBuffer lines;
    // An open run of three segments. Merging must not add a segment from the last point of one
    // mesh to the first of the next.
    const uint32_t segments[] = {0, 1, 1, 2, 2, 3};
    for (int i = 0; i < 2; ++i)
    {
        auto v = Points(4, 3.0f * i);
        ASSERT_EQ(0, lines.AddIndexedPrimitiveList(&material, 0, primitiveLine, 6, 4, v.data(), nullptr, nullptr,
                                                   nullptr, segments));
    }
    const auto linesBefore = Drawn(&lines);
    ASSERT_EQ(0, lines.MergeMeshes());
    EXPECT_EQ(1u, lines.GetMeshCount());
    EXPECT_EQ(linesBefore, Drawn(&lines));

    // Two strips stay two strips.
    K3DVertexBuffer strips;
    auto v = Points(4, 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, strips.AddTriangleStrip(&material, 0, 2, v.data(), nullptr, nullptr, nullptr));
    // The vertex buffer reports the same result as MergePrimitives does for strips, and both
    // meshes remain.
    EXPECT_EQ(1, strips.MergeMeshes());
    EXPECT_EQ(2u, strips.GetMeshCount());
}

} // namespace
