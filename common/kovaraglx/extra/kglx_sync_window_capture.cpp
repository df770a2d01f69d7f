/*
 * Records a window's picture and the program's sound at a fixed frame interval on a thread of its
 * own. Begin copies the settings, routes new sound players into the capture's mixer and starts the
 * thread; Execute then steps the window, mixes one interval of sound, copies the picture and hands
 * both to the output streams. End stops and joins the thread before it removes the sound route.
 * The streams and the window hook are only borrowed and must stay valid while the capture runs.
 */
#include "common/kovaraglx/extra/kglx_sync_window_capture.h"

#include "common/kovara/ksys_performance_timer.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_platform.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "common/kovaragl/media/kgl_sound_player.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSyncWindowCapture, NSLObject)

namespace KovaraGL {

namespace {

const KGLWindowSpriteCaptureHook *g_pWindowSpriteCaptureHook = nullptr;

// Leaves the frame-step mode and gives the window its timer back on every
// way out of the capture loop.
class FrameStepScope
{
public:
    FrameStepScope(const KGLWindowSpriteCaptureHook *pHook, KGLWindowSprite *pWindow)
        : m_pHook(pHook), m_pWindow(pWindow)
    {
        // Frame-step mode is entered even for a passive capture; there the hook passed in is null,
        // so the window keeps its own timer.
        KSystem::SetFrameStepMode(true);
        if (m_pHook != nullptr)
            m_pHook->pfnEnableFrameTimer(m_pWindow, false);
    }
    ~FrameStepScope()
    {
        KSystem::SetFrameStepMode(false);
        if (m_pHook != nullptr)
            m_pHook->pfnEnableFrameTimer(m_pWindow, true);
    }
    FrameStepScope(const FrameStepScope &) = delete;
    FrameStepScope &operator=(const FrameStepScope &) = delete;

private:
    const KGLWindowSpriteCaptureHook *m_pHook;
    KGLWindowSprite *m_pWindow;
};

} // namespace

const KGLWindowSpriteCaptureHook *SetWindowSpriteCaptureHook(const KGLWindowSpriteCaptureHook *pHook)
{
    // The former hook is returned so that a caller can put it back. The exchange pairs with the
    // acquiring load below, so a thread that sees the pointer also sees the contents written
    // before it was installed.
    return __atomic_exchange_n(&g_pWindowSpriteCaptureHook, pHook, __ATOMIC_ACQ_REL);
}

const KGLWindowSpriteCaptureHook *GetWindowSpriteCaptureHook()
{
    return __atomic_load_n(&g_pWindowSpriteCaptureHook, __ATOMIC_ACQUIRE);
}

KGLSyncWindowCapture::KGLSyncWindowCapture()
    : m_pWindow(nullptr), m_pVideo(nullptr), m_pAudio(nullptr), m_flagRunning(0), m_flagStopRequest(0), m_nFlags(0),
      m_nInterval(0), m_nWidth(0), m_nHeight(0), m_format{}, m_pThread(nullptr)
{}

KGLSyncWindowCapture::~KGLSyncWindowCapture()
{
    // Without this the thread would go on using a destroyed object and its mixer.
    if (m_flagRunning != 0)
        End();
}

void KGLSyncWindowCapture::SetOutputStreams(KGLVideoOutputStream *pVideo, KGLAudioOutputStream *pAudio)
{
    // These are plain stores the capture thread reads without a lock, so set the streams before
    // Begin.
    m_pVideo = pVideo;
    m_pAudio = pAudio;
}

KGLSoundPlayerInterface *KGLSyncWindowCapture::CreateDevicePlayer(void *pCapture)
{
    // pCapture is the object Begin registered. The player holds the address of its mixer, so it
    // must not be used after the capture is gone.
    return new KGLSoundMixerLinePlayer(&static_cast<KGLSyncWindowCapture *>(pCapture)->m_mixer);
}

int KGLSyncWindowCapture::Begin(uint32_t nFlags, uint32_t nInterval, const KGLImageInfo &info,
                                const KGLSoundFormat &format)
{
    // An interval of 0 would record the same frame for ever.
    if (m_flagRunning != 0 || nInterval == 0)
        return 1;
    m_nFlags = nFlags;
    m_nInterval = nInterval;
    // End leaves the request at 1; it is cleared before the thread starts, so that a second run
    // does not begin with a stop already pending.
    __atomic_store_n(&m_flagStopRequest, 0, __ATOMIC_RELEASE);
    m_info.CopyInfo(info);
    m_nWidth = info.width;
    m_nHeight = info.height;
    m_format = format;
    m_mixer.SetFormat(format);
    // The factory goes in before the thread starts, so that a sound the
    // first frame starts already plays into the mixer.
    KGLSoundPlayer::SetDevicePlayerFactory(&CreateDevicePlayer, this);
    if (StartThread() != 0)
    {
        KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
        return 1;
    }
    m_flagRunning = 1;
    return 0;
}

int KGLSyncWindowCapture::End()
{
    if (m_flagRunning == 0)
        return 0;
    // The join waits for the frame in progress and the final drain, so no more output is written
    // once End returns. The mixer's factory is removed only afterwards, as the last frame may
    // still start sounds.
    __atomic_store_n(&m_flagStopRequest, 1, __ATOMIC_RELEASE);
    JoinThread();
    m_flagRunning = 0;
    KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr);
    return 0;
}

