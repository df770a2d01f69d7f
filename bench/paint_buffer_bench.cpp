// The software paint buffer's whole draws on a 1920 x 1080 target, in the
// same run: the direct draw of an opaque image (the plain copy) against
// memcpy of the same bytes, then an alpha-blended direct draw and a
// rotated (30 degrees) bilinear draw of a 512 x 512 image, each painted by
// the calling thread alone and by four workers.  Mpixel/s of the target
// and the ratios; the best of several rounds.  Last, many draws of one
// 16 x 16 alpha image (a sprite) against a plain source-over loop over the
// same pixels.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int W = 1920, H = 1080, S = 512, kRounds = 5;
constexpr double kMpix = double(W) * H / 1e6;

// Premultiplied noise; alpha forced opaque when asked.
std::vector<uint32_t> Noise(size_t n, uint32_t seed, bool opaque)
{
    std::vector<uint32_t> v(n);
    for (uint32_t &p : v) {
        seed = seed * 1664525u + 1013904223u;
        const uint32_t a = opaque ? 255 : seed >> 24;
        uint32_t out = a << 24;
        for (int c = 0; c < 3; ++c)
            out |= ((((seed >> (8 * c)) & 0xFF) * (a + 1)) >> 8) << (8 * c);
        p = out;
    }
    return v;
}

bool Create(KGLSmartImage &image, int w, int h, const std::vector<uint32_t> &pixels)
{
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = w;
    info.height = h;
    if (image.CreateBuffer(&info, 0, 1, 0) != 0)
        return false;
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    if (p == nullptr)
        return false;
    for (int y = 0; y < h; ++y)
        std::memcpy(p + intptr_t(y) * info.pitchLine, &pixels[size_t(y) * w], 4 * size_t(w));
    image.UnlockBuffer(lockWrite);
    return true;
}

constexpr int kSmall = 16, kSmallDraws = 4000;

int32_t SmallX(int i)
{
    return (i * 37) % (W - kSmall);
}

int32_t SmallY(int i)
{
    return (i * 53) % (H - kSmall);
}

// Premultiplied source-over of a w x h image onto the target at (x, y).
void PlainBlend(uint8_t *pTarget, intptr_t pitch, const uint32_t *pSource, int32_t x, int32_t y)
{
    for (int row = 0; row < kSmall; ++row)
    {
        uint32_t *pDst = reinterpret_cast<uint32_t *>(pTarget + intptr_t(y + row) * pitch) + x;
        const uint32_t *pSrc = pSource + row * kSmall;
        for (int i = 0; i < kSmall; ++i)
        {
            const uint32_t s = pSrc[i], d = pDst[i], keep = 255 - (s >> 24);
            uint32_t out = 0;
            for (int c = 0; c < 32; c += 8)
                out |= ((((s >> c) & 0xFF) + (((d >> c) & 0xFF) * keep + 127) / 255) & 0xFF) << c;
            pDst[i] = out;
        }
    }
}

// Seconds a 16 x 16 draw through the paint buffer and through the plain
// loop, at the workers the machine has.
bool SmallDraws(KGLSmartImage &target, double *pDraw, double *pPlain)
{
    KGLSmartImage sprite;
    const std::vector<uint32_t> pixels = Noise(size_t(kSmall) * kSmall, 6, false);
    if (!Create(sprite, kSmall, kSmall, pixels))
        return false;
    KGLPaintBuffer buffer;
    if (buffer.AttachTargetImage(&target, nullptr, nullptr) != 0)
        return false;
    int failed = 0;
    *pDraw = BestOf(kRounds,
                    [&] {
                        for (int i = 0; i < kSmallDraws; ++i)
                        {
                            KGLAffine affine{1, 0, 0, 1, float(SmallX(i)), float(SmallY(i))};
                            KGLPaintParam param;
                            param.pAffine = &affine;
                            failed |= buffer.DrawImage(param, &sprite, nullptr);
                        }
                    }) /
             kSmallDraws;
    buffer.DetachTargetImage();
    KGLImageInfo info;
    uint8_t *p = target.LockBuffer(&info, lockReadWrite, nullptr);
    if (p == nullptr)
        return false;
    *pPlain = BestOf(kRounds,
                     [&] {
                         for (int i = 0; i < kSmallDraws; ++i)
                             PlainBlend(p, info.pitchLine, pixels.data(), SmallX(i), SmallY(i));
                     }) /
              kSmallDraws;
    target.UnlockBuffer(lockReadWrite);
    return failed == 0;
}

} // namespace

