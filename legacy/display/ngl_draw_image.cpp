/*
 * Puts pictures on the screen through DirectDraw surfaces, or through Direct3D 9 once a device
 * exists. DirectDraw use starts with CreateDirectDraw, followed by either CreatePrimarySurface for
 * a window or SetFullScreenMode for a flip chain; CreateDirect3DDevice first gives up whatever was
 * there. DrawImage then chooses its route from the members that are set, and its DirectDraw routes
 * end in plain GDI drawing when a surface is missing or a step fails. Registered listeners hear
 * when surfaces go and when new ones are ready. The hooks at file scope are shared by all objects
 * and let tests replace call results, the clock and the scan line.
 */
#include "legacy/display/ngl_draw_image.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/display/ngl_draw_image_seams.h"

#include <d3d9.h>
#include <ddraw.h>
#include <dxerr9.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NGLDrawImage, NSLObject)

namespace {

// Null means that the real source is used. The hooks are read and written without a lock, so set
// them while no drawing is under way.
NGLDrawImageSeams::ScanLineSource g_pfnScanLine = nullptr;
void *g_pScanLineContext = nullptr;
NGLDrawImageSeams::ResultFilter g_pfnFilter = nullptr;
void *g_pFilterContext = nullptr;
NGLDrawImageSeams::Clock g_pfnClock = nullptr;
void *g_pClockContext = nullptr;

// The process-wide module of "d3d9.dll", loaded once.
HMODULE LoadD3D9()
{
    // A failed load is remembered as well: later calls get the same null without another try.
    static const HMODULE s_hD3D9 = LoadLibraryW(L"d3d9.dll");
    return s_hD3D9;
}

// The real call has already run when the filter sees its result. A failure made up by the filter
// can therefore leave a live object behind, which is why several failure paths below release
// pointers that a truly failed call would have left null.
HRESULT Checked(const char *pszCall, HRESULT hr)
{
    return g_pfnFilter != nullptr ? static_cast<HRESULT>(g_pfnFilter(g_pFilterContext, pszCall, hr)) : hr;
}

uint32_t Now()
{
    return g_pfnClock != nullptr ? g_pfnClock(g_pClockContext) : timeGetTime();
}

template <class T> void ReleaseInterface(T *&p)
{
    if (p != nullptr)
    {
        p->Release();
        p = nullptr;
    }
}

// Errors of the Direct3D path go to the debugger output with the error's
// name.
void TraceError(HRESULT hr)
{
    char text[160];
    // A lost device gives "(88760868:D3DERR_DEVICELOST)". A longer text is cut to the buffer and
    // still ends with a zero.
    std::snprintf(text, sizeof(text), "(%08X:%s)\n", static_cast<unsigned>(hr), DXGetErrorString9A(hr));
    nslWriteDebugOutput(text);
}

// Draws a picture unscaled into a surface's DC; a bottom-up picture is
// drawn from its last line with the negative height so that it lands
// upright.
template <class Surface> bool DrawIntoSurface(Surface *pSurface, const NGL_IMAGE_INFO *pImage, bool flagBottomUp)
{
    HDC dc = nullptr;
    if (FAILED(pSurface->GetDC(&dc)))
        return false;
    // For a 640 x 480 picture drawn bottom-up the size is {640, -480} and the start line is 479,
    // so the lines run from 479 up to 0. The result fills the same area of the surface as the
    // upright case.
    int32_t size[2] = {pImage->width, -pImage->height};
    int32_t result = flagBottomUp ? nglDrawImageToDevice(dc, pImage, 0, pImage->height - 1, size, nullptr)
                                  : nglDrawImageToDevice(dc, pImage, 0, 0, nullptr, nullptr);
    // The DC is given back whether or not the drawing worked: DirectDraw refuses blits on a
    // surface while its DC is out, and the callers blit from this surface next.
    pSurface->ReleaseDC(dc);
    return result == 0;
}

// The source and destination rectangles of a blit; false when neither a
// size nor a source rectangle was given.
bool BltRects(int32_t x, int32_t y, const int32_t *pSize, const NGL_RECT *pSourceRect, RECT &source, RECT &dest)
{
    // NGL_RECT includes its right and bottom edge while RECT excludes them, hence the + 1: {0, 0,
    // 639, 479} becomes {0, 0, 640, 480}. A source rectangle wins over the size for the source;
    // without one the source is as large as the destination and nothing is scaled.
    if (pSourceRect != nullptr)
        source = {pSourceRect->left, pSourceRect->top, pSourceRect->right + 1, pSourceRect->bottom + 1};
    else if (pSize != nullptr)
        source = {0, 0, pSize[0], pSize[1]};
    else
        return false;
    int32_t width = pSize != nullptr ? pSize[0] : source.right - source.left;
    int32_t height = pSize != nullptr ? pSize[1] : source.bottom - source.top;
    dest = {x, y, x + width, y + height};
    return true;
}

// Shared body of BltSurface and BltSurface7, which differ only in the interface type. Answers 0
// for success and 1 for a missing surface, missing rectangles or a failed blit. A null surface is
// accepted here, so callers may pass one on and just check the result.
template <class Surface>
int32_t BltSurfaceOf(Surface *pDest, Surface *pSource, int32_t x, int32_t y, const int32_t *pSize,
                     const NGL_RECT *pSourceRect, bool flagAsync)
{
    RECT source;
    RECT dest;
    if (pDest == nullptr || pSource == nullptr || !BltRects(x, y, pSize, pSourceRect, source, dest))
        return 1;
    // A lost surface has no memory until it is restored, and restoring does not bring its picture
    // back. Callers that need the picture must restore before they draw into the surface, as
    // DrawImage does.
    if (pDest->IsLost() == DDERR_SURFACELOST)
        pDest->Restore();
    if (pSource->IsLost() == DDERR_SURFACELOST)
        pSource->Restore();
    DDBLTFX fx;
    std::memset(&fx, 0, sizeof(fx));
    fx.dwSize = sizeof(fx);
    fx.dwROP = SRCCOPY;
    // The asynchronous blit fails at once when the hardware cannot queue it. That is no final
    // failure: the same blit is then repeated with DDBLT_WAIT, which holds on until the blitter is
    // free.
    if (flagAsync && SUCCEEDED(Checked("BltAsync", pDest->Blt(&dest, pSource, &source, DDBLT_ROP | DDBLT_ASYNC, &fx))))
        return 0;
    return SUCCEEDED(Checked("Blt", pDest->Blt(&dest, pSource, &source, DDBLT_ROP | DDBLT_WAIT, &fx))) ? 0 : 1;
}

// What FindStereoMode hands to the enumeration callback. A zero in any of the four numbers matches
// every mode, and pOut is written only when fFound becomes true.
struct StereoSearch
{
    DDSURFACEDESC2 *pOut;
    int32_t nWidth;
    int32_t nHeight;
    uint32_t nBits;
    uint32_t nFrequency;
    bool fFound;
};

// Takes the first stereo mode that fits and stops the enumeration there, so the driver's order
// decides between several fitting modes.
HRESULT WINAPI StereoModeCallback(LPDDSURFACEDESC2 pDesc, LPVOID pContext)
{
    auto *search = static_cast<StereoSearch *>(pContext);
    if ((pDesc->ddsCaps.dwCaps2 & DDSCAPS2_STEREOSURFACELEFT) == 0 ||
        (search->nWidth != 0 && pDesc->dwWidth != static_cast<DWORD>(search->nWidth)) ||
        (search->nHeight != 0 && pDesc->dwHeight != static_cast<DWORD>(search->nHeight)) ||
        (search->nBits != 0 && pDesc->ddpfPixelFormat.dwRGBBitCount != search->nBits) ||
        (search->nFrequency != 0 && pDesc->dwRefreshRate != search->nFrequency))
        return DDENUMRET_OK;
    std::memcpy(search->pOut, pDesc, sizeof(DDSURFACEDESC2));
    search->fFound = true;
    return DDENUMRET_CANCEL;
}

} // namespace

