/*
 * Holds an animation in memory as a list of frame buffers it owns and a sequence of indexes into
 * that list, so one frame can be shown many times. The current picture m_pImage normally points
 * into the list with ownNone, which is why code that frees or replaces a frame also has to update
 * m_pImage. LoadImage decodes a file into both lists, applies its tags and reference picture and
 * ends in ResetPosition; SaveAnimation writes them back with the sequence packed into runs.
 * Creating or copying a single image gives an animation of one frame.
 */
#include "legacy/image/ngl_animation.h"

#include "base/nstream_wide_string.h"
#include "base/system/nsl_file_object.h"
#include "codec/ksys_chunk_records.h"
#include "codec/qdi_file.h"
#include "common/kovaragl/qdi_image_info.h"
#include "kernels/ngl_image_convert.h"
#include "legacy/image/qdi_animation.h"
#include "legacy/image/qdi_animation_writer.h"

#include <cmath>
#include <cstdio>
#include <cwchar>

NSL_IMPLEMENT_RUNTIME_CLASS(NGLAnimation, NGLImage)

namespace {

const char kOpenFailed[] = "画像ファイルを開けませんでした。";

// A reference file is opened beside the animation only by a plain name:
// a path or drive in a file's tag could reach any file the process reads.
bool IsPlainFileName(const NWideString &strName)
{
    const wchar_t *p = strName;
    if (p == nullptr || *p == 0)
        return false;
    // These two contain no separator, so the loop below would let them through.
    if (std::wcscmp(p, L".") == 0 || std::wcscmp(p, L"..") == 0)
        return false;
    for (; *p != 0; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':')
            return false;
    return true;
}

} // namespace

NGLAnimation::NGLAnimation() : m_nTotalTime(0), m_iPosition(0), m_ptHotSpot{0, 0}, m_nResolution(0) {}

NGLAnimation::~NGLAnimation()
{
    Clear();
}

void NGLAnimation::Clear()
{
    for (uint32_t i = 0; i < m_frames.GetSize(); ++i)
    {
        NGL_IMAGE_INFO *pFrame = m_frames.GetAt(i);
        // A borrowed m_pImage is dropped before its frame is freed, so that neither Release below
        // nor a later reader meets a dangling pointer.
        if (pFrame == m_pImage && m_nOwnership == ownNone)
            m_pImage = nullptr;
        if (pFrame != nullptr)
            nglReleaseImageBuffer(pFrame);
    }
    m_frames.RemoveAll();
    m_frames.FreeBuffer();
    m_sequence.RemoveAll();
    m_sequence.FreeBuffer();
    m_nTotalTime = 0;
    m_iPosition = 0;
    m_ptHotSpot.x = m_ptHotSpot.y = 0;
    m_nResolution = 0;
    m_strReferenceFile = L"";
    Release();
}

void NGLAnimation::DeleteImage()
{
    Clear();
}

// Changes only the current picture: the image isn't added to m_frames or m_sequence.
void NGLAnimation::AttachImage(NGL_IMAGE_INFO *pImage)
{
    NGLImage::AttachImage(pImage);
}

// Takes over pImage and expects both lists to be empty. The frame list owns the buffer and
// m_pImage only borrows it; if either list can't grow, both are emptied and the image is released,
// leaving m_pImage null as it is for a null pImage.
void NGLAnimation::SetSingleFrame(NGL_IMAGE_INFO *pImage)
{
    m_pImage = pImage;
    m_nOwnership = ownNone;
    if (pImage == nullptr)
        return;
    if (m_frames.Add(pImage) < 0 || m_sequence.Add(0) < 0)
    {
        m_frames.RemoveAll();
        m_sequence.RemoveAll();
        nglReleaseImageBuffer(pImage);
        m_pImage = nullptr;
    }
}

NGL_IMAGE_INFO *NGLAnimation::DuplicateImage(const NGL_IMAGE_INFO *pSource, const NGL_RECT *pRect)
{
    // An animation that already has frames keeps them and leaves the work to the base class; only
    // an empty one becomes a single-frame animation.
    if (m_frames.GetSize() != 0)
        return NGLImage::DuplicateImage(pSource, pRect);
    Clear();
    if (pSource != nullptr)
        SetSingleFrame(nglDuplicateImageBuffer(pSource, pRect, 16));
    return m_pImage;
}

NGL_IMAGE_INFO *NGLAnimation::CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                          uint32_t nBufferFlags)
{
    Clear();
    SetSingleFrame(nglCreateImageBuffer(nFormat, nWidth, nHeight, nBitsPerPixel, nBufferFlags));
    return m_pImage;
}

