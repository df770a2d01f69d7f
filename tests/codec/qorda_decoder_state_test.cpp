// QDI decoder state kernels: lossless restoration (arrangements, colour
// operations, running sums and their neighbour buffers), dequantisation,
// the inverse DCT and LOT, macroblock assembly, line conversion and the
// key-frame output, each form forced by the processor flag word and the
// forms that must agree compared bit for bit over random and extreme input.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"
#include "codec/kernels/qdi_transform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

// Flag words: no MMX (plain forms, floating-point DCT), and MMX with SSE
// and SSE2 (the SSE2 forms).  0x10 alone stands for "no MMX, no SSE".
const uint32_t kPlain = 0x10;
// Both words share bit 0x10. The 4:1:1 upsampling test shows that bit 0x08 also decides whether
// chroma is interpolated, independently of the SIMD form.
const uint32_t kSimd = 0x1A;

struct Form
{
    const char *name;
    uint32_t flags;
};
// Index 0 is plain and index 1 is SSE2; tests that keep results in arrays by form rely on this
// order.
const Form kForms[] = {{"plain", kPlain}, {"SSE2", kSimd}};

class DecoderStateTest : public testing::Test
{
protected:
    // The transforms read prepared tables, so these are built before each test rather than by the
    // tests that happen to need them.
    void SetUp() override { BuildDctTables(); }
    void TearDown() override { nglSetProcessorType(0); }
};

// ---------------------------------------------------------------------------
// Lossless

// A decoder state with its lossless buffers, as the decoder sizes them.
struct LosslessState : QordaDecoderState
{
    // The block, its last column and the line above the next block are separate buffers, since the
    // two neighbour buffers outlive a block: they feed the running sums of the block to the right
    // and the block below.
    std::vector<uint8_t> symbols, block, lastColumn, nextLine;
    std::vector<uint32_t> tables[4];

    // Sizes everything for c planes of w by w samples. Zeroed neighbour buffers mean that the
    // first block has nothing added from the left or from above.
    LosslessState(int32_t c, int32_t w)
    {
        m_nTransformation = TRANSFORM_LOSSLESS;
        m_nChannels = c;
        m_nBlockWidth = w;
        m_nPlaneSize = w * w;
        m_nBlockSamples = c * w * w;
        symbols.assign(m_nBlockSamples, 0);
        block.assign(m_nBlockSamples, 0);
        lastColumn.assign(c * w, 0);
        nextLine.assign(c * w, 0);
        // 0 identity; 1 planar column by column; 2 pixel-interleaved;
        // 3 interleaved column by column.
        for (auto &t : tables)
            t.clear();
        // Entry i of a table is the position in the planar block that symbol i goes to, so the
        // loops below run in symbol order and push block positions.
        for (int32_t i = 0; i < m_nBlockSamples; ++i)
            tables[0].push_back(i);
        for (int32_t p = 0; p < c; ++p)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t y = 0; y < w; ++y)
                    tables[1].push_back(p * w * w + y * w + x);
        // With three planes and w = 2 this begins 0, 4, 8, 1, 5, 9: the three samples of the first
        // pixel, then those of the second.
        for (int32_t y = 0; y < w; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int32_t p = 0; p < c; ++p)
                    tables[2].push_back(p * w * w + y * w + x);
        for (int32_t x = 0; x < w; ++x)
            for (int32_t y = 0; y < w; ++y)
                for (int32_t p = 0; p < c; ++p)
                    tables[3].push_back(p * w * w + y * w + x);
        m_pSymbols = symbols.data();
        m_pBlockBuffer = block.data();
        m_pLastColumn = lastColumn.data();
        // The table addresses are taken only now because push_back may have moved the storage
        // while the tables grew.
        for (int a = 0; a < 4; ++a)
            m_pArrangement[a] = tables[a].data();
    }

    // The second argument counts the lines of all planes together, for instance 3 * 4 = 12 for
    // three planes of width 4.
    void Restore(uint32_t code) { RestoreLosslessBlock(code, m_nChannels * m_nBlockWidth, nextLine.data()); }
    uint8_t At(int32_t p, int32_t y, int32_t x) const { return block[p * m_nPlaneSize + y * m_nBlockWidth + x]; }
};

TEST_F(DecoderStateTest, LosslessCodeZeroCopiesSymbolsAndRefreshesLastColumn)
{
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        LosslessState s(1, 4);
        // The values differ from each other and wrap at the end: i = 15 gives 258, stored as 2.
        for (int i = 0; i < 16; ++i)
            s.symbols[i] = static_cast<uint8_t>(i * 17 + 3);
        // With code 0 the old last column must not be added to the block, only replaced; the
        // garbage would show in either case.
        s.lastColumn.assign(4, 0xEE);
        s.nextLine.assign(4, 0x55);
        s.Restore(0);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(s.symbols[i], s.block[i]) << form.name;
        for (int y = 0; y < 4; ++y)
            EXPECT_EQ(s.At(0, y, 3), s.lastColumn[y]) << form.name;
        // Code 0 has no vertical sum, so the next-line buffer must come through untouched.
        EXPECT_EQ(std::vector<uint8_t>(4, 0x55), s.nextLine) << form.name;
    }
}

TEST_F(DecoderStateTest, LosslessRunningSumsOfOnesGiveProducts)
{
    for (const Form &form : kForms)
        for (int32_t w : {2, 8, 16, 32}) {
            // The width 2 is narrower than a SIMD step and 32 is the largest width the lossless
            // tests use, so short and long rows are both covered.
            nglSetProcessorType(form.flags);
            LosslessState s(1, w);
            // The code 0xC0 asks for both running sums. All-zero symbols with zero neighbours must
            // stay zero, which would reveal a stray value taken in from a buffer.
            s.Restore(0xC0);
            for (uint8_t v : s.block)
                ASSERT_EQ(0, v) << form.name << " W " << w;
            s.symbols.assign(w * w, 1);
            s.lastColumn.assign(w, 0);
            s.nextLine.assign(w, 0);
            s.Restore(0xC0);
            // The horizontal sum turns a row of ones into 1, 2, 3, ...; adding the rows downwards
            // multiplies that by y + 1. Sums are kept modulo 256, so the last sample for W = 32,
            // 32 * 32 = 1024, is 0.
            for (int y = 0; y < w; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(static_cast<uint8_t>((x + 1) * (y + 1)), s.At(0, y, x))
                        << form.name << " W " << w << " at " << x << "," << y;
            // The next-line buffer must hold the bottom row after both sums, as the block below
            // adds it to its first row.
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(static_cast<uint8_t>((x + 1) * w), s.nextLine[x]) << form.name;
        }
}

TEST_F(DecoderStateTest, LosslessColourOperations)
{
    // Planes 1, 2, 4, 8 before the operation; the sums after it.
    struct Case
    {
        uint32_t code;
        uint8_t p0, p1, p2;
    };
    // Bits 2 and 3 choose the source plane: 1, 2 and 3 stand for P0, P1 and P2, and 0 for none.
    // Bit 0 adds it to the lower of the other two planes and bit 1 to the higher. Code 11 is
    // source P1 with both bits: P0 = 1 + 2 = 3 and P2 = 4 + 2 = 6.
    const Case cases[] = {{0, 1, 2, 4},  {1, 1, 2, 4},  {2, 1, 2, 4}, {3, 1, 2, 4},  {4, 1, 2, 4},
                          {5, 1, 3, 4},  {6, 1, 2, 5},  {7, 1, 3, 5}, {8, 1, 2, 4},  {9, 3, 2, 4},
                          {10, 1, 2, 6}, {11, 3, 2, 6}, {12, 1, 2, 4}, {13, 5, 2, 4}, {14, 1, 6, 4},
                          {15, 5, 6, 4}};
    for (const Form &form : kForms)
        for (int32_t w : {2, 4, 8}) {
            nglSetProcessorType(form.flags);
            for (const Case &k : cases) {
                LosslessState s(4, w);
                // Powers of two make each sum reveal which planes went into it.
                for (int p = 0; p < 4; ++p)
                    std::memset(s.symbols.data() + p * w * w, 1 << p, w * w);
                s.Restore(k.code);
                for (int y = 0; y < w; ++y)
                    for (int x = 0; x < w; ++x) {
                        ASSERT_EQ(k.p0, s.At(0, y, x)) << form.name << " code " << k.code;
                        ASSERT_EQ(k.p1, s.At(1, y, x)) << form.name << " code " << k.code;
                        ASSERT_EQ(k.p2, s.At(2, y, x)) << form.name << " code " << k.code;
                        // The fourth plane is neither a source nor a target in any of the sixteen
                        // codes.
                        ASSERT_EQ(8, s.At(3, y, x)) << form.name << " code " << k.code;
                    }
            }
        }

    // A single plane has no colour operation, whatever the code says.
    for (const Form &form : kForms)
        for (uint32_t code = 0; code < 16; ++code) {
            nglSetProcessorType(form.flags);
            LosslessState s(1, 4);
            // Room for three planes although the state has one: a kernel that applied the colour
            // operation anyway would write into the guard bytes, not past the allocation.
            std::vector<uint8_t> guarded(s.symbols.size() * 3, 0x3C);
            // From here the result is in guarded and no longer in block, so At would show the
            // wrong data for this state.
            s.m_pBlockBuffer = guarded.data();
            for (size_t i = 0; i < s.symbols.size(); ++i)
                s.symbols[i] = static_cast<uint8_t>(i + 1);
            s.Restore(code);
            for (size_t i = 0; i < s.symbols.size(); ++i)
                ASSERT_EQ(s.symbols[i], guarded[i]) << form.name << " code " << code;
            for (size_t i = s.symbols.size(); i < guarded.size(); ++i)
                ASSERT_EQ(0x3C, guarded[i]) << form.name << " code " << code;
        }

    // P1 = P2 = 100 + 200 modulo 256.
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        LosslessState s(3, 4);
        std::memset(s.symbols.data(), 200, 16);
        // Fills P1 and P2 together, as the planes of 16 bytes follow each other.
        std::memset(s.symbols.data() + 16, 100, 32);
        s.Restore(7);
        EXPECT_EQ(200, s.At(0, 1, 1));
        // 100 + 200 = 300, less 256, is 44; a saturating addition would give 255 here.
        EXPECT_EQ(44, s.At(1, 2, 3)) << form.name;
        EXPECT_EQ(44, s.At(2, 3, 0)) << form.name;
    }
}

