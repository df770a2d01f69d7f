// The polygon span engine in both forms: the sampling rule's rows on a
// triangle with and without the top row, clipping, vertex order and the
// forms' tie rule, refusals, one-row polygons, colours and normals, and
// random convex polygons against a per-row cross-section of the exact
// polygon, and the band walk against the whole clip.  NOLVIX_FUZZ_ROUNDS
// asks for more random polygons.
#include "kernels/ngl_span_table.h"
#include "tests/support/kernels/processor_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr uint8_t kFill = 0xCD;

// A span table for a clip rectangle, filled with a pattern so that fields
// left untouched can be told.
class Table
{
public:
    explicit Table(const NGL_RECT &clip) : m_words(nglSpanTableSize(clip.bottom - clip.top + 1) / 4 + 12)
    {
        std::memset(m_words.data(), kFill, m_words.size() * 4);
    }
    NGL_SPAN_TABLE *get() { return reinterpret_cast<NGL_SPAN_TABLE *>(m_words.data()); }
    NGL_SPAN_TABLE *operator->() { return get(); }
    const NGL_SPAN_ROW &Row(int32_t y) { return get()->rows[y - get()->firstRow]; }
    bool Untouched() const
    {
        for (uint32_t w : m_words)
            if (w != 0xCDCDCDCDu)
                return false;
        return true;
    }

private:
    std::vector<uint32_t> m_words;
};

NGL_SPAN_TABLE *Build(Table &table, const NGL_RECT &clip, const std::vector<float> &xy,
                      const std::vector<uint32_t> &colors = {}, const std::vector<float> &normals = {})
{
    return nglBuildSpanTable(table.get(), &clip, uint32_t(xy.size() / 2), xy.data(),
                             colors.empty() ? nullptr : colors.data(), normals.empty() ? nullptr : normals.data());
}

int64_t Fixed(int32_t pixel, uint32_t fraction)
{
    return int64_t(pixel) * 65536 + fraction;
}

bool IsSse(uint32_t form)
{
    return (form & 0x08) != 0;
}

const NGL_RECT kClip{0, 0, 99, 99};

TEST(NglSpanTable, TriangleRowsAndTopRow)
{
    const std::vector<float> triangle{0, 0, 10, 0, 0, 10};
    ForEachProcessorForm([&](uint32_t) {
        Table table(kClip);
        ASSERT_EQ(Build(table, kClip, triangle), table.get());
        EXPECT_EQ(table->firstRow, 0);
        EXPECT_EQ(table->lastRow, 10);
        // The top edge lies on the clip top: its row ends in the pixel
        // before the vertex at x = 10.
        EXPECT_EQ(Fixed(table.Row(0).leftX, table.Row(0).leftFraction), 0);
        EXPECT_EQ(table.Row(0).rightX, 9);
        EXPECT_EQ(table.Row(0).rightFraction, 0xFFFFu);
        // Row r samples one unit above its top line: the right end lies at
        // 11 - r less that unit's share of the slope.
        for (int32_t r = 1; r <= 10; ++r)
        {
            const NGL_SPAN_ROW &row = table.Row(r);
            EXPECT_EQ(Fixed(row.leftX, row.leftFraction), 0) << r;
            EXPECT_EQ(Fixed(row.rightX, row.rightFraction), (11 - r) * 65536 - 65535) << r;
        }
        EXPECT_EQ(table.Row(1).rightX, 9);
        EXPECT_EQ(table.Row(10).rightX, 0);

        // The same triangle under a clip top of -5: row 0 is not a row of
        // the sampling rule, and the top row rule does not apply.
        const NGL_RECT high{0, -5, 99, 99};
        Table second(high);
        ASSERT_EQ(Build(second, high, triangle), second.get());
        EXPECT_EQ(second->firstRow, 1);
        EXPECT_EQ(second->lastRow, 10);
        EXPECT_EQ(second.Row(1).rightX, 9);
    });
}

