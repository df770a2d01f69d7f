// The previous generation's image drawing context: the software 2D renderer
// that draws images into an NGL_IMAGE_INFO target and fills lines,
// rectangles, ellipses and polygons.
//
// The record starts with 17 operation slots, each called with the context as
// its first argument.  Drawing is two-phase: a Prepare slot checks and clips
// the request, fills the context's tables and kernels and stores the routine
// that the matching execute slot (DrawImage, or DrawPrimitive and
// DrawPrimitiveFrame) then runs, as often as the caller wishes.  A
// preparation of either kind first resets every execute slot, so an execute
// slot never runs on tables that another preparation has since filled:
// before any preparation of its kind DrawImage returns -1 and the primitive
// slots return 1.
//
// The record and everything it allocates live in the context's own heap, a
// child of the shared image heap without a lock: one thread uses a context
// at a time.
#pragma once

#include "base/nsl_heap.h"
#include "kernels/ngl_image_buffer.h"

#include <cstddef>
#include <cstdint>

struct NGL_IMAGE_DRAW_CONTEXT;
struct NGL_DRAW_PARAM;
struct NGL_SPAN_TABLE;

// The out record of GetTarget: the target, the inclusive clip rectangle in
// target pixels and the z-buffer.
struct NGL_IMAGE_DRAW_TARGET
{
    NGL_IMAGE_INFO *target;
    int32_t clipLeft;
    int32_t clipTop;
    int32_t clipRight;
    int32_t clipBottom;
    NGL_IMAGE_INFO *zBuffer;
};

enum : uint32_t
{
    // Context flags: smooth (bilinear) sampling of transformed images asked
    // for, and forbidden.
    NGL_DRAW_SMOOTH = 0x10,
    NGL_DRAW_NO_SMOOTH = 0x20,
    NGL_DRAW_CONTEXT_FLAGS = NGL_DRAW_SMOOTH | NGL_DRAW_NO_SMOOTH,
};

// A 48-byte view header held inside a record: the first twelve words of
// NGL_IMAGE_INFO, passed to the image calls through Info().
struct NGL_IMAGE_VIEW
{
    uint32_t headerSize;
    uint32_t format;
    uint32_t reserved;
    uint8_t *pixels;
    uint32_t *palette;
    uint32_t paletteCount;
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;
    int32_t bytesPerLine;
    int32_t imageSize;
    uint32_t keyColor;

    NGL_IMAGE_INFO *Info() { return reinterpret_cast<NGL_IMAGE_INFO *>(this); }
    const NGL_IMAGE_INFO *Info() const { return reinterpret_cast<const NGL_IMAGE_INFO *>(this); }
};

static_assert(sizeof(NGL_IMAGE_VIEW) == NGL_IMAGE_VIEW_HEADER_SIZE, "a view header is twelve words");
static_assert(offsetof(NGL_IMAGE_VIEW, keyColor) == offsetof(NGL_IMAGE_INFO, keyColor) &&
                  offsetof(NGL_IMAGE_VIEW, bytesPerLine) == offsetof(NGL_IMAGE_INFO, bytesPerLine) &&
                  offsetof(NGL_IMAGE_VIEW, pixels) == offsetof(NGL_IMAGE_INFO, pixels),
              "a view mirrors the start of the full header");

typedef NGL_IMAGE_DRAW_CONTEXT NGLIDC;

// Kernels chosen by the preparations.  A fetch writes count 32-bit pixels to
// the line buffer (from sourceRow in 1:1 draws; transformed fetches step the
// context's running source coordinates); a filter works in place on the
// first count pixels of the line buffer; a combiner merges count source
// pixels into the target (and z) row; a span routine fills the inclusive
// run left..right of one target row, returning nonzero when it cannot serve
// the target's depth (which ends the fill).
typedef void (*NGLSampleKernel)(NGLIDC *context, int32_t count, const uint8_t *sourceRow);
typedef void (*NGLFilterKernel)(NGLIDC *context, int32_t count);
typedef void (*NGLCombineKernel)(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                 uint32_t *zRow);
typedef int32_t (*NGLSpanKernel)(NGLIDC *context, uint8_t *row, int32_t left, int32_t right);