TEST_F(DecoderStateTest, LosslessArrangements)
{
    std::mt19937 generator(7);
    for (const Form &form : kForms)
        for (int32_t c : {1, 3, 4})
            for (int32_t w = 2; w <= 32; w *= 2)
                for (uint32_t a = 0; a < 4; ++a) {
                    nglSetProcessorType(form.flags);
                    LosslessState s(c, w);
                    for (uint8_t &v : s.symbols)
                        v = static_cast<uint8_t>(generator());
                    // Codes without differences and without a colour
                    // operation (0-4, 8, 12) only arrange.
                    for (uint32_t op : {0u, 3u, 4u, 8u, 12u}) {
                        // The table number sits in bits 4 and 5 above the colour operation: table
                        // 2 with operation 8 is code 0x28.
                        s.Restore((a << 4) | op);
                        for (int32_t p = 0; p < c; ++p)
                            for (int32_t y = 0; y < w; ++y)
                                for (int32_t x = 0; x < w; ++x) {
                                    // The inverse view of the tables: for each block position, the
                                    // index of the symbol that lands there. In the interleaved
                                    // orders p is the fastest index, so c multiplies the pixel
                                    // number.
                                    const int32_t index[4] = {p * w * w + y * w + x, p * w * w + x * w + y,
                                                              (y * w + x) * c + p, (x * w + y) * c + p};
                                    ASSERT_EQ(s.symbols[index[a]], s.At(p, y, x))
                                        << form.name << " c " << c << " W " << w << " table " << a;
                                }
                    }
                }
}

// Rows of blocks with every operation code in turn: the two forms agree on
// the blocks and on both neighbour buffers after every block; the
// last-column buffer holds the last column; without bit 7 the
// next-line buffer is neither read (garbage in it changes nothing) nor
// written.
TEST_F(DecoderStateTest, LosslessFormsAgreeOverEveryCode)
{
    std::mt19937 generator(11);
    for (int32_t c : {1, 3, 4})
        for (int32_t w = 2; w <= 32; w *= 2) {
            // Both states live through all codes of this size, so the neighbour buffers left by
            // one block are the input of the next and an error would carry on.
            LosslessState plain(c, w), simd(c, w);
            // Small blocks go through all 256 codes in order; the larger ones take 40 random codes
            // to keep the run short.
            const int32_t codes = w <= 8 ? 256 : 40;
            for (int32_t n = 0; n < codes; ++n) {
                const uint32_t code = w <= 8 ? static_cast<uint32_t>(n) : generator() & 0xFF;
                for (uint8_t &v : plain.symbols)
                    v = static_cast<uint8_t>(generator());
                simd.symbols = plain.symbols;
                const std::vector<uint8_t> nextBefore = plain.nextLine;
                // Only bit 7 makes the vertical sum read this buffer. If a form read it without
                // that bit, the two blocks would differ, since one buffer holds garbage and the
                // other does not.
                if (!(code & 0x80)) {
                    // Not to be read: make it garbage in one of the two.
                    for (uint8_t &v : simd.nextLine)
                        v = static_cast<uint8_t>(generator());
                }
                // Taken after the garbage went in, so the check below compares with what the
                // kernel was actually given.
                const std::vector<uint8_t> simdNextBefore = simd.nextLine;
                nglSetProcessorType(kPlain);
                plain.Restore(code);
                nglSetProcessorType(kSimd);
                simd.Restore(code);
                ASSERT_EQ(plain.block, simd.block) << "c " << c << " W " << w << " code " << code;
                ASSERT_EQ(plain.lastColumn, simd.lastColumn) << "c " << c << " W " << w << " code " << code;
                // The last column as the horizontal step leaves it, which
                // is the block's own unless the vertical step follows.
                for (int32_t l = 0; l < c * w && !(code & 0x80); ++l)
                    ASSERT_EQ(plain.block[l * w + w - 1], plain.lastColumn[l]);
                // After a vertical sum the bottom row of each plane must be in the buffer, ready
                // for the block below.
                if (code & 0x80) {
                    ASSERT_EQ(plain.nextLine, simd.nextLine) << "c " << c << " W " << w << " code " << code;
                    for (int32_t p = 0; p < c; ++p)
                        for (int32_t x = 0; x < w; ++x)
                            ASSERT_EQ(plain.At(p, w - 1, x), plain.nextLine[p * w + x]);
                } else {
                    ASSERT_EQ(nextBefore, plain.nextLine);
                    ASSERT_EQ(simdNextBefore, simd.nextLine);
                    // Removes the garbage again; otherwise the next code with bit 7 would start
                    // the two states from different lines above.
                    simd.nextLine = plain.nextLine;
                }
                // About one block in eight starts a new row, where no left neighbour exists and
                // the last column counts as zero.
                if (generator() % 8 == 0) {
                    // A new row of blocks.
                    plain.lastColumn.assign(c * w, 0);
                    simd.lastColumn.assign(c * w, 0);
                }
            }
        }
}

// ---------------------------------------------------------------------------
// Lossy

// The zig-zag scan order of 8x8 blocks: anti-diagonals, alternating in
// direction, starting along the first row.
std::vector<uint8_t> Zigzag()
{
    // Entry i is the row-major position of the i-th coefficient, beginning 0, 1, 8, 16, 9, 2.
    std::vector<uint8_t> order;
    for (int d = 0; d < 15; ++d)
        for (int i = 0; i <= d; ++i) {
            // Even diagonals run from the lower left upwards and odd ones downwards: diagonal 1
            // gives rows 0, 1 and diagonal 2 gives rows 2, 1, 0.
            const int row = d % 2 == 0 ? d - i : i;
            const int column = d - row;
            // From diagonal 8 on, part of the diagonal lies outside the block and is skipped;
            // diagonal 14 is left with position 63 alone.
            if (row < 8 && column < 8)
                order.push_back(static_cast<uint8_t>(row * 8 + column));
        }
    return order;
}

// A decoder state with the lossy buffers of a picture of the given
// macroblocks across (coded, LOT included) and its output image.
struct LossyState : QordaDecoderState
{
    // These back the raw pointers of the base class. The constructor leaves image empty and sets
    // no output line, so a test that writes output has to size it and set the pointer and pitch
    // itself.
    std::vector<uint8_t> samples, lines, image;
    std::vector<int16_t> vertical;
    int32_t macroblocks;

