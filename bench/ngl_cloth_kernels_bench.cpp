// Cloth collision queries against references in the same run: FindContact
// on a closed mesh of 5,000 triangles (a sphere of latitude bands) for
// points around its surface, the SSE set against the x87 set and against a
// plain loop that tests every triangle (plane distance, then a barycentric
// inside test).  The best of several rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_cloth_kernels.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kRounds = 3, kQueries = 20000;

// The primitive holds raw pointers into the two vectors, so they must not grow after MakeSphere,
// and a copied Sphere would still point at the original's data.
struct Sphere
{
    // Four floats per vertex, x, y, z and a zero, which is why the vertex count is the size
    // divided by 4.
    std::vector<float> positions;
    std::vector<uint8_t> block;
    N3D_MODEL_PRIMITIVE primitive{};
};

// 50 bands of 50 quads, two triangles each, wound outward: 5,000 triangles.
void MakeSphere(Sphere &s)
{
    // 51 rings of 50 vertices make 2,550. The vertices of each end ring coincide at a pole, so one
    // triangle of every quad in the first and last band has practically no area.
    const int bands = 50, segments = 50;
    for (int i = 0; i <= bands; ++i)
        for (int j = 0; j < segments; ++j)
        {
            const double theta = M_PI * i / bands, phi = 2 * M_PI * j / segments;
            s.positions.insert(s.positions.end(), {float(std::sin(theta) * std::cos(phi)),
                                                   float(std::sin(theta) * std::sin(phi)), float(std::cos(theta)), 0});
        }
    // Two header words come first, and the second counts the triangles. Each triangle then takes
    // four words, its vertex count 3 and three indices, so the finished list has 20,002 words.
    std::vector<uint32_t> list = {0, 0};
    for (int i = 0; i < bands; ++i)
        for (int j = 0; j < segments; ++j)
        {
            // The modulo closes the ring: for i = 0, j = 49 the corners are a = 49, b = 0, c = 99,
            // d = 50.
            const uint32_t a = uint32_t(i * segments + j), b = uint32_t(i * segments + (j + 1) % segments),
                           c = a + segments, d = b + segments;
            // With c below a and b further round in phi, the cross product of a-c and a-b points
            // away from the centre.
            list.insert(list.end(), {3, a, c, b, 3, b, c, d});
            list[1] += 2;
        }
    s.block.resize(list.size() * 4);
    std::memcpy(s.block.data(), list.data(), s.block.size());
    s.primitive.flags = N3D_PRIMITIVE_MESH;
    s.primitive.mesh.vertexCount = uint32_t(s.positions.size() / 4);
    // The pointers are taken only now that both vectors are complete, since growth could move
    // their storage.
    s.primitive.mesh.positions = s.positions.data();
    s.primitive.mesh.faceBlock = s.block.data();
    s.primitive.mesh.faceBlockBytes = uint32_t(s.block.size());
}

std::vector<float> Points()
{
    std::vector<float> p;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so the result is at least 0 and
        // stays below 1.
        return float(seed >> 8) / float(1u << 24);
    };
    for (int i = 0; i < kQueries; ++i)
    {
        // Radii run from 0.9 to 1.1 and the query radius is 0.05, so roughly half of the points
        // should lie close enough to the surface to hit.
        const float theta = float(M_PI) * next(), phi = 2 * float(M_PI) * next(), r = 0.9f + 0.2f * next();
        p.insert(p.end(), {r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
                           r * std::cos(theta)});
    }
    return p;
}

int Queries(NGL_CLOTH_KERNELS *k, const std::vector<float> &points)
{
    int hits = 0;
    for (int i = 0; i < kQueries; ++i)
    {
        // Cleared before each query, so a hit cannot carry over from the previous point. The
        // contact point and normal are received but not used.
        int32_t hit = 0;
        float cp[3], cn[3];
        k->FindContact(k, &points[3 * size_t(i)], 0.05f, &hit, cp, cn, nullptr);
        hits += hit != 0;
    }
    return hits;
}