void KGLSyncWindowCapture::DrainSound(uint32_t nThreshold, KSystem::KArray<uint8_t> &arrayBuffer)
{
    // The lock covers both the length and the read, so they agree, and is released before the
    // write so that a slow destination does not hold up the mixer. If the buffer cannot grow, the
    // sound stays waiting for the next call. Without an audio stream the output is still read and
    // dropped.
    m_mixer.Lock();
    const uint32_t nWaiting = m_mixer.GetOutputLength();
    uint32_t nRead = 0;
    if (nWaiting > nThreshold && arrayBuffer.EnsureLength(nWaiting) != nullptr)
        nRead = m_mixer.ReadOutput(arrayBuffer.GetBuffer(), nWaiting);
    m_mixer.Unlock();
    const uint64_t nFrameBytes = static_cast<uint64_t>(m_format.channels) * m_format.bitsPerSample / 8;
    // Write failures of the destination are not the capture's: it goes on.
    if (nRead != 0 && m_pAudio != nullptr && nFrameBytes != 0)
        m_pAudio->WriteAudio(arrayBuffer.GetBuffer(), static_cast<uint32_t>(nRead / nFrameBytes));
}

int KGLSyncWindowCapture::Execute()
{
    const bool bPassive = (m_nFlags & capturePassive) != 0;
    const KGLWindowSpriteCaptureHook *pHook = m_pWindow != nullptr ? GetWindowSpriteCaptureHook() : nullptr;
    const KGLWindowSpriteCaptureHook *pDriven = bPassive ? nullptr : pHook;
    const FrameStepScope scope(pDriven, m_pWindow);

    KGLImage image;
    image.CreateImage(m_nWidth, m_nHeight, m_info.format, m_info.depth, 0, 1, 0);
    KSystem::KArray<uint8_t> arraySound;
    int64_t nCarry = 0;
    const int64_t nInterval = m_nInterval;
    while (!IsStopRequested())
    {
        const uint32_t t0 = TickCount();
        if (pDriven != nullptr)
        {
            struct GlobalHold
            {
                GlobalHold() { LockGlobal(); }
                ~GlobalHold() { UnlockGlobal(); }
            } hold;
            pDriven->pfnUpdateFrame(m_pWindow, m_nInterval);
        }
        // Mixing follows the update, so sounds started by this frame are in its own interval of
        // audio.
        m_mixer.Mix(m_nInterval);
        KGLAbstractWindow *pWindow = pHook != nullptr ? pHook->pfnGetWindow(m_pWindow) : nullptr;
        if (pDriven != nullptr && pWindow != nullptr)
            pWindow->UpdateWindow(nullptr);
        KSystem::AdvanceFrameStepClock(static_cast<int32_t>(m_nInterval));
        if (pWindow != nullptr)
            CopyClientArea(pWindow, image, m_nWidth, m_nHeight);
        // The image is written even when no window was copied, repeating the earlier picture, so
        // the frames keep pace with the sound.
        if (m_pVideo != nullptr)
        {
            KGLImageInfo info;
            if (const uint8_t *pPixels = image.LockBuffer(&info, lockRead, nullptr))
            {
                m_pVideo->WriteFrame(&info, pPixels);
                image.UnlockBuffer(lockRead);
            }
        }
        DrainSound(kSoundPiece, arraySound);
        if ((m_nFlags & captureFreeRunning) == 0)
        {
            const int64_t nElapsed = static_cast<uint32_t>(TickCount() - t0);
            // The carry is the lateness taken over from earlier frames. At an interval of 40, a
            // frame of 55 ms does not sleep and carries 15; a next one of 10 ms sleeps 15 and
            // brings the carry back to 0. The cap of one interval keeps a long stall from causing
            // a long rush of frames without sleep.
            if (nElapsed + nCarry < nInterval)
                MediaPlatform::SleepFor(static_cast<uint32_t>(nInterval - nElapsed - nCarry));
            nCarry = std::min<int64_t>(nInterval, static_cast<uint32_t>(TickCount() - t0) + nCarry - nInterval);
        }
    }
    // Threshold 0 fetches the remainder that was too short for a full piece during the loop.
    DrainSound(0, arraySound);
    return 0;
}

} // namespace KovaraGL
