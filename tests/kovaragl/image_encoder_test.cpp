// The QDI encoder's lossless frames read back bit for bit by the decoder,
// over the three coders, every pixel layout, odd sizes, block degrees and
// kinds of picture; its block choices.
#include "common/kovaragl/kgl_image_encoder.h"

#include "codec/kgl_bit_stream.h"

#include "tests/support/kovaragl/qdi_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Qorda::KGLImageDecoder;
using Qorda::KGLImageEncoder;

// The order matters: the lossless test casts round % 4 straight to this type, so the enumerators
// must stay four values running from 0. A fifth kind would not be picked until that modulus grows
// with it.
enum Picture
{
    picturePhoto,
    pictureNoise,
    pictureFlat,
    pictureInterface,
};

// Bytes of a width x height picture of pitch bytes a pixel.
std::vector<uint8_t> MakePicture(Picture kind, int width, int height, int pitch, uint32_t seed)
{
    // mt19937 gives a fixed sequence for a given seed, so the same arguments rebuild the same
    // bytes and a failing case can be repeated. Only the photo and noise kinds draw from it, one
    // number a byte in row, pixel, byte order; changing the loop order would change those
    // pictures.
    std::mt19937 random(seed);
    // The cast comes first so that the whole product is computed in size_t rather than int.
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * pitch);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < pitch; ++k) {
                int v = 0;
                switch (kind) {
                // A slope that differs between the bytes of a pixel, plus noise of 0 to 6. At x =
                // 10, y = 4, k = 0 the slope gives (30 + 20) / 2 = 25, so the byte is 25 to 31.
                case picturePhoto: v = (x * (3 + k) + y * (5 - k)) / 2 + static_cast<int>(random() % 7); break;
                case pictureNoise: v = static_cast<int>(random() & 0xFF); break;
                case pictureFlat: v = 90 + 40 * k; break;
                // Cells of 12 x 7 pixels in three levels (0, 80, 160), with dashes three pixels
                // long in every ninth row. The sum can pass 255: level 160 with a dash is 360,
                // stored as 104.
                case pictureInterface: v = ((x / 12 + y / 7) % 3) * 80 + ((y % 9 == 4 && x % 5 < 3) ? 200 : 0) + k; break;
                }
                // The conversion keeps v modulo 256, so steep slopes and dashes wrap around and
                // give sharp jumps instead of saturating.
                bytes[(static_cast<size_t>(y) * width + x) * pitch + k] = static_cast<uint8_t>(v);
            }
    return bytes;
}

struct Layout
{
    // Depth is in bits a pixel. The values used are multiples of 8, so depth / 8 is exactly the
    // bytes a pixel.
    uint32_t format, depth;
};

