// Screen modes, monitors and DirectDraw devices of the previous generation.
#include "base/system/ndisplay_mode.h"

#include "base/nsl_win32.h"
#include "base/system/ndisplay_devices.h"

#include <cstring>
#include <new>

// Finds a display mode that fits a request, keeps a copy in m_Mode, and switches the screen to it
// and back. SelectMode() has to succeed before ChangeMode() will act; a successful change sets
// m_bChanged, which RestoreMode() and the destructor test before undoing it. Mode searches share
// ForEachMode() and ModeMatches(), and mode queries and changes go to whatever object
// NDisplayDevices::Current() returns at that moment. The monitor functions are resolved from
// user32 on first need, and the methods relying on them fall back or fail when a lookup gave null.
NSL_IMPLEMENT_RUNTIME_CLASS(NDisplayMode, NSLObject)

static_assert(sizeof(DEVMODEA) == 156, "the opaque mode matches DEVMODEA");
// The 40 bytes of MONITORINFO plus a 32-byte device name. GetMonitorInfoA tells the two records
// apart by the size placed in cbSize.
static_assert(sizeof(MONITORINFOEXA) == 72, "MONITORINFOEXA as the monitor lookup asks for it");
static_assert(sizeof(MONITORINFO) == 40, "MONITORINFO as the fitting asks for it");

namespace {

typedef HMONITOR(WINAPI *MonitorFromRectFunction)(LPCRECT, DWORD);
typedef BOOL(WINAPI *GetMonitorInfoFunction)(HMONITOR, LPMONITORINFO);

// The field mask of a selected mode: DM_BITSPERPEL, DM_PELSWIDTH,
// DM_PELSHEIGHT, DM_DISPLAYFLAGS and DM_DISPLAYFREQUENCY.
constexpr DWORD kSelectedFields = 0x7C0000;

// Enumeration stops here even if a device answered every mode number.
constexpr DWORD kMaxModeNumber = 0x10000;

// DirectDraw's DDENUM_ATTACHEDSECONDARYDEVICES: secondary devices attached
// to the desktop are enumerated too.
constexpr uint32_t kAttachedSecondaryDevices = 0x00000001;

// EnumDisplaySettingsA needs dmSize set before the call. ForEachMode() prepares the record again
// for each mode number, so no field carries over from the mode before.
void PrepareMode(DEVMODEA &mode)
{
    std::memset(&mode, 0, sizeof(mode));
    mode.dmSize = sizeof(DEVMODEA);
    mode.dmDriverExtra = 0;
}

// Hands the device's modes, mode number 0 upward, to the visitor until it
// answers true (the result is then true) or the modes end.
template <class F> bool ForEachMode(const char *pszDevice, F visit)
{
    // Fetched once, so a whole enumeration stays with one object even if SetCurrent() runs
    // meanwhile.
    NDisplayDevices *pDevices = NDisplayDevices::Current();
    DEVMODEA mode;
    for (DWORD nMode = 0; nMode < kMaxModeNumber; ++nMode) {
        PrepareMode(mode);
        if (!pDevices->EnumSettings(pszDevice, nMode, &mode))
            return false;
        if (visit(static_cast<const DEVMODEA &>(mode)))
            return true;
    }
    return false;
}

// The size must match; depth and rate must where they are not 0.
bool ModeMatches(const DEVMODEA &mode, int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate)
{
    // The casts make a negative request a large unsigned number: -1 is compared as 4294967295 and
    // is no wildcard. Only 0 is, and only for depth and rate.
    return mode.dmPelsWidth == static_cast<DWORD>(nWidth) && mode.dmPelsHeight == static_cast<DWORD>(nHeight) &&
           (nBitsPerPixel == 0 || mode.dmBitsPerPel == static_cast<DWORD>(nBitsPerPixel)) &&
           (nRefreshRate == 0 || mode.dmDisplayFrequency == static_cast<DWORD>(nRefreshRate));
}

template <class F> F FunctionOf(void *pFunction)
{
    return reinterpret_cast<F>(pFunction);
}

// What the DirectDraw callback looks for and finds.
struct DeviceSearch
{
    HMONITOR hMonitor;
    GUID guid;
    // Devices turned down before the match, including entries without a GUID.
    int nPassed;
    bool bFound;
};

BOOL WINAPI SearchDevice(GUID *pGuid, LPSTR, LPSTR, LPVOID pContext, HMONITOR hMonitor)
{
    // An exception must not unwind through DirectDraw's frames, which call this function.
    try {
        DeviceSearch &search = *static_cast<DeviceSearch *>(pContext);
        // An entry without a GUID is counted and passed over even if its monitor compares equal,
        // since there would be nothing to copy out.
        if (hMonitor == search.hMonitor && pGuid != nullptr) {
            search.guid = *pGuid;
            search.bFound = true;
            return FALSE;
        }
        ++search.nPassed;
        return TRUE;
    } catch (...) {
        // Nothing here throws; the enumeration stops if anything did.
        return FALSE;
    }
}

} // namespace

