/*
 * Lets VM code drive engine sound players and recorders through wrapper objects that hold them. A
 * native finds its object, translates the VM addresses among its arguments and calls the engine,
 * whose answer becomes the native's result; a returned text in place of null reports a bad this or
 * buffer address. A streaming player also calls back: OnStream calls the VM listener, whose code
 * delivers data through the Write native. A thread-local mark set around that callback tells the
 * wrapper's destructor whether the player may be deleted on the current thread.
 */
#include "win32/qvxxs/natives/nxs_sound_objects.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_status.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_thread.h"

#include <cstring>
#include <memory>
#include <new>

// The record names one base only; the listener interface, the second base, appears in the macro's
// base list below.
const NSLRuntimeClass NXSKovara2::SoundPlayerObject::m_RuntimeClass = {
    "NXSKovara2::SoundPlayerObject", &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
// A cast to KGLSoundPlayerInterface is not answered by the wrapper's own chain and goes on to
// m_pPlayer. One VM object therefore serves both the natives written for the engine interface and
// SetListener, which needs the wrapper itself.
NXS_IMPLEMENT_HOLDING_CLASS(NXSKovara2::SoundPlayerObject, m_pPlayer, NXSKovara2::NXSVolatileObject,
                            KovaraGL::KGLSoundPlayerListener)

const NSLRuntimeClass NXSKovara2::SoundRecorderObject::m_RuntimeClass = {
    "NXSKovara2::SoundRecorderObject", &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NXS_IMPLEMENT_HOLDING_CLASS(NXSKovara2::SoundRecorderObject, m_pRecorder, NXSKovara2::NXSVolatileObject)

namespace NXSKovara2 {

bool TranslateSoundBuffer(NXSKovara2Processor::Context *pContext, Address address, uint64_t nBytes, void *&pBuffer)
{
    pBuffer = TranslateArgument(pContext, address, nBytes);
    // A null pointer passes only with size 0: 0 bytes at address 0 give true and a null pBuffer,
    // while 12 bytes there give false. A body must therefore expect null when its size is 0.
    return pBuffer != nullptr || nBytes == 0;
}

// pVolumes must already cover 4 * nCount bytes, writable when bWriteBack is set; nothing is
// translated here. The plain function pointer with a void target lets the templates in the header
// pass a lambda without captures for either engine type.
int CallWithVolumes(void *pVolumes, uint32_t nCount, bool bWriteBack,
                    int (*pfnOperation)(void *pTarget, float *pValues, uint32_t nCount), void *pTarget)
{
    // The engine is still called, so the status is its own; pVolumes may be null here and is not
    // touched.
    if (nCount == 0)
        return pfnOperation(pTarget, nullptr, 0);
    // The nothrow form turns a failed allocation into a status instead of an exception leaving the
    // native. The floats start out uninitialised and are filled by the loop below.
    std::unique_ptr<float[]> values(new (std::nothrow) float[nCount]);
    if (!values)
        return KSystem::statusFailed;
    uint8_t *pBytes = static_cast<uint8_t *>(pVolumes);
    // The copy in is needed for GetVolume too: if the engine fills one of two values, the second
    // goes back as it came instead of as garbage.
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // The bits are moved, not the number converted: bytes 00 00 80 3F give 0x3F800000, which
        // memcpy makes 1.0f, where an assignment would give 1065353216.0f.
        const uint32_t nBits = nsl::GetU32(pBytes + 4 * i);
        memcpy(&values[i], &nBits, 4);
    }
    const int nStatus = pfnOperation(pTarget, values.get(), nCount);
    // Runs whatever the status is; values the operation did not change are written back with the
    // same bits.
    if (bWriteBack)
        for (uint32_t i = 0; i < nCount; ++i)
        {
            uint32_t nBits;
            memcpy(&nBits, &values[i], 4);
            nsl::PutU32(pBytes + 4 * i, nBits);
        }
    return nStatus;
}

bool ReadSoundFormat(NXSKovara2Processor::Context *pContext, Address address, KovaraGL::KGLSoundFormat &format)
{
    // The whole record is translated before a field is set, so format stays untouched on failure.
    const uint8_t *pRecord = static_cast<const uint8_t *>(TranslateArgument(pContext, address, 16));
    if (pRecord == nullptr)
        return false;
    // Four little-endian words at offsets 0, 4, 8 and 12; bytes 80 BB 00 00 at offset 4 give a
    // frequency of 48000. The values are not checked here but go to the engine as read.
    format.format = nsl::GetU32(pRecord);
    format.frequency = nsl::GetU32(pRecord + 4);
    format.channels = nsl::GetU32(pRecord + 8);
    format.bitsPerSample = nsl::GetU32(pRecord + 12);
    return true;
}

namespace {

// The wrapper whose player's callback the calling thread runs, if any.
thread_local const void *t_pCallbackWrapper = nullptr;

// The argument must have been made from a KObject pointer, as DeletePlayerOf does; the void
// pointer of another base could hold a different address.
void DeletePlayerJob(void *pPlayer)
{
    delete static_cast<KSystem::KObject *>(pPlayer);
}

} // namespace

// The former mark is kept so that scopes can nest: if a callback of one player starts another that
// pre-fills on the same thread, the mark changes to the second wrapper and then back to the first.
PlayerCallbackScope::PlayerCallbackScope(const void *pWrapper) : m_pPrevious(t_pCallbackWrapper)
{
    t_pCallbackWrapper = pWrapper;
}

PlayerCallbackScope::~PlayerCallbackScope()
{
    // Uses only the saved value, never the wrapper, which may be gone by now.
    t_pCallbackWrapper = m_pPrevious;
}

void DeletePlayerOf(const void *pWrapper, KSystem::KObject *pPlayer)
{
    if (pPlayer == nullptr)
        return;
    // The wrapper is compared as an address and not dereferenced, so the call is fine from its
    // destructor.
    if (t_pCallbackWrapper != pWrapper)
    {
        delete pPlayer;
        return;
    }
    // Deleted here the player would wait for this very thread, or free
    // what the thread still uses after the callback.
    if (KSystem::KThread::BeginStockThread(&DeletePlayerJob, pPlayer) == nullptr)
        KSystem::Trace("NXSKovara2: a player released inside its own callback is left undeleted\n");
}

int SaveListenerState(NXSVolatileObject *pObject, Address listener, KSystem::KOutputStream *pStream,
                      VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    // The qualified name bypasses virtual dispatch. A plain SaveState call would reach the player
    // object's override, which calls this function again without end.
    if (pObject->NXSVolatileObject::SaveState(pStream, pVM, pContext) != KSystem::statusSuccess)
        return KSystem::statusFailed;
    uint8_t words[8];
    // Offset 0x10 with handle 5 is stored as 10 00 00 00 05 00 00 00; RestoreListenerState reads
    // the words in the same order.
    nsl::PutU32(words, listener.nOffset);
    nsl::PutU32(words + 4, listener.nHandle);
    return Buffer::WriteExactly(pStream, words, sizeof(words)) ? KSystem::statusSuccess : KSystem::statusFailed;
}

int RestoreListenerState(NXSVolatileObject *pObject, Address &listener, KSystem::KInputStream *pStream,
                         VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    if (pObject->NXSVolatileObject::RestoreState(pStream, pVM, pContext) != KSystem::statusSuccess)
        return KSystem::statusFailed;
    uint8_t words[8];
    if (!Buffer::ReadExactly(pStream, words, sizeof(words)))
        return KSystem::statusFailed;
    // Assigned only after both reads succeeded, so the caller's address is unchanged on failure.
    listener = Address{nsl::GetU32(words), nsl::GetU32(words + 4)};
    return KSystem::statusSuccess;
}

uint32_t CallVMListener(VirtualMachine *pVM, Address listener, Address caller, uint32_t nMethod)
{
    StandardVM *pStandard = AsStandardVM(pVM);
    if (IsNullAddress(listener) || pStandard == nullptr)
        return 0;
    // The order is fixed by the called function: first the object it is called on, then the object
    // that calls.
    const uint64_t arguments[2] = {AddressWord(listener), AddressWord(caller)};
    // Only the low 32 bits survive: an answer of 0x100000002 becomes 2.
    return static_cast<uint32_t>(pStandard->CallVirtualPooled(listener, nMethod, arguments, 2));
}

// ---- Sound player object ---------------------------------------------------------

SoundPlayerObject::SoundPlayerObject(VirtualMachine *pVM, KovaraGL::KGLSoundPlayerInterface *pPlayer, bool bOwnsPlayer)
    : m_pVM(pVM), m_pPlayer(pPlayer), m_bOwnsPlayer(bOwnsPlayer), m_listener{0, 0}
{}

SoundPlayerObject::~SoundPlayerObject()
{
    if (m_pPlayer == nullptr)
        return;
    // The player's streaming thread must not call this object any more;
    // it ends with the player.
    if (!IsNullAddress(m_listener))
        m_pPlayer->SetListener(nullptr);
    // An unowned player lives on, merely detached. The pointer passed must be the same
    // SoundPlayerObject address that OnStream gives its scope; a pointer to the listener base may
    // differ and the comparison would miss.
    if (m_bOwnsPlayer)
        DeletePlayerOf(this, m_pPlayer);
}

const wchar_t *SoundPlayerObject::GetVMClassName()
{
    return L"KovaraGL::SoundPlayer";
}

int SoundPlayerObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext)
{
    return SaveListenerState(this, m_listener, pStream, pVM, pContext);
}

int SoundPlayerObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                                    NXSKovara2Processor::Context *pContext)
{
    // Read into a local first, so a failed restore leaves the current listener in place.
    Address listener{0, 0};
    if (RestoreListenerState(this, listener, pStream, pVM, pContext) != KSystem::statusSuccess)
        return KSystem::statusFailed;
    // A factory called without a context left the VM open.
    if (m_pVM == nullptr)
        m_pVM = pVM;
    // Goes through the setter because only that tells the player. It comes after m_pVM is set,
    // since OnStream needs the VM as soon as the player can call.
    SetVMListener(listener);
    return KSystem::statusSuccess;
}

