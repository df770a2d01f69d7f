// KovaraGL::KGLNolvix3WindowProducer: the software view producer of the
// engine's generic windows.  Every frame is rendered by the render-polygon
// bridge into a display image of a fixed logical size; when the client area
// differs, the display image is scaled (letterboxed) into a window-sized
// image, which a GDI block transfer copies to the window.
//
// All operations but DetachWindow run on the window's thread.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "threed/render/kgl_render_polygon_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLNolvix3WindowProducer : public KGLWindowViewProducer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLNolvix3WindowProducer)

public:
    // The bridge on a drawing context of its own, released with it.
    class NSL_EXPORT StandardRenderer : public KGLRenderPolygonInterface
    {
        NSL_DECLARE_RUNTIME_CLASS(StandardRenderer)

    public:
        StandardRenderer();
        virtual ~StandardRenderer();
    };

    KGLNolvix3WindowProducer();
    virtual ~KGLNolvix3WindowProducer();

    // The creation hook of the software-view windows.
    static KGLWindowViewProducer *CreateProducer();

    uint32_t GetUpdateFlags() override;
    // Recreates the display image and z-buffer when the size changes.
    void SetBufferSize(KGLAbstractWindow *pWindow, int nWidth, int nHeight) override;
    // The same for the window image and z-buffer.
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
    // The renderer on one parallax view of the display image (or of the
    // images given); nReserved is the address of a KGLImageRect or 0.
    K3DRenderContextInterface *GetRenderContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved, KGLImage *pColor0,
                                                KGLImage *pDepth0, KGLImage *pColor1, KGLImage *pDepth1) override;
    // Finishes the renderer and scales the display image into the window
    // image.
    void ReleaseRenderContext(KGLAbstractWindow *pWindow, K3DRenderContextInterface *pContext, int nFlag) override;
    // The renderer at window size.
    KGLPaintContextInterface *GetPaintContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved, KGLImage *pColor0,
                                              KGLImage *pDepth0, KGLImage *pColor1, KGLImage *pDepth1) override;
    void ReleasePaintContext(KGLAbstractWindow *pWindow, KGLPaintContextInterface *pContext, int nFlag) override;
    // Copies the finished image to the window.
    void Present(KGLAbstractWindow *pWindow, int nFlag, int nFlag2) override;
    int EnableZBuffer(KGLAbstractWindow *pWindow, bool bEnable) override;
    int EnableLayeredWindow(KGLAbstractWindow *pWindow, bool bEnable) override;
    int SetStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode, uint32_t nLow,
                             uint32_t nHigh) override;
    bool IsStereo() override;
    // True for a null or empty name only.
    bool IsStereoDisplayMode(KGLAbstractWindow *pWindow, const wchar_t *pwszMode) override;
    KGLSize GetBufferSize(KGLSize &size) override;
    K3DRenderDevice *GetRenderDevice() override;

    // For the tests.
    StandardRenderer &Renderer() { return m_renderer; }
    KGLImage &DisplayImage() { return m_imageDisplay; }
    KGLImage &WindowImage() { return m_imageWindow; }
    KGLImage &WindowZBuffer() { return m_zWindow; }
    uint32_t ImageCreations() const { return m_nImageCreations; }
    void *WindowHandle() const { return m_hWnd; }

private:
    void RecomputeViewRect();
    // (Re)creates an image and its z-buffer when the size changes.
    void Resize(KGLImage &image, KGLImage &zBuffer, int32_t &nStoredWidth, int32_t &nStoredHeight, int nWidth,
                int nHeight);
    // The image the window shows: the window image when the sizes differ.
    KGLImage &ShownImage();
    bool SameSizes() const { return m_nDisplayWidth == m_nWindowWidth && m_nDisplayHeight == m_nWindowHeight; }

    KSystem::KSyncReference m_refWindow;
    void *m_hWnd = nullptr;
    StandardRenderer m_renderer;
    KGLPaintBuffer m_paintBuffer;
    bool m_flagZBuffer = false;
    bool m_flagClearZ = false;
    int32_t m_nDisplayWidth = 0;
    int32_t m_nDisplayHeight = 0;
    int32_t m_nWindowWidth = 0;
    int32_t m_nWindowHeight = 0;
    KGLImageRect m_rectView;
    KGLImage m_imageDisplay;
    KGLImage m_zDisplay;
    KGLImage m_imageWindow;
    KGLImage m_zWindow;
    uint32_t m_nImageCreations = 0;
};

} // namespace KovaraGL
