/*
 * Turns polygons, lines and rectangles into rows of a KGLSpanList, and toggles filled shapes in
 * one-bit masks. Span ends are 16.16 values inside a clip whose right and bottom are inclusive.
 * The polygon path runs two KGLPolygonEdgeWalker objects down from the topmost vertex, one along
 * each side, and all span builders store through StoreRow, which needs rows in ascending order.
 * The mask path splits every outline into triangles and inverts their rows, so areas covered an
 * even number of times cancel out.
 */
#include "common/kovaragl/kgl_rasterizer.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_value_functions.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

// The columns a 16.16 word can hold.
constexpr int32_t kFirstColumn = -32768;
constexpr int32_t kLastColumn = 32767;
// Line ends beyond this (in either axis) are first clipped to it, so every
// 16.16 product of the line walk stays well inside 64 bits.
constexpr double kLineLimit = 32000.0;
// The pair used wherever no vertex colours are given.
constexpr uint32_t kWhitePair[2] = {0x00FFFFFFu, 0u};

int32_t Fixed(int32_t column)
{
    // Shifted as unsigned because a left shift of a negative value is not defined in every C++
    // standard. Column -1 becomes -65536.
    return int32_t(uint32_t(column) << 16);
}

// nearest(v * 65536) as 64 bits; v is limited first so the conversion is
// defined for any finite value.
int64_t NearestFixed(double v)
{
    // The limit leaves room: 1e12 * 65536 is about 6.6e16, well below the 64-bit maximum of about
    // 9.2e18.
    return std::llrint(kglClampReal(v, -1e12, 1e12) * 65536.0);
}

// ceil(v) as the masks compute it: from v's nearest 16.16 value.
int64_t CeilRow(double v)
{
    // Values a tiny step above a row count as on it: 2.000001 rounds to 2 * 65536 and gives 2,
    // while 2.00001 gives 3.
    return (NearestFixed(v) + 0xFFFF) >> 16;
}

// count is in points of two floats each.
bool Finite(const float *pPoints, uint32_t count)
{
    for (uint32_t i = 0; i < 2 * count; ++i) {
        if (!std::isfinite(pPoints[i]))
            return false;
    }
    return true;
}

// The clip with its columns limited to what 16.16 can hold; false when
// nothing is left.
bool LimitClip(const KGLRect &clip, KGLRect *pLimited)
{
    *pLimited = clip;
    // Only the columns are limited. Rows are kept as plain integers and need no 16.16 range.
    pLimited->left = std::max(clip.left, kFirstColumn);
    pLimited->right = std::min(clip.right, kLastColumn);
    return pLimited->left <= pLimited->right && pLimited->top <= pLimited->bottom;
}

// a (256 - w) + b w, channel by channel, saturating; w is 0..256.
void InterpolatePair(const uint32_t *pA, const uint32_t *pB, uint32_t w, uint32_t *pOut)
{
    const uint32_t a0 = pA[0], a1 = pA[1];
    // The weights sum to 256: w = 64 takes 192/256 of pA and 64/256 of pB.
    pOut[0] = kglAddColorSaturated(kglScaleColor(a0, 256 - w), kglScaleColor(pB[0], w));
    pOut[1] = kglAddColorSaturated(kglScaleColor(a1, 256 - w), kglScaleColor(pB[1], w));
}

void SetWhite(KGLSpan *pSpan)
{
    pSpan->leftColors[0] = pSpan->rightColors[0] = kWhitePair[0];
    pSpan->leftColors[1] = pSpan->rightColors[1] = kWhitePair[1];
}

// Appends row to the list's block; rows skipped since the last stored one
// get empty records, so the block stays contiguous.
KGLSpan *StoreRow(KGLSpanList *pList, bool *pStored, int32_t row)
{
    // The list is first written when a row is stored. A rasterizer that returns false has
    // therefore left the caller's old list contents in place.
    if (!*pStored) {
        *pStored = true;
        pList->firstRow = row;
        pList->lastRow = row;
        pList->countPixel = 0;
        return pList->Span(row);
    }
    // Going from row 4 to row 7 fills rows 5 and 6, whose equal ends cover no pixel.
    for (int32_t gap = pList->lastRow + 1; gap < row; ++gap) {
        KGLSpan *pEmpty = pList->Span(gap);
        pEmpty->xLeft = pEmpty->xRight = 0;
        SetWhite(pEmpty);
    }
    pList->lastRow = row;
    return pList->Span(row);
}

