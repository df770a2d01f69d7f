// The software buffered renderer: recording and replay into the embedded
// software renderer, the order of direct 2D drawing, the capacity answer,
// renderer kind 2 and the setters that reach both sides.
#include "threed/render/k3d_software_buffered_renderer.h"

#include "software_render_support.h"
#include "threed/model/k3d_render_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

using namespace KovaraGL;
using namespace swtest;

namespace {

void Prepare(K3DRenderContextInterface &renderer, Target &target)
{
    renderer.SetProjectionScreen(K3DFloatVector(32, 32, 100), 1.0, 1.0);
    renderer.SetZClipRange(1.0, 10000.0);
    EXPECT_EQ(renderer.AttachTargetImage(&target.image, &target.z, nullptr), 0);
    renderer.FillClearTarget(0, 0);
}

// Screen point (sx, sy) at depth 100 in eye space.
K3DFloatVector4 Eye(float sx, float sy)
{
    return K3DFloatVector4(sx - 32, sy - 32, 100, 0);
}

int32_t Triangle(K3DRenderBufferInterface &buffer, K3DMaterial *pMaterial, float x0, float y0, float x1, float y1,
                 float x2, float y2)
{
    const K3DFloatVector4 p[3] = {Eye(x0, y0), Eye(x1, y1), Eye(x2, y2)};
    const uint32_t indices[3] = {0, 1, 2};
    return buffer.AddIndexedTriangleList(pMaterial, 0, 1, 3, p, nullptr, nullptr, nullptr, indices);
}

} // namespace

TEST(SoftwareBufferedRenderer, ClassAndCapacity)
{
    K3DSoftwareBufferedRenderer renderer;
    EXPECT_STREQ(renderer.GetClassName(), "KovaraGL::K3DSoftwareBufferedRenderer");
    EXPECT_TRUE(renderer.IsKindOf(&K3DRenderBufferedContext::m_RuntimeClass));
    EXPECT_TRUE(renderer.IsKindOf(&K3DRenderParameterContext::m_RuntimeClass));
    EXPECT_FALSE(renderer.Is3DPending());
    uint32_t words[32];
    std::memset(words, 0xCD, sizeof words);
    EXPECT_EQ(renderer.GetRenderingCapacity(words), 0);
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[2], 259u);
    EXPECT_EQ(words[4], 1u);
    EXPECT_EQ(words[5], 0x10000u);
    EXPECT_EQ(words[6], 256u);
    EXPECT_EQ(words[7], 256u);
    EXPECT_EQ(words[8], 256u);
    EXPECT_EQ(words[9], 15u);
    EXPECT_EQ(words[10], 0u);
}

TEST(SoftwareBufferedRenderer, TrianglesThenRectangleOnTop)
{
    Target target;
    K3DSoftwareBufferedRenderer renderer;
    Prepare(renderer, target);
    auto red = SolidMaterial(0xFF0000);
    EXPECT_EQ(Triangle(renderer, red.get(), 0, 0, 64, 0, 0, 64), 0);
    EXPECT_TRUE(renderer.Is3DPending());
    // Recorded only: nothing drawn yet.
    EXPECT_EQ(target.Pixel(10, 10), 0u);
    EXPECT_EQ(renderer.FillRectangle(5, 5, 10, 10, 0xFF00FF00u, 0, 0), 0);
    EXPECT_FALSE(renderer.Is3DPending());
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_EQ(target.Pixel(10, 10), 0xFF00FF00u);
    EXPECT_EQ(target.Pixel(20, 20), 0xFFFF0000u);
    renderer.DetachTargetImage();
}

TEST(SoftwareBufferedRenderer, FinishWithNothingRecordedReplaysNothing)
{
    Target target;
    K3DSoftwareBufferedRenderer renderer;
    Prepare(renderer, target);
    EXPECT_EQ(renderer.Finish(), 0);
    renderer.FillRectangle(0, 0, 64, 64, 0xFF102030u, 0, 0);
    EXPECT_TRUE(renderer.IsRecordingEmpty());
    EXPECT_EQ(renderer.Finish(), 0);
    EXPECT_EQ(renderer.Renderer().GetRunningWorkerCount(), 0);
    EXPECT_EQ(target.Pixel(3, 3), 0xFF102030u);
    renderer.DetachTargetImage();
}

