// N3DBonePolygonModel: a polygon model with a skeleton.  A forest of bone
// joints (N3DBoneJoint) deforms contiguous ranges of the vertex and normal
// tables by per-element weights; each ApplyBones starts again from the
// bind-pose copies of the tables, so poses never accumulate.  The model
// also owns named poses and pose animations (n3d_pose.h) and cloth morphs
// (n3d_cloth_morph.h), and keeps its skeleton and cloth morphs in the
// model file's records "bonjoint" and "clothmsh".
//
// A bone joint's global transform is its local one; the hierarchy acts
// only through the order of deformation: children first, then the parent,
// so a vertex in a child's range that the parent's range also covers is
// moved by both.
//
// Streams read here are outside input: every count and name length is
// held to the limits below and to what the bytes left can hold, bone trees
// to maxBoneDepth levels, and a short read fails with 1.
#pragma once

#include "base/ngen_string.h"
#include "base/ntag_sort_array.h"
#include "legacy/threed/n3d_model_joint.h"
#include "legacy/threed/n3d_polygon_model.h"

#include <cstdint>

class NSLFileObject;
class NMemoryFile;

// Stream helpers of the bone model's records (little-endian words; a name
// is a u32 count of UTF-16 units and the units).
// The bytes left in a stream from its position.
NSL_EXPORT uint64_t N3DStreamBytesLeft(NSLFileObject *pFile);
NSL_EXPORT bool N3DReadStreamWord(NSLFileObject *pFile, uint32_t &nValue);
NSL_EXPORT bool N3DWriteStreamWord(NSLFileObject *pFile, uint32_t nValue);
// 0, or 1 for a short read, a length above nMaxUnits or one the bytes left
// cannot hold.
NSL_EXPORT NSLResult N3DReadStreamName(NSLFileObject *pFile, NWideString &name, uint32_t nMaxUnits);
NSL_EXPORT NSLResult N3DWriteStreamName(NSLFileObject *pFile, const NWideString &name);
// Whether a name equals the given text exactly (an empty name matches null
// or an empty text).
NSL_EXPORT bool N3DNameEquals(const NWideString &name, const wchar_t *pszName);

class NSL_EXPORT N3DBonePolygonModel : public N3DPolygonModel
{
    NSL_DECLARE_RUNTIME_CLASS(N3DBonePolygonModel)

public:
    // Limits of what the records may ask for.
    enum : uint32_t
    {
        maxBoneNameUnits = 1u << 15,
        maxRecordCount = 1u << 20,
        maxBoneDepth = 256,
    };

    class N3DBoneJoint;
    struct POSE_ENTRY;
    class N3DPose;
    class N3DPoseAnimationEntry;
    class N3DBoneAnimation;
    class N3DPoseAnimation;
    struct CLOTH_MESH_ENTRY;
    class N3DClothMorph;

    // The model's cloth morphs (owned); implemented in n3d_cloth_morph.cpp.
    class NSL_EXPORT N3DClothMorphModelSet : public NObjArray<N3DClothMorph>
    {
        NSL_DECLARE_RUNTIME_CLASS(N3DClothMorphModelSet)

    public:
        N3DClothMorphModelSet();
        // Each morph copied through its stream form (unbound); one whose
        // writing or reading fails is left out.
        N3DClothMorphModelSet(const N3DClothMorphModelSet &source);
        N3DClothMorphModelSet &operator=(const N3DClothMorphModelSet &source);
        ~N3DClothMorphModelSet() override;

        NSLResult Read(NSLFileObject *pFile);
        NSLResult Write(NSLFileObject *pFile) const;
        void Clear();
        NSLResult BindClothMorphs(N3DBonePolygonModel *pModel);
        NSLResult Unbind();
        NSLResult SetClothCollision(const void *pRecords, uint32_t nCount);
        NSLResult UpdateColliders();
        // Every morph bound to a joint steps with a copy of the 31-word
        // record whose word 12 is the joint's single-precision matrix.
        NSLResult SetClothParameter(const void *pRecord);
        N3DClothMorph *FindClothMorph(const wchar_t *pszName, int32_t *pnIndex) const;

    private:
        void CopyFrom(const N3DClothMorphModelSet &source);
    };

    N3DBonePolygonModel();
    ~N3DBonePolygonModel() override;

