// The previous generation's QDI animation decoder.
//
// QDIAnimation reads an animation file's "Stream  " records ahead into a
// queue of preload buffers (on a decoding thread of its own, or in the
// caller's thread), decodes pictures into at most five frame buffers
// (slots 0 and 1 the last two reference frames, slot 2 a bidirectional
// frame, slots 3 and 4 the smoothed pictures of slots 0 and 1), reorders
// bidirectional frames, remembers key points for seeking, skips frames
// cheaply and hands decoded sound to overridables.  Subclasses decide where
// frame buffers live and where sound goes.
//
// NGL_QDIAnimation only swaps in a decoder that reports progress; the
// legacy animation object loads whole animations through it.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "base/system/nsl_file_object.h"
#include "codec/qdi_file.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/image/ngl_image.h"

#include <cstdint>

class QordaDecoder;
class QordaDecodeContext;
class QMADecoder;

class NSL_EXPORT QDIAnimation : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QDIAnimation)

public:
    enum : uint32_t
    {
        // Limits on what a file may ask for.
        kMaxRecordBytes = 1u << 28,
        kMaxSoundPacketSamples = 1u << 20,
        kMaxSoundPacketBytes = 1u << 24,
        kFrameBufferSlots = 5,
    };

    // Kinds of GetRecordKind.
    enum : int32_t
    {
        recordNotFrame = -1,
        recordKey = 0,
        recordForward = 1,
        recordBidirectional = 2,
    };

    // A point the reader can restart at: (frame, sound sample, position)
    // for frames, (sound sample, frame, position) for sound.
    class NSL_EXPORT NKeyPoint : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(NKeyPoint)

    public:
        NKeyPoint(uint32_t nPrimary = 0, uint32_t nSecondary = 0, uint32_t nPosition = 0)
            : m_nPrimary(nPrimary), m_nSecondary(nSecondary), m_nPosition(nPosition)
        {}
        uint32_t m_nPrimary;
        uint32_t m_nSecondary;
        uint32_t m_nPosition;
    };

    // One whole stream record held in memory, readable from position 0.
    class NSL_EXPORT NPreloadBuffer : public NMemoryFile
    {
        NSL_DECLARE_RUNTIME_CLASS(NPreloadBuffer)

    public:
        NPreloadBuffer();
        virtual ~NPreloadBuffer();
        // A block of nBytes; false when memory runs out.
        bool Allocate(uint32_t nBytes);
        bool IsId(const char *pszId) const;

        uint8_t *m_pData;
        int32_t m_iFrame;
        uint32_t m_nUnused;
        char m_id[8];
        uint32_t m_nLength;
    };

    QDIAnimation();
    virtual ~QDIAnimation();
    QDIAnimation(const QDIAnimation &) = delete;
    QDIAnimation &operator=(const QDIAnimation &) = delete;

    virtual NGL_IMAGE_INFO *CreateFrameBuffer(uint32_t nFormat, int32_t nWidth, int32_t nHeight,
                                              uint32_t nBitsPerPixel);
    virtual void DeleteFrameBuffer(NGL_IMAGE_INFO *pBuffer);
    virtual QordaDecoder *CreateImageDecoder();
    virtual QMADecoder *CreateSoundDecoder();
    virtual bool OpenSoundOutput(uint32_t nChannels, uint32_t nSamplesPerSecond, uint32_t nBitsPerSample);
    virtual void CloseSoundOutput();
    virtual void PushSoundBuffer(void *pData, uint32_t nBytes);
    virtual void *AllocateSoundBuffer(uint32_t nBytes);
    virtual void FreeSoundBuffer(void *pData);
    virtual void StartSound();
    virtual void StopSound();

    // Preload count: 0 reads 30 records in the caller's thread, a negative
    // count its absolute value there, a positive one that many on a
    // decoding thread.  Flags: decode flags for every frame; bit 0 also
    // decodes every frame upside down.
    NSLResult Open(NSLFileObject *pFile, int32_t nPreloadCount, uint32_t nFlags);
    void Close();
    NSLResult NextFrame(int32_t nSkip);
    NSLResult SeekToFrame(int32_t nFrame);
    NSLResult Rewind();
    int32_t GetSkippableFrames(uint32_t nMilliseconds);

    NGL_IMAGE_INFO *GetCurrentImage() const;
    int32_t GetCurrentFrame() const { return m_iCurrentFrame; }
    const uint32_t *GetPaletteTable() const;
    uint32_t GetKeyFrameInterval() const;
    uint32_t GetFrameCount() const;
    uint32_t GetTotalTime() const;
    uint32_t TimeFromFrame(uint32_t nFrame) const;
    uint32_t FrameFromTime(uint32_t nMilliseconds) const;
    bool IsKeyFrame(uint32_t nFrame) const;
    int32_t GetRecordKind(const NPreloadBuffer *pBuffer) const;
    QDIFile &GetQDIFile() { return m_file; }
    void Lock();
    void Unlock();
    bool IsOpen() const { return m_pImageDecoder != nullptr; }
    // True once NextFrame found no further frame in the stream.
    bool IsPastEnd() const { return m_bPastEnd; }
    bool HasThread() const { return m_hThread != nullptr; }
    NGL_IMAGE_INFO *GetFrameBuffer(uint32_t nSlot) const
    {
        return nSlot < kFrameBufferSlots ? m_pFrameBuffer[nSlot] : nullptr;
    }
    int32_t GetBufferFrame(uint32_t nSlot) const { return nSlot < kFrameBufferSlots ? m_iBufferFrame[nSlot] : -1; }

    // The message texts of Open.
    static const char *NoFileHeaderMessage();
    static const char *DecoderFailedMessage();

