// Poses and pose animations of the bone polygon model.
//
// A pose is a set of per-bone rotations (quaternions) and positions keyed by
// bone name.  A pose animation is a sequence of poses with durations;
// Build turns it into one cubic Bezier spline per bone for the rotation and
// one for the position (key, control, control, key, ...), starting from
// each bone's current local transform, and Apply sets every driven bone's
// local rotation and translation for a time.  Quaternion points blend
// component by component; Apply normalises the result.
#pragma once

#include "base/nptr_array.h"
#include "base/ntag_sort_array.h"
#include "legacy/threed/n3d_bone_polygon_model.h"
#include "legacy/threed/n3d_math.h"

#include <cstdint>

struct N3DBonePolygonModel::POSE_ENTRY
{
    enum : uint32_t
    {
        // The pose leaves this bone alone.
        flagIgnore = 0x1,
    };

    uint32_t flags;
    uint8_t reserved1[12];
    N3D_QUATERNION rotation;
    float position[3];
    uint8_t reserved2[36];
};
static_assert(sizeof(N3DBonePolygonModel::POSE_ENTRY) == 80, "a pose entry is 80 bytes");

class NSL_EXPORT N3DBonePolygonModel::N3DPose : public NWStrTagArray<N3DBonePolygonModel::POSE_ENTRY>
{
public:
    N3DPose() {}
    N3DPose(const N3DPose &source);
    N3DPose &operator=(const N3DPose &source);

    // 1 for a short read, a count or name beyond the limits or what the
    // bytes left can hold.
    NSLResult Read(NSLFileObject *pFile);
    NSLResult Write(NSLFileObject *pFile) const;
};

class NSL_EXPORT N3DBonePolygonModel::N3DPoseAnimationEntry
{
public:
    N3DPoseAnimationEntry() : m_rTangentScale(0), m_nDuration(0) {}

    NWideString m_wstrPose;
    double m_rTangentScale;
    uint32_t m_nDuration;
};

class NSL_EXPORT N3DBonePolygonModel::N3DBoneAnimation
{
public:
    N3DBoneAnimation();
    N3DBoneAnimation(const N3DBoneAnimation &source);
    N3DBoneAnimation &operator=(const N3DBoneAnimation &) = delete;
    ~N3DBoneAnimation();

    uint64_t GetTotalDuration() const;
    // Room for n points of each spline; false when memory cannot be had.
    bool ResizePoints(uint32_t n);

    N3DBoneJoint *m_pJoint;
    NNumArray<unsigned int> m_durations;
    N3D_QUATERNION *m_pRotationPoints;
    uint32_t m_nRotationPoints;
    K3DFloatVector *m_pPositionPoints;
    uint32_t m_nPositionPoints;
    double m_rTangentScale;
};

class NSL_EXPORT N3DBonePolygonModel::N3DPoseAnimation : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(N3DPoseAnimation)

public:
    N3DPoseAnimation();
    N3DPoseAnimation(const N3DPoseAnimation &) = delete;
    // Name and entries copied, the built splines copied with their points.
    N3DPoseAnimation &operator=(const N3DPoseAnimation &source);
    virtual ~N3DPoseAnimation();

    NSLResult Read(NSLFileObject *pFile);
    NSLResult Write(NSLFileObject *pFile) const;
    // Splines from the entries, the model's poses and its bones' current
    // local transforms.
    void Build(N3DBonePolygonModel *pModel);
    // The driven bones' local transforms for a time (units of the
    // durations).
    void Apply(uint32_t nTime);
    void Clear();
    void ClearBuild();

    // A spline's value at u in [0, 1]: fewer than 4 points leave the output
    // unchanged.
    static void EvaluateSpline(const K3DFloatVector *pPoints, uint32_t nCount, double u, K3DFloatVector *pOut);
    static void EvaluateSpline(const N3D_QUATERNION *pPoints, uint32_t nCount, double u, N3D_QUATERNION *pOut);
    // The four points of a one-key spline from p0 to p1 with tangent scale v:
    // p0, p0, p1 - v (p1 - p0) / 3, p1.
    static void SplineStart(K3DFloatVector *pPoints, const K3DFloatVector &p0, const K3DFloatVector &p1, double v);
    static void SplineStart(N3D_QUATERNION *pPoints, const N3D_QUATERNION &p0, const N3D_QUATERNION &p1, double v);
    // Points 3k + 1 to 3k + 3 of a spline of k >= 2 segments ending in the
    // new key t.
    static void SplineAppend(K3DFloatVector *pPoints, uint32_t k, const K3DFloatVector &t, double r, double v);
    static void SplineAppend(N3D_QUATERNION *pPoints, uint32_t k, const N3D_QUATERNION &t, double r, double v);
    // The seven points of a two-segment spline through p0, p1 and p2.
    static void SplineThroughThree(K3DFloatVector *pPoints, const K3DFloatVector &p0, const K3DFloatVector &p1,
                                   const K3DFloatVector &p2, double a, double b, double c, double d);
    static void SplineThroughThree(N3D_QUATERNION *pPoints, const N3D_QUATERNION &p0, const N3D_QUATERNION &p1,
                                   const N3D_QUATERNION &p2, double a, double b, double c, double d);

    NWideString m_wstrName;
    NObjArray<N3DPoseAnimationEntry> m_entries;
    NWStrTagArray<N3DBoneAnimation> m_boneAnimations;
    uint64_t m_nTotalTime;
};
