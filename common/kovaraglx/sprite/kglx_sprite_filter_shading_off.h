// KovaraGL::KGLSpriteFilterShadingOff: blurs the sprite's buffer image by
// an amount that follows value 1 (blur scale × value 1 in 1/256 pixel), so
// an animated filter parameter takes the sprite in and out of focus; lays
// an optional colour over the blurred image, weighted by value 2; and in
// its transition mode also draws the sprite image itself with value 2 as an
// extra transparency.
//
// The blur runs on the graphics device when the render context's device
// offers the "GAUSSIAN_BLUR_1X9" effect shader: two separable passes of a
// deviation of at most 8 pixels, and for wider blurs a second stage that
// samples every third pixel.  Otherwise it runs in software on a
// quarter-size copy (two halvings), blurred and stretched back over the
// image; a blur narrower than the copy's smallest radius fades in over the
// sharp image instead.  The working images are kept between uses and made
// again only when their sizes change.
//
// Saved body (little-endian): the base filter's 32 bytes, u32 blur scale,
// u32 over colour (ARGB), u32 transition (bit 0).
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"

#include <cstdint>

namespace KovaraGL {

class K3DCustomShader;
class K3DGaussianBlurShaderInterface;
class K3DRenderContextInterface;

class NSL_EXPORT KGLSpriteFilterShadingOff : public KGLSpriteFilter
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteFilterShadingOff)

public:
    enum : uint32_t
    {
        // Blur per unit of value 1, in 1/256 pixel.
        defaultBlurScale = 32,
        bodyBytes = baseBodyBytes + 12,
        // The device shader's widest single stage, and the spacing of the
        // second stage's samples.
        deviceStageDeviation = 8,
        deviceSecondStageSpacing = 3,
        // Taps on each side of the software blur's centre.
        softwareBlurTaps = 8,
    };

    KGLSpriteFilterShadingOff();
    // Transform, values, blur scale, transition and over colour; no working
    // images.
    KGLSpriteFilterShadingOff(const KGLSpriteFilterShadingOff &filter);
    virtual ~KGLSpriteFilterShadingOff();

    KGLObject *Duplicate() override;
    // 0, or 1 when any word went out short.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short read of any word (nothing changed then).
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // The transition flag.
    bool IsDrawingFilter() override;
    // Without transition the image with the given parameter; with it, value
    // 2 combined into the transparency (nothing at 256 or more).
    void Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    // Blurs the image in place (nothing at a value 1 of 0 or less).
    void ApplyFilter(KGLPaintContextInterface *pContext, KGLImageObject *pImage) override;

    void SetTransition(bool bTransition, uint32_t rgbOverColor);
    bool IsTransition() const { return m_bTransition; }
    uint32_t GetOverColor() const { return m_rgbOverColor; }
    uint32_t GetBlurScale() const { return m_nBlurScale; }

    // The over colour weighted by value 2: each 8-bit component × n >> 8,
    // n being value 2 as unsigned and held to 256 (so a negative value 2
    // gives the colour unchanged).
    static uint32_t WeightOverColor(uint32_t rgbColor, int32_t nValue2);
    // The Gaussian blur shader of the context's device, or null (no
    // device, no such shader, or one of that name that is not a Gaussian
    // blur).
    static K3DCustomShader *FindBlurShader(KGLPaintContextInterface *pContext, K3DGaussianBlurShaderInterface **ppBlur);

    static NSLObject *CreateObject();

private:
    void BlurOnDevice(K3DRenderContextInterface *pContext, K3DCustomShader *pShader,
                      K3DGaussianBlurShaderInterface *pBlur, KGLImageObject *pImage);
    void BlurInSoftware(KGLPaintContextInterface *pContext, KGLImageObject *pImage);
    // Fills the target with the weighted over colour, when there is one.
    void FillOverColor(KGLPaintContextInterface *pContext, int32_t nWidth, int32_t nHeight);

    // Software path: 0 the half-size copy, 1 the quarter-size copy.
    KSystem::KObjectArray<KGLImage> m_reductions;
    KGLImage m_imageBlur1;
    KGLImage m_imageBlur2;
    uint32_t m_nBlurScale;
    bool m_bTransition;
    uint32_t m_rgbOverColor;
};

} // namespace KovaraGL
