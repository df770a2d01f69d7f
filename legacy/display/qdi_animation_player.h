// The previous generation's QDI animation player: plays an animation file
// into a window inside one call, drawing each frame at its time through the
// drawing surface or plain GDI, skipping frames when it falls behind, and
// feeding the file's sound to the wave-out mixer as a streaming sound whose
// playing position is then its clock (the multimedia timer without sound).
// Another thread may ask it to stop.
#pragma once

#include "base/nptr_array.h"
#include "legacy/image/qdi_animation.h"
#include "legacy/sound/nwave_sound.h"

struct HWND__;
struct IDirectDrawSurface;
class NGLDrawImage;
class NWaveMixingServer;

class NSL_EXPORT QDIAnimationPlayer : public QDIAnimation, public NWaveStreamBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(QDIAnimationPlayer)

public:
    enum : uint32_t
    {
        // Flags of PlayTo.
        playPumpMessages = 0x1,
        playNeverSkip = 0x4,
    };

    QDIAnimationPlayer();
    virtual ~QDIAnimationPlayer();

    // Both bases carry an NSLObject; allocation goes through the one engine
    // heap either way, named here so that new and delete are unambiguous.
    static void *operator new(unsigned int nSize) noexcept { return QDIAnimation::operator new(nSize); }
    static void *operator new(unsigned int, void *pPlace) noexcept { return pPlace; }
    static void operator delete(void *pObject) noexcept { QDIAnimation::operator delete(pObject); }
    static void operator delete(void *, void *) noexcept {}

    NGL_IMAGE_INFO *CreateFrameBuffer(uint32_t nFormat, int32_t nWidth, int32_t nHeight,
                                      uint32_t nBitsPerPixel) override;
    void DeleteFrameBuffer(NGL_IMAGE_INFO *pBuffer) override;
    bool OpenSoundOutput(uint32_t nChannels, uint32_t nSamplesPerSecond, uint32_t nBitsPerSample) override;
    void CloseSoundOutput() override;
    void PushSoundBuffer(void *pData, uint32_t nBytes) override;
    void StartSound() override;
    void StopSound() override;

    virtual NSLResult OpenPlayer(NSLFileObject *pFile, NWaveMixingServer *pOutput, int32_t nPreloadCount,
                                 uint32_t nFlags);
    virtual NSLResult PlayTo(int32_t nEndFrame, HWND__ *hWnd, int32_t x, int32_t y, const int32_t *pSize,
                             uint32_t nFlags, NGLDrawImage *pSurface);
    virtual NSLResult Play(HWND__ *hWnd, int32_t x, int32_t y, const int32_t *pSize, uint32_t nFlags,
                           NGLDrawImage *pSurface);
    virtual void Stop();
    virtual void SetEndFrame(int32_t nFrame);
    virtual NSLResult DrawFrame(HWND__ *hWnd, int32_t x, int32_t y, const int32_t *pSize, NGLDrawImage *pSurface,
                                NGL_IMAGE_INFO *pImage, uint32_t nWaitMs);
    virtual NSLResult PumpMessages();
    virtual NSLResult Wait(uint32_t nMilliseconds);

    void OnBufferDone(wavehdr_tag *pHeader, void *pData, uint32_t nLength) override;
    wavehdr_tag *GetNextBuffer(NWaveOutDevice *pServer) override;

    // Milliseconds into the animation: from the mixer's playing position
    // while the sound runs, else from the multimedia timer.
    uint32_t GetPlayingTime();
    void DropQueuedSound();

    NWaveStreamBuffer *GetSoundStream() { return this; }
    uint32_t GetQueuedHeaderCount() const { return m_blocks.GetSize(); }
    int32_t GetEndFrame() const { return m_iEndFrame; }

    // Test seam: the multimedia timer (timeGetTime).
    typedef uint32_t (*Clock)(void *pContext);
    static void SetClock(Clock pfnClock, void *pContext);

protected:
    uint32_t Now() const;
    // Starts the mixer with the first queued header.
    void FeedFirst(bool bCheckPosition);
    void ReleaseOffscreen();

    NWaveMixingServer *m_pOutput;
    NNumArray<wavehdr_tag *> m_blocks;
    uint32_t m_dwStartTick;
    int32_t m_iEndFrame;
    uint64_t m_nSampleBase;
    uint64_t m_nQueuedSamples;
    bool m_bFeeding;
    volatile bool m_bStopRequest;
    IDirectDrawSurface *m_pOffscreen;
};
