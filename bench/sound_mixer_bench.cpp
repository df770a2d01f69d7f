// The software mixer and the equaliser.  Mixing: 16 lines of 44.1 kHz
// stereo 16-bit sound (static loops) into a 48 kHz stereo mix, one 40 ms
// slice at a time, in output frames per second and as a ratio to memcpy of
// the bytes the lines deliver.  Equalising: hops per second of a 1,024-point
// frame a quarter frame apart on mono 16-bit sound, as a ratio to the bare
// forward and inverse DCT pair on the same frames (the aim is 0.5 or more).
#include "bench_timing.h"

#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaragl/media/kgl_sound_filter.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kLines = 16;
constexpr uint32_t kSliceMs = 40;
constexpr int kSlices = 250; // 10 s of mix

std::vector<int16_t> Tone(uint32_t frames, double frequency)
{
    std::vector<int16_t> v(frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
    {
        const double s = std::sin(2 * M_PI * frequency * i / 44100.0);
        v[2 * i] = static_cast<int16_t>(3000 * s);
        v[2 * i + 1] = static_cast<int16_t>(-2000 * s);
    }
    return v;
}

double MixSeconds()
{
    KGLSoundSoftwareMixer mixer;
    mixer.SetFormat(KGLSoundFormat{0, 48000, 2, 16});
    std::vector<std::unique_ptr<KGLSoundMixerLinePlayer>> lines;
    for (int i = 0; i < kLines; ++i)
    {
        const std::vector<int16_t> tone = Tone(44100, 110.0 * (i + 1));
        auto line = std::make_unique<KGLSoundMixerLinePlayer>(&mixer);
        line->Open(KGLSoundFormat{0, 44100, 2, 16});
        line->WriteStatic(tone.data(), static_cast<uint32_t>(tone.size() * 2));
        line->Play(KGLSoundPlayerInterface::playLoop);
        lines.push_back(std::move(line));
    }
    std::vector<uint8_t> out(48000 * 4);
    return BestOf(3, [&] {
        for (int s = 0; s < kSlices; ++s)
        {
            mixer.Mix(kSliceMs);
            mixer.ReadOutput(out.data(), static_cast<uint32_t>(out.size()));
        }
    });
}

double CopySeconds()
{
    // The bytes the lines deliver over the same slices.
    const size_t bytes = size_t(44100) * kSliceMs / 1000 * 4;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    volatile uint8_t sink = 0;
    const double t = BestOf(3, [&] {
        for (int s = 0; s < kSlices; ++s)
            for (int i = 0; i < kLines; ++i)
            {
                std::memcpy(to.data(), from.data(), bytes);
                sink = sink + to[(s + i) % bytes];
            }
    });
    return t;
}

constexpr int kDegree = 10;
constexpr uint32_t kN = 1u << kDegree;
constexpr uint32_t kDivisor = 4;
constexpr uint32_t kHops = 4000;

double EqualiserSeconds()
{
    const uint32_t h = kN / kDivisor;
    std::vector<int16_t> input(size_t(h) * kHops);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<int16_t>(8000 * std::sin(0.01 * i));
    return BestOf(3, [&] {
        KGLSoundEqualizerFilter filter;
        filter.SetWindow(kDegree, kDivisor);
        filter.Initialize(KGLSoundFormat{0, 44100, 1, 16});
        std::vector<uint8_t> out(h * 2 * 16);
        for (uint32_t i = 0; i < kHops; i += 16)
        {
            filter.Write(input.data() + size_t(i) * h, h * 2 * 16);
            while (filter.GetOutputSize() > 0)
                filter.Read(out.data(), static_cast<uint32_t>(out.size()));
        }
    });
}

double DctPairSeconds()
{
    std::vector<float> frame(kN), spectrum(kN), inverse(kN), work(kN);
    volatile float sink = 0;
    return BestOf(3, [&] {
        for (uint32_t i = 0; i < kHops; ++i)
        {
            for (uint32_t k = 0; k < kN; ++k)
                frame[k] = static_cast<float>((k * 7 + i) % 101) * 0.01f;
            RecursiveFastDct(spectrum.data(), 1, frame.data(), work.data(), kDegree);
            RecursiveFastIdct(inverse.data(), spectrum.data(), 1, work.data(), kDegree);
            sink = sink + inverse[i % kN];
        }
    });
}

} // namespace

int main()
{
    qordaInitializeTransformTables();
    const double mix = MixSeconds();
    const double copy = CopySeconds();
    const double frames = 48000.0 * kSliceMs / 1000 * kSlices;
    std::printf("mix_16_lines_frames_per_s %.0f\n", frames / mix);
    std::printf("memcpy_same_bytes_frames_per_s %.0f\n", frames / copy);
    std::printf("mix_to_memcpy_ratio %.4f\n", copy / mix);
    const double eq = EqualiserSeconds();
    const double dct = DctPairSeconds();
    std::printf("equaliser_hops_per_s %.0f\n", kHops / eq);
    std::printf("dct_pair_per_s %.0f\n", kHops / dct);
    std::printf("equaliser_to_dct_pair_ratio %.3f (aim 0.5 or more)\n", dct / eq);
    return 0;
}
