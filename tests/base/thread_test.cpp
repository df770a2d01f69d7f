// The previous generation's threads: the start handshake, exit codes,
// waits (with and without the caller's messages), and the library-registered
// thread with its ramp.
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "base/qvx_library.h"
#include "base/qvx_library_state.h"
#include "base/system/nsl_thread.h"

#undef PostMessage

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Ends a thread that a failed expectation left running, before the object
// it uses goes away: a message-loop thread is asked to quit, any other is
// ended after a generous wait.
class ThreadStopper
{
public:
    explicit ThreadStopper(NSLThread &thread) : m_Thread(thread) {}
    ~ThreadStopper()
    {
        if (m_Thread.GetHandle() == nullptr || m_Thread.Wait(0) != NSL_RESULT_TIMEOUT)
            return;
        m_Thread.PostMessage(WM_QUIT, 0, 0);
        if (m_Thread.Wait(10000) == NSL_RESULT_TIMEOUT)
            ::TerminateThread(m_Thread.GetHandle(), 1);
    }
    ThreadStopper(const ThreadStopper &) = delete;
    ThreadStopper &operator=(const ThreadStopper &) = delete;

private:
    NSLThread &m_Thread;
};

// A thread running the default message loop that notes what ran on it.
class RecordingThread : public NSLThread
{
public:
    void OnBegin() override
    {
        m_strOrder += 'B';
        m_nBeginThreadId = ::GetCurrentThreadId();
    }
    void OnEnd() override { m_strOrder += 'E'; }
    intptr_t ProcessMessage(tagMSG *pMessage) override
    {
        if (pMessage->message == WM_APP + 1)
            m_Received.push_back(pMessage->wParam);
        return NSLThread::ProcessMessage(pMessage);
    }

    std::string m_strOrder;
    DWORD m_nBeginThreadId = 0;
    std::vector<WPARAM> m_Received;
};

struct FunctionCall
{
    NSLThread *pSeenThread = nullptr;
    uintptr_t nSeenArgument = 0;
    NSLEventObject *pRelease = nullptr;
};

// Notes its arguments, waits for the release event when there is one, and
// returns 7.
uint32_t ReturnSeven(NSLThread *pThread, uintptr_t nArgument)
{
    FunctionCall *pCall = reinterpret_cast<FunctionCall *>(nArgument);
    pCall->pSeenThread = pThread;
    pCall->nSeenArgument = nArgument;
    if (pCall->pRelease != nullptr && pCall->pRelease->Wait(20000) != NSL_RESULT_SUCCESS)
        return 1;
    return 7;
}

uint32_t WaitForRelease(NSLThread *, uintptr_t nArgument)
{
    NSLEventObject *pRelease = reinterpret_cast<NSLEventObject *>(nArgument);
    return pRelease->Wait(20000) == NSL_RESULT_SUCCESS ? 0 : 1;
}

} // namespace

TEST(Thread, MessagePostedRightAfterBeginArrives)
{
    RecordingThread thread;
    EXPECT_EQ(0, thread.PostMessage(WM_APP + 1, 1, 0)); // no thread yet
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Begin(0, 0, nullptr, 0));
    ThreadStopper stopper(thread);
    EXPECT_NE(0, thread.PostMessage(WM_APP + 1, 5, 6));
    EXPECT_NE(0, thread.PostMessage(WM_QUIT, 0, 0));
    uint32_t nExitCode = 99;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000, &nExitCode));
    EXPECT_EQ(0u, nExitCode); // the message loop ends with 0
    EXPECT_EQ(std::vector<WPARAM>{5}, thread.m_Received);
    EXPECT_EQ("BE", thread.m_strOrder);
    EXPECT_EQ(thread.GetThreadId(), thread.m_nBeginThreadId);
    EXPECT_NE(0u, thread.GetThreadId());
}

