// System library start-up and shut-down: the counted pair, the order of the
// start-up hooks, the machine report of the trace, and the platform,
// processor, time-zone and export answers behind it.  The same start-up
// under other Windows versions, time zones and locales runs in child
// processes (startup_child_test.cpp).
#include "win32/kovara/ksys_startup.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_dependent_notification.h"
#include "tests/kovara/startup_trace_support.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace StartupTest {

using KSystem::TlsNotAllocated;

//
// The counted pair and the order of shut-down
//

class KCountingDependent : public KSystem::KDependentNotification
{
public:
    void NotifyRelease(KSystem::KDependentNotificationServer *) override { ++m_nReleases; }
    int m_nReleases = 0;
};

TEST(SystemStartup, OnlyTheOutermostPairActs)
{
    ASSERT_EQ(TlsNotAllocated, KSystem::g_tlsThread) << "the library is already started";
    KCountingDependent dependent;

    KSystem::Initialize();
    KSystem::Initialize();
    ASSERT_NE(nullptr, KSystem::g_mutexGlobal);
    ASSERT_NE(nullptr, KSystem::g_csmutexGlobal);
    EXPECT_NE(TlsNotAllocated, KSystem::g_tlsThread);
    EXPECT_NE(TlsNotAllocated, KSystem::g_tlsStorage);
    EXPECT_NE(KSystem::g_tlsThread, KSystem::g_tlsStorage);
    ASSERT_EQ(0, KSystem::g_dnsLibServ.AddDependent(&dependent));

    KSystem::Finalize();
    EXPECT_NE(nullptr, KSystem::g_mutexGlobal);
    EXPECT_NE(nullptr, KSystem::g_csmutexGlobal);
    EXPECT_NE(TlsNotAllocated, KSystem::g_tlsThread);
    EXPECT_NE(TlsNotAllocated, KSystem::g_tlsStorage);
    EXPECT_EQ(0, dependent.m_nReleases);
    EXPECT_EQ(&KSystem::g_dnsLibServ, dependent.GetServer());
    // The locks still work between the two shut-downs.
    EXPECT_EQ(0, KSystem::g_mutexGlobal->Wait(0));
    EXPECT_EQ(0, KSystem::g_mutexGlobal->Release());

    KSystem::Finalize();
    EXPECT_EQ(nullptr, KSystem::g_mutexGlobal);
    EXPECT_EQ(nullptr, KSystem::g_csmutexGlobal);
    EXPECT_EQ(TlsNotAllocated, KSystem::g_tlsThread);
    EXPECT_EQ(TlsNotAllocated, KSystem::g_tlsStorage);
    EXPECT_EQ(1, dependent.m_nReleases);
    EXPECT_EQ(nullptr, dependent.GetServer());
}

TEST(SystemStartup, ShutDownWithoutStartUpIsRefused)
{
    ASSERT_EQ(TlsNotAllocated, KSystem::g_tlsThread);
    TraceCapture capture;
    KSystem::Finalize();
    EXPECT_NE(std::string::npos, capture.Text().find("without KSystem::Initialize"));
    EXPECT_EQ(std::string::npos, capture.Text().find("KSystem::Finalize\n"));

    // The refused call leaves the count balanced: the next pair works.
    KSystem::Initialize();
    EXPECT_NE(TlsNotAllocated, KSystem::g_tlsThread);
    KSystem::Finalize();
    EXPECT_EQ(TlsNotAllocated, KSystem::g_tlsThread);
}

// What each hook saw of the library when it ran.
struct HookVisit
{
    int m_nHook;
    bool m_bLocks;
    bool m_bSlots;
};

std::vector<HookVisit> g_visits;

template <int nHook> void RecordHook()
{
    g_visits.push_back({nHook, KSystem::g_csmutexGlobal != nullptr && KSystem::g_mutexGlobal != nullptr,
                        KSystem::g_tlsThread != TlsNotAllocated && KSystem::g_tlsStorage != TlsNotAllocated});
}

