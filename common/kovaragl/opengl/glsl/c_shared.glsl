// Every stage: constants, the bone palette, varyings, texture-coordinate
// types, the shared uniforms, coordinate helpers and dithering.
#ifdef GL_ES
#define MAX_LIGHT_COUNT 5
#else
#define MAX_LIGHT_COUNT 8
#endif
#define LIGHT_NULL 0
#define LIGHT_AMBIENT 1
#define LIGHT_VECTOR 2
#define LIGHT_POINT 4
#define LIGHT_SPOT 6
#define LIGHT_FOG 8
#define ENV_MAPPING_NOTHING 0
#define ENV_MAPPING_HEMISPHERE 1
#define ENV_MAPPING_SPHERE 2
#define ENV_MAPPING_CUBE 3
#define ENV_MAPPING_VIEWPORT 4
#define ALPHA_NO_TRIM 0
#define ALPHA_TRIMING 1
#define ALPHA_DITHERING 2

#ifndef MAX_BONE_PALETTE
#if defined(_DISABLE_BONE_OVER_4)
#define MAX_BONE_PALETTE 4
#elif defined(_DISABLE_BONE_OVER_8)
#define MAX_BONE_PALETTE 8
#elif defined(_DISABLE_BONE_OVER_12)
#define MAX_BONE_PALETTE 12
#else
#define MAX_BONE_PALETTE 16
#endif
#endif

// Varyings, in view space.  A vertex stage followed by the geometry stage
// writes them under g_ names; the geometry stage makes the texture axes.
#if defined(_VERTEX_SHADER) && defined(_LINK_GEOMETRY_SHADER)
_VARYING _HIGHP vec4 g_vPosition;
_VARYING vec3 g_vNormal;
_VARYING vec2 g_vTextureCoord;
_VARYING vec4 g_vVertexMulColor;
_VARYING vec4 g_vVertexAddColor;
#define v_vPosition g_vPosition
#define v_vNormal g_vNormal
#define v_vTextureCoord g_vTextureCoord
#define v_vVertexMulColor g_vVertexMulColor
#define v_vVertexAddColor g_vVertexAddColor
vec3 v_vTextureAxisX;
vec3 v_vTextureAxisY;
#ifdef _ENABLE_EXTEND_ATTR_
_VARYING vec4 g_vExAttrElement0;
#define v_vExAttrElement0 g_vExAttrElement0
#endif
#else
_VARYING _HIGHP vec4 v_vPosition;
_VARYING vec3 v_vNormal;
#ifdef _PHONG_SHADER
_VARYING vec3 v_vTextureAxisX;
_VARYING vec3 v_vTextureAxisY;
#endif
_VARYING vec2 v_vTextureCoord;
_VARYING vec4 v_vVertexMulColor;
_VARYING vec4 v_vVertexAddColor;
#ifdef _ENABLE_EXTEND_ATTR_
_VARYING vec4 v_vExAttrElement0;
#endif
#endif

// Texture coordinates of the material textures: three components for 3D
// (or array) textures, the third from the additive vertex alpha.
#ifdef _ENABLE_MATERIAL_TEXTURE_3D
#define TEXCOORD vec3
#define _TEXOFFSET(v) vec3(v, 0.0)
#ifdef _ENABLE_MATERIAL_TEXTURE_ARRAY
#define MATERIAL_SAMPLER sampler2DArray
#define _TEXMAT(s, c) texture(s, c)
#else
#define MATERIAL_SAMPLER sampler3D
#define _TEXMAT(s, c) _TEX3D(s, c)
#endif
TEXCOORD make_tex_coord(vec2 st)
{
    return vec3(st, v_vVertexAddColor.a);
}
TEXCOORD tex_coord_map(TEXCOORD c, vec2 scale, vec2 base)
{
    return c * vec3(scale, 1.0) + vec3(base, 0.0);
}
#else
#define TEXCOORD vec2
#define _TEXOFFSET(v) (v)
#define MATERIAL_SAMPLER sampler2D
#define _TEXMAT(s, c) _TEX2D(s, c)
TEXCOORD make_tex_coord(vec2 st)
{
    return st;
}
TEXCOORD tex_coord_map(TEXCOORD c, vec2 scale, vec2 base)
{
    return c * scale + base;
}
#endif

// Matrices and the object's effect colours.
uniform mat4 u_mat4PerspectiveView;
uniform mat4 u_mat4CameraView;
uniform mat3 u_mat3CameraViewForNormal;
uniform mat4 u_mat4ICameraView;
uniform mat3 u_mat3ICameraViewForNormal;
uniform mat4 u_mat4ModelView;
uniform mat3 u_mat3ModelViewForNormal;
uniform float u_fpInverseNormal;
uniform float u_fpBorderOffset;
uniform vec3 u_vEffectMulColor;
uniform vec3 u_vEffectAddColor;
uniform float u_fpEffectAlpha;

