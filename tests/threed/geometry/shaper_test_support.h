// What the mesh shaper's shape tests share: a mesh as plain arrays, taken
// from the adder's triangle list or the builder's reserved primitive, the
// check that both paths deliver the same mesh, and an allocator that
// refuses every request while it is installed.
#pragma once

#include "base/nsl_heap.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "tests/threed/support/triangle_list_capture.h"
#include "threed/geometry/k3d_mesh_shaper.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace shaper_test {

using namespace KovaraGL;
using Shaper = K3DMeshShaper;
using Sink = threed_test::TriangleListCapture<threed_test::RecordingRenderSink>;
using Reserving = threed_test::RecordingVertexBuffer;

struct Mesh
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<Color3D> colours;
    std::vector<uint32_t> indices;

    K3DFloatVector P(uint32_t i) const { return K3DFloatVector(positions[i].x, positions[i].y, positions[i].z); }
    K3DFloatVector N(uint32_t i) const { return K3DFloatVector(normals[i].x, normals[i].y, normals[i].z); }
};

template <class T> bool SameBits(const std::vector<T> &a, const std::vector<T> &b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

inline bool SameMesh(const Mesh &a, const Mesh &b)
{
    return SameBits(a.positions, b.positions) && SameBits(a.normals, b.normals) && SameBits(a.uvs, b.uvs) &&
           SameBits(a.colours, b.colours) && SameBits(a.indices, b.indices);
}

inline Mesh FromList(const Sink::List &list)
{
    return Mesh{list.positions, list.normals, list.uvs, list.colours, list.indices};
}

inline Mesh FromPrimitive(const Reserving::Primitive &p)
{
    return Mesh{p.positions, p.normals, p.uvs, p.colours, p.indices};
}

// Runs the adder (add (shaper, sink)) and the builder (build (buffer)),
// each expected to answer 0 with one mesh, and checks that the two meshes
// agree bit for bit; the adder's mesh.
template <class Add, class Build> Mesh BothPaths(Add add, Build build)
{
    Shaper shaper;
    Sink sink;
    EXPECT_EQ(add(shaper, sink), 0);
    Reserving buffer;
    buffer.m_bReserve = true;
    EXPECT_EQ(build(buffer), 0);
    if (sink.m_lists.size() != 1 || buffer.m_primitives.size() != 1)
    {
        ADD_FAILURE() << "expected one mesh from each path";
        return Mesh{};
    }
    const Mesh mesh = FromList(sink.m_lists[0]);
    EXPECT_TRUE(SameMesh(mesh, FromPrimitive(buffer.m_primitives[0]))) << "adder and builder differ";
    EXPECT_EQ(buffer.m_primitives[0].pMaterial, nullptr);
    EXPECT_EQ(buffer.m_primitives[0].typePrimitive, 4);
    return mesh;
}

// Every raw allocation fails while one of these lives.
class RefusingAllocator
{
public:
    RefusingAllocator() : m_pfnMalloc(nsl_stub_malloc), m_pfnRealloc(nsl_stub_relloc)
    {
        nsl_stub_malloc = [](size_t) -> void * { return nullptr; };
        nsl_stub_relloc = [](void *, size_t) -> void * { return nullptr; };
    }
    ~RefusingAllocator()
    {
        nsl_stub_malloc = m_pfnMalloc;
        nsl_stub_relloc = m_pfnRealloc;
    }
    RefusingAllocator(const RefusingAllocator &) = delete;
    RefusingAllocator &operator=(const RefusingAllocator &) = delete;

private:
    void *(*m_pfnMalloc)(size_t);
    void *(*m_pfnRealloc)(void *, size_t);
};

inline K3DFloatVector4 P4(float x, float y, float z, float w = 0)
{
    K3DFloatVector4 v;
    v.x = x, v.y = y, v.z = z, v.w = w;
    return v;
}

} // namespace shaper_test
