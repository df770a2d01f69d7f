// Lighting: the light uniforms, the response of the surface to one light,
// the textured colour with its overflow, the sampling helpers and fog.
uniform vec3 u_vLightAmbientColor;
uniform vec3 u_vLightAmbientColorMul;
uniform int u_countLight;
uniform int u_typeLighting[MAX_LIGHT_COUNT];
uniform vec3 u_vLightColor[MAX_LIGHT_COUNT];
uniform float u_fpLightBrightness[MAX_LIGHT_COUNT];
uniform float u_fpLightAttenuationPower[MAX_LIGHT_COUNT];
uniform vec3 u_vLightPosition[MAX_LIGHT_COUNT];
uniform vec3 u_vLightDirection[MAX_LIGHT_COUNT];
uniform float u_fpLightAngle[MAX_LIGHT_COUNT];
uniform float u_fpLightGradation[MAX_LIGHT_COUNT];
uniform bool u_bEnableFog;
uniform vec3 u_rgbFogColor;
uniform float u_zFogNear;
uniform float u_zFogDistance;
uniform float u_cosShadeCoefficient[2];
uniform float u_fpToonShadeThreshold;
uniform float u_fpToonShadeBrightness;

#if defined(_PHONG_SHADER) && defined(_FRAGMENT_SHADER)
#define _PHONG_FRAGMENT 1
#endif

// One light L shining in direction d (from the light to the surface) onto
// the surface: diffuse and specular on the lit side, back light behind it,
// rim light along the silhouette.
#ifdef _USER_SUB_LIGHTING
void subLighting(out vec3 outMultiplicative, out vec3 outAdditive, vec3 multiplicative, vec3 additive,
                 vec3 lightColor, vec3 lightDirection, float shadow, float diffusion, float specular,
                 float specularPower, bool doubleSided, float focus, vec3 position, vec3 eye, vec3 normal);
#endif
void utilDefaultLighting(out vec3 outMultiplicative, out vec3 outAdditive, vec3 multiplicative, vec3 additive,
                         vec3 L, vec3 d, float s, float diffusion, float specular, float specularPower,
                         bool doubleSided, float f, vec3 position, vec3 e, vec3 normal)
{
    float t = dot(normal, d) * u_cosShadeCoefficient[0] + u_cosShadeCoefficient[1];
    if ((t < 0.0 && !doubleSided) || (doubleSided && f * t >= 0.0))
    {
        t = abs(t);
#ifdef _PHONG_FRAGMENT
        if (u_bMaterialToon)
            t = t > u_fpToonShadeThreshold ? 1.0 : u_fpToonShadeBrightness;
#endif
        multiplicative *= 1.0 + t * u_fMaterialBackDiffusion * (1.0 - s);
        multiplicative += L * (t * diffusion * s);
        if (specular != 0.0)
        {
            vec3 m = d - normal * (2.0 * dot(d, normal));
            float k = -dot(m, e);
            if (k > 0.0)
            {
                k = pow(k, specularPower);
#ifdef _PHONG_FRAGMENT
                if (u_bMaterialToon)
                    k = k > 0.5 ? 1.0 : 0.0;
#endif
                additive += L * u_vMaterialSpecularColor * (k * specular * s);
            }
        }
    }
    else
    {
        multiplicative *= 1.0 - t * u_fMaterialBackDiffusion;
        vec3 B = L * (abs(t) * s);
        multiplicative += B * u_vMaterialBackLightMul;
        additive += B * u_vMaterialBackLightAdd;
    }
#ifdef _PHONG_FRAGMENT
    float k = -dot(e, d);
    if (u_fMaterialRimLight > 0.0 && k > 0.0)
    {
        float q = sqrt(1.0 - min(f * f, 1.0)) / max(abs(f), 0.00001);
        float spread = q * k * u_fMaterialRimDeepness;
        float rho = min(spread * spread, 2.0) * u_fMaterialRimLight;
        vec3 R = L * u_vMaterialRimColor * (rho * s * 0.5);
        multiplicative += L * R;
        additive += L * R;
    }
#endif
    outMultiplicative = multiplicative;
    outAdditive = additive;
}

// The textured colour: what the light carries beyond full strength bleeds
// into white and counts as emission.
#ifdef _USER_SUB_SHADING
void subShading(out vec3 color, out vec3 emission, out vec3 ambient, vec4 diffusion, vec3 materialMultiplicative,
                vec3 lightMultiplicative, vec3 ambientColor, vec3 shade);
#endif
void utilDefaultShading(out vec3 color, out vec3 emission, out vec3 ambient, vec4 D, vec3 materialMultiplicative,
                        vec3 lightMultiplicative, vec3 ambientColor, vec3 shade)
{
    vec3 M = materialMultiplicative * lightMultiplicative + shade;
    ambient = D.rgb * (materialMultiplicative * ambientColor + shade);
    vec3 V = D.rgb * M;
    vec3 V1 = min(V, vec3(1.0));
    vec3 O = V - V1;
    color = V1 + vec3((O.r + O.g + O.b) * 0.5);
    emission = O;
}

#ifdef _USER_SUB_FOGGING
vec3 subFogging(vec3 color, vec3 fogColor, float amount);
#endif
vec3 utilDefaultFogging(vec3 color, vec3 fogColor, float amount)
{
    return color * (1.0 - amount) + fogColor * amount;
}

#ifdef _FRAGMENT_SHADER
vec4 utilSampleDiffusion(TEXCOORD coord)
{
    return u_bMaterialTexture ? _TEXMAT(u_samplerMaterialTexture, coord) : vec4(0.0);
}
vec4 utilSampleEmission(TEXCOORD coord)
{
#ifndef _DISABLE_LUMINOUS_TEXTURE
    if (u_fpLuminousTexture > 0.00390625)
        return _TEXMAT(u_samplerLuminousTexture, coord) * u_fpLuminousTexture;
#endif
    return vec4(0.0);
}
vec4 utilSampleNormal(TEXCOORD coord)
{
#if defined(_PHONG_SHADER) && !defined(_DISABLE_NORMAL_TEXTURE)
    if (u_fpNormalTexture > 0.0)
        return (_TEXMAT(u_samplerNormalTexture, coord) - 0.5) * 2.0;
#endif
    return vec4(0.0);
}
#endif
