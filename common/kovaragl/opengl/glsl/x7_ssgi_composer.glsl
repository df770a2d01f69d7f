// Screen-space GI composer: the sampler's (gi, ao) filtered over 3 x 3
// texels and blended into the composed picture: occlusion towards the shade
// colour, the bounce light added.
uniform sampler2D u_samplerComposed;
uniform sampler2D u_samplerAmbient;
uniform vec2 u_vSamplingScale;
uniform float u_fpBlendAO;
uniform float u_fpBlendGI;
uniform vec3 u_rgbAOShadeColor;

void main()
{
    vec2 uv = v_vTextureCoord * u_vMaterialTextureScale + u_vMaterialTextureBase;
    vec2 tx = vec2(u_vMaterialTextureScale.x, 0.0);
    vec2 ty = vec2(0.0, u_vMaterialTextureScale.y);
    vec4 F = _TEX2D(u_samplerMaterialTexture, uv) * 0.25;
    F += (_TEX2D(u_samplerMaterialTexture, uv - tx) + _TEX2D(u_samplerMaterialTexture, uv + tx) +
          _TEX2D(u_samplerMaterialTexture, uv - ty) + _TEX2D(u_samplerMaterialTexture, uv + ty)) *
         0.125;
    F += (_TEX2D(u_samplerMaterialTexture, uv - tx - ty) + _TEX2D(u_samplerMaterialTexture, uv + tx - ty) +
          _TEX2D(u_samplerMaterialTexture, uv - tx + ty) + _TEX2D(u_samplerMaterialTexture, uv + tx + ty)) *
         0.0625;
    vec2 sp = v_vTextureCoord * u_vMaterialTextureScale * u_vSamplingScale + u_vMaterialTextureBase;
    vec4 C = _TEX2D(u_samplerComposed, sp);
    vec4 A = _TEX2D(u_samplerAmbient, sp);
    vec3 light = C.rgb + (u_rgbAOShadeColor - A.rgb) * ((1.0 - F.a) * u_fpBlendAO) + F.rgb * u_fpBlendGI;
    write_frag2(vec4(light, 1.0), F.rgb * u_fpBlendGI);
}
