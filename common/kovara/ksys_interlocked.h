// Atomic operations on a 32-bit word.
//
// Exchange returns the value the word held before; Add and Subtract return
// the value they produced; And, Or and Xor apply the operation atomically and
// return the word as it stands right after it.  Every operation is a full
// barrier.
#pragma once

#include "base/nsl_export.h"

// <windows.h> maps some of these names to compiler intrinsics with macros;
// the engine's own functions keep their names in every translation unit that
// includes this header after it.
#undef InterlockedExchange
#undef InterlockedAdd
#undef InterlockedSubtract
#undef InterlockedAnd
#undef InterlockedOr
#undef InterlockedXor

namespace KSystem {

NSL_EXPORT int32_t InterlockedExchange(volatile int32_t *pnWord, int32_t nValue);
NSL_EXPORT int32_t InterlockedAdd(volatile int32_t *pnWord, int32_t nValue);
NSL_EXPORT int32_t InterlockedSubtract(volatile int32_t *pnWord, int32_t nValue);
NSL_EXPORT int32_t InterlockedAnd(volatile int32_t *pnWord, int32_t nValue);
NSL_EXPORT int32_t InterlockedOr(volatile int32_t *pnWord, int32_t nValue);
NSL_EXPORT int32_t InterlockedXor(volatile int32_t *pnWord, int32_t nValue);

} // namespace KSystem