namespace NGLDrawImageSeams {

void SetScanLineSource(ScanLineSource pfnSource, void *pContext)
{
    g_pfnScanLine = pfnSource;
    g_pScanLineContext = pContext;
}

void SetResultFilter(ResultFilter pfnFilter, void *pContext)
{
    g_pfnFilter = pfnFilter;
    g_pFilterContext = pContext;
}

// Gives code outside this unit the same filter that Checked applies here, so one scripted filter
// can cover both.
long CheckedResult(const char *pszCall, long hrReal)
{
    return Checked(pszCall, static_cast<HRESULT>(hrReal));
}

void SetClock(Clock pfnClock, void *pContext)
{
    g_pfnClock = pfnClock;
    g_pClockContext = pContext;
}

} // namespace NGLDrawImageSeams

// A new object owns nothing and touches no display. The scan minimum starts at the highest value
// so that every line counts as below it, which makes WaitForVerticalBlank sleep between its polls
// until it has learned better.
NGLDrawImage::NGLDrawImage()
    : m_pDeviceGuid(nullptr), m_guidStorage{}, m_pDD7(nullptr), m_pDD(nullptr), m_pClipper(nullptr),
      m_pPrimary(nullptr), m_pPrimary7(nullptr), m_pBack(nullptr), m_pBack7(nullptr), m_pLeft7(nullptr),
      m_pD3D(nullptr), m_pDevice(nullptr), m_pPresentParams(nullptr), m_pOffscreen(nullptr), m_nOffscreenWidth(0),
      m_nOffscreenHeight(0), m_hWnd(nullptr), m_pDrawContext(nullptr), m_nScanMin(0xFFFFFFFFu), m_nScanMax(0),
      m_fCoInitialized(0), m_fFullScreen(0), m_fStereo(0)
{}

// Listeners that are still registered get OnReleaseSurface from here, through Release, so they
// must still be alive at this point or have been removed before.
NGLDrawImage::~NGLDrawImage()
{
    Release();
    // COM stays initialised on its thread: other objects of that thread may
    // still use it.
    m_fCoInitialized = 0;
}

void NGLDrawImage::Lock()
{
    m_lock.Lock();
}

void NGLDrawImage::Unlock()
{
    m_lock.Unlock();
}

// Adding a listener twice has no effect, so one RemoveNotify is enough to take it out. Nothing
// here deletes a listener; it has to remove itself before it dies.
void NGLDrawImage::AddNotify(INotify *pNotify)
{
    Lock();
    if (m_notifications.Find(pNotify) < 0)
        m_notifications.Add(pNotify);
    Unlock();
}

void NGLDrawImage::RemoveNotify(INotify *pNotify)
{
    Lock();
    int32_t index = m_notifications.Find(pNotify);
    if (index >= 0)
        m_notifications.RemoveAt(static_cast<uint32_t>(index), 1);
    Unlock();
}

// Listeners may remove themselves while being told: the walk follows the
// count taken at its start and skips indices that no longer exist, and a
// removal before the current index steps the walk back so that nobody is
// skipped or told twice.
void NGLDrawImage::NotifyRelease()
{
    // The lock stays held during the callbacks. A listener that removes itself comes back through
    // RemoveNotify on the same thread, so the lock must let its owner enter again.
    Lock();
    uint32_t count = m_notifications.GetSize();
    for (uint32_t i = 0; i < count && i < m_notifications.GetSize(); ++i)
    {
        auto *pNotify = static_cast<INotify *>(m_notifications.GetAt(i));
        uint32_t before = m_notifications.GetSize();
        pNotify->OnReleaseSurface(this);
        // True when the listener just told has taken itself out. With A, B, C and A leaving at
        // index 0, B moves to 0: i wraps to the highest value, the loop's ++i brings it back to 0,
        // and count falls from 3 to 2, so B and C are each told once.
        if (m_notifications.GetSize() < before && m_notifications.Find(pNotify) < 0)
        {
            --i;
            --count;
        }
    }
    Unlock();
}

// Same walk as NotifyRelease, with the same care for listeners that leave during the call. It is
// called once the new surfaces are stored in the members, so a listener can use them right away.
void NGLDrawImage::NotifyCreate()
{
    Lock();
    uint32_t count = m_notifications.GetSize();
    for (uint32_t i = 0; i < count && i < m_notifications.GetSize(); ++i)
    {
        auto *pNotify = static_cast<INotify *>(m_notifications.GetAt(i));
        uint32_t before = m_notifications.GetSize();
        pNotify->OnCreateSurface(this);
        if (m_notifications.GetSize() < before && m_notifications.Find(pNotify) < 0)
        {
            --i;
            --count;
        }
    }
    Unlock();
}

// Sets up windowed drawing on the default display device. If the second step fails the DirectDraw
// object stays, and a later call goes straight on to the surface.
int32_t NGLDrawImage::Initialize()
{
    if (CreateDirectDraw(nullptr) != 0)
        return 1;
    return CreatePrimarySurface();
}