int SoundPlayerObject::OnRestored(VirtualMachine *, NXSKovara2Processor::Context *)
{
    // Nothing is left to do: RestoreState has already installed the listener.
    return KSystem::statusSuccess;
}

Address SoundPlayerObject::SetVMListener(Address listener)
{
    const Address previous = m_listener;
    // Stored before the player is told, so that the first OnStream after installation finds the
    // new address.
    m_listener = listener;
    // Without a player the address is still stored, returned and saved; there is just nothing to
    // call it.
    if (m_pPlayer != nullptr)
        m_pPlayer->SetListener(IsNullAddress(listener) ? nullptr : this);
    return previous;
}

void SoundPlayerObject::OnStream(KovaraGL::KGLSoundPlayerInterface *)
{
    // The engine's listener has no answer: the VM function's result is
    // not used, its data arrives through Write.
    PlayerCallbackScope scope(this);
    // The members are read as arguments before the VM code starts, and the scope's destructor
    // needs none of them. The caller's address is this object's handle with offset 0.
    CallVMListener(m_pVM, m_listener, Address{0, GetHandle()}, 0);
    // The VM code may have released this object: nothing of it is used
    // after the call.
}

// ---- Sound recorder object -------------------------------------------------------

SoundRecorderObject::SoundRecorderObject(KovaraGL::KGLSoundRecorderInterface *pRecorder, bool bOwnsRecorder)
    : m_pRecorder(pRecorder), m_bOwnsRecorder(bOwnsRecorder)
{}

