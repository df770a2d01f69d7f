// The generic window's life on the runner's display: opening on a UI thread
// of its own, the window class and its numbered names, outer sizes and the
// centred position, the main window, child windows on their parent's
// thread, closing from inside and outside the UI thread, calls onto the UI
// thread with the lock time-out, the three hand-over faults (a refused post,
// a window gone before the call ran, a close while holding the lock),
// attaching to a foreign window and the window icon.
#include "generic_window_support.h"

#include "base/nsl_debug_output.h"
#include "win32/kovaragl/window/kgl_window_menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

using namespace KovaraGL;

namespace {

const char kBaseClass[] = "Nolvix4_KGLGenericWindow";

bool ClassExists(const char *pszName)
{
    WNDCLASSA wc;
    return ::GetClassInfoA(::GetModuleHandleA(nullptr), pszName, &wc) != 0;
}

// Collects the debugger output while it lives.
class TraceCollector
{
public:
    TraceCollector() : m_previous(nslSetDebugOutputHook(&Collect, this)) {}
    ~TraceCollector() { nslSetDebugOutputHook(m_previous, nullptr); }
    bool Contains(const char *pszText)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text.find(pszText) != std::string::npos;
    }

private:
    static void Collect(const char *pszText, void *pContext)
    {
        TraceCollector *p = static_cast<TraceCollector *>(pContext);
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_text += pszText;
    }
    NSLDebugOutputHook m_previous;
    std::mutex m_mutex;
    std::string m_text;
};

// A procedure on the test's side, run by the UI thread.
class FunctionProcedure : public KSystem::KProcedure
{
public:
    explicit FunctionProcedure(std::function<void()> work) : m_work(std::move(work)) {}
    int Execute() override
    {
        m_work();
        m_bRan = true;
        return 0;
    }
    std::function<void()> m_work;
    std::atomic<bool> m_bRan{false};
};

// Sends a command listener's commands to a function.
class CommandListener : public KGLCommandInterface
{
public:
    explicit CommandListener(std::function<void(const wchar_t *)> handler) : m_handler(std::move(handler)) {}
    bool OnCommand(KGLAbstractWindow *, const wchar_t *pwszCommand, int64_t, int64_t, int64_t, int64_t) override
    {
        m_handler(pwszCommand);
        return true;
    }
    std::function<void(const wchar_t *)> m_handler;
};

const uint64_t kInvisible = KGLAbstractWindow::flagInvisibleWindow;

// The foreign window's own procedure: counts the window's timer and a
// message of the test's.
std::atomic<int> s_nTimerTicks;
std::atomic<int> s_nOtherMessages;
LRESULT CALLBACK HostProcedure(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    if (nMessage == WM_APP)
        ++s_nOtherMessages;
    return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
}

// Counts the frame ticks of the attached window's 16 ms timer.
class TickCounter : public KGLTimerInterface
{
public:
    void OnTimer(KGLAbstractWindow *, int, int) override { ++s_nTimerTicks; }
};

} // namespace

