// Model simulators: objects attached to a dynamic model item that it steps
// after the spring-bone physics of every update.  K3DModelSimulator is the
// abstract base; K3DBoneClothSimulator turns chains of physics bones that
// share one physics material into a cloth of particles and links, lets the
// scene's cloth simulator move it and writes the particles back into the
// bones, which meanwhile carry flag 0x10000 so that the spring physics
// leaves them alone.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "threed/anim/k3d_bone_dynamics.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/scene/k3d_cloth_simulator.h"

#include <cstdint>

namespace KovaraGL {

class K3DCollider;
class K3DModelBoneSpace;

// The single-precision step context (36 floats): the world rotation as
// three rows of four floats, the world position, the previous rotation and
// position the same way, the acceleration and the ambient velocity.
struct K3DClothStepContext
{
    float world[3][4];
    float worldPosition[3];
    float prevWorld[3][4];
    float prevWorldPosition[3];
    float acceleration[3];
    float ambientVelocity[3];
};
static_assert(sizeof(K3DClothStepContext) == 36 * 4, "36 floats");

// Every double narrowed to float; the fourth float of each row is left as
// it was.
NSL_EXPORT void ToClothStepContext(const K3DBoneStepContext &ctx, K3DClothStepContext &out);
// Identity rotations (fourth floats 0) and zero vectors.
NSL_EXPORT void ResetClothStepContext(K3DClothStepContext &out);

class NSL_EXPORT K3DModelSimulator : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelSimulator)

public:
    K3DModelSimulator() {}
    ~K3DModelSimulator() override {}

    // Current particle positions, (x, y, z, 0) each.
    virtual const K3DFloatVector4 *GetVertices(uint32_t &count) = 0;
    // The links as pairs of particle indices; count is the number of pairs.
    virtual const uint32_t *GetEdges(uint32_t &count) = 0;
    // Called with the model buffer when the simulator is attached to an
    // item that shows one.
    virtual void Notify(void *pArgument) = 0;
    // The item lets go of the model; the number of entries visited.
    virtual uint32_t DetachModel(K3DModelBuffer *pModel) = 0;
    virtual void ResetVelocities() = 0;
    virtual void Step(const K3DClothStepContext &ctx, double dt, K3DCollider *pCollider) = 0;
};

class NSL_EXPORT K3DBoneClothSimulator : public K3DModelSimulator
{
    NSL_DECLARE_RUNTIME_CLASS(K3DBoneClothSimulator)

public:
    // The particle of a driven bone.
    struct BoneVertex
    {
        K3DModelBoneSpace *pBone;
        uint32_t nParticle;
    };
    // A chain's particles: the first index and the count.
    struct Chain
    {
        uint32_t nFirst;
        uint32_t nCount;
    };

    K3DBoneClothSimulator() {}
    ~K3DBoneClothSimulator() override;

    // Builds the cloth from the chains under the roots whose bones carry
    // the entry's physics-material name; the cloth simulator's build result.
    int32_t Build(const K3DModelBuffer::ClothInfo &entry, K3DModelBoneSpace *const *ppRoots, uint32_t nCount);
    // The ten parameters in the cloth simulator's order.
    void SetClothParameters(const K3DPhysFrameParameters &parameters);
    void ClearSimulation();
    // Appends every bone of the model whose physics-material name is the
    // name and whose parent bone carries another.
    static void CollectClothRoots(K3DModelBuffer &model, KSystem::KArray<K3DModelBoneSpace *> &out,
                                  const wchar_t *pwszName);
    // Mean + 3 standard deviations of the smallest distances from each bone
    // to the bones under the other roots (1.25 x a single one; 1.0 with no
    // distance or fewer than two roots).
    static double EstimateLinkDistance(K3DModelBoneSpace *const *ppRoots, uint32_t nCount);

    const K3DFloatVector4 *GetVertices(uint32_t &count) override;
    const uint32_t *GetEdges(uint32_t &count) override;
    void Notify(void *pArgument) override;
    uint32_t DetachModel(K3DModelBuffer *pModel) override;
    void ResetVelocities() override;
    void Step(const K3DClothStepContext &ctx, double dt, K3DCollider *pCollider) override;

    // The particle of a bone, -1 when it drives none.
    int32_t FindBoneVertex(const K3DModelBoneSpace *pBone) const;
    uint32_t GetBoneVertexCount() const { return m_boneVertex.GetLength(); }
    const KSystem::KArray<Chain> &GetChains() const { return m_chains; }
    // The cross links of a chain particle (chain links not counted).
    uint32_t GetLinkCount(uint32_t nParticle) const;
    uint32_t GetParticleCount() const { return m_vertices.GetLength(); }
    K3DClothSimulator &GetCloth() { return m_cloth; }
    uint32_t GetMaxLinks() const { return m_maxLinks; }

protected:
    uint32_t AddParticle(const K3DVector &v);
    void AddEdge(uint32_t a, uint32_t b);
    void RecordBoneVertex(K3DModelBoneSpace *pBone, uint32_t nParticle);
    // A chain from the bone down its single-child line; the branching bone
    // (or null) its first point is linked from.  The bones that start new
    // chains below its last bone are appended to pBranches.
    void CollectChain(K3DModelBoneSpace *pBone, K3DModelBoneSpace *pBranch,
                      KSystem::KArray<K3DModelBoneSpace *> &branches);
    bool IsClothBone(const K3DModelBoneSpace *pBone) const;
    uint32_t ChainOf(uint32_t nParticle) const;
    bool IsLinked(uint32_t a, uint32_t b) const;
    bool IsLinkedToChain(uint32_t a, uint32_t nChain) const;
    void FindLinkCandidates(uint32_t a, KSystem::KArray<uint32_t> &out);
    void Connect(uint32_t a, uint32_t b);
    uint32_t Pieces(double length) const;

    K3DModelBuffer::ClothInfo m_entry;
    uint32_t m_maxLinks = 2;
    uint32_t m_maxDivisions = 2;
    float m_linkDistance = 10.0f;
    float m_segmentLength = 5.0f;
    K3DClothSimulator m_cloth;
    KSystem::KArray<K3DModelBoneSpace *> m_roots;
    KSystem::KArray<BoneVertex> m_boneVertex;
    KSystem::KArray<K3DFloatVector4> m_vertices;
    KSystem::KArray<uint32_t> m_edges;
    // Per particle the bone it drives (null for link points).
    KSystem::KArray<void *> m_vertexBones;

private:
    KSystem::KArray<Chain> m_chains;
    // Per chain particle: its cross links (count then up to m_maxLinks).
    KSystem::KArray<uint32_t> m_linkTable;
    uint32_t m_nChainParticles = 0;
};

} // namespace KovaraGL
