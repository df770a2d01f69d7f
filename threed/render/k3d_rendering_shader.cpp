/*
 * Computes vertex lighting with integer colours, where a gain of 256 leaves a channel as it is.
 * BuildLights sorts the lights into an ambient sum, a directional table and a point table, which
 * stay until the next call and must be ready before vertices are lit. ShadeVertices forms the
 * unlit colour pairs and passes them to LightVertices, which lights them in place and then applies
 * opacity and fog. TintColorPairs uses no object state and works on finished pairs.
 */
#include "threed/render/k3d_rendering_shader.h"

#include "common/kovaragl/kgl_image_operation.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderingShader, NSLObject)

namespace KovaraGL {

namespace {

// Nearest integer, halves away from zero; values far outside any colour
// range are limited first so that the conversion stays defined (and a NaN
// gives 0).
int32_t Round(float v)
{
    // The negated test also takes a NaN, for which v < 0 is false, so it leaves here as 0 and does
    // not reach lround.
    if (!(v > -1e9f))
        return v < 0 ? -1000000000 : 0;
    if (v > 1e9f)
        return 1000000000;
    return int32_t(std::lround(v));
}

uint32_t Channel(uint32_t c, int shift)
{
    return (c >> shift) & 0xFF;
}

// Scales a vector of three to length 1 when its length is above 0.
void Normalize(float *v)
{
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0)
    {
        v[0] /= length;
        v[1] /= length;
        v[2] /= length;
    }
}

float Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Per channel max(0, a - b) of the three colour channels; alpha 0.
uint32_t SubtractClamped(uint32_t a, uint32_t b)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
    {
        const int32_t d = int32_t(Channel(a, shift)) - int32_t(Channel(b, shift));
        out |= uint32_t(d > 0 ? d : 0) << shift;
    }
    return out;
}

// The three colour channels of c, each times (m + 1) >> 8 of the channel
// of m; alpha 0.
uint32_t Modulate(uint32_t c, uint32_t m)
{
    // Adding 1 to the channel of m makes 255 an exact gain of 1: 200 stays 200 with 255, becomes
    // 100 with 127 and 0 with 0.
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8)
        out |= ((Channel(c, shift) * (Channel(m, shift) + 1)) >> 8) << shift;
    return out;
}

// The light levels and specular sums of one vertex.
struct Levels
{
    int32_t level[3];
    int32_t specular[3];
};

// One directional light (direction L, channels) on a vertex.
void AddDirectional(Levels &levels, const float *L, const int32_t *channels, const float *N, const float *V, float nv,
                    bool twoSided, float kd, float ks)
{
    // L runs from the light to the surface, so a lit front has d below 0. V runs from the eye to
    // the vertex, so nv >= 0 means that the back is seen; with two-sided lighting that back is lit
    // for either sign of d, by its absolute value.
    const float d = Dot(L, N);
    if (!(d < 0 || (twoSided && nv >= 0)))
        return;
    const float factor = std::fabs(d) * kd;
    for (int c = 0; c < 3; ++c)
        levels.level[c] += Round(float(channels[c]) * factor);
    if (ks == 0)
        return;
    const float nl = Dot(N, L);
    // This is L mirrored at the surface. A negative s means that the mirrored ray heads back
    // towards the eye, and squaring it narrows the highlight.
    const float r[3] = {L[0] - 2 * nl * N[0], L[1] - 2 * nl * N[1], L[2] - 2 * nl * N[2]};
    const float s = Dot(r, V);
    if (s < 0)
        for (int c = 0; c < 3; ++c)
            levels.specular[c] += Round(float(channels[c]) * s * s * ks);
}

} // namespace

K3DRenderingShader::K3DRenderingShader() : m_flagFog(false), m_rgbFog(0), m_fogStart(0), m_fogScale(0)
{
    m_ambient[0] = m_ambient[1] = m_ambient[2] = 0;
}

K3DRenderingShader::~K3DRenderingShader() {}

