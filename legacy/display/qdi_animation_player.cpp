/*
 * Plays an animation into a window inside one blocking call and keeps picture and sound on one
 * clock. PlayTo draws the current frame, asks GetPlayingTime how far playing has got, skips or
 * advances with NextFrame and works out how long to hold the next picture. PushSoundBuffer queues
 * mixer headers in m_blocks, FeedFirst hands over the first one, and GetNextBuffer gives out the
 * rest until the queue runs dry. OpenPlayer comes before PlayTo, since it sets the mixer and opens
 * the file.
 */
#include "legacy/display/qdi_animation_player.h"

#include "base/nsl_win32.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/display/ngl_draw_image.h"
#include "legacy/sound/nwave_mixing_server.h"

#include <ddraw.h>

#include <algorithm>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(QDIAnimationPlayer, QDIAnimation, NWaveStreamBuffer)

namespace {

QDIAnimationPlayer::Clock g_pfnClock = nullptr;
void *g_pClockContext = nullptr;

} // namespace

void QDIAnimationPlayer::SetClock(Clock pfnClock, void *pContext)
{
    g_pfnClock = pfnClock;
    g_pClockContext = pContext;
}

uint32_t QDIAnimationPlayer::Now() const
{
    return g_pfnClock != nullptr ? g_pfnClock(g_pClockContext) : timeGetTime();
}

QDIAnimationPlayer::QDIAnimationPlayer()
    : m_pOutput(nullptr), m_dwStartTick(0), m_iEndFrame(0), m_nSampleBase(0), m_nQueuedSamples(0), m_bFeeding(false),
      m_bStopRequest(false), m_pOffscreen(nullptr)
{}

QDIAnimationPlayer::~QDIAnimationPlayer()
{
    if (m_pOutput != nullptr)
        m_pOutput->Stop(this);
    DropQueuedSound();
    ReleaseOffscreen();
    // Frame buffers are ours to free: close while this class's overrides
    // still answer.
    Close();
    m_pOutput = nullptr;
}

void QDIAnimationPlayer::ReleaseOffscreen()
{
    if (m_pOffscreen != nullptr)
        m_pOffscreen->Release();
    m_pOffscreen = nullptr;
}

NGL_IMAGE_INFO *QDIAnimationPlayer::CreateFrameBuffer(uint32_t nFormat, int32_t nWidth, int32_t nHeight,
                                                      uint32_t nBitsPerPixel)
{
    // A side-by-side format gets a buffer of half the stated width, so 1280 becomes 640; 24-bit
    // pictures get 32-bit pixels.
    if ((nFormat & NGL_FORMAT_FLAG_SIDE_BY_SIDE) != 0)
        nWidth /= 2;
    NGL_IMAGE_INFO *buffer =
        nglCreateImageBuffer(nFormat, nWidth, nHeight, nBitsPerPixel == 24 ? 32 : nBitsPerPixel, 1);
    if (buffer != nullptr)
        nglFlipImageVertical(buffer);
    return buffer;
}

void QDIAnimationPlayer::DeleteFrameBuffer(NGL_IMAGE_INFO *pBuffer)
{
    if (pBuffer != nullptr)
        nglReleaseImageBuffer(pBuffer);
}

