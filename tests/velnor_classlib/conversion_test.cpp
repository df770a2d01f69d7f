// The conversions the class natives share, against their formulas: script
// Rect and engine rectangle both ways, the union, and the 2D vector makers.
#include "velnor/classlib/vn_classlib_pattern.h"

#include <gtest/gtest.h>

namespace ClassLibTest {
namespace {

using namespace Velnor::ClassLib;
using KovaraGL::KGLRect;

// Checks table-driven cases of the rectangle and vector helpers against values worked out by hand.
// A script rectangle holds a position and a size, an engine one inclusive edges, so right is x + w
// - 1 and bottom is y + h - 1. The tests share no state and need no machine or context.
TEST(ConversionTest, ScriptRectAndEngineRect)
{
    struct Case
    {
        ScriptRect script;
        KGLRect engine;
    };
    // First row: 10 + 100 - 1 = 109 and 20 + 50 - 1 = 69. An empty rectangle ends at -1, one
    // before its start, and must come back with size 0.
    const Case aCases[] = {
        {{10, 20, 100, 50}, KGLRect(10, 20, 109, 69)},
        {{0, 0, 0, 0}, KGLRect(0, 0, -1, -1)},
        {{-5, -7, 1, 1}, KGLRect(-5, -7, -5, -7)},
    };
    for (const Case &c : aCases)
    {
        const KGLRect engine = EngineRectOf(c.script);
        EXPECT_FALSE(engine != c.engine) << c.script.x << "," << c.script.y;
        const ScriptRect back = ScriptRectOf(c.engine);
        EXPECT_EQ(c.script.x, back.x);
        EXPECT_EQ(c.script.y, back.y);
        EXPECT_EQ(c.script.w, back.w);
        EXPECT_EQ(c.script.h, back.h);
    }
}

TEST(ConversionTest, UnionKeepsTheOuterEdges)
{
    struct Case
    {
        KGLRect a, b, expected;
    };
    // First row: left min(10, 5) = 5, top min(20, 25) = 20, right max(30, 20) = 30, bottom max(40,
    // 50) = 50.
    const Case aCases[] = {
        {KGLRect(10, 20, 30, 40), KGLRect(5, 25, 20, 50), KGLRect(5, 20, 30, 50)},
        {KGLRect(0, 0, 9, 9), KGLRect(-3, -4, 2, 2), KGLRect(-3, -4, 9, 9)},
        {KGLRect(1, 1, 1, 1), KGLRect(1, 1, 1, 1), KGLRect(1, 1, 1, 1)},
    };
    for (const Case &c : aCases)
    {
        EXPECT_FALSE(UnionOf(c.a, c.b) != c.expected);
        // Swapping the operands must not change the result.
        EXPECT_FALSE(UnionOf(c.b, c.a) != c.expected);
    }
}

TEST(ConversionTest, VectorMakers)
{
    const double axy[] = {1.25, -2.5};
    struct Case
    {
        K2DVector made;
        double x, y;
    };
    // The float row expects the widened floats, since (double)0.1f differs from 0.1 and the
    // comparison is exact.
    const Case aCases[] = {
        {VectorOf(3.5, -4.75), 3.5, -4.75},
        {VectorOf(axy), 1.25, -2.5},
        {VectorOf(0.1f, -0.2f), (double)0.1f, (double)-0.2f},
        {ZeroVector(), 0.0, 0.0},
    };
    for (const Case &c : aCases)
    {
        EXPECT_EQ(c.x, c.made.x);
        EXPECT_EQ(c.y, c.made.y);
    }
}

} // namespace
} // namespace ClassLibTest
