/*
 * Connects a script sound player with the engine's player in both directions. Script calls fetch
 * the engine player from this, convert their arguments and mostly turn an engine status of 0 into
 * true. Engine events come back through the nested listener, which wraps the player and calls the
 * script's handler on an engine thread, where errors must be dealt with on the spot. The nested
 * format is a plain script record, copied into the engine's structure on opening and read afresh
 * by its unit conversions. The player's script object holds a reference to its listener, which
 * keeps that listener alive while the engine may call it.
 */
#include "velnor/classlib/vn_sound_player_class.h"

#include "common/kovara/ksys_trace.h"
#include "velnor/classlib/vn_audio_player_class.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_generic_object.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSoundPlayerClass, Velnor::RGenericNativeObjectClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSoundPlayerClass::Listener, Velnor::VNSpriteListenerBase,
                            KovaraGL::KGLSoundPlayerListener)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSoundPlayerClass::ListenerClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNSoundPlayerClass::FormatClass, Velnor::VNClass)

namespace Velnor {

using KovaraGL::KGLSoundFormat;
using KovaraGL::KGLSoundPlayer;
using KovaraGL::KGLSoundPlayerInterface;

namespace {

using ClassLib::IntegerArgument;
using ClassLib::MemberRow;
using ClassLib::NewLongValue;

const wchar_t c_wszSoundPlayer[] = L"SoundPlayer";

// Asks for the interface and not for KGLSoundPlayer, so players of another implementation that the
// engine passes to a listener work too. The callers test for null before they use the result.
KGLSoundPlayerInterface *ThisPlayer(VNContext *pContext, VNObject *pThis)
{
    return ClassLib::GetThisObject<KGLSoundPlayerInterface>(pContext, pThis, c_wszSoundPlayer);
}

VNObject *Construct(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, c_wszSoundPlayer);
    // Attached as the interface, which is the type that ThisPlayer and IsNativeOfClass look for.
    if (pNative != nullptr)
        pNative->AttachObject(static_cast<KGLSoundPlayerInterface *>(new KGLSoundPlayer()));
    return nullptr;
}

VNObject *Open(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    KGLSoundFormat format = {};
    // A null format is answered with false before the engine is asked. Members missing from the
    // format do not fail here: they arrive as 0, and the engine's status decides.
    if (!VNSoundPlayerClass::ReadFormat(pContext, VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0), format))
        return pContext->NewBoolean(false);
    return pContext->NewBoolean(pPlayer->Open(format) == 0);
}

// The sound bytes of a "Uint8Pointer ptrSound, int nBytes" call: the
// address, and the count clipped to the bytes behind the pointer so that
// the engine never reads past the array buffer.  Null for an unusable
// pointer or a negative count.
const void *SoundBytes(const VNContext::KArgList &args, uint32_t *pnBytes)
{
    uint32_t nBehind = 0;
    const void *pData = args.GetTypedArrayAt(0, &nBehind);
    // Held in 64 bits until it is clipped, so a huge count is cut down and not wrapped:
    // 0x100000010 with 4096 bytes behind the pointer gives 4096, where a 32-bit value would have
    // become 16.
    const int64_t nBytes = IntegerArgument(args, 1, 0);
    // On this path *pnBytes is not written. The callers therefore start it at 0 and test the
    // pointer before they use the count.
    if (pData == nullptr || nBytes < 0)
        return nullptr;
    *pnBytes = (uint32_t)std::min<int64_t>(nBytes, nBehind);
    return pData;
}

VNObject *WriteStatic(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    uint32_t nBytes = 0;
    const void *pData = SoundBytes(VNContext::KArgList(ppArguments, nArguments), &nBytes);
    // An unusable pointer gives false without an engine call. A count of 0 with a good pointer is
    // still passed on.
    return pContext->NewBoolean(pData != nullptr && pPlayer->WriteStatic(pData, nBytes) == 0);
}

VNObject *PrepareStream(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    // The fallback 0 matches the default in the script signature.
    const uint32_t nBytes = (uint32_t)VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0);
    return pContext->NewBoolean(pPlayer->PrepareStream(nBytes) == 0);
}

VNObject *Write(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    uint32_t nBytes = 0;
    const void *pData = SoundBytes(VNContext::KArgList(ppArguments, nArguments), &nBytes);
    // Returns the engine's own result as a number, not a status turned into a boolean. An unusable
    // pointer counts as 0, so a script cannot tell it from a write that the engine answered with
    // 0.
    return NewLongValue(pContext, pData != nullptr ? (int64_t)pPlayer->Write(pData, nBytes) : 0);
}

