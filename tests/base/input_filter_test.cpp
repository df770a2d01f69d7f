// The input filter: remapping and consumption, chains, queueing, the mouse
// as a joystick, modifiers, focus loss, joysticks and game pads through a
// fake device, the configuration's round trip, commands to the sprite
// interface, and mutated configurations.
#include "base/ndescription.h"
#include "base/nsl_win32.h"
#include "base/system/ninput_devices.h"
#include "base/system/ninput_filter.h"
#include "base/system/ninput_sprite_interface.h"
#include "base/system/nwindow.h"
#include "test_window.h"

#include <xinput.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using nolvix_test::CreateHiddenWindow;
using nolvix_test::SharedProcClass;
// Feeds hand-built window messages to the input filter and checks the button states, press counts,
// queued events, posted keys and commands that result. The fixture makes a fake device set
// current, creates a hidden window and gives the filter six joystick status sets. A test then sets
// flags and assignments, attaches the filter to the window and passes messages straight to it.
// Tests change device state by writing to the fake's public members, and the filter sees the
// change at its next poll, which a timer or joystick message triggers. Teardown releases the
// filter while its window and the fake devices still exist.
typedef NInputFilter::INPUT_EVENT Event;

namespace {

// Devices the machine lacks: two joysticks and four pads whose states the
// test sets, and a cursor that only records where it was put.
class FakeDevices : public NInputDevices
{
public:
    // Both joysticks are described up front although the count starts at 0, so a test plugs them
    // in just by raising m_nJoysticks. The axes run from 0 to 65535 and rest at 32767, about the
    // middle, so no direction is held at first.
    FakeDevices()
    {
        for (JOYCAPSA &caps : m_Caps) {
            caps = {};
            caps.wXmax = caps.wYmax = caps.wZmax = caps.wRmax = 65535;
            caps.wCaps = JOYCAPS_HASZ | JOYCAPS_HASR | JOYCAPS_HASPOV;
            // Buttons take the codes after the four directions, so 28 of them fill codes 4 to 31.
            caps.wNumButtons = 28;
        }
        for (JOYINFOEX &info : m_Positions) {
            info = {};
            info.dwXpos = info.dwYpos = info.dwZpos = info.dwRpos = 32767;
            info.dwPOV = JOY_POVCENTERED;
        }
        std::memset(m_Pads, 0, sizeof(m_Pads));
    }

    uint32_t GetJoystickCount() override { return m_nJoysticks; }
    uint32_t GetJoystickCaps(uint32_t n, tagJOYCAPSA *pCaps) override
    {
        // The count is the only bound on the index, so m_nJoysticks must not exceed 2, the size of
        // both arrays.
        if (n >= m_nJoysticks)
            return JOYERR_UNPLUGGED;
        *pCaps = m_Caps[n];
        return JOYERR_NOERROR;
    }
    uint32_t GetJoystickPosition(uint32_t n, joyinfoex_tag *pInfo) override
    {
        if (n >= m_nJoysticks)
            return JOYERR_UNPLUGGED;
        // The caller must fill in size and flags before each call. The copy below overwrites the
        // whole structure, these two fields included, so a caller that reuses one has to set them
        // again.
        EXPECT_EQ(sizeof(JOYINFOEX), pInfo->dwSize);
        EXPECT_EQ(static_cast<DWORD>(JOY_RETURNALL), pInfo->dwFlags);
        *pInfo = m_Positions[n];
        return JOYERR_NOERROR;
    }
    uint32_t SetJoystickCapture(HWND__ *, uint32_t n, uint32_t nPeriod, int bChanged) override
    {
        EXPECT_EQ(15u, nPeriod);
        EXPECT_EQ(FALSE, bChanged);
        return n < m_nJoysticks ? JOYERR_NOERROR : JOYERR_UNPLUGGED;
    }
    uint32_t SetJoystickThreshold(uint32_t n, uint32_t nThreshold) override
    {
        // Records the call without looking at the joystick count; tests read the last entry to see
        // which value reached the device.
        m_Thresholds.push_back({n, nThreshold});
        return JOYERR_NOERROR;
    }
    uint32_t GetPadState(uint32_t nPad, _XINPUT_STATE *pState) override
    {
        // The thread is noted before the connection check, so a poll of an absent pad is recorded
        // as well. The test that attaches from another thread counts on this.
        m_PadPollThreads.push_back(::GetCurrentThreadId());
        if (nPad >= 4 || !m_bPadConnected[nPad])
            return ERROR_DEVICE_NOT_CONNECTED;
        *pState = m_Pads[nPad];
        return ERROR_SUCCESS;
    }
    int GetCursorPosition(tagPOINT *pPoint) override
    {
        *pPoint = m_Cursor;
        return TRUE;
    }
    int SetCursorPosition(int x, int y) override
    {
        // Only the stored point changes, so tests do not move the user's real pointer, and the
        // counter shows whether a call was made at all.
        m_Cursor = {x, y};
        ++m_nCursorMoves;
        return TRUE;
    }

    uint32_t m_nJoysticks = 0;
    JOYCAPSA m_Caps[2];
    JOYINFOEX m_Positions[2];
    // Pads follow the two system joysticks in the filter's numbering: pad 0 is read as joystick 2
    // and pad 1 as joystick 3.
    bool m_bPadConnected[4] = {};
    XINPUT_STATE m_Pads[4];
    std::vector<std::pair<uint32_t, uint32_t>> m_Thresholds;
    std::vector<DWORD> m_PadPollThreads;
    POINT m_Cursor = {0, 0};
    int m_nCursorMoves = 0;
};

// The sprite interface double: a window interface, a recursive lock count
// and the commands it received.
class SpriteDouble : public NInputSpriteInterface
{
public:
    struct Command
    {
        std::wstring strText;
        int32_t nPriority;
        bool bSignal;
    };

    NInputFilter *GetInputFilter() override { return m_pFilter; }
    void SetInputFilter(NInputFilter *pFilter) override
    {
        // The filter has to hold the lock both when it binds itself and when it clears the pointer
        // on release.
        EXPECT_GT(m_nLockDepth, 0) << "the filter pointer changes under the interface's lock";
        m_pFilter = pFilter;
    }
    NWindowInterface *GetWindowInterface() override { return &m_WindowInterface; }
    NSLResult Lock(uint32_t nMilliseconds) override
    {
        // Nothing is really locked; the double counts the depth and expects a wait without a time
        // limit.
        EXPECT_EQ(0xFFFFFFFFu, nMilliseconds);
        ++m_nLockDepth;
        return NSL_RESULT_SUCCESS;
    }
    NSLResult Unlock() override
    {
        // An unlock without a lock fails and leaves the unsigned-looking zero alone, so a depth of
        // 0 after a call means its locks and unlocks were paired.
        if (m_nLockDepth == 0)
            return NSL_RESULT_FAILED;
        --m_nLockDepth;
        return NSL_RESULT_SUCCESS;
    }
    NSLResult PostCommand(const wchar_t *pszCommand, uint32_t nReserved1, uint32_t nReserved2, int32_t nPriority,
                          bool bSignal) override
    {
        EXPECT_EQ(0u, nReserved1);
        EXPECT_EQ(0u, nReserved2);
        // The text is copied into a wstring, so it can be checked after the filter's own string
        // has gone.
        m_Commands.push_back({pszCommand, nPriority, bSignal});
        return NSL_RESULT_SUCCESS;
    }