void AddPixels(KGLSpanList *pList, int64_t count)
{
    // Stops at the 32-bit maximum, where a plain sum would wrap to a small count.
    const uint64_t sum = uint64_t(pList->countPixel) + uint64_t(count);
    pList->countPixel = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sum);
}

// Clips the segment to the square of kLineLimit; an end that moved is
// cleared from *pSkip (it no longer ends a polyline segment).  False when
// nothing of the segment is inside.
bool LimitSegment(double *p0, double *p1, uint32_t *pSkip)
{
    // The segment is p0 + t * d, and the part from t0 to t1 is kept; each of the four borders can
    // only raise t0 or lower t1. From (0, 0) to (64000, 0) the right border gives t = 32000 /
    // 64000 = 0.5, so the end moves to (32000, 0).
    double t0 = 0.0, t1 = 1.0;
    const double d[2] = {p1[0] - p0[0], p1[1] - p0[1]};
    for (int axis = 0; axis < 2; ++axis) {
        const double limits[2] = {-kLineLimit, kLineLimit};
        for (int side = 0; side < 2; ++side) {
            // Inside when sign (p - limit) <= 0.
            const double sign = side == 0 ? -1.0 : 1.0;
            const double q = sign * (p0[axis] - limits[side]);
            const double p = sign * d[axis];
            // Parallel to this border: the segment is either wholly outside it or not cut by it,
            // and the division below must not be reached.
            if (p == 0.0) {
                if (q > 0.0)
                    return false;
                continue;
            }
            const double t = -q / p;
            if (p < 0.0)
                t0 = std::max(t0, t);
            else
                t1 = std::min(t1, t);
        }
    }
    if (t0 > t1)
        return false;
    const double a[2] = {p0[0], p0[1]};
    if (t1 < 1.0) {
        p1[0] = a[0] + d[0] * t1;
        p1[1] = a[1] + d[1] * t1;
        *pSkip &= ~uint32_t(rasterSkipEnd);
    }
    if (t0 > 0.0) {
        p0[0] = a[0] + d[0] * t0;
        p0[1] = a[1] + d[1] * t0;
        *pSkip &= ~uint32_t(rasterSkipStart);
    }
    return true;
}

// Inverts the bits of columns ceil(min(a, b)) .. floor((max(a, b) - 1))
// (16.16 ends) of one mask row.
bool ToggleSpan(KGLImageBuffer *pMask, int64_t row, int64_t a, int64_t b)
{
    if (a == b)
        return false;
    const int64_t low = std::min(a, b), high = std::max(a, b);
    // The right end is exclusive, so two spans that meet at one x never invert the same column
    // twice. Ends at 1.5 and 4.0 give columns 2 to 3.
    int64_t c0 = (low + 0xFFFF) >> 16, c1 = (high - 1) >> 16;
    if (c0 < 0)
        c0 = 0;
    if (c1 >= pMask->width)
        c1 = pMask->width - 1;
    // Tested after the limiting, which can leave nothing when the span lies beside the mask.
    if (c0 > c1 || c0 >= pMask->width)
        return false;
    uint8_t *pRow = pMask->ptrBuffer + row * pMask->pitchLine;
    const int64_t b0 = c0 >> 3, b1 = c1 >> 3;
    // The leftmost column is the highest bit of a byte. For columns 2 to 3 the masks are 0x3F and
    // 0xF0, and their common bits 0x30 are inverted.
    const uint8_t m0 = uint8_t(0xFF >> (c0 & 7));
    const uint8_t m1 = uint8_t(0xFF << (7 - (c1 & 7)));
    if (b0 == b1) {
        pRow[b0] ^= uint8_t(m0 & m1);
    } else {
        pRow[b0] ^= m0;
        for (int64_t k = b0 + 1; k < b1; ++k)
            pRow[k] ^= 0xFF;
        pRow[b1] ^= m1;
    }
    return true;
}

// Rows are addressed as one bit per column, so callers must pass a buffer of that layout.
bool MaskUsable(const KGLImageBuffer *pMask)
{
    return pMask != nullptr && pMask->ptrBuffer != nullptr && pMask->width > 0 && pMask->height > 0;
}

