// KovaraGL::K3DParticleRenderTarget: the face through which particle
// emitters and drawing controllers hand their particles to another item of
// the composition, as sprites or as instances.  The arrays are the caller's
// work arrays, valid during the call; a target copies what it keeps.  The
// emitter calls these with its own lock held.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"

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
};

} // namespace KovaraGL
