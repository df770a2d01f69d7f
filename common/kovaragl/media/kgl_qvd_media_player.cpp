/*
 * Plays a movie on a pooled job that advances frames against the millisecond clock, shows them in
 * a window or through a notification, and passes queued sound to a sound player. The transport
 * calls set the state and start or stop that job; the current frame survives a stop, so playback
 * continues where it was. A sharable mutex covers the sound queue and the drawing, and the
 * player's own section covers the movie state. Where playback or seeking takes both, the mutex
 * comes first. The job must have ended before the movie is closed or the events and section are
 * deleted.
 */
#include "common/kovaragl/media/kgl_qvd_media_player.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_qvd_media_stream.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLQVDMediaPlayer, KovaraGL::KGLMediaPlayerInterface, Qorda::KGLMovieFilePlayer)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::KGLQVDMediaPlayer::SoundStreamBuffer, KovaraGL::KGLSoundPlayerListener)

namespace KovaraGL {

namespace {

// A wait with this value is not cut short by the stop event, unlike the polling in LockOrStop.
const uint32_t kWaitForever = 0xFFFFFFFFu;

} // namespace

// Sound queue ------------------------------------------------------------------------

KGLQVDMediaPlayer::SoundStreamBuffer::~SoundStreamBuffer() {}

// A callback that cannot get the mutex within one poll interval feeds nothing; the blocks stay
// queued for the next callback or push.
void KGLQVDMediaPlayer::SoundStreamBuffer::OnStream(KGLSoundPlayerInterface *pPlayer)
{
    if (!MediaPlatform::HoldSharableMutexFor(m_pMutex, kMutexPollMs))
        return;
    Feed(pPlayer);
    MediaPlatform::ReleaseSharableMutex(m_pMutex);
}

// Writes queued blocks in order until the queue is empty or the player takes less than it is
// offered. The caller must hold the mutex, because blocks are added and removed by other methods
// under it.
void KGLQVDMediaPlayer::SoundStreamBuffer::Feed(KGLSoundPlayerInterface *pPlayer)
{
    if (pPlayer == nullptr)
        return;
    while (GetLength() != 0)
    {
        KSystem::KByteBuffer *pBlock = (*this)[0];
        const uint32_t length = pBlock->KSystem::KArray<uint8_t>::GetLength();
        const uint32_t position = static_cast<uint32_t>(pBlock->GetPosition());
        if (position < length)
        {
            const uint32_t n = pPlayer->Write(pBlock->GetBuffer() + position, length - position);
            // The block's own position remembers how much was taken. Of a 4096-byte block with
            // 3000 bytes accepted, the position becomes 3000, the block stays at the head and the
            // next call offers the remaining 1096.
            pBlock->Seek(position + n, KSystem::KFileInterface::seekBegin);
            if (n < length - position)
                return;
        }
        // Reached by a block written in full and also by one with nothing left to write, which
        // would otherwise hold up those behind it.
        RemoveAt(0, 1);
    }
}

// Construction -----------------------------------------------------------------------

KGLQVDMediaPlayer::KGLQVDMediaPlayer()
    : m_pSection(MediaPlatform::NewLock()), m_pStopEvent(MediaPlatform::NewEvent()),
      m_pDoneEvent(MediaPlatform::NewEvent()), m_pMutex(MediaPlatform::GetGlobalMutex())
{
    // The queue needs the player's own mutex: OnStream and PushSoundData keep out of each other's
    // way only by holding the same one.
    m_soundBuffer.m_pMutex = m_pMutex;
}

KGLQVDMediaPlayer::~KGLQVDMediaPlayer()
{
    // Comes first because it ends the playback job, which still uses the sound player, the queue,
    // the events and the section released below. The mutex is borrowed and so is not deleted.
    Close();
    delete m_pStream;
    m_pStream = nullptr;
    m_soundPlayer.Close();
    m_soundPlayer.SetListener(nullptr);
    m_soundBuffer.RemoveAll();
    MediaPlatform::DeleteEvent(m_pStopEvent);
    MediaPlatform::DeleteEvent(m_pDoneEvent);
    MediaPlatform::DeleteLock(m_pSection);
}

// Opening ------------------------------------------------------------------------------

int KGLQVDMediaPlayer::Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment)
{
    if (pwszPath == nullptr)
        return 1;
    KSystem::KFileInterface *pFile = pEnvironment != nullptr ? pEnvironment->OpenFile(pwszPath, kOpenFileFlags)
                                                             : KSystem::OpenFile(pwszPath, kOpenFileFlags);
    if (pFile == nullptr)
        return 1;
    return OpenFile(pFile, true, flags);
}

