// The DirectShow renderer's picture step against memcpy, in the same run:
// frames per second of PresentSample of a 1280 x 720 sample (YUY2 into the
// 32-bit frame image, and bottom-up RGB24 into the 24-bit one), and of
// memcpy of one sample's bytes.  The best of several rounds is reported.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 1280, kHeight = 720;
constexpr int kFrames = 40;
constexpr int kRounds = 5;

struct Format
{
    const char *name;
    GUID subtype;
    // Bits per pixel of the sample, used both for the media type and for the sample's byte count.
    uint16_t bits;
    uint32_t compression;
};

} // namespace

// Each format gets its own filter and sample. The PresentSample rounds finish before the memcpy
// rounds start, because the latter change the sample's bytes.
int main()
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const Format formats[] = {
        {"YUY2 to 32-bit", dshow_test::Fourcc("YUY2"), 16, MAKEFOURCC('Y', 'U', 'Y', '2')},
        {"RGB24 to 24-bit", MEDIASUBTYPE_RGB24, 24, BI_RGB},
    };
    // Starts far above a real ratio, so the first format's result replaces it.
    double worst = 1e9;
    for (const Format &format : formats)
    {
        KovaraGL::KGLDSRenderMediaPlayer::Filter *filter = new KovaraGL::KGLDSRenderMediaPlayer::Filter(nullptr);
        dshow_test::VideoType type(format.subtype, kWidth, kHeight, format.bits, format.compression);
        if (filter->AdoptMediaType(&type.mt) != S_OK)
        {
            std::printf("%s: the media type was refused\n", format.name);
            return 1;
        }
        // The size_t cast makes the whole product size_t. YUY2 gives 1280 * 720 * 16 / 8 =
        // 1,843,200 bytes and RGB24 2,764,800; an RGB24 row of 3,840 bytes is a multiple of 4 and
        // needs no padding.
        const size_t bytes = size_t(kWidth) * kHeight * format.bits / 8;
        dshow_test::FakeSample *sample = new dshow_test::FakeSample(dshow_test::Pattern(bytes));
        std::vector<uint8_t> copy(bytes);
        bool failed = false;
        const double ours = BestOf(kRounds, [&]() {
            // Once a frame fails, the || skips the remaining calls, so the time means nothing and
            // is dropped below.
            for (int i = 0; i < kFrames; ++i)
                failed = failed || filter->PresentSample(sample) != S_OK;
        });
        const double reference = BestOf(kRounds, [&]() {
            for (int i = 0; i < kFrames; ++i)
            {
                std::memcpy(copy.data(), sample->m_bytes.data(), bytes);
                // Feeding a copied byte back into the source makes each copy depend on the one
                // before, so the compiler cannot drop the loop.
                sample->m_bytes[size_t(i) % bytes] ^= copy[(size_t(i) * 7) % bytes];
            }
        });
        if (failed)
        {
            std::printf("%s: a frame failed\n", format.name);
            return 1;
        }
        // Both times cover kFrames frames, so time over time equals the ratio of the frame rates:
        // 10 ms for memcpy against 50 ms here gives 0.2.
        const double ratio = reference / ours;
        worst = ratio < worst ? ratio : worst;
        std::printf("1280x720 %-16s PresentSample %8.1f fps   memcpy %8.1f fps   ratio %.3f\n", format.name,
                    kFrames / ours, kFrames / reference, ratio);
        sample->Release();
        filter->Release();
    }
    std::printf("worst ratio %.3f (aim: 0.1 or more)\n", worst);
    ::CoUninitialize();
    return 0;
}
