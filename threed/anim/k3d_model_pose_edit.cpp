// Pose editing: recording one pose's sample into another's frames,
// completing a pose with another's entries, capturing a model's bones,
// resizing and cutting frame ranges, and the per-mesh entries renamed or
// merged when a model's meshes are.
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_skeletal_model_interface.h"

#include <memory>

namespace KovaraGL {

namespace {

// Moves the value of the old name to the new one; a value that cannot be
// stored again is deleted.
template <class T> void MoveEntry(K3DModelPose::Table<T> &table, const wchar_t *pwszOld, const wchar_t *pwszNew)
{
    // Once detached, the value belongs to this function alone: it is either taken in under the new
    // name or deleted, so a failed Insert loses the entry but leaks nothing.
    T *pValue = table.Detach(pwszOld);
    if (pValue != nullptr && table.Insert(pwszNew, pValue) < 0)
        delete pValue;
}

// Removes the entry that holds this very pointer, found by identity rather than by name.
// MergeMeshes relies on this to drop exactly the source it has just folded in.
template <class T> void RemoveValue(K3DModelPose::Table<T> &table, const T *pValue)
{
    for (uint32_t i = 0; i < table.GetLength(); ++i)
        if (table[i]->m_value == pValue)
        {
            // The loop ends right after the removal, because the indexes behind i have shifted and
            // the length has changed.
            table.RemoveAt(i, 1);
            return;
        }
}

// A copy of the source stored under the name; null when memory ran out.
template <class T> T *StoreCopy(K3DModelPose::Table<T> &table, const wchar_t *pwszName, const T &source)
{
    T *pCopy = new T(source);
    if (pCopy == nullptr)
        return nullptr;
    // A copy constructor cannot return an error, so the copy is compared with its source
    // afterwards. A copy that came out short is deleted and never reaches the table; a null result
    // therefore means that nothing was stored.
    if (!pCopy->IsCompleteCopyOf(source) || table.Insert(pwszName, pCopy) < 0)
    {
        delete pCopy;
        return nullptr;
    }
    return pCopy;
}

// Appends to what the target array already holds, which is how MergeMorph joins two target lists.
// On failure the strings added so far stay in the array, so a caller building a new object has to
// discard it.
bool CopyStrings(KSystem::KObjectArray<KSystem::KString> &to, const KSystem::KObjectArray<KSystem::KString> &from)
{
    for (uint32_t i = 0; i < from.GetLength(); ++i)
    {
        // A null element becomes a default string instead of being skipped. Each copied name thus
        // keeps its position, which matters because weights are matched to targets by index.
        KSystem::KString *pString = new KSystem::KString(from[i] != nullptr ? *from[i] : KSystem::KString());
        if (pString == nullptr || to.Add(pString) < 0)
        {
            delete pString;
            return false;
        }
    }
    return true;
}

// Folds the source's targets and weights into the entry's.
void MergeMorph(K3DPoseMorph &entry, const K3DPoseMorph &source)
{
    // The merged entry is disabled only if both were; one enabled side is enough to keep it
    // active.
    entry.m_disabled = entry.m_disabled && source.m_disabled;
    if (entry.m_target.GetLength() == 0)
        entry.m_target = source.m_target;
    // Both counts are taken before CopyStrings lengthens the entry's list. The old weights are
    // still laid out with the old count, so reading it later would break the indexing below.
    const uint32_t nEntryTargets = entry.m_targets.GetLength(), nSourceTargets = source.m_targets.GetLength();
    // An entry without weights has no frames to join, so it takes over the source's targets and
    // weights together. Its own target names are dropped, since the source's weights have no
    // columns for them.
    if (entry.m_weights.GetLength() == 0 && source.m_weights.GetLength() != 0)
    {
        entry.m_targets.RemoveAll();
        if (CopyStrings(entry.m_targets, source.m_targets))
            entry.m_weights = source.m_weights;
        return;
    }
    // Past this point both sides have targets and weights, which also keeps the divisions below
    // from dividing by zero. If the source has no weights, its target names are not added either.
    if (nEntryTargets == 0 || nSourceTargets == 0 || entry.m_weights.GetLength() == 0 ||
        source.m_weights.GetLength() == 0)
        return;
    // Weights are stored frame after frame, one per target. An entry with 2 targets and 6 weights
    // has 3 frames; a source with 3 targets and 6 weights has 2.
    const uint32_t nEntryFrames = entry.m_weights.GetLength() / nEntryTargets;
    const uint32_t nSourceFrames = source.m_weights.GetLength() / nSourceTargets;
    // The result keeps only the frames both sides have, as a longer side has no partner values for
    // the rest. In the example above that is 2 frames of 5 targets, 10 weights.
    const uint32_t nFrames = nEntryFrames < nSourceFrames ? nEntryFrames : nSourceFrames;
    const uint32_t nTargets = nEntryTargets + nSourceTargets;
    KSystem::KArray<float> weights;
    // The array is sized before the names are appended, so a failed Resize leaves the entry's
    // target list untouched.
    if (weights.Resize(static_cast<uint32_t>(static_cast<uint64_t>(nFrames) * nTargets)) != 0 ||
        !CopyStrings(entry.m_targets, source.m_targets))
        return;
    // Within a frame the entry's weights come first and the source's follow, the same order as the
    // joined names. With 2 and 3 targets, frame 1 puts the entry's at 5 and 6 and the source's at
    // 7 to 9.
    for (uint32_t f = 0; f < nFrames; ++f)
    {
        for (uint32_t t = 0; t < nEntryTargets; ++t)
            weights[f * nTargets + t] = entry.m_weights[f * nEntryTargets + t];
        for (uint32_t t = 0; t < nSourceTargets; ++t)
            weights[f * nTargets + nEntryTargets + t] = source.m_weights[f * nSourceTargets + t];
    }
    entry.m_weights = weights;
}

// The merged mesh shows in a frame when either of the two did, and it is disabled only when both
// were.
void MergeMeshSelector(K3DPoseMeshSelector &target, const K3DPoseMeshSelector &source)
{
    target.m_disabled = target.m_disabled && source.m_disabled;
    target.m_visible = target.m_visible || source.m_visible;
    // A null from EnsureLength counts as failure only when the source has frames to merge. With an
    // empty source sequence the loop below has nothing to do anyway.
    if (target.m_sequence.EnsureLength(source.m_sequence.GetLength()) == nullptr && source.m_sequence.GetLength() != 0)
        return;
    // Sequences 1 0 and 0 1 become 1 1. Frames of the target beyond the source's length keep their
    // values.
    for (uint32_t f = 0; f < source.m_sequence.GetLength(); ++f)
        target.m_sequence[f] |= source.m_sequence[f];
}

} // namespace

// The three per-mesh tables are changed under one lock, and the binding is dropped before the lock
// is released, so it does not outlast the names it was made for. Joints are keyed by bone and are
// left alone.
void K3DModelPose::RenameMesh(const wchar_t *pwszOldName, const wchar_t *pwszNewName)
{
    KSystem::KCriticalSectionLock hold(&m_lock);
    MoveEntry(m_morphs, pwszOldName, pwszNewName);
    MoveEntry(m_meshSelectors, pwszOldName, pwszNewName);
    MoveEntry(m_materialSelectors, pwszOldName, pwszNewName);
    ForgetBinding();
}

// Folds the entries of all named meshes into the one stored under pwszName, separately for morphs,
// mesh selectors and material selectors, and removes the sources. The target name may itself be in
// the list, and a name without an entry is passed over.
void K3DModelPose::MergeMeshes(const wchar_t *pwszName, const wchar_t *const *ppwszNames, uint32_t nCount)
{
    if (nCount == 0 || ppwszNames == nullptr)
        return;
    KSystem::KCriticalSectionLock hold(&m_lock);
    K3DPoseMorph *pEntry = m_morphs.GetAs(pwszName);
    K3DPoseMeshSelector *pMeshSelector = m_meshSelectors.GetAs(pwszName);
    K3DPoseMaterialSelector *pMaterialSelector = m_materialSelectors.GetAs(pwszName);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // A source that is the target itself stays as it is.
        K3DPoseMorph *pSource = m_morphs.GetAs(ppwszNames[i]);
        // Comparing pointers also covers an entry that StoreCopy created earlier in this loop: if
        // the target name comes up later in the list, the lookup returns pEntry and it is not
        // merged with itself.
        if (pSource != nullptr && pSource != pEntry)
        {
            // Without an entry under the target name, the first source found is copied there and
            // later ones are merged into that copy. For sources A and B, A is copied and B is
            // folded in.
            if (pEntry == nullptr)
                pEntry = StoreCopy(m_morphs, pwszName, *pSource);
            else
                MergeMorph(*pEntry, *pSource);
            RemoveValue(m_morphs, pSource);
            ForgetBinding();
        }
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DPoseMeshSelector *pSource = m_meshSelectors.GetAs(ppwszNames[i]);
        if (pSource != nullptr && pSource != pMeshSelector)
        {
            if (pMeshSelector == nullptr)
                pMeshSelector = StoreCopy(m_meshSelectors, pwszName, *pSource);
            else
                MergeMeshSelector(*pMeshSelector, *pSource);
            RemoveValue(m_meshSelectors, pSource);
            ForgetBinding();
        }
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        K3DPoseMaterialSelector *pSource = m_materialSelectors.GetAs(ppwszNames[i]);
        if (pSource != nullptr && pSource != pMaterialSelector)
        {
            // For material selectors only the disabled flag is merged. An existing target keeps
            // its own material names and sequence, and the source's are not carried over.
            if (pMaterialSelector == nullptr)
                pMaterialSelector = StoreCopy(m_materialSelectors, pwszName, *pSource);
            else
                pMaterialSelector->m_disabled = pMaterialSelector->m_disabled && pSource->m_disabled;
            RemoveValue(m_materialSelectors, pSource);
            ForgetBinding();
        }
    }
}