    // The base reads; a bone range outside the tables then fails the read
    // with 1 (the model emptied); on success the rest tables become the
    // bind tables.
    NSLResult ReadModelFile(NSLFileObject *pFile) override;
    NSLResult ReadExtraRecord(NMCFile *pFile, uint32_t nIdLow, uint32_t nIdHigh) override;
    NSLResult WriteExtraRecords(NMCFile *pFile) override;
    void DeleteAll() override;
    bool SetVertexCount(uint32_t n) override;
    bool SetNormalCount(uint32_t n) override;
    // Current records of the range into the bind and the rest tables, when
    // the range lies inside the table (tested in 64 bits).
    void CommitVertexes(uint32_t nFirst, uint32_t nCount) override;
    void CommitNormals(uint32_t nFirst, uint32_t nCount) override;
    // Rest tables := bind tables, then every root bone's UpdateGlobal and
    // TransformModel, then the cloth colliders rebuilt.
    virtual void ApplyBones();

    // Writes the bind pose: the bind tables are copied into the rest tables
    // first.
    NSLResult WriteModelFile(NSLFileObject *pFile);
    N3DBoneJoint *FindBoneJoint(const wchar_t *pszName) const;
    N3DPose *FindPose(const wchar_t *pszName) const;
    N3DPoseAnimation *FindPoseAnimation(const wchar_t *pszName, int32_t *pnIndex) const;
    N3DClothMorph *FindClothMorph(const wchar_t *pszName, int32_t *pnIndex) const;
    NSLResult BindClothMorphs();
    NSLResult SetClothCollision(const void *pRecords, uint32_t nCount);
    NSLResult SetClothParameter(const void *pRecord);
    // Whether every bone's ranges lie inside the tables.
    bool BoneRangesInside() const;

    NObjArray<N3DBoneJoint> m_bones;
    N3DClothMorphModelSet m_clothMorphs;
    NWStrTagArray<N3DPose> m_poses;
    NWStrTagArray<N3DPoseAnimation> m_poseAnimations;
    K3DFloatVector4 *m_pBindVertexes;
    K3DFloatVector4 *m_pBindNormals;

private:
    void DeleteBoneData();
};

class NSL_EXPORT N3DBonePolygonModel::N3DBoneJoint : public N3DModelJoint
{
    NSL_DECLARE_RUNTIME_CLASS(N3DBoneJoint)

public:
    // Weights from this bit pattern up (compared as signed 32-bit integers,
    // 0.999755859375 for non-negative weights) replace instead of blending.
    static constexpr int32_t kFullWeightBits = 0x3F7FF000;

    N3DBoneJoint();
    ~N3DBoneJoint() override;

    N3DModelJoint *CreateInstance() override;
    // Children first, then global := local.
    void UpdateGlobal() override;
    // Bones keep their transform local.
    void ApplyParent(const N3DModelJoint *pParent) override;
    // Skins the model's rest tables: children first, then this joint's
    // ranges (a range outside the tables is skipped).
    void TransformModel(N3DPolygonModel *pModel) override;

    void Clear();
    // One joint and its children.  Weight counts above the table counts
    // given, more children or levels than the limits allow, and short reads
    // give 1 (the joint is left cleared of what it had read).
    NSLResult Read(NSLFileObject *pFile);
    NSLResult Read(NSLFileObject *pFile, uint32_t nMaxVertexes, uint32_t nMaxNormals, uint32_t nDepth);
    NSLResult Write(NSLFileObject *pFile) const;
    // The weight and work tables follow the range; false when memory
    // cannot be had (the range then stays).
    bool SetVertexRange(uint32_t nFirst, uint32_t nCount);
    bool SetNormalRange(uint32_t nFirst, uint32_t nCount);
    // Depth-first, pre-order.
    N3DBoneJoint *FindJoint(const wchar_t *pszName);
    // Whether this joint's and its children's ranges lie inside tables of
    // these counts.
    bool RangesInside(uint32_t nVertexes, uint32_t nNormals) const;
    // Recomputes both full-weight flags from the weights.
    void UpdateWeightFlags();

    NWideString m_wstrName;
    K3DFloatVector m_vOrigin;
    uint8_t m_bFullVertexWeights;
    uint8_t m_bFullNormalWeights;
    uint32_t m_iFirstVertex;
    uint32_t m_nVertexCount;
    float *m_pVertexWeights;
    K3DFloatVector4 *m_pVertexWork;
    uint32_t m_iFirstNormal;
    uint32_t m_nNormalCount;
    float *m_pNormalWeights;
    K3DFloatVector4 *m_pNormalWork;
};
