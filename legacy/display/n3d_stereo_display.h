// Stereo displays: show the two views of a stereo picture (view 0 the right
// eye, view 1 the left eye) on one kind of stereo hardware or viewing method.
//
// N3DStereoDisplayInterface is the common face.  Every display embeds a table
// of plain function pointers (N3DSDisplayPlugin::I3DImageView) right after its
// virtual table pointer, so code that knows only the table (the game window)
// can attach its window, pass its messages, delegate full-screen mode changes
// and draw.  The kinds: a red-cyan anaglyph, a line- or column-interleaved
// picture, the DirectDraw stereo flipping chain, the stereo-blit display
// (a side-by-side surface with a signature row, through Direct3D 9 or
// DirectDraw) and quad-buffered OpenGL.  The platform's DirectDraw, Direct3D
// and OpenGL headers stay in the kinds' sources.
//
// Results: 0 success, 1 a failed system call, 2 a bad view count or a view
// that cannot be used, 5 something needed is missing; the mode-change
// operations answer 0 when they did not handle the change.
#pragma once

#include "base/nsl_export.h"
#include "base/system/ndisplay_mode.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/display/ngl_draw_image.h"
#include "legacy/image/ngl_image.h"

#include <cstddef>
#include <cstdint>

struct HWND__;
struct HDC__;
struct HGLRC__;
struct HMONITOR__;
struct HBITMAP__;
struct IDirectDrawSurface;
struct IDirectDrawSurface7;
struct IDirect3DDevice9;
struct IDirect3DSurface9;
struct NGL_IMAGE_DRAW_CONTEXT;
struct NGL_IMAGE_VIEW;

// One view handed to DrawViews.  Its layout crosses the plug-in table: 56
// bytes of 32-bit fields.
struct N3DS_VIEW_IMAGE
{
    enum : uint32_t
    {
        kPixels = 0x01,
        kSubRect = 0x02,
        kDeviceContext = 0x04,
        kBitmap = 0x08,
        kSurface = 0x20,
    };

    uint32_t flags;
    uint32_t reserved;
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;
    int32_t pitch; // negative for bottom-up pictures
    uint8_t *pixels;
    int32_t subX;
    int32_t subY;
    int32_t subWidth;
    int32_t subHeight;
    HDC__ *hDC;
    HBITMAP__ *hBitmap; // the bitmap selected into hDC; no display reads it
    IDirectDrawSurface7 *pSurface;

    // Clears the record and describes the buffer: pixels and the whole
    // picture as sub-rectangle; a DIB-section buffer adds its device context
    // and the bitmap selected into it.
    void SetImageBuffer(const NGL_IMAGE_INFO *pImage);
};

static_assert(sizeof(void *) != 4 || sizeof(N3DS_VIEW_IMAGE) == 56, "the view record is 56 bytes");
static_assert(offsetof(N3DS_VIEW_IMAGE, flags) == 0 && offsetof(N3DS_VIEW_IMAGE, reserved) == 4 &&
                  offsetof(N3DS_VIEW_IMAGE, width) == 8 && offsetof(N3DS_VIEW_IMAGE, height) == 12 &&
                  offsetof(N3DS_VIEW_IMAGE, bitsPerPixel) == 16 && offsetof(N3DS_VIEW_IMAGE, pitch) == 20 &&
                  offsetof(N3DS_VIEW_IMAGE, pixels) == 24,
              "the view record's leading words");
static_assert(sizeof(void *) != 4 ||
                  (offsetof(N3DS_VIEW_IMAGE, subX) == 28 && offsetof(N3DS_VIEW_IMAGE, subY) == 32 &&
                   offsetof(N3DS_VIEW_IMAGE, subWidth) == 36 && offsetof(N3DS_VIEW_IMAGE, subHeight) == 40 &&
                   offsetof(N3DS_VIEW_IMAGE, hDC) == 44 && offsetof(N3DS_VIEW_IMAGE, hBitmap) == 48 &&
                   offsetof(N3DS_VIEW_IMAGE, pSurface) == 52),
              "the view record's trailing words");

