/*
 * Plays a movie through the audio player's graph and keeps the graph's video window placed over a
 * rectangle of an engine window. Open and Play store their arguments in members, and
 * CallOnUIThread carries a parameterless member function to the view window's UI thread in a
 * UISyncProcedure, waiting with the player lock given up. Play, SetVideoView, DrawVideo and the
 * event thread all end in UpdateVideoWindow, which copies the shared view state under the lock and
 * works on the copy. Close takes the video window out of the player under the same lock, so a
 * layout already running keeps its own reference.
 */
#include "win32/kovaragl/kgl_dshow_media_player.h"

#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "win32/kovaragl/kgl_avi_reader.h"
#include "win32/kovaragl/kgl_media_win32.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDirectShowMediaPlayer, KovaraGL::KGLMediaPlayerInterface,
                            KovaraGL::KGLDirectShowAudioPlayer)

namespace KovaraGL {

namespace {

// Takes the pointer by reference and nulls it, so a second call does nothing. Close depends on
// this, as the destructor runs it again after a caller's own Close.
template <class T> void ReleaseFace(T *&p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

// Signed 32-bit product then quotient, truncating, as the layout has always
// computed it (the product wraps; the quotient is taken in 64 bits so that
// no operand pair can trap).
int32_t ScaleBy(int32_t value, int32_t numerator, int32_t denominator)
{
    // Multiplied as unsigned because signed overflow is undefined in C++. For example 640 * 320 =
    // 204800, and over 1280 that gives 160.
    const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(value) * static_cast<uint32_t>(numerator));
    // INT32_MIN / -1 would trap in 32 bits; here it is 2147483648 before the narrowing. The
    // denominator must not be 0, which PlaceVideoWindow checks first.
    return static_cast<int32_t>(static_cast<int64_t>(product) / denominator);
}

} // namespace

// The procedure carried to the UI thread -----------------------------------------------

KGLDirectShowMediaPlayer::UISyncProcedure::UISyncProcedure(KGLDirectShowMediaPlayer *pTarget, Function pfnFunction,
                                                           KSystem::KSharableMutex *pMutex)
    : m_pTarget(pTarget), m_pfnFunction(pfnFunction), m_pMutex(pMutex), m_nResult(1), m_nReferences(2)
{
    // Must exist before the procedure is posted, since OnEnd signals it and Wait blocks on it. The
    // result starts at 1, so a call that never ran reads as failed.
    m_eventDone.Create(false);
}

// Runs on the thread that lets the last reference go, which may be the UI thread or the waiting
// caller.
KGLDirectShowMediaPlayer::UISyncProcedure::~UISyncProcedure()
{
    m_eventDone.Close();
}

int KGLDirectShowMediaPlayer::UISyncProcedure::Execute()
{
    try
    {
        // Held for the whole call, so that a caller giving up in Wait cannot clear the target in
        // the middle of it. Once the target is cleared the function is skipped and the result
        // stays 1.
        KSystem::KCriticalSectionLock lock(&m_csCall);
        if (m_pTarget != nullptr && m_pfnFunction != nullptr)
            m_nResult = (m_pTarget->*m_pfnFunction)();
    }
    catch (...)
    {
        // Nothing may leave the UI thread's procedure: the call failed.
        m_nResult = 1;
    }
    return m_nResult;
}

void KGLDirectShowMediaPlayer::UISyncProcedure::OnEnd()
{
    // Signalled before the reference goes: the woken caller may drop its own at once, and the
    // runner's reference keeps the event alive until this call is over.
    m_eventDone.SetSignal();
    Release();
}

void KGLDirectShowMediaPlayer::UISyncProcedure::Release()
{
    // The acquire-release order lets the deleting thread see what the other one wrote before it
    // let go.
    if (__atomic_sub_fetch(&m_nReferences, 1, __ATOMIC_ACQ_REL) == 0)
        delete this;
}

bool KGLDirectShowMediaPlayer::UISyncProcedure::Wait(KSystem::KSignalEvent *pStop)
{
    // The UI thread may need the lock for the call: every hold of the
    // caller's goes while it waits.
    const int nHeld = m_pMutex != nullptr ? m_pMutex->ReleaseAll() : 0;
    // Without a stop event the wait has no limit. With one it goes in steps of kUIWaitStepMs, so a
    // stop is noticed after about 10 ms.
    bool bRan = true;
    if (pStop == nullptr)
        m_eventDone.Wait(-1);
    else
        while (m_eventDone.Wait(kUIWaitStepMs) != 0)
        {
            if (!pStop->IsSignaled())
                continue;
            {
                // A call under way ends first; one still posted runs nothing.
                KSystem::KCriticalSectionLock lock(&m_csCall);
                m_pTarget = nullptr;
            }
            // The call may have finished just as the stop came. The event decides: when it is set
            // the result counts, otherwise the wait is reported as given up.
            bRan = m_eventDone.IsSignaled();
            break;
        }
    // Takes back as many holds as ReleaseAll gave up, so the caller's nested holds still match
    // their releases.
    if (nHeld > 0)
        m_pMutex->Relock(nHeld);
    return bRan;
}

// Construction -------------------------------------------------------------------------

KGLDirectShowMediaPlayer::KGLDirectShowMediaPlayer()
    : m_pBasicVideo(nullptr), m_pViewWindow(nullptr), m_view{0, 0, 0, 0}, m_pEnvironment(nullptr), m_nOpenFlags(0),
      m_nPlayFlags(0), m_nLastLayout(0), m_pNotification(nullptr), m_pAVIReader(nullptr), m_bAVIReaderOwned(false)
{}

KGLDirectShowMediaPlayer::~KGLDirectShowMediaPlayer()
{
    // The event thread calls this class's overrides: it ends here, while
    // they still exist.
    Close();
    // Close leaves the reader alone, so an owned one is deleted here.
    if (m_bAVIReaderOwned)
        delete m_pAVIReader;
    m_pAVIReader = nullptr;
}

bool KGLDirectShowMediaPlayer::PlaceVideoWindow(const int32_t view[4], bool bReadsOk, const KGLSize &display,
                                                const KGLImageRect &shown, int32_t place[4])
{
    // The failed read is tested first, because the display and shown values mean nothing then.
    if (!bReadsOk || (shown.x == 0 && shown.y == 0 && shown.w == display.w && shown.h == display.h))
    {
        for (int i = 0; i < 4; ++i)
            place[i] = view[i];
        return true;
    }
    // Both sizes are divisors below.
    if (display.w == 0 || display.h == 0)
        return false;
    // Added as unsigned so that an overflow wraps. A view of (10, 20, 640, 480) on a 1280 x 720
    // display shown at (100, 50) with size 640 x 360 goes to (110, 70), 640 * 640 / 1280 = 320
    // wide and 480 * 360 / 720 = 240 high.
    place[0] = static_cast<int32_t>(static_cast<uint32_t>(view[0]) + static_cast<uint32_t>(shown.x));
    place[1] = static_cast<int32_t>(static_cast<uint32_t>(view[1]) + static_cast<uint32_t>(shown.y));
    place[2] = ScaleBy(view[2], shown.w, display.w);
    place[3] = ScaleBy(view[3], shown.h, display.h);
    return true;
}

// UI-thread calls ----------------------------------------------------------------------

int KGLDirectShowMediaPlayer::CallOnUIThread(UISyncProcedure::Function pfnFunction, KSystem::KSignalEvent *pStop)
{
    // SetVideoView can change the window from another thread, so it is read under the lock and the
    // local copy is used from here on.
    Hold();
    KGLAbstractWindow *pWindow = m_pViewWindow;
    Unhold();
    if (pWindow == nullptr)
        return (this->*pfnFunction)();
    // The procedure keeps the mutex pointer it is given, so Wait releases and relocks the same
    // mutex even if SetMutex changes the player's meanwhile.
    UISyncProcedure *pCall = new UISyncProcedure(this, pfnFunction, m_pMutex);
    if (pWindow->PostUIThread(pCall) != 0)
    {
        // Neither posted nor run: both references are the caller's.
        pCall->Release();
        pCall->Release();
        return 1;
    }
    const bool bRan = pCall->Wait(pStop);
    // After a wait that was given up the stored result is not looked at; the call counts as
    // failed.
    const int result = bRan ? pCall->GetResult() : 1;
    pCall->Release();
    return result;
}

// Has no parameters because the hand-over carries none; it reads the path, flags and environment
// that Open has stored.
int KGLDirectShowMediaPlayer::OpenOnUIThread()
{
    // A stored path of no length is passed on as null, so opening an empty string is the same as
    // opening null.
    const int result = KGLDirectShowAudioPlayer::Open(
        m_strOpenPath.GetLength() != 0 ? m_strOpenPath.GetBuffer() : nullptr, m_nOpenFlags, m_pEnvironment);
    // Asked for only when a graph was built. Without the interface the open still succeeds, and
    // GetVideoSize returns 1.
    if (result == 0 && m_pGraphBuilder != nullptr &&
        FAILED(m_pGraphBuilder->QueryInterface(IID_IBasicVideo, reinterpret_cast<void **>(&m_pBasicVideo))))
        m_pBasicVideo = nullptr;
    return result;
}

int KGLDirectShowMediaPlayer::PlayOnUIThread()
{
    // Laid out before playback starts, so the window already has its owner and place when the
    // graph begins to run.
    UpdateVideoWindow();
    const int result = KGLDirectShowAudioPlayer::Play(m_nPlayFlags);
    // With a view window the event thread always runs during playback: it
    // lays the window out and tells the listener.
    if (result == 0)
        BeginEventThread();
    return result;
}

int KGLDirectShowMediaPlayer::UpdateVideoWindow()
{
    int32_t view[4];
    Hold();
    KGLAbstractWindow *pWindow = m_pViewWindow;
    IVideoWindow *pVideo = m_pVideoWindow;
    // An own reference taken under the lock: Close may release the player's while the calls below
    // are still running.
    if (pVideo != nullptr)
        pVideo->AddRef();
    for (int i = 0; i < 4; ++i)
        view[i] = m_view[i];
    // The lock is let go before the window calls, which can send messages and so wait on other
    // threads.
    Unhold();
    if (pWindow == nullptr || pVideo == nullptr)
    {
        // Either of the two may be the missing one; the helper accepts a null video window.
        ReleaseFace(pVideo);
        return 0;
    }
    const OAHWND hwnd = reinterpret_cast<OAHWND>(pWindow->GetWindowHandle());
    // The owner and the child style come before the position, because a child window's coordinates
    // are relative to its parent's client area. The message drain passes the video window's mouse
    // and keyboard messages on to the engine window.
    pVideo->put_Owner(hwnd);
    pVideo->put_MessageDrain(hwnd);
    pVideo->put_WindowStyle(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    KGLSize display;
    KGLImageRect client;
    KGLImageRect shown;
    const bool bReadsOk =
        pWindow->GetDisplaySize(&display) == 0 && pWindow->GetInternalDisplayPosition(&client, &shown) == 0;
    int32_t place[4];
    // When no place can be computed the window stays where it was, but it is still shown below.
    if (PlaceVideoWindow(view, bReadsOk, display, shown, place))
        pVideo->SetWindowPosition(place[0], place[1], place[2], place[3]);
    pVideo->put_Visible(OATRUE);
    pVideo->put_WindowState(SW_SHOW);
    pVideo->Release();
    return 0;
}

// Opening and closing ----------------------------------------------------------------------

int KGLDirectShowMediaPlayer::Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment)
{
    // A reader of the previous file would describe the wrong movie.
    if (m_bAVIReaderOwned)
        delete m_pAVIReader;
    m_pAVIReader = nullptr;
    m_bAVIReaderOwned = false;
    // Kept for OpenOnUIThread, and later for ClonePlayer and GetAVIReader, which work from the
    // same path.
    if (pwszPath != nullptr)
        m_strOpenPath = pwszPath;
    else
        m_strOpenPath.FreeString();
    m_pEnvironment = pEnvironment;
    m_nOpenFlags = flags;
    if (m_pViewWindow == nullptr)
        return OpenOnUIThread();
    return CallOnUIThread(&KGLDirectShowMediaPlayer::OpenOnUIThread, nullptr);
}

int KGLDirectShowMediaPlayer::OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags)
{
    return KGLDirectShowAudioPlayer::OpenFile(pFile, bDeleteFile, flags);
}

