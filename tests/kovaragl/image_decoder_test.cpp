// The QDI decoder's lossless path: block rebuilding (arrangement,
// decorrelation, prediction state), the store functions, and whole frames
// written by hand with the gamma coder.
#include "common/kovaragl/kgl_image_decoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"

#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/kovaragl/qdi_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using Qorda::KGLImageDecoder;

QDIImageInfo Header(int32_t width, int32_t height, uint32_t degree, uint32_t format, uint32_t bits)
{
    // The lossless tests mostly use the gamma coder. The blocks have a side of 1 << degree, so
    // degree 3 means 8 x 8.
    return QDILosslessHeader(width, height, degree, format, bits, qdiArchitectureGamma);
}


// Writes a frame: the four header bytes, then what body adds.
struct FrameWriter
{
    // bits points to output, and gamma points to bits. The three must stay together at one
    // address, so pass a writer by reference and don't copy it.
    CodecTest::MemoryOutput output;
    Qorda::KGLEncodeBitStream bits{64};
    Qorda::KGLGammaEncodeContext gamma{&bits};

    FrameWriter() { bits.m_pOutputStream = &output; }
    // PutBits takes its bits from the top of the word, so the value is moved up first: Put(8, 8)
    // passes 0x08000000. n has to be 1 to 32, as a shift by 32 is undefined.
    void Put(uint32_t value, int n) { bits.PutBits(value << (32 - n), n); }
    // The four header bytes in stream order. The plain gamma frames here use 8, 0, 0, 8; an encode
    // type of 1 announces an operation table.
    void Head(uint32_t codingVersion, uint32_t tableFlag, uint32_t encodeType, uint32_t bitCount)
    {
        Put(codingVersion, 8);
        Put(tableFlag, 8);
        Put(encodeType, 8);
        Put(bitCount, 8);
    }
    void Bytes(const std::vector<uint8_t> &bytes)
    {
        // Every call starts a new gamma run. The split into calls is therefore part of the frame
        // format, and the decoder has to restart at the same places.
        gamma.EncodeGammaCodeBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    std::vector<uint8_t> Finish()
    {
        // The flush pushes out the bits still held back, so this has to be the last call, once the
        // whole body is written.
        gamma.Flush();
        return output.m_data;
    }
};


// The symbols that code one plane of a padded image with operation 0xC0
// (horizontal and vertical prediction, no arrangement): the 2-D differences
// v(y,x) - v(y-1,x) - v(y,x-1) + v(y-1,x-1), zero outside, where the left
// neighbour restarts at every block row.
std::vector<uint8_t> PlaneSymbols(const std::vector<uint8_t> &plane, int paddedWidth, int side, int bx, int by)
{
    // Samples above or left of the image count as 0, which lets the first row and column use the
    // same formula as the rest.
    auto v = [&](int y, int x) -> int { return y < 0 || x < 0 ? 0 : plane[y * paddedWidth + x]; };
    std::vector<uint8_t> symbols;
    for (int y = by * side; y < (by + 1) * side; ++y)
        for (int x = bx * side; x < (bx + 1) * side; ++x) {
            // The neighbour's vertical difference is subtracted, even when the neighbour lies in
            // the block to the left; only the image's left edge starts again at 0.
            const int left = x == 0 ? 0 : v(y, x - 1) - v(y - 1, x - 1);
            // Differences wrap modulo 256, as do the decoder's sums. For rows 1 2 and 2 4 the last
            // symbol is 4 - 2 - (2 - 1) = 1, and the other three are 1 as well.
            symbols.push_back(static_cast<uint8_t>(v(y, x) - v(y - 1, x) - left));
        }
    return symbols;
}

std::vector<uint8_t> RandomPlane(size_t n, uint32_t seed)
{
    return CodecTest::RandomBytes(n, seed);
}

// Sums first run along each row, giving 1 2 and 1 2, and then down the columns, giving 1 2 and 2
// 4. A gray frame carries no operation code; its blocks are always predicted this way.
TEST(ImageDecoder, PredictedBlockOfOnesGivesRunningSums)
{
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(2, 2, 1, KovaraGL::formatGray, 8)), 0);
    FrameWriter w;
    w.Head(8, 0, 0, 8);
    // This single 0 bit stands between the header, or the table if there is one, and the coded
    // data. A 1 here makes the decoder refuse the frame.
    w.Put(0, 1);
    w.Bytes({1, 1, 1, 1});
    uint8_t pixels[4] = {};
    ASSERT_EQ(QDIDecode(decoder, w.Finish(), QDIDestination(2, 2, KovaraGL::formatGray, 8), pixels, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 4), (std::vector<uint8_t>{1, 2, 2, 4}));
}

