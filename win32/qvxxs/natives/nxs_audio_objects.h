// Sound files, movies and decoded audio for VM code.
//
// AudioPlayerObject holds at most one audio player, picked when a file is
// opened by path or from a file object: the held player first, then a new
// decoding player, then a new player of the system media framework (both
// from the audio player front end's makers); the first that opens stays.
// When none opens the object holds no player and the result is the
// decoding player's status.  Opening from a file object seeks the file back
// to where it was after every failed attempt.
//
// MediaPlayerObject is an audio player object for movies: it holds a media
// player front end from construction and adds the picture's natives and a
// frame notification that calls virtual function 0 (a new frame) or 1 (the
// end of the stream) of a VM listener object on a pooled VM thread.
//
// AudioDecoderObject holds at most one audio decoder, found for a file by
// the decoder registry, and hands its format, optional information and
// decoded blocks to VM code.  Its memory is the text block of the last
// optional-information query, so VM code reads those texts through
// addresses of the object itself.
//
// A record the engine reads or writes in full, and a buffer or volume
// array of a non-zero size or count, answer the native's pointer text when
// their address is 0 or does not translate: the engine never works through
// a null pointer.
//
// Saved state: the volatile object's record (8 bytes); the media player
// object adds its notification listener's address (8 bytes) and installs
// the notification again on a restore.  No player, decoder or opened file
// is saved.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaragl/media/kgl_media_player_interface.h"
#include "win32/qvxxs/natives/nxs_sound_objects.h"

namespace KSystem {
class KEnvironmentInterface;
class KFileInterface;
} // namespace KSystem

namespace NXSKovara2 {

class NSL_EXPORT AudioPlayerObject : public NXSVolatileObject
{
    NSL_DECLARE_INTERFACE_CLASS(AudioPlayerObject)

public:
    // No player; the VM class name text is kept, not copied.
    explicit AudioPlayerObject(const wchar_t *pwszVMClassName = L"KovaraGL::AudioPlayer");
    ~AudioPlayerObject() override;
    AudioPlayerObject(const AudioPlayerObject &) = delete;
    AudioPlayerObject &operator=(const AudioPlayerObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    // 0 when a player opened the path.
    virtual int Open(const wchar_t *pwszPath, int64_t nFlags, KSystem::KEnvironmentInterface *pEnvironment);
    // 0 when a player opened the file, which the caller keeps; a null file
    // gives 1.
    virtual int Create(KSystem::KFileInterface *pFile, int64_t nFlags);
    // A new object of the same kind playing the same data (owned by the
    // caller).
    virtual AudioPlayerObject *ClonePlayer();
    // The held player's Close; 0 without a player.
    virtual int Close();

    KovaraGL::KGLAudioPlayerInterface *GetPlayer() const { return m_pPlayer; }

protected:
    // Deletes the held player and holds the given one (owned).
    void ReplacePlayer(KovaraGL::KGLAudioPlayerInterface *pPlayer);

    const wchar_t *m_pwszVMClassName;
    KovaraGL::KGLAudioPlayerInterface *m_pPlayer;
};

class NSL_EXPORT MediaPlayerObject : public AudioPlayerObject, public KovaraGL::KGLMediaPlayerFrameNotification
{
    NSL_DECLARE_INTERFACE_CLASS(MediaPlayerObject)

public:
    // Holds a new media player front end.
    explicit MediaPlayerObject(VirtualMachine *pVM, const wchar_t *pwszVMClassName = L"KovaraGL::MediaPlayer");
    ~MediaPlayerObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int OnRestored(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    // The held media player, then a new front end; a player made here does
    // not hear the notification until SetNotificationListener.
    int Open(const wchar_t *pwszPath, int64_t nFlags, KSystem::KEnvironmentInterface *pEnvironment) override;
    int Create(KSystem::KFileInterface *pFile, int64_t nFlags) override;
    // A new media player object on the same VM holding the held player's
    // clone, with no notification listener.
    AudioPlayerObject *ClonePlayer() override;

    // Stores the VM listener (0: none) and installs or removes this object
    // as the held media player's notification; the previous address.
    Address SetNotificationListener(Address listener);
    Address GetNotificationListener() const { return m_listener; }

    void OnFrameUpdated(KovaraGL::KGLMediaPlayerInterface *pPlayer) override;
    void OnPlayFinished(KovaraGL::KGLMediaPlayerInterface *pPlayer) override;

private:
    // Gives the held media player this object as its notification, or
    // none.
    void InstallNotification(bool bInstall);

    VirtualMachine *m_pVM;
    Address m_listener;
};

class NSL_EXPORT AudioDecoderObject : public NXSVolatileObject
{
    NSL_DECLARE_INTERFACE_CLASS(AudioDecoderObject)

public:
    AudioDecoderObject();
    ~AudioDecoderObject() override;
    AudioDecoderObject(const AudioDecoderObject &) = delete;
    AudioDecoderObject &operator=(const AudioDecoderObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    // Kind tests and casts see the held decoder, so a cast to the decoder
    // interface succeeds only while one is held.
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;
    // The text block: VM offset 0, its current length.
    BlockRecord *GetBuffer(BlockRecord *pRecord) override;

    // Opens the path through the VM's file openers: 0 when a decoder took
    // it, else 1 and the held decoder stays.
    int Open(StandardVM *pVM, const wchar_t *pwszPath);
    // The same for a file the caller keeps.
    int Create(KSystem::KFileInterface *pFile);
    // Drops the decoder.
    int Close();
    // The optional information into the 56-byte VM record, its texts
    // appended to the text block (addresses of this object); 1 without a
    // decoder, else the decoder's status.
    int GetOptionalInfo(uint8_t *pRecord);

    KovaraGL::KGLAudioDecoderInterface *GetDecoder() const { return m_pDecoder; }

private:
    void ReplaceDecoder(KovaraGL::KGLAudioDecoderInterface *pDecoder, bool bOwns);

    KovaraGL::KGLAudioDecoderInterface *m_pDecoder;
    bool m_bOwnsDecoder;
    KSystem::KArray<uint8_t> m_arrayTexts;
};

} // namespace NXSKovara2
