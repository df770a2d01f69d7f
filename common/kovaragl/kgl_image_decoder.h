// The QDI frame decoder.  Initialise it once with the information header,
// then decode one frame at a time into a destination described by its
// KGLImageInfo; the working buffers stay between frames.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/qdi_block_state.h"

#include <cstdint>


namespace Qorda {

class KGLDecodeBitStream;
class KGLHuffmanDecodeContext;

class NSL_EXPORT KGLImageDecoder : public NSLObject, public QDIBlockState
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageDecoder)

public:
    // Stores the rebuilt block (blockBuffer) at destination, currentWidth x
    // currentHeight pixels.
    using LosslessOutputFunction = void (*)(KGLImageDecoder &decoder);
    // Stores one line of width 32-bit pixels (bytes B, G, R, A) to a
    // destination line whose pixels are pixelPitch bytes apart.
    using LossyOutputFunction = void (*)(const uint8_t *line, uint8_t *destination, int32_t width,
                                         int32_t pixelPitch);

    KGLImageDecoder();
    virtual ~KGLImageDecoder();
    KGLImageDecoder(const KGLImageDecoder &) = delete;
    KGLImageDecoder &operator=(const KGLImageDecoder &) = delete;

    // 0 on success, 1 when the header is refused (QDIComputeGeometry) or a
    // buffer cannot be had.
    virtual int Initialize(const QDIImageInfo &header);
    virtual void Release();
    // 0 on success, 1 on failure, or what OnDecodedBlock returned when it
    // stopped the decoding.  flags: qdiDecode*.
    virtual int DecodeImage(const KovaraGL::KGLImageInfo &imageInfo, void *pixels, KGLDecodeBitStream *bitStream,
                            uint32_t flags);
    // Called after each stored part {x, y, width, height}; not 0 stops.
    virtual int OnDecodedBlock(const KovaraGL::KGLImageRect &rect);
    virtual LosslessOutputFunction GetLosslessOutputFunction(uint32_t format, uint32_t bitsPerPixel, uint32_t flags);
    virtual LossyOutputFunction GetLossyOutputFunction(uint32_t format, uint32_t bitsPerPixel, uint32_t flags);

    // The references of lossy difference frames (each may be null; the
    // pixels are read only, with the line pitch of their record).  Without
    // a forward reference a difference frame predicts from the
    // destination's pixels as they were before the frame.
    void SetReferenceImages(const KovaraGL::KGLImageInfo *forwardInfo, const void *forwardPixels,
                            const KovaraGL::KGLImageInfo *backwardInfo, const void *backwardPixels);
    // The image that receives a lossy frame shifted by half a pixel right
    // and down (32-bit frames and companions only); null detaches it.
    void SetHalfPelImage(const KovaraGL::KGLImageInfo *companionInfo, void *companionPixels);

    // Rebuilds blockBuffer from symbolBuffer by operation code op (for
    // block column blockIndex of the current block row), updating the
    // prediction state.  Public for the encoder, which mirrors it.
    void RebuildBlock(uint8_t op, int32_t blockIndex);

    // The geometry, prediction buffers and operation tree or model are
    // QDIBlockState's.
    uint8_t *destination = nullptr;
    uint32_t decodeFlags = 0;
    uint8_t *operationTable = nullptr;
    uint8_t *symbolBuffer = nullptr;

    // Lossy side information of the current frame: the two base tables
    // (zig-zag order), two scale codes and (difference frames) a type and
    // four vector bytes per macroblock, and the zig-zag scan.
    uint8_t baseTables[128] = {};
    int8_t *macroblockScales = nullptr;
    uint8_t *macroblockTypes = nullptr;
    int8_t *motionVectors = nullptr;
    uint8_t zigzag[64] = {};

    struct LossyState;
    struct LossyFrame;
    struct LossyRowContext;

private:
    int DecodeLossless(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels, KGLDecodeBitStream *bitStream,
                       uint32_t flags);
    int InitializeLossy();
    int DecodeLossy(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels, KGLDecodeBitStream *bitStream,
                    uint32_t flags);
    // DecodeLossy's steps: the frame and its destination view, the side
    // information, a difference frame's predictions and the rows (0, 1 on
    // bad data, or the decoded-block hook's stop code).
    int SetUpLossyFrame(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels, uint32_t flags,
                        uint32_t transformOverride, LossyFrame &frame);
    int ReadLossySideInformation(KGLHuffmanDecodeContext &coder, LossyFrame &frame, uint32_t lossyFlags);
    int PrepareLossyPrediction(const KovaraGL::KGLImageInfo &imageInfo, const uint8_t *pixels, LossyFrame &frame);
    int DecodeLossyRows(KGLHuffmanDecodeContext &coder, LossyFrame &frame);
    void DecodeLossyRow(const LossyFrame &frame, LossyRowContext &context);
    void PlaceMacroblock(const LossyFrame &frame, LossyRowContext &context, int32_t mx, int32_t my);
    void PredictRow(const LossyFrame &frame, uint8_t *output, int32_t row);
    void ConvertAndStore(const LossyFrame &frame, LossyRowContext &context, int32_t firstLine, int32_t lines);
    void StoreHalfPel(const LossyFrame &frame);
    bool m_initialized = false;
    LossyState *m_lossy = nullptr;
};

// Lossless difference frames: over the area two images have in common
// (placed at the same origin), every byte of each destination pixel becomes
// destination + source (or - source) modulo 256; four bytes a pixel when
// both pixel pitches are 4, otherwise three.  3 when a pixel pitch is 2 or
// less or nothing usable is left, the clipping's error when it fails, 0
// otherwise.
NSL_EXPORT int AddImage(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *source);
NSL_EXPORT int SubtractImage(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *source);

} // namespace Qorda
