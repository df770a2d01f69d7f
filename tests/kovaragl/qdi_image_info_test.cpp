// The QDI information header (bytes, refusals, geometry) and the encoder's
// parameter record with its defaults and presets.
#include "common/kovaragl/qdi_image_info.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_encoder.h"

#include "tests/support/kovaragl/qdi_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Builds the header for the cases below from a picture size and a blocking degree, with 24-bit RGB
// and the Huffman architecture unless told otherwise. A case then overwrites the one field it
// wants to disturb, so a refusal can be traced to that field.
QDIImageInfo Lossless(int32_t width, int32_t height, uint32_t degree, uint32_t format = KovaraGL::formatRGB,
                      uint32_t bits = 24)
{
    return QDILosslessHeader(width, height, degree, format, bits, qdiArchitectureHuffman);
}

QDIImageInfo Lossy(int32_t width, int32_t height, uint32_t transformation, uint32_t sampling)
{
    // Degree 3 gives the 8-sample blocks that the lossy geometry expects; RefusalTable shows
    // degree 4 being refused. The version and transformation that the lossless helper filled in
    // have to be replaced, since they select the lossless rules.
    QDIImageInfo info = Lossless(width, height, 3);
    info.version = qdiVersionLossy;
    info.transformation = transformation;
    info.samplingFlags = sampling;
    return info;
}

TEST(QDIImageInfo, BytesRunFieldByFieldLittleEndian)
{
    uint8_t bytes[QDIImageInfo::kSize];
    // The factor 7 is odd, so no two of these bytes are equal and a swapped or shifted field
    // changes some value.
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    QDIImageInfo info;
    info.Read(bytes);
    // Bytes 0 to 3 are 1, 8, 15 and 22, which read with the lowest byte first give 0x160F0801.
    EXPECT_EQ(info.version, 0x160F0801u);
    // The low byte 0xFD is 253 = 36 * 7 + 1, so this field starts at byte 36. That is not a
    // multiple of 8: the 64-bit field follows its neighbour without padding.
    EXPECT_EQ(info.quantisedBits, 0x2E272019120B04FDull);
    EXPECT_EQ(info.frameDegree, uint32_t(bytes[64]) | uint32_t(bytes[65]) << 8 | uint32_t(bytes[66]) << 16 |
                                    uint32_t(bytes[67]) << 24);
    uint8_t back[QDIImageInfo::kSize] = {};
    info.Write(back);
    EXPECT_EQ(std::memcmp(bytes, back, sizeof bytes), 0);
    // A negative height has to survive as two's complement: -5 is 0xFFFFFFFB, so byte 20 holds
    // 0xFB and the top byte 23 holds 0xFF.
    info.height = -5;
    info.Write(back);
    EXPECT_EQ(back[20], 0xFB);
    EXPECT_EQ(back[23], 0xFF);
}

TEST(QDIImageInfo, ChannelsFollowTheFormat)
{
    // The count follows from the format and the depth together. RGB at 8 bits is one channel and
    // at 32 bits still three, because the fourth byte counts only for ARGB. Gray stays at one
    // channel at either depth, and 0 marks a format that the codec does not take.
    struct Case
    {
        uint32_t format, bits;
        int channels;
    } cases[] = {
        {KovaraGL::formatRGB, 8, 1},   {KovaraGL::formatBGR, 24, 3},
        {KovaraGL::formatARGB, 32, 4}, {KovaraGL::formatRGB, 32, 3},
        {KovaraGL::formatGray, 8, 1},  {KovaraGL::formatGray, 32, 1},
        {KovaraGL::formatYUV, 24, 0},  {KovaraGL::formatRGB | KovaraGL::formatFlagPalette, 8, 1},
    };
    for (const Case &c : cases) {
        QDIImageInfo info = Lossless(4, 4, 2, c.format, c.bits);
        EXPECT_EQ(info.ChannelCount(), c.channels) << std::hex << c.format;
    }
}

