// The effect shaders: built-in names, parameter interfaces, the values
// handed to render buffers, and small full-screen renders of each piece
// into float targets against pictures computed here.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/effect_shader_support.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "tests/threed/support/triangle_list_capture.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;
using nolvix_test::TraceCapture;

using namespace EffectTest;

// Checks the effect shaders on two levels. Some tests need no compiled program: they call the
// weight function directly, or set values on shaders over an unstarted context and read back what
// ApplyUniforms hands to a SettingSink. The others use the live context pLive: they build a
// shader, feed it pictures on texture units and compare the rendered floats with values worked out
// on the CPU. GL work there goes through RunOnLive or the Render helper, and textures made for a
// test are deleted the same way. Expected weights for the blur renders come from the same
// ComputeWeights that the first test checks against the formula.
TEST(EffectShaders, GaussianWeights)
{
    float w[9];
    K3DGaussianBlurShaderInterface::ComputeWeights(1.0, 1.0, w);
    double sum = w[0];
    // The table holds one side of a symmetric kernel: w[0] is the centre tap and is counted once,
    // w[1] to w[8] stand for a tap on either side and are counted twice. That makes 17 taps from 9
    // values.
    for (int i = 1; i < 9; ++i)
        sum += 2.0 * w[i];
    EXPECT_NEAR(1.0, sum, 1e-6);
    // Weight i is exp(-(2i + 1)^2 / 2) over the sum, so the exponents run 0.5, 4.5, 12.5, 24.5.
    // The terms from i = 4 on start at exp(-40.5) and are far below the tolerance, so S leaves
    // them out. S is about 0.6288, which gives w[0] near 0.965 and w[1] near 0.0177.
    const double S = std::exp(-0.5) + 2 * (std::exp(-4.5) + std::exp(-12.5) + std::exp(-24.5));
    EXPECT_NEAR(std::exp(-0.5) / S, w[0], 1e-6);
    EXPECT_NEAR(std::exp(-4.5) / S, w[1], 1e-6);
    // This weight is only about 5.9e-6, so it gets a tighter tolerance than the two before it.
    EXPECT_NEAR(std::exp(-12.5) / S, w[2], 1e-7);
    // Deviation 0 must not end in a division by zero: the whole weight goes to the centre,
    // exactly, which makes the blur a plain copy.
    K3DGaussianBlurShaderInterface::ComputeWeights(0.0, 1.0, w);
    EXPECT_EQ(1.0f, w[0]);
    for (int i = 1; i < 9; ++i)
        EXPECT_EQ(0.0f, w[i]);
}

