#include "kernels/ngl_cloth_kernels.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"

#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace {

// The heap of every record and its triangles: made by the first caller
// (function-local statics are initialised once, under a guard).
NSLHEAP ClothHeap()
{
    static const NSLHEAP heap = nslHeapCreate(0, 0, NSL_HEAP_ZERO_FILL | NSL_HEAP_FAIL_SILENTLY, nullptr);
    return heap;
}

bool IsMesh(const N3D_MODEL_PRIMITIVE *p)
{
    return (p->flags & N3D_PRIMITIVE_MESH) != 0;
}

bool IsPolygon(const N3D_MODEL_PRIMITIVE *p)
{
    return (p->flags & ~N3D_PRIMITIVE_KIND_BITS) == 0;
}

// Walks the polygon list of a mesh within its face block: for each polygon
// whose vertex count word and indices lie inside the block, calls
// polygon(indices, n).  Returns the polygons reached.  A mesh without
// positions, with more than kNglClothMaxMeshVertices vertices or with a
// block too short for the list header has none.
template <typename Polygon> uint32_t WalkMeshPolygons(const N3D_MODEL_PRIMITIVE *p, Polygon polygon)
{
    const auto &m = p->mesh;
    if (m.positions == nullptr || m.faceBlock == nullptr || m.vertexCount > kNglClothMaxMeshVertices)
        return 0;
    const uint64_t listStart = uint64_t(m.entryCount) * 8;
    if (listStart + 8 > m.faceBlockBytes)
        return 0;
    // The list in words: it need not be word aligned inside the block.
    const uint8_t *list = m.faceBlock + listStart;
    const uint64_t words = (m.faceBlockBytes - listStart) / 4;
    auto word = [list](uint64_t i) {
        uint32_t w;
        std::memcpy(&w, list + i * 4, 4);
        return w;
    };
    const uint32_t polygons = word(1);
    uint64_t at = 2;
    uint32_t reached = 0;
    uint32_t indices[3];
    while (reached < polygons && at < words)
    {
        const uint32_t n = word(at);
        if (n > words - at - 1)
            break;
        ++reached;
        bool valid = n >= 3;
        for (uint32_t i = 0; i < n && valid; ++i)
        {
            const uint32_t index = word(at + 1 + i);
            valid = index < m.vertexCount;
            if (i < 3)
                indices[i] = index;
        }
        if (valid)
            polygon(indices);
        at += uint64_t(n) + 1;
    }
    return reached;
}

// Triangles the primitives can make at most: one per mesh polygon and per
// plain polygon, summed in 64 bits.
uint64_t CountStorage(const N3D_MODEL_PRIMITIVE *const *primitives, uint32_t count)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const N3D_MODEL_PRIMITIVE *p = primitives[i];
        if (p == nullptr)
            continue;
        if (IsMesh(p))
            total += WalkMeshPolygons(p, [](const uint32_t *) {});
        else if (IsPolygon(p))
            total += 1;
    }
    return total;
}

// Calls corners(a, b, c, reference) for every triangle the primitives give,
// in order; reference is null when the primitive has no normals.
template <typename Corners>
void WalkTriangles(const N3D_MODEL_PRIMITIVE *const *primitives, uint32_t count, Corners corners)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const N3D_MODEL_PRIMITIVE *p = primitives[i];
        if (p == nullptr)
            continue;
        if (IsMesh(p))
        {
            const float *positions = p->mesh.positions;
            const float *normals = p->mesh.normals;
            WalkMeshPolygons(p, [&](const uint32_t *v) {
                corners(positions + 4 * v[0], positions + 4 * v[1], positions + 4 * v[2],
                        normals != nullptr ? normals + 4 * v[0] : nullptr);
            });
        }
        else if (IsPolygon(p) && p->polygon.vertexCount >= 3 && p->polygon.vertices != nullptr)
        {
            const N3D_POLYGON_VERTEX *v = p->polygon.vertices;
            if (v[0].position == nullptr || v[1].position == nullptr || v[2].position == nullptr)
                continue;
            const float *reference = (p->flags & N3D_PRIMITIVE_VERTEX_NORMALS) != 0 ? v[0].normal : nullptr;
            corners(v[0].position, v[1].position, v[2].position, reference);
        }
    }
}

void FreeStorage(NGL_CLOTH_KERNELS *k)
{
    if (k->triangleBlock != nullptr)
        nslHeapFree(ClothHeap(), k->triangleBlock, 0);
    k->triangleBlock = nullptr;
    k->triangles = nullptr;
}

int32_t Release(NGL_CLOTH_KERNELS *k)
{
    if (k == nullptr)
        return 1;
    FreeStorage(k);
    nslHeapFree(ClothHeap(), k, 0);
    return 0;
}

} // namespace

// The x87 set: scalar code for the x87 unit alone.
#pragma GCC push_options
#pragma GCC target("fpmath=387,no-sse")
namespace x87 {
namespace {
#define NGL_CLOTH_SSE 0
#include "kernels/ngl_cloth_kernels_set.inl"
#undef NGL_CLOTH_SSE
} // namespace
} // namespace x87
#pragma GCC pop_options

namespace sse {
namespace {
#define NGL_CLOTH_SSE 1
#include "kernels/ngl_cloth_kernels_set.inl"
#undef NGL_CLOTH_SSE
} // namespace
} // namespace sse

NGL_CLOTH_KERNELS *nglCreateClothKernels()
{
    const NSLHEAP heap = ClothHeap();
    if (heap == nullptr)
        return nullptr;
    auto *k = static_cast<NGL_CLOTH_KERNELS *>(
        nslHeapAllocate(heap, sizeof(NGL_CLOTH_KERNELS), NSL_HEAP_ZERO_FILL | NSL_HEAP_FAIL_SILENTLY));
    if (k == nullptr)
        return nullptr;
    k->Release = Release;
    if ((nglGetProcessorType() & 0x08) != 0)
    {
        k->BuildMesh = sse::BuildMesh;
        k->IsInside = sse::IsInside;
        k->FindContact = sse::FindContact;
        k->FindSegmentContact = sse::FindSegmentContact;
    }
    else
    {
        k->BuildMesh = x87::BuildMesh;
        k->IsInside = x87::IsInside;
        k->FindContact = x87::FindContact;
        k->FindSegmentContact = x87::FindSegmentContact;
    }
    return k;
}

NSLHEAP nglGetClothKernelsHeap()
{
    return ClothHeap();
}
