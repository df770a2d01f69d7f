/*
 * Keeps a window's picture in software images and copies it to the window through GDI. One colour
 * and depth pair has the display size and another the client size. 3D drawing goes to the display
 * pair by default, and releasing the render context scales it into the window image when the sizes
 * differ; when they agree, the display image is shown directly. One renderer object serves as both
 * render and paint context, so a context must be released before the next is taken. The sizes must
 * be set and a window attached before presenting can show anything.
 */
#include "threed/render/device/kgl_nolvix3_window_producer.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLNolvix3WindowProducer, KovaraGL::KGLWindowViewProducer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLNolvix3WindowProducer::StandardRenderer, KovaraGL::KGLRenderPolygonInterface)

namespace KovaraGL {

namespace {

constexpr uint32_t kFormatDisplay = 1;
constexpr uint32_t kFormatZBuffer = 0x2005;

} // namespace

KGLNolvix3WindowProducer::StandardRenderer::StandardRenderer() : KGLRenderPolygonInterface(nglCreateDrawContext()) {}

KGLNolvix3WindowProducer::StandardRenderer::~StandardRenderer()
{
    // The constructor created this context, so it is released here. Both pointers are null by the
    // time the base class destructor runs.
    if (m_pContext != nullptr)
        m_pContext->Release(m_pContext);
    m_pContext = nullptr;
    m_pSurface = nullptr;
}

KGLNolvix3WindowProducer::KGLNolvix3WindowProducer() {}

KGLNolvix3WindowProducer::~KGLNolvix3WindowProducer()
{
    // The renderer lets go of its target while the images it may point to still exist.
    m_renderer.DetachTargetImage();
}

KGLWindowViewProducer *KGLNolvix3WindowProducer::CreateProducer()
{
    return new KGLNolvix3WindowProducer();
}

uint32_t KGLNolvix3WindowProducer::GetUpdateFlags()
{
    return 1;
}

void KGLNolvix3WindowProducer::RecomputeViewRect()
{
    // The products below are formed in 64 bits, since two int32_t sizes multiplied together can
    // overflow 32.
    const int64_t dw = m_nDisplayWidth, dh = m_nDisplayHeight, ww = m_nWindowWidth, wh = m_nWindowHeight;
    // A size not yet known (or empty) has no view: the aspect below would
    // divide by zero.
    if (dw <= 0 || dh <= 0 || ww <= 0 || wh <= 0)
    {
        m_rectView = KGLImageRect(0, 0, 0, 0);
        return;
    }
    // Cross-multiplying compares the aspect ratios without division. For a 640 by 480 display in a
    // 1000 by 600 window, 384000 < 480000, so the height limits: the width becomes 600 * 640 / 480
    // = 800 and the view is centred at x = 100.
    if (wh * dw < dh * ww)
    {
        const int64_t width = wh * dw / dh;
        m_rectView = KGLImageRect(int32_t((ww - width) / 2), 0, int32_t(width), int32_t(wh));
    }
    else
    {
        // The width limits here. The same display in an 800 by 800 window gets the height 600 at y
        // = 100. Equal aspects also come here and fill the window exactly.
        const int64_t height = dh * ww / dw;
        m_rectView = KGLImageRect(0, int32_t((wh - height) / 2), int32_t(ww), int32_t(height));
    }
}

void KGLNolvix3WindowProducer::Resize(KGLImage &image, KGLImage &zBuffer, int32_t &nStoredWidth, int32_t &nStoredHeight,
                                      int nWidth, int nHeight)
{
    // An unchanged size returns early and so keeps the images with their contents; any change
    // creates both anew.
    if (nWidth == nStoredWidth && nHeight == nStoredHeight)
        return;
    image.CreateImage(nWidth, nHeight, kFormatDisplay, 32, 0, 1, 0);
    zBuffer.CreateImage(nWidth, nHeight, kFormatZBuffer, 32, 0, 1, 0);
    m_nImageCreations += 2;
    nStoredWidth = nWidth;
    nStoredHeight = nHeight;
    // Comes after the stored sizes are written: they are references to the members that the view
    // rectangle is computed from.
    RecomputeViewRect();
}

void KGLNolvix3WindowProducer::SetBufferSize(KGLAbstractWindow *, int nWidth, int nHeight)
{
    Resize(m_imageDisplay, m_zDisplay, m_nDisplayWidth, m_nDisplayHeight, nWidth, nHeight);
}

void KGLNolvix3WindowProducer::SetClientSize(KGLAbstractWindow *, int nWidth, int nHeight)
{
    Resize(m_imageWindow, m_zWindow, m_nWindowWidth, m_nWindowHeight, nWidth, nHeight);
}

void KGLNolvix3WindowProducer::AttachWindow(KGLAbstractWindow *pWindow)
{
    m_refWindow.SetReference(pWindow);
    m_hWnd = pWindow != nullptr ? pWindow->GetWindowHandle() : nullptr;
}

void KGLNolvix3WindowProducer::DetachWindow(KGLAbstractWindow *)
{
    KSystem::LockGlobalMutex(-1);
    m_refWindow.ReleaseReference();
    KSystem::UnlockGlobalMutex();
    m_hWnd = nullptr;
}

void KGLNolvix3WindowProducer::OnWindowMoved(KGLAbstractWindow *) {}

bool KGLNolvix3WindowProducer::EnterExclusiveMode(KGLAbstractWindow *, int, int, bool, const wchar_t *)
{
    return false;
}

void KGLNolvix3WindowProducer::LeaveExclusiveMode(KGLAbstractWindow *) {}

void KGLNolvix3WindowProducer::GetViewRect(KGLImageRect &rect)
{
    rect = m_rectView;
}

bool KGLNolvix3WindowProducer::GetClientArea(KGLImageRect &)
{
    return false;
}

// Maps display coordinates to window coordinates. For the 640 by 480 display in a 1000 by 600
// window, the scale is 800 / 640 = 1.25 and the offset 100, so the point (640, 480) lands on (900,
// 600). With no display size yet the scale stays 1.
void KGLNolvix3WindowProducer::GetViewTransform(KGLAffine &affine)
{
    affine.SetIdentity();
    if (m_nDisplayWidth > 0 && m_nDisplayHeight > 0)
    {
        affine.a11 = float(double(m_rectView.w) / m_nDisplayWidth);
        affine.a22 = float(double(m_rectView.h) / m_nDisplayHeight);
    }
    affine.a13 = float(m_rectView.x);
    affine.a23 = float(m_rectView.y);
}

int KGLNolvix3WindowProducer::BeginUpdate(KGLAbstractWindow *)
{
    return 0;
}

void KGLNolvix3WindowProducer::EndUpdate(KGLAbstractWindow *) {}

K3DRenderContextInterface *KGLNolvix3WindowProducer::GetRenderContext(KGLAbstractWindow *, int, int nReserved,
                                                                      KGLImage *pColor0, KGLImage *pDepth0,
                                                                      KGLImage *pColor1, KGLImage *pDepth1)
{
    const KGLImageRect *pRect = reinterpret_cast<const KGLImageRect *>(intptr_t(nReserved));
    // A second colour image takes precedence and selects parallax view 1. Otherwise view 0 is
    // drawn, into the caller's first image or, failing that, into the display image, with its
    // depth buffer only while that is enabled.
    if (pColor1 != nullptr)
    {
        m_renderer.AttachTargetImage(pColor1, pDepth1, pRect);
        m_renderer.ResetTransformation();
        m_renderer.SelectParallaxView(1);
    }
    else
    {
        if (pColor0 != nullptr)
            m_renderer.AttachTargetImage(pColor0, pDepth0, pRect);
        else
            m_renderer.AttachTargetImage(&m_imageDisplay, m_flagZBuffer ? &m_zDisplay : nullptr, pRect);
        m_renderer.ResetTransformation();
        m_renderer.SelectParallaxView(0);
    }
    return &m_renderer;
}

void KGLNolvix3WindowProducer::ReleaseRenderContext(KGLAbstractWindow *, K3DRenderContextInterface *, int)
{
    // Drawing must be finished and the target detached first, because the display image becomes
    // the source of the scaling below, possibly through this same renderer.
    m_renderer.Finish();
    m_renderer.DetachTargetImage();
    if (SameSizes())
        return;
    // Beyond three logical processors the paint buffer's parallel rows
    // scale faster than the single-threaded surface draw.
    KGLPaintContextInterface *pScaler = &m_renderer;
    if (KSystem::g_cpuLogicalCount > 3)
        pScaler = &m_paintBuffer;
    pScaler->AttachTargetImage(&m_imageWindow, nullptr, nullptr);
    KGLAffine affine;
    GetViewTransform(affine);
    KGLPaintParam param;
    // The parameter holds only the address of the local affine, which has to stay alive until the
    // draw and Finish are done.
    param.pAffine = &affine;
    pScaler->DrawImage(param, &m_imageDisplay, nullptr);
    pScaler->Finish();
    pScaler->DetachTargetImage();
}

KGLPaintContextInterface *KGLNolvix3WindowProducer::GetPaintContext(KGLAbstractWindow *, int, int nReserved,
                                                                    KGLImage *pColor0, KGLImage *pDepth0, KGLImage *,
                                                                    KGLImage *)
{
    const KGLImageRect *pRect = reinterpret_cast<const KGLImageRect *>(intptr_t(nReserved));
    // The target is the caller's image if given, and otherwise the image that ShownImage picks, so
    // that painting lands on top of the finished 3D picture.
    if (pColor0 != nullptr)
        m_renderer.AttachTargetImage(pColor0, pDepth0, pRect);
    else if (SameSizes())
        m_renderer.AttachTargetImage(&m_imageDisplay, &m_zDisplay, nullptr);
    else
    {
        m_renderer.AttachTargetImage(&m_imageWindow, m_flagZBuffer ? &m_zWindow : nullptr, nullptr);
        // Carries out the depth clear that ReleasePaintContext noted at the end of an earlier
        // paint. The flag is reset so that the clear happens once per request.
        if (m_flagClearZ)
        {
            m_renderer.FillClearTarget(0, clearTargetZBuffer);
            m_flagClearZ = false;
        }
    }
    m_renderer.ResetTransformation();
    return &m_renderer;
}

void KGLNolvix3WindowProducer::ReleasePaintContext(KGLAbstractWindow *, KGLPaintContextInterface *, int)
{
    m_flagClearZ = m_renderer.IsClearZRequested();
    m_renderer.Finish();
    m_renderer.DetachTargetImage();
}

KGLImage &KGLNolvix3WindowProducer::ShownImage()
{
    // This choice must stay in step with ReleaseRenderContext and GetPaintContext, which use the
    // same size test to decide where the picture ends up.
    return SameSizes() ? m_imageDisplay : m_imageWindow;
}

void KGLNolvix3WindowProducer::Present(KGLAbstractWindow *, int, int)
{
    // Any scaling has been done by now, so the image is copied one to one from its top left
    // corner. Without a window handle or a DIB behind the image nothing is shown.
    KGLImage &image = ShownImage();
    KGLImageWin32DIBitmap *pBitmap = KGLImageWin32DIBitmap::GetFromImage(&image);
    if (pBitmap == nullptr || m_hWnd == nullptr)
        return;
    const KGLSize size = image.GetImageSize();
    HWND hWnd = static_cast<HWND>(m_hWnd);
    HDC hdc = ::GetDC(hWnd);
    if (hdc == nullptr)
        return;
    ::BitBlt(hdc, 0, 0, size.w, size.h, pBitmap->GetDC(), 0, 0, SRCCOPY);
    ::ReleaseDC(hWnd, hdc);
}

int KGLNolvix3WindowProducer::EnableZBuffer(KGLAbstractWindow *, bool bEnable)
{
    // Takes effect when a context is next requested. Resize creates the depth images whatever this
    // flag says, so switching it needs no allocation.
    m_flagZBuffer = bEnable;
    return 0;
}

int KGLNolvix3WindowProducer::EnableLayeredWindow(KGLAbstractWindow *, bool)
{
    return 0;
}

int KGLNolvix3WindowProducer::SetStereoDisplayMode(KGLAbstractWindow *, const wchar_t *, uint32_t, uint32_t)
{
    return 0;
}

bool KGLNolvix3WindowProducer::IsStereo()
{
    return false;
}

bool KGLNolvix3WindowProducer::IsStereoDisplayMode(KGLAbstractWindow *, const wchar_t *pwszMode)
{
    // Only a null or empty mode name matches, in line with IsStereo reporting false.
    return pwszMode == nullptr || pwszMode[0] == L'\0';
}

KGLSize KGLNolvix3WindowProducer::GetBufferSize(KGLSize &size)
{
    size.w = m_nDisplayWidth;
    size.h = m_nDisplayHeight;
    return size;
}

K3DRenderDevice *KGLNolvix3WindowProducer::GetRenderDevice()
{
    return nullptr;
}

} // namespace KovaraGL