NGL_IMAGE_INFO *NGLAnimation::CopyImage(const NGL_IMAGE_INFO *pSource, uint32_t nBufferFlags)
{
    // The old frames are freed before the copy is made, so pSource must not be one of them.
    Clear();
    if (pSource != nullptr)
        SetSingleFrame(nglCopyImageBuffer(pSource, nBufferFlags));
    return m_pImage;
}

// ---- Frames and sequence ----------------------------------------------------

NGL_IMAGE_INFO *NGLAnimation::GetFrame(uint32_t nIndex) const
{
    return nIndex < m_frames.GetSize() ? m_frames.GetAt(nIndex) : nullptr;
}

// Owns pImage from here on, even when the list can't grow: it is then released. A null entry is
// accepted, so code that walks the list has to check for it.
void NGLAnimation::AddFrame(NGL_IMAGE_INFO *pImage)
{
    if (m_frames.Add(pImage) < 0 && pImage != nullptr)
        nglReleaseImageBuffer(pImage);
}

// A negative index inserts at the front. Sequence entries aren't renumbered: after an insert at 1,
// an entry 1 names the new frame and the old one is frame 2.
void NGLAnimation::InsertFrame(int32_t nIndex, NGL_IMAGE_INFO *pImage)
{
    uint32_t i = nIndex < 0 ? 0u : static_cast<uint32_t>(nIndex);
    // An index past the list appends.
    if (i > m_frames.GetSize())
        i = m_frames.GetSize();
    if (!m_frames.InsertAt(i, pImage) && pImage != nullptr)
        nglReleaseImageBuffer(pImage);
}

void NGLAnimation::RemoveFrame(uint32_t nIndex)
{
    if (nIndex >= m_frames.GetSize())
        return;
    NGL_IMAGE_INFO *pFrame = m_frames.GetAt(nIndex);
    if (pFrame == m_pImage && m_nOwnership == ownNone)
        m_pImage = nullptr;
    if (pFrame != nullptr)
        nglReleaseImageBuffer(pFrame);
    m_frames.RemoveAt(nIndex);
}

uint32_t NGLAnimation::GetSequenceFrame(uint32_t nIndex) const
{
    const uint32_t n = m_sequence.GetSize();
    if (n == 0)
        return 0;
    // Indexes past the end wrap around: with 4 entries, index 10 reads entry 2.
    return m_sequence.GetAt(nIndex < n ? nIndex : nIndex % n);
}

// Spreads the entries evenly over the total time: with 40 entries in 2000 ms, 500 ms gives 10. The
// result isn't limited, so 2000 ms gives 40, one past the end, which GetSequenceFrame wraps to 0.
// The product is formed in 64 bits so that it can't overflow.
uint32_t NGLAnimation::SequenceIndexFromTime(uint32_t nMilliseconds) const
{
    if (m_nTotalTime == 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(nMilliseconds) * m_sequence.GetSize() / m_nTotalTime);
}

// Rounds down, so converting back can land one entry earlier: with 3 entries in 100 ms, index 1
// starts at 33 ms, and 33 * 3 / 100 is 0.
uint32_t NGLAnimation::TimeFromSequenceIndex(uint32_t nIndex) const
{
    if (m_sequence.GetSize() == 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(nIndex) * m_nTotalTime / m_sequence.GetSize());
}

NSLResult NGLAnimation::ResetPosition()
{
    m_iPosition = 0;
    // Without a sequence the first frame is used. When the chosen frame is missing the call fails
    // and the current picture stays as it was.
    const uint32_t nFrame = m_sequence.GetSize() != 0 ? m_sequence.GetAt(0) : 0;
    NGL_IMAGE_INFO *pFrame = GetFrame(nFrame);
    if (pFrame == nullptr)
        return NSL_RESULT_FAILED;
    AttachImage(pFrame);
    return NSL_RESULT_SUCCESS;
}

