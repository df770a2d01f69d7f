/*
 * Turns lines, ellipses, arcs, Bezier curves and rectangles into point lists and passes them to
 * DrawLines or FillPolygon. Curved shapes choose a number of steps from their size, clamp it,
 * collect the points in a temporary PointArray and free it on return. DrawLines is given the
 * number of segments, one less than the number of points, while FillPolygon is given the number of
 * points. The curved shapes return 3 for non-finite input and 1 when the point memory cannot be
 * had.
 */
#include "common/kovaragl/kgl_draw_context_interface.h"

#include "base/nsl_heap.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDrawContextInterface, NSLObject)

namespace KovaraGL {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounded to the nearest integer, ties to even (the default rounding mode).
double Nearest(double x)
{
    return std::nearbyint(x);
}

bool Finite(float a, float b, float c, float d)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Steps of one cubic segment (four control points): a quarter of its
// control polygon's length, at least 8 and at most the cap.
uint32_t BezierSteps(const float *p)
{
    const double length = std::hypot(p[2] - p[0], p[3] - p[1]) + std::hypot(p[4] - p[2], p[5] - p[3]) +
                          std::hypot(p[6] - p[4], p[7] - p[5]);
    // The clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined. A control polygon 100 long gives 25 steps; one 10 long gives the minimum of 8.
    return uint32_t(std::fmin(std::fmax(Nearest(length * 0.25), 8.0), double(KGLDrawContextInterface::kMaxBezierSteps)));
}

// A point array from the engine heap, freed when it goes out of scope.
class PointArray
{
public:
    // The byte size is computed in 32 bits, so count must stay below 2^29. A failed allocation
    // leaves a null pointer, so callers check IsValid before the first Add.
    explicit PointArray(uint32_t count)
        : m_pPoints(static_cast<float *>(nslHeapAllocate(nullptr, count * 2 * uint32_t(sizeof(float)), 0))),
          m_count(0)
    {
    }
    ~PointArray() { nslHeapFree(nullptr, m_pPoints, 0); }
    // Copying is disabled because two owners would free the same block twice.
    PointArray(const PointArray &) = delete;
    PointArray &operator=(const PointArray &) = delete;

    bool IsValid() const { return m_pPoints != nullptr; }
    // Nothing checks the capacity: callers must add no more points than they asked for in the
    // constructor.
    void Add(double x, double y)
    {
        m_pPoints[2 * m_count] = float(x);
        m_pPoints[2 * m_count + 1] = float(y);
        ++m_count;
    }
    const float *Points() const { return m_pPoints; }
    uint32_t Count() const { return m_count; }

private:
    float *m_pPoints;
    uint32_t m_count;
};

// count points of an ellipse divided into n segments, starting half a
// segment past the x axis: theta = i 2 pi / n + pi / n.
void AddRing(PointArray &points, uint32_t n, uint32_t count, float xCenter, float yCenter, float rWidth,
             float rHeight)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        // For n = 4 the points lie at 45, 135, 225 and 315 degrees. Index n comes back to the
        // first point, apart from rounding, which closes an outline.
        const double theta = i * 2 * kPi / n + kPi / n;
        points.Add(std::cos(theta) * rWidth + xCenter, std::sin(theta) * rHeight + yCenter);
    }
}

} // namespace

KGLDrawContextInterface::KGLDrawContextInterface() {}

KGLDrawContextInterface::~KGLDrawContextInterface() {}

int KGLDrawContextInterface::DrawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t argb, double z,
                                      int32_t flags)
{
    const float points[4] = {float(x0), float(y0), float(x1), float(y1)};
    return DrawLines(points, 1, argb, z, flags);
}

