// NDisplayDevices: the one path by which the display-mode object enumerates
// and changes screen modes and enumerates DirectDraw devices.
//
// The base class makes the real calls (DirectDraw's enumerator from
// "ddraw.dll", loaded for the call).  A program (a test) may put a
// replacement in its place for the whole process, so that mode changes can
// be exercised without touching the screen.
#pragma once

#include "base/nsl_object.h"

// The Win32 records, declared as <windows.h> declares them.
struct HWND__;
struct HMONITOR__;
struct _GUID;
struct _devicemodeA;

class NSL_EXPORT NDisplayDevices
{
    NSL_DECLARE_INTERFACE_CLASS(NDisplayDevices)

public:
    // The DirectDraw device callback (LPDDENUMCALLBACKEXA): GUID (null for
    // the primary device), description, driver name, context, monitor.
    // Returns non-zero to go on.
    typedef int(__stdcall *DeviceCallback)(_GUID *pGuid, char *pszDescription, char *pszDriver, void *pContext,
                                           HMONITOR__ *hMonitor);
    // ChangeDisplaySettingsExA, as looked up in user32.
    typedef long(__stdcall *ChangeSettingsExFunction)(const char *pszDevice, _devicemodeA *pMode, HWND__ *hWnd,
                                                      unsigned long nFlags, void *pParam);

    NDisplayDevices() {}
    virtual ~NDisplayDevices();
    NDisplayDevices(const NDisplayDevices &) = delete;
    NDisplayDevices &operator=(const NDisplayDevices &) = delete;

    // EnumDisplaySettingsA; non-zero when the mode exists.
    virtual int EnumSettings(const char *pszDevice, uint32_t nMode, _devicemodeA *pMode);
    // ChangeDisplaySettingsA; the DISP_CHANGE code.
    virtual long ChangeSettings(_devicemodeA *pMode, uint32_t nFlags);
    // ChangeDisplaySettingsExA through the looked-up function.
    virtual long ChangeSettingsEx(ChangeSettingsExFunction pfnChange, const char *pszDevice, _devicemodeA *pMode,
                                  HWND__ *hWnd, uint32_t nFlags, void *pParam);
    // DirectDrawEnumerateExA.  0 when it ran (whatever it answered), 1 when
    // DirectDraw or its enumerator is missing.
    virtual int EnumerateDirectDraw(DeviceCallback pfnCallback, void *pContext, uint32_t nFlags);

    // The devices in use: the replacement when one is set, else the
    // system's own.
    static NDisplayDevices *Current();
    // Puts a replacement in place (null restores the system's); returns the
    // one it replaces, or null when that was the system's.
    static NDisplayDevices *SetCurrent(NDisplayDevices *pDevices);
};