TEST(NglSpanTable, RefusedAndOutside)
{
    const std::vector<float> square{10, 10, 20, 10, 20, 20, 10, 20};
    const struct
    {
        float dx, dy;
    } moves[] = {{0, -50}, {0, 95}, {-40, 0}, {95, 0}};
    ForEachProcessorForm([&](uint32_t) {
        for (const auto &m : moves)
        {
            std::vector<float> moved = square;
            for (size_t i = 0; i < moved.size(); i += 2)
            {
                moved[i] += m.dx;
                moved[i + 1] += m.dy;
            }
            Table table(kClip);
            EXPECT_EQ(Build(table, kClip, moved), nullptr) << m.dx << "," << m.dy;
        }
        Table table(kClip);
        EXPECT_EQ(nglBuildSpanTable(table.get(), &kClip, 2, square.data(), nullptr, nullptr), nullptr);
        EXPECT_TRUE(table.Untouched());
        EXPECT_EQ(nglBuildSpanTable(nullptr, &kClip, 4, square.data(), nullptr, nullptr), nullptr);
        EXPECT_EQ(nglBuildSpanTable(table.get(), nullptr, 4, square.data(), nullptr, nullptr), nullptr);
        const std::vector<float> broken{10, 10, NAN, 10, 20, 20};
        EXPECT_EQ(Build(table, kClip, broken), nullptr);
    });
}

TEST(NglSpanTable, ClipEdges)
{
    const NGL_RECT clip{10, 10, 29, 29};
    // A diamond larger than the clip rectangle on every side.
    const std::vector<float> diamond{20, 0.5f, 45.3f, 20, 20, 39.5f, -5.3f, 20};
    ForEachProcessorForm([&](uint32_t) {
        Table table(clip);
        ASSERT_EQ(Build(table, clip, diamond), table.get());
        // Crossing the clip top gives the top row from the clipped edge.
        EXPECT_EQ(table->firstRow, 10);
        EXPECT_EQ(table->lastRow, 29);
        int leftCut = 0, rightCut = 0;
        for (int32_t r = 10; r <= 29; ++r)
        {
            const NGL_SPAN_ROW &row = table.Row(r);
            EXPECT_GE(Fixed(row.leftX, row.leftFraction), 10 * 65536) << r;
            EXPECT_LE(Fixed(row.rightX, row.rightFraction), 30 * 65536 - 1) << r;
            if (row.leftX == 10 && row.leftFraction == 0)
                ++leftCut;
            if (row.rightX == 29 && row.rightFraction == 0xFFFF)
                ++rightCut;
        }
        // Every row meets the diamond wider than the clip on both sides.
        EXPECT_EQ(leftCut, 20);
        EXPECT_EQ(rightCut, 20);
    });
}

TEST(NglSpanTable, VertexOrderAndTieRule)
{
    // Two vertices share the bottom point with different colours: in row 10
    // both ends meet there, and the forms differ in which edge is left.
    const std::vector<float> forward{0, 0, 10, 0, 5, 10, 5, 10};
    const std::vector<uint32_t> colors{0, 0, 0, 0, 0x000000FF, 0, 0x00FF0000, 0};
    std::vector<float> backward;
    std::vector<uint32_t> backwardColors;
    for (size_t i = forward.size() / 2; i-- > 0;)
    {
        backward.insert(backward.end(), {forward[2 * i], forward[2 * i + 1]});
        backwardColors.insert(backwardColors.end(), {colors[2 * i], colors[2 * i + 1]});
    }
    ForEachProcessorForm([&](uint32_t form) {
        Table a(kClip), b(kClip);
        ASSERT_EQ(Build(a, kClip, forward, colors), a.get());
        ASSERT_EQ(Build(b, kClip, backward, backwardColors), b.get());
        ASSERT_EQ(a->firstRow, b->firstRow);
        ASSERT_EQ(a->lastRow, 10);
        ASSERT_EQ(b->lastRow, 10);
        for (int32_t r = a->firstRow; r <= 10; ++r)
        {
            EXPECT_EQ(Fixed(a.Row(r).leftX, a.Row(r).leftFraction), Fixed(b.Row(r).leftX, b.Row(r).leftFraction));
            EXPECT_EQ(Fixed(a.Row(r).rightX, a.Row(r).rightFraction),
                      Fixed(b.Row(r).rightX, b.Row(r).rightFraction));
        }
        const NGL_SPAN_ROW &tie = a.Row(10);
        ASSERT_EQ(Fixed(tie.leftX, tie.leftFraction), Fixed(tie.rightX, tie.rightFraction));
        EXPECT_EQ(tie.leftX, 5);
        // The forward edge runs from (10, 0) to the blue vertex, the backward
        // edge from (0, 0) to the red one.
        const uint32_t blue = 0xFF, red = 0xFF0000;
        EXPECT_EQ(tie.leftColors[0], IsSse(form) ? blue : red);
        EXPECT_EQ(tie.rightColors[0], IsSse(form) ? red : blue);
        // Reversed, the forward edge is the red one.
        EXPECT_EQ(b.Row(10).leftColors[0], IsSse(form) ? red : blue);
    });
}

