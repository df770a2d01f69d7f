// The previous generation's waitable objects and lock: results of waits and
// signals, named objects, the class tree's kind tests, and the processor
// count.
#include "base/nsl_win32.h"
#include "base/system/nsl_critical_section.h"
#include "base/system/nsl_process.h"
#include "base/system/nsl_sync_object.h"
#include "base/system/nsl_thread.h"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string UniqueName(const char *pszStem)
{
    return std::string(pszStem) + "_" + std::to_string(::GetCurrentProcessId()) + "_" +
           std::to_string(::GetTickCount());
}

} // namespace

TEST(SyncObject, ClassTreeFollowsTheRecords)
{
    NSLEventObject event;
    NSLMutexObject mutex;
    NSLThread thread;
    NQVXThread qvxThread;
    NSLProcess process;
    NSLCriticalSection section;
    struct Case
    {
        const NSLObject *pObject;
        const NSLRuntimeClass *pClass;
        bool bKind;
    };
    const Case cases[] = {
        {&event, &NSLSyncObject::m_RuntimeClass, true},
        {&mutex, &NSLSyncObject::m_RuntimeClass, true},
        {&event, &NSLMutexObject::m_RuntimeClass, false},
        // A thread's record names NSLObject as its base, so a thread is not
        // a synchronisation object for kind tests, and an NQVXThread is not
        // an NSLThread.
        {&thread, &NSLSyncObject::m_RuntimeClass, false},
        {&thread, &NSLObject::m_RuntimeClass, true},
        {&qvxThread, &NSLThread::m_RuntimeClass, false},
        {&qvxThread, &NSLObject::m_RuntimeClass, true},
        {&process, &NSLThread::m_RuntimeClass, true},
        {&process, &NSLSyncObject::m_RuntimeClass, false},
        {&section, &NSLObject::m_RuntimeClass, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.bKind, c.pObject->IsKindOf(c.pClass))
            << c.pObject->GetClassName() << " / " << c.pClass->m_pszClassName;
    }
    EXPECT_STREQ("NSLProcess", process.GetClassName());
    EXPECT_STREQ("NQVXThread", qvxThread.GetClassName());
}

TEST(SyncObject, ClosedObjectsFailAtOnce)
{
    NSLEventObject event;
    NSLMutexObject mutex;
    EXPECT_EQ(nullptr, event.GetHandle());
    EXPECT_EQ(NSL_RESULT_FAILED, event.Wait(0));
    EXPECT_EQ(NSL_RESULT_FAILED, event.SetEvent());
    EXPECT_EQ(NSL_RESULT_FAILED, event.ResetEvent());
    EXPECT_EQ(NSL_RESULT_FAILED, mutex.Wait(INFINITE));
    EXPECT_EQ(NSL_RESULT_FAILED, mutex.Release());
}

TEST(SyncObject, ManualAndAutoResetEvents)
{
    NSLEventObject manual;
    ASSERT_EQ(NSL_RESULT_SUCCESS, manual.Create(false));
    EXPECT_EQ(NSL_RESULT_TIMEOUT, manual.Wait(0));
    EXPECT_EQ(NSL_RESULT_SUCCESS, manual.SetEvent());
    EXPECT_EQ(NSL_RESULT_SUCCESS, manual.Wait(0));
    EXPECT_EQ(NSL_RESULT_SUCCESS, manual.Wait(0)); // stays signalled
    EXPECT_EQ(NSL_RESULT_SUCCESS, manual.ResetEvent());
    EXPECT_EQ(NSL_RESULT_TIMEOUT, manual.Wait(0));

    // Creating again replaces the event: the new one starts signalled.
    ASSERT_EQ(NSL_RESULT_SUCCESS, manual.Create(true));
    EXPECT_EQ(NSL_RESULT_SUCCESS, manual.Wait(0));

    NSLEventObject automatic;
    ASSERT_EQ(NSL_RESULT_SUCCESS, automatic.CreateAutoReset(true, nullptr, nullptr));
    EXPECT_EQ(NSL_RESULT_SUCCESS, automatic.Wait(0));
    EXPECT_EQ(NSL_RESULT_TIMEOUT, automatic.Wait(0)); // one waiter took the signal

    // Two objects of one name share the event.
    const std::string name = UniqueName("NSLSyncObjectTestEvent");
    NSLEventObject first, second;
    ASSERT_EQ(NSL_RESULT_SUCCESS, first.CreateAutoReset(false, name.c_str(), nullptr));
    ASSERT_EQ(NSL_RESULT_SUCCESS, second.CreateAutoReset(false, name.c_str(), nullptr));
    EXPECT_EQ(NSL_RESULT_SUCCESS, first.SetEvent());
    EXPECT_EQ(NSL_RESULT_SUCCESS, second.Wait(0));
    EXPECT_EQ(NSL_RESULT_TIMEOUT, first.Wait(0));

    first.Close();
    EXPECT_EQ(nullptr, first.GetHandle());
    EXPECT_EQ(NSL_RESULT_FAILED, first.Wait(0));
}

