// The case watchdog: one thread that wakes every half second and ends the
// process when the armed work is past its deadline.  The process is ended
// with TerminateProcess, since a hung case may hold locks that an orderly
// exit would wait for.
#include "tests/support/case_watchdog.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nolvix_test {
namespace {

// Exit code of a run ended by the watchdog.
const UINT kWatchdogExitCode = 124;

struct WatchState
{
    std::mutex lock;
    std::string name;
    bool armed = false;
    ULONGLONG start = 0;
    ULONGLONG limit = 0;
    bool threadStarted = false;
};

WatchState &State()
{
    static WatchState *s_pState = new WatchState; // never destroyed: the thread outlives main
    return *s_pState;
}

// The run's bound in seconds: the default, or NOLVIX_CASE_BOUND_S.
unsigned RunBound()
{
    const char *pszValue = std::getenv("NOLVIX_CASE_BOUND_S");
    if (pszValue == nullptr || *pszValue == '\0')
        return kCaseBoundSeconds;
    return static_cast<unsigned>(std::strtoul(pszValue, nullptr, 10));
}

// A requested bound scaled by the run's bound (0 when the watchdog is off).
ULONGLONG ScaledMilliseconds(unsigned nSeconds)
{
    const unsigned nRun = RunBound();
    if (nRun == 0)
        return 0;
    return static_cast<ULONGLONG>(nSeconds) * nRun / kCaseBoundSeconds * 1000u;
}

void Fire(const std::string &name, ULONGLONG limit)
{
    std::fprintf(stderr, "\ncase watchdog: %s ran past %llu s; the run is ended\n", name.c_str(), limit / 1000);
    std::fflush(stderr);
    std::fprintf(stdout, "\n[  WATCHDOG ] %s ran past %llu s\n", name.c_str(), limit / 1000);
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), kWatchdogExitCode);
}

DWORD WINAPI WatchThread(void *)
{
    try {
        WatchState &state = State();
        for (;;) {
            ::Sleep(500);
            std::string name;
            ULONGLONG limit = 0;
            {
                std::lock_guard<std::mutex> hold(state.lock);
                if (!state.armed || state.limit == 0 || ::GetTickCount64() - state.start <= state.limit)
                    continue;
                name = state.name;
                limit = state.limit;
            }
            Fire(name, limit);
        }
    } catch (...) {
        std::fprintf(stderr, "case watchdog: the watchdog thread failed\n");
    }
    return 0;
}

void Arm(const std::string &name, ULONGLONG limit)
{
    WatchState &state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.name = name;
    state.start = ::GetTickCount64();
    state.limit = limit;
    state.armed = true;
    if (!state.threadStarted) {
        HANDLE hThread = ::CreateThread(nullptr, 0, &WatchThread, nullptr, 0, nullptr);
        if (hThread == nullptr) {
            std::fprintf(stderr, "case watchdog: no watchdog thread could be started\n");
            return;
        }
        ::CloseHandle(hThread);
        state.threadStarted = true;
    }
}

class CaseWatchdogListener : public testing::EmptyTestEventListener
{
public:
    void OnTestSuiteStart(const testing::TestSuite &suite) override
    {
        ArmWatchdog(std::string(suite.name()) + " (suite set-up)");
    }
    void OnTestStart(const testing::TestInfo &info) override
    {
        ArmWatchdog(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const testing::TestInfo &info) override
    {
        ArmWatchdog(std::string(info.test_suite_name()) + " (after " + info.name() + ")");
    }
    void OnTestSuiteEnd(const testing::TestSuite &) override { DisarmWatchdog(); }
};

} // namespace

void InstallCaseWatchdog()
{
    testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdogListener);
}

void ExtendCaseBound(unsigned nSeconds)
{
    const ULONGLONG limit = ScaledMilliseconds(nSeconds);
    WatchState &state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.armed && state.limit != 0 && limit > state.limit)
        state.limit = limit;
}

void ArmWatchdog(const std::string &name, unsigned nSeconds)
{
    const ULONGLONG limit = ScaledMilliseconds(nSeconds);
    if (limit == 0) {
        DisarmWatchdog();
        return;
    }
    Arm(name, limit);
}

void DisarmWatchdog()
{
    WatchState &state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.armed = false;
}

} // namespace nolvix_test
