// The streaming video codec: round trips, block decisions, the quantiser
// control and the decoder's refusals.
#include "common/kovaraglx/extra/kglx_stream_video_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace KovaraGL;

// A picture of 32-bit pixels with guard bytes after each row.
struct Picture
{
    uint32_t width, height;
    // Bytes from one row to the next: four for each pixel plus 16 guard bytes, so a picture 17
    // wide has 68 pixel bytes in a pitch of 84.
    int32_t pitch;
    std::vector<uint8_t> bytes;
    Picture(uint32_t w, uint32_t h, uint8_t fill = 0) : width(w), height(h), pitch((int32_t)w * 4 + 16), bytes()
    {
        // The fill value goes into pixels and guards alike, and 16 more bytes follow the last row,
        // so a test can tell a byte that was written from one left alone.
        bytes.assign((size_t)pitch * h + 16, fill);
    }
    uint8_t *Row(uint32_t y) { return bytes.data() + (size_t)y * pitch; }
};

// Compares blue, green and red and leaves out the fourth byte, which the decoder does not write.
// The loops take their size from the first picture, so the second must be at least as large.
double Psnr(Picture &a, Picture &b)
{
    double sum = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c)
            {
                const double d = (double)a.Row(y)[x * 4 + c] - b.Row(y)[x * 4 + c];
                sum += d * d;
            }
    const double mse = sum / (a.width * a.height * 3.0);
    // Equal pictures would divide by zero, so they get a fixed 99. Otherwise a mean square error
    // of 65.025 gives 10 * log10(65025 / 65.025) = 30 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Decodes every payload of a frame into the picture.
int DecodeAll(KGLStreamVideoDecoder &decoder, const std::vector<KGLStreamBytes> &payloads, Picture &out,
              std::vector<uint8_t> *counters = nullptr)
{
    for (const KGLStreamBytes &payload : payloads)
    {
        // The result tells the two failures apart: 2 for a payload the parser refuses, 1 for one
        // the decoder refuses. Either ends the loop, and what earlier payloads drew stays in the
        // picture.
        StreamVideoPacketView view;
        if (!KGLMediaStreamProtocol::ParseVideoPayload(payload.data(), payload.size(), view))
            return 2;
        // The picture is updated in place, so for difference frames the caller must pass the one
        // holding the frame before. The counters, if given, need one byte per macroblock.
        if (decoder.DecodePacket(view, out.bytes.data(), out.pitch, counters ? counters->data() : nullptr) != 0)
            return 1;
    }
    return 0;
}

// Smooth shades with some texture, as screen photographs have.
void PhotoLike(Picture &p, uint32_t seed)
{
    // The generator's sequence is fixed by its seed, so each run gets the same picture and the
    // measured PSNR floors stay comparable.
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
        {
            uint8_t *px = p.Row(y) + x * 4;
            // From -4 to 4, drawn once per pixel and added to all three colours, so pictures of
            // one size with different seeds share their shades and differ by at most 8 in a
            // sample.
            const int noise = (int)(random() % 9) - 4;
            px[0] = (uint8_t)std::clamp<int>((int)(128 + 100 * std::sin(x / 23.0)) + noise, 0, 255);
            px[1] = (uint8_t)std::clamp<int>((int)(x + y) / 3 + noise, 0, 255);
            // The subtraction 200 - y / 2 is unsigned and holds only while y / 2 is at most 200;
            // the tallest picture here has 240 rows, which gives 81 at the bottom.
            px[2] = (uint8_t)std::clamp<int>((int)(200 - y / 2 + 40 * std::cos(y / 11.0)) + noise, 0, 255);
            // Differs from the 0x5A that the round-trip test puts into its target, so a decoder
            // that copied this byte would be noticed.
            px[3] = 0x77;
        }
}