// The view as an image view (format 1); with kSubRect narrowed to the
// sub-rectangle.  False when the record has no pixels or nothing is left.
NSL_EXPORT bool n3dsViewToImage(const N3DS_VIEW_IMAGE *pView, NGL_IMAGE_VIEW *pOut);
// Draws the source into the target at (x, y), through the matrix (m0..m3)
// when given: the preparation's result (0 drawn), 5 for a missing context,
// target or source, 1 when the target cannot be attached.
NSL_EXPORT int32_t n3dsDrawImage(NGL_IMAGE_DRAW_CONTEXT *pContext, NGL_IMAGE_INFO *pTarget,
                                 const NGL_IMAGE_INFO *pSource, int32_t x, int32_t y, const float *pMatrix);
// Converts nCount views into pOut; false when one cannot be converted.
NSL_EXPORT bool n3dsViewsToImages(const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount, NGL_IMAGE_VIEW *pOut);
// Adds the rectangle to a dirty rectangle (the first one after a clean
// state replaces it).
NSL_EXPORT void n3dsAddDirty(NGL_RECT &dirty, bool &fDirty, const NGL_RECT &rect);
// The DirectDraw way into full screen of the displays that take mode
// changes: DirectDraw on the device, the flipping chain (a stereo one when
// asked); the cursor is hidden on success (handled: 1), the window-mode
// primary surface made again on failure (0).
NSL_EXPORT int32_t n3dsDirectDrawFullScreen(NGLDrawImage *pDrawImage, HWND__ *hWnd, const _GUID *pGuid, int32_t nWidth,
                                            int32_t nHeight, int32_t nBitsPerPixel, int32_t nFrequency, bool fStereo);
// Back to window mode on the default DirectDraw device; 1 (handled).
NSL_EXPORT int32_t n3dsDirectDrawWindowMode(NGLDrawImage *pDrawImage);
// The stereo displays' own image drawing context, made on first use.
NSL_EXPORT NGL_IMAGE_DRAW_CONTEXT *n3dsContext(NGL_IMAGE_DRAW_CONTEXT *&pContext);
NSL_EXPORT void n3dsReleaseContext(NGL_IMAGE_DRAW_CONTEXT *&pContext);

namespace N3DSDisplayPlugin {

// Sixteen entries, each taking the table's address first; the display
// object sits one pointer before the table.
struct I3DImageView
{
    void (*Delete)(I3DImageView *pThis);
    int32_t (*GetCapability1)(I3DImageView *pThis);
    int32_t (*GetCapability2)(I3DImageView *pThis);
    int32_t (*GetCapability3)(I3DImageView *pThis);
    int32_t (*AttachWindow)(I3DImageView *pThis, HWND__ *hWnd);
    int32_t (*DetachWindow)(I3DImageView *pThis);
    int32_t (*Reserved6)(I3DImageView *pThis);
    int32_t (*Reserved7)(I3DImageView *pThis);
    int32_t (*WindowProc)(I3DImageView *pThis, HWND__ *hWnd, uint32_t nMessage, uint32_t wParam, long lParam,
                          long *pResult);
    int32_t (*SetSize)(I3DImageView *pThis, int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c);
    int32_t (*SetDestination)(I3DImageView *pThis, int32_t x, int32_t y, int32_t nWidth, int32_t nHeight);
    int32_t (*ChangeDisplayMode)(I3DImageView *pThis, HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight,
                                 int32_t nBitsPerPixel, int32_t nFrequency);
    int32_t (*RestoreDisplayMode)(I3DImageView *pThis);
    int32_t (*DrawViews)(I3DImageView *pThis, uint32_t nFlags, int32_t x, int32_t y,
                         const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount);
    int32_t (*Compose)(I3DImageView *pThis);
    int32_t (*Present)(I3DImageView *pThis, uint32_t nFlags);
};

static_assert(sizeof(void *) != 4 || sizeof(I3DImageView) == 64, "sixteen entries");

} // namespace N3DSDisplayPlugin

