// Image files and the blur against references in the same run: decoding
// and encoding a 4096 x 4096 Windows bitmap and decoding a run-length TGA
// of the same size against stb_image and stb_image_write, and the 1920 x 1080 Gaussian blur on
// one thread, on every logical processor and against a plain C loop of
// the same kernel.  The best of several rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_tga_image_decoder.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <cstdio>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

using namespace KovaraGL;

namespace {

// 4096 is 0x1000, so the TGA header's two-byte little-endian sizes become the bytes 0 and 16.
constexpr int kSide = 4096, kBlurW = 1920, kBlurH = 1080, kRounds = 3;
constexpr float kSpread = 25.0f;
constexpr uint32_t kRadius = 30;

void Report(const char *name, double ours, const char *referenceName, double reference)
{
    std::printf("%-30s %9.2f ms   %-24s %9.2f ms   speed ratio %.3f\n", name, ours * 1e3, referenceName,
                reference * 1e3, reference / ours);
}

// A linear congruential step modulo 2^32. Multiplier and increment are both odd, so the lowest bit
// merely alternates; callers wanting a small number shift down from the top bits instead.
uint32_t Next(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

std::vector<uint8_t> BytesOf(KSystem::KSmartBuffer &buffer)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(buffer.GetLength()));
    buffer.Seek(0, KSystem::KFileInterface::seekBegin);
    buffer.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A 32-bit run-length TGA, bottom-up: runs of 1 to 16 equal pixels
// alternating with raw packets of 1 to 8, as drawn pictures have them.
std::vector<uint8_t> MakeRunLengthTga()
{
    // The 18-byte header: type 10 is run-length true colour, 32 is the pixel depth, and the
    // descriptor 8 declares eight alpha bits with the origin at the bottom left.
    std::vector<uint8_t> file = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, kSide & 0xFF, kSide >> 8, kSide & 0xFF,
                                 kSide >> 8, 32, 8};
    uint32_t seed = 7;
    for (int y = 0; y < kSide; ++y)
    {
        int x = 0;
        bool run = true;
        while (x < kSide)
        {
            int n = run ? 1 + static_cast<int>(Next(seed) >> 28) : 1 + static_cast<int>(Next(seed) >> 29);
            // Clipping keeps every packet inside its row: at x = 4090 a run of 16 is cut to 6, and
            // x lands exactly on kSide.
            n = n < kSide - x ? n : kSide - x;
            // The top bit marks a run and the low seven hold the count less one: a run of 16 gives
            // 0x8F, a raw packet of 8 gives 0x07.
            file.push_back(static_cast<uint8_t>((run ? 0x80 : 0) | (n - 1)));
            for (int i = 0; i < (run ? 1 : n); ++i)
            {
                const uint32_t p = Next(seed) | 0xFF000000u;
                for (int b = 0; b < 4; ++b)
                    file.push_back(static_cast<uint8_t>(p >> (8 * b)));
            }
            x += n;
            run = !run;
        }
    }
    return file;
}

// Our decode of the bytes (from memory), -1 when it failed.
template <class Decoder> double TimeDecode(const std::vector<uint8_t> &bytes)
{
    Decoder decoder;
    KSystem::KSmartBuffer buffer;
    buffer.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    bool failed = false;
    const double t = BestOf(kRounds, [&] {
        // The image is new in each round, so creating and destroying it is part of the measured
        // time; the decoder and the filled buffer are not.
        KGLSmartImage image;
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        // Or-ing the result in keeps a failure from any round, even if a later one succeeds.
        failed |= decoder.DecodeImage(&image, &buffer, 0) != 0;
    });
    return failed ? -1 : t;
}

double TimeStbDecode(const std::vector<uint8_t> &bytes)
{
    bool failed = false;
    const double t = BestOf(kRounds, [&] {
        int w = 0, h = 0, n = 0;
        // The final 4 asks for four channels, so the 24-bit bitmap is widened to 32 bits as part
        // of the timed work; n only receives the file's own channel count.
        stbi_uc *p = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
        failed |= p == nullptr || w != kSide || h != kSide;
        stbi_image_free(p);
    });
    return failed ? -1 : t;
}

