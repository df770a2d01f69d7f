// The words the instance depth sort orders: a depth as a word that orders
// like it, inverted, with the key's index above it; made four at a time
// with SSE2.
#pragma once

#include "threed/composer/kernels/k3d_instance_cull_kernel.h"

#include <cstdint>
#include <cstring>

namespace KovaraGL {

// A depth as a word that orders like it, inverted: a larger depth gives a
// smaller word.  A NaN counts as the smallest depth, -0 as 0.
// Worked on the bits alone, without branches: the depth sort makes one
// word per key.
inline uint32_t k3dDepthWord(float d)
{
    uint32_t bits;
    std::memcpy(&bits, &d, 4);
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    // NaN becomes -infinity, -0 becomes 0.
    bits = magnitude > 0x7F800000u ? 0xFF800000u : magnitude == 0 ? 0u : bits;
    // Negative depths have every bit flipped, the others the sign bit.
    return ~(bits ^ ((uint32_t)((int32_t)bits >> 31) | 0x80000000u));
}

// The depth sort's words of n keys: the key's index above its depth word,
// as k3dDepthWord makes it; each key's place in keyAt is its index.
// Answers the bits in which some depth word differs from the first.
uint32_t k3dMakeDepthWords(const K3DInstanceDepthKey *pKeys, int32_t n, uint64_t *pWords, int32_t *pKeyAt);

} // namespace KovaraGL
