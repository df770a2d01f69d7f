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

} // namespace Platform
} // namespace NXSKovara2Processor
