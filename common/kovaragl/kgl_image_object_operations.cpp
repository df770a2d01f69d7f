// The non-virtual members of KGLImageObject: creation from sizes, buffers
// and other images, loading and saving through the codec registries, single
// pixels, the buffer operations applied to whole images, and masks.
#include "common/kovaragl/kgl_image_object.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_codec_bytes.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_rasterizer.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaragl/kgl_file_replace.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace KovaraGL {

namespace {

// Open flags of loading (read, others may read).
const int kOpenForLoading = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

// The text after the last '.' of the path, or the whole path.
const wchar_t *ExtensionOf(const wchar_t *pwszPath)
{
    // The result points into the caller's own path text, so it is valid just as long as that text
    // is. For "a.tar.gz" the last dot wins and the result is "gz".
    const wchar_t *pDot = nullptr;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
        if (*p == L'.')
            pDot = p;
    return pDot != nullptr ? pDot + 1 : pwszPath;
}

// Runs op (this buffer) with this image locked; 3 when it has no pixels.
template <class Op> int WithImage(KGLImageObject *pImage, Op op)
{
    // The lock lasts until op has returned, so op must not keep the buffer pointer for later use.
    // The code op returns is handed on unchanged.
    ScopedImageLock lock(pImage, lockReadWrite);
    return lock.IsLocked() ? op(lock.Buffer()) : 3;
}

// Runs op (this buffer, source buffer) with both locked; 3 for a missing
// source or pixels.
template <class Op> int WithImages(KGLImageObject *pImage, KGLImageObject *pSource, Op op)
{
    if (pSource == nullptr)
        return 3;
    // The destination is locked before the source, and both locks are held while op runs. When the
    // source cannot be locked, the early return still gives up the destination's lock through its
    // scope.
    ScopedImageLock lock(pImage, lockReadWrite);
    if (!lock.IsLocked())
        return 3;
    ScopedImageLock source(pSource, lockRead);
    return source.IsLocked() ? op(lock.Buffer(), source.Buffer()) : 3;
}

// The file itself when it can seek, else a copy of the rest of it in
// memory, so that each decoder tried starts at the beginning; null when the
// rest is larger than the codecs' copy cap.
KSystem::KFileInterface *Rewindable(KSystem::KFileInterface *pFile, std::unique_ptr<KSystem::KSmartBuffer> &pCopy)
{
    // The returned pointer is borrowed in both cases: it is either the caller's file or the buffer
    // owned by pCopy. The caller must therefore keep pCopy alive until decoding has ended.
    if (pFile->IsSeekable())
        return pFile;
    pCopy.reset(new KSystem::KSmartBuffer());
    if (pCopy == nullptr || !kglCodecCopyStream(pFile, *pCopy))
        return nullptr;
    return pCopy.get();
}

} // namespace

// Sizes and creation ---------------------------------------------------------

KGLSize KGLImageObject::GetImageSize()
{
    // A failed query gives a default KGLSize, which GetWidth and GetHeight pass on without
    // reporting an error. Callers that must tell failure apart should ask GetImageInfo themselves.
    KGLImageInfo info;
    if (GetImageInfo(&info) != 0)
        return KGLSize();
    return KGLSize(info.width, info.height);
}

int32_t KGLImageObject::GetWidth() { return GetImageSize().w; }

int32_t KGLImageObject::GetHeight() { return GetImageSize().h; }

uint32_t KGLImageObject::GetImageFormat()
{
    KGLImageInfo info;
    return GetImageInfo(&info) == 0 ? info.format : 0;
}

int KGLImageObject::CreateImage(int32_t width, int32_t height, uint32_t format, uint32_t depth, uint64_t flags,
                                uint32_t countFrame, int64_t msecTotal)
{
    // Just these four fields are set; whatever else KGLImageInfo holds keeps its default when it
    // reaches CreateBuffer.
    KGLImageInfo info;
    info.format = format;
    info.depth = depth;
    info.width = width;
    info.height = height;
    return CreateBuffer(&info, flags, countFrame, msecTotal);
}

