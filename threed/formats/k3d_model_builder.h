// KovaraGL::K3DModelBuilder: a model loader for readers that collect a
// model before building it.  A derived reader's ReadFile fills the
// builder's records (polygon meshes, textures, materials, mesh groups,
// morph meshes, bones); BuildModel then copies them into a model buffer in
// one fixed order.
//
// Also here: the crease-angle normal generator SmoothNormals and the merge
// of a bone's per-mesh weights into one window over the model's vertex
// numbering, k3dMergeMeshWeights, which every bone reader uses.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_heap_record.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_skeletal_model_interface.h"
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_bone_phys_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_texture_library.h"

#include <cstdint>

namespace KSystem {
class KParserErrorInterface;
}

namespace KovaraGL {

class K3DMaterial;
class K3DModelBoneSpace;
class K3DSceneSpace;

class NSL_EXPORT K3DModelBuilder : public K3DModelLoaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelBuilder)

public:
    // The weights of one bone over one mesh.
    struct NSL_EXPORT MeshWeight
    {
        // The mesh the weights belong to.
        uint32_t nTargetMesh;
        // The mesh's inverse and relative matrices.
        K4DFloatMatrix inv_mesh_matrix;
        K4DFloatMatrix rel_mesh_matrix;
        // One weight a vertex of the mesh.
        KSystem::KArray<float> arrayWeight;

        // Mesh 0, both matrices zero, no weights.
        MeshWeight();
    };

    // One recorded mesh: 0 an indexed triangle list, 1 a triangle strip.
    struct NSL_EXPORT PrimitiveEntry : public KSystem::KDefaultHeapRecord
    {
        int32_t nType = 0;
        // Kept alive by the builder's material library (or its owner).
        K3DMaterial *pMaterial = nullptr;
        int32_t nTriangles = 0;
        int32_t nVertices = 0;
        KSystem::KArray<K3DFloatVector4> arrayVertex;
        KSystem::KArray<K3DFloatVector4> arrayNormal;
        KSystem::KArray<K2DFloatVector> arrayUV;
        KSystem::KArray<Color3D> arrayColor;
        KSystem::KArray<int32_t> arrayIndex;

        PrimitiveEntry() {}
        PrimitiveEntry(const PrimitiveEntry &entry) = default;
        PrimitiveEntry &operator=(const PrimitiveEntry &) = delete;
        // Whether every array holds what the counts say (a copy that ran
        // out of memory does not).
        bool IsComplete() const;
    };

    typedef K3DMeshGroupRecord MeshGroup;

    struct NSL_EXPORT MorphEntry : public KSystem::KDefaultHeapRecord
    {
        int32_t nVertices = 0;
        KSystem::KArray<K3DFloatVector4> arrayVertex;
        KSystem::KArray<K3DFloatVector4> arrayNormal;
        KSystem::KArray<K2DFloatVector> arrayUV;
        KSystem::KArray<Color3D> arrayColor;
        KSystem::KArray<float> arrayWeight;
        KSystem::KString strName;
        // The model meshes that take the morph mesh.
        KSystem::KArray<int32_t> arrayTargetMesh;
    };

    struct NSL_EXPORT BoneData : public KSystem::KDefaultHeapRecord
    {
        // Empty: the bone hangs under the model's bone root.
        KSystem::KString strParent;
        K3DVector vPosition;
        K3DVector vHandle;
        uint32_t nFlags = 0;
        K3DBonePhysMaterial phys;
        KSystem::KObjectArray<MeshWeight> arrayWeightMap;
    };

    struct NSL_EXPORT BoneEntry : public KSystem::KDefaultHeapRecord
    {
        KSystem::KString strName;
        BoneData *pData = nullptr;
        BoneEntry() {}
        BoneEntry(const BoneEntry &) = delete;
        BoneEntry &operator=(const BoneEntry &) = delete;
        ~BoneEntry() { delete pData; }
    };

    K3DModelBuilder();
    // Deep copies of the primitives and copies of both libraries and the
    // groups; the morph and bone lists start empty.
    K3DModelBuilder(const K3DModelBuilder &builder);
    K3DModelBuilder &operator=(const K3DModelBuilder &) = delete;
    ~K3DModelBuilder() override;

    // ReadFile with a tracer of its messages, then BuildModel.
    int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile) override;
    // Fills the builder from the open file; 0 success.
    virtual int ReadFile(KSystem::KFileInterface *pFile, KSystem::KParserErrorInterface *pErrors) = 0;
    // Textures, materials, primitives (then Flush), groups, morph meshes
    // (then ApplyMorphMeshes), bones (then RebuildSkinning), in this order.
    // 0, or 1 when memory ran out.
    virtual int BuildModel(K3DModelBuffer &model);
    // Records a mesh with copies of the arrays (null ones left empty);
    // null without memory.
    virtual PrimitiveEntry *AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                   uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                   const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUV,
                                                   const Color3D *pColor, const int32_t *pIndices);
    virtual PrimitiveEntry *AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                             const K2DFloatVector *pvUV, const Color3D *pColor);

    // Normals from the geometry: face normals averaged over corners of one
    // position whose faces differ by an angle of cosine at least the
    // threshold, vertices split where the normals at a vertex disagree; a
    // strip that gains vertices becomes an indexed list.  Positions are
    // found through a sorted index, and every sum is formed in the order of
    // the plain pairwise walk, so the result is the same to the bit.  0, or
    // 1 when memory ran out or an index lies outside (nothing changed).
    static int SmoothNormals(PrimitiveEntry &entry, double cosThreshold);

    KSystem::KObjectArray<PrimitiveEntry> m_arrayPrimitive;
    K3DTextureLibrary m_libTexture;
    K3DMaterialLibrary m_libMaterial;
    KSystem::KStrSortArray<MeshGroup> m_tagMeshGroup;
    KSystem::KObjectArray<MorphEntry> m_arrayMorphMesh;
    KSystem::KObjectArray<BoneEntry> m_arrayBone;
};

