// The previous generation's software mixer.
//
// NWaveMixingServer keeps the face of NWaveOutDevice but mixes any number
// of streams (NWaveStreamBuffer clients) into one output format: 8- or
// 16-bit PCM, mono or stereo, at a fixed rate.  Each stream gets a mixing
// channel (WAVE_MIXER_CHANNEL) that converts its data (through the Audio
// Compression Manager for compressed formats, then by the wave kernels) and
// adds it with the stream's gains.  The output goes to one of four places,
// chosen by the open operation: the waveOut device through two large output
// buffers filled just ahead of the play position, DirectSound with one
// looping secondary buffer per channel, a memory stream that the caller
// drives with Render, or a memory stream driven by an internal real-time
// thread whose output is discarded.  A new sound is mixed into the part of
// the output that is already prepared, so that it is heard a fixed latency
// after it starts rather than one output buffer later.
//
// Positions and lengths are in samples (frames of all channels); running
// totals are unsigned 64-bit.  The server's lock guards everything below.
#pragma once

#include "base/nstream_buffer.h"
#include "legacy/sound/nwave_out_device.h"

#include <cstdint>

class NWaveMixingServer;

// One playing stream of a mixing server.  Owned by its stream; the server's
// list only refers to it.
struct NSL_EXPORT WAVE_MIXER_CHANNEL
{
    WAVE_MIXER_CHANNEL();
    ~WAVE_MIXER_CHANNEL();
    WAVE_MIXER_CHANNEL(const WAVE_MIXER_CHANNEL &) = delete;
    WAVE_MIXER_CHANNEL &operator=(const WAVE_MIXER_CHANNEL &) = delete;

    NWaveMixingServer *m_pServer;
    NWaveStreamBuffer *m_pStream;
    // The stream's PCM format, or the 16-bit PCM form of its compressed
    // format (18 bytes, cbSize 0).
    uint8_t m_format[18];
    uint32_t m_fPaused;
    uint64_t m_nStart;
    uint8_t *m_pConverted[2];
    uint32_t m_nConverted[2];
    uint32_t m_nConvertedCapacity;
    uint64_t m_nSavedPosition;
    NStreamBuffer m_preroll;
    uint32_t m_nOffset;
    wavehdr_tag *m_pCurrent;
    uint64_t m_nProduced;
    NPtrObjArray<wavehdr_tag> m_listQueued;
    NPtrObjArray<wavehdr_tag> m_listDone;
    // DirectSound mode.
    void *m_pDSBuffer;
    void *m_hNotify[2];
    uint32_t m_iFillHalf;
    uint64_t m_nBase;
    // The ACM stream and the compressed source format (non-null while the
    // stream is open), the converted PCM waiting to be used, and source
    // bytes waiting for conversion.
    void *m_hAcm;
    const tWAVEFORMATEX *m_pAcmSource;
    NStreamBuffer m_acmPcm;
    NStreamBuffer m_acmSource;
    bool m_bAcmFirstRead;
    // In its server's list (the server is then alive and open).
    bool m_bListed;
};

class NSL_EXPORT NWaveMixingServer : public NWaveOutDevice
{
    NSL_DECLARE_RUNTIME_CLASS(NWaveMixingServer)

public:
    enum Mode : uint32_t
    {
        modeClosed = 0,
        modeWaveOut = 1,
        modeDirectSound = 2,
        modeStream = 3,
        modeSilent = 4,
    };

    // Limits of the four opens.
    static constexpr uint32_t kMinRate = 1000;
    static constexpr uint32_t kMaxRate = 192000;
    static constexpr uint32_t kMinBufferMs = 1;
    static constexpr uint32_t kMaxBufferMs = 10000;
    // The latency of Write, and the lead of the next buffer.
    static constexpr uint32_t kWriteLatencyMs = 66;
    static constexpr uint32_t kLeadMs = 33;

    NWaveMixingServer();
    virtual ~NWaveMixingServer();

    NSLResult Close() override;
    wavehdr_tag *CreateBuffer(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength) override;
    NSLResult DeleteBuffer(wavehdr_tag *pHeader) override;
    NSLResult Write(NWaveStreamBuffer *pClient, wavehdr_tag *pHeader) override;
    NSLResult Stop(NWaveStreamBuffer *pClient) override;
    NSLResult Pause(NWaveStreamBuffer *pClient) override;
    NSLResult Resume(NWaveStreamBuffer *pClient) override;
    NSLResult PauseDevice() override;
    NSLResult RestartDevice() override;
    uint64_t GetPosition(NWaveStreamBuffer *pClient) override;
    NSLResult SetVolume(const uint32_t pnVolume[2]) override;
    NSLResult SetChannelVolume(NWaveStreamBuffer *pClient, const float pfGains[2]) override;
    uint32_t ThreadProc() override;
    void OnBufferDone(wavehdr_tag *pHeader) override;
    virtual void Update();

    NSLResult OpenWaveOut(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels, uint32_t nBits);
    NSLResult OpenDirectSound(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels,
                              uint32_t nBits);
    NSLResult OpenStream(NStreamBuffer *pStream, uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate,
                         uint32_t nChannels, uint32_t nBits);
    NSLResult OpenSilent(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels, uint32_t nBits);
    NSLResult Render(uint32_t nSamples);
    uint32_t GetMixPosition(uint32_t nLeadMs);

    // Starts (or continues) the client's channel with its first buffer,
    // mixed into what is prepared from the latency on.
    NSLResult StartChannel(NWaveStreamBuffer *pClient, wavehdr_tag *pHeader, uint32_t nLatencyMs);
    // Frees a channel record, first taking it out of its server's list.
    static void DeleteChannel(WAVE_MIXER_CHANNEL *pChannel);