// The flags are not used. After a failure the player is left closed, since Close has already run
// and the state and m_pFile are set only on success.
int KGLQVDMediaPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t)
{
    Close();
    if (pFile == nullptr)
        return 1;
    {
        const MediaPlatform::HeldLock lock(m_pSection);
        if (KGLMovieFilePlayer::Open(pFile, bDeleteFile) != 0)
            return 1;
        m_pFile = pFile;
        m_nState = stateOpen;
    }
    return 0;
}

// Does nothing when no file is open. A later Close clears m_pFile but leaves m_pOwnedFile as it
// is.
void KGLQVDMediaPlayer::AdoptFile()
{
    const MediaPlatform::HeldLock lock(m_pSection);
    if (m_pFile != nullptr)
        m_pOwnedFile = m_pFile;
}

KSystem::KFileInterface *KGLQVDMediaPlayer::DuplicateFile() const
{
    KSystem::KFileInterface *pDuplicate = m_pFile != nullptr ? m_pFile->Duplicate() : nullptr;
    // Rewound so that the new reader finds the start of the movie whatever position the duplicate
    // comes with.
    if (pDuplicate != nullptr)
        pDuplicate->Seek(0, KSystem::KFileInterface::seekBegin);
    return pDuplicate;
}

// The clone opens its own duplicate of the file and shares the mutex, which is set before opening.
// It starts open but not playing; the loop, view, notification and volume are not carried over.
// The caller gets the new object.
KGLAudioPlayerInterface *KGLQVDMediaPlayer::ClonePlayer()
{
    KSystem::KFileInterface *pDuplicate = DuplicateFile();
    if (pDuplicate == nullptr)
        return nullptr;
    KGLQVDMediaPlayer *pClone = new KGLQVDMediaPlayer;
    if (pClone == nullptr)
    {
        delete pDuplicate;
        return nullptr;
    }
    pClone->SetMutex(m_pMutex);
    if (pClone->OpenFile(pDuplicate, true, 0) != 0)
    {
        delete pClone;
        return nullptr;
    }
    return pClone;
}

int KGLQVDMediaPlayer::Close()
{
    // Must happen before the section is taken: the job takes the section on each pass, so waiting
    // for its end while holding it would never finish.
    if (m_nState == statePlaying || m_nState == statePaused)
        Stop();
    {
        const MediaPlatform::HeldLock lock(m_pSection);
        if (m_bOpen)
            KGLMovieFilePlayer::Close();
        m_nState = stateClosed;
        m_pFile = nullptr;
    }
    return 0;
}

// The playback thread ----------------------------------------------------------------

bool KGLQVDMediaPlayer::StartThread()
{
    if (m_bRunning)
        return true;
    // Both events are lowered before the job runs. A stop left raised would end the new run at
    // once, and a done left raised would make IsPlaying report false and StopThread return too
    // early.
    MediaPlatform::LowerEvent(m_pStopEvent);
    MediaPlatform::LowerEvent(m_pDoneEvent);
    if (m_pStopEvent == nullptr || m_pDoneEvent == nullptr ||
        !MediaPlatform::RunPooledJob(&KGLQVDMediaPlayer::PlaybackJob, this))
        return false;
    m_bRunning = true;
    return true;
}