// Hangs the bone under the parent (the model's bone root or a bone), which
// becomes its owner and its base-transform parent; false, the bone left
// unlinked, when the link would make the bone its own ancestor or the tree
// deeper than k3dMaxBoneDepth.
NSL_EXPORT bool k3dLinkBone(K3DSceneSpace &parent, K3DModelBoneSpace &bone);

// The weights of several meshes merged into one window over the model's
// vertex numbering.
struct NSL_EXPORT K3DWeightWindow
{
    uint32_t nFirstVertex = 0;
    int32_t nFirstNormal = 0;
    KSystem::KArray<float> weights;
};

// Merges the weight maps in order (maps of missing meshes skipped, each
// map's weights cut to its mesh's vertex count).  0, or 1 when memory ran
// out.
NSL_EXPORT int k3dMergeMeshWeights(K3DWeightWindow &window, K3DSkeletalModelInterface &model,
                                   const K3DModelBuilder::MeshWeight *const *ppWeightMaps, uint32_t nCount);

// The weight maps merged and set on the bone (with the mesh matrix of each
// map), or the bone's weights reset for the model when none holds
// weights.  0, or 1 when memory ran out.
NSL_EXPORT int k3dSetBoneWeights(K3DModelBoneSpace &bone, K3DSkeletalModelInterface &model,
                                 const KSystem::KObjectArray<K3DModelBuilder::MeshWeight> &weights);

// The bone's weights over one mesh's vertices (sized to them): false when
// the mesh is missing, lies outside the bone's weight range (by its
// positions or its normals) or has only weights of 0, and with bMemory
// false when memory ran out.
NSL_EXPORT bool k3dGetBoneMeshWeights(KSystem::KArray<float> &weights, K3DSkeletalModelInterface &model,
                                      const K3DModelBoneSpace &bone, int32_t meshId, bool &bMemory);

} // namespace KovaraGL