TEST(EffectShaders, ApplyUniformsHandsTheHeldValuesOver)
{
    // Not compiled: the setters store, the shader's uniforms are absent.
    KGLWin32OpenGLContext none;
    {
        KGLOpenGLSimpleMosaicShader mosaic(&none);
        SettingSink sink;
        mosaic.ApplyUniforms(&sink);
        ASSERT_EQ(1u, sink.settings.size());
        EXPECT_EQ(L"u_vMosaicSize", sink.settings[0].name);
        EXPECT_EQ(K3DCustomShader::typeVec2, sink.settings[0].type);
        // The default cell size is 0.05 in both directions, since no setter has been called.
        EXPECT_EQ((std::vector<float>{0.05f, 0.05f}), sink.settings[0].values);
    }
    {
        KGLOpenGLGaussianBlurShader blur(&none);
        blur.SetSamplingDirection(0.0, 0.5);
        SettingSink sink;
        // The blur shader also derives from its parameter interface, and the call is made through
        // that base. The same holds for the radial blur, the depth blender and the depth drawing
        // below.
        static_cast<K3DGaussianBlurShaderInterface &>(blur).ApplyUniforms(&sink);
        ASSERT_EQ(2u, sink.settings.size());
        EXPECT_EQ(L"u_fpGaussianWeight", sink.settings[0].name);
        EXPECT_EQ(9u, sink.settings[0].count);
        float w[9];
        K3DGaussianBlurShaderInterface::ComputeWeights(1.0, 1.0, w);
        // Without calls to the deviation and gain setters the shader holds the weights for 1.0 and
        // 1.0.
        EXPECT_EQ(std::vector<float>(w, w + 9), sink.settings[0].values);
        EXPECT_EQ((std::vector<float>{0.0f, 0.5f}), sink.settings[1].values);
    }
    {
        KGLOpenGLGaussianRadialBlurShader radial(&none);
        // The scale is handed over as its reciprocal, 1 / 4 = 0.25, while the power goes over
        // unchanged.
        radial.SetBlurScalePower(4.0, 2.0);
        radial.SetSamplingUnit(3.0);
        SettingSink sink;
        static_cast<K3DGaussianRadialBlurShaderInterface &>(radial).ApplyUniforms(&sink);
        ASSERT_EQ(4u, sink.settings.size());
        EXPECT_EQ(L"u_vRadialCenter", sink.settings[1].name);
        EXPECT_EQ(L"u_fpBlurScale", sink.settings[2].name);
        EXPECT_EQ(std::vector<float>{0.25f}, sink.settings[2].values);
        EXPECT_EQ(L"u_fpBlurPower", sink.settings[3].name);
        EXPECT_EQ(std::vector<float>{2.0f}, sink.settings[3].values);
    }
    {
        KGLOpenGLDepthBlenderShader blender(&none);
        SettingSink before;
        static_cast<K3DDepthBlenderShaderInterface &>(blender).ApplyUniforms(&before);
        ASSERT_EQ(7u, before.settings.size());
        const wchar_t *names[7] = {L"u_samplerDepth",     L"u_vDepthTextureScale", L"u_fpFocusDepth",
                                   L"u_fpFocusNearRange", L"u_fpFocusFarRange",    L"u_fpPersM22",
                                   L"u_fpPersM23"};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(names[i], before.settings[i].name);
        EXPECT_EQ(nullptr, before.settings[0].pointer);
        EXPECT_EQ((std::vector<float>{1.0f, 1.0f}), before.settings[1].values);
        // Ranges are kept as reciprocals here too, so the defaults 10.0 and 0.01 stand for a near
        // range of 0.1 and a far range of 100.
        EXPECT_EQ(std::vector<float>{10.0f}, before.settings[3].values);
        EXPECT_EQ(std::vector<float>{0.01f}, before.settings[4].values);

        blender.SetFocusRange(10.0, 100.0);
        std::unique_ptr<KGLSmartImage> depth(
            new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 1920, 1080).release()));
        blender.SetDepthTexture(depth.get());
        // Taking the texture away clears the pointer but leaves the texel scale of the last
        // picture, 1/1920 by 1/1080. The checks below pin down both halves of that.
        blender.SetDepthTexture(nullptr);
        SettingSink after;
        static_cast<K3DDepthBlenderShaderInterface &>(blender).ApplyUniforms(&after);
        ASSERT_EQ(7u, after.settings.size());
        EXPECT_EQ(nullptr, after.settings[0].pointer);
        EXPECT_EQ((std::vector<float>{1.0f / 1920, 1.0f / 1080}), after.settings[1].values);
        // SetFocusRange(10, 100) stores 1/10 and 1/100. The far value equals its default, so the
        // near one is what shows that the setter took effect.
        EXPECT_EQ(std::vector<float>{0.1f}, after.settings[3].values);
        EXPECT_EQ(std::vector<float>{0.01f}, after.settings[4].values);
    }
    {
        KGLOpenGLMixedGroundShader ground(&none);
        std::unique_ptr<KGLSmartImage> mix(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 4, 4).release()));
        ground.SetMixTexture(mix.get());
        ground.SetMixDensity(2.0, 3.0);
        SettingSink sink;
        ground.ApplyUniforms(&sink);
        ASSERT_EQ(3u, sink.settings.size());
        EXPECT_EQ(L"u_samplerMix", sink.settings[0].name);
        // The sink receives the very image given to the setter, so the image has to outlive the
        // shader's use of it. The ground sampler was never set and goes over as null, but it still
        // takes its place in the list.
        EXPECT_EQ(mix.get(), sink.settings[0].pointer);
        EXPECT_EQ(L"u_samplerGround", sink.settings[1].name);
        EXPECT_EQ(nullptr, sink.settings[1].pointer);
        EXPECT_EQ((std::vector<float>{2.0f, 3.0f}), sink.settings[2].values);
        // The stereo compositions hold nothing to hand over.
        KGLOpenGLAnaglyphShader anaglyph(&none);
        KGLOpenGLInterleaveShader interleave(&none);
        // Both shaders write into one sink, so a single empty check at the end covers the two of
        // them.
        SettingSink empty;
        anaglyph.ApplyUniforms(&empty);
        interleave.ApplyUniforms(&empty);
        EXPECT_TRUE(empty.settings.empty());
    }
    {
        KGLOpenGLDrawWithDepthShader draw(&none);
        std::unique_ptr<KGLSmartImage> depth(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 4, 4).release()));
        draw.SetDepthTexture(depth.get());
        float m[16];
        // Numbering the elements 1 to 16 in row order makes a transposition visible: the first
        // column is m[0], m[4], m[8], m[12], which reads 1, 5, 9, 13.
        for (int i = 0; i < 16; ++i)
            m[i] = (float)(i + 1);
        draw.SetSamplePerspective(m);
        SettingSink sink;
        static_cast<K3DDrawWithDepthShaderInterface &>(draw).ApplyUniforms(&sink);
        ASSERT_EQ(2u, sink.settings.size());
        EXPECT_EQ(depth.get(), sink.settings[0].pointer);
        EXPECT_EQ(K3DCustomShader::typeMat4, sink.settings[1].type);
        // The matrix form writes column after column.
        EXPECT_EQ((std::vector<float>{1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}), sink.settings[1].values);
    }
}

