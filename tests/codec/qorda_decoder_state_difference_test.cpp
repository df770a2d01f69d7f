// Difference-frame output of the QDI decoder state: the prediction modes,
// one and two references, the reduced-decoding flag, the clamped sum with
// twice the difference, and both forms against a per-byte evaluation of
// the rule over random rows of several widths, depths and channel counts.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// 0x10 alone stands for "no MMX, no SSE": the plain form.
const uint32_t kPlain = 0x10;
const uint32_t kSimd = 0x1A;
// The order matters to FormsMatchTheRule, which indexes this array with f and stores the image of
// form f in outputs[f]; a third word here needs a larger outputs array there.
const uint32_t kForms[] = {kPlain, kSimd};

// A reference frame with a bottom-up or top-down layout and room for the
// pixel right of and the line below every area read.
struct Reference
{
    // Owns the storage that origin points into. A copied Reference would keep the origin of the
    // source object, so the tests build each one in place and pass only pointers from At.
    std::vector<uint8_t> bytes;
    int32_t pitch = 0;
    uint8_t *origin = nullptr; // line 0

    Reference(int32_t width, int32_t lines, int32_t bpp, bool bottomUp)
    {
        // One pixel more than the width serves the averaging with the right neighbour. The 5
        // further bytes make the pitch differ from the pixel bytes: 16 pixels of 4 bytes give 17 *
        // 4 + 5 = 73.
        const int32_t stride = (width + 1) * bpp + 5;
        bytes.assign(static_cast<size_t>(stride) * (lines + 1), 0);
        pitch = bottomUp ? -stride : stride;
        origin = bytes.data() + (bottomUp ? static_cast<size_t>(stride) * lines : 0);
    }
    uint8_t *At(int32_t x, int32_t y, int32_t bpp) { return origin + static_cast<intptr_t>(y) * pitch + x * bpp; }
};

// A decoder state for one macroblock row of difference output.
struct DifferenceState : QordaDecoderState
{
    // The base class holds raw pointers into these vectors. Code that swaps or reallocates one
    // must set the matching pointer again, as FormsMatchTheRule does after replacing records.
    std::vector<uint8_t> samples, lines, image;
    std::vector<QordaPredictionRecord> records;
    int32_t imagePitch;

    // Builds a state whose samples are all zero and whose records name no reference, so a test
    // only sets what it wants to see. The base pointers are taken after each vector has its final
    // size.
    DifferenceState(int32_t width, int32_t bpp, int32_t c, int32_t rowLines = 16)
    {
        m_nChannels = c;
        m_nSampleBytesPerPixel = c >= 3 ? 4 : c;
        m_nOutputWidth = width;
        m_nOutputBytesPerPixel = bpp;
        m_nMacroblockRowLines = rowLines;
        m_nDecodeFlags = DECODE_DIFFERENCE;
        // Rounds up, so a width of 17 has two macroblocks, the second with a single visible pixel.
        const int32_t macroblocks = (width + 15) / 16;
        samples.assign(static_cast<size_t>(macroblocks) * MACROBLOCK_SAMPLE_BYTES, 0);
        m_pMacroblockSamples = samples.data();
        // Four bytes per pixel whatever the output depth, rounded up to a multiple of 16: width 17
        // gives 68, then 80.
        m_nLinePitch = (width * 4 + 15) & ~15;
        lines.assign(16 * static_cast<size_t>(m_nLinePitch), 0xEE);
        m_pLineBuffer = lines.data();
        records.assign(macroblocks, QordaPredictionRecord{nullptr, nullptr, 0, 0});
        m_pPredictions = records.data();
        // Bottom-up output with a margin after every line.
        imagePitch = width * bpp + 3;
        image.assign(static_cast<size_t>(imagePitch) * rowLines, 0x55);
        m_pOutputLine = image.data() + static_cast<size_t>(imagePitch) * (rowLines - 1);
        m_nOutputPitch = -imagePitch;
    }
    uint8_t *Sample(int32_t line, int32_t x)
    {
        return samples.data() + (x / 16) * MACROBLOCK_SAMPLE_BYTES + (line * 16 + x % 16) * m_nSampleBytesPerPixel;
    }
    // Y = U = V = 0 and the given A except for Y: B, G, R differences are Y.
    void SetDifference(int32_t y, int32_t a)
    {
        for (int32_t line = 0; line < m_nMacroblockRowLines; ++line)
            for (int32_t x = 0; x < m_nOutputWidth; ++x) {
                uint8_t *p = Sample(line, x);
                // A negative difference is stored as its two's complement byte, -3 as 253, and has
                // to be read back as signed.
                p[0] = static_cast<uint8_t>(y);
                if (m_nSampleBytesPerPixel == 4) {
                    p[1] = p[2] = 0;
                    p[3] = static_cast<uint8_t>(a);
                }
            }
    }
    uint8_t *Out(int32_t x, int32_t line)
    {
        return image.data() + static_cast<size_t>(imagePitch) * (m_nMacroblockRowLines - 1 - line)
            + x * m_nOutputBytesPerPixel;
    }
};