    // Takes the number of coded macroblocks apart from the output width, because a LOT picture
    // codes one macroblock more across than it shows.
    LossyState(uint32_t transformation, uint32_t sampling, int32_t c, int32_t mbAcross, int32_t width,
               int32_t bpp)
        : macroblocks(mbAcross)
    {
        m_nTransformation = transformation;
        m_nSampling = sampling;
        m_nChannels = c;
        m_nBlocksPerMacroblock = BlocksPerMacroblock(sampling, c);
        m_nSampleBytesPerPixel = c >= 3 ? 4 : c;
        m_nOutputWidth = width;
        m_nOutputBytesPerPixel = bpp;
        m_nMacroblockRowLines = 16;
        const std::vector<uint8_t> zz = Zigzag();
        std::memcpy(m_bytZigzag, zz.data(), 64);
        samples.assign(mbAcross * MACROBLOCK_SAMPLE_BYTES, 0xCD);
        m_pMacroblockSamples = samples.data();
        m_nLinePitch = (width * 4 + 15) & ~15;
        lines.assign(16 * m_nLinePitch, 0);
        m_pLineBuffer = lines.data();
        // One overlap area per macroblock column, kept from row to row. Zero stands for the
        // missing row above the first one.
        vertical.assign(mbAcross * LotEntriesPerMacroblock() * LOT_ENTRY_SAMPLES, 0);
        m_pLotVertical = vertical.data();
    }

    int16_t *Vertical(int32_t column) { return m_pLotVertical + column * LotEntriesPerMacroblock() * LOT_ENTRY_SAMPLES; }
    // Appends at m_nMacroblockWrite, which the store kernels advance and nothing here resets; a
    // caller sets it to 0 at the start of each macroblock row.
    void Store(int32_t column, int32_t row, uint32_t flags)
    {
        if (m_nSampling == SAMPLING_444)
            StoreMacroblock444(column, row, flags);
        else
            StoreMacroblock411(column, row, flags);
    }
};

TEST_F(DecoderStateTest, DequantizationWeights)
{
    for (int q = 0; q < 256; ++q) {
        // The exponent is half the parameter plus 3, so parameter 0 multiplies Q + 1 by 8. An odd
        // parameter adds half as much again, giving 12, and -6 brings the exponent down to 0.
        EXPECT_EQ(8 * (q + 1), QordaDecoderState::DequantizationWeight(static_cast<uint8_t>(q), 0));
        EXPECT_EQ(12 * (q + 1), QordaDecoderState::DequantizationWeight(static_cast<uint8_t>(q), 1));
        EXPECT_EQ(q + 1, QordaDecoderState::DequantizationWeight(static_cast<uint8_t>(q), -6));
    }
    // (Q + 1) 2^(s+3) 1.5 when odd: q = -7 gives ((Q + 1) * 1.5) / 2.
    EXPECT_EQ((201 + 100) >> 1, QordaDecoderState::DequantizationWeight(200, -7));
    // A very small parameter shifts the weight out completely, and the coefficients then vanish.
    EXPECT_EQ(0, QordaDecoderState::DequantizationWeight(255, -128));
    // Large weights stop at 262143. That still saturates the smallest coefficients, as 262143 >> 3
    // = 32767 and -262143 >> 3 = -32768, while 128 times the cap stays well inside 32 bits.
    EXPECT_EQ((1 << 18) - 1, QordaDecoderState::DequantizationWeight(255, 127));
    EXPECT_EQ((1 << 18) - 1, QordaDecoderState::DequantizationWeight(0, 127));
}

TEST_F(DecoderStateTest, DequantizationPredictsDcAndPlacesByZigzag)
{
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        LossyState s(QordaDecoderState::TRANSFORM_DCT, QordaDecoderState::SAMPLING_444, 3, 1, 16, 4);
        // Coefficients are interleaved by block: coefficient i of block b is at i * 12 + b, so the
        // twelve DC values come first.
        std::vector<int8_t> coefficients(64 * 12, 0);
        // Y1, Y2 and Y3 are each predicted from Y0 and not from one another: 246 + 10 wraps to 0
        // as a byte, 5 + 10 = 15 and 0 + 10 = 10.
        const int8_t dc[4] = {10, -10, 5, 0}; // bytes 10, 246, 5, 0
        for (int b = 0; b < 4; ++b)
            coefficients[b] = dc[b];
        coefficients[1 * 12 + 0] = 3;  // coefficient 1 of Y0: row 0, column 1
        // Blocks 0 to 3 are Y and 4 to 7 are U, so U1 is block 5; scan position 2 is sample 8.
        coefficients[2 * 12 + 5] = -4; // coefficient 2 of U1: row 1, column 0
        const int8_t parameters[2] = {0, 0}; // weight 8 (Q + 1) with Q = 0: c
        s.DequantizeMacroblock(coefficients.data(), parameters);
        EXPECT_EQ(10, s.m_sBlocks[0][0]) << form.name;
        EXPECT_EQ(0, s.m_sBlocks[1][0]) << form.name;
        EXPECT_EQ(15, s.m_sBlocks[2][0]) << form.name;
        EXPECT_EQ(10, s.m_sBlocks[3][0]) << form.name;
        EXPECT_EQ(3, s.m_sBlocks[0][1]) << form.name;
        EXPECT_EQ(-4, s.m_sBlocks[5][8]) << form.name;
        // The DC prediction must not be written back into the input. The second call below relies
        // on this, as it decodes the same bytes again.
        EXPECT_EQ(10, coefficients[0]) << "the input stays as it was";

        // The LOT has no DC prediction.
        s.m_nTransformation = QordaDecoderState::TRANSFORM_LOT;
        // The same input now keeps its own DC values, -10 and 5, since nothing is added from Y0.
        s.DequantizeMacroblock(coefficients.data(), parameters);
        EXPECT_EQ(-10, s.m_sBlocks[1][0]) << form.name;
        EXPECT_EQ(5, s.m_sBlocks[2][0]) << form.name;
    }
}

