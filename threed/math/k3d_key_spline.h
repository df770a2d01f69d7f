// Natural cubic splines through (position, value) knots, kept as arrays of
// cubic segments and evaluated by position or by segment index; the
// six-knot windowed form that keyframe runs and imported animation curves
// are fitted with; component-wise splines of 2D and 3D vectors; and the
// small-matrix routines they need.
//
// A segment's value at t is ((a·u + b)·u + c)·u + d with u = t − x0.  A
// spline of n knots (n ≥ 3) has n segments: segment i runs from knot i to
// knot i + 1 and the last one is the constant {0, 0, 0, y(n−1), x(n−1)}.
// Positions must increase strictly.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

struct K3DSplineSegment
{
    double a, b, c, d, x0;
};

static_assert(sizeof(K3DSplineSegment) == 40);

typedef KSystem::KArray<K3DSplineSegment> K3DSpline;

struct K3DVectorSpline2
{
    K3DSpline x, y;
};

struct K3DVectorSpline3
{
    K3DSpline x, y, z;
};

// The full natural spline through n knots, replacing the array's content.
// One knot gives one constant segment, two knots one straight segment (no
// end segment in either case).  The tridiagonal system of the second
// derivatives is solved directly in linear time.  0, or 1 when memory ran
// out (the array is then empty).
NSL_EXPORT int FitNaturalSpline(K3DSpline &spline, const double *pY, const double *pX, uint32_t n);
// Up to five knots the natural spline; beyond, the natural splines of every
// six consecutive knots, later windows overwriting the segments of earlier
// ones from their third segment on.  0, or 1 when memory ran out.
NSL_EXPORT int FitWindowedSpline(K3DSpline &spline, const double *pY, const double *pX, uint32_t n);
// The segment whose start is the last at or before t (the first segment
// before the first knot); 0 for an empty spline.
NSL_EXPORT double EvaluateSpline(const K3DSpline &spline, double t);
// The segment of the index at t; beyond the last segment the last one's d.
NSL_EXPORT double EvaluateSegment(const K3DSpline &spline, uint32_t index, double t);

NSL_EXPORT int FitVectorSpline2(K3DVectorSpline2 &spline, const K2DVector *pValues, const double *pX, uint32_t n);
NSL_EXPORT int FitVectorSpline3(K3DVectorSpline3 &spline, const K3DVector *pValues, const double *pX, uint32_t n);
NSL_EXPORT K2DVector EvaluateVectorSpline2(const K3DVectorSpline2 &spline, double t);
NSL_EXPORT K3DVector EvaluateVectorSpline3(const K3DVectorSpline3 &spline, double t);
NSL_EXPORT K2DVector EvaluateVectorSegment2(const K3DVectorSpline2 &spline, uint32_t index, double t);
NSL_EXPORT K3DVector EvaluateVectorSegment3(const K3DVectorSpline3 &spline, uint32_t index, double t);

// Row-major N×N matrices.  The determinant expands along the first row
// (closed forms for orders 2 and 3); the inverse is the adjugate over the
// determinant, which is not checked for 0.  Both cost exponential time in
// the order: they are meant for small matrices.
NSL_EXPORT double MatrixDeterminant(const double *pMatrix, uint32_t nOrder);
// pInverse holds nOrder² doubles and may not be pMatrix.
NSL_EXPORT void MatrixInverse(double *pInverse, const double *pMatrix, uint32_t nOrder);
// pResult holds nOrder doubles and may not be pVector.
NSL_EXPORT void MatrixMultiplyVector(double *pResult, const double *pMatrix, const double *pVector, uint32_t nOrder);

// Closed forms of the 2×2 and 4×4 matrices; a singular matrix inverts to
// the zero matrix.
NSL_EXPORT double Determinant2x2(const double *pMatrix);
NSL_EXPORT void Inverse2x2(double *pInverse, const double *pMatrix);
NSL_EXPORT void Multiply2x2(double *pResult, const double *pMatrix, const double *pVector);
NSL_EXPORT double Determinant4x4(const double *pMatrix);
NSL_EXPORT void Inverse4x4(double *pInverse, const double *pMatrix);
NSL_EXPORT void Multiply4x4(double *pResult, const double *pMatrix, const double *pVector);

} // namespace KovaraGL