class NSL_EXPORT N3DStereoDisplayInterface
{
public:
    N3DStereoDisplayInterface();
    virtual ~N3DStereoDisplayInterface();
    N3DStereoDisplayInterface(const N3DStereoDisplayInterface &) = delete;
    N3DStereoDisplayInterface &operator=(const N3DStereoDisplayInterface &) = delete;

    virtual int32_t GetCapability1() = 0;
    virtual int32_t GetCapability2() = 0;
    virtual int32_t GetCapability3() = 0;
    virtual int32_t AttachWindow(HWND__ *hWnd);
    virtual int32_t DetachWindow();
    virtual int32_t Reserved6();
    virtual int32_t Reserved7();
    // 1 when the message was handled (the result then stands in *pResult).
    virtual int32_t WindowProc(HWND__ *hWnd, uint32_t nMessage, uint32_t wParam, long lParam, long *pResult);
    // Only the width and the height are used.
    virtual int32_t SetSize(int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c) = 0;
    virtual int32_t SetDestination(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight);
    virtual int32_t ChangeDisplayMode(HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                                      int32_t nFrequency);
    virtual int32_t RestoreDisplayMode();
    // One or two views (else 2); one view serves both eyes where a kind
    // draws two.
    virtual int32_t DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                              int32_t nCount) = 0;
    virtual int32_t Compose();
    virtual int32_t Present(uint32_t nFlags);

    N3DSDisplayPlugin::I3DImageView *GetPlugin() { return &m_plugin; }
    // The display whose table this is.
    static N3DStereoDisplayInterface *FromPlugin(N3DSDisplayPlugin::I3DImageView *pTable);

    HWND__ *GetWindow() const { return m_hWnd; }

protected:
    N3DSDisplayPlugin::I3DImageView m_plugin;
    HWND__ *m_hWnd;
    uint8_t m_fHasDestination;
    NGL_POINT m_ptDestination;
    int32_t m_sizeDestination[2];
};

// Red-cyan anaglyph: red from view 1, blue and green from view 0.
class NSL_EXPORT N3DStereoDisplayAnaglyphView : public N3DStereoDisplayInterface, public NGLDrawImage::INotify
{
public:
    N3DStereoDisplayAnaglyphView(NGLDrawImage *pDrawImage, int32_t nType);
    ~N3DStereoDisplayAnaglyphView() override;

    int32_t GetCapability1() override { return 0; }
    int32_t GetCapability2() override { return 1; }
    int32_t GetCapability3() override { return 1; }
    int32_t SetSize(int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c) override;
    int32_t DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                      int32_t nCount) override;
    int32_t Compose() override;
    int32_t Present(uint32_t nFlags) override;

    void OnReleaseSurface(NGLDrawImage *pDrawImage) override;
    void OnCreateSurface(NGLDrawImage *pDrawImage) override;

    void SetType(int32_t nType);
    int32_t GetType() const { return m_nType; }
    const NGL_IMAGE_INFO *GetTarget() const { return m_target.GetImageInfo(); }

    // Combines the first (view 0) and second (view 1) images into the
    // target by the type's rule; 5 for a missing image, 1 unless all three
    // have the same width, height and depth.
    static int32_t Combine(int32_t nType, NGL_IMAGE_INFO *pTarget, const NGL_IMAGE_INFO *pFirst,
                           const NGL_IMAGE_INFO *pSecond);

private:
    NGL_IMAGE_DRAW_CONTEXT *Context();

    NGLDrawImage *m_pDrawImage;
    IDirectDrawSurface *m_pOffscreen;
    NGL_IMAGE_DRAW_CONTEXT *m_pContext;
    NGLImage m_target;
    NGLImage m_workA;
    NGLImage m_workB;
    NGL_RECT m_rcDirty;
    bool m_fDirty;
    int32_t m_nType;
};

// Line- or column-interleaved picture for polarised or lenticular screens:
// view 0 on even screen rows (columns) and view 1 on odd ones with swap 0,
// the opposite with swap 1, wherever the window stands.
class NSL_EXPORT N3DStereoDisplayInterleaved : public N3DStereoDisplayInterface
{
public:
    N3DStereoDisplayInterleaved(uint32_t nUnused, bool fLineInterleave, bool fSwap);
    ~N3DStereoDisplayInterleaved() override;

