// The Phong fragment stage.
void main()
{
    vec3 multiplicative;
    vec3 additive;
    vec3 emission;
    vec3 ambient = vec3(0.0);
    vec3 diffusion = vec3(0.0);
    vec3 specular = vec3(0.0);
    vec3 normal = v_vNormal;
    vec3 litPosition = v_vPosition.xyz;
    float alpha;
#ifndef _DISABLE_SHADING
    if (u_bMaterialShading)
    {
        float a = effect_lighting(multiplicative, additive, emission, ambient, diffusion, specular, normal,
                                  litPosition, v_vPosition.xyz, v_vNormal, make_tex_coord(v_vTextureCoord),
                                  u_vMaterialMulColor, u_vMaterialAddColor, u_vMaterialMulShade, u_vMaterialAddShade,
                                  v_vVertexMulColor, v_vVertexAddColor);
        additive *= v_vVertexMulColor.a;
        emission *= v_vVertexMulColor.a;
        alpha = v_vVertexMulColor.a * a;
    }
    else
#endif
    {
        vec3 add = v_vVertexAddColor.rgb + u_vMaterialAddColor * v_vVertexMulColor.rgb;
        vec3 mul = v_vVertexMulColor.rgb * u_vMaterialMulColor;
        alpha = texture_mapping_shader(additive, emission, add, mul, make_tex_coord(v_vTextureCoord),
                                       u_fpEffectAlpha * v_vVertexMulColor.a);
    }
#ifdef _ENABLE_COMPUTE_DEPTH_
    vec4 clip = u_mat4PerspectiveView * vec4(litPosition, 1.0);
    write_depth(clip.z * 0.5 / clip.w + 0.5);
#endif
    if (additive.r + additive.g + additive.b + alpha < 0.0078125)
        discard;
    write_frag6(vec4(additive, alpha), emission, normal, diffusion, ambient, specular);
}
