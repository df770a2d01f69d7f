// The deferred-light, screen-space GI and water effect shaders: their
// setters read back from the uniform table, the values handed to render
// buffers, and small renders over a G-buffer written here against the
// light computed on the CPU.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"
#include "tests/kovaragl_opengl/effect_shader_support.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"

#include <gtest/gtest.h>
#include <cmath>
#include <memory>

using namespace EffectTest;

namespace {

// The image a sampler record holds.
const void *StoredImage(KGLOpenGLCustomShader &s, const wchar_t *pwszName)
{
    const int32_t i = s.FindUniform(pwszName);
    // An undeclared name gives an all-ones pointer rather than null, so a check that expects a
    // null image fails when the uniform itself is missing.
    if (i < 0)
        return reinterpret_cast<const void *>(-1);
    const void *p = nullptr;
    // A sampler's record holds the image pointer as its bytes, so the pointer is copied out; the
    // image behind it is not touched.
    memcpy(&p, s.GetUniformRecord((uint32_t)i)->value.GetData(), sizeof(p));
    return p;
}

int32_t StoredInt(KGLOpenGLCustomShader &s, const wchar_t *pwszName)
{
    const int32_t i = s.FindUniform(pwszName);
    // The value -12345 stands for an undeclared name. Comparisons here expect 0, 1, 6 or 8, so a
    // missing uniform cannot pass as one of them.
    int32_t v = -12345;
    if (i >= 0)
        memcpy(&v, s.GetUniformRecord((uint32_t)i)->value.GetData(), sizeof(v));
    return v;
}

void ExpectNear(const std::vector<float> &expected, const std::vector<float> &actual, float tolerance,
                const char *pszWhat)
{
    // A size mismatch ends this helper before the loop could index past the shorter list. The
    // assertion returns from the helper alone, so the calling test goes on with its next check.
    ASSERT_EQ(expected.size(), actual.size()) << pszWhat;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i], actual[i], tolerance) << pszWhat << " [" << i << "]";
}

K3DLightEntry Light(uint32_t type, uint32_t rgb, float brightness, float power, const float *pPosition,
                    const float *pDirection, float angle, float gradation)
{
    // Value initialisation zeroes the fields that are not set below. The direction goes in as
    // given, not normalised; the tests rely on SetLight to do that.
    K3DLightEntry light{};
    light.typeLight = type;
    light.rgbColor = rgb;
    light.fpBrightness = brightness;
    light.fpAttenuationPower = power;
    light.vecPosition = K3DFloatVector4(pPosition[0], pPosition[1], pPosition[2], 0);
    light.vecDirection = K3DFloatVector4(pDirection[0], pDirection[1], pDirection[2], 0);
    light.fpAngle = angle;
    light.fpGradation = gradation;
    return light;
}

// Binds a float layer on the unit of the shader's sampler uniform (after
// the shader's own upload, which binds nothing for a null image).
void BindLayer(KGLOpenGLCustomShader &s, const wchar_t *pwszName, GLuint texture)
{
    const int32_t i = s.FindUniform(pwszName);
    // Returning here keeps a negative index away from GetUniformRecord. The caller's drawing goes
    // on without the layer, so later pixel checks may fail as well.
    ASSERT_GE(i, 0) << Narrow(pwszName);
    GL::glActiveTexture(GL_TEXTURE0 + KGLOpenGLCustomShader::GetSlotUnit((uint32_t)s.GetUniformRecord(i)->firstSlot));
    glBindTexture(GL_TEXTURE_2D, texture);
    // Unit 0 is made active again because the callers bind the material texture right afterwards
    // without choosing a unit.
    GL::glActiveTexture(GL_TEXTURE0);
}

// Draws the full quad into a w x h float target of n targets with the
// material texture on unit 0 and the layers bound by name; every target's
// pixels.
std::vector<std::vector<float>> RenderLayers(KGLOpenGLCustomShader &shader, int w, int h, int n, GLuint material,
                                             const std::vector<std::pair<const wchar_t *, GLuint>> &layers)
{
    std::vector<std::vector<float>> out;
    // GL calls have to run on the thread that owns the context, so the whole drawing goes in as
    // one piece of work. The result vector is captured by reference and returned straight after,
    // which relies on RunOnLive having finished by then.
    RunOnLive([&] {
        FloatTarget target(w, h, n);
        target.Bind();
        DrawQuad(shader, FullQuad(), [&](KGLOpenGLDefaultShader &s) {
            BindPictures(s, false);
            // The upload comes before the layers are bound. It sets up the sampler units from the
            // shader's image records, which would otherwise work on units already prepared by
            // hand.
            shader.FlushUniforms();
            for (const auto &layer : layers)
                BindLayer(shader, layer.first, layer.second);
            // Bound last, on unit 0, which BindLayer leaves active; BindPictures has pointed the
            // material sampler at that unit.
            glBindTexture(GL_TEXTURE_2D, material);
        });
        // The pixels are read while the target is still bound; Unbind and EndShader follow once
        // the copies are in memory.
        for (int i = 0; i < n; ++i)
            out.push_back(target.Read(i));
        target.Unbind();
        shader.EndShader();
    });
    return out;
}

// The sample perspective of the renders: view z from depth sample
// s = 1 - 0.5 / z, x and y scaled by z.
const float g_perspective[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 1, 0};
float DepthSample(float z)
{
    // This follows from the matrix above: its third row gives clip z = z - 1 and its fourth w = z,
    // so the device depth is 1 - 1 / z, and halving and adding 0.5 gives the sample. For z = 4
    // that is 3 / 4 = 0.75 and then 0.875.
    return 1.0f - 0.5f / z;
}

