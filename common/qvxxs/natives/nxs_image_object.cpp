/*
 * Makes images into VM objects and gives VM code the natives that work on them. NXSImageObject
 * adds to KGLMultiImage a record of how its frames came about: created, loaded from a path, or
 * referring to another image. SaveState writes that record instead of the pixels, RestoreState
 * loads or creates the buffer again from it, and OnRestored then binds references to their source
 * and selects the frame. ReleaseBuffer clears the record, so code that replaces the frames sets
 * the state afterwards. The natives at the end look up the object behind this, translate VM
 * addresses and write results through the context.
 */
#include "common/qvxxs/natives/nxs_image_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_codec.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"

#include <memory>

using KovaraGL::KGLImageBuffer;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLImageRect;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::NXSImageObject;
using NXSKovara2Processor::Context;

// Both bases are named so that DynamicCast can cross between the image side and the VM object
// side, as ImageObjectAddress and OnRestored rely on.
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::NXSImageObject, NXSKovara2::NXSVolatileObject, KovaraGL::KGLMultiImage)

namespace NXSKovara2 {

namespace {

// A missing stream counts as a failed write, so the callers can chain writes without testing the
// stream themselves.
bool Write(KSystem::KOutputStream *pStream, const void *pBytes, uint32_t nBytes)
{
    return pStream != nullptr && Buffer::WriteExactly(pStream, pBytes, nBytes);
}

bool Read(KSystem::KInputStream *pStream, void *pBytes, uint32_t nBytes)
{
    return pStream != nullptr && Buffer::ReadExactly(pStream, pBytes, nBytes);
}

// Stores the length in units as four bytes, then two bytes for each unit and no terminator. "ab"
// takes 4 + 2 * 2 = 8 bytes: 02 00 00 00 61 00 62 00. The fixed unit size keeps the format
// independent of the size of wchar_t.
bool WriteText(KSystem::KOutputStream *pStream, const KSystem::KString &str)
{
    uint8_t word[4];
    nsl::PutU32(word, str.GetLength());
    if (!Write(pStream, word, 4))
        return false;
    for (uint32_t i = 0; i < str.GetLength(); ++i)
    {
        uint8_t unit[2];
        nsl::PutU16(unit, static_cast<uint16_t>(str.GetBuffer()[i]));
        if (!Write(pStream, unit, 2))
            return false;
    }
    return true;
}

// Reads what WriteText wrote. After a failure str may be empty or partly filled, so callers must
// drop it.
bool ReadText(KSystem::KInputStream *pStream, KSystem::KString &str)
{
    uint8_t word[4];
    if (!Read(pStream, word, 4))
        return false;
    const uint32_t nLength = nsl::GetU32(word);
    // The length comes from the save data, so it is bounded before SetLength makes room for it.
    if (nLength > NXSImageObject::MaxSavedUnits)
        return false;
    // Clears the old text first, so that a stored length of 0 leaves an empty string.
    str.SetString(L"", 0);
    if (nLength == 0)
        return true;
    str.SetLength(static_cast<int>(nLength));
    wchar_t *pText = str.GetBuffer();
    if (pText == nullptr)
        return false;
    for (uint32_t i = 0; i < nLength; ++i)
    {
        uint8_t unit[2];
        if (!Read(pStream, unit, 2))
            return false;
        pText[i] = static_cast<wchar_t>(nsl::GetU16(unit));
    }
    return true;
}

// Widened before the sign is turned: -2147483648 becomes 2147483648, which 32 signed bits cannot
// hold.
int64_t Magnitude(int32_t n)
{
    return n < 0 ? -static_cast<int64_t>(n) : n;
}

// The lowest byte and the size of the rows of a buffer.
void RowBlock(const KGLImageBuffer *pBuffer, uint8_t *&pLowest, int64_t &nBytes)
{
    const int64_t nPitch = Magnitude(pBuffer->pitchLine);
    // A height of zero or less counts as no rows, which makes the size 0.
    const int64_t nRows = pBuffer->height > 0 ? pBuffer->height : 0;
    // With a negative pitch row 0 is the highest in memory. For a pitch of -100 and 3 rows the
    // lowest byte is 200 before ptrBuffer, and the block is 300 bytes. Without rows the pointer
    // stays where it is.
    pLowest = pBuffer->pitchLine < 0 && nRows > 0 ? pBuffer->ptrBuffer - (nRows - 1) * nPitch : pBuffer->ptrBuffer;
    nBytes = nPitch * nRows;
}

// The rectangle clipped to {0, 0, width, height}.
KGLImageRect ClipTo(const KGLImageRect *pRect, int32_t nWidth, int32_t nHeight)
{
    // No rectangle means the whole area. Otherwise {-5, 0, 10, 10} clipped to 8 x 8 becomes {0, 0,
    // 5, 8}.
    const KGLImageRect whole(0, 0, nWidth, nHeight);
    if (pRect == nullptr)
        return whole;
    KGLImageRect clipped;
    // Nothing in common gives a default rectangle; the callers test the result with IsEmpty.
    if (!KovaraGL::kglIntersectRect(&clipped, pRect, &whole))
        return KGLImageRect();
    return clipped;
}

} // namespace

// Fills 40 bytes, ten little-endian words. The same layout serves the structure VM code reads and
// the save data, and ReadImageInfo must keep to the same order.
void WriteImageInfo(uint8_t *p, const KGLImageInfo &info)
{
    const uint32_t words[10] = {info.format,
                                info.depth,
                                static_cast<uint32_t>(info.width),
                                static_cast<uint32_t>(info.height),
                                static_cast<uint32_t>(info.ptOrigin.x),
                                static_cast<uint32_t>(info.ptOrigin.y),
                                info.colorClip,
                                static_cast<uint32_t>(info.pitchPixel),
                                static_cast<uint32_t>(info.pitchLine),
                                info.reserved};
    for (int i = 0; i < 10; ++i)
        nsl::PutU32(p + 4 * i, words[i]);
}

// Takes the words as they stand, negative sizes and pitches included. Range tests are up to the
// users of the result, such as TranslatePixels and RestoreState.
KGLImageInfo ReadImageInfo(const uint8_t *p)
{
    KGLImageInfo info;
    info.format = nsl::GetU32(p);
    info.depth = nsl::GetU32(p + 4);
    info.width = static_cast<int32_t>(nsl::GetU32(p + 8));
    info.height = static_cast<int32_t>(nsl::GetU32(p + 12));
    info.ptOrigin.x = static_cast<int32_t>(nsl::GetU32(p + 16));
    info.ptOrigin.y = static_cast<int32_t>(nsl::GetU32(p + 20));
    info.colorClip = nsl::GetU32(p + 24);
    info.pitchPixel = static_cast<int32_t>(nsl::GetU32(p + 28));
    info.pitchLine = static_cast<int32_t>(nsl::GetU32(p + 32));
    info.reserved = nsl::GetU32(p + 36);
    return info;
}

// Translates the whole span of the rows at once and returns the native pointer to row 0. The last
// row counts without its padding: 10 x 4 pixels of 4 bytes with a pitch of 64 need 3 * 64 + 40 =
// 232 bytes. Null with bEmpty false means the pixels cannot be reached; null with bEmpty true
// means there are none.
uint8_t *TranslatePixels(NXSKovara2Processor::Context *pContext, Address address, const KGLImageInfo &info,
                         bool &bEmpty)
{
    bEmpty = info.width <= 0 || info.height <= 0;
    if (bEmpty)
        return nullptr;
    // A single row needs no pitch, but with a pitch of 0 several rows would all lie on the first.
    if (info.pitchLine == 0 && info.height > 1)
        return nullptr;
    // The larger of the pixel pitch and the depth rounded up to bytes. A depth of 24 with a pitch
    // of 4 counts as 4; a depth of 1 with a pitch of 0 counts as 1. A negative pixel pitch falls
    // back to the depth.
    const int64_t nPixel = info.pitchPixel > static_cast<int32_t>((info.depth + 7) / 8)
                               ? info.pitchPixel
                               : static_cast<int64_t>((info.depth + 7) / 8);
    // Worked out in 64 bits: each of the two products stays below 2^62, so their sum cannot
    // overflow before it is compared with the limit.
    const int64_t nRows = static_cast<int64_t>(info.height - 1) * Magnitude(info.pitchLine);
    const uint64_t nExtent = static_cast<uint64_t>(nRows + static_cast<int64_t>(info.width) * nPixel);
    // Offsets within an object have 32 bits, so a longer span cannot be addressed.
    if (nExtent > 0xFFFFFFFFull)
        return nullptr;
    // With a negative pitch the block starts at the last row.
    Address start = address;
    if (info.pitchLine < 0)
    {
        // Tested before the subtraction, which would otherwise wrap. With a pitch of -64 and 4
        // rows the block begins 192 bytes below row 0, so an offset of 100 is refused and an
        // offset of 192 gives a start of 0.
        if (static_cast<uint64_t>(nRows) > address.nOffset)
            return nullptr;
        start.nOffset = address.nOffset - static_cast<uint32_t>(nRows);
    }
    uint8_t *pStart = static_cast<uint8_t *>(TranslateArgument(pContext, start, nExtent));
    if (pStart == nullptr)
        return nullptr;
    // The translated pointer is the lowest byte; for a negative pitch row 0 lies nRows bytes above
    // it.
    return info.pitchLine < 0 ? pStart + nRows : pStart;
}

// The handle goes into the upper 32 bits and the offset is 0, so handle 5 gives
// 0x0000000500000000. Null, or an image that is not a VM object, gives 0.
uint64_t ImageObjectAddress(KovaraGL::KGLImageObject *pImage)
{
    Object *pObject = pImage != nullptr ? static_cast<Object *>(pImage->DynamicCast(&Object::m_RuntimeClass)) : nullptr;
    return pObject != nullptr ? static_cast<uint64_t>(pObject->GetHandle()) << 32 : 0;
}

// Starts without a recorded origin. The source frame of -1 is the value ReferTo takes as all
// frames.
NXSImageObject::NXSImageObject()
    : m_nState(stateNone), m_nSelectedFrame(-1), m_nSelectedSide(0), m_nLoadFlags(0), m_nSource(0), m_nSourceFrame(-1),
      m_nSourceSide(0), m_nBufferFlags(0), m_nFrameCount(0), m_msecDuration(0)
{}

NXSImageObject::~NXSImageObject()
{
    // Notified here as well as in CloseObject, because an image can be deleted without having been
    // closed, as NewReference does when it fails.
    m_dnsRelease.NotifyRelease(nullptr);
}

// Shows the rows of the current buffer to the VM as one block of bytes, beginning at the lowest
// address whatever the sign of the pitch. The record is written only when a block is returned;
// otherwise the result is null.
BlockRecord *NXSImageObject::GetBuffer(BlockRecord *pRecord)
{
    KGLImageBuffer *pBuffer = m_pImageBuffer;
    if (pRecord == nullptr || pBuffer == nullptr || pBuffer->ptrBuffer == nullptr)
        return nullptr;
    uint8_t *pLowest;
    int64_t nBytes;
    RowBlock(pBuffer, pLowest, nBytes);
    // Never past the pixel memory of the root the buffer shows.
    KGLImageBuffer *pRoot = KovaraGL::kglGetRootImageBuffer(pBuffer);
    // A sub-image has the pitch of its root, so its pitch times its rows can reach beyond the
    // root's last byte. The root's own block sets the limit.
    if (pRoot != nullptr && pRoot != pBuffer && pRoot->ptrBuffer != nullptr)
    {
        uint8_t *pRootLowest;
        int64_t nRootBytes;
        RowBlock(pRoot, pRootLowest, nRootBytes);
        // Example: a root of 10 rows of 100 bytes, and a sub-image of 5 rows that starts 40 bytes
        // into row 5. Its block would run from 540 to 1040, so its 500 bytes are cut to the 460
        // that are left.
        const int64_t nRoom = (pRootLowest + nRootBytes) - pLowest;
        if (pLowest < pRootLowest || nRoom <= 0)
            return nullptr;
        if (nBytes > nRoom)
            nBytes = nRoom;
    }
    // The record holds a 32-bit length, so an empty or larger block is not shown at all.
    if (nBytes <= 0 || nBytes > 0xFFFFFFFFll)
        return nullptr;
    // Offset 0 of the object is the lowest byte, not row 0; AddressInObject computes its offsets
    // from the same record.
    pRecord->nBase = 0;
    pRecord->nLength = static_cast<uint32_t>(nBytes);
    pRecord->pData = pLowest;
    return pRecord;
}

const wchar_t *NXSImageObject::GetVMClassName()
{
    return L"KovaraGL::Image";
}

void NXSImageObject::CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    // Comes before the base class closes the object, so that whoever is notified still finds the
    // image as it was.
    m_dnsRelease.NotifyRelease(nullptr);
    NXSVolatileObject::CloseObject(pVM, pContext);
}

