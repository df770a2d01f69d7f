// Ray-traced frames: rays per second over a 320 x 240 frame of a scene of
// 10,000 triangles (a lit sphere of latitude bands before a plane), one
// thread against four threads rendering the same frame with copies of the
// context that share one claim table.  The best of several rounds is
// reported.
#include "base/nsl_processor.h"
#include "base/nsl_stack_heap.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_ray_trace.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int W = 320, H = 240, kRounds = 3, kThreads = 4;

// A prepared mesh record over owned arrays.
struct Mesh
{
    // Four floats per vertex, the fourth written as 0, so a vertex number is the float count
    // divided by 4.
    std::vector<float> vertices;
    // Four words per triangle: the corner count 3, then three vertex numbers. Finish puts a
    // two-word header in front.
    std::vector<uint32_t> indices;
    std::vector<NGL_COLOR_PAIR> colors;
    // Points into the vectors above, so the mesh must stay in place and unchanged after Finish.
    NGL_PREPARED_PRIMITIVE record{};

    // Corners are not shared: each call appends three new vertices, so the second triangle adds
    // the words 3, 3, 4, 5.
    void Add(const float *a, const float *b, const float *c)
    {
        indices.push_back(3);
        for (const float *p : {a, b, c})
        {
            // Taken before the insert, while the size still gives the number of the vertex about
            // to be appended.
            indices.push_back(uint32_t(vertices.size() / 4));
            vertices.insert(vertices.end(), {p[0], p[1], p[2], 0});
        }
    }
    void Finish(const N3D_SURFACE_ATTRIBUTE *surface, uint32_t color)
    {
        // Counted before the header goes in, while the block holds nothing but four-word
        // triangles.
        const uint32_t count = uint32_t(indices.size() / 4);
        // Header: the block's size in bytes (8 for these two words, 16 per triangle), then the
        // triangle count. The plane's two triangles give {40, 2}.
        indices.insert(indices.begin(), {8 + 16 * count, count});
        colors.assign(vertices.size() / 4, NGL_COLOR_PAIR{0, color});
        // Starts inverted, so the first vertex sets both bounds.
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (size_t i = 0; i < vertices.size(); i += 4)
            for (int k = 0; k < 3; ++k)
            {
                lo[k] = std::min(lo[k], vertices[i + k]);
                hi[k] = std::max(hi[k], vertices[i + k]);
            }
        record.type = NGL_PRIMITIVE_MESH;
        record.surface = surface;
        record.vertexCount = uint32_t(vertices.size() / 4);
        // The pointers are taken only now because the inserts above may have moved the arrays.
        record.vertices = vertices.data();
        record.colorPairs = colors.data();
        record.mesh.indexBlock = indices.data();
        float d2 = 0;
        for (int k = 0; k < 3; ++k)
        {
            record.centroid[k] = (lo[k] + hi[k]) * 0.5f;
            d2 += (hi[k] - lo[k]) * (hi[k] - lo[k]);
        }
        // Half the diagonal of the bounding box, which reaches every vertex from the box centre.
        // The sphere's 4 x 4 x 4 box gives about 3.46, more than its true radius of 2.
        record.mesh.radius = std::sqrt(d2) * 0.5f;
    }
};

// 50 bands of 100 segments: 10,000 triangles around (0, 0, 6), radius 2.
void MakeSphere(Mesh &m)
{
    // The lambda below repeats 50 and 100 as literals; change them together.
    const int bands = 50, segments = 100;
    auto at = [](int i, int j, float *p) {
        const double theta = M_PI * i / 50, phi = 2 * M_PI * j / 100;
        p[0] = float(2 * std::sin(theta) * std::cos(phi));
        p[1] = float(2 * std::cos(theta));
        p[2] = float(6 + 2 * std::sin(theta) * std::sin(phi));
    };
    for (int i = 0; i < bands; ++i)
        for (int j = 0; j < segments; ++j)
        {
            float a[3], b[3], c[3], d[3];
            at(i, j, a);
            at(i, j + 1, b);
            at(i + 1, j, c);
            at(i + 1, j + 1, d);
            // Both halves of the quad share the edge b-c and wind the same way. At the poles one
            // half collapses to practically no area but still counts towards the 10,000.
            m.Add(a, c, b);
            m.Add(b, c, d);
        }
}