class DecoderStateDifferenceTest : public testing::Test
{
protected:
    // The forced processor word outlives a test, so it is taken back here and does not carry over
    // into the next one.
    void TearDown() override { nglSetProcessorType(0); }
};

TEST_F(DecoderStateDifferenceTest, NoReferenceAndClampedSums)
{
    struct Case
    {
        int32_t y, a, fill, expectColour, expectFourth;
        bool reference;
    };
    // Each expected byte is the fill plus twice the difference, clamped to 0..255. The last row
    // gives 100 - 6 = 94 for the colours and 100 + 10 = 110 for the fourth byte.
    const Case cases[] = {{0, 0, 0, 0, 0, false},       // black
                          {127, 127, 10, 255, 255, true}, // 10 + 254 saturates
                          {-128, -128, 250, 0, 0, true},  // 250 - 256 saturates
                          {-3, 5, 100, 94, 110, true}};
    for (uint32_t form : kForms)
        for (int32_t bpp : {3, 4})
            for (const Case &k : cases) {
                nglSetProcessorType(form);
                DifferenceState s(32, bpp, 4, 3);
                Reference ref(32, 3, bpp, false);
                // Filling the padding as well keeps the prediction equal to the fill wherever the
                // kernel reads in the buffer.
                std::memset(ref.bytes.data(), k.fill, ref.bytes.size());
                s.m_nReferencePitchA = ref.pitch;
                // Each record points at the first pixel of its own macroblock. Without a reference
                // the pointers stay null and the prediction is 0.
                if (k.reference)
                    for (int32_t m = 0; m < 2; ++m)
                        s.records[m].pReferenceA = ref.At(16 * m, 0, bpp);
                s.SetDifference(k.y, k.a);
                s.OutputDifferenceFrameRowAlpha();
                for (int32_t line = 0; line < 3; ++line)
                    for (int32_t x = 0; x < 32; ++x) {
                        const uint8_t *p = s.Out(x, line);
                        for (int32_t b = 0; b < 3; ++b)
                            ASSERT_EQ(k.expectColour, p[b]) << form << " bpp " << bpp << " Y " << k.y;
                        if (bpp == 4) {
                            // The fourth byte follows the A difference and not Y, which is why the
                            // cases give the two different values in the last row.
                            ASSERT_EQ(k.expectFourth, p[3]) << form << " Y " << k.y;
                        }
                    }
                // The margin after each line is left alone.
                for (int32_t line = 0; line < 3; ++line)
                    for (int32_t b = 32 * bpp; b < s.imagePitch; ++b)
                        ASSERT_EQ(0x55, s.Out(0, line)[b]);
            }
}

