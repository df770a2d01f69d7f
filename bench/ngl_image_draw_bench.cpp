// The previous generation's image draws, each measured against a reference
// in the same run on 1920 x 1080 images: the 1:1 opaque copy (SSE row copy)
// against memcpy of the same rows, the 1:1 alpha blend in its SSE and MMX
// forms against the integer form, and a rotated draw with the bilinear fetch
// (SSE and MMX forms) against the integer form's nearest fetch.  The best of
// several rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_image_buffer.h"
#include "kernels/ngl_image_draw_prepare.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int W = 1920, H = 1080, kRounds = 5;

void Report(const char *name, double ours, double reference, const char *referenceName)
{
    std::printf("%-36s %8.2f ms   %-30s %8.2f ms   speed ratio %.3f\n", name, ours * 1e3, referenceName,
                reference * 1e3, reference / ours);
}

NGL_IMAGE_INFO *Make(uint32_t format, uint32_t seed)
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(format, W, H, 32, 0);
    for (int y = 0; y < H; ++y)
    {
        uint8_t *row = image->pixels + y * image->bytesPerLine;
        for (int x = 0; x < W * 4; ++x)
        {
            seed = seed * 1664525u + 1013904223u;
            row[x] = uint8_t(seed >> 24);
        }
    }
    return image;
}

// Prepares and runs one draw under a processor word; the best time.
double TimeDraw(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM &request, uint32_t processor)
{
    // Bit 0x1 keeps the word non-zero (0 would detect the processor).
    nglSetProcessorType(processor | 0x1);
    if (context->PrepareDrawImage(context, &request) != 0)
        return -1;
    return BestOf(kRounds, [&] { context->DrawImage(context); });
}

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    const uint32_t processor = nglGetProcessorType();
    const uint32_t integer = processor & ~uint32_t(NSL_PROCESSOR_MMX | NSL_PROCESSOR_SSE | NSL_PROCESSOR_SSE2 |
                                                   NSL_PROCESSOR_SSE3);
    const uint32_t mmxOnly = integer | NSL_PROCESSOR_MMX;
    std::printf("processor word 0x%X; images of %d x %d, best of %d rounds\n", processor, W, H, kRounds);

    NGL_IMAGE_INFO *opaque = Make(NGL_FORMAT_RGB, 1);
    NGL_IMAGE_INFO *blended = Make(NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA, 2);
    NGL_IMAGE_INFO *target = Make(NGL_FORMAT_RGB, 3);
    NGL_IMAGE_DRAW_CONTEXT *context = nglCreateImageDrawContext();
    context->AttachTarget(context, target, nullptr, nullptr);

    NGL_DRAW_PARAM copy{};
    copy.source = opaque;
    const double sseCopy = TimeDraw(context, copy, processor | NSL_PROCESSOR_SSE);
    const double memcpyRows = BestOf(kRounds, [&] {
        for (int y = 0; y < H; ++y)
            std::memcpy(target->pixels + y * target->bytesPerLine, opaque->pixels + y * opaque->bytesPerLine, W * 4);
    });
    Report("1:1 opaque copy, SSE", sseCopy, memcpyRows, "memcpy per row");

    NGL_DRAW_PARAM blend{};
    blend.source = blended;
    const double blendInteger = TimeDraw(context, blend, integer);
    Report("1:1 alpha blend, SSE", TimeDraw(context, blend, processor | NSL_PROCESSOR_SSE), blendInteger,
           "integer form");
    Report("1:1 alpha blend, MMX", TimeDraw(context, blend, mmxOnly), blendInteger, "integer form");

    // A 10-degree turn about the top-left corner, scaled so the image
    // covers the target.
    const float rotated[4] = {1.1f * 0.98481f, 1.1f * 0.17365f, -1.1f * 0.17365f, 1.1f * 0.98481f};
    NGL_DRAW_PARAM turn{};
    turn.source = opaque;
    turn.matrix = rotated;
    turn.x = 100;
    turn.y = -200;
    context->SetDrawFlags(context, NGL_DRAW_SMOOTH);
    const double nearestInteger = TimeDraw(context, turn, integer);
    Report("rotated bilinear draw, SSE", TimeDraw(context, turn, processor | NSL_PROCESSOR_SSE), nearestInteger,
           "integer form (nearest)");
    Report("rotated bilinear draw, MMX", TimeDraw(context, turn, mmxOnly), nearestInteger,
           "integer form (nearest)");
    context->SetDrawFlags(context, 0);
    Report("rotated nearest draw, MMX", TimeDraw(context, turn, mmxOnly), nearestInteger, "integer form");

    nglSetProcessorType(processor);
    context->Release(context);
    nglReleaseImageBuffer(opaque);
    nglReleaseImageBuffer(blended);
    nglReleaseImageBuffer(target);
    return 0;
}
