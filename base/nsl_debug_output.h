// Debugger output of the engine.
//
// Everything the engine writes for developers (traces, heap leak dumps,
// close-time messages) goes through nslWriteDebugOutput: it reaches the
// debugger through OutputDebugStringA and, in the same call, a process-wide
// hook.  The hook exists because a test cannot capture OutputDebugStringA
// under Wine; a test installs it, runs the code and reads what was written.
#pragma once

#include "base/nsl_export.h"

// Receives every text written; context is the value given when installing.
typedef void (*NSLDebugOutputHook)(const char *text, void *context);

// Writes a zero-terminated 8-bit (system code page) text; null is ignored.
NSL_API void nslWriteDebugOutput(const char *text);

// Installs the hook (null removes it) and returns the previous one.
NSL_API NSLDebugOutputHook nslSetDebugOutputHook(NSLDebugOutputHook hook, void *context);