// Cuts the triangle at its middle vertex: in each row the span runs between the long edge from top
// to bottom and whichever short edge is current. True means that bits were inverted, not that any
// are set afterwards.
bool XorTriangle(KGLImageBuffer *pMask, const float *pTriangle)
{
    const float *p[3] = {pTriangle, pTriangle + 2, pTriangle + 4};
    // Sorted by y; equal ys keep their order.
    std::stable_sort(p, p + 3, [](const float *a, const float *b) { return a[1] < b[1]; });
    const double xt = p[0][0], yt = p[0][1], xm = p[1][0], ym = p[1][1], xb = p[2][0], yb = p[2][1];
    // Each range includes its first row and excludes its last, so stacked triangles share no row.
    // With ys 1.5, 3 and 5.2 the limits are 2, 3 and 6: row 2 belongs to the upper part, rows 3 to
    // 5 to the lower.
    const int64_t rowTop = CeilRow(yt), rowMiddle = CeilRow(ym), rowBottom = CeilRow(yb);
    bool bToggled = false;

    // A row range is non-empty only when its two ys differ, so no division
    // below is by zero.
    const int64_t upperEnd = std::min<int64_t>(rowMiddle, pMask->height);
    for (int64_t y = std::max<int64_t>(0, rowTop); y < upperEnd; ++y) {
        const double xShort = xt + (xm - xt) / (ym - yt) * (double(y) - yt);
        const double xLong = xt + (double(y) - yt) * (xb - xt) / (yb - yt);
        bToggled |= ToggleSpan(pMask, y, NearestFixed(xShort), NearestFixed(xLong));
    }
    const int64_t lowerEnd = std::min<int64_t>(rowBottom, pMask->height);
    for (int64_t y = std::max<int64_t>(0, rowMiddle); y < lowerEnd; ++y) {
        const double xShort = xm + (xb - xm) / (yb - ym) * (double(y) - ym);
        const double xLong = xt + (double(y) - yt) * (xb - xt) / (yb - yt);
        bToggled |= ToggleSpan(pMask, y, NearestFixed(xShort), NearestFixed(xLong));
    }
    return bToggled;
}

// The fan (p0, p(k - 1), p(k)), k = 2 .. count - 1: the even-odd fill.
bool XorFan(KGLImageBuffer *pMask, const float *pPoints, uint32_t count)
{
    bool bToggled = false;
    // Triangles that reach outside a concave outline are inverted back by others, so any first
    // point will do. Fewer than 3 points toggle nothing.
    for (uint32_t k = 2; k < count; ++k) {
        const float triangle[6] = {pPoints[0],         pPoints[1],     pPoints[2 * k - 2],
                                   pPoints[2 * k - 1], pPoints[2 * k], pPoints[2 * k + 1]};
        bToggled |= XorTriangle(pMask, triangle);
    }
    return bToggled;
}

} // namespace

// Keeps the pointers, not copies, so both arrays must outlive the walker. The end vertex is found
// by following the side for as long as y does not fall.
void KGLPolygonEdgeWalker::Start(uint32_t count, const float *pPoints, const uint32_t *pColorPairs, uint32_t top,
                                 int step)
{
    m_count = count;
    m_pPoints = pPoints;
    m_pColorPairs = pColorPairs;
    m_step = step;
    m_current = m_previous = m_end = top;
    m_fraction = 0.0;
    uint32_t index = top;
    for (uint32_t k = 1; k < count; ++k) {
        const uint32_t next = Next(index);
        if (Point(next)[1] < Point(index)[1])
            break;
        // Equal ys move on without changing the end, so a flat bottom edge is not walked. For the
        // square (0,0), (4,0), (4,4), (0,4) from vertex 0, step 1 ends at vertex 2 and step -1 at
        // vertex 3.
        if (Point(next)[1] > Point(index)[1])
            m_end = next;
        index = next;
    }
}

// Treats the vertices as a ring in either direction.
uint32_t KGLPolygonEdgeWalker::Next(uint32_t index) const
{
    if (m_step > 0)
        return index + 1 == m_count ? 0 : index + 1;
    return index == 0 ? m_count - 1 : index - 1;
}