SoundRecorderObject::~SoundRecorderObject()
{
    // Deleted directly, with no callback check, because the recorder wrapper installs no listener.
    if (m_bOwnsRecorder)
        delete m_pRecorder;
}

const wchar_t *SoundRecorderObject::GetVMClassName()
{
    return L"KovaraGL::SoundRecorder";
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

using KovaraGL::KGLSoundPlayerInterface;
using KovaraGL::KGLSoundRecorderInterface;
using NXSKovara2::NativeCallArgs;
using NXSKovara2Processor::Context;

NXSKovara2::Object *nxs_new_object_KovaraGL_SoundPlayer(Context *pContext, int)
{
    // The wrapper owns the new player. Without a context its VM stays null until RestoreState
    // supplies one.
    return new NXSKovara2::SoundPlayerObject(pContext != nullptr ? pContext->m_pVM : nullptr,
                                             new KovaraGL::KGLSoundPlayer, true);
}

NXSKovara2::Object *nxs_new_object_KovaraGL_SoundRecorder(Context *, int)
{
    return new NXSKovara2::SoundRecorderObject(new KovaraGL::KGLSoundRecorder, true);
}

// GetVolume and SetVolume of a family: a volume array of count floats.
#define NXS_SOUND_VOLUME(family, Interface, name)                                                                      \
    NXS_SOUND_METHOD(family, Interface, name)                                                                          \
    const uint32_t nCount = args.UInt32(2);                                                                            \
    NXS_SOUND_BUFFER(pVolumes, 1, uint64_t(nCount) * 4, NXSKovara2::PointerText(L"pVolumes", L"" #family "::" #name))  \
    NXSKovara2::SetInt32(pContext, NXSKovara2::name##Of(pObject, pVolumes, nCount));                                   \
    return nullptr;                                                                                                    \
    NXS_SOUND_METHOD_END

// Slot 1 is the array, slot 2 the count. The count is widened before the multiplication:
// 0x40000001 floats ask for 0x100000004 bytes, where 32 bits would wrap to 4. The pasted name
// picks GetVolumeOf, which writes back, or SetVolumeOf, which does not.
NXS_SOUND_VOLUME(SoundPlayer, KGLSoundPlayerInterface, GetVolume)
NXS_SOUND_VOLUME(SoundPlayer, KGLSoundPlayerInterface, SetVolume)
NXS_SOUND_VOLUME(SoundRecorder, KGLSoundRecorderInterface, GetVolume)
NXS_SOUND_VOLUME(SoundRecorder, KGLSoundRecorderInterface, SetVolume)

// clang-format off
NXS_SOUND_METHOD(SoundPlayer, KGLSoundPlayerInterface, Open)
    KovaraGL::KGLSoundFormat format;
    if (!NXSKovara2::ReadSoundFormat(pContext, args.Address(1), format))
    {
        // Static because the caller receives a pointer into the text after this function has
        // returned.
        static constexpr auto s_text = NXSKovara2::PointerText(L"fmt", L"SoundPlayer::Open");
        return s_text.Text();
    }
    // An engine failure is an ordinary result for the script to test; the null returned next means
    // only that the native itself ran.
    NXSKovara2::SetInt32(pContext, pObject->Open(format));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, Close, SetInt32)

NXS_SOUND_METHOD(SoundPlayer, KGLSoundPlayerInterface, WriteStatic)
    const uint32_t nBytes = args.UInt32(2);
    NXS_SOUND_BUFFER(pSound, 1, nBytes, NXSKovara2::PointerText(L"ptrSound", L"SoundPlayer::WriteStatic"))
    NXSKovara2::SetInt32(pContext, pObject->WriteStatic(pSound, nBytes));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundPlayer, KGLSoundPlayerInterface, PrepareStream)
    NXSKovara2::SetInt32(pContext, pObject->PrepareStream(args.UInt32(1)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundPlayer, KGLSoundPlayerInterface, Write)
    const uint32_t nBytes = args.UInt32(2);
    // Declares pSound and leaves the native with the text on failure, so the lines after it run
    // only with a translated buffer or size 0. Listener code called by OnStream supplies its data
    // here.
    NXS_SOUND_BUFFER(pSound, 1, nBytes, NXSKovara2::PointerText(L"ptrSound", L"SoundPlayer::Write"))
    NXSKovara2::SetUInt32(pContext, pObject->Write(pSound, nBytes));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundPlayer, KGLSoundPlayerInterface, Play)
    NXSKovara2::SetInt32(pContext, pObject->Play(args.Int64(1)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, Stop, SetInt32)
NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, Pause, SetInt32)
NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, Restart, SetInt32)
NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, IsPlaying, SetBool)
NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, IsPaused, SetBool)
NXS_SOUND_QUERY(SoundPlayer, KGLSoundPlayerInterface, GetPlayingPosition, SetInt64)