// The formula with the exact weight in 64 bits, clamped.
int16_t ExpectedDequantized(int32_t c, uint8_t matrixByte, int8_t q)
{
    // The right shift rounds towards minus infinity, so q = -7 splits into s = -4 and an odd bit
    // of 1.
    const int32_t s = q >> 1, e = s + 3;
    const bool odd = (q & 1) != 0;
    const int64_t base = matrixByte + 1;
    int64_t w;
    if (e >= 0) {
        // The largest parameter would ask for an exponent of 66, which does not fit. At 40 every
        // nonzero coefficient is already far beyond the clamp, and 256 * 1.5 * 2^40 times 128
        // still fits into 64 bits.
        w = base << (e > 40 ? 40 : e);
        if (odd)
            w += w >> 1;
    } else {
        // The half is added before the shift, and its own fraction is dropped first. For a base of
        // 201 this is 201 + 100, then the shift.
        w = (base + (odd ? base >> 1 : 0)) >> (-e > 62 ? 62 : -e);
    }
    // Another shift that rounds downwards: with weight 12 the coefficient 1 gives 12 >> 3 = 1, but
    // -1 gives -12 >> 3 = -2.
    const int64_t v = (c * w) >> 3;
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

TEST_F(DecoderStateTest, DequantizationFormsGiveTheClampedFormula)
{
    struct Layout
    {
        uint32_t sampling;
        int32_t c;
    };
    const Layout layouts[] = {{QordaDecoderState::SAMPLING_444, 1}, {QordaDecoderState::SAMPLING_444, 3},
                              {QordaDecoderState::SAMPLING_444, 4}, {QordaDecoderState::SAMPLING_411, 1},
                              {QordaDecoderState::SAMPLING_411, 3}, {QordaDecoderState::SAMPLING_411, 4}};
    const int8_t extremes[] = {-128, -127, -64, -7, -6, -1, 0, 1, 2, 7, 12, 13, 20, 30, 64, 127};
    std::mt19937 generator(3);
    const std::vector<uint8_t> zz = Zigzag();
    for (const Layout &layout : layouts)
        for (int round = 0; round < 24; ++round) {
            // The LOT is chosen because it has no DC prediction, so the formula holds for each
            // coefficient on its own.
            LossyState s(QordaDecoderState::TRANSFORM_LOT, layout.sampling, layout.c, 1, 16, 4);
            const int32_t nBlocks = s.m_nBlocksPerMacroblock;
            // Rounds 0 and 1 use matrices of all 0 and all 255, the smallest and largest base;
            // later rounds are random.
            for (int m = 0; m < 2; ++m)
                for (int i = 0; i < 64; ++i)
                    s.m_bytQuantMatrix[m][i] = static_cast<uint8_t>(round < 2 ? 255 * round : generator());
            // The step 7 has no common factor with 16, so both parameters go through all sixteen
            // extremes in the first sixteen rounds, in different pairings.
            const int8_t parameters[2] = {extremes[round % 16], extremes[(round * 7 + 3) % 16]};
            std::vector<int8_t> coefficients(64 * nBlocks);
            // Every fifth byte is one of the two extremes, with bit 3 of the index deciding which;
            // the rest are random.
            for (size_t i = 0; i < coefficients.size(); ++i)
                coefficients[i] = static_cast<int8_t>(i % 5 == 0 ? (i & 8 ? 127 : -128) : generator());
            int16_t results[2][16][64];
            for (int f = 0; f < 2; ++f) {
                nglSetProcessorType(kForms[f].flags);
                // The fill makes the comparison of all 16 blocks meaningful: blocks beyond nBlocks
                // hold the same pattern for both forms unless one of them writes there.
                std::memset(s.m_sBlocks, 0x5A, sizeof(s.m_sBlocks));
                s.DequantizeMacroblock(coefficients.data(), parameters);
                std::memcpy(results[f], s.m_sBlocks, sizeof(results[f]));
            }
            ASSERT_EQ(0, std::memcmp(results[0], results[1], sizeof(results[0])));
            for (int32_t b = 0; b < nBlocks; ++b) {
                // Chroma blocks take matrix and parameter 1. They are blocks 4 to 11 in 4:4:4 but
                // only 4 and 5 in 4:1:1; Y and alpha use index 0.
                const bool chroma = layout.c >= 3 && (layout.sampling == QordaDecoderState::SAMPLING_444
                                                          ? b >= 4 && b < 12
                                                          : b == 4 || b == 5);
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(ExpectedDequantized(coefficients[i * nBlocks + b], s.m_bytQuantMatrix[chroma][i],
                                                  parameters[chroma]),
                              results[0][b][zz[i]])
                        << "block " << b << " coefficient " << i << " q " << int(parameters[chroma]);
            }
        }
}

// The transform in double precision: DC weight 1, scaled by 1/4.
double ReferenceIdct(const int16_t *x, int y, int c)
{
    // The zero frequencies get the weight 1 and not the usual 1 / sqrt(2), so a block with only DC
    // = 64 comes out as 16 everywhere.
    double sum = 0;
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k)
            sum += x[j * 8 + k] * std::cos((2 * y + 1) * j * kPi / 16) * std::cos((2 * c + 1) * k * kPi / 16);
    return sum / 4;
}

// The three forms of a block's inverse DCT: integer, SSE2, floating point.
void InverseDctForms(QordaDecoderState &s, const int16_t *in, int16_t out[3][64])
{
    // The transforms work in place, so each form gets its own copy of the 128 bytes.
    std::memcpy(out[0], in, 128);
    s.InverseDctBlockInteger(out[0]);
    std::memcpy(out[1], in, 128);
    nglSetProcessorType(kSimd);
    s.InverseDctBlock(out[1]);
    std::memcpy(out[2], in, 128);
    // The word stays at kPlain on return; a caller that wants the SSE2 form afterwards has to set
    // it again.
    nglSetProcessorType(kPlain);
    s.InverseDctBlock(out[2]);
}

TEST_F(DecoderStateTest, InverseDctSamples)
{
    QordaDecoderState s;
    int16_t in[64] = {}, out[3][64];
    in[0] = 64;
    InverseDctForms(s, in, out);
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(16, out[f][i]) << "form " << f;

    // Reduced decoding keeps only the 4x4 lowest frequencies.
    s.m_nDecodeFlags = QordaDecoderState::DECODE_REDUCED;
    std::memset(in, 0, sizeof(in));
    // Row 4, column 4 is the first coefficient outside the 4x4 corner in both directions, so the
    // reduced forms must drop it and give an all-zero block.
    in[4 * 8 + 4] = 1000;
    InverseDctForms(s, in, out);
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(0, out[f][i]) << "form " << f;
    // The floating-point form is expected to transform the coefficient all the same; the test
    // fixes this difference rather than leaving it open.
    bool changed = false;
    for (int i = 0; i < 64; ++i)
        changed |= out[2][i] != 0;
    EXPECT_TRUE(changed) << "the floating-point form ignores reduced decoding";
}

// The fixed-point table, 16384 cos((2r+1) k pi / 16) with column 0 at 16385
// and 9102.46, 6269.89, 3196.36 stored as 9103, 6271, 3197, shows in blocks
// of one large coefficient; a table rounded plainly gives other samples.
TEST_F(DecoderStateTest, InverseDctTableExceptions)
{
    auto table = [](int r, int k, bool exceptions) {
        if (k == 0)
            return 16385;
        const double v = 16384 * std::cos((2 * r + 1) * k * kPi / 16);
        const int n = static_cast<int>(std::lround(v));
        // Only positive entries are raised; their negative counterparts, such as -9102, keep the
        // plain rounding. 9102.46 rounds to 9102 and becomes 9103.
        if (exceptions && v > 0 && (n == 9102 || n == 6270 || n == 3196))
            return n + 1;
        return n;
    };
    // The integer transform written out: the rows first, stored transposed in t, then the columns.
    // The shifts 14 and 16 remove the two table scales of 2^14 and the factor 4 of the transform.
    auto model = [&](const int16_t *x, int16_t *out, bool exceptions) {
        int64_t t[8][8];
        for (int j = 0; j < 8; ++j)
            for (int r = 0; r < 8; ++r) {
                int64_t sum = 0;
                for (int k = 0; k < 8; ++k)
                    sum += x[j * 8 + k] * static_cast<int64_t>(table(r, k, exceptions));
                // The first pass is clamped to 16 bits as the kernels do. 32767 in column 0 gives
                // 32767 * 16385 >> 14 = 32768, which becomes 32767 before the second pass.
                t[r][j] = std::max<int64_t>(-32768, std::min<int64_t>(32767, sum >> 14));
            }
        for (int rr = 0; rr < 8; ++rr)
            for (int r = 0; r < 8; ++r) {
                int64_t sum = 0;
                for (int j = 0; j < 8; ++j)
                    sum += t[r][j] * table(rr, j, exceptions);
                out[rr * 8 + r] = static_cast<int16_t>(std::max<int64_t>(-32768, std::min<int64_t>(32767, sum >> 16)));
            }
    };
    QordaDecoderState s;
    int differences = 0;
    for (int position = 0; position < 64; ++position)
        for (int16_t value : {int16_t(32767), int16_t(-32768), int16_t(12345)}) {
            int16_t in[64] = {}, expected[64], plain[64], out[3][64];
            in[position] = value;
            model(in, expected, true);
            model(in, plain, false);
            // Counts the inputs for which the two tables give different blocks.
            differences += std::memcmp(expected, plain, sizeof(plain)) != 0;
            InverseDctForms(s, in, out);
            ASSERT_EQ(0, std::memcmp(expected, out[0], 128)) << "integer, position " << position;
            ASSERT_EQ(0, std::memcmp(expected, out[1], 128)) << "SSE2, position " << position;
        }
    // Without such inputs the comparisons above would pass with either table and prove nothing
    // about the exceptions.
    EXPECT_GT(differences, 0);
}

