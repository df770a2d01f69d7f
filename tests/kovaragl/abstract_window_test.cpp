// The abstract window: its defaults, the listener installation under the
// window lock, the lock protocol on the engine-wide mutex, the mouse
// listener's button dispatch, the run-time records, and the window registry
// with the main window that the system library's message boxes take as
// owner.
#include "base/nsl_prompt.h"
#include "common/kovaragl/kgl_abstract_window.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_message_box.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using KovaraGL::KGLAbstractWindow;

namespace AbstractWindowTest {

// Runs the routine on a thread of its own and waits for it; an exception
// ends the routine at the thread's boundary and is reported.
template <class Routine> bool RunOnThread(Routine routine)
{
    // Written by the worker and read here only after join, which orders the two accesses, so a
    // plain bool is enough.
    bool bThrew = false;
    std::thread thread([&routine, &bThrew] {
        // An exception that left the thread's function would call std::terminate and end the whole
        // test program, so it is turned into a return value that the caller can check.
        try
        {
            routine();
        }
        catch (...)
        {
            bThrew = true;
        }
    });
    // The lambda holds references to this function's locals, so the thread must have finished
    // before they go out of scope. Destroying a thread that was not joined would also terminate
    // the program.
    thread.join();
    return !bThrew;
}

// The smallest concrete window: the abstract operations answer nothing.
class KTestWindow : public KGLAbstractWindow
{
public:
    // The number becomes the handle as it stands and no system window is created for it. The
    // registry tests tell windows apart by such numbers; the default of 0 gives a null handle.
    explicit KTestWindow(uintptr_t nHandle = 0) : m_hwnd(reinterpret_cast<HWND>(nHandle)) {}

    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    KovaraGL::K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(KovaraGL::K3DRenderContextInterface *) override {}
    KovaraGL::K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hwnd; }

    // Makes the inherited link readable, so that the tests can walk the registry entry by entry.
    // It takes no lock itself.
    KGLAbstractWindow *Next() const { return m_pNextWindow; }

    HWND m_hwnd;
};

