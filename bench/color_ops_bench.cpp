// The packed-colour operations against plain per-channel loops of the same
// formulas, in the same run: the premultiplied blend and the saturated add
// over 4096 x 4096 pixel pairs, in megapixels per second.  The best of three
// rounds is reported; a ratio above 1 means the engine's two-lane form is
// faster (the aim is 2 or more).
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_operation.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr uint32_t kPixels = 4096u * 4096u;

uint32_t PlainBlend(uint32_t d, uint32_t s)
{
    const uint32_t k = 256 - (s >> 24);
    uint32_t out = (255 - (((255 - (d >> 24)) * k) >> 8)) << 24;
    for (int c = 0; c < 24; c += 8)
        out |= std::min(255u, ((((d >> c) & 0xFF) * k) >> 8) + ((s >> c) & 0xFF)) << c;
    return out;
}

uint32_t PlainAdd(uint32_t a, uint32_t b)
{
    uint32_t out = 0;
    for (int c = 0; c < 32; c += 8)
        out |= std::min(255u, ((a >> c) & 0xFF) + ((b >> c) & 0xFF)) << c;
    return out;
}

template <class Op>
double Run(const std::vector<uint32_t> &d, const std::vector<uint32_t> &s, std::vector<uint32_t> &out, Op op)
{
    return BestOf(3, [&] {
        for (uint32_t i = 0; i < kPixels; ++i)
            out[i] = op(d[i], s[i]);
    });
}

void Report(const char *name, double ours, double plain)
{
    std::printf("%-28s %8.1f Mpixel/s   plain loop %8.1f Mpixel/s   speed ratio %.3f\n", name, kPixels / ours / 1e6,
                kPixels / plain / 1e6, plain / ours);
}

} // namespace

int main()
{
    std::vector<uint32_t> d(kPixels), s(kPixels), out(kPixels), check(kPixels);
    uint32_t seed = 0xC0105;
    for (uint32_t i = 0; i < kPixels; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        d[i] = seed;
        seed = seed * 1664525u + 1013904223u;
        s[i] = seed;
    }
    const double blend = Run(d, s, out, KovaraGL::kglBlendPremultipliedColor);
    const double plainBlend = Run(d, s, check, PlainBlend);
    if (out != check)
        std::printf("blend: the results differ from the plain loop's\n");
    Report("kglBlendPremultipliedColor", blend, plainBlend);
    const double add = Run(d, s, out, KovaraGL::kglAddColorSaturated);
    const double plainAdd = Run(d, s, check, PlainAdd);
    if (out != check)
        std::printf("saturated add: the results differ from the plain loop's\n");
    Report("kglAddColorSaturated", add, plainAdd);
    return out == check ? 0 : 1;
}
