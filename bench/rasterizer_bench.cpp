// The span rasteriser on 100,000 random triangles inside a 256 x 256 clip,
// in spans per second, against a brute-force loop that samples every pixel
// of each triangle's bounding box with the same rule (left <= x < right in
// each row) from its edge equations.  Both count the pixels they cover, so
// the run also shows they agree.  The best of several rounds is reported.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kTriangles = 100000, kSize = 256, kRounds = 3;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

// Pixels of the triangle by sampling its bounding box: inside when the
// row's crossing of the edges puts x in [left, right).
uint64_t BruteForce(const float *t)
{
    const double yMin = std::min({t[1], t[3], t[5]}), yMax = std::max({t[1], t[3], t[5]});
    const double xMin = std::min({t[0], t[2], t[4]}), xMax = std::max({t[0], t[2], t[4]});
    uint64_t count = 0;
    for (int y = std::max(0, int(std::ceil(yMin))); y < std::min(kSize, int(std::ceil(yMax))); ++y) {
        double left = 1e30, right = -1e30;
        for (int e = 0; e < 3; ++e) {
            const double x0 = t[2 * e], y0 = t[2 * e + 1];
            const double x1 = t[2 * ((e + 1) % 3)], y1 = t[2 * ((e + 1) % 3) + 1];
            if (y0 == y1 || y < std::min(y0, y1) || y > std::max(y0, y1))
                continue;
            const double x = x0 + (y - y0) * (x1 - x0) / (y1 - y0);
            left = std::min(left, x);
            right = std::max(right, x);
        }
        for (int x = std::max(0, int(std::floor(xMin))); x <= std::min(kSize - 1, int(std::ceil(xMax))); ++x)
            count += left <= x && x < right;
    }
    return count;
}

} // namespace

int main()
{
    std::vector<float> triangles(6 * kTriangles);
    uint32_t seed = 122;
    for (float &v : triangles) {
        seed = seed * 1664525u + 1013904223u;
        v = float(seed >> 8) / float(1u << 24) * (kSize + 40) - 20;
    }
    std::vector<uint32_t> storage(KGLSpanList::StorageBytes(kSize) / 4);
    KGLSpanList *pList = reinterpret_cast<KGLSpanList *>(storage.data());
    const KGLRect clip = {0, 0, kSize - 1, kSize - 1};

    uint64_t spans = 0, pixels = 0, reference = 0;
    const double ours = Best([&] {
        spans = pixels = 0;
        for (int i = 0; i < kTriangles; ++i) {
            if (kglRasterizePolygon(pList, clip, &triangles[6 * i], 3, nullptr)) {
                spans += uint64_t(pList->lastRow - pList->firstRow + 1);
                pixels += pList->countPixel;
            }
        }
    });
    const double brute = Best([&] {
        reference = 0;
        for (int i = 0; i < kTriangles; ++i)
            reference += BruteForce(&triangles[6 * i]);
    });
    std::printf("rasterise %d triangles      %8.2f ms (%.2f Mspans/s)   brute-force rule loop %8.2f ms   "
                "speed ratio %.3f\n",
                kTriangles, ours * 1e3, spans / ours / 1e6, brute * 1e3, brute / ours);
    std::printf("pixels covered: %llu rasterised, %llu sampled\n", (unsigned long long)pixels,
                (unsigned long long)reference);
    return 0;
}
