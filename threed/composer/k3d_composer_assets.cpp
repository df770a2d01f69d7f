// The asset tree: records by id with their holders and procedures, the
// attached trees of imported documents, the document's libraries and the
// editor's option lists.
#include "threed/composer/k3d_composer_assets.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_parameter.h"
#include "threed/composer/k3d_composer_user_shader.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

const NSLRuntimeClass KovaraGL::K3DSceneComposer::ResourceContainer::m_RuntimeClass = {
    "KovaraGL::K3DSceneComposer::ResourceContainer", &KSystem::KSyncReference::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneComposer::ResourceContainer, KSystem::KSyncReference)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ImageRsrcProcedure,
                            KovaraGL::K3DSceneComposer::ResourceProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ResourceAssets, NSLObject)

namespace KovaraGL {

namespace {

typedef KSystem::KObjectArray<KSystem::KString> NameList;

// Attached trees and base and linked libraries are walked at most this deep.
const int kMaxDepth = 32;

// A null text matches nothing, not even an empty string.
bool Same(const KSystem::KString &str, const wchar_t *pwszText)
{
    return pwszText != nullptr && str == pwszText;
}

// Builds "library#name", the form SplitEntryName takes apart again: library "body" and name "skin"
// give "body#skin". A null or empty library leaves the bare name, and a null name counts as empty.
// If the list refuses the string, it is deleted here, since nobody else holds it.
void AppendName(NameList &list, const wchar_t *pwszLibrary, const wchar_t *pwszName)
{
    std::wstring str;
    if (pwszLibrary != nullptr && pwszLibrary[0] != 0)
        str = std::wstring(pwszLibrary) + L"#";
    str += pwszName != nullptr ? pwszName : L"";
    KSystem::KString *pName = new KSystem::KString(str.c_str());
    if (list.Add(pName) < 0)
        delete pName;
}

// Lists the library's own textures, then recurses into its parent and its linked libraries. The
// depth check ends the walk even when libraries link back to each other. A library reached by two
// paths is listed twice, so callers follow up with SortUniqueNames. MaterialNames and PoseNames
// walk the same way.
void TextureNames(NameList &list, K3DTextureLibrary *pLibrary, int nDepth)
{
    if (pLibrary == nullptr || nDepth > kMaxDepth)
        return;
    KSystem::KString strName = pLibrary->GetLibraryName();
    for (uint32_t i = 0; i < pLibrary->GetOwnTextureCount(); ++i)
        AppendName(list, ComposerText(strName), pLibrary->GetTextureName((int)i));
    TextureNames(list, pLibrary->GetParentLibrary(), nDepth + 1);
    for (int i = 0; i < pLibrary->GetLinkedLibraryCount(); ++i)
        TextureNames(list, pLibrary->GetLinkedLibrary(i), nDepth + 1);
}

void MaterialNames(NameList &list, K3DMaterialLibrary *pLibrary, int nDepth)
{
    if (pLibrary == nullptr || nDepth > kMaxDepth)
        return;
    KSystem::KString strName = pLibrary->GetLibraryName();
    for (int i = 0; i < pLibrary->GetMaterialCount(); ++i)
        AppendName(list, ComposerText(strName), pLibrary->GetMaterialName(i));
    MaterialNames(list, pLibrary->GetParentLibrary(), nDepth + 1);
    for (int i = 0; i < pLibrary->GetLinkedLibraryCount(); ++i)
        MaterialNames(list, pLibrary->GetLinkedLibraryAt(i), nDepth + 1);
}

void PoseNames(NameList &list, K3DModelPoseLibrary *pLibrary, int nDepth)
{
    if (pLibrary == nullptr || nDepth > kMaxDepth)
        return;
    KSystem::KString strName = pLibrary->GetName();
    for (uint32_t i = 0; i < pLibrary->GetPoseCount(); ++i)
        AppendName(list, ComposerText(strName), pLibrary->GetPoseNameAt((int)i));
    PoseNames(list, pLibrary->GetParent(), nDepth + 1);
    for (uint32_t i = 0; i < pLibrary->GetLinkedLibraryCount(); ++i)
        PoseNames(list, pLibrary->GetLinkedLibraryAt((int)i), nDepth + 1);
}

// '#' is left out on purpose: it separates id and entry, so an id containing it would be split in
// the wrong place.
bool IsIdCharacter(wchar_t c)
{
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L'.' ||
           c == L'@';
}

// A model that shares another's data lends that model's libraries.
K3DModelBuffer *ModelOf(NSLObject *pObject)
{
    K3DModelBuffer *pModel = KSystem::TypedCast<K3DModelBuffer>(pObject);
    if (pModel == nullptr)
        return nullptr;
    K3DModelBuffer *pBase = pModel->GetBaseModel();
    return pBase != nullptr ? pBase : pModel;
}

} // namespace

// Procedures --------------------------------------------------------------------------

int K3DSceneComposer::ImageRsrcProcedure::CollectImages(ResourceAssets *, KSystem::KPointerArray<KGLImageBuffer> &)
{
    // The default adds no images and reports success. CollectImageFrames reacts to one result
    // alone, 5, which means the images aren't ready yet.
    return 0;
}

// Records -------------------------------------------------------------------------------

const wchar_t *const K3DSceneComposer::ResourceContainer::s_kindWords[kindCount] = {
    L"folder",       L"image",      L"audio",      L"movie",         L"model",           L"pose_lib",
    L"material_lib", L"shader_def", L"basic_form", L"script_velnor", L"script_calvoria", L"binary"};

const NSLRuntimeClass *K3DSceneComposer::ResourceContainer::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *K3DSceneComposer::ResourceContainer::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// The record's own class chain is asked first and then the object it refers to, so a record also
// answers for the class of its content. DynamicCast follows the same order; the two must stay in
// step, or a positive test could be followed by a failed cast.
bool K3DSceneComposer::ResourceContainer::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(this, GetReference(), pClass);
}