TEST(AbstractWindow, DefaultsReportFailureAndAnswerNothing)
{
    KTestWindow window;
    // The calls run while the table is being initialised, in the order written, and the loop
    // further down merely compares stored results. Pointer parameters are largely given null, so a
    // default that dereferenced one would crash here.
    const struct
    {
        const char *pszName;
        int nResult;
        // The operations answer 1, their failure code. The two queries for a value,
        // GetCooperationLevel and GetMonitorFrequency, answer 0 instead.
        int nExpected;
    } cases[] = {
        {"CreateDisplay", window.CreateDisplay(L"name", 0, 640, 480, 32, 60), 1},
        {"CloseDisplay", window.CloseDisplay(), 1},
        {"ChangeCooperationLevel", window.ChangeCooperationLevel(3), 1},
        {"GetCooperationLevel", window.GetCooperationLevel(), 0},
        {"ChangeDisplaySize", window.ChangeDisplaySize(640, 480, 32, 60), 1},
        {"GetDisplaySize", window.GetDisplaySize(nullptr), 1},
        {"EnableChangePhysicalMode", window.EnableChangePhysicalMode(true), 1},
        {"EnableZBuffer", window.EnableZBuffer(true), 1},
        {"SetStereoDisplayMode", window.SetStereoDisplayMode(L"AnaglyphView", 0), 1},
        {"InitWindowPosition", window.InitWindowPosition(0, 0, nullptr), 1},
        {"GetNormalWindowPosition", window.GetNormalWindowPosition(nullptr, nullptr), 1},
        {"GetInternalDisplayPosition", window.GetInternalDisplayPosition(nullptr, nullptr), 1},
        {"SetExteriorBackgroundFrame",
         window.SetExteriorBackgroundFrame(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 1},
        {"CreateWindow", window.CreateWindow(L"name", 640, 480, 0, nullptr), 1},
        {"CloseWindow", window.CloseWindow(), 1},
        {"SetWindowLayout", window.SetWindowLayout(0, 0, 0), 1},
        {"ChangeWindowSize", window.ChangeWindowSize(640, 480), 1},
        {"GetWindowClientRect", window.GetWindowClientRect(nullptr), 1},
        {"PostUpdate", window.PostUpdate(nullptr), 1},
        {"UpdateWindow", window.UpdateWindow(nullptr), 1},
        {"ProcessUserInput", window.ProcessUserInput(0), 1},
        {"PostRenderingThread", window.PostRenderingThread(nullptr, 0), 1},
        {"PostUIThread", window.PostUIThread(nullptr), 1},
        {"SetWindowCaption", window.SetWindowCaption(L"caption"), 1},
        {"ShowCursor", window.ShowCursor(true), 1},
        {"SetCursor", window.SetCursor(L"IDC_ARROW"), 1},
        {"MoveCursorPosition", window.MoveCursorPosition(1, 2, 0), 1},
        {"GetCursorPosition", window.GetCursorPosition(nullptr, 0), 1},
        {"GetMonitorFrequency", window.GetMonitorFrequency(), 0},
        {"AttachMenu", window.AttachMenu(nullptr), 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.nExpected, c.nResult) << c.pszName;

    EXPECT_EQ(0u, window.GetOptionalFlags());
    // The base setter keeps nothing: the flag just passed in is not there when the flags are read
    // back.
    window.SetOptionalFlags(KGLAbstractWindow::flagAllowClose);
    EXPECT_EQ(0u, window.GetOptionalFlags());
    EXPECT_FALSE(window.IsWindowActive());
    EXPECT_FALSE(window.IsShowCursor());
    EXPECT_FALSE(window.IsSupportedStereoDisplayMode(L"AnaglyphView"));

    // The conversions hand back the point they were given, untouched.
    double point[2] = {12.5, -3.25};
    // Two doubles stand in for the vector through a pointer cast. Both values are exact in binary,
    // so the comparisons below need no tolerance.
    K2DVector *pPoint = reinterpret_cast<K2DVector *>(point);
    EXPECT_EQ(pPoint, window.ScreenPositionFromClient(pPoint));
    EXPECT_EQ(pPoint, window.ClientPositionFromScreen(pPoint));
    EXPECT_EQ(12.5, point[0]);
    EXPECT_EQ(-3.25, point[1]);
}

// Records how the two composed operations call the display operations.
class KRecordingWindow : public KTestWindow
{
public:
    int ChangeDisplaySize(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate) override
    {
        // The arguments are kept for the test to compare, and 7 is returned because it is neither
        // success (0) nor the default's failure (1). Seeing 7 at the caller proves that the result
        // was passed through.
        m_nArguments[0] = nWidth;
        m_nArguments[1] = nHeight;
        m_nArguments[2] = nBitsPerPixel;
        m_nArguments[3] = nRefreshRate;
        return 7;
    }

    int GetInternalDisplayPosition(KovaraGL::KGLImageRect *pRenderRect, KovaraGL::KGLImageRect *pDisplayRect) override
    {
        m_pRender = pRenderRect;
        m_pDisplay = pDisplayRect;
        // Both records are written, as a real window does.
        int32_t *pRender = reinterpret_cast<int32_t *>(pRenderRect);
        int32_t *pDisplay = reinterpret_cast<int32_t *>(pDisplayRect);
        // The two records get different ranges, 10 to 13 and 20 to 23, so the values show which
        // one the caller received. Both pointers are written through without a check, so the
        // operation under test has to supply two valid records of four 32-bit integers.
        for (int i = 0; i < 4; ++i)
        {
            pRender[i] = 10 + i;
            pDisplay[i] = 20 + i;
        }
        return 0;
    }

    // Starting at -1 makes the zeros that ChangeWindowSize passes for depth and refresh rate
    // distinguishable from arguments that were never recorded.
    int m_nArguments[4] = {-1, -1, -1, -1};
    KovaraGL::KGLImageRect *m_pRender = nullptr;
    KovaraGL::KGLImageRect *m_pDisplay = nullptr;
};

TEST(AbstractWindow, ComposedOperationsCallTheDisplayOperations)
{
    KRecordingWindow window;
    // The size goes through to ChangeDisplaySize, with 0 for the colour depth and the refresh
    // rate, which the caller of ChangeWindowSize has no way to give.
    EXPECT_EQ(7, window.ChangeWindowSize(800, 600));
    EXPECT_EQ(800, window.m_nArguments[0]);
    EXPECT_EQ(600, window.m_nArguments[1]);
    EXPECT_EQ(0, window.m_nArguments[2]);
    EXPECT_EQ(0, window.m_nArguments[3]);

    int32_t rect[4] = {};
    KovaraGL::KGLImageRect *pRect = reinterpret_cast<KovaraGL::KGLImageRect *>(rect);
    EXPECT_EQ(0, window.GetWindowClientRect(pRect));
    EXPECT_EQ(pRect, window.m_pRender);
    // The caller asks for one rectangle, but the display operation fills two, so the second needs
    // storage of its own. If both pointers were the same, the display values 20 to 23 would
    // overwrite the 10 to 13 checked below.
    EXPECT_NE(nullptr, window.m_pDisplay);
    EXPECT_NE(pRect, window.m_pDisplay);
    EXPECT_EQ(10, rect[0]);
    EXPECT_EQ(13, rect[3]);
}

//
// Listeners and the window lock
//

class KPaintListener : public KovaraGL::KGLPaintInterface
{
};

class KCommandListener : public KovaraGL::KGLCommandInterface
{
};

// Counts the lock calls that the listener installation makes, and whether
// the field changes while the lock is held.
class KLockCountingWindow : public KTestWindow
{
public:
    // Counts the call and then takes the real lock, so that the nesting level reported by
    // TestLocked stays true.
    int Lock(int64_t nTimeout) override
    {
        ++m_nLocks;
        m_nTimeout = nTimeout;
        return KTestWindow::Lock(nTimeout);
    }
    int Unlock() override
    {
        ++m_nUnlocks;
        // The field is sampled before the base class releases the lock. A listener stored after
        // the release would therefore show up here as the old value.
        m_pPaintAtUnlock = m_pPaintInterface;
        return KTestWindow::Unlock();
    }

    int m_nLocks = 0, m_nUnlocks = 0;
    // Starts at 0 so that the -1 expected from the setter can only come from a recorded call.
    int64_t m_nTimeout = 0;
    KovaraGL::KGLPaintInterface *m_pPaintAtUnlock = nullptr;
};

TEST(AbstractWindow, ListenersAreExchangedUnderTheWindowLock)
{
    KLockCountingWindow window;
    KPaintListener paint, other;
    EXPECT_EQ(nullptr, window.SetPaintInterface(&paint));
    EXPECT_EQ(1, window.m_nLocks);
    EXPECT_EQ(1, window.m_nUnlocks);
    EXPECT_EQ(-1, window.m_nTimeout);
    EXPECT_EQ(&paint, window.m_pPaintAtUnlock) << "stored before the lock is left";
    EXPECT_EQ(&paint, window.GetPaintInterface());
    // The same listener twice returns it the second time; null returns the
    // installed one.
    EXPECT_EQ(&paint, window.SetPaintInterface(&paint));
    EXPECT_EQ(&paint, window.SetPaintInterface(&other));
    EXPECT_EQ(&other, window.SetPaintInterface(nullptr));
    EXPECT_EQ(nullptr, window.GetPaintInterface());
    // There were four exchanges: null to paint, paint to paint, paint to other, other to null.
    // Each takes the lock once, even the one that stores the listener already installed.
    EXPECT_EQ(4, window.m_nLocks);
    EXPECT_EQ(4, window.m_nUnlocks);
    EXPECT_EQ(0, window.TestLocked());

    // The eight fields are separate.
    KovaraGL::KGLMouseInterface *pMouse = reinterpret_cast<KovaraGL::KGLMouseInterface *>(0x100);
    // These addresses are made up and no object lies behind them. The setters may store and return
    // them but must not call through them; the distinct values would expose two setters that
    // shared a field.
    KovaraGL::KGLMouseInterface *pDirectMouse = reinterpret_cast<KovaraGL::KGLMouseInterface *>(0x200);
    KCommandListener command;
    EXPECT_EQ(nullptr, window.SetDirectPaintInterface(&paint));
    EXPECT_EQ(nullptr, window.SetTimerInterface(reinterpret_cast<KovaraGL::KGLTimerInterface *>(0x300)));
    EXPECT_EQ(nullptr, window.SetMouseInterface(pMouse));
    EXPECT_EQ(nullptr, window.SetDirectMouseInterface(pDirectMouse));
    EXPECT_EQ(nullptr, window.SetKeyInterface(reinterpret_cast<KovaraGL::KGLKeyInterface *>(0x400)));
    EXPECT_EQ(nullptr, window.SetCharInputInterface(reinterpret_cast<KovaraGL::KGLCharInputInterface *>(0x500)));
    EXPECT_EQ(nullptr, window.SetCommandInterface(&command));
    // The paint listener was just installed as the direct one, yet the ordinary paint field is
    // still null from the exchange above.
    EXPECT_EQ(nullptr, window.GetPaintInterface());
    EXPECT_EQ(pMouse, window.SetMouseInterface(nullptr));
    EXPECT_EQ(pDirectMouse, window.SetDirectMouseInterface(nullptr));
    // The window was declared first and is destroyed last, so the local listeners are taken out
    // again before they cease to exist.
    EXPECT_EQ(&command, window.SetCommandInterface(nullptr));
    EXPECT_EQ(&paint, window.SetDirectPaintInterface(nullptr));
}

TEST(AbstractWindow, LockProtocolOnTheEngineWideMutex)
{
    KTestWindow window;
    ASSERT_EQ(0, window.Lock(-1));
    // Fatal on failure, because the lock count is read through this pointer a few lines below.
    ASSERT_NE(nullptr, KSystem::g_mutexGlobal);
    EXPECT_EQ(0, window.LockAt(__FILE__, __LINE__, 100));
    // TestLocked gives the number of levels held, not a yes or no: Lock and LockAt on the same
    // thread make 2, and the mutex itself reports the same count.
    EXPECT_EQ(2, window.TestLocked());
    EXPECT_EQ(2, KSystem::g_mutexGlobal->GetLockCount());

    // Another thread cannot take it meanwhile, nor release it.
    std::atomic<int> nOtherLock{-1}, nOtherUnlock{-1}, nOtherCount{-1};
    // The second thread uses a window of its own and is still shut out, which shows that the lock
    // belongs to the engine and not to one window. Lock with a timeout of 0 gives 4 when the lock
    // is taken, Unlock by a thread that does not hold it gives 1, and TestLocked counts the
    // calling thread's levels, hence 0 there and 2 here.
    EXPECT_TRUE(RunOnThread([&] {
        KTestWindow otherWindow;
        nOtherLock = otherWindow.Lock(0);
        nOtherUnlock = otherWindow.Unlock();
        nOtherCount = otherWindow.TestLocked();
    }));
    EXPECT_EQ(4, nOtherLock.load());
    EXPECT_EQ(1, nOtherUnlock.load());
    EXPECT_EQ(0, nOtherCount.load());
    EXPECT_EQ(2, window.TestLocked());

    // All levels go and come back.
    EXPECT_EQ(2, window.UnlockAll());
    EXPECT_EQ(0, window.TestLocked());
    EXPECT_TRUE(RunOnThread([&] {
        KTestWindow otherWindow;
        // The wait is bounded, so a lock that was not given up makes the check below fail instead
        // of blocking the test. The level is released before the thread ends, because Relock on
        // the first thread needs the mutex free.
        nOtherLock = otherWindow.Lock(5000);
        if (nOtherLock == 0)
            otherWindow.Unlock();
    }));
    EXPECT_EQ(0, nOtherLock.load()) << "the lock was free while given up";
    // Two levels are restored, so exactly two Unlock calls succeed and the third reports 1.
    EXPECT_EQ(0, window.Relock(2));
    EXPECT_EQ(2, window.TestLocked());
    EXPECT_EQ(0, window.Unlock());
    EXPECT_EQ(0, window.Unlock());
    EXPECT_EQ(0, window.TestLocked());
    EXPECT_EQ(1, window.Unlock()) << "a thread that does not hold the lock cannot release it";
    // Unlike Unlock, UnlockAll is no failure on a thread that holds nothing; it reports 0 levels
    // given up.
    EXPECT_EQ(0, window.UnlockAll());
}

// A mouse listener that handles only some buttons.
class KButtonListener : public KovaraGL::KGLMouseInterface
{
public:
    bool OnLButtonDown(KGLAbstractWindow *, int x, int, uint64_t, uint64_t) override { return Note('L', 'D', x); }
    bool OnLButtonUp(KGLAbstractWindow *, int x, int, uint64_t, uint64_t) override { return Note('L', 'U', x); }
    bool OnLButtonDblClk(KGLAbstractWindow *, int x, int, uint64_t, uint64_t) override { return Note('L', 'C', x); }
    bool OnRButtonDown(KGLAbstractWindow *, int x, int, uint64_t, uint64_t) override { return Note('R', 'D', x); }
    bool OnRButtonUp(KGLAbstractWindow *, int x, int, uint64_t, uint64_t) override { return Note('R', 'U', x); }
    bool OnRButtonDblClk(KGLAbstractWindow *, int x, int, uint64_t, uint64_t) override { return Note('R', 'C', x); }

    // Appends two letters for each call, button and then event, so the log shows both which
    // handlers ran and in what order. Returning true tells the dispatcher that the event was
    // handled.
    bool Note(char chButton, char chEvent, int x)
    {
        m_strLog += chButton;
        m_strLog += chEvent;
        m_nX = x;
        return true;
    }

    std::string m_strLog;
    int m_nX = 0;
};

TEST(AbstractWindow, MouseButtonsDispatchByTheButtonBits)
{
    // In these rows the byte in bits 16 to 23 decides: 0x00 goes left, 0x01 goes right, and other
    // values reach no handler. For example 0x1010005 has 0x01 there and goes right, while
    // 0x1000003 has 0x00 and goes left; the touch bit above and the pointer index below make no
    // difference.
    const struct
    {
        uint64_t nFlags;
        const char *pszButton; // "L", "R" or "" (not dispatched)
    } cases[] = {
        {0x000000, "L"},
        {0x010000, "R"},
        {0x020000, ""},           // middle: only an override of the three dispatchers sees it
        {0x030000, ""},
        {0x1000003, "L"},         // touch, pointer 3, left
        {0x1010005, "R"},         // touch, pointer 5, right
        {0x00FFFF, "L"},          // the pointer index does not select the button
        {0xFF0000, ""},
    };
    KTestWindow window;
    for (const auto &c : cases)
    {
        // A fresh listener for each row keeps the log of one row out of the next.
        KButtonListener listener;
        const bool bDispatched = c.pszButton[0] != 0;
        EXPECT_EQ(bDispatched, listener.OnButtonDown(&window, 1, 2, c.nFlags, 0)) << std::hex << c.nFlags;
        EXPECT_EQ(bDispatched, listener.OnButtonUp(&window, 3, 2, c.nFlags, 0)) << std::hex << c.nFlags;
        EXPECT_EQ(bDispatched, listener.OnButtonDblClk(&window, 5, 2, c.nFlags, 0)) << std::hex << c.nFlags;
        const std::string strButton = c.pszButton;
        // Each of the three dispatchers must reach one handler, once: a right-button row logs
        // RDRURC, and a row without a letter logs nothing.
        EXPECT_EQ(bDispatched ? strButton + "D" + strButton + "U" + strButton + "C" : "", listener.m_strLog)
            << std::hex << c.nFlags;
        if (bDispatched)
        {
            // The three calls pass x as 1, 3 and 5, and the last one leaves its value.
            EXPECT_EQ(5, listener.m_nX) << "the arguments are passed on";
        }
    }

    // The base listener handles nothing.
    class KPlainListener : public KovaraGL::KGLMouseInterface
    {
    } plain;
    // The dispatchers return what the button handler answers. The flags here select left and then
    // right, so both default handlers are reached and both decline the event.
    EXPECT_FALSE(plain.OnButtonDown(&window, 0, 0, 0, 0));
    EXPECT_FALSE(plain.OnButtonUp(&window, 0, 0, 0x10000, 0));
    EXPECT_FALSE(plain.OnMouseMove(&window, 0, 0, 0, 0));
    EXPECT_FALSE(plain.OnMouseWheel(&window, 256, 0, 0, 0, 0));
}

//
// Run-time records
//

class KListenerObject : public NSLObject,
                        public KovaraGL::KGLPaintInterface,
                        public KovaraGL::KGLCommandInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KListenerObject)
};

