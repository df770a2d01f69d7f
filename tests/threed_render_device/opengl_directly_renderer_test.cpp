// The direct OpenGL renderer on a live Windows OpenGL context (llvmpipe
// under Wine): clears, the paint depth rule and blend cache, target copies,
// render to texture with the flip, paint colours on both paths, parallax
// draw buffers and stereo frame buffers, capacity, projections, shader
// choice and uniforms, the fixed-function normals and vertex buffers with
// instances.  Every case runs as a procedure on the context's thread.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "tests/support/trace_capture.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/model/k3d_material.h"
#include "threed/render/device/k3d_opengl_directly_renderer.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "threed/render/k3d_software_renderer.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using gltest::MakeImage;
using nolvix_test::TraceCapture;

namespace {

// Runs the function on the context's thread and waits for it.
void RunOn(KGLOpenGLContext &context, const std::function<void()> &function)
{
    ASSERT_EQ(0, gltest::RunOn(context, function));
}

// The Windows context with GLSL switched off before its probe: the
// fixed-function path of drivers without shaders.
class NoShaderContext : public KGLWin32OpenGLContext
{
public:
    void InitializeContext() override
    {
        const bool bSaved = g_glDisableShader;
        g_glDisableShader = true;
        KGLWin32OpenGLContext::InitializeContext();
        g_glDisableShader = bSaved;
    }
};

uint32_t PixelOf(KGLImageObject &image, int32_t x, int32_t y)
{
    KGLImageBuffer *p = image.GetImageBuffer();
    return *reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4);
}

// The bound read frame buffer's RGBA bytes at (x, y) in GL rows.
std::vector<int> ReadRGBA(int x, int y)
{
    uint8_t rgba[4] = {};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

float ReadDepth(int x, int y)
{
    float z = -1;
    glReadPixels(x, y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &z);
    return z;
}

void ExpectRGB(uint32_t expected, uint32_t actual, int tolerance, const std::string &what)
{
    for (int shift = 0; shift < 24; shift += 8)
        EXPECT_NEAR((int)((expected >> shift) & 0xFF), (int)((actual >> shift) & 0xFF), tolerance)
            << what << std::hex << " expected " << expected << " got " << actual;
}

void DrainErrors()
{
    while (glGetError() != GL_NO_ERROR)
    {}
}

// A live context for a suite: GLSL with the default shaders it loads, or
// the fixed-function subclass.
template <bool bShader> class LiveRenderer : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pContext = bShader ? new KGLWin32OpenGLContext : new NoShaderContext;
        if (s_pContext->Start(nullptr) != 0)
        {
            s_failure = s_pContext->GetFailure() != nullptr ? s_pContext->GetFailure() : "?";
            delete s_pContext;
            s_pContext = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        if (s_pContext != nullptr)
            s_pContext->Stop();
        delete s_pContext;
        s_pContext = nullptr;
    }
    void SetUp() override
    {
        if (s_pContext == nullptr)
            GTEST_SKIP() << "no OpenGL context: " << s_failure;
    }
    static KGLWin32OpenGLContext &Context() { return *s_pContext; }
    static inline KGLWin32OpenGLContext *s_pContext = nullptr;
    static inline std::string s_failure;
};

using DirectRenderer = LiveRenderer<true>;
using DirectRendererFixed = LiveRenderer<false>;

// A paint parameter at (x, y) scaled by s.
struct ScaledParam
{
    KGLAffine affine;
    KGLPaintParam param;
    ScaledParam(float s, float x, float y, uint64_t flags)
    {
        affine = KGLAffine{s, 0, 0, s, x, y};
        param.pAffine = &affine;
        param.nFlags = flags;
    }
};

// The 4 x 4 image whose texels the render-to-texture cases look for.
uint32_t Texel(int32_t x, int32_t y)
{
    return 0xFF000000u | ((uint32_t)(x * 60 + 10) << 16) | ((uint32_t)(y * 60 + 20) << 8) | 0x30u;
}

// Draws the 4 x 4 image scaled by 4 with nearest filtering onto a black
// 16 x 16 target, then with the source rectangle (1, 2, 2, 2); checks the
// published pixels both times and that a Finish with nothing drawn
// publishes nothing.
void CheckRenderToTexture(KGLOpenGLContext &context)
{
    auto source = MakeImage(formatRGB, 4, 4, Texel);
    auto target = MakeImage(formatRGB, 16, 16);
    RunOn(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        EXPECT_TRUE(r.IsFlipped());
        ASSERT_EQ(0, r.FillClearTarget(0xFF000000u, 1));
        ScaledParam p(4, 0, 0, paintUnsmoothStretch);
        ASSERT_EQ(0, r.DrawImage(p.param, source.get(), nullptr));
        ASSERT_EQ(0, r.Finish());
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
                ExpectRGB(Texel(x / 4, y / 4), PixelOf(*target, x, y), 0,
                          "whole image at " + std::to_string(x) + "," + std::to_string(y));
        // Nothing drawn since: the CPU pixels stay as they are.
        *reinterpret_cast<uint32_t *>(target->GetImageBuffer()->ptrBuffer) = 0xFF123456u;
        EXPECT_FALSE(r.IsDrawn());
        EXPECT_EQ(0, r.Finish());
        EXPECT_EQ(0xFF123456u, PixelOf(*target, 0, 0));

        // A second paint of the same image after its texture was taken off
        // the unit behind the renderer's back (as an upload does) still
        // samples it.
        ASSERT_EQ(0, r.FillClearTarget(0xFF000000u, 1));
        ASSERT_EQ(0, r.DrawImage(p.param, source.get(), nullptr));
        glBindTexture(GL_TEXTURE_2D, 0);
        ScaledParam moved(4, 8, 8, paintUnsmoothStretch);
        ASSERT_EQ(0, r.DrawImage(moved.param, source.get(), nullptr));
        ASSERT_EQ(0, r.Finish());
        ExpectRGB(Texel(0, 0), PixelOf(*target, 9, 9), 0, "second paint after the unit was cleared");
        ExpectRGB(Texel(1, 1), PixelOf(*target, 7, 7), 0, "first paint beside it");

        ASSERT_EQ(0, r.FillClearTarget(0xFF000000u, 1));
        const KGLImageRect rect(1, 2, 2, 2);
        ASSERT_EQ(0, r.DrawImage(p.param, source.get(), &rect));
        ASSERT_EQ(0, r.Finish());
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
                ExpectRGB(x < 8 && y < 8 ? Texel(1 + x / 4, 2 + y / 4) : 0, PixelOf(*target, x, y), 0,
                          "source rectangle at " + std::to_string(x) + "," + std::to_string(y));
        r.DetachTargetImage();
    });
}

// Signed distances of (x, y) from the edges of a convex polygon, positive
// inside: false when the point is outside, or within 0.01 of an edge (the
// pixel is then not compared: the rasteriser's tie rule decides it).
bool InsideConvex(const float *pPoints, int count, double x, double y, bool &bNear)
{
    double area = 0;
    for (int i = 0; i < count; ++i)
    {
        const int j = (i + 1) % count;
        area += (double)pPoints[2 * i] * pPoints[2 * j + 1] - (double)pPoints[2 * j] * pPoints[2 * i + 1];
    }
    const double orientation = area > 0 ? 1.0 : -1.0;
    bool bInside = true;
    bNear = false;
    for (int i = 0; i < count; ++i)
    {
        const int j = (i + 1) % count;
        const double ex = pPoints[2 * j] - pPoints[2 * i], ey = pPoints[2 * j + 1] - pPoints[2 * i + 1];
        const double d = orientation * (ex * (y - pPoints[2 * i + 1]) - ey * (x - pPoints[2 * i])) / std::hypot(ex, ey);
        if (std::fabs(d) < 0.01)
            bNear = true;
        if (d <= 0)
            bInside = false;
    }
    return bInside;
}