    Mode GetMode() const { return m_mode; }
    uint32_t GetBufferSamples() const { return m_nBufferSamples; }
    uint64_t GetTotalSamples() const { return m_nTotalSamples; }
    uint32_t GetRendered() const { return m_nRendered; }
    uint32_t GetChannelCount() const { return m_listChannels.GetSize(); }
    int32_t GetTimerState() const { return m_nTimerState; }
    void *GetDirectSound() const { return m_pDS; }
    void *GetPrimaryBuffer() const { return m_pDSPrimary; }
    const wavehdr_tag *GetOutputHeader(uint32_t i) const { return i < 2 ? m_hdrOutput[i] : nullptr; }
    // DirectSound mode: the volume (hundredths of a decibel) and pan the
    // gains give against the master volume.
    static void ComputeVolumeAndPan(double fLeft, double fRight, long *pnVolume, long *pnPan);

    static const char *BadChannelCountMessage();
    static const char *BadBitsMessage();
    static const char *DirectSoundMessage();
    static const char *DirectSoundBufferMessage();
    static const char *AcmOpenMessage();
    static const char *BadStreamMessage();
    static const char *BadHeaderMessage();
    static const char *BadHandleMessage();

    // Test seams: the clock (timeGetTime) and acmStreamSize.
    typedef uint32_t (*Clock)(void *pContext);
    static void SetClock(Clock pfnClock, void *pContext);
    typedef long (*AcmSizeFilter)(void *pContext, uint32_t nBytes, uint32_t *pnOut, uint32_t dwFlags, long nReal);
    static void SetAcmSizeFilter(AcmSizeFilter pfnFilter, void *pContext);

protected:
    NSLResult PrepareOpen(uint32_t nBufferMs, uint32_t nPeriodMs, uint32_t nRate, uint32_t nChannels, uint32_t nBits);
    bool AllocateOutputBuffers();
    void FreeOutputBuffers();
    NSLResult OpenChannel(WAVE_MIXER_CHANNEL *pChannel, NWaveStreamBuffer *pClient, wavehdr_tag *pHeader);
    bool ReopenChannel(WAVE_MIXER_CHANNEL *pChannel, NWaveStreamBuffer *pClient, wavehdr_tag *pHeader);
    void CloseAcm(WAVE_MIXER_CHANNEL *pChannel);
    // Converted samples of the channel: into the preroll (index -1) or into
    // conversion buffer [index] at start.  *pnCount becomes what was
    // delivered.
    uint8_t *FetchSamples(WAVE_MIXER_CHANNEL *pChannel, int32_t index, uint32_t nStart, uint32_t *pnCount);
    // Source samples of the channel's current buffer turned into output
    // samples at pTarget; the count delivered.
    uint32_t ConvertFromSource(WAVE_MIXER_CHANNEL *pChannel, uint8_t *pTarget, uint32_t nCount);
    uint32_t ConvertFromAcm(WAVE_MIXER_CHANNEL *pChannel, uint8_t *pTarget, uint32_t nCount);
    // Tops up the channel's ACM PCM queue to at least nBytes; false when
    // the conversion stops for this tick.
    bool FillAcmQueue(WAVE_MIXER_CHANNEL *pChannel, uint32_t nBytes);
    void FinishSourceBuffer(WAVE_MIXER_CHANNEL *pChannel, uint32_t nProducedNow);
    void Mix(uint32_t index, uint32_t nCount);
    // Mixes the channel's samples into output buffer index from nFrom to nTo.
    void MixChannelRange(WAVE_MIXER_CHANNEL *pChannel, uint32_t index, uint32_t nFrom, uint32_t nTo);
    void MixChannelFrom(WAVE_MIXER_CHANNEL *pChannel, uint32_t nAt);
    // Reports heard buffers, marks reached ones; removes finished channels.
    void ReviewDoneBuffers();
    void RemoveChannel(WAVE_MIXER_CHANNEL *pChannel);
    void Emit();
    uint32_t Now() const;
    uint32_t RoundUp8(uint32_t n) const { return (n + 7) & ~7u; }
    uint32_t BlockAlign() const;
    uint32_t OutputRate() const;
    WAVE_MIXER_CHANNEL *ChannelOf(NWaveStreamBuffer *pClient) const;
    void RunSilentLoop();
    void ApplyVolume(WAVE_MIXER_CHANNEL *pChannel);
    void StartDSChannel(WAVE_MIXER_CHANNEL *pChannel);
    bool FillHalf(WAVE_MIXER_CHANNEL *pChannel, uint32_t nHalf);
    uint64_t GetChannelPosition(WAVE_MIXER_CHANNEL *pChannel);
    static unsigned long __stdcall SilentEntry(void *pServer);

    uint32_t m_nBufferSamples;
    uint64_t m_nTotalSamples;
    uint32_t m_iCurrent;
    uint32_t m_tBufferStart;
    uint32_t m_tPaused;
    uint8_t *m_pOutput[2];
    wavehdr_tag *m_hdrOutput[2];
    uint32_t m_nMixed[2];
    void *m_hDone;
    uint32_t m_fReturned[2];
    uint32_t m_nPeriod;
    uintptr_t m_idTimer;
    int32_t m_nTimerState;
    void *m_pDS;
    void *m_pDSPrimary;
    NStreamBuffer *m_pStream;
    uint32_t m_nRendered;
    bool m_fOwnStream;
    NPtrObjArray<WAVE_MIXER_CHANNEL> m_listChannels;
    Mode m_mode;
    bool m_bCoInitialized;
};
