// The light state of the 3D drawing context: the caller's light entries,
// the records they become, and per-vertex lighting without SSE.
#pragma once

#include "kernels/n3d_surface_attribute.h"
#include "kernels/ngl_primitive_geometry.h"

#include <cstddef>
#include <cstdint>

// A shadow map, built by the caller and only read.
struct NGL_SHADOW_MAP_INFO
{
    float origin[4];
    float axis[4];
    float planeOrigin[4];
    float uAxis[4];
    float vAxis[4];
    NGL_IMAGE_INFO *image; // 32-bit pixels: float depths along the axis
    float bias0;
    float bias1;
};

enum : uint32_t
{
    NGL_LIGHT_FOG = 0,
    NGL_LIGHT_AMBIENT = 1,
    NGL_LIGHT_DIRECTIONAL = 2,
    NGL_LIGHT_AMBIENT_SCALED = 3,
    NGL_LIGHT_POINT = 4,
    // Type word bit of a directional light with a shadow map.
    NGL_LIGHT_SHADOW_MAP = 0x80000000u,
};

// A light entry of 32 bytes; the type is the low four bits of the first
// word.
struct NGL_LIGHT_ENTRY
{
    uint32_t type;
    uint8_t color[4]; // blue, green, red, pad
    float value;      // intensity, fog distance or point-light reach
    float fogStart;
    float vector[3]; // direction (the way the light travels) or position
    const NGL_SHADOW_MAP_INFO *shadowMap;
};
static_assert(sizeof(NGL_LIGHT_ENTRY) == 32, "a light entry is 32 bytes");

struct NGL_DIRECTIONAL_LIGHT
{
    int16_t direction[4]; // length 256
    int16_t color[4];     // 0..32767
    float unitDirection[4];
    // The shadow map: image null without one.
    float shadowOrigin[4];
    float shadowAxis[4]; // unit
    float shadowPlaneOrigin[4];
    float shadowUAxis[4];
    float shadowVAxis[4];
    NGL_IMAGE_INFO *shadowImage;
    float shadowBias0;
    float shadowBias1;
    float shadowDistance; // axis . (planeOrigin - origin)
};
static_assert(sizeof(NGL_DIRECTIONAL_LIGHT) == 128, "a directional light record is 128 bytes");

struct NGL_POINT_LIGHT
{
    float position[3];
    float reach;
    int16_t color[4];
};
static_assert(sizeof(NGL_POINT_LIGHT) == 24, "a point light record is 24 bytes");

struct NGL_LIGHT_STATE
{
    int16_t ambientLight[4]; // blue, green, red, 0
    int16_t ambientScale[4];
    uint32_t directionalLightCount;
    NGL_DIRECTIONAL_LIGHT *directionalLights;
    uint32_t pointLightCount;
    NGL_POINT_LIGHT *pointLights;
    int16_t lightFogColor[4];
    float lightFogScale; // 256 / distance; 0 is no fog
    float lightFogStart;
};

// The number of directional and point-light records count entries make.
void nglCountLights(uint32_t count, const NGL_LIGHT_ENTRY *entries, uint32_t *directional, uint32_t *point);

// Fills state from the entries: ambient, fog (none without a fog entry) and
// the records, into the arrays given (sized by nglCountLights), which the
// state then points at.
void nglBuildLights(NGL_LIGHT_STATE *state, uint32_t count, const NGL_LIGHT_ENTRY *entries,
                    NGL_DIRECTIONAL_LIGHT *directional, NGL_POINT_LIGHT *point);

// Replaces each vertex's colour pair (colour 1 = diffuse colour D, colour 2
// = S) by its lit pair; normals and positions 16 bytes each, view space
// with the eye at the origin.  Nothing changes when the surface's low flag
// byte is 0.
void nglLightVerticesFpu(const NGL_LIGHT_STATE *state, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                         const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count);