// Vectors of the CPU reference. They use doubles, so the reference's own rounding stays far below
// the tolerances that the float pixels are compared with.
struct V3
{
    double x, y, z;
};
V3 operator+(V3 a, V3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(V3 a, double k)
{
    return {a.x * k, a.y * k, a.z * k};
}
double Dot(V3 a, V3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
double Length(V3 a)
{
    return std::sqrt(Dot(a, a));
}
V3 Unit(V3 a)
{
    // The vector must not be zero: the reciprocal of its length would be infinite and the result
    // not a number.
    return a * (1.0 / Length(a));
}

// What the deferred light gives a pixel at view point q with normal n,
// white diffusion and the specular sample (strength, power); -1 when the
// pixel is discarded.
struct CpuLight
{
    // Type 6 is the spot; other values take the point branch of Shade. The angle is the cosine at
    // which the cone starts, and gradation is the further span of cosine over which the light
    // rises to full strength. The caller must pass a unit direction, since the cosines come from
    // plain dot products.
    int type;
    V3 position, direction;
    double brightness, power, angle, gradation, scattering, rcpUnit, diffusion, specular;

    // Brightness of the spot at a point in the air, with distance falloff and cone but without the
    // cap that Shade puts on a lit surface. Glow scattering uses it for the eye and for the points
    // of the march.
    double Brightness(V3 p) const
    {
        V3 d = p - position;
        // The lower bound keeps the division finite when the point coincides with the light.
        const double dist = std::max(Length(d), 1.0e-7);
        d = d * (1.0 / dist);
        double b = brightness * std::pow(1.0 / dist, power);
        // A larger cosine means closer to the axis. With angle 0.75 and gradation 0.25, a cosine
        // of 0.875 lies 0.125 inside the edge and gives half the light, while 1 gives all of it.
        const double c = Dot(d, direction);
        if (c < angle)
            b = 0;
        else if (c - angle < gradation)
            b *= (c - angle) / gradation;
        return b;
    }
    // Light scattered towards the eye between the eye and depth z on the ray through q. It sums
    // terms of the form 1 / h - 1 / (h + t), the integral of an inverse-square falloff over a
    // stretch t that starts h away from the light. Lengths are first scaled by rcpUnit. The light
    // must not sit at the eye or on the ray, where the divisions have no finite value.
    double Glow(V3 q, double z) const
    {
        const V3 v = Unit(q);
        const double L = Length(position);
        // The point of the ray nearest to the light, found by projecting the light's position on
        // the ray; h is the scaled distance between the two. The three cases below depend on
        // whether this point lies before the pixel, behind the eye or beyond the pixel.
        const V3 k = v * (L * Dot(position * (1.0 / L), v));
        const double a = rcpUnit, h = Length(k - position) * a;
        if (k.z < z)
        {
            // The nearest point lies between eye and pixel, so the stretches on both sides of it
            // are added. For the light at (0.5, 0.25, 3), a pixel at depth 4 and unit 2, h is
            // about 0.28, the stretches are 1.5 and 0.5, and the sum is about 5.31.
            if (k.z >= 0)
                return (1 / h - 1 / (h + k.z * a)) + (1 / h - 1 / (h + (z - k.z) * a));
            // The nearest point is behind the eye, so the light grows steadily weaker along the
            // visible ray: the value is the difference between the eye's end and the pixel's end.
            return 1 / (h - k.z * a) - 1 / (h + (z - k.z) * a);
        }
        // The nearest point is at or beyond the pixel. For the light at (1, 0, 4), a pixel at
        // depth 4 and unit 1, h is 1 and the result is 1 - 1 / 5 = 0.8.
        return 1 / (h + (k.z - z) * a) - 1 / (h + k.z * a);
    }
    double Shade(V3 q, V3 n, double strength, double specularPower) const
    {
        const V3 e = Unit(q);
        // Negative when the surface faces the eye. It is used further down to tell whether the eye
        // and the light are on the same side of the surface.
        const double focus = Dot(e, n);
        V3 d = q - position;
        const double dist = std::max(Length(d), 1.0e-7);
        d = d * (1.0 / dist);
        double b = brightness * std::pow(1.0 / dist, power);
        double S = 0;
        if (type == 6)
        {
            const double c = Dot(d, direction);
            if (c < angle)
                b = 0;
            // The cap comes before the cone's fade, so an over-bright spot still fades from 1. In
            // the row inside the cone, brightness 3 at distance 2 gives 1.5, capped to 1, and the
            // pixel on the axis keeps all of it.
            b = std::min(b, 1.0);
            if (c >= angle && c - angle < gradation)
                b *= (c - angle) / gradation;
            // With scattering, a pixel outside the cone still gets the glow of the air in front of
            // it. Without scattering, an unlit pixel takes the else branch and is reported as
            // discarded.
            if (scattering > 0)
            {
                // The glow integral ignores the cone, so it is weighted by the spot's brightness
                // at the eye and left out when the eye is outside the cone.
                const double V = Brightness({0, 0, 0});
                if (V > 0)
                    S += scattering * Glow(q, q.z) * V;
                V3 r{0, 0, 0};
                // The cosine where the light reaches full strength, and the matching sine. The
                // minimum keeps the square root real when rounding or the settings push the cosine
                // past 1.
                const double cc = angle + gradation, sc = std::sqrt(1 - std::min(1.0, cc * cc));
                double g = 0;
                // Walks up to eight steps along the view ray from the eye towards the lit cone and
                // keeps the brightest point found, so a beam that crosses the ray in mid-air shows
                // even when neither the eye nor the pixel is lit.
                for (int i = 0; i < 8; ++i)
                {
                    const V3 delta = r - position;
                    double l = Length(delta);
                    if (l > 0)
                    {
                        const double cs = Dot(delta * (1 / l), direction);
                        // The step is the distance to the light times the gap between the sine of
                        // the current angle and that of the full-strength cone, so it shrinks near
                        // the cone and becomes 0 inside it. Where the cosine is not positive, the
                        // point is beside or behind the light and the whole distance is taken.
                        if (cs > 0)
                            l *= std::max(0.0, std::sqrt(1 - std::min(1.0, cs * cs)) - sc);
                    }
                    r = r + e * l;
                    // Points at or behind the pixel's depth are hidden by the surface and do not
                    // count.
                    if (r.z < q.z)
                        g = std::max(g, Brightness(r));
                    // A step of 0 means the ray has entered the full-strength cone or met the
                    // light, and further passes would stay at the same point. The test follows the
                    // brightness lookup, so this last point is still counted.
                    if (l == 0)
                        break;
                }
                S += scattering * g;
            }
            else if (b <= 0)
                return -1;
        }
        else
        {
            // Strong point lights are compressed rather than cut at 1. Brightness 16 with power 2
            // gives 16 at distance 1, whose root 4 is limited to 2; at distance 4 it gives exactly
            // 1 and stays as it is. These are the expected values of the first two rows.
            if (b > 1)
                b = std::min(std::sqrt(b), 2.0);
            if (scattering > 0)
                S += scattering * Glow(q, q.z);
        }
        double t = Dot(n, d);
        // The surface is lit when the light falls on its front, or when both the eye and the light
        // look at its back. A light on the far side from the eye adds nothing except the
        // scattering already summed.
        if (t < 0 || focus * t >= 0)
        {
            t = std::abs(t);
            S += t * b * diffusion;
            // The specular factor acts as a switch here; the rows pass 0 or 1. The strength and
            // the power come from the specular sample.
            if (specular != 0)
            {
                // The light's direction mirrored at the surface; its cosine against the direction
                // back to the eye drives the highlight. For the light at (0.5, 0.25, 3) the cosine
                // is about 0.873, and its eighth power about 0.34.
                const V3 m = d - n * (2 * Dot(d, n));
                const double cr = -Dot(m, e);
                if (cr > 0)
                    S += std::pow(cr, specularPower) * b * strength;
            }
        }
        return S;
    }
};

} // namespace

TEST(DeferredShaders, HeldValuesReachRenderBuffersBeforeAnyCall)
{
    // This context object is constructed but compiles nothing, so the values below come from what
    // the shader objects hold by themselves. It is declared outside the inner scopes so that it
    // outlives the shaders that were given its address.
    KGLWin32OpenGLContext none;
    {
        KGLOpenGLSSGIComposerShader composer(&none);
        SettingSink sink;
        static_cast<K3DSSGIComposerInterface &>(composer).ApplyUniforms(&sink);
        // The count is asserted first because the checks below index the list by position; they
        // also fix the order in which the settings are handed over.
        ASSERT_EQ(6u, sink.settings.size());
        const wchar_t *names[6] = {L"u_samplerComposed", L"u_samplerAmbient", L"u_vSamplingScale",
                                   L"u_fpBlendAO",       L"u_fpBlendGI",      L"u_rgbAOShadeColor"};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(names[i], sink.settings[i].name);
        EXPECT_EQ(nullptr, sink.settings[0].pointer);
        EXPECT_EQ((std::vector<float>{1, 1}), sink.settings[2].values);
        EXPECT_EQ(std::vector<float>{0.5f}, sink.settings[3].values);
        EXPECT_EQ(std::vector<float>{1.0f}, sink.settings[4].values);
        EXPECT_EQ((std::vector<float>{1, 1, 1}), sink.settings[5].values);
    }
    {
        // The sampler hands its three-view textures over as composed,
        // depth, emission; the matrices column after column.
        KGLOpenGLSSGISamplingShader sampler(&none);
        SettingSink sink;
        static_cast<K3DSSGISamplerInterface &>(sampler).ApplyUniforms(&sink);
        ASSERT_EQ(16u, sink.settings.size());
        EXPECT_EQ(L"u_sampler3WayComposed", sink.settings[12].name);
        EXPECT_EQ(L"u_sampler3WayDepth", sink.settings[13].name);
        EXPECT_EQ(L"u_sampler3WayEmission", sink.settings[14].name);
        EXPECT_EQ(L"u_mat4SamplePers", sink.settings[5].name);
        EXPECT_EQ(K3DCustomShader::typeMat4, sink.settings[5].type);
        EXPECT_EQ(L"u_nAOSamplingCount", sink.settings[8].name);
        // The sink stores whatever it gets as 4-byte floats, so the bytes of an integer uniform
        // have to be copied back into an integer before they can be compared.
        int32_t count = 0;
        memcpy(&count, sink.settings[8].values.data(), 4);
        EXPECT_EQ(8, count);
    }
    {
        KGLOpenGLDelayLightShader light(&none);
        SettingSink sink;
        static_cast<K3DDelayLightShaderInterface &>(light).ApplyUniforms(&sink);
        ASSERT_EQ(16u, sink.settings.size());
        EXPECT_EQ(L"u_vDLDirection", sink.settings[10].name);
        // An untouched light points along y and, below, has a gradation of 1.
        EXPECT_EQ((std::vector<float>{0, 1, 0}), sink.settings[10].values);
        EXPECT_EQ(L"u_fpDLGradation", sink.settings[15].name);
        EXPECT_EQ(std::vector<float>{1.0f}, sink.settings[15].values);
    }
    {
        KGLOpenGLSimpleWaterShader water(&none);
        SettingSink before;
        water.ApplyUniforms(&before);
        ASSERT_EQ(12u, before.settings.size());
        // Expected values in the order of the hand-over: both overall amplitudes 1, the wave
        // amplitudes, times and directions 0, the frequencies 1, and the water's axes along x and
        // z.
        const std::vector<float> zero4(4, 0.0f), one4(4, 1.0f), zero8(8, 0.0f);
        const struct
        {
            const wchar_t *name;
            std::vector<float> values;
        } rows[12] = {{L"u_fpAmplitude", {1}},      {L"u_fpNormalAmp", {1}},       {L"u_vAmplitude", zero4},
                      {L"u_vBumpAmplitude", zero4}, {L"u_vFrequency", one4},       {L"u_vBumpFrequency", one4},
                      {L"u_vTime", zero4},          {L"u_vBumpTime", zero4},       {L"u_vDirection", zero8},
                      {L"u_vBumpDirection", zero8}, {L"u_vWaterAxisX", {1, 0, 0}}, {L"u_vWaterAxisY", {0, 0, 1}}};
        for (int i = 0; i < 12; ++i)
        {
            EXPECT_EQ(rows[i].name, before.settings[i].name);
            EXPECT_EQ(rows[i].values, before.settings[i].values) << Narrow(rows[i].name);
        }
        // The count is in elements, not floats: the eight floats of the directions are four pairs,
        // one for each surface wave.
        EXPECT_EQ(4u, before.settings[8].count);

        // The record is eight waves of five floats (amplitude, frequency, time, direction x and
        // y), four for the surface and then four for the bumps. Floats 40 to 42 and 43 to 45 are
        // the two axes, 46 the overall amplitude and 47 the normal's. Filling it with index + 1
        // shows where each value came from: the surface amplitudes 1, 6, 11, 16 are indices 0, 5,
        // 10, 15.
        float record[48] = {};
        for (int i = 0; i < 48; ++i)
            record[i] = (float)(i + 1);
        // The second wave's direction, replaced by a fraction and a negative number so that a lost
        // sign or an integer conversion would show.
        record[8] = 0.5f;
        record[9] = -0.5f;
        water.SetWaveParameters(record);
        // The checks below still expect the previous record, so a null record must leave the held
        // values alone.
        water.SetWaveParameters(nullptr);
        const float time[4] = {-1, -2, -3, -4}, bump[4] = {-5, -6, -7, -8};
        // Replaces the times that came with the record, one per wave; the amplitudes, frequencies
        // and directions checked below must still be the record's.
        water.SetWaveTime(time, bump);
        SettingSink after;
        water.ApplyUniforms(&after);
        ASSERT_EQ(12u, after.settings.size());
        EXPECT_EQ(std::vector<float>{47}, after.settings[0].values);
        EXPECT_EQ(std::vector<float>{48}, after.settings[1].values);
        EXPECT_EQ((std::vector<float>{1, 6, 11, 16}), after.settings[2].values);
        EXPECT_EQ((std::vector<float>{21, 26, 31, 36}), after.settings[3].values);
        EXPECT_EQ((std::vector<float>{2, 7, 12, 17}), after.settings[4].values);
        EXPECT_EQ((std::vector<float>{-1, -2, -3, -4}), after.settings[6].values);
        EXPECT_EQ((std::vector<float>{-5, -6, -7, -8}), after.settings[7].values);
        EXPECT_EQ((std::vector<float>{4, 5, 0.5f, -0.5f, 14, 15, 19, 20}), after.settings[8].values);
        EXPECT_EQ((std::vector<float>{41, 42, 43}), after.settings[10].values);
        EXPECT_EQ((std::vector<float>{44, 45, 46}), after.settings[11].values);
    }
}

TEST(DeferredShaders, SettersReadBackFromTheUniformTable)
{
    // Declares pLive and the failure text, and leaves the test as skipped when there is no live
    // context, so the code below can use pLive without a check.
    LIVE_OR_SKIP();
    // The unique pointers own the images and the list holds plain pointers to them. They are
    // declared before the shaders, so they are destroyed after the shaders whose records point to
    // them.
    std::vector<std::unique_ptr<KGLSmartImage>> images;
    KGLImageObject *list[6];
    for (int i = 0; i < 6; ++i)
    {
        images.emplace_back(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 2, 2).release()));
        list[i] = images.back().get();
    }
    // Kept apart from the list, so that a depth image taken from the list or put in another
    // sampler's place would be noticed.
    std::unique_ptr<KGLSmartImage> depth(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 2, 2).release()));

    Built<KGLOpenGLDelayLightShader> light(pLive);
    ASSERT_EQ(0, light.nResult) << Narrow(light->GetCompileLog());
    const float position[3] = {1, 2, 3}, zero[3] = {0, 0, 0}, slanted[3] = {0, 3, 4};
    // Type 0x80000006 must arrive as 6, without its top bit, and the zero direction must stay zero
    // instead of being divided by its length.
    light->SetLight(Light(0x80000006u, 0x00FF8000u, 2.5f, 1.5f, position, zero, 0.5f, 0.25f));
    EXPECT_EQ(6, StoredInt(*light.pShader, L"u_typeDLighting"));
    EXPECT_EQ((std::vector<float>{0, 0, 0}), Stored(*light.pShader, L"u_vDLDirection"));
    const std::vector<float> color = Stored(*light.pShader, L"u_vDLColor");
    // The packed colour reads red, green, blue from the high byte down: FF8000 gives 255 / 255,
    // 128 / 255 and 0.
    ExpectNear({1.0f, 128.0f / 255.0f, 0.0f}, color, 1e-7f, "colour");
    EXPECT_EQ((std::vector<float>{1, 2, 3}), Stored(*light.pShader, L"u_vDLPosition"));
    EXPECT_EQ(std::vector<float>{2.5f}, Stored(*light.pShader, L"u_fpDLBrightness"));
    EXPECT_EQ(std::vector<float>{1.5f}, Stored(*light.pShader, L"u_fpDLAttenuationPower"));
    // The stored angle is the sum of the given angle and gradation, 0.5 + 0.25. The CPU light is
    // built with the same sum.
    EXPECT_EQ(std::vector<float>{0.75f}, Stored(*light.pShader, L"u_fpDLAngle"));
    EXPECT_EQ(std::vector<float>{0.25f}, Stored(*light.pShader, L"u_fpDLGradation"));
    // The direction (0, 3, 4) has length 5 and must be stored normalised as (0, 0.6, 0.8).
    light->SetLight(Light(4, 0, 1, 1, position, slanted, 0, 0));
    ExpectNear({0.0f, 0.6f, 0.8f}, Stored(*light.pShader, L"u_vDLDirection"), 1e-7f, "direction");
    light->SetAirScattering(0.5f, 4.0f);
    EXPECT_EQ(std::vector<float>{0.5f}, Stored(*light.pShader, L"u_fpAirScattering"));
    // The second argument is a unit length and its reciprocal is stored: 4 becomes 0.25.
    EXPECT_EQ(std::vector<float>{0.25f}, Stored(*light.pShader, L"u_fpAirRcpUnit"));
    // A target's place in the list decides its sampler: 1 emission, 2 normal, 3 diffusion and 5
    // specular, with the depth passed separately. The composer further down takes 0 as composed
    // and 4 as ambient.
    light->SetRenderTargets(list, 6, depth.get());
    EXPECT_EQ(depth.get(), StoredImage(*light.pShader, L"u_samplerDepth"));
    EXPECT_EQ(list[2], StoredImage(*light.pShader, L"u_samplerNormal"));
    EXPECT_EQ(list[5], StoredImage(*light.pShader, L"u_samplerSpecular"));

    Built<KGLOpenGLSSGISamplingShader> sampler(pLive);
    ASSERT_EQ(0, sampler.nResult) << Narrow(sampler->GetCompileLog());
    sampler->SetRenderTargets(list, 6, depth.get());
    EXPECT_EQ(list[3], StoredImage(*sampler.pShader, L"u_samplerDiffusion"));
    // A shorter list after a full one: the samplers beyond its end must become null instead of
    // keeping the images of the previous call.
    sampler->SetRenderTargets(list, 2, depth.get());
    EXPECT_EQ(depth.get(), StoredImage(*sampler.pShader, L"u_samplerDepth"));
    EXPECT_EQ(list[1], StoredImage(*sampler.pShader, L"u_samplerEmission"));
    for (const wchar_t *name : {L"u_samplerNormal", L"u_samplerDiffusion", L"u_samplerSpecular"})
        EXPECT_EQ(nullptr, StoredImage(*sampler.pShader, name)) << Narrow(name);
    // The flag is still off although render targets have been set; it changes through its own
    // setter and is stored as an integer 0 or 1.
    EXPECT_EQ(0, StoredInt(*sampler.pShader, L"u_bWith3WayMapping"));
    sampler->SetWith3WayMapping(true);
    EXPECT_EQ(1, StoredInt(*sampler.pShader, L"u_bWith3WayMapping"));
    sampler->SetWith3WayMapping(false);
    EXPECT_EQ(0, StoredInt(*sampler.pShader, L"u_bWith3WayMapping"));
    sampler->Set3WayTargets(list, 2, depth.get());
    EXPECT_EQ(list[0], StoredImage(*sampler.pShader, L"u_sampler3WayComposed"));
    EXPECT_EQ(list[1], StoredImage(*sampler.pShader, L"u_sampler3WayEmission"));
    EXPECT_EQ(depth.get(), StoredImage(*sampler.pShader, L"u_sampler3WayDepth"));
    // An empty list leaves no composed view.
    sampler->Set3WayTargets(list, 0, nullptr);
    EXPECT_EQ(nullptr, StoredImage(*sampler.pShader, L"u_sampler3WayComposed"));
    EXPECT_EQ(8, StoredInt(*sampler.pShader, L"u_nGISamplingCount"));
    sampler->SetReach(2.0f, 0.5f);
    EXPECT_EQ(std::vector<float>{0.5f}, Stored(*sampler.pShader, L"u_fpReachAObyZ"));

    Built<KGLOpenGLSSGIComposerShader> composer(pLive);
    ASSERT_EQ(0, composer.nResult) << Narrow(composer->GetCompileLog());
    EXPECT_EQ(std::vector<float>{0.5f}, Stored(*composer.pShader, L"u_fpBlendAO"));
    composer->SetAOShadeColor(0x00FFFFFFu);
    ExpectNear({1, 1, 1}, Stored(*composer.pShader, L"u_rgbAOShadeColor"), 1e-6f, "shade");
    // Three different channel values, so that swapped channels would show; white above could not
    // tell them apart.
    composer->SetAOShadeColor(0x00800040u);
    ExpectNear({128 / 255.0f, 0, 64 / 255.0f}, Stored(*composer.pShader, L"u_rgbAOShadeColor"), 1e-6f, "shade");
    composer->SetRenderTargets(list, 6);
    EXPECT_EQ(list[0], StoredImage(*composer.pShader, L"u_samplerComposed"));
    EXPECT_EQ(list[4], StoredImage(*composer.pShader, L"u_samplerAmbient"));
    // Four entries end at index 3, so the ambient image at index 4 must be cleared.
    composer->SetRenderTargets(list, 4);
    EXPECT_EQ(nullptr, StoredImage(*composer.pShader, L"u_samplerAmbient"));

    Built<KGLOpenGLSimpleWaterShader> water(pLive);
    ASSERT_EQ(0, water.nResult) << Narrow(water->GetCompileLog());
    EXPECT_EQ((std::vector<float>{0, 0, 1}), Stored(*water.pShader, L"u_vWaterAxisY"));
    float record[48] = {};
    record[8] = 0.5f;
    record[9] = -0.5f;
    water->SetWaveParameters(record);
    // The second wave's direction, record floats 8 and 9, lands in floats 2 and 3 of the packed
    // directions.
    const std::vector<float> directions = Stored(*water.pShader, L"u_vDirection");
    ASSERT_EQ(8u, directions.size());
    EXPECT_EQ(0.5f, directions[2]);
    EXPECT_EQ(-0.5f, directions[3]);
    const float time[4] = {1, 2, 3, 4}, bump[4] = {5, 6, 7, 8};
    water->SetWaveTime(time, bump);
    EXPECT_EQ((std::vector<float>{1, 2, 3, 4}), Stored(*water.pShader, L"u_vTime"));
    EXPECT_EQ((std::vector<float>{5, 6, 7, 8}), Stored(*water.pShader, L"u_vBumpTime"));
    // Setting the times must not disturb the directions that came with the record.
    EXPECT_EQ(directions, Stored(*water.pShader, L"u_vDirection"));
}