NSLResult NGLAnimation::NormalizeFormat(uint32_t nFormat, uint32_t nBitsPerPixel)
{
    for (uint32_t i = 0; i < m_frames.GetSize(); ++i)
    {
        NGL_IMAGE_INFO *pFrame = m_frames.GetAt(i);
        if (pFrame == nullptr)
            continue;
        // This value only changes the format tag of 32-bit RGB frames; no pixel is touched and
        // nBitsPerPixel is ignored. Otherwise zero for either argument keeps what the frame has.
        if (nFormat == kNormalizeMarkAlpha)
        {
            if (pFrame->bitsPerPixel == 32 && pFrame->format == NGL_FORMAT_RGB)
                pFrame->format = NGL_FORMAT_RGB | NGL_FORMAT_FLAG_ALPHA;
            continue;
        }
        if ((nFormat == 0 || nFormat == pFrame->format) &&
            (nBitsPerPixel == 0 || nBitsPerPixel == pFrame->bitsPerPixel))
            continue;
        NGL_IMAGE_INFO *pNew =
            nglCreateImageBuffer(nFormat != 0 ? nFormat : pFrame->format, pFrame->width, pFrame->height,
                                 nBitsPerPixel != 0 ? nBitsPerPixel : pFrame->bitsPerPixel, 0);
        // A frame whose new buffer can't be created stays in its old format, and the call still
        // returns success.
        if (pNew == nullptr)
            continue;
        // Gives the new buffer the same row direction as the old one before the pixels are
        // converted.
        if (pFrame->bytesPerLine < 0)
            nglFlipImageVertical(pNew);
        nglConvertImageFormat(pNew, pFrame);
        // The current picture moves to the new buffer before the old one is released.
        if (pFrame == m_pImage)
            AttachImage(pNew);
        m_frames.SetAt(i, pNew);
        nglReleaseImageBuffer(pFrame);
    }
    return NSL_RESULT_SUCCESS;
}

// ---- Loading ----------------------------------------------------------------

void NGLAnimation::AddReferenceFile(NSLFileObject *pFile, const NWideString &strName)
{
    if (!IsPlainFileName(strName))
        return;
    NSLFileObject *pSibling = pFile->OpenRelativeFile(strName, 0x12);
    if (pSibling == nullptr)
        return;
    NGLImage reference;
    if (reference.LoadImage(pSibling, nullptr, 0) == NSL_RESULT_SUCCESS && reference.GetImageInfo() != nullptr)
    {
        const NGL_IMAGE_INFO *pRef = reference.GetImageInfo();
        for (uint32_t i = 0; i < m_frames.GetSize(); ++i)
        {
            NGL_IMAGE_INFO *pFrame = m_frames.GetAt(i);
            // Frames that differ from the reference in size or depth, or that aren't 24 or 32 bits
            // deep, are left as decoded.
            if (pFrame == nullptr || pFrame->width != pRef->width || pFrame->height != pRef->height ||
                pFrame->bitsPerPixel != pRef->bitsPerPixel ||
                (pFrame->bitsPerPixel != 24 && pFrame->bitsPerPixel != 32))
                continue;
            const uint32_t nBytes = static_cast<uint32_t>(pFrame->width) * (pFrame->bitsPerPixel / 8);
            for (int32_t y = 0; y < pFrame->height; ++y)
            {
                uint8_t *pTarget = pFrame->pixels + static_cast<intptr_t>(y) * pFrame->bytesPerLine;
                const uint8_t *pSource = pRef->pixels + static_cast<intptr_t>(y) * pRef->bytesPerLine;
                // Each byte is added modulo 256, so 200 + 100 gives 44. A frame can thus hold
                // differences from the reference, with negative ones stored wrapped.
                for (uint32_t b = 0; b < nBytes; ++b)
                    pTarget[b] = static_cast<uint8_t>(pTarget[b] + pSource[b]);
            }
        }
    }
    delete pSibling;
}

