// The sub-composition instance item: its parameters, the target found by
// path, and the borrowed instance's life: made, placed, given back, made
// again while the count allows.
#include "threed/items/k3d_sub_comp_instance_serializer.h"

#include "threed/items/k3d_sub_composition_serializer.h"

#include <cwchar>

// Keeps at most one instance borrowed from a sub-composition item elsewhere in the composition and
// makes it follow this item's place and colour. Setting the path, or attaching with the right mask
// bit, leads to Rebind, which looks the target up; LateUpdateControllers then asks that target for
// an instance, and Update hands it back once it has stopped playing. The held pointer is not owned
// here and may go stale, so frame code reaches it through GetHeldInstance, which checks with the
// target first. An instance must go back before the target reference is dropped or changed.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSubCompInstanceSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const Desc kInstanceParameters[] = {
    {L"sub_comp", K3DSceneComposer::typeString, 0x1005, L"サブコンポジション", nullptr, 0, 0, 0},
    {L"create", K3DSceneComposer::typeBool, 0x1000, L"生成", nullptr, 0, 0, 0},
    {L"force_release", K3DSceneComposer::typeBool, 0x1001, L"強制解放",
     L"生成可能区間以外ではインスタンスを強制破棄する", 0, 0, 0},
    {L"track_pos", K3DSceneComposer::typeBool, 0x1000, L"位置・行列反映", nullptr, 0, 0, 0},
    {L"recreate_limit", K3DSceneComposer::typeInteger, 0x1001, L"自動再生成回数", nullptr, 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"サブコンポジション"};

} // namespace

// Chained to the common item table; the row count is taken from the array, so a row added above is
// counted without an edit here.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DSubCompInstanceSerializer::s_instanceTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kInstanceParameters) / sizeof(kInstanceParameters[0])),
    kInstanceParameters};

// With create on and a limit of 0, a new item makes one instance as soon as its target can be
// found.
K3DSubCompInstanceSerializer::K3DSubCompInstanceSerializer()
    : ItemBasicSerializer(L"subcomp_instance", &s_instanceTable), m_pHeld(nullptr), m_bCreate(true),
      m_bForceRelease(false), m_bTrackPos(true), m_nRecreateLimit(0), m_nCreated(0)
{
    SetRenderClass(renderClassDynamicItem1);
    ModifyFlags(0x5, ~0x5u);
}

K3DSubCompInstanceSerializer::~K3DSubCompInstanceSerializer()
{
    // An instance left with its target would play and be drawn for ever,
    // never pooled: it goes back while the target still lives.
    ReleaseHeldInstance();
    // Dropped only after the release above, which needs the target to take the instance back.
    m_target.ReleaseReference();
}

NSLObject *K3DSubCompInstanceSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DSubCompInstanceSerializer);
}

// Parameters ---------------------------------------------------------------------------------

int32_t K3DSubCompInstanceSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramRecreateLimit)
        return m_nRecreateLimit;
    if (nIndex == paramRenderPriority)
        return ItemBasicSerializer::GetParameterInteger(nIndex);
    // Other integer indices read as 0 and are ignored by the setter, without reaching the base
    // class; the bool and string accessors do pass theirs on.
    return 0;
}

void K3DSubCompInstanceSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramRecreateLimit)
        m_nRecreateLimit = n;
    else if (nIndex == paramRenderPriority)
        ItemBasicSerializer::SetParameterInteger(nIndex, n);
}

bool K3DSubCompInstanceSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramCreate:
        return m_bCreate;
    case paramForceRelease:
        return m_bForceRelease;
    case paramTrackPos:
        return m_bTrackPos;
    default:
        return ItemBasicSerializer::GetParameterBool(nIndex);
    }
}

void K3DSubCompInstanceSerializer::SetParameterBool(int nIndex, bool f)
{
    switch (nIndex)
    {
    case paramCreate:
        m_bCreate = f;
        break;
    case paramForceRelease:
        m_bForceRelease = f;
        break;
    case paramTrackPos:
        m_bTrackPos = f;
        break;
    default:
        ItemBasicSerializer::SetParameterBool(nIndex, f);
        break;
    }
}

const wchar_t *K3DSubCompInstanceSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramSubComp)
        return ComposerText(m_strPath);
    return ItemBasicSerializer::GetParameterString(nIndex);
}

void K3DSubCompInstanceSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramSubComp)
        return ItemBasicSerializer::SetParameterString(nIndex, pwszText);
    const wchar_t *pwszPath = pwszText != nullptr ? pwszText : L"";
    // Setting the same path again must not reach Rebind, which would give back the playing
    // instance. A null text counts as the empty path, which leaves the item without a target.
    if (wcscmp(pwszPath, ComposerText(m_strPath)) == 0)
        return;
    m_strPath.SetString(pwszPath);
    Rebind();
}

bool K3DSubCompInstanceSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramSubComp)
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    Composition *pComposition = GetComposition();
    if (pComposition == nullptr)
        return false;
    // Only sub-composition items are offered, though a path set directly may name an item of
    // another kind.
    pComposition->EnumerateItemNames(options, &K3DSubCompositionSerializer::m_RuntimeClass, L"");
    return true;
}

bool K3DSubCompInstanceSerializer::IsParameterEnabled(int nIndex)
{
    // Turns off the inherited rows from paramForceToon to paramRenderPriority, both ends included.
    return nIndex < paramForceToon || nIndex > paramRenderPriority;
}

