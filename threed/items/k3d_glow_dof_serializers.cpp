// The glow and depth-of-field items: their parameters and the focal
// distance taken from the item's place in front of the camera.
#include "threed/items/k3d_glow_dof_serializers.h"

#include "threed/scene/k3d_scene.h"

#include <cmath>

// Publishes the settings of two scene effectors as numbered composer parameters and, for depth of
// field, derives the focal depth from where the item stands. Each item holds its effector as a
// member and gives the base a pointer to it. Getters and setters serve the item's own indexes
// straight from the effector and pass other indexes to the base. The focal depth is not among the
// parameters: it is measured again on each register pass, before the base handles that pass.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DGlowEffectSerializer, KovaraGL::K3DCommonEffectorItemSerializer)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDepthOfFieldEffectSerializer, KovaraGL::K3DCommonEffectorItemSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The order of the rows must match the parameter enum of the class: the first row is
// paramGlowSource (21) and the fifth paramEffectAlpha (25). A row inserted in the middle would
// shift every later index.
const Desc kGlowParameters[] = {
    {L"glow_source", K3DSceneComposer::typeString, 0x100D, L"ソース", L"グロー効果に使用する入力チャネル", 0, 0.0, 1.0},
    {L"glow_gauss", K3DSceneComposer::typeReal, 0x1040, L"ガウス", L"ぼかし係数", 0, 0.0, 20.0},
    {L"gauss_sampling_scale", K3DSceneComposer::typeReal, 0x1040, L"サンプリングスケール",
     L"ぼかし処理でのサンプリングスケール", 0, 1.0, 4.0},
    {L"glow_brightness", K3DSceneComposer::typeReal, 0x1040, L"輝度", nullptr, 0, 0.0, 2.0},
    {L"effect_alpha", K3DSceneComposer::typeReal, 0x1040, L"描画適用度", nullptr, 0, 0.0, 1.0},
};

const Desc kDepthParameters[] = {
    {L"blur_gauss", K3DSceneComposer::typeReal, 0x1040, L"ガウス", L"ぼかし係数", 0, 0.0, 20.0},
    {L"dof_near_depth", K3DSceneComposer::typeReal, 0x1000, L"手前深度", nullptr, 0, 0.0, 0.0},
    {L"dof_far_depth", K3DSceneComposer::typeReal, 0x1000, L"奥深度", nullptr, 0, 0.0, 0.0},
};

const wchar_t *const kGlowGroups[] = {L"基本設定", L"グロー設定"};
const wchar_t *const kDepthGroups[] = {L"基本設定", L"被写界深度"};
// The position in this array is the channel number given to the effector: composed is 0, emission
// is 1.
const wchar_t *const kSourceNames[] = {L"composed", L"emission"};

} // namespace

// The link to the effector table comes first, so the rows here continue the numbering where the
// base's parameters end.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DGlowEffectSerializer::s_glowTable = {
    &K3DCommonEffectorItemSerializer::s_effectorTable, (uint32_t)(sizeof(kGlowParameters) / sizeof(kGlowParameters[0])),
    kGlowParameters};
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DDepthOfFieldEffectSerializer::s_dofTable = {
    &K3DCommonEffectorItemSerializer::s_effectorTable,
    (uint32_t)(sizeof(kDepthParameters) / sizeof(kDepthParameters[0])), kDepthParameters};

// Glow ---------------------------------------------------------------------------------------

K3DGlowEffectSerializer::K3DGlowEffectSerializer() : K3DCommonEffectorItemSerializer(L"glow_effector", &s_glowTable)
{
    m_effector.SetLayerOrder(20);
    m_effector.SetAlpha(1.0f);
    // The base is constructed before m_effector exists, so the pointer can only be handed over
    // here in the constructor's body. It points into this object and is valid only as long as the
    // item lives.
    m_pEffector = &m_effector;
    m_nPlacement = placementBelow;
}

K3DGlowEffectSerializer::~K3DGlowEffectSerializer() = default;

NSLObject *K3DGlowEffectSerializer::CreateObject()
{
    // The cast fixes the path to NSLObject: the returned pointer is the one reached through
    // K3DSceneItem.
    return static_cast<K3DSceneItem *>(new K3DGlowEffectSerializer);
}

double K3DGlowEffectSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramGlowGauss:
        return m_effector.GetBlur();
    case paramSamplingScale:
        return m_effector.GetSamplingScale();
    case paramGlowBrightness:
        return m_effector.GetBrightness();
    case paramEffectAlpha:
        return m_effector.GetAlpha();
    default:
        return K3DCommonEffectorItemSerializer::GetParameterReal(nIndex);
    }
}

