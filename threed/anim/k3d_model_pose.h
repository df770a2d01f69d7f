// KovaraGL::K3DModelPose: one pose or animation of a skinned model.  Per
// bone name a joint, per mesh name a morph entry, a mesh selector and a
// material selector, each in a named table that adds without replacing (an
// entry set under a present name stands just before the older one); the
// duration in milliseconds and the frame rate in 16.16 frames per second.
// Matched to a model by names when applied, the pose keeps the result in
// binding caches until the model changes; every change of a table forgets
// the bound model.
//
// The table operations take the pose's recursive lock (the counts and
// ClearJoints do not, nor copying and assignment).  The use count changes
// atomically.  A pose held by a table (a pose library's) is never deleted
// by ReleaseUse: its table deletes it.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "threed/anim/k3d_pose_records.h"
#include "win32/kovara/ksys_critical_section.h"

#include <atomic>
#include <cstdint>

namespace KSystem {
class KChunkFile;
class KFileInterface;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class K3DModelBuffer;
class K3DModelBoneSpace;

class NSL_EXPORT K3DModelPose : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelPose)

public:
    // The morph targets of one morph record matched to a model mesh.
    struct MorphBinding : public K3DPoseHeapRecord
    {
        uint32_t m_targetCount = 0;
        uint32_t m_baseTarget = 0;
        // Per target of the entry, the mesh's index of its name.
        KSystem::KArray<int32_t> m_targetMap;
        // The weights sampled for the entry's targets.
        KSystem::KArray<float> m_weights;
        // The model's mesh reference and mesh (not owned).
        const void *m_pMeshReference = nullptr;
        const void *m_pMesh = nullptr;
    };

    template <class T> using Table = KSystem::KStrSortObjectArray<T>;

    K3DModelPose();
    // Meta words and the four tables copied with new values; unbound, a new
    // lock, use count 0.  A copy that runs out of memory ends with all four
    // tables empty.
    K3DModelPose(const K3DModelPose &pose);
    // The meta words and copies of the other pose's tables (all four empty
    // when memory runs out); forgets the bound model.  Takes no lock.
    K3DModelPose &operator=(const K3DModelPose &pose);
    virtual ~K3DModelPose();

    // The pose file's readers and writers, in their slot order.
    virtual int LoadFile(const wchar_t *pwszPath);
    virtual int ReadBinary(KSystem::KFileInterface *pFile);
    virtual int ReadChunks(KSystem::KChunkFile *pChunks);
    virtual int ReadMetaInfo(KSystem::KChunkFile *pChunks);
    virtual int ReadJoints(KSystem::KChunkFile *pChunks);
    virtual int ReadMorphing(KSystem::KChunkFile *pChunks);
    virtual int ReadMeshSwitch(KSystem::KChunkFile *pChunks);
    virtual int ReadMaterialSwitch(KSystem::KChunkFile *pChunks);
    virtual int ReadExtraChunk(KSystem::KChunkFile *pChunks);
    virtual int SaveFile(const wchar_t *pwszPath);
    virtual int WriteBinary(KSystem::KFileInterface *pFile);
    virtual int WriteChunks(KSystem::KChunkFile *pChunks);
    virtual int WriteMetaInfo(KSystem::KChunkFile *pChunks);
    virtual int WriteJoints(KSystem::KChunkFile *pChunks);
    virtual int WriteMorphing(KSystem::KChunkFile *pChunks);
    virtual int WriteMeshSwitch(KSystem::KChunkFile *pChunks);
    virtual int WriteMaterialSwitch(KSystem::KChunkFile *pChunks);

    // The XML form: an element "pose" (0 success, 1 failure).  LoadXML
    // leaves the pose unchanged when the document does not load or holds no
    // top-level "pose"; ReadXML clears the pose and reads every child it
    // knows, skipping those its reader refuses; WriteXML appends the
    // children to the element.
    int LoadXML(const wchar_t *pwszPath);
    int SaveXML(const wchar_t *pwszPath);
    int ReadXML(KSystem::KXMLDocument *pElement);
    int WriteXML(KSystem::KXMLDocument *pElement);
    int ReadXMLMeta(KSystem::KXMLDocument *pElement);
    int ReadXMLJoint(KSystem::KXMLDocument *pElement);
    int ReadXMLMorph(KSystem::KXMLDocument *pElement);
    int ReadXMLMeshSelector(KSystem::KXMLDocument *pElement);
    int ReadXMLMaterialSelector(KSystem::KXMLDocument *pElement);

    // Per-mesh entries when a model's meshes change.  RenameMesh moves the
    // morph entry and both selectors of the old name to the new one;
    // MergeMeshes folds the entries of the sources into the target's and
    // removes them.  Both forget the bound model.
    void RenameMesh(const wchar_t *pwszOldName, const wchar_t *pwszNewName);
    void MergeMeshes(const wchar_t *pwszName, const wchar_t *const *ppwszNames, uint32_t nCount);

    // Whole pose, each under the lock.
    void Clear();
    void RemoveDisabled();
    void CompactJoints();
    // Empties the binding caches (and the selectors' resolved materials)
    // and forgets the bound model.
    void UnbindModel();
    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }
    K3DModelBuffer *GetBoundModel() const { return m_boundModel; }

    // Use count.  ReleaseUse deletes a pose that no table holds when the
    // count falls to 0 or below (answering 0); a held pose only counts.
    int32_t AddUse() { return ++m_useCount; }
    int32_t ReleaseUse();
    int32_t DropUse() { return --m_useCount; }
    int32_t GetUseCount() const { return m_useCount; }
    // Set by the table that takes the pose, cleared when it gives it up.
    void SetHeldByTable(bool bHeld) { m_bHeldByTable = bHeld; }
    bool IsHeldByTable() const { return m_bHeldByTable; }

    // Joints by bone name.  Names and values at an index out of range and
    // values of an absent name are null.  Set stores the given heap value
    // (the pose owns it from then on) and answers it; when memory runs out
    // the value is deleted and null answered.
    uint32_t GetJointCount() const { return m_joints.GetLength(); }
    const wchar_t *GetJointName(int index);
    K3DPoseJoint *GetJointAt(int index);
    K3DPoseJoint *GetJoint(const wchar_t *pwszName);
    K3DPoseJoint *SetJoint(const wchar_t *pwszName, K3DPoseJoint *pJoint);
    void RemoveJointAt(int index);
    void RemoveJoint(const wchar_t *pwszName);
    void ClearJoints();
    void RemoveDisabledJoints();

    // Morph entries by mesh name, the same operations.
    uint32_t GetMorphCount() const { return m_morphs.GetLength(); }
    const wchar_t *GetMorphName(int index);
    K3DPoseMorph *GetMorphAt(int index);
    K3DPoseMorph *GetMorph(const wchar_t *pwszName);
    K3DPoseMorph *SetMorph(const wchar_t *pwszName, K3DPoseMorph *pMorph);
    void RemoveMorphAt(int index);
    void RemoveMorph(const wchar_t *pwszName);
    void ClearMorphs();
    void RemoveDisabledMorphs();

    // Mesh selectors by mesh name.
    uint32_t GetMeshSelectorCount() const { return m_meshSelectors.GetLength(); }
    const wchar_t *GetMeshSelectorName(int index);
    K3DPoseMeshSelector *GetMeshSelectorAt(int index);
    K3DPoseMeshSelector *GetMeshSelector(const wchar_t *pwszName);
    K3DPoseMeshSelector *SetMeshSelector(const wchar_t *pwszName, K3DPoseMeshSelector *pSelector);
    void RemoveMeshSelectorAt(int index);
    void RemoveMeshSelector(const wchar_t *pwszName);
    void ClearMeshSelectors();
    void RemoveDisabledMeshSelectors();

    // Material selectors by mesh name.
    uint32_t GetMaterialSelectorCount() const { return m_materialSelectors.GetLength(); }
    const wchar_t *GetMaterialSelectorName(int index);
    K3DPoseMaterialSelector *GetMaterialSelectorAt(int index);
    K3DPoseMaterialSelector *GetMaterialSelector(const wchar_t *pwszName);
    K3DPoseMaterialSelector *SetMaterialSelector(const wchar_t *pwszName, K3DPoseMaterialSelector *pSelector);
    void RemoveMaterialSelectorAt(int index);
    void RemoveMaterialSelector(const wchar_t *pwszName);
    void ClearMaterialSelectors();
    void RemoveDisabledMaterialSelectors();

    // No operation gives the first meta word a meaning; the file carries it.
    uint32_t m_reserved = 0;
    // Milliseconds.
    uint32_t m_duration = 0;
    // Frames per second in 16.16 fixed point.
    uint32_t m_frameRate = 0;