// The clone gets the lock before it opens and has neither view window nor listener, so its open
// runs on the calling thread. The result of that open is not reported: a player whose open failed
// is returned as well.
KGLAudioPlayerInterface *KGLDirectShowMediaPlayer::ClonePlayer()
{
    KGLDirectShowMediaPlayer *pClone = new KGLDirectShowMediaPlayer;
    pClone->SetMutex(m_pMutex);
    if (m_strOpenPath.GetLength() != 0)
        pClone->Open(m_strOpenPath.GetBuffer(), 0, nullptr);
    return static_cast<KGLMediaPlayerInterface *>(pClone);
}

int KGLDirectShowMediaPlayer::Close()
{
    ReleaseFace(m_pBasicVideo);
    // The UI thread may be laying the window out: it takes its own
    // reference under the lock, so the graph's face leaves under it.
    Hold();
    // Once the member is null, a layout that starts later finds no video window and returns at
    // once.
    IVideoWindow *pVideo = m_pVideoWindow;
    m_pVideoWindow = nullptr;
    Unhold();
    const int result = KGLDirectShowAudioPlayer::Close();
    // Let go only after the audio player has closed; on a repeated close it is null and nothing
    // happens.
    ReleaseFace(pVideo);
    return result;
}

// Control ----------------------------------------------------------------------------------

