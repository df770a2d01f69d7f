/*
 * Exposes the engine's KGLAudioPlayer to scripts as the class AudioPlayer. The constructor
 * attaches a new player to the script object; the other instance natives fetch it through
 * ThisPlayer, convert the arguments, make one engine call and turn the result into a script value.
 * Engine status 0 becomes true, and a player that cannot be fetched gives null. Calls that pass
 * channel volumes share one argument check and a fixed buffer of kMaxChannels floats. The line
 * volume natives are static and need no player. DefineMembers installs all of this from the member
 * table.
 */
#include "velnor/classlib/vn_audio_player_class.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"

// Pairs with NSL_DECLARE_RUNTIME_CLASS in the class body; the second name has to stay the actual
// base class.
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNAudioPlayerClass, Velnor::RGenericNativeObjectClass)

namespace Velnor {

using KovaraGL::KGLAudioPlayer;
using KovaraGL::KGLAudioPlayerInterface;

namespace {

using ClassLib::IntegerArgument;
using ClassLib::MemberRow;
using ClassLib::NewLongValue;

const wchar_t c_wszAudioPlayer[] = L"AudioPlayer";

// The single way from a script object to its engine player. The result can be null, so each caller
// tests it before use.
KGLAudioPlayer *ThisPlayer(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLAudioPlayer>(pContext, pThis, c_wszAudioPlayer);
}

// Creates the player only once the native object is known to exist, so nothing is allocated that
// has no holder. Until this has run, ThisPlayer has no player to find.
VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszAudioPlayer);
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KGLAudioPlayerInterface *>(new KGLAudioPlayer()));
    return nullptr;
}

// Returns true when the engine reports 0. A missing path becomes the empty string and missing
// flags become 0, so both still reach the engine, which decides the outcome.
VNObject *Open(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    KSystem::KString strPath;
    args.GetStringAt(strPath, 0, L"");
    // The pointer may refer to the string's own buffer, so strPath has to outlive the Open call. A
    // null text is replaced by an empty one below, so the engine is not handed a null path.
    const wchar_t *pwszPath = strPath.GetTerminatedText();
    return pContext->NewBoolean(
        pPlayer->Open(pwszPath != nullptr ? pwszPath : L"", IntegerArgument(args, 1, 0), nullptr) == 0);
}

// The file stays referenced by this for as long as this lives, since the
// player reads it without owning it.
VNObject *Create(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    // A missing argument, or an object that does not hold a file, ends here as false, before the
    // player is touched.
    KSystem::KFileInterface *pFile = KSystem::TypedCast<KSystem::KFileInterface>(args.GetNativeObjectAt(0));
    if (pFile == nullptr)
        return pContext->NewBoolean(false);
    if (pPlayer->OpenFile(pFile, false, IntegerArgument(args, 1, 0)) != 0)
        return pContext->NewBoolean(false);
    // The reference is added only after the engine accepted the file, so a failed call does not
    // keep it alive. It is the script object from argument 0 that is referenced, not the bare
    // pFile, because that object holds the file.
    if (VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pThis->Dereference()))
        pNative->AddReferencedObject(args.GetObjectAt(0));
    return pContext->NewBoolean(true);
}

// The clone is handed over to a new AudioPlayer script object, which owns it from then on. When
// the engine makes no clone the script receives null, not an empty player.
VNObject *ClonePlayer(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    KGLAudioPlayerInterface *pClone = pPlayer->ClonePlayer();
    return pClone != nullptr ? ClassLib::WrapOwnedObject(pContext, c_wszAudioPlayer, pClone) : nullptr;
}

// Adapts an engine operation without arguments to the native signature. The member pointer is a
// template argument, so each instantiation is an ordinary function whose address fits in the
// member table. Status 0 becomes true and any other value false, so scripts do not see the
// engine's error code.
template <int (KGLAudioPlayer::*Operation)()>
VNObject *StatusOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? pContext->NewBoolean((pPlayer->*Operation)() == 0) : nullptr;
}

// Passes a bool through unchanged, where StatusOf compares with 0. The pointer types keep the two
// apart: a function returning an int status cannot instantiate this template, so a result cannot
// be inverted by choosing the wrong adapter.
template <bool (KGLAudioPlayer::*Query)()>
VNObject *BooleanOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? pContext->NewBoolean((pPlayer->*Query)()) : nullptr;
}

// Takes only functions returning int64_t, which keeps lengths and positions beyond 32 bits whole
// up to NewLongValue.
template <int64_t (KGLAudioPlayer::*Query)()>
VNObject *LongOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? NewLongValue(pContext, (pPlayer->*Query)()) : nullptr;
}

