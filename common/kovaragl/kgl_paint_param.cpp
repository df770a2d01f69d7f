/*
 * Does the arithmetic behind a draw record: combining transparencies, building an affine from
 * scale and angles, and adding the paint position to it. SetTransformation stores a pointer to the
 * caller's affine, which GetTransformation reads later, so that affine must outlive the record's
 * use.
 */
#include "common/kovaragl/kgl_paint_param.h"

#include <cmath>

namespace KovaraGL {

uint32_t kglCombineTransparency(uint32_t t, uint32_t u)
{
    if (t > kglTransparencyMax)
        t = kglTransparencyMax;
    if (u > kglTransparencyMax)
        u = kglTransparencyMax;
    // Works on opacities in 256ths: 128 with 128 gives 256 - (128 * 128 >> 8) = 192. The shift
    // drops the fraction, which rounds towards invisible. An operand of 0 returns the other
    // unchanged, and 256 always gives 256.
    return kglTransparencyMax - (((kglTransparencyMax - t) * (kglTransparencyMax - u)) >> 8);
}

KGLPaintParam::KGLPaintParam()
    : nFlags(0), ptPaint(), nTransparency(0), zOrder(0.0f), rgbColorParam(0), nReserved(0), pAffine(nullptr),
      pVertices(nullptr), countVertex(0)
{
}

void KGLPaintParam::GetTransformation(KGLAffine *pAffineOut) const
{
    if (pAffine != nullptr)
        *pAffineOut = *pAffine;
    else
        pAffineOut->SetIdentity();
    if ((nFlags & paintFixedPosition) != 0)
    {
        // The position is added after the affine, so it is neither scaled nor turned. In 16.16
        // form 0x18000 becomes 98304 / 65536 = 1.5 pixels.
        pAffineOut->a13 += static_cast<float>(ptPaint.x / 65536.0);
        pAffineOut->a23 += static_cast<float>(ptPaint.y / 65536.0);
    }
    else
    {
        pAffineOut->a13 += static_cast<float>(ptPaint.x);
        pAffineOut->a23 += static_cast<float>(ptPaint.y);
    }
}

void KGLPaintParam::SetTransformation(KGLAffine *pAffineOut, double ox, double oy, double dx, double dy, double sx,
                                      double sy, double angle, double skew)
{
    const double toRadian = M_PI / 180.0;
    const double a = angle * toRadian;
    const double b = (angle + skew) * toRadian;
    const double a11 = std::cos(a) * sx;
    const double a21 = std::sin(a) * sx;
    const double a12 = std::cos(b) * sy;
    const double a22 = std::sin(b) * sy;
    pAffineOut->a11 = static_cast<float>(a11);
    pAffineOut->a21 = static_cast<float>(a21);
    pAffineOut->a12 = static_cast<float>(a12);
    pAffineOut->a22 = static_cast<float>(a22);
    // Solves a11 * ox + a12 * oy + a13 = dx for the translation, in doubles. With ox = 10, oy = 0,
    // dx = 100, sx = 2 and no angle, a13 = 100 - 20 = 80, and the point lands on 2 * 10 + 80 =
    // 100.
    pAffineOut->a13 = static_cast<float>(dx - ox * a11 - oy * a12);
    pAffineOut->a23 = static_cast<float>(dy - ox * a21 - oy * a22);
    pAffine = pAffineOut;
}

} // namespace KovaraGL
