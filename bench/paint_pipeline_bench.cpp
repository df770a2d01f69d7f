// The paint pipeline's rows against plain per-pixel C loops of the same
// arithmetic, in the same run, on a 1920 x 1080 target: the default alpha
// blend (premultiplied source-over) at transparency 0 and 128 through the
// plain row, and a rotated (30 degrees) bilinear sample of a 512 x 512
// image copied into the target.
// Mpixel/s of both and their ratio; the best of several rounds.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/kgl_paint_pipeline.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int W = 1920, H = 1080, S = 512, kRounds = 5;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

void Report(const char *name, double ours, double reference)
{
    const double mpix = (double)W * H / 1e6;
    std::printf("%-30s %9.1f Mpixel/s   plain C per pixel %9.1f Mpixel/s   speed ratio %.3f\n", name, mpix / ours,
                mpix / reference, reference / ours);
}

std::vector<uint32_t> Noise(size_t n, uint32_t seed)
{
    std::vector<uint32_t> v(n);
    for (uint32_t &p : v)
    {
        seed = seed * 1664525u + 1013904223u;
        // Premultiplied: no colour channel above alpha.
        uint32_t a = seed >> 24, out = a << 24;
        // Scaling by (a + 1) / 256 keeps each colour channel at or below alpha: alpha 255 leaves a
        // channel as it is, alpha 127 turns 200 into 100, and alpha 0 makes the whole pixel 0, the
        // value PlainBlendRow skips.
        for (int c = 0; c < 3; ++c)
            out |= ((((seed >> (8 * c)) & 0xFF) * (a + 1)) >> 8) << (8 * c);
        p = out;
    }
    return v;
}

uint32_t Channel(uint32_t p, int c)
{
    return (p >> (8 * c)) & 0xFF;
}

uint32_t PlainOver(uint32_t d, uint32_t s)
{
    // The target's weight runs from 256 at source alpha 0, which leaves it unchanged, down to 1 at
    // alpha 255, where its share is shifted away to 0. With source alpha 128, source channel 100
    // and target channel 200 the result is 100 + (200 * 128 >> 8) = 200.
    uint32_t k = 256 - (s >> 24), out = 0;
    for (int c = 0; c < 3; ++c)
    {
        // For a premultiplied source the sum stays within 255; the limit acts only when a colour
        // channel is above its alpha, and then keeps the excess out of the next channel.
        uint32_t v = Channel(s, c) + ((Channel(d, c) * k) >> 8);
        out |= (v > 255 ? 255 : v) << (8 * c);
    }
    // Alpha is blended through its complement, so an opaque target stays at 255. Target and source
    // alpha of 128 each give 255 - (127 * 128 >> 8) = 192.
    return out | ((255 - (((255 - (d >> 24)) * k) >> 8)) << 24);
}

void PlainBlendRow(uint32_t *d, const uint32_t *s, int n, uint32_t t)
{
    for (int j = 0; j < n; ++j)
    {
        uint32_t sp = s[j];
        // A zero source would leave the target unchanged in PlainOver too, so skipping it only
        // saves work.
        if (sp == 0)
            continue;
        // Alpha 254 counts as opaque: blending would add at most 1 per channel from the target.
        // The shortcut is limited to t == 0, because any other transparency lowers the source
        // alpha first.
        if (t == 0 && (sp >> 24) >= 0xFE)
        {
            d[j] = sp | 0xFF000000u;
            continue;
        }
        if (t > 0)
        {
            uint32_t scaled = 0;
            // All four channels are scaled, alpha included, so the pixel stays premultiplied for
            // PlainOver. At t = 128 a channel of 200 becomes 100.
            for (int c = 0; c < 4; ++c)
                scaled |= ((Channel(sp, c) * (256 - t)) >> 8) << (8 * c);
            sp = scaled;
        }
        d[j] = PlainOver(d[j], sp);
    }
}

// Coordinates outside the image repeat its edge texel. The range is tested on the 64-bit value, so
// the cast to int sees only values that fit.
int Clamp(int64_t i, int size)
{
    return i < 0 ? 0 : (i >= size ? size - 1 : (int)i);
}

// The weight w is 0 to 255, and w = 0 returns a exactly. Each product is rounded down on its own,
// so two equal inputs can lose one: 255 and 255 at w = 128 give 127 + 127 = 254. The sum cannot
// pass 255 and needs no limit.
uint32_t PlainLerp(uint32_t a, uint32_t b, uint32_t w)
{
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c)
        out |= (((Channel(a, c) * (256 - w)) >> 8) + ((Channel(b, c) * w) >> 8)) << (8 * c);
    return out;
}

