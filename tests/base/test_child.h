// The child program of the base library's tests, found beside the test
// executable, and temporary file names for what it leaves behind.
#pragma once

#include "base/system/nsl_process.h"

#include <string>

namespace TestChild {

// The folder of the running test executable, with its final backslash, as
// 8-bit text in the system code page.
std::string ProgramFolder();
// The child program's full path.
std::string ProgramPath();
// The text in double quotes.
std::string Quoted(const std::string &text);
// A ".log" file name in the temporary folder, made unique to this process.
std::string TemporaryPath(const char *pszStem);
// Waits for the child; a child still running after the limit is ended, so
// that no test leaves one behind.  Returns the wait's result.
NSLResult WaitOrEnd(NSLProcess &process, uint32_t nMilliseconds, uint32_t *pExitCode);

} // namespace TestChild