void K3DRenderingShader::BuildLights(const K3DLightEntry *pLights, uint32_t n)
{
    // Clearing comes before the null test, so a null list switches the earlier lights off.
    m_ambient[0] = m_ambient[1] = m_ambient[2] = 0;
    m_directional.Resize(0);
    m_point.Resize(0);
    if (pLights == nullptr)
        return;
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DLightEntry &light = pLights[i];
        const uint32_t type = light.typeLight & lightTypeMask;
        if (type == lightTypeAmbient)
        {
            m_ambient[0] += int32_t(Channel(light.rgbColor, 16));
            m_ambient[1] += int32_t(Channel(light.rgbColor, 8));
            m_ambient[2] += int32_t(Channel(light.rgbColor, 0));
            continue;
        }
        if (type != lightTypeVector && type != lightTypePoint && type != lightTypeSpot && type != lightTypeFog)
            continue;
        LightRecord record = {};
        record.position[0] = light.vecPosition.x;
        record.position[1] = light.vecPosition.y;
        record.position[2] = light.vecPosition.z;
        record.direction[0] = light.vecDirection.x;
        record.direction[1] = light.vecDirection.y;
        record.direction[2] = light.vecDirection.z;
        Normalize(record.direction);
        record.type = type;
        // Channels in red, green, blue order.
        const uint32_t rgb[3] = {Channel(light.rgbColor, 16), Channel(light.rgbColor, 8), Channel(light.rgbColor, 0)};
        if (type == lightTypeVector)
        {
            for (int c = 0; c < 3; ++c)
            {
                // Only the upper end is limited: 255 at brightness 1.5 rounds to 383 and is stored
                // as 256, while a negative brightness stays negative and takes light away.
                const int32_t v = Round(float(rgb[c]) * light.fpBrightness);
                record.channels[c] = v > 256 ? 256 : v;
            }
            m_directional.Add(record);
            continue;
        }
        for (int c = 0; c < 3; ++c)
            record.channels[c] = int32_t(rgb[c]);
        if (type == lightTypeFog)
        {
            // The attenuation stays 0 from the cleared record, so the distance power in
            // LightVertices is 1 and a fog light has the same weight at any distance it lights.
            record.brightness = 1.0f / light.fpBrightness;
        }
        else
        {
            record.brightness = light.fpBrightness;
            record.attenuation = light.fpAttenuationPower;
            record.angle = light.fpAngle;
            record.gradation = light.fpGradation;
        }
        m_point.Add(record);
    }
}

void K3DRenderingShader::SetVertexFog(uint32_t rgbFog, double start, double end)
{
    m_rgbFog = rgbFog;
    m_fogStart = float(start);
    // Measured from the rounded float start, because LightVertices subtracts that value. Start 100
    // and end 300 give the scale 0.005, so depth 150 is a fog of 0.25.
    const double range = end - double(m_fogStart);
    const float scale = range != 0 ? float(1.0 / range) : 0.0f;
    m_fogScale = std::isfinite(scale) ? scale : 0.0f;
}

void K3DRenderingShader::TintColorPairs(Color3D *pColors, uint32_t nVertices, const Color3D &tint, bool bTextured)
{
    // A textured pixel is texel x first + second x texel alpha: both words
    // take the multiplier, and the addend joins the second.  An untextured
    // pixel is the second word over the destination scaled by the first:
    // the first stays (it is the pixel's coverage), the second takes the
    // multiplier and the addend where the pixel covers.
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        Color3D &c = pColors[i];
        uint32_t mul = c.rgbMul & 0xFF000000u, add = 0;
        for (int shift = 0; shift < 24; shift += 8)
        {
            const uint32_t m = (c.rgbMul >> shift) & 0xFF, a = (c.rgbAdd >> shift) & 0xFF;
            const uint32_t k = (tint.rgbMul >> shift) & 0xFF, b = (tint.rgbAdd >> shift) & 0xFF;
            mul |= (bTextured ? (m * (k + 1)) >> 8 : m) << shift;
            // Untextured, m = 0 takes the whole of b and m = 255 takes none of it. For a = 200, k
            // = 127, b = 64 and m = 128 the sum is 100 + 32 = 132.
            const uint32_t v = ((a * (k + 1)) >> 8) + (bTextured ? b : (b * (256 - m)) >> 8);
            add |= (v > 255 ? 255 : v) << shift;
        }
        c.rgbMul = mul;
        c.rgbAdd = (c.rgbAdd & 0xFF000000u) | add;
    }
}