TEST(GenericWindow, OpensOnItsOwnThreadClosesAndOpensAgain)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"window", 0, 320, 240, 0, 0));
    HWND hWnd = window.GetWindowHandle();
    ASSERT_NE(nullptr, hWnd);
    EXPECT_TRUE(window.IsOpen());
    EXPECT_NE(::GetCurrentThreadId(), ::GetWindowThreadProcessId(hWnd, nullptr));
    EXPECT_STREQ(kBaseClass, window.GetWindowClassNameA());
    EXPECT_EQ(320, window.GetClientSize().w);
    EXPECT_EQ(240, window.GetClientSize().h);
    EXPECT_EQ(KGLAbstractWindow::FindWindowByHandle(hWnd), &window);
    // Open already: refused, and nothing changes.
    EXPECT_EQ(1, window.CreateDisplay(L"again", 0, 100, 100, 0, 0));
    EXPECT_EQ(hWnd, window.GetWindowHandle());
    // On the runner's monitor.
    EXPECT_NE(nullptr, ::MonitorFromWindow(hWnd, MONITOR_DEFAULTTONULL));

    const DWORD dwThread = ::GetWindowThreadProcessId(hWnd, nullptr);
    HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, dwThread);
    EXPECT_EQ(0, window.CloseDisplay());
    EXPECT_FALSE(window.IsOpen());
    EXPECT_EQ(nullptr, window.GetWindowHandle());
    EXPECT_FALSE(::IsWindow(hWnd));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hThread, 0)) << "the UI thread has ended";
    ::CloseHandle(hThread);
    EXPECT_FALSE(ClassExists(kBaseClass)) << "unregistered by the window that registered it";
    EXPECT_EQ(nullptr, KGLAbstractWindow::FindWindowByHandle(hWnd));
    EXPECT_EQ(1, window.CloseDisplay());

    ASSERT_EQ(0, window.CreateDisplay(L"window", 0, 200, 100, 0, 0));
    EXPECT_TRUE(::IsWindow(window.GetWindowHandle()));
    EXPECT_EQ(0, window.CloseDisplay());
}

TEST(GenericWindow, ClassNameTakenByAForeignProcedure)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ::DefWindowProcA;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = kBaseClass;
    ASSERT_NE(0, ::RegisterClassA(&wc));
    {
        TestGenericWindow first, second;
        first.SetOptionalFlags(kInvisible);
        second.SetOptionalFlags(kInvisible);
        ASSERT_EQ(0, first.CreateDisplay(L"first", 0, 64, 64, 0, 0));
        EXPECT_STREQ("Nolvix4_KGLGenericWindow0", first.GetWindowClassNameA());
        // "...0" is the engine's now, but only the base name is looked at
        // for reuse, so the next free number is taken.
        ASSERT_EQ(0, second.CreateDisplay(L"second", 0, 64, 64, 0, 0));
        EXPECT_STREQ("Nolvix4_KGLGenericWindow1", second.GetWindowClassNameA());
        EXPECT_EQ(0, first.CloseDisplay());
        EXPECT_EQ(0, second.CloseDisplay());
        EXPECT_FALSE(ClassExists("Nolvix4_KGLGenericWindow0"));
        EXPECT_FALSE(ClassExists("Nolvix4_KGLGenericWindow1"));
    }
    ::UnregisterClassA(kBaseClass, ::GetModuleHandleA(nullptr));
}

TEST(GenericWindow, OuterSizeAndCentredPositionFromSystemMetrics)
{
    struct Case
    {
        uint64_t nFlags;
        bool bMenu;
    } cases[] = {{0, false},
                 {KGLAbstractWindow::flagPopupWindow, false},
                 {KGLAbstractWindow::flagVariableWindowSize, false},
                 {0, true},
                 {KGLAbstractWindow::flagVariableWindowSize, true}};
    const wchar_t kItem[] = L"&File";
    alignas(8) uint8_t description[32] = {};
    const uintptr_t pText = reinterpret_cast<uintptr_t>(kItem);
    std::memcpy(description + 8, &pText, 4);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "flags " << c.nFlags << " menu " << c.bMenu);
        KGLWindowMenu menu;
        TestGenericWindow window;
        if (c.bMenu)
        {
            ASSERT_EQ(0, menu.CreateMenu(description, 1));
            window.AttachMenu(&menu);
        }
        window.SetOptionalFlags(c.nFlags | kInvisible);
        ASSERT_EQ(0, window.CreateDisplay(L"size", 0, 300, 200, 0, 0));
        int bx = ::GetSystemMetrics(SM_CXDLGFRAME), by = ::GetSystemMetrics(SM_CYDLGFRAME);
        if ((c.nFlags & KGLAbstractWindow::flagVariableWindowSize) != 0)
            bx = ::GetSystemMetrics(SM_CXFRAME), by = ::GetSystemMetrics(SM_CYFRAME);
        else if ((c.nFlags & KGLAbstractWindow::flagPopupWindow) != 0)
            bx = by = 0;
        const int w = 300 + 2 * bx;
        int h = 200 + 2 * by + (c.bMenu ? ::GetSystemMetrics(SM_CYMENU) : 0);
        if ((c.nFlags & KGLAbstractWindow::flagPopupWindow) == 0)
            h += ::GetSystemMetrics(SM_CYCAPTION);
        const RECT outer = OuterRect(window.GetWindowHandle());
        EXPECT_EQ((::GetSystemMetrics(SM_CXSCREEN) - w) / 2, outer.left);
        EXPECT_EQ((::GetSystemMetrics(SM_CYSCREEN) - h) / 2, outer.top);
        // The outer size is made to fit the display size exactly.
        EXPECT_EQ(300, window.GetClientSize().w);
        EXPECT_EQ(200, window.GetClientSize().h);
        EXPECT_EQ(c.bMenu, ::GetMenu(window.GetWindowHandle()) != nullptr);
        EXPECT_EQ(0, window.CloseDisplay());
    }
}

