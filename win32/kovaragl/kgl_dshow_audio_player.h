// The audio player of the system media framework: plays whatever a
// DirectShow filter graph can render from a file on disk.  It is the last
// resort of the audio player front end, after the engine's decoding player.
// Positions and lengths are milliseconds (the sample frequency is 1000);
// channel gains map onto the graph's volume and balance.
//
// The player is its own event thread's procedure: while looping (or once a
// loop setting started it) the thread polls the graph every 33 ms, seeks
// back to the loop start at the loop end or at completion, and stops the
// player at the end when not looping.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>

struct IGraphBuilder;
struct IMediaControl;
struct IVideoWindow;
struct IBasicAudio;
struct IMediaPosition;
struct IMediaEvent;

namespace KovaraGL {

class NSL_EXPORT KGLDirectShowAudioPlayer : public KGLAudioPlayerInterface, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDirectShowAudioPlayer)

public:
    static constexpr uint32_t kEventPollMilliseconds = 33;

    KGLDirectShowAudioPlayer();
    // Closes.
    virtual ~KGLDirectShowAudioPlayer();
    KGLDirectShowAudioPlayer(const KGLDirectShowAudioPlayer &) = delete;
    KGLDirectShowAudioPlayer &operator=(const KGLDirectShowAudioPlayer &) = delete;

    // Audio player interface --------------------------------------------------
    // The file must exist as a plain file: an archive entry does not open.
    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    // A KSystem::KFile only; deleted after success when bDeleteFile.
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    KGLAudioPlayerInterface *ClonePlayer() override;
    int Close() override;
    // Run, Stop, Pause and Restart answer 1 (flags unchanged) when the graph
    // refuses; S_FALSE (still changing state) counts as success.
    int Play(int64_t flags) override;
    int Stop() override;
    // Loop end 0 or less: the end of the file.  Loop start below 0: 0.
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    int GetVolume(float *pVolumes, uint32_t nChannels) override;
    int SetVolume(const float *pVolumes, uint32_t nChannels) override;
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    // Sees the end of the file (completion or an abort) when not looping.
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nMilliseconds) override;
    KGLAudioInputStream *GetAudioInputStream() override;
    void ReservedHook(uint32_t nArgument) override;
    void SetMutex(KSystem::KSharableMutex *pMutex) override;

    // The event thread's step: true when the thread may end.
    virtual bool CheckPlayingEvents();
    // Called when playback reaches its end (or the loop end); empty here.
    virtual void OnPlayingEnd();

    // Procedure: the event thread.
    int Execute() override;

    const KSystem::KString &GetPath() const { return m_strPath; }
    bool IsLooping() const { return m_bLoop; }
    IMediaPosition *GetMediaPosition() const { return m_pMediaPosition; }
    IBasicAudio *GetBasicAudio() const { return m_pBasicAudio; }

    enum GraphAction
    {
        graphRun,
        graphStop,
        graphPause,
    };

protected:
    // One call of the graph's control face; its HRESULT.
    virtual long ControlGraph(GraphAction action);
    // Takes one graph event without waiting: true and its code when there
    // was one (its parameters are freed).
    virtual bool TakeGraphEvent(long &nCode);
    // Holds the graph builder (one reference taken) and queries its other
    // faces; 1 without the control face (the builder stays held).
    int AttachGraph(IGraphBuilder *pGraph);
    // The event code ends playback: completion or an abort.
    static bool IsEndEvent(long nCode);
    void BeginEventThread();
    void EndEventThread();
    void Hold();
    void Unhold();

    KSystem::KString m_strPath;
    bool m_bPlaying;
    bool m_bPaused;
    bool m_bLoop;
    int64_t m_nLoopStart;
    int64_t m_nLoopEnd;
    bool m_bEventThreadStarted;
    KSystem::KThread m_thread;
    KSystem::KSignalEvent m_eventStop;
    KSystem::KSharableMutex *m_pMutex;
    IGraphBuilder *m_pGraphBuilder;
    IMediaControl *m_pMediaControl;
    IVideoWindow *m_pVideoWindow;
    IBasicAudio *m_pBasicAudio;
    IMediaPosition *m_pMediaPosition;
    IMediaEvent *m_pMediaEvent;
};

} // namespace KovaraGL
