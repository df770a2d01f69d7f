// A settable sprite clock for the tests of drags, clicks and glides.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite_clock.h"

#include <cstdint>

namespace kglx_test {

// The test clock's time in milliseconds.
inline uint64_t g_nTestNow = 1000;

inline uint64_t TestClock()
{
    return g_nTestNow;
}

// Puts the sprite library on the test clock (restarted at 1000 ms) for
// the scope.
struct TestClockScope
{
    TestClockScope()
    {
        g_nTestNow = 1000;
        m_pfnBefore = KovaraGL::SetSpriteClock(&TestClock);
    }
    ~TestClockScope() { KovaraGL::SetSpriteClock(m_pfnBefore); }
    TestClockScope(const TestClockScope &) = delete;
    TestClockScope &operator=(const TestClockScope &) = delete;
    KovaraGL::KGLSpriteClockFunction m_pfnBefore;
};

} // namespace kglx_test
