/*
 * Keeps one 32-bit state that every draw advances with Step before turning it into an integer, a
 * float or a double. InitSeed and Randomize replace that state and clear m_nStepCount, while
 * NextRandom mixes a clock into it before stepping. The integer draws share Reduce, and Randomize
 * and NextRandom share one cached test for the performance counter.
 */
#include "codec/kcl_randomizer.h"

#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_millisecond_clock.h"

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraCL::KCLRandomizer)

namespace KovaraCL {

namespace {

// The counter's frequency never changes while the system runs.
bool HasPerformanceCounter()
{
    // The local static asks on the first call and later calls reuse the answer.
    static const bool bAvailable = KSystem::GetPerformanceFrequency() != 0;
    return bAvailable;
}

} // namespace

void KCLRandomizer::InitSeed(uint32_t nSeed)
{
    m_nStepCount = 0;
    m_nState = Scramble(nSeed);
}

void KCLRandomizer::Randomize()
{
    const uint64_t t = KSystem::GetMilliseconds();
    const uint32_t tLow = static_cast<uint32_t>(t);
    const uint32_t tHigh = static_cast<uint32_t>(t >> 32);
    KSystem::KDateTime d;
    d.SetCurrentTime();
    uint32_t s = ((((static_cast<uint32_t>(d.m_nMillisecond) + d.m_nSecond) * 256u) + d.m_nMinute + d.m_nHour) * 256u) +
                 (tHigh ^ tLow) + d.m_nDay + d.m_nMonth + static_cast<uint32_t>(static_cast<int32_t>(d.m_nYear));
    if (HasPerformanceCounter()) {
        const uint64_t c = static_cast<uint64_t>(KSystem::GetPerformanceCounter());
        s ^= static_cast<uint32_t>(c >> 32) ^ static_cast<uint32_t>(c);
    }
    m_nState = (s * 15813251u - 1550539417u) ^ tLow;
    m_nStepCount = 0;
}

uint32_t KCLRandomizer::Reduce(uint32_t nRange) const
{
    if (nRange == 0)
        return m_nState;
    // Below 2^24 the low byte is dropped first: state 0x12345678 with range 10 gives 0x123456 =
    // 1193046, modulo 10 = 6.
    return (nRange >= 0x1000000u ? m_nState : m_nState >> 8) % nRange;
}

uint32_t KCLRandomizer::QuickInt(uint32_t nRange)
{
    Step();
    return Reduce(nRange);
}

uint32_t KCLRandomizer::NextRandom(uint32_t nRange)
{
    if (HasPerformanceCounter()) {
        m_nState ^= static_cast<uint32_t>(KSystem::GetPerformanceCounter());
    } else {
        const uint32_t c = static_cast<uint32_t>(KSystem::GetMilliseconds());
        // The clock's low byte is the threshold, so a byte of 0 folds at once and 255 calls are
        // the longest wait.
        if (++m_nStepCount >= (c & 0xFF)) {
            m_nState += c;
            m_nStepCount = 0;
        }
    }
    Step();
    return Reduce(nRange);
}

float KCLRandomizer::QuickFloat(float fRange)
{
    Step();
    // Stored once so that the x87 result is rounded to single precision
    // here, not wherever the caller happens to spill it.
    volatile float fValue = static_cast<float>(m_nState >> 8) * fRange * (1.0f / 16777216.0f);
    return fValue;
}

double KCLRandomizer::QuickReal(double fRange)
{
    Step();
    volatile double fValue = static_cast<double>(static_cast<int32_t>(m_nState)) * fRange * (1.0 / 2147483648.0);
    return fValue;
}

} // namespace KovaraCL