TEST(SoftwareBufferedRenderer, DetachReplaysIntoTheOldTarget)
{
    Target target;
    K3DSoftwareBufferedRenderer renderer;
    Prepare(renderer, target);
    auto red = SolidMaterial(0xFF0000);
    Triangle(renderer, red.get(), 0, 0, 64, 0, 0, 64);
    EXPECT_EQ(renderer.DetachTargetImage(), 0);
    EXPECT_EQ(renderer.GetTargetImage(), nullptr);
    EXPECT_TRUE(renderer.IsRecordingEmpty());
    EXPECT_EQ(target.Pixel(10, 10), 0xFFFF0000u);
}

TEST(SoftwareBufferedRenderer, DrawImagesIsDrawnAtTheNextFlush)
{
    Target target;
    K3DSoftwareBufferedRenderer renderer;
    Prepare(renderer, target);
    renderer.Flush();
    KGLImage source;
    FillImage(source, 8, 8, kFormatARGB, std::vector<uint32_t>(64, 0xFF0000FFu));
    KGLPaintParam param;
    param.ptPaint.x = 4;
    param.ptPaint.y = 4;
    KGLImageObject *images[1] = {&source};
    EXPECT_EQ(renderer.DrawImages(1, &param, images, nullptr), 0);
    EXPECT_EQ(target.Pixel(6, 6), 0u);
    EXPECT_EQ(renderer.Flush(), 0);
    renderer.Finish();
    EXPECT_EQ(target.Pixel(6, 6) & 0xFFFFFF, 0x0000FFu);
    renderer.DetachTargetImage();
}

TEST(SoftwareBufferedRenderer, DrawImagesItemsKeepTheirTransparency)
{
    // One batch of four 12 x 12 items of one image over an opaque
    // background: transparencies 0, 64, 128 (with a colour multiply) and
    // 255.  Each item's transparency reaches the pixels: its texels,
    // premultiplied, are scaled by the opacity and blended over the
    // background, so a transparent item is not drawn opaque.
    Target target;
    K3DSoftwareBufferedRenderer renderer;
    Prepare(renderer, target);
    const uint32_t background = 0xFF3070B0u;
    EXPECT_EQ(renderer.FillRectangle(0, 0, 64, 64, background, 0, 0), 0);
    KGLImage source;
    std::vector<uint32_t> texels(12 * 12);
    for (uint32_t y = 0; y < 12; ++y)
        for (uint32_t x = 0; x < 12; ++x)
            // Opaque texels, and a half-transparent (premultiplied) column.
            texels[y * 12 + x] = x == 6 ? 0x80406000u | (y * 8) : 0xFF000000u | (x * 20) << 16 | (y * 20) << 8 | 0x90u;
    FillImage(source, 12, 12, kFormatARGB, texels);
    const struct
    {
        int32_t x;
        uint32_t transparency;
        uint64_t mode;
        uint32_t param;
    } items[] = {{2, 0, 0, 0}, {18, 64, 0, 0}, {34, 128, paintApplyColorMul, 0x80FF40u}, {50, 255, 0, 0}};
    KGLPaintParam params[4];
    KGLImageObject *images[4];
    for (int i = 0; i < 4; ++i)
    {
        params[i].ptPaint.x = items[i].x;
        params[i].ptPaint.y = 20;
        params[i].nFlags = items[i].mode;
        params[i].nTransparency = items[i].transparency;
        params[i].rgbColorParam = items[i].param;
        images[i] = &source;
    }
    EXPECT_EQ(renderer.DrawImages(4, params, images, nullptr), 0);
    EXPECT_EQ(renderer.Finish(), 0);
    const std::vector<uint32_t> pixels = target.Pixels();
    for (const auto &item : items)
    {
        int worst = 0, worstX = 0, worstY = 0;
        // The pixels inside each item (its border pixels lie on its edges),
        // the diagonal its two triangles share included.
        for (int32_t y = 21; y < 32; ++y)
            for (int32_t x = item.x + 1; x < item.x + 12; ++x)
            {
                const uint32_t texel = texels[size_t(y - 20) * 12 + (x - item.x)];
                const uint32_t got = pixels[size_t(y) * 64 + x];
                const double opacity = (255.0 - item.transparency) / 255.0;
                const double a = ((texel >> 24) / 255.0) * opacity;
                for (int k = 0; k < 3; ++k)
                {
                    const double multiply = item.mode != 0 ? ((item.param >> (8 * k)) & 0xFF) / 255.0 : 1.0;
                    const double expected =
                        ((texel >> (8 * k)) & 0xFF) * multiply * opacity + ((background >> (8 * k)) & 0xFF) * (1 - a);
                    const int d = int(std::lround(std::fabs(double((got >> (8 * k)) & 0xFF) - expected)));
                    if (d > worst)
                        worst = d, worstX = x, worstY = y;
                }
                EXPECT_EQ(got >> 24, 0xFFu) << x << ", " << y;
            }
        // The renderer scales by (c * (256 - t)) >> 8 and blends with
        // 256 - alpha: within 2 of the exact blend.
        EXPECT_LE(worst, 2) << "transparency " << item.transparency << " at " << worstX << ", " << worstY;
    }
    // Outside the items the background is untouched.
    EXPECT_EQ(target.Pixel(1, 25), background);
    EXPECT_EQ(target.Pixel(30, 40), background);
    renderer.DetachTargetImage();
}

