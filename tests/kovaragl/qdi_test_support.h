// Lossless QDI headers for the codec tests.
#pragma once

#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/qdi_image_info.h"

#include "../codec/code_stream_helpers.h"

#include <vector>

// The fields not assigned here, such as the sampling flags and the frame degree, keep whatever a
// new QDIImageInfo holds.
inline QDIImageInfo QDILosslessHeader(int32_t width, int32_t height, uint32_t degree, uint32_t format,
                                      uint32_t bits, int32_t architecture)
{
    QDIImageInfo info;
    info.version = qdiVersionLossless2;
    info.transformation = qdiTransformLossless;
    info.architecture = architecture;
    info.formatType = format;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = bits;
    info.blockingDegree = degree;
    return info;
}

inline QDIImageInfo QDILossyHeader(int32_t width, int32_t height, uint32_t transform, uint32_t sampling,
                                   uint32_t format, uint32_t bits)
{
    // The degree is fixed at 3 because lossy pictures use blocks of 8 samples. The version and
    // transformation set by the lossless helper are then replaced, since both decide how the
    // header is judged.
    QDIImageInfo info = QDILosslessHeader(width, height, 3, format, bits, qdiArchitectureHuffman);
    info.version = qdiVersionLossy;
    info.transformation = transform;
    info.samplingFlags = sampling;
    return info;
}

// A destination of packed pixels of depth bits.
inline KovaraGL::KGLImageInfo QDIDestination(int32_t width, int32_t height, uint32_t format, uint32_t depth)
{
    KovaraGL::KGLImageInfo d;
    d.format = format;
    d.depth = depth;
    d.width = width;
    d.height = height;
    // Rows follow each other without padding: 17 pixels of 24 bits have a pixel pitch of 3 and a
    // line pitch of 51 bytes.
    d.pitchPixel = static_cast<int32_t>(depth / 8);
    d.pitchLine = width * d.pitchPixel;
    return d;
}

// Decodes a frame held in memory.
inline int QDIDecode(Qorda::KGLImageDecoder &decoder, const std::vector<uint8_t> &frame,
                     const KovaraGL::KGLImageInfo &destination, void *pixels, uint32_t flags)
{
    // The bit stream reads from this object through a pointer, so it must outlive the decode call.
    CodecTest::MemoryInput input(frame);
    Qorda::KGLDecodeBitStream bits(64);
    bits.AttachInputStream(&input);
    return decoder.DecodeImage(destination, pixels, &bits, flags);
}