TEST_F(DecoderStateTest, InverseDctNearTheTransformAndFormsAgree)
{
    std::mt19937 generator(5);
    std::uniform_int_distribution<int> moderate(-600, 600);
    QordaDecoderState s;
    for (int round = 0; round < 200; ++round) {
        int16_t in[64], out[3][64];
        // Even rounds fill only the first two rows of coefficients and odd rounds all 64, so
        // sparse and full blocks both occur.
        for (int i = 0; i < 64; ++i)
            in[i] = static_cast<int16_t>(i < 16 || round % 2 ? moderate(generator) : 0);
        InverseDctForms(s, in, out);
        ASSERT_EQ(0, std::memcmp(out[0], out[1], 128));
        for (int y = 0; y < 8; ++y)
            for (int c = 0; c < 8; ++c) {
                const double reference = ReferenceIdct(in, y, c);
                // The tolerance allows for the dropped fractions of the integer passes; the
                // bit-exact check above applies to the integer and SSE2 forms alone.
                for (int f = 0; f < 3; ++f)
                    ASSERT_NEAR(reference, out[f][y * 8 + c], 3.0) << "form " << f << " at " << y << "," << c;
            }
    }
}

// Extremes and random words over every position: the integer and SSE2 forms
// of the DCT (full and reduced) and of the LOT agree bit for bit, the
// floating-point forms run through.
TEST_F(DecoderStateTest, TransformFormsAgreeOverExtremes)
{
    std::mt19937 generator(9);
    const int16_t extremes[] = {-32768, -32767, -16384, -1, 0, 1, 16384, 32766, 32767};
    auto word = [&](int kind) {
        return kind == 0 ? extremes[generator() % 9] : static_cast<int16_t>(generator());
    };
    QordaDecoderState s;
    for (int round = 0; round < 300; ++round) {
        int16_t in[64], h[64], v[64];
        for (int i = 0; i < 64; ++i) {
            // The kinds are staggered, so in each round exactly one of the three inputs consists
            // of extreme words and the other two are random.
            in[i] = word(round % 3);
            h[i] = word((round + 1) % 3);
            v[i] = word((round + 2) % 3);
        }
        s.m_nDecodeFlags = round % 4 == 0 ? uint32_t(QordaDecoderState::DECODE_REDUCED) : 0u;
        int16_t out[3][64];
        InverseDctForms(s, in, out);
        ASSERT_EQ(0, std::memcmp(out[0], out[1], 128)) << "DCT, round " << round;

        int16_t x[2][64], hh[2][64], vv[2][64];
        for (int f = 0; f < 2; ++f) {
            std::memcpy(x[f], in, 128);
            std::memcpy(hh[f], h, 128);
            std::memcpy(vv[f], v, 128);
        }
        // The integer form is called directly and needs no flag word; the SSE2 form is reached
        // through the word set on the next line.
        s.InverseLotBlockInteger(x[0], hh[0], vv[0]);
        nglSetProcessorType(kSimd);
        s.InverseLotBlock(x[1], hh[1], vv[1]);
        ASSERT_EQ(0, std::memcmp(x[0], x[1], 128)) << "LOT, round " << round;
        ASSERT_EQ(0, std::memcmp(hh[0], hh[1], 128)) << "LOT horizontal, round " << round;
        ASSERT_EQ(0, std::memcmp(vv[0], vv[1], 128)) << "LOT vertical, round " << round;
        nglSetProcessorType(kPlain);
        // Works on in, h and v themselves, which are not needed after this. Only the two overlap
        // areas are compared, as the samples pass through the floating-point DCT.
        s.InverseLotBlock(in, h, v);
        ASSERT_EQ(0, std::memcmp(hh[0], h, 128)) << "the overlap steps are integer in every form";
        ASSERT_EQ(0, std::memcmp(vv[0], v, 128));
    }
}

// The inverse LOT in double precision, every shift a division: the
// rotations, both overlaps and the inverse DCT at 1/32.
void ReferenceLot(const int16_t *in, const int16_t *hIn, const int16_t *vIn, double *out)
{
    double x[64], h[64], v[64];
    for (int i = 0; i < 64; ++i) {
        x[i] = in[i];
        h[i] = hIn[i]; // column-major, as the kernels keep it
        v[i] = vIn[i];
    }
    // Each pair of constants is a sine and cosine scaled by 32768, so the horizontal version keeps
    // the magnitude. The vertical version carries a factor of 16 in between and ends with results
    // four times as large.
    auto rotate = [](double &x1, double &x3, double &x5, double &x7, bool vertical) {
        const double scale = vertical ? 16 : 1;
        const double t = (7931 * x5 + 31794 * x7) / (vertical ? 2048 : 32768);
        x7 = (7931 * x7 - 31794 * x5) / (vertical ? 8192 : 32768);
        const double a3 = scale * x3, a1 = scale * x1;
        const double t2 = (15103 * a3 + 29080 * t) / 32768;
        x5 = (15103 * t - 29080 * a3) / (vertical ? 131072 : 32768);
        x1 = (22236 * a1 + 24068 * t2) / (vertical ? 131072 : 32768);
        x3 = (22236 * t2 - 24068 * a1) / (vertical ? 131072 : 32768);
    };
    for (int c = 0; c < 8; ++c)
        rotate(x[8 + c], x[24 + c], x[40 + c], x[56 + c], true);
    for (int r = 0; r < 8; r += 2)
        for (int c = 0; c < 8; ++c) {
            // The odd rows already carry the factor 4 from the vertical rotation and the even rows
            // do not, hence 4 * x on the even side only.
            const double d = 4 * x[r * 8 + c] - x[(r + 1) * 8 + c], p = v[r * 8 + c];
            x[r * 8 + c] = p + d;
            x[(r + 1) * 8 + c] = p - d;
        }
    for (int r = 0; r < 8; ++r)
        rotate(x[r * 8 + 1], x[r * 8 + 3], x[r * 8 + 5], x[r * 8 + 7], false);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; c += 2) {
            // The horizontal overlap halves its results, unlike the vertical one. The area h is
            // column-major, so the row and column indices are swapped compared with v.
            const double d = x[r * 8 + c] - x[r * 8 + c + 1], p = h[c * 8 + r];
            x[r * 8 + c] = (p + d) / 2;
            x[r * 8 + c + 1] = (p - d) / 2;
        }
    for (int y = 0; y < 8; ++y)
        for (int c = 0; c < 8; ++c) {
            double sum = 0;
            for (int j = 0; j < 8; ++j)
                for (int k = 0; k < 8; ++k)
                    sum += x[j * 8 + k] * std::cos((2 * y + 1) * j * kPi / 16) * std::cos((2 * c + 1) * k * kPi / 16);
            // The steps above have a gain of 8. With each overlap equal to its d, a DC of D
            // becomes 4D + 4D = 8D vertically and (8D + 8D) / 2 = 8D horizontally, and 8D / 32 is
            // the D / 4 of the plain DCT.
            out[y * 8 + c] = sum / 32;
        }
}

TEST_F(DecoderStateTest, InverseLotNearTheTransform)
{
    std::mt19937 generator(21);
    std::uniform_int_distribution<int> moderate(-300, 300);
    QordaDecoderState s;
    for (int round = 0; round < 100; ++round) {
        int16_t x[64], h[64], v[64];
        for (int i = 0; i < 64; ++i) {
            x[i] = static_cast<int16_t>(moderate(generator));
            // The overlap areas are drawn four times as large because they meet values that the
            // vertical step has multiplied by 4.
            h[i] = static_cast<int16_t>(4 * moderate(generator));
            v[i] = static_cast<int16_t>(4 * moderate(generator));
        }
        double reference[64];
        // Computed before the kernels run, from inputs that they see only as copies, since they
        // overwrite the block and both overlaps.
        ReferenceLot(x, h, v, reference);
        int16_t forms[2][64], hh[2][64], vv[2][64];
        for (int f = 0; f < 2; ++f) {
            std::memcpy(forms[f], x, 128);
            std::memcpy(hh[f], h, 128);
            std::memcpy(vv[f], v, 128);
            nglSetProcessorType(kForms[f].flags);
            s.InverseLotBlock(forms[f], hh[f], vv[f]);
        }
        for (int i = 0; i < 64; ++i) {
            ASSERT_NEAR(reference[i], forms[0][i], 4.0) << "floating point, round " << round << " sample " << i;
            ASSERT_NEAR(reference[i], forms[1][i], 4.0) << "SSE2, round " << round << " sample " << i;
        }
    }
}