// Prefers the DirectDraw 7 object and falls back to the first version when that cannot be made.
// m_pDD is set in both cases, while m_pDD7 stays null after the fallback; the other methods test
// m_pDD7 to learn which features they have.
int32_t NGLDrawImage::CreateDirectDraw(const _GUID *pGuid)
{
    if (m_fCoInitialized == 0)
    {
        // CoCreateInstance below needs COM on the calling thread. The flag outlives Release, so
        // setting up the same object again does not raise COM's count a second time.
        CoInitialize(nullptr);
        m_fCoInitialized = 1;
    }
    if (m_pDD != nullptr)
    {
        // Two nulls both mean the default device and count as the same; otherwise the 16 bytes of
        // the GUIDs are compared. The same device keeps its object and surfaces, a different one
        // first gives up everything through Release.
        bool same = (pGuid == nullptr && m_pDeviceGuid == nullptr) ||
                    (pGuid != nullptr && m_pDeviceGuid != nullptr && std::memcmp(pGuid, m_pDeviceGuid, 16) == 0);
        if (same)
            return 0;
        Release();
        if (m_pDD != nullptr)
            return 0;
    }
    GUID *guid = const_cast<GUID *>(pGuid);
    void *pObject = nullptr;
    if (SUCCEEDED(Checked("CreateDirectDraw7",
                          CoCreateInstance(CLSID_DirectDraw7, nullptr, CLSCTX_ALL, IID_IDirectDraw7, &pObject))))
    {
        m_pDD7 = static_cast<IDirectDraw7 *>(pObject);
        // m_pDD is a second interface to the same object and carries its own reference, so both
        // pointers have to be released.
        if (FAILED(m_pDD7->QueryInterface(IID_IDirectDraw, reinterpret_cast<void **>(&m_pDD))))
        {
            ReleaseInterface(m_pDD7);
            m_pDD = nullptr;
            return 1;
        }
        // An object made by CoCreateInstance is not yet tied to a display device; Initialize does
        // that, with null for the default one.
        m_pDD7->Initialize(guid);
    }
    else
    {
        if (FAILED(CoCreateInstance(CLSID_DirectDraw, nullptr, CLSCTX_ALL, IID_IDirectDraw, &pObject)))
            return 1;
        m_pDD = static_cast<IDirectDraw *>(pObject);
        m_pDD->Initialize(guid);
    }
    if (pGuid != nullptr)
    {
        // The GUID is copied, so the caller's may go away after the call. m_pDeviceGuid points
        // into this object's own storage, or is null for the default device.
        std::memcpy(m_guidStorage, pGuid, 16);
        m_pDeviceGuid = reinterpret_cast<_GUID *>(m_guidStorage);
    }
    else
    {
        m_pDeviceGuid = nullptr;
    }
    return 0;
}

// Builds the windowed set-up: a clipper and the primary surface, which here is the whole desktop.
// Earlier surfaces go first, and with them a full-screen mode. Listeners are told only after both
// objects exist.
int32_t NGLDrawImage::CreatePrimarySurface()
{
    if (m_pDD == nullptr)
        return 1;
    ReleaseSurfaces();
    // DirectDraw wants a cooperative level before it makes any surface. The normal level needs no
    // window and also ends an exclusive level left by SetFullScreenMode.
    if (m_pDD7 != nullptr)
        m_pDD7->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
    else
        m_pDD->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
    void *pObject = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DirectDrawClipper, nullptr, CLSCTX_ALL, IID_IDirectDrawClipper, &pObject)))
    {
        m_pClipper = nullptr;
        return 1;
    }
    m_pClipper = static_cast<IDirectDrawClipper *>(pObject);
    if (FAILED(m_pClipper->Initialize(m_pDD, 0)))
    {
        ReleaseInterface(m_pClipper);
        return 1;
    }
    DDSURFACEDESC desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (FAILED(Checked("CreatePrimary", m_pDD->CreateSurface(&desc, &m_pPrimary, nullptr))))
    {
        // After a real failure the pointer is null and this does nothing; it matters when the
        // result filter turned a success into a failure.
        ReleaseInterface(m_pPrimary);
        return 1;
    }
    NotifyCreate();
    return 0;
}

// Zero for a size, depth or frequency means that any value will do. Answers false and leaves pOut
// untouched when nothing fits or when there is no DirectDraw 7 object.
bool NGLDrawImage::FindStereoMode(_DDSURFACEDESC2 *pOut, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                  uint32_t nFrequency)
{
    if (m_pDD7 == nullptr || pOut == nullptr)
        return false;
    StereoSearch search{pOut, nWidth, nHeight, nBitsPerPixel, nFrequency, false};
    m_pDD7->EnumDisplayModes(0, nullptr, &search, &StereoModeCallback);
    // The first pass does not tell modes apart by refresh rate, so a wanted frequency may find no
    // match in it. The second pass lists each rate as a mode of its own.
    if (!search.fFound)
        m_pDD7->EnumDisplayModes(DDEDM_REFRESHRATES, nullptr, &search, &StereoModeCallback);
    return search.fFound;
}

bool NGLDrawImage::IsStereoAvailable()
{
    DDSURFACEDESC2 desc;
    return m_pDD7 != nullptr && FindStereoMode(&desc, 0, 0, 0, 0);
}

bool NGLDrawImage::IsDirect3D9Available()
{
    return LoadD3D9() != nullptr;
}

