/*
 * Turns a list of light entries into a light state with ready records, and lights vertex colours
 * from that state on the CPU. nglCountLights comes first, so that the caller can provide arrays
 * large enough; nglBuildLights fills them and leaves the state pointing at them, so they must
 * outlive its use. nglLightVerticesFpu then reads the state without changing it and rewrites the
 * colour pairs in place. Directions, ambient scale and colour weights are fixed point with 256 as
 * one, and light strengths have 65536 as one.
 */
#include "kernels/ngl_draw_lights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Nearest integer, with values out of range (and not numbers) bounded.
int64_t Round(double value)
{
    if (!(value == value))
        return 0;
    return int64_t(std::llrint(std::clamp(value, -1e15, 1e15)));
}

double Dot(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Unit vector of three floats; zero for a zero vector.
void Normalise(const float *in, double *out)
{
    const double length = std::sqrt(double(in[0]) * in[0] + double(in[1]) * in[1] + double(in[2]) * in[2]);
    for (int i = 0; i < 3; ++i)
        out[i] = length > 0 ? in[i] / length : 0.0;
}

int16_t Low16(int32_t word)
{
    return int16_t(word & 0xFFFF);
}

int32_t Byte(uint32_t word, int k)
{
    return int32_t((word >> (8 * k)) & 0xFF);
}

} // namespace

void nglCountLights(uint32_t count, const NGL_LIGHT_ENTRY *entries, uint32_t *directional, uint32_t *point)
{
    *directional = *point = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // The mask must match the switch in nglBuildLights, which fills one record for each entry
        // counted here without checking for room.
        const uint32_t type = entries[i].type & 0xF;
        *directional += type == NGL_LIGHT_DIRECTIONAL;
        *point += type == NGL_LIGHT_POINT;
    }
}

void nglBuildLights(NGL_LIGHT_STATE *state, uint32_t count, const NGL_LIGHT_ENTRY *entries,
                    NGL_DIRECTIONAL_LIGHT *directional, NGL_POINT_LIGHT *point)
{
    for (int k = 0; k < 4; ++k)
    {
        state->ambientLight[k] = 0;
        state->ambientScale[k] = k < 3 ? 256 : 0;
    }
    // A list without a fog entry has no fog.
    std::memset(state->lightFogColor, 0, sizeof state->lightFogColor);
    state->lightFogScale = state->lightFogStart = 0.0f;
    state->directionalLightCount = state->pointLightCount = 0;
    state->directionalLights = directional;
    state->pointLights = point;
    for (uint32_t i = 0; i < count; ++i)
    {
        const NGL_LIGHT_ENTRY &entry = entries[i];
        switch (entry.type & 0xF)
        {
        case NGL_LIGHT_FOG:
            for (int k = 0; k < 3; ++k)
                state->lightFogColor[k] = entry.color[k];
            state->lightFogColor[3] = 0;
            // Fog grows linearly from fogStart and is full entry.value further on: a value of 512
            // gives 0.5, so a vertex 128 beyond the start gets 64 of 256. A later fog entry
            // replaces an earlier one.
            state->lightFogScale = 256.0f / entry.value;
            state->lightFogStart = entry.fogStart;
            break;
        case NGL_LIGHT_AMBIENT:
            for (int k = 0; k < 3; ++k)
                state->ambientLight[k] = int16_t(state->ambientLight[k] + entry.color[k]);
            break;
        case NGL_LIGHT_AMBIENT_SCALED:
            // With the scale at 256 each channel adds its byte plus one, so 255 adds a full 256
            // and 0 adds 1.
            for (int k = 0; k < 3; ++k)
                state->ambientLight[k] =
                    int16_t(state->ambientLight[k] + ((state->ambientScale[k] * (entry.color[k] + 1)) >> 8));
            break;
        case NGL_LIGHT_DIRECTIONAL: {
            NGL_DIRECTIONAL_LIGHT &light = directional[state->directionalLightCount++];
            // The caller's array need not be initialised: clearing gives a light without a shadow
            // map its null image.
            std::memset(&light, 0, sizeof light);
            double unit[3];
            Normalise(entry.vector, unit);
            const int64_t intensity = Round(double(entry.value) * 256);
            for (int k = 0; k < 3; ++k)
            {
                light.direction[k] = int16_t(Round(unit[k] * 256));
                light.unitDirection[k] = float(unit[k]);
                // An intensity of 1.0 is 256, so colour 200 stays 200 and at 1.5 becomes 300. The
                // clamp keeps bright lights within 16 bits and turns negative ones to 0.
                light.color[k] = int16_t(std::clamp<int64_t>((entry.color[k] * intensity) >> 8, 0, 32767));
            }
            const NGL_SHADOW_MAP_INFO *map = entry.shadowMap;
            if ((entry.type & NGL_LIGHT_SHADOW_MAP) != 0 && map != nullptr)
            {
                double axis[3];
                Normalise(map->axis, axis);
                double distance = 0;
                for (int k = 0; k < 3; ++k)
                {
                    light.shadowOrigin[k] = map->origin[k];
                    light.shadowAxis[k] = float(axis[k]);
                    light.shadowPlaneOrigin[k] = map->planeOrigin[k];
                    light.shadowUAxis[k] = map->uAxis[k];
                    light.shadowVAxis[k] = map->vAxis[k];
                    distance += axis[k] * (double(map->planeOrigin[k]) - map->origin[k]);
                }
                light.shadowImage = map->image;
                light.shadowBias0 = map->bias0;
                light.shadowBias1 = map->bias1;
                light.shadowDistance = float(distance);
            }
            break;
        }
        case NGL_LIGHT_POINT: {
            NGL_POINT_LIGHT &light = point[state->pointLightCount++];
            std::memcpy(light.position, entry.vector, 12);
            light.reach = entry.value;
            for (int k = 0; k < 3; ++k)
                light.color[k] = entry.color[k];
            light.color[3] = 0;
            break;
        }
        default:
            break;
        }
    }
}

