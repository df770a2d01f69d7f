// The previous generation's software 3D renderer: one record holding a
// complete image drawing context, the 3D state (model and view transforms,
// projection, depth range, lights, render flags) and 36 operation and
// kernel slots, each operation called with the context as its first
// argument.
//
// Typical use: AttachTarget, SetRenderFlags, SetDepthRange,
// SetViewTransform, SetLights, SetModelTransform per model, then per
// primitive PreparePrimitive, ProjectPrimitive (and ModulatePrimitive),
// SortPrimitives per frame, and PrepareDrawPrimitive with
// DrawPreparedPrimitive per record; Release at the end.
//
// The record and everything it allocates live in the context's own heap, a
// child of the shared image heap without a lock: a context serves one
// thread at a time.  Parallel rendering of one frame uses one context per
// thread, each prepared with CopyStateFrom; every copy owns its light
// records and its copies of the caster and reflector sphere packets.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_heap.h"
#include "base/nsl_stack_heap.h"
#include "kernels/n3d_surface_attribute.h"
#include "kernels/ngl_draw_lights.h"
#include "kernels/ngl_draw_row_walk.h"
#include "kernels/ngl_draw_span_kernels.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_primitive_geometry.h"

#include <cstddef>
#include <cstdint>

struct NGL_DRAW_CONTEXT;
typedef NGL_DRAW_CONTEXT NGLDC;

// A pixel shader of the per-pixel shading passes: per pixel the
// interpolated normal (four floats), the view-space position (four
// floats) and the colour pair (in and out), count pixels; plane is the
// primitive's plane (four floats) or null.
typedef void (*NGLPixelShader)(NGLDC *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *attributes,
                               const float *positions, NGL_COLOR_PAIR *colors, uint32_t count, const float *plane);

enum : uint32_t
{
    // Render flags.  0x01 adds the edge antialiasing kernel; 0x02 allows
    // filtered texture fetches; 0x04 and 0x10/0x20/0x40 are forced into
    // every surface (the last three only as the ray settings allow);
    // 0x100 asks for double-precision interpolation (SSE2 only).
    NGL_RENDER_ALLOW_FILTERING = 0x02,
    NGL_RENDER_FORCED_SURFACE_BITS = 0x74,
    NGL_RENDER_RAY_TRACED = 0x70,
    NGL_RENDER_DOUBLE_PRECISION = 0x100,
    // surfaceFlagMask of a new context: every bit but 0x70.
    NGL_SURFACE_FLAG_MASK_DEFAULT = 0xFFFFFF8Fu,
};

// The input of DrawPrimitiveImmediate, 17 words.
enum : uint32_t
{
    NGL_IMMEDIATE_Z_BUFFER = 0x04,     // test and write the z-buffer
    NGL_IMMEDIATE_IMAGE_QUAD = 0x10,   // an image quad (else a polygon)
    NGL_IMMEDIATE_SCREEN_DEPTH = 0x20, // every depth is the projection scale
    NGL_IMMEDIATE_ABSOLUTE = 0x40,     // x and y absolute (else from the centre)
    NGL_IMMEDIATE_SURFACE_BITS = 0x700, // wrapped, alpha test, filtered
};

struct NGL_POLYGON_DESCRIPTION
{
    uint32_t flags;
    int32_t transparency;  // 0 opaque .. 256
    uint32_t colorPair[2]; // the surface's colour 1 and colour 2
    NGL_IMAGE_INFO *texture;
    NGL_IMAGE_INFO *texture2;
    int32_t surfaceTransparency; // 0..255
    int32_t tex2Complement;      // 256 minus the second texture's weight
    union
    {
        struct
        {
            float position[3];
            float pivot[2]; // texels
            uint32_t pointCount;
            const float *points; // (x, y) texel pairs
            const NGL_COLOR_PAIR *colorPairs; // per point, or null
            const float *rotation;            // rows of four floats, or null
        } quad;
        struct
        {
            uint32_t vertexCount;
            const float *vertices;  // x, y, z and an unread word each
            const float *texCoords; // (u, v) pairs, or null
            const NGL_COLOR_PAIR *colorPairs;
        } polygon;
    };
};
static_assert(sizeof(NGL_POLYGON_DESCRIPTION) == 17 * 4, "a polygon description is 17 words");

// The ray-cast parameter record (used by the SSE build only).
struct NGL_RAY_CAST_PARAMETERS
{
    uint32_t rayFlags;
    float shadowRayLength;
    float reflectRayLength;
    uint32_t rayDepth;
    uint32_t extraHits;
    float invShadowRayLength;
};

// Depth and texture interpolation of the primitive being drawn.
struct NGL_DRAW_INTERPOLATION
{
    // Flat depth: 1/z is linear on the screen.
    float normal[3];
    float minusCentreX;
    float firstRowY; // first row - centreY
    float scale;
    float numerator; // at (0, first row)
    float denominator; // -d * scale
    float inverseDenominator;
    // Perspective: N = U x V, J = O . N.
    float perspectiveNormal[3];
    float jScale;
    float inverseJScale;
    float oneOverWStepY;
    float uOverWStepY;
    float vOverWStepY;
};