// Must be called with rows that do not decrease, as the walker cannot go back. False means that y
// has reached the side's end vertex, which keeps the bottom row out.
bool KGLPolygonEdgeWalker::Advance(double y)
{
    // A row exactly on a vertex already belongs to the next edge. The loop may pass several
    // vertices when they all lie between two rows.
    while (y >= Point(m_current)[1]) {
        if (m_current == m_end)
            return false;
        m_previous = m_current;
        m_current = Next(m_current);
    }
    const double y0 = Point(m_previous)[1];
    const double dy = Point(m_current)[1] - y0;
    // Nearly flat edges use the x of their first vertex, which avoids dividing by a tiny height.
    m_fraction = dy > 1e-6 ? (y - y0) / dy : 0.0;
    return true;
}

int32_t KGLPolygonEdgeWalker::FixedX() const
{
    // The limit of 2147418112 is 32767 * 65536. It makes the integer conversion defined and leaves
    // exactly enough room for the caller to add 0xFFFF without overflowing 32 bits.
    const double x0 = Point(m_previous)[0];
    const float x = float(x0 + (Point(m_current)[0] - x0) * m_fraction);
    // Scaling by a power of two is exact, so float or double makes no
    // difference here.
    const float scaled = std::min(std::max(x * 65536.0f, -2147418112.0f), 2147418112.0f);
    return int32_t(scaled);
}

void KGLPolygonEdgeWalker::ColorPair(uint32_t *pPair) const
{
    if (m_pColorPairs == nullptr) {
        pPair[0] = kWhitePair[0];
        pPair[1] = kWhitePair[1];
        return;
    }
    // The position along the edge becomes a weight in 256ths, so halfway gives 128.
    const long w = std::lrint(m_fraction * 256.0);
    InterpolatePair(m_pColorPairs + 2 * m_previous, m_pColorPairs + 2 * m_current,
                    uint32_t(std::min(std::max(w, 0L), 256L)), pPair);
}

// Expects a convex outline, because each row gets one span between the two sides. The winding does
// not matter, since the ends are swapped when they come out crossed.
bool kglRasterizePolygon(KGLSpanList *pList, const KGLRect &clip, const float *pPoints, uint32_t count,
                         const uint32_t *pColorPairs)
{
    KGLRect c;
    if (pList == nullptr || pPoints == nullptr || count < 3 || !Finite(pPoints, count) || !LimitClip(clip, &c))
        return false;

    // Among equal topmost vertices the first one is taken.
    uint32_t top = 0;
    for (uint32_t i = 1; i < count; ++i) {
        if (pPoints[2 * i + 1] < pPoints[2 * top + 1])
            top = i;
    }
    KGLPolygonEdgeWalker sides[2];
    sides[0].Start(count, pPoints, pColorPairs, top, 1);
    sides[1].Start(count, pPoints, pColorPairs, top, -1);
    const double yTop = pPoints[2 * top + 1];
    // Rejects a polygon below the clip, or one whose sides both end at or above its first row; a
    // side's end row is not drawn.
    if (yTop > double(c.bottom) ||
        (sides[0].Point(sides[0].EndVertex())[1] <= c.top && sides[1].Point(sides[1].EndVertex())[1] <= c.top))
        return false;

    int64_t firstRow = CeilRow(yTop);
    // Rows above 0 are not stored, even if the clip reaches there.
    if (firstRow < 0)
        firstRow = 0;
    firstRow = std::max<int64_t>(firstRow, c.top);

    bool bStored = false;
    for (int64_t y = firstRow; y <= c.bottom; ++y) {
        if (!sides[0].Advance(double(y)) || !sides[1].Advance(double(y)))
            break;
        int32_t left = sides[0].FixedX(), right = sides[1].FixedX();
        uint32_t leftPair[2], rightPair[2];
        sides[0].ColorPair(leftPair);
        sides[1].ColorPair(rightPair);
        // The colours are swapped together with the ends, or they would run the wrong way across
        // the row.
        if (left > right) {
            std::swap(left, right);
            std::swap(leftPair, rightPair);
        }
        // Pixel x is covered when left <= x * 65536 < right.
        const int32_t first = (left + 0xFFFF) >> 16, last = (right - 1) >> 16;
        if (last < c.left || first > c.right) {
            // A convex polygon does not come back once it has left the clip.
            if (bStored)
                break;
            continue;
        }
        KGLSpan span;
        span.xLeft = left;
        span.xRight = right;
        std::copy(leftPair, leftPair + 2, span.leftColors);
        std::copy(rightPair, rightPair + 2, span.rightColors);
        // Both cuts imply last > first, so neither weight divides by zero.
        // Without vertex colours the pairs stay exactly white.
        if (first < c.left) {
            span.xLeft = Fixed(c.left);
            const int64_t w = (int64_t(c.left) - first) * 256 / (int64_t(last) - first);
            if (pColorPairs != nullptr)
                InterpolatePair(leftPair, rightPair, uint32_t(w), span.leftColors);
        }
        // Weighted back from the right end, using the uncut pairs so that a cut on the left has no
        // influence.
        if (last > c.right) {
            // Adding 0xFFFF keeps column c.right itself inside the exclusive right end.
            span.xRight = Fixed(c.right) + 0xFFFF;
            const int64_t w = (int64_t(last) - c.right) * 256 / (int64_t(last) - first);
            if (pColorPairs != nullptr)
                InterpolatePair(rightPair, leftPair, uint32_t(w), span.rightColors);
        }
        *StoreRow(pList, &bStored, int32_t(y)) = span;
        // A sliver between two columns has last = first - 1; its row is stored but adds 0 pixels.
        AddPixels(pList, int64_t(std::min(last, c.right)) - std::max(first, c.left) + 1);
    }
    return bStored;
}

