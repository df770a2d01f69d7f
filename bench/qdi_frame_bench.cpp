// The QDI whole-frame kernels on 1920x1080 32-bit frames, in the same run:
// qdiCopyImage against memcpy of the same bytes (the limit of the memory),
// and the SIMD forms of averaging, the sum of absolute differences,
// smoothing and the difference-frame output against their plain forms, as
// the processor flag word selects them.  The best of several rounds is
// reported in milliseconds per frame and as ratios.
#include "codec/kernels/qdi_frame_image.h"
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 5;
// 0x10 alone leaves out MMX and SSE: the plain forms.
constexpr uint32_t kPlain = 0x10, kMmx = 0x02, kSimd = 0x1A;

// One generator state is shared by all buffers, so the frames and the difference samples get
// different contents, while the fixed start makes them the same in every run of the program.
uint32_t g_state = 0x2468ACEu;

uint8_t NextByte()
{
    g_state = g_state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps.
    return static_cast<uint8_t>(g_state >> 24);
}

// A frame with one spare line and pixel for the prediction's reads.
struct Frame
{
    std::vector<uint8_t> bytes;
    NGL_IMAGE_INFO info{};

    Frame()
    {
        bytes.resize(static_cast<size_t>(kWidth) * 4 * (kHeight + 17) + 64);
        for (uint8_t &b : bytes)
            b = NextByte();
        info.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
        info.format = NGL_FORMAT_RGB;
        info.width = kWidth;
        info.height = kHeight;
        info.bitsPerPixel = 32;
        info.bytesPerLine = kWidth * 4;
        // The description points into this frame's own vector, so the vector must not be resized
        // afterwards, and a copied Frame would still describe the pixels of the one it was copied
        // from.
        info.pixels = bytes.data();
    }
    size_t FrameBytes() const { return static_cast<size_t>(kWidth) * 4 * kHeight; }
};