// Switches the display and builds a flip chain, trying three kinds in turn: a stereo chain, a
// DirectDraw 7 chain with one back buffer, and a chain of the first DirectDraw version. The first
// that works sets m_fFullScreen and m_fStereo and tells the listeners. CreateDirectDraw must have
// succeeded before.
int32_t NGLDrawImage::SetFullScreenMode(HWND__ *hWnd, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                        uint32_t nFrequency, bool flagStereo)
{
    if (m_pDD == nullptr)
        return 1;
    // The old surfaces belong to the old mode. If that was full screen, its display mode is
    // restored here before the new one is set.
    ReleaseSurfaces();
    const DWORD level = DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN | DDSCL_ALLOWREBOOT;
    HRESULT hr = m_pDD7 != nullptr ? m_pDD7->SetCooperativeLevel(hWnd, level) : m_pDD->SetCooperativeLevel(hWnd, level);
    if (FAILED(hr))
        return 1;
    uint32_t bits = nBitsPerPixel == 0 ? 32 : nBitsPerPixel;
    uint32_t frequency = nFrequency;
    // The stereo chain is tried only where a stereo mode exists: platforms
    // that accept the chain on mono hardware would otherwise report stereo
    // where there is none.
    bool stereoMode = false;
    if (m_pDD7 != nullptr && flagStereo)
    {
        DDSURFACEDESC2 mode;
        // The wishes are relaxed step by step: first everything as asked, then any frequency, then
        // any depth as well. Asking for 1024 x 768 at 32 bits and 120 Hz where stereo exists only
        // at 100 Hz fails the first search, and the second sets frequency to 100. The size is
        // never relaxed.
        if (FindStereoMode(&mode, nWidth, nHeight, bits, frequency))
        {
            if (frequency == 0)
                frequency = mode.dwRefreshRate;
            stereoMode = true;
        }
        else if (FindStereoMode(&mode, nWidth, nHeight, bits, 0))
        {
            frequency = mode.dwRefreshRate;
            stereoMode = true;
        }
        else if (FindStereoMode(&mode, nWidth, nHeight, 0, 0))
        {
            frequency = mode.dwRefreshRate;
            bits = mode.ddpfPixelFormat.dwRGBBitCount;
            stereoMode = true;
        }
    }
    // Only the DirectDraw 7 call takes a frequency; after the fallback to the first version the
    // wish for one has no effect. A frequency of 0 leaves the choice to the driver.
    hr = m_pDD7 != nullptr ? m_pDD7->SetDisplayMode(nWidth, nHeight, bits, frequency, 0)
                           : m_pDD->SetDisplayMode(nWidth, nHeight, bits);
    if (FAILED(Checked("SetDisplayMode", hr)))
        return 1;
    if (m_pDD7 != nullptr)
    {
        DDSURFACEDESC2 desc;
        std::memset(&desc, 0, sizeof(desc));
        desc.dwSize = sizeof(desc);
        desc.dwFlags = DDSD_CAPS | DDSD_BACKBUFFERCOUNT;
        desc.dwBackBufferCount = 1;
        desc.ddsCaps.dwCaps =
            DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_3DDEVICE | DDSCAPS_VIDEOMEMORY;
        DDSCAPS2 backCaps;
        std::memset(&backCaps, 0, sizeof(backCaps));
        backCaps.dwCaps = DDSCAPS_BACKBUFFER;
        if (stereoMode)
        {
            // In this chain m_pBack7 holds the right picture and m_pLeft7 the left one. m_pPrimary
            // and m_pBack stay null, so the stereo paths work on the DirectDraw 7 pointers alone.
            desc.ddsCaps.dwCaps2 = DDSCAPS2_STEREOSURFACELEFT;
            bool made = SUCCEEDED(Checked("CreateStereoChain", m_pDD7->CreateSurface(&desc, &m_pPrimary7, nullptr))) &&
                        SUCCEEDED(m_pPrimary7->GetAttachedSurface(&backCaps, &m_pBack7));
            if (made)
            {
                m_pBack7->AddRef();
                DDSCAPS2 leftCaps;
                std::memset(&leftCaps, 0, sizeof(leftCaps));
                leftCaps.dwCaps2 = DDSCAPS2_STEREOSURFACELEFT;
                made = SUCCEEDED(m_pBack7->GetAttachedSurface(&leftCaps, &m_pLeft7));
                if (made)
                    m_pLeft7->AddRef();
            }
            if (made)
            {
                m_fFullScreen = 1;
                m_fStereo = 1;
                NotifyCreate();
                return 0;
            }
            ReleaseInterface(m_pLeft7);
            ReleaseInterface(m_pBack7);
            ReleaseInterface(m_pPrimary7);
            // Clears the stereo request, because the same description is used again for the mono
            // chain below.
            desc.ddsCaps.dwCaps2 = 0;
        }
        // The older interfaces are fetched as well because DrawImage, Flip and
        // PresentStereoSurfaces handle a mono chain through m_pPrimary and m_pBack. Both pairs of
        // pointers name the same two surfaces.
        if (SUCCEEDED(Checked("CreateChain7", m_pDD7->CreateSurface(&desc, &m_pPrimary7, nullptr))) &&
            SUCCEEDED(m_pPrimary7->GetAttachedSurface(&backCaps, &m_pBack7)) &&
            SUCCEEDED(m_pPrimary7->QueryInterface(IID_IDirectDrawSurface, reinterpret_cast<void **>(&m_pPrimary))) &&
            SUCCEEDED(m_pBack7->QueryInterface(IID_IDirectDrawSurface, reinterpret_cast<void **>(&m_pBack))))
        {
            // The attached back buffer is not counted for us: hold it.
            m_pBack7->AddRef();
            m_fFullScreen = 1;
            m_fStereo = 0;
            NotifyCreate();
            return 0;
        }
        ReleaseInterface(m_pPrimary);
        m_pBack = nullptr;
        m_pBack7 = nullptr;
        ReleaseInterface(m_pPrimary7);
    }
    DDSURFACEDESC desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS | DDSD_BACKBUFFERCOUNT;
    desc.dwBackBufferCount = 1;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_3DDEVICE;
    DDSCAPS backCaps{DDSCAPS_BACKBUFFER};
    if (SUCCEEDED(Checked("CreateChain", m_pDD->CreateSurface(&desc, &m_pPrimary, nullptr))) &&
        SUCCEEDED(m_pPrimary->GetAttachedSurface(&backCaps, &m_pBack)))
    {
        m_pBack->AddRef();
        m_fFullScreen = 1;
        m_fStereo = 0;
        NotifyCreate();
        return 0;
    }
    m_pBack = nullptr;
    ReleaseInterface(m_pPrimary);
    return 1;
}

// Sees to it that a windowed primary exists before other surfaces are made. A lost one is dropped
// and made anew instead of being restored. In full screen the chain is left alone. The caller must
// have checked m_pDD.
bool NGLDrawImage::EnsurePrimary()
{
    if (m_fFullScreen != 0)
        return true;
    if (m_pPrimary != nullptr && m_pPrimary->IsLost() == DDERR_SURFACELOST)
        ReleaseInterface(m_pPrimary);
    if (m_pPrimary == nullptr)
    {
        DDSURFACEDESC desc;
        std::memset(&desc, 0, sizeof(desc));
        desc.dwSize = sizeof(desc);
        desc.dwFlags = DDSD_CAPS;
        desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
        if (FAILED(m_pDD->CreateSurface(&desc, &m_pPrimary, nullptr)))
            m_pPrimary = nullptr;
    }
    return m_pPrimary != nullptr;
}

// The surface belongs to the caller, who releases it. Null means that there is no DirectDraw
// object or that no video memory surface of this size could be made; system memory is not tried.
IDirectDrawSurface *NGLDrawImage::CreateOffscreenSurface(int32_t nWidth, int32_t nHeight)
{
    if (m_pDD == nullptr)
        return nullptr;
    EnsurePrimary();
    DDSURFACEDESC desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
    desc.dwWidth = static_cast<DWORD>(nWidth);
    desc.dwHeight = static_cast<DWORD>(nHeight);
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY;
    IDirectDrawSurface *pSurface = nullptr;
    if (FAILED(Checked("CreateOffscreen", m_pDD->CreateSurface(&desc, &pSurface, nullptr))))
        return nullptr;
    return pSurface;
}

IDirectDrawSurface7 *NGLDrawImage::CreateOffscreenSurface7(int32_t nWidth, int32_t nHeight)
{
    if (m_pDD7 == nullptr)
        return nullptr;
    DDSURFACEDESC2 desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
    desc.dwWidth = static_cast<DWORD>(nWidth);
    desc.dwHeight = static_cast<DWORD>(nHeight);
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | DDSCAPS_3DDEVICE | DDSCAPS_VIDEOMEMORY;
    IDirectDrawSurface7 *pSurface = nullptr;
    if (FAILED(m_pDD7->CreateSurface(&desc, &pSurface, nullptr)))
        return nullptr;
    return pSurface;
}