TEST(QDIImageInfo, RefusalTable)
{
    QDIImageGeometry g;
    struct Case
    {
        const char *what;
        QDIImageInfo info;
    };
    QDIImageInfo degree0 = Lossless(16, 16, 0);
    QDIImageInfo format4 = Lossless(16, 16, 3, KovaraGL::formatYUV);
    QDIImageInfo transformation2 = Lossless(16, 16, 3);
    transformation2.transformation = 2;
    QDIImageInfo architecture2 = Lossless(16, 16, 3);
    architecture2.architecture = -2;
    // This is the version that LoadPreset writes for lossy pictures, as PresetRowsAndHeaderFields
    // checks; combined with the lossless transformation it is refused.
    QDIImageInfo version = Lossless(16, 16, 3);
    version.version = 0x00020300;
    // The older lossless version goes with the gamma architecture alone: Huffman and arithmetic
    // are refused here, and gammaOld below is the accepted counterpart.
    QDIImageInfo oldAdaptive = Lossless(16, 16, 3);
    oldAdaptive.version = qdiVersionLossless1;
    QDIImageInfo oldArithmetic = oldAdaptive;
    oldArithmetic.architecture = qdiArchitectureArithmetic;
    const Case refused[] = {
        {"degree 0", degree0},
        {"format type 4", format4},
        {"transformation 2", transformation2},
        {"architecture -2", architecture2},
        {"lossless version 0x00020300", version},
        {"version 1 with Huffman", oldAdaptive},
        {"version 1 with arithmetic", oldArithmetic},
        {"lossy degree 4", [] { QDIImageInfo i = Lossy(16, 16, 1, qdiSampling444); i.blockingDegree = 4; return i; }()},
        {"lossy sampling 4:2:2", Lossy(16, 16, 1, 0x00040202)},
        // Side and area of degrees 9 and above (16 to 31 made them disagree).
        {"degree 9", Lossless(16, 16, 9)},
        {"degree 16", Lossless(16, 16, 16)},
        {"degree 31", Lossless(16, 16, 31)},
        {"width 0", Lossless(0, 16, 3)},
        {"negative width", Lossless(-16, 16, 3)},
        {"height 0", Lossless(16, 0, 3)},
        {"lossy height 0", Lossy(16, 0, 5, qdiSampling411)},
        // Buffers counted in 64 bits: these products wrap in 32.
        {"huge lossless", Lossless(0x7FFFFFFF, 0x7FFFFFFF, 1)},
        {"huge lossless height", Lossless(1, INT32_MIN, 1)},
        {"huge lossy", Lossy(0x7FFFFFFF, 0x10000, 1, qdiSampling444)},
    };
    for (const Case &c : refused) {
        // The value 99 cannot come from a real geometry, so finding 0 afterwards proves that a
        // refusal clears the result and does not leave the numbers of an earlier picture in it.
        // The same g is reused from case to case for that reason.
        g.blockSide = 99;
        EXPECT_EQ(QDIComputeGeometry(c.info, g), 1) << c.what;
        EXPECT_EQ(g.blockSide, 0) << c.what;
    }
    QDIImageInfo gammaOld = Lossless(16, 16, 3);
    gammaOld.version = qdiVersionLossless1;
    gammaOld.architecture = qdiArchitectureGamma;
    EXPECT_EQ(QDIComputeGeometry(gammaOld, g), 0);
    // The version is checked for lossless headers only; a lossy header with the meaningless
    // version 7 still gets its geometry.
    QDIImageInfo lossyIgnoresVersion = Lossy(16, 16, 1, qdiSampling411);
    lossyIgnoresVersion.version = 7;
    EXPECT_EQ(QDIComputeGeometry(lossyIgnoresVersion, g), 0);
}

TEST(QDIImageInfo, LosslessGeometry)
{
    QDIImageGeometry g;
    // Degree 3 means a side of 8 and an area of 64, and three channels make 192 symbols. Partial
    // blocks count as whole ones: (17 + 7) / 8 = 3 across and (9 + 7) / 8 = 2 down.
    ASSERT_EQ(QDIComputeGeometry(Lossless(17, 9, 3), g), 0);
    EXPECT_EQ(g.blockSide, 8);
    EXPECT_EQ(g.blockArea, 64);
    EXPECT_EQ(g.channelCount, 3);
    EXPECT_EQ(g.symbolsPerBlock, 192);
    EXPECT_EQ(g.blocksAcross, 3);
    EXPECT_EQ(g.blocksDown, 2);
    for (uint32_t degree = 1; degree <= 8; ++degree) {
        // The height is negative to show that the block count uses its magnitude. At degree 8 the
        // side is 256, so 300 rows need (300 + 255) / 256 = 2 blocks.
        ASSERT_EQ(QDIComputeGeometry(Lossless(300, -300, degree, KovaraGL::formatARGB, 32), g), 0) << degree;
        EXPECT_EQ(g.blockArea, g.blockSide * g.blockSide);
        EXPECT_EQ(g.blockSide, 1 << degree);
        EXPECT_EQ(g.symbolsPerBlock, 4 * g.blockArea);
        EXPECT_EQ(g.blocksDown, (300 + g.blockSide - 1) / g.blockSide);
    }
}

