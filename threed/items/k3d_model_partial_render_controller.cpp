// The partial model renderer: chosen meshes of a model drawn in an extra
// render class.
#include "threed/items/k3d_model_partial_render_controller.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_model_item.h"

#include <algorithm>
#include <cwchar>

// Changes a model item's render flags and mesh filter just before the item is rendered and puts
// them back right after. The string parameters pick a render class and fill four 64-bit masks,
// which OnBeforeRender joins into one set. In the picked class that set becomes the item's mesh
// filter; in another class it is added to the render flags. The item's former values wait in two
// members between the calls, so an OnBeforeRender must be followed by OnAfterRender for the same
// item before the next one begins.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DModelPartialRenderController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows stand in the order of the param enumerators in the header: 0 is the class, 1 the
// priority, 2 to 5 the four flags. Moving a row means changing the enumerators as well.
const Desc kPartialParameters[] = {
    {L"render_class", K3DSceneComposer::typeString, 0xd, L"アイテムクラス", nullptr, 0, 0.0, 1.0},
    {L"render_priority", K3DSceneComposer::typeInteger, 0x1, L"プライオリティ", nullptr, 0, 0.0, 1.0},
    {L"partial_flag0", K3DSceneComposer::typeString, 0xd, L"対象フラグ[0]", nullptr, 0, 0.0, 1.0},
    {L"partial_flag1", K3DSceneComposer::typeString, 0xd, L"対象フラグ[1]", nullptr, 0, 0.0, 1.0},
    {L"partial_flag2", K3DSceneComposer::typeString, 0xd, L"対象フラグ[2]", nullptr, 0, 0.0, 1.0},
    {L"partial_flag3", K3DSceneComposer::typeString, 0xd, L"対象フラグ[3]", nullptr, 0, 0.0, 1.0},
};

const int32_t kEffectItemClass = 14;

// Yields null for a null serializer, for one that is not an ItemCommonSerializer and for a bound
// item of another type; both render hooks then do nothing.
K3DSceneModelItem *ModelItemOf(K3DSceneComposer::ItemSerializer *pSerializer)
{
    auto *pCommon = pSerializer != nullptr
                        ? static_cast<K3DSceneComposer::ItemCommonSerializer *>(
                              pSerializer->DynamicCast(&K3DSceneComposer::ItemCommonSerializer::m_RuntimeClass))
                        : nullptr;
    K3DSceneItem *pItem = pCommon != nullptr ? pCommon->GetBoundItem() : nullptr;
    return KSystem::TypedCast<K3DSceneModelItem>(pItem);
}

} // namespace

// Looked up by name when a flag is set and by value when it is read, the first match winning. Rows
// that share a name must therefore share the value too.
const K3DModelPartialRenderController::FlagName K3DModelPartialRenderController::s_flagNames[13] = {
    {L"nothing", 0},
    {L"no_zbuffer", 0x20000},
    {L"no_zbuffer", 0x20000},
    {L"no_write_zbuffer", 0x40000},
    {L"no_shadow_object", 0x1000000},
    {L"no_drop_shadow", 0x2000000},
    {L"no_reflect_object", 0x4000000},
    {L"global_reflect_object", 0x8000000},
    {L"no_fog_effect", 0x10000000},
    {L"app_extension1", 0x10000ull << 32},
    {L"app_extension2", 0x20000ull << 32},
    {L"app_extension3", 0x40000ull << 32},
    {L"app_extension4", 0x80000ull << 32},
};

K3DModelPartialRenderController::K3DModelPartialRenderController()
    : Controller(L"partial_renderer"), m_nRenderClass(kEffectItemClass), m_nRenderPriority(5), m_nMasks{0, 0, 0, 0},
      m_nSavedRenderFlags(0), m_nSavedMeshFilter(0)
{
    m_nFlags |= flagItemRender | flagBeforeAfterRender;
    // The initializer list sets the class alone; this call also sets the matching bit in
    // m_nRenderClassMask, 1 << 14 = 0x4000 for the default.
    SetRenderClass(kEffectItemClass);
    for (const Desc &desc : kPartialParameters)
        AddParameter(desc);
}

K3DModelPartialRenderController::~K3DModelPartialRenderController() = default;

NSLObject *K3DModelPartialRenderController::CreateObject()
{
    return new K3DModelPartialRenderController();
}

// A refused class leaves both members as they were, so m_nRenderClass stays usable as an index
// into g_k3dRenderClassNames and as a shift count.
void K3DModelPartialRenderController::SetRenderClass(int32_t nClass)
{
    if (!k3dIsRenderClass(nClass))
        return;
    m_nRenderClass = nClass;
    m_nRenderClassMask = 1u << nClass;
}

