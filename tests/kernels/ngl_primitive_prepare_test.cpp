// Primitive preparation and filling on the image drawing context: the spans
// of lines, rectangles, ellipses and polygons, the fill modes on real
// targets of each depth, refused depths, and outlines.
#include "kernels/ngl_primitive_prepare.h"
#include "kernels/ngl_span_table.h"
#include "tests/kernels/image_draw_context_holder.h"
#include "tests/support/kernels/processor_forms.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

// A context attached to a new target of the given depth, pixels set to
// background.
struct Scene
{
    Buffer target;
    Context context;

    Scene(int32_t width, int32_t height, uint32_t bits = 32, uint32_t background = 0x00102030,
          const NGL_RECT *clip = nullptr, uint32_t format = 1)
        : target(nglCreateImageBuffer(format, width, height, bits, 0)), context(nglCreateImageDrawContext())
    {
        EXPECT_NE(target, nullptr);
        EXPECT_NE(context, nullptr);
        nglFillImageBuffer(target.get(), background);
        EXPECT_EQ(context->AttachTarget(context.get(), target.get(), clip, nullptr), 0);
    }
    NGL_IMAGE_DRAW_CONTEXT *c() { return context.get(); }
    // The prepared rows: (left, right) from the table's first row on.
    std::vector<std::pair<int32_t, int32_t>> Rows(int32_t *first = nullptr)
    {
        std::vector<std::pair<int32_t, int32_t>> rows;
        const NGL_SPAN_TABLE *t = c()->spanTable;
        if (first != nullptr)
            *first = t->firstRow;
        if (t->firstRow == NGL_SPAN_TABLE_EMPTY)
            return rows;
        for (int32_t y = t->firstRow; y <= t->lastRow; ++y)
            rows.emplace_back(t->rows[y - t->firstRow].leftX, t->rows[y - t->firstRow].rightX);
        return rows;
    }
    uint32_t Pixel(int32_t x, int32_t y) { return nglGetPixel(target.get(), x, y); }
};

using Spans = std::vector<std::pair<int32_t, int32_t>>;

