// The system library's recursive lock, and the engine-wide instance that
// guards synchronised references, the library's global lists and the
// sharing tables of every sharable mutex.
//
// The lock records its owner thread and recursion count, so that a thread can
// ask how deeply it holds it, give all of it up before a blocking call and
// take it back afterwards.
#pragma once

#include "base/nsl_object.h"

namespace KSystem {

class NSL_EXPORT KCriticalSection : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KCriticalSection)

public:
    KCriticalSection();
    virtual ~KCriticalSection();
    KCriticalSection(const KCriticalSection &) = delete;
    KCriticalSection &operator=(const KCriticalSection &) = delete;

    // Enters the section (recursively); the caller becomes the owner.
    void Lock();
    // Enters the section when no other thread holds it and answers whether
    // it did; never blocks.  A section another thread holds is seen from
    // its owner word alone, so pollers do not contend for the lock itself.
    bool TryLock();
    // Leaves one level.  A thread that does not hold the section changes
    // nothing: leaving a section one does not own would corrupt it.
    void Unlock();
    // The caller's recursion count, 0 when another thread (or none) owns it.
    int GetLockCount() const;
    // Leaves every level the caller holds and returns how many that was
    // (0 when the caller is not the owner).
    int ReleaseAll();
    // Enters n levels again, undoing ReleaseAll.
    void Relock(int nCount);
    // How often a contended Lock retries before it blocks in the kernel (0,
    // the default, blocks at once): for sections held only for a few
    // instructions by many threads.
    void SetSpinCount(uint32_t nSpins);

private:
    // The Win32 CRITICAL_SECTION, kept opaque so that this header does not
    // need <windows.h>; its size is checked where it is used.
    alignas(4) unsigned char m_section[24];
    // Thread id of the owner, 0 when free.  Written only by the thread
    // inside the section; others read it only to compare with their own id.
    uint32_t m_dwOwner;
    int32_t m_nCount;
};

// Holds a critical section for the life of a scope: locks it on
// construction and unlocks it on destruction.  Given null it does nothing,
// so that optional locks need no test at every use.
class KCriticalSectionLock
{
public:
    explicit KCriticalSectionLock(KCriticalSection *pSection) : m_pSection(pSection)
    {
        if (m_pSection != nullptr)
            m_pSection->Lock();
    }
    ~KCriticalSectionLock()
    {
        if (m_pSection != nullptr)
            m_pSection->Unlock();
    }
    KCriticalSectionLock(const KCriticalSectionLock &) = delete;
    KCriticalSectionLock &operator=(const KCriticalSectionLock &) = delete;

private:
    KCriticalSection *m_pSection;
};

// The engine-wide recursive lock.  It is a leaf lock: never held across a
// wait.  Null until it is first needed or until library start-up creates it;
// the functions below create it on first use, so it works before start-up.
NSL_EXPORT extern KCriticalSection *g_csmutexGlobal;

// Enter / leave g_csmutexGlobal (the same owner and count as calling Lock and
// Unlock on the object, so a thread may enter through one and leave through
// the other).
NSL_EXPORT void LockGlobalCriticalSection();
NSL_EXPORT void UnlockGlobalCriticalSection();

// Creates g_csmutexGlobal when it does not exist yet (in process-lifetime
// storage of its own, not on an engine heap) and returns it.  Safe to call
// from several threads at once.
NSL_EXPORT KCriticalSection *CreateGlobalCriticalSection();
// Destroys g_csmutexGlobal and sets it to null; the next use creates it
// again.  Only for library shut-down: no thread may hold or be using it.
NSL_EXPORT void DeleteGlobalCriticalSection();

} // namespace KSystem
