#include "common/kovaragl/kgl_image_buffer.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cmath>
#include <new>

namespace KovaraGL {

KGLImageBuffer *KGLImageBuffer::ptrFirstBufChain = nullptr;

uint32_t g_defaultImageFormat = formatARGB;
uint32_t g_defaultImageDepth = 32;
volatile int32_t g_countUsedImageBuffer = 0;
volatile int32_t g_bytesUsedImageBuffer = 0;
int32_t g_bytesMaxUsedImageBuffer = 0;

namespace {

// Pixel bits beyond this are no pixel format the library knows; such a
// request is refused instead of producing absurd pitches.
const uint32_t kMaxPixelDepth = 128;

// Inclusive bounds of a rectangle, wide enough that no sum wraps.
struct Bounds
{
    int64_t left, top, right, bottom;
};

Bounds BoundsOf(const KGLImageRect &rect)
{
    return {rect.x, rect.y, (int64_t)rect.x + rect.w - 1, (int64_t)rect.y + rect.h - 1};
}

// Intersects two inclusive bounds; false when nothing remains.
bool IntersectBounds(Bounds &result, const Bounds &a, const Bounds &b)
{
    result.left = a.left > b.left ? a.left : b.left;
    result.top = a.top > b.top ? a.top : b.top;
    result.right = a.right < b.right ? a.right : b.right;
    result.bottom = a.bottom < b.bottom ? a.bottom : b.bottom;
    return result.left <= result.right && result.top <= result.bottom;
}

struct BlockHeader
{
    volatile int32_t countRef;
    int32_t bytes;
};

BlockHeader *HeaderOf(void *pPixels)
{
    return reinterpret_cast<BlockHeader *>(static_cast<uint8_t *>(pPixels) - sizeof(BlockHeader));
}

KGLImageBuffer *AllocateRecord()
{
    void *pPlace = nslHeapAllocate(nullptr, sizeof(KGLImageBuffer), 0);
    if (pPlace == nullptr)
        return nullptr;
    return new (pPlace) KGLImageBuffer();
}

void FreeRecord(KGLImageBuffer *pBuffer)
{
    pBuffer->~KGLImageBuffer();
    nslHeapFree(nullptr, pBuffer, 0);
}

// Palettes are reference counted like pixel blocks, with the same header
// in front of their 256 entries, but stay out of the block counters: a
// root holds one reference and every view of it one more.
uint32_t *AllocatePalette()
{
    BlockHeader *pHeader = static_cast<BlockHeader *>(nsl_stub_malloc(sizeof(BlockHeader) + 256 * sizeof(uint32_t)));
    if (pHeader == nullptr)
        return nullptr;
    pHeader->countRef = 1;
    pHeader->bytes = 256 * sizeof(uint32_t);
    return reinterpret_cast<uint32_t *>(pHeader + 1);
}

void AddRefPalette(uint32_t *pPalette)
{
    if (pPalette != nullptr)
        __atomic_add_fetch(&HeaderOf(pPalette)->countRef, 1, __ATOMIC_SEQ_CST);
}

void ReleasePalette(uint32_t *pPalette)
{
    if (pPalette == nullptr)
        return;
    BlockHeader *pHeader = HeaderOf(pPalette);
    if (__atomic_sub_fetch(&pHeader->countRef, 1, __ATOMIC_SEQ_CST) == 0)
        nsl_stub_free(pHeader);
}

// The root of a buffer; the caller holds the engine-wide critical section.
KGLImageBuffer *RootOfLocked(KGLImageBuffer *pBuffer)
{
    while (pBuffer->ptrParent != nullptr)
        pBuffer = pBuffer->ptrParent;
    return pBuffer;
}

// The pixel block a root owned before kglReferImageBuffer or
// kglNormalizeImageBuffer turned it into a view while others still held
// references of the block.  Its views keep showing that block, each with a
// reference of its own; this entry is how a view finds the block to let go
// once its parent no longer owns it.  A record is a root once at most, so
// it has at most one entry, dropped when the record is freed (every view of
// the old block holds the record, so none is left then).  Guarded by the
// engine-wide critical section.
struct RetiredStorage
{
    RetiredStorage *pNext;
    const KGLImageBuffer *pRecord;
    uint8_t *pBlock;
};

RetiredStorage *s_pRetired = nullptr;

RetiredStorage *AllocateRetired()
{
    return static_cast<RetiredStorage *>(nslHeapAllocate(nullptr, sizeof(RetiredStorage), NSL_HEAP_FAIL_SILENTLY));
}

void FreeRetired(RetiredStorage *pRetired)
{
    if (pRetired != nullptr)
        nslHeapFree(nullptr, pRetired, 0);
}

// The pixel block a view holds a reference of: its parent's, or the one its
// parent owned as a root before it was re-pointed.  The caller holds the
// engine-wide critical section.
uint8_t *HeldBlockLocked(const KGLImageBuffer *pView)
{
    const KGLImageBuffer *pParent = pView->ptrParent;
    if (pParent->ptrParent == nullptr)
        return pParent->ptrBuffer;
    for (const RetiredStorage *p = s_pRetired; p != nullptr; p = p->pNext)
        if (p->pRecord == pParent)
            return p->pBlock;
    return nullptr;
}

// Takes the record's entry off the list; null when it has none.  The
// caller holds the engine-wide critical section.
RetiredStorage *TakeRetiredLocked(const KGLImageBuffer *pRecord)
{
    for (RetiredStorage **pp = &s_pRetired; *pp != nullptr; pp = &(*pp)->pNext)
        if ((*pp)->pRecord == pRecord)
        {
            RetiredStorage *p = *pp;
            *pp = p->pNext;
            return p;
        }
    return nullptr;
}

// What a record let go of when it was re-pointed, released outside the
// engine-wide critical section.
struct DroppedStorage
{
    KGLImageBuffer *pParent = nullptr; // a view's parent
    uint8_t *pBlock = nullptr;         // the block the record held
    uint32_t *pPalette = nullptr;      // the palette the record held

