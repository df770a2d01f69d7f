// The depth function's translucent instances drawn by the OpenGL renderer
// (llvmpipe here): a row of translucent instances behind an opaque wall,
// drawn by a depth_func controller with "no_test", still shows over the
// wall; with "compare" the wall hides it.  Checked pixel by pixel, away
// from the edges, against the two quads' projected rectangles.
#include <gtest/gtest.h>

#include "tests/support/threed_composer/depth_row_scene.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdlib>
#include <vector>

using namespace KovaraGL;
using nolvix_test::DepthRowScene;

namespace {

constexpr int32_t kWidth = DepthRowScene::kWidth;
constexpr int32_t kHeight = DepthRowScene::kHeight;
constexpr double kScreen = DepthRowScene::kScreen;
constexpr uint32_t kWallColor = DepthRowScene::kWallColor;

int Channel(uint32_t c, int n)
{
    return (int)((c >> (8 * n)) & 0xFF);
}

bool Near(uint32_t a, uint32_t b, int nTolerance)
{
    for (int n = 0; n < 3; ++n)
        if (std::abs(Channel(a, n) - Channel(b, n)) > nTolerance)
            return false;
    return true;
}

// A rectangle of the view plane (x, y at depth z) on the screen, with a
// margin: > 0 inside by the margin, < 0 outside by it.
struct Rect
{
    double x0, y0, x1, y1;
    Rect(double ax0, double ay0, double ax1, double ay1, double z)
        : x0(kWidth / 2 + ax0 * kScreen / z), y0(kHeight / 2 + ay0 * kScreen / z), x1(kWidth / 2 + ax1 * kScreen / z),
          y1(kHeight / 2 + ay1 * kScreen / z)
    {}
    bool Inside(double x, double y, double m) const { return x > x0 + m && x < x1 - m && y > y0 + m && y < y1 - m; }
    bool Outside(double x, double y, double m) const { return x < x0 - m || x > x1 + m || y < y0 - m || y > y1 + m; }
};

} // namespace

TEST(DepthFuncPicture, TranslucentInstancesBehindTheWall)
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
        GTEST_SKIP() << "no OpenGL context here: " << (context.GetFailure() != nullptr ? context.GetFailure() : "?");
    const double *w = DepthRowScene::kWall, *r = DepthRowScene::kRow;
    const Rect wall(w[0], w[1], w[2], w[3], w[4]), row(r[0], r[1], r[2], r[3], r[4]);
    for (const wchar_t *pwszMode : {L"no_test", L"compare"})
    {
        const bool bShows = std::wstring(pwszMode) == L"no_test";
        SCOPED_TRACE(bShows ? "no_test" : "compare");
        std::vector<uint32_t> pixels;
        ASSERT_EQ(0, DepthRowScene::Render(pwszMode, pixels));

        int nWallOnly = 0, nRowOnly = 0, nBoth = 0, nWrong = 0;
        uint32_t rowOnly = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const double px = x + 0.5, py = y + 0.5;
                const uint32_t c = pixels[(size_t)y * kWidth + x] & 0xFFFFFF;
                const bool bInWall = wall.Inside(px, py, 2), bOutWall = wall.Outside(px, py, 2);
                const bool bInRow = row.Inside(px, py, 2), bOutRow = row.Outside(px, py, 2);
                if (bInWall && bOutRow)
                {
                    ++nWallOnly;
                    nWrong += Near(c, kWallColor, 2) ? 0 : 1;
                }
                else if (bOutWall && bInRow)
                {
                    if (nRowOnly++ == 0)
                        rowOnly = c;
                    nWrong += Near(c, rowOnly, 2) && !Near(c, 0, 16) ? 0 : 1;
                }
                else if (bInWall && bInRow)
                {
                    ++nBoth;
                    // Over the wall only where the depth test is off.
                    nWrong += bShows != Near(c, kWallColor, 2) ? 0 : 1;
                }
                else if (bOutWall && bOutRow)
                    nWrong += Near(c, 0, 2) ? 0 : 1;
            }
        EXPECT_GT(nWallOnly, 200);
        EXPECT_GT(nRowOnly, 150);
        EXPECT_GT(nBoth, 300);
        EXPECT_EQ(0, nWrong) << std::hex << "centre " << pixels[(size_t)48 * kWidth + 64] << " row "
                             << pixels[(size_t)48 * kWidth + 10];
    }
    context.Stop();
}