TEST(NglSpanTable, PolygonsInsideOneRow)
{
    const std::vector<float> between32And37{2, 3.2f, 8, 3.2f, 8, 3.7f, 2, 3.7f};
    const std::vector<float> between30And35{2, 3.0f, 8, 3.0f, 8, 3.5f, 2, 3.5f};
    ForEachProcessorForm([&](uint32_t form) {
        Table table(kClip);
        EXPECT_EQ(Build(table, kClip, between32And37), nullptr);
        NGL_SPAN_TABLE *result = Build(table, kClip, between30And35);
        if (!IsSse(form))
        {
            EXPECT_EQ(result, nullptr);
            return;
        }
        ASSERT_EQ(result, table.get());
        EXPECT_EQ(table->firstRow, 3);
        EXPECT_EQ(table->lastRow, 3);
        EXPECT_EQ(Fixed(table.Row(3).leftX, table.Row(3).leftFraction), 2 * 65536);
        EXPECT_EQ(Fixed(table.Row(3).rightX, table.Row(3).rightFraction), 8 * 65536 - 1);
        // Outside the clip rows it gives nothing.
        const NGL_RECT below{0, 4, 99, 99};
        EXPECT_EQ(Build(table, below, between30And35), nullptr);
    });
}

TEST(NglSpanTable, ColorsAlongEdgesAndAtClipIntersections)
{
    // Blue falls from 255 at the top edge to 0 at the bottom edge.
    const std::vector<float> quad{0, 0, 20, 0, 20, 16, 0, 16};
    const std::vector<uint32_t> ramp{0xFF, 0x40, 0xFF, 0x40, 0, 0x80000040, 0, 0x80000040};
    // Blue rises from 0 at y = -1 to 255 at y = 2; the clip top cuts it at t
    // = 2/3 from the bottom vertex, 1/128 and 1/256 steps rounding apart.
    const std::vector<float> cut{0, -1, 10, -1, 10, 2, 0, 2};
    const std::vector<uint32_t> cutColors{0, 0, 0, 0, 0xFF, 0, 0xFF, 0};
    ForEachProcessorForm([&](uint32_t form) {
        Table table(kClip);
        ASSERT_EQ(Build(table, kClip, quad, ramp), table.get());
        for (int32_t r = 1; r <= 16; ++r)
        {
            const double expected = 255.0 * (16 - (r - 1.0 / 65536)) / 16;
            const NGL_SPAN_ROW &row = table.Row(r);
            for (uint32_t c : {row.leftColors[0], row.rightColors[0]})
                EXPECT_NEAR(double(c & 0xFF), expected, 1.5) << r;
            EXPECT_EQ(row.leftColors[1] & 0xFFFFFF, 0x40u);
            if (IsSse(form))
            {
                EXPECT_NEAR(double(row.leftColors[1] >> 24), 128.0 * (r - 1.0 / 65536) / 16, 1.5) << r;
            }
        }
        EXPECT_EQ(table.Row(0).leftColors[0], 0xFFu);

        Table clipped(kClip);
        ASSERT_EQ(Build(clipped, kClip, cut, cutColors), clipped.get());
        EXPECT_EQ(clipped->firstRow, 0);
        EXPECT_EQ(clipped.Row(0).leftColors[0] & 0xFF, IsSse(form) ? 85u : 84u);
        EXPECT_EQ(clipped.Row(0).rightColors[0] & 0xFF, IsSse(form) ? 85u : 84u);
    });
}

