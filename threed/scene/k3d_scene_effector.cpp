/*
 * Draws the depth of field and the flat layered effect and keeps what they need from frame to
 * frame. Depth of field blurs image 0 across and then down in the two work images of its blur
 * stage, and draws the result into the context through a shader that weighs it by depth. The stage
 * needs its work images and its renderer ready before a pass, which DrawLayer sees to. The layered
 * effect draws image 0 over the picture with its transparency. Both return without drawing when an
 * image or other input they check for is missing.
 */
#include "threed/scene/k3d_scene_effector.h"

#include "common/kovara/ksys_status.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

// Use it outside the namespace block, since it spells out KovaraGL itself. The record takes only
// the address of the parent's record, so it does not matter which of the two is initialised first.
#define K3D_SCENE_EFFECTOR_CLASS(Cls, Name, Parent)                                                                    \
    const NSLRuntimeClass KovaraGL::Cls::m_RuntimeClass = {Name, &Parent::m_RuntimeClass, nullptr};                    \
    NSL_IMPLEMENT_CHAIN_(KovaraGL::Cls, Parent)                                                                        \
    NSL_IMPLEMENT_QUERIES_(KovaraGL::Cls)

K3D_SCENE_EFFECTOR_CLASS(K3DSceneEffector, "KovaraGL::K3DScene::Effector", KSystem::KObject)
K3D_SCENE_EFFECTOR_CLASS(K3DSceneDepthOfFieldEffector, "KovaraGL::K3DScene::DepthOfFieldEffector",
                         KovaraGL::K3DSceneEffector)
// Its record names NSLObject alone as its parent.
K3D_SCENE_EFFECTOR_CLASS(K3DSceneLayeredEffector, "KovaraGL::K3DScene::LayeredEffector", NSLObject)