void K3DRenderingShader::ShadeVertices(Color3D *pOutput, const K3DSurfaceAttribute &record,
                                       const K3DFloatVector4 *pNormals, const K3DFloatVector4 *pPositions,
                                       const Color3D *pInput, uint32_t count)
{
    if (pOutput == nullptr)
        return;
    // The shade is taken off here because LightVertices adds it back after scaling. With base 200
    // and shade 50 the difference is 150, so level 0 gives 50 and level 256 gives 200 again. A
    // shade above the base leaves a difference of 0.
    const uint32_t M = SubtractClamped(record.colorBase.rgbMul, record.colorShade.rgbMul);
    const uint32_t A = SubtractClamped(record.colorBase.rgbAdd, record.colorShade.rgbAdd);
    const uint32_t method = uint32_t(record.flagsShading) & 0xFF;
    if (pInput == nullptr)
    {
        for (uint32_t i = 0; i < count; ++i)
            pOutput[i] = Color3D(M, A);
    }
    else if (method == 0)
    {
        if (pInput != pOutput)
            for (uint32_t i = 0; i < count; ++i)
                pOutput[i] = pInput[i];
        return;
    }
    else
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            const Color3D in = pInput[i];
            // The input pair acts first and the material second, as in (x * mul + add) * M + A,
            // which is why the input's addend is multiplied by M as well.
            pOutput[i] = Color3D(Modulate(in.rgbMul, M), kglAddColorSaturated(Modulate(in.rgbAdd, M), A));
        }
    }
    LightVertices(record, pNormals, pPositions, pOutput, count);
}

