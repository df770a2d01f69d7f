// The 68-byte information header of a QDI image (stored little-endian in
// the media file's "ImageInf" and "PrevwInf" records) and the block
// geometry that the decoder and encoder derive from it.
#pragma once

#include "base/nsl_export.h"

#include <cstddef>
#include <cstdint>

// Header values.
enum : uint32_t
{
    qdiVersionLossless1 = 0x00020100,
    qdiVersionLossless2 = 0x00020200,
    qdiVersionLossy = 0x00020300,
    qdiTransformLossless = 0x03020000,
    qdiTransformDct = 1,
    qdiTransformLot = 5,
    qdiSampling444 = 0x00040404,
    qdiSampling411 = 0x00040101,
};
// Entropy coders (the architecture field).
enum : int32_t
{
    qdiArchitectureGamma = -1,
    qdiArchitectureHuffman = -4,
    qdiArchitectureArithmetic = -16,
};

// Decode flags.
enum : uint32_t
{
    qdiDecodeInvertRows = 0x1,
    qdiDecodeDifference = 0x2,
    qdiDecodeNoHalfPel = 0x400,
    qdiDecodeForceHalfPel = 0x800,
    qdiDecodeThumbnail = 0x1000,
};

// Macroblock types of lossy difference frames.
enum : uint8_t
{
    qdiMacroblockIntra = 0,
    qdiMacroblockForward = 1,
    qdiMacroblockBidirectional = 2,
    qdiMacroblockBackward = 255,
};

struct NSL_EXPORT QDIImageInfo
{
    static constexpr size_t kSize = 68;

    uint32_t version = 0;
    uint32_t transformation = 0;
    int32_t architecture = 0;
    uint32_t formatType = 0;
    int32_t width = 0;
    int32_t height = 0; // negative: rows run opposite to the destination's lines
    uint32_t bitsPerPixel = 0;
    uint32_t clippedPixel = 0;
    uint32_t samplingFlags = 0;
    uint64_t quantisedBits = 0;
    uint32_t allottedBits[2] = {0, 0};
    uint32_t blockingDegree = 0;
    uint32_t lappedBlock = 0;
    uint32_t frameTransform = 0;
    uint32_t frameDegree = 0;

    // Field by field, little-endian; bytes holds kSize bytes.
    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;

    bool IsLossless() const { return transformation == qdiTransformLossless; }
    bool IsLossy() const { return transformation == qdiTransformDct || transformation == qdiTransformLot; }
    // Planes of a pixel: 1, 3 or 4; 0 for a format type the codec refuses.
    int ChannelCount() const;
};

// The geometry of one header.  Lossless: W x W blocks of channel planes.
// Lossy: 8 x 8 blocks in 16 x 16 macroblocks, whose counts across and down
// include the extra column and row of the lapped transform.
struct NSL_EXPORT QDIImageGeometry
{
    int32_t blockSide = 0;
    int32_t blockArea = 0;
    int32_t symbolsPerBlock = 0;
    int32_t channelCount = 0;
    int32_t blocksAcross = 0;
    int32_t blocksDown = 0;
    // Lossy only.
    int32_t blocksPerMacroblock = 0;
    int32_t imageMacroblocksAcross = 0; // without the lapped transform's extra one
    int32_t imageMacroblocksDown = 0;
};

// Largest working buffer a header may ask for, in bytes.
inline constexpr uint64_t kQDIMaxBufferBytes = uint64_t(1) << 28;
// Block degrees of lossless images.
inline constexpr uint32_t kQDIMinBlockingDegree = 1;
inline constexpr uint32_t kQDIMaxBlockingDegree = 8;

// Checks a header and fills its geometry: 0 when accepted, 1 when refused.
// Refused: a transformation other than lossless, DCT and LOT; an
// architecture other than -1, -4, -16; a format type other than RGB, gray
// and BGR; a width of 0 or less or a height of 0; lossless: a version other
// than 0x00020100 and 0x00020200, version 0x00020100 with an adaptive coder
// (it has no operation tree or model), a block degree outside 1 .. 8;
// lossy: a block degree other than 3 and a sampling other than 4:4:4 and
// 4:1:1; any working buffer (counted in 64 bits) above kQDIMaxBufferBytes.
NSL_EXPORT int QDIComputeGeometry(const QDIImageInfo &info, QDIImageGeometry &geometry);
