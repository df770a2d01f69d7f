// Watches the order in which threads take the engine-wide mutex and a set of
// critical sections while it lives.
//
// It stands in for g_mutexGlobal (a sharable mutex of its own, installed in
// the pointer and the previous one put back at the end), so every wait on
// the engine-wide mutex passes through it: a wait made while the thread
// holds one of the watched sections is an inversion of the order "the
// engine-wide mutex first".  Code running under a watched section (a
// listener, a destructor) calls NoteInside to say which section it is in;
// holding another watched section there as well counts as a nesting the
// order does not allow.  Counters only: the threads never block on it.
#pragma once

#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

#include <atomic>
#include <vector>

namespace procedural_test {

class LockOrderRecorder : public KSystem::KSharableMutex
{
public:
    LockOrderRecorder()
    {
        Create();
        m_pSaved = KSystem::CreateGlobalMutex();
        __atomic_store_n(&KSystem::g_mutexGlobal, static_cast<KSystem::KSharableMutex *>(this), __ATOMIC_RELEASE);
    }
    ~LockOrderRecorder() override { __atomic_store_n(&KSystem::g_mutexGlobal, m_pSaved, __ATOMIC_RELEASE); }
    LockOrderRecorder(const LockOrderRecorder &) = delete;
    LockOrderRecorder &operator=(const LockOrderRecorder &) = delete;

    // Sections to watch; all are named before any thread starts.
    void Watch(const KSystem::KCriticalSection *pSection) { m_watched.push_back(pSection); }

    int Wait(long long nMilliseconds) override
    {
        ++m_nWaits;
        for (const KSystem::KCriticalSection *p : m_watched)
            if (p->GetLockCount() > 0)
                ++m_nInversions;
        return KSharableMutex::Wait(nMilliseconds);
    }

    // Called under pInside: counts the other watched sections the thread
    // holds as well, and whether it holds the engine-wide mutex.
    void NoteInside(const KSystem::KCriticalSection *pInside)
    {
        ++m_nInsideNotes;
        if (GetLockCount() > 0)
            ++m_nInsideWithGlobal;
        for (const KSystem::KCriticalSection *p : m_watched)
            if (p != pInside && p->GetLockCount() > 0)
                ++m_nNested;
    }

    // Waits on the engine-wide mutex, and those made under a watched section.
    std::atomic<int> m_nWaits{0};
    std::atomic<int> m_nInversions{0};
    // NoteInside calls, those made while holding the engine-wide mutex too,
    // and the other watched sections found held at them.
    std::atomic<int> m_nInsideNotes{0};
    std::atomic<int> m_nInsideWithGlobal{0};
    std::atomic<int> m_nNested{0};

private:
    KSystem::KSharableMutex *m_pSaved = nullptr;
    std::vector<const KSystem::KCriticalSection *> m_watched;
};

} // namespace procedural_test
