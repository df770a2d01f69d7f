/*
 * Offers the engine's audio and video streams to scripts as four native classes, together with a
 * record class for titles and loop points. A stream method takes the engine stream from this,
 * returns null when there is none, turns the script arguments into engine records, makes the call
 * and reports a boolean or a 64-bit number; engine status 0 means success. Audio output keeps
 * state between calls: prepareAudio stores the format with the script object, and writeAudio needs
 * it to know the sample size. Video frames pass through an image that stays locked during the
 * engine call.
 */
#include "velnor/classlib/vn_media_stream_classes.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/classlib/vn_sound_player_class.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cstring>

// These stand outside the namespace and so spell out the full names. The information class derives
// straight from VNClass because its objects are plain records; the other four wrap an engine
// object.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMediaOptionalInfoClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNAudioInputStreamClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNAudioOutputStreamClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVideoInputStreamClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNVideoOutputStreamClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::KGLAudioInputStream;
using KovaraGL::KGLAudioOutputStream;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLMediaOptionalInfo;
using KovaraGL::KGLSoundFormat;
using KovaraGL::KGLVideoInputStream;
using KovaraGL::KGLVideoOutputStream;

namespace {

using ClassLib::IntegerArgument;
using ClassLib::MemberRow;
using ClassLib::NewLongValue;

// Each of these names is used twice, to name the class when it is constructed and in the lookup of
// the stream behind this, so the two uses cannot differ.
const wchar_t c_wszAudioInput[] = L"AudioInputStream";
const wchar_t c_wszAudioOutput[] = L"AudioOutputStream";
const wchar_t c_wszVideoInput[] = L"VideoInputStream";
const wchar_t c_wszVideoOutput[] = L"VideoOutputStream";
// The format class is reached by this name at run time, both to create an object and to recognise
// one among the references.
const wchar_t c_wszFormatClass[] = L"SoundPlayer.Format";

// The bytes of an "Image.BufferInfo" value: the engine's ten-word record.
constexpr uint32_t kImageInfoBytes = 40;

// The four texts of the information record by member name.
struct InfoText
{
    // Must equal the name of a text row in s_aInfoMembers, since it is used to look the member up
    // on the script object.
    const wchar_t *m_pwszName;
    KSystem::KString KGLMediaOptionalInfo::*m_pText;
};

// ReadInfo and WriteInfo both loop over this table, so a text added here travels in both
// directions. It also needs a row in s_aInfoMembers, or new records will not have the member.
const InfoText s_aInfoTexts[] = {{L"m_strTitle", &KGLMediaOptionalInfo::m_strTitle},
                                 {L"m_strPlayer", &KGLMediaOptionalInfo::m_strPlayer},
                                 {L"m_strComposer", &KGLMediaOptionalInfo::m_strComposer},
                                 {L"m_strArranger", &KGLMediaOptionalInfo::m_strArranger}};

// The image record read and written word by word in storage order.
void ReadImageInfo(const uint8_t *pData, KGLImageInfo &info)
{
    // Word i lies at byte 4 * i, so the width, word 2, is read from bytes 8 to 11. Copying the
    // bytes puts no demand on the alignment of pData, and the casts to unsigned keep all 32 bits.
    int32_t aWords[10];
    for (uint32_t i = 0; i < 10; i++)
        std::memcpy(&aWords[i], pData + 4 * i, 4);
    info.format = (uint32_t)aWords[0];
    info.depth = (uint32_t)aWords[1];
    info.width = aWords[2];
    info.height = aWords[3];
    info.ptOrigin.x = aWords[4];
    info.ptOrigin.y = aWords[5];
    info.colorClip = (uint32_t)aWords[6];
    info.pitchPixel = aWords[7];
    info.pitchLine = aWords[8];
    info.reserved = (uint32_t)aWords[9];
}

// The order of the words must mirror ReadImageInfo exactly, because GetImageFormat reads a record
// and writes it back; a word moved in only one of the two would end up in another member.
void WriteImageInfo(uint8_t *pData, const KGLImageInfo &info)
{
    const int32_t aWords[10] = {
        (int32_t)info.format, (int32_t)info.depth,     info.width,      info.height,    info.ptOrigin.x,
        info.ptOrigin.y,      (int32_t)info.colorClip, info.pitchPixel, info.pitchLine, (int32_t)info.reserved};
    for (uint32_t i = 0; i < 10; i++)
        std::memcpy(pData + 4 * i, &aWords[i], 4);
}

// The bytes of one sample frame of a format; 0 when it has none.
uint32_t BlockBytesOf(const KGLSoundFormat &format)
{
    // The product is formed in 64 bits before the division. Two channels of 16 bits give 32 / 8 =
    // 4 bytes; one channel of 4 bits gives 4 / 8 = 0, which SampleBuffer turns down.
    return (uint32_t)(((uint64_t)format.channels * format.bitsPerSample) / 8);
}

// The buffer of a "Uint8Pointer buf, int nSamples" call and the samples the
// engine may touch there: at most the whole samples behind the pointer.
// Null (no engine call) for an unusable pointer, a negative count or no
// sample size.
void *SampleBuffer(const VNContext::KArgList &args, uint32_t nBlockBytes, uint32_t *pnSamples)
{
    // Counts bytes, not samples; the division below converts it.
    uint32_t nBehind = 0;
    void *pData = args.GetTypedArrayAt(0, &nBehind);
    // A missing count is 0, which is accepted: the result is then a valid pointer with zero
    // samples, and the engine is still called.
    const int64_t nSamples = IntegerArgument(args, 1, 0);
    // Must come before the division, which a block size of 0 would break. On this return
    // *pnSamples is not written, so callers look at the pointer first.
    if (pData == nullptr || nSamples < 0 || nBlockBytes == 0)
        return nullptr;
    // With 1003 bytes behind the pointer and blocks of 4 there is room for 250 samples; a request
    // for 300 becomes 250 and one for 100 stays 100. The smaller value fits in 32 bits, so the
    // cast loses nothing.
    const int64_t nFit = nBehind / nBlockBytes;
    *pnSamples = (uint32_t)(nSamples < nFit ? nSamples : nFit);
    return pData;
}

// The optional-information argument copied into the record (script to
// engine); null when it is missing or null.
const KGLMediaOptionalInfo *InfoArgument(VNContext *pContext, const VNContext::KArgList &args, uint32_t nIndex,
                                         KGLMediaOptionalInfo &info)
{
    VNObject *pObject = args.GetObjectAt(nIndex);
    if (pObject == nullptr)
        return nullptr;
    // Fills the caller's record and returns its address, so the result is valid only as long as
    // that record. Both prepare methods keep the record on their stack until the engine call is
    // over.
    VNMediaOptionalInfoClass::ReadInfo(pContext, pObject, info);
    return &info;
}

// getAudioOptinalInfo and getVideoOptinalInfo.
template <class Stream, Stream *(*ThisStream)(VNContext *, VNObject *), int (Stream::*Get)(KGLMediaOptionalInfo *)>
VNObject *InfoOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // One body serves both stream kinds: the template arguments supply the lookup of this and the
    // engine getter, and the compiler checks that they belong to the same stream type.
    Stream *pStream = ThisStream(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    VNObject *pObject = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    KGLMediaOptionalInfo info;
    // Without a target object the engine is not asked. The script object is written only after
    // status 0, so after a failure it keeps its old members.
    if (pObject == nullptr || (pStream->*Get)(&info) != 0)
        return pContext->NewBoolean(false);
    VNMediaOptionalInfoClass::WriteInfo(pContext, pObject, info);
    return pContext->NewBoolean(true);
}

// The lengths and the duration, 64-bit.
template <class Stream, Stream *(*ThisStream)(VNContext *, VNObject *), class Result, Result (Stream::*Get)()>
VNObject *LengthOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    // Result exists because the lengths are unsigned and the duration is signed; both become
    // int64_t, the form NewLongValue takes, and a negative duration keeps its sign.
    Stream *pStream = ThisStream(pContext, pThis);
    return pStream != nullptr ? NewLongValue(pContext, (int64_t)(pStream->*Get)()) : nullptr;
}

