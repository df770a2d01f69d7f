// KovaraCL::KCLRandomizer: the engine's pseudo-random generator, a 32-bit
// linear congruential state (state * 251 + 9685387 modulo 2^32 per step).
//
// The quick operations are deterministic: equal seeds give equal sequences.
// NextRandom folds the performance counter (or the millisecond clock) into
// the state before every step, so its sequence is not reproducible.  Small
// ranges take the upper 24 bits of the state, whose low bits cycle quickly.
// None of this is suitable where unpredictability matters.
#pragma once

#include "base/nsl_object.h"

namespace KovaraCL {

class NSL_EXPORT KCLRandomizer
{
    NSL_DECLARE_INTERFACE_CLASS(KCLRandomizer)

public:
    static const NSLRuntimeClass *GetRuntimeClassRecord() { return &m_RuntimeClass; }
    static const char *GetClassNameText() { return m_RuntimeClass.m_pszClassName; }

    // State 1: a fixed sequence until seeded.
    KCLRandomizer() : m_nState(1), m_nStepCount(0) {}
    explicit KCLRandomizer(uint32_t nSeed) { InitSeed(nSeed); }

    // state = scramble(seed); step counter 0.
    void InitSeed(uint32_t nSeed);
    // Seeds the state from the clock, the local time and the performance
    // counter; step counter 0.
    void Randomize();

    uint32_t GetState() const { return m_nState; }
    void SetState(uint32_t nState) { m_nState = nState; }

    // Steps, then: range 0 gives the state itself; a range of 2^24 or more
    // the state modulo the range; a smaller range the upper 24 bits of the
    // state modulo the range.
    uint32_t QuickInt(uint32_t nRange);
    // QuickInt after folding the performance counter (or, without one, now
    // and then the millisecond clock) into the state.
    uint32_t NextRandom(uint32_t nRange);
    // Steps; a value in [0, range) from the upper 24 bits of the state.
    float QuickFloat(float fRange);
    // Steps; a value in [-range, range) from the state read as signed.
    double QuickReal(double fRange);

    // The scramble of a seed: (v * 15813251 - 1550539417) XOR v.
    static uint32_t Scramble(uint32_t v) { return (v * 15813251u - 1550539417u) ^ v; }

private:
    void Step() { m_nState = m_nState * 251u + 9685387u; }
    uint32_t Reduce(uint32_t nRange) const;

    uint32_t m_nState;
    // Steps since the millisecond clock was last folded in (NextRandom
    // without a performance counter).
    uint32_t m_nStepCount;
};

} // namespace KovaraCL
