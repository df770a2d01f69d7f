// Cloth morphs of the bone polygon model.  A morph names a bone joint and
// lists meshes of the model: cloth meshes, which the cloth model morph
// object simulates with fixing weights taken from the bone (and, with fix
// levels, its ancestors), and collider meshes, which become collision
// objects of the cloth kernels.  The model keeps its morphs in the
// "clothmsh" record: per morph the bone name, the entry count and 64-byte
// entries.
#pragma once

#include "base/nptr_array.h"
#include "base/nstream_buffer.h"
#include "kernels/ngl_cloth_kernels.h"
#include "legacy/threed/n3d_bone_polygon_model.h"
#include "legacy/threed/ngl_cloth_model_morph.h"

#include <cstdint>

// The cloth kernels' view of a mesh primitive (positions, normals, the
// per-vertex pairs and faces as one block).
NSL_EXPORT N3D_MODEL_PRIMITIVE N3DMeshKernelView(const N3D_PRIMITIVE_MESH_POLY *pMesh);
// Builds or rebuilds a collision object from a mesh primitive: the kernels'
// result, 1 without either.
NSL_EXPORT int32_t N3DBuildCollider(NGL_CLOTH_KERNELS *pKernels, const N3D_PRIMITIVE_MESH_POLY *pMesh);

struct N3DBonePolygonModel::CLOTH_MESH_ENTRY
{
    enum : uint32_t
    {
        kindCollider = 0,
        kindCloth = 1,
        // Any other kind: a cloth mesh joined to meshes added before it.
    };
    // The size of an entry in the record.
    static constexpr uint32_t kStoredBytes = 64;

    uint32_t m_nKind;
    uint32_t m_iPrimitive;
    N3D_PRIMITIVE_MESH_POLY *m_pMesh; // the entry's own copy, made at binding
    NGL_CLOTH_KERNELS *m_pCollider;   // collider meshes, made at binding
    uint32_t m_colliderParam[3];      // word 1: collision radius or join distance (float)
    uint32_t m_clothParam[4];         // with m_rWindResponse the cloth parameter block
    float m_rWindResponse;
    uint32_t m_nFixLevels;
    uint8_t m_reserved[8];

    // The collision radius or join distance.
    float Distance() const;
};

class NSL_EXPORT N3DBonePolygonModel::N3DClothMorph : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(N3DClothMorph)

public:
    N3DClothMorph();
    N3DClothMorph(const N3DClothMorph &) = delete;
    N3DClothMorph &operator=(const N3DClothMorph &) = delete;
    virtual ~N3DClothMorph();

    // 1 for a short read or a name or count beyond the limits.
    NSLResult Read(NSLFileObject *pFile);
    NSLResult Write(NSLFileObject *pFile) const;
    void Clear();
    // 1 when the bone is not found or the simulation cannot be made.
    NSLResult Bind(N3DBonePolygonModel *pModel);
    void Unbind();
    // The colliders of the meshes, then count records of 16 bytes, handed
    // to the simulation; 1 when unbound.
    NSLResult SetCollision(const void *pRecords, uint32_t nCount);
    NSLResult UpdateColliders();
    NSLResult Step(const NGL_CLOTH_STEP *pRecord);
    NSLResult ResetToPose(const NGL_CLOTH_STEP *pRecord);

    N3DBoneJoint *m_pJoint;
    NGL_CLOTH_MODEL_MORPH *m_pMorph;
    NWideString m_wstrName;
    NObjArray<CLOTH_MESH_ENTRY> m_meshes;
    NStreamBuffer m_colliders;
    void *m_pColliderBlock;
    uint32_t m_nColliderBytes;
};
