// Screen-space GI sampler: ambient occlusion and one bounce of light from
// random samples around each pixel, in the screen or, for samples off the
// screen, in a picture of three views side by side.  Writes (gi, ao).
uniform sampler2D u_samplerDepth;
uniform sampler2D u_samplerNormal;
uniform sampler2D u_samplerEmission;
uniform sampler2D u_samplerDiffusion;
uniform sampler2D u_samplerSpecular;
uniform mat4 u_mat4SamplePers;
uniform float u_fpReachAO;
uniform float u_fpReachAObyZ;
uniform int u_nAOSamplingCount;
uniform int u_nGISamplingCount;
uniform float u_fpDiffusionLuminousness;
uniform int u_bWith3WayMapping;
uniform sampler2D u_sampler3WayComposed;
uniform sampler2D u_sampler3WayEmission;
uniform sampler2D u_sampler3WayDepth;
uniform mat4 u_mat4Sample3WayPers;

float g_seed;
vec3 g_q;
vec3 g_n;
vec3 g_m;
float g_reachAO;
float g_power;
float g_totalAO;
float g_visibleAO;
float g_diffuseCount;
vec3 g_diffuseSum;
float g_specularCount;
vec3 g_specularSum;
vec3 g_reflectionSum;

float gi_random()
{
    g_seed = fract(g_seed * 15.6875 + 9.23670482635498046875);
    return g_seed;
}

// A draw weighted towards 0, within the reach.
float gi_attenuated(float reach)
{
    float x = gi_random();
    return (2.0 - 2.0 * sqrt(1.0 - x)) * reach * 0.5;
}

vec3 gi_position(mat4 P, vec2 uv, float s)
{
    float ndc = s * 2.0 - 1.0;
    float z = (P[3][2] - P[3][3] * ndc) / (P[2][3] * ndc - P[2][2]);
    float w = P[2][3] * z + P[3][3];
    return vec3(((uv.x * 2.0 - 1.0) * w - P[3][0]) / P[0][0], ((uv.y * 2.0 - 1.0) * w - P[3][1]) / P[1][1], z);
}

vec3 gi_project(mat4 P, vec3 q)
{
    vec4 p = P * vec4(q, 1.0);
    return p.xyz * 0.5 / p.w + 0.5;
}

// The light of a scene point seen from the pixel's point towards target.
void gi_gather(vec3 target, vec3 emission, vec3 color)
{
    vec3 I = emission + (color - emission) * u_fpDiffusionLuminousness;
    vec3 k = normalize(target - g_q);
    float cd = dot(k, g_n);
    float cm = dot(k, g_m);
    if (cd > 0.01)
    {
        g_diffuseCount += 1.0;
        g_diffuseSum += I * cd;
        if (cm > 0.01)
        {
            float f = pow(cm, g_power);
            g_specularCount += f;
            g_specularSum += I * f;
            g_reflectionSum += color * f;
        }
    }
}

// The scene point of the screen under a sample and its light.
vec3 gi_gather_screen(vec3 sp)
{
    vec3 o = gi_position(u_mat4SamplePers, sp.xy, _TEX2D(u_samplerDepth, sp.xy).r);
    gi_gather(o, _TEX2D(u_samplerEmission, sp.xy).rgb, _TEX2D(u_samplerMaterialTexture, sp.xy).rgb);
    return o;
}

// Occlusion and light of a point in the three-view picture: the middle view
// looks along the main one, the left and right ones are turned by -120 and
// 120 degrees about the y axis.
void gi_gather_3way(vec3 p)
{
    float rho = sqrt(p.x * p.x + p.z * p.z);
    float index = 1.0;
    float cs = 1.0;
    float sn = 0.0;
    vec3 t = p;
    if (p.z < 0.5 * rho)
    {
        index = p.x < 0.0 ? 0.0 : 2.0;
        cs = -0.5;
        sn = (index - 1.0) * 0.86602540378444;
        t = vec3(cs * p.x - sn * p.z, p.y, cs * p.z + sn * p.x);
    }
    vec3 sp = gi_project(u_mat4Sample3WayPers, t);
    vec2 at = vec2((index + clamp(sp.x, 0.0, 1.0)) / 3.0, sp.y);
    vec3 s = gi_position(u_mat4Sample3WayPers, sp.xy, _TEX2D(u_sampler3WayDepth, at).r);
    vec3 o = vec3(cs * s.x + sn * s.z, s.y, cs * s.z - sn * s.x);
    vec3 delta = p - g_q;
    float r = length(delta);
    if (r < g_reachAO)
    {
        float w = (1.0 - r / g_reachAO) * dot(normalize(delta), g_n);
        g_totalAO += w;
        if (length(p) <= 1.001 * length(o))
            g_visibleAO += w;
        else
            g_visibleAO += w * min(1.0, abs(length(p) - length(o)) * 0.25 / u_fpReachAO);
    }
    gi_gather(p, _TEX2D(u_sampler3WayEmission, at).rgb, _TEX2D(u_sampler3WayComposed, at).rgb);
}

