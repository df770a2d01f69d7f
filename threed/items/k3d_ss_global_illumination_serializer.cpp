// The screen-space global illumination item: its parameters, the sampler
// and composer passes and the panorama around the camera.
#include "threed/items/k3d_ss_global_illumination_serializer.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

// Runs a screen-space occlusion and diffuse light effect as a scene item whose settings are
// numbered parameters. OnPostUpdate decides per render class whether to render the panorama, to
// let the effector base class act, or to do neither. When the effector's layer is drawn,
// GIEffector hands over to DrawEffect, which runs the sampler pass off screen into the scene's
// work image and then the composer pass into the caller's context. Both sides share the panorama
// images and m_matPanorama, so RenderPanorama has to run before DrawEffect for the sampler to see
// the current frame's surroundings.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSSGlobalIlluminationSerializer, KovaraGL::K3DCommonEffectorItemSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The row order is the parameter numbering. These 23 rows continue the chained effector table, so
// the first row is index 21 (paramWriteEmission) and the last is 43 (paramLastPanoramaClass). A
// row inserted or moved here must be matched in the header's enum, and the twelve panorama_ref
// rows must stay together because their index is turned into a mask bit.
const Desc kGIParameters[] = {
    {L"write_emission", K3DSceneComposer::typeBool, 0x1000, L"発光出力", L"発光フレームバッファにも書き出す", 0, 0.0,
     1.0},
    {L"ao_reach", K3DSceneComposer::typeReal, 0x1000, L"AO到達距離", nullptr, 0, 0.0, 1.0},
    {L"ao_sampling_count", K3DSceneComposer::typeInteger, 0x1001, L"AOサンプリング数", nullptr, 0, 0.0, 1.0},
    {L"gi_sampling_count", K3DSceneComposer::typeInteger, 0x1001, L"GIサンプリング数", nullptr, 0, 0.0, 1.0},
    {L"sampling_scale", K3DSceneComposer::typeInteger, 0x100D, L"サンプリング比", nullptr, 0, 0.0, 1.0},
    {L"gi_luminousness", K3DSceneComposer::typeReal, 0x1040, L"拡散反射輝度", nullptr, 0, 0.0, 1.0},
    {L"ao_blend_ratio", K3DSceneComposer::typeReal, 0x1040, L"AO適用度", nullptr, 0, 0.0, 1.0},
    {L"ao_shade_color", K3DSceneComposer::typeColor, 0x1000, L"AO影色", nullptr, 0, 0.0, 255.0},
    {L"gi_blend_ratio", K3DSceneComposer::typeReal, 0x1040, L"GI適用度", nullptr, 0, 0.0, 1.0},
    {L"make_panorama", K3DSceneComposer::typeBool, 0x2000, L"パノラマ画像生成",
     L"AO/GI 処理用にパノラマ画像をレンダリングする", 0, 0.0, 1.0},
    {L"panorama_size", K3DSceneComposer::typeInteger, 0x2001, L"パノラマ画像サイズ",
     L"3N×N のパノラマ画像が生成されます", 0, 0.0, 1.0},
    {L"panorama_ref_backscape", K3DSceneComposer::typeBool, 0x2000, L"backscape 反映",
     L"パノラマ画像に backspace を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_scape", K3DSceneComposer::typeBool, 0x2000, L"scape 反映", L"パノラマ画像に space を描画する", 0,
     0.0, 1.0},
    {L"panorama_ref_field", K3DSceneComposer::typeBool, 0x2000, L"field 反映", L"パノラマ画像に field を描画する", 0,
     0.0, 1.0},
    {L"panorama_ref_static_item1", K3DSceneComposer::typeBool, 0x2000, L"static_item1 反映",
     L"パノラマ画像に static_item1 を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_static_item2", K3DSceneComposer::typeBool, 0x2000, L"static_item2 反映",
     L"パノラマ画像に static_item2 を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_dynamic_item1", K3DSceneComposer::typeBool, 0x2000, L"dynamic_item1 反映",
     L"パノラマ画像に dynamic_item1 を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_dynamic_item2", K3DSceneComposer::typeBool, 0x2000, L"dynamic_item2 反映",
     L"パノラマ画像に dynamic_item2 を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_dynamic_item3", K3DSceneComposer::typeBool, 0x2000, L"dynamic_item3 反映",
     L"パノラマ画像に dynamic_item3 を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_effect_item", K3DSceneComposer::typeBool, 0x2000, L"effect_item 反映",
     L"パノラマ画像に effect_item を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_layered_space", K3DSceneComposer::typeBool, 0x2000, L"layered_space 反映",
     L"パノラマ画像に layered_space を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_layered1", K3DSceneComposer::typeBool, 0x2000, L"layered1 反映",
     L"パノラマ画像に layered1 を描画する", 0, 0.0, 1.0},
    {L"panorama_ref_layered2", K3DSceneComposer::typeBool, 0x2000, L"layered2 反映",
     L"パノラマ画像に layered2 を描画する", 0, 0.0, 1.0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"大域照明設定", L"GI用パノラマ画像"};
// The texts have to agree with kMinSamplingScale and kMaxSamplingScale, since ClampSamplingScale
// forces any other value back to 1 or 2.
const wchar_t *const kScaleNames[] = {L"1", L"2"};

const double kPi = 3.14159265358979323846;

// A pure scaling without a shift; DrawEffect uses it to shrink the frame onto the reduced part of
// the work image.
KGLAffine Scale(float sx, float sy)
{
    KGLAffine affine;
    affine.a11 = sx;
    affine.a21 = 0;
    affine.a12 = 0;
    affine.a22 = sy;
    affine.a13 = 0;
    affine.a23 = 0;
    return affine;
}

// v turned about the unit axis u by the angle (right-handed).
K3DVector Turn(const K3DVector &v, const K3DVector &u, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    // Rodrigues' rotation: d is the share of v along u, which the turn leaves alone, and cross is
    // u x v. With u = (0, -1, 0), v = (0, 0, 1) and +120° the result is (-0.866, 0, -0.5). A u
    // that is not of unit length would distort the result, so callers normalise it first.
    const double d = v.x * u.x + v.y * u.y + v.z * u.z;
    const K3DVector cross(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
    return K3DVector(v.x * c + cross.x * s + u.x * d * (1 - c), v.y * c + cross.y * s + u.y * d * (1 - c),
                     v.z * c + cross.z * s + u.z * d * (1 - c));
}

// The image at the size, made anew when it differs.
void EnsureImage(KGLImage &image, int32_t w, int32_t h, uint32_t nFormat, uint64_t nFlags)
{
    // Only the size is compared. An image of the right size is kept whatever its format and flags,
    // so each image has to be requested with the same format and flags every time, as
    // RenderPanorama does.
    const KGLSize size = image.GetImageSize();
    if (size.w != w || size.h != h)
        image.CreateImage(w, h, nFormat, 32, nFlags, 1, 0);
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSSGlobalIlluminationSerializer::s_giTable = {
    &K3DCommonEffectorItemSerializer::s_effectorTable, (uint32_t)(sizeof(kGIParameters) / sizeof(kGIParameters[0])),
    kGIParameters};

// The effector receives this before the item is fully constructed, which works because its
// constructor only stores the pointer. The mask 0x3FFC0 has bits 6 to 17 set, one for each of the
// twelve panorama_ref switches, so all of them start switched on.
K3DSSGlobalIlluminationSerializer::K3DSSGlobalIlluminationSerializer()
    : K3DCommonEffectorItemSerializer(L"ssgi_effect", &s_giTable), m_effector(this), m_rAOReach(200.0),
      m_nAOSamples(32), m_nGISamples(16), m_nSamplingScale(1), m_rGILuminousness(0.1), m_rAOBlend(0.5), m_rGIBlend(0.5),
      m_rgbAOShade(0), m_bEmission(false), m_bMakePanorama(false), m_nPanoramaMask(0x3FFC0), m_matPanorama(1, 1, 1, 1),
      m_nPanoramaSize(256), m_pDevice(nullptr), m_pOffscreen(nullptr), m_pPanoramaContext(nullptr)
{
    m_effector.SetLayerOrder(0);
    // The effector is a member of the item, so nothing may delete it through this pointer.
    m_pEffector = &m_effector;
    m_nPlacement = placementAbove;
    // Class 4 is added to whatever the base class already asked for; OnPostUpdate renders the
    // panorama when called with that class.
    SetExtraClasses(GetExtraClasses() | (1u << 4));
}

// m_pDevice is only remembered for comparison and is not owned, so it is not released here. Both
// deleted pointers may still be null when the effect was never drawn or no panorama was rendered,
// and deleting null does nothing.
K3DSSGlobalIlluminationSerializer::~K3DSSGlobalIlluminationSerializer()
{
    delete m_pOffscreen;
    delete m_pPanoramaContext;
}

NSLObject *K3DSSGlobalIlluminationSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DSSGlobalIlluminationSerializer);
}

// Zero is a valid count: -3 becomes 0 and 500 becomes 200.
int32_t K3DSSGlobalIlluminationSerializer::ClampCount(int32_t n)
{
    return n < 0 ? 0 : n > kMaxSamplingCount ? kMaxSamplingCount : n;
}

int32_t K3DSSGlobalIlluminationSerializer::ClampSamplingScale(int32_t n)
{
    return n < kMinSamplingScale ? kMinSamplingScale : n > kMaxSamplingScale ? kMaxSamplingScale : n;
}

// The upper limit keeps three square views side by side within 16384 pixels: 3 x 5461 = 16383,
// while 5462 would already need 16386.
int32_t K3DSSGlobalIlluminationSerializer::ClampPanoramaSize(int32_t n)
{
    return n < kMinPanoramaSize ? kMinPanoramaSize : n > kMaxPanoramaSize ? kMaxPanoramaSize : n;
}

// An index that is not handled here goes to the base class, whose parameters come first in the
// numbering. The other accessors follow the same scheme.
double K3DSSGlobalIlluminationSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramAOReach:
        return m_rAOReach;
    case paramGILuminousness:
        return m_rGILuminousness;
    case paramAOBlendRatio:
        return m_rAOBlend;
    case paramGIBlendRatio:
        return m_rGIBlend;
    default:
        return K3DCommonEffectorItemSerializer::GetParameterReal(nIndex);
    }
}