TEST(GenericWindow, FirstWindowOpenedIsTheMainWindowUntilItGoes)
{
    TestGenericWindow first, second;
    first.SetOptionalFlags(kInvisible);
    second.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, first.CreateDisplay(L"first", 0, 64, 64, 0, 0));
    ASSERT_EQ(0, second.CreateDisplay(L"second", 0, 64, 64, 0, 0));
    EXPECT_EQ(&first, g_pMainWindow);
    EXPECT_EQ(0, first.CloseDisplay());
    EXPECT_EQ(&second, g_pMainWindow);
    EXPECT_EQ(0, second.CloseDisplay());
    EXPECT_EQ(nullptr, g_pMainWindow);
}

TEST(GenericWindow, ChildWindowRunsOnItsParentsThread)
{
    TestGenericWindow parent;
    parent.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, parent.CreateDisplay(L"parent", 0, 200, 200, 0, 0));
    TestGenericWindow child, second;
    child.SetOptionalFlags(kInvisible);
    second.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, child.CreateWindow(L"child", 50, 50, 0, &parent));
    const DWORD dwParentThread = ::GetWindowThreadProcessId(parent.GetWindowHandle(), nullptr);
    EXPECT_EQ(dwParentThread, ::GetWindowThreadProcessId(child.GetWindowHandle(), nullptr));
    EXPECT_EQ(parent.GetWindowHandle(), ::GetWindow(child.GetWindowHandle(), GW_OWNER));
    EXPECT_EQ(&parent, child.GetParentWindow());
    EXPECT_EQ(1u, parent.GetChildCount());
    // The child counts as on its UI thread on the parent's thread only.
    EXPECT_FALSE(child.IsOnUIThread());
    EXPECT_EQ(1, parent.CallMethodOnUIThread(
                     [](KGLGenericWindow *, void *pChild) {
                         return static_cast<KGLGenericWindow *>(pChild)->IsOnUIThread() ? 1 : 0;
                     },
                     &child));
    // A closed child leaves the parent's list; a new one takes its place.
    EXPECT_EQ(0, child.CloseWindow());
    EXPECT_EQ(0u, parent.GetChildCount());
    ASSERT_EQ(0, second.CreateWindow(L"second", 50, 50, 0, &parent));
    EXPECT_EQ(1u, parent.GetChildCount());
    EXPECT_EQ(0, second.CloseWindow());
    EXPECT_EQ(0, parent.CloseDisplay());
}