// seekAudio and seekFrame: the position is the 64-bit first argument.
template <class Stream, Stream *(*ThisStream)(VNContext *, VNObject *), int (Stream::*Seek)(uint64_t)>
VNObject *SeekOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    Stream *pStream = ThisStream(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    // A missing position counts as 0, the start. The value is passed on as unsigned without a
    // range test, so -1 arrives as 2^64 - 1; the boolean only reports the engine's status.
    const int64_t nPosition = IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0);
    return pContext->NewBoolean((pStream->*Seek)((uint64_t)nPosition) == 0);
}

// AudioInputStream ---------------------------------------------------------------------

KGLAudioInputStream *ThisAudioInput(VNContext *pContext, VNObject *pThis)
{
    // This function is also a template argument of InfoOf, LengthOf and SeekOf, so its signature
    // must stay as they declare it.
    return ClassLib::GetThisObject<KGLAudioInputStream>(pContext, pThis, c_wszAudioInput);
}

VNObject *GetAudioFormat(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioInputStream *pStream = ThisAudioInput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    VNObject *pFormat = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    KGLSoundFormat format = {};
    // The format is fetched into a local record first, and the script's object is touched only
    // when that succeeded. A missing object gives false without a call to the stream.
    if (pFormat == nullptr || pStream->GetAudioFormat(&format) != 0)
        return pContext->NewBoolean(false);
    VNSoundPlayerClass::WriteFormat(pContext, pFormat, format);
    return pContext->NewBoolean(true);
}