// In a window m_pBack is an off-screen surface that DrawImage uses when it is given none. In full
// screen it is the back buffer of the flip chain and must not be replaced, so the call does
// nothing then. If no surface can be made m_pBack is null and DrawImage goes straight to the
// window.
int32_t NGLDrawImage::CreateBackSurface(int32_t nWidth, int32_t nHeight)
{
    if (m_fFullScreen != 0 || m_pDD == nullptr)
        return 0;
    ReleaseInterface(m_pBack);
    m_pBack = CreateOffscreenSurface(nWidth, nHeight);
    return 0;
}

// Bit 0x02 of nFlags asks for output in step with the display: a flip in full screen, a wait for
// the vertical blank otherwise. A negative height in pSize draws upwards from y. A null picture is
// no error and answers 0.
int32_t NGLDrawImage::DrawImage(HWND__ *hWnd, const NGL_IMAGE_INFO *pImage, int32_t x, int32_t y, const int32_t *pSize,
                                uint32_t /*nReserved*/, uint32_t nFlags, IDirectDrawSurface *pSurface)
{
    if (pImage == nullptr)
        return 0;
    if (m_pDevice != nullptr)
        return PresentDirect3D(pImage, x, y, pSize);
    NGL_RECT source{0, 0, pImage->width - 1, pImage->height - 1};
    int32_t width = pSize != nullptr ? pSize[0] : pImage->width;
    int32_t height = pSize != nullptr ? pSize[1] : pImage->height;
    bool bottomUp = height < 0;
    int32_t top = y;
    if (bottomUp)
    {
        height = -height;
        top = y + 1 - height;
    }
    // Compared after the sign has been taken off, so turning a picture over at its own size does
    // not count as scaling.
    bool scaling = width != pImage->width || height != pImage->height;
    int32_t destSize[2] = {width, height};
    const bool sync = (nFlags & 0x02) != 0;
    if (pSurface == nullptr && m_fFullScreen == 0)
        pSurface = m_pBack;
    // Null lets the drawing call use the picture's own size. The signed pSize is kept for
    // bottom-up output, because only its negative height carries the direction.
    const int32_t *pGdiSize = scaling || bottomUp ? pSize : nullptr;

    if (m_fFullScreen != 0 && m_pBack != nullptr && sync)
    {
        bool drawn;
        // GDI draws the picture unscaled into pSurface and the blitter stretches it onto the back
        // buffer. In full screen pSurface is only what the caller passed in; without it GDI scales
        // directly into the back buffer.
        if (scaling && pSurface != nullptr)
        {
            drawn = DrawIntoSurface(pSurface, pImage, bottomUp) &&
                    BltSurface(m_pBack, pSurface, x, top, destSize, &source, false) == 0;
        }
        else
        {
            HDC dc = nullptr;
            drawn = SUCCEEDED(m_pBack->GetDC(&dc));
            if (drawn)
            {
                drawn = nglDrawImageToDevice(dc, pImage, x, y, pGdiSize, nullptr) == 0;
                m_pBack->ReleaseDC(dc);
            }
        }
        if (drawn)
        {
            m_pPrimary->Flip(nullptr, DDFLIP_WAIT);
            return 0;
        }
    }
    else if (pSurface != nullptr && m_pPrimary != nullptr && (scaling || sync))
    {
        if (m_pPrimary->IsLost() == DDERR_SURFACELOST)
            m_pPrimary->Restore();
        // Must come before the picture is drawn: a restore inside the later blit would bring back
        // memory without the picture.
        if (pSurface->IsLost() == DDERR_SURFACELOST)
            pSurface->Restore();
        // The primary surface covers the desktop, so without the clipper the blit would paint over
        // windows lying in front of hWnd. It is set on each call because hWnd may change and
        // EnsurePrimary may have replaced the primary. SetFullScreenMode leaves no clipper, hence
        // the test.
        if (m_pClipper != nullptr)
        {
            m_pClipper->SetHWnd(0, hWnd);
            m_pPrimary->SetClipper(m_pClipper);
        }
        if (DrawIntoSurface(pSurface, pImage, bottomUp))
        {
            // The wait comes after the slow drawing into pSurface and directly before the blit, so
            // that little time passes between the blank and the copy.
            if (sync)
                WaitForVerticalBlank();
            POINT origin{x, top};
            // Blits to a windowed primary use desktop coordinates, while x and y are relative to
            // the client area of hWnd.
            if (m_fFullScreen == 0)
                ClientToScreen(hWnd, &origin);
            if (BltSurface(m_pPrimary, pSurface, origin.x, origin.y, destSize, &source, true) == 0)
                return 0;
        }
    }
    // Reached by plain unscaled output and by every DirectDraw route that failed above, so a lost
    // surface costs speed but not the picture.
    HDC dc = GetDC(hWnd);
    if (dc == nullptr)
        return 1;
    int32_t result = nglDrawImageToDevice(dc, pImage, x, y, pGdiSize, &source);
    ReleaseDC(hWnd, dc);
    return result;
}

// Shows a pair of pictures on the stereo chain; without one, only the right picture is drawn into
// the window through GDI. pSource includes its right and bottom edge. A rectangle that is empty
// after clipping is no error and answers 0.
int32_t NGLDrawImage::DrawStereoImages(HWND__ *hWnd, const NGL_IMAGE_INFO *pLeft, const NGL_IMAGE_INFO *pRight,
                                       int32_t x, int32_t y, const int32_t *pSize, const NGL_RECT *pSource)
{
    if (pLeft == nullptr || pRight == nullptr)
        return 1;
    NGL_RECT rect;
    if (pSource != nullptr)
    {
        rect.left = pSource->left < 0 ? 0 : pSource->left;
        rect.top = pSource->top < 0 ? 0 : pSource->top;
        rect.right = pSource->right >= pRight->width ? pRight->width - 1 : pSource->right;
        rect.bottom = pSource->bottom >= pRight->height ? pRight->height - 1 : pSource->bottom;
        if (rect.right < rect.left || rect.bottom < rect.top)
            return 0;
    }
    else
    {
        rect = {0, 0, pLeft->width - 1, pLeft->height - 1};
    }
    int32_t size[2] = {rect.right - rect.left + 1, rect.bottom - rect.top + 1};
    if (pSize != nullptr)
    {
        size[0] = pSize[0];
        size[1] = pSize[1];
    }
    if (m_fFullScreen != 0 && m_fStereo != 0 && m_pDD7 != nullptr && m_pBack7 != nullptr && m_pLeft7 != nullptr)
    {
        HDC dc = nullptr;
        if (FAILED(m_pBack7->GetDC(&dc)))
            return 1;
        // Right goes to the back buffer and left to its attached left surface, and a single flip
        // then shows both together. If either drawing fails the method leaves without flipping, so
        // the screen keeps the earlier pair.
        int32_t result = nglDrawImageToDevice(dc, pRight, x, y, size, &rect);
        m_pBack7->ReleaseDC(dc);
        if (result != 0)
            return result;
        if (FAILED(m_pLeft7->GetDC(&dc)))
            return 1;
        result = nglDrawImageToDevice(dc, pLeft, x, y, size, &rect);
        m_pLeft7->ReleaseDC(dc);
        if (result != 0)
            return result;
        return FAILED(m_pPrimary7->Flip(nullptr, DDFLIP_WAIT | DDFLIP_STEREO)) ? 1 : 0;
    }
    HDC dc = GetDC(hWnd);
    if (dc == nullptr)
        return 1;
    int32_t result = nglDrawImageToDevice(dc, pRight, x, y, size, &rect);
    ReleaseDC(hWnd, dc);
    return result;
}

