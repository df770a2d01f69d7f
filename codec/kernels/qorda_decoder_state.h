// State of the previous generation's QDI picture decoder and the block
// kernels that turn its decoded symbols and coefficients into pixels:
// lossless block restoration, dequantisation, the inverse DCT and lapped
// orthogonal transform (LOT), macroblock assembly, the YUV to RGB line
// conversion and the key-frame output.
//
// The decoder class derives from this one and owns every buffer the
// pointers below address: it sizes them once per picture header, sets the
// fields and calls the kernels; the kernels allocate nothing.  The class
// has no virtual operations, so the kernels cost a plain call.
//
// Every kernel reads the enabled processor flag word (nglGetProcessorType)
// on each call and picks its form then:
// - MMX (0x02): the SSE2 forms of the lossless steps, the dequantisation,
//   the fixed-point inverse DCT and LOT, the macroblock stores, the line
//   conversion and the direct 32-bit output.  Each gives the result of the
//   plain integer form bit for bit (the direct output also writes the A
//   sample into a 32-bit pixel's fourth byte).
// - without MMX: the plain integer forms, except that the inverse DCT (and
//   the last stage of the LOT) runs in floating point through
//   FastInverseDct; that form ignores DECODE_REDUCED and may differ from the
//   fixed-point one by one.
// - SSE (0x08) without DECODE_REDUCED: 4:1:1 chroma is interpolated instead
//   of repeated into 2x2 squares.
#pragma once

#include "base/nsl_export.h"

// The prediction of one macroblock of a difference frame: the reference
// pointers, already displaced by the motion, address the pixel that
// predicts the macroblock's top-left pixel (null: no such reference); only
// the low two bits of a mode count.
struct QordaPredictionRecord
{
    const uint8_t *pReferenceA;
    const uint8_t *pReferenceB;
    uint32_t nModeA;
    uint32_t nModeB;
};

class NSL_EXPORT QordaDecoderState
{
public:
    enum : uint32_t
    {
        TRANSFORM_LOSSLESS = 0x03020000,
        TRANSFORM_DCT = 1,
        TRANSFORM_LOT = 5,

        SAMPLING_444 = 0x40404,
        SAMPLING_411 = 0x40101,

        // Format word of 32-bit images whose fourth byte is alpha.
        FORMAT_RGB_ALPHA = 0x4000001,

        // Decode flags.
        DECODE_DIFFERENCE = 0x02,       // samples are signed differences
        DECODE_REDUCED = 0x100,         // 4x4 coefficients, chroma repeated
        DECODE_FULL = 0x200,            // the caller clears DECODE_REDUCED
        DECODE_NO_SMOOTHING = 0x400,
        DECODE_FORCE_SMOOTHING = 0x800,
    };

    enum
    {
        MACROBLOCK_SAMPLE_BYTES = 1024, // 16 x 16 pixels x (Y, U, V, A)
        LOT_ENTRY_SAMPLES = 64,         // one 8x8 overlap entry
        LOT_MAX_ENTRIES = 8,            // per macroblock: luma, U, V, alpha
    };

    QordaDecoderState();
    QordaDecoderState(const QordaDecoderState &) = delete;
    QordaDecoderState &operator=(const QordaDecoderState &) = delete;

    // Blocks per macroblock of a lossy picture: 4:4:4 has four per channel;
    // 4:1:1 has four luma blocks, one U and one V block when c >= 3 and four
    // alpha blocks when c = 4.
    static int32_t BlocksPerMacroblock(uint32_t nSampling, int32_t nChannels);
    // 8x8 overlap entries one macroblock uses in each LOT overlap area (and
    // so the size of a vertical area, in entries, per macroblock column).
    int32_t LotEntriesPerMacroblock() const;

    // ---- Lossless restoration --------------------------------------------
    // Turns the symbol buffer into the block buffer: arrangement by bits
    // 4-5 of the operation code, the colour operation of bits 0-3, then the
    // horizontal (bit 6) and vertical (bit 7) running sums against the
    // last-column buffer and this block column's next-line buffer.  The
    // line count is c * W.  The last-column buffer always receives each
    // line's last value; without bit 7 the next-line buffer is neither read
    // nor written.
    void RestoreLosslessBlock(uint32_t nCode, int32_t nLineCount, uint8_t *pNextLine);

    // The colour operations of the block buffer's planes, by the code's low
    // four bits (Pa += Pb byte by byte, modulo 256; plane 3 is never
    // touched).
    void KeepPlanes();
    void AddPlane0To1();
    void AddPlane0To2();
    void AddPlane0To1And2();
    void AddPlane1To0();
    void AddPlane1To2();
    void AddPlane1To0And2();
    void AddPlane2To0();
    void AddPlane2To1();
    void AddPlane2To0And1();