TEST(GenericWindow, CloseFromAListenerOnTheUIThreadDoesNotWait)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    std::atomic<int> nResult{-1};
    CommandListener listener([&](const wchar_t *pwszCommand) {
        if (std::wcscmp(pwszCommand, L"ID_APP_EXIT") == 0)
            nResult = window.CloseDisplay();
    });
    window.SetCommandInterface(&listener);
    for (int nRound = 0; nRound < 2; ++nRound)
    {
        nResult = -1;
        ASSERT_EQ(0, window.CreateDisplay(L"close", 0, 64, 64, 0, 0));
        HWND hWnd = window.GetWindowHandle();
        HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, ::GetWindowThreadProcessId(hWnd, nullptr));
        ::PostMessageA(hWnd, WM_CLOSE, 0, 0);
        EXPECT_TRUE(WaitFor([&] { return nResult.load() != -1; }));
        EXPECT_EQ(0, nResult.load());
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hThread, 60000)) << "the loop ended";
        ::CloseHandle(hThread);
        EXPECT_FALSE(window.IsOpen());
        EXPECT_FALSE(::IsWindow(hWnd));
    }
    window.SetCommandInterface(nullptr);
}

TEST(GenericWindow, CallFromTheUIThreadNeverPosts)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"call", 0, 64, 64, 0, 0));
    const int nResult = window.CallMethodOnUIThread(
        [](KGLGenericWindow *pWindow, void *) {
            return pWindow->CallMethodOnUIThread(
                [](KGLGenericWindow *pInner, void *) {
                    return ::GetWindowThreadProcessId(pInner->GetWindowHandle(), nullptr) == ::GetCurrentThreadId() ? 7
                                                                                                                    : 0;
                },
                nullptr);
        },
        nullptr);
    EXPECT_EQ(7, nResult);
    EXPECT_EQ(1, window.m_nProcedureMessages.load()) << "only the outer call was posted";
    EXPECT_EQ(0, window.CloseDisplay());
}

TEST(GenericWindow, CallGivesTheLockUpAfterTheTimeOut)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"lock", 0, 64, 64, 0, 0));
    TraceCollector trace;
    ASSERT_EQ(0, window.Lock(-1));
    // The UI thread runs posted procedures under the window lock, so it
    // waits for this thread.
    FunctionProcedure blocked([] {});
    ASSERT_EQ(0, window.PostUIThread(&blocked));
    const int nResult = window.CallMethodOnUIThread([](KGLGenericWindow *, void *) { return 5; }, nullptr);
    EXPECT_EQ(5, nResult);
    EXPECT_TRUE(blocked.m_bRan.load());
    EXPECT_TRUE(trace.Contains("Timeout for KGLGenericWindow::CallMethodOnUIThread.\n"));
    EXPECT_EQ(1, window.TestLocked()) << "the lock is taken back";
    window.Unlock();
    EXPECT_EQ(0, window.CloseDisplay());
}

namespace {

// Notes whether the caller of a call onto the UI thread had already been
// let go while the UI thread still used the window for that call (the
// window lock it gives back afterwards).  Armed on the UI thread, the next
// Unlock there pauses, so that a caller let go too early shows.
class UnlockWatchingWindow : public TestGenericWindow
{
public:
    int Unlock() override
    {
        if (m_bArmed.load() && ::GetCurrentThreadId() == GetUIThreadId())
        {
            m_bArmed = false;
            ::Sleep(50);
            m_bLateUse = m_bCallerReturned.load();
            m_bChecked = true;
        }
        return TestGenericWindow::Unlock();
    }

    // Waits for the armed check and answers whether the window was used
    // after its caller had returned.
    bool UsedAfterTheCallerReturned()
    {
        m_bCallerReturned = true;
        EXPECT_TRUE(WaitFor([this] { return m_bChecked.load(); }));
        return m_bLateUse.load();
    }

    std::atomic<bool> m_bArmed{false};
    std::atomic<bool> m_bCallerReturned{false};
    std::atomic<bool> m_bLateUse{false};
    std::atomic<bool> m_bChecked{false};
};

// A child that arms its parent's watch at the end of its opening.
class ArmingChild : public TestGenericWindow
{
public:
    int OpenWindow(const wchar_t *pwszName, int nWidth, int nHeight, uint32_t nFlags,
                   KGLAbstractWindow *pParent) override
    {
        const int nResult = TestGenericWindow::OpenWindow(pwszName, nWidth, nHeight, nFlags, pParent);
        static_cast<UnlockWatchingWindow *>(pParent)->m_bArmed = true;
        return nResult;
    }
};

} // namespace

