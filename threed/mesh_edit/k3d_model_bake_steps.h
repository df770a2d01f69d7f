// The steps of a composition bake (k3d_model_bake.h) and the three work
// lists they share for one call: the bones made so far (by their source's
// serializer part), the texture images already stored (by source image) and
// the mesh groups (by name, equal names allowed).  A list deletes its
// entries and their records; the bones, images and mesh records they point
// at belong to the model.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_tag_sort_array.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/mesh_edit/k3d_model_bake.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KovaraGL {

class K3DMaterial;
class K3DMarkerItemSerializer;
class K3DMeshBufferItemSerializer;
class K3DMeshEditorSerializer;
class K3DModelPose;
class K3DPoseJoint;
class K3DPoseMeshSelector;
class KGLImageObject;

struct K3DBakeBone
{
    K3DModelBoneSpace *m_pBone = nullptr;
    K3DSceneComposer::ItemSerializer *m_pSource = nullptr;
    // The order the walk made the bone in: bones are linked in that order,
    // so that the model's bone lists (and its saved file) do not depend on
    // where the heap placed the sources.
    uint32_t m_nOrder = 0;
};

class NSL_EXPORT K3DBakeBoneList
{
public:
    // False when the key is there already or memory ran out (the bone then
    // stays the caller's).
    // The key is the source's serializer part, taken as an item serializer
    // so that a space and its serializer face give the same address.
    bool Insert(const K3DSceneComposer::ItemSerializer *pKey, K3DModelBoneSpace *pBone,
                K3DSceneComposer::ItemSerializer *pSource);
    const K3DBakeBone *Find(const K3DSceneComposer::ItemSerializer *pKey) const;
    uint32_t GetCount() const { return m_entries.GetLength(); }
    // The entries in creation order.
    std::vector<const K3DBakeBone *> InCreationOrder() const;

private:
    KSystem::KTagSortArray<const void *, K3DBakeBone *, KSystem::KTagValueOwned> m_entries;
    uint32_t m_nCreated = 0;
};

struct K3DBakeTexture
{
    KGLImageObject *m_pImage = nullptr;
    KSystem::KString m_strName;
};

typedef KSystem::KTagSortArray<const void *, K3DBakeTexture *, KSystem::KTagValueOwned> K3DBakeTextureList;

// The named meshes one item instance produced with one material slot, by
// their names in the model's mesh-name table (the model's joins move and
// drop records, so they are looked up when they are used).
typedef std::vector<std::wstring> K3DBakeMeshGroup;

class NSL_EXPORT K3DBakeMeshGroupList
{
public:
    // Inserted among the entries of the same name at the point the halving
    // search meets; the group belongs to the list from then on.
    K3DBakeMeshGroup *Insert(const std::wstring &name);
    // Whether an entry of the name holds a group.
    bool HasGroup(const std::wstring &name) const;
    uint32_t GetCount() const { return (uint32_t)m_entries.size(); }
    const std::wstring &GetNameAt(uint32_t index) const { return m_entries[index].first; }
    K3DBakeMeshGroup *GetGroupAt(uint32_t index) const { return m_entries[index].second.get(); }

private:
    std::vector<std::pair<std::wstring, std::unique_ptr<K3DBakeMeshGroup>>> m_entries;
};

// What every step is handed: the model, the composition, the lists and the
// options.
struct K3DBakeContext
{
    K3DModelBuffer *pModel = nullptr;
    K3DSceneComposer::Composition *pComposition = nullptr;
    K3DBakeBoneList *pBones = nullptr;
    K3DBakeTextureList *pTextures = nullptr;
    K3DBakeMeshGroupList *pGroups = nullptr;
    const K3DModelBakeParam *pParam = nullptr;

    bool Has(uint32_t nFlag) const { return (pParam->m_nFlags & nFlag) != 0; }
    // The tables of texture, material, pose, mesh-name, morph and marker
    // lookups: the library owner's when the model has one.
    K3DModelBuffer &Tables() const { return pModel->GetSourceModel(); }
};

// The walk (k3d_model_bake.cpp).
NSL_EXPORT int k3dCollectSpaceMeshes(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                                     K3DSceneComposer::SpaceSerializer *pSpace);
NSL_EXPORT int k3dBuildItemInstances(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                                     K3DSceneComposer::ItemSerializer *pSource,
                                     K3DSceneComposer::ItemSerializer *pPlacing);
NSL_EXPORT int k3dBuildItemInstance(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                                    uint32_t nInstance, const K4DFloatMatrix &placement,
                                    K3DSceneComposer::ItemSerializer *pSource,
                                    K3DSceneComposer::ItemSerializer *pPlacing);
NSL_EXPORT void k3dAddBonePhysMaterial(K3DModelBuffer *pModel, K3DSceneComposer::ItemSerializer *pItem);

// Materials and textures (k3d_model_bake_materials.cpp).
NSL_EXPORT K3DMaterial *k3dTransferMaterial(const K3DBakeContext &context, K3DMaterial *pSource,
                                            const wchar_t *pwszName);
NSL_EXPORT void k3dTransferTexture(const K3DBakeContext &context, K3DMaterial *pTarget, K3DMaterial *pSource, int nSlot,
                                   bool fBack, const wchar_t *pwszMaterialName);
