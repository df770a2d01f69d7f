// The pose's tables, copies, use count and binding caches.
#include "threed/anim/k3d_model_pose.h"

// Keeps a pose's four name-sorted tables (joints, morphs, mesh selectors, material selectors) and
// the caches that tie them to a model. The public accessors are thin wrappers that pass their
// table to one set of private templates, which take the lock. An edit through those templates
// nulls the bound model pointer but leaves the cache arrays standing until UnbindModel empties
// them. PrepareTracks then fills joint and morph caches for a pose without a model, and ReleaseUse
// ends the life of a pose no table holds.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelPose, KSystem::KObject)

namespace KovaraGL {

namespace {

// Held for a scope, so the early returns below also give the lock back.
typedef KSystem::KCriticalSectionLock Hold;

// Whether every value of the copy is whole (CopyFrom keeps what it copied
// before running out of memory, and a value's lists may come up short).
template <class T> bool IsCompleteCopy(const K3DModelPose::Table<T> &copy, const K3DModelPose::Table<T> &source)
{
    // Compared first so that the loop can index the source with the copy's positions.
    if (copy.GetLength() != source.GetLength())
        return false;
    for (uint32_t i = 0; i < copy.GetLength(); ++i)
    {
        const T *pCopy = copy[i]->m_value, *pSource = source[i]->m_value;
        // An entry may carry a null value. That counts as whole only when both sides are null; a
        // null on one side means the value was not copied.
        if ((pCopy == nullptr) != (pSource == nullptr))
            return false;
        if (pCopy != nullptr && !pCopy->IsCompleteCopyOf(*pSource))
            return false;
    }
    return true;
}

template <class T> void FreeTable(K3DModelPose::Table<T> &table)
{
    // RemoveAll drops the entries and ReleaseBuffer then gives back the array's own memory, which
    // Clear leaves in place.
    table.RemoveAll();
    table.ReleaseBuffer();
}

} // namespace

K3DModelPose::K3DModelPose() {}

// The lock, use count, held flag and binding caches are not in the list, so they start from their
// member defaults instead of the source's state.
K3DModelPose::K3DModelPose(const K3DModelPose &pose)
    : KSystem::KObject(), m_reserved(pose.m_reserved), m_duration(pose.m_duration), m_frameRate(pose.m_frameRate)
{
    CopyTablesFrom(pose);
}

K3DModelPose &K3DModelPose::operator=(const K3DModelPose &pose)
{
    if (&pose == this)
        return *this;
    m_reserved = pose.m_reserved;
    m_duration = pose.m_duration;
    m_frameRate = pose.m_frameRate;
    // Runs before the tables are replaced, since the caches describe the old entries by position.
    // The use count and held flag stay as they are, because they belong to this object and not to
    // its content.
    UnbindModel();
    CopyTablesFrom(pose);
    return *this;
}

K3DModelPose::~K3DModelPose()
{
    // Comes before FreeTables because it walks the material selectors to empty their resolved
    // materials.
    UnbindModel();
    FreeTables();
}

void K3DModelPose::CopyTablesFrom(const K3DModelPose &pose)
{
    // CopyFrom answers 0 for success, and the && chain stops at the first table that fails. A zero
    // result alone is not enough, so each table is also compared with its source; one short table
    // empties all four, and a pose never keeps a partial copy.
    const bool bCopied = m_joints.CopyFrom(pose.m_joints) == 0 && m_morphs.CopyFrom(pose.m_morphs) == 0 &&
                         m_meshSelectors.CopyFrom(pose.m_meshSelectors) == 0 &&
                         m_materialSelectors.CopyFrom(pose.m_materialSelectors) == 0;
    if (!bCopied || !IsCompleteCopy(m_joints, pose.m_joints) || !IsCompleteCopy(m_morphs, pose.m_morphs) ||
        !IsCompleteCopy(m_meshSelectors, pose.m_meshSelectors) ||
        !IsCompleteCopy(m_materialSelectors, pose.m_materialSelectors))
        FreeTables();
}

void K3DModelPose::FreeTables()
{
    FreeTable(m_joints);
    FreeTable(m_morphs);
    FreeTable(m_meshSelectors);
    FreeTable(m_materialSelectors);
}

void K3DModelPose::Clear()
{
    Hold hold(&m_lock);
    m_reserved = m_duration = m_frameRate = 0;
    m_joints.RemoveAll();
    m_morphs.RemoveAll();
    m_meshSelectors.RemoveAll();
    m_materialSelectors.RemoveAll();
    ForgetBinding();
}

void K3DModelPose::RemoveDisabled()
{
    // The passes below take the lock again, which works because it is recursive. Holding it here
    // makes the four passes one step for other threads.
    Hold hold(&m_lock);
    RemoveDisabledJoints();
    RemoveDisabledMorphs();
    RemoveDisabledMeshSelectors();
    RemoveDisabledMaterialSelectors();
    ForgetBinding();
}

// Entries keep their number and order, so the binding caches still match by index and the model is
// not forgotten.
void K3DModelPose::CompactJoints()
{
    Hold hold(&m_lock);
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i)
        if (m_joints[i]->m_value != nullptr)
            m_joints[i]->m_value->CompactTracks();
}

