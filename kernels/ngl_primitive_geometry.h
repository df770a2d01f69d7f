// The geometry stage of the 3D drawing context (build without SSE): the
// prepared primitive record and the steps that turn a view-space primitive
// into it: depth keys, mesh index blocks, face planes, texture bases,
// clipping at the near plane, projection and colour modulation.
#pragma once

#include "kernels/n3d_surface_attribute.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t
{
    // Primitive type bits of polygons and meshes.
    NGL_PRIMITIVE_HAS_NORMALS = 0x01,
    NGL_PRIMITIVE_HAS_TEXCOORDS = 0x02,
    NGL_PRIMITIVE_HAS_COLORS = 0x04,
    NGL_PRIMITIVE_MESH = 0x10,
    // Types of their own.
    NGL_PRIMITIVE_PLANE = 10,
    NGL_PRIMITIVE_SPRITE = 256,
};

// Colour 1 and colour 2 of a vertex, bytes blue, green, red, pad.  For an
// untextured primitive colour 1 is the transmission and colour 2 the
// colour; a texel is multiplied by colour 1 and colour 2 is added.
struct NGL_COLOR_PAIR
{
    uint32_t color1;
    uint32_t color2;
};

struct NGL_TRIANGLE_PACKET;
struct NGL_GROUP_PACKET;

// A prepared primitive, 144 bytes on a stack heap.
struct NGL_PREPARED_PRIMITIVE
{
    uint32_t type;
    int32_t transparency; // 0 opaque .. 256
    const N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t surfaceFlags; // effective flags
    union
    {
        struct
        {
            float boxMin[4];
            float boxMax[4];
            const uint32_t *indexBlock; // validated copy
            const float *texCoords;
            float radius;
            uint32_t zero;
            // The ray-cast packets of the mesh (SSE build), null until built.
            NGL_TRIANGLE_PACKET *trianglePackets;
            NGL_GROUP_PACKET *groupPackets;
        } mesh;
        struct
        {
            NGL_IMAGE_INFO *texture;
            NGL_IMAGE_INFO *texture2;
            int32_t surfaceTransparency;
            int32_t tex2Complement;
            float origin[4];
            float uAxis[4];
            float vAxis[4];
        } textured;
        // A point sprite: its image, the texel that lands on the projected
        // centre, the screen pixels per texel (the size words times
        // scale / z) and the turn in radians, clockwise on the screen.
        struct
        {
            NGL_IMAGE_INFO *image;
            float pivot[2];
            float scale[2];
            float angle;
        } sprite;
        uint32_t words[16];
    };
    float fogFactor;   // 0: no fog
    uint32_t fogColor; // bytes blue, green, red
    float facePlane[4]; // unit normal and d, n.p + d = 0
    float centroid[3];
    uint32_t spare;
    uint32_t vertexCount;
    float *vertices; // 16 bytes each
    float *normals;  // 16 bytes each, or null
    uint32_t projectedCount;
    float *projected; // (x, y) pairs
    NGL_COLOR_PAIR *colorPairs;
};
static_assert(sizeof(NGL_PREPARED_PRIMITIVE) == 144, "a prepared primitive is 144 bytes");
static_assert(offsetof(NGL_PREPARED_PRIMITIVE, fogFactor) == 80, "fog follows the sixteen type words");

// Order-preserving integer of a float: negative values get every bit but
// the sign flipped, so keys compare as signed integers like the floats.
int32_t nglDepthKey(float value);

// A mesh index block: its size in bytes (the size word included), the
// polygon count, then per polygon a vertex count and that many vertex
// indices.  Copies the polygons that lie within the stated size, have at
// least three vertices and only indices below vertexCount, with the size
// and the count of what was kept; polygons past a vertex count that leaves
// the block end the walk.  out null only measures.  Returns the bytes of
// the copy (8 for a block that keeps nothing, also for a null block).
uint32_t nglCopyValidIndexBlock(const uint32_t *block, uint32_t vertexCount, uint32_t *out);

// Face plane of count vertices (16 bytes each) from vertices 0, j and k,
// j = (5n + 8) / 16 and k = (5n + 4) / 8: plane = unit normal and d with
// n.p + d = 0.  False when the normal is shorter than 2^-24.
bool nglFacePlane(const float *vertices, uint32_t count, float plane[4]);

// Vertices j and k the face plane and the texture basis are taken from.
uint32_t nglFaceIndexJ(uint32_t count);
uint32_t nglFaceIndexK(uint32_t count);

// True when the plane passes (almost) through the eye: |d| / |centroid|
// below 0.0234375.
bool nglPlaneThroughEye(const float plane[4], const float centroid[3]);

// Texture basis from three points and their texture coordinates (u, v
// pairs): origin, u axis and v axis (four floats each, the fourth 0) with
// P = origin + u * uAxis + v * vAxis on the three points.  sse selects the
// SSE build's threshold for near-degenerate coordinate edges (1e-13, and
// no fixed replacement when both edges are degenerate).
void nglTextureBasis(const float *p0, const float *p1, const float *p2, const float coords[6], float origin[4],
                     float uAxis[4], float vAxis[4], bool sse = false);

// Clips a polygon at the plane z = zNear, walking the edges from the last
// vertex.  normals and colors may be null (their outputs are then not
// written).  The outputs hold 2 * count vertices.  Returns the vertex count
// left (below 3: nothing to draw).
uint32_t nglClipNearPlane(const float *vertices, const float *normals, const NGL_COLOR_PAIR *colors, uint32_t count,
                          float zNear, float *outVertices, float *outNormals, NGL_COLOR_PAIR *outColors);

// x' = x * scale / z + centreX, y' = y * scale / z + centreY.
void nglProjectVertices(float *points, const float *vertices, uint32_t count, float scale, float centreX,
                        float centreY);

// The same, two vertices a step with SSE (equal results).
void nglProjectVerticesSse(float *points, const float *vertices, uint32_t count, float scale, float centreX,
                           float centreY);

// The screen map of a prepared sprite: one texel step in x moves (m0, m1)
// on the screen, one in y (m2, m3).  False when the map is not finite.
bool nglSpriteMap(const NGL_PREPARED_PRIMITIVE *record, float m[4]);

// The transparency of a record t0 modulated by t (0..256 each; above:
// fully transparent).
int32_t nglModulateTransparency(int32_t t0, int32_t t);

// Colour 2 channel c of each pair becomes add + ((c * (scale + 1)) >> 8),
// saturated; modulation: scale bytes blue, green, red, pad, then add bytes.
void nglModulateColorPairs(NGL_COLOR_PAIR *pairs, uint32_t count, const uint8_t modulation[8]);

// True when a prepared record is drawn with the translucent ones (behind
// it shows through): by its image's alpha, its transparency and the
// transmission of its vertex colours.
bool nglIsTranslucentPrimitive(const NGL_PREPARED_PRIMITIVE *record);

// Orders records for drawing: opaque records first, then translucent ones,
// then the null entries; flags 2 sorts the opaque part and flags 1 the
// translucent part by the depth of their centroids, farthest first (planes
// count as farthest).  keys holds count words.  Returns the number of
// records that are not null.
uint32_t nglSortPrimitives(NGL_PREPARED_PRIMITIVE **records, uint32_t count, uint32_t flags, int32_t *keys);

// The record's transparency modulated by t, and, with a modulation and a
// type other than sprite, its vertices' colour 2 modulated.
void nglModulatePrimitive(NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation, int32_t t);
