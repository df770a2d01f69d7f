// KovaraGL::KGLWindowDisplayMethodProducer: wraps a window's view producer
// while a stereo display method is installed.  The frame is rendered into
// the wrapper's own images (colour 0, colour 1 for stereo, one shared depth
// image) and handed to the method to present; everything else goes to the
// inner producer.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"

namespace KovaraGL {

class KGLWindowDisplayMethod;

class NSL_EXPORT KGLWindowDisplayMethodProducer : public KGLWindowViewProducer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowDisplayMethodProducer)

public:
    // The inner producer is owned.
    KGLWindowDisplayMethodProducer(KGLAbstractWindow *pWindow, KGLWindowViewProducer *pInner);
    // Deletes the method and the inner producer.
    virtual ~KGLWindowDisplayMethodProducer();

    // Detaches and deletes the installed method; the new one (owned; null
    // allowed) is attached, sized to the client and told the window
    // position.
    void SetDisplayMethod(KGLWindowDisplayMethod *pMethod);
    KGLWindowDisplayMethod *GetDisplayMethod() const { return m_pMethod; }
    // Hands the inner producer out (no longer owned).
    KGLWindowViewProducer *TakeInnerProducer();
    KGLWindowViewProducer *GetInnerProducer() const { return m_pInner; }
    KGLImage &GetColorImage(int nIndex) { return nIndex == 1 ? m_Color1 : m_Color0; }
    KGLImage &GetDepthImage() { return m_Depth; }

    uint32_t GetUpdateFlags() override;
    void SetBufferSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    void SetClientSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    void AttachWindow(KGLAbstractWindow *pWindow) override;
    void DetachWindow(KGLAbstractWindow *pWindow) override;
    void OnWindowMoved(KGLAbstractWindow *pWindow) override;
    bool EnterExclusiveMode(KGLAbstractWindow *pWindow, int nBitsPerPixel, int nFrequency, bool bChangeMode,
                            const wchar_t *pwszMonitor) override;
    void LeaveExclusiveMode(KGLAbstractWindow *pWindow) override;
    void GetViewRect(KGLImageRect &rect) override;
    bool GetClientArea(KGLImageRect &rect) override;
    void GetViewTransform(KGLAffine &affine) override;
    int BeginUpdate(KGLAbstractWindow *pWindow) override;
    void EndUpdate(KGLAbstractWindow *pWindow) override;
    K3DRenderContextInterface *GetRenderContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved, KGLImage *pColor0,
                                                KGLImage *pDepth0, KGLImage *pColor1, KGLImage *pDepth1) override;
    void ReleaseRenderContext(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext, int nFlag) override;
    KGLPaintContextInterface *GetPaintContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved, KGLImage *pColor0,
                                              KGLImage *pDepth0, KGLImage *pColor1, KGLImage *pDepth1) override;
    void ReleasePaintContext(KGLAbstractWindow *pWindow, KGLPaintContextInterface *pContext, int nFlag) override;
    void Present(KGLAbstractWindow *pWindow, int nFlag, int nFlag2) override;
    int EnableZBuffer(KGLAbstractWindow *pWindow, bool bEnable) override;
    int EnableLayeredWindow(KGLAbstractWindow *pWindow, bool bEnable) override;
    int SetStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow,
                             uint32_t nHigh) override;
    bool IsStereo() override;
    bool IsStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) override;
    KGLSize GetBufferSize(KGLSize &size) override;
    K3DRenderDevice *GetRenderDevice() override;

protected:
    KGLAbstractWindow *m_pWindow;
    int32_t m_nBufferWidth, m_nBufferHeight;
    int32_t m_nClientWidth, m_nClientHeight;
    KGLWindowDisplayMethod *m_pMethod;
    KGLWindowViewProducer *m_pInner;
    KGLImage m_Color0;
    KGLImage m_Color1;
    KGLImage m_Depth;
};

} // namespace KovaraGL