TEST(EffectShaders, BuiltInNamesBuildOnceAndCastToTheirInterfaces)
{
    LIVE_OR_SKIP();
    K3DCustomShader *pBlur = pLive->GetShader(L"GAUSSIAN_BLUR_1X9");
    ASSERT_NE(nullptr, pBlur);
    // A second request must return the same object, and FindCustomShader must know it too, so the
    // first request both built the shader and registered it.
    EXPECT_EQ(pBlur, pLive->GetShader(L"GAUSSIAN_BLUR_1X9"));
    EXPECT_EQ(pBlur, pLive->FindCustomShader(L"GAUSSIAN_BLUR_1X9"));
    EXPECT_TRUE(pBlur->IsKindOf(&KGLOpenGLCustomShader::m_RuntimeClass));
    EXPECT_TRUE(pBlur->IsKindOf(&K3DShaderParameterInterface::m_RuntimeClass));
    K3DGaussianBlurShaderInterface *pInterface = static_cast<K3DGaussianBlurShaderInterface *>(
        pBlur->DynamicCast(&K3DGaussianBlurShaderInterface::m_RuntimeClass));
    ASSERT_NE(nullptr, pInterface);
    // With several bases the interface part need not start at the object's own address. Comparing
    // with the compiler's static_cast proves that DynamicCast returns the adjusted pointer and not
    // merely a non-null one.
    EXPECT_EQ(static_cast<K3DGaussianBlurShaderInterface *>(static_cast<KGLOpenGLGaussianBlurShader *>(pBlur)),
              pInterface);
    // A cast to an interface this shader does not implement has to give null, even though both
    // interfaces belong to shader parameters.
    EXPECT_EQ(nullptr, pBlur->DynamicCast(&K3DDepthBlenderShaderInterface::m_RuntimeClass));

    struct Row
    {
        const wchar_t *name;
        const NSLRuntimeClass *pClass;
    } rows[] = {
        {L"SIMPLE_WIRE_FRAME", &KGLOpenGLSimpleTriangle2LineShader::m_RuntimeClass},
        {L"SIMPLE_UV_WIRE_FRAME", &KGLOpenGLSimpleTriangle2UVLineShader::m_RuntimeClass},
        {L"DRAW_WITH_DEPTH", &K3DDrawWithDepthShaderInterface::m_RuntimeClass},
        {L"GAUSSIAN_RADIAL_BLUR_X9", &K3DGaussianRadialBlurShaderInterface::m_RuntimeClass},
        {L"DEPTH_BLENDER", &K3DDepthBlenderShaderInterface::m_RuntimeClass},
        {L"SIMPLE_MOSAIC", &KGLOpenGLSimpleMosaicShader::m_RuntimeClass},
    };
    for (const Row &row : rows)
    {
        if (!pLive->HasGeometryShader() && row.pClass == &KGLOpenGLSimpleTriangle2LineShader::m_RuntimeClass)
            continue;
        K3DCustomShader *p = pLive->GetShader(row.name);
        ASSERT_NE(nullptr, p) << Narrow(row.name);
        EXPECT_NE(nullptr, p->DynamicCast(row.pClass)) << Narrow(row.name);
    }
    // The default names stay the default shaders'; others answer null.
    EXPECT_FALSE(pLive->GetShader(L"DEFAULT_PHONG")->IsKindOf(&KGLOpenGLCustomShader::m_RuntimeClass));
    // Names are matched with their case, so the lower-case spelling finds nothing. A null name is
    // answered with null as well.
    EXPECT_EQ(nullptr, pLive->GetShader(L"gaussian_blur_1x9"));
    EXPECT_EQ(nullptr, pLive->GetShader(nullptr));
}

