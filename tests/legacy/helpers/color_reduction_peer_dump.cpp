// The engine's side of the colour reduction peer (under Wine):
//   color_reduction_peer_dump DIR
// makes three pictures (a photo-like gradient field, a four-colour logo and
// an alpha-edged sprite), writes each as DIR/NAME.raw (little-endian width,
// height, bits per pixel, format word, then the lines top first), reduces
// each with NGLColorDecreaser in every case of DIR/cases.txt (written here:
// index, picture, flags, colours, exponent, seed) and writes DIR/INDEX.out:
// the 8192 histogram counts as the palette step starts, the palette count,
// the clip index, the destination's format word, the palette entries and
// the index of every pixel, all 32-bit little-endian but the indices (one
// byte each).
#include "base/nsl_processor.h"
#include "codec/ksys_chunk_records.h"
#include "legacy/image/ngl_color_decreaser.h"
#include "legacy/image/ngl_image.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace LegacyQdiFile;

constexpr int32_t kWidth = 48, kHeight = 40;

uint8_t Clamp(double v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

// The three pictures, 0xAARRGGBB.
uint32_t Pixel(int picture, int32_t x, int32_t y)
{
    if (picture == 0)
    {
        const double r = 128 + 100 * std::sin(x * 0.13 + y * 0.05), g = 120 + 90 * std::cos(y * 0.11 - x * 0.03);
        const double b = 60 + 2.5 * x + 40 * std::sin((x + y) * 0.2);
        return 0xFF000000u | (Clamp(r) << 16) | (Clamp(g) << 8) | Clamp(b);
    }
    if (picture == 1)
    {
        static const uint32_t colours[4] = {0xFF1F4F9F, 0xFFE8C020, 0xFF209040, 0xFFF0F0F0};
        const bool ring = (x - 24) * (x - 24) + (y - 20) * (y - 20) < 150;
        return colours[ring ? 1 : (x < 16 ? 0 : y < 20 ? 2 : 3)];
    }
    // A sprite: a shaded disc whose edge fades out, premultiplied colours.
    const double d = std::sqrt((x - 23.5) * (x - 23.5) + (y - 19.5) * (y - 19.5));
    const double a = d < 12 ? 255 : d < 17 ? 255 * (17 - d) / 5 : 0;
    const double shade = 0.4 + 0.6 * (1 - d / 20);
    const uint32_t alpha = Clamp(a);
    const uint32_t r = Clamp(230 * shade * alpha / 255), g = Clamp(120 * shade * alpha / 255),
                   b = Clamp((40 + 3 * x) * shade * alpha / 255);
    return (alpha << 24) | (r << 16) | (g << 8) | b;
}

const char *const kPictures[3] = {"gradient", "logo", "sprite"};

// Takes the histogram's counts as the palette step starts.
class RecordingDecreaser : public NGLColorDecreaser
{
public:
    int32_t OnProgress(int32_t phase, int32_t done, int32_t) override
    {
        if (phase == 1 && done == 0 && m_counts.empty())
            for (uint32_t i = 0; i < kCellCount; ++i)
                m_counts.push_back(GetCells()[i].count);
        return 0;
    }
    std::vector<uint32_t> m_counts;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    nglInitializeFpuState();
    const std::string dir = argv[1];
    NGLImage sources[3];
    for (int p = 0; p < 3; ++p)
    {
        const uint32_t format = p == 2 ? 0x04000001 : 1;
        if (sources[p].CreateImage(format, kWidth, kHeight, 32, 0) == nullptr)
            return 1;
        Bytes raw;
        Put32(raw, kWidth);
        Put32(raw, kHeight);
        Put32(raw, 32);
        Put32(raw, format);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const uint32_t v = Pixel(p, x, y);
                nglSetPixel(sources[p].GetImageInfo(), x, y, v);
                Put32(raw, v);
            }
        if (!WriteBytes(dir + "/" + kPictures[p] + ".raw", raw))
            return 1;
    }
    FILE *cases = std::fopen((dir + "/cases.txt").c_str(), "w");
    if (cases == nullptr)
        return 1;
    int index = 0;
    int failed = 0;
    for (int p = 0; p < 3; ++p)
        for (uint32_t method : {0x10000u, 0u})
            for (int32_t colours : {16, 64, 256})
                for (double exponent : {0.5, 1.0, 2.0})
                {
                    if (method == 0 && exponent != 1.0)
                        continue; // merging does not weigh
                    for (uint32_t diffusion : {0u, 1u})
                        for (uint32_t clip : {0u, 2u, 6u})
                        {
                            if (clip != 0 && p != 2)
                                continue; // clipping is honoured for alpha sources only
                            const uint32_t flags = method | diffusion | clip;
                            const uint32_t seed = 0x5EED0000u + static_cast<uint32_t>(index);
                            NGLImage destination;
                            if (destination.CreateImage(0x01000001, kWidth, kHeight, 8, 0) == nullptr)
                                return 1;
                            RecordingDecreaser decreaser;
                            decreaser.SetRandomSeed(seed);
                            const NSLResult result = decreaser.Decrease(
                                destination.GetImageInfo(), sources[p].GetImageInfo(), flags, colours, exponent, 128);
                            if (result != 0)
                                failed = 1;
                            const NGL_IMAGE_INFO *d = destination.GetImageInfo();
                            Bytes out;
                            for (uint32_t c : decreaser.m_counts)
                                Put32(out, c);
                            Put32(out, d->paletteCount);
                            Put32(out, d->keyColor);
                            Put32(out, d->format);
                            for (uint32_t i = 0; i < d->paletteCount; ++i)
                                Put32(out, d->palette[i]);
                            for (int32_t y = 0; y < kHeight; ++y)
                                for (int32_t x = 0; x < kWidth; ++x)
                                    out.push_back(static_cast<uint8_t>(nglGetPixel(d, x, y)));
                            if (!WriteBytes(dir + "/" + std::to_string(index) + ".out", out))
                                return 1;
                            std::fprintf(cases, "%d %s %u %d %.3f %u\n", index, kPictures[p], flags, colours, exponent,
                                         seed);
                            ++index;
                        }
                }
    return std::fclose(cases) == 0 ? failed : 1;
}
