// The previous generation's QDI picture decoder: one picture stream (a
// lossless block stream or a lossy DCT/LOT macroblock stream, optionally a
// motion-compensated difference frame) read through a QordaDecodeContext
// into an NGL_IMAGE_INFO image.
//
// Prepare sizes every buffer once per information header; DecodeTo then
// allocates nothing.  Each write covers the smaller of the destination's
// and the header's width and height, and motion vectors are checked
// against the reference they address, so no destination or reference is
// read or written outside its pixels whatever the stream holds.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "codec/kernels/qorda_decoder_state.h"
#include "codec/qdi_file.h"
#include "common/kovaragl/qdi_image_info.h"
#include "kernels/ngl_image_buffer.h"

class QordaDecodeContext;
class QordaHuffmanTree;
namespace Qorda {
class KGLQordaSymbolStatistics;
}

class NSL_EXPORT QordaDecoder : public NSLObject, public QordaDecoderState
{
    NSL_DECLARE_RUNTIME_CLASS(QordaDecoder)

public:
    enum : uint32_t
    {
        // DecodeTo flags beyond QordaDecoderState's.
        DECODE_INVERT = 0x1,       // write from the last line upwards (see DecodeTo)
        DECODE_THUMBNAIL = 0x1000, // lossless: one pixel (the top-left) per block
    };

    // A lossless writer stores the restored block buffer at the block's
    // pixels; a lossy writer stores the current macroblock row.
    typedef void (*LosslessWriter)(QordaDecoder &decoder);
    typedef void (*LossyWriter)(QordaDecoder &decoder);

    QordaDecoder();
    virtual ~QordaDecoder();

    // Releases the previous buffers, checks the 68-byte information header
    // and sizes the buffers for it: 0, or 1 for a header this decoder does
    // not read or when memory runs out.
    virtual NSLResult Prepare(const QDIFile::INFO_HEADER &header);
    virtual NSLResult ReleaseBuffers();
    // Decodes one picture stream from the context's current position: 0,
    // 1 on failure (the destination then partly written), or the nonzero
    // answer of NotifyBlockDecoded that stopped it.  Flags: DECODE_INVERT
    // writes from the last line upwards when the header's height is not
    // negative (and from the top when it is); DECODE_DIFFERENCE adds to the
    // destination (lossless) or to the motion-compensated prediction
    // (lossy); the other QordaDecoderState flags and DECODE_THUMBNAIL.
    virtual NSLResult DecodeTo(NGL_IMAGE_INFO *pDestination, QordaDecodeContext *pContext, uint32_t nFlags);
    // Called after each block (lossless: block row, column and a pointer to
    // the block's x position; lossy: macroblock row, column and 16 zero
    // bytes); nonzero stops decoding and becomes DecodeTo's result.
    virtual NSLResult NotifyBlockDecoded(int32_t nRow, int32_t nColumn, const void *pData);
    virtual LosslessWriter ChooseLosslessWriter(uint32_t nFormat, uint32_t nBitsPerPixel, uint32_t nFlags);
    virtual LossyWriter ChooseLossyWriter(uint32_t nFormat, uint32_t nBitsPerPixel, uint32_t nFlags);

    // The references of difference frames (views; either may be null).
    // The images must outlive the decodes that use them.
    void SetReferenceImages(const NGL_IMAGE_INFO *pFirst, const NGL_IMAGE_INFO *pSecond);
    // The view that receives the smoothed picture of the next lossy decode.
    void SetSmoothingTarget(const NGL_IMAGE_INFO *pImage);
    // True while a smoothing target is set: after a lossy decode, when that
    // decode smoothed into it.
    bool HoldsSmoothingTarget() const { return m_smoothing.bSet; }
    // Sets the lossy transformation (TRANSFORM_DCT or TRANSFORM_LOT) and
    // recounts the macroblocks from the header.  0, or 1 for another value
    // or a lossless header.
    NSLResult SetTransform(uint32_t nTransformation);

