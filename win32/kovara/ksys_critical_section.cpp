/*
 * Wraps a Win32 critical section with an owner id and a recursion count, and manages one
 * engine-wide instance of it. Both fields change only while the section is held, and the methods
 * compare the owner with the calling thread before they trust the count. ReleaseAll and Relock are
 * used as a pair around a blocking call. The global instance is built on first use in static
 * storage, with an atomic state that lets one thread construct it while others wait.
 */
#include "win32/kovara/ksys_critical_section.h"

#include "base/nsl_win32.h"

// 24 bytes is the 32-bit layout; a 64-bit build stops here instead of overrunning m_section.
static_assert(sizeof(CRITICAL_SECTION) == 24, "opaque critical-section storage has the wrong size");
static_assert(alignof(CRITICAL_SECTION) <= 4, "opaque critical-section storage is under-aligned");

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KCriticalSection, NSLObject)

namespace {

CRITICAL_SECTION *Section(unsigned char *pStorage)
{
    return reinterpret_cast<CRITICAL_SECTION *>(pStorage);
}

uint32_t CurrentThread()
{
    return static_cast<uint32_t>(::GetCurrentThreadId());
}

} // namespace

KCriticalSection::KCriticalSection() : m_dwOwner(0), m_nCount(0)
{
    ::InitializeCriticalSection(Section(m_section));
}

KCriticalSection::~KCriticalSection()
{
    ::DeleteCriticalSection(Section(m_section));
}

void KCriticalSection::Lock()
{
    ::EnterCriticalSection(Section(m_section));
    // Relaxed order is enough: a thread sees its own store, and any other value it may read cannot
    // equal its own id.
    __atomic_store_n(&m_dwOwner, CurrentThread(), __ATOMIC_RELAXED);
    m_nCount += 1;
}

bool KCriticalSection::TryLock()
{
    // This is only a quick refusal. The owner may read 0 just after another thread has entered, so
    // TryEnterCriticalSection still decides.
    const uint32_t dwOwner = __atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED);
    if (dwOwner != 0 && dwOwner != CurrentThread())
        return false;
    if (!::TryEnterCriticalSection(Section(m_section)))
        return false;
    __atomic_store_n(&m_dwOwner, CurrentThread(), __ATOMIC_RELAXED);
    m_nCount += 1;
    return true;
}

void KCriticalSection::Unlock()
{
    if (__atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != CurrentThread())
        return;
    m_nCount -= 1;
    if (m_nCount <= 0) {
        m_nCount = 0;
        // The owner is cleared before leaving; afterwards the next thread may already have stored
        // its id, which this store would erase.
        __atomic_store_n(&m_dwOwner, 0u, __ATOMIC_RELAXED);
    }
    ::LeaveCriticalSection(Section(m_section));
}

void KCriticalSection::SetSpinCount(uint32_t nSpins)
{
    ::SetCriticalSectionSpinCount(Section(m_section), nSpins);
}

int KCriticalSection::GetLockCount() const
{
    if (__atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != CurrentThread())
        return 0;
    return m_nCount;
}

int KCriticalSection::ReleaseAll()
{
    if (__atomic_load_n(&m_dwOwner, __ATOMIC_RELAXED) != CurrentThread())
        return 0;
    // Unlock lowers m_nCount, so the loop needs a copy. With three levels held it unlocks three
    // times and returns 3 for Relock.
    const int nCount = m_nCount;
    for (int i = 0; i < nCount; ++i)
        Unlock();
    return nCount;
}

void KCriticalSection::Relock(int nCount)
{
    for (int i = 0; i < nCount; ++i)
        Lock();
}

// The engine-wide lock lives in storage of its own so that it outlasts every
// engine heap and can be used from static constructors and destructors.
KCriticalSection *g_csmutexGlobal = nullptr;

namespace {

alignas(KCriticalSection) unsigned char s_globalSectionStorage[sizeof(KCriticalSection)];
// 0 not built, 1 being built by one thread, 2 built.
int s_globalSectionState = 0;

} // namespace

KCriticalSection *CreateGlobalCriticalSection()
{
    for (;;) {
        // Read again on every round, since a waiting thread learns through this pointer that
        // construction is complete.
        KCriticalSection *pSection = __atomic_load_n(&g_csmutexGlobal, __ATOMIC_ACQUIRE);
        if (pSection != nullptr)
            return pSection;
        int nExpected = 0;
        if (__atomic_compare_exchange_n(&s_globalSectionState, &nExpected, 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            pSection = new (static_cast<void *>(s_globalSectionStorage)) KCriticalSection;
            // The release store comes after construction, so a thread that acquires the pointer
            // sees a fully built lock.
            __atomic_store_n(&g_csmutexGlobal, pSection, __ATOMIC_RELEASE);
            __atomic_store_n(&s_globalSectionState, 2, __ATOMIC_RELEASE);
            return pSection;
        }
        // Another thread is constructing it; that takes a moment only.
        ::Sleep(0);
    }
}

void DeleteGlobalCriticalSection()
{
    // The exchange gives the pointer to one caller only, so two calls cannot destroy the same
    // object.
    KCriticalSection *pSection = __atomic_exchange_n(&g_csmutexGlobal, nullptr, __ATOMIC_ACQ_REL);
    if (pSection == nullptr)
        return;
    if (static_cast<void *>(pSection) == static_cast<void *>(s_globalSectionStorage)) {
        pSection->~KCriticalSection();
        // Reset last, because state 0 allows another thread to build in the same storage.
        __atomic_store_n(&s_globalSectionState, 0, __ATOMIC_RELEASE);
    } else {
        // Someone installed a section of their own from the engine heap.
        delete pSection;
    }
}

void LockGlobalCriticalSection()
{
    CreateGlobalCriticalSection()->Lock();
}

void UnlockGlobalCriticalSection()
{
    // Nothing is created here: without an instance there is no level to leave.
    KCriticalSection *pSection = __atomic_load_n(&g_csmutexGlobal, __ATOMIC_ACQUIRE);
    if (pSection != nullptr)
        pSection->Unlock();
}

} // namespace KSystem
