// The packed (MMX form) blend span of filled primitives against its integer
// form in the same run: a half-transparent colour blended over every row of
// a 1920 x 1080 32-bit target, with and without an alpha channel in the
// target.  The best of several rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_primitive_span.h"

#include <cstdio>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080, kRounds = 5;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

} // namespace

int main()
{
    std::vector<uint8_t> pixels(size_t(W) * H * 4);
    uint32_t seed = 1;
    for (uint8_t &b : pixels)
    {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    static NGL_IMAGE_DRAW_CONTEXT context{};
    context.drawColor = 0xC0804020;
    nglMakePrimitiveBlend(context.drawColor, 96, context.fillColor, context.weightTable0);
    const NGLSpanKernel packed = nglPrimitiveSpanRoutine(NGL_PRIMITIVE_MMX_BLEND, 32, NSL_PROCESSOR_MMX);
    const NGLSpanKernel integer = nglPrimitiveSpanRoutine(NGL_PRIMITIVE_BLEND, 32, 0);
    auto run = [&](NGLSpanKernel span) {
        return Best([&] {
            for (int y = 0; y < H; ++y)
                span(&context, pixels.data() + size_t(y) * W * 4, 0, W - 1);
            nglFinishPrimitiveSpans(NSL_PROCESSOR_MMX);
        });
    };
    for (uint32_t format : {1u, 1u | NGL_FORMAT_FLAG_ALPHA})
    {
        context.targetView.format = format;
        const double ours = run(packed), reference = run(integer);
        std::printf("%-40s %8.2f ms   %-26s %8.2f ms   speed ratio %.3f\n",
                    format == 1 ? "blend span 32-bit, packed" : "blend span 32-bit alpha, packed", ours * 1e3,
                    "integer blend span", reference * 1e3, reference / ours);
    }
    return 0;
}
