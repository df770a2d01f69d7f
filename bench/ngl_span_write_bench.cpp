// The opaque depth writer of the 3D drawing context's SSE build against a
// plain C loop of the same depth test and stores, in the same run: 1080
// rows of 1920 pixels, span depths and stored depths random so that about
// half the pixels pass.  The best of several rounds is reported.
#include "bench/bench_timing.h"
#include "kernels/ngl_span_write_kernels.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080, kRounds = 5;

uint32_t Next(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// The reference: one colour and depth array per row, the same test.
void PlainRow(uint32_t *target, float *z, const uint32_t *colors, const float *depths, int count)
{
    for (int x = 0; x < count; ++x)
        if (depths[x] < z[x])
        {
            target[x] = colors[x];
            z[x] = depths[x];
        }
}

} // namespace

int main()
{
    std::vector<uint32_t> target(size_t(W) * H), colors(W);
    std::vector<float> z(size_t(W) * H), zStart(size_t(W) * H), depths(W);
    std::vector<NGL_PIXEL_PAIR> pairs(W / 2 + 4);
    uint32_t seed = 12345;
    for (float &d : zStart)
        d = float(Next(seed) >> 8) / float(1 << 24);
    for (int x = 0; x < W; ++x)
    {
        colors[x] = Next(seed);
        depths[x] = float(Next(seed) >> 8) / float(1 << 24);
        NGL_PIXEL_PAIR &p = pairs[x / 2];
        std::memcpy(x % 2 == 0 ? p.colorA : p.colorB, &colors[x], 4);
        (x % 2 == 0 ? p.depthA : p.depthB) = depths[x];
    }
    NGL_DRAW_SPAN_STATE span = {};
    span.spanLeft = span.spanLeftEven = 0;
    span.spanRight = W - 1;
    span.spanEnd = W + 2;
    span.clipLeft = 0;
    span.clipRight = W - 1;
    span.spanBuffer = pairs.data();

    const double ours = BestOf(kRounds, [&] {
        z = zStart;
        for (int y = 0; y < H; ++y)
        {
            span.targetRow = target.data() + size_t(y) * W;
            span.zRow = z.data() + size_t(y) * W;
            WriteSpanDepth(&span);
        }
    });
    const std::vector<uint32_t> oursTarget = target;
    const double plain = BestOf(kRounds, [&] {
        z = zStart;
        for (int y = 0; y < H; ++y)
            PlainRow(target.data() + size_t(y) * W, z.data() + size_t(y) * W, colors.data(), depths.data(), W);
    });
    std::printf("%-34s %8.2f ms   %-30s %8.2f ms   speed ratio %.3f%s\n", "WriteSpanDepth 1920x1080", ours * 1e3,
                "plain C span loop", plain * 1e3, plain / ours, oursTarget == target ? "" : "   (outputs differ)");
    return 0;
}