// Must not be called on the playback job itself, for example from OnFrameUpdated or
// OnPlayFinished: the done event is raised only after RunPlayback returns, so the wait would never
// end. A run that finished by itself still passes through here, which clears m_bRunning for the
// next start.
void KGLQVDMediaPlayer::StopThread()
{
    if (!m_bRunning)
        return;
    MediaPlatform::RaiseEvent(m_pStopEvent);
    MediaPlatform::WaitEvent(m_pDoneEvent);
    m_bRunning = false;
}

void KGLQVDMediaPlayer::PlaybackJob(void *pArgument)
{
    KGLQVDMediaPlayer *pPlayer = static_cast<KGLQVDMediaPlayer *>(pArgument);
    void *pDone = pPlayer->m_pDoneEvent;
    // Whatever is thrown is swallowed so that the done event is raised on every path; StopThread
    // waits for it without a time limit.
    try
    {
        pPlayer->RunPlayback();
    }
    catch (...)
    {
        // The thread ends as if told to stop; the player stays usable.
    }
    // The player may be gone as soon as the event is raised.
    MediaPlatform::RaiseEvent(pDone);
}

// Takes the mutex in short polls, so that a thread which holds it while waiting in StopThread does
// not deadlock with the job. The mutex is tried before the event is looked at, so a free mutex is
// still obtained after a stop was asked for. The stop event has to stay raised once seen, because
// StopSoundStream comes here again on the way out.
bool KGLQVDMediaPlayer::LockOrStop()
{
    for (;;)
    {
        if (MediaPlatform::HoldSharableMutexFor(m_pMutex, kMutexPollMs))
            return true;
        if (m_pMutex == nullptr || MediaPlatform::WaitEventFor(m_pStopEvent, 0))
            return false;
    }
}

void KGLQVDMediaPlayer::UnlockMutex()
{
    MediaPlatform::ReleaseSharableMutex(m_pMutex);
}

// Turns a loop time into a frame number and keeps -1 as the mark for no loop point.
int64_t KGLQVDMediaPlayer::LoopFrame(int64_t nMilliseconds) const
{
    return nMilliseconds < 0 ? -1 : static_cast<int64_t>(FrameFromTime(nMilliseconds));
}

// Returns false only when a stop cut short the wait for the mutex, which ends the playback loop.
// Having no window to draw in counts as success.
bool KGLQVDMediaPlayer::ShowFrame()
{
    if (m_pNotification != nullptr)
    {
        if (!LockOrStop())
            return false;
        // Read again after the wait, since the notification may have been removed in the meantime.
        if (KGLMediaPlayerFrameNotification *pNotification = m_pNotification)
            pNotification->OnFrameUpdated(this);
        UnlockMutex();
    }
    if (m_pWindow == nullptr)
        return true;
    if (m_nViewFlags & viewPostUpdate)
    {
        if (!LockOrStop())
            return false;
        m_pWindow->PostUpdate(nullptr);
        UnlockMutex();
    }
    if (m_nViewFlags & viewUpdateWindow)
        m_pWindow->UpdateWindow(nullptr);
    // With neither update flag set, the window is not asked to repaint and the frame is drawn
    // straight into its render context at the stored view rectangle.
    if ((m_nViewFlags & (viewPostUpdate | viewUpdateWindow)) == 0)
    {
        if (!LockOrStop())
            return false;
        if (K3DRenderContextInterface *pContext = m_pWindow->GetRenderContext(-1))
        {
            DrawVideo(pContext, m_view[0], m_view[1], m_view[2], m_view[3], 0, 0);
            m_pWindow->ReleaseRenderContext(pContext);
        }
        UnlockMutex();
    }
    return true;
}

