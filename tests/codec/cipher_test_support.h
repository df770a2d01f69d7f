// Helpers shared by the cipher tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace CipherTest {

// Reproducible bytes for a seed.
inline std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

} // namespace CipherTest
