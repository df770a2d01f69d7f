#include "common/kovara/ksys_reference.h"

#include "win32/kovara/ksys_critical_section.h"

namespace KSystem {

// Records and static chains as usual; the virtual kind test and cast are the
// reference's own (below), since they pass foreign classes on to the target.
const NSLRuntimeClass KReference::m_RuntimeClass = {"KSystem::KReference", &KObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KSystem::KReference, KSystem::KObject)
const NSLRuntimeClass KSyncReference::m_RuntimeClass = {"KSystem::KSyncReference", &KReference::m_RuntimeClass,
                                                        nullptr};
NSL_IMPLEMENT_CHAIN_(KSystem::KSyncReference, KSystem::KReference)

namespace {

// One level of g_csmutexGlobal for the scope, also when a hook throws.
struct GlobalLock
{
    GlobalLock() { LockGlobalCriticalSection(); }
    ~GlobalLock() { UnlockGlobalCriticalSection(); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

} // namespace

//
// KReference
//

KReference::KReference() : m_pTarget(nullptr), m_pPrev(nullptr), m_pNext(nullptr)
{
}

KReference::~KReference()
{
    // A derived reference has let go already; this finds no target then.
    KObject *pLast = Unlink();
    if (pLast != nullptr)
        pLast->OnReleaseReference();
}

const NSLRuntimeClass *KReference::GetRuntimeClass() const
{
    return &KReference::m_RuntimeClass;
}

const char *KReference::GetClassName() const
{
    return KReference::m_RuntimeClass.m_pszClassName;
}

bool KReference::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(this, GetReference(), pClass);
}

void *KReference::DynamicCast(const NSLRuntimeClass *pClass)
{
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(this, GetReference(), pClass);
}

void KReference::LinkTo(KObject *pObject)
{
    // The new reference is always first in the list.
    KReference *pHead = pObject->m_pHead;
    m_pPrev = nullptr;
    m_pNext = pHead;
    if (pHead != nullptr)
        pHead->m_pPrev = this;
    pObject->m_pHead = this;
    __atomic_store_n(&m_pTarget, pObject, __ATOMIC_RELAXED);
}

KObject *KReference::Unlink()
{
    KObject *pTarget = m_pTarget;
    if (pTarget == nullptr)
        return nullptr;
    const bool bOnly = m_pPrev == nullptr && m_pNext == nullptr;
    if (m_pPrev != nullptr) {
        m_pPrev->m_pNext = m_pNext;
        if (m_pNext != nullptr)
            m_pNext->m_pPrev = m_pPrev;
    } else {
        pTarget->m_pHead = m_pNext;
        if (m_pNext != nullptr)
            m_pNext->m_pPrev = nullptr;
    }
    m_pPrev = nullptr;
    m_pNext = nullptr;
    __atomic_store_n(&m_pTarget, static_cast<KObject *>(nullptr), __ATOMIC_RELAXED);
    return bOnly ? pTarget : nullptr;
}

KObject *KReference::SetReference(KObject *pObject)
{
    if (pObject == m_pTarget)
        return pObject;
    if (m_pTarget != nullptr)
        ReleaseReference();
    // The old target's hook may have pointed this reference elsewhere; it is
    // never linked into two lists.
    if (pObject != nullptr && m_pTarget == nullptr)
        LinkTo(pObject);
    return pObject;
}

void KReference::ReleaseReference()
{
    KObject *pLast = Unlink();
    if (pLast != nullptr)
        pLast->OnReleaseReference();
}

void KReference::DetachAll()
{
    // The whole list of the target, also when called on a later reference.
    KObject *pTarget = m_pTarget;
    KReference *pReference = pTarget != nullptr && pTarget->m_pHead != nullptr ? pTarget->m_pHead : this;
    while (pReference != nullptr) {
        KReference *pNext = pReference->m_pNext;
        __atomic_store_n(&pReference->m_pTarget, static_cast<KObject *>(nullptr), __ATOMIC_RELAXED);
        pReference->m_pPrev = nullptr;
        pReference->m_pNext = nullptr;
        pReference = pNext;
    }
    if (pTarget != nullptr)
        pTarget->m_pHead = nullptr;
}

//
// KSyncReference
//

KSyncReference::KSyncReference()
{
}

KSyncReference::KSyncReference(KObject *pObject)
{
    KSyncReference::SetReference(pObject);
}

KSyncReference::KSyncReference(const KSyncReference &reference) : KReference()
{
    GlobalLock lock;
    KSyncReference::SetReference(reference.m_pTarget);
}

KSyncReference &KSyncReference::operator=(const KSyncReference &reference)
{
    GlobalLock lock;
    SetReference(reference.m_pTarget);
    return *this;
}

KSyncReference::~KSyncReference()
{
    KSyncReference::ReleaseReference();
}

const NSLRuntimeClass *KSyncReference::GetRuntimeClass() const
{
    return &KSyncReference::m_RuntimeClass;
}

const char *KSyncReference::GetClassName() const
{
    return KSyncReference::m_RuntimeClass.m_pszClassName;
}

bool KSyncReference::IsKindOf(const NSLRuntimeClass *pClass) const
{
    // The target is read without the lock.
    return NSLClassKindOf(pClass) || ForwardIsKindOf(this, GetReference(), pClass);
}

void *KSyncReference::DynamicCast(const NSLRuntimeClass *pClass)
{
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(this, GetReference(), pClass);
}

KObject *KSyncReference::SetReference(KObject *pObject)
{
    GlobalLock lock;
    return KReference::SetReference(pObject);
}

void KSyncReference::ReleaseReference()
{
    KObject *pLast;
    {
        GlobalLock lock;
        pLast = Unlink();
    }
    // After this call's own lock level: the hook may delete the target or
    // take other locks.
    if (pLast != nullptr)
        pLast->OnReleaseReference();
}

void KSyncReference::DetachAll()
{
    GlobalLock lock;
    KReference::DetachAll();
}

} // namespace KSystem
