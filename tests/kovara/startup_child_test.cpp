// System library start-up in child processes: this program run again, with
// its Windows version fixed through the Wine prefix's per-program setting,
// or with its time zone (TZ) and locale (LANG, LC_ALL) set on the Unix side.
#include "win32/kovara/ksys_startup.h"

#include "base/nsl_win32.h"
#include "tests/kovara/startup_trace_support.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace StartupTest {

//
// Start-up in child processes
//
// A child is this program run again with NOLVIX_STARTUP_REPORT naming a
// file: it registers one test that starts the library up, writes what it
// found to that file and shuts the library down.  The parent fixes the
// child's Windows version through the Wine prefix's per-program setting, or
// its time zone and locale by starting it through the Unix side with TZ,
// LANG and LC_ALL set.
//

const wchar_t ReportVariable[] = L"NOLVIX_STARTUP_REPORT";

class ChildReportTest : public testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(ReportVariable);
        ASSERT_FALSE(strPath.empty());
        std::string strTrace;
        {
            TraceCapture capture;
            KSystem::Initialize();
            strTrace = capture.Text();
        }
        wchar_t wszZone[32];
        const int nBias = KSystem::QueryTimeZone(wszZone, 32);
        char szHead[256];
        std::snprintf(szHead, sizeof(szHead),
                      "language=%d\nplatform=%08x %08x %u\ntests=%d%d%d%d%d%d\nbias=%d\ntrace\n",
                      static_cast<int>(KSystem::g_languageTarget), KSystem::g_infoPlatform.m_dwPlatform,
                      KSystem::g_infoPlatform.m_dwVersion, KSystem::g_infoPlatform.m_dwBitWidth,
                      KSystem::IsWindowsXPOrGreater(), KSystem::IsWindows7OrGreater(),
                      KSystem::IsWindows8OrGreater(), KSystem::IsWindows8Point1OrGreater(),
                      KSystem::IsWindows10OrGreater(), KSystem::IsWindowsServer(), nBias);
        KSystem::Finalize();
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, szHead + strTrace));
    }
};

const bool g_bChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(ReportVariable).empty())
        return false;
    testing::RegisterTest("SystemStartupChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ChildReportTest * { return new ChildReportTest; });
    return true;
}();

struct ChildReport
{
    int m_nLanguage = -1;
    uint32_t m_dwPlatform = 0, m_dwVersion = 0, m_dwBitWidth = 0;
    std::string m_strTests;
    int m_nBias = 0;
    std::vector<std::string> m_trace;
};

bool ParseReport(const std::string &strText, ChildReport &report)
{
    const std::vector<std::string> lines = SplitLines(strText);
    size_t i = 0;
    for (; i < lines.size() && lines[i] != "trace"; ++i)
    {
        const std::string &line = lines[i];
        char szTests[16] = {};
        if (std::sscanf(line.c_str(), "language=%d", &report.m_nLanguage) == 1)
            continue;
        if (std::sscanf(line.c_str(), "platform=%x %x %u", &report.m_dwPlatform, &report.m_dwVersion,
                        &report.m_dwBitWidth) == 3)
            continue;
        if (std::sscanf(line.c_str(), "tests=%15s", szTests) == 1)
        {
            report.m_strTests = szTests;
            continue;
        }
        if (std::sscanf(line.c_str(), "bias=%d", &report.m_nBias) == 1)
            continue;
        return false;
    }
    if (i == lines.size())
        return false;
    report.m_trace.assign(lines.begin() + i + 1, lines.end());
    return true;
}

std::wstring TempPath(const wchar_t *pwszName)
{
    wchar_t wszDir[MAX_PATH];
    const DWORD n = ::GetTempPathW(MAX_PATH, wszDir);
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    return std::wstring(wszDir, n) + pwszName;
}

// Runs the program at strExe as a child reporting into strReport and waits
// for it (at most a minute).  Empty when no report came.
std::string RunWindowsChild(const std::wstring &strExe, const std::wstring &strReport)
{
    ::DeleteFileW(strReport.c_str());
    std::vector<wchar_t> environment = nolvix_test::EnvironmentBlockWith({{ReportVariable, strReport}});
    std::wstring strCommand = L"\"" + strExe + L"\" --gtest_filter=SystemStartupChild.Report";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(strExe.c_str(), &strCommand[0], nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(), nullptr, &si, &pi))
        return std::string();
    // A loaded machine may take a minute to start this large program.
    if (::WaitForSingleObject(pi.hProcess, 180000) != WAIT_OBJECT_0)
    {
        // The child of this test only: it is ended by its own handle.
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, 5000);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    std::string strText;
    if (!nolvix_test::ReadFileText(strReport, strText))
        return std::string();
    ::DeleteFileW(strReport.c_str());
    return strText;
}

