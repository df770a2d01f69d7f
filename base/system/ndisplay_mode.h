// NDisplayMode: selects and switches the screen mode of a display for the
// previous generation's full-screen windows, and finds the monitor and the
// DirectDraw device a window lies on.
//
// The object keeps one selected mode, switches to it and switches back when
// asked or when it is destroyed.  The multi-monitor functions of user32 are
// looked up at run time, so the class also works where they do not exist.
// Mode enumeration and changes go through NDisplayDevices.  Texts are 8-bit
// texts in the system code page.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_result.h"

// The Win32 records, declared as <windows.h> declares them.
struct HMONITOR__;
struct HINSTANCE__;
struct tagRECT;
struct tagMONITORINFO;
struct _GUID;
struct _devicemodeA;

class NSL_EXPORT NDisplayMode : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NDisplayMode)

public:
    NDisplayMode();
    // Restores the registry's mode when this object changed it.
    virtual ~NDisplayMode();
    NDisplayMode(const NDisplayMode &) = delete;
    NDisplayMode &operator=(const NDisplayMode &) = delete;

    // Loads "user32.dll" and looks up the monitor functions, once.
    void LoadMonitorFunctions();
    // The device name of the monitor nearest the rectangle (the monitor
    // itself into the pointer when given); null when the functions are
    // missing or a call fails (the string is then empty).
    const char *GetMonitorDevice(NString &device, const tagRECT *pRect, HMONITOR__ **phMonitor = nullptr);
    // GetMonitorInfoA; 0, or 1 when missing or failing.
    NSLResult GetMonitorInfo(HMONITOR__ *hMonitor, tagMONITORINFO *pInfo);
    // Moves (and with bClamp shrinks) the rectangle into its monitor, or
    // into the primary screen.
    void FitToMonitor(int *px, int *py, int *pnWidth, int *pnHeight, bool bClamp);

    // The GUID of the DirectDraw device on the monitor, with the number of
    // devices before it less one in the index (when that number is
    // positive); null when there is none.
    static _GUID *FindDirectDrawDevice(_GUID *pGuid, HMONITOR__ *hMonitor, int *pnIndex);
    // BITSPIXEL of a memory context compatible with the screen; 0 when none.
    static int GetDesktopBitsPerPixel();
    // The refresh rate of the device's current settings (null: the default
    // display); 0 when unknown.
    static int GetRefreshRate(const char *pszDevice);
    // Replaces the list's contents with copies of the device's modes of
    // that size, and of that depth and rate where those are not 0.  0, or 1
    // when the memory ran out (the list is then unchanged).
    static NSLResult EnumModes(NObjArray<_devicemodeA> &modes, int nWidth, int nHeight, int nBitsPerPixel,
                               int nRefreshRate, const char *pszDevice);

    // Selects the first mode of the device with that size, depth (0: the
    // desktop's) and rate (0: the default display's current one, itself
    // possibly 0 for any).  0 when found; otherwise 1, and the previous
    // selection stays.
    NSLResult SelectMode(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate, const char *pszDevice);
    // Switches the device (null: through ChangeDisplaySettingsA) to the
    // selected mode, full screen.  0 on success; 1 when the system refused
    // or no mode was selected.
    NSLResult ChangeMode(const char *pszDevice);
    // Returns to the registry's mode when this object changed it.  0, or 1
    // when the system refused (the object stays changed).
    NSLResult RestoreMode();

    bool IsChanged() const { return m_bChanged != 0; }
    bool HasSelectedMode() const { return m_bSelected; }
    // The selected mode, a Win32 DEVMODEA.
    const _devicemodeA *GetSelectedMode() const;

protected:
    alignas(4) unsigned char m_Mode[156];  // Win32 DEVMODEA
    uint32_t m_bChanged;
    HINSTANCE__ *m_hUser32;
    void *m_pfnMonitorFromRect;
    void *m_pfnGetMonitorInfo;
    void *m_pfnChangeDisplaySettingsEx;
    bool m_bFunctionsLoaded;
    bool m_bSelected;
};
