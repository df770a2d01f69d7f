// A net of particles joined by edges: particles pinned to moving anchors
// drag the rest along, edges keep their lengths within a stretch band,
// every particle carries an orientation that follows its neighbours, part
// of the model frame's motion is passed on, and a collider stops the
// particles.  One owner calls it from one thread at a time.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_stack_buffer.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/scene/k3d_collider.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

class NSL_EXPORT K3DClothSimulator : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DClothSimulator)

public:
    // The parameters in their stored order; the XML attributes bear the
    // field names.
    struct Parameters
    {
        float attenuation = 0.9f;
        float shrinkable = 0.1f;
        float elasticity = 0.3f;
        float min_stretch = 0.5f;
        float max_stretch = 1.2f;
        float hardness = 0.5f;
        float effect = 0.5f;
        float frictional_resistance = 0.9f;
        float collision_radius = 0.001f;
        float frame_per_sec = 60;
    };

    // The direction to a neighbour and their distance in the first places.
    struct RestVector
    {
        K3DFloatVector vDirection;
        float fpLength;
    };

    struct Particle
    {
        uint32_t nIndex;
        uint32_t nNeighbours;
        uint32_t *pNeighbours;
        RestVector *pRestVectors;
        K3DFloatQuaternion orientation;
        K3DFloatVector vInitial;
        K3DFloatVector vPosition;
        K3DFloatVector vVelocity;
        K3DFloatVector vFrameTerm;
        // Edges from an anchor times 2; levelUnreached when none leads there.
        uint32_t nLevel;
        int32_t nCooldown;
        void *pBinding;
    };

    struct Anchor
    {
        uint32_t nIndex;
        K3DFloatMatrix matrix;
        K3DFloatVector vPosition;
    };

    // The model frame before and after the step, gravity and the medium's
    // velocity.
    struct Environment
    {
        K3DFloatMatrix m1;
        K3DFloatVector t1;
        K3DFloatMatrix m2;
        K3DFloatVector t2;
        K3DFloatVector vGravity;
        K3DFloatVector vMediumVelocity;
    };

    struct ContactRecord
    {
        K3DFloatVector vPoint;
        K3DFloatVector vNormal;
        Particle *pParticle;
    };

    enum : uint32_t
    {
        levelUnreached = 0x7FFFFFFF,
        contactCooldown = 4,
    };

    K3DClothSimulator();
    ~K3DClothSimulator() override;

    // A missing or unusable attribute keeps the current value; a pair of
    // stretch limits out of order keeps both.
    void ReadParameters(KSystem::KXMLDocument *pElement);
    void WriteParameters(KSystem::KXMLDocument *pElement) const;
    void SetParameters(const Parameters &parameters) { m_parameters = parameters; }
    const Parameters &GetParameters() const { return m_parameters; }

    // 0, or 1 for an edge index not below count (the particles stay set).
    int32_t Build(const K3DFloatVector *pPoints, uint32_t nCount, const uint32_t *pEdges, uint32_t nEdges,
                  void *const *ppBindings);
    Particle *GetParticles(uint32_t &nCount)
    {
        nCount = m_particles.GetLength();
        return m_particles.GetBuffer();
    }
    void ResetVelocities();
    void Clear();
    void Step(double dt, const Environment &environment, const Anchor *pAnchors, uint32_t nAnchors,
              K3DCollider *pCollider);
    K3DFloatQuaternion EstimateOrientation(const Particle &particle) const;

    static K3DFloatQuaternion QuaternionFromRotation(const K3DFloatMatrix &m);
    // The contacts of the last step.
    const KSystem::KArray<ContactRecord> &GetContacts() const { return m_contacts; }

private:
    void PropagateLevels(uint32_t nAnchored);
    void SortByLevel();
    void MoveParticle(Particle &p, const Environment &e, const K3DFloatMatrix &minv, double dt, double invDt,
                      float frames, float damp, float fric, K3DCollider *pCollider);
    void RelaxContacts();
    bool HasContactBit(uint32_t i) const { return (m_contactBits[i >> 3] & (0x80 >> (i & 7))) != 0; }

    Parameters m_parameters;
    KSystem::KArray<Particle> m_particles;
    KSystem::KStackBuffer m_blocks;
    KSystem::KArray<Particle *> m_order;
    KSystem::KArray<ContactRecord> m_contacts;
    KSystem::KArray<uint8_t> m_contactBits;
    KSystem::KArray<uint32_t> m_queue;
};

} // namespace KovaraGL