// The processor word is global and stays set after the return, so a kernel called outside Best
// runs with whatever the last measurement chose.
template <class Job> double Best(uint32_t processor, Job job)
{
    nglSetProcessorType(processor);
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Now();
        job();
        const double seconds = Now() - start;
        // The first round is always taken, since best starts at 0 and no measured time would be
        // below it.
        if (round == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

// A whole difference frame through the decoder state, macroblock row by
// row, with a mix of modes and of one and two references.
struct DifferenceFrame : QordaDecoderState
{
    std::vector<uint8_t> samples, lines;
    std::vector<QordaPredictionRecord> records;
    Frame &output, &referenceA, &referenceB;

    // The frames are held by reference and must outlive this object. The base class gets raw
    // pointers into the vectors here, so those must keep their size from then on.
    DifferenceFrame(Frame &out, Frame &a, Frame &b) : output(out), referenceA(a), referenceB(b)
    {
        m_nChannels = 3;
        m_nSampleBytesPerPixel = 4;
        m_nOutputWidth = kWidth;
        m_nOutputBytesPerPixel = 4;
        m_nDecodeFlags = DECODE_DIFFERENCE;
        const int32_t across = kWidth / 16;
        samples.resize(static_cast<size_t>(across) * MACROBLOCK_SAMPLE_BYTES);
        // Differences are small signed values from -4 to 4 stored as bytes, so -1 is kept as 255.
        for (uint8_t &s : samples)
            s = static_cast<uint8_t>(NextByte() % 9 - 4);
        m_pMacroblockSamples = samples.data();
        m_nLinePitch = kWidth * 4;
        lines.resize(16 * static_cast<size_t>(m_nLinePitch));
        m_pLineBuffer = lines.data();
        records.resize(across);
        m_nReferencePitchA = m_nReferencePitchB = kWidth * 4;
        m_nOutputPitch = kWidth * 4;
    }

    void Run()
    {
        const int32_t across = kWidth / 16;
        for (int32_t row = 0; row * 16 < kHeight; ++row) {
            for (int32_t m = 0; m < across; ++m) {
                // The byte offset of a macroblock's top left pixel: 16 lines down per row and 16
                // pixels of 4 bytes across per column. Row 1, column 3 is 16 * 7680 + 192 =
                // 123072.
                const size_t at = static_cast<size_t>(row) * 16 * kWidth * 4 + static_cast<size_t>(m) * 64;
                // Every third macroblock gets a second reference and the others a null pointer, so
                // both the one-reference and the two-reference paths are timed.
                records[m] = {referenceA.bytes.data() + at, m % 3 == 0 ? referenceB.bytes.data() + at : nullptr,
                              static_cast<uint32_t>(m), static_cast<uint32_t>(m >> 2)};
            }
            m_pPredictions = records.data();
            const int32_t left = kHeight - 16 * row;
            // Row 67 has only 1080 - 1072 = 8 lines left; without the limit the output would run
            // past the visible frame.
            m_nMacroblockRowLines = left < 16 ? left : 16;
            m_pOutputLine = output.bytes.data() + static_cast<size_t>(row) * 16 * m_nOutputPitch;
            OutputDifferenceFrameRowAlpha();
        }
    }
};

void Report(const char *what, const char *fast, double fastSeconds, const char *slow, double slowSeconds)
{
    // The ratio is slow over fast, so it says how many times longer the second form takes than the
    // first.
    std::printf("%s: %s %.2f ms, %s %.2f ms (%s/%s %.2fx)\n", what, fast, fastSeconds * 1e3, slow,
                slowSeconds * 1e3, slow, fast, slowSeconds / fastSeconds);
}

} // namespace

int main()
{
    nglInitializeFpuState();
    Frame a, b, out;
    int result = 0;

    const double copy = Best(kSimd, [&] { qdiCopyImage(&out.info, &a.info); });
    const double memcpyTime = Best(kSimd, [&] { std::memcpy(out.bytes.data(), a.bytes.data(), a.FrameBytes()); });
    // memcpy takes the place of the fast form here, so the ratio shows how far qdiCopyImage is
    // from a bare copy of the same bytes.
    Report("qdiCopyImage 1920x1080x32", "memcpy", memcpyTime, "qdiCopyImage", copy);

    const double averageSimd = Best(kSimd, [&] { qdiAverageImages(&out.info, &a.info, &b.info); });
    const double averagePlain = Best(kPlain, [&] { qdiAverageImages(&out.info, &a.info, &b.info); });
    Report("qdiAverageImages", "SSE2", averageSimd, "plain", averagePlain);

    // Each form stores its sum in its own slot, and the two have to be equal. A mismatch sets the
    // exit code to 1 but lets the remaining measurements run.
    uint32_t sums[2] = {0, 0};
    const double sumSimd = Best(kSimd, [&] { sums[0] = qdiSumAbsoluteDifference(&a.info, &b.info); });
    const double sumPlain = Best(kPlain, [&] { sums[1] = qdiSumAbsoluteDifference(&a.info, &b.info); });
    Report("qdiSumAbsoluteDifference", "SSE", sumSimd, "plain", sumPlain);
    if (sums[0] != sums[1]) {
        std::printf("  [forms disagree: %u and %u]\n", sums[0], sums[1]);
        result = 1;
    }

    const double smoothSse = Best(kSimd, [&] { qdiSmoothImage(&out.info, &a.info, nullptr); });
    const double smoothMmx = Best(kMmx, [&] { qdiSmoothImage(&out.info, &a.info, nullptr); });
    const double smoothPlain = Best(kPlain, [&] { qdiSmoothImage(&out.info, &a.info, nullptr); });
    Report("qdiSmoothImage", "SSE", smoothSse, "plain", smoothPlain);
    Report("qdiSmoothImage", "MMX", smoothMmx, "plain", smoothPlain);

    // Only a and b are read as references, and the earlier kernels wrote to out alone, so both
    // forms of the difference output start from the same input.
    DifferenceFrame difference(out, a, b);
    const double differenceSimd = Best(kSimd, [&] { difference.Run(); });
    // The SIMD result has to be copied before the plain run, which writes to the same frame. Only
    // the visible lines are kept, as the spare ones are not part of the picture.
    const std::vector<uint8_t> simdBytes(out.bytes.begin(), out.bytes.begin() + out.FrameBytes());
    const double differencePlain = Best(kPlain, [&] { difference.Run(); });
    Report("OutputDifferenceFrameRow, whole frame", "SSE2", differenceSimd, "plain", differencePlain);
    if (std::memcmp(simdBytes.data(), out.bytes.data(), simdBytes.size()) != 0) {
        std::printf("  [forms disagree]\n");
        result = 1;
    }
    nglSetProcessorType(0);
    return result;
}