    // The processor count read-ahead is decided by: nslGetProcessorCount ()
    // while the override is negative (the default), else the override.
    static void OverrideProcessorCount(int32_t nCount);
    // Builds, once per process, the cosine tables that both coders'
    // transforms read.
    static void BuildTransformTables();

    const QDIImageInfo &GetHeader() const { return m_header; }
    // The blocks (lossless) or macroblocks (lossy) of the prepared header,
    // as NotifyBlockDecoded counts them.
    int32_t GetBlocksAcross() const { return m_nBlocksAcross; }
    int32_t GetBlocksDown() const { return m_nBlocksDown; }

    // The cursor of the block or macroblock row being written, for the
    // writers: pixels of its top-left, line pitch, bytes per pixel, the
    // width and height to write, and the decode flags.
    uint8_t *m_pWritePixels;
    int32_t m_nWritePitch;
    int32_t m_nWriteBytesPerPixel;
    int32_t m_nWriteWidth;
    int32_t m_nWriteHeight;
    uint32_t m_nWriteFlags;

private:
    struct View
    {
        NGL_IMAGE_INFO image; // the view header (pixels null: none)
        bool bSet;
    };

    NSLResult PrepareLossless();
    NSLResult PrepareLossy();
    void CountMacroblocks();
    NSLResult DecodeLossless(uint8_t *pFirst, int32_t nPitch, int32_t nWidth, int32_t nHeight,
                             const NGL_IMAGE_INFO &destination, QordaDecodeContext &context, uint32_t nFlags);
    NSLResult DecodeLossy(uint8_t *pFirst, int32_t nPitch, int32_t nWidth, int32_t nHeight,
                          const NGL_IMAGE_INFO &destination, QordaDecodeContext &context, uint32_t nFlags);
    NSLResult ReadLossyRows(QordaDecodeContext &context, LossyWriter writer, uint8_t *pFirst, int32_t nPitch,
                            int32_t nWidth, int32_t nHeight, bool bDifference);
    void BuildMotionEntries(int32_t nWidth, int32_t nHeight, uint32_t nFlags);
    void SetPredictions(int32_t nRow);
    void Smooth(uint8_t *pFirst, int32_t nPitch, int32_t nWidth, int32_t nHeight, const NGL_IMAGE_INFO &destination,
                uint32_t nStreamFlags, uint32_t nFlags);
    bool Flipped(uint32_t nFlags) const;
    // A view of image flipped by the orientation rule: first line, pitch.
    void Orient(const NGL_IMAGE_INFO &image, uint32_t nFlags, uint8_t *&pFirst, int32_t &nPitch) const;

    QDIImageInfo m_header;
    bool m_bPrepared;
    uint32_t m_nHeaderTransformation;
    int32_t m_nBlocksAcross; // lossless blocks, or lossy macroblocks with the LOT's extra one
    int32_t m_nBlocksDown;
    int32_t m_nMapAcross; // 16x16 blocks of the header's picture
    int32_t m_nMapDown;

    // Lossless.
    uint8_t *m_pOperationCodes;
    // Lossy.
    int8_t *m_pCoefficientRow;
    uint32_t m_nCoefficientRowBytes;
    int8_t *m_pModes;
    int8_t *m_pVectors;
    // The motion entries: per 16x16 block the reference offsets in pixels
    // (whole), the half-pixel words, and which references it uses.
    struct MotionEntry
    {
        int32_t nX[2];
        int32_t nY[2];
        uint32_t nHalf[2];
        bool bUse[2];
    };
    MotionEntry *m_pMotion;
    uint8_t *m_pSmoothMask;

    QordaHuffmanTree *m_pTree;
    Qorda::KGLQordaSymbolStatistics *m_pModel;

    View m_references[2];
    View m_smoothing;
    // The references of the current difference frame, oriented.
    const uint8_t *m_pReferenceFirst[2];
    int32_t m_nReferenceWidth[2];
    int32_t m_nReferenceHeight[2];
    int32_t m_nReferenceStep[2];
    int32_t m_nReferenceLinePitch[2];

    static int32_t s_nProcessorCountOverride;
};