// A slanted pentagon fan and a rotated image against the reference of
// edge functions at the pixel centres, exact colours; the 4 x 4 image is
// turned by 30 degrees and scaled by 4 with nearest filtering, its texel
// found by the inverse mapping (pixels within 0.02 texel of a texel edge
// are not compared).
void CheckPictures(KGLOpenGLContext &context)
{
    auto source = MakeImage(formatRGB, 4, 4, Texel);
    auto target = MakeImage(formatRGB, 32, 32);
    RunOn(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        const float fan[10] = {16, 2, 30, 12, 24, 29, 6, 27, 3, 9};
        r.FillClearTarget(0xFF000000u, 1);
        ASSERT_EQ(0, r.FillPolygon(fan, 5, 0xFF20A0E0u, 0, 0));
        r.Finish();
        int nCompared = 0;
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
            {
                bool bNear = false;
                const bool bInside = InsideConvex(fan, 5, x + 0.5, y + 0.5, bNear);
                if (bNear)
                    continue;
                ++nCompared;
                ExpectRGB(bInside ? 0x20A0E0u : 0u, PixelOf(*target, x, y), 0,
                          "fan at " + std::to_string(x) + "," + std::to_string(y));
            }
        EXPECT_GT(nCompared, 1000);

        const double angle = 30.0 * 3.14159265358979 / 180.0, scale = 4.0;
        const double c = std::cos(angle), sn = std::sin(angle);
        KGLPaintParam param;
        KGLAffine turn;
        turn.a11 = (float)(scale * c);
        turn.a21 = (float)(scale * sn);
        turn.a12 = (float)(-scale * sn);
        turn.a22 = (float)(scale * c);
        turn.a13 = 16;
        turn.a23 = 3;
        param.pAffine = &turn;
        param.nFlags = paintUnsmoothStretch;
        r.FillClearTarget(0xFF000000u, 1);
        ASSERT_EQ(0, r.DrawImage(param, source.get(), nullptr));
        r.Finish();
        nCompared = 0;
        int nTexels = 0;
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
            {
                const double dx = x + 0.5 - turn.a13, dy = y + 0.5 - turn.a23;
                const double u = (c * dx + sn * dy) / scale, v = (-sn * dx + c * dy) / scale;
                const double margin = 0.01 / scale;
                const bool bEdge = std::fabs(u) < margin || std::fabs(v) < margin || std::fabs(u - 4) < margin ||
                                   std::fabs(v - 4) < margin;
                const bool bInside = u > 0 && u < 4 && v > 0 && v < 4;
                const double fu = u - std::floor(u), fv = v - std::floor(v);
                const bool bTexelEdge = bInside && (fu < 0.02 || fu > 0.98 || fv < 0.02 || fv > 0.98);
                if (bEdge || bTexelEdge)
                    continue;
                ++nCompared;
                nTexels += bInside ? 1 : 0;
                ExpectRGB(bInside ? Texel((int32_t)u, (int32_t)v) : 0u, PixelOf(*target, x, y), 0,
                          "turned image at " + std::to_string(x) + "," + std::to_string(y));
            }
        EXPECT_GT(nTexels, 200);
        r.DetachTargetImage();
    });
}

// Paint colours over black and white: fills by the colour rule of each
// path, an image through its transparency; within 1 per channel.
void CheckPaintColors(KGLOpenGLContext &context, bool bShader)
{
    auto white = MakeImage(formatRGB, 4, 4, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    auto target = MakeImage(formatRGB, 16, 16);
    RunOn(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        EXPECT_EQ(bShader, r.GetCurrentDefaultShader() != nullptr);
        struct Row
        {
            uint32_t background, argb, expected;
        } rows[] = {
            // Premultiplied colour: rgb + background x (1 - A).
            {0xFF000000u, 0x80402010u, 0x402010u},
            {0xFFFFFFFFu, 0x80402010u, 0xBF9F8Fu},
            {0xFFFFFFFFu, 0xFF102030u, 0x102030u},
        };
        for (const Row &row : rows)
        {
            r.FillClearTarget(row.background, 1);
            const float fan[10] = {8, 0, 16, 6, 16, 16, 0, 16, 0, 4};
            ASSERT_EQ(0, r.FillPolygon(fan, 5, row.argb, 0, 0));
            r.Finish();
            ExpectRGB(row.expected, PixelOf(*target, 8, 10), 1, "fill");
            // Outside the fan: the background.
            ExpectRGB(row.background, PixelOf(*target, 0, 0), 0, "outside");
        }
        // A white image at transparency 128 over black: half white.
        r.FillClearTarget(0xFF000000u, 1);
        ScaledParam p(4, 0, 0, paintUnsmoothStretch);
        p.param.nTransparency = 128;
        ASSERT_EQ(0, r.DrawImage(p.param, white.get(), nullptr));
        r.Finish();
        ExpectRGB(0x808080u, PixelOf(*target, 5, 5), 1, "image at transparency 128");
        if (bShader)
        {
            // The colour transform of the stack joins the shader's pair.
            r.FillClearTarget(0xFF000000u, 1);
            const Color3D transform(0x808080u, 0x100000u);
            r.AddMatrixTransformation(K3DMatrix(), K3DVector(), &transform, 0);
            ASSERT_EQ(0, r.FillRectangle(0, 0, 16, 16, 0xFF404040u, 0, 0));
            r.Finish();
            ExpectRGB(0x302020u, PixelOf(*target, 3, 3), 1, "colour transform");
            r.ResetTransformation();
        }
        r.DetachTargetImage();
    });
}

} // namespace

TEST_F(DirectRenderer, ClearFlagsColourDepthAndDepthState)
{
    auto target = MakeImage(formatRGB, 16, 16);
    auto depth = MakeImage(formatZ, 16, 16);
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), depth.get(), nullptr));
        ASSERT_NE(0u, r.FrameBuffer().GetFrameBufferName());
        struct Row
        {
            uint64_t flags;
            bool colour, depth;
        } rows[] = {{0, true, true}, {1, true, false}, {2, false, true}};
        for (const Row &row : rows)
        {
            // Known colour and depth first, depth testing and writing off.
            glClearColor(0, 0, 1, 1);
            glClearDepth(0.25);
            glDepthMask(GL_TRUE);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            glClearDepth(1.0);
            glDepthMask(GL_FALSE);
            glDisable(GL_DEPTH_TEST);
            ASSERT_EQ(0, r.FillClearTarget(0x80FF8000u, row.flags)) << row.flags;
            const std::vector<int> colour =
                row.colour ? std::vector<int>{255, 128, 0, 128} : std::vector<int>{0, 0, 255, 255};
            EXPECT_EQ(colour, ReadRGBA(3, 3)) << row.flags;
            EXPECT_FLOAT_EQ(row.depth ? 1.0f : 0.25f, ReadDepth(3, 3)) << row.flags;
            GLboolean mask = GL_FALSE;
            glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
            EXPECT_EQ(row.depth, mask == GL_TRUE) << row.flags;
            EXPECT_EQ(row.depth, glIsEnabled(GL_DEPTH_TEST) == GL_TRUE) << row.flags;
            EXPECT_TRUE(r.IsDrawn());
        }
        r.DetachTargetImage();
    });
}