void *K3DSceneComposer::ResourceContainer::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return ForwardCast(this, GetReference(), pClass);
}

K3DSceneComposer::ResourceContainer::ResourceContainer() : m_pProcedure(nullptr), m_bPending(0), m_pAuxiliary(nullptr)
{
    m_options.SetTag(L"options");
}

K3DSceneComposer::ResourceContainer::ResourceContainer(KSystem::KObject *pHolder, const wchar_t *pwszKind,
                                                       const wchar_t *pwszSource, const wchar_t *pwszFolder,
                                                       KSystem::KXMLDocument *pOptions)
    : KSystem::KSyncReference(pHolder), m_strKind(pwszKind != nullptr ? pwszKind : L""),
      m_strSource(pwszSource != nullptr ? pwszSource : L""), m_strFolder(pwszFolder != nullptr ? pwszFolder : L""),
      m_pProcedure(nullptr), m_bPending(0), m_pAuxiliary(nullptr)
{
    if (pOptions != nullptr)
        m_options.CopyFrom(*pOptions);
    else
        m_options.SetTag(L"options");
}

// Copies the kind, source and folder words only. The copy has no object, no procedure, no
// auxiliary and empty options, and isn't pending, so the procedure and auxiliary that the source
// deletes in its destructor are never shared.
K3DSceneComposer::ResourceContainer::ResourceContainer(const ResourceContainer &source)
    : KSystem::KSyncReference(), m_strKind(source.m_strKind), m_strSource(source.m_strSource),
      m_strFolder(source.m_strFolder), m_pProcedure(nullptr), m_bPending(0), m_pAuxiliary(nullptr)
{
    m_options.SetTag(L"options");
}

K3DSceneComposer::ResourceContainer::~ResourceContainer()
{
    delete m_pProcedure;
    delete m_pAuxiliary;
}

// An exact, case-sensitive match; unknown and null words give -1, which IsKind in turn answers
// with false.
int K3DSceneComposer::ResourceContainer::KindIndexOf(const wchar_t *pwszWord)
{
    if (pwszWord == nullptr)
        return -1;
    for (int i = 0; i < kindCount; ++i)
        if (std::wcscmp(s_kindWords[i], pwszWord) == 0)
            return i;
    return -1;
}

// Numbers outside the table match no record. EnumerateAssetsOfClass relies on this when it passes
// -1 as the kind.
bool K3DSceneComposer::ResourceContainer::IsKind(int nKind) const
{
    return nKind >= 0 && nKind < kindCount && m_strKind == s_kindWords[nKind];
}

bool K3DSceneComposer::ResourceContainer::IsKindWord(const wchar_t *pwszWord) const
{
    return Same(m_strKind, pwszWord);
}

bool K3DSceneComposer::ResourceContainer::HasSource(const wchar_t *pwszSource) const
{
    return Same(m_strSource, pwszSource);
}

bool K3DSceneComposer::ResourceContainer::HasFolder(const wchar_t *pwszFolder) const
{
    return Same(m_strFolder, pwszFolder);
}

// Gives the asset itself where GetObject gives the holder put around it by AddRecord and
// SetRecordObject. A reference that isn't a plain KSmartObject is returned as it is, and a record
// without a reference gives null.
NSLObject *K3DSceneComposer::ResourceContainer::GetHeldObject() const
{
    KSystem::KObject *pTarget = GetReference();
    KSystem::KSmartObject *pHolder = KSystem::TypedCast<KSystem::KSmartObject>(pTarget);
    // The holder's own class test: not the object's.
    if (pHolder != nullptr && pTarget->GetRuntimeClass() == &KSystem::KSmartObject::m_RuntimeClass)
        return pHolder->m_pObject;
    return pTarget;
}

// Takes ownership of the procedure and deletes the previous one. Setting the same pointer again
// deletes nothing but marks the record pending once more, so the procedure will run again. Null
// removes the procedure and clears the mark. The result tells whether the record now waits for an
// object.
bool K3DSceneComposer::ResourceContainer::SetProcedure(ResourceProcedure *pProcedure)
{
    if (pProcedure != m_pProcedure)
        delete m_pProcedure;
    m_pProcedure = pProcedure;
    m_bPending = pProcedure != nullptr ? 1 : 0;
    return m_bPending != 0;
}

// Result 5 means "not yet": the record stays pending and false is returned, so a later call tries
// again. Any other result, failures included, ends the wait and stores whatever object came back,
// possibly null.
bool K3DSceneComposer::ResourceContainer::FinishRun(ResourceAssets *pAssets, int nResult, NSLObject *pObject)
{
    if (nResult == 5)
    {
        m_bPending = 1;
        return false;
    }
    m_bPending = 0;
    // SetRecordObject refuses when the record isn't in that tree. It hasn't wrapped the object
    // then, so the object is deleted here.
    if (pAssets == nullptr || pAssets->SetRecordObject(this, pObject) != 0)
        delete pObject;
    return true;
}

