#include "kernels/ngl_surface_shading.h"
#include "kernels/ngl_draw_context_slots.h"

#include "kernels/ngl_ray_cast.h"
#include "kernels/ngl_span_shade_kernels.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Four 16-bit lanes blue, green, red, fourth, held widened; every lane
// operation saturates back to the 16-bit range as the packed arithmetic
// does.
struct Lanes
{
    int32_t v[4];
};

int32_t Sat16(int64_t x)
{
    return int32_t(std::clamp<int64_t>(x, -32768, 32767));
}

// The lane operations take 16-bit values (or sums of two), so their
// products and sums fit 32 bits.

// floor(a * b / 65536) of two 16-bit values.
int32_t MulHigh(int32_t a, int32_t b)
{
    return (a * b) >> 16;
}

int32_t AddS(int32_t a, int32_t b)
{
    return std::clamp(a + b, -32768, 32767);
}

uint32_t Pack(const Lanes &x)
{
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k)
        word |= uint32_t(std::clamp(x.v[k], 0, 255)) << (8 * k);
    return word;
}

Lanes Bytes(uint32_t word)
{
    return {{int32_t(word & 0xFF), int32_t((word >> 8) & 0xFF), int32_t((word >> 16) & 0xFF), int32_t(word >> 24)}};
}

// floor(a * b / 256) per lane.
int32_t Scale256(int32_t a, int32_t b)
{
    return (a * b) >> 8;
}

// Nearest integer (ties to even, the processor's rounding mode), bounded
// to about +-2^31; not-a-number gives 0.
int64_t Round(float x)
{
    if (!(x == x))
        return 0;
    return _mm_cvtss_si32(_mm_set_ss(std::clamp(x, -2.1e9f, 2.1e9f)));
}

// The processor's approximate reciprocal square root; 0 for 0 (and for
// values that are not positive numbers) so that zero vectors stay zero.
float ApproxInvSqrt(float x)
{
    if (!(x > 0) || !std::isfinite(x))
        return 0.0f;
    return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
}

