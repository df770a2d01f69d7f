/*
 * Drives a DirectShow graph as a media player: runs, pauses, seeks and loops it, and passes its
 * video frames to a notification object or draws them into a view window. Besides the caller's
 * threads, the graph's streaming thread enters through PresentFrame and OnEndOfStream, and a
 * short-lived thread restarts a looping graph. Hold guards the playing, loop, view and
 * notification fields when they change; m_csRound keeps Play, Stop and a restart from overlapping
 * and is taken before the player lock. Close joins the restart thread before it releases the
 * interfaces that thread uses.
 */
#include "win32/kovaragl/kgl_dshow_render_media_player.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "win32/kovaragl/kgl_avi_reader.h"
#include "win32/kovaragl/kgl_direct_sound_player.h"
#include "win32/kovaragl/kgl_dshow_graph_position.h"
#include "win32/kovaragl/kgl_dshow_file_source.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"
#include "win32/kovaragl/kgl_dshow_renderer_pin.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDSRenderMediaPlayer, KovaraGL::KGLMediaPlayerInterface)

namespace KovaraGL {

namespace {

// Nulling the caller's pointer makes a second release harmless, which Close relies on: it runs
// before every graph is built, after a failed opening and again on destruction.
template <class T> void ReleaseFace(T *&p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Hundredths of a decibel to a linear gain: 1 at or above 0, 0 below -9999.
double LevelToGain(long nLevel)
{
    if (nLevel >= 0)
        return 1.0;
    if (nLevel < -9999)
        return 0.0;
    // 2000 units are 20 dB, a factor of ten in amplitude: -2000 gives 0.1, -600 gives about 0.5.
    return std::pow(10.0, static_cast<double>(nLevel) / 2000.0);
}

} // namespace

KGLDSRenderMediaPlayer::KGLDSRenderMediaPlayer()
    : m_pGraph(nullptr), m_pMediaControl(nullptr), m_pVideoWindow(nullptr), m_pBasicAudio(nullptr),
      m_pBasicVideo(nullptr), m_pMediaPosition(nullptr), m_pMediaEvent(nullptr), m_pSource(nullptr),
      m_pRenderer(nullptr), m_pMutex(MediaPlatform::GetGlobalMutex()), m_bPlaying(false), m_bPaused(false),
      m_bLoop(false), m_nLoopStart(0), m_nLoopEnd(0), m_pViewWindow(nullptr), m_view{0, 0, 0, 0},
      m_pNotification(nullptr), m_pAVIReader(nullptr), m_nAVIReaderOpen(0), m_hRoundThread(nullptr)
{
    m_eventStop.Create(false);
}

KGLDSRenderMediaPlayer::~KGLDSRenderMediaPlayer()
{
    Close();
    JoinNextRound();
    delete m_pAVIReader;
    m_pAVIReader = nullptr;
    // Closed last, because TryLockFromStream reads the event for as long as the graph can still
    // deliver.
    m_eventStop.Close();
}

// Waits without limit, so it is for callers and the restart thread; the streaming thread goes
// through TryLockFromStream instead. With a null mutex, Hold and Unhold both do nothing.
void KGLDSRenderMediaPlayer::Hold()
{
    if (m_pMutex != nullptr)
        m_pMutex->Wait(-1);
}

void KGLDSRenderMediaPlayer::Unhold()
{
    if (m_pMutex != nullptr)
        m_pMutex->Release();
}

// Stores the pointer without AddRef, so the caller's reference passes to the player and is given
// back by Close or by the next AttachRenderer.
void KGLDSRenderMediaPlayer::AttachRenderer(Filter *pFilter)
{
    if (m_pRenderer != nullptr)
        m_pRenderer->Release();
    m_pRenderer = pFilter;
}

// Opening and closing ------------------------------------------------------------

KGLAudioPlayerInterface *KGLDSRenderMediaPlayer::ClonePlayer()
{
    // The clone shares the mutex but builds a graph of its own, from the path. A player opened
    // through OpenFile has an empty path, so its clone comes back with nothing opened.
    KGLDSRenderMediaPlayer *pClone = new KGLDSRenderMediaPlayer();
    pClone->SetMutex(m_pMutex);
    if (m_strPath.GetLength() != 0)
        pClone->Open(m_strPath.GetBuffer(), 0, nullptr);
    return pClone;
}

int KGLDSRenderMediaPlayer::Close()
{
    // Stop clears m_bPlaying, so a restart thread that gets m_csRound only afterwards finds
    // nothing to do and ends quickly.
    if (m_bPlaying)
        Stop();
    // The restart thread uses m_pMediaControl and m_pMediaPosition, so it has to be gone before
    // they are released below.
    JoinNextRound();
    ReleaseFace(m_pMediaEvent);
    ReleaseFace(m_pMediaPosition);
    ReleaseFace(m_pBasicVideo);
    ReleaseFace(m_pBasicAudio);
    ReleaseFace(m_pVideoWindow);
    ReleaseFace(m_pMediaControl);
    ReleaseFace(m_pGraph);
    ReleaseFace(m_pRenderer);
    ReleaseFace(m_pSource);
    m_strPath.FreeString();
    return 0;
}

// Control ------------------------------------------------------------------------------

int KGLDSRenderMediaPlayer::Play(int64_t)
{
    if (m_pMediaControl == nullptr)
        return 1;
    const KSystem::KCriticalSectionLock round(&m_csRound);
    // Run without the player lock: RunGraph may wait up to a second, and a frame arriving
    // meanwhile needs that lock in PresentFrame.
    if (RunGraph() != 0)
        return 1;
    Hold();
    m_bPlaying = true;
    m_bPaused = false;
    Unhold();
    return 0;
}

// Needs a non-null m_pMediaControl and leaves the player's flags alone; each caller updates them
// according to the result.
int KGLDSRenderMediaPlayer::RunGraph()
{
    const HRESULT hr = m_pMediaControl->Run();
    // S_FALSE: the graph is still changing state and counts as started; a
    // failure does not.
    if (FAILED(hr))
        return 1;
    if (hr == S_OK)
    {
        // Run has returned S_OK, so the running state must be confirmed within 1000 ms; a timeout
        // or another state counts as failure.
        OAFilterState state = State_Stopped;
        if (m_pMediaControl->GetState(1000, &state) != S_OK || state != State_Running)
            return 1;
    }
    return 0;
}

int KGLDSRenderMediaPlayer::Stop()
{
    if (m_pMediaControl == nullptr)
        return 1;
    const KSystem::KCriticalSectionLock round(&m_csRound);
    // A streaming thread waiting for the player lock gives up while the
    // graph stops.
    m_eventStop.SetSignal();
    m_pMediaControl->Stop();
    Hold();
    m_bPlaying = false;
    // While the event stays signaled, a streaming thread that misses the lock on its first try
    // drops its frame or end of stream, so it must be reset before the next run.
    m_eventStop.ResetSignal();
    Unhold();
    return 0;
}

// The end goes to the graph at once, while the start is only stored: NextRoundProc reads it when a
// round is over.
int KGLDSRenderMediaPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    Hold();
    m_bLoop = bLoop;
    m_nLoopStart = nLoopStart;
    m_nLoopEnd = nLoopEnd;
    kglSetGraphLoopStop(m_pMediaPosition, nLoopEnd);
    Unhold();
    return 0;
}

int KGLDSRenderMediaPlayer::Pause()
{
    if (m_pMediaControl == nullptr)
        return 1;
    // A graph that cannot pause leaves the player's record as it was.
    if (FAILED(m_pMediaControl->Pause()))
        return 1;
    Hold();
    // m_bPlaying stays set, so a paused player still reports itself as playing and Close still
    // stops it.
    m_bPaused = true;
    Unhold();
    return 0;
}

int KGLDSRenderMediaPlayer::Restart()
{
    if (m_pMediaControl == nullptr)
        return 1;
    if (RunGraph() != 0)
        return 1;
    Hold();
    m_bPaused = false;
    Unhold();
    return 0;
}

int KGLDSRenderMediaPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
{
    if (m_pBasicAudio == nullptr)
        return 1;
    long nVolume = 0;
    long nBalance = 0;
    Hold();
    if (FAILED(m_pBasicAudio->get_Volume(&nVolume)))
        nVolume = 0;
    if (FAILED(m_pBasicAudio->get_Balance(&nBalance)))
        nBalance = 0;
    Unhold();
    const double gain = LevelToGain(nVolume);
    // The balance weakens one side only: negative values lower the right channel, positive ones
    // the left. With volume -600 and balance -2000 the gain is about 0.5 and the factor 0.1,
    // giving about 0.5 left and 0.05 right. Entries beyond the second are not written.
    const double factor = LevelToGain(nBalance < 0 ? nBalance : -nBalance);
    if (pVolumes != nullptr && nChannels > 0)
        pVolumes[0] = static_cast<float>(nBalance < 1 ? gain : factor * gain);
    if (pVolumes != nullptr && nChannels > 1)
        pVolumes[1] = static_cast<float>(nBalance < 1 ? factor * gain : gain);
    return 0;
}

int KGLDSRenderMediaPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    if (m_pBasicAudio == nullptr)
        return 1;
    const float left = pVolumes != nullptr && nChannels > 0 ? pVolumes[0] : 1.0f;
    // A single gain applies to both sides, and no gains at all mean full volume: {0.5} sets 0.5
    // and 0.5.
    const float right = pVolumes != nullptr && nChannels > 1 ? pVolumes[1] : left;
    int32_t nVolume = 0;
    int32_t nPan = 0;
    KGLDirectSoundPlayer::GainsToLevels(left, right, nVolume, nPan);
    Hold();
    m_pBasicAudio->put_Volume(nVolume);
    m_pBasicAudio->put_Balance(nPan);
    Unhold();
    return 0;
}

