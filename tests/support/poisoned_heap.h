// A poisoning allocator for the engine's raw allocator routines
// (nsl_stub_malloc, relloc, free), installed for the life of a scope.
//
// A freed block is filled with 0xFF bytes (a float NaN) and held back from
// reuse in a quarantine of recent blocks; its poison is checked when it
// leaves the quarantine and when the scope ends, so a read of freed memory
// yields NaNs and a write to it is counted.  Every resize moves the block.
// Blocks made outside the scope pass through to the C library (they are
// told apart by a list of the scope's blocks), and the scope's blocks are
// plain C-library blocks, so a block that outlives the scope frees safely.
#pragma once

#include "base/nsl_heap.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace nolvix_test {

class PoisonedHeap
{
public:
    PoisonedHeap() : m_malloc(nsl_stub_malloc), m_relloc(nsl_stub_relloc), m_free(nsl_stub_free)
    {
        {
            std::lock_guard<std::mutex> hold(Lock());
            State().damaged = 0;
        }
        nsl_stub_malloc = &Allocate;
        nsl_stub_relloc = &Reallocate;
        nsl_stub_free = &Release;
    }
    ~PoisonedHeap()
    {
        nsl_stub_malloc = m_malloc;
        nsl_stub_relloc = m_relloc;
        nsl_stub_free = m_free;
        Drain();
    }
    PoisonedHeap(const PoisonedHeap &) = delete;
    PoisonedHeap &operator=(const PoisonedHeap &) = delete;

    // Freed blocks found written to so far (the whole quarantine is checked).
    static unsigned Damaged()
    {
        std::lock_guard<std::mutex> hold(Lock());
        for (const Block &block : State().quarantine)
            if (!Intact(block))
                ++State().damaged;
        for (Block &block : State().quarantine)
            std::memset(block.p, kPoison, block.size); // counted once
        return State().damaged;
    }

private:
    static const unsigned char kPoison = 0xFF;
    static const size_t kQuarantine = 4096;
    struct Block
    {
        unsigned char *p;
        size_t size;
    };
    struct Heap
    {
        std::unordered_map<void *, size_t> live;
        std::deque<Block> quarantine;
        unsigned damaged = 0;
    };
    static std::mutex &Lock()
    {
        static std::mutex *s_pLock = new std::mutex;
        return *s_pLock;
    }
    static Heap &State()
    {
        static Heap *s_pHeap = new Heap;
        return *s_pHeap;
    }
    static bool Intact(const Block &block)
    {
        for (size_t i = 0; i < block.size; ++i)
            if (block.p[i] != kPoison)
                return false;
        return true;
    }
    static void *Allocate(size_t size)
    {
        void *p = std::malloc(size != 0 ? size : 1);
        if (p == nullptr)
            return nullptr;
        std::lock_guard<std::mutex> hold(Lock());
        State().live[p] = size;
        return p;
    }
    static void Release(void *p)
    {
        if (p == nullptr)
            return;
        std::lock_guard<std::mutex> hold(Lock());
        Heap &heap = State();
        const auto found = heap.live.find(p);
        if (found == heap.live.end()) {
            std::free(p);
            return;
        }
        Block block = {static_cast<unsigned char *>(p), found->second};
        heap.live.erase(found);
        std::memset(block.p, kPoison, block.size);
        heap.quarantine.push_back(block);
        if (heap.quarantine.size() > kQuarantine) {
            const Block old = heap.quarantine.front();
            heap.quarantine.pop_front();
            if (!Intact(old))
                ++heap.damaged;
            std::free(old.p);
        }
    }
    static void *Reallocate(void *p, size_t size)
    {
        if (p == nullptr)
            return Allocate(size);
        size_t nOld = 0;
        {
            std::lock_guard<std::mutex> hold(Lock());
            const auto found = State().live.find(p);
            if (found == State().live.end())
                return std::realloc(p, size);
            nOld = found->second;
        }
        void *pNew = Allocate(size);
        if (pNew == nullptr)
            return nullptr;
        std::memcpy(pNew, p, nOld < size ? nOld : size);
        Release(p);
        return pNew;
    }
    static void Drain()
    {
        std::lock_guard<std::mutex> hold(Lock());
        Heap &heap = State();
        for (const Block &block : heap.quarantine) {
            if (!Intact(block))
                ++heap.damaged;
            std::free(block.p);
        }
        heap.quarantine.clear();
    }

    void *(*m_malloc)(size_t);
    void *(*m_relloc)(void *, size_t);
    void (*m_free)(void *);
};

} // namespace nolvix_test