struct NGL_DRAW_CONTEXT
{
    // Operation slots 0 to 29.
    int32_t (*Release)(NGLDC *context);
    // target, clip or null, z-buffer or null, viewport (centre x, centre y,
    // scale) or null: 0, or 1 without a target.
    int32_t (*AttachTarget)(NGLDC *context, NGL_IMAGE_INFO *target, const NGL_RECT *clip, NGL_IMAGE_INFO *zBuffer,
                            const float *viewport);
    int32_t (*CopyStateFrom)(NGLDC *context, NGLDC *source, const NGL_RECT *clip);
    const float *(*GetViewport)(NGLDC *context);
    NGL_IMAGE_DRAW_CONTEXT *(*GetImageDrawContext)(NGLDC *context);
    uint32_t (*GetRenderFlags)(NGLDC *context);
    int32_t (*SetRenderFlags)(NGLDC *context, uint32_t flags);
    // Three rows of four floats, translation or null, scale or null.
    int32_t (*SetModelTransform)(NGLDC *context, const float *matrix, const float *translation, const float *scale);
    int32_t (*TransformVertices)(NGLDC *context, float *out, const float *in, uint32_t count);
    int32_t (*SetDepthRange)(NGLDC *context, float zNear, float zFar);
    int32_t (*SetViewTransform)(NGLDC *context, const float *camera, const uint32_t *viewData);
    int32_t (*SetLights)(NGLDC *context, uint32_t unused, uint32_t count, const NGL_LIGHT_ENTRY *entries);
    // Slots 12 to 18: the geometry stage.
    NGL_PREPARED_PRIMITIVE *(*PreparePrimitive)(NGLDC *context, NSLSTACKHEAP heap, const uint32_t *primitive);
    NGL_PREPARED_PRIMITIVE *(*ProjectPrimitive)(NGLDC *context, NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *record);
    int32_t (*ModulatePrimitive)(NGLDC *context, NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation,
                                 int32_t transparency);
    int32_t (*GetPrimitivesRect)(NGLDC *context, NGL_RECT *out, NGL_PREPARED_PRIMITIVE *const *records,
                                 uint32_t count);
    // facePlane (x, y, z, d) or null: the side the vertices are seen from
    // (the SSE build; the x87 build ignores it).
    int32_t (*LightVertices)(NGLDC *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                             const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *facePlane);
    int32_t (*ProjectVertices)(NGLDC *context, float *out, const float *vertices, uint32_t count);
    int32_t (*SortPrimitives)(NGLDC *context, NGL_PREPARED_PRIMITIVE **records, uint32_t count, uint32_t flags);
    // Slots 19 to 21: drawing.
    int32_t (*PrepareDrawPrimitive)(NGLDC *context, NGL_PREPARED_PRIMITIVE *record);
    int32_t (*DrawPrimitiveImmediate)(NGLDC *context, const NGL_POLYGON_DESCRIPTION *description);
    int32_t (*DrawPreparedPrimitive)(NGLDC *context);
    // Slots 22 to 29: ray-traced rendering.
    int32_t (*SetRayCastParameters)(NGLDC *context, const NGL_RAY_CAST_PARAMETERS *parameters);
    int32_t (*SetRayTracingGeometry)(NGLDC *context, NSLSTACKHEAP heap, void *casters, uint32_t casterCount,
                                     void *reflectors, uint32_t reflectorCount, void *environment,
                                     uint32_t environmentCount);
    NGL_PREPARED_PRIMITIVE *(*PreparePrimitiveEx)(NGLDC *context, NSLSTACKHEAP heap, const uint32_t *primitive,
                                                  uint32_t *outFlags);
    int32_t (*BeginRowClaims)(NGLDC *context, const NGL_RECT *band);
    int32_t (*RenderRayTraced)(NGLDC *context, NGLDC *claimSource);
    int32_t (*AbortRendering)(NGLDC *context);
    int32_t (*GetRenderStatus)(NGLDC *context, uint32_t *out);
    int32_t (*ClaimRows)(NGLDC *context, NGL_RECT *out, int32_t maximumRows, int32_t reserve);
    // Kernels chosen by PrepareDrawPrimitive.
    NGLDrawSpanKernel spanShadeFn;
    NGLDrawSpanKernel spanWriteFn;
    NGLDrawSpanKernel spanEdgeFn; // null when not in use
    NGLDrawSpanKernel spanTexelFn;
    NGLPixelShader pixelShaderFn;
    void *kernelSpare;

    // The embedded image drawing context (a 16-byte aligned record at a
    // 16-byte aligned offset); see ImageContext().
    uint8_t imageContext[sizeof(NGL_IMAGE_DRAW_CONTEXT)];