NSL_EXPORT int k3dTransferMaterialLibraries(const K3DBakeContext &context);
// The built-in default material under "@default_material".
K3DMaterial *k3dTransferDefaultMaterial(const K3DBakeContext &context);

// Bones, pose and markers (k3d_model_bake_bones.cpp).
NSL_EXPORT int k3dBuildBoneSpaces(const K3DBakeContext &context, K3DModelPose *pPose,
                                  K3DSceneComposer::SpaceSerializer *pSpace, bool fChild, const K3DMatrix &matBake,
                                  const K3DVector &vOffset);
NSL_EXPORT void k3dLinkBoneSpaces(const K3DBakeContext &context, const K3DVector &vOffset);
NSL_EXPORT K3DModelBoneSpace *k3dFindOwnerBone(const K3DBakeBoneList &bones,
                                               K3DSceneComposer::Composition *pComposition,
                                               K3DSceneComposer::ItemSerializer *pSerializer);
NSL_EXPORT K3DPoseMeshSelector *k3dBuildVisibilityTrack(K3DSceneComposer::Composition *pComposition,
                                                        K3DSceneComposer::Sequencer *pVisible);
NSL_EXPORT K3DPoseJoint *k3dBuildJointAnimation(K3DSceneComposer::Composition *pComposition, K3DModelBoneSpace *pBone,
                                                K3DSceneComposer::Sequencer *pPosition,
                                                K3DSceneComposer::Sequencer *pRotation,
                                                K3DSceneComposer::Sequencer *pZoom,
                                                K3DSceneComposer::Sequencer *pPoseWeight);
NSL_EXPORT void k3dAddMarkerItem(const K3DBakeContext &context, const K3DMatrix &matBake, const K3DVector &vOffset,
                                 K3DMarkerItemSerializer *pMarker);
// The collision mask word a bone keeps: bit 16 marks a mask as present.
NSL_EXPORT uint32_t k3dBakeCollisionMask(uint32_t nMask);

// Mesh items (k3d_model_bake_mesh_editor.cpp, k3d_model_bake_mesh_buffer.cpp).
NSL_EXPORT int k3dBuildMeshEditorItem(const K3DBakeContext &context, const K3DFloatMatrix &matInstance,
                                      const K3DVector &vInstance, K3DMeshEditorSerializer *pItem,
                                      K3DSceneComposer::ItemSerializer *pNaming, uint32_t nInstance);
NSL_EXPORT int k3dBuildMeshBufferItem(const K3DBakeContext &context, const K3DFloatMatrix &matInstance,
                                      const K3DVector &vInstance, K3DMeshBufferItemSerializer *pItem,
                                      uint32_t nInstance, K3DSceneComposer::ItemSerializer *pGenerator);
NSL_EXPORT int k3dBuildIndirectMeshItem(const K3DBakeContext &context, const K3DMatrix &matBake,
                                        const K3DVector &vOffset, K3DSceneComposer::ItemSerializer *pBuilder);
// The base name of an item's meshes: its name, else "mesh", "mesh1", ...
// the first no mesh group of the list holds.
std::wstring k3dBakeBaseName(const K3DBakeContext &context, K3DSceneComposer::ItemSerializer *pNaming);
// The centre of the bounding box of mesh iMesh's vertices ((0, 0, 0)
// without them), as a named-mesh record {iMesh, count, centre}.
K3DMeshGroupRecord k3dBakeMeshRecord(K3DModelBuffer &model, uint32_t iMesh, uint32_t nCount);
// The fourth component of the positions (1) and normals (0) of the meshes
// from iFirstMesh on: the tessellation leaves it unwritten, and the model
// keeps and saves it.
void k3dBakeSettleVertexW(K3DModelBuffer &model, uint32_t iFirstMesh);
// The inverse bind matrix of the bone's global transform and the identity
// for the mesh, and weight 1 for every vertex of the mesh.
void k3dBindMeshToBone(K3DModelBuffer &model, K3DModelBoneSpace *pBone, uint32_t iMesh, bool fWholeWeight);

// Merging passes (k3d_model_bake_merge.cpp).
NSL_EXPORT void k3dMergeMaterialsById(K3DModelBuffer *pModel);
NSL_EXPORT void k3dMergeMeshGroups(K3DModelBuffer *pModel, const K3DBakeMeshGroupList &groups);
NSL_EXPORT void k3dMergeMeshesById(K3DModelBuffer *pModel);
NSL_EXPORT void k3dMergeMeshesByMaterial(K3DModelBuffer *pModel);

// M x v, and M x v + t.
inline K3DVector k3dBakeApply(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}
inline K3DVector k3dBakePlace(const K3DMatrix &m, const K3DVector &v, const K3DVector &t)
{
    K3DVector r = k3dBakeApply(m, v);
    r += t;
    return r;
}

// Formatting helpers shared by the steps.
std::wstring k3dBakeDecimal(uint64_t n);
const wchar_t *k3dBakeText(const wchar_t *pwsz);
std::wstring k3dBakeString(const KSystem::KString &string);

} // namespace KovaraGL
