// KovaraGL::KGLDrawContextInterface: the vector-drawing face of a paint
// target.  A target implements six primitives (points, polyline, convex
// polygon fill and the three gradation settings); lines, ellipses, arcs,
// Bezier curves, rectangles and pies are turned into those primitives here
// with fixed segment counts.  Its only base is NSLObject, so a target carries
// it as a second base beside its paint-context base.  The order of the
// virtual operations is fixed (subclasses elsewhere keep it).
//
// Points are float pairs (x, y) in target pixels before the target's
// transformation; angles are radians; z and flags are passed to the
// primitives unchanged.  Status words: common/kovara/ksys_status.h (3 also
// for non-finite sizes, positions or angles).
#pragma once

#include "base/nsl_object.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLDrawContextInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDrawContextInterface)

public:
    KGLDrawContextInterface();
    virtual ~KGLDrawContextInterface();

    // One pixel per point.
    virtual int DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) = 0;
    virtual int DrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t argb, double z, int32_t flags);
    // count segments through count + 1 points.
    virtual int DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) = 0;
    virtual int DrawEllipse(float xCenter, float yCenter, float rWidth, float rHeight, uint32_t argb, double z,
                            int32_t flags);
    // A pie outline from the centre over the arc and back.
    virtual int DrawArc(float xCenter, float yCenter, float rWidth, float rHeight, float radFirst, float radEnd,
                        uint32_t argb, double z, int32_t flags);
    // Cubic segments through points 3k..3k + 3.
    virtual int DrawBezier(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags);
    virtual int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                              int32_t flags);
    virtual int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) = 0;
    virtual int FillEllipse(float xCenter, float yCenter, float rWidth, float rHeight, uint32_t argb, double z,
                            int32_t flags);
    virtual int FillArc(float xCenter, float yCenter, float rWidth, float rHeight, float radFirst, float radEnd,
                        uint32_t argb, double z, int32_t flags);
    virtual int ResetGradation() = 0;
    virtual int SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors,
                                   uint32_t count) = 0;
    virtual int SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                                     uint32_t count) = 0;

    // Upper bounds that keep shapes sized by scripts from asking for
    // unbounded point arrays.
    static constexpr uint32_t kMaxEllipsePoints = 4096;
    static constexpr uint32_t kMaxBezierSteps = 1024;
    static constexpr uint32_t kMaxBezierPoints = 1u << 22;
};

} // namespace KovaraGL
