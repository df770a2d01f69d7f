// The pose records: heap allocation, copies and the joint helpers.
#include "threed/anim/k3d_pose_records.h"

#include "base/nsl_heap.h"
#include "threed/anim/k3d_pose_transform.h"

#include <cmath>

namespace KovaraGL {

namespace {

// Frames closer than this to the first count as equal.
const double kSameFrame = 1e-8;

// Measured component by component, so q and -q lie 2 apart for a unit quaternion although they
// stand for the same rotation; a track that flips sign is not folded.
double Distance(const K3DQuaternion &a, const K3DQuaternion &b)
{
    const double w = a.w - b.w, x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return std::sqrt(w * w + x * x + y * y + z * z);
}

double Distance(const K3DVector &a, const K3DVector &b)
{
    const double x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return std::sqrt(x * x + y * y + z * z);
}

// Both values are widened before the subtraction. Neighbouring floats near 1 are about 1e-7 apart,
// more than kSameFrame, so there only equal values pass.
double Distance(float a, float b)
{
    return std::fabs((double)a - (double)b);
}

// When every frame of the track lies within kSameFrame of the first: the
// first frame into the static value and the track freed.
template <class T> void CompactTrack(KSystem::KArray<T> &track, T &value)
{
    const uint32_t n = track.GetLength();
    if (n == 0)
        return;
    // The negated test makes a NaN distance count as a change, which keeps the track. A track of
    // one frame skips the loop and is folded.
    for (uint32_t i = 1; i < n; ++i)
        if (!(Distance(track[i], track[0]) <= kSameFrame))
            return;
    // The value has to be taken before RemoveAll, which drops the frame it is read from.
    value = track[0];
    track.RemoveAll();
}

// Exact comparison: a NaN element differs even from itself and keeps the track, while 0 and -0
// count as equal.
bool SameFloats(const K4DFloatMatrix &a, const K4DFloatMatrix &b)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!(a.m[i][j] == b.m[i][j]))
                return false;
    return true;
}

// Duplicates a list of owned strings; a string that cannot be had stays a
// null slot, which IsCompleteCopyOf reports.
void CopyStrings(KSystem::KObjectArray<KSystem::KString> &to, const KSystem::KObjectArray<KSystem::KString> &from)
{
    // When Reserve fails the list stays shorter than its source, and SameStrings sees that by the
    // length.
    if (to.Reserve(from.GetLength()) != 0)
        return;
    for (uint32_t i = 0; i < from.GetLength(); ++i)
    {
        const KSystem::KString *pSource = from[i];
        // A null source slot is copied as a null slot, so later names keep the positions that
        // weights and sequences refer to.
        KSystem::KString *pCopy = pSource != nullptr ? new KSystem::KString(*pSource) : nullptr;
        to.Add(pCopy);
    }
}

template <class T> bool SameLength(const KSystem::KArray<T> &a, const KSystem::KArray<T> &b)
{
    return a.GetLength() == b.GetLength();
}

// Looks for lost storage, not for equal text: list length, null slots and string lengths are
// compared, so "ab" and "cd" pass as the same.
bool SameStrings(const KSystem::KObjectArray<KSystem::KString> &a, const KSystem::KObjectArray<KSystem::KString> &b)
{
    if (a.GetLength() != b.GetLength())
        return false;
    for (uint32_t i = 0; i < a.GetLength(); ++i)
    {
        if ((a[i] == nullptr) != (b[i] == nullptr))
            return false;
        if (a[i] != nullptr && a[i]->GetLength() != b[i]->GetLength())
            return false;
    }
    return true;
}

} // namespace

