// The QDI image encoder and its tuning record.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/qdi_image_info.h"

#include <cstdint>

namespace Qorda {

class NSL_EXPORT KGLImageEncoder
{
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
};

} // namespace Qorda