// The sample size is the stream's own format.
VNObject *ReadAudio(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioInputStream *pStream = ThisAudioInput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    KGLSoundFormat format = {};
    // The format is asked for on each read. If the stream cannot tell it, the block size is 0,
    // SampleBuffer returns null and no read takes place.
    const uint32_t nBlockBytes = pStream->GetAudioFormat(&format) == 0 ? BlockBytesOf(format) : 0;
    uint32_t nSamples = 0;
    void *pBuffer = SampleBuffer(VNContext::KArgList(ppArguments, nArguments), nBlockBytes, &nSamples);
    // The result is 0 both when no engine call was made and when the engine itself returned 0; a
    // script cannot tell the two apart from the number.
    return NewLongValue(pContext, pBuffer != nullptr ? (int64_t)pStream->ReadAudio(pBuffer, nSamples) : 0);
}

// AudioOutputStream --------------------------------------------------------------------

KGLAudioOutputStream *ThisAudioOutput(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLAudioOutputStream>(pContext, pThis, c_wszAudioOutput);
}

// The format given to prepareAudio, kept as a Format object among the
// objects this references (the engine stream does not tell it back).
VNObject *FindPreparedFormat(VNContext *pContext, VNNativeObject *pNative)
{
    // If the class is not found, the loop does not start and the result is null. Without this test
    // an entry could be compared with a null class.
    VNClass *pFormatClass = pContext->FindClass(c_wszFormatClass);
    for (uint32_t i = 0; pFormatClass != nullptr && i < pNative->GetReferencedCount(); i++)
    {
        VNObject *pEntry = pNative->GetReferencedAt(i);
        // The class must match exactly; an object of a derived class is passed over. Taking the
        // first match is enough, because RememberFormat removes the earlier object before it adds
        // another.
        if (pEntry != nullptr && pEntry->GetClass() == pFormatClass)
            return pEntry;
    }
    return nullptr;
}

