/*
 * Implements image objects in two layers over reference-counted pixel buffers. A single-buffer
 * image owns, crops, locks, converts and shares one KGLImageBuffer, while a handle forwards calls
 * to an inner image that can be swapped at run time. A lock takes a reference on the root's pixel
 * block and keeps it until the outermost unlock, so the pixels outlast a buffer change. The handle
 * counts the uses and open locks of its inner object under a small spin guard, and a swapped-out
 * object it owns is deleted only when the last of them ends. Calls into inner objects and their
 * deletion happen outside that guard.
 */
#include "common/kovaragl/kgl_image_object.h"

#include "base/nsl_win32.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_dxt1_compressor.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageObject, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageObjectBufferInterface, KovaraGL::KGLImageBufferInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSmartImage, KovaraGL::KGLImageObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImage, KovaraGL::KGLImageObject)

namespace {

// Public flag, internal flag.
const struct
{
    // Both mapping directions walk this one table, so a flag added here is translated on creation
    // and reported back by GetBufferFlags alike.
    uint64_t pub;
    uint32_t internal;
} s_mapFlags[] = {
    {bufferNoReadable, kglbfNoReadable},
    {bufferNoWritable, kglbfNoWritable},
    {bufferForMipmapTexture, kglbfMipmap},
    {bufferCubeMapTexture, kglbfCubeMap},
    {bufferTexture3D, kglbfTexture3D},
    {bufferTextureArray, kglbfTextureArray},
    {bufferMultisample, kglbfMultisample},
    {bufferDeviceRenderBuffer, kglbfDeviceRenderBuffer},
    {bufferSampleNoSmooth, kglbfSampleNoSmooth},
    {bufferSampleTiling, kglbfSampleTiling},
    {bufferCompressedTexture, kglbfCompressed},
};

// The pixel block of a lock's buffer root, referenced; null without pixels.
void *TakeRootBlockLocked(KGLImageBuffer *pBuffer)
{
    // The caller holds the engine-wide lock, so that the parent chain and the root's block cannot
    // change between being read and being referenced. A view has no block of its own to hold,
    // hence the walk to the top.
    KGLImageBuffer *pRoot = pBuffer;
    while (pRoot->ptrParent != nullptr)
        pRoot = pRoot->ptrParent;
    if (pRoot->ptrBuffer == nullptr)
        return nullptr;
    // This reference passes to the caller, which either stores it until the unlock or gives it
    // back at once.
    kglAddRefImageMemory(pRoot->ptrBuffer);
    return pRoot->ptrBuffer;
}

} // namespace

// Flags without a table entry are dropped. The compression type bits are copied over unchanged,
// but only together with bufferCompressedTexture, because without it they would be stray bits in
// the internal word.
uint32_t kglMapBufferFlags(uint64_t flags)
{
    uint32_t result = 0;
    for (const auto &entry : s_mapFlags)
        if (flags & entry.pub)
            result |= entry.internal;
    if (flags & bufferCompressedTexture)
        result |= (uint32_t)(flags & bufferCompressionMask);
    return result;
}

// The inverse of kglMapBufferFlags for the flags in the table. Texture use and device-only storage
// are not in it, so GetBufferFlags derives those two itself.
uint64_t kglUnmapBufferFlags(uint32_t flags)
{
    uint64_t result = 0;
    for (const auto &entry : s_mapFlags)
        if (flags & entry.internal)
            result |= entry.pub;
    if (flags & kglbfCompressed)
        result |= flags & kglbfCompressionMask;
    return result;
}

// Adds to the plain mapping what matters only when a buffer is made. A render target takes 0x5
// even without bufferNonPowerOf2, while a plain texture takes 0x3 unless that flag is given.
uint32_t kglCreationBufferFlags(uint64_t flags)
{
    uint32_t result = kglMapBufferFlags(flags);
    if (flags & (bufferForTexture | bufferForRenderTarget))
        result |= (flags & (bufferNonPowerOf2 | bufferForRenderTarget)) ? 0x5u : 0x3u;
    // A buffer without pixel memory has nothing to lock, so it is marked neither readable nor
    // writable as well.
    if (flags & bufferOnDeviceOnly)
        result |= kglbfNoPixelMemory | kglbfNoReadable | kglbfNoWritable;
    return result;
}

// Returns pBuffer itself when it already fits or only needed relabelling, a new buffer or view
// when it had to be converted or cropped, and null on failure. pBuffer is not released here in any
// case: the caller compares the pointers and drops its old buffer when they differ.
KGLImageBuffer *kglNormalizeImageBufferFormat(KGLImageBuffer *pBuffer, uint32_t format, uint32_t depth, int flags,
                                              uint32_t width, uint32_t height)
{
    if (pBuffer == nullptr)
        return nullptr;
    // Zero for format or depth means "keep the present one", so a call with both zero can still be
    // used just to crop.
    if (format == 0)
        format = pBuffer->format;
    if (depth == 0)
        depth = pBuffer->depth;
    // The flag word is 64 bits wide. The low half is handled here, and the high half is passed on
    // separately when a converted buffer is created below.
    const uint32_t lowFlags = (uint32_t)pBuffer->flagsBuffer;
    const uint32_t steering = kglbfTexture | kglbfPowerOf2 | kglbfTightPitch;

    KGLImageBuffer *pResult = nullptr;
    // DXT1 codes blocks of 4 by 4 pixels, so both sides must be multiples of 4 and there must be
    // pixels to read. A 64 x 30 image fails the test and goes on to the branches below.
    if ((format & formatTypeDXT1) && !(pBuffer->format & formatTypeDXT1) && pBuffer->width % 4 == 0 &&
        pBuffer->height % 4 == 0 && pBuffer->ptrBuffer != nullptr)
    {
        KGLImageBuffer *pSource = pBuffer;
        // The compressor is fed 32-bit pixels with a 4-byte step. Any other layout goes through a
        // temporary buffer, which is released once the compression is done.
        if (pBuffer->depth != 32 || pBuffer->pitchPixel != 4)
        {
            KGLImageInfo info;
            info.format = pBuffer->format;
            info.depth = 32;
            info.width = pBuffer->width;
            info.height = pBuffer->height;
            info.ptOrigin = pBuffer->ptOrigin;
            pSource = kglCreateImageBuffer(&info, 0, 0);
            if (pSource == nullptr)
                return nullptr;
            kglConvertImageBuffer(pSource, pBuffer, 0, 0, nullptr);
        }
        KGLImageInfo info;
        info.format = format;
        info.depth = 4;
        info.width = pBuffer->width;
        info.height = pBuffer->height;
        info.ptOrigin = pBuffer->ptOrigin;
        info.pitchPixel = 1;
        // At 4 bits per pixel a line takes half a byte per pixel: 64 pixels give 64 * 4 / 8 = 32
        // bytes. This agrees with DXT1, where 16 blocks of 8 bytes cover four such lines.
        info.pitchLine = pBuffer->width * 4 / 8;
        pResult = kglCreateImageBuffer(&info, lowFlags & ~0xFu, 0);
        if (pResult != nullptr)
            kglCompressImageBufferDXT1(pResult, pSource,
                                       (flags & normalizeFormatNoDiffusion) ? kglDiffusionNone : kglDiffusionCarry);
        // Only the temporary is released; when no conversion was needed, pSource is the caller's
        // own buffer.
        if (pSource != pBuffer)
            kglReleaseImageBuffer(pSource);
        if (pResult == nullptr)
            return nullptr;
    }
    else if (format == pBuffer->format && depth == pBuffer->depth)
        pResult = pBuffer;
    else if ((flags & normalizeFormatReplaceFormat) && depth == pBuffer->depth)
    {
        // Only the label changes and the pixel bytes stay as they are, which needs equal depths.
        // This alters the caller's buffer in place, so other holders of it see the new format too.
        pBuffer->format = format;
        pResult = pBuffer;
    }
    else
    {
        KGLImageInfo info;
        info.format = format;
        info.depth = depth;
        info.width = pBuffer->width;
        info.height = pBuffer->height;
        info.ptOrigin = pBuffer->ptOrigin;
        // The texture steering bits are left out, so the converted buffer is laid out as an
        // ordinary image even when the original was a texture.
        pResult = kglCreateImageBuffer(&info, lowFlags & ~steering, (uint32_t)(pBuffer->flagsBuffer >> 32));
        if (pResult == nullptr)
            return nullptr;
        kglConvertImageBuffer(pResult, pBuffer, 0, 0, nullptr);
    }

    // Cropping only ever shrinks: each side takes the smaller of its present size and the limit. A
    // 100 x 50 image with a limit of 64 x 64 becomes 64 x 50. A zero limit on either side turns
    // cropping off.
    if ((flags & normalizeFormatCastSize) && width != 0 && height != 0 &&
        ((uint32_t)pResult->width > width || (uint32_t)pResult->height > height))
    {
        int32_t w = (uint32_t)pResult->width < width ? pResult->width : (int32_t)width;
        int32_t h = (uint32_t)pResult->height < height ? pResult->height : (int32_t)height;
        KGLImageRect rect(0, 0, w, h);
        if (flags & normalizeFormatCastSizeBottom)
            rect.y = pResult->height - h;
        KGLImageBuffer *pView = kglCreateSubImageBuffer(pResult, &rect, 0);
        // An intermediate buffer made above is given up after the view exists, so from here on the
        // view has to keep it alive. The caller's own buffer is left for the caller to release. A
        // failed view comes back as null.
        if (pResult != pBuffer)
            kglReleaseImageBuffer(pResult);
        pResult = pView;
    }
    return pResult;
}