TEST(ImageEncoder, LosslessFramesReadBackBitForBit)
{
    const Layout layouts[] = {{KovaraGL::formatGray, 8},  {KovaraGL::formatRGB, 8},  {KovaraGL::formatRGB, 16},
                              {KovaraGL::formatRGB, 24},  {KovaraGL::formatBGR, 24}, {KovaraGL::formatRGB, 32},
                              {KovaraGL::formatARGB, 32}, {KovaraGL::formatABGR, 32}};
    // Odd sides leave blocks only partly covered by the picture: 17 x 9 in blocks of 8 x 8 has one
    // column and one row left over.
    const int sizes[][2] = {{1, 1}, {17, 9}, {63, 65}};
    int round = 0;
    for (int32_t architecture : {qdiArchitectureGamma, qdiArchitectureHuffman, qdiArchitectureArithmetic})
        for (const Layout &layout : layouts)
            for (const auto &size : sizes)
                for (uint32_t degree = 1; degree <= 5; ++degree) {
                    // Counted before the skips below, so a combination keeps its number whether or
                    // not its neighbours run. The number picks the picture kind, the seed and the
                    // sign of the height; changing a list or its order therefore changes the
                    // pictures of the later cases.
                    ++round;
                    // The larger images take one degree each to keep the run short.
                    if (size[0] > 20 && degree != uint32_t(1 + round % 5))
                        continue;
                    // The adaptive coders (whose models are large to set up)
                    // take degrees 2 and 5 on 17 x 9.
                    if (size[0] == 17 && architecture != qdiArchitectureGamma && degree != 2 && degree != 5)
                        continue;
                    const Picture kind = static_cast<Picture>(round % 4);
                    SCOPED_TRACE(testing::Message() << "architecture " << architecture << " format " << std::hex
                                                    << layout.format << std::dec << '/' << layout.depth << ' '
                                                    << size[0] << 'x' << size[1] << " degree " << degree << " picture "
                                                    << kind);
                    const int pitch = static_cast<int>(layout.depth / 8);
                    std::vector<uint8_t> picture = MakePicture(kind, size[0], size[1], pitch, round);
                    // The final comparison covers whole bytes, so bits the format does not carry
                    // must already hold what the decoder gives back: the top bit of a 16-bit pixel
                    // is 0, and the fourth byte of a 32-bit pixel without alpha is 255.
                    for (size_t i = 0; i < picture.size(); ++i) {
                        if (layout.depth == 16 && i % 2 == 1)
                            picture[i] &= 0x7F; // 15 bits
                        if (layout.depth == 32 && (layout.format & KovaraGL::formatFlagAlpha) == 0 && i % 4 == 3)
                            picture[i] = 255;
                    }
                    // Every third round puts a negative height in the header. The picture and the
                    // destination keep the positive size, so the same pixels must come back under
                    // either sign.
                    const int32_t height = round % 3 == 0 ? -size[1] : size[1];
                    const QDIImageInfo header =
                        QDILosslessHeader(size[0], height, degree, layout.format, layout.depth, architecture);
                    KGLImageEncoder encoder;
                    ASSERT_EQ(encoder.Initialize(header), 0);
                    const KovaraGL::KGLImageInfo info = QDIDestination(size[0], size[1], layout.format, layout.depth);
                    const std::vector<uint8_t> frame = QDIEncode(encoder, info, picture.data(), 0);
                    KGLImageDecoder decoder;
                    ASSERT_EQ(decoder.Initialize(header), 0);
                    // The filler makes bytes the decoder leaves unwritten show up as differences,
                    // unless the picture happens to hold 0x33 there.
                    std::vector<uint8_t> decoded(picture.size(), 0x33);
                    ASSERT_EQ(QDIDecode(decoder, frame, info, decoded.data(), 0), 0);
                    ASSERT_EQ(decoded, picture);
                }
}

TEST(ImageEncoder, LargeFramesAndSearchFlags)
{
    // 256 x 256 once per coder; the search flags on 64 x 64.
    for (int32_t architecture : {qdiArchitectureGamma, qdiArchitectureHuffman, qdiArchitectureArithmetic})
        for (uint32_t flags : {0u, 0x10u, 0x20u, 0x30u}) {
            SCOPED_TRACE(testing::Message() << architecture << " flags " << flags);
            const int side = flags == 0 ? 256 : 64;
            const std::vector<uint8_t> picture =
                MakePicture(flags == 0x20 ? pictureInterface : picturePhoto, side, side, 4, flags);
            const QDIImageInfo header = QDILosslessHeader(side, side, 4, KovaraGL::formatARGB, 32, architecture);
            KGLImageEncoder encoder;
            ASSERT_EQ(encoder.Initialize(header), 0);
            const KovaraGL::KGLImageInfo info = QDIDestination(side, side, KovaraGL::formatARGB, 32);
            // The flags go to the encoder alone. The decoder below is called with 0 and has to
            // read the frame without being told how it was searched.
            const std::vector<uint8_t> frame = QDIEncode(encoder, info, picture.data(), flags);
            // The pictures are smooth or patterned, so the frame has to come out smaller than the
            // raw pixels: 262,144 bytes for 256 x 256, 16,384 for 64 x 64.
            EXPECT_LT(frame.size(), picture.size());
            KGLImageDecoder decoder;
            ASSERT_EQ(decoder.Initialize(header), 0);
            std::vector<uint8_t> decoded(picture.size());
            ASSERT_EQ(QDIDecode(decoder, frame, info, decoded.data(), 0), 0);
            ASSERT_EQ(decoded, picture);
        }
}