TEST(EffectShaders, FailedBuildsAreTracedAndBinariesServeTheNextContext)
{
    LIVE_OR_SKIP();
    SwitchGuard switches;
    K3DShaderBinaryLibrary library;
    // Builds from here on leave their program binaries in this local library, which is where the
    // FindBinary check below looks for them.
    K3DShaderBinaryLibrary::SetDefault(&library);
    {
        // A context of its own, so that no registered shader answers first.
        KGLWin32OpenGLContext context;
        if (context.Start(nullptr) != 0)
            GTEST_SKIP() << "no second OpenGL context";
        {
            // The build is made to fail only while this guard lives. Its scope ends before the
            // next request, so the same context can then build the shader.
            CapabilityGuard off(false);
            TraceCapture trace;
            EXPECT_EQ(nullptr, context.GetShader(L"DEPTH_BLENDER"));
            EXPECT_NE(std::string::npos, trace.Text().find("failed to make custom shader 'DEPTH_BLENDER'\n"));
            // A failed build must not be registered. Otherwise the later request would find the
            // failed entry instead of trying again.
            EXPECT_EQ(nullptr, context.FindCustomShader(L"DEPTH_BLENDER"));
        }
        EXPECT_NE(nullptr, context.GetShader(L"DEPTH_BLENDER"));
        context.Stop();
    }
    // Without a binary format the driver cannot give a program back as a binary, so there is
    // nothing stored to test and the test ends here.
    if (!pLive->HasProgramBinaryFormats())
        return;
    // The binary the build left (no shadow maps in this shader) serves
    // the next context without a compile.
    ASSERT_NE(nullptr, library.FindBinary(L"DEPTH_BLENDER", K3DShaderBinary::kindOpenGL));
    KGLWin32OpenGLContext next;
    ASSERT_EQ(0, next.Start(nullptr));
    TraceCapture trace;
    K3DCustomShader *p = next.GetShader(L"DEPTH_BLENDER");
    ASSERT_NE(nullptr, p);
    // The trace is the evidence: a build from source would have written the compiling message. The
    // uniform lookup that follows shows that the uniform table is filled for a program loaded from
    // its binary as well.
    EXPECT_EQ(std::string::npos, trace.Text().find("compiling custom shader 'DEPTH_BLENDER'")) << trace.Text();
    EXPECT_NE(-1, p->FindUniform(L"u_fpFocusDepth"));
    next.Stop();
}

TEST(EffectShaders, UnnamedMembersCompile)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLAnaglyphShader> anaglyph(pLive);
    EXPECT_EQ(0, anaglyph.nResult) << Narrow(anaglyph->GetCompileLog());
    Built<KGLOpenGLInterleaveShader> interleave(pLive);
    EXPECT_EQ(0, interleave.nResult) << Narrow(interleave->GetCompileLog());
    EXPECT_NE(-1, interleave->FindUniform(L"u_bVertical"));
    EXPECT_NE(-1, interleave->FindUniform(L"u_bOddLine"));
    Built<KGLOpenGLMixedGroundShader> ground(pLive);
    EXPECT_EQ(0, ground.nResult) << Narrow(ground->GetCompileLog());
    EXPECT_NE(-1, ground->FindUniform(L"u_samplerMix"));
    EXPECT_NE(-1, ground->FindUniform(L"u_vMixDensity"));
    // The ground is the 3D material texture: its own sampler is dropped.
    EXPECT_EQ(-1, ground->FindUniform(L"u_samplerGround"));
    // Setting the ground texture must be harmless although the linked program has no such sampler.
    ground->SetGroundTexture(nullptr);
    // Location -1 is what FindUniform gives for an absent name. Setting through it reports 1 and
    // not the 0 of a successful set.
    EXPECT_EQ(1, ground->SetUniform(-1, K3DCustomShader::typeSampler, nullptr, 0));
}

