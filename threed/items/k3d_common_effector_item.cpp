// The effector items' base: the placement and priority parameters and the
// per-frame registration of the effector.
#include "threed/items/k3d_common_effector_item.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_effector.h"

#include <cmath>
#include <cwchar>

// Turns two item parameters into a placement and a layer order, and hands the effector to the
// scene or the parent space again in every register pass. The placement is kept here, while the
// layer order lives in the effector itself. The constructor leaves the effector pointer null, so a
// derived class has to set it before a priority can be stored or anything registered. OnPostUpdate
// drives the registration, and the static helpers serve the effects built on this base.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCommonEffectorItemSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The order follows paramEffectorClass and paramEffectorPriority, because this table continues the
// common item table that s_effectorTable chains to.
const Desc kEffectorParameters[] = {
    {L"effector_class", K3DSceneComposer::typeString, 0x101D, L"効果パスクラス", L"効果を実行するパスを指定します", 0,
     0, 0},
    {L"effector_priority", K3DSceneComposer::typeInteger, 0x1001, L"効果順序",
     L"効果を実行する順序を指定します（数値の小さいものから順に実行）", 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"効果設定"};

} // namespace

// Indexed by the placement values in both directions, so a new placement needs its name at the
// same position.
const wchar_t *const K3DCommonEffectorItemSerializer::s_placementNames[placementCount] = {L"above", L"below",
                                                                                          L"local_space"};
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DCommonEffectorItemSerializer::s_effectorTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kEffectorParameters) / sizeof(kEffectorParameters[0])),
    kEffectorParameters};

K3DCommonEffectorItemSerializer::K3DCommonEffectorItemSerializer(const wchar_t *pwszTypeWord,
                                                                 const DescriptorTable *pDescriptors)
    : ItemBasicSerializer(pwszTypeWord, pDescriptors), m_pEffector(nullptr), m_nPlacement(placementAbove)
{
    // RegisterEffector ignores every other pass, so the item has to take part in this one.
    SetRenderClass(kRegisterPass);
}

K3DCommonEffectorItemSerializer::~K3DCommonEffectorItemSerializer() = default;

int32_t K3DCommonEffectorItemSerializer::IndexOfName(const wchar_t *const *ppNames, int32_t nCount,
                                                     const wchar_t *pwszText)
{
    // A null text fails the loop condition at once and ends as -1, like an unknown name. The match
    // is exact, case included.
    for (int32_t i = 0; pwszText != nullptr && i < nCount; ++i)
        if (std::wcscmp(ppNames[i], pwszText) == 0)
            return i;
    return -1;
}

K3DVector K3DCommonEffectorItemSerializer::ColorToVector(uint32_t rgb)
{
    // 0xFF8000 gives (255, 128, 0); bits above the low 24 are ignored.
    return K3DVector((double)((rgb >> 16) & 0xFF), (double)((rgb >> 8) & 0xFF), (double)(rgb & 0xFF));
}

uint32_t K3DCommonEffectorItemSerializer::PaintTransparency(double rShare)
{
    const double t = std::round(rShare * 256.0);
    // Written as a negated comparison so that not-a-number also gives 0, along with zero and
    // negative shares. A share of 0.5 gives 128.
    if (!(t > 0))
        return 0;
    // Limited before the cast, since converting a double outside the range of uint32_t is
    // undefined.
    return t >= 256.0 ? 256u : (uint32_t)t;
}

void K3DCommonEffectorItemSerializer::SaveMultiTargets(K3DRenderContextInterface *pContext,
                                                       KSystem::KArray<KGLImageObject *> &saved)
{
    uint32_t n = 0;
    KGLImageObject *const *pp = pContext->GetMultiTargetImages(&n);
    // An empty array stands for both no target list and a failed resize. Otherwise only the
    // pointers are copied, and no reference is taken here.
    if (pp == nullptr || saved.Resize(n) != 0)
    {
        saved.Resize(0);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
        saved[i] = pp[i];
}

int32_t K3DCommonEffectorItemSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramRenderPriority)
        return GetRenderPriority();
    if (nIndex == paramEffectorPriority)
        return m_pEffector != nullptr ? m_pEffector->GetLayerOrder() : 0;
    return 0;
}

void K3DCommonEffectorItemSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    // Without an effector a priority is dropped, not remembered, and reads back as 0.
    if (nIndex == paramRenderPriority)
        SetRenderPriority(n);
    else if (nIndex == paramEffectorPriority && m_pEffector != nullptr)
        m_pEffector->SetLayerOrder(n);
}

const wchar_t *K3DCommonEffectorItemSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramItemClass)
        return ItemBasicSerializer::GetParameterString(nIndex);
    // SetPlacement stores its number unchecked, so the index is tested before the name table is
    // read.
    if (nIndex == paramEffectorClass)
        return m_nPlacement >= 0 && m_nPlacement < placementCount ? s_placementNames[m_nPlacement] : nullptr;
    return nullptr;
}

void K3DCommonEffectorItemSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramEffectorClass)
    {
        const int32_t n = IndexOfName(s_placementNames, placementCount, pwszText);
        // An unknown word keeps the previous placement.
        if (n >= 0)
            m_nPlacement = n;
    }
    else
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DCommonEffectorItemSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramEffectorClass)
    {
        for (int32_t i = 0; i < placementCount; ++i)
            options.Add(new KSystem::KString(s_placementNames[i]));
        return true;
    }
    return ItemBasicSerializer::GetParameterOptions(nIndex, options);
}

bool K3DCommonEffectorItemSerializer::IsParameterEnabled(int nIndex)
{
    // There is no upper limit, so parameters that a derived class appends count as enabled too.
    return nIndex == paramVisible || nIndex == 14 || nIndex >= paramRenderPriority;
}

const wchar_t *K3DCommonEffectorItemSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

void K3DCommonEffectorItemSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    // The base runs the controllers' hook first, so what it changes on the item already counts for
    // the visibility test in this pass.
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
    RegisterEffector(pScene, nRenderClass);
}

void K3DCommonEffectorItemSerializer::RegisterEffector(K3DScene *pScene, int32_t nRenderClass)
{
    if (nRenderClass != kRegisterPass || m_pEffector == nullptr || pScene == nullptr || !IsItemVisible())
        return;
    switch (m_nPlacement)
    {
    case placementAbove:
        pScene->AddFrameEffector(m_pEffector, true);
        break;
    case placementBelow:
        pScene->AddFrameEffector(m_pEffector, false);
        break;
    case placementLocalSpace:
        // An item without a parent space registers nothing in this placement; it does not fall
        // back to the scene's lists.
        if (K3DSceneSpace *pSpace = GetParentSpace())
            pSpace->AddEffector(m_pEffector);
        break;
    default:
        break;
    }
}

} // namespace KovaraGL