// A caller may close and destroy the window as soon as its call returns
// (a child closed at the end of a scope), so the UI thread is done with the
// window before it lets the caller go.
TEST(GenericWindow, CallReturnsOnlyWhenTheUIThreadIsDoneWithTheWindow)
{
    UnlockWatchingWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"done", 0, 64, 64, 0, 0));
    ASSERT_EQ(0, window.CallMethodOnUIThread(
                     [](KGLGenericWindow *pWindow, void *) {
                         static_cast<UnlockWatchingWindow *>(pWindow)->m_bArmed = true;
                         return 0;
                     },
                     nullptr));
    EXPECT_FALSE(window.UsedAfterTheCallerReturned());
    EXPECT_EQ(0, window.CloseDisplay());
}

// The opener of a child owns the opening procedure and may delete it with
// the window when the opening failed: it hears of the result only once the
// parent's thread is done with both.
TEST(GenericWindow, ChildOpeningReturnsOnlyWhenTheParentsThreadIsDone)
{
    UnlockWatchingWindow parent;
    parent.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, parent.CreateDisplay(L"parent", 0, 64, 64, 0, 0));
    ArmingChild child;
    child.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, child.CreateWindow(L"child", 32, 32, 0, &parent));
    EXPECT_FALSE(parent.UsedAfterTheCallerReturned());
    EXPECT_EQ(0, child.CloseWindow());
    EXPECT_EQ(0, parent.CloseDisplay());
}

// Docked children closed and destroyed one after another while another
// thread keeps moving their parent, so that the parent's layout runs on
// the UI thread around each closing.
TEST(GenericWindow, DockedChildrenCloseWhileTheParentMoves)
{
    TestGenericWindow parent;
    parent.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, parent.CreateDisplay(L"parent", 0, 120, 80, 0, 0));
    const HWND hParent = parent.GetWindowHandle();
    const RECT start = OuterRect(hParent);
    std::atomic<bool> bStop{false};
    std::thread mover([&] {
        for (int i = 0; !bStop.load(); ++i)
            ::SetWindowPos(hParent, nullptr, start.left + (i & 7), start.top, 0, 0,
                           SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    });
    for (int nRound = 0; nRound < 12; ++nRound)
    {
        TestGenericWindow child;
        child.SetOptionalFlags(kInvisible);
        ASSERT_EQ(0, child.CreateWindow(L"child", 40, 30, 0, &parent));
        EXPECT_EQ(0, child.SetWindowLayout(KGLAbstractWindow::layoutDockingRight, 0, 0));
        EXPECT_EQ(0, child.CloseWindow());
    }
    bStop = true;
    mover.join();
    EXPECT_EQ(0u, parent.GetChildCount());
    EXPECT_EQ(0, parent.CloseDisplay());
}

TEST(GenericWindow, ReleaseMouseFromAnotherThreadPostsASelfDeletingProcedure)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"mouse", 0, 64, 64, 0, 0));
    ASSERT_EQ(0, window.CallMethodOnUIThread([](KGLGenericWindow *pWindow, void *) { return pWindow->CaptureMouse(); },
                                             nullptr));
    const int nBefore = window.m_nProcedureMessages.load();
    EXPECT_EQ(0, window.ReleaseMouse());
    // Once the posted procedure has run (the call after it runs later),
    // the capture is gone.
    EXPECT_EQ(0, window.CallMethodOnUIThread(
                     [](KGLGenericWindow *, void *) { return ::GetCapture() == nullptr ? 0 : 1; }, nullptr));
    EXPECT_EQ(nBefore + 2, window.m_nProcedureMessages.load());
    EXPECT_EQ(0, window.CloseDisplay());
    EXPECT_EQ(1, window.ReleaseMouse());
}

