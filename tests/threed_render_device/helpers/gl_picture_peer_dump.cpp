// The picture checks' helper: draws three scenes at 128 x 128 through
// renderer kind 3 (the buffered OpenGL renderer) and kind 2 (the software
// buffered renderer), the same calls for both, and writes each scene's
// description and both pictures as one text file, FOLDER/NAME.txt:
//   unlit  textured quads (nearest, clamped, with alpha) and vertex-coloured
//          triangles overlapping in depth, perspective camera, the default
//          shader without shading, and a single-sided material drawn in
//          both windings;
//   lit    a Gouraud-shaded mesh under one directional and one point light,
//          on a context without GLSL (the fixed-function path, lit on the
//          CPU by the rendering shader), with the rendering shader's vertex
//          pairs written as a "shade" line for numpy to recompute;
//   paint  fills, images with transparency and colour modes, a mesh and a
//          DrawImages batch;
//   shaded the bumped grid through the default shader's Gouraud and Phong
//          programs (OpenGL only);
//   shapes the mesh shaper's geometry as its triangle capture recorded it: a
//          capped tube along a curved polyline, a camera-facing band with
//          a four-entry gradient, a sphere, a box and 64 atlas billboards
//          of a four-frame image;
// and the direct renderer's own 2D pictures (a fan, a turned image, a 3 x 2
// mesh) on both contexts, as direct_fixed.txt and direct_shader.txt.
// Lines: "tex ID W H words", "tri ..." (view-space triangles), "rect ..."
// (2D placements), "shade ..." and "picture KIND words"; 32-bit words in
// hexadecimal, floats as their bits.  Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/threed/support/fake_frame_image.h"
#include "tests/threed/support/triangle_list_capture.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/device/k3d_opengl_buffered_renderer.h"
#include "threed/render/device/k3d_opengl_directly_renderer.h"
#include "threed/render/k3d_rendering_shader.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace gltest;

namespace {

constexpr int32_t kSize = 128;

class Out
{
public:
    explicit Out(const std::string &path) : m_pFile(std::fopen(path.c_str(), "w")) {}
    ~Out()
    {
        if (m_pFile != nullptr)
            std::fclose(m_pFile);
    }
    bool Ok() const { return m_pFile != nullptr; }
    Out &Word(uint32_t u)
    {
        std::fprintf(m_pFile, " %x", u);
        return *this;
    }
    Out &Float(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return Word(u);
    }
    Out &Tag(const char *psz)
    {
        std::fprintf(m_pFile, "%s", psz);
        return *this;
    }
    void End() { std::fprintf(m_pFile, "\n"); }

private:
    FILE *m_pFile;
};

struct Texture
{
    uint32_t id;
    int32_t w, h;
    std::vector<uint32_t> words;
    std::unique_ptr<KGLSmartImage> image;

    Texture(uint32_t i, int32_t width, int32_t height, uint32_t format,
            const std::function<uint32_t(int32_t, int32_t)> &texel)
        : id(i), w(width), h(height)
    {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                words.push_back(texel(x, y));
        image = MakeImage(format, w, h, [&](int32_t x, int32_t y) { return words[size_t(y) * w + x]; });
    }
    void Write(Out &out) const
    {
        out.Tag("tex").Word(id).Word(w).Word(h);
        for (uint32_t t : words)
            out.Word(t);
        out.End();
    }
};

// A premultiplied texel: colour channels scaled by the alpha.
uint32_t Premultiplied(uint32_t rgb, uint32_t a)
{
    uint32_t out = a << 24;
    for (int s = 0; s < 24; s += 8)
        out |= (((rgb >> s) & 0xFF) * a / 255) << s;
    return out;
}

// One view-space vertex: position, texture coordinate, colour pair.
struct Vertex
{
    float x, y, z, u, v;
    uint32_t mul, add;
};

// A triangle's vertex at screen (sx, sy) and depth z under the projection
// (64, 64, 128).
Vertex At(float sx, float sy, float z, float u = 0, float v = 0, uint32_t add = 0)
{
    return Vertex{(sx - 64) * z / 128, (sy - 64) * z / 128, z, u, v, 0, add};
}

// SINGLE is 1 for a triangle of a single-sided material.
void WriteTriangle(Out &out, uint32_t texture, const Vertex *p, bool bSingleSided = false)
{
    out.Tag("tri").Word(texture);
    for (int k = 0; k < 3; ++k)
        out.Float(p[k].x).Float(p[k].y).Float(p[k].z).Float(p[k].u).Float(p[k].v).Word(p[k].mul).Word(p[k].add);
    out.Word(bSingleSided ? 1 : 0);
    out.End();
}

void DrawTriangle(K3DRenderContextInterface &r, K3DMaterial &material, bool bTextured, const Vertex *p)
{
    K3DFloatVector4 positions[3];
    K2DFloatVector uv[3];
    Color3D colors[3];
    for (int k = 0; k < 3; ++k)
    {
        positions[k] = K3DFloatVector4(p[k].x, p[k].y, p[k].z, 0);
        uv[k] = K2DFloatVector(p[k].u, p[k].v);
        colors[k] = Color3D(p[k].mul, p[k].add);
    }
    const uint32_t indices[3] = {0, 1, 2};
    r.AddIndexedTriangleList(&material, 0, 1, 3, positions, nullptr, bTextured ? uv : nullptr,
                             bTextured ? nullptr : colors, indices);
}

void WritePicture(Out &out, int32_t kind, KGLImageObject &target)
{
    out.Tag("picture").Word(kind);
    KGLImageBuffer *p = target.GetImageBuffer();
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            out.Word(*reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4));
    out.End();
}

