/*
 * Puts audio players, media players and audio decoders behind VM objects, and defines the native
 * functions through which VM code drives them. A native turns its argument words into addresses,
 * handles and numbers, calls the object or the engine interface under it, and stores the answer in
 * the context; it returns nullptr when it ran and a message text when an argument was refused.
 * Opening a player works through a fixed series of candidate players, and the first that opens
 * becomes the held one. A media player also calls a VM listener, and a decoder object exposes the
 * texts of its last info query as VM memory.
 */
#include "win32/qvxxs/natives/nxs_audio_objects.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"

// The second field points at the base class's record, so the three records form chains:
// MediaPlayerObject leads through AudioPlayerObject to NXSVolatileObject, while AudioDecoderObject
// leads there directly. Keep it in step with the base named in the macro that follows.
const NSLRuntimeClass NXSKovara2::AudioPlayerObject::m_RuntimeClass = {
    "NXSKovara2::AudioPlayerObject", &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NXS_IMPLEMENT_HOLDING_CLASS(NXSKovara2::AudioPlayerObject, m_pPlayer, NXSKovara2::NXSVolatileObject)

const NSLRuntimeClass NXSKovara2::MediaPlayerObject::m_RuntimeClass = {
    "NXSKovara2::MediaPlayerObject", &NXSKovara2::AudioPlayerObject::m_RuntimeClass, nullptr};
NXS_IMPLEMENT_HOLDING_CLASS(NXSKovara2::MediaPlayerObject, m_pPlayer, NXSKovara2::AudioPlayerObject,
                            KovaraGL::KGLMediaPlayerFrameNotification)

const NSLRuntimeClass NXSKovara2::AudioDecoderObject::m_RuntimeClass = {
    "NXSKovara2::AudioDecoderObject", &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NXS_IMPLEMENT_HOLDING_CLASS(NXSKovara2::AudioDecoderObject, m_pDecoder, NXSKovara2::NXSVolatileObject)

namespace NXSKovara2 {

using KovaraGL::KGLAudioPlayerInterface;

namespace {

// Stores the low half at p and the high half at p + 4. For 0x0000000100000002 the first word is 2
// and the second is 1.
void PutU64(uint8_t *p, uint64_t nValue)
{
    nsl::PutU32(p, static_cast<uint32_t>(nValue));
    nsl::PutU32(p + 4, static_cast<uint32_t>(nValue >> 32));
}

// One attempt of an open: a player that opens becomes the holder's; one
// that fails is deleted and followed by the rewind (of the file it read).
// The attempt's status; a missing player fails without reading anything.
template <class Open, class Rewind>
int Attempt(KGLAudioPlayerInterface *pPlayer, Open &open, Rewind &rewind, KGLAudioPlayerInterface *&pHolder)
{
    if (pPlayer == nullptr)
        return KSystem::statusFailed;
    // The callables come in by reference, so the successive attempts of one open share the same
    // arguments and the same recorded start position.
    const int nStatus = open(pPlayer);
    if (nStatus == KSystem::statusSuccess)
    {
        pHolder = pPlayer;
        return nStatus;
    }
    // The player goes before the rewind, so whatever it did to the file position, its teardown
    // included, is undone before the next candidate reads.
    delete pPlayer;
    rewind();
    return nStatus;
}

// The audio player object's order: the held player, a decoding player, the
// system framework's player; the decoding player's status when none opens.
template <class Open, class Rewind> int OpenAudio(KGLAudioPlayerInterface *&pHolder, Open open, Rewind rewind)
{
    // The holder is emptied before the first attempt because Attempt deletes a player that fails;
    // otherwise the object would keep a dangling pointer. The null test further down also relies
    // on this to tell whether a candidate has opened.
    KGLAudioPlayerInterface *pHeld = pHolder;
    pHolder = nullptr;
    if (pHeld != nullptr && Attempt(pHeld, open, rewind, pHolder) == KSystem::statusSuccess)
        return KSystem::statusSuccess;
    // This status is kept even if the system player is tried afterwards. If the held player fails
    // with 5, the decoding player with 7 and the system player with 9, the caller gets 7. A
    // decoding player that could not be made counts as statusFailed.
    const int nStatus = Attempt(KovaraGL::KGLAudioPlayer::MakeDecodingPlayer(), open, rewind, pHolder);
    if (pHolder == nullptr)
        Attempt(KovaraGL::KGLAudioPlayer::MakeSystemPlayer(), open, rewind, pHolder);
    // When nothing opened, the holder stays null and the object has no player until a later open
    // succeeds; natives on the held player then answer their fallback value.
    return pHolder != nullptr ? KSystem::statusSuccess : nStatus;
}

// The media player object's order: the held player, a new media player
// front end; the last attempt's status.
template <class Open, class Rewind> int OpenMedia(KGLAudioPlayerInterface *&pHolder, Open open, Rewind rewind)
{
    // Taken out of the holder first, since a failed attempt deletes it. If the new front end fails
    // as well, the holder remains null.
    KGLAudioPlayerInterface *pHeld = pHolder;
    pHolder = nullptr;
    if (pHeld != nullptr && Attempt(pHeld, open, rewind, pHolder) == KSystem::statusSuccess)
        return KSystem::statusSuccess;
    return Attempt(new KovaraGL::KGLMediaPlayer, open, rewind, pHolder);
}

} // namespace

// ---- Audio player object ---------------------------------------------------------

AudioPlayerObject::AudioPlayerObject(const wchar_t *pwszVMClassName)
    : m_pwszVMClassName(pwszVMClassName), m_pPlayer(nullptr)
{}

AudioPlayerObject::~AudioPlayerObject()
{
    // For a media player object this finds null, because the derived destructor has already taken
    // the player away. Deleting null does nothing.
    delete m_pPlayer;
}

const wchar_t *AudioPlayerObject::GetVMClassName()
{
    return m_pwszVMClassName;
}

// Takes ownership of pPlayer, which may be null but must not be the player already held, as that
// one is deleted here. The new pointer is stored before the delete, so the member does not point
// at a dying player.
void AudioPlayerObject::ReplacePlayer(KGLAudioPlayerInterface *pPlayer)
{
    KGLAudioPlayerInterface *pOld = m_pPlayer;
    m_pPlayer = pPlayer;
    delete pOld;
}

// The rewind is empty because each candidate gets the path and not a shared file, so there is no
// position to restore.
int AudioPlayerObject::Open(const wchar_t *pwszPath, int64_t nFlags, KSystem::KEnvironmentInterface *pEnvironment)
{
    return OpenAudio(
        m_pPlayer, [&](KGLAudioPlayerInterface *p) { return p->Open(pwszPath, nFlags, pEnvironment); }, [] {});
}

int AudioPlayerObject::Create(KSystem::KFileInterface *pFile, int64_t nFlags)
{
    // A missing file is refused before OpenAudio runs, so the player held so far is neither tried
    // nor deleted.
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // The start is wherever the caller left the file, not necessarily 0. With a sound beginning at
    // byte 4096 of a larger file, each failed candidate is followed by a seek back to 4096, so the
    // next one sees the same data.
    const uint64_t nStart = pFile->GetPosition();
    return OpenAudio(
        m_pPlayer, [&](KGLAudioPlayerInterface *p) { return p->OpenFile(pFile, false, nFlags); },
        [&] { pFile->Seek(static_cast<int64_t>(nStart), KSystem::KFileInterface::seekBegin); });
}

AudioPlayerObject *AudioPlayerObject::ClonePlayer()
{
    // The clone shares the class name pointer and gets its own player. If this object holds none,
    // the clone has none either and still can be opened later. The caller owns the returned
    // object.
    AudioPlayerObject *pClone = new AudioPlayerObject(m_pwszVMClassName);
    if (m_pPlayer != nullptr)
        pClone->m_pPlayer = m_pPlayer->ClonePlayer();
    return pClone;
}

int AudioPlayerObject::Close()
{
    // Closing without a player counts as success. A closed player stays held, so the next open
    // tries it first.
    return m_pPlayer != nullptr ? m_pPlayer->Close() : KSystem::statusSuccess;
}

// ---- Media player object ---------------------------------------------------------

MediaPlayerObject::MediaPlayerObject(VirtualMachine *pVM, const wchar_t *pwszVMClassName)
    : AudioPlayerObject(pwszVMClassName), m_pVM(pVM), m_listener{0, 0}
{
    // A front end exists from construction on, so a listener can be installed before anything is
    // opened.
    m_pPlayer = new KovaraGL::KGLMediaPlayer;
}

MediaPlayerObject::~MediaPlayerObject()
{
    // The playback thread must not call this object any more; it ends with
    // the player.
    InstallNotification(false);
    // The member is cleared before the player is deleted, because the base destructor runs next
    // and deletes whatever m_pPlayer still holds.
    KGLAudioPlayerInterface *pPlayer = m_pPlayer;
    m_pPlayer = nullptr;
    DeletePlayerOf(this, pPlayer);
}

int MediaPlayerObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                                 NXSKovara2Processor::Context *pContext)
{
    return SaveListenerState(this, m_listener, pStream, pVM, pContext);
}

int MediaPlayerObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                                    NXSKovara2Processor::Context *pContext)
{
    // The listener is read back first and the notification is installed last: a callback uses both
    // m_listener and m_pVM, so both must be in place before the player may call. If reading fails,
    // neither the VM nor the notification is touched.
    if (RestoreListenerState(this, m_listener, pStream, pVM, pContext) != KSystem::statusSuccess)
        return KSystem::statusFailed;
    // A factory called without a context left the VM open.
    if (m_pVM == nullptr)
        m_pVM = pVM;
    // A null listener leaves the player without a new installation, as there would be no VM
    // function to call.
    if (!IsNullAddress(m_listener))
        InstallNotification(true);
    return KSystem::statusSuccess;
}

int MediaPlayerObject::OnRestored(VirtualMachine *, NXSKovara2Processor::Context *)
{
    // Nothing is left to do here, since RestoreState has already put the notification back.
    return KSystem::statusSuccess;
}

int MediaPlayerObject::Open(const wchar_t *pwszPath, int64_t nFlags, KSystem::KEnvironmentInterface *pEnvironment)
{
    // The candidates differ from the base class's: neither the decoding nor the system player is
    // tried. An open can therefore only put a KGLMediaPlayer in place of the held player, which is
    // the type InstallNotification looks for.
    return OpenMedia(
        m_pPlayer, [&](KGLAudioPlayerInterface *p) { return p->Open(pwszPath, nFlags, pEnvironment); }, [] {});
}

int MediaPlayerObject::Create(KSystem::KFileInterface *pFile, int64_t nFlags)
{
    // As in the base class, a null file returns early and leaves the held player as it was.
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const uint64_t nStart = pFile->GetPosition();
    // Every failed attempt seeks the file back, the new front end's too:
    // the caller's file is left where it was when nothing opened it.
    return OpenMedia(
        m_pPlayer, [&](KGLAudioPlayerInterface *p) { return p->OpenFile(pFile, false, nFlags); },
        [&] { pFile->Seek(static_cast<int64_t>(nStart), KSystem::KFileInterface::seekBegin); });
}

AudioPlayerObject *MediaPlayerObject::ClonePlayer()
{
    // The constructor gives the clone a fresh front end and a null listener, so the listener of
    // this object is not carried over and has to be set on the clone separately.
    MediaPlayerObject *pClone = new MediaPlayerObject(m_pVM, m_pwszVMClassName);
    // The fresh front end is replaced, and deleted, only when the held player yields a copy.
    // Otherwise the clone keeps it and is an unopened media player.
    if (m_pPlayer != nullptr)
        if (KGLAudioPlayerInterface *pPlayer = m_pPlayer->ClonePlayer())
            pClone->ReplacePlayer(pPlayer);
    return pClone;
}

// Points the player's frame notification at this object or clears it. It acts on the player held
// at the time of the call, and does nothing when there is none or when the cast to KGLMediaPlayer
// gives null.
void MediaPlayerObject::InstallNotification(bool bInstall)
{
    KovaraGL::KGLMediaPlayer *pMedia =
        m_pPlayer != nullptr ? KSystem::TypedCast<KovaraGL::KGLMediaPlayer>(m_pPlayer) : nullptr;
    if (pMedia != nullptr)
        pMedia->SetFrameNotification(bInstall ? this : nullptr);
}

// Returns the listener that was set before, so the caller can put it back later. A null address
// removes the notification from the player.
Address MediaPlayerObject::SetNotificationListener(Address listener)
{
    const Address previous = m_listener;
    // Stored ahead of the installation, so the first callback of a newly installed notification
    // already finds its listener.
    m_listener = listener;
    InstallNotification(!IsNullAddress(listener));
    return previous;
}

void MediaPlayerObject::OnFrameUpdated(KovaraGL::KGLMediaPlayerInterface *)
{
    // The engine's notification has no answer: the VM function's result is
    // not used.
    PlayerCallbackScope scope(this);
    // The listener gets this object's own handle at offset 0, followed by an event number: 0 for
    // an updated frame, and 1 from OnPlayFinished. One VM function can thus tell the two events
    // apart.
    CallVMListener(m_pVM, m_listener, Address{0, GetHandle()}, 0);
}

void MediaPlayerObject::OnPlayFinished(KovaraGL::KGLMediaPlayerInterface *)
{
    // The scope object lives until the function returns, so it spans the whole call into the VM.
    PlayerCallbackScope scope(this);
    CallVMListener(m_pVM, m_listener, Address{0, GetHandle()}, 1);
}

// ---- Audio decoder object --------------------------------------------------------

AudioDecoderObject::AudioDecoderObject() : m_pDecoder(nullptr), m_bOwnsDecoder(false) {}

AudioDecoderObject::~AudioDecoderObject()
{
    // Deletes the decoder only if this object owns it.
    ReplaceDecoder(nullptr, false);
}

const wchar_t *AudioDecoderObject::GetVMClassName()
{
    return L"KovaraGL::AudioDecoder";
}

// Describes the text block to the VM. GetOptionalInfo hands out addresses made of this object's
// handle and a byte offset, and with nBase 0 those offsets count from the start of the block.
// Without a record or a block the answer is null. The data pointer holds only until m_arrayTexts
// is next cleared or resized.
BlockRecord *AudioDecoderObject::GetBuffer(BlockRecord *pRecord)
{
    if (pRecord == nullptr || m_arrayTexts.GetBuffer() == nullptr)
        return nullptr;
    pRecord->nBase = 0;
    pRecord->nLength = m_arrayTexts.GetLength();
    pRecord->pData = m_arrayTexts.GetBuffer();
    return pRecord;
}

void AudioDecoderObject::ReplaceDecoder(KovaraGL::KGLAudioDecoderInterface *pDecoder, bool bOwns)
{
    // The previous decoder is deleted only under the ownership flag, so a borrowed one is simply
    // dropped. An owned decoder must not be passed in again, since it would be deleted here and
    // then stored.
    if (m_bOwnsDecoder)
        delete m_pDecoder;
    m_pDecoder = pDecoder;
    // A null decoder is never marked as owned, whatever the caller passes.
    m_bOwnsDecoder = bOwns && pDecoder != nullptr;
}

int AudioDecoderObject::Open(StandardVM *pVM, const wchar_t *pwszPath)
{
    if (pVM == nullptr)
        return KSystem::statusFailed;
    KSystem::KFileInterface *pFile = pVM->OpenFile(pwszPath, KovaraGL::KGLAudioDecoderInterface::kOpenFlags);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    // The new decoder is made before the old one is given up, so a path that cannot be opened or
    // decoded leaves the current decoder in use.
    KovaraGL::KGLAudioDecoderInterface *pDecoder = KovaraGL::KGLAudioDecoderManager::CreateDecoder(pFile, true);
    if (pDecoder == nullptr)
    {
        // The file is deleted here only when no decoder came of it. Once there is one, this
        // function leaves the file alone.
        delete pFile;
        return KSystem::statusFailed;
    }
    ReplaceDecoder(pDecoder, true);
    return KSystem::statusSuccess;
}

int AudioDecoderObject::Create(KSystem::KFileInterface *pFile)
{
    // Unlike Open, this passes false and does not delete the file on failure, because the file
    // came from the caller. The decoder itself is still owned by this object. A null file and a
    // refused one end the same way, with the current decoder kept.
    KovaraGL::KGLAudioDecoderInterface *pDecoder =
        pFile != nullptr ? KovaraGL::KGLAudioDecoderManager::CreateDecoder(pFile, false) : nullptr;
    if (pDecoder == nullptr)
        return KSystem::statusFailed;
    ReplaceDecoder(pDecoder, true);
    return KSystem::statusSuccess;
}

int AudioDecoderObject::Close()
{
    // Only the decoder goes. The texts of an earlier GetOptionalInfo stay in m_arrayTexts and can
    // still be read through GetBuffer.
    ReplaceDecoder(nullptr, false);
    return KSystem::statusSuccess;
}

// Fills a 56-byte record: flags at 0, reserved at 4, loop start at 8, loop end at 16, then four
// 8-byte addresses from 24 on for title, vocal player, composer and arranger. Each address is a
// byte offset followed by this object's handle. The caller must supply all 56 bytes. Without a
// decoder the record is not touched.
int AudioDecoderObject::GetOptionalInfo(uint8_t *pRecord)
{
    if (m_pDecoder == nullptr)
        return KSystem::statusFailed;
    KovaraGL::KGLAudioDecoderInfo info;
    // Cleared first, because the record is filled from info whatever status the decoder returns.
    KovaraGL::KGLAudioDecoderInterface::ClearInfo(info);
    const int nStatus = m_pDecoder->GetOptinalInfo(info);
    // The block is rebuilt on each query, so text addresses given out by an earlier one no longer
    // refer to the same contents.
    m_arrayTexts.RemoveAll();
    nsl::PutU32(pRecord, info.flags);
    nsl::PutU32(pRecord + 4, info.reserved);
    PutU64(pRecord + 8, static_cast<uint64_t>(info.loopStart));
    PutU64(pRecord + 16, static_cast<uint64_t>(info.loopEnd));
    // The order of this table fixes the address slot of each text: entry i goes to record offset
    // 24 + 8 * i. Reordering it would change the layout that VM code reads.
    const struct
    {
        uint32_t nFlag;
        const wchar_t *pwszText;
    } texts[] = {{KovaraGL::KGLAudioDecoderInfo::flagTitle, info.pwszTitle},
                 {KovaraGL::KGLAudioDecoderInfo::flagVocalPlayer, info.pwszVocalPlayer},
                 {KovaraGL::KGLAudioDecoderInfo::flagComposer, info.pwszComposer},
                 {KovaraGL::KGLAudioDecoderInfo::flagArranger, info.pwszArranger}};
    for (uint32_t i = 0; i < 4; ++i)
    {
        // A text needs both its flag and a pointer. When it is skipped, its address slot in the
        // record is not written and keeps what the caller had there.
        if ((info.flags & texts[i].nFlag) == 0 || texts[i].pwszText == nullptr)
            continue;
        // Texts are packed one after another. With the title "Abc" and the composer "Xy" alone,
        // the title takes 4 units, bytes 0 to 7, and the composer 3 units, bytes 8 to 13. The
        // composer is entry 2, so record offset 40 gets 8 and offset 44 gets the handle.
        const uint32_t nOffset = m_arrayTexts.GetLength();
        // Counts the terminating zero, which is copied too. The count is 64 bits wide so that
        // doubling it cannot wrap before the limit check below; past that check the narrowing cast
        // loses nothing.
        const uint64_t nUnits = wcslen(texts[i].pwszText) + 1;
        // The block is addressed by 32-bit offsets.
        if (nOffset + nUnits * 2 > 0x7FFFFFFFu || m_arrayTexts.Resize(nOffset + static_cast<uint32_t>(nUnits) * 2) != 0)
            continue;
        // Fetched after the resize, which may have moved the block.
        uint8_t *pText = m_arrayTexts.GetBuffer() + nOffset;
        for (uint64_t k = 0; k < nUnits; ++k)
            nsl::PutU16(pText + 2 * k, static_cast<uint16_t>(texts[i].pwszText[k]));
        nsl::PutU32(pRecord + 24 + 8 * i, nOffset);
        nsl::PutU32(pRecord + 28 + 8 * i, GetHandle());
    }
    return nStatus;
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

using KovaraGL::KGLAudioDecoderInterface;
using KovaraGL::KGLMediaPlayerInterface;
using NXSKovara2::AudioDecoderObject;
using NXSKovara2::AudioPlayerObject;
using NXSKovara2::MediaPlayerObject;
using NXSKovara2::NativeCallArgs;
using NXSKovara2Processor::Context;

NXSKovara2::Object *nxs_new_object_KovaraGL_AudioPlayer(Context *, int)
{
    return new AudioPlayerObject;
}

NXSKovara2::Object *nxs_new_object_KovaraGL_MediaPlayer(Context *pContext, int)
{
    // Without a context the VM stays null until RestoreState supplies one.
    return new MediaPlayerObject(pContext != nullptr ? pContext->m_pVM : nullptr);
}

NXSKovara2::Object *nxs_new_object_KovaraGL_AudioDecoder(Context *, int)
{
    return new AudioDecoderObject;
}

namespace {

// A 16-byte rectangle of four i32 (x, y, width, height).
struct RectRecord
{
    int32_t x, y, width, height;
};

// Reads four consecutive 32-bit words, or returns false with rect unchanged when the 16 bytes
// cannot be translated. The casts keep negative values: the word 0xFFFFFFF6 arrives as -10.
bool ReadRect(Context *pContext, NXSKovara2::Address address, RectRecord &rect)
{
    const uint8_t *p = static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, address, 16));
    if (p == nullptr)
        return false;
    rect = RectRecord{static_cast<int32_t>(nsl::GetU32(p)), static_cast<int32_t>(nsl::GetU32(p + 4)),
                      static_cast<int32_t>(nsl::GetU32(p + 8)), static_cast<int32_t>(nsl::GetU32(p + 12))};
    return true;
}

// A path argument copied out; false when a non-zero address is refused.
bool ReadPath(Context *pContext, NXSKovara2::Address address, KSystem::KString &strPath)
{
    // Only a refused address is an error. A zero address passes and leaves the native to go on
    // with an empty path.
    return NXSKovara2::ReadString(pContext, address, 2, strPath) != NXSKovara2::stringRefused;
}

// Replaces a missing buffer with an empty literal, so the open calls get a terminated string in
// either case. The result points into strPath, which must outlive its use; the natives keep it as
// a local for that reason.
const wchar_t *PathText(const KSystem::KString &strPath)
{
    return strPath.GetBuffer() != nullptr ? strPath.GetBuffer() : L"";
}

} // namespace

