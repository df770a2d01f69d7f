// The format of raw sound handed to the sound players, and the two
// conversions over it that players, track controllers and the mixer share.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

struct KGLSoundFormat
{
    enum : uint32_t
    {
        formatPCM = 0, // linear PCM
    };
    uint32_t format;    // formatPCM
    uint32_t frequency; // samples per second
    uint32_t channels;
    uint32_t bitsPerSample;
};

// Sample frames in a time: milliseconds × frequency (low 64 bits of the
// product) / 1000, truncating; integer arithmetic only, a zero field gives 0.
NSL_EXPORT uint64_t kglMillisecondsToSamples(const KGLSoundFormat &format, uint64_t nMilliseconds);
// Bytes of sample frames: channels × bits × frames (low 64 bits) / 8, the
// division last so that only the partial byte at the very end is dropped.
NSL_EXPORT uint64_t kglSamplesToBytes(const KGLSoundFormat &format, uint64_t nSamples);

} // namespace KovaraGL
