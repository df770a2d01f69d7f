// The QDI frame decoder.  Initialise it once with the information header,
// then decode one frame at a time into a destination described by its
// KGLImageInfo; the working buffers stay between frames.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/qdi_image_info.h"

#include <cstdint>

class QordaHuffmanTree;

namespace Qorda {

class KGLDecodeBitStream;
class KGLQordaSymbolStatistics;

class NSL_EXPORT KGLImageDecoder : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageDecoder)

public:
    // Stores the rebuilt block (blockBuffer) at destination, currentWidth x
    // currentHeight pixels.
    using LosslessOutputFunction = void (*)(KGLImageDecoder &decoder);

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

    // Rebuilds blockBuffer from symbolBuffer by operation code op (for
    // block column blockIndex of the current block row), updating the
    // prediction state.  Public for the encoder, which mirrors it.
    void RebuildBlock(uint8_t op, int32_t blockIndex);

    QDIImageInfo info;
    int32_t blockSide = 0;
    int32_t blockArea = 0;
    int32_t symbolsPerBlock = 0;
    int32_t channelCount = 0;
    int32_t blocksAcross = 0;
    int32_t blocksDown = 0;

    uint8_t *destination = nullptr;
    int32_t linePitch = 0;
    int32_t pixelPitch = 0;
    int32_t currentWidth = 0;
    int32_t currentHeight = 0;
    uint32_t decodeFlags = 0;

    uint8_t *operationTable = nullptr;
    uint8_t *columnBuffer = nullptr;
    uint8_t *lineBuffer = nullptr;
    uint8_t *blockBuffer = nullptr;
    uint8_t *symbolBuffer = nullptr;
    int32_t *arrangeTables[4] = {nullptr, nullptr, nullptr, nullptr};
    // Operation codes (and lossy base tables) of the adaptive coders.
    QordaHuffmanTree *operationTree = nullptr;
    KGLQordaSymbolStatistics *operationModel = nullptr;

private:
    int DecodeLossless(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels, KGLDecodeBitStream *bitStream,
                       uint32_t flags);
    void BuildArrangeTables();
    bool m_initialized = false;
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
