/*
 * Builds, combines, inverts and applies 2D affine transformations, all on the same six-float
 * record. Each builder overwrites the linear part first and, where it sets a translation too,
 * derives it from that fresh linear part, so the assignment order matters. Append, SetInverseOf
 * and the point mappers read their input into locals before writing, which lets the operands or
 * buffers coincide.
 */
#include "codec/kgl_affine.h"

#include <cmath>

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

    // The source unit triangle (0,0), (1,0), (0,1) sent to (5,5), (7,5), (5,8) has det 1, p1 = 2
    // and q2 = 3, giving a11 = 2, a22 = 3 and a translation of (5,5).
    a11 = (p1 * b2 - p2 * b1) * k;
    a21 = (q1 * b2 - q2 * b1) * k;
    a12 = (p1 * a2 - p2 * a1) * -k;
    a22 = (q1 * a2 - q2 * a1) * -k;
    a13 = dx0 - (a11 * sx0 + a12 * sy0);
    a23 = dy0 - (a21 * sx0 + a22 * sy0);
    return *this;
}

KGLAffine &KGLAffine::Append(const KGLAffine &other)
{
    // Both operands are read whole first: other may be the record itself.
    const KGLAffine a = *this, b = other;
    a11 = a.a11 * b.a11 + a.a12 * b.a21;
    a21 = a.a21 * b.a11 + a.a22 * b.a21;
    a12 = a.a11 * b.a12 + a.a12 * b.a22;
    a22 = a.a21 * b.a12 + a.a22 * b.a22;
    // The translation of b passes through a's linear part before a's own is added, because b is
    // applied first.
    a13 = a.a11 * b.a13 + a.a12 * b.a23 + a.a13;
    a23 = a.a21 * b.a13 + a.a22 * b.a23 + a.a23;
    return *this;
}

void KGLAffine::TransformPoints(float *pOut, const float *pPoints, uint32_t count) const
{
    for (uint32_t i = 0; i < count; ++i) {
        const float x = pPoints[2 * i], y = pPoints[2 * i + 1];
        pOut[2 * i] = a11 * x + a12 * y + a13;
        pOut[2 * i + 1] = a21 * x + a22 * y + a23;
    }
}

void KGLAffine::TransformPoint(double *pOut, const double *pPoint) const
{
    const double x = pPoint[0], y = pPoint[1];
    pOut[0] = a11 * x + a12 * y + a13;
    pOut[1] = a21 * x + a22 * y + a23;
}

double KGLAffine::GetDeterminant() const
{
    return double(a11) * a22 - double(a12) * a21;
}

// Single precision like MappingOf, with the same 1e-8 threshold.
KGLAffine &KGLAffine::SetInverseOf(const KGLAffine &source)
{
    const KGLAffine a = source;
    const float det = a.a22 * a.a11 - a.a21 * a.a12;
    const double wide = det;
    const float k = (wide > 1e-8 || wide < -1e-8) ? 1.0f / det : det;
    a11 = a.a22 * k;
    a12 = -a.a12 * k;
    a21 = -a.a21 * k;
    a22 = a.a11 * k;
    // Uses the inverse linear part just stored with the source's old translation: a uniform scale
    // of 2 with a13 = 6 gives k = 0.25, a11 = 0.5 and a13 = -3.
    a13 = -(a11 * a.a13 + a12 * a.a23);
    a23 = -(a22 * a.a23 + a21 * a.a13);
    return *this;
}

void KGLAffine::GetTranslation(double *pX, double *pY) const
{
    *pX = a13;
    *pY = a23;
}

void KGLAffine::SetTranslation(double x, double y)
{
    a13 = float(x);
    a23 = float(y);
}

bool KGLAffine::IsNotIdentity(double tolerance) const
{
    return std::fabs(a11 - 1.0) > tolerance || std::fabs(a22 - 1.0) > tolerance || std::fabs(double(a12)) > tolerance ||
           std::fabs(double(a21)) > tolerance;
}

void KGLAffine::SetRotation(double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    a11 = float(c);
    a21 = float(s);
    // The minus sign sits in a12, so at a quarter turn (1, 0) goes to about (0, 1).
    a12 = float(-s);
    a22 = float(c);
}

} // namespace KovaraGL