// For engine calls without a result. The script gets null whether or not there was a player, so it
// cannot tell the two cases apart.
template <void (KGLAudioPlayer::*Command)()>
VNObject *CommandOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis))
        (pPlayer->*Command)();
    return nullptr;
}

// The flags default to 0 here as well as in the member table's parameter text; the two have to be
// changed together.
VNObject *Play(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    return pContext->NewBoolean(pPlayer->Play(IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0)) ==
                                0);
}

// Called without arguments this turns looping on and passes -1 for both start and end. The same
// three defaults stand in the member table, and setLoop(false) also passes the two -1 values
// along.
VNObject *SetLoop(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    VNContext::KArgList args(ppArguments, nArguments);
    const bool bLoop = args.GetBooleanAt(0, true);
    return pContext->NewBoolean(pPlayer->SetLoop(bLoop, IntegerArgument(args, 1, -1), IntegerArgument(args, 2, -1)) ==
                                0);
}

// Fills the caller's array in place and returns only success or failure. The false at the end lets
// any script object stand in for the array, not just a VNArray. With a count of 2, elements 0 and
// 1 are written; a count of 33 is refused with false.
VNObject *GetVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    return VNAudioPlayerClass::GetChannelVolumes(pContext, pPlayer, VNContext::KArgList(ppArguments, nArguments),
                                                 false);
}

// Copies the elements to a local buffer before the engine call. An array holding only 0.5 with a
// count of 2 sends 0.5 and 0, since a missing element reads as 0.
VNObject *SetVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    return VNAudioPlayerClass::SetChannelVolumes(pContext, pPlayer, VNContext::KArgList(ppArguments, nArguments),
                                                 false);
}

// The value is made with NewLongValue although the member table declares the result as int.
VNObject *GetSampleFrequency(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? NewLongValue(pContext, pPlayer->GetSampleFrequency()) : nullptr;
}

// Gives no status back to the script. A missing argument passes position 0.
VNObject *SeekPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis))
        pPlayer->SeekPosition(IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0));
    return nullptr;
}

// A missing or null array does nothing; so does a channel count outside 0
// to 32.
VNObject *BeginFadeVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    VNContext::KArgList args(ppArguments, nArguments);
    uint32_t nChannels = 0;
    // A null player and refused channel arguments both end as a null array, so the one test below
    // covers every way out. ChannelArguments is not reached without a player.
    VNObject *pArray = pPlayer != nullptr ? VNAudioPlayerClass::ChannelArguments(args, false, &nChannels) : nullptr;
    if (pArray == nullptr)
        return nullptr;
    // The fixed size is enough because ChannelArguments has already limited nChannels to
    // kMaxChannels. Entries past nChannels stay 0.
    float aVolumes[VNAudioPlayerClass::kMaxChannels] = {};
    VNAudioPlayerClass::ReadChannelVolumes(pContext, pArray, nChannels, aVolumes);
    pPlayer->BeginFadeVolume(aVolumes, nChannels, (uint32_t)args.GetIntegerAt(2, 0));
    return nullptr;
}

// Kept apart from setVolumeLineMask's native because it returns a value; the mask goes out as a
// long, so its top bit does not make it negative if the engine's value is unsigned.
VNObject *GetVolumeLineMask(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? NewLongValue(pContext, pPlayer->GetVolumeLineMask()) : nullptr;
}

// The mask operations of the engine keep bits 0 and 1 and take a line AND 31.
template <void (KGLAudioPlayer::*Change)(uint32_t)>
VNObject *ChangeMask(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // One adapter serves both meanings of the argument: a whole mask for setVolumeLineMask, a line
    // number for setVolumeLine and resetVolumeLine. The cast keeps the low 32 bits, and a missing
    // argument passes 0.
    if (KGLAudioPlayer *pPlayer = ThisPlayer(pContext, pThis))
        (pPlayer->*Change)((uint32_t)IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0));
    return nullptr;
}

// Static, so neither this nor a player is looked up, and the volume belongs to the line, not to
// one AudioPlayer. A missing volume passes 0.0.
VNObject *SetLineVolume(VNContext *, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList args(ppArguments, nArguments);
    KGLAudioPlayer::SetLineVolume((uint32_t)IntegerArgument(args, 0, 0), args.GetNumberAt(1, 0.0));
    return nullptr;
}

