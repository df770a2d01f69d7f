// The image object: buffers, QDI loading with previews, saving.
#include "legacy/image/ngl_image.h"

#include "base/system/nsl_file_object.h"
#include "codec/ksys_chunk_records.h"
#include "codec/qdi_file.h"
#include "codec/qorda_decode_context.h"
#include "common/kovaragl/qdi_image_info.h"
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/image/qdi_animation_writer.h"

#include <climits>
#include <cmath>
#include <cstring>

// Loads, saves and holds one picture, and links callback objects into a picture's buffer. NGLImage
// keeps a buffer pointer together with an ownership value; the methods that replace the picture
// call Release first, which frees it only when it is owned. Both loaders check the header with
// PrepareChecked, create a bounded buffer, decode into it through NGLImageDecoder and flip the
// result; saving flips the picture for the encoder and then flips it back. NGLImageBufferInterface
// is a node in a buffer's chain, whose plain function pointers lead back to virtual methods.
NSL_IMPLEMENT_RUNTIME_CLASS(NGLImage, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NGLImageBufferInterface, NSLObject)

namespace {

const char kOpenFailed[] = "画像ファイルを開けませんでした。";
const char kNoBuffer[] = "展開する画像バッファを確保できませんでした。";
const char kUnsupported[] = "未対応の画像フォーマットです。";
const char kDecodeFailed[] = "画像の展開に失敗しました。";
const char kNoFileHeader[] = "ファイルヘッダを読み込めませんでした。";
const char kNoImageData[] = "画像データがありません。";
const char kNoPreview[] = "プレビュー画像がありません";
const char kNoRecord[] = "画像データが見つかりません";

constexpr uint32_t kPreviewDecodeFlags = 0x500; // whole-pixel motion, no smoothing

// Compares exactly eight bytes with no terminator, so pszId needs at least eight characters;
// shorter names are padded with spaces, as in "Preview ".
bool ChunkIs(uint64_t nId, const char *pszId)
{
    uint8_t bytes[8];
    KSystem::ChunkBytes::Store64(bytes, nId);
    return std::memcmp(bytes, pszId, 8) == 0;
}

// |height| of a header that Prepare accepted; INT32_MIN is refused there
// by the caller before this is used.
int32_t AbsoluteHeight(int32_t height)
{
    // The caller must have excluded INT32_MIN, whose negation does not fit in int32_t.
    return height < 0 ? -height : height;
}

// 24-bit pictures are decoded into 32-bit buffers; other depths are kept. The result must go both
// into the size limit and into the buffer, which is why callers pass it to CreateLoadBuffer.
uint32_t LoadedDepth(uint32_t bitsPerPixel)
{
    return bitsPerPixel == 24 ? 32 : bitsPerPixel;
}

// The file's palette into the buffer's, when the buffer has palette memory.
void CopyPalette(NGL_IMAGE_INFO *pImage, const QDIFile::PALETTE_ENTRY *pPalette)
{
    if ((pImage->format & NGL_FORMAT_FLAG_PALETTE) == 0 || pImage->palette == nullptr)
        return;
    // The file's table has 256 entries, so a buffer that claims more gets only the first 256 and
    // its remaining entries stay as they were.
    const uint32_t nCount = pImage->paletteCount < 256 ? pImage->paletteCount : 256;
    for (uint32_t i = 0; i < nCount; ++i)
        pImage->palette[i] = KSystem::ChunkBytes::Load32(pPalette[i].m_bytes);
}

// A buffer for a decoded picture, held (pixels and line table) to the
// decoder's own buffer limit so that a short file cannot claim gigabytes;
// null when refused.
NGL_IMAGE_INFO *CreateLoadBuffer(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel)
{
    // Rounds a line up to whole 32-bit words, in 64-bit arithmetic so that a large width does not
    // wrap. For example, 5 pixels of 8 bits are 40 bits; (40 + 31) / 32 gives 2 words, or 8 bytes.
    const uint64_t nPitch = ((static_cast<uint64_t>(nWidth > 0 ? nWidth : 1) * nBitsPerPixel + 31) / 32) * 4;
    // Each line also costs one pointer in the line table, which matters for very narrow, tall
    // pictures. Sizes of zero or less count as 1 here only, so that the casts cannot turn them
    // into huge numbers; the creation call still gets the original values.
    if ((nPitch + sizeof(uint8_t *)) * static_cast<uint64_t>(nHeight > 0 ? nHeight : 1) > kQDIMaxBufferBytes)
        return nullptr;
    return nglCreateImageBuffer(nFormat, nWidth, nHeight, nBitsPerPixel, 0);
}

// Prepare before any buffer exists: the decoder checks the header (sizes,
// degrees, buffer limits) so that nothing is sized from a header it refuses.
bool PrepareChecked(QordaDecoder &decoder, const QDIFile::INFO_HEADER &header, QDIImageInfo &info)
{
    // Fills info even when the header is then refused, so callers use it only after a true result.
    // The height test comes first because AbsoluteHeight relies on it.
    info.Read(header.m_bytes);
    if (info.height == INT32_MIN)
        return false;
    return decoder.Prepare(header) == NSL_RESULT_SUCCESS;
}

} // namespace

