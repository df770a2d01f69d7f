// Ray casts of the SSE drawing context: the scene's meshes packed four
// triangles to a packet under two levels of bounding spheres (four objects to
// a sphere packet, 32 triangles to a group sphere), rays tested against four
// spheres or triangles at once, and a hit list kept sorted by distance.
//
// Packets are structures of arrays, each group of four floats 16-byte
// aligned within the packet; the casts load them unaligned, so a packet
// needs only the 8-byte alignment of the heaps.  Directions are unit
// vectors and points four floats each (the fourth not read).
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_stack_heap.h"
#include "kernels/ngl_primitive_geometry.h"

struct NGL_DRAW_CONTEXT;

#include <cstddef>
#include <cstdint>

// Bounding spheres of four objects (prepared mesh records; null = empty).
struct NGL_SPHERE_PACKET
{
    float x[4], y[4], z[4], r[4];
    NGL_PREPARED_PRIMITIVE *object[4];
};
static_assert(sizeof(NGL_SPHERE_PACKET) == 80, "a sphere packet is 80 bytes");

// Bounding spheres of four groups of 32 triangles.
struct NGL_GROUP_PACKET
{
    float x[4], y[4], z[4], r[4];
};
static_assert(sizeof(NGL_GROUP_PACKET) == 64, "a group packet is 64 bytes");

// Four triangles with corners A, B, C; each vector field is x[4], y[4], z[4].
struct NGL_TRIANGLE_PACKET
{
    float a[3][4];
    float plane[3][4]; // unit edge A-B x unit edge A-C (not normalised)
    float b[3][4];
    float c[3][4];
    float edgeAB[3][4]; // unit vectors along A-B, A-C, B-C
    float edgeAC[3][4];
    float edgeBC[3][4];
    float radius2[4];   // squared radius of a sphere around A holding the triangle
    float tolerance[4]; // slack of the inside test
    float cosB[4];
    float cosC[4];
    float spare[4];
};
static_assert(sizeof(NGL_TRIANGLE_PACKET) == 416, "a triangle packet is 416 bytes");
static_assert(offsetof(NGL_TRIANGLE_PACKET, radius2) == 336, "the lane words follow the seven vectors");

struct NGL_HIT_ENTRY
{
    float point[3];
    const NGL_PREPARED_PRIMITIVE *object;
    int32_t triangle;
    float t;
};
static_assert(sizeof(NGL_HIT_ENTRY) == 24, "a hit entry is 24 bytes");

// The working record of one cast, followed by hitCapacity entries sorted by t.
struct NGL_HIT_RECORD
{
    float tMin; // hits on the ray's own object nearer than this are ignored
    float tMax; // hits at this distance or farther are ignored
    const NGL_PREPARED_PRIMITIVE *selfObject;
    int32_t selfIndex; // the triangle the ray starts from, never hit
    const NGL_PREPARED_PRIMITIVE *excludedObject;
    uint32_t zero;
    int32_t hitCount;
    int32_t hitCapacity;

    NGL_HIT_ENTRY *Entries() { return reinterpret_cast<NGL_HIT_ENTRY *>(this + 1); }
    const NGL_HIT_ENTRY *Entries() const { return reinterpret_cast<const NGL_HIT_ENTRY *>(this + 1); }
};
static_assert(sizeof(NGL_HIT_RECORD) == 32, "a hit record's header is 32 bytes");

// Most entries a hit list keeps, whatever the ray depth and extra hits ask.
inline constexpr uint32_t kNglMaxHitEntries = 256;

// Bytes of a hit record with room for capacity entries.
inline constexpr uint32_t nglHitRecordBytes(uint32_t capacity)
{
    return uint32_t(sizeof(NGL_HIT_RECORD) + capacity * sizeof(NGL_HIT_ENTRY));
}

// The triangles of a prepared mesh whose index block holds triangles only
// (16 bytes each: the count 3 and corners A, B, C), or -1 when it holds
// anything else or an index past the vertices.
int32_t nglMeshTriangleCount(const NGL_PREPARED_PRIMITIVE *mesh);

