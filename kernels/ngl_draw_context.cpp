/*
 * Creates drawing contexts and keeps their state: target, clip, line and column buffers, lights,
 * transforms and flags. A context is a record of routine slots with an image draw context embedded
 * in it, whose heap supplies the buffers and light records. After creation AttachTarget gives it a
 * target and resets the view transform and lights, so those are set after each attach.
 * CopyStateFrom runs the same attach and then copies the rest from another context. The processor
 * flags choose between the SSE and FPU routines.
 */
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_draw_context_slots.h"
#include "kernels/ngl_ray_trace.h"

#include "base/nsl_processor.h"
#include "base/qvx_library.h"

#include <algorithm>
#include <cstring>

namespace {

// Heap blocks are 8-byte aligned: 8 more bytes leave room to start a record
// or buffer on a 16-byte boundary.
constexpr uint32_t kAlignSlack = 8;
// This extra is in bytes, while the column extra counts entries of 12 or 44 bytes and the row
// extra counts 4-byte table words.
constexpr uint32_t kLineBufferExtra = 64;
constexpr uint32_t kColumnExtra = 16;
constexpr uint32_t kRowClaimExtra = 16;
constexpr float kDefaultFar = 4294967296.0f;

// Rounds up to the next multiple of 16. From an 8-byte aligned block that moves the start by 0 or
// 8 bytes, which kAlignSlack covers. The raw pointer must be kept as well, since it is the one to
// free.
template <typename T> T *Align16(void *raw)
{
    return reinterpret_cast<T *>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
}

// A block of bytes from the context heap, or null; sizes are computed in 64
// bits and anything no image block could hold is refused.
void *Allocate(NGL_DRAW_CONTEXT *context, uint64_t bytes)
{
    if (bytes > kNglImageBlockLimit)
        return nullptr;
    return nslHeapAllocate(context->ImageContext()->heap, uint32_t(bytes), 0);
}

// Callers pass null for blocks they do not hold, so this relies on nslHeapFree accepting null.
void Free(NGL_DRAW_CONTEXT *context, void *block)
{
    nslHeapFree(context->ImageContext()->heap, block, 0);
}

// The image context's own attach and origin routines, which the full
// context's replacements call; read once from a probe record.
struct ImageRoutines
{
    int32_t (*attachTarget)(NGL_IMAGE_DRAW_CONTEXT *, NGL_IMAGE_INFO *, const NGL_RECT *, NGL_IMAGE_INFO *);
    int32_t (*setOrigin)(NGL_IMAGE_DRAW_CONTEXT *, const NGL_POINT *);
};

const ImageRoutines &OriginalImageRoutines()
{
    static const ImageRoutines routines = [] {
        // The probe exists just to have its slots filled in: it gets no heap and no target, and
        // the two routine pointers are copied out of it once.
        static NGL_IMAGE_DRAW_CONTEXT probe;
        nglInitializeImageDrawContext(&probe, nullptr);
        return ImageRoutines{probe.AttachTarget, probe.SetOrigin};
    }();
    return routines;
}

// Goes round the AttachTarget slot of the embedded image context, which nglCreateDrawContext
// replaces with a routine that does nothing.
int32_t ImageAttach(NGL_IMAGE_DRAW_CONTEXT *image, NGL_IMAGE_INFO *target, const NGL_RECT *clip,
                    NGL_IMAGE_INFO *zBuffer)
{
    return OriginalImageRoutines().attachTarget(image, target, clip, zBuffer);
}

// Steps back from the embedded image context to the record around it. This is valid only for an
// image context that lies inside an NGL_DRAW_CONTEXT, so ImageSetOrigin must not be installed in a
// standalone one.
NGL_DRAW_CONTEXT *FullContext(NGL_IMAGE_DRAW_CONTEXT *image)
{
    return reinterpret_cast<NGL_DRAW_CONTEXT *>(reinterpret_cast<uint8_t *>(image) -
                                                offsetof(NGL_DRAW_CONTEXT, imageContext));
}

// Fills the Release slot of the embedded image context. The heap belongs to the whole context and
// goes with its own Release, so a caller holding the pointer from GetImageDrawContext cannot end
// it early.
int32_t ImageSlotDoesNothing(NGL_IMAGE_DRAW_CONTEXT *)
{
    return 0;
}

// Reports success but attaches nothing: the target has to change together with the buffers and the
// centre, which the full context's AttachTarget takes care of.
int32_t ImageAttachDoesNothing(NGL_IMAGE_DRAW_CONTEXT *, NGL_IMAGE_INFO *, const NGL_RECT *, NGL_IMAGE_INFO *)
{
    return 0;
}

// The centre is the viewport centre moved by the image origin: a viewport x of 320 with an origin
// of -100 gives 220. It is a stored copy, so this must run whenever the viewport or the origin
// changes.
void UpdateCentre(NGL_DRAW_CONTEXT *context)
{
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    context->centreX = context->viewport[0] + float(image->originX);
    context->centreY = context->viewport[1] + float(image->originY);
    context->scale = context->viewport[2];
}

// The image context's origin also moves the projection centre.
int32_t ImageSetOrigin(NGL_IMAGE_DRAW_CONTEXT *image, const NGL_POINT *origin)
{
    // The origin has to be stored first, because UpdateCentre reads it back from the image
    // context.
    const int32_t result = OriginalImageRoutines().setOrigin(image, origin);
    UpdateCentre(FullContext(image));
    return result;
}

void SetIdentity(float *rows)
{
    // The matrix is three rows of four floats, so the diagonal lies at 0, 5 and 10.
    std::memset(rows, 0, 12 * sizeof(float));
    rows[0] = rows[5] = rows[10] = 1.0f;
}

// Drops the records, their pointers and the counts; the other fields of the light state keep their
// values.
void FreeLights(NGL_DRAW_CONTEXT *context)
{
    Free(context, context->directionalLightsRaw);
    Free(context, context->pointLightsRaw);
    context->directionalLightsRaw = context->pointLightsRaw = nullptr;
    context->lights.directionalLights = nullptr;
    context->lights.pointLights = nullptr;
    context->lights.directionalLightCount = context->lights.pointLightCount = 0;
}

// Frees through the raw pointers and clears the aligned ones with them, since those point into the
// same blocks. The ray scene is released here too, so it does not outlive a change of target.
void FreeTargetBuffers(NGL_DRAW_CONTEXT *context)
{
    Free(context, context->lineBufferRaw);
    Free(context, context->columnBuffer12Raw);
    Free(context, context->columnBuffer44Raw);
    Free(context, context->claimTable);
    context->lineBuffer = context->columnBuffer12 = context->columnBuffer44 = nullptr;
    context->lineBufferRaw = context->columnBuffer12Raw = context->columnBuffer44Raw = nullptr;
    context->claimTable = nullptr;
    nglReleaseRayScene(context);
}

// Light record arrays for count entries, 16-byte aligned, or false when the
// heap cannot supply them (nothing is then allocated).
bool AllocateLights(NGL_DRAW_CONTEXT *context, uint32_t directional, uint32_t point, void **directionalRaw,
                    void **pointRaw)
{
    *directionalRaw = *pointRaw = nullptr;
    if (directional != 0)
        *directionalRaw = Allocate(context, uint64_t(directional) * sizeof(NGL_DIRECTIONAL_LIGHT) + kAlignSlack);
    if (point != 0)
        *pointRaw = Allocate(context, uint64_t(point) * sizeof(NGL_POINT_LIGHT) + kAlignSlack);
    // A null pointer is a failure only where the count is not 0; a kind without lights simply has
    // no block.
    if ((directional != 0 && *directionalRaw == nullptr) || (point != 0 && *pointRaw == nullptr))
    {
        Free(context, *directionalRaw);
        Free(context, *pointRaw);
        *directionalRaw = *pointRaw = nullptr;
        return false;
    }
    return true;
}

void ClearSlotKernels(NGL_DRAW_CONTEXT *context)
{
    context->spanShadeFn = context->spanWriteFn = context->spanEdgeFn = nullptr;
    context->spanTexelFn = nullptr;
    context->pixelShaderFn = nullptr;
}

int32_t Release(NGL_DRAW_CONTEXT *context)
{
    if (context == nullptr)
        return 0;
    // The heap handle is stored in the context, so it is read before anything is destroyed. The
    // buffers and lights are not freed one by one: they go with their heap.
    NSLHEAP heap = context->ImageContext()->heap;
    nslStackHeapDestroy(context->stackHeap);
    nslHeapDestroy(heap);
    return 0;
}

// Attaches a target and brings the per-target state to its defaults. Returns 0, or 1 when the
// image attach or a buffer allocation fails; by then the old target's buffers, lights and ray
// scene are gone in either case.
int32_t AttachTarget(NGL_DRAW_CONTEXT *context, NGL_IMAGE_INFO *target, const NGL_RECT *clip,
                     NGL_IMAGE_INFO *zBuffer, const float *viewport)
{
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    // The previous target's buffers are kept for this one when large enough.
    void *held[4] = {context->lineBufferRaw, context->columnBuffer12Raw, context->columnBuffer44Raw,
                     context->claimTable};
    // The raw pointers are cleared first so that FreeTargetBuffers resets the aligned pointers and
    // the ray scene without freeing the blocks now in held.
    context->lineBufferRaw = context->columnBuffer12Raw = context->columnBuffer44Raw = nullptr;
    context->claimTable = nullptr;
    FreeTargetBuffers(context);
    FreeLights(context);
    // A primitive prepared for the old target must not be drawn into the new one, so the draw slot
    // goes back to the routine for the unprepared state.
    context->DrawPreparedPrimitive = nglDrawPreparedNotPrepared;
    context->currentPrimitive = nullptr;
    if (ImageAttach(image, target, clip, zBuffer) != 0)
    {
        // The blocks in held are no longer reachable from the context, so they have to be freed
        // here.
        for (void *block : held)
            Free(context, block);
        return 1;
    }
    nglSelectDrawContextVariant(context);

    if (viewport != nullptr)
        std::memcpy(context->viewport, viewport, sizeof context->viewport);
    else
    {
        // Without a viewport the centre is the middle of the target and the scale its width: 640
        // by 480 gives 320, 240 and 640.
        context->viewport[0] = float(target->width) * 0.5f;
        context->viewport[1] = float(target->height) * 0.5f;
        context->viewport[2] = float(target->width);
    }
    UpdateCentre(context);

    SetIdentity(context->viewMatrix);
    std::memset(context->viewData, 0, sizeof context->viewData);

    // Sizes are worked out in 64 bits so that the products cannot wrap. A 640 by 480 target asks
    // for 2632, 7880 and 28872 bytes and a claim table of 1984.
    const uint64_t width = uint64_t(uint32_t(target->width)), height = uint64_t(uint32_t(target->height));
    const NSLHEAP heap = image->heap;
    context->lineBufferRaw = nglTakeOrAllocateBlock(heap, &held[0], width * 4 + kLineBufferExtra + kAlignSlack);
    context->columnBuffer12Raw = nglTakeOrAllocateBlock(heap, &held[1], (width + kColumnExtra) * 12 + kAlignSlack);
    context->columnBuffer44Raw = nglTakeOrAllocateBlock(heap, &held[2], (width + kColumnExtra) * 44 + kAlignSlack);
    context->claimTable =
        static_cast<uint32_t *>(nglTakeOrAllocateBlock(heap, &held[3], (height + kRowClaimExtra) * 4));
    // Frees the old blocks that were not reused. This relies on nglTakeOrAllocateBlock clearing
    // the held entry of a block it hands back; otherwise a buffer in use would be freed here.
    for (void *block : held)
        Free(context, block);
    if (context->lineBufferRaw == nullptr || context->columnBuffer12Raw == nullptr ||
        context->columnBuffer44Raw == nullptr || context->claimTable == nullptr)
    {
        // Without its buffers the context has no target.
        FreeTargetBuffers(context);
        ImageAttach(image, nullptr, nullptr, nullptr);
        return 1;
    }
    context->lineBuffer = Align16<uint8_t>(context->lineBufferRaw);
    context->columnBuffer12 = Align16<uint8_t>(context->columnBuffer12Raw);
    context->columnBuffer44 = Align16<uint8_t>(context->columnBuffer44Raw);
    // A reused block still holds the claims of the previous target, so the whole table is cleared,
    // extra rows included, and the position starts again at 0.
    std::memset(context->claimTable, 0, size_t((height + kRowClaimExtra) * 4));
    context->claimPosition = 0;
    return 0;
}

// Makes this context draw to the source's target within the source's clip, narrowed by clip when
// given. A result of 1 means either that the attach failed or that the band was empty; in the
// second case the state has still been copied in full.
int32_t CopyStateFrom(NGL_DRAW_CONTEXT *context, NGL_DRAW_CONTEXT *source, const NGL_RECT *clip)
{
    const NGL_IMAGE_DRAW_CONTEXT *from = source->ImageContext();
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    NGL_RECT band = {from->clipLeft, from->clipTop, from->clipRight, from->clipBottom};
    bool empty = false;
    if (clip != nullptr)
    {
        band.left = std::max(band.left, clip->left);
        band.top = std::max(band.top, clip->top);
        band.right = std::min(band.right, clip->right);
        band.bottom = std::min(band.bottom, clip->bottom);
    }
    // An inverted band is collapsed to zero width so that the attach gets ordered edges. A source
    // clip of 0 to 640 cut with 700 to 800 gives 700 to 640, which becomes 700 to 700.
    if (band.left > band.right)
    {
        band.right = band.left;
        empty = true;
    }
    if (band.top > band.bottom)
    {
        band.bottom = band.top;
        empty = true;
    }

    // The source's lights are measured before anything of this context
    // changes: each copy owns its records.
    const uint32_t directional = source->lights.directionalLightCount;
    const uint32_t point = source->lights.pointLightCount;

    // The origin goes in before the attach because UpdateCentre, called there, adds it to the
    // viewport.
    image->originX = from->originX;
    image->originY = from->originY;
    image->contextFlags = from->contextFlags;
    const float viewport[3] = {source->viewport[0], source->viewport[1], source->viewport[2]};
    const int32_t attached = context->AttachTarget(context, from->target, &band, from->zBuffer, viewport);
    if (attached != 0)
        return attached;

    // Everything from here on must follow the attach, which would otherwise reset the lights and
    // the view transform again.
    context->renderFlags = source->renderFlags;
    context->surfaceFlagMask = source->surfaceFlagMask;
    context->surfaceFlagForce = source->surfaceFlagForce;
    context->zNear = source->zNear;
    context->zFar = source->zFar;
    void *directionalRaw = nullptr, *pointRaw = nullptr;
    // This copy still points at the source's records. Both pointers are replaced below before the
    // state is stored, or two contexts would share one set of records.
    NGL_LIGHT_STATE lights = source->lights;
    if (AllocateLights(context, directional, point, &directionalRaw, &pointRaw))
    {
        lights.directionalLights = directional != 0 ? Align16<NGL_DIRECTIONAL_LIGHT>(directionalRaw) : nullptr;
        lights.pointLights = point != 0 ? Align16<NGL_POINT_LIGHT>(pointRaw) : nullptr;
        if (directional != 0)
            std::memcpy(lights.directionalLights, source->lights.directionalLights,
                        directional * sizeof(NGL_DIRECTIONAL_LIGHT));
        if (point != 0)
            std::memcpy(lights.pointLights, source->lights.pointLights, point * sizeof(NGL_POINT_LIGHT));
        context->directionalLightsRaw = directionalRaw;
        context->pointLightsRaw = pointRaw;
    }
    else
    {
        // No room for the records: ambient light and fog only.
        lights.directionalLightCount = lights.pointLightCount = 0;
        lights.directionalLights = nullptr;
        lights.pointLights = nullptr;
    }
    context->lights = lights;
    std::memcpy(context->viewMatrix, source->viewMatrix, sizeof context->viewMatrix);
    std::memcpy(context->viewData, source->viewData, 3 * sizeof(uint32_t));
    // The SSE set also takes the ray settings and copies of the caster and
    // reflector packets; the set without SSE has no ray state to take.
    const NGL_RAY_CAST_PARAMETERS rays = source->rayParameters;
    if (context->SetRayCastParameters(context, &rays) == 0)
        nglCopyRayScene(context, source);
    return empty ? 1 : 0;
}

const float *GetViewport(NGL_DRAW_CONTEXT *context)
{
    return context->viewport;
}

NGL_IMAGE_DRAW_CONTEXT *GetImageDrawContext(NGL_DRAW_CONTEXT *context)
{
    return context->ImageContext();
}

uint32_t GetRenderFlags(NGL_DRAW_CONTEXT *context)
{
    return context->renderFlags;
}

// Stores the flags and derives from them the mask and the forced bits that
// nglEffectiveSurfaceFlags applies to each surface. The ray flags are read as they stand at this
// call.
int32_t SetRenderFlags(NGL_DRAW_CONTEXT *context, uint32_t flags)
{
    // Without SSE2 the double-precision bit is dropped before storing, so GetRenderFlags can
    // return less than was passed in.
    if ((nglGetProcessorType() & NSL_PROCESSOR_SSE2) == 0)
        flags &= ~NGL_RENDER_DOUBLE_PRECISION;
    context->renderFlags = flags;
    uint32_t force = flags & NGL_RENDER_FORCED_SURFACE_BITS;
    uint32_t mask = 0xFFFFFFFFu;
    if ((flags & NGL_RENDER_ALLOW_FILTERING) == 0)
        mask &= ~uint32_t(N3D_SURFACE_FILTERED);
    const uint32_t rayFlags = context->rayParameters.rayFlags;
    // Each pair is a ray flag and the surface bit that depends on it. With ray flags of 0x01, bit
    // 0x10 may stay while 0x20 and 0x40 are masked out, even when the render flags force them.
    static const uint32_t kRayBits[3][2] = {{0x01, 0x10}, {0x10, 0x20}, {0x20, 0x40}};
    for (const auto &bits : kRayBits)
        if ((rayFlags & bits[0]) == 0)
        {
            mask &= ~bits[1];
            force &= ~bits[1];
        }
    context->surfaceFlagMask = mask;
    context->surfaceFlagForce = force;
    return 0;
}

// A null translation counts as zero and a null scale as none. The scale multiplies the matrix
// columns, so it acts on the vertex before the rotation: a scale of 2 in x doubles entries 0, 4
// and 8.
int32_t SetModelTransformFpu(NGL_DRAW_CONTEXT *context, const float *matrix, const float *translation,
                             const float *scale)
{
    for (int i = 0; i < 3; ++i)
        context->modelTranslation[i] = translation != nullptr ? translation[i] : 0.0f;
    std::memcpy(context->modelMatrix, matrix, sizeof context->modelMatrix);
    if (scale != nullptr)
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                context->modelMatrix[4 * row + column] *= scale[column];
    return 0;
}

int32_t TransformVerticesFpu(NGL_DRAW_CONTEXT *context, float *out, const float *in, uint32_t count)
{
    const float *m = context->modelMatrix, *t = context->modelTranslation;
    for (uint32_t i = 0; i < count; ++i, in += 4, out += 4)
    {
        // All four floats are read before any is written, so out may be the same array as in. The
        // fourth passes through unchanged, and the translation comes from its own vector, not from
        // the fourth matrix column.
        const float x = in[0], y = in[1], z = in[2], w = in[3];
        for (int row = 0; row < 3; ++row)
            out[row] = m[4 * row] * x + m[4 * row + 1] * y + m[4 * row + 2] * z + t[row];
        out[3] = w;
    }
    return 0;
}

int32_t SetDepthRange(NGL_DRAW_CONTEXT *context, float zNear, float zFar)
{
    context->zNear = zNear;
    context->zFar = zFar;
    return 0;
}

// Stores the inverse of the camera's 3 by 3 part as the view matrix. Either argument may be null,
// which leaves its part as it was. The camera matrix must be invertible, since its determinant is
// the divisor, and its fourth column is not read.
int32_t SetViewTransform(NGL_DRAW_CONTEXT *context, const float *camera, const uint32_t *viewData)
{
    if (viewData != nullptr)
        std::memcpy(context->viewData, viewData, sizeof context->viewData);
    if (camera != nullptr)
    {
        auto a = [camera](int row, int column) { return double(camera[4 * row + column]); };
        double cofactor[3][3];
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
            {
                // Taking the two other rows and columns in cyclic order builds the sign into the
                // cofactor: row 0, column 1 gives a(1,2) * a(2,0) - a(1,0) * a(2,2), already
                // negated.
                const int r1 = (row + 1) % 3, r2 = (row + 2) % 3;
                const int c1 = (column + 1) % 3, c2 = (column + 2) % 3;
                cofactor[row][column] = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
            }
        const double determinant = a(0, 0) * cofactor[0][0] + a(0, 1) * cofactor[0][1] + a(0, 2) * cofactor[0][2];
        // The inverse is the transposed cofactor matrix over the determinant.
        for (int row = 0; row < 3; ++row)
        {
            for (int column = 0; column < 3; ++column)
                context->viewMatrix[4 * row + column] = float(cofactor[column][row] / determinant);
            context->viewMatrix[4 * row + 3] = 0.0f;
        }
    }
    return 0;
}

// Replaces all lights in two passes: the entries are counted by kind, then written into arrays of
// exactly that size. Null entries count as no lights, which removes the present ones.
int32_t SetLights(NGL_DRAW_CONTEXT *context, uint32_t, uint32_t count, const NGL_LIGHT_ENTRY *entries)
{
    if (entries == nullptr)
        count = 0;
    uint32_t directional = 0, point = 0;
    nglCountLights(count, entries, &directional, &point);
    void *directionalRaw = nullptr, *pointRaw = nullptr;
    if (!AllocateLights(context, directional, point, &directionalRaw, &pointRaw))
        return 0; // the heap is exhausted: the lights stay as they were
    // The old records are freed only once the new ones have been allocated, which is what lets a
    // failed call leave the lights untouched.
    FreeLights(context);
    context->directionalLightsRaw = directionalRaw;
    context->pointLightsRaw = pointRaw;
    nglBuildLights(&context->lights, count, entries,
                   directional != 0 ? Align16<NGL_DIRECTIONAL_LIGHT>(directionalRaw) : nullptr,
                   point != 0 ? Align16<NGL_POINT_LIGHT>(pointRaw) : nullptr);
    return 0;
}

} // namespace