TEST_F(DirectRenderer, DepthRuleWithoutProjectionAndBlendCache)
{
    // Made off the context thread: no projection has been loaded.
    K3DOpenGLDirectlyRenderer fresh;
    auto target = MakeImage(formatRGB, 16, 16);
    RunOn(Context(), [&] {
        const float square[8] = {0, 0, 0, 8, 8, 8, 8, 0};
        EXPECT_FALSE(fresh.ViewState().projectionValid);
        EXPECT_EQ(0, fresh.FillPolygon(square, 4, 0xFFFFFFFFu, 0.5, (int32_t)paintWithZOrder));
        EXPECT_FALSE(fresh.IsDrawn());
        EXPECT_EQ(0, fresh.FillPolygon(square, 4, 0xFFFFFFFFu, 2.0, (int32_t)paintWithZOrder));
        EXPECT_TRUE(fresh.IsDrawn());
        fresh.Finish();

        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        EXPECT_TRUE(r.ViewState().projectionValid);
        ASSERT_EQ(0, r.FillPolygon(square, 4, 0xFF808080u, 0, 0));
        // A blend function set behind the cache's back survives a fill of
        // the same blend mode: the second fill issues no glBlendFunc.
        glBlendFunc(GL_ZERO, GL_ONE);
        ASSERT_EQ(0, r.FillPolygon(square, 4, 0xFF808080u, 0, 0));
        GLint src = 0, dst = 0;
        glGetIntegerv(GL_BLEND_SRC_RGB, &src);
        glGetIntegerv(GL_BLEND_DST_RGB, &dst);
        EXPECT_EQ(GL_ZERO, src);
        EXPECT_EQ(GL_ONE, dst);
        // Another mode is set: additive.
        ASSERT_EQ(0, r.FillPolygon(square, 4, 0xFF808080u, 0, (int32_t)paintFunctionAdd));
        glGetIntegerv(GL_BLEND_SRC_RGB, &src);
        glGetIntegerv(GL_BLEND_DST_RGB, &dst);
        EXPECT_EQ(GL_ONE, src);
        EXPECT_EQ(GL_ONE, dst);
        EXPECT_EQ(0, Context().GetRenderState().blendMode);
        // The depth cache: paintWithZOrder tests and writes, both flags
        // test only, neither switches the test off.
        struct Row
        {
            int32_t flags;
            bool test, write;
        } rows[] = {{(int32_t)paintWithZOrder, true, true},
                    {(int32_t)(paintWithZOrder | paintWithZOrderNoWrite), true, false},
                    {0, false, false}};
        for (const Row &row : rows)
        {
            ASSERT_EQ(0, r.FillPolygon(square, 4, 0xFF808080u, 0.5, row.flags));
            GLboolean mask = GL_TRUE;
            glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
            EXPECT_EQ(row.test, glIsEnabled(GL_DEPTH_TEST) == GL_TRUE) << row.flags;
            EXPECT_EQ(row.write, mask == GL_TRUE) << row.flags;
        }
        // A polygon-shaped image needs three vertices.
        auto image = MakeImage(formatRGB, 4, 4);
        const float two[4] = {0, 0, 4, 4};
        KGLPaintParam param;
        param.nFlags = paintPolygonShaped;
        param.pVertices = two;
        param.countVertex = 2;
        EXPECT_EQ(3, r.DrawImage(param, image.get(), nullptr));
        r.DetachTargetImage();
    });
}

TEST_F(DirectRenderer, CopyTargetFromSharesClipsAndRefuses)
{
    auto pattern = [](int32_t x, int32_t y) {
        return 0xFF000000u | ((uint32_t)(x * 16) << 16) | ((uint32_t)(y * 16) << 8) | 0x40u;
    };
    auto a = MakeImage(formatRGB, 16, 16, pattern);
    auto b = MakeImage(formatRGB, 16, 16);
    auto za = MakeImage(formatZ, 16, 16);
    auto zb = MakeImage(formatZ, 16, 16);
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer from, to, unattached;
        K3DSoftwareRenderer software;
        EXPECT_EQ(3, to.CopyTargetFrom(nullptr, 0, 0, 0, nullptr));
        EXPECT_EQ(3, to.CopyTargetFrom(&software, 0, 0, 0, nullptr));
        EXPECT_EQ(1, to.CopyTargetFrom(&unattached, 0, 0, 0, nullptr));

        // Sharing the colour texture: only depth is copied.
        ASSERT_EQ(0, from.AttachTargetImage(a.get(), za.get(), nullptr));
        glClearDepth(0.25);
        from.FillClearTarget(0, 2);
        glClearDepth(1.0);
        ASSERT_EQ(0, to.AttachTargetImage(a.get(), zb.get(), nullptr));
        to.FillClearTarget(0, 2);
        to.Finish();
        EXPECT_EQ(0, to.CopyTargetFrom(&from, 0, 0, 0, nullptr));
        EXPECT_FLOAT_EQ(0.25f, ReadDepth(5, 5));
        EXPECT_TRUE(to.IsDrawn());
        // Both shared: no blit, nothing drawn.
        ASSERT_EQ(0, to.AttachTargetImage(a.get(), za.get(), nullptr));
        to.Finish();
        EXPECT_EQ(0, to.CopyTargetFrom(&from, 0, 0, 0, nullptr));
        EXPECT_FALSE(to.IsDrawn());
        EXPECT_EQ(3, to.CopyTargetFrom(&from, 4, 0, 0, nullptr));

        // Clipping, colour only: a negative source origin moves the
        // destination, a destination past the edge is cut, a negative one
        // moves the source.
        ASSERT_EQ(0, from.AttachTargetImage(a.get(), nullptr, nullptr));
        ASSERT_EQ(0, to.AttachTargetImage(b.get(), nullptr, nullptr));
        struct Row
        {
            int32_t x, y;
            bool bRect;
            KGLImageRect rect;
            // Destination area and the source corner it shows.
            int32_t dx, dy, w, h, sx, sy;
        } rows[] = {{2, 3, true, KGLImageRect(-4, -2, 8, 8), 6, 5, 4, 6, 0, 0},
                    {12, 0, false, KGLImageRect(), 12, 0, 4, 16, 0, 0},
                    {-3, 0, false, KGLImageRect(), 0, 0, 13, 16, 3, 0}};
        for (const Row &row : rows)
        {
            to.FillClearTarget(0xFF000000u, 1);
            ASSERT_EQ(0, to.CopyTargetFrom(&from, 1, row.x, row.y, row.bRect ? &row.rect : nullptr)) << row.x;
            to.Finish();
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                {
                    const bool bInside = x >= row.dx && x < row.dx + row.w && y >= row.dy && y < row.dy + row.h;
                    ExpectRGB(bInside ? pattern(x - row.dx + row.sx, y - row.dy + row.sy) : 0, PixelOf(*b, x, y), 0,
                              "copy to " + std::to_string(row.x) + " at " + std::to_string(x) + "," +
                                  std::to_string(y));
                }
        }
        EXPECT_EQ(3, to.CopyTargetFrom(&from, 1, 16, 0, nullptr));
        from.DetachTargetImage();
        to.DetachTargetImage();
    });
}

