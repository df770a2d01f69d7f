// The span rasteriser: polygons, lines and rectangles against the cases of
// their sampling rules and against brute-force sampling of random convex
// polygons; exclusive-or masks; out-of-range and non-finite input.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_rasterizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

using namespace KovaraGL;

namespace {

// Span storage for a clip of the given number of rows.
class SpanStorage
{
public:
    explicit SpanStorage(uint32_t rows) : m_words(KGLSpanList::StorageBytes(rows) / 4, 0xABABABABu) {}
    KGLSpanList *List() { return reinterpret_cast<KGLSpanList *>(m_words.data()); }
    const std::vector<uint32_t> &Words() const { return m_words; }

private:
    std::vector<uint32_t> m_words;
};

using Rows = std::map<int, std::pair<int, int>>;

// The pixels the painter takes from each span: (xLeft + 0xFFFF) >> 16 to
// ((xRight + 0xFFFF) >> 16) - 1; empty spans are left out.
Rows Painted(const KGLSpanList *pList)
{
    Rows rows;
    for (int y = pList->firstRow; y <= pList->lastRow; ++y) {
        const KGLSpan *pSpan = pList->Span(y);
        const int first = int((int64_t(pSpan->xLeft) + 0xFFFF) >> 16);
        const int last = int(((int64_t(pSpan->xRight) + 0xFFFF) >> 16) - 1);
        if (first <= last)
            rows[y] = {first, last};
    }
    return rows;
}

std::string Show(const Rows &rows)
{
    std::string s;
    for (const auto &r : rows)
        s += std::to_string(r.first) + ":" + std::to_string(r.second.first) + ".." +
             std::to_string(r.second.second) + " ";
    return s;
}

Rows Block(int firstRow, int lastRow, int first, int last)
{
    Rows rows;
    for (int y = firstRow; y <= lastRow; ++y)
        rows[y] = {first, last};
    return rows;
}

const KGLRect kLargeClip = {-1000, -1000, 1000, 1000};

} // namespace

TEST(Rasterizer, PolygonCases)
{
    struct Case
    {
        const char *name;
        std::vector<float> points;
        KGLRect clip;
        bool bVisible;
        Rows rows;
        uint32_t countPixel;
    };
    const Case cases[] = {
        // Right and bottom edges are excluded.
        {"square", {0, 0, 4, 0, 4, 4, 0, 4}, kLargeClip, true, Block(0, 3, 0, 3), 16},
        {"square, other winding", {0, 0, 0, 4, 4, 4, 4, 0}, kLargeClip, true, Block(0, 3, 0, 3), 16},
        {"shifted square", {0.5f, 0.5f, 4.5f, 0.5f, 4.5f, 4.5f, 0.5f, 4.5f}, kLargeClip, true, Block(1, 4, 1, 4), 16},
        {"clipped square", {0, 0, 10, 0, 10, 10, 0, 10}, {2, 3, 5, 6}, true, Block(3, 6, 2, 5), 16},
        {"left of the clip", {-10, 0, -5, 0, -5, 5, -10, 5}, {0, 0, 99, 99}, false, {}, 0},
        {"below the clip", {0, 120, 10, 130, 0, 130}, {0, 0, 99, 99}, false, {}, 0},
        {"above the clip", {0, -20, 10, -10, 0, -10}, {0, 0, 99, 99}, false, {}, 0},
        // The right side turns upwards at (4, 2): the fill ends at the
        // right side's end vertex, although the left side goes on to y = 8.
        {"reversal", {0, 0, 8, 0, 8, 4, 4, 2, 4, 8}, kLargeClip, true,
         Rows{{0, {0, 7}}, {1, {1, 7}}, {2, {1, 7}}, {3, {2, 7}}}, 8 + 7 + 7 + 6},
        // Rows are clipped to rows at or below 0 and above the bottom.
        {"negative rows", {0, -5, 3, -5, 3, 2, 0, 2}, kLargeClip, true, Block(0, 1, 0, 2), 6},
    };
    for (const Case &c : cases) {
        SpanStorage storage(uint32_t(c.clip.bottom - c.clip.top + 1));
        KGLSpanList *pList = storage.List();
        const std::vector<uint32_t> before = storage.Words();
        const bool bVisible =
            kglRasterizePolygon(pList, c.clip, c.points.data(), uint32_t(c.points.size() / 2), nullptr);
        ASSERT_EQ(bVisible, c.bVisible) << c.name;
        if (!bVisible) {
            EXPECT_EQ(storage.Words(), before) << c.name << ": the list is untouched";
            continue;
        }
        EXPECT_EQ(Painted(pList), c.rows) << c.name << ": " << Show(Painted(pList));
        EXPECT_EQ(pList->countPixel, c.countPixel) << c.name;
        for (int y = pList->firstRow; y <= pList->lastRow; ++y) {
            EXPECT_EQ(pList->Span(y)->leftColors[0], 0x00FFFFFFu);
            EXPECT_EQ(pList->Span(y)->rightColors[1], 0u);
        }
    }
}