NSLResult NGLAnimation::LoadImage(NSLFileObject *pFile, ProgressCallback pfnProgress, uint32_t nUserValue)
{
    // Runs before anything can fail, so a failed open leaves an empty animation and not the
    // previous one.
    DeleteImage();
    NGL_QDIAnimation decoder(this, pfnProgress, nUserValue);
    if (pFile == nullptr || decoder.Open(pFile, 0, 0) != NSL_RESULT_SUCCESS)
        return nslResultFromText(kOpenFailed);

    // Every frame of the stream is taken: a file with a sequence counts its
    // sequence records in the header's frame count, not its frames.
    while (decoder.GetCurrentFrame() >= 0 && m_frames.GetSize() < kMaxSequenceLength)
    {
        // The frame is copied because the decoder goes on to the next one with its own buffers.
        // The limit on the frame count also bounds a very long stream.
        NGL_IMAGE_INFO *pCopy = nglCopyImageBuffer(decoder.GetCurrentImage(), 0);
        if (m_frames.Add(pCopy) < 0)
        {
            if (pCopy != nullptr)
                nglReleaseImageBuffer(pCopy);
            break;
        }
        decoder.NextFrame(0);
        if (decoder.IsPastEnd())
            break;
    }
    // SaveAnimation turns the rows back before encoding, unless bit 0 of its flags is set.
    for (uint32_t i = 0; i < m_frames.GetSize(); ++i)
        if (m_frames.GetAt(i) != nullptr)
            nglFlipImageVertical(m_frames.GetAt(i));

    QDIFile &qdi = decoder.GetQDIFile();
    NWideString strReference;
    if ((qdi.GetSectionFlags() & QDIFile::sectionDescription) != 0)
    {
        QDIFile::NTagList tags;
        tags.ParseText(qdi.GetDescriptionText());
        int32_t x = 0, y = 0;
        tags.ReadHotSpot(x, y);
        m_ptHotSpot.x = x;
        m_ptHotSpot.y = y;
        if (const NWideString *pResolution = tags.FindTag(QDIFile::tagResolution))
        {
            NStreamWideString scanner(*pResolution);
            if (scanner.GetNumberRadix() >= 0)
            {
                // Kept in hundredths with further digits cut off, so 72.5 becomes 7250. The range
                // check comes before the cast because converting a double that doesn't fit in an
                // int32_t is undefined; NaN fails it too, and the resolution stays 0.
                const double r = std::trunc(scanner.ReadRealNumber(0) * 100.0);
                if (r > -2147483648.0 && r < 2147483648.0)
                    m_nResolution = static_cast<int32_t>(r);
            }
        }
        if (const NWideString *pReference = tags.FindTag(QDIFile::tagReferenceFile))
            strReference = *pReference;
    }
    m_nTotalTime = decoder.GetTotalTime();

    const uint32_t nLoaded = m_frames.GetSize();
    uint32_t nPairs = 0;
    const QDIFile::SEQUENCE_RECORD *pPairs = qdi.SequenceRecords(&nPairs);
    if (pPairs != nullptr)
    {
        // Repeat counts come from the file: the sequence stops growing at
        // its limit.
        for (uint32_t i = 0; i < nPairs && m_sequence.GetSize() < kMaxSequenceLength; ++i)
        {
            uint32_t nIndex = KSystem::ChunkBytes::Load32(pPairs[i].m_bytes);
            const uint32_t nRepeat = KSystem::ChunkBytes::Load32(pPairs[i].m_bytes + 4);
            // An index without a loaded frame falls back to frame 0. A record of frame 2 and
            // repeat 3 adds 2, 2, 2.
            if (nIndex >= nLoaded)
                nIndex = 0;
            for (uint32_t r = 0; r < nRepeat && m_sequence.GetSize() < kMaxSequenceLength; ++r)
                if (m_sequence.Add(nIndex) < 0)
                    break;
        }
    }
    else
    {
        // Without sequence records each frame is shown once, in stream order.
        for (uint32_t i = 0; i < nLoaded; ++i)
            m_sequence.Add(i);
    }
    if (!strReference.IsEmpty())
        AddReferenceFile(pFile, strReference);
    decoder.Close();
    // Also fails the load when no frame was decoded, since there is then no picture to attach.
    return ResetPosition();
}

// ---- Saving -----------------------------------------------------------------