int KGLDirectShowMediaPlayer::Play(int64_t flags)
{
    // Stored first, because PlayOnUIThread takes its flags from here.
    m_nPlayFlags = flags;
    if (m_pViewWindow == nullptr)
        return KGLDirectShowAudioPlayer::Play(flags);
    return CallOnUIThread(&KGLDirectShowMediaPlayer::PlayOnUIThread, nullptr);
}

int KGLDirectShowMediaPlayer::Stop()
{
    // The qualified name is needed here and in the similar methods below: without it the call
    // would come back to this override and never end.
    return KGLDirectShowAudioPlayer::Stop();
}

int KGLDirectShowMediaPlayer::SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd)
{
    return KGLDirectShowAudioPlayer::SetLoop(bLoop, nLoopStart, nLoopEnd);
}

int KGLDirectShowMediaPlayer::Pause()
{
    return KGLDirectShowAudioPlayer::Pause();
}

int KGLDirectShowMediaPlayer::Restart()
{
    return KGLDirectShowAudioPlayer::Restart();
}

int KGLDirectShowMediaPlayer::GetVolume(float *pVolumes, uint32_t nChannels)
{
    return KGLDirectShowAudioPlayer::GetVolume(pVolumes, nChannels);
}

int KGLDirectShowMediaPlayer::SetVolume(const float *pVolumes, uint32_t nChannels)
{
    return KGLDirectShowAudioPlayer::SetVolume(pVolumes, nChannels);
}