// A post the system refuses (here: the window went behind the object's
// back) reports failure, and a call does not wait for it.
TEST(GenericWindow, RefusedPostIsReported)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"gone", 0, 64, 64, 0, 0));
    window.m_bSwallowDestroy = true;
    HWND hWnd = window.GetWindowHandle();
    window.CallMethodOnUIThread(
        [](KGLGenericWindow *pWindow, void *) {
            ::DestroyWindow(pWindow->GetWindowHandle());
            return 0;
        },
        nullptr);
    ASSERT_FALSE(::IsWindow(hWnd));
    FunctionProcedure procedure([] {});
    EXPECT_EQ(1, window.PostUIThread(&procedure));
    int nResult = -1;
    EXPECT_TRUE(RunWithin(
        [&] { nResult = window.CallMethodOnUIThread([](KGLGenericWindow *, void *) { return 0; }, nullptr); }, 60000));
    EXPECT_EQ(1, nResult);
    window.ForgetWindow();
}

// A call posted just before the window is destroyed is never dispatched;
// the caller learns that the window went instead of waiting for ever.
TEST(GenericWindow, CallEndsWhenTheWindowGoesFirst)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, window.CreateDisplay(L"race", 0, 64, 64, 0, 0));
    HANDLE hGo = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> bCallRan{false};
    // Keeps the UI thread busy until the call below is queued, then
    // destroys the window there.
    FunctionProcedure destroyer([&] {
        ::WaitForSingleObject(hGo, 5000);
        ::DestroyWindow(window.GetWindowHandle());
    });
    ASSERT_EQ(0, window.PostUIThread(&destroyer));
    int nResult = -1;
    const bool bEnded = RunWithin(
        [&] {
            std::thread caller([&] {
                nResult = window.CallMethodOnUIThread(
                    [](KGLGenericWindow *, void *pRan) {
                        *static_cast<std::atomic<bool> *>(pRan) = true;
                        return 0;
                    },
                    &bCallRan);
            });
            // The call is posted once the caller waits on it.
            ::Sleep(300);
            ::SetEvent(hGo);
            caller.join();
        },
        60000);
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(1, nResult);
    EXPECT_FALSE(bCallRan.load());
    EXPECT_TRUE(destroyer.m_bRan.load());
    EXPECT_FALSE(window.IsOpen());
    ::CloseHandle(hGo);
    window.ForgetWindow();
}

// A parent that says when something was posted to its UI thread.
class PostWatchingWindow : public TestGenericWindow
{
public:
    PostWatchingWindow() : m_hPosted(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~PostWatchingWindow() { ::CloseHandle(m_hPosted); }
    int PostUIThread(KSystem::KProcedure *pProcedure) override
    {
        const int nResult = TestGenericWindow::PostUIThread(pProcedure);
        ::SetEvent(m_hPosted);
        return nResult;
    }
    HANDLE m_hPosted;
};

// A child's opening posted to a parent that is destroyed before it
// dispatches the opening never runs: the opening answers 1.
TEST(GenericWindow, ChildOpeningEndsWhenTheParentGoesFirst)
{
    PostWatchingWindow parent;
    parent.SetOptionalFlags(kInvisible);
    ASSERT_EQ(0, parent.CreateDisplay(L"parent", 0, 64, 64, 0, 0));
    HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, ::GetWindowThreadProcessId(parent.GetWindowHandle(), nullptr));
    // Keeps the parent's UI thread busy until the opening is queued, then
    // closes the parent there.
    FunctionProcedure closer([&] {
        ::WaitForSingleObject(parent.m_hPosted, 10000);
        parent.CloseDisplay();
    });
    ASSERT_EQ(0, parent.PostUIThread(&closer));
    ::ResetEvent(parent.m_hPosted);
    TestGenericWindow child;
    child.SetOptionalFlags(kInvisible);
    std::atomic<int> nResult{-1};
    std::thread opener([&] { nResult = child.CreateWindow(L"orphan", 32, 32, 0, &parent); });
    if (!WaitFor([&] { return nResult.load() != -1; }, 60000))
    {
        // The opening waits for ever: the run ends here instead of hanging.
        std::fprintf(stderr, "the child's opening did not end after its parent was destroyed\n");
        std::fflush(stderr);
        ADD_FAILURE() << "hang";
        std::_Exit(1);
    }
    opener.join();
    EXPECT_EQ(1, nResult.load());
    // The opening ends inside the closer's CloseDisplay, before the closer
    // has marked itself run.
    EXPECT_TRUE(WaitFor([&] { return closer.m_bRan.load(); }, 60000));
    EXPECT_FALSE(child.IsOpen());
    EXPECT_EQ(nullptr, child.GetWindowHandle());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hThread, 60000)) << "the parent's loop ended";
    ::CloseHandle(hThread);
    EXPECT_FALSE(parent.IsOpen());
    EXPECT_EQ(0u, parent.GetChildCount());
}

