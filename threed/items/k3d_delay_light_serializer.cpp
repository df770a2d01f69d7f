// The deferred light item: its parameters, the distance fade and the light
// pass drawn with the device's "DELAY_LIGHT" shader.
#include "threed/items/k3d_delay_light_serializer.h"

#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstring>

// Draws one light as a pass over the frame's buffers. The item keeps the light in its own space,
// together with settings in the units the parameters use. OnPostUpdate measures the distance to
// the camera and leaves a fade factor in m_rFade; later the effector's DrawLayer calls DrawLight,
// which uses that factor, converts the light to view space, feeds the shader and draws. The pass
// changes the context's targets and shader, and puts both back before it returns.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDelayLightSerializer, KovaraGL::K3DCommonEffectorItemSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// These rows come after the effector table's and are found by position, so a change of order has
// to be matched in the param constants used by the getters and setters.
const Desc kLightParameters[] = {
    {L"light_type", K3DSceneComposer::typeString, 0x101D, L"光源タイプ", nullptr, 0, 0.0, 1.0},
    {L"write_emission", K3DSceneComposer::typeBool, 0x1001, L"発光出力", L"発光フレームバッファにも書き出す", 0, 0.0,
     1.0},
    {L"cutoff_distance", K3DSceneComposer::typeReal, 0x1001, L"影響消失距離",
     L"カメラからの距離がこれ以上の時に遅延シェーダーは省略されます", 0, 0.0, 1.0},
    {L"fadeout_distance", K3DSceneComposer::typeReal, 0x1001, L"影響消失フェード",
     L"カメラからの距離が影響消失距離以内でも、影響消失距離からフェード距離の区間では遅延シェーダーの影響は補完フェー"
     L"ドします",
     0, 0.0, 1.0},
    {L"light_diffusion", K3DSceneComposer::typeReal, 0x1041, L"拡散反射", nullptr, 0, 0.0, 1.0},
    {L"light_specular", K3DSceneComposer::typeReal, 0x1041, L"鏡面反射", nullptr, 0, 0.0, 1.0},
    {L"air_scattering", K3DSceneComposer::typeReal, 0x1040, L"大気散乱効果", nullptr, 0, 0.0, 1.0},
    {L"air_unit_length", K3DSceneComposer::typeReal, 0x1001, L"散乱単位距離", nullptr, 0, 0.0, 1.0},
    {L"light_color", K3DSceneComposer::typeColor, 0x1000, L"光源色", nullptr, 0, 0.0, 255.0},
    {L"light_brightness", K3DSceneComposer::typeReal, 0x1040, L"光源輝度", nullptr, 0, 0.0, 1.0},
    {L"light_direction", K3DSceneComposer::typeDirection, 0x1000, L"光源向き", nullptr, 0, 0.0, 1.0},
    {L"light_attenuation", K3DSceneComposer::typeReal, 0x1041, L"距離減衰次元", nullptr, 0, 0.0, 2.0},
    {L"light_angle", K3DSceneComposer::typeReal, 0x1040, L"スポット範囲角", nullptr, 0, 0.0, 180.0},
    {L"light_gradation", K3DSceneComposer::typeReal, 0x1040, L"スポットぼかし角", nullptr, 0, 0.0, 180.0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"光源設定"};
const wchar_t *const kTypeNames[] = {L"point", L"spot"};
// Parallel to kTypeNames: the same index must mean the same type in both, as the string getter and
// setter translate through it.
const uint32_t kTypeValues[] = {K3DDelayLightSerializer::lightPoint, K3DDelayLightSerializer::lightSpot};

const double kDegree = 3.14159265358979323846 / 180.0;

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DDelayLightSerializer::s_lightTable = {
    &K3DCommonEffectorItemSerializer::s_effectorTable,
    (uint32_t)(sizeof(kLightParameters) / sizeof(kLightParameters[0])), kLightParameters};

// The fade starts at 1, so the light counts as near until a registration pass with a camera has
// measured it. With the default cutoff of 10000 and fade-out of 100, it is at full strength up to
// a distance of 9900.
K3DDelayLightSerializer::K3DDelayLightSerializer()
    : K3DCommonEffectorItemSerializer(L"delay_light", &s_lightTable), m_effector(this), m_rDiffusion(1.0),
      m_rSpecular(1.0), m_rAirScattering(0.1), m_rAirUnitLength(10.0), m_rSpotAngle(30.0), m_rSpotGradation(30.0),
      m_bEmission(false), m_rCutoff(10000.0), m_rFadeout(100.0), m_rFade(1.0)
{
    m_light = K3DLightEntry{};
    m_light.fpAttenuationPower = 1.0f;
    m_light.typeLight = lightPoint;
    m_effector.SetLayerOrder(10);
    m_pEffector = &m_effector;
    m_nPlacement = placementAbove;
}

K3DDelayLightSerializer::~K3DDelayLightSerializer() = default;

NSLObject *K3DDelayLightSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DDelayLightSerializer);
}

