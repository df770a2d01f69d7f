// The render media player of the system media framework: a DirectShow graph
// whose video ends in the engine's own renderer filter, so that decoded
// frames become an engine image instead of a system video window.  The
// player tells a frame listener of every frame or draws it into a rectangle
// of a view window, and draws the current frame into any paint context.
//
// The renderer filter, its input pin, its position pass-through and their
// enumerators are nested here (declared in kgl_dshow_renderer_filter.h,
// kgl_dshow_renderer_pin.h and kgl_dshow_pos_pass_thru.h): they call back
// into the player from the graph's streaming thread through
// TryLockFromStream, PresentFrame and OnEndOfStream.
//
// Locks: the player lock (the engine-wide sharable mutex unless SetMutex
// replaces it) guards the play flags, the loop range, the view and the
// listener; the renderer's frame lock guards the frame image and is taken
// alone or inside the player lock.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_media_player_interface.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstdint>

struct IGraphBuilder;
struct IMediaControl;
struct IVideoWindow;
struct IBasicAudio;
struct IBasicVideo;
struct IMediaPosition;
struct IMediaEvent;
struct _GUID;

namespace KovaraGL {

class KGLDSFileSource;
class KGLWindowsAVIReader;

class NSL_EXPORT KGLDSRenderMediaPlayer : public KGLMediaPlayerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDSRenderMediaPlayer)

public:
    class Filter;
    class InputPin;
    class PosPassThru;
    class EnumPins;
    class EnumMediaTypes;

    // How long a streaming thread waits for the player lock at a time before
    // it looks at the stop event again.
    static constexpr uint32_t kStreamLockPollMs = 10;

    KGLDSRenderMediaPlayer();
    // Closes; deletes the AVI reader.
    virtual ~KGLDSRenderMediaPlayer();
    KGLDSRenderMediaPlayer(const KGLDSRenderMediaPlayer &) = delete;
    KGLDSRenderMediaPlayer &operator=(const KGLDSRenderMediaPlayer &) = delete;

    // The image format code and bits per pixel of a video subtype the
    // renderer converts; false (with 0 and 0) for any other subtype.
    static bool SubtypeToImageFormat(const _GUID &subtype, uint32_t *pFormat, uint32_t *pBits);

    // Audio player interface --------------------------------------------------
    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    // A new player on this one's path (unopened without a path) that shares
    // this one's lock.
    KGLAudioPlayerInterface *ClonePlayer() override;
    int Close() override;
    int Play(int64_t flags) override;
    // Sets the stop event first, so that a streaming thread waiting for the
    // player lock gives up while the graph stops.
    int Stop() override;
    // Stores the loop and sets the graph's stop time: the smaller of the
    // duration and the loop end when that is above 0, else the duration.
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    int GetVolume(float *pVolumes, uint32_t nChannels) override;
    int SetVolume(const float *pVolumes, uint32_t nChannels) override;
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    // Polls the graph's completion when no video reaches the renderer.
    bool IsPlaying() override;
    bool IsPaused() override;
    // 1000: positions and lengths are milliseconds.
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nMilliseconds) override;
    KGLAudioInputStream *GetAudioInputStream() override;
    void ReservedHook(uint32_t nArgument) override;
    void SetMutex(KSystem::KSharableMutex *pMutex) override;

    // Media player interface --------------------------------------------------
    // 0 x 0 until the first frame's type is known; 1 without a renderer.
    int GetVideoSize(int32_t *pWidth, int32_t *pHeight) override;
    int SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width, int32_t height,
                     uint32_t nViewFlags, uint32_t nViewWord) override;
    // 1 without a renderer or while the frame image has no picture.
    int DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width, int32_t height,
                  uint32_t nPaintFlags, uint32_t nTransparency) override;
    KGLMediaPlayerFrameNotification *SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification) override;
    KGLVideoInputStream *GetVideoInputStream() override;
    void ReservedVideoHook(uint32_t nArgument) override;

    // Used by the renderer on the streaming thread ----------------------------
    // Waits for the player lock in steps, giving up when the stop event is
    // set; true when the lock is held.
    bool TryLockFromStream();
    // After a frame was written into the frame image: the listener hears of
    // it, else the frame is drawn into the view rectangle.
    void PresentFrame();
    // The end of the video: the listener hears of it; loops or stops.
    void OnEndOfStream();

    // Puts a renderer of the caller's making in place (the player takes the
    // reference); the graph side adds it to its graph.
    void AttachRenderer(Filter *pFilter);
    Filter *GetRenderer() const { return m_pRenderer; }
    KSystem::KSharableMutex *GetMutex() const { return m_pMutex; }

protected:
    // IMediaControl::Run and, when it answers S_OK, the running state read
    // back: 0 started (S_FALSE counts as started), 1 not.
    int RunGraph();
    // A new graph with the renderer added as "Renderer" (the old graph
    // closed first): 0, or 1 with the player closed.
    int CreateGraph();
    // The graph's faces after rendering: 0, or 1 (the player closed)
    // without IMediaControl.  The system video window, if the graph made
    // one, is shown or kept hidden.
    int QueryGraphFaces(bool bShowVideoWindow);
    void Hold();
    void Unhold();
    // The next round of a looped movie: the graph stopped, sought to the
    // loop start and run again.  The end of the media is heard on the
    // graph's streaming thread, which must not seek the graph it is
    // streaming for (the seek waits for that very thread), so the round
    // starts on a thread of its own; at most one runs at a time.
    void StartNextRound();
    static unsigned long __stdcall NextRoundProc(void *pParam);
    // Waits for a round being started to finish.
    void JoinNextRound();
    // The AVI reader over the path, made on first use; null when the file
    // is not one.
    KGLWindowsAVIReader *GetAVIReader();

    IGraphBuilder *m_pGraph;
    IMediaControl *m_pMediaControl;
    IVideoWindow *m_pVideoWindow;
    IBasicAudio *m_pBasicAudio;
    IBasicVideo *m_pBasicVideo;
    IMediaPosition *m_pMediaPosition;
    IMediaEvent *m_pMediaEvent;
    KGLDSFileSource *m_pSource;
    Filter *m_pRenderer;
    KSystem::KSignalEvent m_eventStop;
    KSystem::KSharableMutex *m_pMutex;
    KSystem::KString m_strPath;
    bool m_bPlaying;
    bool m_bPaused;
    bool m_bLoop;
    int64_t m_nLoopStart;
    int64_t m_nLoopEnd;
    KGLAbstractWindow *m_pViewWindow;
    int32_t m_view[4];
    KGLMediaPlayerFrameNotification *m_pNotification;
    KGLWindowsAVIReader *m_pAVIReader;
    int32_t m_nAVIReaderOpen;
    // Serialises starting a round with Play, Stop and Close, so that a
    // stopped player is never run again by a round started before the stop.
    KSystem::KCriticalSection m_csRound;
    // Guards the round thread's handle only, never held across a graph
    // call: the streaming thread takes it while a round or Stop may be
    // waiting for that thread.
    KSystem::KCriticalSection m_csRoundThread;
    void *m_hRoundThread; // the round thread's handle
};

} // namespace KovaraGL