// Reals are stored as given. A blend ratio at or below 0 is accepted and simply counts as switched
// off in IsActive, GetLayerChannels and DrawEffect.
void K3DSSGlobalIlluminationSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramAOReach:
        m_rAOReach = r;
        break;
    case paramGILuminousness:
        m_rGILuminousness = r;
        break;
    case paramAOBlendRatio:
        m_rAOBlend = r;
        break;
    case paramGIBlendRatio:
        m_rGIBlend = r;
        break;
    default:
        K3DCommonEffectorItemSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

int32_t K3DSSGlobalIlluminationSerializer::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramAOSamplingCount:
        return m_nAOSamples;
    case paramGISamplingCount:
        return m_nGISamples;
    case paramSamplingScale:
        return m_nSamplingScale;
    case paramPanoramaSize:
        return m_nPanoramaSize;
    default:
        return K3DCommonEffectorItemSerializer::GetParameterInteger(nIndex);
    }
}

// Values are clamped when stored, so the getter returns the value in use and not the one passed
// in: a panorama size of 8 reads back as 16.
void K3DSSGlobalIlluminationSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    switch (nIndex)
    {
    case paramAOSamplingCount:
        m_nAOSamples = ClampCount(n);
        break;
    case paramGISamplingCount:
        m_nGISamples = ClampCount(n);
        break;
    case paramSamplingScale:
        m_nSamplingScale = ClampSamplingScale(n);
        break;
    case paramPanoramaSize:
        m_nPanoramaSize = ClampPanoramaSize(n);
        break;
    default:
        K3DCommonEffectorItemSerializer::SetParameterInteger(nIndex, n);
        break;
    }
}

bool K3DSSGlobalIlluminationSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramWriteEmission)
        return m_bEmission;
    if (nIndex == paramMakePanorama)
        return m_bMakePanorama;
    // Index 32 maps to bit 6 and index 43 to bit 17; for example index 40,
    // panorama_ref_effect_item, reads bit 40 - 32 + 6 = 14.
    if (nIndex >= paramFirstPanoramaClass && nIndex <= paramLastPanoramaClass)
        return ((m_nPanoramaMask >> (nIndex - paramFirstPanoramaClass + 6)) & 1) != 0;
    return K3DCommonEffectorItemSerializer::GetParameterBool(nIndex);
}

void K3DSSGlobalIlluminationSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramWriteEmission)
        m_bEmission = f;
    else if (nIndex == paramMakePanorama)
        m_bMakePanorama = f;
    else if (nIndex >= paramFirstPanoramaClass && nIndex <= paramLastPanoramaClass)
    {
        // Same mapping as in GetParameterBool. The mask reaches the scene as the class mask of
        // each panorama view, so clearing a bit leaves that class out of the panorama only, not
        // out of the normal frame.
        const uint32_t nBit = 1u << (nIndex - paramFirstPanoramaClass + 6);
        m_nPanoramaMask = f ? m_nPanoramaMask | nBit : m_nPanoramaMask & ~nBit;
    }
    else
        K3DCommonEffectorItemSerializer::SetParameterBool(nIndex, f);
}

void K3DSSGlobalIlluminationSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramAOShadeColor)
        v = ColorToVector(m_rgbAOShade);
    else
        K3DCommonEffectorItemSerializer::GetParameterVector(v, nIndex);
}

// The colour is kept as a packed RGB word, the form the composer takes, so reading it back gives
// the value at that word's precision.
void K3DSSGlobalIlluminationSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramAOShadeColor)
        m_rgbAOShade = k3dVectorToRGB(v);
    else
        K3DCommonEffectorItemSerializer::SetParameterVector(nIndex, v);
}

bool K3DSSGlobalIlluminationSerializer::GetParameterOptions(int nIndex,
                                                            KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramSamplingScale)
        return K3DCommonEffectorItemSerializer::GetParameterOptions(nIndex, options);
    for (const wchar_t *pwszName : kScaleNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

const wchar_t *K3DSSGlobalIlluminationSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 3 ? kGroupNames[nGroup] : nullptr;
}

// Class 4 and the inactive case call ItemBasicSerializer directly and so step over
// K3DCommonEffectorItemSerializer, whose own work for the effector must happen only in the other
// classes and only while the effect is visible. IsActive uses kBlendThreshold, so with both ratios
// at 0.004 or less neither the panorama nor the effector's work is done.
void K3DSSGlobalIlluminationSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    if (nRenderClass == 4)
    {
        ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
        if (IsActive() && m_bMakePanorama)
            RenderPanorama(pScene);
    }
    else if (IsActive())
        K3DCommonEffectorItemSerializer::OnPostUpdate(pScene, nRenderClass);
    else
        ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
}

// The six bits of 0x3F correspond to the six images DrawEffect insists on. With both ratios at 0
// no channel is requested, and DrawEffect would return at once as well.
uint32_t K3DSSGlobalIlluminationSerializer::GIEffector::GetLayerChannels()
{
    return m_pOwner->m_rAOBlend > 0 || m_pOwner->m_rGIBlend > 0 ? 0x3Fu : 0u;
}

void K3DSSGlobalIlluminationSerializer::GIEffector::DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                                              KGLImageObject *const *ppImages, uint32_t nImages,
                                                              KGLImageObject *pDepth)
{
    m_pOwner->DrawEffect(pScene, pContext, ppImages, nImages, pDepth);
}

