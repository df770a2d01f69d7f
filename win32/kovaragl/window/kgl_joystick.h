// KovaraGL::UI::KGLJoyStick: game controllers behind one device index, read
// into one state record.
//
// Devices 0 and 1 are the first and second joystick of the multimedia
// joystick interface; 2 to 5 are the XInput users 0 to 3.  Device masks use
// bit `index` for device `index`.  The multimedia joysticks must be captured
// by the thread that owns the window, so capture and release run as
// procedures on the window's UI thread; while a joystick is captured the
// system sends the window its messages every 15 ms and the window turns
// them into the poll command.  XInput users need no capture: they are read
// whenever their bit is enabled.
//
// Every device call goes through NInputDevices::Current(), so a program
// (a test) can put devices in place that the machine lacks.
//
// Results: 0 success; 1 bad argument (no window) or a capture already in
// place; 3 device not enabled; 4 wait timed out; 5 capture still pending on
// the UI thread; -1 device not readable.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_object.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstddef>

struct HWND__;

namespace KovaraGL {

class KGLAbstractWindow;

namespace UI {

// The state of one device, 56 bytes as the script machine reads it.  Axes
// are -1..1; bits 0-3 of the button word are up, down, left and right.
struct KGLJoyStickState
{
    // Multimedia X/Y/Z/R axes (Z and R 0 when the device has none); XInput
    // left stick X, left stick Y negated, right stick X, right stick Y
    // negated (down is positive).
    float x;
    float y;
    float z;
    float r;
    // Multimedia: the hat in bits 0-3, buttons 1-28 in bits 4-31 and 29-32
    // in bits 0-3.  XInput: the pad's button word, bit 16 the left trigger
    // and bit 17 the right trigger pressed.  The high 32 bits are 0.
    uint64_t buttons;
    // XInput triggers 0..1 (0 below the press threshold and on multimedia
    // joysticks).
    float leftTrigger;
    float rightTrigger;
    uint32_t reserved[6];
};
static_assert(sizeof(KGLJoyStickState) == 56, "the script machine reads the record as 56 bytes");
static_assert(offsetof(KGLJoyStickState, buttons) == 16 && offsetof(KGLJoyStickState, leftTrigger) == 24 &&
                  offsetof(KGLJoyStickState, reserved) == 32,
              "the script machine reads the fields at these offsets");

class NSL_EXPORT KGLJoyStick : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLJoyStick)

public:
    class BeginJoyStickProc;
    class ReleaseJoyStickProc;
    class CaptureLink;

    enum : uint32_t
    {
        deviceCount = 6,
        winmmDevices = 0x3,
        xinputDevices = 0x3C,
        // Milliseconds the caller waits for a procedure on the UI thread.
        uiThreadWait = 100,
        // Milliseconds a release (and the destructor) waits for a pending
        // capture.
        captureWait = 1000,
    };

    KGLJoyStick();
    // Waits (at most captureWait) for a capture still pending on the UI
    // thread, makes sure that a procedure which has not run yet never
    // touches this object, and releases a multimedia capture still in place.
    virtual ~KGLJoyStick();
    KGLJoyStick(const KGLJoyStick &) = delete;
    KGLJoyStick &operator=(const KGLJoyStick &) = delete;

    static NSLObject *CreateObject();

    // Enables the devices of the mask and captures its multimedia joysticks
    // on the window's UI thread.  1 without a window, while a multimedia
    // joystick is captured, or when the window refuses the procedure; 5 when
    // the procedure has not run within 100 ms (WaitReadyCapture tells when
    // it has); else 0, which does not say that any device was captured.
    virtual int BeginCapture(KGLAbstractWindow *pWindow, uint32_t maskDevices);
    // Waits for the capture procedure: 0 ready, 4 timed out, 1 failed.  A
    // timeout of 0 only tests.
    virtual int WaitReadyCapture(int64_t nTimeout);
    // Waits up to 1000 ms for a pending capture, then releases the captured
    // multimedia joysticks on the window's UI thread.  The enabled devices
    // stay enabled, so XInput users can still be polled.  1 without a
    // window, else 0.
    virtual int ReleaseCapture(KGLAbstractWindow *pWindow);
    // Fills the record for one device: 0 filled, 3 not enabled, -1 not
    // readable (the record is then untouched).
    virtual int PollJoyStick(KGLJoyStickState *pState, uint32_t index);

    uint32_t GetDeviceMask() const { return m_maskDevices; }
    uint32_t GetCapturedMask() const { return m_maskCaptured; }
    uint32_t GetXInputConnectedMask() const { return m_maskXInputConnected; }

protected:
    // The capture procedure's work, on the UI thread.
    void RunCapture(HWND__ *hWnd);
    int PollMultimedia(KGLJoyStickState *pState, uint32_t nJoystick);
    int PollXInput(KGLJoyStickState *pState, uint32_t nUser);
    // Hands the release of the captured multimedia joysticks to the
    // window's UI thread, or makes the calls here when there is no window.
    void ReleaseCapturedDevices(KGLAbstractWindow *pWindow);

    KSystem::KSignalEvent m_evCaptureReady;
    uint32_t m_maskDevices;
    uint32_t m_maskCaptured;
    // The multimedia JOYCAPSA records (404 bytes) of devices 0 and 1.
    alignas(4) uint8_t m_joycaps[2][404];
    KGLJoyStickState m_lastState[2];
    uint32_t m_maskXInputConnected;
    // The raw XINPUT_STATE records (16 bytes) of users 0 to 3.
    alignas(4) uint8_t m_xinputState[4][16];
    // Shared with the capture procedures still in flight.
    CaptureLink *m_pLink;
    // The window the multimedia joysticks were captured for; cleared when
    // that window goes first.
    KSystem::KSmartReference<KGLAbstractWindow> m_refCaptureWindow;
};

} // namespace UI
} // namespace KovaraGL