// True means there is nothing left to wait for, which also holds for a record without a procedure.
bool K3DSceneComposer::ResourceContainer::RunProcedure(ResourceAssets *pAssets)
{
    if (m_pProcedure == nullptr)
    {
        m_bPending = 0;
        return true;
    }
    // A record runs its procedure only while it waits for its object: a
    // second run would make a second object from sources the first one
    // already changed.
    if (m_bPending == 0)
        return true;
    NSLObject *pObject = nullptr;
    const int nResult = m_pProcedure->Execute(pObject, pAssets);
    return FinishRun(pAssets, nResult, pObject);
}

// Differs from RunProcedure in that a record without a procedure gives false. On result 5 it
// returns before FinishRun, which changes nothing in the state: the record was pending on entry
// and remains so.
bool K3DSceneComposer::ResourceContainer::TryRunProcedure(ResourceAssets *pAssets)
{
    if (m_pProcedure == nullptr)
        return false;
    if (m_bPending == 0)
        return true;
    NSLObject *pObject = nullptr;
    const int nResult = m_pProcedure->Execute(pObject, pAssets);
    if (nResult == 5)
        return false;
    return FinishRun(pAssets, nResult, pObject);
}

// Lets the procedure write itself into the record's own options document; without a procedure the
// options stay as they are.
void K3DSceneComposer::ResourceContainer::WriteProcedureXML()
{
    if (m_pProcedure != nullptr)
        m_pProcedure->WriteXML(&m_options);
}

// The record owns the auxiliary object and deletes it on replacement and in its destructor.
// Passing the current pointer keeps it alive.
void K3DSceneComposer::ResourceContainer::SetAuxiliary(NSLObject *pObject)
{
    if (pObject != m_pAuxiliary)
        delete m_pAuxiliary;
    m_pAuxiliary = pObject;
}

// The tree --------------------------------------------------------------------------------

K3DSceneComposer::ResourceAssets::ResourceAssets() : m_pComposer(nullptr), m_pAuxiliary(nullptr) {}

K3DSceneComposer::ResourceAssets::~ResourceAssets()
{
    Clear();
}

// The typed getters below all come through here. The lookup includes attached trees, and the cast
// is made on the holder, not on the unwrapped asset, so it depends on the holder answering for its
// object's class. The result is null for an unknown id, for a record with no object yet and for an
// object of another class.
template <class T> static T *ObjectOf(K3DSceneComposer::ResourceAssets *pAssets, const wchar_t *pwszId)
{
    K3DSceneComposer::ResourceContainer *pRecord = pAssets->FindRecord(pwszId);
    return pRecord != nullptr ? KSystem::TypedCast<T>(pRecord->GetObject()) : nullptr;
}

K3DModelBuffer *K3DSceneComposer::ResourceAssets::GetModel(const wchar_t *pwszId)
{
    return ObjectOf<K3DModelBuffer>(this, pwszId);
}

KGLImageObject *K3DSceneComposer::ResourceAssets::GetImage(const wchar_t *pwszId)
{
    return ObjectOf<KGLImageObject>(this, pwszId);
}

K3DSceneComposer::UserShader *K3DSceneComposer::ResourceAssets::GetUserShader(const wchar_t *pwszId)
{
    return ObjectOf<UserShader>(this, pwszId);
}

KGLAudioPlayer *K3DSceneComposer::ResourceAssets::GetAudio(const wchar_t *pwszId)
{
    return ObjectOf<KGLAudioPlayer>(this, pwszId);
}

KGLMediaPlayer *K3DSceneComposer::ResourceAssets::GetMovie(const wchar_t *pwszId)
{
    return ObjectOf<KGLMediaPlayer>(this, pwszId);
}

K3DModelPoseLibrary *K3DSceneComposer::ResourceAssets::GetPoseLibrary(const wchar_t *pwszId)
{
    return ObjectOf<K3DModelPoseLibrary>(this, pwszId);
}

K3DMaterialLibrary *K3DSceneComposer::ResourceAssets::GetMaterialLibrary(const wchar_t *pwszId)
{
    return ObjectOf<K3DMaterialLibrary>(this, pwszId);
}

KGLBasicFormParser *K3DSceneComposer::ResourceAssets::GetBasicForm(const wchar_t *pwszId)
{
    return ObjectOf<KGLBasicFormParser>(this, pwszId);
}

KSystem::KByteBuffer *K3DSceneComposer::ResourceAssets::GetBinary(const wchar_t *pwszId)
{
    return ObjectOf<KSystem::KByteBuffer>(this, pwszId);
}

K3DSceneComposer::ResourceContainer *K3DSceneComposer::ResourceAssets::FindRecord(const wchar_t *pwszId)
{
    return FindRecordAt(pwszId, 0);
}

// The tree's own records win over attached ones, and attached trees are searched depth first in
// the order they were attached. With "logo" both here and in an import, the local record is found.
// A tree at depth 32 still has its own records searched but not its attached trees, which ends the
// search if trees are attached in a circle.
K3DSceneComposer::ResourceContainer *K3DSceneComposer::ResourceAssets::FindRecordAt(const wchar_t *pwszId, int nDepth)
{
    if (ResourceContainer *pRecord = m_records.GetAs(pwszId))
        return pRecord;
    if (nDepth >= kMaxDepth)
        return nullptr;
    for (uint32_t i = 0; i < m_attached.GetLength(); ++i)
        if (ResourceAssets *pAttached = m_attached.GetAt(i))
            if (ResourceContainer *pRecord = pAttached->FindRecordAt(pwszId, nDepth + 1))
                return pRecord;
    return nullptr;
}