TEST(DeferredShaders, BuiltInNamesAnswerTheirClasses)
{
    LIVE_OR_SKIP();
    struct Row
    {
        const wchar_t *name;
        const NSLRuntimeClass *pClass;
    } rows[] = {
        {L"DELAY_LIGHT", &K3DDelayLightShaderInterface::m_RuntimeClass},
        {L"DEFAULT_SSGI_SAMPPLER", &K3DSSGISamplerInterface::m_RuntimeClass},
        {L"DEFAULT_SSGI_COMPOSER", &K3DSSGIComposerInterface::m_RuntimeClass},
        {L"SIMPLE_WATER", &KGLOpenGLSimpleWaterShader::m_RuntimeClass},
    };
    for (const Row &row : rows)
    {
        K3DCustomShader *p = pLive->GetShader(row.name);
        // Asserted because the pointer is used on the next line. The shader stays the context's
        // and is not deleted here.
        ASSERT_NE(nullptr, p) << Narrow(row.name);
        EXPECT_NE(nullptr, p->DynamicCast(row.pClass)) << Narrow(row.name);
        // A second lookup must return the same object, so the built-in is shared and not created
        // anew on each request.
        EXPECT_EQ(p, pLive->GetShader(row.name));
    }
}

TEST(DeferredShaders, DelayLightMatchesTheCpu)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLDelayLightShader> light(pLive);
    ASSERT_EQ(0, light.nResult) << Narrow(light->GetCompileLog());
    // Asserted because both targets are attached and read back in the loop below.
    ASSERT_EQ(2, light->GetAssembledRenderTargets());
    light->SetSamplePerspective(g_perspective);
    // One pixel at view (0, 0, 4) facing the eye, white diffusion, a
    // specular sample of strength 0.5 and power 8.
    const float z = 4.0f;
    const V3 q{0, 0, z}, n{0, 0, -1};
    const float s = DepthSample(z);
    GLuint diffusion = 0, depth = 0, normal = 0, specular = 0;
    RunOnLive([&] {
        diffusion = Picture(0, 1, 1, {1, 1, 1, 1});
        depth = Picture(0, 1, 1, {s, s, s, 1});
        // Normals are stored as n * 0.5 + 0.5, so (0.5, 0.5, 0) is the normal (0, 0, -1) facing
        // the eye.
        normal = Picture(0, 1, 1, {0.5f, 0.5f, 0.0f, 1});
        // The first channel is the strength 0.5. The third, 0.125, is the reciprocal of the power
        // 8 that is passed to Shade.
        specular = Picture(0, 1, 1, {0.5f, 0.0f, 0.125f, 1});
    });
    // From the light at (1, 0, 4) straight to the eye. The eye then lies on the cone's axis while
    // the pixel at (0, 0, 4) is outside the cone, so all that the row's pixel receives is light
    // scattered in the air.
    const V3 spotAtEye = Unit(V3{-1, 0, -4});
    struct Row
    {
        const char *what;
        uint32_t type;
        float position[3];
        float direction[3];
        float brightness, power, angle, gradation, scattering, unit, specular;
        float expected; // < -1: from the CPU evaluation
    } rows[] = {
        {"point at distance 1", 4, {0, 0, 3}, {0, 1, 0}, 16, 2, 0, 0, 0, 1, 0, 2.0f},
        {"point at distance 4", 4, {0, 0, 0}, {0, 1, 0}, 16, 2, 0, 0, 0, 1, 0, 1.0f},
        {"spot outside the cone", 6, {1, 0, 4}, {0, 1, 0}, 1, 1, 0.5f, 0.25f, 0, 1, 0, -1.0f},
        {"spot glow in the air",
         6,
         {1, 0, 4},
         {(float)spotAtEye.x, (float)spotAtEye.y, (float)spotAtEye.z},
         1,
         1,
         0.5f,
         0.25f,
         1,
         1,
         0,
         -2.0f},
        {"spot inside the cone", 6, {0, 0, 2}, {0, 0, 1}, 3, 1, 0.5f, 0.25f, 0, 1, 0, -2.0f},
        {"point with glow and specular", 4, {0.5f, 0.25f, 3}, {0, 1, 0}, 2, 1.5f, 0, 0, 0.5f, 2, 1, -2.0f},
    };
    for (const Row &row : rows)
    {
        // The three setters replace all the light values that differ between rows, so one compiled
        // shader serves the whole table without leftovers from the row before.
        light->SetLight(Light(row.type, 0x00FFFFFF, row.brightness, row.power, row.position, row.direction, row.angle,
                              row.gradation));
        light->SetDiffusionSpecular(1.0f, row.specular);
        light->SetAirScattering(row.scattering, row.unit);
        std::vector<std::vector<float>> out =
            RenderLayers(*light.pShader, 1, 1, 2, diffusion,
                         {{L"u_samplerDepth", depth}, {L"u_samplerNormal", normal}, {L"u_samplerSpecular", specular}});
        double expected = row.expected;
        // An expected value of -1 is real and means a discarded pixel; -2 asks for the CPU
        // evaluation. The threshold between the two keeps them apart.
        if (expected < -1.5)
        {
            // Normalised as SetLight does it, because the CPU light compares cosines directly.
            const V3 d = Unit(V3{row.direction[0], row.direction[1], row.direction[2]});
            CpuLight cpu{(int)row.type,
                         {row.position[0], row.position[1], row.position[2]},
                         d,
                         row.brightness,
                         row.power,
                         (double)(row.angle + row.gradation),
                         row.gradation,
                         row.scattering,
                         1.0 / row.unit,
                         1.0,
                         row.specular};
            expected = cpu.Shade(q, n, 0.5, 8.0);
            // Guards the comparison itself: a row that evaluates to nothing or to a discard would
            // check very little.
            EXPECT_GT(expected, 0.0) << row.what;
        }
        // Absolute up to 1, relative above it, since the float error grows with the value.
        const double tolerance = 1e-4 * std::max(1.0, std::abs(expected));
        // Both targets must hold the same light. A discarded pixel shows the target's initial -1
        // in all four channels, which is why -1 also works as the expected colour; a drawn one has
        // alpha 0.
        for (int t = 0; t < 2; ++t)
        {
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(expected, out[t][c], tolerance) << row.what << " target " << t;
            // A discarded pixel keeps the target's colour.
            EXPECT_EQ(expected < 0 ? -1.0f : 0.0f, out[t][3]) << row.what << " target " << t;
        }
    }
    // Textures belong to the context, so they are deleted on its thread. The loop above has no
    // assertion that leaves the test early, so this is reached after failed rows too.
    RunOnLive([&] {
        for (GLuint texture : {diffusion, depth, normal, specular})
            DeleteTexture(texture);
    });
}