TEST(EffectShaders, GaussianBlurRenders)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLGaussianBlurShader> blur(pLive);
    ASSERT_EQ(0, blur.nResult) << Narrow(blur->GetCompileLog());
    // The weights are in the table from the link on.
    float w[9];
    K3DGaussianBlurShaderInterface::ComputeWeights(1.0, 1.0, w);
    EXPECT_EQ(std::vector<float>(w, w + 9), Stored(*blur.pShader, L"u_fpGaussianWeight"));
    // The held gain changes nothing; another one does.
    RunOnLive([&] { blur->FlushUniforms(); });
    blur->SetGain(1.0);
    EXPECT_FALSE(blur->IsUniformsChanged());
    blur->SetGain(2.0);
    EXPECT_TRUE(blur->IsUniformsChanged());
    // The gain goes back to 1 because the renders below are compared with weights computed for
    // that gain.
    blur->SetGain(1.0);

    const int N = 32;
    // Deviation 0 copies the picture.
    std::vector<float> values(N * N);
    // Neighbouring texels differ strongly: the row starts 0, 0.37, 0.74, 0.10. A sample shifted by
    // a texel or mixed with its neighbour could not pass the exact comparison below.
    for (int i = 0; i < N * N; ++i)
        values[i] = (float)((i * 37) % 101) / 100.0f;
    const std::vector<float> picture = Gray(values);
    blur->SetDeviation(0.0);
    // The direction is the step between taps in texture coordinates, so 1/32 along x moves one
    // texel at a time.
    blur->SetSamplingDirection(1.0 / N, 0.0);
    GLuint texture = 0;
    RunOnLive([&] { texture = Picture(0, N, N, picture); });
    std::vector<float> copy =
        Render(*blur.pShader, N, N, FullQuad(), [&](KGLOpenGLDefaultShader &s) { BindPictures(s, false); });
    EXPECT_EQ(picture, copy);

    // Two passes over an impulse: the product of the 17-tap weights.
    std::vector<float> impulse(N * N, 0.0f);
    impulse[16 * N + 16] = 1.0f;
    blur->SetDeviation(1.5);
    K3DGaussianBlurShaderInterface::ComputeWeights(1.5, 1.0, w);
    // The old texture is deleted and the new one made on unit 0 inside the live context, as both
    // are GL calls.
    RunOnLive([&] {
        DeleteTexture(texture);
        texture = Picture(0, N, N, Gray(impulse));
    });
    std::vector<float> first =
        Render(*blur.pShader, N, N, FullQuad(), [&](KGLOpenGLDefaultShader &s) { BindPictures(s, false); });
    RunOnLive([&] {
        DeleteTexture(texture);
        // The output of the first pass is the source of the second. It already has four floats a
        // pixel, so it goes in without Gray.
        texture = Picture(0, N, N, first);
    });
    // Only the direction changes between the passes; deviation and gain stay, so both use the same
    // weights.
    blur->SetSamplingDirection(0.0, 1.0 / N);
    std::vector<float> second =
        Render(*blur.pShader, N, N, FullQuad(), [&](KGLOpenGLDefaultShader &s) { BindPictures(s, false); });
    RunOnLive([&] { DeleteTexture(texture); });
    // Taps reach eight texels to either side, so anything farther from the impulse must be exactly
    // uncovered. Pixel (18, 15), for example, expects w[2] * w[1]. The impulse at 16 spreads over
    // 8 to 24, which keeps the picture's border out of the result.
    auto weight = [&](int d) { return std::abs(d) <= 8 ? w[std::abs(d)] : 0.0f; };
    double maxError = 0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
        {
            const double expected = (double)weight(x - 16) * weight(y - 16);
            // Pixels are RGBA, so the factor 4 picks the red channel.
            maxError = std::max(maxError, std::abs(expected - second[(y * N + x) * 4]));
        }
    EXPECT_LT(maxError, 1e-6);
}

TEST(EffectShaders, RadialBlurStepsGrowWithTheDistance)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLGaussianRadialBlurShader> radial(pLive);
    ASSERT_EQ(0, radial.nResult) << Narrow(radial->GetCompileLog());
    // Texture coordinates in texels: 17 across, the centre on texel 0.
    const int W = 17;
    QuadVertices quad = FullQuad();
    for (int i = 0; i < 4; ++i)
        quad.coord[i][0] *= W;
    // Pixel x is sampled at its middle, x + 0.5 texels, so with the centre at 0.5 its distance is
    // just x. The single row lies at 0.5 vertically and adds no distance of its own.
    radial->SetRadialCenter(0.5, 0.5);
    radial->SetSamplingUnit(1.0);
    // The tap step is (distance / 4)^2 times the sampling unit of 1: distance 4 gives 1 texel and
    // distance 8 gives 2^2 = 4.
    radial->SetBlurScalePower(4.0, 2.0);
    std::vector<float> values(W);
    for (int i = 0; i < W; ++i)
        values[i] = (float)((i * 7) % 11) / 10.0f;
    float w[9];
    K3DGaussianBlurShaderInterface::ComputeWeights(1.0, 1.0, w);
    GLuint texture = 0;
    RunOnLive([&] { texture = Picture(0, W, 1, Gray(values)); });
    std::vector<float> out = Render(*radial.pShader, W, 1, quad, [&](KGLOpenGLDefaultShader &s) {
        BindPictures(s, false);
        Uniform2f(s, "u_vMaterialTextureScale", 1.0f / W, 1.0f);
    });
    RunOnLive([&] { DeleteTexture(texture); });
    // Samples outside the row repeat its end texels. Pixel 8 with step 4 needs this: its third tap
    // on the right would be texel 20 and reads texel 16.
    auto at = [&](int x) { return values[std::min(std::max(x, 0), W - 1)]; };
    // Distance 4: one texel a step; distance 8: four.
    for (int x : {4, 8})
    {
        const int step = x == 4 ? 1 : 4;
        double expected = w[0] * at(x);
        for (int k = 1; k < 9; ++k)
            expected += w[k] * (at(x - k * step) + at(x + k * step));
        EXPECT_NEAR(expected, out[x * 4], 1e-5) << x;
    }
}

