// Poses, pose animations and their Bezier splines.
#include "legacy/threed/n3d_pose.h"

#include "base/system/nsl_file_object.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Builds skeletal animation from named poses, and loads and saves both the poses and the pose
// sequences. What an animation stores is its name and a list of entries, each with a pose name, a
// duration and a tangent scale; Read and Write handle nothing else. Build looks the poses up in a
// model and turns the entries into one rotation and one position spline per bone, and Apply
// evaluates those splines at a given time and writes the joints' local transforms. Build therefore
// has to run after Read before Apply has anything to move, and the joints it found must still
// exist when Apply runs. Neighbouring segments share an end point, so k segments take 3k + 1
// points.
NSL_IMPLEMENT_RUNTIME_CLASS(N3DBonePolygonModel::N3DPoseAnimation, NSLObject)

namespace {

typedef N3DBonePolygonModel::N3DPoseAnimation Animation;

// A stored pose entry: the name length word, at least no units, 80 bytes.
constexpr uint64_t kMinPoseEntryBytes = 4 + 80;
// A stored animation entry: the name length word and 16 bytes.
constexpr uint64_t kMinAnimationEntryBytes = 4 + 16;
constexpr float kThird = 0.33333334f;

// The spline steps over points of N floats (3 for positions, 4 for
// quaternions).
template <int N> struct Points
{
    static float *At(float *p, uint32_t i) { return p + N * size_t(i); }
    static const float *At(const float *p, uint32_t i) { return p + N * size_t(i); }

    static void Copy(float *pDst, const float *pSrc) { std::memcpy(pDst, pSrc, N * sizeof(float)); }

    // Writes the four control points of a first segment. The first handle sits on p0, so the curve
    // leaves p0 with zero speed; the last handle lies on the line back towards p0, v thirds of the
    // way. With p0 = 0, p1 = 9 and v = 1 the points are 0, 0, 6, 9.
    static void Start(float *p, const float *p0, const float *p1, double v)
    {
        Copy(At(p, 0), p0);
        Copy(At(p, 1), p0);
        for (int c = 0; c < N; ++c)
        {
            const float d = (p1[c] - p0[c]) * float(v);
            At(p, 2)[c] = p1[c] - d * kThird;
        }
        Copy(At(p, 3), p1);
    }

    // Adds segment k, counted from 0, behind k existing ones; p must already have room for 3k + 4
    // points. The outgoing handle continues the incoming handle's line, scaled by r, so the
    // direction does not break at the join. With points 0, 0, 6, 9, t = 12 and r = v = 1, the last
    // handle step is 3, which gives 12, 13, 12 as the new points.
    static void Append(float *p, uint32_t k, const float *t, double r, double v)
    {
        const float *l = At(p, 3 * k), *cp = At(p, 3 * k - 1);
        float out1[N], out2[N];
        for (int c = 0; c < N; ++c)
        {
            const float d = l[c] - cp[c];
            // The end handle aims from t at this point, which lies ahead of the join along its
            // tangent, so the curve bends into t instead of running straight to it.
            const float a = l[c] + 1.5f * d;
            out1[c] = l[c] + float(r) * d;
            out2[c] = t[c] + (a - t[c]) * float(2.0 * v / 3.0);
        }
        Copy(At(p, 3 * k + 1), out1);
        Copy(At(p, 3 * k + 2), out2);
        Copy(At(p, 3 * k + 3), t);
    }

    // Writes two segments, seven points, through p0, p1 and p2. The tangent at p1 runs parallel to
    // p2 - p0, with b scaling the handle before p1 and c the one after it; a and d scale the
    // handles at the two ends. With 0, 6, 12, a = 0 and b = c = d = 1 the points are 0, 0, 4, 6,
    // 8, 10, 12.
    static void ThroughThree(float *p, const float *p0, const float *p1, const float *p2, double a, double b, double c,
                             double d)
    {
        // Results are gathered here first because p0, p1 and p2 may themselves lie in the array p
        // that is being rewritten.
        float q[7][N];
        for (int i = 0; i < N; ++i)
        {
            const float e = p2[i] - p0[i];
            q[0][i] = p0[i];
            q[1][i] = p0[i] + ((p1[i] - e * float(b / 4.0)) - p0[i]) * float(2.0 * a / 3.0);
            q[2][i] = p1[i] - e * float(b / 6.0);
            q[3][i] = p1[i];
            q[4][i] = p1[i] + e * float(c / 6.0);
            q[5][i] = p2[i] + ((p1[i] + e * float(c / 4.0)) - p2[i]) * float(2.0 * d / 3.0);
            q[6][i] = p2[i];
        }
        for (uint32_t i = 0; i < 7; ++i)
            Copy(At(p, i), q[i]);
    }

    // Evaluates the curve at u, where 0 to 1 spans the whole spline and each segment gets an equal
    // share, whatever its duration. With fewer than four points there is no segment and pOut is
    // left unwritten, so callers must check the count first.
    static void Evaluate(const float *p, uint32_t nCount, double u, float *pOut)
    {
        if (nCount <= 3)
            return;
        const uint32_t k = (nCount - 1) / 3;
        uint32_t i = 0;
        // Finds the first segment whose end is not before u; a u beyond 1 stays in the last one.
        // With 7 points k is 2, so u = 0.75 picks segment 1 with t = (0.75 - 0.5) * 2 = 0.5, while
        // u = 0.5 still belongs to segment 0 with t = 1, the shared point.
        while (i + 1 < k && !(u <= double(i + 1) / k))
            ++i;
        const double t = (u - double(i) / k) * k, s = 1.0 - t;
        const float w0 = float(s * s * s), w1 = float(3.0 * t * s * s), w2 = float(3.0 * t * t * s),
                    w3 = float(t * t * t);
        const float *q = At(p, 3 * i);
        for (int c = 0; c < N; ++c)
            pOut[c] = w0 * q[c] + w1 * q[N + c] + w2 * q[2 * N + c] + w3 * q[3 * N + c];
    }
};

// A point's floats (the structures are plain runs of floats).
template <class T> const float *F(const T &p)
{
    return reinterpret_cast<const float *>(&p);
}
template <class T> float *F(T &p)
{
    return reinterpret_cast<float *>(&p);
}

// Resizes a malloc block and keeps its contents, which appending to a spline relies on; added
// elements are uninitialised. Zero frees the block and succeeds. On failure the old block and
// pointer stay valid, so the caller must leave its count unchanged.
template <class T> bool ResizeArray(T *&p, uint32_t n)
{
    if (n == 0)
    {
        std::free(p);
        p = nullptr;
        return true;
    }
    // The result goes to a separate pointer because a failed realloc returns null without freeing
    // the old block.
    void *q = std::realloc(p, size_t(n) * sizeof(T));
    if (q == nullptr)
        return false;
    p = static_cast<T *>(q);
    return true;
}

bool ReadExact(NSLFileObject *pFile, void *pBuffer, uint32_t nBytes)
{
    return pFile->Read(pBuffer, nBytes) == nBytes;
}

} // namespace