TEST(QDIImageInfo, LossyGeometry)
{
    struct Case
    {
        uint32_t format, bits, transformation, sampling;
        int perMacroblock, across, down;
    } cases[] = {
        {KovaraGL::formatRGB, 24, qdiTransformDct, qdiSampling444, 12, 3, 2},
        {KovaraGL::formatARGB, 32, qdiTransformDct, qdiSampling444, 16, 3, 2},
        {KovaraGL::formatGray, 8, qdiTransformDct, qdiSampling411, 4, 3, 2},
        {KovaraGL::formatRGB, 24, qdiTransformLot, qdiSampling411, 6, 4, 3},
        {KovaraGL::formatARGB, 32, qdiTransformLot, qdiSampling411, 10, 4, 3},
    };
    // A macroblock covers 16 by 16 pixels, so 33 by 17 pixels need 3 across and 2 down. With 4:4:4
    // sampling every channel has four blocks, 12 for RGB and 16 for ARGB; with 4:1:1 the two
    // colour channels have one each, giving 4 + 1 + 1 = 6, and alpha adds four more for 10. The
    // LOT rows expect one extra macroblock in both directions, while the image counts stay at 3
    // and 2.
    for (const Case &c : cases) {
        QDIImageInfo info = Lossy(33, -17, c.transformation, c.sampling);
        info.formatType = c.format;
        info.bitsPerPixel = c.bits;
        QDIImageGeometry g;
        ASSERT_EQ(QDIComputeGeometry(info, g), 0);
        EXPECT_EQ(g.blockSide, 8);
        EXPECT_EQ(g.blocksPerMacroblock, c.perMacroblock);
        EXPECT_EQ(g.blocksAcross, c.across);
        EXPECT_EQ(g.blocksDown, c.down);
        EXPECT_EQ(g.imageMacroblocksAcross, 3);
        EXPECT_EQ(g.imageMacroblocksDown, 2);
    }
}

using Parameters = Qorda::KGLImageEncoder::Parameters;

// Reads the record as raw 32-bit words, so that the tests pin the position of a field and not just
// its value. The copy avoids reading a float through an integer pointer, which the language does
// not allow. The index must stay within 0 to 15.
uint32_t Word(const Parameters &p, int i)
{
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const uint8_t *>(&p) + 4 * i, 4);
    return w;
}

// Gives the bit pattern of a float, so that it can be compared exactly with a word of the record.
uint32_t Bits(float f)
{
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

TEST(ImageEncoderParameters, DefaultsAreTheSixteenWords)
{
    static_assert(sizeof(Parameters) == 64);
    Parameters p;
    // With this fill, a word that SetDefault forgets reads 0xCDCDCDCD and fails the comparison,
    // where a word that happened to be zero might pass.
    std::memset(&p, 0xCD, sizeof p);
    p.SetDefault();
    const uint32_t expected[16] = {0,          Bits(0.5f), Bits(0.3f), Bits(0.25f), Bits(0.2f), Bits(0.25f),
                                   Bits(0.2f), 0,          0,          64,          64,         288,
                                   Bits(1.0f), Bits(0.9f), 0,          0};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Word(p, i), expected[i]) << i;
}

