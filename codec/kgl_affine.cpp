#include "codec/kgl_affine.h"

namespace KovaraGL {

KGLAffine &KGLAffine::SetIdentity()
{
    a11 = 1.0f;
    a21 = 0.0f;
    a12 = 0.0f;
    a22 = 1.0f;
    a13 = 0.0f;
    a23 = 0.0f;
    return *this;
}

// All arithmetic is single precision (the SSE2 baseline rounds every step
// to float, and no fused multiply-add is formed); only the determinant's
// comparisons are made in double precision.
KGLAffine &KGLAffine::MappingOf(const float *pDestination, const float *pSource)
{
    const float sx0 = pSource[0], sy0 = pSource[1];
    const float a1 = pSource[2] - sx0, b1 = pSource[3] - sy0;
    const float a2 = pSource[4] - sx0, b2 = pSource[5] - sy0;
    const float det = b2 * a1 - a2 * b1;
    const double wide = det;
    const float k = (wide > 1e-8 || wide < -1e-8) ? 1.0f / det : det;

    const float dx0 = pDestination[0], dy0 = pDestination[1];
    const float p1 = pDestination[2] - dx0, q1 = pDestination[3] - dy0;
    const float p2 = pDestination[4] - dx0, q2 = pDestination[5] - dy0;

    a11 = (p1 * b2 - p2 * b1) * k;
    a21 = (q1 * b2 - q2 * b1) * k;
    a12 = (p1 * a2 - p2 * a1) * -k;
    a22 = (q1 * a2 - q2 * a1) * -k;
    a13 = dx0 - (a11 * sx0 + a12 * sy0);
    a23 = dy0 - (a21 * sx0 + a22 * sy0);
    return *this;
}

KGLAffine &KGLAffine::Append(const KGLAffine &b)
{
    const KGLAffine a = *this;
    a11 = a.a11 * b.a11 + a.a12 * b.a21;
    a21 = a.a21 * b.a11 + a.a22 * b.a21;
    a12 = a.a11 * b.a12 + a.a12 * b.a22;
    a22 = a.a21 * b.a12 + a.a22 * b.a22;
    a13 = a.a11 * b.a13 + a.a12 * b.a23 + a.a13;
    a23 = a.a21 * b.a13 + a.a22 * b.a23 + a.a23;
    return *this;
}

} // namespace KovaraGL
