// The previous generation's window: the shared procedure's routing, the
// filter and interface in front of the default procedure, take-over and
// release of an existing window, and the wrappers.
#include "base/nsl_win32.h"
#include "base/system/ninput_filter.h"
#include "base/system/nwindow.h"
#include "test_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using nolvix_test::CreateHiddenWindow;
using nolvix_test::SharedProcClass;

namespace {

// Numbers from the WM_APP range, which the system does not use itself. The reply to kProbe tells
// who answered it: 0x1234 is the interface, 0x77 the plain procedure and 0 the default handling or
// a message that was stopped early.
constexpr UINT kProbe = WM_APP + 7;
constexpr UINT kThrow = WM_APP + 8;

// An interface that notes every message it is handed.
class RecordingInterface : public NWindowInterface
{
public:
    // The message is noted before the decision, so Saw also reports messages that are stopped
    // here. A nonzero return ends the message.
    int PreTranslateMessage(tagMSG *pMessage) override
    {
        m_Seen.push_back(pMessage->message);
        return pMessage->message == kProbe && m_bHandleProbe ? 1 : 0;
    }
    // Answers only kProbe; the base class passes the rest on to the window, so creation and
    // destruction run normally.
    long WindowProc(NWindow *pWindow, unsigned int nMessage, unsigned int wParam, long lParam) override
    {
        if (nMessage == kProbe)
            return 0x1234;
        return NWindowInterface::WindowProc(pWindow, nMessage, wParam, lParam);
    }
    bool Saw(UINT nMessage) const
    {
        for (UINT seen : m_Seen)
            if (seen == nMessage)
                return true;
        return false;
    }

    std::vector<UINT> m_Seen;
    bool m_bHandleProbe = false;
};

// A window that counts what reaches its procedure and its default
// procedure; the counters outlive the object.
struct Counters
{
    int nWindowProc = 0;
    int nDefaultProc = 0;
};

class CountingWindow : public NWindow
{
public:
    CountingWindow(Counters &counters, NWindowInterface *pInterface = nullptr)
        : NWindow(pInterface), m_Counters(counters)
    {
    }
    // Takes the existing window over.
    CountingWindow(Counters &counters, HWND hWnd) : NWindow(hWnd, nullptr), m_Counters(counters) {}
    // Counts before it throws, so a kThrow message is included. A count that stays the same after
    // the object is deleted shows that no message reached it.
    long WindowProc(unsigned int nMessage, unsigned int wParam, long lParam) override
    {
        ++m_Counters.nWindowProc;
        if (nMessage == kThrow)
            throw std::runtime_error("window procedure failure");
        return NWindow::WindowProc(nMessage, wParam, lParam);
    }
    // Only kProbe is counted, because the system sends other messages in numbers the tests do not
    // control.
    long DefaultProc(unsigned int nMessage, unsigned int wParam, long lParam) override
    {
        if (nMessage == kProbe)
            ++m_Counters.nDefaultProc;
        return NWindow::DefaultProc(nMessage, wParam, lParam);
    }

private:
    Counters &m_Counters;
};

// The procedure of a plain Win32 window that the tests take over.
int g_nPlainProcCalls = 0;

// Replies with 0x77 and counts its calls, so a test can tell that a probe travelled all the way to
// the window's old procedure.
LRESULT CALLBACK PlainProc(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    if (nMessage == kProbe) {
        ++g_nPlainProcCalls;
        return 0x77;
    }
    return ::DefWindowProcA(hWnd, nMessage, wParam, lParam);
}

// GoogleTest builds a new fixture for each test, so m_Class lives from before the test body until
// after it. Windows of that class are destroyed within the body.
class WindowTest : public testing::Test
{
protected:
    SharedProcClass m_Class;
};

} // namespace