NXS_SOUND_METHOD(SoundPlayer, KGLSoundPlayerInterface, SeekPosition)
    NXSKovara2::SetInt32(pContext, pObject->SeekPosition(args.Int64(1)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundPlayer, NXSKovara2::SoundPlayerObject, SetListener)
    NXSKovara2::SetResult(pContext, NXSKovara2::AddressWord(pObject->SetVMListener(args.Address(1))));
    // The result is the former listener packed into one word, the null address if none was set.
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundRecorder, KGLSoundRecorderInterface, EnumerateDevices)
    const uint32_t nLength = args.UInt32(2);
    // The length counts wchar_t of 2 bytes, so 260 characters need 520 bytes; the product is taken
    // in 64 bits.
    NXS_SOUND_BUFFER(pNames, 1, uint64_t(nLength) * 2,
                     NXSKovara2::PointerText(L"pwNameBuf", L"SoundRecorder::EnumerateDevices"))
    const int nNames = pObject->EnumerateDevices(static_cast<wchar_t *>(pNames), nLength);
    NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(nNames));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundRecorder, KGLSoundRecorderInterface, Open)
    KovaraGL::KGLSoundFormat format;
    // The record is in slot 2 here, not 1 as in the player's Open, because slot 1 holds the
    // engine's first argument.
    if (!NXSKovara2::ReadSoundFormat(pContext, args.Address(2), format))
    {
        static constexpr auto s_text = NXSKovara2::PointerText(L"fmt", L"SoundRecorder::Open");
        return s_text.Text();
    }
    NXSKovara2::SetInt32(pContext, pObject->Open(args.Int32(1), &format));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(SoundRecorder, KGLSoundRecorderInterface, Close, SetInt32)

