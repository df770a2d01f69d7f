// The light loop, fog lights and effect_lighting: per fragment in Phong
// builds, per vertex in Gouraud builds (the fragment-only steps left out).
#define _IMPLEMENT_DEFAULT_SHADER 1

#ifdef _USER_SUB_LIGHTING
#define _LIGHTING subLighting
#else
#define _LIGHTING utilDefaultLighting
#endif
#ifdef _USER_SUB_FOGGING
#define _FOGGING subFogging
#else
#define _FOGGING utilDefaultFogging
#endif

// One light slot's contribution, accumulated into the light's
// multiplicative (Lm) and additive (La) parts.
void light_step(inout vec3 Lm, inout vec3 La, int i, int type, vec3 color, float brightness, float power,
                vec3 position, vec3 direction, float angle, float gradation, vec3 litPosition, vec3 e,
                vec3 normal, float f, float specular, float specularPower)
{
    vec3 L;
    vec3 d;
    if (type == LIGHT_POINT || type == LIGHT_SPOT)
    {
        vec3 P = (u_mat4CameraView * vec4(position, 1.0)).xyz;
        d = litPosition - P;
        float distance = max(length(d), 1.0e-5);
        d = d / distance;
        float r = pow(1.0 / distance, power) * brightness;
        if (type == LIGHT_SPOT)
        {
            r = min(r, 1.0);
            float c = dot(d, u_mat3CameraViewForNormal * direction) - angle;
            if (c <= 0.0)
                return;
            if (c < gradation)
                r = r * c / gradation;
        }
        else if (r > 1.0)
            r = min(sqrt(r), 2.0);
        L = color * r;
    }
    else if (type == LIGHT_VECTOR)
    {
        L = color * brightness;
        d = normalize(u_mat3CameraViewForNormal * direction);
    }
    else
        return;
    float s = 1.0;
#if defined(_FRAGMENT_SHADER) && !defined(_DISABLE_SHADOWMAPPING)
    s = utilShadowOfLight(i, litPosition, normal, d);
#endif
    _LIGHTING(Lm, La, Lm, La, L, d, s, u_fMaterialDiffusion, specular, specularPower, u_bMaterialDoubleSide, f,
              litPosition, e, normal);
}

#define _LIGHT_STEP(i) light_step(Lm, La, i, u_typeLighting[i], u_vLightColor[i], u_fpLightBrightness[i], u_fpLightAttenuationPower[i], u_vLightPosition[i], u_vLightDirection[i], u_fpLightAngle[i], u_fpLightGradation[i], litPosition, e, normal, f, specularStrength, specularPower)

// A fog light: a fog volume whose depth along the light's direction
// thickens towards full fog.
void fog_light_step(inout vec3 additive, inout vec3 multiplicative, vec3 color, float brightness, vec3 position,
                    vec3 direction, vec3 litPosition)
{
    vec3 P = (u_mat4CameraView * vec4(position, 1.0)).xyz;
    vec3 D = normalize(u_mat3CameraViewForNormal * direction);
    float q = dot(litPosition - P, D);
    if (q > 0.0)
    {
        if (dot(P, D) < 0.0)
            q = min(litPosition.z, q);
        float amount = min(q * brightness, 1.0);
#ifdef _FRAGMENT_SHADER
        additive = _FOGGING(additive, color * (vec3(1.0) - multiplicative), amount);
#else
        additive = _FOGGING(additive, color, amount);
        multiplicative *= 1.0 - amount;
#endif
    }
}

#define _FOG_LIGHT_STEP(i) fog_light_step(additive, multiplicative, u_vLightColor[i], u_fpLightBrightness[i], u_vLightPosition[i], u_vLightDirection[i], litPosition)

