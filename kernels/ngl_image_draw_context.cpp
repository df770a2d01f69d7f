/*
 * Builds drawing contexts and moves them from one target to the next. A record is allocated in a
 * heap of its own, gets its operation slots filled and then waits for AttachTarget, which supplies
 * the target, the clip, the span table and the line buffer. The execute slots guard the order of
 * calls: creation, attaching and the two begin routines put placeholder routines there, which stay
 * until a preparation stores a real one.
 */
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "base/qvx_library.h"
#include "kernels/ngl_primitive_prepare.h"

#include <cstring>

namespace {

constexpr uint32_t kInitialHeapSize = 8192;
constexpr uint32_t kSpanRowBytes = 48;
constexpr uint32_t kSpanTableExtra = 56;
constexpr uint32_t kLineBufferExtra = 32;
// Heap blocks are 8-byte aligned: 8 more bytes leave room to start the
// record or buffer on a 16-byte boundary.
constexpr uint32_t kAlignSlack = 8;
constexpr uint32_t kEmptySpanTable = 0x80000000u;

template <typename T> T *Align16(void *raw)
{
    // Rounds up to the next multiple of 16: 0x1008 becomes 0x1010 and 0x1010 stays. An 8-byte
    // aligned block therefore moves by 8 bytes at most, which kAlignSlack covers.
    return reinterpret_cast<T *>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
}

int32_t Clamp(int32_t v, int32_t low, int32_t high)
{
    return v < low ? low : (v > high ? high : v);
}

void FreeTargetTables(NGL_IMAGE_DRAW_CONTEXT *context)
{
    nslHeapFree(context->heap, context->spanTable, 0);
    nslHeapFree(context->heap, context->lineBufferRaw, 0);
    context->spanTable = nullptr;
    context->lineBufferRaw = nullptr;
    context->lineBuffer = nullptr;
}

void ResetExecuteSlots(NGL_IMAGE_DRAW_CONTEXT *context)
{
    context->DrawImage = nglImageDrawNotPrepared;
    context->DrawPrimitive = nglPrimitiveNotPrepared;
    context->DrawPrimitiveFrame = nglPrimitiveNotPrepared;
}

// The record lies in the heap destroyed here, so the context pointer is dead after the call. A
// null context counts as success.
int32_t Release(NGL_IMAGE_DRAW_CONTEXT *context)
{
    if (context != nullptr)
        nslHeapDestroy(context->heap);
    return 0;
}

int32_t AttachTarget(NGL_IMAGE_DRAW_CONTEXT *context, NGL_IMAGE_INFO *target, const NGL_RECT *clip,
                     NGL_IMAGE_INFO *zBuffer)
{
    // The previous target's tables are kept for this one when large enough.
    void *heldTable = context->spanTable, *heldLine = context->lineBufferRaw;
    // The members are cleared before FreeTargetTables runs; otherwise it would free the two blocks
    // now held for reuse.
    context->spanTable = nullptr;
    context->lineBufferRaw = nullptr;
    FreeTargetTables(context);
    // Whatever was prepared belongs to the previous target and its tables.
    ResetExecuteSlots(context);
    context->target = target;
    context->zBuffer = zBuffer;

    void *table = nullptr, *line = nullptr;
    // The z-buffer must match the target's size because both are addressed with the same row and
    // column.
    const bool bUsable = target != nullptr &&
                         (zBuffer == nullptr || (zBuffer->width == target->width && zBuffer->height == target->height));
    if (bUsable && target->width > 0 && target->height > 0)
    {
        // The product is formed in 64 bits so that a huge height reaches the block limit test
        // unwrapped. A height of 600 asks for 600 * 48 + 56 = 28856 bytes.
        table = nglTakeOrAllocateBlock(context->heap, &heldTable,
                                       uint64_t(target->height) * kSpanRowBytes + kSpanTableExtra);
        line = nglTakeOrAllocateBlock(context->heap, &heldLine,
                                      uint64_t(target->width) * 4 + kLineBufferExtra + kAlignSlack);
    }
    // A block that was reused has left its held pointer null; what is still held here was too
    // small or is not needed, and goes back to the heap.
    nslHeapFree(context->heap, heldTable, 0);
    nslHeapFree(context->heap, heldLine, 0);
    if (!bUsable)
        return 1;
    // A target of zero or negative width or height also ends here, since no block was requested
    // for it.
    if (table == nullptr || line == nullptr)
    {
        // No tables, no target: nothing can be prepared on this context.
        nslHeapFree(context->heap, table, 0);
        nslHeapFree(context->heap, line, 0);
        context->target = nullptr;
        context->zBuffer = nullptr;
        return 1;
    }
    // A reused block still contains the previous target's rows, so its first word is marked empty
    // before the table is published.
    std::memcpy(table, &kEmptySpanTable, 4);
    context->spanTable = static_cast<NGL_SPAN_TABLE *>(table);
    context->lineBufferRaw = line;
    context->lineBuffer = Align16<uint8_t>(line);

    if (clip != nullptr)
    {
        // A rectangle given with its sides swapped is put in order first.
        const int32_t left = clip->left < clip->right ? clip->left : clip->right;
        const int32_t right = clip->left < clip->right ? clip->right : clip->left;
        const int32_t top = clip->top < clip->bottom ? clip->top : clip->bottom;
        const int32_t bottom = clip->top < clip->bottom ? clip->bottom : clip->top;
        // The bounds are inclusive, hence width - 1. On a target 640 wide, a clip of -5 to 700
        // becomes 0 to 639.
        context->clipLeft = Clamp(left, 0, target->width - 1);
        context->clipRight = Clamp(right, 0, target->width - 1);
        context->clipTop = Clamp(top, 0, target->height - 1);
        context->clipBottom = Clamp(bottom, 0, target->height - 1);
    }
    else
    {
        context->clipLeft = 0;
        context->clipTop = 0;
        context->clipRight = target->width - 1;
        context->clipBottom = target->height - 1;
    }
    return 0;
}

int32_t GetTarget(NGL_IMAGE_DRAW_CONTEXT *context, NGL_IMAGE_DRAW_TARGET *out)
{
    if (out == nullptr)
        return 1;
    out->target = context->target;
    out->clipLeft = context->clipLeft;
    out->clipTop = context->clipTop;
    out->clipRight = context->clipRight;
    out->clipBottom = context->clipBottom;
    out->zBuffer = context->zBuffer;
    return 0;
}

uint32_t GetDrawFlags(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return context->contextFlags;
}

int32_t SetDrawFlags(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t flags)
{
    // Other bits are dropped without an error: 0x31 is stored as 0x30. Both smoothing flags may be
    // set together.
    context->contextFlags = flags & NGL_DRAW_CONTEXT_FLAGS;
    return 0;
}

int32_t GetOrigin(NGL_IMAGE_DRAW_CONTEXT *context, NGL_POINT *out)
{
    if (out == nullptr)
        return 1;
    out->x = context->originX;
    out->y = context->originY;
    return 0;
}

int32_t SetOrigin(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_POINT *origin)
{
    if (origin == nullptr)
        return 1;
    // The origin survives AttachTarget, which resets the clip but not this offset.
    context->originX = origin->x;
    context->originY = origin->y;
    return 0;
}

} // namespace