TEST(Rasterizer, PolygonColourPairsFollowTheSidesAndTheClip)
{
    const float points[8] = {0, 0, 8, 0, 8, 4, 0, 4};
    const uint32_t left[2] = {0x00000000u, 0x80808080u}, right[2] = {0xFFFFFFFFu, 0x00000000u};
    const uint32_t pairs[8] = {left[0], left[1], right[0], right[1], right[0], right[1], left[0], left[1]};
    SpanStorage storage(10);
    KGLSpanList *pList = storage.List();
    ASSERT_TRUE(kglRasterizePolygon(pList, {0, 0, 9, 9}, points, 4, pairs));
    // Row 0 lies on the top vertices: the pairs come unchanged, and the
    // right one stays on the right although the walker going to lower
    // indices found it.
    const KGLSpan *pRow0 = pList->Span(0);
    EXPECT_EQ(pRow0->leftColors[0], left[0]);
    EXPECT_EQ(pRow0->leftColors[1], left[1]);
    EXPECT_EQ(pRow0->rightColors[0], right[0]);
    EXPECT_EQ(pRow0->rightColors[1], right[1]);

    // Clipped to columns 2..5: the left pair moves (2 - 0) * 256 / 7 = 73
    // toward the right one, the right pair (7 - 5) * 256 / 7 = 73 toward
    // the left one.
    ASSERT_TRUE(kglRasterizePolygon(pList, {2, 0, 5, 9}, points, 4, pairs));
    pRow0 = pList->Span(0);
    EXPECT_EQ(pRow0->xLeft, 2 << 16);
    EXPECT_EQ(pRow0->xRight, (5 << 16) + 0xFFFF);
    EXPECT_EQ(pRow0->leftColors[0], 0x48484848u);  // 255 * 73 >> 8
    EXPECT_EQ(pRow0->leftColors[1], 0x5B5B5B5Bu);  // 128 * 183 >> 8
    EXPECT_EQ(pRow0->rightColors[0], 0xB6B6B6B6u); // 255 * 183 >> 8
    EXPECT_EQ(pRow0->rightColors[1], 0x24242424u); // 128 * 73 >> 8
}