TEST(NglSpanTable, NormalsInTheSseFormOnly)
{
    const std::vector<float> triangle{0, 0, 16, 0, 0, 16};
    // Normalised on the way in; the third vertex's has no length.
    const std::vector<float> normals{0, 0, 2, 2, 3, 0, 4, 0, 0, 0, 0, 1};
    ForEachProcessorForm([&](uint32_t form) {
        Table table(kClip);
        ASSERT_EQ(Build(table, kClip, triangle, {}, normals), table.get());
        const NGL_SPAN_ROW &top = table.Row(0);
        if (!IsSse(form))
        {
            for (int32_t r = 0; r <= table->lastRow; ++r)
                for (int i = 0; i < 4; ++i)
                {
                    EXPECT_EQ(uint16_t(table.Row(r).leftNormal[i]), 0xCDCDu);
                    EXPECT_EQ(uint16_t(table.Row(r).rightNormal[i]), 0xCDCDu);
                }
            return;
        }
        EXPECT_EQ(top.leftNormal[0], 0);
        EXPECT_EQ(top.leftNormal[2], 16384);
        EXPECT_EQ(top.leftNormal[3], 16384);
        EXPECT_EQ(top.rightNormal[0], 9830); // 3/5
        EXPECT_EQ(top.rightNormal[2], 13107);
        // Halfway down the left edge the normal is half the first's.
        EXPECT_NEAR(table.Row(8).leftNormal[2], 8192, 4);
        EXPECT_NEAR(table.Row(16).leftNormal[2], 0, 4);

        // Without normals the main rows keep what the buffer held, the top
        // row gets zero.
        Table plain(kClip);
        ASSERT_EQ(Build(plain, kClip, triangle), plain.get());
        EXPECT_EQ(plain.Row(0).leftNormal[2], 0);
        EXPECT_EQ(uint16_t(plain.Row(5).leftNormal[2]), 0xCDCDu);
    });
}

// ---------------------------------------------------------------------------
// Random convex polygons against the exact polygon, clipped in double
// precision and cut by each row's sample line.

struct Point
{
    double x, y;
};

std::vector<Point> ClipExact(const std::vector<Point> &in, bool vertical, double low, double high)
{
    std::vector<Point> out;
    auto coord = [&](const Point &p) { return vertical ? p.y : p.x; };
    auto mark = [&](const Point &p) { return coord(p) < low ? -1 : coord(p) > high ? 1 : 0; };
    auto cross = [&](const Point &p, const Point &c, double b) {
        const double t = (b - coord(p)) / (coord(c) - coord(p));
        return vertical ? Point{p.x + (c.x - p.x) * t, b} : Point{b, p.y + (c.y - p.y) * t};
    };
    for (size_t i = 0; i < in.size(); ++i)
    {
        const Point &p = in[(i + in.size() - 1) % in.size()], &c = in[i];
        const int pm = mark(p), cm = mark(c);
        if (pm == cm)
        {
            if (cm == 0)
                out.push_back(c);
            continue;
        }
        if (pm != 0)
            out.push_back(cross(p, c, pm < 0 ? low : high));
        out.push_back(cm != 0 ? cross(p, c, cm < 0 ? low : high) : c);
    }
    return out;
}

// The polygon's extent along the line at y, false when the line misses it.
bool CrossSection(const std::vector<Point> &poly, double y, double &left, double &right)
{
    bool any = false;
    for (size_t i = 0; i < poly.size(); ++i)
    {
        const Point &a = poly[i], &b = poly[(i + 1) % poly.size()];
        if (y < std::min(a.y, b.y) || y > std::max(a.y, b.y))
            continue;
        const double xs[2] = {a.x, b.x};
        const int n = a.y == b.y ? 2 : 1;
        const double x = a.y == b.y ? a.x : a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
        for (int k = 0; k < n; ++k)
        {
            const double v = n == 2 ? xs[k] : x;
            left = any ? std::min(left, v) : v;
            right = any ? std::max(right, v) : v;
            any = true;
        }
    }
    return any;
}