// Calls RebuildBlock directly on three 2 x 2 blocks in a row, to show that an unpredicted block in
// the middle neither uses nor changes what its neighbours pass on.
TEST(ImageDecoder, RawBlockKeepsThePredictionState)
{
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(6, 2, 1, KovaraGL::formatRGB, 24)), 0);
    // The prediction state is cleared by hand, because no whole frame is decoded here. The line
    // state covers 3 blocks of 2 columns in 3 planes, the column state 2 rows in 3 planes.
    std::memset(decoder.lineBuffer, 0, 3 * 2 * 3);
    std::memset(decoder.columnBuffer, 0, 3 * 2);
    std::memset(decoder.symbolBuffer, 1, 12);
    // With all symbols 1 each row sums to 1, 2, so the column state is left at 2 for both rows of
    // every plane. The second argument is the block's place in the row and selects its part of the
    // line state.
    decoder.RebuildBlock(0xC0, 0);
    std::memset(decoder.symbolBuffer, 9, 12);
    // Operation 0 copies the symbols as they are. Had it updated the column state, block 2 would
    // start from 9 and not from 2.
    decoder.RebuildBlock(0, 1);
    EXPECT_EQ(std::vector<uint8_t>(decoder.blockBuffer, decoder.blockBuffer + 12), std::vector<uint8_t>(12, 9));
    std::memset(decoder.symbolBuffer, 0, 12);
    // Zero symbols make the inherited state visible: both rows become 2 2, and the vertical step
    // then turns the second into 4 4.
    decoder.RebuildBlock(0xC0, 2);
    // Rows continue from block 0's last row values (2, before the vertical
    // step); block 2's slice of the line state is still clear.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(std::vector<uint8_t>(decoder.blockBuffer + 4 * c, decoder.blockBuffer + 4 * c + 4),
                  (std::vector<uint8_t>{2, 2, 4, 4}))
            << c;
}

TEST(ImageDecoder, ArrangementAndDecorrelation)
{
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(2, 2, 1, KovaraGL::formatRGB, 24)), 0);
    // Both states are cleared before every call, so each operation is judged alone and the order
    // of the checks doesn't matter. The 12 symbols are three planes of four samples.
    auto rebuild = [&](uint8_t op, const std::vector<uint8_t> &symbols) {
        std::memset(decoder.lineBuffer, 0, 6);
        std::memset(decoder.columnBuffer, 0, 6);
        std::memcpy(decoder.symbolBuffer, symbols.data(), 12);
        decoder.RebuildBlock(op, 0);
        return std::vector<uint8_t>(decoder.blockBuffer, decoder.blockBuffer + 12);
    };
    // Symbols 0 .. 11; vertical prediction only (bit 6 clear) adds row 0 to row 1.
    std::vector<uint8_t> ramp(12);
    for (int i = 0; i < 12; ++i)
        ramp[i] = static_cast<uint8_t>(i);
    // Table 1: each plane by columns.  Plane 0 gets (0 2 / 1 3) -> (0 2 / 1 5).
    EXPECT_EQ(rebuild(0x90, ramp), (std::vector<uint8_t>{0, 2, 1, 5, 4, 6, 9, 13, 8, 10, 17, 21}));
    // Table 2: planes interleaved per pixel.  Plane 0 = 0 3 6 9.
    EXPECT_EQ(rebuild(0xA0, ramp), (std::vector<uint8_t>{0, 3, 6, 12, 1, 4, 8, 14, 2, 5, 10, 16}));
    // Table 3: by columns, planes interleaved.  Plane 0 = (0 6 / 3 9).
    EXPECT_EQ(rebuild(0xB0, ramp), (std::vector<uint8_t>{0, 6, 3, 15, 1, 7, 5, 17, 2, 8, 7, 19}));
    // Decorrelation (before prediction) on planes of constants 10, 20, 30.
    std::vector<uint8_t> planes = {10, 10, 0, 0, 20, 20, 0, 0, 30, 30, 0, 0};
    // Bits 2 and 3 of the operation choose the source plane: 1, 2 or 3 for p0, p1 or p2. Bits 0
    // and 1 say which of the other two planes, in order, get it added. 0x8B has source p1 and both
    // bits set, so p0 = 10 + 20 = 30 and p2 = 30 + 20 = 50. With both bits clear (0x84, 0x88,
    // 0x8C) nothing changes.
    struct Case
    {
        uint8_t op;
        uint8_t p0, p1, p2;
    } cases[] = {{0x85, 10, 30, 30}, {0x86, 10, 20, 40}, {0x87, 10, 30, 40}, {0x89, 30, 20, 30},
                 {0x8A, 10, 20, 50}, {0x8B, 30, 20, 50}, {0x8D, 40, 20, 30}, {0x8E, 10, 50, 30},
                 {0x8F, 40, 50, 30}, {0x84, 10, 20, 30}, {0x88, 10, 20, 30}, {0x8C, 10, 20, 30}};
    for (const Case &c : cases) {
        // Indices 0, 4 and 8 are the first samples of the three planes. The input has zeros in the
        // second rows, so out[2] can only come from the vertical step.
        const std::vector<uint8_t> out = rebuild(c.op, planes);
        EXPECT_EQ(out[0], c.p0) << std::hex << int(c.op);
        EXPECT_EQ(out[4], c.p1) << std::hex << int(c.op);
        EXPECT_EQ(out[8], c.p2) << std::hex << int(c.op);
        EXPECT_EQ(out[2], c.p0) << "vertical prediction copies row 0";
    }
}