// The modes on fixed references, with A alone, B alone, both, and the
// reduced-decoding flag; zero differences show the prediction itself.
TEST_F(DecoderStateDifferenceTest, PredictionModes)
{
    // Reference A: bytes 0, 2, 4, ... along every line, odd lines 3 higher.
    // Reference B: the 2 x 2 bytes 0, 1 / 2, 3 repeated (even pixels 0 and
    // odd pixels 1 on even lines; 2 and 3 on odd lines), so mode 3 gives 2
    // everywhere.
    for (uint32_t form : kForms) {
        nglSetProcessorType(form);
        const int32_t bpp = 4, width = 16;
        Reference refA(width, 17, bpp, true), refB(width, 17, bpp, false);
        for (int32_t y = 0; y <= 16; ++y)
            for (int32_t x = 0; x <= 16; ++x)
                for (int32_t k = 0; k < bpp; ++k) {
                    // The largest byte index is 16 * 4 + 3 = 67, so the ramp reaches 134, or 137
                    // on odd lines, and neither the modulo nor the byte cast changes a value.
                    refA.At(x, y, bpp)[k] = static_cast<uint8_t>(2 * (x * bpp + k) % 200 + (y % 2 ? 3 : 0));
                    refB.At(x, y, bpp)[k] = static_cast<uint8_t>((x % 2) + 2 * (y % 2));
                }
        struct Case
        {
            const char *name;
            bool a, b;
            uint32_t modeA, modeB, flags;
        };
        // Modes 5 and 7 have the low bits 1 and 3 and must behave like those, so the higher bits
        // are ignored. The last case asks for mode 3 twice, but the flag 0x100 reduces both to
        // plain copies.
        const Case cases[] = {{"A mode 0", true, false, 0, 0, 0},     {"A mode 1", true, false, 1, 0, 0},
                              {"A mode 2", true, false, 2, 0, 0},     {"B mode 3", false, true, 0, 3, 0},
                              {"both 1 and 3", true, true, 5, 7, 0},  {"reduced", true, true, 3, 3, 0x100}};
        for (const Case &k : cases) {
            DifferenceState s(width, bpp, 3, 16);
            s.m_nDecodeFlags |= k.flags;
            s.m_nReferencePitchA = refA.pitch;
            s.m_nReferencePitchB = refB.pitch;
            s.records[0] = {k.a ? refA.At(0, 0, bpp) : nullptr, k.b ? refB.At(0, 0, bpp) : nullptr, k.modeA, k.modeB};
            s.OutputDifferenceFrameRow();
            for (int32_t line = 0; line < 16; ++line)
                for (int32_t x = 0; x < width; ++x)
                    for (int32_t b = 0; b < 3; ++b) {
                        const int32_t i = x * bpp + b;
                        const int32_t ramp = 2 * i % 200 + (line % 2 ? 3 : 0);
                        int32_t predictA = ramp;
                        if (k.flags == 0 && (k.modeA & 3) == 1)
                            predictA = (ramp + 2 * (i + bpp) % 200 + (line % 2 ? 3 : 0) + 1) >> 1;
                        // The line below is 3 higher after an even line and 3 lower after an odd
                        // one. For byte 0 both kinds give 2, from (0 + 3 + 1) >> 1 and (3 + 0 + 1)
                        // >> 1.
                        if (k.flags == 0 && (k.modeA & 3) == 2)
                            predictA = line % 2 ? (ramp + ramp - 3 + 1) >> 1 : (ramp + ramp + 3 + 1) >> 1;
                        const int32_t predictB = k.flags != 0 ? (x % 2) + 2 * (line % 2) : 2; // mode 3: avg(1, 3)
                        const int32_t expected = k.a && k.b ? (predictA + predictB + 1) >> 1 : k.a ? predictA : predictB;
                        ASSERT_EQ(expected, s.Out(x, line)[b]) << form << " " << k.name << " at " << x << "," << line;
                    }
            // The pointers moved on by the row's lines.
            if (k.a) {
                // The next macroblock row continues from the advanced pointer. For this bottom-up
                // reference it has moved to a lower address.
                EXPECT_EQ(refA.At(0, 16, bpp), s.records[0].pReferenceA);
            }
            if (k.b) {
                EXPECT_EQ(refB.At(0, 16, bpp), s.records[0].pReferenceB);
            }
        }
    }
}