//
// The abstract image object: every operation answers its failure value.
//

KGLImageObject::KGLImageObject()
{
}

KGLImageObject::~KGLImageObject()
{
}

uint32_t KGLImageObject::GetFrameCount() { return 0; }
uint32_t KGLImageObject::GetSequenceLength() { return 0; }
uint32_t KGLImageObject::GetSequenceTable(int32_t *, uint32_t) { return 0; }
int64_t KGLImageObject::GetTotalTime() { return 0; }
int32_t KGLImageObject::FrameFromMilliSec(int64_t) { return 0; }
int KGLImageObject::SelectFrame(int32_t, int32_t) { return 1; }

// The side is written even though there is no frame, so callers need not initialise it. KGLImage
// uses this as its answer when it has no inner object.
int32_t KGLImageObject::GetSelectedFrame(int32_t *pSide)
{
    if (pSide != nullptr)
        *pSide = 0;
    return 0;
}

int KGLImageObject::GetImageInfo(KGLImageInfo *) { return 1; }
uint32_t KGLImageObject::GetPaletteTable(uint32_t *, uint32_t) { return 0; }
uint8_t *KGLImageObject::LockBuffer(KGLImageInfo *, int, const KGLImageRect *) { return nullptr; }
int KGLImageObject::FlushBuffer(int) { return 1; }
int KGLImageObject::UnlockBuffer(int) { return 1; }
int KGLImageObject::ReadFrameBuffer(const KGLImageInfo *, uint8_t *, uint32_t, int32_t) { return 1; }
int KGLImageObject::NormalizeToTexture(uint64_t) { return 1; }
int KGLImageObject::NormalizeToMipmapTexture(uint64_t) { return 1; }
int KGLImageObject::NormalizeToRenderTarget(uint64_t) { return 1; }
int KGLImageObject::DenormalizeForTexture(uint64_t) { return 1; }
void KGLImageObject::ReleaseBuffer() {}
uint32_t KGLImageObject::SetPaletteTable(const uint32_t *, uint32_t) { return 0; }
void KGLImageObject::SetSequenceTable(const int32_t *, uint32_t) {}
int KGLImageObject::NormalizeFormat(uint32_t, uint32_t, int, uint32_t, uint32_t) { return 1; }
KGLImageObject *KGLImageObject::NewAnimationReference(KGLImageRect *, uint32_t) { return nullptr; }

// Clears the rectangle as well as returning null, so a caller that reads it regardless sees an
// empty one and not old contents.
KGLImageObject *KGLImageObject::GetReferenceImage(KGLImageRect *pRect, int32_t)
{
    if (pRect != nullptr)
        *pRect = KGLImageRect();
    return nullptr;
}

int KGLImageObject::ReferImage(int32_t, KGLImageObject *, const KGLImageRect *) { return 1; }
KGLImageBufferInterface *KGLImageObject::GetBufferInterface(uint32_t, KGLImageRect *, bool) { return nullptr; }
bool KGLImageObject::AttachBufferInterface(KGLImageBufferInterface *, bool) { return false; }
bool KGLImageObject::DetachBufferInterface(KGLImageBufferInterface *) { return false; }
int KGLImageObject::InvalidateRect(const KGLImageRect *) { return 1; }
void KGLImageObject::FlushImageObject() {}
int KGLImageObject::ReadBackBuffer(uint32_t) { return 1; }
int KGLImageObject::ReleaseBufferInterface(uint32_t) { return 1; }
int KGLImageObject::ReleaseAllBufferInterfaces() { return 1; }
int KGLImageObject::InvalidateBuffer(int) { return 1; }
// A plain image is its own image object. KGLImage overrides this to hand out its inner object, so
// callers can ask without knowing which of the two they hold.
KGLImageObject *KGLImageObject::GetImageObject() { return this; }
KGLImageBuffer *KGLImageObject::GetImageBuffer() { return nullptr; }

//
// The image-object record of a root
//

KGLImageObjectBufferInterface::KGLImageObjectBufferInterface() : KGLImageBufferInterface(kglifImageObject)
{
}

// The pointer is fetched first and the reference dropped before the delete, so the reference is
// not left on an object being destroyed.
KGLImageObjectBufferInterface::~KGLImageObjectBufferInterface()
{
    KGLImageObject *pImage = m_refImage.Get();
    m_refImage.ReleaseReference();
    delete pImage;
}

// The record carries an image object and no copy of the pixels, so the synchronising hooks have
// nothing to do and report success.
int KGLImageObjectBufferInterface::InvalidateRect(KGLImageBuffer *, const KGLImageRect *) { return 0; }
int KGLImageObjectBufferInterface::UpdateFromBuffer(KGLImageBuffer *) { return 0; }
int KGLImageObjectBufferInterface::ReadToBuffer(KGLImageBuffer *, const KGLImageRect *) { return 0; }
int KGLImageObjectBufferInterface::InvalidateDevice() { return 0; }
bool KGLImageObjectBufferInterface::IsReleasedOnReformat(KGLImageBuffer *) { return false; }
bool KGLImageObjectBufferInterface::IsOwnedBy(KGLImageObject *) { return false; }

// Takes ownership of pImage and deletes the image held before. Passing the image already held must
// change nothing, hence the comparison: without it the record would delete what it has just
// stored.
void KGLImageObjectBufferInterface::SetOwnedImage(KGLImageObject *pImage)
{
    KGLImageObject *pOld = m_refImage.Get();
    m_refImage = pImage;
    if (pOld != pImage)
        delete pOld;
}

//
// KGLSmartImage
//

KGLSmartImage::KGLSmartImage()
    : m_pImageBuffer(nullptr), m_flagOwnsBuffer(false), m_countLock(0), m_pLockedMemory(nullptr)
{
}

// Takes over the caller's reference to pBuffer without adding one. The caller must not release it
// after the image has been made successfully.
KGLSmartImage::KGLSmartImage(KGLImageBuffer *pBuffer)
    : m_pImageBuffer(pBuffer), m_flagOwnsBuffer(pBuffer != nullptr), m_countLock(0), m_pLockedMemory(nullptr)
{
}

// The interfaces belonging to this image are released first, while the buffer they hang on is
// still referenced. Pixel blocks left over from locks that were not closed are released last.
KGLSmartImage::~KGLSmartImage()
{
    kglReleaseOwnedInterfaces(m_pImageBuffer, this);
    if (m_flagOwnsBuffer)
        kglReleaseImageBuffer(m_pImageBuffer);
    m_pImageBuffer = nullptr;
    for (uint32_t i = 0; i < m_arrayLockedMemory.GetLength(); ++i)
        kglReleaseImageMemory(m_arrayLockedMemory[i]);
    m_arrayLockedMemory.RemoveAll();
    m_pLockedMemory = nullptr;
}

