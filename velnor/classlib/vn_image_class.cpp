/*
 * Gives scripts the Image class: tables of natives that unwrap engine images, convert script
 * arguments and call the engine, plus two nested structure classes whose bytes are copied to and
 * from engine records. LockBuffer records the buffer it hands out in the script object's reference
 * list, and DetachBufferViews empties such buffers before the pixels are unlocked, created anew,
 * loaded or released. An ImageObject stays in the held list from construction to destruction.
 * Engine images made or found by natives come back through WrapImage, which settles who owns them.
 */
#include "velnor/classlib/vn_image_class.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_codec.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "velnor/classlib/vn_held_objects.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"

#include <cstdlib>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageClass::BufferInfoClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageClass::BuildAtlasParamClass, Velnor::VNFieldStructureClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNImageClass::ImageObject, Velnor::VNNativeObject)

namespace Velnor {

using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLImageRect;

namespace {

using ClassLib::MemberRow;

const wchar_t c_wszImage[] = L"Image";

// The bytes a structure argument must offer to count.
constexpr uint32_t kRectBytes = 16;
// Two 32-bit values, width then height, as GetImageSize and EstimateAtlasSize fill them in.
constexpr uint32_t kSizeBytes = 8;
// Eight int members of 4 bytes and an 8-byte Point: 8 * 4 + 8 = 40. This many bytes are copied to
// and from KGLImageInfo, so the number, the field table below and the engine record have to change
// together.
constexpr uint32_t kBufferInfoBytes = 40;
// Two ints and two 8-byte Sizes: 2 * 4 + 2 * 8 = 24. BuildAtlas copies sizeof(KGLBuildAtlasParam)
// bytes out of an argument checked for this length, so the engine record must not be larger.
constexpr uint32_t kAtlasParamBytes = 24;
// A tone table: one byte for each byte value.
constexpr uint32_t kToneBytes = 256;
// Sizes the local palette arrays and is also the capacity told to the engine, so the two cannot
// drift apart.
constexpr uint32_t kPaletteEntries = 256;

// The row order is the layout that is copied over the engine record, so a row cannot be moved,
// added or dropped on its own. A row that names a class, such as ptOrigin with Point, takes that
// structure's bytes in place. The null name ends the table.
const VNFieldStructureClass::Field s_aBufferInfoFields[] = {
    {L"format", VNContext::classInt},        {L"depth", VNContext::classInt},
    {L"width", VNContext::classInt},         {L"height", VNContext::classInt},
    {L"ptOrigin", 0, 0, false, 0, L"Point"}, {L"colorClip", VNContext::classInt},
    {L"pitchPixel", VNContext::classInt},    {L"pitchLine", VNContext::classInt},
    {L"reserved", VNContext::classInt},      {nullptr, 0}};
// Copied over KGLBuildAtlasParam in BuildAtlas, so the same rule on row order holds here.
const VNFieldStructureClass::Field s_aAtlasParamFields[] = {{L"nFlags", VNContext::classInt},
                                                            {L"nMargin", VNContext::classInt},
                                                            {L"sizeAtlasMin", 0, 0, false, 0, L"Size"},
                                                            {L"sizeAtlasMax", 0, 0, false, 0, L"Size"},
                                                            {nullptr, 0}};
// The two nested structures bring no constants or methods, so their list is just the end row.
const MemberRow s_aNoMembers[] = {ClassLib::MembersEnd()};

// What every native starts with: the arguments and the image of this.
struct Call
{
    // Resolves this into an engine image once for the whole native. The natives test m_pImage
    // before use and return null when it is null, raising nothing of their own for it.
    Call(VNContext *pContext, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
        : m_pContext(pContext), m_args(ppArguments, nArguments),
          m_pImage(ClassLib::GetThisObject<KGLImageObject>(pContext, pThis, c_wszImage))
    {}
    VNObject *Bool(bool bValue) const { return m_pContext->NewBoolean(bValue); }
    VNObject *Int(int64_t nValue) const { return m_pContext->NewInteger(nValue, VNInteger::kindInt64); }
    // Makes the same 64-bit value as Int; the choice between the two names follows the return type
    // declared in the member row.
    VNObject *Long(int64_t nValue) const { return m_pContext->NewInteger(nValue, VNInteger::kindInt64); }
    // A Rect argument of 16 bytes copied out, else null.
    const KGLImageRect *Rect(uint32_t nIndex) { return ClassLib::CopyRectArgument(m_args, nIndex, m_rect); }
    // A text argument; an empty or missing one is none.
    const wchar_t *Text(uint32_t nIndex, KSystem::KString &strText) const
    {
        // The returned pointer lies inside strText, so the caller's string has to outlive the
        // engine call that uses it. An empty text becomes null, which is how a missing mime
        // argument reaches the engine.
        m_args.GetStringAt(strText, nIndex, L"");
        return strText.GetLength() != 0 ? strText.GetTerminatedText() : nullptr;
    }
    // The array argument's elements as 32-bit words (0 for one that does
    // not convert); false when the argument is no object.
    bool Words(uint32_t nIndex, std::vector<uint32_t> &words) const
    {
        VNObject *pArray = m_args.GetObjectAt(nIndex);
        if (pArray == nullptr)
            return false;
        // The count is asked for again on every round. Entries are appended and words is not
        // cleared, so a caller passes an empty vector.
        for (uint32_t i = 0; i < pArray->GetElementCount(); i++)
        {
            VNObjectHolder held(nullptr, m_pContext);
            {
                VNContext::QuietScope quiet(m_pContext);
                held.Assign(pArray->GetElementAt(m_pContext, i));
            }
            int64_t nValue = 0;
            VNObject *pValue = held.m_pValue != nullptr ? held.m_pValue->Dereference() : nullptr;
            // An element that is null or does not convert still takes its place as 0, so later
            // entries keep their positions: 5, null, 7 gives 5, 0, 7.
            if (pValue == nullptr || !pValue->AsInteger(nValue))
                nValue = 0;
            // Keeps the low 32 bits. -1 becomes 0xFFFFFFFF, which SetTable hands on as -1 for a
            // sequence by way of a signed pointer, while a palette entry such as 0xFF000000 fits
            // as it is.
            words.push_back((uint32_t)nValue);
        }
        return true;
    }

    VNContext *m_pContext;
    VNContext::KArgList m_args;
    KGLImageObject *m_pImage;
    // Storage for the rectangle that Rect copies out. Its pointer is good for as long as the Call
    // lives, and a second Rect call on the same Call would overwrite the first result.
    KGLImageRect m_rect;
};

// The signature the member tables expect of a native. Being a macro, it can follow a template
// header, as it does for NormalizeTo, SetTable and PlaceImage.
#define IMAGE_NATIVE(name)                                                                                             \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// An int[] of the entries.
VNObject *NewIntArray(VNContext *pContext, const int32_t *pEntries, uint32_t nCount)
{
    // If the new array is not a VNArray the pointer is null, the loop ends at once and the script
    // gets null.
    VNArray *pArray =
        KSystem::TypedCast<VNArray>(pContext->NewArray(VNArray::noLimit, pContext->GetClassAt(VNContext::classInt)));
    for (uint32_t i = 0; pArray != nullptr && i < nCount; i++)
        pArray->AppendInteger(pContext, pEntries[i]);
    return pArray;
}

// Gives the object under construction a new engine image, which later natives then find as
// m_pImage. Without a native object to take it, no image is allocated.
VNObject *ConstructImage(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszImage);
    if (pNative != nullptr)
        pNative->AttachObject(new KovaraGL::KGLImage());
    return nullptr;
}

// Frames and information ---------------------------------------------------------

IMAGE_NATIVE(GetFrameCount)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pImage != nullptr ? call.Int(call.m_pImage->GetFrameCount()) : nullptr;
}

IMAGE_NATIVE(GetSequenceTable)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // One element more than the sequence needs keeps the vector from being empty, so data() can be
    // passed even for a length of 0. The spare element is not offered to the engine: for a length
    // of 3 the vector holds 4 and the capacity passed is 3.
    std::vector<int32_t> entries(call.m_pImage->GetSequenceLength() + 1);
    const uint32_t nCount = call.m_pImage->GetSequenceTable(entries.data(), (uint32_t)entries.size() - 1);
    // A returned count above the capacity is cut back to it. With a capacity of 3, a count of 2
    // gives 2 entries and a count of 5 gives 3.
    return NewIntArray(pContext, entries.data(), nCount < entries.size() ? nCount : (uint32_t)entries.size() - 1);
}

