// The harness's counting allocator.
//
// Every global operator new and delete of the process, and the engine's raw
// allocator routines (nsl_stub_malloc, relloc, free), go through here.  Each
// block carries a header and a trailing guard pattern; blocks made while an
// input runs are listed, so that after the input the harness can tell a
// write past a block (a damaged guard), a leak (a block still listed) and an
// absurd reservation (a request above the cap, which is refused).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Fuzz {

class Allocator
{
public:
    struct Report
    {
        uint32_t nLeaks = 0;
        size_t nLeakedBytes = 0;
        // Blocks whose guard was found damaged, at release or at the end.
        uint32_t nDamaged = 0;
        // Requests above the cap, and the largest of them.
        uint32_t nRefused = 0;
        size_t nLargestRefused = 0;
    };

    // Routes the engine's raw allocator routines here.
    static void Install();
    // Starts counting for one input; requests above nCap bytes (one block,
    // or all listed blocks together) are refused from now on.
    static void BeginInput(size_t nCap);
    // Ends counting: checks every listed block's guard and reports.  The
    // listed blocks are forgotten (not freed: after a crash they may still
    // be referenced by nothing, or by an object nobody will destroy).
    static Report EndInput();

    // True while some thread is inside the allocator's lock: the watchdog
    // does not interrupt a thread there.
    static bool IsBusy();
    // After an input was abandoned inside a guard: releases the lock if the
    // calling thread held it.
    static void ReleaseAbandonedLock();

    static void *Allocate(size_t nSize);
    static void *Reallocate(void *pBlock, size_t nSize);
    static void Release(void *pBlock);
};

} // namespace Fuzz