TEST(EffectShaders, DepthBlenderWeighsByTheDistanceFromTheFocus)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLDepthBlenderShader> blender(pLive);
    ASSERT_EQ(0, blender.nResult) << Narrow(blender->GetCompileLog());
    EXPECT_EQ(std::vector<float>{10.0f}, Stored(*blender.pShader, L"u_fpFocusNearRange"));
    blender->SetFocusRange(10.0, 100.0);
    // The setter writes into the stored uniform table at once, without waiting for a flush.
    EXPECT_EQ(std::vector<float>{0.1f}, Stored(*blender.pShader, L"u_fpFocusNearRange"));
    EXPECT_EQ(std::vector<float>{0.01f}, Stored(*blender.pShader, L"u_fpFocusFarRange"));
    // Depth 0xBF in the first channel everywhere.
    std::unique_ptr<KGLSmartImage> depth(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 4, 4).release()));
    KGLImageBuffer *p = depth->GetImageBuffer();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            // The value 0xBF lies in the red byte of the ARGB word, the channel the shader reads
            // as depth. Rows are reached through pitchLine and not through the width, since a line
            // may be padded.
            const uint32_t argb = 0xFFBF0000u;
            memcpy(p->ptrBuffer + y * p->pitchLine + x * 4, &argb, 4);
        }
    blender->SetDepthTexture(depth.get());
    EXPECT_EQ((std::vector<float>{0.25f, 0.25f}), Stored(*blender.pShader, L"u_vDepthTextureScale"));
    const float s = 191.0f / 255.0f;
    const float m22 = 1.0f, m23 = -10.0f;
    // This inverts the projection, ndc = m22 + m23 / z. With s = 191/255 the ndc value is about
    // 0.498, so z is -10 / -0.502, or about 19.92.
    const float z = m23 / ((s * 2.0f - 1.0f) - m22);
    blender->SetPerspectiveDepth(m22, m23);
    GLuint texture = 0;
    // The picture's alpha is 0 on purpose: the alpha check below can only pass if the output alpha
    // is the weight itself and not taken from the picture.
    RunOnLive([&] { texture = Picture(0, 1, 1, {1.0f, 0.5f, 0.25f, 0.0f}); });
    struct Row
    {
        float focus, weight;
    } rows[] = {{z, 0.0f}, {z - 50.0f, 0.5f}, {z + 5.0f, 0.5f}, {z - 500.0f, 1.0f}};
    // The weight is the distance from the focus over the range on that side, cut off at 1. Depth
    // 50 beyond the focus gives 50/100 and depth 5 before it gives 5/10, both 0.5; 500 beyond
    // would be 5 and becomes 1.
    for (const Row &row : rows)
    {
        blender->SetFocusDepth(row.focus);
        blender->SetDepthTexture(depth.get());
        std::vector<float> out =
            Render(*blender.pShader, 2, 2, FullQuad(), [&](KGLOpenGLDefaultShader &sh) { BindPictures(sh, false); });
        EXPECT_NEAR(row.weight, out[0], 1e-4) << row.focus;
        EXPECT_NEAR(row.weight * 0.5f, out[1], 1e-4) << row.focus;
        EXPECT_NEAR(row.weight, out[3], 1e-4) << row.focus;
    }
    // The shader is ended before the depth image gives up its buffer interface, and both happen
    // inside the live context.
    RunOnLive([&] {
        DeleteTexture(texture);
        blender->EndShader();
        depth->ReleaseBufferInterface(0x1000000);
    });
}

TEST(EffectShaders, MosaicShowsTwentyCellsAcross)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLSimpleMosaicShader> mosaic(pLive);
    ASSERT_EQ(0, mosaic.nResult) << Narrow(mosaic->GetCompileLog());
    // The program starts from the default size, without any setter.
    EXPECT_EQ((std::vector<float>{0.05f, 0.05f}), Stored(*mosaic.pShader, L"u_vMosaicSize"));
    // The screen copy: cell m holds m over its texels and the one to the
    // left of them, so a sample on a cell's edge reads the cell either way.
    const int T = 80, W = 40;
    std::vector<float> copy(T);
    for (int i = 0; i < T; ++i)
        copy[i] = (float)((i + 1) / 4);
    GLuint texture = 0;
    RunOnLive([&] { texture = Picture(3, T, 1, Gray(copy)); });
    std::vector<float> out = Render(*mosaic.pShader, W, 1, FullQuad(),
                                    [&](KGLOpenGLDefaultShader &s) { Uniform1i(s, "u_samplerViewportMapping", 3); });
    RunOnLive([&] { DeleteTexture(texture); });
    for (int x = 0; x < W; ++x)
        EXPECT_EQ((float)(x / 2), out[x * 4]) << x;
}

