// A movie player whose picture the system media framework draws itself, in
// a child window placed over a rectangle of an engine window.  It is the
// framework's audio player (graph control, positions, volume, looping) with
// the media player interface added: the size of the picture, where its
// window sits and when it is laid out again, a frame listener, and the
// file's streams through an AVI reader.
//
// Every call that creates or moves the framework's windows (opening,
// playing, laying out) runs on the view window's UI thread: the caller
// hands it over with the window's PostUIThread and waits with every hold of
// the player lock given up (ReleaseAll, then Relock), so that the UI thread
// may take the lock meanwhile.  Without a view window everything runs on
// the caller's thread and the framework's window stays hidden.
//
// With a view window the event thread runs during playback: it lays the
// video window out again about once a second (waiting for the UI thread,
// but giving up when the player closes) and tells the listener of every
// step while the movie plays (OnFrameUpdated, under the player lock) and
// of every end or loop end (OnPlayFinished, under the lock).  The listener
// is replaced under the player lock, so replacing it is safe at any time;
// callers replace it only while the movie is stopped all the same, since a
// listener must outlive every call it may already be receiving.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_media_player_interface.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaragl/kgl_dshow_audio_player.h"

#include <cstdint>

struct IBasicVideo;

namespace KovaraGL {

struct KGLSize;
struct KGLImageRect;
class KGLWindowsAVIReader;

class NSL_EXPORT KGLDirectShowMediaPlayer : public KGLMediaPlayerInterface, public KGLDirectShowAudioPlayer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDirectShowMediaPlayer)

public:
    // How often the event thread lays the video window out again at most.
    static constexpr uint64_t kLayoutIntervalMs = 1000;
    // How long the event thread waits for the UI thread at a time before it
    // looks at the stop event again.
    static constexpr uint32_t kUIWaitStepMs = 10;

    // A call of one of the player's member functions carried to the UI
    // thread.  Made with two references (the caller's and the runner's);
    // the end step signals the event and lets the runner's go.  A caller
    // that gives up waiting cancels the call first, so that a procedure
    // still posted runs nothing.
    class NSL_EXPORT UISyncProcedure : public KSystem::KProcedure
    {
    public:
        typedef int (KGLDirectShowMediaPlayer::*Function)();

        UISyncProcedure(KGLDirectShowMediaPlayer *pTarget, Function pfnFunction, KSystem::KSharableMutex *pMutex);
        UISyncProcedure(const UISyncProcedure &) = delete;
        UISyncProcedure &operator=(const UISyncProcedure &) = delete;

        // Calls the function on the target (nothing once cancelled).
        int Execute() override;
        // Signals the event, then lets the runner's reference go.
        void OnEnd() override;

        // Waits for the call with every hold of the lock given up.  With a
        // stop event it gives up when that is set (the call is cancelled):
        // false then, true when the call ran.
        bool Wait(KSystem::KSignalEvent *pStop);
        // Lets one reference go (the last deletes the procedure).
        void Release();
        int GetResult() const { return m_nResult; }

    protected:
        virtual ~UISyncProcedure();

        KSystem::KSignalEvent m_eventDone;
        KGLDirectShowMediaPlayer *m_pTarget;
        Function m_pfnFunction;
        KSystem::KSharableMutex *m_pMutex;
        int m_nResult;
        long m_nReferences;
        // Held while the function runs and while a caller cancels.
        KSystem::KCriticalSection m_csCall;
    };

    KGLDirectShowMediaPlayer();
    // Stops the event thread and closes while the whole player still
    // exists; deletes an owned AVI reader.
    virtual ~KGLDirectShowMediaPlayer();

    // Where the video window goes for a view rectangle (left, top, width,
    // height) of a window whose display has the size given and is shown at
    // the display rectangle inside it: unchanged when the reads failed or
    // the display fills the window at (0, 0), else moved by the display's
    // offset and scaled by its scale (signed 32-bit, multiply then divide).
    // False when the window is not to be moved (a display of 0 width or
    // height).
    static bool PlaceVideoWindow(const int32_t view[4], bool bReadsOk, const KGLSize &display,
                                 const KGLImageRect &shown, int32_t place[4]);

    // Audio player interface --------------------------------------------------
    // Keeps the path and the environment; opens on the view window's UI
    // thread when there is one (1 when the hand-over fails).
    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    // A new player on the same path (unopened without one), same lock.
    KGLAudioPlayerInterface *ClonePlayer() override;
    // The view, its rectangle, the listener and the AVI reader stay.
    int Close() override;
    // On the view window's UI thread when there is one: lays the video
    // window out, plays and starts the event thread.
    int Play(int64_t flags) override;
    int Stop() override;
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    int GetVolume(float *pVolumes, uint32_t nChannels) override;
    int SetVolume(const float *pVolumes, uint32_t nChannels) override;
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nMilliseconds) override;
    // The AVI reader over the path, made on first use; null when the file
    // is not one (asked again on the next call).
    KGLAudioInputStream *GetAudioInputStream() override;
    void ReservedHook(uint32_t nArgument) override;
    void SetMutex(KSystem::KSharableMutex *pMutex) override;

    // Media player interface --------------------------------------------------
    // The graph's picture size; 1 without video (the values untouched).
    int GetVideoSize(int32_t *pWidth, int32_t *pHeight) override;
    // Stores the view; a window gets the video window placed over the
    // rectangle (1 when the hand-over fails), null hides it.
    int SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t nViewFlags, uint32_t nViewWord) override;
    // The framework draws the picture itself: the rectangle becomes the
    // view rectangle and the video window is placed there.  1 without a
    // video window or a view window.
    int DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width, int32_t height,
                  uint32_t nPaintFlags, uint32_t nTransparency) override;
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification) override;
    KGLVideoInputStream *GetVideoInputStream() override;
    void ReservedVideoHook(uint32_t nArgument) override;

    // The framework audio player's hooks and the event thread.
    bool CheckPlayingEvents() override;
    void OnPlayingEnd() override;
    int Execute() override;

    KGLAbstractWindow *GetViewWindow() const { return m_pViewWindow; }

protected:
    // Run on the view window's UI thread (or at once without one).
    virtual int OpenOnUIThread();
    virtual int PlayOnUIThread();
    // Owner, style and place of the video window over the view rectangle;
    // nothing without a video window or a view window.  0.
    int UpdateVideoWindow();
    // Runs the function on the view window's UI thread and waits for it;
    // with a stop event, gives up when that is set.  1 when the hand-over
    // fails (or the wait was given up), else the function's result.
    int CallOnUIThread(UISyncProcedure::Function pfnFunction, KSystem::KSignalEvent *pStop);
    KGLWindowsAVIReader *GetAVIReader();

    IBasicVideo *m_pBasicVideo;
    KGLAbstractWindow *m_pViewWindow;
    int32_t m_view[4];
    KSystem::KString m_strOpenPath;
    KSystem::KEnvironmentInterface *m_pEnvironment;
    int64_t m_nOpenFlags;
    int64_t m_nPlayFlags;
    uint64_t m_nLastLayout;
    KGLMediaPlayerFrameNotification *m_pNotification;
    KGLWindowsAVIReader *m_pAVIReader;
    bool m_bAVIReaderOwned;
};

} // namespace KovaraGL
