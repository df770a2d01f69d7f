// Binding a pose to a model: the joints matched to bones, the morph entries
// and selectors expanded over the model's mesh divisions and matched to its
// mesh groups, the material names resolved through its material library.
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/model/k3d_material_library.h"

namespace KovaraGL {

namespace {

// BindToModel is called by methods that already hold this lock and takes it again, so its owner
// must be able to re-enter it.
typedef KSystem::KCriticalSectionLock Hold;

// A name of the division stands for the part's name at its position.
const KSystem::KString &PartName(const KSystem::KString &name, const K3DMeshDivision *pDivision,
                                 const K3DMeshDivisionPart *pPart)
{
    if (pDivision == nullptr || pPart == nullptr)
        return name;
    // The division's names and a part's names correspond by position: a name at position 2 of the
    // division becomes the part's name at position 2. Where the part gives none, the name is used
    // unchanged.
    const KSystem::KString *pPartName = pPart->GetNameAt(pDivision->IndexOfName(name));
    return pPartName != nullptr ? *pPartName : name;
}

// The records of one table: an entry whose name is a division gives one
// record per part, any other entry one record without a division.
template <class T>
void ExpandRecords(K3DModelPose::Table<T> &table, K3DSkeletalModelInterface *pTables,
                   KSystem::KArray<K3DPoseBindRecord> &records)
{
    // Two entries, the second naming a division of three parts, give four records with entry
    // indices 0, 1, 1, 1. A division without parts gives no record. The reserve below counts one
    // record per entry, so divisions can grow the array past it.
    records.RemoveAll();
    records.Reserve(table.GetLength());
    for (uint32_t i = 0; i < table.GetLength(); ++i)
    {
        if (table[i] == nullptr || table[i]->m_value == nullptr)
            continue;
        const K3DMeshDivision *pDivision = pTables->GetMeshDivision(table[i]->m_key.GetTerminatedText());
        K3DPoseBindRecord record;
        record.m_entryIndex = i;
        if (pDivision == nullptr)
        {
            records.Add(record);
            continue;
        }
        record.m_pDivision = pDivision;
        for (uint32_t j = 0; j < pDivision->m_parts.GetLength(); ++j)
        {
            record.m_partIndex = j;
            record.m_pPart = pDivision->m_parts[j];
            records.Add(record);
        }
    }
}

// The entry's value of a record, null when the entry is gone.
template <class T> T *EntryOf(K3DModelPose::Table<T> &table, const K3DPoseBindRecord &record)
{
    return record.m_entryIndex < table.GetLength() && table[record.m_entryIndex] != nullptr
               ? table[record.m_entryIndex]->m_value
               : nullptr;
}

// The mesh group of a record: the part's name when it has a part, else the
// entry's name.
template <class T>
const K3DMeshGroupRecord *GroupOf(K3DModelPose::Table<T> &table, const K3DPoseBindRecord &record,
                                  K3DSkeletalModelInterface *pTables)
{
    // This test also protects the read of the entry's key below, which indexes the table without
    // another check.
    if (EntryOf(table, record) == nullptr)
        return nullptr;
    const K3DMeshDivisionPart *pPart = static_cast<const K3DMeshDivisionPart *>(record.m_pPart);
    KSystem::KString &key = table[record.m_entryIndex]->m_key;
    if (pPart != nullptr)
    {
        KSystem::KString name(pPart->m_name);
        return pTables->GetMeshGroup(name.GetTerminatedText());
    }
    return pTables->GetMeshGroup(key.GetTerminatedText());
}

template <class T>
void BindMeshes(K3DModelPose::Table<T> &table, const KSystem::KArray<K3DPoseBindRecord> &records,
                K3DSkeletalModelInterface *pTables, KSystem::KArray<const K3DMeshGroupRecord *> &meshes)
{
    // Emptied first, so that after a failed resize the selector loops, bounded by this length as
    // well as by that of the records, have nothing to apply.
    meshes.RemoveAll();
    if (meshes.Resize(records.GetLength()) != 0)
        return;
    for (uint32_t r = 0; r < records.GetLength(); ++r)
        meshes[r] = GroupOf(table, records[r], pTables);
}

} // namespace

bool K3DModelPose::MorphBinding::Prepare(uint32_t nTargets)
{
    // Cleared before the arrays are resized: ApplyMorphing skips a binding whose mesh reference is
    // null, so a failed Prepare leaves one that is never applied. The caller sets the reference
    // only after success.
    m_pMeshReference = nullptr;
    m_meshIndex = 0;
    m_pMeshTargets = nullptr;
    m_targetCount = 0;
    if (m_targetMap.Resize(nTargets) != 0 || m_weights.Resize(nTargets) != 0)
        return false;
    m_targetCount = nTargets;
    return true;
}

void K3DModelPose::MorphBinding::BindTargets(const K3DPoseMorph &morph,
                                             const KSystem::KObjectArray<KSystem::KString> &meshTargets,
                                             const K3DMeshDivision *pDivision, const K3DMeshDivisionPart *pPart)
{
    // A base target the mesh lacks is stored as -1 cast to unsigned, 0xFFFFFFFF.
    m_baseTarget = (uint32_t)k3dIndexOfName(meshTargets, PartName(morph.m_target, pDivision, pPart));
    // Prepare must have run, since it sizes the map and sets the count. For mesh targets {A, B, C}
    // and pose targets {C, X} the map becomes {2, -1}.
    for (uint32_t k = 0; k < m_targetCount; ++k)
    {
        const KSystem::KString *pName = morph.m_targets.GetAt(k);
        m_targetMap[k] = pName != nullptr ? k3dIndexOfName(meshTargets, PartName(*pName, pDivision, pPart)) : -1;
    }
}

// Rebuilds everything the appliers look up by index, and is cheap to call before each use. The
// early return compares the model alone, so a change to the pose's own tables does not by itself
// cause a rebuild.
void K3DModelPose::BindToModel(K3DSkeletalModelInterface *pModel)
{
    Hold hold(&m_lock);
    if (pModel == nullptr)
    {
        UnbindModel();
        return;
    }
    // The serial number tells this model from one freed before it at the
    // same address, whose bones and meshes the caches would still name.
    if (pModel == m_boundModel && pModel->GetSerialNumber() == m_nBoundSerial)
        return;
    // Has to come before the rebuilding: morph bindings are only appended below and are matched to
    // records by index, so leftovers would shift them all.
    UnbindModel();
    ++m_nBindingBuilds;
    // Divisions, mesh groups and the material library are looked up in the table model, while
    // bones, mesh count and morph names come from the model itself.
    K3DSkeletalModelInterface *pTables = pModel->GetTableModel();

    ExpandRecords(m_morphs, pTables, m_morphRecords);
    ExpandRecords(m_meshSelectors, pTables, m_meshSelectorRecords);
    ExpandRecords(m_materialSelectors, pTables, m_materialSelectorRecords);

    if (m_jointBones.Resize(m_joints.GetLength()) == 0)
        for (uint32_t i = 0; i < m_joints.GetLength(); ++i)
        {
            K3DModelBoneSpace *pBone = nullptr;
            if (m_joints[i] != nullptr)
            {
                const wchar_t *pwszName = m_joints[i]->m_key.GetTerminatedText();
                pBone = pModel->GetBone(pwszName);
                // A bone that really bears this name wins; the root space is only the fallback.
                // Other names without a bone leave null, and the joint is skipped when the pose is
                // applied.
                if (pBone == nullptr && m_joints[i]->m_key == L"@local")
                    pBone = pModel->GetRootSpace();
            }
            m_jointBones[i] = pBone;
        }

    const uint32_t nMeshes = pModel->GetMeshCount();
    for (uint32_t r = 0; r < m_morphRecords.GetLength(); ++r)
    {
        MorphBinding *pBinding = new MorphBinding;
        // Added before the record is examined, so that binding r stays with record r even when the
        // record proves unusable. If adding fails the array has not taken the binding, and the
        // loop ends; ApplyMorphing stops at the shorter of the two lengths.
        if (pBinding == nullptr || m_morphBindings.Add(pBinding) < 0)
        {
            delete pBinding;
            break;
        }
        const K3DPoseBindRecord &record = m_morphRecords[r];
        const K3DPoseMorph *pMorph = EntryOf(m_morphs, record);
        const K3DMeshGroupRecord *pGroup = GroupOf(m_morphs, record, pTables);
        if (pMorph == nullptr || pGroup == nullptr || pGroup->m_firstMesh >= nMeshes)
            continue;
        // Only the group's first mesh is bound: its target names make the map and its index is the
        // one that receives the weights.
        const KSystem::KObjectArray<KSystem::KString> *pTargets = pModel->GetMeshMorphNames(pGroup->m_firstMesh);
        if (pTargets == nullptr || !pBinding->Prepare(pMorph->m_targets.GetLength()))
            continue;
        pBinding->m_pMeshReference = pGroup;
        pBinding->m_meshIndex = pGroup->m_firstMesh;
        pBinding->m_pMeshTargets = pTargets;
        pBinding->BindTargets(*pMorph, *pTargets, static_cast<const K3DMeshDivision *>(record.m_pDivision),
                              static_cast<const K3DMeshDivisionPart *>(record.m_pPart));
    }

    BindMeshes(m_meshSelectors, m_meshSelectorRecords, pTables, m_meshSelectorMeshes);
    BindMeshes(m_materialSelectors, m_materialSelectorRecords, pTables, m_materialSelectorMeshes);
    K3DMaterialLibrary *pLibrary = pTables->GetMaterialLibrary();
    for (uint32_t r = 0; r < m_materialSelectorMeshes.GetLength(); ++r)
    {
        K3DPoseMaterialSelector *pSelector = EntryOf(m_materialSelectors, m_materialSelectorRecords[r]);
        // m_materials runs parallel to m_materialNames and must be as long before it is written.
        // It lies in the pose's selector, not in a record, so it holds the materials of the model
        // bound last.
        if (m_materialSelectorMeshes[r] == nullptr || pSelector == nullptr ||
            pSelector->m_materials.EnsureLength(pSelector->m_materialNames.GetLength()) == nullptr)
            continue;
        for (uint32_t k = 0; k < pSelector->m_materialNames.GetLength(); ++k)
        {
            KSystem::KString *pName = pSelector->m_materialNames[k];
            // Without a library null is stored, which also overwrites a material left from the
            // model bound before.
            if (pName != nullptr)
                pSelector->m_materials[k] =
                    pLibrary != nullptr ? pLibrary->GetMaterial(pName->GetTerminatedText()) : nullptr;
        }
    }
    // Set once the tables are filled; the early return above compares this pair, so later calls
    // for the same model end there.
    m_boundModel = pModel;
    m_nBoundSerial = pModel->GetSerialNumber();
}

} // namespace KovaraGL
