// The scenes the 3D drawing context's benchmarks share: a lit wave mesh of
// 99,458 triangles with its lights, and 10,000 small textured triangles
// drawn through DrawPrimitiveImmediate; with the texture they use, the
// target's clearing, its checksum and the count of pixels drawn.
#pragma once

#include "base/qvx_library.h"
#include "kernels/ngl_draw_context.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace bench_scenes {

inline uint32_t Word(const void *pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

// Makes the processor flag word exactly word (0x1 included or not), which
// chooses the drawing context's slot set at creation.
inline void SetProcessorWord(uint32_t word)
{
    qvxEnableProcessorType(word | 0x1);
    if ((word & 0x1) == 0)
        qvxDisableProcessorType(0x1);
}

inline uint32_t Next(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

// Appends a mesh's index block of a columns x rows grid of vertices: two
// triangles per cell.
inline void AppendGridTriangles(std::vector<uint32_t> &mesh, uint32_t columns, uint32_t rows)
{
    const uint32_t triangles = 2 * (columns - 1) * (rows - 1);
    mesh.push_back(8 + 16 * triangles);
    mesh.push_back(triangles);
    for (uint32_t y = 0; y + 1 < rows; ++y)
        for (uint32_t x = 0; x + 1 < columns; ++x)
        {
            const uint32_t a = y * columns + x, b = a + 1, d = a + columns, e = d + 1;
            mesh.insert(mesh.end(), {3, a, b, e, 3, a, e, d});
        }
}

// A 224 x 224 grid of vertices on a wave at depth 300: 2 * 223 * 223 =
// 99,458 triangles, lit by one directional and one point light.
struct WaveGrid
{
    static constexpr uint32_t kSide = 224;
    static constexpr uint32_t kVertices = kSide * kSide;
    static constexpr uint32_t kTriangles = 2 * (kSide - 1) * (kSide - 1);
    std::vector<float> positions, normals;
    std::vector<uint32_t> mesh;
    N3D_SURFACE_ATTRIBUTE surface = {};
    NGL_LIGHT_ENTRY lights[2] = {};

    WaveGrid() : positions(kVertices * 4), normals(kVertices * 4)
    {
        for (uint32_t y = 0; y < kSide; ++y)
            for (uint32_t x = 0; x < kSide; ++x)
            {
                float *p = &positions[4 * (y * kSide + x)];
                p[0] = float(x) - kSide / 2.0f;
                p[1] = float(y) - kSide / 2.0f;
                p[2] = 300 + 10 * std::sin(float(x) * 0.1f);
                float *n = &normals[4 * (y * kSide + x)];
                n[0] = std::cos(float(x) * 0.1f);
                n[1] = 0;
                n[2] = -1;
            }
        surface.flags = 0x01;
        surface.colorPair[0] = 0xFFFFFF;
        surface.colorPair[1] = 0x404040;
        surface.diffuse = 256;
        surface.specular = 64;
        surface.ambient = 32;
        mesh = {NGL_PRIMITIVE_MESH | NGL_PRIMITIVE_HAS_NORMALS, Word(&surface), kVertices, 0, Word(positions.data()),
                Word(normals.data())};
        mesh.resize(mesh.size() + 2 * kVertices, 0);
        AppendGridTriangles(mesh, kSide, kSide);
        lights[0].type = NGL_LIGHT_DIRECTIONAL;
        lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 200;
        lights[0].value = 1.0f;
        lights[0].vector[2] = 1;
        lights[1].type = NGL_LIGHT_POINT;
        lights[1].color[0] = 100;
        lights[1].value = 500.0f;
        lights[1].vector[2] = 100;
    }
    WaveGrid(const WaveGrid &) = delete;
    WaveGrid &operator=(const WaveGrid &) = delete;
};

// 10,000 textured triangles of about 12 pixels at random places and depths
// of a width x height target.
struct TriangleScene
{
    static constexpr int kTriangles = 10000;
    std::vector<float> vertices, coords;

    TriangleScene(int width, int height) : vertices(kTriangles * 12), coords(kTriangles * 6)
    {
        uint32_t seed = 7;
        for (int i = 0; i < kTriangles; ++i)
        {
            const float x = float(Next(seed) % uint32_t(width - 40)) + 20;
            const float y = float(Next(seed) % uint32_t(height - 40)) + 20;
            const float z = 100 + float(Next(seed) % 400);
            const float xy[6] = {x, y, x + 12, y + 2, x + 3, y + 12};
            for (int k = 0; k < 3; ++k)
            {
                float *v = &vertices[12 * size_t(i) + 4 * size_t(k)];
                v[0] = xy[2 * k];
                v[1] = xy[2 * k + 1];
                v[2] = z;
                v[3] = 0;
            }
            const float uv[6] = {0, 0, 31, 0, 0, 31};
            std::memcpy(&coords[6 * size_t(i)], uv, sizeof uv);
        }
    }

    // Triangle i, textured, in absolute screen coordinates with the z-buffer.
    NGL_POLYGON_DESCRIPTION Describe(int i, NGL_IMAGE_INFO *texture) const
    {
        NGL_POLYGON_DESCRIPTION d = {};
        d.flags = NGL_IMMEDIATE_ABSOLUTE | NGL_IMMEDIATE_Z_BUFFER;
        d.colorPair[0] = 0xFFFFFF;
        d.texture = texture;
        d.polygon.vertexCount = 3;
        d.polygon.vertices = &vertices[12 * size_t(i)];
        d.polygon.texCoords = &coords[6 * size_t(i)];
        return d;
    }

    // Draws every triangle.
    void Draw(NGL_DRAW_CONTEXT *c, NGL_IMAGE_INFO *texture) const
    {
        for (int i = 0; i < kTriangles; ++i)
        {
            const NGL_POLYGON_DESCRIPTION d = Describe(i, texture);
            if (c->DrawPrimitiveImmediate(c, &d) == 0)
                c->DrawPreparedPrimitive(c);
        }
    }
};

// The scene's 32 x 32 texture: red rising along x, green along y.
constexpr int32_t kTextureSide = 32;

inline void FillTexture(NGL_IMAGE_INFO *texture)
{
    for (int32_t y = 0; y < kTextureSide; ++y)
        for (int32_t x = 0; x < kTextureSide; ++x)
            reinterpret_cast<uint32_t *>(texture->rowTable[y])[x] = uint32_t(x * 8 | (y * 8) << 8);
}

// Clears a target to black and its z-buffer to the far value.
inline void ClearTarget(NGL_IMAGE_INFO *target, NGL_IMAGE_INFO *zBuffer)
{
    const uint32_t far = NGL_Z_CLEAR_BITS;
    for (int32_t y = 0; y < target->height; ++y)
    {
        std::memset(target->rowTable[y], 0, size_t(target->width) * 4);
        float *z = reinterpret_cast<float *>(zBuffer->rowTable[y]);
        for (int32_t x = 0; x < zBuffer->width; ++x)
            std::memcpy(&z[x], &far, 4);
    }
}

// Pixels whose colour is not black among count pixels.
inline uint32_t CountDrawn(const uint32_t *pixels, size_t count)
{
    uint32_t drawn = 0;
    for (size_t i = 0; i < count; ++i)
        drawn += (pixels[i] & 0xFFFFFFu) != 0;
    return drawn;
}

// Pixels drawn on a 32-bit target.
inline uint32_t CountDrawn(const NGL_IMAGE_INFO *target)
{
    uint32_t drawn = 0;
    for (int32_t y = 0; y < target->height; ++y)
        drawn += CountDrawn(reinterpret_cast<const uint32_t *>(target->rowTable[y]), size_t(target->width));
    return drawn;
}

// FNV-1a over a 32-bit target's pixels and its z-buffer's words, which a
// faster kernel of the same build must leave unchanged.
inline uint32_t Checksum(const NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *zBuffer)
{
    uint32_t hash = 2166136261u;
    for (const NGL_IMAGE_INFO *image : {target, zBuffer})
        for (int32_t y = 0; y < image->height; ++y)
        {
            const uint8_t *row = image->rowTable[y];
            for (int32_t i = 0; i < image->width * 4; ++i)
                hash = (hash ^ row[i]) * 16777619u;
        }
    return hash;
}

} // namespace bench_scenes