void K3DModelPose::UnbindModel()
{
    Hold hold(&m_lock);
    m_jointBones.RemoveAll();
    m_morphBindings.RemoveAll();
    m_morphBindings.ReleaseBuffer();
    m_morphRecords.RemoveAll();
    m_meshSelectorMeshes.RemoveAll();
    m_meshSelectorRecords.RemoveAll();
    m_materialSelectorMeshes.RemoveAll();
    m_materialSelectorRecords.RemoveAll();
    // The resolved materials live inside the selectors, not in the cache arrays, so they have to
    // be emptied one by one.
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i)
        if (m_materialSelectors[i]->m_value != nullptr)
            m_materialSelectors[i]->m_value->m_materials.RemoveAll();
    ForgetBinding();
}

void K3DModelPose::PrepareTracks()
{
    Hold hold(&m_lock);
    if (m_boundModel != nullptr)
        return;
    // Whatever an earlier model left is dropped first.
    UnbindModel();
    // Slot i belongs to joint i. From here fSized carries the first failure: it stops both loops
    // and leads to the UnbindModel at the end.
    bool fSized = m_jointBones.Resize(m_joints.GetLength()) == 0;
    for (uint32_t i = 0; fSized && i < m_jointBones.GetLength(); ++i)
        m_jointBones[i] = nullptr;
    // One record and one binding per entry, as a model without divisions
    // gives them.
    for (uint32_t i = 0; fSized && i < m_morphs.GetLength(); ++i)
    {
        // With two morph entries of 3 and 0 targets this gives records with entry indexes 0 and 1,
        // and bindings prepared for 3 and 0 weights.
        K3DPoseBindRecord record;
        record.m_entryIndex = i;
        MorphBinding *pBinding = new MorphBinding;
        const K3DPoseMorph *pMorph = m_morphs[i] != nullptr ? m_morphs[i]->m_value : nullptr;
        fSized = pBinding != nullptr && pBinding->Prepare(pMorph != nullptr ? pMorph->m_targets.GetLength() : 0) &&
                 m_morphBindings.Add(pBinding) >= 0;
        // A binding that failed to prepare or to be added is still owned here and is deleted. If
        // only the record fails, the binding is already in m_morphBindings and is left for
        // UnbindModel to remove.
        if (!fSized)
            delete pBinding;
        else
            fSized = m_morphRecords.Add(record) >= 0;
    }
    if (!fSized)
        UnbindModel();
}

int32_t K3DModelPose::ReleaseUse()
{
    // The result of the atomic decrement is kept and tested, so two threads releasing together see
    // different counts. A fresh pose at 0 drops to -1: unheld it is deleted and 0 is answered,
    // held it stays and -1 is answered.
    const int32_t nCount = --m_useCount;
    // A pose in a table belongs to the table, which deletes it.
    if (nCount > 0 || m_bHeldByTable)
        return nCount;
    delete this;
    return 0;
}