    int32_t GetCapability1() override { return 0; }
    int32_t GetCapability2() override { return 1; }
    int32_t GetCapability3() override { return 1; }
    int32_t AttachWindow(HWND__ *hWnd) override;
    int32_t WindowProc(HWND__ *hWnd, uint32_t nMessage, uint32_t wParam, long lParam, long *pResult) override;
    int32_t SetSize(int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c) override;
    int32_t SetDestination(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight) override;
    int32_t DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                      int32_t nCount) override;
    int32_t Compose() override;
    int32_t Present(uint32_t nFlags) override;

    const NGL_IMAGE_INFO *GetTarget() const { return m_target.GetImageInfo(); }
    uint32_t GetParity() const { return m_nParity; }

    // Interleaves one view into the rectangle of the target (clipped to it):
    // the sampling and row or column choice of the display, public for
    // checks against a reference.  inverseX and inverseY are 16.16 steps of
    // the source per target pixel; sourceX and sourceY the 16.16 start.
    static void Interleave(NGL_IMAGE_INFO *pTarget, const NGL_RECT &rect, const NGL_IMAGE_INFO *pSource,
                           int32_t sourceX, int32_t sourceY, int32_t inverseX, int32_t inverseY, bool fLines,
                           uint32_t nBit);

private:
    void UpdateGeometry();
    NGL_RECT MapToTarget(const NGL_RECT &rect) const;
    void InterleaveBoth(const NGL_RECT &targetRect, const NGL_IMAGE_INFO *pFirst, const NGL_IMAGE_INFO *pSecond,
                        int32_t sourceX, int32_t sourceY);
    NGL_IMAGE_DRAW_CONTEXT *Context();

    NGL_IMAGE_DRAW_CONTEXT *m_pContext;
    NGLImage m_target;
    NGLImage m_work[2];
    NGL_RECT m_rcDirty;
    bool m_fDirty;
    int32_t m_scaleX;
    int32_t m_inverseX;
    int32_t m_scaleY;
    int32_t m_inverseY;
    bool m_fLineInterleave;
    bool m_fSwap;
    uint32_t m_nParity;
};

// DirectDraw's stereo flipping chain: view 0 to the main back buffer, view 1
// to the left-eye buffer.
class NSL_EXPORT N3DStereoDisplayDDStereoscopic : public N3DStereoDisplayInterface, public NGLDrawImage::INotify
{
public:
    explicit N3DStereoDisplayDDStereoscopic(NGLDrawImage *pDrawImage);
    ~N3DStereoDisplayDDStereoscopic() override;

    int32_t GetCapability1() override { return 1; }
    int32_t GetCapability2() override { return 37; }
    int32_t GetCapability3() override { return 32; }
    int32_t SetSize(int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c) override;
    int32_t ChangeDisplayMode(HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                              int32_t nFrequency) override;
    int32_t RestoreDisplayMode() override;
    int32_t DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                      int32_t nCount) override;
    int32_t Present(uint32_t nFlags) override;

    void OnReleaseSurface(NGLDrawImage *pDrawImage) override;
    void OnCreateSurface(NGLDrawImage *pDrawImage) override;

    IDirectDrawSurface7 *GetSurface(int i) const { return m_pSurface[i & 1]; }

private:
    int32_t CreateSurfaces();
    void ReleaseSurfaces();

    NDisplayMode m_dispmode;
    NGLDrawImage *m_pDrawImage;
    IDirectDrawSurface7 *m_pSurface[2];
    int32_t m_size[2];
    bool m_fStraight;
    bool m_fWanted;
};

// The stereo-blit display: both views side by side in one surface whose
// last row carries the signature record a stereo driver reads.
class NSL_EXPORT N3DStereoDisplayNVStereoBLT : public N3DStereoDisplayInterface, public NGLDrawImage::INotify
{
public:
    enum : uint32_t
    {
        kSignature = 0x4433564E,
        kSwapEyes = 1,
        kScaleToFit = 2,
    };

