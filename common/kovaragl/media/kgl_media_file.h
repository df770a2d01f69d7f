// The media-file container of QDI images and animations, QMA sound and QVD
// movies: a chunk file whose "Header  " chunk holds the records below and
// whose "Stream  " chunk holds palettes, a preview, image frames and sound
// packets in stream order.
//
// KGLMediaFile reads the header chunk and leaves the file inside "Stream  ",
// where its callers walk the frame chunks themselves.  KGLMediaFileWriter
// writes a file: the header records, then the stream, choosing per frame
// between a key frame and a difference frame and gathering sound into
// packets placed before the frame chunks.
#pragma once

#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/qdi_image_info.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {
class KGLImage;
class KGLImageObject;
} // namespace KovaraGL

namespace Qorda {

class KGLImageDecoder;
class KGLSoundEncoder;

// The "FileHdr " record.
struct NSL_EXPORT KGLMediaFileHeader
{
    static constexpr uint32_t kSize = 20;
    enum : uint32_t
    {
        contentsImage = 0x1,
        contentsPalette = 0x10,
        contentsSound = 0x100,
    };

    uint32_t version = 0;
    uint32_t contentsFlags = 0;
    uint32_t keyFrameInterval = 0;
    uint32_t frameCount = 0;
    uint32_t totalTime = 0;

    void Read(const uint8_t *bytes);
    void Write(uint8_t *bytes) const;
};

// One "Sequence" entry: a frame index and its duration in milliseconds.
struct KGLMediaSequenceEntry
{
    int32_t frameIndex;
    int32_t duration;
};

class NSL_EXPORT KGLMediaFile : public KSystem::KChunkFile
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMediaFile)

public:
    static constexpr uint32_t kRecordVersion = 0x00020100;
    static constexpr uint32_t kFileVersion = 0x03000100;
    static constexpr uint32_t kSoundInfoSize = 40;
    // Texts longer than this are not read.
    static constexpr uint64_t kMaxTextBytes = uint64_t(1) << 20;
    // Sequence tables of more entries are not read.
    static constexpr uint32_t kMaxSequenceEntries = 65536;

    // flagsPresent bits.
    enum : uint32_t
    {
        presentFileHeader = 0x01,
        presentPreviewInfo = 0x02,
        presentImageInfo = 0x04,
        presentSoundInfo = 0x08,
        presentCopyright = 0x10,
        presentDescription = 0x20,
        presentSequence = 0x80,
    };

    KGLMediaFile();
    virtual ~KGLMediaFile();

    // Reads the header chunk and enters "Stream  ": 0, 1 (a short file
    // header record, a record version above kRecordVersion, neither image
    // nor sound information) or the chunk file's error.
    int Open(KSystem::KFileInterface *pFile, bool ownsFile);

    // Offsets of the fields of the sound information the container touches.
    static uint32_t SoundChannelCount(const uint8_t *soundInfo);
    static uint32_t SoundBitsPerSample(const uint8_t *soundInfo);

    uint32_t flagsPresent = 0;
    KGLMediaFileHeader fileHeader;
    QDIImageInfo previewInfo;
    QDIImageInfo imageInfo;
    uint8_t soundInfo[kSoundInfoSize] = {};
    std::vector<uint32_t> palette;
    KSystem::KString copyright;
    KSystem::KString description;
    std::vector<KGLMediaSequenceEntry> sequence;

protected:
    // Reads up to nBytes of the current chunk; the bytes read.
    uint32_t ReadChunk(void *pBuffer, uint32_t nBytes);
    // The current chunk's body length.
    uint64_t CurrentChunkLength() const;
    // A text chunk's body into text: 0, or 1 when it is too long or short.
    int ReadTextChunk(KSystem::KString &text);
    void ClearRecords();
};

class NSL_EXPORT KGLMediaFileWriter : public KGLMediaFile
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMediaFileWriter)