void main()
{
    vec2 uv = v_vTextureCoord * u_vMaterialTextureScale + u_vMaterialTextureBase;
    float a = fract(dot(uv, vec2(2.067390879775102, 12.451168662908249))) - 0.5;
    float s = a * (6.182785114200511 + a * a * (-38.026512460676566 + a * a * 53.392573080032137));
    g_seed = fract(s * 43758.5453);

    g_q = gi_position(u_mat4SamplePers, uv, _TEX2D(u_samplerDepth, uv).r);
    vec3 e = normalize(g_q);
    g_n = normalize(_TEX2D(u_samplerNormal, uv).xyz * 2.0 - 1.0);
    if (dot(g_n, e) > 0.0)
        g_n = -g_n;
    g_m = e - g_n * (2.0 * dot(e, g_n));
    g_reachAO = min(g_q.z * u_fpReachAObyZ, u_fpReachAO + g_q.z * 0.05);
    vec3 diffusion = _TEX2D(u_samplerDiffusion, uv).rgb;
    vec3 emission = _TEX2D(u_samplerEmission, uv).rgb;
    vec4 specular = _TEX2D(u_samplerSpecular, uv);
    g_power = 1.0 / max(specular.b, 0.00390625);
    g_totalAO = 0.0;
    g_visibleAO = 0.0;
    g_diffuseCount = 0.0;
    g_diffuseSum = vec3(0.0);
    g_specularCount = 0.0;
    g_specularSum = vec3(0.0);
    g_reflectionSum = vec3(0.0);

    vec3 X = abs(g_n.x) < abs(g_n.y) ? cross(g_n, vec3(1.0, 0.0, 0.0)) : cross(g_n, vec3(0.0, 1.0, 0.0));
    vec3 Y = cross(g_n, X);
    bool bWith3Way = u_bWith3WayMapping != 0;
    for (int i = 0; i < 1024; ++i)
    {
        if (i >= u_nAOSamplingCount)
            break;
        float r = gi_attenuated(0.99) + 0.01;
        float c = gi_attenuated(1.0);
        float sn = sqrt(max(0.0, 1.0 - c * c));
        float x = gi_random() * 2.0 - 1.0;
        float y = gi_random() * 2.0 - 1.0;
        float d = g_reachAO * r * c / max(sqrt(x * x + y * y), 1.0e-7);
        float w = (1.0 - r) * sn;
        vec3 p = g_q + g_n * (g_reachAO * r * sn) + X * (x * d) + Y * (y * d);
        vec3 sp = gi_project(u_mat4SamplePers, p);
        if (!bWith3Way || (p.z > 0.0 && abs(sp.x - 0.5) <= 0.5 && abs(sp.y - 0.5) <= 0.5))
        {
            vec3 o = gi_gather_screen(sp);
            g_totalAO += w;
            if (p.z <= 0.0 || p.z <= o.z * 1.001)
                g_visibleAO += w;
            else
                g_visibleAO += w * min(1.0, abs(p.z - o.z) * 0.25 / u_fpReachAO);
        }
        else
            gi_gather_3way(p);
    }
    float G = bWith3Way ? 2.0 * g_q.z : g_q.z;
    for (int i = 0; i < 1024; ++i)
    {
        if (i >= u_nGISamplingCount)
            break;
        float r = gi_random() * 0.99 + 0.01;
        float c = gi_attenuated(0.5);
        float sn = sqrt(max(0.0, 1.0 - c * c));
        float x = (gi_random() * 2.0 - 1.0) * 0.99;
        float d = G * r * c;
        vec3 p = g_q + g_m * (G * r * sn) + g_n * (x * d);
        if (bWith3Way)
            gi_gather_3way(p);
        else
            gi_gather_screen(gi_project(u_mat4SamplePers, p));
    }

    float diffuseCount = max(g_diffuseCount, 0.001);
    float specularCount = max(g_specularCount, 0.001);
    float ao = g_visibleAO / max(g_totalAO, 0.001);
    vec3 gi = g_diffuseSum * diffusion / diffuseCount + g_specularSum * (specular.r / specularCount) +
              g_reflectionSum * (specular.g / specularCount);
    gi = max(gi - emission, vec3(0.0));
    write_frag1(vec4(gi, ao));
}