TEST(SoftwareBufferedRenderer, KindTwoDrawsTheSameBytes)
{
    std::unique_ptr<K3DRenderContextInterface> made(
        K3DRenderContext::CreateRenderer(K3DRenderContext::rendererSoftwareBuffered));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(&K3DSoftwareBufferedRenderer::m_RuntimeClass));
    K3DSoftwareBufferedRenderer direct;
    Target targets[2];
    K3DRenderContextInterface *renderers[2] = {made.get(), &direct};
    auto red = SolidMaterial(0xFF0000), blue = SolidMaterial(0x0000FF, shadingNoZBuffer);
    for (int i = 0; i < 2; ++i)
    {
        K3DRenderContextInterface &r = *renderers[i];
        Prepare(r, targets[i]);
        Triangle(r, red.get(), 3, 3, 60, 10, 8, 55);
        Triangle(r, blue.get(), 30, 2, 62, 40, 20, 62);
        r.FillRectangle(40, 40, 10, 6, 0x80FFFFFFu, 0, 0);
        Triangle(r, red.get(), 1, 30, 30, 30, 15, 63);
        r.Finish();
        r.DetachTargetImage();
    }
    EXPECT_TRUE(targets[0].Pixels() == targets[1].Pixels());
    EXPECT_EQ(targets[0].Pixel(20, 20), 0xFFFF0000u);
}

TEST(SoftwareBufferedRenderer, SettersReachBothSides)
{
    K3DSoftwareBufferedRenderer buffered;
    K3DSoftwareRenderer &inner = buffered.Renderer();

    buffered.SetProjectionScreen(K3DFloatVector(11, 12, 13), 2.0, 1.5);
    for (K3DRenderContextInterface *p :
         {static_cast<K3DRenderContextInterface *>(&buffered), static_cast<K3DRenderContextInterface *>(&inner)})
    {
        K3DFloatVector screen;
        double zScale, aspect;
        p->GetProjectionScreen(screen, zScale, aspect);
        EXPECT_EQ(screen.z, 13.0f);
        EXPECT_EQ(zScale, 2.0);
        EXPECT_EQ(aspect, 1.5);
    }
    K3DMatrix camera;
    camera.m00 = camera.m11 = camera.m22 = 2;
    buffered.SetCamera(camera, K3DVector(1, 2, 3));
    K3DMatrix m;
    K3DVector v;
    inner.GetCamera(m, v);
    EXPECT_EQ(m.m00, 2.0);
    EXPECT_EQ(v.z, 3.0);
    buffered.GetCamera(m, v);
    EXPECT_EQ(v.y, 2.0);

    buffered.SetParallax(4.0, 0.5, 1.0);
    EXPECT_EQ(inner.GetParallax(), 4.0);
    EXPECT_EQ(buffered.GetParallax(), 4.0);
    buffered.SetZClipRange(5.0, 500.0);
    double zMin, zMax;
    inner.GetZClipRange(zMin, zMax);
    EXPECT_EQ(zMin, 5.0);
    buffered.GetZClipRange(zMin, zMax);
    EXPECT_EQ(zMax, 500.0);
    buffered.SetFog(0x123456, 10.0, 20.0);
    buffered.EnableFog(true);
    uint32_t rgb;
    double zNear, zFar;
    inner.GetFog(rgb, zNear, zFar);
    EXPECT_EQ(rgb, 0x123456u);
    EXPECT_TRUE(inner.IsFogEnabled() && buffered.IsFogEnabled());
    EXPECT_FLOAT_EQ(inner.RenderingShader().FogScale(), 0.1f);
    buffered.GetFog(rgb, zNear, zFar);
    EXPECT_EQ(zFar, 20.0);
    K3DRayTracingParameter ray;
    ray.nParam0 = 77;
    buffered.SetRayTracingParameter(&ray);
    EXPECT_EQ(inner.RayTracingParameter().nParam0, 77u);
    EXPECT_EQ(buffered.RayTracingParameter().nParam0, 77u);
    KGLImage env;
    buffered.SetEnvironmentMappingImage(&env, 1);
    EXPECT_EQ(inner.MainEnvironmentMap().pImage, &env);
    EXPECT_EQ(buffered.MainEnvironmentMap().pImage, &env);
    buffered.SetShadingFlag(0x1234, 5);
    EXPECT_EQ(inner.GetShadingFlag(), (uint64_t(5) << 32) | 0x1234);
    EXPECT_EQ(buffered.GetShadingFlag(), (uint64_t(5) << 32) | 0x1234);
    buffered.SetOffsetBorderColor(0xABCDEF);
    buffered.SetOffsetBorderCoefficient(1.5f, 2.5f);
    EXPECT_EQ(inner.CurrentOptionSet().opbBorder.rgbBorder, 0xABCDEFu);
    EXPECT_EQ(buffered.CurrentOptionSet().opbBorder.fpCoefficient[1], 2.5f);
    EXPECT_EQ(inner.CurrentOptionSet().opbBorder.fpCoefficient[0], 1.5f);
    buffered.SetPaintFlags(0x40);
    EXPECT_EQ(inner.GetPaintFlags(), 0x40u);
    EXPECT_EQ(buffered.GetPaintFlags(), 0x40u);
    EXPECT_EQ(buffered.SetRenderingBufferSize(100), 0);
    EXPECT_EQ(inner.GetJobBlockSize(), 5600u);

    // Lights go to the renderer only.
    K3DLightEntry light = {};
    light.typeLight = lightTypeVector;
    light.rgbColor = 0xFFFFFF;
    light.fpBrightness = 1;
    buffered.SetLightEntries(&light, 1);
    EXPECT_EQ(inner.DirectionalLights().GetLength(), 1u);
    EXPECT_EQ(buffered.DirectionalLights().GetLength(), 0u);
    EXPECT_EQ(buffered.Begin3DRenderer(0, 0), 0);
    EXPECT_EQ(inner.RenderingShader().DirectionalLights().GetLength(), 1u);
    EXPECT_EQ(buffered.End3DRenderer(0, 0), 0);
    EXPECT_EQ(buffered.GetRenderDevice(0, 0), inner.GetRenderDevice(0, 0));
}

