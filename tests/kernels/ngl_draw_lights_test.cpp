// Light records from light entries, and per-vertex lighting without SSE
// against closed forms: directional and point lights, sides, highlights,
// fog and transparency.
#include "kernels/ngl_draw_lights.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

uint32_t Bgr(int b, int g, int r, int fourth = 0)
{
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(fourth) << 24;
}

NGL_LIGHT_ENTRY Entry(uint32_t type, uint8_t gray, float value, float x = 0, float y = 0, float z = 0)
{
    NGL_LIGHT_ENTRY e{};
    e.type = type;
    e.color[0] = e.color[1] = e.color[2] = gray;
    e.value = value;
    e.vector[0] = x;
    e.vector[1] = y;
    e.vector[2] = z;
    return e;
}

TEST(DrawLights, EntriesBecomeRecords)
{
    NGL_SHADOW_MAP_INFO map{};
    map.axis[2] = 2;
    map.planeOrigin[2] = 10;
    map.origin[0] = 1;
    map.bias0 = 0.5f;
    std::vector<NGL_LIGHT_ENTRY> entries = {
        Entry(NGL_LIGHT_AMBIENT, 10, 0),
        Entry(NGL_LIGHT_AMBIENT_SCALED, 9, 0),
        Entry(NGL_LIGHT_DIRECTIONAL | NGL_LIGHT_SHADOW_MAP, 255, 200.0f, 3, 0, 4),
        Entry(NGL_LIGHT_DIRECTIONAL, 100, 0.5f, 0, -5, 0),
        Entry(NGL_LIGHT_POINT, 7, 30.0f, 1, 2, 3),
        Entry(NGL_LIGHT_FOG, 40, 20.0f),
    };
    entries[2].shadowMap = &map;
    entries[5].fogStart = 5.0f;
    uint32_t nd, np;
    nglCountLights(uint32_t(entries.size()), entries.data(), &nd, &np);
    ASSERT_EQ(nd, 2u);
    ASSERT_EQ(np, 1u);
    NGL_DIRECTIONAL_LIGHT directional[2];
    NGL_POINT_LIGHT point[1];
    NGL_LIGHT_STATE state{};
    nglBuildLights(&state, uint32_t(entries.size()), entries.data(), directional, point);
    EXPECT_EQ(state.ambientLight[0], 20);
    EXPECT_EQ(state.ambientScale[1], 256);
    EXPECT_EQ(state.ambientScale[3], 0);
    ASSERT_EQ(state.directionalLightCount, 2u);
    const NGL_DIRECTIONAL_LIGHT &d = state.directionalLights[0];
    EXPECT_EQ(d.direction[0], 154);
    EXPECT_EQ(d.direction[1], 0);
    EXPECT_EQ(d.direction[2], 205);
    EXPECT_FLOAT_EQ(d.unitDirection[2], 0.8f);
    EXPECT_EQ(d.color[0], 32767); // 255 * 51200 >> 8 clamped
    EXPECT_FLOAT_EQ(d.shadowAxis[2], 1.0f);
    EXPECT_FLOAT_EQ(d.shadowDistance, 10.0f);
    EXPECT_FLOAT_EQ(d.shadowOrigin[0], 1.0f);
    EXPECT_FLOAT_EQ(d.shadowBias0, 0.5f);
    const NGL_DIRECTIONAL_LIGHT &d2 = state.directionalLights[1];
    EXPECT_EQ(d2.direction[1], -256);
    EXPECT_EQ(d2.color[2], 50);
    EXPECT_EQ(d2.shadowImage, nullptr);
    EXPECT_FLOAT_EQ(state.pointLights[0].reach, 30.0f);
    EXPECT_EQ(state.pointLights[0].color[1], 7);
    EXPECT_FLOAT_EQ(state.pointLights[0].position[2], 3.0f);
    EXPECT_EQ(state.lightFogColor[0], 40);
    EXPECT_FLOAT_EQ(state.lightFogScale, 12.8f);
    EXPECT_FLOAT_EQ(state.lightFogStart, 5.0f);
}

// One vertex at (0, 0, 10) with colour pair D = 128, S = 64 on a surface
// with diffuse 1.0 and nothing else.
class LightVertices : public testing::Test
{
protected:
    LightVertices()
    {
        surface.flags = 0x01;
        surface.diffuse = 256;
    }
    void Directional(float x, float y, float z, uint8_t gray = 200)
    {
        entries.push_back(Entry(NGL_LIGHT_DIRECTIONAL, gray, 1.0f, x, y, z));
    }
    // Lit pair of the vertex with that normal.
    NGL_COLOR_PAIR Light(float nx, float ny, float nz, float z = 10)
    {
        uint32_t nd, np;
        nglCountLights(uint32_t(entries.size()), entries.data(), &nd, &np);
        directional.resize(nd + 1);
        point.resize(np + 1);
        nglBuildLights(&state, uint32_t(entries.size()), entries.data(), directional.data(), point.data());
        const float normal[4] = {nx, ny, nz, 0};
        const float position[4] = {0, 0, z, 1};
        NGL_COLOR_PAIR pair = {Bgr(128, 128, 128, 0x11), Bgr(64, 64, 64, 0x22)};
        nglLightVerticesFpu(&state, &surface, normal, position, &pair, 1);
        return pair;
    }

