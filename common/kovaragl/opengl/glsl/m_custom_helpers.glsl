// Fragment helpers of custom shaders: texture reads through each texture's
// scale and base, the vertex colour effect and the default material
// shading of one fragment.
void utilTextureColor(out vec4 color, TEXCOORD offset)
{
    color = _TEXMAT(u_samplerMaterialTexture,
                    tex_coord_map(make_tex_coord(v_vTextureCoord) + offset, u_vMaterialTextureScale, u_vMaterialTextureBase));
}

void utilTextureLuminous(out vec4 color, TEXCOORD offset)
{
    color = vec4(0.0);
#ifndef _DISABLE_LUMINOUS_TEXTURE
    if (u_fpLuminousTexture > 0.0)
        color = _TEXMAT(u_samplerLuminousTexture, tex_coord_map(make_tex_coord(v_vTextureCoord) + offset,
                                                                u_vLuminousTextureScale, u_vLuminousTextureBase));
#endif
}

void utilTextureNormal(out vec4 color, TEXCOORD offset)
{
    color = vec4(0.0);
#ifndef _DISABLE_NORMAL_TEXTURE
    if (u_fpNormalTexture > 0.0)
        color = _TEXMAT(u_samplerNormalTexture, tex_coord_map(make_tex_coord(v_vTextureCoord) + offset,
                                                              u_vNormalTextureScale, u_vNormalTextureBase));
#endif
}

float utilTextureAlpha(TEXCOORD offset)
{
#ifndef _DISABLE_ALPHA_MAPPING
    if (u_bMaterialAlphaTexture)
        return _TEXMAT(u_samplerAlphaMapping, tex_coord_map(make_tex_coord(v_vTextureCoord) + offset,
                                                            u_vAlphaMapingTextureScale, u_vAlphaMapingTextureBase))
            .r;
#endif
    return 0.0;
}

void utilDefaultColorEffect(out vec4 color, vec4 source)
{
    color = vec4(source.rgb * v_vVertexMulColor.rgb + v_vVertexAddColor.rgb, source.a);
}

#if defined(_PHONG_SHADER) && defined(_IMPLEMENT_DEFAULT_SHADER)
void utilCustomShader(out vec4 color, out vec4 emission, out vec3 ambient, out vec3 diffusion, out vec3 specular,
                      out vec3 normal, vec3 position, vec3 normalIn, TEXCOORD offset, vec3 materialMultiplicative,
                      vec3 materialAdditive, vec3 multiplicativeShade, vec3 additiveShade)
{
    vec3 multiplicative;
    vec3 additive;
    vec3 emitted;
    float alpha = v_vVertexMulColor.a;
    if (u_bMaterialShading)
    {
        vec3 litPosition;
        alpha *= effect_lighting(multiplicative, additive, emitted, ambient, diffusion, specular, normal, litPosition,
                                 position, normalIn, make_tex_coord(v_vTextureCoord) + offset, materialMultiplicative,
                                 materialAdditive, multiplicativeShade, additiveShade, v_vVertexMulColor,
                                 v_vVertexAddColor);
        additive *= v_vVertexMulColor.a;
    }
    else
    {
        alpha = texture_mapping_shader(additive, emitted, v_vVertexAddColor.rgb, v_vVertexMulColor.rgb,
                                       make_tex_coord(v_vTextureCoord) + offset, u_fpEffectAlpha * alpha);
        ambient = vec3(0.0);
        diffusion = vec3(0.0);
        specular = vec3(0.0);
        normal = vec3(0.0);
    }
    color = vec4(additive, alpha);
    emission = vec4(emitted, alpha);
}

void utilDefaultShader(out vec4 color, out vec4 emission, out vec3 ambient, out vec3 diffusion, out vec3 specular,
                       out vec3 normal, TEXCOORD offset)
{
    utilCustomShader(color, emission, ambient, diffusion, specular, normal, v_vPosition.xyz, v_vNormal, offset,
                     u_vMaterialMulColor, u_vMaterialAddColor, u_vMaterialMulShade, u_vMaterialAddShade);
}
#else
void utilDefaultShader(out vec4 color, out vec4 emission, out vec3 ambient, out vec3 diffusion, out vec3 specular,
                       out vec3 normal, TEXCOORD offset)
{
    vec3 additive;
    vec3 emitted;
    float alpha = texture_mapping_shader(additive, emitted, v_vVertexAddColor.rgb, v_vVertexMulColor.rgb,
                                         make_tex_coord(v_vTextureCoord + vec2(offset.x, offset.y)),
                                         v_vVertexMulColor.a);
    ambient = vec3(0.0);
    diffusion = vec3(0.0);
    specular = vec3(0.0);
    normal = v_vNormal;
    color = vec4(additive, alpha);
#ifdef _DISABLE_SHADING
    emission = vec4(emitted, alpha);
#else
    emission = vec4(emitted, 1.0);
#endif
}

void utilCustomShader(out vec4 color, out vec4 emission, out vec3 ambient, out vec3 diffusion, out vec3 specular,
                      out vec3 normal, TEXCOORD offset, vec3 materialMultiplicative, vec3 materialAdditive,
                      vec3 multiplicativeShade, vec3 additiveShade)
{
    utilDefaultShader(color, emission, ambient, diffusion, specular, normal, offset);
}
#endif