// The Part's small cases spelled out: mode 1 over 0, 2, 4, ... gives 1, 3,
// 5, ...; mode 2 between lines of 10 and 13 gives 12.
TEST_F(DecoderStateDifferenceTest, HalfPixelValues)
{
    for (uint32_t form : kForms) {
        nglSetProcessorType(form);
        Reference ramp(16, 2, 4, false), lines(16, 2, 4, false);
        for (int32_t i = 0; i < 17 * 4; ++i) {
            // The four bytes of a pixel share one value, so a kernel averaging with the next byte
            // instead of the next pixel would give 2 * (i / 4) for most bytes.
            ramp.origin[i] = static_cast<uint8_t>(2 * (i / 4));
            lines.origin[i] = 10;
            lines.origin[lines.pitch + i] = 13;
        }
        DifferenceState s(16, 4, 3, 1);
        s.m_nReferencePitchA = ramp.pitch;
        s.records[0] = {ramp.origin, nullptr, 1, 0};
        s.OutputDifferenceFrameRow();
        // All 64 bytes are compared, so the fourth byte of each pixel has to carry the prediction
        // too.
        for (int32_t i = 0; i < 64; ++i)
            ASSERT_EQ(2 * (i / 4) + 1, s.Out(0, 0)[i]) << form;
        s.m_nReferencePitchA = lines.pitch;
        // The record is written anew because the first call has moved its pointer on by a line.
        // The expected value is (10 + 13 + 1) >> 1 = 12.
        s.records[0] = {lines.origin, nullptr, 2, 0};
        s.OutputDifferenceFrameRow();
        for (int32_t i = 0; i < 64; ++i)
            ASSERT_EQ(12, s.Out(0, 0)[i]) << form;
    }
}