// Stores a single pixel through each function. Planes 0 to 3 hold 10, 20, 30 and 40, and the pixel
// holds 5 beforehand, so the result tells overwriting from adding.
TEST(ImageDecoder, StoreFunctions)
{
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(2, 2, 1, KovaraGL::formatARGB, 32)), 0);
    for (int c = 0; c < 4; ++c)
        decoder.blockBuffer[c * 4] = static_cast<uint8_t>(10 * (c + 1));
    // With flag 2 the 24 and 32-bit functions add to the pixel, while the 8-bit one still
    // overwrites. formatRGB stores plane 0 first, formatBGR plane 2. With 32 bits and no alpha, a
    // plain store sets the fourth byte to 255 and an adding one leaves it at 5. At 16 bits the
    // planes go in unscaled: 10 + 640 + 30720 = 0x7A8A, low byte first.
    struct Case
    {
        uint32_t bits, format, flags;
        std::vector<uint8_t> expected;
    } cases[] = {
        {8, KovaraGL::formatGray, 0, {10}},
        {8, KovaraGL::formatRGB, 2, {10}},
        {16, KovaraGL::formatRGB, 0, {0x8A, 0x7A}}, // 10 | 20 << 5 | 30 << 10
        {24, KovaraGL::formatBGR, 0, {30, 20, 10}},
        {24, KovaraGL::formatRGB, 0, {10, 20, 30}},
        {24, KovaraGL::formatBGR, 2, {35, 25, 15}},
        {24, KovaraGL::formatRGB, 2, {15, 25, 35}},
        {32, KovaraGL::formatABGR, 0, {30, 20, 10, 40}},
        {32, KovaraGL::formatABGR, 2, {35, 25, 15, 45}},
        {32, KovaraGL::formatARGB, 0, {10, 20, 30, 40}},
        {32, KovaraGL::formatARGB, 2, {15, 25, 35, 45}},
        {32, KovaraGL::formatBGR, 0, {30, 20, 10, 255}},
        {32, KovaraGL::formatRGB, 0, {10, 20, 30, 255}},
        {32, KovaraGL::formatBGR, 2, {35, 25, 15, 5}},
        {32, KovaraGL::formatRGB, 2, {15, 25, 35, 5}},
    };
    for (const Case &c : cases) {
        auto store = decoder.GetLosslessOutputFunction(c.format, c.bits, c.flags);
        ASSERT_NE(store, nullptr) << c.bits << ' ' << std::hex << c.format;
        uint8_t pixel[4] = {5, 5, 5, 5};
        // A frame decode would set up these fields before it calls the store function. A size of 1
        // x 1 restricts the store to the first sample of each plane.
        decoder.destination = pixel;
        decoder.pixelPitch = 4;
        decoder.linePitch = 8;
        decoder.currentWidth = decoder.currentHeight = 1;
        store(decoder);
        EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + c.expected.size()), c.expected)
            << c.bits << ' ' << std::hex << c.format << ' ' << c.flags;
    }
    // There is no store for 12 bits a pixel; callers have to expect null.
    EXPECT_EQ(decoder.GetLosslessOutputFunction(KovaraGL::formatRGB, 12, 0), nullptr);
}

// A gray frame of a padded random image: each block restarts the gamma run.
struct GrayFrame
{
    // The order of these members matters: across and down are computed from side, and padded from
    // all three, so each must be initialised before the ones that use it.
    int width, height, side, across, down;
    std::vector<uint8_t> padded;
    std::vector<uint8_t> frame;