TEST(ImageEncoderParameters, PresetRowsAndHeaderFields)
{
    // Words 1 .. 6, 7 .. 10 (dead zones, keep counts), 11 .. 15, then the
    // header's transformation and sampling.
    struct Row
    {
        float q[6];
        int32_t dead, keep, threshold;
        float diff, bidir;
        uint32_t maxBytes, minBytes, transformation, sampling;
    } rows[7] = {
        {{0.5f, 0.35f, 0.3f, 0.25f, 0.2f, 0.2f}, 0, 64, 288, 1.5f, 1.0f, 0, 0, 1, 0x00040404},
        {{0.25f, 0.2f, 0.06f, 0.05f, 0.03f, 0.025f}, 0, 64, 288, 1.5f, 1.0f, 0, 0, 1, 0x00040101},
        {{0.2f, 0.18f, 0.05f, 0.04f, 0.025f, 0.02f}, 1, 63, 288, 1.2f, 0.85f, 0, 0, 1, 0x00040101},
        {{0.15f, 0.1f, 0.04f, 0.025f, 0.02f, 0.01f}, 1, 43, 320, 1.2f, 0.85f, 8000, 6000, 1, 0x00040101},
        {{0.15f, 0.1f, 0.03f, 0.02f, 0.02f, 0.01f}, 1, 36, 384, 1.0f, 0.7f, 6000, 4000, 1, 0x00040101},
        {{0.12f, 0.09f, 0.02f, 0.02f, 0.01f, 0.01f}, 1, 28, 384, 0.9f, 0.6f, 4000, 3000, 5, 0x00040101},
        {{0.12f, 0.09f, 0.02f, 0.02f, 0.01f, 0.01f}, 2, 28, 384, 0.9f, 0.6f, 3000, 2000, 5, 0x00040101},
    };
    for (int level = 0; level < 7; ++level) {
        SCOPED_TRACE(level);
        const Row &r = rows[level];
        Parameters p;
        p.SetDefault();
        // The header starts out lossless with degree 5, so the version, transformation and
        // blocking degree checked below must come from LoadPreset. The odd values in the next
        // three fields are there to show that it leaves them alone.
        QDIImageInfo info = Lossless(40, 30, 5, KovaraGL::formatBGR, 24);
        info.clippedPixel = 0x12345678;
        info.quantisedBits = 0x1122334455667788ull;
        info.frameDegree = 9;
        p.LoadPreset(level, info);
        // Word 0 is 0 after SetDefault and 1 after any of the seven presets.
        EXPECT_EQ(Word(p, 0), 1u);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(Word(p, 1 + i), Bits(r.q[i])) << i;
        EXPECT_EQ(Word(p, 7), uint32_t(r.dead));
        EXPECT_EQ(Word(p, 8), uint32_t(r.dead));
        EXPECT_EQ(Word(p, 9), uint32_t(r.keep));
        EXPECT_EQ(Word(p, 10), uint32_t(r.keep));
        EXPECT_EQ(Word(p, 11), uint32_t(r.threshold));
        EXPECT_EQ(Word(p, 12), Bits(r.diff));
        EXPECT_EQ(Word(p, 13), Bits(r.bidir));
        EXPECT_EQ(Word(p, 14), r.maxBytes);
        EXPECT_EQ(Word(p, 15), r.minBytes);
        EXPECT_EQ(info.version, 0x00020300u);
        EXPECT_EQ(info.transformation, r.transformation);
        EXPECT_EQ(info.architecture, -1);
        EXPECT_EQ(info.samplingFlags, r.sampling);
        EXPECT_EQ(info.blockingDegree, 3u);
        // Everything else stays.
        EXPECT_EQ(info.formatType, uint32_t(KovaraGL::formatBGR));
        EXPECT_EQ(info.width, 40);
        EXPECT_EQ(info.height, 30);
        EXPECT_EQ(info.bitsPerPixel, 24u);
        EXPECT_EQ(info.clippedPixel, 0x12345678u);
        EXPECT_EQ(info.quantisedBits, 0x1122334455667788ull);
        EXPECT_EQ(info.frameDegree, 9u);
        // The header that a preset leaves behind must be one that the geometry accepts, including
        // the LOT rows 5 and 6.
        QDIImageGeometry g;
        EXPECT_EQ(QDIComputeGeometry(info, g), 0);
    }
}

} // namespace

TEST(ImageEncoderParameters, SizeControlFactorFollowsTheBounds)
{
    Parameters p;
    QDIImageInfo info = Lossless(16, 16, 3);
    p.LoadPreset(3, info); // bounds 6000 .. 8000
    // Below the lower bound the factor is (bound / size) to the power 0.85, here 1.2 to the 0.85
    // or about 1.17; above the upper bound the exponent is 0.8, here about 0.91.
    EXPECT_DOUBLE_EQ(Qorda::KGLImageEncoder::SizeControlFactor(5000, p), std::pow(6000.0 / 5000.0, 0.85));
    EXPECT_DOUBLE_EQ(Qorda::KGLImageEncoder::SizeControlFactor(9000, p), std::pow(8000.0 / 9000.0, 0.8));
    EXPECT_EQ(Qorda::KGLImageEncoder::SizeControlFactor(7000, p), 1.0); // inside: the first pass stands
    // The formula would give 6000 to the 0.85, well over 1000, so this checks the ceiling of 32.
    // The next line checks the floor of 0.125 in the same way.
    EXPECT_EQ(Qorda::KGLImageEncoder::SizeControlFactor(1, p), 32.0);
    EXPECT_EQ(Qorda::KGLImageEncoder::SizeControlFactor(1e9, p), 0.125);
    // Both bounds 0 (rows 0 to 2 and the defaults): never a second pass.
    for (int level : {0, 1, 2, -1})
    {
        if (level < 0)
            p.SetDefault();
        else
            p.LoadPreset(level, info);
        // Size 0 is included because a bound of 0 must end the calculation before anything is
        // divided by the size.
        for (double size : {0.0, 1.0, 5000.0, 1e9})
            EXPECT_EQ(Qorda::KGLImageEncoder::SizeControlFactor(size, p), 1.0) << level << " " << size;
    }
}