// The message accessors return the same constants from which the loaders build their failure
// results.
const char *NGLImage::OpenFailedMessage()
{
    return kOpenFailed;
}
const char *NGLImage::NoBufferMessage()
{
    return kNoBuffer;
}
const char *NGLImage::UnsupportedMessage()
{
    return kUnsupported;
}
const char *NGLImage::DecodeFailedMessage()
{
    return kDecodeFailed;
}
const char *NGLImage::NoFileHeaderMessage()
{
    return kNoFileHeader;
}
const char *NGLImage::NoImageDataMessage()
{
    return kNoImageData;
}
const char *NGLImage::NoPreviewMessage()
{
    return kNoPreview;
}
const char *NGLImage::NoRecordMessage()
{
    return kNoRecord;
}

// Turns the block position into a running count, assuming blocks arrive row by row. With 10 blocks
// across, row 2 and column 3 give 2 * 10 + 3 + 1 = 24 done. The callback's value is returned
// unchanged, so a nonzero one reaches the decoder as a failure; without a callback decoding just
// goes on.
NSLResult NGLImage::NGLImageDecoder::NotifyBlockDecoded(int32_t nRow, int32_t nColumn, const void *)
{
    if (m_pfnProgress == nullptr)
        return NSL_RESULT_SUCCESS;
    const uint32_t nAcross = static_cast<uint32_t>(GetBlocksAcross());
    const uint32_t nDone = static_cast<uint32_t>(nRow) * nAcross + static_cast<uint32_t>(nColumn) + 1;
    return m_pfnProgress(m_pOwner, m_nUserValue, nDone, nAcross * static_cast<uint32_t>(GetBlocksDown()));
}

NGLImage::NGLImage() : m_pImage(nullptr), m_nOwnership(ownNone) {}

NGLImage::~NGLImage()
{
    Release();
}

// Sub-image headers and full buffers are freed by the same call, while an attached picture is
// merely forgotten. The pointer is tested as well because ownership is set before creation, and a
// failed creation leaves it set beside a null pointer. Calling this twice is harmless.
void NGLImage::Release()
{
    if (m_nOwnership != ownNone && m_pImage != nullptr)
        nglReleaseImageBuffer(m_pImage);
    m_pImage = nullptr;
    m_nOwnership = ownNone;
}

// Release has reset ownership to ownNone, so the caller stays responsible for freeing pImage. Do
// not pass the buffer this object already owns: it would be freed before being attached.
void NGLImage::AttachImage(NGL_IMAGE_INFO *pImage)
{
    Release();
    m_pImage = pImage;
}

// The new header shares the source's pixels, so the source buffer must outlive it. A null source
// just empties the object and returns null.
NGL_IMAGE_INFO *NGLImage::DuplicateImage(const NGL_IMAGE_INFO *pSource, const NGL_RECT *pRect)
{
    Release();
    if (pSource != nullptr)
    {
        m_nOwnership = ownHeader;
        m_pImage = nglDuplicateImageBuffer(pSource, pRect, 16);
    }
    return m_pImage;
}

NGL_IMAGE_INFO *NGLImage::CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                      uint32_t nBufferFlags)
{
    Release();
    m_nOwnership = ownBuffer;
    m_pImage = nglCreateImageBuffer(nFormat, nWidth, nHeight, nBitsPerPixel, nBufferFlags);
    return m_pImage;
}

// The old picture is released before the copy is made, so pSource must not be the buffer this
// object owns.
NGL_IMAGE_INFO *NGLImage::CopyImage(const NGL_IMAGE_INFO *pSource, uint32_t nBufferFlags)
{
    Release();
    m_nOwnership = ownBuffer;
    m_pImage = nglCopyImageBuffer(pSource, nBufferFlags);
    return m_pImage;
}

