// The joystick device through a table of replacement devices: the mapping
// of multimedia joysticks (axes, hat, rotated buttons) and XInput pads
// (sticks, dead zones, triggers) onto the state record, the device masks,
// capture and release on a window's UI thread (pending, refused, repeated),
// a joystick deleted while its capture is pending or in place, and the
// live calls on a real window, which under Wine find no device.
#include "generic_window_support.h"
#include "test_window.h"

#include "base/system/ninput_devices.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/kovaragl/ui_thread_procedures.h"
#include "win32/kovaragl/window/kgl_joystick.h"

#include <xinput.h>

#include <cstring>
#include <deque>
#include <vector>

using namespace KovaraGL;
using KovaraGL::UI::KGLJoyStick;
using KovaraGL::UI::KGLJoyStickState;

namespace {

// Two multimedia joysticks and four pads as the test sets them.
class FakeJoystickDevices : public NInputDevices
{
public:
    // One simulated multimedia joystick. The result fields choose what the calls return, and
    // nCaptures counts refused attempts too, so it tells how often a capture was tried, not how
    // often it succeeded.
    struct Joystick
    {
        JOYCAPSA caps{};
        JOYINFOEX info{};
        uint32_t nCaptureResult = JOYERR_NOERROR;
        uint32_t nPositionResult = JOYERR_NOERROR;
        int nCaptures = 0;
        int nReleases = 0;
        HWND hCaptured = nullptr;
    };
    // A pad starts out not connected, so a test has to set nResult to ERROR_SUCCESS before state
    // reaches a reader.
    struct Pad
    {
        XINPUT_STATE state{};
        uint32_t nResult = ERROR_DEVICE_NOT_CONNECTED;
        int nReads = 0;
    };

    uint32_t GetJoystickCaps(uint32_t n, tagJOYCAPSA *pCaps) override
    {
        if (n > 1)
            return JOYERR_PARMS;
        *pCaps = m_joysticks[n].caps;
        return JOYERR_NOERROR;
    }
    uint32_t GetJoystickPosition(uint32_t n, joyinfoex_tag *pInfo) override
    {
        // The index is tested before the array is touched, and again in the return, so an n above
        // 1 never reads past the two joysticks.
        if (n > 1 || m_joysticks[n].nPositionResult != JOYERR_NOERROR)
            return n > 1 ? JOYERR_PARMS : m_joysticks[n].nPositionResult;
        // JOYINFOEX is 13 DWORDs, so 52 bytes. The real call needs the size and the flags filled
        // in by the caller, so each read checks both.
        EXPECT_EQ(52u, pInfo->dwSize);
        EXPECT_EQ(static_cast<DWORD>(JOY_RETURNALL), pInfo->dwFlags);
        // The size and flags belong to the caller. The test's info has zeros there, so they are
        // kept across the copy and put back.
        const DWORD dwSize = pInfo->dwSize, dwFlags = pInfo->dwFlags;
        *pInfo = m_joysticks[n].info;
        pInfo->dwSize = dwSize;
        pInfo->dwFlags = dwFlags;
        return JOYERR_NOERROR;
    }
    uint32_t SetJoystickCapture(HWND__ *hWnd, uint32_t n, uint32_t nPeriod, int bChanged) override
    {
        // Checked on each capture: a period of 15 ms, and messages wanted even when the position
        // has not changed.
        EXPECT_EQ(15u, nPeriod);
        EXPECT_FALSE(bChanged);
        // Unlike the caps and position calls, there is no range check here, nor in the release and
        // pad calls: a caller must keep n to 0-1 for joysticks and 0-3 for pads.
        Joystick &joystick = m_joysticks[n];
        ++joystick.nCaptures;
        joystick.hCaptured = hWnd;
        m_nCaptureThread = ::GetCurrentThreadId();
        return joystick.nCaptureResult;
    }
    uint32_t ReleaseJoystickCapture(uint32_t n) override
    {
        ++m_joysticks[n].nReleases;
        return JOYERR_NOERROR;
    }
    uint32_t GetPadState(uint32_t n, _XINPUT_STATE *pState) override
    {
        Pad &pad = m_pads[n];
        ++pad.nReads;
        // The caller's buffer is filled only on success, so stale or unset contents show if the
        // joystick uses them after a failed read.
        if (pad.nResult == ERROR_SUCCESS)
            *pState = pad.state;
        return pad.nResult;
    }

