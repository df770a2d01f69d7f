// The debug trace (formatting, the 4,095-character limit) and the atomic
// operations on a 32-bit word, alone and under contention.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_interlocked.h"
#include "common/kovara/ksys_trace.h"

#include "base/nsl_debug_output.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace TraceInterlockedTest {

// Adds one entry per hook call, so the test can check the number of calls as well as their text.
// The text is copied into the string.
void CollectTrace(const char *pszText, void *pContext)
{
    static_cast<std::vector<std::string> *>(pContext)->push_back(pszText);
}

// Four calls give three entries, since a null format produces no output at all.
TEST(SystemTrace, FormatsAndCutsAt4095Characters)
{
    std::vector<std::string> calls;
    NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&CollectTrace, &calls);
    // In the last field the sign counts towards the width of 3, so 9 becomes "+09".
    KSystem::Trace("%s %d 0x%08x %+03d\n", "value", -12, 0xBEEFu, 9);
    const std::string strLong(5000, 'x');
    KSystem::Trace("%s", strLong.c_str());
    // Exactly at the limit, nothing may be lost; the 5,000 characters before it are cut to 4,095.
    KSystem::Trace("%s", std::string(4095, 'y').c_str());
    KSystem::Trace(nullptr);
    // Restored before the first fatal assertion, which could leave the function while the hook
    // still pointed at the local vector.
    nslSetDebugOutputHook(pfnPrevious, nullptr);

    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("value -12 0x0000beef +09\n", calls[0]);
    EXPECT_EQ(std::string(4095, 'x'), calls[1]);
    EXPECT_EQ(std::string(4095, 'y'), calls[2]);
}

// Exchange returns the old value, the others the new one. The word runs through 0x0F0F, 0x0F10,
// 0x0F0E, 0x000E, 0x110E and 0x100F.
TEST(SystemInterlocked, ResultsOfEachOperation)
{
    volatile int32_t nWord = 10;
    EXPECT_EQ(10, KSystem::InterlockedExchange(&nWord, 0x0F0F));
    EXPECT_EQ(0x0F0F, nWord);
    EXPECT_EQ(0x0F10, KSystem::InterlockedAdd(&nWord, 1));
    EXPECT_EQ(0x0F0E, KSystem::InterlockedSubtract(&nWord, 2));
    EXPECT_EQ(0x0F0E & 0x00FF, KSystem::InterlockedAnd(&nWord, 0x00FF));
    EXPECT_EQ(0x000E | 0x1100, KSystem::InterlockedOr(&nWord, 0x1100));
    EXPECT_EQ(0x110E ^ 0x0101, KSystem::InterlockedXor(&nWord, 0x0101));
    EXPECT_EQ(0x100F, nWord);
    // The word wraps like any 32-bit integer.
    nWord = 0x7FFFFFFF;
    EXPECT_EQ(int32_t(0x80000000), KSystem::InterlockedAdd(&nWord, 1));
    EXPECT_EQ(0x7FFFFFFF, KSystem::InterlockedSubtract(&nWord, 1));
}

// Each round adds 3 and takes 1 away, so 4 threads of 20,000 rounds must leave 160,000; a lost
// update would shift the total.
TEST(SystemInterlocked, NoUpdateIsLostUnderContention)
{
    volatile int32_t nCount = 0;
    volatile int32_t nBits = 0;
    const int Threads = 4, Rounds = 20000;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&nCount, &nBits, &nFailures, t] {
            // A thread routine: nothing may leave it as an exception.
            try
            {
                for (int i = 0; i < Rounds; ++i)
                {
                    KSystem::InterlockedAdd(&nCount, 3);
                    KSystem::InterlockedSubtract(&nCount, 1);
                    // Each thread flips its own bit an even number of times.
                    KSystem::InterlockedXor(&nBits, 1 << t);
                }
                KSystem::InterlockedOr(&nBits, 0x100 << t);
            }
            catch (...)
            {
                // Counted rather than passed on, because an exception leaving a std::thread
                // routine ends the process.
                ++nFailures;
            }
        });
    // Joining comes first, since volatile alone does not order the plain reads below after the
    // threads' writes.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nFailures.load());
    EXPECT_EQ(Threads * Rounds * 2, nCount);
    // The even number of flips clears the low bits, leaving 0x100, 0x200, 0x400 and 0x800 from the
    // four threads.
    EXPECT_EQ(0xF00, nBits);
}

} // namespace TraceInterlockedTest
