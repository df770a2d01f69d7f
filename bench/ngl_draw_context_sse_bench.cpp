// The 3D drawing context's SSE build against its x87 build, in one run:
//  - a 640 x 480 scene of 10,000 small textured triangles drawn with the
//    z-buffer through DrawPrimitiveImmediate, by each slot set, and the
//    same triangles drawn by the system's OpenGL off screen and read back
//    (bench/bench_opengl_scene.h), with the pixels each of them drew;
//  - the same scene in the SSE build with the double-precision kernels
//    (render flag 0x100) against the single-precision ones;
//  - preparing, projecting and lighting a mesh of 99,458 triangles by
//    each slot set.
// Each part runs under the processor word of its set; the best of several
// rounds is reported.
#include "bench/bench_opengl_scene.h"
#include "bench/bench_timing.h"
#include "bench/ngl_draw_bench_scenes.h"
#include "base/nsl_processor.h"
#include "kernels/ngl_draw_context.h"

#include <cstdio>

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

// The scene's best time (-1 without a context), with what the last round
// left on the target.
struct SceneRun
{
    double seconds = -1;
    uint32_t drawn = 0, checksum = 0;
};

SceneRun Scene(uint32_t word, uint32_t renderFlags, Target &target, const TriangleScene &scene)
{
    SceneRun run;
    NGL_DRAW_CONTEXT *c = MakeContext(word, target, renderFlags);
    if (c == nullptr)
        return run;
    run.seconds = BestOf(kRounds, [&] {
        ClearTarget(target.image, target.z);
        scene.Draw(c, target.texture);
    });
    run.drawn = CountDrawn(target.image);
    run.checksum = Checksum(target.image, target.z);
    c->Release(c);
    return run;
}

// OpenGL projects the scene as the SSE set's context does (both sets share
// the default viewport).
bench_opengl::GlSceneResult OpenGlScene(Target &target, const TriangleScene &scene)
{
    NGL_DRAW_CONTEXT *c = MakeContext(kSseWord, target, 0);
    if (c == nullptr)
    {
        bench_opengl::GlSceneResult none;
        none.why = "no drawing context";
        return none;
    }
    const bench_opengl::GlSceneResult result = bench_opengl::DrawScene(scene, target.texture, c, W, H, kRounds);
    c->Release(c);
    return result;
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
    const TriangleScene scene(W, H);
    const SceneRun x87 = Scene(kX87Word, 0, target, scene), sse = Scene(kSseWord, 0, target, scene);
    const SceneRun doubles = Scene(kSseWord, NGL_RENDER_DOUBLE_PRECISION, target, scene);
    const bench_opengl::GlSceneResult gl = OpenGlScene(target, scene);
    const double meshX87 = Mesh(kX87Word, target), meshSse = Mesh(kSseWord, target);
    SetProcessorWord(saved);
    std::printf("%-48s %8.2f ms   %-14s %8.2f ms   speed ratio %.3f\n", "scene of 10,000 textured triangles, SSE",
                sse.seconds * 1e3, "x87 set", x87.seconds * 1e3, x87.seconds / sse.seconds);
    if (gl.seconds < 0)
        std::printf("%-48s skipped: %s\n", "the same scene through OpenGL", gl.why);
    else
    {
        std::printf("%-48s %8.2f ms   (LP_NUM_THREADS %s)\n", "the same scene through OpenGL, read back",
                    gl.seconds * 1e3, bench_opengl::RendererThreads());
        std::printf("  %-46s speed ratio %.3f\n", "SSE set against OpenGL", gl.seconds / sse.seconds);
        std::printf("  %-46s speed ratio %.3f\n", "x87 set against OpenGL", gl.seconds / x87.seconds);
    }
    std::printf("  %-46s x87 %u, SSE %u, double %u, OpenGL %u\n", "pixels drawn", x87.drawn, sse.drawn,
                doubles.drawn, gl.drawn);
    std::printf("  %-46s x87 %08X, SSE %08X, double %08X\n", "checksums of picture and depths", x87.checksum,
                sse.checksum, doubles.checksum);
    std::printf("%-48s %8.2f ms   %-14s %8.2f ms   cost ratio %.3f\n", "the same scene, double-precision kernels",
                doubles.seconds * 1e3, "single", sse.seconds * 1e3, doubles.seconds / sse.seconds);
    std::printf("%-48s %8.2f ms   %-14s %8.2f ms   speed ratio %.3f\n", "prepare, project, light 99,458 triangles, SSE",
                meshSse * 1e3, "x87 set", meshX87 * 1e3, meshX87 / meshSse);
    return 0;
}