// Draws the scene into a fresh target through a renderer of each kind and
// writes the pictures (picture PICTURE, or the kind when PICTURE is -1).
bool DrawKinds(Out &out, std::initializer_list<int32_t> kinds,
               const std::function<void(K3DRenderContextInterface &)> &scene, int32_t picture = -1)
{
    for (int32_t kind : kinds)
    {
        std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(kind));
        if (renderer == nullptr)
            return false;
        auto target = MakeImage(formatRGB, kSize, kSize);
        auto depth = MakeImage(formatZ, kSize, kSize);
        if (renderer->AttachTargetImage(target.get(), depth.get(), nullptr) != 0)
            return false;
        renderer->SetProjectionScreen(K3DFloatVector(64, 64, 128), 1.0, 1.0);
        renderer->SetZClipRange(1.0, 10000.0);
        renderer->FillClearTarget(0xFF000000u, 0);
        scene(*renderer);
        if (renderer->Finish() != 0)
            return false;
        renderer->DetachTargetImage();
        WritePicture(out, picture >= 0 ? picture : kind, *target);
    }
    return true;
}

bool DrawBoth(Out &out, const std::function<void(K3DRenderContextInterface &)> &scene)
{
    return DrawKinds(out, {3, 2}, scene);
}

bool UnlitScene(const std::string &folder)
{
    Out out(folder + "/unlit.txt");
    if (!out.Ok())
        return false;
    // Opaque and half-transparent texels, premultiplied.
    Texture checker(1, 4, 4, formatARGB, [](int32_t x, int32_t y) {
        const uint32_t rgb = ((x + y) & 1) != 0 ? 0xE0C020u : 0x2040E0u;
        return Premultiplied(rgb, y == 3 ? 128 : 255);
    });
    checker.Write(out);
    K3DSurfaceAttribute plain(0, 0, 0, 0.0f);
    K3DMaterial untextured(plain);
    K3DSurfaceAttribute oneSide(shadingSingleSidePlane, 0, 0, 0.0f);
    K3DMaterial singleSided(oneSide);
    K3DSurfaceAttribute mapped(shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
    K3DMaterial textured(mapped);
    textured.SetTexture(checker.image.get(), 0, textureDiffusion, 1.0f, 0.0f, L"");

    // Screen-parallel coloured triangles at three depths, overlapping.
    const Vertex colored[][3] = {
        {At(8, 10, 300, 0, 0, 0xD06050), At(100, 20, 300, 0, 0, 0xC06850), At(30, 110, 300, 0, 0, 0xC86060)},
        {At(40, 4, 200, 0, 0, 0xE0D060), At(120, 60, 200, 0, 0, 0xD8E060), At(50, 90, 200, 0, 0, 0xD0E070)},
        {At(20, 60, 250, 0, 0, 0x7090B0), At(110, 100, 250, 0, 0, 0x70A0A0), At(60, 124, 250, 0, 0, 0x8098B0)},
    };
    // A screen-parallel quad in front and a quad receding in depth, its
    // texture coordinates (texel positions) past the edges (clamped).
    const Vertex quads[][3] = {
        {At(70, 70, 150, 0, 0), At(118, 70, 150, 4, 0), At(118, 118, 150, 4, 4)},
        {At(70, 70, 150, 0, 0), At(118, 118, 150, 4, 4), At(70, 118, 150, 0, 4)},
        {At(6, 40, 140, -1, -1), At(60, 30, 260, 5, -1), At(60, 80, 260, 5, 5)},
        {At(6, 40, 140, -1, -1), At(60, 80, 260, 5, 5), At(6, 90, 140, -1, 5)},
    };
    // A single-sided material in front of everything, in both windings:
    // only one of the two faces the camera.
    const Vertex sided[][3] = {
        {At(4, 100, 110, 0, 0, 0x40E0E0), At(40, 96, 110, 0, 0, 0x40D8E8), At(14, 126, 110, 0, 0, 0x48E0D8)},
        {At(88, 4, 110, 0, 0, 0xE040E0), At(98, 36, 110, 0, 0, 0xD848E8), At(124, 10, 110, 0, 0, 0xE040D8)},
    };
    for (const auto &t : colored)
        WriteTriangle(out, 0, t);
    for (const auto &t : quads)
        WriteTriangle(out, 1, t);
    for (const auto &t : sided)
        WriteTriangle(out, 0, t, true);
    return DrawBoth(out, [&](K3DRenderContextInterface &r) {
        r.Begin3DRenderer(0, 0);
        for (const auto &t : colored)
            DrawTriangle(r, untextured, false, t);
        for (const auto &t : quads)
            DrawTriangle(r, textured, true, t);
        for (const auto &t : sided)
            DrawTriangle(r, singleSided, false, t);
        r.End3DRenderer(0, 0);
    });
}

// The mesh shaper's shapes, captured, then written and drawn triangle by
// triangle: untextured ones with their colours' addends (a shape without
// colours takes its own), the billboards with the atlas's texels.
bool ShapesScene(const std::string &folder)
{
    Out out(folder + "/shapes.txt");
    if (!out.Ok())
        return false;
    const uint32_t frameColours[4] = {0xFFE04030u, 0xFF30C050u, 0xFF4060E0u, 0xFFE0D040u};
    Texture atlas(1, 16, 16, formatARGB, [&](int32_t x, int32_t y) { return frameColours[(y / 8) * 2 + (x / 8)]; });
    atlas.Write(out);
    K3DSurfaceAttribute plain(0, 0, 0, 0.0f);
    K3DMaterial untextured(plain);
    K3DSurfaceAttribute mapped(shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
    K3DMaterial textured(mapped);
    textured.SetTexture(atlas.image.get(), 0, textureDiffusion, 1.0f, 0.0f, L"");

    using Capture = threed_test::TriangleListCapture<threed_test::RecordingRenderSink>;
    Capture shapes, billboards;
    K3DMeshShaper shaper;
    // A capped tube along a curve, upper left.
    K3DMeshShaper::CappedTubeParam tube;
    tube.nFlags = K3DMeshShaper::CappedTubeParam::capFirst | K3DMeshShaper::CappedTubeParam::capLast;
    tube.rRadius = 9;
    tube.nRingDivisions = 12;
    tube.nCapDivisions = 3;
    tube.nColorMultiply = 0;
    tube.nColorAdd = 0x3090D0;
    std::vector<K3DFloatVector4> path;
    for (int i = 0; i < 6; ++i)
        path.push_back(K3DFloatVector4(-120 + 22 * i, -90 + 30 * std::sin(i * 0.9), 300 + 10 * i, 0));
    K3DFloatVector reference;
    K3DMeshShaper::GetPathReferenceAxis(6, reference, path.data());
    shaper.AddCappedTube(&shapes, nullptr, tube, reference, 6, path.data(), nullptr, nullptr, false);
    // A band facing the camera with a four-entry gradient, across the top.
    const Color3D gradient[4] = {{0, 0xF0F0F0}, {0, 0xD0A040}, {0, 0xA05020}, {0, 0x602010}};
    const K3DMeshShaper::BandParam band{0, 1, 0, 0, 0, gradient, 4, nullptr};
    std::vector<K3DFloatVector4> line;
    std::vector<float> widths;
    for (int i = 0; i < 5; ++i)
    {
        line.push_back(K3DFloatVector4(-20 + 30 * i, -100 + 8 * (i % 2), 320, 0));
        widths.push_back(14);
    }
    shaper.AddBand(&shapes, K3DFloatVector(0, 0, 1), nullptr, band, 5, line.data(), widths.data(), nullptr);
    // A sphere, lower left, and a box, middle right.
    K3DMeshShaper::SphereParam sphere{40, 1, 1, 1, -90, 90, 16, 8, 1, 1, 0, 0, 0, 0xC0C060, nullptr, 0};
    K3DMeshShaper sphereShaper;
    Capture sphereCapture;
    sphereShaper.AddSphere(&sphereCapture, nullptr, sphere, false);
    for (auto &list : sphereCapture.m_lists)
    {
        for (K3DFloatVector4 &p : list.positions)
            p.x -= 80, p.y += 60, p.z += 330;
        shapes.m_lists.push_back(list);
    }
    shaper.AddBox(&shapes, nullptr, K3DFloatVector(90, 0, 300), K3DFloatVector(25, 20, 30));
    // 64 atlas billboards of the four frames, lower right.
    threed_test::FakeFrameImage frames(16, 16, {{0, 0, 8, 8}, {8, 0, 8, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}}, true);
    K3DMeshShaper::BillboardImage placement;
    placement.pImage = &frames;
    placement.rCentreX = placement.rCentreY = 8;
    placement.rZoomX = placement.rZoomY = 0.5f;
    std::vector<K3DFloatVector4> particles;
    std::vector<uint32_t> indices;
    for (int i = 0; i < 64; ++i)
    {
        particles.push_back(K3DFloatVector4(20 + 12 * (i % 8), 40 + 12 * (i / 8), 280, 0));
        indices.push_back((uint32_t)(i % 4));
    }
    shaper.AnimationBillboardParticle(&billboards, K3DFloatMatrix(1.0, 1.0, 1.0), K3DFloatVector(0, 0, 0), 0, 0,
                                      placement, 64, particles.data(), indices.data(), nullptr, nullptr, nullptr,
                                      nullptr);
    if (shapes.m_lists.size() != 4 || billboards.m_lists.size() != 1)
        return false;
    const uint32_t fallback = 0x80B0A0;
    auto Corner = [](const Capture::List &list, uint32_t i, uint32_t colour) {
        const K3DFloatVector4 &p = list.positions[i];
        const K2DFloatVector uv = list.uvs.empty() ? K2DFloatVector() : list.uvs[i];
        return Vertex{p.x, p.y, p.z, uv.x, uv.y, 0, colour};
    };
    std::vector<std::pair<bool, std::array<Vertex, 3>>> triangles;
    for (const auto &list : shapes.m_lists)
        for (uint32_t t = 0; t < list.nTriangles; ++t)
        {
            std::array<Vertex, 3> v;
            for (int k = 0; k < 3; ++k)
            {
                const uint32_t i = list.indices[3 * t + k];
                v[k] = Corner(list, i, list.colours.empty() ? fallback : list.colours[i].rgbAdd & 0xFFFFFF);
            }
            triangles.push_back({false, v});
        }
    for (const auto &list : billboards.m_lists)
        for (uint32_t t = 0; t < list.nTriangles; ++t)
        {
            std::array<Vertex, 3> v;
            for (int k = 0; k < 3; ++k)
                v[k] = Corner(list, list.indices[3 * t + k], 0);
            triangles.push_back({true, v});
        }
    for (const auto &[bTextured, v] : triangles)
        WriteTriangle(out, bTextured ? 1 : 0, v.data());
    return DrawBoth(out, [&](K3DRenderContextInterface &r) {
        r.Begin3DRenderer(0, 0);
        for (const auto &[bTextured, v] : triangles)
            DrawTriangle(r, bTextured ? textured : untextured, bTextured, v.data());
        r.End3DRenderer(0, 0);
    });
}

// A bumped grid of 9 x 9 points facing the camera, two triangles a cell.
void BumpedGrid(std::vector<K3DFloatVector4> &positions, std::vector<K3DFloatVector4> &normals,
                std::vector<uint32_t> &indices)
{
    const int n = 9;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            const float u = (float)i / (n - 1) * 2 - 1, v = (float)j / (n - 1) * 2 - 1;
            const float z = 300 + 30 * (u * u + v * v);
            positions.push_back(K3DFloatVector4(u * 120, v * 120, z, 0));
            // The surface normal of z = 300 + 30 (x^2 + y^2) / 120^2,
            // toward the camera.
            const float dx = 60 * u / 120, dy = 60 * v / 120;
            const float l = std::sqrt(dx * dx + dy * dy + 1);
            normals.push_back(K3DFloatVector4(dx / l, dy / l, -1 / l, 0));
        }
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i)
        {
            const uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            for (uint32_t k : {a, b, d, a, d, c})
                indices.push_back(k);
        }
}

