// KovaraGL::K3DHybridRenderContext: a render context with two renderers.
// The standard software renderer does all 3D work and the 2D work on
// software images; an optional partner render context (one backed by a
// device, for example) paints 2D while no 3D rendering goes on.  Between
// Begin3DRenderer and End3DRenderer the target moves from the partner to the
// standard renderer and back, so one target is painted by the partner and
// rendered in 3D by the software renderer in the same frame.
//
// Partner mode: 3D not active, a partner present and the target not a
// software image.  Transformations and paint flags go to both renderers, so
// either can take the target over with the same state.
//
// No lock: used from one thread at a time.
#pragma once

#include "threed/model/k3d_render_context.h"

namespace KovaraGL {

class NSL_EXPORT K3DHybridRenderContext : public K3DRenderContext
{
    NSL_DECLARE_RUNTIME_CLASS(K3DHybridRenderContext)

public:
    // Owns a new standard render context; no partner.
    K3DHybridRenderContext();
    // Owns both (either may be null).
    K3DHybridRenderContext(K3DRenderContextInterface *pRenderer, K3DRenderContextInterface *pPartner);
    // Deletes the partner, then the owned renderer.
    virtual ~K3DHybridRenderContext();

    K3DRenderContextInterface *GetPartner() const { return m_pPartner; }
    bool IsPartnerMode() const { return !m_flag3DActive && m_pPartner != nullptr && !m_flagSoftwareTarget; }

    KGLImageObject *GetTargetImage() override;
    KGLImageObject *GetTargetZBuffer() override;
    int GetViewPort(KGLImageRect *pRect) override;
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int AppendTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int SetTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    uint64_t GetPaintFlags() override;
    int FillClearTarget(uint32_t argb, uint64_t clearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override;
    int Flush() override;
    int Finish() override;
    int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;

private:
    // The renderer of 2D work now: the partner in partner mode, else the
    // standard one (null when there is none).
    K3DRenderContextInterface *Route() const { return IsPartnerMode() ? m_pPartner : m_pRenderer; }
    // The standard renderer attaches the stored target's image objects.
    int AttachToStandard();

    bool m_flag3DActive = false;
    bool m_flagSoftwareTarget = false;
    bool m_flagRect = false;
    K3DRenderContextInterface *m_pPartner = nullptr;
    KGLImageRect m_rect;
};

} // namespace KovaraGL