    // Sizes are rounded up to whole blocks: 17 x 9 at degree 3 gives 3 x 2 blocks of 8, so the
    // padded plane is 24 x 16. The samples beyond the image are coded too, and the decoder has to
    // drop them.
    GrayFrame(int w, int h, int degree, uint32_t seed)
        : width(w), height(h), side(1 << degree), across((w + side - 1) / side), down((h + side - 1) / side),
          padded(RandomPlane(static_cast<size_t>(across * side) * down * side, seed))
    {
        FrameWriter writer;
        writer.Head(8, 0, 0, 8);
        writer.Put(0, 1);
        for (int by = 0; by < down; ++by)
            for (int bx = 0; bx < across; ++bx)
                writer.Bytes(PlaneSymbols(padded, across * side, side, bx, by));
        frame = writer.Finish();
    }
    // A row of the plane is across * side samples long, not width; using the image width here
    // would shear the picture.
    uint8_t At(int x, int y) const { return padded[static_cast<size_t>(y) * across * side + x]; }
};

TEST(ImageDecoder, GrayFramesFollowTheRowOrder)
{
    // 17 x 9 is one more than a multiple of 8 in both directions, so the last block column and row
    // are cut down to a single sample.
    const GrayFrame image(17, 9, 3, 77);
    for (int sign : {1, -1})
        for (uint32_t flags : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "sign " << sign << " flags " << flags);
            KGLImageDecoder decoder;
            ASSERT_EQ(decoder.Initialize(Header(17, 9 * sign, 3, KovaraGL::formatGray, 8)), 0);
            std::vector<uint8_t> pixels(17 * 9, 0);
            ASSERT_EQ(QDIDecode(decoder, image.frame, QDIDestination(17, 9, KovaraGL::formatGray, 8), pixels.data(), flags), 0);
            // A negative height and flag 1 each turn the rows upside down, and together they
            // cancel out. With only one of them, image row 0 ends up in destination row 8.
            const bool flipped = (sign < 0) != (flags == 1);
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 17; ++x)
                    ASSERT_EQ(pixels[(flipped ? 8 - y : y) * 17 + x], image.At(x, y)) << x << ',' << y;
        }
}

TEST(ImageDecoder, ThumbnailTakesEachBlocksFirstSample)
{
    // 64 x 64 samples in blocks of 8 reduce to 8 x 8 pixels, one for each block.
    const GrayFrame image(64, 64, 3, 5);
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(64, 64, 3, KovaraGL::formatGray, 8)), 0);
    std::vector<uint8_t> pixels(8 * 8, 0);
    // The destination has the thumbnail's size. Without the thumbnail flag, a destination smaller
    // than the image is refused.
    ASSERT_EQ(QDIDecode(decoder, image.frame, QDIDestination(8, 8, KovaraGL::formatGray, 8), pixels.data(),
                     qdiDecodeThumbnail),
              0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(pixels[y * 8 + x], image.At(x * 8, y * 8)) << x << ',' << y;
}

// Asks the decoder to stop at the first block, and keeps the rectangles to show that no further
// call followed.
class CountingDecoder : public KGLImageDecoder
{
public:
    int OnDecodedBlock(const KovaraGL::KGLImageRect &rect) override
    {
        rects.push_back(rect);
        // Any value other than 0 and 1 would do: 7 can't be mistaken for the decoder's own success
        // or failure, so seeing it proves that it was passed through.
        return 7;
    }
    std::vector<KovaraGL::KGLImageRect> rects;
};

TEST(ImageDecoder, OnDecodedBlockStopsTheDecoding)
{
    const GrayFrame image(17, 9, 3, 8);
    CountingDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(17, 9, 3, KovaraGL::formatGray, 8)), 0);
    std::vector<uint8_t> pixels(17 * 9, 0);
    EXPECT_EQ(QDIDecode(decoder, image.frame, QDIDestination(17, 9, KovaraGL::formatGray, 8), pixels.data(), 0), 7);
    // Lossless decoding reports each block, not a whole row of them: the one rectangle is 8 x 8
    // out of an image 17 wide.
    ASSERT_EQ(decoder.rects.size(), 1u);
    EXPECT_EQ(decoder.rects[0].x, 0);
    EXPECT_EQ(decoder.rects[0].y, 0);
    EXPECT_EQ(decoder.rects[0].w, 8);
    EXPECT_EQ(decoder.rects[0].h, 8);
    EXPECT_EQ(pixels[9 * 17 - 1], 0) << "nothing past the first block";
}

