// Image information and image buffers: the records every picture of the
// graphics library lives in.
//
// A KGLImageBuffer is a reference-counted record describing a rectangle of
// pixels.  A root owns its pixel block (one allocation with an 8-byte header
// {reference count, byte size}) and its palette (reference counted the same
// way); a view shows a rectangle, one side of a side-by-side pair or one
// frame of a stacked texture of a root and holds one reference of that
// root, and one of its pixel block and palette, so that what it shows stays
// when the root is re-pointed by kglReferImageBuffer or
// kglNormalizeImageBuffer.  A view's parent is a root when the view is
// made; a view made of a view whose root has since been re-pointed is made
// against the root that record shows now.  The first ten words of every
// buffer are a KGLImageInfo, the record through which callers describe an
// image to create or hand a locked rectangle around.
//
// Walks from a view to its root, the chains of device copies and the pixel
// blocks read for locks are guarded by KSystem::g_csmutexGlobal; reference
// counts and the block counters change by atomic add only.  Pixel contents
// are not locked.
//
// Status words (common/kovara/ksys_status.h): 1 is also nothing to do, 3 an
// unsupported format.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_image_rect.h"

namespace KovaraGL {

class KGLImageBufferInterface;

// The format word: the type in the low 16 bits, flags above.
enum : uint32_t
{
    formatDefaultRGBA = 0,
    formatRGB = 1,
    formatGray = 2,
    formatBGR = 3,
    formatYUV = 4,
    formatHSB = 6,
    formatZ = 0x2005,
    formatDepth = 0x12005,
    formatARGB = 0x4000001,
    formatABGR = 0x4000003,
    formatTypeMask = 0xFFFF,
    // Type bit: the pixels are DXT1 blocks.
    formatTypeDXT1 = 0x1000,
    formatFlagDepth = 0x10000,
    formatFlagPalette = 0x1000000,
    formatFlagClipping = 0x2000000,
    formatFlagAlpha = 0x4000000,
    formatFlagNoProductOfAlpha = 0x8000000,
    formatFlagSideBySide = 0x10000000,
};

// Side indices of side-by-side images.
enum : int32_t
{
    stereoRight = 0,
    stereoLeft = 1,
    stereoBoth = -1,
};

// Internal buffer flags (low word of flagsBuffer).  The high word's bits
// 0-15 hold the layer index of a layered texture.
enum : uint32_t
{
    kglbfTexture = 0x1,
    kglbfPowerOf2 = 0x2,
    kglbfTightPitch = 0x4,
    kglbfNoPixelMemory = 0x8,
    kglbfNoReadable = 0x10,
    kglbfNoWritable = 0x20,
    kglbfMipmap = 0x100,
    kglbfCubeMap = 0x200,
    kglbfTexture3D = 0x400,
    kglbfMultisample = 0x800,
    kglbfCubeFaceMask = 0x7000,
    kglbfCubeFaceShift = 12,
    kglbfDeviceRenderBuffer = 0x8000,
    kglbfCompressed = 0x10000,
    kglbfSampleNoSmooth = 0x20000,
    kglbfSampleTiling = 0x40000,
    kglbfTextureArray = 0x80000,
    kglbfCompressionMask = 0x7F000000,
};

// The engine-wide size cap for image buffers, stacked texture roots and
// every decoder: a side of at most 16384 pixels and a pixel block of at most
// 1 GiB.
constexpr uint32_t kglMaxImageSide = 16384;
constexpr uint32_t kglMaxImageBytes = 0x40000000;

struct KGLImageInfo
{
    uint32_t format;
    uint32_t depth;
    int32_t width;
    int32_t height;
    KGLPoint ptOrigin;
    uint32_t colorClip;
    int32_t pitchPixel;
    int32_t pitchLine;
    uint32_t reserved;

    // All ten words 0.
    KGLImageInfo()
        : format(0), depth(0), width(0), height(0), colorClip(0), pitchPixel(0), pitchLine(0), reserved(0)
    {
    }
    // Copies words 0 to 8 of source (an image buffer, which begins with its
    // information, serves as well); the reserved word keeps its value.
    KGLImageInfo &CopyInfo(const KGLImageInfo &source)
    {
        const uint32_t nReserved = reserved;
        *this = source;
        reserved = nReserved;
        return *this;
    }
};

struct KGLImageBuffer : KGLImageInfo
{
    uint32_t *ptrPalette;
    uint8_t *ptrBuffer;
    uint64_t flagsBuffer;
    KGLImageBufferInterface *ptrInterfaceChain;
    KGLImageBuffer *ptrParent;
    KGLImageRect rectInParent;
    int32_t countRef;
    uint32_t countFrame;
    uint32_t sizeFrame[2];

    // Every word 0 except countFrame 1: the form of view records on the stack.
    KGLImageBuffer()
        : ptrPalette(nullptr), ptrBuffer(nullptr), flagsBuffer(0), ptrInterfaceChain(nullptr),
          ptrParent(nullptr), countRef(0), countFrame(1), sizeFrame{0, 0}
    {
    }