// Like DrawStereoImages, but for pictures that already lie in DirectDraw 7 surfaces. The record
// must carry a source rectangle or a size; with only a size, the source starts at 0, 0 and has
// that size.
int32_t NGLDrawImage::PresentStereoSurfaces(const NGL_STEREO_SURFACES &record)
{
    NGL_RECT rect;
    if (record.pSource != nullptr)
    {
        rect = *record.pSource;
        rect.left = rect.left < 0 ? 0 : rect.left;
        rect.top = rect.top < 0 ? 0 : rect.top;
        if (rect.right < rect.left || rect.bottom < rect.top)
            return 0;
    }
    else
    {
        if (record.pSize == nullptr)
            return 1;
        rect = {0, 0, record.pSize[0] - 1, record.pSize[1] - 1};
    }
    int32_t size[2] = {rect.right - rect.left + 1, rect.bottom - rect.top + 1};
    if (record.pSize != nullptr)
    {
        size[0] = record.pSize[0];
        size[1] = record.pSize[1];
    }
    if (m_fFullScreen != 0 && m_fStereo != 0 && m_pBack7 != nullptr && m_pLeft7 != nullptr)
    {
        BltSurface7(m_pBack7, record.pRight, record.x, record.y, size, &rect, false);
        BltSurface7(m_pLeft7, record.pLeft, record.x, record.y, size, &rect, false);
        return FAILED(m_pPrimary7->Flip(nullptr, DDFLIP_WAIT | DDFLIP_STEREO)) ? 1 : 0;
    }
    if (m_pPrimary == nullptr || record.pRight == nullptr)
        return 1;
    // The mono paths blit to m_pPrimary or m_pBack, which are of the older interface, so the
    // source is asked for the same one. That reference is given back at the end.
    IDirectDrawSurface *pRight = nullptr;
    if (FAILED(record.pRight->QueryInterface(IID_IDirectDrawSurface, reinterpret_cast<void **>(&pRight))))
        return 1;
    int32_t result;
    if (m_fFullScreen != 0)
    {
        result = BltSurface(m_pBack, pRight, record.x, record.y, size, &rect, false);
        if (FAILED(m_pPrimary->Flip(nullptr, DDFLIP_WAIT)))
            result = 1;
    }
    else
    {
        if (m_pDD != nullptr)
            WaitForVerticalBlank();
        POINT origin{record.x, record.y};
        ClientToScreen(record.hWnd, &origin);
        result = BltSurface(m_pPrimary, pRight, origin.x, origin.y, size, &rect, true);
    }
    pRight->Release();
    return result;
}

int32_t NGLDrawImage::BltSurface(IDirectDrawSurface *pDest, IDirectDrawSurface *pSource, int32_t x, int32_t y,
                                 const int32_t *pSize, const NGL_RECT *pSourceRect, bool flagAsync)
{
    return BltSurfaceOf(pDest, pSource, x, y, pSize, pSourceRect, flagAsync);
}

int32_t NGLDrawImage::BltSurface7(IDirectDrawSurface7 *pDest, IDirectDrawSurface7 *pSource, int32_t x, int32_t y,
                                  const int32_t *pSize, const NGL_RECT *pSourceRect, bool flagAsync)
{
    return BltSurfaceOf(pDest, pSource, x, y, pSize, pSourceRect, flagAsync);
}

// Shows the back buffer of a full-screen chain; in a window there is nothing to flip and the
// answer is 1. A stereo chain has no m_pPrimary, so it must flip through m_pPrimary7.
int32_t NGLDrawImage::Flip()
{
    if (m_fFullScreen == 0)
        return 1;
    HRESULT hr = m_fStereo != 0 && m_pPrimary7 != nullptr ? m_pPrimary7->Flip(nullptr, DDFLIP_WAIT | DDFLIP_STEREO)
                 : m_pPrimary != nullptr                  ? m_pPrimary->Flip(nullptr, DDFLIP_WAIT)
                                                          : E_FAIL;
    return SUCCEEDED(hr) ? 0 : 1;
}

// Polls the scan line until the blank is seen (0) or the beam wraps past
// it unseen (1).  A source that stands still would never do either, so the
// wait gives up with 1 after 50 ms.
int32_t NGLDrawImage::WaitForVerticalBlank()
{
    if (m_pDD == nullptr)
        return 1;
    // Only differences of the clock are used, in unsigned arithmetic, so a wrap does no harm: from
    // 0xFFFFFFF0 to 0x10 gives 32 ms.
    const uint32_t start = Now();
    uint32_t previous = 0;
    for (;;)
    {
        uint32_t line = 0;
        HRESULT hr;
        if (g_pfnScanLine != nullptr)
        {
            hr = static_cast<HRESULT>(g_pfnScanLine(g_pScanLineContext, &line));
        }
        else
        {
            DWORD value = 0;
            hr = m_pDD->GetScanLine(&value);
            line = value;
        }
        if (hr == DDERR_VERTICALBLANKINPROGRESS)
            return 0;
        if (FAILED(hr))
            return 1;
        if (line == 0)
            return 0;
        if (line > m_nScanMax)
            m_nScanMax = line;
        // The beam is higher up than at the last poll, so the blank has passed between the two.
        // previous starts at 0, so the first poll cannot end here.
        if (line < previous)
        {
            // Remembers the smallest line after which a blank was missed, but only from the last
            // eighth of the screen. With a maximum of 1080 the limit is 15120 >> 4 = 945: a
            // previous line of 1060 is taken, one of 400 comes from a late poll and is ignored.
            if (previous > (m_nScanMax * 14) >> 4 && previous < m_nScanMin)
                m_nScanMin = previous;
            return 1;
        }
        previous = line;
        if (Now() - start >= 50)
            return 1;
        // Far from the blank the thread sleeps to save processor time. From m_nScanMin on it polls
        // without a pause, since a sleep there has already missed a blank. Both statistics are
        // kept between calls, so the waits get more exact with use.
        if (line < m_nScanMin)
            ::Sleep(1);
    }
}