int32_t K3DDelayLightSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramLightType)
        return (int32_t)m_light.typeLight;
    return K3DCommonEffectorItemSerializer::GetParameterInteger(nIndex);
}

void K3DDelayLightSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    // The number is stored unchecked, so the type can be one that kTypeNames does not list;
    // GetParameterString then answers null.
    if (nIndex == paramLightType)
        m_light.typeLight = (uint32_t)n;
    else
        K3DCommonEffectorItemSerializer::SetParameterInteger(nIndex, n);
}

const wchar_t *K3DDelayLightSerializer::GetParameterString(int nIndex)
{
    if (nIndex != paramLightType)
        return K3DCommonEffectorItemSerializer::GetParameterString(nIndex);
    for (uint32_t i = 0; i < 2; ++i)
        if (kTypeValues[i] == m_light.typeLight)
            return kTypeNames[i];
    return nullptr;
}

void K3DDelayLightSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramLightType)
    {
        K3DCommonEffectorItemSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    // An unknown name gives a negative index and leaves the type as it was.
    const int32_t n = IndexOfName(kTypeNames, 2, pwszText);
    if (n >= 0)
        m_light.typeLight = kTypeValues[n];
}

bool K3DDelayLightSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramLightType)
        return K3DCommonEffectorItemSerializer::GetParameterOptions(nIndex, options);
    for (const wchar_t *pwszName : kTypeNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

bool K3DDelayLightSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramWriteEmission)
        return m_bEmission;
    return K3DCommonEffectorItemSerializer::GetParameterBool(nIndex);
}

void K3DDelayLightSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramWriteEmission)
        m_bEmission = f;
    else
        K3DCommonEffectorItemSerializer::SetParameterBool(nIndex, f);
}

double K3DDelayLightSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramCutoffDistance:
        return m_rCutoff;
    case paramFadeoutDistance:
        return m_rFadeout;
    case paramDiffusion:
        return m_rDiffusion;
    case paramSpecular:
        return m_rSpecular;
    case paramAirScattering:
        return m_rAirScattering;
    case paramAirUnitLength:
        return m_rAirUnitLength;
    case paramBrightness:
        return m_light.fpBrightness;
    case paramAttenuation:
        return m_light.fpAttenuationPower;
    case paramAngle:
        // Answers the degrees that were set; m_light holds just cosines made from them.
        return m_rSpotAngle;
    case paramGradation:
        return m_rSpotGradation;
    default:
        return K3DCommonEffectorItemSerializer::GetParameterReal(nIndex);
    }
}

void K3DDelayLightSerializer::UpdateSpotCone()
{
    // The gradation is the part of the cone, measured inward from its edge, over which the light
    // fades. If it is wider than the angle, the inner edge is held at 0, because the cosine of a
    // negative angle would move it outward again.
    const double rInner = m_rSpotAngle - m_rSpotGradation;
    // The result is a difference of cosines, not an angle. An angle of 60 and a gradation of 20
    // give cos 40 - cos 60 = 0.766 - 0.5 = 0.266.
    m_light.fpGradation = (float)(std::cos((rInner > 0 ? rInner : 0.0) * kDegree) - std::cos(m_rSpotAngle * kDegree));
}

