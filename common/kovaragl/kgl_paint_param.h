// KovaraGL::KGLPaintParam: the record that describes one draw into a paint
// target (position, transparency, depth, colour operand, geometry), and the
// paint flags that select how it is drawn.  The names of the flags are those
// of the script constants.
#pragma once

#include "base/nsl_export.h"
#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_image_rect.h"

#include <cstdint>

namespace KovaraGL {

// Paint flags (64-bit; only the low 32 bits select behaviour).
enum : uint64_t
{
    paintWithZOrder = 0x2,
    paintWithZOrderNoWrite = 0x4,
    paintSmoothStretch = 0x10,
    paintUnsmoothStretch = 0x20,
    paintFixedPosition = 0x40,
    paintPolygonShaped = 0x80,
    paintDelayable = 0x100,
    paintOrderNoCare = 0x200,
    paintMaskApply = 0xFF0000,
    paintApplyShifter = 16,
    paintApplyColorAdd = 0x800000,
    paintApplyColorMul = 0x820000,
    paintApplyAlphaMul = 0x880000,
    paintNoProductOfAlpha = 0x880000,
    paintApplyColorMask = 0x890000,
    paintMaskFunction = 0xFF000000,
    paintFunctionShifter = 24,
    paintFunctionAdd = 0x80000000,
    paintFunctionSub = 0x81000000,
    paintFunctionMul = 0x82000000,
    paintFunctionDiv = 0x83000000,
    paintFunctionMax = 0x84000000,
    paintFunctionMin = 0x85000000,
    paintFunctionMove = 0x88000000,
    paintNoBlendAlpha = 0xFFFFFFFF88000000ull,
    paintMultipleByAlpha = 0x89000000,
    paintDstAlphaMask = 0x8A000000,
};

// Flags of FillClearTarget.
enum : uint64_t
{
    clearTargetColor = 1,
    clearTargetZBuffer = 2,
};

// The largest transparency (invisible); 0 is opaque.
constexpr uint32_t kglTransparencyMax = 256;

// Transparency t followed by u: the opacities multiply.  Both are taken at
// most 256.
NSL_EXPORT uint32_t kglCombineTransparency(uint32_t t, uint32_t u);

struct NSL_EXPORT KGLPaintParam
{
    uint64_t nFlags;
    // Whole pixels, or 16.16 fixed point with paintFixedPosition.
    KGLPoint ptPaint;
    uint32_t nTransparency;
    float zOrder;
    uint32_t rgbColorParam;
    // Read by no painting code; copied with the record.
    uint32_t nReserved;
    // Null stands for the identity.
    const KGLAffine *pAffine;
    // countVertex points (x, y) in source-image coordinates, for
    // paintPolygonShaped.
    const float *pVertices;
    uint32_t countVertex;

    // Every field zero.
    KGLPaintParam();

    // The affine (identity when none) with the position added to its
    // translation.
    void GetTransformation(KGLAffine *pAffineOut) const;
    // Fills *pAffineOut so that the source point (ox, oy) lands on (dx, dy),
    // scaled by (sx, sy), the x axis turned by angle and the y axis by
    // angle + skew (degrees), and points pAffine at it.
    void SetTransformation(KGLAffine *pAffineOut, double ox, double oy, double dx, double dy, double sx, double sy,
                           double angle, double skew);
};

} // namespace KovaraGL
