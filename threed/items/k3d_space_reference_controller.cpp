// The space referencer: binding the referencing object to the space its
// path names, the loop check, the options and the rewind.
#include "threed/items/k3d_space_reference_controller.h"

#include "common/kovara/ksys_trace.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/scene/k3d_scene_item.h"
#include "threed/scene/k3d_scene_space.h"

#include <cwchar>
#include <vector>

// Places an object, which may be a scene item, a space or one bone of a model, under the scene
// space that a path string names. Bind does the central work: it finds the object through the
// owner and keeps it in m_object, looks the path up in the composition, and sends the result
// through Checked to ApplyReference. Changed parameters, attaching to a composition and the first
// step after a rewind lead back to Bind. A null space stands for the object's ordinary parent, and
// is also what an empty path or a refused loop turns into. Code that swaps the object must detach
// the old one before m_object changes.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSpaceReferenceController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

K3DSceneItem *AsSceneItem(KSystem::KObject *pObject)
{
    return dynamic_cast<K3DSceneItem *>(pObject);
}

K3DSceneSpace *AsSceneSpace(KSystem::KObject *pObject)
{
    return dynamic_cast<K3DSceneSpace *>(pObject);
}

// The new string is deleted here only when Add reports a negative index; otherwise its pointer
// stays with the array.
void AddName(KSystem::KObjectArray<KSystem::KString> &options, const std::wstring &strName)
{
    KSystem::KString *pName = new KSystem::KString(strName.c_str());
    if (options.Add(pName) < 0)
        delete pName;
}

// The model buffer of a dynamic model item's own, else null.
K3DModelBuffer *OwnModelOf(K3DSceneComposer::ItemSerializer *pItem)
{
    // The null test lets callers pass OwnerSerializer's result straight in. The returned model can
    // itself be null, so they still have to test it.
    if (pItem == nullptr || !NSLObject::IsKindOfName(pItem, "KovaraGL::K3DDynamicModelSerializer"))
        return nullptr;
    return pItem->GetModel();
}

} // namespace

K3DSpaceReferenceController::K3DSpaceReferenceController() : Controller(L"space_referencer"), m_bCycleReported(false)
{
    AddParameter(K3DSceneComposer::ParameterDesc{L"ref_space", K3DSceneComposer::typeString, 4, L"参照空間", nullptr, 0,
                                                 0.0, 1.0});
    AddParameter(K3DSceneComposer::ParameterDesc{L"target_bone", K3DSceneComposer::typeString, 5, L"対象ボーン",
                                                 nullptr, 0, 0.0, 1.0});
}

K3DSpaceReferenceController::~K3DSpaceReferenceController()
{
    m_object.ReleaseReference();
}

NSLObject *K3DSpaceReferenceController::CreateObject()
{
    return new K3DSpaceReferenceController;
}

// Null when there is no owner or the owner is not an item serializer, so each caller tests the
// result before using it.
K3DSceneComposer::ItemSerializer *K3DSpaceReferenceController::OwnerSerializer() const
{
    return dynamic_cast<ItemSerializer *>(GetOwner());
}

K3DSceneComposer::Composition *K3DSpaceReferenceController::OwnerComposition() const
{
    ItemSerializer *pOwner = OwnerSerializer();
    return pOwner != nullptr ? pOwner->GetComposition() : nullptr;
}

// Parameters ----------------------------------------------------------------------------------

const wchar_t *K3DSpaceReferenceController::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramRefSpace:
        return ComposerText(m_strRefSpace);
    case paramTargetBone:
        return ComposerText(m_strTargetBone);
    default:
        return nullptr;
    }
}

// Null text counts as an empty string, and setting the value already held returns without binding
// again. A new `ref_space` keeps the bound object and only looks up its target, while a new
// `target_bone` gives the object up so that Bind resolves it afresh.
void K3DSpaceReferenceController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    const wchar_t *pwszValue = pwszText != nullptr ? pwszText : L"";
    if (nIndex == paramRefSpace)
    {
        if (wcscmp(pwszValue, ComposerText(m_strRefSpace)) == 0)
            return;
        m_strRefSpace.SetString(pwszValue);
    }
    else if (nIndex == paramTargetBone)
    {
        if (wcscmp(pwszValue, ComposerText(m_strTargetBone)) == 0)
            return;
        // The object bound so far goes back under its parent first.
        ApplyReference(nullptr);
        // Bind looks for an object only while this reference is null, so without the release the
        // old bone would stay bound under the new name. It has to follow ApplyReference, which
        // moves whatever m_object holds.
        m_object.ReleaseReference();
        m_strTargetBone.SetString(pwszValue);
    }
    else
        return;
    if (K3DSceneComposer::Composition *pComposition = OwnerComposition())
        Bind(pComposition);
}