namespace {

// Largest channel difference of two pixels.
int ChannelDifference(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift = 0; shift < 32; shift += 8)
        most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return most;
}

// True when a pixel within 1 of (x, y) differs from it by more than a
// gradient's step (16 in a channel) in the picture.
bool NearEdge(const std::vector<uint32_t> &pixels, int32_t size, int32_t x, int32_t y)
{
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx)
        {
            const int32_t nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < size && ny < size &&
                ChannelDifference(pixels[size_t(ny) * size + nx] & 0xFFFFFF, pixels[size_t(y) * size + x] & 0xFFFFFF) >
                    16)
                return true;
        }
    return false;
}

} // namespace

TEST(SoftwareBufferedRenderer, RendererKindsOneAndTwoAgree)
{
    // The same 2D fills and unlit 3D scene (flat and vertex-coloured
    // triangles overlapping in depth, a textured one) through the standard renderer and the
    // software renderer: within 3 per channel away from edges (the colour
    // channels; the legacy kernels leave alpha as their own).
    constexpr int32_t size = 128;
    auto flat = SolidMaterial(0x2080C0), front = SolidMaterial(0xE0A040);
    K3DSurfaceAttribute coloured(0, 0, 0, 0.0f);
    K3DMaterial vertexColoured(coloured);
    // Four blocks of 16 × 16 texels.
    KGLImage texture;
    std::vector<uint32_t> texels(32 * 32);
    for (int32_t r = 0; r < 32; ++r)
        for (int32_t c = 0; c < 32; ++c)
            texels[size_t(r) * 32 + c] = (r < 16) == (c < 16) ? 0xFFF0F0F0u : 0xFF602080u;
    FillImage(texture, 32, 32, kFormatARGB, texels);
    auto textured = TexturedMaterial(&texture, 0);
    std::vector<uint32_t> pictures[2];
    for (int kind = 0; kind < 2; ++kind)
    {
        Target target(size, size);
        K3DRenderContext context(K3DRenderContext::CreateRenderer(kind == 0 ? 1 : 2), true);
        context.SetProjectionScreen(K3DFloatVector(64, 64, 100), 1.0, 1.0);
        context.SetZClipRange(1.0, 10000.0);
        ASSERT_EQ(context.AttachTargetImage(&target.image, &target.z, nullptr), 0);
        context.FillClearTarget(0xFF000000, 0);
        context.FillRectangle(4, 4, 40, 20, 0xFFFF0000, 0, 0);
        context.FillRectangle(90, 100, 30, 20, 0xFF00FF00, 0, 0);
        const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
        // A large flat quad leaning back, a vertex-coloured triangle facing
        // the screen that cuts through it and a flat triangle in front of
        // both.
        const K3DFloatVector4 back[4] = {
            {-120, -100, 300, 0}, {120, -100, 500, 0}, {-120, 100, 300, 0}, {120, 100, 500, 0}};
        ASSERT_EQ(context.AddIndexedTriangleList(flat.get(), 0, 2, 4, back, nullptr, nullptr, nullptr, quad), 0);
        const K3DFloatVector4 through[3] = {{-100, -80, 400, 0}, {150, -40, 400, 0}, {-40, 110, 400, 0}};
        const Color3D colors[3] = {Color3D(0, 0xFF0000), Color3D(0, 0x00FF00), Color3D(0, 0x0000FF)};
        const uint32_t tri[3] = {0, 1, 2};
        ASSERT_EQ(context.AddIndexedTriangleList(&vertexColoured, 0, 1, 3, through, nullptr, nullptr, colors, tri), 0);
        const K3DFloatVector4 closest[3] = {{-10, 10, 150, 0}, {30, 5, 150, 0}, {5, 40, 150, 0}};
        ASSERT_EQ(context.AddIndexedTriangleList(front.get(), 0, 1, 3, closest, nullptr, nullptr, nullptr, tri), 0);
        const K3DFloatVector4 corner[3] = {{-118, 62, 200, 0}, {-38, 62, 200, 0}, {-118, 122, 200, 0}};
        const K2DFloatVector uv[3] = {{0, 0}, {32, 0}, {0, 24}};
        ASSERT_EQ(context.AddIndexedTriangleList(textured.get(), 0, 1, 3, corner, nullptr, uv, nullptr, tri), 0);
        ASSERT_EQ(context.Flush(), 0);
        context.DetachTargetImage();
        pictures[kind] = target.Pixels();
    }
    int interior = 0, worst = 0;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
        {
            const size_t i = size_t(y) * size + x;
            const int difference = ChannelDifference(pictures[0][i] & 0xFFFFFF, pictures[1][i] & 0xFFFFFF);
            if (NearEdge(pictures[0], size, x, y) || NearEdge(pictures[1], size, x, y))
                continue;
            ++interior;
            worst = std::max(worst, difference);
            EXPECT_LE(difference, 3) << x << "," << y << ": " << std::hex << pictures[0][i] << " against "
                                     << pictures[1][i];
            if (difference > 3)
                return;
        }
    EXPECT_GT(interior, size * size / 2);
    // Both pictures hold every part of the scene.
    EXPECT_EQ(pictures[1][10 * size + 10] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(pictures[1][75 * size + 68] & 0xFFFFFF, 0xE0A040u);
    // The quad hides the coloured triangle left of where they cross, the
    // triangle hides the quad right of it.
    for (const std::vector<uint32_t> &picture : pictures)
    {
        EXPECT_EQ(picture[100 * size + 10] & 0xFFFFFF, 0xF0F0F0u);
        EXPECT_EQ(picture[100 * size + 30] & 0xFFFFFF, 0x602080u);
        EXPECT_EQ(picture[62 * size + 59] & 0xFFFFFF, 0x2080C0u);
        const uint32_t crossed = picture[55 * size + 80] & 0xFFFFFF;
        EXPECT_TRUE(crossed != 0 && crossed != 0x2080C0u) << std::hex << crossed;
    }
}

namespace {

constexpr int32_t kPictureSize = 128;

// The scene's calls through a renderer of the kind into a black 128 × 128
// target with a z-buffer, the projection centred at distance 100.
template <class Scene> std::vector<uint32_t> PictureOfKind(int kind, const Scene &scene)
{
    Target target(kPictureSize, kPictureSize);
    K3DRenderContext context(K3DRenderContext::CreateRenderer(kind), true);
    context.SetProjectionScreen(K3DFloatVector(64, 64, 100), 1.0, 1.0);
    context.SetZClipRange(1.0, 10000.0);
    EXPECT_EQ(context.AttachTargetImage(&target.image, &target.z, nullptr), 0);
    context.FillClearTarget(0xFF000000, 0);
    scene(context);
    EXPECT_EQ(context.Flush(), 0);
    context.DetachTargetImage();
    return target.Pixels();
}

// The largest colour difference of two pictures on the pixels that are not
// within 1 of an edge in either; pInterior receives how many were compared.
int InteriorDifference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b, int *pInterior)
{
    int worst = 0;
    *pInterior = 0;
    for (int32_t y = 0; y < kPictureSize; ++y)
        for (int32_t x = 0; x < kPictureSize; ++x)
        {
            if (NearEdge(a, kPictureSize, x, y) || NearEdge(b, kPictureSize, x, y))
                continue;
            const size_t i = size_t(y) * kPictureSize + x;
            ++*pInterior;
            worst = std::max(worst, ChannelDifference(a[i] & 0xFFFFFF, b[i] & 0xFFFFFF));
        }
    return worst;
}

// Renderer kinds 0 and 1 (the standard render context) each against kind 2
// (the software renderer): within the tolerance on interior pixels, on at
// least a quarter of the picture.  Answers the software renderer's picture.
template <class Scene> std::vector<uint32_t> ExpectKindsAgree(const Scene &scene, int tolerance)
{
    const std::vector<uint32_t> software = PictureOfKind(2, scene);
    for (int kind = 0; kind < 2; ++kind)
    {
        const std::vector<uint32_t> standard = PictureOfKind(kind, scene);
        int interior = 0;
        EXPECT_LE(InteriorDifference(standard, software, &interior), tolerance) << "kind " << kind;
        EXPECT_GT(interior, kPictureSize * kPictureSize / 4) << "kind " << kind;
        EXPECT_EQ(standard[4 * kPictureSize + 124] & 0xFFFFFF, 0u) << "kind " << kind;
    }
    return software;
}

uint32_t ColourAt(const std::vector<uint32_t> &picture, int32_t x, int32_t y)
{
    return picture[size_t(y) * kPictureSize + x] & 0xFFFFFF;
}

// Four blocks of 16 × 16 texels, the lower right one half transparent.
void BlockImage(KGLImage &image)
{
    std::vector<uint32_t> texels(32 * 32);
    for (int32_t r = 0; r < 32; ++r)
        for (int32_t c = 0; c < 32; ++c)
            texels[size_t(r) * 32 + c] = r >= 16 && c >= 16     ? 0x80402010u
                                         : (r < 16) == (c < 16) ? 0xFFF0D0A0u
                                                                : 0xFF206080u;
    FillImage(image, 32, 32, kFormatARGB, texels);
}

} // namespace

