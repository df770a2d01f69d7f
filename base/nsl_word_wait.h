// Blocking until a 32-bit word changes, and waking the threads blocked so,
// without a kernel object.
//
// Under the platform layer setting an event for a blocked thread is a round
// trip through the system's server, which must itself be scheduled first:
// with every processor busy the thread setting it can stall for
// milliseconds.  The system's address waits, where it has them, block and
// wake threads directly.  A user asks nslCanWaitOnWord once for each object
// it sets up and keeps a kernel object for systems without them.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

// True when the system has address waits; the same answer for the whole
// process unless a test turns them off (which only objects set up later
// see).
NSL_API bool nslCanWaitOnWord();
// Blocks while *pWord holds nUnwanted.  It may also return without a change
// (the caller reads the word again); without address waits it returns at
// once.
NSL_API void nslWaitOnWord(volatile int32_t *pWord, int32_t nUnwanted);
// Wakes one thread, or every thread, blocked on the word.
NSL_API void nslWakeWordWaiter(volatile int32_t *pWord);
NSL_API void nslWakeWordWaiters(volatile int32_t *pWord);
// Turns the address waits off (false) or back on where the system has
// them, for objects set up from now on; the previous setting.  For tests of
// the kernel-object paths.
NSL_API bool nslEnableWordWaits(bool bEnable);
