// Interleave: columns (or rows) of the window alternate between the left
// picture (the luminous texture) and the right one (the material texture).
uniform int u_bVertical;
uniform int u_bOddLine;

void main()
{
    float n = floor(u_bVertical != 0 ? gl_FragCoord.x : gl_FragCoord.y);
    bool bRight = mod(n, 2.0) >= 1.0;
    if (u_bOddLine != 0)
        bRight = !bRight;
    vec4 c;
    if (bRight)
        utilTextureColor(c, _TEXOFFSET(vec2(0.0)));
    else
        utilTextureLuminous(c, _TEXOFFSET(vec2(0.0)));
    write_frag1(c);
}
