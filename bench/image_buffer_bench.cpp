// Image-buffer operations against plain references in the same run, on
// 1920 x 1080 images: the 32-bit copy against memcpy of the same rows, the
// blend and the half blend against a plain per-pixel C loop of the same
// formula, the SIMD half blend against its scalar form, 24 -> 32 and
// 32 -> 565 conversion against a plain per-pixel loop, and DXT1 blocks per
// second against stb_dxt.  The best of several rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_dxt1_compressor.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

using namespace KovaraGL;

namespace {

// Make fills image buffers with repeatable noise, and main runs each engine routine and its plain
// counterpart over the same buffers through Best, passing both times to Report. The destination
// buffers are reused from one measurement to the next, so their contents build up. DXT1 is handled
// apart: it works on a smooth picture in plain vectors, and DXT1PSNR decodes the blocks of both
// compressors to compare quality as well as speed. Both sides are 4-pixel multiples, giving 480 x
// 270 whole blocks.
constexpr int W = 1920, H = 1080, kRounds = 5;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

// Returns a buffer the caller must release with kglReleaseImageBuffer. The same seed and layout
// give the same bytes.
KGLImageBuffer *Make(uint32_t format, uint32_t depth, uint32_t seed)
{
    KGLImageInfo info;
    info.format = format;
    info.depth = depth;
    info.width = W;
    info.height = H;
    KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
    // Fills the full pitch, any padding included. The top byte of the generator is taken because
    // the low bits of such a sequence repeat after short periods.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < p->pitchLine; ++x)
        {
            seed = seed * 1664525u + 1013904223u;
            p->ptrBuffer[y * p->pitchLine + x] = (uint8_t)(seed >> 24);
        }
    return p;
}

// Times come in as seconds. The ratio is reference over engine, so above 1 the engine is faster: 2
// ms against 3 ms prints 1.500.
void Report(const char *name, double ours, double reference, const char *referenceName)
{
    std::printf("%-28s %8.2f ms   %-26s %8.2f ms   speed ratio %.3f\n", name, ours * 1e3, referenceName,
                reference * 1e3, reference / ours);
}

// The plain per-pixel forms the engine's routines are measured against.
void PlainBlend(uint32_t *d, const uint32_t *s, int n)
{
    for (int j = 0; j < n; ++j)
    {
        // A source pixel of all zero bits leaves the destination alone, and an opaque one replaces
        // it. Alpha 0 with some colour still goes through the formula, with k = 256, and adds to
        // the destination.
        uint32_t sp = s[j];
        if (sp == 0)
            continue;
        uint32_t a = sp >> 24;
        if (a == 255)
        {
            d[j] = sp;
            continue;
        }
        uint32_t k = 256 - a, dp = d[j], out = 0;
        for (int c = 0; c < 3; ++c)
        {
            // The source colour is added unscaled, as for premultiplied pixels. With alpha 128, k
            // is 128, so source 60 over destination 200 gives 60 + 100 = 160. The clamp matters
            // because noise can hold colours above their alpha, whose sum would spill into the
            // next channel.
            uint32_t v = ((sp >> (8 * c)) & 0xFF) + ((((dp >> (8 * c)) & 0xFF) * k) >> 8);
            out |= (v > 255 ? 255 : v) << (8 * c);
        }
        // Alpha is worked out on its complement: destination 0 with k = 128 gives 255 - 127 = 128,
        // and destination 255 stays 255.
        out |= (255 - (((255 - (dp >> 24)) * k) >> 8)) << 24;
        d[j] = out;
    }
}

void PlainHalf(uint32_t *d, const uint32_t *s, int n)
{
    for (int j = 0; j < n; ++j)
    {
        uint32_t out = 0;
        // Averages all four channels, alpha too, rounding down: 255 and 0 give 127. Each channel
        // is widened before adding, so no carry reaches its neighbour.
        for (int c = 0; c < 4; ++c)
            out |= ((((d[j] >> (8 * c)) & 0xFF) + ((s[j] >> (8 * c)) & 0xFF)) >> 1) << (8 * c);
        d[j] = out;
    }
}

// The PSNR of the picture's red, green and blue against the DXT1 blocks
// decoded (both palette modes).
double DXT1PSNR(const std::vector<uint8_t> &blocks, const std::vector<uint32_t> &picture)
{
    double sum = 0;
    for (int by = 0; by < H / 4; ++by)
        for (int bx = 0; bx < W / 4; ++bx)
        {
            // A block is 8 bytes: two little-endian 565 end colours, then four bytes of 2-bit
            // indices, one byte a row.
            const uint8_t *b = &blocks[(by * (W / 4) + bx) * 8];
            const uint16_t c0 = (uint16_t)(b[0] | (b[1] << 8)), c1 = (uint16_t)(b[2] | (b[3] << 8));
            const uint32_t p0 = kglUnpackColor565(c0), p1 = kglUnpackColor565(c1);
            int palette[4][3];
            for (int ch = 0; ch < 3; ++ch)
            {
                const int a = (int)((p0 >> (8 * ch)) & 0xFF), z = (int)((p1 >> (8 * ch)) & 0xFF);
                palette[0][ch] = a;
                palette[1][ch] = z;
                // The order of the end colours selects the mode. With c0 > c1, ends 90 and 30 give
                // 70 and 50 between them; otherwise the third entry is their midpoint, 60, and the
                // fourth is black.
                palette[2][ch] = c0 > c1 ? (2 * a + z) / 3 : (a + z) / 2;
                palette[3][ch] = c0 > c1 ? (a + 2 * z) / 3 : 0;
            }
            for (int j = 0; j < 16; ++j)
            {
                // Pixels run row by row from the lowest bits: j = 6 is row 1, column 2, read from
                // b[5] shifted right by 4.
                const int index = (b[4 + j / 4] >> (2 * (j % 4))) & 3;
                const uint32_t p = picture[(4 * by + j / 4) * W + 4 * bx + j % 4];
                for (int ch = 0; ch < 3; ++ch)
                {
                    const double d = palette[index][ch] - (double)((p >> (8 * ch)) & 0xFF);
                    sum += d * d;
                }
            }
        }
    const double mse = sum / ((double)W * H * 3);
    // Identical pictures have no error to divide by, so they are reported as 99 dB.
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    KGLImageBuffer *a = Make(formatARGB, 32, 1), *b = Make(formatARGB, 32, 2);
    KGLImageBuffer *rgb24 = Make(formatRGB, 24, 3), *rgb565 = Make(formatRGB, 16, 4);
    std::printf("image buffers of %d x %d, best of %d rounds\n", W, H, kRounds);

    double ours = Best([&] { kglCopyImageBuffer(a, b, 0, 0, nullptr); });
    double ref = Best([&] {
        // Copies only the W * 4 bytes of pixels in a row, stepping each buffer by its own pitch.
        for (int y = 0; y < H; ++y)
            std::memcpy(a->ptrBuffer + y * a->pitchLine, b->ptrBuffer + y * b->pitchLine, W * 4);
    });
    Report("copy 32-bit", ours, ref, "memcpy per row");

    // Each round blends onto the result of the last. PlainBlend chooses its path from the source
    // pixel alone, so the changing destination does not alter how many pixels take each path.
    ours = Best([&] { kglBlendImageBuffer(a, b, 0, 0, nullptr); });
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
            PlainBlend(reinterpret_cast<uint32_t *>(a->ptrBuffer + y * a->pitchLine),
                       reinterpret_cast<const uint32_t *>(b->ptrBuffer + y * b->pitchLine), W);
    });
    Report("blend", ours, ref, "plain C per pixel");

    ours = Best([&] { kglHalfBlendImageBuffer(a, b, 0, 0, nullptr); });
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
            PlainHalf(reinterpret_cast<uint32_t *>(a->ptrBuffer + y * a->pitchLine),
                      reinterpret_cast<const uint32_t *>(b->ptrBuffer + y * b->pitchLine), W);
    });
    Report("half blend", ours, ref, "plain C per pixel");

    // The processor flags are saved, the SSE2 bit is added for this one measurement, and the saved
    // value is put back before the scalar form is timed.
    const uint32_t processor = nglGetProcessorType();
    nglSetProcessorType(processor | NSL_PROCESSOR_SSE2);
    ours = Best([&] { kglHalfBlendImageBuffer(a, b, 0, 0, nullptr); });
    nglSetProcessorType(processor);
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
            kglHalfBlendRowScalar(reinterpret_cast<uint32_t *>(a->ptrBuffer + y * a->pitchLine),
                                  reinterpret_cast<const uint32_t *>(b->ptrBuffer + y * b->pitchLine), W);
    });
    Report("half blend SSE2", ours, ref, "its scalar form");

    ours = Best([&] { kglConvertImageBuffer(a, rgb24, 0, 0, nullptr); });
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
        {
            const uint8_t *s = rgb24->ptrBuffer + y * rgb24->pitchLine;
            uint32_t *d = reinterpret_cast<uint32_t *>(a->ptrBuffer + y * a->pitchLine);
            // The 24-bit bytes lie blue, green, red, and are packed with full alpha: 10, 20, 30 in
            // hex become 0xFF302010.
            for (int x = 0; x < W; ++x)
                d[x] = 0xFF000000u | (s[3 * x + 2] << 16) | (s[3 * x + 1] << 8) | s[3 * x];
        }
    });
    Report("convert 24 -> 32", ours, ref, "plain C per pixel");

    ours = Best([&] { kglConvertImageBuffer(rgb565, b, 0, 0, nullptr); });
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
        {
            const uint32_t *s = reinterpret_cast<const uint32_t *>(b->ptrBuffer + y * b->pitchLine);
            uint16_t *d = reinterpret_cast<uint16_t *>(rgb565->ptrBuffer + y * rgb565->pitchLine);
            // Keeps the top 5, 6 and 5 bits of red, green and blue: 0xFFFF8040 gives 31, 32 and 8,
            // packed as 0xFC08.
            for (int x = 0; x < W; ++x)
                d[x] = (uint16_t)((((s[x] >> 19) & 0x1F) << 11) | (((s[x] >> 10) & 0x3F) << 5) | ((s[x] >> 3) & 0x1F));
        }
    });
    Report("convert 32 -> 565", ours, ref, "plain C per pixel");

    // DXT1 on a smooth picture (the noise of the others is no image).
    const int blocks = (W / 4) * (H / 4);
    std::vector<uint32_t> picture(W * H);
    // Red rises across and green down the picture, both reaching 254, while blue follows the
    // diagonal and wraps after 255.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            picture[y * W + x] = 0xFF000000u | ((x * 255 / W) << 16) | ((y * 255 / H) << 8) | ((x + y) & 0xFF);
    std::vector<uint8_t> out(blocks * 8), outReference(blocks * 8);
    // Gathers a 4 x 4 block row by row, the order in which DXT1PSNR reads the indices back. Both
    // compressors call it inside their timed loops, so its cost falls on both.
    auto blockAt = [&](int bx, int by, uint32_t *pixels) {
        for (int j = 0; j < 16; ++j)
            pixels[j] = picture[(4 * by + j / 4) * W + 4 * bx + j % 4];
    };
    ours = Best([&] {
        uint32_t pixels[16];
        for (int by = 0; by < H / 4; ++by)
            for (int bx = 0; bx < W / 4; ++bx)
            {
                blockAt(bx, by, pixels);
                kglCompressDXT1Block(&out[(by * (W / 4) + bx) * 8], pixels, false, kglDiffusionCarry);
            }
    });
    ref = Best([&] {
        uint32_t pixels[16];
        uint8_t rgba[64];
        for (int by = 0; by < H / 4; ++by)
            for (int bx = 0; bx < W / 4; ++bx)
            {
                blockAt(bx, by, pixels);
                for (int j = 0; j < 16; ++j)
                {
                    // stb_dxt takes bytes in red, green, blue, alpha order, so the packed pixels
                    // are unpacked first, within its timed loop. The 0 passed for alpha selects
                    // the 8-byte DXT1 block.
                    rgba[4 * j] = (uint8_t)(pixels[j] >> 16);
                    rgba[4 * j + 1] = (uint8_t)(pixels[j] >> 8);
                    rgba[4 * j + 2] = (uint8_t)pixels[j];
                    rgba[4 * j + 3] = 255;
                }
                stb_compress_dxt_block(&outReference[(by * (W / 4) + bx) * 8], rgba, 0, STB_DXT_NORMAL);
            }
    });
    std::printf("%-28s %8.0f blocks/s   %-26s %8.0f blocks/s   speed ratio %.3f\n", "DXT1", blocks / ours,
                "stb_dxt", blocks / ref, ref / ours);
    // The quality figures come from the blocks the last round left in out and outReference; every
    // round compresses the same picture.
    std::printf("dxt1/stb_dxt: ratio %.3f (PSNR %.2f dB, stb_dxt %.2f dB)\n", ref / ours, DXT1PSNR(out, picture),
                DXT1PSNR(outReference, picture));

    kglReleaseImageBuffer(a);
    kglReleaseImageBuffer(b);
    kglReleaseImageBuffer(rgb24);
    kglReleaseImageBuffer(rgb565);
    return 0;
}