    NWindowInterface m_WindowInterface;
    NInputFilter *m_pFilter = nullptr;
    int m_nLockDepth = 0;
    std::vector<Command> m_Commands;
};

MSG MessageFor(HWND hWnd, UINT nMessage, WPARAM wParam = 0, LPARAM lParam = 0)
{
    MSG message = {};
    message.hwnd = hWnd;
    message.message = nMessage;
    message.wParam = wParam;
    message.lParam = lParam;
    return message;
}

class InputFilterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The fake goes in before the filter is attached to anything, so its first poll already
        // reaches the fake. The former device set is kept for TearDown.
        m_pPrevious = NInputDevices::SetCurrent(&m_Devices);
        ASSERT_NE(0, m_Class.Atom());
        ASSERT_EQ(NSL_RESULT_SUCCESS, CreateHiddenWindow(m_Window, m_Class.Name()));
        // Six sets make joystick numbers 0 to 5 valid; number 6 is used below as the first one out
        // of range.
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.SetButtonStatusCount(6));
    }
    void TearDown() override
    {
        // The order matters: the filter lets go of the window before that is destroyed, and the
        // fake stays current until both are done.
        m_Filter.Release();
        m_Window.Destroy();
        NInputDevices::SetCurrent(m_pPrevious);
    }

    HWND Handle() const { return m_Window.GetHandle(); }
    // Sends the message through the window's procedure.
    LRESULT Send(UINT nMessage, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::SendMessageA(Handle(), nMessage, wParam, lParam);
    }
    // Hands the message to the filter directly, without the window procedure that Send goes
    // through. True means the filter consumed it and the window should not see it.
    bool Filter(UINT nMessage, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        MSG message = MessageFor(Handle(), nMessage, wParam, lParam);
        return m_Filter.FilterMessage(&message);
    }
    // Removes a posted message of the kind from the window's queue.
    bool TakePosted(UINT nMessage, WPARAM *pwParam)
    {
        MSG message;
        // The same value as lower and upper bound limits the search to one message kind, and other
        // messages stay in the queue. It does not wait, so a false result shows that nothing was
        // posted.
        if (!::PeekMessageA(&message, Handle(), nMessage, nMessage, PM_REMOVE))
            return false;
        *pwParam = message.wParam;
        return true;
    }

    // Members are destroyed in reverse order, so the filter goes before the window and the window
    // before the devices.
    FakeDevices m_Devices;
    NInputDevices *m_pPrevious = nullptr;
    SharedProcClass m_Class;
    NWindow m_Window;
    NInputFilter m_Filter;
};

} // namespace

TEST_F(InputFilterTest, RemappedKeyCountsAJoystickPressAndIsConsumedUnlessTransparent)
{
    // Key Z becomes button code 6 of joystick 0. The queries below take the code first and the
    // joystick second.
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, 0x5A), Event(NInputFilter::DEVICE_JOYSTICK, 0, 6));
    m_Filter.SetWindow(&m_Window);
    EXPECT_EQ(&m_Filter, m_Window.GetInputFilter());

    EXPECT_TRUE(Filter(WM_KEYDOWN, 0x5A));
    EXPECT_TRUE(m_Filter.IsButtonDown(6, 0));
    EXPECT_EQ(1u, m_Filter.GetPressCount(6, 0));
    EXPECT_TRUE(Filter(WM_KEYUP, 0x5A));
    EXPECT_FALSE(m_Filter.IsButtonDown(6, 0));
    // Letting the key go clears the held state but not the count, which records presses.
    EXPECT_EQ(1u, m_Filter.GetPressCount(6, 0));

    // A transparent filter still does the remapping and only stops consuming. The system-key form
    // of the message counts like the plain one, which brings the count to 2.
    m_Filter.SetFlags(NInputFilter::FLAG_TRANSPARENT);
    EXPECT_FALSE(Filter(WM_SYSKEYDOWN, 0x5A));
    EXPECT_EQ(2u, m_Filter.GetPressCount(6, 0));
    // An unassigned key is never consumed.
    EXPECT_FALSE(Filter(WM_KEYDOWN, 0x41));

    // These two calls take the joystick first and the code second, the reverse of the queries.
    // Resetting the count leaves the button held.
    EXPECT_EQ(NSL_RESULT_SUCCESS, m_Filter.ResetPressCount(0, 6));
    EXPECT_EQ(0u, m_Filter.GetPressCount(6, 0));
    EXPECT_TRUE(m_Filter.IsButtonDown(6, 0));
    // Code 36 lies past the codes that IsButtonDown accepts, yet here it lets go of button 6, so
    // it releases more than the single code it names.
    EXPECT_EQ(NSL_RESULT_SUCCESS, m_Filter.ReleaseButton(0, 36));
    EXPECT_FALSE(m_Filter.IsButtonDown(6, 0));
    // A joystick number of 6 or -1 is refused with a failure result, while a query with a code out
    // of range simply reads as not pressed.
    EXPECT_EQ(NSL_RESULT_FAILED, m_Filter.ReleaseButton(6, 6));
    EXPECT_EQ(NSL_RESULT_FAILED, m_Filter.ResetPressCount(-1, 0));
    EXPECT_FALSE(m_Filter.IsButtonDown(36, 0));
    EXPECT_FALSE(m_Filter.IsButtonDown(-1, 0));
}

TEST_F(InputFilterTest, StickKeyPostsTheKeyOfAPadButton)
{
    m_Devices.m_bPadConnected[0] = true;
    m_Filter.SetFlags(NInputFilter::FLAG_STICK_KEY);
    // Joystick 2 is pad 0, and its START button has code 4, the first after the four directions.
    // The output is the Enter key.
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_JOYSTICK, 2, 4), Event(NInputFilter::DEVICE_KEYBOARD, 0, 0x0D));
    m_Filter.SetWindow(&m_Window);

    m_Devices.m_Pads[0].Gamepad.wButtons = XINPUT_GAMEPAD_START;
    // The timer message is passed on unconsumed. The poll it causes puts the key into the window's
    // message queue, from where TakePosted fetches it.
    EXPECT_FALSE(Filter(WM_TIMER, 1));
    WPARAM wParam = 0;
    ASSERT_TRUE(TakePosted(WM_KEYDOWN, &wParam));
    EXPECT_EQ(0x0Du, wParam);
    // Another timer id polls nothing; the same state posts nothing new.
    EXPECT_FALSE(Filter(WM_TIMER, 2));
    EXPECT_FALSE(Filter(WM_TIMER, 1));
    EXPECT_FALSE(TakePosted(WM_KEYDOWN, &wParam));

    m_Devices.m_Pads[0].Gamepad.wButtons = 0;
    // Keys are posted on changes only, so the release gives one WM_KEYUP with the same key code.
    Filter(WM_TIMER, 1);
    ASSERT_TRUE(TakePosted(WM_KEYUP, &wParam));
    EXPECT_EQ(0x0Du, wParam);

    // A pad that goes away reads as disconnected: digital directions only.
    m_Devices.m_Pads[0].Gamepad.sThumbLX = 32767;
    Filter(WM_TIMER, 1);
    float state[4];
    m_Filter.GetStickState(state, 2);
    // The full deflection is divided by 32768, so 32767 gives about 0.99997 and not exactly 1.
    EXPECT_GT(state[0], 0.99f);
    m_Devices.m_bPadConnected[0] = false;
    Filter(WM_TIMER, 1);
    m_Filter.GetStickState(state, 2);
    EXPECT_EQ(0.0f, state[0]);
}

