/*
 * Asks Windows and the processor about the machine the program runs on and reduces the answers to
 * small records, bit sets and numbers. Version and processor detection are each split in two: one
 * function fetches the raw facts, another derives the result purely from its arguments, so the
 * rules can be run with made-up input. Time zones travel as a bias in seconds, positive west of
 * UTC, from the query to the formatter. The one thing kept between calls is a function pointer
 * looked up in kernel32.dll; everything else is asked anew.
 */
#include "win32/kovara/ksys_platform.h"

#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"

#include <cpuid.h>
#include <cstdio>

// VerifyVersionInfoW compares major, minor and service pack as a hierarchy: a lower field counts
// only when the higher ones are equal. So 10.0 passes a test for 6.3 although its minor number is
// smaller. Windows answers as 6.2 to a process whose manifest does not declare support for 8.1 or
// later.
bool IsWindowsVersionOrGreater(int nMajor, int nMinor)
{
    OSVERSIONINFOEXW osvi = {};
    osvi.dwOSVersionInfoSize = sizeof(osvi);
    osvi.dwMajorVersion = static_cast<DWORD>(nMajor);
    osvi.dwMinorVersion = static_cast<DWORD>(nMinor);
    osvi.wServicePackMajor = 0;
    DWORDLONG dwlMask = 0;
    dwlMask = ::VerSetConditionMask(dwlMask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    dwlMask = ::VerSetConditionMask(dwlMask, VER_MINORVERSION, VER_GREATER_EQUAL);
    dwlMask = ::VerSetConditionMask(dwlMask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return ::VerifyVersionInfoW(&osvi, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                                dwlMask) != FALSE;
}

namespace KSystem {

bool IsWindowsXPOrGreater()
{
    return ::IsWindowsVersionOrGreater(5, 1);
}

bool IsWindows7OrGreater()
{
    return ::IsWindowsVersionOrGreater(6, 1);
}

bool IsWindows8OrGreater()
{
    return ::IsWindowsVersionOrGreater(6, 2);
}

bool IsWindows8Point1OrGreater()
{
    return ::IsWindowsVersionOrGreater(6, 3);
}

bool IsWindows10OrGreater()
{
    return ::IsWindowsVersionOrGreater(10, 0);
}

// Tests for the workstation type and negates the answer, because domain controllers and plain
// servers have two different product types and both must count. A failing call therefore also
// reads as a server.
bool IsWindowsServer()
{
    OSVERSIONINFOEXW osvi = {};
    osvi.dwOSVersionInfoSize = sizeof(osvi);
    osvi.wProductType = VER_NT_WORKSTATION;
    const DWORDLONG dwlMask = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
    return ::VerifyVersionInfoW(&osvi, VER_PRODUCT_TYPE, dwlMask) == FALSE;
}

// The version holds the major number in the high 16 bits and the minor in the low 16: 6.3 becomes
// 0x60003, 10.0 becomes 0xA0000. With a null argument the record is left untouched.
void ComposePlatformInformation(PLATFORM_INFORMATION *pInfo, bool (*pfnIsVersionOrGreater)(int, int),
                                bool bServer)
{
    if (pInfo == nullptr || pfnIsVersionOrGreater == nullptr)
        return;
    pInfo->m_dwReserved = 0;
    pInfo->m_dwBitWidth = 32;
    // Below 5.1 the version is a fixed value and bServer is ignored.
    if (!pfnIsVersionOrGreater(5, 1))
    {
        pInfo->m_dwPlatform = platformBeforeXP;
        pInfo->m_dwVersion = 0x40009;
        return;
    }
    pInfo->m_dwPlatform = bServer ? platformServer : platformWorkstation;
    // Highest version first: each test means "or greater", so 10.0 would also satisfy the later
    // ones. A server below 6.1 gets 0x60000 without a further question.
    if (pfnIsVersionOrGreater(10, 0))
        pInfo->m_dwVersion = 0xA0000;
    else if (pfnIsVersionOrGreater(6, 3))
        pInfo->m_dwVersion = 0x60003;
    else if (pfnIsVersionOrGreater(6, 2))
        pInfo->m_dwVersion = 0x60002;
    else if (pfnIsVersionOrGreater(6, 1))
        pInfo->m_dwVersion = 0x60001;
    else if (bServer)
        pInfo->m_dwVersion = 0x60000;
    else if (pfnIsVersionOrGreater(6, 0))
        pInfo->m_dwVersion = 0x60000;
    else
        pInfo->m_dwVersion = 0x50001;
}

void GetPlatformInformation(PLATFORM_INFORMATION *pInfo)
{
    ComposePlatformInformation(pInfo, &::IsWindowsVersionOrGreater, IsWindowsServer());
}

// The tests are nested so that a later SSE level is reported only together with those before it:
// EDX with bit 26 but not bit 25 gives neither SSE nor SSE2.
uint64_t ProcessorFeaturesFromCpuid(uint32_t dwEdx, uint32_t dwEcx)
{
    uint64_t nFeatures = 0;
    if (dwEdx & (1u << 23))
        nFeatures |= NSL_PROCESSOR_MMX;
    if (dwEdx & (1u << 25))
    {
        nFeatures |= NSL_PROCESSOR_SSE;
        if (dwEdx & (1u << 26))
        {
            nFeatures |= NSL_PROCESSOR_SSE2;
            if (dwEcx & 1u)
                nFeatures |= NSL_PROCESSOR_SSE3;
        }
    }
    return nFeatures;
}

uint64_t DetectProcessorFeatures()
{
    unsigned int nEax = 0, nEbx = 0, nEcx = 0, nEdx = 0;
    // Leaf 0 gives the highest leaf; a processor without leaf 1 reports no
    // features.
    __cpuid(0, nEax, nEbx, nEcx, nEdx);
    if (nEax < 1)
        return 0;
    __cpuid(1, nEax, nEbx, nEcx, nEdx);
    return ProcessorFeaturesFromCpuid(nEdx, nEcx);
}

// Counts the bits of the system mask, not the process mask, so restricting the process's affinity
// does not lower the result: a mask of 0xFF gives 8. The mask describes a single processor group.
// Callers must be ready for 0, returned on failure.
uint32_t GetLogicalProcessorCount()
{
    DWORD_PTR dwProcessMask = 0, dwSystemMask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &dwProcessMask, &dwSystemMask))
        return 0;
    return static_cast<uint32_t>(__builtin_popcountll(static_cast<unsigned long long>(dwSystemMask)));
}

namespace {

typedef BOOL(WINAPI *GlobalMemoryStatusExFunc)(LPMEMORYSTATUSEX);

// GlobalMemoryStatusEx as found in kernel32.dll on first use, or null.
GlobalMemoryStatusExFunc FindGlobalMemoryStatusEx()
{
    // Initialised once, even with several threads arriving together; a null result is kept too.
    static const GlobalMemoryStatusExFunc s_pfn = [] {
        HMODULE hKernel = ::GetModuleHandleW(L"kernel32.dll");
        if (hKernel == nullptr)
            return static_cast<GlobalMemoryStatusExFunc>(nullptr);
        return reinterpret_cast<GlobalMemoryStatusExFunc>(
            reinterpret_cast<void *>(::GetProcAddress(hKernel, "GlobalMemoryStatusEx")));
    }();
    return s_pfn;
}

} // namespace

void GetMemoryStatus(MEMORY_STATUS *pStatus)
{
    if (pStatus == nullptr)
        return;
    if (GlobalMemoryStatusExFunc pfn = FindGlobalMemoryStatusEx())
    {
        MEMORYSTATUSEX status = {};
        // The call fails unless the length is set beforehand; a failure falls through to the older
        // function below.
        status.dwLength = sizeof(status);
        if (pfn(&status))
        {
            pStatus->m_nTotalPhysical = status.ullTotalPhys;
            pStatus->m_nAvailPhysical = status.ullAvailPhys;
            pStatus->m_nTotalVirtual = status.ullTotalVirtual;
            pStatus->m_nAvailVirtual = status.ullAvailVirtual;
            return;
        }
    }
    MEMORYSTATUS status = {};
    status.dwLength = sizeof(status);
    ::GlobalMemoryStatus(&status);
    pStatus->m_nTotalPhysical = static_cast<uint32_t>(status.dwTotalPhys);
    pStatus->m_nAvailPhysical = static_cast<uint32_t>(status.dwAvailPhys);
    pStatus->m_nTotalVirtual = static_cast<uint32_t>(status.dwTotalVirtual);
    pStatus->m_nAvailVirtual = static_cast<uint32_t>(status.dwAvailVirtual);
}

namespace {

// Always terminates a usable buffer: nSize 8 takes up to 7 characters and the terminator. A null
// source gives an empty string.
void CopyZoneName(wchar_t *pwszName, int nSize, const wchar_t *pwszFrom)
{
    if (pwszName == nullptr || nSize <= 0)
        return;
    int i = 0;
    // The system's name field holds 32 characters and may lack a terminator.
    for (; pwszFrom != nullptr && i < nSize - 1 && i < 32 && pwszFrom[i] != 0; ++i)
        pwszName[i] = pwszFrom[i];
    pwszName[i] = 0;
}

} // namespace

// Windows defines the bias as UTC minus local time, in minutes. Bias -60 with DaylightBias -60
// gives -7200 seconds in summer, which FormatTimeZoneOffset writes as +02:00. Failure gives 0 and
// an empty name.
int QueryTimeZone(wchar_t *pwszName, int nSize)
{
    TIME_ZONE_INFORMATION tzi = {};
    switch (::GetTimeZoneInformation(&tzi))
    {
    case TIME_ZONE_ID_UNKNOWN:
    case TIME_ZONE_ID_STANDARD:
        CopyZoneName(pwszName, nSize, tzi.StandardName);
        return static_cast<int>(tzi.Bias) * 60;
    case TIME_ZONE_ID_DAYLIGHT:
        CopyZoneName(pwszName, nSize, tzi.DaylightName);
        return static_cast<int>(tzi.Bias + tzi.DaylightBias) * 60;
    default:
        CopyZoneName(pwszName, nSize, nullptr);
        return 0;
    }
}

int FormatTimeZoneOffset(int nBiasSeconds, char *pszText, int nSize)
{
    // Minutes east of UTC.  The sign is written on its own: an offset of
    // less than an hour west has no negative hour to carry it.
    const int nMinutes = -nBiasSeconds / 60;
    // The absolute value keeps both fields unsigned: 12600 gives -210 minutes, then 210 / 60 = 3
    // and 210 % 60 = 30, so "-03:30".
    const int nAbsolute = nMinutes < 0 ? -nMinutes : nMinutes;
    char szText[16];
    const int nLength = std::snprintf(szText, sizeof(szText), "%c%02d:%02d", nMinutes < 0 ? '-' : '+',
                                      nAbsolute / 60, nAbsolute % 60);
    if (pszText != nullptr && nSize > 0)
    {
        int i = 0;
        for (; i < nLength && i < nSize - 1; ++i)
            pszText[i] = szText[i];
        pszText[i] = 0;
    }
    // The full length, even if the buffer was shorter: nSize 4 stores "-03" and returns 6.
    return nLength;
}

// The call inside needs its leading ::, or it would find this function and recurse without end.
void Sleep(uint32_t nMilliseconds)
{
    ::Sleep(nMilliseconds);
}

void *GetOwnProcAddress(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    KString strName(pwszName);
    KArray<char> arrayName;
    const char *pszName = strName.ToMultiByte(arrayName);
    if (pszName == nullptr || pszName[0] == 0)
        return nullptr;
    // GetProcAddress takes narrow names only, hence the conversion. The null module name means the
    // executable that started the process, so only its exports are searched.
    return reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(nullptr), pszName));
}

} // namespace KSystem
