// Fragment stage: texture mapping with alpha trimming, the alpha map, the
// global AO map and the luminous texture.
float texture_mapping(out vec3 outAdditive, vec3 additive, vec3 multiplicative, TEXCOORD coord, float alpha)
{
    TEXCOORD mapped = tex_coord_map(coord, u_vMaterialTextureScale, u_vMaterialTextureBase);
#ifdef _USER_SUB_DIFFUSION
    vec4 T = subSampleDiffusion(mapped, v_vPosition.xyz);
#else
    vec4 T = _TEXMAT(u_samplerMaterialTexture, mapped);
#endif
    if (u_iMaterialTriming != ALPHA_NO_TRIM)
    {
        float threshold = 0.5;
#ifdef _FRAGMENT_SHADER
        if (u_iMaterialTriming == ALPHA_DITHERING)
            threshold = utilPatternDithering();
#endif
        if (T.a < threshold)
            T = vec4(0.0);
        else
        {
            T = T * (1.0 / (T.a + 0.05));
            T.a = 1.0;
        }
    }
    T = T * alpha;
#ifndef _DISABLE_ALPHA_MAPPING
    if (u_bMaterialAlphaTexture)
    {
        TEXCOORD alphaCoord = tex_coord_map(coord, u_vAlphaMapingTextureScale, u_vAlphaMapingTextureBase);
        float a = clamp((_TEXMAT(u_samplerAlphaMapping, alphaCoord).r - u_fpAlphaBase) * u_fpAlphaCoefficient, 0.0, 1.0);
        T = T * a;
    }
#endif
    outAdditive = additive * T.a + T.rgb * multiplicative;
    return T.a;
}

float texture_mapping_shader(out vec3 outAdditive, out vec3 emission, vec3 additive, vec3 multiplicative,
                             TEXCOORD coord, float alpha)
{
    float a;
#ifdef _USER_SUB_DIFFUSION
    a = texture_mapping(outAdditive, additive, multiplicative, coord, alpha);
#else
    if (u_bMaterialTexture)
        a = texture_mapping(outAdditive, additive, multiplicative, coord, alpha);
    else
    {
        outAdditive = additive * alpha;
        a = alpha * max(1.0 - (multiplicative.r + multiplicative.g + multiplicative.b) * 0.33334, 0.0);
    }
#endif
#if !defined(_DISABLE_LIGHTMAP_AO_TEXTURE) && defined(_ENABLE_EXTEND_ATTR_)
    if (u_bMaterialGlobalAOTexture)
        outAdditive *= _TEX2D(u_samplerGlobalAOTexture, v_vExAttrElement0.xy).rgb;
#endif
    emission = vec3(0.0);
#ifndef _DISABLE_LUMINOUS_TEXTURE
    TEXCOORD luminousCoord = tex_coord_map(coord, u_vLuminousTextureScale, u_vLuminousTextureBase);
#ifdef _USER_SUB_EMISSION
    // The same condition as the library's own luminous branch.
    if (u_iMaterialTriming == ALPHA_NO_TRIM || a >= 0.5)
    {
        emission = subSampleEmission(luminousCoord, v_vPosition.xyz).rgb * alpha;
        outAdditive += emission;
    }
#elif !defined(_DISABLE_SHADING)
    if (u_fpLuminousTexture > 0.0 && (u_iMaterialTriming == ALPHA_NO_TRIM || a >= 0.5))
    {
        emission = _TEXMAT(u_samplerLuminousTexture, luminousCoord).rgb * (u_fpLuminousTexture * alpha);
        outAdditive += emission;
        if (!u_bMaterialTexture)
            a = 0.0;
    }
#endif
#endif
    outAdditive = outAdditive * u_vEffectMulColor + u_vEffectAddColor * a;
    emission += outAdditive * u_fMaterialEmission;
    return a;
}
