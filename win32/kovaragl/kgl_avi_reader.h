// The AVI file reader: an AVI file (with the OpenDML "AVIX" segments that
// follow its first RIFF segment) read as an audio input stream (the first
// face) and a video input stream (the second face), over any engine file,
// archive entries included.  The reader walks the RIFF tree itself; frames
// of a compressed video stream go through the system's installable
// decompressors (a stream without one is read as uncompressed DIBs),
// compressed sound through the Audio Compression Manager into 16-bit PCM.
//
// Positions are found by scanning the "movi" lists chunk by chunk; a frame
// table remembers where each frame reached starts, so that seeking back is
// direct; the "idx1" index serves only to find key frames.  Chunks are
// matched to the chosen streams by their stream numbers: "NNdc" and "NNdb"
// for the video stream, "NNwb" for the sound stream.
//
// What the file says is bounded before it is believed: frame sides 1 to
// 16384 within the image-buffer cap (a negative height is a top-down DIB
// of that magnitude), sizes computed in 64 bits, an "idx1" of at most the
// bytes left in the file and kMaxIndexBytes, a video "strf" of at least 40
// bytes and a sound one of at least 16 whose extra bytes lie inside it, a
// sound rate other than 0; a stream that fails these is dropped.  Chunk
// searches stay inside their parent, and a RIFF segment must move the scan
// forward.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_stream.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

// The "avih" chunk's fields.
struct KGLAVIMainHeader
{
    uint32_t fcc; // "avih"
    uint32_t cb;  // the chunk size - 8
    uint32_t microSecPerFrame;
    uint32_t maxBytesPerSec;
    uint32_t paddingGranularity;
    uint32_t flags;
    uint32_t totalFrames;
    uint32_t initialFrames;
    uint32_t streams;
    uint32_t suggestedBufferSize;
    uint32_t width;
    uint32_t height;
    uint32_t reserved[4];
};

// One "strl" list: its stream header, its format bytes and where the
// search for its next chunk starts.
struct KGLAVIStreamRecord
{
    uint32_t fcc; // the stream header chunk's identifier
    uint32_t cb;  // its size
    uint32_t fccType;
    uint32_t fccHandler;
    uint32_t flags;
    uint16_t priority;
    uint16_t language;
    uint32_t initialFrames;
    uint32_t scale;
    uint32_t rate;
    uint32_t start;
    uint32_t length;
    uint32_t suggestedBufferSize;
    uint32_t quality;
    uint32_t sampleSize;
    int16_t frame[4]; // left, top, right, bottom
    // The "strf" chunk's bytes.
    KSystem::KArray<uint8_t> format;
    uint64_t searchPosition;
    // The stream's number in the file: the "NN" of its chunks.
    uint32_t number;
};

// The bitmap format record (BITMAPINFOHEADER) as read from a video "strf".
struct KGLAVIBitmapHeader
{
    static constexpr uint32_t kSize = 40;
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
};

class NSL_EXPORT KGLWindowsAVIReader : public KGLAudioInputStream, public KGLVideoInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowsAVIReader)

public:
    // Largest "idx1" read (16-byte entries).
    static constexpr uint32_t kMaxIndexBytes = 16u << 20;
    // Largest stream header and format chunks read.
    static constexpr uint32_t kMaxFormatBytes = 64u << 10;
    // Largest chunk of sound or video read whole.
    static constexpr uint32_t kMaxChunkBytes = 256u << 20;
    // Catching up to a frame that is no key frame decodes for this long at
    // most before the reader jumps to it.
    static constexpr uint32_t kCatchUpMilliseconds = 500;

    struct IndexEntry
    {
        uint32_t id;
        uint32_t flags;
        uint32_t offset;
        uint32_t size;
    };
    struct FrameEntry
    {
        uint64_t position;
        uint64_t audioPosition;
    };
    struct ChunkEntry
    {
        uint32_t id;
        uint32_t size;
        uint64_t position; // of the chunk's data
    };
    enum : uint32_t
    {
        // The "idx1" key-frame flag.
        indexKeyFrame = 0x10,
    };

    KGLWindowsAVIReader();
    virtual ~KGLWindowsAVIReader();
    KGLWindowsAVIReader(const KGLWindowsAVIReader &) = delete;
    KGLWindowsAVIReader &operator=(const KGLWindowsAVIReader &) = delete;

    // Opens the path for reading through the default opener chain, then
    // reads it as below with the file owned: 0, or 1.
    int Open(const wchar_t *pwszPath);
    // Closes, takes the file (deleted on Close when bOwned, also after a
    // failed open) and reads its headers: 0, or 1 for a file that is no AVI
    // file or has no "movi" list.
    int Open(KSystem::KFileInterface *pFile, bool bOwned);
    void Close();

    // Audio face.  The length is the stream header's, in samples.
    int GetAudioFormat(KGLSoundFormat *pFormat) override;
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetAudioLength() override;
    uint32_t ReadAudio(void *pBuffer, uint32_t nSamples) override;
    int SeekAudio(uint64_t nSample) override;

    // Video face.
    int GetImageFormat(KGLImageInfo *pInfo) override;
    int GetVideoOptinalInfo(KGLMediaOptionalInfo *pInfo) override;
    uint64_t GetVideoLength() override;
    int64_t GetVideoDuration() override;
    int ReadFrame(const KGLImageInfo *pInfo, void *pPixels) override;
    int SeekFrame(uint64_t nFrame) override;

    // What the headers said.
    const KGLAVIMainHeader &GetMainHeader() const { return m_mainHeader; }
    bool HasVideo() const { return m_pVideoStream != nullptr; }
    bool HasAudio() const { return m_pAudioStream != nullptr; }
    // The video stream's source format; false without one.
    bool GetVideoSourceFormat(KGLAVIBitmapHeader &header) const;
    bool HasDecompressor() const { return m_hDecompressor != nullptr; }
    bool IsConvertingAudio() const { return m_acm.IsConverting(); }
    uint32_t GetCurrentFrame() const { return m_nCurrentFrame; }
    uint32_t GetFrameTableLength() const { return m_arrayFrames.GetLength(); }
    uint32_t GetRiffSegmentCount() const { return m_arrayRiff.GetLength() > 0 ? m_arrayRiff.GetLength() - 1 : 0; }

    // Chunk steps over the file (the current chunk is the top of the
    // stack).  A search stays inside the current chunk when there is one.
    int DescendChunk(uint32_t nId = 0);
    int AscendChunk();
    uint32_t ReadChunk(void *pBuffer, uint32_t nBytes);
    uint64_t GetChunkSize();
    uint32_t GetChunkID();
    bool IsChunkID(const char *pszId);
    int EnterNextRiff();
    int FindMovi();

    // A four-character identifier as a little-endian word.
    static uint32_t FourCC(const char *pszId);

