// The QVD movie player behind the media player interface: a movie reader
// driven by a playback thread of its own, which advances frames against a
// millisecond clock, passes over pending bidirectional frames when late,
// loops, notifies a listener and draws or invalidates a view window.  The
// movie's sound goes to an embedded streaming sound player through a queue
// of decoded blocks.  Positions and lengths are milliseconds: the sample
// frequency is 1000.
//
// Locks, always in this order: the sharable mutex (engine-wide unless
// SetMutex replaces it; it also guards the sound queue), then the player's
// own lock.  Stop, Pause, Close and SeekPosition wait for the playback
// thread and must not be called from it or from a frame notification.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovaragl/media/kgl_media_player_interface.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "common/kovaragl/media/qorda_movie_file_player.h"

#include <cstdint>

namespace KovaraGL {

class KGLQVDMediaInputStream;

class NSL_EXPORT KGLQVDMediaPlayer : public KGLMediaPlayerInterface, public Qorda::KGLMovieFilePlayer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLQVDMediaPlayer)

public:
    enum : int
    {
        stateClosed = 0,
        stateOpen = 1,
        statePlaying = 2,
        statePaused = 3,
    };
    // View flags of SetVideoView: post an update, update the window; with
    // neither the frame is drawn through the window's render context.
    enum : uint32_t
    {
        viewPostUpdate = 0x1,
        viewUpdateWindow = 0x2,
    };
    // How long the sound and playback threads wait for the mutex at a time.
    static constexpr uint32_t kMutexPollMs = 10;

    // The queue of decoded sound blocks, oldest first, each read from its
    // position on; guarded by the player's sharable mutex.
    class NSL_EXPORT SoundStreamBuffer : public KGLSoundPlayerListener,
                                         public KSystem::KObjectArray<KSystem::KByteBuffer>
    {
        NSL_DECLARE_INTERFACE_CLASS(SoundStreamBuffer)

    public:
        SoundStreamBuffer() {}
        virtual ~SoundStreamBuffer();

        // On the sound player's stream thread: feeds the player when the
        // mutex can be had within kMutexPollMs, else writes nothing (the
        // stream thread asks again), so that a thread holding the mutex
        // while it stops the sound never waits on this one.
        void OnStream(KGLSoundPlayerInterface *pPlayer) override;
        // Writes queued bytes until the player takes no more (the caller
        // holds the mutex).
        void Feed(KGLSoundPlayerInterface *pPlayer);

        KSystem::KSharableMutex *m_pMutex = nullptr;
    };

    KGLQVDMediaPlayer();
    virtual ~KGLQVDMediaPlayer();

    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    KGLAudioPlayerInterface *ClonePlayer() override;
    int Close() override;
    int Play(int64_t flags) override;
    int Stop() override;
    // Start and end in milliseconds (-1: the movie's start and end).
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    int GetVolume(float *pVolumes, uint32_t nChannels) override;
    int SetVolume(const float *pVolumes, uint32_t nChannels) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nMilliseconds) override;
    KGLAudioInputStream *GetAudioInputStream() override;
    void ReservedHook(uint32_t nArgument) override;
    void SetMutex(KSystem::KSharableMutex *pMutex) override;

    int GetVideoSize(int32_t *pWidth, int32_t *pHeight) override;
    int SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t nViewFlags, uint32_t nViewWord) override;
    // 1 when there is no frame image, or it has no buffer or a zero side.
    int DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width, int32_t height,
                  uint32_t nPaintFlags, uint32_t nTransparency) override;
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification) override;
    KGLVideoInputStream *GetVideoInputStream() override;
    void ReservedVideoHook(uint32_t nArgument) override;

    // From now on the movie owns the file it was opened on without
    // ownership (deleted when it closes); nothing when no file is open.
    void AdoptFile();

    int GetState() const { return m_nState; }
    KGLSoundPlayer &GetSoundPlayer() { return m_soundPlayer; }
    KSystem::KSharableMutex *GetMutex() const { return m_pMutex; }

protected:
    bool OpenSoundStream(uint32_t channels, uint32_t frequency, uint32_t bitsPerSample) override;
    void CloseSoundStream() override;
    void PushSoundData(const void *pBytes, uint32_t nBytes) override;
    void StartSoundStream() override;
    void StopSoundStream() override;

    // Takes the mutex in kMutexPollMs steps until it is had (true) or the
    // stop event is raised (false).
    bool LockOrStop();
    void UnlockMutex();
    void EmptySoundQueue();
    bool StartThread();
    void StopThread();
    void RunPlayback();
    static void PlaybackJob(void *pPlayer);
    // Shows the frame made current: the listener, then the view.  False
    // when the thread was told to stop meanwhile.
    bool ShowFrame();
    // The loop points of SetLoop as frame numbers (-1 stays -1).
    int64_t LoopFrame(int64_t nMilliseconds) const;
    // The on-demand input stream, made when there is none.
    KGLQVDMediaInputStream *GetInputStream();
    // A duplicate of the movie's file at its start (owned by the caller),
    // or null.
    KSystem::KFileInterface *DuplicateFile() const;

    int m_nState = stateClosed;
    // The file the movie reads (owned by the reader or the caller), for
    // clones and the input stream.
    KSystem::KFileInterface *m_pFile = nullptr;
    KGLAbstractWindow *m_pWindow = nullptr;
    int32_t m_view[4] = {0, 0, 0, 0};
    uint32_t m_nViewFlags = 0;
    uint32_t m_nViewWord = 0;
    KGLSoundPlayer m_soundPlayer;
    SoundStreamBuffer m_soundBuffer;
    void *m_pSection = nullptr;
    bool m_bRunning = false;
    int64_t m_nPlayFlags = 0;
    void *m_pStopEvent = nullptr;
    // Raised when the playback thread has ended.
    void *m_pDoneEvent = nullptr;
    bool m_bLoop = false;
    int64_t m_nLoopStart = -1;
    int64_t m_nLoopEnd = -1;
    KGLMediaPlayerFrameNotification *m_pNotification = nullptr;
    KGLQVDMediaInputStream *m_pStream = nullptr;
    KSystem::KSharableMutex *m_pMutex = nullptr;
};

} // namespace KovaraGL