// Random convex polygons (hulls of random points, either winding) and
// clips against sampling the rule directly: pixel (x, y) is covered when
// the polygon's top <= y < its bottom and its left <= x < its right in row
// y, and y >= 0.  Pixels within 1e-3 of a boundary may go either way.
TEST(Rasterizer, RandomConvexPolygonsMatchBruteForceSampling)
{
    std::mt19937 generator(7122);
    std::uniform_real_distribution<float> coordinate(-20.0f, 60.0f);
    std::uniform_int_distribution<int> pointCount(3, 9), clipEdge(-5, 45);
    const double eps = 1e-3;
    int nVisible = 0;
    for (int n = 0; n < 10000; ++n) {
        std::vector<std::pair<double, double>> cloud(pointCount(generator));
        for (auto &p : cloud)
            p = {coordinate(generator), coordinate(generator)};
        // Andrew's monotone chain, counter-clockwise.
        std::sort(cloud.begin(), cloud.end());
        std::vector<std::pair<double, double>> hull;
        auto cross = [](const std::pair<double, double> &o, const std::pair<double, double> &a,
                        const std::pair<double, double> &b) {
            return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
        };
        for (int pass = 0; pass < 2; ++pass) {
            const size_t base = hull.size();
            for (size_t k = 0; k < cloud.size(); ++k) {
                const auto &p = pass == 0 ? cloud[k] : cloud[cloud.size() - 1 - k];
                while (hull.size() >= base + 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0)
                    hull.pop_back();
                hull.push_back(p);
            }
            hull.pop_back();
        }
        if (hull.size() < 3)
            continue;
        if (n & 1)
            std::reverse(hull.begin(), hull.end());
        std::vector<float> points;
        for (const auto &p : hull) {
            points.push_back(float(p.first));
            points.push_back(float(p.second));
        }
        const uint32_t count = uint32_t(hull.size());
        int a = clipEdge(generator), b = clipEdge(generator), c = clipEdge(generator), d = clipEdge(generator);
        const KGLRect clip = {std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d)};

        SpanStorage storage(uint32_t(clip.bottom - clip.top + 1));
        KGLSpanList *pList = storage.List();
        const bool bVisible = kglRasterizePolygon(pList, clip, points.data(), count, nullptr);
        const Rows painted = bVisible ? Painted(pList) : Rows();
        nVisible += bVisible;

        double yMin = 1e9, yMax = -1e9;
        for (uint32_t i = 0; i < count; ++i) {
            yMin = std::min(yMin, double(points[2 * i + 1]));
            yMax = std::max(yMax, double(points[2 * i + 1]));
        }
        uint32_t nPainted = 0;
        for (int y = clip.top; y <= clip.bottom; ++y) {
            const auto row = painted.find(y);
            if (row != painted.end())
                nPainted += uint32_t(row->second.second - row->second.first + 1);
            if (std::fabs(y - yMin) < eps || std::fabs(y - yMax) < eps)
                continue;
            double xl = 1e9, xr = -1e9;
            // Rows above 0 are never produced, whatever the clip.
            const bool bRowCovered = y >= 0 && y > yMin && y < yMax;
            if (bRowCovered) {
                for (uint32_t i = 0; i < count; ++i) {
                    const double x0 = points[2 * i], y0 = points[2 * i + 1];
                    const double x1 = points[2 * ((i + 1) % count)], y1 = points[2 * ((i + 1) % count) + 1];
                    if (y0 == y1 || y < std::min(y0, y1) || y > std::max(y0, y1))
                        continue;
                    const double x = x0 + (y - y0) * (x1 - x0) / (y1 - y0);
                    xl = std::min(xl, x);
                    xr = std::max(xr, x);
                }
            }
            // Every painted pixel and every covered one, with a column to
            // spare on each side.
            int xFrom = clip.right + 1, xTo = clip.left - 1;
            if (row != painted.end()) {
                xFrom = row->second.first;
                xTo = row->second.second;
            }
            if (bRowCovered && xl <= xr) {
                xFrom = std::min(xFrom, int(std::floor(std::max(xl, clip.left - 1.0))));
                xTo = std::max(xTo, int(std::ceil(std::min(xr, clip.right + 1.0))));
            }
            for (int x = std::max(xFrom - 1, clip.left); x <= std::min(xTo + 1, clip.right); ++x) {
                if (bRowCovered && (std::fabs(x - xl) < eps || std::fabs(x - xr) < eps))
                    continue;
                const bool bExpected = bRowCovered && xl <= x && x < xr;
                const bool bActual = row != painted.end() && row->second.first <= x && x <= row->second.second;
                ASSERT_EQ(bActual, bExpected) << "polygon " << n << " pixel (" << x << ", " << y << ")";
            }
        }
        if (bVisible) {
            EXPECT_EQ(pList->countPixel, nPainted) << "polygon " << n;
            EXPECT_GE(pList->firstRow, clip.top);
            EXPECT_LE(pList->lastRow, clip.bottom);
        }
    }
    EXPECT_GT(nVisible, 5000); // the peer mostly compares visible polygons
}

