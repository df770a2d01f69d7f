// A millisecond timer for elapsed time, and the engine-wide frame-step clock.
//
// The timer reads the performance counter when it has one, else the 64-bit
// millisecond clock.  While the frame-step mode is on, every running timer
// reads the virtual frame-step clock instead, which the frame-by-frame
// producer advances by the frame duration at each frame; a timer started or
// set during the mode reads virtual time only while the mode lasts.
//
// A timer belongs to one user and takes no lock.  The frame-step clock
// changes only by atomic addition and is read with plain 32-bit loads.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

// Whether timers read the frame-step clock; false at start.
NSL_EXPORT extern bool g_frameStepMode;
// Virtual milliseconds of the frame-step mode.
NSL_EXPORT extern int32_t g_frameStepClock;

NSL_EXPORT void SetFrameStepMode(bool bFrameStep);
// Adds ms to the frame-step clock atomically; returns the value before.
NSL_EXPORT int32_t AdvanceFrameStepClock(int32_t ms);

class NSL_EXPORT KPerformanceTimer
{
public:
    // Starts at 0 ms, running.
    KPerformanceTimer();

    // Elapsed milliseconds.
    int64_t GetTime() const;
    // The same with the fraction.
    double GetTimeAsDouble() const;
    // Restarts so that the timer reads ms now; running.
    void SetTime(int64_t ms);
    // Freezes the reading (nothing when already paused).
    void Pause();
    // Continues from the frozen reading (nothing when not paused).
    void Restart();

    bool IsPaused() const { return m_bPaused; }

private:
    // A counter reading (performance counter or, failing that, the 32-bit
    // multimedia timer).
    static int64_t ReadCounter();
    static int32_t ReadFrameStepClock();

    int64_t m_nStartCount;     // counter reading, or millisecond-clock reading
    int64_t m_nFrequency;      // counts per second; 0 without a counter
    double m_dFrozenTime;      // milliseconds, while paused
    int32_t m_nFrameStepStart; // frame-step clock when the timer (re)started
    bool m_bCounter;           // the frequency query gave a non-zero frequency
    bool m_bPaused;
};

} // namespace KSystem
