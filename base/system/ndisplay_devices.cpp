// The real display-setting and DirectDraw enumeration calls, and the
// process's choice of devices.
#include "base/system/ndisplay_devices.h"

#include "base/nsl_win32.h"

#include <ddraw.h>

// Each virtual method forwards to a display or DirectDraw call, and Current() decides which object
// callers reach: the replacement installed by SetCurrent(), or the built-in object at file scope.
// The replacement is one raw pointer shared by the whole process and is not owned here, so it must
// outlive its use by callers.
NSL_IMPLEMENT_INTERFACE_CLASS(NDisplayDevices)

static_assert(sizeof(DEVMODEA) == 156, "DEVMODEA as the display mode record holds it");

namespace {

NDisplayDevices g_SystemDevices;
NDisplayDevices *g_pReplacement = nullptr;

} // namespace

NDisplayDevices::~NDisplayDevices() {}

int NDisplayDevices::EnumSettings(const char *pszDevice, uint32_t nMode, _devicemodeA *pMode)
{
    return ::EnumDisplaySettingsA(pszDevice, nMode, pMode);
}

long NDisplayDevices::ChangeSettings(_devicemodeA *pMode, uint32_t nFlags)
{
    return ::ChangeDisplaySettingsA(pMode, nFlags);
}

long NDisplayDevices::ChangeSettingsEx(ChangeSettingsExFunction pfnChange, const char *pszDevice,
                                       _devicemodeA *pMode, HWND__ *hWnd, uint32_t nFlags, void *pParam)
{
    // An unresolved function becomes an ordinary refusal code, so a caller need only compare the
    // result with DISP_CHANGE_SUCCESSFUL.
    if (pfnChange == nullptr)
        return DISP_CHANGE_FAILED;
    return pfnChange(pszDevice, pMode, hWnd, nFlags, pParam);
}

int NDisplayDevices::EnumerateDirectDraw(DeviceCallback pfnCallback, void *pContext, uint32_t nFlags)
{
    // From the system folder only: a "ddraw.dll" beside the program (games
    // run from folders their users can write) is never loaded.
    HMODULE hDirectDraw = ::LoadLibraryExA("ddraw.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (hDirectDraw == nullptr)
        return 1;
    auto pfnEnumerate = reinterpret_cast<LPDIRECTDRAWENUMERATEEXA>(
        reinterpret_cast<void *>(::GetProcAddress(hDirectDraw, "DirectDrawEnumerateExA")));
    // Stays 1 when the export is missing. Both outcomes run on to FreeLibrary, which balances the
    // load above.
    int nResult = 1;
    if (pfnEnumerate != nullptr) {
        pfnEnumerate(reinterpret_cast<LPDDENUMCALLBACKEXA>(pfnCallback), pContext, nFlags);
        nResult = 0;
    }
    ::FreeLibrary(hDirectDraw);
    return nResult;
}

NDisplayDevices *NDisplayDevices::Current()
{
    NDisplayDevices *pDevices = __atomic_load_n(&g_pReplacement, __ATOMIC_ACQUIRE);
    return pDevices != nullptr ? pDevices : &g_SystemDevices;
}

NDisplayDevices *NDisplayDevices::SetCurrent(NDisplayDevices *pDevices)
{
    // The release half publishes the replacement's finished construction to the acquire load in
    // Current().
    return __atomic_exchange_n(&g_pReplacement, pDevices, __ATOMIC_ACQ_REL);
}