// Takes a single row as a run of columns and any other line row by row. The skip flags leave out
// the pixel of an end, so that joined segments need not draw their common point twice.
bool kglRasterizeLine(KGLSpanList *pList, const KGLRect &clip, const float *pStart, const float *pEnd,
                      uint32_t skipFlags)
{
    KGLRect c;
    if (pList == nullptr || pStart == nullptr || pEnd == nullptr || !Finite(pStart, 1) || !Finite(pEnd, 1) ||
        !LimitClip(clip, &c))
        return false;
    double p0[2] = {pStart[0], pStart[1]}, p1[2] = {pEnd[0], pEnd[1]};
    uint32_t skip = skipFlags;
    if (std::max({std::fabs(p0[0]), std::fabs(p0[1]), std::fabs(p1[0]), std::fabs(p1[1])}) > kLineLimit &&
        !LimitSegment(p0, p1, &skip))
        return false;
    const bool bSkipStart = (skip & rasterSkipStart) != 0, bSkipEnd = (skip & rasterSkipEnd) != 0;

    const int64_t r0 = int64_t(std::floor(p0[1])), r1 = int64_t(std::floor(p1[1]));
    bool bStored = false;
    if (r0 == r1) {
        // Both ends in one row: the columns between them.
        if (r0 < c.top || r0 > c.bottom)
            return false;
        const int64_t startColumn = int64_t(std::floor(p0[0])), endColumn = int64_t(std::floor(p1[0]));
        int64_t first = std::max<int64_t>(std::min(startColumn, endColumn), c.left);
        int64_t last = std::min<int64_t>(std::max(startColumn, endColumn), c.right);
        // Compared with the true end columns, so a column at the clip's border is not dropped by
        // mistake. From column 3 to 7 with the end skipped, 3 to 6 remain; a single-pixel line
        // with a skipped end draws nothing.
        auto skipped = [&](int64_t column) {
            return (bSkipStart && column == startColumn) || (bSkipEnd && column == endColumn);
        };
        if (first <= last && skipped(first))
            ++first;
        if (first <= last && skipped(last))
            --last;
        if (first > last)
            return false;
        KGLSpan *pSpan = StoreRow(pList, &bStored, int32_t(r0));
        pSpan->xLeft = Fixed(int32_t(first));
        pSpan->xRight = Fixed(int32_t(last)) + 0xFFFF;
        SetWhite(pSpan);
        AddPixels(pList, last - first + 1);
        return true;
    }

    // Walked from the upper end to the lower one in 16.16.
    const bool bStartIsUpper = p0[1] < p1[1];
    const double *pUpper = bStartIsUpper ? p0 : p1, *pLower = bStartIsUpper ? p1 : p0;
    const bool bSkipUpper = bStartIsUpper ? bSkipStart : bSkipEnd;
    const bool bSkipLower = bStartIsUpper ? bSkipEnd : bSkipStart;
    // The ends lie in different rows here, so the height is not zero. A very small height can
    // still give a huge slope, which the limit below keeps convertible.
    const double slope = (pLower[0] - pUpper[0]) * 65536.0 / (pLower[1] - pUpper[1]);
    const int64_t s = std::llrint(kglClampReal(slope, -9.0e15, 9.0e15));
    // The smallest 16.16 step in the line's direction.
    const int64_t d = s < 0 ? -1 : 1;
    const int64_t xUpper = std::llrint(pUpper[0] * 65536.0), xLower = std::llrint(pLower[0] * 65536.0);
    const int64_t yUpper = std::llrint(pUpper[1] * 65536.0);
    const int64_t rowUpper = std::min(r0, r1), rowLower = std::max(r0, r1);
    // Where the line leaves row y (crosses y + 1).
    auto exitX = [&](int64_t y) { return xUpper + (((y + 1) * 65536 - yUpper) * s >> 16); };

    const int64_t yFirst = std::max<int64_t>(rowUpper, c.top), yLast = std::min<int64_t>(rowLower, c.bottom);
    for (int64_t y = yFirst; y <= yLast; ++y) {
        // A row enters where the previous one left and stops one step d short of its own exit, so
        // a crossing exactly on a column boundary goes to the lower row only. From (0, 0) to (4,
        // 2) the rows get columns 0 to 1, 2 to 3, and 4.
        int64_t entry = y == rowUpper ? xUpper : exitX(y - 1);
        int64_t exit = y == rowLower ? xLower : exitX(y) - d;
        if (y == rowUpper && bSkipUpper) {
            // The line does not leave the end's pixel within this row, so nothing else is to be
            // drawn in it.
            if ((entry >> 16) == (xUpper >> 16) && (exit >> 16) == (xUpper >> 16))
                continue;
            entry += d;
        }
        if (y == rowLower && bSkipLower) {
            // Only the skipped pixel is left in the last row.
            if ((entry >> 16) == (xLower >> 16))
                break;
            exit = xLower - d;
        }
        const int64_t left = std::min(entry, exit), right = std::max(entry, exit);
        const int64_t first = left >> 16, last = right >> 16;
        if (last < c.left || first > c.right)
            continue;
        const int64_t count = std::min<int64_t>(last, c.right) - std::max<int64_t>(first, c.left) + 1;
        KGLSpan *pSpan = StoreRow(pList, &bStored, int32_t(y));
        // A single column starts at its whole value: with a fraction the left end would lie beyond
        // x * 65536, and the row would cover nothing.
        if (first < c.left)
            pSpan->xLeft = Fixed(c.left);
        else
            pSpan->xLeft = int32_t(count == 1 ? left & ~int64_t(0xFFFF) : left);
        // The lowest bit makes the painter's rule include the pixel that
        // holds the right end.
        pSpan->xRight = last > c.right ? Fixed(c.right) + 0xFFFF : int32_t(right | 1);
        SetWhite(pSpan);
        AddPixels(pList, count);
    }
    return bStored;
}