IMAGE_NATIVE(GetTotalTime)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pImage != nullptr ? call.Long(call.m_pImage->GetTotalTime()) : nullptr;
}

IMAGE_NATIVE(FrameFromMilliSec)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pImage != nullptr ? call.Int(call.m_pImage->FrameFromMilliSec(call.m_args.GetInt64At(0, 0)))
                                    : nullptr;
}

IMAGE_NATIVE(SelectFrame)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // An engine result of 0 becomes true and anything else false. The other boolean natives
    // convert their result codes the same way.
    return call.Bool(call.m_pImage->SelectFrame(call.m_args.GetIntegerAt(0, 0), call.m_args.GetIntegerAt(1, 0)) == 0);
}

IMAGE_NATIVE(GetSelectedFrame)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    int32_t nSide = 0;
    const int32_t nFrame = call.m_pImage->GetSelectedFrame(&nSide);
    // An empty array gets its element 0.
    VNObject *pSide = call.m_args.GetObjectAt(0);
    // The side travels back through element 0 of the optional array. An empty VNArray has no such
    // element yet, so the value is appended; any other object has its element 0 set. A null
    // argument is skipped and just the frame is returned.
    VNArray *pArray = KSystem::TypedCast<VNArray>(pSide);
    if (pArray != nullptr && pArray->GetElementCount() == 0)
        pArray->AppendInteger(pContext, nSide);
    else if (pSide != nullptr)
    {
        VNContext::QuietScope quiet(pContext);
        // What SetElementAt gives back is released at once, since nothing here keeps it.
        pContext->ReleaseObject(pSide->SetElementAt(pContext, 0, pContext->NewInteger(nSide, VNInteger::kindInt64)));
    }
    return call.Int(nFrame);
}

IMAGE_NATIVE(GetImageSize)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    const KovaraGL::KGLSize size = call.m_pImage->GetImageSize();
    // Laid out as two 32-bit values so that the bytes match kSizeBytes whatever the layout of
    // KGLSize.
    const int32_t wh[2] = {size.w, size.h};
    return ClassLib::NewStructureValue(pContext, L"Size", wh, kSizeBytes);
}

IMAGE_NATIVE(GetImageInfo)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    uint8_t *pData = ClassLib::FindStructureArgument(call.m_args, 0, kBufferInfoBytes);
    // A missing or short structure gives false and raises nothing, whereas CreateBuffer raises for
    // the same kind of argument.
    if (pData == nullptr)
        return call.Bool(false);
    KGLImageInfo info;
    const int nResult = call.m_pImage->GetImageInfo(&info);
    // The structure is written only on success, so after a failure the script still finds its
    // former contents there.
    if (nResult == 0)
        std::memcpy(pData, &info, kBufferInfoBytes);
    return call.Bool(nResult == 0);
}

IMAGE_NATIVE(GetPaletteTable)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    uint32_t aEntries[kPaletteEntries] = {};
    uint32_t nCount = call.m_pImage->GetPaletteTable(aEntries, kPaletteEntries);
    // A reported count above the array's size is cut back, since it is used next as the number of
    // entries to read from the array.
    if (nCount > kPaletteEntries)
        nCount = kPaletteEntries;
    return NewIntArray(pContext, reinterpret_cast<const int32_t *>(aEntries), nCount);
}

// Locking ------------------------------------------------------------------------

IMAGE_NATIVE(LockBuffer)
{
    // Checks the structure, drops older views, locks, fills the structure, wraps the pixels in an
    // array buffer and records buffer and flags for DetachBufferViews. Once the engine has locked,
    // a path that returns null has to unlock first.
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    uint8_t *pInfoBytes = ClassLib::FindStructureArgument(call.m_args, 0, kBufferInfoBytes);
    if (pInfoBytes == nullptr)
        return nullptr;
    const int nFlags = call.m_args.GetIntegerAt(1, KovaraGL::lockReadWrite);
    const KGLImageRect *pRect = call.Rect(2);
    // Views of an earlier lock go before it is taken again (the earlier
    // lock itself stays the script's to give back).
    VNImageClass::DetachBufferViews(pThis);
    KGLImageInfo info;
    uint8_t *pPixels = call.m_pImage->LockBuffer(&info, nFlags, pRect);
    if (pPixels == nullptr)
        return nullptr;
    std::memcpy(pInfoBytes, &info, kBufferInfoBytes);
    // The lines are those the engine locked: a rectangle reaching past the
    // image is clipped to it, so the view never runs past the locked area.
    const uint64_t nLines = info.height > 0 ? (uint64_t)info.height : 0;
    // Widened before the absolute value is taken, because the most negative 32-bit pitch has no
    // positive counterpart in 32 bits.
    const uint64_t nPitch = (uint64_t)std::llabs((int64_t)info.pitchLine);
    // Multiplied in 64 bits, where a 32-bit height times a 32-bit pitch cannot wrap, and compared
    // with maxBytes below before it is narrowed to 32 bits.
    const uint64_t nBytes = nLines * nPitch;
    VNArrayBuffer *pBuffer = new VNArrayBuffer(pContext->GetClassAt(VNContext::classArrayBuffer));
    if (pBuffer == nullptr || nBytes > VNArrayBuffer::maxBytes)
    {
        if (pBuffer != nullptr)
            VNObject::Release(pBuffer);
        // The engine lock is already held here. Without this call the image would stay locked
        // although the script was given null.
        call.m_pImage->UnlockBuffer(nFlags);
        return nullptr;
    }
    // A bottom-up buffer starts at its last line, the lowest address.
    const uint64_t nFirstLine = info.pitchLine < 0 && nLines > 0 ? (nLines - 1) * nPitch : 0;
    // With a height of 4 and a pitchLine of -64, nBytes is 256 and nFirstLine is 192. The buffer
    // then runs from pPixels - 192 to pPixels + 64, and the pointer returned below starts at
    // offset 192, so its index 0 is the byte at pPixels. With a positive pitch nFirstLine is 0 and
    // both start at pPixels.
    pBuffer->AttachMemory(pPixels - nFirstLine, (uint32_t)nBytes);
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis != nullptr ? pThis->Dereference() : nullptr);
    // DetachBufferViews finds the buffer through this list; a buffer not entered here could not be
    // emptied later.
    if (pNative != nullptr)
        pNative->AddReferencedObject(pBuffer);
    // Remembered so that the destructor, ResetForReuse and ReleaseBuffer can give the lock back
    // with the flags it was taken with.
    if (VNImageClass::ImageObject *pObject = KSystem::TypedCast<VNImageClass::ImageObject>(pNative))
        pObject->m_nLockFlags = nFlags;
    return pContext->NewTypedArrayPointer(pBuffer, 0, (uint32_t)nFirstLine, -1);
}