TEST(StreamVideoCodec, RefreshFrameRoundTripsWithinTheTransformsRounding)
{
    // One random macroblock; PSNR floors measured once with tables of 32
    // and q = 0 (12.8 dB for noise, whose chroma the 4:2:0 sampling cannot
    // keep; 36.8 dB for the shades).
    Picture block(16, 16);
    std::mt19937 random(5);
    for (uint8_t &b : block.bytes)
        b = (uint8_t)random();
    KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(16, 16);
    std::vector<KGLStreamBytes> payloads;
    // A null previous picture goes with the refresh flag: the frame is coded without reference to
    // an earlier one.
    ASSERT_EQ(encoder.EncodeFrame(block.bytes.data(), block.pitch, nullptr, 0, true, payloads), 0);
    ASSERT_EQ(payloads.size(), 1u);
    KGLStreamVideoDecoder decoder;
    Picture decoded(16, 16, 0x5A);
    ASSERT_EQ(DecodeAll(decoder, payloads, decoded), 0);
    const double randomPsnr = Psnr(block, decoded);
    RecordProperty("random_psnr", std::to_string(randomPsnr));
    EXPECT_GT(randomPsnr, 12.5);

    Picture photo(320, 240);
    PhotoLike(photo, 11);
    // The same encoder and decoder go on to a picture of another size; only the encoder is told,
    // as the decoder gets its information from the parsed packets.
    encoder.SetPictureSize(320, 240);
    ASSERT_EQ(encoder.EncodeFrame(photo.bytes.data(), photo.pitch, nullptr, 0, true, payloads), 0);
    Picture out(320, 240, 0x5A);
    ASSERT_EQ(DecodeAll(decoder, payloads, out), 0);
    const double photoPsnr = Psnr(photo, out);
    std::printf("PSNR: random block %.2f dB, photo-like picture %.2f dB\n", randomPsnr, photoPsnr);
    EXPECT_GT(photoPsnr, 36.5);
    // The decoder writes blue, green and red only.
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 320; ++x)
            ASSERT_EQ(out.Row(y)[x * 4 + 3], 0x5A) << x << "," << y;
}

TEST(StreamVideoCodec, BlockDecisions)
{
    // Two macroblocks side by side: number 0 covers columns 0 to 15, number 1 columns 16 to 31.
    Picture previous(32, 16), current(32, 16);
    PhotoLike(previous, 1);
    current.bytes = previous.bytes;
    KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(32, 16);
    std::vector<KGLStreamBytes> payloads;
    // Unchanged: skipped.
    ASSERT_EQ(encoder.EncodeFrame(current.bytes.data(), current.pitch, previous.bytes.data(), previous.pitch, false,
                                  payloads),
              0);
    EXPECT_EQ(encoder.GetBlockMode(0), (uint32_t)streamBlockSkipped);
    EXPECT_EQ(encoder.GetBlockMode(1), (uint32_t)streamBlockSkipped);
    // Macroblock 0 changes a little in every frame: ten difference blocks,
    // then the eleventh is an I-block.
    for (int frame = 1; frame <= 11; ++frame)
    {
        // Green starts at no more than 30 / 3 + 4 = 14 in this block, so eleven steps of 20 reach
        // at most 234 and the byte does not wrap, which would turn a small change into a large
        // one.
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                current.Row(y)[x * 4 + 1] = (uint8_t)(previous.Row(y)[x * 4 + 1] + 20);
        ASSERT_EQ(encoder.EncodeFrame(current.bytes.data(), current.pitch, previous.bytes.data(), previous.pitch, false,
                                      payloads),
                  0);
        EXPECT_EQ(encoder.GetBlockMode(0), frame <= 10 ? (uint32_t)streamBlockDifference : (uint32_t)streamBlockIntra)
            << "frame " << frame;
        // The counter goes up with each difference block and returns to 0 with the I-block, so it
        // reads 1 to 10 and then 0.
        EXPECT_EQ(encoder.GetDifferenceCounter(0), frame <= 10 ? (uint32_t)frame : 0u);
        EXPECT_EQ(encoder.GetBlockMode(1), (uint32_t)streamBlockSkipped);
        // Each frame becomes the reference for the next. After the loop both pictures are equal,
        // so in the steps below only the request can keep macroblock 1 from being skipped.
        previous.bytes = current.bytes;
    }
    // A request forces an I-block once.
    const uint8_t request[] = {0x40};
    // The request is a bit map read from the top bit down: 0x40 is 01000000 in binary, which names
    // macroblock 1.
    encoder.RequestIBlocks(request, 1);
    ASSERT_EQ(encoder.EncodeFrame(current.bytes.data(), current.pitch, previous.bytes.data(), previous.pitch, false,
                                  payloads),
              0);
    EXPECT_EQ(encoder.GetBlockMode(1), (uint32_t)streamBlockIntra);
    // The same input again, now without a request: the block is skipped, so the encoder has used
    // the request up.
    ASSERT_EQ(encoder.EncodeFrame(current.bytes.data(), current.pitch, previous.bytes.data(), previous.pitch, false,
                                  payloads),
              0);
    EXPECT_EQ(encoder.GetBlockMode(1), (uint32_t)streamBlockSkipped);
    // A set peak threshold makes a large single difference an I-block.
    encoder.m_nThresholdIBlock = 100;
    // (four samples: a sum of squares above the skip limit, far below the
    // I-block limit)
    for (uint32_t x = 3; x < 7; ++x)
        current.Row(3)[x * 4] = (uint8_t)(previous.Row(3)[x * 4] ^ 0x40);
    // Flipping bit 0x40 moves a blue sample by exactly 64, up or down, without wrapping. The four
    // samples give a sum of squares of 4 * 64 * 64 = 16384.
    ASSERT_EQ(encoder.EncodeFrame(current.bytes.data(), current.pitch, previous.bytes.data(), previous.pitch, false,
                                  payloads),
              0);
    // The counter of this block went back to 0 in the eleventh frame above, so the limit of ten
    // difference blocks cannot be the cause here.
    EXPECT_EQ(encoder.GetBlockMode(0), (uint32_t)streamBlockIntra);
}