NSL_API int32_t nglImageDrawNotPrepared(NGL_IMAGE_DRAW_CONTEXT *)
{
    return -1;
}

NSL_API int32_t nglPrimitiveNotPrepared(NGL_IMAGE_DRAW_CONTEXT *)
{
    return 1;
}

NSL_API int32_t nglDrawNothing(NGL_IMAGE_DRAW_CONTEXT *)
{
    return 0;
}

NSL_API void nglBeginImagePreparation(NGL_IMAGE_DRAW_CONTEXT *context)
{
    ResetExecuteSlots(context);
}

NSL_API void nglBeginPrimitivePreparation(NGL_IMAGE_DRAW_CONTEXT *context)
{
    context->DrawImage = nglImageDrawNotPrepared;
    // A preparation that finds everything clipped away can simply return, and executing it then
    // succeeds without drawing.
    context->DrawPrimitive = nglDrawNothing;
    context->DrawPrimitiveFrame = nglDrawNothing;
}

// Target, tables, clip and origin are not set here, so the record must arrive zero-filled:
// AttachTarget treats a non-null spanTable as a block it may reuse.
NSL_API void nglInitializeImageDrawContext(NGL_IMAGE_DRAW_CONTEXT *context, NSLHEAP heap)
{
    context->Release = Release;
    context->AttachTarget = AttachTarget;
    context->GetTarget = GetTarget;
    context->GetDrawFlags = GetDrawFlags;
    context->SetDrawFlags = SetDrawFlags;
    context->GetOrigin = GetOrigin;
    context->SetOrigin = SetOrigin;
    context->slot7 = nullptr;
    context->PrepareDrawImage = nglPrepareDrawImage;
    context->slot10 = nullptr;
    context->PrepareLine = nglPrepareLine;
    context->PrepareFillRect = nglPrepareFillRect;
    context->PrepareEllipse = nglPrepareEllipse;
    context->PreparePolygon = nglPreparePolygon;
    ResetExecuteSlots(context);
    context->contextFlags = 0;
    context->heap = heap;
}

NSL_API void *nglAllocateContextRecord(uint32_t bytes, NSLHEAP *heap)
{
    *heap = nullptr;
    NSLHEAP shared = qvxGetImageGlobalHeap();
    if (shared == nullptr)
        return nullptr;
    NSLHEAP own = nslHeapCreate(kInitialHeapSize, 0, NSL_HEAP_NO_LOCK, shared);
    if (own == nullptr)
        return nullptr;
    void *raw = nslHeapAllocate(own, bytes + kAlignSlack, NSL_HEAP_ZERO_FILL);
    if (raw == nullptr)
    {
        // Without a record nobody would own the new heap, so it is destroyed, and *heap stays
        // null.
        nslHeapDestroy(own);
        return nullptr;
    }
    *heap = own;
    return Align16<void>(raw);
}

NSL_API NGL_IMAGE_DRAW_CONTEXT *nglCreateImageDrawContext()
{
    NSLHEAP heap;
    auto *context =
        static_cast<NGL_IMAGE_DRAW_CONTEXT *>(nglAllocateContextRecord(sizeof(NGL_IMAGE_DRAW_CONTEXT), &heap));
    if (context != nullptr)
        nglInitializeImageDrawContext(context, heap);
    return context;
}
