// Collision geometry for cloth morphs: a triangle mesh built from a solid
// model part's polygon primitives, asked whether a point lies inside the
// mesh grown by a radius, which triangle lies nearest within a radius of a
// point, and where a moving point's path first crosses the mesh.
//
// A record carries its operations as routine words, filled with the x87 set
// or the SSE set (processor flag 0x08) when it is created.  The sets share
// the layouts and the arithmetic except that:
// - the early out of IsInside and FindContact tests the squared distance to
//   the bounding centre against (boundRadius + radius)^2 in the x87 set and
//   against boundRadius^2 in the SSE set;
// - the corner test takes a distance as 0 when it is 0 or a denormal (x87)
//   or exactly 0 (SSE);
// - the SSE set keeps its triangles 16-byte aligned (count x 80 + 16 bytes).
//
// Every record and its triangle storage live on one heap shared by all
// records, made (once, whichever thread comes first) by the first
// nglCreateClothKernels.  Queries on one record may run in parallel with each
// other, never with BuildMesh on the same record.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_heap.h"
#include "kernels/n3d_model_primitive.h"

#include <cstddef>
#include <cstdint>

struct NGL_CLOTH_TRIANGLE
{
    float p0[3];
    float edge01; // |p0 - p1|
    float p1[3];
    float edge21; // |p2 - p1|
    float p2[3];
    float edge20; // |p2 - p0|
    float normal[3]; // unit normal of the plane
    float unused;    // 0 in the SSE set
    // Corner angle cosines at p1 and at p2.
    float cosAtP1;
    float cosAtP2;
    uint32_t spare[2];
};
static_assert(sizeof(NGL_CLOTH_TRIANGLE) == 80, "a cloth triangle is 80 bytes");
static_assert(offsetof(NGL_CLOTH_TRIANGLE, normal) == 48, "the normal is at byte 48");
static_assert(offsetof(NGL_CLOTH_TRIANGLE, cosAtP1) == 64, "the cosines follow the normal");

struct NGL_CLOTH_KERNELS;

struct NGL_CLOTH_KERNELS
{
    // Frees the triangle storage and the record; 0.
    int32_t (*Release)(NGL_CLOTH_KERNELS *kernels);
    // Rebuilds the mesh from count primitive pointers (nulls skipped): one
    // triangle per mesh polygon and per plain polygon of at least three
    // vertices, from its first three vertices.  Polygons with an index past
    // their mesh's vertices and triangles with a zero-length edge, zero area
    // or a non-finite corner make no triangle.  0; 1 when the storage cannot
    // be had (the mesh is then empty).
    int32_t (*BuildMesh)(NGL_CLOTH_KERNELS *kernels, const N3D_MODEL_PRIMITIVE *const *primitives, uint32_t count);
    // result -1 when point lies on the inner side of every triangle plane
    // moved outward by radius, else 0 (also for a NaN point or radius); 0.
    int32_t (*IsInside)(NGL_CLOTH_KERNELS *kernels, const float *point, float radius, int32_t *result);
    // hit -1 when a triangle's plane lies within radius of point and the foot
    // of point lies in the triangle widened by radius; the nearest such plane
    // gives the contact point and normal, and velocity (in-out) mirrored at
    // it.  The three out-values may be null.  0.
    int32_t (*FindContact)(NGL_CLOTH_KERNELS *kernels, const float *point, float radius, int32_t *hit,
                           float *contactPoint, float *contactNormal, float *velocity);
    // hit -1 when the segment from..to (up to a hair beyond to) crosses a
    // triangle widened by tolerance; the first crossing gives the contact
    // point and normal, and reflection = (to - from) mirrored at its plane.
    // The three out-values may be null.  0.
    int32_t (*FindSegmentContact)(NGL_CLOTH_KERNELS *kernels, const float *from, const float *to, float tolerance,
                                  int32_t *hit, float *contactPoint, float *contactNormal, float *reflection);
    float boundCenter[3];
    float boundRadius;
    float boxMin[4];
    float boxMax[4];
    int32_t boundsStarted;
    int32_t triangleCount;
    NGL_CLOTH_TRIANGLE *triangles;
    void *triangleBlock; // owned; null when none
};
static_assert(sizeof(NGL_CLOTH_KERNELS) == 84, "a cloth kernel record is 84 bytes");
static_assert(offsetof(NGL_CLOTH_KERNELS, boundCenter) == 20, "the bound follows the five routines");
static_assert(offsetof(NGL_CLOTH_KERNELS, boxMin) == 36, "the box follows the bounding sphere");
static_assert(offsetof(NGL_CLOTH_KERNELS, boundsStarted) == 68, "boundsStarted follows the box");
static_assert(offsetof(NGL_CLOTH_KERNELS, triangleBlock) == 80, "the storage block is the last word");

// A zero-filled record on the shared heap with the set of the processor, or
// null when no memory can be had.
NSL_API NGL_CLOTH_KERNELS *nglCreateClothKernels();

// Most triangles one mesh holds; a build that would need more gets none.
inline constexpr uint32_t kNglClothMaxTriangles = 1u << 22;
// Meshes with more vertices than this are skipped.
inline constexpr uint32_t kNglClothMaxMeshVertices = 1u << 24;

// The heap shared by every record (made when missing; null when it cannot
// be had).
NSLHEAP nglGetClothKernelsHeap();
