// Image objects: what the engine holds when it holds a picture.
//
// KGLImageObject is the abstract interface (frames and timing, locks,
// references, device preparation, palette and origin, device copies).
// KGLSmartImage shows one image buffer, owned or borrowed; KGLMultiImage
// (kgl_multi_image.h) holds several frames; KGLImage is a handle that
// forwards every operation to one inner object (an unlock to the object
// its lock went to, even when the handle was pointed elsewhere meanwhile),
// which stays while the call runs even when the handle is swapped.
//
// Locks nest.  While at least one lock is open the object holds a reference
// of every pixel block a lock of it handed out, so pixels stay valid even
// when the image is re-created meanwhile; the blocks go when the last lock
// closes.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"

namespace KSystem {
class KFileInterface;
} // namespace KSystem

struct HDC__;
struct HBITMAP__;
struct HICON__;

namespace KovaraGL {

struct KGLImageEncodeParam;
struct KGLBuildAtlasParam;
class KGLImage;

// Public buffer flags (the script's buffer constants).
enum : uint64_t
{
    bufferOnMemory = 0,
    bufferNoWritable = 0x1,
    bufferNoReadable = 0x2,
    bufferNonPowerOf2 = 0x8,
    bufferForTexture = 0x10,
    bufferForMipmapTexture = 0x20,
    bufferForRenderTarget = 0x40,
    bufferCubeMapTexture = 0x80,
    bufferOnDeviceOnly = 0x100,
    bufferDeviceRenderBuffer = 0x200,
    bufferMultisample = 0x400,
    bufferCompressedTexture = 0x800,
    bufferTexture3D = 0x1000,
    bufferTextureArray = 0x2000,
    bufferSampleNoSmooth = 0x10000,
    bufferSampleTiling = 0x20000,
    bufferCompressionMask = 0x7F000000,
};

// Lock flags.
enum : int
{
    lockRead = 1,
    lockWrite = 2,
    lockReadWrite = 3,
};

// NormalizeFormat flags.
enum : int
{
    normalizeFormatMergeAnimation = 1,
    normalizeFormatCastSize = 2,
    normalizeFormatCastSizeBottom = 4,
    // The format word is replaced in place when the depth stays.
    normalizeFormatReplaceFormat = 0x10,
    // DXT1 blocks without error diffusion.
    normalizeFormatNoDiffusion = 0x10000,
};

// Public to internal flags and back (exact inverses on the mapped bits).
NSL_EXPORT uint32_t kglMapBufferFlags(uint64_t flags);
NSL_EXPORT uint64_t kglUnmapBufferFlags(uint32_t flags);
// The internal flags a creation uses: the mapping plus the texture and
// device-only bits.
NSL_EXPORT uint32_t kglCreationBufferFlags(uint64_t flags);

// The buffer in another format or depth: the buffer itself when nothing
// changes, else a new record (one reference for the caller); null on
// failure.  See NormalizeFormat.
NSL_EXPORT KGLImageBuffer *kglNormalizeImageBufferFormat(KGLImageBuffer *pBuffer, uint32_t format, uint32_t depth,
                                                         int flags, uint32_t width, uint32_t height);

class NSL_EXPORT KGLImageObject : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageObject)