// The object base and both interfaces are named in the record. The searches below find the paint
// and command interfaces through it and do not find the key and timer ones, which are not named.
NSL_IMPLEMENT_RUNTIME_CLASS(AbstractWindowTest::KListenerObject, NSLObject, KovaraGL::KGLPaintInterface,
                            KovaraGL::KGLCommandInterface)

TEST(AbstractWindow, RunTimeRecords)
{
    EXPECT_STREQ("KovaraGL::KGLAbstractWindow", KGLAbstractWindow::m_RuntimeClass.m_pszClassName);
    EXPECT_EQ(&KSystem::KObject::m_RuntimeClass, KGLAbstractWindow::m_RuntimeClass.m_pBaseClass);
    const NSLRuntimeClass *const interfaces[] = {
        &KovaraGL::KGLPaintInterface::m_RuntimeClass,     &KovaraGL::KGLTimerInterface::m_RuntimeClass,
        &KovaraGL::KGLMouseInterface::m_RuntimeClass,     &KovaraGL::KGLKeyInterface::m_RuntimeClass,
        &KovaraGL::KGLCharInputInterface::m_RuntimeClass, &KovaraGL::KGLCommandInterface::m_RuntimeClass,
    };
    const char *const names[] = {
        "KovaraGL::KGLPaintInterface", "KovaraGL::KGLTimerInterface",     "KovaraGL::KGLMouseInterface",
        "KovaraGL::KGLKeyInterface",   "KovaraGL::KGLCharInputInterface", "KovaraGL::KGLCommandInterface",
    };
    // The two arrays are matched by position and the bound is written by hand, so a new interface
    // needs an entry at the same place in both and a higher count here.
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_STREQ(names[i], interfaces[i]->m_pszClassName);
        // The interfaces are roots of their own: they have no base record, unlike the window
        // class, whose record leads to KObject.
        EXPECT_EQ(nullptr, interfaces[i]->m_pBaseClass);
    }

    KTestWindow window;
    EXPECT_TRUE(window.IsKindOf(&KGLAbstractWindow::m_RuntimeClass));
    EXPECT_TRUE(window.IsKindOf(&KSystem::KObject::m_RuntimeClass));
    // KTestWindow declares no record of its own, so it reports the name of the nearest class that
    // does.
    EXPECT_STREQ("KovaraGL::KGLAbstractWindow", window.GetClassName());

    // A listener is found through its object's record.
    KListenerObject listener;
    EXPECT_TRUE(listener.IsKindOf(&KovaraGL::KGLPaintInterface::m_RuntimeClass));
    EXPECT_TRUE(listener.IsKindOf(&KovaraGL::KGLCommandInterface::m_RuntimeClass));
    EXPECT_FALSE(listener.IsKindOf(&KovaraGL::KGLKeyInterface::m_RuntimeClass));
    // With several bases the command interface lies at a different address from the start of the
    // object. The cast must return that adjusted address, the same one that static_cast computes.
    EXPECT_EQ(static_cast<KovaraGL::KGLCommandInterface *>(&listener),
              listener.DynamicCast(&KovaraGL::KGLCommandInterface::m_RuntimeClass));
    EXPECT_EQ(nullptr, listener.DynamicCast(&KovaraGL::KGLTimerInterface::m_RuntimeClass));
}

