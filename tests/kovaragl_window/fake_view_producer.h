// A view producer for tests: its transform is the test's, and it records
// the target images and the calls it receives.
#pragma once

#include "codec/kgl_affine.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"

#include <string>

namespace KovaraGL {

// Stands in for a real producer by answering with fixed values and drawing nothing. Some of the
// notifications append a word to one string, so a test can compare both which calls came and their
// order; the remaining methods leave no trace there. The transform flows the other way, from the
// test through a public member to whoever asks for it.
class FakeViewProducer : public KGLWindowViewProducer
{
public:
    uint32_t GetUpdateFlags() override { return 0; }
    void SetBufferSize(KGLAbstractWindow *, int, int) override { m_calls += "buffer "; }
    void SetClientSize(KGLAbstractWindow *, int, int) override { m_calls += "client "; }
    void AttachWindow(KGLAbstractWindow *) override { m_calls += "attach "; }
    void DetachWindow(KGLAbstractWindow *) override { m_calls += "detach "; }
    void OnWindowMoved(KGLAbstractWindow *) override { m_calls += "moved "; }
    bool EnterExclusiveMode(KGLAbstractWindow *, int, int, bool, const wchar_t *) override
    {
        // Each word ends in a space, so an expected string needs the trailing one too, as in
        // "attach exclusive ".
        m_calls += "exclusive ";
        return true;
    }
    void LeaveExclusiveMode(KGLAbstractWindow *) override {}
    void GetViewRect(KGLImageRect &) override {}
    // The false answer comes with the rectangle left as the caller passed it.
    bool GetClientArea(KGLImageRect &) override { return false; }
    void GetViewTransform(KGLAffine &affine) override { affine = m_affine; }
    int BeginUpdate(KGLAbstractWindow *) override { return 0; }
    void EndUpdate(KGLAbstractWindow *) override {}
    K3DRenderContextInterface *GetRenderContext(KGLAbstractWindow *, int, int, KGLImage *pColor0, KGLImage *pDepth0,
                                                KGLImage *pColor1, KGLImage *pDepth1) override
    {
        // Order is colour 0, depth 0, colour 1, depth 1. The next call overwrites them, and the
        // pointers are not owned, so they are valid only while the caller's images live.
        m_pTargets[0] = pColor0, m_pTargets[1] = pDepth0, m_pTargets[2] = pColor1, m_pTargets[3] = pDepth1;
        return nullptr;
    }
    void ReleaseRenderContext(KGLAbstractWindow *, K3DRenderContextInterface *, int) override {}
    KGLPaintContextInterface *GetPaintContext(KGLAbstractWindow *, int, int, KGLImage *, KGLImage *, KGLImage *,
                                              KGLImage *) override
    {
        // Unlike GetRenderContext, this does not record its images, so m_pTargets keeps the render
        // targets.
        return nullptr;
    }
    void ReleasePaintContext(KGLAbstractWindow *, KGLPaintContextInterface *, int) override {}
    void Present(KGLAbstractWindow *, int, int) override { m_calls += "present "; }
    int EnableZBuffer(KGLAbstractWindow *, bool) override { return 1; }
    int EnableLayeredWindow(KGLAbstractWindow *, bool) override { return 1; }
    int SetStereoDisplayMode(KGLAbstractWindow *, const wchar_t *, uint32_t, uint32_t) override { return 0; }
    bool IsStereo() override { return false; }
    bool IsStereoDisplayMode(KGLAbstractWindow *, const wchar_t *) override { return false; }
    // Hands back the caller's own value unchanged, so whatever size was passed in is the answer.
    KGLSize GetBufferSize(KGLSize &size) override { return size; }
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }

    // Read anew at each GetViewTransform, so a test can change it between two queries.
    KGLAffine m_affine{1, 0, 0, 1, 0, 0};
    KGLImage *m_pTargets[4] = {};
    std::string m_calls;
};

} // namespace KovaraGL