TEST(NglPrimitivePrepare, LineSpans)
{
    Scene s(20, 20);
    int32_t first = 0;
    ASSERT_EQ(s.c()->PrepareLine(s.c(), 0, 0, 9, 0, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first), (Spans{{0, 9}}));
    EXPECT_EQ(first, 0);

    ASSERT_EQ(s.c()->PrepareLine(s.c(), 5, 9, 5, 0, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first), Spans(10, {5, 5}));
    EXPECT_EQ(first, 0);

    // With the origin: a steep line steps one pixel every other row.
    const NGL_POINT origin{2, 3};
    s.c()->SetOrigin(s.c(), &origin);
    ASSERT_EQ(s.c()->PrepareLine(s.c(), 0, 0, 2, 3, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first), (Spans{{2, 2}, {3, 3}, {4, 4}, {4, 4}}));
    EXPECT_EQ(first, 3);
    const NGL_POINT none{0, 0};
    s.c()->SetOrigin(s.c(), &none);

    // A line leaving the clip at the left ends at its last visible row.
    ASSERT_EQ(s.c()->PrepareLine(s.c(), 4, 0, -12, 7, 0xFF, 0, 0), 0);
    const Spans cut = s.Rows(&first);
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(first, 0);
    EXPECT_LT(int32_t(cut.size()), 8);
    EXPECT_EQ(cut.back().first, 0);

    // Cut at the clip top: the walk starts on the top row.
    ASSERT_EQ(s.c()->PrepareLine(s.c(), 0, -10, 0, 3, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first), Spans(4, {0, 0}));
    EXPECT_EQ(first, 0);

    // Wholly below the clip: nothing, and the execute slots draw nothing.
    ASSERT_EQ(s.c()->PrepareLine(s.c(), 0, 30, 5, 40, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());
    EXPECT_EQ(s.c()->DrawPrimitive(s.c()), 0);
}

TEST(NglPrimitivePrepare, RectangleAndEllipseSpans)
{
    const NGL_RECT clip{2, 2, 17, 17};
    Scene s(20, 20, 32, 0, &clip);
    int32_t first = 0;
    const NGL_RECT reversed{12, 15, 0, 4};
    ASSERT_EQ(s.c()->PrepareFillRect(s.c(), &reversed, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first), Spans(12, {2, 12}));
    EXPECT_EQ(first, 4);
    const NGL_RECT outside{18, 0, 30, 30};
    ASSERT_EQ(s.c()->PrepareFillRect(s.c(), &outside, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());
    EXPECT_EQ(s.c()->PrepareFillRect(s.c(), nullptr, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());

    const NGL_POINT centre{10, 10}, flat{10, 0}, thin{0, 5}, round{4, 4};
    ASSERT_EQ(s.c()->PrepareEllipse(s.c(), &centre, &flat, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());
    ASSERT_EQ(s.c()->PrepareEllipse(s.c(), &centre, &thin, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first), Spans(11, {10, 10}));
    EXPECT_EQ(first, 5);
    // Half widths round(sqrt(16 - d^2)) with d moved half a pixel inward.
    ASSERT_EQ(s.c()->PrepareEllipse(s.c(), &centre, &round, 0xFF, 0, 0), 0);
    EXPECT_EQ(s.Rows(&first),
              (Spans{{8, 12}, {7, 13}, {6, 14}, {6, 14}, {6, 14}, {6, 14}, {6, 14}, {7, 13}, {8, 12}}));
    EXPECT_EQ(first, 6);
    EXPECT_EQ(s.c()->PrepareEllipse(s.c(), nullptr, &round, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());
}

TEST(NglPrimitivePrepare, PolygonEndsRoundToWholePixels)
{
    const std::vector<NGL_POINT> points{{1, 0}, {13, 3}, {9, 14}, {0, 9}};
    const NGL_RECT clip{0, 0, 11, 19};
    Scene s(20, 20, 32, 0, &clip);
    std::vector<float> xy;
    for (const NGL_POINT &p : points)
        xy.insert(xy.end(), {float(p.x), float(p.y)});
    ForEachProcessorForm([&](uint32_t) {
        std::vector<uint32_t> words(nglSpanTableSize(20) / 4);
        NGL_SPAN_TABLE *raw = nglBuildSpanTable(reinterpret_cast<NGL_SPAN_TABLE *>(words.data()), &clip,
                                                uint32_t(points.size()), xy.data(), nullptr, nullptr);
        ASSERT_NE(raw, nullptr);
        ASSERT_EQ(s.c()->PreparePolygon(s.c(), points.data(), int32_t(points.size()), 0xFF, 0, 0), 0);
        int32_t first = 0;
        const Spans rows = s.Rows(&first);
        ASSERT_EQ(first, raw->firstRow);
        ASSERT_EQ(int32_t(rows.size()), raw->lastRow - raw->firstRow + 1);
        int widened = 0;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            const NGL_SPAN_ROW &r = raw->rows[i];
            const int32_t right = std::min(r.rightX + (r.rightFraction > 0x7FFF ? 1 : 0), clip.right);
            EXPECT_EQ(rows[i].first, r.leftX + (r.leftFraction > 0x7FFF ? 1 : 0)) << i;
            EXPECT_EQ(rows[i].second, right) << i;
            widened += r.rightFraction >= 0x8000 && r.rightX < clip.right;
        }
        EXPECT_GT(widened, 0);
    });
    EXPECT_EQ(s.c()->PreparePolygon(s.c(), points.data(), 0, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());
    EXPECT_EQ(s.c()->PreparePolygon(s.c(), points.data(), 2, 0xFF, 0, 0), 0);
    EXPECT_TRUE(s.Rows().empty());
}

// Filled rectangle 2..5 x 1..3 of a 8 x 6 target in every mode the depth
// allows, against the expected value of each pixel.
TEST(NglPrimitivePrepare, FillModesOnTargets)
{
    const NGL_RECT box{2, 1, 5, 3};
    auto inside = [&](int32_t x, int32_t y) { return x >= 2 && x <= 5 && y >= 1 && y <= 3; };
    ForEachProcessorForm([&](uint32_t) {
        const struct
        {
            uint32_t bits, background, color, expected;
        } plain[] = {{32, 0x11223344, 0xAABBCCDD, 0xAABBCCDD}, {24, 0x112233, 0xAABBCC, 0xAABBCC},
                     {16, 0x1234, 0xAABBCCDD, 0xCCDD},          {8, 0x12, 0xAABBCCDD, 0xDD},
                     {1, 0, 0x3, 1}};
        for (const auto &p : plain)
        {
            SCOPED_TRACE(testing::Message() << p.bits << " bits");
            Scene s(8, 6, p.bits, p.background);
            ASSERT_EQ(s.c()->PrepareFillRect(s.c(), &box, p.color, 0, 0), 0);
            ASSERT_EQ(s.c()->DrawPrimitive(s.c()), 0);
            for (int32_t y = 0; y < 6; ++y)
                for (int32_t x = 0; x < 8; ++x)
                    EXPECT_EQ(s.Pixel(x, y), inside(x, y) ? p.expected : p.background) << x << "," << y;
        }

        // Blending: transparency 0 with alpha 255 writes the colour, 255
        // leaves the target; 32-bit and 24-bit alike.
        for (uint32_t bits : {32u, 24u})
        {
            Scene s(8, 6, bits, 0x00406080);
            ASSERT_EQ(s.c()->PrepareFillRect(s.c(), &box, 0xFF0A0B0C, 0, 0x01), 0);
            ASSERT_EQ(s.c()->DrawPrimitive(s.c()), 0);
            EXPECT_EQ(s.Pixel(2, 1) & 0xFFFFFF, 0x0A0B0Cu);
            EXPECT_EQ(s.Pixel(1, 1) & 0xFFFFFF, 0x406080u);
            ASSERT_EQ(s.c()->PrepareFillRect(s.c(), &box, 0xFF000000, 255, 0x01), 0);
            ASSERT_EQ(s.c()->DrawPrimitive(s.c()), 0);
            EXPECT_EQ(s.Pixel(2, 1) & 0xFFFFFF, 0x0A0B0Cu);
        }
        // Half-transparent black over an alpha target: source over.
        Scene a(8, 6, 32, 0x00808080, nullptr, 1 | NGL_FORMAT_FLAG_ALPHA);
        ASSERT_EQ(a.c()->PrepareFillRect(a.c(), &box, 0xFF000000, 128, 0x01), 0);
        ASSERT_EQ(a.c()->DrawPrimitive(a.c()), 0);
        EXPECT_EQ(a.Pixel(3, 2), 0x7F404040u);

        // Blending on 16 bits falls back to a plain fill.
        Scene b(8, 6, 16, 0x1234);
        ASSERT_EQ(b.c()->PrepareFillRect(b.c(), &box, 0x5678, 100, 0x01), 0);
        EXPECT_EQ(b.c()->drawFlags & 0x01, 0u);
        ASSERT_EQ(b.c()->DrawPrimitive(b.c()), 0);
        EXPECT_EQ(b.Pixel(2, 1), 0x5678u);

        // Inverting with white: 255 - c in blue, green and red.
        Scene i(8, 6, 32, 0x55102030);
        ASSERT_EQ(i.c()->PrepareFillRect(i.c(), &box, 0xFFFFFF, 0, 0x100), 0);
        ASSERT_EQ(i.c()->DrawPrimitive(i.c()), 0);
        EXPECT_EQ(i.Pixel(4, 2), 0x55EFDFCFu);
        EXPECT_EQ(i.Pixel(0, 0), 0x55102030u);

        // Depths a mode cannot serve: 1, and nothing drawn.
        Scene j(8, 6, 16, 0x1234);
        ASSERT_EQ(j.c()->PrepareFillRect(j.c(), &box, 0xFFFFFF, 0, 0x100), 0);
        EXPECT_EQ(j.c()->DrawPrimitive(j.c()), 1);
        EXPECT_EQ(j.c()->DrawPrimitiveFrame(j.c()), 1);
        EXPECT_EQ(j.Pixel(2, 1), 0x1234u);
        Scene k(8, 6, 4, 0);
        ASSERT_EQ(k.c()->PrepareFillRect(k.c(), &box, 9, 0, 0), 0);
        EXPECT_EQ(k.c()->DrawPrimitive(k.c()), 1);
        EXPECT_EQ(k.Pixel(2, 1), 0u);
    });
}

std::set<std::pair<int32_t, int32_t>> Marked(Scene &s, int32_t width, int32_t height, uint32_t background)
{
    std::set<std::pair<int32_t, int32_t>> marked;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (s.Pixel(x, y) != background)
                marked.insert({x, y});
    return marked;
}

TEST(NglPrimitivePrepare, Outlines)
{
    ForEachProcessorForm([&](uint32_t) {
        // A rectangle's outline is its border.
        Scene s(12, 10, 32, 0);
        const NGL_RECT box{2, 1, 8, 6};
        ASSERT_EQ(s.c()->PrepareFillRect(s.c(), &box, 0xFFFFFF, 0, 0), 0);
        ASSERT_EQ(s.c()->DrawPrimitiveFrame(s.c()), 0);
        std::set<std::pair<int32_t, int32_t>> border;
        for (int32_t y = 1; y <= 6; ++y)
            for (int32_t x = 2; x <= 8; ++x)
                if (y == 1 || y == 6 || x == 2 || x == 8)
                    border.insert({x, y});
        EXPECT_EQ(Marked(s, 12, 10, 0), border);

        // An ellipse's outline: the top and bottom rows whole, every other
        // row the steps between its ends and the row above's, left-right
        // symmetric, and the fill's ends always on it.
        Scene e(24, 24, 32, 0);
        const NGL_POINT centre{11, 11}, radii{8, 6};
        ASSERT_EQ(e.c()->PrepareEllipse(e.c(), &centre, &radii, 0xFFFFFF, 0, 0), 0);
        int32_t first = 0;
        const Spans rows = e.Rows(&first);
        ASSERT_EQ(e.c()->DrawPrimitiveFrame(e.c()), 0);
        const auto outline = Marked(e, 24, 24, 0);
        for (const auto &p : outline)
            EXPECT_TRUE(outline.count({22 - p.first, p.second})) << p.first << "," << p.second;
        for (size_t i = 0; i < rows.size(); ++i)
        {
            const int32_t y = first + int32_t(i);
            EXPECT_TRUE(outline.count({rows[i].first, y}) && outline.count({rows[i].second, y})) << y;
            const bool whole = i == 0 || i + 1 == rows.size();
            for (int32_t x = rows[i].first; x <= rows[i].second; ++x)
            {
                // Inside the row, off both ends' steps, nothing is drawn.
                const bool step = i > 0 && ((x >= std::min(rows[i].first, rows[i - 1].first) &&
                                             x <= std::max(rows[i].first, rows[i - 1].first)) ||
                                            (x >= std::min(rows[i].second, rows[i - 1].second) &&
                                             x <= std::max(rows[i].second, rows[i - 1].second)));
                if (!whole && !step)
                {
                    EXPECT_FALSE(outline.count({x, y})) << x << "," << y;
                }
            }
        }

        // Inverting the outline of a one-pixel-wide line inverts each of its
        // pixels once.
        Scene v(8, 12, 32, 0x00102030);
        ASSERT_EQ(v.c()->PrepareLine(v.c(), 3, 1, 3, 9, 0xFFFFFF, 0, 0x100), 0);
        ASSERT_EQ(v.c()->DrawPrimitiveFrame(v.c()), 0);
        for (int32_t y = 0; y < 12; ++y)
            EXPECT_EQ(v.Pixel(3, y), y >= 1 && y <= 9 ? 0x00EFDFCFu : 0x00102030u) << y;
    });
}

} // namespace
