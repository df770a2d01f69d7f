// K3DSkeletalModelInterface: what bones and poses read and write of the
// model they belong to or are applied to.  The model buffer implements it;
// bone spaces keep a pointer to it, and poses bind to it by names: its bone
// table and root space, its mesh groups and divisions (read from the base
// model when the model is an instance of one), its meshes' vertex runs and
// morph-target names, the material library, the morph application, mesh
// visibility and material of its variant face, the flag that its bone
// matrices need an update, and the scene item that shows it.
//
// Every model draws a serial number from one process-wide counter when it
// is constructed (copies draw a new one), so a binding cache can tell a
// model from another that was later allocated at the same address.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DMaterialLibrary;
class K3DModelBoneSpace;
class K3DSceneItem;

// A named run of the model's meshes [first, first + count).
struct K3DMeshGroupRecord
{
    uint32_t m_firstMesh = 0;
    uint32_t m_meshCount = 0;
    double m_center[3] = {0, 0, 0};
};

// One part of a mesh division: its name and, position by position, the
// names that stand for the division's names in this part (an empty or
// missing one keeps the division's name).
struct NSL_EXPORT K3DMeshDivisionPart
{
    KSystem::KString m_name;
    KSystem::KObjectArray<KSystem::KString> m_names;

    // The part's name at a position, null when it has none there.
    const KSystem::KString *GetNameAt(int index) const;
};

// A mesh division: the names it splits and its parts.
struct NSL_EXPORT K3DMeshDivision
{
    KSystem::KObjectArray<KSystem::KString> m_names;
    KSystem::KObjectArray<K3DMeshDivisionPart> m_parts;

    // The position of a name in m_names, -1 when absent.
    int IndexOfName(const KSystem::KString &name) const;
};

class NSL_EXPORT K3DSkeletalModelInterface
{
public:
    K3DSkeletalModelInterface();
    // A copy is another model: it draws a serial number of its own.
    K3DSkeletalModelInterface(const K3DSkeletalModelInterface &model);
    // Assignment keeps this model's serial number.
    K3DSkeletalModelInterface &operator=(const K3DSkeletalModelInterface &) { return *this; }
    virtual ~K3DSkeletalModelInterface();

    uint32_t GetSerialNumber() const { return m_nSerialNumber; }

    // The model this one was instanced from, null when it is no instance.
    virtual K3DSkeletalModelInterface *GetBaseModel() = 0;

    // Bones (always the model's own): the bone table in name order.
    virtual uint32_t GetBoneCount() = 0;
    virtual const wchar_t *GetBoneName(uint32_t index) = 0;
    virtual K3DModelBoneSpace *GetBoneAt(uint32_t index) = 0;
    // The bone of a name, null when absent.
    virtual K3DModelBoneSpace *GetBone(const wchar_t *pwszName) = 0;
    // The model root space: the model's own local transform and offset.
    virtual K3DModelBoneSpace *GetRootSpace() = 0;

    // The model's own mesh groups in name order, and by name (null when
    // absent).
    virtual uint32_t GetMeshGroupCount() = 0;
    virtual const wchar_t *GetMeshGroupName(uint32_t index) = 0;
    virtual const K3DMeshGroupRecord *GetMeshGroupAt(uint32_t index) = 0;
    virtual const K3DMeshGroupRecord *GetMeshGroup(const wchar_t *pwszName) = 0;
    // The model's own mesh division of a name, null when absent.
    virtual const K3DMeshDivision *GetMeshDivision(const wchar_t *pwszName) = 0;
    // The model's own material library (may be null).
    virtual K3DMaterialLibrary *GetMaterialLibrary() = 0;

    // Meshes.  The vertex run of a mesh: its vertex count, its first index
    // into the shared positions and into the shared normals; false for a
    // mesh that does not exist.
    virtual uint32_t GetMeshCount() = 0;
    virtual bool GetMeshVertexRun(uint32_t iMesh, uint32_t &nVertices, uint32_t &nFirstVertex,
                                  uint32_t &nFirstNormal) = 0;
    // The mesh's morph-target names, null for a mesh that does not exist.
    virtual const KSystem::KObjectArray<KSystem::KString> *GetMeshMorphNames(uint32_t iMesh) = 0;

    // The variant face: morph targets applied to a mesh (target -1 is the
    // base shape), mesh visibility (end exclusive) and mesh materials.
    virtual int32_t SetMorphingApplication(uint32_t iMesh, const uint32_t *pTargets, const float *pWeights,
                                           uint32_t nCount) = 0;
    // 0 while entry j exists, non-zero past the end.
    virtual int32_t GetMorphingApplication(uint32_t iMesh, uint32_t *pTarget, float *pWeight, uint32_t iEntry) = 0;
    virtual int32_t EnableToRenderMesh(int32_t iFirstMesh, int32_t iEndMesh, bool flagEnable) = 0;
    virtual int32_t SetMaterialToRenderMesh(uint32_t iMesh, K3DMaterial *pMaterial) = 0;

    // Whether the bone matrices need an update (set when bone spaces
    // changed, cleared when they are rebuilt).
    virtual void SetBonesModified(bool fModified) = 0;
    virtual bool IsBonesModified() = 0;

    // The scene item that shows the model, null when none does.
    virtual K3DSceneItem *GetOwnerItem() = 0;

    // The tables of the base model when the model has one, else its own.
    K3DSkeletalModelInterface *GetTableModel()
    {
        K3DSkeletalModelInterface *pBase = GetBaseModel();
        return pBase != nullptr ? pBase : this;
    }

private:
    uint32_t m_nSerialNumber;
};

} // namespace KovaraGL
