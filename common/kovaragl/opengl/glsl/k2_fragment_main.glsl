// The fragment stage of the Gouraud and non-shading variants: the vertex
// colours as interpolated, darkened by the first shadow map.
void main()
{
    vec3 additive = v_vVertexAddColor.rgb;
    vec3 multiplicative = v_vVertexMulColor.rgb;
#if !defined(_DISABLE_SHADING) && !defined(_DISABLE_SHADOWMAPPING)
    if (u_bMaterialShading && u_countLight > 0 && u_typeLighting[0] == LIGHT_VECTOR && u_iEnableShadowmap == 0)
    {
        vec3 d = normalize(u_mat3CameraViewForNormal * u_vLightDirection[0]);
        float s = utilShadowOfLight(0, v_vPosition.xyz, normalize(v_vNormal), d);
        vec3 Am = u_vLightAmbientColor + vec3(u_fMaterialAmbient);
        if (u_bMaterialTexture)
        {
            additive = (additive - u_vMaterialAddShade) * s + u_vMaterialAddShade;
            vec3 floorColor = u_vMaterialMulShade + Am;
            multiplicative = (multiplicative - floorColor) * s + floorColor;
        }
        else
        {
            vec3 floorColor = u_vMaterialAddShade + Am;
            additive = (additive - floorColor) * s + floorColor;
        }
    }
#endif
    if (!u_bMaterialShading)
    {
        additive += u_vMaterialAddColor * multiplicative;
        multiplicative *= u_vMaterialMulColor;
    }
    vec3 color;
    vec3 emission;
    float alpha = texture_mapping_shader(color, emission, additive, multiplicative, make_tex_coord(v_vTextureCoord),
                                         v_vVertexMulColor.a);
    if (color.r + color.g + color.b + alpha < 0.0078125)
        discard;
    write_frag6(vec4(color, alpha), emission, v_vNormal, color, vec3(0.0), vec3(0.0));
}