// The new buffer is installed before the old reference is dropped, so the image does not point at
// a released buffer at any moment. Setting the same buffer again releases nothing and leaves the
// image as its owner.
void KGLSmartImage::SetOwnedBuffer(KGLImageBuffer *pBuffer)
{
    KGLImageBuffer *pOld = m_pImageBuffer;
    bool owned = m_flagOwnsBuffer;
    m_pImageBuffer = pBuffer;
    m_flagOwnsBuffer = pBuffer != nullptr;
    if (owned && pOld != pBuffer)
        kglReleaseImageBuffer(pOld);
}

// The frame number is ignored, as there is one frame. The image replaces its buffer by a view of
// the requested side, and on failure it keeps the buffer it had.
int KGLSmartImage::SelectFrame(int32_t, int32_t side)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    KGLImageBuffer *pView = kglCreateSubImageBuffer(m_pImageBuffer, nullptr, side);
    if (pView == nullptr)
        return 1;
    SetOwnedBuffer(pView);
    return 0;
}

int KGLSmartImage::GetImageInfo(KGLImageInfo *pInfo)
{
    if (m_pImageBuffer == nullptr || pInfo == nullptr)
        return 1;
    // The reserved field belongs to the caller, so it is saved around the assignment that
    // overwrites the whole structure.
    uint32_t reserved = pInfo->reserved;
    *pInfo = *m_pImageBuffer;
    pInfo->reserved = reserved;
    return 0;
}

// Returns the number of entries written, at most 256. A stored palette comes first, then a ramp
// made up for grey images; other formats give 0 and leave pDst untouched.
uint32_t KGLSmartImage::GetPaletteTable(uint32_t *pDst, uint32_t count)
{
    if (m_pImageBuffer == nullptr || pDst == nullptr)
        return 0;
    uint32_t n = count < 256 ? count : 256;
    if ((m_pImageBuffer->format & formatFlagPalette) && m_pImageBuffer->ptrPalette != nullptr)
    {
        nslMoveMemory(pDst, m_pImageBuffer->ptrPalette, n * sizeof(uint32_t));
        return n;
    }
    if ((m_pImageBuffer->format & formatTypeMask) == formatGray)
    {
        // Multiplying by 0x01010101 repeats the index in all four bytes: entry 0x80 becomes
        // 0x80808080.
        for (uint32_t i = 0; i < n; ++i)
            pDst[i] = i * 0x01010101u;
        return n;
    }
    return 0;
}

// Writes straight into the buffer's palette. Entries from count on keep their old values, and an
// image without a palette is left alone and answers 0.
uint32_t KGLSmartImage::SetPaletteTable(const uint32_t *pSrc, uint32_t count)
{
    if (m_pImageBuffer == nullptr || pSrc == nullptr)
        return 0;
    if (!(m_pImageBuffer->format & formatFlagPalette) || m_pImageBuffer->ptrPalette == nullptr)
        return 0;
    uint32_t n = count < 256 ? count : 256;
    nslMoveMemory(m_pImageBuffer->ptrPalette, pSrc, n * sizeof(uint32_t));
    return n;
}

// Returns the address of the first pixel of the clipped rectangle, or null. Only a lock that
// returns pixels raises the count, so only such a lock needs an UnlockBuffer. A rectangle wholly
// outside the image returns null before anything is remembered.
uint8_t *KGLSmartImage::LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect)
{
    KGLImageBuffer *pBuffer = m_pImageBuffer;
    if (pBuffer == nullptr)
        return nullptr;
    KGLImageRect clipped(0, 0, pBuffer->width, pBuffer->height);
    // The rectangle remembered for the unlock: the last lock's, as passed.
    // Threads may lock one image for reading at once, so it is stored
    // under the engine-wide lock, and read under it.
    KGLImageRect remembered = clipped;
    if (pRect != nullptr)
    {
        KGLImageRect whole = clipped;
        if (!kglIntersectRect(&clipped, pRect, &whole))
            return nullptr;
        remembered = *pRect;
    }

    const KGLImageInfo *pHolder = nullptr;
    // A read lock takes only pixels that are already in system memory. A write lock goes on to
    // request them from kglGetSystemMemoryBuffer.
    uint8_t *pPixels = kglFindSystemMemoryBuffer(pBuffer, &pHolder);
    if (pPixels == nullptr)
        pPixels = (flags & lockWrite) ? kglGetSystemMemoryBuffer(pBuffer, &pHolder) : nullptr;
    if (pPixels == nullptr)
    {
        // A lock that yields no pixels still remembers its rectangle.
        KGLGlobalLock lock;
        m_rectLock = remembered;
        return nullptr;
    }

    void *pRelease = nullptr;
    {
        // The rectangle, the held block and the count change together under one lock, so an unlock
        // on another thread sees either all of this lock or none of it.
        KGLGlobalLock lock;
        m_rectLock = remembered;
        void *pBlock = TakeRootBlockLocked(pBuffer);
        if (pBlock != nullptr)
        {
            // Each block is held once however often it is locked.
            bool held = false;
            for (uint32_t i = 0; i < m_arrayLockedMemory.GetLength() && !held; ++i)
                held = m_arrayLockedMemory[i] == pBlock;
            // The reference just taken is surplus when the block is already listed, and has no
            // place to stay when the list cannot grow. Either way it is given back, after the
            // engine-wide lock has been left.
            if (held || m_arrayLockedMemory.Add(pBlock) < 0)
                pRelease = pBlock;
            m_pLockedMemory = pBlock;
        }
        __atomic_add_fetch(&m_countLock, 1, __ATOMIC_SEQ_CST);
    }
    kglReleaseImageMemory(pRelease);

    if (pInfo != nullptr)
    {
        // The size reported is that of the clipped rectangle, not of the image. The pitches come
        // from pHolder, the description of the memory that actually holds the pixels, since they
        // must match the returned address.
        pInfo->format = pBuffer->format;
        pInfo->depth = pBuffer->depth;
        pInfo->width = clipped.w;
        pInfo->height = clipped.h;
        pInfo->ptOrigin = pBuffer->ptOrigin;
        pInfo->colorClip = pBuffer->colorClip;
        pInfo->pitchPixel = pHolder->pitchPixel;
        pInfo->pitchLine = pHolder->pitchLine;
    }
    // The casts widen the products before multiplying, so large images do not overflow 32 bits on
    // a 64-bit build. With pitchLine 400 and pitchPixel 4, a rectangle at (10, 2) starts 2 * 400 +
    // 10 * 4 = 840 bytes in.
    return pPixels + (intptr_t)clipped.y * pHolder->pitchLine + (intptr_t)clipped.x * pHolder->pitchPixel;
}

// Reports the remembered rectangle as changed while the lock stays open. Nothing happens for a
// read lock, and the copies are not brought up to date until UnlockBuffer or FlushImageObject.
int KGLSmartImage::FlushBuffer(int flags)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    if (flags & lockWrite)
    {
        KGLImageRect rect;
        {
            KGLGlobalLock lock;
            rect = m_rectLock;
        }
        return kglInvalidateImageBufferRect(m_pImageBuffer, &rect);
    }
    return 0;
}

// Closes one lock and, for a write, marks the remembered rectangle as changed and updates the
// attached interfaces. An unlock without an open lock returns 1 and changes nothing.
int KGLSmartImage::UnlockBuffer(int flags)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    KSystem::KArray<void *> released;
    void *pSingle = nullptr;
    KGLImageRect rectLock;
    {
        KGLGlobalLock lock;
        if (m_countLock <= 0)
            return 1;
        // Copied while the engine-wide lock is held, because another thread may lock the image and
        // replace the rectangle before it is used below.
        rectLock = m_rectLock;
        if (__atomic_sub_fetch(&m_countLock, 1, __ATOMIC_SEQ_CST) == 0)
        {
            // The blocks of every lock stay until the outermost one closes.
            // One block, the usual case, is handed over without copying the
            // array, whose room stays for the next lock: a lock per sample
            // then costs no allocation.
            if (m_arrayLockedMemory.GetLength() == 1)
            {
                pSingle = m_arrayLockedMemory[0];
                m_arrayLockedMemory.Resize(0);
            }
            else
            {
                released = m_arrayLockedMemory;
                m_arrayLockedMemory.RemoveAll();
            }
            m_pLockedMemory = nullptr;
        }
    }
    // The references are dropped after leaving the engine-wide lock, which keeps any freeing of
    // memory out of it. pSingle is null here when an outer lock remains or the list did not hold
    // exactly one block.
    kglReleaseImageMemory(pSingle);
    for (uint32_t i = 0; i < released.GetLength(); ++i)
        kglReleaseImageMemory(released[i]);
    if (flags & lockWrite)
    {
        // The change has to be recorded before the interfaces are updated, since the update acts
        // on what has been marked. The result returned is that of the update.
        kglInvalidateImageBufferRect(m_pImageBuffer, &rectLock);
        return kglUpdateImageBufferInterfaces(m_pImageBuffer);
    }
    return 0;
}