void *K3DPoseHeapRecord::operator new(size_t nSize) noexcept
{
    // Because this operator is noexcept, a null result makes the new expression skip the
    // constructor and yield null; callers test the pointer instead of catching an exception.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void K3DPoseHeapRecord::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

void K3DPoseJointTransform::SetRotationFromDirection(const K3DVector &direction)
{
    // Only m_rotation is written. The sine goes to RotateOnVectorOf before the cosine: with
    // m_zRotation 90 the angle is pi/2 and the call gets about 1 and 0.
    K3DMatrix v, z;
    v.VectorRotationOf(direction, m_boneHandle);
    const double angle = m_zRotation * (3.14159265358979323846 / 180.0);
    z.RotateOnVectorOf(m_boneHandle, std::sin(angle), std::cos(angle));
    m_rotation.FromMatrix(z * v);
}

void K3DPoseJoint::CompactTracks()
{
    const uint32_t nFrames = m_matrixTrack.GetLength();
    bool bConstant = nFrames > 0;
    for (uint32_t i = 1; bConstant && i < nFrames; ++i)
        bConstant = SameFloats(m_matrixTrack[i], m_matrixTrack[0]);
    if (bConstant)
    {
        // Dividing by the corner element w turns the homogeneous matrix into a plain one: with w 2
        // and f[0][3] 6, the x offset is 3. The translation sits in the last column.
        const float(&f)[4][4] = m_matrixTrack[0].m;
        const double w = f[3][3];
        const K3DMatrix m(f[0][0] / w, f[0][1] / w, f[0][2] / w, f[1][0] / w, f[1][1] / w, f[1][2] / w, f[2][0] / w,
                          f[2][1] / w, f[2][2] / w);
        K3DPoseTransform transform;
        transform.FromMatrix(m);
        m_rotation = transform.m_rotation;
        m_zoom = transform.m_scale;
        m_offset = K3DVector(f[0][3] / w, f[1][3] / w, f[2][3] / w);
        // f refers to storage inside the track, so the track may be emptied only after the last
        // read through f.
        m_matrixTrack.RemoveAll();
    }
    CompactTrack(m_rotationTrack, m_rotation);
    CompactTrack(m_offsetTrack, m_offset);
    CompactTrack(m_zoomTrack, m_zoom);
    // CompactTrack needs a value of the track's own type, so the double goes through a float copy.
    // It is written back only when a track was really folded; otherwise a static 0.1 would come
    // back rounded to float precision.
    float physBlend = (float)m_physBlend;
    const bool bHadBlend = m_physBlendTrack.GetLength() > 0;
    CompactTrack(m_physBlendTrack, physBlend);
    if (bHadBlend && m_physBlendTrack.GetLength() == 0)
        m_physBlend = physBlend;
}

// Compares frame counts only, since a track that lost its storage comes out shorter. The static
// values and m_disabled are not looked at.
bool K3DPoseJoint::IsCompleteCopyOf(const K3DPoseJoint &joint) const
{
    return SameLength(m_matrixTrack, joint.m_matrixTrack) && SameLength(m_rotationTrack, joint.m_rotationTrack) &&
           SameLength(m_offsetTrack, joint.m_offsetTrack) && SameLength(m_zoomTrack, joint.m_zoomTrack) &&
           SameLength(m_physBlendTrack, joint.m_physBlendTrack);
}

// The target list owns its strings, so CopyStrings fills it in the body; a loss there does not
// stop the constructor, and callers find it with IsCompleteCopyOf.
K3DPoseMorph::K3DPoseMorph(const K3DPoseMorph &morph)
    : K3DPoseHeapRecord(), m_disabled(morph.m_disabled), m_target(morph.m_target), m_weights(morph.m_weights)
{
    CopyStrings(m_targets, morph.m_targets);
}

bool K3DPoseMorph::IsCompleteCopyOf(const K3DPoseMorph &morph) const
{
    return m_target.GetLength() == morph.m_target.GetLength() && SameStrings(m_targets, morph.m_targets) &&
           SameLength(m_weights, morph.m_weights);
}

bool K3DPoseMeshSelector::IsCompleteCopyOf(const K3DPoseMeshSelector &selector) const
{
    return SameLength(m_sequence, selector.m_sequence);
}

// The names are duplicated, but m_materials copies plain pointers: both selectors then refer to
// the same materials, which neither owns.
K3DPoseMaterialSelector::K3DPoseMaterialSelector(const K3DPoseMaterialSelector &selector)
    : K3DPoseHeapRecord(), m_disabled(selector.m_disabled), m_materials(selector.m_materials),
      m_sequence(selector.m_sequence)
{
    CopyStrings(m_materialNames, selector.m_materialNames);
}

bool K3DPoseMaterialSelector::IsCompleteCopyOf(const K3DPoseMaterialSelector &selector) const
{
    return SameStrings(m_materialNames, selector.m_materialNames) && SameLength(m_materials, selector.m_materials) &&
           SameLength(m_sequence, selector.m_sequence);
}

// The first match wins. Null slots are skipped yet still counted, so in the list "a", null, "b"
// the name "b" gives 2.
int32_t k3dIndexOfName(const KSystem::KObjectArray<KSystem::KString> &names, const KSystem::KString &name)
{
    for (uint32_t i = 0; i < names.GetLength(); ++i)
        if (names[i] != nullptr && names[i]->Compare(name) == 0)
            return (int32_t)i;
    return -1;
}

int32_t k3dAddUniqueName(KSystem::KObjectArray<KSystem::KString> &names, const KSystem::KString &name)
{
    const int32_t index = k3dIndexOfName(names, name);
    if (index >= 0)
        return index;
    // The list takes ownership once Add succeeds; on failure the string still belongs here and is
    // deleted. With "a" and "b" present, adding "b" returns 1 without allocating, and adding "c"
    // returns 2.
    KSystem::KString *pName = new KSystem::KString(name);
    const int added = pName != nullptr ? names.Add(pName) : -1;
    if (added < 0)
        delete pName;
    return added;
}

} // namespace KovaraGL