TEST(StreamVideoCodec, DifferenceFramesFollowThePicture)
{
    Picture first(48, 32), second(48, 32);
    PhotoLike(first, 3);
    PhotoLike(second, 4);
    KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(48, 32);
    KGLStreamVideoDecoder decoder;
    Picture out(48, 32);
    // One counter for each of the 3 x 2 macroblocks. They start at 64 so that the zeros after the
    // refresh frame must come from the decoder.
    std::vector<uint8_t> counters(6, 64);
    std::vector<KGLStreamBytes> payloads;
    ASSERT_EQ(encoder.EncodeFrame(first.bytes.data(), first.pitch, nullptr, 0, true, payloads), 0);
    ASSERT_EQ(DecodeAll(decoder, payloads, out, &counters), 0);
    EXPECT_EQ(counters, std::vector<uint8_t>(6, 0));
    // The difference is taken against the first source picture, while the decoder adds it to its
    // own lossy copy, so the loss of the first frame carries over and the floor below is lower
    // than for a refresh frame.
    ASSERT_EQ(encoder.EncodeFrame(second.bytes.data(), second.pitch, first.bytes.data(), first.pitch, false, payloads),
              0);
    ASSERT_EQ(DecodeAll(decoder, payloads, out, &counters), 0);
    EXPECT_GT(Psnr(second, out), 28.0);
    // The counters were 0 after the refresh, so a difference block counts 1, while a skipped block
    // or an I-block leaves 0.
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(counters[i], encoder.GetBlockMode(i) == streamBlockDifference ? 1 : 0) << i;
}

TEST(StreamVideoCodec, NarrowPictureIsNeverWrittenOutsideItself)
{
    Picture source(17, 5);
    PhotoLike(source, 9);
    KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(17, 5);
    // 17 columns need a second macroblock for the last one, and 5 rows fill only part of a block,
    // so most of the decoded samples lie outside the picture and must be dropped.
    EXPECT_EQ(encoder.GetBlockCount(), 2u);
    std::vector<KGLStreamBytes> payloads;
    ASSERT_EQ(encoder.EncodeFrame(source.bytes.data(), source.pitch, nullptr, 0, true, payloads), 0);
    StreamVideoPacketView view;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseVideoPayload(payloads[0].data(), payloads[0].size(), view));
    EXPECT_EQ(view.info.GetBlockColumns(), 2u);
    EXPECT_EQ(view.info.blockCount, 2u);
    Picture out(17, 5, 0xA5);
    KGLStreamVideoDecoder decoder;
    ASSERT_EQ(DecodeAll(decoder, payloads, out), 0);
    for (uint32_t y = 0; y < 5; ++y)
        for (int32_t b = 17 * 4; b < out.pitch; ++b)
            ASSERT_EQ(out.Row(y)[b], 0xA5) << "guard byte " << b << " of row " << y;
    for (size_t b = (size_t)out.pitch * 5; b < out.bytes.size(); ++b)
        ASSERT_EQ(out.bytes[b], 0xA5);
    // Measured once: 19.2 dB, the cut edge of the second column ringing.
    EXPECT_GT(Psnr(source, out), 19.0);
}

