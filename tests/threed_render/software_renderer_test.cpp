// The software renderer: triangle set-up (culling, near clipping, spans),
// the pixel pipeline (samplers, modulation, transparency, writers), the row
// workers, and the state operations.
#include "threed/render/k3d_software_renderer.h"

#include "software_render_support.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "win32/kovara/ksys_thread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

using namespace KovaraGL;
using namespace swtest;

namespace {

constexpr float kFocal = 100.0f;

// An attached renderer on a cleared target; projection centre at the
// target's middle, focal length 100, near plane at z = 1.
struct Scene
{
    Target target;
    K3DSoftwareRenderer renderer;
    float cx, cy;

    explicit Scene(int32_t w = 64, int32_t h = 64, bool bZ = true, const KGLImageRect *pView = nullptr)
        : target(w, h), cx(w / 2.0f), cy(h / 2.0f)
    {
        renderer.SetProjectionScreen(K3DFloatVector(cx, cy, kFocal), 1.0, 1.0);
        renderer.SetZClipRange(1.0, 10000.0);
        EXPECT_EQ(renderer.AttachTargetImage(&target.image, bZ ? &target.z : nullptr, pView), 0);
        renderer.FillClearTarget(0, 0);
    }
    ~Scene()
    {
        renderer.Finish();
        renderer.DetachTargetImage();
    }

    // The eye-space point that projects onto screen (sx, sy) at depth z.
    K3DFloatVector4 Eye(float sx, float sy, float z) const
    {
        return K3DFloatVector4((sx - cx) * z / kFocal, (sy - cy) * z / kFocal, z, 0);
    }

    int32_t Triangle(K3DMaterial *pMaterial, const K3DFloatVector4 *pPoints, const K2DFloatVector *pUV = nullptr,
                     const Color3D *pColors = nullptr)
    {
        static const uint32_t indices[3] = {0, 1, 2};
        return renderer.AddIndexedTriangleList(pMaterial, 0, 1, 3, pPoints, nullptr, pUV, pColors, indices);
    }
    int32_t ScreenTriangle(K3DMaterial *pMaterial, float x0, float y0, float x1, float y1, float x2, float y2,
                           float z = 100.0f)
    {
        const K3DFloatVector4 p[3] = {Eye(x0, y0, z), Eye(x1, y1, z), Eye(x2, y2, z)};
        return Triangle(pMaterial, p);
    }
    int Count(uint32_t color)
    {
        int n = 0;
        for (uint32_t p : target.Pixels())
            n += p == color;
        return n;
    }
};

// A texture whose texel (c, r) is opaque with red = r and blue = c.
void CoordinateTexture(KGLImage &texture, int32_t w, int32_t h)
{
    std::vector<uint32_t> words(size_t(w) * h);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            words[size_t(r) * w + c] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(c);
    FillImage(texture, w, h, kFormatARGB, words);
}

} // namespace

TEST(SoftwareRenderer, ClassAndCapacity)
{
    K3DSoftwareRenderer renderer;
    EXPECT_STREQ(renderer.GetClassName(), "KovaraGL::K3DSoftwareRenderer");
    EXPECT_TRUE(renderer.IsKindOf(&K3DRenderParameterContext::m_RuntimeClass));
    uint32_t words[32];
    std::memset(words, 0xCD, sizeof words);
    EXPECT_EQ(renderer.GetRenderingCapacity(words), 0);
    for (uint32_t i = 0; i < 32; ++i)
    {
        const uint32_t expected = i == 2               ? 259
                                  : i == 4             ? 1
                                  : i == 5             ? 0x10000
                                  : (i >= 6 && i <= 8) ? 256
                                  : i == 9             ? 15
                                                       : 0;
        EXPECT_EQ(words[i], expected) << i;
    }
}

TEST(SoftwareRenderer, RenderingBufferSizeIsBoundedIn64Bits)
{
    K3DSoftwareRenderer renderer;
    const struct
    {
        uint32_t n;
        uint32_t block;
    } cases[] = {{0, 256},
                 {4, 256},
                 {5, 288},
                 {100, 5600},
                 {101, 5664},
                 // 56 × n wraps 32 bits for these; the block stays at 16 MiB.
                 {0x4924925u, 16u << 20},
                 {0xFFFFFFFFu, 16u << 20}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(renderer.SetRenderingBufferSize(c.n), 0);
        EXPECT_EQ(renderer.GetJobBlockSize(), c.block) << c.n;
    }
}

TEST(SoftwareRenderer, SolidTriangleCoversHalfOpenSpans)
{
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    // A right triangle from (10, 10) to (40, 10) to (10, 40): row y spans
    // 10 <= x < 40 - (y - 10), the pixel on the right edge left out.
    EXPECT_EQ(scene.ScreenTriangle(red.get(), 10, 10, 40, 10, 10, 40), 0);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
        {
            // The bottom vertex's own row is the next triangle's (rows
            // ceil(top) <= y < bottom).
            const bool inside = y >= 10 && y < 40 && x >= 10 && x < 40 - (y - 10);
            ASSERT_EQ(scene.target.Pixel(x, y), inside ? 0xFFFF0000u : 0u) << x << "," << y;
        }
    // Depth is the eye-space z of the plane (100 here).
    EXPECT_FLOAT_EQ(scene.target.Depth(15, 15), 100.0f);
}

TEST(SoftwareRenderer, SharedVerticalEdgeDrawsOnce)
{
    // Column 30 lies on the right edge of the first and the left edge of
    // the second triangle: only the second draws it, whichever comes last.
    for (int order = 0; order < 2; ++order)
    {
        Scene scene;
        auto left = SolidMaterial(0x0000FF, shadingNoZBuffer);
        auto right = SolidMaterial(0x00FF00, shadingNoZBuffer);
        if (order == 0)
            scene.ScreenTriangle(left.get(), 10, 10, 30, 10, 30, 50);
        scene.ScreenTriangle(right.get(), 30, 10, 50, 50, 30, 50);
        if (order == 1)
            scene.ScreenTriangle(left.get(), 10, 10, 30, 10, 30, 50);
        EXPECT_EQ(scene.target.Pixel(30, 30), 0xFF00FF00u) << order;
        EXPECT_EQ(scene.target.Pixel(29, 30), 0xFF0000FFu);
        EXPECT_EQ(scene.target.Pixel(31, 30), 0xFF00FF00u);
    }
}