void K3DSSGlobalIlluminationSerializer::DrawEffect(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                                   KGLImageObject *const *ppImages, uint32_t nImages,
                                                   KGLImageObject *pDepth)
{
    // 1. Something to blend, and the six frame buffers.
    if (!(m_rAOBlend > 0) && !(m_rGIBlend > 0))
        return;
    if (nImages < 6 || ppImages == nullptr || pScene == nullptr || pContext == nullptr)
        return;
    // 2. The device's two shaders and the scene's work image.
    K3DRenderDevice *pDevice = pContext->GetRenderDevice(0, 0);
    if (pDevice == nullptr)
        return;
    K3DCustomShader *pSamplerShader = pDevice->GetShader(L"DEFAULT_SSGI_SAMPPLER");
    K3DCustomShader *pComposerShader = pDevice->GetShader(L"DEFAULT_SSGI_COMPOSER");
    // The casts give null for a shader that is absent or lacks the expected interface. This and
    // the other checks come before the first change to pContext, so an early return leaves nothing
    // to restore.
    K3DSSGISamplerInterface *pSampler = KSystem::TypedCast<K3DSSGISamplerInterface>(pSamplerShader);
    K3DSSGIComposerInterface *pComposer = KSystem::TypedCast<K3DSSGIComposerInterface>(pComposerShader);
    KGLImageObject *pWork = pScene->GetFirstExtraImage();
    if (pSampler == nullptr || pComposer == nullptr || pWork == nullptr)
        return;
    // 3. The off-screen context follows the device.
    if (pDevice != m_pDevice || m_pOffscreen == nullptr)
    {
        delete m_pOffscreen;
        m_pOffscreen = pDevice->CreateBufferedRenderer();
        // If no renderer could be created the device is forgotten too, and the next draw tries
        // again. A renderer belongs to the device that made it, which is why a change of device
        // replaces it.
        m_pDevice = m_pOffscreen != nullptr ? pDevice : nullptr;
        if (m_pOffscreen == nullptr)
            return;
    }
    const KGLSize size = pWork->GetImageSize();
    if (size.w <= 0 || size.h <= 0)
        return;
    // 4. The emission buffer as the additional target when asked for.
    KSystem::KArray<KGLImageObject *> saved;
    // The caller's additional targets must be read before either attach below replaces them. They
    // are put back at the end, and there is no return in between that would skip this.
    SaveMultiTargets(pContext, saved);
    if (m_bEmission)
        pContext->AttachMultiTargetImages(ppImages + 1, 1);
    else
        pContext->AttachMultiTargetImages(nullptr, 0);
    // 5. The sampler's inputs.
    pSampler->SetReach((float)m_rAOReach, 1.0f);
    pSampler->SetAOSamplingCount(ClampCount(m_nAOSamples));
    // With a GI ratio of 0 the sampler is given no GI samples, as their result would not be
    // blended in anyway.
    pSampler->SetGISamplingCount(m_rGIBlend > 0 ? ClampCount(m_nGISamples) : 0);
    pSampler->SetDiffusionLuminousness((float)m_rGILuminousness);
    pSampler->SetSamplePerspective(&pScene->GetPerspectiveMatrix().m[0][0]);
    pSampler->SetRenderTargets(ppImages, nImages, pDepth);
    pSampler->SetWith3WayMapping(m_bMakePanorama);
    // The images and the matrix are those RenderPanorama left behind in the class 4 pass; nothing
    // is rendered for them here.
    if (m_bMakePanorama)
    {
        pSampler->Set3WaySamplePerspective(&m_matPanorama.m[0][0]);
        KGLImageObject *const panorama[2] = {&m_imgPanorama[0], &m_imgPanorama[1]};
        pSampler->Set3WayTargets(panorama, 2, &m_imgPanoramaDepth);
    }
    // 6. The pass area: the work image, or its part at the sampling scale.
    const int32_t w = size.w, h = size.h;
    const int32_t s = ClampSamplingScale(m_nSamplingScale);
    // The division rounds down, so the real ratio may differ slightly from the setting. A work
    // image of 1281 x 721 at scale 2 gives an area of 640 x 360; the affine then shrinks by
    // 640/1281 and 360/721, and the composer gets 1281/640 and 721/360 instead of a plain 2.
    const int32_t w2 = s > 1 ? w / s : w, h2 = s > 1 ? h / s : h;
    const KGLImageRect area(0, 0, w2, h2);
    // 7. The sampler pass into the work image.
    const KGLAffine reduce = Scale((float)w2 / (float)w, (float)h2 / (float)h);
    KGLPaintParam sample;
    sample.pAffine = &reduce;
    m_pOffscreen->AttachCustomShader(pSamplerShader);
    m_pOffscreen->AttachTargetImage(pWork, nullptr, &area);
    m_pOffscreen->FillClearTarget(0, 0);
    m_pOffscreen->DrawImage(sample, ppImages[0], nullptr);
    // The sampler's drawing has to be finished before the target is detached, because the composer
    // pass reads the same work image next.
    m_pOffscreen->Flush();
    m_pOffscreen->DetachTargetImage();
    m_pOffscreen->AttachCustomShader(nullptr);
    // 8. The composer's inputs.
    const float scale[2] = {(float)w / (float)w2, (float)h / (float)h2};
    pComposer->SetSamplingScale(scale);
    pComposer->SetBlend((float)m_rAOBlend, (float)m_rGIBlend);
    pComposer->SetAOShadeColor(m_rgbAOShade);
    pComposer->SetRenderTargets(ppImages, nImages);
    // 9. The composer pass over the frame.
    K3DCustomShader *pPrevious = pContext->GetCustomShader();
    pContext->AttachCustomShader(pComposerShader);
    KGLPaintParam compose;
    pContext->DrawImage(compose, pWork, &area);
    pContext->Flush();
    pContext->AttachMultiTargetImages(saved.GetBuffer(), saved.GetLength());
    pContext->AttachCustomShader(pPrevious);
}

