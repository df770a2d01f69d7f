// Stock threads and parallel procedures against their plain references,
// measured in the same run: short jobs handed to the stock pool one after
// the other against one _beginthreadex thread started and joined per job,
// and a row-parallel workload through KParallelProcedure against the same
// rows done on one thread.  Best of a few rounds each.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <process.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kJobs = 400;
constexpr int kRounds = 3;
constexpr int kWidth = 1024;
constexpr int kHeight = 768;

template <class Work> double BestOf(Work work)
{
    // Larger than any real round, so the first round replaces it.
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round)
    {
        LARGE_INTEGER start, stop;
        ::QueryPerformanceCounter(&start);
        work();
        ::QueryPerformanceCounter(&stop);
        const double seconds = Seconds(start, stop);
        if (seconds < best)
            best = seconds;
    }
    return best;
}

// A short job: a little arithmetic, then the hand-back.
struct JobState
{
    KSystem::KSignalEvent done;
    // Volatile makes the compiler carry out the load and the store of each job, so the arithmetic
    // between them cannot be dropped as unused. It gives no locking; main has one job at a time in
    // progress on the state.
    volatile uint32_t sum = 0;
};

void ShortWork(JobState *state)
{
    uint32_t x = state->sum;
    // Works on a local copy, so the volatile field is touched just twice a job. Each job goes on
    // from the value the previous one left.
    for (int i = 0; i < 200; ++i)
        x = x * 1664525u + 1013904223u;
    state->sum = x;
}

void PoolJob(void *argument)
{
    JobState *state = static_cast<JobState *>(argument);
    ShortWork(state);
    // Must stay last: main starts the next job on the same state as soon as Wait returns, and that
    // job reads sum.
    state->done.SetSignal();
}

// Sets no signal, because main waits for the end of the thread itself.
unsigned __stdcall ThreadJob(void *argument)
{
    ShortWork(static_cast<JobState *>(argument));
    return 0;
}

// Rows of a synthetic image, each smoothed horizontally by a 9-tap filter.
class RowFilter : public KSystem::KParallelProcedure
{
public:
    // Keeps references, so both vectors must outlive the filter, and the target must already have
    // its full size.
    RowFilter(const std::vector<float> &source, std::vector<float> &target) : m_source(source), m_target(target) {}

    // Hands out the next row by writing its number into the caller's context. The counter is a
    // plain int, so calls must not overlap; DoWork may run on several threads because each row
    // writes its own part of the target and the source is only read.
    bool NextWork(void *context) override
    {
        if (m_nextRow >= kHeight)
            return false;
        *static_cast<int *>(context) = m_nextRow++;
        return true;
    }
    void DoWork(void *context) override { FilterRow(*static_cast<int *>(context)); }

    void FilterRow(int row)
    {
        const float *in = &m_source[static_cast<size_t>(row) * kWidth];
        float *out = &m_target[static_cast<size_t>(row) * kWidth];
        for (int x = 0; x < kWidth; ++x)
        {
            float sum = 0.0f;
            for (int k = -4; k <= 4; ++k)
            {
                int xx = x + k;
                // Columns outside the row take the edge pixel: at x = 0 the taps -4 to 0 all read
                // column 0.
                xx = xx < 0 ? 0 : xx >= kWidth ? kWidth - 1 : xx;
                // The weights are 1 2 3 4 5 4 3 2 1. They add up to 25, which the factor below
                // divides out.
                sum += in[xx] * (5 - (k < 0 ? -k : k));
            }
            out[x] = std::sqrt(sum * (1.0f / 25.0f));
        }
    }

    // Needed before each Execute. After a full pass the counter stands at kHeight, and NextWork
    // would refuse at once, leaving nothing to measure.
    void Reset() { m_nextRow = 0; }

private:
    const std::vector<float> &m_source;
    std::vector<float> &m_target;
    int m_nextRow = 0;
};

} // namespace

int main()
{
    KSystem::Initialize();
    const int processors = static_cast<int>(KSystem::GetLogicalProcessorCount());

    JobState state;
    state.done.Create(false);
    // One job first, so that the pool has its thread before timing.
    state.done.ResetSignal();
    KSystem::KThread::BeginStockThread(&PoolJob, &state);
    state.done.Wait(-1);
    const double pool = BestOf([&] {
        for (int i = 0; i < kJobs; ++i)
        {
            // Cleared before the job starts, so that Wait answers to this job and not to an
            // earlier signal. Clearing after the start could wipe out the signal of a job that had
            // already finished.
            state.done.ResetSignal();
            if (KSystem::KThread::BeginStockThread(&PoolJob, &state) == nullptr)
            {
                std::fprintf(stderr, "thread_pool_bench: no stock thread\n");
                return;
            }
            state.done.Wait(-1);
        }
    });
    const double perJob = BestOf([&] {
        for (int i = 0; i < kJobs; ++i)
        {
            // The handle belongs to the caller and is closed after the join. Creation, run, join
            // and close all count in the time per job.
            const uintptr_t thread = ::_beginthreadex(nullptr, 0, &ThreadJob, &state, 0, nullptr);
            if (thread == 0)
            {
                std::fprintf(stderr, "thread_pool_bench: _beginthreadex failed\n");
                return;
            }
            ::WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
            ::CloseHandle(reinterpret_cast<HANDLE>(thread));
        }
    });

    std::vector<float> source(static_cast<size_t>(kWidth) * kHeight), target(source.size());
    uint32_t seed = 0x12345678u;
    for (float &value : source)
    {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so the values lie in [0, 1). None is negative,
        // which the square root in FilterRow needs.
        value = static_cast<float>(seed >> 8) * (1.0f / 16777216.0f);
    }
    RowFilter filter(source, target);
    // Calls FilterRow directly, so the reference carries no cost of handing out rows.
    const double single = BestOf([&] {
        for (int row = 0; row < kHeight; ++row)
            filter.FilterRow(row);
    });
    int rows[KSystem::KParallelProcedure::MaxParts];
    void *contexts[KSystem::KParallelProcedure::MaxParts];
    // Each part gets its own int for its row number; with a shared one, a part could overwrite the
    // row another is about to filter.
    for (int i = 0; i < KSystem::KParallelProcedure::MaxParts; ++i)
        contexts[i] = &rows[i];
    const unsigned parts = processors < 1 ? 1u : static_cast<unsigned>(processors);
    const double parallel = BestOf([&] {
        filter.Reset();
        filter.Execute(contexts, parts);
    });

    std::printf("logical processors: %d\n", processors);
    std::printf("jobs: %d short jobs, best of %d rounds\n", kJobs, kRounds);
    std::printf("stock pool %.6f s, one _beginthreadex thread per job %.6f s\n", pool, perJob);
    // Below 1 the pool is faster: 0.002 s against 0.020 s prints 0.100.
    std::printf("stock pool/thread per job time ratio: %.3f\n", perJob > 0 ? pool / perJob : 0.0);
    std::printf("rows: %d x %d, 9-tap filter, %u parts\n", kWidth, kHeight, parts);
    std::printf("KParallelProcedure %.6f s, one thread %.6f s\n", parallel, single);
    // An ideal split over 4 processors would print 0.250; a value above 1 means that the hand-out
    // costs more than the extra threads gain.
    std::printf("KParallelProcedure/one thread time ratio: %.3f\n", single > 0 ? parallel / single : 0.0);
    KSystem::Finalize();
    return 0;
}
