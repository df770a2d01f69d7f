// The software buffered renderer: recording and replay into the embedded
// software renderer, the order of direct 2D drawing, the capacity answer,
// renderer kind 2 and the setters that reach both sides.
#include "threed/render/k3d_software_buffered_renderer.h"

#include "software_render_support.h"
#include "threed/model/k3d_render_context.h"

#include <gtest/gtest.h>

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