void PlainBilinearRow(uint32_t *d, const uint32_t *tex, const KGLPaintPipeline::InverseMapping &m, int y, int n)
{
    for (int x = 0; x < n; ++x)
    {
        // Source positions are 16.16 fixed point, widened to 64 bits before the multiplication so
        // that large steps times x or y do not overflow.
        int64_t u = (int64_t)x * m.dudx + (int64_t)y * m.dudy + m.ou;
        int64_t v = (int64_t)x * m.dvdx + (int64_t)y * m.dvdy + m.ov;
        // The upper bits pick the texel and the top 8 bits of the fraction give the weight: u =
        // 0x28000 is texel 2 with fx = 128. For u = -0x8000 the texels are -1 and 0, both clamped
        // to 0, so the edge colour comes out whatever the weight.
        int i0 = Clamp(u >> 16, S), i1 = Clamp((u >> 16) + 1, S), j0 = Clamp(v >> 16, S), j1 = Clamp((v >> 16) + 1, S);
        uint32_t fx = (uint32_t)(u >> 8) & 0xFF, fy = (uint32_t)(v >> 8) & 0xFF;
        uint32_t top = PlainLerp(tex[j0 * S + i0], tex[j0 * S + i1], fx);
        uint32_t bottom = PlainLerp(tex[j1 * S + i0], tex[j1 * S + i1], fx);
        d[x] = PlainLerp(top, bottom, fy);
    }
}

} // namespace

int main()
{
    nglInitializeFpuState();
    // The target is painted in place and not reset between rounds. Whether PlainBlendRow skips,
    // copies or blends a pixel depends on the source and t alone, so its path is the same in every
    // round.
    std::vector<uint32_t> target = Noise((size_t)W * H, 1), source = Noise((size_t)W * H, 2);
    std::vector<uint32_t> texture = Noise((size_t)S * S, 3);
    // One allocation is cut into four rows of W entries; the last is used as floats, which take
    // the same 4 bytes as uint32_t. It has to outlive every PaintSpanRow call that is given
    // scratch.
    std::vector<uint32_t> scratchRows(4 * W);
    KGLPaintScratch scratch = {&scratchRows[0], &scratchRows[W], &scratchRows[2 * W],
                               reinterpret_cast<float *>(&scratchRows[3 * W])};
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = W;
    info.height = H;
    info.pitchPixel = 4;
    info.pitchLine = 4 * W;
    std::printf("paint pipeline rows on %d x %d, best of %d rounds\n", W, H, kRounds);

    KGLPaintPipeline pipe;
    pipe.SetTarget(info, false);
    pipe.Setup(0, info, nullptr, 0, 0, 0, -1);
    double ours = Best([&] {
        for (int y = 0; y < H; ++y)
            pipe.PaintPlainRow(reinterpret_cast<uint8_t *>(&target[(size_t)y * W]), nullptr,
                               reinterpret_cast<const uint8_t *>(&source[(size_t)y * W]), W);
    });
    double ref = Best([&] {
        for (int y = 0; y < H; ++y)
            PlainBlendRow(&target[(size_t)y * W], &source[(size_t)y * W], W, 0);
    });
    Report("alpha blend", ours, ref);

    pipe.Setup(0, info, nullptr, 128, 0, 0, -1);
    ours = Best([&] {
        for (int y = 0; y < H; ++y)
            pipe.PaintPlainRow(reinterpret_cast<uint8_t *>(&target[(size_t)y * W]), nullptr,
                               reinterpret_cast<const uint8_t *>(&source[(size_t)y * W]), W);
    });
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
            PlainBlendRow(&target[(size_t)y * W], &source[(size_t)y * W], W, 128);
    });
    Report("alpha blend at t 128", ours, ref);

    // 30 degrees about the image centre, placed at the target's centre.
    const float angle = 30.0f * 3.14159265f / 180.0f;
    KGLAffine m;
    m.a11 = std::cos(angle), m.a21 = std::sin(angle), m.a12 = -std::sin(angle), m.a22 = std::cos(angle);
    // The translation moves the image centre (256, 256) to the target centre (960, 540) after the
    // rotation: a13 = 960 - (221.7 - 128) = 866.3 and a23 = 540 - (128 + 221.7) = 190.3.
    m.a13 = W / 2 - (m.a11 * S / 2 + m.a12 * S / 2);
    m.a23 = H / 2 - (m.a21 * S / 2 + m.a22 * S / 2);
    KGLImageInfo texInfo = info;
    texInfo.width = S;
    texInfo.height = S;
    // The line pitch is in bytes and has to follow the new width: 2048 here, against the 7680
    // copied from the target's description.
    texInfo.pitchLine = 4 * S;
    pipe.Setup((uint32_t)paintFunctionMove, texInfo, nullptr, 0, 0, 0, -1);
    pipe.SetSampler(reinterpret_cast<const uint8_t *>(texture.data()), texInfo, 0, 0, S, S, m, true);
    ours = Best([&] {
        for (int y = 0; y < H; ++y)
            pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(&target[(size_t)y * W]), nullptr, 0, y, W, scratch);
    });
    // The inverse is computed once, outside the timing, so the reference time holds only the
    // per-pixel work.
    const KGLPaintPipeline::InverseMapping inv = KGLPaintPipeline::InverseOf(m);
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
            PlainBilinearRow(&target[(size_t)y * W], texture.data(), inv, y, W);
    });
    Report("rotated bilinear sample", ours, ref);
    return 0;
}
