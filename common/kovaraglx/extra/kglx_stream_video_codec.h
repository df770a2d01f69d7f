// The streaming video codec: 32-bit pictures cut into 16 x 16 macroblocks,
// each sent as an I-block, a difference block or skipped.  Coded blocks
// become Y, Cb, Cr with 4:2:0 chroma, go through the 8 x 8 integer DCT with
// a DC prediction between the luma blocks, are quantised by multiplier
// tables and a power-of-two shift, and are written in zigzag order with the
// run-length gamma code.  The encoder also decides each block's mode and
// steers the quantiser; the decoder writes blue, green and red only.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

enum : uint32_t
{
    streamBlockIntra = 0,      // binary 00
    streamBlockDifference = 1, // binary 01
    streamBlockSkipped = 2,    // binary 10
};

class NSL_EXPORT KGLStreamVideoCodec
{
public:
    static constexpr int kTableCount = 4;
    static constexpr uint16_t kDefaultMultiplier = 32;

    // Natural position k of the zigzag position z.
    static const uint8_t kNaturalOrder[64];

    // The quantiser's value of one coefficient (shift q + 8, rounding
    // 1 << (q + 7)).
    static int32_t Quantise(int32_t coefficient, uint32_t multiplier, uint32_t q)
    {
        return (coefficient * (int32_t)multiplier + (1 << (q + 7))) >> (q + 8);
    }
    // The client's reciprocal of a multiplier: (m / 2 + 65 536) / m, 0 for
    // m <= 0.
    static int32_t Reciprocal(int32_t multiplier)
    {
        return multiplier <= 0 ? 0 : (multiplier / 2 + 65536) / multiplier;
    }
    // A decoded sample stored into a picture byte: an I-block's value
    // clamped to 0..255, a difference block's value added and the sum
    // clamped.
    static uint8_t StoreSample(uint8_t current, int32_t value, bool difference)
    {
        const int32_t v = difference ? value + current : value;
        return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
};

class NSL_EXPORT KGLStreamVideoEncoder
{
public:
    KGLStreamVideoEncoder();

    // Parameters of "update_video_param".
    uint32_t m_nLimDiffBlock;
    uint32_t m_nLimIBlock;
    uint32_t m_nThresholdIBlock;
    uint16_t m_tables[KGLStreamVideoCodec::kTableCount][64];

    // Sets the picture size; counters and request flags restart.
    void SetPictureSize(uint32_t width, uint32_t height);
    uint32_t GetBlockCount() const { return (uint32_t)m_counters.size(); }
    // Marks macroblocks for an I-block in the next frame (bitmap of
    // "frame_rate", most significant bit first).
    void RequestIBlocks(const uint8_t *bitmap, uint32_t length);

    // Codes one frame of the picture (32 bits per pixel, rows pitch bytes
    // apart) into video payloads (VideoFrameInfo and bit stream).  The
    // previous picture is needed for a difference frame.  0, or 1 when the
    // size was not set or no previous picture was given for a difference
    // frame.  A refresh frame then runs the quantiser control.
    int EncodeFrame(const uint8_t *picture, int32_t pitch, const uint8_t *previous, int32_t previousPitch, bool refresh,
                    std::vector<KGLStreamBytes> &payloads);

    uint8_t GetQuantShift() const { return m_nQuantShift; }
    uint32_t GetIFrameThreshold() const { return m_nIFrameThreshold; }
    void SetIFrameThreshold(uint32_t threshold) { m_nIFrameThreshold = threshold; }
    // The quantiser control after a refresh frame of the given coded size.
    void AdjustQuantiser(uint64_t frameBytes);
    // The last frame's mode and a macroblock's difference counter.
    uint32_t GetBlockMode(uint32_t block) const
    {
        return block < m_modes.size() ? m_modes[block] : uint32_t(streamBlockSkipped);
    }
    uint32_t GetDifferenceCounter(uint32_t block) const { return block < m_counters.size() ? m_counters[block] : 0; }

private:
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    uint8_t m_nQuantShift;
    uint32_t m_nIFrameThreshold;
    int32_t m_nLargeFrames;
    std::vector<uint8_t> m_counters;
    std::vector<uint8_t> m_requests;
    std::vector<uint8_t> m_modes;
};

class NSL_EXPORT KGLStreamVideoDecoder
{
public:
    KGLStreamVideoDecoder();

    // Stores a multiplier table (up to 64 values in natural order) and its
    // reciprocals; an index outside 0..3 changes nothing.
    void SetTable(int index, const int32_t *values, uint32_t count);

    // Decodes a parsed packet into a picture of its width and height (32
    // bits per pixel, rows pitch bytes apart; alpha bytes untouched) and,
    // when given, the per-macroblock counters (I-block 0, difference block
    // one more).  0, or 1 when the quantiser shift index is above 2 (nothing
    // decoded) or a macroblock's code ends early: decoding stops there and
    // what was decoded before stays.
    int DecodePacket(const StreamVideoPacketView &packet, uint8_t *picture, int32_t pitch, uint8_t *counters);

    int32_t m_reciprocals[KGLStreamVideoCodec::kTableCount][64];
};

} // namespace KovaraGL