TEST_F(InputFilterTest, CyclicChainEndsAfterSixteenStepsWithAResult)
{
    const Event a(NInputFilter::DEVICE_KEYBOARD, 0, 'A');
    const Event b(NInputFilter::DEVICE_KEYBOARD, 0, 'B');
    // The two assignments point at each other, so following them would never end without a step
    // limit.
    m_Filter.SetKeyAssignment(a, b);
    m_Filter.SetKeyAssignment(b, a);
    m_Filter.SetFlags(NInputFilter::FLAG_STICK_KEY);
    // The queue is given room so that the end of the chain can be read back with WaitEvent.
    m_Filter.SetQueueLength(4);
    m_Filter.SetWindow(&m_Window);

    EXPECT_TRUE(Filter(WM_KEYDOWN, 'A'));
    Event result;
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(result, 0, false));
    // One step to B, then sixteen more alternating steps end on B.
    EXPECT_EQ(b, result);
    // The chain did not end by itself, so no key is posted.
    WPARAM wParam = 0;
    EXPECT_FALSE(TakePosted(WM_KEYDOWN, &wParam));

    // A chain that ends posts its last key: A -> B -> C.
    m_Filter.SetKeyAssignment(b, Event(NInputFilter::DEVICE_KEYBOARD, 0, 'C'));
    // Setting B again replaced its output, so the chain now runs from A through B to C, which has
    // no assignment and therefore ends it.
    EXPECT_TRUE(Filter(WM_KEYDOWN, 'A'));
    ASSERT_TRUE(TakePosted(WM_KEYDOWN, &wParam));
    EXPECT_EQ(static_cast<WPARAM>('C'), wParam);

    NObjArray<Event> inputs;
    // The reverse lookup lists inputs assigned directly to B, which is A alone.
    EXPECT_EQ(NSL_RESULT_SUCCESS, m_Filter.GetInputsOf(inputs, b));
    ASSERT_EQ(1u, inputs.GetSize());
    EXPECT_EQ(a, *inputs.GetAt(0));
    // Removing A's assignment leaves the one from B to C in place, although A's chain used to run
    // through it.
    EXPECT_EQ(NSL_RESULT_SUCCESS, m_Filter.RemoveKeyAssignment(a));
    EXPECT_EQ(nullptr, m_Filter.FindKeyAssignment(a));
    ASSERT_NE(nullptr, m_Filter.FindKeyAssignment(b));
    EXPECT_EQ('C', m_Filter.FindKeyAssignment(b)->m_nCode);
}

TEST_F(InputFilterTest, JoyMouseTurnsMovesIntoDirectionPressesAndHoldsTheCursor)
{
    // Setting a mouse base also switches joy_mouse on; no SetFlags call is needed. The arguments
    // are the base point and the number of pixels that make one press.
    m_Filter.SetMouseBase(320, 160, 16);
    m_Filter.SetWindow(&m_Window);
    POINT base = {320, 160};
    ::ClientToScreen(Handle(), &base);
    // Attaching moves the cursor to the base point at once. The base is in client coordinates and
    // the cursor in screen coordinates, hence the conversion.
    EXPECT_EQ(base.x, m_Devices.m_Cursor.x);
    EXPECT_EQ(base.y, m_Devices.m_Cursor.y);

    // The move is 40 pixels right of the base. At 16 a press that gives two presses with 8 left
    // over, and the cursor is put at 320 + 8 so that the remainder counts towards the next move.
    EXPECT_TRUE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(360, 160)));
    EXPECT_EQ(2u, m_Filter.GetPressCount(NInputFilter::CODE_RIGHT, 0));
    // Each press is let go at once, so only the count shows that it happened.
    EXPECT_FALSE(m_Filter.IsButtonDown(NInputFilter::CODE_RIGHT, 0));
    POINT expected = {328, 160};
    ::ClientToScreen(Handle(), &expected);
    EXPECT_EQ(expected.x, m_Devices.m_Cursor.x);
    EXPECT_EQ(expected.y, m_Devices.m_Cursor.y);

    // Up and left: negative words of lParam.
    EXPECT_TRUE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(320 - 33, 160 - 16)));
    EXPECT_EQ(2u, m_Filter.GetPressCount(NInputFilter::CODE_LEFT, 0));
    EXPECT_EQ(1u, m_Filter.GetPressCount(NInputFilter::CODE_UP, 0));

    // A small move makes nothing and leaves the cursor.
    const int nMoves = m_Devices.m_nCursorMoves;
    // 5 right and 10 up both stay below 16. The message is still consumed, but the cursor is not
    // set again, so small moves can add up.
    EXPECT_TRUE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(325, 150)));
    EXPECT_EQ(nMoves, m_Devices.m_nCursorMoves);

    // Activation puts the cursor back at the base point.
    m_Devices.m_Cursor = {0, 0};
    EXPECT_FALSE(Filter(WM_ACTIVATE, WA_ACTIVE));
    EXPECT_EQ(base.x, m_Devices.m_Cursor.x);
    EXPECT_EQ(base.y, m_Devices.m_Cursor.y);

    // A threshold below 1 counts as 1 and cannot loop forever.
    m_Filter.SetMouseBase(0, 0, 0);
    EXPECT_TRUE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(5, 0)));
    // The count still holds the two presses from the first move; five pixels at a threshold of 1
    // add five more.
    EXPECT_EQ(2u + 5u, m_Filter.GetPressCount(NInputFilter::CODE_RIGHT, 0));
    m_Filter.SetMouseBase(0, 0, -7);
    EXPECT_TRUE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(0, 3)));
    EXPECT_EQ(3u, m_Filter.GetPressCount(NInputFilter::CODE_DOWN, 0));
    // A base beyond the signed 16-bit words of mouse messages is held at
    // their edge, so no move can ask for billions of steps.
    m_Filter.SetMouseBase(0x7FFFFFFF, -0x7FFFFFFF, 1);
    // The base is held at 32767 and -32768, and the mouse is reported at exactly that point. The
    // distance is zero, so the counts below are those from the earlier moves.
    EXPECT_TRUE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(32767, static_cast<WORD>(-32768))));
    EXPECT_EQ(7u, m_Filter.GetPressCount(NInputFilter::CODE_RIGHT, 0));
    EXPECT_EQ(2u, m_Filter.GetPressCount(NInputFilter::CODE_LEFT, 0));
    EXPECT_EQ(1u, m_Filter.GetPressCount(NInputFilter::CODE_UP, 0));

    // Without joy_mouse the mouse is left alone.
    m_Filter.SetFlags(NInputFilter::FLAG_NORMAL);
    EXPECT_FALSE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(360, 160)));
}