// Each pass begins with the mutex held, advances the movie under the section, then lets go of both
// to wait and show the frame. Every way out of the loop leaves both released, so the final
// StopSoundStream can take them afresh.
void KGLQVDMediaPlayer::RunPlayback()
{
    StartSoundStream();
    // Places the clock's zero so that now minus base is the movie time of the current frame.
    // Starting at a frame timed 2000 ms with the clock at 10000 gives a base of 8000, so playback
    // resumes there without a jump.
    const auto baseTime = [this]() {
        const int64_t now = static_cast<int64_t>(KSystem::GetMilliseconds());
        return GetFrameCount() != 0 ? now - TimeFromFrame(m_nCurrentFrame) : now;
    };
    int64_t base = baseTime();
    if (!LockOrStop())
    {
        StopSoundStream();
        return;
    }
    int64_t skip = 0;
    // The first pass shows the frame current when play starts before any
    // is advanced past.
    bool first = true;
    for (;;)
    {
        int64_t frameTime = 0;
        int64_t elapsed = 0;
        {
            MediaPlatform::HoldLock(m_pSection);
            const int64_t frames = static_cast<int64_t>(GetFrameCount());
            const int64_t current = static_cast<int64_t>(m_nCurrentFrame);
            bool end = false;
            if (first)
                skip = -1;
            else if (current + skip + 1 >= frames)
            {
                // Limits the step to the last frame. With 100 frames, current 97 and skip 3, the
                // next frame would be 101, so skip becomes 1 and 97 + 1 + 1 gives 99. When the
                // last frame is already current, skip becomes -1 and nothing is advanced.
                skip = frames - current - 2;
                end = true;
            }
            const int64_t loopEnd = LoopFrame(m_nLoopEnd);
            // The loop-end frame itself is not shown: with a loop end at frame 50, a step that
            // would reach 50 jumps back instead. Without a loop end, the end of the movie triggers
            // the jump.
            if (!first && m_bLoop && ((loopEnd >= 0 && current + skip + 1 >= loopEnd) || end))
            {
                if (m_pNotification != nullptr)
                    m_pNotification->OnPlayFinished(this);
                StopSoundStream();
                const int64_t loopStart = LoopFrame(m_nLoopStart);
                if (loopStart > 0)
                    KGLMovieFilePlayer::SeekFrame(static_cast<uint64_t>(loopStart));
                else
                    Rewind();
                // Sound is restarted after the seek so that it begins at the new frame, and the
                // base is taken again because the old one belongs to the position before the jump.
                // Mutex and section are held here and taken again inside, so both must allow
                // re-entry by their owner.
                StartSoundStream();
                base = baseTime();
            }
            else
            {
                if (skip >= 0)
                    AdvanceFrames(static_cast<uint64_t>(skip));
                if (end)
                {
                    if (m_pNotification != nullptr)
                        m_pNotification->OnPlayFinished(this);
                    MediaPlatform::ReleaseLock(m_pSection);
                    UnlockMutex();
                    break;
                }
            }
            first = false;
            const int64_t now = static_cast<int64_t>(KSystem::GetMilliseconds());
            elapsed = now - base;
            frameTime = TimeFromFrame(m_nCurrentFrame);
            const uint64_t target = FrameFromTime(elapsed);
            skip = 0;
            // When the picture is late, the next pass passes over frames, at most m_nPending of
            // them; -1 turns this off. With current 10 and target 14 the distance is 4: a limit of
            // 6 gives skip 3, landing on 14, while a limit of 2 gives skip 2.
            if (target > m_nCurrentFrame && m_nPending != -1)
            {
                const uint64_t d = target - m_nCurrentFrame;
                skip = d >= static_cast<uint64_t>(m_nPending) ? m_nPending : static_cast<int64_t>(d - 1);
            }
            MediaPlatform::ReleaseLock(m_pSection);
        }
        UnlockMutex();
        // A late frame still waits 1 ms, so the stop event is checked on every pass. An early one
        // waits a millisecond less than the gap, 39 for a gap of 40.
        int64_t wait = 1;
        if (frameTime > elapsed)
        {
            wait = frameTime - elapsed;
            if (wait > 1)
                --wait;
        }
        if (MediaPlatform::WaitEventFor(m_pStopEvent, static_cast<uint32_t>(wait)))
            break;
        if (!ShowFrame())
            break;
        if (!LockOrStop())
            break;
    }
    StopSoundStream();
}

