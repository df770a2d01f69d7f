/*
 * Measures elapsed milliseconds as the difference between a clock and a start reading taken from
 * that clock. The constructor picks the performance counter or the millisecond clock, and each
 * timer also keeps a start reading of the shared frame-step clock. SetTime and Restart move both
 * start readings, so the timer shows the intended time in either mode.
 */
#include "common/kovara/ksys_performance_timer.h"

#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_millisecond_clock.h"

namespace KSystem {

bool g_frameStepMode = false;
int32_t g_frameStepClock = 0;

void SetFrameStepMode(bool bFrameStep)
{
    g_frameStepMode = bFrameStep;
}

int32_t AdvanceFrameStepClock(int32_t ms)
{
    return __atomic_fetch_add(&g_frameStepClock, ms, __ATOMIC_SEQ_CST);
}

int64_t KPerformanceTimer::ReadCounter()
{
    return GetPerformanceCounter();
}

int32_t KPerformanceTimer::ReadFrameStepClock()
{
    return __atomic_load_n(&g_frameStepClock, __ATOMIC_RELAXED);
}

KPerformanceTimer::KPerformanceTimer()
{
    m_nFrequency = GetPerformanceFrequency();
    // A negative frequency counts as no counter, so the divisions made under m_bCounter never meet
    // zero.
    if (m_nFrequency < 0)
        m_nFrequency = 0;
    m_bCounter = m_nFrequency != 0;
    m_nStartCount = m_bCounter ? ReadCounter() : (int64_t)GetMilliseconds();
    m_dFrozenTime = 0.0;
    m_bPaused = false;
    m_nFrameStepStart = ReadFrameStepClock();
}

int64_t KPerformanceTimer::GetTime() const
{
    if (m_bPaused)
        return RoundToInt64(m_dFrozenTime);
    // The unsigned subtraction stays right when the clock wraps: from 0x7FFFFFFF to 0x80000001
    // gives 2.
    if (g_frameStepMode)
        return (int32_t)((uint32_t)ReadFrameStepClock() - (uint32_t)m_nFrameStepStart);
    // Multiplying before dividing keeps whole milliseconds: 25,000 counts at 10,000,000 per second
    // give 2.
    if (m_bCounter)
        return (ReadCounter() - m_nStartCount) * 1000 / m_nFrequency;
    return (int64_t)GetMilliseconds() - m_nStartCount;
}

double KPerformanceTimer::GetTimeAsDouble() const
{
    if (m_bPaused)
        return m_dFrozenTime;
    if (g_frameStepMode)
        return (double)(int32_t)((uint32_t)ReadFrameStepClock() - (uint32_t)m_nFrameStepStart);
    if (m_bCounter)
        return (double)(ReadCounter() - m_nStartCount) * 1000.0 / (double)m_nFrequency;
    return (double)((int64_t)GetMilliseconds() - m_nStartCount);
}

void KPerformanceTimer::SetTime(int64_t ms)
{
    m_nStartCount = ReadCounter();
    m_dFrozenTime = (double)ms;
    if (!m_bCounter)
        m_nStartCount = (int64_t)GetMilliseconds() - ms;
    else if (ms != 0)
        m_nStartCount -= ms * m_nFrequency / 1000;
    m_bPaused = false;
    // Backdates the start: with the clock at 500 and ms 200 it becomes 300, which reads as 200.
    m_nFrameStepStart = (int32_t)((uint32_t)ReadFrameStepClock() - (uint32_t)ms);
}

void KPerformanceTimer::Pause()
{
    if (m_bPaused)
        return;
    // Must come before the flag is set, or GetTimeAsDouble would return the previous frozen value.
    m_dFrozenTime = GetTimeAsDouble();
    m_bPaused = true;
}

void KPerformanceTimer::Restart()
{
    if (!m_bPaused)
        return;
    int64_t nFrozen = RoundToInt64(m_dFrozenTime);
    m_nStartCount = ReadCounter();
    // Uses the unrounded time, so 1.5 ms at 10,000,000 counts per second goes back 15,000 counts.
    if (m_bCounter)
        m_nStartCount -= RoundToInt64((double)m_nFrequency * m_dFrozenTime / 1000.0);
    else
        m_nStartCount = (int64_t)GetMilliseconds() - nFrozen;
    m_bPaused = false;
    m_nFrameStepStart = (int32_t)((uint32_t)ReadFrameStepClock() - (uint32_t)nFrozen);
}

} // namespace KSystem
