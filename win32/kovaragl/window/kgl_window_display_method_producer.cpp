// The display-method producer: the frame through the method's images.
#include "win32/kovaragl/window/kgl_window_display_method_producer.h"

#include "win32/kovaragl/window/kgl_window_display_method.h"

// Routes a window's rendering through an installable display method. Calls from the window go on
// to the inner producer, but while a method is installed the render and paint contexts draw into
// images kept here, and Present hands those images to the method. SetClientSize has to come before
// the first such frame, because it is what creates the images. With no method installed, contexts
// are requested with the caller's own images.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowDisplayMethodProducer, KovaraGL::KGLWindowViewProducer)

namespace KovaraGL {

namespace {

// Colour images: BGR with alpha; the depth image: the depth format, kept
// for the device (buffer flag 0x100).
constexpr uint32_t kColorFormat = 0x4000003;
constexpr uint32_t kDepthFormat = 0x12005;
constexpr uint64_t kDepthFlags = 0x100;

void Create(KGLImage &image, uint32_t nFormat, uint64_t nFlags, int nWidth, int nHeight)
{
    KGLImageInfo info;
    info.format = nFormat;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    image.CreateBuffer(&info, nFlags, 1, 0);
}

} // namespace

KGLWindowDisplayMethodProducer::KGLWindowDisplayMethodProducer(KGLAbstractWindow *pWindow,
                                                               KGLWindowViewProducer *pInner)
    : m_pWindow(pWindow), m_nBufferWidth(0), m_nBufferHeight(0), m_nClientWidth(0), m_nClientHeight(0),
      m_pMethod(nullptr), m_pInner(pInner)
{}

// Both pointers are owned here. Deleting null does nothing, so this also works with no method
// installed or after TakeInnerProducer has cleared m_pInner.
KGLWindowDisplayMethodProducer::~KGLWindowDisplayMethodProducer()
{
    delete m_pMethod;
    delete m_pInner;
}

// The argument has to be a different object from the installed method, which is deleted before the
// new pointer is stored. Null ends the redirection, and the contexts then get the caller's images
// again.
void KGLWindowDisplayMethodProducer::SetDisplayMethod(KGLWindowDisplayMethod *pMethod)
{
    if (m_pMethod != nullptr)
    {
        // Detaching comes first because it is a call on the old method, which is gone after the
        // delete.
        m_pMethod->DetachWindow(m_pWindow);
        delete m_pMethod;
    }
    m_pMethod = pMethod;
    if (m_pMethod == nullptr)
        return;
    m_pMethod->AttachWindow(m_pWindow);
    // Replays the size remembered by SetClientSize, since a method installed later has missed that
    // call. Before the first SetClientSize the size passed is 0 by 0.
    m_pMethod->SetViewSize(m_pWindow, m_nClientWidth, m_nClientHeight);
    m_pMethod->OnWindowMoved(m_pWindow);
}

// Clearing m_pInner keeps the destructor from deleting a producer that now belongs to the caller.
// The forwarding methods use m_pInner without a null test, so none of them may be called after
// this.
KGLWindowViewProducer *KGLWindowDisplayMethodProducer::TakeInnerProducer()
{
    KGLWindowViewProducer *pInner = m_pInner;
    m_pInner = nullptr;
    return pInner;
}

uint32_t KGLWindowDisplayMethodProducer::GetUpdateFlags()
{
    return m_pInner->GetUpdateFlags();
}

void KGLWindowDisplayMethodProducer::SetBufferSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight)
{
    m_pInner->SetBufferSize(pWindow, nWidth, nHeight);
    m_nBufferWidth = nWidth;
    m_nBufferHeight = nHeight;
}

// The inner producer learns the size first, then the method, and the images are recreated last.
void KGLWindowDisplayMethodProducer::SetClientSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight)
{
    m_pInner->SetClientSize(pWindow, nWidth, nHeight);
    if (m_pMethod != nullptr)
        m_pMethod->SetViewSize(pWindow, nWidth, nHeight);
    m_nClientWidth = nWidth;
    m_nClientHeight = nHeight;
    // The images follow the client size, not the buffer size. They are created even with no method
    // installed, so that one installed later finds them ready; the second colour image is likewise
    // made whether or not the method is stereo.
    Create(m_Color0, kColorFormat, 0, nWidth, nHeight);
    Create(m_Color1, kColorFormat, 0, nWidth, nHeight);
    Create(m_Depth, kDepthFormat, kDepthFlags, nWidth, nHeight);
}

void KGLWindowDisplayMethodProducer::AttachWindow(KGLAbstractWindow *pWindow)
{
    m_pInner->AttachWindow(pWindow);
    if (m_pMethod != nullptr)
        m_pMethod->AttachWindow(pWindow);
}

void KGLWindowDisplayMethodProducer::DetachWindow(KGLAbstractWindow *pWindow)
{
    m_pInner->DetachWindow(pWindow);
    if (m_pMethod != nullptr)
        m_pMethod->DetachWindow(pWindow);
}

void KGLWindowDisplayMethodProducer::OnWindowMoved(KGLAbstractWindow *pWindow)
{
    m_pInner->OnWindowMoved(pWindow);
    if (m_pMethod != nullptr)
        m_pMethod->OnWindowMoved(pWindow);
}

// Exclusive mode is purely the method's business: the inner producer is not asked, and without a
// method the answer is false.
bool KGLWindowDisplayMethodProducer::EnterExclusiveMode(KGLAbstractWindow *pWindow, int nBitsPerPixel, int nFrequency,
                                                        bool bChangeMode, const wchar_t *pwszMonitor)
{
    return m_pMethod != nullptr &&
           m_pMethod->EnterExclusiveMode(pWindow, nBitsPerPixel, nFrequency, bChangeMode, pwszMonitor);
}