IMAGE_NATIVE(UnlockBuffer)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // Views are emptied before the engine unlocks, so the script's pointers lose the pixels first.
    // The call also clears the remembered flags, which keeps the destructor from unlocking again.
    // The flags used for this unlock are the script's argument, not the remembered ones.
    VNImageClass::DetachBufferViews(pThis);
    return call.Bool(call.m_pImage->UnlockBuffer(call.m_args.GetIntegerAt(0, KovaraGL::lockReadWrite)) == 0);
}

// References and atlases ---------------------------------------------------------

IMAGE_NATIVE(NewReference)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    VNObject *pRect = call.m_args.GetObjectAt(0);
    const KGLImageRect rect = ClassLib::ReadRectMembers(pContext, pRect);
    // Without a Rect argument the engine is passed null and not the local rect, so a missing
    // rectangle stays distinct from an empty one. The fallbacks -1 and 0 repeat the declared
    // defaults for iFrame and iSide.
    KGLImageObject *pReference = call.m_pImage->NewReference(
        pRect != nullptr ? &rect : nullptr, call.m_args.GetIntegerAt(1, -1), call.m_args.GetIntegerAt(2, 0));
    // Ownership of the new reference passes on here; a null one simply gives the script null.
    return VNImageClass::NewImageObject(pContext, pReference);
}

IMAGE_NATIVE(NormalizeFormat)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    // The script order is format, depth, flags, width, height, and a missing argument counts as 0.
    // The method is a procedure, so no result goes back.
    if (call.m_pImage != nullptr)
        call.m_pImage->NormalizeFormat((uint32_t)call.m_args.GetIntegerAt(0, 0),
                                       (uint32_t)call.m_args.GetIntegerAt(1, 0), call.m_args.GetIntegerAt(2, 0),
                                       (uint32_t)call.m_args.GetIntegerAt(3, 0),
                                       (uint32_t)call.m_args.GetIntegerAt(4, 0));
    return nullptr;
}

IMAGE_NATIVE(GetReferenceRectOfAtlas)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    uint8_t *pData = ClassLib::FindStructureArgument(call.m_args, 0, kRectBytes);
    if (pData == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszImage, L"getReferenceRectOfAtlas");
        return nullptr;
    }
    // The argument serves as input and output: its bytes are copied out, the engine is given a
    // pointer to the copy, and the copy is written back at the end.
    KGLImageRect rect;
    std::memcpy(&rect, pData, sizeof(rect));
    KGLImageObject *pReferred = call.m_pImage->GetReferenceImage(&rect, call.m_args.GetIntegerAt(1, -1));
    // When no image is found the script sees it twice, as a null result and as a width and height
    // of 0. The other two members go back as the engine left them.
    if (pReferred == nullptr)
        rect.w = rect.h = 0;
    std::memcpy(pData, &rect, sizeof(rect));
    // Wrapped as borrowed, unlike the result of NewReference, so the script object does not take
    // the image over.
    return VNImageClass::NewImageReference(pContext, pReferred);
}

VNObject *BuildAtlas(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    std::vector<KGLImageObject *> images;
    VNImageClass::CollectImages(pContext, args.GetObjectAt(0), images);
    // Entries that are not images have been skipped by now. If none is left the result is null
    // without an exception, and since this test comes before the parameter check, an empty list
    // with a null parameter raises nothing either.
    if (images.empty())
        return nullptr;
    const uint8_t *pData = ClassLib::FindStructureArgument(args, 1, kAtlasParamBytes);
    if (pData == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszImage, L"buildAtlas");
        return nullptr;
    }
    KovaraGL::KGLBuildAtlasParam param;
    std::memcpy(&param, pData, sizeof(param));
    return VNImageClass::NewImageObject(
        pContext, KGLImageObject::BuildAtlas(images.data(), (uint32_t)images.size(), &param, nullptr, nullptr));
}

VNObject *EstimateAtlasSize(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    std::vector<KGLImageObject *> images;
    uint8_t *pSize = ClassLib::FindStructureArgument(args, 0, kSizeBytes);
    VNImageClass::CollectImages(pContext, args.GetObjectAt(1), images);
    // One exception covers both cases: a Size that is missing or too short, and a list without a
    // single usable image.
    if (pSize == nullptr || images.empty())
    {
        ClassLib::RaiseMethodText(pContext, c_wszImage, L"estimateAtlasSize", L"の引数が不正です",
                                  L"IllegalArgumentException");
        return nullptr;
    }
    const bool bPOT = args.GetBooleanAt(2, false);
    const int32_t nMargin = args.GetIntegerAt(3, 1);
    const int32_t nLimit = args.GetIntegerAt(4, 0);
    // The engine numbers frames image by image: room for every frame.
    uint64_t nFrames = 0;
    // An image reporting no frames still counts as 1, so nFrames is at least the number of images,
    // which the copy at the end relies on. Images with 1, 3 and 0 frames give 1 + 3 + 1 = 5 words.
    for (KGLImageObject *pImage : images)
        nFrames += pImage->GetFrameCount() > 0 ? pImage->GetFrameCount() : 1;
    std::vector<uint32_t> used((size_t)nFrames, 0);
    KovaraGL::KGLSize size;
    const uint32_t nPlaced = KGLImageObject::EstimateAtlasSize(&size, images.data(), (uint32_t)images.size(), bPOT,
                                                               nMargin, nLimit, used.data());
    const int32_t wh[2] = {size.w, size.h};
    std::memcpy(pSize, wh, kSizeBytes);
    const uint64_t nUsedBytes = 4 * (uint64_t)images.size();
    // One word for each image is copied out, 12 bytes for three images. The length is tested in 64
    // bits before it is narrowed, because a wrapped length would let too short a pointer pass. A
    // missing or short pUsedIndex is passed over without an error.
    if (nUsedBytes <= 0xFFFFFFFFu)
        if (uint8_t *pUsed = ClassLib::FindStructureArgument(args, 5, (uint32_t)nUsedBytes))
            std::memcpy(pUsed, used.data(), (size_t)nUsedBytes);
    return pContext->NewInteger(nPlaced, VNInteger::kindInt64);
}