// Applies the mask first and the forced bits second, so forcing wins over masking. A surface whose
// low byte is 0 keeps it at 0: with 0x10 forced, 0x01 can become 0x11, but 0x100 does not gain the
// bit.
uint32_t nglEffectiveSurfaceFlags(const NGL_DRAW_CONTEXT *context, uint32_t surfaceFlags)
{
    uint32_t flags = (surfaceFlags & context->surfaceFlagMask) | context->surfaceFlagForce;
    if ((surfaceFlags & 0xFF) == 0)
        flags &= ~0xFFu;
    return flags;
}

// Both branches fill the same slots, so no routine of one set is left beside the other. It runs at
// creation and again on each successful image attach, which undoes any change made to these slots
// in between.
void nglSelectDrawContextVariant(NGL_DRAW_CONTEXT *context)
{
    if ((nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0)
    {
        context->SetModelTransform = nglSetModelTransformSse;
        context->TransformVertices = nglTransformVerticesSse;
        context->PreparePrimitive = nglPreparePrimitiveSse;
        context->ProjectPrimitive = nglProjectPrimitiveSse;
        context->ModulatePrimitive = nglModulatePrimitiveSse;
        context->GetPrimitivesRect = nglGetPrimitivesRect;
        context->LightVertices = nglLightVerticesSlotSse;
        context->ProjectVertices = nglProjectVerticesSlotSse;
        context->PrepareDrawPrimitive = nglPrepareDrawPrimitiveSse;
        context->PreparePrimitiveEx = nglPreparePrimitiveExSse;
        nglSelectRayTraceSlots(context, true);
        return;
    }
    context->SetModelTransform = SetModelTransformFpu;
    context->TransformVertices = TransformVerticesFpu;
    context->PreparePrimitive = nglPreparePrimitiveFpu;
    context->ProjectPrimitive = nglProjectPrimitiveFpu;
    context->ModulatePrimitive = nglModulatePrimitiveSlot;
    context->GetPrimitivesRect = nglGetPrimitivesRect;
    context->LightVertices = nglLightVerticesSlotFpu;
    context->ProjectVertices = nglProjectVerticesSlotFpu;
    context->PrepareDrawPrimitive = nglPrepareDrawPrimitiveFpu;
    context->PreparePrimitiveEx = nglPreparePrimitiveExFpu;
    nglSelectRayTraceSlots(context, false);
}

// Returns a context without target, buffers or lights, or null when the record cannot be had.
// AttachTarget has to succeed before the buffers exist.
NSL_API NGL_DRAW_CONTEXT *nglCreateDrawContext()
{
    NSLHEAP heap;
    auto *context = static_cast<NGL_DRAW_CONTEXT *>(nglAllocateContextRecord(sizeof(NGL_DRAW_CONTEXT), &heap));
    if (context == nullptr)
        return nullptr;

    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    // This fills in the image context's own routines, so it must come before the three
    // replacements below or it would overwrite them.
    nglInitializeImageDrawContext(image, heap);
    image->Release = ImageSlotDoesNothing;
    image->AttachTarget = ImageAttachDoesNothing;
    image->SetOrigin = ImageSetOrigin;

    context->Release = Release;
    context->AttachTarget = AttachTarget;
    context->CopyStateFrom = CopyStateFrom;
    context->GetViewport = GetViewport;
    context->GetImageDrawContext = GetImageDrawContext;
    context->GetRenderFlags = GetRenderFlags;
    context->SetRenderFlags = SetRenderFlags;
    context->SetDepthRange = SetDepthRange;
    context->SetViewTransform = SetViewTransform;
    context->SetLights = SetLights;
    context->SortPrimitives = nglSortPrimitivesSlot;
    context->DrawPrimitiveImmediate = nglDrawPrimitiveImmediate;
    context->DrawPreparedPrimitive = nglDrawPreparedNotPrepared;
    nglSelectDrawContextVariant(context);
    ClearSlotKernels(context);

    context->surfaceFlagMask = NGL_SURFACE_FLAG_MASK_DEFAULT;
    context->surfaceFlagForce = 0;
    context->zNear = 1.0f;
    context->zFar = kDefaultFar;
    return context;
}