// Both rectangle and clip include their right and bottom edges, and the result is their common
// part. The clip comes before the list in the parameters, unlike in the other rasterizers.
bool kglRasterizeRectangle(const KGLRect &clip, KGLSpanList *pList, const KGLRect &rect)
{
    KGLRect c;
    if (pList == nullptr || !LimitClip(clip, &c))
        return false;
    const int32_t left = std::max(rect.left, c.left), right = std::min(rect.right, c.right);
    const int32_t top = std::max(rect.top, c.top), bottom = std::min(rect.bottom, c.bottom);
    if (left > right || top > bottom)
        return false;
    bool bStored = false;
    // The 64-bit counter can pass a bottom of 2147483647, where a 32-bit one would overflow.
    for (int64_t y = top; y <= bottom; ++y) {
        KGLSpan *pSpan = StoreRow(pList, &bStored, int32_t(y));
        pSpan->xLeft = Fixed(left);
        pSpan->xRight = Fixed(right) + 0xFFFF;
        SetWhite(pSpan);
    }
    // The count is set once from the area: columns 2 to 5 and rows 1 to 3 give 4 * 3 = 12.
    pList->countPixel = 0;
    AddPixels(pList, (int64_t(right) - left + 1) * (int64_t(bottom) - top + 1));
    return true;
}

