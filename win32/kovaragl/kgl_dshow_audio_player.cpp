/*
 * Plays a sound file through a DirectShow filter graph that decodes and renders it. Open builds
 * the graph and picks up its control interfaces, which Close later releases; transport, volume and
 * position calls then go to those interfaces under a borrowed mutex. Playback without a loop needs
 * no thread, because IsPlaying polls the graph's event queue and notices the end. With a loop set,
 * a thread polls the same queue and the position, and seeks back to the loop start. Close ends
 * that thread before it releases the interfaces the thread uses.
 */
#include "win32/kovaragl/kgl_dshow_audio_player.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "win32/kovaragl/kgl_direct_sound_player.h"
#include "win32/kovaragl/kgl_dshow_graph_position.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDirectShowAudioPlayer, KovaraGL::KGLAudioPlayerInterface, KSystem::KProcedure)

namespace KovaraGL {

namespace {

// Nulls the pointer after releasing it, so Close can run repeatedly and the null tests in the
// other methods hold after it.
template <class T> void ReleaseFace(T *&p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Hundredths of a decibel to a linear gain: 1 at or above 0, 0 below -9999.
double LevelToGain(long nLevel)
{
    // For example, -600 gives 10^(-0.3), about 0.5, and -2000 gives 0.1; -9999 still goes through
    // the power, -10000 is silence.
    if (nLevel >= 0)
        return 1.0;
    if (nLevel < -9999)
        return 0.0;
    return std::pow(10.0, static_cast<double>(nLevel) / 2000.0);
}

} // namespace

// Starts on the global mutex, so players share one lock until SetMutex gives them another. The
// player never deletes its mutex.
KGLDirectShowAudioPlayer::KGLDirectShowAudioPlayer()
    : m_bPlaying(false), m_bPaused(false), m_bLoop(false), m_nLoopStart(0), m_nLoopEnd(0), m_bEventThreadStarted(false),
      m_pMutex(MediaPlatform::GetGlobalMutex()), m_pGraphBuilder(nullptr), m_pMediaControl(nullptr),
      m_pVideoWindow(nullptr), m_pBasicAudio(nullptr), m_pMediaPosition(nullptr), m_pMediaEvent(nullptr)
{}

KGLDirectShowAudioPlayer::~KGLDirectShowAudioPlayer()
{
    Close();
}

void KGLDirectShowAudioPlayer::Hold()
{
    if (m_pMutex != nullptr)
        m_pMutex->Wait(-1);
}

void KGLDirectShowAudioPlayer::Unhold()
{
    if (m_pMutex != nullptr)
        m_pMutex->Release();
}

// Opening ------------------------------------------------------------------------

int KGLDirectShowAudioPlayer::AttachGraph(IGraphBuilder *pGraph)
{
    // Only IMediaControl is required. The other interfaces may stay null, and GetVolume,
    // SetVolume, SeekPosition and TakeGraphEvent test for that. After a failure the graph
    // reference stays in the member until the next Close.
    if (pGraph == nullptr)
        return 1;
    pGraph->AddRef();
    m_pGraphBuilder = pGraph;
    if (FAILED(pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&m_pMediaControl))))
    {
        m_pMediaControl = nullptr;
        return 1;
    }
    if (FAILED(pGraph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void **>(&m_pVideoWindow))))
        m_pVideoWindow = nullptr;
    if (FAILED(pGraph->QueryInterface(IID_IBasicAudio, reinterpret_cast<void **>(&m_pBasicAudio))))
        m_pBasicAudio = nullptr;
    if (FAILED(pGraph->QueryInterface(IID_IMediaPosition, reinterpret_cast<void **>(&m_pMediaPosition))))
        m_pMediaPosition = nullptr;
    if (FAILED(pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&m_pMediaEvent))))
        m_pMediaEvent = nullptr;
    return 0;
}