    Joystick m_joysticks[2];
    Pad m_pads[4];
    DWORD m_nCaptureThread = 0;
};

// A window whose UI thread is the test: a posted procedure runs at once,
// is held until the test runs it, or is refused.
class ProcedureWindow : public TestWindow, public kovaragl_test::UIThreadProcedures
{
public:
    // The default handle names no real window. It is a value the fake records in hCaptured and a
    // test compares.
    explicit ProcedureWindow(HWND hWnd = reinterpret_cast<HWND>(0x1234)) : TestWindow(hWnd) {}
    // Procedures still held are run before the window goes. In a fixture this comes after TearDown
    // has put the previous device table back, so a test that wants the fakes to see a held
    // procedure must run it itself.
    ~ProcedureWindow() override { RunHeld(); }

    int PostUIThread(KSystem::KProcedure *pProcedure) override { return Post(pProcedure); }
};

// Puts the fake devices in place for one test. Googletest builds a new fixture for each test, so
// the counters start at zero every time.
class JoyStickTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The table is shared by the whole process. The previous one is kept for TearDown, since
        // the fake dies with the fixture and must not stay current.
        m_pPrevious = NInputDevices::SetCurrent(&m_devices);
        // A full 16-bit range on every axis, with Z and R.
        for (FakeJoystickDevices::Joystick &joystick : m_devices.m_joysticks)
        {
            // The minimums stay 0 from the caps{} initialiser, which gives each axis the range 0
            // to 65535.
            joystick.caps.wXmax = joystick.caps.wYmax = joystick.caps.wZmax = joystick.caps.wRmax = 65535;
            joystick.caps.wCaps = JOYCAPS_HASZ | JOYCAPS_HASR;
            // A zeroed dwPOV would mean the hat is pushed up and would set button bit 0, so the
            // centred value has to be set explicitly.
            joystick.info.dwPOV = JOY_POVCENTERED;
        }
    }
    void TearDown() override { NInputDevices::SetCurrent(m_pPrevious); }

    // Polls the device into a record first filled with a marker.
    int Poll(KGLJoyStick &joystick, uint32_t index, KGLJoyStickState &state)
    {
        // With the marker, a field the poll forgets to write does not pass for a zero, and a
        // failed poll can be shown to have written nothing.
        std::memset(&state, 0x5A, sizeof(state));
        return joystick.PollJoyStick(&state, index);
    }
    static bool Untouched(const KGLJoyStickState &state)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&state);
        for (size_t i = 0; i < sizeof(state); ++i)
            if (p[i] != 0x5A)
                return false;
        return true;
    }
    // True when everything past the low 32 button bits is zero. Buttons fill bytes 16 to 23, so
    // the loop starts at 24 with the triggers, and the shift covers the upper half of the buttons.
    static bool TailZero(const KGLJoyStickState &state)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&state);
        for (size_t i = 24; i < sizeof(state); ++i)
            if (p[i] != 0)
                return false;
        return (state.buttons >> 32) == 0;
    }

    // Declared before the window and so destroyed after it.
    FakeJoystickDevices m_devices;
    NInputDevices *m_pPrevious = nullptr;
    ProcedureWindow m_window;
};

TEST_F(JoyStickTest, RecordKeepsTheLayoutTheScriptMachineReads)
{
    EXPECT_EQ(56u, sizeof(KGLJoyStickState));
    KGLJoyStickState state{};
    state.x = 1.0f;
    state.buttons = 0x1004;
    state.rightTrigger = 0.5f;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&state);
    // 1.0f is 0x3F800000 and x sits at offset 0. The cast makes the whole expression unsigned,
    // like the literal it is compared with.
    EXPECT_EQ(0x3F800000u, p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    // 0x1004 is stored low byte first: 0x04 at byte 16, 0x10 at byte 17. That fixes both the
    // offset and the byte order of the buttons.
    EXPECT_EQ(0x04, p[16]);
    EXPECT_EQ(0x10, p[17]);
    // 0.5f is 0x3F000000, so its top byte at 31 puts rightTrigger at bytes 28 to 31.
    EXPECT_EQ(0x3F, p[31]);
}