int main()
{
    nglInitializeFpuState();
    KGLSmartImage target, opaque, alpha, texture;
    if (!Create(target, W, H, Noise(size_t(W) * H, 1, true)) || !Create(opaque, W, H, Noise(size_t(W) * H, 2, true)) ||
        !Create(alpha, W, H, Noise(size_t(W) * H, 3, false)) || !Create(texture, S, S, Noise(size_t(S) * S, 4, false))) {
        std::printf("cannot create the images\n");
        return 1;
    }
    std::vector<uint32_t> from = Noise(size_t(W) * H, 5, true), to(from.size());
    std::printf("paint buffer draws on %d x %d, best of %d rounds\n", W, H, kRounds);

    // 30 degrees about the image's centre, scaled to cover the target.
    KGLAffine rotation;
    KGLPaintParam rotated;
    rotated.SetTransformation(&rotation, S / 2, S / 2, W / 2, H / 2, 4.5, 4.5, 30, 90);

    const uint32_t cpus = KSystem::g_cpuLogicalCount;
    double times[2][3] = {};
    const uint32_t workers[2] = {1, 4};
    for (int k = 0; k < 2; ++k) {
        KSystem::g_cpuLogicalCount = workers[k];
        KGLPaintBuffer buffer;
        if (buffer.AttachTargetImage(&target, nullptr, nullptr) != 0) {
            std::printf("cannot attach the target\n");
            return 1;
        }
        const KGLPaintParam plain;
        int failed = 0;
        times[k][0] = BestOf(kRounds, [&] { failed |= buffer.DrawImage(plain, &opaque, nullptr); });
        times[k][1] = BestOf(kRounds, [&] { failed |= buffer.DrawImage(plain, &alpha, nullptr); });
        times[k][2] = BestOf(kRounds, [&] { failed |= buffer.DrawImage(rotated, &texture, nullptr); });
        if (failed != 0 || buffer.GetLastDrawWorkers() != workers[k]) {
            std::printf("a draw failed or was not split as asked\n");
            return 1;
        }
        buffer.DetachTargetImage();
    }
    KSystem::g_cpuLogicalCount = cpus;
    const double copy = BestOf(kRounds, [&] { std::memcpy(to.data(), from.data(), 4 * from.size()); });

    std::printf("%-26s %9.1f Mpixel/s   memcpy %9.1f Mpixel/s   speed ratio %.3f\n", "direct opaque copy",
                kMpix / times[0][0], kMpix / copy, copy / times[0][0]);
    const char *names[3] = {"direct opaque copy", "direct alpha blend", "rotated bilinear draw"};
    for (int i = 0; i < 3; ++i)
        std::printf("%-26s 1 worker %9.1f Mpixel/s   4 workers %9.1f Mpixel/s   speed-up %.3f\n", names[i],
                    kMpix / times[0][i], kMpix / times[1][i], times[0][i] / times[1][i]);
    double draw = 0, plainBlend = 0;
    if (!SmallDraws(target, &draw, &plainBlend))
    {
        std::printf("the 16 x 16 draws failed\n");
        return 1;
    }
    std::printf("16 x 16 alpha image draw %.3f us, plain blend loop %.3f us\n", draw * 1e6, plainBlend * 1e6);
    std::printf("draw-image-16/plain-blend: %.3f\n", plainBlend > 0 ? draw / plainBlend : 0.0);
    return 0;
}