TEST(SoftwareRenderer, HalfTransparentQuadShowsNoDiagonal)
{
    // Two triangles sharing a diagonal (both diagonals, both windings of
    // the split) blended at half opacity over a solid background: a pixel
    // drawn by both would come out darker than the rest.
    const float quads[][4][2] = {
        {{8, 8}, {56, 8}, {56, 40}, {8, 40}},
        {{56, 8}, {56, 40}, {8, 40}, {8, 8}},
        {{9.5f, 7.25f}, {55.25f, 12.5f}, {50.75f, 47.5f}, {12.25f, 41.75f}},
    };
    for (const auto &q : quads)
    {
        Scene scene;
        auto blue = SolidMaterial(0x0000FF);
        scene.ScreenTriangle(blue.get(), -10, -10, 150, -10, -10, 150, 300);
        auto red = SolidMaterial(0xC08040);
        KGLAffine identity;
        identity.SetIdentity();
        scene.renderer.SetTransformation(identity, 128);
        const K3DFloatVector4 p[4] = {scene.Eye(q[0][0], q[0][1], 100), scene.Eye(q[1][0], q[1][1], 100),
                                      scene.Eye(q[2][0], q[2][1], 100), scene.Eye(q[3][0], q[3][1], 100)};
        const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
        ASSERT_EQ(scene.renderer.AddIndexedTriangleList(red.get(), 0, 2, 4, p, nullptr, nullptr, nullptr, indices), 0);
        scene.renderer.Finish();
        std::map<uint32_t, int> counts;
        for (uint32_t pixel : scene.target.Pixels())
            ++counts[pixel];
        // The background and the halved colour blended over it once:
        // 0x20 + (0xFF × 129 >> 8) in the blue channel.
        EXPECT_EQ(counts.size(), 2u) << q[0][0];
        EXPECT_GT(counts[0xFF6040A0u], 1000) << q[0][0];
    }
}

TEST(SoftwareRenderer, RowWithoutPixelCentreDrawsNothing)
{
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    // Between x = 20.2 and 20.8 no row holds an integer column.
    scene.ScreenTriangle(red.get(), 20.2f, 5, 20.8f, 5, 20.5f, 60);
    EXPECT_EQ(scene.Count(0xFFFF0000u), 0);
}

TEST(SoftwareRenderer, SingleSideCullsOneWinding)
{
    const struct
    {
        uint64_t flags;
        bool clockwise;
        bool drawn;
    } cases[] = {{0, false, true},
                 {0, true, true},
                 {shadingSingleSidePlane, false, false},
                 {shadingSingleSidePlane, true, true}};
    for (const auto &c : cases)
    {
        Scene scene;
        auto red = SolidMaterial(0xFF0000, c.flags);
        if (c.clockwise)
            scene.ScreenTriangle(red.get(), 10, 10, 10, 40, 40, 10);
        else
            scene.ScreenTriangle(red.get(), 10, 10, 40, 10, 10, 40);
        // ((V1 - V0) × (V2 - V0)) · V0 > 0 is culled.
        const K3DFloatVector4 v0 = scene.Eye(10, 10, 100),
                              v1 = scene.Eye(c.clockwise ? 10 : 40, c.clockwise ? 40 : 10, 100),
                              v2 = scene.Eye(c.clockwise ? 40 : 10, c.clockwise ? 10 : 40, 100);
        const float e1[3] = {v1.x - v0.x, v1.y - v0.y, v1.z - v0.z}, e2[3] = {v2.x - v0.x, v2.y - v0.y, v2.z - v0.z};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        if (c.flags != 0)
        {
            EXPECT_EQ(n[0] * v0.x + n[1] * v0.y + n[2] * v0.z > 0, !c.drawn);
        }
        EXPECT_EQ(scene.target.Pixel(15, 15), c.drawn ? 0xFFFF0000u : 0u) << c.flags << c.clockwise;
    }
}

TEST(SoftwareRenderer, NearPlaneClipping)
{
    // Wholly behind the near plane (z = 1): nothing.
    {
        Scene scene;
        scene.renderer.SetZClipRange(150.0, 10000.0);
        auto red = SolidMaterial(0xFF0000);
        scene.ScreenTriangle(red.get(), 10, 10, 50, 10, 10, 50, 100.0f);
        EXPECT_EQ(scene.Count(0xFFFF0000u), 0);
    }
    // Crossing it: the kept part is a quadrilateral whose depth and texture
    // coordinates follow the uncut triangle's plane.
    Scene scene;
    scene.renderer.SetZClipRange(60.0, 10000.0);
    KGLImage texture;
    CoordinateTexture(texture, 64, 64);
    auto material = TexturedMaterial(&texture, 0);
    // A slanted triangle: z runs from 40 (top) to 200 (bottom).
    const K3DFloatVector4 p[3] = {K3DFloatVector4(-30, -30, 40, 0), K3DFloatVector4(30, -30, 40, 0),
                                  K3DFloatVector4(0, 40, 200, 0)};
    const K2DFloatVector uv[3] = {K2DFloatVector(2, 2), K2DFloatVector(60, 2), K2DFloatVector(31, 60)};
    EXPECT_EQ(scene.Triangle(material.get(), p, uv), 0);
    int drawn = 0, checked = 0;
    const std::vector<uint32_t> pixels = scene.target.Pixels();
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
        {
            const uint32_t c = pixels[size_t(y) * 64 + x];
            if (c == 0)
                continue;
            ++drawn;
            // The ray through the pixel meets the triangle's plane at λ·ray.
            const double ray[3] = {x - 32.0, y - 32.0, 100.0};
            const double a[3] = {p[0].x, p[0].y, p[0].z}, b[3] = {p[1].x, p[1].y, p[1].z},
                         d[3] = {p[2].x, p[2].y, p[2].z};
            const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                         e2[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
            const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double lambda =
                (n[0] * a[0] + n[1] * a[1] + n[2] * a[2]) / (n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2]);
            const double q[3] = {lambda * ray[0] - a[0], lambda * ray[1] - a[1], lambda * ray[2] - a[2]};
            EXPECT_GE(lambda * 100.0, 60.0 - 1e-3) << x << "," << y;
            EXPECT_NEAR(scene.target.Depth(x, y), lambda * 100.0, 1e-3 * lambda * 100.0) << x << "," << y;
            // Barycentric weights of the hit point, then the coordinates.
            const double d11 = e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2];
            const double d12 = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
            const double d22 = e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2];
            const double dq1 = q[0] * e1[0] + q[1] * e1[1] + q[2] * e1[2];
            const double dq2 = q[0] * e2[0] + q[1] * e2[1] + q[2] * e2[2];
            const double den = d11 * d22 - d12 * d12;
            const double w1 = (d22 * dq1 - d12 * dq2) / den, w2 = (d11 * dq2 - d12 * dq1) / den;
            const double s = uv[0].x + w1 * (uv[1].x - uv[0].x) + w2 * (uv[2].x - uv[0].x);
            const double t = uv[0].y + w1 * (uv[1].y - uv[0].y) + w2 * (uv[2].y - uv[0].y);
            if (std::fabs(s - std::floor(s) - 0.5) < 0.01 || std::fabs(t - std::floor(t) - 0.5) < 0.01)
                continue;
            ++checked;
            EXPECT_EQ(c & 0xFF, uint32_t(std::lround(s))) << x << "," << y;
            EXPECT_EQ((c >> 16) & 0xFF, uint32_t(std::lround(t))) << x << "," << y;
        }
    EXPECT_GT(drawn, 200);
    EXPECT_GT(checked, drawn / 2);
}

