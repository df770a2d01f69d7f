// Material sampling against the same bilinear fetch on a buffer locked once,
// in the same run: SampleTextures (which locks and unlocks the image for
// every sample) at 2^20 coordinates of a 256 x 256 diffusion texture with
// smoothing and tiling, and the plain four-texel fetch and blend over the
// pixels of one lock.  The best of several rounds is reported; the ratio is
// the locked fetch's time over SampleTextures' (at least 0.25 is the aim:
// bakers and collision queries sample at every hit).
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 5, kSamples = 1 << 20, kSize = 256;

// The sampler's arithmetic: every byte times the weight, shifted right by 8,
// two bytes at a time.
uint32_t Scale(uint32_t color, uint32_t weight)
{
    return ((((color & 0x00FF00FFu) * weight) >> 8) & 0x00FF00FFu) |
           ((((color >> 8) & 0x00FF00FFu) * weight) & 0xFF00FF00u);
}

uint32_t Blend(uint32_t a, uint32_t b, uint32_t weight)
{
    return Scale(a, 256 - weight) + Scale(b, weight);
}

} // namespace

int main()
{
    KovaraGL::KGLSmartImage image;
    if (image.CreateImage(kSize, kSize, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
        return 1;
    uint32_t state = 1;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x)
        {
            state = state * 1664525u + 1013904223u;
            image.SetPixel(x, y, &state);
        }
    std::vector<double> us(kSamples), vs(kSamples);
    for (int i = 0; i < kSamples; ++i)
    {
        state = state * 1664525u + 1013904223u;
        us[i] = (state >> 8) / double(1 << 24) * kSize * 3 - kSize;
        state = state * 1664525u + 1013904223u;
        vs[i] = (state >> 8) / double(1 << 24) * kSize * 3 - kSize;
    }
    KovaraGL::K3DSurfaceAttribute attribute;
    attribute.flagsShading = KovaraGL::shadingTextureSmoothing | KovaraGL::shadingTextureTiling;
    KovaraGL::K3DMaterial material(attribute);
    material.SetTexture(&image, 0, KovaraGL::textureDiffusion, 1.0f, 0.0f, L"");

    volatile uint32_t sink = 0;
    const double sampled = BestOf(kRounds, [&] {
        uint32_t sum = 0;
        KovaraGL::K3DMaterialSample sample;
        for (int i = 0; i < kSamples; ++i)
        {
            material.SampleTextures(&sample, us[i], vs[i]);
            sum += sample.rgbDiffusion;
        }
        sink = sum;
    });
    const double locked = BestOf(kRounds, [&] {
        KovaraGL::KGLImageInfo info;
        const uint8_t *pPixels = image.LockBuffer(&info, KovaraGL::lockRead, nullptr);
        if (pPixels == nullptr)
            return;
        uint32_t sum = 0;
        const int mask = kSize - 1;
        for (int i = 0; i < kSamples; ++i)
        {
            const double fx = std::floor(us[i]), fy = std::floor(vs[i]);
            const uint32_t wx = (uint32_t)std::lrint((us[i] - fx) * 256.0);
            const uint32_t wy = (uint32_t)std::lrint((vs[i] - fy) * 256.0);
            const int x0 = (int)fx & mask, x1 = ((int)fx + 1) & mask;
            const int y0 = (int)fy & mask, y1 = ((int)fy + 1) & mask;
            const uint32_t *row0 = (const uint32_t *)(pPixels + y0 * info.pitchLine);
            const uint32_t *row1 = (const uint32_t *)(pPixels + y1 * info.pitchLine);
            sum += Blend(Blend(row0[x0], row0[x1], wx), Blend(row1[x0], row1[x1], wx), wy);
        }
        image.UnlockBuffer(KovaraGL::lockRead);
        sink = sum;
    });
    // What the image's lock and unlock alone take of SampleTextures' time.
    const double lockOnly = BestOf(kRounds, [&] {
        KovaraGL::KGLImageInfo info;
        for (int i = 0; i < kSamples; ++i)
            if (image.LockBuffer(&info, KovaraGL::lockRead, nullptr) != nullptr)
                image.UnlockBuffer(KovaraGL::lockRead);
    });
    std::printf("%-34s %8.2f ms   %-30s %8.2f ms   speed ratio %.3f\n", "SampleTextures (2^20 samples)", sampled * 1e3,
                "bilinear fetch, one lock", locked * 1e3, locked / sampled);
    std::printf("%-34s %8.2f ms   (%.0f%% of SampleTextures)\n", "image lock and unlock alone", lockOnly * 1e3,
                100.0 * lockOnly / sampled);
    return 0;
}