// The symbols of one block of every plane, plane by plane.
std::vector<uint8_t> BlockSymbols(const std::vector<std::vector<uint8_t>> &planes, int paddedWidth, int side, int bx,
                                  int by)
{
    std::vector<uint8_t> block;
    for (const auto &plane : planes) {
        // Each plane is differenced on its own and then appended whole, which is the plane by
        // plane layout that RebuildBlock expects for an operation without arrangement.
        const std::vector<uint8_t> s = PlaneSymbols(plane, paddedWidth, side, bx, by);
        block.insert(block.end(), s.begin(), s.end());
    }
    return block;
}

// A colour frame with operation 0xC0 everywhere: per-block codes, or the
// table up front with one run through the frame.
std::vector<uint8_t> ColourFrame(const std::vector<std::vector<uint8_t>> &planes, int paddedWidth, int side,
                                 int across, int down, bool table)
{
    FrameWriter writer;
    writer.Head(8, 0, table ? 1 : 0, 8);
    // In this form all the operation codes come before the 0 bit, in block order, 4 bits each.
    // Code 0 stands for operation 0xC0.
    if (table)
        for (int i = 0; i < across * down; ++i)
            writer.Put(0, 4);
    writer.Put(0, 1);
    std::vector<uint8_t> all;
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx) {
            const std::vector<uint8_t> block = BlockSymbols(planes, paddedWidth, side, bx, by);
            // With a table the symbols of all blocks are gathered and coded as one run. Otherwise
            // each block writes its operation code and then a run of its own; mixing the two would
            // leave the decoder out of step.
            if (table) {
                all.insert(all.end(), block.begin(), block.end());
            } else {
                writer.Put(0, 4);
                writer.Bytes(block);
            }
        }
    if (table)
        writer.Bytes(all);
    return writer.Finish();
}

TEST(ImageDecoder, ColourFramesIntoThirtyTwoBitPixels)
{
    // 2 x 2 blocks of side 2 make a padded 4 x 4 plane, 16 samples, from which the 3 x 3 image is
    // cut.
    const int side = 2, across = 2, down = 2, padded = across * side;
    std::vector<std::vector<uint8_t>> planes = {RandomPlane(16, 1), RandomPlane(16, 2), RandomPlane(16, 3)};
    for (bool table : {false, true}) {
        SCOPED_TRACE(table);
        const std::vector<uint8_t> frame = ColourFrame(planes, padded, side, across, down, table);
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(Header(3, 3, 1, KovaraGL::formatBGR, 24)), 0);
        std::vector<uint8_t> pixels(3 * 3 * 4, 0x11);
        ASSERT_EQ(QDIDecode(decoder, frame, QDIDestination(3, 3, KovaraGL::formatBGR, 32), pixels.data(), 0), 0);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                const uint8_t *p = &pixels[(y * 3 + x) * 4];
                // The index uses the padded width: pixel (0, 1) is sample 4, not 3. formatBGR
                // stores plane 2 first, so the planes appear in reverse order.
                const int i = y * padded + x;
                ASSERT_EQ(p[0], planes[2][i]);
                ASSERT_EQ(p[1], planes[1][i]);
                ASSERT_EQ(p[2], planes[0][i]);
                ASSERT_EQ(p[3], 255);
            }
        // As a difference frame the colour bytes add and the fourth stays.
        std::vector<uint8_t> added(3 * 3 * 4, 0x11);
        ASSERT_EQ(QDIDecode(decoder, frame, QDIDestination(3, 3, KovaraGL::formatBGR, 32), added.data(),
                         qdiDecodeDifference),
                  0);
        // The expected value is the plain decode plus the 0x11 already there, modulo 256: 0xF8
        // would become 0x09.
        for (size_t i = 0; i < added.size(); ++i)
            ASSERT_EQ(added[i], i % 4 == 3 ? 0x11 : static_cast<uint8_t>(pixels[i] + 0x11)) << i;
    }
}