void NGLImage::DeleteImage()
{
    Release();
}

NGL_POINT NGLImage::GetImageSize() const
{
    NGL_POINT size = {0, 0};
    if (m_pImage != nullptr)
    {
        size.x = m_pImage->width;
        size.y = m_pImage->height;
    }
    return size;
}

// Like the other forwarding methods with a status, returns 1 when there is no picture and
// otherwise the kernel's own result.
int32_t NGLImage::FlipVertical()
{
    return m_pImage != nullptr ? nglFlipImageVertical(m_pImage) : 1;
}

int32_t NGLImage::DrawToDevice(HDC__ *hDC, int32_t x, int32_t y, const int32_t *pSize)
{
    return m_pImage != nullptr ? nglDrawImageToDevice(hDC, m_pImage, x, y, pSize, nullptr) : 1;
}

// Without a picture the result is 0, which a caller cannot tell from a pixel whose value is 0.
uint32_t NGLImage::GetPixel(int32_t x, int32_t y) const
{
    return m_pImage != nullptr ? nglGetPixel(m_pImage, x, y) : 0;
}

int32_t NGLImage::FillImage(uint32_t nValue)
{
    return m_pImage != nullptr ? nglFillImageBuffer(m_pImage, nValue) : 1;
}

// Converts into the existing buffer, whose format and size decide the outcome, so a picture must
// have been created or attached first.
int32_t NGLImage::ConvertFrom(const NGL_IMAGE_INFO *pSource)
{
    return m_pImage != nullptr ? nglConvertImageFormat(m_pImage, pSource) : 1;
}

// The old picture is dropped before the file is opened, so a failure up to buffer creation leaves
// the object empty. If decoding itself fails, the buffer stays in place, unflipped, until the next
// release.
NSLResult NGLImage::LoadImage(NSLFileObject *pFile, ProgressCallback pfnProgress, uint32_t nUserValue)
{
    Release();
    QDIFile qdi;
    if (pFile == nullptr || qdi.Open(pFile, 3) != NSL_RESULT_SUCCESS)
        return nslResultFromText(kOpenFailed);
    NGLImageDecoder decoder(this, pfnProgress, nUserValue);
    QDIImageInfo info;
    if (!PrepareChecked(decoder, qdi.GetImageInfo(), info))
    {
        decoder.ReleaseBuffers();
        return nslResultFromText(kUnsupported);
    }
    m_nOwnership = ownBuffer;
    m_pImage =
        CreateLoadBuffer(info.formatType, info.width, AbsoluteHeight(info.height), LoadedDepth(info.bitsPerPixel));
    NSLResult result = NSL_RESULT_SUCCESS;
    if (m_pImage == nullptr)
    {
        result = nslResultFromText(kNoBuffer);
    }
    else
    {
        if ((qdi.GetSectionFlags() & QDIFile::sectionPalette) != 0)
            CopyPalette(m_pImage, qdi.GetPalette());
        QordaDecodeContext context;
        context.AttachInputFile(&qdi);
        // Announces the start with zero done of zero, before the first block is reported; the
        // return value is not used here, so this call cannot stop the load.
        if (pfnProgress != nullptr)
            pfnProgress(this, nUserValue, 0, 0);
        if (decoder.DecodeTo(m_pImage, &context, 0) != NSL_RESULT_SUCCESS)
            result = nslResultFromText(kDecodeFailed);
        else
            nglFlipImageVertical(m_pImage);
    }
    decoder.ReleaseBuffers();
    return result;
}