// Frame ranges, recording and capture -------------------------------------------

namespace {

typedef KSystem::KCriticalSectionLock Hold;

// Below it a weight counts as full.
constexpr double kFullWeight = 0.99999999;
// Visibility and material frames cannot be mixed, so they are copied only from this weight up. The
// limit is a little lower than kFullWeight: at 0.999995 joints and morphs are still blended while
// selectors are already copied.
constexpr double kSelectorWeight = 0.99999;

// Both poses' locks, the lower address first, so that two threads working
// on the same two poses in opposite roles cannot deadlock.
class PairHold
{
public:
    PairHold(K3DModelPose &a, K3DModelPose &b) : m_pFirst(&a < &b ? &a : &b), m_pSecond(&a < &b ? &b : &a)
    {
        m_pFirst->Lock();
        // When both arguments are the same pose, it is locked once here and released once in the
        // destructor.
        if (m_pSecond != m_pFirst)
            m_pSecond->Lock();
    }
    ~PairHold()
    {
        if (m_pSecond != m_pFirst)
            m_pSecond->Unlock();
        m_pFirst->Unlock();
    }
    // A copied hold would unlock both poses a second time.
    PairHold(const PairHold &) = delete;
    PairHold &operator=(const PairHold &) = delete;

private:
    K3DModelPose *m_pFirst, *m_pSecond;
};

// The product plus 0xffff fits in 64 bits for any two 32-bit values, but the quotient may exceed
// 32 bits and is then capped. Incomplete frames do not count: duration 1000 at rate 1966080 gives
// 30 frames, while duration 333 gives 9, its quotient being about 9.99.
uint32_t FrameCount(uint32_t duration, uint32_t rate)
{
    const uint64_t n = ((uint64_t)duration * rate + 0xffff) / 65536000ull;
    return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

// Folds a bad index, a null entry and an entry without a value into one null result, so the loops
// over the tables need a single test.
template <class T> T *EntryValue(K3DModelPose::Table<T> &table, uint32_t i)
{
    return i < table.GetLength() && table[i] != nullptr ? table[i]->m_value : nullptr;
}

template <class T> const wchar_t *EntryName(K3DModelPose::Table<T> &table, uint32_t i)
{
    return table[i]->m_key.GetTerminatedText();
}

// The frames [first, first + count) of a track (count < 0: to its end),
// never past its end; nothing when the track has no frame at first.
template <class T> void CopyRange(KSystem::KArray<T> &to, const KSystem::KArray<T> &from, uint64_t first, int64_t count)
{
    // The target is emptied before the source is read, so the two must be different arrays. It
    // also means that a range starting past the end leaves the target empty, not with old frames.
    to.RemoveAll();
    if (first >= from.GetLength())
        return;
    // With 10 elements and first 4, a count of 3 copies elements 4 to 6, a count of 20 stops at 9,
    // and a negative count copies 4 to 9. A count of 0 copies nothing.
    uint64_t end = from.GetLength();
    if (count >= 0 && first + (uint64_t)count < end)
        end = first + (uint64_t)count;
    if (end > first && to.Resize((uint32_t)(end - first)) == 0)
        for (uint64_t i = first; i < end; ++i)
            to[(uint32_t)(i - first)] = from[(uint32_t)i];
}

// The size arrives as 64 bits so that frames times targets is compared with the cap before it is
// narrowed. Above the cap the track keeps its old length.
void ResizeTrack(KSystem::KArray<float> &track, uint64_t n)
{
    if (n <= k3dMaxMorphWeights)
        track.Resize((uint32_t)n);
}

// The matrix's rotation, scale and offset (the 3x3 part and the
// translation divided by element 15).
void SplitMatrix(const K4DFloatMatrix &frame, K3DPoseTransform &transform, K3DVector &offset)
{
    const float(&f)[4][4] = frame.m;
    // Element 15 must not be zero, as everything is divided by it. The translation sits in the
    // last column: with f[3][3] = 2 and f[0][3] = 6, the x offset is 3.
    const double w = f[3][3];
    transform.FromMatrix(K3DMatrix(f[0][0] / w, f[0][1] / w, f[0][2] / w, f[1][0] / w, f[1][1] / w, f[1][2] / w,
                                   f[2][0] / w, f[2][1] / w, f[2][2] / w));
    offset = K3DVector(f[0][3] / w, f[1][3] / w, f[2][3] / w);
}

} // namespace

// Derived from duration and rate alone. Single tracks may be shorter or longer than this, so code
// that indexes a track has to check that track's own length.
uint32_t K3DModelPose::GetFrameCount() const
{
    return FrameCount(m_duration, m_frameRate);
}

// Gives this pose an entry for each enabled one of the source that it lacks, so that RecordSample,
// which skips names missing here, has somewhere to write. Existing joints and selectors are left
// as they are, while existing morphs gain the source's missing target names.
void K3DModelPose::AddMissingEntries(K3DModelPose &source)
{
    PairHold hold(*this, source);
    if (&source == this)
        return;
    for (uint32_t i = 0; i < source.m_joints.GetLength(); ++i)
    {
        const K3DPoseJoint *pSource = EntryValue(source.m_joints, i);
        const wchar_t *pwszName = EntryName(source.m_joints, i);
        if (pSource == nullptr || pSource->m_disabled || GetJoint(pwszName) != nullptr)
            continue;
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        if (pJoint == nullptr)
            continue;
        // Only the plain values are taken over. The new joint gets neither frame tracks nor the
        // source's physics blend; ResizeFrames can add frames later.
        pJoint->m_rotation = pSource->m_rotation;
        pJoint->m_zoom = pSource->m_zoom;
        pJoint->m_offset = pSource->m_offset;
        pJoint->m_boneHandle = pSource->m_boneHandle;
        pJoint->m_zRotation = pSource->m_zRotation;
        SetJoint(pwszName, pJoint);
    }
    for (uint32_t i = 0; i < source.m_morphs.GetLength(); ++i)
    {
        const K3DPoseMorph *pSource = EntryValue(source.m_morphs, i);
        const wchar_t *pwszName = EntryName(source.m_morphs, i);
        if (pSource == nullptr || pSource->m_disabled)
            continue;
        K3DPoseMorph *pMorph = GetMorph(pwszName);
        if (pMorph == nullptr)
        {
            pMorph = new K3DPoseMorph;
            // A new target list starts with a default-constructed name before the source's names
            // are added, just as in CaptureModel.
            if (pMorph == nullptr || k3dAddUniqueName(pMorph->m_targets, KSystem::KString()) < 0 ||
                SetMorph(pwszName, pMorph) == nullptr)
            {
                delete pMorph;
                continue;
            }
        }
        // Names already in the list are not added twice. Only names are handled here: m_weights
        // keeps its length, and MakeSingleFrame and ResizeFrames are what size it from the target
        // count.
        k3dAddUniqueName(pMorph->m_targets, pSource->m_target);
        for (uint32_t k = 0; k < pSource->m_targets.GetLength(); ++k)
            if (pSource->m_targets[k] != nullptr)
                k3dAddUniqueName(pMorph->m_targets, *pSource->m_targets[k]);
    }
    for (uint32_t i = 0; i < source.m_meshSelectors.GetLength(); ++i)
    {
        const K3DPoseMeshSelector *pSource = EntryValue(source.m_meshSelectors, i);
        const wchar_t *pwszName = EntryName(source.m_meshSelectors, i);
        if (pSource == nullptr || pSource->m_disabled || GetMeshSelector(pwszName) != nullptr)
            continue;
        K3DPoseMeshSelector *pSelector = new K3DPoseMeshSelector;
        if (pSelector == nullptr)
            continue;
        // A new selector starts out visible whatever the source says; the source's visibility
        // arrives only when it is recorded.
        pSelector->m_visible = true;
        SetMeshSelector(pwszName, pSelector);
    }
    for (uint32_t i = 0; i < source.m_materialSelectors.GetLength(); ++i)
    {
        const K3DPoseMaterialSelector *pSource = EntryValue(source.m_materialSelectors, i);
        const wchar_t *pwszName = EntryName(source.m_materialSelectors, i);
        if (pSource == nullptr || pSource->m_disabled || GetMaterialSelector(pwszName) != nullptr)
            continue;
        K3DPoseMaterialSelector *pSelector = new K3DPoseMaterialSelector;
        if (pSelector != nullptr)
            SetMaterialSelector(pwszName, pSelector);
    }
}

// Gives morphs and material selectors room for exactly one frame. Recording at time 0 stores joint
// values and mesh visibility in plain fields, but weights and material choices go only into their
// tracks, which must therefore exist. A morph with 5 targets gets 5 weights.
void K3DModelPose::MakeSingleFrame()
{
    Hold hold(&m_lock);
    for (uint32_t i = 0; i < m_morphs.GetLength(); ++i)
        if (K3DPoseMorph *pMorph = EntryValue(m_morphs, i))
            pMorph->m_weights.Resize(pMorph->m_targets.GetLength());
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i)
        if (K3DPoseMaterialSelector *pSelector = EntryValue(m_materialSelectors, i))
            pSelector->m_sequence.Resize(1);
}