TEST(Rasterizer, LineCases)
{
    struct Case
    {
        const char *name;
        float start[2], end[2];
        uint32_t skip;
        Rows rows;
    };
    const Case cases[] = {
        {"horizontal", {1.5f, 2.2f}, {5.5f, 2.7f}, 0, Block(2, 2, 1, 5)},
        {"horizontal, skip start", {1.5f, 2.2f}, {5.5f, 2.7f}, 1, Block(2, 2, 2, 5)},
        {"horizontal, skip both", {1.5f, 2.2f}, {5.5f, 2.7f}, 3, Block(2, 2, 2, 4)},
        {"horizontal, backwards, skip start", {5.5f, 2.7f}, {1.5f, 2.2f}, 1, Block(2, 2, 1, 4)},
        {"vertical", {0, 0}, {0, 3}, 0, Block(0, 3, 0, 0)},
        {"vertical, skip end", {0, 0}, {0, 3}, 2, Block(0, 2, 0, 0)},
        {"vertical upwards, skip start", {0, 3}, {0, 0}, 1, Block(0, 2, 0, 0)},
        {"diagonal", {0, 0}, {3, 3}, 0, Rows{{0, {0, 0}}, {1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}}},
        // The start row's interval lies wholly in the start pixel.
        {"diagonal, skip start", {0, 0}, {3, 3}, 1, Rows{{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}}},
        {"diagonal, skip end", {0, 0}, {3, 3}, 2, Rows{{0, {0, 0}}, {1, {1, 1}}, {2, {2, 2}}}},
        // A shallow line: the column where it changes rows (x = 5 at y = 1)
        // is painted once, in the row that holds the crossing.
        {"shallow", {0, 0.5f}, {10, 1.5f}, 0, Rows{{0, {0, 4}}, {1, {5, 10}}}},
        {"shallow, leftwards", {10, 0.5f}, {0, 1.5f}, 0, Rows{{0, {6, 10}}, {1, {0, 5}}}},
    };
    for (const Case &c : cases) {
        SpanStorage storage(2001);
        KGLSpanList *pList = storage.List();
        ASSERT_TRUE(kglRasterizeLine(pList, kLargeClip, c.start, c.end, c.skip)) << c.name;
        EXPECT_EQ(Painted(pList), c.rows) << c.name << ": " << Show(Painted(pList));
    }

    // Clipped: rows outside the clip are not produced, columns are cut.
    SpanStorage storage(10);
    KGLSpanList *pList = storage.List();
    const float a[2] = {-5, 2.5f}, b[2] = {20, 2.5f};
    ASSERT_TRUE(kglRasterizeLine(pList, {0, 0, 9, 9}, a, b, 0));
    EXPECT_EQ(Painted(pList), Block(2, 2, 0, 9));
    EXPECT_EQ(pList->countPixel, 10u);
    const float c[2] = {3, -10}, d[2] = {3, 20};
    ASSERT_TRUE(kglRasterizeLine(pList, {0, 0, 9, 9}, c, d, 3));
    EXPECT_EQ(Painted(pList), Block(0, 9, 3, 3));
    const float e[2] = {-5, 0}, f[2] = {-1, 9};
    EXPECT_FALSE(kglRasterizeLine(pList, {0, 0, 9, 9}, e, f, 0));
    const float g[2] = {1, 12}, h[2] = {5, 12.5f};
    EXPECT_FALSE(kglRasterizeLine(pList, {0, 0, 9, 9}, g, h, 0));
    // One point with its pixel skipped leaves nothing.
    const float p[2] = {4.5f, 4.5f};
    EXPECT_FALSE(kglRasterizeLine(pList, {0, 0, 9, 9}, p, p, 1));
    ASSERT_TRUE(kglRasterizeLine(pList, {0, 0, 9, 9}, p, p, 0));
    EXPECT_EQ(Painted(pList), Block(4, 4, 4, 4));
}

