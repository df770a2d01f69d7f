// Radial blur: the Gaussian samples along the line to the centre, the step
// growing with the distance scaled to the given power.
uniform float u_fpGaussianWeight[9];
uniform vec2 u_vRadialCenter;
uniform float u_fpSamplingUnit;
uniform float u_fpBlurScale;
uniform float u_fpBlurPower;

void main()
{
    vec2 d = v_vTextureCoord - u_vRadialCenter;
    float r = length(d);
    // The centre itself has no direction: it is not blurred.
    vec2 s = vec2(0.0);
    if (r > 0.0)
        s = d / r * (u_fpSamplingUnit * pow(r * u_fpBlurScale, u_fpBlurPower));
    vec4 c;
    utilTextureColor(c, _TEXOFFSET(vec2(0.0)));
    vec4 sum = c * u_fpGaussianWeight[0];
    for (int k = 1; k < 9; ++k)
    {
        vec2 o = s * float(k);
        vec4 a;
        vec4 b;
        utilTextureColor(a, _TEXOFFSET(-o));
        utilTextureColor(b, _TEXOFFSET(o));
        sum += (a + b) * u_fpGaussianWeight[k];
    }
    write_frag1(sum * u_fpEffectAlpha);
}