TEST(DeferredShaders, SSGISamplerAndComposer)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLSSGISamplingShader> sampler(pLive);
    ASSERT_EQ(0, sampler.nResult) << Narrow(sampler->GetCompileLog());
    sampler->SetSamplePerspective(g_perspective);
    // A flat wall at view depth 4 facing the eye, no emission, white
    // diffusion and some specular reflection.
    const int N = 4;
    const float s = DepthSample(4.0f);
    GLuint color = 0, depth = 0, normal = 0, emission = 0, diffusion = 0, specular = 0;
    RunOnLive([&] {
        color = Picture(0, N, N, Gray(std::vector<float>(N * N, 0.75f)));
        depth = Picture(0, N, N, Gray(std::vector<float>(N * N, s)));
        std::vector<float> facing, spec;
        for (int i = 0; i < N * N; ++i)
        {
            // The stored form of the normal (0, 0, -1), the same for all pixels, so the wall is
            // flat.
            facing.insert(facing.end(), {0.5f, 0.5f, 0.0f, 1.0f});
            spec.insert(spec.end(), {0.5f, 0.5f, 0.25f, 1.0f});
        }
        normal = Picture(0, N, N, facing);
        emission = Picture(0, N, N, Gray(std::vector<float>(N * N, 0.0f)));
        diffusion = Picture(0, N, N, Gray(std::vector<float>(N * N, 1.0f)));
        specular = Picture(0, N, N, spec);
    });
    const std::vector<std::pair<const wchar_t *, GLuint>> layers = {{L"u_samplerDepth", depth},
                                                                    {L"u_samplerNormal", normal},
                                                                    {L"u_samplerEmission", emission},
                                                                    {L"u_samplerDiffusion", diffusion},
                                                                    {L"u_samplerSpecular", specular}};
    // The colour is gathered light and alpha is the openness to ambient light. A flat wall without
    // emission neither lights nor shades itself, so each pixel must be (0, 0, 0, 1).
    std::vector<float> wall = RenderLayers(*sampler.pShader, N, N, 1, color, layers)[0];
    for (int i = 0; i < N * N; ++i)
        ExpectNear({0, 0, 0, 1}, std::vector<float>(wall.begin() + i * 4, wall.begin() + i * 4 + 4), 1e-6f, "wall");
    // Seen through a narrow lens most samples fall off the screen; with the
    // three-view picture (a wide view of the same wall, glowing) they
    // gather its light, without it they gather nothing.
    GLuint glowing = 0;
    RunOnLive([&] { glowing = Picture(0, N, N, Gray(std::vector<float>(N * N, 1.0f))); });
    // Ten times the scale of the wide view in x and y: at depth 4 the screen spans x from -0.4 to
    // 0.4 instead of -4 to 4.
    const float narrow[16] = {10, 0, 0, 0, 0, 10, 0, 0, 0, 0, 1, -1, 0, 0, 1, 0};
    sampler->SetSamplePerspective(narrow);
    // The three-view picture keeps the wide perspective, so samples outside the narrow screen can
    // still be found in it.
    sampler->Set3WaySamplePerspective(g_perspective);
    std::vector<std::pair<const wchar_t *, GLuint>> threeWay = layers;
    threeWay.insert(
        threeWay.end(),
        {{L"u_sampler3WayComposed", color}, {L"u_sampler3WayEmission", glowing}, {L"u_sampler3WayDepth", depth}});
    // The same textures are bound in both passes and only the flag differs, so light that appears
    // in the second pass comes from the three-view picture. The openness must stay 1 in both.
    for (bool bWith : {false, true})
    {
        sampler->SetWith3WayMapping(bWith);
        std::vector<float> out = RenderLayers(*sampler.pShader, N, N, 1, color, threeWay)[0];
        for (int i = 0; i < N * N; ++i)
        {
            EXPECT_NEAR(1.0f, out[i * 4 + 3], 1e-5f) << "ao " << i << " with " << bWith;
            if (bWith)
                EXPECT_GT(out[i * 4], 0.05f) << i;
            else
                EXPECT_EQ(0.0f, out[i * 4]) << i;
        }
    }
    // The sampler is used again below with the ordinary layers, so the flag and the wide
    // perspective are put back first.
    sampler->SetWith3WayMapping(false);
    sampler->SetSamplePerspective(g_perspective);
    RunOnLive([&] { DeleteTexture(glowing); });

    // With no samples at all the output must be 0 in all four channels, alpha included, unlike the
    // 1 of an open wall.
    sampler->SetAOSamplingCount(0);
    sampler->SetGISamplingCount(0);
    std::vector<float> none = RenderLayers(*sampler.pShader, N, N, 1, color, layers)[0];
    EXPECT_EQ(std::vector<float>(N * N * 4, 0.0f), none);

    Built<KGLOpenGLSSGIComposerShader> composer(pLive);
    ASSERT_EQ(0, composer.nResult) << Narrow(composer->GetCompileLog());
    // A constant (gi, ao) passes the filter unchanged; the defaults blend
    // half of the occlusion towards white and all of the light.
    GLuint result = 0, composed = 0, ambient = 0;
    RunOnLive([&] {
        // Light (0.2, 0.1, 0.05) with openness 0.6 in alpha, the layout the sampler writes. Being
        // the same everywhere, it makes the expected result independent of the filter's weights.
        std::vector<float> constant;
        for (int i = 0; i < N * N; ++i)
            constant.insert(constant.end(), {0.2f, 0.1f, 0.05f, 0.6f});
        result = Picture(0, N, N, constant);
        composed = SolidTexture(0, 0.3f, 0.3f, 0.3f, 1.0f);
        ambient = SolidTexture(0, 0.1f, 0.2f, 0.3f, 1.0f);
    });
    // The item's coordinates are in texels of the sampler's result.
    QuadVertices quad = FullQuad();
    // Scales the quad's texture coordinates from the unit range to texels, 0 to 4 here; the
    // material scale of 1 / N set below brings them back to the picture's own range.
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 2; ++c)
            quad.coord[i][c] *= N;
    std::vector<std::vector<float>> out;
    RunOnLive([&] {
        FloatTarget target(N, N, 2);
        target.Bind();
        DrawQuad(*composer.pShader, quad, [&](KGLOpenGLDefaultShader &sh) {
            BindPictures(sh, false);
            // Has to follow BindPictures, which sets this scale to 1.
            Uniform2f(sh, "u_vMaterialTextureScale", 1.0f / N, 1.0f / N);
            composer->FlushUniforms();
            // The layers come after the flush and the sampler's result goes last on unit 0, in the
            // same order as in RenderLayers.
            BindLayer(*composer.pShader, L"u_samplerComposed", composed);
            BindLayer(*composer.pShader, L"u_samplerAmbient", ambient);
            GL::glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, result);
        });
        out.push_back(target.Read(0));
        out.push_back(target.Read(1));
        target.Unbind();
        composer->EndShader();
    });
    const float gi[3] = {0.2f, 0.1f, 0.05f}, A[3] = {0.1f, 0.2f, 0.3f};
    std::vector<float> light, glow;
    for (int i = 0; i < N * N; ++i)
    {
        for (int c = 0; c < 3; ++c)
        {
            // Composed light, plus the occluded share 1 - 0.6 = 0.4 at the default blend of 0.5
            // pulling from the ambient colour to white, plus the gathered light. For red: 0.3 +
            // 0.9 * 0.2 + 0.2 = 0.68. The second target gets the gathered light alone, 0.2.
            light.push_back(0.3f + (1.0f - A[c]) * (0.4f * 0.5f) + gi[c]);
            glow.push_back(gi[c]);
        }
        light.push_back(1.0f);
        glow.push_back(1.0f);
    }
    ExpectNear(light, out[0], 1e-6f, "composed light");
    ExpectNear(glow, out[1], 1e-6f, "emission");
    RunOnLive([&] {
        for (GLuint texture : {color, depth, normal, emission, diffusion, specular, result, composed, ambient})
            DeleteTexture(texture);
    });
}