TEST(SoftwareBufferedRenderer, RendererKindsAgreeOnTwoDimensionalDrawing)
{
    // Fills (one under a transparency), a polygon, an image with alpha turned
    // by 30 degrees and drawn half transparent, and the image warped over a
    // mesh.
    KGLImage image;
    BlockImage(image);
    const auto scene = [&image](K3DRenderContext &context) {
        EXPECT_EQ(context.FillRectangle(4, 4, 40, 20, 0xFFFF0000, 0, 0), 0);
        KGLAffine identity;
        identity.SetIdentity();
        context.SetTransformation(identity, 96);
        EXPECT_EQ(context.FillRectangle(24, 12, 40, 30, 0xFF00FF00, 0, 0), 0);
        context.ResetTransformation();
        const float quad[8] = {80, 8, 116, 16, 110, 46, 76, 38};
        EXPECT_EQ(context.FillPolygon(quad, 4, 0xFF4080FF, 0, 0), 0);
        KGLAffine turn;
        turn.a11 = 0.8660254f;
        turn.a21 = 0.5f;
        turn.a12 = -0.5f;
        turn.a22 = 0.8660254f;
        turn.a13 = 0;
        turn.a23 = 0;
        KGLPaintParam param;
        param.ptPaint = {30, 56};
        param.nTransparency = 64;
        param.pAffine = &turn;
        EXPECT_EQ(context.DrawImage(param, &image, nullptr), 0);
        // A 2 × 2 mesh whose middle point is pulled to the lower right.
        const float grid[18] = {72, 64, 96, 62, 120, 64, 70, 88, 100, 94, 122, 90, 72, 122, 96, 120, 124, 124};
        KGLPaintParam plain;
        EXPECT_EQ(context.DrawMesh(grid, nullptr, 2, 2, plain, &image, nullptr), 0);
    };
    const std::vector<uint32_t> picture = ExpectKindsAgree(scene, 3);
    // Every part is there: the fills, the green one blended over black and
    // the red one, the polygon, the turned image three quarters opaque, the
    // warped image unchanged (up to the
    // smoothing of its warp).
    EXPECT_EQ(ColourAt(picture, 10, 8), 0xFF0000u);
    const uint32_t blended = ColourAt(picture, 50, 30), overRed = ColourAt(picture, 30, 16);
    EXPECT_TRUE(blended != 0 && blended != 0x00FF00u && (blended & 0xFF00FF) == 0) << std::hex << blended;
    EXPECT_TRUE((overRed & 0xFF0000) != 0 && (overRed & 0x00FF00) != 0) << std::hex << overRed;
    EXPECT_EQ(ColourAt(picture, 96, 26), 0x4080FFu);
    const uint32_t turned = ColourAt(picture, 36, 64);
    EXPECT_TRUE(turned != 0 && turned != 0xF0D0A0u && turned != 0x206080u) << std::hex << turned;
    EXPECT_LE(ChannelDifference(ColourAt(picture, 80, 72), 0xF0D0A0u), 3);
    EXPECT_LE(ChannelDifference(ColourAt(picture, 112, 78), 0x206080u), 3);
}