TEST_F(WindowTest, RegisteredClassRoutesCreationAndLaterMessagesToTheObject)
{
    ASSERT_NE(0, m_Class.Atom());
    // The counter is global and keeps its value between tests.
    g_nPlainProcCalls = 0;
    // The WNDCLASSA form gets the shared procedure whatever the record says.
    const std::string strOther = nolvix_test::UniqueWindowName("NolvixTestRecordClass");
    WNDCLASSA record = {};
    // Names a procedure that RegisterClass is expected to replace. If it were kept, the probe
    // below would return 0x77 and raise the counter.
    record.lpfnWndProc = &PlainProc;
    record.hInstance = ::GetModuleHandleA(nullptr);
    record.lpszClassName = strOther.c_str();
    ASSERT_NE(0, NWindow::RegisterClass(&record));

    for (const char *pszClass : {m_Class.Name(), strOther.c_str()}) {
        SCOPED_TRACE(pszClass);
        // Declared before the window, so the window is destroyed first and its interface is still
        // there at that moment.
        RecordingInterface recorder;
        NWindow window(&recorder);
        EXPECT_EQ(&window, recorder.GetWindow());
        ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(window, pszClass));
        HWND hWnd = window.GetHandle();
        ASSERT_NE(nullptr, hWnd);
        // Windows sends these two while the creating call is still running, so the object must
        // already be tied to the handle by then and not only once the call returns.
        EXPECT_TRUE(recorder.Saw(WM_NCCREATE));
        EXPECT_TRUE(recorder.Saw(WM_CREATE));
        // The shared procedure's object is kept in the window's user data. The cast to LONG needs
        // 32-bit pointers.
        EXPECT_EQ(reinterpret_cast<LONG>(&window), ::GetWindowLongA(hWnd, GWL_USERDATA));
        EXPECT_EQ(0x1234, ::SendMessageA(hWnd, kProbe, 0, 0));
        EXPECT_EQ(0, g_nPlainProcCalls);

        // The wrappers act on the handle.
        EXPECT_EQ(static_cast<uint32_t>(WS_POPUP), window.GetStyle() & WS_POPUP);
        EXPECT_NE(0, window.MoveWindow(10, 20, 300, 200));
        RECT rect = {};
        EXPECT_NE(0, window.GetWindowRect(&rect));
        EXPECT_EQ(10, rect.left);
        // MoveWindow takes a width and a height, GetWindowRect gives edges: 20 + 200 = 220.
        EXPECT_EQ(220, rect.bottom);

        EXPECT_EQ(NSL_RESULT_SUCCESS, window.Destroy());
        EXPECT_EQ(nullptr, window.GetHandle());
        // WM_NCDESTROY is the last message of a window; it still reaches the interface although
        // the handle is cleared afterwards.
        EXPECT_TRUE(recorder.Saw(WM_NCDESTROY));
    }
    // Works only because the window of this class was destroyed in the loop; Windows refuses to
    // unregister a class that still has windows.
    EXPECT_NE(0, NWindow::UnregisterClass(strOther.c_str(), ::GetModuleHandleA(nullptr)));
}

TEST_F(WindowTest, FailuresGiveTheirMessageTexts)
{
    NWindow window;
    const std::string strMissing = nolvix_test::UniqueWindowName("NolvixNoSuchClass");
    // Creation is tried twice, once to compare the result value and once to compare its text. A
    // failed attempt leaves the handle null, so the object can try again.
    EXPECT_EQ(nslResultFromText(NWindow::kCreateFailedText), CreateHiddenWindow(window, strMissing.c_str()));
    EXPECT_STREQ("ウィンドウの作成に失敗しました。", nslGetResultText(CreateHiddenWindow(window, strMissing.c_str())));
    EXPECT_EQ(nullptr, window.GetHandle());
    // Destroying without a window is reported as a failure, not passed over as success.
    EXPECT_STREQ("ウィンドウの破棄に失敗しました。", nslGetResultText(window.Destroy()));
}

