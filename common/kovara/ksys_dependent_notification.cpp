#include "common/kovara/ksys_dependent_notification.h"

#include "win32/kovara/ksys_critical_section.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KDependentNotification, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KDependentNotificationServer, KSystem::KDependentNotification)

// Constructed before the program's ordinary static objects, so that their
// constructors may already attach dependants to it.
KDependentNotificationServer g_dnsLibServ __attribute__((init_priority(200)));

namespace {

// One level of g_csmutexGlobal for the scope.
struct GlobalLock
{
    GlobalLock() { LockGlobalCriticalSection(); }
    ~GlobalLock() { UnlockGlobalCriticalSection(); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

typedef KSmartReference<KDependentNotification> DependentReference;

} // namespace

//
// KDependentNotification
//

KDependentNotification::KDependentNotification() : m_pPrev(nullptr), m_pNext(nullptr)
{
}

KDependentNotification::~KDependentNotification()
{
    KDependentNotificationServer *pServer;
    {
        GlobalLock lock;
        pServer = GetServer();
        // The server died first; its former dependants still link to one
        // another.
        if (pServer == nullptr)
            UnlinkNeighbours();
    }
    // Outside the lock, so that the server's release hook may run unlocked.
    if (pServer != nullptr)
        pServer->RemoveDependent(this);
}

void KDependentNotification::NotifyValue(KDependentNotificationServer *, uint32_t)
{
}

void KDependentNotification::NotifyChange(KDependentNotificationServer *)
{
}

void KDependentNotification::NotifyRelease(KDependentNotificationServer *)
{
}

KDependentNotificationServer *KDependentNotification::GetServer() const
{
    // Only AddDependent sets the reference, always to a server.
    return static_cast<KDependentNotificationServer *>(m_refServer.GetReference());
}

void KDependentNotification::UnlinkNeighbours()
{
    if (m_pPrev != nullptr)
        m_pPrev->m_pNext = m_pNext;
    if (m_pNext != nullptr)
        m_pNext->m_pPrev = m_pPrev;
    m_pPrev = nullptr;
    m_pNext = nullptr;
}

//
// KDependentNotificationServer
//

KDependentNotificationServer::KDependentNotificationServer() : m_pFirst(nullptr)
{
}

KDependentNotificationServer::~KDependentNotificationServer()
{
    // The dependant part leaves this server's own server; the object part
    // then clears the server references of this server's dependants.
}

int KDependentNotificationServer::AddDependent(KDependentNotification *pDependent)
{
    if (pDependent == nullptr)
        return 1;
    GlobalLock lock;
    KDependentNotificationServer *pCurrent = pDependent->GetServer();
    if (pCurrent == this)
        return 0;
    // A loop of servers would make every broadcast recurse without end.
    for (KDependentNotification *pServer = this; pServer != nullptr; pServer = pServer->GetServer()) {
        if (pServer == pDependent)
            return 1;
    }
    if (pCurrent != nullptr)
        pCurrent->RemoveDependent(pDependent);
    // Links left over from a server that died are dropped before joining.
    pDependent->UnlinkNeighbours();
    pDependent->m_refServer.SetReference(this);
    pDependent->m_pPrev = nullptr;
    pDependent->m_pNext = m_pFirst;
    if (m_pFirst != nullptr)
        m_pFirst->m_pPrev = pDependent;
    m_pFirst = pDependent;
    return 0;
}

int KDependentNotificationServer::RemoveDependent(KDependentNotification *pDependent)
{
    if (pDependent == nullptr)
        return 1;
    KObject *pLast;
    {
        GlobalLock lock;
        if (pDependent->GetServer() != this)
            return 1;
        if (m_pFirst == pDependent)
            m_pFirst = pDependent->m_pNext;
        pDependent->UnlinkNeighbours();
        // Letting go of the server keeps the server's reference list free of
        // dependants that are no longer listed, and lets a later AddDependent
        // on this server attach the dependant again.
        pLast = pDependent->m_refServer.Detach();
    }
    // After this call's lock level, as for synchronised references: the hook
    // may delete this server.
    if (pLast != nullptr)
        pLast->OnReleaseReference();
    return 0;
}

// The broadcast holds the dependant being called and the next one in
// synchronised references: one that dies during a callback reads as null.
// A dependant that destroys the next one therefore ends the broadcast after
// itself.
template <class Call> void KDependentNotificationServer::Broadcast(Call call)
{
    LockGlobalCriticalSection();
    DependentReference refCurrent(m_pFirst);
    for (;;) {
        KDependentNotification *pDependent = refCurrent.Get();
        if (pDependent == nullptr)
            break;
        DependentReference refNext(pDependent->m_pNext);
        // The callback runs with this call's lock level released.  Should it
        // throw, the level is already given back and the references release
        // themselves.
        UnlockGlobalCriticalSection();
        call(pDependent);
        LockGlobalCriticalSection();
        refCurrent = refNext;
    }
    refCurrent.ReleaseReference();
    UnlockGlobalCriticalSection();
}

void KDependentNotificationServer::NotifyValue(KDependentNotificationServer *, uint32_t nValue)
{
    Broadcast([this, nValue](KDependentNotification *pDependent) { pDependent->NotifyValue(this, nValue); });
}

void KDependentNotificationServer::NotifyChange(KDependentNotificationServer *)
{
    Broadcast([this](KDependentNotification *pDependent) { pDependent->NotifyChange(this); });
}

void KDependentNotificationServer::NotifyRelease(KDependentNotificationServer *)
{
    LockGlobalCriticalSection();
    DependentReference refCurrent(m_pFirst);
    for (;;) {
        KDependentNotification *pDependent = refCurrent.Get();
        if (pDependent == nullptr)
            break;
        DependentReference refNext(pDependent->m_pNext);
        UnlockGlobalCriticalSection();
        pDependent->NotifyRelease(this);
        LockGlobalCriticalSection();
        pDependent = refCurrent.Get();
        // The callback may have changed the list: the next one is read again,
        // unless the dependant died or now belongs to another server (whose
        // list the broadcast must not wander into).
        if (pDependent != nullptr && pDependent->GetServer() == this) {
            refNext = pDependent->m_pNext;
            RemoveDependent(pDependent);
        }
        refCurrent = refNext;
    }
    refCurrent.ReleaseReference();
    UnlockGlobalCriticalSection();
}

} // namespace KSystem