TEST_F(JoyStickTest, MultimediaAxesHatAndButtons)
{
    KGLJoyStick joystick;
    // Bits 0 and 1 of the mask are the multimedia joysticks, bits 2 to 5 the four pads. The result
    // is 0 because the window runs the posted capture within the call.
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x3));
    ASSERT_EQ(3u, joystick.GetCapturedMask());
    EXPECT_EQ(reinterpret_cast<HWND>(0x1234), m_devices.m_joysticks[0].hCaptured);

    struct Hat
    {
        // The hat angle is in hundredths of a degree, clockwise from up. Up is bit 0, down bit 1,
        // left bit 2 and right bit 3; a diagonal sets two, so 4500 gives 0x1 | 0x8 = 0x9.
        DWORD dwPOV;
        uint64_t bits;
    } hats[] = {{JOY_POVCENTERED, 0}, {0, 0x1},          {9000, 0x8},        {18000, 0x2},
                {27000, 0x4},         {4500, 0x1 | 0x8}, {31500, 0x1 | 0x4}, {13500, 0x2 | 0x8}};
    KGLJoyStickState state;
    for (const Hat &hat : hats)
    {
        m_devices.m_joysticks[0].info.dwPOV = hat.dwPOV;
        ASSERT_EQ(0, Poll(joystick, 0, state));
        EXPECT_EQ(hat.bits, state.buttons) << "hat " << hat.dwPOV;
    }
    // The hat shares bits 0 to 3 with the rotated buttons, so it is centred to keep it out of the
    // values below.
    m_devices.m_joysticks[0].info.dwPOV = JOY_POVCENTERED;

    // Buttons rotated left by 4: button 1 on bit 4, button 29 on bit 0.
    struct Buttons
    {
        // The rotation stays within 32 bits: 0x80000000 comes round to bit 3, and 0x0FFFFFFF moves
        // up to 0xFFFFFFF0 with nothing left in the low four bits.
        DWORD dwButtons;
        uint64_t bits;
    } buttons[] = {{0x1, 0x10}, {0x10000000, 0x1}, {0x80000000, 0x8}, {0x0FFFFFFF, 0xFFFFFFF0}};
    for (const Buttons &b : buttons)
    {
        m_devices.m_joysticks[0].info.dwButtons = b.dwButtons;
        ASSERT_EQ(0, Poll(joystick, 0, state));
        EXPECT_EQ(b.bits, state.buttons) << std::hex << b.dwButtons;
        EXPECT_TRUE(TailZero(state));
    }

    // Axes: ends, the centre of 0-65535, a range not starting at 0.
    JOYINFOEX &info = m_devices.m_joysticks[1].info;
    info.dwXpos = 0;
    info.dwYpos = 65535;
    info.dwZpos = 32767;
    info.dwRpos = 16384;
    ASSERT_EQ(0, Poll(joystick, 1, state));
    EXPECT_FLOAT_EQ(-1.0f, state.x);
    EXPECT_FLOAT_EQ(1.0f, state.y);
    // An axis maps to 2 * (pos - min) / (max - min) - 1. For 32767 that is 65534 / 65535 - 1,
    // about -0.0000153: a range with an even number of steps has no exact centre.
    EXPECT_NEAR(-0.0000153, state.z, 0.0000005);
    EXPECT_NEAR(-0.5, state.r, 0.0001);
    JOYCAPSA &caps = m_devices.m_joysticks[1].caps;
    caps.wXmin = 100;
    caps.wXmax = 300;
    // In the range 100 to 300, 250 gives 2 * 150 / 200 - 1 = 0.5.
    info.dwXpos = 250;
    // Without Z and R, and with an empty Y range, those axes read 0.
    caps.wCaps = 0;
    // An empty range would make the divisor zero, so the axis has to read 0 instead.
    caps.wYmin = caps.wYmax = 500;
    // BeginCapture is refused while a device is captured, so the release must come first for the
    // changed caps to meet a fresh capture.
    ASSERT_EQ(0, joystick.ReleaseCapture(&m_window));
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x3));
    ASSERT_EQ(0, Poll(joystick, 1, state));
    EXPECT_FLOAT_EQ(0.5f, state.x);
    EXPECT_EQ(0.0f, state.y);
    EXPECT_EQ(0.0f, state.z);
    EXPECT_EQ(0.0f, state.r);

    // A failing read leaves the record as it was.
    m_devices.m_joysticks[1].nPositionResult = JOYERR_UNPLUGGED;
    EXPECT_EQ(-1, Poll(joystick, 1, state));
    EXPECT_TRUE(Untouched(state));
}