TEST(SoftwareRenderer, OpacityAndTransparency)
{
    const struct
    {
        uint32_t transparency;
        uint32_t expected;
    } cases[] = {
        {0, 0xFFC08040u},   // opaque
        {1, 0xFFC08040u},   // opacity 255 draws opaque
        {128, 0x7F604020u}, // every channel halved (alpha too: blended over black)
        {255, 0u},          // opacity 1 draws nothing
        {400, 0u},
    };
    for (const auto &c : cases)
    {
        Scene scene;
        auto material = SolidMaterial(0xC08040);
        KGLAffine identity;
        identity.SetIdentity();
        scene.renderer.SetTransformation(identity, c.transparency);
        scene.ScreenTriangle(material.get(), 10, 10, 50, 10, 10, 50);
        EXPECT_EQ(scene.target.Pixel(15, 15), c.expected) << c.transparency;
    }
}

TEST(SoftwareRenderer, DepthTestAndWriters)
{
    auto nearMaterial = SolidMaterial(0x00FF00);
    const struct
    {
        uint64_t flags;
        float zFirst, zSecond;
        uint32_t expected;
        float depth;
    } cases[] = {
        {0, 100, 200, 0xFFFF0000u, 100},                     // farther second fails the test
        {0, 200, 100, 0xFF00FF00u, 100},                     // nearer second wins
        {0, 100, 100, 0xFF00FF00u, 100},                     // equal depths pass
        {shadingZBufferNoWrite, 200, 100, 0xFF00FF00u, 200}, // test only: depth kept
        {shadingZBufferNoWrite, 100, 200, 0xFFFF0000u, 100},
        {shadingNoZBuffer, 100, 200, 0xFF00FF00u, 100}, // plain writer ignores depth
    };
    for (const auto &c : cases)
    {
        Scene scene;
        auto first = SolidMaterial(0xFF0000);
        auto second = SolidMaterial(0x00FF00, c.flags);
        scene.ScreenTriangle(first.get(), 10, 10, 50, 10, 10, 50, c.zFirst);
        scene.ScreenTriangle(second.get(), 10, 10, 50, 10, 10, 50, c.zSecond);
        EXPECT_EQ(scene.target.Pixel(15, 15), c.expected) << c.flags << " " << c.zFirst << " " << c.zSecond;
        EXPECT_FLOAT_EQ(scene.target.Depth(15, 15), c.depth);
    }
}

TEST(SoftwareRenderer, ZeroColourLeavesPixelAndDepth)
{
    // An untextured white material without addend is transmission only: its
    // pixels are colour 0, which neither target nor z-buffer takes.
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    scene.ScreenTriangle(red.get(), 10, 10, 50, 10, 10, 50, 200);
    K3DSurfaceAttribute white(0, 0xFFFFFF, 0, 0.0f);
    K3DMaterial clear(white);
    scene.ScreenTriangle(&clear, 10, 10, 50, 10, 10, 50, 100);
    EXPECT_EQ(scene.target.Pixel(15, 15), 0xFFFF0000u);
    EXPECT_FLOAT_EQ(scene.target.Depth(15, 15), 200.0f);
    // A job with no material draws nothing either.
    scene.ScreenTriangle(nullptr, 10, 10, 50, 10, 10, 50, 50);
    EXPECT_EQ(scene.target.Pixel(15, 15), 0xFFFF0000u);
}

TEST(SoftwareRenderer, BlendOfTranslucentTexel)
{
    Scene scene;
    auto blue = SolidMaterial(0x0000FF);
    scene.ScreenTriangle(blue.get(), 0, 0, 64, 0, 0, 64, 300);
    KGLImage texture;
    // Premultiplied: alpha 0x80 with red 0x80.
    FillImage(texture, 1, 1, kFormatARGB, {0x80800000u});
    auto material = TexturedMaterial(&texture, 0);
    const K3DFloatVector4 p[3] = {scene.Eye(10, 10, 100), scene.Eye(50, 10, 100), scene.Eye(10, 50, 100)};
    const K2DFloatVector uv[3] = {K2DFloatVector(0, 0), K2DFloatVector(0, 0), K2DFloatVector(0, 0)};
    scene.Triangle(material.get(), p, uv);
    // g = 256 - 128: blue 255·128 >> 8 = 127, alpha 255 - (0·128 >> 8).
    EXPECT_EQ(scene.target.Pixel(15, 15), 0xFF80007Fu);
}

TEST(SoftwareRenderer, TexelWithZeroAlphaAndWhiteFirstColour)
{
    Scene scene;
    KGLImage texture;
    FillImage(texture, 1, 1, kFormatARGB, {0x00204060u});
    // First colour white (multiplier), second colour (addend) 0x808080:
    // the addend is scaled by (T.a + 1) >> 8, so it adds nothing.
    K3DSurfaceAttribute attribute(shadingTextureMapping, 0xFFFFFF, 0x808080, 0.0f);
    K3DMaterial material(attribute);
    material.SetTexture(&texture, 0, textureDiffusion, 1.0f, 0.0f, L"");
    const K3DFloatVector4 p[3] = {scene.Eye(10, 10, 100), scene.Eye(50, 10, 100), scene.Eye(10, 50, 100)};
    const K2DFloatVector uv[3] = {K2DFloatVector(0, 0), K2DFloatVector(0, 0), K2DFloatVector(0, 0)};
    scene.Triangle(&material, p, uv);
    // (255·(c + 1)) >> 8 per channel, alpha 0: blended over black.
    EXPECT_EQ(scene.target.Pixel(15, 15), 0x00204060u & 0xFFFFFF);
}

