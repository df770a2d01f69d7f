#include "win32/kovara/ksys_startup.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_dependent_notification.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_version.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

#include <objbase.h>

namespace KSystem {

uint32_t g_tlsThread = TlsNotAllocated;
uint32_t g_tlsStorage = TlsNotAllocated;
LanguageType g_languageTarget = languageJapanese;
PLATFORM_INFORMATION g_infoPlatform = {0, 0, 0, 0};
CPU_Family g_cpuFamily = cpuFamilyUnknown;
uint64_t g_cpuFeatures = 0;
uint32_t g_cpuLogicalCount = 0;

namespace {

// Balance of Initialize and Finalize calls.
int s_nStartupCount = 0;

// Routines of the start-up hooks, in static storage: they are installed by
// static initialisers, before any engine heap exists.
KStartupHookFunc s_pfnHooks[hookCount] = {};

void RunHook(StartupHook hook)
{
    if (KStartupHookFunc pfn = __atomic_load_n(&s_pfnHooks[hook], __ATOMIC_ACQUIRE))
        pfn();
}

// Windows Sockets 1.1 from wsock32.dll, its start-up entry taken by ordinal.
// The library stays loaded: shut-down leaves Windows Sockets running.
void StartWindowsSockets()
{
    typedef int(WINAPI * WSAStartupFunc)(WORD, void *);
    const int WSAStartupOrdinal = 115;
    HMODULE hModule = ::LoadLibraryW(L"wsock32.dll");
    if (hModule == nullptr)
    {
        Trace("KSystem::Initialize: wsock32.dll could not be loaded\n");
        return;
    }
    const WSAStartupFunc pfnStartup = reinterpret_cast<WSAStartupFunc>(
        reinterpret_cast<void *>(::GetProcAddress(hModule, MAKEINTRESOURCEA(WSAStartupOrdinal))));
    if (pfnStartup == nullptr)
    {
        Trace("KSystem::Initialize: wsock32.dll has no WSAStartup\n");
        return;
    }
    // Room for the WSADATA record (398 bytes on 32-bit Windows).
    alignas(8) unsigned char data[512] = {};
    // The result is not examined: without sockets the rest of the library
    // still works, and the socket operations report their own failures.
    pfnStartup(MAKEWORD(1, 1), data);
}

void TraceCurrentTime()
{
    wchar_t wszZone[32];
    const int nBias = QueryTimeZone(wszZone, 32);
    KDateTime now;
    now.SetCurrentTime();
    char szZone[128];
    if (::WideCharToMultiByte(CP_ACP, 0, wszZone, -1, szZone, sizeof(szZone), nullptr, nullptr) <= 0)
        szZone[0] = 0;
    char szOffset[16];
    FormatTimeZoneOffset(nBias, szOffset, sizeof(szOffset));
    Trace("current time: %04d/%02d/%02d %02d:%02d:%02d %s %s\n", now.m_nYear, now.m_nMonth, now.m_nDay,
          now.m_nHour, now.m_nMinute, now.m_nSecond, szZone, szOffset);
}

void TraceLanguage()
{
    const LANGID nLangID = ::GetUserDefaultLangID();
    Trace("Language ID: %04X\n", static_cast<unsigned>(nLangID));
    g_languageTarget = LanguageFromLangID(nLangID);
    Trace(g_languageTarget == languageJapanese ? " Japanese mode\n" : " English mode\n");
}

void TraceProcessor()
{
    g_cpuFamily = cpuFamilyUnknown;
    g_cpuFeatures = DetectProcessorFeatures();
    g_cpuLogicalCount = GetLogicalProcessorCount();
    Trace("CPU family: %d\n", static_cast<int>(g_cpuFamily));
    Trace("CPU features: 0x%08x\n", static_cast<unsigned>(g_cpuFeatures & 0xFFFFFFFFu));
    Trace("logical processors: %d\n", static_cast<int>(g_cpuLogicalCount));
}

void TraceMemory()
{
    MEMORY_STATUS status = {};
    GetMemoryStatus(&status);
    Trace("system memory info;\n");
    Trace("  total physical: %d [MB]\n", static_cast<int>(status.m_nTotalPhysical >> 20));
    Trace("  avail physical: %d [MB]\n", static_cast<int>(status.m_nAvailPhysical >> 20));
    Trace("  total virtual: %d [MB]\n", static_cast<int>(status.m_nTotalVirtual >> 20));
    Trace("  avail virtual: %d [MB]\n", static_cast<int>(status.m_nAvailVirtual >> 20));
}

void AllocateSlot(uint32_t &nIndex)
{
    // A failed allocation answers TLS_OUT_OF_INDEXES, the same value as a
    // slot that is not allocated.
    if (nIndex == TlsNotAllocated)
        nIndex = static_cast<uint32_t>(::TlsAlloc());
}

void FreeSlot(uint32_t &nIndex)
{
    if (nIndex != TlsNotAllocated)
        ::TlsFree(nIndex);
    nIndex = TlsNotAllocated;
}

} // namespace

LanguageType LanguageFromLangID(uint32_t nLangID)
{
    return (nLangID & 0x7F) == 0x11 ? languageJapanese : languageEnglish;
}

KStartupHookFunc SetStartupHook(int nHook, KStartupHookFunc pfnHook)
{
    if (nHook < 0 || nHook >= hookCount)
        return nullptr;
    return __atomic_exchange_n(&s_pfnHooks[nHook], pfnHook, __ATOMIC_ACQ_REL);
}

void Initialize()
{
    if (__atomic_add_fetch(&s_nStartupCount, 1, __ATOMIC_ACQ_REL) != 1)
        return;

    Trace("KSystem::Initialize (%s)\n", nolvix4_version_name);
    // The result is not examined: a thread whose COM is already set up in
    // another mode keeps it.
    ::CoInitialize(nullptr);
    RunHook(hookInstallPageHeap);
    StartWindowsSockets();

    TraceCurrentTime();
    TraceLanguage();
    GetPlatformInformation(&g_infoPlatform);
    TraceProcessor();
    TraceMemory();

    CreateGlobalMutex();
    CreateGlobalCriticalSection();
    AllocateSlot(g_tlsThread);
    AllocateSlot(g_tlsStorage);
    ResetMilliseconds();
    ::timeBeginPeriod(1);

    RunHook(hookCreateInternetSession);
    RunHook(hookRegisterURLSchemes);
}

void Finalize()
{
    // A shut-down without a start-up is refused: a count below 0 would make
    // every later start-up a no-op.
    int nCount = __atomic_load_n(&s_nStartupCount, __ATOMIC_ACQUIRE);
    do
    {
        if (nCount <= 0)
        {
            Trace("KSystem::Finalize called without KSystem::Initialize\n");
            return;
        }
    } while (!__atomic_compare_exchange_n(&s_nStartupCount, &nCount, nCount - 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    if (nCount != 1)
        return;

    Trace("KSystem::Finalize\n");
    g_dnsLibServ.NotifyRelease(nullptr);
    RunHook(hookStopStockThreads);
    RunHook(hookClearLowMemoryCallbacks);
    RunHook(hookDeleteInternetSession);
    RunHook(hookClearDefaultEnvironment);
    RunHook(hookClearURLSchemes);
    RunHook(hookClearLowMemoryCallbacks);

    DeleteGlobalMutex();
    DeleteGlobalCriticalSection();

    RunHook(hookReleaseThreadStorage);
    FreeSlot(g_tlsThread);
    FreeSlot(g_tlsStorage);
    RunHook(hookRemovePageHeap);
}

} // namespace KSystem