TEST_F(DirectRenderer, RenderToTextureKeepsRowZeroOnTop)
{
    CheckRenderToTexture(Context());
}

TEST_F(DirectRendererFixed, RenderToTextureKeepsRowZeroOnTop)
{
    CheckRenderToTexture(Context());
}

TEST_F(DirectRenderer, FanAndTurnedImageMatchEdgeFunctions)
{
    CheckPictures(Context());
}

TEST_F(DirectRendererFixed, FanAndTurnedImageMatchEdgeFunctions)
{
    CheckPictures(Context());
}

TEST_F(DirectRenderer, PaintColoursByTheShaderPairs)
{
    CheckPaintColors(Context(), true);
}

TEST_F(DirectRendererFixed, PaintColoursByGlColor)
{
    CheckPaintColors(Context(), false);
}

TEST_F(DirectRenderer, MeshOfThreeByTwoCellsCoversItsGrid)
{
    auto source = MakeImage(formatRGB, 4, 4, Texel);
    auto target = MakeImage(formatRGB, 16, 16);
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        r.FillClearTarget(0xFF000000u, 1);
        // A 3 x 2 grid over the left 12 x 8 pixels, the whole image mapped.
        std::vector<float> points;
        for (int i = 0; i <= 2; ++i)
            for (int j = 0; j <= 3; ++j)
            {
                points.push_back(4.0f * j);
                points.push_back(4.0f * i);
            }
        KGLPaintParam param;
        param.nFlags = paintUnsmoothStretch;
        EXPECT_EQ(3, r.DrawMesh(points.data(), nullptr, 0, 2, param, source.get(), nullptr));
        EXPECT_EQ(3, r.DrawMesh(points.data(), nullptr, 0x10000, 0x10000, param, source.get(), nullptr));
        {
            TraceCapture trace;
            ASSERT_EQ(0, r.DrawMesh(points.data(), nullptr, 3, 2, param, source.get(), nullptr));
            // The image's first upload may retry its storage format; the
            // draw itself raises no error.
            EXPECT_EQ(std::string::npos, trace.Text().find("glDraw")) << trace.Text();
        }
        r.Finish();
        // The grid spreads the 4 x 4 image over 12 x 8 pixels: at each pixel
        // centre, the texel the grid maps there.
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
            {
                const uint32_t expected =
                    x < 12 && y < 8 ? Texel((int32_t)((x + 0.5f) / 3.0f), (int32_t)((y + 0.5f) / 2.0f)) : 0;
                ExpectRGB(expected, PixelOf(*target, x, y), 0,
                          "mesh at " + std::to_string(x) + "," + std::to_string(y));
            }
        r.DetachTargetImage();
    });
}

TEST_F(DirectRenderer, ParallaxDrawBuffersAndStereoFrameBuffers)
{
    auto left = MakeImage(formatRGB, 16, 16);
    auto right = MakeImage(formatRGB, 16, 16);
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer window;
        DrainErrors();
        GLint buffer = 0;
        {
            TraceCapture trace;
            EXPECT_EQ(0, window.SelectParallaxView(1));
            glGetIntegerv(GL_DRAW_BUFFER, &buffer);
            EXPECT_EQ(GL_BACK_LEFT, buffer);
            EXPECT_EQ(std::string::npos, trace.Text().find("failed")) << trace.Text();
        }
        {
            TraceCapture trace;
            EXPECT_EQ(0, window.SelectParallaxView(0));
            EXPECT_EQ("failed to glDrawBuffer(GL_BACK_RIGHT) (00000502) 'invalid operation'\n", trace.Text());
        }
        EXPECT_EQ(0, window.SelectParallaxView(-1));
        glGetIntegerv(GL_DRAW_BUFFER, &buffer);
        EXPECT_EQ(GL_BACK, buffer);

        // Two frame-buffer objects of their own receive the views.
        GLuint textures[2] = {}, frames[2] = {};
        glGenTextures(2, textures);
        GL::glGenFramebuffers(2, frames);
        for (int i = 0; i < 2; ++i)
        {
            glBindTexture(GL_TEXTURE_2D, textures[i]);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            GL::glBindFramebuffer(GL_FRAMEBUFFER, frames[i]);
            GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[i], 0);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        Context().BindFrameBuffer(nullptr);
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachStereoTargetImages(right.get(), left.get(), nullptr, nullptr, nullptr));
        const int32_t rect[4] = {0, 0, 16, 16};
        r.SetStereoFrameBuffers(frames[0], frames[1], rect, rect);
        EXPECT_TRUE(r.IsStereoFrameBuffersEnabled());
        {
            TraceCapture trace;
            EXPECT_EQ(0, r.SelectParallaxView(0));
            EXPECT_EQ(std::string::npos, trace.Text().find("failed")) << trace.Text();
        }
        EXPECT_EQ(frames[0], r.GetCurrentStereoFrameBuffer());
        r.FillClearTarget(0xFFFF0000u, 1);
        // The change of view finishes the first: its picture is blitted.
        EXPECT_EQ(0, r.SelectParallaxView(1));
        EXPECT_FALSE(r.IsDrawn());
        EXPECT_EQ(frames[1], r.GetCurrentStereoFrameBuffer());
        r.FillClearTarget(0xFF00FF00u, 1);
        r.Finish();
        const std::vector<int> expected[2] = {{255, 0, 0, 255}, {0, 255, 0, 255}};
        for (int i = 0; i < 2; ++i)
        {
            GL::glBindFramebuffer(GL_FRAMEBUFFER, frames[i]);
            EXPECT_EQ(expected[i], ReadRGBA(7, 7)) << i;
        }
        Context().BindFrameBuffer(nullptr);
        r.DetachTargetImage();
        GL::glDeleteFramebuffers(2, frames);
        glDeleteTextures(2, textures);
    });
}

namespace {

void CheckCapacity(KGLOpenGLContext &context, bool bShader)
{
    RunOn(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        uint32_t words[32];
        for (uint32_t &w : words)
            w = 0xDEADBEEFu;
        ASSERT_EQ(0, r.GetRenderingCapacity(words));
        EXPECT_EQ(3, r.GetRenderingCapacity(nullptr));
        GLint maxTexture = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
        EXPECT_EQ((uint32_t)maxTexture, words[5]);
        EXPECT_EQ((uint32_t)context.GetTextureImageUnits(), words[6]);
        EXPECT_EQ(0u, words[3]);
        EXPECT_EQ(256u, words[4]);
        uint32_t bits = 0;
        if (g_glFrameBufferObject && context.HasDepthTexture())
            bits |= 1;
        if (context.HasNonPowerOfTwo())
            bits |= 2;
        if (g_glMultitexture && context.GetTextureImageUnits() >= 2)
            bits |= 4;
        if (g_glBufferObject)
            bits |= 8;
        EXPECT_EQ(bits, words[9] & 0xF);
        EXPECT_EQ(bShader, g_glShader);
        // Without GLSL word 2 keeps bit 0; with only the shader without
        // shading it loses it.
        EXPECT_EQ(bShader ? 0u : 1u, words[2]);
        EXPECT_EQ(8u, words[7]);
        EXPECT_EQ(0u, words[8]);
        for (int i = 10; i < 32; ++i)
            EXPECT_EQ(0u, words[i]) << i;
        EXPECT_EQ(&context, r.GetRenderDevice(0, 0));
    });
}

} // namespace