public:
    KGLImageObject();
    virtual ~KGLImageObject();

    virtual uint32_t GetFrameCount();
    virtual uint32_t GetSequenceLength();
    virtual uint32_t GetSequenceTable(int32_t *pDst, uint32_t count);
    virtual int64_t GetTotalTime();
    virtual int32_t FrameFromMilliSec(int64_t msec);
    virtual int SelectFrame(int32_t frame, int32_t side);
    virtual int32_t GetSelectedFrame(int32_t *pSide);
    virtual int GetImageInfo(KGLImageInfo *pInfo);
    virtual uint32_t GetPaletteTable(uint32_t *pDst, uint32_t count);
    virtual uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect);
    virtual int FlushBuffer(int flags);
    virtual int UnlockBuffer(int flags);
    virtual int ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side);
    virtual KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) = 0;
    virtual int NormalizeToTexture(uint64_t flags);
    virtual int NormalizeToMipmapTexture(uint64_t flags);
    virtual int NormalizeToRenderTarget(uint64_t flags);
    virtual int DenormalizeForTexture(uint64_t flags);
    virtual int CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal) = 0;
    virtual void ReleaseBuffer();
    virtual uint64_t GetBufferFlags() = 0;
    virtual uint32_t SetPaletteTable(const uint32_t *pSrc, uint32_t count);
    virtual void SetSequenceTable(const int32_t *pSrc, uint32_t count);
    virtual void SetImageOrigin(int32_t x, int32_t y) = 0;
    virtual void SetAnimationDuration(int32_t msec) = 0;
    virtual int NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height);
    virtual KGLImageObject *NewAnimationReference(KGLImageRect *pRects, uint32_t count);
    virtual int GetReferenceRect(KGLImageRect *pRect, int32_t frame) = 0;
    virtual KGLImageObject *GetReferenceImage(KGLImageRect *pRect, int32_t frame);
    virtual int ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect);
    virtual KGLImageBufferInterface *GetBufferInterface(uint32_t kind, KGLImageRect *pRect, bool thisOnly);
    virtual bool AttachBufferInterface(KGLImageBufferInterface *pInterface, bool toRoot);
    virtual bool DetachBufferInterface(KGLImageBufferInterface *pInterface);
    virtual int InvalidateRect(const KGLImageRect *pRect);
    virtual void FlushImageObject();
    virtual int ReadBackBuffer(uint32_t kind);
    virtual int ReleaseBufferInterface(uint32_t kind);
    virtual int ReleaseAllBufferInterfaces();
    virtual int InvalidateBuffer(int value);
    virtual KGLImageObject *GetImageObject();
    virtual KGLImageBuffer *GetImageBuffer();

    // Sizes of the image info (0 without a buffer).
    KGLSize GetImageSize();
    int32_t GetWidth();
    int32_t GetHeight();
    uint32_t GetImageFormat();

    // Creation: a buffer of the size, or a copy of a buffer (with its
    // palette and origin) or of every frame of another image.
    int CreateImage(int32_t width, int32_t height, uint32_t format, uint32_t depth, uint64_t flags,
                    uint32_t countFrame, int64_t msecTotal);
    int CreateFromImageBuffer(const KGLImageBuffer *pBuffer, uint64_t flags);
    int CopyFromImageObject(KGLImageObject *pSource, uint64_t flags);

    // Loading through the decoder registry: the decoder of the path's
    // extension first, then the MIME type's, then every decoder, each from
    // the start of the file (one that cannot seek is read into memory
    // first).  1 when the file cannot be opened or no decoder reads it.
    int LoadImage(const wchar_t *pwszPath, const wchar_t *pwszMIMEType);
    int ReadImage(KSystem::KFileInterface *pFile, const wchar_t *pwszMIMEType);
    // Saving through the encoder registry: the encoder of the extension
    // when no MIME type is given, else (or when none takes the extension)
    // the MIME type's.  The image is encoded into memory first and the
    // file is opened and written only when that succeeded, so a failing
    // encoder leaves an existing file as it was.
    int SaveImage(const wchar_t *pwszPath, const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam);
    int WriteImage(KSystem::KFileInterface *pFile, const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam);

    // Single pixels of depth 8, 16, 24 or 32 (1 outside the image or for
    // other depths).  The colour forms convert from and to formatARGB.
    int SetPixel(uint32_t x, uint32_t y, const void *pValue);
    int GetPixel(uint32_t *pValue, uint32_t x, uint32_t y);
    int SetPixelColor(uint32_t x, uint32_t y, uint32_t argb);
    int GetPixelColor(uint32_t *pARGB, uint32_t x, uint32_t y);

    // The buffer operations on whole images: this image locked for reading
    // and writing, a source for reading; the operation's result.
    int FillImage(const void *pPixel, const KGLImageRect *pRect);
    int CopyImage(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect);
    int BlendImage(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect);
    int BlendBackImage(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect);
    int AdditionalBlendImage(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect);
    int MultiplierBlendImage(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect);
    int HalfBlendImage(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect);
    int ConvertImage(KGLImageObject *pSource, int x, int y);
    int PutImageChannelTo(uint32_t dstChannel, KGLImageObject *pSource, uint32_t srcChannel, int x, int y,
                          const KGLImageRect *pSrcRect);
    int PutWeightedChannel(uint32_t dstChannel, KGLImageObject *pSource, uint32_t weights, int x, int y,
                           const KGLImageRect *pSrcRect);
    int BlendWithAlphaChannel(KGLImageObject *pAlpha, int32_t fxCoefficient, int32_t fxIntercept, int x, int y,
                              const KGLImageRect *pSrcRect);
    int EnlargeHalfImage(KGLImageObject *pSource);
    int OrthogonalRotate(KGLImageObject *pSource, int degAngle);
    int ReduceBitMaskFrom(KGLImageObject *pSource);
    int MultiplyImageRGBAlpha();
    int ApplyToneImageFilter(const uint8_t *pRed, const uint8_t *pGreen, const uint8_t *pBlue, const uint8_t *pAlpha,
                             const KGLImageRect *pRect);
    // Fully transparent pixels become the colour, translucent ones the
    // colour seen through them; 1 unless the image is 32 bits per pixel.
    int FillBackColor(uint32_t argb);

    // Masks: a formatARGB image of the colour through an 8-bit mask, and
    // 8-bit coverage images of a polygon (even-odd) or of a closed path of
    // cubic Bezier segments.  The polygon forms write the mask's position
    // (snapped to the grid) to pOrigin; 3 for too few points, a grid that
    // is not a positive number, points that are not finite, or a mask too
    // large to be made.
    int CreateFromAlphaMask(KGLImageObject *pMask, uint32_t argb);
    int CreatePolygonMask(float *pOrigin, const float *pPoints, uint32_t count, float grid);
    int CreateBezierMask(float *pOrigin, const float *pPoints, uint32_t count, float grid);

    // Atlases: every frame of every non-null image placed (with the margin
    // on each side) into one new formatARGB image of 32 bits, each frame
    // then a view of its place.  The caller owns the atlas; the frames keep
    // its pixels alive.  pPlaced receives the number of frames placed and
    // pUsedIndex their indices (frames numbered image by image) in placing
    // order.  Null when nothing can be built (a negative margin, no frame,
    // an atlas that cannot be made).
    static KGLImage *BuildAtlas(KGLImageObject **ppImages, uint32_t count, const KGLBuildAtlasParam *pParam,
                                uint32_t *pPlaced, uint32_t *pUsedIndex);
    // The atlas size such a build would give, with a smallest size of
    // 16 x 16 and, when nSizeLimit is not 0, a largest of nSizeLimit
    // squared; returns the number of frames placed.
    static uint32_t EstimateAtlasSize(KGLSize *pSize, KGLImageObject **ppImages, uint32_t count, bool flagMakePOT,
                                      int32_t nMargin, int32_t nSizeLimit, uint32_t *pUsedIndex);