bool LitScene(const std::string &folder)
{
    Out out(folder + "/lit.txt");
    if (!out.Ok())
        return false;
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<uint32_t> indices;
    BumpedGrid(positions, normals, indices);
    const K3DLightEntry lights[2] = {
        {2, 0xFFE0C0, 0.6f, 0, K3DFloatVector4(0, 0, 0, 0), K3DFloatVector4(0.4f, 0.3f, 1, 0), 0, 0, {}},
        {4, 0x80A0FF, 0.8f, 0, K3DFloatVector4(-200, -150, 0, 0), K3DFloatVector4(0, 0, 0, 0), 0, 0, {}},
    };
    K3DSurfaceAttribute record(shadingMethodGouraud, 0, 0xC0C0C0, 0.0f);
    record.nAmbient = 40;
    record.nDiffusion = 220;
    K3DMaterial material(record);

    // The rendering shader's vertex pairs, for numpy to recompute.
    K3DRenderingShader shader;
    shader.BuildLights(lights, 2);
    std::vector<Color3D> pairs(positions.size());
    shader.ShadeVertices(pairs.data(), record, normals.data(), positions.data(), nullptr, (uint32_t)positions.size());
    out.Tag("shade").Word(2);
    for (const K3DLightEntry &l : lights)
        out.Word(l.typeLight)
            .Word(l.rgbColor)
            .Float(l.fpBrightness)
            .Float(l.fpAttenuationPower)
            .Float(l.vecPosition.x)
            .Float(l.vecPosition.y)
            .Float(l.vecPosition.z)
            .Float(l.vecDirection.x)
            .Float(l.vecDirection.y)
            .Float(l.vecDirection.z)
            .Float(l.fpAngle)
            .Float(l.fpGradation);
    out.Word((uint32_t)record.flagsShading)
        .Word(record.colorBase.rgbMul)
        .Word(record.colorBase.rgbAdd)
        .Word(record.colorShade.rgbMul)
        .Word(record.colorShade.rgbAdd)
        .Word((uint32_t)record.nAmbient)
        .Word((uint32_t)record.nDiffusion)
        .Word((uint32_t)record.nSpecular)
        .Word((uint32_t)record.nTransparency)
        .Word((uint32_t)record.nDeepness);
    out.Word(0).Word(0).Float(0).Float(1);
    out.Word((uint32_t)positions.size()).Word(0);
    for (size_t i = 0; i < positions.size(); ++i)
        out.Float(normals[i].x)
            .Float(normals[i].y)
            .Float(normals[i].z)
            .Float(positions[i].x)
            .Float(positions[i].y)
            .Float(positions[i].z)
            .Word(pairs[i].rgbMul)
            .Word(pairs[i].rgbAdd);
    out.End();
    for (size_t t = 0; t < indices.size(); t += 3)
    {
        Vertex v[3];
        for (int k = 0; k < 3; ++k)
        {
            const uint32_t i = indices[t + k];
            v[k] = Vertex{positions[i].x, positions[i].y, positions[i].z, 0, 0, pairs[i].rgbMul, pairs[i].rgbAdd};
        }
        WriteTriangle(out, 0, v);
    }
    return DrawBoth(out, [&](K3DRenderContextInterface &r) {
        r.SetLightEntries(lights, 2);
        r.Begin3DRenderer(0, 0);
        r.AddIndexedTriangleList(&material, 0, (uint32_t)indices.size() / 3, (uint32_t)positions.size(),
                                 positions.data(), normals.data(), nullptr, nullptr, indices.data());
        r.End3DRenderer(0, 0);
    });
}