// The macroblock driver's overlap entries: in a group of four, Y0 and Y1
// share horizontal entry 0 and Y2, Y3 entry 1; Y0, Y2 vertical entry 0 and
// Y1, Y3 entry 1; a 4:1:1 chroma block has one entry of each.
TEST_F(DecoderStateTest, InverseLotMacroblockEntries)
{
    struct Layout
    {
        uint32_t sampling;
        int32_t c;
        // Per block: horizontal and vertical entry.
        std::vector<std::pair<int, int>> entries;
    };
    const std::vector<std::pair<int, int>> group = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    // Moves the pattern of a four-block group on to later entries; each such group uses two
    // horizontal and two vertical entries.
    auto shifted = [&](int by) {
        std::vector<std::pair<int, int>> g;
        for (auto e : group)
            g.push_back({e.first + by, e.second + by});
        return g;
    };
    auto join = [](std::vector<std::vector<std::pair<int, int>>> parts) {
        std::vector<std::pair<int, int>> all;
        for (auto &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // For 4:1:1 with four channels the blocks are four Y on entries 0 and 1, U on 2, V on 3 and
    // four alpha on 4 and 5, ten in all.
    const Layout layouts[] = {
        {QordaDecoderState::SAMPLING_444, 4, join({shifted(0), shifted(2), shifted(4), shifted(6)})},
        {QordaDecoderState::SAMPLING_411, 4, join({shifted(0), {{2, 2}, {3, 3}}, shifted(4)})},
        {QordaDecoderState::SAMPLING_411, 1, shifted(0)}};
    std::mt19937 generator(23);
    for (const Layout &layout : layouts)
        for (const Form &form : kForms) {
            nglSetProcessorType(form.flags);
            LossyState driven(QordaDecoderState::TRANSFORM_LOT, layout.sampling, layout.c, 1, 16, 4);
            LossyState manual(QordaDecoderState::TRANSFORM_LOT, layout.sampling, layout.c, 1, 16, 4);
            ASSERT_EQ(static_cast<int32_t>(layout.entries.size()), driven.m_nBlocksPerMacroblock);
            // Random contents in the range -1000 to 1000 make a wrong entry number change the
            // result; equal areas would hide it.
            for (int b = 0; b < 16; ++b)
                for (int i = 0; i < 64; ++i)
                    driven.m_sBlocks[b][i] = static_cast<int16_t>(static_cast<int>(generator() % 2001) - 1000);
            for (int e = 0; e < QordaDecoderState::LOT_MAX_ENTRIES; ++e)
                for (int i = 0; i < 64; ++i)
                    driven.m_sLotHorizontal[e][i] = static_cast<int16_t>(static_cast<int>(generator() % 2001) - 1000);
            for (int16_t &v : driven.vertical)
                v = static_cast<int16_t>(static_cast<int>(generator() % 2001) - 1000);
            std::memcpy(manual.m_sBlocks, driven.m_sBlocks, sizeof(driven.m_sBlocks));
            std::memcpy(manual.m_sLotHorizontal, driven.m_sLotHorizontal, sizeof(driven.m_sLotHorizontal));
            manual.vertical = driven.vertical;
            driven.InverseLotMacroblock(driven.Vertical(0));
            // The order of the blocks counts: Y1 has to read from horizontal entry 0 what Y0 left
            // there, so this loop must go through them as the driver does.
            for (size_t b = 0; b < layout.entries.size(); ++b)
                manual.InverseLotBlock(manual.m_sBlocks[b], manual.m_sLotHorizontal[layout.entries[b].first],
                                       manual.Vertical(0) + layout.entries[b].second * 64);
            ASSERT_EQ(0, std::memcmp(driven.m_sBlocks, manual.m_sBlocks, sizeof(driven.m_sBlocks))) << form.name;
            ASSERT_EQ(0, std::memcmp(driven.m_sLotHorizontal, manual.m_sLotHorizontal, sizeof(driven.m_sLotHorizontal)));
            // The overlap areas are compared as well as the samples, because an error there would
            // show only in the next macroblock or row.
            ASSERT_EQ(driven.vertical, manual.vertical);
        }
}

// Every block of a flat LOT picture carries only X[0][0] = D: once the
// overlap areas are primed by the first row and column (which store
// nothing), every sample is D / 4, as with the DCT; both forms.
TEST_F(DecoderStateTest, FlatLotPictureDecodesFlat)
{
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        // The picture codes 4 by 3 macroblocks but shows 3 by 2, as the LOT completes a macroblock
        // only when its right and lower neighbours have been decoded.
        const int32_t across = 4, down = 3, width = 16 * (across - 1);
        LossyState s(QordaDecoderState::TRANSFORM_LOT, QordaDecoderState::SAMPLING_444, 3, across, width, 3);
        s.image.assign(width * 3 * 16 * (down - 1), 0xAA);
        for (int32_t row = 0; row < down; ++row) {
            // The horizontal overlap starts afresh in each row, while the vertical one is kept,
            // since it carries the row above.
            std::memset(s.m_sLotHorizontal, 0, sizeof(s.m_sLotHorizontal));
            s.m_nMacroblockWrite = 0;
            for (int32_t column = 0; column < across; ++column) {
                std::memset(s.m_sBlocks, 0, sizeof(s.m_sBlocks));
                // Only the four Y blocks have a DC; U and V stay zero, so the picture is grey and
                // all output bytes equal Y.
                for (int b = 0; b < 4; ++b)
                    s.m_sBlocks[b][0] = 400;
                s.InverseLotMacroblock(s.Vertical(column));
                // Blocks in the first row or column lack one overlap and are not flat yet, so the
                // check begins at 1, 1, where 400 / 4 = 100.
                if (column >= 1 && row >= 1) {
                    for (int b = 0; b < 12; ++b)
                        for (int i = 0; i < 64; ++i)
                            ASSERT_EQ(b < 4 ? 100 : 0, s.m_sBlocks[b][i]) << form.name << " block " << b;
                }
                s.Store(column, row, 0);
            }
            if (row == 0) {
                EXPECT_EQ(0u, s.m_nMacroblockWrite) << "row 0 of a LOT picture stores nothing";
                continue;
            }
            EXPECT_EQ(uint32_t((across - 1) * QordaDecoderState::MACROBLOCK_SAMPLE_BYTES), s.m_nMacroblockWrite);
            // Output lags by one row: coded row 1 fills the first 16 lines of the image.
            s.m_pOutputLine = s.image.data() + (row - 1) * 16 * width * 3;
            s.m_nOutputPitch = width * 3;
            s.OutputKeyFrameRow();
        }
        for (uint8_t b : s.image)
            ASSERT_EQ(100, b) << form.name;
    }
}

// Macroblock stores: the LOT's lag, the 4:4:4 layout and clamps.
TEST_F(DecoderStateTest, StoreMacroblockLayoutAndClamps)
{
    for (const Form &form : kForms) {
        nglSetProcessorType(form.flags);
        LossyState s(QordaDecoderState::TRANSFORM_LOT, QordaDecoderState::SAMPLING_444, 4, 2, 32, 4);
        // Column 0 and row 0 of a LOT picture are incomplete, whatever the other coordinate is, so
        // neither call may advance the write position.
        s.StoreMacroblock444(0, 3, 0);
        s.StoreMacroblock444(3, 0, 0);
        EXPECT_EQ(0u, s.m_nMacroblockWrite) << form.name;
        // The values cover each kind of clamp. All Y are below 0, U runs from -150 to 213 and so
        // passes both ends and the middle, V is above 127 and A above 255.
        for (int b = 0; b < 16; ++b)
            for (int i = 0; i < 64; ++i)
                s.m_sBlocks[b][i] = static_cast<int16_t>((b % 4) * 100 - 150 + i + (b / 4) * 1000 - 1000);
        s.StoreMacroblock444(1, 1, 0);
        // One macroblock takes 16 * 16 pixels of 4 bytes.
        EXPECT_EQ(1024u, s.m_nMacroblockWrite);
        auto clampValue = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Finds the quadrant and the sample within its block: y = 9, x = 3 is block 2,
                // sample 1 * 8 + 3 = 11.
                const int q = (y / 8) * 2 + x / 8, i = (y % 8) * 8 + x % 8;
                const uint8_t *p = s.samples.data() + (y * 16 + x) * 4;
                ASSERT_EQ(clampValue(s.m_sBlocks[q][i], 0, 255), p[0]) << form.name;
                ASSERT_EQ(clampValue(s.m_sBlocks[4 + q][i], -128, 127), static_cast<int8_t>(p[1]));
                ASSERT_EQ(clampValue(s.m_sBlocks[8 + q][i], -128, 127), static_cast<int8_t>(p[2]));
                ASSERT_EQ(clampValue(s.m_sBlocks[12 + q][i], 0, 255), p[3]);
            }
        // Differences: Y and A signed too; three channels: A = 0.
        s.m_nChannels = 3;
        s.StoreMacroblock444(2, 1, QordaDecoderState::DECODE_DIFFERENCE);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const int q = (y / 8) * 2 + x / 8, i = (y % 8) * 8 + x % 8;
                // The second store goes behind the first, at the write position that call left.
                const uint8_t *p = s.samples.data() + 1024 + (y * 16 + x) * 4;
                ASSERT_EQ(clampValue(s.m_sBlocks[q][i], -128, 127), static_cast<int8_t>(p[0])) << form.name;
                // Blocks 12 to 15 still hold large values from the four-channel store, so a zero
                // here shows that they are not used with three channels.
                ASSERT_EQ(0, p[3]);
            }
    }
}

