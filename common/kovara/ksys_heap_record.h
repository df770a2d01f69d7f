// Base of plain records that live on the engine's default heap (created
// with new, deleted by their owners), as the engine's objects do.
#pragma once

#include "base/nsl_heap.h"

namespace KSystem {

struct KDefaultHeapRecord
{
    static void *operator new(size_t nSize) noexcept { return nslHeapAllocate(nullptr, (uint32_t)nSize, 0); }
    static void operator delete(void *pBlock) noexcept
    {
        if (pBlock != nullptr)
            nslHeapFree(nullptr, pBlock, 0);
    }
};

} // namespace KSystem
