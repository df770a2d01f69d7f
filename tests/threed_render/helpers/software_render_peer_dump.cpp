// Helper of software_render_peer_test.sh.  It writes two kinds of cases,
// one a line, every value as eight hexadecimal digits (32-bit words; floats
// as their bits):
// - "shade": a light list, a shading record, the vertex fog, vertices with
//   or without input colour pairs, and the rendering shader's output pairs;
// - "picture": a 64 × 64 picture drawn by the software renderer from
//   random triangles of one kind (untextured, nearest clamped, nearest
//   wrapped, bilinear), with its texture, each triangle's eye-space
//   vertices, texture coordinates and colour pairs, the slot values and
//   edge rows of its set-up, and the final target and depth words.
//
//   software_render_peer_dump OUT [PICTURES]
//
// Exit code 0 when the file was written, else 1.
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_rendering_shader.h"
#include "threed/render/k3d_software_renderer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// Collects one case as text in 32-bit words. Signed values and floats both pass through the
// unsigned overload: -1 becomes ffffffff and 1.0f becomes 3f800000, so the reader must know the
// type from the position.
class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(uint32_t u)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", u);
        m_text += hex;
        return *this;
    }
    Line &operator<<(int32_t i) { return *this << uint32_t(i); }
    Line &operator<<(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return *this << u;
    }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

// Everything one "shade" line needs as input. normals and positions must have the same length, and
// input is either empty, meaning no colour pairs, or of that length too, because one index walks
// all three.
struct ShadeCase
{
    std::vector<K3DLightEntry> lights;
    K3DSurfaceAttribute record;
    bool fog = false;
    uint32_t rgbFog = 0;
    float fogStart = 0, fogEnd = 1;
    std::vector<K3DFloatVector4> normals, positions;
    std::vector<Color3D> input;
};

K3DLightEntry MakeLight(uint32_t type, uint32_t rgb, float brightness, K3DFloatVector4 position,
                        K3DFloatVector4 direction, float attenuation = 0, float angle = 0, float gradation = 0)
{
    // Zeroed first, so members that are not set below hold zero instead of stray values.
    K3DLightEntry light = {};
    light.typeLight = type;
    light.rgbColor = rgb;
    light.fpBrightness = brightness;
    light.fpAttenuationPower = attenuation;
    light.vecPosition = position;
    light.vecDirection = direction;
    light.fpAngle = angle;
    light.fpGradation = gradation;
    return light;
}

void WriteShade(FILE *pFile, ShadeCase &c)
{
    K3DRenderingShader shader;
    // Lights and fog are set before the vertices are shaded, since the shading works from this
    // state. The light list may be empty, as in the fog cases.
    shader.BuildLights(c.lights.data(), uint32_t(c.lights.size()));
    shader.SetVertexFog(c.rgbFog, c.fogStart, c.fogEnd);
    shader.EnableVertexFog(c.fog);
    const uint32_t n = uint32_t(c.positions.size());
    std::vector<Color3D> out(n);
    shader.ShadeVertices(out.data(), c.record, c.normals.data(), c.positions.data(),
                         c.input.empty() ? nullptr : c.input.data(), n);
    Line line("shade");
    line << uint32_t(c.lights.size());
    // Position and direction are written without their w, so a light takes twelve words.
    for (const K3DLightEntry &l : c.lights)
        line << l.typeLight << l.rgbColor << l.fpBrightness << l.fpAttenuationPower << l.vecPosition.x
             << l.vecPosition.y << l.vecPosition.z << l.vecDirection.x << l.vecDirection.y << l.vecDirection.z
             << l.fpAngle << l.fpGradation;
    const K3DSurfaceAttribute &r = c.record;
    // The shading flags are cut to their low 32 bits for the line; the flags used in these cases
    // fit into them.
    line << uint32_t(r.flagsShading) << r.colorBase.rgbMul << r.colorBase.rgbAdd << r.colorShade.rgbMul
         << r.colorShade.rgbAdd << r.nAmbient << r.nDiffusion << r.nSpecular << r.nTransparency << r.nDeepness;
    line << uint32_t(c.fog) << c.rgbFog << c.fogStart << c.fogEnd;
    // The second word tells how long a vertex is in the line: eight words without an input pair,
    // ten with one.
    line << n << uint32_t(c.input.empty() ? 0 : 1);
    for (uint32_t i = 0; i < n; ++i)
    {
        line << c.normals[i].x << c.normals[i].y << c.normals[i].z << c.positions[i].x << c.positions[i].y
             << c.positions[i].z;
        if (!c.input.empty())
            line << c.input[i].rgbMul << c.input[i].rgbAdd;
        line << out[i].rgbMul << out[i].rgbAdd;
    }
    std::fprintf(pFile, "%s\n", line.Text().c_str());
}