bool QDIAnimationPlayer::OpenSoundOutput(uint32_t nChannels, uint32_t nSamplesPerSecond, uint32_t nBitsPerSample)
{
    if (m_pOutput == nullptr)
        return false;
    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(nChannels);
    format.nSamplesPerSec = nSamplesPerSecond;
    // One sample across all channels: 2 channels of 16 bits take 4 bytes, or 176400 bytes a second
    // at 44100 Hz.
    format.nBlockAlign = static_cast<WORD>(nChannels * nBitsPerSample / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * nSamplesPerSecond;
    format.wBitsPerSample = static_cast<WORD>(nBitsPerSample);
    SetFormat(&format);
    // Counts as feeding already, so PushSoundBuffer only queues blocks until StartSound runs.
    m_bFeeding = true;
    return true;
}

void QDIAnimationPlayer::CloseSoundOutput()
{
    m_pOutput = nullptr;
}

// The caller holds the mixer's lock and has made sure that m_blocks isn't empty.
void QDIAnimationPlayer::FeedFirst(bool bCheckPosition)
{
    auto *header = m_blocks.GetAt(0);
    m_blocks.RemoveAt(0, 1);
    m_bFeeding = true;
    // A position of zero after a gap means the mixer counts anew, so the samples handed over so
    // far become the base. With 44100 of them at 44100 Hz and a later position of 22050,
    // GetPlayingTime gives (22050 + 44100) * 1000 / 44100 = 1500 ms.
    if (bCheckPosition && m_pOutput->GetPosition(this) == 0)
        m_nSampleBase = m_nQueuedSamples;
    m_nQueuedSamples += BytesToSamples(header->dwBufferLength);
    m_pOutput->Write(this, header);
}

void QDIAnimationPlayer::PushSoundBuffer(void *pData, uint32_t nBytes)
{
    if (m_pOutput == nullptr)
        return;
    wavehdr_tag *header = m_pOutput->CreateBuffer(this, pData, nBytes);
    // A refused header leaves the data with nobody: it goes back at once.
    if (header == nullptr)
    {
        FreeSoundBuffer(pData);
        return;
    }
    m_pOutput->Lock();
    m_blocks.Add(header);
    // A stream that ran dry restarts only with two blocks in hand: one to play and one for
    // GetNextBuffer to follow with.
    if (!m_bFeeding && m_blocks.GetSize() > 1)
        FeedFirst(true);
    m_pOutput->Unlock();
}

void QDIAnimationPlayer::StartSound()
{
    // Set before the base class starts, so that blocks pushed meanwhile are only queued and
    // FeedFirst below starts the mixer with the first of them.
    m_bFeeding = true;
    m_nSampleBase = 0;
    m_nQueuedSamples = 0;
    DropQueuedSound();
    QDIAnimation::StartSound();
    if (m_pOutput == nullptr)
    {
        m_bFeeding = false;
        return;
    }
    m_pOutput->Lock();
    if (m_blocks.GetSize() != 0)
        FeedFirst(false);
    m_pOutput->Unlock();
}

void QDIAnimationPlayer::StopSound()
{
    if (m_pOutput != nullptr)
        m_pOutput->Stop(this);
    DropQueuedSound();
    ReleaseOffscreen();
    m_bSoundPlaying = false;
}

void QDIAnimationPlayer::DropQueuedSound()
{
    if (m_pOutput == nullptr)
    {
        m_blocks.RemoveAll();
        return;
    }
    m_pOutput->Lock();
    for (uint32_t i = 0; i < m_blocks.GetSize(); ++i)
    {
        wavehdr_tag *header = m_blocks.GetAt(i);
        // Read before DeleteBuffer, because the header can't be used once the mixer has deleted
        // it.
        void *data = header->lpData;
        m_pOutput->DeleteBuffer(header);
        FreeSoundBuffer(data);
    }
    m_blocks.RemoveAll();
    m_pOutput->Unlock();
}

void QDIAnimationPlayer::OnBufferDone(wavehdr_tag *pHeader, void *pData, uint32_t)
{
    if (m_pOutput != nullptr)
        m_pOutput->DeleteBuffer(pHeader);
    FreeSoundBuffer(pData);
}

wavehdr_tag *QDIAnimationPlayer::GetNextBuffer(NWaveOutDevice *)
{
    if (m_blocks.GetSize() == 0)
    {
        m_bFeeding = false;
        return nullptr;
    }
    wavehdr_tag *header = m_blocks.GetAt(0);
    m_blocks.RemoveAt(0, 1);
    m_nQueuedSamples += BytesToSamples(header->dwBufferLength);
    return header;
}

uint32_t QDIAnimationPlayer::GetPlayingTime()
{
    if (m_pOutput != nullptr)
    {
        const uint64_t position = m_pOutput->GetPosition(this);
        if (position != 0)
            return m_pFormat != nullptr && m_pFormat->nSamplesPerSec != 0
                       ? static_cast<uint32_t>((position + m_nSampleBase) * 1000 / m_pFormat->nSamplesPerSec)
                       : 0;
    }
    // Without a mixer, or while it reports position zero, the timer is the clock; the unsigned
    // difference stays right when the tick count wraps.
    return Now() - m_dwStartTick;
}

NSLResult QDIAnimationPlayer::OpenPlayer(NSLFileObject *pFile, NWaveMixingServer *pOutput, int32_t nPreloadCount,
                                         uint32_t nFlags)
{
    // Set before Open, because OpenSoundOutput refuses without a mixer.
    m_pOutput = pOutput;
    m_bStopRequest = false;
    return Open(pFile, nPreloadCount, nFlags | 1);
}

void QDIAnimationPlayer::Stop()
{
    // PlayTo looks at this once per frame, so a wait in progress runs out first. A request pending
    // when PlayTo starts makes it return without drawing.
    m_bStopRequest = true;
}

void QDIAnimationPlayer::SetEndFrame(int32_t nFrame)
{
    m_iEndFrame = nFrame;
}

NSLResult QDIAnimationPlayer::Play(HWND__ *hWnd, int32_t x, int32_t y, const int32_t *pSize, uint32_t nFlags,
                                   NGLDrawImage *pSurface)
{
    return PlayTo(static_cast<int32_t>(GetFrameCount()), hWnd, x, y, pSize, nFlags, pSurface);
}

NSLResult QDIAnimationPlayer::DrawFrame(HWND__ *hWnd, int32_t x, int32_t y, const int32_t *pSize,
                                        NGLDrawImage *pSurface, NGL_IMAGE_INFO *pImage, uint32_t nWaitMs)
{
    const uint32_t start = Now();
    if (pImage != nullptr)
    {
        if (pSurface != nullptr)
        {
            pSurface->DrawImage(hWnd, pImage, x, y, pSize, 0, 3, m_pOffscreen);
        }
        else if (hWnd != nullptr)
        {
            HDC dc = GetDC(hWnd);
            if (dc != nullptr)
            {
                nglDrawImageToDevice(dc, pImage, x, y, pSize, nullptr);
                ReleaseDC(hWnd, dc);
            }
        }
    }
    // Drawing time counts towards the wait: 12 ms of drawing out of 30 leave 18 to sleep.
    const uint32_t spent = Now() - start;
    if (spent < nWaitMs)
        Wait(nWaitMs - spent);
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationPlayer::PumpMessages()
{
    MSG msg;
    for (int i = 0; i < 32 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationPlayer::Wait(uint32_t nMilliseconds)
{
    ::Sleep(nMilliseconds);
    return NSL_RESULT_SUCCESS;
}

NSLResult QDIAnimationPlayer::PlayTo(int32_t nEndFrame, HWND__ *hWnd, int32_t x, int32_t y, const int32_t *pSize,
                                     uint32_t nFlags, NGLDrawImage *pSurface)
{
    const uint64_t total = GetTotalTime();
    const int32_t frames = static_cast<int32_t>(GetFrameCount());
    int32_t h = GetCurrentFrame();
    // The playing time counts from this call, so s adds the time of the starting frame, and u is
    // the length of one frame: 100 frames in 5000 ms from frame 20 give s = 1000 and u = 50.
    const uint64_t s = frames != 0 ? uint64_t(h) * total / uint32_t(frames) : 0;
    const uint64_t u = frames != 0 ? total / uint32_t(frames) : total;
    m_iEndFrame = std::min(frames, nEndFrame);

    NGL_IMAGE_INFO *image = GetCurrentImage();
    if (image == nullptr)
        return NSL_RESULT_FAILED;
    if (pSurface != nullptr)
    {
        ReleaseOffscreen();
        m_pOffscreen = pSurface->CreateOffscreenSurface(image->width, std::abs(image->height));
    }
    StartSound();
    m_dwStartTick = Now();

    NSLResult result = NSL_RESULT_SUCCESS;
    uint32_t wait = 0;
    bool last = false;
    while (!m_bStopRequest)
    {
        DrawFrame(hWnd, x, y, pSize, pSurface, GetCurrentImage(), wait);
        if (last)
            break;
        // Half a frame is added so that g rounds to the nearest frame. With the numbers above, 130
        // ms of playing give due = 1155 and g = 23, so a player at frame 21 is behind and asks
        // what it may skip.
        const uint64_t due = GetPlayingTime() + u / 2 + s;
        const int64_t g = total != 0 ? int64_t(due * uint32_t(frames) / total) : 0;
        int32_t skip = h < g ? GetSkippableFrames(static_cast<uint32_t>(due)) : 0;
        if (h + skip + 1 >= m_iEndFrame || h + skip + 1 >= frames)
        {
            if (skip == 0)
                break;
            // Shortens the skip to land on the last frame before the end: with end 100, h 95 and
            // skip 6 it becomes 3, and 95 + 3 + 1 = 99 is drawn before the loop ends.
            skip = m_iEndFrame - h - 2;
            if (skip < 0)
                break;
            last = true;
        }
        const int32_t step = (nFlags & playNeverSkip) != 0 ? 0 : skip;
        if (NextFrame(step) != NSL_RESULT_SUCCESS)
            break;
        if ((nFlags & playPumpMessages) != 0)
        {
            const NSLResult pumped = PumpMessages();
            if (pumped != NSL_RESULT_SUCCESS)
            {
                result = pumped;
                break;
            }
        }
        h = GetCurrentFrame();
        const uint64_t frameDue = frames != 0 ? uint64_t(std::max(h - step, 0)) * total / uint32_t(frames) : 0;
        const uint64_t now = GetPlayingTime() + s;
        // An early frame is held until its time, but for one frame length at most, so the stop
        // request is still checked regularly.
        wait = now < frameDue ? static_cast<uint32_t>(std::min(u, frameDue - now)) : 0;
    }
    StopSound();
    ReleaseOffscreen();
    // A stop request is reported as NSL_RESULT_TIMEOUT unless pumping has failed, and is then
    // cleared for the next call.
    if (result == NSL_RESULT_SUCCESS && m_bStopRequest)
        result = NSL_RESULT_TIMEOUT;
    m_bStopRequest = false;
    return result;
}