int KGLImageObject::CreateFromImageBuffer(const KGLImageBuffer *pBuffer, uint64_t flags)
{
    if (pBuffer == nullptr)
        return 3;
    // This takes over only the descriptive part of the buffer; the new image gets pixel memory of
    // its own, and the pixels are copied into it below.
    const KGLImageInfo info = *pBuffer;
    int result = CreateBuffer(&info, flags, 1, 0);
    if (result != 0)
        return result;
    // The count passed is 256 whatever the image uses, so a palette given in pBuffer must have
    // that many entries.
    if ((pBuffer->format & formatFlagPalette) && pBuffer->ptrPalette != nullptr)
        SetPaletteTable(pBuffer->ptrPalette, 256);
    {
        // The inner block ends the write lock before the origin is set, so the image is no longer
        // locked by this method when SetImageOrigin runs.
        ScopedImageLock lock(this, lockWrite);
        if (lock.IsLocked())
            kglCopyImageBuffer(lock.Buffer(), pBuffer, 0, 0, nullptr);
    }
    SetImageOrigin(pBuffer->ptOrigin.x, pBuffer->ptOrigin.y);
    return 0;
}

int KGLImageObject::CopyFromImageObject(KGLImageObject *pSource, uint64_t flags)
{
    // Copying an image onto itself would release what it reads.
    if (pSource == nullptr || pSource == this)
        return 3;
    KGLImageInfo info;
    pSource->GetImageInfo(&info);
    int result = CreateBuffer(&info, flags, pSource->GetFrameCount(), pSource->GetTotalTime());
    if (result != 0)
        return result;
    // The loop is bounded by the frames this image reports after creation, not by the number asked
    // of the source.
    const uint32_t frames = GetFrameCount();
    // A side-by-side format is copied in two passes per frame, so three frames take six rounds of
    // select, lock, read and unlock.
    const int sides = (info.format & formatFlagSideBySide) ? 2 : 1;
    for (uint32_t i = 0; i < frames; ++i)
        for (int side = 0; side < sides; ++side)
        {
            // The frame has to be selected before the lock, because LockBuffer takes no frame
            // number and works on the current selection.
            SelectFrame(static_cast<int32_t>(i), side);
            KGLImageInfo locked;
            uint8_t *pPixels = LockBuffer(&locked, lockReadWrite, nullptr);
            if (pPixels == nullptr)
                continue;
            // The source writes straight into the locked pixels and is given the layout that
            // LockBuffer reported, so no buffer is needed in between.
            pSource->ReadFrameBuffer(&locked, pPixels, i, side);
            UnlockBuffer(lockReadWrite);
        }
    // The loop leaves the last frame selected; going back to the first gives callers a fixed
    // starting point.
    SelectFrame(0, 0);
    return 0;
}

// Loading and saving ---------------------------------------------------------