TEST_F(InputFilterTest, AttachingFromAnotherThreadBeginsOnTheWindowsThread)
{
    // The worker is joined before any message is pumped, so SetWindow has to return without
    // waiting for the window's thread; otherwise the two would block each other.
    std::thread worker([this] { m_Filter.SetWindow(&m_Window); });
    worker.join();
    EXPECT_EQ(&m_Window, m_Filter.GetWindow());
    // The window is already recorded, but no pad has been polled yet: that part waits until the
    // window's own thread handles its messages.
    EXPECT_TRUE(m_Devices.m_PadPollThreads.empty());
    nolvix_test::PumpMessages();
    // Beginning polls each of the four pad slots once, connected or not.
    ASSERT_EQ(4u, m_Devices.m_PadPollThreads.size());
    for (DWORD nThread : m_Devices.m_PadPollThreads)
        EXPECT_EQ(::GetCurrentThreadId(), nThread);
}

TEST_F(InputFilterTest, StickMouseMovesTheCursorForHeldDirections)
{
    m_Filter.SetFlags(NInputFilter::FLAG_STICK_MOUSE);
    // The two directions go to different joysticks on purpose: the cursor follows held directions
    // of both, while the stick position below is kept for each one.
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, VK_RIGHT),
                              Event(NInputFilter::DEVICE_JOYSTICK, 1, NInputFilter::CODE_RIGHT));
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, VK_UP),
                              Event(NInputFilter::DEVICE_JOYSTICK, 0, NInputFilter::CODE_UP));
    m_Filter.SetWindow(&m_Window);
    m_Devices.m_Cursor = {100, 100};
    Filter(WM_KEYDOWN, VK_RIGHT);
    Filter(WM_KEYDOWN, VK_UP);
    Filter(WM_TIMER, 1);
    // One timer tick moves the cursor by two pixels along each held direction, from 100 to 102 and
    // from 100 to 98.
    EXPECT_EQ(102, m_Devices.m_Cursor.x);
    EXPECT_EQ(98, m_Devices.m_Cursor.y);
    float position[3];
    m_Filter.GetStickPosition(position, 1);
    EXPECT_EQ(1.0f, position[0]);
    // Up was assigned to joystick 0, so joystick 1 shows only its own direction.
    EXPECT_EQ(0.0f, position[1]);
}

TEST_F(InputFilterTest, QueueKeepsTheNewestEventsUpToItsLimit)
{
    Event event;
    // With a timeout of 0 the call returns at once on an empty queue, whatever the last argument
    // is.
    EXPECT_EQ(NSL_RESULT_TIMEOUT, m_Filter.WaitEvent(event, 0, false));
    EXPECT_EQ(NSL_RESULT_TIMEOUT, m_Filter.WaitEvent(event, 0, true));

    m_Filter.SetQueueLength(2);
    m_Filter.SetWindow(&m_Window);
    // Three presses meet a limit of two, so the oldest, '1', is dropped and '2' and '3' remain.
    for (WPARAM key : {'1', '2', '3'})
        Filter(WM_KEYDOWN, key);
    Filter(WM_KEYUP, '3');  // releases are not queued
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(event, 0, false));
    EXPECT_EQ('2', event.m_nCode);
    // Both forms of the last argument take the event out of the queue, as the timeout after them
    // shows.
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(event, 0, true));
    EXPECT_EQ('3', event.m_nCode);
    EXPECT_EQ(NSL_RESULT_TIMEOUT, m_Filter.WaitEvent(event, 0, false));

    // Begin (the registered message) empties the queue.
    Filter(WM_KEYDOWN, '4');
    EXPECT_FALSE(Filter(m_Filter.GetBeginMessage()));
    EXPECT_EQ(NSL_RESULT_TIMEOUT, m_Filter.WaitEvent(event, 0, false));
}

TEST_F(InputFilterTest, ContextKeyAddsTheModifierState)
{
    // SetKeyboardState changes the state of the whole test thread, so the old one is saved here
    // and put back before the first assertion on the results.
    BYTE saved[256];
    ASSERT_TRUE(::GetKeyboardState(saved));
    BYTE keys[256];
    std::memcpy(keys, saved, sizeof(keys));
    // The high bit of a key's byte marks it as down. Alt and Caps Lock are cleared so that the
    // state of the real keyboard cannot add to the result.
    keys[VK_SHIFT] = 0x80;
    keys[VK_CONTROL] = 0x80;
    keys[VK_MENU] = 0;
    keys[VK_CAPITAL] = 0;
    ASSERT_TRUE(::SetKeyboardState(keys));

    m_Filter.SetFlags(NInputFilter::FLAG_CONTEXT_KEY);
    m_Filter.SetQueueLength(8);
    m_Filter.SetWindow(&m_Window);
    // The modifier key itself is plain and reads the state afresh.
    Filter(WM_KEYDOWN, VK_SHIFT);
    Filter(WM_KEYDOWN, 'A');
    ::SetKeyboardState(saved);

    Event event;
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(event, 0, false));
    EXPECT_EQ(VK_SHIFT, event.m_nCode);
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(event, 0, false));
    // Control is included although only Shift sent a message, because the filter reads the state
    // of all modifiers when one of them is pressed. Modifiers are added to the key code itself.
    EXPECT_EQ('A' + NInputFilter::MODIFIER_SHIFT + NInputFilter::MODIFIER_CONTROL, event.m_nCode);

    // Losing the focus clears the modifiers.
    Filter(WM_KILLFOCUS);
    Filter(WM_KEYDOWN, 'A');
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(event, 0, false));
    EXPECT_EQ('A', event.m_nCode);
}

TEST_F(InputFilterTest, FocusLossReleasesEveryButtonAndKeepsTheCounts)
{
    // One button is held by a key and one by the mouse, on different joysticks, so the loop shows
    // that a focus loss clears both sources.
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, 'Z'), Event(NInputFilter::DEVICE_JOYSTICK, 3, 9));
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_MOUSE, 0, VK_LBUTTON),
                              Event(NInputFilter::DEVICE_JOYSTICK, 0, 5));
    m_Filter.SetWindow(&m_Window);
    struct Case
    {
        UINT nMessage;
        WPARAM wParam;
        LPARAM lParam;
    };
    const Case cases[] = {
        {WM_KILLFOCUS, 0, 0},
        {WM_ACTIVATE, WA_INACTIVE, 0},
        {WM_CAPTURECHANGED, 0, 0},
    };
    // Counts keep growing over the cases, so the expected number rises by one in each round.
    uint32_t nPresses = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nMessage);
        EXPECT_TRUE(Filter(WM_KEYDOWN, 'Z'));
        EXPECT_TRUE(Filter(WM_LBUTTONDOWN));
        ++nPresses;
        ASSERT_TRUE(m_Filter.IsButtonDown(9, 3));
        // The message is passed on, since the window needs to learn of the focus change too.
        EXPECT_FALSE(Filter(c.nMessage, c.wParam, c.lParam));
        EXPECT_FALSE(m_Filter.IsButtonDown(9, 3));
        EXPECT_FALSE(m_Filter.IsButtonDown(5, 0));
        EXPECT_EQ(nPresses, m_Filter.GetPressCount(9, 3));
    }
    // Capture moving to this window itself keeps the buttons.
    Filter(WM_KEYDOWN, 'Z');
    // For this message lParam names the window that gains the capture. Here it is the window
    // itself, so nothing is lost and the key's button stays down.
    Filter(WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(Handle()));
    EXPECT_TRUE(m_Filter.IsButtonDown(9, 3));
    // Leaving the window releases the mouse buttons.
    Filter(WM_LBUTTONDOWN);
    // Unlike the messages above, this one is consumed.
    EXPECT_TRUE(Filter(WM_MOUSELEAVE));
    EXPECT_FALSE(m_Filter.IsButtonDown(5, 0));
}

