// The QVD movie reader: opens a movie through the media container, keeps a
// look-ahead queue of stream chunks, decodes frames with the QDI decoder
// into five persistent frame images, reorders bidirectional frames, skips
// frames, seeks through a key-frame index built while reading, and decodes
// the interleaved QMA sound into a sink that subclasses provide.
//
// Slots 0 and 1 hold the two most recent reference frames, alternately;
// slot 2 receives bidirectional frames; slots 3 and 4 receive the display
// copies the decoder makes of the references in slots 0 and 1.  A lossless
// movie uses slot 0 only.
//
// What the file says is bounded before it is believed: frame sides 1 to
// 16384 within the image-buffer cap, chunks read only when they fit the
// stream and kMaxFrameChunkBytes (packets kMaxPacketBytes), indexes that
// grow on demand from at most kIndexReserve entries, and a search for the
// reference of bidirectional frames that holds at most kMaxBidirectionalRun
// chunks.
//
// The reader has no lock: its owner serialises every call.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_sound_decoder.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/qma_sound_info.h"

#include <cstdint>

namespace KovaraGL {
class KGLImageObject;
} // namespace KovaraGL

namespace Qorda {

class KGLDecodeBitStream;

class NSL_EXPORT KGLMovieFilePlayer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMovieFilePlayer)

public:
    // One stream chunk read ahead: its bytes, the number of the frame chunk
    // it belongs to (the stream's frame counter when it was read) and its
    // identifier.
    class NSL_EXPORT PreloadBuffer : public KSystem::KByteBuffer
    {
        NSL_DECLARE_RUNTIME_CLASS(PreloadBuffer)

    public:
        // nBytes zeroed bytes (capacity rounded up to a multiple of 8); an
        // empty buffer when memory runs out.
        explicit PreloadBuffer(uint32_t nBytes);
        PreloadBuffer(const PreloadBuffer &buffer);
        virtual ~PreloadBuffer();

        uint32_t GetSize() const { return KSystem::KArray<uint8_t>::GetLength(); }
        bool IsChunk(const char *pszId) const { return KSystem::KChunkFile::MatchChunkID(m_id, pszId); }

        uint64_t m_nFrame = 0;
        char m_id[8] = {};
    };

    // A seek point of the pictures: frame number, running sound sample
    // position and the file position where that frame's chunks begin.
    struct KeyFrameEntry
    {
        uint64_t nFrame;
        uint64_t nSamplePosition;
        uint64_t nFilePosition;
    };
    // A lead packet: its sample position, the frame counter at that point
    // and the position of its chunk header.
    struct SoundIndexEntry
    {
        uint64_t nSamplePosition;
        uint64_t nFrameCounter;
        uint64_t nFilePosition;
    };
    struct FrameSlot
    {
        KovaraGL::KGLImageObject *pImage = nullptr;
        KovaraGL::KGLImageInfo info;
        uint8_t *pPixels = nullptr;
        uint64_t nFrame = ~uint64_t(0);
    };

    enum : int
    {
        frameNone = -1,
        frameKey = 0,
        frameForward = 1,
        frameBidirectional = 2,
    };
    // Decode flag of frames decoded while catching up (the decoder's
    // concern).
    static constexpr uint32_t kDecodeCatchUp = 0x100;
    static constexpr uint64_t kNoFrame = ~uint64_t(0);
    static constexpr uint32_t kSlotCount = 5;
    static constexpr uint32_t kBitStreamBytes = 16384;
    static constexpr uint32_t kLookAhead = 30;
    static constexpr uint32_t kMaxBidirectionalRun = 256;
    static constexpr uint32_t kIndexReserve = 65536;
    static constexpr uint32_t kMaxSkippedChunks = 1024;
    static constexpr int32_t kMaxFrameSide = 16384;
    static constexpr uint64_t kMaxFrameChunkBytes = uint64_t(256) << 20;
    static constexpr uint64_t kMaxPacketBytes = uint64_t(16) << 20;
    static constexpr uint32_t kMaxPaletteEntries = 256;
    // Frame images above kLargeFrameBytes together need a file of at least
    // their size / kMinPixelBytesPerFileByte bytes, so that a small damaged
    // file cannot ask for a huge picture.
    static constexpr uint64_t kLargeFrameBytes = uint64_t(16) << 20;
    static constexpr uint64_t kMinPixelBytesPerFileByte = 4096;

    KGLMovieFilePlayer();
    virtual ~KGLMovieFilePlayer();
    KGLMovieFilePlayer(const KGLMovieFilePlayer &) = delete;
    KGLMovieFilePlayer &operator=(const KGLMovieFilePlayer &) = delete;

    // The frame image of a slot; the base makes a smart image of the size
    // (24 bits become 32).
    virtual KovaraGL::KGLImageObject *CreateImageBuffer(uint32_t format, int32_t width, int32_t height,
                                                        uint32_t bitsPerPixel);
    // True when the subclass takes decoded sound (base: false).
    virtual bool OpenSoundStream(uint32_t channels, uint32_t frequency, uint32_t bitsPerSample);
    virtual void CloseSoundStream();
    // One decoded packet (or its tail) of interleaved PCM.
    virtual void PushSoundData(const void *pBytes, uint32_t nBytes);
    // Base: with the sound decoder open, streaming on from the current
    // frame's sound.
    virtual void StartSoundStream();
    virtual void StopSoundStream();

    // Opens the movie: 0, or 1 when the file is no readable movie.  With
    // bOwnsFile the reader takes the file whatever happens (deleting it at
    // Close, or at once when opening fails).
    int Open(KSystem::KFileInterface *pFile, bool bOwnsFile);
    void Close();
    bool IsOpen() const { return m_bOpen; }

    int Rewind();
    // Makes the frame skip + 1 positions ahead current.
    int AdvanceFrames(uint64_t nSkip);
    int SeekFrame(uint64_t nFrame);
    // Decodes sound from the lead packet before the frame's time up to the
    // reader's file position.
    int StartSoundAt(uint64_t nFrame);

    uint64_t GetCurrentFrame() const { return m_nCurrentFrame; }
    KovaraGL::KGLImageObject *GetCurrentImage() const;
    KGLMediaFile &GetMediaFile() { return m_mediaFile; }
    // The palette when the movie's images exist and it holds 256 entries.
    const uint32_t *GetPalette() const;
    uint32_t GetKeyFrameInterval() const { return m_mediaFile.fileHeader.keyFrameInterval; }
    uint64_t GetFrameCount() const { return m_mediaFile.fileHeader.frameCount; }
    int64_t GetDuration() const { return m_mediaFile.fileHeader.totalTime; }
    int64_t TimeFromFrame(uint64_t nFrame) const;
    uint64_t FrameFromTime(int64_t nMilliseconds) const;
    bool IsKeyFrameNumber(uint64_t nFrame) const;
    // The frames to pass over undecoded to catch up with the time.
    int64_t GetSkipCount(int64_t nMilliseconds) const;
    int64_t GetPendingCount() const { return m_nPending; }
    bool IsLossless() const { return m_bLossless; }
    bool HasSoundDecoder() const { return m_bSoundDecoder; }
    bool IsStreaming() const { return m_bStreaming; }
    const QMASoundInfo &GetSoundInfo() const { return m_soundInfo; }
    const FrameSlot &GetSlot(uint32_t index) const { return m_slots[index]; }
    const KSystem::KArray<KeyFrameEntry> &GetKeyFrameIndex() const { return m_keyIndex; }
    const KSystem::KArray<SoundIndexEntry> &GetSoundIndex() const { return m_soundIndex; }
    uint32_t GetQueuedCount() const { return m_queue.GetLength(); }
    // The frame type of a chunk (frameNone for none or a non-frame chunk).
    int GetFrameType(const PreloadBuffer *pChunk) const;

