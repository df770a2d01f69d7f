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
#include "base/nsl_processor.h"
#include "base/qvx_library.h"
#include "kernels/ngl_draw_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int W = 640, H = 480;
constexpr uint32_t kX87Word = 0x02, kSseWord = 0x1A;

uint32_t Word(const void *pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

uint32_t Next(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

void SetProcessorWord(uint32_t word)
{
    qvxEnableProcessorType(word | 0x1);
    if ((word & 0x1) == 0)
        qvxDisableProcessorType(0x1);
}

struct Target
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *z = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *texture = nglCreateImageBuffer(1, 32, 32, 32, 0);
    ~Target()
    {
        nglReleaseImageBuffer(texture);
        nglReleaseImageBuffer(z);
        nglReleaseImageBuffer(image);
    }
    bool Ready() const { return image != nullptr && z != nullptr && texture != nullptr; }
    void Clear()
    {
        const uint32_t far = NGL_Z_CLEAR_BITS;
        for (int32_t y = 0; y < H; ++y)
        {
            std::memset(image->rowTable[y], 0, size_t(W) * 4);
            float *row = reinterpret_cast<float *>(z->rowTable[y]);
            for (int32_t x = 0; x < W; ++x)
                std::memcpy(&row[x], &far, 4);
        }
    }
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
    constexpr int kTriangles = 10000;
    std::vector<float> vertices(kTriangles * 12), coords(kTriangles * 6);
    uint32_t seed = 7;
    for (int i = 0; i < kTriangles; ++i)
    {
        const float x = float(Next(seed) % (W - 40)) + 20, y = float(Next(seed) % (H - 40)) + 20;
        const float z = 100 + float(Next(seed) % 400);
        const float xy[6] = {x, y, x + 12, y + 2, x + 3, y + 12};
        for (int k = 0; k < 3; ++k)
        {
            float *v = &vertices[12 * size_t(i) + 4 * size_t(k)];
            v[0] = xy[2 * k];
            v[1] = xy[2 * k + 1];
            v[2] = z;
            v[3] = 0;
        }
        const float uv[6] = {0, 0, 31, 0, 0, 31};
        std::memcpy(&coords[6 * size_t(i)], uv, sizeof uv);
    }
    NGL_DRAW_CONTEXT *c = MakeContext(word, target, renderFlags);
    if (c == nullptr)
        return -1;
    const double seconds = BestOf(kRounds, [&] {
        target.Clear();
        for (int i = 0; i < kTriangles; ++i)
        {
            NGL_POLYGON_DESCRIPTION d = {};
            d.flags = NGL_IMMEDIATE_ABSOLUTE | NGL_IMMEDIATE_Z_BUFFER;
            d.colorPair[0] = 0xFFFFFF;
            d.texture = target.texture;
            d.polygon.vertexCount = 3;
            d.polygon.vertices = &vertices[12 * size_t(i)];
            d.polygon.texCoords = &coords[6 * size_t(i)];
            if (c->DrawPrimitiveImmediate(c, &d) == 0)
                c->DrawPreparedPrimitive(c);
        }
    });
    c->Release(c);
    return seconds;
}

double Mesh(uint32_t word, Target &target)
{
    constexpr uint32_t side = 224;
    constexpr uint32_t vertices = side * side;
    std::vector<float> positions(vertices * 4), normals(vertices * 4);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
        {
            float *p = &positions[4 * (y * side + x)];
            p[0] = float(x) - side / 2.0f;
            p[1] = float(y) - side / 2.0f;
            p[2] = 300 + 10 * std::sin(float(x) * 0.1f);
            float *n = &normals[4 * (y * side + x)];
            n[0] = std::cos(float(x) * 0.1f);
            n[2] = -1;
        }
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.flags = 0x01;
    surface.colorPair[0] = 0xFFFFFF;
    surface.colorPair[1] = 0x404040;
    surface.diffuse = 256;
    surface.specular = 64;
    surface.ambient = 32;
    std::vector<uint32_t> mesh = {NGL_PRIMITIVE_MESH | NGL_PRIMITIVE_HAS_NORMALS, Word(&surface), vertices, 0,
                                  Word(positions.data()), Word(normals.data())};
    mesh.resize(mesh.size() + 2 * vertices, 0);
    const uint32_t triangles = 2 * (side - 1) * (side - 1);
    mesh.push_back(8 + 16 * triangles);
    mesh.push_back(triangles);
    for (uint32_t y = 0; y + 1 < side; ++y)
        for (uint32_t x = 0; x + 1 < side; ++x)
        {
            const uint32_t a = y * side + x, b = a + 1, d = a + side, e = d + 1;
            mesh.insert(mesh.end(), {3, a, b, e, 3, a, e, d});
        }
    NGL_LIGHT_ENTRY lights[2] = {};
    lights[0].type = NGL_LIGHT_DIRECTIONAL;
    lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 200;
    lights[0].value = 1.0f;
    lights[0].vector[2] = 1;
    lights[1].type = NGL_LIGHT_POINT;
    lights[1].color[0] = 100;
    lights[1].value = 500.0f;
    lights[1].vector[2] = 100;
    NGL_DRAW_CONTEXT *c = MakeContext(word, target, 0);
    if (c == nullptr)
        return -1;
    c->SetLights(c, 0, 2, lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 22, 1 << 22, 0);
    const double seconds = BestOf(kRounds, [&] {
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, mesh.data());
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
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
            reinterpret_cast<uint32_t *>(target.texture->rowTable[y])[x] = uint32_t(x * 8 | (y * 8) << 8);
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