TEST_F(InputFilterTest, MouseButtonsAndWheelGiveTheirCodes)
{
    m_Filter.SetQueueLength(16);
    m_Filter.SetWindow(&m_Window);
    // The button codes equal the Windows virtual-key codes of the mouse buttons. The wheel borrows
    // those of the arrow keys: a negative turn gives 38, the value of VK_UP, and a positive one
    // 40, the value of VK_DOWN. The turn is in the high word of wParam.
    const struct
    {
        UINT nMessage;
        WPARAM wParam;
        int32_t nCode;
    } cases[] = {
        {WM_LBUTTONDOWN, 0, 1}, {WM_RBUTTONDOWN, 0, 2}, {WM_MBUTTONDOWN, 0, 4},
        {WM_XBUTTONDOWN, 0, 5}, {WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 38},
        {WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nCode);
        const bool bConsumed = Filter(c.nMessage, c.wParam);
        // Nothing is assigned here, so button messages pass through, while wheel messages are
        // consumed even so. Both kinds are queued.
        EXPECT_EQ(c.nMessage == WM_MOUSEWHEEL, bConsumed);
        Event event;
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.WaitEvent(event, 0, false));
        EXPECT_EQ(Event(NInputFilter::DEVICE_MOUSE, 0, c.nCode), event);
    }
}

TEST_F(InputFilterTest, SystemJoystickDirectionsPovAndButtons)
{
    m_Devices.m_nJoysticks = 2;
    // Equal limits leave a range of zero, by which a position cannot be scaled.
    m_Devices.m_Caps[1].wXmin = m_Devices.m_Caps[1].wXmax = 500;  // an axis without range
    m_Devices.m_Caps[1].wCaps = 0;
    m_Filter.SetWindow(&m_Window);
    ::SetFocus(Handle());
    // The filter reads system joysticks only while its window has the focus, so the rest of the
    // test would mean nothing without it.
    ASSERT_EQ(Handle(), ::GetFocus());

    struct Case
    {
        DWORD nPov;
        // The bit number equals the direction code, which is why the loop below can shift by the
        // code. 1 | 8 is up and right.
        unsigned nDirections;  // bits: up, down, left, right
    };
    // The hat angle is in hundredths of a degree. Only the exact angles 0, 9000, 18000 and 27000
    // give a single direction; 8999 already adds up to right and 9001 adds down. The centred value
    // comes last so that the axis checks after the loop see no direction from the hat.
    const Case cases[] = {
        {0, 1}, {4500, 1 | 8}, {8999, 1 | 8}, {9000, 8}, {9001, 2 | 8}, {13500, 2 | 8}, {17999, 2 | 8},
        {18000, 2}, {18001, 2 | 4}, {26999, 2 | 4}, {27000, 4}, {27001, 1 | 4}, {31500, 1 | 4},
        {JOY_POVCENTERED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nPov);
        m_Devices.m_Positions[0].dwPOV = c.nPov;
        EXPECT_TRUE(Filter(MM_JOY1MOVE));
        for (int32_t code = 0; code < 4; ++code)
            EXPECT_EQ((c.nDirections >> code & 1) != 0, m_Filter.IsButtonDown(code, 0)) << "code " << code;
    }

    // Axes at their ends, and buttons 0 and 27 as codes 4 and 31.
    m_Devices.m_Positions[0].dwXpos = 0;
    m_Devices.m_Positions[0].dwYpos = 65535;
    m_Devices.m_Positions[0].dwButtons = 1u | 1u << 27;
    Filter(MM_JOY1BUTTONDOWN);
    EXPECT_TRUE(m_Filter.IsButtonDown(NInputFilter::CODE_LEFT, 0));
    EXPECT_TRUE(m_Filter.IsButtonDown(NInputFilter::CODE_DOWN, 0));
    EXPECT_TRUE(m_Filter.IsButtonDown(4, 0));
    EXPECT_TRUE(m_Filter.IsButtonDown(31, 0));
    float state[4];
    m_Filter.GetStickState(state, 0);
    EXPECT_FLOAT_EQ(-1.0f, state[0]);
    // The Y axis grows downwards: its upper end reads as 1 and counts as the down direction.
    EXPECT_FLOAT_EQ(1.0f, state[1]);

    // Joystick 1: its X axis has no range and reads as centred; without Z
    // and R capabilities those read 0.
    m_Devices.m_Positions[1].dwXpos = 12345;
    // With a Z capability a position of 0 would read as the lower end of the axis, so the 0.0
    // below shows that the value was ignored.
    m_Devices.m_Positions[1].dwZpos = 0;
    EXPECT_TRUE(Filter(MM_JOY2MOVE));
    m_Filter.GetStickState(state, 1);
    EXPECT_EQ(0.0f, state[0]);
    EXPECT_EQ(0.0f, state[2]);
    EXPECT_FALSE(m_Filter.IsButtonDown(NInputFilter::CODE_LEFT, 1));

    // Without the focus the held buttons are let go.
    ::SetFocus(nullptr);
    // The checks run only when the focus has really gone.
    if (::GetFocus() == nullptr) {
        // The fake still reports the axis at its end and the buttons as down, so it is the missing
        // focus that releases them.
        Filter(MM_JOY1MOVE);
        EXPECT_FALSE(m_Filter.IsButtonDown(4, 0));
        EXPECT_FALSE(m_Filter.IsButtonDown(NInputFilter::CODE_LEFT, 0));
    }
}

TEST_F(InputFilterTest, JoystickThresholdFollowsTheRangeAndNeverGoesNegative)
{
    m_Devices.m_nJoysticks = 1;
    m_Filter.SetWindow(&m_Window);
    // Attaching captured joystick 0 and applied the default threshold.
    ASSERT_FALSE(m_Devices.m_Thresholds.empty());
    EXPECT_EQ(0u, m_Devices.m_Thresholds.back().first);
    // The fraction 0.01 of half the axis range is 327.675, cut to 327.
    EXPECT_EQ(327u, m_Devices.m_Thresholds.back().second);  // 65535 * 0.01 / 2
    // Each setting is sent to the captured joystick at once, without attaching again. A negative
    // fraction counts as 0.
    m_Filter.SetJoystickThreshold(-0.5f);
    EXPECT_EQ(0u, m_Devices.m_Thresholds.back().second);
    // Converting NaN or a value that is too large to an unsigned integer is undefined in C++, so
    // the filter has to settle both cases before it converts.
    m_Filter.SetJoystickThreshold(NAN);
    EXPECT_EQ(0u, m_Devices.m_Thresholds.back().second);
    // A product beyond 32 bits is held at the largest unsigned value.
    m_Filter.SetJoystickThreshold(1e30f);
    EXPECT_EQ(0xFFFFFFFFu, m_Devices.m_Thresholds.back().second);
}