TEST(StreamVideoCodec, SampleStoresQuantiserAndReciprocals)
{
    // Without the last argument set, the value replaces the old sample, so 77 plays no part; with
    // it set, the value is added. Both are clamped to a byte: 250 + 20 gives 255 and 10 - 20 gives
    // 0.
    EXPECT_EQ(KGLStreamVideoCodec::StoreSample(77, -3, false), 0);
    EXPECT_EQ(KGLStreamVideoCodec::StoreSample(77, 300, false), 255);
    EXPECT_EQ(KGLStreamVideoCodec::StoreSample(250, 20, true), 255);
    EXPECT_EQ(KGLStreamVideoCodec::StoreSample(10, -20, true), 0);
    EXPECT_EQ(KGLStreamVideoCodec::StoreSample(10, 20, true), 30);
    // A factor of 32 divides by 8 and rounds, with halves going up: 3 gives 224 >> 8 = 0, 4 gives
    // 256 >> 8 = 1, -4 gives 0 and -5 gives -32 >> 8 = -1.
    for (int32_t c : {0, 1, 3, 4, 5, -4, -5, 100, -100, 2040})
        EXPECT_EQ(KGLStreamVideoCodec::Quantise(c, 32, 0), (32 * c + 128) >> 8) << c;
    EXPECT_EQ(KGLStreamVideoCodec::Reciprocal(32), 2048);
    EXPECT_EQ(KGLStreamVideoCodec::Reciprocal(0), 0);
    EXPECT_EQ(KGLStreamVideoCodec::Reciprocal(-5), 0);
    // The numerator gets half the divisor for rounding, here 1, so the result is 65537 / 3 =
    // 21845. Zero and negative divisors give 0 instead of a division.
    EXPECT_EQ(KGLStreamVideoCodec::Reciprocal(3), (1 + 65536) / 3);
}

TEST(StreamVideoCodec, QuantiserControlOverLargeRefreshFrames)
{
    KGLStreamVideoEncoder encoder;
    encoder.SetIFrameThreshold(1000);
    // Frames of 5000 against a limit of 1000 raise the shift to 2, where it stays. The eleventh
    // frame doubles the limit and takes the shift back to 1; 5000 is still above 2000, so the
    // twelfth raises it again.
    const uint8_t kExpected[12] = {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2};
    for (int frame = 0; frame < 12; ++frame)
    {
        encoder.AdjustQuantiser(5000);
        EXPECT_EQ(encoder.GetQuantShift(), kExpected[frame]) << "frame " << frame + 1;
        EXPECT_EQ(encoder.GetIFrameThreshold(), frame < 10 ? 1000u : 2000u) << "frame " << frame + 1;
    }
    encoder.AdjustQuantiser(10);
    EXPECT_EQ(encoder.GetQuantShift(), 1);
    // Two more small frames bring the shift to 0 and not below it.
    encoder.AdjustQuantiser(10);
    encoder.AdjustQuantiser(10);
    EXPECT_EQ(encoder.GetQuantShift(), 0);
}

TEST(StreamVideoCodec, ShortCodesAndLargeShiftsAreRefused)
{
    Picture source(32, 16);
    PhotoLike(source, 21);
    KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(32, 16);
    std::vector<KGLStreamBytes> payloads;
    ASSERT_EQ(encoder.EncodeFrame(source.bytes.data(), source.pitch, nullptr, 0, true, payloads), 0);
    ASSERT_EQ(payloads.size(), 1u);
    StreamVideoPacketView view;
    ASSERT_TRUE(KGLMediaStreamProtocol::ParseVideoPayload(payloads[0].data(), payloads[0].size(), view));
    KGLStreamVideoDecoder decoder;

    // The second macroblock's code cut short: the first stays decoded, the
    // second is left as it was.
    Picture full(32, 16, 0x11);
    ASSERT_EQ(decoder.DecodePacket(view, full.bytes.data(), full.pitch, nullptr), 0);
    Picture cut(32, 16, 0x11);
    StreamVideoPacketView shortView = view;
    // Half the code, rounded down to a multiple of four bytes (150 would give 72). The cut has to
    // fall inside the second macroblock's code for the checks below to hold.
    shortView.bitsLength = (view.bitsLength / 2) & ~3u;
    EXPECT_EQ(decoder.DecodePacket(shortView, cut.bytes.data(), cut.pitch, nullptr), 1);
    for (uint32_t y = 0; y < 16; ++y)
    {
        for (uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(cut.Row(y)[x * 4], full.Row(y)[x * 4]) << x << "," << y;
        for (uint32_t x = 16; x < 32; ++x)
            ASSERT_EQ(cut.Row(y)[x * 4], 0x11) << x << "," << y;
    }

    // A shift index of 3 (which a parser refuses too) decodes nothing.
    StreamVideoPacketView large = view;
    // Set on the parsed view, since a payload with this shift would not get through the parser to
    // the decoder's own check.
    large.info.quantShift = 3;
    Picture untouched(32, 16, 0x22);
    EXPECT_EQ(decoder.DecodePacket(large, untouched.bytes.data(), untouched.pitch, nullptr), 1);
    // Compares the whole buffer, guard bytes included, so the refusal must come before the first
    // write.
    EXPECT_EQ(untouched.bytes, std::vector<uint8_t>(untouched.bytes.size(), 0x22));
}

} // namespace
