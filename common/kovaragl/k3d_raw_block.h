// Temporary blocks of the 3D interfaces from the raw allocator, sized in 64
// bits so that a count from a script cannot wrap into a short block.
#pragma once

#include "base/nsl_heap.h"

#include <cstdint>

namespace KovaraGL {

// Above this many bytes a block is refused.
constexpr uint64_t k3dMaxRawBlockBytes = 0x40000000;

// A block of nCount elements of nElementSize bytes; null when the size is
// above the limit or the allocator fails.  A count of 0 asks for nothing
// and gets null too.
inline void *AllocateRawBlock(uint64_t nCount, uint64_t nElementSize)
{
    const uint64_t nBytes = nCount * nElementSize;
    if (nCount == 0 || nBytes > k3dMaxRawBlockBytes)
        return nullptr;
    return nsl_stub_malloc(static_cast<size_t>(nBytes));
}

} // namespace KovaraGL