bool KGLDirectShowMediaPlayer::IsPlaying()
{
    return KGLDirectShowAudioPlayer::IsPlaying();
}

bool KGLDirectShowMediaPlayer::IsPaused()
{
    return KGLDirectShowAudioPlayer::IsPaused();
}

uint32_t KGLDirectShowMediaPlayer::GetSampleFrequency()
{
    return KGLDirectShowAudioPlayer::GetSampleFrequency();
}

int64_t KGLDirectShowMediaPlayer::GetTotalLength()
{
    return KGLDirectShowAudioPlayer::GetTotalLength();
}

int64_t KGLDirectShowMediaPlayer::GetPosition()
{
    return KGLDirectShowAudioPlayer::GetPosition();
}

void KGLDirectShowMediaPlayer::SeekPosition(int64_t nMilliseconds)
{
    KGLDirectShowAudioPlayer::SeekPosition(nMilliseconds);
}

void KGLDirectShowMediaPlayer::ReservedHook(uint32_t nArgument)
{
    KGLDirectShowAudioPlayer::ReservedHook(nArgument);
}

void KGLDirectShowMediaPlayer::SetMutex(KSystem::KSharableMutex *pMutex)
{
    KGLDirectShowAudioPlayer::SetMutex(pMutex);
}

void KGLDirectShowMediaPlayer::ReservedVideoHook(uint32_t) {}

// Streams ----------------------------------------------------------------------------------

KGLWindowsAVIReader *KGLDirectShowMediaPlayer::GetAVIReader()
{
    // A reader that failed to open is not kept, so a later call tries the path again. The one
    // returned stays the player's: the next Open or the destructor deletes it.
    if (m_pAVIReader == nullptr && m_strOpenPath.GetLength() != 0)
    {
        KGLWindowsAVIReader *pReader = new KGLWindowsAVIReader();
        if (pReader->Open(m_strOpenPath.GetBuffer()) != 0)
            delete pReader;
        else
        {
            m_pAVIReader = pReader;
            m_bAVIReaderOwned = true;
        }
    }
    return m_pAVIReader;
}

KGLAudioInputStream *KGLDirectShowMediaPlayer::GetAudioInputStream()
{
    // The same object serves GetVideoInputStream, so the two streams share one reader and its
    // lifetime.
    return GetAVIReader();
}

KGLVideoInputStream *KGLDirectShowMediaPlayer::GetVideoInputStream()
{
    return GetAVIReader();
}

// Pictures ---------------------------------------------------------------------------------

