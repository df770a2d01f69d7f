// The few platform services the portable processor and VM reach through
// plain functions: the engine-wide lock and mutex, the processor's leave
// and unlocked signals, waits, the program's exports and the report box.  Their bodies live in the Windows half (win32/qvxxs).
#pragma once

#include <cstdint>

namespace KSystem {
class KSynchronismInterface;
} // namespace KSystem

namespace NXSKovara2Processor {
namespace Platform {

// Sets signalLeave (when the processor is started).
void SignalLeave();
// KSystem::g_csmutexGlobal.
void LockEngine();
void UnlockEngine();
// KSystem::g_mutexGlobal, waited for without limit.
void LockGlobalMutex();
void UnlockGlobalMutex();
// signalUnlocked as a waitable (null before start-up).
KSystem::KSynchronismInterface *GetUnlockedSignal();
// The waitable's wait: 0 signalled, 4 timed out, 1 failure.
int WaitOn(KSystem::KSynchronismInterface *pWaitable, uint32_t nMilliseconds);
void Sleep(uint32_t nMilliseconds);
// The program's own export of the name, or null.
void *GetProgramExport(const wchar_t *pwszName);
// The report box (information icon) owned by the engine's first window,
// waited for until it is closed.
void ShowReportBox(const wchar_t *pwszText, const wchar_t *pwszCaption);
// A lock of one object's own (a critical section): made, held and
// released, and deleted with its owner; null when it cannot be made.
void *NewObjectLock();
void DeleteObjectLock(void *pLock);
void HoldObjectLock(void *pLock);
void ReleaseObjectLock(void *pLock);
// A manual-reset event made not signalled (a KSystem::KSignalEvent), null
// when it cannot be made; set or reset, and deleted.
KSystem::KSynchronismInterface *NewSignal();
void SetSignal(KSystem::KSynchronismInterface *pSignal, bool bSignaled);
void DeleteSignal(KSystem::KSynchronismInterface *pSignal);
// A host thread (a KSystem::KThread) that runs pfnRoutine (pArgument) once
// begun; null when it cannot be made.  Delete only a thread that was never
// begun or has ended.
void *NewHostThread(void (*pfnRoutine)(void *), void *pArgument);
void DeleteHostThread(void *pThread);
// 0 started, 1 failure.
int BeginHostThread(void *pThread);
// The thread as a waitable (its wait: 0 ended, 4 timed out, 1 not begun).
KSystem::KSynchronismInterface *GetHostThreadWaitable(void *pThread);
bool IsHostThreadRunning(void *pThread);
bool IsCurrentHostThread(void *pThread);

} // namespace Platform
} // namespace NXSKovara2Processor
