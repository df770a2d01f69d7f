// The rendering shader's light tables and its edge cases; the formulas
// themselves are recomputed by numpy (software_render_peer_test.sh).
#include "threed/render/k3d_rendering_shader.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace KovaraGL;

namespace {

// Starts from an all-zero entry, so direction, position and attenuation stay zero unless a test
// sets them.
K3DLightEntry Light(uint32_t type, uint32_t rgb, float brightness)
{
    K3DLightEntry light = {};
    light.typeLight = type;
    light.rgbColor = rgb;
    light.fpBrightness = brightness;
    return light;
}

// A Gouraud record: lit pair (white, 0), shade pair 0, full diffusion.
K3DSurfaceAttribute LitRecord()
{
    K3DSurfaceAttribute record(shadingMethodGouraud, 0xFFFFFF, 0, 0.0f);
    record.nAmbient = 0;
    // Weights are in 256ths: 256 followed by a shift of 8 gives a value back unchanged. With
    // ambient at 0, any brightness in a result comes from the lights.
    record.nDiffusion = 256;
    return record;
}

} // namespace

TEST(RenderingShader, BuildLightsSortsByType)
{
    K3DRenderingShader shader;
    EXPECT_STREQ(shader.GetClassName(), "KovaraGL::K3DRenderingShader");
    K3DLightEntry lights[8] = {Light(lightTypeAmbient, 0x102030, 1),
                               Light(lightTypeAmbient, 0x010203, 1),
                               Light(lightTypeVector, 0xC8C8C8, 2.0f),
                               Light(lightTypePoint, 0x405060, 0.5f),
                               Light(lightTypeSpot, 0x010101, 1),
                               Light(lightTypeFog, 0x808080, 4.0f),
                               Light(3, 0xFFFFFF, 1),
                               Light(lightTypeAmbientMul, 0x808080, 1)};
    // Length 3 on purpose, so the 1.0 expected below shows that the direction was normalised.
    lights[2].vecDirection = K3DFloatVector4(0, 0, 3, 0);
    lights[3].fpAttenuationPower = 2;
    shader.BuildLights(lights, 8);
    // Ambient lights are added channel by channel, with index 0 the highest colour byte: 0x10 +
    // 0x01 = 0x11.
    EXPECT_EQ(shader.AmbientSum()[0], 0x11);
    EXPECT_EQ(shader.AmbientSum()[1], 0x22);
    EXPECT_EQ(shader.AmbientSum()[2], 0x33);
    ASSERT_EQ(shader.DirectionalLights().GetLength(), 1u);
    const K3DRenderingShader::LightRecord &d = shader.DirectionalLights()[0];
    // Brightness 2.0 with 200 gives 400, stored as the cap 256; the
    // direction is normalised.
    EXPECT_EQ(d.channels[0], 256);
    EXPECT_EQ(d.channels[2], 256);
    EXPECT_FLOAT_EQ(d.direction[2], 1.0f);
    // A directional light's brightness is already multiplied into its channels, so the field stays
    // 0. A point light keeps the two apart: its channel is still 0x40 beside a brightness of 0.5.
    EXPECT_EQ(d.brightness, 0.0f);
    // Point, spot and fog lights share this table, in the order they were given.
    ASSERT_EQ(shader.PointLights().GetLength(), 3u);
    EXPECT_EQ(shader.PointLights()[0].channels[0], 0x40);
    EXPECT_FLOAT_EQ(shader.PointLights()[0].brightness, 0.5f);
    EXPECT_FLOAT_EQ(shader.PointLights()[0].attenuation, 2.0f);
    EXPECT_EQ(shader.PointLights()[1].type, uint32_t(lightTypeSpot));
    // The fog light's brightness of 4.0 is stored as its reciprocal, 0.25, unlike the point
    // light's.
    EXPECT_FLOAT_EQ(shader.PointLights()[2].brightness, 0.25f);

    // Types 3 and 9 alone change no table.
    K3DRenderingShader other;
    // Passes only the last two entries. The AmbientMul light must not leak into the ambient sum
    // either.
    other.BuildLights(&lights[6], 2);
    EXPECT_EQ(other.DirectionalLights().GetLength(), 0u);
    EXPECT_EQ(other.PointLights().GetLength(), 0u);
    EXPECT_EQ(other.AmbientSum()[0], 0);
}

TEST(RenderingShader, MethodZeroCopiesAndLightsNothing)
{
    K3DRenderingShader shader;
    K3DLightEntry light = Light(lightTypeVector, 0xFFFFFF, 1);
    light.vecDirection = K3DFloatVector4(0, 0, 1, 0);
    shader.BuildLights(&light, 1);
    K3DSurfaceAttribute record = LitRecord();
    // Clears the shading method. The light above would meet the normal head on, so a result equal
    // to the input shows that lighting was skipped.
    record.flagsShading = 0;
    const K3DFloatVector4 normal(0, 0, -1, 0), position(0, 0, 100, 0);
    const Color3D input[2] = {Color3D(0x11223344, 0x55667788), Color3D(0x01020304, 0x05060708)};
    Color3D output[2];
    shader.ShadeVertices(output, record, &normal, &position, input, 1);
    EXPECT_EQ(output[0].rgbMul, 0x11223344u);
    EXPECT_EQ(output[0].rgbAdd, 0x55667788u);
    Color3D same = input[1];
    // Works in place on the colour passed in, and the answer 0 goes with a colour left unchanged.
    EXPECT_EQ(shader.LightVertices(record, &normal, &position, &same, 1), 0u);
    EXPECT_EQ(same.rgbMul, 0x01020304u);
    EXPECT_EQ(same.rgbAdd, 0x05060708u);
}

