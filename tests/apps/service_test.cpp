// The background service: one thread per start, the one-shot alarm, the
// standard listener's profile and task queue, and a service destroyed while
// its thread is still busy in a listener's call.
#include "app_test_support.h"
#include "tests/support/poisoned_heap.h"
#include "tests/support/test_isolation.h"

#include "apps/kgl_service.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

using KovaraGL::KGLService;
using KovaraGL::KGLServiceListener;
using KovaraGL::KGLStdServiceListener;

namespace {

// Counts the notifications; OnAlarm may sleep to hold the service thread.
class CountingListener : public KGLServiceListener
{
public:
    void OnInitializeService(KGLService *) override { ++m_nInitialize; }
    void OnStartService(KGLService *) override { ++m_nStart; }
    void OnShutdownService(KGLService *) override { ++m_nShutdown; }
    void OnAlarm(KGLService *, const wchar_t *pwszText) override
    {
        m_alarmText = pwszText;
        ++m_nAlarm;
        if (m_nSleep > 0)
            Sleep(m_nSleep);
        ++m_nAlarmDone;
    }
    std::atomic<int> m_nInitialize{0}, m_nStart{0}, m_nShutdown{0}, m_nAlarm{0}, m_nAlarmDone{0};
    std::wstring m_alarmText;
    DWORD m_nSleep = 0;
};

KSystem::KDateTime SecondsFromNow(int nSeconds)
{
    KSystem::KDateTime time;
    time.SetCurrentTime();
    time.FromMilliseconds(static_cast<uint64_t>(time.ToMilliseconds() + nSeconds * 1000ll));
    return time;
}

// Waits (by the clock) until the value reaches nAtLeast.
bool WaitFor(const std::atomic<int> &value, int nAtLeast, int nMilliseconds)
{
    const ULONGLONG nDeadline = GetTickCount64() + static_cast<ULONGLONG>(nMilliseconds);
    while (value.load() < nAtLeast && GetTickCount64() < nDeadline)
        Sleep(20);
    return value.load() >= nAtLeast;
}

TEST(Service, StartsOneThreadAndNotifiesItsListener)
{
    CountingListener listener;
    {
        KGLService service;
        service.SetListener(&listener);
        EXPECT_EQ(service.StartService(), 0);
        EXPECT_EQ(service.StartService(), 1);
        EXPECT_EQ(KGLService::GetCurrentService(), &service);
        ASSERT_TRUE(WaitFor(listener.m_nStart, 1, 60000));
        EXPECT_EQ(service.ShutdownService(), 0);
        EXPECT_FALSE(service.IsStarted());
        EXPECT_EQ(listener.m_nInitialize.load(), 1);
        EXPECT_EQ(listener.m_nShutdown.load(), 1);
        // Started again after a full stop.
        EXPECT_EQ(service.StartService(), 0);
    }
    EXPECT_EQ(listener.m_nStart.load(), 2);
    EXPECT_EQ(listener.m_nShutdown.load(), 2);
    EXPECT_EQ(KGLService::GetCurrentService(), nullptr);
}

TEST(Service, AlarmFiresOnceAndCancelNeedsTimeAndText)
{
    CountingListener listener;
    KGLService service;
    service.SetListener(&listener);
    const KSystem::KDateTime later = SecondsFromNow(3600);
    service.SetAlarm(later, L"later");
    service.CancelAlarm(later, L"other");
    EXPECT_TRUE(service.IsAlarmArmed());
    KSystem::KDateTime otherDay = later;
    otherDay.m_nDayOfWeek = static_cast<uint16_t>((later.m_nDayOfWeek + 1) % 7);
    service.CancelAlarm(otherDay, L"later");
    EXPECT_FALSE(service.IsAlarmArmed());

    service.SetAlarm(SecondsFromNow(-1), L"past");
    ASSERT_EQ(service.StartService(), 0);
    EXPECT_TRUE(WaitFor(listener.m_nAlarm, 1, 60000));
    EXPECT_EQ(listener.m_alarmText, L"past");
    EXPECT_FALSE(service.IsAlarmArmed());
    Sleep(1200);
    EXPECT_EQ(listener.m_nAlarm.load(), 1);
    service.ShutdownService();
}

TEST(Service, AlarmWithoutListenerIsDisarmedSilently)
{
    CountingListener listener;
    KGLService service;
    service.SetAlarm(SecondsFromNow(-1), L"x");
    ASSERT_EQ(service.StartService(), 0);
    for (const ULONGLONG nDeadline = GetTickCount64() + 60000; service.IsAlarmArmed() && GetTickCount64() < nDeadline;)
        Sleep(20);
    EXPECT_FALSE(service.IsAlarmArmed());
    service.SetListener(&listener);
    Sleep(1200);
    service.ShutdownService();
    EXPECT_EQ(listener.m_nAlarm.load(), 0);
}

// The destructor's wait for the thread expires while the listener's alarm
// call still sleeps: the destructor returns once that call is over, the
// thread finishes on its own share of the block, which is freed exactly
// once, and freed memory is never touched.
TEST(Service, DestroyedWhileItsThreadIsBusyLeavesTheThreadSafe)
{
    nolvix_test::PoisonedHeap heap;
    CountingListener listener;
    listener.m_nSleep = KGLService::ShutdownWait + 1500;
    const int32_t nFreed = KGLService::GetFreedBlockCount();
    KGLService *pService = new KGLService;
    pService->SetListener(&listener);
    pService->SetAlarm(SecondsFromNow(-1), L"slow");
    ASSERT_EQ(pService->StartService(), 0);
    ASSERT_TRUE(WaitFor(listener.m_nAlarm, 1, 60000));
    delete pService;
    EXPECT_EQ(listener.m_nAlarmDone.load(), 1);
    for (const ULONGLONG nDeadline = GetTickCount64() + 60000;
         KGLService::GetFreedBlockCount() == nFreed && GetTickCount64() < nDeadline;)
        Sleep(20);
    EXPECT_EQ(KGLService::GetFreedBlockCount(), nFreed + 1);
    // A thread left working on a freed block would wake at least once more
    // within two checks and write into it.
    Sleep(2 * KGLService::CheckInterval);
    EXPECT_EQ(listener.m_nAlarm.load(), 1);
    EXPECT_EQ(nolvix_test::PoisonedHeap::Damaged(), 0u);
}

// A standard listener whose profile lies in a test folder.
class FolderListener : public KGLStdServiceListener
{
public:
    explicit FolderListener(const std::wstring &folder) : m_folder(folder) {}
    KSystem::KString &GetServiceDirectory(KSystem::KString &strDir) override
    {
        strDir = m_folder.c_str();
        return strDir;
    }
    std::wstring m_folder;
};

bool Exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

TEST(StdServiceListener, ProfileIsNewWhenMissingAndSavedWithItsMirror)
{
    const std::wstring folder = AppsTest::TempPath(L"service_profile");
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"/qvx4serice.profile";
    {
        FolderListener listener(folder);
        KSystem::KString strPath;
        EXPECT_EQ(std::wstring(listener.GetServiceProfilePath(strPath).GetBuffer()), path);
        listener.OnInitializeService(nullptr);
        ASSERT_NE(listener.GetServiceProfile().GetRoot(), nullptr);
        EXPECT_EQ(listener.GetServiceProfile().GetRoot()->GetChildCount(), 0u);
        listener.GetServiceProfile().GetNode(L"mark");
        listener.OnShutdownService(nullptr);
        EXPECT_TRUE(Exists(path));
        EXPECT_TRUE(Exists(path + L".mir"));
    }
    {
        // A missing main file with a mirror beside it starts new: the mirror
        // counts only for a main file that does not load.
        DeleteFileW(path.c_str());
        FolderListener listener(folder);
        listener.OnInitializeService(nullptr);
        ASSERT_NE(listener.GetServiceProfile().GetRoot(), nullptr);
        EXPECT_EQ(listener.GetServiceProfile().GetRoot()->GetChildCount(), 0u);
    }
    {
        // A broken main file falls back to the mirror, and saves go to the
        // main path again.
        AppsTest::WriteBytes(path, AppsTest::Bytes{1, 2, 3});
        FolderListener listener(folder);
        listener.OnInitializeService(nullptr);
        ASSERT_NE(listener.GetServiceProfile().GetRoot(), nullptr);
        EXPECT_NE(listener.GetServiceProfile().GetRoot()->GetChildCount(), 0u);
        EXPECT_EQ(std::wstring(listener.GetServiceProfile().GetPath().GetBuffer()), path);
    }
    AppsTest::RemoveTree(folder);
    KGLStdServiceListener plain;
    KSystem::KString strPlain;
    EXPECT_EQ(std::wstring(plain.GetServiceProfilePath(strPlain).GetBuffer()), L"qvx4serice.profile");
}

TEST(StdServiceListener, TaskQueue)
{
    KGLStdServiceListener listener;
    EXPECT_EQ(listener.PopTask(), nullptr);
    EXPECT_FALSE(listener.HasTasks());
    listener.AddTask(new KGLStdServiceListener::EventTask(L"A"));
    KGLStdServiceListener::EventTask *pB = new KGLStdServiceListener::EventTask(L"B");
    pB->m_nValue = 7;
    listener.AddTask(pB);
    listener.AddTask(new KGLStdServiceListener::EventTask(L"A"));
    listener.AddTask(new KGLStdServiceListener::EventTask(nullptr));
    listener.RemoveTasksByName(nullptr);
    listener.RemoveTasksByName(L"A");
    EXPECT_TRUE(listener.HasTasks());
    KGLStdServiceListener::EventTask *pTask = listener.PopTask();
    ASSERT_EQ(pTask, pB);
    const KGLStdServiceListener::EventTask copy(*pTask);
    EXPECT_EQ(copy.m_nValue, 7);
    EXPECT_EQ(copy.m_strName.Compare(L"B"), 0);
    delete pTask;
    EXPECT_EQ(listener.PopTask(), nullptr);
    KGLStdServiceListener::EventTask *pC = new KGLStdServiceListener::EventTask(L"C");
    listener.AddTask(pC);
    listener.RemoveTask(pC);
    EXPECT_FALSE(listener.HasTasks());
}

} // namespace
