// The media player that movie sprites, scene compositions and scripts hold:
// a front end over a movie back end (the engine's QVD player, else the
// system media framework's render player) that gives the movie's sound the
// volume lines and fades of the audio player front end through an embedded
// KGLAudioPlayer, which borrows the back end.
//
// Kind tests and casts see through the front end: a class the front end is
// not is asked of the embedded audio player, which answers for
// KGLAudioPlayer itself and otherwise asks the back end.  A cast to
// KGLAudioPlayer therefore yields the embedded player (fades and line
// masks addressed to the movie act there; the mask is reset from the volume
// line at every Play), a cast to the back end's class yields the back end.
//
// The front end adds no lock of its own: the embedded player guards its
// playing list with the engine-wide critical section, and the back ends
// serialise their work with the mutex given by SetMutex.
#pragma once

#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLMediaPlayer : public KGLMediaPlayerInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLMediaPlayer)

public:
    // Makes the system media framework's movie player tried after the QVD
    // player; the front end owns it.  Null: none could be made.
    typedef KGLMediaPlayerInterface *(*BackEndFactory)();

    // No back end, volume line 2 (the composition's).
    KGLMediaPlayer();
    // Wraps the back end and owns it.
    explicit KGLMediaPlayer(KGLMediaPlayerInterface *pPlayer);
    KGLMediaPlayer(const KGLMediaPlayer &) = delete;
    KGLMediaPlayer &operator=(const KGLMediaPlayer &) = delete;
    // The embedded player leaves the playing list and lets the back end go
    // before an owned back end is deleted.
    virtual ~KGLMediaPlayer();

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;

    // A new front end that owns a new player of video capture devices; its
    // KGLVideoCaptureInterface face is reached with a cast.
    static KGLMediaPlayer *CreateVideoCapturePlayer();

    // Replaces the back end (an owned predecessor is deleted); the embedded
    // audio player borrows the new one.
    void AttachPlayer(KGLMediaPlayerInterface *pPlayer, bool bOwned);
    KGLMediaPlayerInterface *GetPlayer() const { return m_pPlayer; }
    bool IsOwnedPlayer() const { return m_bOwned; }
    // The embedded audio player (what a cast to KGLAudioPlayer yields).
    KGLAudioPlayer &GetAudioPlayer() { return m_audio; }

    void SetVolumeLine(uint32_t nLine) { m_nVolumeLine = nLine; }
    uint32_t GetVolumeLine() const { return m_nVolumeLine; }

    // Replaces the maker of the system framework's player (null: the
    // engine's own); returns the previous one.
    static BackEndFactory SetSystemPlayerFactory(BackEndFactory pfnFactory);

    // Audio player interface --------------------------------------------------
    // The back end's Open.  An owned back end that fails gives way to a
    // fresh QVD player (unless it was one), then to the system framework's
    // player; when nothing opens, the QVD player's status and the front end
    // is empty.  A borrowed back end that fails is kept and its status
    // returned.
    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    // The same order; the file is sought back to where it was before every
    // further attempt.
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    // A front end owning the back end's clone, on the same volume line; a
    // default front end without a back end.
    KGLAudioPlayerInterface *ClonePlayer() override;
    int Close() override;
    // The embedded player's mask becomes the volume line's bit with lines 0
    // and 1, its output volume is recomputed and it joins the playing list
    // (so its fades run); then the back end plays.
    int Play(int64_t flags) override;
    int Stop() override;
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    // The embedded player's channel volumes (times the line volumes on the
    // way to the back end); 1 without a back end.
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
    // Kept for back ends made later, and handed to the present one.
    void SetMutex(KSystem::KSharableMutex *pMutex) override;

    // Media player interface --------------------------------------------------
    // Without a back end: 1, except SetVideoView (0).
    int GetVideoSize(int32_t *pWidth, int32_t *pHeight) override;
    int SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t nViewFlags, uint32_t nViewWord) override;
    int DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width, int32_t height,
                  uint32_t nPaintFlags, uint32_t nTransparency) override;
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification) override;
    KGLVideoInputStream *GetVideoInputStream() override;
    void ReservedVideoHook(uint32_t nArgument) override;

protected:
    // Deletes an owned back end (after the embedded player let it go) and
    // forgets any other.
    void DropPlayer();
    // Makes a new owned back end (null allowed) with the front end's lock.
    void SetOwnedPlayer(KGLMediaPlayerInterface *pPlayer);
    bool IsQVDPlayer() const;

    KGLMediaPlayerInterface *m_pPlayer;
    bool m_bOwned;
    KGLAudioPlayer m_audio;
    uint32_t m_nVolumeLine;
};

} // namespace KovaraGL
