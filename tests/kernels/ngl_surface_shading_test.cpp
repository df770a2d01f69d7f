// Per-pixel surface lighting and the SSE build's vertex lighting: the
// unlit texel rule, head-on lights and highlights, clamped responses, the
// two-sided rules, fog by distance, light transparency, many lights, the
// environment map and shadow maps.  Normals and view vectors go through
// the processor's approximate reciprocal square root: results are compared
// within one step.
#include "kernels/ngl_surface_shading.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

uint8_t Channel(uint32_t word, int k)
{
    return uint8_t(word >> (8 * k));
}

// A 32-bit view of width x height words (colours, or float depths).
template <typename T> NGL_IMAGE_INFO ViewOf(T *words, int32_t width, int32_t height)
{
    NGL_IMAGE_INFO view = ViewOfSize(width, height);
    view.pixels = reinterpret_cast<uint8_t *>(words);
    return view;
}

class SurfaceShading : public testing::Test
{
protected:
    void SetUp() override
    {
        context.reset(nglCreateDrawContext());
        ASSERT_NE(context, nullptr);
        c = context.get();
        surface.flags = 0x01; // lit
        surface.diffuse = 256;
    }

    void Lights(std::vector<NGL_LIGHT_ENTRY> entries)
    {
        c->SetLights(c, 0, uint32_t(entries.size()), entries.data());
    }

    // One pixel at position p with normal n, seen from the camera, on the
    // plane (x, y, z, d).
    NGL_COLOR_PAIR Shade(const float p[3], const float n[3], const float plane[4], NGL_COLOR_PAIR in,
                         const uint32_t *texel = nullptr)
    {
        const float position[4] = {p[0], p[1], p[2], 0};
        const float normal[4] = {n[0], n[1], n[2], 0};
        NGL_SHADING_RECORD record = {};
        std::memcpy(record.facePlane, plane, 16);
        EXPECT_EQ(ShadeSurfacePixels(c, &surface, normal, position, &in, texel, 1, &record, 0), 0);
        return in;
    }

    // A front face at z = 10 facing the eye.
    NGL_COLOR_PAIR ShadeFront(NGL_COLOR_PAIR in, const uint32_t *texel = nullptr)
    {
        const float p[3] = {0, 0, 10}, n[3] = {0, 0, -1}, plane[4] = {0, 0, -1, 10};
        return Shade(p, n, plane, in, texel);
    }

    DrawContext context;
    NGL_DRAW_CONTEXT *c = nullptr;
    N3D_SURFACE_ATTRIBUTE surface = {};
};

TEST_F(SurfaceShading, AnUnlitSurfaceTakesItsTexelThroughTheColours)
{
    surface.flags = N3D_SURFACE_TEXTURED; // low byte 0: unlit
    const uint32_t texel = 0x00804020;    // alpha 0
    const NGL_COLOR_PAIR out = ShadeFront({0x00FFFFFF, 0x00102030}, &texel);
    EXPECT_EQ(out.color1, 0xFFFFFFFFu) << "first colour 255 - alpha in every lane";
    // floor((D + 1) t / 256) + floor(S * 0 / 256).
    EXPECT_EQ(out.color2, 0x00804020u);
    // Without texels nothing changes.
    NGL_COLOR_PAIR kept = ShadeFront({0x11223344, 0x55667788});
    EXPECT_EQ(kept.color1, 0x11223344u);
    EXPECT_EQ(kept.color2, 0x55667788u);
}

TEST_F(SurfaceShading, AHeadOnLightAddsItsColourOnceAndItsMirrorHighlight)
{
    // Travelling along +z onto a face whose normal points back at the eye.
    Lights({Directional(0, 0, 1, 0, 0, 100)});
    NGL_COLOR_PAIR out = ShadeFront({0x00FFFFFF, 0});
    EXPECT_NEAR(Channel(out.color1, 2), 99, 1) << "floor(100 * 255 / 256)";
    EXPECT_EQ(Channel(out.color1, 0), 0);
    EXPECT_EQ(out.color2, 0u);
    // The light reflects straight back along the view ray: the whole light
    // colour as highlight.
    surface.specular = 256;
    out = ShadeFront({0x00FFFFFF, 0});
    EXPECT_NEAR(Channel(out.color2, 2), 100, 1);
    EXPECT_EQ(Channel(out.color2, 0), 0);
}