// Writes the base class's part, a head common to all states, and then a tail that depends on the
// state; stateNone has no tail. RestoreState reads the same fields in the same order, so the two
// must be changed together. The pixels are not written here: an image is brought back from its
// origin.
int NXSImageObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                              NXSKovara2Processor::Context *pContext)
{
    if (NXSVolatileObject::SaveState(pStream, pVM, pContext) != 0)
        return KSystem::statusFailed;
    // Five words and a 64-bit duration, low half first: 5 * 4 + 8 = 28 bytes.
    uint8_t head[28];
    nsl::PutU32(head, m_nState);
    nsl::PutU32(head + 4, static_cast<uint32_t>(m_nSelectedFrame));
    nsl::PutU32(head + 8, static_cast<uint32_t>(m_nSelectedSide));
    nsl::PutU32(head + 12, m_nBufferFlags);
    nsl::PutU32(head + 16, m_nFrameCount);
    nsl::PutU32(head + 20, static_cast<uint32_t>(m_msecDuration));
    nsl::PutU32(head + 24, static_cast<uint32_t>(static_cast<uint64_t>(m_msecDuration) >> 32));
    if (!Write(pStream, head, sizeof(head)))
        return KSystem::statusFailed;
    bool bWritten = true;
    if (m_nState == stateReference)
    {
        // The source goes in as its handle, then the frame, the side and the four numbers of the
        // clip: seven words, 28 bytes.
        uint8_t source[28];
        nsl::PutU32(source, m_nSource);
        nsl::PutU32(source + 4, static_cast<uint32_t>(m_nSourceFrame));
        nsl::PutU32(source + 8, static_cast<uint32_t>(m_nSourceSide));
        nsl::PutU32(source + 12, static_cast<uint32_t>(m_rectClip.x));
        nsl::PutU32(source + 16, static_cast<uint32_t>(m_rectClip.y));
        nsl::PutU32(source + 20, static_cast<uint32_t>(m_rectClip.w));
        nsl::PutU32(source + 24, static_cast<uint32_t>(m_rectClip.h));
        bWritten = Write(pStream, source, sizeof(source));
    }
    else if (m_nState == stateLoaded)
    {
        // Path, MIME type and load flags are what LoadRecordedImage needs to read the image again.
        uint8_t word[4];
        nsl::PutU32(word, m_nLoadFlags);
        bWritten = WriteText(pStream, m_strPath) && WriteText(pStream, m_strMIMEType) && Write(pStream, word, 4);
    }
    else if (m_nState == stateCreated)
    {
        // Without a buffer the default information is written, which keeps the tail at 40 bytes.
        KGLImageInfo info;
        if (m_pImageBuffer != nullptr)
            info.CopyInfo(*m_pImageBuffer);
        uint8_t bytes[40];
        WriteImageInfo(bytes, info);
        bWritten = Write(pStream, bytes, sizeof(bytes));
    }
    return bWritten ? KSystem::statusSuccess : KSystem::statusFailed;
}