TEST(ImageEncoder, MutatedEncoderOutputFailsCleanly)
{
    // Encoder output of every coder, damaged: decodes or fails with 1 and
    // never writes outside the destination.  QDI_LONG_FUZZ runs 10,000.
    const int count = std::getenv("QDI_LONG_FUZZ") != nullptr ? 10000 : 90;
    // The fixed seed makes the damage of a given trial the same on every run, so the trial number
    // printed on failure is enough to find it again.
    std::mt19937 random(99);
    const int32_t architectures[] = {qdiArchitectureGamma, qdiArchitectureHuffman, qdiArchitectureArithmetic};
    std::vector<uint8_t> frames[3];
    const std::vector<uint8_t> picture = MakePicture(picturePhoto, 19, 13, 4, 5);
    const KovaraGL::KGLImageInfo info = QDIDestination(19, 13, KovaraGL::formatARGB, 32);
    for (int a = 0; a < 3; ++a) {
        KGLImageEncoder encoder;
        ASSERT_EQ(encoder.Initialize(QDILosslessHeader(19, 13, 2, KovaraGL::formatARGB, 32, architectures[a])), 0);
        frames[a] = QDIEncode(encoder, info, picture.data(), 0);
    }
    for (int trial = 0; trial < count; ++trial) {
        const int a = trial % 3;
        std::vector<uint8_t> frame = frames[a];
        // One to four single-bit flips. Two flips may hit the same bit and cancel, which is one
        // reason a result of 0 is accepted below. The flips must come before the cut, since an
        // empty frame would make random() % frame.size() a division by zero.
        for (int m = 0; m < 1 + trial % 4; ++m)
            frame[random() % frame.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        // The new length runs from 0 to one less than the old, so this always shortens the frame
        // and can empty it.
        if (trial % 5 == 0)
            frame.resize(random() % frame.size());
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILosslessHeader(19, 13, 2, KovaraGL::formatARGB, 32, architectures[a])), 0);
        const size_t size = picture.size();
        // 32 guard bytes of 0xEE stand on each side of the pixels. The picture takes 19 * 13 * 4 =
        // 988 bytes, so the buffer has 1,052 and the decoder is handed the address 32 bytes in.
        std::vector<uint8_t> pixels(size + 64, 0xEE);
        // Odd trials also ask for inverted rows, so the guards are checked with the rows written
        // in either order.
        const int result = QDIDecode(decoder, frame, info, pixels.data() + 32, trial % 2 ? uint32_t(qdiDecodeInvertRows) : 0u);
        ASSERT_TRUE(result == 0 || result == 1) << trial;
        for (size_t i = 0; i < 32; ++i)
            ASSERT_EQ(pixels[i], 0xEE) << trial;
        for (size_t i = 32 + size; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], 0xEE) << trial;
    }
}

// Records the operation codes the encoder chose.
class OperationRecorder : public KGLImageEncoder
{
public:
    // Counts the calls and returns 9, a value chosen to differ from the 0 and 1 expected
    // elsewhere, on the call whose count reaches stopAfter. The count is never reset, so it runs
    // on through later encodings with the same object.
    int OnEncodedBlock(const KovaraGL::KGLImageRect &) override
    {
        return ++blocks == stopAfter ? 9 : 0;
    }
    int blocks = 0;
    // The count is raised before it is compared and so starts at 1; the default of -1 lets the
    // encoding run to its end.
    int stopAfter = -1;
};