namespace {

// The water surface drawn as points, one on the centre of each chosen
// pixel of a 16 x 16 target at view depth 2 facing the eye, with shading
// on and a projection of clip z = view z / 8; the depth and the normal
// target (2) of each point's pixel.
struct WaterPixel
{
    int x, y;
    // Window depth from 0 to 1 as read from the depth attachment, not view depth.
    float depth;
    // Decoded to the range -1 to 1, or -9 in each component when no point was drawn on the pixel.
    float normal[3];
};

std::vector<WaterPixel> DrawWater(KGLOpenGLSimpleWaterShader &water, const std::vector<std::pair<int, int>> &pixels)
{
    typedef KGLOpenGLDefaultShader S;
    const int N = 16;
    std::vector<float> positions, normals, coords;
    std::vector<unsigned char> mulColors, addColors;
    for (const auto &p : pixels)
    {
        // The centre of the pixel in clip coordinates, which equal the view's x and y because the
        // projection below leaves them alone and keeps w at 1. Column 2 gives 2.5 / 16 * 2 - 1 =
        // -0.6875.
        positions.insert(positions.end(), {(p.first + 0.5f) / N * 2 - 1, (p.second + 0.5f) / N * 2 - 1, 2.0f});
        normals.insert(normals.end(), {0.0f, 0.0f, -1.0f});
        coords.insert(coords.end(), {0.0f, 0.0f});
        // Opaque grey: no multiplicative part, the additive one grey.
        mulColors.insert(mulColors.end(), {0, 0, 0, 255});
        addColors.insert(addColors.end(), {128, 128, 128, 255});
    }
    std::vector<WaterPixel> out;
    RunOnLive([&] {
        GLuint frameBuffer = 0, colors[4] = {}, depth = 0;
        GL::glGenFramebuffers(1, &frameBuffer);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
        glGenTextures(4, colors);
        glGenTextures(1, &depth);
        // The attachments are created on unit 15, so the textures bound on the shader's lower
        // units are not disturbed.
        GL::glActiveTexture(GL_TEXTURE15);
        GLenum buffers[4];
        for (int i = 0; i < 4; ++i)
        {
            glBindTexture(GL_TEXTURE_2D, colors[i]);
            // Storage without data; the clear below gives it its content.
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, N, N, 0, GL_RGBA, GL_FLOAT, nullptr);
            GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, colors[i], 0);
            buffers[i] = GL_COLOR_ATTACHMENT0 + i;
        }
        glBindTexture(GL_TEXTURE_2D, depth);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, N, N, 0, GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        GL::glActiveTexture(GL_TEXTURE0);
        GL::glDrawBuffers(4, buffers);
        EXPECT_EQ((GLenum)GL_FRAMEBUFFER_COMPLETE, GL::glCheckFramebufferStatus(GL_FRAMEBUFFER));
        glViewport(0, 0, N, N);
        glClearDepth(1.0);
        // The depth mask also applies to clears, so it has to be on before glClear for the depth
        // to be reset.
        glDepthMask(GL_TRUE);
        // Alpha 0 marks pixels that no point covers, which the decoding below relies on.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        // Depth is written only while the depth test is enabled, so the test stays on with a
        // comparison that lets all fragments through.
        glDepthFunc(GL_ALWAYS);
        glDisable(GL_BLEND);

        // The program must be current before ResetMaterial and the uniform calls, which act on the
        // program in use.
        GL::glUseProgram(water.GetProgramName());
        ResetMaterial(water, true);
        // Clip z is an eighth of view z and w stays 1, so depth 2 gives 0.25 and a window depth of
        // 0.625. The matrix is diagonal, so rows and columns cannot be confused. It is set after
        // ResetMaterial so that it is the one in force.
        const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.125f, 0, 0, 0, 0, 1};
        UniformMatrix4(water, "u_mat4PerspectiveView", projection);
        water.FlushUniforms();
        // An identity model-view, fed as constant attributes instead of arrays, as are the neutral
        // colours after it. A negative location means the linked program does not use the
        // attribute.
        const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
        for (int i = 0; i < 3; ++i)
            if (water.GetAttributeLocation(S::a_matInstancingModelView0 + i) >= 0)
                GL::glVertexAttrib4fv(water.GetAttributeLocation(S::a_matInstancingModelView0 + i), rows[i]);
        if (water.GetAttributeLocation(S::a_vInstancingMulColor) >= 0)
            GL::glVertexAttrib4f(water.GetAttributeLocation(S::a_vInstancingMulColor), 1, 1, 1, 1);
        if (water.GetAttributeLocation(S::a_vInstancingAddColor) >= 0)
            GL::glVertexAttrib4f(water.GetAttributeLocation(S::a_vInstancingAddColor), 0, 0, 0, 0);
        std::vector<int> enabled;
        // Feeds one attribute from ordinary memory, so the vectors must stay alive until
        // glDrawArrays has run. Unused attributes are skipped, and the enabled locations are
        // remembered so they can be switched off. Normalised bytes arrive as 0 to 1, so 128
        // becomes 128 / 255.
        auto feed = [&](uint32_t slot, int size, GLenum type, bool normalized, const void *data) {
            const int location = water.GetAttributeLocation(slot);
            if (location < 0)
                return;
            GL::glEnableVertexAttribArray((GLuint)location);
            GL::glVertexAttribPointer((GLuint)location, size, type, normalized ? GL_TRUE : GL_FALSE, 0, data);
            enabled.push_back(location);
        };
        feed(S::a_vVertexPosition, 3, GL_FLOAT, false, positions.data());
        feed(S::a_vVertexNormal, 3, GL_FLOAT, false, normals.data());
        feed(S::a_vTextureCoord, 2, GL_FLOAT, false, coords.data());
        feed(S::a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, true, mulColors.data());
        feed(S::a_vVertexAddColor, 4, GL_UNSIGNED_BYTE, true, addColors.data());
        glDrawArrays(GL_POINTS, 0, (GLsizei)pixels.size());
        // Left enabled, these arrays would keep pointing into vectors that are freed when the
        // function returns.
        for (int location : enabled)
            GL::glDisableVertexAttribArray((GLuint)location);
        GL::glUseProgram(0);
        water.EndShader();

