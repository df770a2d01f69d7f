// Per-pixel surface lighting in the 3D drawing context's SSE build against
// its Gouraud path, in one run: a lit mesh that fills a 640 x 480 target
// (two directional lights and a point light, highlights), drawn with
// surface flag 0x04 (lit per pixel) and without it (lit per vertex).  The
// best of several rounds is reported.
#include "bench/bench_timing.h"
#include "bench/ngl_draw_bench_scenes.h"
#include "base/qvx_library.h"
#include "kernels/ngl_draw_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int W = 640, H = 480;

using bench_scenes::Word;

// A 64 x 48 grid of vertices on a gentle wave at depth 10, covering the
// target, with normals from its slope.
struct WaveMesh
{
    static constexpr uint32_t kColumns = 64, kRows = 48;
    std::vector<float> positions, normals;
    std::vector<uint32_t> words;

    explicit WaveMesh(const N3D_SURFACE_ATTRIBUTE *surface)
    {
        for (uint32_t j = 0; j < kRows; ++j)
            for (uint32_t i = 0; i < kColumns; ++i)
            {
                const float x = -5.2f + 10.4f * float(i) / (kColumns - 1), y = -3.9f + 7.8f * float(j) / (kRows - 1);
                positions.insert(positions.end(), {x, y, 10 + 0.3f * std::sin(2 * x), 0});
                normals.insert(normals.end(), {0.6f * std::cos(2 * x), 0, -1, 0});
            }
        const uint32_t count = kColumns * kRows;
        words = {NGL_PRIMITIVE_MESH | NGL_PRIMITIVE_HAS_NORMALS, Word(surface), count, 0, Word(positions.data()),
                 Word(normals.data())};
        words.resize(words.size() + 2 * count, 0);
        bench_scenes::AppendGridTriangles(words, kColumns, kRows);
    }
};

double Draw(NGL_DRAW_CONTEXT *c, NGL_IMAGE_INFO *z, const WaveMesh &mesh)
{
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 20, 1 << 20, 0);
    const double seconds = BestOf(kRounds, [&] {
        const uint32_t far = NGL_Z_CLEAR_BITS;
        for (int32_t y = 0; y < H; ++y)
        {
            float *row = reinterpret_cast<float *>(z->rowTable[y]);
            for (int32_t x = 0; x < W; ++x)
                std::memcpy(&row[x], &far, 4);
        }
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, mesh.words.data());
        if (p != nullptr && c->ProjectPrimitive(c, heap, p) != nullptr && c->PrepareDrawPrimitive(c, p) == 0)
            c->DrawPreparedPrimitive(c);
    });
    nslStackHeapDestroy(heap);
    return seconds;
}

} // namespace

int main()
{
    qvxEnableProcessorType(0x1A | 0x1);
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    NGL_IMAGE_INFO *target = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *z = nglCreateImageBuffer(1, W, H, 32, 0);
    if (c == nullptr || target == nullptr || z == nullptr || c->AttachTarget(c, target, nullptr, z, nullptr) != 0)
    {
        std::printf("no drawing context\n");
        return 1;
    }
    NGL_LIGHT_ENTRY lights[3] = {};
    const float directions[2][3] = {{0.3f, -0.4f, 1.0f}, {-0.7f, 0.2f, 0.6f}};
    for (int i = 0; i < 2; ++i)
    {
        lights[i].type = NGL_LIGHT_DIRECTIONAL;
        lights[i].color[0] = lights[i].color[1] = lights[i].color[2] = uint8_t(120 - 40 * i);
        lights[i].value = 1.0f;
        std::memcpy(lights[i].vector, directions[i], sizeof directions[i]);
    }
    lights[2].type = NGL_LIGHT_POINT;
    lights[2].color[2] = 160;
    lights[2].value = 6.0f;
    lights[2].vector[2] = 5.0f;
    c->SetLights(c, 0, 3, lights);
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.colorPair[1] = 0x00C0A080;
    surface.ambient = 40;
    surface.diffuse = 256;
    surface.specular = 128;
    surface.sharpness = 64;
    const WaveMesh mesh(&surface);
    surface.flags = 0x01;
    const double gouraud = Draw(c, z, mesh);
    surface.flags = 0x01 | 0x04;
    const double perPixel = Draw(c, z, mesh);
    std::printf("%-44s %8.2f ms   %-22s %8.2f ms   cost ratio %.3f\n", "640 x 480 mesh lit per pixel", perPixel * 1e3,
                "lit per vertex (Gouraud)", gouraud * 1e3, perPixel / gouraud);
    c->Release(c);
    nglReleaseImageBuffer(z);
    nglReleaseImageBuffer(target);
    return 0;
}
