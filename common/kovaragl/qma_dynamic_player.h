// The previous generation's streaming QMA player: reads the "SoundStm"
// packets of a QDI sound file into a bounded queue, indexes the key points
// (lead packets and the end of the stream), serves seeks by sample position
// and decodes packets with a QMADecoder into wave buffers on the engine's
// default heap.  The reader wraps from the last packet to the first for
// ever; IsNextDataRewound tells where the stream starts again.
//
// Threaded mode (a preload count of 0 or more) keeps the queue full from a
// read-ahead thread of its own.  Only that thread moves the file: a seek
// travels to it as a thread message and the caller waits for it to finish.
// Synchronous mode (-1) reads inside the calls.  Sample and file positions
// are 32-bit.  One caller thread drives a player at a time.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_result.h"
#include "base/system/nsl_file_object.h"
#include "codec/qdi_file.h"
#include "common/kovaragl/qma_sound_info.h"

class QMADecoder;
class QordaDecodeContext;

class NSL_EXPORT QMADynamicPlayer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QMADynamicPlayer)

public:
    // One packet read from the file: a memory file over its payload (an
    // owned block on the default heap), its header and the sample position
    // of its first frame.
    class NSL_EXPORT NPreloadBuffer : public NMemoryFile
    {
        NSL_DECLARE_RUNTIME_CLASS(NPreloadBuffer)

    public:
        NPreloadBuffer();
        virtual ~NPreloadBuffer();

        // Allocates nBytes for the payload and attaches them for reading
        // (length nBytes, position 0); 1 when the memory cannot be had.
        NSLResult AllocatePayload(uint32_t nBytes);
        uint8_t *GetPayload() const { return m_pPayload; }
        bool Contains(uint32_t nSample) const
        {
            return nSample >= m_nSamplePosition && nSample - m_nSamplePosition < m_header.sampleCount;
        }

        QMAPacketHeader m_header;
        uint32_t m_nSamplePosition;

    protected:
        uint8_t *m_pPayload;
    };

    // A lead packet's sample position and the QDI file's position before
    // its record (also the end of the stream, where the reader wrapped).
    class NSL_EXPORT NKeyPoint : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(NKeyPoint)

    public:
        NKeyPoint(uint32_t nSamplePosition = 0, uint32_t nRecordPosition = 0)
            : m_nSamplePosition(nSamplePosition), m_nRecordPosition(nRecordPosition)
        {}

        uint32_t m_nSamplePosition;
        uint32_t m_nRecordPosition;
    };

    // The read-ahead of a preload count of 0, and the queue of synchronous
    // mode.
    static constexpr uint32_t kDefaultPreloadCount = 8;
    static constexpr uint32_t kSynchronousQueue = 2;
    // "SoundStm" records above this many bytes (or below the 8-byte packet
    // header) are passed over as damaged packets.
    static constexpr uint32_t kMaxPacketBytes = 16u << 20;
    // The thread messages of the read-ahead thread (WM_USER and the next):
    // a seek (target sample in the first parameter, the event to set when
    // done in the second) and the end.
    static constexpr uint32_t kSeekRequestMessage = 0x0400;
    static constexpr uint32_t kQuitMessage = 0x0401;

    QMADynamicPlayer();
    // Closes.
    virtual ~QMADynamicPlayer();
    QMADynamicPlayer(const QMADynamicPlayer &) = delete;
    QMADynamicPlayer &operator=(const QMADynamicPlayer &) = delete;

    // The decoded packet that holds nSample (*pnBytes: its size, *pnOffset:
    // the bytes before nSample), or null when no packet holds it or
    // decoding fails.  Free it with DeleteWaveBuffer.
    virtual void *GetWaveBufferFrom(uint32_t nSample, uint32_t *pnBytes, uint32_t *pnOffset);
    // True when the next packet is the first of the stream (nothing played
    // yet, or the reader has wrapped); false once the thread has ended.
    virtual bool IsNextDataRewound();
    // The next decoded packet, or null at an empty stream, once the thread
    // has ended, or when decoding fails.
    virtual void *GetNextWaveBuffer(uint32_t *pnBytes);
    virtual void *AllocateWaveBuffer(uint32_t nBytes);
    virtual void DeleteWaveBuffer(void *pBuffer);
    // The player's decoder (a new QMADecoder), owned by the player.
    virtual QMADecoder *CreateDecoder();

    // Closes, then opens the QDI file on the source in stream mode and
    // starts reading.  nPreloadCount -1 reads without a thread, 0 keeps 8
    // packets read ahead on a thread, more keeps that many.  0, one of the
    // three message results, or 1 when the thread or an event cannot be
    // made or the thread ends before the queue first fills (as it does at
    // a stream without packets).  Nothing stays open after a failure.
    NSLResult Open(NSLFileObject *pFile, int32_t nPreloadCount);
    // Ends the thread (through its quit message) and frees everything.
    void Close();

    // The message texts of Open.
    static const char *OpenFailedMessage();
    static const char *NoSoundInfoMessage();
    static const char *DecoderFailedMessage();

    bool IsOpen() const { return m_bOpen; }
    bool IsThreaded() const { return m_hThread != nullptr; }
    QDIFile &GetQDIFile() { return m_file; }
    const QMASoundInfo &GetSoundInfo() const { return m_soundInfo; }
    uint32_t GetChannelCount() const { return m_soundInfo.channelCount; }
    uint32_t GetSampleRate() const { return m_soundInfo.sampleRate; }
    uint32_t GetBitsPerSample() const { return m_soundInfo.bitsPerSample; }
    uint32_t GetTotalSampleCount() const { return m_soundInfo.totalSampleCount; }
    uint32_t GetFrameBytes() const { return m_soundInfo.channelCount * m_soundInfo.bitsPerSample / 8; }
    uint32_t GetQueueCapacity() const { return m_nCapacity; }
    // Snapshots taken under the lock.
    uint32_t GetQueuedCount();
    // The sample positions of the key points, ascending (at most nMax).
    uint32_t GetKeyPoints(uint32_t *pnSamples, uint32_t nMax);

