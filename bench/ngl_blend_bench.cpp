// The blend-mode combiners and the alpha-image operations, SIMD forms
// against integer forms in the same run: every combine code with two 32-bit
// forms over a 1920 x 1080 target (MMX column against the integer column,
// without and with a z row), the single-form codes and the 8-bit column for
// scale, and nglMakeAlphaImage's premultiplying modes and the in-place
// premultiplication of a 1920 x 1080 image with SSE enabled and without.
// The best of several rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_alpha_image.h"
#include "kernels/ngl_blend_combiners.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// W is also the length of the line buffer and the stride of the z array, so a kernel call given W
// pixels covers exactly one row of each.
constexpr int W = 1920, H = 1080, kRounds = 5;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

// Takes seconds and prints milliseconds. The ratio is reference over ours, so a value above 1
// means the first form is faster: 2 ms against 6 ms prints 3.000.
void Report(const char *name, double ours, double reference, const char *referenceName)
{
    std::printf("%-36s %8.2f ms   %-22s %8.2f ms   speed ratio %.3f\n", name, ours * 1e3, referenceName,
                reference * 1e3, reference / ours);
}

// A linear congruential step modulo 2^32 that updates the caller's seed. With a power-of-two
// modulus the low bits repeat quickly (the lowest just alternates), so the byte fill and the z
// values use the top bits.
uint32_t Next(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// The seed is passed by value, so an image gets the same bytes in every run. The caller owns the
// result and hands it to nglReleaseImageBuffer.
NGL_IMAGE_INFO *Make(uint32_t bits, uint32_t format, uint32_t seed)
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(format, W, H, bits, 0);
    for (int y = 0; y < H; ++y)
    {
        // Rows are stepped by bytesPerLine because it may exceed the pixel bytes. The fill covers
        // only the pixels: 7680 bytes a row at 32 bits, 1920 at 8.
        uint8_t *row = image->pixels + y * image->bytesPerLine;
        for (int x = 0; x < W * int(bits / 8); ++x)
            row[x] = uint8_t(Next(seed) >> 24);
    }
    return image;
}

// Every row of the target combined with one line buffer of W pixels.
double Frame(NGLCombineKernel kernel, NGL_IMAGE_DRAW_CONTEXT *context, const uint32_t *line, NGL_IMAGE_INFO *target,
             std::vector<uint32_t> *z)
{
    // The target is not refilled between rounds, so each round combines onto the result of the one
    // before. A null z hands the kernel a null z row, which times the form without depths.
    return Best([&] {
        for (int y = 0; y < H; ++y)
            kernel(context, W, line, target->pixels + y * target->bytesPerLine,
                   z != nullptr ? z->data() + size_t(y) * W : nullptr);
    });
}