float Dot3(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

int32_t Low16(int32_t word)
{
    return int16_t(word & 0xFFFF);
}

// What differs between the pixel shading and the vertex lighting.
enum class Form
{
    Pixels,   // fog by the distance |V|, texels, the camera or a ray origin as eye
    Vertices, // fog by depth, shadow maps, environment map, no texels
};

// The per-call values of the lighting steps.
struct Setup
{
    const NGL_DRAW_CONTEXT *context;
    const NGL_LIGHT_STATE *lights;
    const N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t flags;
    int32_t kd, ks, sharpness;
    int64_t k;
    Lanes base, c1, c2;
    bool twoSided;
    bool textured;
    bool texelAfter;
    // The environment map of the vertex lighting, or null.
    const NGL_IMAGE_INFO *environment;
    // Rays of the pixel shading: the call's hit record (null without
    // shadows, reflection and refraction), the remaining ray depth, whether
    // lights cast shadow rays, and the call record.
    NGL_HIT_RECORD *hits;
    uint32_t depth;
    bool shadows;
    const NGL_SHADING_RECORD *record;
};

// Nested reflections and refractions end at this depth, whatever the ray
// depth asks: each level keeps a hit list on the stack.
constexpr uint32_t kMaxRayNesting = 16;

void RaySteps(const Setup &s, const float *n, const float *v, const float *position, Lanes &first, Lanes &P);


// A 32-bit image whose pixels can be read (rows of bytesPerLine).
bool Readable32(const NGL_IMAGE_INFO *image)
{
    return image != nullptr && image->pixels != nullptr && image->bitsPerPixel == 32 && image->width > 0 &&
           image->height > 0 && image->bytesPerLine >= image->width * 4;
}

uint32_t Pixel32(const NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    uint32_t word;
    std::memcpy(&word, image->pixels + size_t(y) * size_t(image->bytesPerLine) + size_t(x) * 4, 4);
    return word;
}

Setup MakeSetup(const NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface)
{
    Setup s{};
    s.context = context;
    s.lights = &context->lights;
    s.surface = surface;
    s.flags = nglEffectiveSurfaceFlags(context, surface->flags);
    s.kd = std::clamp(Low16(surface->diffuse), 0, 4096);
    s.ks = std::clamp(Low16(surface->specular), 0, 4096);
    s.sharpness = int32_t(std::min<uint32_t>(uint32_t(surface->sharpness), 256));
    s.k = s.sharpness == 256 ? 65536 : 65536 / (256 - s.sharpness);
    const int32_t ambient = int16_t(16 * Low16(surface->ambient));
    for (int lane = 0; lane < 4; ++lane)
    {
        const int32_t scale = s.lights->ambientScale[lane];
        s.base.v[lane] = AddS(s.lights->ambientLight[lane], MulHigh(int16_t(16 * scale), ambient));
        s.c1.v[lane] = Scale256(surface->shadeColor1[lane], scale);
        s.c2.v[lane] = Scale256(surface->shadeColor2[lane], scale);
    }
    s.twoSided = (surface->flags & N3D_SURFACE_ONE_SIDED) == 0;
    s.textured = (s.flags & N3D_SURFACE_TEXTURED) != 0;
    s.texelAfter = (s.flags & N3D_SURFACE_TEXEL_AFTER_LIGHTING) != 0;
    return s;
}

// The highlight factor h of a light with unit direction l (the way it
// travels), or 0: R = 256 (l - 2 (n.l) n), h0 = round(R . 256 v) + 256 s.
int64_t Highlight(const Setup &s, const float *l, const float *n, const float *v)
{
    const float nl = Dot3(n, l);
    float R[3];
    for (int i = 0; i < 3; ++i)
        R[i] = 256.0f * (l[i] - 2.0f * nl * n[i]);
    const float rv = R[0] * 256.0f * v[0] + R[1] * 256.0f * v[1] + R[2] * 256.0f * v[2];
    const int64_t h0 = Round(rv) + 256 * int64_t(s.sharpness);
    if (h0 >= 0)
        return 0;
    return std::min<int64_t>((h0 * s.ks * -s.k) >> 18, 16384);
}

// P +s= floor(floor(4 * colour * h / 65536) * 4 * F / 65536) with F =
// 16384 (no shadow rays): floor(4 * colour * h / 65536).
void AddHighlight(Lanes &P, const int16_t *color, int64_t h)
{
    for (int lane = 0; lane < 4; ++lane)
        P.v[lane] = AddS(P.v[lane], int32_t((4 * int64_t(color[lane]) * h) >> 16));
}

// The same with the shadow step's factor F per lane.
void AddHighlight(Lanes &P, const int16_t *color, int64_t h, const int32_t *F)
{
    for (int lane = 0; lane < 4; ++lane)
        P.v[lane] = AddS(P.v[lane], int32_t((((4 * int64_t(color[lane]) * h) >> 16) * 4 * F[lane]) >> 16));
}

// The shadow-map test of a directional light at vertex p: true when the
// map holds a nearer depth.  A vertex behind the map's origin, or whose
// map coordinates are not finite or leave the map, is not shadowed.
bool InShadow(const NGL_DIRECTIONAL_LIGHT &light, const float *p, const float *n)
{
    const NGL_IMAGE_INFO *map = light.shadowImage;
    if (!Readable32(map))
        return false;
    float d[3];
    for (int i = 0; i < 3; ++i)
        d[i] = p[i] - light.shadowOrigin[i];
    const float e = Dot3(light.shadowAxis, d);
    if (!(e > 0))
        return false;
    const float ratio = light.shadowDistance / e;
    float q[3];
    for (int i = 0; i < 3; ++i)
        q[i] = light.shadowOrigin[i] + d[i] * ratio - light.shadowPlaneOrigin[i];
    const float u = Dot3(light.shadowUAxis, q), v = Dot3(light.shadowVAxis, q);
    if (!std::isfinite(u) || !std::isfinite(v) || !(u > -1.0f && v > -1.0f) || !(u < float(map->width)) ||
        !(v < float(map->height)))
        return false;
    const uint32_t x = uint32_t(int32_t(u)), y = uint32_t(int32_t(v));
    if (x >= uint32_t(map->width) || y >= uint32_t(map->height))
        return false;
    const float c = Dot3(light.unitDirection, n);
    const float z = e * (1.0f - light.shadowBias0 - light.shadowBias1 * (1.0f - c * c));
    const uint32_t x1 = x + 1 < uint32_t(map->width) ? x + 1 : x;
    const uint32_t y1 = y + 1 < uint32_t(map->height) ? y + 1 : y;
    float m = -INFINITY;
    for (uint32_t yy : {y, y1})
        for (uint32_t xx : {x, x1})
        {
            const uint32_t bits = Pixel32(map, int32_t(xx), int32_t(yy));
            float depth;
            std::memcpy(&depth, &bits, 4);
            if (depth > m)
                m = depth;
        }
    return z >= m;
}

// The environment map's texel in the direction of the view ray mirrored at
// the normal, turned from view space into the map's frame by the view
// rows (a rotation: its transpose undoes it).
uint32_t EnvironmentTexel(const Setup &s, const float *n, const float *v)
{
    const float nv = Dot3(n, v);
    float r[3];
    for (int i = 0; i < 3; ++i)
        r[i] = v[i] - 2.0f * nv * n[i];
    const float *rows = s.context->viewMatrix;
    const float wx = rows[0] * r[0] + rows[4] * r[1] + rows[8] * r[2];
    const float wy = rows[1] * r[0] + rows[5] * r[1] + rows[9] * r[2];
    const NGL_IMAGE_INFO *map = s.environment;
    const float halfW = float(map->width) * 0.5f, halfH = float(map->height) * 0.5f;
    const int64_t x = std::clamp<int64_t>(Round(wx * halfW + halfW), 0, map->width - 1);
    const int64_t y = std::clamp<int64_t>(Round(wy * halfH + halfH), 0, map->height - 1);
    return Pixel32(map, int32_t(x), int32_t(y));
}

// Steps 2 to 12 for one point: position p relative to the eye V, normal,
// side (V . face plane), input colours D and S, texel or null.  Writes the
// packed result.
void ShadeOne(const Setup &s, Form form, const float *normal, const float *position, const float *V, float side,
              uint32_t inD, uint32_t inS, const uint32_t *texel, uint32_t *outFirst, uint32_t *outSecond)
{
    const NGL_LIGHT_STATE &lights = *s.lights;
    const float nn = Dot3(normal, normal), vv = Dot3(V, V);
    const float nScale = ApproxInvSqrt(nn), invDist = ApproxInvSqrt(vv);
    float n[3], v[3];
    for (int i = 0; i < 3; ++i)
    {
        n[i] = normal[i] * nScale;
        v[i] = V[i] * invDist;
    }
    const float nv = Dot3(n, v);
    const int32_t N[3] = {int32_t(Round(n[0] * -256.0f)), int32_t(Round(n[1] * -256.0f)),
                          int32_t(Round(n[2] * -256.0f))};
    // The side rule: a light counts when it shines onto the face the eye
    // sees (two-sided), or onto the front face (one-sided).
    const bool sideNegative = side < 0;
    auto skipped = [&](double dot) { return s.twoSided ? sideNegative == (dot < 0) : dot < 0; };

    Lanes L = s.base, P = {{0, 0, 0, 0}};
    const Lanes t = texel != nullptr ? Bytes(*texel) : Lanes{{0, 0, 0, 0}};
    const int32_t alpha = t.v[3];
    if (s.textured && texel != nullptr && !s.texelAfter)
        for (int lane = 0; lane < 4; ++lane)
        {
            P.v[lane] = Scale256(L.v[lane] + 1, t.v[lane]);
            L.v[lane] = 255 - alpha;
        }

    for (uint32_t i = 0; i < lights.directionalLightCount; ++i)
    {
        const NGL_DIRECTIONAL_LIGHT &light = lights.directionalLights[i];
        const int64_t dot = int64_t(light.direction[0]) * N[0] + int64_t(light.direction[1]) * N[1] +
                            int64_t(light.direction[2]) * N[2];
        if (skipped(double(dot)))
            continue;
        if (form == Form::Vertices && light.shadowImage != nullptr && InShadow(light, position, n))
            continue;
        const int64_t I = std::min<int64_t>((std::llabs(dot) * s.kd) >> 14, 16384);
        if (s.shadows)
        {
            const float toLight[3] = {-light.unitDirection[0], -light.unitDirection[1], -light.unitDirection[2]};
            int32_t lit[4], F[4];
            nglShadowStep(s.context, s.hits, position, n, toLight, s.context->rayParameters.shadowRayLength,
                          int32_t(I), s.depth, lit, F);
            for (int lane = 0; lane < 4; ++lane)
                L.v[lane] = AddS(L.v[lane], Sat16((int64_t(light.color[lane]) * lit[lane]) >> 10));
            if (s.ks > 0)
                AddHighlight(P, light.color, Highlight(s, light.unitDirection, n, v), F);
            continue;
        }
        for (int lane = 0; lane < 4; ++lane)
            L.v[lane] = AddS(L.v[lane], Sat16((int64_t(light.color[lane]) * I) >> 10));
        if (s.ks > 0)
            AddHighlight(P, light.color, Highlight(s, light.unitDirection, n, v));
    }
    for (uint32_t i = 0; i < lights.pointLightCount; ++i)
    {
        const NGL_POINT_LIGHT &light = lights.pointLights[i];
        float d[3];
        for (int j = 0; j < 3; ++j)
            d[j] = position[j] - light.position[j];
        const float invD = ApproxInvSqrt(Dot3(d, d));
        if (invD == 0.0f)
            continue;
        float l[3];
        for (int j = 0; j < 3; ++j)
            l[j] = d[j] * invD;
        const float a0 = -256.0f * Dot3(n, l) * light.reach * invD;
        if (!std::isfinite(a0) || skipped(a0))
            continue;
        const int64_t I = std::min<int64_t>(std::llabs(Round(a0 * float(s.kd))) >> 6, 16384);
        if (s.shadows)
        {
            const float toLight[3] = {-l[0], -l[1], -l[2]};
            const float distance = Dot3(d, d) * invD;
            int32_t lit[4], F[4];
            nglShadowStep(s.context, s.hits, position, n, toLight,
                          std::min(distance, s.context->rayParameters.shadowRayLength), int32_t(I), s.depth, lit, F);
            for (int lane = 0; lane < 4; ++lane)
                L.v[lane] = AddS(L.v[lane], Sat16((int64_t(lit[lane]) * 64 * light.color[lane]) >> 16));
            if (s.ks > 0)
                AddHighlight(P, light.color, Highlight(s, l, n, v), F);
            continue;
        }
        for (int lane = 0; lane < 4; ++lane)
            L.v[lane] = AddS(L.v[lane], Sat16((I * 64 * light.color[lane]) >> 16));
        if (s.ks > 0)
            AddHighlight(P, light.color, Highlight(s, l, n, v));
    }
    // Over-bright light goes to the added colour.
    for (int lane = 0; lane < 4; ++lane)
        P.v[lane] = AddS(P.v[lane], std::max(L.v[lane] - 256, 0));

    Lanes D = Bytes(inD), S = Bytes(inS);
    if (form == Form::Vertices && s.environment != nullptr)
    {
        const Lanes e = Bytes(EnvironmentTexel(s, n, v));
        for (int lane = 0; lane < 4; ++lane)
        {
            S.v[lane] = std::min(((e.v[lane] * (D.v[lane] + 1)) >> 8) + S.v[lane], 255);
            D.v[lane] = 0;
        }
    }
    Lanes first;
    for (int lane = 0; lane < 4; ++lane)
    {
        // L doubled in 16 bits saturates: very bright light stays bright.
        const int32_t twiceL = Sat16(2 * int64_t(L.v[lane]));
        P.v[lane] = AddS(AddS(P.v[lane], MulHigh(twiceL, 128 * (S.v[lane] - s.c2.v[lane]))), s.c2.v[lane]);
        first.v[lane] = AddS(s.c1.v[lane], MulHigh(twiceL, 128 * (D.v[lane] - s.c1.v[lane])));
    }

    // Fog: by the distance |V| per pixel, by depth per vertex.
    if (lights.lightFogScale != 0.0f)
    {
        const float distance = form == Form::Pixels ? vv * invDist : position[2];
        const int64_t f = Round(lights.lightFogScale * (distance - lights.lightFogStart));
        for (int lane = 0; lane < 4; ++lane)
            if (f >= 256)
            {
                P.v[lane] = lights.lightFogColor[lane];
                first.v[lane] = 0;
            }
            else if (f > 0)
            {
                P.v[lane] = AddS(P.v[lane], Scale256(lights.lightFogColor[lane] - P.v[lane], int32_t(f)));
                first.v[lane] = Scale256(first.v[lane], int32_t(256 - f));
            }
    }

    const int32_t a = s.surface->angleTransparency, b = s.surface->lightTransparency;
    const int64_t tr = a != 0 ? b + Round(nv * nv * float(a)) : b;
    if (tr > 0)
    {
        const int32_t o = int32_t(std::max<int64_t>(256 - tr, 0));
        if (!s.textured || (s.flags & 0x06) == 0x04)
        {
            for (int lane = 0; lane < 3; ++lane)
            {
                first.v[lane] = 256 + Scale256(first.v[lane] - 256, o);
                P.v[lane] = Scale256(P.v[lane], o);
            }
            first.v[3] = 256;
            P.v[3] = 0;
        }
        else if (a != 0)
        {
            for (int lane = 0; lane < 3; ++lane)
            {
                first.v[lane] = Scale256(first.v[lane], o);
                P.v[lane] = Scale256(P.v[lane], o);
            }
            first.v[3] = P.v[3] = 0;
        }
    }

    if (s.textured && texel != nullptr && s.texelAfter)
        for (int lane = 0; lane < 4; ++lane)
        {
            P.v[lane] = AddS(Scale256(first.v[lane] + 1, t.v[lane]), Scale256(P.v[lane], alpha));
            first.v[lane] = 255 - alpha;
        }
    // Refraction and reflection cast rays into the scene; without a ray
    // scene the pixel keeps its lit colours.
    if (form == Form::Pixels && s.hits != nullptr && s.depth > 0 && (s.flags & 0x60) != 0)
        RaySteps(s, n, v, position, first, P);
    *outFirst = Pack(first);
    *outSecond = Pack(P);
}

} // namespace