// More than a query: for a graph without connected video this is where the end is noticed, so the
// owner has to call it regularly for playback to finish or loop. Each call takes at most one event
// from the queue and, with a timeout of 0, does not wait for one.
bool KGLDSRenderMediaPlayer::IsPlaying()
{
    bool complete = false;
    if (m_bPlaying && m_pRenderer != nullptr && m_pMediaEvent != nullptr)
    {
        InputPin *pPin = m_pRenderer->GetInputPin();
        if (pPin != nullptr && !pPin->IsConnected())
        {
            // No video reaches the renderer: the graph tells the end.
            Hold();
            long nCode = 0;
            LONG_PTR nParam1 = 0;
            LONG_PTR nParam2 = 0;
            if (SUCCEEDED(m_pMediaEvent->GetEvent(&nCode, &nParam1, &nParam2, 0)))
            {
                m_pMediaEvent->FreeEventParams(nCode, nParam1, nParam2);
                // An aborted graph never completes: it ends the media too.
                complete = nCode == EC_COMPLETE || nCode == EC_ERRORABORT || nCode == EC_USERABORT;
            }
            Unhold();
        }
    }
    // Reported after Unhold, since OnEndOfStream takes the player lock itself. Without looping it
    // clears m_bPlaying, so this same call already returns false.
    if (complete)
        OnEndOfStream();
    return m_bPlaying;
}