TEST_F(SurfaceShading, ResponsesAreClamped)
{
    Lights({Directional(0, 0, 1, 0, 0, 10)});
    surface.specular = 256;
    auto shade = [&](int32_t diffuse, int32_t sharpness) {
        surface.diffuse = diffuse;
        surface.sharpness = sharpness;
        return ShadeFront({0x00808080, 0});
    };
    const NGL_COLOR_PAIR clamped = shade(5000, 300), limit = shade(4096, 256), lower = shade(2048, 256);
    EXPECT_EQ(clamped.color1, limit.color1) << "diffuse 5000 is used as 4096";
    EXPECT_EQ(clamped.color2, limit.color2) << "sharpness 300 is used as 256";
    EXPECT_NE(limit.color1, lower.color1);
    // 16 times the light: 160 of red, times D = 128 / 256.
    EXPECT_NEAR(Channel(limit.color1, 2), 80, 1);
    // Sharpness 256 leaves no highlight at all.
    EXPECT_EQ(Channel(limit.color2, 2), 0);
}

TEST_F(SurfaceShading, TwoSidedAndOneSidedLighting)
{
    const float p[3] = {0, 0, 10};
    const float front[3] = {0, 0, -1}, frontPlane[4] = {0, 0, -1, 10};
    const float back[3] = {0, 0, 1}, backPlane[4] = {0, 0, 1, -10};
    const struct
    {
        bool seenFromBack;
        float lightZ; // +1 travels away from the eye, -1 toward it
        bool oneSided;
        bool lit;
    } cases[] = {
        {false, 1, false, true},  // onto the front face, seen from the front
        {false, -1, false, false}, // onto the back face, seen from the front
        {true, 1, false, true},   // onto the back face (the one the eye sees), seen from the back
        {true, -1, false, false}, // onto the front face, seen from the back
        {false, 1, true, true},   // one-sided: only light onto the front face counts
        {true, 1, true, false},   // seen from the back: light onto the back face does not
        {true, -1, true, true},   // but light onto the front face does
    };
    for (const auto &k : cases)
    {
        SCOPED_TRACE(testing::Message() << "back " << k.seenFromBack << " light " << k.lightZ << " one-sided "
                                        << k.oneSided);
        surface.flags = 0x01 | (k.oneSided ? uint32_t(N3D_SURFACE_ONE_SIDED) : 0u);
        Lights({Directional(0, 0, k.lightZ, 0, 0, 100)});
        const NGL_COLOR_PAIR out =
            k.seenFromBack ? Shade(p, back, backPlane, {0x00FFFFFF, 0}) : Shade(p, front, frontPlane, {0x00FFFFFF, 0});
        EXPECT_EQ(Channel(out.color1, 2) > 90, k.lit);
    }
}

TEST_F(SurfaceShading, FogFollowsTheDistanceFromTheEye)
{
    NGL_LIGHT_ENTRY fog = {};
    fog.type = NGL_LIGHT_FOG;
    fog.color[0] = 200;
    fog.color[2] = 100;
    fog.value = 20.0f; // 256 / 20 per unit
    fog.fogStart = 0.0f;
    surface.ambient = 256; // full light without light sources
    Lights({fog});
    // 40 units away: f >= 256, exactly the fog colour and no first colour.
    const float farPoint[3] = {0, 0, 40}, n[3] = {0, 0, -1}, plane[4] = {0, 0, -1, 40};
    NGL_COLOR_PAIR out = Shade(farPoint, n, plane, {0x00FFFFFF, 0x00FFFFFF});
    EXPECT_EQ(out.color1, 0u);
    EXPECT_EQ(out.color2, 0x006400C8u);
    // At (6, 0, 8) the distance is 10 (depth 8): half the fog.
    const float offAxis[3] = {6, 0, 8}, plane2[4] = {0, 0, -1, 8};
    out = Shade(offAxis, n, plane2, {0x00FFFFFF, 0});
    EXPECT_NEAR(Channel(out.color2, 0), 100, 1);
    EXPECT_NEAR(Channel(out.color2, 2), 50, 1);
    EXPECT_NEAR(Channel(out.color1, 0), 127, 1);
}

TEST_F(SurfaceShading, FullLightTransparencyShowsTheBackgroundOnly)
{
    surface.ambient = 256;
    surface.lightTransparency = 256;
    Lights({});
    const NGL_COLOR_PAIR out = ShadeFront({0x00101010, 0x00FFFFFF});
    EXPECT_EQ(out.color1, 0xFFFFFFFFu) << "256 in every lane, packed to 255";
    EXPECT_EQ(out.color2, 0u);
}

