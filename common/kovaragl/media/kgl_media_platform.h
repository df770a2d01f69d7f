// The few platform services the portable sound classes reach through plain
// functions: a lock of one object's own, a manual-reset event, a job on a
// pooled stock thread and the engine-wide sharable mutex.  Their bodies live
// in the Windows half (win32/kovaragl/kgl_media_platform.cpp), so that the
// portable headers include no Windows-specific one.
#pragma once

#include <cstdint>

namespace KSystem {
class KSharableMutex;
} // namespace KSystem

namespace KovaraGL {

class KGLAudioPlayerInterface;
class KGLMediaPlayerInterface;

namespace MediaPlatform {

// A recursive lock (a critical section); null when it cannot be made.
// Holding or releasing a null lock does nothing.
void *NewLock();
void DeleteLock(void *pLock);
void HoldLock(void *pLock);
void ReleaseLock(void *pLock);

// A manual-reset event, created non-signalled; null when it cannot be made.
void *NewEvent();
void DeleteEvent(void *pEvent);
// Set (raise) or reset (lower) the event; true when that succeeded.
bool RaiseEvent(void *pEvent);
bool LowerEvent(void *pEvent);
// Waits for the event without limit (returns at once for null).
void WaitEvent(void *pEvent);
// Waits for the event at most the milliseconds (0: only tests it); true
// when it is raised (false for null).
bool WaitEventFor(void *pEvent, uint32_t nMilliseconds);

// Runs function(argument) on a pooled stock thread; false when no thread
// could be had (the job does not run).
bool RunPooledJob(void (*pfnJob)(void *), void *pArgument);

// Suspends the calling thread for the milliseconds.
void SleepFor(uint32_t nMilliseconds);

// A new player of the system media framework (owned by the caller), or null
// when the platform has none.
KGLAudioPlayerInterface *NewSystemAudioPlayer();
// A new movie player of the system media framework (the render player), and
// a new player of video capture devices; null when the platform has none.
KGLMediaPlayerInterface *NewSystemMediaPlayer();
KGLMediaPlayerInterface *NewVideoCapturePlayer();

// The engine-wide sharable mutex, created when it does not exist yet.
KSystem::KSharableMutex *GetGlobalMutex();
// Takes the sharable mutex (recursively), waiting at most the milliseconds;
// true when it is held.  A null mutex is never held.
bool HoldSharableMutexFor(KSystem::KSharableMutex *pMutex, uint32_t nMilliseconds);
// Gives one level of the sharable mutex back.
void ReleaseSharableMutex(KSystem::KSharableMutex *pMutex);

// Holds a lock for the life of a scope.
class HeldLock
{
public:
    explicit HeldLock(void *pLock) : m_pLock(pLock) { HoldLock(m_pLock); }
    ~HeldLock() { ReleaseLock(m_pLock); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    void *m_pLock;
};

} // namespace MediaPlatform
} // namespace KovaraGL