TEST_F(WindowTest, FilterHandledMessageReturnsZeroWithoutReachingTheInterface)
{
    RecordingInterface recorder;
    NWindow window(&recorder);
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(window, m_Class.Name()));
    NInputFilter filter;
    ASSERT_EQ(NSL_RESULT_SUCCESS, filter.SetButtonStatusCount(6));
    // Z is mapped to joystick event 6, the button that IsButtonDown(6, 0) reads below.
    filter.SetKeyAssignment(NInputFilter::INPUT_EVENT(NInputFilter::DEVICE_KEYBOARD, 0, 'Z'),
                            NInputFilter::INPUT_EVENT(NInputFilter::DEVICE_JOYSTICK, 0, 6));
    window.SetInputFilter(&filter);
    EXPECT_EQ(&filter, window.GetInputFilter());
    EXPECT_EQ(&window, filter.GetWindow());

    EXPECT_EQ(0, ::SendMessageA(window.GetHandle(), WM_KEYDOWN, 'Z', 0));
    EXPECT_FALSE(recorder.Saw(WM_KEYDOWN));
    EXPECT_TRUE(filter.IsButtonDown(6, 0));

    // Unmapped keys and transparent filtering go on to the interface.
    ::SendMessageA(window.GetHandle(), WM_KEYDOWN, 'Q', 0);
    EXPECT_TRUE(recorder.Saw(WM_KEYDOWN));
    // Forgets the earlier messages, so the next check concerns only what arrives after the flag is
    // set.
    recorder.m_Seen.clear();
    filter.SetFlags(NInputFilter::FLAG_TRANSPARENT);
    ::SendMessageA(window.GetHandle(), WM_KEYUP, 'Z', 0);
    // With the transparent flag the filter still keeps the button state but no longer holds the
    // message back: the interface sees the key go up and the button is released as well.
    EXPECT_TRUE(recorder.Saw(WM_KEYUP));
    EXPECT_FALSE(filter.IsButtonDown(6, 0));

    // A handled PreTranslateMessage ends the message with 0 as well.
    recorder.m_bHandleProbe = true;
    // Without the early stop, RecordingInterface::WindowProc would have answered 0x1234.
    EXPECT_EQ(0, ::SendMessageA(window.GetHandle(), kProbe, 0, 0));

    // The filter is declared after the window and so is destroyed before it. Unlinking it here
    // clears both directions and keeps the destruction messages away from it.
    window.SetInputFilter(nullptr);
    EXPECT_EQ(nullptr, filter.GetWindow());
    EXPECT_EQ(NSL_RESULT_SUCCESS, window.Destroy());
}

TEST_F(WindowTest, TakenOverWindowGetsItsProcedureAndUserDataBack)
{
    const std::string strPlain = nolvix_test::UniqueWindowName("NolvixTestPlainClass");
    WNDCLASSA record = {};
    record.lpfnWndProc = &PlainProc;
    record.hInstance = ::GetModuleHandleA(nullptr);
    record.lpszClassName = strPlain.c_str();
    // Registered with the system directly, since NWindow::RegisterClass would put the shared
    // procedure in place of PlainProc.
    ASSERT_NE(0, ::RegisterClassA(&record));
    HWND hWnd = ::CreateWindowExA(0, strPlain.c_str(), "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                  ::GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(nullptr, hWnd);
    ::SetWindowLongA(hWnd, GWL_USERDATA, 0x5A5A);
    // Read before the take-over, to be compared once the object is gone. The user data gets a
    // recognisable value for the same reason.
    const LONG nOriginalProc = ::GetWindowLongA(hWnd, GWL_WNDPROC);
    g_nPlainProcCalls = 0;
    {
        RecordingInterface recorder;
        NWindow window(hWnd, &recorder);
        EXPECT_EQ(hWnd, window.GetHandle());
        EXPECT_EQ(reinterpret_cast<LONG>(&NWindow::SharedWindowProc), ::GetWindowLongA(hWnd, GWL_WNDPROC));
        EXPECT_EQ(0x1234, ::SendMessageA(hWnd, kProbe, 0, 0));
        // What the interface leaves goes to the window's old procedure.
        ::SendMessageA(hWnd, WM_NULL, 0, 0);
        EXPECT_TRUE(recorder.Saw(WM_NULL));
        // With the interface gone nobody answers the probe on the way, so it arrives at PlainProc.
        // Its count of 1 also shows that the earlier probe, answered by the interface, did not get
        // there.
        window.DetachInterface();
        EXPECT_EQ(nullptr, recorder.GetWindow());
        EXPECT_EQ(0x77, ::SendMessageA(hWnd, kProbe, 0, 0));
        EXPECT_EQ(1, g_nPlainProcCalls);
    }
    // Leaving the block destroyed the NWindow but not the window it had taken over, which now
    // works as it did before.
    EXPECT_EQ(nOriginalProc, ::GetWindowLongA(hWnd, GWL_WNDPROC));
    EXPECT_EQ(0x5A5A, ::GetWindowLongA(hWnd, GWL_USERDATA));
    EXPECT_EQ(0x77, ::SendMessageA(hWnd, kProbe, 0, 0));
    EXPECT_EQ(2, g_nPlainProcCalls);
    EXPECT_NE(0, ::DestroyWindow(hWnd));
    EXPECT_NE(0, ::UnregisterClassA(strPlain.c_str(), ::GetModuleHandleA(nullptr)));
}

TEST_F(WindowTest, DeletedInterfaceLeavesMessagesToDefaultProc)
{
    Counters counters;
    // On the heap, so that it can be deleted while the window still exists.
    auto *pInterface = new RecordingInterface;
    CountingWindow window(counters, pInterface);
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(window, m_Class.Name()));
    EXPECT_EQ(0x1234, ::SendMessageA(window.GetHandle(), kProbe, 0, 0));
    EXPECT_EQ(0, counters.nDefaultProc);

    delete pInterface;
    // The interface removes itself from its window on deletion, so the window is not left with a
    // pointer to a deleted object. The next probe then goes on to DefaultProc.
    EXPECT_EQ(nullptr, window.GetInterface());
    EXPECT_EQ(0, ::SendMessageA(window.GetHandle(), kProbe, 0, 0));
    EXPECT_EQ(1, counters.nDefaultProc);
    EXPECT_EQ(NSL_RESULT_SUCCESS, window.Destroy());
}

