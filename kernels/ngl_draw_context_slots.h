// The routines the 3D drawing context's slots are filled with, for the
// context's own files: the geometry stage and the draw set-up of the build
// without SSE, and the slot set choice.
#pragma once

#include "kernels/ngl_draw_context.h"

// Fills slots 7, 8, 12 to 17, 19 and 22 to 29 with the set of the
// processor: the SSE set with processor flag 0x08, else the x87 set.
void nglSelectDrawContextVariant(NGL_DRAW_CONTEXT *context);

// Slots 7 and 8 of the SSE set: the model transform as three columns and a
// translation, two vertices a step.
int32_t nglSetModelTransformSse(NGL_DRAW_CONTEXT *context, const float *matrix, const float *translation,
                                const float *scale);
int32_t nglTransformVerticesSse(NGL_DRAW_CONTEXT *context, float *out, const float *in, uint32_t count);

// Slots 12 to 18 and 24.
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, const uint32_t *primitive);
NGL_PREPARED_PRIMITIVE *nglProjectPrimitiveFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                               NGL_PREPARED_PRIMITIVE *record);
int32_t nglModulatePrimitiveSlot(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation,
                                 int32_t transparency);
int32_t nglGetPrimitivesRect(NGL_DRAW_CONTEXT *context, NGL_RECT *out, NGL_PREPARED_PRIMITIVE *const *records,
                             uint32_t count);
int32_t nglLightVerticesSlotFpu(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                                const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *facePlane);
int32_t nglProjectVerticesSlotFpu(NGL_DRAW_CONTEXT *context, float *out, const float *vertices, uint32_t count);
int32_t nglSortPrimitivesSlot(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE **records, uint32_t count,
                              uint32_t flags);
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveExFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                                 const uint32_t *primitive, uint32_t *outFlags);

// Slots 12 to 17 and 24 of the SSE set (18 is shared).
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveSse(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, const uint32_t *primitive);
NGL_PREPARED_PRIMITIVE *nglProjectPrimitiveSse(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                               NGL_PREPARED_PRIMITIVE *record);
int32_t nglModulatePrimitiveSse(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation,
                                int32_t transparency);
int32_t nglLightVerticesSlotSse(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                                const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *facePlane);
int32_t nglProjectVerticesSlotSse(NGL_DRAW_CONTEXT *context, float *out, const float *vertices, uint32_t count);
// Out word: bit 0 on screen, bit 1 casts no shadow, bit 2 not deferred; a
// word of exactly 6 drops the primitive (null, out word 0).
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveExSse(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                                 const uint32_t *primitive, uint32_t *outFlags);

// Slots 19 to 21.
int32_t nglPrepareDrawPrimitiveFpu(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record);
int32_t nglDrawPrimitiveImmediate(NGL_DRAW_CONTEXT *context, const NGL_POLYGON_DESCRIPTION *description);
// The interpolation set-ups of the draw set-up: screen-linear 1/w (and
// u/w, v/w) at column 0 of firstRow with their steps into the span fields
// and the context's interpolation record; false when the primitive cannot
// be drawn.  With doubles not null they also give the quantities in double
// precision: u/w, v/w, 1/w at column 0 of the first row, their steps per
// column, their steps per row, and depthScale.
enum : uint32_t
{
    NGL_INTERPOLATION_DOUBLES = 10
};
// The flat depth of the plane n.p + d = 0 (untextured primitives).
bool nglFlatDepthSetUp(NGL_DRAW_CONTEXT *context, const float plane[4], int32_t firstRow, double *doubles);
// Perspective-correct texture coordinates from the texture origin and axes.
bool nglPerspectiveSetUp(NGL_DRAW_CONTEXT *context, const float *origin, const float *uAxis, const float *vAxis,
                         int32_t firstRow, double *doubles);
// The most vertices of one polygon of a (validated) mesh index block.
uint32_t nglLargestMeshPolygon(const uint32_t *block);
// The texture basis of a mesh polygon of currentPrimitive from its first
// three vertices (16 bytes each, gathered by index) and their texture
// coordinates times mipScale.
void nglMeshPolygonTextureBasis(const NGL_DRAW_CONTEXT *context, const uint32_t *index, const float *vertices,
                                float origin[4], float uAxis[4], float vAxis[4]);

// The target view, the z view (the line buffer with pitch 0 without a
// z-buffer or under primitive flag 0x20000), the span buffer, the clip and
// the surface's transparency and second-texture weight, for the draw
// set-ups.  3 when the target is not 32-bit or the context has no buffers;
// 0 otherwise.
int32_t nglDrawViewsSetUp(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, uint32_t flags);
// The parts both draw set-ups share: a mesh's textures by the depth of its
// box (and mipScale; false when its texture is missing), the colour pairs
// of a primitive's span table (a plane's corners take the surface's
// colours; null for a plane of more than five corners), and the state a
// textured primitive takes from its record (transparency, second-texture
// weight, fog).
bool nglMeshTextures(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record, const NGL_IMAGE_INFO **texture,
                     const NGL_IMAGE_INFO **texture2);
const NGL_COLOR_PAIR *nglPrimitiveSpanColors(const NGL_PREPARED_PRIMITIVE *record, NGL_COLOR_PAIR planeColors[5]);
void nglTexturedPrimitiveState(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record);
// The span table of count projected points with their colour pairs and,
// when not null, their normals (the rows' end normals); false when no row
// is produced.
bool nglBuildSpans(NGL_DRAW_CONTEXT *context, const float *points, uint32_t count, const NGL_COLOR_PAIR *colors,
                   const float *normals);
// The views, textures and interpolation of a plane or polygon whose span
// table is built, through the set's texture set-up: the flat depth set-up
// for untextured polygons, the perspective set-up for textured ones
// (doubles as for those).  *ready false draws nothing; the result is the
// texture set-up's refusal, or 0.
using NGLTextureSetUp = int32_t (*)(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, uint32_t flags,
                                    const NGL_IMAGE_INFO *texture, const NGL_IMAGE_INFO *texture2);
int32_t nglPrimitiveInterpolationSetUp(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record,
                                       NGLTextureSetUp textureSetUp, double *doubles, bool *ready);
// Slot 19 of the SSE set: the kernels of the SSE span tables and the SSE
// walkers, with the per-pixel shading passes under surface flag 0x04.
int32_t nglPrepareDrawPrimitiveSse(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record);

// Slot 21 before any preparation (1) and when there is nothing to draw (0).
int32_t nglDrawPreparedNotPrepared(NGL_DRAW_CONTEXT *context);
int32_t nglDrawPreparedNothing(NGL_DRAW_CONTEXT *context);

// Effective surface flags of a primitive: (flags AND surfaceFlagMask) OR
// surfaceFlagForce, with the low byte cleared when the surface's own low
// byte is 0.
uint32_t nglEffectiveSurfaceFlags(const NGL_DRAW_CONTEXT *context, uint32_t surfaceFlags);
