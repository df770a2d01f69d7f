// Depth blender: the picture weighted by its distance from the focus depth,
// full strength a near range in front of it and a far range behind it.
uniform sampler2D u_samplerDepth;
uniform vec2 u_vDepthTextureScale;
uniform float u_fpFocusDepth;
uniform float u_fpFocusNearRange;
uniform float u_fpFocusFarRange;
uniform float u_fpPersM22;
uniform float u_fpPersM23;

void main()
{
    vec4 c;
    utilTextureColor(c, _TEXOFFSET(vec2(0.0)));
    c.a = 1.0;
    float s = _TEX2D(u_samplerDepth, v_vTextureCoord * u_vDepthTextureScale).r;
    float z = u_fpPersM23 / ((s * 2.0 - 1.0) - u_fpPersM22);
    float a = z - u_fpFocusDepth;
    if (a > 0.0)
        a = abs(a * u_fpFocusFarRange);
    else
        a = abs(a * u_fpFocusNearRange);
    write_frag2(c * (u_fpEffectAlpha * min(a, 1.0)), vec3(0.0));
}