// An audio player native on the held player, answering nNone and calling
// nothing without one.
#define NXS_AUDIO_PLAYER(name, nNone)                                                                                  \
    NXS_SOUND_METHOD(AudioPlayer, AudioPlayerObject, name)                                                             \
    KovaraGL::KGLAudioPlayerInterface *pPlayer = pObject->GetPlayer();                                                 \
    if (pPlayer == nullptr)                                                                                            \
    {                                                                                                                  \
        NXSKovara2::SetResult(pContext, nNone);                                                                        \
        return nullptr;                                                                                                \
    }

// An audio player native without arguments on the held player.
#define NXS_AUDIO_PLAYER_QUERY(name, nNone, Setter)                                                                    \
    NXS_AUDIO_PLAYER(name, nNone)                                                                                      \
    (void)args;                                                                                                        \
    NXSKovara2::Setter(pContext, pPlayer->name());                                                                     \
    return nullptr;                                                                                                    \
    NXS_SOUND_METHOD_END

// A volume array of count floats, checked for a non-zero count.
#define NXS_AUDIO_VOLUMES(pointer, text)                                                                               \
    const uint32_t nCount = args.UInt32(2);                                                                            \
    void *pointer;                                                                                                     \
    if (!NXSKovara2::TranslateSoundBuffer(pContext, args.Address(1), uint64_t(nCount) * 4, pointer))                   \
    {                                                                                                                  \
        static constexpr auto s_textPointer = NXSKovara2::JoinNativeText(L"invalid pointer for " text);                \
        return s_textPointer.Text();                                                                                   \
    }