TEST(SoftwareRenderer, VertexAlphaScalesTexelsOfUnlitVertexAlphaMaterials)
{
    // A quad whose first colours fade from alpha 255 on the left to 0 on the
    // right, over opaque blue.  With an unlit "vertex_alpha" material the
    // texel (premultiplied, alpha included) is scaled by the interpolated
    // alpha before it is blended; without the flag the first colour's alpha
    // is not read and the texel stays opaque.
    KGLImage texture;
    FillImage(texture, 1, 1, kFormatARGB, {0xFFC08040u});
    const struct
    {
        uint64_t flags;
        bool blended;
    } cases[] = {
        {shadingVertexAlpha, true},
        {0, false},
    };
    for (const auto &c : cases)
    {
        Scene scene;
        auto blue = SolidMaterial(0x0000FF);
        scene.ScreenTriangle(blue.get(), -10, -10, 150, -10, -10, 150, 300);
        auto material = TexturedMaterial(&texture, c.flags);
        const float left = 8, right = 56, top = 16, bottom = 48;
        const K3DFloatVector4 p[4] = {scene.Eye(left, top, 100), scene.Eye(right, top, 100),
                                      scene.Eye(right, bottom, 100), scene.Eye(left, bottom, 100)};
        const K2DFloatVector uv[4] = {K2DFloatVector(0, 0), K2DFloatVector(0, 0), K2DFloatVector(0, 0),
                                      K2DFloatVector(0, 0)};
        const Color3D colors[4] = {Color3D(0xFFFFFFFFu, 0), Color3D(0x00FFFFFFu, 0), Color3D(0x00FFFFFFu, 0),
                                   Color3D(0xFFFFFFFFu, 0)};
        const uint32_t indices[6] = {0, 1, 3, 1, 2, 3};
        ASSERT_EQ(scene.renderer.AddIndexedTriangleList(material.get(), 0, 2, 4, p, nullptr, uv, colors, indices), 0);
        scene.renderer.Finish();
        const std::vector<uint32_t> pixels = scene.target.Pixels();
        int worst = 0, worstX = 0, worstY = 0;
        for (int32_t y = int32_t(top) + 1; y < int32_t(bottom); ++y)
            for (int32_t x = int32_t(left) + 1; x < int32_t(right); ++x)
            {
                // Premultiplied source-over of the scaled texel onto blue.
                const double a = c.blended ? (right - x) / (right - left) : 1.0;
                const double expected[3] = {0x40 * a + 255 * (1 - a), 0x80 * a, 0xC0 * a};
                const uint32_t got = pixels[size_t(y) * 64 + x];
                for (int k = 0; k < 3; ++k)
                {
                    const int d = int(std::lround(std::fabs(double((got >> (8 * k)) & 0xFF) - expected[k])));
                    if (d > worst)
                        worst = d, worstX = x, worstY = y;
                }
                EXPECT_EQ(got >> 24, 0xFFu) << x << ", " << y;
            }
        // The 8-bit edge colours lose a little, and the 9.7 span step
        // divides by the pixel count, not the intervals, so the alpha falls
        // up to one step (255 / 48) short towards the right end.
        EXPECT_LE(worst, 6) << c.flags << " at " << worstX << ", " << worstY;
    }
}

TEST(SoftwareRenderer, DegenerateTextureCoordinatesSampleFirstTexel)
{
    Scene scene;
    KGLImage texture;
    CoordinateTexture(texture, 8, 8);
    for (uint64_t flags :
         {uint64_t(0), uint64_t(shadingTextureTiling), uint64_t(shadingTextureTiling | shadingTextureSmoothing)})
    {
        scene.renderer.FillClearTarget(0, 0);
        auto material = TexturedMaterial(&texture, flags);
        const K3DFloatVector4 p[3] = {scene.Eye(10, 10, 100), scene.Eye(50, 10, 100), scene.Eye(10, 50, 100)};
        // Collinear coordinates: |det| ≤ 1e-8.
        const K2DFloatVector uv[3] = {K2DFloatVector(1, 1), K2DFloatVector(3, 3), K2DFloatVector(5, 5)};
        scene.Triangle(material.get(), p, uv);
        EXPECT_EQ(scene.Count(0xFF000000u), 820) << flags;
    }
}