// Copies one side of pBuffer into memory described by pInfo. The target is a buffer header on the
// stack around the caller's pixels, so pPixels must have room for the size and pitches given
// there.
int KGLSmartImage::ReadBufferInto(KGLImageBuffer *pBuffer, const KGLImageInfo *pInfo, uint8_t *pPixels, int32_t side,
                                  bool convert)
{
    if (pBuffer == nullptr || pInfo == nullptr)
        return 1;
    KGLImageBuffer target;
    kglInitImageBuffer(&target, pInfo);
    target.ptrBuffer = pPixels;
    KGLImageBuffer source;
    const KGLImageBuffer *pSource = pBuffer;
    if ((pBuffer->format & formatFlagSideBySide) && side == 1)
    {
        kglSetImageBufferView(&source, pBuffer, nullptr);
        // In a side-by-side image the second side starts one image width further along each line:
        // with 640 pixels of 4 bytes it begins 2560 bytes in. Only the local view is shifted and
        // pBuffer is left as it is.
        if (source.ptrBuffer != nullptr)
            source.ptrBuffer += pBuffer->pitchPixel * pBuffer->width;
        pSource = &source;
    }
    int result = kglCopyImageBuffer(&target, pSource, 0, 0, nullptr);
    // Only a result of 3 from the plain copy leads to a conversion, and only when the caller
    // allows one. Any other failure is returned as it is.
    if (result == 3 && convert)
        result = kglConvertImageBuffer(&target, pSource, 0, 0, nullptr);
    return result;
}

// The frame number is ignored and no conversion is tried, so a copy that answers 3 is passed on to
// the caller.
int KGLSmartImage::ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t, int32_t side)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    return ReadBufferInto(m_pImageBuffer, pInfo, pPixels, side, false);
}

// Makes an independent image object over a view of the same pixels, with the whole image taken
// when pRect is null. The caller owns the result. If the object cannot be made, the view is
// released here, since nobody else knows of it.
KGLImageObject *KGLSmartImage::NewReference(const KGLImageRect *pRect, int32_t, int32_t side)
{
    if (m_pImageBuffer == nullptr)
        return nullptr;
    KGLImageBuffer *pView = kglCreateSubImageBuffer(m_pImageBuffer, pRect, side);
    if (pView == nullptr)
        return nullptr;
    KGLSmartImage *pImage = new KGLSmartImage(pView);
    if (pImage == nullptr)
        kglReleaseImageBuffer(pView);
    return pImage;
}

int KGLSmartImage::NormalizeToTexture(uint64_t flags)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    return kglNormalizeImageBuffer(m_pImageBuffer, kglMapBufferFlags(flags) | ((flags & bufferNonPowerOf2) ? 0x5 : 0x3), 0);
}

// Uses the same two values as NormalizeToTexture with 0x100 added, and likewise changes the buffer
// in place instead of replacing it.
int KGLSmartImage::NormalizeToMipmapTexture(uint64_t flags)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    return kglNormalizeImageBuffer(m_pImageBuffer,
                                   kglMapBufferFlags(flags) | ((flags & bufferNonPowerOf2) ? 0x105 : 0x103), 0);
}

int KGLSmartImage::NormalizeToRenderTarget(uint64_t)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    return kglNormalizeImageBuffer(m_pImageBuffer, 0x3, 0);
}

// Only flags that are both requested and set on the buffer count, limited further by the mask. If
// none is left the image is already as wanted, which is success, and its interfaces are kept.
int KGLSmartImage::DenormalizeForTexture(uint64_t flags)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    const uint32_t c = kglMapBufferFlags(flags & GetBufferFlags()) & 0xF8F00;
    if (c == 0)
        return 0;
    ClearDeviceFlags(m_pImageBuffer, c);
    return 0;
}

// Clears the flags on the buffer and on its root, then releases the interfaces of both. Buffers
// between the two in a deeper chain are not touched.
void KGLSmartImage::ClearDeviceFlags(KGLImageBuffer *pBuffer, uint32_t flags)
{
    KGLImageBuffer *pRoot;
    {
        KGLGlobalLock lock;
        pRoot = pBuffer;
        while (pRoot->ptrParent != nullptr)
            pRoot = pRoot->ptrParent;
        // The cast must come before the inversion. For 0x100 it gives 0xFFFFFFFFFFFFFEFF;
        // inverting the 32-bit value first would give 0x00000000FFFFFEFF and wipe the upper half
        // of the flag word.
        pBuffer->flagsBuffer &= ~(uint64_t)flags;
        pRoot->flagsBuffer &= ~(uint64_t)flags;
    }
    // Done after the engine-wide lock is left, with the flags already cleared, so whoever looks at
    // the buffer during the release sees its new state.
    kglReleaseImageBufferInterfaces(pBuffer);
    if (pRoot != pBuffer)
        kglReleaseImageBufferInterfaces(pRoot);
}

// The old buffer goes first, so the two are not both held by the image. The price is that a failed
// creation leaves the image without any buffer. Frame count and duration have no meaning for a
// single picture.
int KGLSmartImage::CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t, int64_t)
{
    ReleaseBuffer();
    KGLImageBuffer *pBuffer = kglCreateImageBuffer(pInfo, kglCreationBufferFlags(flags), 0);
    if (pBuffer == nullptr)
        return 1;
    SetOwnedBuffer(pBuffer);
    return 0;
}

// A borrowed buffer, as in the images made by GetRootImageObject, is forgotten but not released.
// Pixel blocks referenced by open locks are not touched here, so pointers handed out by them stay
// valid.
void KGLSmartImage::ReleaseBuffer()
{
    if (m_flagOwnsBuffer)
        kglReleaseImageBuffer(m_pImageBuffer);
    m_pImageBuffer = nullptr;
    m_flagOwnsBuffer = false;
}

// Rebuilds the public flags from the buffer's present state. Device-only is inferred from missing
// pixel memory, and bufferNonPowerOf2 is reported only for textures, since for other buffers the
// absence of kglbfPowerOf2 says nothing.
uint64_t KGLSmartImage::GetBufferFlags()
{
    if (m_pImageBuffer == nullptr)
        return 0;
    const uint32_t internal = (uint32_t)m_pImageBuffer->flagsBuffer;
    uint64_t flags = kglUnmapBufferFlags(internal);
    if (m_pImageBuffer->ptrBuffer == nullptr)
        flags |= bufferOnDeviceOnly;
    if (internal & kglbfTexture)
    {
        flags |= bufferForTexture;
        if (!(internal & kglbfPowerOf2))
            flags |= bufferNonPowerOf2;
    }
    return flags;
}

void KGLSmartImage::SetSequenceTable(const int32_t *, uint32_t)
{
}

void KGLSmartImage::SetImageOrigin(int32_t x, int32_t y)
{
    if (m_pImageBuffer != nullptr)
        m_pImageBuffer->ptOrigin = KGLPoint(x, y);
}

void KGLSmartImage::SetAnimationDuration(int32_t)
{
}

// The buffer is replaced only when the conversion made a new one. When it was merely relabelled,
// the same pointer comes back and ownership stays as it was.
int KGLSmartImage::NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    KGLImageBuffer *pResult = kglNormalizeImageBufferFormat(m_pImageBuffer, format, depth, flags, width, height);
    if (pResult == nullptr)
        return 1;
    if (pResult != m_pImageBuffer)
        SetOwnedBuffer(pResult);
    return 0;
}