// Points<3> steps through vector arrays three floats at a time, so padding in the structure would
// misplace each point after the first.
static_assert(sizeof(K3DFloatVector) == 12, "a position point is three floats");

// ---------------------------------------------------------------------------
// Poses

N3DBonePolygonModel::N3DPose::N3DPose(const N3DPose &source)
{
    *this = source;
}

// Makes a deep copy: each entry is duplicated, so the two poses share no data. The self check has
// to come before RemoveAll, which would otherwise empty the source.
N3DBonePolygonModel::N3DPose &N3DBonePolygonModel::N3DPose::operator=(const N3DPose &source)
{
    if (&source == this)
        return *this;
    RemoveAll();
    for (uint32_t i = 0; i < source.GetSize(); ++i)
    {
        const Element *pElement = source.GetAt(i);
        if (pElement == nullptr || pElement->GetValue() == nullptr)
            continue;
        SetAt(new POSE_ENTRY(*pElement->GetValue()), pElement->GetKey());
    }
    return *this;
}

// Replaces the contents with a word count followed by name and entry pairs. A failure part way
// leaves the entries read so far in place, so callers must look at the result.
NSLResult N3DBonePolygonModel::N3DPose::Read(NSLFileObject *pFile)
{
    RemoveAll();
    uint32_t n;
    // The count comes from the file, so it is checked against a fixed limit and against the bytes
    // left before any entry is allocated. At 84 bytes minimum per entry, a count of 100 needs at
    // least 8400 bytes; the 64-bit product cannot wrap.
    if (pFile == nullptr || !N3DReadStreamWord(pFile, n) || n > maxRecordCount ||
        uint64_t(n) * kMinPoseEntryBytes > N3DStreamBytesLeft(pFile))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < n; ++i)
    {
        NWideString name;
        POSE_ENTRY entry;
        if (N3DReadStreamName(pFile, name, maxBoneNameUnits) != NSL_RESULT_SUCCESS ||
            !ReadExact(pFile, &entry, sizeof(entry)))
            return NSL_RESULT_FAILED;
        if (SetAt(new POSE_ENTRY(entry), name) < 0)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// The count is written first and covers each slot, so a null entry must fail the write; skipping
// it would leave the count larger than the number of records. Output written before a failure
// stays in the file.
NSLResult N3DBonePolygonModel::N3DPose::Write(NSLFileObject *pFile) const
{
    if (pFile == nullptr || !N3DWriteStreamWord(pFile, GetSize()))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < GetSize(); ++i)
    {
        const Element *pElement = GetAt(i);
        if (pElement == nullptr || pElement->GetValue() == nullptr ||
            N3DWriteStreamName(pFile, pElement->GetKey()) != NSL_RESULT_SUCCESS ||
            pFile->Write(pElement->GetValue(), sizeof(POSE_ENTRY)) != sizeof(POSE_ENTRY))
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Bone animations

N3DBonePolygonModel::N3DBoneAnimation::N3DBoneAnimation()
    : m_pJoint(nullptr), m_pRotationPoints(nullptr), m_nRotationPoints(0), m_pPositionPoints(nullptr),
      m_nPositionPoints(0), m_rTangentScale(0)
{}

// Delegating to the default constructor sets both pointers to null and both counts to 0 before
// ResizeArray passes the pointers to realloc. If an allocation fails, that array simply stays
// empty with count 0. The joint pointer is shared with the source, not duplicated.
N3DBonePolygonModel::N3DBoneAnimation::N3DBoneAnimation(const N3DBoneAnimation &source) : N3DBoneAnimation()
{
    m_pJoint = source.m_pJoint;
    m_rTangentScale = source.m_rTangentScale;
    for (uint32_t i = 0; i < source.m_durations.GetSize(); ++i)
        m_durations.Add(source.m_durations.GetAt(i));
    if (ResizeArray(m_pRotationPoints, source.m_nRotationPoints))
    {
        m_nRotationPoints = source.m_nRotationPoints;
        if (m_nRotationPoints != 0)
            std::memcpy(m_pRotationPoints, source.m_pRotationPoints, m_nRotationPoints * sizeof(N3D_QUATERNION));
    }
    if (ResizeArray(m_pPositionPoints, source.m_nPositionPoints))
    {
        m_nPositionPoints = source.m_nPositionPoints;
        if (m_nPositionPoints != 0)
            std::memcpy(m_pPositionPoints, source.m_pPositionPoints, m_nPositionPoints * sizeof(K3DFloatVector));
    }
}

N3DBonePolygonModel::N3DBoneAnimation::~N3DBoneAnimation()
{
    std::free(m_pRotationPoints);
    std::free(m_pPositionPoints);
}

// Sums in 64 bits because the 32-bit durations of a long animation can exceed 32 bits together.
uint64_t N3DBonePolygonModel::N3DBoneAnimation::GetTotalDuration() const
{
    uint64_t n = 0;
    for (uint32_t i = 0; i < m_durations.GetSize(); ++i)
        n += m_durations.GetAt(i);
    return n;
}

// Gives both splines the same number of points. Each count is updated straight after its own
// array, so it never claims more points than the block holds, even if the second resize fails.
bool N3DBonePolygonModel::N3DBoneAnimation::ResizePoints(uint32_t n)
{
    if (!ResizeArray(m_pRotationPoints, n))
        return false;
    m_nRotationPoints = n;
    if (!ResizeArray(m_pPositionPoints, n))
        return false;
    m_nPositionPoints = n;
    return true;
}

// ---------------------------------------------------------------------------
// Pose animations

N3DBonePolygonModel::N3DPoseAnimation::N3DPoseAnimation() : m_nTotalTime(0) {}

N3DBonePolygonModel::N3DPoseAnimation::~N3DPoseAnimation() {}

// Copies the stored entries and the built splines, so the copy can be applied without a new Build.
// Its splines still point at the same joints as the source's and move the same model.
N3DBonePolygonModel::N3DPoseAnimation &N3DBonePolygonModel::N3DPoseAnimation::operator=(const N3DPoseAnimation &source)
{
    if (&source == this)
        return *this;
    Clear();
    m_wstrName = source.m_wstrName;
    for (uint32_t i = 0; i < source.m_entries.GetSize(); ++i)
        if (const N3DPoseAnimationEntry *pEntry = source.m_entries.GetAt(i))
            m_entries.Add(new N3DPoseAnimationEntry(*pEntry));
    for (uint32_t i = 0; i < source.m_boneAnimations.GetSize(); ++i)
    {
        const auto *pElement = source.m_boneAnimations.GetAt(i);
        if (pElement != nullptr && pElement->GetValue() != nullptr)
            m_boneAnimations.SetAt(new N3DBoneAnimation(*pElement->GetValue()), pElement->GetKey());
    }
    // Set last because Clear has reset it to 0.
    m_nTotalTime = source.m_nTotalTime;
    return *this;
}

void N3DBonePolygonModel::N3DPoseAnimation::Clear()
{
    m_wstrName = NWideString();
    m_entries.RemoveAll();
    ClearBuild();
}

// Drops only what Build derives. The name and entries stay, so Build can be run again on them.
void N3DBonePolygonModel::N3DPoseAnimation::ClearBuild()
{
    m_boneAnimations.RemoveAll();
    m_nTotalTime = 0;
}

// Loads the name and entries only. The splines stay empty and the total time 0 until Build is
// called.
NSLResult N3DBonePolygonModel::N3DPoseAnimation::Read(NSLFileObject *pFile)
{
    Clear();
    uint32_t n;
    if (pFile == nullptr || N3DReadStreamName(pFile, m_wstrName, maxBoneNameUnits) != NSL_RESULT_SUCCESS ||
        !N3DReadStreamWord(pFile, n) || n > maxRecordCount ||
        uint64_t(n) * kMinAnimationEntryBytes > N3DStreamBytesLeft(pFile))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < n; ++i)
    {
        N3DPoseAnimationEntry *pEntry = new N3DPoseAnimationEntry;
        // The entry joins the list before it is filled, so the failure returns further down have
        // nothing to delete; only a failed Add leaves it with this function.
        if (m_entries.Add(pEntry) < 0)
        {
            delete pEntry;
            return NSL_RESULT_FAILED;
        }
        uint8_t tail[16];
        if (N3DReadStreamName(pFile, pEntry->m_wstrPose, maxBoneNameUnits) != NSL_RESULT_SUCCESS ||
            !ReadExact(pFile, tail, 16))
            return NSL_RESULT_FAILED;
        // The 16 bytes hold the tangent scale in bytes 0 to 7 and the duration word at offset 8;
        // the last four are read but not used.
        std::memcpy(&pEntry->m_rTangentScale, tail, 8);
        pEntry->m_nDuration = N3DLoadWord(tail, 8);
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DPoseAnimation::Write(NSLFileObject *pFile) const
{
    if (pFile == nullptr || N3DWriteStreamName(pFile, m_wstrName) != NSL_RESULT_SUCCESS ||
        !N3DWriteStreamWord(pFile, m_entries.GetSize()))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < m_entries.GetSize(); ++i)
    {
        const N3DPoseAnimationEntry *pEntry = m_entries.GetAt(i);
        if (pEntry == nullptr || N3DWriteStreamName(pFile, pEntry->m_wstrPose) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        // Zeroed so that the four bytes after the duration have a fixed value in the file.
        uint8_t tail[16] = {};
        std::memcpy(tail, &pEntry->m_rTangentScale, 8);
        N3DStoreWord(tail, 8, pEntry->m_nDuration);
        if (pFile->Write(tail, 16) != 16)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// Rebuilds the splines from the entries against pModel. Each bone's curve starts at the joint's
// local transform at the time of the call, so building after Apply has moved the joints gives a
// different start. Entries whose pose the model lacks are skipped and add no time.
void N3DBonePolygonModel::N3DPoseAnimation::Build(N3DBonePolygonModel *pModel)
{
    ClearBuild();
    if (pModel == nullptr)
        return;
    uint64_t nAcc = 0;
    for (uint32_t e = 0; e < m_entries.GetSize(); ++e)
    {
        const N3DPoseAnimationEntry *pEntry = m_entries.GetAt(e);
        if (pEntry == nullptr)
            continue;
        const N3DPose *pPose = pModel->FindPose(pEntry->m_wstrPose);
        if (pPose == nullptr)
            continue;
        // End time of the current entry, counted from the start of the animation and shared by all
        // bones in the pose.
        nAcc += pEntry->m_nDuration;
        const double v = pEntry->m_rTangentScale;
        for (uint32_t i = 0; i < pPose->GetSize(); ++i)
        {
            const N3DPose::Element *pElement = pPose->GetAt(i);
            if (pElement == nullptr || pElement->GetValue() == nullptr)
                continue;
            const POSE_ENTRY &key = *pElement->GetValue();
            N3DBoneJoint *pBone = pModel->FindBoneJoint(pElement->GetKey());
            if (pBone == nullptr || (key.flags & POSE_ENTRY::flagIgnore) != 0)
                continue;
            const K3DFloatVector p1(key.position[0], key.position[1], key.position[2]);
            // Keyed by the joint's own name, so later poses that resolve to the same joint extend
            // the same spline.
            N3DBoneAnimation *pAnim = m_boneAnimations.GetAt(pBone->m_wstrName);
            if (pAnim == nullptr)
            {
                pAnim = new N3DBoneAnimation;
                pAnim->m_pJoint = pBone;
                // On either failure the map has not taken the animation, so it is deleted here and
                // the bone is left out for this entry.
                if (!pAnim->ResizePoints(4) || m_boneAnimations.SetAt(pAnim, pBone->m_wstrName) < 0)
                {
                    delete pAnim;
                    continue;
                }
                // The first segment lasts from time 0 to this key, including earlier entries that
                // did not mention the bone.
                pAnim->m_durations.Add(uint32_t(nAcc));
                N3D_QUATERNION q0;
                const K3DFloatMatrix m(pBone->m_matLocal);
                QuaternionFromMatrix(&q0, &m);
                const K3DFloatVector p0(float(pBone->m_vLocal.x), float(pBone->m_vLocal.y), float(pBone->m_vLocal.z));
                Points<4>::Start(F(pAnim->m_pRotationPoints[0]), F(q0), F(key.rotation), v);
                Points<3>::Start(F(pAnim->m_pPositionPoints[0]), F(p0), F(p1), v);
                pAnim->m_rTangentScale = v;
                continue;
            }
            const uint32_t k = pAnim->m_durations.GetSize();
            const uint64_t nSum = pAnim->GetTotalDuration();
            // Time since this bone's previous key, which can span several entries. With durations
            // 10, 20 and 30 and a bone missing from the second pose, the third entry gives 60 - 10
            // = 50.
            const uint32_t d = uint32_t(nAcc - nSum);
            const uint32_t nLast = pAnim->m_durations.GetAt(k - 1);
            // Scales the outgoing handle by the ratio of the new segment's duration to the last
            // one's, because equal handles over unequal times would change the speed at the join.
            // A previous scale of 1 with d = 50 after 10 gives 5. A zero-length last segment uses
            // the plain scale to avoid dividing by zero.
            const double r = nLast != 0 ? pAnim->m_rTangentScale * d / nLast : pAnim->m_rTangentScale;
            // k segments exist and one is added, so 3(k + 1) + 1 points are needed: 7 for k = 1,
            // 10 for k = 2.
            if (!pAnim->ResizePoints(3 * (k + 1) + 1))
                continue;
            pAnim->m_durations.Add(d);
            // Fetched only after the resize, since realloc may have moved both blocks.
            N3D_QUATERNION *pq = pAnim->m_pRotationPoints;
            K3DFloatVector *pp = pAnim->m_pPositionPoints;
            // The first segment was laid out before a third point was known. Now both segments are
            // written anew so that the tangent at the middle key follows its two neighbours; a = 0
            // keeps the start at rest. From the third segment on, the existing points stay and one
            // segment is appended.
            if (k == 1)
            {
                const N3D_QUATERNION q0 = pq[0], q1 = pq[3];
                const K3DFloatVector v0 = pp[0], v1 = pp[3];
                SplineThroughThree(pq, q0, q1, key.rotation, 0, pAnim->m_rTangentScale, r, v);
                SplineThroughThree(pp, v0, v1, p1, 0, pAnim->m_rTangentScale, r, v);
            }
            else
            {
                SplineAppend(pq, k, key.rotation, r, v);
                SplineAppend(pp, k, p1, r, v);
            }
            // Kept for the next key, where it shapes the handles around this one.
            pAnim->m_rTangentScale = v;
        }
    }
    m_nTotalTime = nAcc;
}

// Poses the joints for nTime, in the same unit as the entry durations. Only local rotation and
// position are written. A time past a bone's last key gives u = 1 and holds that key.
void N3DBonePolygonModel::N3DPoseAnimation::Apply(uint32_t nTime)
{
    for (uint32_t a = 0; a < m_boneAnimations.GetSize(); ++a)
    {
        const auto *pElement = m_boneAnimations.GetAt(a);
        const N3DBoneAnimation *pAnim = pElement != nullptr ? pElement->GetValue() : nullptr;
        if (pAnim == nullptr || pAnim->m_pJoint == nullptr)
            continue;
        const uint32_t n = pAnim->m_durations.GetSize();
        // Counts finished segments plus the fraction of the current one, because Evaluate gives
        // each segment an equal share of u. With durations 10 and 50, time 35 leaves 25 after the
        // first, so s = 1.5 and u = 0.75, the middle of the second segment.
        double s = 0;
        uint32_t nRemaining = nTime;
        for (uint32_t j = 0; j < n; ++j)
        {
            const uint32_t dj = pAnim->m_durations.GetAt(j);
            if (nRemaining > dj)
            {
                nRemaining -= dj;
                s += 1;
                continue;
            }
            // A zero-length segment met with nothing left counts as done,
            // as it does at every later time.
            s += dj != 0 ? double(nRemaining) / dj : 1.0;
            break;
        }
        const double u = n != 0 ? s / n : 0.0;
        N3DBoneJoint *pJoint = pAnim->m_pJoint;
        // Same limit as in Evaluate, which would leave q unset for fewer than four points.
        if (pAnim->m_nRotationPoints > 3)
        {
            N3D_QUATERNION q;
            EvaluateSpline(pAnim->m_pRotationPoints, pAnim->m_nRotationPoints, u, &q);
            // Blending quaternions component by component does not keep unit length, so the result
            // is scaled back to length 1 before it becomes a matrix. A length near zero is left as
            // it is rather than divided by.
            const double rLength =
                std::sqrt(double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
            if (rLength >= 1e-32)
            {
                q.w = float(q.w / rLength), q.x = float(q.x / rLength);
                q.y = float(q.y / rLength), q.z = float(q.z / rLength);
            }
            K3DFloatMatrix m;
            QuaternionToMatrix(&m, &q);
            pJoint->m_matLocal = K3DMatrix(m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22);
        }
        if (pAnim->m_nPositionPoints > 3)
        {
            K3DFloatVector p;
            EvaluateSpline(pAnim->m_pPositionPoints, pAnim->m_nPositionPoints, u, &p);
            pJoint->m_vLocal = K3DVector(p.x, p.y, p.z);
        }
    }
}

// The overloads from here on choose the float count by point type, 3 for positions and 4 for
// quaternions, and pass the array on as plain floats.
void Animation::EvaluateSpline(const K3DFloatVector *pPoints, uint32_t nCount, double u, K3DFloatVector *pOut)
{
    Points<3>::Evaluate(F(pPoints[0]), nCount, u, F(*pOut));
}

void Animation::EvaluateSpline(const N3D_QUATERNION *pPoints, uint32_t nCount, double u, N3D_QUATERNION *pOut)
{
    Points<4>::Evaluate(F(pPoints[0]), nCount, u, F(*pOut));
}

// pPoints must have room for four points.
void Animation::SplineStart(K3DFloatVector *pPoints, const K3DFloatVector &p0, const K3DFloatVector &p1, double v)
{
    Points<3>::Start(F(pPoints[0]), F(p0), F(p1), v);
}

void Animation::SplineStart(N3D_QUATERNION *pPoints, const N3D_QUATERNION &p0, const N3D_QUATERNION &p1, double v)
{
    Points<4>::Start(F(pPoints[0]), F(p0), F(p1), v);
}

// k is the number of segments already present and must be at least 1, since the handle before the
// last point is read.
void Animation::SplineAppend(K3DFloatVector *pPoints, uint32_t k, const K3DFloatVector &t, double r, double v)
{
    Points<3>::Append(F(pPoints[0]), k, F(t), r, v);
}

void Animation::SplineAppend(N3D_QUATERNION *pPoints, uint32_t k, const N3D_QUATERNION &t, double r, double v)
{
    Points<4>::Append(F(pPoints[0]), k, F(t), r, v);
}

// pPoints must have room for seven points; the three inputs may be elements of it.
void Animation::SplineThroughThree(K3DFloatVector *pPoints, const K3DFloatVector &p0, const K3DFloatVector &p1,
                                   const K3DFloatVector &p2, double a, double b, double c, double d)
{
    Points<3>::ThroughThree(F(pPoints[0]), F(p0), F(p1), F(p2), a, b, c, d);
}

void Animation::SplineThroughThree(N3D_QUATERNION *pPoints, const N3D_QUATERNION &p0, const N3D_QUATERNION &p1,
                                   const N3D_QUATERNION &p2, double a, double b, double c, double d)
{
    Points<4>::ThroughThree(F(pPoints[0]), F(p0), F(p1), F(p2), a, b, c, d);
}