// Returns a number rather than a long so that fractional volumes survive. Like SetLineVolume it
// works before any player has been constructed.
VNObject *GetLineVolume(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return pContext->NewNumber(
        KGLAudioPlayer::GetLineVolume((uint32_t)IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0)));
}

// The row macros fill the same nine MemberRow slots in order; a constant uses the seventh for its
// value and has no native. L##name makes a wide literal by pasting, so the argument must be a
// string literal written at the point of use.
#define AUDIO_CONSTANT(name, value)                                                                                    \
    {                                                                                                                  \
        ClassLib::memberInteger, L##name, nullptr, nullptr, nullptr, 0, value, 0, nullptr                              \
    }
// The result type is pasted as text as well. An empty parameter list has to be written as "",
// which becomes L"".
#define AUDIO_METHOD(name, result, params, native, flags)                                                              \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, native, flags, 0, 0, nullptr                            \
    }
// Differs from AUDIO_METHOD in the kind and in the null result type; the natives used with it
// return null.
#define AUDIO_PROCEDURE(name, params, native, flags)                                                                   \
    {                                                                                                                  \
        ClassLib::memberProcedure, L##name, nullptr, L##params, native, flags, 0, 0, nullptr                           \
    }

// Given to isVolumeFading and getVolumeLineMask in the table below.
constexpr uint32_t kConst = ClassLib::kConstMethod;

// The constants take their values straight from the engine's enumerators, so scripts follow any
// change there. Defaults in the parameter texts repeat those in the natives. The constructor and
// the static rows are written out because no macro covers their kinds, and MembersEnd closes the
// table, which is passed on without a length.
const MemberRow s_aAudioMembers[] = {
    AUDIO_CONSTANT("modeOpenAuto", KGLAudioPlayerInterface::modeOpenAuto),
    AUDIO_CONSTANT("modeOpenStatic", KGLAudioPlayerInterface::modeOpenStatic),
    AUDIO_CONSTANT("modeOpenAutoStatic", KGLAudioPlayerInterface::modeOpenAutoStatic),
    AUDIO_CONSTANT("modeOpenDynamicOnMemory", KGLAudioPlayerInterface::modeOpenDynamicOnMemory),
    AUDIO_CONSTANT("modeOpenDynamicRead", KGLAudioPlayerInterface::modeOpenDynamicRead),
    AUDIO_CONSTANT("modeOpenMask", KGLAudioPlayerInterface::modeOpenMask),
    AUDIO_CONSTANT("lineTotal", KGLAudioPlayer::lineTotal),
    AUDIO_CONSTANT("lineTotal2nd", KGLAudioPlayer::lineTotal2nd),
    AUDIO_CONSTANT("lineComposition", KGLAudioPlayer::lineComposition),
    AUDIO_CONSTANT("lineSystem", KGLAudioPlayer::lineSystem),
    AUDIO_CONSTANT("lineMusic", KGLAudioPlayer::lineMusic),
    AUDIO_CONSTANT("lineSound", KGLAudioPlayer::lineSound),
    AUDIO_CONSTANT("lineVoice", KGLAudioPlayer::lineVoice),
    AUDIO_CONSTANT("lineUserFirst", KGLAudioPlayer::lineUserFirst),
    AUDIO_CONSTANT("lineCount", KGLAudioPlayer::lineCount),
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
    AUDIO_METHOD("open", "boolean", "String path, long nFlags = 0", &Open, 0),
    AUDIO_METHOD("create", "boolean", "RandomAccessFile file, long nFlags = 0", &Create, 0),
    AUDIO_METHOD("clonePlayer", "AudioPlayer", "", &ClonePlayer, 0),
    AUDIO_METHOD("close", "boolean", "", &StatusOf<&KGLAudioPlayer::Close>, 0),
    AUDIO_METHOD("play", "boolean", "long nFlags = 0", &Play, 0),
    AUDIO_METHOD("stop", "boolean", "", &StatusOf<&KGLAudioPlayer::Stop>, 0),
    AUDIO_METHOD("setLoop", "boolean", "boolean flagLoop = true, long nStart = -1, long nEnd = -1", &SetLoop, 0),
    AUDIO_METHOD("pause", "boolean", "", &StatusOf<&KGLAudioPlayer::Pause>, 0),
    AUDIO_METHOD("restart", "boolean", "", &StatusOf<&KGLAudioPlayer::Restart>, 0),
    AUDIO_METHOD("getVolume", "boolean", "float[] pVolumes, int nChannels", &GetVolume, 0),
    AUDIO_METHOD("setVolume", "boolean", "float[] pVolumes, int nChannels", &SetVolume, 0),
    AUDIO_METHOD("isPlaying", "boolean", "", &BooleanOf<&KGLAudioPlayer::IsPlaying>, 0),
    AUDIO_METHOD("isPaused", "boolean", "", &BooleanOf<&KGLAudioPlayer::IsPaused>, 0),
    AUDIO_METHOD("getSampleFrequency", "int", "", &GetSampleFrequency, 0),
    AUDIO_METHOD("getTotalLength", "long", "", &LongOf<&KGLAudioPlayer::GetTotalLength>, 0),
    AUDIO_METHOD("getPosition", "long", "", &LongOf<&KGLAudioPlayer::GetPosition>, 0),
    AUDIO_PROCEDURE("seekPosition", "long nPos", &SeekPosition, 0),
    AUDIO_PROCEDURE("beginFadeVolume", "float[] pVolumes, int nChannels, int msecDuration", &BeginFadeVolume, 0),
    AUDIO_METHOD("isVolumeFading", "boolean", "", &BooleanOf<&KGLAudioPlayer::IsVolumeFading>, kConst),
    AUDIO_PROCEDURE("cancelFadeVolume", "", &CommandOf<&KGLAudioPlayer::CancelFadeVolume>, 0),
    AUDIO_PROCEDURE("flushFadeVolume", "", &CommandOf<&KGLAudioPlayer::FlushFadeVolume>, 0),
    AUDIO_METHOD("getVolumeLineMask", "long", "", &GetVolumeLineMask, kConst),
    AUDIO_PROCEDURE("setVolumeLineMask", "long maskLines", &ChangeMask<&KGLAudioPlayer::SetVolumeLineMask>, 0),
    AUDIO_PROCEDURE("setVolumeLine", "int iLine", &ChangeMask<&KGLAudioPlayer::SetVolumeLine>, 0),
    AUDIO_PROCEDURE("resetVolumeLine", "int iLine", &ChangeMask<&KGLAudioPlayer::ResetVolumeLine>, 0),
    {ClassLib::memberStatic, L"setLineVolume", nullptr, L"int iLine, double volume", &SetLineVolume, 0, 0, 0, nullptr},
    {ClassLib::memberStatic, L"getLineVolume", L"double", L"int iLine", &GetLineVolume, 0, 0, 0, nullptr},
    ClassLib::MembersEnd(),
};

