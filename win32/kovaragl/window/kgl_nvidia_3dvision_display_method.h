// KovaraGL::KGLNvidia3DVisionDisplayMethod: the "NVStereoBLT" stereo display
// mode.  A full-screen Direct3D 9 device shows a staging surface twice the
// view width wide, view 1 in its left half and view 0 in its right half,
// with one extra row at the bottom holding the vendor's stereo image header
// ("NV3D", size, depth, swap-eyes flag); the driver's stretch of that
// surface to the back buffer presents the pair in stereo.
//
// "d3d9.dll" is loaded once per process by the first method constructed and
// kept; its "Direct3DCreate9" can be replaced (SetDirect3DCreate9), which is
// how the tests give the method a recording device.
#pragma once

#include "win32/kovaragl/window/kgl_display_mode.h"
#include "win32/kovaragl/window/kgl_window_display_method.h"

#include <cstdint>

struct HWND__;
struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DSurface9;

namespace KovaraGL {

class NSL_EXPORT KGLNvidia3DVisionDisplayMethod : public KGLWindowDisplayMethod
{
    NSL_DECLARE_RUNTIME_CLASS(KGLNvidia3DVisionDisplayMethod)

public:
    typedef IDirect3D9 *(__stdcall *Direct3DCreate9Function)(unsigned int nSDKVersion);

    KGLNvidia3DVisionDisplayMethod();
    // Releases the device and everything with it.
    ~KGLNvidia3DVisionDisplayMethod() override;

    // Stores the size and resets the device for it.
    void SetViewSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    // Creates the full-screen device on the window's monitor.
    void AttachWindow(KGLAbstractWindow *pWindow) override;
    // Releases the staging surface, the device and the Direct3D object.
    void DetachWindow(KGLAbstractWindow *pWindow) override;
    void OnWindowMoved(KGLAbstractWindow *pWindow) override;
    bool EnterExclusiveMode(KGLAbstractWindow *pWindow, int nBitsPerPixel, int nFrequency, bool bChangeMode,
                            const wchar_t *pwszMonitor) override;
    void LeaveExclusiveMode(KGLAbstractWindow *pWindow) override;
    // Uploads and presents; a failed present is tried once more.
    int Present(KGLAbstractWindow *pWindow, KGLImage *pView0, KGLImage *pView1) override;
    // "NVStereoBLT" stores the low word (bit 1: swap the eyes) and gives 0.
    int SetStereoParameter(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow, uint32_t nHigh) override;
    bool IsStereo() override;
    bool IsStereoMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) override;

    // Copies the views (either may be null) into the staging surface, made
    // when missing, and writes the stereo header row: 0, or 1 on failure.
    int Upload(KGLImage *pView0, KGLImage *pView1);
    // Stretches the staging surface to the back buffer and presents: 0, or
    // 1 on failure (a lost or removed device is reset).
    int PresentSurface();
    // Drops the staging surface and resets the device: 0, or 1 on failure.
    int ResetDevice();

    // Replaces the module's "Direct3DCreate9" for every method; null stands
    // for a module without that export.  Restore gives the module's back.
    static void SetDirect3DCreate9(Direct3DCreate9Function pfnCreate);
    static void RestoreDirect3DCreate9();

    IDirect3DDevice9 *GetDevice() const { return m_pDevice; }
    IDirect3DSurface9 *GetStagingSurface() const { return m_pSurface; }
    uint32_t GetValue() const { return m_nValue; }

protected:
    void ReleaseDevice();

    KGLAbstractWindow *m_pWindow;
    HWND__ *m_hWnd;
    KGLDisplayMode m_DisplayMode;
    IDirect3D9 *m_pD3D;
    IDirect3DDevice9 *m_pDevice;
    void *m_pPresentParameters; // D3DPRESENT_PARAMETERS, 56 bytes, owned
    IDirect3DSurface9 *m_pSurface;
    int32_t m_nViewWidth;
    int32_t m_nViewHeight;
    uint32_t m_nValue;
};

} // namespace KovaraGL
