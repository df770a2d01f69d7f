// Piecewise cubic Bezier curves of doubles, 2-vectors and 3-vectors.
//
// A curve is a growable array of control values; c values make
// n = (c − 1) / 3 segments, segment i using the values 3i … 3i + 3, so that
// neighbours share their end value.  A curve of fewer than 4 values has no
// segment and evaluates to 0 in every component.
//
// The curve parameter t runs over [0, 1] for the whole curve and is not
// clamped: below 0 the first segment is extrapolated, above 1 the last.
// Sprites, the scene, the composer and the geometry builders all evaluate
// their curves here, and stored compositions depend on the results bit for
// bit, so the term order below is part of the interface:
//   B = v³·p0 + 3uv²·p1 + 3u²v·p2 + u³·p3, u the segment parameter, v = 1 − u,
// each weight formed left to right, the four terms added in this order (the
// vector forms through Multiply and Add).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

// The segment of a curve of nSegments (≥ 1) segments that holds t: the
// smallest i in 0 … n − 2 with (i + 1) / n ≥ t, else n − 1; t becomes the
// parameter inside it, (t − i / n) × n.  Curves above 8 segments are
// searched eight comparisons at a time, then one at a time.
NSL_EXPORT uint32_t kglFindBezierSegmentOf(uint32_t nSegments, double &t);
// The same search one comparison at a time (the reference the blocked
// search must agree with).
NSL_EXPORT uint32_t kglFindBezierSegmentStepwise(uint32_t nSegments, double &t);

// The segment index of the curve holding t, t replaced as above; −1 (t
// unchanged) for a curve without a segment.
template <class T> int kglFindBezierSegment(const KSystem::KArray<T> &curve, double &t)
{
    const uint32_t nSegments = curve.GetLength() < 4 ? 0 : (curve.GetLength() - 1) / 3;
    if (nSegments == 0)
        return -1;
    return (int)kglFindBezierSegmentOf(nSegments, t);
}

NSL_EXPORT double kglEvaluateBezierCurve(const KSystem::KArray<double> &curve, double t);
NSL_EXPORT K2DVector &kglEvaluateBezierCurve2D(const KSystem::KArray<K2DVector> &curve, double t, K2DVector &vOut);
NSL_EXPORT K3DVector &kglEvaluateBezierCurve3D(const KSystem::KArray<K3DVector> &curve, double t, K3DVector &vOut);

// Makes the curve one segment from s to e: s, s + (e − s) / 3 × a0,
// e − (e − s) / 3 × a1, e (per component).  a0 = a1 = 1 moves linearly,
// a0 = a1 = 0 eases in and out.  0, or 1 when no memory could be had (the
// curve then unchanged).
NSL_EXPORT int kglSetBezierSegment(KSystem::KArray<double> &curve, double s, double e, double a0, double a1);
NSL_EXPORT int kglSetBezierSegment2D(KSystem::KArray<K2DVector> &curve, const K2DVector &s, const K2DVector &e,
                                     double a0, double a1);
NSL_EXPORT int kglSetBezierSegment3D(KSystem::KArray<K3DVector> &curve, const K3DVector &s, const K3DVector &e,
                                     double a0, double a1);

// The same curve over n single-precision points: the segment found as above
// (0 when there is one segment), the four weights in double, each weight ×
// point product rounded to float and the four products added in float.
// (0, 0, 0) when n < 4.
NSL_EXPORT K3DFloatVector &kglEvaluateFloatBezier(const K3DFloatVector *pPoints, uint32_t n, double t,
                                                  K3DFloatVector &vOut);
// One third of the derivative of the first segment at t (de Casteljau's
// last difference), in float; nothing is written when n < 4.  Later
// segments are not looked at.
NSL_EXPORT void kglFloatBezierTangent(const K3DFloatVector *pPoints, uint32_t n, double t, K3DFloatVector &vOut);
