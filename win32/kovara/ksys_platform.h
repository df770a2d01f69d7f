// Platform, processor and process services of the system library: the
// Windows version tests and the platform record, processor features and
// count, memory status, the time zone, sleeping and the look-up of the
// program's own exports.
#pragma once

#include "base/nsl_export.h"

// True when the running system is at least major.minor with service pack 0:
// one version-information test with greater-or-equal conditions on the major
// version, the minor version and the service-pack major version.  The
// answer follows what the system reports to this program, which depends on
// the operating systems the executable's manifest declares it supports.
NSL_EXPORT bool IsWindowsVersionOrGreater(int nMajor, int nMinor);

namespace KSystem {

enum : uint32_t
{
    // Platform kinds.
    platformBeforeXP = 0x1000001,   // older than Windows XP: 8-bit system calls
    platformWorkstation = 0x1000002, // Windows XP or later, workstation
    platformServer = 0x1000003,      // Windows XP or later, server
};

// The platform record, four 32-bit words in this order.
struct NSL_EXPORT PLATFORM_INFORMATION
{
    uint32_t m_dwReserved; // 0
    uint32_t m_dwPlatform; // platform kind
    uint32_t m_dwVersion;  // major << 16 | minor
    uint32_t m_dwBitWidth; // 32
};

static_assert(sizeof(PLATFORM_INFORMATION) == 16, "four 32-bit words");

// Memory status in bytes.
struct NSL_EXPORT MEMORY_STATUS
{
    uint64_t m_nTotalPhysical;
    uint64_t m_nAvailPhysical;
    uint64_t m_nTotalVirtual;
    uint64_t m_nAvailVirtual;
};

// Version tests of the running system (service pack 0): at least 5.1, 6.1,
// 6.2, 6.3 and 10.0.
NSL_EXPORT bool IsWindowsXPOrGreater();
NSL_EXPORT bool IsWindows7OrGreater();
NSL_EXPORT bool IsWindows8OrGreater();
NSL_EXPORT bool IsWindows8Point1OrGreater();
NSL_EXPORT bool IsWindows10OrGreater();
// True unless the product type is workstation.
NSL_EXPORT bool IsWindowsServer();

// Fills the platform record of the running system.
NSL_EXPORT void GetPlatformInformation(PLATFORM_INFORMATION *pInfo);
// The record for a system described by a version test and its product type:
// from 5.1 on, the workstation or server kind and the highest of the
// versions 10.0, 6.3, 6.2, 6.1, 6.0 that the test passes (a workstation
// below 6.0 is 5.1; a server below 6.1 is 6.0); below 5.1 the older kind
// with version 4.9.  GetPlatformInformation passes the system's own test.
NSL_EXPORT void ComposePlatformInformation(PLATFORM_INFORMATION *pInfo,
                                           bool (*pfnIsVersionOrGreater)(int nMajor, int nMinor),
                                           bool bServer);

// Processor feature bits (NSL_PROCESSOR_MMX, _SSE, _SSE2, _SSE3 of
// base/nsl_processor.h) from CPUID leaf 1; the upper 32 bits are 0.
NSL_EXPORT uint64_t DetectProcessorFeatures();
// The bits for the leaf-1 EDX and ECX words: MMX from EDX bit 23, SSE from
// EDX bit 25; SSE2 (EDX bit 26) only with SSE, SSE3 (ECX bit 0) only with
// SSE2.
NSL_EXPORT uint64_t ProcessorFeaturesFromCpuid(uint32_t dwEdx, uint32_t dwEcx);
// Processors in the system affinity mask; 0 when it cannot be read.
NSL_EXPORT uint32_t GetLogicalProcessorCount();
// Physical and virtual memory, from GlobalMemoryStatusEx where the system
// has it, else from GlobalMemoryStatus.
NSL_EXPORT void GetMemoryStatus(MEMORY_STATUS *pStatus);

// Copies the name of the time zone now in force into the buffer (nSize
// characters, the terminator included) and returns its bias in seconds
// (UTC = local time + bias).  Without time-zone information the buffer gets
// an empty text and the result is 0.
NSL_EXPORT int QueryTimeZone(wchar_t *pwszName, int nSize);
// Writes the offset of local time east of UTC for a bias in seconds as
// "+09:00" or "-03:30" (whole minutes, truncated) and returns its length;
// the text is cut to fit nSize bytes with its terminator.
NSL_EXPORT int FormatTimeZoneOffset(int nBiasSeconds, char *pszText, int nSize);

// Suspends the calling thread.
NSL_EXPORT void Sleep(uint32_t nMilliseconds);

// The address of an export of the program's own module, the name converted
// to the system ANSI code page; null when there is none.
NSL_EXPORT void *GetOwnProcAddress(const wchar_t *pwszName);

} // namespace KSystem
