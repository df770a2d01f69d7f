// Monitors and full-screen display modes.
#include "win32/kovaragl/window/kgl_display_mode.h"

#include "base/nsl_win32.h"
#include "base/system/ndisplay_devices.h"
#include "base/system/ndisplay_mode.h"
#include "common/kovara/ksys_string.h"

#include <cstring>
#include <string>

// Finds monitors, fits windows into them, and picks, sets and undoes a full-screen display mode.
// The monitor methods first call LoadUser32Functions and then go through the entry points it
// stored, reporting failure when one is null. Mode work runs in sequence on one shared record,
// m_Mode: FindDisplayMode fills it, ChangeDisplayMode applies it and sets m_bChanged, and
// RestoreDisplayMode, also run by the destructor, acts only while that flag is set. Wide device
// names are converted to the system code page for the ANSI calls.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDisplayMode, NSLObject)

namespace KovaraGL {

// The header keeps m_Mode as plain bytes so that it needs no Windows header. The casts to DEVMODEA
// in this class hold only while the two sizes agree.
static_assert(sizeof(DEVMODEA) == 156, "the mode field matches DEVMODEA");
static_assert(sizeof(MONITORINFOEXA) == 72, "the extended monitor record");
static_assert(sizeof(MONITORINFO) == 40, "the monitor record");

namespace {

// The entry points are stored as void pointers, so these types must repeat the exact signature and
// calling convention of the functions looked up by name.
typedef BOOL(WINAPI *EnumDisplayMonitorsFunction)(HDC, LPCRECT, MONITORENUMPROC, LPARAM);
typedef HMONITOR(WINAPI *MonitorFromRectFunction)(LPCRECT, DWORD);
typedef BOOL(WINAPI *GetMonitorInfoFunction)(HMONITOR, LPMONITORINFO);

// DM_BITSPERPEL, DM_PELSWIDTH, DM_PELSHEIGHT, DM_DISPLAYFLAGS and
// DM_DISPLAYFREQUENCY: the fields a chosen mode asks the system to set.
constexpr DWORD kChosenFields = 0x7C0000;
// Enumeration stops here even if a device answered every mode number.
constexpr DWORD kMaxModeNumber = 0x10000;

template <class F> F FunctionOf(void *pFunction)
{
    return reinterpret_cast<F>(pFunction);
}

// A wide device name in the system code page; null stays null.
class AnsiName
{
public:
    // The first conversion call measures, the second writes. A length of -1 makes the count
    // include the terminating zero, so a name of three ASCII letters gives n = 4. A failed
    // conversion leaves an empty string, which stays distinct from the null that m_bNull
    // remembers.
    explicit AnsiName(const wchar_t *pwszName) : m_bNull(pwszName == nullptr)
    {
        if (m_bNull)
            return;
        const int n = ::WideCharToMultiByte(CP_ACP, 0, pwszName, -1, nullptr, 0, nullptr, nullptr);
        if (n > 0)
        {
            m_text.resize(static_cast<size_t>(n));
            ::WideCharToMultiByte(CP_ACP, 0, pwszName, -1, m_text.data(), n, nullptr, nullptr);
        }
    }
    const char *Get() const { return m_bNull ? nullptr : m_text.c_str(); }

private:
    bool m_bNull;
    std::string m_text;
};

// Windows gives edges, this class wants sizes: left 1920 and right 3840 become x 1920 and width
// 1920. Monitors left of or above the primary one have negative x or y.
KGLImageRect RectOf(const RECT &rect)
{
    return KGLImageRect(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

// Called back by the system once per monitor, with lParam carrying the address of the array from
// EnumMonitors. Exceptions are stopped here because they must not unwind through the system's
// frames, and TRUE keeps the enumeration going.
BOOL CALLBACK CollectMonitor(HMONITOR hMonitor, HDC, LPRECT, LPARAM lParam)
{
    try
    {
        reinterpret_cast<KSystem::KArray<HMONITOR__ *> *>(lParam)->Add(hMonitor);
    }
    catch (...)
    {
        // Add reports no failure by throwing; go on with the next monitor.
    }
    return TRUE;
}

// The system reads dmSize to learn which record it was given, and the zero in dmDriverExtra says
// that no room for driver data follows it.
void PrepareMode(DEVMODEA &mode)
{
    std::memset(&mode, 0, sizeof(mode));
    mode.dmSize = sizeof(DEVMODEA);
}

} // namespace

KGLDisplayMode::KGLDisplayMode()
    : m_bChanged(0), m_hUser32(nullptr), m_pfnEnumDisplayMonitors(nullptr), m_pfnMonitorFromRect(nullptr),
      m_pfnGetMonitorInfo(nullptr), m_pfnChangeDisplaySettingsEx(nullptr)
{
    // Zeroed so that the record is never read uninitialised.
    PrepareMode(*reinterpret_cast<DEVMODEA *>(m_Mode));
}

// Restoring comes first so that a changed mode does not stay on after its owner is gone. A refusal
// at this point goes unreported.
KGLDisplayMode::~KGLDisplayMode()
{
    RestoreDisplayMode();
    if (m_hUser32 != nullptr)
        ::FreeLibrary(m_hUser32);
}

const _devicemodeA *KGLDisplayMode::GetMode() const
{
    return reinterpret_cast<const DEVMODEA *>(m_Mode);
}

// The module handle doubles as the "already done" mark, so a failed load is tried again on the
// next call. An export that is not found leaves its pointer null, which is why callers test the
// pointer they need and not the module. The search flag limits the load to the system directory.
void KGLDisplayMode::LoadUser32Functions()
{
    if (m_hUser32 != nullptr)
        return;
    m_hUser32 = ::LoadLibraryExA("user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m_hUser32 == nullptr)
        return;
    auto lookUp = [this](const char *pszName) {
        return reinterpret_cast<void *>(::GetProcAddress(m_hUser32, pszName));
    };
    m_pfnEnumDisplayMonitors = lookUp("EnumDisplayMonitors");
    m_pfnMonitorFromRect = lookUp("MonitorFromRect");
    m_pfnGetMonitorInfo = lookUp("GetMonitorInfoA");
    m_pfnChangeDisplaySettingsEx = lookUp("ChangeDisplaySettingsExA");
}

// The array is appended to, not cleared, so pass an empty one for a clean list. The null device
// context and null clip rectangle ask for the monitors of the whole desktop.
int KGLDisplayMode::EnumMonitors(KSystem::KArray<HMONITOR__ *> &monitors)
{
    LoadUser32Functions();
    if (m_pfnEnumDisplayMonitors == nullptr)
        return 1;
    FunctionOf<EnumDisplayMonitorsFunction>(m_pfnEnumDisplayMonitors)(nullptr, nullptr, &CollectMonitor,
                                                                      reinterpret_cast<LPARAM>(&monitors));
    return 0;
}

// The returned text belongs to the name string, so it lasts only as long as the caller leaves that
// string alone. The monitor handle is written on success only.
const wchar_t *KGLDisplayMode::GetMonitorDeviceName(KSystem::KString &name, const KGLImageRect &rect,
                                                    HMONITOR__ **phMonitor)
{
    name.SetString(L"");
    LoadUser32Functions();
    if (m_pfnMonitorFromRect == nullptr || m_pfnGetMonitorInfo == nullptr)
        return nullptr;
    const RECT area = {rect.x, rect.y, rect.x + rect.w, rect.y + rect.h};
    // With the nearest-monitor flag a rectangle lying wholly off screen still yields a monitor.
    HMONITOR hMonitor = FunctionOf<MonitorFromRectFunction>(m_pfnMonitorFromRect)(&area, MONITOR_DEFAULTTONEAREST);
    if (hMonitor == nullptr)
        return nullptr;
    MONITORINFOEXA info = {};
    // The size tells GetMonitorInfoA that this is the extended record, so that it fills in
    // szDevice too.
    info.cbSize = sizeof(info);
    if (!FunctionOf<GetMonitorInfoFunction>(m_pfnGetMonitorInfo)(hMonitor, &info))
        return nullptr;
    info.szDevice[sizeof(info.szDevice) - 1] = 0;
    name.SetMultiByte(info.szDevice);
    if (phMonitor != nullptr)
        *phMonitor = hMonitor;
    return name.GetTerminatedText();
}

int KGLDisplayMode::GetMonitorRects(HMONITOR__ *hMonitor, KGLImageRect *pMonitor, KGLImageRect *pWorkArea)
{
    LoadUser32Functions();
    if (m_pfnGetMonitorInfo == nullptr)
        return 1;
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    if (!FunctionOf<GetMonitorInfoFunction>(m_pfnGetMonitorInfo)(hMonitor, &info))
        return 1;
    if (pMonitor != nullptr)
        *pMonitor = RectOf(info.rcMonitor);
    if (pWorkArea != nullptr)
        *pWorkArea = RectOf(info.rcWork);
    return 0;
}

// Asks each monitor for its name and stops at the first match. A monitor whose query fails is
// passed over, and the output arguments stay untouched when 1 is returned.
int KGLDisplayMode::GetMonitorRectsByName(const wchar_t *pwszDevice, KGLImageRect *pMonitor, KGLImageRect *pWorkArea,
                                          HMONITOR__ **phMonitor)
{
    LoadUser32Functions();
    if (m_pfnGetMonitorInfo == nullptr)
        return 1;
    KSystem::KArray<HMONITOR__ *> monitors;
    EnumMonitors(monitors);
    const wchar_t *pwszWanted = pwszDevice != nullptr ? pwszDevice : L"";
    for (uint32_t i = 0; i < monitors.GetLength(); ++i)
    {
        MONITORINFOEXA info = {};
        info.cbSize = sizeof(info);
        if (!FunctionOf<GetMonitorInfoFunction>(m_pfnGetMonitorInfo)(monitors[i], &info))
            continue;
        info.szDevice[sizeof(info.szDevice) - 1] = 0;
        KSystem::KString name;
        name.SetMultiByte(info.szDevice);
        const wchar_t *pwszName = name.GetTerminatedText();
        if (KSystem::KString::CompareText(pwszName != nullptr ? pwszName : L"", pwszWanted) != 0)
            continue;
        if (pMonitor != nullptr)
            *pMonitor = RectOf(info.rcMonitor);
        if (pWorkArea != nullptr)
            *pWorkArea = RectOf(info.rcWork);
        if (phMonitor != nullptr)
            *phMonitor = monitors[i];
        return 0;
    }
    return 1;
}

void KGLDisplayMode::FitToMonitor(KGLPoint &position, KGLSize &size, bool bKeepSize)
{
    // The primary screen is the fallback and is replaced only when both monitor calls succeed.
    KGLImageRect area(0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN));
    KSystem::KString name;
    HMONITOR hMonitor = nullptr;
    KGLImageRect monitor;
    if (GetMonitorDeviceName(name, KGLImageRect(position.x, position.y, size.w, size.h), &hMonitor) != nullptr &&
        GetMonitorRects(hMonitor, &monitor, nullptr) == 0)
        area = monitor;
    // The far edge is corrected before the near one, so a window too large for the monitor ends up
    // aligned to its left or top. On a range of 0 to 1920, position 1500 with size 800 moves to
    // 1120. Size 2500 moves to -580, then to 0, and is cut to 1920 unless the size must be kept.
    auto fit = [bKeepSize](int32_t &nPosition, int32_t &nSize, int32_t nNear, int32_t nFar) {
        if (nPosition + nSize > nFar)
            nPosition = nFar - nSize;
        if (nPosition < nNear)
            nPosition = nNear;
        if (!bKeepSize && nPosition + nSize > nFar)
            nSize = nFar - nPosition;
    };
    fit(position.x, size.w, area.x, area.x + area.w);
    fit(position.y, size.h, area.y, area.y + area.h);
}

int KGLDisplayMode::GetCurrentFrequency(const wchar_t *pwszDevice)
{
    return NDisplayMode::GetRefreshRate(AnsiName(pwszDevice).Get());
}

int KGLDisplayMode::GetDesktopBitsPerPixel()
{
    return NDisplayMode::GetDesktopBitsPerPixel();
}

// One pass over the device's modes, in which nLevel only rises and a better match overwrites the
// record. For 1280x720, 32 bits, 60 Hz: 1920x1080 gives level 1, 1280x720 at 16 bits level 2, the
// same at 32 bits and 75 Hz level 3, and at 60 Hz level 4, which ends the loop. At level 0 the
// record keeps its earlier mode, so check the result before calling ChangeDisplayMode.
int KGLDisplayMode::FindDisplayMode(int nWidth, int nHeight, int nBitsPerPixel, int nFrequency,
                                    const wchar_t *pwszDevice)
{
    if (nBitsPerPixel == 0)
        nBitsPerPixel = GetDesktopBitsPerPixel();
    if (nFrequency == 0)
        nFrequency = GetCurrentFrequency(pwszDevice);
    const AnsiName device(pwszDevice);
    DEVMODEA &chosen = *reinterpret_cast<DEVMODEA *>(m_Mode);
    NDisplayDevices *pDevices = NDisplayDevices::Current();
    const DWORD W = static_cast<DWORD>(nWidth), H = static_cast<DWORD>(nHeight);
    const DWORD B = static_cast<DWORD>(nBitsPerPixel), F = static_cast<DWORD>(nFrequency);
    int nLevel = 0;
    DEVMODEA mode;
    for (DWORD i = 0; i < kMaxModeNumber && nLevel < 4; ++i)
    {
        PrepareMode(mode);
        if (!pDevices->EnumSettings(device.Get(), i, &mode))
            break;
        const DWORD w = mode.dmPelsWidth, h = mode.dmPelsHeight, b = mode.dmBitsPerPel;
        if (w < W || h < H)
            continue;
        if (nLevel == 0)
        {
            chosen = mode;
            nLevel = 1;
        }
        // Among modes that are merely large enough, the smallest sum of width and height wins. For
        // an equal size, a mode of exactly the wanted depth replaces the one held.
        if (nLevel == 1 && (w + h < chosen.dmPelsWidth + chosen.dmPelsHeight ||
                            (w == chosen.dmPelsWidth && h == chosen.dmPelsHeight && b == B)))
            chosen = mode;
        if (w != W || h != H)
            continue;
        if (nLevel < 2)
        {
            chosen = mode;
            nLevel = 2;
        }
        // A greater depth than requested also counts, so levels 3 and 4 do not promise exactly B
        // bits. The first such mode is kept unless a later one has the wanted frequency.
        if (b >= B)
        {
            if (nLevel < 3)
            {
                chosen = mode;
                nLevel = 3;
            }
            if (mode.dmDisplayFrequency == F)
            {
                chosen = mode;
                nLevel = 4;
            }
        }
    }
    // The record holds no driver data behind it.
    chosen.dmDriverExtra = 0;
    chosen.dmFields = kChosenFields;
    chosen.dmSize = sizeof(DEVMODEA);
    return nLevel;
}

// Applies whatever m_Mode holds, so FindDisplayMode must have succeeded first. The named device is
// used only when both a name and the extended entry point are there; otherwise the call carries no
// device.
int KGLDisplayMode::ChangeDisplayMode(const wchar_t *pwszDevice)
{
    LoadUser32Functions();
    DEVMODEA *pMode = reinterpret_cast<DEVMODEA *>(m_Mode);
    NDisplayDevices *pDevices = NDisplayDevices::Current();
    LONG nResult;
    if (m_pfnChangeDisplaySettingsEx != nullptr && pwszDevice != nullptr)
        nResult = pDevices->ChangeSettingsEx(
            FunctionOf<NDisplayDevices::ChangeSettingsExFunction>(m_pfnChangeDisplaySettingsEx),
            AnsiName(pwszDevice).Get(), pMode, nullptr, CDS_FULLSCREEN, nullptr);
    else
        nResult = pDevices->ChangeSettings(pMode, CDS_FULLSCREEN);
    // Results other than plain success count as refusal, including the one asking for a restart.
    // The flag is then left alone, so an earlier change can still be undone.
    if (nResult != DISP_CHANGE_SUCCESSFUL)
        return 1;
    m_bChanged = 1;
    return 0;
}

int KGLDisplayMode::RestoreDisplayMode()
{
    if (!m_bChanged)
        return 0;
    // A null mode asks for the settings stored in the registry. The flag is cleared only after
    // success, so a refused restore can be tried again, at the latest by the destructor.
    if (NDisplayDevices::Current()->ChangeSettings(nullptr, CDS_FULLSCREEN) != DISP_CHANGE_SUCCESSFUL)
        return 1;
    m_bChanged = 0;
    return 0;
}

_GUID *KGLDisplayMode::FindDirectDrawDevice(_GUID *pGuid, HMONITOR__ *hMonitor, int *pnIndex)
{
    return NDisplayMode::FindDirectDrawDevice(pGuid, hMonitor, pnIndex);
}

} // namespace KovaraGL
