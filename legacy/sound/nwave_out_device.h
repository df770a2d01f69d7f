// The previous generation's sound output: one waveOut device opened for one
// wave format, the prepared wave headers of its clients, a private thread
// that receives the device's completion callbacks and a master volume that
// is combined with each client's gains.
//
// A client (an NWaveStreamBuffer) writes its first buffer; the device at
// once asks it for the next one, and every time a buffer completes it asks
// for another before handing the finished one back, so that two buffers
// stay queued.  NWaveMixingServer derives from it and replaces most of the
// operations with a software mixer; the virtual operations are the face
// through which sounds talk to either.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"

#include <cstdint>

struct tWAVEFORMATEX;
struct wavehdr_tag;
class NWaveStreamBuffer;

class NSL_EXPORT NWaveOutDevice : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NWaveOutDevice)

public:
    // The thread message that carries a completed header (wParam).
    static constexpr uint32_t kBufferDoneMessage = 0x0401;

    NWaveOutDevice();
    virtual ~NWaveOutDevice();
    NWaveOutDevice(const NWaveOutDevice &) = delete;
    NWaveOutDevice &operator=(const NWaveOutDevice &) = delete;

    virtual NSLResult Close();
    // A new header over the client's data (not copied), or null when the
    // device is closed or the data is refused (null with a length, or a
    // length of 2^31 or more).
    virtual wavehdr_tag *CreateBuffer(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength);
    virtual NSLResult DeleteBuffer(wavehdr_tag *pHeader);
    virtual NSLResult Write(NWaveStreamBuffer *pClient, wavehdr_tag *pHeader);
    virtual NSLResult Stop(NWaveStreamBuffer *pClient);
    virtual NSLResult Pause(NWaveStreamBuffer *pClient);
    virtual NSLResult Resume(NWaveStreamBuffer *pClient);
    virtual NSLResult PauseDevice();
    virtual NSLResult RestartDevice();
    virtual uint64_t GetPosition(NWaveStreamBuffer *pClient);
    virtual NSLResult GetVolume(int32_t pnVolume[2]);
    virtual NSLResult SetVolume(const uint32_t pnVolume[2]);
    virtual NSLResult GetChannelVolume(NWaveStreamBuffer *pClient, float pfGains[2]);
    virtual NSLResult SetChannelVolume(NWaveStreamBuffer *pClient, const float pfGains[2]);
    virtual uint32_t ThreadProc();
    virtual void OnBufferDone(wavehdr_tag *pHeader);

    NSLResult Open(const tWAVEFORMATEX *pFormat);
    void Lock();
    void Unlock();

    bool IsOpen() const { return m_pFormat != nullptr; }
    const tWAVEFORMATEX *GetFormat() const { return m_pFormat; }
    uint32_t GetThreadId() const { return m_idThread; }
    void *GetHandle() const { return m_hWaveOut; }
    uint32_t GetHeaderCount() const { return m_listHeaders.GetSize(); }
    bool HasHeader(const wavehdr_tag *pHeader) const { return m_listHeaders.Find(pHeader) >= 0; }

    static const char *OpenFailedMessage();
    static const char *NotOpenMessage();
    static const char *BadBufferMessage();

    // Test seam: Open starts with this attempt (0 to 3; 2 and 3 open the
    // device without a callback).
    static void SetFirstOpenAttempt(int nAttempt);

    // Buffers above this many bytes are refused by CreateBuffer.
    static constexpr uint32_t kMaxBufferBytes = 0x7FFFFFFF;

protected:
    // A copy of the format on the default heap (18 bytes for PCM, else
    // 18 + cbSize), or null.
    static tWAVEFORMATEX *CopyFormat(const tWAVEFORMATEX *pFormat);
    // A new header over the client's data (prepared with waveOut when
    // bPrepare), entered in the list; null when closed, refused (a null
    // pointer with a length, a length of 2^31 or more) or out of memory.
    wavehdr_tag *AddHeader(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength, bool bPrepare);
    // Takes a listed header out and frees it (unprepared when bUnprepare);
    // false when it is not in the list.
    bool RemoveHeader(wavehdr_tag *pHeader, bool bUnprepare);
    // Creates the ready event and the callback thread and waits until its
    // message queue exists; false when either cannot be made.
    bool StartThread();
    // Ends the callback thread.  From another thread the call waits for it
    // without limit (the thread ends after the message it is inside);
    // called on the thread itself (from a client's callback) it only posts
    // the quit message.
    void StopThread();
    // The body of the callback thread: registration, the queue, the ready
    // event, ThreadProc.
    void RunThread();
    // The part of Close shared with the mixing server: reset, saved volume
    // back, remaining headers deleted, the device closed, the format freed.
    void CloseDevice();
    bool IsCallbackThread() const;
    static unsigned long __stdcall ThreadEntry(void *pDevice);
    static void __stdcall WaveOutCallback(void *hWaveOut, uint32_t uMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                                          uintptr_t dwParam2);

    tWAVEFORMATEX *m_pFormat;
    void *m_hWaveOut;
    void *m_hThread;
    uint32_t m_idThread;
    void *m_hReady;
    uint32_t m_nSavedVolumeLeft;
    uint32_t m_nSavedVolumeRight;
    uint32_t m_nVolumeLeft;
    uint32_t m_nVolumeRight;
    bool m_fPaused;
    NPtrObjArray<wavehdr_tag> m_listHeaders;
    // The Win32 CRITICAL_SECTION, opaque here so that the header needs no
    // <windows.h>; its size is checked where it is used.
    alignas(4) unsigned char m_csLock[24];
};
