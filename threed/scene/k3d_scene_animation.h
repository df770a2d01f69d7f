// The keyframe animations of a scene space: K3DScene::Animation turns the
// time of its period (duration, repeats, ping-pong, timing segments) into a
// curve parameter in [0, 1]; each Bezier class keeps a cubic curve and
// writes the value it reaches into one property of a transform-and-colour
// record (rotation, angles, zoom, position, transparency, colours).
// K3DScene::LayeredParamBezier moves a space's layer transparency with a
// simpler time of its own.
//
// A curve holds 3n + 1 control points for n segments.  A curve of fewer
// than 4 points has no segment and applies nothing.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/scene/k3d_scene_item.h"
#include "threed/scene/k3d_scene_timer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneAnimation : public K3DSceneTimer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneAnimation)

public:
    enum : uint32_t
    {
        modeForward = 0,
        modePingPong = 1,
        // The target word of a body that names a target item.
        targetWord = 152,
    };

    K3DSceneAnimation() {}
    K3DSceneAnimation(const K3DSceneAnimation &source);
    K3DSceneAnimation &operator=(const K3DSceneAnimation &) = delete;
    ~K3DSceneAnimation() override;
    static NSLObject *CreateObject();

    // Owned word, target item reference, target word, segments, duration,
    // elapsed, mode, repeat.  Both need the thread's saving mapper when
    // there is a target (1 without it).  Loading answers 1 for a target
    // word other than 0 and 152 and for counts beyond the body; a name
    // that resolves to anything but a scene item leaves no target.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    bool Advance(K3DScene *pScene, K3DSceneSpace *pSpace, uint32_t msElapsed) override;
    bool Finish(K3DScene *pScene, K3DSceneSpace *pSpace) override;
    // Writes the value at parameter t into the record; nothing here.
    virtual void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t);

    // Set-up; nothing is validated.
    void SetDuration(uint32_t ms);
    void SetSegments(const uint32_t *pDurations, uint32_t n);
    void SetRepeat(int32_t nRepeat, uint32_t nMode);
    // The item whose record is moved (null: the advancing space's).
    void SetTarget(K3DSceneItem *pItem);
    K3DSceneItem *GetTargetItem() const { return m_pTargetItem; }
    K3DSceneSpaceInfo *GetTarget() const { return m_pTarget; }
    uint32_t GetDuration() const { return m_msDuration; }
    uint32_t GetElapsed() const { return m_msElapsed; }
    uint32_t GetMode() const { return m_nMode; }
    int32_t GetRepeat() const { return m_nRepeat; }
    uint32_t GetSegmentCount() const { return m_segments.GetLength(); }

protected:
    // The record to move: the target, else the space's own.
    K3DSceneSpaceInfo *TargetOf(K3DSceneSpace *pSpace) const;
    // 2. of the time: elapsed added, whole periods taken off.
    void AddElapsed(uint32_t ms);
    // 4. to 6.: the parameter of the current time.
    double ParameterOfTime() const;

    K3DSceneItem *m_pTargetItem = nullptr;
    K3DSceneSpaceInfo *m_pTarget = nullptr;
    KSystem::KArray<uint32_t> m_segments;
    uint32_t m_msDuration = 0;
    uint32_t m_msElapsed = 0;
    uint32_t m_nMode = modeForward;
    int32_t m_nRepeat = 1;
};

// The curve routines every class shares (k3d_scene_bezier.cpp).
struct NSL_EXPORT K3DSceneBezier
{
    // The curve rule of a one-segment curve from p0 to p3 with start factor
    // s and end factor e: P1 = P0 + (P3 − P0)·s/3, P2 = P3 − (P3 − P0)·e/3.
    static void MakeSegment(double *pOut4, double p0, double p3, double s, double e);
    // The value at t of nComponents interleaved doubles per point, in
    // double precision; false (out unchanged) for fewer than 4 points.
    static bool Evaluate(const double *pPoints, uint32_t nPoints, uint32_t nComponents, double t, double *pOut);
    // The same over float points: each term rounded to float, the sum
    // accumulated in float.
    static bool Evaluate(const K3DFloatVector *pPoints, uint32_t nPoints, double t, K3DFloatVector &vOut);
    // The rotation matrix of a quaternion (w, x, y, z), not normalised.
    static K3DMatrix MatrixOfQuaternion(const K3DQuaternion &q);
    // Angles in degrees about x, y and z as the rotation applied before a
    // base matrix.
    static K3DMatrix MatrixOfAngles(const K3DFloatVector &vDegrees);
    // Rounded to the nearest integer and clamped to nLow..nHigh.
    static int32_t RoundClamp(double v, int32_t nLow, int32_t nHigh);
};

class NSL_EXPORT K3DSceneRotationBezier : public K3DSceneAnimation
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneRotationBezier)

