// The engine's top-level exception report.
//
// nslTopLevelExceptionFilter is the process's unhandled-exception filter,
// installed by every thread's first registration with the library.  It lets
// the debugger's single-step trap pass, asks about breakpoints, retries a
// faulting instruction a few times, and then reports the fault: a message
// box, and on request a log file with the registers and hex dumps of the
// code, the stack and the memory the registers point to.  The boxes and the
// save dialog go through the prompt seam (nsl_prompt.h).
//
// Retries are counted per thread: each thread's repeated fault reaches the
// report even while other threads fault meanwhile.
#pragma once

#include "base/nsl_export.h"

struct _EXCEPTION_POINTERS;
class NSLFileObject;

// The filter, with the system's unhandled-exception filter contract: -1
// continues execution (the faulting instruction runs again with the context
// as the filter left it), 0 continues the search (the system's default
// handling follows).  It may end the process (exit code -1) when the user
// chooses so.  Exported under its plain name.
NSL_EXTERN_C long __stdcall nslTopLevelExceptionFilter(_EXCEPTION_POINTERS *pExceptionInfo);

// Writes hex dump lines of the memory from pAddress + nFirstOffset up to
// pAddress + nEndOffset, 16 bytes a line (offsets are signed): the label
// right-aligned in nine characters on the line at offset 0, the line's
// address on every other line, the bytes in hexadecimal, then the same
// bytes as characters (those below 0x20 as "."); then an empty pair of
// lines.  Memory that cannot be read ends the dump.
NSL_API void nslWriteMemoryDump(NSLFileObject *pFile, const void *pAddress, const char *pszLabel,
                                int32_t nFirstOffset, int32_t nEndOffset);