const wchar_t *K3DSubCompInstanceSerializer::GetParameterGroupName(int nGroup)
{
    // The bound 2 is the length of kGroupNames and has to change with it.
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

// The instance -----------------------------------------------------------------------------------

K3DSubCompositionSerializer *K3DSubCompInstanceSerializer::GetTarget() const
{
    // Null both when nothing is referenced and when the item is of another class, so callers need
    // just one check.
    return dynamic_cast<K3DSubCompositionSerializer *>(m_target.GetReference());
}

void K3DSubCompInstanceSerializer::Rebind()
{
    // Must come first: once the reference changes, the old target could no longer be told to take
    // its instance back.
    ReleaseHeldInstance();
    m_target.ReleaseReference();
    if (m_strPath.GetLength() == 0)
        return;
    Composition *pComposition = GetComposition();
    // Kept whatever it is: each use casts it and does nothing when the
    // item is no sub-composition item.
    if (ItemSerializer *pItem =
            pComposition != nullptr ? pComposition->FindItemInScope(ComposerText(m_strPath)) : nullptr)
        m_target.SetReference(static_cast<K3DSceneComposer::Parameter *>(pItem));
}

void K3DSubCompInstanceSerializer::ReleaseHeldInstance()
{
    // The member is cleared before RemoveInstance is called, so a nested call finds nothing held
    // and returns.
    Composition *pHeld = m_pHeld;
    m_pHeld = nullptr;
    if (pHeld == nullptr)
        return;
    if (K3DSubCompositionSerializer *pTarget = GetTarget())
        pTarget->RemoveInstance(pHeld);
}

K3DSceneComposer::Composition *K3DSubCompInstanceSerializer::GetHeldInstance()
{
    K3DSubCompositionSerializer *pTarget = GetTarget();
    // The pointer is not dereferenced here; the target is asked whether it still has it. On null,
    // m_pHeld may still be set to an instance the target has dropped.
    return m_pHeld != nullptr && pTarget != nullptr && pTarget->HasInstance(m_pHeld) ? m_pHeld : nullptr;
}

// Replaces the instance at once, regardless of m_bCreate and the recreate limit, and without
// counting in m_nCreated. Returns null when there is no target or it makes none.
K3DSceneComposer::Composition *K3DSubCompInstanceSerializer::RecreateInstance()
{
    ReleaseHeldInstance();
    K3DSubCompositionSerializer *pTarget = GetTarget();
    m_pHeld = pTarget != nullptr ? pTarget->CreateInstance() : nullptr;
    if (m_pHeld != nullptr)
        ApplyTransform(m_pHeld);
    return m_pHeld;
}

void K3DSubCompInstanceSerializer::ApplyTransform(Composition *pInstance)
{
    K3DSubCompositionSerializer *pTarget = GetTarget();
    if (pInstance == nullptr || pTarget == nullptr)
        return;
    K3DMatrix m;
    K3DVector p;
    // Gives this item's placement relative to the target.
    pTarget->RelativeTransform(m, p, static_cast<ItemSerializer *>(this));
    pInstance->SetTransformPosition(p);
    pInstance->SetTransformMatrix(m);
    Color3D color;
    K3DSceneItem::GetColor(color);
    if (K3DSceneSpaceInfo *pRecord = pInstance->GetItemRecordForUpdate())
    {
        pRecord->m_color = color;
        // Transparency is the inverse of the alpha in the top byte: alpha 255 gives 0, alpha 192
        // gives 63, alpha 0 gives 255.
        pRecord->m_nTransparency = 255 - (int32_t)(color.rgbMul >> 24);
    }
}

// Frame steps and commands ---------------------------------------------------------------------

int K3DSubCompInstanceSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // A path set while the item had no composition found no target; this looks it up again, giving
    // back any held instance on the way.
    if ((nMask & 2) != 0)
        Rebind();
    return nResult;
}

void K3DSubCompInstanceSerializer::SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c)
{
    ItemBasicSerializer::SendCommand(pwszCommand, a, b, c);
    // The creation count is kept, so with a limit of 0 already used up no new instance follows,
    // while with creations left LateUpdateControllers makes another.
    if (pwszCommand != nullptr && (wcscmp(pwszCommand, L"StopItem") == 0 || wcscmp(pwszCommand, L"FinishItem") == 0))
        ReleaseHeldInstance();
}

void K3DSubCompInstanceSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    ItemBasicSerializer::Update(pScene, msElapsed);
    // An instance that stopped at its end is given back.
    if (Composition *pHeld = GetHeldInstance())
        if (!pHeld->IsPlaying())
            ReleaseHeldInstance();
}

void K3DSubCompInstanceSerializer::LateUpdateControllers(double frame, int nMode)
{
    ItemBasicSerializer::LateUpdateControllers(frame, nMode);
    if (nMode == Composition::modeInitial)
        m_nCreated = 0;
    Composition *p = GetHeldInstance();
    if (!m_bCreate)
    {
        if (m_bForceRelease && p != nullptr)
        {
            ReleaseHeldInstance();
            p = nullptr;
        }
        // Held at 0 while create is off, so switching it on again allows the full number of
        // creations. Without force release, an instance made earlier plays on.
        m_nCreated = 0;
    }
    else if (p == nullptr && m_nCreated < (uint32_t)m_nRecreateLimit + 1u)
    {
        if (K3DSubCompositionSerializer *pTarget = GetTarget())
        {
            // One the target no longer has is only forgotten (it ignores it).
            if (m_pHeld != nullptr)
            {
                pTarget->RemoveInstance(m_pHeld);
                m_pHeld = nullptr;
            }
            m_pHeld = pTarget->CreateInstance();
            if (m_pHeld != nullptr)
                ApplyTransform(m_pHeld);
            p = m_pHeld;
            // Counted even when CreateInstance returned null, so a failing target is not asked for
            // ever; a missing target uses up nothing.
            ++m_nCreated;
        }
    }
    // With tracking off, the instance keeps the placement and colour it was given when made.
    if (m_bTrackPos && p != nullptr)
        ApplyTransform(p);
}

} // namespace KovaraGL