    void Release()
    {
        kglReleaseImageMemory(pBlock);
        ReleasePalette(pPalette);
        if (pParent != nullptr)
            kglReleaseImageBuffer(pParent);
    }
};

// Before the record is re-pointed: notes what it lets go of.  A root whose
// block others still reference (views of it among them) files the block
// under pSpare, which is then used up and set to null.  The caller holds the
// engine-wide critical section.
DroppedStorage DropStorageLocked(KGLImageBuffer *pBuffer, RetiredStorage *&pSpare)
{
    DroppedStorage dropped;
    dropped.pPalette = pBuffer->ptrPalette;
    if (pBuffer->ptrParent != nullptr)
    {
        dropped.pParent = pBuffer->ptrParent;
        dropped.pBlock = HeldBlockLocked(pBuffer);
        return dropped;
    }
    dropped.pBlock = pBuffer->ptrBuffer;
    if (dropped.pBlock != nullptr && __atomic_load_n(&HeaderOf(dropped.pBlock)->countRef, __ATOMIC_SEQ_CST) > 1)
    {
        pSpare->pRecord = pBuffer;
        pSpare->pBlock = dropped.pBlock;
        pSpare->pNext = s_pRetired;
        s_pRetired = pSpare;
        pSpare = nullptr;
    }
    return dropped;
}

// A view's references of what it shows: its root's pixel block and
// palette, taken while the root is one.
void HoldStorageLocked(const KGLImageBuffer *pRoot)
{
    kglAddRefImageMemory(pRoot->ptrBuffer);
    AddRefPalette(pRoot->ptrPalette);
}

} // namespace

int64_t kglImageBlockBytes(int64_t rows, int64_t pitchLine)
{
    if (rows < 0 || pitchLine < 0 || rows > (int64_t)kglMaxImageBytes || pitchLine > (int64_t)kglMaxImageBytes)
        return -1;
    int64_t bytes = rows * pitchLine;
    return bytes > (int64_t)kglMaxImageBytes ? -1 : bytes;
}

void kglInitImageBuffer(KGLImageBuffer *pBuffer, const KGLImageInfo *pInfo)
{
    uint32_t reserved = pBuffer->reserved;
    static_cast<KGLImageInfo &>(*pBuffer) = *pInfo;
    pBuffer->reserved = reserved;
    pBuffer->ptrPalette = nullptr;
    pBuffer->ptrBuffer = nullptr;
    pBuffer->flagsBuffer = 0;
    pBuffer->ptrInterfaceChain = nullptr;
    pBuffer->ptrParent = nullptr;
    pBuffer->rectInParent = KGLImageRect();
    pBuffer->countRef = 0;
    pBuffer->countFrame = 1;
    pBuffer->sizeFrame[0] = 0;
    pBuffer->sizeFrame[1] = 0;
}

int kglSetDefaultImageFormat(uint32_t format, uint32_t depth)
{
    g_defaultImageFormat = format;
    g_defaultImageDepth = depth;
    return 0;
}

//
// Pixel blocks
//

void *kglAllocateImageMemory(uint32_t bytes)
{
    if (bytes > kglMaxImageBytes)
        return nullptr;
    BlockHeader *pHeader = static_cast<BlockHeader *>(nsl_stub_malloc(bytes + sizeof(BlockHeader)));
    if (pHeader == nullptr)
        return nullptr;
    pHeader->countRef = 1;
    pHeader->bytes = (int32_t)bytes;
    __atomic_add_fetch(&g_countUsedImageBuffer, 1, __ATOMIC_SEQ_CST);
    int32_t total = __atomic_add_fetch(&g_bytesUsedImageBuffer, (int32_t)bytes, __ATOMIC_SEQ_CST);
    // A plain read-compare-write: a concurrent peak may be missed.
    if (total > g_bytesMaxUsedImageBuffer)
        g_bytesMaxUsedImageBuffer = total;
    return pHeader + 1;
}

void kglAddRefImageMemory(void *pPixels)
{
    if (pPixels != nullptr)
        __atomic_add_fetch(&HeaderOf(pPixels)->countRef, 1, __ATOMIC_SEQ_CST);
}

void kglReleaseImageMemory(void *pPixels)
{
    if (pPixels == nullptr)
        return;
    BlockHeader *pHeader = HeaderOf(pPixels);
    if (__atomic_sub_fetch(&pHeader->countRef, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    __atomic_sub_fetch(&g_countUsedImageBuffer, 1, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&g_bytesUsedImageBuffer, pHeader->bytes, __ATOMIC_SEQ_CST);
    nsl_stub_free(pHeader);
}

KGLImageBuffer *kglGetRootImageBuffer(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return nullptr;
    KGLGlobalLock lock;
    return RootOfLocked(pBuffer);
}

void *kglGetRootImageMemory(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return nullptr;
    KGLGlobalLock lock;
    KGLImageBuffer *pRoot = RootOfLocked(pBuffer);
    if (pRoot->ptrBuffer == nullptr)
        return nullptr;
    kglAddRefImageMemory(pRoot->ptrBuffer);
    return pRoot->ptrBuffer;
}

//
// Creation and lifetime
//

namespace {

KGLImageBuffer *CreateImageBuffer(const KGLImageInfo *pInfo, uint32_t flagsLow, uint32_t flagsHigh, bool bClear)
{
    if (pInfo == nullptr)
        return nullptr;
    const int32_t widthAsked = pInfo->width;
    const int32_t heightAsked = pInfo->height;
    if (widthAsked < 0 || heightAsked < 0 || (uint32_t)widthAsked > kglMaxImageSide ||
        (uint32_t)heightAsked > kglMaxImageSide)
        return nullptr;

    uint32_t format = pInfo->format;
    uint32_t depth = pInfo->depth;
    bool texture = (flagsLow & kglbfTexture) != 0;
    if ((format & formatTypeMask) == 0)
    {
        format = g_defaultImageFormat;
        depth = g_defaultImageDepth;
        texture = false;
    }
    if (texture)
        depth = 32;
    if (depth > kMaxPixelDepth)
        return nullptr;

    int64_t pitchPixel = (depth + 7) / 8;
    if (pInfo->pitchPixel > pitchPixel)
        pitchPixel = pInfo->pitchPixel;
    const bool sideBySide = (pInfo->format & formatFlagSideBySide) != 0;
    int64_t w = sideBySide ? 2 * (int64_t)widthAsked : widthAsked;
    int64_t h = heightAsked;
    int64_t rowBytes = ((int64_t)depth * w + 7) / 8;
    // A pixel pitch wider than the pixel itself still needs its room in
    // the row, or the last pixels of the last row would leave the block.
    if (depth >= 8 && pitchPixel * w > rowBytes)
        rowBytes = pitchPixel * w;
    int64_t pitchLine = pInfo->pitchLine;
    if (pitchLine < rowBytes)
        pitchLine = (rowBytes + 7) & ~(int64_t)7;

    int64_t widthFinal = widthAsked;
    if (flagsLow & kglbfPowerOf2)
    {
        // For a side-by-side pair each side is rounded up; the row holds two.
        int64_t side = kglRoundUpToPowerOf2((uint32_t)widthAsked);
        w = sideBySide ? 2 * side : side;
        widthFinal = side;
        h = kglRoundUpToPowerOf2((uint32_t)heightAsked);
        pitchLine = pitchPixel * w;
    }
    else if (flagsLow & kglbfTightPitch)
        pitchLine = rowBytes;
    if (widthFinal == 0)
    {
        widthFinal = 1;
        pitchLine = sideBySide ? 2 * pitchPixel : pitchPixel;
    }
    if (h == 0)
        h = 1;
    if (pitchLine > (int64_t)kglMaxImageBytes || pitchPixel > (int64_t)kglMaxImageBytes)
        return nullptr;
    int64_t bytes = kglImageBlockBytes(h, pitchLine);
    if (bytes < 0)
        return nullptr;

    KGLImageBuffer *pBuffer = AllocateRecord();
    if (pBuffer == nullptr)
        return nullptr;
    kglInitImageBuffer(pBuffer, pInfo);
    pBuffer->reserved = 0;
    pBuffer->flagsBuffer = ((uint64_t)flagsHigh << 32) | flagsLow;
    pBuffer->sizeFrame[0] = (uint32_t)widthAsked;
    pBuffer->sizeFrame[1] = (uint32_t)heightAsked;
    pBuffer->format = format;
    pBuffer->depth = depth;
    pBuffer->width = (int32_t)widthFinal;
    pBuffer->height = (int32_t)h;
    pBuffer->pitchPixel = (int32_t)pitchPixel;
    pBuffer->pitchLine = (int32_t)pitchLine;

    if (format & formatFlagPalette)
    {
        pBuffer->ptrPalette = AllocatePalette();
        if (pBuffer->ptrPalette == nullptr)
        {
            FreeRecord(pBuffer);
            return nullptr;
        }
        for (uint32_t i = 0; i < 256; ++i)
            pBuffer->ptrPalette[i] = i * 0x01010101u;
    }
    if (!(flagsLow & kglbfNoPixelMemory))
    {
        void *pPixels = kglAllocateImageMemory((uint32_t)bytes);
        if (pPixels == nullptr)
        {
            ReleasePalette(pBuffer->ptrPalette);
            FreeRecord(pBuffer);
            return nullptr;
        }
        if (bClear)
            nslFillMemory(pPixels, 0, (uint32_t)bytes);
        pBuffer->ptrBuffer = static_cast<uint8_t *>(pPixels);
    }

    // The size asked for, where a 0 counts as the 1 it became.
    int32_t widthWanted = widthAsked != 0 ? widthAsked : 1;
    int32_t heightWanted = heightAsked != 0 ? heightAsked : 1;
    if (pBuffer->width == widthWanted && pBuffer->height == heightWanted)
    {
        pBuffer->countRef = 1;
        return pBuffer;
    }
    // A power-of-two root behind a view of the requested size; the view's
    // reference is then the root's only one.
    pBuffer->countRef = 0;
    KGLImageRect rect(0, 0, widthWanted, heightWanted);
    KGLImageBuffer *pView = kglCreateSubImageBuffer(pBuffer, &rect, 0);
    if (pView == nullptr)
    {
        pBuffer->countRef = 1;
        kglReleaseImageBuffer(pBuffer);
    }
    return pView;
}

} // namespace

KGLImageBuffer *kglCreateImageBuffer(const KGLImageInfo *pInfo, uint32_t flagsLow, uint32_t flagsHigh)
{
    return CreateImageBuffer(pInfo, flagsLow, flagsHigh, true);
}

KGLImageBuffer *kglCreateUnclearedImageBuffer(const KGLImageInfo *pInfo)
{
    return CreateImageBuffer(pInfo, 0, 0, false);
}

bool kglSetImageBufferView(KGLImageBuffer *pView, const KGLImageBuffer *pSource, const KGLImageRect *pRect)
{
    // The view may be the source itself: read everything first.
    const KGLImageBuffer source = *pSource;
    KGLImageRect rect = pRect != nullptr ? *pRect : KGLImageRect(0, 0, source.width, source.height);
    pView->format = source.format;
    pView->depth = source.depth;
    pView->width = source.width;
    pView->height = source.height;
    pView->ptOrigin = source.ptOrigin;
    pView->colorClip = source.colorClip;
    pView->pitchPixel = source.pitchPixel;
    pView->pitchLine = source.pitchLine;
    pView->ptrPalette = source.ptrPalette;
    pView->ptrBuffer = source.ptrBuffer;
    pView->flagsBuffer = source.flagsBuffer;

    Bounds clipped;
    Bounds whole = {0, 0, (int64_t)source.width - 1, (int64_t)source.height - 1};
    if (!IntersectBounds(clipped, BoundsOf(rect), whole))
    {
        pView->width = 0;
        pView->height = 0;
        return false;
    }
    pView->width = (int32_t)(clipped.right - clipped.left + 1);
    pView->height = (int32_t)(clipped.bottom - clipped.top + 1);
    if (pView->ptrBuffer != nullptr)
        pView->ptrBuffer += (int32_t)clipped.top * source.pitchLine + (int32_t)clipped.left * source.pitchPixel;
    pView->rectInParent = KGLImageRect((int32_t)clipped.left, (int32_t)clipped.top, pView->width, pView->height);
    return true;
}

KGLImageBuffer *kglCreateSubImageBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect, int side)
{
    if (pBuffer == nullptr)
        return nullptr;
    KGLImageBuffer *pView = AllocateRecord();
    if (pView == nullptr)
        return nullptr;

    KGLGlobalLock lock;
    KGLImageBuffer *pParent = pBuffer->ptrParent != nullptr ? pBuffer->ptrParent : pBuffer;

    KGLImageRect rect;
    if (pBuffer->ptrParent != nullptr)
    {
        // Against the root: the given rectangle moved into the root and kept
        // inside the buffer's own rectangle.
        const KGLImageRect &own = pBuffer->rectInParent;
        rect = own;
        if (pRect != nullptr)
        {
            KGLImageRect moved(pRect->x + own.x, pRect->y + own.y, pRect->w, pRect->h);
            if (!kglIntersectRect(&rect, &moved, &own))
                rect = KGLImageRect();
        }
    }
    else
        rect = pRect != nullptr ? *pRect : KGLImageRect(0, 0, pBuffer->width, pBuffer->height);
    // A parent re-pointed since the buffer was made now shows part of
    // another root: the view is made against that root at the same place,
    // so that it never depends on what the parent shows later.
    while (pParent->ptrParent != nullptr)
    {
        const KGLImageRect shown(0, 0, pParent->width, pParent->height);
        if (!kglIntersectRect(&rect, &rect, &shown))
            rect = KGLImageRect();
        rect.x += pParent->rectInParent.x;
        rect.y += pParent->rectInParent.y;
        pParent = pParent->ptrParent;
    }
    const bool pairs = (pParent->format & formatFlagSideBySide) != 0;
    const bool both = side == stereoBoth && pairs;
    const int s = pairs && (side == 0 || side == 1) ? side : 0;

    // An empty view would own nothing and share the root's palette as if it
    // were a root; there is no such view.
    if (!kglSetImageBufferView(pView, pParent, &rect))
    {
        FreeRecord(pView);
        return nullptr;
    }
    if (pView->ptrBuffer != nullptr)
        pView->ptrBuffer += pParent->pitchPixel * s * pParent->width;
    if (pBuffer->ptrParent != nullptr)
    {
        const uint64_t kept = kglbfCubeFaceMask | ((uint64_t)0xFFFF << 32);
        pView->flagsBuffer = (pView->flagsBuffer & ~kept) | (pBuffer->flagsBuffer & kept);
    }
    if (both)
        pView->width *= 2;
    pView->ptrParent = pParent;
    __atomic_add_fetch(&pParent->countRef, 1, __ATOMIC_SEQ_CST);
    // The view's own hold of what it shows, should the root be re-pointed
    // while the view lives.
    HoldStorageLocked(pParent);
    pView->countRef = 1;
    return pView;
}

int kglAddRefImageBuffer(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 3;
    __atomic_add_fetch(&pBuffer->countRef, 1, __ATOMIC_SEQ_CST);
    return 0;
}

int kglReleaseImageBuffer(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 3;
    if (__atomic_sub_fetch(&pBuffer->countRef, 1, __ATOMIC_SEQ_CST) != 0)
        return 0;
    kglReleaseImageBufferInterfaces(pBuffer);
    if (pBuffer->ptrParent != nullptr)
    {
        uint8_t *pBlock;
        RetiredStorage *pRetired;
        {
            KGLGlobalLock lock;
            pBlock = HeldBlockLocked(pBuffer);
            // Once a root: no view of the block it owned then is left, for
            // each held this record.
            pRetired = TakeRetiredLocked(pBuffer);
        }
        FreeRetired(pRetired);
        KGLImageBuffer *pParent = pBuffer->ptrParent;
        pBuffer->ptrParent = nullptr;
        kglReleaseImageMemory(pBlock);
        ReleasePalette(pBuffer->ptrPalette);
        kglReleaseImageBuffer(pParent);
    }
    else
    {
        ReleasePalette(pBuffer->ptrPalette);
        kglReleaseImageMemory(pBuffer->ptrBuffer);
    }
    pBuffer->ptrPalette = nullptr;
    pBuffer->ptrBuffer = nullptr;
    FreeRecord(pBuffer);
    return 0;
}

int kglReferImageBuffer(KGLImageBuffer *pBuffer, KGLImageBuffer *pSource, const KGLImageRect *pRect)
{
    if (pBuffer == nullptr || pSource == nullptr)
        return 3;
    RetiredStorage *pSpare = AllocateRetired();
    if (pSpare == nullptr)
        return 1;
    DroppedStorage dropped;
    {
        KGLGlobalLock lock;
        KGLImageBuffer *pRoot = RootOfLocked(pSource);
        if (pRoot == pBuffer)
        {
            FreeRetired(pSpare);
            return 1;
        }
        KGLImageRect rect = pRect != nullptr ? *pRect : KGLImageRect(0, 0, pSource->width, pSource->height);
        if (pSource->ptrParent != nullptr)
        {
            rect.x += pSource->rectInParent.x;
            rect.y += pSource->rectInParent.y;
        }
        // The new root is referenced before the old one is let go: the old
        // parent may be that very root, held only through this record.
        __atomic_add_fetch(&pRoot->countRef, 1, __ATOMIC_SEQ_CST);
        HoldStorageLocked(pRoot);
        dropped = DropStorageLocked(pBuffer, pSpare);
        kglSetImageBufferView(pBuffer, pRoot, &rect);
        pBuffer->ptrParent = pRoot;
    }
    FreeRetired(pSpare);
    // Releases run outside the section: they may delete device copies.
    dropped.Release();
    return 0;
}

int kglNormalizeImageBuffer(KGLImageBuffer *pBuffer, uint32_t flagsLow, uint32_t flagsHigh)
{
    (void)flagsHigh;
    if (pBuffer == nullptr)
        return 1;
    KGLImageBuffer *pRoot;
    int64_t p, w, h;
    bool relayout = false;
    {
        KGLGlobalLock lock;
        pRoot = RootOfLocked(pBuffer);
        p = pRoot->pitchPixel;
        w = pRoot->width;
        h = pRoot->height;
        if (!(pRoot->format & formatTypeDXT1))
        {
            if (flagsLow & kglbfTexture)
                p = (p + 3) & ~(int64_t)3;
            if (flagsLow & kglbfPowerOf2)
            {
                w = kglRoundUpToPowerOf2((uint32_t)w);
                h = kglRoundUpToPowerOf2((uint32_t)h);
            }
            else if ((flagsLow & kglbfTightPitch) && pRoot->ptrBuffer != nullptr)
                relayout = w * p != pRoot->pitchLine;
        }
        const uint64_t device = flagsLow & (kglbfMipmap | kglbfCompressed | kglbfSampleNoSmooth | kglbfSampleTiling);
        pBuffer->flagsBuffer |= device;
        pRoot->flagsBuffer |= device;
        if (flagsLow & kglbfCompressed)
        {
            const uint64_t code = flagsLow & kglbfCompressionMask;
            pBuffer->flagsBuffer = (pBuffer->flagsBuffer & ~(uint64_t)kglbfCompressionMask) | code;
            pRoot->flagsBuffer = (pRoot->flagsBuffer & ~(uint64_t)kglbfCompressionMask) | code;
        }
        if (p == pRoot->pitchPixel && w == pRoot->width && h == pRoot->height && !relayout)
            return 0;
    }

    KGLImageInfo info;
    info.format = pRoot->format;
    info.depth = (uint32_t)(8 * p);
    info.width = (int32_t)w;
    info.height = (int32_t)h;
    info.ptOrigin = pRoot->ptOrigin;
    info.pitchPixel = (int32_t)p;
    info.pitchLine = (int32_t)(p * w);
    const bool hasPixels = pRoot->ptrBuffer != nullptr;
    uint32_t flagsNew = (uint32_t)pBuffer->flagsBuffer | (hasPixels ? 0u : (uint32_t)kglbfNoPixelMemory);
    // The layout is already decided: creation must not re-round it.
    KGLImageBuffer *pNew = kglCreateImageBuffer(&info, flagsNew & ~(kglbfTexture | kglbfPowerOf2 | kglbfTightPitch), 0);
    if (pNew == nullptr)
        return 1;
    pNew->flagsBuffer = flagsNew;
    if (hasPixels)
        kglConvertImageBuffer(pNew, pBuffer, 0, 0, nullptr);
    if (pNew->ptrPalette != nullptr && pBuffer->ptrPalette != nullptr)
        nslMoveMemory(pNew->ptrPalette, pBuffer->ptrPalette, 256 * sizeof(uint32_t));

    RetiredStorage *pSpare = AllocateRetired();
    if (pSpare == nullptr)
    {
        kglReleaseImageBuffer(pNew);
        return 1;
    }
    kglReleaseReformatInterfaces(pBuffer);

    DroppedStorage dropped;
    bool shown;
    {
        KGLGlobalLock lock;
        dropped = DropStorageLocked(pBuffer, pSpare);
        KGLImageRect rect(0, 0, pBuffer->width, pBuffer->height);
        shown = kglSetImageBufferView(pBuffer, pNew, &rect);
        // The record takes over the new root's one reference.
        pBuffer->ptrParent = pNew;
        HoldStorageLocked(pNew);
    }
    FreeRetired(pSpare);
    dropped.Release();
    return shown ? 0 : 1;
}

//
// Support functions
//

int kglClipImageBuffers(KGLImageBuffer *pDstView, KGLImageBuffer *pSrcView, const KGLImageBuffer *pDst,
                        const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect)
{
    Bounds src = {0, 0, (int64_t)pSrc->width - 1, (int64_t)pSrc->height - 1};
    if (pSrcRect != nullptr && !IntersectBounds(src, BoundsOf(*pSrcRect), src))
        return 1;
    if (src.left > src.right || src.top > src.bottom)
        return 1;
    int64_t sx = src.left, sy = src.top;
    int64_t w = src.right - src.left + 1, h = src.bottom - src.top + 1;
    int64_t dx = x, dy = y;
    if (dx < 0)
    {
        sx -= dx;
        w += dx;
        dx = 0;
    }
    if (dy < 0)
    {
        sy -= dy;
        h += dy;
        dy = 0;
    }
    if (w > pDst->width - dx)
        w = pDst->width - dx;
    if (h > pDst->height - dy)
        h = pDst->height - dy;
    if (w <= 0 || h <= 0)
        return 1;
    KGLImageRect rectDst((int32_t)dx, (int32_t)dy, (int32_t)w, (int32_t)h);
    KGLImageRect rectSrc((int32_t)sx, (int32_t)sy, (int32_t)w, (int32_t)h);
    bool okDst = kglSetImageBufferView(pDstView, pDst, &rectDst);
    bool okSrc = kglSetImageBufferView(pSrcView, pSrc, &rectSrc);
    return okDst && okSrc ? 0 : 1;
}

uint32_t kglRoundUpToPowerOf2(uint32_t n)
{
    if ((n & (n - 1)) == 0)
        return n;
    uint32_t p = 1;
    while (p < n && p != 0x80000000u)
        p <<= 1;
    return p < n ? 0 : p;
}

float MinFloat(float a, float b)
{
    return a < b ? a : b;
}

float MaxFloat(float a, float b)
{
    return a > b ? a : b;
}

int32_t kglRoundFloat(float value)
{
    return (int32_t)lrintf(value);
}

void kglCopyRect(KGLImageRect *pDst, const KGLImageRect *pSrc)
{
    *pDst = *pSrc;
}

void kglCopyPoint(KGLPoint *pDst, const KGLPoint *pSrc)
{
    *pDst = *pSrc;
}

bool kglIntersectRect(KGLImageRect *pDst, const KGLImageRect *pRect, const KGLImageRect *pClip)
{
    Bounds result;
    if (!IntersectBounds(result, BoundsOf(*pRect), BoundsOf(*pClip)))
    {
        *pDst = KGLImageRect(0, 0, 0, 0);
        return false;
    }
    *pDst = KGLImageRect((int32_t)result.left, (int32_t)result.top, (int32_t)(result.right - result.left + 1),
                         (int32_t)(result.bottom - result.top + 1));
    return true;
}

bool kglPointInRect(const KGLImageRect *pRect, int x, int y)
{
    return x >= pRect->x && (int64_t)x < (int64_t)pRect->x + pRect->w && y >= pRect->y &&
           (int64_t)y < (int64_t)pRect->y + pRect->h;
}

bool kglPointNotEqual(const KGLPoint *pA, const KGLPoint *pB)
{
    return pA->x != pB->x || pA->y != pB->y;
}

} // namespace KovaraGL
