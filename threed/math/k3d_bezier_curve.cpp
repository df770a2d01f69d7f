/*
 * Evaluates piecewise cubic Bezier curves and builds curves of a single segment. The curve
 * evaluators share one path: SegmentCount turns the number of values into segments, the search
 * picks a segment and overwrites t with the parameter inside it, and BezierWeights is built from
 * that new t, so the search has to come first. Without a segment they give zero. The setters
 * resize the array to four values and derive the inner two from the ends. The tangent skips the
 * search and takes t as it comes.
 */
#include "threed/math/k3d_bezier_curve.h"

namespace {

// The weights of the four control values at u, each formed left to right.
struct BezierWeights
{
    double w0, w1, w2, w3;

    // The weights add up to 1 up to rounding, also outside 0 ... 1, which is what lets the end
    // segments extrapolate: u = 2 gives v = -1 and the weights -1, 6, -12, 8.
    explicit BezierWeights(double u)
    {
        const double v = 1.0 - u;
        w0 = v * v * v;
        w1 = 3.0 * u * v * v;
        w2 = 3.0 * u * u * v;
        w3 = u * u * u;
    }
};

uint32_t SegmentCount(uint32_t nValues)
{
    // The test comes first because the count is unsigned: with 0 values, nValues - 1 would wrap to
    // a huge number. Values that do not complete a segment are ignored: 9 values make 2 segments,
    // and the last two values go unused.
    return nValues < 4 ? 0 : (nValues - 1) / 3;
}

// The control value of a segment made from s to e: the point a third of the
// way (times the tangent factor) from s, or back from e.
double ThirdFromStart(double s, double e, double a0)
{
    return s + (e - s) / 3.0 * a0;
}

double ThirdFromEnd(double s, double e, double a1)
{
    return e - (e - s) / 3.0 * a1;
}

// The vector forms: each term through Multiply, the terms added in order.
template <class V> V &EvaluateVectorCurve(const KSystem::KArray<V> &curve, double t, V &vOut)
{
    const uint32_t nSegments = SegmentCount(curve.GetLength());
    if (nSegments == 0)
    {
        vOut = V();
        return vOut;
    }
    // The call changes t, and the weights below need the changed one. With 7 values and t = 0.75
    // the segment is 1, p points at value 3 and t becomes 0.5.
    const V *p = curve.GetBuffer() + 3 * kglFindBezierSegmentOf(nSegments, t);
    const BezierWeights w(t);
    V sum, term;
    p[0].Multiply(w.w0, sum);
    sum += p[1].Multiply(w.w1, term);
    sum += p[2].Multiply(w.w2, term);
    sum += p[3].Multiply(w.w3, term);
    // vOut is written only after the last control value is read, so it may be an element of the
    // curve itself.
    vOut = sum;
    return vOut;
}

} // namespace

uint32_t kglFindBezierSegmentStepwise(uint32_t nSegments, double &t)
{
    const double n = (double)nSegments;
    uint32_t i = 0;
    // A t on a boundary stays in the earlier segment: n = 4, t = 0.5 stops at i = 1 and becomes 1
    // there. The negated >= sends a NaN t to the last segment, which a plain break on < would not
    // make obvious.
    while (i + 1 < nSegments && !((double)(i + 1) / n >= t))
        ++i;
    t = (t - (double)i / n) * n;
    return i;
}

uint32_t kglFindBezierSegmentOf(uint32_t nSegments, double &t)
{
    if (nSegments <= 8)
        return kglFindBezierSegmentStepwise(nSegments, t);
    const double n = (double)nSegments;
    const uint32_t nCandidates = nSegments - 1;
    // With n = 20 and t = 0.5 the first block (1/20 ... 8/20) is passed over, the second holds
    // 10/20, and the single steps from i = 8 stop at i = 9.
    uint32_t i = 0;
    // Whole blocks of eight candidates: a block is passed over only when
    // none of its comparisons holds (a NaN t passes every block, as it
    // fails every single comparison).
    for (; i + 8 <= nCandidates; i += 8)
    {
        bool bAny = false;
        for (uint32_t k = 1; k <= 8; ++k)
            bAny |= (double)(i + k) / n >= t;
        if (bAny)
            break;
    }
    while (i < nCandidates && !((double)(i + 1) / n >= t))
        ++i;
    t = (t - (double)i / n) * n;
    return i;
}

double kglEvaluateBezierCurve(const KSystem::KArray<double> &curve, double t)
{
    const uint32_t nSegments = SegmentCount(curve.GetLength());
    if (nSegments == 0)
        return 0.0;
    const double *p = curve.GetBuffer() + 3 * kglFindBezierSegmentOf(nSegments, t);
    const BezierWeights w(t);
    return w.w0 * p[0] + w.w1 * p[1] + w.w2 * p[2] + w.w3 * p[3];
}