TEST_F(InputFilterTest, GamePadSticksHaveDeadZones)
{
    // Pad 1 is joystick 3, the number used in the queries below.
    m_Devices.m_bPadConnected[1] = true;
    m_Filter.SetWindow(&m_Window);
    struct Case
    {
        SHORT nLX, nLY, nRX, nRY;
        float x, y, z, r;
    };
    // The dead zone applies to the length of the stick vector, 7849 on the left and 8689 on the
    // right, not to each axis. So 5550 on both axes stays inside, and 5600 on both, a length of
    // about 7920, passes. Past the edge the raw value is divided by 32768 without rescaling. Both
    // vertical axes change sign, because the pad counts up as positive and the filter counts down.
    const Case cases[] = {
        {7848, 0, 8688, 0, 0, 0, 0, 0},
        {7849, 0, 8689, 0, 7849 / 32768.0f, 0, 8689 / 32768.0f, 0},
        {0, -7849, 0, 8689, 0, 7849 / 32768.0f, 0, -8689 / 32768.0f},
        {5550, 5550, 6144, 6144, 0, 0, 0, 0},  // magnitudes 7848.9 and 8688.9
        {5600, 5600, 6200, -6200, 5600 / 32768.0f, -5600 / 32768.0f, 6200 / 32768.0f, 6200 / 32768.0f},
        {-32768, 32767, 0, 0, -1.0f, -32767 / 32768.0f, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nLX);
        XINPUT_GAMEPAD &pad = m_Devices.m_Pads[1].Gamepad;
        pad.sThumbLX = c.nLX;
        pad.sThumbLY = c.nLY;
        pad.sThumbRX = c.nRX;
        pad.sThumbRY = c.nRY;
        Filter(WM_TIMER, 1);
        float state[4];
        m_Filter.GetStickState(state, 3);
        EXPECT_FLOAT_EQ(c.x, state[0]);
        EXPECT_FLOAT_EQ(c.y, state[1]);
        EXPECT_FLOAT_EQ(c.z, state[2]);
        EXPECT_FLOAT_EQ(c.r, state[3]);
    }
    // D-pad bits are the direction codes of joystick 3.
    m_Devices.m_Pads[1].Gamepad.wButtons = XINPUT_GAMEPAD_DPAD_LEFT | XINPUT_GAMEPAD_BACK;
    Filter(WM_TIMER, 1);
    EXPECT_TRUE(m_Filter.IsButtonDown(NInputFilter::CODE_LEFT, 3));
    // BACK is code 5 and START code 4, so only the first reads as held.
    EXPECT_TRUE(m_Filter.IsButtonDown(5, 3));
    EXPECT_FALSE(m_Filter.IsButtonDown(4, 3));
}

TEST_F(InputFilterTest, RealDevicesAnswerNoDevice)
{
    // A null pointer selects the system's own devices. The checks expect a machine with no pad in
    // the first slot and no first joystick.
    NInputDevices::SetCurrent(nullptr);
    NInputDevices *pSystem = NInputDevices::Current();
    EXPECT_NE(&m_Devices, pSystem);
    XINPUT_STATE state = {};
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), pSystem->GetPadState(0, &state));
    JOYINFOEX info = {};
    info.dwSize = sizeof(info);
    info.dwFlags = JOY_RETURNALL;
    EXPECT_NE(static_cast<MMRESULT>(JOYERR_NOERROR), pSystem->GetJoystickPosition(JOYSTICKID1, &info));
    // Beginning on the real devices captures nothing and connects no pad.
    m_Filter.SetWindow(&m_Window);
    // The array starts with ones, so the 0 below shows that the call wrote to it.
    float stick[4] = {1, 1, 1, 1};
    m_Filter.GetStickState(stick, 0);
    EXPECT_EQ(0.0f, stick[0]);
    EXPECT_FALSE(Filter(WM_TIMER, 1));
    // The fake comes back before TearDown, which releases the filter and then restores the former
    // device set.
    NInputDevices::SetCurrent(&m_Devices);
}

TEST_F(InputFilterTest, CommandsAndSignalsReachTheSpriteInterface)
{
    SpriteDouble sprite;
    // The filter is not given the window directly; it finds it through the window interface of the
    // sprite interface.
    sprite.m_WindowInterface.AttachWindow(&m_Window);
    // The last two arguments of an event are its command text and its priority.
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, 'C'),
                              Event(NInputFilter::DEVICE_COMMAND, 0, 0, L"jump", 3));
    m_Filter.SetKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, 'S'),
                              Event(NInputFilter::DEVICE_SIGNAL, 0, 0, L"stop", 1));
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.SetSpriteInterface(&sprite));
    EXPECT_EQ(&m_Filter, sprite.m_pFilter);
    // A depth of zero shows that binding gave back each lock it took.
    EXPECT_EQ(0, sprite.m_nLockDepth);
    EXPECT_EQ(&sprite, m_Filter.GetSpriteInterface());
    EXPECT_EQ(&m_Window, m_Filter.GetWindow());

    // The window does not call a filter bound to a sprite interface.
    EXPECT_EQ(&m_Filter, m_Window.GetInputFilter());
    // Sent through the window procedure, the key leaves no command, so the two routes do not
    // deliver the same key twice.
    Send(WM_KEYDOWN, 'C');
    EXPECT_TRUE(sprite.m_Commands.empty());

    EXPECT_TRUE(Filter(WM_KEYDOWN, 'C'));
    EXPECT_TRUE(Filter(WM_KEYUP, 'C'));
    EXPECT_TRUE(Filter(WM_KEYDOWN, 'S'));
    // Only the two key presses post something; the release of C is consumed without a command.
    ASSERT_EQ(2u, sprite.m_Commands.size());
    EXPECT_EQ(L"jump", sprite.m_Commands[0].strText);
    EXPECT_EQ(3, sprite.m_Commands[0].nPriority);
    EXPECT_FALSE(sprite.m_Commands[0].bSignal);
    EXPECT_EQ(L"stop", sprite.m_Commands[1].strText);
    EXPECT_TRUE(sprite.m_Commands[1].bSignal);

    // The sprite is a local object and is gone by the time TearDown runs, so the filter has to let
    // go of it here.
    EXPECT_EQ(NSL_RESULT_SUCCESS, m_Filter.Release());
    EXPECT_EQ(nullptr, sprite.m_pFilter);
    EXPECT_EQ(nullptr, m_Window.GetInputFilter());
    EXPECT_EQ(nullptr, m_Filter.GetWindow());
    EXPECT_EQ(0, sprite.m_nLockDepth);
}