// Compares pointers, not ids, and looks at this tree alone. SetRecordObject and RenameRecord use
// it to refuse records that belong to another tree.
int K3DSceneComposer::ResourceAssets::IndexOfRecord(const ResourceContainer *pRecord) const
{
    if (pRecord == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
        if (m_records.GetAt(i)->m_value == pRecord)
            return (int)i;
    return -1;
}

// The text returned is the buffer of the map's key, not a copy. It must not be used after the
// record has been renamed or removed.
const wchar_t *K3DSceneComposer::ResourceAssets::FindIdOfRecord(const ResourceContainer *pRecord)
{
    const int nIndex = IndexOfRecord(pRecord);
    if (nIndex >= 0)
        return m_records.GetAt((uint32_t)nIndex)->m_key.GetBuffer();
    for (uint32_t i = 0; i < m_attached.GetLength(); ++i)
        if (ResourceAssets *pAttached = m_attached.GetAt(i))
            if (pAttached != this)
                if (const wchar_t *pwszId = pAttached->FindIdOfRecord(pRecord))
                    return pwszId;
    return nullptr;
}

const wchar_t *K3DSceneComposer::ResourceAssets::FindIdOfObject(NSLObject *pObject)
{
    return FindIdOfObjectAt(pObject, 0);
}

// Records hold the asset inside a holder, so the pointers can't be compared directly. Both sides
// are cast to the object's own class first, which gives the same address when the holder wraps
// this very object. The result is again the key's own buffer.
const wchar_t *K3DSceneComposer::ResourceAssets::FindIdOfObjectAt(NSLObject *pObject, int nDepth)
{
    if (pObject == nullptr)
        return nullptr;
    const NSLRuntimeClass *pClass = pObject->GetRuntimeClass();
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        ResourceContainer *pRecord = m_records.GetAt(i)->m_value;
        KSystem::KObject *pHolder = pRecord != nullptr ? pRecord->GetObject() : nullptr;
        if (pHolder != nullptr && pHolder->DynamicCast(pClass) == pObject->DynamicCast(pClass))
            return m_records.GetAt(i)->m_key.GetBuffer();
    }
    if (nDepth >= kMaxDepth)
        return nullptr;
    for (uint32_t i = 0; i < m_attached.GetLength(); ++i)
        if (ResourceAssets *pAttached = m_attached.GetAt(i))
            if (const wchar_t *pwszId = pAttached->FindIdOfObjectAt(pObject, nDepth + 1))
                return pwszId;
    return nullptr;
}

// Makes the asset reachable by name through the tree's libraries. The tests are separate, not a
// chain of else branches, so an object answering to several classes is entered in each matching
// library. RemoveObject is the counterpart: a link added here needs its removal there, or a
// library would keep pointing to an asset that has gone.
void K3DSceneComposer::ResourceAssets::PlaceObject(const wchar_t *pwszId, NSLObject *pObject)
{
    if (pObject == nullptr)
        return;
    if (KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(pObject))
        m_textures.AttachTexture(pwszId, pImage);
    if (K3DModelPoseLibrary *pPoses = KSystem::TypedCast<K3DModelPoseLibrary>(pObject))
        m_poses.AddLinkedLibrary(pPoses);
    if (K3DMaterialLibrary *pMaterials = KSystem::TypedCast<K3DMaterialLibrary>(pObject))
        m_materials.AddLinkedLibrary(pMaterials);
    if (K3DModelBuffer *pModel = ModelOf(pObject))
    {
        // Named after the id, so that "id#entry" finds the model's entries
        // through the tree's libraries.
        pModel->GetTextureLibrary().SetLibraryName(pwszId);
        if (K3DMaterialLibrary *pModelMaterials = pModel->GetMaterialLibrary())
        {
            pModelMaterials->SetLibraryName(pwszId);
            m_materials.AddLinkedLibrary(pModelMaterials);
        }
        // Poses are tied the other way round from textures and materials: the model's pose library
        // takes the tree's as its parent and isn't linked into it. The walk in EnumeratePoseNames
        // therefore doesn't reach it, and FindPoseEntry goes through the record instead.
        pModel->GetPoseLibrary().SetName(pwszId);
        m_textures.AddLinkedLibrary(&pModel->GetTextureLibrary());
        pModel->GetPoseLibrary().SetParent(&m_poses);
    }
}

// Must run while the record still holds the object, and with the id it was placed under, because
// images are removed by that id. Null is ignored, so records still waiting for their object need
// no special case. The library names set by PlaceObject are left as they are.
void K3DSceneComposer::ResourceAssets::RemoveObject(const wchar_t *pwszId, NSLObject *pObject)
{
    if (pObject == nullptr)
        return;
    if (KSystem::TypedCast<KGLImageObject>(pObject) != nullptr)
        m_textures.RemoveTexture(pwszId);
    if (K3DModelPoseLibrary *pPoses = KSystem::TypedCast<K3DModelPoseLibrary>(pObject))
        m_poses.DetachLibraryObject(pPoses);
    if (K3DMaterialLibrary *pMaterials = KSystem::TypedCast<K3DMaterialLibrary>(pObject))
        m_materials.DetachLinkedLibrary(pMaterials);
    if (K3DModelBuffer *pModel = ModelOf(pObject))
    {
        m_textures.DetachLinkedLibrary(&pModel->GetTextureLibrary());
        if (K3DMaterialLibrary *pModelMaterials = pModel->GetMaterialLibrary())
            m_materials.DetachLinkedLibrary(pModelMaterials);
        pModel->GetPoseLibrary().SetParent(nullptr);
    }
}