// Writes one frame, the one that time falls on. Tracks are not lengthened and missing entries are
// not created, so AddMissingEntries and ResizeFrames or MakeSingleFrame belong before it.
void K3DModelPose::RecordFrom(K3DModelPose &source, double weight, double time, double sourceTime)
{
    // Both poses are sampled against this pose's duration.
    RecordSample(source, weight, time, sourceTime, false);
}

// Makes the target a copy of this pose and records pose B over it at time 0 with the given blend.
// Despite its name, weightB is passed on as the time at which pose B is sampled. When the target
// is this pose, the blend happens in place.
void K3DModelPose::BlendPose(K3DModelPose &poseB, double blend, K3DModelPose &target, double weightB)
{
    // Pose B as it was before the target, which it may be, is overwritten.
    std::unique_ptr<K3DModelPose> pPoseBBefore;
    if (&target != this)
    {
        // This hold ends with the block, before RecordSample locks its own pair. Keeping it would
        // mean taking a further lock out of address order, which is what PairHold exists to
        // prevent.
        PairHold hold(*this, target);
        if (&poseB == &target)
            pPoseBBefore.reset(new K3DModelPose(poseB));
        target = *this;
    }
    // Written as a negation so that NaN leaves here too, along with zero and negative blends. The
    // target is then a plain copy of this pose.
    if (!(blend > 0))
        return;
    target.RecordSample(pPoseBBefore != nullptr ? *pPoseBBefore : poseB, blend < 1 ? blend : 1.0, 0.0, weightB, true);
}