TEST_F(JoyStickTest, XInputSticksTriggersAndButtons)
{
    KGLJoyStick joystick;
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x3C));
    XINPUT_GAMEPAD &pad = m_devices.m_pads[1].state.Gamepad;
    // The pad is connected only after the capture has looked for it, so the first poll below has
    // to find it by reading again. Poll index 3 is pad 1, as the pads start at index 2.
    m_devices.m_pads[1].nResult = ERROR_SUCCESS;

    struct Stick
    {
        // The dead zones end at 7849 on the left stick and 8689 on the right, and Y is negated.
        // They apply to each axis by itself: with both axes at 7848 the stick's length is about
        // 11100, yet both read 0. Past the edge the value is not rescaled, so it jumps from 0 to
        // about 0.24.
        SHORT nValue;
        float fLeftX, fLeftY, fRightX;
    } sticks[] = {
        {7848, 0.0f, 0.0f, 0.0f},
        {7849, 7849 / 32768.0f, -7849 / 32768.0f, 0.0f},
        {8688, 8688 / 32768.0f, -8688 / 32768.0f, 0.0f},
        {8689, 8689 / 32768.0f, -8689 / 32768.0f, 8689 / 32768.0f},
        {-32768, -1.0f, 1.0f, -1.0f},
        {32767, 32767 / 32768.0f, -32767 / 32768.0f, 32767 / 32768.0f},
    };
    KGLJoyStickState state;
    for (const Stick &stick : sticks)
    {
        // All four axes get the same raw value, so one poll shows both thresholds: 8688 passes on
        // the left and still reads 0 on the right.
        pad.sThumbLX = pad.sThumbLY = pad.sThumbRX = pad.sThumbRY = stick.nValue;
        ASSERT_EQ(0, Poll(joystick, 3, state));
        EXPECT_FLOAT_EQ(stick.fLeftX, state.x) << stick.nValue;
        EXPECT_FLOAT_EQ(stick.fLeftY, state.y) << stick.nValue;
        EXPECT_FLOAT_EQ(stick.fRightX, state.z) << stick.nValue;
        EXPECT_FLOAT_EQ(-stick.fRightX, state.r) << stick.nValue;
    }
    EXPECT_NEAR(0.2395, 7849 / 32768.0, 0.0001);
    // The record still holds the last row, 32767. Dividing by 32768 keeps it just short of full
    // scale, while -32768 reaches exactly -1 or, negated, 1.
    EXPECT_NEAR(-0.99997, state.y, 0.00001);
    pad.sThumbLX = pad.sThumbLY = pad.sThumbRX = pad.sThumbRY = 0;
    ASSERT_EQ(0, Poll(joystick, 3, state));
    // Bytes are compared because negating a zero Y would give -0.0f, which equals 0.0f but has its
    // sign bit set.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&state);
    for (size_t i = 0; i < sizeof(state); ++i)
        ASSERT_EQ(0, p[i]) << "a centred pad reads as an all-zero record, byte " << i;

    struct Trigger
    {
        // A trigger counts from 30 upwards: 29 reads 0, 30 reads 30 / 255, about 0.118. A pressed
        // pair also sets button bits 16 and 17, together 0x30000.
        BYTE bValue;
        float fValue;
        bool bPressed;
    } triggers[] = {{0, 0.0f, false}, {29, 0.0f, false}, {30, 30 / 255.0f, true}, {255, 1.0f, true}};
    for (const Trigger &trigger : triggers)
    {
        pad.bLeftTrigger = trigger.bValue;
        pad.bRightTrigger = trigger.bValue;
        ASSERT_EQ(0, Poll(joystick, 3, state));
        EXPECT_FLOAT_EQ(trigger.fValue, state.leftTrigger) << int(trigger.bValue);
        EXPECT_FLOAT_EQ(trigger.fValue, state.rightTrigger) << int(trigger.bValue);
        EXPECT_EQ(trigger.bPressed ? 0x30000u : 0u, state.buttons) << int(trigger.bValue);
    }
    pad.bLeftTrigger = pad.bRightTrigger = 0;
    pad.wButtons = XINPUT_GAMEPAD_DPAD_LEFT | XINPUT_GAMEPAD_A;
    ASSERT_EQ(0, Poll(joystick, 3, state));
    // The pad's button word passes through unrotated: left on the D-pad is 0x0004 and A is 0x1000.
    EXPECT_EQ(0x1004u, state.buttons);
    EXPECT_EQ(0u, state.buttons >> 32);
}

