// The audio decoding player: plays any sound a decoder of the registry can
// decode, through a KGLSoundPlayer.  Short sounds are decoded whole into
// memory and played from one static buffer (mode 1); long ones are streamed
// from a memory copy of the file (mode 3) or from the file (mode 4): the
// sound player's stream thread asks for data and the player hands out the
// next piece, decoded ahead by a threading decoder.
//
// Besides the audio player interface it has three faces: the buffer reader
// (the decoded sound held in memory), the audio input stream (decoded
// samples) and the sound player listener (the stream callback).
//
// The decoded PCM of a static sound and the memory copy of a mode-3 sound
// live in a reference-counted buffer that clones share, so a clone plays on
// when its source is closed or deleted, and nothing is copied.
//
// The stream callback runs on the sound player's stream thread and takes the
// player's section; Stop, SeekPosition, SetLoop, ReadAudio and SeekAudio take
// it too, so decoding and seeking never overlap.  Front ends call the other
// operations from their own threads.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "common/kovaragl/media/kgl_sound_player.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLAudioDecodingPlayer : public KGLAudioPlayerInterface,
                                          public KGLAudioBufferReader,
                                          public KGLAudioInputStream,
                                          public KGLSoundPlayerListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAudioDecodingPlayer)

public:
    enum : int64_t
    {
        modeClosed = 0,
        modeStatic = 1,
        modeStreamMemory = 3,
        modeStreamFile = 4,
    };
    static constexpr uint32_t kDefaultMemoryThreshold = 4194304;
    static constexpr uint32_t kMaxVolumes = 16;

    // Bytes shared by a player and its clones; deleted when the last
    // reference lets go.
    class NSL_EXPORT SharedBuffer : public KSystem::KObject
    {
        NSL_DECLARE_RUNTIME_CLASS(SharedBuffer)

    public:
        SharedBuffer() {}
        virtual ~SharedBuffer();
        void OnReleaseReference() override;
        KSystem::KArray<uint8_t> m_bytes;
    };

    KGLAudioDecodingPlayer();
    // Closes.
    virtual ~KGLAudioDecodingPlayer();
    KGLAudioDecodingPlayer(const KGLAudioDecodingPlayer &) = delete;
    KGLAudioDecodingPlayer &operator=(const KGLAudioDecodingPlayer &) = delete;

    // Audio player interface --------------------------------------------------
    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    // With bDeleteFile the player takes the file whatever happens: it is
    // deleted when the player is done with it, also when no decoder opens it.
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    // Static: a player sharing the PCM.  Mode 3: a streamed player over the
    // shared memory copy.  Mode 4: a streamed player over a duplicate of the
    // file (from its start); null when the file cannot be duplicated.
    KGLAudioPlayerInterface *ClonePlayer() override;
    int Close() override;
    int Play(int64_t flags) override;
    int Stop() override;
    // Start and end are cut to 0 .. the total length; an end at or before
    // the start becomes the total length.
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    // At most 16 values.
    int GetVolume(float *pVolumes, uint32_t nChannels) override;
    int SetVolume(const float *pVolumes, uint32_t nChannels) override;
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nSample) override;
    KGLAudioInputStream *GetAudioInputStream() override;
    void ReservedHook(uint32_t nArgument) override;
    void SetMutex(KSystem::KSharableMutex *pMutex) override;
    // Opens the sound player with the format and fills it (static) or
    // prepares its stream (streamed), then gives it the stored volumes.
    virtual int PrepareSoundPlayer();

    // Buffer reader ----------------------------------------------------------
    int GetBufferFormat(KGLSoundFormat *pFormat) override;
    // Static only: the PCM's bytes (0 in the streamed modes).
    uint32_t GetBufferLength() override;
    // Static only: copies the PCM from the offset, cut at its end.
    uint32_t ReadBuffer(void *pDestination, uint32_t nOffset, uint32_t nBytes) override;
    bool SetBufferObserver(KGLAudioBufferObserver *pObserver) override;

    // Audio input stream -----------------------------------------------------
    int GetAudioFormat(KGLSoundFormat *pFormat) override;
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetAudioLength() override;
    uint32_t ReadAudio(void *pBuffer, uint32_t nSamples) override;
    int SeekAudio(uint64_t nSample) override;

    // Sound player listener --------------------------------------------------
    void OnStream(KGLSoundPlayerInterface *pPlayer) override;

    void SetMemoryThreshold(uint32_t nBytes) { m_nMemoryThreshold = nBytes; }
    uint32_t GetMemoryThreshold() const { return m_nMemoryThreshold; }
    int64_t GetMode() const { return m_nMode; }
    KSystem::KSharableMutex *GetMutex() const { return m_pMutex; }
    KGLSoundPlayer &GetSoundPlayer() { return m_soundPlayer; }

protected:
    // Reads the decoder's format, information and length and decodes the
    // sound whole or wraps the decoder for streaming.
    int Realise(int64_t flags);
    // Bytes of one sample frame; 0 for no format.
    uint32_t FrameBytes() const;
    // The information record over the player's own copies of the texts.
    KGLAudioDecoderInfo InfoRecord();
    KGLAudioBufferReader *Reader() { return this; }
    // Streams the decoder as it is (mode 3 or 4).
    void WrapForStreaming();
    void EmptyDecodeBuffer();

    int64_t m_nMode;
    KSystem::KString m_strPath;
    // The environment Open was given was the default chain: a mode-4 clone
    // of a sound opened by path may open the path again.
    bool m_bDefaultEnvironment;
    KSystem::KSmartReference<KSystem::KFileInterface> m_refFile;
    KGLAudioDecoderInterface *m_pDecoder;
    bool m_bOwnsDecoder;
    int64_t m_nDecodePosition;
    KGLSoundFormat m_format;
    KGLAudioDecoderInfo m_info;
    KSystem::KString m_strTitle;
    KSystem::KString m_strVocalPlayer;
    KSystem::KString m_strComposer;
    KSystem::KString m_strArranger;
    int64_t m_nTotalLength;
    // The player's section (a platform lock).
    void *m_pSection;
    // Streaming: the piece being handed out and the bytes of it taken.
    // Static: m_nReadOffset is the ReadAudio position in the PCM.
    KSystem::KArray<uint8_t> m_arrayDecodeBuffer;
    uint32_t m_nReadOffset;
    // The static PCM, and the file's bytes of mode 3.
    KSystem::KSmartReference<SharedBuffer> m_refPCM;
    KSystem::KSmartReference<SharedBuffer> m_refMemoryCopy;
    // A view of the memory copy (mode 3) or of the PCM (mode 1).
    KSystem::KMemoryReferenceFile m_memoryFile;
    uint32_t m_nMemoryThreshold;
    KGLAudioBufferObserver *m_pObserver;
    KSystem::KSharableMutex *m_pMutex;
    KGLSoundPlayer m_soundPlayer;
    float m_volumes[kMaxVolumes];
    bool m_bPrepared;
    volatile bool m_bPlaying;
    bool m_bPaused;
    volatile bool m_bLooping;
    int64_t m_nPlayBase;
    int64_t m_nLoopBase;
    int64_t m_nSamplesSent;
    int64_t m_nLoopStart;
    int64_t m_nLoopEnd;
};

} // namespace KovaraGL