// Common base of the cases: ambient 32 and diffusion 200. A case that needs specular, transparency
// or deepness sets it on the result afterwards.
K3DSurfaceAttribute Record(uint32_t flags, uint32_t mul, uint32_t add)
{
    K3DSurfaceAttribute r(flags, mul, add, 0.0f);
    r.nAmbient = 32;
    r.nDiffusion = 200;
    return r;
}

// The normal's z runs from -1.5 to 0.5, so most normals point towards the eye and some away from
// it. All calls for one case must pass the same value for input, or the pairs no longer line up
// with the vertices.
void AddVertices(ShadeCase &c, std::mt19937 &random, uint32_t n, bool input)
{
    std::uniform_real_distribution<float> unit(-1, 1), depth(20, 400);
    std::uniform_int_distribution<uint32_t> color(0, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < n; ++i)
    {
        c.normals.push_back(K3DFloatVector4(unit(random), unit(random), unit(random) - 0.5f, 0));
        c.positions.push_back(K3DFloatVector4(40 * unit(random), 40 * unit(random), depth(random), 0));
        if (input)
            c.input.push_back(Color3D(color(random), color(random)));
    }
}

void WriteShadeCases(FILE *pFile, std::mt19937 &random)
{
    const K3DFloatVector4 zero(0, 0, 0, 0);
    // A fixed vertex in front of the eye, facing it.
    auto single = [](ShadeCase &c, K3DFloatVector4 normal, K3DFloatVector4 position) {
        c.normals.push_back(normal);
        c.positions.push_back(position);
    };
    // The product of this normal and position is 0.6 + 0.2 - 100 = -99.2; its negative sign is
    // what makes the vertex face the eye.
    const K3DFloatVector4 facing(0.2f, -0.1f, -1, 0), at(3, -2, 100, 0);
    // Directional light from the front; from behind with two-sided
    // lighting on and off.
    for (uint32_t flags : {0x2u, 0x2u | 0x10000u})
        for (float dz : {1.0f, -1.0f})
        {
            // Two vertices at the same place with opposite normals, so each light direction meets
            // one front and one back side under both flag settings.
            ShadeCase c;
            c.lights.push_back(MakeLight(2, 0xC08040, 0.9f, zero, K3DFloatVector4(0.1f, 0.2f, dz, 0)));
            c.record = Record(flags, 0xF0E0D0, 0x102030);
            single(c, facing, at);
            single(c, K3DFloatVector4(-0.2f, 0.1f, 1, 0), at);
            WriteShade(pFile, c);
        }
    // Point lights with attenuation powers 0, 1 and 2, bright enough for
    // W > 1 (taken as min(2, sqrt(W))).
    for (float power : {0.0f, 1.0f, 2.0f})
        for (float brightness : {0.7f, 3.0f, 40000.0f})
        {
            ShadeCase c;
            // The squared distance from the light to the vertex is 49 + 324 + 1600 = 1973, about
            // 44.4 in length. Of the three brightness values only 40000 is greater than either.
            c.lights.push_back(MakeLight(4, 0xA0B0C0, brightness, K3DFloatVector4(10, -20, 60, 0), zero, power));
            c.record = Record(0x2, 0xFFFFFF, 0);
            single(c, facing, at);
            WriteShade(pFile, c);
        }
    // Spot light: the vertex inside the cone, outside it and in the band.
    for (float angle : {0.5f, 0.97f, 0.999f})
    {
        ShadeCase c;
        // The direction is turned away from the vertex by adding 8 to x, which gives a cosine of
        // about 0.988 between the two. That is above 0.5, below 0.999 and between 0.97 and 0.97 +
        // 0.02, so the three angles yield inside, outside and band.
        const K3DFloatVector4 spot(0, 0, 50, 0);
        K3DFloatVector4 axis(at.x - spot.x, at.y - spot.y, at.z - spot.z, 0);
        c.lights.push_back(
            MakeLight(6, 0xFFFFFF, 2.0f, spot, K3DFloatVector4(axis.x + 8, axis.y, axis.z, 0), 0, angle, 0.02f));
        c.record = Record(0x2, 0xFFFFFF, 0);
        single(c, facing, at);
        WriteShade(pFile, c);
    }
    // Specular, s < 0 and s >= 0.
    for (float dx : {0.0f, 3.0f})
    {
        ShadeCase c;
        c.lights.push_back(MakeLight(2, 0xFFFFFF, 1, zero, K3DFloatVector4(dx, 0, 1, 0)));
        c.record = Record(0x2, 0x808080, 0x101010);
        c.record.nSpecular = 180;
        single(c, K3DFloatVector4(0, 0, -1, 0), K3DFloatVector4(0, 0, 100, 0));
        single(c, K3DFloatVector4(0.3f, 0, -1, 0), K3DFloatVector4(30, 0, 100, 0));
        WriteShade(pFile, c);
    }
    // Edge opacity, transparency with and without bit 12.
    for (int variant = 0; variant < 3; ++variant)
    {
        ShadeCase c;
        c.lights.push_back(MakeLight(1, 0x202020, 1, zero, zero));
        // Variant 0 has deepness 300 with transparency 20; variants 1 and 2 both have transparency
        // 100 and no deepness, and differ only in bit 12 of the flags.
        c.record = Record(variant == 2 ? 0x1002 : 0x2, 0xFFFFFF, 0x404040);
        c.record.nDeepness = variant == 0 ? 300 : 0;
        c.record.nTransparency = variant == 0 ? 20 : 100;
        AddVertices(c, random, 6, false);
        WriteShade(pFile, c);
    }
    // Vertex fog at f <= 0, 0.5 and >= 1, and equal distances.
    for (float z : {50.0f, 150.0f, 260.0f})
    {
        ShadeCase c;
        // There is no light, so the fog acts on the unlit colour. With start 100 and end 200 the
        // depths give (50 - 100) / 100 = -0.5, then 0.5 and 1.6.
        c.record = Record(0x2, 0xFFFFFF, 0x102030);
        c.fog = true;
        c.rgbFog = 0x406080;
        c.fogStart = 100;
        c.fogEnd = 200;
        single(c, facing, K3DFloatVector4(0, 0, z, 0));
        WriteShade(pFile, c);
    }
    {
        ShadeCase c;
        c.record = Record(0x2, 0xFFFFFF, 0);
        c.fog = true;
        c.rgbFog = 0x406080;
        // Start and end coincide, so a division by their difference would be by zero; the case
        // records what the shader gives for a vertex far beyond both.
        c.fogStart = c.fogEnd = 100;
        single(c, facing, K3DFloatVector4(0, 0, 900, 0));
        WriteShade(pFile, c);
    }
    // Random mixtures: every light kind, input pairs or none.
    std::uniform_real_distribution<float> unit(-1, 1), spread(0.2f, 2.5f);
    std::uniform_int_distribution<uint32_t> color(0, 0xFFFFFF), small(0, 256);
    for (int k = 0; k < 60; ++k)
    {
        ShadeCase c;
        const uint32_t types[] = {1, 2, 4, 6, 8, 9};
        // Each type enters with a chance of 160 in 257 and at most once, in the order of the
        // array. A case may therefore have anything from no light to six.
        for (uint32_t t : types)
            if (small(random) < 160)
                c.lights.push_back(
                    MakeLight(t, color(random), spread(random),
                              K3DFloatVector4(60 * unit(random), 60 * unit(random), 150 + 100 * unit(random), 0),
                              K3DFloatVector4(unit(random), unit(random), unit(random), 0), float(small(random) % 3),
                              0.5f + 0.4f * unit(random), 0.05f + 0.04f * unit(random)));
        // Exactly one of the flags 0x2 and 0x4 is set, and bits 16 and 12 are each added in about
        // a third of the cases.
        c.record = Record((small(random) & 1 ? 0x2 : 0x4) | (small(random) < 80 ? 0x10000 : 0) |
                              (small(random) < 80 ? 0x1000 : 0),
                          color(random), color(random));
        // The mask limits each shade channel to 63, while the base colour above uses the full
        // range.
        c.record.colorShade = Color3D(color(random) & 0x3F3F3F, color(random) & 0x3F3F3F);
        c.record.nAmbient = int32_t(small(random) / 2);
        c.record.nDiffusion = int32_t(small(random));
        // About half of the cases set this to zero, and likewise the two below, so the features
        // occur alone, together and not at all.
        c.record.nSpecular = small(random) < 128 ? 0 : int32_t(small(random));
        c.record.nTransparency = small(random) < 128 ? 0 : int32_t(small(random));
        c.record.nDeepness = small(random) < 128 ? 0 : int32_t(small(random));
        c.fog = small(random) < 100;
        c.rgbFog = color(random);
        // The vertex depths run from 20 to 400, so the fog range of 100 to 300 gets vertices
        // before, within and beyond it.
        c.fogStart = 100;
        c.fogEnd = 300;
        AddVertices(c, random, 8, small(random) < 128);
        WriteShade(pFile, c);
    }
}