// Gives the position within the direct parent and the buffer's own size, or the whole buffer at
// (0, 0) when there is no parent. Callers hold the engine-wide lock, as the parent link can
// change.
void KGLSmartImage::ReferenceRectOf(const KGLImageBuffer *pBuffer, KGLImageRect *pRect)
{
    if (pBuffer->ptrParent != nullptr)
        *pRect = KGLImageRect(pBuffer->rectInParent.x, pBuffer->rectInParent.y, pBuffer->width, pBuffer->height);
    else
        *pRect = KGLImageRect(0, 0, pBuffer->width, pBuffer->height);
}

// A single image can describe only one rectangle, so any other count is refused. The result shows
// the direct parent, or the buffer itself without one, and pRects[0] tells where this image lies
// in it.
KGLImageObject *KGLSmartImage::NewAnimationReference(KGLImageRect *pRects, uint32_t count)
{
    if (m_pImageBuffer == nullptr || count != 1 || pRects == nullptr)
        return nullptr;
    KGLImageBuffer *pRoot;
    {
        KGLGlobalLock lock;
        ReferenceRectOf(m_pImageBuffer, &pRects[0]);
        pRoot = m_pImageBuffer->ptrParent != nullptr ? m_pImageBuffer->ptrParent : m_pImageBuffer;
        // The reference is taken under the same lock that read the parent pointer; otherwise the
        // parent could be released in between. The new image takes this reference over.
        kglAddRefImageBuffer(pRoot);
    }
    KGLSmartImage *pImage = new KGLSmartImage(pRoot);
    if (pImage == nullptr)
        kglReleaseImageBuffer(pRoot);
    return pImage;
}

int KGLSmartImage::GetReferenceRect(KGLImageRect *pRect, int32_t)
{
    if (pRect == nullptr)
        return 1;
    if (m_pImageBuffer == nullptr)
    {
        *pRect = KGLImageRect();
        return 1;
    }
    KGLGlobalLock lock;
    ReferenceRectOf(m_pImageBuffer, pRect);
    return 0;
}

// Finds or makes the one image object that stands for pRoot, stored in a record on the root's
// interface chain. The root's record owns the image, so callers must not delete it. Repeated calls
// return the same object for as long as the record holds it.
KGLImageObject *KGLSmartImage::GetRootImageObject(KGLImageBuffer *pRoot)
{
    if (pRoot == nullptr)
        return nullptr;
    KGLImageObjectBufferInterface *pRecord = nullptr;
    {
        KGLGlobalLock lock;
        for (KGLImageBufferInterface *pCopy = pRoot->ptrInterfaceChain; pCopy != nullptr; pCopy = pCopy->ptrNext)
        {
            if (pCopy->kind == kglifImageObject)
            {
                pRecord = KSystem::TypedCast<KGLImageObjectBufferInterface>(pCopy);
                break;
            }
        }
        if (pRecord != nullptr)
        {
            KGLImageObject *pImage = pRecord->m_refImage.Get();
            if (pImage != nullptr)
                return pImage;
        }
    }
    KGLSmartImage *pImage = new KGLSmartImage();
    if (pImage == nullptr)
        return nullptr;
    pImage->m_pImageBuffer = pRoot;
    // The image lives in a record on pRoot, so it only borrows the buffer. Were it to own a
    // reference, root and image would keep each other alive.
    pImage->m_flagOwnsBuffer = false;
    if (pRecord != nullptr)
    {
        // A record found with an empty reference is filled again, so the chain does not collect a
        // second record of the same kind.
        pRecord->SetOwnedImage(pImage);
        return pImage;
    }
    pRecord = new KGLImageObjectBufferInterface();
    if (pRecord == nullptr)
    {
        delete pImage;
        return nullptr;
    }
    pRecord->SetOwnedImage(pImage);
    kglAttachImageBufferInterface(pRoot, pRecord);
    return pImage;
}

// Returns the image of the direct parent, or this image itself when it is not a view. The result
// is borrowed, unlike that of NewReference and NewAnimationReference, which the caller owns.
KGLImageObject *KGLSmartImage::GetReferenceImage(KGLImageRect *pRect, int32_t)
{
    if (m_pImageBuffer == nullptr)
        return KGLImageObject::GetReferenceImage(pRect, 0);
    KGLImageBuffer *pRoot;
    {
        KGLGlobalLock lock;
        if (pRect != nullptr)
        {
            ReferenceRectOf(m_pImageBuffer, pRect);
            if (m_pImageBuffer->ptrParent != nullptr)
            {
                // Here the size is the one recorded in the parent, which replaces the buffer's own
                // size set by ReferenceRectOf.
                pRect->w = m_pImageBuffer->rectInParent.w;
                pRect->h = m_pImageBuffer->rectInParent.h;
            }
        }
        pRoot = m_pImageBuffer->ptrParent;
    }
    if (pRoot == nullptr)
        return this;
    return GetRootImageObject(pRoot);
}

int KGLSmartImage::ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect)
{
    if (frame != 0 || pSource == nullptr)
        return 3;
    if (m_pImageBuffer == nullptr)
        return 1;
    // Asked through the virtual call, so the source may also be a KGLImage handle, which answers
    // with its inner object's buffer. An image cannot refer to its own buffer.
    KGLImageBuffer *pSourceBuffer = pSource->GetImageBuffer();
    if (pSourceBuffer == nullptr || pSourceBuffer == m_pImageBuffer)
        return 1;
    return kglReferImageBuffer(m_pImageBuffer, pSourceBuffer, pRect);
}

// The interface found may hang on a parent buffer, so it is updated from pOwner, the buffer it
// belongs to, and not from this image's view. The returned pointer stays owned by the chain.
KGLImageBufferInterface *KGLSmartImage::GetBufferInterface(uint32_t kind, KGLImageRect *pRect, bool thisOnly)
{
    KGLImageBuffer *pOwner = nullptr;
    KGLImageBufferInterface *pCopy = kglFindImageBufferInterface(m_pImageBuffer, kind, &pOwner, pRect, thisOnly);
    if (pCopy != nullptr)
        pCopy->UpdateFromBuffer(pOwner);
    return pCopy;
}

bool KGLSmartImage::AttachBufferInterface(KGLImageBufferInterface *pInterface, bool toRoot)
{
    if (m_pImageBuffer == nullptr || pInterface == nullptr)
        return false;
    kglAttachImageBufferInterface(toRoot ? kglGetRootImageBuffer(m_pImageBuffer) : m_pImageBuffer, pInterface);
    return true;
}

// Walks up from this buffer because AttachBufferInterface may have put the interface on the root.
// The first buffer that knows it ends the search, and false means none in the chain did.
bool KGLSmartImage::DetachBufferInterface(KGLImageBufferInterface *pInterface)
{
    for (KGLImageBuffer *pBuffer = m_pImageBuffer; pBuffer != nullptr; pBuffer = pBuffer->ptrParent)
        if (kglDetachImageBufferInterface(pBuffer, pInterface))
            return true;
    return false;
}

int KGLSmartImage::InvalidateRect(const KGLImageRect *pRect)
{
    return m_pImageBuffer != nullptr ? kglInvalidateImageBufferRect(m_pImageBuffer, pRect) : 1;
}

void KGLSmartImage::FlushImageObject()
{
    if (m_pImageBuffer != nullptr)
        kglUpdateImageBufferInterfaces(m_pImageBuffer);
}

// Looks on the parents too. The outcome of the read itself is not passed on, so 0 says only that
// an interface of this kind was found.
int KGLSmartImage::ReadBackBuffer(uint32_t kind)
{
    KGLImageBuffer *pOwner = nullptr;
    KGLImageBufferInterface *pCopy = kglFindImageBufferInterface(m_pImageBuffer, kind, &pOwner, nullptr, false);
    if (pCopy == nullptr)
        return 1;
    kglInvalidateImageBufferRect(m_pImageBuffer, nullptr);
    pCopy->ReadToBuffer(pOwner, nullptr);
    return 0;
}

