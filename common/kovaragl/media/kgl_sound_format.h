// The format of raw sound handed to the sound players.
#pragma once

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

} // namespace KovaraGL
