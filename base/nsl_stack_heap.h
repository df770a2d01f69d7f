// Stack heaps: short-lived scratch memory handed out by moving a top pointer
// forward in 16-byte steps, taken back all at once or back to a mark.
//
// A stack heap is a singly linked list of committed chunks, each with a
// 32-byte header followed by its data area; the handle is the first chunk.
// Allocation only ever uses the current chunk and opens a new one when it is
// full.  A stack heap has no lock: it belongs to one user at a time.
#pragma once

#include "base/nsl_export.h"

typedef struct NSLStackHeapChunk *NSLSTACKHEAP;

// Commits the first chunk.  initialSize 0 means 65536, otherwise it is rounded
// up to a multiple of 4096; growSize 0 means 65536.  flags is not used (pass
// 0).  Null when the memory cannot be had.
NSL_API NSLSTACKHEAP nslStackHeapCreate(uint32_t initialSize, uint32_t growSize, uint32_t flags);
// A 16-byte aligned address with at least size bytes after it (size rounded
// up to 16; 0 returns the top and reserves nothing), or null when a new chunk
// cannot be had or the size cannot be represented.
NSL_API void *nslStackHeapAllocate(NSLSTACKHEAP heap, uint32_t size);
// Sets the top back to a mark in the used part of the current chunk; any
// other address is ignored.
NSL_API void nslStackHeapLeave(NSLSTACKHEAP heap, void *mark);
// Releases every chunk after the first and empties the first.
NSL_API void nslStackHeapFree(NSLSTACKHEAP heap);
// Releases every chunk; non-zero when the system accepted the first chunk's
// release.  Null does nothing and returns 0.
NSL_API int nslStackHeapDestroy(NSLSTACKHEAP heap);
