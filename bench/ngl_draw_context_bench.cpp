// The 3D drawing context without SSE, in one run:
//  - preparing, projecting and lighting a mesh of 100,000 triangles (one
//    directional and one point light), against copying its vertices;
//  - a 640 x 480 scene of 10,000 small textured triangles drawn with the
//    z-buffer through DrawPrimitiveImmediate, with a profile of one more
//    pass (the share of the time stage by stage: geometry and draw set-up,
//    row walking, the shade kernel, the write kernel) and a checksum of the
//    picture and its depths, which a faster kernel must leave unchanged;
//    against the system's OpenGL drawing the same triangles off screen and
//    reading the picture back (bench/bench_opengl_scene.h); without OpenGL
//    that half reports why it was skipped;
//  - the opaque depth writer's fill rate against a plain C loop that tests
//    and writes the same span.
// The processor word is held to MMX without SSE, so the context takes its
// x87 slot set.  The best of several rounds is reported.
#include "bench/bench_opengl_scene.h"
#include "bench/bench_timing.h"
#include "bench/ngl_draw_bench_scenes.h"
#include "kernels/ngl_draw_context.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <x86intrin.h>

namespace {

constexpr int kRounds = 5;
constexpr int W = 640, H = 480;
constexpr uint32_t kX87Word = 0x02;

using namespace bench_scenes;

double MeshBench(NGL_DRAW_CONTEXT *c)
{
    const WaveGrid grid;
    c->SetLights(c, 0, 2, grid.lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 22, 1 << 22, 0);
    double ours = BestOf(kRounds, [&] {
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, grid.mesh.data());
        if (p != nullptr)
            c->ProjectPrimitive(c, heap, p);
    });
    std::vector<float> copy(grid.positions.size());
    const double reference = BestOf(kRounds, [&] {
        std::memcpy(copy.data(), grid.positions.data(), grid.positions.size() * 4);
        std::memcpy(copy.data(), grid.normals.data(), grid.normals.size() * 4);
    });
    nslStackHeapDestroy(heap);
    std::printf("%-44s %8.2f ms   %-24s %8.2f ms   ratio %.3f\n", "prepare, project, light 99,458 triangles",
                ours * 1e3, "copy of its arrays", reference * 1e3, reference / ours);
    return ours;
}

// Cycle counts of the profiled pass, by stage; the kernels are reached
// through wrappers that count around the kernels the draw set-up chose.
struct StageProfile
{
    uint64_t setUp, rows, shade, write;
    uint64_t shadedPixels;
    NGLDrawSpanKernel shadeKernel, writeKernel;
};
StageProfile g_profile;

void TimedShade(NGL_DRAW_SPAN_STATE *span)
{
    const uint64_t start = __rdtsc();
    g_profile.shadeKernel(span);
    g_profile.shade += __rdtsc() - start;
    g_profile.shadedPixels += uint64_t(span->spanEnd - span->spanLeftEven + 2);
}

void TimedWrite(NGL_DRAW_SPAN_STATE *span)
{
    const uint64_t start = __rdtsc();
    g_profile.writeKernel(span);
    g_profile.write += __rdtsc() - start;
}

double SceneBench(NGL_DRAW_CONTEXT *c, NGL_IMAGE_INFO *target, NGL_IMAGE_INFO *zBuffer, NGL_IMAGE_INFO *texture,
                  const TriangleScene &scene)
{
    const double seconds = BestOf(kRounds, [&] {
        ClearTarget(target, zBuffer);
        scene.Draw(c, texture);
    });
    std::printf("%-44s %8.2f ms   %.0f triangles per second\n", "640 x 480 scene, 10,000 textured triangles",
                seconds * 1e3, TriangleScene::kTriangles / seconds);

    // The profiled pass: the same draws with the chosen kernels wrapped.
    ClearTarget(target, zBuffer);
    g_profile = {};
    const double start = Now();
    const uint64_t startCycles = __rdtsc();
    for (int i = 0; i < TriangleScene::kTriangles; ++i)
    {
        const NGL_POLYGON_DESCRIPTION d = scene.Describe(i, texture);
        const uint64_t t0 = __rdtsc();
        const int32_t result = c->DrawPrimitiveImmediate(c, &d);
        const uint64_t t1 = __rdtsc();
        g_profile.setUp += t1 - t0;
        if (result != 0)
            continue;
        if (c->walk.shade != nullptr && c->walk.write != nullptr)
        {
            g_profile.shadeKernel = c->walk.shade;
            g_profile.writeKernel = c->walk.write;
            c->walk.shade = TimedShade;
            c->walk.write = TimedWrite;
        }
        c->DrawPreparedPrimitive(c);
        g_profile.rows += __rdtsc() - t1;
    }
    const double profiled = Now() - start;
    const double cycles = double(__rdtsc() - startCycles);
    const uint64_t walking = g_profile.rows - g_profile.shade - g_profile.write;
    auto share = [&](const char *name, uint64_t stage) {
        std::printf("  %-42s %8.2f ms   %5.1f %%\n", name, profiled * 1e3 * double(stage) / cycles,
                    100.0 * double(stage) / cycles);
    };
    std::printf("  profile of one pass (%.2f ms):\n", profiled * 1e3);
    share("prepare, project and draw set-up", g_profile.setUp);
    share("row walking", walking);
    share("shade kernel", g_profile.shade);
    share("write kernel", g_profile.write);
    const double shadeSeconds = profiled * double(g_profile.shade) / cycles;
    std::printf("  %-42s %8.2f Mpixel/s (%llu pixels)\n", "textured shade kernel",
                double(g_profile.shadedPixels) / shadeSeconds / 1e6, (unsigned long long)g_profile.shadedPixels);
    std::printf("  %-42s %08X\n", "checksum of picture and depths", Checksum(target, zBuffer));
    std::printf("  %-42s %8u\n", "pixels drawn", CountDrawn(target));
    return seconds;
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
    SetProcessorWord(kX87Word);
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    NGL_IMAGE_INFO *target = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *zBuffer = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *texture = nglCreateImageBuffer(1, kTextureSide, kTextureSide, 32, 0);
    if (c == nullptr || target == nullptr || zBuffer == nullptr || texture == nullptr ||
        c->AttachTarget(c, target, nullptr, zBuffer, nullptr) != 0)
    {
        std::printf("no drawing context\n");
        return 1;
    }
    FillTexture(texture);
    MeshBench(c);
    const TriangleScene scene(W, H);
    const double ours = SceneBench(c, target, zBuffer, texture, scene);
    const bench_opengl::GlSceneResult theirs = bench_opengl::DrawScene(scene, texture, c, W, H, kRounds);
    if (theirs.seconds < 0)
        std::printf("%-44s skipped: %s\n", "the same scene through OpenGL", theirs.why);
    else
    {
        std::printf("  %-42s %8u\n", "pixels drawn by OpenGL", theirs.drawn);
        std::printf("%-44s %8.2f ms   (LP_NUM_THREADS %s)   speed ratio %.3f\n",
                    "the same scene through OpenGL, read back", theirs.seconds * 1e3, bench_opengl::RendererThreads(),
                    theirs.seconds / ours);
    }
    FillBench();
    c->Release(c);
    nglReleaseImageBuffer(texture);
    nglReleaseImageBuffer(zBuffer);
    nglReleaseImageBuffer(target);
    return 0;
}