class Random
{
public:
    explicit Random(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    double Uniform(double low, double high) { return low + (high - low) * (Next() >> 8) / double(1 << 24); }
    // On the 1/256 pixel grid, so that no sample line meets a vertex.
    double Grid(double low, double high) { return std::round(Uniform(low, high) * 256) / 256; }

private:
    uint32_t m_state;
};

bool StrictlyConvex(const std::vector<Point> &p)
{
    int sign = 0;
    for (size_t i = 0; i < p.size(); ++i)
    {
        const Point &a = p[i], &b = p[(i + 1) % p.size()], &c = p[(i + 2) % p.size()];
        const double z = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
        const int s = z > 0 ? 1 : z < 0 ? -1 : 0;
        if (s == 0 || (sign != 0 && s != sign))
            return false;
        sign = s;
    }
    return true;
}

std::vector<Point> RandomConvex(Random &random)
{
    for (;;)
    {
        const uint32_t count = random.Next() % 100 == 0 ? 33 + random.Next() % 32 : 3 + random.Next() % 6;
        const double cx = random.Uniform(-16, 80), cy = random.Uniform(-16, 80);
        const double least = count > 8 ? 16 : 1;
        const double rx = random.Uniform(least, 40), ry = random.Uniform(least, 40);
        const double start = random.Uniform(0, 6.283);
        // Angles spread round the ellipse, so that grid rounding keeps it
        // convex.
        std::vector<double> angles;
        for (uint32_t i = 0; i < count; ++i)
            angles.push_back(start + 6.283 * (i + random.Uniform(0, 0.8)) / count);
        if (random.Next() & 1)
            std::reverse(angles.begin(), angles.end());
        std::vector<Point> p;
        for (double a : angles)
            p.push_back({std::round((cx + rx * std::cos(a)) * 256) / 256, std::round((cy + ry * std::sin(a)) * 256) / 256});
        if (StrictlyConvex(p))
            return p;
    }
}

int Rounds(int defaultRounds)
{
    const char *text = std::getenv("NOLVIX_FUZZ_ROUNDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : defaultRounds;
}

TEST(NglSpanTable, RandomConvexPolygonsFollowTheSamplingRule)
{
    constexpr double kUnit = 1.0 / 65536;
    const int rounds = Rounds(10000);
    for (uint32_t form : {0u, 0x0Au})
    {
        SetProcessorWord(form);
        SCOPED_TRACE(IsSse(form) ? "SSE form" : "x87 form");
        Random random(0x51A9E + form);
        int checkedRows = 0, failures = 0;
        for (int round = 0; round < rounds && failures < 10; ++round)
        {
            const std::vector<Point> poly = RandomConvex(random);
            NGL_RECT clip;
            clip.left = int32_t(random.Next() % 40) - 4;
            clip.top = int32_t(random.Next() % 40) - 4;
            clip.right = clip.left + int32_t(random.Next() % 50);
            clip.bottom = clip.top + int32_t(random.Next() % 50);
            std::vector<float> xy;
            for (const Point &p : poly)
                xy.insert(xy.end(), {float(p.x), float(p.y)});
            Table table(clip);
            const NGL_SPAN_TABLE *result = Build(table, clip, xy);

            const std::vector<Point> clipped =
                ClipExact(ClipExact(poly, true, clip.top, clip.bottom + 1.0), false, clip.left, clip.right + 1.0);
            double ymin = 1e9, ymax = -1e9;
            for (const Point &p : clipped)
            {
                ymin = std::min(ymin, p.y);
                ymax = std::max(ymax, p.y);
            }
            // The x87 form gives nothing for a polygon inside one pixel row,
            // even one whose top the clip rectangle made.
            const bool none = !IsSse(form) && std::floor(ymax) == std::floor(ymin);
            for (int32_t r = clip.top; r <= clip.bottom; ++r)
            {
                // Row top is the clipped polygon's own top line when it lies
                // there; every other row samples one unit above its line.
                const bool topLine = r == clip.top;
                const double y = topLine ? r : r - kUnit;
                double left = 0, right = 0;
                bool expected = !none && (!topLine || ymin == clip.top) && CrossSection(clipped, y, left, right);
                // Rows that graze a vertex made by clipping (off the grid) or
                // hold a sliver are left to rounding.
                bool ambiguous = expected && right - left < 4 * kUnit;
                for (const Point &p : clipped)
                    if (!topLine && std::fabs(p.y - y) < 4 * kUnit && p.y * 256 != std::round(p.y * 256))
                        ambiguous = true;
                const bool produced = result != nullptr && r >= result->firstRow && r <= result->lastRow;
                if (ambiguous)
                    continue;
                if (produced != expected)
                {
                    ADD_FAILURE() << "round " << round << " row " << r << " produced " << produced;
                    ++failures;
                    continue;
                }
                if (!expected)
                    continue;
                ++checkedRows;
                // The allowed error grows with the edges' slope.
                double l0, r0, l1, r1;
                CrossSection(clipped, y - 2 * kUnit, l0, r0);
                CrossSection(clipped, y + 2 * kUnit, l1, r1);
                const double leftTolerance = 300 + std::fabs(l1 - l0) * 65536;
                const double rightTolerance = 300 + std::fabs(r1 - r0) * 65536;
                const NGL_SPAN_ROW &row = table.Row(r);
                const double expectLeft = left * 65536, expectRight = right * 65536 - (topLine ? 1 : 0);
                if (std::fabs(double(Fixed(row.leftX, row.leftFraction)) - expectLeft) > leftTolerance ||
                    std::fabs(double(Fixed(row.rightX, row.rightFraction)) - expectRight) > rightTolerance)
                {
                    ADD_FAILURE() << "round " << round << " row " << r << ": " << row.leftX << "+"
                                  << row.leftFraction << " .. " << row.rightX << "+" << row.rightFraction
                                  << ", expected " << left << " .. " << right;
                    ++failures;
                }
            }
        }
        EXPECT_GT(checkedRows, rounds * 2);
    }
    SetProcessorWord(0);
}

// The band walk: every band of the clip gets exactly the rows the whole
// clip gets there, and a polygon wholly inside the clip gets the table of
// the clipping rule.
TEST(NglSpanTable, BandRowsEqualTheWholeClipsRows)
{
    const NGL_RECT whole{-8, -8, 95, 95};
    auto same = [](const NGL_SPAN_ROW &a, const NGL_SPAN_ROW &b) {
        return a.leftX == b.leftX && a.leftFraction == b.leftFraction && a.rightX == b.rightX &&
               a.rightFraction == b.rightFraction && a.leftColors[0] == b.leftColors[0] &&
               a.leftColors[1] == b.leftColors[1] && a.rightColors[0] == b.rightColors[0] &&
               a.rightColors[1] == b.rightColors[1];
    };
    for (uint32_t form : {0u, 0x0Au})
    {
        SetProcessorWord(form);
        SCOPED_TRACE(IsSse(form) ? "SSE form" : "x87 form");
        Random random(0xBA4D + form);
        int comparedRows = 0, inside = 0, failures = 0;
        for (int round = 0; round < 2000 && failures < 10; ++round)
        {
            const std::vector<Point> poly = RandomConvex(random);
            std::vector<float> xy;
            std::vector<uint32_t> colors;
            bool bInside = true;
            for (const Point &p : poly)
            {
                xy.insert(xy.end(), {float(p.x), float(p.y)});
                colors.insert(colors.end(), {random.Next(), random.Next()});
                bInside = bInside && p.y >= whole.top + 1 && p.y <= whole.bottom;
            }
            const uint32_t n = uint32_t(poly.size());
            Table full(whole);
            const NGL_SPAN_TABLE *pFull =
                nglBuildBandSpanTable(full.get(), &whole, n, xy.data(), colors.data(), nullptr);
            if (bInside)
            {
                Table clipped(whole);
                const NGL_SPAN_TABLE *pClipped = Build(clipped, whole, xy, colors);
                ASSERT_EQ(pFull != nullptr, pClipped != nullptr) << round;
                if (pFull != nullptr)
                {
                    ++inside;
                    ASSERT_EQ(full->firstRow, clipped->firstRow) << round;
                    ASSERT_EQ(full->lastRow, clipped->lastRow) << round;
                    for (int32_t r = full->firstRow; r <= full->lastRow; ++r)
                        EXPECT_TRUE(same(full.Row(r), clipped.Row(r))) << round << " row " << r;
                }
            }
            for (int32_t height : {1, 3, 7})
                for (int32_t top = whole.top; top <= whole.bottom; top += height)
                {
                    const NGL_RECT band{whole.left, top, whole.right, std::min(top + height - 1, whole.bottom)};
                    Table part(band);
                    const NGL_SPAN_TABLE *pPart =
                        nglBuildBandSpanTable(part.get(), &band, n, xy.data(), colors.data(), nullptr);
                    const int32_t first = pFull != nullptr ? std::max(full->firstRow, band.top) : 0;
                    const int32_t last = pFull != nullptr ? std::min(full->lastRow, band.bottom) : -1;
                    if (first > last)
                    {
                        if (pPart != nullptr)
                        {
                            ADD_FAILURE() << "round " << round << " band " << band.top << " has rows";
                            ++failures;
                        }
                        continue;
                    }
                    if (pPart == nullptr || part->firstRow != first || part->lastRow != last)
                    {
                        ADD_FAILURE() << "round " << round << " band " << band.top << "+" << height << " rows";
                        ++failures;
                        continue;
                    }
                    for (int32_t r = first; r <= last; ++r, ++comparedRows)
                        if (!same(part.Row(r), full.Row(r)))
                        {
                            ADD_FAILURE() << "round " << round << " band " << band.top << "+" << height << " row " << r;
                            ++failures;
                        }
                }
        }
        EXPECT_GT(comparedRows, 100000);
        EXPECT_GT(inside, 100);
    }
    SetProcessorWord(0);
}

} // namespace