VNObject *Play(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    // The flags reach the engine as given, or as 0 when the call leaves them out.
    return pContext->NewBoolean(pPlayer->Play(IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0)) ==
                                0);
}

// Makes one native for each engine operation that takes no argument and returns a status, such as
// Stop or Close. The operation is a template argument because a table row holds only a plain
// function pointer. A status of 0 becomes true; without a player the result is null, not false.
template <int (KGLSoundPlayerInterface::*Operation)()>
VNObject *StatusOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? pContext->NewBoolean((pPlayer->*Operation)() == 0) : nullptr;
}

// The counterpart of StatusOf for queries that already answer with a bool. The two must not be
// exchanged: a status of 0 means success and would come out here as false.
template <bool (KGLSoundPlayerInterface::*Query)()>
VNObject *BooleanOf(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    return pPlayer != nullptr ? pContext->NewBoolean((pPlayer->*Query)()) : nullptr;
}

// The volume argument must be a script array.
VNObject *GetVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    // The work is shared with the audio player class; the final true is what demands a script
    // array.
    return VNAudioPlayerClass::GetChannelVolumes(pContext, pPlayer, VNContext::KArgList(ppArguments, nArguments), true);
}

VNObject *SetVolume(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    return VNAudioPlayerClass::SetChannelVolumes(pContext, pPlayer, VNContext::KArgList(ppArguments, nArguments), true);
}

VNObject *GetPlayingPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    // Without a player the result is null, so it cannot be taken for position 0.
    return pPlayer != nullptr ? NewLongValue(pContext, pPlayer->GetPlayingPosition()) : nullptr;
}

VNObject *SeekPosition(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    if (pPlayer == nullptr)
        return nullptr;
    // No range check is made here; a position the engine refuses comes back as false.
    return pContext->NewBoolean(
        pPlayer->SeekPosition(IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0)) == 0);
}

// The engine is told the new listener before the old one's reference goes,
// so it never holds a listener that may already be collected.
VNObject *SetListener(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    KGLSoundPlayerInterface *pPlayer = ThisPlayer(pContext, pThis);
    // The native object is needed besides the player, because it holds the reference that keeps a
    // listener alive.
    VNNativeObject *pNative = pPlayer != nullptr ? KSystem::TypedCast<VNNativeObject>(pThis->Dereference()) : nullptr;
    if (pNative == nullptr)
        return nullptr;
    VNObject *pCurrent = nullptr;
    // Finds the listener set earlier by its type, since no separate field remembers it. The search
    // stops at the first match, which is enough as long as listeners are referenced only through
    // this function, where each call drops the one it found.
    for (uint32_t i = 0; i < pNative->GetReferencedCount() && pCurrent == nullptr; i++)
    {
        VNObject *pEntry = pNative->GetReferencedAt(i);
        if (KSystem::TypedCast<VNSoundPlayerClass::Listener>(pEntry) != nullptr)
            pCurrent = pEntry;
    }
    // A null argument, or an object that is not a Listener, gives null here. The engine is then
    // told to use no listener and the old reference still goes, which is how a script switches
    // events off.
    VNSoundPlayerClass::Listener *pListener =
        KSystem::TypedCast<VNSoundPlayerClass::Listener>(VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0));
    pPlayer->SetListener(pListener);
    // Listener is both a script object and an engine listener; the cast picks the script side,
    // which is the one the reference list holds.
    if (pListener != nullptr)
        pNative->AddReferencedObject(static_cast<VNGenericObject *>(pListener));
    if (pCurrent != nullptr)
        pNative->RemoveReferencedObject(pCurrent);
    return nullptr;
}

// Format -------------------------------------------------------------------------------

// The members of this the conversions need, 0 when missing.
int64_t FormatMember(VNContext *pContext, VNObject *pThis, const wchar_t *pwszName)
{
    // Read from the script object at the time of the call, so a value the script has just changed
    // counts at once. A missing object also gives 0, which Divide turns into a result of 0 when it
    // ends up as the divisor.
    int64_t nValue = 0;
    VNObject *pObject = pThis != nullptr ? pThis->Dereference() : nullptr;
    if (pObject == nullptr || !ClassLib::ReadIntegerMember(pContext, pObject, pwszName, &nValue))
        return 0;
    return nValue;
}