// Picks either the full picture or the smaller preview, walks the stream to the matching record,
// decodes it, possibly at one pixel per block, and optionally scales it into the box.
NSLResult NGLImage::LoadPreviewImage(NSLFileObject *pFile, uint32_t nMaxWidth, uint32_t nMaxHeight, uint32_t nFlags,
                                     NGL_POINT *pSize, ProgressCallback pfnProgress, uint32_t nUserValue)
{
    Release();
    QDIFile qdi;
    if (pFile == nullptr || qdi.Open(pFile, 2) != NSL_RESULT_SUCCESS)
        return nslResultFromText(kNoFileHeader);
    if ((qdi.GetSectionFlags() & QDIFile::sectionImageInfo) == 0)
        return nslResultFromText(kNoImageData);
    QDIImageInfo image;
    image.Read(qdi.GetImageInfo().m_bytes);
    const uint32_t nW = static_cast<uint32_t>(image.width);
    // Negating as unsigned is defined even for INT32_MIN, which matters because Prepare has not
    // yet checked this header.
    const uint32_t nH =
        image.height < 0 ? 0u - static_cast<uint32_t>(image.height) : static_cast<uint32_t>(image.height);
    // Reports the full picture's size, even when the preview is decoded later or the call goes on
    // to fail.
    if (pSize != nullptr)
    {
        pSize->x = static_cast<int32_t>(nW);
        pSize->y = static_cast<int32_t>(nH);
    }

    const QDIFile::INFO_HEADER *pChosen = &qdi.GetImageInfo();
    const char *pszRecord = "ImageFrm";
    // A box that holds the whole picture takes the full image at once: 80x60 in a 100x100 box
    // never looks for a preview.
    if (!(nMaxWidth >= nW && nMaxHeight >= nH))
    {
        QDIImageInfo preview;
        preview.Read(qdi.GetPreviewInfo().m_bytes);
        const uint32_t nPH =
            preview.height < 0 ? 0u - static_cast<uint32_t>(preview.height) : static_cast<uint32_t>(preview.height);
        // The preview must be smaller in both directions to be worth using. A negative width
        // becomes a huge unsigned number and fails the comparison.
        if ((qdi.GetSectionFlags() & QDIFile::sectionPreviewInfo) != 0 && static_cast<uint32_t>(preview.width) < nW &&
            nPH < nH)
        {
            pChosen = &qdi.GetPreviewInfo();
            pszRecord = "Preview ";
        }
        else if ((nFlags & previewFullImage) == 0)
        {
            return nslResultFromText(kNoPreview);
        }
    }

    // Enter the stream's records up to the chosen one, taking a palette met
    // on the way.
    QDIFile::PALETTE_ENTRY palette[256];
    // Starts from the palette read with the file's header, so a stream without its own palette
    // record still has one.
    std::memcpy(palette, qdi.GetPalette(), sizeof(palette));
    // On a match the loop leaves without Ascend, so the file stays inside the record for the
    // decoder to read. Other records are left again before the next Descend; when Descend fails,
    // the record was not found.
    for (;;)
    {
        if (qdi.Descend(nullptr) != NSL_RESULT_SUCCESS)
            return nslResultFromText(kNoRecord);
        const uint64_t nId = qdi.GetCurrentChunkId();
        if (ChunkIs(nId, pszRecord))
            break;
        if (ChunkIs(nId, "Palette "))
        {
            // Cleared first so that a short record leaves zero entries instead of a mix with the
            // earlier palette.
            std::memset(palette, 0, sizeof(palette));
            qdi.Read(palette, sizeof(palette));
        }
        qdi.Ascend();
    }

    NGLImageDecoder decoder(this, pfnProgress, nUserValue);
    QDIImageInfo info;
    if (!PrepareChecked(decoder, *pChosen, info))
    {
        decoder.ReleaseBuffers();
        return nslResultFromText(kUnsupported);
    }
    uint32_t nDecodeFlags = kPreviewDecodeFlags;
    int32_t w = info.width;
    int32_t h = AbsoluteHeight(info.height);
    if ((nFlags & previewNoReduced) == 0 && info.transformation == qdiTransformLossless)
    {
        // The degree is the one Prepare accepted (1 to 8).
        const int32_t wr = w >> info.blockingDegree;
        const int32_t hr = h >> info.blockingDegree;
        // Decodes one pixel per block unless that would be under half the box in both directions.
        // At degree 3, 640x480 reduces to 80x60: a 100x100 box has halves of 50, so the reduced
        // size is used, while a 200x200 box has halves of 100 and gets the full decode.
        if (!(static_cast<uint32_t>(wr) < (nMaxWidth >> 1) && static_cast<uint32_t>(hr) < (nMaxHeight >> 1)))
        {
            w = wr;
            h = hr;
            nDecodeFlags |= qdiDecodeThumbnail;
        }
    }
    m_nOwnership = ownBuffer;
    m_pImage = CreateLoadBuffer(info.formatType, w, h, LoadedDepth(info.bitsPerPixel));
    if (m_pImage == nullptr)
    {
        decoder.ReleaseBuffers();
        return nslResultFromText(kNoBuffer);
    }
    if ((m_pImage->format & NGL_FORMAT_FLAG_PALETTE) != 0 && m_pImage->palette != nullptr)
        CopyPalette(m_pImage, palette);
    QordaDecodeContext context;
    context.AttachInputFile(&qdi);
    if (pfnProgress != nullptr)
        pfnProgress(this, nUserValue, 0, 0);
    const NSLResult decoded = decoder.DecodeTo(m_pImage, &context, nDecodeFlags);
    decoder.ReleaseBuffers();
    if (decoded != NSL_RESULT_SUCCESS)
        return nslResultFromText(kDecodeFailed);

    const uint32_t nDecodedWidth = static_cast<uint32_t>(m_pImage->width);
    const uint32_t nDecodedHeight = static_cast<uint32_t>(m_pImage->height);
    // Only shrinks: at least one side exceeds the box, so the smaller ratio is below 1. For
    // 800x600 in a 200x100 box the ratios are 0.25 and 0.1667, and the smaller one gives 133x100.
    if ((nFlags & previewScale) != 0 && (nDecodedWidth > nMaxWidth || nDecodedHeight > nMaxHeight))
    {
        const double rx = static_cast<double>(nMaxWidth) / nDecodedWidth;
        const double ry = static_cast<double>(nMaxHeight) / nDecodedHeight;
        const double ratio = rx < ry ? rx : ry;
        const int32_t nNewWidth = static_cast<int32_t>(std::lround(nDecodedWidth * ratio));
        const int32_t nNewHeight = static_cast<int32_t>(std::lround(nDecodedHeight * ratio));
        // Keeps just the kind of picture, because the 32-bit target has no palette; clipping
        // transparency is carried over as an alpha channel.
        uint32_t nFormat = m_pImage->format & 0xFFFFFF;
        if ((m_pImage->format & NGL_FORMAT_FLAG_CLIPPING) != 0)
            nFormat |= NGL_FORMAT_FLAG_ALPHA;
        NGL_IMAGE_INFO *pScaled = nglCreateImageBuffer(nFormat, nNewWidth, nNewHeight, 32, 0);
        // Scaling is optional to success: if the target, the context or the drawing setup fails,
        // the unscaled picture is kept and the call still succeeds.
        if (pScaled != nullptr)
        {
            NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
            bool bDrawn = false;
            if (pContext != nullptr)
            {
                const float matrix[4] = {static_cast<float>(ratio), 0.0f, 0.0f, static_cast<float>(ratio)};
                NGL_DRAW_PARAM request{};
                request.source = m_pImage;
                request.matrix = matrix;
                if (pContext->AttachTarget(pContext, pScaled, nullptr, nullptr) == 0 &&
                    pContext->PrepareDrawImage(pContext, &request) == 0)
                {
                    pContext->DrawImage(pContext);
                    bDrawn = true;
                }
                pContext->Release(pContext);
            }
            if (bDrawn)
            {
                // The old picture is the drawing source, so it is freed only after drawing. The
                // replacement is also a full buffer, so ownership stays ownBuffer.
                nglReleaseImageBuffer(m_pImage);
                m_pImage = pScaled;
            }
            else
            {
                nglReleaseImageBuffer(pScaled);
            }
        }
    }
    // Flipped once, after any scaling, so that scaled and unscaled results end in the same
    // orientation.
    nglFlipImageVertical(m_pImage);
    return NSL_RESULT_SUCCESS;
}

