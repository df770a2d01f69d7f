// A test fixture that routes the raw allocator (nsl_stub_malloc, relloc,
// free) through counters, so that tests can check the sizes that containers
// ask for, that every block is freed, and what happens when memory runs out.
//
// Every reallocation moves the block and fills the old one with 0xCD before
// freeing it, so code that keeps reading a buffer it has just grown fails
// every time rather than only when the system allocator happens to move it.
//
// The counters and the block table are taken under one lock: code under test
// may allocate and free on several threads at once (a procedure run on
// another thread while the caller waits), and an unguarded count can lose
// an update and report a block live that was freed.
#pragma once

#include "base/nsl_heap.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <gtest/gtest.h>

class CountingAllocatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s_pfnMalloc = nsl_stub_malloc;
        s_pfnRelloc = nsl_stub_relloc;
        s_pfnFree = nsl_stub_free;
        s_nLive = 0;
        s_nCalls = 0;
        s_nLastSize = 0;
        s_bFail = false;
        nsl_stub_malloc = &Malloc;
        nsl_stub_relloc = &Relloc;
        nsl_stub_free = &Free;
    }

    void TearDown() override
    {
        nsl_stub_malloc = s_pfnMalloc;
        nsl_stub_relloc = s_pfnRelloc;
        nsl_stub_free = s_pfnFree;
        EXPECT_EQ(0, s_nLive) << "raw blocks left allocated";
    }

    // The blocks made here and their sizes; blocks of the system allocator
    // (made before the fixture) go to it unchanged.
    static std::map<void *, size_t> &Blocks()
    {
        static std::map<void *, size_t> s_blocks;
        return s_blocks;
    }

    static std::mutex &Lock()
    {
        static std::mutex s_lock;
        return s_lock;
    }

    static void *Malloc(size_t nSize)
    {
        std::lock_guard<std::mutex> guard(Lock());
        return MallocLocked(nSize);
    }

    static void *MallocLocked(size_t nSize)
    {
        ++s_nCalls;
        s_nLastSize = nSize;
        if (s_bFail)
            return nullptr;
        void *p = s_pfnMalloc(nSize != 0 ? nSize : 1);
        if (p == nullptr)
            return nullptr;
        Blocks()[p] = nSize;
        ++s_nLive;
        return p;
    }

    static void *Relloc(void *pBlock, size_t nSize)
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (pBlock == nullptr)
            return MallocLocked(nSize);
        auto it = Blocks().find(pBlock);
        if (it == Blocks().end())
            return s_pfnRelloc(pBlock, nSize);
        ++s_nCalls;
        s_nLastSize = nSize;
        if (s_bFail)
            return nullptr;
        void *p = s_pfnMalloc(nSize != 0 ? nSize : 1);
        if (p == nullptr)
            return nullptr;
        size_t nOld = it->second;
        std::memcpy(p, pBlock, nOld < nSize ? nOld : nSize);
        std::memset(pBlock, 0xCD, nOld);
        Blocks().erase(it);
        s_pfnFree(pBlock);
        Blocks()[p] = nSize;
        return p;
    }

    static void Free(void *pBlock)
    {
        if (pBlock == nullptr)
            return;
        std::lock_guard<std::mutex> guard(Lock());
        auto it = Blocks().find(pBlock);
        if (it == Blocks().end())
        {
            s_pfnFree(pBlock);
            return;
        }
        --s_nLive;
        std::memset(pBlock, 0xCD, it->second);
        Blocks().erase(it);
        s_pfnFree(pBlock);
    }

    static inline void *(*s_pfnMalloc)(size_t) = nullptr;
    static inline void *(*s_pfnRelloc)(void *, size_t) = nullptr;
    static inline void (*s_pfnFree)(void *) = nullptr;
    // Blocks allocated and not yet freed.
    static inline int s_nLive = 0;
    // Allocate and reallocate calls, failed ones included.
    static inline int s_nCalls = 0;
    // Byte count of the last allocate or reallocate call.
    static inline size_t s_nLastSize = 0;
    // Makes every allocate and reallocate call fail.
    static inline bool s_bFail = false;
};

// While it lives, records the largest block that the raw allocator is asked
// for (allocations and reallocations), passing every call on unchanged.
// For code that must not allocate more than its input warrants.
class LargestBlockWatch
{
public:
    LargestBlockWatch()
    {
        s_pfnMalloc = nsl_stub_malloc;
        s_pfnRelloc = nsl_stub_relloc;
        s_nLargest = 0;
        nsl_stub_malloc = &Malloc;
        nsl_stub_relloc = &Relloc;
    }
    ~LargestBlockWatch()
    {
        nsl_stub_malloc = s_pfnMalloc;
        nsl_stub_relloc = s_pfnRelloc;
    }
    LargestBlockWatch(const LargestBlockWatch &) = delete;
    LargestBlockWatch &operator=(const LargestBlockWatch &) = delete;

    size_t Largest() const { return s_nLargest.load(); }

private:
    static void Note(size_t nSize)
    {
        size_t nOld = s_nLargest.load();
        while (nSize > nOld && !s_nLargest.compare_exchange_weak(nOld, nSize)) {
        }
    }
    static void *Malloc(size_t nSize)
    {
        Note(nSize);
        return s_pfnMalloc(nSize);
    }
    static void *Relloc(void *pBlock, size_t nSize)
    {
        Note(nSize);
        return s_pfnRelloc(pBlock, nSize);
    }

    static inline void *(*s_pfnMalloc)(size_t) = nullptr;
    static inline void *(*s_pfnRelloc)(void *, size_t) = nullptr;
    static inline std::atomic<size_t> s_nLargest{0};
};
