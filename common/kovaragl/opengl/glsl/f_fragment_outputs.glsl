// Fragment stage: precision, version adaptation and the output writers.
#define _FRAGMENT_SHADER 1
#ifdef GL_ES
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#define _HIGHP highp
#else
precision mediump float;
#define _HIGHP mediump
#endif
precision mediump int;
#else
#define _HIGHP
#endif
#ifdef _GLSL_VERSION_130_LATER_
#define _VARYING in
#define _TEX2D(s, c) texture(s, c)
#define _TEX3D(s, c) texture(s, c)
#define _TEXCUBE(s, c) texture(s, c)
#ifndef _MULTIPLE_RENDER_TARGET
out vec4 fr_FragColor;
#endif
#else
#define _VARYING varying
#define _TEX2D(s, c) texture2D(s, c)
#define _TEX3D(s, c) texture3D(s, c)
#define _TEXCUBE(s, c) textureCube(s, c)
#define fr_FragColor gl_FragColor
#endif

// Targets: 0 colour, 1 (emission, alpha), 2 the normal as a colour, 3
// diffusion, 4 ambient, 5 specular (strength, reflection, 1 / power), each
// but the first weighted by the alpha; without several targets only the
// colour is written.
void write_frag1(vec4 color)
{
#ifdef _MULTIPLE_RENDER_TARGET
    fr_FragData[0] = color;
#else
    fr_FragColor = color;
#endif
}

void write_frag2(vec4 color, vec3 emission)
{
    write_frag1(color);
#if defined(_MULTIPLE_RENDER_TARGET) && _MULTIPLE_RENDER_TARGET >= 2
    fr_FragData[1] = vec4(emission, color.a);
#endif
}

void write_frag3(vec4 color, vec3 emission, vec3 normal)
{
    write_frag2(color, emission);
#if defined(_MULTIPLE_RENDER_TARGET) && _MULTIPLE_RENDER_TARGET >= 3
    fr_FragData[2] = vec4((normalize(normal) + 1.0) * 0.5 * color.a, color.a);
#endif
}

void write_frag6(vec4 color, vec3 emission, vec3 normal, vec3 diffusion, vec3 ambient, vec3 specular)
{
    write_frag3(color, emission, normal);
#if defined(_MULTIPLE_RENDER_TARGET) && _MULTIPLE_RENDER_TARGET >= 4
    fr_FragData[3] = vec4(diffusion * color.a, color.a);
#endif
#if defined(_MULTIPLE_RENDER_TARGET) && _MULTIPLE_RENDER_TARGET >= 5
    fr_FragData[4] = vec4(ambient * color.a, color.a);
#endif
#if defined(_MULTIPLE_RENDER_TARGET) && _MULTIPLE_RENDER_TARGET >= 6
    fr_FragData[5] = vec4(specular * color.a, color.a);
#endif
}

void write_depth(float depth)
{
#if defined(_GLSL_VERSION_130_LATER_) && defined(_ENABLE_COMPUTE_DEPTH_)
    gl_FragDepth = depth;
#endif
}