TEST(ImageEncoder, BlockChoices)
{
    // Gamma frames use codes 0xC0 - 0xCF: the four bits after the header
    // and the 0 bit hold the low bits; every block's are read here from a
    // frame of one block.
    {
        const std::vector<uint8_t> picture = MakePicture(picturePhoto, 8, 8, 3, 1);
        KGLImageEncoder encoder;
        ASSERT_EQ(encoder.Initialize(QDILosslessHeader(8, 8, 3, KovaraGL::formatRGB, 24, qdiArchitectureGamma)), 0);
        const std::vector<uint8_t> frame = QDIEncode(encoder, QDIDestination(8, 8, KovaraGL::formatRGB, 24), picture.data(), 0);
        // Asserted, not just expected, because the checks below read up to frame[4].
        ASSERT_GE(frame.size(), 5u);
        EXPECT_EQ(frame[0], 1);
        EXPECT_EQ(frame[3], 0);
        EXPECT_EQ(frame[4] & 0x80, 0);
    }
    // A block whose horizontal difference does not shorten it keeps the
    // vertical one alone (bits 6-7 = 2): vertical stripes.
    {
        KGLImageEncoder encoder;
        ASSERT_EQ(encoder.Initialize(QDILosslessHeader(8, 8, 3, KovaraGL::formatRGB, 24, qdiArchitectureHuffman)), 0);
        // The three planes lie one after another, 64 samples each. The rows are all alike (0, 37,
        // 74 and so on up to 222, then 259 stored as 3 in plane 0), so samples differ across a row
        // but not down a column.
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 64; ++i)
                encoder.blockBuffer[c * 64 + i] = static_cast<uint8_t>((i % 8) * 37 + c);
        // Clears the edge samples the block is differenced against, 8 for each of the three
        // planes, so the first call starts from known state. They are deliberately not cleared
        // again before the second call, which relies on what the first one left.
        std::memset(encoder.lineBuffer, 0, 3 * 8);
        std::memset(encoder.columnBuffer, 0, 3 * 8);
        encoder.BuildLosslessBlock(0, 0);
        // The same block again below it: the vertical difference leaves
        // zeros, which the horizontal one would spoil.
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 64; ++i)
                encoder.blockBuffer[c * 64 + i] = static_cast<uint8_t>((i % 8) * 37 + c);
        const uint8_t second = encoder.BuildLosslessBlock(0, 0);
        // The top two bits alone are compared, so codes 0x80 to 0xBF pass whatever the lower bits
        // say.
        EXPECT_EQ(second >> 6, 2) << std::hex << int(second);
        // Flag 0x30: 0xC0 alone.
        EXPECT_EQ(encoder.BuildLosslessBlock(0, 0x30), 0xC0);
    }
    // OnEncodedBlock stops the encoding with its value; a missing loader or
    // a source smaller than the image fails.
    OperationRecorder recorder;
    // 17 x 9 at degree 3 makes 3 x 2 = 6 blocks, so stopping at the second shows that the rest are
    // not visited.
    recorder.stopAfter = 2;
    ASSERT_EQ(recorder.Initialize(QDILosslessHeader(17, 9, 3, KovaraGL::formatRGB, 24, qdiArchitectureGamma)), 0);
    const std::vector<uint8_t> picture = MakePicture(pictureNoise, 17, 9, 3, 2);
    int result = 0;
    QDIEncode(recorder, QDIDestination(17, 9, KovaraGL::formatRGB, 24), picture.data(), 0, &result);
    EXPECT_EQ(result, 9);
    // Checked before the recorder is used again. The count is now past the stop value for good, so
    // the failures below cannot come from the hook.
    EXPECT_EQ(recorder.blocks, 2);
    QDIEncode(recorder, QDIDestination(17, 9, KovaraGL::formatRGB, 12), picture.data(), 0, &result);
    EXPECT_EQ(result, 1);
    // One column short of the 17 the header declares.
    QDIEncode(recorder, QDIDestination(16, 9, KovaraGL::formatRGB, 24), picture.data(), 0, &result);
    EXPECT_EQ(result, 1);
    KGLImageEncoder refused;
    EXPECT_EQ(refused.Initialize(QDILosslessHeader(17, 9, 0, KovaraGL::formatRGB, 24, qdiArchitectureGamma)), 1);
    QDIImageInfo old = QDILosslessHeader(17, 9, 3, KovaraGL::formatRGB, 24, qdiArchitectureHuffman);
    old.version = qdiVersionLossless1;
    EXPECT_EQ(refused.Initialize(old), 1);
}

