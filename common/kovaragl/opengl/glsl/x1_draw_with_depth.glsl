// Draw with depth: the textured colour, written at the view depth that a
// depth image holds for the fragment (under the sample perspective).
uniform sampler2D u_samplerDepth;
uniform mat4 u_mat4SamplePers;

void main()
{
    vec3 additive = v_vVertexAddColor.rgb + u_vMaterialAddColor * v_vVertexMulColor.rgb;
    vec3 multiplicative = u_vMaterialMulColor * v_vVertexMulColor.rgb;
    vec3 color;
    vec3 emission;
    float alpha = texture_mapping_shader(color, emission, additive, multiplicative, make_tex_coord(v_vTextureCoord),
                                         u_fpEffectAlpha * v_vVertexMulColor.a);
    vec2 uv = tex_coord_map(make_tex_coord(v_vTextureCoord), u_vMaterialTextureScale, u_vMaterialTextureBase).xy;
    float ndc = _TEX2D(u_samplerDepth, uv).r * 2.0 - 1.0;
    // Entries (row, column) (2, 2), (2, 3), (3, 2), (3, 3) of the matrix.
    float z = (u_mat4SamplePers[3][2] - u_mat4SamplePers[3][3] * ndc) /
              (u_mat4SamplePers[2][3] * ndc - u_mat4SamplePers[2][2]);
    vec4 clip = u_mat4PerspectiveView * vec4(0.0, 0.0, z, 1.0);
    write_depth(clip.z * 0.5 / clip.w + 0.5);
    write_frag6(vec4(color, alpha), emission, v_vNormal, vec3(0.0), vec3(0.0), vec3(0.0));
}