private:
    int CreateShapeMask(float *pOrigin, const float *pPoints, uint32_t count, float grid, bool bezier);
};

// The record on a root that names the image object showing it.  The object
// it made (GetReferenceImage) it owns and deletes with the root; an object
// deleted first clears the reference by itself.
class NSL_EXPORT KGLImageObjectBufferInterface : public KGLImageBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageObjectBufferInterface)

public:
    KGLImageObjectBufferInterface();
    virtual ~KGLImageObjectBufferInterface();

    int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int UpdateFromBuffer(KGLImageBuffer *pBuffer) override;
    int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int InvalidateDevice() override;
    bool IsReleasedOnReformat(KGLImageBuffer *pBuffer) override;
    bool IsOwnedBy(KGLImageObject *pImage) override;

    // Points the record at an object it owns (the previous owned one is
    // deleted).
    void SetOwnedImage(KGLImageObject *pImage);

    KSystem::KSmartReference<KGLImageObject> m_refImage;
};

class NSL_EXPORT KGLSmartImage : public KGLImageObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSmartImage)

public:
    KGLSmartImage();
    // Takes over the caller's reference of the buffer.
    explicit KGLSmartImage(KGLImageBuffer *pBuffer);
    virtual ~KGLSmartImage();

    int SelectFrame(int32_t frame, int32_t side) override;
    int GetImageInfo(KGLImageInfo *pInfo) override;
    uint32_t GetPaletteTable(uint32_t *pDst, uint32_t count) override;
    uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override;
    int FlushBuffer(int flags) override;
    int UnlockBuffer(int flags) override;
    int ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side) override;
    KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) override;
    int NormalizeToTexture(uint64_t flags) override;
    int NormalizeToMipmapTexture(uint64_t flags) override;
    int NormalizeToRenderTarget(uint64_t flags) override;
    int DenormalizeForTexture(uint64_t flags) override;
    int CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal) override;
    void ReleaseBuffer() override;
    uint64_t GetBufferFlags() override;
    uint32_t SetPaletteTable(const uint32_t *pSrc, uint32_t count) override;
    void SetSequenceTable(const int32_t *pSrc, uint32_t count) override;
    void SetImageOrigin(int32_t x, int32_t y) override;
    void SetAnimationDuration(int32_t msec) override;
    int NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height) override;
    KGLImageObject *NewAnimationReference(KGLImageRect *pRects, uint32_t count) override;
    int GetReferenceRect(KGLImageRect *pRect, int32_t frame) override;
    KGLImageObject *GetReferenceImage(KGLImageRect *pRect, int32_t frame) override;
    int ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect) override;
    KGLImageBufferInterface *GetBufferInterface(uint32_t kind, KGLImageRect *pRect, bool thisOnly) override;
    bool AttachBufferInterface(KGLImageBufferInterface *pInterface, bool toRoot) override;
    bool DetachBufferInterface(KGLImageBufferInterface *pInterface) override;
    int InvalidateRect(const KGLImageRect *pRect) override;
    void FlushImageObject() override;
    int ReadBackBuffer(uint32_t kind) override;
    int ReleaseBufferInterface(uint32_t kind) override;
    int ReleaseAllBufferInterfaces() override;
    int InvalidateBuffer(int value) override;
    KGLImageBuffer *GetImageBuffer() override;

    // The image object of a root: the one its kind-4 record names, else a
    // new borrowing KGLSmartImage that the record owns.  Callers borrow it;
    // it lives while the root lives.
    static KGLImageObject *GetRootImageObject(KGLImageBuffer *pRoot);

    // Pixel blocks held for open locks.
    uint32_t GetLockedBlockCount() const { return m_arrayLockedMemory.GetLength(); }

