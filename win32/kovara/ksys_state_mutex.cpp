/*
 * Implements a counted lock keyed by a state value and a shared flag. Lock enters at once or
 * sleeps on m_eventFree and tries again, and Unlock sets that event when the last holding ends.
 * m_csState guards the key and the counts; the reader and writer calls are Lock with fixed keys.
 */
#include "win32/kovara/ksys_state_mutex.h"

#include "base/nsl_win32.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KStateMutex, KSystem::KSynchronismInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KReadWriteMutex, KSystem::KStateMutex)

KStateMutex::KStateMutex() : m_nState(0), m_nShared(0), m_nHolders(0), m_dwLastHolder(0)
{
    m_eventFree.Create(true);
}

KStateMutex::~KStateMutex()
{
}

int KStateMutex::Lock(int nState, int nShared, long long nMilliseconds)
{
    const uint32_t dwCaller = static_cast<uint32_t>(::GetCurrentThreadId());
    for (;;)
    {
        m_csState.Lock();
        const bool bSameKey = m_nState == nState && m_nShared == nShared;
        const bool bLastHolder = m_dwLastHolder == dwCaller;
        // A free lock takes any key. While one reader holds (0, 1), another ReadLock raises the
        // count from 1 to 2, but a WriteLock with (1, 0) is not let in.
        if (m_nHolders == 0 || (bSameKey && (nShared == 1 || bLastHolder)))
        {
            if (++m_nHolders == 1)
                m_eventFree.ResetSignal();
            m_nState = nState;
            m_nShared = nShared;
            m_dwLastHolder = dwCaller;
            m_csState.Unlock();
            return 0;
        }
        // m_csState must be free during the wait below, or Unlock could never get in to set the
        // event.
        m_csState.Unlock();
        // A holder cannot switch the state of the lock it holds.
        if (!bSameKey && bLastHolder)
            return 4;
        if (nMilliseconds == 0)
            return 4;
        const int nResult = m_eventFree.Wait(nMilliseconds);
        if (nResult != 0)
            return nResult;
        // A finite wait gets one more attempt after the lock came free; an
        // unlimited one goes on waiting.
        if (nMilliseconds != -1 && nMilliseconds < 2147483647LL)
            nMilliseconds = 0;
    }
}

void KStateMutex::Unlock()
{
    m_csState.Lock();
    if (--m_nHolders <= 0)
    {
        m_nHolders = 0;
        m_eventFree.SetSignal();
    }
    m_csState.Unlock();
}

int KStateMutex::Wait(long long nMilliseconds)
{
    m_csState.Lock();
    // Both halves of the key are read under one lock, so they belong together.
    const int nState = m_nState;
    const int nShared = m_nShared;
    m_csState.Unlock();
    return Lock(nState, nShared, nMilliseconds);
}

KReadWriteMutex::KReadWriteMutex()
{
    m_nState = 1;
    m_nShared = 0;
}

KReadWriteMutex::~KReadWriteMutex()
{
}

int KReadWriteMutex::ReadLock(long long nMilliseconds)
{
    return Lock(0, 1, nMilliseconds);
}

int KReadWriteMutex::WriteLock(long long nMilliseconds)
{
    return Lock(1, 0, nMilliseconds);
}

} // namespace KSystem