int KGLImageObject::LoadImage(const wchar_t *pwszPath, const wchar_t *pwszMIMEType)
{
    // Decoders are tried from the most likely to the most general. Without a MIME type the file
    // extension picks the first candidate, and ReadImage takes over if that one fails. With a MIME
    // type the extension is not looked at.
    if (pwszPath == nullptr)
        return 1;
    std::unique_ptr<KSystem::KFileInterface> pOpened(KSystem::OpenFile(pwszPath, kOpenForLoading));
    if (pOpened == nullptr)
        return 1;
    std::unique_ptr<KSystem::KSmartBuffer> pCopy;
    KSystem::KFileInterface *pFile = Rewindable(pOpened.get(), pCopy);
    if (pFile == nullptr)
        return 1;
    if (pwszMIMEType == nullptr)
    {
        KGLImageDecoderInterface *pDecoder = KGLImageDecoderManager::GetDecoderForExtension(ExtensionOf(pwszPath));
        if (pDecoder != nullptr && pDecoder->DecodeImage(this, pFile, 0) == 0)
            return 0;
        // A decoder that gave up may have read part of the data, so the position goes back to the
        // start before the next attempt. This is why the file had to be made rewindable first.
        pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    return ReadImage(pFile, pwszMIMEType);
}

int KGLImageObject::ReadImage(KSystem::KFileInterface *pFile, const wchar_t *pwszMIMEType)
{
    if (pFile == nullptr)
        return 1;
    // This declaration must stay at function level: pFile may point at the buffer it owns until
    // the last decoder has finished.
    std::unique_ptr<KSystem::KSmartBuffer> pCopy;
    pFile = Rewindable(pFile, pCopy);
    if (pFile == nullptr)
        return 1;
    KGLImageDecoderInterface *pDecoder = KGLImageDecoderManager::GetDecoderForMIMEType(pwszMIMEType);
    if (pDecoder != nullptr)
    {
        // A decoder found for the MIME type is a first guess, not a requirement. If it fails, the
        // file is rewound and the decoder manager's general DecodeImage has the last word, so a
        // wrong type can still load.
        if (pDecoder->DecodeImage(this, pFile, 0) == 0)
            return 0;
        pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    return KGLImageDecoderManager::DecodeImage(this, pFile, 0);
}

int KGLImageObject::SaveImage(const wchar_t *pwszPath, const wchar_t *pwszMIMEType, const KGLImageEncodeParam *pParam)
{
    if (pwszPath == nullptr)
        return 1;
    // Declared out here because pwszType may point at the text inside it, and that pointer is
    // still used when the encoder is called below.
    KSystem::KString strType;
    KGLImageEncoderInterface *pEncoder = nullptr;
    const wchar_t *pwszType = pwszMIMEType;
    if (pwszMIMEType == nullptr)
    {
        pEncoder = KGLImageEncoderManager::GetEncoderForExtension(ExtensionOf(pwszPath), strType);
        if (pEncoder != nullptr)
            pwszType = strType.GetTerminatedText();
    }
    // This is reached with a type named by the caller, or with an extension no encoder claims.
    // Only in the second case is pwszType still null, and then the default type is used.
    if (pEncoder == nullptr)
    {
        if (pwszType == nullptr)
            pwszType = L"image/x-qdi";
        pEncoder = KGLImageEncoderManager::GetEncoderForMIMEType(pwszType);
        if (pEncoder == nullptr)
            return 1;
    }
    // Encoded whole before the file is touched; an encoder that wrote
    // nothing still leaves its (empty) file.
    KSystem::KSmartBuffer encoded;
    const int result = pEncoder->EncodeImage(&encoded, this, pwszType, pParam);
    if (result != 0)
        return result;
    return kglWriteFileReplacing(pwszPath, encoded);
}

int KGLImageObject::WriteImage(KSystem::KFileInterface *pFile, const wchar_t *pwszMIMEType,
                               const KGLImageEncodeParam *pParam)
{
    // Encodes directly to the given file, without the memory stage SaveImage uses, so what a
    // failed call leaves in pFile depends on the encoder.
    return KGLImageEncoderManager::EncodeImage(pFile, this, pwszMIMEType, pParam);
}

// Single pixels ----------------------------------------------------------------

namespace {

// The bytes of one pixel of depth 8, 16, 24 or 32, else 0.
uint32_t PixelBytes(uint32_t depth)
{
    // A depth such as 1 or 4 gives 0, which WithPixel turns into failure, because such a pixel has
    // no byte address of its own.
    return depth == 8 || depth == 16 || depth == 24 || depth == 32 ? depth / 8 : 0;
}

// Runs fn (pixel address, byte count) with the whole image locked for
// reading and writing; 1 outside the image or for other depths.
template <class Fn> int WithPixel(KGLImageObject *pImage, uint32_t x, uint32_t y, Fn fn)
{
    ScopedImageLock lock(pImage, lockReadWrite);
    if (!lock.IsLocked())
        return 1;
    KGLImageBuffer *p = lock.Buffer();
    const uint32_t bytes = PixelBytes(p->depth);
    // The coordinates are unsigned, so a negative number passed by a caller arrives as a very
    // large one and fails the same upper bound test.
    if (bytes == 0 || x >= static_cast<uint32_t>(p->width) || y >= static_cast<uint32_t>(p->height))
        return 1;
    // The offset is computed in pointer width so that a large row number times the pitch cannot
    // overflow 32 bits. The step between pixels is pitchPixel, but just depth / 8 bytes are
    // touched: a 24-bit pixel stored every four bytes has three of them used.
    fn(p->ptrBuffer + static_cast<ptrdiff_t>(y) * p->pitchLine + static_cast<ptrdiff_t>(x) * p->pitchPixel, bytes);
    return 0;
}

} // namespace

// The value is taken as raw bytes in the image's own format, with no conversion, and must supply
// depth / 8 bytes. SetPixelColor is the variant that starts from a colour.
int KGLImageObject::SetPixel(uint32_t x, uint32_t y, const void *pValue)
{
    if (pValue == nullptr)
        return 1;
    return WithPixel(this, x, y, [&](uint8_t *p, uint32_t bytes) { std::memcpy(p, pValue, bytes); });
}

int KGLImageObject::GetPixel(uint32_t *pValue, uint32_t x, uint32_t y)
{
    if (pValue == nullptr)
        return 1;
    // The lowest address becomes the lowest byte, so a 24-bit pixel stored as 10, 20, 30 hex reads
    // as 0x302010. Bits above the depth are zero, and *pValue is left alone when the pixel cannot
    // be reached.
    return WithPixel(this, x, y, [&](uint8_t *p, uint32_t bytes) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            v |= static_cast<uint32_t>(p[i]) << (8 * i);
        *pValue = v;
    });
}

int KGLImageObject::SetPixelColor(uint32_t x, uint32_t y, uint32_t argb)
{
    KGLImageInfo info;
    if (GetImageInfo(&info) != 0)
        return 1;
    // The colour goes through two steps: first to the image's format as a 32-bit word, then to the
    // bytes of its depth. A step for which no function is returned is skipped and the word goes on
    // as it is.
    uint32_t word = argb;
    if (KGLPixelConverter convert = kglGetPixelConverter(info.format, formatARGB))
        convert(&word, &word, 1);
    // Without a packer the word's own bytes are used, and SetPixel takes as many from the front as
    // the depth needs. The array is cleared again before packing so that nothing of the unpacked
    // word stays behind.
    uint8_t value[8] = {};
    std::memcpy(value, &word, 4);
    if (info.depth >= 8 && info.depth <= 39)
        if (KGLPixelPacker pack = kglGetPixelPacker(info.format, info.depth))
        {
            std::memset(value, 0, sizeof value);
            pack(value, &word, 1);
        }
    return SetPixel(x, y, value);
}

int KGLImageObject::GetPixelColor(uint32_t *pARGB, uint32_t x, uint32_t y)
{
    if (pARGB == nullptr)
        return 1;
    // This runs SetPixelColor backwards: raw bytes are unpacked to a word in the image's format,
    // and the word is then converted to ARGB. The caller's variable is written last, so an error
    // leaves it unchanged.
    uint32_t raw = 0;
    int result = GetPixel(&raw, x, y);
    if (result != 0)
        return result;
    KGLImageInfo info;
    if (GetImageInfo(&info) != 0)
        return 1;
    uint32_t word = raw;
    if (KGLPixelUnpacker unpack = kglGetPixelUnpacker(info.format, info.depth))
    {
        // GetPixel put the first byte in memory into the low bits, so on a little-endian processor
        // this copy restores the bytes in the order they have in the image, as the unpacker
        // expects.
        uint8_t bytes[4];
        std::memcpy(bytes, &raw, 4);
        unpack(&word, bytes, 1);
    }
    if (KGLPixelConverter convert = kglGetPixelConverter(formatARGB, info.format))
        convert(&word, &word, 1);
    *pARGB = word;
    return 0;
}

// Whole-image operations -------------------------------------------------------

int KGLImageObject::FillImage(const void *pPixel, const KGLImageRect *pRect)
{
    return WithImage(this, [&](KGLImageBuffer *d) { return kglFillImageBuffer(d, pPixel, pRect); });
}

// Generates members that differ only in the buffer function they call. The destination is always
// the first argument of that function, and a null pSource is answered with 3 before anything is
// locked.
#define KGL_SOURCE_OPERATION(member, function)                                                                      \
    int KGLImageObject::member(KGLImageObject *pSource, int x, int y, const KGLImageRect *pSrcRect)                \
    {                                                                                                               \
        return WithImages(this, pSource,                                                                            \
                          [&](KGLImageBuffer *d, KGLImageBuffer *s) { return function(d, s, x, y, pSrcRect); });    \
    }

// CopyImage requires the same pixel pitch in both images. The five blends below it require
// four-byte pixels on both sides and return 3 otherwise.
KGL_SOURCE_OPERATION(CopyImage, kglCopyImageBuffer)
KGL_SOURCE_OPERATION(BlendImage, kglBlendImageBuffer)
KGL_SOURCE_OPERATION(BlendBackImage, kglBlendBackImageBuffer)
KGL_SOURCE_OPERATION(AdditionalBlendImage, kglAdditionalBlendImageBuffer)
KGL_SOURCE_OPERATION(MultiplierBlendImage, kglMultiplierBlendImageBuffer)
KGL_SOURCE_OPERATION(HalfBlendImage, kglHalfBlendImageBuffer)

#undef KGL_SOURCE_OPERATION

int KGLImageObject::ConvertImage(KGLImageObject *pSource, int x, int y)
{
    return WithImages(this, pSource,
                      [&](KGLImageBuffer *d, KGLImageBuffer *s) { return kglConvertImageBuffer(d, s, x, y, nullptr); });
}

int KGLImageObject::PutImageChannelTo(uint32_t dstChannel, KGLImageObject *pSource, uint32_t srcChannel, int x, int y,
                                      const KGLImageRect *pSrcRect)
{
    return WithImages(this, pSource, [&](KGLImageBuffer *d, KGLImageBuffer *s) {
        return kglPutImageChannelTo(d, dstChannel, s, srcChannel, x, y, pSrcRect);
    });
}

int KGLImageObject::PutWeightedChannel(uint32_t dstChannel, KGLImageObject *pSource, uint32_t weights, int x, int y,
                                       const KGLImageRect *pSrcRect)
{
    return WithImages(this, pSource, [&](KGLImageBuffer *d, KGLImageBuffer *s) {
        return kglPutWeightedChannel(d, dstChannel, s, weights, x, y, pSrcRect);
    });
}

int KGLImageObject::BlendWithAlphaChannel(KGLImageObject *pAlpha, int32_t fxCoefficient, int32_t fxIntercept, int x,
                                          int y, const KGLImageRect *pSrcRect)
{
    // The alpha image takes the source's place, so a null pAlpha returns 3 and pSrcRect refers to
    // the alpha image.
    return WithImages(this, pAlpha, [&](KGLImageBuffer *d, KGLImageBuffer *s) {
        return kglBlendWithAlphaChannel(d, s, fxCoefficient, fxIntercept, x, y, pSrcRect);
    });
}

// Fills this image with pSource at half its size, each pixel averaged from a block of up to two by
// two. This image must already exist: it is not resized, and a smaller one receives just the part
// that fits.
int KGLImageObject::EnlargeHalfImage(KGLImageObject *pSource)
{
    return WithImages(this, pSource,
                      [&](KGLImageBuffer *d, KGLImageBuffer *s) { return kglEnlargeHalfImageBuffer(d, s); });
}

// This image must already have the size of the turned source, with width and height exchanged for
// a quarter turn, or the call returns 1.
int KGLImageObject::OrthogonalRotate(KGLImageObject *pSource, int degAngle)
{
    return WithImages(this, pSource, [&](KGLImageBuffer *d, KGLImageBuffer *s) {
        return kglOrthogonalRotateImageBuffer(d, s, degAngle);
    });
}

// The coverage is added to what this image already holds, so clear it first if a plain mask is
// wanted.
int KGLImageObject::ReduceBitMaskFrom(KGLImageObject *pSource)
{
    return WithImages(this, pSource, [&](KGLImageBuffer *d, KGLImageBuffer *s) { return kglReduceBitMask(d, s); });
}

int KGLImageObject::MultiplyImageRGBAlpha()
{
    return WithImage(this, [&](KGLImageBuffer *d) { return kglMultiplyImageRGBAlpha(d); });
}

int KGLImageObject::ApplyToneImageFilter(const uint8_t *pRed, const uint8_t *pGreen, const uint8_t *pBlue,
                                         const uint8_t *pAlpha, const KGLImageRect *pRect)
{
    return WithImage(this,
                     [&](KGLImageBuffer *d) { return kglApplyToneImageFilter(d, pRect, pRed, pGreen, pBlue, pAlpha); });
}

int KGLImageObject::FillBackColor(uint32_t argb)
{
    // The colour is used as a premultiplied 32-bit word without conversion, which is why both the
    // depth and the pixel pitch are checked. An image that cannot be locked gives 1 here, not the
    // 3 that WithImage returns.
    ScopedImageLock lock(this, lockReadWrite);
    if (!lock.IsLocked() || lock.Buffer()->depth != 32 || lock.Buffer()->pitchPixel != 4)
        return 1;
    return kglFillBehindImageBuffer(lock.Buffer(), argb);
}

// Masks ------------------------------------------------------------------------

int KGLImageObject::CreateFromAlphaMask(KGLImageObject *pMask, uint32_t argb)
{
    // The mask cannot be this image, since creating the new buffer would discard the mask before
    // it is read.
    if (pMask == nullptr || pMask == this)
        return 3;
    const KGLSize size = pMask->GetImageSize();
    int result = CreateImage(size.w, size.h, formatARGB, 32, 0, 1, 0);
    if (result != 0)
        return result;
    return WithImages(this, pMask, [&](KGLImageBuffer *d, KGLImageBuffer *m) {
        if (d->pitchPixel != 4 || m->pitchPixel != 1)
            return 3;
        // Each pixel first gets the full colour, then all four channels are scaled by the mask. A
        // channel of 255 under a mask value of 128 becomes 128 * 256 / 256 = 128, so a
        // premultiplied colour stays premultiplied.
        kglFillImageBuffer(d, &argb, nullptr);
        const int r = kglMultiplyImageByMask(d, m);
        // An empty mask leaves an empty image, which is no failure.
        return r == 1 ? 0 : r;
    });
}

int KGLImageObject::CreatePolygonMask(float *pOrigin, const float *pPoints, uint32_t count, float grid)
{
    // A polygon needs three points to enclose an area. This test also protects CreateShapeMask,
    // which reads the first point before its loop without checking count.
    if (count < 3)
        return 3;
    return CreateShapeMask(pOrigin, pPoints, count, grid, false);
}

int KGLImageObject::CreateBezierMask(float *pOrigin, const float *pPoints, uint32_t count, float grid)
{
    // Four points are the least accepted for a Bezier outline; like the polygon test, this
    // guarantees that the first point exists.
    if (count < 4)
        return 3;
    return CreateShapeMask(pOrigin, pPoints, count, grid, true);
}

int KGLImageObject::CreateShapeMask(float *pOrigin, const float *pPoints, uint32_t count, float grid, bool bezier)
{
    // Written as a negated comparison so that a NaN grid is refused too; grid is a divisor below.
    if (pOrigin == nullptr || pPoints == nullptr || !(grid > 0.0f) || !std::isfinite(grid))
        return 3;
    double minX = pPoints[0], minY = pPoints[1], maxX = minX, maxY = minY;
    for (uint32_t i = 0; i < count; ++i)
    {
        const double px = pPoints[2 * i], py = pPoints[2 * i + 1];
        if (!std::isfinite(px) || !std::isfinite(py))
            return 3;
        minX = px < minX ? px : minX;
        minY = py < minY ? py : minY;
        maxX = px > maxX ? px : maxX;
        maxY = py > maxY ? py : maxY;
    }
    // The origin is the lower bound moved down to a multiple of grid: with a grid of 4, a minimum
    // of 13.7 gives 12, and -1 gives -4. floor is used because truncation would move negative
    // values the wrong way.
    const double originX = std::floor(minX / grid) * grid, originY = std::floor(minY / grid) * grid;
    const double width = std::nearbyint(maxX - originX + 1.0), height = std::nearbyint(maxY - originY + 1.0);
    // The one-bit temporary is eight times as wide and tall: both images
    // must stay under the side cap (a tiny grid can put the origin far off).
    const double maxSide = kglMaxImageSide / 8;
    // The ranges are negated as well, so NaN fails them. They must be tested before the casts
    // below, because converting an out-of-range double to int32_t is undefined.
    if (!std::isfinite(originX) || !std::isfinite(originY) || !(width >= 1.0 && width <= maxSide) ||
        !(height >= 1.0 && height <= maxSide))
        return 3;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);

    KGLImageInfo bitsInfo;
    bitsInfo.format = formatGray;
    bitsInfo.depth = 1;
    bitsInfo.width = 8 * w;
    bitsInfo.height = 8 * h;
    // From here on this method owns pBits, so later failures must run through to the release at
    // the end instead of returning early.
    KGLImageBuffer *pBits = kglCreateImageBuffer(&bitsInfo, 0, 0);
    if (pBits == nullptr)
        return 1;
    // The shapes are drawn by flipping bits, which gives the right result only on a cleared
    // buffer.
    std::memset(pBits->ptrBuffer, 0, static_cast<size_t>(pBits->pitchLine) * static_cast<size_t>(pBits->height));

    // Points relative to the origin, in eighths of a mask pixel.
    std::vector<float> scaled(2 * static_cast<size_t>(count));
    for (uint32_t i = 0; i < count; ++i)
    {
        // The origin is subtracted in double before narrowing to float, which keeps the fraction
        // for shapes far from zero. With origin 12, a coordinate of 13.7 becomes 1.7 * 8 = 13.6.
        scaled[2 * i] = static_cast<float>((pPoints[2 * i] - originX) * 8.0);
        scaled[2 * i + 1] = static_cast<float>((pPoints[2 * i + 1] - originY) * 8.0);
    }
    if (bezier)
        kglXorBezierMask(pBits, scaled.data(), count);
    else
        for (uint32_t j = 2; j < count; ++j)
        {
            // The polygon is drawn as a fan from point 0: five points give (0,1,2), (0,2,3) and
            // (0,3,4). Areas covered twice flip back to zero, so concave outlines come out right
            // and self-crossing ones follow the even-odd rule.
            const float triangle[6] = {scaled[0], scaled[1], scaled[2 * j - 2], scaled[2 * j - 1], scaled[2 * j],
                                       scaled[2 * j + 1]};
            kglXorTriangleMask(pBits, triangle);
        }

    int result = CreateImage(w, h, formatGray, 8, 0, 1, 0);
    if (result == 0)
    {
        // The origin is reported only once the mask image exists, so a failure before this point
        // leaves the caller's values alone.
        pOrigin[0] = static_cast<float>(originX);
        pOrigin[1] = static_cast<float>(originY);
        result = WithImage(this, [&](KGLImageBuffer *d) {
            const uint8_t zero[4] = {};
            // kglReduceBitMask adds to its destination, so the new image has to start at zero.
            kglFillImageBuffer(d, zero, nullptr);
            return kglReduceBitMask(d, pBits);
        });
    }
    kglReleaseImageBuffer(pBits);
    return result;
}

} // namespace KovaraGL