// The plain reference: every triangle, nearest plane within the radius whose
// foot lies inside (barycentric test, no widening).
int PlainQueries(const NGL_CLOTH_KERNELS *k, const std::vector<float> &points)
{
    // Reads the triangles BuildMesh stored in the record, so it tests the same mesh as the
    // kernels.
    int hits = 0;
    for (int i = 0; i < kQueries; ++i)
    {
        const float *p = &points[3 * size_t(i)];
        float best = 0.05f;
        bool hit = false;
        for (int32_t t = 0; t < k->triangleCount; ++t)
        {
            const NGL_CLOTH_TRIANGLE &tri = k->triangles[t];
            const float *n = tri.normal;
            const float s = (p[0] - tri.p0[0]) * n[0] + (p[1] - tri.p0[1]) * n[1] + (p[2] - tri.p0[2]) * n[2];
            // best shrinks with each accepted triangle, so later ones must be nearer. The negated
            // form also skips a NaN distance, which a plain >= test would let through.
            if (!(std::fabs(s) < best))
                continue;
            const float q[3] = {p[0] - n[0] * s, p[1] - n[1] * s, p[2] - n[2] * s};
            float e1[3], e2[3], w[3];
            for (int c = 0; c < 3; ++c)
            {
                e1[c] = tri.p1[c] - tri.p0[c];
                e2[c] = tri.p2[c] - tri.p0[c];
                w[c] = q[c] - tri.p0[c];
            }
            const float d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
            const float d12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
            const float d22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
            const float dw1 = w[0] * e1[0] + w[1] * e1[1] + w[2] * e1[2];
            const float dw2 = w[0] * e2[0] + w[1] * e2[1] + w[2] * e2[2];
            // Solves w = u*e1 + v*e2 by dot products. For e1 = (1,0,0), e2 = (0,1,0) and w =
            // (0.25,0.5,0), den is 1, u is 0.25 and v is 0.5; the sum 0.75 is inside. Without area
            // den is 0, and the resulting NaN fails the test below.
            const float den = d11 * d22 - d12 * d12;
            const float u = (d22 * dw1 - d12 * dw2) / den, v = (d11 * dw2 - d12 * dw1) / den;
            if (u >= 0 && v >= 0 && u + v <= 1)
            {
                best = std::fabs(s);
                hit = true;
            }
        }
        hits += hit;
    }
    return hits;
}

} // namespace

int main()
{
    Sphere sphere;
    MakeSphere(sphere);
    const std::vector<float> points = Points();
    const N3D_MODEL_PRIMITIVE *list[1] = {&sphere.primitive};
    const uint32_t saved = nglGetProcessorType();
    // The kernel set is chosen from the processor word at creation, so each record is created
    // under its own word and the saved one is restored before the meshes are built.
    nglSetProcessorType(saved | NSL_PROCESSOR_SSE);
    NGL_CLOTH_KERNELS *sse = nglCreateClothKernels();
    nglSetProcessorType(saved & ~uint32_t(NSL_PROCESSOR_SSE | NSL_PROCESSOR_SSE2));
    NGL_CLOTH_KERNELS *x87 = nglCreateClothKernels();
    nglSetProcessorType(saved);
    // The null checks come first, so BuildMesh is reached only when both records exist; it returns
    // 0 on success.
    if (sse == nullptr || x87 == nullptr || sse->BuildMesh(sse, list, 1) != 0 || x87->BuildMesh(x87, list, 1) != 0)
    {
        std::printf("cloth kernels: no records\n");
        return 1;
    }
    int hitsSse = 0, hitsX87 = 0, hitsPlain = 0;
    const double tSse = BestOf(kRounds, [&] { hitsSse = Queries(sse, points); });
    const double tX87 = BestOf(kRounds, [&] { hitsX87 = Queries(x87, points); });
    // The plain loop borrows the SSE record for its triangle list only and calls none of its
    // kernels.
    const double tPlain = BestOf(kRounds, [&] { hitsPlain = PlainQueries(sse, points); });
    std::printf("FindContact, %d triangles, %d queries (hits: SSE %d, x87 %d, plain %d)\n", sse->triangleCount,
                kQueries, hitsSse, hitsX87, hitsPlain);
    std::printf("SSE set   %8.2f ms   %8.0f queries/s\n", tSse * 1e3, kQueries / tSse);
    // Both ratios divide the other time by the SSE time, so above 1 means the SSE set is faster.
    std::printf("x87 set   %8.2f ms   %8.0f queries/s   speed ratio SSE/x87 %.3f\n", tX87 * 1e3, kQueries / tX87,
                tX87 / tSse);
    std::printf("plain     %8.2f ms   %8.0f queries/s   speed ratio SSE/plain %.3f\n", tPlain * 1e3,
                kQueries / tPlain, tPlain / tSse);
    sse->Release(sse);
    x87->Release(x87);
    return 0;
}