// The same frame with an adaptive coder: operation codes as symbols of the
// operation tree (Huffman, optionally as a table up front) or the operation
// model (arithmetic), the bytes with the coder's per-previous-byte models.
std::vector<uint8_t> AdaptiveColourFrame(const std::vector<std::vector<uint8_t>> &planes, int paddedWidth, int side,
                                         int across, int down, int32_t architecture, bool table)
{
    CodecTest::MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(64);
    bits.m_pOutputStream = &output;
    Qorda::KGLHuffmanEncodeContext huffman(&bits);
    Qorda::KGLQordaEncodeContext arithmetic(&bits);
    const bool huff = architecture == qdiArchitectureHuffman;
    // The same four header bytes, packed into one word. The arithmetic coder uses coding version
    // 16, the Huffman coder version 8, and the 1 in the third byte announces the operation table.
    bits.PutBits(huff ? (table ? 0x08000108u : 0x08000008u) : 0x10000008u, 32);
    QordaHuffmanTree tree;
    // The operation codes have a tree or model of their own, apart from those for the bytes. It
    // has to start in the same state as the decoder's, or the adaptive codes would drift apart.
    Qorda::KGLHuffmanEncodeContext::ResetTree(&tree);
    Qorda::KGLQordaSymbolStatistics model;
    model.Initialize();
    // The table is written with the operation tree, before the 0 bit. Only colour frames use it in
    // these tests.
    if (table)
        for (int i = 0; i < across * down; ++i)
            huffman.EncodeSymbol(&tree, 0xC0);
    bits.PutBits(0, 1);
    // The byte coder is prepared only after the header and the 0 bit are written, and then runs
    // through the whole frame without a restart between blocks.
    if (huff)
        huffman.PrepareHuffmanTrees(1);
    else
        arithmetic.PrepareEncoder();
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx) {
            const std::vector<uint8_t> block = BlockSymbols(planes, paddedWidth, side, bx, by);
            const uint32_t n = static_cast<uint32_t>(block.size());
            if (huff) {
                // An operation symbol comes before each block only if there are three or more
                // planes and no table has listed it already; gray blocks go without.
                if (!table && planes.size() >= 3)
                    huffman.EncodeSymbol(&tree, 0xC0);
                huffman.EncodeSymbols(block.data(), n);
            } else {
                if (planes.size() >= 3)
                    arithmetic.EncodeSymbol(&model, 0xC0);
                arithmetic.EncodeQordaCodeBytes(block.data(), n);
            }
        }
    // Flushing writes the last pending bits, so it must come before the output is read.
    if (huff)
        huffman.Flush();
    else
        arithmetic.Flush();
    return output.m_data;
}

TEST(ImageDecoder, AdaptiveCoderFrames)
{
    // 3 x 2 blocks of side 4 make a 12 x 8 plane, the 96 samples below. The image decoded from it
    // is 11 x 7, so the right and bottom edges are cropped.
    const int side = 4, across = 3, down = 2, padded = across * side;
    const std::vector<std::vector<uint8_t>> colour = {RandomPlane(96, 4), RandomPlane(96, 5), RandomPlane(96, 6)};
    const std::vector<std::vector<uint8_t>> gray = {RandomPlane(96, 7)};
    struct Case
    {
        int32_t architecture;
        bool table;
        const std::vector<std::vector<uint8_t>> *planes;
    } cases[] = {{qdiArchitectureHuffman, false, &colour}, {qdiArchitectureHuffman, true, &colour},
                 {qdiArchitectureArithmetic, false, &colour}, {qdiArchitectureHuffman, false, &gray},
                 {qdiArchitectureArithmetic, false, &gray}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.architecture << " table " << c.table << " planes " << c.planes->size());
        const bool isGray = c.planes->size() == 1;
        const uint32_t format = isGray ? KovaraGL::formatGray : KovaraGL::formatRGB;
        const uint32_t depth = isGray ? 8 : 24;
        const std::vector<uint8_t> frame = AdaptiveColourFrame(*c.planes, padded, side, across, down, c.architecture, c.table);
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(QDILosslessHeader(11, 7, 2, format, depth, c.architecture)), 0);
        std::vector<uint8_t> pixels(11 * 7 * (depth / 8), 0);
        // Twice: the operation tree or model and the coder start afresh.
        for (int pass = 0; pass < 2; ++pass) {
            ASSERT_EQ(QDIDecode(decoder, frame, QDIDestination(11, 7, format, depth), pixels.data(), 0), 0);
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 11; ++x)
                    for (size_t p = 0; p < c.planes->size(); ++p)
                        ASSERT_EQ(pixels[(y * 11 + x) * c.planes->size() + p], (*c.planes)[p][y * padded + x]);
        }
        // Cut short, the frame fails.
        const std::vector<uint8_t> cut(frame.begin(), frame.begin() + frame.size() / 2);
        EXPECT_EQ(QDIDecode(decoder, cut, QDIDestination(11, 7, format, depth), pixels.data(), 0), 1);
    }
    // An arithmetic frame cannot carry an operation table.
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(QDILosslessHeader(11, 7, 2, KovaraGL::formatRGB, 24, qdiArchitectureArithmetic)), 0);
    FrameWriter w;
    w.Head(8, 0, 1, 8);
    w.Put(0, 1);
    std::vector<uint8_t> pixels(11 * 7 * 3, 0);
    EXPECT_EQ(QDIDecode(decoder, w.Finish(), QDIDestination(11, 7, KovaraGL::formatRGB, 24), pixels.data(), 0), 1);
}

