// The client side of the previous generation's sound output.
//
// NWaveStreamBuffer is anything that feeds sound to an NWaveOutDevice or an
// NWaveMixingServer: the wave format of its data, a paused flag, left and
// right gains and the mixing channel the server made for it, with the two
// answers the server asks for (a buffer has finished, the next buffer).  It
// also converts between milliseconds, samples and bytes of its format
// (through the Audio Compression Manager for compressed formats).
//
// NWaveSound plays a block of wave data held in memory (loaded from a RIFF
// WAVE file, copied, or borrowed from another sound) once or in a loop,
// handing it to the server in pieces.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"

#include <cstdint>

struct tWAVEFORMATEX;
struct wavehdr_tag;
struct WAVE_MIXER_CHANNEL;
class NWaveOutDevice;
class NSLFileObject;

class NSL_EXPORT NWaveStreamBuffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NWaveStreamBuffer)

public:
    NWaveStreamBuffer();
    virtual ~NWaveStreamBuffer();
    NWaveStreamBuffer(const NWaveStreamBuffer &) = delete;
    NWaveStreamBuffer &operator=(const NWaveStreamBuffer &) = delete;

    // The server has finished with a buffer.
    virtual void OnBufferDone(wavehdr_tag *pHeader, void *pData, uint32_t nLength);
    // The next buffer to play, or null.
    virtual wavehdr_tag *GetNextBuffer(NWaveOutDevice *pServer);

    // Frees the channel and the old format, then copies the new one (18
    // bytes for PCM, else 18 + cbSize); null leaves no format.
    NSLResult SetFormat(const tWAVEFORMATEX *pFormat);
    const tWAVEFORMATEX *GetFormat() const { return m_pFormat; }
    uint32_t GetFormatSize() const { return m_nFormatSize; }

    uint32_t MillisecondsToSamples(uint32_t nMilliseconds) const;
    uint32_t SamplesToMilliseconds(uint64_t nSamples) const;
    uint32_t SamplesToBytes(uint32_t nSamples) const;
    uint32_t BytesToSamples(uint32_t nBytes) const;
    static uint32_t MillisecondsToSamples(const tWAVEFORMATEX *pFormat, uint32_t nMilliseconds);
    static uint32_t SamplesToMilliseconds(const tWAVEFORMATEX *pFormat, uint64_t nSamples);
    static uint32_t SamplesToBytes(const tWAVEFORMATEX *pFormat, uint32_t nSamples);
    static uint32_t BytesToSamples(const tWAVEFORMATEX *pFormat, uint32_t nBytes);

    // The channel record made by a mixing server, freed with the stream.
    void FreeChannel();

    uint32_t m_nFormatSize;
    tWAVEFORMATEX *m_pFormat;
    uint32_t m_fPaused;
    float m_fGainLeft;
    float m_fGainRight;
    WAVE_MIXER_CHANNEL *m_pChannel;
};

class NSL_EXPORT NWaveSound : public NWaveStreamBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(NWaveSound)

public:
    // Limits on what a WAVE file may ask for.
    static constexpr uint32_t kMinFormatChunk = 14;
    static constexpr uint32_t kMaxFormatChunk = 65536;

    explicit NWaveSound(NWaveOutDevice *pServer = nullptr);
    virtual ~NWaveSound();

    void OnBufferDone(wavehdr_tag *pHeader, void *pData, uint32_t nLength) override;
    wavehdr_tag *GetNextBuffer(NWaveOutDevice *pServer) override;
    virtual void FreeData();
    virtual NSLResult ShareData(const NWaveSound *pOther);
    virtual NSLResult Play(bool bLoop, void *hEvent);
    virtual NSLResult Play(int32_t nLoopStart, bool bLoop, void *hEvent);
    virtual NSLResult Play(int32_t nLoopStart, bool bLoop, void *hEvent, uint32_t nLatencyMs, uint32_t nStartSample);
    virtual NSLResult PlayRange(uint32_t nStartSample, int32_t nEndSample, bool bLoop, int32_t nLoopStart);
    virtual NSLResult Stop();
    virtual NSLResult Pause();
    virtual NSLResult Resume();
    virtual NSLResult SetLoop(uint32_t nLoopStart, int32_t nEndSample, bool bLoop);
    virtual NSLResult GetGains(float *pfLeft, float *pfRight);
    virtual NSLResult SetGains(float fLeft, float fRight);

    NSLResult LoadWaveFile(NSLFileObject *pFile);
    NSLResult SaveWaveFile(NSLFileObject *pFile);
    NSLResult SetData(const tWAVEFORMATEX *pFormat, const void *pData, uint32_t nBytes);
    NSLResult SetDataRef(const tWAVEFORMATEX *pFormat, const void *pData, uint32_t nBytes);
    void SetServer(NWaveOutDevice *pServer);
    NWaveOutDevice *GetServer() const { return m_pServer; }
    uint32_t GetPlayPosition();
    void Lock();
    void Unlock();

    bool IsPlaying() const { return m_fPlaying; }
    bool IsFinished() const { return m_fFinished; }
    const uint8_t *GetData() const { return m_pData; }
    uint32_t GetDataBytes() const { return m_nDataBytes; }
    uint32_t GetBlockSamples() const { return m_nBlockSamples; }

    // The message texts of the file and play operations.
    static const char *HeaderReadMessage();
    static const char *BadHeaderMessage();
    static const char *FormatReadMessage();
    static const char *BadDataHeaderMessage();
    static const char *DataReadMessage();
    static const char *BadBufferMessage();

    NWaveOutDevice *m_pServer;
    void *m_hEvent;
    void *m_hWndNotify;
    uint32_t m_msgNotify;
    intptr_t m_lParamNotify;
    bool m_fPlaying;
    bool m_fFinished;
    bool m_fLoop;
    bool m_fOwnsData;
    uint32_t m_nDataBytes;
    uint8_t *m_pData;
    uint32_t m_nLoopStart;
    uint32_t m_nEnd;
    uint32_t m_nPosition;
    uint32_t m_nBlockSamples;
    uint32_t m_nPassStart;
    wavehdr_tag *m_pCurrentBuffer;
    uint64_t m_nPlayedSamples;

protected:
    // The server's lock, then the sound's: the server's thread calls into
    // the sound holding its own lock, so a caller that reaches the server
    // while holding the sound's lock takes them in the same order.
    void LockWithServer();
    void UnlockWithServer();
    // The end of playback: playing and finished cleared, the event set and
    // the notification posted.
    void SignalEnd();
    uint32_t DataSamples() const;

    alignas(4) unsigned char m_csLock[24];
};