protected:
    // Replaces the shown buffer by one the object owns (the old one released
    // when owned and different).
    void SetOwnedBuffer(KGLImageBuffer *pBuffer);
    // Clears device flags in the buffer and its root and deletes every
    // device copy of both.
    static void ClearDeviceFlags(KGLImageBuffer *pBuffer, uint32_t flags);
    // Position of a buffer in its root and its size.
    static void ReferenceRectOf(const KGLImageBuffer *pBuffer, KGLImageRect *pRect);
    // ReadFrameBuffer's work on one buffer; falls back on conversion when
    // asked to.
    static int ReadBufferInto(KGLImageBuffer *pBuffer, const KGLImageInfo *pInfo, uint8_t *pPixels, int32_t side,
                              bool convert);

    KGLImageBuffer *m_pImageBuffer;
    bool m_flagOwnsBuffer;
    volatile int32_t m_countLock;
    KGLImageRect m_rectLock;
    // The last block taken by a lock, and every block held while locks are
    // open (each once).
    void *m_pLockedMemory;
    KSystem::KArray<void *> m_arrayLockedMemory;
};

class NSL_EXPORT KGLImage : public KGLImageObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImage)

public:
    KGLImage();
    // Owns a new reference (NewReference (null, -1, 0)) of the other's inner
    // object.  The other handle may be swapped on another thread meanwhile:
    // the object it had when the copy began stays until the reference is
    // made (an owned one swapped out goes afterwards).  Empty when no
    // reference can be made (or no room kept to retire it).
    KGLImage(const KGLImage &image);
    KGLImage &operator=(const KGLImage &) = delete;
    virtual ~KGLImage();

    // Deletes the owned inner object and refers to the given one without
    // owning it.  An object the handle owns given again stays the handle's:
    // the one it shows stays as it is, and one it swapped out and still
    // keeps (see below) is shown again, owned, with its locks and calls.
    // An owned object with locks still open through the handle, or still in
    // a call made through it (on another thread, or the call that swaps
    // it), is kept until the last of these ends; the room to keep it is
    // reserved when the handle comes to own it, and a swap that has none (a
    // subclass that set m_flagOwnsObject itself while memory is short) is
    // refused and traced: the handle keeps its object.
    void SetImageObject(KGLImageObject *pImage);

    uint32_t GetFrameCount() override;
    uint32_t GetSequenceLength() override;
    uint32_t GetSequenceTable(int32_t *pDst, uint32_t count) override;
    int64_t GetTotalTime() override;
    int32_t FrameFromMilliSec(int64_t msec) override;
    int SelectFrame(int32_t frame, int32_t side) override;
    int32_t GetSelectedFrame(int32_t *pSide) override;
    int GetImageInfo(KGLImageInfo *pInfo) override;
    uint32_t GetPaletteTable(uint32_t *pDst, uint32_t count) override;
    uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override;
    int FlushBuffer(int flags) override;
    int UnlockBuffer(int flags) override;
    int ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side) override;
    KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) override;
    int NormalizeToTexture(uint64_t flags) override;
    int NormalizeToMipmapTexture(uint64_t flags) override;
    int NormalizeToRenderTarget(uint64_t flags) override;
    int DenormalizeForTexture(uint64_t flags) override;
    int CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal) override;
    void ReleaseBuffer() override;
    uint64_t GetBufferFlags() override;
    uint32_t SetPaletteTable(const uint32_t *pSrc, uint32_t count) override;
    void SetSequenceTable(const int32_t *pSrc, uint32_t count) override;
    void SetImageOrigin(int32_t x, int32_t y) override;
    void SetAnimationDuration(int32_t msec) override;
    int NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height) override;
    KGLImageObject *NewAnimationReference(KGLImageRect *pRects, uint32_t count) override;
    int GetReferenceRect(KGLImageRect *pRect, int32_t frame) override;
    KGLImageObject *GetReferenceImage(KGLImageRect *pRect, int32_t frame) override;
    int ReferImage(int32_t frame, KGLImageObject *pSource, const KGLImageRect *pRect) override;
    KGLImageBufferInterface *GetBufferInterface(uint32_t kind, KGLImageRect *pRect, bool thisOnly) override;
    bool AttachBufferInterface(KGLImageBufferInterface *pInterface, bool toRoot) override;
    bool DetachBufferInterface(KGLImageBufferInterface *pInterface) override;
    int InvalidateRect(const KGLImageRect *pRect) override;
    void FlushImageObject() override;
    int ReadBackBuffer(uint32_t kind) override;
    int ReleaseBufferInterface(uint32_t kind) override;
    int ReleaseAllBufferInterfaces() override;
    int InvalidateBuffer(int value) override;
    KGLImageObject *GetImageObject() override;
    KGLImageBuffer *GetImageBuffer() override;

    // GDI output through the image's DIB section: the source rectangle
    // (clipped to the image; null for all) to (x, y) at the given size
    // (null: the image's), by BitBlt or, when the sizes differ, StretchBlt
    // with the raster operation.  0 when GDI succeeded.
    int Draw(HDC__ *hDC, int32_t x, int32_t y, const KGLSize *pSize, const KGLImageRect *pRect, uint32_t rop);
    // Images made from GDI handles: a 32-bit copy of a bitmap, or of an
    // icon or cursor with its mask as alpha and its hot spot as origin.
    int CreateFromBitmap(HBITMAP__ *hBitmap, uint64_t flags);
    int CreateFromIcon(HICON__ *hIcon, uint64_t flags);
    int CreateFromCursor(HICON__ *hCursor, uint64_t flags);