// Returns 0 whether or not an interface of this kind existed; 1 means only that the image has no
// buffer.
int KGLSmartImage::ReleaseBufferInterface(uint32_t kind)
{
    if (m_pImageBuffer == nullptr)
        return 1;
    kglDeleteImageBufferInterface(m_pImageBuffer, kind);
    return 0;
}

int KGLSmartImage::ReleaseAllBufferInterfaces()
{
    if (m_pImageBuffer == nullptr)
        return 1;
    kglReleaseImageBufferInterfaces(m_pImageBuffer);
    return 0;
}

int KGLSmartImage::InvalidateBuffer(int value)
{
    return m_pImageBuffer != nullptr ? kglInvalidateImageBuffer(m_pImageBuffer, value) : 1;
}

KGLImageBuffer *KGLSmartImage::GetImageBuffer()
{
    return m_pImageBuffer;
}

//
// KGLImage: the handle
//

namespace {

// The handle's guard: a short spin, then the processor is given up, since
// its holder may have been preempted.
class HandleGuard
{
public:
    // The acquire exchange pairs with the release store in the destructor, so a new holder sees
    // all the previous one wrote. The guard is not re-entrant: a thread taking it twice waits for
    // itself forever. Methods ending in Guarded therefore expect it held and do not take it.
    explicit HandleGuard(volatile int32_t *pWord) : m_pWord(pWord)
    {
        for (int nSpins = 0; __atomic_exchange_n(m_pWord, 1, __ATOMIC_ACQUIRE) != 0; ++nSpins)
        {
            // Up to 64 tries stay on the processor, which suits the few instructions the guard
            // normally covers. After that the time slice is offered to other threads.
            if (nSpins < 64)
                __asm__ __volatile__("pause" ::: "memory");
            else
                ::SwitchToThread();
        }
    }
    ~HandleGuard() { __atomic_store_n(m_pWord, 0, __ATOMIC_RELEASE); }
    // A copy would open the guard a second time, possibly while another thread holds it.
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;

private:
    volatile int32_t *m_pWord;
};

} // namespace

// m_nUses counts the calls running on the current object. m_nSwaps is a stamp raised at each swap,
// by which a use ending later can tell whether its object is still the one it started on.
KGLImage::KGLImage()
    : m_pImageObject(nullptr), m_flagOwnsObject(false), m_nGuard(0), m_nUses(0), m_nSwaps(0), m_bUsesCarried(false)
{}

// The inner object of one call or copy: picked under the handle's guard and
// marked in use, so that a swap meanwhile (on another thread, or by the
// call itself through a callback) keeps an owned object until the use ends;
// the last use of an object swapped out deletes it.
class KGLImage::ObjectInUse
{
public:
    // The handle's current inner object, or (bPickNow false) none until
    // BeginGuarded.
    explicit ObjectInUse(const KGLImage *pHandle, bool bPickNow = true)
        : m_pHandle(pHandle), m_pObject(nullptr), m_nSwap(0), m_bCounted(false)
    {
        // FlushBuffer and UnlockBuffer delay the pick, because they must choose between a locked
        // object and the current one within a single hold of the guard.
        if (!bPickNow)
            return;
        HandleGuard guard(&pHandle->m_nGuard);
        BeginGuarded(pHandle->m_pImageObject);
    }
    // Marks an object picked under the guard, which the caller holds.
    void BeginGuarded(KGLImageObject *pObject)
    {
        // Must not be called again once a use has been counted: the first would be overwritten and
        // its object would stay in use for good. CreateBuffer may call it a second time because
        // its first pick found null, which counts nothing.
        m_pObject = pObject;
        if (pObject == m_pHandle->m_pImageObject && pObject != nullptr)
        {
            // The common case, the current object, in line.
            ++m_pHandle->m_nUses;
            // The stamp ties the use to this period of the handle. If it still matches at the end,
            // the count to lower is m_nUses; if not, it has moved to the object's retired entry.
            m_nSwap = m_pHandle->m_nSwaps;
            m_bCounted = true;
        }
        else if (pObject != nullptr)
            m_bCounted = m_pHandle->BeginUseGuarded(pObject, &m_nSwap);
    }
    ~ObjectInUse()
    {
        if (!m_bCounted)
            return;
        bool bLast = false;
        {
            HandleGuard guard(&m_pHandle->m_nGuard);
            // The common case, no swap meanwhile, in line.
            if (m_nSwap == m_pHandle->m_nSwaps)
                --m_pHandle->m_nUses;
            else
                bLast = m_pHandle->EndUseGuarded(m_pObject, m_nSwap);
        }
        // Deleted after the guard is left, since the object's destructor does real work and would
        // wait forever if it came back to this handle. By now the object is off the retired list,
        // so nobody else deletes it.
        if (bLast)
            delete m_pObject;
    }
    ObjectInUse(const ObjectInUse &) = delete;
    ObjectInUse &operator=(const ObjectInUse &) = delete;

    KGLImageObject *Get() const { return m_pObject; }

private:
    const KGLImage *m_pHandle;
    KGLImageObject *m_pObject;
    uint64_t m_nSwap;
    bool m_bCounted;
};

KGLImage::KGLImage(const KGLImage &image)
    : KGLImageObject(), m_pImageObject(nullptr), m_flagOwnsObject(false), m_nGuard(0), m_nUses(0), m_nSwaps(0),
      m_bUsesCarried(false)
{
    // The other handle's object stays while the reference is made, which
    // happens outside its guard (NewReference takes the engine-wide lock).
    const ObjectInUse source(&image);
    // Copying an empty handle gives an empty handle, and so does a reference that could not be
    // made.
    if (source.Get() == nullptr)
        return;
    KGLImageObject *pCopy = source.Get()->NewReference(nullptr, -1, 0);
    // The handle owns the reference only with room to retire it kept.
    if (pCopy != nullptr && !ReserveRetiredGuarded())
    {
        delete pCopy;
        pCopy = nullptr;
    }
    m_pImageObject = pCopy;
    m_flagOwnsObject = pCopy != nullptr;
}

// Takes no guard and waits for no one: objects still locked or in use are deleted too. All calls
// and locks through the handle must have ended before.
KGLImage::~KGLImage()
{
    if (m_flagOwnsObject)
        delete m_pImageObject;
    m_pImageObject = nullptr;
    for (uint32_t i = 0; i < m_arrayRetired.GetLength(); ++i)
        delete m_arrayRetired[i].pObject;
}

// Shows another object. A new pImage remains the caller's property and must outlive its use here;
// only one that this handle still kept comes back as owned. The old object, if owned, is deleted
// at once when idle and otherwise listed with its running uses.
void KGLImage::SetImageObject(KGLImageObject *pImage)
{
    KGLImageObject *pDelete = nullptr;
    bool bRefused = false;
    {
        HandleGuard guard(&m_nGuard);
        KGLImageObject *pOld = m_pImageObject;
        // The object shown already stays as it is, owned when it was: taken
        // as a swap it would be deleted while shown, or left owned by nobody.
        if (pOld == pImage)
            return;
        if (m_flagOwnsObject)
        {
            // An object still locked or in use is kept for them.  The room
            // to list it was reserved when the handle came to own it; without
            // it (a subclass that set the flag itself, memory short) the swap
            // is refused and the handle keeps its object, never a leak.
            if (!IsInUseGuarded(pOld))
                pDelete = pOld;
            else if (m_arrayRetired.Add(RetiredObject{pOld, m_nUses}) < 0)
                bRefused = true;
        }
        if (!bRefused)
        {
            // An object swapped out and still kept is the handle's to delete:
            // named again it comes back owned, with the uses its entry
            // counts, and its entry's place serves as the room kept for it.
            uint32_t nCarried = 0;
            bool bKept = false;
            for (uint32_t i = 0; pImage != nullptr && i < m_arrayRetired.GetLength(); ++i)
                if (m_arrayRetired[i].pObject == pImage)
                {
                    nCarried = m_arrayRetired[i].nUses;
                    m_arrayRetired.RemoveAt(i);
                    bKept = true;
                    break;
                }
            // Uses of the old object end on its retired count from now on.
            ++m_nSwaps;
            // The count now belongs to the new object, starting at zero or at what its retired
            // entry still held.
            m_nUses = nCarried;
            // Remembers that m_nUses includes uses with an older stamp. EndUseGuarded needs this
            // to tell them from uses of an object that was not owned, whose count was thrown away
            // at the swap.
            m_bUsesCarried = bKept;
            m_pImageObject = pImage;
            m_flagOwnsObject = bKept;
        }
    }
    if (bRefused)
        KSystem::Trace("KGLImage: no room to retire the object in use; the handle keeps it\n");
    // At most one object is deleted, after the guard is left. The pointer is null when the old
    // object was borrowed, retired or kept.
    delete pDelete;
}