// Returns 0 on success and 1 when the map refuses the record. An existing record with the same id
// is replaced.
int K3DSceneComposer::ResourceAssets::AddRecord(const wchar_t *pwszId, NSLObject *pObject, const wchar_t *pwszKind,
                                                const wchar_t *pwszSource, const wchar_t *pwszFolder,
                                                KSystem::KXMLDocument *pOptions)
{
    KSystem::KSmartObject *pHolder = new KSystem::KSmartObject(pObject);
    ResourceContainer *pRecord = new ResourceContainer(pHolder, pwszKind, pwszSource, pwszFolder, pOptions);
    // The old asset leaves the libraries before SetAs replaces its record; afterwards the record
    // could no longer be asked for it.
    if (ResourceContainer *pOld = m_records.GetAs(pwszId))
        RemoveObject(pwszId, pOld->GetHeldObject());
    if (m_records.SetAs(pwszId, pRecord) < 0)
    {
        delete pRecord;
        return 1;
    }
    PlaceObject(pwszId, pObject);
    return 0;
}

// The record starts with no object, so there is nothing to place in the libraries. The object
// arrives later, when a procedure given through SetProcedure runs and FinishRun passes its result
// to SetRecordObject.
int K3DSceneComposer::ResourceAssets::AddProcedureRecord(const wchar_t *pwszId, const wchar_t *pwszKind,
                                                         const wchar_t *pwszFolder, KSystem::KXMLDocument *pOptions)
{
    ResourceContainer *pRecord = new ResourceContainer(nullptr, pwszKind, nullptr, pwszFolder, pOptions);
    if (ResourceContainer *pOld = m_records.GetAs(pwszId))
        RemoveObject(pwszId, pOld->GetHeldObject());
    if (m_records.SetAs(pwszId, pRecord) < 0)
    {
        delete pRecord;
        return 1;
    }
    return 0;
}

// Looks in this tree only, so a record found through an attached tree has to be removed there.
// Returns 1 for an unknown id.
int K3DSceneComposer::ResourceAssets::RemoveRecord(const wchar_t *pwszId)
{
    const int nIndex = m_records.FindIndex(pwszId);
    if (nIndex < 0)
        return 1;
    ResourceContainer *pRecord = m_records.GetAt((uint32_t)nIndex)->m_value;
    if (pRecord != nullptr)
        RemoveObject(pwszId, pRecord->GetHeldObject());
    m_records.RemoveAt((uint32_t)nIndex, 1);
    return 0;
}

int K3DSceneComposer::ResourceAssets::RenameRecord(const wchar_t *pwszNewId, ResourceContainer *pRecord)
{
    const int nIndex = IndexOfRecord(pRecord);
    // An id already in use is refused, the record's own current id included, so renaming never
    // overwrites another record.
    if (nIndex < 0 || pwszNewId == nullptr || m_records.FindIndex(pwszNewId) >= 0)
        return 1;
    // A copy, because the key disappears with its map entry while the old id is still needed for
    // RemoveObject.
    KSystem::KString strOld = m_records.GetAt((uint32_t)nIndex)->m_key;
    RemoveObject(ComposerText(strOld), pRecord->GetHeldObject());
    // Takes the entry out without deleting the record, which is entered again under the new id. If
    // that fails, no map holds the record any more and it is deleted here.
    m_records.DetachAt((uint32_t)nIndex);
    if (m_records.SetAs(pwszNewId, pRecord) < 0)
    {
        delete pRecord;
        return 1;
    }
    // Placing the object again renames a model's libraries too, so "newid#entry" works from here
    // on.
    PlaceObject(pwszNewId, pRecord->GetHeldObject());
    return 0;
}

// On 1 the record isn't in this tree and the object remains the caller's. On 0 it sits in a new
// holder and in the libraries. A null object is accepted and leaves the record with an empty
// holder.
int K3DSceneComposer::ResourceAssets::SetRecordObject(ResourceContainer *pRecord, NSLObject *pObject)
{
    const int nIndex = IndexOfRecord(pRecord);
    if (nIndex < 0)
        return 1;
    KSystem::KString strId = m_records.GetAt((uint32_t)nIndex)->m_key;
    // The previous object is taken out of the libraries while the record can still reach it,
    // before SetReference changes what it points to.
    RemoveObject(ComposerText(strId), pRecord->GetHeldObject());
    pRecord->SetReference(new KSystem::KSmartObject(pObject));
    PlaceObject(ComposerText(strId), pObject);
    return 0;
}

// To visit all records with one source, pass the last hit plus one: after a hit at 2, continue
// with 3. A negative start means the beginning, and a start past the end gives -1.
int K3DSceneComposer::ResourceAssets::FindRecordIndexBySource(const wchar_t *pwszSource, int nStart) const
{
    for (uint32_t i = nStart < 0 ? 0u : (uint32_t)nStart; i < m_records.GetLength(); ++i)
        if (ResourceContainer *pRecord = m_records.GetAt(i)->m_value)
            if (pRecord->HasSource(pwszSource))
                return (int)i;
    return -1;
}

const wchar_t *K3DSceneComposer::ResourceAssets::GetRecordIdAt(uint32_t nIndex) const
{
    return nIndex < m_records.GetLength() ? m_records.GetAt(nIndex)->m_key.GetBuffer() : nullptr;
}

K3DSceneComposer::ResourceContainer *K3DSceneComposer::ResourceAssets::GetRecordAt(uint32_t nIndex) const
{
    return nIndex < m_records.GetLength() ? m_records.GetAt(nIndex)->m_value : nullptr;
}

