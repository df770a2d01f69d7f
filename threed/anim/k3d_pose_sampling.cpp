// Pose sampling: times to frame positions, joints, morph weights and mesh
// visibility at a time, and the morph-weight working set.
#include "threed/anim/k3d_model_pose.h"

#include <cmath>

namespace KovaraGL {

namespace {

typedef KSystem::KCriticalSectionLock Hold;

// The general template has no body; only the vector and quaternion versions below exist, so a
// track of another type needs its own specialization.
template <class T> T Lerp(const T &a, const T &b, double f);

template <> K3DVector Lerp(const K3DVector &a, const K3DVector &b, double f)
{
    return K3DVector(a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f);
}

// Plain component blend, so the result is generally shorter than unit length: halfway from
// (1,0,0,0) to (0,1,0,0) it is (0.5,0.5,0,0), length about 0.71. SampleJoint normalizes it
// afterwards.
template <> K3DQuaternion Lerp(const K3DQuaternion &a, const K3DQuaternion &b, double f)
{
    return K3DQuaternion(a.w + (b.w - a.w) * f, a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f, a.z + (b.z - a.z) * f);
}

// The track's value at the shared frame position of its length, or the
// static value when the track has fewer than two frames.
template <class T> T SampleTrack(K3DPoseFrameCache &frames, const KSystem::KArray<T> &track, const T &value)
{
    // A single frame is not read here; CompactTracks is what moves such a frame into the static
    // value.
    if (track.GetLength() < 2)
        return value;
    // The reference points into the cache, and a later At with another length overwrites it, so
    // use it before asking again.
    const K3DPoseFramePos &pos = frames.At(track.GetLength());
    return Lerp(track[pos.m_first], track[(uint32_t)pos.m_second], pos.m_fraction);
}

// The cache lines of a track's frames around the position, asked for
// ahead of their use (a hint: nothing is read, and no address faults).
template <class T> void PrefetchTrack(K3DPoseFrameCache &frames, const KSystem::KArray<T> &track)
{
    if (track.GetLength() < 2)
        return;
    const K3DPoseFramePos &pos = frames.At(track.GetLength());
    const char *pFirst = reinterpret_cast<const char *>(track.GetBuffer() + pos.m_first);
    __builtin_prefetch(pFirst);
    // The last byte of two neighbouring frames, for floats byte 7 from the first, in case the pair
    // crosses a cache line. On the last frame this address lies past the track, which a prefetch
    // tolerates.
    __builtin_prefetch(pFirst + 2 * sizeof(T) - 1);
}

} // namespace

void K3DPoseFrameCache::Locate(uint32_t nFrames)
{
    // The length is remembered with the position, so At repeats this work only when the length
    // changes. At with 0 frames before any other length returns the default position without
    // coming here.
    K3DModelPose::GetFramePosition(m_duration, m_time, m_pos, nFrames);
    m_nFrames = nFrames;
}

// The duration is in milliseconds and the time in seconds; the first frame lies at 0 and the last
// at the full duration. With duration 2000, 5 frames and time 0.75, x is 0.375 * 4 = 1.5, giving
// frames 1 and 2 and fraction 0.5.
void K3DModelPose::GetFramePosition(uint32_t duration, double time, K3DPoseFramePos &pos, uint32_t nFrames)
{
    // Set first, so that each early return below leaves frame 0 with fraction 0.
    pos = K3DPoseFramePos();
    // A time that is not finite (NaN or infinity from a script) has no
    // frame; it samples the first.
    if (nFrames == 0 || duration == 0 || !std::isfinite(time))
        return;
    const double last = (double)(nFrames - 1);
    const double x = time * 1000.0 / (double)duration * last;
    const double i = std::floor(x);
    // Holds the last frame from the end onwards and keeps m_first + 1 inside the track. The test
    // is made on doubles, before the cast, so a time far past the end is not converted to an
    // integer out of range.
    if (i >= last)
    {
        pos.m_first = nFrames - 1;
        pos.m_second = (int32_t)(nFrames - 1);
        return;
    }
    // A time before the start keeps the first frame from the defaults.
    if (i < 0)
        return;
    pos.m_first = (uint32_t)i;
    pos.m_second = (int32_t)(pos.m_first + 1);
    pos.m_fraction = x - i;
}

void K3DModelPose::GetFramePosition(double time, K3DPoseFramePos &pos, uint32_t nFrames) const
{
    GetFramePosition(m_duration, time, pos, nFrames);
}

void K3DModelPose::SampleJoint(uint32_t duration, K3DPoseTransform &transform, K3DVector &offset, double &physBlend,
                               const K3DPoseJoint &joint, double time, bool fMatrix)
{
    // This cache serves one joint only. To sample many joints at one time, share one cache through
    // the other overload, so that equal track lengths are located once.
    K3DPoseFrameCache frames(duration, time);
    SampleJoint(frames, transform, offset, physBlend, joint, fMatrix);
}

// Follows the same choice of tracks as SampleJoint; a change to one has to be made in the other,
// or the wrong memory is fetched.
void K3DModelPose::PrefetchJoint(K3DPoseFrameCache &frames, const K3DPoseJoint &joint)
{
    if (joint.m_matrixTrack.GetLength() >= 2)
    {
        // One frame is read.
        const K3DPoseFramePos &pos = frames.At(joint.m_matrixTrack.GetLength());
        const char *pFrame = reinterpret_cast<const char *>(joint.m_matrixTrack.GetBuffer() + pos.m_first);
        // First and last byte of the matrix, which may straddle two cache lines.
        __builtin_prefetch(pFrame);
        __builtin_prefetch(pFrame + sizeof(K4DFloatMatrix) - 1);
    }
    else
    {
        PrefetchTrack(frames, joint.m_rotationTrack);
        PrefetchTrack(frames, joint.m_zoomTrack);
        PrefetchTrack(frames, joint.m_offsetTrack);
    }
    PrefetchTrack(frames, joint.m_physBlendTrack);
}

void K3DModelPose::SampleJoint(K3DPoseFrameCache &frames, K3DPoseTransform &transform, K3DVector &offset,
                               double &physBlend, const K3DPoseJoint &joint, bool fMatrix)
{
    if (joint.m_matrixTrack.GetLength() >= 2)
    {
        // Matrix frames are taken as they are, never interpolated.
        const K3DPoseFramePos &pos = frames.At(joint.m_matrixTrack.GetLength());
        const float(&f)[4][4] = joint.m_matrixTrack[pos.m_first].m;
        const double w = f[3][3];
        // FromMatrix fills the rotation, scale, matrix and rigid flag together, so fMatrix makes
        // no difference on this path. The division by w is the same as in CompactTracks.
        transform.FromMatrix(K3DMatrix(f[0][0] / w, f[0][1] / w, f[0][2] / w, f[1][0] / w, f[1][1] / w, f[1][2] / w,
                                       f[2][0] / w, f[2][1] / w, f[2][2] / w));
        offset = K3DVector(f[0][3] / w, f[1][3] / w, f[2][3] / w);
    }
    else
    {
        K3DQuaternion q = SampleTrack(frames, joint.m_rotationTrack, joint.m_rotation);
        // Only an interpolated rotation needs its length restored; the static value is used as
        // given. A length near zero, as halfway between q and -q, is left alone instead of being
        // divided by.
        if (joint.m_rotationTrack.GetLength() >= 2)
        {
            const double length = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
            if (length >= 1e-10)
                q = q * (1.0 / length);
        }
        transform.m_rigid = 1;
        transform.m_rotation = q;
        transform.m_scale = SampleTrack(frames, joint.m_zoomTrack, joint.m_zoom);
        // Without fMatrix, m_matrix keeps whatever the caller's transform held. ToMatrix does not
        // mind, as it rebuilds a rigid transform from rotation and scale, but Interpolate reads
        // m_matrix of both sides when either is not rigid, so ask for it then.
        if (fMatrix)
        {
            transform.m_matrix = K3DMatrix(q);
            transform.m_matrix.MagnifyByVector(transform.m_scale);
        }
        offset = SampleTrack(frames, joint.m_offsetTrack, joint.m_offset);
    }
    // The physics blend is sampled on both paths, since its track is independent of the matrix
    // track and may have another length.
    physBlend = joint.m_physBlend;
    if (joint.m_physBlendTrack.GetLength() >= 2)
    {
        const K3DPoseFramePos &pos = frames.At(joint.m_physBlendTrack.GetLength());
        const double b0 = joint.m_physBlendTrack[pos.m_first], b1 = joint.m_physBlendTrack[(uint32_t)pos.m_second];
        physBlend = b0 + (b1 - b0) * pos.m_fraction;
    }
}

void K3DModelPose::SampleJoint(K3DPoseTransform &transform, K3DVector &offset, double &physBlend,
                               const K3DPoseJoint &joint, double time, bool fMatrix) const
{
    SampleJoint(m_duration, transform, offset, physBlend, joint, time, fMatrix);
}

void K3DModelPose::SampleMorphWeights(uint32_t duration, double time, MorphBinding &binding, const K3DPoseMorph &morph)
{
    const uint32_t c = binding.m_targetCount;
    // The map must already hold an entry for each target. On this return the weights have not been
    // computed, and no result reports it.
    if (binding.m_weights.EnsureLength(c) == nullptr || binding.m_targetMap.GetLength() < c)
        return;
    const uint32_t nLength = morph.m_weights.GetLength();
    if (nLength == 0)
    {
        // Without weights the entry is a switch: the target whose map value equals m_baseTarget
        // gets 1 and the others 0; when none matches, all are 0.
        for (uint32_t k = 0; k < c; ++k)
            binding.m_weights[k] = binding.m_targetMap[k] == (int32_t)binding.m_baseTarget ? 1.0f : 0.0f;
        return;
    }
    // Whole frames only: 10 weights for 4 targets make 2 frames and the last 2 weights are
    // ignored. The test on c avoids a division by zero.
    const uint32_t nFrames = c != 0 ? nLength / c : nLength;
    if (nFrames == 0)
    {
        // Fewer weights than one frame of targets: no frame to read.
        for (uint32_t k = 0; k < c; ++k)
            binding.m_weights[k] = 0;
        return;
    }
    K3DPoseFramePos pos;
    GetFramePosition(duration, time, pos, nFrames);
    // Rows are c weights long, so with 3 targets frame 2 starts at weight 6. Widening before the
    // multiplication keeps a large product from wrapping at 32 bits.
    const float *pRow0 = morph.m_weights.GetBuffer() + (size_t)pos.m_first * c;
    const float *pRow1 = morph.m_weights.GetBuffer() + (size_t)(uint32_t)pos.m_second * c;
    const float fraction = (float)pos.m_fraction;
    for (uint32_t k = 0; k < c; ++k)
        binding.m_weights[k] = pRow0[k] + (pRow1[k] - pRow0[k]) * fraction;
}

void K3DModelPose::SampleMorphWeights(double time, MorphBinding &binding, const K3DPoseMorph &morph) const
{
    SampleMorphWeights(m_duration, time, binding, morph);
}

uint8_t K3DModelPose::SampleMeshSelector(double time, const K3DPoseMeshSelector &selector) const
{
    if (selector.m_sequence.GetLength() == 0)
        return selector.m_visible ? 1 : 0;
    K3DPoseFramePos pos;
    GetFramePosition(time, pos, selector.m_sequence.GetLength());
    // Visibility is not blended: the earlier frame holds until the next is reached. With
    // m_duration 1000 and 3 frames, time 0.9 gives x 1.8 and still shows frame 1. Any nonzero byte
    // is returned as 1.
    return selector.m_sequence[pos.m_first] != 0 ? 1 : 0;
}

// The morph-weight working set -------------------------------------------------

bool K3DMorphWeightSet::Reset(uint32_t n)
{
    // The count is cleared first and set last, so a failed resize leaves a set that the other
    // methods treat as empty.
    m_count = 0;
    if (m_targets.Resize(n) != 0 || m_weights.Resize(n) != 0)
    {
        m_targets.RemoveAll();
        m_weights.RemoveAll();
        return false;
    }
    for (uint32_t p = 0; p < n; ++p)
    {
        m_targets[p] = (int32_t)p - 1;
        m_weights[p] = 0;
    }
    m_count = n;
    return true;
}

// The 64-bit index lets index + 1 be formed without overflow. Index -1, the base shape, lands at
// position 0.
void K3DMorphWeightSet::Store(int64_t index, float weight)
{
    // Position index + 1; an index the set does not hold (an application
    // another pose with more targets left) is not written.
    const int64_t position = index + 1;
    if (position >= 0 && position < (int64_t)m_count)
        m_weights[(uint32_t)position] = weight;
}

bool K3DMorphWeightSet::Spread(const int32_t *pTargets, const float *pWeights, uint32_t nTargets, uint32_t n)
{
    if (!Reset(n))
        return false;
    // Targets not listed keep the 0 from Reset, and when a target is listed twice the later weight
    // stands.
    for (uint32_t k = 0; k < nTargets; ++k)
        Store(pTargets[k], pWeights[k]);
    return true;
}

// Works in place, as nKept never runs ahead of p. Afterwards a position no longer has to equal
// target index + 1, so Store is valid again only after Reset. The arrays keep their length;
// m_count alone marks the end. A NaN weight is dropped.
void K3DMorphWeightSet::Compact()
{
    uint32_t nKept = 0;
    for (uint32_t p = 0; p < m_count; ++p)
        if (m_weights[p] > 1e-8f)
        {
            m_targets[nKept] = m_targets[p];
            m_weights[nKept] = m_weights[p];
            ++nKept;
        }
    m_count = nKept;
}

void K3DMorphWeightSet::Blend(const K3DMorphWeightSet &other, float t)
{
    const uint32_t n = m_count < other.m_count ? m_count : other.m_count;
    // Entries are paired by position, not searched for, so both sets should still have the layout
    // from Reset. A weight 0.2 blended towards 0.8 with t 0.25 becomes 0.35; unpaired entries keep
    // their weight.
    for (uint32_t p = 0; p < n; ++p)
        if (m_targets[p] == other.m_targets[p])
            m_weights[p] = m_weights[p] + (other.m_weights[p] - m_weights[p]) * t;
}

void K3DMorphWeightSet::Add(const K3DMorphWeightSet &other, float t)
{
    const uint32_t n = m_count < other.m_count ? m_count : other.m_count;
    for (uint32_t p = 0; p < n; ++p)
        if (m_targets[p] == other.m_targets[p])
        {
            const float w = m_weights[p] + t * other.m_weights[p];
            // The sum is held to 0..1: 0.7 plus 0.5 * 0.8 would be 1.1 and is stored as 1.
            m_weights[p] = w < 0 ? 0 : (w > 1 ? 1 : w);
        }
}

} // namespace KovaraGL