protected:
    // Reads the next "SoundStm" record as a packet at the read position
    // (which the caller advances).  At the end of the stream the end is
    // recorded as a key point; with bWrap the reader then starts again from
    // the first packet, else null.  Null for a stream without a packet.
    NPreloadBuffer *ReadPacket(bool bWrap);
    // Queue operations, under the lock.  Put refuses (false) when the
    // queue is full.  Take waits for a packet while the thread runs, or
    // reads packets until the queue is full without it.
    bool PutPreloadBuffer(NPreloadBuffer *pPacket);
    NPreloadBuffer *TakePreloadBuffer();
    // The events after the queue changed; the lock is held.
    void UpdateQueueEvents();
    void DeleteQueue();

    // Decodes a packet into output (its frames): 0, or 1 on failure.
    int DecodePacket(NPreloadBuffer *pPacket, void *pOutput);
    // A new wave buffer holding the decoded packet, or null.
    void *DecodeToWaveBuffer(NPreloadBuffer *pPacket, uint32_t *pnBytes);

    // Positions the reader so that the next packet taken holds nSample and
    // the decoder has consumed everything before it; the queue is left
    // empty when no packet holds it.  Runs on the thread that owns the
    // reader.
    void SeekPosition(uint32_t nSample);
    void AddKeyPoint(uint32_t nSample, uint32_t nRecordPosition);
    // The entry equal to nSample, else the nearest below; false before the
    // first entry or beyond the last.
    bool FindKeyPoint(uint32_t nSample, NKeyPoint &key);
    void ReadFromKeyPoint(const NKeyPoint &key, uint32_t nSample);
    bool ScanForKeyPoint(uint32_t nSample, NKeyPoint &key);

    // The read-ahead thread's body, and its system entry.
    void ReadAhead();
    static unsigned long __stdcall ReadAheadEntry(void *pPlayer);

    QDIFile m_file;
    QordaDecodeContext *m_pContext;
    QMADecoder *m_pDecoder;
    NObjArray<NPreloadBuffer> m_arrayQueue;
    NObjArray<NKeyPoint> m_arrayKeyPoints;
    uint32_t m_nCapacity;
    // The Win32 CRITICAL_SECTION, opaque here so that the header needs no
    // <windows.h>; its size is checked where it is used.
    alignas(4) unsigned char m_csQueue[24];
    void *m_hThread;
    uint32_t m_nThreadId;
    void *m_hQueueFull;
    void *m_hQueueNotEmpty;
    void *m_hSpaceAvailable;
    uint32_t m_nReadPosition;
    // The packet the read-ahead thread has read but not yet queued.
    NPreloadBuffer *m_pPacketInHand;
    QMASoundInfo m_soundInfo;
    bool m_bOpen;
};