        EXPECT_EQ((GLenum)GL_NO_ERROR, glGetError());
        std::vector<float> depths(N * N), normalTarget(N * N * 4);
        glReadPixels(0, 0, N, N, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
        // Chooses attachment 2, the normals, for the colour read that follows.
        glReadBuffer(GL_COLOR_ATTACHMENT2);
        glReadPixels(0, 0, N, N, GL_RGBA, GL_FLOAT, normalTarget.data());
        EXPECT_EQ((GLenum)GL_NO_ERROR, glGetError());
        for (const auto &p : pixels)
        {
            // Rows are read from the bottom: the pixel (2, 1) is entry 1 * 16 + 2 = 18.
            const int i = p.second * N + p.first;
            WaterPixel w{p.first, p.second, depths[i], {}};
            const float a = normalTarget[i * 4 + 3];
            // The normal is divided by its alpha and then mapped from 0..1 to -1..1. Alpha 0 would
            // make that a division by zero, so an uncovered pixel gets -9, which lies outside the
            // range of a normal and fails the comparisons.
            for (int c = 0; c < 3; ++c)
                w.normal[c] = a > 0 ? normalTarget[i * 4 + c] / a * 2 - 1 : -9.0f;
            out.push_back(w);
        }
        // Puts the depth state back to GL's defaults and unbinds the frame buffer before its parts
        // are deleted, because later tests share this context.
        glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::glDeleteFramebuffers(1, &frameBuffer);
        glDeleteTextures(4, colors);
        glDeleteTextures(1, &depth);
    });
    return out;
}

} // namespace