// Indexed by combine code, so the order must follow the code numbers; code 7 has no name.
const char *const kNames[NGL_BLEND_CODES] = {"addition",   "subtraction", "multiplication", "colour dodge",
                                             "lighten",    "darken",      "screen",         nullptr,
                                             "cross-fade", "alpha-weighted addition", "destination-masked over"};

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    // The detected word is kept because the alpha-image timings below overwrite it, and it is put
    // back after them.
    const uint32_t processor = nglGetProcessorType();
    std::printf("processor word 0x%X; targets of %d x %d, best of %d rounds\n", processor, W, H, kRounds);

    auto context = std::make_unique<NGL_IMAGE_DRAW_CONTEXT>();
    context->transparency = 100;
    // The z values filled in below run from 0x800 to 0x17FF, so about half fall on each side of
    // this depth.
    context->drawParam32 = 0x1000;
    for (uint32_t i = 0; i < 256; ++i)
    {
        // The two weights add up to 256, so a pair of weighted bytes cannot overflow a byte: for
        // 255 the entries are 155 and 99, together 254.
        context->weightTable0[i] = uint8_t((i * 156) >> 8);
        context->weightTable1[i] = uint8_t((i * 100) >> 8);
    }
    uint32_t seed = 99;
    std::vector<uint32_t> line(W), z(size_t(W) * H);
    for (uint32_t &p : line)
        p = Next(seed);
    // Depths on both sides of the drawing depth.
    for (uint32_t &d : z)
        d = 0x800 + (Next(seed) >> 20);
    NGL_IMAGE_INFO *target = Make(32, NGL_FORMAT_RGB, 1), *grey = Make(8, NGL_FORMAT_RGB, 2);

    for (uint32_t code = 0; code < NGL_BLEND_CODES; ++code)
    {
        const NGLCombineKernel mmx = nglGetBlendCombiner(code, NGL_BLEND_COLUMN_MMX32);
        const NGLCombineKernel integer = nglGetBlendCombiner(code, NGL_BLEND_COLUMN_INTEGER32);
        if (mmx == nullptr)
            continue;
        char name[64];
        // Equal pointers mean both columns hold the same kernel, so a comparison would time it
        // against itself; such a code is timed once.
        if (mmx != integer)
        {
            std::snprintf(name, sizeof name, "%2u %s, MMX", code, kNames[code]);
            // C++ leaves the order of the two Frame calls open, and both draw on the same target,
            // so neither timing may depend on the picture it starts from.
            Report(name, Frame(mmx, context.get(), line.data(), target, nullptr),
                   Frame(integer, context.get(), line.data(), target, nullptr), "integer form");
            std::snprintf(name, sizeof name, "%2u %s + z, MMX", code, kNames[code]);
            Report(name, Frame(mmx, context.get(), line.data(), target, &z),
                   Frame(integer, context.get(), line.data(), target, &z), "integer form + z");
        }
        else
            std::printf("%2u %-33s %8.2f ms   (one form)\n", code, kNames[code],
                        Frame(mmx, context.get(), line.data(), target, nullptr) * 1e3);
    }
    // The source is still the line of 32-bit pixels; only the target has one byte per pixel. Codes
    // without an 8-bit combiner are skipped.
    for (uint32_t code = 0; code < NGL_BLEND_CODES; ++code)
        if (const NGLCombineKernel kernel = nglGetBlendCombiner(code, NGL_BLEND_COLUMN_GREY8))
            std::printf("%2u %-33s %8.2f ms   (8-bit target)\n", code, kNames[code],
                        Frame(kernel, context.get(), line.data(), grey, nullptr) * 1e3);

    NGL_IMAGE_INFO *colour = Make(32, NGL_FORMAT_RGB, 3), *alphaColour = Make(32, NGL_ALPHA_IMAGE_FORMAT, 4);
    NGL_IMAGE_INFO *mask = Make(8, NGL_FORMAT_RGB, 5), *out = Make(32, NGL_FORMAT_RGB, 6);
    struct Mode
    {
        const char *name;
        NGL_IMAGE_INFO *colour;
        uint32_t flags;
    };
    // The last mode reads alphaColour as its source, so these modes must run before the in-place
    // pass, which overwrites that image.
    const Mode modes[] = {{"make alpha image, premultiply", colour, NGL_ALPHA_PREMULTIPLY},
                          {"make alpha image, scaled mask", colour, NGL_ALPHA_SCALE | NGL_ALPHA_OFFSET},
                          {"make alpha image, alpha source", alphaColour, 0}};
    const uint32_t withSse = processor | NSL_PROCESSOR_MMX | NSL_PROCESSOR_SSE;
    // Bit 0x1 keeps the word non-zero (0 would detect the processor).
    const uint32_t withoutSse = (processor & ~uint32_t(NSL_PROCESSOR_SSE | NSL_PROCESSOR_SSE2)) | 0x1;
    for (const Mode &mode : modes)
    {
        // The word is switched right before each timing because it decides which form
        // nglMakeAlphaImage runs; both forms get identical arguments.
        nglSetProcessorType(withSse);
        const double sse = Best([&] { nglMakeAlphaImage(out, mode.colour, mask, mode.flags, -10, 20); });
        nglSetProcessorType(withoutSse);
        const double plain = Best([&] { nglMakeAlphaImage(out, mode.colour, mask, mode.flags, -10, 20); });
        Report(mode.name, sse, plain, "integer form");
    }
    nglSetProcessorType(withSse);
    // With no source and no mask the image itself is converted, so each round works on the output
    // of the one before.
    const double sse = Best([&] { nglMakeAlphaImage(alphaColour, nullptr, nullptr, 0, 0, 0); });
    nglSetProcessorType(withoutSse);
    const double plain = Best([&] { nglMakeAlphaImage(alphaColour, nullptr, nullptr, 0, 0, 0); });
    nglSetProcessorType(processor);
    Report("premultiply in place", sse, plain, "integer form");

    for (NGL_IMAGE_INFO *image : {target, grey, colour, alphaColour, mask, out})
        nglReleaseImageBuffer(image);
    return 0;
}
