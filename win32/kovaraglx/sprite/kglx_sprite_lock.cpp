// The sprite lock over the system's sharable mutex.
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KovaraGL {

KSystem::KSharableMutex *KGLSprite::GetDefaultLock()
{
    // The engine-wide mutex is created by the first request that finds none, so no caller has to
    // set it up beforehand.
    return KSystem::g_mutexGlobal != nullptr ? KSystem::g_mutexGlobal : KSystem::CreateGlobalMutex();
}

int KGLSprite::Lock(int64_t nTimeout)
{
    return m_pLock != nullptr ? m_pLock->Wait(nTimeout) : lockFailed;
}

int KGLSprite::LockAt(const char *, int, int64_t nTimeout)
{
    return Lock(nTimeout);
}

int KGLSprite::Unlock()
{
    if (m_pLock != nullptr)
        m_pLock->Release();
    return 0;
}

// The returned count is what Relock needs to take the holds back; it is 0 without a lock object,
// and WaitForWorkerUnlocked then skips Relock.
int KGLSprite::ReleaseAllLocks()
{
    return m_pLock != nullptr ? m_pLock->ReleaseAllIfSole() : 0;
}

int KGLSprite::Relock(int nCount)
{
    return m_pLock != nullptr ? m_pLock->Relock(nCount) : lockFailed;
}

int KGLSprite::GetLockCount()
{
    return m_pLock != nullptr ? m_pLock->GetLockCount() : 0;
}

} // namespace KovaraGL
