// The 3D drawing context's SSE build against its x87 build, in one run:
//  - a 640 x 480 scene of 10,000 small textured triangles drawn with the
//    z-buffer through DrawPrimitiveImmediate, by each slot set;
//  - the same scene in the SSE build with the double-precision kernels
//    (render flag 0x100) against the single-precision ones;
//  - preparing, projecting and lighting a mesh of 99,458 triangles by
//    each slot set.
// Each part runs under the processor word of its set; the best of several
// rounds is reported.
#include "bench/bench_timing.h"
#include "bench/ngl_draw_bench_scenes.h"
#include "base/nsl_processor.h"
#include "kernels/ngl_draw_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int W = 640, H = 480;
constexpr uint32_t kX87Word = 0x02, kSseWord = 0x1A;

using namespace bench_scenes;

struct Target
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *z = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *texture = nglCreateImageBuffer(1, kTextureSide, kTextureSide, 32, 0);
    ~Target()
    {
        nglReleaseImageBuffer(texture);
        nglReleaseImageBuffer(z);
        nglReleaseImageBuffer(image);
    }
    bool Ready() const { return image != nullptr && z != nullptr && texture != nullptr; }
};

// A context of the set of the processor word, attached to the target.
NGL_DRAW_CONTEXT *MakeContext(uint32_t word, Target &target, uint32_t renderFlags)
{
    SetProcessorWord(word);
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    if (c == nullptr || c->AttachTarget(c, target.image, nullptr, target.z, nullptr) != 0)
        return nullptr;
    c->SetRenderFlags(c, renderFlags);
    return c;
}

double Scene(uint32_t word, uint32_t renderFlags, Target &target)
{
    const TriangleScene scene(W, H);
    NGL_DRAW_CONTEXT *c = MakeContext(word, target, renderFlags);
    if (c == nullptr)
        return -1;
    const double seconds = BestOf(kRounds, [&] {
        ClearTarget(target.image, target.z);
        scene.Draw(c, target.texture);
    });
    c->Release(c);
    return seconds;
}

double Mesh(uint32_t word, Target &target)
{
    const WaveGrid grid;
    NGL_DRAW_CONTEXT *c = MakeContext(word, target, 0);
    if (c == nullptr)
        return -1;
    c->SetLights(c, 0, 2, grid.lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 22, 1 << 22, 0);
    const double seconds = BestOf(kRounds, [&] {
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, grid.mesh.data());
        if (p != nullptr)
            c->ProjectPrimitive(c, heap, p);
    });
    nslStackHeapDestroy(heap);
    c->Release(c);
    return seconds;
}

} // namespace

int main()
{
    Target target;
    if (!target.Ready())
    {
        std::printf("no target\n");
        return 1;
    }
    FillTexture(target.texture);
    const uint32_t saved = nglGetProcessorType();
    const double x87 = Scene(kX87Word, 0, target), sse = Scene(kSseWord, 0, target);
    const double doubles = Scene(kSseWord, NGL_RENDER_DOUBLE_PRECISION, target);
    const double meshX87 = Mesh(kX87Word, target), meshSse = Mesh(kSseWord, target);
    SetProcessorWord(saved);
    std::printf("%-48s %8.2f ms   %-14s %8.2f ms   speed ratio %.3f\n", "scene of 10,000 textured triangles, SSE",
                sse * 1e3, "x87 set", x87 * 1e3, x87 / sse);
    std::printf("%-48s %8.2f ms   %-14s %8.2f ms   cost ratio %.3f\n", "the same scene, double-precision kernels",
                doubles * 1e3, "single", sse * 1e3, doubles / sse);
    std::printf("%-48s %8.2f ms   %-14s %8.2f ms   speed ratio %.3f\n", "prepare, project, light 99,458 triangles, SSE",
                meshSse * 1e3, "x87 set", meshX87 * 1e3, meshX87 / meshSse);
    return 0;
}
