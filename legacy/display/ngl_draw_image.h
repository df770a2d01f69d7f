// NGLDrawImage: puts finished pictures on the screen through DirectDraw
// (window mode with a clipper and the primary surface, full-screen flipping
// chains with a left-eye buffer for stereo modes, off-screen surfaces that
// clients fill) or through a full-screen Direct3D 9 device.  Window-mode
// blits can be paced to the vertical blank by polling the scan line.
// Clients that keep state tied to the device register an INotify and are
// told before anything is released and after it is (re)created.  Where
// neither can be used the pictures go to the window through GDI.  Calls
// return 0 for success and 1 for failure.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/system/nsl_critical_section.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

struct HWND__;
struct IDirectDraw;
struct IDirectDraw7;
struct IDirectDrawClipper;
struct IDirectDrawSurface;
struct IDirectDrawSurface7;
struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DSurface9;
struct _D3DPRESENT_PARAMETERS_;
struct _DDSURFACEDESC2;
struct _GUID;
struct NGL_IMAGE_DRAW_CONTEXT;

// What PresentStereoSurfaces shows: two DirectDraw 7 surfaces at (x, y),
// with an optional size and an optional inclusive source rectangle.
struct NGL_STEREO_SURFACES
{
    HWND__ *hWnd;
    IDirectDrawSurface7 *pLeft;
    IDirectDrawSurface7 *pRight;
    int32_t x;
    int32_t y;
    const int32_t *pSize;
    const NGL_RECT *pSource;
};

class NSL_EXPORT NGLDrawImage : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NGLDrawImage)

public:
    class INotify
    {
    public:
        // Before the surfaces or the device are released.
        virtual void OnReleaseSurface(NGLDrawImage *pDrawImage) = 0;
        // After a primary surface, a flipping chain or a device reset.
        virtual void OnCreateSurface(NGLDrawImage *pDrawImage) = 0;

    protected:
        ~INotify() = default;
    };

    NGLDrawImage();
    virtual ~NGLDrawImage();

    void Lock();
    void Unlock();
    void AddNotify(INotify *pNotify);
    void RemoveNotify(INotify *pNotify);

    int32_t Initialize();
    int32_t CreateDirectDraw(const _GUID *pGuid);
    int32_t CreatePrimarySurface();
    int32_t SetFullScreenMode(HWND__ *hWnd, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                              uint32_t nFrequency, bool flagStereo);
    int32_t CreateDirect3DDevice(HWND__ *hWnd, int32_t nWidth, int32_t nHeight, uint32_t nAdapter);
    int32_t ResetDirect3DDevice();
    int32_t PresentDirect3D(const NGL_IMAGE_INFO *pImage, int32_t x, int32_t y, const int32_t *pSize);
    int32_t Release();
    int32_t ReleaseSurfaces();

    bool FindStereoMode(_DDSURFACEDESC2 *pOut, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                        uint32_t nFrequency);
    bool IsStereoAvailable();
    static bool IsDirect3D9Available();

    IDirectDrawSurface *CreateOffscreenSurface(int32_t nWidth, int32_t nHeight);
    IDirectDrawSurface7 *CreateOffscreenSurface7(int32_t nWidth, int32_t nHeight);
    int32_t CreateBackSurface(int32_t nWidth, int32_t nHeight);

    int32_t DrawImage(HWND__ *hWnd, const NGL_IMAGE_INFO *pImage, int32_t x, int32_t y, const int32_t *pSize,
                      uint32_t nReserved, uint32_t nFlags, IDirectDrawSurface *pSurface);
    int32_t DrawStereoImages(HWND__ *hWnd, const NGL_IMAGE_INFO *pLeft, const NGL_IMAGE_INFO *pRight, int32_t x,
                             int32_t y, const int32_t *pSize, const NGL_RECT *pSource);
    int32_t PresentStereoSurfaces(const NGL_STEREO_SURFACES &record);

    static int32_t BltSurface(IDirectDrawSurface *pDest, IDirectDrawSurface *pSource, int32_t x, int32_t y,
                              const int32_t *pSize, const NGL_RECT *pSourceRect, bool flagAsync);
    static int32_t BltSurface7(IDirectDrawSurface7 *pDest, IDirectDrawSurface7 *pSource, int32_t x, int32_t y,
                               const int32_t *pSize, const NGL_RECT *pSourceRect, bool flagAsync);

    int32_t Flip();
    int32_t WaitForVerticalBlank();
    void ResetScanLineStatistics();

    // State the callers and their tests read.
    bool HasDirectDraw() const { return m_pDD != nullptr; }
    bool HasDirectDraw7() const { return m_pDD7 != nullptr; }
    bool HasPrimarySurface() const { return m_pPrimary != nullptr; }
    bool HasClipper() const { return m_pClipper != nullptr; }
    bool HasDirect3DDevice() const { return m_pDevice != nullptr; }
    bool IsFullScreen() const { return m_fFullScreen != 0; }
    bool IsStereo() const { return m_fStereo != 0; }
    IDirectDrawSurface *GetBackSurface() const { return m_pBack; }
    // The full-screen chain's main back buffer and left-eye buffer (null
    // without a stereo chain), and the Direct3D device (null without one).
    IDirectDrawSurface7 *GetBackSurface7() const { return m_pBack7; }
    IDirectDrawSurface7 *GetLeftSurface7() const { return m_pLeft7; }
    IDirect3DDevice9 *GetDirect3DDevice() const { return m_pDevice; }
    uint32_t GetScanMin() const { return m_nScanMin; }
    uint32_t GetScanMax() const { return m_nScanMax; }

private:
    void NotifyRelease();
    void NotifyCreate();
    bool EnsurePrimary();
    int32_t PresentBackBuffer(const int32_t (&source)[4], const int32_t (&dest)[4], uint32_t nFilter, uint32_t nClear);
    NGL_IMAGE_DRAW_CONTEXT *DrawContext();

    NSLCriticalSection m_lock;
    NPtrArray m_notifications;
    _GUID *m_pDeviceGuid;
    uint8_t m_guidStorage[16];
    IDirectDraw7 *m_pDD7;
    IDirectDraw *m_pDD;
    IDirectDrawClipper *m_pClipper;
    IDirectDrawSurface *m_pPrimary;
    IDirectDrawSurface7 *m_pPrimary7;
    IDirectDrawSurface *m_pBack;
    IDirectDrawSurface7 *m_pBack7;
    IDirectDrawSurface7 *m_pLeft7;
    IDirect3D9 *m_pD3D;
    IDirect3DDevice9 *m_pDevice;
    _D3DPRESENT_PARAMETERS_ *m_pPresentParams;
    IDirect3DSurface9 *m_pOffscreen;
    int32_t m_nOffscreenWidth;
    int32_t m_nOffscreenHeight;
    HWND__ *m_hWnd;
    NGL_IMAGE_DRAW_CONTEXT *m_pDrawContext;
    uint32_t m_nScanMin;
    uint32_t m_nScanMax;
    uint8_t m_fCoInitialized;
    uint8_t m_fFullScreen;
    uint8_t m_fStereo;
};