// Products wrap in 64 bits as the engine's integers do, and a division by
// -1 is a negation: neither may trap on INT64_MIN.
int64_t Multiply(int64_t a, int64_t b)
{
    // Unsigned multiplication wraps by definition, whereas signed overflow would be undefined
    // behaviour.
    return (int64_t)((uint64_t)a * (uint64_t)b);
}

int64_t Divide(int64_t n, int64_t d)
{
    // A format with no channels, bits or frequency set would divide by zero; its conversions
    // answer 0 instead.
    if (d == 0)
        return 0;
    // Negated as unsigned, so INT64_MIN comes back as itself, where n / d would overflow.
    if (d == -1)
        return (int64_t)(0 - (uint64_t)n);
    return n / d;
}

int64_t ArgumentOf(VNObject **ppArguments, uint32_t nArguments)
{
    return IntegerArgument(VNContext::KArgList(ppArguments, nArguments), 0, 0);
}

VNObject *SamplesToBytes(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    const int64_t nBlockBits =
        Multiply(FormatMember(pContext, pThis, L"channels"), FormatMember(pContext, pThis, L"bitsPerSample"));
    // The product is in bits, and the shift by 3 makes bytes of it. With 2 channels of 16 bits,
    // 100 samples are 100 * 32 = 3200 bits, or 400 bytes. Shifting last keeps formats with less
    // than a byte per sample right: 3 samples of 4 bits are 12 bits, giving 1 whole byte.
    return NewLongValue(pContext, Multiply(ArgumentOf(ppArguments, nArguments), nBlockBits) >> 3);
}

VNObject *BytesToSamples(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    const int64_t nBlockBits =
        Multiply(FormatMember(pContext, pThis, L"channels"), FormatMember(pContext, pThis, L"bitsPerSample"));
    // The bytes are turned into bits before the division, so the block size never has to be
    // rounded to bytes. A partial sample is dropped: at 32 bits per block, 402 bytes are 3216 bits
    // and give 100 samples.
    return NewLongValue(pContext, Divide(Multiply(ArgumentOf(ppArguments, nArguments), 8), nBlockBits));
}

VNObject *SamplesToMilliSec(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // Multiplying first keeps the part below a second: 22050 samples at 44100 give 22050000 /
    // 44100 = 500, while dividing first would give 0.
    return NewLongValue(pContext, Divide(Multiply(ArgumentOf(ppArguments, nArguments), 1000),
                                         FormatMember(pContext, pThis, L"frequency")));
}

VNObject *MilliSecToSamples(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // The divisor is the constant 1000, so a plain division cannot trap and Divide is not needed.
    // Fractions are dropped: 10 ms at 44100 are 441 samples, but 1 ms is 44.
    return NewLongValue(
        pContext, Multiply(ArgumentOf(ppArguments, nArguments), FormatMember(pContext, pThis, L"frequency")) / 1000);
}