struct alignas(16) NGL_IMAGE_DRAW_CONTEXT
{
    // Operation slots 0 to 16.
    int32_t (*Release)(NGLIDC *context);
    // target, clip or null (the whole target), z-buffer or null.
    int32_t (*AttachTarget)(NGLIDC *context, NGL_IMAGE_INFO *target, const NGL_RECT *clip,
                            NGL_IMAGE_INFO *zBuffer);
    int32_t (*GetTarget)(NGLIDC *context, NGL_IMAGE_DRAW_TARGET *out);
    uint32_t (*GetDrawFlags)(NGLIDC *context);
    int32_t (*SetDrawFlags)(NGLIDC *context, uint32_t flags);
    int32_t (*GetOrigin)(NGLIDC *context, NGL_POINT *out);
    int32_t (*SetOrigin)(NGLIDC *context, const NGL_POINT *origin);
    void *slot7; // empty, never called
    int32_t (*PrepareDrawImage)(NGLIDC *context, const NGL_DRAW_PARAM *request);
    int32_t (*DrawImage)(NGLIDC *context);
    void *slot10; // empty, never called
    int32_t (*PrepareLine)(NGLIDC *context, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint32_t color,
                           uint32_t transparency, uint32_t flags);
    int32_t (*PrepareFillRect)(NGLIDC *context, const NGL_RECT *rectangle, uint32_t color,
                               uint32_t transparency, uint32_t flags);
    int32_t (*PrepareEllipse)(NGLIDC *context, const NGL_POINT *centre, const NGL_POINT *radii, uint32_t color,
                              uint32_t transparency, uint32_t flags);
    int32_t (*PreparePolygon)(NGLIDC *context, const NGL_POINT *points, int32_t count, uint32_t color,
                              uint32_t transparency, uint32_t flags);
    int32_t (*DrawPrimitive)(NGLIDC *context);
    int32_t (*DrawPrimitiveFrame)(NGLIDC *context);

    // Kernels of the prepared draw.
    NGLSampleKernel sampleFn;
    NGLFilterKernel filterFn;
    NGLCombineKernel combineFn;
    NGLSpanKernel spanFn;

    uint32_t contextFlags;   // NGL_DRAW_SMOOTH, NGL_DRAW_NO_SMOOTH
    uint32_t alignToTable[2]; // puts colorTable on a 16-byte boundary

    // Coverage colour ramp or opacity-scaled palette: bytes blue, green, red,
    // alpha.
    uint32_t colorTable[256];
    // Per-operation byte tables: opacity and transparency scales, or the
    // per-channel tables of inverting primitives.
    uint8_t weightTable0[256];
    uint8_t weightTable1[256];
    uint8_t weightTable2[256];
    // Fill colour of blended primitives, premultiplied by opacity: blue,
    // green, red, alpha.
    uint32_t fillColor[4];
    // Outline drawer: the span row in hand and the two part spans (left
    // piece start and end, right piece start and end) of an outline row.
    const void *outlineRow;
    int32_t outlinePieces[4];

    int32_t originX; // added to every coordinate given to the context
    int32_t originY;
    // Source coordinates (16.16) at x = 0 of the first span row of a
    // transformed image draw, and the inverse affine map (16.16).
    int32_t uStart;
    int32_t vStart;
    int32_t dudx;
    int32_t dvdx;
    int32_t dudy;
    int32_t dvdy;
    uint32_t drawColor; // colour word of the current operation

    // Source wrap data of transformed draws, each item twice for 8-byte
    // loads: (width-1) XOR 0x7FFF and (height-1) XOR 0x7FFF; bytes per pixel
    // (low half) and pitch (high half); the source view's first pixel.
    uint16_t wrapSize[4];
    uint32_t wrapStep[2];
    const uint8_t *wrapPixels[2];

    NSLHEAP heap; // the context's heap; the record lives in it
    uint32_t savedFrame;

    NGL_IMAGE_INFO *target;
    int32_t clipLeft; // inclusive, in target pixels
    int32_t clipTop;
    int32_t clipRight;
    int32_t clipBottom;
    NGL_IMAGE_INFO *zBuffer;
    NGL_SPAN_TABLE *spanTable; // target height*48+56 bytes
    uint8_t **sourceRows;      // row addresses of sourceView
    uint8_t **rowTable;        // the context's own row table, or null
    uint32_t drawFlags;        // flags of the operation prepared or running

    // 48-byte views of the clipped target, z-buffer and source.
    NGL_IMAGE_VIEW targetView;
    NGL_IMAGE_VIEW zView;
    NGL_IMAGE_VIEW sourceView;

