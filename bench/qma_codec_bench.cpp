// QMA sound encoding and decoding against zlib on the same PCM: 60 s of
// 44.1 kHz stereo music-like sound (chords with attacks, a little noise),
// coded in one-second packets (a lead packet every fourth) at presets 0, 4
// and 8 with every architecture, by both generations.  Speeds are given as
// multiples of real time and as ratios to zlib's deflate (default level)
// and inflate of the same bytes; the aim is decoding preset 4, architecture
// -1, at no less than a twentieth of inflate's speed.
#include "tests/support/kovaragl/qma_stream_helpers.h"

#include "bench_timing.h"

#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

using namespace QMATest;

constexpr uint32_t kRate = 44100;
constexpr uint32_t kSeconds = 60;

Bytes MusicLikeFixture()
{
    // 44100 x 60 = 2,646,000 frames, which as 16-bit stereo make 10,584,000 bytes of PCM.
    const uint32_t frames = kRate * kSeconds;
    std::vector<int16_t> samples(size_t(frames) * 2);
    std::mt19937 random(60);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double roots[4] = {220.0, 261.63, 196.0, 174.61};
    for (uint32_t i = 0; i < frames; ++i)
    {
        const double t = double(i) / kRate;
        // The time within each half-second restarts the envelope at 1, and it falls to exp(-2),
        // about 0.14, before the next attack.
        const double beat = std::fmod(t, 0.5);
        const double envelope = std::exp(-4.0 * beat);
        // The root changes every two seconds and the four repeat after eight: at t = 5 s, 220500 /
        // 88200 is 2, giving 196.0.
        const double root = roots[(i / (2 * kRate)) % 4];
        double left = 0.0, right = 0.0;
        // Six harmonics weighted 1 / h sum to at most 2.45, so the left sample stays within 7000 x
        // 2.45 + 27, about 17,200, and the right one's limit is lower still; no clipping is needed
        // before the cast to 16 bits.
        for (int h = 1; h <= 6; ++h)
        {
            left += std::sin(2 * M_PI * root * h * t) / h;
            right += std::sin(2 * M_PI * root * 1.5 * h * t + 0.3 * h) / h;
        }
        const double n = 0.03 * noise(random);
        samples[2 * size_t(i)] = static_cast<int16_t>(std::lrint(7000.0 * envelope * left + 900.0 * n));
        samples[2 * size_t(i) + 1] = static_cast<int16_t>(std::lrint(6000.0 * envelope * right + 900.0 * n));
    }
    return ToBytes(samples);
}

} // namespace

int main()
{
    // Both sets of tables are built here, so the cost of these calls stays out of the timings.
    qordaInitializeTransformTables();
    BuildDctTables();
    const Bytes pcm = MusicLikeFixture();

    uLongf deflatedSize = compressBound(static_cast<uLong>(pcm.size()));
    Bytes deflated(deflatedSize);
    const double deflateSeconds = BestOf(1, [&] {
        // Holds the capacity on entry and the coded size on return, so it is set again inside the
        // timed body; inflating then uses the final value.
        deflatedSize = compressBound(static_cast<uLong>(pcm.size()));
        compress2(deflated.data(), &deflatedSize, pcm.data(), static_cast<uLong>(pcm.size()), Z_DEFAULT_COMPRESSION);
    });
    Bytes inflated(pcm.size());
    const double inflateSeconds = BestOf(2, [&] {
        uLongf size = static_cast<uLongf>(inflated.size());
        uncompress(inflated.data(), &size, deflated.data(), deflatedSize);
    });
    std::printf("zlib: deflate %.1fx real time, inflate %.1fx real time, %.1f%% of the PCM\n",
                kSeconds / deflateSeconds, kSeconds / inflateSeconds, 100.0 * deflatedSize / pcm.size());
    std::printf("%-7s %-6s %-5s %10s %10s %12s %12s %8s\n", "gen", "preset", "arch", "enc xRT", "dec xRT",
                "enc/deflate", "dec/inflate", "size %");
    for (const int preset : {0, 4, 8})
        for (const int32_t architecture : {kQMAHuffman, kQMAHuffmanPlanes, kQMAArithmetic, kQMAGamma})
            for (const Generation generation : {legacy, newer})
            {
                // With this pair skipped, the loops print 24 - 3 = 21 rows.
                if (generation == legacy && architecture == kQMAGamma)
                    continue;
                QMASoundInfo info;
                info.channelCount = 2;
                info.sampleRate = kRate;
                info.bitsPerSample = 16;
                QMAEncoderParameters parameters;
                parameters.LoadPreset(preset, info, generation == newer);
                // Set after LoadPreset, which is handed info too, so that the loop's architecture
                // is the one coded.
                info.architecture = architecture;
                std::vector<Packet> packets;
                int status = 0;
                const double encodeSeconds = BestOf(1, [&] {
                    // Emptied inside the body so that running more rounds would not pile up
                    // packets.
                    packets.clear();
                    StreamEncoder encoder(generation, info);
                    encoder.SetParameter(parameters);
                    // Status codes are OR-ed over encoding and decoding, so a nonzero one from
                    // either marks the row as failed.
                    status |= encoder.Encode(info, pcm, kRate, packets, 4);
                });
                Bytes decoded;
                const double decodeSeconds = BestOf(2, [&] {
                    StreamDecoder decoder(generation, info);
                    status |= decoder.Decode(info, packets, decoded);
                });
                size_t coded = 0;
                // Counts a header for each packet, not the payloads alone.
                for (const Packet &packet : packets)
                    coded += packet.payload.size() + QMAPacketHeader::kSize;
                // The two ratio columns divide zlib's seconds by QMA's: inflating in 0.1 s against
                // decoding in 1.25 s prints 0.080, which meets the aim of a twentieth, 0.05.
                std::printf("%-7s %-6d %-5d %10.1f %10.1f %12.3f %12.3f %8.2f%s\n",
                            generation == newer ? "newer" : "legacy", preset, architecture, kSeconds / encodeSeconds,
                            kSeconds / decodeSeconds, deflateSeconds / encodeSeconds, inflateSeconds / decodeSeconds,
                            100.0 * coded / pcm.size(), status != 0 ? "  (failed)" : "");
            }
    return 0;
}