// The bumped grid lit by a point and a directional light through the
// default shader's Gouraud program (picture 0) and its Phong program
// (picture 1), on the OpenGL renderer only: "vertex x y z nx ny nz" per
// vertex, "index" with the triangle list, "light TYPE RGB BRIGHTNESS POWER
// position direction" per light and "material ADD AMBIENT DIFFUSION
// SPECULAR SPECULAR_SIZE".
bool ShadedScene(const std::string &folder, KGLOpenGLContext &context)
{
    Out out(folder + "/shaded.txt");
    if (!out.Ok() || !context.LoadDefaultShader(KGLOpenGLContext::defaultGouraud) ||
        !context.LoadDefaultShader(KGLOpenGLContext::defaultPhong))
        return false;
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<uint32_t> indices;
    BumpedGrid(positions, normals, indices);
    for (size_t i = 0; i < positions.size(); ++i)
        out.Tag("vertex")
            .Float(positions[i].x)
            .Float(positions[i].y)
            .Float(positions[i].z)
            .Float(normals[i].x)
            .Float(normals[i].y)
            .Float(normals[i].z)
            .End();
    out.Tag("index");
    for (uint32_t k : indices)
        out.Word(k);
    out.End();
    // The point light first: the Gouraud fragment stage darkens by the
    // first light's shadow map when that light is directional.
    const K3DLightEntry lights[2] = {
        Light(4, 0x80A0FF, 0.8f, K3DFloatVector4(-200, -150, 0, 0), K3DFloatVector4(0, 0, 0, 0)),
        Light(2, 0xFFE0C0, 0.6f, K3DFloatVector4(0, 0, 0, 0), K3DFloatVector4(0.4f, 0.3f, 1, 0)),
    };
    for (const K3DLightEntry &l : lights)
        out.Tag("light")
            .Word(l.typeLight)
            .Word(l.rgbColor)
            .Float(l.fpBrightness)
            .Float(l.fpAttenuationPower)
            .Float(l.vecPosition.x)
            .Float(l.vecPosition.y)
            .Float(l.vecPosition.z)
            .Float(l.vecDirection.x)
            .Float(l.vecDirection.y)
            .Float(l.vecDirection.z)
            .End();
    int32_t picture = 0;
    for (uint64_t method : {uint64_t(shadingMethodGouraud), uint64_t(shadingMethodPhong)})
    {
        K3DSurfaceAttribute record(method, 0, 0xC0A080, 0.0f);
        record.nAmbient = 40;
        record.nDiffusion = 200;
        record.nSpecular = 160;
        record.nSpecularSize = 24;
        K3DMaterial material(record);
        if (picture == 0)
            out.Tag("material")
                .Word(record.colorBase.rgbAdd)
                .Word((uint32_t)record.nAmbient)
                .Word((uint32_t)record.nDiffusion)
                .Word((uint32_t)record.nSpecular)
                .Word((uint32_t)record.nSpecularSize)
                .End();
        const bool ok = DrawKinds(
            out, {3},
            [&](K3DRenderContextInterface &r) {
                r.SetLightEntries(lights, 2);
                r.Begin3DRenderer(0, 0);
                // The render state's method picks the program.
                r.SetShadingFlag(method, 0);
                r.AddIndexedTriangleList(&material, 0, (uint32_t)indices.size() / 3, (uint32_t)positions.size(),
                                         positions.data(), normals.data(), nullptr, nullptr, indices.data());
                r.End3DRenderer(0, 0);
            },
            picture++);
        if (!ok)
            return false;
    }
    return true;
}

