// Child processes: a child runs and its exit code is read; long command
// lines, environment blocks, empty texts and failures.
#include "base/nsl_win32.h"
#include "base/system/nsl_process.h"
#include "test_child.h"

#include <cstring>
#include <cwchar>
#include <gtest/gtest.h>
#include <string>

namespace {

// Only a guard against a child that never ends: on a crowded machine a Wine
// child in the emulated PC has been seen to take over a minute to start.
constexpr uint32_t kChildLimit = 180000;

// The caller's environment without the named variable, then NAME=VALUE, as
// an 8-bit block.
std::string EnvironmentWith(const char *pszName, const char *pszValue)
{
    std::string block;
    const std::string prefix = std::string(pszName) + "=";
    wchar_t *pStrings = ::GetEnvironmentStringsW();
    if (pStrings != nullptr) {
        for (const wchar_t *p = pStrings; *p != L'\0'; p += std::wcslen(p) + 1) {
            char szEntry[4096];
            const int n = ::WideCharToMultiByte(CP_ACP, 0, p, -1, szEntry, sizeof szEntry, nullptr,
                                                nullptr);
            if (n <= 0 || std::strncmp(szEntry, prefix.c_str(), prefix.size()) == 0)
                continue;
            block += szEntry;
            block += '\0';
        }
        ::FreeEnvironmentStringsW(pStrings);
    }
    block += prefix + pszValue;
    block += '\0';
    block += '\0';
    return block;
}

} // namespace

TEST(Process, ChildRunsAndItsExitCodeIsRead)
{
    const std::string program = TestChild::ProgramPath();
    ASSERT_FALSE(program.empty());
    NSLProcess process;
    const std::string command = TestChild::Quoted(program) + " exit 42";
    ASSERT_EQ(NSL_RESULT_SUCCESS, process.Create(nullptr, command.c_str(), 0, nullptr, nullptr));
    EXPECT_NE(nullptr, process.GetHandle());
    EXPECT_NE(0u, process.GetProcessId());
    EXPECT_NE(0u, process.GetThreadId());
    uint32_t nExitCode = 0;
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(process, kChildLimit, &nExitCode));
    EXPECT_EQ(42u, nExitCode);
    // The thread part holds the child's primary thread, which ended with it.
    uint32_t nThreadExitCode = 0;
    EXPECT_EQ(NSL_RESULT_SUCCESS, process.NSLThread::Wait(kChildLimit, &nThreadExitCode));
    EXPECT_EQ(42u, nThreadExitCode);

    // Creating again closes the first child's handles and starts another;
    // empty texts count as null.
    const std::string second = TestChild::Quoted(program) + " exit 3";
    ASSERT_EQ(NSL_RESULT_SUCCESS, process.Create("", second.c_str(), 0, "", ""));
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(process, kChildLimit, &nExitCode));
    EXPECT_EQ(3u, nExitCode);

    process.Close();
    EXPECT_EQ(nullptr, process.GetHandle());
    EXPECT_EQ(0u, process.GetProcessId());
    EXPECT_EQ(NSL_RESULT_FAILED, process.Wait(0, &nExitCode));
}

TEST(Process, CommandLineLongerThanTheOldBuffer)
{
    const std::string argument(600, 'x');
    const std::string command = TestChild::Quoted(TestChild::ProgramPath()) + " arglen " + argument;
    NSLProcess process;
    ASSERT_EQ(NSL_RESULT_SUCCESS, process.Create(nullptr, command.c_str(), 0, nullptr, nullptr));
    uint32_t nExitCode = 0;
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(process, kChildLimit, &nExitCode));
    EXPECT_EQ(600u, nExitCode);
}

TEST(Process, EnvironmentBlockIsPassedWhole)
{
    const char kName[] = "NSL_PROCESS_TEST_VALUE";
    const std::string command = TestChild::Quoted(TestChild::ProgramPath()) + " env " + kName;
    ASSERT_TRUE(::SetEnvironmentVariableA(kName, "5"));
    NSLProcess process;
    uint32_t nExitCode = 0;

    // No block: the child sees the caller's environment.
    ASSERT_EQ(NSL_RESULT_SUCCESS, process.Create(nullptr, command.c_str(), 0, nullptr, nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(process, kChildLimit, &nExitCode));
    EXPECT_EQ(5u, nExitCode);

    const std::string block = EnvironmentWith(kName, "9");
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              process.Create(nullptr, command.c_str(), 0, block.data(), nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, TestChild::WaitOrEnd(process, kChildLimit, &nExitCode));
    EXPECT_EQ(9u, nExitCode);

    ::SetEnvironmentVariableA(kName, nullptr);
}

TEST(Process, MissingProgramFails)
{
    const std::string command =
        TestChild::Quoted(TestChild::ProgramFolder() + "no_such_program_here.exe") + " exit 1";
    NSLProcess process;
    EXPECT_EQ(NSL_RESULT_FAILED, process.Create(nullptr, command.c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(nullptr, process.GetHandle());
    EXPECT_EQ(0u, process.GetProcessId());
    EXPECT_EQ(NSL_RESULT_FAILED, process.Wait(0));
    // Neither a program name nor a command line.
    EXPECT_EQ(NSL_RESULT_FAILED, process.Create(nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(NSL_RESULT_FAILED, process.Create("", "", 0, nullptr, nullptr));
}