// Normalisation and buffers ------------------------------------------------------

template <int (KGLImageObject::*Normalize)(uint64_t)> IMAGE_NATIVE(NormalizeTo)
{
    // One body serves the three normalizeTo methods, with the engine member function as template
    // argument. The flags go through uint32_t so that a negative value is not sign-extended: -1
    // arrives as 0xFFFFFFFF in the 64-bit parameter. The engine's result code is dropped, as the
    // script method returns nothing.
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage != nullptr)
        (call.m_pImage->*Normalize)((uint64_t)(uint32_t)call.m_args.GetIntegerAt(0, 0));
    return nullptr;
}

IMAGE_NATIVE(CreateBuffer)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    const uint8_t *pData = ClassLib::FindStructureArgument(call.m_args, 0, kBufferInfoBytes);
    if (pData == nullptr)
    {
        ClassLib::RaiseNullPointerArgument(pContext, c_wszImage, L"createBuffer");
        return nullptr;
    }
    KGLImageInfo info;
    std::memcpy(&info, pData, kBufferInfoBytes);
    // Done only after the argument has been accepted, so a call that raises leaves the views
    // alone, but before the engine is asked for a new buffer, after which the old addresses could
    // no longer be relied on.
    VNImageClass::DetachBufferViews(pThis);
    return call.Bool(call.m_pImage->CreateBuffer(&info, (uint64_t)call.m_args.GetInt64At(1, 0),
                                                 (uint32_t)call.m_args.GetIntegerAt(2, 1),
                                                 call.m_args.GetInt64At(3, 0)) == 0);
}

IMAGE_NATIVE(CreateImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    VNImageClass::DetachBufferViews(pThis);
    const VNContext::KArgList &a = call.m_args;
    // The fallbacks repeat the defaults written in the createImage row (depth 32, one frame, 0 for
    // the others), so a change has to be made in both places.
    return call.Bool(call.m_pImage->CreateImage(a.GetIntegerAt(0, 0), a.GetIntegerAt(1, 0),
                                                (uint32_t)a.GetIntegerAt(2, 0), (uint32_t)a.GetIntegerAt(3, 32),
                                                (uint64_t)a.GetInt64At(4, 0), (uint32_t)a.GetIntegerAt(5, 1),
                                                a.GetInt64At(6, 0)) == 0);
}

IMAGE_NATIVE(CreateCloneBuffer)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    KGLImageObject *pSource = VNImageClass::GetImageObject(call.m_args.GetObjectAt(0));
    if (pSource == nullptr)
    {
        // An exception that is already pending is kept and not replaced by this message.
        if (!pContext->HasException())
            pContext->ThrowException(L"createCloneBuffer に複製元 Image が指定されていません");
        return nullptr;
    }
    uint32_t aPalette[kPaletteEntries] = {};
    const uint32_t nPalette = pSource->GetPaletteTable(aPalette, kPaletteEntries);
    VNImageClass::DetachBufferViews(pThis);
    // The lock lasts until the function returns, so the source's pixels stay available while
    // CreateFromImageBuffer runs. If it cannot be taken the result is false, with the views of
    // this already emptied.
    KovaraGL::ScopedImageLock lock(pSource, KovaraGL::lockReadWrite);
    if (!lock.IsLocked())
        return call.Bool(false);
    // The palette pointer is changed in a copy, so the source's locked record stays as it was. It
    // points to the entries read above, or is null when there were none.
    KovaraGL::KGLImageBuffer buffer = *lock.Buffer();
    buffer.ptrPalette = nPalette > 0 ? aPalette : nullptr;
    return call.Bool(call.m_pImage->CreateFromImageBuffer(&buffer, (uint64_t)call.m_args.GetInt64At(1, 0)) == 0);
}

IMAGE_NATIVE(ReleaseBuffer)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage != nullptr)
    {
        // The order matters: views are emptied, then a lock still outstanding is given back, and
        // only then is the buffer released. nLocked is 0 when no view was attached, so an image
        // the script has already unlocked is not unlocked again.
        const int nLocked = VNImageClass::DetachBufferViews(pThis);
        if (nLocked != 0)
            call.m_pImage->UnlockBuffer(nLocked);
        call.m_pImage->ReleaseBuffer();
    }
    return nullptr;
}

IMAGE_NATIVE(GetBufferFlags)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return call.m_pImage != nullptr ? call.Long((int64_t)call.m_pImage->GetBufferFlags()) : nullptr;
}

template <bool Palette> IMAGE_NATIVE(SetTable)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    std::vector<uint32_t> words;
    // A null argument raises, while an empty array is accepted and passed on with a count of 0.
    if (!call.Words(0, words))
    {
        ClassLib::RaiseMethodText(pContext, c_wszImage, Palette ? L"setPaletteTable" : L"setSequenceTable",
                                  L"の引数が null です", nullptr);
        return nullptr;
    }
    // The template argument picks the table, so the two script methods share the conversion and
    // the null check.
    if (Palette)
        call.m_pImage->SetPaletteTable(words.data(), (uint32_t)words.size());
    else
        call.m_pImage->SetSequenceTable(reinterpret_cast<const int32_t *>(words.data()), (uint32_t)words.size());
    return nullptr;
}

IMAGE_NATIVE(SetImageOrigin)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage != nullptr)
        call.m_pImage->SetImageOrigin(call.m_args.GetIntegerAt(0, 0), call.m_args.GetIntegerAt(1, 0));
    return nullptr;
}

IMAGE_NATIVE(SetAnimationDuration)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage != nullptr)
        call.m_pImage->SetAnimationDuration(call.m_args.GetIntegerAt(0, 0));
    return nullptr;
}

// Files --------------------------------------------------------------------------

IMAGE_NATIVE(LoadImageNative)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    KSystem::KString strPath, strType;
    call.m_args.GetStringAt(strPath, 0, L"");
    // The views go before the load and are not restored if it fails, so a script that gets false
    // has to lock again to reach the pixels.
    VNImageClass::DetachBufferViews(pThis);
    return call.Bool(call.m_pImage->LoadImage(strPath.GetTerminatedText(), call.Text(1, strType)) == 0);
}

IMAGE_NATIVE(ReadImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // Serves both readImage rows, the one taking an InputStream and the one taking a
    // RandomAccessFile.
    KSystem::KFileInterface *pFile = ClassLib::GetBinaryFileArgument(call.m_args, 0);
    if (pFile == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszImage, L"readImage", L"の引数が null です", nullptr);
        return nullptr;
    }
    KSystem::KString strType;
    // Reached only with a usable file, so a call with a null argument leaves the script's views as
    // they were.
    VNImageClass::DetachBufferViews(pThis);
    return call.Bool(call.m_pImage->ReadImage(pFile, call.Text(1, strType)) == 0);
}