    uint32_t transparency; // 0 opaque to 255
    uint32_t drawParam32;  // the request's parameter word, for the kernels

    // Kernel scratch.
    int32_t rowCounters[4];
    uint8_t *savedRows[4];
    int32_t pixelStep; // bytes per target pixel
    uint32_t kernelScratch[15];

    // 16-byte aligned, target width*4+32 bytes; the address it was
    // allocated at.
    uint8_t *lineBuffer;
    void *lineBufferRaw;
};

// The unsigned depth test of one pixel: passes without a z row, or when the
// drawing depth is not greater than the stored one.
inline bool nglDepthPasses(const NGL_IMAGE_DRAW_CONTEXT *context, const uint32_t *zRow, int32_t x)
{
    return zRow == nullptr || context->drawParam32 <= zRow[x];
}

static_assert(sizeof(NGL_IMAGE_DRAW_CONTEXT) == 2288, "the image drawing context record is 2288 bytes");
static_assert(offsetof(NGL_IMAGE_DRAW_CONTEXT, sampleFn) == 17 * 4, "17 operation slots come first");
static_assert(offsetof(NGL_IMAGE_DRAW_CONTEXT, colorTable) % 16 == 0 &&
                  offsetof(NGL_IMAGE_DRAW_CONTEXT, fillColor) % 16 == 0 &&
                  offsetof(NGL_IMAGE_DRAW_CONTEXT, targetView) % 16 == 0,
              "tables, fill colour and views are 16-byte aligned for the SIMD kernels");
static_assert(offsetof(NGL_IMAGE_DRAW_CONTEXT, wrapSize) % 8 == 0, "wrap data are read 8 bytes at a time");

// A new context with its own heap and no target; null when the heap cannot
// be had.  Release (slot 0) destroys it.
NSL_API NGL_IMAGE_DRAW_CONTEXT *nglCreateImageDrawContext();
// A zero-filled, 16-byte aligned record of bytes in a new heap of its own
// (8 KB, no lock, a child of the shared image heap), stored in *heap; null
// when either cannot be had.
NSL_API void *nglAllocateContextRecord(uint32_t bytes, NSLHEAP *heap);
// Fills the slots of a zero-filled context record whose memory comes from
// heap (a record embedded in a larger one included), with context flags 0.
NSL_API void nglInitializeImageDrawContext(NGL_IMAGE_DRAW_CONTEXT *context, NSLHEAP heap);

// A scratch block of at least bytes for a new target: *pHeld (then taken,
// *pHeld becomes null) when it is already that large, else a new block of
// heap; null when none can be had or bytes exceeds any image block.  Targets
// are attached again and again at the same size (every dirty rectangle,
// every band), and their tables and buffers hold nothing across an attach,
// so keeping them spares the heap the same blocks each time.
inline void *nglTakeOrAllocateBlock(NSLHEAP heap, void **pHeld, uint64_t bytes)
{
    if (bytes > kNglImageBlockLimit)
        return nullptr;
    void *held = *pHeld;
    if (held != nullptr && nslHeapGetLength(heap, held) >= static_cast<int64_t>(bytes))
    {
        *pHeld = nullptr;
        return held;
    }
    return nslHeapAllocate(heap, uint32_t(bytes), 0);
}

// Execute routines stored by the preparations: an image draw that was not
// prepared (-1), a primitive that was not prepared (1), and a prepared draw
// that has nothing to draw (0).
NSL_API int32_t nglImageDrawNotPrepared(NGL_IMAGE_DRAW_CONTEXT *context);
NSL_API int32_t nglPrimitiveNotPrepared(NGL_IMAGE_DRAW_CONTEXT *context);
NSL_API int32_t nglDrawNothing(NGL_IMAGE_DRAW_CONTEXT *context);

// The first step of every preparation.  An image preparation sets DrawImage
// to the not-prepared routine and both primitive slots to theirs; a
// primitive preparation sets both primitive slots to draw nothing and
// DrawImage to its not-prepared routine.  The kind prepared earlier can then
// never run on the tables of the later one.
NSL_API void nglBeginImagePreparation(NGL_IMAGE_DRAW_CONTEXT *context);
NSL_API void nglBeginPrimitivePreparation(NGL_IMAGE_DRAW_CONTEXT *context);
