/*
 * Polls against a millisecond clock. JoinWithin builds on WaitUntil and calls join only once the
 * thread's flag has been seen set.
 */
#include "support/bounded_wait.h"

#include "common/kovara/ksys_millisecond_clock.h"
#include "win32/kovara/ksys_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace qvxxs_test {

bool WaitUntil(const std::function<bool()> &condition, uint32_t nMilliseconds)
{
    const uint64_t nStart = KSystem::GetMilliseconds();
    while (!condition())
    {
        // The condition is asked once more past the limit, so a change during the last sleep still
        // counts.
        if (KSystem::GetMilliseconds() - nStart >= nMilliseconds)
            return condition();
        KSystem::Sleep(1);
    }
    return true;
}

void JoinWithin(std::thread &thread, const std::atomic<bool> &bDone, uint32_t nMilliseconds, const char *pszWhat)
{
    if (!WaitUntil([&bDone] { return bDone.load(); }, nMilliseconds))
    {
        const testing::TestInfo *pInfo = testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s.%s: %s did not end within %u ms; the test executable ends here\n",
                     pInfo != nullptr ? pInfo->test_suite_name() : "?", pInfo != nullptr ? pInfo->name() : "?", pszWhat,
                     static_cast<unsigned>(nMilliseconds));
        std::fflush(stdout);
        std::fflush(stderr);
        // _Exit runs no destructors, so the still joinable std::thread is not destroyed, and
        // flushes nothing itself, hence the explicit flushes.
        std::_Exit(3);
    }
    thread.join();
}

} // namespace qvxxs_test