// Writes a lossless file with one frame. The writer's calls must keep this order: file header,
// image information, stream, palette, frame, end of stream, close. The first failure is returned
// and skips the remaining steps.
NSLResult NGLImage::SaveImage(NSLFileObject *pFile)
{
    if (m_pImage == nullptr)
        return NSL_RESULT_FAILED;
    QDIAnimationWriter writer;
    NSLResult result = writer.Open(pFile);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    QDIImageInfo info;
    info.version = qdiVersionLossless1;
    info.transformation = qdiTransformLossless;
    info.architecture = qdiArchitectureGamma;
    info.formatType = m_pImage->format;
    info.width = m_pImage->width;
    info.height = m_pImage->height;
    info.bitsPerPixel = m_pImage->bitsPerPixel;
    info.clippedPixel = m_pImage->keyColor;
    info.blockingDegree = 3;
    QDIFile::INFO_HEADER header;
    info.Write(header.m_bytes);
    if ((result = writer.BeginFileHeader(1)) != NSL_RESULT_SUCCESS ||
        (result = writer.WriteImageInfo(header)) != NSL_RESULT_SUCCESS ||
        (result = writer.EndFileHeader()) != NSL_RESULT_SUCCESS ||
        (result = writer.BeginStream()) != NSL_RESULT_SUCCESS)
        return result;
    // The palette goes before the frame because LoadPreviewImage stops at the picture's record and
    // would not see a later one.
    if ((m_pImage->format & NGL_FORMAT_FLAG_PALETTE) != 0 && m_pImage->palette != nullptr &&
        (result = writer.WritePalette(m_pImage->palette, m_pImage->paletteCount)) != NSL_RESULT_SUCCESS)
        return result;
    nglFlipImageVertical(m_pImage);
    result = writer.EncodeFrame(m_pImage, 0);
    // Undoes the flip before the result is examined, so the held picture is restored even when
    // encoding fails.
    nglFlipImageVertical(m_pImage);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    if ((result = writer.EndStream(0)) != NSL_RESULT_SUCCESS)
        return result;
    return writer.Close();
}