// Puts a recorder in every slot and keeps the hooks it replaced, so that the
// areas' own hooks can be put back for the tests that follow.
template <int... nHooks>
void InstallRecorders(std::integer_sequence<int, nHooks...>, KSystem::KStartupHookFunc *pSaved)
{
    ((pSaved[nHooks] = KSystem::SetStartupHook(nHooks, &RecordHook<nHooks>)), ...);
}

TEST(SystemStartup, HooksRunInTheirPlaces)
{
    ASSERT_EQ(TlsNotAllocated, KSystem::g_tlsThread);
    g_visits.clear();
    KSystem::KStartupHookFunc saved[KSystem::hookCount] = {};
    InstallRecorders(std::make_integer_sequence<int, KSystem::hookCount>(), saved);
    EXPECT_EQ(nullptr, KSystem::SetStartupHook(KSystem::hookCount, &RecordHook<0>));
    EXPECT_EQ(nullptr, KSystem::SetStartupHook(-1, &RecordHook<0>));

    KSystem::Initialize();
    KSystem::Initialize();
    KSystem::Finalize();
    KSystem::Finalize();
    for (int i = 0; i < KSystem::hookCount; ++i)
        KSystem::SetStartupHook(i, saved[i]);

    using namespace KSystem;
    const std::vector<HookVisit> expected = {
        {hookInstallPageHeap, false, false},
        {hookCreateInternetSession, true, true},
        {hookRegisterURLSchemes, true, true},
        {hookStopStockThreads, true, true},
        {hookClearLowMemoryCallbacks, true, true},
        {hookDeleteInternetSession, true, true},
        {hookClearDefaultEnvironment, true, true},
        {hookClearURLSchemes, true, true},
        {hookClearLowMemoryCallbacks, true, true},
        {hookReleaseThreadStorage, false, true},
        {hookRemovePageHeap, false, false},
    };
    ASSERT_EQ(expected.size(), g_visits.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].m_nHook, g_visits[i].m_nHook);
        EXPECT_EQ(expected[i].m_bSlots, g_visits[i].m_bSlots);
        // Before start-up the locks may exist already: they are created on
        // first use.  From the locks' creation to shut-down they must.
        if (expected[i].m_bLocks)
        {
            EXPECT_TRUE(g_visits[i].m_bLocks);
        }
    }
    // After shut-down the locks are gone when the page heap leaves.
    EXPECT_FALSE(g_visits.back().m_bLocks);
}

//
// The machine report
//

