// KovaraGL::K3DParticleRenderTarget: the face through which particle
// emitters and drawing controllers hand their particles to another item of
// the composition, as sprites or as instances.  The arrays are the caller's
// work arrays, valid during the call; a target copies what it keeps.  The
// emitter calls these with its own lock held.
//
// The static helpers turn what an emitter hands over into instance matrices
// (4 x 4, translation in the last column), for targets that draw particles
// as instances of a model.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DParticleRenderTarget
{
public:
    // One instance's run of the shared position list: its first position,
    // the number of positions (the particle and its history) and the
    // particle's serial number.
    struct Range
    {
        uint32_t nFirst;
        uint32_t nCount;
        uint32_t nSerial;
    };

    virtual ~K3DParticleRenderTarget();

    // The length of the target's image animation; false when it has none.
    virtual bool GetAnimationLength(double &rSeconds) = 0;
    virtual int32_t GetAnimationFrameCount() = 0;
    // World space into the target's space.
    virtual void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) = 0;
    // Positions of four floats, frames, colour pairs, sizes; orientations
    // (axis and angle) and stretches may be null.
    virtual void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                                    const Color3D *pColors, const float *pSizes, const K3DFloatVector4 *pOrientations,
                                    const float *pStretches) = 0;
    virtual bool IsInstanceTarget() = 0;
    // One range, frame, colour pair and matrix per instance; the shared
    // position list holds the positions the ranges name, in range order.
    virtual void SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions, const Range *pRanges,
                                      const uint32_t *pFrames, const Color3D *pColors,
                                      const K3DFloatMatrix *pMatrices) = 0;

    // World space into the space of an item at rotation m and position p:
    // the inverse rotation, and it applied to the negated position.
    static void WorldToItemTransform(const K3DMatrix &m, const K3DVector &p, K3DMatrix &rotation, K3DVector &vOffset);
    // One matrix and colour pair per sprite: the size s (1 without sizes),
    // the first axis s x stretch; with an orientation (direction, angle)
    // the z axis turned about y onto the direction's horizontal part, then
    // tilted onto the direction, then rolled about it by the angle.  A
    // missing colour is (0xFFFFFFFF, 0).
    static void SpriteInstanceMatrices(uint32_t nCount, const K3DFloatVector4 *pPositions, const Color3D *pColors,
                                       const float *pSizes, const K3DFloatVector4 *pOrientations,
                                       const float *pStretches, K4DFloatMatrix *pMatrices, Color3D *pOutColors);
    // One matrix per instance whose range names a position of the list:
    // the given rotation (or the identity) and the range's first position.
    // Instances whose range lies outside the list are left out; answers
    // the number written.
    static uint32_t RangeInstanceMatrices(uint32_t nCount, const K3DFloatVector4 *pPositions, const Range *pRanges,
                                          const Color3D *pColors, const K3DFloatMatrix *pRotations,
                                          K4DFloatMatrix *pMatrices, Color3D *pOutColors);
};

// A target that draws every particle as an instance of its model: no image
// animation, instance transforms wanted, sprites and instances turned into
// instance matrices in work arrays of its own (under its own lock) and
// handed to the item by DepositParticleInstances.
class NSL_EXPORT K3DParticleInstanceTarget : public K3DParticleRenderTarget
{
public:
    ~K3DParticleInstanceTarget() override;

    bool GetAnimationLength(double &rSeconds) override;
    int32_t GetAnimationFrameCount() override;
    bool IsInstanceTarget() override;
    void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                            const Color3D *pColors, const float *pSizes, const K3DFloatVector4 *pOrientations,
                            const float *pStretches) override;
    void SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions, const Range *pRanges,
                              const uint32_t *pFrames, const Color3D *pColors,
                              const K3DFloatMatrix *pMatrices) override;

protected:
    // The instances of one call (never none); the arrays stay valid during
    // the call only.
    virtual void DepositParticleInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t nCount) = 0;

private:
    // The work arrays grown to nCount (the size checked in 64 bits); false,
    // both emptied, when they cannot grow.
    bool ReserveParticleArrays(uint32_t nCount);

    KSystem::KArray<K4DFloatMatrix> m_particleMatrices;
    KSystem::KArray<Color3D> m_particleColors;
    KSystem::KCriticalSection m_particleLock;
};

} // namespace KovaraGL
