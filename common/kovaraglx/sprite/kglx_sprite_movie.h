// KovaraGL::KGLSpriteMovie: a movie inside the sprite tree.  The sprite
// owns a media player, tells it where on the window the video lies, draws
// the current frame when the tree is painted (or lets the player draw into
// the window itself), hears new frames and the end of the movie from the
// player's threads, and saves and resumes its path, position, loop range,
// volumes and play state.
//
// Locks: the player reports frames on its own thread and takes the sprite
// lock there (the view is brought up to date and the sprite invalidated
// under it), so the player is never deleted or waited for under the sprite
// lock: closing detaches it under the lock and deletes it outside.
#pragma once

#include "codec/kgl_point.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_media_player_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <atomic>
#include <cstdint>

namespace KovaraGL {

class KGLAbstractWindow;
class KGLMediaPlayer;

class NSL_EXPORT KGLSpriteMovie : public KGLSprite, public KGLMediaPlayerFrameNotification
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMovie)

public:
    // PlayMovie: the player draws the frames straight into the window at
    // the view rectangle; without it the sprite draws each frame in Paint.
    enum : int64_t
    {
        playDrawDirect = 1,
    };
    // The modes SetVideoView receives.
    enum : uint32_t
    {
        viewPlayerDraws = 0,
        viewOwnerDraws = 2,
    };

    // Makes the media player of every movie opened from now on (the
    // sprite owns it).
    typedef KGLMediaPlayer *(*PlayerFactory)();
    // Null: the engine's own media player.  Returns the previous maker.
    static PlayerFactory SetPlayerFactory(PlayerFactory pfnFactory);

    KGLSpriteMovie();
    // Copies the sprite and the path, and takes a clone of the source's
    // player, set to the source's loop and position and playing or paused
    // as the source is.
    KGLSpriteMovie(const KGLSpriteMovie &sprite);
    KGLSpriteMovie &operator=(const KGLSpriteMovie &) = delete;
    // Detaches from the parent (100 ms for the lock), then deletes the
    // player.
    virtual ~KGLSpriteMovie();

    KGLObject *Duplicate() override;
    // The sprite's body, then the path, the state, the volume-line mask,
    // the position, eight channel volumes and the loop range.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // Reads what SaveObject wrote (the fields after the path keep their
    // defaults when the stream is short) and reopens the movie; a movie
    // that does not open leaves the sprite without a player and is no
    // failure.
    int LoadObject(KSystem::KFileInterface *pStream) override;
    // Plays (and pauses) a movie that was saved playing (and paused).
    int OnLoaded() override;
    // The current frame under the sprite's own image and children.
    void Paint(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    // With a player the video rectangle joins the sprite's own.
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    // "MovieSprite".
    const wchar_t *GetScriptClassName() override;

    // The movie --------------------------------------------------------------------
    // Closes the open movie, then opens the path with a new player: 0, or
    // the player's code (the player is deleted).
    int OpenMovieFile(const wchar_t *pwszPath);
    int CloseMovieFile();
    // Each answers 1 (false, 0) without a player.
    int PlayMovie(int64_t flags);
    int StopMovie();
    int PauseMovie();
    int RestartMovie();
    int SetMovieLoop(bool bLoop, int64_t nStart, int64_t nEnd);
    // The stored loop flag; the stored range into the outputs given.
    bool GetMovieLoop(int64_t *pStart, int64_t *pEnd) const;
    int GetVolume(float *pVolumes, uint32_t nChannels);
    int SetVolume(const float *pVolumes, uint32_t nChannels);
    // The player's volume-line mask: lines 0 and 1 only, or one line
    // added; the output volume is recomputed.
    void ResetVolumeLine();
    void SetVolumeLine(uint32_t nLine);
    bool IsMoviePlaying();
    bool IsMoviePaused();
    uint32_t GetMovieFrequency();
    int64_t GetMovieLength();
    int64_t GetMoviePosition();
    void SeekMovie(int64_t nPosition);
    KGLSize GetMovieSize() const { return KGLSize(m_nVideoWidth, m_nVideoHeight); }
    bool HasEndedOfDuration() const { return m_bEnded.load(); }
    void ResetEndOfDuration() { m_bEnded = false; }

    // From the player's threads ---------------------------------------------------
    // A new frame: the view is sent again when it moved (or no window was
    // found yet) and the sprite is invalidated.
    void OnUpdateVideoFrame();
    // The end of the movie: sets the flag HasEndedOfDuration reads.
    void OnEndOfDuration();
    void OnFrameUpdated(KGLMediaPlayerInterface *pPlayer) override;
    void OnPlayFinished(KGLMediaPlayerInterface *pPlayer) override;

    KGLMediaPlayer *GetPlayer() const { return m_pPlayer; }
    const KSystem::KString &GetMoviePath() const { return m_strPath; }
    // The window sprite the video was last shown on (null: none found).
    KGLSprite *GetWindowSprite() const { return m_pWindowSprite; }
    // The view rectangle last sent: x, y, width, height.
    void GetViewRect(int32_t view[4]) const;

    static NSLObject *CreateObject();

protected:
    // The video's rectangle through the sprite and its ancestors up to the
    // root (x, y, width, height); the caller holds the sprite lock.
    void ComputeViewRect(int32_t view[4]);
    // Stores the view rectangle and the window sprite and hands both to
    // the player; nothing without a player.
    void UpdateVideoView();
    // Takes a player that opened a movie: notification, video size.
    void AdoptPlayer(KGLMediaPlayer *pPlayer);

    KGLMediaPlayer *m_pPlayer;
    bool m_bOwnPlayer;
    KSystem::KString m_strPath;
    std::atomic<bool> m_bEnded;
    bool m_bResumePlaying;
    bool m_bResumePaused;
    bool m_bDrawDirect;
    bool m_bLoop;
    int64_t m_nLoopStart;
    int64_t m_nLoopEnd;
    int32_t m_nVideoWidth;
    int32_t m_nVideoHeight;
    KGLSprite *m_pWindowSprite;
    int32_t m_view[4];
};

} // namespace KovaraGL
