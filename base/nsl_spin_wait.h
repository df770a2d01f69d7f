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

// A hand-over word between an owner and a thread that serves it: 0 the
// thread runs a job or is blocked, 1 it polls for its next job, 2 the owner
// handed it one while it polled.  Only the owner moves 1 to 2, and only
// the thread moves the word back to 0.

// The owner's side: true when the thread was polling and now has the job
// (set the job's words before the call); false when it must be woken
// another way.
inline bool nslHandOverToPoller(int32_t *pWord)
{
    int32_t nPolling = 1;
    return __atomic_compare_exchange_n(pWord, &nPolling, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The thread's side: polls about nMicroseconds while the word is 1; true
// when a job was handed over (the word holds 2), false when none came and
// the word is 0 (the thread blocks on its kernel object then).  A failed
// move back to 0 means the owner handed the job over just then.
inline bool nslPollForHandOver(int32_t *pWord, uint32_t nMicroseconds)
{
    if (__atomic_load_n(pWord, __ATOMIC_ACQUIRE) == 0)
        return false;
    const auto handed = [pWord] { return __atomic_load_n(pWord, __ATOMIC_ACQUIRE) == 2; };
    int32_t nPolling = 1;
    return nslSpinUntil(handed, nMicroseconds) ||
           !__atomic_compare_exchange_n(pWord, &nPolling, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