NDisplayMode::NDisplayMode()
    : m_bChanged(0), m_hUser32(nullptr), m_pfnMonitorFromRect(nullptr), m_pfnGetMonitorInfo(nullptr),
      m_pfnChangeDisplaySettingsEx(nullptr), m_bFunctionsLoaded(false), m_bSelected(false)
{
    // Until SelectMode() succeeds, GetSelectedMode() returns this blank record; m_bSelected tells
    // it from a real choice.
    PrepareMode(*reinterpret_cast<DEVMODEA *>(m_Mode));
}

NDisplayMode::~NDisplayMode()
{
    if (m_bChanged && NDisplayDevices::Current()->ChangeSettings(nullptr, CDS_FULLSCREEN) == DISP_CHANGE_SUCCESSFUL)
        m_bChanged = 0;
    if (m_hUser32 != nullptr)
        ::FreeLibrary(m_hUser32);
}

const _devicemodeA *NDisplayMode::GetSelectedMode() const
{
    return reinterpret_cast<const DEVMODEA *>(m_Mode);
}

void NDisplayMode::LoadMonitorFunctions()
{
    if (m_bFunctionsLoaded)
        return;
    // Set before the load is tried, so a failure is final: later calls return at once and the
    // pointers stay null.
    m_bFunctionsLoaded = true;
    // This reference is held until the destructor, which keeps the looked-up addresses valid for
    // the object's life.
    m_hUser32 = ::LoadLibraryA("user32.dll");
    if (m_hUser32 == nullptr)
        return;
    m_pfnMonitorFromRect = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "MonitorFromRect"));
    m_pfnGetMonitorInfo = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "GetMonitorInfoA"));
    m_pfnChangeDisplaySettingsEx = reinterpret_cast<void *>(::GetProcAddress(m_hUser32, "ChangeDisplaySettingsExA"));
}

const char *NDisplayMode::GetMonitorDevice(NString &device, const tagRECT *pRect, HMONITOR__ **phMonitor)
{
    // Clearing comes first so that each failing return leaves the string empty. The monitor
    // handle, in contrast, is written only on success.
    device = "";
    LoadMonitorFunctions();
    if (m_pfnMonitorFromRect == nullptr || m_pfnGetMonitorInfo == nullptr || pRect == nullptr)
        return nullptr;
    HMONITOR hMonitor = FunctionOf<MonitorFromRectFunction>(m_pfnMonitorFromRect)(pRect, MONITOR_DEFAULTTONEAREST);
    if (hMonitor == nullptr)
        return nullptr;
    MONITORINFOEXA info = {};
    info.cbSize = sizeof(info);
    if (!FunctionOf<GetMonitorInfoFunction>(m_pfnGetMonitorInfo)(hMonitor, &info))
        return nullptr;
    // Guarantees a terminator within the field, so the assignment below cannot read past it.
    info.szDevice[sizeof(info.szDevice) - 1] = 0;
    device = info.szDevice;
    if (phMonitor != nullptr)
        *phMonitor = hMonitor;
    return device;
}