void K3DDelayLightSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramCutoffDistance:
        m_rCutoff = r;
        break;
    case paramFadeoutDistance:
        m_rFadeout = r;
        break;
    case paramDiffusion:
        m_rDiffusion = r;
        break;
    case paramSpecular:
        m_rSpecular = r;
        break;
    case paramAirScattering:
        m_rAirScattering = r;
        break;
    case paramAirUnitLength:
        m_rAirUnitLength = r;
        break;
    case paramBrightness:
        m_light.fpBrightness = (float)r;
        break;
    case paramAttenuation:
        m_light.fpAttenuationPower = (float)r;
        break;
    case paramAngle:
        m_rSpotAngle = r;
        // The outer edge is stored as a cosine too. The gradation depends on both angles, so it
        // has to be recomputed here as well as when the gradation itself is set.
        m_light.fpAngle = (float)std::cos(r * kDegree);
        UpdateSpotCone();
        break;
    case paramGradation:
        m_rSpotGradation = r;
        UpdateSpotCone();
        break;
    default:
        K3DCommonEffectorItemSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

void K3DDelayLightSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramLightColor)
        v = ColorToVector(m_light.rgbColor);
    else if (nIndex == paramDirection)
        v = K3DVector(m_light.vecDirection.x, m_light.vecDirection.y, m_light.vecDirection.z);
    else
        K3DCommonEffectorItemSerializer::GetParameterVector(v, nIndex);
}

void K3DDelayLightSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramLightColor)
        m_light.rgbColor = k3dVectorToRGB(v);
    else if (nIndex == paramDirection)
    {
        m_light.vecDirection.x = (float)v.x;
        m_light.vecDirection.y = (float)v.y;
        m_light.vecDirection.z = (float)v.z;
    }
    else
        K3DCommonEffectorItemSerializer::SetParameterVector(nIndex, v);
}

bool K3DDelayLightSerializer::IsParameterEnabled(int nIndex)
{
    // Just the low byte of the type decides which parameters apply.
    const uint32_t nType = m_light.typeLight & 0xFF;
    // Tested first so that none of the index ranges below can switch the position off.
    if (nIndex == paramPosition)
        return true;
    if ((nIndex >= 1 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 11) || nIndex == paramItemClass)
        return false;
    // A point light offers brightness and attenuation; a spot adds direction, angle and gradation;
    // a vector light has brightness and direction but no attenuation.
    switch (nIndex)
    {
    case paramBrightness:
        return nType == lightVector || nType == lightPoint || nType == lightSpot;
    case paramDirection:
        return nType == lightVector || nType == lightSpot;
    case paramAttenuation:
        return nType == lightPoint || nType == lightSpot;
    case paramAngle:
    case paramGradation:
        return nType == lightSpot;
    default:
        return K3DCommonEffectorItemSerializer::IsParameterEnabled(nIndex);
    }
}

const wchar_t *K3DDelayLightSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

void K3DDelayLightSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    // In other passes, or when the scene has no current camera, m_rFade keeps the value measured
    // last.
    if (nRenderClass == kRegisterPass && pScene != nullptr)
        if (K3DSceneItem *pCamera = pScene->GetCurrentCamera())
        {
            K3DMatrix m;
            K3DVector p, c;
            ItemCommonSerializer::GetGlobalTransform(m, p);
            pCamera->GetGlobalTransform(m, c);
            const double d =
                std::sqrt((p.x - c.x) * (p.x - c.x) + (p.y - c.y) * (p.y - c.y) + (p.z - c.z) * (p.z - c.z));
            if (!(d < m_rCutoff))
            {
                // Also a distance that is not a number: nothing to light.
                m_rFade = 0.0;
                // Calls ItemBasicSerializer directly, past K3DCommonEffectorItemSerializer, so
                // that class's own work for this pass is left out for a light beyond the cutoff.
                ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
                return;
            }
            const double rStart = m_rCutoff - m_rFadeout;
            // With the defaults, d = 9950 gives 1 - 50 / 100 = 0.5. A fade-out of 0 cannot divide
            // by zero: rStart then equals the cutoff, and d is already below it. A fade-out longer
            // than the cutoff dims the light even at the camera: a cutoff of 100 with 400 gives
            // 0.25 at distance 0.
            m_rFade = d > rStart ? 1.0 - (d - rStart) / m_rFadeout : 1.0;
        }
    K3DCommonEffectorItemSerializer::OnPostUpdate(pScene, nRenderClass);
}