// Builds the mesh's triangle packets (one per four triangles) and group
// packets (one group sphere per full run of 32 triangles, four to a packet)
// on heap.  0; 1 when the index block holds anything but triangles or the
// memory cannot be had (the packets then stay null).
int32_t nglBuildTrianglePackets(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *mesh);

// Adds the object's hits to the record's hit list.
void nglIntersectObject(const NGL_PREPARED_PRIMITIVE *object, NGL_HIT_RECORD *hits, const float *direction,
                        const float *origin);
// Empties the hit list, then intersects the objects of every valid sphere
// (the first sphereCount lanes) that the ray passes.
void nglCastRayPackets(const NGL_SPHERE_PACKET *packets, uint32_t sphereCount, NGL_HIT_RECORD *hits,
                       const float *direction, const float *origin);
// The same over a list of packet pointers: all four lanes, null objects
// skipped.
void nglCastRayPacketList(const NGL_SPHERE_PACKET *const *list, uint32_t packetCount, NGL_HIT_RECORD *hits,
                          const float *direction, const float *origin);
// Appends to out every packet with a valid sphere whose centre lies closer
// than (its radius + radius) to centre; returns the pointers stored.
uint32_t nglGatherSpherePackets(const NGL_SPHERE_PACKET **out, const NGL_SPHERE_PACKET *packets,
                                uint32_t sphereCount, const float *centre, float radius);

// The surface at a hit: the interpolated unit normal, the triangle's normal
// turned to its side (not normalised), the barycentric weights of corners B
// and C, texture coordinates, both colours, the surface, its effective flags
// and the texel there.
struct NGL_HIT_SAMPLE
{
    float normal[4];
    float faceNormal[4];
    float weightB;
    float weightC;
    float texU;
    float texV;
    NGL_COLOR_PAIR colors;
    const N3D_SURFACE_ATTRIBUTE *surface;
    uint32_t flags;
    uint32_t texel; // bytes blue, green, red, alpha
    int32_t lightTransparency;
    int32_t angleTransparency;
};

// Fills sample for a hit entry of a mesh with packets.  0; 1 when the entry
// names no triangle of its object.
int32_t nglMakeHitSample(const NGL_DRAW_CONTEXT *context, NGL_HIT_SAMPLE *sample, const NGL_HIT_ENTRY *entry);

// The shadow test of one light for one pixel: intensity is the light's I
// (1024 = 1.0) at the pixel, toLight the unit direction toward the light,
// rayLength the ray's length.  The ray starts |z| / 1024 off the surface on
// the lit side and is cast over the context's shadow casters (filtered
// through translucent occluders with rayFlags 0x02) with hits's self fields;
// hits needs room for depth + extraHits entries (at most kNglMaxHitEntries).  Gives the intensity per
// lane (B, G, R; A 0) and the highlight factor F per lane (16384 = 1.0).
void nglShadowStep(const NGL_DRAW_CONTEXT *context, NGL_HIT_RECORD *hits, const float *position, const float *normal,
                   const float *toLight, float rayLength, int32_t intensity, uint32_t depth, int32_t lit[4],
                   int32_t factor[4]);

// |z| / 2^shift by lowering the float's exponent: the offset rays start
// from a surface with (0 when that leaves the normal range).
float nglRayOffset(float z, int shift);

// The hit a reflected or refracted ray shows: up to attempts casts over the
// context's reflectors (up to reflectRayLength), then over the environment
// (without a length limit); a one-sided surface seen from behind passes the
// ray on from the hit, with that triangle as the ray's own.  hits's tMin and
// self fields are the caller's; its capacity becomes 1 and it excludes no
// object.  False when the ray shows nothing.
bool nglFindSurfaceHit(const NGL_DRAW_CONTEXT *context, NGL_HIT_RECORD *hits, const float *direction,
                       const float *origin, uint32_t attempts, NGL_HIT_SAMPLE *sample, NGL_HIT_ENTRY *entry);