void K3DSceneComposer::ResourceAssets::Clear()
{
    // The libraries let go of the assets' libraries before the records,
    // and with them the assets, go.
    m_poses.RemoveAllPoses();
    m_poses.ClearLinkedLibraries();
    m_poses.SetParent(nullptr);
    m_textures.Clear();
    m_materials.RemoveAllMaterials();
    m_materials.ClearLinkedLibraries();
    m_materials.SetParentLibrary(nullptr);
    // PlaceObject made this tree's pose library the parent of each model's. A model still in use
    // elsewhere would otherwise keep a pointer to a library that goes away with the tree.
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
        if (ResourceContainer *pRecord = m_records.GetAt(i)->m_value)
            if (K3DModelBuffer *pModel = ModelOf(pRecord->GetHeldObject()))
                pModel->GetPoseLibrary().SetParent(nullptr);
    m_records.RemoveAll();
    m_modules.RemoveAll();
    // Attached trees are dropped from the list, not deleted; they belong to someone else.
    m_attached.Resize(0);
    delete m_pAuxiliary;
    m_pAuxiliary = nullptr;
}

// Links the four libraries along with the tree, so that a name lookup reaches the same imports as
// FindRecord. Null and the tree itself are refused. The attached tree isn't owned and has to be
// detached before it is destroyed.
void K3DSceneComposer::ResourceAssets::AttachAssets(ResourceAssets *pAssets)
{
    if (pAssets == nullptr || pAssets == this || m_attached.Add(pAssets) < 0)
        return;
    m_poses.AddLinkedLibrary(&pAssets->m_poses);
    m_textures.AddLinkedLibrary(&pAssets->m_textures);
    m_materials.AddLinkedLibrary(&pAssets->m_materials);
    m_modules.AddLinkedManager(&pAssets->m_modules);
}

// Undoes the four links of AttachAssets; a library added to one has to be added to the other. A
// tree that isn't attached is ignored.
void K3DSceneComposer::ResourceAssets::DetachAssets(ResourceAssets *pAssets)
{
    const int nIndex = pAssets != nullptr ? m_attached.Find(pAssets) : -1;
    if (nIndex < 0)
        return;
    m_attached.RemoveAt((uint32_t)nIndex);
    m_poses.DetachLibraryObject(&pAssets->m_poses);
    m_textures.DetachLinkedLibrary(&pAssets->m_textures);
    m_materials.DetachLinkedLibrary(&pAssets->m_materials);
    m_modules.RemoveLinkedManager(&pAssets->m_modules);
}

// Each call removes one entry, so the loop ends. It depends on AttachAssets refusing null:
// DetachAssets would ignore a null entry and the length would never shrink.
void K3DSceneComposer::ResourceAssets::DetachAllAssets()
{
    while (m_attached.GetLength() != 0)
        DetachAssets(m_attached.GetAt(m_attached.GetLength() - 1));
}

void K3DSceneComposer::ResourceAssets::SetAuxiliary(NSLObject *pObject)
{
    if (pObject != m_pAuxiliary)
        delete m_pAuxiliary;
    m_pAuxiliary = pObject;
}

// Option lists ------------------------------------------------------------------------------

void K3DSceneComposer::ResourceAssets::EnumerateAt(NameList &list, int nKind, const NSLRuntimeClass *pClass, int nDepth)
{
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        ResourceContainer *pRecord = m_records.GetAt(i)->m_value;
        if (pRecord == nullptr)
            continue;
        // With a class given, the held object decides and the kind is ignored; without one, the
        // kind word decides. A record still waiting for its object is therefore listed by kind but
        // not by class.
        const bool fTaken = pClass != nullptr
                                ? pRecord->GetObject() != nullptr && pRecord->GetObject()->IsKindOf(pClass)
                                : pRecord->IsKind(nKind);
        if (fTaken)
            AppendName(list, nullptr, m_records.GetAt(i)->m_key.GetBuffer());
    }
    if (nDepth >= kMaxDepth)
        return;
    for (uint32_t i = 0; i < m_attached.GetLength(); ++i)
        if (ResourceAssets *pAttached = m_attached.GetAt(i))
            pAttached->EnumerateAt(list, nKind, pClass, nDepth + 1);
}

// The list is neither sorted nor cleared of duplicates: an id present here and in an attached tree
// appears twice, the local one first. Callers can pass it to SortUniqueNames.
void K3DSceneComposer::ResourceAssets::EnumerateAssetNames(NameList &list, int nKind)
{
    EnumerateAt(list, nKind, nullptr, 0);
}

void K3DSceneComposer::ResourceAssets::EnumerateAssetsOfClass(NameList &list, const NSLRuntimeClass *pClass)
{
    if (pClass != nullptr)
        EnumerateAt(list, -1, pClass, 0);
}

void K3DSceneComposer::ResourceAssets::EnumerateTextureNames(NameList &list)
{
    TextureNames(list, &m_textures, 0);
    SortUniqueNames(list);
}

void K3DSceneComposer::ResourceAssets::EnumerateMaterialNames(NameList &list)
{
    MaterialNames(list, &m_materials, 0);
    SortUniqueNames(list);
}

void K3DSceneComposer::ResourceAssets::EnumeratePoseNames(NameList &list)
{
    PoseNames(list, &m_poses, 0);
    SortUniqueNames(list);
}

// Gives the holder, not the unwrapped asset; the casts that follow go through it, as in ObjectOf.
static NSLObject *RecordObject(K3DSceneComposer::ResourceContainer *pRecord)
{
    return pRecord != nullptr ? pRecord->GetObject() : nullptr;
}