// clang-format off
NXS_SOUND_METHOD(AudioPlayer, AudioPlayerObject, Open)
    KSystem::KString strPath;
    if (!ReadPath(pContext, args.Address(1), strPath))
    {
        static constexpr auto s_text = NXSKovara2::PointerText(L"pszFilePath", L"AudioPlayer::Open");
        return s_text.Text();
    }
    // With a VM that is not a StandardVM the open still goes ahead, only without an environment.
    NXSKovara2::StandardVM *pVM = NXSKovara2::AsStandardVM(pContext->m_pVM);
    NXSKovara2::SetInt32(pContext, pObject->Open(PathText(strPath), args.Int64(2),
                                                 pVM != nullptr ? pVM->GetEnvironment() : nullptr));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(AudioPlayer, AudioPlayerObject, Create)
    NXSKovara2::NativeObjectRef<KSystem::KFileInterface> file =
        NXSKovara2::LookupObjectArgument<KSystem::KFileInterface>(pContext, args.Handle(1));
    // A handle that yields no file is not refused with a message: the null goes on to Create,
    // which answers statusFailed as an ordinary result.
    NXSKovara2::SetInt32(pContext, pObject->Create(file.Get(), args.Int64(2)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(AudioPlayer, AudioPlayerObject, ClonePlayer)
    (void)args;
    NXSKovara2::RegisterNewObject(pContext, pObject->ClonePlayer(), 0);
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(AudioPlayer, AudioPlayerObject, Close, SetInt32)

NXS_AUDIO_PLAYER(Play, 1)
    NXSKovara2::SetInt32(pContext, pPlayer->Play(args.Int64(1)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_AUDIO_PLAYER_QUERY(Stop, 1, SetInt32)

NXS_AUDIO_PLAYER(SetLoop, 1)
    NXSKovara2::SetInt32(pContext, pPlayer->SetLoop(args.Bool(1), args.Int64(2), args.Int64(3)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_AUDIO_PLAYER_QUERY(Pause, 1, SetInt32)
NXS_AUDIO_PLAYER_QUERY(Restart, 1, SetInt32)

NXS_AUDIO_PLAYER(GetVolume, 1)
    NXS_AUDIO_VOLUMES(pVolumes, L"AudioPlayer::GetVolume")
    NXSKovara2::SetInt32(pContext, NXSKovara2::GetVolumeOf(pPlayer, pVolumes, nCount));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_AUDIO_PLAYER(SetVolume, 1)
    NXS_AUDIO_VOLUMES(pVolumes, L"AudioPlayer::SetVolume")
    NXSKovara2::SetInt32(pContext, NXSKovara2::SetVolumeOf(pPlayer, pVolumes, nCount));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_AUDIO_PLAYER_QUERY(IsPlaying, 0, SetBool)
NXS_AUDIO_PLAYER_QUERY(IsPaused, 0, SetBool)
NXS_AUDIO_PLAYER_QUERY(GetSampleFrequency, 0, SetUInt32)
NXS_AUDIO_PLAYER_QUERY(GetTotalLength, 0, SetInt64)
NXS_AUDIO_PLAYER_QUERY(GetPosition, 0, SetInt64)

// The player's status is dropped: the result words stay as they were.
NXS_SOUND_METHOD(AudioPlayer, AudioPlayerObject, SeekPosition)
    (void)pContext;
    if (KovaraGL::KGLAudioPlayerInterface *pPlayer = pObject->GetPlayer())
        pPlayer->SeekPosition(args.Int64(1));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(MediaPlayer, KGLMediaPlayerInterface, GetVideoSize)
    uint8_t *pSize = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 8));
    if (pSize == nullptr)
    {
        static constexpr auto s_text = NXSKovara2::PointerText(L"sizeVideo", L"MediaPlayer::GetVideoSize");
        return s_text.Text();
    }
    // The size is read in before the call and written back after it whatever the status, so a
    // value the player leaves alone returns to the caller unchanged.
    int32_t nWidth = static_cast<int32_t>(nsl::GetU32(pSize)), nHeight = static_cast<int32_t>(nsl::GetU32(pSize + 4));
    NXSKovara2::SetInt32(pContext, pObject->GetVideoSize(&nWidth, &nHeight));
    nsl::PutU32(pSize, static_cast<uint32_t>(nWidth));
    nsl::PutU32(pSize + 4, static_cast<uint32_t>(nHeight));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(MediaPlayer, KGLMediaPlayerInterface, SetVideoView)
    RectRecord rect;
    // The rectangle is checked before the window is looked up, so a refused address ends the
    // native without reaching the player.
    if (!ReadRect(pContext, args.Address(2), rect))
    {
        static constexpr auto s_text = NXSKovara2::PointerText(L"rectVideo", L"MediaPlayer::SetVideoView");
        return s_text.Text();
    }
    NXSKovara2::NativeObjectRef<KovaraGL::KGLAbstractWindow> window =
        NXSKovara2::LookupObjectArgument<KovaraGL::KGLAbstractWindow>(pContext, args.Handle(1));
    // One 64-bit argument carries two 32-bit values, the first in the low half. The slot
    // 0x0000000200000001 is passed on as 1 and then 2.
    const uint64_t nFlags = args.Slot(3);
    NXSKovara2::SetInt32(pContext, pObject->SetVideoView(window.Get(), rect.x, rect.y, rect.width, rect.height,
                                                         static_cast<uint32_t>(nFlags),
                                                         static_cast<uint32_t>(nFlags >> 32)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(MediaPlayer, KGLMediaPlayerInterface, DrawVideo)
    RectRecord rect;
    if (!ReadRect(pContext, args.Address(2), rect))
    {
        static constexpr auto s_text = NXSKovara2::PointerText(L"rectDst", L"MediaPlayer::DrawVideo");
        return s_text.Text();
    }
    NXSKovara2::NativeObjectRef<KovaraGL::KGLPaintContextInterface> paint =
        NXSKovara2::LookupObjectArgument<KovaraGL::KGLPaintContextInterface>(pContext, args.Handle(1));
    // Here the two trailing values come from argument slots of their own, 3 and 4, unlike the
    // single packed slot of SetVideoView.
    NXSKovara2::SetInt32(pContext, pObject->DrawVideo(paint.Get(), rect.x, rect.y, rect.width, rect.height,
                                                      args.UInt32(3), args.UInt32(4)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(MediaPlayer, MediaPlayerObject, SetNotificationListener)
    NXSKovara2::SetResult(pContext, NXSKovara2::AddressWord(pObject->SetNotificationListener(args.Address(1))));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(AudioDecoder, AudioDecoderObject, Open)
    KSystem::KString strPath;
    if (!ReadPath(pContext, args.Address(1), strPath))
    {
        static constexpr auto s_text = NXSKovara2::PointerText(L"pszFilePath", L"AudioDecoder::Open");
        return s_text.Text();
    }
    // A VM that is not a StandardVM arrives as null, and Open then answers statusFailed, because
    // the decoder's file can only be opened through that VM.
    NXSKovara2::SetInt32(pContext, pObject->Open(NXSKovara2::AsStandardVM(pContext->m_pVM), PathText(strPath)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(AudioDecoder, AudioDecoderObject, Create)
    NXSKovara2::NativeObjectRef<KSystem::KFileInterface> file =
        NXSKovara2::LookupObjectArgument<KSystem::KFileInterface>(pContext, args.Handle(1));
    // Stricter than AudioPlayer::Create: a handle without a file ends in a message, not in a
    // status.
    if (!file)
        return L"invalid object pointer at pFile of AudioDecoder::Create";
    NXSKovara2::SetInt32(pContext, pObject->Create(file.Get()));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(AudioDecoder, AudioDecoderObject, Close, SetInt32)

NXS_SOUND_METHOD(AudioDecoder, KGLAudioDecoderInterface, GetFormat)
    uint8_t *pRecord = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 16));
    if (pRecord == nullptr)
        return L"invalid pointer for AudioDecoder::GetFormat";
    // The four words are read in the same order in which they are written back below, and fields
    // the decoder does not set keep the caller's values. Both orders must change together.
    KovaraGL::KGLSoundFormat format = {nsl::GetU32(pRecord), nsl::GetU32(pRecord + 4), nsl::GetU32(pRecord + 8),
                                       nsl::GetU32(pRecord + 12)};
    NXSKovara2::SetInt32(pContext, pObject->GetFormat(format));
    nsl::PutU32(pRecord, format.format);
    nsl::PutU32(pRecord + 4, format.frequency);
    nsl::PutU32(pRecord + 8, format.channels);
    nsl::PutU32(pRecord + 12, format.bitsPerSample);
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_METHOD(AudioDecoder, AudioDecoderObject, GetOptinalInfo)
    uint8_t *pRecord = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), 56));
    // The 56 bytes asked for are the full record of GetOptionalInfo, 24 bytes of numbers and four
    // 8-byte addresses. That method does no check of its own, so the two sizes must agree.
    if (pRecord == nullptr)
        return L"invalid pointer for AudioDecoder::GetOptinalInfo";
    NXSKovara2::SetInt32(pContext, pObject->GetOptionalInfo(pRecord));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(AudioDecoder, KGLAudioDecoderInterface, GetTotalLength, SetInt64)

NXS_SOUND_METHOD(AudioDecoder, KGLAudioDecoderInterface, SeekPosition)
    NXSKovara2::SetInt32(pContext, pObject->SeekPosition(args.Int64(1)));
    return nullptr;
NXS_SOUND_METHOD_END

NXS_SOUND_QUERY(AudioDecoder, KGLAudioDecoderInterface, DecodeNext, SetUInt32)

NXS_SOUND_METHOD(AudioDecoder, KGLAudioDecoderInterface, ReadDecodedBuffer)
    const uint32_t nBytes = args.UInt32(2);
    void *pBuffer;
    // The range is translated for exactly nBytes, and the same count is given to the decoder as
    // its limit. Changing one without the other would let the decoder work outside the checked
    // range.
    if (!NXSKovara2::TranslateSoundBuffer(pContext, args.Address(1), nBytes, pBuffer))
        return L"invalid pointer for AudioDecoder::ReadDecodedBuffer";
    NXSKovara2::SetUInt32(pContext, pObject->ReadDecodedBuffer(pBuffer, nBytes, args.UInt32(3)));
    return nullptr;
NXS_SOUND_METHOD_END
// clang-format on