// Pixels and a descriptor pointing into them. Copying the object or resizing the vector would
// leave ptrBuffer aimed at the wrong storage.
struct Buffer32
{
    Buffer32(int w, int h) : pixels(static_cast<size_t>(w) * h)
    {
        buffer.format = formatRGB;
        buffer.depth = 32;
        buffer.pitchPixel = 4;
        buffer.width = w;
        buffer.height = h;
        buffer.pitchLine = 4 * w;
        buffer.ptrBuffer = reinterpret_cast<uint8_t *>(pixels.data());
    }
    std::vector<uint32_t> pixels;
    KGLImageBuffer buffer;
};

// The blur's kernel as the engine builds it, for the plain loop.
std::vector<uint32_t> Kernel(float spread, uint32_t limit)
{
    const uint32_t n = limit < 126 ? limit : 126;
    std::vector<int64_t> w(n + 1);
    int64_t sum = 0;
    for (uint32_t i = 0; i <= n; ++i)
    {
        // Distances are odd numbers, 1, 3, 5 and so on. With a spread of 25 the first weights are
        // 251, 214 and 155.
        const double d = 2.0 * i + 1.0;
        int64_t v = std::llround(256.0 * std::exp(-0.5 * d * d / spread));
        w[i] = v <= 1 ? 1 : v;
        // The vector holds the centre and one side only, so every weight but the centre counts
        // twice. For spread 25 and limit 30 the sum is 1399.
        sum += i == 0 ? w[i] : 2 * w[i];
    }
    std::vector<uint32_t> k;
    for (uint32_t j = 0; j <= n; ++j)
    {
        // Scales to 1/256 units, rounding down: 251 * 256 / 1399 gives 45, then 39, 28, 17, 9, 4,
        // 1. Both sides together make 241, not 256, so the blur darkens slightly.
        const uint32_t kj = static_cast<uint32_t>(w[j] * 256 / sum);
        // Weights never grow outwards, so all after the first zero would be zero too. The centre
        // always survives, which PlainPass needs for a radius of at least 0.
        if (kj == 0)
            break;
        k.push_back(kj);
    }
    return k;
}

// One pass of the plain loop: per pixel, per tap, per channel.
void PlainPass(uint32_t *pDst, const uint32_t *pSrc, int w, int h, const std::vector<uint32_t> &k, bool horizontal)
{
    const int r = static_cast<int>(k.size()) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            uint32_t acc[4] = {};
            for (int j = -r; j <= r; ++j)
            {
                int sx = x, sy = y;
                // Coordinates beyond an edge are clamped, repeating the border pixel: x = 2 with j
                // = -6 reads column 0.
                if (horizontal)
                    sx = x + j < 0 ? 0 : x + j >= w ? w - 1 : x + j;
                else
                    sy = y + j < 0 ? 0 : y + j >= h ? h - 1 : y + j;
                const uint32_t p = pSrc[static_cast<size_t>(sy) * w + sx], kj = k[j < 0 ? -j : j];
                for (int c = 0; c < 4; ++c)
                {
                    // The shift truncates at each tap, not once at the end, so flat 255 comes out
                    // as 228 with the kernel above. Moving the shift would change the bytes that
                    // main compares.
                    const uint32_t v = acc[c] + ((((p >> (8 * c)) & 0xFF) * kj) >> 8);
                    acc[c] = v > 255 ? 255 : v;
                }
            }
            pDst[static_cast<size_t>(y) * w + x] = acc[0] | acc[1] << 8 | acc[2] << 16 | acc[3] << 24;
        }
}

} // namespace

