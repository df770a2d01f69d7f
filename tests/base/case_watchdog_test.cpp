// The suite's case watchdog: this program run again with a bound of one
// second on a case that never ends is ended by the watchdog, which names
// the case; a case that declared a longer bound is not.
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ChildRun
{
    DWORD dwExitCode = 0;
    bool bEnded = false;
    std::string output;
};

// Runs this program on one disabled case with NOLVIX_CASE_BOUND_S=1 (120 s
// become 1 s), its output going to a file; waits at most a minute.
ChildRun RunChild(const wchar_t *pwszCase)
{
    ChildRun run;
    const std::wstring strOutput = nolvix_test::PrivateTempFolder() + L"watchdog_" + pwszCase + L".txt";
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE hFile = ::CreateFileW(strOutput.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return run;
    wchar_t szPath[MAX_PATH + 1] = {0};
    ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring strCommand = std::wstring(L"\"") + szPath +
                              L"\" --gtest_also_run_disabled_tests --gtest_filter=CaseWatchdogChild." + pwszCase;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hFile;
    si.hStdError = hFile;
    PROCESS_INFORMATION pi = {};
    // Tests of one executable run one at a time, so the variable set here
    // reaches this child only.
    ::SetEnvironmentVariableW(L"NOLVIX_CASE_BOUND_S", L"1");
    const BOOL bStarted =
        ::CreateProcessW(nullptr, &strCommand[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableW(L"NOLVIX_CASE_BOUND_S", nullptr);
    ::CloseHandle(hFile);
    if (!bStarted)
        return run;
    run.bEnded = ::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!run.bEnded)
        ::TerminateProcess(pi.hProcess, 1);
    ::GetExitCodeProcess(pi.hProcess, &run.dwExitCode);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    HANDLE hRead = ::CreateFileW(strOutput.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hRead != INVALID_HANDLE_VALUE) {
        char buffer[4096];
        DWORD dwRead = 0;
        while (::ReadFile(hRead, buffer, sizeof buffer, &dwRead, nullptr) && dwRead != 0)
            run.output.append(buffer, dwRead);
        ::CloseHandle(hRead);
    }
    return run;
}

} // namespace

// Run only as children of the case below.
TEST(CaseWatchdogChild, DISABLED_NeverEnds)
{
    ::Sleep(INFINITE);
}

TEST(CaseWatchdogChild, DISABLED_DeclaresALongerBound)
{
    nolvix_test::ExtendCaseBound(3600); // 30 s under the child's scale
    ::Sleep(3000);
}

TEST(CaseWatchdog, EndsTheRunNamingTheCaseUnlessTheCaseDeclaredLonger)
{
    const ChildRun hung = RunChild(L"DISABLED_NeverEnds");
    ASSERT_TRUE(hung.bEnded) << hung.output;
    EXPECT_EQ(124u, hung.dwExitCode);
    EXPECT_NE(std::string::npos, hung.output.find("CaseWatchdogChild.DISABLED_NeverEnds ran past 1 s")) << hung.output;

    const ChildRun longer = RunChild(L"DISABLED_DeclaresALongerBound");
    ASSERT_TRUE(longer.bEnded) << longer.output;
    EXPECT_EQ(0u, longer.dwExitCode) << longer.output;
    EXPECT_EQ(std::string::npos, longer.output.find("ran past")) << longer.output;
}