TEST_F(DirectRenderer, CapacityWordsFromTheContext)
{
    CheckCapacity(Context(), true);
}

TEST_F(DirectRendererFixed, CapacityWordsFromTheContext)
{
    CheckCapacity(Context(), false);
}

TEST_F(DirectRenderer, PerspectiveMatrixClosedFormAndProjections)
{
    K3DOpenGLDirectlyRenderer fresh;
    fresh.SetProjectionScreen(K3DFloatVector(300, 200, 400), 1.0, 1.0);
    fresh.SetZClipRange(1, 1000);
    K4DFloatMatrix m;
    ASSERT_TRUE(fresh.GetPerspectiveMatrix(m));
    const float expected[16] = {1.25f,          0, -0.0625f, 0, 0, -400.0f / 240, 40.0f / 240, 0, 0, 0, 1001.0f / 999,
                                -2000.0f / 999, 0, 0,        1, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(expected[i], m.m[i / 4][i % 4]) << i;

    auto target = MakeImage(formatRGB, 16, 16);
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        r.SetProjectionScreen(K3DFloatVector(8, 4, 10), 1.0, 1.0);
        r.SetZClipRange(1, 100);
        r.Begin3DRenderer(0, 0);
        EXPECT_TRUE(r.Is3DMode());
        K4DFloatMatrix p;
        ASSERT_TRUE(r.GetPerspectiveMatrix(p));
        const K4DFloatMatrix &applied = r.ViewState().projection;
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(applied.m[i / 4][i % 4], p.m[i / 4][i % 4]) << i;
        EXPECT_FALSE(r.ViewState().orthographic);
        // The flipped centre y: 16 - 4.
        EXPECT_FLOAT_EQ(-(12.0f - 8.0f) / 8.0f, p.m[1][2]);
        EXPECT_FLOAT_EQ(10.0f / 8.0f, p.m[0][0]);
        // Screen distance 0: a parallel projection.
        r.SetProjectionScreen(K3DFloatVector(8, 8, 0), 2.0, 1.0);
        EXPECT_TRUE(r.ViewState().orthographic);
        // Stored matrices per view.
        K4DFloatMatrix a(2, 3, 4, 1), b(5, 6, 7, 1);
        r.SetPerspectiveMatrix(0, a, true);
        r.SetPerspectiveMatrix(1, b, true);
        r.EnablePerspectiveMatrix(true);
        r.SelectParallaxView(1);
        r.SetZClipRange(1, 100);
        EXPECT_EQ(5.0f, r.ViewState().projection.m[0][0]);
        r.SelectParallaxView(0);
        r.SetZClipRange(1, 100);
        EXPECT_EQ(2.0f, r.ViewState().projection.m[0][0]);
        r.End3DRenderer(0, 0);
        EXPECT_FALSE(r.Is3DMode());
        EXPECT_TRUE(r.ViewState().orthographic);
        r.DetachTargetImage();
    });
}

namespace {

// A quad of side 2 about the origin at depth 8, its adding colour red.
struct Quad
{
    K3DFloatVector4 positions[4];
    K3DFloatVector4 normals[4];
    Color3D colors[4];
    uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    Quad()
    {
        const float xy[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
        for (int i = 0; i < 4; ++i)
        {
            positions[i] = K3DFloatVector4(xy[i][0], xy[i][1], 8, 1);
            normals[i] = K3DFloatVector4(0, 0, -1, 0);
            colors[i] = Color3D(0xFF000000u, 0x00FF0000u);
        }
    }
};

// Translations by (dx, 0, 0).
K4DFloatMatrix Moved(float dx)
{
    K4DFloatMatrix m(1, 1, 1, 1);
    m.m[0][3] = dx;
    return m;
}

// The red columns of row 8 of the target, as a string of '#' and '.'.
std::string RedColumns(KGLImageObject &target)
{
    std::string s;
    for (int32_t x = 0; x < 16; ++x)
        s += ((PixelOf(target, x, 8) >> 16) & 0xFF) > 128 ? '#' : '.';
    return s;
}

// Draws the render buffer through AddVertexBuffer in 3D mode onto a black
// 16 x 16 target with the screen centre (8, 8) at distance 8 (one view unit
// a pixel at depth 8).
std::string DrawBuffer(KGLOpenGLContext &context, const std::function<int32_t(K3DOpenGLDirectlyRenderer &)> &draw)
{
    auto target = MakeImage(formatRGB, 16, 16);
    std::string columns;
    RunOn(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        r.SetProjectionScreen(K3DFloatVector(8, 8, 8), 1.0, 1.0);
        r.SetZClipRange(1, 100);
        r.FillClearTarget(0xFF000000u, 0);
        r.Begin3DRenderer(0, 0);
        EXPECT_EQ(0, draw(r));
        r.End3DRenderer(0, 0);
        r.Finish();
        r.DetachTargetImage();
    });
    return RedColumns(*target);
}

} // namespace

TEST_F(DirectRenderer, VertexBufferInstancesAndVariants)
{
    K3DMaterial material(K3DSurfaceAttribute(0, 0xFFFFFF, 0, 0));
    Quad quad;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(&material, 0, 2, 4, quad.positions, quad.normals, nullptr, quad.colors,
                                               quad.indices));
    buffer.Flush();
    const K4DFloatMatrix three[3] = {Moved(-4), Moved(0), Moved(4)};
    EXPECT_EQ("...##..##..##...", DrawBuffer(Context(), [&](K3DOpenGLDirectlyRenderer &r) {
                  return r.AddVertexBuffer(nullptr, 0, &buffer, 0, -1, 3, three, nullptr);
              }));
    // A variant buffer in multi-instancing mode draws its own instances.
    K3DRenderVariantBuffer variant(&buffer);
    ASSERT_EQ(&buffer, variant.GetSourceRenderBuffer());
    variant.EnableMultiInstancingMode(true);
    const K4DFloatMatrix two[2] = {Moved(-4), Moved(4)};
    const Color3D neutral(0xFFFFFFFFu, 0);
    for (const K4DFloatMatrix &m : two)
        ASSERT_EQ(0, variant.AddInstanceVariant(nullptr, &m, &neutral));
    EXPECT_EQ("...##......##...", DrawBuffer(Context(), [&](K3DOpenGLDirectlyRenderer &r) {
                  return r.AddVertexBuffer(nullptr, 0, &variant, 0, -1, 0, nullptr, nullptr);
              }));
    buffer.ReleaseDeviceBuffers();
}