K2DVector &kglEvaluateBezierCurve2D(const KSystem::KArray<K2DVector> &curve, double t, K2DVector &vOut)
{
    return EvaluateVectorCurve(curve, t, vOut);
}

K3DVector &kglEvaluateBezierCurve3D(const KSystem::KArray<K3DVector> &curve, double t, K3DVector &vOut)
{
    return EvaluateVectorCurve(curve, t, vOut);
}

int kglSetBezierSegment(KSystem::KArray<double> &curve, double s, double e, double a0, double a1)
{
    if (curve.Resize(4) != 0)
        return 1;
    curve[0] = s;
    curve[1] = ThirdFromStart(s, e, a0);
    curve[2] = ThirdFromEnd(s, e, a1);
    curve[3] = e;
    return 0;
}

int kglSetBezierSegment2D(KSystem::KArray<K2DVector> &curve, const K2DVector &s, const K2DVector &e, double a0,
                          double a1)
{
    // Copied before Resize, since s and e may refer to elements of the curve, which resizing can
    // move and the assignments below overwrite.
    const K2DVector v0 = s, v3 = e;
    if (curve.Resize(4) != 0)
        return 1;
    curve[0] = v0;
    curve[1] = K2DVector(ThirdFromStart(v0.x, v3.x, a0), ThirdFromStart(v0.y, v3.y, a0));
    curve[2] = K2DVector(ThirdFromEnd(v0.x, v3.x, a1), ThirdFromEnd(v0.y, v3.y, a1));
    curve[3] = v3;
    return 0;
}

int kglSetBezierSegment3D(KSystem::KArray<K3DVector> &curve, const K3DVector &s, const K3DVector &e, double a0,
                          double a1)
{
    const K3DVector v0 = s, v3 = e;
    if (curve.Resize(4) != 0)
        return 1;
    curve[0] = v0;
    curve[1] =
        K3DVector(ThirdFromStart(v0.x, v3.x, a0), ThirdFromStart(v0.y, v3.y, a0), ThirdFromStart(v0.z, v3.z, a0));
    curve[2] = K3DVector(ThirdFromEnd(v0.x, v3.x, a1), ThirdFromEnd(v0.y, v3.y, a1), ThirdFromEnd(v0.z, v3.z, a1));
    curve[3] = v3;
    return 0;
}

K3DFloatVector &kglEvaluateFloatBezier(const K3DFloatVector *pPoints, uint32_t n, double t, K3DFloatVector &vOut)
{
    const uint32_t nSegments = SegmentCount(n);
    if (nSegments == 0 || pPoints == nullptr)
    {
        vOut = K3DFloatVector(0, 0, 0);
        return vOut;
    }
    const K3DFloatVector *p = pPoints + 3 * kglFindBezierSegmentOf(nSegments, t);
    const BezierWeights w(t);
    // Each product is rounded to float before the adding; summing in double and rounding once
    // could change the last bit.
    auto Component = [&](float K3DFloatVector::*c) {
        const float a = static_cast<float>(w.w0 * (p[0].*c));
        const float b = static_cast<float>(w.w1 * (p[1].*c));
        const float d = static_cast<float>(w.w2 * (p[2].*c));
        const float e = static_cast<float>(w.w3 * (p[3].*c));
        return ((a + b) + d) + e;
    };
    vOut = K3DFloatVector(Component(&K3DFloatVector::x), Component(&K3DFloatVector::y), Component(&K3DFloatVector::z));
    return vOut;
}

void kglFloatBezierTangent(const K3DFloatVector *pPoints, uint32_t n, double t, K3DFloatVector &vOut)
{
    if (n < 4 || pPoints == nullptr)
        return;
    // r is rounded from the double difference; 1 - u in float could differ in the last bit.
    const float u = static_cast<float>(t), r = static_cast<float>(1.0 - t);
    auto Lerp = [u, r](const K3DFloatVector &a, const K3DFloatVector &b) {
        return K3DFloatVector(r * a.x + u * b.x, r * a.y + u * b.y, r * a.z + u * b.z);
    };
    const K3DFloatVector q0 = Lerp(pPoints[0], pPoints[1]), q1 = Lerp(pPoints[1], pPoints[2]),
                         q2 = Lerp(pPoints[2], pPoints[3]);
    const K3DFloatVector r0 = Lerp(q0, q1), r1 = Lerp(q1, q2);
    // Evenly spaced x values 0, 3, 6, 9 at t = 0.5 give r0.x = 3 and r1.x = 6, so 3, where the
    // full derivative is 9.
    vOut = K3DFloatVector(r1.x - r0.x, r1.y - r0.y, r1.z - r0.z);
}
