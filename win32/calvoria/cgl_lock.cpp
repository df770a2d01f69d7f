// The Windows half of the scenario runtime's locks.
#include "common/calvoria/cgl_lock.h"

#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace CalvoriaGL {

KSystem::KCriticalSection *NewLockSection()
{
    // The caller owns the new section and gives it back through DeleteLockSection.
    return new KSystem::KCriticalSection;
}

void DeleteLockSection(KSystem::KCriticalSection *pSection)
{
    delete pSection;
}

void EnterLockSection(KSystem::KCriticalSection *pSection)
{
    // A null section is skipped here and in LeaveLockSection alike, so a pair of calls given the
    // same pointer stays balanced.
    if (pSection != nullptr)
        pSection->Lock();
}

void LeaveLockSection(KSystem::KCriticalSection *pSection)
{
    if (pSection != nullptr)
        pSection->Unlock();
}

void LockEngineMutex()
{
    KSystem::LockGlobalMutex(-1);
}

void UnlockEngineMutex()
{
    KSystem::UnlockGlobalMutex();
}

} // namespace CalvoriaGL
