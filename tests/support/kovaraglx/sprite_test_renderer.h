// The sprite tests' renderer: a render-context interface whose paint face
// paints, through a software paint buffer, into the images attached to it,
// and whose 3D operations only record their arguments (projection screen,
// parallax, selected view, device calls; the recording double's).  Every
// paint call is recorded too, so a test can read both the pixels and the
// order of the draws.
//
// SpriteRendererHook installs it for the render-context kinds 0 to 2
// through the device hook (kind 3, the OpenGL one, answers null there) and
// keeps the renderers it made, in order, while they live.
#pragma once

#include "common/kovaragl/kgl_paint_buffer.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/model/k3d_device_hook.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kglx_test {

using namespace KovaraGL;

class SpriteTestRenderer : public threed_test::RecordingRenderContext
{
public:
    explicit SpriteTestRenderer(int32_t nKind = 1) : m_nKind(nKind) {}

    int32_t m_nKind;
    KGLPaintBuffer m_paint;
    // The images of the draws, in order.
    std::vector<KGLImageObject *> m_drawn;

    KGLImageObject *GetTargetImage() override
    {
        Note("GetTargetImage");
        return m_paint.GetTargetImage();
    }
    KGLImageObject *GetTargetZBuffer() override
    {
        Note("GetTargetZBuffer");
        return m_paint.GetTargetZBuffer();
    }
    int GetViewPort(KGLImageRect *a) override
    {
        Note("GetViewPort", a);
        return m_paint.GetViewPort(a);
    }
    int AttachTargetImage(KGLImageObject *a, KGLImageObject *b, const KGLImageRect *c) override
    {
        Note("AttachTargetImage", a, b, c);
        return m_paint.AttachTargetImage(a, b, c);
    }
    int DetachTargetImage() override
    {
        Note("DetachTargetImage");
        return m_paint.DetachTargetImage();
    }
    int AppendTransformation(const KGLAffine &a, uint32_t b) override
    {
        Note("AppendTransformation", a, b);
        return m_paint.AppendTransformation(a, b);
    }
    int SetTransformation(const KGLAffine &a, uint32_t b) override
    {
        Note("SetTransformation", a, b);
        return m_paint.SetTransformation(a, b);
    }
    int CurrentAffine(KGLAffine *a) override
    {
        Note("CurrentAffine", a);
        return m_paint.CurrentAffine(a);
    }
    int CurrentTransparency() override
    {
        Note("CurrentTransparency");
        return m_paint.CurrentTransparency();
    }
    int PushTransformation() override
    {
        Note("PushTransformation");
        return m_paint.PushTransformation();
    }
    int PopTransformation() override
    {
        Note("PopTransformation");
        return m_paint.PopTransformation();
    }
    int ResetTransformation() override
    {
        Note("ResetTransformation");
        return m_paint.ResetTransformation();
    }
    uint64_t SetPaintFlags(uint64_t a) override
    {
        Note("SetPaintFlags", a);
        return m_paint.SetPaintFlags(a);
    }
    uint64_t GetPaintFlags() override
    {
        Note("GetPaintFlags");
        return m_paint.GetPaintFlags();
    }
    int FillClearTarget(uint32_t a, uint64_t b) override
    {
        Note("FillClearTarget", a, b);
        return m_paint.FillClearTarget(a, b);
    }
    int FillRectangle(int32_t a, int32_t b, int32_t c, int32_t d, uint32_t e, double f, int32_t g) override
    {
        Note("FillRectangle", a, b, c, d, e, f, g);
        return m_paint.FillRectangle(a, b, c, d, e, f, g);
    }
    int FillPolygon(const float *a, uint32_t b, uint32_t c, double d, int32_t e) override
    {
        Note("FillPolygon", a, b, c, d, e);
        return m_paint.FillPolygon(a, b, c, d, e);
    }
    int DrawImage(const KGLPaintParam &a, KGLImageObject *b, const KGLImageRect *c) override
    {
        Note("DrawImage", a.nTransparency, b, c);
        m_drawn.push_back(b);
        return m_paint.DrawImage(a, b, c);
    }
    int DrawMesh(const float *a, const float *b, uint32_t c, uint32_t d, const KGLPaintParam &e, KGLImageObject *f,
                 const KGLImageRect *g) override
    {
        Note("DrawMesh", a, b, c, d, e.nTransparency, f, g);
        m_drawn.push_back(f);
        return m_paint.DrawMesh(a, b, c, d, e, f, g);
    }
    int DrawImages(uint32_t a, const KGLPaintParam *b, KGLImageObject *const *c, const KGLImageRect *d) override
    {
        Note("DrawImages", a, b, c, d);
        for (uint32_t i = 0; i < a; ++i)
            m_drawn.push_back(c[i]);
        return m_paint.DrawImages(a, b, c, d);
    }
    int Flush() override
    {
        Note("Flush");
        return m_paint.Flush();
    }
    int Finish() override
    {
        Note("Finish");
        return m_paint.Finish();
    }

    // The recorded calls whose line starts with the name.
    std::vector<std::string> CallsOf(const std::string &name) const
    {
        std::vector<std::string> calls;
        for (const std::string &call : m_calls)
            if (call.compare(0, name.size() + 1, name + "(") == 0)
                calls.push_back(call);
        return calls;
    }
};

// Installs the renderer for the kinds 0 to 2 while it lives and restores
// the hook it replaced.
class SpriteRendererHook
{
public:
    SpriteRendererHook() : m_pPrevious(SetDeviceHook(&s_hook)) { s_made.clear(); }
    ~SpriteRendererHook()
    {
        SetDeviceHook(m_pPrevious);
        s_made.clear();
    }
    SpriteRendererHook(const SpriteRendererHook &) = delete;
    SpriteRendererHook &operator=(const SpriteRendererHook &) = delete;

    // The renderers made so far that still live, oldest first.
    static const std::vector<SpriteTestRenderer *> &Made() { return s_made; }

private:
    static void Forget(threed_test::RecordingRenderContext *pRenderer)
    {
        s_made.erase(std::remove(s_made.begin(), s_made.end(), pRenderer), s_made.end());
    }
    static K3DRenderContextInterface *Make(int32_t nKind)
    {
        if (nKind < 0 || nKind > 2)
            return nullptr;
        SpriteTestRenderer *pRenderer = new SpriteTestRenderer(nKind);
        pRenderer->m_pfnOnDelete = &Forget;
        s_made.push_back(pRenderer);
        return pRenderer;
    }
    static K3DRenderContextInterface *MakeOnDevice(K3DRenderDevice *) { return Make(1); }

    const K3DDeviceHook *m_pPrevious;
    static inline std::vector<SpriteTestRenderer *> s_made;
    static inline const K3DDeviceHook s_hook = {nullptr, nullptr, &Make, &MakeOnDevice, nullptr, nullptr, nullptr};
};

} // namespace kglx_test