TEST_F(InputFilterTest, ConfigurationRoundTripsEveryKeyForm)
{
    m_Filter.SetFlags(NInputFilter::FLAG_STICK_KEY | NInputFilter::FLAG_CONTEXT_KEY);
    // This adds joy_mouse to the two flags set above, which is why it appears in the saved list.
    m_Filter.SetMouseBase(100, 50, 8);
    m_Filter.SetJoystickThreshold(0.25f);
    m_Filter.SetButtonStatusCount(4);
    // The table covers each way a code can be written. Joystick 5 has no status set, as only four
    // are kept, but it can still be assigned and saved.
    const std::pair<Event, Event> assignments[] = {
        {Event(NInputFilter::DEVICE_KEYBOARD, 0, 'A'), Event(NInputFilter::DEVICE_JOYSTICK, 0, 7)},
        {Event(NInputFilter::DEVICE_KEYBOARD, 0, VK_UP), Event(NInputFilter::DEVICE_JOYSTICK, 1, 0)},
        {Event(NInputFilter::DEVICE_KEYBOARD, 0, 0x1041), Event(NInputFilter::DEVICE_JOYSTICK, 0, 3)},
        {Event(NInputFilter::DEVICE_MOUSE, 0, 40), Event(NInputFilter::DEVICE_KEYBOARD, 0, VK_RETURN)},
        {Event(NInputFilter::DEVICE_JOYSTICK, 2, 4), Event(NInputFilter::DEVICE_COMMAND, 0, 0, L"fire", 5)},
        {Event(NInputFilter::DEVICE_JOYSTICK, 5, 2), Event(NInputFilter::DEVICE_SIGNAL, 1, 0, L"pause", 1)},
        {Event(NInputFilter::DEVICE_KEYBOARD, 0, 'Q'), Event(NInputFilter::DEVICE_SIGNAL, 0, 0, L"quit", -2)},
        {Event(NInputFilter::DEVICE_KEYBOARD, 0, 0x70), Event(NInputFilter::DEVICE_KEYBOARD, 0, 0x1B, L"menu")},
    };
    for (const auto &pair : assignments)
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.SetKeyAssignment(pair.first, pair.second));

    NDescription root;
    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.SaveConfiguration(&root));
    NDescription *pFilter = root.SearchContent(0, L"filter", nullptr);
    ASSERT_NE(nullptr, pFilter);
    EXPECT_EQ(NWideString(L"joy_mouse stick_key context_key"), pFilter->GetAttribute(L"flags"));
    EXPECT_EQ(4, pFilter->GetIntegerAttribute(L"joystick_count", 0));
    ASSERT_EQ(static_cast<int32_t>(std::size(assignments)), pFilter->GetContentCount());

    // The written key forms.
    std::vector<std::wstring> keys;
    for (int32_t i = 0; i < pFilter->GetContentCount(); ++i) {
        NDescription *pAssign = pFilter->GetContentAt(i);
        for (const wchar_t *pszSide : {L"input", L"output"}) {
            NWideString key = pAssign->SearchContent(0, pszSide, nullptr)->GetAttribute(L"key");
            keys.push_back(key.IsEmpty() ? L"" : static_cast<const wchar_t *>(key));
        }
    }
    // On a joystick, codes 0 to 3 are written as directions and the rest as buttons counted from
    // code 4, so 7 becomes button:3. Arrow keys are written by name, letters as ascii, and other
    // keys as a decimal code: 0x1041 is 4161 and 0x70 is 112.
    for (const wchar_t *pszExpected : {L"ascii:A", L"button:3", L"up", L"code:4161", L"right", L"down", L"code:13",
                                       L"button:0", L"left", L"code:112", L"code:27"})
        EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), std::wstring(pszExpected))) << pszExpected;

    NInputFilter loaded;
    ASSERT_EQ(NSL_RESULT_SUCCESS, loaded.LoadConfiguration(&root));
    EXPECT_EQ(m_Filter.GetFlags(), loaded.GetFlags());
    EXPECT_EQ(4u, loaded.GetButtonStatusCount());
    EXPECT_NEAR(0.25f, loaded.GetJoystickThreshold(), 1e-6f);
    EXPECT_EQ(std::size(assignments), loaded.GetKeyAssignmentCount());
    for (const auto &pair : assignments) {
        const Event *pOutput = loaded.FindKeyAssignment(pair.first);
        ASSERT_NE(nullptr, pOutput) << pair.first.m_nCode;
        EXPECT_EQ(pair.second, *pOutput);
        // The priority is checked separately from the comparison of the whole events.
        EXPECT_EQ(pair.second.m_nPriority, pOutput->m_nPriority);
    }
    NDescription again;
    ASSERT_EQ(NSL_RESULT_SUCCESS, loaded.SaveConfiguration(&again));
    EXPECT_EQ(pFilter->GetAttribute(L"mouse_base_x"), again.GetContentAt(0)->GetAttribute(L"mouse_base_x"));
    EXPECT_EQ(NWideString(L"8"), again.GetContentAt(0)->GetAttribute(L"mouse_threshold"));

    // Without a "filter" element: 1 and an empty assignment.
    NDescription empty;
    // The failed load still empties the table, which held eight assignments before it.
    EXPECT_EQ(NSL_RESULT_FAILED, loaded.LoadConfiguration(&empty));
    EXPECT_EQ(0u, loaded.GetKeyAssignmentCount());
    NInputFilter plain;
    NDescription normal;
    plain.SaveConfiguration(&normal);
    EXPECT_EQ(NWideString(L"normal"), normal.GetContentAt(0)->GetAttribute(L"flags"));
}