namespace {

// One reflected or refracted ray: the colours of the hit shaded as one
// pixel from origin, one ray depth less (first colour th, added colour ch).
bool TraceSurfaceRay(const Setup &s, const float *direction, const float *origin, Lanes &th, Lanes &ch)
{
    NGL_HIT_SAMPLE sample;
    NGL_HIT_ENTRY entry;
    if (!nglFindSurfaceHit(s.context, s.hits, direction, origin, s.depth, &sample, &entry))
        return false;
    float position[4] = {entry.point[0], entry.point[1], entry.point[2], 0};
    NGL_COLOR_PAIR pair = sample.colors;
    const uint32_t texel = sample.texel;
    NGL_SHADING_RECORD record{};
    std::memcpy(record.eye, origin, 12);
    std::memcpy(record.facePlane, sample.faceNormal, 12);
    record.selfObject = entry.object;
    record.selfIndex = uint32_t(entry.triangle);
    ShadeSurfacePixels(const_cast<NGL_DRAW_CONTEXT *>(s.context), sample.surface, sample.normal, position, &pair,
                       &texel, 1, &record, s.depth - 1);
    th = Bytes(pair.color1);
    ch = Bytes(pair.color2);
    return true;
}

// Refraction (flag 0x40) and then reflection (flag 0x20, reflectivity above
// 0).  Each step starts from the self fields and excluded object the call
// set up and gives them back afterwards, so that later rays of the call see
// them unchanged.
void RaySteps(const Setup &s, const float *n, const float *v, const float *position, Lanes &first, Lanes &P)
{
    NGL_HIT_RECORD *hits = s.hits;
    const NGL_PREPARED_PRIMITIVE *const self = hits->selfObject, *const excluded = hits->excludedObject;
    const int32_t selfIndex = hits->selfIndex;
    auto restore = [&] {
        hits->selfObject = self;
        hits->selfIndex = selfIndex;
        hits->excludedObject = excluded;
    };
    const float epsilon = nglRayOffset(position[2], 9);
    const float nv = Dot3(n, v);
    if ((s.flags & N3D_SURFACE_REFRACTION) != 0 && first.v[0] >= 1 && first.v[1] >= 1 && first.v[2] >= 1 &&
        first.v[3] >= 1)
    {
        const float eta = s.surface->refraction;
        float d[4] = {v[0] - eta * n[0], v[1] - eta * n[1], v[2] - eta * n[2], 0};
        const float bend = -eta * Dot3(d, n);
        if ((bend < 0 && nv > 0) || (bend > 0 && nv < 0))
        {
            const float scale = ApproxInvSqrt(Dot3(d, d));
            for (int k = 0; k < 3; ++k)
                d[k] *= scale;
            const float far = nv < 0 ? -epsilon : epsilon;
            const float origin[4] = {position[0] + n[0] * far, position[1] + n[1] * far, position[2] + n[2] * far, 0};
            hits->tMin = epsilon;
            Lanes th, ch;
            if (TraceSurfaceRay(s, d, origin, th, ch))
                for (int lane = 0; lane < 4; ++lane)
                    P.v[lane] = AddS(P.v[lane], Scale256(first.v[lane], ch.v[lane]));
            for (int lane = 0; lane < 4; ++lane)
                first.v[lane] = 0;
            restore();
        }
    }
    const int32_t r = std::clamp(s.surface->reflectivity, 0, 256);
    if ((s.flags & N3D_SURFACE_REFLECTION) != 0 && r > 0)
    {
        const float R[4] = {v[0] - 2 * nv * n[0], v[1] - 2 * nv * n[1], v[2] - 2 * nv * n[2], 0};
        const float near = nv < 0 ? epsilon : -epsilon;
        const float origin[4] = {position[0] + n[0] * near, position[1] + n[1] * near, position[2] + n[2] * near, 0};
        hits->tMin = epsilon;
        Lanes th, ch;
        if (TraceSurfaceRay(s, R, origin, th, ch))
        {
            for (int lane = 0; lane < 3; ++lane)
            {
                const int32_t alpha = 255 - th.v[lane];
                P.v[lane] = AddS(MulHigh(Sat16(2 * int64_t(P.v[lane])), (65535 - alpha * r) >> 1),
                                 Scale256(ch.v[lane], r));
            }
            P.v[3] = MulHigh(Sat16(2 * int64_t(P.v[3])), 32767);
        }
        restore();
    }
}

} // namespace