TEST_F(SurfaceShading, EveryDirectionalLightCounts)
{
    Lights({Directional(0, 0, 1, 0, 0, 10), Directional(0, 0, 1, 0, 20, 0), Directional(0, 0, 1, 30, 0, 0),
            Directional(0, 0, 1, 0, 0, 40), Directional(0, 0, 1, 50, 0, 0)});
    const NGL_COLOR_PAIR out = ShadeFront({0x00FFFFFF, 0});
    EXPECT_NEAR(Channel(out.color1, 0), 79, 1); // 30 + 50
    EXPECT_NEAR(Channel(out.color1, 1), 19, 1);
    EXPECT_NEAR(Channel(out.color1, 2), 49, 1); // 10 + 40
}

TEST_F(SurfaceShading, VeryBrightLightSaturatesInsteadOfWrapping)
{
    NGL_LIGHT_ENTRY bright = Directional(0, 0, 1, 0, 0, 255);
    bright.value = 100.0f; // colour clamped to 32767
    Lights({bright});
    surface.diffuse = 4096;
    const NGL_COLOR_PAIR out = ShadeFront({0x00FFFFFF, 0});
    EXPECT_EQ(Channel(out.color1, 2), 255);
    EXPECT_EQ(Channel(out.color2, 2), 255) << "over-bright light goes to the added colour";
}

TEST_F(SurfaceShading, TexelsBeforeAndAfterLighting)
{
    surface.flags = 0x01 | N3D_SURFACE_TEXTURED;
    surface.ambient = 256; // L = 256
    Lights({});
    const uint32_t opaque = 0xFF804020;
    // Before: P = floor(257 t / 256) = t, L = 0, so the first colour is the
    // shade colour 0 and the texel is the added colour.
    NGL_COLOR_PAIR out = ShadeFront({0x00FFFFFF, 0}, &opaque);
    EXPECT_EQ(out.color2 & 0xFFFFFF, 0x804020u);
    EXPECT_EQ(out.color1 & 0xFFFFFF, 0u);
    // After: P = floor((first + 1) t / 256) + floor(P * 255 / 256), first
    // = 255 - alpha: the lit first colour (D = 255) modulates the texel.
    surface.flags |= N3D_SURFACE_TEXEL_AFTER_LIGHTING;
    out = ShadeFront({0x00FFFFFF, 0}, &opaque);
    EXPECT_EQ(out.color2 & 0xFFFFFF, 0x804020u);
    EXPECT_EQ(out.color1, 0u);
}