void RememberFormat(VNContext *pContext, VNObject *pThis, const KGLSoundFormat &format)
{
    // The script object may be reached through a reference, so it is dereferenced before the cast.
    // If it is not a native object there is no reference list to use, and nothing is remembered.
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis->Dereference());
    if (pNative == nullptr)
        return;
    VNContext::QuietScope quiet(pContext);
    // The new object is created before the old one is looked for, so if creation fails the earlier
    // format remains in the list.
    VNObject *pKept = pContext->NewInstanceByName(c_wszFormatClass);
    if (pKept == nullptr)
        return;
    if (VNObject *pPrevious = FindPreparedFormat(pContext, pNative))
        pNative->RemoveReferencedObject(pPrevious);
    // The values go into a fresh object and not into the one the script passed, so later changes
    // to the script's own format do not alter the sample size writeAudio works with.
    VNSoundPlayerClass::WriteFormat(pContext, pKept->Dereference(), format);
    // The stream object takes its reference before the creator's hold is released; in the other
    // order the format could be gone before it was added.
    pNative->AddReferencedObject(pKept->Dereference());
    pContext->ReleaseObject(pKept);
}

VNObject *PrepareAudio(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioOutputStream *pStream = ThisAudioOutput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KGLSoundFormat format = {};
    // A format that cannot be read ends the call with false before the engine stream is touched,
    // and the format remembered earlier stays.
    if (!VNSoundPlayerClass::ReadFormat(pContext, args.GetObjectAt(0), format))
        return pContext->NewBoolean(false);
    KGLMediaOptionalInfo info;
    const KGLMediaOptionalInfo *pInfo = InfoArgument(pContext, args, 2, info);
    // The fallback of -1 for the sample count equals the default in the script signature. The
    // information record sits at index 2, after the count.
    const int nStatus = pStream->PrepareAudio(&format, IntegerArgument(args, 1, -1), pInfo);
    // Only a successful preparation replaces the remembered format, so a failed second call leaves
    // the first format in force for writeAudio.
    if (nStatus == 0)
        RememberFormat(pContext, pThis, format);
    return pContext->NewBoolean(nStatus == 0);
}

VNObject *WriteAudio(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioOutputStream *pStream = ThisAudioOutput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis->Dereference());
    KGLSoundFormat format = {};
    VNObject *pPrepared = pNative != nullptr ? FindPreparedFormat(pContext, pNative) : nullptr;
    // Without a format kept by prepareAudio the block size is 0, so SampleBuffer returns null and
    // the call yields 0 without reaching the engine. With 16-bit stereo it is 4, and the count is
    // limited to the whole blocks behind the pointer.
    const uint32_t nBlockBytes =
        pPrepared != nullptr && VNSoundPlayerClass::ReadFormat(pContext, pPrepared, format) ? BlockBytesOf(format) : 0;
    uint32_t nSamples = 0;
    const void *pBuffer = SampleBuffer(VNContext::KArgList(ppArguments, nArguments), nBlockBytes, &nSamples);
    return NewLongValue(pContext, pBuffer != nullptr ? (int64_t)pStream->WriteAudio(pBuffer, nSamples) : 0);
}

// VideoInputStream ---------------------------------------------------------------------

KGLVideoInputStream *ThisVideoInput(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLVideoInputStream>(pContext, pThis, c_wszVideoInput);
}

VNObject *GetImageFormat(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLVideoInputStream *pStream = ThisVideoInput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    // The record is used in place: the pointer leads to the script's own 40 bytes, which are both
    // the input and the output of this method.
    uint8_t *pData =
        static_cast<uint8_t *>(VNContext::KArgList(ppArguments, nArguments).GetTypedPointerAt(0, kImageInfoBytes));
    if (pData == nullptr)
        return pContext->NewBoolean(false);
    KGLImageInfo info;
    // The script's values are loaded first because the engine receives the whole record; words it
    // leaves alone then go back unchanged.
    ReadImageInfo(pData, info);
    const int nStatus = pStream->GetImageFormat(&info);
    // Written back whatever the status, so after a false result the script's record holds what the
    // engine left in info.
    WriteImageInfo(pData, info);
    return pContext->NewBoolean(nStatus == 0);
}

