// Page heap against the C runtime's allocator on the work the raw
// allocator sees: wide strings that grow by appending and are copied and
// freed, and arrays that grow, are copied and are emptied.  The same
// deterministic sequence runs with the stubs on the C runtime and with the
// page heap installed behind them, each a few times; the best times are
// compared.
#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_heap_memory.h"

#include <cstdio>
#include <vector>

namespace {

// Slot numbers are stored in 16 bits, so this may not exceed 65,536.
constexpr int kSlots = 2048;
constexpr int kOperations = 300000;
constexpr int kRounds = 5;

// One recorded operation on a slot: kind 0 appends count elements, 1 copies from slot other, 2
// empties the slot. Kinds 1 and 2 ignore count.
struct Step
{
    uint16_t slot;
    uint16_t other;
    uint8_t kind;
    uint16_t count;
};

std::vector<Step> MakeWorkload()
{
    // The shifts and XORs would turn a zero state into zero forever, so the seed must be nonzero.
    // Being fixed, it gives the same steps on every run.
    uint32_t state = 0x2545F491u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<Step> steps;
    steps.reserve(kOperations);
    for (int i = 0; i < kOperations; ++i)
    {
        Step step;
        step.slot = static_cast<uint16_t>(next() % kSlots);
        step.other = static_cast<uint16_t>(next() % kSlots);
        const uint32_t kind = next() % 100;
        // Mostly growth, some copies, some releases.
        step.kind = kind < 70 ? 0 : kind < 85 ? 1 : 2;
        // The first draw picks the size class: 95 in 100 steps get 1 to 24 elements, the rest 200
        // to 2199. The upper bound must stay within RunStrings' 2256-character text.
        step.count = static_cast<uint16_t>(next() % 100 < 95 ? 1 + next() % 24 : 200 + next() % 2000);
        steps.push_back(step);
    }
    return steps;
}

// Returns the fastest round in seconds. Each round starts from empty slots, so no round inherits
// another's contents.
double RunStrings(const std::vector<Step> &steps)
{
    double best = 0;
    wchar_t text[2256];
    for (int i = 0; i < 2256; ++i)
        text[i] = static_cast<wchar_t>(L'a' + i % 26);
    for (int round = 0; round < kRounds; ++round)
    {
        LARGE_INTEGER start, stop;
        ::QueryPerformanceCounter(&start);
        {
            // The inner block destroys the strings before the clock stops, so their release is
            // timed too. It also means none outlives the round, and none crosses from one
            // allocator to the other.
            std::vector<KSystem::KString> strings(kSlots);
            for (const Step &step : steps)
            {
                // Slot and other are drawn independently and can be equal, so the copy below may
                // assign a string to itself.
                KSystem::KString &str = strings[step.slot];
                if (step.kind == 0)
                    str.AppendText(text, step.count);
                else if (step.kind == 1)
                    str = strings[step.other];
                else
                    str.FreeString();
            }
        }
        ::QueryPerformanceCounter(&stop);
        const double elapsed = Seconds(start, stop);
        // The first round always sets best, because its starting value of 0 could not be beaten.
        if (round == 0 || elapsed < best)
            best = elapsed;
    }
    return best;
}

double RunArrays(const std::vector<Step> &steps)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        LARGE_INTEGER start, stop;
        ::QueryPerformanceCounter(&start);
        {
            std::vector<KSystem::KArray<uint32_t>> arrays(kSlots);
            for (const Step &step : steps)
            {
                KSystem::KArray<uint32_t> &array = arrays[step.slot];
                if (step.kind == 0)
                {
                    // Elements are added singly, so a step of 2199 makes 2199 Add calls and growth
                    // follows the array's own policy.
                    for (uint32_t k = 0; k < step.count; ++k)
                        array.Add(k);
                }
                else if (step.kind == 1)
                    array = arrays[step.other];
                else
                    array.RemoveAll();
            }
        }
        ::QueryPerformanceCounter(&stop);
        const double elapsed = Seconds(start, stop);
        if (round == 0 || elapsed < best)
            best = elapsed;
    }
    return best;
}

} // namespace

int main()
{
    const std::vector<Step> steps = MakeWorkload();
    // The reference runs need the C runtime behind the stubs; with the page heap already present,
    // both sides would measure the same allocator.
    if (KSystem::GetHeapMemory() != nullptr)
    {
        std::fprintf(stderr, "page_heap_bench: the page heap is installed before the reference run\n");
        return 1;
    }
    const double crtStrings = RunStrings(steps);
    const double crtArrays = RunArrays(steps);

    // Success is judged by GetHeapMemory afterwards. Installation must follow both reference runs.
    KSystem::InstallHeapMemory();
    if (KSystem::GetHeapMemory() == nullptr)
    {
        std::fprintf(stderr, "page_heap_bench: the page heap could not be installed\n");
        return 1;
    }
    const double heapStrings = RunStrings(steps);
    const double heapArrays = RunArrays(steps);
    // Read before removal, and after both runs, so the peak covers strings and arrays together.
    const uint32_t peak = KSystem::GetHeapMemory()->GetPeakBytes();
    KSystem::RemoveHeapMemory();

    std::printf("workload: %d operations over %d slots, best of %d rounds\n", kOperations, kSlots, kRounds);
    std::printf("strings: page heap %.6f s, C runtime %.6f s\n", heapStrings, crtStrings);
    std::printf("arrays: page heap %.6f s, C runtime %.6f s\n", heapArrays, crtArrays);
    std::printf("page heap peak: %u bytes\n", static_cast<unsigned>(peak));
    // Here lower is better: 0.8 s against 1.0 s prints 0.800, meaning the page heap was faster. A
    // zero reference time prints 0 instead of dividing.
    std::printf("strings page heap/C runtime time ratio: %.3f\n", crtStrings > 0 ? heapStrings / crtStrings : 0.0);
    std::printf("arrays page heap/C runtime time ratio: %.3f\n", crtArrays > 0 ? heapArrays / crtArrays : 0.0);
    return 0;
}
