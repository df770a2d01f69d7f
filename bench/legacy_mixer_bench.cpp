// The software mixer in stream mode: 16 stereo 16-bit 44100 Hz sounds
// mixed into 10 s of 16-bit stereo output at unit gains, against a plain
// loop here that converts nothing and adds the same samples with
// saturation.  Prints the plain loop's time over Render's.
#include "bench_timing.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "legacy/sound/nwave_mixing_server.h"
#include "legacy/sound/nwave_sound.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kSounds = 16, kRate = 44100, kSeconds = 10, kFrames = kRate * kSeconds;

} // namespace

int main()
{
    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = kRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = kRate * 4;
    std::vector<std::vector<int16_t>> data(kSounds, std::vector<int16_t>(size_t(kFrames) * 2));
    // Samples stay within -2000 to 1999, so even 16 of them at one place sum to no less than
    // -32000 and no more than 31984. The saturation in the plain loop is computed but never
    // changes a value.
    for (uint32_t s = 0; s < kSounds; ++s)
        for (size_t i = 0; i < data[s].size(); ++i)
            data[s][i] = static_cast<int16_t>(((i * (s + 3) * 131) % 4000) - 2000);

    double mixed = 0;
    uint32_t check = 0;
    // Server and sounds are built anew in each round, so that every round plays from the first
    // sample; their set-up and the reads of the output count in the time.
    mixed = BestOf(3, [&] {
        NStreamBuffer output;
        NWaveMixingServer server;
        server.OpenStream(&output, 500, 33, kRate, 2, 16);
        // Declared after the server and the output, so the sounds are destroyed first, then the
        // server, then the buffer it was opened on.
        std::vector<std::unique_ptr<NWaveSound>> sounds;
        for (uint32_t s = 0; s < kSounds; ++s)
        {
            sounds.emplace_back(new NWaveSound(&server));
            sounds.back()->SetDataRef(&format, data[s].data(), kFrames * 4);
            sounds.back()->Play(false, nullptr);
        }
        std::vector<uint8_t> sink(65536);
        // 441000 frames in steps of 4096 take 108 calls; the last one reaches 1368 frames past the
        // sounds' end.
        for (uint32_t done = 0; done < kFrames; done += 4096)
        {
            server.Render(4096);
            // Emptied after every block, so the output does not pile up over the ten seconds.
            while (output.Read(sink.data(), static_cast<uint32_t>(sink.size())) != 0)
                check += sink[7];
        }
    });
    std::vector<int16_t> out(size_t(kFrames) * 2);
    const double plain = BestOf(3, [&] {
        // Without this, each round would add onto the sums of the round before.
        std::memset(out.data(), 0, out.size() * 2);
        for (uint32_t s = 0; s < kSounds; ++s)
        {
            const int16_t *in = data[s].data();
            for (size_t i = 0; i < out.size(); ++i)
            {
                int v = out[i] + in[i];
                out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
            }
        }
    });
    std::printf("%u sounds, %u s at %u Hz: Render %.2f ms, plain add %.2f ms (check %u %d)\n", kSounds, kSeconds, kRate,
                mixed * 1e3, plain * 1e3, check, int(out[12345]));
    std::printf("legacy-mixer/plain-add: %.2f\n", plain / mixed);
    return 0;
}