// Frame transfer: the whole image locked with the flag (2 to receive a
// frame, 1 to give one) around the engine call.
template <class Call> bool TransferFrame(const VNContext::KArgList &args, int nLockFlag, Call call)
{
    KovaraGL::KGLImageObject *pImage = VNImageClass::GetImageObject(args.GetObjectAt(0));
    if (pImage == nullptr)
        return false;
    KGLImageInfo info;
    // LockBuffer also fills info, and this same description goes to the engine with the pixels, so
    // the two belong together.
    uint8_t *pPixels = pImage->LockBuffer(&info, nLockFlag, nullptr);
    if (pPixels == nullptr)
        return false;
    const int nStatus = call(&info, pPixels);
    // Unlocks with the flag used for locking and before the status is judged, so a failed transfer
    // does not leave the image locked.
    pImage->UnlockBuffer(nLockFlag);
    return nStatus == 0;
}

// Reading from the stream means writing to the image, hence lockWrite. The lambda runs inside
// TransferFrame, so the captured stream pointer is not used after this call.
VNObject *ReadFrame(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLVideoInputStream *pStream = ThisVideoInput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    return pContext->NewBoolean(TransferFrame(
        VNContext::KArgList(ppArguments, nArguments), KovaraGL::lockWrite,
        [pStream](const KGLImageInfo *pInfo, uint8_t *pPixels) { return pStream->ReadFrame(pInfo, pPixels); }));
}

// VideoOutputStream --------------------------------------------------------------------

KGLVideoOutputStream *ThisVideoOutput(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLVideoOutputStream>(pContext, pThis, c_wszVideoOutput);
}

VNObject *PrepareVideo(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLVideoOutputStream *pStream = ThisVideoOutput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // Here the record is input only: it is copied into a local format, and nothing is written back
    // to the script, unlike in getImageFormat.
    const uint8_t *pData = static_cast<const uint8_t *>(args.GetTypedPointerAt(0, kImageInfoBytes));
    if (pData == nullptr)
        return pContext->NewBoolean(false);
    KGLImageInfo format;
    ReadImageInfo(pData, format);
    KGLMediaOptionalInfo info;
    // The information record is at index 3 here, one place later than in prepareAudio, because a
    // frame count and a duration come before it.
    const KGLMediaOptionalInfo *pInfo = InfoArgument(pContext, args, 3, info);
    // A missing frame count or duration is passed as 0, whereas prepareAudio uses -1 for its
    // count.
    return pContext->NewBoolean(
        pStream->PrepareVideo(&format, IntegerArgument(args, 1, 0), IntegerArgument(args, 2, 0), pInfo) == 0);
}

// The mirror of ReadFrame: the engine takes pixels from the image, so the lock is for reading. No
// format from prepareVideo has to be kept for this, since the locked image brings its own
// description.
VNObject *WriteFrame(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLVideoOutputStream *pStream = ThisVideoOutput(pContext, pThis);
    if (pStream == nullptr)
        return nullptr;
    return pContext->NewBoolean(TransferFrame(
        VNContext::KArgList(ppArguments, nArguments), KovaraGL::lockRead,
        [pStream](const KGLImageInfo *pInfo, uint8_t *pPixels) { return pStream->WriteFrame(pInfo, pPixels); }));
}

// Member tables ------------------------------------------------------------------------

#define STREAM_METHOD(name, result, params, native, flags)                                                             \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, native, flags, 0, 0, nullptr                            \
    }
// The value goes into the seventh slot, which STREAM_METHOD fills with 0. Pasting L onto the name
// works only when the name is written as a literal in the row.
#define INFO_CONSTANT(name, value)                                                                                     \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, value, 0, nullptr                              \
    }

