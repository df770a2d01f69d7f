// Engine heap against the C runtime's allocator on a mixed small-block
// workload: the same deterministic sequence of allocations and releases runs
// through nslHeapAllocate/nslHeapFree and through malloc/free, each a few
// times; the best time of each is compared.
#include "base/nsl_heap.h"

#include "base/nsl_win32.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Workload draws the whole sequence of slots and sizes once from a fixed seed, and Run replays it
// against whichever allocate and release pair it is given. Each operation empties its slot and
// fills it again, so blocks of mixed ages and sizes are live together. main runs the engine heap
// first, destroys it, then runs malloc, and turns both tick counts into seconds at the end.
constexpr int kSlots = 4096;
constexpr int kOperations = 400000;
constexpr int kRounds = 5;

// Mostly small objects, some buffers, a few larger ones.
struct Workload
{
    // Parallel arrays indexed by operation: operation i replaces the block in slot[i] with one of
    // size[i] bytes.
    std::vector<uint16_t> slot;
    std::vector<uint32_t> size;

    Workload()
    {
        // The shift-and-XOR generator needs a nonzero start, as zero would yield zero for ever.
        uint32_t state = 0x9E3779B9u;
        auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        slot.reserve(kOperations);
        size.reserve(kOperations);
        for (int i = 0; i < kOperations; ++i) {
            slot.push_back(static_cast<uint16_t>(next() % kSlots));
            const uint32_t kind = next() % 100;
            uint32_t bytes;
            // Seventy in a hundred blocks take 8 to 64 bytes, twenty-five take 65 to 512 and five
            // take 513 to 4096. A kind of 80 with a next draw of 450 gives 65 + 450 % 448 = 67.
            if (kind < 70)
                bytes = 8 + next() % 57;
            else if (kind < 95)
                bytes = 65 + next() % 448;
            else
                bytes = 513 + next() % 3584;
            size.push_back(bytes);
        }
    }
};

template <typename Allocate, typename Release>
double Run(const Workload &work, Allocate allocate, Release release)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Built before the clock starts, with every slot null, so the table's own allocation is
        // not timed.
        std::vector<unsigned char *> live(kSlots, nullptr);
        LARGE_INTEGER start, stop;
        ::QueryPerformanceCounter(&start);
        for (int i = 0; i < kOperations; ++i) {
            unsigned char *&p = live[work.slot[i]];
            if (p != nullptr)
                release(p);
            // A failed allocation leaves null in the slot, which later steps skip.
            p = static_cast<unsigned char *>(allocate(work.size[i]));
            // Touch the block as a caller would.
            if (p != nullptr)
                p[0] = static_cast<unsigned char>(i);
        }
        // Releasing the survivors is part of the timed work, and lets the next round start with no
        // live blocks.
        for (unsigned char *p : live)
            if (p != nullptr)
                release(p);
        ::QueryPerformanceCounter(&stop);
        const double elapsed = static_cast<double>(stop.QuadPart - start.QuadPart);
        if (round == 0 || elapsed < best)
            best = elapsed;
    }
    return best;
}

} // namespace

int main()
{
    const Workload work;

    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    if (heap == nullptr) {
        std::fprintf(stderr, "heap_bench: nslHeapCreate failed\n");
        return 1;
    }
    const double heapTime = Run(
        work, [heap](uint32_t size) { return nslHeapAllocate(heap, size, 0); },
        [heap](void *p) { nslHeapFree(heap, p, 0); });
    nslHeapDestroy(heap);

    const double mallocTime = Run(
        work, [](uint32_t size) { return std::malloc(size); }, [](void *p) { std::free(p); });

    std::printf("workload: %d operations over %d slots, best of %d rounds\n", kOperations, kSlots,
                kRounds);
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticksPerSecond = static_cast<double>(frequency.QuadPart);
    std::printf("nslHeap: %.6f s\n", heapTime / ticksPerSecond);
    std::printf("malloc: %.6f s\n", mallocTime / ticksPerSecond);
    std::printf("nslHeap/malloc time ratio: %.3f\n", mallocTime > 0 ? heapTime / mallocTime : 0.0);
    return 0;
}