uint32_t K3DRenderingShader::LightVertices(const K3DSurfaceAttribute &record, const K3DFloatVector4 *pNormals,
                                           const K3DFloatVector4 *pPositions, Color3D *pColors, uint32_t count)
{
    const uint32_t flags = uint32_t(record.flagsShading);
    const uint32_t method = flags & 0xFF;
    if (method == 0 || pColors == nullptr || pNormals == nullptr || pPositions == nullptr)
        return method;
    const bool twoSided = (flags & 0x10000) == 0;
    const float kd = float(record.nDiffusion) / 256.0f;
    const float ks = float(record.nSpecular) / 256.0f;
    const int32_t e = record.nDeepness;
    int32_t o = 256 - record.nTransparency;
    o = o < 0 ? 0 : (o > 256 ? 256 : o);
    const bool opacityStep = e != 0 || ((flags & 0x1000) == 0 && record.nTransparency != 0);
    const uint32_t shadeMul = record.colorShade.rgbMul, shadeAdd = record.colorShade.rgbAdd;

    for (uint32_t i = 0; i < count; ++i)
    {
        float N[3] = {pNormals[i].x, pNormals[i].y, pNormals[i].z};
        Normalize(N);
        const float P[3] = {pPositions[i].x, pPositions[i].y, pPositions[i].z};
        float V[3] = {P[0], P[1], P[2]};
        Normalize(V);
        const float nv = Dot(N, V);

        Levels levels;
        for (int c = 0; c < 3; ++c)
        {
            levels.level[c] = record.nAmbient;
            levels.specular[c] = 0;
        }
        for (uint32_t k = 0; k < m_directional.GetLength(); ++k)
        {
            const LightRecord &light = m_directional[k];
            AddDirectional(levels, light.direction, light.channels, N, V, nv, twoSided, kd, ks);
        }
        for (uint32_t k = 0; k < m_point.GetLength(); ++k)
        {
            const LightRecord &light = m_point[k];
            float D[3] = {P[0] - light.position[0], P[1] - light.position[1], P[2] - light.position[2]};
            const float distance = std::sqrt(Dot(D, D));
            // A vertex on the light has no direction and would divide by 0; the negated test drops
            // a NaN distance too.
            if (!(distance >= 1e-5f))
                continue;
            for (int c = 0; c < 3; ++c)
                D[c] /= distance;
            float W = std::pow(1.0f / distance, light.attenuation) * light.brightness;
            if (light.type == lightTypeSpot)
            {
                const float cosine = Dot(D, light.direction);
                // The angle is compared as a cosine, so a larger cosine is nearer the axis. Inside
                // the cone the weight rises linearly over the gradation: angle 0.8, gradation 0.1
                // and cosine 0.85 give half. A gradation of 0 fails the test below, so nothing is
                // divided by 0.
                if (light.angle >= cosine)
                    continue;
                if (W > 1)
                    W = 1;
                if (light.gradation >= cosine - light.angle)
                    W *= (cosine - light.angle) / light.gradation;
            }
            else if (W > 1)
            {
                // The square root softens weights above 1 and meets 1 without a jump: 2.25 becomes
                // 1.5, and from 4 on the weight stays 2.
                W = std::fmin(2.0f, std::sqrt(W));
            }
            const int32_t channels[3] = {Round(float(light.channels[0]) * W), Round(float(light.channels[1]) * W),
                                         Round(float(light.channels[2]) * W)};
            AddDirectional(levels, D, channels, N, V, nv, twoSided, kd, ks);
        }

        // Words in blue, green, red order of the packed colour: channel c of
        // the levels (red first) is at shift 16 - 8c.
        uint32_t w0 = pColors[i].rgbMul, w1 = pColors[i].rgbAdd;
        uint32_t out0 = w0 & 0xFF000000, out1 = w1 & 0xFF000000;
        for (int c = 0; c < 3; ++c)
        {
            const int shift = 16 - 8 * c;
            int32_t level = levels.level[c] + m_ambient[c];
            if (level < 0)
                level = 0;
            // The 64-bit product keeps a large level from overflowing. Channel 150 at level 128
            // with shade 50 gives 75 + 50 = 125.
            const uint64_t a = ((uint64_t(Channel(w0, shift)) * uint32_t(level)) >> 8) + Channel(shadeMul, shift);
            // Specular light joins after the scaling and in this word alone. Negative lights can
            // make it negative, hence the signed sum and the limit at 0.
            int64_t b = int64_t((uint64_t(Channel(w1, shift)) * uint32_t(level)) >> 8) + Channel(shadeAdd, shift) +
                        levels.specular[c];
            if (b < 0)
                b = 0;
            out0 |= uint32_t(a > 255 ? 255 : a) << shift;
            out1 |= uint32_t(b > 255 ? 255 : b) << shift;
        }
        w0 = out0;
        w1 = out1;

        if (opacityStep)
        {
            uint32_t v = uint32_t(o);
            if (e != 0)
            {
                // With a positive e, a surface facing the eye has |nv| = 1 and loses the full e,
                // while one seen edge-on keeps o. With o = 256 and e = 128 the facing one gets t =
                // 128 and v = 129; the added 1 keeps v in 1 to 256.
                const int32_t t = o - Round(std::fabs(nv) * float(e));
                v = t >= 256 ? 256 : uint32_t((t < 0 ? 0 : (t > 255 ? 255 : t)) + 1);
            }
            uint32_t a = 0, b = 0;
            for (int shift = 0; shift < 32; shift += 8)
            {
                // The additive word fades towards 0 while the modulating word rises towards 255,
                // letting the background through: v = 128 turns 200 into 100 here and 0 into 128
                // below.
                b |= ((Channel(w1, shift) * v) >> 8) << shift;
                a |= (255 - (((255 - Channel(w0, shift)) * v) >> 8)) << shift;
            }
            w0 = a;
            w1 = b;
        }

        if (m_flagFog)
        {
            const float f = (P[2] - m_fogStart) * m_fogScale;
            if (f >= 1)
            {
                w1 = m_rgbFog;
                w0 = 0;
            }
            else if (f > 0)
            {
                // The weights w and 256 - w share the full gain. At f = 0.25, w is 64: channel 200
                // gives 150, fog channel 80 gives 20, and the sum is 170.
                const uint32_t w = uint32_t(Round(f * 256.0f));
                uint32_t a = 0, b = 0;
                for (int shift = 0; shift < 32; shift += 8)
                {
                    a |= ((Channel(w0, shift) * (256 - w)) >> 8) << shift;
                    b |= ((Channel(w1, shift) * (256 - w)) >> 8) << shift;
                }
                uint32_t fog = 0;
                for (int shift = 0; shift < 32; shift += 8)
                    fog |= ((w * Channel(m_rgbFog, shift)) >> 8) << shift;
                w0 = a;
                w1 = kglAddColorSaturated(b, fog);
            }
        }
        pColors[i] = Color3D(w0, w1);
    }
    return method;
}

} // namespace KovaraGL