//
// The registry and the main window
//

struct SeamAnswer
{
    int m_nCalls = 0;
    HWND m_hwndOwner = nullptr;
};

// Called in place of showing a box, so the tests need no user. It notes the owner handle that the
// request carries and answers as if OK had been pressed; the context is the SeamAnswer given when
// the hook was set.
int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    SeamAnswer &answer = *static_cast<SeamAnswer *>(pContext);
    ++answer.m_nCalls;
    answer.m_hwndOwner = static_cast<HWND>(pRequest->hOwner);
    return IDOK;
}

// Shows one box and returns the owner handle it was given. Null means a box without an owner, so a
// hook that was not called exactly once is reported by a different value, -1.
HWND OwnerOfNextBox(KGLAbstractWindow *pOwner)
{
    SeamAnswer answer;
    NSLPromptHook pfnPrevious = nslSetPromptHook(&AnswerBox, &answer);
    KSystem::ShowMessageBox(L"text", L"caption", KSystem::boxOK, pOwner);
    // The hook was given the address of a local, so it must be replaced before this function
    // returns.
    nslSetPromptHook(pfnPrevious, nullptr);
    return answer.m_nCalls == 1 ? answer.m_hwndOwner : reinterpret_cast<HWND>(-1);
}

TEST(WindowRegistry, FirstRegisteredWindowIsTheMainWindow)
{
    // The registry is global and shared by the tests, so each one relies on the others having left
    // it empty.
    ASSERT_EQ(nullptr, KovaraGL::g_pFirstWindow);
    EXPECT_EQ(nullptr, KovaraGL::g_pMainWindow);
    EXPECT_EQ(nullptr, KSystem::GetMainWindow());
    EXPECT_EQ(nullptr, OwnerOfNextBox(nullptr));

    KTestWindow first(0x1111), second(0x2222), third(0x3333);
    first.RegisterWindow();
    second.RegisterWindow();
    third.RegisterWindow();
    // Registering again, in the middle or at the end, leaves one entry.
    second.RegisterWindow();
    // The last entry has a null link, just like a window that is not registered, so the link alone
    // cannot tell the two apart. Registering the last window again covers that case.
    third.RegisterWindow();
    EXPECT_EQ(&first, KovaraGL::g_pFirstWindow);
    EXPECT_EQ(&second, first.Next());
    EXPECT_EQ(&third, second.Next());
    EXPECT_EQ(nullptr, third.Next());
    EXPECT_EQ(&first, KovaraGL::g_pMainWindow);
    EXPECT_EQ(&first, KSystem::GetMainWindow());

    // Message boxes without an owner take the main window's handle; a given
    // window gives its own.
    EXPECT_EQ(reinterpret_cast<HWND>(0x1111), OwnerOfNextBox(nullptr));
    // The given window need not be the main one: its own handle wins over the main window's.
    EXPECT_EQ(reinterpret_cast<HWND>(0x3333), OwnerOfNextBox(&third));

    EXPECT_EQ(&second, KGLAbstractWindow::FindWindowByHandle(reinterpret_cast<HWND>(0x2222)));
    EXPECT_EQ(nullptr, KGLAbstractWindow::FindWindowByHandle(reinterpret_cast<HWND>(0x4444)));

    // Unregistering the head makes the next window the main window.
    first.UnregisterWindow();
    // Removal also clears the link of the window that leaves, so it no longer points into the
    // list.
    EXPECT_EQ(nullptr, first.Next());
    EXPECT_EQ(&second, KovaraGL::g_pFirstWindow);
    EXPECT_EQ(&second, KovaraGL::g_pMainWindow);
    EXPECT_EQ(reinterpret_cast<HWND>(0x2222), OwnerOfNextBox(nullptr));
    EXPECT_EQ(nullptr, KGLAbstractWindow::FindWindowByHandle(reinterpret_cast<HWND>(0x1111)));

    // A window registered again goes to the end; one that is not registered
    // is left alone by UnregisterWindow.
    first.RegisterWindow();
    // The list is now second, third, first. The old head does not regain its place, and the main
    // window stays second.
    EXPECT_EQ(&first, third.Next());
    // This takes an entry out of the middle, so second must be linked on to first. The repeated
    // call finds nothing to remove.
    third.UnregisterWindow();
    third.UnregisterWindow();
    EXPECT_EQ(&first, second.Next());
    EXPECT_EQ(&second, KovaraGL::g_pMainWindow);

    // Destruction unregisters.
    {
        KTestWindow temporary(0x5555);
        temporary.RegisterWindow();
        EXPECT_EQ(&temporary, first.Next());
    }
    // Had the destructor left the entry in place, this link would point at a destroyed window.
    EXPECT_EQ(nullptr, first.Next());
    second.UnregisterWindow();
    first.UnregisterWindow();
    EXPECT_EQ(nullptr, KovaraGL::g_pFirstWindow);
    EXPECT_EQ(nullptr, KovaraGL::g_pMainWindow);
    // With the list empty, a box without an owner has no main window to fall back on and gets a
    // null handle.
    EXPECT_EQ(nullptr, OwnerOfNextBox(nullptr));
}

