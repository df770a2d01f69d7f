// The cloth model morph object: cloth and hair simulated on indexed mesh
// primitives of a model.  Vertices of full weight are anchors that follow
// the animated mesh; every other vertex reached from them through the
// faces hangs from a neighbouring record (its link), keeps its distance,
// swings under acceleration, wind and springs, is pushed out of collision
// objects (cloth kernels) and writes its position and a recomputed normal
// into the tables the mesh refers to.
//
// Callers drive it through NGL_CLOTH_MODEL_MORPH, a plain table of eight
// entries; every entry takes the interface first and answers 0 or 1.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_export.h"
#include "legacy/threed/n3d_polygon_model.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>
#include <vector>

struct N3D_PRIMITIVE_MESH_POLY;

// The cloth parameter block of a mesh (read only): the first word is not
// read, then swing and stretch (each clamped to 0 to 1), the damping base
// and the wind response divisor.
struct NGL_CLOTH_PARAMETER
{
    uint32_t reserved;
    float swing;
    float stretch;
    float damping;
    float windResponse;
};
static_assert(sizeof(NGL_CLOTH_PARAMETER) == 20, "the cloth parameter block is five words");

// The step record: 31 words filled by the caller.
struct NGL_CLOTH_STEP
{
    enum : uint32_t
    {
        flagNoWind = 0x01,
    };

    float acceleration[3];
    uint32_t word3;
    float windDirection[3];
    uint32_t word7;
    float displacement[3];
    uint32_t word11;
    const K3DFloatMatrix *pBoneMatrix; // word 12
    uint32_t flags;                    // word 13; its low byte is the flag byte
    float dt;                          // word 14, seconds
    float windStrength;                // word 15
    uint32_t word16;
    float windPeriodScale; // word 17
    uint32_t words[13];
};
static_assert(sizeof(NGL_CLOTH_STEP) == 31 * 4, "the step record is 31 words");

// A collider record: the collision object, a word, the radius, a word.
struct NGL_CLOTH_COLLIDER
{
    struct NGL_CLOTH_KERNELS *pKernels;
    uint32_t word1;
    float radius;
    uint32_t word3;
};
static_assert(sizeof(NGL_CLOTH_COLLIDER) == 16, "a collider record is 16 bytes");

struct NGL_CLOTH_MODEL_MORPH
{
    int32_t (*Release)(NGL_CLOTH_MODEL_MORPH *p);
    int32_t (*RemoveAllMeshes)(NGL_CLOTH_MODEL_MORPH *p);
    int32_t (*ResetVelocities)(NGL_CLOTH_MODEL_MORPH *p);
    int32_t (*SetColliders)(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_COLLIDER *pRecords, uint32_t nCount);
    int32_t (*AddMesh)(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                       const float *pWeights, uint32_t nFirst, uint32_t nCount);
    int32_t (*AddJoinedMesh)(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_PARAMETER *pParameter,
                             N3D_PRIMITIVE_MESH_POLY *pMesh, float rJoinDistance, const float *pWeights,
                             uint32_t nFirst, uint32_t nCount);
    int32_t (*Step)(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_STEP *pStep);
    int32_t (*ResetToPose)(NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_STEP *pStep);
};

class NSL_EXPORT NGLClothModelMorphObject : public NGL_CLOTH_MODEL_MORPH
{
public:
    struct VertexRecord;
    class Mesh;

    NGLClothModelMorphObject();
    NGLClothModelMorphObject(const NGLClothModelMorphObject &) = delete;
    NGLClothModelMorphObject &operator=(const NGLClothModelMorphObject &) = delete;
    virtual ~NGLClothModelMorphObject();

    // The object behind an interface pointer (null for null).
    static NGLClothModelMorphObject *FromInterface(NGL_CLOTH_MODEL_MORPH *p);

    // The nearest collider contact within the radius, as contact + normal x
    // radius; false when no collider was hit.
    virtual bool CollidePoint(const float *pPoint, float *pPosition);
    virtual bool CollideSegment(const float *pFrom, const float *pTo, float *pPosition);
    virtual int32_t RemoveAllMeshes();
    virtual int32_t ResetVelocities();
    virtual int32_t SetColliders(const NGL_CLOTH_COLLIDER *pRecords, uint32_t nCount);
    virtual int32_t AddMesh(const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                            const float *pWeights, uint32_t nFirst, uint32_t nCount);
    virtual int32_t AddJoinedMesh(const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh,
                                  float rJoinDistance, const float *pWeights, uint32_t nFirst, uint32_t nCount);
    virtual int32_t Step(const NGL_CLOTH_STEP *pStep);
    virtual int32_t ResetToPose(const NGL_CLOTH_STEP *pStep);

    // Reseeds the random generator and redraws the random oscillator
    // values (the constructor seeds from the tick count).
    void SetRandomSeed(uint32_t nSeed);
    // A value in [0, 1) and one below n from the generator.
    double RandomUnit();
    uint32_t Random(uint32_t n);

    const NGL_CLOTH_COLLIDER *m_pColliders;
    uint32_t m_nColliders;
    NObjArray<Mesh> m_meshes;
    float m_vWind[4];
    double m_rAmplitude[2];
    double m_rPhase[2];
    double m_rPeriod[2];
    uint32_t m_nRandom;

private:
    int32_t BuildMesh(const NGL_CLOTH_PARAMETER *pParameter, N3D_PRIMITIVE_MESH_POLY *pMesh, const float *pWeights,
                      uint32_t nFirst, uint32_t nCount, float rJoinDistance, bool bJoined);
    void StepMesh(Mesh &mesh, const NGL_CLOTH_STEP &step);
};

struct NGLClothModelMorphObject::VertexRecord
{
    float velocity[4];
    float position[4];
    float normal[4];
    float restOffset[4];
    VertexRecord *pLink;
    N3D_PRIMITIVE_MESH_POLY *pMesh;
    uint32_t iVertex;
    float blend;
    uint32_t nPairOffset; // into the mesh's list block
    uint32_t nPairs;
    uint32_t nSpringOffset;
    uint32_t nSprings;
};

class NSL_EXPORT NGLClothModelMorphObject::Mesh
{
public:
    Mesh() : m_pParameter(nullptr), m_pMesh(nullptr), m_nRecords(0) {}

    const NGL_CLOTH_PARAMETER *m_pParameter;
    N3D_PRIMITIVE_MESH_POLY *m_pMesh;
    std::vector<VertexRecord> m_records; // room for every vertex
    uint32_t m_nRecords;
    // The records' pair lists (two vertex indices) and spring lists (a
    // vertex index and the rest length as a float's bits).
    std::vector<uint32_t> m_lists;
};

// A new object's interface, or null when memory is exhausted.
extern "C" NSL_EXPORT NGL_CLOTH_MODEL_MORPH *nglCreateClothModelMorph();
