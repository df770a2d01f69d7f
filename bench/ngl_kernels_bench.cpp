// The previous generation's image and vector kernels against plain
// references in the same run: 1920 x 1080 conversion of 24 into 32 bits and
// dithered conversion of 32 into 16 bits against plain C loops of the same
// formulas, the SSE streaming fill against memset of the same rows, and
// TransformVectors over 1M vectors (SSE set, x87 set and a plain C++ loop;
// an aligned output lets the SSE set stream past the cache, an output one
// float off does not), and nglMixWave of one second of 44.1 kHz 16-bit
// stereo at volume 0.5, MMX form against the scalar form.  The best of
// several rounds is reported.
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "kernels/ngl_image_buffer.h"
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_vector_math.h"
#include "kernels/ngl_wave_mix.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080, kRounds = 5, kVectors = 1 << 20;

template <class Fn> double Best(Fn fn)
{
    return BestOf(kRounds, fn);
}

void Report(const char *name, double ours, double reference, const char *referenceName)
{
    std::printf("%-34s %8.2f ms   %-30s %8.2f ms   speed ratio %.3f\n", name, ours * 1e3, referenceName,
                reference * 1e3, reference / ours);
}

NGL_IMAGE_INFO *Make(uint32_t bits, uint32_t seed)
{
    NGL_IMAGE_INFO *image = nglCreateImageBuffer(1, W, H, bits, 0);
    for (int y = 0; y < H; ++y)
    {
        uint8_t *row = image->pixels + y * image->bytesPerLine;
        for (int x = 0; x < W * int(bits / 8); ++x)
        {
            seed = seed * 1664525u + 1013904223u;
            row[x] = uint8_t(seed >> 24);
        }
    }
    return image;
}

uint8_t *Row(NGL_IMAGE_INFO *image, int y)
{
    return image->pixels + y * image->bytesPerLine;
}

// The dithered reduction to 5-5-5, written as one plain loop.
void PlainDither(NGL_IMAGE_INFO *target, NGL_IMAGE_INFO *source)
{
    uint32_t x = 0x87654321u;
    for (int y = 0; y < H; ++y)
    {
        const uint8_t *s = Row(source, y);
        uint16_t *d = reinterpret_cast<uint16_t *>(Row(target, y));
        for (int i = 0; i < W; ++i, s += 4)
        {
            uint32_t w = 0, out = 0;
            for (int k = 0; k < 3; ++k)
            {
                x = x * 9 + 0x843AB539u;
                w = (w >> 3) | (uint32_t(s[k]) << 29);
                uint32_t five = (s[k] >> 3) + (x < w);
                out |= (five > 31 ? 31 : five) << (5 * k);
            }
            d[i] = uint16_t(out);
        }
    }
}

void PlainTransform(const float *m, float *dst, const float *src, const float *offset, int count)
{
    for (int i = 0; i < count; ++i, src += 4, dst += 4)
    {
        const float x = src[0], y = src[1], z = src[2];
        dst[0] = m[0] * x + m[1] * y + m[2] * z + offset[0];
        dst[1] = m[4] * x + m[5] * y + m[6] * z + offset[1];
        dst[2] = m[8] * x + m[9] * y + m[10] * z + offset[2];
        dst[3] = 0.0f;
    }
}

