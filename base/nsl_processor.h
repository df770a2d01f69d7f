// Processor detection, per-thread floating-point set-up, and the engine's
// bulk fill and move routines.
//
// The enabled processor flag word says which instruction sets the engine's
// kernels may use; kernels read it on every call.
#pragma once

#include "base/nsl_export.h"

enum : uint32_t
{
    NSL_PROCESSOR_MMX = 0x02,
    NSL_PROCESSOR_SSE = 0x08,
    NSL_PROCESSOR_SSE2 = 0x10,
    NSL_PROCESSOR_SSE3 = 0x20,
};

// A non-zero word becomes the enabled flag word unchanged; 0 detects the
// processor's features afresh.
NSL_API void nglSetProcessorType(uint32_t flags);
// Clears the given bits of the enabled flag word.
NSL_API void nglClearProcessorType(uint32_t flags);
// The enabled flag word, as kernels read it on every call.
NSL_API uint32_t nglGetProcessorType();
// Prepares the calling thread's x87 and SSE state: all exceptions masked,
// rounding to nearest (ties to even).
NSL_API void nglInitializeFpuState();

// Stores the byte value into count bytes from destination.
NSL_API void nslFillMemory(void *destination, int value, uint32_t count);
// Copies count bytes from source to destination; the ranges may overlap.
NSL_API void nslMoveMemory(void *destination, const void *source, uint32_t count);