// In the tables below only the two length getters and the duration getter carry this flag.
constexpr uint32_t kConst = ClassLib::kConstMethod;

// These instances get names of their own because the commas between template arguments would split
// them into several arguments of STREAM_METHOD; angle brackets do not protect commas in a macro
// call.
const VNNativeMethod s_pfnAudioInfo =
    &InfoOf<KGLAudioInputStream, &ThisAudioInput, &KGLAudioInputStream::GetAudioOptinalInfo>;
const VNNativeMethod s_pfnVideoInfo =
    &InfoOf<KGLVideoInputStream, &ThisVideoInput, &KGLVideoInputStream::GetVideoOptinalInfo>;
const VNNativeMethod s_pfnAudioLength =
    &LengthOf<KGLAudioInputStream, &ThisAudioInput, uint64_t, &KGLAudioInputStream::GetAudioLength>;
const VNNativeMethod s_pfnVideoLength =
    &LengthOf<KGLVideoInputStream, &ThisVideoInput, uint64_t, &KGLVideoInputStream::GetVideoLength>;
// Result is int64_t here, unlike for the two lengths, because it must match the return type of the
// engine's getter.
const VNNativeMethod s_pfnVideoDuration =
    &LengthOf<KGLVideoInputStream, &ThisVideoInput, int64_t, &KGLVideoInputStream::GetVideoDuration>;
// The seeks need no Result argument; the engine functions take an unsigned 64-bit position and
// return a status.
const VNNativeMethod s_pfnSeekAudio = &SeekOf<KGLAudioInputStream, &ThisAudioInput, &KGLAudioInputStream::SeekAudio>;
const VNNativeMethod s_pfnSeekFrame = &SeekOf<KGLVideoInputStream, &ThisVideoInput, &KGLVideoInputStream::SeekFrame>;

// The first seven rows are the members ReadInfo and WriteInfo carry, by the same names. They are
// carried whatever m_nFlags holds; setting a text does not set a flag here. The closing row must
// stay last.
const MemberRow s_aInfoMembers[] = {
    {ClassLib::memberField, L"m_nFlags", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"m_nLoopStart", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"m_nLoopEnd", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberTextField, L"m_strTitle", nullptr, nullptr, nullptr, 0, 0, 0, L""},
    {ClassLib::memberTextField, L"m_strPlayer", nullptr, nullptr, nullptr, 0, 0, 0, L""},
    {ClassLib::memberTextField, L"m_strComposer", nullptr, nullptr, nullptr, 0, 0, 0, L""},
    {ClassLib::memberTextField, L"m_strArranger", nullptr, nullptr, nullptr, 0, 0, 0, L""},
    INFO_CONSTANT("flagLoopStart", KGLMediaOptionalInfo::flagLoopStart),
    INFO_CONSTANT("flagLoopEnd", KGLMediaOptionalInfo::flagLoopEnd),
    INFO_CONSTANT("flagTitle", KGLMediaOptionalInfo::flagTitle),
    INFO_CONSTANT("flagVocalPlayer", KGLMediaOptionalInfo::flagVocalPlayer),
    INFO_CONSTANT("flagComposer", KGLMediaOptionalInfo::flagComposer),
    INFO_CONSTANT("flagArranger", KGLMediaOptionalInfo::flagArranger),
    ClassLib::MembersEnd(),
};

// Scripts call the methods by these exact names, so the spelling getAudioOptinalInfo has to stay.
// The parameter text must also agree with the argument indexes the natives use.
const MemberRow s_aAudioInputMembers[] = {
    STREAM_METHOD("getAudioFormat", "boolean", "SoundPlayer.Format fmt", &GetAudioFormat, 0),
    STREAM_METHOD("getAudioOptinalInfo", "boolean", "MediaOptionalInfo optinf", s_pfnAudioInfo, 0),
    STREAM_METHOD("getAudioLength", "long", "", s_pfnAudioLength, kConst),
    STREAM_METHOD("readAudio", "int", "Uint8Pointer buf, int nSamples", &ReadAudio, 0),
    STREAM_METHOD("seekAudio", "boolean", "long nSamples", s_pfnSeekAudio, 0),
    ClassLib::MembersEnd(),
};