TEST(SystemStartup, TraceReportsTheMachine)
{
    ASSERT_EQ(TlsNotAllocated, KSystem::g_tlsThread);
    std::string strTrace;
    {
        TraceCapture capture;
        KSystem::Initialize();
        KSystem::Finalize();
        strTrace = capture.Text();
    }
    const std::vector<std::string> lines = SplitLines(strTrace);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("KSystem::Initialize (Nolvix 4.06)", lines.front());
    EXPECT_EQ("KSystem::Finalize", lines.back());

    // Time and zone: the offset agrees with the bias of the zone in force.
    const std::string *pTime = FindLine(lines, "current time: ");
    ASSERT_NE(nullptr, pTime);
    int nYear = 0, nMonth = 0, nDay = 0, nHour = -1, nMinute = -1, nSecond = -1;
    ASSERT_EQ(6, std::sscanf(pTime->c_str(), "current time: %4d/%2d/%2d %2d:%2d:%2d", &nYear, &nMonth, &nDay,
                             &nHour, &nMinute, &nSecond));
    EXPECT_GE(nYear, 2000);
    EXPECT_TRUE(nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= 31);
    EXPECT_TRUE(nHour >= 0 && nHour < 24 && nMinute >= 0 && nMinute < 60 && nSecond >= 0 && nSecond < 61);
    wchar_t wszZone[32];
    char szOffset[16];
    KSystem::FormatTimeZoneOffset(KSystem::QueryTimeZone(wszZone, 32), szOffset, sizeof(szOffset));
    EXPECT_EQ(szOffset, OffsetOfTimeLine(*pTime));

    // Language: the user's language ID and the mode it gives.
    const unsigned nLangID = ::GetUserDefaultLangID();
    char szLangID[32];
    std::snprintf(szLangID, sizeof(szLangID), "Language ID: %04X", nLangID);
    const std::string *pLangID = FindLine(lines, "Language ID: ");
    ASSERT_NE(nullptr, pLangID);
    EXPECT_EQ(szLangID, *pLangID);
    const bool bJapanese = (nLangID & 0x7F) == 0x11;
    ASSERT_EQ(pLangID + 1, FindLine(lines, bJapanese ? " Japanese mode" : " English mode"));
    EXPECT_EQ(bJapanese ? KSystem::languageJapanese : KSystem::languageEnglish, KSystem::g_languageTarget);

    // Processor: the globals and the lines agree with what is read now; the
    // count is the machine's, whatever it is.
    EXPECT_EQ(KSystem::cpuFamilyUnknown, KSystem::g_cpuFamily);
    EXPECT_EQ(KSystem::DetectProcessorFeatures(), KSystem::g_cpuFeatures);
    EXPECT_EQ(KSystem::GetLogicalProcessorCount(), KSystem::g_cpuLogicalCount);
    EXPECT_GE(KSystem::g_cpuLogicalCount, 1u);
    char szLine[64];
    ASSERT_NE(nullptr, FindLine(lines, "CPU family: 0"));
    std::snprintf(szLine, sizeof(szLine), "CPU features: 0x%08x", static_cast<unsigned>(KSystem::g_cpuFeatures));
    EXPECT_NE(nullptr, FindLine(lines, szLine));
    std::snprintf(szLine, sizeof(szLine), "logical processors: %u", KSystem::g_cpuLogicalCount);
    EXPECT_NE(nullptr, FindLine(lines, szLine));

    // Memory: a heading and four values in whole mebibytes.
    const std::string *pMemory = FindLine(lines, "system memory info;");
    ASSERT_NE(nullptr, pMemory);
    const char *const memoryLines[] = {"  total physical: %d [MB]", "  avail physical: %d [MB]",
                                       "  total virtual: %d [MB]", "  avail virtual: %d [MB]"};
    ASSERT_LT(static_cast<size_t>(pMemory - lines.data()) + 4, lines.size());
    int nValues[4] = {};
    for (int i = 0; i < 4; ++i)
    {
        const std::string &line = pMemory[1 + i];
        EXPECT_EQ(1, std::sscanf(line.c_str(), memoryLines[i], &nValues[i])) << line;
        std::snprintf(szLine, sizeof(szLine), memoryLines[i], nValues[i]);
        EXPECT_EQ(szLine, line);
    }
    EXPECT_GT(nValues[0], 0);
    EXPECT_LE(nValues[1], nValues[0]);
    EXPECT_GT(nValues[2], 0);
    EXPECT_LE(nValues[3], nValues[2]);

    // Platform: what start-up stored is what the system answers.
    KSystem::PLATFORM_INFORMATION info = {};
    KSystem::GetPlatformInformation(&info);
    EXPECT_EQ(0, std::memcmp(&info, &KSystem::g_infoPlatform, sizeof(info)));
}

//
// Pure rules behind the report
//

TEST(SystemStartup, LanguageFromTheLanguageID)
{
    const struct
    {
        uint32_t nLangID;
        KSystem::LanguageType language;
    } cases[] = {
        {0x0411, KSystem::languageJapanese}, // Japanese (Japan)
        {0x0011, KSystem::languageJapanese}, // the neutral Japanese ID
        {0x0811, KSystem::languageJapanese}, // any sub-language of Japanese
        {0x0409, KSystem::languageEnglish},  // English (United States)
        {0x0809, KSystem::languageEnglish},  // English (United Kingdom)
        {0x0412, KSystem::languageEnglish},  // Korean
        {0x0404, KSystem::languageEnglish},  // Chinese (Taiwan)
        {0x0000, KSystem::languageEnglish},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.language, KSystem::LanguageFromLangID(c.nLangID)) << std::hex << c.nLangID;
}