// Closing while holding the window lock gives the lock up while it waits
// for the UI thread, which may need it on its way out.
TEST(GenericWindow, CloseWhileHoldingTheLockReleasesIt)
{
    TestGenericWindow window;
    window.SetOptionalFlags(kInvisible);
    window.m_bLockAfterLoop = true;
    ASSERT_EQ(0, window.CreateDisplay(L"hold", 0, 64, 64, 0, 0));
    int nResult = -1, nLevels = -1;
    const bool bEnded = RunWithin(
        [&] {
            window.Lock(-1);
            window.Lock(-1);
            nResult = window.CloseDisplay();
            nLevels = window.TestLocked();
            window.Unlock();
            window.Unlock();
        },
        60000);
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(0, nResult);
    EXPECT_EQ(2, nLevels) << "both levels are taken back";
}

TEST(GenericWindow, AttachesToAForeignWindow)
{
    struct Case
    {
        UINT nClassStyle;
        DWORD dwStyle;
        uint64_t nFlags;
    } cases[] = {
        {0, WS_OVERLAPPED, KGLAbstractWindow::flagAllowClose | kInvisible},
        {CS_DBLCLKS | CS_NOCLOSE, WS_POPUP | WS_VISIBLE,
         KGLAbstractWindow::flagUseDblClick | KGLAbstractWindow::flagPopupWindow},
        {0, WS_OVERLAPPEDWINDOW,
         KGLAbstractWindow::flagAllowClose | KGLAbstractWindow::flagAllowMinimize |
             KGLAbstractWindow::flagAllowMaximize | kInvisible},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        SCOPED_TRACE(testing::Message() << "case " << i);
        char szClass[64];
        std::snprintf(szClass, sizeof(szClass), "KGLAttachTest%u_%lu", static_cast<unsigned>(i),
                      ::GetCurrentProcessId());
        WNDCLASSA wc = {};
        wc.style = cases[i].nClassStyle;
        wc.lpfnWndProc = &HostProcedure;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = szClass;
        ASSERT_NE(0, ::RegisterClassA(&wc));
        HWND hWnd = ::CreateWindowExA(0, szClass, "", cases[i].dwStyle, 10, 10, 160, 120, nullptr, nullptr,
                                      wc.hInstance, nullptr);
        ASSERT_NE(nullptr, hWnd);
        ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, 1234);
        const LONG_PTR previous = ::GetWindowLongPtrA(hWnd, GWLP_WNDPROC);
        RECT client;
        ::GetClientRect(hWnd, &client);

        TestGenericWindow window;
        EXPECT_EQ(1, window.AttachWindow(nullptr, nullptr));
        const KGLSize display(640, 480);
        ASSERT_EQ(0, window.AttachWindow(hWnd, i == 0 ? &display : nullptr));
        EXPECT_EQ(1, window.AttachWindow(hWnd, nullptr)) << "attached already";
        EXPECT_EQ(cases[i].nFlags | KGLAbstractWindow::flagVariableWindowSize, window.GetOptionalFlags());
        KGLSize size;
        EXPECT_EQ(0, window.GetDisplaySize(&size));
        EXPECT_EQ(i == 0 ? 640 : client.right, size.w);
        EXPECT_EQ(client.right, window.GetClientSize().w);
        // The host's thread runs the window: calls go straight through.
        EXPECT_TRUE(window.IsOnUIThread());
        s_nTimerTicks = 0;
        s_nOtherMessages = 0;
        TickCounter ticks;
        window.SetTimerInterface(&ticks);
        ::PostMessageA(hWnd, WM_APP, 0, 0);
        EXPECT_TRUE(WaitFor([] { return s_nTimerTicks.load() >= 2 && s_nOtherMessages.load() == 1; }, 60000))
            << "the 16 ms timer ticks the window and unconsumed messages reach the previous procedure";
        window.SetTimerInterface(nullptr);

        EXPECT_EQ(0, window.CloseDisplay());
        EXPECT_EQ(previous, ::GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
        EXPECT_EQ(1234, ::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
        EXPECT_TRUE(::IsWindow(hWnd));
        ::DestroyWindow(hWnd);
        ::UnregisterClassA(szClass, wc.hInstance);
    }
}

TEST(GenericWindow, IconFromTheConfiguration)
{
    // The test program's icon resource, then an icon file.
    char szPath[MAX_PATH];
    ::GetTempPathA(MAX_PATH, szPath);
    char szFile[MAX_PATH];
    std::snprintf(szFile, sizeof(szFile), "%skgl_window_icon_%lu.ico", szPath, ::GetCurrentProcessId());
    {
        HRSRC hInfo = ::FindResourceA(nullptr, "WINDOW_TEST_ICON", MAKEINTRESOURCEA(14));
        ASSERT_NE(nullptr, hInfo);
        // The icon group names its image; the file holds the same image.
        const uint8_t *pGroup = static_cast<const uint8_t *>(::LockResource(::LoadResource(nullptr, hInfo)));
        const uint16_t nImage = static_cast<uint16_t>(pGroup[6 + 12] | (pGroup[6 + 13] << 8));
        HRSRC hImage = ::FindResourceA(nullptr, MAKEINTRESOURCEA(nImage), MAKEINTRESOURCEA(3));
        ASSERT_NE(nullptr, hImage);
        const DWORD nSize = ::SizeofResource(nullptr, hImage);
        const void *pImage = ::LockResource(::LoadResource(nullptr, hImage));
        FILE *pFile = std::fopen(szFile, "wb");
        ASSERT_NE(nullptr, pFile);
        const uint8_t header[22] = {
            0, 0, 1,  0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, static_cast<uint8_t>(nSize), static_cast<uint8_t>(nSize >> 8),
            0, 0, 22, 0, 0, 0};
        std::fwrite(header, 1, sizeof(header), pFile);
        std::fwrite(pImage, 1, nSize, pFile);
        std::fclose(pFile);
    }
    struct Case
    {
        const wchar_t *pwszKey;
        std::wstring value;
        bool bIcon;
    } cases[] = {
        {L"dorvane\\icon\\id", L"WINDOW_TEST_ICON", true},
        {L"script\\icon\\src", std::wstring(szFile, szFile + std::strlen(szFile)), true},
        {L"dorvane\\icon\\id", L"NO_SUCH_ICON", false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << "value " << std::string(c.value.begin(), c.value.end()));
        TableEnvironment environment;
        environment.m_values[c.pwszKey] = c.value;
        TestGenericWindow window;
        window.SetEnvironment(&environment);
        window.SetOptionalFlags(kInvisible);
        ASSERT_EQ(0, window.CreateDisplay(L"icon", 0, 64, 64, 0, 0));
        HWND hWnd = window.GetWindowHandle();
        EXPECT_EQ(c.bIcon, window.GetIcon() != nullptr);
        if (c.bIcon)
        {
            EXPECT_EQ(reinterpret_cast<LONG_PTR>(window.GetIcon()), ::GetClassLongPtrA(hWnd, GCLP_HICON));
            EXPECT_EQ(reinterpret_cast<LRESULT>(window.GetIcon()), ::SendMessageA(hWnd, WM_GETICON, ICON_BIG, 0));
        }
        EXPECT_EQ(0, window.CloseDisplay());
    }
    std::remove(szFile);
}