protected:
    KGLImageObject *m_pImageObject;
    bool m_flagOwnsObject;

private:
    // A lock opened through the handle: the inner object it went to, and
    // the thread that opened it.
    struct OpenLock
    {
        KGLImageObject *pObject;
        uint32_t nThread;
    };
    // An owned object swapped out while still locked or used, and the calls
    // and copies still using it.
    struct RetiredObject
    {
        KGLImageObject *pObject;
        uint32_t nUses;
    };
    // The inner object of one call or copy, marked in use for its length
    // (see m_nUses).
    class ObjectInUse;
    // Marks an object in use (the current one, or one an open lock went to)
    // and answers the swap count to end the use with; false when the use is
    // not counted (an object the handle does not keep).  Under m_nGuard.
    bool BeginUseGuarded(KGLImageObject *pObject, uint64_t *pnSwap) const;
    // Ends that use: true when the object was retired and nothing uses it
    // any more, and the caller then deletes it.  Under m_nGuard.
    bool EndUseGuarded(KGLImageObject *pObject, uint64_t nSwap) const;
    // The open lock an unlock or flush goes to: the calling thread's newest,
    // else the newest (a lock handed to another thread to close).  Called
    // under m_nGuard with at least one lock open.
    uint32_t FindOpenLockGuarded() const;
    // Closes that lock and answers its object; *pbLast tells whether it was
    // the last lock of a retired object, which the caller then deletes.
    KGLImageObject *CloseOpenLockGuarded(uint32_t nAt, bool *pbLast);
    // An open lock, a call or a copy still uses the object.  Under m_nGuard.
    bool IsInUseGuarded(const KGLImageObject *pObject) const;
    // Takes a retired object nothing uses any more off m_arrayRetired: true
    // when it was there, and the caller then deletes it.  Under m_nGuard.
    bool ReleaseRetiredGuarded(KGLImageObject *pObject) const;
    // Room on m_arrayRetired for one more entry, taken before the handle
    // owns an object so that swapping it out never fails: false when the
    // memory cannot be had.  Under m_nGuard, or in the constructor.
    bool ReserveRetiredGuarded();

    // Guards m_pImageObject against a swap while a call, lock, unlock or
    // copy picks its object, and the counts and arrays below; held for a
    // few stores, never across a call into an inner object (which may wait
    // for locks of its own, such as the engine-wide one).  The guard and
    // the counts are bookkeeping that a copy changes even on a const handle.
    mutable volatile int32_t m_nGuard;
    // Calls and copies under way on the current inner object, and the
    // number of times the inner object was replaced: a use begun before a
    // swap ends on the retired object's own count.
    mutable uint32_t m_nUses;
    uint64_t m_nSwaps;
    // The current object came back from m_arrayRetired, its uses with it:
    // those begun before the swap also end on m_nUses.
    bool m_bUsesCarried;
    // Every lock open through the handle, oldest first.  Unlocks go to the
    // object that was locked, even when the inner object was swapped
    // meanwhile.
    KSystem::KArray<OpenLock> m_arrayOpenLocks;
    // Owned objects swapped out while locks, calls or copies of them were
    // open: deleted when the last of these ends, or with the handle.
    mutable KSystem::KArray<RetiredObject> m_arrayRetired;
};

} // namespace KovaraGL