NXS_SOUND_METHOD(SoundRecorder, KGLSoundRecorderInterface, PrepareStream)
    NXSKovara2::SetInt32(pContext, pObject->PrepareStream(args.UInt32(1)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundRecorder, KGLSoundRecorderInterface, Read)
    const uint32_t nBytes = args.UInt32(2);
    // Here the buffer is the target: the engine writes captured data straight into VM memory, and
    // its answer is returned unsigned.
    NXS_SOUND_BUFFER(pSound, 1, nBytes, NXSKovara2::PointerText(L"ptrSound", L"SoundRecorder::Read"))
    NXSKovara2::SetUInt32(pContext, pObject->Read(pSound, nBytes));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(SoundRecorder, KGLSoundRecorderInterface, Start)
    const uint64_t nFlags = args.Slot(1);
    // One 64-bit slot carries both arguments, the low word first: 0x0000000500000002 calls
    // Start(2, 5).
    NXSKovara2::SetInt32(pContext, pObject->Start(static_cast<uint32_t>(nFlags), static_cast<uint32_t>(nFlags >> 32)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(SoundRecorder, KGLSoundRecorderInterface, Stop, SetInt32)
NXS_SOUND_QUERY(SoundRecorder, KGLSoundRecorderInterface, IsRecording, SetBool)
// clang-format on