int KGLDrawContextInterface::DrawEllipse(float xCenter, float yCenter, float rWidth, float rHeight, uint32_t argb,
                                         double z, int32_t flags)
{
    if (!Finite(xCenter, yCenter, rWidth, rHeight))
        return 3;
    double estimate = Nearest((double(rWidth) + rHeight) * kPi * 0.125);
    estimate = std::fmin(std::fmax(estimate, 0.0), 1024.0);
    // The estimate is an eighth of the approximate perimeter, rounded down to a multiple of 4.
    // Radii of 50 and 50 give 39, then 36 segments; the result is held between 32 and 90.
    uint32_t n = uint32_t(estimate) & ~3u;
    n = n < 32 ? 32 : (n > 90 ? 90 : n);
    PointArray points(n + 1);
    if (!points.IsValid())
        return 1;
    AddRing(points, n, n + 1, xCenter, yCenter, rWidth, rHeight);
    return DrawLines(points.Points(), n, argb, z, flags);
}

int KGLDrawContextInterface::DrawArc(float xCenter, float yCenter, float rWidth, float rHeight, float radFirst,
                                     float radEnd, uint32_t argb, double z, int32_t flags)
{
    if (!Finite(xCenter, yCenter, rWidth, rHeight) || !std::isfinite(radFirst) || !std::isfinite(radEnd))
        return 3;
    // The two angles may come in either order. The sweep is not limited to one turn, so a longer
    // one traces the ellipse again.
    const double first = std::fmin(radFirst, radEnd);
    const double sweep = std::fmax(radFirst, radEnd) - first;
    double estimate = Nearest((double(rWidth) + rHeight) * 0.25 * sweep / kPi);
    estimate = std::fmin(std::fmax(estimate, 0.0), 1024.0);
    uint32_t n = uint32_t(estimate) & ~3u;
    n = n < 12 ? 12 : (n > 90 ? 90 : n);
    PointArray points(n + 3);
    if (!points.IsValid())
        return 1;
    // The outline runs from the centre along the arc and back, so n + 1 arc points and two centre
    // points make n + 2 lines.
    points.Add(xCenter, yCenter);
    for (uint32_t i = 0; i <= n; ++i)
    {
        const double theta = first + i * sweep / n;
        points.Add(std::cos(theta) * rWidth + xCenter, std::sin(theta) * rHeight + yCenter);
    }
    points.Add(xCenter, yCenter);
    return DrawLines(points.Points(), n + 2, argb, z, flags);
}

int KGLDrawContextInterface::DrawBezier(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    if (pPoints == nullptr || count < 4)
        return 1;
    // Consecutive segments share an end point, so each one after the first needs three more
    // points: 4 points make one segment and 7 make two. Points left over, as with a count of 6,
    // are ignored.
    const uint32_t segments = (count - 1) / 3;
    // Steps of each segment, bounded; the total is checked before anything
    // is allocated.
    uint64_t total = 1;
    for (uint32_t k = 0; k < segments; ++k)
    {
        const float *p = pPoints + 6 * k;
        for (int i = 0; i < 8; ++i)
            if (!std::isfinite(p[i]))
                return 3;
        total += BezierSteps(p);
    }
    if (total > kMaxBezierPoints)
        return 3;
    // The size holds exactly because the loop below calls BezierSteps again on the same points and
    // gets the same step counts. The 1 that total starts from is the curve's first point.
    PointArray points{uint32_t(total)};
    if (!points.IsValid())
        return 1;
    points.Add(pPoints[0], pPoints[1]);
    for (uint32_t k = 0; k < segments; ++k)
    {
        const float *p = pPoints + 6 * k;
        const uint32_t steps = BezierSteps(p);
        // Starting at 1 avoids repeating the previous segment's end point. At v = steps, t is
        // exactly 1 and the curve lands on the fourth control point.
        for (uint32_t v = 1; v <= steps; ++v)
        {
            const double t = double(v) / steps, s = 1 - t;
            const double b0 = s * s * s, b1 = 3 * t * s * s, b2 = 3 * t * t * s, b3 = t * t * t;
            points.Add(b0 * p[0] + b1 * p[2] + b2 * p[4] + b3 * p[6], b0 * p[1] + b1 * p[3] + b2 * p[5] + b3 * p[7]);
        }
    }
    return DrawLines(points.Points(), points.Count() - 1, argb, z, flags);
}