// "rect ID X Y SCALE TRANSPARENCY MODE PARAM BATCH" places an image (ID 0 a
// fill of colour PARAM); every placement is axis-aligned.  BATCH is 1 for
// the items of the DrawImages batches: they are recorded as triangles with
// the image's vertex-alpha material, which smooths, so OpenGL filters them
// bilinearly while the software renderer's clamping sampler stays nearest
// (at integer pixel centres, as its 3D path samples).
bool PaintScene(const std::string &folder)
{
    Out out(folder + "/paint.txt");
    if (!out.Ok())
        return false;
    Texture opaque(1, 4, 4, formatRGB, [](int32_t x, int32_t y) {
        return 0xFF000000u | (uint32_t)(x * 60 + 10) << 16 | (uint32_t)(y * 60 + 20) << 8 | 0x30u;
    });
    Texture alpha(2, 4, 4, formatRGB,
                  [](int32_t x, int32_t y) { return Premultiplied(0xF0F0F0u, (uint32_t)(x + y) * 36); });
    // One colour: OpenGL's bilinear filter and the software renderer's
    // nearest texel agree inside it.
    Texture flat(3, 4, 4, formatRGB, [](int32_t, int32_t) { return 0xFFD09030u; });
    opaque.Write(out);
    alpha.Write(out);
    flat.Write(out);
    struct Placement
    {
        uint32_t id;
        float x, y, scale;
        uint32_t transparency;
        uint64_t mode;
        uint32_t param;
    };
    const Placement fills[] = {{0, 4, 4, 40, 0, 0, 0xFF806040u}, {0, 30, 30, 50, 0, 0, 0xFF2060A0u}};
    const Placement images[] = {
        {1, 60, 8, 8, 0, 0, 0},
        {1, 8, 60, 8, 96, 0, 0},
        {1, 60, 60, 6, 0, paintApplyColorMul, 0x80FF40u},
        {1, 92, 60, 6, 0, paintApplyColorAdd, 0x404040u},
        {2, 40, 92, 8, 0, 0, 0},
    };
    // The DrawImages batch (its items share the first one's image), a
    // second batch of one half-transparent item of the flat image over the
    // first fill (its transparency travels as the alpha of its vertex
    // colours), and the mesh (a 2 x 2 grid over a 32 x 32 square, the plain
    // image scaled by 8).
    const Placement batch[] = {
        {1, 96, 8, 4, 0, 0, 0}, {1, 96, 28, 4, 0, 0, 0}, {1, 112, 28, 4, 0, paintApplyColorMul, 0x80FF40u}};
    const Placement translucent = {3, 5, 5, 6, 128, 0, 0};
    const Placement mesh = {1, 80, 92, 8, 0, 0, 0};
    for (const Placement *p : {&fills[0], &fills[1], &images[0], &images[1], &images[2], &images[3], &images[4],
                               &batch[0], &batch[1], &batch[2], &translucent, &mesh})
    {
        const bool bBatch = (p >= &batch[0] && p <= &batch[2]) || p == &translucent;
        out.Tag("rect")
            .Word(p->id)
            .Float(p->x)
            .Float(p->y)
            .Float(p->scale)
            .Word(p->transparency)
            .Word((uint32_t)(p->mode >> 16))
            .Word(p->param)
            .Word(bBatch ? 1 : 0)
            .End();
    }
    auto imageOf = [&](uint32_t id) {
        return id == 1 ? opaque.image.get() : (id == 2 ? alpha.image.get() : flat.image.get());
    };
    return DrawBoth(out, [&](K3DRenderContextInterface &r) {
        for (const Placement &f : fills)
            r.FillRectangle((int32_t)f.x, (int32_t)f.y, (int32_t)f.scale, (int32_t)f.scale, f.param, 0, 0);
        for (const Placement &p : images)
        {
            KGLAffine affine{p.scale, 0, 0, p.scale, p.x, p.y};
            KGLPaintParam param;
            param.pAffine = &affine;
            param.nFlags = paintUnsmoothStretch | p.mode;
            param.nTransparency = p.transparency;
            param.rgbColorParam = p.param;
            r.DrawImage(param, imageOf(p.id), nullptr);
        }
        KGLAffine affines[3];
        KGLPaintParam params[3];
        KGLImageObject *pImages[3];
        for (int i = 0; i < 3; ++i)
        {
            affines[i] = KGLAffine{batch[i].scale, 0, 0, batch[i].scale, batch[i].x, batch[i].y};
            params[i].pAffine = &affines[i];
            params[i].nFlags = paintUnsmoothStretch | batch[i].mode;
            params[i].nTransparency = batch[i].transparency;
            params[i].rgbColorParam = batch[i].param;
            pImages[i] = imageOf(batch[i].id);
        }
        r.DrawImages(3, params, pImages, nullptr);
        KGLAffine translucentAffine{translucent.scale, 0, 0, translucent.scale, translucent.x, translucent.y};
        KGLPaintParam translucentParam;
        translucentParam.pAffine = &translucentAffine;
        translucentParam.nFlags = paintUnsmoothStretch;
        translucentParam.nTransparency = translucent.transparency;
        KGLImageObject *pFlat = flat.image.get();
        r.DrawImages(1, &translucentParam, &pFlat, nullptr);
        const float destination[] = {80, 92, 96, 92, 112, 92, 80, 108, 96, 108, 112, 108, 80, 124, 96, 124, 112, 124};
        const float source[] = {0, 0, 2, 0, 4, 0, 0, 2, 2, 2, 4, 2, 0, 4, 2, 4, 4, 4};
        KGLPaintParam meshParam;
        meshParam.nFlags = paintUnsmoothStretch;
        r.DrawMesh(destination, source, 2, 2, meshParam, opaque.image.get(), nullptr);
    });
}