// Samples the source at sourceTime, mixes it with this pose's own sample at time, and writes the
// result into a single frame. Entries are matched by name, and those missing on this side are
// skipped. fSourceDuration chooses whose duration sourceTime is measured against.
void K3DModelPose::RecordSample(K3DModelPose &source, double weight, double time, double sourceTime,
                                bool fSourceDuration)
{
    PairHold hold(*this, source);
    K3DPoseFramePos pos;
    // The frame index comes from the pose's nominal frame count, not from any track, which is why
    // each track write below first checks the length.
    GetFramePosition(time, pos, GetFrameCount());
    const uint32_t f = pos.m_first;
    const bool fFull = weight >= kFullWeight;
    const uint32_t duration = m_duration;
    const uint32_t sourceDuration = fSourceDuration ? source.m_duration : m_duration;

    for (uint32_t i = 0; i < source.m_joints.GetLength(); ++i)
    {
        const K3DPoseJoint *pFrom = EntryValue(source.m_joints, i);
        K3DPoseJoint *pTo = pFrom != nullptr ? GetJoint(EntryName(source.m_joints, i)) : nullptr;
        if (pTo == nullptr)
            continue;
        K3DPoseTransform pose;
        K3DVector offset;
        double physBlend = 1.0;
        SampleJoint(sourceDuration, pose, offset, physBlend, *pFrom, sourceTime);
        // At full weight the present value would contribute nothing, so it is not sampled at all.
        if (!fFull)
        {
            K3DPoseTransform here;
            K3DVector offsetHere;
            double physHere = 1.0;
            SampleJoint(duration, here, offsetHere, physHere, *pTo, time);
            K3DPoseTransform::Interpolate(pose, weight, here, pose);
            // At weight 0.25 a source x of 8 over a present x of 4 gives 8 * 0.25 + 4 * 0.75 = 5.
            offset = K3DVector(offset.x * weight + offsetHere.x * (1 - weight),
                               offset.y * weight + offsetHere.y * (1 - weight),
                               offset.z * weight + offsetHere.z * (1 - weight));
            physBlend = (1 - weight) * physHere + weight * physBlend;
        }
        K3DMatrix r;
        pose.ToMatrix(r);
        // A joint may hold a matrix track, separate tracks, or both; each one that reaches frame f
        // is updated, so they keep agreeing with each other.
        if (f < pTo->m_matrixTrack.GetLength())
        {
            float(&m)[4][4] = pTo->m_matrixTrack[f].m;
            const double rows[3][4] = {
                {r.m00, r.m01, r.m02, offset.x}, {r.m10, r.m11, r.m12, offset.y}, {r.m20, r.m21, r.m22, offset.z}};
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 4; ++col)
                    m[row][col] = (float)rows[row][col];
            // The last row is reset as well, since the stored frame may have had another element
            // 15, and SplitMatrix divides by it.
            m[3][0] = m[3][1] = m[3][2] = 0;
            m[3][3] = 1;
        }
        if (f < pTo->m_rotationTrack.GetLength())
            pTo->m_rotationTrack[f] = pose.m_rotation;
        if (f < pTo->m_offsetTrack.GetLength())
            pTo->m_offsetTrack[f] = offset;
        if (f < pTo->m_zoomTrack.GetLength())
            pTo->m_zoomTrack[f] = pose.m_scale;
        if (f < pTo->m_physBlendTrack.GetLength())
            pTo->m_physBlendTrack[f] = (float)physBlend;
        // The plain fields stand for the start of the pose, so they follow only a recording at
        // exactly time 0.
        if (time == 0)
        {
            pTo->m_rotation = pose.m_rotation;
            pTo->m_offset = offset;
            pTo->m_zoom = pose.m_scale;
            pTo->m_physBlend = physBlend;
        }
    }

    // The two bindings are reused for all morphs; Prepare fits them to each pair's target counts,
    // and a morph for which it fails is skipped.
    MorphBinding from, to;
    for (uint32_t i = 0; i < source.m_morphs.GetLength(); ++i)
    {
        const K3DPoseMorph *pFrom = EntryValue(source.m_morphs, i);
        K3DPoseMorph *pTo = pFrom != nullptr ? GetMorph(EntryName(source.m_morphs, i)) : nullptr;
        if (pTo == nullptr)
            continue;
        const uint32_t nFrom = pFrom->m_targets.GetLength(), nTo = pTo->m_targets.GetLength();
        if (!from.Prepare(nFrom) || !to.Prepare(nTo))
            continue;
        // The source is bound against this morph's target list, so its m_targetMap gives, for each
        // source target, the index of that target here.
        from.BindTargets(*pFrom, pTo->m_targets, nullptr, nullptr);
        SampleMorphWeights(sourceDuration, sourceTime, from, *pFrom);
        to.BindTargets(*pTo, pTo->m_targets, nullptr, nullptr);
        // The present weights are sampled even at full weight, because the whole frame is written
        // back below and targets the source does not have must keep their values.
        SampleMorphWeights(duration, time, to, *pTo);
        for (uint32_t k = 0; k < nFrom; ++k)
        {
            const int32_t index = from.m_targetMap[k];
            // A source target without a counterpart here is ignored.
            if (index < 0 || (uint32_t)index >= nTo)
                continue;
            float &w = to.m_weights[(uint32_t)index];
            // At weight 0.25 a present weight of 0.2 and a source weight of 1 give 0.75 * 0.2 +
            // 0.25 * 1 = 0.4.
            w = fFull ? from.m_weights[k] : (float)((1 - weight) * w + weight * from.m_weights[k]);
        }
        // The frame is written only if all of it fits. With 5 targets, frame 2 covers weights 10
        // to 14 and needs at least 15; the 64-bit product keeps the test right for large frame
        // numbers.
        if (nTo != 0 && (uint64_t)pTo->m_weights.GetLength() >= ((uint64_t)f + 1) * nTo)
            for (uint32_t k = 0; k < nTo; ++k)
                pTo->m_weights[f * nTo + k] = to.m_weights[k];
    }

    if (weight < kSelectorWeight)
        return;
    for (uint32_t i = 0; i < source.m_meshSelectors.GetLength(); ++i)
    {
        const K3DPoseMeshSelector *pFrom = EntryValue(source.m_meshSelectors, i);
        K3DPoseMeshSelector *pTo = pFrom != nullptr ? GetMeshSelector(EntryName(source.m_meshSelectors, i)) : nullptr;
        if (pTo == nullptr)
            continue;
        // The plain flag is the source's answer when it has no sequence.
        uint8_t visible = pFrom->m_visible ? 1 : 0;
        if (pFrom->m_sequence.GetLength() != 0)
        {
            K3DPoseFramePos at;
            GetFramePosition(sourceDuration, sourceTime, at, pFrom->m_sequence.GetLength());
            visible = pFrom->m_sequence[at.m_first] != 0 ? 1 : 0;
        }
        if (pTo->m_sequence.GetLength() != 0)
        {
            K3DPoseFramePos at;
            // The position is worked out from this sequence's own length, not taken from f, so the
            // index lies within the sequence even when its length differs from the pose's frame
            // count.
            GetFramePosition(time, at, pTo->m_sequence.GetLength());
            pTo->m_sequence[at.m_first] = visible;
        }
        if (time == 0)
            pTo->m_visible = visible != 0;
    }
    for (uint32_t i = 0; i < source.m_materialSelectors.GetLength(); ++i)
    {
        const K3DPoseMaterialSelector *pFrom = EntryValue(source.m_materialSelectors, i);
        K3DPoseMaterialSelector *pTo =
            pFrom != nullptr ? GetMaterialSelector(EntryName(source.m_materialSelectors, i)) : nullptr;
        if (pTo == nullptr || pTo->m_sequence.GetLength() == 0)
            continue;
        K3DPoseFramePos at;
        GetFramePosition(time, at, pTo->m_sequence.GetLength());
        // A source sequence too short to have this frame leaves the present value as it is.
        if (at.m_first < pFrom->m_sequence.GetLength())
            pTo->m_sequence[at.m_first] = pFrom->m_sequence[at.m_first];
    }
}

