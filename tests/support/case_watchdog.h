// A watchdog over the cases of a test executable: a case that runs past its
// bound ends the whole run at once with a message naming it, so that a hang
// costs minutes and says where it is.
//
// The bound is 120 s per case; NOLVIX_CASE_BOUND_S replaces it for a run
// (0: no watchdog), and a case that needs longer declares it with
// ExtendCaseBound.  The watchdog measures nothing that passes or fails a
// working case.
#pragma once

#include <string>

namespace nolvix_test {

// The default bound of one case, in seconds.
constexpr unsigned kCaseBoundSeconds = 120;

// Installs the GoogleTest listener that arms the watchdog for every case
// (and for each suite's set-up and tear-down).  Call after InitGoogleTest.
void InstallCaseWatchdog();

// Lets the running case take up to nSeconds from its start (never less than
// the run's bound).
void ExtendCaseBound(unsigned nSeconds);

// Arms the watchdog for work of the given name (for runners without
// GoogleTest): it fires when Disarm or another Arm does not come within
// nSeconds, scaled as NOLVIX_CASE_BOUND_S scales the default bound.
void ArmWatchdog(const std::string &name, unsigned nSeconds = kCaseBoundSeconds);
void DisarmWatchdog();

} // namespace nolvix_test
