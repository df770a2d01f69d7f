// KSystem::KStateMutex: a lock that any number of threads may hold at once
// as long as they all ask for the same state; a request for another state
// waits until every holder has left.  KSystem::KReadWriteMutex is its reader
// and writer form: readers share state 0, a writer holds state 1 alone.
//
// A thread that holds the lock may enter again in the same state (each
// holding counts); asking for another state while holding it returns 4 at
// once, since a holder cannot switch the state.  A thread must leave a state
// before it asks for another one: a reader asking for the write state while
// another reader entered after it waits until its time-out.
//
// Time-outs are signed 64-bit millisecond counts, -1 without limit.
#pragma once

#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class NSL_EXPORT KStateMutex : public KSynchronismInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KStateMutex)

public:
    KStateMutex();
    virtual ~KStateMutex();
    KStateMutex(const KStateMutex &) = delete;
    KStateMutex &operator=(const KStateMutex &) = delete;

    // Enters in the state; nShared 1 lets other threads hold the same state
    // at once.  0 entered; 4 not entered within the time (or at once when
    // the caller holds the lock in another state); 1 when the wait fails.
    int Lock(int nState, int nShared, long long nMilliseconds);
    // Leaves once.
    void Unlock();
    // Lock with the current state key: joins whatever state the lock is in.
    int Wait(long long nMilliseconds) override;

protected:
    // The state key: the state value and the shared flag.
    int32_t m_nState;
    int32_t m_nShared;
    // Current holdings (recursive ones count separately).
    int32_t m_nHolders;
    // The thread that most recently took the lock (kept when it leaves).
    uint32_t m_dwLastHolder;
    // Set while nobody holds the lock.
    KSignalEvent m_eventFree;
    // Guards the key, the holders and the last holder.
    KCriticalSection m_csState;
};

class NSL_EXPORT KReadWriteMutex : public KStateMutex
{
    NSL_DECLARE_RUNTIME_CLASS(KReadWriteMutex)

public:
    // The key starts as the write state, so Wait on a fresh lock is WriteLock.
    KReadWriteMutex();
    virtual ~KReadWriteMutex();

    // Lock (state 0, shared).
    int ReadLock(long long nMilliseconds);
    // Lock (state 1, alone).
    int WriteLock(long long nMilliseconds);
};

} // namespace KSystem