// Counts a use of an object chosen under the guard, whether current or retired. False means the
// use is not counted, and the caller must then not end it.
bool KGLImage::BeginUseGuarded(KGLImageObject *pObject, uint64_t *pnSwap) const
{
    if (pObject == m_pImageObject)
    {
        ++m_nUses;
        *pnSwap = m_nSwaps;
        return true;
    }
    // An object swapped out already: its retired entry counts the use (one
    // not listed is not the handle's to delete).
    *pnSwap = m_nSwaps - 1;
    for (uint32_t i = 0; i < m_arrayRetired.GetLength(); ++i)
        if (m_arrayRetired[i].pObject == pObject)
        {
            ++m_arrayRetired[i].nUses;
            return true;
        }
    return false;
}

// Ends a use and returns true when the caller has to delete the object. The object is looked for
// in the order current period, retired list, shown again.
bool KGLImage::EndUseGuarded(KGLImageObject *pObject, uint64_t nSwap) const
{
    if (nSwap == m_nSwaps)
    {
        --m_nUses;
        return false;
    }
    for (uint32_t i = 0; i < m_arrayRetired.GetLength(); ++i)
        if (m_arrayRetired[i].pObject == pObject)
        {
            --m_arrayRetired[i].nUses;
            return ReleaseRetiredGuarded(pObject);
        }
    // Begun before the object was swapped out and shown again: its count
    // came back with it.
    if (pObject == m_pImageObject && m_bUsesCarried)
        --m_nUses;
    return false;
}

// Picks the lock that an unlock or flush refers to: the newest of the calling thread, or else the
// newest of all. With locks of threads 1, 2, 1, thread 2 gets index 1, while threads 1 and 3 get
// index 2. At least one lock must be open, as with none the index would wrap around.
uint32_t KGLImage::FindOpenLockGuarded() const
{
    const uint32_t nLocks = m_arrayOpenLocks.GetLength();
    // With a single lock open the thread does not matter, so it may be closed by another thread
    // than the one that opened it.
    if (nLocks == 1)
        return 0;
    const uint32_t nThread = ::GetCurrentThreadId();
    for (uint32_t i = nLocks; i-- > 0;)
        if (m_arrayOpenLocks[i].nThread == nThread)
            return i;
    return nLocks - 1;
}

// The record is removed before the check for remaining users, or the lock being closed would
// itself count as one. When *pbLast is true, the caller owns the returned object and must delete
// it.
KGLImageObject *KGLImage::CloseOpenLockGuarded(uint32_t nAt, bool *pbLast)
{
    KGLImageObject *pObject = m_arrayOpenLocks[nAt].pObject;
    m_arrayOpenLocks.RemoveAt(nAt);
    *pbLast = ReleaseRetiredGuarded(pObject);
    return pObject;
}

// Open locks are checked first, as they hold an object whether it is current or retired. After
// that the use count kept for it decides; an object neither shown nor listed counts as idle.
bool KGLImage::IsInUseGuarded(const KGLImageObject *pObject) const
{
    for (uint32_t i = 0; i < m_arrayOpenLocks.GetLength(); ++i)
        if (m_arrayOpenLocks[i].pObject == pObject)
            return true;
    if (pObject == m_pImageObject)
        return m_nUses != 0;
    for (uint32_t i = 0; i < m_arrayRetired.GetLength(); ++i)
        if (m_arrayRetired[i].pObject == pObject)
            return m_arrayRetired[i].nUses != 0;
    return false;
}

// Keeps one free place beyond the present entries. With it, SetImageObject can list an owned
// object without allocating, at a point where failing would leave nowhere to put it.
bool KGLImage::ReserveRetiredGuarded()
{
    return m_arrayRetired.Reserve(m_arrayRetired.GetLength() + 1) == 0;
}

// Takes an idle object off the retired list. True is given once for each listing and makes the
// caller responsible for the delete, which has to wait until the guard is left. The object
// currently shown is not on the list and gives false.
bool KGLImage::ReleaseRetiredGuarded(KGLImageObject *pObject) const
{
    if (IsInUseGuarded(pObject))
        return false;
    for (uint32_t i = 0; i < m_arrayRetired.GetLength(); ++i)
        if (m_arrayRetired[i].pObject == pObject)
        {
            m_arrayRetired.RemoveAt(i);
            return true;
        }
    return false;
}

uint8_t *KGLImage::LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect)
{
    // The lock is recorded before the inner object is asked, so a swap
    // meanwhile keeps the object for it.
    KGLImageObject *pObject;
    const uint32_t nThread = ::GetCurrentThreadId();
    {
        HandleGuard guard(&m_nGuard);
        pObject = m_pImageObject;
        if (pObject == nullptr)
            return nullptr;
        // A lock whose unlock could not find its object is refused.
        if (m_arrayOpenLocks.Add(OpenLock{pObject, nThread}) < 0)
            return nullptr;
    }
    // Called outside the guard, because the inner lock takes the engine-wide lock and may have to
    // fetch pixels. The record made above keeps the object alive meanwhile.
    uint8_t *pPixels = pObject->LockBuffer(pInfo, flags, pRect);
    if (pPixels != nullptr)
        return pPixels;
    // No lock was opened: its record goes again, and with it an object
    // swapped out meanwhile that only this record kept.
    bool bLast = false;
    {
        HandleGuard guard(&m_nGuard);
        // Searched again by object and thread, since other threads may have moved the indices. If
        // this thread has several records for the object they are equal, so it does not matter
        // which one goes.
        for (uint32_t i = m_arrayOpenLocks.GetLength(); i-- > 0;)
            if (m_arrayOpenLocks[i].pObject == pObject && m_arrayOpenLocks[i].nThread == nThread)
            {
                (void)CloseOpenLockGuarded(i, &bLast);
                break;
            }
    }
    if (bLast)
        delete pObject;
    return nullptr;
}

// While a lock is open, the flush goes to the locked object even if the handle already shows
// another one, because the written pixels are there. The lock itself stays recorded.
int KGLImage::FlushBuffer(int flags)
{
    ObjectInUse use(this, false);
    {
        HandleGuard guard(&m_nGuard);
        use.BeginGuarded(m_arrayOpenLocks.GetLength() != 0 ? m_arrayOpenLocks[FindOpenLockGuarded()].pObject
                                                           : m_pImageObject);
    }
    return use.Get() != nullptr ? use.Get()->FlushBuffer(flags) : 1;
}

// Closes the record first and then unlocks the object it names, which may have been swapped out
// since. Without any open lock the call goes to the current object, and the caller gets that
// object's answer.
int KGLImage::UnlockBuffer(int flags)
{
    KGLImageObject *pObject;
    bool bLast = false;
    // Declared outside the guarded block so that it ends after the inner call; its destructor
    // takes the guard itself and would wait forever inside it.
    ObjectInUse use(this, false);
    {
        HandleGuard guard(&m_nGuard);
        // Without a lock open through the handle the unlock goes where it
        // always went.
        pObject = m_arrayOpenLocks.GetLength() != 0 ? CloseOpenLockGuarded(FindOpenLockGuarded(), &bLast)
                                                    : m_pImageObject;
        // The last lock of a retired object deletes it below; any other
        // object stays in use for the call, the lock being closed.
        if (!bLast)
            use.BeginGuarded(pObject);
    }
    if (pObject == nullptr)
        return 1;
    const int nResult = pObject->UnlockBuffer(flags);
    // The inner unlock must run first, as it still works on the object. With bLast set the object
    // has left both lists, so this is its only remaining holder.
    if (bLast)
        delete pObject;
    return nResult;
}

