// Guard for code that must survive a processor exception.
//
// Trial execution of instructions the processor may not support, and reads
// of memory that may be gone, run inside nslGuardedCall.  The guard is an
// explicit x86 exception-registration frame on the calling thread, so
// handlers registered by code inside the routine still see their own
// exceptions first; an exception that reaches the guard abandons the routine
// and returns its code to the caller.  A guarded routine must not throw a C++
// exception out of itself and must leave no lock held across a fault.
#pragma once

#include "base/nsl_export.h"

typedef void (*NSLGuardedRoutine)(void *argument);

// Runs routine(argument).  Returns 0 when it returned normally, otherwise the
// code of the processor exception that ended it (0xC0000005 for an access
// fault, 0xC000001D for an illegal instruction, ...).
NSL_API uint32_t nslGuardedCall(NSLGuardedRoutine routine, void *argument);

// The processor state at a fault that ended a guarded routine.
struct NSLGuardReport
{
    uint32_t code;
    uint32_t eip, eax, ebx, ecx, edx, esi, edi, ebp, esp;
    uint16_t cs, ds, es, fs, gs, ss;
};

// As nslGuardedCall; on a fault the report (when not null) receives the
// exception code and the registers at the faulting instruction.
NSL_API uint32_t nslGuardedCallEx(NSLGuardedRoutine routine, void *argument, NSLGuardReport *report);

// Tells, through VirtualQuery, whether the whole range is committed memory
// that may be read.  (Wine's ReadProcessMemory reports success even on
// PAGE_NOACCESS pages, so it cannot serve as the test.)  A size of 0 is true.
NSL_API int nslIsReadableMemory(const void *address, size_t size);

// Copies size bytes from source under the guard; returns the number of bytes
// copied before an access fault ended the copy (size when none did).
NSL_API size_t nslGuardedRead(void *destination, const void *source, size_t size);