int32_t ShadeSurfacePixels(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                           const float *positions, NGL_COLOR_PAIR *colors, const uint32_t *texels, uint32_t count,
                           const NGL_SHADING_RECORD *record, uint32_t depth)
{
    if (context == nullptr || surface == nullptr || normals == nullptr || positions == nullptr || colors == nullptr)
        return 0;
    if ((surface->flags & 0xFF) == 0)
    {
        // Unlit: a textured surface takes its texel through the colours.
        if ((surface->flags & N3D_SURFACE_TEXTURED) == 0 || texels == nullptr)
            return 0;
        for (uint32_t i = 0; i < count; ++i)
        {
            const Lanes t = Bytes(texels[i]), D = Bytes(colors[i].color1), S = Bytes(colors[i].color2);
            const int32_t alpha = t.v[3];
            Lanes second, first;
            for (int lane = 0; lane < 4; ++lane)
            {
                first.v[lane] = 255 - alpha;
                second.v[lane] = AddS(Scale256(D.v[lane] + 1, t.v[lane]), Scale256(S.v[lane], alpha));
            }
            colors[i] = {Pack(first), Pack(second)};
        }
        return 0;
    }
    Setup s = MakeSetup(context, surface);
    // Shadow rays: one hit record for the call, its self fields from the
    // record.
    alignas(16) uint8_t hitBytes[nglHitRecordBytes(kNglMaxHitEntries + 1)];
    if ((s.flags & (N3D_SURFACE_SHADOWS | N3D_SURFACE_REFLECTION | N3D_SURFACE_REFRACTION)) != 0)
    {
        auto *hits = reinterpret_cast<NGL_HIT_RECORD *>(hitBytes);
        std::memset(hits, 0, sizeof *hits);
        const NGL_RAY_CAST_PARAMETERS &rays = context->rayParameters;
        hits->hitCapacity = int32_t(std::min<uint64_t>(uint64_t(depth) + rays.extraHits, kNglMaxHitEntries));
        hits->tMax = rays.shadowRayLength;
        if (record != nullptr)
        {
            hits->selfObject = static_cast<const NGL_PREPARED_PRIMITIVE *>(record->selfObject);
            hits->selfIndex = int32_t(record->selfIndex);
            if ((surface->flags & N3D_SURFACE_RAYS_IGNORE_SELF) != 0)
                hits->excludedObject = hits->selfObject;
        }
        else
            hits->selfIndex = -1;
        s.hits = hits;
        s.depth = std::min(depth, kMaxRayNesting);
        s.shadows = (s.flags & N3D_SURFACE_SHADOWS) != 0;
        s.record = record;
    }
    static const float kZero[4] = {0, 0, 0, 0};
    const float *eye = record != nullptr ? record->eye : kZero;
    const float *plane = record != nullptr ? record->facePlane : kZero;
    const bool hasPlane = plane[0] != 0.0f || plane[1] != 0.0f || plane[2] != 0.0f;
    for (uint32_t i = 0; i < count; ++i)
    {
        const float *p = positions + 4 * size_t(i), *n = normals + 4 * size_t(i);
        const float V[3] = {p[0] - eye[0], p[1] - eye[1], p[2] - eye[2]};
        const float side = hasPlane ? Dot3(V, plane) : Dot3(V, n);
        ShadeOne(s, Form::Pixels, n, p, V, side, colors[i].color1, colors[i].color2,
                 texels != nullptr ? texels + i : nullptr, &colors[i].color1, &colors[i].color2);
    }
    return 0;
}