// The direct renderer's 2D pictures at 32 x 32 on the given context
// (fixed-function or shader path), each on black: a slanted pentagon fan,
// a 4 x 4 image turned by 30 degrees and scaled by 4, and a 3 x 2 mesh
// spreading the image over 12 x 8 pixels.  Lines "tex", "fan COLOUR N
// points", "turn ID a11 a12 a21 a22 a13 a23", "mesh ID COLUMNS ROWS points",
// each drawing followed by "image words".
bool DirectScene(const std::string &path, KGLOpenGLContext &context)
{
    Out out(path);
    if (!out.Ok())
        return false;
    constexpr int32_t kSide = 32;
    Texture image(1, 4, 4, formatRGB, [](int32_t x, int32_t y) {
        return 0xFF000000u | (uint32_t)(x * 64 + 16) << 16 | (uint32_t)(y * 64 + 32) << 8 | (uint32_t)(48 + 40 * x);
    });
    image.Write(out);
    auto target = MakeImage(formatRGB, kSide, kSide);
    auto writeImage = [&] {
        out.Tag("image");
        for (int32_t y = 0; y < kSide; ++y)
            for (int32_t x = 0; x < kSide; ++x)
                out.Word(WordAt(*target, x, y));
        out.End();
    };
    const float fan[10] = {16, 2, 30, 12, 24, 29, 6, 27, 3, 9};
    const uint32_t fanColor = 0xFF20A0E0u;
    const double angle = 30.0 * 3.14159265358979 / 180.0;
    KGLAffine turn;
    turn.a11 = turn.a22 = (float)(4 * std::cos(angle));
    turn.a21 = (float)(4 * std::sin(angle));
    turn.a12 = -turn.a21;
    turn.a13 = 16;
    turn.a23 = 3;
    std::vector<float> grid;
    for (int i = 0; i <= 2; ++i)
        for (int j = 0; j <= 3; ++j)
            grid.insert(grid.end(), {4.0f * j, 4.0f * i});
    bool ok = true;
    auto draw = [&](const std::function<int(K3DOpenGLDirectlyRenderer &)> &paint) {
        int result = 1;
        RunOn(context, [&] {
            K3DOpenGLDirectlyRenderer r;
            if (r.AttachTargetImage(target.get(), nullptr, nullptr) != 0)
                return;
            r.FillClearTarget(0xFF000000u, 1);
            result = paint(r);
            r.Finish();
            r.DetachTargetImage();
        });
        ok = ok && result == 0;
        writeImage();
    };
    out.Tag("fan").Word(fanColor).Word(5);
    for (float v : fan)
        out.Float(v);
    out.End();
    draw([&](K3DOpenGLDirectlyRenderer &r) { return r.FillPolygon(fan, 5, fanColor, 0, 0); });
    out.Tag("turn")
        .Word(image.id)
        .Float(turn.a11)
        .Float(turn.a12)
        .Float(turn.a21)
        .Float(turn.a22)
        .Float(turn.a13)
        .Float(turn.a23)
        .End();
    draw([&](K3DOpenGLDirectlyRenderer &r) {
        KGLAffine affine = turn;
        KGLPaintParam param;
        param.pAffine = &affine;
        param.nFlags = paintUnsmoothStretch;
        return r.DrawImage(param, image.image.get(), nullptr);
    });
    out.Tag("mesh").Word(image.id).Word(3).Word(2);
    for (float v : grid)
        out.Float(v);
    out.End();
    draw([&](K3DOpenGLDirectlyRenderer &r) {
        KGLPaintParam param;
        param.nFlags = paintUnsmoothStretch;
        return r.DrawMesh(grid.data(), nullptr, 3, 2, param, image.image.get(), nullptr);
    });
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const std::string folder = argv[1];
    // The context without GLSL runs alone and first: the probe's findings
    // are process-wide.
    bool ok = false;
    {
        CountingContext fixed(false);
        if (fixed.Start(nullptr) != 0)
        {
            std::printf("SKIPPED: no OpenGL context (%s)\n", fixed.GetFailure() ? fixed.GetFailure() : "?");
            return 77;
        }
        ok = LitScene(folder) && DirectScene(folder + "/direct_fixed.txt", fixed);
        fixed.Stop();
    }
    CountingContext shading;
    if (!ok || shading.Start(nullptr) != 0)
        return 1;
    ok = UnlitScene(folder) && ShapesScene(folder) && PaintScene(folder) && ShadedScene(folder, shading) &&
         DirectScene(folder + "/direct_shader.txt", shading);
    shading.Stop();
    return ok ? 0 : 1;
}
