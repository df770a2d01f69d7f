// NInputDevices: the one path by which the input filter, the joystick
// device and the sprite cursor reach the joysticks of the multimedia
// joystick interface, the game pads of XInput and the cursor.
//
// The base class makes the real Win32 calls.  A program (a test) may put a
// replacement in its place for the whole process, with devices the machine
// lacks; the input filter asks NInputDevices::Current() on every call.
#pragma once

#include "base/nsl_object.h"

// The Win32 records, declared as <windows.h> declares them.
struct HWND__;
struct tagJOYCAPSA;
struct joyinfoex_tag;
struct _XINPUT_STATE;
struct tagPOINT;
struct tagCURSORINFO;

class NSL_EXPORT NInputDevices
{
    NSL_DECLARE_INTERFACE_CLASS(NInputDevices)

public:
    NInputDevices() {}
    virtual ~NInputDevices();
    NInputDevices(const NInputDevices &) = delete;
    NInputDevices &operator=(const NInputDevices &) = delete;

    // joyGetNumDevs.
    virtual uint32_t GetJoystickCount();
    // joyGetDevCapsA with the record's size; the MMRESULT (0 success).
    virtual uint32_t GetJoystickCaps(uint32_t nJoystick, tagJOYCAPSA *pCaps);
    // joyGetPosEx; the record's size and flags are set by the caller.
    virtual uint32_t GetJoystickPosition(uint32_t nJoystick, joyinfoex_tag *pInfo);
    // joySetCapture.
    virtual uint32_t SetJoystickCapture(HWND__ *hWnd, uint32_t nJoystick, uint32_t nPeriod, int bChanged);
    // joyReleaseCapture.
    virtual uint32_t ReleaseJoystickCapture(uint32_t nJoystick);
    // joySetThreshold.
    virtual uint32_t SetJoystickThreshold(uint32_t nJoystick, uint32_t nThreshold);
    // XInputGetState; ERROR_SUCCESS (0) when the pad is connected.
    virtual uint32_t GetPadState(uint32_t nPad, _XINPUT_STATE *pState);
    // GetCursorPos and SetCursorPos, in screen coordinates.
    virtual int GetCursorPosition(tagPOINT *pPoint);
    virtual int SetCursorPosition(int x, int y);
    // GetCursorInfo; the record's size is set by the caller.  Nonzero on
    // success.
    virtual int GetCursorInfo(tagCURSORINFO *pInfo);

    // The devices in use: the replacement when one is set, else the
    // system's own.
    static NInputDevices *Current();
    // Puts a replacement in place (null restores the system's); returns the
    // one it replaces, or null when that was the system's.
    static NInputDevices *SetCurrent(NInputDevices *pDevices);
};