// Splits at the last '#', so "a#b#c" gives id "a#b" and entry "c". Without a '#', or with a null
// name, it returns false and leaves both strings untouched. "body#" succeeds with an empty entry,
// which the three finders below answer with null.
bool K3DSceneComposer::ResourceAssets::SplitEntryName(const wchar_t *pwszName, KSystem::KString &strId,
                                                      KSystem::KString &strEntry)
{
    const wchar_t *pwszHash = pwszName != nullptr ? std::wcsrchr(pwszName, L'#') : nullptr;
    if (pwszHash == nullptr)
        return false;
    strId.SetString(pwszName, (int)(pwszHash - pwszName));
    strEntry.SetString(pwszHash + 1);
    return true;
}

// A plain name is looked up in the tree's own texture library. For "id#entry" the record is tried
// first.
KGLImageObject *K3DSceneComposer::ResourceAssets::FindTextureEntry(const wchar_t *pwszName)
{
    KSystem::KString strId, strEntry;
    if (!SplitEntryName(pwszName, strId, strEntry))
        return m_textures.GetTexture(pwszName, false);
    if (strEntry.GetLength() == 0)
        return nullptr;
    // Once the id names a model, that model's answer is final: a missing entry gives null without
    // trying the tree's library. The full name is looked up there only when the id leads to no
    // model.
    if (K3DModelBuffer *pModel = ModelOf(RecordObject(FindRecord(strId.GetTerminatedText()))))
        return pModel->GetTextureLibrary().GetTexture(strEntry.GetTerminatedText(), false);
    return m_textures.GetTexture(pwszName, false);
}

K3DMaterial *K3DSceneComposer::ResourceAssets::FindMaterialEntry(const wchar_t *pwszName)
{
    KSystem::KString strId, strEntry;
    if (!SplitEntryName(pwszName, strId, strEntry))
        return m_materials.GetMaterial(pwszName);
    if (strEntry.GetLength() == 0)
        return nullptr;
    NSLObject *pObject = RecordObject(FindRecord(strId.GetTerminatedText()));
    K3DMaterialLibrary *pLibrary = KSystem::TypedCast<K3DMaterialLibrary>(pObject);
    // The id may name a material library or a model, and for a model its own library is used. A
    // model without materials sets this to null, and the search then falls back to the tree's
    // library under the full name.
    if (K3DModelBuffer *pModel = ModelOf(pObject))
        pLibrary = pModel->GetMaterialLibrary();
    if (pLibrary != nullptr)
        return pLibrary->GetMaterial(strEntry.GetTerminatedText());
    return m_materials.GetMaterial(pwszName);
}

K3DModelPose *K3DSceneComposer::ResourceAssets::FindPoseEntry(const wchar_t *pwszName)
{
    KSystem::KString strId, strEntry;
    if (!SplitEntryName(pwszName, strId, strEntry))
        return m_poses.GetPose(pwszName);
    if (strEntry.GetLength() == 0)
        return nullptr;
    NSLObject *pObject = RecordObject(FindRecord(strId.GetTerminatedText()));
    K3DModelPoseLibrary *pLibrary = KSystem::TypedCast<K3DModelPoseLibrary>(pObject);
    // A model has a pose library by value or reference, never null, so for models there is no
    // fallback: a missing pose gives null directly.
    if (K3DModelBuffer *pModel = ModelOf(pObject))
        pLibrary = &pModel->GetPoseLibrary();
    if (pLibrary != nullptr)
        return pLibrary->GetPose(strEntry.GetTerminatedText(), true);
    return m_poses.GetPose(pwszName);
}

// Covers this tree's own records, without attached trees, and takes the labels of each module's
// top block. Label "main" in record "fx" is listed as "fx#main". Records holding no module, or a
// module without a top block, are passed over.
void K3DSceneComposer::ResourceAssets::EnumerateModuleLabels(NameList &list)
{
    for (uint32_t i = 0; i < m_records.GetLength(); ++i)
    {
        ResourceContainer *pRecord = m_records.GetAt(i)->m_value;
        NSLObject *pHeld = pRecord != nullptr ? pRecord->GetHeldObject() : nullptr;
        auto *pPointer = pHeld != nullptr ? KSystem::TypedCast<CalvoriaGL::CGLModulePtr>(pHeld) : nullptr;
        CalvoriaGL::CGLModule *pModule = pPointer != nullptr ? pPointer->GetModule() : nullptr;
        const CalvoriaGL::CGLModule::CodeBlock *pBlock = pModule != nullptr ? pModule->GetTopBlock() : nullptr;
        if (pBlock == nullptr)
            continue;
        for (const auto &label : pBlock->m_mapLabels)
        {
            std::wstring text(m_records.GetAt(i)->m_key.GetBuffer());
            text += L"#";
            // Copied by length, so the label's text needs no terminator.
            text.append(label.m_strId.GetBuffer(), label.m_strId.GetLength());
            list.Add(new KSystem::KString(text.c_str()));
        }
    }
}