public:
    K3DSceneRotationBezier() {}
    static NSLObject *CreateObject();
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t) override;
    void SetRotation(const K3DMatrix &from, const K3DMatrix &to, double s, double e);
    void SetRotation(const K3DMatrix &from, const K3DFloatMatrix &to, double s, double e);
    KSystem::KArray<K3DQuaternion> &GetCurve() { return m_curve; }

protected:
    KSystem::KArray<K3DQuaternion> m_curve;
};

// The three-float curves of the angle and zoom animations, with the base
// matrix the curve's rotation or scale is applied before.
class NSL_EXPORT K3DSceneAngleBezier : public K3DSceneAnimation
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneAngleBezier)

public:
    K3DSceneAngleBezier() {}
    static NSLObject *CreateObject();
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t) override;
    void SetAngles(const K3DMatrix &base, float x, float y, float z, double s, double e);
    KSystem::KArray<K3DFloatVector> &GetCurve() { return m_curve; }
    const K3DMatrix &GetBaseMatrix() const { return m_matBase; }

protected:
    K3DMatrix m_matBase{1, 1, 1};
    KSystem::KArray<K3DFloatVector> m_curve;
};

class NSL_EXPORT K3DSceneZoomBezier : public K3DSceneAngleBezier
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneZoomBezier)

public:
    K3DSceneZoomBezier() {}
    static NSLObject *CreateObject();
    void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t) override;
    void SetZoom(const K3DMatrix &base, const K3DFloatVector &from, const K3DFloatVector &to, double s, double e);
};

class NSL_EXPORT K3DSceneMoveBezier : public K3DSceneAnimation
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneMoveBezier)

public:
    K3DSceneMoveBezier() {}
    static NSLObject *CreateObject();
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t) override;
    void SetMove(K3DSceneSpaceInfo *pTarget, const K3DVector &to, double s, double e);
    void SetMove(K3DSceneSpaceInfo *pTarget, double x, double y, double z, double s, double e);
    KSystem::KArray<K3DVector> &GetCurve() { return m_curve; }

protected:
    KSystem::KArray<K3DVector> m_curve;
};

class NSL_EXPORT K3DSceneTransparencyBezier : public K3DSceneAnimation
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneTransparencyBezier)

public:
    K3DSceneTransparencyBezier() {}
    static NSLObject *CreateObject();
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t) override;
    void SetTransparency(K3DSceneSpaceInfo *pTarget, uint32_t nTransparency, double s, double e);
    void SetTransparency(K3DSceneSpaceInfo *pTarget, double alpha, double s, double e);
    KSystem::KArray<double> &GetCurve() { return m_curve; }

protected:
    KSystem::KArray<double> m_curve;
};

class NSL_EXPORT K3DSceneColorBezier : public K3DSceneAnimation
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneColorBezier)

public:
    K3DSceneColorBezier() {}
    static NSLObject *CreateObject();
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Apply(K3DScene *pScene, K3DSceneSpaceInfo *pTarget, double t) override;
    void SetColor(K3DSceneSpaceInfo *pTarget, const Color3D &color, double s, double e);
    KSystem::KArray<K3DFloatVector> &GetMultiplierCurve() { return m_curveMul; }
    KSystem::KArray<K3DFloatVector> &GetAddendCurve() { return m_curveAdd; }

protected:
    KSystem::KArray<K3DFloatVector> m_curveMul;
    KSystem::KArray<K3DFloatVector> m_curveAdd;
};

class NSL_EXPORT K3DSceneLayeredParamBezier : public K3DSceneTimer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneLayeredParamBezier)

public:
    K3DSceneLayeredParamBezier() {}
    static NSLObject *CreateObject();
    // Owned, duration, elapsed, curve; 1 on a short body.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    bool Advance(K3DScene *pScene, K3DSceneSpace *pSpace, uint32_t msElapsed) override;
    bool Finish(K3DScene *pScene, K3DSceneSpace *pSpace) override;
    void SetDuration(uint32_t ms) { m_msDuration = ms; }
    void SetLayerTransparency(K3DSceneSpace *pSpace, float value, double s, double e);
    void SetLayerTransparency(K3DSceneSpace *pSpace, uint32_t nTransparency, double s, double e);
    void SetLayerTransparency(K3DSceneSpace *pSpace, double alpha, double s, double e);
    KSystem::KArray<double> &GetCurve() { return m_curve; }
    uint32_t GetElapsed() const { return m_msElapsed; }

protected:
    void ApplyAt(K3DSceneSpace *pSpace, double t);

    uint32_t m_msDuration = 0;
    uint32_t m_msElapsed = 0;
    KSystem::KArray<double> m_curve;
};

} // namespace KovaraGL