TEST_F(JoyStickTest, DeviceMasksAndIndexes)
{
    KGLJoyStick joystick;
    KGLJoyStickState state;
    // Not enabled: 3 before any capture, the record untouched.
    for (uint32_t index = 0; index < 8; ++index)
    {
        EXPECT_EQ(3, Poll(joystick, index, state)) << index;
        EXPECT_TRUE(Untouched(state));
    }
    m_devices.m_joysticks[0].nCaptureResult = JOYERR_UNPLUGGED;
    m_devices.m_pads[0].nResult = ERROR_SUCCESS;
    // A device that refuses does not fail the call. The result tells that the attempt ran, the
    // captured mask what came of it.
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0xFFFFFFFF));
    EXPECT_EQ(0xFFFFFFFFu, joystick.GetDeviceMask());
    EXPECT_EQ(0x2u, joystick.GetCapturedMask()) << "a refused capture is not reported";
    EXPECT_EQ(0x1u, joystick.GetXInputConnectedMask()) << "the capture read the enabled pads once";
    EXPECT_EQ(-1, Poll(joystick, 0, state)) << "not captured";
    EXPECT_TRUE(Untouched(state));
    EXPECT_EQ(0, Poll(joystick, 1, state));
    EXPECT_EQ(0, Poll(joystick, 2, state));
    EXPECT_EQ(-1, Poll(joystick, 3, state)) << "pad not connected";
    // Index 6 is enabled by the full mask but has no device behind it, so the answer is -1 and not
    // the 3 of a disabled index.
    EXPECT_EQ(-1, Poll(joystick, 6, state));
    EXPECT_EQ(-1, Poll(joystick, 37, state));
    EXPECT_TRUE(Untouched(state));
    // Index bits wrap at 32: 32 tests bit 0 of the mask.
    KGLJoyStick second;
    ASSERT_EQ(0, second.BeginCapture(&m_window, 0x2));
    EXPECT_EQ(3, Poll(second, 32, state));
    // Only the mask test wraps. Index 33 passes on bit 1, but it does not stand for joystick 1,
    // which is captured here and would have answered 0.
    EXPECT_EQ(-1, Poll(second, 33, state));
    EXPECT_EQ(1, second.BeginCapture(nullptr, 0x3));
    EXPECT_EQ(1, second.ReleaseCapture(nullptr));
}

