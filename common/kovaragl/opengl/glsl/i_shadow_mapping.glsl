// Fragment stage: the soft test of two shadow maps.
#ifndef _DISABLE_SHADOWMAPPING
uniform int u_iEnableShadowmap;
uniform mat4 u_mat4PerspectiveShadowmap;
uniform mat4 u_mat4ModelViewShadowmap;
uniform sampler2D u_samplerShadowmap;
uniform vec2 u_vShadowmapUnit;
uniform float u_fpShadowmapFixErrorGap;
uniform float u_fpShadowmapVarErrorGap;
#ifndef _DISABLE_SHADOWMAPPING_2
uniform int u_iEnableShadowmap2;
uniform mat4 u_mat4PerspectiveShadowmap2;
uniform mat4 u_mat4ModelViewShadowmap2;
uniform sampler2D u_samplerShadowmap2;
uniform vec2 u_vShadowmapUnit2;
uniform float u_fpShadowmapFixErrorGap2;
uniform float u_fpShadowmapVarErrorGap2;
#endif

// The 3 x 3 texels around M weighted 1 2 1 / 2 4 2 / 1 2 1 (sixteenths):
// their mean depth (handed back) against the point's threshold, softened
// by the variance where the mean marks the point as shadowed.
float shadow_soft_test(sampler2D map, vec2 unit, float fixGap, float varGap, float spread, vec3 M, vec3 d,
                       vec3 normal, out float mean)
{
    float c = dot(normal, d);
    float theta = M.z * (fixGap - varGap * (1.0 - c * c));
    float mu = 0.0;
    float square = 0.0;
    for (int j = -1; j <= 1; ++j)
    {
        for (int i = -1; i <= 1; ++i)
        {
            float w = (i == 0 ? 2.0 : 1.0) * (j == 0 ? 2.0 : 1.0) / 16.0;
            float z = _TEX2D(map, M.xy + vec2(float(i), float(j)) * unit).r;
            mu += z * w;
            square += z * z * w;
        }
    }
    mean = mu;
    float s = 1.0;
    if (theta > mu && mu < 1.0)
    {
        float variance = max(square - mu * mu, 0.000001);
        theta -= spread * sqrt(variance);
        if (theta > mu)
            s = variance / (variance + (theta - mu) * (theta - mu));
    }
#if defined(_PHONG_SHADER) && defined(_FRAGMENT_SHADER)
    if (u_bMaterialToon)
        s = s > 0.5 ? 1.0 : 0.0;
#endif
    return s;
}

// A window depth of a map to its view depth through the projection's
// entries (row, column) 2 2, 2 3, 3 2 and 3 3.
float shadow_view_depth(mat4 perspective, float depth)
{
    float ndc = 2.0 * depth - 1.0;
    return (perspective[3][2] - perspective[3][3] * ndc) / (perspective[2][3] * ndc - perspective[2][2]);
}
#endif

// The shadow of light i at the lit position (1 unshadowed); d is the
// light's direction in view space.
float utilShadowOfLight(int i, vec3 position, vec3 normal, vec3 d)
{
    float s = 1.0;
#ifndef _DISABLE_SHADOWMAPPING
    float spread2 = 0.0;
    vec3 position2 = position;
    if (u_iEnableShadowmap == i)
    {
        vec4 m = u_mat4PerspectiveShadowmap * (u_mat4ModelViewShadowmap * vec4(position, 1.0));
        vec3 M = m.xyz * 0.5 / m.w + 0.5;
        if (abs(M.x - 0.5) < 0.5 && abs(M.y - 0.5) < 0.5)
        {
            float mean;
            s = shadow_soft_test(u_samplerShadowmap, u_vShadowmapUnit, u_fpShadowmapFixErrorGap,
                                 u_fpShadowmapVarErrorGap, 0.0, M, d, normal, mean);
#ifndef _DISABLE_SHADOWMAPPING_2
            spread2 = 3.0;
            if (mean < M.z)
            {
                float gap = shadow_view_depth(u_mat4PerspectiveShadowmap, M.z) -
                            shadow_view_depth(u_mat4PerspectiveShadowmap, mean);
                position2 = position - d * abs(gap);
            }
#endif
        }
    }
#ifndef _DISABLE_SHADOWMAPPING_2
    if (u_iEnableShadowmap2 == i)
    {
        vec4 m = u_mat4PerspectiveShadowmap2 * (u_mat4ModelViewShadowmap2 * vec4(position2, 1.0));
        vec3 M = m.xyz * 0.5 / m.w + 0.5;
        if (abs(M.x - 0.5) < 0.5 && abs(M.y - 0.5) < 0.5)
        {
            float mean2;
            s = min(s, shadow_soft_test(u_samplerShadowmap2, u_vShadowmapUnit2, u_fpShadowmapFixErrorGap2,
                                        u_fpShadowmapVarErrorGap2, spread2, M, d, normal, mean2));
        }
    }
#endif
#endif
    return s;
}