    // ---- Lossy block transforms ------------------------------------------
    // Fills the macroblock's blocks from 64 * B signed coefficient bytes
    // stored coefficient-major (byte i * B + b is coefficient i of block b)
    // and the macroblock's two signed quantisation parameters (for matrix 0,
    // luma and alpha, and matrix 1, chroma).  Under the DCT the first DC
    // byte of each group of four blocks is added to the group's other DC
    // bytes first (the input is left unchanged).  Each value is
    // (c * w) >> 3 clamped to 16 bits, with the weight
    // w = (Q + 1) * 2^(q/2 + 3) * (1.5 when q is odd).
    void DequantizeMacroblock(const int8_t *pCoefficients, const int8_t *pParameters);
    // The weight of one matrix byte under one parameter, limited to
    // 2^18 - 1: any larger weight gives the clamped result for every
    // nonzero coefficient, and the limit keeps every product in 32 bits.
    static int32_t DequantizationWeight(uint8_t nMatrixByte, int8_t nParameter);

    // Inverse DCT of every block of the macroblock, in place, scaled by 1/4.
    void InverseDctMacroblock();
    void InverseDctBlock(int16_t *pBlock);
    // The plain fixed-point form, the reference of the SSE2 one; honours
    // DECODE_REDUCED.  Callable whatever the flag word says.
    void InverseDctMacroblockInteger();
    void InverseDctBlockInteger(int16_t *pBlock) const;

    // Inverse LOT of every block of the macroblock, in place, against the
    // horizontal overlap area (m_sLotHorizontal, carried to the right) and
    // this macroblock column's vertical area (LotEntriesPerMacroblock()
    // entries, carried downwards).
    void InverseLotMacroblock(int16_t *pVertical);
    void InverseLotBlock(int16_t *pBlock, int16_t *pHorizontal, int16_t *pVertical);
    // The plain integer form throughout, the reference of the SSE2 one.
    void InverseLotMacroblockInteger(int16_t *pVertical);
    void InverseLotBlockInteger(int16_t *pBlock, int16_t *pHorizontal, int16_t *pVertical) const;

    // ---- Macroblock assembly and key-frame output ------------------------
    // Clamp the macroblock's blocks to bytes (Y and A to 0 ... 255, or to
    // -128 ... 127 under DECODE_DIFFERENCE; U and V to -128 ... 127) and
    // write its 16 x 16 pixels (Y, U, V, A; Y alone when c < 3; A = 0 when
    // c = 3) at the write position of the macroblock sample buffer, which
    // then advances by MACROBLOCK_SAMPLE_BYTES.  Under the LOT the
    // macroblock lands one up and one left: nothing is stored for column or
    // row 0.
    void StoreMacroblock444(int32_t nColumn, int32_t nRow, uint32_t nFlags);
    void StoreMacroblock411(int32_t nColumn, int32_t nRow, uint32_t nFlags);

    // Converts the m_nMacroblockRowLines lines of the current macroblock row
    // from the sample buffer into the line buffer (B, G, R, A per pixel,
    // m_nOutputWidth pixels per line).  Does nothing when c < 3.
    void ConvertMacroblockRowLines(uint32_t nFlags);

    // Write the current macroblock row into the output image from
    // m_pOutputLine on, m_nOutputPitch bytes per line (negative: bottom-up),
    // converting the lines themselves (m_nDecodeFlags).  The first writes
    // B, G, R at the output's bytes-per-pixel step and leaves a 32-bit
    // pixel's fourth byte as it was, except in the direct form (MMX, 32-bit
    // output, four-byte samples), which writes the samples' A byte there;
    // the second writes all four bytes of 32-bit outputs.  A grey picture
    // (c < 3) is written as B = G = R = Y.  m_pOutputLine is left as it is:
    // the decoder moves it on by the row's lines.
    void OutputKeyFrameRow();
    void OutputKeyFrameRowAlpha();