// Adds entries for what the model has and the pose lacks; entries already present are never
// overwritten. Bit 1 of nFlags selects the bones, bit 2 the morphs and bit 4 the mesh selectors,
// in any combination.
void K3DModelPose::CaptureModel(K3DSkeletalModelInterface *pModel, uint32_t nFlags)
{
    if (pModel == nullptr)
        return;
    Hold hold(&m_lock);
    if ((nFlags & 1) != 0)
        for (uint32_t i = 0; i < pModel->GetBoneCount(); ++i)
        {
            K3DModelBoneSpace *pBone = pModel->GetBoneAt(i);
            const wchar_t *pwszName = pModel->GetBoneName(i);
            // Bones flagged as physics are left out, as are bones that already have a joint here.
            if (pBone == nullptr || (pBone->GetFlags() & K3DModelBoneSpace::flagPhysics) != 0 ||
                GetJoint(pwszName) != nullptr)
                continue;
            K3DPoseJoint *pJoint = new K3DPoseJoint;
            if (pJoint == nullptr)
                continue;
            K3DPoseTransform transform;
            // Only rotation and scale come from the local matrix. The offset is the bone's own
            // position offset, not the translation of that matrix.
            transform.FromMatrix(pBone->GetLocalMatrix());
            pJoint->m_rotation = transform.m_rotation;
            pJoint->m_zoom = transform.m_scale;
            pJoint->m_offset = pBone->GetPositionOffset();
            pJoint->m_boneHandle = pBone->GetHandle();
            SetJoint(pwszName, pJoint);
        }
    // 6 is 2 | 4: with neither morphs nor mesh selectors asked for, the mesh groups need not be
    // walked.
    if ((nFlags & 6) == 0)
        return;
    // The named meshes: the mesh groups of the base model, else the model's,
    // in table order.
    K3DSkeletalModelInterface *pTables = pModel->GetTableModel();
    for (uint32_t i = 0; i < pTables->GetMeshGroupCount(); ++i)
    {
        const K3DMeshGroupRecord *pGroup = pTables->GetMeshGroupAt(i);
        const wchar_t *pwszName = pTables->GetMeshGroupName(i);
        if (pGroup == nullptr)
            continue;
        // The groups come from the table model, but the morph names are asked of the model itself,
        // through the group's first mesh. A group without morph names gets no morph entry.
        const KSystem::KObjectArray<KSystem::KString> *pTargets = pModel->GetMeshMorphNames(pGroup->m_firstMesh);
        if ((nFlags & 2) != 0 && pTargets != nullptr && pTargets->GetLength() != 0 && GetMorph(pwszName) == nullptr)
        {
            K3DPoseMorph *pMorph = new K3DPoseMorph;
            if (pMorph != nullptr && k3dAddUniqueName(pMorph->m_targets, KSystem::KString()) >= 0)
            {
                for (uint32_t k = 0; k < pTargets->GetLength(); ++k)
                    if ((*pTargets)[k] != nullptr)
                        k3dAddUniqueName(pMorph->m_targets, *(*pTargets)[k]);
                SetMorph(pwszName, pMorph);
            }
            else
                delete pMorph;
        }
        if ((nFlags & 4) != 0 && GetMeshSelector(pwszName) == nullptr)
        {
            K3DPoseMeshSelector *pSelector = new K3DPoseMeshSelector;
            if (pSelector == nullptr)
                continue;
            pSelector->m_visible = true;
            SetMeshSelector(pwszName, pSelector);
        }
    }
}