    // The exported head of a buffer list that nothing links into; stays null.
    NSL_EXPORT static KGLImageBuffer *ptrFirstBufChain;
};

// Script structures share these layouts: ten and twenty-four words.
static_assert(sizeof(KGLImageInfo) == 40, "KGLImageInfo is ten words");
static_assert(sizeof(KGLImageBuffer) == 96, "KGLImageBuffer is twenty-four words");

// Exported defaults and counters.
NSL_EXPORT extern uint32_t g_defaultImageFormat;
NSL_EXPORT extern uint32_t g_defaultImageDepth;
NSL_EXPORT extern volatile int32_t g_countUsedImageBuffer;
NSL_EXPORT extern volatile int32_t g_bytesUsedImageBuffer;
NSL_EXPORT extern int32_t g_bytesMaxUsedImageBuffer;

// Records and initialisers.
NSL_EXPORT void kglInitImageBuffer(KGLImageBuffer *pBuffer, const KGLImageInfo *pInfo);

// Creation and lifetime.  Creation returns null for negative sizes, sizes
// past the cap and failed allocations.
NSL_EXPORT KGLImageBuffer *kglCreateImageBuffer(const KGLImageInfo *pInfo, uint32_t flagsLow, uint32_t flagsHigh);
// The buffer kglCreateImageBuffer(pInfo, 0, 0) makes, with its pixel block
// (height rows of pitchLine bytes) left unwritten, for a caller that writes
// every byte of it before the buffer is used; null where creation would be.
NSL_EXPORT KGLImageBuffer *kglCreateUnclearedImageBuffer(const KGLImageInfo *pInfo);
NSL_EXPORT KGLImageBuffer *kglCreateSubImageBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect, int side);
NSL_EXPORT bool kglSetImageBufferView(KGLImageBuffer *pView, const KGLImageBuffer *pSource, const KGLImageRect *pRect);
NSL_EXPORT int kglAddRefImageBuffer(KGLImageBuffer *pBuffer);
NSL_EXPORT int kglReleaseImageBuffer(KGLImageBuffer *pBuffer);
// Turns the record into a view of the source's root (the record keeps its
// identity, reference count and device copies; views made of it before
// keep showing what it showed).  0 success; 1 when the source's root is the
// record itself (it would show itself) or memory runs out; 3 for null.
NSL_EXPORT int kglReferImageBuffer(KGLImageBuffer *pBuffer, KGLImageBuffer *pSource, const KGLImageRect *pRect);
NSL_EXPORT int kglNormalizeImageBuffer(KGLImageBuffer *pBuffer, uint32_t flagsLow, uint32_t flagsHigh);
NSL_EXPORT int kglSetDefaultImageFormat(uint32_t format, uint32_t depth);

// The root of a buffer (the buffer itself for a root), read under the
// engine-wide critical section.
NSL_EXPORT KGLImageBuffer *kglGetRootImageBuffer(KGLImageBuffer *pBuffer);

// Pixel blocks.
NSL_EXPORT void *kglAllocateImageMemory(uint32_t bytes);
NSL_EXPORT void kglAddRefImageMemory(void *pPixels);
NSL_EXPORT void kglReleaseImageMemory(void *pPixels);
NSL_EXPORT void *kglGetRootImageMemory(KGLImageBuffer *pBuffer);

// Support of the two-buffer operations.
NSL_EXPORT int kglClipImageBuffers(KGLImageBuffer *pDstView, KGLImageBuffer *pSrcView, const KGLImageBuffer *pDst,
                                   const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect);
NSL_EXPORT uint32_t kglRoundUpToPowerOf2(uint32_t n);

// Small value functions.
NSL_EXPORT float MinFloat(float a, float b);
NSL_EXPORT float MaxFloat(float a, float b);
// Nearest integer in the current rounding mode.
NSL_EXPORT int32_t kglRoundFloat(float value);
NSL_EXPORT void kglCopyRect(KGLImageRect *pDst, const KGLImageRect *pSrc);
NSL_EXPORT void kglCopyPoint(KGLPoint *pDst, const KGLPoint *pSrc);
// Copies pRect intersected with pClip into pDst (inclusive bounds); an empty
// intersection gives the bounds {0, 0, -1, -1}, that is {0, 0, 0, 0}.
// Returns false when empty.
NSL_EXPORT bool kglIntersectRect(KGLImageRect *pDst, const KGLImageRect *pRect, const KGLImageRect *pClip);
NSL_EXPORT bool kglPointInRect(const KGLImageRect *pRect, int x, int y);
NSL_EXPORT bool kglPointNotEqual(const KGLPoint *pA, const KGLPoint *pB);

// Byte size of rows x pitch, or -1 when a size is negative or the product
// passes the block cap.
NSL_EXPORT int64_t kglImageBlockBytes(int64_t rows, int64_t pitchLine);

} // namespace KovaraGL