void KGLWindowDisplayMethodProducer::LeaveExclusiveMode(KGLAbstractWindow *pWindow)
{
    if (m_pMethod != nullptr)
        m_pMethod->LeaveExclusiveMode(pWindow);
}

void KGLWindowDisplayMethodProducer::GetViewRect(KGLImageRect &rect)
{
    m_pInner->GetViewRect(rect);
}

bool KGLWindowDisplayMethodProducer::GetClientArea(KGLImageRect &rect)
{
    return m_pInner->GetClientArea(rect);
}

void KGLWindowDisplayMethodProducer::GetViewTransform(KGLAffine &affine)
{
    m_pInner->GetViewTransform(affine);
}

int KGLWindowDisplayMethodProducer::BeginUpdate(KGLAbstractWindow *pWindow)
{
    return m_pInner->BeginUpdate(pWindow);
}

void KGLWindowDisplayMethodProducer::EndUpdate(KGLAbstractWindow *pWindow)
{
    m_pInner->EndUpdate(pWindow);
}

// With a method installed the four image arguments are ignored and the wrapper's images take their
// place, so the frame ends up where Present looks for it.
K3DRenderContextInterface *KGLWindowDisplayMethodProducer::GetRenderContext(KGLAbstractWindow *pWindow, int nFlag,
                                                                            int nReserved, KGLImage *pColor0,
                                                                            KGLImage *pDepth0, KGLImage *pColor1,
                                                                            KGLImage *pDepth1)
{
    if (m_pMethod == nullptr)
        return m_pInner->GetRenderContext(pWindow, nFlag, nReserved, pColor0, pDepth0, pColor1, pDepth1);
    const bool bStereo = m_pMethod->IsStereo();
    // Both eyes share m_Depth. A mono method gets null for the second colour and depth image, so
    // only m_Color0 is drawn.
    return m_pInner->GetRenderContext(pWindow, nFlag, nReserved, &m_Color0, &m_Depth, bStereo ? &m_Color1 : nullptr,
                                      bStereo ? &m_Depth : nullptr);
}

// The context came from the inner producer in either case, so it goes back there whether or not a
// method is installed.
void KGLWindowDisplayMethodProducer::ReleaseRenderContext(KGLAbstractWindow *pWindow,
                                                          K3DRenderContextInterface *pContext, int nFlag)
{
    m_pInner->ReleaseRenderContext(pWindow, pContext, nFlag);
}

KGLPaintContextInterface *KGLWindowDisplayMethodProducer::GetPaintContext(KGLAbstractWindow *pWindow, int nFlag,
                                                                          int nReserved, KGLImage *pColor0,
                                                                          KGLImage *pDepth0, KGLImage *pColor1,
                                                                          KGLImage *pDepth1)
{
    if (m_pMethod == nullptr)
        return m_pInner->GetPaintContext(pWindow, nFlag, nReserved, pColor0, pDepth0, pColor1, pDepth1);
    // Makes the same choice of images as GetRenderContext, so painted and rendered content land in
    // the same buffers.
    const bool bStereo = m_pMethod->IsStereo();
    return m_pInner->GetPaintContext(pWindow, nFlag, nReserved, &m_Color0, &m_Depth, bStereo ? &m_Color1 : nullptr,
                                     bStereo ? &m_Depth : nullptr);
}

void KGLWindowDisplayMethodProducer::ReleasePaintContext(KGLAbstractWindow *pWindow, KGLPaintContextInterface *pContext,
                                                         int nFlag)
{
    m_pInner->ReleasePaintContext(pWindow, pContext, nFlag);
}

// The inner producer's Present is not called, and both integer arguments are ignored. The second
// image is passed only for a stereo method, matching what the contexts were given to draw into.
void KGLWindowDisplayMethodProducer::Present(KGLAbstractWindow *pWindow, int, int)
{
    if (m_pMethod != nullptr)
        m_pMethod->Present(pWindow, &m_Color0, m_pMethod->IsStereo() ? &m_Color1 : nullptr);
}

int KGLWindowDisplayMethodProducer::EnableZBuffer(KGLAbstractWindow *, bool)
{
    return 0;
}

int KGLWindowDisplayMethodProducer::EnableLayeredWindow(KGLAbstractWindow *, bool)
{
    return 0;
}

// Without a method there is nothing to take the parameter, and the result is 1; otherwise the
// method's own result is returned.
int KGLWindowDisplayMethodProducer::SetStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode,
                                                         uint32_t nLow, uint32_t nHigh)
{
    return m_pMethod != nullptr ? m_pMethod->SetStereoParameter(pWindow, pwszMode, nLow, nHigh) : 1;
}

// Stereo depends on the installed method alone; the inner producer is not consulted.
bool KGLWindowDisplayMethodProducer::IsStereo()
{
    return m_pMethod != nullptr && m_pMethod->IsStereo();
}

bool KGLWindowDisplayMethodProducer::IsStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode)
{
    return m_pMethod != nullptr && m_pMethod->IsStereoMode(pWindow, pwszMode);
}

KGLSize KGLWindowDisplayMethodProducer::GetBufferSize(KGLSize &size)
{
    return m_pInner->GetBufferSize(size);
}

K3DRenderDevice *KGLWindowDisplayMethodProducer::GetRenderDevice()
{
    return m_pInner->GetRenderDevice();
}

} // namespace KovaraGL