int KGLDrawContextInterface::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb,
                                           double z, int32_t flags)
{
    const float x0 = float(x), y0 = float(y);
    // The far edges are added in double because x + width could overflow a 32-bit integer.
    const float x1 = float(double(x) + width), y1 = float(double(y) + height);
    const float points[8] = {x0, y0, x1, y0, x1, y1, x0, y1};
    return FillPolygon(points, 4, argb, z, flags);
}

int KGLDrawContextInterface::FillEllipse(float xCenter, float yCenter, float rWidth, float rHeight, uint32_t argb,
                                         double z, int32_t flags)
{
    if (!Finite(xCenter, yCenter, rWidth, rHeight))
        return 3;
    double estimate = Nearest((double(rWidth) + rHeight) * kPi * 0.25);
    estimate = std::fmin(std::fmax(estimate, 0.0), double(kMaxEllipsePoints));
    uint32_t n = uint32_t(estimate) & ~3u;
    if (n < 12)
        n = 12;
    // No closing point is stored, unlike in DrawEllipse, since FillPolygon gets n corners. Radii
    // of 50 and 50 give an estimate of 79, rounded down to 76.
    PointArray points(n);
    if (!points.IsValid())
        return 1;
    AddRing(points, n, n, xCenter, yCenter, rWidth, rHeight);
    return FillPolygon(points.Points(), n, argb, z, flags);
}

int KGLDrawContextInterface::FillArc(float xCenter, float yCenter, float rWidth, float rHeight, float radFirst,
                                     float radEnd, uint32_t argb, double z, int32_t flags)
{
    if (!Finite(xCenter, yCenter, rWidth, rHeight) || !std::isfinite(radFirst) || !std::isfinite(radEnd))
        return 3;
    const double first = std::fmin(radFirst, radEnd);
    // More than one turn paints nothing more; the sweep is clamped to one.
    const double last = std::fmin(double(std::fmax(radFirst, radEnd)), first + 2 * kPi);
    // Pieces of at most half a turn keep every polygon convex: one or two of
    // them, counted rather than stepped to, since at huge angles a + pi
    // rounds back to a.
    const uint32_t pieces = last > first ? (last - first > kPi ? 2 : 1) : 0;
    for (uint32_t piece = 0; piece < pieces; ++piece)
    {
        const double a = first + piece * kPi;
        // The last piece ends at last itself rather than at a sum of half turns. A full turn from
        // 0 is split into 0 to pi and pi to 2 pi; equal angles give no piece and the call returns
        // 0.
        const double b = piece + 1 < pieces ? a + kPi : last;
        double estimate = Nearest((b - a) * (double(rWidth) + rHeight) * 0.5 / kPi);
        estimate = std::fmin(std::fmax(estimate, 0.0), 1024.0);
        uint32_t n = uint32_t(estimate);
        n = n <= 5 ? 6 : (n > 180 ? 180 : n);
        PointArray points(n + 2);
        if (!points.IsValid())
            return 1;
        for (uint32_t i = 0; i <= n; ++i)
        {
            const double theta = a + i * (b - a) / n;
            points.Add(std::cos(theta) * rWidth + xCenter, std::sin(theta) * rHeight + yCenter);
        }
        // The centre closes the wedge, making n + 1 arc points plus one.
        points.Add(xCenter, yCenter);
        // The pie is drawn piece by piece; a piece that fails does not stop
        // the others.
        FillPolygon(points.Points(), n + 2, argb, z, flags);
    }
    // The results of FillPolygon are dropped, so 0 says only that the input was finite and the
    // point memory was available.
    return 0;
}

} // namespace KovaraGL