TEST_F(SurfaceShading, PixelsWithoutADirectionOrPositionStayUnlitByLights)
{
    // Zero, infinite and not-a-number normals and positions: no light is
    // taken from them and nothing fails.
    NGL_LIGHT_ENTRY point = Directional(0, 0, 0, 200, 0, 0);
    point.type = NGL_LIGHT_POINT;
    point.value = 10.0f;
    Lights({Directional(0, 0, 1, 0, 0, 200), point});
    surface.specular = 256;
    const float nan = std::nanf(""), inf = INFINITY;
    const float bad[][4] = {{0, 0, 0, 0}, {nan, 0, -1, 0}, {inf, 0, -1, 0}, {0, 0, 0, 0}};
    const float positions[][4] = {{0, 0, 10, 0}, {0, 0, 10, 0}, {0, 0, 10, 0}, {0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i)
    {
        NGL_COLOR_PAIR pair = {0x00FFFFFF, 0};
        NGL_SHADING_RECORD record = {};
        EXPECT_EQ(ShadeSurfacePixels(c, &surface, bad[i], positions[i], &pair, nullptr, 1, &record, 0), 0);
        EXPECT_EQ(Channel(pair.color1, 0), 0) << i; // no light at all: the ambient 0
    }
}

class LightVerticesSse : public SurfaceShading
{
};

TEST_F(LightVerticesSse, OneDirectionalLightFollowsTheCosine)
{
    Lights({Directional(0, 0, 1, 0, 0, 200)});
    for (float degrees : {0.0f, 30.0f, 60.0f, 80.0f})
    {
        const float a = degrees * 3.14159265f / 180.0f;
        const float normal[4] = {std::sin(a), 0, -std::cos(a), 0}, position[4] = {0, 0, 10, 0};
        NGL_COLOR_PAIR pair = {0x00FFFFFF, 0x00000000};
        nglLightVerticesSse(c, &surface, normal, position, &pair, 1, nullptr);
        // L = 200 cos a; first = floor(L * 255 / 256).
        const double expected = std::floor(std::floor(200 * std::cos(a)) * 255 / 256);
        EXPECT_NEAR(Channel(pair.color1, 2), expected, 1.5) << degrees << " degrees";
        EXPECT_EQ(Channel(pair.color1, 0), 0);
    }
}

TEST_F(LightVerticesSse, TheEnvironmentMapAddsToTheSecondColour)
{
    surface.flags = 0x01 | 0x2000;
    surface.ambient = 256; // L = 256: the colours pass unchanged
    uint32_t texel[4] = {0x00C8C8C8, 0x00C8C8C8, 0x00C8C8C8, 0x00C8C8C8};
    NGL_IMAGE_INFO map = ViewOf(texel, 2, 2);
    surface.texture = &map;
    Lights({});
    const float normal[4] = {0, 0, -1, 0}, position[4] = {0, 0, 10, 0};
    NGL_COLOR_PAIR pair = {0x00646464, 0x000A0A0A};
    nglLightVerticesSse(c, &surface, normal, position, &pair, 1, nullptr);
    // S = min(((200 * 101) >> 8) + 10, 255) = 88 and D = 0.
    EXPECT_EQ(pair.color2 & 0xFFFFFF, 0x585858u);
    EXPECT_EQ(pair.color1 & 0xFFFFFF, 0u);
}

TEST_F(LightVerticesSse, TheEnvironmentMapIsSampledAlongTheMirroredViewRay)
{
    // A map of eight columns of their own colours; the view rows are the
    // identity.  A normal turned 15 degrees about y mirrors the view ray
    // (0, 0, 1) to (-sin 30, 0, -cos 30): column round(-0.5 * 4 + 4) = 2.
    surface.flags = 0x01 | 0x2000;
    surface.ambient = 256;
    uint32_t texels[8 * 8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            texels[8 * y + x] = 0x00101010u * uint32_t(x + 1);
    NGL_IMAGE_INFO map = ViewOf(texels, 8, 8);
    surface.texture = &map;
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    c->SetViewTransform(c, identity, nullptr);
    Lights({});
    const float a = 15.0f * 3.14159265f / 180.0f;
    const float normal[4] = {-std::sin(a), 0, -std::cos(a), 0}, position[4] = {0, 0, 10, 0};
    NGL_COLOR_PAIR pair = {0x00FFFFFF, 0};
    nglLightVerticesSse(c, &surface, normal, position, &pair, 1, nullptr);
    // S = (t * 256) >> 8 = t of column 2, row 4 (the centre row).
    EXPECT_EQ(pair.color2 & 0xFFFFFF, 0x00303030u);
}

TEST_F(LightVerticesSse, ShadowMapsHideTheLightBehindANearerDepth)
{
    // A map looking down +z from the origin; the plane at z = 1 with one
    // texel per unit, the image centred on the axis.
    float depths[16 * 16];
    for (float &d : depths)
        d = 5.0f;
    NGL_IMAGE_INFO image = ViewOf(depths, 16, 16);
    NGL_SHADOW_MAP_INFO map = {{0, 0, 0, 0}, {0, 0, 1, 0}, {-8, -8, 1, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, &image,
                               0.0f, 0.0f};
    NGL_LIGHT_ENTRY light = Directional(0, 0, 1, 0, 0, 100);
    light.type |= NGL_LIGHT_SHADOW_MAP;
    light.shadowMap = &map;
    Lights({light});
    // One-sided: only the light's side counts, whichever side the eye is
    // on, so that only the shadow decides.
    surface.flags |= N3D_SURFACE_ONE_SIDED;
    const float normal[4] = {0, 0, -1, 0};
    const struct
    {
        float z;
        bool lit;
    } cases[] = {
        {4.0f, true},   // nearer than the occluder at 5
        {10.0f, false}, // behind it
        {-3.0f, true},  // behind the map's origin: not shadowed
    };
    for (const auto &k : cases)
    {
        const float position[4] = {0.5f, 0.5f, k.z, 0};
        NGL_COLOR_PAIR pair = {0x00FFFFFF, 0};
        nglLightVerticesSse(c, &surface, normal, position, &pair, 1, nullptr);
        EXPECT_EQ(Channel(pair.color1, 2) > 90, k.lit) << "z " << k.z;
    }
}

} // namespace