TEST_F(JoyStickTest, XInputUserThatFailsIsReadAgainOnTheNextPoll)
{
    KGLJoyStick joystick;
    m_devices.m_pads[2].nResult = ERROR_SUCCESS;
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 1u << 4));
    // The connected mask counts pads from 0, while poll indexes count them from 2: index 4 is pad
    // 2, bit value 0x4.
    EXPECT_EQ(0x4u, joystick.GetXInputConnectedMask());
    KGLJoyStickState state;
    m_devices.m_pads[2].nResult = ERROR_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(-1, Poll(joystick, 4, state));
    EXPECT_TRUE(Untouched(state));
    // A failed read clears the pad's connected bit, but later polls still try it, so a pad plugged
    // in again comes back without a new capture.
    EXPECT_EQ(0u, joystick.GetXInputConnectedMask());
    m_devices.m_pads[2].nResult = ERROR_SUCCESS;
    m_devices.m_pads[2].state.Gamepad.wButtons = XINPUT_GAMEPAD_Y;
    EXPECT_EQ(0, Poll(joystick, 4, state));
    EXPECT_EQ(0x8000u, state.buttons);
    EXPECT_EQ(0x4u, joystick.GetXInputConnectedMask());
    // One read by the capture and one by each of the two polls.
    EXPECT_EQ(3, m_devices.m_pads[2].nReads);
    EXPECT_EQ(0, m_devices.m_pads[0].nReads) << "users not enabled are never read";
}

TEST_F(JoyStickTest, BeginTwiceAndRelease)
{
    KGLJoyStick joystick;
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x1));
    // 0 means that no capture attempt is outstanding; 4 means that none has finished.
    EXPECT_EQ(0, joystick.WaitReadyCapture(0));
    // Captured: refused, nothing posted.
    EXPECT_EQ(1, joystick.BeginCapture(&m_window, 0x3));
    EXPECT_EQ(1, m_window.m_nPosts);
    EXPECT_EQ(1, m_devices.m_joysticks[0].nCaptures);

    EXPECT_EQ(0, joystick.ReleaseCapture(&m_window));
    EXPECT_EQ(1, m_devices.m_joysticks[0].nReleases);
    EXPECT_EQ(0, m_devices.m_joysticks[1].nReleases);
    EXPECT_EQ(0u, joystick.GetCapturedMask());
    EXPECT_EQ(0x1u, joystick.GetDeviceMask()) << "the enabled devices stay";
    EXPECT_EQ(4, joystick.WaitReadyCapture(0)) << "reset by the release";

    // Nothing captured: the second call tries afresh.
    m_devices.m_joysticks[0].nCaptureResult = JOYERR_UNPLUGGED;
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x1));
    EXPECT_EQ(0u, joystick.GetCapturedMask());
    m_devices.m_joysticks[0].nCaptureResult = JOYERR_NOERROR;
    ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x1));
    EXPECT_EQ(1u, joystick.GetCapturedMask());
    // The first capture, the refused one and the one that succeeded. The call turned away with 1
    // never reached the device.
    EXPECT_EQ(3, m_devices.m_joysticks[0].nCaptures);
    // A release with nothing captured posts nothing.
    EXPECT_EQ(0, joystick.ReleaseCapture(&m_window));
    const int nPosts = m_window.m_nPosts;
    EXPECT_EQ(0, joystick.ReleaseCapture(&m_window));
    EXPECT_EQ(nPosts, m_window.m_nPosts);
}