int KGLDirectShowMediaPlayer::GetVideoSize(int32_t *pWidth, int32_t *pHeight)
{
    if (m_pBasicVideo == nullptr)
        return 1;
    long nWidth = 0;
    long nHeight = 0;
    // A size that cannot be read becomes 0 and the method still returns 0; the result 1 is kept
    // for a player without video. Either output pointer may be null.
    if (FAILED(m_pBasicVideo->get_VideoWidth(&nWidth)))
        nWidth = 0;
    if (FAILED(m_pBasicVideo->get_VideoHeight(&nHeight)))
        nHeight = 0;
    if (pWidth != nullptr)
        *pWidth = static_cast<int32_t>(nWidth);
    if (pHeight != nullptr)
        *pHeight = static_cast<int32_t>(nHeight);
    return 0;
}

int KGLDirectShowMediaPlayer::SetVideoView(KGLAbstractWindow *pWindow, int32_t left, int32_t top, int32_t width,
                                           int32_t height, uint32_t, uint32_t)
{
    Hold();
    m_pViewWindow = pWindow;
    m_view[0] = left;
    m_view[1] = top;
    m_view[2] = width;
    m_view[3] = height;
    IVideoWindow *pVideo = m_pVideoWindow;
    Unhold();
    // Before a file with video is open the view is only stored; PlayOnUIThread places the window
    // later.
    if (pVideo == nullptr)
        return 0;
    if (pWindow != nullptr)
        return CallOnUIThread(&KGLDirectShowMediaPlayer::UpdateVideoWindow, nullptr) == 0 ? 0 : 1;
    pVideo->put_Visible(OAFALSE);
    return 0;
}

int KGLDirectShowMediaPlayer::DrawVideo(KGLPaintContextInterface *, int32_t left, int32_t top, int32_t width,
                                        int32_t height, uint32_t, uint32_t)
{
    Hold();
    // The rectangle is replaced only when both windows exist, so a draw that returns 1 leaves the
    // stored view as it was.
    const bool bShown = m_pVideoWindow != nullptr && m_pViewWindow != nullptr;
    if (bShown)
    {
        m_view[0] = left;
        m_view[1] = top;
        m_view[2] = width;
        m_view[3] = height;
    }
    Unhold();
    if (!bShown)
        return 1;
    return CallOnUIThread(&KGLDirectShowMediaPlayer::UpdateVideoWindow, nullptr) == 0 ? 0 : 1;
}

KGLMediaPlayerFrameNotification *
KGLDirectShowMediaPlayer::SetFrameNotification(KGLMediaPlayerFrameNotification *pNotification)
{
    // The event thread calls the listener under this same lock, so the swap cannot fall between
    // its null test and its call.
    Hold();
    KGLMediaPlayerFrameNotification *pPrevious = m_pNotification;
    m_pNotification = pNotification;
    Unhold();
    return pPrevious;
}

// The event thread -------------------------------------------------------------------------

int KGLDirectShowMediaPlayer::Execute()
{
    // The interval counts from the start of the thread, since PlayOnUIThread has just laid the
    // window out.
    m_nLastLayout = KSystem::GetMilliseconds();
    return KGLDirectShowAudioPlayer::Execute();
}

bool KGLDirectShowMediaPlayer::CheckPlayingEvents()
{
    const uint64_t nNow = KSystem::GetMilliseconds();
    // The first test keeps the unsigned difference from wrapping to a huge value if the clock
    // reads earlier than the last layout. With a last layout at 5000, a time of 6000 does nothing
    // and 6001 lays out again.
    if (nNow >= m_nLastLayout && nNow - m_nLastLayout > kLayoutIntervalMs && m_pVideoWindow != nullptr &&
        m_pViewWindow != nullptr)
    {
        // Closing sets the stop event: the wait for the UI thread then ends,
        // even when the UI thread itself is the one closing.
        CallOnUIThread(&KGLDirectShowMediaPlayer::UpdateVideoWindow, &m_eventStop);
        // Read again after the call, so that time spent waiting for the UI thread does not count
        // towards the next interval.
        m_nLastLayout = KSystem::GetMilliseconds();
    }
    // The listener is tested and called under one hold, so it cannot be replaced in between.
    Hold();
    if (m_pNotification != nullptr && m_bPlaying)
        m_pNotification->OnFrameUpdated(this);
    Unhold();
    return KGLDirectShowAudioPlayer::CheckPlayingEvents();
}

void KGLDirectShowMediaPlayer::OnPlayingEnd()
{
    // Called with the lock held.
    if (m_pNotification != nullptr)
        m_pNotification->OnPlayFinished(this);
}

} // namespace KovaraGL
