// Text conversions of the previous generation's strings and the engine's
// debug output line.
//
// The conversions themselves are members of the strings (ngen_string.h):
// NGenString::SetInteger, NString::SetHexNumber, NString::SetReal and
// NString::EncodeBase64 write numbers and bytes as text;
// NWideString::AsInteger, AsReal and GetNumberRadix read numbers back;
// NWideString::EncodeCLangString, DecodeEntities and EncodeEntities apply the
// two escaping schemes of description texts.
//
// The debug output writes a formatted line to the debugger, or to a debug
// output file when one is set.  The exception-log hook lets the program add
// its own lines to the log that the top-level exception report writes.  Both
// are process-wide values without a lock, set during start-up.
#pragma once

#include "base/ngen_string.h"

class NRawFile;

// Called with the open exception log file.
typedef void (*NSLExceptionLogHook)(NRawFile *pFile);

// The hook itself, read directly by the exception report; null at start.
NSL_EXTERN_C NSL_EXPORT NSLExceptionLogHook g_pfnExceptionLogHook;

// Closes an open debug output file, then creates the named one anew (null:
// back to the debugger).  A file that cannot be created leaves none.
NSL_API void nslSetDebugOutputFile(const char *pszFileName);
// Formats with printf rules (at most 4095 characters) and writes the text to
// the debugger, or line by line to the debug output file with every line
// ending written as CR LF.
NSL_API void nslDebugOutput(const char *pszFormat, ...);

NSL_API NSLExceptionLogHook nslGetExceptionLogHook();
NSL_API void nslSetExceptionLogHook(NSLExceptionLogHook pfnHook);