bool K3DSpaceReferenceController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRefSpace)
    {
        K3DSceneComposer::Composition *pComposition = OwnerComposition();
        // Still true with nothing added: the parameter has an option list even while there is no
        // composition to fill it from.
        if (pComposition == nullptr)
            return true;
        pComposition->EnumerateItemNames(options, &K3DSceneComposer::SpaceSerializer::m_RuntimeClass, L"");
        KSystem::KPointerArray<ItemSerializer> models;
        pComposition->CollectDynamicModels(models);
        for (uint32_t i = 0; i < models.GetLength(); ++i)
        {
            K3DModelBuffer *pModel = OwnModelOf(models.GetAt(i));
            const wchar_t *pwszItem = models.GetAt(i)->GetId();
            if (pModel == nullptr || pwszItem == nullptr)
                continue;
            // Each named bone is offered as item id, "@" and bone name: item "robot" with bone
            // "head" gives "robot@head". The chosen text is stored as it stands and later goes to
            // FindItemByPath, so both sides must agree on this form.
            for (uint32_t b = 0; b < pModel->GetBoneCount(); ++b)
                if (const wchar_t *pwszBone = pModel->GetBoneName(b))
                    AddName(options, std::wstring(pwszItem) + L"@" + pwszBone);
        }
        return true;
    }
    if (nIndex == paramTargetBone)
    {
        K3DModelBuffer *pModel = OwnModelOf(OwnerSerializer());
        if (pModel == nullptr)
            return false;
        for (uint32_t b = 0; b < pModel->GetBoneCount(); ++b)
            if (const wchar_t *pwszBone = pModel->GetBoneName(b))
                AddName(options, pwszBone);
        return true;
    }
    return false;
}

// Binding --------------------------------------------------------------------------------------

bool K3DSpaceReferenceController::IsWithin(K3DSceneSpace *pTarget, KSystem::KObject *pObject)
{
    if (pTarget == nullptr || pObject == nullptr)
        return false;
    // An object that is not an item, or not a space, leaves that pointer null. This cannot match
    // by accident, because the walk compares only non-null nodes with it.
    K3DSceneItem *pObjectItem = AsSceneItem(pObject);
    K3DSceneSpace *pObjectSpace = AsSceneSpace(pObject);
    // Nodes still to look at: a space, or an item (the other one null).
    struct Node
    {
        K3DSceneSpace *pSpace;
        K3DSceneItem *pItem;
    };
    std::vector<Node> stack{Node{pTarget, nullptr}};
    for (uint32_t nSteps = 0; !stack.empty(); ++nSteps)
    {
        // A graph that already contains a loop would never empty the stack. Running out of steps
        // counts as "within", so the reference is refused rather than risked.
        if (nSteps >= kMaxChainSteps)
            return true;
        const Node node = stack.back();
        stack.pop_back();
        if (node.pItem != nullptr)
        {
            if (node.pItem == pObjectItem)
                return true;
            if (K3DSceneSpace *pParent = node.pItem->GetParentSpace())
                stack.push_back(Node{pParent, nullptr});
            continue;
        }
        K3DSceneSpace *pSpace = node.pSpace;
        if (pSpace == pObjectSpace)
            return true;
        // The parent is pushed in addition to the owner or host below, since a bone or composition
        // space can be reached by both routes and either may lead to the object.
        if (K3DSceneSpace *pParent = pSpace->GetParentSpace())
            stack.push_back(Node{pParent, nullptr});
        // A bone is placed by its model's item, a held composition by the
        // item that shows it.
        if (auto *pBone = dynamic_cast<K3DModelBoneSpace *>(pSpace))
        {
            K3DSkeletalModelInterface *pModel = pBone->GetModelBuffer();
            if (K3DSceneItem *pOwner = pModel != nullptr ? pModel->GetOwnerItem() : nullptr)
                stack.push_back(Node{nullptr, pOwner});
        }
        else if (auto *pComposition = dynamic_cast<K3DSceneComposer::Composition *>(pSpace))
        {
            if (K3DSceneItem *pHost = pComposition->GetHostItem())
                stack.push_back(Node{nullptr, pHost});
        }
    }
    return false;
}

// Works on the object held in m_object and does nothing when there is none, as both casts then
// give null. A null pSpace puts the object back under its parent.
void K3DSpaceReferenceController::ApplyReference(K3DSceneSpace *pSpace)
{
    KSystem::KObject *pObject = m_object.GetReference();
    if (K3DSceneSpace *pObjectSpace = AsSceneSpace(pObject))
        pObjectSpace->MoveToParentSpace(pSpace);
    else if (K3DSceneItem *pItem = AsSceneItem(pObject))
        pItem->MoveToParentSpace(pSpace);
}

// A refused space comes back as null, so the caller detaches the object instead of leaving it
// under its previous reference. The trace is written once per controller, as Bind may meet the
// same loop again and again.
K3DSceneSpace *K3DSpaceReferenceController::Checked(K3DSceneSpace *pSpace)
{
    // The object itself, or a space placed through it, would make the scene
    // graph a loop that every walk over it follows for ever.
    if (pSpace == nullptr || !IsWithin(pSpace, m_object.GetReference()))
        return pSpace;
    if (!m_bCycleReported)
    {
        m_bCycleReported = true;
        KSystem::Trace("space_referencer: a reference to the object itself or to a space below it is refused\n");
    }
    return nullptr;
}