TEST(ImageDecoder, AddAndSubtractImagesOverTheCommonArea)
{
    using KovaraGL::KGLImageBuffer;
    // Describes a vector as an image without copying it, so the vector has to outlive the view.
    // Rows follow one another without padding.
    auto view = [](std::vector<uint8_t> &bytes, int32_t w, int32_t h, int32_t pitchPixel) {
        KGLImageBuffer b;
        b.format = KovaraGL::formatBGR;
        b.depth = static_cast<uint32_t>(pitchPixel * 8);
        b.width = w;
        b.height = h;
        b.pitchPixel = pitchPixel;
        b.pitchLine = w * pitchPixel;
        b.ptrBuffer = bytes.data();
        return b;
    };
    for (int32_t pitch : {3, 4}) {
        SCOPED_TRACE(pitch);
        // The two images are 3 x 2 and 2 x 3, so they share 2 x 2 pixels. There 200 + 100 = 300
        // wraps to 44, while column 2 of the target must stay at 200.
        std::vector<uint8_t> a(3 * 2 * pitch, 200), b(2 * 3 * pitch, 100);
        KGLImageBuffer to = view(a, 3, 2, pitch), from = view(b, 2, 3, pitch);
        ASSERT_EQ(Qorda::AddImage(&to, &from), 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int i = 0; i < pitch; ++i) {
                    const bool inside = x < 2 && (i < 3 || pitch == 4);
                    ASSERT_EQ(a[(y * 3 + x) * pitch + i], inside ? 44 : 200) << x << ',' << y << ' ' << i;
                }
        // Subtraction wraps as well: 44 - 100 gives 200 again, so the pair of calls restores the
        // image exactly.
        ASSERT_EQ(Qorda::SubtractImage(&to, &from), 0);
        EXPECT_EQ(a, std::vector<uint8_t>(a.size(), 200));
    }
    // Three bytes a pixel when only one side has four.
    std::vector<uint8_t> a(4, 1), b(3, 2);
    KGLImageBuffer to = view(a, 1, 1, 4), from = view(b, 1, 1, 3);
    // 1 - 2 wraps to 255 in the three shared bytes; the target's fourth byte has no counterpart
    // and stays 1.
    ASSERT_EQ(Qorda::SubtractImage(&to, &from), 0);
    EXPECT_EQ(a, (std::vector<uint8_t>{255, 255, 255, 1}));
    std::vector<uint8_t> c(4, 1);
    // Two bytes a pixel are refused with 3, whether the image is the target or the source.
    KGLImageBuffer narrow = view(c, 2, 1, 2);
    EXPECT_EQ(Qorda::AddImage(&narrow, &from), 3);
    EXPECT_EQ(Qorda::AddImage(&to, &narrow), 3);
    KGLImageBuffer empty = view(c, 0, 1, 4);
    EXPECT_NE(Qorda::AddImage(&to, &empty), 0);
    // None of the refused calls may have changed the target.
    EXPECT_EQ(a, (std::vector<uint8_t>{255, 255, 255, 1}));
}

