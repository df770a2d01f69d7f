// The previous generation's QDI picture encoder: writes the lossless block
// streams and the lossy DCT/LOT macroblock streams that QordaDecoder reads,
// with rate control, and the motion analysis that turns an animation frame
// into a halved difference image against one or two references.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "codec/qdi_file.h"
#include "common/kovaragl/qdi_image_info.h"
#include "kernels/ngl_image_buffer.h"

class QordaEncodeContext;
class QordaHuffmanTree;
namespace Qorda {
class KGLQordaSymbolStatistics;
}

class NSL_EXPORT QordaEncoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QordaEncoder)

public:
    enum : uint32_t
    {
        ENCODE_DIFFERENCE = 0x2, // lossy: the source is AnalyzeMotion's halved difference image
        ENCODE_SHORT_ARRANGEMENT = 0x10,
        ENCODE_BOTH_DIFFERENCES = 0x20,
    };

    // The coding parameters: a plain record of sixteen words.
    struct CODING_PARAMS
    {
        uint32_t m_dwFlags; // bit 0: the decoder smooths into its target; bit 1: in place
        float m_rLowLuma;
        float m_rLowChroma;
        float m_rMidLuma;
        float m_rMidChroma;
        float m_rHighLuma;
        float m_rHighChroma;
        int32_t m_nLumaCode;
        int32_t m_nChromaCode;
        int32_t m_nLumaLimit;
        int32_t m_nChromaLimit;
        int32_t m_nSceneChangeStep; // read by the animation writer
        float m_rDiffQuality;       // read by the animation writer
        float m_rBiQuality;         // read by the animation writer
        uint32_t m_nMaxBytes;
        uint32_t m_nMinBytes;
    };
    static void GetDefaultParameters(CODING_PARAMS &params);
    // Preset row nRow (0 finest ... 6 smallest) of the shared table: false,
    // params untouched, for another row.
    static bool GetPresetParameters(int32_t nRow, CODING_PARAMS &params);

    // Copies the visible part of one block (nWidth x nHeight pixels from
    // pSource, nPitch bytes a line, nStep bytes a pixel) into channel planes
    // of nSide x nSide bytes.
    typedef void (*BlockReader)(const uint8_t *pSource, int32_t nPitch, int32_t nStep, int32_t nWidth, int32_t nHeight,
                                uint8_t *pPlanes, int32_t nSide);

    QordaEncoder();
    virtual ~QordaEncoder();

    // 0, or 1 for a header this encoder does not write (lossy needs
    // architecture -1) or when memory runs out.
    virtual NSLResult Prepare(const QDIFile::INFO_HEADER &header);
    virtual NSLResult ReleaseBuffers();
    // Writes one picture stream: 0, 1 on failure (no reader, a source
    // smaller than the header's picture, a short write or failing flush),
    // or the nonzero answer of NotifyBlockEncoded that stopped it.
    virtual NSLResult EncodeFrom(const NGL_IMAGE_INFO *pSource, QordaEncodeContext *pContext, uint32_t nFlags);
    virtual NSLResult NotifyBlockEncoded(int32_t nRow, int32_t nColumn);
    virtual BlockReader ChooseBlockReader(uint32_t nFormat, uint32_t nBitsPerPixel, uint32_t nFlags);
    virtual BlockReader ChooseMacroblockReader(uint32_t nFormat, uint32_t nBitsPerPixel, uint32_t nFlags);

    void SetParameters(const CODING_PARAMS &params) { m_params = params; }
    const CODING_PARAMS &GetParameters() const { return m_params; }
    NSLResult SetTransform(uint32_t nTransformation);

    // Finds the modes and vectors of the next lossy difference frame and
    // turns pCurrent into its halved difference image in place.  The
    // images must agree in width, height and depth (24 or 32 bits) with
    // each other and the header; pSecond may be null.  *pPeakStep receives
    // the largest step between neighbouring differences (INT32_MAX when no
    // block was predicted).  0 or 1.
    NSLResult AnalyzeMotion(NGL_IMAGE_INFO *pCurrent, const NGL_IMAGE_INFO *pFirst, int32_t *pPeakStep,
                            const NGL_IMAGE_INFO *pSecond);

    // Turns absolute vectors (four bytes per 16x16 block, nAcross blocks a
    // row) into the differences the stream carries, in place.
    static void CodeVectorDifferences(int8_t *pVectors, int32_t nAcross, int32_t nDown);

    // The two quantisation tables at scale v: table bytes (step - 1) and
    // reciprocal steps, entry k serving coefficient k of the zig-zag scan.
    static void BuildQuantizationTables(const CODING_PARAMS &params, float v, bool bLapped, uint8_t bytes[2][64],
                                        float reciprocals[2][64]);

    // The pending motion data: per 16x16 block a mode byte and four vector
    // bytes (coded as differences); blocks 0 means none.
    const int8_t *GetModes() const { return m_pModes; }
    const int8_t *GetVectors() const { return m_pVectors; }
    int32_t GetMotionBlocks() const { return m_nMotionBlocks; }
    float GetAverageError() const { return m_rAverageError; }
    float GetLargestError() const { return m_rLargestError; }
    // The scale of the last rate-controlled pass (1 when none ran).
    float GetLastScale() const { return m_rLastScale; }