// One bone that doubles x and moves by (3, 0, 0): the quad's corners go to
// x = 2x + 3, from 1 to 5, so columns 9 to 12 of the 16 are red.  The mesh
// takes the attribute path of the program (no data textures).
void CheckSkinnedQuad(KGLOpenGLContext &context)
{
    struct AttributePath
    {
        bool bSaved = g_glMultiVariantDraw;
        AttributePath() { g_glMultiVariantDraw = false; }
        ~AttributePath() { g_glMultiVariantDraw = bSaved; }
    } scope;
    K3DMaterial material(K3DSurfaceAttribute(0, 0xFFFFFF, 0, 0));
    Quad quad;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(&material, 0, 2, 4, quad.positions, quad.normals, nullptr, quad.colors,
                                               quad.indices));
    const float ones[4] = {1, 1, 1, 1};
    const float *weights[1] = {ones};
    K3DFloatMatrix rotation;
    rotation.m00 = 2;
    rotation.m11 = rotation.m22 = 1;
    const K3DFloatVector translation(3, 0, 0);
    ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 1, weights));
    ASSERT_EQ(0, buffer.SetBoneMatrix(0, 1, &rotation, &translation));
    buffer.Flush();
    EXPECT_EQ(".........####...", DrawBuffer(context, [&](K3DOpenGLDirectlyRenderer &r) {
                  return r.AddVertexBuffer(nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr);
              }));
    buffer.ReleaseDeviceBuffers();
}

TEST_F(DirectRenderer, SkinnedQuadLandsWhereItsBonePutsIt)
{
    CheckSkinnedQuad(Context());
}

TEST_F(DirectRendererFixed, SkinnedQuadLandsWhereItsBonePutsIt)
{
    CheckSkinnedQuad(Context());
}

TEST_F(DirectRendererFixed, VertexBufferInstancesReplayThroughTheStack)
{
    K3DMaterial material(K3DSurfaceAttribute(0, 0xFFFFFF, 0, 0));
    Quad quad;
    K3DRenderBuffer buffer;
    ASSERT_EQ(0, buffer.AddIndexedTriangleList(&material, 0, 2, 4, quad.positions, quad.normals, nullptr, quad.colors,
                                               quad.indices));
    buffer.Flush();
    // The last element 0 counts as 1 (no division by zero).
    K4DFloatMatrix last0 = Moved(0);
    last0.m[3][3] = 0;
    const K4DFloatMatrix three[3] = {Moved(-4), last0, Moved(4)};
    EXPECT_EQ("...##..##..##...", DrawBuffer(Context(), [&](K3DOpenGLDirectlyRenderer &r) {
                  EXPECT_EQ(nullptr, r.GetCurrentDefaultShader());
                  const int32_t n = r.AddVertexBuffer(nullptr, 0, &buffer, 0, -1, 3, three, nullptr);
                  // The stack is as it was.
                  K3DMatrix m;
                  K3DVector v;
                  r.GetMatrixTransformation(m, v, nullptr, nullptr);
                  EXPECT_EQ(0.0, v.x);
                  return n;
              }));
}

TEST_F(DirectRendererFixed, NormalsOfListsWithoutIndicesAndStrips)
{
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer r;
        K3DMaterial material(K3DSurfaceAttribute(2, 0xFFFFFF, 0, 0));
        r.Begin3DRenderer(0, 0);
        // Two triangles given without indices and normals: each triple its
        // own face normal (z up for the first, down for the second).
        const K3DFloatVector4 list[6] = {{0, 0, 8, 1}, {1, 0, 8, 1}, {0, 1, 8, 1},
                                         {0, 0, 9, 1}, {0, 1, 9, 1}, {1, 0, 9, 1}};
        EXPECT_EQ(0, r.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 6, 6, list, nullptr, nullptr, nullptr,
                                               nullptr));
        const float listZ[6] = {1, 1, 1, -1, -1, -1};
        ASSERT_GE(r.GeneratedNormals().GetLength(), 6u);
        for (int i = 0; i < 6; ++i)
            EXPECT_FLOAT_EQ(listZ[i], r.GeneratedNormals()[i].z) << i;
        // A strip of two triangles: the second flipped like the strip's
        // index list, so both face the same side; the shared vertices get
        // the sum.
        const K3DFloatVector4 strip[4] = {{0, 0, 8, 1}, {1, 0, 8, 1}, {0, 1, 8, 1}, {1, 1, 8, 1}};
        EXPECT_EQ(0, r.AddTriangleStrip(&material, 0, 2, strip, nullptr, nullptr, nullptr));
        const float stripZ[4] = {1, 2, 2, 1};
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(stripZ[i], r.GeneratedNormals()[i].z) << i;
        EXPECT_EQ(3, r.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, 3, 3, list, nullptr, nullptr, nullptr,
                                               nullptr));
        r.End3DRenderer(0, 0);
        r.Finish();
    });
}

TEST_F(DirectRendererFixed, LitTriangleInterpolatesTheVertexLighting)
{
    // One triangle at depth 16 in front of a 32 x 32 target (one view unit
    // a pixel), its three normals apart; a white vector light along +z and
    // an ambient light of 0x20, the material's adding colour (0xC0, 0x80,
    // 0x40) with full diffusion and no ambient level; without a texture
    // the fixed function draws the adding word of each vertex pair.
    auto target = MakeImage(formatRGB, 32, 32);
    const float xy[3][2] = {{-12, -10}, {12, -6}, {-4, 12}};
    K3DFloatVector4 positions[3], normals[3];
    const float n[3][3] = {{0, 0, -1}, {0.6f, 0, -0.8f}, {0, -0.8f, -0.6f}};
    for (int i = 0; i < 3; ++i)
    {
        positions[i] = K3DFloatVector4(xy[i][0], xy[i][1], 16, 1);
        normals[i] = K3DFloatVector4(n[i][0], n[i][1], n[i][2], 0);
    }
    const uint32_t indices[3] = {0, 1, 2};
    K3DMaterial material(K3DSurfaceAttribute(2, 0, 0xC08040u, 0));
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        r.SetProjectionScreen(K3DFloatVector(16, 16, 16), 1.0, 1.0);
        r.SetZClipRange(1, 100);
        r.FillClearTarget(0xFF000000u, 0);
        r.Begin3DRenderer(0, 0);
        K3DLightEntry lights[2] = {};
        lights[0].typeLight = lightTypeVector;
        lights[0].rgbColor = 0xFFFFFFu;
        lights[0].fpBrightness = 1;
        lights[0].vecDirection = K3DFloatVector4(0, 0, 1, 0);
        lights[1].typeLight = lightTypeAmbient;
        lights[1].rgbColor = 0x202020u;
        lights[1].fpBrightness = 1;
        ASSERT_EQ(0, r.SetLightEntries(lights, 2));
        ASSERT_EQ(0, r.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 3, 3, positions, normals, nullptr,
                                               nullptr, indices));
        r.End3DRenderer(0, 0);
        r.Finish();
        r.DetachTargetImage();
    });
    // Each vertex: level = round(255 |L . N|) + the ambient sum 0x20, and
    // the adding channel = colour x level >> 8; pixels between them
    // interpolate.
    const int base[3] = {0xC0, 0x80, 0x40};
    double lit[3][3];
    for (int v = 0; v < 3; ++v)
    {
        const int level = (int)std::lround(255.0 * std::fabs(n[v][2])) + 0x20;
        for (int c = 0; c < 3; ++c)
            lit[v][c] = std::min(255, (base[c] * level) >> 8);
    }
    float corners[6];
    for (int i = 0; i < 3; ++i)
    {
        corners[2 * i] = 16 + xy[i][0];
        corners[2 * i + 1] = 16 + xy[i][1];
    }
    const double area =
        (corners[2] - corners[0]) * (corners[5] - corners[1]) - (corners[4] - corners[0]) * (corners[3] - corners[1]);
    int nInside = 0;
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
        {
            bool bNear = false;
            const double px = x + 0.5, py = y + 0.5;
            const bool bInside = InsideConvex(corners, 3, px, py, bNear);
            if (bNear)
                continue;
            uint32_t expected = 0;
            if (bInside)
            {
                ++nInside;
                // Barycentric weights of the pixel centre.
                const double w1 =
                    ((px - corners[0]) * (corners[5] - corners[1]) - (corners[4] - corners[0]) * (py - corners[1])) /
                    area;
                const double w2 =
                    ((corners[2] - corners[0]) * (py - corners[1]) - (px - corners[0]) * (corners[3] - corners[1])) /
                    area;
                const double w0 = 1 - w1 - w2;
                for (int c = 0; c < 3; ++c)
                {
                    const int value = (int)std::lround(w0 * lit[0][c] + w1 * lit[1][c] + w2 * lit[2][c]);
                    expected |= (uint32_t)value << (16 - 8 * c);
                }
            }
            ExpectRGB(expected, PixelOf(*target, x, y), bInside ? 2 : 0,
                      "lit triangle at " + std::to_string(x) + "," + std::to_string(y));
        }
    EXPECT_GT(nInside, 150);
}