// Random lines: every row from the upper end's to the lower end's has
// pixels, every painted pixel's square is touched by the line, and the rows
// join (8-connected).
TEST(Rasterizer, RandomLinesAreConnectedAndThin)
{
    std::mt19937 generator(1220);
    std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f);
    const double eps = 1e-3;
    for (int n = 0; n < 2000; ++n) {
        const float a[2] = {coordinate(generator), coordinate(generator)};
        const float b[2] = {coordinate(generator), coordinate(generator)};
        SpanStorage storage(81);
        KGLSpanList *pList = storage.List();
        ASSERT_TRUE(kglRasterizeLine(pList, {-1000, -40, 1000, 40}, a, b, 0)) << n;
        const Rows rows = Painted(pList);
        const int rowFirst = int(std::floor(std::min(a[1], b[1]))), rowLast = int(std::floor(std::max(a[1], b[1])));
        ASSERT_EQ(int(rows.size()), rowLast - rowFirst + 1) << n << ": " << Show(rows);
        ASSERT_EQ(rows.begin()->first, rowFirst) << n;
        int previousFirst = 0, previousLast = 0;
        for (const auto &row : rows) {
            const int y = row.first;
            // The line's x range within the band y <= Y <= y + 1.
            double t0 = 0, t1 = 1;
            if (a[1] != b[1]) {
                double ta = (y - double(a[1])) / (double(b[1]) - a[1]);
                double tb = (y + 1 - double(a[1])) / (double(b[1]) - a[1]);
                t0 = std::max(0.0, std::min(ta, tb));
                t1 = std::min(1.0, std::max(ta, tb));
            }
            const double xa = a[0] + (double(b[0]) - a[0]) * t0, xb = a[0] + (double(b[0]) - a[0]) * t1;
            EXPECT_GE(row.second.first, std::floor(std::min(xa, xb) - eps)) << n << " row " << y;
            EXPECT_LE(row.second.second, std::floor(std::max(xa, xb) + eps)) << n << " row " << y;
            if (y > rowFirst) {
                EXPECT_LE(row.second.first, previousLast + 1) << n << " row " << y << ": " << Show(rows);
                EXPECT_GE(row.second.second, previousFirst - 1) << n << " row " << y << ": " << Show(rows);
            }
            previousFirst = row.second.first;
            previousLast = row.second.second;
        }
    }
}

TEST(Rasterizer, Rectangle)
{
    SpanStorage storage(10);
    KGLSpanList *pList = storage.List();
    ASSERT_TRUE(kglRasterizeRectangle({0, 0, 9, 9}, pList, {-5, 2, 3, 20}));
    EXPECT_EQ(pList->firstRow, 2);
    EXPECT_EQ(pList->lastRow, 9);
    EXPECT_EQ(pList->countPixel, 32u);
    EXPECT_EQ(pList->Span(5)->xLeft, 0);
    EXPECT_EQ(pList->Span(5)->xRight, (3 << 16) + 0xFFFF);
    EXPECT_EQ(Painted(pList), Block(2, 9, 0, 3));
    EXPECT_FALSE(kglRasterizeRectangle({0, 0, 9, 9}, pList, {10, 0, 20, 9}));
    EXPECT_FALSE(kglRasterizeRectangle({0, 0, 9, 9}, pList, {5, 5, 4, 6})); // empty
}

