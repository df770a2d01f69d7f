// The "NVStereoBLT" display method over a full-screen Direct3D 9 device.
#include "win32/kovaragl/window/kgl_nvidia_3dvision_display_method.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <d3d9.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

// Shows two views side by side through a full-screen Direct3D 9 device, by way of one staging
// surface whose last row carries a stereo header. AttachWindow builds the device for the window's
// monitor, SetViewSize fixes the size the surface is made at, and Present runs Upload and then
// PresentSurface. They share the device and surface pointers, where null means "not there": the
// steps that need one give 1 without it, so a failed attach leaves an object that can still be
// called. Upload makes the surface on demand and a reset drops it, so a picture needs an upload
// after every reset.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLNvidia3DVisionDisplayMethod, KovaraGL::KGLWindowDisplayMethod)

namespace KovaraGL {

namespace {

const wchar_t kModeName[] = L"NVStereoBLT";

static_assert(sizeof(D3DPRESENT_PARAMETERS) == 56, "the present-parameter block is 56 bytes");

// The staging surface's image format: RGB with alpha, 32 bits per pixel.
constexpr uint32_t kSurfaceFormat = 0x4000001;
// The vendor's stereo image header: "NV3D" in memory, then four words.
constexpr uint32_t kStereoSignature = 0x4433564E;
// Signed on purpose of the comparison with the locked pitch, which is a signed int: a negative
// pitch then also counts as too small for the header.
constexpr int32_t kHeaderBytes = 5 * 4;
constexpr int kRead = 1;

// "d3d9.dll", loaded by the first method and kept for the process.  It is
// looked up in the system folder only, so no copy beside the program or in
// the current folder is loaded in its place.
HMODULE D3D9Module()
{
    // The static local is initialised once, even with several threads constructing methods. A
    // failed load is kept as well: the null stays for the life of the process and AttachWindow
    // then gives up.
    static const HMODULE hModule = ::LoadLibraryExA("d3d9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return hModule;
}

// The replacement of the module's entry point, when one is set.
std::atomic<bool> s_bCreateReplaced{false};
std::atomic<KGLNvidia3DVisionDisplayMethod::Direct3DCreate9Function> s_pfnCreateReplacement{nullptr};

// Takes the pointer by reference and clears it, so a second release does nothing and the null
// tests elsewhere stay true to what is held.
template <class T> void ReleaseInterface(T *&p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Copies a view into the locked surface at (x, 0): straight when it has the
// surface's format and depth, else converting.
void CopyView(KGLImageBuffer &surface, KGLImage *pView, int x)
{
    // A null view, or one whose buffer cannot be locked, leaves its half of the surface as it was;
    // the other half and the header are still written.
    if (pView == nullptr)
        return;
    KGLImageInfo info;
    uint8_t *p = pView->LockBuffer(&info, kRead, nullptr);
    if (p == nullptr)
        return;
    KGLImageBuffer source;
    kglInitImageBuffer(&source, &info);
    source.ptrBuffer = p;
    if (info.format == kSurfaceFormat && info.depth == 32)
        kglCopyImageBuffer(&surface, &source, x, 0, nullptr);
    else
        kglConvertImageBuffer(&surface, &source, x, 0, nullptr);
    // Pairs with the successful lock above; the early returns happen before a lock is held.
    pView->UnlockBuffer(kRead);
}

} // namespace

KGLNvidia3DVisionDisplayMethod::KGLNvidia3DVisionDisplayMethod()
    : m_pWindow(nullptr), m_hWnd(nullptr), m_pD3D(nullptr), m_pDevice(nullptr), m_pPresentParameters(nullptr),
      m_pSurface(nullptr), m_nViewWidth(0), m_nViewHeight(0), m_nValue(0)
{
    D3D9Module();
}

KGLNvidia3DVisionDisplayMethod::~KGLNvidia3DVisionDisplayMethod()
{
    ReleaseDevice();
}

void KGLNvidia3DVisionDisplayMethod::SetDirect3DCreate9(Direct3DCreate9Function pfnCreate)
{
    // The pointer goes in before the flag, because AttachWindow reads them in the opposite order:
    // once it sees the flag set here, it also sees this pointer, even when that is null.
    s_pfnCreateReplacement = pfnCreate;
    s_bCreateReplaced = true;
}

void KGLNvidia3DVisionDisplayMethod::RestoreDirect3DCreate9()
{
    s_bCreateReplaced = false;
    s_pfnCreateReplacement = nullptr;
}

void KGLNvidia3DVisionDisplayMethod::ReleaseDevice()
{
    // Goes from the dependent objects to their maker: surface, device, Direct3D object. Every
    // pointer ends null, so the call can be repeated, as the destructor does after a detach.
    ReleaseInterface(m_pSurface);
    ReleaseInterface(m_pDevice);
    ReleaseInterface(m_pD3D);
    ::operator delete(m_pPresentParameters);
    m_pPresentParameters = nullptr;
}

void KGLNvidia3DVisionDisplayMethod::SetViewSize(KGLAbstractWindow *, int nWidth, int nHeight)
{
    m_nViewWidth = nWidth;
    m_nViewHeight = nHeight;
    // The back buffer keeps its full-screen size. What changes is that the reset drops the staging
    // surface, so the next Upload makes one for the new view size. Before a device exists this
    // only returns 1, and the stored size waits for the first Upload.
    ResetDevice();
}

void KGLNvidia3DVisionDisplayMethod::AttachWindow(KGLAbstractWindow *pWindow)
{
    m_pWindow = pWindow;
    m_hWnd = pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;

    // The window's normal rectangle picks the monitor.
    KGLImageRect rect;
    // The normal rectangle is used because a minimised window's own rectangle lies far off the
    // desktop and would name no useful monitor. The plain window rectangle serves only when the
    // placement cannot be read.
    WINDOWPLACEMENT placement = {};
    placement.length = sizeof(placement);
    RECT r = {};
    if (::GetWindowPlacement(m_hWnd, &placement))
        r = placement.rcNormalPosition;
    else
        ::GetWindowRect(m_hWnd, &r);
    rect = KGLImageRect(r.left, r.top, r.right - r.left, r.bottom - r.top);

    int nWidth = 0, nHeight = 0, nAdapter = 0;
    KSystem::KString device;
    HMONITOR hMonitor = nullptr;
    KGLImageRect monitor;
    const wchar_t *pwszDevice = m_DisplayMode.GetMonitorDeviceName(device, rect, &hMonitor);
    if (pwszDevice == nullptr || m_DisplayMode.GetMonitorRectsByName(pwszDevice, &monitor, nullptr) != 0)
    {
        // Without a named monitor the primary screen's size is used, and nAdapter stays 0, which
        // is Direct3D's default adapter.
        nWidth = ::GetSystemMetrics(SM_CXSCREEN);
        nHeight = ::GetSystemMetrics(SM_CYSCREEN);
    }
    else
    {
        nWidth = monitor.w;
        nHeight = monitor.h;
        GUID guid;
        m_DisplayMode.FindDirectDrawDevice(&guid, hMonitor, &nAdapter);
    }

    // Read once, so that the module test and the choice of entry point below follow the same
    // answer even if the replacement is changed meanwhile.
    const bool bReplaced = s_bCreateReplaced.load();
    if (!bReplaced && D3D9Module() == nullptr)
        return;
    // A method attached a second time gives up its old device here, before a new full-screen one
    // is asked for.
    ReleaseDevice();
    Direct3DCreate9Function pfnCreate = s_pfnCreateReplacement.load();
    if (!bReplaced)
        pfnCreate = reinterpret_cast<Direct3DCreate9Function>(
            reinterpret_cast<void *>(::GetProcAddress(D3D9Module(), "Direct3DCreate9")));
    if (pfnCreate == nullptr)
        return;

    m_pD3D = pfnCreate(D3D_SDK_VERSION);
    if (m_pD3D == nullptr)
        return;
    if (m_pPresentParameters == nullptr)
        m_pPresentParameters = ::operator new(sizeof(D3DPRESENT_PARAMETERS), std::nothrow);
    if (m_pPresentParameters == nullptr)
    {
        // Drops the Direct3D object too, so a half-built state is never left behind.
        ReleaseDevice();
        return;
    }
    D3DPRESENT_PARAMETERS &params = *static_cast<D3DPRESENT_PARAMETERS *>(m_pPresentParameters);
    std::memset(&params, 0, sizeof(params));
    // The back buffer takes the monitor's size, not the view's; PresentSurface fills only the
    // view-sized corner at the top left.
    params.BackBufferWidth = static_cast<UINT>(nWidth);
    params.BackBufferHeight = static_cast<UINT>(nHeight);
    params.BackBufferFormat = D3DFMT_A8R8G8B8;
    params.BackBufferCount = 1;
    params.SwapEffect = D3DSWAPEFFECT_DISCARD;
    params.Windowed = FALSE;
    params.EnableAutoDepthStencil = TRUE;
    params.AutoDepthStencilFormat = D3DFMT_D16;
    params.PresentationInterval = D3DPRESENT_INTERVAL_ONE;

    IDirect3DDevice9 *pDevice = nullptr;
    if (FAILED(m_pD3D->CreateDevice(static_cast<UINT>(nAdapter), D3DDEVTYPE_HAL, m_hWnd,
                                    D3DCREATE_HARDWARE_VERTEXPROCESSING, &params, &pDevice)) ||
        pDevice == nullptr)
    {
        // Leaves all pointers null, so later uploads and presents return 1 until another attach
        // succeeds.
        ReleaseInterface(pDevice);
        ReleaseDevice();
        return;
    }
    m_pDevice = pDevice;
    // The view size is not known yet, so the upload fails and the presents
    // show the cleared back buffer.
    Upload(nullptr, nullptr);
    PresentSurface();
    PresentSurface();
}

void KGLNvidia3DVisionDisplayMethod::DetachWindow(KGLAbstractWindow *)
{
    ReleaseDevice();
}

void KGLNvidia3DVisionDisplayMethod::OnWindowMoved(KGLAbstractWindow *) {}

bool KGLNvidia3DVisionDisplayMethod::EnterExclusiveMode(KGLAbstractWindow *, int, int, bool, const wchar_t *)
{
    return false;
}

void KGLNvidia3DVisionDisplayMethod::LeaveExclusiveMode(KGLAbstractWindow *) {}

int KGLNvidia3DVisionDisplayMethod::Upload(KGLImage *pView0, KGLImage *pView1)
{
    if (m_pSurface == nullptr)
    {
        if (m_nViewWidth <= 0 || m_nViewHeight <= 0 || m_pDevice == nullptr)
            return 1;
        // Two views wide and one row taller than a view: 1920 by 1080 views need 3840 by 1081. The
        // default pool is required because StretchRect takes its source from there.
        IDirect3DSurface9 *pSurface = nullptr;
        if (FAILED(m_pDevice->CreateOffscreenPlainSurface(static_cast<UINT>(2 * m_nViewWidth),
                                                          static_cast<UINT>(m_nViewHeight + 1), D3DFMT_A8R8G8B8,
                                                          D3DPOOL_DEFAULT, &pSurface, nullptr)) ||
            pSurface == nullptr)
        {
            ReleaseInterface(pSurface);
            return 1;
        }
        m_pSurface = pSurface;
    }

    D3DSURFACE_DESC desc;
    if (FAILED(m_pSurface->GetDesc(&desc)) || desc.Format != D3DFMT_A8R8G8B8)
        return 1;
    D3DLOCKED_RECT locked;
    if (FAILED(m_pSurface->LockRect(&locked, nullptr, 0)))
        return 1;
    // The header row must lie inside the surface and hold the five words;
    // a surface that does not (a driver's odd answer) is not written.
    if (locked.pBits == nullptr || locked.Pitch < kHeaderBytes || desc.Height < static_cast<UINT>(m_nViewHeight + 1) ||
        desc.Width < static_cast<UINT>(2 * m_nViewWidth))
    {
        // The surface is locked at this point, so this exit must unlock it; a surface left locked
        // could not be stretched or locked again.
        m_pSurface->UnlockRect();
        return 1;
    }

    KGLImageInfo info;
    info.format = kSurfaceFormat;
    info.depth = 32;
    info.pitchPixel = 4;
    info.width = static_cast<int32_t>(desc.Width);
    info.height = static_cast<int32_t>(desc.Height);
    info.pitchLine = locked.Pitch;
    KGLImageBuffer surface;
    kglInitImageBuffer(&surface, &info);
    surface.ptrBuffer = static_cast<uint8_t *>(locked.pBits);
    // View 0 starts at one view width, the right half, and view 1 at 0, the left half.
    CopyView(surface, pView0, m_nViewWidth);
    CopyView(surface, pView1, 0);

    // The width given is that of both views together, and the height leaves out the header row.
    // The last word is bit 1 of the stored value: 2 or 3 gives 1, while 0 or 1 gives 0.
    const uint32_t header[5] = {kStereoSignature, static_cast<uint32_t>(2 * m_nViewWidth),
                                static_cast<uint32_t>(m_nViewHeight), 32, (m_nValue >> 1) & 1};
    // Row m_nViewHeight is the first one below the pictures: for 1080 rows numbered 0 to 1079 the
    // header starts at 1080 times the pitch. It is written after the views, so a view taller than
    // expected cannot leave its pixels there.
    std::memcpy(surface.ptrBuffer + static_cast<ptrdiff_t>(m_nViewHeight) * locked.Pitch, header, sizeof(header));
    m_pSurface->UnlockRect();
    return 0;
}

int KGLNvidia3DVisionDisplayMethod::PresentSurface()
{
    if (m_pDevice == nullptr)
        return 1;
    IDirect3DSurface9 *pBackBuffer = nullptr;
    if (FAILED(m_pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &pBackBuffer)) || pBackBuffer == nullptr)
    {
        ReleaseInterface(pBackBuffer);
        return 1;
    }
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0);
    m_pDevice->BeginScene();
    bool bStretched = false;
    if (m_pSurface != nullptr)
    {
        // The source includes the header row, since the driver finds the header in the surface
        // being stretched. The target is a single view in size.
        const RECT source = {0, 0, 2 * m_nViewWidth, m_nViewHeight + 1};
        const RECT target = {0, 0, m_nViewWidth, m_nViewHeight};
        bStretched = SUCCEEDED(m_pDevice->StretchRect(m_pSurface, &source, pBackBuffer, &target, D3DTEXF_NONE));
    }
    m_pDevice->EndScene();
    const HRESULT hr = m_pDevice->Present(nullptr, nullptr, nullptr, nullptr);
    // Must come before ResetDevice below, because Direct3D refuses a reset while a back buffer
    // reference is still held.
    pBackBuffer->Release();
    // A frame presented without the stretch is only the cleared buffer, so it counts as a failure
    // and Present makes its second try.
    if (SUCCEEDED(hr))
        return bStretched ? 0 : 1;
    if (hr == D3DERR_DEVICELOST || hr == D3DERR_DEVICEREMOVED)
        ResetDevice();
    return 1;
}

int KGLNvidia3DVisionDisplayMethod::ResetDevice()
{
    if (m_pD3D == nullptr || m_pDevice == nullptr || m_pPresentParameters == nullptr)
        return 1;
    // The staging surface lives in the default pool: the reset needs it
    // gone, and the next upload makes it again at the new size.
    ReleaseInterface(m_pSurface);
    D3DPRESENT_PARAMETERS &params = *static_cast<D3DPRESENT_PARAMETERS *>(m_pPresentParameters);
    RECT client;
    // Only windowed parameters follow the client area; the full-screen ones set by AttachWindow
    // keep the monitor's size.
    if (params.Windowed && m_hWnd != nullptr && ::GetClientRect(m_hWnd, &client))
    {
        params.BackBufferWidth = static_cast<UINT>(client.right - client.left);
        params.BackBufferHeight = static_cast<UINT>(client.bottom - client.top);
    }
    return SUCCEEDED(m_pDevice->Reset(&params)) ? 0 : 1;
}

int KGLNvidia3DVisionDisplayMethod::Present(KGLAbstractWindow *, KGLImage *pView0, KGLImage *pView1)
{
    Upload(pView0, pView1);
    if (PresentSurface() == 0)
        return 0;
    // The views are uploaded again because the failed present may have reset the device and
    // dropped the surface with them.
    Upload(pView0, pView1);
    return PresentSurface();
}

int KGLNvidia3DVisionDisplayMethod::SetStereoParameter(KGLAbstractWindow *, const wchar_t *pwszMode, uint32_t nLow,
                                                       uint32_t)
{
    if (!IsStereoMode(nullptr, pwszMode))
        return -1;
    // Takes effect with the next Upload, which writes the header anew each time.
    m_nValue = nLow;
    return 0;
}

bool KGLNvidia3DVisionDisplayMethod::IsStereo()
{
    return true;
}

bool KGLNvidia3DVisionDisplayMethod::IsStereoMode(KGLAbstractWindow *, const wchar_t *pwszMode)
{
    return pwszMode != nullptr && ::wcscmp(pwszMode, kModeName) == 0;
}

} // namespace KovaraGL