protected:
    NPreloadBuffer *ReadNextRecord();
    void Enqueue(NPreloadBuffer *pBuffer);
    NPreloadBuffer *Dequeue();
    NSLResult DecodeFrame(NPreloadBuffer *pRecord, uint32_t nExtraFlags);
    void ApplyPalette(NPreloadBuffer *pRecord);
    void ResetQueue(int32_t nFrame);
    uint64_t SeekSound(int32_t nFrame);
    void FillQueue();
    // Waits until the decoding thread has started (true) or ended (false).
    bool WaitForThreadStart();
    bool WaitForThread(void *hEvent);
    void SetEndOfStream(bool bEnd);
    NSLResult PostToThread(uint32_t nMessage, int32_t nFrame);
    void AddFrameKeyPoint(uint32_t nFrame, uint32_t nSound, uint32_t nPosition);
    void AddSoundKeyPoint(uint32_t nSound, uint32_t nFrame, uint32_t nPosition);
    const NKeyPoint *FindKeyPoint(const NObjArray<NKeyPoint> &points, uint32_t nPrimary, bool bAtOrBelow) const;
    // Decodes a sound packet whose header was read (the file is in its
    // record, after the header); null when it is refused or fails.
    void *DecodeSoundPacket(uint32_t nSamples, const uint8_t *pHeader, uint32_t *pnBytes);
    uint32_t SoundFrameBytes() const;
    bool IsLossless() const { return m_nReorder == -1; }
    bool OnDecodingThread() const;
    void ThreadMain();
    static unsigned long __stdcall ThreadEntry(void *pArgument);

    bool m_bFlipOrientation;
    bool m_bSoundEnabled;
    bool m_bSoundPlaying;
    QDIFile m_file;
    uint32_t m_dwDecodeFlags;
    QordaDecodeContext *m_pImageContext;
    QordaDecoder *m_pImageDecoder;
    QordaDecodeContext *m_pSoundContext;
    QMADecoder *m_pSoundDecoder;
    int32_t m_iCurrentFrame;
    int32_t m_iCurrentBuffer;
    int32_t m_nReorder;
    NGL_IMAGE_INFO *m_pFrameBuffer[kFrameBufferSlots];
    int32_t m_iBufferFrame[kFrameBufferSlots];
    void *m_hThread;
    uint32_t m_idThread;
    int32_t m_iNextFrame;
    uint64_t m_nSoundPosition;
    volatile bool m_bEndOfStream;
    uint32_t m_nPreloadCount;
    NObjArray<NPreloadBuffer> m_queue;
    void *m_hQueueFilled;
    void *m_hQueueRoom;
    NObjArray<NKeyPoint> m_frameKeyPoints;
    NObjArray<NKeyPoint> m_soundKeyPoints;
    alignas(4) unsigned char m_csQueue[24];

    // File header values and the sound format.
    uint32_t m_nKeyFrameInterval;
    uint32_t m_nFrameCount;
    uint32_t m_nTotalTime;
    uint32_t m_nStreamStart;
    uint32_t m_nSoundChannels;
    uint32_t m_nSoundRate;
    uint32_t m_nSoundBits;
    bool m_bPastEnd;
    // Scans of Dequeue that found no usable record (a count for tests).
    uint32_t m_nEmptyScans;
};

class NSL_EXPORT NGL_QDIAnimation : public QDIAnimation
{
    NSL_DECLARE_RUNTIME_CLASS(NGL_QDIAnimation)

public:
    NGL_QDIAnimation(NSLObject *pOwner, NGLImage::ProgressCallback pfnProgress, uint32_t nUserValue);
    QordaDecoder *CreateImageDecoder() override;

    NSLObject *m_pOwner;
    NGLImage::ProgressCallback m_pfnProgress;
    uint32_t m_nUserValue;
};