TEST_F(DecoderStateTest, Chroma411Upsampling)
{
    struct Mode
    {
        const char *name;
        uint32_t processor, flags;
        bool interpolated;
    };
    // Interpolation needs bit 0x08 in the processor word and no reduced decoding; clearing that
    // bit from kSimd leaves the SSE2 form with plain repetition.
    const Mode modes[] = {{"plain repeat", kPlain, 0, false},
                          {"SSE2 repeat", kSimd & ~0x08u, 0, false},
                          {"reduced", kSimd, QordaDecoderState::DECODE_REDUCED, false},
                          {"plain interpolated", kPlain | 0x08, 0, true},
                          {"SSE2 interpolated", kSimd, 0, true}};
    for (const Mode &mode : modes) {
        nglSetProcessorType(mode.processor);
        LossyState s(QordaDecoderState::TRANSFORM_DCT, QordaDecoderState::SAMPLING_411, 3, 1, 16, 4);
        auto u = [&](int y, int x) { return static_cast<int8_t>(s.samples[(y * 16 + x) * 4 + 1]); };
        auto v = [&](int y, int x) { return static_cast<int8_t>(s.samples[(y * 16 + x) * 4 + 2]); };

        // Constant chroma stays constant.
        for (int i = 0; i < 64; ++i) {
            s.m_sBlocks[4][i] = -37;
            // 300 is beyond the signed byte and must arrive as 127. Clamping before or after the
            // interpolation makes no difference for a constant block.
            s.m_sBlocks[5][i] = 300; // clamped to 127
        }
        // Back to the start, so each store overwrites the macroblock that the lambdas u and v
        // read.
        s.m_nMacroblockWrite = 0;
        s.StoreMacroblock411(0, 0, mode.flags);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                ASSERT_EQ(-37, u(y, x)) << mode.name;
                ASSERT_EQ(127, v(y, x)) << mode.name;
            }

        // U rises along rows by 10, V down the columns by 10.
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                // Different slopes along the two axes separate horizontal from vertical filtering,
                // and the negative V values show how halves are rounded.
                s.m_sBlocks[4][r * 8 + c] = static_cast<int16_t>(10 * c);
                s.m_sBlocks[5][r * 8 + c] = static_cast<int16_t>(-10 * r);
            }
        s.m_nMacroblockWrite = 0;
        s.StoreMacroblock411(0, 0, mode.flags);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                int expectedU = 10 * (x / 2), expectedV = -10 * (y / 2);
                // The two directions are not alike: odd columns look back to the previous chroma
                // sample, odd rows look ahead to the next. Column 3 gives (0 + 10 + 1) >> 1 = 5,
                // and row 1 gives (0 - 10 + 1) >> 1 = -5.
                if (mode.interpolated) {
                    // 0, 0, 10, 5, 20, 15, ...: odd samples average the
                    // previous and the current chroma sample.
                    expectedU = x % 2 == 0 ? 5 * x : x == 1 ? 0 : (10 * (x / 2 - 1) + 10 * (x / 2) + 1) >> 1;
                    // Rows 0, -5, -10, ...; row 15 repeats row 14.
                    expectedV = y % 2 == 0 || y == 15 ? -10 * (y / 2)
                                                      : (-10 * (y / 2) - 10 * (y / 2 + 1) + 1) >> 1;
                }
                ASSERT_EQ(expectedU, u(y, x)) << mode.name << " at " << x << "," << y;
                ASSERT_EQ(expectedV, v(y, x)) << mode.name << " at " << x << "," << y;
            }
    }
}

// One pixel (Y, U, V) through the line conversion of both forms, in a line
// long enough for the eight-pixel steps and a remainder.
TEST_F(DecoderStateTest, LineConversionColours)
{
    struct Case
    {
        int y, u, v;
        uint32_t flags;
        int b, g, r;
    };
    // The expected values fit B = Y + 7U / 4, R = Y + 3V / 2 and G = Y - ((3U + 6V) >> 3), then
    // clamped. For Y = -10 and U = 20 this is B = 25 and G = -10 - 7 = -17. Differences are
    // clamped to the signed byte, key frames to 0..255.
    const Case cases[] = {{100, 0, 0, 0, 100, 100, 100},
                          {250, 40, 0, 0, 255, 235, 250},
                          {10, 0, -40, 0, 10, 40, 0},
                          {-10, 20, 0, QordaDecoderState::DECODE_DIFFERENCE, 25, -17, -10},
                          {127, 127, 127, QordaDecoderState::DECODE_DIFFERENCE, 127, -15, 127},
                          {-128, 127, 127, QordaDecoderState::DECODE_DIFFERENCE, 94, -128, 62},
                          {255, -128, -128, 0, 31, 255, 63}};
    for (const Form &form : kForms)
        for (const Case &k : cases) {
            nglSetProcessorType(form.flags);
            // Width 13 leaves five pixels after the first eight; its line pitch is 52 rounded up
            // to 64.
            LossyState s(QordaDecoderState::TRANSFORM_DCT, QordaDecoderState::SAMPLING_444, 3, 1, 13, 4);
            s.m_nMacroblockRowLines = 2;
            for (int line = 0; line < 2; ++line)
                for (int x = 0; x < 16; ++x) {
                    uint8_t *p = s.samples.data() + (line * 16 + x) * 4;
                    p[0] = static_cast<uint8_t>(k.y);
                    p[1] = static_cast<uint8_t>(k.u);
                    p[2] = static_cast<uint8_t>(k.v);
                    // The fourth byte numbers the pixels. It must pass through unchanged, so it
                    // also shows a pixel that has landed in the wrong place.
                    p[3] = static_cast<uint8_t>(x);
                }
            s.ConvertMacroblockRowLines(k.flags);
            for (int line = 0; line < 2; ++line)
                for (int x = 0; x < 13; ++x) {
                    const uint8_t *p = s.lines.data() + line * s.m_nLinePitch + 4 * x;
                    // Difference output holds signed bytes, so the comparison has to read them as
                    // such; -17 would otherwise appear as 239.
                    const bool d = k.flags != 0;
                    ASSERT_EQ(k.b, d ? static_cast<int8_t>(p[0]) : p[0]) << form.name << " Y " << k.y;
                    ASSERT_EQ(k.g, d ? static_cast<int8_t>(p[1]) : p[1]) << form.name << " Y " << k.y;
                    ASSERT_EQ(k.r, d ? static_cast<int8_t>(p[2]) : p[2]) << form.name << " Y " << k.y;
                    ASSERT_EQ(x, p[3]);
                }
        }
}

