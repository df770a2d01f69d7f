// Gaussian blur along one direction: 17 samples of the picture weighted by
// the nine weights (the centre and eight on each side).
uniform float u_fpGaussianWeight[9];
uniform vec2 u_vSamplingDirection;

void main()
{
    vec4 c;
    utilTextureColor(c, _TEXOFFSET(vec2(0.0)));
    vec4 sum = c * u_fpGaussianWeight[0];
    for (int k = 1; k < 9; ++k)
    {
        vec2 o = u_vSamplingDirection * float(k);
        vec4 a;
        vec4 b;
        utilTextureColor(a, _TEXOFFSET(-o));
        utilTextureColor(b, _TEXOFFSET(o));
        sum += (a + b) * u_fpGaussianWeight[k];
    }
    write_frag1(sum * u_fpEffectAlpha);
}
