/*
 * Converts the QDI header between its byte record and the struct, and turns an accepted header
 * into the block counts and sizes that buffers are allocated from. Read and Write move the fields
 * without judging them; QDIComputeGeometry does the checking and relies on ChannelCount to refuse
 * unknown pixel formats. A header that was just read should therefore pass through
 * QDIComputeGeometry before its sizes are used.
 */
#include "common/kovaragl/qdi_image_info.h"

#include "common/kovaragl/kgl_image_buffer.h"

namespace {

uint32_t Get32(const uint8_t *p)
{
    // Built byte by byte, so neither the host's byte order nor the alignment of p matters. The
    // casts come before the shifts because a promoted int shifted by 24 could reach its sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool AcceptedArchitecture(int32_t architecture)
{
    return architecture == qdiArchitectureGamma || architecture == qdiArchitectureHuffman ||
           architecture == qdiArchitectureArithmetic;
}

uint64_t Ceil(uint64_t value, uint64_t unit)
{
    // Rounds up: 641 pixels in units of 16 give 656 / 16 = 41.
    return (value + unit - 1) / unit;
}

} // namespace

void QDIImageInfo::Read(const uint8_t *bytes)
{
    version = Get32(bytes + 0);
    transformation = Get32(bytes + 4);
    // Signed fields travel as their two's complement pattern: 0xFFFFFFFC reads back as -4, the
    // Huffman coder.
    architecture = static_cast<int32_t>(Get32(bytes + 8));
    formatType = Get32(bytes + 12);
    width = static_cast<int32_t>(Get32(bytes + 16));
    height = static_cast<int32_t>(Get32(bytes + 20));
    bitsPerPixel = Get32(bytes + 24);
    clippedPixel = Get32(bytes + 28);
    samplingFlags = Get32(bytes + 32);
    // The 64-bit field is stored as two 32-bit words, low word first; Write splits it the same
    // way.
    quantisedBits = uint64_t(Get32(bytes + 36)) | uint64_t(Get32(bytes + 40)) << 32;
    allottedBits[0] = Get32(bytes + 44);
    allottedBits[1] = Get32(bytes + 48);
    blockingDegree = Get32(bytes + 52);
    lappedBlock = Get32(bytes + 56);
    frameTransform = Get32(bytes + 60);
    frameDegree = Get32(bytes + 64);
}

void QDIImageInfo::Write(uint8_t *bytes) const
{
    Put32(bytes + 0, version);
    Put32(bytes + 4, transformation);
    Put32(bytes + 8, static_cast<uint32_t>(architecture));
    Put32(bytes + 12, formatType);
    Put32(bytes + 16, static_cast<uint32_t>(width));
    Put32(bytes + 20, static_cast<uint32_t>(height));
    Put32(bytes + 24, bitsPerPixel);
    Put32(bytes + 28, clippedPixel);
    Put32(bytes + 32, samplingFlags);
    Put32(bytes + 36, static_cast<uint32_t>(quantisedBits));
    Put32(bytes + 40, static_cast<uint32_t>(quantisedBits >> 32));
    Put32(bytes + 44, allottedBits[0]);
    Put32(bytes + 48, allottedBits[1]);
    Put32(bytes + 52, blockingDegree);
    Put32(bytes + 56, lappedBlock);
    Put32(bytes + 60, frameTransform);
    Put32(bytes + 64, frameDegree);
}

int QDIImageInfo::ChannelCount() const
{
    switch (formatType & KovaraGL::formatTypeMask) {
    case KovaraGL::formatRGB:
    case KovaraGL::formatBGR:
        // At 8 bits or fewer the alpha flag has no effect: a pixel is one index, whatever the
        // palette holds.
        if (bitsPerPixel <= 8)
            return 1; // palette indices
        return (formatType & KovaraGL::formatFlagAlpha) ? 4 : 3;
    case KovaraGL::formatGray:
        return 1;
    default:
        return 0;
    }
}

int QDIComputeGeometry(const QDIImageInfo &info, QDIImageGeometry &geometry)
{
    // Cleared first and assigned again only after all checks pass, so a refused header leaves
    // zeros and not a half-filled geometry.
    geometry = QDIImageGeometry();
    if (!AcceptedArchitecture(info.architecture))
        return 1;
    const int channels = info.ChannelCount();
    if (channels == 0)
        return 1;
    if (info.width <= 0 || info.height == 0)
        return 1;
    const uint64_t width = static_cast<uint64_t>(info.width);
    // Widened before negating, because the lowest 32-bit height has no positive 32-bit
    // counterpart; it becomes 2147483648 here.
    const uint64_t height = info.height < 0 ? uint64_t(0) - static_cast<uint64_t>(int64_t(info.height))
                                            : static_cast<uint64_t>(info.height);
    QDIImageGeometry g;
    g.channelCount = channels;
    if (info.IsLossless()) {
        if (info.version != qdiVersionLossless1 && info.version != qdiVersionLossless2)
            return 1;
        if (info.version == qdiVersionLossless1 && info.architecture != qdiArchitectureGamma)
            return 1;
        if (info.blockingDegree < kQDIMinBlockingDegree || info.blockingDegree > kQDIMaxBlockingDegree)
            return 1;
        const uint64_t side = uint64_t(1) << info.blockingDegree;
        const uint64_t across = Ceil(width, side);
        // Both counts are at least 1, so once their product passes the limit below, each one also
        // fits in 32 bits. An image of 640 x 480 at degree 3 has 80 x 60 blocks and a line buffer
        // of 80 x 8 x 3 = 1920 bytes.
        const uint64_t down = Ceil(height, side);
        // Operation table, line buffer; the block buffers are at most
        // 4 x 256 x 256 bytes.
        if (across * down > kQDIMaxBufferBytes || across * side * channels > kQDIMaxBufferBytes)
            return 1;
        g.blockSide = static_cast<int32_t>(side);
        g.blockArea = static_cast<int32_t>(side * side);
        g.symbolsPerBlock = channels * g.blockArea;
        g.blocksAcross = static_cast<int32_t>(across);
        g.blocksDown = static_cast<int32_t>(down);
    } else if (info.IsLossy()) {
        if (info.blockingDegree != 3)
            return 1;
        int perMacroblock;
        if (info.samplingFlags == qdiSampling444)
            perMacroblock = 4 * channels;
        else if (info.samplingFlags == qdiSampling411)
            perMacroblock = channels == 1 ? 4 : channels == 3 ? 6 : 10;
        else
            return 1;
        const uint64_t imageAcross = Ceil(width, 16);
        const uint64_t imageDown = Ceil(height, 16);
        // The lapped transform needs one more macroblock each way. A 640 x 480 image in 4:1:1 with
        // 3 channels has 40 x 30 macroblocks, or 41 x 31 with the extra ones, which makes 1271 x 6
        // x 128 = 976128 bytes of coefficients.
        const uint64_t extra = info.transformation == qdiTransformLot ? 1 : 0;
        const uint64_t across = imageAcross + extra;
        const uint64_t down = imageDown + extra;
        // The frame's 16-bit coefficients, the largest buffer of the decoder.
        if (across * down * uint64_t(perMacroblock) * 64 * 2 > kQDIMaxBufferBytes)
            return 1;
        g.blockSide = 8;
        g.blockArea = 64;
        g.symbolsPerBlock = channels * 64;
        // Here the two counts are macroblocks, not 8 x 8 blocks as blockSide might suggest.
        g.blocksAcross = static_cast<int32_t>(across);
        g.blocksDown = static_cast<int32_t>(down);
        g.blocksPerMacroblock = perMacroblock;
        g.imageMacroblocksAcross = static_cast<int32_t>(imageAcross);
        g.imageMacroblocksDown = static_cast<int32_t>(imageDown);
    } else {
        return 1;
    }
    geometry = g;
    return 0;
}