    N3D_SURFACE_ATTRIBUTE surface{};
    NGL_LIGHT_STATE state{};
    std::vector<NGL_LIGHT_ENTRY> entries;
    std::vector<NGL_DIRECTIONAL_LIGHT> directional;
    std::vector<NGL_POINT_LIGHT> point;
};

TEST_F(LightVertices, DirectionalLightFollowsTheCosine)
{
    // L = 200 cos(angle): 200 head on, 100 at 60 degrees.
    Directional(0, 0, 1);
    NGL_COLOR_PAIR lit = Light(0, 0, -1);
    EXPECT_EQ(lit.color1, Bgr(100, 100, 100, 0x11));
    EXPECT_EQ(lit.color2, Bgr(50, 50, 50, 0x22));
    entries.clear();
    Directional(0.8660254f, 0, 0.5f);
    lit = Light(0, 0, -1);
    EXPECT_EQ(lit.color1, Bgr(50, 50, 50, 0x11));
}

TEST_F(LightVertices, SidesOfTheSurface)
{
    Directional(0, 0, 1);
    // The back of a two-sided surface is lit as its front.
    EXPECT_EQ(Light(0, 0, 1).color1, Bgr(100, 100, 100, 0x11));
    surface.flags |= N3D_SURFACE_ONE_SIDED;
    EXPECT_EQ(Light(0, 0, 1).color1, Bgr(0, 0, 0, 0x11));
    // A light from behind the face the eye sees does not count.
    surface.flags &= ~N3D_SURFACE_ONE_SIDED;
    entries.clear();
    Directional(0, 0, -1);
    EXPECT_EQ(Light(0, 0, -1).color2, Bgr(0, 0, 0, 0x22));
}

TEST_F(LightVertices, PointLightByReachOverDistance)
{
    // Light 5 in front of the vertex: L = colour * reach / distance.
    entries.push_back(Entry(NGL_LIGHT_POINT, 100, 5.0f, 0, 0, 5));
    EXPECT_EQ(Light(0, 0, -1).color1, Bgr(50, 50, 50, 0x11));
    entries[0].value = 10.0f;
    EXPECT_EQ(Light(0, 0, -1).color1, Bgr(100, 100, 100, 0x11));
}

TEST_F(LightVertices, HighlightAddsToTheSecondColour)
{
    surface.specular = 256;
    Directional(0, 0, 1);
    // A mirror highlight straight back at the eye: P = colour.
    EXPECT_EQ(Light(0, 0, -1).color2, Bgr(250, 250, 250, 0x22));
}

TEST_F(LightVertices, FogAndTransparencySteps)
{
    Directional(0, 0, 1);
    entries.push_back(Entry(NGL_LIGHT_FOG, 255, 20.0f));
    // f = 10 * 256 / 20 = 128: halfway to the fog colour.
    NGL_COLOR_PAIR lit = Light(0, 0, -1);
    EXPECT_EQ(lit.color1, Bgr(50, 50, 50, 0x11));
    EXPECT_EQ(lit.color2, Bgr(152, 152, 152, 0x22));
    // Beyond the fog distance: the fog colour and no transmission.
    lit = Light(0, 0, -1, 30);
    EXPECT_EQ(lit.color1, Bgr(0, 0, 0, 0x11));
    EXPECT_EQ(lit.color2, Bgr(255, 255, 255, 0x22));

    entries.pop_back();
    surface.lightTransparency = 64;
    lit = Light(0, 0, -1);
    EXPECT_EQ(lit.color1, Bgr(139, 139, 139, 0x11));
    EXPECT_EQ(lit.color2, Bgr(37, 37, 37, 0x22));
    // Textured surfaces take it only with an angle transparency.
    surface.flags |= N3D_SURFACE_TEXTURED;
    EXPECT_EQ(Light(0, 0, -1).color1, Bgr(100, 100, 100, 0x11));
    surface.angleTransparency = 64; // t = 64 + 64 * cos^2 = 128
    lit = Light(0, 0, -1);
    EXPECT_EQ(lit.color1, Bgr(50, 50, 50, 0x11));
    EXPECT_EQ(lit.color2, Bgr(25, 25, 25, 0x22));
}

TEST_F(LightVertices, SurfaceWithoutLightingBitsIsLeftAlone)
{
    Directional(0, 0, 1);
    surface.flags = N3D_SURFACE_TEXTURED;
    const NGL_COLOR_PAIR lit = Light(0, 0, -1);
    EXPECT_EQ(lit.color1, Bgr(128, 128, 128, 0x11));
    EXPECT_EQ(lit.color2, Bgr(64, 64, 64, 0x22));
}

} // namespace