NSLResult NDisplayMode::GetMonitorInfo(HMONITOR__ *hMonitor, tagMONITORINFO *pInfo)
{
    LoadMonitorFunctions();
    if (m_pfnGetMonitorInfo == nullptr || pInfo == nullptr)
        return NSL_RESULT_FAILED;
    // The caller must have set pInfo->cbSize, as FitToMonitor() does.
    return FunctionOf<GetMonitorInfoFunction>(m_pfnGetMonitorInfo)(hMonitor, pInfo) ? NSL_RESULT_SUCCESS
                                                                                     : NSL_RESULT_FAILED;
}

void NDisplayMode::FitToMonitor(int *px, int *py, int *pnWidth, int *pnHeight, bool bClamp)
{
    if (px == nullptr || py == nullptr || pnWidth == nullptr || pnHeight == nullptr)
        return;
    // The primary screen serves as the bounds unless both monitor calls below succeed.
    RECT bounds = {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    const RECT window = {*px, *py, *px + *pnWidth, *py + *pnHeight};
    NString device;
    HMONITOR hMonitor = nullptr;
    if (GetMonitorDevice(device, &window, &hMonitor) != nullptr) {
        MONITORINFO info = {};
        info.cbSize = sizeof(info);
        if (GetMonitorInfo(hMonitor, &info) == NSL_RESULT_SUCCESS)
            bounds = info.rcMonitor;
    }

    // The high edge is handled first, so the low edge wins when the window is too large. With
    // bounds 0 to 1920, position 1800 and size 400 give position 1520. Size 2500 gives -580, then
    // 0; bClamp then cuts the size to 1920, and without it the window overhangs the high edge.
    auto fit = [bClamp](int &position, int &size, LONG nLow, LONG nHigh) {
        if (position + size > nHigh)
            position = nHigh - size;
        if (position < nLow)
            position = nLow;
        if (bClamp && position + size > nHigh)
            size = nHigh - position;
    };
    fit(*px, *pnWidth, bounds.left, bounds.right);
    fit(*py, *pnHeight, bounds.top, bounds.bottom);
}

_GUID *NDisplayMode::FindDirectDrawDevice(_GUID *pGuid, HMONITOR__ *hMonitor, int *pnIndex)
{
    if (pnIndex != nullptr)
        *pnIndex = 0;
    DeviceSearch search = {hMonitor, {}, 0, false};
    if (NDisplayDevices::Current()->EnumerateDirectDraw(&SearchDevice, &search, kAttachedSecondaryDevices) != 0)
        return nullptr;
    if (!search.bFound || pGuid == nullptr)
        return nullptr;
    *pGuid = search.guid;
    // A match after two passed devices gives index 1; after one or none it gives 0. Since 0 is
    // also left when nothing matches, only the return value shows whether a device was found.
    if (pnIndex != nullptr && search.nPassed > 0)
        *pnIndex = search.nPassed - 1;
    return pGuid;
}

int NDisplayMode::GetDesktopBitsPerPixel()
{
    HDC hDC = ::CreateCompatibleDC(nullptr);
    if (hDC == nullptr)
        return 0;
    const int nBits = ::GetDeviceCaps(hDC, BITSPIXEL);
    ::DeleteDC(hDC);
    return nBits;
}

int NDisplayMode::GetRefreshRate(const char *pszDevice)
{
    DEVMODEA mode;
    PrepareMode(mode);
    if (!NDisplayDevices::Current()->EnumSettings(pszDevice, ENUM_CURRENT_SETTINGS, &mode))
        return 0;
    return static_cast<int>(mode.dmDisplayFrequency);
}

NSLResult NDisplayMode::EnumModes(NObjArray<_devicemodeA> &modes, int nWidth, int nHeight, int nBitsPerPixel,
                                  int nRefreshRate, const char *pszDevice)
{
    // Matches are gathered here first, so running out of memory while copying leaves the caller's
    // list untouched.
    NObjArray<_devicemodeA> found;
    bool bFailed = false;
    ForEachMode(pszDevice, [&](const DEVMODEA &mode) {
        if (!ModeMatches(mode, nWidth, nHeight, nBitsPerPixel, nRefreshRate))
            return false;
        DEVMODEA *pCopy = new (std::nothrow) DEVMODEA(mode);
        // Until Add() accepts the copy it still belongs to this function, which must delete it.
        // Deleting null is harmless when the allocation itself failed.
        if (pCopy == nullptr || found.Add(pCopy) < 0) {
            delete pCopy;
            bFailed = true;
        }
        // False continues the enumeration so that further matches are collected; true stops it
        // after a failure.
        return bFailed;
    });
    if (bFailed)
        return NSL_RESULT_FAILED;
    // Finding no matching mode is not an error: the list simply ends up empty.
    modes.RemoveAll();
    if (!modes.MoveArray(0, found))
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

NSLResult NDisplayMode::SelectMode(int nWidth, int nHeight, int nBitsPerPixel, int nRefreshRate,
                                   const char *pszDevice)
{
    // Zeros are resolved before the search. On a 32-bit desktop running at 60 Hz, a request for
    // 640 by 480 with depth 0 and rate 0 looks for exactly 640 by 480, 32 bits, 60 Hz.
    if (nBitsPerPixel == 0)
        nBitsPerPixel = GetDesktopBitsPerPixel();
    if (nRefreshRate == 0)
        nRefreshRate = GetRefreshRate(nullptr);
    // No mode has the depth 0 of a desktop whose depth is unknown.
    if (nBitsPerPixel == 0)
        return NSL_RESULT_FAILED;

    // The modes are read into a scratch record, so a search that finds
    // nothing leaves the selected mode as it was.
    bool bFound = ForEachMode(pszDevice, [&](const DEVMODEA &mode) {
        if (!ModeMatches(mode, nWidth, nHeight, nBitsPerPixel, nRefreshRate))
            return false;
        DEVMODEA selected = mode;
        selected.dmSize = sizeof(DEVMODEA);
        // The record holds no driver data behind it.
        selected.dmDriverExtra = 0;
        // The system applies only the fields named in this mask, so other values the enumeration
        // filled in, such as a position, play no part in the change.
        selected.dmFields = kSelectedFields;
        std::memcpy(m_Mode, &selected, sizeof(selected));
        return true;
    });
    if (!bFound)
        return NSL_RESULT_FAILED;
    // Nothing clears this flag again, so after a later failed search ChangeMode() still works with
    // the earlier selection.
    m_bSelected = true;
    return NSL_RESULT_SUCCESS;
}

NSLResult NDisplayMode::ChangeMode(const char *pszDevice)
{
    // Before any selection there is no mode anybody chose.
    if (!m_bSelected)
        return NSL_RESULT_FAILED;
    // Must come before the test below, because on a fresh object the function pointer is still
    // null.
    LoadMonitorFunctions();
    DEVMODEA *pMode = reinterpret_cast<DEVMODEA *>(m_Mode);
    NDisplayDevices *pDevices = NDisplayDevices::Current();
    LONG nResult;
    if (m_pfnChangeDisplaySettingsEx != nullptr && pszDevice != nullptr)
        nResult = pDevices->ChangeSettingsEx(
            FunctionOf<NDisplayDevices::ChangeSettingsExFunction>(m_pfnChangeDisplaySettingsEx), pszDevice, pMode,
            nullptr, CDS_FULLSCREEN, nullptr);
    else
        nResult = pDevices->ChangeSettings(pMode, CDS_FULLSCREEN);
    if (nResult != DISP_CHANGE_SUCCESSFUL)
        return NSL_RESULT_FAILED;
    // Set only on success, so a refused change does not by itself cause a restore later.
    m_bChanged = 1;
    return NSL_RESULT_SUCCESS;
}

NSLResult NDisplayMode::RestoreMode()
{
    if (!m_bChanged)
        return NSL_RESULT_SUCCESS;
    if (NDisplayDevices::Current()->ChangeSettings(nullptr, CDS_FULLSCREEN) != DISP_CHANGE_SUCCESSFUL)
        return NSL_RESULT_FAILED;
    // Cleared only once the system has agreed, so after a refusal another call, or the destructor,
    // tries again.
    m_bChanged = 0;
    return NSL_RESULT_SUCCESS;
}