template <class T> const wchar_t *K3DModelPose::NameAt(Table<T> &table, int index)
{
    Hold hold(&m_lock);
    if (index < 0 || (uint32_t)index >= table.GetLength() || table[index] == nullptr)
        return nullptr;
    // An entry whose key has no buffer gives an empty string, so null always means there is no
    // such entry. The lock ends on return; a caller that keeps the pointer while others may edit
    // the table should hold Lock.
    const wchar_t *pwszName = table[index]->m_key.GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

// Null can mean a bad index or an entry without a value; NameAt tells the two apart.
template <class T> T *K3DModelPose::ValueAt(Table<T> &table, int index)
{
    Hold hold(&m_lock);
    if (index < 0 || (uint32_t)index >= table.GetLength() || table[index] == nullptr)
        return nullptr;
    return table[index]->m_value;
}

template <class T> T *K3DModelPose::ValueOf(Table<T> &table, const wchar_t *pwszName)
{
    Hold hold(&m_lock);
    return table.GetAs(pwszName);
}

// Takes ownership of the value even on failure, so the caller must not use or delete its pointer
// after a null answer.
template <class T> T *K3DModelPose::Store(Table<T> &table, const wchar_t *pwszName, T *pValue)
{
    Hold hold(&m_lock);
    ForgetBinding();
    if (table.Insert(pwszName, pValue) < 0)
    {
        delete pValue;
        return nullptr;
    }
    return pValue;
}

template <class T> void K3DModelPose::RemoveIndex(Table<T> &table, int index)
{
    Hold hold(&m_lock);
    ForgetBinding();
    // A negative index removes nothing, though the model has been forgotten by then.
    if (index >= 0)
        table.RemoveAt((uint32_t)index, 1);
}

template <class T> void K3DModelPose::RemoveName(Table<T> &table, const wchar_t *pwszName)
{
    // One lock covers both search and removal, so the found index cannot shift in between. A
    // single entry goes; others under the same name stay.
    Hold hold(&m_lock);
    ForgetBinding();
    const int index = table.FindIndex(pwszName);
    if (index >= 0)
        table.RemoveAt((uint32_t)index, 1);
}

template <class T> void K3DModelPose::RemoveAll(Table<T> &table)
{
    Hold hold(&m_lock);
    ForgetBinding();
    table.RemoveAll();
}

template <class T> void K3DModelPose::RemoveDisabledOf(Table<T> &table)
{
    Hold hold(&m_lock);
    ForgetBinding();
    uint32_t i = 0;
    // The index advances only past a kept entry, because a removal moves the next one into its
    // place. With A, B, C, D and B and C disabled, index 1 is removed twice, then D is kept there
    // and the loop ends at length 2. Entries without a value go too.
    while (i < table.GetLength())
    {
        const T *pValue = table[i]->m_value;
        if (pValue == nullptr || pValue->m_disabled)
            table.RemoveAt(i, 1);
        else
            ++i;
    }
}

const wchar_t *K3DModelPose::GetJointName(int index)
{
    return NameAt(m_joints, index);
}
K3DPoseJoint *K3DModelPose::GetJointAt(int index)
{
    return ValueAt(m_joints, index);
}
K3DPoseJoint *K3DModelPose::GetJoint(const wchar_t *pwszName)
{
    return ValueOf(m_joints, pwszName);
}
K3DPoseJoint *K3DModelPose::SetJoint(const wchar_t *pwszName, K3DPoseJoint *pJoint)
{
    return Store(m_joints, pwszName, pJoint);
}
void K3DModelPose::RemoveJointAt(int index)
{
    RemoveIndex(m_joints, index);
}
void K3DModelPose::RemoveJoint(const wchar_t *pwszName)
{
    RemoveName(m_joints, pwszName);
}
void K3DModelPose::ClearJoints()
{
    // Unlocked, as its callers hold the lock or own the pose alone.
    ForgetBinding();
    m_joints.RemoveAll();
}
void K3DModelPose::RemoveDisabledJoints()
{
    RemoveDisabledOf(m_joints);
}

const wchar_t *K3DModelPose::GetMorphName(int index)
{
    return NameAt(m_morphs, index);
}
K3DPoseMorph *K3DModelPose::GetMorphAt(int index)
{
    return ValueAt(m_morphs, index);
}
K3DPoseMorph *K3DModelPose::GetMorph(const wchar_t *pwszName)
{
    return ValueOf(m_morphs, pwszName);
}
K3DPoseMorph *K3DModelPose::SetMorph(const wchar_t *pwszName, K3DPoseMorph *pMorph)
{
    return Store(m_morphs, pwszName, pMorph);
}
// Later entries move down by one, so a caller removing several by index should go from the highest
// down.
void K3DModelPose::RemoveMorphAt(int index)
{
    RemoveIndex(m_morphs, index);
}
void K3DModelPose::RemoveMorph(const wchar_t *pwszName)
{
    RemoveName(m_morphs, pwszName);
}
// Takes the lock itself through RemoveAll, unlike ClearJoints.
void K3DModelPose::ClearMorphs()
{
    RemoveAll(m_morphs);
}
void K3DModelPose::RemoveDisabledMorphs()
{
    RemoveDisabledOf(m_morphs);
}

const wchar_t *K3DModelPose::GetMeshSelectorName(int index)
{
    return NameAt(m_meshSelectors, index);
}
K3DPoseMeshSelector *K3DModelPose::GetMeshSelectorAt(int index)
{
    return ValueAt(m_meshSelectors, index);
}
K3DPoseMeshSelector *K3DModelPose::GetMeshSelector(const wchar_t *pwszName)
{
    return ValueOf(m_meshSelectors, pwszName);
}
K3DPoseMeshSelector *K3DModelPose::SetMeshSelector(const wchar_t *pwszName, K3DPoseMeshSelector *pSelector)
{
    return Store(m_meshSelectors, pwszName, pSelector);
}
void K3DModelPose::RemoveMeshSelectorAt(int index)
{
    RemoveIndex(m_meshSelectors, index);
}
void K3DModelPose::RemoveMeshSelector(const wchar_t *pwszName)
{
    RemoveName(m_meshSelectors, pwszName);
}
void K3DModelPose::ClearMeshSelectors()
{
    RemoveAll(m_meshSelectors);
}
void K3DModelPose::RemoveDisabledMeshSelectors()
{
    RemoveDisabledOf(m_meshSelectors);
}

const wchar_t *K3DModelPose::GetMaterialSelectorName(int index)
{
    return NameAt(m_materialSelectors, index);
}
K3DPoseMaterialSelector *K3DModelPose::GetMaterialSelectorAt(int index)
{
    return ValueAt(m_materialSelectors, index);
}
K3DPoseMaterialSelector *K3DModelPose::GetMaterialSelector(const wchar_t *pwszName)
{
    return ValueOf(m_materialSelectors, pwszName);
}
// A selector set here has its materials resolved at the next binding, as Store forgets the model.
K3DPoseMaterialSelector *K3DModelPose::SetMaterialSelector(const wchar_t *pwszName, K3DPoseMaterialSelector *pSelector)
{
    return Store(m_materialSelectors, pwszName, pSelector);
}
void K3DModelPose::RemoveMaterialSelectorAt(int index)
{
    RemoveIndex(m_materialSelectors, index);
}
void K3DModelPose::RemoveMaterialSelector(const wchar_t *pwszName)
{
    RemoveName(m_materialSelectors, pwszName);
}
void K3DModelPose::ClearMaterialSelectors()
{
    RemoveAll(m_materialSelectors);
}
void K3DModelPose::RemoveDisabledMaterialSelectors()
{
    RemoveDisabledOf(m_materialSelectors);
}

} // namespace KovaraGL