int main()
{
    nglInitializeFpuState();
    std::printf("image files of %d x %d and the blur of %d x %d, best of %d rounds\n", kSide, kSide, kBlurW, kBlurH,
                kRounds);

    // The bitmap: our encoder writes it, both decoders read it.
    KGLSmartImage picture;
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 24;
    info.width = kSide;
    info.height = kSide;
    if (picture.CreateBuffer(&info, 0, 1, 0) != 0)
    {
        std::printf("cannot create the picture\n");
        return 1;
    }
    // The same pixels as tight rows for stb_image_write.
    std::vector<uint8_t> rows(static_cast<size_t>(3) * kSide * kSide);
    {
        KGLImageInfo locked;
        uint8_t *p = picture.LockBuffer(&locked, lockWrite, nullptr);
        uint32_t seed = 3;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < 3 * kSide; ++x)
            {
                const uint8_t v = static_cast<uint8_t>(Next(seed) >> 24);
                // The locked picture is addressed by its own pitch, which may differ from the
                // tight 3 * kSide used for rows.
                p[static_cast<size_t>(y) * locked.pitchLine + x] = v;
                rows[static_cast<size_t>(y) * 3 * kSide + x] = v;
            }
        picture.UnlockBuffer(lockWrite);
    }
    KGLWindowsBitmapEncoder encoder;
    std::vector<uint8_t> bmp;
    bool failed = false;
    const double encode = BestOf(kRounds, [&] {
        KSystem::KSmartBuffer out;
        failed |= encoder.EncodeImage(&out, &picture, L"image/bmp", nullptr) != 0;
        // Only the first round copies the file out, so the later rounds time the encoder without
        // that cost.
        if (bmp.empty())
            bmp = BytesOf(out);
    });
    std::vector<uint8_t> written;
    // Reserving here, and clearing without releasing storage each round, keeps vector growth out
    // of the timing while the output is no larger than our bitmap.
    written.reserve(bmp.size());
    const double stbEncode = BestOf(kRounds, [&] {
        written.clear();
        failed |= stbi_write_bmp_to_func(
                      [](void *pContext, void *pData, int size) {
                          // The writer delivers the file in pieces, so each call appends.
                          auto *pOut = static_cast<std::vector<uint8_t> *>(pContext);
                          pOut->insert(pOut->end(), static_cast<uint8_t *>(pData), static_cast<uint8_t *>(pData) + size);
                      },
                      &written, kSide, kSide, 3, rows.data()) == 0;
    });
    if (failed || bmp.empty())
    {
        std::printf("the bitmap encoder failed\n");
        return 1;
    }
    Report("BMP 24-bit encode", encode, "stb_image_write", stbEncode);
    Report("BMP 24-bit decode", TimeDecode<KGLWindowsBitmapDecoder>(bmp), "stb_image", TimeStbDecode(bmp));

    const std::vector<uint8_t> tga = MakeRunLengthTga();
    Report("TGA 32-bit run-length decode", TimeDecode<KGLTGAImageDecoder>(tga), "stb_image", TimeStbDecode(tga));

    // The blur: one thread, every logical processor, and the plain loop.
    Buffer32 src(kBlurW, kBlurH), dst(kBlurW, kBlurH), tmp(kBlurW, kBlurH), plain(kBlurW, kBlurH),
        plainTmp(kBlurW, kBlurH);
    uint32_t seed = 11;
    for (uint32_t &p : src.pixels)
        p = Next(seed);
    const uint32_t cpus = KSystem::GetLogicalProcessorCount();
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    double blur[2];
    // The second run uses at most 16 threads: 24 processors still give 16.
    const uint32_t threads[2] = {1, cpus > 16 ? 16 : cpus};
    for (int k = 0; k < 2; ++k)
    {
        // The blur call has no thread argument; the count is set through this global, which is
        // restored after both runs.
        KSystem::g_cpuLogicalCount = threads[k];
        blur[k] = BestOf(kRounds, [&] {
            failed |= kglGaussianBlur(&dst.buffer, &src.buffer, kSpread, &tmp.buffer, kRadius) != 0;
        });
    }
    KSystem::g_cpuLogicalCount = saved;
    const std::vector<uint32_t> kernel = Kernel(kSpread, kRadius);
    // Timed once, unlike the blur's best of three. The horizontal pass fills plainTmp, which the
    // vertical pass then reads.
    const double plainTime = BestOf(1, [&] {
        PlainPass(plainTmp.pixels.data(), src.pixels.data(), kBlurW, kBlurH, kernel, true);
        PlainPass(plain.pixels.data(), plainTmp.pixels.data(), kBlurW, kBlurH, kernel, false);
    });
    if (failed)
    {
        std::printf("the blur failed\n");
        return 1;
    }
    std::printf("blur kernel: %u taps\n", static_cast<unsigned>(2 * kernel.size() - 1));
    // dst holds the result of the last, multi-threaded run. A difference is only noted and does
    // not change the exit code.
    if (plain.pixels != dst.pixels)
        std::printf("note: the plain loop's bytes differ from the blur's\n");
    char name[64];
    std::snprintf(name, sizeof name, "blur on %u threads", static_cast<unsigned>(threads[1]));
    // Here the ratio is the gain from threading: 4.000 means four times as fast as one thread.
    Report(name, blur[1], "blur on 1 thread", blur[0]);
    Report("blur on 1 thread", blur[0], "plain C loop", plainTime);
    return 0;
}