void K3DGlowEffectSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramGlowGauss:
        // The effector works in float, so a value such as 0.1 does not read back as exactly the
        // same double.
        m_effector.SetBlur((float)r);
        break;
    case paramSamplingScale:
        m_effector.SetSamplingScale((float)r);
        break;
    case paramGlowBrightness:
        m_effector.SetBrightness((float)r);
        break;
    case paramEffectAlpha:
        m_effector.SetAlpha((float)r);
        break;
    default:
        K3DCommonEffectorItemSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

const wchar_t *K3DGlowEffectSerializer::GetParameterString(int nIndex)
{
    if (nIndex != paramGlowSource)
        return K3DCommonEffectorItemSerializer::GetParameterString(nIndex);
    const int32_t n = m_effector.GetSourceChannel();
    // A channel outside the two named ones has no text and gives null.
    return n >= 0 && n < 2 ? kSourceNames[n] : nullptr;
}

void K3DGlowEffectSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramGlowSource)
    {
        K3DCommonEffectorItemSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    // A name that is not in the list gives a negative index and leaves the current channel as it
    // was.
    const int32_t n = IndexOfName(kSourceNames, 2, pwszText);
    if (n >= 0)
        m_effector.SetSourceChannel(n);
}

bool K3DGlowEffectSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramGlowSource)
        return K3DCommonEffectorItemSerializer::GetParameterOptions(nIndex, options);
    // The options are added in channel order, so an option's position equals its channel number.
    for (const wchar_t *pwszName : kSourceNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

const wchar_t *K3DGlowEffectSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGlowGroups[nGroup] : nullptr;
}

// Depth of field -----------------------------------------------------------------------------

K3DDepthOfFieldEffectSerializer::K3DDepthOfFieldEffectSerializer()
    : K3DCommonEffectorItemSerializer(L"dof_effector", &s_dofTable)
{
    // The glow item uses 20 here, so the two effects have distinct places in the layer order.
    m_effector.SetLayerOrder(22);
    m_pEffector = &m_effector;
    m_nPlacement = placementBelow;
}

K3DDepthOfFieldEffectSerializer::~K3DDepthOfFieldEffectSerializer() = default;

NSLObject *K3DDepthOfFieldEffectSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DDepthOfFieldEffectSerializer);
}

double K3DDepthOfFieldEffectSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramBlurGauss:
        return m_effector.GetBlur();
    case paramNearDepth:
        return m_effector.GetNearRange();
    case paramFarDepth:
        return m_effector.GetFarRange();
    default:
        return K3DCommonEffectorItemSerializer::GetParameterReal(nIndex);
    }
}

void K3DDepthOfFieldEffectSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramBlurGauss:
        m_effector.SetBlur((float)r);
        break;
    case paramNearDepth:
        // The effector takes both ranges in one call, so the far range is read back and passed on
        // with the new near one. The far case below does the reverse.
        m_effector.SetFocusRange((float)r, m_effector.GetFarRange());
        break;
    case paramFarDepth:
        m_effector.SetFocusRange(m_effector.GetNearRange(), (float)r);
        break;
    default:
        K3DCommonEffectorItemSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

bool K3DDepthOfFieldEffectSerializer::IsParameterEnabled(int nIndex)
{
    // The position stays editable whatever the base says, because the item's place decides the
    // focal depth.
    return nIndex == paramPosition || K3DCommonEffectorItemSerializer::IsParameterEnabled(nIndex);
}

const wchar_t *K3DDepthOfFieldEffectSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kDepthGroups[nGroup] : nullptr;
}

void K3DDepthOfFieldEffectSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    // Without a scene or a current camera there is nothing to measure from, and the effector keeps
    // its last focal depth.
    if (nRenderClass == kRegisterPass && pScene != nullptr && pScene->GetCurrentCamera() != nullptr)
    {
        // The item's distance from the eye along the viewing direction.
        const K3DVector &e = pScene->GetEyePosition();
        K3DVector v = pScene->GetTargetPosition();
        v -= e;
        const double r = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        // When eye and target coincide there is no viewing direction: v stays zero, which makes
        // the depth 0 and avoids a division by zero.
        if (r > 0)
            v = K3DVector(v.x / r, v.y / r, v.z / r);
        K3DMatrix m;
        K3DVector p;
        ItemCommonSerializer::GetGlobalTransform(m, p);
        // This is the projection on the viewing direction, not the straight distance. With the eye
        // at the origin looking along z, an item at (3, 0, 4) gives 4, not 5, so moving it
        // sideways does not change the focus.
        const double d = (p.x - e.x) * v.x + (p.y - e.y) * v.y + (p.z - e.z) * v.z;
        // The sign is dropped, so an item 4 behind the eye focuses at 4 as well.
        m_effector.SetFocusDepth((float)std::fabs(d));
    }
    // The base is called for every render class, and last, so that the effector already has this
    // frame's depth when the base handles it.
    K3DCommonEffectorItemSerializer::OnPostUpdate(pScene, nRenderClass);
}

} // namespace KovaraGL