protected:
    // Decodes one frame chunk into its slot (a palette chunk is applied):
    // the decoder's result.
    virtual int DecodeFrame(PreloadBuffer *pChunk, uint32_t nFlags);

    PreloadBuffer *ReadNextChunk();
    PreloadBuffer *NextFrameChunk();
    void ApplyPalette(const PreloadBuffer *pChunk);
    void SeekToFrame(uint64_t nFrame);
    // Makes the header's last frame current (frame 0 when it counts none).
    void EndOfStream();
    void FillLookAhead();
    // Reads the current chunk's body into a new buffer tagged with the
    // frame counter; null when it is too large or cannot be read.
    PreloadBuffer *ReadChunkBody(uint64_t nMaxBytes);
    // Index bookkeeping of a frame chunk passed (the counter then names the
    // next frame) and of a packet header read at nPacketPosition.
    void NoteFramePassed(uint64_t &nCounter);
    void NotePacket(const QMAPacketHeader &header, uint64_t nFrameCounter, uint64_t nPacketPosition);
    // Decodes the current "SoundStm" chunk's payload into m_soundScratch;
    // its byte count, 0 on failure.
    uint32_t DecodeCurrentPacket(const QMAPacketHeader &header);
    bool ReadPacketHeader(QMAPacketHeader &header);
    void AddKeyFrame(uint64_t nFrame, uint64_t nSamplePosition, uint64_t nFilePosition);
    void AddSoundEntry(uint64_t nSamplePosition, uint64_t nFrameCounter, uint64_t nFilePosition);
    int FindKeyFrame(uint64_t nFrame) const;
    void ClearQueue();
    uint32_t FrameSampleBytes() const { return m_soundInfo.channelCount * (m_soundInfo.bitsPerSample / 8); }

    bool m_bFlip = false;
    bool m_bSoundDecoder = false;
    bool m_bStreaming = false;
    bool m_bOpen = false;
    bool m_bLossless = false;
    KGLMediaFile m_mediaFile;
    uint32_t m_nDecodeFlags = 0;
    KGLImageDecoder m_imageDecoder;
    KGLSoundDecoder m_soundDecoder;
    QMASoundInfo m_soundInfo;
    KGLDecodeBitStream *m_pBitStream = nullptr;
    uint64_t m_nCurrentFrame = 0;
    uint32_t m_nNewer = 0;
    int64_t m_nPending = -1;
    FrameSlot m_slots[kSlotCount];
    uint64_t m_nFrameCounter = 0;
    uint64_t m_nSoundPosition = 0;
    uint32_t m_nLookAhead = kLookAhead;
    KSystem::KObjectArray<PreloadBuffer> m_queue;
    KSystem::KArray<KeyFrameEntry> m_keyIndex;
    KSystem::KArray<SoundIndexEntry> m_soundIndex;
    KSystem::KArray<uint8_t> m_soundScratch;
    // The file the reader deletes at Close, or null.
    KSystem::KFileInterface *m_pOwnedFile = nullptr;
};

} // namespace Qorda