namespace KovaraGL {

namespace {

const wchar_t kDepthBlenderName[] = L"DEPTH_BLENDER";

} // namespace

// Effector --------------------------------------------------------------------

K3DSceneEffector::~K3DSceneEffector() {}

void K3DSceneEffector::Update(K3DScene *, uint32_t) {}

// Blur stage ---------------------------------------------------------------------

K3DSceneBlurStage::~K3DSceneBlurStage()
{
    // The stage owns its renderer but not the device, which it only remembers for comparison.
    delete m_pRenderer;
}

// The old renderer is deleted only once a new one exists. If the new device cannot make one,
// renderer and device stay a matching pair, and a later call with the old device still finds them.
K3DRenderContextInterface *K3DSceneBlurStage::PrepareRenderer(K3DRenderDevice *pDevice)
{
    if (pDevice == nullptr)
        return nullptr;
    if (m_pRenderer != nullptr && m_pDevice == pDevice)
        return m_pRenderer;
    K3DRenderContextInterface *pNew = pDevice->CreateBufferedRenderer();
    if (pNew == nullptr)
        return nullptr;
    delete m_pRenderer;
    m_pRenderer = pNew;
    m_pDevice = pDevice;
    return m_pRenderer;
}

// Work images only grow, each side by itself: with 800 x 600 held and 640 x 720 asked for, the new
// image is 800 x 720. A work image can therefore be larger than the picture, and users must keep
// to their own w x h.
bool K3DSceneBlurStage::EnsureWork(uint32_t i, int32_t w, int32_t h)
{
    KGLImage &image = m_work[i & 1];
    KGLImageInfo info;
    const bool bHas = image.GetImageInfo(&info) == 0;
    if (!bHas || info.width < w || info.height < h)
    {
        const int32_t nw = bHas && info.width > w ? info.width : w;
        const int32_t nh = bHas && info.height > h ? info.height : h;
        image.CreateImage(nw, nh, 0, 32, bufferOnDeviceOnly, 1, 0);
    }
    return image.GetImageInfo(&info) == 0;
}

// Needs a renderer from PrepareRenderer, as m_pRenderer is not checked. The clear removes what an
// earlier frame left in the work image, and the detach frees the target to be the source of the
// next pass.
void K3DSceneBlurStage::Pass(KGLImageObject *pTarget, const KGLImageRect &rect, const KGLPaintParam &param,
                             KGLImageObject *pSource)
{
    m_pRenderer->AttachTargetImage(pTarget, nullptr, &rect);
    m_pRenderer->FillClearTarget(0, 0);
    m_pRenderer->DrawImage(param, pSource, nullptr);
    m_pRenderer->DetachTargetImage();
}

// Depth of field ---------------------------------------------------------------------

K3DSceneDepthOfFieldEffector::~K3DSceneDepthOfFieldEffector() {}

void K3DSceneDepthOfFieldEffector::DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                             KGLImageObject *const *ppImages, uint32_t nImages, KGLImageObject *pDepth)
{
    // 1. Device, both shaders and the images.
    if (pContext == nullptr || pScene == nullptr)
        return;
    K3DRenderDevice *pDevice = pContext->GetRenderDevice(0, 0);
    if (pDevice == nullptr)
        return;
    K3DCustomShader *pBlurShader = pDevice->GetShader(L"GAUSSIAN_BLUR_1X9");
    K3DCustomShader *pDepthShader = pDevice->GetShader(kDepthBlenderName);
    K3DGaussianBlurShaderInterface *pBlur = KSystem::TypedCast<K3DGaussianBlurShaderInterface>(pBlurShader);
    K3DDepthBlenderShaderInterface *pBlender = KSystem::TypedCast<K3DDepthBlenderShaderInterface>(pDepthShader);
    if (pBlur == nullptr || pBlender == nullptr || nImages == 0 || ppImages == nullptr || ppImages[0] == nullptr ||
        pDepth == nullptr)
        return;

    // 2. and 3. Work images and the blur renderer.
    const KGLSize size = ppImages[0]->GetImageSize();
    const int32_t w = size.w, h = size.h;
    if (!m_stage.EnsureWork(0, w, h) || !m_stage.EnsureWork(1, w, h))
        return;
    K3DRenderContextInterface *pRenderer = m_stage.PrepareRenderer(pDevice);
    if (pRenderer == nullptr)
        return;
    // Both passes share this shader; only its sampling direction changes between them. It is taken
    // off afterwards because the renderer outlives the call.
    pRenderer->AttachCustomShader(pBlurShader);

    // 4. Horizontal, then vertical blur.
    const KGLImageRect rect(0, 0, w, h);
    const KGLPaintParam param;
    pBlur->SetDeviation(m_fpBlur);
    pBlur->SetSamplingDirection(1.0, 0.0);
    m_stage.Pass(&m_stage.GetWork(0), rect, param, ppImages[0]);
    pBlur->SetSamplingDirection(0.0, 1.0);
    m_stage.Pass(&m_stage.GetWork(1), rect, param, &m_stage.GetWork(0));
    pRenderer->AttachCustomShader(nullptr);

    // 5. The blurred copy weighed by depth over the picture.
    K3DRenderBufferInterface *pBuffer = pContext;
    // The context belongs to the caller, so the shader found on it is put back after the draw.
    K3DCustomShader *pPrevious = pBuffer->GetCustomShader();
    const K4DFloatMatrix &P = pScene->GetPerspectiveMatrix();
    pBlender->SetDepthTexture(pDepth);
    pBlender->SetFocusDepth(m_fpFocusDepth);
    pBlender->SetFocusRange(m_fpNearRange, m_fpFarRange);
    pBlender->SetPerspectiveDepth(P.m[2][2], P.m[2][3]);
    pBuffer->AttachCustomShader(pDepthShader);
    // The rectangle limits the draw to the w x h part, since the work image may be larger.
    pContext->DrawImage(param, &m_stage.GetWork(1), &rect);
    pBuffer->AttachCustomShader(pPrevious);
}

// Layered effector ----------------------------------------------------------------------

K3DSceneLayeredEffector::~K3DSceneLayeredEffector() {}

void K3DSceneLayeredEffector::Update(K3DScene *, uint32_t) {}

// Scales to 0..256 and clamps before the cast, because a double outside the range of uint32_t has
// no defined conversion: 0.5 gives 128, 1.5 gives 384 and so 256. The negated test also turns NaN
// into 0.
uint32_t K3DSceneLayeredEffector::PaintTransparency() const
{
    const double v = std::round(m_fpTransparency * 256.0);
    if (!(v > 0))
        return 0;
    return v >= 256.0 ? 256u : (uint32_t)v;
}

void K3DSceneLayeredEffector::Draw(K3DScene *, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                                   uint32_t nImages, KGLImageObject *)
{
    if (pContext == nullptr || nImages == 0 || ppImages == nullptr || ppImages[0] == nullptr)
        return;
    KGLPaintParam param;
    param.nTransparency = PaintTransparency();
    pContext->DrawImage(param, ppImages[0], nullptr);
}

} // namespace KovaraGL