// The defaults in the text have their counterparts in PrepareAudio: -1 for the argument at index
// 1, and a null record at index 2.
const MemberRow s_aAudioOutputMembers[] = {
    STREAM_METHOD("prepareAudio", "boolean",
                  "SoundPlayer.Format fmt, long nSamples = -1, MediaOptionalInfo optinf = null", &PrepareAudio, 0),
    STREAM_METHOD("writeAudio", "int", "Uint8Pointer buf, int nSamples", &WriteAudio, 0),
    ClassLib::MembersEnd(),
};

// Length and duration are separate getters over the same LengthOf template; the position given to
// seekFrame is declared in frames, while seekAudio declares samples.
const MemberRow s_aVideoInputMembers[] = {
    STREAM_METHOD("getImageFormat", "boolean", "Image.BufferInfo fmt", &GetImageFormat, 0),
    STREAM_METHOD("getVideoOptinalInfo", "boolean", "MediaOptionalInfo optinf", s_pfnVideoInfo, 0),
    STREAM_METHOD("getVideoLength", "long", "", s_pfnVideoLength, kConst),
    STREAM_METHOD("getVideoDuration", "long", "", s_pfnVideoDuration, kConst),
    STREAM_METHOD("readFrame", "boolean", "Image img", &ReadFrame, 0),
    STREAM_METHOD("seekFrame", "boolean", "long nFrames", s_pfnSeekFrame, 0),
    ClassLib::MembersEnd(),
};

// Only optinf has a default, so a script is expected to give both the frame count and the
// duration.
const MemberRow s_aVideoOutputMembers[] = {
    STREAM_METHOD("prepareVideo", "boolean",
                  "Image.BufferInfo fmt, long nFrames, long nDuration, MediaOptionalInfo optinf = null", &PrepareVideo,
                  0),
    STREAM_METHOD("writeFrame", "boolean", "Image img", &WriteFrame, 0),
    ClassLib::MembersEnd(),
};

#undef INFO_CONSTANT
#undef STREAM_METHOD

} // namespace

// MediaOptionalInfo --------------------------------------------------------------------

VNMediaOptionalInfoClass::VNMediaOptionalInfoClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"MediaOptionalInfo", 0)
{}

VNMediaOptionalInfoClass::~VNMediaOptionalInfoClass() {}

// The same rows feed the record template and then the class members, so a field added to the table
// appears in both.
void VNMediaOptionalInfoClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeRecordTemplate(pContext, this, s_aInfoMembers);
    ClassLib::DefineMemberRows(pContext, this, s_aInfoMembers);
}

// Each value already in info is handed over as the default, so a member the object cannot supply
// leaves that part of the record as it was. pObject must not be null; InfoArgument tests for that
// before it calls.
void VNMediaOptionalInfoClass::ReadInfo(VNContext *pContext, VNObject *pObject, KGLMediaOptionalInfo &info)
{
    VNContext::QuietScope quiet(pContext);
    info.m_nFlags = pObject->GetIntegerMember(pContext, L"m_nFlags", info.m_nFlags);
    info.m_nLoopStart = pObject->GetIntegerMember(pContext, L"m_nLoopStart", info.m_nLoopStart);
    info.m_nLoopEnd = pObject->GetIntegerMember(pContext, L"m_nLoopEnd", info.m_nLoopEnd);
    for (const InfoText &text : s_aInfoTexts)
    {
        // The text is received in a local string because the default points into the very text
        // that is to be replaced; the assignment follows once that pointer is no longer needed.
        KSystem::KString strValue;
        pObject->GetStringMember(strValue, pContext, text.m_pwszName, (info.*text.m_pText).GetTerminatedText());
        info.*text.m_pText = strValue;
    }
}