TEST(SystemStartup, TimeZoneOffsetText)
{
    const struct
    {
        int nBiasSeconds;
        const char *pszText;
    } cases[] = {
        {-9 * 3600, "+09:00"},       // UTC+9
        {210 * 60, "-03:30"},        // UTC-3:30
        {-345 * 60, "+05:45"},       // UTC+5:45
        {0, "+00:00"},               // UTC
        {5 * 3600, "-05:00"},        // UTC-5
        {-13 * 3600, "+13:00"},      // UTC+13
        {30 * 60, "-00:30"},         // less than an hour west keeps its sign
        {-30 * 60, "+00:30"},        // and east
        {-(5 * 3600 + 59), "+05:00"}, // seconds are truncated
    };
    for (const auto &c : cases)
    {
        char szText[16];
        EXPECT_EQ(6, KSystem::FormatTimeZoneOffset(c.nBiasSeconds, szText, sizeof(szText)));
        EXPECT_STREQ(c.pszText, szText) << c.nBiasSeconds;
    }
    // A short buffer is cut and terminated; none is only measured.
    char szShort[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(6, KSystem::FormatTimeZoneOffset(-9 * 3600, szShort, sizeof(szShort)));
    EXPECT_STREQ("+09", szShort);
    EXPECT_EQ(6, KSystem::FormatTimeZoneOffset(-9 * 3600, nullptr, 0));
}

TEST(SystemStartup, QueryTimeZoneTerminatesWithinTheBuffer)
{
    TIME_ZONE_INFORMATION tzi = {};
    const DWORD dwResult = ::GetTimeZoneInformation(&tzi);
    ASSERT_NE(TIME_ZONE_ID_INVALID, dwResult);
    wchar_t wszFull[32];
    const int nBias = KSystem::QueryTimeZone(wszFull, 32);
    if (dwResult == TIME_ZONE_ID_DAYLIGHT)
        EXPECT_EQ((tzi.Bias + tzi.DaylightBias) * 60, nBias);
    else
        EXPECT_EQ(tzi.Bias * 60, nBias);

    // Three characters of room: at most two of the name and the terminator;
    // nothing beyond is touched.
    wchar_t wszShort[5] = {L'#', L'#', L'#', L'#', L'#'};
    EXPECT_EQ(nBias, KSystem::QueryTimeZone(wszShort, 3));
    EXPECT_EQ(0, std::wcsncmp(wszFull, wszShort, std::wcslen(wszShort)));
    EXPECT_LE(std::wcslen(wszShort), 2u);
    EXPECT_EQ(L'#', wszShort[3]);
    // No room: only the bias.
    wchar_t wchUntouched = L'#';
    EXPECT_EQ(nBias, KSystem::QueryTimeZone(&wchUntouched, 0));
    EXPECT_EQ(L'#', wchUntouched);
    EXPECT_EQ(nBias, KSystem::QueryTimeZone(nullptr, 32));
}

TEST(SystemStartup, ProcessorFeatureBits)
{
    const uint32_t MMX = 1u << 23, SSE = 1u << 25, SSE2 = 1u << 26, SSE3 = 1u;
    const struct
    {
        uint32_t dwEdx, dwEcx;
        uint64_t nFeatures;
    } cases[] = {
        {0, 0, 0},
        {MMX, 0, 0x02},
        {MMX | SSE2, SSE3, 0x02},            // without SSE, SSE2 and SSE3 do not count
        {MMX | SSE, SSE3, 0x0A},             // without SSE2, SSE3 does not count
        {MMX | SSE | SSE2, 0, 0x1A},
        {MMX | SSE | SSE2, SSE3, 0x3A},
        {SSE | SSE2, SSE3, 0x38},            // MMX is independent
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0x3A},    // no other bit is taken
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.nFeatures, KSystem::ProcessorFeaturesFromCpuid(c.dwEdx, c.dwEcx))
            << std::hex << c.dwEdx << " " << c.dwEcx;

    // The engine is built for SSE2, so the machine running it has at least
    // MMX, SSE and SSE2; nothing above the four bits is ever set.
    const uint64_t nDetected = KSystem::DetectProcessorFeatures();
    EXPECT_EQ(0x1Au, nDetected & 0x1A);
    EXPECT_EQ(0u, nDetected & ~uint64_t(0x3A));
}