int KGLDirectShowAudioPlayer::Open(const wchar_t *pwszPath, int64_t, KSystem::KEnvironmentInterface *pEnvironment)
{
    Close();
    if (pwszPath == nullptr)
        return 1;
    IGraphBuilder *pGraph = nullptr;
    // COM must already be initialised on the calling thread; otherwise this fails and Open returns
    // 1.
    if (FAILED(::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                                  IID_IGraphBuilder, reinterpret_cast<void **>(&pGraph))) ||
        pGraph == nullptr)
        return 1;
    const int attached = AttachGraph(pGraph);
    // AttachGraph took its own reference, so the player's pointer keeps the graph alive after this
    // one is dropped.
    pGraph->Release();
    if (attached != 0)
        return 1;

    if (KSystem::GetNativeFilePath(m_strPath, pwszPath) != 0)
    {
        // An archive or URL opener holds the file: only a plain file on
        // disk can be given to the graph.
        KSystem::KFileInterface *pFile = pEnvironment != nullptr ? pEnvironment->OpenFile(pwszPath, kOpenFileFlags)
                                                                 : KSystem::OpenFile(pwszPath, kOpenFileFlags);
        KSystem::KFile *pNative = KSystem::TypedCast<KSystem::KFile>(pFile);
        if (pNative != nullptr)
            m_strPath = pNative->GetFilePath();
        // The file object was needed only for its path. It goes before RenderFile, which opens the
        // file by name itself.
        delete pFile;
        if (pNative == nullptr)
        {
            Close();
            return 1;
        }
    }
    // Success codes such as a partial render also pass. A failure closes everything, which empties
    // m_strPath too, so ClonePlayer will not try the path again.
    if (FAILED(m_pGraphBuilder->RenderFile(m_strPath.GetBuffer(), nullptr)))
    {
        Close();
        return 1;
    }
    // A file with a picture would otherwise open a window of its own. The results are ignored, as
    // a graph without video refuses these calls.
    if (m_pVideoWindow != nullptr)
    {
        m_pVideoWindow->put_AutoShow(OAFALSE);
        m_pVideoWindow->put_Visible(OAFALSE);
    }
    return 0;
}

int KGLDirectShowAudioPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags)
{
    KSystem::KFile *pNative = KSystem::TypedCast<KSystem::KFile>(pFile);
    if (pNative == nullptr)
        return 1;
    const KSystem::KString strPath = pNative->GetFilePath();
    const int result = Open(strPath.GetBuffer(), flags, nullptr);
    // Ownership of the file passes to the player only on success; after a failure the caller still
    // has to delete it.
    if (result == 0 && bDeleteFile)
        delete pFile;
    return result;
}

KGLAudioPlayerInterface *KGLDirectShowAudioPlayer::ClonePlayer()
{
    KGLDirectShowAudioPlayer *pClone = new KGLDirectShowAudioPlayer;
    // The clone builds a graph of its own from the path. The result of Open is not checked, so a
    // clone may come back with no graph, and its Play then returns 1. Loop range, volume and
    // position are not carried over.
    if (m_strPath.GetLength() != 0)
        pClone->Open(m_strPath.GetBuffer(), 0, nullptr);
    pClone->m_pMutex = m_pMutex;
    return pClone;
}

int KGLDirectShowAudioPlayer::Close()
{
    // Must come first, as the thread reads the interfaces released below. The caller must not hold
    // the mutex here: the thread may be waiting for it and would then never end.
    EndEventThread();
    ReleaseFace(m_pMediaEvent);
    ReleaseFace(m_pVideoWindow);
    ReleaseFace(m_pBasicAudio);
    ReleaseFace(m_pMediaPosition);
    ReleaseFace(m_pMediaControl);
    ReleaseFace(m_pGraphBuilder);
    m_strPath = L"";
    m_bPlaying = false;
    m_bPaused = false;
    return 0;
}

// Transport ----------------------------------------------------------------------

long KGLDirectShowAudioPlayer::ControlGraph(GraphAction action)
{
    // Takes no lock itself; its callers hold the mutex around it.
    if (m_pMediaControl == nullptr)
        return E_POINTER;
    switch (action)
    {
    case graphRun:
        return m_pMediaControl->Run();
    case graphStop:
        return m_pMediaControl->Stop();
    case graphPause:
        return m_pMediaControl->Pause();
    }
    return E_INVALIDARG;
}

int KGLDirectShowAudioPlayer::Play(int64_t)
{
    if (m_pMediaControl == nullptr)
        return 1;
    // The flags are ignored: looping comes from SetLoop alone, and only a looping player needs the
    // thread.
    if (m_bLoop)
        BeginEventThread();
    Hold();
    const HRESULT hr = ControlGraph(graphRun);
    // Run may return S_FALSE while the graph is still changing state, and that counts as started.
    if (SUCCEEDED(hr))
    {
        m_bPlaying = true;
        m_bPaused = false;
    }
    Unhold();
    return SUCCEEDED(hr) ? 0 : 1;
}

