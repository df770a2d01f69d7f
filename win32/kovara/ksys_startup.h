// Start-up and shut-down of the system library, and the process-wide
// information that start-up gathers.
//
// Initialize and Finalize are counted: n start-ups need n shut-downs, and
// only the outermost pair acts.  Start-up sets up COM and Windows Sockets
// 1.1, writes a report of the machine to the trace (time and time zone,
// language, processor, memory), fills the information globals below, creates
// the engine-wide locks and the two thread-local slots, resets the
// millisecond clock and asks for a 1 ms timer resolution.  Shut-down releases
// the library-wide dependants (g_dnsLibServ), deletes the locks and frees the
// slots; COM, Windows Sockets and the timer resolution stay as they are.
//
// Parts of the library that are built on top of this one (the page heap,
// the Internet session, the URL schemes, the stock threads, the default
// environment, the threads' named storage) take part through start-up
// hooks, which they install during static initialisation.  A step whose hook
// is not installed is skipped.
#pragma once

#include "base/nsl_export.h"
#include "win32/kovara/ksys_platform.h"

namespace KSystem {

enum LanguageType
{
    languageJapanese = 0,
    languageEnglish = 1,
};

enum CPU_Family
{
    cpuFamilyUnknown = 0,
};

// Thread-local slot index value of a slot that is not allocated.
constexpr uint32_t TlsNotAllocated = 0xFFFFFFFF;

// The calling thread's KThread object; TlsNotAllocated outside start-up.
NSL_EXPORT extern uint32_t g_tlsThread;
// The calling thread's named storage; TlsNotAllocated outside start-up.
NSL_EXPORT extern uint32_t g_tlsStorage;
// The user-interface language: Japanese when the user's language ID is a
// Japanese one, else English.
NSL_EXPORT extern LanguageType g_languageTarget;
NSL_EXPORT extern PLATFORM_INFORMATION g_infoPlatform;
NSL_EXPORT extern CPU_Family g_cpuFamily;
NSL_EXPORT extern uint64_t g_cpuFeatures;
NSL_EXPORT extern uint32_t g_cpuLogicalCount;

NSL_EXPORT void Initialize();
NSL_EXPORT void Finalize();

// The language of a Windows language ID: Japanese when its low 7 bits are
// 0x11 (the Japanese primary language), else English.
NSL_EXPORT LanguageType LanguageFromLangID(uint32_t nLangID);

// The places in start-up and shut-down where other parts of the library
// hook in, in the order they run.
enum StartupHook
{
    // Start-up.
    hookInstallPageHeap,        // after COM, before Windows Sockets
    hookCreateInternetSession,  // after the locks, the slots, the clock and the timer
    hookRegisterURLSchemes,     // last
    // Shut-down, after the library-wide dependants have been released.
    hookStopStockThreads,
    hookClearLowMemoryCallbacks, // runs twice: here and after hookClearURLSchemes
    hookDeleteInternetSession,
    hookClearDefaultEnvironment,
    hookClearURLSchemes,
    hookReleaseThreadStorage,    // after the locks are deleted, before the slots are freed
    hookRemovePageHeap,          // last
    hookCount
};

typedef void (*KStartupHookFunc)();

// Installs the routine of a hook (null removes it) and returns the previous
// one; an index outside the enumeration changes nothing and returns null.
NSL_EXPORT KStartupHookFunc SetStartupHook(int nHook, KStartupHookFunc pfnHook);

} // namespace KSystem