public:
    enum : uint32_t
    {
        stateClosed = 0,
        stateOpen = 1,
        stateHeader = 2,
        stateStream = 3,
    };
    // Description numbers of Open.
    enum : int
    {
        descriptionImage = 0,
        descriptionSound = 1,
        descriptionMovie = 2,
    };

    KGLMediaFileWriter();
    virtual ~KGLMediaFileWriter();

    int Open(KSystem::KFileInterface *pFile, int descriptionIndex, bool ownsFile);
    // Finishes and deletes the encoders and images and closes the chunk
    // file; does not end the stream (EndStream does).
    int Close() override;

    int BeginHeader(uint32_t keyFrameInterval, uint32_t soundKeyInterval, uint32_t bidirCadence);
    int WritePreviewInfo(const QDIImageInfo &info);
    int WriteImageInfo(const QDIImageInfo &info);
    int WriteSoundInfo(const uint8_t *info);
    // Hands the writer's 32 parameter bytes to the sound encoder.
    void ApplySoundParameters();
    int WriteCopyright(const wchar_t *pwszText, int length);
    int WriteDescription(const wchar_t *pwszText);
    int WriteSequence(const KGLMediaSequenceEntry *pEntries, uint32_t count);
    int EndHeader();

    void SetImageEncodeParameters(const KGLImageEncoder::Parameters &parameters);
    void SetSoundEncodeParameters(const uint8_t *parameters);

    virtual int BeginStream();
    virtual int WritePalette(const uint32_t *pColors, uint32_t count);
    virtual int WritePreviewImage(KovaraGL::KGLImageObject *pImage, uint32_t flags);
    virtual int WriteSoundData(const void *pSamples, uint32_t sampleCount);
    virtual int WriteImageFrame(KovaraGL::KGLImageObject *pImage);
    virtual int EndStream(uint32_t totalTime);

    uint32_t state = stateClosed;
    uint64_t endOfHeaderPosition = 0;
    uint32_t sequenceWritten = 0;
    uint32_t keyFrameInterval = 15;
    uint32_t bidirCadence = 3;
    uint32_t soundKeyInterval = 60;
    uint32_t frameCount = 0;
    uint32_t soundPacketCount = 0;
    uint32_t framesSinceKey = 0;
    uint64_t soundInfoPosition = 0;
    uint8_t keyFlagPending = 0;
    KSystem::KQueueBuffer pendingSamples;
    uint32_t pendingSampleCount = 0;
    uint32_t totalSamples = 0;
    KGLImageEncoder *keyEncoder = nullptr;
    KGLImageEncoder *diffEncoder = nullptr;
    KGLSoundEncoder *soundEncoder = nullptr;
    KovaraGL::KGLImage *referenceImage = nullptr;
    KovaraGL::KGLImage *reconstructedImage = nullptr;
    KovaraGL::KGLImage *workImage = nullptr;
    std::vector<KovaraGL::KGLImage *> heldBackImages;
    std::vector<uint32_t> heldBackFlags;
    KGLImageEncoder::Parameters keyParameters;
    KGLImageEncoder::Parameters diffParameters;
    KGLImageEncoder::Parameters bidirParameters;
    uint8_t soundParameters[32];

protected:
    int FlushSound();
    // Writes one "SoundStm" packet of the samples.
    int WriteSoundPacket(const void *pSamples, uint32_t sampleCount, bool key);
    // Bytes of sampleCount sample frames; 0 when absurd.
    uint64_t SoundBytes(uint32_t sampleCount) const;
    // Writes a whole chunk of the bytes.
    int WriteChunk(const char *pszId, const void *pBytes, uint32_t nBytes);
    int WriteTextChunk(const char *pszId, const wchar_t *pwszText, int length);
    // Rewrites a record in place at an absolute file position.
    int RewriteAt(uint64_t position, const uint8_t *pBytes, uint32_t nBytes);
    // Codes the held-back frames as difference frames between the reference
    // (forward) and the reconstructed frame (backward); the first failure
    // ends the queue with its result.  The queue is emptied.
    int EncodeQueuedFrames();
    // Decodes a lossy frame's coded bytes into reconstructedImage.
    int Reconstruct(const std::vector<uint8_t> &bytes, bool key);
    uint32_t StoredHeight() const;
    void ReleaseStreamObjects();
    void ReleaseHeldBackFrames();

    // Body positions (in the underlying file) of the two records EndStream
    // rewrites.
    uint64_t m_fileHeaderPosition = 0;
    uint64_t m_soundInfoBodyPosition = 0;
    // Decodes the lossy frames again as a reader's decoder sees them, one
    // frame after another.
    KGLImageDecoder *m_reconstructionDecoder = nullptr;
};

} // namespace Qorda
