// The ray-traced rendering slots of the 3D drawing context (22, 23 and 25 to
// 29): ray-cast parameters, the scene packed into sphere and triangle
// packets, and rows of a band handed out to the threads that render it.
// The build without SSE answers 1 from slots 22, 23 and 25 to 28; ClaimRows
// (29) works in both builds.
#pragma once

#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_ray_cast.h"

// Fills slots 22, 23 and 25 to 29 with the SSE set or the set without SSE.
void nglSelectRayTraceSlots(NGL_DRAW_CONTEXT *context, bool sse);

// Slot 22: parameters are five words: flags, shadow ray length, reflect ray
// length, ray depth, extra hits (taken when flags has 0x04).  rayFlags gets
// 0x04 added; the render flags are applied again so that surface flags
// 0x10, 0x20 and 0x40 follow rayFlags 0x01, 0x10 and 0x20.  0; 1 without
// parameters.
int32_t nglSetRayCastParameters(NGL_DRAW_CONTEXT *context, const NGL_RAY_CAST_PARAMETERS *parameters);

// Slot 23: packs the casters, reflectors and environment (arrays of
// prepared-record addresses; entries that are not meshes, nulls and meshes
// whose index block holds anything but triangles are skipped) into sphere
// packets on heap, building each mesh's triangle packets when it has none.
// 0; 1 when the heap is exhausted (the scene is then empty).
int32_t nglSetRayTracingGeometry(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, void *casters, uint32_t casterCount,
                                 void *reflectors, uint32_t reflectorCount, void *environment,
                                 uint32_t environmentCount);

// Gives back the packet copies CopyStateFrom made (context heap) and empties
// the scene; packets on a caller's stack heap are only forgotten.
void nglReleaseRayScene(NGL_DRAW_CONTEXT *context);

// The caster and reflector sphere packets of source copied into context's
// heap, each with room for its pointer list (rebuilt by RenderRayTraced);
// the objects they point to stay shared.  A list the heap cannot hold stays
// empty.  Replaces context's scene.
void nglCopyRayScene(NGL_DRAW_CONTEXT *context, const NGL_DRAW_CONTEXT *source);

// The meshes of count entries as sphere packets on heap, four spheres to a
// packet, lanes after the last null: the packets (null when no mesh
// qualifies) and the sphere count.  0; 1 when the heap is exhausted.
int32_t nglPackRaySpheres(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *const *entries, uint32_t count,
                          NGL_SPHERE_PACKET **packets, uint32_t *sphereCount);

// Builds a mesh's triangle and group packets unless it has them.  0; 1 when
// the mesh holds anything but triangles or the heap is exhausted.
int32_t nglBuildMeshRayPackets(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *mesh);

// The ray candidates of one primitive about to be drawn: with surface flag
// 0x10 the caster packets within (its bounding radius + shadowRayLength) of
// its bounding centre become the shadow caster list, with flags 0x60 the
// reflector packets within (its radius + reflectRayLength) the reflector
// list.  Lists of other flags stay as they are.
void nglGatherRayCandidates(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *primitive);

// Slot 25: the claim band is the clip intersected with band (the whole clip
// when null); its rows are made free and the claim position reset.  0; 1
// without a claim table.
int32_t nglBeginRowClaims(NGL_DRAW_CONTEXT *context, const NGL_RECT *band);

// Slot 29: claims a run of at most maximumRows consecutive free rows (no
// limit when 0 or less) by atomic exchanges of their claim words, starting at
// the claim position; out gets the band's left and right and the run's first
// and last rows.  Gives up (0, position kept) when the row to start from plus
// reserve lies below the band's bottom row.  The run's length; 0 when no row
// is free or there is no claim table.
int32_t nglClaimRows(NGL_DRAW_CONTEXT *context, NGL_RECT *out, int32_t maximumRows, int32_t reserve);

// Slot 26: renders the claim band of claimSource (or of this context when
// null) one eye ray per pixel: every row whose claim word this call wins
// gets its pixels shaded by ShadeSurfacePixels in batches of one object
// (alpha 255), pixels whose ray finds nothing 0.  0 when the band is done,
// 1 without a claim table or a 32-bit target, 2 when aborted.
int32_t nglRenderRayTraced(NGL_DRAW_CONTEXT *context, NGL_DRAW_CONTEXT *claimSource);

// Slot 27: asks a running RenderRayTraced to stop at its next pixel (from
// any thread).  0.
int32_t nglAbortRendering(NGL_DRAW_CONTEXT *context);

// Slot 28: the pixels RenderRayTraced has finished.  0; 1 without out.
int32_t nglGetRenderStatus(NGL_DRAW_CONTEXT *context, uint32_t *out);