TEST(SystemStartup, PlatformUnderEachWindowsVersion)
{
    if (!nolvix_test::RunningUnderWine())
        GTEST_SKIP() << "the Windows version of a child is set through Wine's per-program settings";
    // A copy of this program under a name of its own, so that the setting
    // touches no other program of the prefix.
    const std::wstring strExe = TempPath(L"nolvix_startup_probe.exe");
    const std::wstring strReport = TempPath(L"nolvix_startup_probe.txt");
    ASSERT_FALSE(strExe.empty());
    const wchar_t KeyPath[] = L"Software\\Wine\\AppDefaults\\nolvix_startup_probe.exe";
    // Removes the copy and its setting however the test ends.
    struct Cleanup
    {
        const std::wstring &m_strExe;
        const wchar_t *m_pwszKey;
        HKEY m_hKey = nullptr;
        ~Cleanup()
        {
            if (m_hKey != nullptr)
            {
                ::RegCloseKey(m_hKey);
                ::RegDeleteKeyW(HKEY_CURRENT_USER, m_pwszKey);
            }
            ::DeleteFileW(m_strExe.c_str());
        }
    } cleanup{strExe, KeyPath};
    ASSERT_TRUE(::CopyFileW(nolvix_test::OwnExecutable().c_str(), strExe.c_str(), FALSE));
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                               &cleanup.m_hKey, nullptr));
    const HKEY hKey = cleanup.m_hKey;

    const struct
    {
        const wchar_t *pwszVersion;
        uint32_t dwPlatform, dwVersion;
        const char *pszTests; // XP, 7, 8, 8.1, 10, server
    } cases[] = {
        {L"win10", 0x1000002, 0xA0000, "111110"},   {L"win81", 0x1000002, 0x60003, "111100"},
        {L"win7", 0x1000002, 0x60001, "110000"},    {L"winxp", 0x1000002, 0x50001, "100000"},
        {L"win2k", 0x1000001, 0x40009, "000000"},   {L"win2008r2", 0x1000003, 0x60001, "110001"},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "Windows version setting " << std::string(c.pwszVersion,
                                                                                      c.pwszVersion + std::wcslen(c.pwszVersion)));
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(hKey, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE *>(c.pwszVersion),
                                   static_cast<DWORD>((std::wcslen(c.pwszVersion) + 1) * sizeof(wchar_t))));
        ChildReport report;
        const std::string strText = RunWindowsChild(strExe, strReport);
        ASSERT_TRUE(ParseReport(strText, report)) << strText;
        EXPECT_EQ(c.dwVersion, report.m_dwVersion);
        EXPECT_EQ(32u, report.m_dwBitWidth);
        if (c.dwVersion == 0x60001)
        {
            // Both 6.1 settings share one version number; which of them the
            // host presents as a server product is the host's own table, so
            // here only the platform word and the server test must agree.
            ASSERT_EQ(6u, report.m_strTests.size());
            EXPECT_EQ(std::string(c.pszTests, 5), report.m_strTests.substr(0, 5));
            EXPECT_EQ(report.m_strTests[5] == '1' ? 0x1000003u : 0x1000002u, report.m_dwPlatform);
        }
        else
        {
            EXPECT_EQ(c.dwPlatform, report.m_dwPlatform);
            EXPECT_EQ(c.pszTests, report.m_strTests);
        }
    }
}

TEST(SystemStartup, TimeZoneAndLanguageThroughTheUnixEnvironment)
{
    if (!nolvix_test::RunningUnderWine())
        GTEST_SKIP() << "the child's TZ and locale are set on the Unix side of Wine";
    const std::wstring strReport = TempPath(L"nolvix_startup_unix.txt");
    ASSERT_FALSE(strReport.empty());
    const struct
    {
        const char *pszTZ;
        const char *pszLocale;
        int nBias;
        const char *pszOffset;
        int nLanguage;
    } cases[] = {
        {"TZ=NPT-5:45", "ja_JP.UTF-8", -345 * 60, "+05:45", 0},
        {"TZ=<-0330>3:30", "en_US.UTF-8", 210 * 60, "-03:30", 1},
        {"TZ=JST-9", "C.UTF-8", -9 * 3600, "+09:00", 1},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.pszTZ << " " << c.pszLocale);
        const std::string strText = nolvix_test::RunUnixChild(
            {c.pszTZ, std::string("LANG=") + c.pszLocale, std::string("LC_ALL=") + c.pszLocale}, ReportVariable,
            strReport, "SystemStartupChild.Report");
        if (strText.empty())
            GTEST_SKIP() << "this Wine could not start a second Wine process from its Unix side";
        ChildReport report;
        ASSERT_TRUE(ParseReport(strText, report)) << strText;
        EXPECT_EQ(c.nBias, report.m_nBias);
        const std::string *pTime = FindLine(report.m_trace, "current time: ");
        ASSERT_NE(nullptr, pTime);
        EXPECT_EQ(c.pszOffset, OffsetOfTimeLine(*pTime)) << *pTime;
        EXPECT_EQ(c.nLanguage, report.m_nLanguage);
        const std::string *pLangID = FindLine(report.m_trace, "Language ID: ");
        ASSERT_NE(nullptr, pLangID);
        unsigned nLangID = 0;
        ASSERT_EQ(1, std::sscanf(pLangID->c_str(), "Language ID: %x", &nLangID));
        if (c.nLanguage == 0)
            EXPECT_EQ(0x0411u, nLangID);
        else
            EXPECT_NE(0x11u, nLangID & 0x7F);
        ASSERT_LT(static_cast<size_t>(pLangID - report.m_trace.data()) + 1, report.m_trace.size());
        EXPECT_EQ(c.nLanguage == 0 ? " Japanese mode" : " English mode", pLangID[1]);
    }
}

} // namespace StartupTest
