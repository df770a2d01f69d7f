// The curves of the scene animations: the one-segment set-up rule, the
// evaluation of double and float curves, and the matrices the rotation and
// angle curves write.
#include "threed/math/k3d_bezier_curve.h"
#include "threed/scene/k3d_scene_animation.h"

#include <cmath>

namespace KovaraGL {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kThird = 1.0 / 3.0;

struct Weights
{
    double w0, w1, w2, w3;
    explicit Weights(double u)
    {
        const double v = 1.0 - u;
        w0 = v * v * v;
        w1 = 3.0 * u * v * v;
        w2 = 3.0 * u * u * v;
        w3 = u * u * u;
    }
};

// The segment of a curve of n points holding t, t made local; false for a
// curve of fewer than 4 points, which has none.
bool FindSegment(uint32_t nPoints, double &t, uint32_t &iSegment)
{
    if (nPoints < 4)
        return false;
    iSegment = kglFindBezierSegmentOf((nPoints - 1) / 3, t);
    // Every segment the search can answer lies inside the curve; the test
    // keeps a short curve from being read past its end all the same.
    return 3 * (uint64_t)iSegment + 4 <= nPoints;
}

} // namespace

void K3DSceneBezier::MakeSegment(double *pOut4, double p0, double p3, double s, double e)
{
    pOut4[0] = p0;
    pOut4[1] = p0 + (p3 - p0) * s * kThird;
    pOut4[2] = p3 - (p3 - p0) * e * kThird;
    pOut4[3] = p3;
}

bool K3DSceneBezier::Evaluate(const double *pPoints, uint32_t nPoints, uint32_t nComponents, double t, double *pOut)
{
    uint32_t i = 0;
    if (pPoints == nullptr || !FindSegment(nPoints, t, i))
        return false;
    const Weights w(t);
    const double *p = pPoints + (size_t)3 * i * nComponents;
    for (uint32_t c = 0; c < nComponents; ++c)
        pOut[c] =
            w.w0 * p[c] + w.w1 * p[nComponents + c] + w.w2 * p[2 * nComponents + c] + w.w3 * p[3 * nComponents + c];
    return true;
}

bool K3DSceneBezier::Evaluate(const K3DFloatVector *pPoints, uint32_t nPoints, double t, K3DFloatVector &vOut)
{
    uint32_t i = 0;
    double u = t;
    if (pPoints == nullptr || !FindSegment(nPoints, u, i))
        return false;
    kglEvaluateFloatBezier(pPoints, nPoints, t, vOut);
    return true;
}

K3DMatrix K3DSceneBezier::MatrixOfQuaternion(const K3DQuaternion &q)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return K3DMatrix(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                     w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                     w * w - x * x - y * y + z * z);
}

K3DMatrix K3DSceneBezier::MatrixOfAngles(const K3DFloatVector &vDegrees)
{
    const double a = (double)vDegrees.x * kPi / 180.0;
    const double b = (double)vDegrees.y * kPi / 180.0;
    const double c = (double)vDegrees.z * kPi / 180.0;
    const double sa = std::sin(a), ca = std::cos(a);
    const double sb = std::sin(b), cb = std::cos(b);
    const double sc = std::sin(c), cc = std::cos(c);
    return K3DMatrix(cc * cb + sc * sa * sb, -sc * ca, cc * sb - sc * sa * cb, sc * cb - cc * sa * sb, cc * ca,
                     sc * sb + cc * sa * cb, -ca * sb, -sa, ca * cb);
}

int32_t K3DSceneBezier::RoundClamp(double v, int32_t nLow, int32_t nHigh)
{
    // NaN and values beyond the range clamp before any conversion.
    if (!(v >= (double)nLow))
        return nLow;
    if (v >= (double)nHigh)
        return nHigh;
    return (int32_t)std::lround(v);
}

} // namespace KovaraGL