TEST(EffectShaders, AnaglyphAndInterleave)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLAnaglyphShader> anaglyph(pLive);
    ASSERT_EQ(0, anaglyph.nResult) << Narrow(anaglyph->GetCompileLog());
    GLuint right = 0, left = 0;
    RunOnLive([&] {
        // The right picture is black on unit 0 and the left one white on unit 1. Each is a single
        // texel, so a result depends only on which eye was chosen and not on where it was sampled.
        right = Picture(0, 1, 1, {0.0f, 0.0f, 0.0f, 1.0f});
        left = Picture(1, 1, 1, {1.0f, 1.0f, 1.0f, 1.0f});
    });
    std::vector<float> out =
        Render(*anaglyph.pShader, 1, 1, FullQuad(), [&](KGLOpenGLDefaultShader &s) { BindPictures(s, true); });
    // Red comes from the left picture, green and blue from the right one.
    EXPECT_EQ((std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}), out);

    Built<KGLOpenGLInterleaveShader> interleave(pLive);
    ASSERT_EQ(0, interleave.nResult) << Narrow(interleave->GetCompileLog());
    const int32_t one = 1, zero = 0;
    for (int32_t odd : {0, 1})
    {
        EXPECT_EQ(0, interleave->SetUniform(L"u_bVertical", K3DCustomShader::typeInt, &one, 1));
        EXPECT_EQ(0, interleave->SetUniform(L"u_bOddLine", K3DCustomShader::typeInt, odd ? &one : &zero, 1));
        out = Render(*interleave.pShader, 4, 1, FullQuad(), [&](KGLOpenGLDefaultShader &s) { BindPictures(s, true); });
        for (int x = 0; x < 4; ++x)
        {
            // Column 0 shows the left picture unless the odd-line switch
            // turns the choice round.
            const bool bRight = ((x % 2) == 1) != (odd != 0);
            EXPECT_EQ(bRight ? 0.0f : 1.0f, out[x * 4]) << x << " odd " << odd;
        }
    }
    RunOnLive([&] {
        DeleteTexture(right);
        DeleteTexture(left);
    });
}

namespace {

// A triangle from (-0.6, -0.6) to (0.6, -0.6) and (-0.6, 0.6); the quad's
// second triangle is collapsed onto its last corner.
QuadVertices Triangle(bool bEqualCoordinates)
{
    // Starting from the full quad keeps whatever else its vertices carry; only positions and
    // coordinates are replaced. Coordinates are the positions moved from -1 .. 1 to 0 .. 1, so
    // -0.6 becomes 0.2 and 0.6 becomes 0.8. The equal form puts all of them on one point, which
    // leaves the triangle without area in texture space.
    QuadVertices q = FullQuad();
    const float corners[4][2] = {{-0.6f, -0.6f}, {0.6f, -0.6f}, {-0.6f, 0.6f}, {-0.6f, 0.6f}};
    for (int i = 0; i < 4; ++i)
    {
        q.position[i][0] = corners[i][0];
        q.position[i][1] = corners[i][1];
        q.coord[i][0] = bEqualCoordinates ? 0.5f : corners[i][0] * 0.5f + 0.5f;
        q.coord[i][1] = bEqualCoordinates ? 0.5f : corners[i][1] * 0.5f + 0.5f;
    }
    return q;
}

// Whether any pixel within one of (x, y) of a 32 x 32 picture is lit.
bool LitNear(const std::vector<float> &pixels, float nx, float ny)
{
    // Clip coordinates become pixel indices: (0, -0.6) falls into pixel (16, 6). The pixel of
    // slack on each side allows for how a driver rasterises lines.
    const int cx = (int)std::floor((nx * 0.5f + 0.5f) * 32), cy = (int)std::floor((ny * 0.5f + 0.5f) * 32);
    for (int y = cy - 1; y <= cy + 1; ++y)
        for (int x = cx - 1; x <= cx + 1; ++x)
            if (x >= 0 && y >= 0 && x < 32 && y < 32 && pixels[(y * 32 + x) * 4] > 0.5f)
                return true;
    return false;
}

} // namespace

