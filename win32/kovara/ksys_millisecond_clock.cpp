// The millisecond clock on the system's multimedia timer and the
// performance counter behind the engine's timers.
#include "common/kovara/ksys_millisecond_clock.h"

#include "base/nsl_win32.h"

namespace KSystem {

namespace {

// The process's clock.  It has a slim lock of its own, a leaf lock that is
// statically initialised, so the clock works before the library's global
// locks exist and after they are deleted.
constinit KMillisecondClock s_clockMilliseconds;
SRWLOCK s_lockClock = SRWLOCK_INIT;

} // namespace

uint64_t GetMilliseconds()
{
    AcquireSRWLockExclusive(&s_lockClock);
    uint64_t nCount = s_clockMilliseconds.Advance(timeGetTime());
    ReleaseSRWLockExclusive(&s_lockClock);
    return nCount;
}

void ResetMilliseconds()
{
    AcquireSRWLockExclusive(&s_lockClock);
    s_clockMilliseconds.Reset(timeGetTime());
    ReleaseSRWLockExclusive(&s_lockClock);
}

int64_t GetPerformanceCounter()
{
    LARGE_INTEGER counter;
    if (QueryPerformanceCounter(&counter))
        return counter.QuadPart;
    return (int64_t)(uint32_t)timeGetTime();
}

int64_t GetPerformanceFrequency()
{
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency))
        return frequency.QuadPart;
    return 0;
}

} // namespace KSystem