// Sound --------------------------------------------------------------------------------

bool KGLQVDMediaPlayer::OpenSoundStream(uint32_t channels, uint32_t frequency, uint32_t bitsPerSample)
{
    const KGLSoundFormat format = {KGLSoundFormat::formatPCM, frequency, channels, bitsPerSample};
    if (m_soundPlayer.Open(format) != 0 || m_soundPlayer.PrepareStream(0) != 0)
        return false;
    m_soundPlayer.SetListener(&m_soundBuffer);
    return true;
}

void KGLQVDMediaPlayer::CloseSoundStream()
{
    m_soundPlayer.Close();
    if (MediaPlatform::HoldSharableMutexFor(m_pMutex, kWaitForever))
    {
        m_soundBuffer.RemoveAll();
        UnlockMutex();
    }
}

// Callers already hold the mutex, which keeps the sound callback out of the queue; the section is
// taken after it.
void KGLQVDMediaPlayer::EmptySoundQueue()
{
    const MediaPlatform::HeldLock lock(m_pSection);
    m_soundBuffer.RemoveAll();
}

// Queues a copy of the bytes as one block and, while streaming, offers the queue to the sound
// player at once rather than leaving it to the next callback.
void KGLQVDMediaPlayer::PushSoundData(const void *pBytes, uint32_t nBytes)
{
    if (pBytes == nullptr || nBytes == 0 || !MediaPlatform::HoldSharableMutexFor(m_pMutex, kWaitForever))
        return;
    KSystem::KByteBuffer *pBlock = new KSystem::KByteBuffer();
    if (pBlock != nullptr && pBlock->Resize(nBytes) == 0)
    {
        pBlock->WriteAt(0, pBytes, nBytes);
        pBlock->Seek(0, KSystem::KFileInterface::seekBegin);
        // A block the queue did not take still belongs to this method.
        if (m_soundBuffer.Add(pBlock) < 0)
            delete pBlock;
    }
    else
    {
        // Sound that cannot be queued is dropped; the picture goes on.
        delete pBlock;
    }
    if (m_bStreaming)
        m_soundBuffer.Feed(&m_soundPlayer);
    UnlockMutex();
}

// Old blocks are dropped before the player starts, so sound from an earlier position is not heard.
// Streaming is switched on before StartSoundAt so that blocks pushed from then on are fed
// directly.
void KGLQVDMediaPlayer::StartSoundStream()
{
    if (!LockOrStop())
        return;
    EmptySoundQueue();
    UnlockMutex();
    m_soundPlayer.Play(0);
    if (m_bSoundDecoder)
    {
        m_bStreaming = true;
        StartSoundAt(m_nCurrentFrame);
    }
}

void KGLQVDMediaPlayer::StopSoundStream()
{
    m_bStreaming = false;
    m_soundPlayer.Stop();
    // If a stop is pending and the mutex is busy, the queue is left as it is; StartSoundStream
    // empties it before the next run.
    if (LockOrStop())
    {
        EmptySoundQueue();
        UnlockMutex();
    }
}

// Transport ----------------------------------------------------------------------------

int KGLQVDMediaPlayer::Play(int64_t flags)
{
    // A movie that played to its end stays in statePlaying until Stop is called, so Play refuses
    // until then. It starts from the current frame and does not rewind.
    if (m_nState != stateOpen)
        return 1;
    m_nPlayFlags = flags;
    m_nState = statePlaying;
    if (!StartThread())
    {
        m_nState = stateOpen;
        return 1;
    }
    return 0;
}