#ifdef _FRAGMENT_SHADER
// An environment texel in direction r (already turned by the environment
// matrix) for the 2D mapping types.
vec4 environment_texel(int type, vec3 r)
{
#ifndef _DISABLE_ENVIRONMENT_MAPPING
#ifndef _DISABLE_ENVIRONMENT_SPHERE
    vec2 c;
    if (type == ENV_MAPPING_SPHERE)
        c = (vec2(r.x * 0.5 + 0.5, r.z * 0.25 + 0.25) + vec2(0.0, r.y < 0.0 ? 0.5 : 0.0)) * u_vEnvMapingTextureScale +
            u_vEnvMapingTextureBase;
    else
        c = vec2(r.x + 1.0, r.z + 1.0) * u_vEnvMapingTextureScale * 0.5 + u_vEnvMapingTextureBase;
    return _TEX2D(u_samplerEnvironmentMapping, c);
#endif
#endif
    return vec4(0.0, 0.0, 0.0, 1.0);
}

vec2 project_to_screen(vec3 position, out float depth)
{
    vec4 P = u_mat4PerspectiveView * vec4(position, 1.0);
    vec3 ndc = P.xyz / P.w;
    depth = ndc.z * 0.5 + 0.5;
    return ndc.xy * 0.5 + 0.5;
}
#endif

