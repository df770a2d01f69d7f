// Streaming video codec throughput on 1920 x 1080 frames, in frames per
// second and as a ratio to memcpy of one frame in the same run: refresh
// frames (all I-blocks) and difference frames with 10 % of the macroblocks
// changed, each coded and decoded.  The aim: decoding a 10 %-changed frame
// in less than the time of 20 frame copies.
#include "common/kovaraglx/extra/kglx_stream_video_codec.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace KovaraGL;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
// Four bytes a pixel with no padding between rows: 1920 * 4 = 7680 bytes from one row to the next.
constexpr int32_t kPitch = kWidth * 4;
constexpr int kRounds = 3;

// The picture is a smooth gradient plus a little noise, so it is neither flat nor random. The
// noise comes from the top bits of the generator: shifts by 29, 28 and 30 add at most 7, 15 and 3
// to the three colour bytes, and the mask wraps sums above 255. The same seed gives the same
// picture in each run.
void Fill(std::vector<uint8_t> &picture, uint32_t seed)
{
    uint32_t state = seed;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            state = state * 1664525u + 1013904223u;
            uint8_t *p = picture.data() + (size_t)y * kPitch + x * 4;
            p[0] = (uint8_t)((x + (state >> 29)) & 255);
            p[1] = (uint8_t)((y * 2 + (state >> 28)) & 255);
            p[2] = (uint8_t)(((x ^ y) + (state >> 30)) & 255);
            p[3] = 255;
        }
}

// One decoder serves all rounds, and parsing the payloads is part of the measured time. The
// picture in out is carried over from round to round and from one call to the next, so the order
// of the calls in main matters. A payload that does not parse is passed over.
double DecodeTime(const std::vector<KGLStreamBytes> &payloads, std::vector<uint8_t> &out)
{
    KGLStreamVideoDecoder decoder;
    return BestOf(kRounds, [&] {
        for (const KGLStreamBytes &payload : payloads) {
            StreamVideoPacketView view;
            if (KGLMediaStreamProtocol::ParseVideoPayload(payload.data(), payload.size(), view))
                decoder.DecodePacket(view, out.data(), kPitch, nullptr);
        }
    });
}

} // namespace

int main()
{
    std::vector<uint8_t> first((size_t)kPitch * kHeight), second, out((size_t)kPitch * kHeight);
    Fill(first, 7);
    second = first;
    // Every tenth macroblock changes.
    const uint32_t columns = (kWidth + 15) / 16, count = columns * ((kHeight + 15) / 16);
    for (uint32_t i = 0; i < count; i += 10)
        for (uint32_t y = 0; y < 16 && (i / columns) * 16 + y < kHeight; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                second[((size_t)(i / columns) * 16 + y) * kPitch + ((i % columns) * 16 + x) * 4 + 1] ^= 0x55;

    const double copy = BestOf(kRounds, [&] { std::memcpy(out.data(), first.data(), first.size()); });
    KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(kWidth, kHeight);
    std::vector<KGLStreamBytes> refresh, difference;
    const double encodeRefresh = BestOf(kRounds, [&] {
        encoder.EncodeFrame(first.data(), kPitch, nullptr, 0, true, refresh);
        encoder.SetIFrameThreshold(134217727);
    });
    const double encodeDifference = BestOf(kRounds, [&] {
        // This call is inside the timed work, so its cost counts towards the difference figure.
        encoder.SetPictureSize(kWidth, kHeight);
        encoder.EncodeFrame(second.data(), kPitch, first.data(), kPitch, false, difference);
    });
    const double decodeRefresh = DecodeTime(refresh, out);
    // Runs after the refresh payloads, so the differences are applied to the buffer into which the
    // refresh frame was decoded.
    const double decodeDifference = DecodeTime(difference, out);
    std::printf("memcpy of a 1920x1080 frame: %.3f ms\n", copy * 1000);
    const struct
    {
        const char *name;
        double seconds;
    } kRows[] = {{"encode refresh", encodeRefresh},
                 {"decode refresh", decodeRefresh},
                 {"encode 10% changed", encodeDifference},
                 {"decode 10% changed", decodeDifference}};
    // With a copy of 1 ms, a step of 20 ms prints as 50 frames/s and 20 copies.
    for (const auto &row : kRows)
        std::printf("%-20s %8.2f frames/s  %8.1f copies\n", row.name, 1.0 / row.seconds, row.seconds / copy);
    // A missed aim is only printed; the exit status stays 0.
    std::printf("aim: decode 10%% changed below 20 copies: %s\n", decodeDifference < 20 * copy ? "met" : "missed");
    return 0;
}