// A picture of one kind: 0 untextured, 1 nearest clamped, 2 nearest
// wrapped, 3 bilinear.
bool WritePicture(FILE *pFile, std::mt19937 &random, int kind)
{
    KGLImage target, zBuffer, texture;
    if (target.CreateImage(64, 64, 0x4000001, 32, 0, 1, 0) != 0 ||
        zBuffer.CreateImage(64, 64, 0x2005, 32, 0, 1, 0) != 0)
        return false;
    std::uniform_int_distribution<uint32_t> word(0, 0xFFFFFFFFu), size(3, 9), coin(0, 1);
    // Wrapped pictures vary the width and bilinear ones the height from 3 to 9, so sizes that are
    // no power of two occur; the other side stays 8. Untextured pictures still draw and write an 8
    // × 8 texture that they do not use.
    const int32_t tw = kind == 2 ? int32_t(size(random)) : 8, th = kind == 3 ? int32_t(size(random)) : 8;
    std::vector<uint32_t> texels(size_t(tw) * th);
    for (uint32_t &t : texels)
    {
        // Premultiplied texels: every colour channel at most the alpha.
        const uint32_t a = (word(random) & 1) ? 255 : (word(random) & 0xFF);
        uint32_t v = a << 24;
        // Scaling by the alpha keeps each channel at or below it: a channel of 200 under alpha 128
        // becomes 200 * 128 / 255 = 100, rounded down.
        for (int shift = 0; shift < 24; shift += 8)
            v |= ((word(random) & 0xFF) * a / 255) << shift;
        t = v;
    }
    if (kind != 0)
    {
        if (texture.CreateImage(tw, th, 0x4000001, 32, 0, 1, 0) != 0)
            return false;
        KGLImageInfo info;
        uint8_t *p = texture.LockBuffer(&info, 3, nullptr);
        if (p == nullptr)
            return false;
        // Copied row by row because a line of the image may be longer than tw texels; pitchLine
        // gives the real step in bytes.
        for (int32_t y = 0; y < th; ++y)
            std::memcpy(p + size_t(y) * size_t(info.pitchLine), texels.data() + size_t(y) * tw, 4 * size_t(tw));
        texture.UnlockBuffer(2);
    }
    // The flags build on each other: mapping alone for kind 1, tiling added for kind 2, and
    // smoothing added to both for kind 3.
    const uint64_t flags = kind == 1   ? shadingTextureMapping
                           : kind == 2 ? shadingTextureMapping | shadingTextureTiling
                           : kind == 3 ? shadingTextureMapping | shadingTextureTiling | shadingTextureSmoothing
                                       : 0;
    // Method 0: the given pairs reach the rasteriser as they are.
    K3DSurfaceAttribute attribute(flags, 0, 0, 0.0f);
    K3DMaterial material(attribute);
    if (kind != 0)
        material.SetTexture(&texture, 0, textureDiffusion, 1.0f, 0.0f, L"");

    K3DSoftwareRenderer renderer;
    // The centre is the middle of the 64 × 64 target and the screen distance is 100. The vertex
    // formula below inverts exactly these numbers, so both places must change together.
    renderer.SetProjectionScreen(K3DFloatVector(32, 32, 100), 1.0, 1.0);
    renderer.SetZClipRange(1.0, 10000.0);
    if (renderer.AttachTargetImage(&target, &zBuffer, nullptr) != 0)
        return false;
    // Clearing follows the attachment and precedes the first triangle, so that each picture starts
    // from known target and depth words.
    renderer.FillClearTarget(0, 0);
    // Without the trace the loop below would have no set-up values to write.
    renderer.EnableTrace(true);

    Line line("picture");
    line << uint32_t(kind) << uint32_t(tw) << uint32_t(th);
    for (uint32_t t : texels)
        line << t;
    std::uniform_real_distribution<float> sx(-10, 74), sz(40, 300), d(-30, 30), st(-12, 20), opacity(0, 1);
    const uint32_t nTriangles = 10;
    line << nTriangles;
    for (uint32_t i = 0; i < nTriangles; ++i)
    {
        // The centre may lie up to 10 pixels outside the target and the corners up to 30 further,
        // so some triangles cross the border or miss the picture.
        const float cx = sx(random), cy = sx(random);
        K3DFloatVector4 p[3];
        K2DFloatVector uv[3];
        Color3D colors[3];
        for (int k = 0; k < 3; ++k)
        {
            const float z = sz(random);
            // Undoes the projection so that the corner lands on a chosen pixel: for x = 82 and z =
            // 200 the eye-space x is 50 * 200 / 100 = 100, which projects back to 100 * 100 / 200
            // + 32 = 82.
            p[k] = K3DFloatVector4((cx + d(random) - 32) * z / 100, (cy + d(random) - 32) * z / 100, z, 0);
            // Coordinates from -12 to 20 reach below zero and past the largest texture side of 9,
            // which makes clamping and wrapping matter.
            uv[k] = K2DFloatVector(st(random), st(random));
            // Colour pairs, their alpha unused by the rasteriser.
            colors[k] = Color3D(word(random) & 0xFFFFFF, word(random) & 0x7F7F7F);
        }
        // About 30 % of the triangles are transparent, with 256 times a second draw, rounded down:
        // 0.5 gives 128. The others get 0 and skip that draw.
        const uint32_t transparency = opacity(random) < 0.3f ? uint32_t(64 * opacity(random) * 4) : 0;
        KGLAffine identity;
        identity.SetIdentity();
        renderer.SetTransformation(identity, transparency);
        const uint32_t indices[3] = {0, 1, 2};
        // Triangles are added one at a time, and the trace length before the call is the index of
        // the first record the call adds. This ties a set-up to its triangle.
        const uint32_t before = renderer.Traces().GetLength();
        renderer.AddIndexedTriangleList(&material, 0, 1, 3, p, nullptr, kind != 0 ? uv : nullptr, colors, indices);
        const uint32_t traced = renderer.Traces().GetLength() - before;
        line << transparency;
        for (int k = 0; k < 3; ++k)
            line << p[k].x << p[k].y << p[k].z << uv[k].x << uv[k].y << colors[k].rgbMul << colors[k].rgbAdd;
        // The reader needs this count: with 0 the next triangle follows at once, otherwise a
        // set-up block comes first. Only the first new record is written, even if the count is
        // higher.
        line << traced;
        if (traced != 0)
        {
            const K3DSoftwareRenderer::TraceRecord &t = *renderer.Traces()[before];
            line << t.pipe.sampler << t.pipe.format << uint32_t(t.pipe.modulate) << uint32_t(t.pipe.transparency)
                 << uint32_t(t.pipe.colorPairs) << t.pipe.writer << t.pipe.opacity;
            line << t.top << t.bottom << t.cx << t.cy << t.f << t.n[0] << t.n[1] << t.n[2] << t.k << t.base << t.B[0]
                 << t.B[1] << t.B[2] << t.A[0] << t.A[1] << t.A[2] << t.offsetB << t.offsetA
                 << uint32_t(t.constantPairs) << t.constantPair[0] << t.constantPair[1];
            // Each row adds six words, two edges and two colour pairs. The number of rows is not
            // written as a word of its own.
            for (uint32_t r = 0; r < t.rows.GetLength(); ++r)
            {
                const KGLSpan &s = t.rows[r];
                line << s.xLeft << s.xRight << s.leftColors[0] << s.leftColors[1] << s.rightColors[0]
                     << s.rightColors[1];
            }
        }
    }
    // The drawing is finished and the images detached before they are locked, so the words read
    // below are the final ones.
    renderer.Finish();
    renderer.DetachTargetImage();
    for (KGLImage *pImage : {&target, &zBuffer})
    {
        KGLImageInfo info;
        const uint8_t *p = pImage->LockBuffer(&info, 1, nullptr);
        if (p == nullptr)
            return false;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x)
            {
                uint32_t v;
                // Reads through the line pitch and copies four bytes, so the depth words are
                // written as raw bits whatever type they hold. Each image adds 4096 words, the
                // target first.
                std::memcpy(&v, p + size_t(y) * size_t(info.pitchLine) + 4 * size_t(x), 4);
                line << v;
            }
        pImage->UnlockBuffer(1);
    }
    std::fprintf(pFile, "%s\n", line.Text().c_str());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    // Counts rounds, not pictures: each round draws all four kinds, so the default of 12 gives 48
    // "picture" lines after the 85 "shade" lines.
    const int pictures = argc > 2 ? std::atoi(argv[2]) : 12;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    // The shade cases and the pictures share this generator, so a new random draw in the shade
    // cases changes all the pictures too.
    std::mt19937 random(23108);
    WriteShadeCases(pFile, random);
    bool ok = true;
    for (int i = 0; i < pictures && ok; ++i)
        for (int kind = 0; kind < 4 && ok; ++kind)
            ok = WritePicture(pFile, random, kind);
    // The file is closed before ok is looked at, so it is closed after a failed picture as well; a
    // failure of either kind returns 1.
    return std::fclose(pFile) == 0 && ok ? 0 : 1;
}
