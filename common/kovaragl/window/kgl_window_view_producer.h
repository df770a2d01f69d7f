// KovaraGL::KGLWindowViewProducer: the interface through which a window
// draws.  Each frame the window asks its producer for render and paint
// contexts, lets its paint listeners draw into them and asks the producer
// to present the result; the producer also places the view inside the
// client area and maps points between view and client coordinates.
//
// KGLWindowViewSynchronizer is a class record only.
#pragma once

#include "base/nsl_object.h"
#include "codec/kgl_point.h"

#include <cstdint>

namespace KovaraGL {

class KGLAbstractWindow;
class KGLImage;
class KGLPaintContextInterface;
class K3DRenderContextInterface;
class K3DRenderDevice;
struct KGLAffine;
struct KGLImageRect;

class NSL_EXPORT KGLWindowViewProducer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowViewProducer)

public:
    KGLWindowViewProducer() {}
    virtual ~KGLWindowViewProducer();
    KGLWindowViewProducer(const KGLWindowViewProducer &) = delete;
    KGLWindowViewProducer &operator=(const KGLWindowViewProducer &) = delete;

    // Bit 0 set: a requested update is rendered at once on the calling
    // thread; clear: the window invalidates and its UI thread paints.
    virtual uint32_t GetUpdateFlags() = 0;
    // The logical display size (the render buffers' size).
    virtual void SetBufferSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) = 0;
    // The client-area size.
    virtual void SetClientSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) = 0;
    virtual void AttachWindow(KGLAbstractWindow *pWindow) = 0;
    virtual void DetachWindow(KGLAbstractWindow *pWindow) = 0;
    virtual void OnWindowMoved(KGLAbstractWindow *pWindow) = 0;
    // True: the producer went full screen itself, and the window changes
    // neither the display mode nor its placement.
    virtual bool EnterExclusiveMode(KGLAbstractWindow *pWindow, int nBitsPerPixel, int nFrequency, bool bChangeMode,
                                    const wchar_t *pwszMonitor) = 0;
    virtual void LeaveExclusiveMode(KGLAbstractWindow *pWindow) = 0;
    // The view's rectangle inside the client area.
    virtual void GetViewRect(KGLImageRect &rect) = 0;
    // True when the producer filled the outer rectangle; false: the window
    // uses its own client rectangle.
    virtual bool GetClientArea(KGLImageRect &rect) = 0;
    // The affine map from view to client coordinates.
    virtual void GetViewTransform(KGLAffine &affine) = 0;
    // A point (x, y) in view coordinates mapped to client coordinates, in
    // place.
    virtual void ViewToClient(double *pPoint);
    // The inverse map; a singular transform sends every point to (0, 0).
    virtual void ClientToView(double *pPoint);
    // 0: go on with the frame; non-zero: skip it.
    virtual int BeginUpdate(KGLAbstractWindow *pWindow) = 0;
    virtual void EndUpdate(KGLAbstractWindow *pWindow) = 0;
    // Target images may be null (the producer's own targets).
    virtual K3DRenderContextInterface *GetRenderContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved,
                                                        KGLImage *pColor0, KGLImage *pDepth0, KGLImage *pColor1,
                                                        KGLImage *pDepth1) = 0;
    virtual void ReleaseRenderContext(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext, int nFlag) = 0;
    virtual KGLPaintContextInterface *GetPaintContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved,
                                                      KGLImage *pColor0, KGLImage *pDepth0, KGLImage *pColor1,
                                                      KGLImage *pDepth1) = 0;
    virtual void ReleasePaintContext(KGLAbstractWindow *pWindow, KGLPaintContextInterface *pContext, int nFlag) = 0;
    // Puts the finished frame on the window.
    virtual void Present(KGLAbstractWindow *pWindow, int nFlag, int nFlag2) = 0;
    virtual int EnableZBuffer(KGLAbstractWindow *pWindow, bool bEnable) = 0;
    // Non-zero: refused, the window stays unlayered.
    virtual int EnableLayeredWindow(KGLAbstractWindow *pWindow, bool bEnable) = 0;
    // 0: accepted.
    virtual int SetStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow,
                                     uint32_t nHigh) = 0;
    // True: contexts carry two parallax views.
    virtual bool IsStereo() = 0;
    // Whether the named mode is the current one.
    virtual bool IsStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) = 0;
    virtual KGLSize GetBufferSize(KGLSize &size) = 0;
    // The window brackets each frame with the device's begin and end.
    virtual K3DRenderDevice *GetRenderDevice() = 0;
};

// A class record with no operations.
class NSL_EXPORT KGLWindowViewSynchronizer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowViewSynchronizer)
};

} // namespace KovaraGL
