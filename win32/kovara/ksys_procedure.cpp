/*
 * Implements the procedure interface and two ready-made procedures, one calling a plain function
 * and one sharing an inner procedure between a runner and a waiting caller. The shared wrapper is
 * governed by two flags and a waiter count under one lock. OnEnd, Release and Wait each test them,
 * and whichever finds the other side done and no waiter left deletes the wrapper.
 */
#include "win32/kovara/ksys_procedure.h"

#include <cstring>

namespace KSystem {

NSL_IMPLEMENT_INTERFACE_CLASS(KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KProcedureCaller, NSLObject, KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KSyncProcedure, NSLObject, KProcedure)

//
// KProcedure
//

KProcedure::~KProcedure()
{
}

void KProcedure::OnBegin()
{
}

void KProcedure::OnEnd()
{
}

void KProcedure::Abort(int)
{
}

void *KProcedure::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr || pClass->m_pszClassName == nullptr)
        return nullptr;
    // Names are compared by text, not records by address, so a different record carrying the same
    // name also matches.
    return std::strcmp(pClass->m_pszClassName, m_RuntimeClass.m_pszClassName) == 0 ? this : nullptr;
}

//
// KProcedureCaller
//

KProcedureCaller::KProcedureCaller(KProcedureFunction pfnFunction, void *pArgument)
    : m_pfnFunction(pfnFunction), m_pArgument(pArgument)
{
}

KProcedureCaller::~KProcedureCaller()
{
}

int KProcedureCaller::Execute()
{
    if (m_pfnFunction != nullptr)
        m_pfnFunction(m_pArgument);
    return 0;
}

//
// KSyncProcedure
//

KSyncProcedure::KSyncProcedure(KProcedure *pInner, bool bOwnsInner)
    : m_bReleased(0), m_bFinished(0), m_bOwnsInner(bOwnsInner ? 1 : 0), m_nWaiters(0), m_pInner(pInner)
{
    m_eventDone.Create(false);
}

KSyncProcedure::~KSyncProcedure()
{
    m_eventDone.Close();
}

int KSyncProcedure::Execute()
{
    return m_pInner != nullptr ? m_pInner->Execute() : 0;
}

void KSyncProcedure::OnBegin()
{
    if (m_pInner != nullptr)
        m_pInner->OnBegin();
}

void KSyncProcedure::OnEnd()
{
    if (m_pInner != nullptr)
    {
        // The inner procedure ends and, when owned, is deleted before the event is set, so a Wait
        // that returns 0 finds that work done.
        m_pInner->OnEnd();
        if (m_bOwnsInner)
            delete m_pInner;
        m_pInner = nullptr;
    }
    // The event is set inside the section, so a waiter that wakes must take
    // the section before it can decide anything, and finds the flags final.
    m_csSync.Lock();
    m_eventDone.SetSignal();
    if (m_bReleased && m_nWaiters == 0)
    {
        // The lock is a member of the object, so it must be left before the deletion destroys it.
        m_csSync.Unlock();
        delete this;
        return;
    }
    m_bFinished = 1;
    m_csSync.Unlock();
}

void KSyncProcedure::Release()
{
    m_csSync.Lock();
    m_bReleased = 1;
    if (m_bFinished && m_nWaiters == 0)
    {
        m_csSync.Unlock();
        delete this;
        return;
    }
    m_csSync.Unlock();
}

int KSyncProcedure::Wait(long long nMilliseconds)
{
    m_csSync.Lock();
    ++m_nWaiters;
    m_csSync.Unlock();

    const int nResult = m_eventDone.Wait(nMilliseconds);

    m_csSync.Lock();
    --m_nWaiters;
    // With two waiters on a finished, released wrapper, the first to leave lowers the count to 1
    // and only returns; the second reaches 0 and deletes. The result sits in a local because the
    // members are gone by then.
    if (m_bFinished && m_bReleased && m_nWaiters == 0)
    {
        m_csSync.Unlock();
        delete this;
        return nResult;
    }
    m_csSync.Unlock();
    return nResult;
}

} // namespace KSystem
