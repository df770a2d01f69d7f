// The emissive glow (one image channel blurred at reduced size and laid
// over the picture) and the curtain (the glow of the colour image, then a
// colour fill).
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/scene/k3d_scene_effector.h"

#include <cmath>

const NSLRuntimeClass KovaraGL::K3DSceneEmissiveGlowEffector::m_RuntimeClass = {
    "KovaraGL::K3DScene::EmissiveGlowEffector", &KovaraGL::K3DSceneEffector::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneEmissiveGlowEffector, KovaraGL::K3DSceneEffector)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneEmissiveGlowEffector)
const NSLRuntimeClass KovaraGL::K3DSceneCurtainEffector::m_RuntimeClass = {
    "KovaraGL::K3DScene::CurtainEffector", &KovaraGL::K3DSceneEmissiveGlowEffector::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneCurtainEffector, KovaraGL::K3DSceneEmissiveGlowEffector)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneCurtainEffector)

namespace KovaraGL {

namespace {

// The arguments run column by column: (a, b) is the first column, (c, d) the second and (tx, ty)
// the shift, so a pure scale passes its factors as a and d.
KGLAffine Affine(float a, float b, float c, float d, float tx, float ty)
{
    KGLAffine affine;
    affine.a11 = a;
    affine.a21 = b;
    affine.a12 = c;
    affine.a22 = d;
    affine.a13 = tx;
    affine.a23 = ty;
    return affine;
}

// The negated test also sends NaN to 1, and the cap of 2^30 is applied before the cast, which
// would be undefined for a larger double. A side of 3 at scale 8 gives 0.375, which rounds to 0
// and comes back as 1.
int32_t RoundAtLeastOne(double v)
{
    const double r = std::round(v);
    if (!(r >= 1.0))
        return 1;
    return r > 1073741824.0 ? 1073741824 : (int32_t)r;
}

} // namespace

// Glow -------------------------------------------------------------------------

K3DSceneEmissiveGlowEffector::~K3DSceneEmissiveGlowEffector() {}

uint32_t K3DSceneEmissiveGlowEffector::GetLayerChannels()
{
    if (m_nSourceChannel < 0 || m_nSourceChannel > 31)
        return 0;
    // Bit 0 is masked off, so the colour image is not asked for as an extra channel: channel 3
    // gives 8, channel 0 gives 0. The range test above keeps the shift defined.
    return (1u << m_nSourceChannel) & ~1u;
}

void K3DSceneEmissiveGlowEffector::SetSamplingScale(float v)
{
    // Zero, negative values and NaN fail this test and leave the old scale, since DrawLayer
    // divides by it.
    if (v > 0)
        m_fpSamplingScale = v;
}

// The blur is split into one pass along x and one along y: source to work image 0 (w2 by h), then
// to work image 1 (w2 by h2), which is drawn enlarged. Nothing is drawn to pContext before that
// last step, so an early return leaves the picture without a glow.
void K3DSceneEmissiveGlowEffector::DrawLayer(K3DScene *, K3DRenderContextInterface *pContext,
                                             KGLImageObject *const *ppImages, uint32_t nImages, KGLImageObject *)
{
    // 1. and 2. Strength, device, channel and shader.
    if (m_fpAlpha <= 0.001f || m_fpBlur <= 0.001f || pContext == nullptr || ppImages == nullptr)
        return;
    if (m_nSourceChannel < 0 || m_nSourceChannel > 31)
        return;
    K3DRenderDevice *pDevice = pContext->GetRenderDevice(0, 0);
    if (pDevice == nullptr)
        return;
    if (m_nSourceChannel != 0)
    {
        K3DRenderingCapacity capacity{};
        pContext->GetRenderingCapacity(&capacity);
        if ((capacity.nFeatureFlags & capacityExtraColorChannels) == 0)
            return;
    }
    K3DCustomShader *pShader = pDevice->GetShader(L"GAUSSIAN_BLUR_1X9");
    K3DGaussianBlurShaderInterface *pBlur = KSystem::TypedCast<K3DGaussianBlurShaderInterface>(pShader);
    if (pBlur == nullptr || (uint32_t)m_nSourceChannel >= nImages || ppImages[m_nSourceChannel] == nullptr)
        return;
    KGLImageObject *pSource = ppImages[m_nSourceChannel];

    // 3. and 4. The reduced size and the work images.
    const KGLSize size = pSource->GetImageSize();
    if (size.w <= 0 || size.h <= 0)
        return;
    const int32_t w = size.w, h = size.h;
    const int32_t w2 = RoundAtLeastOne((double)w / m_fpSamplingScale);
    const int32_t h2 = RoundAtLeastOne((double)h / m_fpSamplingScale);
    // The ratios come from the rounded sizes, so the reduced image fills its work image exactly: w
    // = 1001 at scale 4 gives w2 = 250 and sx = 250/1001, not 0.25.
    const float sx = (float)w2 / (float)w;
    const float sy = (float)h2 / (float)h;
    if (!m_stage.EnsureWork(0, w2, h) || !m_stage.EnsureWork(1, w2, h2))
        return;

    // 5. The blur renderer with the shader.
    K3DRenderContextInterface *pRenderer = m_stage.PrepareRenderer(pDevice);
    if (pRenderer == nullptr)
        return;
    pBlur->SetDeviation(m_fpBlur);
    pBlur->SetGain(m_fpBrightness);
    pRenderer->AttachCustomShader(pShader);

    // 6. Horizontal pass, reducing the width.
    KGLPaintParam param;
    param.nFlags = paintSmoothStretch;
    // The shift of sx / 2 is half a source pixel measured in the reduced image: 0.125 when sx is
    // 0.25.
    const KGLAffine horizontal = Affine(sx, 0, 0, 1, sx / 2, 0);
    param.pAffine = &horizontal;
    // The step is the number of source pixels to one reduced pixel, 4 when sx is 0.25. It has to
    // be set before the pass that uses it.
    pBlur->SetSamplingDirection(1.0 / sx, 0.0);
    m_stage.Pass(&m_stage.GetWork(0), KGLImageRect(0, 0, w2, h), param, pSource);

    // 7. Vertical pass, reducing the height.
    const KGLAffine vertical = Affine(1, 0, 0, sy, 0, sy / 2);
    param.pAffine = &vertical;
    pBlur->SetSamplingDirection(0.0, 1.0 / sy);
    m_stage.Pass(&m_stage.GetWork(1), KGLImageRect(0, 0, w2, h2), param, &m_stage.GetWork(0));
    pRenderer->AttachCustomShader(nullptr);

    // 8. The glow enlarged over the whole picture.
    const KGLAffine enlarge = Affine(1 / sx, 0, 0, 1 / sy, 0, 0);
    KGLPaintParam draw;
    draw.nFlags = paintSmoothStretch | (m_bAdditive ? (uint64_t)paintFunctionAdd : 0);
    draw.pAffine = &enlarge;
    // Opacity turns into transparency in 256ths: alpha 0.25 gives 192 and alpha 1 gives 0. An
    // alpha above 1 gives a negative t, which is held at 0 before the unsigned cast.
    const double t = std::round((1.0 - (double)m_fpAlpha) * 256.0);
    draw.nTransparency = !(t > 0) ? 0u : t >= 256.0 ? 256u : (uint32_t)t;
    const KGLImageRect rect(0, 0, w2, h2);
    pContext->DrawImage(draw, &m_stage.GetWork(1), &rect);
}

// Curtain -----------------------------------------------------------------------

K3DSceneCurtainEffector::K3DSceneCurtainEffector()
{
    // Channel 0 makes the inherited DrawLayer blur the colour image and skip the capacity test for
    // extra channels.
    m_nSourceChannel = 0;
    m_fpAlpha = 1.0f;
    m_bAdditive = false;
}

K3DSceneCurtainEffector::~K3DSceneCurtainEffector() {}

// Two channels are scaled in one multiplication, the masks dropping what spills between them. With
// 256 as full strength the colour comes back unchanged; 0x00FF8040 at 128 gives 0x007F4020.
uint32_t K3DSceneCurtainEffector::ScaleColor(uint32_t rgb, int32_t nAlpha)
{
    const uint32_t d = nAlpha < 0 ? 0u : nAlpha >= 256 ? 256u : (uint32_t)nAlpha;
    const uint32_t rb = (((rgb & 0x00FF00FFu) * d) >> 8) & 0x00FF00FFu;
    const uint32_t ag = (((rgb >> 8) & 0x00FF00FFu) * d) & 0xFF00FF00u;
    return rb | ag;
}

void K3DSceneCurtainEffector::DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                        KGLImageObject *const *ppImages, uint32_t nImages, KGLImageObject *pDepth)
{
    // The glow goes first so that the fill lies over it. It may return without drawing, and the
    // fill still follows.
    K3DSceneEmissiveGlowEffector::DrawLayer(pScene, pContext, ppImages, nImages, pDepth);
    const uint32_t g = kglBlendPremultipliedColor(ScaleColor(m_rgbCurtain, m_nCurtainAlpha), m_rgbBase);
    if (g == 0 || pContext == nullptr || nImages == 0 || ppImages == nullptr || ppImages[0] == nullptr)
        return;
    const KGLSize size = ppImages[0]->GetImageSize();
    pContext->FillRectangle(-10, -10, size.w + 10, size.h + 10, g, 0.0, 0);
}

} // namespace KovaraGL