TEST(Thread, FunctionExitCodeComesBackThroughWait)
{
    NSLEventObject release;
    ASSERT_EQ(NSL_RESULT_SUCCESS, release.Create(false));
    FunctionCall call;
    call.pRelease = &release;
    NSLThread thread;
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              thread.Begin(0, 0, &ReturnSeven, reinterpret_cast<uintptr_t>(&call)));
    ThreadStopper stopper(thread);
    uint32_t nExitCode = 99;
    EXPECT_EQ(NSL_RESULT_TIMEOUT, thread.Wait(0, &nExitCode));
    EXPECT_EQ(99u, nExitCode);
    // Busy until closed: a second Begin starts nothing.
    EXPECT_EQ(NSL_RESULT_FAILED, thread.Begin(0, 0, &ReturnSeven, 0));
    ASSERT_EQ(NSL_RESULT_SUCCESS, release.SetEvent());
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000, &nExitCode));
    EXPECT_EQ(7u, nExitCode);
    EXPECT_EQ(&thread, call.pSeenThread);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&call), call.nSeenArgument);
    // Still busy after the thread has ended.
    EXPECT_EQ(NSL_RESULT_FAILED, thread.Begin(0, 0, &ReturnSeven, 0));

    // Closed, it begins again.
    thread.Close();
    EXPECT_EQ(nullptr, thread.GetHandle());
    EXPECT_EQ(NSL_RESULT_FAILED, thread.Wait(0, &nExitCode));
    FunctionCall second;
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              thread.Begin(0, 0, &ReturnSeven, reinterpret_cast<uintptr_t>(&second)));
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000, &nExitCode));
    EXPECT_EQ(7u, nExitCode);
    EXPECT_EQ(&thread, second.pSeenThread);
}

TEST(Thread, SuspendedCreationIsRefused)
{
    FunctionCall call;
    NSLThread thread;
    EXPECT_EQ(NSL_RESULT_FAILED,
              thread.Begin(0, CREATE_SUSPENDED, &ReturnSeven, reinterpret_cast<uintptr_t>(&call)));
    EXPECT_EQ(nullptr, thread.GetHandle());
    EXPECT_EQ(0u, thread.GetThreadId());
    EXPECT_EQ(NSL_RESULT_FAILED, thread.Wait(0));
    // The object is still usable.
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              thread.Begin(0, 0, &ReturnSeven, reinterpret_cast<uintptr_t>(&call)));
    uint32_t nExitCode = 0;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000, &nExitCode));
    EXPECT_EQ(7u, nExitCode);
}

namespace {

int g_nWindowMessages = 0;

LRESULT CALLBACK CountingWindowProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    try {
        if (nMessage == WM_APP + 7)
            ++g_nWindowMessages;
        return ::DefWindowProcW(hWnd, nMessage, wParam, lParam);
    } catch (...) {
        // Nothing may unwind into the system's dispatch.
        return 0;
    }
}

} // namespace

TEST(Thread, WaitWithMessagesDispatchesUntilItsLimit)
{
    const wchar_t kClass[] = L"NSLThreadTestWindow";
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = &CountingWindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClass;
    ASSERT_NE(0, ::RegisterClassW(&windowClass));
    HWND hWnd = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(nullptr, hWnd);

    NSLEventObject release;
    ASSERT_EQ(NSL_RESULT_SUCCESS, release.Create(false));
    NSLThread thread;
    EXPECT_EQ(NSL_RESULT_FAILED, thread.WaitWithMessages(0, nullptr, 0, 0)); // no thread
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              thread.Begin(0, 0, &WaitForRelease, reinterpret_cast<uintptr_t>(&release)));
    ThreadStopper stopper(thread);

    // A thread that does not end: time-out after the limit, the caller's
    // window message dispatched meanwhile.
    g_nWindowMessages = 0;
    ::PostMessageW(hWnd, WM_APP + 7, 0, 0);
    const DWORD nStart = ::timeGetTime();
    // The time-out result shows the wait ended before the thread, which is
    // released only below.
    EXPECT_EQ(NSL_RESULT_TIMEOUT, thread.WaitWithMessages(100, nullptr, 0, 0));
    const DWORD nElapsed = ::timeGetTime() - nStart;
    EXPECT_GE(nElapsed, 100u);
    EXPECT_EQ(1, g_nWindowMessages);

    // Only the window and range asked for are handled.
    ::PostMessageW(hWnd, WM_APP + 8, 0, 0);
    EXPECT_EQ(NSL_RESULT_TIMEOUT, thread.WaitWithMessages(40, hWnd, WM_APP + 7, WM_APP + 7));
    MSG msg;
    EXPECT_TRUE(::PeekMessageW(&msg, hWnd, WM_APP + 8, WM_APP + 8, PM_REMOVE));

    // A WM_QUIT for the caller interrupts the wait and is consumed.
    ASSERT_TRUE(::PostThreadMessageA(::GetCurrentThreadId(), WM_QUIT, 0, 0));
    EXPECT_EQ(NSL_RESULT_INTERRUPTED, thread.WaitWithMessages(10000, nullptr, 0, 0));
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

    // The thread's end finishes the wait.
    ASSERT_EQ(NSL_RESULT_SUCCESS, release.SetEvent());
    EXPECT_EQ(NSL_RESULT_SUCCESS, thread.WaitWithMessages(10000, nullptr, 0, 0));

    ::DestroyWindow(hWnd);
    ::UnregisterClassW(kClass, ::GetModuleHandleW(nullptr));
}