int KGLQVDMediaPlayer::Stop()
{
    if (m_nState != statePlaying && m_nState != statePaused)
        return 1;
    StopThread();
    m_nState = stateOpen;
    return 0;
}

// Times are in milliseconds and any negative one means no loop point. The job converts them again
// on each pass, so a change takes effect during playback.
int KGLQVDMediaPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    const MediaPlatform::HeldLock lock(m_pSection);
    m_bLoop = bLoop;
    m_nLoopStart = nLoopStart < 0 ? -1 : nLoopStart;
    m_nLoopEnd = nLoopEnd < 0 ? -1 : nLoopEnd;
    return 0;
}

// Ends the job just as Stop does; only the state differs. Restart then launches a new run from the
// frame that was current.
int KGLQVDMediaPlayer::Pause()
{
    if (m_nState != statePlaying)
        return 1;
    StopThread();
    m_nState = statePaused;
    return 0;
}

int KGLQVDMediaPlayer::Restart()
{
    if (m_nState != statePaused)
        return 1;
    m_nState = statePlaying;
    if (!StartThread())
    {
        m_nState = statePaused;
        return 1;
    }
    return 0;
}

int KGLQVDMediaPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
{
    return m_soundPlayer.GetVolume(pVolumes, nChannels);
}

int KGLQVDMediaPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    return m_soundPlayer.SetVolume(pVolumes, nChannels);
}

// A paused player counts as playing. Otherwise the done event, polled without waiting, tells a run
// that ended by itself from one still going; it must stay raised after the poll for StopThread to
// see it.
bool KGLQVDMediaPlayer::IsPlaying()
{
    if (m_nState == statePaused)
        return true;
    return m_nState == statePlaying && m_bRunning && !MediaPlatform::WaitEventFor(m_pDoneEvent, 0);
}

bool KGLQVDMediaPlayer::IsPaused()
{
    return m_nState == statePaused;
}

// Positions and lengths are in milliseconds, so there are 1000 units a second: position 2500 is
// 2.5 seconds.
uint32_t KGLQVDMediaPlayer::GetSampleFrequency()
{
    return 1000;
}

int64_t KGLQVDMediaPlayer::GetTotalLength()
{
    const MediaPlatform::HeldLock lock(m_pSection);
    return m_bOpen ? GetDuration() : 0;
}

int64_t KGLQVDMediaPlayer::GetPosition()
{
    const MediaPlatform::HeldLock lock(m_pSection);
    return m_bOpen ? TimeFromFrame(m_nCurrentFrame) : 0;
}

// Stops a running job around the seek, because the job's time base and sound belong to the old
// position; the new run works out both from the new frame. A paused or stopped player is only
// repositioned.
void KGLQVDMediaPlayer::SeekPosition(int64_t nMilliseconds)
{
    if (!m_bOpen)
        return;
    const bool playing = m_nState == statePlaying && m_bRunning;
    if (playing)
        StopThread();
    if (MediaPlatform::HoldSharableMutexFor(m_pMutex, kWaitForever))
    {
        {
            const MediaPlatform::HeldLock lock(m_pSection);
            KGLMovieFilePlayer::SeekFrame(FrameFromTime(nMilliseconds));
        }
        UnlockMutex();
    }
    if (playing)
        StartThread();
}

// Made on the first request from a duplicate of the file and kept for later calls. The player owns
// it and deletes it in the destructor, so callers must not.
KGLQVDMediaInputStream *KGLQVDMediaPlayer::GetInputStream()
{
    if (m_pStream != nullptr)
        return m_pStream;
    KSystem::KFileInterface *pDuplicate = DuplicateFile();
    if (pDuplicate == nullptr)
        return nullptr;
    KGLQVDMediaInputStream *pStream = new KGLQVDMediaInputStream;
    if (pStream == nullptr)
    {
        delete pDuplicate;
        return nullptr;
    }
    // The stream owns the duplicate whatever happens.
    if (pStream->Open(pDuplicate) != 0)
    {
        delete pStream;
        return nullptr;
    }
    m_pStream = pStream;
    return m_pStream;
}

