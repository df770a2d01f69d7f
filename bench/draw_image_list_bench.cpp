// Batched sprite drawing: 10,000 sprites of 16 x 16 taken from one atlas,
// added to a draw-image list and painted with it, against the same draws
// made one DrawImage call at a time, on a 1024 x 768 software target in
// the same run.  Milliseconds per frame and the ratio; the best of several
// rounds.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"

#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// With i % kKinds choosing the image, 10,000 = 156 * 64 + 16, so the first 16 images are drawn 157
// times a round and the others 156 times.
constexpr int kSprites = 10000, kKinds = 64, kSize = 16, W = 1024, H = 768, kRounds = 5;

} // namespace

// Each step needs the one before it: the images, the atlas that has to take them all, the target
// with its context, and last the two timed loops over the same params and images. A failed step
// prints a line and returns 1.
int main()
{
    nglInitializeFpuState();
    std::vector<std::unique_ptr<KGLImage>> kinds;
    // Plain pointers to the images that kinds owns, so kinds has to outlive their use here.
    std::vector<KGLImageObject *> images;
    for (int k = 0; k < kKinds; ++k)
    {
        kinds.emplace_back(new KGLImage);
        if (kinds.back()->CreateImage(kSize, kSize, formatARGB, 32, 0, 1, 0) != 0)
        {
            std::printf("cannot create the sprites\n");
            return 1;
        }
        // k, y and x each get a byte of their own below an alpha of 0x80: pixel (3, 2) of image 5
        // is 0x80050203.
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                kinds.back()->SetPixelColor(x, y, 0x80000000u | uint32_t(k << 16) | uint32_t(y << 8) | uint32_t(x));
        images.push_back(kinds.back().get());
    }
    KGLBuildAtlasParam param;
    param.flags = 0;
    param.nMargin = 1;
    param.sizeAtlasMin = KGLSize(0, 0);
    param.sizeAtlasMax = KGLSize(4096, 4096);
    uint32_t placed = 0;
    std::unique_ptr<KGLImage> atlas(KGLImageObject::BuildAtlas(images.data(), kKinds, &param, &placed, nullptr));
    KGLImage target;
    if (atlas == nullptr || placed != kKinds || target.CreateImage(W, H, formatARGB, 32, 0, 1, 0) != 0)
    {
        std::printf("cannot build the atlas or the target\n");
        return 1;
    }
    std::vector<KGLPaintParam> params(kSprites);
    uint32_t seed = 1;
    for (KGLPaintParam &p : params)
    {
        seed = seed * 1664525u + 1013904223u;
        // x falls in 0..1007 and y in 0..751, so a sprite reaches column 1022 and row 766 at most
        // and is not clipped by the target.
        p.ptPaint = KGLPoint(int32_t(seed % (W - kSize)), int32_t((seed >> 12) % (H - kSize)));
    }

    KGLPaintContext context;
    if (context.AttachTargetImage(&target, nullptr, nullptr) != 0)
    {
        std::printf("cannot attach the target\n");
        return 1;
    }
    KGLDrawImageParamList list;
    const double batched = BestOf(kRounds, [&] {
        // Without this, each round would add 10,000 more sprites to those of the round before.
        list.Clear();
        for (int i = 0; i < kSprites; ++i)
            list.AddDrawImage(params[i], images[i % kKinds], nullptr);
        list.Paint(&context);
        // Finish is timed in both loops, so work left until then counts on both sides.
        context.Finish();
    });
    const double direct = BestOf(kRounds, [&] {
        for (int i = 0; i < kSprites; ++i)
            context.DrawImage(params[i], images[i % kKinds], nullptr);
        context.Finish();
    });
    uint32_t last = 0;
    // The list still holds the last round's sprites, since Clear runs only at the start of a
    // round.
    std::printf("%d sprites of %d x %d from one atlas on %d x %d, best of %d rounds (%u batch)\n", kSprites, kSize,
                kSize, W, H, kRounds, list.CountBatches(&last));
    std::printf("list_add_and_paint_ms %.3f\n", batched * 1e3);
    std::printf("direct_draw_image_ms %.3f\n", direct * 1e3);
    std::printf("ratio_list_over_direct %.3f\n", direct > 0 ? batched / direct : 0.0);
    return 0;
}
