// The conversions over a sound format.
#include "common/kovaragl/media/kgl_sound_format.h"

namespace KovaraGL {

uint64_t kglMillisecondsToSamples(const KGLSoundFormat &format, uint64_t nMilliseconds)
{
    // The 64-bit division is exact over the whole range (no floating point).
    return nMilliseconds * format.frequency / 1000;
}

uint64_t kglSamplesToBytes(const KGLSoundFormat &format, uint64_t nSamples)
{
    const uint64_t nBitsPerFrame = static_cast<uint64_t>(format.channels) * format.bitsPerSample;
    return nBitsPerFrame * nSamples >> 3;
}

} // namespace KovaraGL