// Sets the number of frames in the tracks only; duration and frame rate do not change, so
// GetFrameCount returns the same as before.
void K3DModelPose::ResizeFrames(uint32_t n)
{
    // Above the cap no track is touched, so the pose stays as it was.
    if (n > k3dMaxPoseTrackFrames)
        return;
    Hold hold(&m_lock);
    for (uint32_t i = 0; i < m_joints.GetLength(); ++i)
        if (K3DPoseJoint *pJoint = EntryValue(m_joints, i))
        {
            // Only the matrix and physics blend tracks are sized. Separate rotation, offset and
            // zoom tracks keep their lengths.
            pJoint->m_matrixTrack.Resize(n);
            pJoint->m_physBlendTrack.Resize(n);
        }
    // A morph needs one weight per target and frame: 30 frames of 4 targets make 120 weights. A
    // morph whose total passes the weight cap keeps its old length while the other tracks are
    // resized.
    for (uint32_t i = 0; i < m_morphs.GetLength(); ++i)
        if (K3DPoseMorph *pMorph = EntryValue(m_morphs, i))
            ResizeTrack(pMorph->m_weights, (uint64_t)n * pMorph->m_targets.GetLength());
    for (uint32_t i = 0; i < m_meshSelectors.GetLength(); ++i)
        if (K3DPoseMeshSelector *pSelector = EntryValue(m_meshSelectors, i))
            pSelector->m_sequence.Resize(n);
    for (uint32_t i = 0; i < m_materialSelectors.GetLength(); ++i)
        if (K3DPoseMaterialSelector *pSelector = EntryValue(m_materialSelectors, i))
            pSelector->m_sequence.Resize(n);
}

