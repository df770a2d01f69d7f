// The QMA sound-file player: reads the sound stream of a media-container
// file packet by packet, keeps up to two read-but-undecoded packets and an
// index of key points (lead packets, which restart the entropy models), and
// decodes packets to PCM on request.  It serves sequential reading, which
// wraps from the last packet to the first (the wrap marks the end), and
// random access by sample position.
//
// The player has no thread or lock: its owner serialises every call.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovaragl/kgl_sound_decoder.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/qma_sound_info.h"

#include <cstdint>

namespace Qorda {

class KGLDecodeBitStream;

class NSL_EXPORT KGLSoundFilePlayer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundFilePlayer)

public:
    // One packet read from the file: its payload (the array), its header
    // and the sample position of its first frame.  The bit stream reads the
    // payload through the buffer's input-stream face.
    class NSL_EXPORT PreloadBuffer : public KSystem::KByteBuffer
    {
        NSL_DECLARE_RUNTIME_CLASS(PreloadBuffer)

    public:
        PreloadBuffer() {}
        virtual ~PreloadBuffer();

        bool Contains(uint64_t nSample) const
        {
            return nSample >= m_nSamplePosition && nSample - m_nSamplePosition < m_header.sampleCount;
        }

        QMAPacketHeader m_header;
        uint64_t m_nSamplePosition = 0;
    };

    // A lead packet's sample position and the position of its chunk header
    // within the stream chunk (also the end of the stream, where the reader
    // wrapped).
    struct KeyPoint
    {
        uint64_t nSamplePosition;
        uint64_t nFilePosition;
    };

    static constexpr uint32_t kBitStreamBytes = 16384;
    static constexpr uint32_t kQueueCapacity = 2;
    // "SoundStm" chunks above this many bytes (or below the 8-byte header)
    // are passed over as damaged packets.
    static constexpr uint64_t kMaxPacketBytes = uint64_t(16) << 20;

    KGLSoundFilePlayer();
    virtual ~KGLSoundFilePlayer();
    KGLSoundFilePlayer(const KGLSoundFilePlayer &) = delete;
    KGLSoundFilePlayer &operator=(const KGLSoundFilePlayer &) = delete;

    // Closes, opens the container on the file and reads the first packet:
    // 0, or 1 when the file is no media container, has no sound
    // information, a record the decoder refuses or no sample rate.  The
    // opening flags are accepted for the container and have no meaning
    // there.  With bDeleteFile the player takes the file, but only when it
    // opens; after a failure the file is detached untouched and stays the
    // caller's.
    virtual int Open(KSystem::KFileInterface *pFile, int nOpenFlags, bool bDeleteFile);
    virtual void Close();
    // The PCM of the packet holding nSample (the buffer sized to the
    // packet), with nOffset the bytes before nSample; null when no packet
    // holds it or decoding fails.
    virtual uint8_t *GetWaveBufferFrom(uint64_t nSample, KSystem::KArray<uint8_t> &buffer, uint32_t &nOffset);
    // True when the next packet is the first of the stream (nothing played
    // yet, or the reader has wrapped); reads one packet when none is queued.
    virtual bool IsNextDataRewound();
    // The PCM of the next packet; null at an empty stream or when decoding
    // fails.
    virtual uint8_t *GetNextWaveBuffer(KSystem::KArray<uint8_t> &buffer);
    // Tops the queue up to two packets and pops the front one (the caller
    // owns it); null when the stream has no packet.
    virtual PreloadBuffer *GetNextPreloadBuffer();
    // Queues the packet, or deletes it when the queue is full.
    virtual void AddPreloadBuffer(PreloadBuffer *pBuffer);

    bool IsOpen() const { return m_bOpen; }
    KGLMediaFile &GetMediaFile() { return m_mediaFile; }
    const QMASoundInfo &GetSoundInfo() const { return m_soundInfo; }
    uint32_t GetChannelCount() const { return m_soundInfo.channelCount; }
    uint32_t GetSampleRate() const { return m_soundInfo.sampleRate; }
    uint32_t GetBitsPerSample() const { return m_soundInfo.bitsPerSample; }
    uint64_t GetTotalSampleCount() const { return m_soundInfo.totalSampleCount; }
    uint32_t GetFrameBytes() const { return m_soundInfo.channelCount * m_soundInfo.bitsPerSample / 8; }
    uint32_t GetQueuedCount() const { return m_arrayQueue.GetLength(); }
    const KSystem::KArray<KeyPoint> &GetKeyPoints() const { return m_arrayKeyPoints; }

    // Positions the player so that the next packet taken holds nSample and
    // the decoder has consumed everything before it; the queue is left
    // empty when no packet holds it.
    void SeekPosition(uint64_t nSample);

protected:
    // Decodes one packet's payload into output (the packet's frames): 0, or
    // 1 on failure.  Every decoding of the player passes here.
    virtual int DecodePacket(PreloadBuffer *pPacket, void *pOutput);

    // Reads the next "SoundStm" chunk of the stream as a packet at the read
    // position (which the caller advances).  At the end of the stream the
    // end is recorded as a key point; with bWrap the reader then starts
    // again from the stream's first packet, else null.  Null for a stream
    // without a packet.
    PreloadBuffer *ReadPacket(bool bWrap);
    // Decodes a packet into a buffer sized for it; null on failure.
    uint8_t *DecodeInto(PreloadBuffer *pPacket, KSystem::KArray<uint8_t> &buffer);
    // Records a key point unless one exists for the sample position.
    void AddKeyPoint(uint64_t nSample, uint64_t nFilePosition);
    // The entry equal to nSample, else the nearest below; -1 before the
    // first entry or beyond the last.
    int FindKeyPoint(uint64_t nSample) const;
    // Reads from a key point, decoding each packet before the one holding
    // nSample, which is queued; nothing is queued at the end of the stream.
    void ReadFromKeyPoint(const KeyPoint &key, uint64_t nSample, KSystem::KArray<uint8_t> &scratch);
    // Finds a key point at or before nSample by reading packet headers from
    // the last known key point; false when none precedes a packet holding it.
    bool ScanForKeyPoint(uint64_t nSample, KeyPoint &key);
    void DeleteQueue();

    KGLMediaFile m_mediaFile;
    KGLSoundDecoder m_decoder;
    KGLDecodeBitStream *m_pBitStream = nullptr;
    KSystem::KObjectArray<PreloadBuffer> m_arrayQueue;
    uint64_t m_nReadPosition = 0;
    KSystem::KArray<KeyPoint> m_arrayKeyPoints;
    QMASoundInfo m_soundInfo;
    bool m_bOpen = false;
    // The file the player deletes at Close, or null.
    KSystem::KFileInterface *m_pOwnedFile = nullptr;
};

} // namespace Qorda