IMAGE_NATIVE(SaveImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    KSystem::KString strPath, strType;
    call.m_args.GetStringAt(strPath, 0, L"");
    // The quality value is passed together with flagQuality. The fallback 0x100 repeats the
    // default in the saveImage row.
    const KovaraGL::KGLImageEncodeParam param = {KovaraGL::KGLImageEncodeParam::flagQuality,
                                                 (uint32_t)call.m_args.GetIntegerAt(2, 0x100)};
    return call.Bool(call.m_pImage->SaveImage(strPath.GetTerminatedText(), call.Text(1, strType), &param) == 0);
}

IMAGE_NATIVE(WriteImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // Looks at the argument's native object directly and not through GetBinaryFileArgument as
    // ReadImage does. An argument whose native object is no KFileInterface is reported as null.
    KSystem::KFileInterface *pFile = KSystem::TypedCast<KSystem::KFileInterface>(call.m_args.GetNativeObjectAt(0));
    if (pFile == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszImage, L"writeImage", L"の引数が null です", nullptr);
        return nullptr;
    }
    KSystem::KString strType;
    const KovaraGL::KGLImageEncodeParam param = {KovaraGL::KGLImageEncodeParam::flagQuality,
                                                 (uint32_t)call.m_args.GetIntegerAt(2, 0x100)};
    // The encoder manager is called directly with the open file, where SaveImage goes through the
    // image with a path.
    return call.Bool(
        KovaraGL::KGLImageEncoderManager::EncodeImage(pFile, call.m_pImage, call.Text(1, strType), &param) == 0);
}

// Buffer operations --------------------------------------------------------------

IMAGE_NATIVE(FillImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // Read as 64 bits and cut to 32, so 0xFF000000 given as a positive number and -16777216 both
    // yield the same colour word.
    const uint32_t nColour = (uint32_t)call.m_args.GetInt64At(0, 0);
    const KGLImageRect *pRect = call.Rect(1);
    KovaraGL::ScopedImageLock lock(call.m_pImage, KovaraGL::lockReadWrite);
    // The fill runs only if the lock was obtained; the scoped lock is given up on return, after
    // the result has been worked out.
    return call.Bool(lock.IsLocked() && KovaraGL::kglFillImageBuffer(lock.Buffer(), &nColour, pRect) == 0);
}

// The two-image operations: the source must be an image (else false,
// nothing raised); this locked for reading and writing, the source for
// reading, both unlocked whatever the operation gave.
template <class Op> VNObject *WithSource(Call &call, Op op)
{
    if (call.m_pImage == nullptr)
        return nullptr;
    KGLImageObject *pSource = VNImageClass::GetImageObject(call.m_args.GetObjectAt(0));
    if (pSource == nullptr)
        return call.Bool(false);
    // Declared before the source lock, so on return the source is unlocked first and this image
    // last.
    KovaraGL::ScopedImageLock lock(call.m_pImage, KovaraGL::lockReadWrite);
    if (!lock.IsLocked())
        return call.Bool(false);
    KovaraGL::ScopedImageLock source(pSource, KovaraGL::lockRead);
    // If the source cannot be locked, op is not called and the result is false.
    return call.Bool(source.IsLocked() && op(lock.Buffer(), source.Buffer()) == 0);
}

// The common shape of the copy, blend, half-blend and convert functions, which lets one template
// take each of them as its argument.
typedef int (*PlacedOperation)(KovaraGL::KGLImageBuffer *, const KovaraGL::KGLImageBuffer *, int, int,
                               const KGLImageRect *);

template <PlacedOperation Operation> IMAGE_NATIVE(PlaceImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    // Positions and rectangle are read before any lock is taken; argument 0, the source image, is
    // left to WithSource. The lambda may capture these locals by reference because WithSource
    // calls it before it returns.
    const int x = call.m_args.GetIntegerAt(1, 0);
    const int y = call.m_args.GetIntegerAt(2, 0);
    const KGLImageRect *pRect = call.Rect(3);
    return WithSource(call, [&](KovaraGL::KGLImageBuffer *pDst, const KovaraGL::KGLImageBuffer *pSrc) {
        return Operation(pDst, pSrc, x, y, pRect);
    });
}

IMAGE_NATIVE(BlendWithAlphaChannel)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    // The fallbacks 0x100 and 0 repeat the defaults of fxCoefficient and fxIntercept in the member
    // row. The rectangle is argument 5 here, after two more numbers than the placing operations
    // take.
    const int32_t nCoefficient = call.m_args.GetIntegerAt(1, 0x100);
    const int32_t nIntercept = call.m_args.GetIntegerAt(2, 0);
    const int x = call.m_args.GetIntegerAt(3, 0);
    const int y = call.m_args.GetIntegerAt(4, 0);
    const KGLImageRect *pRect = call.Rect(5);
    return WithSource(call, [&](KovaraGL::KGLImageBuffer *pDst, const KovaraGL::KGLImageBuffer *pSrc) {
        return KovaraGL::kglBlendWithAlphaChannel(pDst, pSrc, nCoefficient, nIntercept, x, y, pRect);
    });
}

IMAGE_NATIVE(EnlargeHalfImage)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    return WithSource(call, [](KovaraGL::KGLImageBuffer *pDst, const KovaraGL::KGLImageBuffer *pSrc) {
        return KovaraGL::kglEnlargeHalfImageBuffer(pDst, pSrc);
    });
}

IMAGE_NATIVE(OrthogonalRotate)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    const int nDegrees = call.m_args.GetIntegerAt(1, 0);
    return WithSource(call, [&](KovaraGL::KGLImageBuffer *pDst, const KovaraGL::KGLImageBuffer *pSrc) {
        return KovaraGL::kglOrthogonalRotateImageBuffer(pDst, pSrc, nDegrees);
    });
}

IMAGE_NATIVE(MultiplyImageRGBAlpha)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    KovaraGL::ScopedImageLock lock(call.m_pImage, KovaraGL::lockReadWrite);
    return call.Bool(lock.IsLocked() && KovaraGL::kglMultiplyImageRGBAlpha(lock.Buffer()) == 0);
}

IMAGE_NATIVE(FilterToneTable)
{
    Call call(pContext, pThis, ppArguments, nArguments);
    if (call.m_pImage == nullptr)
        return nullptr;
    // A table shorter than 256 bytes counts as missing: its channel stays.
    const uint8_t *apTables[4];
    // Arguments 0 to 3 are the red, green, blue and alpha tables, and they are handed to the
    // filter in that order. The rectangle follows as argument 4.
    for (uint32_t i = 0; i < 4; i++)
        apTables[i] = static_cast<const uint8_t *>(call.m_args.GetTypedPointerAt(i, kToneBytes));
    const KGLImageRect *pRect = call.Rect(4);
    KovaraGL::ScopedImageLock lock(call.m_pImage, KovaraGL::lockReadWrite);
    return call.Bool(lock.IsLocked() && KovaraGL::kglApplyToneImageFilter(lock.Buffer(), pRect, apTables[0],
                                                                          apTables[1], apTables[2], apTables[3]) == 0);
}

