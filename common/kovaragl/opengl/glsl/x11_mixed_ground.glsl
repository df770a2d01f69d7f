// Mixed ground: the mix texture picks the layer of the 3D material texture
// the default material shading samples.
uniform sampler2D u_samplerMix;
uniform vec2 u_vMixDensity;

void main()
{
    float d = _TEX2D(u_samplerMix, v_vTextureCoord * u_vMixDensity).r;
    vec4 color;
    vec4 emission;
    vec3 ambient;
    vec3 diffusion;
    vec3 specular;
    vec3 normal;
    utilCustomShader(color, emission, ambient, diffusion, specular, normal, v_vPosition.xyz, v_vNormal,
                     vec3(0.0, 0.0, d), u_vMaterialMulColor, u_vMaterialAddColor, u_vMaterialMulShade,
                     u_vMaterialAddShade);
    if (color.r + color.g + color.b + color.a < 0.0078125)
        discard;
    write_frag6(color, emission.rgb, normal, diffusion, ambient, specular);
}