// First of two steps. It brings back what the image can make by itself, from its file or its
// recorded size and format; whatever needs other objects waits for OnRestored. A short or
// out-of-range record fails.
int NXSImageObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext)
{
    if (NXSVolatileObject::RestoreState(pStream, pVM, pContext) != 0)
        return KSystem::statusFailed;
    uint8_t head[28];
    if (!Read(pStream, head, sizeof(head)))
        return KSystem::statusFailed;
    // Kept in a local until the image is really there: the load and create functions set m_nState
    // themselves, and only when they succeed.
    const uint32_t nState = nsl::GetU32(head);
    // The selection is taken after the buffer is made again, whose own
    // selection of its first frame would replace it.
    const int32_t nSelectedFrame = static_cast<int32_t>(nsl::GetU32(head + 4));
    const int32_t nSelectedSide = static_cast<int32_t>(nsl::GetU32(head + 8));
    const uint32_t nFlags = nsl::GetU32(head + 12);
    const uint32_t nFrames = nsl::GetU32(head + 16);
    const int64_t msecDuration = static_cast<int64_t>(static_cast<uint64_t>(nsl::GetU32(head + 20)) |
                                                      static_cast<uint64_t>(nsl::GetU32(head + 24)) << 32);
    if (nState == stateReference)
    {
        uint8_t source[28];
        if (!Read(pStream, source, sizeof(source)))
            return KSystem::statusFailed;
        // Only the record is taken over. The source may not be there yet, so OnRestored looks it
        // up and calls ReferTo.
        m_nState = stateReference;
        m_nSource = nsl::GetU32(source);
        m_nSourceFrame = static_cast<int32_t>(nsl::GetU32(source + 4));
        m_nSourceSide = static_cast<int32_t>(nsl::GetU32(source + 8));
        m_rectClip = KGLImageRect(
            static_cast<int32_t>(nsl::GetU32(source + 12)), static_cast<int32_t>(nsl::GetU32(source + 16)),
            static_cast<int32_t>(nsl::GetU32(source + 20)), static_cast<int32_t>(nsl::GetU32(source + 24)));
    }
    else if (nState == stateLoaded)
    {
        KSystem::KString strPath, strMIME;
        uint8_t word[4];
        if (!ReadText(pStream, strPath) || !ReadText(pStream, strMIME) || !Read(pStream, word, 4))
            return KSystem::statusFailed;
        const uint32_t nLoadFlags = nsl::GetU32(word);
        // The result is not tested: an image file that cannot be loaded leaves the image in
        // stateNone and does not fail the restore. An empty MIME type goes in as null, so that no
        // decoder is looked up by type.
        LoadRecordedImage(AsStandardVM(pVM), strPath.GetTerminatedText(),
                          strMIME.GetLength() != 0 ? strMIME.GetTerminatedText() : nullptr, nLoadFlags);
        // Put back after the load, which empties the MIME type when the decoder for the extension
        // succeeds.
        m_strMIMEType = strMIME;
        m_nLoadFlags = nLoadFlags;
        const uint64_t nNormal = nFlags & KovaraGL::bufferNonPowerOf2;
        // The load cleared m_nBufferFlags. Each of these calls repeats a recorded conversion and
        // adds its flag to the record again, so the next save holds it too.
        if (nFlags & KovaraGL::bufferForTexture)
            NormalizeToTexture(nNormal);
        if (nFlags & KovaraGL::bufferForMipmapTexture)
            NormalizeToMipmapTexture(nNormal);
        if (nFlags & KovaraGL::bufferForRenderTarget)
            NormalizeToRenderTarget(nNormal);
    }
    else if (nState == stateCreated)
    {
        uint8_t bytes[40];
        if (!Read(pStream, bytes, sizeof(bytes)))
            return KSystem::statusFailed;
        const KGLImageInfo info = ReadImageInfo(bytes);
        // Sizes from a save file are checked before anything is allocated.
        const uint64_t nPixel = (info.depth + 7) / 8;
        // The tests run in order, so the product is formed only once each factor is bounded. A
        // frame count of 0 is taken as one frame: 1000 x 1000 pixels of 32 bits in 10 frames come
        // to 40000000 bytes, to be compared with kglMaxImageBytes.
        if (info.width < 0 || info.height < 0 || static_cast<uint32_t>(info.width) > KovaraGL::kglMaxImageSide ||
            static_cast<uint32_t>(info.height) > KovaraGL::kglMaxImageSide || info.depth > 64 ||
            nFrames > MaxSavedFrames ||
            static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height) * nPixel * (nFrames ? nFrames : 1) >
                KovaraGL::kglMaxImageBytes)
            return KSystem::statusFailed;
        // The record holds just the low 32 bits of the flags, which are joined here with what
        // kglUnmapBufferFlags gives for 0.
        CreateRecordedBuffer(&info, KovaraGL::kglUnmapBufferFlags(0) | nFlags, nFrames, msecDuration);
    }
    // Only stored at this point; OnRestored makes the selection with them.
    m_nSelectedFrame = nSelectedFrame;
    m_nSelectedSide = nSelectedSide;
    return KSystem::statusSuccess;
}