// Coordinates far beyond the target, non-finite points and clips wider
// than 16.16 can hold: nothing hangs, nothing overflows.
TEST(Rasterizer, OutOfRangeInputStaysBounded)
{
    const KGLRect clip = {0, 0, 99, 99};
    SpanStorage storage(100);
    KGLSpanList *pList = storage.List();

    const float huge[8] = {-1e30f, -1e30f, 1e30f, -1e30f, 1e30f, 1e30f, -1e30f, 1e30f};
    ASSERT_TRUE(kglRasterizePolygon(pList, clip, huge, 4, nullptr));
    EXPECT_EQ(Painted(pList), Block(0, 99, 0, 99));
    EXPECT_EQ(pList->countPixel, 10000u);

    const float nan = std::nanf("");
    const float bad[6] = {0, 0, nan, 10, 10, 10};
    EXPECT_FALSE(kglRasterizePolygon(pList, clip, bad, 3, nullptr));
    const float infinite[2] = {INFINITY, 5}, origin[2] = {0, 0};
    EXPECT_FALSE(kglRasterizeLine(pList, clip, origin, infinite, 0));
    EXPECT_FALSE(kglRasterizePolygon(pList, clip, huge, 2, nullptr));

    // A line from far away crosses the target on its diagonal.
    const float from[2] = {-1e9f, -1e9f}, to[2] = {1e9f, 1e9f};
    ASSERT_TRUE(kglRasterizeLine(pList, clip, from, to, 3));
    const Rows rows = Painted(pList);
    ASSERT_EQ(rows.size(), 100u);
    for (const auto &row : rows) {
        EXPECT_LE(std::abs(row.second.first - row.first), 1) << row.first;
        EXPECT_LE(std::abs(row.second.second - row.first), 1) << row.first;
    }
    // Nearly horizontal over a long way: one row.
    const float flatFrom[2] = {-1e7f, 50.25f}, flatTo[2] = {1e7f, 50.75f};
    ASSERT_TRUE(kglRasterizeLine(pList, clip, flatFrom, flatTo, 0));
    EXPECT_EQ(Painted(pList), Block(50, 50, 0, 99));

    // Columns of a clip beyond 16.16 are limited, not wrapped.
    SpanStorage wide(5);
    const float square[8] = {-40000, 0, 40000, 0, 40000, 4, -40000, 4};
    ASSERT_TRUE(kglRasterizePolygon(wide.List(), {INT32_MIN, 0, INT32_MAX, 4}, square, 4, nullptr));
    const Rows wideRows = Painted(wide.List());
    ASSERT_EQ(wideRows.size(), 4u);
    EXPECT_EQ(wideRows.begin()->second.first, -32767);
    EXPECT_EQ(wideRows.begin()->second.second, 32766);
    ASSERT_TRUE(kglRasterizeRectangle({INT32_MIN, 0, INT32_MAX, 4}, wide.List(), {INT32_MIN, 1, INT32_MAX, 2}));
    EXPECT_EQ(Painted(wide.List()), Block(1, 2, -32768, 32767));
}

namespace {

// A one-bit mask of its own storage.
class Mask
{
public:
    Mask(int width, int height) : m_bits(size_t((width + 7) / 8 + 1) * height, 0)
    {
        m_buffer.width = width;
        m_buffer.height = height;
        m_buffer.depth = 1;
        m_buffer.pitchLine = (width + 7) / 8 + 1;
        m_buffer.ptrBuffer = m_bits.data();
    }
    KGLImageBuffer *Buffer() { return &m_buffer; }
    bool Bit(int x, int y) const { return (m_bits[size_t(y) * m_buffer.pitchLine + x / 8] >> (7 - x % 8)) & 1; }
    int Count() const
    {
        int n = 0;
        for (uint8_t b : m_bits)
            n += __builtin_popcount(b);
        return n;
    }
    const std::vector<uint8_t> &Bits() const { return m_bits; }

private:
    std::vector<uint8_t> m_bits;
    KGLImageBuffer m_buffer;
};

} // namespace

TEST(RasterizerMask, PolygonBitsAndBitOrder)
{
    Mask mask(16, 8);
    const float rect[8] = {0, 0, 10, 0, 10, 5, 0, 5};
    ASSERT_TRUE(kglXorPolygonMask(mask.Buffer(), rect, 4));
    for (int y = 0; y < 8; ++y) {
        const uint8_t *pRow = mask.Bits().data() + y * 3;
        EXPECT_EQ(pRow[0], y < 5 ? 0xFF : 0x00) << y;
        EXPECT_EQ(pRow[1], y < 5 ? 0xC0 : 0x00) << y; // columns 8 and 9: the top bits
        EXPECT_EQ(pRow[2], 0x00) << y;                // the padding byte beyond the width
    }
    // Parts outside the mask are cut off; a polygon fully outside toggles
    // nothing.
    Mask edge(12, 4);
    const float beyond[8] = {-5, -5, 30, -5, 30, 2, -5, 2};
    ASSERT_TRUE(kglXorPolygonMask(edge.Buffer(), beyond, 4));
    EXPECT_EQ(edge.Count(), 12 * 2);
    const float outside[6] = {20, 0, 30, 0, 25, 3};
    EXPECT_FALSE(kglXorTriangleMask(edge.Buffer(), outside));
    const float nan = std::nanf("");
    const float bad[6] = {0, 0, nan, 0, 3, 3};
    EXPECT_FALSE(kglXorTriangleMask(edge.Buffer(), bad));
}