// The default body of a listener's onStream, so a script class that does not override it can still
// be called.
VNObject *DoNothing(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

// Fills a method row whose last three entries are unused. The L## pasting makes wide strings of
// the arguments, so the name, result and parameters must be written as plain string literals.
#define SOUND_METHOD(name, result, params, native, flags)                                                              \
    {                                                                                                                  \
        ClassLib::memberMethod, L##name, L##result, L##params, native, flags, 0, 0, nullptr                            \
    }

constexpr uint32_t kConst = ClassLib::kConstMethod;

// The integer row gives scripts the engine's own PCM value for the format member, so the two
// cannot drift apart. Rows marked kConst only ask the player for something.
const MemberRow s_aSoundMembers[] = {
    {ClassLib::memberInteger, L"formatSoundLinearPCM", nullptr, nullptr, nullptr, 0, KGLSoundFormat::formatPCM, 0,
     nullptr},
    {ClassLib::memberConstructor, nullptr, nullptr, L"", &Construct, 0, 0, 0, nullptr},
    SOUND_METHOD("open", "boolean", "SoundPlayer.Format fmt", &Open, 0),
    SOUND_METHOD("close", "boolean", "", &StatusOf<&KGLSoundPlayerInterface::Close>, 0),
    SOUND_METHOD("writeStatic", "boolean", "Uint8Pointer ptrSound, int nBytes", &WriteStatic, 0),
    SOUND_METHOD("prepareStream", "boolean", "int nBytes = 0", &PrepareStream, 0),
    SOUND_METHOD("write", "int", "Uint8Pointer ptrSound, int nBytes", &Write, 0),
    SOUND_METHOD("play", "boolean", "long nFlags = 0", &Play, 0),
    SOUND_METHOD("stop", "boolean", "", &StatusOf<&KGLSoundPlayerInterface::Stop>, 0),
    SOUND_METHOD("pause", "boolean", "", &StatusOf<&KGLSoundPlayerInterface::Pause>, 0),
    SOUND_METHOD("restart", "boolean", "", &StatusOf<&KGLSoundPlayerInterface::Restart>, 0),
    SOUND_METHOD("getVolume", "boolean", "float[] volumes, int nChannels", &GetVolume, kConst),
    SOUND_METHOD("setVolume", "boolean", "float[] volumes, int nChannels", &SetVolume, 0),
    SOUND_METHOD("isPlaying", "boolean", "", &BooleanOf<&KGLSoundPlayerInterface::IsPlaying>, kConst),
    SOUND_METHOD("isPaused", "boolean", "", &BooleanOf<&KGLSoundPlayerInterface::IsPaused>, kConst),
    SOUND_METHOD("getPlayingPosition", "long", "", &GetPlayingPosition, kConst),
    SOUND_METHOD("seekPosition", "boolean", "long nPos", &SeekPosition, 0),
    {ClassLib::memberProcedure, L"setListener", nullptr, L"SoundPlayer.Listener listener", &SetListener, 0, 0, 0,
     nullptr},
    ClassLib::MembersEnd(),
};

// FormatMember, ReadFormat and WriteFormat use these four field names as literal strings. A field
// renamed only here would not fail to compile; the conversions would just read it as 0.
const MemberRow s_aFormatMembers[] = {
    {ClassLib::memberField, L"format", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"frequency", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"channels", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    {ClassLib::memberField, L"bitsPerSample", nullptr, nullptr, nullptr, 0, 0, 0, nullptr},
    SOUND_METHOD("samplesToBytes", "long", "long samples", &SamplesToBytes, 0),
    SOUND_METHOD("bytesToSamples", "long", "long bytes", &BytesToSamples, 0),
    SOUND_METHOD("samplesToMilliSec", "long", "long samples", &SamplesToMilliSec, 0),
    SOUND_METHOD("milliSecToSamples", "long", "long millisec", &MilliSecToSamples, 0),
    ClassLib::MembersEnd(),
};

// The single parameter is the player that OnStream adds to the call; the two must be changed
// together.
const MemberRow s_aListenerMembers[] = {
    {ClassLib::memberProcedure, L"onStream", nullptr, L"SoundPlayer player", &DoNothing, 0, 0, 0, nullptr},
    ClassLib::MembersEnd(),
};

#undef SOUND_METHOD

} // namespace

// Listener -----------------------------------------------------------------------------

VNSoundPlayerClass::Listener::Listener(VNClass *pClass, VNVirtualMachine *pMachine)
    : VNSpriteListenerBase(pClass, pMachine)
{}

VNSoundPlayerClass::Listener::~Listener() {}

void VNSoundPlayerClass::Listener::OnStream(KGLSoundPlayerInterface *pPlayer)
{
    // Called on the engine's threads: nothing thrown may leave.
    try
    {
        EventCall call(this, L"onStream");
        // Without a method to call there is nothing to do, and the player is not wrapped for
        // nothing.
        if (!call.HasMethod())
            return;
        // The engine passes its bare interface. Wrapped under the SoundPlayer class name, it can
        // be used by the handler like any other player, for instance to write more sound.
        call.Add(ClassLib::WrapObject(call.GetContext(), c_wszSoundPlayer, pPlayer));
        call.Call();
        VNContext *pContext = call.GetContext();
        // No script caller stands above an engine thread to catch the exception, so it ends here
        // as a trace line. The report is put together before ClearException, while the exception
        // can still be asked for its text.
        if (pContext->HasException())
        {
            KSystem::KString strText;
            // If the exception cannot be turned into text, its class name stands in, so the trace
            // still tells what kind it was.
            if (!pContext->GetException()->ToString(strText))
                strText = pContext->GetException()->GetScriptClassName();
            KSystem::KString strReport(L"SoundPlayer.Listener.onStream: ");
            strReport += strText;
            // The report goes through %s because it holds script text, in which a percent sign
            // must not be read as a format.
            KSystem::Trace("%s\n", strReport.ToMultiByte().GetBuffer());
            pContext->ClearException();
        }
    }
    catch (...)
    {
        // The streaming thread goes on; the next call runs again.
    }
}

// The copy is made with this object's own class, so a listener of a derived script class keeps
// that class. CloneListener does the copying; the false tells it apart from CloneDeep.
VNObject *VNSoundPlayerClass::Listener::Clone(VNContext *pContext)
{
    return CloneListener(pContext, new Listener(GetClass(), pContext->GetVirtualMachine()), false);
}

// Differs from Clone only in the final true, which asks CloneListener for a deep copy.
VNObject *VNSoundPlayerClass::Listener::CloneDeep(VNContext *pContext)
{
    return CloneListener(pContext, new Listener(GetClass(), pContext->GetVirtualMachine()), true);
}

VNSoundPlayerClass::ListenerClass::ListenerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Listener", 0) {}

VNSoundPlayerClass::ListenerClass::~ListenerClass() {}

void VNSoundPlayerClass::ListenerClass::DefineMembers(VNContext *pContext)
{
    // The prototype is a real Listener and not a plain script object, because SetListener accepts
    // nothing else and the engine calls OnStream on it.
    SetPrototypeInstance(new Listener(this, pContext->GetVirtualMachine()));
    ClassLib::DefineMemberRows(pContext, this, s_aListenerMembers);
}

// Format -------------------------------------------------------------------------------

VNSoundPlayerClass::FormatClass::FormatClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Format", 0) {}

VNSoundPlayerClass::FormatClass::~FormatClass() {}

void VNSoundPlayerClass::FormatClass::DefineMembers(VNContext *pContext)
{
    // Both calls get the same table, so the record's template and its defined members cannot
    // disagree.
    ClassLib::MakeRecordTemplate(pContext, this, s_aFormatMembers);
    ClassLib::DefineMemberRows(pContext, this, s_aFormatMembers);
}

// Fails only when there is no object to read, and then leaves format untouched. Values are not
// judged here.
bool VNSoundPlayerClass::ReadFormat(VNContext *pContext, VNObject *pFormat, KGLSoundFormat &format)
{
    VNObject *pObject = pFormat != nullptr ? pFormat->Dereference() : nullptr;
    if (pObject == nullptr)
        return false;
    // Clears whatever the caller had in the structure, so a member that cannot be read ends as 0
    // and not as an old value. This is why the results of the reads below are not looked at.
    format = KGLSoundFormat{};
    ClassLib::ReadField(pContext, pObject, L"format", format.format);
    ClassLib::ReadField(pContext, pObject, L"frequency", format.frequency);
    ClassLib::ReadField(pContext, pObject, L"channels", format.channels);
    ClassLib::ReadField(pContext, pObject, L"bitsPerSample", format.bitsPerSample);
    return true;
}

// The reverse of ReadFormat, with the same four names. It makes no null test and does not
// dereference, so the caller must pass an existing format object.
void VNSoundPlayerClass::WriteFormat(VNContext *pContext, VNObject *pFormat, const KGLSoundFormat &format)
{
    pFormat->SetIntegerMember(pContext, L"format", format.format);
    pFormat->SetIntegerMember(pContext, L"frequency", format.frequency);
    pFormat->SetIntegerMember(pContext, L"channels", format.channels);
    pFormat->SetIntegerMember(pContext, L"bitsPerSample", format.bitsPerSample);
}

// SoundPlayer --------------------------------------------------------------------------

VNSoundPlayerClass::VNSoundPlayerClass(VNClass *pMetaclass) : RGenericNativeObjectClass(pMetaclass, c_wszSoundPlayer) {}

VNSoundPlayerClass::~VNSoundPlayerClass() {}

void VNSoundPlayerClass::DefineMembers(VNContext *pContext)
{
    // The nested classes come before the player's own members, whose signatures name
    // SoundPlayer.Format and SoundPlayer.Listener. Keep this order when adding another nested
    // type.
    ClassLib::DefineNestedClass(pContext, this, L"Format",
                                new FormatClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::DefineNestedClass(pContext, this, L"Listener",
                                new ListenerClass(pContext->GetClassAt(VNContext::classClass)));
    ClassLib::MakeNativeTemplate(pContext, this);
    ClassLib::DefineMemberRows(pContext, this, s_aSoundMembers);
}

// Accepts anything that implements the player interface, in step with ThisPlayer, and not just the
// KGLSoundPlayer that the constructor makes.
bool VNSoundPlayerClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<KGLSoundPlayerInterface>(pObject) != nullptr;
}

// Creates the bare class object; the nested classes and members follow in DefineMembers.
VNClass *MakeSoundPlayerClass(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSoundPlayerClass(pMetaclass);
}

} // namespace Velnor