// Second step of a restore, to be run when the other objects can be found by their handles. It
// reports success even if the source is gone: the image then keeps its reference record but gets
// no frames.
int NXSImageObject::OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    if (m_nState == stateReference)
    {
        NXSImageObject *pSource = nullptr;
        if (pVM != nullptr)
            if (Object *pObject = pVM->LookupObject(m_nSource))
                pSource = static_cast<NXSImageObject *>(pObject->DynamicCast(&NXSImageObject::m_RuntimeClass));
        // ReferTo releases this image's frames before it reads the source's, so an image must not
        // refer to itself.
        if (pSource != nullptr && pSource != this)
        {
            // A copy, because ReferTo writes m_rectClip itself. As it is not null, ReferTo makes
            // sub-images even where the clip covers the whole source.
            const KGLImageRect rect = m_rectClip;
            ReferTo(pSource, &rect, m_nSourceFrame, m_nSourceSide);
        }
    }
    else if (m_nState != stateNone)
        SelectFrame(m_nSelectedFrame, m_nSelectedSide);
    return KSystem::statusSuccess;
}

int NXSImageObject::CreateRecordedBuffer(const KGLImageInfo *pInfo, uint64_t nFlags, uint32_t nFrames,
                                         int64_t msecTotal)
{
    const int nResult = CreateBuffer(pInfo, nFlags, nFrames, msecTotal);
    // The record follows the creation: a failed call leaves no claim of a created buffer, and a
    // ReleaseBuffer during CreateBuffer cannot wipe the new state.
    if (nResult == 0)
    {
        m_nState = stateCreated;
        m_nBufferFlags = static_cast<uint32_t>(nFlags);
        m_nFrameCount = nFrames;
        m_msecDuration = msecTotal;
    }
    return nResult;
}

