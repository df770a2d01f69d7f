// The indirect mesh builder: the target look-up and the generation into
// the target's buffers under the target's lock.
#include "threed/procedural/k3d_indirect_mesh_builder.h"

#include "threed/composer/k3d_composition.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DIndirectMeshBuilderSerializer,
                              KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DSceneComposer::Controller Controller;

// The table has this one entry, which the code addresses as paramMeshTarget; the other parameters
// come from the common item table linked in s_indirectTable.
const Desc kIndirectParameters[] = {
    {L"mesh_target", K3DSceneComposer::typeString, 0x1005, L"メッシュ出力先", nullptr, 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"メッシュ出力"};

// The constructor sets this as the item's render class and OnPostUpdate compares against it, so
// both must keep using the same value.
const int32_t kPrerender = 2;

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DIndirectMeshBuilderSerializer::s_indirectTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kIndirectParameters) / sizeof(kIndirectParameters[0])),
    kIndirectParameters};

K3DIndirectMeshBuilderSerializer::K3DIndirectMeshBuilderSerializer()
    : ItemBasicSerializer(L"mesh_indirect", &s_indirectTable)
{
    SetRenderClass(kPrerender);
}

K3DIndirectMeshBuilderSerializer::~K3DIndirectMeshBuilderSerializer() = default;

NSLObject *K3DIndirectMeshBuilderSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DIndirectMeshBuilderSerializer);
}

// Only the target name and the item class have a text here; other indices give null and are not
// passed to the base class.
const wchar_t *K3DIndirectMeshBuilderSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramMeshTarget)
        return m_strTargetName.GetTerminatedText();
    if (nIndex == paramItemClass)
        return ItemBasicSerializer::GetParameterString(nIndex);
    return nullptr;
}

void K3DIndirectMeshBuilderSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramMeshTarget)
    {
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
    // Setting the same name again does no new lookup, so it also leaves a target stored by
    // SetTarget in place.
    if (m_strTargetName == pwszName)
        return;
    m_strTargetName.SetString(pwszName);
    // The result is not needed: the name stays stored even if no item carries it yet, and
    // AttachControllers looks it up again.
    ResolveTarget();
}

bool K3DIndirectMeshBuilderSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramMeshTarget)
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    // Only mesh-buffer items are offered, since GetTarget accepts no other class. Without a
    // composition the list stays as it was and the answer is still true.
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
        pComposition->EnumerateItemNames(options, &K3DMeshBufferItemSerializer::m_RuntimeClass, nullptr);
    return true;
}

bool K3DIndirectMeshBuilderSerializer::IsParameterEnabled(int nIndex)
{
    // These inherited parameters are reported as disabled; the rest, including the mesh target at
    // 19, stay enabled.
    return !((nIndex >= 3 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 11) || (nIndex >= 15 && nIndex <= 17));
}

const wchar_t *K3DIndirectMeshBuilderSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DIndirectMeshBuilderSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // The base class runs first and its result bits are kept; a failed lookup only adds its own
    // bit. An empty name counts as resolved and adds nothing.
    if ((nMask & 0x2) != 0 && !ResolveTarget())
        nResult |= 0x2;
    return nResult;
}

bool K3DIndirectMeshBuilderSerializer::ResolveTarget()
{
    if (m_strTargetName.GetLength() == 0)
    {
        m_target.SetReference(nullptr);
        return true;
    }
    if (GetComposition() == nullptr)
        return false;
    ItemSerializer *pItem = FindItem(m_strTargetName.GetTerminatedText());
    if (pItem == nullptr)
        return false;
    // The reference stores a bare object pointer, so it must be made from the Parameter base:
    // GetTarget casts back along the same path. The item's class is not checked here.
    m_target.SetReference(static_cast<K3DSceneComposer::Parameter *>(pItem));
    return true;
}

