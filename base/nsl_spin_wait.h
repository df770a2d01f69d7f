// Brief busy waiting for hand-overs between threads.
//
// Under the platform layer every kernel wake-up (an event set for a blocked
// thread, a thread message posted to a waiting thread) costs a round trip
// through the system's server, often far longer than the work handed over.
// A thread that expects its partner within a fraction of a millisecond
// polls a flag for that long first and blocks on its kernel object only
// when the partner is late.  Only .cpp files include this header.
#pragma once

#include "base/nsl_win32.h"

#include <cstdint>

// Polls bDone () until it answers true or about nMicroseconds have passed,
// and returns its last answer.  bDone must be cheap and read shared state
// with acquire ordering.
template <class Done> bool nslSpinUntil(Done bDone, uint32_t nMicroseconds)
{
    if (bDone())
        return true;
    LARGE_INTEGER frequency, start, now;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    const int64_t nLimit = frequency.QuadPart * static_cast<int64_t>(nMicroseconds) / 1000000;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            __asm__ __volatile__("pause" ::: "memory");
            if (bDone())
                return true;
        }
        ::QueryPerformanceCounter(&now);
        if (now.QuadPart - start.QuadPart >= nLimit)
            return bDone();
    }
}