TEST_F(WindowTest, DeletedObjectIsNoLongerReachedByItsWindow)
{
    Counters counters;
    auto *pWindow = new CountingWindow(counters);
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(*pWindow, m_Class.Name()));
    HWND hWnd = pWindow->GetHandle();
    // An exception in the object's procedure stops at the window procedure.
    EXPECT_EQ(0, ::SendMessageA(hWnd, kThrow, 0, 0));
    // Taken after the throwing message, which has raised the count too.
    const int nBefore = counters.nWindowProc;
    delete pWindow;

    // Deleting the object does not destroy the window. The zeroed user data tells that no object
    // is left, and messages get the default handling.
    EXPECT_EQ(0, ::GetWindowLongA(hWnd, GWL_USERDATA));
    EXPECT_EQ(0, ::SendMessageA(hWnd, kProbe, 0, 0));
    EXPECT_EQ(nBefore, counters.nWindowProc);
    EXPECT_NE(0, ::DestroyWindow(hWnd));
}

// Two objects on one window, the second taking it over from the first:
// messages reach the second, what it leaves reaches the first and then the
// window's own procedure.  Whichever object goes first, the other keeps
// getting every message, and once both are gone the window has the
// procedure and user data it had before either.
TEST_F(WindowTest, TwoObjectsOnOneWindowLeaveInEitherOrder)
{
    const std::string strPlain = nolvix_test::UniqueWindowName("NolvixTestPairClass");
    WNDCLASSA record = {};
    record.lpfnWndProc = &PlainProc;
    record.hInstance = ::GetModuleHandleA(nullptr);
    record.lpszClassName = strPlain.c_str();
    ASSERT_NE(0, ::RegisterClassA(&record));

    for (bool bCreated : {true, false}) {
        for (bool bFirstGoesFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << (bCreated ? "created by the first" : "plain window")
                                            << (bFirstGoesFirst ? ", first goes first" : ", second goes first"));
            Counters first;
            Counters second;
            std::unique_ptr<CountingWindow> pFirst;
            HWND hWnd = nullptr;
            // The expected final value: a window created through the object ends with 0, a plain
            // one with the mark set below.
            LONG nUserData = 0;
            if (bCreated) {
                pFirst = std::make_unique<CountingWindow>(first);
                ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(*pFirst, m_Class.Name()));
                hWnd = pFirst->GetHandle();
            } else {
                hWnd = ::CreateWindowExA(0, strPlain.c_str(), "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                         ::GetModuleHandleA(nullptr), nullptr);
                ASSERT_NE(nullptr, hWnd);
                nUserData = 0x5A5A;
                ::SetWindowLongA(hWnd, GWL_USERDATA, nUserData);
                pFirst = std::make_unique<CountingWindow>(first, hWnd);
            }
            // What remains after both objects are gone. A created window belongs to the
            // shared-procedure class and answers the probe with 0; a plain one has PlainProc again
            // and answers 0x77.
            const LONG nProc = bCreated ? reinterpret_cast<LONG>(&NWindow::SharedWindowProc)
                                        : reinterpret_cast<LONG>(&PlainProc);
            const LRESULT nLeft = bCreated ? 0 : 0x77;
            g_nPlainProcCalls = 0;
            auto pSecond = std::make_unique<CountingWindow>(second, hWnd);

            EXPECT_EQ(nLeft, ::SendMessageA(hWnd, kProbe, 0, 0));
            // One probe passes both objects in turn, second then first, and so raises each count
            // to 1.
            EXPECT_EQ(1, second.nDefaultProc);
            EXPECT_EQ(1, first.nDefaultProc);

            // References to the owning pointers, so that reset() below deletes the real object and
            // the same checks serve both orders.
            std::unique_ptr<CountingWindow> &pGoes = bFirstGoesFirst ? pFirst : pSecond;
            std::unique_ptr<CountingWindow> &pStays = bFirstGoesFirst ? pSecond : pFirst;
            Counters &gone = bFirstGoesFirst ? first : second;
            Counters &stays = bFirstGoesFirst ? second : first;
            pGoes.reset();
            EXPECT_EQ(nLeft, ::SendMessageA(hWnd, kProbe, 0, 0));
            // The object that stays takes a second probe while the deleted one keeps its count of
            // 1. If the first was the one deleted, the second must no longer pass messages through
            // it.
            EXPECT_EQ(2, stays.nDefaultProc);
            EXPECT_EQ(1, gone.nDefaultProc);
            // The user data has to name the remaining object in both orders, also when the one
            // deleted was the last to take over.
            EXPECT_EQ(reinterpret_cast<LONG>(pStays.get()), ::GetWindowLongA(hWnd, GWL_USERDATA));

            pStays.reset();
            EXPECT_EQ(nProc, ::GetWindowLongA(hWnd, GWL_WNDPROC));
            EXPECT_EQ(nUserData, ::GetWindowLongA(hWnd, GWL_USERDATA));
            EXPECT_EQ(nLeft, ::SendMessageA(hWnd, kProbe, 0, 0));
            EXPECT_EQ(2, stays.nDefaultProc);
            EXPECT_EQ(1, gone.nDefaultProc);
            // Three probes were sent: with both objects, with one and with none. Each ends in
            // PlainProc for the plain window; a created window does not use it at all.
            EXPECT_EQ(bCreated ? 0 : 3, g_nPlainProcCalls);
            EXPECT_NE(0, ::DestroyWindow(hWnd));
        }
    }
    EXPECT_NE(0, ::UnregisterClassA(strPlain.c_str(), ::GetModuleHandleA(nullptr)));
}

TEST_F(WindowTest, SetTimerDeliversTimerOneThroughTheProcedure)
{
    RecordingInterface recorder;
    NWindow window(&recorder);
    ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(window, m_Class.Name()));
    ASSERT_NE(0u, window.SetTimer());
    const DWORD nStart = ::GetTickCount();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms. The limit of 60 seconds keeps a missing timer from hanging the test. Messages must be
    // pumped on this thread, because WM_TIMER comes only through its queue.
    while (!recorder.Saw(WM_TIMER) && ::GetTickCount() - nStart < 60000) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        nolvix_test::PumpMessages();
    }
    EXPECT_TRUE(recorder.Saw(WM_TIMER));
    // SetTimer was called without an argument; that this succeeds shows it used timer number 1.
    EXPECT_NE(0, window.KillTimer(1));
    EXPECT_EQ(NSL_RESULT_SUCCESS, window.Destroy());
}
