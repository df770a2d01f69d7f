// The geometry builders' pseudo-random step: a 32-bit state word owned by
// the caller, stepped as state × 251 + 9685387 (modulo 2^32).  Every
// generator that draws from a state word draws through these, so that one
// seed gives the same shapes everywhere.
#pragma once

#include <cstdint>

namespace KovaraGL {

inline uint32_t k3dRandomStep(uint32_t &state)
{
    state = state * 251u + 9685387u;
    return state;
}

// The new state read as a signed number times 2^-31: in [−1, 1).
inline double k3dRandomSigned(uint32_t &state)
{
    return (double)(int32_t)k3dRandomStep(state) * (1.0 / 2147483648.0);
}

// (state >> 8) × 2^-24 in single precision: in [0, 1).
inline float k3dRandomUnit(uint32_t &state)
{
    return (float)(k3dRandomStep(state) >> 8) * (1.0f / 16777216.0f);
}

// A draw in 0 … n − 1: the state itself when n ≥ 2^24, else its top 24
// bits, modulo n (0 for n = 0, the state still stepped).
inline uint32_t k3dRandomBounded(uint32_t &state, uint32_t n)
{
    const uint32_t s = k3dRandomStep(state);
    if (n == 0)
        return 0;
    return (n >= (1u << 24) ? s : s >> 8) % n;
}

} // namespace KovaraGL
