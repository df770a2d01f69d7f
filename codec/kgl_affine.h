// KovaraGL::KGLAffine: a 2D affine transformation in single precision.  It
// maps (x, y) to (a11 x + a12 y + a13, a21 x + a22 y + a23): the linear part
// stored column by column, then the translation.  The identity is
// {1, 0, 0, 1, 0, 0}.  The script language's Affine structure has the same
// six fields in the same order.
//
// A plain record: no virtual operations, no class record, copied as its six
// fields.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

struct NSL_EXPORT KGLAffine
{
    float a11;
    float a21;
    float a12;
    float a22;
    float a13;
    float a23;

    // Sets {1, 0, 0, 1, 0, 0}; returns the record.
    KGLAffine &SetIdentity();
    // Sets the record to the transformation that takes each vertex of the
    // source triangle onto the destination vertex of the same index and
    // returns it.  A triangle is three points, each x then y.  No field is
    // read first, so the record need not be initialised.  A degenerate
    // source (|det| <= 1e-8) is not divided by: its linear part comes out
    // zero or nearly so, every point landing on or near the first
    // destination vertex.
    KGLAffine &MappingOf(const float *pDestination, const float *pSource);
    // Appends b: the record becomes the transformation that applies b first
    // and then the record's own; returns the record.
    KGLAffine &Append(const KGLAffine &b);
    // The same product under its operator name: this becomes this x b.
    KGLAffine &operator*=(const KGLAffine &b) { return Append(b); }

    // Maps count points (x, y) into pOut; pOut may be pPoints itself.
    void TransformPoints(float *pOut, const float *pPoints, uint32_t count) const;
    // Maps one point of two doubles; pOut may be pPoint itself.
    void TransformPoint(double *pOut, const double *pPoint) const;
    // a11 a22 - a12 a21.
    double GetDeterminant() const;
    // Sets the record to the inverse of source (which may be the record
    // itself) and returns it.  A determinant of magnitude 1e-8 or less is
    // not divided by but multiplies the adjugate, so a singular source
    // gives a (nearly) zero linear part instead of infinities.
    KGLAffine &SetInverseOf(const KGLAffine &source);
    void GetTranslation(double *pX, double *pY) const;
    void SetTranslation(double x, double y);
    // True when a linear term differs from the identity's by more than
    // tolerance; the translation is not looked at.
    bool IsNotIdentity(double tolerance) const;
    // Sets the linear part to the rotation by angle (radians, counter-
    // clockwise in a y-up frame); the translation is kept.
    void SetRotation(double angle);
};

} // namespace KovaraGL