private:
    struct Source
    {
        const uint8_t *pFirst;
        int32_t nPitch;
        int32_t nStep;
        BlockReader reader;
    };

    NSLResult PrepareLossless();
    NSLResult PrepareLossy();
    void CountMacroblocks(bool bLapped);
    NSLResult EncodeLossless(const Source &source, QordaEncodeContext &context, uint32_t nFlags);
    uint8_t ChooseOperation(int32_t nColumn, uint32_t nFlags);
    NSLResult EncodeLossy(const Source &source, QordaEncodeContext &context, uint32_t nFlags);
    void ReadGrid(const Source &source, int32_t mx, int32_t my, bool bLapped, bool bSigned);
    void TransformMacroblock(int32_t mx, int32_t my, bool bLapped, float *pCoefficients);
    void QuantizeMacroblock(const float *pCoefficients, int32_t nMacroblock, bool bLapped, bool bDifference,
                            int32_t nMode);
    NSLResult WriteLossy(QordaEncodeContext &context, bool bLapped, uint64_t nCoefficientBytes);

    QDIImageInfo m_header;
    bool m_bPrepared;
    CODING_PARAMS m_params;
    int32_t m_nChannels;
    int32_t m_nWidth;
    int32_t m_nHeight;

    // Lossless.
    int32_t m_nSide;
    int32_t m_nPlane;
    int32_t m_nSymbols;
    int32_t m_nBlocksAcross;
    int32_t m_nBlocksDown;
    uint8_t *m_pBlock;      // four planes of side x side
    uint8_t *m_pWork;       // three blocks: vertical, both, trial
    uint8_t *m_pLastColumn; // c x side
    uint8_t *m_pLineArea;   // c x side per block column
    uint32_t *m_pArrangement[4];

    // Lossy.
    uint32_t m_nTransformation;
    int32_t m_nPerMacroblock;
    int32_t m_nMacroblocksAcross;
    int32_t m_nMacroblocksDown;
    int32_t m_nMapAcross;
    int32_t m_nMapDown;
    uint8_t m_bytZigzag[64];
    uint8_t m_bytTables[2][64];
    float m_rReciprocals[2][64];
    float m_rLastScale;
    float *m_pGrid;         // 4 channels x 3 x 3 blocks of 64 samples
    float *m_pCoefficients; // per macroblock, kept for a second pass
    int8_t *m_pScaleCodes;
    int8_t *m_pCoefficientBytes;
    float *m_pLotHorizontal; // LOT carries: of the row, and of every column
    float *m_pLotVertical;
    int32_t m_nLotEntries;

    // Motion data of the next difference frame.
    int8_t *m_pModes;
    int8_t *m_pVectors;
    int32_t m_nMotionBlocks;
    bool m_bTwoReferences;
    float m_rAverageError;
    float m_rLargestError;

    QordaHuffmanTree *m_pTree;
    Qorda::KGLQordaSymbolStatistics *m_pModel;
};