// Fills one wide image with three square views, left to right, and keeps images and context for
// later frames. It needs neither the effector nor the frame buffers, only the scene, and returns
// without drawing when there is no scene or no renderer.
void K3DSSGlobalIlluminationSerializer::RenderPanorama(K3DScene *pScene)
{
    if (pScene == nullptr)
        return;
    // 1. The images, 3N x N.
    const int32_t n = ClampPanoramaSize(m_nPanoramaSize);
    const uint64_t nFlags = bufferNonPowerOf2 | bufferForRenderTarget | bufferOnDeviceOnly;
    EnsureImage(m_imgPanorama[0], 3 * n, n, formatABGR, nFlags);
    EnsureImage(m_imgPanorama[1], 3 * n, n, formatABGR, nFlags);
    EnsureImage(m_imgPanoramaDepth, 3 * n, n, formatDepth, nFlags);
    // 2. The view of the scene's camera, or a default one at the origin.
    K3DVector eye, direction(0, 0, 1), up(0, -1, 0);
    if (pScene->GetCurrentCamera() != nullptr)
    {
        eye = pScene->GetEyePosition();
        direction = pScene->GetTargetPosition();
        direction -= eye;
        up = pScene->GetTopVector();
    }
    // Turn needs a unit axis. A zero vector is left as it is to avoid dividing by zero.
    const double rUp = std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z);
    if (rUp > 0)
        up = K3DVector(up.x / rUp, up.y / rUp, up.z / rUp);
    // 3. The context, made once, on the scene's device.
    if (m_pPanoramaContext == nullptr)
    {
        // If no renderer can be made, m_pPanoramaContext stays null and the next frame tries
        // again.
        K3DRenderDevice *pDevice = pScene->GetMainContext().GetRenderDevice(0, 0);
        K3DRenderContextInterface *pRenderer = pDevice != nullptr ? pDevice->CreateBufferedRenderer() : nullptr;
        if (pRenderer == nullptr)
            return;
        m_pPanoramaContext = new K3DRenderContext(pRenderer, true);
    }
    K3DRenderContext &context = *m_pPanoramaContext;
    KGLImageObject *pSecond = &m_imgPanorama[1];
    // The whole 3N x N area is attached first so that one clear covers all three views. The loop
    // then narrows the target to one square at a time and does not clear again.
    context.AttachTargetImage(&m_imgPanorama[0], &m_imgPanoramaDepth, nullptr);
    context.AttachMultiTargetImages(&pSecond, 1);
    context.FillClearTarget(0, 0);
    // 4. and 5. Three views of 120° each.
    const K3DProjectionParam &projection = pScene->GetProjection();
    for (int32_t i = 0; i < 3; ++i)
    {
        PanoramaView view;
        view.nIndex = i;
        view.viewport = KGLImageRect(i * n, 0, n, n);
        view.nRenderFlags = i == 1 ? kPanoramaMiddleFlags : kPanoramaFlags;
        view.nClassMask = m_nPanoramaMask;
        context.AttachTargetImage(&m_imgPanorama[0], &m_imgPanoramaDepth, &view.viewport);
        context.AttachMultiTargetImages(&pSecond, 1);
        // The screen distance is half the width times 0.57735, the tangent of 30°, so the half
        // angle is 60° and the view spans 120°. For n = 256 the second view is centred at (384,
        // 128) with a distance of about 73.9.
        context.SetProjectionScreen(
            K3DFloatVector((float)(i * n + n / 2.0), (float)(n / 2.0), (float)((n / 2.0) * 0.57735026)), 1.0, 1.0);
        context.SetZClipRange(projection.zMin, projection.zMax);
        context.GetPerspectiveMatrix(m_matPanorama);
        // The first view is turned by +120°, the middle one looks straight along the camera's
        // direction, and the last is turned by -120°, so together they close the full circle. The
        // eye stays the same for all three.
        const K3DVector turned = Turn(direction, up, (i - 1) * (-2.0 * kPi / 3.0));
        K3DVector target = eye;
        target += turned;
        m_panoramaCamera.SetEye(eye);
        m_panoramaCamera.SetTarget(target);
        m_panoramaCamera.SetTop(up);
        RenderPanoramaView(pScene, &context, view);
    }
    context.AttachMultiTargetImages(nullptr, 0);
    context.DetachTargetImage();
}

// Viewport, targets and projection are already set on the context, so only the flags and the class
// mask of the view are used here. An override can read the index and the viewport as well.
void K3DSSGlobalIlluminationSerializer::RenderPanoramaView(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                                           const PanoramaView &view)
{
    pScene->RenderView(pContext, &m_panoramaCamera, 0, view.nRenderFlags, 0, view.nClassMask, 0);
}

} // namespace KovaraGL