void UseVectorSet(uint32_t processor)
{
    nglSetProcessorType(processor);
    nglSetupVectorMath();
}

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    const uint32_t processor = nglGetProcessorType();
    std::printf("processor word 0x%X; images of %d x %d, %d vectors, best of %d rounds\n", processor, W, H,
                kVectors, kRounds);

    NGL_IMAGE_INFO *rgb24 = Make(24, 1), *rgb32 = Make(32, 2), *rgb16 = Make(16, 3), *out32 = Make(32, 4);
    double ours = Best([&] { nglConvertImageFormat(out32, rgb24); });
    double ref = Best([&] {
        for (int y = 0; y < H; ++y)
        {
            const uint8_t *s = Row(rgb24, y);
            uint32_t *d = reinterpret_cast<uint32_t *>(Row(out32, y));
            for (int x = 0; x < W; ++x)
                d[x] = 0xFF000000u | uint32_t(s[3 * x + 2]) << 16 | uint32_t(s[3 * x + 1]) << 8 | s[3 * x];
        }
    });
    Report("convert 24 -> 32", ours, ref, "plain C loop");

    ours = Best([&] { nglConvertImageFormat(rgb16, rgb32); });
    ref = Best([&] { PlainDither(rgb16, rgb32); });
    Report("convert 32 -> 16 dithered", ours, ref, "plain C loop");

    {
        WAVEFORMATEX wave{};
        wave.wFormatTag = WAVE_FORMAT_PCM;
        wave.nChannels = 2;
        wave.nSamplesPerSec = 44100;
        wave.wBitsPerSample = 16;
        std::vector<int16_t> mix(2 * 44100), sound(2 * 44100);
        for (size_t i = 0; i < sound.size(); ++i)
            sound[i] = int16_t(i * 7919);
        const float half[2] = {0.5f, 0.5f};
        nglSetProcessorType(processor | NSL_PROCESSOR_MMX);
        ours = Best([&] { nglMixWave(&wave, mix.data(), sound.data(), half, 44100); });
        // Bit 0x1 keeps the word non-zero (0 would detect the processor).
        nglSetProcessorType((processor & ~uint32_t(NSL_PROCESSOR_MMX)) | 0x1);
        ref = Best([&] { nglMixWave(&wave, mix.data(), sound.data(), half, 44100); });
        nglSetProcessorType(processor);
        Report("mix 1 s 44.1 kHz stereo, MMX", ours, ref, "scalar form");
    }

    nglSetProcessorType(processor | NSL_PROCESSOR_SSE);
    ours = Best([&] { nglFillImageBuffer(out32, 0x12345678); });
    ref = Best([&] {
        for (int y = 0; y < H; ++y)
            std::memset(Row(out32, y), 0x5A, size_t(out32->bytesPerLine));
    });
    nglSetProcessorType(processor);
    Report("fill 32-bit, SSE streaming", ours, ref, "memset per row");

    // One more element than the vectors, so the output can start a float
    // (4 bytes) past its 16-byte boundary and miss the streaming path.
    std::vector<float> source(4 * kVectors), output(4 * kVectors + 8);
    for (int i = 0; i < 4 * kVectors; ++i)
        source[i] = float(i % 1000) * 0.25f - 100.0f;
    float *aligned = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(output.data()) + 15) & ~uintptr_t(15));
    float *unaligned = aligned + 1;
    alignas(16) const float matrix[12] = {0.8f, -0.6f, 0.0f, 0.0f, 0.6f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    const float offset[3] = {1.0f, 2.0f, 3.0f};

    const double plain = Best([&] { PlainTransform(matrix, aligned, source.data(), offset, kVectors); });
    UseVectorSet(processor | NSL_PROCESSOR_SSE);
    const double sseStream =
        Best([&] { g_nglVectorMath.TransformVectors(matrix, aligned, source.data(), offset, kVectors); });
    const double ssePlain =
        Best([&] { g_nglVectorMath.TransformVectors(matrix, unaligned, source.data(), offset, kVectors); });
    UseVectorSet(processor & ~uint32_t(NSL_PROCESSOR_SSE | NSL_PROCESSOR_SSE2 | NSL_PROCESSOR_SSE3));
    const double x87Aligned =
        Best([&] { g_nglVectorMath.TransformVectors(matrix, aligned, source.data(), offset, kVectors); });
    const double x87Unaligned =
        Best([&] { g_nglVectorMath.TransformVectors(matrix, unaligned, source.data(), offset, kVectors); });
    UseVectorSet(processor);
    Report("TransformVectors SSE, streaming", sseStream, x87Aligned, "x87 set, aligned output");
    Report("TransformVectors SSE, no streaming", ssePlain, x87Unaligned, "x87 set, output 4 bytes off");
    Report("TransformVectors SSE, streaming", sseStream, plain, "plain C++ loop");
    Report("TransformVectors SSE, no streaming", ssePlain, plain, "plain C++ loop");
    Report("TransformVectors SSE, streaming", sseStream, ssePlain, "SSE set, no streaming");

    nglReleaseImageBuffer(rgb24);
    nglReleaseImageBuffer(rgb32);
    nglReleaseImageBuffer(rgb16);
    nglReleaseImageBuffer(out32);
    return 0;
}