TEST_F(DirectRendererFixed, ColourTransformTintsUntexturedLitPairs)
{
    // A lit untextured quad over the whole target under the stack top's
    // colour transform: the pixel is the untinted one through the
    // transform (multiplied, added and saturated per channel).
    auto target = MakeImage(formatRGB, 16, 16);
    const K3DFloatVector4 positions[4] = {{-20, -20, 8, 1}, {20, -20, 8, 1}, {20, 20, 8, 1}, {-20, 20, 8, 1}};
    const K3DFloatVector4 normals[4] = {{0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}, {0, 0, -1, 0}};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    K3DMaterial material(K3DSurfaceAttribute(2, 0, 0xC08040u, 0));
    auto draw = [&](const Color3D *pTint) {
        RunOn(Context(), [&] {
            K3DOpenGLDirectlyRenderer r;
            ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
            r.SetProjectionScreen(K3DFloatVector(8, 8, 8), 1.0, 1.0);
            r.SetZClipRange(1, 100);
            r.FillClearTarget(0xFF000000u, 0);
            r.Begin3DRenderer(0, 0);
            K3DLightEntry light = {};
            light.typeLight = lightTypeVector;
            light.rgbColor = 0xFFFFFFu;
            light.fpBrightness = 1;
            light.vecDirection = K3DFloatVector4(0, 0, 1, 0);
            ASSERT_EQ(0, r.SetLightEntries(&light, 1));
            K3DMatrix identity;
            identity.m00 = identity.m11 = identity.m22 = 1;
            r.PushTransformation();
            r.SetMatrixTransformation(identity, K3DVector(), pTint, 0);
            EXPECT_EQ(0, r.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 6, 4, positions, normals, nullptr,
                                                   nullptr, indices));
            r.PopTransformation();
            r.End3DRenderer(0, 0);
            r.Finish();
            r.DetachTargetImage();
        });
        return PixelOf(*target, 8, 8) & 0xFFFFFF;
    };
    const uint32_t plain = draw(nullptr);
    ASSERT_NE(0u, plain);
    const Color3D tints[] = {
        {0x80FF40, 0}, {0xFFFFFF, 0x204060}, {0x3F7F1F, 0x102030}, {0, 0xC0A080}, {0xFFFFFF, 0xFFFFFF}};
    for (const Color3D &tint : tints)
        ExpectRGB(tint.Apply(plain) & 0xFFFFFF, draw(&tint), 1, "tint " + std::to_string(tint.rgbMul));
}

namespace {

float UniformOf(KGLOpenGLDefaultShader &shader, uint32_t slot, int i)
{
    float v[16] = {};
    const int location = shader.GetUniformLocation(slot);
    if (location < 0)
        return NAN;
    GL::glGetUniformfv(shader.GetProgramName(), location, v);
    return v[i];
}

} // namespace

TEST_F(DirectRenderer, ShaderChoiceUniformsAndPasses)
{
    ASSERT_TRUE(Context().LoadDefaultShader(KGLOpenGLContext::defaultGouraud));
    ASSERT_TRUE(Context().LoadDefaultShader(KGLOpenGLContext::defaultPhong));
    auto target = MakeImage(formatRGB, 16, 16);
    RunOn(Context(), [&] {
        KGLOpenGLShaderProgram *pNone = Context().GetDefaultShaderExact(0);
        KGLOpenGLShaderProgram *pPhong = Context().GetDefaultShaderExact(4);
        ASSERT_NE(nullptr, Context().GetDefaultShaderExact(2));
        ASSERT_NE(nullptr, pPhong);
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        EXPECT_EQ(pNone, r.GetCurrentDefaultShader());
        r.Begin3DRenderer(0, 0);
        r.SetShadingFlag(0x400, 0);
        EXPECT_EQ(pNone, r.GetCurrentDefaultShader());
        const int32_t nSwitches = Context().GetCurrentStatistics().shaderSwitches;
        r.SetShadingFlag(6, 0);
        EXPECT_EQ(pPhong, r.GetCurrentDefaultShader());
        EXPECT_EQ(nSwitches + 1, Context().GetCurrentStatistics().shaderSwitches);
        EXPECT_EQ(pPhong, Context().GetCurrentProgram());
        KGLOpenGLDefaultShader &phong = *r.GetCurrentDefaultShader();

        // Fog: the colour in thirds of 255, 1 / (far - near).
        r.SetFog(0xFF8000u, 10, 110);
        r.EnableFog(true);
        EXPECT_FLOAT_EQ(1.0f, UniformOf(phong, KGLOpenGLDefaultShader::u_rgbFogColor, 0));
        EXPECT_FLOAT_EQ(128.0f / 255.0f, UniformOf(phong, KGLOpenGLDefaultShader::u_rgbFogColor, 1));
        EXPECT_FLOAT_EQ(0.0f, UniformOf(phong, KGLOpenGLDefaultShader::u_rgbFogColor, 2));
        EXPECT_FLOAT_EQ(0.01f, UniformOf(phong, KGLOpenGLDefaultShader::u_zFogDistance, 0));

        // The camera with its second row negated in a frame buffer.
        K3DMatrix camera;
        camera.m00 = 1;
        camera.m11 = 1;
        camera.m22 = 1;
        camera.m01 = 0.5;
        r.SetCamera(camera, K3DVector(1, 2, 3));
        const float expectedCamera[16] = {1, 0.5f, 0, -1, 0, -1, 0, 2, 0, 0, 1, -3, 0, 0, 0, 1};
        for (int i = 0; i < 16; ++i)
        {
            EXPECT_FLOAT_EQ(expectedCamera[i], phong.GetCamera()[i]) << i;
            // GL hands the matrix back column by column.
            EXPECT_FLOAT_EQ(expectedCamera[i],
                            UniformOf(phong, KGLOpenGLDefaultShader::u_mat4CameraView, (i % 4) * 4 + i / 4))
                << i;
        }
        K3DOpenGLDirectlyRenderer::ModelViewRecord record;
        r.GetModelViewTransform(record);
        EXPECT_EQ(-1.0, record.m[5]);
        EXPECT_EQ(2.0, record.m[7]);
        EXPECT_EQ(1.0, record.m[0]);
        EXPECT_EQ(0.5, record.m[1]);

        // The light list: directional, point and spot, fog, then the
        // ambient and multiplier entries.
        K3DLightEntry lights[5] = {};
        const uint32_t types[5] = {lightTypePoint, lightTypeAmbient, lightTypeVector, lightTypeFog,
                                   lightTypeAmbientMul};
        for (int i = 0; i < 5; ++i)
        {
            lights[i].typeLight = types[i];
            lights[i].rgbColor = 0x404040u;
            lights[i].fpBrightness = 1;
        }
        EXPECT_EQ(0, r.SetLightEntries(lights, 5));
        const uint32_t order[5] = {lightTypeVector, lightTypePoint, lightTypeFog, lightTypeAmbient,
                                   lightTypeAmbientMul};
        ASSERT_EQ(5u, r.AppliedLights().GetLength());
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(order[i], r.AppliedLights()[i].typeLight) << i;

        EXPECT_EQ(1, r.SetCustomShaderUniform(L"u_x", 0, nullptr, 0));

        // Passes counted by the context: front only, back and front, and
        // with the outline first.
        Quad quad;
        struct Row
        {
            bool back, border;
            int32_t calls;
        } rows[] = {{false, false, 1}, {true, false, 2}, {true, true, 3}};
        for (const Row &row : rows)
        {
            K3DMaterial material(K3DSurfaceAttribute(row.border ? 0x80004u : 4u, 0xFFFFFF, 0, 0));
            if (row.back)
            {
                material.SetBackSurfaceAttribute(K3DSurfaceAttribute(4, 0xFFFFFF, 0, 0));
                material.EnableBackSurfaceAttribute(true);
            }
            const int32_t nCalls = Context().GetCurrentStatistics().drawCalls;
            EXPECT_EQ(0, r.AddIndexedTriangleList(&material, 0, 2, 4, quad.positions, quad.normals, nullptr,
                                                  quad.colors, quad.indices));
            EXPECT_EQ(nCalls + row.calls, Context().GetCurrentStatistics().drawCalls) << row.back << row.border;
        }
        r.End3DRenderer(0, 0);
        r.DetachTargetImage();
    });
}