void NGLDrawImage::ResetScanLineStatistics()
{
    m_nScanMin = 0xFFFFFFFFu;
    m_nScanMax = 0;
}

// Made at first use and kept until Release, so that later frames share it. May answer null;
// PresentDirect3D checks for that.
NGL_IMAGE_DRAW_CONTEXT *NGLDrawImage::DrawContext()
{
    if (m_pDrawContext == nullptr)
        m_pDrawContext = nglCreateImageDrawContext();
    return m_pDrawContext;
}

// Sets up a full-screen Direct3D 9 device. Release at the start drops the DirectDraw objects and
// any earlier device. From success on, DrawImage sends every picture to PresentDirect3D.
int32_t NGLDrawImage::CreateDirect3DDevice(HWND__ *hWnd, int32_t nWidth, int32_t nHeight, uint32_t nAdapter)
{
    Release();
    HMODULE module = LoadD3D9();
    if (module == nullptr)
        return 1;
    typedef IDirect3D9 *(WINAPI * CreateFn)(UINT);
    // The entry point is looked up at run time, so a system without Direct3D 9 gets the answer 1
    // here.
    auto pfnCreate = reinterpret_cast<CreateFn>(reinterpret_cast<void *>(GetProcAddress(module, "Direct3DCreate9")));
    if (pfnCreate == nullptr)
        return 1;
    m_pD3D = pfnCreate(D3D_SDK_VERSION);
    if (m_pD3D == nullptr)
        return 1;
    // The parameters are kept as long as the device: Reset needs them again, and PresentDirect3D
    // reads the size of the back buffer from them.
    if (m_pPresentParams == nullptr)
        m_pPresentParams = new D3DPRESENT_PARAMETERS;
    std::memset(m_pPresentParams, 0, sizeof(D3DPRESENT_PARAMETERS));
    m_pPresentParams->BackBufferWidth = static_cast<UINT>(nWidth);
    m_pPresentParams->BackBufferHeight = static_cast<UINT>(nHeight);
    m_pPresentParams->BackBufferFormat = D3DFMT_A8R8G8B8;
    m_pPresentParams->BackBufferCount = 1;
    // With this swap effect the back buffer has no defined content after a present, so each frame
    // has to be cleared and drawn completely.
    m_pPresentParams->SwapEffect = D3DSWAPEFFECT_DISCARD;
    m_pPresentParams->hDeviceWindow = hWnd;
    m_pPresentParams->Windowed = FALSE;
    m_pPresentParams->EnableAutoDepthStencil = TRUE;
    m_pPresentParams->AutoDepthStencilFormat = D3DFMT_D16;
    m_pPresentParams->PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    m_hWnd = hWnd;
    // Without D3DCREATE_FPU_PRESERVE Direct3D may switch the calling thread to single precision,
    // which would change floating-point results in the rest of the program.
    HRESULT hr =
        m_pD3D->CreateDevice(nAdapter, D3DDEVTYPE_HAL, hWnd,
                             D3DCREATE_FPU_PRESERVE | D3DCREATE_MULTITHREADED | D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                             m_pPresentParams, &m_pDevice);
    if (FAILED(Checked("CreateDevice", hr)))
    {
        ReleaseInterface(m_pDevice);
        Release();
        return 1;
    }
    return 0;
}

// Brings a lost device back. Answers 1 while the device is still lost and cannot be reset yet; a
// later present can try again.
int32_t NGLDrawImage::ResetDirect3DDevice()
{
    if (m_pDevice == nullptr || m_pPresentParams == nullptr)
        return 1;
    if (Checked("TestCooperativeLevel", m_pDevice->TestCooperativeLevel()) == D3DERR_DEVICELOST)
        return 1;
    // Reset fails as long as anything from the default pool is alive. Listeners therefore let go
    // of their surfaces first, and then ReleaseSurfaces drops the off-screen picture.
    NotifyRelease();
    ReleaseSurfaces();
    RECT client;
    // A minimised window has an empty client area; the earlier size of the back buffer is kept
    // then.
    if (m_pPresentParams->Windowed && GetClientRect(m_hWnd, &client) && client.right > client.left &&
        client.bottom > client.top)
    {
        m_pPresentParams->BackBufferWidth = static_cast<UINT>(client.right - client.left);
        m_pPresentParams->BackBufferHeight = static_cast<UINT>(client.bottom - client.top);
    }
    if (FAILED(Checked("Reset", m_pDevice->Reset(m_pPresentParams))))
        return 1;
    NotifyCreate();
    return 0;
}

// One frame on the back buffer: the off-screen picture stretched into the
// destination, then presented.
int32_t NGLDrawImage::PresentBackBuffer(const int32_t (&source)[4], const int32_t (&dest)[4], uint32_t nFilter,
                                        uint32_t nClear)
{
    IDirect3DSurface9 *pBackBuffer = nullptr;
    if (FAILED(m_pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &pBackBuffer)))
        return 1;
    int32_t result = 0;
    // Clearing the depth buffer along with the colour works because the device was made with an
    // automatic depth buffer.
    m_pDevice->Clear(0, nullptr, nClear, 0xFF000000u, 1.0f, 0);
    m_pDevice->BeginScene();
    RECT sourceRect{source[0], source[1], source[2], source[3]};
    RECT destRect{dest[0], dest[1], dest[2], dest[3]};
    HRESULT hr = Checked("StretchRect", m_pDevice->StretchRect(m_pOffscreen, &sourceRect, pBackBuffer, &destRect,
                                                               static_cast<D3DTEXTUREFILTERTYPE>(nFilter)));
    if (FAILED(hr))
    {
        TraceError(hr);
        result = 1;
    }
    m_pDevice->EndScene();
    hr = Checked("Present", m_pDevice->Present(nullptr, nullptr, nullptr, nullptr));
    pBackBuffer->Release();
    if (FAILED(hr))
    {
        TraceError(hr);
        // The answer has three kinds: 0 for success, 1 for a failure before the present or in the
        // stretch, and the negative HRESULT when Present itself failed. PresentDirect3D relies on
        // this to recognise a lost device.
        return static_cast<int32_t>(hr);
    }
    return result;
}

