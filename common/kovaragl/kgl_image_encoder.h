// The QDI image encoder and its tuning record.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/qdi_block_state.h"

#include <cstdint>

namespace Qorda {

class KGLEncodeBitStream;

// Writes QDI frame data for one image at a time: lossless frames with a
// per-block choice of prediction, decorrelation and arrangement, and lossy
// frames (DCT or LOT, adaptive quantisation, an optional size target and
// motion-compensated difference frames prepared by EstimateMotion).
class NSL_EXPORT KGLImageEncoder : public NSLObject, public QDIBlockState
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageEncoder)

public:
    // Sixteen 32-bit words; the encoders and writers copy it whole.
    struct NSL_EXPORT Parameters
    {
        uint32_t flags;        // bit 0: frames ask for the half-pixel companion image
        float lumaQuality0;    // quantisation scale, first plane, low frequencies
        float chromaQuality0;  // the other planes, low frequencies
        float lumaQuality1;    // middle frequencies
        float chromaQuality1;
        float lumaQuality2;    // high frequencies
        float chromaQuality2;
        int32_t lumaDeadZone;  // dead-zone strength (0 = none)
        int32_t chromaDeadZone;
        int32_t lumaKeepCount; // coefficients kept per block, zig-zag order
        int32_t chromaKeepCount;
        int32_t keyFrameThreshold; // motion error at which a writer makes a key frame
        float diffFrameScale;      // quality factor of forward-difference frames
        float bidirFrameScale;     // quality factor of bidirectional frames
        uint32_t maxFrameBytes;    // size target; on only when min < max
        uint32_t minFrameBytes;

        // The defaults (no preset row).
        void SetDefault();
        // Copies preset row level (0 finest .. 6 smallest) into all sixteen
        // words and makes info a lossy header of that row: version, the
        // row's transformation and sampling, architecture -1, block degree
        // 3; its other fields stay.  A level outside 0 .. 6 changes nothing.
        void LoadPreset(int level, QDIImageInfo &info);
    };
    static constexpr int kPresetCount = 7;
    // The size control's quantisation factor for a first pass of size bytes:
    // below the lower bound min(32, (lower / size)^0.85), above the upper
    // bound max(0.125, (upper / size)^0.8), else (and whenever the lower
    // bound is not below the upper one) 1, which codes no second pass.
    static double SizeControlFactor(double size, const Parameters &parameters);

    // Loads the planes of the block at source (currentWidth x
    // currentHeight pixels) into blockBuffer.
    using LosslessInputFunction = void (*)(KGLImageEncoder &encoder);

    KGLImageEncoder();
    virtual ~KGLImageEncoder();
    KGLImageEncoder(const KGLImageEncoder &) = delete;
    KGLImageEncoder &operator=(const KGLImageEncoder &) = delete;

    // 0, or 1 for a header the decoder refuses or without memory; lossy
    // headers also need architecture -1.
    virtual int Initialize(const QDIImageInfo &header);
    virtual void Release();
    // 0, 1 on failure (no loader, a source smaller than the image, a short
    // write), or what OnEncodedBlock returned when it stopped.  flags:
    // 0x1 inverts the row order as for the decoder; lossy: 0x2 a
    // difference frame (the source holds the residuals EstimateMotion left,
    // coded with the DCT whatever the header's transform, with the motion
    // data EstimateMotion chose, which the frame then clears); lossless:
    // 0x20 both predictions always and no arrangement; bits 4-5: 3
    // operation 0xC0 only, 1 or 2 the shorter searches.
    virtual int EncodeImage(const KovaraGL::KGLImageInfo &imageInfo, const void *pixels, KGLEncodeBitStream *bitStream,
                            uint32_t flags);
    virtual int OnEncodedBlock(const KovaraGL::KGLImageRect &rect);
    virtual LosslessInputFunction GetLosslessInputFunction(uint32_t format, uint32_t bitsPerPixel, uint32_t flags);
    virtual LosslessInputFunction GetLossyInputFunction(uint32_t format, uint32_t bitsPerPixel, uint32_t flags);

    void SetParameters(const Parameters &parameters) { m_parameters = parameters; }
    const Parameters &GetParameters() const { return m_parameters; }

    // Quantiser tables of lossy frames at a quality scale: for table 0 (the
    // luma words) and table 1 (the chroma words), entry n (zig-zag order)
    // gets its step; inverse[t][n] = 1 / step, base[t][n] = step - 1.
    // lapped: the odd rows' entries are coarsened for the lapped transform.
    static void BuildQuantiserTables(const Parameters &parameters, float scale, bool lapped, float inverse[2][64],
                                     uint8_t base[2][64]);

    // Chooses every macroblock's type and vectors for the next difference
    // frame and turns current into its residual image in place (intra
    // macroblocks halved), walking the images in the frame's row order (the
    // header's height sign).  The views must match each other and the
    // header in size, with 24 or 32 bits; backwardReference may be null.
    // largestError receives the frame's error (the largest value
    // SubtractPrediction returned; every macroblock intra gives INT32_MAX).
    // 0, or 1 for mismatched images or a lossy encoder not initialised.
    int EstimateMotion(KovaraGL::KGLImageBuffer *current, const KovaraGL::KGLImageBuffer *forwardReference,
                       int32_t &largestError, const KovaraGL::KGLImageBuffer *backwardReference = nullptr);

    // The last lossy frame's coded data, for callers that rebuild what a
    // decoder will see: per macroblock (all of the frame's transform, row
    // by row) its coefficient bytes in the frame's order (coefficient k of
    // block b at k x blocks per macroblock + b), its two scale codes, and
    // the two base tables (step - 1, zig-zag order).  Null before a frame.
    const int8_t *GetCoefficientBytes() const;
    const int8_t *GetScaleCodes() const;
    const uint8_t *GetBaseTables() const;

    // Image operations of difference frames on views of equal size and
    // depth (24 or 32 bits).  AverageImages: destination = (a + b) / 2 per
    // byte, rounded down (nothing on a mismatch).  SubtractPrediction:
    // current = (current - prediction) / 2 per byte as signed values,
    // truncated toward zero; returns the largest change between
    // horizontally neighbouring residual bytes of a plane (the alpha plane
    // only for formats with alpha), 512 on a mismatch.  HalveImage: every
    // byte >> 1.
    static void AverageImages(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *a,
                              const KovaraGL::KGLImageBuffer *b);
    static int32_t SubtractPrediction(KovaraGL::KGLImageBuffer *current, const KovaraGL::KGLImageBuffer *prediction);
    static void HalveImage(KovaraGL::KGLImageBuffer *image);

    // Predicts, decorrelates and arranges blockBuffer into workBuffer for
    // block column blockIndex, updating the prediction state; returns the
    // operation code (images of at least 3 channels).
    uint8_t BuildLosslessBlock(int32_t blockIndex, uint32_t flags);

    // The geometry, prediction buffers and operation tree or model are
    // QDIBlockState's.
    const uint8_t *source = nullptr;
    uint32_t encodeFlags = 0;
    uint8_t *workBuffer = nullptr; // the coded bytes of one block and two trial copies

    // Motion data of the next difference frame (macroblocks of the image,
    // row by row): types, and four vector bytes each (forward x, y,
    // backward x, y in half pixels, stored as differences).
    uint8_t *macroblockTypes = nullptr;
    int8_t *motionVectors = nullptr;
    int32_t motionMacroblocks = 0; // 0: no motion data pending
    int32_t referencesUsed = 0;    // 1 or 2
    double meanError = 0.0;        // mean root-mean-square error of the predictions
    int32_t largestError = 0;

    struct LossyState;

private:
    int EncodeLossless(const KovaraGL::KGLImageInfo &imageInfo, const uint8_t *pixels, KGLEncodeBitStream *bitStream,
                       uint32_t flags);
    struct LossyFrame;
    struct LossyBlock;
    int InitializeLossy();
    void LoadLossyBlock(const LossyFrame &frame, int64_t bx, int64_t by, LossyBlock &out);
    void TransformMacroblock(const LossyFrame &frame, int32_t mx, int32_t my);
    void QuantiseMacroblock(const LossyFrame &frame, int32_t mx, int32_t my);
    int EncodeLossy(const KovaraGL::KGLImageInfo &imageInfo, const uint8_t *pixels, KGLEncodeBitStream *bitStream,
                    uint32_t flags);
    Parameters m_parameters{};
    bool m_initialized = false;
    LossyState *m_lossy = nullptr;
};

} // namespace Qorda
