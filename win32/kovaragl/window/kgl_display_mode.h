// KovaraGL::KGLDisplayMode: the monitor that holds a rectangle, monitor and
// work-area rectangles, keeping windows inside a monitor, and picking,
// switching and restoring the full-screen display mode of a monitor.
//
// The multi-monitor entry points are looked up in "user32.dll" at run time,
// so the class also works where they are missing (the monitor functions then
// report failure and callers fall back to the primary screen).  Mode
// enumeration, mode changes and the DirectDraw device search go through
// NDisplayDevices, the process's one display seam.  Rectangles are
// {x, y, width, height}.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_rect.h"

struct HINSTANCE__;
struct HMONITOR__;
struct _GUID;
struct _devicemodeA;

namespace KSystem {
class KString;
}

namespace KovaraGL {

class NSL_EXPORT KGLDisplayMode : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDisplayMode)

public:
    KGLDisplayMode();
    // Restores a changed display mode and frees the looked-up modules.
    virtual ~KGLDisplayMode();
    KGLDisplayMode(const KGLDisplayMode &) = delete;
    KGLDisplayMode &operator=(const KGLDisplayMode &) = delete;

    // Loads "user32.dll" and its four monitor entry points, once.
    void LoadUser32Functions();

    // Appends every monitor in the system's order; 1 when the entry point
    // is missing, else 0.
    int EnumMonitors(KSystem::KArray<HMONITOR__ *> &monitors);
    // The device name of the monitor nearest the rectangle, in the string
    // (its text returned; the monitor into the pointer when given); null
    // when the functions are missing or a call fails (the string is empty).
    const wchar_t *GetMonitorDeviceName(KSystem::KString &name, const KGLImageRect &rect,
                                        HMONITOR__ **phMonitor = nullptr);
    // The monitor's rectangle and work area; 0, or 1 when the entry point
    // is missing or the call fails.
    int GetMonitorRects(HMONITOR__ *hMonitor, KGLImageRect *pMonitor, KGLImageRect *pWorkArea);
    // The rectangles of the monitor whose device name is exactly the name
    // (null matches an empty name); 0 when found, else 1.
    int GetMonitorRectsByName(const wchar_t *pwszDevice, KGLImageRect *pMonitor, KGLImageRect *pWorkArea,
                              HMONITOR__ **phMonitor = nullptr);
    // Moves the window into its monitor (or the primary screen) and,
    // without keep-size, shrinks it to fit.
    void FitToMonitor(KGLPoint &position, KGLSize &size, bool bKeepSize);

    // The current refresh rate of the device (null: the current display
    // device); 0 when unknown.
    static int GetCurrentFrequency(const wchar_t *pwszDevice);
    // BITSPIXEL of a memory DC compatible with the screen; 0 without a DC.
    static int GetDesktopBitsPerPixel();

    // Chooses the device's mode closest to the request (0 bits or 0 Hz: the
    // current ones) into the mode field and returns the match level: 0 no
    // mode large enough, 1 large enough, 2 the exact size, 3 and the depth
    // (or more), 4 and the frequency too.
    int FindDisplayMode(int nWidth, int nHeight, int nBitsPerPixel, int nFrequency, const wchar_t *pwszDevice);
    // Switches to the mode field full screen; 0 on success (the changed
    // flag is then set), 1 when refused.
    int ChangeDisplayMode(const wchar_t *pwszDevice);
    // Returns to the registry's mode when this object changed it; 0, or 1
    // when refused (the object stays changed).  Calls nothing without a
    // change.
    int RestoreDisplayMode();
    // The DirectDraw device on the monitor: its GUID copied out and
    // returned, the adapter (the number of devices enumerated before it,
    // less one, when positive) into the index; null when there is none.
    _GUID *FindDirectDrawDevice(_GUID *pGuid, HMONITOR__ *hMonitor, int *pnIndex);

    bool IsChanged() const { return m_bChanged != 0; }
    // The mode chosen by FindDisplayMode, a Win32 DEVMODEA.
    const _devicemodeA *GetMode() const;

protected:
    alignas(4) unsigned char m_Mode[156]; // Win32 DEVMODEA
    uint8_t m_bChanged;
    HINSTANCE__ *m_hUser32;
    void *m_pfnEnumDisplayMonitors;
    void *m_pfnMonitorFromRect;
    void *m_pfnGetMonitorInfo;
    void *m_pfnChangeDisplaySettingsEx;
};

} // namespace KovaraGL
