// Prepared mesh records built by hand for the ray-cast tests: vertices of
// four floats, a triangle index block and the record's bounding sphere.
#pragma once

#include "kernels/ngl_ray_cast.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

struct TestMesh
{
    std::vector<float> vertices;
    std::vector<uint32_t> indexBlock;
    NGL_PREPARED_PRIMITIVE record{};

    // Triangles as corner triples of (x, y, z).
    explicit TestMesh(const std::vector<std::array<float, 9>> &triangles)
    {
        indexBlock = {uint32_t(8 + 16 * triangles.size()), uint32_t(triangles.size())};
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (const auto &t : triangles)
        {
            indexBlock.push_back(3);
            for (int c = 0; c < 3; ++c)
            {
                indexBlock.push_back(uint32_t(vertices.size() / 4));
                vertices.insert(vertices.end(), {t[3 * c], t[3 * c + 1], t[3 * c + 2], 0.0f});
                for (int k = 0; k < 3; ++k)
                {
                    lo[k] = std::min(lo[k], t[3 * c + k]);
                    hi[k] = std::max(hi[k], t[3 * c + k]);
                }
            }
        }
        record.type = NGL_PRIMITIVE_MESH;
        record.vertexCount = uint32_t(vertices.size() / 4);
        record.vertices = vertices.data();
        record.mesh.indexBlock = indexBlock.data();
        for (int k = 0; k < 3; ++k)
        {
            record.mesh.boxMin[k] = lo[k];
            record.mesh.boxMax[k] = hi[k];
            record.centroid[k] = (lo[k] + hi[k]) * 0.5f;
        }
        const float d[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
        record.mesh.radius = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) * 0.5f;
    }
};

// A triangle facing the z axis around (x, y) at depth z, size s.
inline std::array<float, 9> FacingTriangle(float x, float y, float z, float s = 1.0f)
{
    return {x - s, y - s, z, x + s, y - s, z, x, y + s, z};
}

// A hit record with room for capacity entries.
struct TestHits
{
    std::vector<uint8_t> bytes;
    NGL_HIT_RECORD *record;
    explicit TestHits(int32_t capacity, float tMax = 1000.0f)
        : bytes(nglHitRecordBytes(uint32_t(capacity)) + 16), record(nullptr)
    {
        record = reinterpret_cast<NGL_HIT_RECORD *>((uintptr_t(bytes.data()) + 15) & ~uintptr_t(15));
        record->tMax = tMax;
        record->hitCapacity = capacity;
        record->selfIndex = -1;
    }
    NGL_HIT_RECORD *operator->() { return record; }
    const NGL_HIT_ENTRY &operator[](int i) const { return record->Entries()[i]; }
};

// A quad of two triangles facing the camera: x in [x0, x1], y in [y0, y1]
// at depth z.
inline std::vector<std::array<float, 9>> FacingQuad(float x0, float y0, float x1, float y1, float z)
{
    return {{x0, y0, z, x1, y0, z, x1, y1, z}, {x0, y0, z, x1, y1, z, x0, y1, z}};
}

// Gives every vertex of a test mesh one colour pair and the surface.
inline void Paint(TestMesh &mesh, std::vector<NGL_COLOR_PAIR> &pairs, uint32_t color1, uint32_t color2,
                  const N3D_SURFACE_ATTRIBUTE *surface)
{
    pairs.assign(mesh.record.vertexCount, NGL_COLOR_PAIR{color1, color2});
    mesh.record.colorPairs = pairs.data();
    mesh.record.surface = surface;
}
