// The routines the 3D drawing context's slots are filled with, for the
// context's own files: the geometry stage and the draw set-up of the build
// without SSE, and the slot set choice.
#pragma once

#include "kernels/ngl_draw_context.h"

// Fills slots 7, 8, 12 to 17, 19 and 22 to 29 with the set of the
// processor (the x87 set until an SSE set exists).
void nglSelectDrawContextVariant(NGL_DRAW_CONTEXT *context);

// Slots 12 to 18 and 24.
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, const uint32_t *primitive);
NGL_PREPARED_PRIMITIVE *nglProjectPrimitiveFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                               NGL_PREPARED_PRIMITIVE *record);
int32_t nglModulatePrimitiveSlot(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation,
                                 int32_t transparency);
int32_t nglGetPrimitivesRect(NGL_DRAW_CONTEXT *context, NGL_RECT *out, NGL_PREPARED_PRIMITIVE *const *records,
                             uint32_t count);
int32_t nglLightVerticesSlotFpu(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                                const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count);
int32_t nglProjectVerticesSlotFpu(NGL_DRAW_CONTEXT *context, float *out, const float *vertices, uint32_t count);
int32_t nglSortPrimitivesSlot(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE **records, uint32_t count,
                              uint32_t flags);
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveExFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                                 const uint32_t *primitive, uint32_t *outFlags);

// Slots 19 to 21.
int32_t nglPrepareDrawPrimitiveFpu(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record);
int32_t nglDrawPrimitiveImmediate(NGL_DRAW_CONTEXT *context, const NGL_POLYGON_DESCRIPTION *description);
// Slot 21 before any preparation (1) and when there is nothing to draw (0).
int32_t nglDrawPreparedNotPrepared(NGL_DRAW_CONTEXT *context);
int32_t nglDrawPreparedNothing(NGL_DRAW_CONTEXT *context);

// Effective surface flags of a primitive: (flags AND surfaceFlagMask) OR
// surfaceFlagForce, with the low byte cleared when the surface's own low
// byte is 0.
uint32_t nglEffectiveSurfaceFlags(const NGL_DRAW_CONTEXT *context, uint32_t surfaceFlags);