    explicit N3DStereoDisplayNVStereoBLT(NGLDrawImage *pDrawImage);
    ~N3DStereoDisplayNVStereoBLT() override;

    int32_t GetCapability1() override { return 1; }
    int32_t GetCapability2() override { return 1; }
    int32_t GetCapability3() override { return 32; }
    int32_t SetSize(int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c) override;
    int32_t ChangeDisplayMode(HMONITOR__ *hMonitor, int32_t nWidth, int32_t nHeight, int32_t nBitsPerPixel,
                              int32_t nFrequency) override;
    int32_t RestoreDisplayMode() override;
    int32_t DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                      int32_t nCount) override;
    int32_t Present(uint32_t nFlags) override;

    void OnReleaseSurface(NGLDrawImage *pDrawImage) override;
    void OnCreateSurface(NGLDrawImage *pDrawImage) override;

    IDirectDrawSurface7 *GetSurface7() const { return m_pSurface7; }
    IDirect3DSurface9 *GetSurface9() const { return m_pSurface9; }
    bool HasDevice() const { return m_pDevice != nullptr; }

    // The signature record over one row of the side-by-side surface.
    static void WriteSignature(uint8_t *pRow, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel, bool fScaled);

private:
    int32_t CreateSurface();
    void ReleaseSurface();
    int32_t DrawSideBySide(const N3DS_VIEW_IMAGE *const *ppViews, int32_t nCount, int32_t x, int32_t y);
    int32_t PresentFrame();
    bool Scaled() const;

    NDisplayMode m_dispmode;
    NGLDrawImage *m_pDrawImage;
    IDirectDrawSurface7 *m_pSurface7;
    IDirect3DSurface9 *m_pSurface9;
    IDirect3DDevice9 *m_pDevice;
    NGL_IMAGE_DRAW_CONTEXT *m_pContext;
    int32_t m_size[2];
    bool m_fSizeSet;
};

// Quad-buffered OpenGL: view 0 to GL_BACK_RIGHT, view 1 to GL_BACK_LEFT.
// On a pixel format without stereo only view 1 is drawn, to the mono back
// buffer.
class NSL_EXPORT N3DStereoDisplayOpenGL : public N3DStereoDisplayInterface
{
public:
    N3DStereoDisplayOpenGL();
    ~N3DStereoDisplayOpenGL() override;

    int32_t GetCapability1() override { return 0; }
    int32_t GetCapability2() override { return 1; }
    int32_t GetCapability3() override { return 1; }
    int32_t AttachWindow(HWND__ *hWnd) override;
    int32_t DetachWindow() override;
    int32_t SetSize(int32_t a, int32_t b, int32_t nWidth, int32_t nHeight, int32_t c) override;
    int32_t DrawViews(uint32_t nFlags, int32_t x, int32_t y, const N3DS_VIEW_IMAGE *const *ppViews,
                      int32_t nCount) override;
    int32_t Present(uint32_t nFlags) override;

    // Whether the current OpenGL context has stereo buffers (false on a GL
    // error or without a context).
    static bool IsStereoContext();

    bool HasStereo() const { return m_fStereo; }
    // Test use: forces the stereo answer kept from AttachWindow.
    void ForceStereo(bool fStereo) { m_fStereo = fStereo; }
    HDC__ *GetDC() const { return m_hDC; }
    HGLRC__ *GetContext() const { return m_hGLRC; }

private:
    int32_t BeginFrame();
    void SetUpProjection(int32_t nClientWidth, int32_t nClientHeight);
    int32_t DrawEye(int32_t i, const uint8_t *pBottomLine, int32_t nClientWidth, int32_t nClientHeight);
    int32_t UploadTexture(int32_t i, const uint8_t *pBottomLine);
    int32_t DrawBoth(const uint8_t *const *ppBottomLines);

    NGL_IMAGE_DRAW_CONTEXT *m_pContext;
    HDC__ *m_hDC;
    HGLRC__ *m_hGLRC;
    NGL_IMAGE_INFO *m_pBuffer[2];
    uint32_t m_texture[2];
    int32_t m_size[2];
    bool m_fStraight;
    bool m_fScaling;
    bool m_fStereo;
};