void K3DSceneComposer::ResourceAssets::SortUniqueNames(NameList &list)
{
    std::vector<KSystem::KString *> names;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        names.push_back(list.GetAt(i));
    // Names count as equal when neither is less than the other, so duplicates are judged by the
    // same key comparison that sorts them.
    auto less = [](KSystem::KString *a, KSystem::KString *b) {
        return KSystem::KStrSortArray<int>::CompareKey(*a, b->GetBuffer()) < 0;
    };
    std::stable_sort(names.begin(), names.end(), less);
    // Empties the list so it can be refilled in order. The code depends on this leaving the
    // strings alive, since the same pointers are compared, deleted or added again below.
    list.RemoveBetween(0, list.GetLength());
    for (size_t i = 0; i < names.size(); ++i)
    {
        if (i != 0 && !less(names[i - 1], names[i]))
        {
            delete names[i];
            // The surviving string is carried forward so that the next comparison doesn't read the
            // deleted one. For a, a, b: the first a is added, the second is deleted and its slot
            // points to the first, then b is compared with that and added.
            names[i] = names[i - 1];
            continue;
        }
        list.Add(names[i]);
    }
}

// Turns the proposed id into one that is valid and free in this tree, writing the result back to
// strId. Attached trees aren't checked; a record of theirs with the same id is hidden by the local
// one in FindRecord.
bool K3DSceneComposer::ResourceAssets::MakeUniqueAssetId(KSystem::KString &strId)
{
    std::wstring str = ComposerText(strId);
    for (wchar_t &c : str)
        if (c < 0x80 && !IsIdCharacter(c))
            c = L'_';
    strId = str.c_str();
    if (m_records.GetAs(str.c_str()) == nullptr)
        return true;
    // The number goes before the last dot so the extension is kept. If "wood.png" is taken,
    // "wood1.png" is tried, then "wood2.png"; "a.b.png" becomes "a.b1.png", and an id without a
    // dot gets the number at its end.
    const size_t nDot = str.rfind(L'.');
    const std::wstring strStem = nDot == std::wstring::npos ? str : str.substr(0, nDot);
    const std::wstring strExtension = nDot == std::wstring::npos ? std::wstring() : str.substr(nDot);
    for (int n = 1; n <= 65535; ++n)
    {
        const std::wstring strCandidate = strStem + std::to_wstring(n) + strExtension;
        if (m_records.GetAs(strCandidate.c_str()) == nullptr)
        {
            strId = strCandidate.c_str();
            return true;
        }
    }
    // All numbers are taken. strId then holds the cleaned id, which is already in use, so the
    // caller must check the result before adding a record.
    return false;
}

// Returns 5 while the asset isn't ready, in which case the caller should ask again later, and 0
// otherwise, even if the id is unknown and nothing was added.
int K3DSceneComposer::ResourceAssets::CollectImageFrames(KSystem::KPointerArray<KGLImageBuffer> &images,
                                                         const wchar_t *pwszId)
{
    if (ResourceContainer *pRecord = FindRecord(pwszId))
    {
        // A pending record may still get its object replaced, so its frames aren't read yet.
        if (pRecord->IsPending())
            return 5;
        ImageRsrcProcedure *pProcedure = KSystem::TypedCast<ImageRsrcProcedure>(pRecord->GetProcedure());
        // The procedure adds its own images ahead of the image's frames. It may have put some in
        // the list before answering 5, so the list shouldn't be taken as complete or as unchanged
        // after that result.
        if (pProcedure != nullptr && pProcedure->CollectImages(this, images) == 5)
            return 5;
    }
    KGLImageObject *pImage = GetImage(pwszId);
    if (pImage == nullptr)
        return 0;
    int32_t nSide = 0;
    // GetImageBuffer works on the selected frame, so the loop has to move the selection. It is
    // remembered here, with the side, and put back afterwards; an early return added in between
    // would leave the image showing another frame.
    const int32_t nSelected = pImage->GetSelectedFrame(&nSide);
    for (uint32_t i = 0; i < pImage->GetFrameCount(); ++i)
    {
        pImage->SelectFrame((int32_t)i, nSide);
        if (KGLImageBuffer *pBuffer = pImage->GetImageBuffer())
            images.Add(pBuffer);
    }
    pImage->SelectFrame(nSelected, nSide);
    return 0;
}

// Points each image cut from the atlas, directly or through intermediate images, at the pixels of
// the atlas's root buffer. Null entries, the atlas itself and images that don't descend from it
// are left alone.
void K3DSceneComposer::ResourceAssets::ShareAtlasPixels(KGLImageBuffer *pAtlas,
                                                        KSystem::KPointerArray<KGLImageBuffer> &images)
{
    if (pAtlas == nullptr)
        return;
    KGLImageBuffer *pRoot = kglGetRootImageBuffer(pAtlas);
    for (uint32_t i = 0; i < images.GetLength(); ++i)
    {
        KGLImageBuffer *pBuffer = images.GetAt(i);
        if (pBuffer == nullptr || pBuffer == pAtlas)
            continue;
        // The offsets along the chain, up to the root; the atlas must be on
        // the way.
        int32_t x = 0, y = 0;
        bool fReaches = false;
        int nSteps = 0;
        // Adds up the offsets beyond the atlas as far as the root, because the rectangle passed on
        // is relative to the root. An image at (4, 6) in a sheet at (10, 20) in an atlas at (100,
        // 0) gives (114, 26). The limit of 64 steps ends the walk if the parents form a circle.
        for (KGLImageBuffer *p = pBuffer; p->ptrParent != nullptr && nSteps < 64; p = p->ptrParent, ++nSteps)
        {
            x += p->rectInParent.x;
            y += p->rectInParent.y;
            if (p->ptrParent == pAtlas)
                fReaches = true;
        }
        if (!fReaches)
            continue;
        const KGLImageRect rect(x, y, pBuffer->width, pBuffer->height);
        kglReferImageBuffer(pBuffer, pRoot, &rect);
    }
}

} // namespace KovaraGL
