// A render target that keeps a copy of every sprite and instance call, with
// an animation of a chosen length and frame count and a chosen transform
// from world space into its own.
#pragma once

#include "common/kovara/ksys_object.h"
#include "threed/composer/k3d_particle_render_target.h"

#include <vector>

namespace procedural_test {

// Plays the particle system's render target for a test: the fields a test sets beforehand are what
// the queries answer, and the arrays handed over are copied so they can be examined after the
// caller's own are gone. Sprite and instance calls share the position, frame and colour lists, so
// these show the latest call of either kind.
class RecordingRenderTarget : public KSystem::KObject, public KovaraGL::K3DParticleRenderTarget
{
public:
    bool GetAnimationLength(double &rSeconds) override
    {
        rSeconds = m_seconds;
        // With the default of 0 seconds the target reports that it has no animation length, though
        // the output is still written.
        return m_seconds > 0;
    }
    int32_t GetAnimationFrameCount() override { return m_nFrames; }
    void GetParticleTransform(K3DMatrix &rotation, K3DVector &vOffset) override
    {
        rotation = m_rotation;
        vOffset = m_offset;
    }
    void SetParticleSprites(uint32_t nCount, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                            const Color3D *pColors, const float *pSizes, const K3DFloatVector4 *,
                            const float *) override
    {
        ++m_nSpriteCalls;
        m_positions.assign(pPositions, pPositions + nCount);
        m_frames.assign(pFrames, pFrames + nCount);
        m_colors.assign(pColors, pColors + nCount);
        m_sizes.assign(pSizes, pSizes + nCount);
    }
    bool IsInstanceTarget() override { return m_bInstances; }
    void SetParticleInstances(uint32_t nCount, const K3DFloatVector4 *pPositions, const Range *pRanges,
                              const uint32_t *pFrames, const Color3D *pColors, const K3DFloatMatrix *pMatrices) override
    {
        ++m_nInstanceCalls;
        // The call gives no point count, so it is taken as the furthest end of the ranges: {first
        // 0, count 3} and {first 3, count 2} give 5 points to copy. No ranges give 0 and leave the
        // lists empty.
        uint32_t nPoints = 0;
        for (uint32_t i = 0; i < nCount; ++i)
            nPoints = pRanges[i].nFirst + pRanges[i].nCount > nPoints ? pRanges[i].nFirst + pRanges[i].nCount : nPoints;
        m_positions.assign(pPositions, pPositions + nPoints);
        m_ranges.assign(pRanges, pRanges + nCount);
        m_frames.assign(pFrames, pFrames + nCount);
        m_colors.assign(pColors, pColors + nCount);
        m_matrices.assign(pMatrices, pMatrices + nCount);
    }

    double m_seconds = 0;
    int32_t m_nFrames = 0;
    bool m_bInstances = false;
    K3DMatrix m_rotation{1, 1, 1};
    K3DVector m_offset{0, 0, 0};
    int m_nSpriteCalls = 0;
    int m_nInstanceCalls = 0;
    std::vector<K3DFloatVector4> m_positions;
    std::vector<Range> m_ranges;
    std::vector<uint32_t> m_frames;
    std::vector<Color3D> m_colors;
    // Filled by sprite calls only; an instance call leaves the sizes of an earlier sprite call in
    // place, as a sprite call does with ranges and matrices.
    std::vector<float> m_sizes;
    std::vector<K3DFloatMatrix> m_matrices;
};

} // namespace procedural_test
