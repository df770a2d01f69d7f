// The sprite filters on a 1280 x 720 ARGB buffer.  Tone: ApplyFilter at
// full strength in Mpixel/s, against a plain C++ loop of the same four
// table look-ups over the same pixels.  Shading off: the software blur at
// value 1 = 64 and 256 (radii 8 and 32 pixels at the default scale),
// against kglGaussianBlur over the full-size image at the same radius, as a
// speed-up.  Each side runs a few rounds in the same run and the best time
// counts.
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int32_t kWidth = 1280, kHeight = 720;
constexpr int kRounds = 5;

void Fill(KGLImage &image)
{
    ScopedImageLock lock(&image, lockWrite);
    for (int32_t y = 0; y < kHeight; ++y)
    {
        uint32_t *p = reinterpret_cast<uint32_t *>(lock.Pixels() + y * lock.Info().pitchLine);
        for (int32_t x = 0; x < kWidth; ++x)
            p[x] = 0xFF000000 | ((uint32_t)(x * 3 + y) & 0xFF) << 16 | ((uint32_t)(x ^ y) & 0xFF) << 8 | (y & 0xFF);
    }
}

} // namespace

int main()
{
    KGLImage image;
    if (image.CreateImage(kWidth, kHeight, formatARGB, 32, 0, 1, 0) != 0)
    {
        std::printf("sprite-filter: no image\n");
        return 1;
    }
    Fill(image);
    const double mpixels = (double)kWidth * kHeight / 1e6;

    uint8_t red[256], green[256], blue[256], alpha[256];
    for (int i = 0; i < 256; ++i)
        red[i] = (uint8_t)(255 - i), green[i] = (uint8_t)(i / 2), blue[i] = (uint8_t)(i | 0x10), alpha[i] = (uint8_t)i;
    KGLSpriteFilterTone tone;
    tone.SetToneTables(red, green, blue, alpha, 0);
    tone.SetFilterParameters(256, 0);
    const double toneTime = BestOf(kRounds, [&] { tone.ApplyFilter(nullptr, &image); });
    uint32_t checksum = 0;
    const double plainTime = BestOf(kRounds, [&] {
        ScopedImageLock lock(&image, lockReadWrite);
        for (int32_t y = 0; y < kHeight; ++y)
        {
            uint32_t *p = reinterpret_cast<uint32_t *>(lock.Pixels() + y * lock.Info().pitchLine);
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const uint32_t v = p[x];
                p[x] = (uint32_t)alpha[v >> 24] << 24 | (uint32_t)red[(v >> 16) & 0xFF] << 16 |
                       (uint32_t)green[(v >> 8) & 0xFF] << 8 | blue[v & 0xFF];
            }
        }
        checksum += *reinterpret_cast<uint32_t *>(lock.Pixels());
    });
    std::printf("sprite-filter-tone: %.1f Mpixel/s, plain table loop %.1f Mpixel/s, ratio %.2f (checksum %08X)\n",
                mpixels / toneTime, mpixels / plainTime, plainTime / toneTime, checksum);

    KGLPaintBuffer context;
    KGLImage full, temp;
    if (full.CreateImage(kWidth, kHeight, formatARGB, 32, 0, 1, 0) != 0 ||
        temp.CreateImage(kWidth, kHeight, formatARGB, 32, 0, 1, 0) != 0)
        return 1;
    for (int32_t value1 : {64, 256})
    {
        KGLSpriteFilterShadingOff blur;
        blur.SetFilterParameters(value1, 0);
        const float radius = (float)(KGLSpriteFilterShadingOff::defaultBlurScale * value1) / 256.0f;
        // The first use makes the working images; the rounds reuse them.
        Fill(image);
        blur.ApplyFilter(&context, &image);
        const double filterTime = BestOf(kRounds, [&] {
            Fill(image);
            blur.ApplyFilter(&context, &image);
        });
        const double fillTime = BestOf(kRounds, [&] { Fill(image); });
        int nFailed = 0;
        const double fullTime = BestOf(kRounds, [&] {
            Fill(full);
            ScopedImageLock f(&full, lockReadWrite), t(&temp, lockReadWrite);
            nFailed |= kglGaussianBlur(f.Buffer(), f.Buffer(), radius, t.Buffer(), 126);
        });
        const double filterNet = filterTime - fillTime, fullNet = fullTime - fillTime;
        std::printf("sprite-filter-blur value 1 %d (radius %.0f): filter %.2f ms, full-size kglGaussianBlur %.2f ms, "
                    "speed-up %.2f%s\n",
                    value1, radius, filterNet * 1e3, fullNet * 1e3, fullNet / filterNet,
                    nFailed ? " (blur failed)" : "");
    }
    return 0;
}
