// Water fragment stage: the normal bent by the slopes of the four waves and
// four bump waves, then the default material shading (which refracts the
// screen copy through it).
uniform float u_fpNormalAmp;
uniform vec4 u_vAmplitude;
uniform vec4 u_vBumpAmplitude;
uniform vec4 u_vFrequency;
uniform vec4 u_vBumpFrequency;
uniform vec4 u_vTime;
uniform vec4 u_vBumpTime;
uniform vec2 u_vDirection[4];
uniform vec2 u_vBumpDirection[4];
uniform vec3 u_vWaterAxisX;
uniform vec3 u_vWaterAxisY;

_VARYING vec2 v_vWaveCoord;

// A vector of no length bends nothing.
vec3 water_unit(vec3 v)
{
    float l = length(v);
    return l > 0.0 ? v / l : vec3(0.0);
}

void main()
{
    vec2 wc = v_vWaveCoord;
    vec2 bump = vec2(0.0);
    vec2 slope = vec2(0.0);
    float height = 0.0;
    for (int k = 0; k < 4; ++k)
    {
        float pb = u_vBumpFrequency[k] * dot(u_vBumpDirection[k], wc) + u_vBumpTime[k];
        bump += u_vBumpDirection[k] * (cos(pb) * u_vBumpAmplitude[k]);
        float pm = u_vFrequency[k] * dot(u_vDirection[k], wc) + u_vTime[k];
        slope += u_vDirection[k] * (cos(pm) * u_vAmplitude[k]);
        height += sin(pm) * u_vAmplitude[k];
    }
    vec3 b = normalize(vec3(0.25 * bump.x, 1.0, 0.25 * bump.y));
    vec3 m = water_unit(vec3(slope.x, height, slope.y));
    vec3 X = normalize(u_mat3ModelViewForNormal * u_vWaterAxisX);
    vec3 Y = normalize(u_mat3ModelViewForNormal * u_vWaterAxisY);
    vec3 n = normalize(normalize(v_vNormal) + X * (b.x + m.x * 0.5 * u_fpNormalAmp) +
                       Y * (b.z + m.z * 0.5 * u_fpNormalAmp));
    vec4 color;
    vec4 emission;
    vec3 ambient;
    vec3 diffusion;
    vec3 specular;
    vec3 normal;
    utilCustomShader(color, emission, ambient, diffusion, specular, normal, v_vPosition.xyz, n,
                     _TEXOFFSET(vec2(0.0)), u_vMaterialMulColor, u_vMaterialAddColor, u_vMaterialMulShade,
                     u_vMaterialAddShade);
    if (color.r + color.g + color.b + color.a < 0.0078125)
        discard;
    write_frag6(color, emission.rgb, normal, diffusion, ambient, specular);
}