TEST(ImageDecoder, BadFramesAreRefused)
{
    const GrayFrame image(17, 9, 3, 3);
    // Builds a frame from a function that writes its parts, so each case below needs to spell out
    // only the header or bit that is wrong.
    auto frameWith = [](std::function<void(FrameWriter &)> body) {
        FrameWriter w;
        body(w);
        return w.Finish();
    };
    const std::vector<uint8_t> good = image.frame;
    struct Case
    {
        const char *what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"coding version 2", frameWith([](FrameWriter &w) { w.Head(2, 0, 0, 8); w.Put(0, 1); })},
        {"encode type 2", frameWith([](FrameWriter &w) { w.Head(8, 0, 2, 8); w.Put(0, 1); })},
        {"version 16 with a table", frameWith([](FrameWriter &w) { w.Head(16, 0, 1, 8); w.Put(0, 1); })},
        {"operation table flag", frameWith([](FrameWriter &w) { w.Head(8, 1, 0, 8); w.Put(0, 1); })},
        {"bit count of version 1", frameWith([](FrameWriter &w) { w.Head(1, 0, 0, 8); w.Put(0, 1); })},
        {"first bit 1", frameWith([](FrameWriter &w) { w.Head(8, 0, 0, 8); w.Put(1, 1); })},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(Header(17, 9, 3, KovaraGL::formatGray, 8)), 0);
        // The 16 bytes after the picture show whether a frame that fails halfway, such as the
        // truncated one, wrote past its end.
        std::vector<uint8_t> pixels(17 * 9 + 16, 0xEE);
        EXPECT_EQ(QDIDecode(decoder, c.frame, QDIDestination(17, 9, KovaraGL::formatGray, 8), pixels.data(), 0), 1)
            << c.what;
        for (size_t i = 17 * 9; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], 0xEE) << c.what;
    }
    // A destination smaller than the image, and one without a store function.
    KGLImageDecoder decoder;
    ASSERT_EQ(decoder.Initialize(Header(17, 9, 3, KovaraGL::formatGray, 8)), 0);
    std::vector<uint8_t> pixels(17 * 9, 0);
    // One column or one row too few is enough for a refusal. Lossless frames are not cropped to a
    // smaller destination as lossy ones are.
    EXPECT_EQ(QDIDecode(decoder, good, QDIDestination(16, 9, KovaraGL::formatGray, 8), pixels.data(), 0), 1);
    EXPECT_EQ(QDIDecode(decoder, good, QDIDestination(17, 8, KovaraGL::formatGray, 8), pixels.data(), 0), 1);
    EXPECT_EQ(QDIDecode(decoder, good, QDIDestination(17, 9, KovaraGL::formatGray, 12), pixels.data(), 0), 1);
    // The same decoder then accepts the good frame, so a refused call leaves it usable.
    EXPECT_EQ(QDIDecode(decoder, good, QDIDestination(17, 9, KovaraGL::formatGray, 8), pixels.data(), 0), 0);
    // An uninitialised or refused decoder decodes nothing.
    KGLImageDecoder refused;
    // Degree 0 is refused by Initialize, and decoding with that object afterwards must return 1
    // and not work on buffers that were never set up.
    EXPECT_EQ(refused.Initialize(Header(17, 9, 0, KovaraGL::formatGray, 8)), 1);
    EXPECT_EQ(QDIDecode(refused, good, QDIDestination(17, 9, KovaraGL::formatGray, 8), pixels.data(), 0), 1);
}

} // namespace

namespace {

// Random and mutated frames behind valid headers decode or fail with 1 and
// never write outside the destination (a bounded count; the guard bytes
// after the pixels must stay).
TEST(ImageDecoder, MutatedFramesNeverWritePastTheDestination)
{
    const GrayFrame gray(17, 9, 3, 21);
    // The fixed seed makes a failing trial repeatable; its number is printed with the assertion.
    std::mt19937 random(1234);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> frame = gray.frame;
        if (trial % 3 == 0) {
            // Every third trial is random bytes. Setting byte 0 to 8, the coding version, lets
            // some of them get past the first check.
            frame = CodecTest::RandomBytes(1 + random() % 200, static_cast<uint32_t>(trial));
            frame[0] = 8; // keep a plausible header now and then
        } else {
            for (int m = 0; m < 1 + trial % 5; ++m)
                frame[random() % frame.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
            if (trial % 7 == 0)
                frame.resize(random() % frame.size());
        }
        // Odd trials give the gray frame to a colour decoder with blocks of 4 and a negative
        // height, so the data doesn't match the header even before the damage.
        const bool colour = trial % 2 == 1;
        KGLImageDecoder decoder;
        ASSERT_EQ(decoder.Initialize(Header(17, colour ? -9 : 9, colour ? 2 : 3,
                                            colour ? KovaraGL::formatRGB : KovaraGL::formatGray, colour ? 24 : 8)),
                  0);
        const uint32_t depth = colour ? 32 : 8;
        const size_t size = 17 * 9 * (depth / 8);
        // The picture starts 32 bytes in, which leaves filler on both sides: rows stored from the
        // bottom up could also run past the start.
        std::vector<uint8_t> pixels(size + 64, 0xEE);
        const int result = QDIDecode(decoder, frame, QDIDestination(17, 9, colour ? KovaraGL::formatRGB : KovaraGL::formatGray,
                                                              depth),
                                  pixels.data() + 32, 0);
        ASSERT_TRUE(result == 0 || result == 1) << trial;
        for (size_t i = 0; i < 32; ++i)
            ASSERT_EQ(pixels[i], 0xEE) << trial;
        for (size_t i = 32 + size; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], 0xEE) << trial;
    }
}

} // namespace
