// The previous generation's model primitive record: the fields the cloth
// kernels read of a solid part's polygons.  The first word gives the kind:
// 0 to 7 is a plain polygon (bit 0x1: its vertex entries carry normals),
// bit 0x10 a mesh.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t
{
    N3D_PRIMITIVE_KIND_BITS = 0x07,
    N3D_PRIMITIVE_VERTEX_NORMALS = 0x01,
    N3D_PRIMITIVE_MESH = 0x10,
};

// A plain polygon's vertex entry: where its position (3 floats) and its
// normal (3 floats) are.
struct N3D_POLYGON_VERTEX
{
    const float *position;
    const float *normal;
    uint32_t reserved[2];
};
static_assert(sizeof(N3D_POLYGON_VERTEX) == 16, "a polygon vertex entry is 16 bytes");

struct N3D_MODEL_PRIMITIVE
{
    uint32_t flags;
    union
    {
        struct
        {
            uint32_t vertexCount;
            const N3D_POLYGON_VERTEX *vertices;
        } polygon;
        struct
        {
            uint32_t vertexCount;
            const float *positions; // 16 bytes per vertex, x, y, z first
            const float *normals;   // 16 bytes per vertex, or null
            // The face block: entryCount 8-byte entries, then the polygon
            // list (two header words, the second the polygon count, then per
            // polygon its vertex count n and n 32-bit vertex indices).
            // faceBlockBytes is the length of the whole block.
            uint32_t entryCount;
            const uint8_t *faceBlock;
            uint32_t faceBlockBytes;
        } mesh;
    };
};

static_assert(offsetof(N3D_MODEL_PRIMITIVE, polygon.vertexCount) == 4, "the vertex count follows the kind word");
static_assert(offsetof(N3D_MODEL_PRIMITIVE, mesh.positions) == 8, "the mesh positions follow the vertex count");