// Needs at least one context; the first one's claim table serves them all. Starting and joining
// the threads is part of the measured time, for a single context too.
double RenderFrame(std::vector<NGL_DRAW_CONTEXT *> &contexts)
{
    NGL_DRAW_CONTEXT *source = contexts[0];
    return BestOf(kRounds, [&] {
        // Begun anew each round, before any thread exists that could claim from it.
        source->BeginRowClaims(source, nullptr);
        std::vector<std::thread> threads;
        for (NGL_DRAW_CONTEXT *c : contexts)
            threads.emplace_back([c, source] {
                // An exception leaving a thread's function would end the whole program.
                try
                {
                    c->RenderRayTraced(c, source);
                }
                catch (...)
                {
                    // A failed frame shows as an unfinished status below.
                }
            });
        for (auto &t : threads)
            t.join();
    });
}

} // namespace

int main()
{
    const uint32_t saved = nglGetProcessorType();
    nglSetProcessorType(saved | NSL_PROCESSOR_SSE);
    std::vector<uint32_t> pixels(size_t(W) * H);
    NGL_IMAGE_INFO view = {};
    view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    view.format = NGL_FORMAT_RGB;
    // The view borrows the vector's memory, so the vector must outlive the rendering.
    view.pixels = reinterpret_cast<uint8_t *>(pixels.data());
    view.width = W;
    view.height = H;
    view.bitsPerPixel = 32;
    view.bytesPerLine = W * 4;

    N3D_SURFACE_ATTRIBUTE lit{};
    lit.flags = 0x01 | N3D_SURFACE_SHADOWS;
    lit.diffuse = 256;
    Mesh sphere, plane;
    MakeSphere(sphere);
    const float p0[3] = {-20, -20, 12}, p1[3] = {20, -20, 12}, p2[3] = {20, 20, 12}, p3[3] = {-20, 20, 12};
    plane.Add(p0, p1, p2);
    plane.Add(p0, p2, p3);
    sphere.Finish(&lit, 0x00C08040u);
    plane.Finish(&lit, 0x00FFFFFFu);
    NGL_PREPARED_PRIMITIVE *casters[1] = {&sphere.record};
    NGL_PREPARED_PRIMITIVE *reflectors[2] = {&sphere.record, &plane.record};
    NGL_LIGHT_ENTRY light = {};
    light.type = NGL_LIGHT_DIRECTIONAL;
    light.color[0] = light.color[1] = light.color[2] = 255;
    light.value = 1.0f;
    light.vector[0] = 0.5f;
    light.vector[1] = 0.3f;
    light.vector[2] = 0.81f;
    const NGL_RAY_CAST_PARAMETERS parameters = {0x01, 100.0f, 100.0f, 1, 0, 0};

    NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
    std::vector<NGL_DRAW_CONTEXT *> all;
    for (int i = 0; i < kThreads; ++i)
    {
        NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
        if (c == nullptr)
            return 1;
        // Only the first context is attached to the view; the others copy their state from it, so
        // it has to be set up first.
        if (i == 0)
            c->AttachTarget(c, &view, nullptr, nullptr, nullptr);
        else
            c->CopyStateFrom(c, all[0], nullptr);
        c->SetLights(c, 0, 1, &light);
        c->SetRayCastParameters(c, &parameters);
        if (c->SetRayTracingGeometry(c, heap, casters, 1, reflectors, 2, nullptr, 0) != 0)
        {
            std::printf("ray trace bench: no scene\n");
            return 1;
        }
        all.push_back(c);
    }
    std::vector<NGL_DRAW_CONTEXT *> one = {all[0]};
    const double tOne = RenderFrame(one);
    const double tMany = RenderFrame(all);
    // Read after the four-thread run, so the sum covers that run's last round; a full frame is 320
    // x 240 = 76,800.
    uint32_t done = 0;
    for (NGL_DRAW_CONTEXT *c : all)
    {
        uint32_t status = 0;
        c->GetRenderStatus(c, &status);
        done += status;
    }
    // Word 1 of the index block is the sphere's triangle count from Finish; the 2 adds the
    // plane's.
    std::printf("RenderRayTraced, %d x %d, %u triangles (%u pixels in the last frame)\n", W, H,
                sphere.record.mesh.indexBlock[1] + 2, done);
    // Counts one ray per pixel, whatever further rays a pixel needs: 76,800 in 50 ms would print
    // as 1,536,000 rays/s.
    std::printf("1 thread   %8.2f ms   %10.0f rays/s\n", tOne * 1e3, W * H / tOne);
    std::printf("%d threads  %8.2f ms   %10.0f rays/s   speed ratio %.3f\n", kThreads, tMany * 1e3, W * H / tMany,
                tOne / tMany);
    for (NGL_DRAW_CONTEXT *c : all)
        c->Release(c);
    // The contexts were given this heap for their geometry, so it goes after them.
    nslStackHeapDestroy(heap);
    nglSetProcessorType(saved);
    return 0;
}