// Key-frame output into bottom-up images of 24 and 32 bits: lines land at
// the signed pitch, the line-buffer form keeps the fourth byte, the direct
// form (SSE2, 32 bits) writes the A sample there, the alpha call writes it
// in every form; a grey picture becomes B = G = R = Y.
TEST_F(DecoderStateTest, KeyFrameOutput)
{
    // The second macroblock has only 5 visible pixels, and 5 lines are fewer than a full
    // macroblock row.
    const int width = 21, lines = 5;
    for (const Form &form : kForms)
        for (int bpp : {3, 4})
            for (int c : {1, 3, 4})
                for (bool alpha : {false, true}) {
                    nglSetProcessorType(form.flags);
                    LossyState s(QordaDecoderState::TRANSFORM_DCT, QordaDecoderState::SAMPLING_444, c, 2, width, bpp);
                    s.m_nMacroblockRowLines = lines;
                    const int pitch = width * bpp + 3;
                    s.image.assign(pitch * lines, 0x77);
                    s.m_pOutputLine = s.image.data() + (lines - 1) * pitch;
                    s.m_nOutputPitch = -pitch;
                    // Each macroblock takes 1024 bytes even for grey samples of one byte, so only
                    // the offset inside the macroblock depends on the sample size.
                    auto sample = [&](int line, int x) {
                        return s.samples.data() + (x / 16) * 1024 + (line * 16 + x % 16) * s.m_nSampleBytesPerPixel;
                    };
                    for (int line = 0; line < lines; ++line)
                        for (int x = 0; x < width; ++x) {
                            uint8_t *p = sample(line, x);
                            // At most 10 * 4 + 20 = 60, so no value wraps; neighbouring pixels and
                            // lines differ, which shows a misplaced one.
                            p[0] = static_cast<uint8_t>(10 * line + x);
                            if (c >= 3) {
                                p[1] = 0;
                                p[2] = 0;
                                p[3] = static_cast<uint8_t>(200 + x);
                            }
                        }
                    if (alpha)
                        s.OutputKeyFrameRowAlpha();
                    else
                        s.OutputKeyFrameRow();
                    // Only this combination writes the pixels without going through the line
                    // buffer, and it writes A even when the plain call is used.
                    const bool direct = form.flags == kSimd && bpp == 4 && c >= 3;
                    for (int line = 0; line < lines; ++line) {
                        const uint8_t *out = s.image.data() + (lines - 1 - line) * pitch;
                        for (int x = 0; x < width; ++x) {
                            const uint8_t *p = out + x * bpp;
                            const int y = 10 * line + x;
                            ASSERT_EQ(y, p[0]) << form.name << " bpp " << bpp << " c " << c;
                            ASSERT_EQ(y, p[1]);
                            ASSERT_EQ(y, p[2]);
                            if (bpp == 4) {
                                // A grey picture has no A sample, so the fourth byte keeps 0x77
                                // even in the alpha call.
                                ASSERT_EQ(c >= 3 && (alpha || direct) ? 200 + x : 0x77, p[3])
                                    << form.name << " c " << c << " alpha " << alpha;
                            }
                        }
                        for (int b = width * bpp; b < pitch; ++b)
                            ASSERT_EQ(0x77, out[b]);
                    }
                }
}

// Whole macroblock rows from random coefficient bytes, parameters and
// matrices (extremes included) under every transform, sampling, channel
// count and decode flag: the SSE2 forms and the plain integer forms give
// the same blocks, samples and output bytes; the floating-point forms run
// through.
TEST_F(DecoderStateTest, MacroblockRowFormsAgree)
{
    struct Config
    {
        uint32_t transformation, sampling;
        int32_t c;
        uint32_t flags;
    };
    const uint32_t kD = QordaDecoderState::TRANSFORM_DCT, kL = QordaDecoderState::TRANSFORM_LOT;
    const uint32_t k4 = QordaDecoderState::SAMPLING_444, k1 = QordaDecoderState::SAMPLING_411;
    const Config configs[] = {{kD, k4, 3, 0},     {kD, k1, 3, 0},     {kL, k4, 3, 0},     {kL, k1, 4, 0},
                              {kD, k4, 4, 0x100}, {kL, k4, 1, 0x100}, {kD, k1, 3, 0x02}, {kL, k1, 3, 0x102},
                              {kD, k4, 1, 0},     {kL, k1, 1, 0x02}};
    std::mt19937 generator(13);
    const int8_t extremes[] = {-128, 127, 0, -1, 1};
    for (const Config &config : configs) {
        // A width of 40 needs three macroblocks; the LOT codes a fourth because of its lag.
        const int32_t across = config.transformation == kL ? 4 : 3, width = 40;
        std::vector<uint8_t> images[3], samples[3];
        for (int form = 0; form < 3; ++form) {
            // 0 SSE2, 1 plain integer transforms, 2 floating point.
            generator.seed(17);
            // Bit 0x08 is set for the plain forms too, so that 4:1:1 chroma is interpolated as
            // with kSimd and the samples can be equal.
            nglSetProcessorType(form == 0 ? kSimd : kPlain | 0x08);
            LossyState s(config.transformation, config.sampling, config.c, across, width, 4);
            s.m_nDecodeFlags = config.flags;
            s.m_nFormat = config.c == 4 ? uint32_t(QordaDecoderState::FORMAT_RGB_ALPHA) : 1u;
            const int32_t pitch = width * 4;
            s.image.assign(pitch * 32, 0);
            const int32_t nBlocks = s.m_nBlocksPerMacroblock;
            for (int m = 0; m < 2; ++m)
                for (int i = 0; i < 64; ++i)
                    s.m_bytQuantMatrix[m][i] = static_cast<uint8_t>(generator());
            for (int32_t row = 0; row < 3; ++row) {
                // Reset at the start of each row like the write position, while the vertical
                // overlap runs on through all three rows.
                std::memset(s.m_sLotHorizontal, 0, sizeof(s.m_sLotHorizontal));
                s.m_nMacroblockWrite = 0;
                for (int32_t column = 0; column < across; ++column) {
                    std::vector<int8_t> coefficients(64 * nBlocks);
                    // Two thirds of the coefficients are extremes or near zero, which drives the
                    // intermediate sums into their clamps.
                    for (int8_t &v : coefficients)
                        v = generator() % 3 == 0 ? static_cast<int8_t>(generator()) : extremes[generator() % 5];
                    const int8_t parameters[2] = {static_cast<int8_t>(static_cast<int>(generator() % 24) - 12),
                                                  extremes[generator() % 5]};
                    s.DequantizeMacroblock(coefficients.data(), parameters);
                    if (config.transformation == kD) {
                        // Form 1 calls the integer transform by name, because the general call
                        // with the plain word would take the floating-point one.
                        if (form == 1)
                            s.InverseDctMacroblockInteger();
                        else
                            s.InverseDctMacroblock();
                    } else {
                        if (form == 1)
                            s.InverseLotMacroblockInteger(s.Vertical(column));
                        else
                            s.InverseLotMacroblock(s.Vertical(column));
                    }
                    s.Store(column, row, config.flags);
                }
                samples[form].insert(samples[form].end(), s.samples.begin(), s.samples.end());
                // The LOT shows its rows one later. For the DCT the third row has no place in the
                // image, yet its samples were already collected above for comparison.
                const int32_t outputRow = config.transformation == kL ? row - 1 : row;
                if (outputRow < 0 || outputRow > 1)
                    continue;
                s.m_pOutputLine = s.image.data() + outputRow * 16 * pitch;
                s.m_nOutputPitch = pitch;
                // Rows with bit 0x02 hold signed differences and not a picture, so their converted
                // lines are copied into the image instead of using the key-frame output.
                if (config.flags & 0x02)
                    s.ConvertMacroblockRowLines(config.flags);
                else if (config.c == 4)
                    s.OutputKeyFrameRowAlpha();
                else
                    s.OutputKeyFrameRow();
                if (config.flags & 0x02)
                    for (int l = 0; l < 16; ++l)
                        std::memcpy(s.image.data() + (outputRow * 16 + l) * pitch,
                                    s.lines.data() + l * s.m_nLinePitch, pitch);
            }
            images[form] = s.image;
        }
        // Only forms 0 and 1 are compared; the floating-point samples may differ by rounding.
        ASSERT_EQ(samples[1], samples[0]) << "transformation " << config.transformation << " c " << config.c
                                          << " flags " << config.flags;
        // The direct 32-bit form writes A where the others keep the byte.
        for (size_t i = 0; i < images[0].size(); ++i) {
            // Fourth bytes are left out for key-frame output without alpha. With four channels or
            // with the copied difference lines all forms must agree there too.
            if (i % 4 == 3 && config.c != 4 && !(config.flags & 0x02))
                continue;
            ASSERT_EQ(images[1][i], images[0][i])
                << "transformation " << config.transformation << " sampling " << std::hex << config.sampling
                << std::dec << " c " << config.c << " flags " << config.flags << " byte " << i;
        }
    }
}

} // namespace