int KGLDirectShowAudioPlayer::Stop()
{
    if (m_pMediaControl == nullptr)
        return 1;
    Hold();
    const HRESULT hr = ControlGraph(graphStop);
    if (SUCCEEDED(hr))
        m_bPlaying = false;
    Unhold();
    return SUCCEEDED(hr) ? 0 : 1;
}

int KGLDirectShowAudioPlayer::Pause()
{
    if (m_pMediaControl == nullptr)
        return 1;
    Hold();
    const HRESULT hr = ControlGraph(graphPause);
    // m_bPlaying stays set, so a paused player reports both IsPlaying and IsPaused.
    if (SUCCEEDED(hr))
        m_bPaused = true;
    Unhold();
    return SUCCEEDED(hr) ? 0 : 1;
}

int KGLDirectShowAudioPlayer::Restart()
{
    if (m_pMediaControl == nullptr)
        return 1;
    Hold();
    const HRESULT hr = ControlGraph(graphRun);
    if (SUCCEEDED(hr))
        m_bPaused = false;
    Unhold();
    return SUCCEEDED(hr) ? 0 : 1;
}

int KGLDirectShowAudioPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    // The flag and range change under the mutex, so the event thread never checks a half-updated
    // loop.
    Hold();
    m_bLoop = bLoop;
    m_nLoopStart = nLoopStart;
    m_nLoopEnd = nLoopEnd;
    kglSetGraphLoopStop(m_pMediaPosition, nLoopEnd);
    Unhold();
    // A stopped player gets its thread from Play instead. Turning the loop off does not end a
    // running thread: it goes on polling and stops the player at the next end.
    if (m_bPlaying && m_bLoop)
        BeginEventThread();
    return 0;
}

// Volume -------------------------------------------------------------------------

int KGLDirectShowAudioPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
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
    // The balance lowers one side only: negative values the right, positive the left. With volume
    // -2000 and balance -600 the gain is 0.1 and the factor about 0.5, giving left 0.1 and right
    // 0.05.
    const double factor = LevelToGain(nBalance < 0 ? nBalance : -nBalance);
    const double left = nBalance < 1 ? gain : factor * gain;
    const double right = nBalance < 1 ? factor * gain : gain;
    if (pVolumes != nullptr && nChannels > 0)
        pVolumes[0] = static_cast<float>(left);
    if (pVolumes != nullptr && nChannels > 1)
        pVolumes[1] = static_cast<float>(right);
    return 0;
}

int KGLDirectShowAudioPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    if (m_pBasicAudio == nullptr)
        return 1;
    float left = 1.0f;
    float right = 1.0f;
    // One value serves both sides, values past the second are ignored, and with none both sides go
    // to full gain.
    if (pVolumes != nullptr && nChannels > 1)
    {
        left = pVolumes[0];
        right = pVolumes[1];
    }
    else if (pVolumes != nullptr && nChannels == 1)
        left = right = pVolumes[0];
    int32_t nVolume = 0;
    int32_t nPan = 0;
    KGLDirectSoundPlayer::GainsToLevels(left, right, nVolume, nPan);
    Hold();
    m_pBasicAudio->put_Volume(nVolume);
    m_pBasicAudio->put_Balance(nPan);
    Unhold();
    return 0;
}

// Queries ------------------------------------------------------------------------

bool KGLDirectShowAudioPlayer::IsEndEvent(long nCode)
{
    // An aborted graph never completes: it ends playback as completion does.
    return nCode == EC_COMPLETE || nCode == EC_ERRORABORT || nCode == EC_USERABORT;
}

bool KGLDirectShowAudioPlayer::TakeGraphEvent(long &nCode)
{
    // Takes at most one event without waiting, and false means the queue was empty or unreadable.
    // An event taken here is gone for other readers, and its parameters must be freed.
    if (m_pMediaEvent == nullptr)
        return false;
    LONG_PTR nParam1 = 0;
    LONG_PTR nParam2 = 0;
    long nEvent = 0;
    if (FAILED(m_pMediaEvent->GetEvent(&nEvent, &nParam1, &nParam2, 0)))
        return false;
    m_pMediaEvent->FreeEventParams(nEvent, nParam1, nParam2);
    nCode = nEvent;
    return true;
}

bool KGLDirectShowAudioPlayer::IsPlaying()
{
    // While looping, the queue is left to the event thread, which would miss an end event taken
    // here. One event is read per call, so an end queued behind another event shows only on a
    // later call.
    if (m_bPlaying && !m_bLoop)
    {
        Hold();
        long nCode = 0;
        const bool bEnded = TakeGraphEvent(nCode) && IsEndEvent(nCode);
        Unhold();
        if (bEnded)
        {
            Stop();
            // A graph that cannot even stop has still ended.
            m_bPlaying = false;
            return false;
        }
    }
    return m_bPlaying;
}