// Inverts and does not set, so a second call with the same triangle restores the mask.
bool kglXorTriangleMask(KGLImageBuffer *pMask, const float *pTriangle)
{
    if (!MaskUsable(pMask) || pTriangle == nullptr || !Finite(pTriangle, 3))
        return false;
    return XorTriangle(pMask, pTriangle);
}

// Several outlines can be combined in one mask; an outline inside another cuts a hole. The caller
// provides the cleared mask to start from.
bool kglXorPolygonMask(KGLImageBuffer *pMask, const float *pPoints, uint32_t count)
{
    if (!MaskUsable(pMask) || pPoints == nullptr || !Finite(pPoints, count))
        return false;
    return XorFan(pMask, pPoints, count);
}

// Splits the shape into the polygon of the segment ends and one sliver per curve. Inverting the
// slivers adds area where a curve bulges outward and removes it where it bends inward.
bool kglXorBezierMask(KGLImageBuffer *pMask, const float *pPoints, uint32_t count)
{
    if (!MaskUsable(pMask) || pPoints == nullptr || count < 4 || !Finite(pPoints, count))
        return false;
    // Neighbouring segments share an end point, so 7 points make 2 segments. Points left over
    // after the last full segment are not used.
    const uint32_t segments = (count - 1) / 3;
    bool bToggled = false;
    // The polygon of the segment ends.
    for (uint32_t k = 2; k <= segments; ++k) {
        const float *a = pPoints + 6 * (k - 1), *b = pPoints + 6 * k;
        const float triangle[6] = {pPoints[0], pPoints[1], a[0], a[1], b[0], b[1]};
        bToggled |= XorTriangle(pMask, triangle);
    }
    // Each segment's area between its chord and its curve.
    float fan[2 * 257];
    for (uint32_t k = 0; k < segments; ++k) {
        const float *p = pPoints + 6 * k;
        // The length of the control polygon decides how finely the curve is cut: a length of 100
        // gives root 10 and 11 steps. At most 255 steps are made, so the fan array holds their 256
        // points.
        const double length = std::hypot(double(p[2]) - p[0], double(p[3]) - p[1]) +
                              std::hypot(double(p[4]) - p[2], double(p[5]) - p[3]) +
                              std::hypot(double(p[6]) - p[4], double(p[7]) - p[5]);
        const double root = std::sqrt(length);
        // A segment shorter than one pixel is left as its chord.
        if (!(root >= 1.0))
            continue;
        const uint32_t steps = uint32_t(std::min(std::floor(root) + 1.0, 255.0));
        // The two ends are copied, not evaluated, so they match the chord in the end polygon
        // exactly and no rounding gap opens between them.
        fan[0] = p[0];
        fan[1] = p[1];
        for (uint32_t i = 1; i < steps; ++i)
            kglEvaluateBezierSegment(fan + 2 * i, pPoints, count, k, double(i) / steps);
        fan[2 * steps] = p[6];
        fan[2 * steps + 1] = p[7];
        bToggled |= XorFan(pMask, fan, steps + 1);
    }
    return bToggled;
}

// Returns pOut in every case, and leaves its contents alone when the segment does not exist.
float *kglEvaluateBezierSegment(float *pOut, const float *pPoints, uint32_t count, uint32_t segment, double t)
{
    // The test runs in 64 bits so that a large segment number cannot wrap past it. With 7 points,
    // segment 1 needs 1 * 3 + 4 = 7 and is the last one allowed.
    if (pOut == nullptr || pPoints == nullptr || uint64_t(segment) * 3 + 4 > count)
        return pOut;
    const float *p = pPoints + 6 * size_t(segment);
    const double u = 1.0 - t;
    // The weights sum to 1; at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8.
    const double w0 = u * u * u, w1 = 3.0 * u * u * t, w2 = 3.0 * u * t * t, w3 = t * t * t;
    pOut[0] = float(w0 * p[0] + w1 * p[2] + w2 * p[4] + w3 * p[6]);
    pOut[1] = float(w0 * p[1] + w1 * p[3] + w2 * p[5] + w3 * p[7]);
    return pOut;
}

double kglClampReal(double value, double low, double high)
{
    // fmax returns the other operand when one is NaN, so a NaN value comes out as low.
    return std::fmin(std::fmax(value, low), high);
}

} // namespace KovaraGL