// The material.
uniform bool u_bMaterialShading;
uniform bool u_bMaterialToon;
uniform bool u_bMaterialDoubleSide;
uniform int u_iMaterialTriming;
uniform bool u_bMaterialNoFogEffect;
uniform bool u_bMaterialVertexAlpha;
uniform vec3 u_vMaterialMulColor;
uniform vec3 u_vMaterialAddColor;
uniform vec3 u_vMaterialMulShade;
uniform vec3 u_vMaterialAddShade;
uniform vec3 u_vMaterialSpecularColor;
uniform float u_fMaterialAmbient;
uniform float u_fMaterialDiffusion;
uniform float u_fMaterialBackDiffusion;
uniform float u_fMaterialSpecular;
uniform float u_fMaterialSpecularPow;
uniform float u_fMaterialAlpha;
uniform float u_fMaterialDeepness;
uniform float u_fMaterialDeepnessPow;
uniform float u_fMaterialReflection;
uniform float u_fMaterialEmission;
uniform vec3 u_vMaterialBackLightMul;
uniform vec3 u_vMaterialBackLightAdd;
uniform float u_fMaterialRimLight;
uniform float u_fMaterialRimDeepness;
uniform vec3 u_vMaterialRimColor;
uniform bool u_bMaterialTexture;
uniform MATERIAL_SAMPLER u_samplerMaterialTexture;
uniform vec2 u_vMaterialTextureScale;
uniform vec2 u_vMaterialTextureBase;
#ifndef _DISABLE_LUMINOUS_TEXTURE
uniform float u_fpLuminousTexture;
uniform MATERIAL_SAMPLER u_samplerLuminousTexture;
uniform vec2 u_vLuminousTextureScale;
uniform vec2 u_vLuminousTextureBase;
#endif
#ifndef _DISABLE_ENVIRONMENT_MAPPING
uniform int u_typeEnvironmentMapping;
uniform int u_typeEnvironmentRefraction;
uniform float u_fpRefractionRatio;
uniform float u_fpRefractionParam;
#ifndef _DISABLE_ENVIRONMENT_CUBMAP
uniform samplerCube u_samplerEnvironmentCube;
#endif
uniform sampler2D u_samplerEnvironmentMapping;
#ifndef _DISABLE_ENVIRONMENT_VIEWPORT
uniform sampler2D u_samplerViewportMapping;
uniform sampler2D u_samplerViewportDepth;
#endif
uniform mat3 u_mat3EnvironmentMapping;
uniform vec2 u_vEnvMapingTextureScale;
uniform vec2 u_vEnvMapingTextureBase;
#endif
#ifndef _DISABLE_NORMAL_TEXTURE
uniform float u_fpNormalTexture;
uniform MATERIAL_SAMPLER u_samplerNormalTexture;
uniform vec2 u_vNormalTextureScale;
uniform vec2 u_vNormalTextureBase;
#endif
#ifndef _DISABLE_HEIGHT_TEXTURE
uniform float u_fpBumpHeight;
uniform MATERIAL_SAMPLER u_samplerHeightTexture;
uniform vec2 u_vHeightTextureScale;
uniform vec2 u_vHeightTextureBase;
#endif
#ifndef _DISABLE_ALPHA_MAPPING
uniform bool u_bMaterialAlphaTexture;
uniform float u_fpAlphaCoefficient;
uniform float u_fpAlphaBase;
uniform MATERIAL_SAMPLER u_samplerAlphaMapping;
uniform vec2 u_vAlphaMapingTextureScale;
uniform vec2 u_vAlphaMapingTextureBase;
#endif
#ifndef _DISABLE_SPECULAR_TEXTURE
uniform bool u_bMaterialSpecularTexture;
uniform MATERIAL_SAMPLER u_samplerSpecularTexture;
uniform vec2 u_vSpecularTextureScale;
uniform vec2 u_vSpecularTextureBase;
#endif
#ifndef _DISABLE_LIGHTMAP_AO_TEXTURE
uniform bool u_bMaterialGlobalAOTexture;
uniform sampler2D u_samplerGlobalAOTexture;
#endif

// The user functions a custom lighting piece announces.
#ifdef _USER_SUB_DIFFUSION
vec4 subSampleDiffusion(TEXCOORD coord, vec3 position);
#endif
#ifdef _USER_SUB_EMISSION
vec4 subSampleEmission(TEXCOORD coord, vec3 position);
#endif
#ifdef _USER_SUB_NORMAL
vec4 subSampleNormal(TEXCOORD coord, vec3 position);
#endif

// Conversions between the camera's view, the projection and the world.
vec4 utilCameraViewToPerspectiveView(vec3 position)
{
    return u_mat4PerspectiveView * vec4(position, 1.0);
}
vec3 utilCameraViewToGlobalPosition(vec3 position)
{
    return (u_mat4ICameraView * vec4(position, 1.0)).xyz;
}
vec3 utilCameraViewToGlobalDirection(vec3 direction)
{
    return u_mat3ICameraViewForNormal * direction;
}
vec3 utilGlobalPositionToCameraView(vec3 position)
{
    return (u_mat4CameraView * vec4(position, 1.0)).xyz;
}
vec3 utilGlobalDirectionToCameraView(vec3 direction)
{
    return u_mat3CameraViewForNormal * direction;
}

#ifdef _FRAGMENT_SHADER
vec3 utilGetVertexNormalCV()
{
    return normalize(v_vNormal);
}
vec3 utilGetVertexNormal()
{
    return u_mat3ICameraViewForNormal * normalize(v_vNormal);
}

// The 4 x 4 ordered pattern 0 8 2 10 / 12 4 14 6 / 3 11 1 9 / 15 7 13 5
// (rows by window y) as the threshold (2k + 1) / 32: each cell is four
// times the 2 x 2 pattern of the low bits plus that of the high bits.
float util_dither_cell(vec2 bits)
{
    return 2.0 * bits.x + 3.0 * bits.y - 4.0 * bits.x * bits.y;
}
float utilPatternDithering()
{
    vec2 p = floor(gl_FragCoord.xy);
    vec2 low = mod(p, 2.0);
    vec2 high = mod(floor(p * 0.5), 2.0);
    float k = 4.0 * util_dither_cell(low) + util_dither_cell(high);
    return (2.0 * k + 1.0) / 32.0;
}
#endif