void SurfacePixelShader(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *attributes,
                        const float *positions, NGL_COLOR_PAIR *colors, uint32_t count, const float *plane)
{
    NGL_SHADING_RECORD record{};
    if (plane != nullptr)
        std::memcpy(record.facePlane, plane, sizeof record.facePlane);
    record.selfObject = context->currentPrimitive;
    record.selfIndex = uint32_t(context->span.sse.currentPrimitiveIndex);
    ShadeSurfacePixels(context, surface, attributes, positions, colors, nullptr, count, &record,
                       context->rayParameters.rayDepth);
}

void nglLightVerticesSse(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                         const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *facePlane)
{
    if ((surface->flags & 0xFF) == 0)
        return;
    Setup s = MakeSetup(context, surface);
    const uint32_t raw = surface->flags;
    const NGL_IMAGE_INFO *map = nullptr;
    if ((raw & 0x4000) != 0)
        map = reinterpret_cast<const NGL_IMAGE_INFO *>(uintptr_t(context->viewData[0]));
    else if ((raw & 0x2000) != 0)
        map = surface->texture;
    s.environment = Readable32(map) ? map : nullptr;
    for (uint32_t i = 0; i < count; ++i)
    {
        const float *p = positions + 4 * size_t(i), *n = normals + 4 * size_t(i);
        const float side = facePlane != nullptr ? Dot3(p, facePlane) : Dot3(p, n);
        ShadeOne(s, Form::Vertices, n, p, p, side, pairs[i].color1, pairs[i].color2, nullptr, &pairs[i].color1,
                 &pairs[i].color2);
    }
}