VNObject *MakeToneFilter(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    // The maker writes 256 bytes: a shorter pointer is refused.
    uint8_t *pTable = static_cast<uint8_t *>(args.GetTypedPointerAt(0, kToneBytes));
    if (pTable == nullptr)
    {
        ClassLib::RaiseMethodText(pContext, c_wszImage, L"makeToneFilter", L"引数が null です",
                                  L"NullPointerException");
        return nullptr;
    }
    // The table is written into the caller's own 256 bytes, so nothing is returned. Argument 1 is
    // nValue and argument 2 is nType of the declared signature.
    KovaraGL::kglMakeToneTable(pTable, (int)args.GetIntegerAt(1, 0), (int)args.GetIntegerAt(2, 0));
    return nullptr;
}

#undef IMAGE_NATIVE

// L##name widens the name by pasting, so it has to be a plain string literal. The value sits in
// the seventh slot of the row, and the pointers an integer row has no use for are null.
#define IMAGE_CONSTANT(name, value)                                                                                    \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, (value), 0, nullptr                            \
    }
// The pasted L reaches only the first piece of a params text split over several lines; the
// compiler joins the narrow pieces that follow to the wide one. The type is pasted as well, so it
// has to be a literal.
#define IMAGE_METHOD(name, type, params, native, flags)                                                                \
    ClassLib::Member(ClassLib::memberMethod, L##name, L##type, L##params, native, flags)
#define IMAGE_PROCEDURE(name, params, native)                                                                          \
    ClassLib::Member(ClassLib::memberProcedure, L##name, nullptr, L##params, native, 0)
// Here the type is not pasted: a row writes the L itself or passes nullptr, as makeToneFilter does
// because it returns nothing.
#define IMAGE_STATIC(name, type, params, native)                                                                       \
    ClassLib::Member(ClassLib::memberStatic, L##name, type, L##params, native, 0)

// Set on the rows that query the image and on saveImage and writeImage. Methods that lock, select
// a frame or alter pixels have 0.
constexpr uint32_t kConst = ClassLib::kConstMethod;

// Some values combine others and have to stay in step with them: formatARGB 0x4000001 is
// formatFlagAlpha 0x4000000 with formatRGB 1, formatDepth 0x12005 is formatFlagDepth 0x10000 with
// formatZ 0x2005, and lockReadWrite 3 is lockRead 1 with lockWrite 2. Masking with formatTypeMask
// takes the type back out, so formatARGB gives 1.
const MemberRow s_aImageConstants[] = {
    IMAGE_CONSTANT("stereoBoth", -1),
    IMAGE_CONSTANT("stereoRight", 0),
    IMAGE_CONSTANT("stereoLeft", 1),
    IMAGE_CONSTANT("formatDefaultRGBA", 0),
    IMAGE_CONSTANT("formatRGB", 1),
    IMAGE_CONSTANT("formatGray", 2),
    IMAGE_CONSTANT("formatBGR", 3),
    IMAGE_CONSTANT("formatYUV", 4),
    IMAGE_CONSTANT("formatHSB", 6),
    IMAGE_CONSTANT("formatZ", 0x2005),
    IMAGE_CONSTANT("formatDepth", 0x12005),
    IMAGE_CONSTANT("formatARGB", 0x4000001),
    IMAGE_CONSTANT("formatABGR", 0x4000003),
    IMAGE_CONSTANT("formatTypeMask", 0xFFFF),
    IMAGE_CONSTANT("formatFlagDepth", 0x10000),
    IMAGE_CONSTANT("formatFlagPalette", 0x1000000),
    IMAGE_CONSTANT("formatFlagClipping", 0x2000000),
    IMAGE_CONSTANT("formatFlagAlpha", 0x4000000),
    IMAGE_CONSTANT("formatFlagNoProductOfAlpha", 0x8000000),
    IMAGE_CONSTANT("formatFlagSideBySide", 0x10000000),
    IMAGE_CONSTANT("lockRead", 1),
    IMAGE_CONSTANT("lockWrite", 2),
    IMAGE_CONSTANT("lockReadWrite", 3),
    IMAGE_CONSTANT("bufferNoWritable", 1),
    IMAGE_CONSTANT("bufferNoReadable", 2),
    IMAGE_CONSTANT("bufferNonPowerOf2", 8),
    IMAGE_CONSTANT("bufferForTexture", 0x10),
    IMAGE_CONSTANT("bufferForMipmapTexture", 0x20),
    IMAGE_CONSTANT("bufferForRenderTarget", 0x40),
    IMAGE_CONSTANT("bufferCubeMapTexture", 0x80),
    IMAGE_CONSTANT("bufferDeviceRenderBuffer", 0x200),
    IMAGE_CONSTANT("bufferMultisample", 0x400),
    IMAGE_CONSTANT("bufferCompressedTexture", 0x800),
    IMAGE_CONSTANT("bufferTexture3D", 0x1000),
    IMAGE_CONSTANT("bufferSampleNoSmooth", 0x10000),
    IMAGE_CONSTANT("bufferSampleTiling", 0x20000),
    IMAGE_CONSTANT("bufferOnMemory", 0),
    IMAGE_CONSTANT("bufferOnDeviceOnly", 0x100),
    IMAGE_CONSTANT("normalizeFormatMergeAnimation", 1),
    IMAGE_CONSTANT("normalizeFormatCastSize", 2),
    IMAGE_CONSTANT("normalizeFormatCastSizeBottom", 4),
    IMAGE_CONSTANT("atlasFlagExpandPOT", 1),
    IMAGE_CONSTANT("toneBrightness", 0),
    IMAGE_CONSTANT("toneMultiple", 1),
    IMAGE_CONSTANT("toneAdditional", 2),
    IMAGE_CONSTANT("toneOffsetMultiple", 3),
    IMAGE_CONSTANT("toneGamma", 4),
    ClassLib::MembersEnd(),
};

// The texts are the signatures scripts see. Their defaults are repeated as fallbacks where the
// natives read their arguments, such as a margin of 1 in EstimateAtlasSize, so both have to agree.
// The argument positions used by a native follow the order of its text.
const MemberRow s_aImageMembers[] = {
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &ConstructImage, 0, 0, 0, nullptr},
    IMAGE_METHOD("getFrameCount", "int", "", &GetFrameCount, kConst),
    IMAGE_METHOD("getSequenceTable", "int[]", "", &GetSequenceTable, kConst),
    IMAGE_METHOD("getTotalTime", "long", "", &GetTotalTime, kConst),
    IMAGE_METHOD("frameFromMilliSec", "int", "long msec", &FrameFromMilliSec, kConst),
    IMAGE_METHOD("selectFrame", "boolean", "int iFrame, int iSide = Image.stereoRight", &SelectFrame, 0),
    IMAGE_METHOD("getSelectedFrame", "int", "int[] side = null", &GetSelectedFrame, kConst),
    IMAGE_METHOD("getImageSize", "Size", "", &GetImageSize, kConst),
    IMAGE_METHOD("getImageInfo", "boolean", "Image.BufferInfo imginf", &GetImageInfo, kConst),
    IMAGE_METHOD("getPaletteTable", "int[]", "", &GetPaletteTable, kConst),
    IMAGE_METHOD("lockBuffer", "Uint8Pointer",
                 "Image.BufferInfo imginf, int flags = Image.lockReadWrite, Rect rect = null", &LockBuffer, 0),
    IMAGE_METHOD("unlockBuffer", "boolean", "int flags = Image.lockReadWrite", &UnlockBuffer, 0),
    IMAGE_METHOD("newReference", "Image", "Rect rectClip = null, int iFrame = -1, int iSide = Image.stereoRight",
                 &NewReference, 0),
    IMAGE_PROCEDURE("normalizeFormat", "int format = 0, int depth = 0, int flags = 0, int width = 0, int height = 0",
                    &NormalizeFormat),
    IMAGE_METHOD("getReferenceRectOfAtlas", "Image", "Rect rectRef, int iFrame = -1", &GetReferenceRectOfAtlas, 0),
    IMAGE_STATIC("buildAtlas", L"Image", "Image[] images, Image.BuildAtlasParam param", &BuildAtlas),
    IMAGE_STATIC("estimateAtlasSize", L"int",
                 "Size sizeEstimated, Image[] images, boolean flagMakePOT = false, int nMargin = 1,"
                 " int nSizeLimit = 0, Uint32Pointer pUsedIndex = null",
                 &EstimateAtlasSize),
    IMAGE_PROCEDURE("normalizeToTexture", "int nFlags = 0", &NormalizeTo<&KGLImageObject::NormalizeToTexture>),
    IMAGE_PROCEDURE("normalizeToMipmapTexture", "int nFlags = 0",
                    &NormalizeTo<&KGLImageObject::NormalizeToMipmapTexture>),
    IMAGE_PROCEDURE("normalizeToRenderTarget", "int nFlags = 0",
                    &NormalizeTo<&KGLImageObject::NormalizeToRenderTarget>),
    IMAGE_METHOD("createBuffer", "boolean",
                 "Image.BufferInfo imginf, long nFlags = Image.bufferOnMemory, int countFrame = 1, long msecLong = 0",
                 &CreateBuffer, 0),
    IMAGE_METHOD("createImage", "boolean",
                 "int width, int height, int format = Image.formatDefaultRGBA, int depth = 32,"
                 " long nFlags = Image.bufferOnMemory, int countFrame = 1, long msecLong = 0",
                 &CreateImage, 0),
    IMAGE_METHOD("createCloneBuffer", "boolean", "Image src, long nFlags = Image.bufferOnMemory", &CreateCloneBuffer,
                 0),
    IMAGE_PROCEDURE("releaseBuffer", "", &ReleaseBuffer),
    IMAGE_METHOD("getBufferFlags", "long", "", &GetBufferFlags, kConst),
    IMAGE_PROCEDURE("setPaletteTable", "int[] palette", &SetTable<true>),
    IMAGE_PROCEDURE("setSequenceTable", "int[] seq", &SetTable<false>),
    IMAGE_PROCEDURE("setImageOrigin", "int x, int y", &SetImageOrigin),
    IMAGE_PROCEDURE("setAnimationDuration", "int duration", &SetAnimationDuration),
    IMAGE_METHOD("loadImage", "boolean", "String file, String mime = null", &LoadImageNative, 0),
    IMAGE_METHOD("readImage", "boolean", "InputStream is, String mime = null", &ReadImage, 0),
    IMAGE_METHOD("readImage", "boolean", "RandomAccessFile file, String mime = null", &ReadImage, 0),
    IMAGE_METHOD("saveImage", "boolean", "String file, String mime = null, int quality = 0x100", &SaveImage, kConst),
    IMAGE_METHOD("writeImage", "boolean", "RandomAccessFile file, String mime = null, int quality = 0x100", &WriteImage,
                 kConst),
    IMAGE_METHOD("fillImage", "boolean", "int argb, Rect rect = null", &FillImage, 0),
    IMAGE_METHOD("copyImage", "boolean", "Image imgSrc, int x = 0, int y = 0, Rect rctSrc = null",
                 &PlaceImage<&KovaraGL::kglCopyImageBuffer>, 0),
    IMAGE_METHOD("blendImage", "boolean", "Image imgSrc, int x = 0, int y = 0, Rect rctSrc = null",
                 &PlaceImage<&KovaraGL::kglBlendImageBuffer>, 0),
    IMAGE_METHOD("halfBlendImage", "boolean", "Image imgSrc, int x = 0, int y = 0, Rect rctSrc = null",
                 &PlaceImage<&KovaraGL::kglHalfBlendImageBuffer>, 0),
    IMAGE_METHOD("convertImage", "boolean", "Image imgSrc, int x = 0, int y = 0, Rect rctSrc = null",
                 &PlaceImage<&KovaraGL::kglConvertImageBuffer>, 0),
    IMAGE_METHOD("multiplyImageRGBAlpha", "boolean", "", &MultiplyImageRGBAlpha, 0),
    IMAGE_METHOD("blendWithAlphaChannel", "boolean",
                 "Image imgAlpha, int fxCoefficient = 0x100, int fxIntercept = 0, int x = 0, int y = 0,"
                 " Rect rctSrc = null",
                 &BlendWithAlphaChannel, 0),
    IMAGE_METHOD("filterToneTable", "boolean",
                 "Uint8Pointer pRedTone, Uint8Pointer pGreenTone, Uint8Pointer pBlueTone, Uint8Pointer pAlphaTone,"
                 " Rect rect = null",
                 &FilterToneTable, 0),
    IMAGE_STATIC("makeToneFilter", nullptr, "Uint8Pointer pTone, int nValue, int nType", &MakeToneFilter),
    IMAGE_METHOD("enlargeHalfImage", "boolean", "Image imgSrc", &EnlargeHalfImage, 0),
    IMAGE_METHOD("orthogonalRotate", "boolean", "Image imgSrc, int degAngle", &OrthogonalRotate, 0),
    ClassLib::MembersEnd(),
};

#undef IMAGE_CONSTANT
#undef IMAGE_METHOD
#undef IMAGE_PROCEDURE
#undef IMAGE_STATIC

} // namespace

// Carries only the short name; DefineMembers nests the class in Image, which gives the
// Image.BufferInfo used in the method signatures.
VNImageClass::BufferInfoClass::BufferInfoClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"BufferInfo", s_aBufferInfoFields, s_aNoMembers)
{}

