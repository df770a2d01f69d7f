// Waitable synchronisation objects of the system library: the manual-reset
// signal event, the semaphore, the recursive mutex and the sharable mutex
// whose owner may let other threads pass through it while it holds it.
//
// Each is a thin layer over a Win32 kernel object.  The mutexes also record
// their owner thread and recursion count, so that a thread can ask how deeply
// it holds one, give all of it up before a blocking call and take it back.
//
// Time-outs are signed 64-bit millisecond counts, -1 meaning without limit
// (as does any value from 2147483647 up).  Wait results follow
// common/kovara/ksys_status.h.
#pragma once

#include "base/nsl_object.h"

namespace KSystem {

// Anything a thread can wait for.
class NSL_EXPORT KSynchronismInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KSynchronismInterface)

public:
    virtual int Wait(long long nMilliseconds) = 0;
};

// A Win32 waitable handle and a state word whose meaning depends on the kind.
class NSL_EXPORT KSynchronism : public KSynchronismInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KSynchronism)

public:
    KSynchronism();
    virtual ~KSynchronism();
    KSynchronism(const KSynchronism &) = delete;
    KSynchronism &operator=(const KSynchronism &) = delete;

    // 0 signalled (OnWaited has run), 4 timed out, 1 no handle or failure.
    // A mutex left abandoned by a thread that ended while owning it counts
    // as acquired.
    int Wait(long long nMilliseconds) override;
    // Runs after every successful wait, on the waiting thread.
    virtual void OnWaited();
    // Closes the handle, if any.
    virtual void Close();
    // The state word.
    virtual int GetValue();

protected:
    // Win32 handle (HANDLE), null while the object is not created.
    void *m_hWait;
    int32_t m_nState;
};

// A manual-reset event.  State 1 after SetSignal, 0 after ResetSignal.
class NSL_EXPORT KSignalEvent : public KSynchronism
{
    NSL_DECLARE_RUNTIME_CLASS(KSignalEvent)

public:
    KSignalEvent();
    virtual ~KSignalEvent();

    // (Re)creates the event with the given initial state; 0 success, 1
    // failure (the handle stays null).
    int Create(bool bSignaled);
    // The kernel state (a zero-time wait succeeds), not the state word.
    bool IsSignaled();
    // The GetValue slot answers IsSignaled: 1 signalled, 0 not.
    int GetValue() override;
    // Set / reset the event.  They return the Win32 call's result: non-zero
    // when it succeeded, 0 when it failed.
    virtual int SetSignal();
    virtual int ResetSignal();
    // As Wait, but a user APC queued to the waiting thread runs during the
    // wait and ends it early with 4, as a time-out: another thread can so
    // rouse a waiter whose event it cannot set, and the waiter looks again
    // at what it waits for.
    int WaitAlertable(long long nMilliseconds);
};

// A counting semaphore.  State: the count reported by the last Release
// (the initial count after Create).
class NSL_EXPORT KSemaphore : public KSynchronism
{
    NSL_DECLARE_RUNTIME_CLASS(KSemaphore)

public:
    KSemaphore();
    virtual ~KSemaphore();

    // (Re)creates the semaphore with nCount as both initial and maximum
    // count; 0 success, 1 failure (also for a count below 1).
    int Create(int nCount);
    // Gives one unit back and returns the new count (the count before the
    // call + 1), which also becomes the state word.  -1 when the system
    // refuses (no handle, or the count is already at its maximum); the state
    // word is then left as it was.
    virtual int Release();
};

// A Win32 mutex with owner and recursion bookkeeping.  State 1 free, 0 owned.
class NSL_EXPORT KMutex : public KSynchronism
{
    NSL_DECLARE_RUNTIME_CLASS(KMutex)

public:
    KMutex();
    virtual ~KMutex();

    // (Re)creates an unnamed mutex that nobody owns; 0 success, 1 failure.
    int Create();
    void OnWaited() override;
    // Gives one level back; 0 success, 1 when the caller does not own the
    // mutex (count, owner and state are then left unchanged).
    virtual int Release();

    // The caller's recursion count, proven by re-entering the mutex with a
    // zero-time wait; 0 for any other thread.
    int GetLockCount();