float effect_lighting(out vec3 outMultiplicative, out vec3 outAdditive, out vec3 emission, out vec3 ambient,
                      out vec3 diffusion, out vec3 specular, out vec3 outNormal, out vec3 litPosition,
                      vec3 viewPosition, vec3 normalIn, TEXCOORD coord, vec3 materialMultiplicative,
                      vec3 materialAdditive, vec3 materialMultiplicativeShade, vec3 materialAdditiveShade,
                      vec4 vertexMultiplicative, vec4 vertexAdditive)
{
    vec3 e = normalize(viewPosition);
    litPosition = viewPosition;
    vec3 normal = normalize(normalIn);
    outNormal = normal;
    ambient = vec3(0.0);
    diffusion = vec3(0.0);
    emission = vec3(0.0);

#ifdef _FRAGMENT_SHADER
    // The diffusion texture, trimmed.
    vec4 D = vec4(0.0);
    bool bTextured = false;
#ifdef _USER_SUB_DIFFUSION
    D = subSampleDiffusion(tex_coord_map(coord, u_vMaterialTextureScale, u_vMaterialTextureBase), viewPosition);
    bTextured = true;
#else
    if (u_bMaterialTexture)
    {
        D = _TEXMAT(u_samplerMaterialTexture, tex_coord_map(coord, u_vMaterialTextureScale, u_vMaterialTextureBase));
        bTextured = true;
    }
#endif
    if (bTextured && u_iMaterialTriming != ALPHA_NO_TRIM)
    {
        float threshold = u_iMaterialTriming == ALPHA_DITHERING ? utilPatternDithering() : 0.5;
        if (D.a < threshold)
        {
            outMultiplicative = vec3(1.0);
            outAdditive = vec3(0.0);
            specular = vec3(0.0, 0.0, 1.0);
            return 0.0;
        }
        D = D / (D.a + 0.05);
        D.a = 1.0;
    }

#if defined(_PHONG_SHADER) && !defined(_DISABLE_HEIGHT_TEXTURE)
    // Height map: walk the view ray through the height field.
    if (u_fpBumpHeight != 0.0)
    {
        float h = u_fpBumpHeight;
        float c = dot(e, normal);
        float sn = sqrt(max(1.0 - c * c, 0.0));
        if (c != 0.0 && sn != 0.0)
        {
            float lambda = sn * h / -c;
            vec3 b = -normalize(e - normal * c);
            vec3 X = v_vTextureAxisX;
            vec3 Y = v_vTextureAxisY;
            vec3 W = cross(X, Y);
            W = W / dot(W, W);
            vec2 beta = vec2(dot(cross(b, Y), W), dot(cross(X, b), W));
            float slope = -c / sn;
#define _HEIGHT_AT(x) (_TEXMAT(u_samplerHeightTexture, tex_coord_map(coord + _TEXOFFSET(beta * (x)), u_vHeightTextureScale, u_vHeightTextureBase)) .r * h)
            float x1 = lambda;
            float y1 = _HEIGHT_AT(lambda);
            float x = x1;
            float y = y1;
            for (int i = 1; i <= 4; ++i)
            {
                x = lambda * (1.0 - 0.25 * float(i));
                y = _HEIGHT_AT(x);
                if (y >= slope * x * 0.99)
                    break;
                x1 = x;
                y1 = y;
            }
            for (int i = 0; i < 3; ++i)
            {
                float x2 = (x1 + x) * 0.5;
                float y2 = _HEIGHT_AT(x2);
                if (y2 >= slope * x2 * 0.99)
                {
                    x = x2;
                    y = y2;
                }
                else
                {
                    x1 = x2;
                    y1 = y2;
                }
            }
            float dx = x1 - x;
            float dy = y1 - y;
            float denominator = slope * dx - dy;
            float xs = denominator != 0.0 ? (dx * y - dy * x) / denominator : 0.0;
            float ys = slope * xs;
            litPosition += b * xs + normal * ys;
            coord += _TEXOFFSET(beta * xs);
            e = normalize(litPosition);
        }
    }
#endif
#endif

    // Specular strength, reflection and power.
    float specularStrength = u_fMaterialSpecular;
    float reflection = 0.0;
    float specularPower = u_fMaterialSpecularPow;
#ifdef _FRAGMENT_SHADER
    reflection = u_fMaterialReflection;
#ifndef _DISABLE_SPECULAR_TEXTURE
    if (u_bMaterialSpecularTexture)
    {
        vec4 S = _TEXMAT(u_samplerSpecularTexture, tex_coord_map(coord, u_vSpecularTextureScale, u_vSpecularTextureBase));
        specularStrength *= S.r;
        reflection *= S.g;
        specularPower *= max(S.b, 0.00390625);
    }
#endif
#endif
    vec3 Am = u_vLightAmbientColor + vec3(u_fMaterialAmbient);
    specular = vec3(specularStrength, reflection, 1.0 / max(specularPower, 0.00390625));
    vec3 Lm = Am * u_vLightAmbientColorMul;
    vec3 La = vec3(0.0);

#if defined(_FRAGMENT_SHADER) && defined(_PHONG_SHADER) && !defined(_DISABLE_NORMAL_TEXTURE)
    if (u_fpNormalTexture > 0.0)
    {
        if (u_bMaterialDoubleSide && dot(e, normal) >= 0.0)
            normal = -normal;
        TEXCOORD normalCoord = tex_coord_map(coord, u_vNormalTextureScale, u_vNormalTextureBase);
#ifdef _USER_SUB_NORMAL
        vec3 T = normalize(subSampleNormal(normalCoord, litPosition).xyz);
#else
        vec3 T = normalize((_TEXMAT(u_samplerNormalTexture, normalCoord).xyz - 0.5) * 2.0);
#endif
        vec3 N = normalize(v_vTextureAxisX) * T.r + normalize(v_vTextureAxisY) * T.g + normal * T.b;
        normal = normalize(normal + (N - normal) * u_fpNormalTexture);
        outNormal = normal;
    }
#endif
    float f = dot(e, normal);

    // The lights.
#ifdef GL_ES
    if (u_countLight > 0)
        _LIGHT_STEP(0);
    if (u_countLight > 1)
        _LIGHT_STEP(1);
    if (u_countLight > 2)
        _LIGHT_STEP(2);
    if (u_countLight > 3)
        _LIGHT_STEP(3);
#else
    for (int i = 0; i < MAX_LIGHT_COUNT; ++i)
    {
        if (i >= u_countLight)
            break;
        _LIGHT_STEP(i);
    }
#endif

    vec3 additive;
    vec3 multiplicative;
    vec3 vtxMul = vertexMultiplicative.rgb;
    vec3 vtxAdd = vertexAdditive.rgb;
#ifdef _FRAGMENT_SHADER
    emission = La * (1.0 - u_fMaterialEmission);
    if (bTextured)
    {
        vec3 shade = materialMultiplicativeShade * u_vLightAmbientColorMul;
        vec3 Ct;
        vec3 Eo;
#ifdef _USER_SUB_SHADING
        subShading(Ct, Eo, ambient, D, materialMultiplicative, Lm, Am, shade);
#else
        utilDefaultShading(Ct, Eo, ambient, D, materialMultiplicative, Lm, Am, shade);
#endif
        additive = min((materialAdditive * Lm + La + materialAdditiveShade) * D.a + Ct, vec3(1.0));
        additive = additive * vtxMul + vtxAdd * D.a;
        multiplicative = vec3(1.0 - D.a);
        emission += Eo;
        diffusion = D.rgb * (materialMultiplicative + shade) * vtxMul * u_fMaterialDiffusion;
    }
    else
    {
        vec3 shade = materialAdditiveShade * u_vLightAmbientColorMul;
        additive = (materialAdditive * vtxMul + vtxAdd) * Lm + La + shade;
        multiplicative = materialMultiplicative * vtxMul + materialMultiplicativeShade;
        ambient = (materialAdditive * Am + shade) * vtxMul;
        diffusion = (materialAdditive + shade) * vtxMul * u_fMaterialDiffusion;
    }
#if !defined(_DISABLE_LIGHTMAP_AO_TEXTURE) && defined(_ENABLE_EXTEND_ATTR_)
    if (u_bMaterialGlobalAOTexture)
        additive *= _TEX2D(u_samplerGlobalAOTexture, v_vExAttrElement0.xy).rgb;
#endif
#ifndef _DISABLE_LUMINOUS_TEXTURE
    if (u_iMaterialTriming == ALPHA_NO_TRIM || multiplicative.r <= 0.5)
    {
        TEXCOORD luminousCoord = tex_coord_map(coord, u_vLuminousTextureScale, u_vLuminousTextureBase);
        vec3 luminous = vec3(0.0);
#ifdef _USER_SUB_EMISSION
        luminous = subSampleEmission(luminousCoord, litPosition).rgb;
#else
        if (u_fpLuminousTexture > 0.00390625)
            luminous = _TEXMAT(u_samplerLuminousTexture, luminousCoord).rgb * u_fpLuminousTexture;
#endif
        additive += luminous;
        emission += luminous;
    }
#endif
#ifndef _DISABLE_ENVIRONMENT_MAPPING
    if (u_typeEnvironmentMapping != ENV_MAPPING_NOTHING && reflection > 0.00390625)
    {
        vec3 r = normalize(u_mat3EnvironmentMapping * (e - normal * (2.0 * dot(e, normal))));
        vec4 texel;
#ifndef _DISABLE_ENVIRONMENT_CUBMAP
        if (u_typeEnvironmentMapping == ENV_MAPPING_CUBE)
            texel = _TEXCUBE(u_samplerEnvironmentCube, r);
        else
#endif
            texel = environment_texel(u_typeEnvironmentMapping, r);
        additive += texel.rgb * reflection;
    }
#endif
#ifndef _DISABLE_ALPHA_MAPPING
    if (u_bMaterialAlphaTexture)
    {
        TEXCOORD alphaCoord = tex_coord_map(coord, u_vAlphaMapingTextureScale, u_vAlphaMapingTextureBase);
        float a = clamp((_TEXMAT(u_samplerAlphaMapping, alphaCoord).r - u_fpAlphaBase) * u_fpAlphaCoefficient, 0.0, 1.0);
        if (u_iMaterialTriming != ALPHA_NO_TRIM)
            a = a >= 0.5 ? 1.0 : 0.0;
        multiplicative = vec3(1.0 - a) + multiplicative * a;
        additive *= a;
    }
#endif
#else
    // Per vertex both words are lit: the additive one carries the vertex's
    // added colour, the multiplicative one (what of the pixel behind shows
    // through) its multiplied colour only.
    additive = (materialAdditive * vtxMul + vtxAdd) * Lm + La + materialAdditiveShade;
    multiplicative = materialMultiplicative * vtxMul * Lm + materialMultiplicativeShade;
    emission = La * (1.0 - u_fMaterialEmission);
    ambient = (materialAdditive * Am + materialAdditiveShade) * vtxMul;
#endif
    emission += additive * u_fMaterialEmission;

    // Opacity by viewing angle.
    float alpha = clamp(u_fMaterialAlpha - pow(abs(f), u_fMaterialDeepnessPow) * u_fMaterialDeepness, 0.0, 1.0) *
                  u_fpEffectAlpha;

#ifdef _FRAGMENT_SHADER
    additive *= alpha;
    alpha *= 1.0 - (multiplicative.r + multiplicative.g + multiplicative.b) * 0.333333333;
#if !defined(_DISABLE_ENVIRONMENT_MAPPING) && !defined(_DISABLE_REFRACTION_MAPPING)
    if (u_typeEnvironmentRefraction != ENV_MAPPING_NOTHING && u_fpRefractionRatio != 0.0)
    {
        vec3 r = normal * (dot(e, normal) * u_fpRefractionRatio) + e;
        vec4 texel;
#ifndef _DISABLE_ENVIRONMENT_CUBMAP
        if (u_typeEnvironmentRefraction == ENV_MAPPING_CUBE)
            texel = _TEXCUBE(u_samplerEnvironmentCube, normalize(u_mat3EnvironmentMapping * r));
        else
#endif
#ifndef _DISABLE_ENVIRONMENT_VIEWPORT
            if (u_typeEnvironmentRefraction == ENV_MAPPING_VIEWPORT)
        {
            float Pz;
            vec2 P = project_to_screen(litPosition, Pz);
            float ndc = 2.0 * _TEX2D(u_samplerViewportDepth, P).r - 1.0;
            mat4 m = u_mat4PerspectiveView;
            float z = (m[3][2] - m[3][3] * ndc) / (m[2][3] * ndc - m[2][2]);
            float depth = (z - litPosition.z) * u_fpRefractionParam;
            float Qz;
            vec2 Q = project_to_screen(litPosition + r * depth, Qz);
            if (_TEX2D(u_samplerViewportDepth, Q).r < Pz)
                Q = P;
            texel = _TEX2D(u_samplerViewportMapping, Q);
        }
        else
#endif
            texel = environment_texel(u_typeEnvironmentRefraction, normalize(u_mat3EnvironmentMapping * r));
        additive += texel.rgb * (1.0 - alpha);
        alpha = 1.0;
    }
#endif
#endif

    // Fog and fog lights.
    if (!u_bMaterialNoFogEffect)
    {
        if (u_bEnableFog && litPosition.z - u_zFogNear > 0.0)
        {
            float amount = min((litPosition.z - u_zFogNear) * u_zFogDistance, 1.0);
#ifdef _FRAGMENT_SHADER
            additive = _FOGGING(additive, u_rgbFogColor * (vec3(1.0) - multiplicative), amount);
#else
            additive = _FOGGING(additive, u_rgbFogColor, amount);
            multiplicative *= 1.0 - amount;
#endif
        }
#ifdef GL_ES
        if (u_countLight <= 4 && u_typeLighting[4] == LIGHT_FOG)
            _FOG_LIGHT_STEP(4);
#else
        for (int i = 0; i < MAX_LIGHT_COUNT; ++i)
        {
            if (i < u_countLight)
                continue;
            if (u_typeLighting[i] != LIGHT_FOG)
                break;
            _FOG_LIGHT_STEP(i);
        }
#endif
    }

    outAdditive = additive * u_vEffectMulColor + (vec3(1.0) - multiplicative) * u_vEffectAddColor;
    outMultiplicative = multiplicative;
    return alpha;
}