// Draws the picture at its own size into an off-screen surface, lets the hardware stretch that
// onto the back buffer and presents it. If the device turns out to be lost, it tries a reset.
int32_t NGLDrawImage::PresentDirect3D(const NGL_IMAGE_INFO *pImage, int32_t x, int32_t y, const int32_t *pSize)
{
    if (pImage == nullptr || m_pDevice == nullptr)
        return 1;
    // The surface is reused while the size stays the same. A null pointer also covers the time
    // after a reset, which takes the surface away.
    if (m_pOffscreen == nullptr || m_nOffscreenWidth != pImage->width || m_nOffscreenHeight != pImage->height)
    {
        ReleaseInterface(m_pOffscreen);
        if (FAILED(m_pDevice->CreateOffscreenPlainSurface(static_cast<UINT>(pImage->width),
                                                          static_cast<UINT>(pImage->height), D3DFMT_A8R8G8B8,
                                                          D3DPOOL_DEFAULT, &m_pOffscreen, nullptr)))
        {
            m_pOffscreen = nullptr;
            return 1;
        }
        m_nOffscreenWidth = pImage->width;
        m_nOffscreenHeight = pImage->height;
    }
    D3DSURFACE_DESC desc;
    D3DLOCKED_RECT locked;
    if (FAILED(m_pOffscreen->GetDesc(&desc)) || FAILED(m_pOffscreen->LockRect(&locked, nullptr, 0)))
        return 1;
    NGL_IMAGE_VIEW view{};
    view.headerSize = NGL_IMAGE_VIEW_HEADER_SIZE;
    view.format = 0x04000001u;
    view.pixels = static_cast<uint8_t *>(locked.pBits);
    view.width = static_cast<int32_t>(desc.Width);
    view.height = static_cast<int32_t>(desc.Height);
    view.bitsPerPixel = 32;
    // The driver may pad the lines, so the pitch and not width * 4 is the distance between them;
    // imageSize counts the padding too.
    view.bytesPerLine = locked.Pitch;
    view.imageSize = locked.Pitch * static_cast<int32_t>(desc.Height);
    NGL_IMAGE_DRAW_CONTEXT *pContext = DrawContext();
    if (pContext != nullptr && pContext->AttachTarget(pContext, view.Info(), nullptr, nullptr) == 0)
    {
        NGL_DRAW_PARAM param{};
        param.source = pImage;
        if (pContext->PrepareDrawImage(pContext, &param) == 0)
            pContext->DrawImage(pContext);
        // The context outlives this call but the locked memory does not, so the target is taken
        // off before the surface is unlocked.
        pContext->AttachTarget(pContext, nullptr, nullptr, nullptr);
    }
    m_pOffscreen->UnlockRect();

    const int32_t source[4] = {0, 0, pImage->width, pImage->height};
    int32_t dest[4] = {x, y, x + pImage->width, y + pImage->height};
    if (pSize != nullptr)
    {
        dest[2] = x + pSize[0];
        dest[3] = y + pSize[1];
        if (pSize[1] < 0)
        {
            dest[1] = y + pSize[1] + 1;
            dest[3] = y + 1;
        }
    }
    const int32_t backWidth = static_cast<int32_t>(m_pPresentParams->BackBufferWidth);
    const int32_t backHeight = static_cast<int32_t>(m_pPresentParams->BackBufferHeight);
    dest[0] = dest[0] < 0 ? 0 : dest[0];
    dest[1] = dest[1] < 0 ? 0 : dest[1];
    dest[2] = dest[2] > backWidth ? backWidth : dest[2];
    dest[3] = dest[3] > backHeight ? backHeight : dest[3];

    int32_t result = PresentBackBuffer(source, dest, D3DTEXF_LINEAR, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER);
    if (result == 0 || result == 1)
        return result;
    const HRESULT hr = static_cast<HRESULT>(result);
    // Only a lost or not yet reset device is worth a reset. After D3DERR_DEVICELOST the state is
    // asked again, because the device may have become ready for a reset in the meantime.
    bool reset = hr == D3DERR_DEVICENOTRESET ||
                 (hr == D3DERR_DEVICELOST &&
                  Checked("TestCooperativeLevel", m_pDevice->TestCooperativeLevel()) != D3DERR_DEVICELOST);
    if (reset && ResetDirect3DDevice() == 0)
    {
        // The off-screen picture went with the reset: it is made anew on the
        // next present, so this one shows the cleared back buffer.
        if (m_pOffscreen != nullptr)
            PresentBackBuffer(source, dest, D3DTEXF_NONE, D3DCLEAR_TARGET);
        else
        {
            IDirect3DSurface9 *pBackBuffer = nullptr;
            if (SUCCEEDED(m_pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &pBackBuffer)))
            {
                m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
                m_pDevice->BeginScene();
                m_pDevice->EndScene();
                Checked("Present", m_pDevice->Present(nullptr, nullptr, nullptr, nullptr));
                pBackBuffer->Release();
            }
        }
    }
    // Answers 1 even after a successful reset, so the caller does not take this picture as shown.
    return 1;
}

// Gives up every object but keeps the listeners, so the object can be set up again afterwards.
// Calling it twice does no harm to the pointers, as each is null after its release.
int32_t NGLDrawImage::Release()
{
    // Listeners come first, while the surfaces and the device still exist. ReleaseSurfaces has to
    // run before the DirectDraw objects go, because it restores the display mode through them.
    NotifyRelease();
    ReleaseSurfaces();
    ReleaseInterface(m_pDD);
    ReleaseInterface(m_pDD7);
    ReleaseInterface(m_pOffscreen);
    ReleaseInterface(m_pDevice);
    ReleaseInterface(m_pD3D);
    delete m_pPresentParams;
    m_pPresentParams = nullptr;
    if (m_pDrawContext != nullptr)
    {
        m_pDrawContext->Release(m_pDrawContext);
        m_pDrawContext = nullptr;
    }
    m_pDeviceGuid = nullptr;
    ResetScanLineStatistics();
    return 0;
}

// Drops the surfaces but keeps the DirectDraw object and the device. It tells no listener itself;
// Release and ResetDirect3DDevice call NotifyRelease before it.
int32_t NGLDrawImage::ReleaseSurfaces()
{
    ReleaseInterface(m_pBack);
    ReleaseInterface(m_pPrimary);
    ReleaseInterface(m_pLeft7);
    ReleaseInterface(m_pBack7);
    ReleaseInterface(m_pPrimary7);
    ReleaseInterface(m_pOffscreen);
    ReleaseInterface(m_pClipper);
    // The flag is set only after a full-screen chain was built, so in a window the desktop's mode
    // is not touched. Clearing it below keeps a second call from restoring the mode again.
    if (m_fFullScreen != 0)
    {
        if (m_pDD7 != nullptr)
            m_pDD7->RestoreDisplayMode();
        else if (m_pDD != nullptr)
            m_pDD->RestoreDisplayMode();
    }
    m_fFullScreen = 0;
    m_fStereo = 0;
    return 0;
}