TEST_F(InputFilterTest, ConfigurationReadsTheDocumentedDefaultsAndForms)
{
    NDescription root;
    NDescription *pFilter = root.CreatePath(L"filter");
    ASSERT_NE(nullptr, pFilter);
    // Names are separated by any mix of spaces, tabs and line ends, and an unknown name is skipped
    // without failing the load.
    pFilter->SetAttribute(L"flags", L" joy_mouse\tbogus\r\ntransparent ");
    // Builds one assignment with its input and output elements. An attribute left out of a list is
    // missing from the element, which lets the test see the defaults. The nodes are handed to the
    // tree and not deleted here.
    auto addAssign = [pFilter](std::initializer_list<std::pair<const wchar_t *, const wchar_t *>> input,
                               std::initializer_list<std::pair<const wchar_t *, const wchar_t *>> output) {
        NDescription *pAssign = new NDescription;
        pAssign->SetTag(L"key_assign");
        pFilter->AddContent(pAssign);
        for (auto side : {std::make_pair(L"input", input), std::make_pair(L"output", output)}) {
            NDescription *pSide = new NDescription;
            pSide->SetTag(side.first);
            pAssign->AddContent(pSide);
            for (const auto &attribute : side.second)
                pSide->SetAttribute(attribute.first, attribute.second);
        }
    };
    // A space is accepted in place of the colon, and button 3 is code 7. A signal without a
    // priority gets 1, whereas the command below gets 0.
    addAssign({{L"device", L"joystick"}, {L"key", L"button 3"}}, {{L"device", L"signal"}, {L"command", L"go"}});
    // Without a device the input is a keyboard key. The H suffix marks a hexadecimal number, so
    // 41H is 0x41.
    addAssign({{L"key", L"code:41H"}}, {{L"device", L"mouse"}, {L"key", L"left"}, {L"command", L"ignored"}});
    // The space after the colon is skipped and the letter keeps its lower case. A command may
    // carry a key code besides its text.
    addAssign({{L"key", L"ascii: z"}}, {{L"device", L"command"}, {L"key", L"code:2"}, {L"command", L"c"}});
    NDescription *pHalf = new NDescription;  // no output: skipped
    pHalf->SetTag(L"key_assign");
    pFilter->AddContent(pHalf);

    ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.LoadConfiguration(&root));
    EXPECT_EQ(NInputFilter::FLAG_JOY_MOUSE | NInputFilter::FLAG_TRANSPARENT, m_Filter.GetFlags());
    EXPECT_EQ(6u, m_Filter.GetButtonStatusCount());
    EXPECT_FLOAT_EQ(0.01f, m_Filter.GetJoystickThreshold());
    EXPECT_EQ(3u, m_Filter.GetKeyAssignmentCount());

    const Event *pOutput = m_Filter.FindKeyAssignment(Event(NInputFilter::DEVICE_JOYSTICK, 0, 7));
    ASSERT_NE(nullptr, pOutput);
    EXPECT_EQ(Event(NInputFilter::DEVICE_SIGNAL, 0, 0, L"go"), *pOutput);
    EXPECT_EQ(1, pOutput->m_nPriority);
    pOutput = m_Filter.FindKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, 0x41));
    ASSERT_NE(nullptr, pOutput);
    EXPECT_EQ(Event(NInputFilter::DEVICE_MOUSE, 0, VK_LEFT), *pOutput);  // no command after a direction
    pOutput = m_Filter.FindKeyAssignment(Event(NInputFilter::DEVICE_KEYBOARD, 0, 'z'));
    ASSERT_NE(nullptr, pOutput);
    EXPECT_EQ(Event(NInputFilter::DEVICE_COMMAND, 0, 2, L"c"), *pOutput);
    EXPECT_EQ(0, pOutput->m_nPriority);

    // Loading detached the filter; the defaults of joy_mouse hold, and
    // "transparent" passes the move on.
    m_Filter.SetWindow(&m_Window);
    // Sixteen pixels right of the default base are exactly one step of the default threshold.
    EXPECT_FALSE(Filter(WM_MOUSEMOVE, 0, MAKELPARAM(320 + 16, 160)));
    EXPECT_EQ(1u, m_Filter.GetPressCount(NInputFilter::CODE_RIGHT, 0));
}

// The button-status count read from a configuration: a count outside 0 to
// 256 gives the default 6, never an array of that size.
TEST_F(InputFilterTest, JoystickCountOutsideItsRangeGivesTheDefault)
{
    // Both ends of the range are accepted: 256 is kept and 257 is not. 0 is a valid count and does
    // not fall back to the default.
    const struct
    {
        const wchar_t *pszCount;
        uint32_t nExpected;
    } cases[] = {
        {L"257", 6}, {L"-1", 6}, {L"2147483647", 6}, {L"256", 256}, {L"0", 0}, {L"1", 1},
    };
    for (const auto &c : cases) {
        // Several cases expect 6, so the position in the table is added to tell them apart in a
        // failure.
        SCOPED_TRACE(testing::Message() << "joystick_count " << c.nExpected << " (case " << (&c - cases) << ")");
        // The count starts at 3, a value no case expects, so a load that left it alone would be
        // noticed.
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.SetButtonStatusCount(3));
        NDescription root;
        NDescription *pFilter = root.CreatePath(L"filter");
        ASSERT_NE(nullptr, pFilter);
        pFilter->SetAttribute(L"joystick_count", c.pszCount);
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.LoadConfiguration(&root));
        EXPECT_EQ(c.nExpected, m_Filter.GetButtonStatusCount());
    }
}

TEST_F(InputFilterTest, MutatedConfigurationsLoadWithoutCrashOrHang)
{
    const wchar_t *const kNames[] = {L"flags", L"mouse_base_x", L"mouse_base_y", L"mouse_threshold",
                                     L"joystick_threshold", L"joystick_count"};
    const wchar_t *const kEventNames[] = {L"device", L"device_number", L"key", L"command", L"cmd_priority"};
    // Any value can land on any attribute: numbers at and beyond the integer limits, key forms
    // without their number, words meant for other attributes, and non-ASCII text.
    const wchar_t *const kValues[] = {
        L"",          L"-1",          L"0",         L"2147483647", L"-2147483648", L"99999999999999999999",
        L"FFFFFFFFH", L"1e308",       L"-1e308",    L"nan",        L"joy_mouse",   L"button:",
        L"button:-2147483648",        L"code:",     L"code:zz",    L"ascii:",      L"ascii",
        L"up down",   L"bogus",       L"joystick",  L"signal",     L"command",     L"\x3042\x3044",
        L"button:99999999999",        L"code:-5",   L"257",        L"256",         L"0.000000001",
    };
    // The fixed seed gives the same number sequence in each run, so a failing round can be
    // repeated.
    std::mt19937 random(34);
    auto pick = [&random](auto &table) { return table[random() % std::size(table)]; };
    m_Filter.SetWindow(&m_Window);
    for (int nRound = 0; nRound < 40; ++nRound) {
        NDescription root;
        NDescription *pFilter = root.CreatePath(L"filter");
        for (int i = 0; i < 4; ++i)
            pFilter->SetAttribute(pick(kNames), pick(kValues));
        for (int nAssign = 0; nAssign < 3; ++nAssign) {
            NDescription *pAssign = pFilter->CreatePath(L"key_assign");
            // Later passes append a node of their own, so the filter element holds several
            // assignments side by side.
            if (nAssign > 0) {
                pAssign = new NDescription;
                pAssign->SetTag(L"key_assign");
                pFilter->AddContent(pAssign);
            }
            for (const wchar_t *pszSide : {L"input", L"output"}) {
                NDescription *pSide = pAssign->GetOrCreateContent(pszSide);
                for (int i = 0; i < 4; ++i)
                    pSide->SetAttribute(pick(kEventNames), pick(kValues));
            }
        }
        // Bad values must be replaced or skipped, not refused: the load has to succeed in each
        // round.
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.LoadConfiguration(&root));
        ASSERT_LE(m_Filter.GetButtonStatusCount(), 256u);
        // Loading detaches the filter, so it is attached again before the messages below.
        m_Filter.SetWindow(&m_Window);
        m_Filter.SetQueueLength(3);
        // Extreme moves must stay bounded whatever threshold was read.
        Filter(WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<WORD>(-300), 300));
        Filter(WM_KEYDOWN, 'A');
        Filter(WM_TIMER, 1);
        NDescription saved;
        // Whatever was accepted must also be writable again.
        ASSERT_EQ(NSL_RESULT_SUCCESS, m_Filter.SaveConfiguration(&saved));
    }
}