// Every call goes to the inner object it found, kept in use for the call.
#define KGL_FORWARD(call, fallback)                                                                                    \
    const ObjectInUse use(this);                                                                                       \
    if (use.Get() == nullptr)                                                                                          \
        return fallback;                                                                                               \
    return use.Get()->call

// In the forwarding calls below, the use lasts until the inner call has returned, so the inner
// object may even swap itself out during it. Where the base class also clears an output, as with
// the selected side, the fallback calls the base method, so an empty handle leaves defined values.
uint32_t KGLImage::GetFrameCount() { KGL_FORWARD(GetFrameCount(), KGLImageObject::GetFrameCount()); }
uint32_t KGLImage::GetSequenceLength() { KGL_FORWARD(GetSequenceLength(), 0u); }
uint32_t KGLImage::GetSequenceTable(int32_t *pDst, uint32_t count) { KGL_FORWARD(GetSequenceTable(pDst, count), 0u); }
int64_t KGLImage::GetTotalTime() { KGL_FORWARD(GetTotalTime(), 0); }
int32_t KGLImage::FrameFromMilliSec(int64_t msec) { KGL_FORWARD(FrameFromMilliSec(msec), 0); }
int KGLImage::SelectFrame(int32_t frame, int32_t side) { KGL_FORWARD(SelectFrame(frame, side), 1); }
int32_t KGLImage::GetSelectedFrame(int32_t *pSide) { KGL_FORWARD(GetSelectedFrame(pSide), KGLImageObject::GetSelectedFrame(pSide)); }
int KGLImage::GetImageInfo(KGLImageInfo *pInfo) { KGL_FORWARD(GetImageInfo(pInfo), 1); }
uint32_t KGLImage::GetPaletteTable(uint32_t *pDst, uint32_t count) { KGL_FORWARD(GetPaletteTable(pDst, count), 0u); }
int KGLImage::ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side) { KGL_FORWARD(ReadFrameBuffer(pInfo, pPixels, frame, side), 1); }
KGLImageObject *KGLImage::NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) { KGL_FORWARD(NewReference(pRect, frame, side), nullptr); }
int KGLImage::NormalizeToTexture(uint64_t flags) { KGL_FORWARD(NormalizeToTexture(flags), 1); }
int KGLImage::NormalizeToMipmapTexture(uint64_t flags) { KGL_FORWARD(NormalizeToMipmapTexture(flags), 1); }
int KGLImage::NormalizeToRenderTarget(uint64_t flags) { KGL_FORWARD(NormalizeToRenderTarget(flags), 1); }
int KGLImage::DenormalizeForTexture(uint64_t flags) { KGL_FORWARD(DenormalizeForTexture(flags), 1); }

// Makes the inner object on first use; a handle that has one passes the call straight on. Returns
// 1 when no object could be made or no room to retire it could be reserved.
int KGLImage::CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal)
{
    ObjectInUse use(this);
    if (use.Get() == nullptr)
    {
        // A handle without an object makes one it owns; of two made at once
        // on two threads, the first installed is kept.
        KGLImageObject *pNew = new KGLMultiImage();
        if (pNew == nullptr)
            return 1;
        {
            HandleGuard guard(&m_nGuard);
            // Owned only with room to retire it kept (see SetImageObject).
            if (m_pImageObject == nullptr && ReserveRetiredGuarded())
            {
                m_pImageObject = pNew;
                m_flagOwnsObject = true;
                pNew = nullptr;
            }
            use.BeginGuarded(m_pImageObject);
        }
        // Deletes the spare when another thread was first or the reservation failed; pNew is null
        // once the handle has taken it. The call then continues on whichever object is installed.
        delete pNew;
        if (use.Get() == nullptr)
            return 1;
    }
    return use.Get()->CreateBuffer(pInfo, flags, countFrame, msecTotal);
}

// Frees the buffer of the inner object only. The handle goes on showing and, if it did, owning
// that object, so a later CreateBuffer reuses it.
void KGLImage::ReleaseBuffer()
{
    const ObjectInUse use(this);
    if (use.Get() != nullptr)
        use.Get()->ReleaseBuffer();
}

uint64_t KGLImage::GetBufferFlags() { KGL_FORWARD(GetBufferFlags(), 0); }
uint32_t KGLImage::SetPaletteTable(const uint32_t *pSrc, uint32_t count) { KGL_FORWARD(SetPaletteTable(pSrc, count), 0u); }

void KGLImage::SetSequenceTable(const int32_t *pSrc, uint32_t count)
{
    const ObjectInUse use(this);
    if (use.Get() != nullptr)
        use.Get()->SetSequenceTable(pSrc, count);
}

void KGLImage::SetImageOrigin(int32_t x, int32_t y)
{
    const ObjectInUse use(this);
    if (use.Get() != nullptr)
        use.Get()->SetImageOrigin(x, y);
}

void KGLImage::SetAnimationDuration(int32_t msec)
{
    const ObjectInUse use(this);
    if (use.Get() != nullptr)
        use.Get()->SetAnimationDuration(msec);
}

int KGLImage::NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height) { KGL_FORWARD(NormalizeFormat(format, depth, flags, width, height), 1); }
KGLImageObject *KGLImage::NewAnimationReference(KGLImageRect *pRects, uint32_t count) { KGL_FORWARD(NewAnimationReference(pRects, count), nullptr); }

// Written out instead of forwarded because an empty handle must also clear the caller's rectangle
// before it reports 1.
int KGLImage::GetReferenceRect(KGLImageRect *pRect, int32_t frame)
{
    const ObjectInUse use(this);
    if (use.Get() == nullptr)
    {
        if (pRect != nullptr)
            *pRect = KGLImageRect();
        return 1;
    }
    return use.Get()->GetReferenceRect(pRect, frame);
}

KGLImageObject *KGLImage::GetReferenceImage(KGLImageRect *pRect, int32_t frame) { KGL_FORWARD(GetReferenceImage(pRect, frame), KGLImageObject::GetReferenceImage(pRect, frame)); }
int KGLImage::ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect) { KGL_FORWARD(ReferImage(frame, pSource, pRect), 1); }
KGLImageBufferInterface *KGLImage::GetBufferInterface(uint32_t kind, KGLImageRect *pRect, bool thisOnly) { KGL_FORWARD(GetBufferInterface(kind, pRect, thisOnly), nullptr); }
bool KGLImage::AttachBufferInterface(KGLImageBufferInterface *pInterface, bool toRoot) { KGL_FORWARD(AttachBufferInterface(pInterface, toRoot), false); }
bool KGLImage::DetachBufferInterface(KGLImageBufferInterface *pInterface) { KGL_FORWARD(DetachBufferInterface(pInterface), false); }
int KGLImage::InvalidateRect(const KGLImageRect *pRect) { KGL_FORWARD(InvalidateRect(pRect), 1); }

void KGLImage::FlushImageObject()
{
    const ObjectInUse use(this);
    if (use.Get() != nullptr)
        use.Get()->FlushImageObject();
}

int KGLImage::ReadBackBuffer(uint32_t kind) { KGL_FORWARD(ReadBackBuffer(kind), 1); }
int KGLImage::ReleaseBufferInterface(uint32_t kind) { KGL_FORWARD(ReleaseBufferInterface(kind), 1); }
int KGLImage::ReleaseAllBufferInterfaces() { KGL_FORWARD(ReleaseAllBufferInterfaces(), 1); }
int KGLImage::InvalidateBuffer(int value) { KGL_FORWARD(InvalidateBuffer(value), 1); }

// Hands out the inner object itself, or null, without marking it in use. The pointer is good only
// as long as the handle keeps the object, so the caller must rule out a swap while using it.
KGLImageObject *KGLImage::GetImageObject()
{
    return m_pImageObject;
}

// The use ends when this returns, so the buffer pointer is borrowed: it must not be kept past a
// swap or a change of the inner object's buffer.
KGLImageBuffer *KGLImage::GetImageBuffer() { KGL_FORWARD(GetImageBuffer(), nullptr); }

#undef KGL_FORWARD

} // namespace KovaraGL
