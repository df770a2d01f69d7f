// The records of pose sampling: a position between two frames of a track,
// and the working set of morph-target weights a pose blends with a mesh's
// current morph application.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"

#include <cstdint>

namespace KovaraGL {

// Where a time falls in a track: the frame before, the frame after and the
// fraction of the way between them.
struct K3DPoseFramePos
{
    uint32_t m_first = 0;
    int32_t m_second = 0;
    double m_fraction = 0;
};

// The frame position of one time in tracks of a given length, worked out
// once per length in a row: the tracks of one joint, and the joints of one
// pose sampled at one time, mostly share their length.
class NSL_EXPORT K3DPoseFrameCache
{
public:
    K3DPoseFrameCache(uint32_t duration, double time) : m_duration(duration), m_time(time) {}
    uint32_t GetDuration() const { return m_duration; }
    double GetTime() const { return m_time; }
    // The position in a track of nFrames frames (as
    // K3DModelPose::GetFramePosition gives it).
    const K3DPoseFramePos &At(uint32_t nFrames)
    {
        if (nFrames != m_nFrames)
            Locate(nFrames);
        return m_pos;
    }

private:
    void Locate(uint32_t nFrames);

    uint32_t m_duration;
    double m_time;
    // No frames has the default position.
    uint32_t m_nFrames = 0;
    K3DPoseFramePos m_pos;
};

// Morph-target weights by position: position p stands for target index
// p - 1 (position 0 for the base shape, index -1).
struct NSL_EXPORT K3DMorphWeightSet
{
    uint32_t m_count = 0;
    KSystem::KArray<int32_t> m_targets;
    KSystem::KArray<float> m_weights;

    // n positions with indices -1 .. n - 2 and weights 0; false when memory
    // ran out (the set then empty).
    bool Reset(uint32_t n);
    // The weight of target index at its position; an index outside the set
    // is ignored.
    void Store(int64_t index, float weight);
    // Reset (n), then the weight of each of the targets at its position.
    bool Spread(const int32_t *pTargets, const float *pWeights, uint32_t nTargets, uint32_t n);
    // Keeps the entries whose weight is above 1e-8, in order.
    void Compact();
    // Over the shorter of the two sets, at positions of equal index:
    // cur + (other - cur) x t, and clamp(cur + t x other, 0, 1).
    void Blend(const K3DMorphWeightSet &other, float t);
    void Add(const K3DMorphWeightSet &other, float t);
};

} // namespace KovaraGL