TEST(SoftwareBufferedRenderer, RendererKindsAgreeOnALitScene)
{
    // An ambient and a directional light over Gouraud surfaces whose lit and
    // shade colours are equal: a flat quad leaning back, a textured triangle
    // in front of it and a flat one cutting through it.
    KGLImage texture;
    BlockImage(texture);
    const auto lit = [](uint32_t rgb, uint64_t flags) {
        K3DSurfaceAttribute attribute(flags | shadingMethodGouraud, 0, rgb, 0.0f);
        attribute.colorShade = attribute.colorBase;
        return std::make_unique<K3DMaterial>(attribute);
    };
    auto back = lit(0x3070B0, 0), through = lit(0xC08030, 0);
    K3DSurfaceAttribute texturedAttribute(shadingMethodGouraud | shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
    texturedAttribute.colorShade = texturedAttribute.colorBase;
    K3DMaterial textured(texturedAttribute);
    textured.SetTexture(&texture, 0, textureDiffusion, 1.0f, 0.0f, L"");
    const auto scene = [&](K3DRenderContext &context) {
        K3DLightEntry lights[2] = {};
        lights[0].typeLight = lightTypeAmbient;
        lights[0].rgbColor = 0x404040;
        lights[0].fpBrightness = 1;
        lights[1].typeLight = lightTypeVector;
        lights[1].rgbColor = 0xB0B0B0;
        lights[1].fpBrightness = 1;
        lights[1].vecDirection = K3DFloatVector4(0.3f, 0.4f, 0.866f, 0);
        context.SetLightEntries(lights, 2);
        const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
        const uint32_t tri[3] = {0, 1, 2};
        const K3DFloatVector4 leaning[4] = {
            {-120, -100, 300, 0}, {120, -100, 500, 0}, {-120, 100, 300, 0}, {120, 100, 500, 0}};
        EXPECT_EQ(context.AddIndexedTriangleList(back.get(), 0, 2, 4, leaning, nullptr, nullptr, nullptr, quad), 0);
        const K3DFloatVector4 cutting[3] = {{-100, -80, 400, 0}, {150, -40, 400, 0}, {-40, 110, 400, 0}};
        EXPECT_EQ(context.AddIndexedTriangleList(through.get(), 0, 1, 3, cutting, nullptr, nullptr, nullptr, tri), 0);
        const K3DFloatVector4 corner[3] = {{-118, 62, 200, 0}, {-38, 62, 200, 0}, {-118, 122, 200, 0}};
        const K2DFloatVector uv[3] = {{0, 0}, {32, 0}, {0, 24}};
        EXPECT_EQ(context.AddIndexedTriangleList(&textured, 0, 1, 3, corner, nullptr, uv, nullptr, tri), 0);
    };
    const std::vector<uint32_t> picture = ExpectKindsAgree(scene, 3);
    // Equal lit and shade colours: the light changes no colour.
    EXPECT_EQ(ColourAt(picture, 40, 60), 0x3070B0u);
    EXPECT_EQ(ColourAt(picture, 75, 55), 0xC08030u);
    EXPECT_EQ(ColourAt(picture, 10, 100), 0xF0D0A0u);
}

TEST(SoftwareBufferedRenderer, TiltedVertexColoursFollowTheScreen)
{
    // Both renderers interpolate vertex colours linearly on the screen (the
    // legacy span engine and the software renderer's span rows alike), not
    // perspective-correctly: a triangle tilted in depth matches the
    // screen-space blend of its corners within the rounding of the two
    // fixed-point steppers, and lies far from the perspective-correct blend.
    K3DSurfaceAttribute coloured(0, 0, 0, 0.0f);
    K3DMaterial vertexColoured(coloured);
    const K3DFloatVector4 p[3] = {{-60, -50, 150, 0}, {250, -40, 600, 0}, {-50, 100, 200, 0}};
    const uint32_t rgb[3] = {0xFF0000, 0x00FF00, 0x0000FF};
    const auto scene = [&](K3DRenderContext &context) {
        const Color3D colors[3] = {Color3D(0, rgb[0]), Color3D(0, rgb[1]), Color3D(0, rgb[2])};
        const uint32_t tri[3] = {0, 1, 2};
        EXPECT_EQ(context.AddIndexedTriangleList(&vertexColoured, 0, 1, 3, p, nullptr, nullptr, colors, tri), 0);
    };
    double sx[3], sy[3];
    for (int i = 0; i < 3; ++i)
    {
        sx[i] = 64 + p[i].x * 100 / p[i].z;
        sy[i] = 64 + p[i].y * 100 / p[i].z;
    }
    const double area = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
    for (int kind = 0; kind < 3; ++kind)
    {
        const std::vector<uint32_t> picture = PictureOfKind(kind, scene);
        int screenWorst = 0, perspectiveWorst = 0, inside = 0;
        for (int32_t y = 0; y < kPictureSize; ++y)
            for (int32_t x = 0; x < kPictureSize; ++x)
            {
                // Screen-space weights of the corners at the pixel centre;
                // pixels near the edges are left out.
                double w[3];
                w[1] = ((x - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (y - sy[0])) / area;
                w[2] = ((sx[1] - sx[0]) * (y - sy[0]) - (x - sx[0]) * (sy[1] - sy[0])) / area;
                w[0] = 1 - w[1] - w[2];
                if (w[0] < 0.03 || w[1] < 0.03 || w[2] < 0.03)
                    continue;
                ++inside;
                const double q = w[0] / p[0].z + w[1] / p[1].z + w[2] / p[2].z;
                const uint32_t pixel = picture[size_t(y) * kPictureSize + x];
                for (int c = 0; c < 3; ++c)
                {
                    double screen = 0, perspective = 0;
                    for (int i = 0; i < 3; ++i)
                    {
                        const double v = (rgb[i] >> (8 * c)) & 0xFF;
                        screen += w[i] * v;
                        perspective += w[i] / p[i].z / q * v;
                    }
                    const double value = (pixel >> (8 * c)) & 0xFF;
                    screenWorst = std::max(screenWorst, int(std::lround(std::fabs(value - screen))));
                    perspectiveWorst = std::max(perspectiveWorst, int(std::lround(std::fabs(value - perspective))));
                }
            }
        EXPECT_GT(inside, 1000) << "kind " << kind;
        EXPECT_LE(screenWorst, 6) << "kind " << kind;
        EXPECT_GT(perspectiveWorst, 40) << "kind " << kind;
    }
}

TEST(SoftwareBufferedRenderer, OverBrightLightOnlyBrightensTheStandardRenderer)
{
    // Light above level 256 (ambient 0x40 with a white light almost head on)
    // on a surface whose lit and shade colours are equal: the legacy shading
    // adds the excess level to the added colour, the same in every channel
    // (about 0.866 × 256 + 64 − 256 = 30), while the software renderer's
    // vertex colours stay between the shade and the lit colour.
    K3DSurfaceAttribute attribute(shadingMethodGouraud, 0, 0xC08030, 0.0f);
    attribute.colorShade = attribute.colorBase;
    K3DMaterial material(attribute);
    const auto scene = [&](K3DRenderContext &context) {
        K3DLightEntry lights[2] = {};
        lights[0].typeLight = lightTypeAmbient;
        lights[0].rgbColor = 0x404040;
        lights[0].fpBrightness = 1;
        lights[1].typeLight = lightTypeVector;
        lights[1].rgbColor = 0xFFFFFF;
        lights[1].fpBrightness = 1;
        lights[1].vecDirection = K3DFloatVector4(0.3f, 0.4f, 0.866f, 0);
        context.SetLightEntries(lights, 2);
        const K3DFloatVector4 facing[3] = {{-100, -80, 400, 0}, {150, -40, 400, 0}, {-40, 110, 400, 0}};
        const uint32_t tri[3] = {0, 1, 2};
        EXPECT_EQ(context.AddIndexedTriangleList(&material, 0, 1, 3, facing, nullptr, nullptr, nullptr, tri), 0);
    };
    EXPECT_EQ(ColourAt(PictureOfKind(2, scene), 60, 60), 0xC08030u);
    for (int kind = 0; kind < 2; ++kind)
    {
        const uint32_t pixel = ColourAt(PictureOfKind(kind, scene), 60, 60);
        const int blue = int(pixel & 0xFF) - 0x30, green = int((pixel >> 8) & 0xFF) - 0x80,
                  red = int(pixel >> 16) - 0xC0;
        EXPECT_TRUE(blue >= 26 && blue <= 32 && green == blue && red == blue)
            << "kind " << kind << ": " << std::hex << pixel;
    }
}
