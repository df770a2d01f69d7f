// Engine heaps.
//
// A heap is a list of large chunks taken from virtual memory (or from a
// parent heap).  Inside a chunk, blocks with an 8-byte header are cut from the
// end of the chunk's head block and merged back by a first-fit free list.  A
// heap handle is the address of the heap's first chunk; a null handle stands
// for the global heap, which is created on first use and destroyed when the
// library closes.  When memory runs out, an installed hook decides, or a
// message box asks the user whether to retry, or (fail-silently flag) the call
// returns null.
#pragma once

#include "base/nsl_export.h"

typedef struct NSLHeapChunk *NSLHEAP;

enum : uint32_t
{
    // Memory handed out by allocate, and by reallocate beyond the old length,
    // is filled with zeros.
    NSL_HEAP_ZERO_FILL = 1,
    // The heap has no lock; as a call flag, the call takes no lock.
    NSL_HEAP_NO_LOCK = 2,
    // Without a hook, a refused request returns null instead of asking.
    NSL_HEAP_FAIL_SILENTLY = 4,
};

// Consulted when memory cannot be had: receives the number of hook calls
// already made for the current request (0 the first time).  0 or 6 retries,
// anything else ends the request with null.
typedef int (*NSLHeapNoMemoryHook)(int callsSoFar);

// Creates a heap.  initialSize 0 means 65536, otherwise it is rounded up to a
// multiple of 4096; growSize 0 means 65536.  A non-null parent supplies every
// chunk of the new heap.  Returns null when the memory cannot be had.
NSL_API NSLHEAP nslHeapCreate(uint32_t initialSize, uint32_t growSize, uint32_t flags,
                              NSLHEAP parent);
// Drops one reference; at zero, releases every chunk.  Null does nothing.
NSL_API void nslHeapDestroy(NSLHEAP heap);

// A block of at least size bytes, or null.  A null heap is the global heap,
// created here when missing.
NSL_API void *nslHeapAllocate(NSLHEAP heap, uint32_t size, uint32_t flags);
// Releases a block; null and addresses that are not live blocks are ignored.
NSL_API void nslHeapFree(NSLHEAP heap, void *block, uint32_t flags);
// The deallocation routine of storage that belongs to no heap (an object
// built in place in its owner's memory): a deleting destructor calls it in
// place of nslHeapFree, and it frees nothing.
NSL_API void nslNoDelete(void *block, uint32_t size);
// Resizes a block, keeping its content up to the smaller length; returns the
// same or a new address, or null (the old block then stays as it was).  A null
// address allocates.
NSL_API void *nslHeapReallocate(NSLHEAP heap, void *block, uint32_t size, uint32_t flags);
// The data length of a live block (a multiple of 8), or -1.
NSL_API int32_t nslHeapGetLength(NSLHEAP heap, const void *block);

// Enter and leave the heap's lock so that several calls act as one.
NSL_API void nslHeapLock(NSLHEAP heap);
NSL_API void nslHeapUnlock(NSLHEAP heap);

// The flag word ORed into every allocate, free and reallocate call and into
// the fail-silently test of heap creation (initially 0).
NSL_API uint32_t nslHeapGetGlobalFlag();
NSL_API void nslHeapSetGlobalFlag(uint32_t flags);

// Writes the heap's live blocks to the debugger output: a heading, then at
// most maxLines block lines.  Nothing at all when no block is live.
NSL_API void nslHeapDump(NSLHEAP heap, int maxLines);
// 0 when the heap's chunk list is sound, 1 when it is broken.
NSL_API int nslVerifyHeapChain(NSLHEAP heap);

// The global heap, created with all parameters 0 when missing.
NSL_API NSLHEAP nslGetGlobalHeap();
// Dumps the global heap (at most 100 lines), destroys it and forgets it.
NSL_API void nslFreeGlobalHeap();
// Installs the no-memory hook (null removes it).
NSL_API void nslHeapHookNoMemory(NSLHeapNoMemoryHook hook);
// Makes the given heap (or null) the global heap; returns the previous one.
NSL_API NSLHEAP nslHeapReplaceGlobalHeap(NSLHEAP heap);

// Raw allocator routines for memory outside the engine heaps.  They start as
// the C runtime's malloc, realloc and free; the system library's page heap
// puts its own routines here while it exists.
NSL_EXTERN_C NSL_EXPORT void *(*nsl_stub_malloc)(size_t size);
NSL_EXTERN_C NSL_EXPORT void *(*nsl_stub_relloc)(void *block, size_t size);
NSL_EXTERN_C NSL_EXPORT void (*nsl_stub_free)(void *block);
