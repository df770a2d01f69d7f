// Per-process isolation of the test executables.  Every test executable
// (and every program it starts) gets a temporary folder of its own, so that
// executables run side by side never see each other's files.
#pragma once

#include <string>

namespace nolvix_test {

// The process's own temporary folder (with a trailing backslash), the one
// GetTempPath answers in this process and its children.
const std::wstring &PrivateTempFolder();

// The folder of the running test executable (with a trailing backslash),
// where the programs the tests start are built.
std::wstring ProgramFolder();

// A registry path below HKEY_CURRENT_USER that belongs to this process alone;
// it is deleted with everything under it when the process ends.
const std::wstring &PrivateRegistryRoot();

// Ends the test program with nResult once its output is flushed and its
// folder and registry key are removed, without the static destructors and
// the system libraries' detach code of an orderly exit: under the runner's
// system layer, audio and graphics libraries that still have threads at
// exit were seen to crash in that teardown after every case had passed.
// A child process that a test started (sharing its parent's folder) exits
// in order instead, since tests check its exit routines.
[[noreturn]] void EndTestProcess(int nResult);

} // namespace nolvix_test