// Safe to repeat: an object already held is kept and only the target is looked up again. If no
// object can be found yet, ApplyReference has nothing to move and a later call tries again.
void K3DSpaceReferenceController::Bind(K3DSceneComposer::Composition *pComposition)
{
    ItemSerializer *pOwner = OwnerSerializer();
    if (m_object.GetReference() == nullptr && pOwner != nullptr)
    {
        // A bone name decides alone: when that bone is not found, the object stays unset and the
        // owner's own space or item is not used in its place.
        if (m_strTargetBone.GetLength() != 0)
        {
            if (K3DSceneSpace *pBone =
                    K3DSceneComposer::Composition::BoneSpaceOf(pOwner, ComposerText(m_strTargetBone)))
                m_object.SetReference(pBone);
        }
        else if (auto *pSpace = static_cast<K3DSceneComposer::SpaceSerializer *>(
                     pOwner->DynamicCast(&K3DSceneComposer::SpaceSerializer::m_RuntimeClass)))
        {
            if (K3DSceneSpace *pBound = pSpace->GetBoundSpace())
                m_object.SetReference(pBound);
        }
        else if (auto *pCommon = static_cast<K3DSceneComposer::ItemCommonSerializer *>(
                     pOwner->DynamicCast(&K3DSceneComposer::ItemCommonSerializer::m_RuntimeClass)))
        {
            if (K3DSceneItem *pItem = pCommon->GetBoundItem())
                m_object.SetReference(pItem);
        }
    }
    // An empty path, an unknown path or a null composition all give a null target, which returns
    // the object to its parent.
    K3DSceneSpace *pTarget = pComposition != nullptr && m_strRefSpace.GetLength() != 0
                                 ? pComposition->FindItemByPath(ComposerText(m_strRefSpace))
                                 : nullptr;
    ApplyReference(Checked(pTarget));
}

// With an object already held, pSpace is used directly and the path is only stored for later
// binds. Without one, Bind has to find the object first and resolves the target from the path, so
// pSpace is not used.
void K3DSpaceReferenceController::SetReferenceSpace(K3DSceneSpace *pSpace, const wchar_t *pwszPath)
{
    m_strRefSpace.SetString(pwszPath != nullptr ? pwszPath : L"");
    K3DSceneComposer::Composition *pComposition = OwnerComposition();
    if (pComposition == nullptr)
        return;
    if (m_object.GetReference() == nullptr)
    {
        Bind(pComposition);
        return;
    }
    ApplyReference(Checked(pSpace));
}

void K3DSpaceReferenceController::SetReferencingObject(KSystem::KObject *pObject, const wchar_t *pwszBone)
{
    m_strTargetBone.SetString(pwszBone != nullptr ? pwszBone : L"");
    if (pObject == m_object.GetReference())
        return;
    // The outgoing object must be detached while m_object still refers to it; after SetReference
    // it could no longer be reached from here.
    ApplyReference(nullptr);
    m_object.SetReference(pObject);
    if (K3DSceneComposer::Composition *pComposition = OwnerComposition())
        Bind(pComposition);
}

uint32_t K3DSpaceReferenceController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                        uint32_t nMask)
{
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    // Binding waits for the base class call and uses the owner's composition, not the pComposition
    // argument.
    if ((nMask & 2) != 0)
        if (K3DSceneComposer::Composition *pOwner = OwnerComposition())
            Bind(pOwner);
    return nResult;
}

// Acts on changes of mode, not on every step: for the modes initial, play, play, the object is
// detached at the first, bound at the second and left alone at the third. The object reference
// survives the rewind, so that bind only has to find the target again.
void K3DSpaceReferenceController::LateAdvance(ItemSerializer *, double, int nMode)
{
    if (nMode != K3DSceneComposer::Composition::modeInitial)
    {
        // A composition binds its items before its initial state rewinds
        // them, so without this a document's reference would never hold.
        if (m_bRebind)
        {
            m_bRebind = false;
            K3DSceneComposer::Composition *pComposition = OwnerComposition();
            if (pComposition != nullptr && m_strRefSpace.GetLength() != 0)
                Bind(pComposition);
        }
        return;
    }
    // A rewind: back under the parent with an identity attachment until the
    // next playing step binds again.
    m_bRebind = true;
    KSystem::KObject *pObject = m_object.GetReference();
    if (K3DSceneSpace *pSpace = AsSceneSpace(pObject))
        pSpace->SetParentSpace(nullptr);
    else if (K3DSceneItem *pItem = AsSceneItem(pObject))
        pItem->SetParentSpace(nullptr);
}

} // namespace KovaraGL
