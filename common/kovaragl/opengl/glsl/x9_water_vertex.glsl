// Water vertex stage: the position rises along its normal by the height of
// four waves over the plane of the two water axes.
uniform float u_fpAmplitude;
uniform vec4 u_vAmplitude;
uniform vec4 u_vFrequency;
uniform vec4 u_vTime;
uniform vec2 u_vDirection[4];
uniform vec3 u_vWaterAxisX;
uniform vec3 u_vWaterAxisY;

_VARYING vec2 v_vWaveCoord;

// A normal of no length lifts nothing: a flat mesh without normals stays
// where it lies instead of vanishing into undefined positions.
vec3 water_unit(vec3 v)
{
    float l = length(v);
    return l > 0.0 ? v / l : vec3(0.0);
}

void main()
{
    morph_vertex();
    // The position's coordinates along the two axes.
    vec3 P = v_vPosition.xyz;
    vec3 A = normalize(cross(u_vWaterAxisX, u_vWaterAxisY));
    vec2 wc = vec2(dot(cross(P, u_vWaterAxisY), A), dot(cross(u_vWaterAxisX, P), A));
    float h = 0.0;
    for (int k = 0; k < 4; ++k)
        h += sin(u_vFrequency[k] * dot(u_vDirection[k], wc) + u_vTime[k]) * u_vAmplitude[k];
    v_vPosition.xyz += water_unit(v_vNormal) * (h * u_fpAmplitude);
    transform_vertex(v_vPosition, v_vNormal, v_vPosition, v_vNormal);
    v_vWaveCoord = wc;
    gl_Position = u_mat4PerspectiveView * v_vPosition;
    v_vVertexMulColor.a *= u_fpEffectAlpha;
}