TEST(RenderingShader, DirectionalAndPointLights)
{
    K3DRenderingShader shader;
    K3DSurfaceAttribute record = LitRecord();
    const K3DFloatVector4 normal(0, 0, -1, 0), position(0, 0, 100, 0);
    // A light travelling along +z meets the normal -z head on: full light.
    K3DLightEntry front = Light(lightTypeVector, 0x808080, 1);
    front.vecDirection = K3DFloatVector4(0, 0, 1, 0);
    shader.BuildLights(&front, 1);
    // With no input colours given, the shader takes the lit and shade pairs from the record.
    Color3D out;
    shader.ShadeVertices(&out, record, &normal, &position, nullptr, 1);
    // Level 128: 255 · 128 >> 8.
    EXPECT_EQ(out.rgbMul & 0xFFFFFF, 0x7F7F7Fu);
    EXPECT_EQ(out.rgbAdd & 0xFFFFFF, 0u);

    // A point light exactly at the vertex adds nothing.
    K3DLightEntry point = Light(lightTypePoint, 0xFFFFFF, 1);
    // The distance is zero, so there is no direction from vertex to light to work with.
    point.vecPosition = position;
    // Building again replaces the tables: had the directional light stayed, the result below would
    // not be black.
    shader.BuildLights(&point, 1);
    shader.ShadeVertices(&out, record, &normal, &position, nullptr, 1);
    EXPECT_EQ(out.rgbMul & 0xFFFFFF, 0u);

    // Two-sided lighting: a face turned away from the eye (n·v >= 0) lit
    // from its back (L·N > 0) counts only while bit 16 is clear.
    K3DLightEntry behind = Light(lightTypeVector, 0xFFFFFF, 1);
    behind.vecDirection = K3DFloatVector4(0, 0, 1, 0);
    shader.BuildLights(&behind, 1);
    // The normal points along the view, so n·v is 100, and the light travels the same way, so L·N
    // is 1: both conditions for light on the back hold.
    const K3DFloatVector4 away(0, 0, 1, 0);
    shader.ShadeVertices(&out, record, &away, &position, nullptr, 1);
    // White light has level 255, not 256, so 255 · 255 >> 8 gives 254, which is 0xFE.
    EXPECT_EQ(out.rgbMul & 0xFFFFFF, 0xFEFEFEu);
    // Only this flag changes between the two calls, so it alone turns the same light off.
    record.flagsShading |= shadingSingleSidePlane;
    shader.ShadeVertices(&out, record, &away, &position, nullptr, 1);
    EXPECT_EQ(out.rgbMul & 0xFFFFFF, 0u);
}

TEST(RenderingShader, VertexFogSteps)
{
    K3DRenderingShader shader;
    K3DSurfaceAttribute record = LitRecord();
    // Full ambient makes the vertex white without any light, so every change in the results comes
    // from the fog.
    record.nAmbient = 256;
    // The fog share is f = (z − 100) / 200, kept within 0 to 1: z = 50 would give −0.25 and counts
    // as 0, z = 900 would give 4 and counts as 1.
    shader.SetVertexFog(0x204060, 100.0, 300.0);
    shader.EnableVertexFog(true);
    const K3DFloatVector4 normal(0, 0, -1, 0);
    const struct
    {
        float z;
        uint32_t mul, add;
    } cases[] = {
        {50, 0xFFFFFF, 0},         // before the start: unchanged
        {100, 0xFFFFFF, 0},        // f = 0
        {200, 0x7F7F7F, 0x102030}, // f = 0.5: halved, plus half the fog
        {300, 0, 0x204060},        // f = 1: fog colour
        {900, 0, 0x204060},
    };
    for (const auto &c : cases)
    {
        const K3DFloatVector4 position(0, 0, c.z, 0);
        Color3D out;
        shader.ShadeVertices(&out, record, &normal, &position, nullptr, 1);
        // The mask drops the top byte, which these cases do not check. The depth is printed to
        // name the failing case.
        EXPECT_EQ(out.rgbMul & 0xFFFFFF, c.mul) << c.z;
        EXPECT_EQ(out.rgbAdd & 0xFFFFFF, c.add) << c.z;
    }
    // Equal distances: scale 0, so no vertex ever leaves f = 0.
    shader.SetVertexFog(0x204060, 100.0, 100.0);
    // The scale is otherwise one over the range, here 1 / 0, so equal distances need this case of
    // their own.
    EXPECT_EQ(shader.FogScale(), 0.0f);
    // Far beyond both distances, where a working range would give pure fog colour.
    const K3DFloatVector4 far(0, 0, 5000, 0);
    Color3D out;
    shader.ShadeVertices(&out, record, &normal, &far, nullptr, 1);
    EXPECT_EQ(out.rgbMul & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(out.rgbAdd & 0xFFFFFF, 0u);
}