    // Model transform: rows of four floats (the fourth not read), then the
    // translation.  The SSE set keeps three columns of four floats (the
    // fourth 0) in the same room; its translation's fourth float is 0 and
    // not stored.
    float modelMatrix[12];
    float modelTranslation[3];
    // Projection: the viewport centre plus the image origin, the scale; the
    // viewport as given.
    float centreX;
    float centreY;
    float scale;
    float viewport[3];
    uint32_t renderFlags;
    uint32_t surfaceFlagMask;
    uint32_t surfaceFlagForce;
    float zNear;
    float zFar;
    // The inverse of the camera matrix (fourth column 0) and the six view
    // words (the first is the 32-bit environment map or null).
    float viewMatrix[12];
    uint32_t viewData[6];
    NGL_LIGHT_STATE lights;
    void *directionalLightsRaw;
    void *pointLightsRaw;
    NGL_RAY_CAST_PARAMETERS rayParameters;
    // Ray-cast scene: sphere lists and packet lists.  SetRayTracingGeometry
    // puts them on the caller's stack heap; the copies CopyStateFrom makes
    // live on the context heap, each one block of packets and list, whose
    // address the copy keeps (null otherwise) so that it can be given back.
    void *allCasters;
    uint32_t allCasterCount;
    void **casterPackets;
    uint32_t casterPacketCount;
    void *casterCopy;
    void *allReflectors;
    uint32_t allReflectorCount;
    void **reflectorPackets;
    uint32_t reflectorPacketCount;
    void *reflectorCopy;
    void *environment;
    uint32_t environmentCount;
    // Sorting buffers.
    int32_t *sortKeys;
    uint32_t sortKeyCapacity;
    int32_t *subKeys;
    uint32_t subKeyCapacity;
    // Target width * 4 + 64 bytes, 16-byte aligned; the raw address.
    uint8_t *lineBuffer;
    void *lineBufferRaw;
    // The stack heap of DrawPrimitiveImmediate (made by its first call) and
    // the surface it fills.
    NSLSTACKHEAP stackHeap;
    N3D_SURFACE_ATTRIBUTE surface;

    // The primitive being drawn.
    NGL_PREPARED_PRIMITIVE *currentPrimitive;
    const NGL_IMAGE_INFO *drawTexture;
    const NGL_IMAGE_INFO *drawTexture2;
    float mipScale;
    float fogScale; // 0: no fog
    int16_t fogColor[4];
    uint32_t kernelChoice;
    NGL_DRAW_INTERPOLATION interpolation;
    NGL_ROW_WALK walk;
    NGL_DRAW_SPAN_STATE span;
    uint32_t renderStatus;
    uint32_t abortWord;

    // Per-column buffers: (width + 16) * 12 bytes and (width + 16) * 44
    // bytes (areas of 16, 16, 8 and 4 bytes per column), 16-byte aligned.
    uint8_t *columnBuffer12;
    void *columnBuffer12Raw;
    uint8_t *columnBuffer44;
    void *columnBuffer44Raw;
    // Row claims: (height + 16) words, the claim position and band.
    uint32_t *claimTable;
    int32_t claimPosition;
    NGL_RECT claimBand;
    uint32_t reserved[21];

    NGL_IMAGE_DRAW_CONTEXT *ImageContext() { return reinterpret_cast<NGL_IMAGE_DRAW_CONTEXT *>(imageContext); }
    const NGL_IMAGE_DRAW_CONTEXT *ImageContext() const
    {
        return reinterpret_cast<const NGL_IMAGE_DRAW_CONTEXT *>(imageContext);
    }
};

static_assert(sizeof(NGL_DRAW_CONTEXT) == 3796, "the drawing context record is 3796 bytes");
static_assert(offsetof(NGL_DRAW_CONTEXT, spanShadeFn) == 30 * 4, "30 operation slots come first");
static_assert(offsetof(NGL_DRAW_CONTEXT, imageContext) == 36 * 4, "the image context follows the 36 slot words");
static_assert(offsetof(NGL_DRAW_CONTEXT, imageContext) % 16 == 0, "the image context is 16-byte aligned");
static_assert(offsetof(NGL_DRAW_CONTEXT, modelMatrix) == 36 * 4 + sizeof(NGL_IMAGE_DRAW_CONTEXT),
              "the 3D state follows the image context");
static_assert(offsetof(NGL_DRAW_CONTEXT, centreX) == offsetof(NGL_DRAW_CONTEXT, modelMatrix) + 15 * 4,
              "the projection follows the model transform");
static_assert(offsetof(NGL_DRAW_CONTEXT, renderFlags) == offsetof(NGL_DRAW_CONTEXT, centreX) + 6 * 4,
              "the render flags follow the projection and viewport");
static_assert(offsetof(NGL_DRAW_CONTEXT, viewMatrix) == offsetof(NGL_DRAW_CONTEXT, renderFlags) + 5 * 4,
              "the view transform follows the depth range");
static_assert(offsetof(NGL_DRAW_CONTEXT, lights) == offsetof(NGL_DRAW_CONTEXT, viewMatrix) + 18 * 4,
              "the light state follows the view words");

// A new context without a target: the x87 slot set, surfaceFlagMask
// 0xFFFFFF8F, depth range 1 .. 2^32.  Null when no heap can be had.
NSL_API NGL_DRAW_CONTEXT *nglCreateDrawContext();