namespace {

// The library-registered thread runs with the library started; each test
// gets a global heap of its own, as the library's own tests do.
class QVXThreadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_hSavedHeap = nslHeapReplaceGlobalHeap(nullptr);
        m_nSavedFlags = nglGetProcessorType();
        ASSERT_EQ(0, QVXLibraryState::ReferenceCount());
        qvxInitializeLibrary();
    }

    void TearDown() override
    {
        while (QVXLibraryState::ReferenceCount() > 0)
            qvxCloseLibrary();
        nslFreeGlobalHeap();
        nslHeapReplaceGlobalHeap(m_hSavedHeap);
        nglSetProcessorType(m_nSavedFlags);
    }

    NSLHEAP m_hSavedHeap = nullptr;
    uint32_t m_nSavedFlags = 0;
};

struct Registration
{
    bool bHadRecord = false;
    int32_t nRegistrations = 0;
};

uint32_t NoteRegistration(NSLThread *, uintptr_t nArgument)
{
    Registration *pSeen = reinterpret_cast<Registration *>(nArgument);
    pSeen->bHadRecord = QVXLibraryState::HasTaskRecord();
    pSeen->nRegistrations = QVXLibraryState::TaskRegistrations();
    return 3;
}

class CheckedQVXThread : public NQVXThread
{
public:
    void OnEnd() override
    {
        NQVXThread::OnEnd();
        m_bRecordAfterEnd = QVXLibraryState::HasTaskRecord();
    }

    bool m_bRecordAfterEnd = true;
};

} // namespace

TEST_F(QVXThreadTest, BodyRunsRegisteredWithTheLibrary)
{
    Registration seen;
    CheckedQVXThread thread;
    ASSERT_EQ(NSL_RESULT_SUCCESS,
              thread.Begin(0, 0, &NoteRegistration, reinterpret_cast<uintptr_t>(&seen)));
    ThreadStopper stopper(thread);
    uint32_t nExitCode = 0;
    ASSERT_EQ(NSL_RESULT_SUCCESS, thread.Wait(10000, &nExitCode));
    EXPECT_EQ(3u, nExitCode);
    EXPECT_TRUE(seen.bHadRecord);
    EXPECT_EQ(1, seen.nRegistrations);
    EXPECT_FALSE(thread.m_bRecordAfterEnd);
    EXPECT_LT(thread.GetElapsedTime(), 600000u);
}

TEST(QVXThreadRamp, RampValues)
{
    NQVXThread thread;
    struct Case
    {
        int32_t nDuration;
        int32_t nTarget;
        int32_t nExpected; // once at least 20 ms have passed
    };
    const Case cases[] = {
        {0, 100, 0},     // no duration: always 0
        {-5, 100, 0},
        {1, 100, 100},   // held at the target after the duration
        {1, -50, -50},   // a negative target ramps down to it
    };
    for (const Case &c : cases) {
        thread.SetRamp(c.nDuration, c.nTarget);
        ::Sleep(20);
        EXPECT_EQ(c.nExpected, thread.GetRampValue()) << c.nDuration << ", " << c.nTarget;
    }

    // Part way down a long ramp: minus one unit per millisecond.
    thread.SetRamp(1000000, -1000000);
    ::Sleep(20);
    const int32_t nFirst = thread.GetRampValue();
    EXPECT_LT(nFirst, 0);
    EXPECT_GT(nFirst, -600000);
    ::Sleep(20);
    EXPECT_LT(thread.GetRampValue(), nFirst);
}