int32_t K3DModelPartialRenderController::GetRenderPriority() const
{
    return std::clamp(m_nRenderPriority, 0, 15);
}

void K3DModelPartialRenderController::SetRenderPriority(int32_t n)
{
    m_nRenderPriority = std::clamp(n, 0, 15);
}

int32_t K3DModelPartialRenderController::GetParameterInteger(int nIndex)
{
    return nIndex == paramRenderPriority ? m_nRenderPriority : 0;
}

// Stores the number unclamped, unlike SetRenderPriority. After 20 is set here, GetParameterInteger
// gives back 20 while GetRenderPriority answers 15.
void K3DModelPartialRenderController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramRenderPriority)
        m_nRenderPriority = n;
}

const wchar_t *K3DModelPartialRenderController::GetParameterString(int nIndex)
{
    if (nIndex == paramRenderClass)
        return g_k3dRenderClassNames[m_nRenderClass];
    // A mask given through SetFlagMask that equals no single row, such as two flags joined, has no
    // name and ends in the null return below.
    if (nIndex >= paramFirstFlag && nIndex < paramFirstFlag + flagCount)
        for (const FlagName &row : s_flagNames)
            if (row.m_nValue == m_nMasks[nIndex - paramFirstFlag])
                return row.m_pwszName;
    return nullptr;
}

void K3DModelPartialRenderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return;
    if (nIndex == paramRenderClass)
    {
        // The comparison is exact, including case.
        for (int32_t c = 0; c < renderClassCount; ++c)
            if (wcscmp(g_k3dRenderClassNames[c], pwszText) == 0)
            {
                SetRenderClass(c);
                return;
            }
        return;
    }
    if (nIndex >= paramFirstFlag && nIndex < paramFirstFlag + flagCount)
        for (const FlagName &row : s_flagNames)
            if (wcscmp(row.m_pwszName, pwszText) == 0)
            {
                m_nMasks[nIndex - paramFirstFlag] = row.m_nValue;
                return;
            }
}

bool K3DModelPartialRenderController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRenderClass)
    {
        for (int32_t c = 0; c < renderClassCount; ++c)
            options.Add(new KSystem::KString(g_k3dRenderClassNames[c]));
        return true;
    }
    if (nIndex >= paramFirstFlag && nIndex < paramFirstFlag + flagCount)
    {
        for (const FlagName &row : s_flagNames)
            options.Add(new KSystem::KString(row.m_pwszName));
        return true;
    }
    return false;
}

void K3DModelPartialRenderController::OnBeforeRender(K3DScene *, int32_t nRenderClass,
                                                     K3DSceneComposer::ItemSerializer *pSerializer,
                                                     K3DRenderContextInterface *, uint32_t, uint32_t)
{
    K3DSceneModelItem *pModel = ModelItemOf(pSerializer);
    if (pModel == nullptr)
        return;
    // Both values are saved whichever branch follows, because OnAfterRender writes both back
    // without knowing which one was changed.
    m_nSavedRenderFlags = pModel->GetRenderFlags();
    m_nSavedMeshFilter = pModel->GetMeshFilter();
    // With no_fog_effect and app_extension1 chosen, F is 0x0001000010000000, passed on as low word
    // 0x10000000 and high word 0x00010000. Slots left at "nothing" add no bits.
    const uint64_t F = m_nMasks[0] | m_nMasks[1] | m_nMasks[2] | m_nMasks[3];
    if (nRenderClass == m_nRenderClass)
        pModel->SetMeshFilter((uint32_t)F, (uint32_t)(F >> 32));
    else
    {
        // The flags are added to the item's own, so those it already had stay in force during the
        // pass.
        const uint64_t n = m_nSavedRenderFlags | F;
        pModel->SetRenderFlags((uint32_t)n, (uint32_t)(n >> 32));
    }
}

// Relies on the values saved by the preceding OnBeforeRender. It finds the item in the same way,
// so an item skipped there is skipped here too.
void K3DModelPartialRenderController::OnAfterRender(K3DScene *, int32_t, K3DSceneComposer::ItemSerializer *pSerializer,
                                                    K3DRenderContextInterface *, uint32_t, uint32_t)
{
    K3DSceneModelItem *pModel = ModelItemOf(pSerializer);
    if (pModel == nullptr)
        return;
    pModel->SetRenderFlags((uint32_t)m_nSavedRenderFlags, (uint32_t)(m_nSavedRenderFlags >> 32));
    pModel->SetMeshFilter((uint32_t)m_nSavedMeshFilter, (uint32_t)(m_nSavedMeshFilter >> 32));
}

} // namespace KovaraGL