TEST(ImageEncoder, QuantiserTables)
{
    KGLImageEncoder::Parameters parameters;
    parameters.SetDefault();
    float inverse[2][64];
    uint8_t base[2][64];
    // The base table holds the step less one, which lets steps 1 to 256 fit a byte; the inverse
    // table holds the reciprocal of the rounded step.
    KGLImageEncoder::BuildQuantiserTables(parameters, 1.0f, false, inverse, base);
    // Entry 0 of table 0: v = 0.5, step 2; of table 1: v = 0.3, step 3.
    EXPECT_EQ(base[0][0], 1);
    EXPECT_FLOAT_EQ(inverse[0][0], 0.5f);
    // 1 / 0.3 = 3.33 rounds to a step of 3, stored as 2.
    EXPECT_EQ(base[1][0], 2);
    // Entry 1 (r 0, c 1, d 1): f = 0.5 - 0.25 (1/6)^0.7, w = 1.
    const float f = 0.5f - 0.25f * std::pow(1.0f / 6.0f, 0.7f);
    // f is about 0.429 and 1 / f about 2.33, so the step is 2 and the table holds 1.
    EXPECT_EQ(base[0][1] + 1, static_cast<int>(std::nearbyint(1.0f / f)));
    // Entry 9 (r 1, c 1, d 2): w = 1/2.
    const float f9 = 0.5f - 0.25f * std::pow(2.0f / 6.0f, 0.7f);
    // f9 is about 0.384, halved 0.192; 1 / 0.192 = 5.2 gives step 5, stored as 4.
    EXPECT_EQ(base[0][9] + 1, static_cast<int>(std::nearbyint(1.0f / (f9 * 0.5f))));
    // Vanishing quality gives the largest step.
    KGLImageEncoder::BuildQuantiserTables(parameters, 0.0f, false, inverse, base);
    // The step is capped at 256, the largest a byte can hold as step less one.
    EXPECT_EQ(base[0][0], 255);
    // The lapped transform coarsens odd rows: zig-zag entry 2 is position
    // (1, 0), multiplied by 1.4; entry 1 (0, 1) stays.
    float lappedInverse[2][64], plainInverse[2][64];
    uint8_t lappedBase[2][64], plainBase[2][64];
    KGLImageEncoder::BuildQuantiserTables(parameters, 1.0f, true, lappedInverse, lappedBase);
    KGLImageEncoder::BuildQuantiserTables(parameters, 1.0f, false, plainInverse, plainBase);
    EXPECT_EQ(lappedBase[0][1], plainBase[0][1]);
    const float f2 = 0.5f - 0.25f * std::pow(2.0f / 6.0f, 0.7f);
    // 0.384 * 1.4 = 0.538 and 1 / 0.538 = 1.86, so the step is 2. Without the factor 1 / 0.384 =
    // 2.6 would give 3, so the check does tell the two tables apart.
    EXPECT_EQ(lappedBase[0][2] + 1, static_cast<int>(std::nearbyint(1.0f / (f2 * 1.4f))));
}