// Replaces this pose with the source's frames from first to last, both included. A negative first
// starts at frame 0, and a negative last takes everything up to the end.
void K3DModelPose::CopyFrames(K3DModelPose &source, int32_t first, int32_t last)
{
    PairHold hold(*this, source);
    if (&source == this)
    {
        // Cut from a copy, as this pose's tables are replaced.
        K3DModelPose copy(source);
        // The inner call locks this pose again while the outer hold is still in place, so the lock
        // must allow the same thread to enter twice.
        CopyFrames(copy, first, last);
        return;
    }
    const uint64_t from = first > 0 ? (uint64_t)first : 0;
    const uint32_t n = source.GetFrameCount();
    const int64_t end = last < 0 ? (int64_t)n : (int64_t)last;
    // J frames from the first; a negative J copies to the end of each
    // track, and the duration counts the frames that reach the end.
    const int64_t count = end - (int64_t)from + 1;
    // Frames 2 to 5 give a count of 4. With first 8 and last 3 the count is -4: each track is
    // copied from frame 8 to its end, and in a 10-frame source the duration covers 2 frames.
    const uint64_t durationFrames = count >= 0 ? (uint64_t)count : (n > from ? n - from : 0);
    // Everything below only adds entries, so the old ones have to go first.
    Clear();
    m_reserved = source.m_reserved;
    m_frameRate = source.m_frameRate;
    // A pose without a frame rate has no frames to time: duration 0.
    const uint64_t duration = source.m_frameRate != 0 ? durationFrames * 65536000ull / source.m_frameRate : 0;
    // Four frames at rate 1966080 give 262144000 / 1966080, cut down to a duration of 133. Results
    // beyond 32 bits are capped, not wrapped.
    m_duration = duration > UINT32_MAX ? UINT32_MAX : (uint32_t)duration;

    for (uint32_t i = 0; i < source.m_joints.GetLength(); ++i)
    {
        const K3DPoseJoint *pFrom = EntryValue(source.m_joints, i);
        if (pFrom == nullptr)
            continue;
        K3DPoseJoint *pJoint = new K3DPoseJoint;
        if (pJoint == nullptr)
            continue;
        pJoint->CopyParams(*pFrom);
        pJoint->m_disabled = pFrom->m_disabled;
        CopyRange(pJoint->m_matrixTrack, pFrom->m_matrixTrack, from, count);
        CopyRange(pJoint->m_rotationTrack, pFrom->m_rotationTrack, from, count);
        CopyRange(pJoint->m_offsetTrack, pFrom->m_offsetTrack, from, count);
        CopyRange(pJoint->m_zoomTrack, pFrom->m_zoomTrack, from, count);
        CopyRange(pJoint->m_physBlendTrack, pFrom->m_physBlendTrack, from, count);
        // The plain values must match the first frame of the cut, not that of the source. The
        // matrix track is applied first and the separate tracks after it, so where a joint has
        // both, the separate ones decide.
        if (pJoint->m_matrixTrack.GetLength() != 0)
        {
            K3DPoseTransform transform;
            SplitMatrix(pJoint->m_matrixTrack[0], transform, pJoint->m_offset);
            pJoint->m_rotation = transform.m_rotation;
            pJoint->m_zoom = transform.m_scale;
        }
        if (pJoint->m_rotationTrack.GetLength() != 0)
            pJoint->m_rotation = pJoint->m_rotationTrack[0];
        if (pJoint->m_offsetTrack.GetLength() != 0)
            pJoint->m_offset = pJoint->m_offsetTrack[0];
        if (pJoint->m_zoomTrack.GetLength() != 0)
            pJoint->m_zoom = pJoint->m_zoomTrack[0];
        if (pJoint->m_physBlendTrack.GetLength() != 0)
            pJoint->m_physBlend = pJoint->m_physBlendTrack[0];
        SetJoint(EntryName(source.m_joints, i), pJoint);
    }
    for (uint32_t i = 0; i < source.m_morphs.GetLength(); ++i)
    {
        const K3DPoseMorph *pFrom = EntryValue(source.m_morphs, i);
        if (pFrom == nullptr)
            continue;
        K3DPoseMorph *pMorph = new K3DPoseMorph;
        if (pMorph == nullptr)
            continue;
        pMorph->m_disabled = pFrom->m_disabled;
        pMorph->m_target = pFrom->m_target;
        // A partly copied target list would shift the meaning of the weights, so such a morph is
        // dropped whole.
        if (!CopyStrings(pMorph->m_targets, pFrom->m_targets))
        {
            delete pMorph;
            continue;
        }
        const uint64_t c = pFrom->m_targets.GetLength();
        // The range is counted in weights here, so it is scaled by the target count: 3 frames from
        // frame 2 with 5 targets are 15 weights from index 10. Any negative count becomes -1,
        // which CopyRange reads as up to the end.
        if (c != 0)
            CopyRange(pMorph->m_weights, pFrom->m_weights, from * c, count >= 0 ? (int64_t)(count * (int64_t)c) : -1);
        SetMorph(EntryName(source.m_morphs, i), pMorph);
    }
    for (uint32_t i = 0; i < source.m_meshSelectors.GetLength(); ++i)
    {
        const K3DPoseMeshSelector *pFrom = EntryValue(source.m_meshSelectors, i);
        K3DPoseMeshSelector *pSelector = pFrom != nullptr ? new K3DPoseMeshSelector : nullptr;
        if (pSelector == nullptr)
            continue;
        pSelector->m_disabled = pFrom->m_disabled;
        pSelector->m_visible = pFrom->m_visible;
        CopyRange(pSelector->m_sequence, pFrom->m_sequence, from, count);
        // As with the joints, the plain flag follows the first frame of the cut; without frames,
        // the source's flag copied above stays.
        if (pSelector->m_sequence.GetLength() != 0)
            pSelector->m_visible = pSelector->m_sequence[0] != 0;
        SetMeshSelector(EntryName(source.m_meshSelectors, i), pSelector);
    }
    for (uint32_t i = 0; i < source.m_materialSelectors.GetLength(); ++i)
    {
        const K3DPoseMaterialSelector *pFrom = EntryValue(source.m_materialSelectors, i);
        K3DPoseMaterialSelector *pSelector = pFrom != nullptr ? new K3DPoseMaterialSelector : nullptr;
        if (pSelector == nullptr)
            continue;
        pSelector->m_disabled = pFrom->m_disabled;
        if (!CopyStrings(pSelector->m_materialNames, pFrom->m_materialNames))
        {
            delete pSelector;
            continue;
        }
        CopyRange(pSelector->m_sequence, pFrom->m_sequence, from, count);
        SetMaterialSelector(EntryName(source.m_materialSelectors, i), pSelector);
    }
}

} // namespace KovaraGL
