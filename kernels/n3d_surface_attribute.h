// The previous generation's surface (material) record, 88 bytes: what the
// 3D drawing context reads of a primitive's surface (lighting, textures,
// transparency).  The drawing context only reads surfaces, except the one
// record of its own that immediate drawing fills.
#pragma once

#include "kernels/ngl_image_buffer.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t
{
    // Low byte: lighting bits.
    N3D_SURFACE_TEXEL_AFTER_LIGHTING = 0x02,
    N3D_SURFACE_PER_PIXEL_SHADING = 0x04,
    N3D_SURFACE_SHADOWS = 0x10,
    N3D_SURFACE_REFLECTION = 0x20,
    N3D_SURFACE_REFRACTION = 0x40,
    N3D_SURFACE_WRAPPED = 0x100,
    N3D_SURFACE_ALPHA_TEST = 0x200,
    N3D_SURFACE_FILTERED = 0x400,
    N3D_SURFACE_TEXTURED = 0x1000,
    N3D_SURFACE_ONE_SIDED = 0x10000,
    N3D_SURFACE_RAYS_IGNORE_SELF = 0x2000000,
};

struct N3D_SURFACE_ATTRIBUTE
{
    uint32_t flags;
    uint32_t reserved;
    // Transmission word and colour word, bytes blue, green, red, pad.
    uint32_t colorPair[2];
    // Near textures: 32-bit images or null.
    NGL_IMAGE_INFO *texture;
    NGL_IMAGE_INFO *texture2;
    // From this view-space depth on the far textures serve.
    float nearTextureDepth;
    // The far textures are 2^farTextureShift times smaller.
    int32_t farTextureShift;
    NGL_IMAGE_INFO *farTexture;
    NGL_IMAGE_INFO *farTexture2;
    int32_t transparency;   // 0..255
    int32_t tex2Complement; // 256 minus the second texture's weight
    // 256 = 1.0, in the low half of each word.
    int32_t ambient;
    int32_t diffuse;
    int32_t specular;
    int32_t sharpness; // 0..256
    int32_t lightTransparency;
    int32_t angleTransparency;
    // Bytes blue, green, red, alpha.
    uint8_t shadeColor1[4];
    uint8_t shadeColor2[4];
    int32_t reflectivity; // 0..256
    float refraction;
};

static_assert(sizeof(N3D_SURFACE_ATTRIBUTE) == 88, "a surface record is 22 words");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, colorPair) == 2 * 4, "colorPair is word 2");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, texture) == 4 * 4, "texture is word 4");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, texture2) == 5 * 4, "texture2 is word 5");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, nearTextureDepth) == 6 * 4, "nearTextureDepth is word 6");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, farTextureShift) == 7 * 4, "farTextureShift is word 7");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, farTexture) == 8 * 4, "farTexture is word 8");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, farTexture2) == 9 * 4, "farTexture2 is word 9");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, transparency) == 10 * 4, "transparency is word 10");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, tex2Complement) == 11 * 4, "tex2Complement is word 11");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, ambient) == 12 * 4, "ambient is word 12");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, sharpness) == 15 * 4, "sharpness is word 15");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, lightTransparency) == 16 * 4, "lightTransparency is word 16");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, angleTransparency) == 17 * 4, "angleTransparency is word 17");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, shadeColor1) == 18 * 4, "shadeColor1 is word 18");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, shadeColor2) == 19 * 4, "shadeColor2 is word 19");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, reflectivity) == 20 * 4, "reflectivity is word 20");
static_assert(offsetof(N3D_SURFACE_ATTRIBUTE, refraction) == 21 * 4, "refraction is word 21");