bool KGLDSRenderMediaPlayer::IsPaused()
{
    return m_bPaused;
}

uint32_t KGLDSRenderMediaPlayer::GetSampleFrequency()
{
    // The player counts time in milliseconds, as SeekPosition does: 2500 units are 2.5 seconds.
    return 1000;
}

int64_t KGLDSRenderMediaPlayer::GetTotalLength()
{
    return kglGraphDuration(m_pMediaPosition);
}

int64_t KGLDSRenderMediaPlayer::GetPosition()
{
    return kglGraphPosition(m_pMediaPosition);
}

void KGLDSRenderMediaPlayer::SeekPosition(int64_t nMilliseconds)
{
    if (m_pMediaPosition == nullptr)
        return;
    Hold();
    kglSeekGraph(m_pMediaPosition, nMilliseconds);
    Unhold();
}

// Opens the reader on first use and keeps it, owned by the player. A reader that fails to open is
// deleted and not recorded, so the next call tries again. The audio and video stream getters both
// return this one object.
KGLWindowsAVIReader *KGLDSRenderMediaPlayer::GetAVIReader()
{
    if (m_pAVIReader == nullptr && m_strPath.GetLength() != 0)
    {
        KGLWindowsAVIReader *pReader = new KGLWindowsAVIReader();
        if (pReader->Open(m_strPath.GetBuffer()) != 0)
            delete pReader;
        else
        {
            m_pAVIReader = pReader;
            m_nAVIReaderOpen = 1;
        }
    }
    return m_pAVIReader;
}