#undef AUDIO_PROCEDURE
#undef AUDIO_METHOD
#undef AUDIO_CONSTANT

} // namespace

// Only the name is set here; the members appear once DefineMembers has run.
VNAudioPlayerClass::VNAudioPlayerClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszAudioPlayer) {}

VNAudioPlayerClass::~VNAudioPlayerClass() {}

// Prepares the native template first and then enters the rows of the table into the class.
void VNAudioPlayerClass::DefineMembers(VNContext *pContext)
{
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aAudioMembers);
}

// Tests for the same type that ThisPlayer asks for, so an object accepted here is one the instance
// natives can work with.
bool VNAudioPlayerClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLAudioPlayer>(pObject) != nullptr;
}

// On refusal *pnChannels is left as it was, which is why callers start it at 0. A count of 0 with
// an array present is accepted.
VNObject *VNAudioPlayerClass::ChannelArguments(const VNContext::KArgList &args, bool bArrayOnly, uint32_t *pnChannels)
{
    VNObject *pArray = args.GetObjectAt(0);
    const int64_t nChannels = IntegerArgument(args, 1, 0);
    // The range is checked while the count is still 64 bits wide. Narrowing first would let
    // 4294967298 pass as 2; checked this way it is refused.
    if (pArray == nullptr || (bArrayOnly && KSystem::TypedCast<VNArray>(pArray) == nullptr) || nChannels < 0 ||
        nChannels > kMaxChannels)
        return nullptr;
    *pnChannels = (uint32_t)nChannels;
    return pArray;
}

// Does no bounds check of its own: pVolumes must have room for nChannels floats, which callers
// ensure by taking the count from ChannelArguments.
void VNAudioPlayerClass::ReadChannelVolumes(VNContext *pContext, VNObject *pArray, uint32_t nChannels, float *pVolumes)
{
    for (uint32_t i = 0; i < nChannels; i++)
        pVolumes[i] = (float)pArray->GetNumberElement(pContext, i, 0.0);
}

// Hands a new class object to the caller; the machine is not needed to build it.
VNClass *MakeAudioPlayerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNAudioPlayerClass(pMetaclass);
}

} // namespace Velnor