VNImageClass::BufferInfoClass::~BufferInfoClass() {}

VNImageClass::BuildAtlasParamClass::BuildAtlasParamClass(VNClass *pMetaclass)
    : VNFieldStructureClass(pMetaclass, L"BuildAtlasParam", s_aAtlasParamFields, s_aNoMembers)
{}

VNImageClass::BuildAtlasParamClass::~BuildAtlasParamClass() {}

// The callers here pass a null engine object and attach one later. Until then the entry in the
// held list matches no word, because 0 is refused there.
VNImageClass::ImageObject::ImageObject(KSystem::KObject *pObject, VNClass *pClass) : VNNativeObject(pObject, pClass)
{
    ClassLib::AddHeldObject(ClassLib::heldImages, this);
}

// A copy is a script object of its own and needs its own entry, which its own destructor takes out
// again.
VNImageClass::ImageObject::ImageObject(const ImageObject &source) : VNNativeObject(source)
{
    ClassLib::AddHeldObject(ClassLib::heldImages, this);
}

// Leaves the held list first, so that a lookup no longer finds an object that is being torn down.
// The views and the outstanding lock are dealt with in this body because, once the base destructor
// runs, the object is no longer an ImageObject and its flags are gone.
VNImageClass::ImageObject::~ImageObject()
{
    ClassLib::RemoveHeldObject(ClassLib::heldImages, this);
    const int nLocked = DetachBufferViews(this);
    KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(GetObject());
    // Flags of 0 mean there is nothing to give back: either no view was attached or UnlockBuffer
    // has already cleared them.
    if (nLocked != 0 && pImage != nullptr)
        pImage->UnlockBuffer(nLocked);
}