// The item and the name are taken as a pair without comparing them. A later ResolveTarget goes by
// the name alone and may replace the item given here.
void K3DIndirectMeshBuilderSerializer::SetTarget(K3DSceneComposer::ItemSerializer *pItem, const wchar_t *pwszName)
{
    m_target.SetReference(pItem != nullptr ? static_cast<K3DSceneComposer::Parameter *>(pItem) : nullptr);
    m_strTargetName.SetString(pwszName != nullptr ? pwszName : L"");
}

K3DMeshBufferItemSerializer *K3DIndirectMeshBuilderSerializer::GetTarget()
{
    // The reference always holds a serializer's own object part.
    KSystem::KObject *pObject = m_target.GetReference();
    if (pObject == nullptr)
        return nullptr;
    ItemSerializer *pItem = static_cast<ItemSerializer *>(static_cast<K3DSceneComposer::Parameter *>(pObject));
    // The class test sits here and not in ResolveTarget, so a name that finds another kind of item
    // resolves, but nothing is generated into it.
    if (!pItem->IsKindOf(&K3DMeshBufferItemSerializer::m_RuntimeClass))
        return nullptr;
    return static_cast<K3DMeshBufferItemSerializer *>(pItem);
}

int32_t K3DIndirectMeshBuilderSerializer::TransparencyOfColor(uint32_t rgbMul)
{
    const int32_t a = (int32_t)(rgbMul >> 24);
    // The shift takes off one more from alpha 128 upward, so both ends are exact: 0 gives 256, 128
    // gives 127 and 255 gives 0.
    return 256 - a - (a >> 7);
}

void K3DIndirectMeshBuilderSerializer::GenerateIntoTarget(K3DScene *pScene)
{
    K3DMeshBufferItemSerializer *pTarget = GetTarget();
    if (pTarget == nullptr)
        return;
    // The lock is taken before the buffers are fetched and held until the function returns, so
    // fetching, generating and restoring the transformations form one step under the target's
    // lock.
    KSystem::KCriticalSectionLock lock(&pTarget->GetItemLock());
    uint32_t nCount = 0;
    K3DVertexBufferInterface *const *ppBuffers = pTarget->GetGeneratorBuffers(nCount);
    if (ppBuffers == nullptr || nCount == 0)
        return;
    K3DMatrix m;
    K3DVector p;
    // The controllers generate in this item's own space; the matrix and offset computed here
    // relate that space to the target's.
    pTarget->RelativeTransform(m, p, this);
    Color3D color(0x00FFFFFFu, 0);
    ItemCommonSerializer::GetColor(color);
    const int32_t nTransparency = TransparencyOfColor(color.rgbMul);
    // Each buffer's transformation is pushed before it is replaced and popped after the last
    // controller. An early return added between the two loops would leave this item's placement
    // and colour on the shared target.
    for (uint32_t i = 0; i < nCount; ++i)
    {
        ppBuffers[i]->PushTransformation();
        ppBuffers[i]->SetMatrixTransformation(m, p, &color, nTransparency);
    }
    const int nControllers = GetControllerCount();
    for (int i = 0; i < nControllers; ++i)
    {
        Controller *pController = GetControllerAt(i);
        // The class test must pass before the cast below is valid. Disabled controllers and those
        // of other kinds are passed over, and the rest run in list order with the full set of
        // buffers.
        if (pController == nullptr || !pController->IsKindOf(&K3DMeshBufferItemController::m_RuntimeClass) ||
            (pController->GetFlags() & Controller::flagDisabled) != 0)
            continue;
        static_cast<K3DMeshBufferItemController *>(pController)->Generate(pScene, pTarget, ppBuffers, nCount);
    }
    for (uint32_t i = 0; i < nCount; ++i)
        ppBuffers[i]->PopTransformation();
}

void K3DIndirectMeshBuilderSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    // Generation happens only in the prerender pass and only while the item is flagged as drawn.
    // The base class is called for every render class, after the generation.
    if (nRenderClass == kPrerender && (GetFlags() & flagDrawn) != 0)
        GenerateIntoTarget(pScene);
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
}

} // namespace KovaraGL
