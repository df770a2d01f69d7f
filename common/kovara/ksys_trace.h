// The system library's debug trace.
//
// Trace formats with the printf rules and sends the text to the debugger
// output through nslWriteDebugOutput, so that a test can read it with
// nslSetDebugOutputHook.  One call writes at most 4,095 characters; a longer
// text is cut there.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

NSL_EXPORT void Trace(const char *pszFormat, ...) __attribute__((format(gnu_printf, 1, 2)));

} // namespace KSystem