void VNImageClass::ImageObject::ResetForReuse(VNContext *pContext)
{
    // The same steps as in the destructor, except that the object lives on and so stays in the
    // held list. They come before the base class resets, while the engine image that was locked
    // can still be fetched.
    const int nLocked = DetachBufferViews(this);
    KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(GetObject());
    if (nLocked != 0 && pImage != nullptr)
        pImage->UnlockBuffer(nLocked);
    VNNativeObject::ResetForReuse(pContext);
}

// The copy constructor enters the copy in the held list. The last argument is the one difference
// from CloneDeep, which passes true.
VNObject *VNImageClass::ImageObject::Clone(VNContext *pContext)
{
    return CopyMembersInto(pContext, new ImageObject(*this), false);
}

VNObject *VNImageClass::ImageObject::CloneDeep(VNContext *pContext)
{
    return CopyMembersInto(pContext, new ImageObject(*this), true);
}

VNImageClass::VNImageClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszImage) {}

VNImageClass::~VNImageClass() {}

void VNImageClass::DefineMembers(VNContext *pContext)
{
    // The prototype is an ImageObject too, with no engine image behind it.
    SetPrototypeInstance(new ImageObject(nullptr, this));
    VNClass *pMetaclass = pContext->GetClassAt(VNContext::classClass);
    // The nested classes are defined before the method rows that name them in their signatures,
    // and the constants before the rows that use them as defaults.
    ClassLib::DefineNestedClass(pContext, this, L"BufferInfo", new BufferInfoClass(pMetaclass));
    ClassLib::DefineNestedClass(pContext, this, L"BuildAtlasParam", new BuildAtlasParamClass(pMetaclass));
    ClassLib::DefineMemberRows(pContext, this, s_aImageConstants);
    ClassLib::DefineMemberRows(pContext, this, s_aImageMembers);
}

bool VNImageClass::IsNativeOfClass(NSLObject *pObject)
{
    // The test is on the engine object's type, so the KGLImage attached by the constructor passes
    // just as a reference or an atlas does.
    return KSystem::TypedCast<KGLImageObject>(pObject) != nullptr;
}

// Puts an engine image into a new script object of the named class. bOwned decides what becomes of
// the image, both when it is stored and when no script object can be made.
VNObject *VNImageClass::WrapImage(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pImage,
                                  bool bOwned)
{
    // Null in gives null out, so natives can pass an engine result straight on without testing it.
    if (pImage == nullptr)
        return nullptr;
    VNClass *pClass = pContext != nullptr ? pContext->FindClass(pwszClassName) : nullptr;
    ImageObject *pNative = pClass != nullptr ? new ImageObject(nullptr, pClass) : nullptr;
    if (pNative == nullptr)
    {
        // Reached when the context is null or the class is not found. An owned image has no other
        // owner by now and would leak if it were not deleted; a borrowed one is left alone.
        if (bOwned)
            delete pImage;
        return nullptr;
    }
    if (bOwned)
        pNative->AttachObject(pImage);
    else
        pNative->SetObject(pImage);
    return pNative;
}

// Takes pImage over in every case, failure included, so a caller must not delete or use it after
// getting null back.
VNObject *VNImageClass::NewImageObject(VNContext *pContext, KGLImageObject *pImage)
{
    return WrapImage(pContext, c_wszImage, pImage, true);
}

// The image stays with its present owner, who has to keep it alive for as long as the script
// object may use it.
VNObject *VNImageClass::NewImageReference(VNContext *pContext, KGLImageObject *pImage)
{
    return WrapImage(pContext, c_wszImage, pImage, false);
}

KGLImageObject *VNImageClass::GetImageObject(VNObject *pValue)
{
    return KSystem::TypedCast<KGLImageObject>(VNNativeObject::GetNativeObject(pValue));
}

// Appends the images found and skips everything else, so image, null, image gives two entries and
// positions no longer match the script's array. The pointers own nothing: the script objects
// behind them have to stay alive while the vector is in use.
void VNImageClass::CollectImages(VNContext *pContext, VNObject *pArray, std::vector<KGLImageObject *> &images)
{
    VNObject *pObject = pArray != nullptr ? pArray->Dereference() : nullptr;
    const uint32_t nCount = pObject != nullptr ? pObject->GetElementCount() : 0;
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObjectHolder held(nullptr, pContext);
        {
            VNContext::QuietScope quiet(pContext);
            held.Assign(pObject->GetElementAt(pContext, i));
        }
        if (KGLImageObject *pImage = GetImageObject(held.m_pValue))
            images.push_back(pImage);
    }
}

// Cuts the script's views off from the pixels and reports the flags of a lock still outstanding.
// It does not unlock: the destructor, ResetForReuse and ReleaseBuffer pass the result to
// UnlockBuffer themselves. The stored flags are cleared, so a second call returns 0.
int VNImageClass::DetachBufferViews(VNObject *pThis)
{
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis != nullptr ? pThis->Dereference() : nullptr);
    if (pNative == nullptr)
        return 0;
    bool bDetached = false;
    // Runs from the last entry down, so removing one does not shift those still to be visited. The
    // index is lowered in the test itself: with 3 entries the body sees 2, 1, 0, and with none it
    // is not entered.
    for (uint32_t i = pNative->GetReferencedCount(); i-- > 0;)
    {
        VNArrayBuffer *pBuffer = KSystem::TypedCast<VNArrayBuffer>(pNative->GetReferencedAt(i));
        // The list may hold other objects; only array buffers are treated as views.
        if (pBuffer == nullptr)
            continue;
        // The script may still hold a pointer onto this buffer. Taking the memory away empties it
        // for that holder as well, whereas removing it from the list alone would leave the old
        // address in place.
        pBuffer->AttachMemory(nullptr, 0);
        pNative->RemoveReferencedObject(pBuffer);
        bDetached = true;
    }
    ImageObject *pObject = KSystem::TypedCast<ImageObject>(pNative);
    const int nFlags = pObject != nullptr ? pObject->m_nLockFlags : 0;
    if (pObject != nullptr)
        pObject->m_nLockFlags = 0;
    // The flags are reported only if a view was really detached, so a caller does not unlock on
    // the strength of stored flags alone.
    return bDetached ? nFlags : 0;
}

VNClass *MakeImageClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNImageClass(pMetaclass);
}

} // namespace Velnor
