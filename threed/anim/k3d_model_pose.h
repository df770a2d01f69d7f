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
#include "threed/anim/k3d_pose_sampling.h"
#include "threed/anim/k3d_pose_transform.h"
#include "win32/kovara/ksys_critical_section.h"

#include <atomic>
#include <cstdint>

namespace KSystem {
class KChunkFile;
class KFileInterface;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class K3DModelBoneSpace;
class K3DSkeletalModelInterface;
struct K3DMeshDivision;
struct K3DMeshDivisionPart;
struct K3DMeshGroupRecord;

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
        // The model's mesh group of the record and the index of its mesh
        // (not owned); null when the record found no mesh.
        const K3DMeshGroupRecord *m_pMeshReference = nullptr;
        uint32_t m_meshIndex = 0;
        // The mesh's morph-target names (not owned).
        const KSystem::KObjectArray<KSystem::KString> *m_pMeshTargets = nullptr;

        // Clears the mesh and sizes the lists for the entry's targets;
        // false when memory ran out.
        bool Prepare(uint32_t nTargets);
        // The mesh's index of each of the entry's target names and of its
        // selected name (-1 when missing); with a division part, a name of
        // the division stands for the part's name at its position.
        void BindTargets(const K3DPoseMorph &morph, const KSystem::KObjectArray<KSystem::KString> &meshTargets,
                         const K3DMeshDivision *pDivision, const K3DMeshDivisionPart *pPart);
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
    // The evaluation caches of the joint and morph tracks sized to the
    // tables, under the lock: one bone slot per joint (null until a model
    // binds) and per morph entry one binding with room for the weights of
    // its targets.  A bound pose keeps the caches its model gave it; when
    // memory runs out the caches are left empty.
    void PrepareTracks();
    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }
    K3DSkeletalModelInterface *GetBoundModel() const { return m_boundModel; }

    // Binding (k3d_pose_binding.cpp).  Matches the tables to the model by
    // names and keeps the result until another model comes (a model is
    // told from another at the same address by its serial number); null
    // only unbinds.
    void BindToModel(K3DSkeletalModelInterface *pModel);
    // How many times the caches were built (a rebinding costs one).
    uint32_t GetBindingBuildCount() const { return m_nBindingBuilds; }
    const KSystem::KArray<K3DModelBoneSpace *> &GetJointBones() const { return m_jointBones; }
    const KSystem::KObjectArray<MorphBinding> &GetMorphBindings() const { return m_morphBindings; }
    const KSystem::KArray<K3DPoseBindRecord> &GetMorphRecords() const { return m_morphRecords; }
    const KSystem::KArray<const K3DMeshGroupRecord *> &GetMeshSelectorMeshes() const { return m_meshSelectorMeshes; }
    const KSystem::KArray<const K3DMeshGroupRecord *> &GetMaterialSelectorMeshes() const
    {
        return m_materialSelectorMeshes;
    }

    // Sampling (k3d_pose_sampling.cpp), times in seconds.  A track of n
    // frames spans the duration; a time that is not finite samples frame 0.
    void GetFramePosition(double time, K3DPoseFramePos &pos, uint32_t nFrames) const;
    static void GetFramePosition(uint32_t duration, double time, K3DPoseFramePos &pos, uint32_t nFrames);
    // The joint at the time: the matrix track's frame when it has two or
    // more, else each of rotation, zoom and offset interpolated (tracks of
    // fewer than two frames give the static values); the physics blend.
    // Without fMatrix a sample from the rotation track leaves the
    // transform's m_matrix as it was: the sample is rigid, and a caller that
    // only rebuilds or blends it with rigid transforms never reads it.
    void SampleJoint(K3DPoseTransform &transform, K3DVector &offset, double &physBlend, const K3DPoseJoint &joint,
                     double time, bool fMatrix = true) const;
    static void SampleJoint(uint32_t duration, K3DPoseTransform &transform, K3DVector &offset, double &physBlend,
                            const K3DPoseJoint &joint, double time, bool fMatrix = true);
    // The same at the cache's duration and time.
    static void SampleJoint(K3DPoseFrameCache &frames, K3DPoseTransform &transform, K3DVector &offset,
                            double &physBlend, const K3DPoseJoint &joint, bool fMatrix = true);
    // Asks for the memory the joint's sample at the cache's time reads, so
    // that it is on its way while the joint before it is worked on.
    static void PrefetchJoint(K3DPoseFrameCache &frames, const K3DPoseJoint &joint);
    // The entry's weights at the time into the binding's weights.
    void SampleMorphWeights(double time, MorphBinding &binding, const K3DPoseMorph &morph) const;
    static void SampleMorphWeights(uint32_t duration, double time, MorphBinding &binding, const K3DPoseMorph &morph);
    // The visibility (0 or 1) at the time.
    uint8_t SampleMeshSelector(double time, const K3DPoseMeshSelector &selector) const;

    // Application (k3d_pose_apply.cpp): nothing below a weight of 1e-8.
    // ApplyPoseTo blends the pose's sample over the model's state by the
    // weight; ProductPoseTo composes it on top (rotations multiplied,
    // offsets and morph weights added).  Mesh and material selectors only
    // from a weight of 0.99999.
    void ApplyPoseTo(double weight, double time, K3DSkeletalModelInterface *pModel);
    void ProductPoseTo(double weight, double time, K3DSkeletalModelInterface *pModel);
    void BlendJoints(double weight, double time, K3DSkeletalModelInterface *pModel);
    void ProductJoints(double weight, double time, K3DSkeletalModelInterface *pModel);
    void ApplyMorphing(K3DSkeletalModelInterface *pModel, bool fAdditive, double time, double weight);
    void ApplyMeshSelectors(double time, K3DSkeletalModelInterface *pModel);
    void ApplyMaterialSelectors(double time, K3DSkeletalModelInterface *pModel);

    // Editing (k3d_model_pose_edit.cpp).  Operations on two poses hold both
    // locks, taken in address order.
    // The frame count of the duration at the frame rate (0 at rate 0).
    uint32_t GetFrameCount() const;
    // Completes this pose with the source's enabled entries it lacks.
    void AddMissingEntries(K3DModelPose &source);
    // Every morph entry's weights one frame, every material selector's
    // track one entry.
    void MakeSingleFrame();
    // The source's sample at sourceTime blended by the weight into the
    // frame of this pose at time (and the static values at time 0).
    void RecordFrom(K3DModelPose &source, double weight, double time, double sourceTime);
    // The target becomes this pose (a copy, unless it is this pose) with
    // pose B blended into its frame at time 0 and its static values by the
    // factor (clamped to 0..1; not a number counts as 0): pose B sampled at
    // its weight, the time a pose value applies it at, against its own
    // duration.  Entries the target lacks are not added.  Pose B may be the
    // target itself.
    void BlendPose(K3DModelPose &poseB, double blend, K3DModelPose &target, double weightB);
    // Flags: 1 joints of the model's non-physics bones, 2 morph entries of
    // its named meshes with morph targets, 4 mesh selectors of every named
    // mesh; only entries the pose lacks.
    void CaptureModel(K3DSkeletalModelInterface *pModel, uint32_t nFlags);
    // Matrix, physics-blend, weight and selector tracks to n frames (zeros
    // added); above the frame cap nothing changes.
    void ResizeFrames(uint32_t n);
    // This pose becomes frames first .. last of the source (last < 0: to
    // the end).
    void CopyFrames(K3DModelPose &source, int32_t first, int32_t last);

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
    // RecordFrom with the source sampled against its own duration or
    // against this pose's.
    void RecordSample(K3DModelPose &source, double weight, double time, double sourceTime, bool fSourceDuration);
    // PrefetchJoint for the joint after joint i when it will be applied.
    void PrefetchNextJoint(K3DPoseFrameCache &frames, uint32_t i);

    Table<K3DPoseJoint> m_joints;
    Table<K3DPoseMorph> m_morphs;
    Table<K3DPoseMeshSelector> m_meshSelectors;
    Table<K3DPoseMaterialSelector> m_materialSelectors;
    K3DSkeletalModelInterface *m_boundModel = nullptr;
    uint32_t m_nBoundSerial = 0;
    uint32_t m_nBindingBuilds = 0;
    KSystem::KArray<K3DModelBoneSpace *> m_jointBones;
    KSystem::KObjectArray<MorphBinding> m_morphBindings;
    KSystem::KArray<K3DPoseBindRecord> m_morphRecords;
    KSystem::KArray<const K3DMeshGroupRecord *> m_meshSelectorMeshes;
    KSystem::KArray<K3DPoseBindRecord> m_meshSelectorRecords;
    KSystem::KArray<const K3DMeshGroupRecord *> m_materialSelectorMeshes;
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
