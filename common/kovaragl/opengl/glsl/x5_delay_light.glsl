// Deferred light: the light of one source added to the picture from the
// depth, normal and specular layers and the drawn diffusion layer, with the
// glow of the light in the air (ray marched for spot lights).
uniform sampler2D u_samplerDepth;
uniform sampler2D u_samplerNormal;
uniform sampler2D u_samplerSpecular;
uniform mat4 u_mat4SamplePers;
uniform float u_fpDiffusion;
uniform float u_fpSpecular;
uniform float u_fpAirScattering;
uniform float u_fpAirRcpUnit;
uniform int u_typeDLighting;
uniform vec3 u_vDLPosition;
uniform vec3 u_vDLDirection;
uniform vec3 u_vDLColor;
uniform float u_fpDLBrightness;
uniform float u_fpDLAttenuationPower;
uniform float u_fpDLAngle;
uniform float u_fpDLGradation;

// The view position of a screen position and its depth sample.
vec3 dl_position(vec2 uv, float s)
{
    mat4 P = u_mat4SamplePers;
    float ndc = s * 2.0 - 1.0;
    float z = (P[3][2] - P[3][3] * ndc) / (P[2][3] * ndc - P[2][2]);
    float w = P[2][3] * z + P[3][3];
    return vec3(((uv.x * 2.0 - 1.0) * w - P[3][0]) / P[0][0], ((uv.y * 2.0 - 1.0) * w - P[3][1]) / P[1][1], z);
}

// The spot light's brightness at a point, without the clamp to 1.
float dl_spot_brightness(vec3 p)
{
    vec3 d = p - u_vDLPosition;
    float dist = max(length(d), 1.0e-7);
    d /= dist;
    float b = u_fpDLBrightness * pow(1.0 / dist, u_fpDLAttenuationPower);
    float c = dot(d, u_vDLDirection);
    if (c < u_fpDLAngle)
        b = 0.0;
    else if (c - u_fpDLAngle < u_fpDLGradation)
        b *= (c - u_fpDLAngle) / u_fpDLGradation;
    return b;
}

// The glow of a point light along the eye ray to a point at depth z: the
// integral of the inverse square distance over the ray in units of the air.
float dl_point_glow(vec3 q, float z)
{
    vec3 v = normalize(q);
    float L = length(u_vDLPosition);
    vec3 k = L > 0.0 ? v * (L * dot(u_vDLPosition / L, v)) : vec3(0.0);
    float a = u_fpAirRcpUnit;
    // A light on the ray itself would glow without bound.
    float h = max(length(k - u_vDLPosition) * a, 1.0e-7);
    if (k.z < z)
    {
        if (k.z >= 0.0)
            return (1.0 / h - 1.0 / (h + k.z * a)) + (1.0 / h - 1.0 / (h + (z - k.z) * a));
        return 1.0 / (h - k.z * a) - 1.0 / (h + (z - k.z) * a);
    }
    return 1.0 / (h + (k.z - z) * a) - 1.0 / (h + k.z * a);
}

void main()
{
    vec2 uv = v_vTextureCoord * u_vMaterialTextureScale + u_vMaterialTextureBase;
    vec4 diffusion;
    utilTextureColor(diffusion, _TEXOFFSET(vec2(0.0)));
    vec4 specular = _TEX2D(u_samplerSpecular, uv);
    vec3 q = dl_position(uv, _TEX2D(u_samplerDepth, uv).r);
    vec3 n = normalize(_TEX2D(u_samplerNormal, uv).xyz * 2.0 - 1.0);
    vec3 e = normalize(q);
    float focus = dot(e, n);

    vec3 d = q - u_vDLPosition;
    float dist = max(length(d), 1.0e-7);
    d /= dist;
    float b = u_fpDLBrightness * pow(1.0 / dist, u_fpDLAttenuationPower);
    vec3 S = vec3(0.0);
    float scattering = u_fpAirScattering;
    if (u_typeDLighting == LIGHT_SPOT)
    {
        float c = dot(d, u_vDLDirection);
        if (c < u_fpDLAngle)
            b = 0.0;
        b = min(b, 1.0);
        if (c >= u_fpDLAngle && c - u_fpDLAngle < u_fpDLGradation)
            b *= (c - u_fpDLAngle) / u_fpDLGradation;
        if (scattering > 0.0)
        {
            float V = dl_spot_brightness(vec3(0.0));
            if (V > 0.0)
                S += u_vDLColor * (scattering * dl_point_glow(q, q.z) * V);
            // March along the eye ray, each step as far as the cone's core
            // lets the light reach.
            vec3 r = vec3(0.0);
            float cc = u_fpDLAngle + u_fpDLGradation;
            float sc = sqrt(1.0 - min(1.0, cc * cc));
            float g = 0.0;
            for (int i = 0; i < 8; ++i)
            {
                vec3 delta = r - u_vDLPosition;
                float l = length(delta);
                if (l > 0.0)
                {
                    float cs = dot(delta / l, u_vDLDirection);
                    if (cs > 0.0)
                        l *= max(0.0, sqrt(1.0 - min(1.0, cs * cs)) - sc);
                }
                r += e * l;
                if (r.z < q.z)
                    g = max(g, dl_spot_brightness(r));
                if (l == 0.0)
                    break;
            }
            S += u_vDLColor * (scattering * g);
        }
        else if (b <= 0.0)
            discard;
    }
    else
    {
        if (b > 1.0)
            b = min(sqrt(b), 2.0);
        if (scattering > 0.0)
            S += u_vDLColor * (scattering * dl_point_glow(q, q.z));
    }

    float t = dot(n, d);
    if (t < 0.0 || focus * t >= 0.0)
    {
        t = abs(t);
        S += diffusion.rgb * u_vDLColor * (t * b * u_fpDiffusion);
        if (u_fpSpecular != 0.0)
        {
            vec3 m = d - n * (2.0 * dot(d, n));
            float cr = -dot(m, e);
            if (cr > 0.0)
                S += u_vDLColor * (pow(cr, 1.0 / max(specular.b, 0.00390625)) * b * specular.r);
        }
    }
    S *= v_vVertexMulColor.a;
    write_frag2(vec4(S, 0.0), S);
}