protected:
    bool ReadHeaders();
    void ReadStreamList(uint32_t nNumber);
    bool OpenAudioConversion();
    void OpenDecompressor();
    bool AcceptVideoStream(KGLAVIStreamRecord *pStream);
    bool AcceptAudioStream(KGLAVIStreamRecord *pStream);
    void ReadIndex();
    // Which stream a "movi" chunk belongs to: 1 video, 2 sound, 0 other.
    int StreamOfChunk(uint32_t nId) const;
    int FindStreamChunk(KGLAVIStreamRecord *pStream, KGLAVIStreamRecord *pOther, uint64_t *pCounter);
    int LoadStreamChunk(KSystem::KArray<uint8_t> &chunk, KGLAVIStreamRecord *pStream, KGLAVIStreamRecord *pOther,
                        uint64_t *pCounter);
    // Writes frame k's search position into the target (the video's or the
    // sound's), extending the frame table as far as k; with bVideo the
    // sound passed is taken from frame k's entry.
    int SeekFrameIndex(uint64_t &nTarget, uint64_t nFrame, bool bVideo);
    int DecodeFrame(const KGLImageInfo *pInfo, void *pPixels, KSystem::KArray<uint8_t> &chunk);
    uint32_t AudioBlockAlign() const;
    // The samples of so many bytes of the sound stream's chunks.
    uint64_t SamplesOfBytes(uint64_t nBytes) const;
    void ConvertSound(const uint8_t *pBytes, uint32_t nBytes);
    // The segment (index into the RIFF starts) holding the position, or -1.
    int SegmentOf(uint64_t nPosition) const;

    KSystem::KFileInterface *m_pFile;
    bool m_bOwned;
    KGLAVIMainHeader m_mainHeader;
    KSystem::KArray<uint64_t> m_arrayRiff;
    KSystem::KArray<IndexEntry> m_arrayIndex;
    KSystem::KArray<uint32_t> m_arrayVideoEntries;
    KSystem::KArray<FrameEntry> m_arrayFrames;
    uint32_t m_nCurrentFrame;
    uint64_t m_nAudioPosition;
    KSystem::KArray<ChunkEntry> m_arrayChunks;
    KGLAVIStreamRecord *m_pVideoStream;
    KGLAVIBitmapHeader m_videoSource;
    // The output header as the decompressor is given it.
    KGLAVIBitmapHeader m_videoOutput;
    KSystem::KArray<uint8_t> m_arrayDecoded;
    // The last chunk read of each stream, kept so that reading on reuses
    // the memory.
    KSystem::KArray<uint8_t> m_arrayVideoChunk;
    KSystem::KArray<uint8_t> m_arraySoundChunk;
    KGLImage m_imageCatchUp;
    KGLAVIStreamRecord *m_pAudioStream;
    KGLWaveFormat m_audioSource;
    KGLWaveFormat m_audioOutput;
    // The samples one block of the source gives (1 for PCM).
    uint32_t m_nSamplesPerSourceBlock;
    // The decompressor (HIC) and its started state.
    void *m_hDecompressor;
    bool m_bDecompressing;
    // The sound conversion: compressed sound in, PCM out (also the queue
    // of PCM not yet delivered when the sound is PCM).
    KGLWaveACMDecodeStream m_acm;
};

} // namespace KovaraGL