KGLAudioInputStream *KGLQVDMediaPlayer::GetAudioInputStream()
{
    KGLQVDMediaInputStream *pStream = GetInputStream();
    return pStream != nullptr ? static_cast<KGLAudioInputStream *>(pStream) : nullptr;
}

KGLVideoInputStream *KGLQVDMediaPlayer::GetVideoInputStream()
{
    KGLQVDMediaInputStream *pStream = GetInputStream();
    return pStream != nullptr ? static_cast<KGLVideoInputStream *>(pStream) : nullptr;
}

void KGLQVDMediaPlayer::ReservedHook(uint32_t) {}

void KGLQVDMediaPlayer::ReservedVideoHook(uint32_t) {}

// A null mutex selects the global one. The queue's pointer changes together with the player's, and
// no job should be running, since it could take one mutex and release another.
void KGLQVDMediaPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    m_pMutex = pMutex != nullptr ? pMutex : MediaPlatform::GetGlobalMutex();
    m_soundBuffer.m_pMutex = m_pMutex;
}

// Picture ------------------------------------------------------------------------------

int KGLQVDMediaPlayer::GetVideoSize(int32_t *pWidth, int32_t *pHeight)
{
    const MediaPlatform::HeldLock lock(m_pSection);
    KGLImageObject *pImage = m_bOpen ? GetCurrentImage() : nullptr;
    KGLImageInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
        return 1;
    if (pWidth != nullptr)
        *pWidth = info.width;
    if (pHeight != nullptr)
        *pHeight = info.height;
    return 0;
}

int KGLQVDMediaPlayer::SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width,
                                    int32_t height, uint32_t nViewFlags, uint32_t nViewWord)
{
    m_pWindow = pWindow;
    m_view[0] = left;
    m_view[1] = top;
    m_view[2] = width;
    m_view[3] = height;
    m_nViewFlags = nViewFlags;
    m_nViewWord = nViewWord;
    return 0;
}

int KGLQVDMediaPlayer::DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width,
                                 int32_t height, uint32_t nPaintFlags, uint32_t nTransparency)
{
    if (pContext == nullptr)
        return 1;
    const MediaPlatform::HeldLock lock(m_pSection);
    KGLImageObject *pImage = m_bOpen ? GetCurrentImage() : nullptr;
    KGLImageInfo info;
    // No picture, or one with a zero side, has no scale to draw it at.
    if (pImage == nullptr || pImage->GetImageBuffer() == nullptr || pImage->GetImageInfo(&info) != 0 ||
        info.width <= 0 || info.height <= 0)
        return 1;
    KGLPaintParam param;
    param.nFlags = nPaintFlags;
    param.nTransparency = nTransparency;
    // Unrotated: the y axis stands at 90 degrees to the x axis.
    KGLAffine affine;
    // The scale is the target size over the image size: a 640-pixel-wide picture drawn 320 wide
    // gets 0.5. Width and height scale separately, so the aspect ratio is not kept.
    param.SetTransformation(&affine, 0.0, 0.0, left, top, static_cast<double>(width) / info.width,
                            static_cast<double>(height) / info.height, 0.0, 90.0);
    return pContext->DrawImage(param, pImage, nullptr);
}

// Returns the notification that was set before, so a caller can put it back later.
KGLMediaPlayerFrameNotification *KGLQVDMediaPlayer::SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification)
{
    const MediaPlatform::HeldLock lock(m_pSection);
    KGLMediaPlayerFrameNotification *pPrevious = m_pNotification;
    m_pNotification = pNotification;
    return pPrevious;
}

} // namespace KovaraGL