// A system of a fixed version for ComposePlatformInformation.
template <int nMajor, int nMinor> bool IsAtLeast(int nTestMajor, int nTestMinor)
{
    return nMajor > nTestMajor || (nMajor == nTestMajor && nMinor >= nTestMinor);
}

TEST(SystemStartup, PlatformRecordForEachSystem)
{
    using KSystem::platformBeforeXP;
    using KSystem::platformServer;
    using KSystem::platformWorkstation;
    const struct
    {
        const char *pszName;
        bool (*pfnIsAtLeast)(int, int);
        bool bServer;
        uint32_t dwPlatform, dwVersion;
    } cases[] = {
        {"4.0", &IsAtLeast<4, 0>, false, platformBeforeXP, 0x40009},
        {"5.0", &IsAtLeast<5, 0>, false, platformBeforeXP, 0x40009},
        {"5.0 server", &IsAtLeast<5, 0>, true, platformBeforeXP, 0x40009},
        {"XP", &IsAtLeast<5, 1>, false, platformWorkstation, 0x50001},
        {"XP x64", &IsAtLeast<5, 2>, false, platformWorkstation, 0x50001},
        {"Vista", &IsAtLeast<6, 0>, false, platformWorkstation, 0x60000},
        {"7", &IsAtLeast<6, 1>, false, platformWorkstation, 0x60001},
        {"8", &IsAtLeast<6, 2>, false, platformWorkstation, 0x60002},
        {"8.1", &IsAtLeast<6, 3>, false, platformWorkstation, 0x60003},
        {"10", &IsAtLeast<10, 0>, false, platformWorkstation, 0xA0000},
        {"11", &IsAtLeast<10, 0>, false, platformWorkstation, 0xA0000},
        {"2003", &IsAtLeast<5, 2>, true, platformServer, 0x60000},
        {"2008", &IsAtLeast<6, 0>, true, platformServer, 0x60000},
        {"2008 R2", &IsAtLeast<6, 1>, true, platformServer, 0x60001},
        {"2012", &IsAtLeast<6, 2>, true, platformServer, 0x60002},
        {"2012 R2", &IsAtLeast<6, 3>, true, platformServer, 0x60003},
        {"2016", &IsAtLeast<10, 0>, true, platformServer, 0xA0000},
    };
    for (const auto &c : cases)
    {
        KSystem::PLATFORM_INFORMATION info = {0xDEAD, 0, 0, 0};
        KSystem::ComposePlatformInformation(&info, c.pfnIsAtLeast, c.bServer);
        EXPECT_EQ(0u, info.m_dwReserved) << c.pszName;
        EXPECT_EQ(c.dwPlatform, info.m_dwPlatform) << c.pszName;
        EXPECT_EQ(c.dwVersion, info.m_dwVersion) << c.pszName;
        EXPECT_EQ(32u, info.m_dwBitWidth) << c.pszName;
    }
}

//
// The running system
//

