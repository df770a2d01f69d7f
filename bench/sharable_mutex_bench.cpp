// The sharable mutex against a critical section, in one run: a nested hold
// and release by the thread that already owns the mutex, over an enter and
// leave of a Win32 critical section the thread does not hold yet; the outermost
// hold and release, and the engine-wide forms, printed beside.
#include "bench/bench_timing.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstdio>

namespace {

constexpr int kPairs = 200000;
constexpr int kRounds = 5;

} // namespace

int main()
{
    KSystem::KSharableMutex mutex;
    CRITICAL_SECTION section;
    ::InitializeCriticalSection(&section);
    if (mutex.Create() != 0)
    {
        std::printf("cannot create the mutex\n");
        return 1;
    }
    int failed = 0;
    // A hold and release pair, kPairs times, in seconds a pair.
    auto pairs = [&] {
        return BestOf(kRounds,
                      [&] {
                          for (int i = 0; i < kPairs; ++i)
                          {
                              failed |= mutex.Wait(-1);
                              failed |= mutex.Release();
                          }
                      }) /
               kPairs;
    };
    const double outer = pairs();
    failed |= mutex.Wait(-1);
    const double nested = pairs();
    const int nCount = mutex.GetLockCount();
    failed |= mutex.Release();
    const double critical = BestOf(kRounds,
                                   [&] {
                                       for (int i = 0; i < kPairs; ++i)
                                       {
                                           ::EnterCriticalSection(&section);
                                           ::LeaveCriticalSection(&section);
                                       }
                                   }) /
                            kPairs;
    ::DeleteCriticalSection(&section);
    if (failed != 0 || nCount != 1 || mutex.GetLockCount() != 0)
    {
        std::printf("a hold or release failed\n");
        return 1;
    }
    std::printf("sharable mutex: outermost hold and release %.3f us, nested %.3f us; critical section enter "
                "and leave %.3f us\n",
                outer * 1e6, nested * 1e6, critical * 1e6);
    std::printf("sharable-mutex-nested/critical-section: %.3f\n", critical > 0 ? nested / critical : 0.0);
    return 0;
}
