// The few platform services the portable processor and VM reach through
// plain functions: the engine-wide lock and mutex, and the processor's
// leave signal.  Their bodies live in the Windows half (win32/qvxxs).
#pragma once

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

} // namespace Platform
} // namespace NXSKovara2Processor
