// The software rasteriser of the paint path: convex polygons (with optional
// per-vertex colour pairs), thin lines and rectangles become one horizontal
// span per row in a caller-owned span list, which the paint buffer and the
// software 3D renderer then paint.  A second family toggles polygons and
// closed Bezier paths into one-bit masks by exclusive-or of triangle fans,
// which gives their even-odd fill.
//
// A pixel (x, y) is sampled at its integer coordinate (its top-left
// corner).  Positions in spans are 16.16 fixed point.  Columns beyond what
// 16.16 can hold (about +-32767) are never produced: clip rectangles are
// limited to that range first.  Points that are not finite make nothing
// visible.
#pragma once

#include "base/nsl_export.h"
#include "codec/kgl_rect.h"

#include <cstddef>
#include <cstdint>

namespace KovaraGL {

struct KGLImageBuffer;

// One row of a span list.  The painted pixels run from
// (xLeft + 0xFFFF) >> 16 to ((xRight + 0xFFFF) >> 16) - 1 (arithmetic
// shifts); a span whose last pixel is left of its first paints nothing.
struct KGLSpan
{
    int32_t xLeft;
    int32_t xRight;
    // Two ARGB words interpolated at each end; {0x00FFFFFF, 0} when the
    // geometry carries no colours.
    uint32_t leftColors[2];
    uint32_t rightColors[2];
};

// The rasterisers' output: a head, then one span per row from firstRow to
// lastRow, contiguous (a row without pixels inside the shape still has its
// record).  The storage belongs to the caller and must hold StorageBytes of
// the clip's height.
struct KGLSpanList
{
    int32_t firstRow;
    // Inclusive.
    int32_t lastRow;
    // Pixels of all spans: the paint buffer chooses between inline and
    // parallel painting by it.
    uint32_t countPixel;
    uint32_t nReserved;
    // The first span; the others follow it.
    KGLSpan spans[1];

    // Bytes of a list with room for rows spans (one more than needed, as
    // the paint buffer has always sized it).
    static constexpr size_t StorageBytes(uint32_t rows) { return 40 + 24 * size_t(rows); }

    KGLSpan *Span(int32_t row) { return spans + (row - firstRow); }
    const KGLSpan *Span(int32_t row) const { return spans + (row - firstRow); }
};

static_assert(sizeof(KGLSpan) == 24 && sizeof(KGLSpanList) == 40, "span records have fixed layouts");

// One side of a polygon being scanned: walks from the top vertex towards
// its end vertex in one direction and interpolates x (and the colour pair)
// between the previous and the current vertex.
class NSL_EXPORT KGLPolygonEdgeWalker
{
public:
    // step is +1 (increasing indices) or -1; the walk ends at the last
    // vertex reached from top by a strict increase of y.
    void Start(uint32_t count, const float *pPoints, const uint32_t *pColorPairs, uint32_t top, int step);
    // Moves on until the current vertex lies below row y; false when the
    // walk would pass its end vertex (the polygon is finished).
    bool Advance(double y);
    // x at row y as 16.16 (limited to +-0x7FFF0000), and the colour pair
    // when the polygon has colours.
    int32_t FixedX() const;
    void ColorPair(uint32_t *pPair) const;
    const float *Point(uint32_t index) const { return m_pPoints + 2 * index; }
    uint32_t EndVertex() const { return m_end; }

private:
    uint32_t Next(uint32_t index) const;

    uint32_t m_count = 0;
    const float *m_pPoints = nullptr;
    const uint32_t *m_pColorPairs = nullptr;
    uint32_t m_current = 0;
    uint32_t m_previous = 0;
    uint32_t m_end = 0;
    double m_fraction = 0.0;
    int m_step = 1;
};

// Scan-converts a convex (or y-monotone) polygon of count points (x, y)
// given in either winding, clipped to clip (inclusive).  Pixel x of row y is
// covered when left <= x * 65536 < right.  pColorPairs holds two ARGB words
// per vertex, or is null.  True when at least one row was stored; on false
// the list may hold nothing useful.
NSL_EXPORT bool kglRasterizePolygon(KGLSpanList *pList, const KGLRect &clip, const float *pPoints, uint32_t count,
                                    const uint32_t *pColorPairs);

// Skip flags of kglRasterizeLine.
enum : uint32_t
{
    // The start point's pixel ends the previous segment of a polyline.
    rasterSkipStart = 1,
    // The segment closes the polyline on its first point.
    rasterSkipEnd = 2,
};

// A one-pixel-wide line from pStart to pEnd (points (x, y)).
NSL_EXPORT bool kglRasterizeLine(KGLSpanList *pList, const KGLRect &clip, const float *pStart, const float *pEnd,
                                 uint32_t skipFlags);

// The rows of rect (inclusive) inside clip, each spanning the rectangle's
// columns; false when the two do not overlap.
NSL_EXPORT bool kglRasterizeRectangle(const KGLRect &clip, KGLSpanList *pList, const KGLRect &rect);

// Toggle the bits of a one-bit mask (width, height, pitchLine and ptrBuffer
// of the buffer; the leftmost pixel of a byte is its top bit) inside a
// triangle, a polygon (even-odd) or a closed path of cubic Bezier segments
// through points 0, 3, 6, ... (count = 3m + 1).  True when a bit changed.
NSL_EXPORT bool kglXorTriangleMask(KGLImageBuffer *pMask, const float *pTriangle);
NSL_EXPORT bool kglXorPolygonMask(KGLImageBuffer *pMask, const float *pPoints, uint32_t count);
NSL_EXPORT bool kglXorBezierMask(KGLImageBuffer *pMask, const float *pPoints, uint32_t count);

// B(t) of the cubic segment whose control points are entries 3k .. 3k + 3
// of the count points; pOut is left unchanged when there are fewer than
// 3k + 4 points.  Returns pOut.
NSL_EXPORT float *kglEvaluateBezierSegment(float *pOut, const float *pPoints, uint32_t count, uint32_t segment,
                                           double t);

// max(value, low), then min(that, high): high wins when low > high.
NSL_EXPORT double kglClampReal(double value, double low, double high);

} // namespace KovaraGL