TEST(WindowRegistry, RegistrationFromSeveralThreadsKeepsEveryWindowOnce)
{
    ASSERT_EQ(nullptr, KovaraGL::g_pFirstWindow);
    constexpr int Threads = 4, WindowsPerThread = 16, Rounds = 200;
    // Each thread works on its own row, so no window is touched by two threads; what they contend
    // for is the shared list.
    KTestWindow windows[Threads][WindowsPerThread];
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&windows, &nFailures, t] {
            // A thread routine: nothing may leave it as an exception.
            try
            {
                for (int r = 0; r < Rounds; ++r)
                    for (int i = 0; i < WindowsPerThread; ++i)
                    {
                        windows[t][i].RegisterWindow();
                        // Takes out about a third of the windows, a different set as the rounds go
                        // on: 0, 3, 6, 9, 12 and 15 in round 0, then 2, 5, 8, 11 and 14 in round
                        // 1. The others stay in and are registered again next round, which must
                        // not add a second entry.
                        if ((r + i) % 3 == 0)
                            windows[t][i].UnregisterWindow();
                    }
                // Whatever the last round removed is put back, so the expected total is all 64
                // windows however the threads were interleaved.
                for (int i = 0; i < WindowsPerThread; ++i)
                    windows[t][i].RegisterWindow();
            }
            catch (...)
            {
                ++nFailures;
            }
        });
    // The routines refer to the windows and the failure counter by reference, so all threads must
    // end before either is examined or destroyed.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nFailures.load());

    int nCount = 0;
    KSystem::LockGlobalCriticalSection();
    // The count can reach 65 at the most. A duplicate entry or a loop in the links then shows as a
    // wrong count instead of an endless walk. The cast to KTestWindow holds because the registry
    // was empty at the start and these windows are all that was added.
    for (KGLAbstractWindow *p = KovaraGL::g_pFirstWindow; p != nullptr && nCount <= Threads * WindowsPerThread;
         p = static_cast<KTestWindow *>(p)->Next())
        ++nCount;
    const bool bMainIsHead = KovaraGL::g_pMainWindow == KovaraGL::g_pFirstWindow;
    KSystem::UnlockGlobalCriticalSection();
    // Checked after the critical section is left, from values copied while it was held.
    EXPECT_EQ(Threads * WindowsPerThread, nCount);
    EXPECT_TRUE(bMainIsHead);
    // Empties the registry again, which the check at the start of each registry test depends on.
    for (auto &row : windows)
        for (KTestWindow &window : row)
            window.UnregisterWindow();
    EXPECT_EQ(nullptr, KovaraGL::g_pFirstWindow);
}

} // namespace AbstractWindowTest