TEST_F(JoyStickTest, PendingCaptureAndRefusedPost)
{
    KGLJoyStick joystick;
    m_window.m_mode = ProcedureWindow::hold;
    // 5 means posted but not finished. The capture is still under way and completes once the
    // window runs the procedure.
    EXPECT_EQ(5, joystick.BeginCapture(&m_window, 0x3));
    EXPECT_EQ(4, joystick.WaitReadyCapture(0));
    KGLJoyStickState state;
    // The device is enabled as soon as the capture is asked for, so the answer is -1 and not 3.
    EXPECT_EQ(-1, Poll(joystick, 0, state)) << "not captured yet";
    m_window.RunHeld();
    EXPECT_EQ(0, joystick.WaitReadyCapture(0));
    EXPECT_EQ(3u, joystick.GetCapturedMask());
    EXPECT_EQ(0, Poll(joystick, 0, state));

    // A release that the UI thread does not run within 100 ms still ends
    // the capture state; the release itself runs later.
    EXPECT_EQ(0, joystick.ReleaseCapture(&m_window));
    EXPECT_EQ(0u, joystick.GetCapturedMask());
    EXPECT_EQ(0, m_devices.m_joysticks[0].nReleases);
    m_window.RunHeld();
    EXPECT_EQ(1, m_devices.m_joysticks[0].nReleases);
    EXPECT_EQ(1, m_devices.m_joysticks[1].nReleases);

    // Refused by the window: 1, and the attempt is over.
    m_window.m_mode = ProcedureWindow::refuse;
    EXPECT_EQ(1, joystick.BeginCapture(&m_window, 0x3));
    EXPECT_EQ(0, joystick.WaitReadyCapture(0));
    EXPECT_EQ(0u, joystick.GetCapturedMask());
}

// A joystick whose block outlives its deletion, filled with a marker, so
// that a write after the destructor shows.
class QuarantinedJoyStick : public KGLJoyStick
{
public:
    // Being noexcept, it may return null, and the new expression then yields null without running
    // a constructor. The size is kept because operator delete receives only the pointer.
    static void *operator new(size_t nSize) noexcept
    {
        s_nSize = nSize;
        return nsl_stub_malloc(nSize);
    }
    // Runs after the destructors, also for a delete through a KGLJoyStick pointer. The block is
    // marked and kept, so a late write lands in memory that can still be inspected.
    static void operator delete(void *pBlock) noexcept
    {
        std::memset(pBlock, 0xEE, s_nSize);
        s_pQuarantine = pBlock;
    }
    static bool QuarantineIntact()
    {
        const uint8_t *p = static_cast<const uint8_t *>(s_pQuarantine);
        for (size_t i = 0; i < s_nSize; ++i)
            if (p[i] != 0xEE)
                return false;
        return true;
    }
    // Must come after the last QuarantineIntact check and before the live blocks are counted, or
    // the kept block would count as a leak.
    static void FreeQuarantine()
    {
        nsl_stub_free(s_pQuarantine);
        s_pQuarantine = nullptr;
    }
    // Shared by the whole class, so only one joystick can be in quarantine at a time.
    static inline size_t s_nSize = 0;
    static inline void *s_pQuarantine = nullptr;
};

class JoyStickLifetimeTest : public JoyStickTest
{
protected:
    // Counting starts after the base fixture is ready and ends before it is taken down.
    void SetUp() override
    {
        JoyStickTest::SetUp();
        m_counting.SetUp();
    }
    void TearDown() override
    {
        m_counting.TearDown();
        JoyStickTest::TearDown();
    }
    // Wraps another test fixture so that it can be a member. TestBody is pure virtual there and
    // needs a body, and the using lines make the protected set-up and tear-down callable.
    struct Counting : CountingAllocatorTest
    {
        void TestBody() override {}
        using CountingAllocatorTest::SetUp;
        using CountingAllocatorTest::TearDown;
        static int Live() { return s_nLive; }
    } m_counting;
};

TEST_F(JoyStickLifetimeTest, DeletedWhileTheCaptureIsPending)
{
    m_window.m_mode = ProcedureWindow::hold;
    KGLJoyStick *pJoyStick = new QuarantinedJoyStick;
    ASSERT_NE(nullptr, pJoyStick);
    ASSERT_EQ(5, pJoyStick->BeginCapture(&m_window, 0x3F));
    // The destructor gives the pending capture its second, then cuts it off.
    delete pJoyStick;
    // The procedure outlives the joystick in the window's queue. Running it now is what shows that
    // it no longer reaches the deleted object.
    ASSERT_EQ(1u, m_window.m_held.size());
    m_window.RunHeld();
    EXPECT_TRUE(QuarantinedJoyStick::QuarantineIntact()) << "the late procedure wrote into the deleted joystick";
    EXPECT_EQ(0, m_devices.m_joysticks[0].nCaptures) << "the late procedure captured for a deleted joystick";
    EXPECT_EQ(0, m_devices.m_pads[0].nReads);
    QuarantinedJoyStick::FreeQuarantine();
    EXPECT_EQ(0, Counting::Live()) << "procedure, link or joystick left behind";
}