TEST(ImageEncoder, DifferenceImageOperations)
{
    // The buffer only points into the vector, which must outlive it and not be resized meanwhile.
    // Rows are packed with no padding.
    auto view = [](std::vector<uint8_t> &bytes, int32_t w, int32_t h, uint32_t depth, uint32_t format) {
        KovaraGL::KGLImageBuffer b;
        b.format = format;
        b.depth = depth;
        b.width = w;
        b.height = h;
        b.pitchPixel = static_cast<int32_t>(depth / 8);
        b.pitchLine = w * b.pitchPixel;
        b.ptrBuffer = bytes.data();
        return b;
    };
    std::vector<uint8_t> a = {10, 20, 30, 40, 11, 21, 31, 41}, b = {13, 20, 255, 0, 0, 0, 0, 0}, d(8, 0);
    KovaraGL::KGLImageBuffer va = view(a, 2, 1, 32, KovaraGL::formatRGB), vb = view(b, 2, 1, 32, KovaraGL::formatRGB),
                             vd = view(d, 2, 1, 32, KovaraGL::formatRGB);
    KGLImageEncoder::AverageImages(&vd, &va, &vb);
    // Averages round down: (10 + 13) / 2 = 11. The third byte, (30 + 255) / 2 = 142, also shows
    // that the sum is not cut to 8 bits before halving.
    EXPECT_EQ(d, (std::vector<uint8_t>{11, 20, 142, 20, 5, 10, 15, 20}));
    // 24-bit images average the same way.
    std::vector<uint8_t> a3 = {1, 2, 3}, b3 = {4, 4, 4}, d3(3);
    KovaraGL::KGLImageBuffer va3 = view(a3, 1, 1, 24, KovaraGL::formatRGB), vb3 = view(b3, 1, 1, 24, KovaraGL::formatRGB),
                             vd3 = view(d3, 1, 1, 24, KovaraGL::formatRGB);
    KGLImageEncoder::AverageImages(&vd3, &va3, &vb3);
    EXPECT_EQ(d3, (std::vector<uint8_t>{2, 3, 3}));
    // Mismatched sizes change nothing.
    KovaraGL::KGLImageBuffer narrow = view(b, 1, 1, 32, KovaraGL::formatRGB);
    KGLImageEncoder::AverageImages(&vd, &va, &narrow);
    EXPECT_EQ(d, (std::vector<uint8_t>{11, 20, 142, 20, 5, 10, 15, 20}));
    // 512 marks sizes that do not match; a real change between two halved residuals is at most
    // 254. The call must also leave a untouched, since the subtraction below is checked against
    // its original values.
    EXPECT_EQ(KGLImageEncoder::SubtractPrediction(&va, &narrow), 512);

    // Residuals halve toward zero; the largest neighbour change skips
    // alpha without the alpha flag.
    KGLImageEncoder::SubtractPrediction(&va, &vb);
    // The result replaces the first image: (10 - 13) / 2 = -1 and (30 - 255) / 2 = -112, where
    // rounding down would give -2 and -113.
    EXPECT_EQ(a, (std::vector<uint8_t>{uint8_t(-1), 0, uint8_t(-112), 20, 5, 10, 15, 20}));
    // A fresh copy of the first pixels, because the call above has overwritten a.
    std::vector<uint8_t> c = {10, 20, 30, 40, 11, 21, 31, 41};
    KovaraGL::KGLImageBuffer vc = view(c, 2, 1, 32, KovaraGL::formatRGB);
    EXPECT_EQ(KGLImageEncoder::SubtractPrediction(&vc, &vb), 127); // plane 2: -112 then 15
    std::vector<uint8_t> e = {0, 0, 0, 0, 0, 0, 0, 100};
    std::vector<uint8_t> zero(8, 0);
    KovaraGL::KGLImageBuffer ve = view(e, 2, 1, 32, KovaraGL::formatARGB), vz = view(zero, 2, 1, 32, KovaraGL::formatARGB);
    // Only the alpha byte differs, 100 halved to 50 against 0 in the pixel before. The result is
    // 50 because this format has the alpha flag.
    EXPECT_EQ(KGLImageEncoder::SubtractPrediction(&ve, &vz), 50);
    KGLImageEncoder::HalveImage(&ve);
    // Works in place on the residual left by the subtraction, so 100 has become 50 and then 25.
    EXPECT_EQ(e, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 25}));
}

} // namespace