namespace {

NGL_DRAW_CONTEXT *ContextOfSpan(NGL_DRAW_SPAN_STATE *span)
{
    return reinterpret_cast<NGL_DRAW_CONTEXT *>(reinterpret_cast<uint8_t *>(span) - offsetof(NGL_DRAW_CONTEXT, span));
}

enum class Pass
{
    Plain,
    Gouraud,
    Surface,
};

uint8_t *PixelTransmission(NGL_PIXEL_PAIR &pair, int pixel)
{
    return pixel == 0 ? pair.transmissionA : pair.transmissionB;
}

uint8_t *PixelColor(NGL_PIXEL_PAIR &pair, int pixel)
{
    return pixel == 0 ? pair.colorA : pair.colorB;
}

uint32_t Word(const uint8_t *bytes)
{
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

// The per-pixel arrays in the context's per-column buffer: positions and
// normals (16 bytes each), colour pairs (8) and texels (4) per column.
struct PixelArrays
{
    float *positions;
    float *attributes;
    NGL_COLOR_PAIR *colors;
    uint32_t *texels;
    uint32_t columns;
};

bool Arrays(NGL_DRAW_CONTEXT *context, PixelArrays &a)
{
    const NGL_IMAGE_INFO *target = context->ImageContext()->target;
    if (context->columnBuffer44 == nullptr || target == nullptr)
        return false;
    a.columns = uint32_t(target->width) + 16;
    uint8_t *base = context->columnBuffer44;
    a.positions = reinterpret_cast<float *>(base);
    a.attributes = reinterpret_cast<float *>(base + size_t(a.columns) * 16);
    a.colors = reinterpret_cast<NGL_COLOR_PAIR *>(base + size_t(a.columns) * 32);
    a.texels = reinterpret_cast<uint32_t *>(base + size_t(a.columns) * 40);
    return true;
}

void RunPass(NGL_DRAW_SPAN_STATE *span, Pass pass)
{
    NGL_DRAW_CONTEXT *context = ContextOfSpan(span);
    NGL_SPAN_SSE_STATE &sse = span->sse;
    PixelArrays a;
    const int32_t count = span->spanEnd - span->spanLeftEven + 2;
    if (context->spanTexelFn == nullptr || !Arrays(context, a) || count <= 0 || uint32_t(count) > a.columns)
        return;
    const NGL_PREPARED_PRIMITIVE *primitive = context->currentPrimitive;
    const N3D_SURFACE_ATTRIBUTE *surface = primitive != nullptr ? primitive->surface : nullptr;

    if (pass != Pass::Plain)
    {
        // The Gouraud colours per pixel, then the inner kernel runs with a
        // white modulation and no added colour.
        for (int32_t i = 0; i < count; ++i)
        {
            const int32_t steps = span->spanLeftEven + i - span->spanLeft;
            uint8_t c1[4], c2[4];
            for (int lane = 0; lane < 4; ++lane)
            {
                const int32_t bias = lane < 3 ? NGL_SPAN_COLOR_BIAS : 0;
                const int32_t v1 = Sat16(Sat16(int64_t(span->spanColor1[lane]) + bias) +
                                         int64_t(steps) * span->spanColor1Step[lane]);
                const int32_t v2 = Sat16(Sat16(int64_t(span->spanColor2[lane]) + bias) +
                                         int64_t(steps) * span->spanColor2Step[lane]);
                c1[lane] = uint8_t(std::clamp(v1 >> 7, 0, 255));
                c2[lane] = uint8_t(std::clamp(v2 >> 7, 0, 255));
            }
            a.colors[i] = {Word(c1), Word(c2)};
        }
        for (int lane = 0; lane < 4; ++lane)
        {
            const int32_t bias = lane < 3 ? NGL_SPAN_COLOR_BIAS : 0;
            span->spanColor1[lane] = int16_t(lane < 3 ? 0x7FFF - bias : 0);
            span->spanColor2[lane] = int16_t(-bias);
            span->spanColor1Step[lane] = span->spanColor2Step[lane] = 0;
        }
    }
    context->spanTexelFn(span);

    // Positions and interpolated normals of every pixel of the records.
    const float centreX = context->centreX, centreY = context->centreY, scale = context->scale;
    const float py = (float(sse.rowY) - centreY) / scale;
    const float width = float(span->spanRight - span->spanLeft + 1);
    const float start = float(span->spanLeft) + float(span->spanLeftFraction) / 65536.0f;
    for (int32_t i = 0; i < count; ++i)
    {
        NGL_PIXEL_PAIR &pair = span->spanBuffer[i / 2];
        const int pixel = i & 1;
        const float x = float(span->spanLeftEven + i);
        const float d = pixel == 0 ? pair.depthA : pair.depthB;
        float *p = a.positions + 4 * size_t(i);
        p[0] = (x - centreX) / scale * d;
        p[1] = py * d;
        p[2] = d;
        p[3] = 0.0f;
        float *n = a.attributes + 4 * size_t(i);
        const float t = (x - start) / width;
        for (int k = 0; k < 4; ++k)
            n[k] = float(sse.spanAttrLeft[k]) + t * float(sse.spanAttrRight[k] - sse.spanAttrLeft[k]);
        if (pass == Pass::Plain)
            a.colors[i] = {Word(PixelTransmission(pair, pixel)), Word(PixelColor(pair, pixel))};
        if (pass == Pass::Surface)
        {
            // The texel with its alpha restored from the transmission.
            uint8_t texel[4];
            std::memcpy(texel, PixelColor(pair, pixel), 4);
            texel[3] = uint8_t(255 - PixelTransmission(pair, pixel)[0]);
            a.texels[i] = Word(texel);
        }
    }

    if (surface == nullptr)
        return;
    if (pass == Pass::Surface)
    {
        NGL_SHADING_RECORD record{};
        std::memcpy(record.facePlane, sse.shaderParam, sizeof record.facePlane);
        record.selfObject = primitive;
        record.selfIndex = uint32_t(sse.currentPrimitiveIndex);
        ShadeSurfacePixels(context, surface, a.attributes, a.positions, a.colors, a.texels, uint32_t(count), &record,
                           context->rayParameters.rayDepth);
    }
    else if (context->pixelShaderFn != nullptr)
        context->pixelShaderFn(context, surface, a.attributes, a.positions, a.colors, uint32_t(count),
                               sse.shaderParam);

    for (int32_t i = 0; i < count; ++i)
    {
        NGL_PIXEL_PAIR &pair = span->spanBuffer[i / 2];
        const int pixel = i & 1;
        if (pass == Pass::Gouraud)
        {
            // colour = floor(C (D + 1) / 256) +s floor(S (alpha + 1) / 256).
            uint8_t *color = PixelColor(pair, pixel);
            const uint8_t *transmission = PixelTransmission(pair, pixel);
            const Lanes D = Bytes(a.colors[i].color1), S = Bytes(a.colors[i].color2);
            for (int lane = 0; lane < 4; ++lane)
            {
                const int32_t alpha = 255 - transmission[lane];
                const int32_t v = AddS(Scale256(color[lane], D.v[lane] + 1), Scale256(S.v[lane], alpha + 1));
                color[lane] = uint8_t(std::clamp(v, 0, 255));
            }
        }
        else
        {
            std::memcpy(PixelTransmission(pair, pixel), &a.colors[i].color1, 4);
            std::memcpy(PixelColor(pair, pixel), &a.colors[i].color2, 4);
        }
    }
}

} // namespace

void ShadePass(NGL_DRAW_SPAN_STATE *span)
{
    RunPass(span, Pass::Plain);
}

void ShadePassGouraud(NGL_DRAW_SPAN_STATE *span)
{
    RunPass(span, Pass::Gouraud);
}

void ShadePassSurface(NGL_DRAW_SPAN_STATE *span)
{
    RunPass(span, Pass::Surface);
}