// Random rows against a per-byte evaluation of the rule: widths with and
// without a partial macroblock, 24- and 32-bit output, grey and colour
// samples, every mode and reference combination, bottom-up reference A.
TEST_F(DecoderStateDifferenceTest, FormsMatchTheRule)
{
    struct Config
    {
        int32_t width, bpp, c, lines;
    };
    const Config configs[] = {{16, 4, 3, 16}, {17, 4, 4, 16}, {31, 4, 3, 7},  {640, 4, 4, 16},
                              {17, 3, 3, 16}, {640, 3, 4, 5}, {33, 4, 1, 16}, {16, 3, 1, 3}};
    std::mt19937 rng(31);
    for (const Config &config : configs)
        for (uint32_t flags : {0u, 0x100u}) {
            const int32_t bpp = config.bpp, width = config.width, macroblocks = (width + 15) / 16;
            // The margins cover the displacement below: x starts at most 7 pixels and y at most 1
            // line into the frame, and averaging adds one more of each.
            Reference refA(width + 8, config.lines + 2, bpp, true), refB(width + 8, config.lines + 2, bpp, false);
            for (uint8_t &b : refA.bytes)
                b = static_cast<uint8_t>(rng());
            for (uint8_t &b : refB.bytes)
                b = static_cast<uint8_t>(rng());
            std::vector<QordaPredictionRecord> records(macroblocks);
            for (int32_t m = 0; m < macroblocks; ++m) {
                // Bit 0 chooses reference A and bit 1 reference B, so 0 leaves the macroblock
                // without a prediction and 3 averages both.
                const uint32_t which = rng() % 4;
                // Displaced by up to 8 pixels and 2 lines within the frame.
                const int32_t x = 16 * m + static_cast<int32_t>(rng() % 8) - (m > 0 ? 4 : 0);
                const int32_t y = static_cast<int32_t>(rng() % 2);
                records[m] = {which & 1 ? refA.At(x, y, bpp) : nullptr, which & 2 ? refB.At(x, y, bpp) : nullptr,
                              static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
            }
            std::vector<uint8_t> outputs[2];
            for (int32_t f = 0; f < 2; ++f) {
                nglSetProcessorType(kForms[f]);
                DifferenceState s(width, bpp, config.c, config.lines);
                s.m_nDecodeFlags |= flags;
                // Seeded anew for each form, so both forms see identical samples.
                std::mt19937 sampleRng(5);
                for (uint8_t &b : s.samples)
                    b = static_cast<uint8_t>(sampleRng());
                s.m_nReferencePitchA = refA.pitch;
                s.m_nReferencePitchB = refB.pitch;
                // The state gets a copy because the output call advances the pointers; the outer
                // records keep the starting positions that predict needs. The base pointer is set
                // again in case the assignment moved the storage.
                s.records = records;
                s.m_pPredictions = s.records.data();
                // The signed differences, converted ahead for the reference.
                std::vector<uint8_t> converted;
                // Colour differences come from the line conversion, run ahead and copied out. The
                // line buffer is then overwritten, so the output call cannot profit from the
                // values left there.
                if (config.c >= 3) {
                    s.ConvertMacroblockRowLines(QordaDecoderState::DECODE_DIFFERENCE);
                    converted = s.lines;
                    std::fill(s.lines.begin(), s.lines.end(), 0xEE);
                }
                // Grey samples use the one signed Y for B, G and R and have no difference for the
                // fourth byte.
                auto difference = [&](int32_t line, int32_t x, int32_t k) -> int32_t {
                    if (config.c < 3)
                        return k == 3 ? 0 : static_cast<int8_t>(s.Sample(line, x)[0]);
                    return static_cast<int8_t>(converted[line * s.m_nLinePitch + 4 * x + k]);
                };
                s.OutputDifferenceFrameRowAlpha();
                auto avg = [](int32_t a, int32_t b) { return (a + b + 1) >> 1; };
                auto predict = [&](const uint8_t *p, int32_t pitch, uint32_t mode, int32_t line, int32_t x,
                                   int32_t k) {
                    const uint8_t *q = p + static_cast<intptr_t>(line) * pitch + x * bpp + k;
                    switch (flags ? 0 : mode & 3) {
                    case 0: return int32_t(q[0]);
                    case 1: return avg(q[0], q[bpp]);
                    case 2: return avg(q[0], q[pitch]);
                    // Averages horizontally first and then vertically, rounding up each time. For
                    // 0, 1 over 0, 0 this gives avg(1, 0) = 1, where a single rounded sum of four,
                    // (1 + 2) >> 2, would give 0.
                    default: return avg(avg(q[0], q[bpp]), avg(q[pitch], q[pitch + bpp]));
                    }
                };
                for (int32_t line = 0; line < config.lines; ++line)
                    for (int32_t x = 0; x < width; ++x)
                        for (int32_t k = 0; k < bpp; ++k) {
                            const QordaPredictionRecord &r = records[x / 16];
                            int32_t prediction = 0;
                            const int32_t px = x % 16;
                            if (r.pReferenceA && r.pReferenceB)
                                prediction = avg(predict(r.pReferenceA, refA.pitch, r.nModeA, line, px, k),
                                                 predict(r.pReferenceB, refB.pitch, r.nModeB, line, px, k));
                            else if (r.pReferenceA)
                                prediction = predict(r.pReferenceA, refA.pitch, r.nModeA, line, px, k);
                            else if (r.pReferenceB)
                                prediction = predict(r.pReferenceB, refB.pitch, r.nModeB, line, px, k);
                            // The difference counts twice and is clamped only after the sum:
                            // prediction 200 with difference 40 gives 280, stored as 255.
                            const int32_t value = prediction + 2 * difference(line, x, k);
                            const int32_t expected = value < 0 ? 0 : value > 255 ? 255 : value;
                            ASSERT_EQ(expected, s.Out(x, line)[k])
                                << "form " << f << " width " << width << " bpp " << bpp << " c " << config.c
                                << " flags " << flags << " at " << x << "," << line << " byte " << k;
                        }
                outputs[f] = s.image;
            }
            ASSERT_EQ(outputs[0], outputs[1]) << "width " << width;
        }
}

// Nothing is written without predictions or for a depth other than 3 or 4
// bytes.
TEST_F(DecoderStateDifferenceTest, RefusedRows)
{
    // Records exist here, so the depth of 2 bytes is the one reason to refuse; the second state
    // has a valid depth and lacks the records.
    DifferenceState s(16, 2, 3, 2);
    s.OutputDifferenceFrameRow();
    for (uint8_t b : s.image)
        ASSERT_EQ(0x55, b);
    DifferenceState t(16, 4, 3, 2);
    t.m_pPredictions = nullptr;
    t.OutputDifferenceFrameRowAlpha();
    for (uint8_t b : t.image)
        ASSERT_EQ(0x55, b);
}

} // namespace
