// The scenario runtime's recursive locks: the module manager's cache lock and
// a thread's interrupt-queue lock; and the engine-wide mutex.  The section itself lives in the Windows
// half of the area (win32/calvoria/cgl_lock.cpp), so that portable code only
// holds a pointer to it.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {
class KCriticalSection;
} // namespace KSystem

namespace CalvoriaGL {

// A new recursive section, or null when memory runs out.
NSL_EXPORT KSystem::KCriticalSection *NewLockSection();
NSL_EXPORT void DeleteLockSection(KSystem::KCriticalSection *pSection);
NSL_EXPORT void EnterLockSection(KSystem::KCriticalSection *pSection);
NSL_EXPORT void LeaveLockSection(KSystem::KCriticalSection *pSection);

// The engine-wide sharable mutex, taken waiting without limit, around
// changes that the reader's input makes at the same time.
NSL_EXPORT void LockEngineMutex();
NSL_EXPORT void UnlockEngineMutex();

// Holds a section for the life of a scope; null holds nothing.
class CGLLockHold
{
public:
    explicit CGLLockHold(KSystem::KCriticalSection *pSection) : m_pSection(pSection) { EnterLockSection(m_pSection); }
    ~CGLLockHold() { LeaveLockSection(m_pSection); }
    CGLLockHold(const CGLLockHold &) = delete;
    CGLLockHold &operator=(const CGLLockHold &) = delete;

private:
    KSystem::KCriticalSection *m_pSection;
};

} // namespace CalvoriaGL