    // Forwarding forms: Lock waits (0 / 4 / 1), Unlock releases (0 / 1).
    int Lock(long long nMilliseconds = -1);
    int Unlock();

protected:
    // Thread id of the last thread that acquired the mutex (0 never owned).
    uint32_t m_dwOwner;
    // Recursion count, changed only with atomic increments and decrements.
    int32_t m_nCount;
};

// A mutex whose owner may let other threads pass through it while it holds
// it: threads let in with ShareLock pass every nested Wait / Release on the
// mutex through their table entry instead of blocking.  Entry 0 of the
// sharing table belongs to the thread that owns the Win32 mutex.  The table
// is guarded by g_csmutexGlobal, never by the mutex itself.
class NSL_EXPORT KSharableMutex : public KMutex
{
    NSL_DECLARE_RUNTIME_CLASS(KSharableMutex)

public:
    enum
    {
        MaxShared = 64
    };

    struct SHARE_ENTRY
    {
        uint32_t m_dwThread;
        int32_t m_nCount;
    };

    KSharableMutex();
    virtual ~KSharableMutex();

    int Wait(long long nMilliseconds) override;
    void OnWaited() override;
    // Gives one level back: 0 success, 1 when the caller has no entry.
    int Release() override;

    // Lets the caller in while another thread owns the mutex (or acquires it
    // when it is free).  0 success; 1 when the table is full, when there is
    // no handle or when the wait fails.
    int ShareLock();
    // As Release: 0, or 1 when the caller has no entry.
    int ReleaseShare();
    // The caller's count in the sharing table, 0 when it has no entry.
    int GetLockCount();
    // For the recorded owner: releases the Win32 mutex for every recorded
    // level and returns how many that was (0 otherwise).  The owner's own
    // table entry goes with them, so that another thread may take the mutex
    // meanwhile; other entries and the state word are left as they are.
    // Relock undoes it.
    int ReleaseAll();
    // When the caller's entry is the only one in the table: empties it and
    // does ReleaseAll.  With any other number of entries nothing happens and
    // 0 is returned.
    int ReleaseAllIfSole();
    // Acquires the mutex n times (waiting without limit); 0, or 1 when a
    // wait fails.
    int Relock(int nCount);

protected:
    SHARE_ENTRY m_share[MaxShared];
    uint32_t m_nShared;
    // The thread serial of the thread holding the Win32 mutex, 0 while it
    // is free.  The handle is held once; nested levels are only counted.
    uint32_t m_nHolder;

private:
    bool HoldsHandle() const;
    // The caller holds the Win32 mutex and owns entry 0 of the table.
    bool IsOwnerEntryHolder(uint32_t dwSelf) const;
    // A level for the caller: counted when it holds the handle already,
    // else a wait on the handle (0 / 4 / 1; OnWaited runs on success).
    int AcquireHandle(unsigned long dwMilliseconds);
    // Gives one level back; the handle is released at the outermost one.
    int ReleaseLevel();
    int FindEntry(uint32_t dwThread) const;
    void RemoveEntry(int nIndex);
    void InsertOwnerEntry(uint32_t dwThread);
};

// Allocate an object on the engine heap; the event and the semaphore are
// created in the same step (null when allocation or creation fails), the
// mutex is not created.
NSL_EXPORT KSignalEvent *NewSignalEvent(bool bSignaled);
NSL_EXPORT KSemaphore *NewSemaphore(int nCount);
NSL_EXPORT KMutex *NewMutex();

// The engine-wide sharable mutex: sprite trees, 3D scenes without a lock of
// their own, the synchronised standard files.  Null until it is first needed
// or library start-up creates it; the functions below create it on first use.
NSL_EXPORT extern KSharableMutex *g_mutexGlobal;

// Creates g_mutexGlobal (with its Win32 mutex) when it does not exist yet,
// in process-lifetime storage of its own, and returns it.
NSL_EXPORT KSharableMutex *CreateGlobalMutex();
// Destroys g_mutexGlobal and sets it to null.  Only for library shut-down:
// no thread may hold or be using it.
NSL_EXPORT void DeleteGlobalMutex();

// Engine-wide functions over g_mutexGlobal.
NSL_EXPORT int LockGlobalMutex(long long nMilliseconds);
NSL_EXPORT int UnlockGlobalMutex();
NSL_EXPORT int UnlockGlobalMutexAll();
NSL_EXPORT int RelockGlobalMutex(int nCount);
NSL_EXPORT int GetGlobalMutexLockCount();

} // namespace KSystem
