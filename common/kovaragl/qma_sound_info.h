// The records of the QMA sound stream: the 40-byte sound information that
// opens a stream, the 8-byte header of every packet, and the encoders'
// 32-byte tuning record with its quality presets.  Each is read and written
// field by field in little-endian order.
#pragma once

#include "base/nsl_export.h"

#include <cstddef>
#include <cstdint>

// Transformations and entropy coders of a stream.
inline constexpr uint32_t kQMAVersion = 0x00020300;
inline constexpr uint32_t kQMALappedTransform = 5;
inline constexpr uint32_t kQMAStereoRotation = 0x105;
inline constexpr uint32_t kQMALossless = 0x03020000;
inline constexpr int32_t kQMAHuffman = -1;
inline constexpr int32_t kQMAHuffmanPlanes = -4;
inline constexpr int32_t kQMAGamma = -2;
inline constexpr int32_t kQMAArithmetic = -16;
// The most frames one packet may hold: encoders refuse more, decoders fail
// the packet, so that no size derived from a packet can wrap.
inline constexpr uint32_t kQMAMaxPacketFrames = 1u << 20;

struct NSL_EXPORT QMASoundInfo
{
    static constexpr size_t kSize = 40;

    uint32_t version = 0;
    uint32_t transformation = 0;
    int32_t architecture = 0;
    uint32_t channelCount = 0;
    uint32_t sampleRate = 0;
    uint32_t blockSetCount = 0;
    uint32_t subbandDegree = 0;
    uint32_t totalSampleCount = 0;
    uint32_t lappingDegree = 0;
    uint32_t bitsPerSample = 0;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
    // True for the combinations a decoder and an encoder accept; the gamma
    // coder (architecture -2) only when withGamma is set (the newer
    // generation).
    bool IsAccepted(bool withGamma) const;
    bool IsLossless() const { return transformation == kQMALossless; }
    // Transformation 0x105 with two channels codes them together.
    bool IsStereoRotation() const { return transformation == kQMAStereoRotation && channelCount == 2; }
};

struct NSL_EXPORT QMAPacketHeader
{
    static constexpr size_t kSize = 8;
    static constexpr uint8_t kLead = 0x01;

    uint8_t version = 1;
    uint8_t flags = 0;
    uint16_t reserved = 0;
    uint32_t sampleCount = 0;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
    // Lead packets restart the entropy models (a key point).
    bool IsLead() const { return (flags & kLead) != 0; }
};

struct NSL_EXPORT QMAEncoderParameters
{
    static constexpr size_t kSize = 32;
    static constexpr int kPresetCount = 9;

    double LowBandFactor = 4.0;
    double MiddleBandFactor = 3.0;
    double QualityScale = 0.5;
    int32_t PeriodicEmphasis = 1;
    int32_t TransientRatio = 2;

    // Copies preset row 0 (finest) to 8 (smallest; rows outside are taken
    // as the nearest one) and fills the record's coding fields: version,
    // transformation (0x105 only when the row rotates stereo and the record
    // already says two channels), architecture -1, subband degree and
    // lapping degree.  The newer generation also clears the block-set
    // count; channel count, rate, bits and total stay the caller's.
    void LoadPreset(int row, QMASoundInfo &info, bool newerGeneration = true);

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
    // QualityScale positive and finite (the step divides by it).
    bool IsUsable() const;
};