TEST_F(DirectRenderer, ShadowMapViewCarriesViewSpaceBackToTheWorld)
{
    // A shadow-casting vector light whose map has the world's own axes at
    // the origin: the model-view of the map then carries view space back to
    // the world (the map's y negated, as the map is a frame-buffer picture
    // too), so a world point taken through the camera, with the flip of the
    // frame-buffer target, comes back.
    ASSERT_TRUE(Context().LoadDefaultShader(KGLOpenGLContext::defaultPhong));
    auto target = MakeImage(formatRGB, 16, 16);
    auto depth = MakeImage(formatRGB, 16, 16);
    RunOn(Context(), [&] {
        K3DOpenGLDirectlyRenderer r;
        ASSERT_EQ(0, r.AttachTargetImage(target.get(), nullptr, nullptr));
        r.Begin3DRenderer(0, 0);
        r.SetShadingFlag(6, 0);
        KGLOpenGLDefaultShader *pShader = r.GetCurrentDefaultShader();
        ASSERT_NE(nullptr, pShader);
        if (pShader->GetFeatureState().shadowMapping == 0)
        {
            r.End3DRenderer(0, 0);
            r.DetachTargetImage();
            GTEST_SKIP() << "the program has no shadow maps";
        }
        // The camera turned by 90 degrees about z, at (1, 2, 3).
        K3DMatrix camera;
        camera.m01 = -1;
        camera.m10 = 1;
        camera.m22 = 1;
        r.SetCamera(camera, K3DVector(1, 2, 3));
        ShadowMapInfo info = {};
        info.vAxisX = K3DFloatVector4(1, 0, 0, 0);
        info.vAxisY = K3DFloatVector4(0, 1, 0, 0);
        info.vRay = K3DFloatVector4(0, 0, 1, 0);
        info.zPersScale = 1;
        info.zPersNear = 1;
        info.zPersFar = 100;
        K3DLightEntry light = {};
        light.typeLight = lightTypeVector;
        light.rgbColor = 0xFFFFFFu;
        light.fpBrightness = 1;
        light.vecDirection = K3DFloatVector4(0, 0, 1, 0);
        ASSERT_EQ(0, r.SetLightEntries(&light, 1));
        // The lights first: a new light list drops the shadow maps.
        // The map's texture exists before the frame, as the context's
        // commits make it.
        ASSERT_EQ(0, KGLOpenGLTextureBuffer::CommitImageTexture(&Context(), depth.get(), 0));
        ASSERT_EQ(0, r.SetShadowMap(0, depth.get(), &info, nullptr));
        K3DOpenGLDirectlyRenderer::ModelViewRecord view;
        r.GetModelViewTransform(view);
        const double world[4] = {5, -7, 11, 1};
        double viewPoint[4] = {};
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                viewPoint[i] += view.m[4 * i + k] * world[k];
        // View = rotation x point - the camera vector, its y negated by the
        // flip: -(5 - 2).
        EXPECT_NEAR(-3.0, viewPoint[1], 1e-4);
        const double inMap[3] = {world[0], -world[1], world[2]};
        for (int i = 0; i < 3; ++i)
        {
            double back = 0;
            for (int k = 0; k < 4; ++k)
                back += UniformOf(*pShader, KGLOpenGLDefaultShader::u_mat4ModelViewShadowmap, 4 * k + i) * viewPoint[k];
            EXPECT_NEAR(inMap[i], back, 1e-4) << i;
        }
        r.End3DRenderer(0, 0);
        r.DetachTargetImage();
    });
}

TEST(DirectRendererGouraudOnly, PhongFlagsFallBackToGouraud)
{
    const bool bGouraud = KGLOpenGLContext::m_disable_create_std_gouraud_shader;
    const bool bPhong = KGLOpenGLContext::m_disable_create_std_phong_shader;
    KGLOpenGLContext::m_disable_create_std_gouraud_shader = false;
    KGLOpenGLContext::m_disable_create_std_phong_shader = true;
    KGLWin32OpenGLContext context;
    const int nStarted = context.Start(nullptr);
    KGLOpenGLContext::m_disable_create_std_gouraud_shader = bGouraud;
    KGLOpenGLContext::m_disable_create_std_phong_shader = bPhong;
    if (nStarted != 0)
        GTEST_SKIP() << "no OpenGL context";
    RunOn(context, [&] {
        ASSERT_EQ(nullptr, context.GetDefaultShaderExact(4));
        KGLOpenGLShaderProgram *pGouraud = context.GetDefaultShaderExact(2);
        ASSERT_NE(nullptr, pGouraud);
        K3DOpenGLDirectlyRenderer r;
        r.SetShadingFlag(4, 0);
        r.Begin3DRenderer(0, 0);
        EXPECT_EQ(pGouraud, r.GetCurrentDefaultShader());
        r.End3DRenderer(0, 0);
        r.Finish();
    });
    context.Stop();
}
