// The 3D drawing context without SSE, in one run:
//  - preparing, projecting and lighting a mesh of 100,000 triangles (one
//    directional and one point light), against copying its vertices;
//  - a 640 x 480 scene of 10,000 small textured triangles drawn with the
//    z-buffer through DrawPrimitiveImmediate;
//  - the opaque depth writer's fill rate against a plain C loop that tests
//    and writes the same span.
// The best of several rounds is reported.
#include "bench/bench_timing.h"
#include "bench/ngl_draw_bench_scenes.h"
#include "kernels/ngl_draw_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int W = 640, H = 480;

using namespace bench_scenes;

double MeshBench(NGL_DRAW_CONTEXT *c)
{
    const WaveGrid grid;
    const std::vector<uint32_t> &mesh = grid.mesh;
    const std::vector<float> &positions = grid.positions, &normals = grid.normals;
    c->SetLights(c, 0, 2, grid.lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 22, 1 << 22, 0);
    double ours = BestOf(kRounds, [&] {
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, mesh.data());
        if (p != nullptr)
            c->ProjectPrimitive(c, heap, p);
    });
    std::vector<float> copy(positions.size());
    const double reference = BestOf(kRounds, [&] {
        std::memcpy(copy.data(), positions.data(), positions.size() * 4);
        std::memcpy(copy.data(), normals.data(), normals.size() * 4);
    });
    nslStackHeapDestroy(heap);
    std::printf("%-44s %8.2f ms   %-24s %8.2f ms   ratio %.3f\n", "prepare, project, light 99,458 triangles",
                ours * 1e3, "copy of its arrays", reference * 1e3, reference / ours);
    return ours;
}

void SceneBench(NGL_DRAW_CONTEXT *c, NGL_IMAGE_INFO *target, NGL_IMAGE_INFO *zBuffer, NGL_IMAGE_INFO *texture)
{
    const TriangleScene scene(W, H);
    const int kTriangles = TriangleScene::kTriangles;
    const double seconds = BestOf(kRounds, [&] {
        ClearTarget(target, zBuffer);
        scene.Draw(c, texture);
    });
    std::printf("%-44s %8.2f ms   %.0f triangles per second\n", "640 x 480 scene, 10,000 textured triangles",
                seconds * 1e3, kTriangles / seconds);
}

void FillBench()
{
    static NGL_DRAW_SPAN_STATE span = {};
    std::vector<uint32_t> row(W + 16);
    std::vector<float> z(W + 16, 1e30f);
    std::vector<NGL_PIXEL_PAIR> pairs(W / 2 + 8);
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        pairs[i].colorA[0] = uint8_t(i);
        pairs[i].colorB[1] = uint8_t(i);
        pairs[i].depthA = pairs[i].depthB = float(i);
    }
    span.spanLeft = span.spanLeftEven = 0;
    span.spanRight = W - 1;
    span.spanEnd = W;
    span.targetRow = row.data();
    span.zRow = z.data();
    span.spanBuffer = pairs.data();
    span.clipLeft = 0;
    span.clipRight = W - 1;
    constexpr int kRows = 2000;
    const double ours = BestOf(kRounds, [&] {
        for (int r = 0; r < kRows; ++r)
        {
            std::fill(z.begin(), z.end(), 1e30f);
            WriteSpanDepthFpu(&span);
        }
    });
    const double reference = BestOf(kRounds, [&] {
        for (int r = 0; r < kRows; ++r)
        {
            std::fill(z.begin(), z.end(), 1e30f);
            for (int32_t x = 0; x < W; ++x)
            {
                const NGL_PIXEL_PAIR &pair = pairs[x >> 1];
                const float depth = (x & 1) ? pair.depthB : pair.depthA;
                if (depth <= z[x])
                {
                    uint32_t color;
                    std::memcpy(&color, (x & 1) ? pair.colorB : pair.colorA, 4);
                    row[x] = color;
                    z[x] = depth;
                }
            }
        }
    });
    const double pixels = double(W) * kRows;
    std::printf("%-44s %8.1f Mpixel/s   %-16s %8.1f Mpixel/s   speed ratio %.3f\n", "opaque depth writer",
                pixels / ours / 1e6, "plain C span loop", pixels / reference / 1e6, reference / ours);
}

} // namespace

int main()
{
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    NGL_IMAGE_INFO *target = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *zBuffer = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *texture = nglCreateImageBuffer(1, 32, 32, 32, 0);
    if (c == nullptr || target == nullptr || zBuffer == nullptr || texture == nullptr ||
        c->AttachTarget(c, target, nullptr, zBuffer, nullptr) != 0)
    {
        std::printf("no drawing context\n");
        return 1;
    }
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
            reinterpret_cast<uint32_t *>(texture->rowTable[y])[x] = uint32_t(x * 8 | (y * 8) << 8);
    MeshBench(c);
    SceneBench(c, target, zBuffer, texture);
    FillBench();
    c->Release(c);
    nglReleaseImageBuffer(texture);
    nglReleaseImageBuffer(zBuffer);
    nglReleaseImageBuffer(target);
    return 0;
}
