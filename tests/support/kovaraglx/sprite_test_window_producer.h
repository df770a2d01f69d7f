// A view producer for window tests: it renders every frame with the sprite
// tests' renderer into a 32-bit image of the client size and presents that
// image into the window with a GDI block transfer from its DIB section.
//
// SpriteTestWindowProducer::Install sets it as the producer of the
// software-view windows made while the installer lives.
#pragma once

#include "codec/kgl_affine.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"
#include "win32/kovaragl/window/kgl_window_display_method.h"

namespace kglx_test {

// Draws window frames into one image in memory that it owns, through one renderer that serves both
// render and paint contexts. A size reported by the window creates the image, a context request
// attaches it to the renderer, the release finishes and detaches it, and Present copies it into
// the window. Until a size has been accepted, context requests answer null and Present copies
// nothing. The images a caller passes with a request are ignored.
class SpriteTestWindowProducer : public KGLWindowViewProducer
{
public:
    uint32_t GetUpdateFlags() override { return 0; }
    void SetBufferSize(KGLAbstractWindow *, int nWidth, int nHeight) override { Resize(nWidth, nHeight); }
    void SetClientSize(KGLAbstractWindow *, int nWidth, int nHeight) override { Resize(nWidth, nHeight); }
    void AttachWindow(KGLAbstractWindow *) override {}
    void DetachWindow(KGLAbstractWindow *) override {}
    void OnWindowMoved(KGLAbstractWindow *) override {}
    bool EnterExclusiveMode(KGLAbstractWindow *, int, int, bool, const wchar_t *) override { return false; }
    void LeaveExclusiveMode(KGLAbstractWindow *) override {}
    void GetViewRect(KGLImageRect &rect) override { rect = KGLImageRect(0, 0, m_nWidth, m_nHeight); }
    bool GetClientArea(KGLImageRect &rect) override
    {
        rect = KGLImageRect(0, 0, m_nWidth, m_nHeight);
        return true;
    }
    void GetViewTransform(KGLAffine &affine) override { affine = KGLAffine{1, 0, 0, 1, 0, 0}; }
    int BeginUpdate(KGLAbstractWindow *) override { return 0; }
    void EndUpdate(KGLAbstractWindow *) override {}
    K3DRenderContextInterface *GetRenderContext(KGLAbstractWindow *, int, int, KGLImage *, KGLImage *, KGLImage *,
                                                KGLImage *) override
    {
        if (m_nWidth <= 0 || m_nHeight <= 0)
            return nullptr;
        m_renderer.AttachTargetImage(&m_target, nullptr, nullptr);
        return &m_renderer;
    }
    void ReleaseRenderContext(KGLAbstractWindow *, K3DRenderContextInterface *, int) override
    {
        // Finish runs while the image is still attached, so drawing it completes still has its
        // target; the detach has to come second.
        m_renderer.Finish();
        m_renderer.DetachTargetImage();
    }
    KGLPaintContextInterface *GetPaintContext(KGLAbstractWindow *pWindow, int nFlag, int nReserved, KGLImage *pColor0,
                                              KGLImage *pDepth0, KGLImage *pColor1, KGLImage *pDepth1) override
    {
        return GetRenderContext(pWindow, nFlag, nReserved, pColor0, pDepth0, pColor1, pDepth1);
    }
    void ReleasePaintContext(KGLAbstractWindow *pWindow, KGLPaintContextInterface *, int nFlag) override
    {
        // Null is enough here because ReleaseRenderContext ignores its context argument and works
        // on m_renderer.
        ReleaseRenderContext(pWindow, nullptr, nFlag);
    }
    void Present(KGLAbstractWindow *pWindow, int, int) override
    {
        if (m_nWidth > 0 && m_nHeight > 0)
            KGLWindowGDIDisplayMethod::PresentImage(pWindow, &m_target);
        // Counts calls, not copies: a Present before the first accepted size still adds one.
        ++m_nPresents;
    }
    int EnableZBuffer(KGLAbstractWindow *, bool) override { return 1; }
    int EnableLayeredWindow(KGLAbstractWindow *, bool) override { return 1; }
    int SetStereoDisplayMode(KGLAbstractWindow *, const wchar_t *, uint32_t, uint32_t) override { return 1; }
    bool IsStereo() override { return false; }
    bool IsStereoDisplayMode(KGLAbstractWindow *, const wchar_t *) override { return false; }
    // Before the first accepted size the caller's value is left as it was and returned unchanged.
    KGLSize GetBufferSize(KGLSize &size) override
    {
        if (m_nWidth > 0 && m_nHeight > 0)
            size = KGLSize(m_nWidth, m_nHeight);
        return size;
    }
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }

    KGLImage &GetTarget() { return m_target; }
    SpriteTestRenderer &GetRenderer() { return m_renderer; }
    int GetPresentCount() const { return m_nPresents; }

    // Installs the producer hook of the software-view windows while it
    // lives; the last producer made is kept for the test.
    class Install
    {
    public:
        // Clears the producer left by an earlier installer, so Last answers null until a window
        // makes a new one. Nested installers must end in reverse order, as each puts back the
        // factory it found.
        Install() : m_pfnPrevious(KGLGenericWindowQVX3View::SetProducerFactory(&Make)) { s_pLast = nullptr; }
        ~Install() { KGLGenericWindowQVX3View::SetProducerFactory(m_pfnPrevious); }
        Install(const Install &) = delete;
        Install &operator=(const Install &) = delete;
        static SpriteTestWindowProducer *Last() { return s_pLast; }

    private:
        static KGLWindowViewProducer *Make()
        {
            // The caller of the factory receives the object; s_pLast is only a second pointer to
            // it and must not be used once that producer is deleted.
            s_pLast = new SpriteTestWindowProducer;
            return s_pLast;
        }
        KGLGenericWindowQVX3View::ProducerFactory m_pfnPrevious;
        static inline SpriteTestWindowProducer *s_pLast = nullptr;
    };

private:
    // Buffer and client sizes both end here, so the later call wins. The stored size changes only
    // after CreateImage succeeds: after 640 x 480, a call with 0 x 0 creates nothing and leaves
    // 640 x 480 and its image in use.
    void Resize(int nWidth, int nHeight)
    {
        // An unchanged size keeps the image and the pixels already drawn in it.
        if (nWidth == m_nWidth && nHeight == m_nHeight)
            return;
        if (nWidth > 0 && nHeight > 0 && m_target.CreateImage(nWidth, nHeight, formatRGB, 32, 0, 1, 0) == 0) {
            m_nWidth = nWidth;
            m_nHeight = nHeight;
        }
    }

    // A member rather than a product of SpriteRendererHook, so it is missing from Made() and
    // callers must not delete the context they are given.
    SpriteTestRenderer m_renderer;
    KGLImage m_target;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nPresents = 0;
};

} // namespace kglx_test