KGLAudioInputStream *KGLDSRenderMediaPlayer::GetAudioInputStream()
{
    return GetAVIReader();
}

KGLVideoInputStream *KGLDSRenderMediaPlayer::GetVideoInputStream()
{
    return GetAVIReader();
}

void KGLDSRenderMediaPlayer::ReservedHook(uint32_t) {}

void KGLDSRenderMediaPlayer::ReservedVideoHook(uint32_t) {}

// The player does not own the mutex. Set it while no thread is between Hold and Unhold, or Unhold
// would release a different mutex from the one taken.
void KGLDSRenderMediaPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    m_pMutex = pMutex;
}

// Pictures --------------------------------------------------------------------------------

int KGLDSRenderMediaPlayer::GetVideoSize(int32_t *pWidth, int32_t *pHeight)
{
    // Cleared first, so a caller that ignores the failure result sees 0 by 0.
    if (pWidth != nullptr)
        *pWidth = 0;
    if (pHeight != nullptr)
        *pHeight = 0;
    if (m_pRenderer == nullptr)
        return 1;
    m_pRenderer->LockFrame();
    const KGLSize size = m_pRenderer->GetFrameImage().GetImageSize();
    m_pRenderer->UnlockFrame();
    if (pWidth != nullptr)
        *pWidth = size.w;
    if (pHeight != nullptr)
        *pHeight = size.h;
    return 0;
}

int KGLDSRenderMediaPlayer::SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width,
                                         int32_t height, uint32_t, uint32_t)
{
    Hold();
    // The window is kept as a bare pointer: it must outlive its use here or be replaced, and null
    // turns drawing off.
    m_pViewWindow = pWindow;
    m_view[0] = left;
    m_view[1] = top;
    m_view[2] = width;
    m_view[3] = height;
    Unhold();
    return 0;
}

int KGLDSRenderMediaPlayer::DrawVideo(KGLPaintContextInterface *pContext, int32_t left, int32_t top, int32_t width,
                                      int32_t height, uint32_t nPaintFlags, uint32_t nTransparency)
{
    if (m_pRenderer == nullptr || pContext == nullptr)
        return 1;
    // The frame stays locked until DrawImage has finished reading it, so each way out below has to
    // unlock it.
    m_pRenderer->LockFrame();
    KGLImage &image = m_pRenderer->GetFrameImage();
    KGLImageInfo info;
    // Before the first frame there is no picture to scale.
    if (image.GetImageBuffer() == nullptr || image.GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0)
    {
        m_pRenderer->UnlockFrame();
        return 1;
    }
    KGLPaintParam param;
    param.nFlags = nPaintFlags & 0xFFFF;
    param.nTransparency = nTransparency;
    KGLAffine affine;
    // The scale is target size over frame size: a 320 by 240 frame drawn at 640 by 480 is scaled
    // by 2.0 both ways.
    param.SetTransformation(&affine, 0.0, 0.0, left, top,
                            static_cast<double>(width) / static_cast<uint32_t>(info.width),
                            static_cast<double>(height) / static_cast<uint32_t>(info.height), 0.0, 90.0);
    const int result = pContext->DrawImage(param, &image, nullptr);
    m_pRenderer->UnlockFrame();
    return result;
}

KGLMediaPlayerFrameNotification *
KGLDSRenderMediaPlayer::SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification)
{
    // PresentFrame and OnEndOfStream call the notification under this same lock, so a swap waits
    // for a call in progress on another thread.
    Hold();
    KGLMediaPlayerFrameNotification *pPrevious = m_pNotification;
    m_pNotification = pNotification;
    Unhold();
    return pPrevious;
}

// From the streaming thread ------------------------------------------------------------------

bool KGLDSRenderMediaPlayer::TryLockFromStream()
{
    // Without a lock there is nothing to wait for (Hold does nothing either).
    if (m_pMutex == nullptr)
        return true;
    // A thread in Stop may hold the player lock while the graph waits for this streaming thread;
    // an endless wait here would deadlock them. The event is looked at only after a missed try, so
    // a free lock is still taken during a stop. After true, the caller must call Unhold.
    for (;;)
    {
        if (MediaPlatform::HoldSharableMutexFor(m_pMutex, kStreamLockPollMs))
            return true;
        if (m_eventStop.IsSignaled())
            return false;
    }
}