void K3DDelayLightSerializer::LightEffector::DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                                       KGLImageObject *const *ppImages, uint32_t nImages,
                                                       KGLImageObject *pDepth)
{
    // The effector holds no light data of its own; everything the pass needs is read from the
    // owning item.
    m_pOwner->DrawLight(pScene, pContext, ppImages, nImages, pDepth);
}

void K3DDelayLightSerializer::DrawLight(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                        KGLImageObject *const *ppImages, uint32_t nImages, KGLImageObject *pDepth)
{
    // 1. The pass reads the specular buffer (5): fewer ids draw no light.
    if (!(m_rFade > 0.0) || !(m_light.fpBrightness > 0.0f) || nImages < requiredBufferCount || ppImages == nullptr ||
        pScene == nullptr || pContext == nullptr)
        return;
    // 2. The device's shader.
    K3DRenderDevice *pDevice = pContext->GetRenderDevice(0, 0);
    K3DCustomShader *pShader = pDevice != nullptr ? pDevice->GetShader(L"DELAY_LIGHT") : nullptr;
    // The inputs are set through this interface, while the context is given the shader object
    // itself. If the interface is not available the light is skipped, and since nothing on the
    // context has changed yet, nothing needs restoring.
    K3DDelayLightShaderInterface *pLight = KSystem::TypedCast<K3DDelayLightShaderInterface>(pShader);
    if (pLight == nullptr)
        return;
    // 3. The light in view space, y pointing up.
    K3DLightEntry entry = m_light;
    K3DMatrix m;
    K3DVector p;
    ItemCommonSerializer::GetGlobalTransform(m, p);
    K3DVector d(m_light.vecDirection.x, m_light.vecDirection.y, m_light.vecDirection.z);
    // A direction is turned by the item's matrix and then by the view matrix, and no position is
    // added or subtracted.
    m.TransformVector(d);
    const K3DMatrix &view = pScene->GetViewMatrix();
    K3DVector pv, dv;
    view.TransformVector(pv, p);
    // Subtracted after the rotation, so the view vector is taken in view coordinates, not world
    // coordinates.
    pv -= pScene->GetViewVector();
    view.TransformVector(dv, d);
    // The y of both vectors changes sign, so a view position of (2, 5, 9) is passed as (2, -5, 9,
    // 1). The last component is 1 for a position and 0 for a direction.
    entry.vecPosition = K3DFloatVector4(pv.x, -pv.y, pv.z, 1.0);
    entry.vecDirection = K3DFloatVector4(dv.x, -dv.y, dv.z, 0.0);
    entry.fpBrightness = (float)((double)m_light.fpBrightness * pScene->GetLightScale());
    // 4. The emission buffer as the additional target when asked for.
    KSystem::KArray<KGLImageObject *> saved;
    // The current additional targets are remembered before they are replaced. From here to the end
    // there is no early return, so the restoring calls below are reached.
    SaveMultiTargets(pContext, saved);
    if (m_bEmission)
        pContext->AttachMultiTargetImages(ppImages + 1, 1);
    else
        pContext->AttachMultiTargetImages(nullptr, 0);
    // 5. The shader's inputs.
    pLight->SetLight(entry);
    pLight->SetDiffusionSpecular((float)m_rDiffusion, (float)m_rSpecular);
    pLight->SetAirScattering((float)m_rAirScattering, (float)m_rAirUnitLength);
    pLight->SetSamplePerspective(&pScene->GetPerspectiveMatrix().m[0][0]);
    // At most six buffers are passed, even if the caller supplies more.
    pLight->SetRenderTargets(ppImages, nImages < 6 ? nImages : 6, pDepth);
    // 6. The pass over the whole target.
    K3DCustomShader *pPrevious = pContext->GetCustomShader();
    pContext->AttachCustomShader(pShader);
    KGLPaintParam param;
    // The parameter takes transparency, the opposite of the fade: a fade of 0.25 is drawn at a
    // transparency of 0.75.
    param.nTransparency = PaintTransparency(1.0 - m_rFade);
    pContext->DrawImage(param, ppImages[3], nullptr);
    // Flushed while the light's shader and targets are still attached; restoring them first could
    // let pending drawing run with the previous state.
    pContext->Flush();
    pContext->AttachMultiTargetImages(saved.GetBuffer(), saved.GetLength());
    pContext->AttachCustomShader(pPrevious);
}

} // namespace KovaraGL
