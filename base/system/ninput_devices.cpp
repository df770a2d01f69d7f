// The real joystick, game-pad and cursor calls, and the process's choice of
// devices.
#include "base/system/ninput_devices.h"

#include "base/nsl_win32.h"

#include <xinput.h>

NSL_IMPLEMENT_INTERFACE_CLASS(NInputDevices)

namespace {

// Both are shared by the whole process. A null replacement means that g_SystemDevices is in use.
NInputDevices g_SystemDevices;
NInputDevices *g_pReplacement = nullptr;

} // namespace

NInputDevices::~NInputDevices() {}

uint32_t NInputDevices::GetJoystickCount()
{
    return ::joyGetNumDevs();
}

uint32_t NInputDevices::GetJoystickCaps(uint32_t nJoystick, tagJOYCAPSA *pCaps)
{
    // The size is supplied here, so pCaps must point to a full JOYCAPSA.
    return ::joyGetDevCapsA(nJoystick, pCaps, sizeof(JOYCAPSA));
}

uint32_t NInputDevices::GetJoystickPosition(uint32_t nJoystick, joyinfoex_tag *pInfo)
{
    return ::joyGetPosEx(nJoystick, pInfo);
}

uint32_t NInputDevices::SetJoystickCapture(HWND__ *hWnd, uint32_t nJoystick, uint32_t nPeriod, int bChanged)
{
    return ::joySetCapture(hWnd, nJoystick, nPeriod, bChanged);
}

uint32_t NInputDevices::ReleaseJoystickCapture(uint32_t nJoystick)
{
    return ::joyReleaseCapture(nJoystick);
}

uint32_t NInputDevices::SetJoystickThreshold(uint32_t nJoystick, uint32_t nThreshold)
{
    return ::joySetThreshold(nJoystick, nThreshold);
}

uint32_t NInputDevices::GetPadState(uint32_t nPad, _XINPUT_STATE *pState)
{
    return ::XInputGetState(nPad, pState);
}

int NInputDevices::GetCursorPosition(tagPOINT *pPoint)
{
    return ::GetCursorPos(pPoint);
}

int NInputDevices::SetCursorPosition(int x, int y)
{
    return ::SetCursorPos(x, y);
}

int NInputDevices::GetCursorInfo(tagCURSORINFO *pInfo)
{
    // The leading colons matter: without them the name would find this member and the call would
    // recurse.
    return ::GetCursorInfo(pInfo);
}

NInputDevices *NInputDevices::Current()
{
    // The acquire load pairs with the exchange in SetCurrent, so a thread that sees a replacement
    // also sees it fully built.
    NInputDevices *pDevices = __atomic_load_n(&g_pReplacement, __ATOMIC_ACQUIRE);
    return pDevices != nullptr ? pDevices : &g_SystemDevices;
}

NInputDevices *NInputDevices::SetCurrent(NInputDevices *pDevices)
{
    // Nothing here deletes a replacement, so it must stay alive while callers may still use it.
    // Passing the returned value back in restores the former choice, null included.
    return __atomic_exchange_n(&g_pReplacement, pDevices, __ATOMIC_ACQ_REL);
}