TEST(RasterizerMask, TwiceRestoresAndTheStarIsEvenOdd)
{
    Mask mask(64, 64);
    const float triangle[6] = {3.3f, 60.1f, 57.9f, 2.6f, 40.2f, 50.5f};
    ASSERT_TRUE(kglXorTriangleMask(mask.Buffer(), triangle));
    EXPECT_GT(mask.Count(), 0);
    ASSERT_TRUE(kglXorTriangleMask(mask.Buffer(), triangle));
    EXPECT_EQ(mask.Count(), 0);

    // A five-pointed star drawn as one self-intersecting path.
    const double pi = 3.14159265358979323846;
    float star[10];
    for (int k = 0; k < 5; ++k) {
        const double angle = -pi / 2 + (2 * k % 5) * 2 * pi / 5;
        star[2 * k] = float(32 + 28 * std::cos(angle));
        star[2 * k + 1] = float(32 + 28 * std::sin(angle));
    }
    ASSERT_TRUE(kglXorPolygonMask(mask.Buffer(), star, 5));
    EXPECT_FALSE(mask.Bit(32, 33)); // the centre pentagon is clear
    EXPECT_TRUE(mask.Bit(32, 8));   // the top point is set
    EXPECT_TRUE(mask.Bit(32, 20));
    ASSERT_TRUE(kglXorPolygonMask(mask.Buffer(), star, 5));
    EXPECT_EQ(mask.Count(), 0);
}

TEST(RasterizerMask, BezierPath)
{
    // A circle of radius 20 as four cubic segments.
    const float k = 20 * 0.5522847f, c = 32, r = 20;
    const float circle[26] = {c + r, c,     c + r, c + k, c + k, c + r, c,     c + r, c - k,
                              c + r, c - r, c + k, c - r, c,     c - r, c - k, c - k, c - r,
                              c,     c - r, c + k, c - r, c + r, c - k, c + r, c};
    Mask mask(64, 64);
    ASSERT_TRUE(kglXorBezierMask(mask.Buffer(), circle, 13));
    // The curve is followed by chords a sixth of a quadrant long.
    EXPECT_NEAR(mask.Count(), 3.14159 * r * r, 3.14159 * r * r * 0.03);
    EXPECT_TRUE(mask.Bit(32, 32));
    EXPECT_TRUE(mask.Bit(50, 32));
    EXPECT_FALSE(mask.Bit(53, 32));
    ASSERT_TRUE(kglXorBezierMask(mask.Buffer(), circle, 13));
    EXPECT_EQ(mask.Count(), 0);
    EXPECT_FALSE(kglXorBezierMask(mask.Buffer(), circle, 3));

    // Segment evaluation: the ends, the middle, and an array too short.
    float out[2] = {-1, -1};
    kglEvaluateBezierSegment(out, circle, 13, 1, 0.0);
    EXPECT_EQ(out[0], circle[6]);
    EXPECT_EQ(out[1], circle[7]);
    kglEvaluateBezierSegment(out, circle, 13, 1, 1.0);
    EXPECT_EQ(out[0], circle[12]);
    kglEvaluateBezierSegment(out, circle, 13, 0, 0.5);
    EXPECT_NEAR(out[0], (circle[0] + 3 * circle[2] + 3 * circle[4] + circle[6]) / 8, 1e-4f);
    EXPECT_NEAR(out[1], (circle[1] + 3 * circle[3] + 3 * circle[5] + circle[7]) / 8, 1e-4f);
    out[0] = out[1] = -1;
    kglEvaluateBezierSegment(out, circle, 12, 3, 0.5); // needs 13 points
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -1.0f);
}

TEST(Rasterizer, ClampReal)
{
    EXPECT_EQ(kglClampReal(5, 0, 3), 3);
    EXPECT_EQ(kglClampReal(-1, 0, 3), 0);
    EXPECT_EQ(kglClampReal(1, 4, 3), 3); // high wins
    EXPECT_EQ(kglClampReal(2.5, 0, 3), 2.5);
}