TEST(SyncObject, AttachTakesOwnership)
{
    NSLEventObject event;
    ASSERT_EQ(NSL_RESULT_SUCCESS, event.Create(false));
    HANDLE hCopy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event.GetHandle(), ::GetCurrentProcess(),
                                  &hCopy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    NSLSyncObject object;
    object.Attach(hCopy);
    EXPECT_EQ(hCopy, object.GetHandle());
    // Attaching the handle already held keeps it open.
    object.Attach(hCopy);
    EXPECT_EQ(hCopy, object.GetHandle());
    EXPECT_EQ(NSL_RESULT_TIMEOUT, object.Wait(0));
    ASSERT_EQ(NSL_RESULT_SUCCESS, event.SetEvent());
    EXPECT_EQ(NSL_RESULT_SUCCESS, object.Wait(0));
    object.Close();
    EXPECT_EQ(NSL_RESULT_FAILED, object.Wait(0));
}

namespace {

struct MutexProbe
{
    const char *pszName;
    NSLResult nCreate;
    NSLResult nWait;
    NSLResult nRelease;
};

// On another thread: opens the named mutex asking for ownership, then tries
// to take and release it.
uint32_t ProbeNamedMutex(NSLThread *, uintptr_t nArgument)
{
    MutexProbe *pProbe = reinterpret_cast<MutexProbe *>(nArgument);
    NSLMutexObject mutex;
    pProbe->nCreate = mutex.Create(true, pProbe->pszName, nullptr);
    pProbe->nWait = mutex.Wait(0);
    pProbe->nRelease = mutex.Release();
    return 0;
}

// Takes the mutex and ends without releasing it.
uint32_t AbandonMutex(NSLThread *, uintptr_t nArgument)
{
    NSLMutexObject *pMutex = reinterpret_cast<NSLMutexObject *>(nArgument);
    return pMutex->Wait(0) == NSL_RESULT_SUCCESS ? 0 : 1;
}

} // namespace

TEST(SyncObject, NamedMutexAlreadyHeldGivesPending)
{
    const std::string name = UniqueName("NSLSyncObjectTestMutex");
    NSLMutexObject owner;
    ASSERT_EQ(NSL_RESULT_SUCCESS, owner.Create(true, name.c_str(), nullptr));

    MutexProbe probe = {name.c_str(), -10, -10, -10};
    NSLThread thread;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Begin(0, 0, &ProbeNamedMutex, reinterpret_cast<uintptr_t>(&probe)));
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000));
    EXPECT_EQ(NSL_RESULT_PENDING, probe.nCreate);
    // The second creator did not get ownership, though it asked for it.
    EXPECT_EQ(NSL_RESULT_TIMEOUT, probe.nWait);
    EXPECT_EQ(NSL_RESULT_FAILED, probe.nRelease);

    // Once released, another thread acquires it.
    EXPECT_EQ(NSL_RESULT_SUCCESS, owner.Release());
    EXPECT_EQ(NSL_RESULT_FAILED, owner.Release()); // no longer owned
    thread.Close();
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Begin(0, 0, &ProbeNamedMutex, reinterpret_cast<uintptr_t>(&probe)));
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000));
    EXPECT_EQ(NSL_RESULT_PENDING, probe.nCreate);
    EXPECT_EQ(NSL_RESULT_SUCCESS, probe.nWait);
    EXPECT_EQ(NSL_RESULT_SUCCESS, probe.nRelease);
}

TEST(SyncObject, AbandonedMutexWaitFails)
{
    NSLMutexObject mutex;
    ASSERT_EQ(NSL_RESULT_SUCCESS, mutex.Create(false, nullptr, nullptr));
    NSLThread thread;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Begin(0, 0, &AbandonMutex, reinterpret_cast<uintptr_t>(&mutex)));
    uint32_t nExitCode = 99;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000, &nExitCode));
    EXPECT_EQ(0u, nExitCode);
    // The wait that finds the mutex abandoned reports failure, but it does
    // take ownership.
    EXPECT_EQ(NSL_RESULT_FAILED, mutex.Wait(10000));
    EXPECT_EQ(NSL_RESULT_SUCCESS, mutex.Release());
}

namespace {

struct SectionProbe
{
    NSLCriticalSection *pSection;
    volatile LONG nEntered;
};

uint32_t EnterSection(NSLThread *, uintptr_t nArgument)
{
    SectionProbe *pProbe = reinterpret_cast<SectionProbe *>(nArgument);
    pProbe->pSection->Lock();
    __atomic_store_n(&pProbe->nEntered, 1, __ATOMIC_SEQ_CST);
    pProbe->pSection->Unlock();
    return 0;
}

} // namespace

TEST(SyncObject, CriticalSectionIsRecursiveAndExcludesOthers)
{
    NSLCriticalSection section;
    SectionProbe probe = {&section, 0};
    section.Lock();
    section.Lock(); // the owner enters again
    NSLThread thread;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Begin(0, 0, &EnterSection, reinterpret_cast<uintptr_t>(&probe)));
    // The other thread cannot finish while the section is held.
    EXPECT_EQ(NSL_RESULT_TIMEOUT, thread.Wait(50));
    EXPECT_EQ(0, __atomic_load_n(&probe.nEntered, __ATOMIC_SEQ_CST));
    section.Unlock();
    EXPECT_EQ(NSL_RESULT_TIMEOUT, thread.Wait(20)); // still held once
    section.Unlock();
    EXPECT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000));
    EXPECT_EQ(1, __atomic_load_n(&probe.nEntered, __ATOMIC_SEQ_CST));
}

TEST(SyncObject, ProcessorCountMatchesTheSystem)
{
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const uint32_t nCount = nslGetProcessorCount();
    EXPECT_GE(nCount, 1u);
    if (info.dwNumberOfProcessors <= 32) {
        EXPECT_EQ(info.dwNumberOfProcessors, nCount);
    }
}