TEST_F(JoyStickLifetimeTest, DestructorReleasesTheCaptureInPlace)
{
    {
        KGLJoyStick joystick;
        ASSERT_EQ(0, joystick.BeginCapture(&m_window, 0x1));
    }
    EXPECT_EQ(1, m_devices.m_joysticks[0].nReleases) << "released through the window's UI thread";
    // One post for the capture and one for the release made by the destructor, which has run by
    // now because the joystick was in the inner scope.
    EXPECT_EQ(2, m_window.m_nPosts);

    // A capture that completes while the destructor waits is released too.
    m_window.m_mode = ProcedureWindow::hold;
    KGLJoyStick *pJoyStick = new KGLJoyStick;
    ASSERT_EQ(5, pJoyStick->BeginCapture(&m_window, 0x2));
    // This thread stands in for the UI thread. It runs the held capture about 50 ms later, while
    // the delete below is waiting for it.
    std::thread runner([this] {
        ::Sleep(50);
        ProcedureWindow::Run(m_window.m_held.front());
        m_window.m_held.pop_front();
    });
    // Affects later posts only. The capture stays held for the runner, while the release posted by
    // the destructor runs at once instead of being left in the queue.
    m_window.m_mode = ProcedureWindow::runAtOnce;
    delete pJoyStick;
    // The counters are read only after the runner has ended.
    runner.join();
    EXPECT_EQ(1, m_devices.m_joysticks[1].nCaptures);
    EXPECT_EQ(1, m_devices.m_joysticks[1].nReleases);
    EXPECT_EQ(0, Counting::Live());
}

TEST_F(JoyStickTest, MadeByClassName)
{
    NSLObject *pObject = KGLObject::NewObject(L"KovaraGL::UI::KGLJoyStick");
    ASSERT_NE(nullptr, pObject);
    EXPECT_NE(nullptr, KSystem::TypedCast<KGLJoyStick>(pObject));
    delete pObject;
}

// The real devices on a real window's UI thread: Wine has no joystick and
// no connected pad.
TEST(JoyStickLive, CapturesOnTheUIThreadAndFindsNoDevice)
{
    // Null takes any replacement table away, so the calls below reach the system. The previous
    // table is put back at the end.
    NInputDevices *pPrevious = NInputDevices::SetCurrent(nullptr);
    TestGenericWindow window;
    window.SetOptionalFlags(KGLAbstractWindow::flagInvisibleWindow);
    ASSERT_EQ(0, window.CreateDisplay(L"joystick", 0, 64, 64, 0, 0));
    {
        // The inner scope ends the joystick before CloseDisplay, while the window its destructor
        // may still need is open.
        KGLJoyStick joystick;
        const int nResult = joystick.BeginCapture(&window, 0x3F);
        // A real UI thread runs the capture on its own time, so it may or may not finish within
        // the call. The wait below settles it either way.
        EXPECT_TRUE(nResult == 0 || nResult == 5) << nResult;
        EXPECT_EQ(0, joystick.WaitReadyCapture(5000));
        EXPECT_EQ(0u, joystick.GetCapturedMask());
        EXPECT_EQ(0u, joystick.GetXInputConnectedMask());
        KGLJoyStickState state;
        // Mask 0x3F enables exactly these six indexes, so each must answer -1 for a missing device
        // and not 3 for a disabled one.
        for (uint32_t index = 0; index < 6; ++index)
            EXPECT_EQ(-1, joystick.PollJoyStick(&state, index)) << index;
        EXPECT_EQ(0u, joystick.GetXInputConnectedMask());
        EXPECT_EQ(0, joystick.ReleaseCapture(&window));
    }
    EXPECT_EQ(0, window.CloseDisplay());
    NInputDevices::SetCurrent(pPrevious);
}

} // namespace