// A notification takes precedence over the view window. DrawVideo locks the frame inside the
// player lock, which sets the order of those two locks.
void KGLDSRenderMediaPlayer::PresentFrame()
{
    if (!TryLockFromStream())
        return;
    if (m_pNotification != nullptr)
        m_pNotification->OnFrameUpdated(this);
    else if (m_pViewWindow != nullptr)
    {
        if (K3DRenderContextInterface *pContext = m_pViewWindow->GetRenderContext(-1))
        {
            DrawVideo(pContext, m_view[0], m_view[1], m_view[2], m_view[3], 0, 0);
            m_pViewWindow->ReleaseRenderContext(pContext);
        }
    }
    Unhold();
}

void KGLDSRenderMediaPlayer::OnEndOfStream()
{
    if (!TryLockFromStream())
        return;
    // Called at the end of each round, looping or not, while m_bPlaying is still set.
    if (m_pNotification != nullptr)
        m_pNotification->OnPlayFinished(this);
    if (!m_bLoop)
    {
        m_bPlaying = false;
        Unhold();
        return;
    }
    Unhold();
    StartNextRound();
}

// The restart needs a thread of its own: stopping the graph waits for its streaming thread, which
// may be the very one reporting the end.
void KGLDSRenderMediaPlayer::StartNextRound()
{
    const KSystem::KCriticalSectionLock thread(&m_csRoundThread);
    if (m_hRoundThread != nullptr)
    {
        // A round still being started covers this end as well.
        if (::WaitForSingleObject(m_hRoundThread, 0) != WAIT_OBJECT_0)
            return;
        ::CloseHandle(m_hRoundThread);
        m_hRoundThread = nullptr;
    }
    // The thread works on this player through a bare pointer, so JoinNextRound has to run before
    // the player is destroyed.
    m_hRoundThread = ::CreateThread(nullptr, 0, &NextRoundProc, this, 0, nullptr);
}

unsigned long __stdcall KGLDSRenderMediaPlayer::NextRoundProc(void *pParam)
{
    KGLDSRenderMediaPlayer *pPlayer = static_cast<KGLDSRenderMediaPlayer *>(pParam);
    try
    {
        const KSystem::KCriticalSectionLock round(&pPlayer->m_csRound);
        pPlayer->Hold();
        // Checked again under the locks, because Stop or SetLoop may have run since the end was
        // reported. A negative loop start counts as 0.
        const bool bGo = pPlayer->m_bPlaying && pPlayer->m_bLoop && pPlayer->m_pMediaControl != nullptr;
        const int64_t nStart = pPlayer->m_nLoopStart < 0 ? 0 : pPlayer->m_nLoopStart;
        pPlayer->Unhold();
        if (!bGo)
            return 0;
        // Stopped first, so that the seek flushes no running stream and the
        // renderer's end of stream is cleared for the next round.
        pPlayer->m_eventStop.SetSignal();
        pPlayer->m_pMediaControl->Stop();
        pPlayer->m_eventStop.ResetSignal();
        pPlayer->SeekPosition(nStart);
        if (pPlayer->RunGraph() != 0)
        {
            // The graph did not start again, so the player must stop reporting that it plays.
            pPlayer->Hold();
            pPlayer->m_bPlaying = false;
            pPlayer->Unhold();
        }
    }
    catch (...)
    {
        // Nothing can be reported from this thread; the player stays as it is.
    }
    return 0;
}

void KGLDSRenderMediaPlayer::JoinNextRound()
{
    HANDLE hThread;
    {
        // Only the handle is taken under the lock; the wait happens outside it. Otherwise a
        // streaming thread in StartNextRound would block on m_csRoundThread while the restart
        // thread, being waited for here, waits for that streaming thread to stop. The restart
        // thread itself must not call this, as it would wait for its own end.
        const KSystem::KCriticalSectionLock thread(&m_csRoundThread);
        hThread = m_hRoundThread;
        m_hRoundThread = nullptr;
    }
    if (hThread != nullptr)
    {
        ::WaitForSingleObject(hThread, INFINITE);
        ::CloseHandle(hThread);
    }
}

} // namespace KovaraGL