// ---------------------------------------------------------------------------
// NGLImageBufferInterface

namespace {

// The chain node is the second base class, so the cast back to the full type adjusts the pointer;
// deleting through pNode itself would be wrong. An object still attached when its buffer goes must
// therefore have been made with new.
void ReleaseInterface(NGL_IMAGE_INFO *, NGL_IMAGE_BUFFER_INTERFACE *pNode)
{
    delete static_cast<NGLImageBufferInterface *>(pNode);
}

int32_t ForwardOperation1(NGL_IMAGE_INFO *pImage, NGL_IMAGE_BUFFER_INTERFACE *pNode, uint32_t nArgument)
{
    return static_cast<NGLImageBufferInterface *>(pNode)->OnOperation1(pImage, nArgument);
}

int32_t ForwardOperation2(NGL_IMAGE_INFO *pImage, NGL_IMAGE_BUFFER_INTERFACE *pNode)
{
    return static_cast<NGLImageBufferInterface *>(pNode)->OnOperation2(pImage);
}

int32_t ForwardOperation3(NGL_IMAGE_INFO *pImage, NGL_IMAGE_BUFFER_INTERFACE *pNode, uint32_t nArgument)
{
    return static_cast<NGLImageBufferInterface *>(pNode)->OnOperation3(pImage, nArgument);
}

// Smaller headers may lack the interfaces field, so this must be tested before the field is read
// or written.
bool IsFullHeader(const NGL_IMAGE_INFO *pImage)
{
    return pImage->headerSize > 51;
}

} // namespace

// Installs the callbacks that the buffer code reaches through the plain node; they forward to the
// virtual methods of the derived class.
NGLImageBufferInterface::NGLImageBufferInterface() : NGL_IMAGE_BUFFER_INTERFACE(), m_pBuffer(nullptr)
{
    reserved0 = 0;
    reserved1 = 0;
    next = nullptr;
    detach = &ReleaseInterface;
    operation1 = &ForwardOperation1;
    operation2 = &ForwardOperation2;
    operation3 = &ForwardOperation3;
}

NGLImageBufferInterface::~NGLImageBufferInterface()
{
    // Unlinking here keeps the buffer's chain from pointing at a destroyed object.
    DetachBuffer();
}

NSLResult NGLImageBufferInterface::AttachBuffer(NGL_IMAGE_INFO *pImage)
{
    if (pImage == m_pBuffer)
        return NSL_RESULT_SUCCESS;
    // The node has a single next pointer and can be in one chain at a time, so the old link is
    // undone first. Passing null thus simply detaches.
    DetachBuffer();
    if (pImage != nullptr && IsFullHeader(pImage))
    {
        // Inserts at the head: a chain A, B becomes this, A, B.
        next = pImage->interfaces;
        pImage->interfaces = this;
    }
    m_pBuffer = pImage;
    return NSL_RESULT_SUCCESS;
}

void NGLImageBufferInterface::DetachBuffer()
{
    if (m_pBuffer == nullptr)
        return;
    if (IsFullHeader(m_pBuffer) && m_pBuffer->interfaces != nullptr)
    {
        // Walks the links rather than the nodes, so removing the head and removing a later node
        // are the same assignment. If this node is not in the chain, the chain is left unchanged.
        NGL_IMAGE_BUFFER_INTERFACE **ppLink = &m_pBuffer->interfaces;
        while (*ppLink != nullptr && *ppLink != this)
            ppLink = &(*ppLink)->next;
        if (*ppLink == this)
        {
            *ppLink = next;
            next = nullptr;
        }
    }
    // Cleared in either case, so a second call returns at once.
    m_pBuffer = nullptr;
}