bool KGLDirectShowAudioPlayer::IsPaused()
{
    return m_bPaused;
}

uint32_t KGLDirectShowAudioPlayer::GetSampleFrequency()
{
    // Makes one sample a millisecond, the unit SeekPosition takes.
    return 1000;
}

int64_t KGLDirectShowAudioPlayer::GetTotalLength()
{
    return kglGraphDuration(m_pMediaPosition);
}

int64_t KGLDirectShowAudioPlayer::GetPosition()
{
    return kglGraphPosition(m_pMediaPosition);
}

void KGLDirectShowAudioPlayer::SeekPosition(int64_t nMilliseconds)
{
    if (m_pMediaPosition == nullptr)
        return;
    Hold();
    kglSeekGraph(m_pMediaPosition, nMilliseconds);
    Unhold();
}

KGLAudioInputStream *KGLDirectShowAudioPlayer::GetAudioInputStream()
{
    // The graph renders the sound itself, so there is no stream to hand out.
    return nullptr;
}

void KGLDirectShowAudioPlayer::ReservedHook(uint32_t) {}

void KGLDirectShowAudioPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    // Change it only while no thread is between Hold and Unhold, or the old mutex stays locked and
    // the new one is released without being held.
    m_pMutex = pMutex != nullptr ? pMutex : MediaPlatform::GetGlobalMutex();
}

// The event thread ---------------------------------------------------------------

void KGLDirectShowAudioPlayer::BeginEventThread()
{
    if (m_bEventThreadStarted)
    {
        // A thread that ended by itself leaves m_bEventThreadStarted set, so the wait tells
        // whether it still runs. A finished one is closed before a new one begins.
        if (m_thread.Wait(0) != 0)
            return; // still running
        m_thread.Close();
        m_eventStop.Close();
        m_bEventThreadStarted = false;
    }
    m_eventStop.Close();
    // If the event or the thread cannot be made, playback goes on without looping and no error is
    // reported.
    if (m_eventStop.Create(false) != 0)
        return;
    if (m_thread.Begin(this) != 0)
    {
        m_thread.Close();
        m_eventStop.Close();
        return;
    }
    // Set only once the thread runs, so EndEventThread never waits for one that did not start.
    m_bEventThreadStarted = true;
}

void KGLDirectShowAudioPlayer::EndEventThread()
{
    if (!m_bEventThreadStarted)
        return;
    m_eventStop.SetSignal();
    m_thread.Wait(-1);
    m_thread.Close();
    m_eventStop.Close();
    m_bEventThreadStarted = false;
}

int KGLDirectShowAudioPlayer::Execute()
{
    try
    {
        // Only a result of 4 leads to another check; any other, such as the stop signal's, ends
        // the thread.
        while (m_eventStop.Wait(kEventPollMilliseconds) == 4)
        {
            if (CheckPlayingEvents())
                break;
        }
    }
    catch (...)
    {
        // Nothing may leave the thread: the player just stops looping here.
    }
    return 0;
}

bool KGLDirectShowAudioPlayer::CheckPlayingEvents()
{
    // The mutex must allow its owner to take it again, since SeekPosition below holds it a second
    // time.
    Hold();
    long nCode = 0;
    const bool bComplete = TakeGraphEvent(nCode) && IsEndEvent(nCode);
    bool bReached = bComplete;
    // The end counts as reached one unit early: with m_nLoopEnd 5000, position 4999 already wraps.
    // With 0 or less, only an end event wraps.
    if (m_bLoop && m_nLoopEnd > 0 && GetPosition() >= m_nLoopEnd - 1)
        bReached = true;
    if (bReached)
    {
        // Runs on the event thread with the mutex held, at each loop wrap as well as at the final
        // end. It must not call Close, which would wait for this same thread.
        OnPlayingEnd();
        if (!m_bLoop)
        {
            Unhold();
            Stop();
            m_bPlaying = false;
            return true;
        }
        SeekPosition(m_nLoopStart < 0 ? 0 : m_nLoopStart);
        ControlGraph(graphRun);
    }
    Unhold();
    return false;
}

void KGLDirectShowAudioPlayer::OnPlayingEnd() {}

} // namespace KovaraGL