TEST(EffectShaders, WireFramesDrawTheEdges)
{
    LIVE_OR_SKIP();
    if (!pLive->HasGeometryShader())
        GTEST_SKIP() << "the driver has no geometry shaders";
    Built<KGLOpenGLSimpleTriangle2LineShader> wire(pLive);
    ASSERT_EQ(0, wire.nResult) << Narrow(wire->GetCompileLog());
    // Edges must appear even when all three texture coordinates coincide, so the drawing may not
    // depend on them.
    for (bool bEqual : {false, true})
    {
        std::vector<float> out = Render(*wire.pShader, 32, 32, Triangle(bEqual),
                                        [&](KGLOpenGLDefaultShader &s) { Uniform1i(s, "u_bMaterialTexture", 1); });
        // The three lit points are the middles of the bottom, left and slanted edges. The point
        // (-0.3, -0.3) lies inside and must stay dark, or the triangle was filled.
        EXPECT_TRUE(LitNear(out, 0.0f, -0.6f)) << bEqual;
        EXPECT_TRUE(LitNear(out, -0.6f, 0.0f)) << bEqual;
        EXPECT_TRUE(LitNear(out, 0.0f, 0.0f)) << bEqual;
        EXPECT_FALSE(LitNear(out, -0.3f, -0.3f)) << bEqual;
    }

    // The UV layout: the triangle's coordinates (0.2 .. 0.8) as clip
    // positions, wherever its vertices are.
    Built<KGLOpenGLSimpleTriangle2UVLineShader> uv(pLive);
    ASSERT_EQ(0, uv.nResult) << Narrow(uv->GetCompileLog());
    std::vector<float> out = Render(*uv.pShader, 32, 32, Triangle(false),
                                    [&](KGLOpenGLDefaultShader &s) { Uniform1i(s, "u_bMaterialTexture", 1); });
    EXPECT_TRUE(LitNear(out, 0.5f, 0.2f));
    EXPECT_TRUE(LitNear(out, 0.2f, 0.5f));
    // The bottom edge of the triangle's real position must be dark here, which shows that the
    // coordinates and not the positions were drawn.
    EXPECT_FALSE(LitNear(out, 0.0f, -0.6f));
    // The pixels looked at run from 20 to 22, just inside the edges that lie in pixel 19, so this
    // also fails if the outline is filled or much thicker than a line.
    EXPECT_FALSE(LitNear(out, 0.35f, 0.35f));
}

TEST(EffectShaders, DrawWithDepthWritesTheComputedDepth)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLDrawWithDepthShader> draw(pLive);
    ASSERT_EQ(0, draw.nResult) << Narrow(draw->GetCompileLog());
    // Depth sample s = 0x80 / 255 under a sample perspective with m22 = 2,
    // m23 = -3, m32 = 1, m33 = 0; the drawing's own projection maps view
    // z to clip z = z / 8 (w = 1).
    std::unique_ptr<KGLSmartImage> depth(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 4, 4).release()));
    KGLImageBuffer *p = depth->GetImageBuffer();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const uint32_t argb = 0xFF800000u;
            memcpy(p->ptrBuffer + y * p->pitchLine + x * 4, &argb, 4);
        }
    const float pers[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, -3, 0, 0, 1, 0};
    draw->SetSamplePerspective(pers);
    draw->SetDepthTexture(depth.get());
    const float ndc = (128.0f / 255.0f) * 2.0f - 1.0f;
    // Solves ndc = (m22 * z + m23) / (m32 * z + m33) for z. With ndc about 0.0039 this gives z
    // near 1.503, so the depth expected in the buffer is near 0.5939.
    const float z = (-3.0f - 0.0f * ndc) / (1.0f * ndc - 2.0f);
    const float expected = (z / 8.0f) * 0.5f + 0.5f;
    // No depth value can be negative, so a read that never happens cannot pass for a result.
    float written = -1.0f;
    RunOnLive([&] {
        GLuint frameBuffer = 0, color = 0, depthTexture = 0;
        GL::glGenFramebuffers(1, &frameBuffer);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
        glGenTextures(1, &color);
        glGenTextures(1, &depthTexture);
        // The attachments are set up on unit 15, which keeps them away from the low units used for
        // the shader's pictures. Unit 0 is made active again before drawing.
        GL::glActiveTexture(GL_TEXTURE15);
        glBindTexture(GL_TEXTURE_2D, color);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 2, 2, 0, GL_RGBA, GL_FLOAT, nullptr);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
        glBindTexture(GL_TEXTURE_2D, depthTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 2, 2, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthTexture, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        GL::glActiveTexture(GL_TEXTURE0);
        glViewport(0, 0, 2, 2);
        // The cleared depth of 1.0 is well away from the expected 0.5939, so a draw that writes
        // nothing is noticed.
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // GL writes no depth while the depth test is off, so it is enabled even though no
        // comparison is wanted; GL_ALWAYS then lets every fragment through.
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_ALWAYS);
        glDepthMask(GL_TRUE);
        DrawQuad(*draw.pShader, FullQuad(), [&](KGLOpenGLDefaultShader &s) {
            float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.125f, 0, 0, 0, 0, 1};
            UniformMatrix4(s, "u_mat4PerspectiveView", projection);
            // The sample perspective and depth texture set earlier have to reach the program
            // before the quad is drawn, and this flush hands them over.
            draw->FlushUniforms();
        });
        // The value is read while the frame buffer is still bound. After that the depth state goes
        // back to GL's defaults, so that later tests on the shared context are not affected.
        glReadPixels(0, 0, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &written);
        glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        draw->EndShader();
        GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::glDeleteFramebuffers(1, &frameBuffer);
        glDeleteTextures(1, &color);
        glDeleteTextures(1, &depthTexture);
        depth->ReleaseBufferInterface(0x1000000);
    });
    EXPECT_NEAR(expected, written, 1e-5);
}