// For each vertex the lights add up in L (diffuse weight) and P (highlight colour). These blend
// the surface's shade colours with the vertex's own pair, after which fog, then transparency, then
// the spill of overbright colour are applied; each step works on the unclamped result of the one
// before.
void nglLightVerticesFpu(const NGL_LIGHT_STATE *state, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                         const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count)
{
    if ((surface->flags & 0xFF) == 0)
        return;
    const int64_t kd = Low16(surface->diffuse), ks = Low16(surface->specular);
    int64_t base[3], c1[3], c2[3];
    for (int k = 0; k < 3; ++k)
    {
        base[k] = state->ambientLight[k] + ((Low16(surface->ambient) * state->ambientScale[k]) >> 8);
        c1[k] = (surface->shadeColor1[k] * state->ambientScale[k]) >> 8;
        c2[k] = (surface->shadeColor2[k] * state->ambientScale[k]) >> 8;
    }
    const bool twoSided = (surface->flags & N3D_SURFACE_ONE_SIDED) == 0;
    const bool textured = (surface->flags & N3D_SURFACE_TEXTURED) != 0;

    for (uint32_t v = 0; v < count; ++v)
    {
        const float *p = positions + 4 * size_t(v);
        double nUnit[3], vUnit[3];
        Normalise(normals + 4 * size_t(v), nUnit);
        Normalise(p, vUnit);
        double nFloat[3], vFloat[3];
        int64_t nInt[3], vInt[3];
        for (int i = 0; i < 3; ++i)
        {
            // The normal is negated because light vectors point the way the light travels: a light
            // falling on the normal's side then gives a positive product.
            nFloat[i] = -256 * nUnit[i];
            vFloat[i] = 256 * vUnit[i];
            nInt[i] = Round(nFloat[i]);
            vInt[i] = Round(vFloat[i]);
        }
        // Negative when the normal faces the eye, since vUnit runs from the eye to the vertex.
        const double nv = Dot(nUnit, vUnit);
        int64_t L[3] = {base[0], base[1], base[2]}, P[3] = {0, 0, 0};

        // The side rule: light on the face the eye sees, or on the back of
        // a two-sided surface.
        auto intensity = [&](int64_t d, int64_t *out) {
            if (nv < 0 && d >= 0)
                *out = d;
            else if (nv >= 0 && d < 0 && twoSided)
                *out = -d;
            else
                return false;
            *out = std::min<int64_t>(*out, 0x100000);
            return true;
        };
        // s is the cosine between the reflected ray and the line of sight, 256 as one, negative
        // when the ray heads back to the eye. Its square times ks weights the colour: s = -128 and
        // ks = 256 give 16384, a quarter.
        auto highlight = [&](int64_t s, const int16_t *color) {
            if (s >= 0)
                return;
            const int64_t h = std::min<int64_t>((s * s * ks) >> 8, 65536);
            for (int k = 0; k < 3; ++k)
                P[k] += (color[k] * h) >> 16;
        };

        for (uint32_t i = 0; i < state->directionalLightCount; ++i)
        {
            const NGL_DIRECTIONAL_LIGHT &light = state->directionalLights[i];
            // Head-on this is 256 * 256 = 65536, and a kd of 256 keeps it, so the shift by 16
            // below adds the light's whole colour.
            const int64_t dot = light.direction[0] * nInt[0] + light.direction[1] * nInt[1] +
                                light.direction[2] * nInt[2];
            int64_t I;
            if (!intensity((dot * kd) >> 8, &I))
                continue;
            for (int k = 0; k < 3; ++k)
                L[k] += (light.color[k] * I) >> 16;
            if (ks > 0)
            {
                int64_t s = 0;
                // Mirrors the direction, d - 2(n.d)n: a head-on dot of 65536 times 256, shifted by
                // 15, is 512, twice the unit length.
                for (int j = 0; j < 3; ++j)
                    s += (light.direction[j] - ((nInt[j] * dot) >> 15)) * vInt[j];
                highlight(s >> 8, light.color);
            }
        }
        for (uint32_t i = 0; i < state->pointLightCount; ++i)
        {
            const NGL_POINT_LIGHT &light = state->pointLights[i];
            double l[3];
            for (int j = 0; j < 3; ++j)
                l[j] = double(p[j]) - light.position[j];
            const double dist = std::sqrt(Dot(l, l));
            if (!(dist > 0))
                continue;
            for (double &x : l)
                x /= dist;
            const double nl = Dot(nFloat, l);
            int64_t I;
            // Light falls off with the inverse of distance: head-on with kd 256 it is 65536 at the
            // reach, half that at twice the reach, and more when nearer, up to the bound in
            // intensity.
            if (!intensity(Round(nl * light.reach / dist * double(kd)), &I))
                continue;
            for (int k = 0; k < 3; ++k)
                L[k] += (light.color[k] * I) >> 16;
            if (ks > 0)
            {
                double r[3];
                for (int j = 0; j < 3; ++j)
                    r[j] = l[j] - nl / 32768 * nFloat[j];
                highlight(Round(Dot(r, vFloat)), light.color);
            }
        }

        int64_t first[3], second[3];
        for (int k = 0; k < 3; ++k)
        {
            // L moves the colour from the shade colour at 0 to the vertex colour at 256, and past
            // it for stronger light; from 0 to 200 with L = 128 gives 100.
            first[k] = c1[k] + (((Byte(pairs[v].color1, k) - c1[k]) * L[k]) >> 8);
            second[k] = P[k] + c2[k] + (((Byte(pairs[v].color2, k) - c2[k]) * L[k]) >> 8);
        }
        if (state->lightFogScale != 0)
        {
            const int64_t f = Round((double(p[2]) - state->lightFogStart) * state->lightFogScale);
            for (int k = 0; k < 3; ++k)
                if (f >= 256)
                {
                    second[k] = state->lightFogColor[k];
                    first[k] = 0;
                }
                else if (f > 0)
                {
                    second[k] += ((state->lightFogColor[k] - second[k]) * f) >> 8;
                    first[k] = (first[k] * (256 - f)) >> 8;
                }
        }
        const int64_t t = surface->lightTransparency +
                          (surface->angleTransparency != 0 ? Round(nv * nv * surface->angleTransparency) : 0);
        if (t > 0 && (!textured || surface->angleTransparency != 0))
        {
            const int64_t o = std::max<int64_t>(256 - t, 0);
            for (int k = 0; k < 3; ++k)
            {
                // Untextured, colour 1 rises towards 256 as the opacity o falls: from 0 with t =
                // 64, o is 192 and the result 64. Textured, both colours fade to 0.
                first[k] = textured ? (first[k] * o) >> 8 : 256 + (((first[k] - 256) * o) >> 8);
                second[k] = (second[k] * o) >> 8;
            }
        }
        uint32_t out1 = pairs[v].color1 & 0xFF000000u, out2 = pairs[v].color2 & 0xFF000000u;
        for (int k = 0; k < 3; ++k)
        {
            // What colour 1 holds above 255 moves to colour 2: 300 becomes 255 and adds 45. The
            // clamps then keep a channel from running into the next byte.
            second[k] += std::max<int64_t>(first[k] - 255, 0);
            out1 |= uint32_t(std::clamp<int64_t>(first[k], 0, 255)) << (8 * k);
            out2 |= uint32_t(std::clamp<int64_t>(second[k], 0, 255)) << (8 * k);
        }
        pairs[v].color1 = out1;
        pairs[v].color2 = out2;
    }
}
