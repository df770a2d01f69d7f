// Wire-frame fragment: the vertex colours over the material colour, opaque
// and without texture.
void main()
{
    vec3 c = v_vVertexAddColor.rgb;
    if (u_bMaterialTexture)
        c += v_vVertexMulColor.rgb;
    else
        c += u_vMaterialAddColor * v_vVertexMulColor.rgb;
    c = c * u_vEffectMulColor + u_vEffectAddColor;
    write_frag6(vec4(c, 1.0), c * u_fMaterialEmission, v_vNormal, c, vec3(0.0), vec3(0.0));
}
