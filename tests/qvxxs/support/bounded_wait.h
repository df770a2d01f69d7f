// Bounded waits for tests with threads: every wait ends by a time limit and
// the case fails with a message instead of hanging the test executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace qvxxs_test {

// Polls the condition (every millisecond or so) until it holds or the time
// limit passes; its last answer.
bool WaitUntil(const std::function<bool()> &condition, uint32_t nMilliseconds);

// Joins a thread that sets bDone as its last step.  When bDone stays false
// for the time limit, the thread cannot be joined safely (it may hold the
// caller's locals): the case is reported failed with pszWhat and the test
// executable ends at once rather than stalling the run.
void JoinWithin(std::thread &thread, const std::atomic<bool> &bDone, uint32_t nMilliseconds, const char *pszWhat);

} // namespace qvxxs_test
