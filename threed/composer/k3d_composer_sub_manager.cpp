// The document's scenario-module manager: its cache, then the linked ones.
#include "threed/composer/k3d_composer_sub_manager.h"

#include "common/calvoria/cgl_lock.h"

namespace KovaraGL {

// Looks modules up and releases them in one document's own cache first, then in a list of linked
// managers. FindModule and ReleaseModule each put a Walk on their stack, chain it into m_pWalks
// and call NextLinked under m_csLock; the lock is open only while the linked manager itself is
// asked. The reference is copied out of the list, so an unlink meanwhile cannot take it away. A
// walk must be unchained by EndWalk before its method returns, or m_pWalks would point into a dead
// stack frame.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::CGLSubManager, CalvoriaGL::CGLModuleManager)

using CalvoriaGL::CGLLockHold;
using CalvoriaGL::CGLModule;
using CalvoriaGL::CGLModuleManager;
using CalvoriaGL::EnterLockSection;
using CalvoriaGL::LeaveLockSection;
using LinkedRef = KSystem::KSmartReference<CGLModuleManager>;

K3DSceneComposer::CGLSubManager::CGLSubManager() : m_pComposer(nullptr), m_pWalks(nullptr)
{
    m_nMaxIdle = maxIdleModules;
}

K3DSceneComposer::CGLSubManager::~CGLSubManager()
{
    CGLLockHold hold(m_csLock);
    m_linked.RemoveAll();
}

bool K3DSceneComposer::CGLSubManager::NextLinked(Walk &walk, LinkedRef &target)
{
    while (walk.m_nNext < m_linked.GetLength())
    {
        LinkedRef *pRef = m_linked.GetAt(walk.m_nNext++);
        if (pRef != nullptr && pRef->Get() != nullptr)
        {
            target.SetReference(pRef->Get());
            return true;
        }
    }
    return false;
}

void K3DSceneComposer::CGLSubManager::EndWalk(Walk &walk)
{
    // Searches the chain instead of popping its head: walks of several threads can be chained at
    // once, and the one that ends need not be the newest.
    for (Walk **ppWalk = &m_pWalks; *ppWalk != nullptr; ppWalk = &(*ppWalk)->m_pOuter)
        if (*ppWalk == &walk)
        {
            *ppWalk = walk.m_pOuter;
            return;
        }
}

CGLModule *K3DSceneComposer::CGLSubManager::FindModule(const wchar_t *pwszPath)
{
    EnterLockSection(m_csLock);
    CGLModule *pModule = CGLModuleManager::FindModule(pwszPath);
    Walk walk{0, m_pWalks};
    m_pWalks = &walk;
    LinkedRef target;
    // A find in the own cache skips the loop. The lock is taken again before the next test,
    // because NextLinked reads m_linked.
    while (pModule == nullptr && NextLinked(walk, target))
    {
        LeaveLockSection(m_csLock);
        pModule = target->FindModule(pwszPath);
        EnterLockSection(m_csLock);
    }
    EndWalk(walk);
    LeaveLockSection(m_csLock);
    return pModule;
}

int K3DSceneComposer::CGLSubManager::ReleaseModule(CGLModule *pModule)
{
    EnterLockSection(m_csLock);
    if (ContainsModule(pModule))
    {
        const int nResult = CGLModuleManager::ReleaseModule(pModule);
        LeaveLockSection(m_csLock);
        return nResult;
    }
    int nResult = 1;
    Walk walk{0, m_pWalks};
    m_pWalks = &walk;
    LinkedRef target;
    // A result of 1 means not found so far, so the walk goes on past a manager that answers 1;
    // another result ends it.
    while (nResult == 1 && pModule != nullptr && NextLinked(walk, target))
    {
        LeaveLockSection(m_csLock);
        // A linked manager of the same kind answers for its own links too.
        CGLModuleManager *pManager = target.Get();
        if (auto *pSub = static_cast<CGLSubManager *>(pManager->DynamicCast(&CGLSubManager::m_RuntimeClass)))
            nResult = pSub->ReleaseModule(pModule);
        else if (pManager->ContainsModule(pModule))
            nResult = pManager->ReleaseModule(pModule);
        EnterLockSection(m_csLock);
    }
    EndWalk(walk);
    LeaveLockSection(m_csLock);
    return nResult;
}

KSystem::KFileInterface *K3DSceneComposer::CGLSubManager::OpenFile(const wchar_t *pwszPath)
{
    return CGLModuleManager::OpenFile(pwszPath);
}

void K3DSceneComposer::CGLSubManager::AddLinkedManager(CGLModuleManager *pManager)
{
    if (pManager == nullptr || pManager == this)
        return;
    CGLLockHold hold(m_csLock);
    for (uint32_t i = 0; i < m_linked.GetLength(); ++i)
        if (m_linked.GetAt(i)->Get() == pManager)
            return;
    auto *pRef = new LinkedRef;
    pRef->SetReference(pManager);
    m_linked.Add(pRef);
}

void K3DSceneComposer::CGLSubManager::RemoveLinkedManager(CGLModuleManager *pManager)
{
    CGLLockHold hold(m_csLock);
    for (uint32_t i = 0; i < m_linked.GetLength(); ++i)
    {
        LinkedRef *pRef = m_linked.GetAt(i);
        // A reference whose manager is gone is dropped on the way.
        if (pRef->Get() != pManager && pRef->Get() != nullptr)
            continue;
        m_linked.RemoveAt(i, 1);
        // With A, B, C linked and a walk about to ask index 2, removing A leaves C at index 1; the
        // walk moves to 1 as well and skips nobody.
        for (Walk *pWalk = m_pWalks; pWalk != nullptr; pWalk = pWalk->m_pOuter)
            if (pWalk->m_nNext > i)
                --pWalk->m_nNext;
        // At index 0 the unsigned i wraps, and the loop's ++i brings it back to 0, where the
        // following link now stands.
        --i;
    }
}

uint32_t K3DSceneComposer::CGLSubManager::GetLinkedCount()
{
    CGLLockHold hold(m_csLock);
    return m_linked.GetLength();
}

} // namespace KovaraGL