// The true version from ntdll, which no compatibility setting adjusts.
bool GetTrueVersion(RTL_OSVERSIONINFOEXW *pVersion)
{
    typedef LONG(WINAPI * RtlGetVersionFunc)(RTL_OSVERSIONINFOEXW *);
    HMODULE hNtdll = ::GetModuleHandleW(L"ntdll.dll");
    auto pfn = reinterpret_cast<RtlGetVersionFunc>(
        reinterpret_cast<void *>(::GetProcAddress(hNtdll, "RtlGetVersion")));
    if (pfn == nullptr)
        return false;
    *pVersion = {};
    pVersion->dwOSVersionInfoSize = sizeof(*pVersion);
    return pfn(pVersion) == 0;
}

TEST(SystemStartup, VersionTestsFollowTheSystemThroughTheManifest)
{
    RTL_OSVERSIONINFOEXW version;
    ASSERT_TRUE(GetTrueVersion(&version));
    const unsigned nCode = version.dwMajorVersion << 16 | version.dwMinorVersion;
    // The test program's manifest declares every system up to 10, so no
    // answer is capped at an older version.
    EXPECT_EQ(nCode >= 0x50001, KSystem::IsWindowsXPOrGreater());
    EXPECT_EQ(nCode >= 0x60001, KSystem::IsWindows7OrGreater());
    EXPECT_EQ(nCode >= 0x60002, KSystem::IsWindows8OrGreater());
    EXPECT_EQ(nCode >= 0x60003, KSystem::IsWindows8Point1OrGreater());
    EXPECT_EQ(nCode >= 0xA0000, KSystem::IsWindows10OrGreater());
    EXPECT_EQ(version.wProductType != VER_NT_WORKSTATION, KSystem::IsWindowsServer());
    EXPECT_TRUE(::IsWindowsVersionOrGreater(version.dwMajorVersion, version.dwMinorVersion));
    EXPECT_FALSE(::IsWindowsVersionOrGreater(version.dwMajorVersion, version.dwMinorVersion + 1));
    EXPECT_FALSE(::IsWindowsVersionOrGreater(version.dwMajorVersion + 1, 0));
    EXPECT_TRUE(::IsWindowsVersionOrGreater(version.dwMajorVersion - 1, 99));
}

TEST(SystemStartup, LogicalProcessorsAndMemoryAreRead)
{
    DWORD_PTR dwProcess = 0, dwSystem = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &dwProcess, &dwSystem));
    const uint32_t nCount = KSystem::GetLogicalProcessorCount();
    EXPECT_GE(nCount, 1u);
    EXPECT_LE(nCount, 32u);
    // The process runs on processors of the system, so it sees no more
    // than the system has.
    EXPECT_EQ(dwProcess, dwProcess & dwSystem);
    EXPECT_LE(static_cast<uint32_t>(__builtin_popcount(dwProcess)), nCount);

    KSystem::MEMORY_STATUS status = {};
    KSystem::GetMemoryStatus(&status);
    EXPECT_GT(status.m_nTotalPhysical, 0u);
    EXPECT_LE(status.m_nAvailPhysical, status.m_nTotalPhysical);
    EXPECT_GT(status.m_nTotalVirtual, 0u);
    EXPECT_LE(status.m_nAvailVirtual, status.m_nTotalVirtual);
    // A 32-bit process has at most 4 GiB of address space.
    EXPECT_LE(status.m_nTotalVirtual, uint64_t(4) << 30);
}

TEST(SystemStartup, OwnExportsAreFoundByName)
{
    EXPECT_EQ(reinterpret_cast<void *>(&nslWriteDebugOutput), KSystem::GetOwnProcAddress(L"nslWriteDebugOutput"));
    EXPECT_EQ(reinterpret_cast<void *>(&nslSetDebugOutputHook),
              KSystem::GetOwnProcAddress(L"nslSetDebugOutputHook"));
    EXPECT_EQ(nullptr, KSystem::GetOwnProcAddress(L"nslNoSuchEntryPoint"));
    EXPECT_EQ(nullptr, KSystem::GetOwnProcAddress(L""));
    EXPECT_EQ(nullptr, KSystem::GetOwnProcAddress(nullptr));
}

} // namespace StartupTest