protected:
    // The four tables copied from the other pose; all four emptied when a
    // copy ran out of memory.
    void CopyTablesFrom(const K3DModelPose &pose);
    void FreeTables();
    void ForgetBinding() { m_boundModel = nullptr; }

    Table<K3DPoseJoint> m_joints;
    Table<K3DPoseMorph> m_morphs;
    Table<K3DPoseMeshSelector> m_meshSelectors;
    Table<K3DPoseMaterialSelector> m_materialSelectors;
    K3DModelBuffer *m_boundModel = nullptr;
    KSystem::KArray<K3DModelBoneSpace *> m_jointBones;
    KSystem::KObjectArray<MorphBinding> m_morphBindings;
    KSystem::KArray<K3DPoseBindRecord> m_morphRecords;
    KSystem::KArray<const void *> m_meshSelectorMeshes;
    KSystem::KArray<K3DPoseBindRecord> m_meshSelectorRecords;
    KSystem::KArray<const void *> m_materialSelectorMeshes;
    KSystem::KArray<K3DPoseBindRecord> m_materialSelectorRecords;
    KSystem::KCriticalSection m_lock;
    std::atomic<int32_t> m_useCount{0};
    bool m_bHeldByTable = false;

private:
    template <class T> const wchar_t *NameAt(Table<T> &table, int index);
    template <class T> T *ValueAt(Table<T> &table, int index);
    template <class T> T *ValueOf(Table<T> &table, const wchar_t *pwszName);
    template <class T> T *Store(Table<T> &table, const wchar_t *pwszName, T *pValue);
    template <class T> void RemoveIndex(Table<T> &table, int index);
    template <class T> void RemoveName(Table<T> &table, const wchar_t *pwszName);
    template <class T> void RemoveAll(Table<T> &table);
    template <class T> void RemoveDisabledOf(Table<T> &table);
};

} // namespace KovaraGL
