// The engine's 64-bit millisecond clock and the performance counter.
//
// GetMilliseconds extends the 32-bit multimedia timer to 64 bits: each call
// adds the unsigned 32-bit difference since the previous reading, so one wrap
// of the timer between two calls (every 2^32 ms, about 49.7 days) is
// absorbed.  The clock counts from library start-up, which resets it; before
// that it counts from its first reading.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

// The clock's two words: the last 32-bit reading and the accumulated count.
// Constant-initialised, so it can be read during static initialisation.
class NSL_EXPORT KMillisecondClock
{
public:
    constexpr KMillisecondClock() : m_nLastReading(0), m_nCount(0), m_bStarted(false) {}

    // Starts counting from 0 at this reading.
    void Reset(uint32_t nReading)
    {
        m_nLastReading = nReading;
        m_nCount = 0;
        m_bStarted = true;
    }

    // Takes a new reading and returns the count; the first reading of a
    // clock that was never reset starts it at 0.
    uint64_t Advance(uint32_t nReading)
    {
        if (!m_bStarted)
        {
            Reset(nReading);
            return 0;
        }
        m_nCount += (uint32_t)(nReading - m_nLastReading);
        m_nLastReading = nReading;
        return m_nCount;
    }

    uint64_t GetCount() const { return m_nCount; }

private:
    uint32_t m_nLastReading;
    uint64_t m_nCount;
    bool m_bStarted;
};

// Milliseconds since start-up (or since the last reset).  Thread-safe.
NSL_EXPORT uint64_t GetMilliseconds();
// Sets the count to 0 at a fresh reading.
NSL_EXPORT void ResetMilliseconds();
// The performance-counter reading, or the 32-bit multimedia timer value when
// the counter cannot be read.
NSL_EXPORT int64_t GetPerformanceCounter();
// Counts per second of the performance counter; 0 when it is unavailable.
NSL_EXPORT int64_t GetPerformanceFrequency();

} // namespace KSystem