// Loads an image by path and remembers the path, so that a restore can load it again. The decoder
// for the file's extension is tried first, then ReadRecordedImage with the MIME type. The old
// image is gone in any case, even when the file cannot be opened.
int NXSImageObject::LoadRecordedImage(StandardVM *pVM, const wchar_t *pwszPath, const wchar_t *pwszMIMEType,
                                      uint32_t nLoadFlags)
{
    ReleaseBuffer();
    if (pVM == nullptr || pwszPath == nullptr)
        return KSystem::statusFailed;
    // Held by a unique_ptr, so the file object is deleted on each way out.
    std::unique_ptr<KSystem::KFileInterface> pFile(pVM->OpenFile(pwszPath, 0x12));
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // The name after the last backslash is cut off first, so that a dot in a folder name does not
    // count: "a.b\photo" has no extension, while "a.b\photo.x.png" gives "png".
    const wchar_t *pwszName = pwszPath;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
        if (*p == L'\\')
            pwszName = p + 1;
    const wchar_t *pwszExtension = nullptr;
    for (const wchar_t *p = pwszName; *p != 0; ++p)
        if (*p == L'.')
            pwszExtension = p + 1;
    bool bLoaded = false;
    KovaraGL::KGLImageDecoderInterface *pDecoder =
        pwszExtension != nullptr ? KovaraGL::KGLImageDecoderManager::GetDecoderForExtension(pwszExtension) : nullptr;
    if (pDecoder != nullptr)
    {
        // A decoder that fails may have read part of the file, so the file goes back to its
        // beginning for the next attempt.
        if (pDecoder->DecodeImage(this, pFile.get(), nLoadFlags) == 0)
        {
            bLoaded = true;
            // The extension was enough, so no type is kept; after a restore the extension leads to
            // the decoder again.
            m_strMIMEType.SetString(L"", 0);
        }
        else
            pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    // ReadRecordedImage releases the buffer before it decodes, which also drops what a failed
    // first attempt left in the image.
    if (!bLoaded && ReadRecordedImage(pFile.get(), pwszMIMEType, nLoadFlags) == 0)
    {
        bLoaded = true;
        m_strMIMEType.SetString(pwszMIMEType != nullptr ? pwszMIMEType : L"", -1);
    }
    if (!bLoaded)
        return KSystem::statusFailed;
    // Set last, because each ReleaseBuffer on the way here puts the state back to stateNone.
    m_nState = stateLoaded;
    m_strPath.SetString(pwszPath, -1);
    m_nLoadFlags = nLoadFlags;
    return KSystem::statusSuccess;
}

// Decodes from a file that is already open, and leaves the state at stateNone, since there is no
// path to load from again. LoadRecordedImage sets the state itself afterwards; an image read
// directly through the ReadImage native is saved with its head alone.
int NXSImageObject::ReadRecordedImage(KSystem::KFileInterface *pFile, const wchar_t *pwszMIMEType, uint32_t nLoadFlags)
{
    ReleaseBuffer();
    if (pFile == nullptr)
        return KSystem::statusFailed;
    KovaraGL::KGLImageDecoderInterface *pDecoder =
        pwszMIMEType != nullptr ? KovaraGL::KGLImageDecoderManager::GetDecoderForMIMEType(pwszMIMEType) : nullptr;
    // The decoder for the given type goes first. If there is none, or it fails, the decoder
    // manager makes its own attempt from the beginning of the file.
    if (pDecoder != nullptr)
    {
        if (pDecoder->DecodeImage(this, pFile, nLoadFlags) == 0)
            return KSystem::statusSuccess;
        pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    return KovaraGL::KGLImageDecoderManager::DecodeImage(this, pFile, nLoadFlags);
}

// Remembers the request whatever the base class answers. SaveState writes the two values, and
// OnRestored makes the same call again.
int NXSImageObject::SelectFrame(int32_t frame, int32_t side)
{
    m_nSelectedFrame = frame;
    m_nSelectedSide = side;
    return KGLMultiImage::SelectFrame(frame, side);
}

// Makes this image show part of another without copying pixels. A negative frame takes over the
// whole sequence; any other takes that one frame, which becomes frame 0 here. On success the
// source and the clip are recorded for SaveState. pSource must not be null or this image.
bool NXSImageObject::ReferTo(NXSImageObject *pSource, const KGLImageRect *pRect, int32_t frame, int32_t side)
{
    KGLImageRect rect;
    if (frame < 0)
    {
        // Clipped and tested before any frame is released, so a rectangle outside the source
        // leaves this image as it was.
        rect = ClipTo(pRect, pSource->GetWidth(), pSource->GetHeight());
        if (rect.IsEmpty())
            return false;
        const bool bWhole = pRect == nullptr;
        ReleaseFrames();
        // The sequence table refers to frames by index, so each source frame gets an entry below,
        // a null one where there is nothing to show.
        m_arraySequence = pSource->m_arraySequence;
        m_msecTotal = pSource->m_msecTotal;
        for (uint32_t i = 0; i < pSource->m_arrayFrames.GetLength(); ++i)
        {
            KGLImageBuffer *pFrame = pSource->m_arrayFrames[i];
            KGLImageBuffer *pShown = nullptr;
            if (pFrame != nullptr)
            {
                // A frame can be shared as it is only if nothing is cut off. A rectangle, or one
                // side of a side-by-side frame, needs a sub-image.
                if (!bWhole || (side != KovaraGL::stereoBoth && (pFrame->format & KovaraGL::formatFlagSideBySide)))
                {
                    // Clipped once more, because a frame may be smaller than the image the first
                    // clip was made for.
                    const KGLImageRect frameRect = ClipTo(&rect, pFrame->width, pFrame->height);
                    pShown =
                        frameRect.IsEmpty() ? nullptr : KovaraGL::kglCreateSubImageBuffer(pFrame, &frameRect, side);
                }
                else
                {
                    // The entry in m_arrayFrames holds a reference of its own, so that either
                    // image can let go of the frame first.
                    KovaraGL::kglAddRefImageBuffer(pFrame);
                    pShown = pFrame;
                }
            }
            if (m_arrayFrames.Add(pShown) < 0)
            {
                // The frame did not get into the array, so its reference is given back here;
                // ReleaseFrames deals with the entries added before.
                KovaraGL::kglReleaseImageBuffer(pShown);
                ReleaseFrames();
                return false;
            }
        }
        // The base class's version, which leaves m_nSelectedFrame and m_nSelectedSide alone:
        // following the source's selection is not a request to be recorded.
        KGLMultiImage::SelectFrame(pSource->m_iSelectedFrame, side);
    }
    else
    {
        KGLImageBuffer *pFrame = pSource->FrameAt(frame);
        if (pFrame == nullptr)
            return false;
        rect = ClipTo(pRect, pFrame->width, pFrame->height);
        if (rect.IsEmpty())
            return false;
        // Made before the old frames are released, so that a failure up to this point changes
        // nothing.
        KGLImageBuffer *pSub = KovaraGL::kglCreateSubImageBuffer(pFrame, &rect, side);
        if (pSub == nullptr)
            return false;
        ReleaseFrames();
        if (m_arrayFrames.Add(pSub) < 0)
        {
            KovaraGL::kglReleaseImageBuffer(pSub);
            return false;
        }
        // The side was already picked when the sub-image was made, so both sides of the result are
        // selected.
        KGLMultiImage::SelectFrame(0, KovaraGL::stereoBoth);
    }
    // Recorded only now, when the frames are in place. The source is kept by handle, not by
    // pointer, because a handle can be saved and looked up again.
    m_nState = stateReference;
    m_nSource = pSource->GetHandle();
    m_nSourceFrame = frame;
    m_nSourceSide = side;
    // The clipped rectangle, not the one passed in; OnRestored gives it back to ReferTo.
    m_rectClip = rect;
    return true;
}

// The caller owns the new image, which is not yet registered with the VM; the native passes it to
// ResultImage for that. An image that could not be bound is deleted and null returned.
KGLImageObject *NXSImageObject::NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side)
{
    NXSImageObject *pImage = new NXSImageObject();
    if (pImage != nullptr && !pImage->ReferTo(this, pRect, frame, side))
    {
        delete pImage;
        return nullptr;
    }
    return pImage;
}

// Adds the request to the record before the base class acts on it, so that RestoreState can repeat
// the conversion on a freshly loaded image. The record keeps the low 32 bits of the flags.
int NXSImageObject::NormalizeToTexture(uint64_t flags)
{
    m_nBufferFlags |= static_cast<uint32_t>(flags | KovaraGL::bufferForTexture);
    return KGLMultiImage::NormalizeToTexture(flags);
}

// Recorded under a flag of its own, like the render target below, so that a restore can repeat
// each conversion separately.
int NXSImageObject::NormalizeToMipmapTexture(uint64_t flags)
{
    m_nBufferFlags |= static_cast<uint32_t>(flags | KovaraGL::bufferForMipmapTexture);
    return KGLMultiImage::NormalizeToMipmapTexture(flags);
}

int NXSImageObject::NormalizeToRenderTarget(uint64_t flags)
{
    m_nBufferFlags |= static_cast<uint32_t>(flags | KovaraGL::bufferForRenderTarget);
    return KGLMultiImage::NormalizeToRenderTarget(flags);
}

// Forgets the origin together with the pixels. Path, source and clip keep their old values, but
// stateNone stops SaveState from writing them.
void NXSImageObject::ReleaseBuffer()
{
    m_nState = stateNone;
    m_nBufferFlags = 0;
    KGLMultiImage::ReleaseBuffer();
}

// Gives an image whose single frame is the root buffer that the first count frames are cut from,
// and has ReferenceRectOf fill one rectangle for each of them. The new image stays in stateNone,
// so it is not saved as a reference. Rectangles written before a failure remain in pRects.
KGLImageObject *NXSImageObject::NewAnimationReference(KGLImageRect *pRects, uint32_t count)
{
    if (count == 0 || count > m_arrayFrames.GetLength() || pRects == nullptr)
        return nullptr;
    KGLImageBuffer *pRoot = nullptr;
    for (uint32_t i = 0; i < count; ++i)
    {
        KGLImageBuffer *pFrame = m_arrayFrames[i];
        if (pFrame == nullptr)
            return nullptr;
        KGLImageBuffer *pFrameRoot = KovaraGL::kglGetRootImageBuffer(pFrame);
        // One image can stand for the frames only if they share one root.
        if (pRoot != nullptr && pFrameRoot != pRoot)
            return nullptr;
        pRoot = pFrameRoot;
        ReferenceRectOf(pFrame, &pRects[i]);
    }
    NXSImageObject *pImage = new NXSImageObject();
    if (pImage == nullptr)
        return nullptr;
    // The new image needs its own reference to the root, given back below if the array does not
    // take it.
    KovaraGL::kglAddRefImageBuffer(pRoot);
    if (pImage->m_arrayFrames.Add(pRoot) < 0)
    {
        KovaraGL::kglReleaseImageBuffer(pRoot);
        delete pImage;
        return nullptr;
    }
    pImage->KGLMultiImage::SelectFrame(0, KovaraGL::stereoBoth);
    return pImage;
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

template <class T> NativeObjectRef<T> ThisAs(Context *pContext, const NativeCallArgs &args)
{
    return NXSKovara2::LookupThis<T>(pContext, args);
}

// A native on the image behind this: the text when it is not one, else the
// body's own result (null).
template <class T, class Body>
const wchar_t *ImageNative(Context *pContext, void *pArguments, const wchar_t *pwszThis, Body body)
{
    // The reference object outlives the call of the body, so the pointer it gives is used only
    // while it exists.
    const NativeCallArgs args(pArguments);
    NativeObjectRef<T> self = ThisAs<T>(pContext, args);
    if (!self)
        return pwszThis;
    return body(self.Get(), args);
}

// Defines a native from its body. Class is the type this must have, so a body can use what that
// type offers. A comma in the body must stand inside parentheses, or the preprocessor takes it for
// the end of the argument. The texts are static, which lets the lambda name them without a
// capture; the cast to void is for bodies that do not use s_textPointer.
#define IMAGE_NATIVE(Class, name, body)                                                                                \
    const wchar_t *nxs_nakedcall_KovaraGL_Image_##name(Context *pContext, void *pArguments)                            \
    {                                                                                                                  \
        static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Image::" #name);                              \
        static constexpr auto s_textPointer = NXSKovara2::JoinNativeText(L"invalid pointer for Image::" #name);        \
        (void)s_textPointer;                                                                                           \
        return ImageNative<Class>(pContext, pArguments, s_textThis.Text(),                                             \
                                  [pContext](Class *pImage, const NativeCallArgs &args) -> const wchar_t * {           \
                                      (void)args;                                                                      \
                                      body                                                                             \
                                  });                                                                                  \
    }

// Works only inside an IMAGE_NATIVE body, where s_textPointer is the text of that native.
#define POINTER_TEXT s_textPointer.Text()

// The address of an object's VM memory at the native pointer, or 0.
uint64_t AddressInObject(KGLImageObject *pImage, const uint8_t *pPixels)
{
    NXSKovara2::Object *pObject =
        static_cast<NXSKovara2::Object *>(pImage->DynamicCast(&NXSKovara2::Object::m_RuntimeClass));
    NXSKovara2::BlockRecord record{};
    if (pObject == nullptr || pPixels == nullptr || pObject->GetBuffer(&record) == nullptr)
        return 0;
    // Pixels outside the block the object shows have no VM address, so the result is 0.
    if (pPixels < record.pData || pPixels >= record.pData + record.nLength)
        return 0;
    // Handle 5 and a pixel 64 bytes into a block with base 0 give 0x0000000500000040.
    return (static_cast<uint64_t>(pObject->GetHandle()) << 32) +
           (record.nBase + static_cast<uint32_t>(pPixels - record.pData));
}

// Registers the image a reference produced; 0 for none or one that is not a
// VM object.
void ResultImage(Context *pContext, KGLImageObject *pImage)
{
    NXSKovara2::Object *pObject =
        pImage != nullptr ? static_cast<NXSKovara2::Object *>(pImage->DynamicCast(&NXSKovara2::Object::m_RuntimeClass))
                          : nullptr;
    if (pObject == nullptr)
    {
        // Takes over the image: one that cannot be registered would have no owner. Deleting null
        // does nothing, so the same path serves both cases.
        delete pImage;
        NXSKovara2::SetResult(pContext, 0);
        return;
    }
    NXSKovara2::RegisterNewObject(pContext, pObject, 0);
}

// For natives with an array address in slot 1 and its count in slot 2. A count of 0 succeeds with
// a null table, whatever the address is. Otherwise the whole array must translate, or the pointer
// text is returned; null means the native may go on.
const wchar_t *TableNative(Context *pContext, const NativeCallArgs &args, const wchar_t *pwszPointer, uint32_t nElement,
                           void *&pTable)
{
    const uint32_t nCount = args.UInt32(2);
    pTable = nullptr;
    if (nCount == 0)
        return nullptr;
    pTable = NXSKovara2::TranslateArray(pContext, args.Address(1), nCount, nElement);
    return pTable == nullptr ? pwszPointer : nullptr;
}

} // namespace

// In these natives this takes the first slot, so their own arguments are counted from 1.
IMAGE_NATIVE(KGLImageObject, GetFrameCount, {
    NXSKovara2::SetUInt32(pContext, pImage->GetFrameCount());
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetSequenceLength, {
    NXSKovara2::SetUInt32(pContext, pImage->GetSequenceLength());
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetSequenceTable, {
    void *pTable;
    if (const wchar_t *pwszFailure = TableNative(pContext, args, POINTER_TEXT, 4, pTable))
        return pwszFailure;
    NXSKovara2::SetUInt32(pContext, pImage->GetSequenceTable(static_cast<int32_t *>(pTable), args.UInt32(2)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetTotalTime, {
    NXSKovara2::SetInt64(pContext, pImage->GetTotalTime());
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, FrameFromMilliSec, {
    NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(pImage->FrameFromMilliSec(args.Int64(1))));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, SelectFrame, {
    NXSKovara2::SetInt32(pContext, pImage->SelectFrame(args.Int32(1), args.Int32(2)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetSelectedFrame, {
    int32_t nSide = 0;
    const int32_t nFrame = pImage->GetSelectedFrame(&nSide);
    if (uint8_t *pSide = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 8)))
    {
        // The VM's variable has 8 bytes, so the side is widened with its sign and all 8 are
        // written. If the address does not translate, the side is left out and the frame is still
        // returned.
        const int64_t nWide = nSide;
        memcpy(pSide, &nWide, 8);
    }
    NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(nFrame));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetImageInfo, {
    uint8_t *pInfo = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 40));
    if (pInfo == nullptr)
        return POINTER_TEXT;
    KGLImageInfo info;
    const int nResult = pImage->GetImageInfo(&info);
    NXSKovara2::WriteImageInfo(pInfo, info);
    NXSKovara2::SetInt32(pContext, nResult);
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetPaletteTable, {
    void *pTable;
    if (const wchar_t *pwszFailure = TableNative(pContext, args, POINTER_TEXT, 4, pTable))
        return pwszFailure;
    NXSKovara2::SetUInt32(pContext, pImage->GetPaletteTable(static_cast<uint32_t *>(pTable), args.UInt32(2)));
    return nullptr;
})
IMAGE_NATIVE(KovaraGL::KGLSmartImage, LockBuffer, {
    uint8_t *pInfo = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 40));
    if (pInfo == nullptr)
        return POINTER_TEXT;
    const KGLImageRect *pRect =
        static_cast<const KGLImageRect *>(NXSKovara2::TranslateArgument(pContext, args.Address(3), 16));
    KGLImageInfo info;
    uint8_t *pPixels = pImage->LockBuffer(&info, args.Int32(2), pRect);
    NXSKovara2::WriteImageInfo(pInfo, info);
    NXSKovara2::SetResult(pContext, AddressInObject(pImage, pPixels));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, FlushBuffer, {
    NXSKovara2::SetInt32(pContext, pImage->FlushBuffer(args.Int32(1)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, UnlockBuffer, {
    NXSKovara2::SetInt32(pContext, pImage->UnlockBuffer(args.Int32(1)));
    return nullptr;
})
IMAGE_NATIVE(KovaraGL::KGLSmartImage, ReadFrameBuffer, {
    const uint8_t *pInfoBytes =
        static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 40));
    if (pInfoBytes == nullptr)
        return POINTER_TEXT;
    if (NXSKovara2::IsNullAddress(args.Address(2)))
    {
        // A null address is answered with a status; one that is not null but does not translate
        // ends the native with the pointer text.
        NXSKovara2::SetInt32(pContext, KSystem::statusFailed);
        return nullptr;
    }
    const KGLImageInfo info = NXSKovara2::ReadImageInfo(pInfoBytes);
    bool bEmpty;
    uint8_t *pPixels = NXSKovara2::TranslatePixels(pContext, args.Address(2), info, bEmpty);
    if (pPixels == nullptr && !bEmpty)
        return POINTER_TEXT;
    NXSKovara2::SetInt32(pContext, bEmpty ? KSystem::statusFailed
                                          : pImage->ReadFrameBuffer(&info, pPixels, args.UInt32(3), args.Int32(4)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, NewReference, {
    const KGLImageRect *pRect =
        static_cast<const KGLImageRect *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 16));
    ResultImage(pContext, pImage->NewReference(pRect, args.Int32(2), args.Int32(3)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, NormalizeToTexture, {
    NXSKovara2::SetInt32(pContext, pImage->NormalizeToTexture(args.UInt32(1)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, NormalizeToMipmapTexture, {
    NXSKovara2::SetInt32(pContext, pImage->NormalizeToMipmapTexture(args.UInt32(1)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, NormalizeToRenderTarget, {
    NXSKovara2::SetInt32(pContext, pImage->NormalizeToRenderTarget(args.UInt32(1)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, DenormalizeForTexture, {
    NXSKovara2::SetInt32(pContext, pImage->DenormalizeForTexture(args.UInt32(1)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, CreateBuffer, {
    const uint8_t *pInfoBytes =
        static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 40));
    if (pInfoBytes == nullptr)
        return POINTER_TEXT;
    const KGLImageInfo info = NXSKovara2::ReadImageInfo(pInfoBytes);
    const uint64_t nFlags = static_cast<uint64_t>(static_cast<int64_t>(args.Int32(2)));
    NXSKovara2::SetInt32(pContext, pImage->CreateBuffer(&info, nFlags, args.UInt32(3), args.Int64(4)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, ReleaseBuffer, {
    pImage->ReleaseBuffer();
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, GetBufferFlags, {
    NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(pImage->GetBufferFlags()));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, SetPaletteTable, {
    void *pTable;
    if (const wchar_t *pwszFailure = TableNative(pContext, args, POINTER_TEXT, 4, pTable))
        return pwszFailure;
    NXSKovara2::SetUInt32(pContext, pImage->SetPaletteTable(static_cast<const uint32_t *>(pTable), args.UInt32(2)));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, SetSequenceTable, {
    void *pTable;
    if (const wchar_t *pwszFailure = TableNative(pContext, args, POINTER_TEXT, 4, pTable))
        return pwszFailure;
    pImage->SetSequenceTable(static_cast<const int32_t *>(pTable), args.UInt32(2));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, SetImageOrigin, {
    pImage->SetImageOrigin(args.Int32(1), args.Int32(2));
    return nullptr;
})
IMAGE_NATIVE(KGLImageObject, SetAnimationDuration, {
    pImage->SetAnimationDuration(args.Int32(1));
    return nullptr;
})
IMAGE_NATIVE(NXSImageObject, NormalizeFormat, {
    NXSKovara2::SetInt32(pContext, pImage->NormalizeFormat(args.UInt32(1), args.UInt32(2), args.Int32(3),
                                                           args.UInt32(4), args.UInt32(5)));
    return nullptr;
})
IMAGE_NATIVE(NXSImageObject, NewAnimationReference, {
    void *pTable;
    if (const wchar_t *pwszFailure = TableNative(pContext, args, POINTER_TEXT, 16, pTable))
        return pwszFailure;
    ResultImage(pContext, pImage->NewAnimationReference(static_cast<KGLImageRect *>(pTable), args.UInt32(2)));
    return nullptr;
})
IMAGE_NATIVE(NXSImageObject, FlushImageObject, {
    pImage->FlushImageObject();
    return nullptr;
})

const wchar_t *nxs_nakedcall_KovaraGL_Image_LoadImage(Context *pContext, void *pArguments)
{
    // IMAGE_NATIVE would build these texts from the native's own name, whereas they say
    // LoadImageA.
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Image::LoadImageA");
    static constexpr auto s_textPointer = NXSKovara2::JoinNativeText(L"invalid pointer for Image::LoadImageA");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<NXSImageObject> self = ThisAs<NXSImageObject>(pContext, args);
    if (!self)
        return s_textThis.Text();
    // The path is required, and a failure to read it ends the native with the pointer text.
    KSystem::KString strPath, strMIME;
    if (NXSKovara2::ReadString(pContext, args.Address(1), 2, strPath) != NXSKovara2::stringRead)
        return s_textPointer.Text();
    // The MIME type is optional: if it cannot be read, null is passed and no decoder is looked up
    // by type.
    const bool bMIME = NXSKovara2::ReadString(pContext, args.Address(2), 2, strMIME) == NXSKovara2::stringRead;
    // LoadRecordedImage opens the file through this VM and reports failure when it is null.
    NXSKovara2::StandardVM *pVM = NXSKovara2::AsStandardVM(pContext->m_pVM);
    NXSKovara2::SetInt32(pContext,
                         self->LoadRecordedImage(pVM, strPath.GetTerminatedText(),
                                                 bMIME ? strMIME.GetTerminatedText() : nullptr, args.UInt32(3)));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KovaraGL_Image_ReadImage(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Image::ReadImage");
    static constexpr auto s_textObject = NXSKovara2::ObjectPointerText(L"Image::ReadImage");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<NXSImageObject> self = ThisAs<NXSImageObject>(pContext, args);
    if (!self)
        return s_textThis.Text();
    // Slot 1 is read as an object handle, not as an address into VM memory. A handle without a
    // file object behind it has a text of its own, apart from the one for this.
    NativeObjectRef<KSystem::KFileInterface> file =
        NXSKovara2::LookupObjectArgument<KSystem::KFileInterface>(pContext, args.Handle(1));
    if (!file)
        return s_textObject.Text();
    KSystem::KString strMIME;
    const bool bMIME = NXSKovara2::ReadString(pContext, args.Address(2), 2, strMIME) == NXSKovara2::stringRead;
    NXSKovara2::SetInt32(
        pContext, self->ReadRecordedImage(file.Get(), bMIME ? strMIME.GetTerminatedText() : nullptr, args.UInt32(3)));
    return nullptr;
}

namespace {

// Answers both queries below. They have no this, so the name is in slot 0. A name that cannot be
// read gives false rather than an error text.
const wchar_t *DecoderQuery(Context *pContext, void *pArguments, bool bExtension)
{
    const NativeCallArgs args(pArguments);
    KSystem::KString strName;
    bool bFound = false;
    if (NXSKovara2::ReadString(pContext, args.Address(0), 2, strName) == NXSKovara2::stringRead)
        bFound = (bExtension ? KovaraGL::KGLImageDecoderManager::GetDecoderForExtension(strName.GetTerminatedText())
                             : KovaraGL::KGLImageDecoderManager::GetDecoderForMIMEType(strName.GetTerminatedText())) !=
                 nullptr;
    NXSKovara2::SetBool(pContext, bFound);
    return nullptr;
}

} // namespace

const wchar_t *nxs_nakedcall_KovaraGL_Image_IsLoadableFileExtension(Context *pContext, void *pArguments)
{
    return DecoderQuery(pContext, pArguments, true);
}

const wchar_t *nxs_nakedcall_KovaraGL_Image_IsLoadableMIMEType(Context *pContext, void *pArguments)
{
    return DecoderQuery(pContext, pArguments, false);
}

// Gives an empty image in stateNone; neither the context nor the class index is needed to make
// one.
NXSKovara2::Object *nxs_new_object_KovaraGL_Image(Context *, int)
{
    return new NXSImageObject();
}