TEST(SoftwareRenderer, Samplers)
{
    // A 3 × 2 texture (not a power of two) and a 4 × 4 one.
    KGLImage odd, square;
    CoordinateTexture(odd, 3, 2);
    CoordinateTexture(square, 4, 4);
    KGLImageInfo info;
    const uint8_t *pOdd = odd.LockBuffer(&info, 1, nullptr);
    K3DSoftwareRenderer::TextureView vOdd = {3, 2, info.pitchLine, pOdd};
    const uint8_t *pSquare = square.LockBuffer(&info, 1, nullptr);
    K3DSoftwareRenderer::TextureView vSquare = {4, 4, info.pitchLine, pSquare};
    auto texel = [](uint32_t c, uint32_t r) { return 0xFF000000u | r << 16 | c; };
    const float nan = std::nanf(""), inf = INFINITY;
    const struct
    {
        uint32_t sampler;
        const K3DSoftwareRenderer::TextureView *pView;
        float s, t;
        uint32_t expected;
    } cases[] = {
        {K3DSoftwareRenderer::samplerNearestClamp, &vOdd, 1.4f, 0.6f, texel(1, 1)},
        {K3DSoftwareRenderer::samplerNearestClamp, &vOdd, -5.0f, 9.0f, texel(0, 1)},
        {K3DSoftwareRenderer::samplerNearestClamp, &vOdd, 2.6f, -0.4f, texel(2, 0)},
        {K3DSoftwareRenderer::samplerNearestWrap, &vSquare, 5.2f, -1.2f, texel(1, 3)},
        // Not a power of two: a non-negative modulo.
        {K3DSoftwareRenderer::samplerNearestWrap, &vOdd, 4.0f, 3.0f, texel(1, 1)},
        {K3DSoftwareRenderer::samplerNearestWrap, &vOdd, -1.0f, -1.0f, texel(2, 1)},
        {K3DSoftwareRenderer::samplerNearestWrap, &vOdd, 3.0f, 2.0f, texel(0, 0)},
        // Coordinates that are not finite read texel (0, 0).
        {K3DSoftwareRenderer::samplerNearestClamp, &vOdd, nan, 1.0f, texel(0, 0)},
        {K3DSoftwareRenderer::samplerNearestWrap, &vOdd, 1.0f, inf, texel(0, 0)},
        {K3DSoftwareRenderer::samplerBilinearWrap, &vSquare, nan, nan, texel(0, 0)},
        // Bilinear: exact texel, halfway between columns 1 and 2 of row 0
        // (blue (1·128 >> 8) + (2·128 >> 8) = 1), and the wrap from the
        // last column to the first.
        {K3DSoftwareRenderer::samplerBilinearWrap, &vSquare, 2.0f, 1.0f, texel(2, 1)},
        // (alpha (255·128 >> 8) twice gives 254).
        {K3DSoftwareRenderer::samplerBilinearWrap, &vSquare, 1.5f, 0.0f, 0xFE000001u},
        {K3DSoftwareRenderer::samplerBilinearWrap, &vSquare, 3.5f, 0.0f, 0xFE000001u},
        {K3DSoftwareRenderer::samplerBilinearWrap, &vOdd, 2.5f, 0.0f, 0xFE000001u},
        // Far coordinates, within 2^30 after the bilinear scale and past it:
        // the same modulo either way.
        {K3DSoftwareRenderer::samplerBilinearWrap, &vOdd, 4194000.0f, 0.0f, texel(0, 0)},
        {K3DSoftwareRenderer::samplerBilinearWrap, &vOdd, -4194001.0f, 0.0f, texel(2, 0)},
        {K3DSoftwareRenderer::samplerBilinearWrap, &vOdd, 8388608.0f, 1.0f, texel(2, 1)},
        {K3DSoftwareRenderer::samplerBilinearWrap, &vOdd, -8388608.0f, 1.0f, texel(1, 1)},
        {K3DSoftwareRenderer::samplerNearestWrap, &vOdd, 2147483648.0f, 3.0f, texel(2, 1)},
        {K3DSoftwareRenderer::samplerNearestWrap, &vOdd, -2147483648.0f, 3.0f, texel(1, 1)},
        {K3DSoftwareRenderer::samplerNearestClamp, &vOdd, 2.0e9f, -2.0e9f, texel(2, 0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(K3DSoftwareRenderer::SampleTexel(c.sampler, *c.pView, c.s, c.t), c.expected)
            << c.sampler << " " << c.s << " " << c.t;
    odd.UnlockBuffer(1);
    square.UnlockBuffer(1);
}

TEST(SoftwareRenderer, TextureFormatStages)
{
    const struct
    {
        uint32_t format;
        uint32_t texel;
        uint32_t expected;
    } cases[] = {
        {kFormatARGB, 0xFF102030u, 0xFF102030u},
        {kFormatRGB, 0x00102030u, 0xFF102030u}, // no alpha flag: alpha forced
        {0x3, 0x00102030u, 0xFF302010u},        // BGR without alpha: forced and swapped
        {0x4000003, 0xFF102030u, 0xFF302010u},  // BGR with alpha: swapped
    };
    for (const auto &c : cases)
    {
        Scene scene;
        KGLImage texture;
        FillImage(texture, 1, 1, c.format, {c.texel});
        auto material = TexturedMaterial(&texture, 0);
        const K3DFloatVector4 p[3] = {scene.Eye(10, 10, 100), scene.Eye(50, 10, 100), scene.Eye(10, 50, 100)};
        const K2DFloatVector uv[3] = {K2DFloatVector(0, 0), K2DFloatVector(0.2f, 0), K2DFloatVector(0, 0.2f)};
        scene.Triangle(material.get(), p, uv);
        EXPECT_EQ(scene.target.Pixel(15, 15), c.expected) << std::hex << c.format;
    }
}

TEST(SoftwareRenderer, RightEdgeOnTheViewBorderStaysInTheView)
{
    // A triangle whose right edge lies exactly on the column after the
    // view's last one.  The view is the left half of the image, so a pixel
    // written past the view shows in column 32.
    {
        const KGLImageRect view(0, 0, 32, 64);
        Scene scene(64, 64, true, &view);
        auto red = SolidMaterial(0xFF0000);
        scene.ScreenTriangle(red.get(), 0, 0, 32, 0, 32, 64);
        const std::vector<uint32_t> pixels = scene.target.Pixels();
        for (int32_t y = 0; y < 64; ++y)
        {
            EXPECT_EQ(pixels[size_t(y) * 64 + 32], 0u) << y;
            // Row 63 starts at ceil(31.5).
            if (y < 63)
            {
                EXPECT_EQ(pixels[size_t(y) * 64 + 31], 0xFFFF0000u) << y;
            }
        }
    }
    // The full-width case: the last row's last pixel is the buffer's last.
    Scene scene(64, 64);
    auto red = SolidMaterial(0xFF0000);
    scene.ScreenTriangle(red.get(), 0, 0, 64, 0, 64, 64);
    EXPECT_EQ(scene.target.Pixel(63, 63), 0xFFFF0000u);
    EXPECT_EQ(scene.Count(0xFFFF0000u), 64 * 65 / 2);
}

TEST(SoftwareRenderer, AddResultsAndBadInput)
{
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    const K3DFloatVector4 p[3] = {scene.Eye(10, 10, 100), scene.Eye(50, 10, 100), scene.Eye(10, 50, 100)};
    const uint32_t good[3] = {0, 1, 2}, bad[3] = {0, 1, 3};
    EXPECT_EQ(scene.renderer.AddIndexedTriangleList(red.get(), 0, 1, 3, p, nullptr, nullptr, nullptr, good), 0);
    EXPECT_EQ(scene.renderer.AddIndexedTriangleList(red.get(), 0, 0, 3, p, nullptr, nullptr, nullptr, good), 0);
    EXPECT_EQ(scene.renderer.AddIndexedTriangleList(red.get(), 0, 1, 3, p, nullptr, nullptr, nullptr, bad), 3);
    EXPECT_EQ(scene.renderer.AddIndexedTriangleList(red.get(), 0, 1, 3, nullptr, nullptr, nullptr, nullptr, good), 3);
    EXPECT_EQ(
        scene.renderer.AddIndexedPrimitiveList(red.get(), 0, primitiveLine, 3, 3, p, nullptr, nullptr, nullptr, good),
        1);
    EXPECT_EQ(scene.renderer.AddIndexedPrimitiveList(red.get(), 0, primitiveTriangle, 3, 3, p, nullptr, nullptr,
                                                     nullptr, good),
              0);
    // A strip of two triangles covers the quad, its right and bottom sides
    // left out.
    scene.renderer.FillClearTarget(0, 0);
    const K3DFloatVector4 strip[4] = {scene.Eye(10, 10, 100), scene.Eye(40, 10, 100), scene.Eye(10, 40, 100),
                                      scene.Eye(40, 40, 100)};
    EXPECT_EQ(scene.renderer.AddTriangleStrip(red.get(), 0, 2, strip, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(scene.Count(0xFFFF0000u), 30 * 30);
}

TEST(SoftwareRenderer, VertexBufferInstancesAndZeroLastElement)
{
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    K3DRenderVertexBuffer buffer;
    const K3DFloatVector4 p[3] = {K3DFloatVector4(-10, -10, 100, 0), K3DFloatVector4(0, -10, 100, 0),
                                  K3DFloatVector4(-10, 0, 100, 0)};
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(buffer.AddIndexedTriangleList(red.get(), 0, 1, 3, p, nullptr, nullptr, nullptr, indices), 0);
    buffer.Flush();
    // Two instances moved by +20 in x; the second's last element is 0,
    // taken as 1.
    K4DFloatMatrix instances[2];
    for (K4DFloatMatrix &m : instances)
    {
        m = K4DFloatMatrix();
        m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
    }
    instances[0].m[3][3] = 1;
    instances[1].m[0][3] = 20;
    instances[1].m[3][3] = 0;
    EXPECT_EQ(scene.renderer.AddVertexBuffer(nullptr, 0, &buffer, 0, -1, 2, instances, nullptr), 0);
    EXPECT_EQ(scene.target.Pixel(24, 24), 0xFFFF0000u);
    EXPECT_EQ(scene.target.Pixel(44, 24), 0xFFFF0000u);
    EXPECT_EQ(scene.Count(0xFFFF0000u), 2 * 55);
}

// A variant whose meshes are deformed names itself as the source of their
// run: the renderer draws it from its source buffer's entries instead of
// handing it back to the variant, which would hand it back here again.
TEST(SoftwareRenderer, DeformedVariantBufferIsDrawnOnce)
{
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    K3DRenderVertexBuffer buffer;
    const K3DFloatVector4 p[3] = {K3DFloatVector4(-10, -10, 100, 0), K3DFloatVector4(0, -10, 100, 0),
                                  K3DFloatVector4(-10, 0, 100, 0)};
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(buffer.AddIndexedTriangleList(red.get(), 0, 1, 3, p, nullptr, nullptr, nullptr, indices), 0);
    const std::vector<float> weights(3, 1.0f);
    const float *ppWeights[] = {weights.data()};
    ASSERT_EQ(buffer.SetBoneWeightMap(0, 1, ppWeights), 0);
    const K3DFloatMatrix rotation(1, 1, 1);
    const K3DFloatVector translation(0, 0, 0);
    ASSERT_EQ(buffer.SetBoneMatrix(0, 1, &rotation, &translation), 0);
    buffer.Flush();
    K3DRenderVariantBuffer variant(&buffer);
    EXPECT_EQ(scene.renderer.AddVertexBuffer(nullptr, 0, &variant, 0, -1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(scene.target.Pixel(24, 24), 0xFFFF0000u);
    EXPECT_EQ(scene.Count(0xFFFF0000u), 55);
}

// Variants over one buffer each carry their own bone state: every one is
// drawn with its own matrices, not with what the shared entries last held.
TEST(SoftwareRenderer, VariantsOfOneBufferDrawWithTheirOwnBones)
{
    Scene scene;
    auto red = SolidMaterial(0xFF0000);
    K3DRenderVertexBuffer buffer;
    const K3DFloatVector4 p[3] = {K3DFloatVector4(-10, -10, 100, 0), K3DFloatVector4(0, -10, 100, 0),
                                  K3DFloatVector4(-10, 0, 100, 0)};
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(buffer.AddIndexedTriangleList(red.get(), 0, 1, 3, p, nullptr, nullptr, nullptr, indices), 0);
    const std::vector<float> weights(3, 1.0f);
    const float *ppWeights[] = {weights.data()};
    ASSERT_EQ(buffer.SetBoneWeightMap(0, 1, ppWeights), 0);
    const K3DFloatMatrix rotation(1, 1, 1);
    const K3DFloatVector still(0, 0, 0), moved(20, 0, 0);
    ASSERT_EQ(buffer.SetBoneMatrix(0, 1, &rotation, &still), 0);
    buffer.Flush();
    K3DRenderVariantBuffer kept(&buffer), shifted(&buffer);
    ASSERT_EQ(kept.SetBoneMatrix(0, 1, &rotation, &still), 0);
    ASSERT_EQ(shifted.SetBoneMatrix(0, 1, &rotation, &moved), 0);
    EXPECT_EQ(scene.renderer.AddVertexBuffer(nullptr, 0, &shifted, 0, -1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(scene.renderer.AddVertexBuffer(nullptr, 0, &kept, 0, -1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(scene.target.Pixel(24, 24), 0xFFFF0000u);
    EXPECT_EQ(scene.target.Pixel(44, 24), 0xFFFF0000u);
    EXPECT_EQ(scene.Count(0xFFFF0000u), 2 * 55);
}

TEST(SoftwareRenderer, UntexturedVertexColours)
{
    Scene scene;
    K3DSurfaceAttribute attribute(0, 0, 0, 0.0f);
    K3DMaterial material(attribute);
    const K3DFloatVector4 p[3] = {scene.Eye(0, 10, 100), scene.Eye(63, 10, 100), scene.Eye(0, 63, 100)};
    // Method 0 keeps the given pairs: second colour drawn, first colour's
    // channels give the alpha.
    const Color3D colors[3] = {Color3D(0, 0x0000FF), Color3D(0, 0x0000FF), Color3D(0, 0x0000FF)};
    scene.Triangle(&material, p, nullptr, colors);
    EXPECT_EQ(scene.target.Pixel(5, 20), 0xFF0000FFu);
}

TEST(SoftwareRenderer, ColourTransformOfTheStackTintsPixels)
{
    // An unlit solid, a lit solid and a textured triangle, each drawn plain
    // and under colour transforms of the stack top: the pixel is the plain
    // one through the transform (multiplied, added, saturated).
    KGLImage texture;
    FillImage(texture, 1, 1, kFormatARGB, {0xFF306090u});
    auto unlit = SolidMaterial(0xC08040);
    auto lit = SolidMaterial(0xC08040, 2);
    auto textured = TexturedMaterial(&texture, 0);
    K3DMaterial *materials[] = {unlit.get(), lit.get(), textured.get()};
    const Color3D tints[] = {
        {0x80FF40, 0}, {0xFFFFFF, 0x204060}, {0x3F7F1F, 0x102030}, {0, 0xC0A080}, {0xFFFFFF, 0xFFFFFF}};
    const K2DFloatVector uv[3] = {K2DFloatVector(0, 0), K2DFloatVector(0, 0), K2DFloatVector(0, 0)};
    K3DMatrix identity;
    identity.m00 = identity.m11 = identity.m22 = 1;
    auto draw = [&](K3DMaterial *pMaterial, const Color3D *pTint) {
        Scene scene;
        K3DLightEntry light = {};
        light.typeLight = lightTypeAmbient;
        light.rgbColor = 0xC0C0C0u;
        light.fpBrightness = 1;
        EXPECT_EQ(0, scene.renderer.SetLightEntries(&light, 1));
        EXPECT_EQ(0, scene.renderer.Begin3DRenderer(0, 0));
        scene.renderer.PushTransformation();
        scene.renderer.SetMatrixTransformation(identity, K3DVector(), pTint, 0);
        const K3DFloatVector4 p[3] = {scene.Eye(10, 10, 100), scene.Eye(50, 10, 100), scene.Eye(10, 50, 100)};
        EXPECT_EQ(0, scene.Triangle(pMaterial, p, uv));
        scene.renderer.PopTransformation();
        EXPECT_EQ(0, scene.renderer.End3DRenderer(0, 0));
        scene.renderer.Finish();
        return scene.target.Pixel(15, 15) & 0xFFFFFF;
    };
    for (int i = 0; i < 3; ++i)
    {
        const uint32_t plain = draw(materials[i], nullptr);
        ASSERT_NE(0u, plain) << i;
        for (const Color3D &tint : tints)
        {
            const uint32_t want = tint.Apply(plain) & 0xFFFFFF, got = draw(materials[i], &tint);
            for (int shift = 0; shift < 24; shift += 8)
                EXPECT_NEAR(int((want >> shift) & 0xFF), int((got >> shift) & 0xFF), 1)
                    << "material " << i << std::hex << " tint " << tint.rgbMul << "/" << tint.rgbAdd << " want " << want
                    << " got " << got;
        }
    }
}

TEST(SoftwareRenderer, WorkerCountsGiveIdenticalBytes)
{
    std::vector<uint32_t> reference;
    for (uint32_t cpus : {1u, 2u, 8u})
    {
        CpuCount count(cpus);
        Scene scene(160, 120);
        EXPECT_EQ(scene.renderer.GetWorkerRecordCount(), cpus);
        KGLImage texture;
        CoordinateTexture(texture, 16, 16);
        auto material = TexturedMaterial(&texture, shadingTextureTiling | shadingTextureSmoothing);
        auto solid = SolidMaterial(0x406080);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> x(-20, 180), y(-20, 140), z(50, 400), st(-20, 40);
        for (int i = 0; i < 300; ++i)
        {
            const K3DFloatVector4 p[3] = {scene.Eye(x(random), y(random), z(random)),
                                          scene.Eye(x(random), y(random), z(random)),
                                          scene.Eye(x(random), y(random), z(random))};
            const K2DFloatVector uv[3] = {K2DFloatVector(st(random), st(random)),
                                          K2DFloatVector(st(random), st(random)),
                                          K2DFloatVector(st(random), st(random))};
            scene.Triangle(i % 3 == 0 ? solid.get() : material.get(), p, uv);
        }
        scene.renderer.Finish();
        EXPECT_EQ(scene.renderer.GetRunningWorkerCount(), 0);
        const std::vector<uint32_t> pixels = scene.target.Pixels();
        if (reference.empty())
            reference = pixels;
        else
            EXPECT_TRUE(pixels == reference) << cpus << " workers";
    }
}

TEST(SoftwareRenderer, OverlappingOpaqueTrianglesInEitherOrder)
{
    std::vector<uint32_t> pictures[2];
    for (int order = 0; order < 2; ++order)
    {
        Scene scene;
        auto a = SolidMaterial(0xFF0000), b = SolidMaterial(0x00FF00);
        // Two slanted triangles that cross each other in depth.
        const K3DFloatVector4 pa[3] = {scene.Eye(5, 5, 80), scene.Eye(60, 5, 80), scene.Eye(5, 60, 200)};
        const K3DFloatVector4 pb[3] = {scene.Eye(5, 5, 200), scene.Eye(60, 5, 120), scene.Eye(30, 60, 90)};
        if (order == 0)
        {
            scene.Triangle(a.get(), pa);
            scene.Triangle(b.get(), pb);
        }
        else
        {
            scene.Triangle(b.get(), pb);
            scene.Triangle(a.get(), pa);
        }
        pictures[order] = scene.target.Pixels();
    }
    EXPECT_TRUE(pictures[0] == pictures[1]);
}

TEST(SoftwareRenderer, FinishWaitsForEveryRowWorker)
{
    CpuCount count(8);
    Scene scene(256, 256);
    auto red = SolidMaterial(0xFF0000);
    for (int i = 0; i < 5; ++i)
    {
        scene.ScreenTriangle(red.get(), 0, 0, 256, 0, 0, 256);
        EXPECT_EQ(scene.renderer.Finish(), 0);
        EXPECT_EQ(scene.renderer.GetRunningWorkerCount(), 0);
    }
}

namespace {

int g_failedStarts = 0;

KSystem::KThread *FailingStart(KSystem::KProcedureFunction, void *)
{
    ++g_failedStarts;
    return nullptr;
}

} // namespace

TEST(SoftwareRenderer, FailedWorkerStartDoesNotHang)
{
    CpuCount count(4);
    const K3DSoftwareRenderer::StockThreadStarter previous = K3DSoftwareRenderer::SetStockThreadStarter(&FailingStart);
    g_failedStarts = 0;
    {
        Scene scene;
        auto red = SolidMaterial(0xFF0000);
        scene.ScreenTriangle(red.get(), 10, 10, 50, 10, 10, 50);
        EXPECT_GT(g_failedStarts, 0);
        // The driving thread drew everything alone.
        EXPECT_EQ(scene.Count(0xFFFF0000u), 820);
        EXPECT_EQ(scene.renderer.GetRunningWorkerCount(), 0);
        // Attaching again stops the workers: no record may wait forever.
        EXPECT_EQ(scene.renderer.AttachTargetImage(&scene.target.image, &scene.target.z, nullptr), 0);
        scene.ScreenTriangle(red.get(), 10, 10, 50, 10, 10, 50);
    }
    K3DSoftwareRenderer::SetStockThreadStarter(previous);
}

TEST(SoftwareRenderer, StressFrameNeverHangsOrDiffers)
{
    // 2,000 random triangles on 640 × 480, drawn once by the driving thread
    // alone and then 20 times with eight workers (NOLVIX_LONG_STRESS raises
    // the count): every frame must match the single-threaded one exactly, so
    // a triangle lost between workers shows as well as a torn row.
    const char *pLong = std::getenv("NOLVIX_LONG_STRESS");
    const int runs = pLong != nullptr ? 200 : 20;
    KGLImage texture;
    CoordinateTexture(texture, 32, 32);
    auto material = TexturedMaterial(&texture, shadingTextureTiling | shadingTextureSmoothing);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> x(-50, 690), y(-50, 530), z(20, 500), d(-40, 40), st(-64, 64);
    std::vector<K3DFloatVector4> positions;
    std::vector<K2DFloatVector> uvs;
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < 2000; ++i)
    {
        const float cx = x(random), cy = y(random);
        for (int k = 0; k < 3; ++k)
        {
            const float zz = z(random);
            positions.push_back(
                K3DFloatVector4((cx + d(random) - 320) * zz / kFocal, (cy + d(random) - 240) * zz / kFocal, zz, 0));
            uvs.push_back(K2DFloatVector(st(random), st(random)));
            indices.push_back(3 * i + k);
        }
    }
    Target target(640, 480);
    auto draw = [&](K3DSoftwareRenderer &renderer) {
        renderer.FillClearTarget(0, 0);
        EXPECT_EQ(renderer.AddIndexedTriangleList(material.get(), 0, 2000, 6000, positions.data(), nullptr, uvs.data(),
                                                  nullptr, indices.data()),
                  0);
        renderer.Finish();
        return target.Pixels();
    };
    auto attach = [&](K3DSoftwareRenderer &renderer) {
        renderer.SetProjectionScreen(K3DFloatVector(320, 240, kFocal), 1.0, 1.0);
        renderer.SetZClipRange(1.0, 10000.0);
        ASSERT_EQ(renderer.AttachTargetImage(&target.image, &target.z, nullptr), 0);
    };
    std::vector<uint32_t> reference;
    {
        CpuCount count(1);
        K3DSoftwareRenderer renderer;
        attach(renderer);
        reference = draw(renderer);
        renderer.DetachTargetImage();
    }
    size_t drawn = 0;
    for (uint32_t v : reference)
        drawn += v != 0;
    ASSERT_GT(drawn, 200000u);

    CpuCount count(8);
    K3DSoftwareRenderer renderer;
    attach(renderer);
    for (int run = 0; run < runs; ++run)
    {
        const std::vector<uint32_t> pixels = draw(renderer);
        size_t differing = 0, first = 0;
        for (size_t i = 0; i < pixels.size(); ++i)
            if (pixels[i] != reference[i] && differing++ == 0)
                first = i;
        ASSERT_EQ(differing, 0u) << "run " << run << ", first at " << first % 640 << "," << first / 640 << ": "
                                 << std::hex << pixels[first] << " against " << reference[first];
    }
    renderer.DetachTargetImage();
}

TEST(SoftwareRenderer, TwoDimensionalStackFollowsTheParameterContext)
{
    Scene scene;
    KGLAffine shift;
    shift.SetIdentity();
    shift.a13 = 10;
    scene.renderer.PushTransformation();
    scene.renderer.SetTransformation(shift, 0);
    scene.renderer.FillRectangle(0, 0, 4, 4, 0xFF00FF00u, 0, 0);
    EXPECT_EQ(scene.target.Pixel(11, 1), 0xFF00FF00u);
    EXPECT_EQ(scene.target.Pixel(1, 1), 0u);
    scene.renderer.PopTransformation();
    scene.renderer.FillRectangle(0, 0, 4, 4, 0xFFFF0000u, 0, 0);
    EXPECT_EQ(scene.target.Pixel(1, 1), 0xFFFF0000u);
    scene.renderer.SetPaintFlags(0x20);
    EXPECT_EQ(scene.renderer.GetPaintFlags(), 0x20u);
}

TEST(SoftwareRenderer, EyeSpaceLightsAndFog)
{
    K3DSoftwareRenderer renderer;
    K3DLightEntry lights[3] = {};
    lights[0].typeLight = lightTypeAmbient;
    lights[0].rgbColor = 0x102030;
    lights[1].typeLight = lightTypeVector;
    lights[1].rgbColor = 0xFFFFFF;
    lights[1].fpBrightness = 1;
    lights[1].vecDirection = K3DFloatVector4(0, 0, 1, 0);
    lights[2].typeLight = lightTypePoint;
    lights[2].rgbColor = 0xFFFFFF;
    lights[2].fpBrightness = 1;
    lights[2].vecPosition = K3DFloatVector4(1, 2, 3, 0);
    renderer.SetLightEntries(lights, 3);
    // Not begun: nothing reaches the shader yet.
    EXPECT_EQ(renderer.EyeSpaceLights().GetLength(), 0u);
    K3DMatrix camera;
    camera.m00 = 0, camera.m01 = -1, camera.m02 = 0;
    camera.m10 = 1, camera.m11 = 0, camera.m12 = 0;
    camera.m20 = 0, camera.m21 = 0, camera.m22 = 1;
    renderer.SetCamera(camera, K3DVector(1, 1, 1));
    EXPECT_EQ(renderer.Begin3DRenderer(0, 0), 0);
    const KSystem::KArray<K3DLightEntry> &eye = renderer.EyeSpaceLights();
    ASSERT_EQ(eye.GetLength(), 3u);
    EXPECT_EQ(eye[0].typeLight, uint32_t(lightTypeAmbient));
    EXPECT_EQ(eye[1].typeLight, uint32_t(lightTypeVector));
    EXPECT_FLOAT_EQ(eye[1].vecDirection.z, 1.0f);
    // C·p − v = (−2, 1, 3) − (1, 1, 1).
    EXPECT_FLOAT_EQ(eye[2].vecPosition.x, -3.0f);
    EXPECT_FLOAT_EQ(eye[2].vecPosition.y, 0.0f);
    EXPECT_FLOAT_EQ(eye[2].vecPosition.z, 2.0f);
    EXPECT_EQ(renderer.RenderingShader().AmbientSum()[0], 0x10);
    EXPECT_EQ(renderer.RenderingShader().DirectionalLights().GetLength(), 1u);
    EXPECT_EQ(renderer.RenderingShader().PointLights().GetLength(), 1u);
    EXPECT_EQ(renderer.End3DRenderer(0, 0), 0);

    // Fog: equal distances give no fog depth instead of an infinite scale.
    renderer.SetFog(0x808080, 100.0, 100.0);
    EXPECT_EQ(renderer.RenderingShader().FogScale(), 0.0f);
    renderer.SetFog(0x808080, 100.0, 300.0);
    EXPECT_FLOAT_EQ(renderer.RenderingShader().FogScale(), 1.0f / 200.0f);
    renderer.EnableFog(true);
    EXPECT_TRUE(renderer.RenderingShader().IsVertexFogEnabled());
    EXPECT_TRUE(renderer.IsFogEnabled());
}