TEST(DeferredShaders, WaterMovesTheSurfaceAlongItsNormal)
{
    LIVE_OR_SKIP();
    Built<KGLOpenGLSimpleWaterShader> water(pLive);
    ASSERT_EQ(0, water.nResult) << Narrow(water->GetCompileLog());
    // DrawWater attaches four colour targets and reads the third as the normal.
    ASSERT_EQ(4, water->GetAssembledRenderTargets());
    std::vector<std::pair<int, int>> pixels;
    for (int y : {1, 6, 11})
        for (int x : {2, 7, 13})
            pixels.push_back({x, y});
    // Axes along view x and y, so the wave coordinate is the position's
    // (x, y); every amplitude 0.
    float record[48] = {};
    // Sets the frequency of all eight waves to 1; amplitudes, times and directions stay 0.
    for (int k = 0; k < 8; ++k)
        record[5 * k + 1] = 1.0f;
    // Float 40 makes the first axis (1, 0, 0) and 44 the second (0, 1, 0); 46 and 47 set the
    // overall amplitudes to 1, so they do not hide the waves that are added later.
    record[40] = 1.0f;
    record[44] = 1.0f;
    record[46] = 1.0f;
    record[47] = 1.0f;
    water->SetWaveParameters(record);
    // View depth 2 through the projection and the window mapping: 0.25 * 0.5 + 0.5 = 0.625.
    const float flat = 2.0f / 8.0f * 0.5f + 0.5f;
    for (const WaterPixel &p : DrawWater(*water.pShader, pixels))
    {
        EXPECT_NEAR(flat, p.depth, 1e-6) << p.x << ", " << p.y;
        // Nothing bends the normal, and no wave leaves it undefined.
        ExpectNear({0, 0, -1}, std::vector<float>(p.normal, p.normal + 3), 1e-5f, "flat normal");
    }

    // One wave of amplitude 0.5: the surface moves towards the eye (along
    // the normal) by 0.5 sin(phase) at each vertex.  With a bump wave of
    // amplitude 1 along x as well, the normal leans by both slopes.
    const float a = 0.5f, f = 2.0f, t = 0.3f, dx = 1.0f, dy = 0.5f;
    // Floats 0 to 4 are the first surface wave. Floats 20, 21 and 23 are the first bump wave's
    // amplitude, frequency and x direction; its time and y direction stay 0.
    record[0] = a;
    record[1] = f;
    record[2] = t;
    record[3] = dx;
    record[4] = dy;
    record[20] = 1.0f;
    record[21] = 3.0f;
    record[23] = 1.0f;
    // The changed record has to be handed over again before the next drawing; editing the array
    // alone is not a call to the shader.
    water->SetWaveParameters(record);
    for (const WaterPixel &p : DrawWater(*water.pShader, pixels))
    {
        const double x = (p.x + 0.5) / 16 * 2 - 1, y = (p.y + 0.5) / 16 * 2 - 1;
        // Distance along the wave's direction times the frequency, plus the time. For the pixel
        // (2, 1), x is -0.6875 and y is -0.8125, so the phase is 2 * (-1.09375) + 0.3 = -1.8875
        // and the height about -0.475.
        const double phase = f * (dx * x + dy * y) + t;
        const double h = a * std::sin(phase);
        // The normal points to negative z, so a positive height brings the surface nearer and
        // lowers its depth. The height -0.475 moves the point back to about 2.475, a window depth
        // of about 0.6547.
        EXPECT_NEAR((2.0 - h) / 8.0 * 0.5 + 0.5, p.depth, 1e-5) << p.x << ", " << p.y;
        // The fragment's wave coordinate is the moved point's (x, y), the
        // same as the vertex's here.
        const V3 b = Unit(V3{0.25 * std::cos(3.0 * x), 1.0, 0.0});
        // Both b and m are in the wave's own frame, with the surface's up direction as the middle
        // component. In m that component is the height h, so its normalised slopes depend on the
        // height as well.
        const V3 m = Unit(V3{dx * std::cos(phase) * a, h, dy * std::cos(phase) * a});
        // The first and third components of b and m become the lean along view x and y, with m at
        // half weight, added to the flat normal (0, 0, -1) before normalising.
        const V3 n = Unit(V3{b.x + m.x * 0.5, b.z + m.z * 0.5, -1.0});
        ExpectNear({(float)n.x, (float)n.y, (float)n.z}, std::vector<float>(p.normal, p.normal + 3), 1e-4f,
                   "bent normal");
    }
}