// Sets all seven members, not just the ones marked in m_nFlags. pObject must not be null, which
// InfoOf has tested before it calls.
void VNMediaOptionalInfoClass::WriteInfo(VNContext *pContext, VNObject *pObject, const KGLMediaOptionalInfo &info)
{
    pObject->SetIntegerMember(pContext, L"m_nFlags", info.m_nFlags);
    pObject->SetIntegerMember(pContext, L"m_nLoopStart", info.m_nLoopStart);
    pObject->SetIntegerMember(pContext, L"m_nLoopEnd", info.m_nLoopEnd);
    for (const InfoText &text : s_aInfoTexts)
    {
        // A copy: the record is const and its texts hand out terminated
        // text only from a buffer of their own.
        KSystem::KString strValue(info.*text.m_pText);
        const wchar_t *pwszValue = strValue.GetTerminatedText();
        // A text may have no buffer and then gives a null pointer; it is replaced by an empty
        // text, so SetStringMember does not receive null.
        pObject->SetStringMember(pContext, text.m_pwszName, pwszValue != nullptr ? pwszValue : L"");
    }
}

// The stream classes -------------------------------------------------------------------

#define VN_IMPLEMENT_MEDIA_STREAM_CLASS(name, scriptName, Engine, rows)                                                \
    name::name(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, scriptName) {}                             \
    name::~name() {}                                                                                                   \
    void name::DefineMembers(VNContext *pContext)                                                                      \
    {                                                                                                                  \
        ClassLib::MakeNativeTemplate(pContext, this);                                                                  \
        ClassLib::DefineMemberRows(pContext, this, rows);                                                              \
    }                                                                                                                  \
    bool name::IsNativeOfClass(NSLObject *pObject)                                                                     \
    {                                                                                                                  \
        return KSystem::TypedCast<Engine>(pObject) != nullptr;                                                         \
    }

// The engine type named here must be the one the matching lookup function asks for:
// IsNativeOfClass accepts just the objects that cast to it, and the natives in the rows work on
// that same type. Each line also ties the rows to the class through DefineMembers.
VN_IMPLEMENT_MEDIA_STREAM_CLASS(VNAudioInputStreamClass, c_wszAudioInput, KGLAudioInputStream, s_aAudioInputMembers)
VN_IMPLEMENT_MEDIA_STREAM_CLASS(VNAudioOutputStreamClass, c_wszAudioOutput, KGLAudioOutputStream, s_aAudioOutputMembers)
VN_IMPLEMENT_MEDIA_STREAM_CLASS(VNVideoInputStreamClass, c_wszVideoInput, KGLVideoInputStream, s_aVideoInputMembers)
VN_IMPLEMENT_MEDIA_STREAM_CLASS(VNVideoOutputStreamClass, c_wszVideoOutput, KGLVideoOutputStream, s_aVideoOutputMembers)

#undef VN_IMPLEMENT_MEDIA_STREAM_CLASS

VNClass *MakeMediaOptionalInfoClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNMediaOptionalInfoClass(pMetaclass);
}

// Makes the class object only and opens no stream. The methods work on an object that already
// holds an engine stream, which they take from this.
VNClass *MakeAudioInputStreamClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNAudioInputStreamClass(pMetaclass);
}

VNClass *MakeAudioOutputStreamClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNAudioOutputStreamClass(pMetaclass);
}

VNClass *MakeVideoInputStreamClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNVideoInputStreamClass(pMetaclass);
}

// Like the other four makers it leaves the machine argument unused and returns a new class object
// to the caller; the members are added when DefineMembers runs, not here.
VNClass *MakeVideoOutputStreamClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNVideoOutputStreamClass(pMetaclass);
}

} // namespace Velnor