    // ---- Difference-frame output -----------------------------------------
    // Write the current macroblock row of a difference frame: every byte of
    // the output becomes clamp(prediction + 2 * difference, 0, 255), all
    // bytes of each pixel (3 or 4, m_nOutputBytesPerPixel).  The difference
    // is the row's samples converted as signed values (B, G, R, A; a grey
    // picture's Y for B, G and R and 0 for the fourth byte).  The prediction
    // of macroblock m comes from m_pPredictions[m]: per byte, with p the
    // reference byte, p-> the same byte one pixel right and p-down the same
    // byte one reference line below, mode 0 p, mode 1 avg(p, p->), mode 2
    // avg(p, p-down), mode 3 avg(avg(p, p->), avg(p-down, p-down->)), with
    // avg(a, b) = (a + b + 1) >> 1; both references give the avg of their
    // predictions, none gives 0.  DECODE_REDUCED makes every mode 0.  The
    // references have the output's bytes per pixel and the pitches
    // m_nReferencePitchA / B; modes 1 to 3 read one pixel right of and one
    // line below the macroblock's area, which the decoder provides.  Each
    // line consumed advances the record's reference pointers by their
    // pitch, so they leave pointing at the next macroblock row.  The two
    // calls write the same bytes; the decoder picks the second for images
    // with alpha.  With MMX and SSE, 4-byte output and colour samples the
    // whole macroblocks take the SSE2 form, which gives the plain form's
    // bytes.
    void OutputDifferenceFrameRow();
    void OutputDifferenceFrameRowAlpha();

    // ---- State -------------------------------------------------------------
    // Picture geometry.
    uint32_t m_nTransformation;
    uint32_t m_nSampling;
    uint32_t m_nFormat;
    int32_t m_nChannels;            // c: 1, 3 or 4
    int32_t m_nBlockWidth;          // lossless W = 2^(blocking degree)
    int32_t m_nPlaneSize;           // W * W
    int32_t m_nBlockSamples;        // c * W * W
    int32_t m_nBlocksPerMacroblock; // B
    uint32_t m_nDecodeFlags;

    // Output of the current macroblock row.
    int32_t m_nOutputWidth;
    int32_t m_nMacroblockRowLines; // lines to write: min(16, lines left)
    int32_t m_nOutputBytesPerPixel;
    uint8_t *m_pOutputLine;
    int32_t m_nOutputPitch;
    int32_t m_nSampleBytesPerPixel; // 4 when c is 3 or 4, else c

    // Lossy blocks, row-major 8x8 (row = vertical frequency or pixel row).
    int16_t m_sBlocks[16][64];
    uint8_t m_bytZigzag[64]; // coefficient order to row-major position
    uint8_t m_bytQuantMatrix[2][64];
    int8_t *m_pQuantParameters; // one pair per macroblock

    uint8_t *m_pMacroblockSamples; // MACROBLOCK_SAMPLE_BYTES per macroblock
    uint32_t m_nMacroblockWrite;   // byte offset of the next store
    uint8_t *m_pLineBuffer;        // 16 lines of 4-byte pixels
    int32_t m_nLinePitch;

    // LOT overlap: the horizontal area of the current macroblock row
    // (cleared per row) and the vertical areas of all macroblock columns
    // (cleared once per image).  Entry order: luma 2, then U and V (2 each
    // with 4:4:4, 1 each with 4:1:1), then alpha 2.
    int16_t m_sLotHorizontal[LOT_MAX_ENTRIES][LOT_ENTRY_SAMPLES];
    int16_t *m_pLotVertical;

    // Difference frames.
    QordaPredictionRecord *m_pPredictions; // one per macroblock of the row
    int32_t m_nReferencePitchA;
    int32_t m_nReferencePitchB;

    // Lossless buffers.
    uint8_t *m_pSymbols;        // c * W * W symbols of one block
    uint8_t *m_pBlockBuffer;    // c planes of W * W bytes
    uint32_t *m_pArrangement[4]; // permutations of 0 ... c * W * W - 1
    uint8_t *m_pLastColumn;     // c * W bytes, one per block line
    uint8_t *m_pNextLineArea;   // c * W bytes per block column

private:
    void AddPlanes(int32_t nBase, int32_t nFirst, int32_t nSecond);
    void DequantizeMacroblockPlain(const int8_t *pCoefficients, const int32_t (*pWeights)[64],
                                   const uint8_t *pDc);
    void DequantizeMacroblockSimd(const int8_t *pCoefficients, const int32_t (*pWeights)[64],
                                  const uint8_t *pDc);
    bool IsChromaBlock(int32_t nBlock) const;
    template <class Block> void LotMacroblock(int16_t *pVertical, Block block);
    void StoreMacroblock(int32_t nColumn, int32_t nRow, uint32_t nFlags, bool b411);
    const uint8_t *SampleAt(int32_t nLine, int32_t nX) const;
    void ConvertLinesPlain(uint32_t nFlags);
    void ConvertLinesSimd(uint32_t nFlags);
    void ConvertLineSimd(int32_t nLine, uint8_t *pLine, bool bDifference, bool bStream) const;
    void OutputRow(bool bAlpha);
    void OutputDirect();
    void OutputFromLines(bool bAlpha);
    void OutputGrey();
};