NSLResult NGLAnimation::SaveAnimation(NSLFileObject *pFile, uint32_t nCoding, uint32_t nFlags,
                                      const QordaEncoder::CODING_PARAMS *pLossy)
{
    // The current picture is needed as well, because the file header takes its format, size and
    // depth from it.
    if (m_frames.GetSize() == 0 || m_pImage == nullptr)
        return NSL_RESULT_FAILED;
    QDIAnimationWriter writer;
    NSLResult result = writer.Open(pFile);
    if (result != NSL_RESULT_SUCCESS)
        return result;

    QDIImageInfo info;
    info.version = nCoding != 0 ? qdiVersionLossless2 : qdiVersionLossless1;
    info.transformation = qdiTransformLossless;
    info.architecture = nCoding == 0   ? qdiArchitectureGamma
                        : nCoding == 1 ? qdiArchitectureHuffman
                                       : qdiArchitectureArithmetic;
    info.formatType = m_pImage->format;
    info.width = m_pImage->width;
    // Bit 0 writes a negative height and the frames go out in the row order they have in memory;
    // without it the height keeps its sign and each frame is flipped for encoding.
    info.height = (nFlags & 1) != 0 ? -m_pImage->height : m_pImage->height;
    info.bitsPerPixel = m_pImage->bitsPerPixel;
    info.clippedPixel = m_pImage->keyColor;
    info.blockingDegree = 3;
    if (pLossy != nullptr)
    {
        // Lossy coding replaces the transformation and architecture chosen from nCoding above.
        info.transformation = qdiTransformDct;
        info.architecture = qdiArchitectureGamma;
        info.samplingFlags = qdiSampling411;
    }
    QDIFile::INFO_HEADER header;
    info.Write(header.m_bytes);
    if (pLossy != nullptr)
        writer.SetImageParameters(*pLossy);

    QDIFile::NTagList tags;
    wchar_t text[64];
    std::swprintf(text, 64, L"%d,%d", static_cast<int>(m_ptHotSpot.x), static_cast<int>(m_ptHotSpot.y));
    tags.AppendStandardTag(QDIFile::tagHotSpot, text);
    // The reverse of the scaling in LoadImage: 7250 is written as 72.5.
    std::swprintf(text, 64, L"%.15g", m_nResolution / 100.0);
    tags.AppendStandardTag(QDIFile::tagResolution, text);
    if (!m_strReferenceFile.IsEmpty())
        tags.AppendStandardTag(QDIFile::tagReferenceFile, m_strReferenceFile);
    NWideString strDescription;
    tags.ComposeText(strDescription);

    // Runs of equal entries become (frame, run length) pairs.
    NNumArray<uint32_t> pairs;
    for (uint32_t i = 0; i < m_sequence.GetSize();)
    {
        const uint32_t nFrame = m_sequence.GetAt(i);
        uint32_t j = i + 1;
        while (j < m_sequence.GetSize() && m_sequence.GetAt(j) == nFrame)
            ++j;
        // The sequence 0, 0, 1, 1, 1 gives the pairs (0, 2) and (1, 3), which LoadImage expands
        // again.
        pairs.Add(nFrame);
        pairs.Add(j - i);
        i = j;
    }
    const uint32_t nPairs = pairs.GetSize() / 2;
    QDIFile::SEQUENCE_RECORD *pRecords = new QDIFile::SEQUENCE_RECORD[nPairs == 0 ? 1 : nPairs];
    for (uint32_t i = 0; i < nPairs; ++i)
    {
        KSystem::ChunkBytes::Store32(pRecords[i].m_bytes, pairs.GetAt(2 * i));
        KSystem::ChunkBytes::Store32(pRecords[i].m_bytes + 4, pairs.GetAt(2 * i + 1));
    }

    if (result == NSL_RESULT_SUCCESS)
        result = writer.BeginFileHeader(0);
    if (result == NSL_RESULT_SUCCESS)
        result = writer.WriteImageInfo(header);
    // The length is passed in bytes, two for each character.
    if (result == NSL_RESULT_SUCCESS)
        result = writer.WriteDescription(static_cast<const wchar_t *>(strDescription), strDescription.GetLength() * 2);
    if (result == NSL_RESULT_SUCCESS)
        result = writer.WriteSequence(pRecords, nPairs);
    delete[] pRecords;
    if (result == NSL_RESULT_SUCCESS)
        result = writer.EndFileHeader();
    if (result == NSL_RESULT_SUCCESS)
        result = writer.BeginStream();
    for (uint32_t i = 0; i < m_frames.GetSize() && result == NSL_RESULT_SUCCESS; ++i)
    {
        NGL_IMAGE_INFO *pFrame = m_frames.GetAt(i);
        if (pFrame == nullptr)
        {
            result = NSL_RESULT_FAILED;
            break;
        }
        if ((pFrame->format & NGL_FORMAT_FLAG_PALETTE) != 0 && pFrame->palette != nullptr)
        {
            // A palette goes in front of its frame and is written only while the writer is in its
            // stream state.
            if (writer.GetState() != QDIAnimationWriter::stateStream)
            {
                result = NSL_RESULT_FAILED;
                break;
            }
            result = writer.WritePalette(pFrame->palette, pFrame->paletteCount);
            if (result != NSL_RESULT_SUCCESS)
                break;
        }
        if ((nFlags & 1) != 0)
        {
            result = writer.EncodeFrame(pFrame, nFlags);
        }
        else
        {
            // The frame is flipped in place and flipped back even when encoding fails, so the
            // animation is unchanged afterwards. Nothing else may read the frame in between.
            nglFlipImageVertical(pFrame);
            result = writer.EncodeFrame(pFrame, nFlags);
            nglFlipImageVertical(pFrame);
        }
    }
    if (result == NSL_RESULT_SUCCESS)
        result = writer.EndStream(m_nTotalTime);
    // Runs after a failed step too, so the writer is closed on every path from here on; the
    // earlier error takes precedence over the one from closing.
    const NSLResult closed = writer.Close();
    return result != NSL_RESULT_SUCCESS ? result : closed;
}
