// Waits on a word's change: sleepers stay asleep while the word keeps its
// value (a wake-up without a change only makes them look again) and all
// wake for a change; turning the address waits off is seen by later asks.
#include "base/nsl_win32.h"
#include "base/nsl_word_wait.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Bounded wait for a condition polled every millisecond.
template <class Condition> bool WaitUntil(Condition condition)
{
    const ULONGLONG nDeadline = ::GetTickCount64() + 10000;
    while (!condition() && ::GetTickCount64() < nDeadline)
        ::Sleep(1);
    return condition();
}

} // namespace

TEST(WordWait, SleepersPassOnlyOnceTheWordChanges)
{
    if (!nslCanWaitOnWord())
        GTEST_SKIP() << "the system has no address waits";
    volatile int32_t nWord = 0;
    std::atomic<int> nAsleep{0}, nPassed{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 4; ++i)
        sleepers.emplace_back([&] {
            ++nAsleep;
            while (__atomic_load_n(&nWord, __ATOMIC_ACQUIRE) == 0)
                nslWaitOnWord(&nWord, 0);
            ++nPassed;
        });
    ASSERT_TRUE(WaitUntil([&] { return nAsleep == 4; }));
    // Wake-ups without a change: every sleeper looks and sleeps again.
    for (int i = 0; i < 20; ++i) {
        nslWakeWordWaiter(&nWord);
        nslWakeWordWaiters(&nWord);
        ::Sleep(1);
    }
    EXPECT_EQ(0, nPassed.load());
    // One wake-up each for a changed word.
    __atomic_store_n(&nWord, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < 4; ++i)
        nslWakeWordWaiter(&nWord);
    EXPECT_TRUE(WaitUntil([&] { return nPassed == 4; }));
    // A sleeper that finds the word changed already does not block.
    nslWaitOnWord(&nWord, 0);
    nslWakeWordWaiters(&nWord);
    for (std::thread &sleeper : sleepers)
        sleeper.join();
}

TEST(WordWait, TurningThemOffIsSeenByLaterAsks)
{
    const bool bAvailable = nslCanWaitOnWord();
    EXPECT_EQ(true, nslEnableWordWaits(false));
    EXPECT_FALSE(nslCanWaitOnWord());
    EXPECT_EQ(false, nslEnableWordWaits(true));
    EXPECT_EQ(bAvailable, nslCanWaitOnWord());
}
